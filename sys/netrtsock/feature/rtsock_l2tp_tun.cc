// L2TP tunnels and sessions (type 56, subtypes 1 and 2), the tunnels'
// routes, and LNS sessions (subtype 6) kept in the unit that carries
// them. A tunnel's route is keyed by both addresses, UDP and the first
// port, forwards through a list of the services interface's next hop and
// the table's local next hop, and is shared by every tunnel with that key.
// Adds copy the blob in before their last lookups: the copy may sleep.

#include "net/if/if_attach.h"
#include "net/if/if_local.h"
#include "net/if/if_var.h"
#include "net/lookup/itable32.h"
#include "net/nexthop/rnh_comp.h"
#include "net/nexthop/rnh_list.h"
#include "net/nexthop/rnh_request.h"
#include "net/route/route.h"
#include "net/route/rt_table.h"
#include "netrtsock/feature/rtsock_feature.h"
#include "netrtsock/feature/rtsock_l2tp.h"
#include "netrtsock/feature/rtsock_l2tp_int.h"
#include "netrtsock/core/rtsock_msg.h"

using namespace l2tp;

extern "C" {
int (*services_set_l2tp_session_state_func)(struct ifl *ifl, int state);
}

namespace {

const char fn_tun[] = "l2tp_tunnel_request";
const char fn_ses[] = "l2tp_session_request";
const char fn_add_rt[] = "l2tp_tun_add_routes";
const char fn_del_rt[] = "l2tp_tun_delete_routes";

struct l2tp_tunnel *tunnel_of(struct patnode *n)
{
	return n != nullptr ? PATNODE_TO_STRUCT(struct l2tp_tunnel, l2tp_tun_node, n) : nullptr;
}

struct l2tp_session *session_of(struct patnode *n)
{
	return n != nullptr ? PATNODE_TO_STRUCT(struct l2tp_session, l2tp_ses_node, n) : nullptr;
}

ifl_t *unit_by_index(uint32_t idx)
{
	return idx != 0 && iftable[0] != nullptr ? (ifl_t *)itable32_lookup(iftable[0], idx)
						 : nullptr;
}

void dump_addr(const char *what, const struct l2tp_sa *a)
{
	kern_log(LOG_DEBUG, "%s: %s port 0x%2x 0x%2x, addr 0x%2x 0x%2x 0x%2x 0x%2x", "l2tp_dump_l2tpm",
		 what, a->sa_port >> 8, a->sa_port & 0xff, a->sa_addr >> 24, (a->sa_addr >> 16) & 0xff,
		 (a->sa_addr >> 8) & 0xff, a->sa_addr & 0xff);
}

void dump(const struct l2tp_msg *m, const struct l2tp_sa *addrs)
{
	l2tp_dump_l2tpm(m);
	dump_addr("lns", &addrs[0]);
	if (m->l2tpm_hdr.rtm_subtype != L2TP_SUB_SESSION)
		dump_addr("lac", &addrs[1]);
}

rtb_t *tunnel_table(const rtentry_t *rt)
{
	rtb_t *rtb = rt_table_get(L2TP_AF_INET, rt->rt_table_id);
	if (rtb == nullptr)
		panic("rtb");
	return rtb;
}

struct l2tp_rt_priv *priv_of(const rtentry_t *rt)
{
	auto *p = (struct l2tp_rt_priv *)rt->rt_data;
	if (p == nullptr || p->lp_refcnt == 0)
		panic("Assertion %s (file %s, line %d) failed!", "priv->refcnt > 0", __FILE__,
		      __LINE__);
	return p;
}

// The route's table and the two list members, or 2 with the log.
int route_parts(struct l2tp_tunnel *t, ifl_t *ifl, rtb_t **rtb, iff_t **iff, ifl_t **local)
{
	uint8_t af = t->l2tp_tun_af;
	*iff = af >= 1 && af <= 75 && iftable[af] != nullptr
		   ? (iff_t *)itable32_lookup(iftable[af], ifl->ifl_index)
		   : nullptr;
	*rtb = *iff != nullptr ? rt_table_get((*iff)->iff_af, (*iff)->iff_table_id) : nullptr;
	if (*rtb == nullptr) {
		kern_log(LOG_ERR, "%s: rtb cannot be found ifl %d, af %d\n", fn_add_rt,
			 (int)ifl->ifl_index, af);
		return ENOENT;
	}
	const struct iff_procs *p = (*iff)->iff_procs;
	if (p == nullptr || p->nhrequest == nullptr) {
		kern_log(LOG_ERR, "%s: iff %p, nhreq %p\n", fn_add_rt, (void *)*iff,
			 p != nullptr ? (void *)p->nhrequest : nullptr);
		return ENOENT;
	}
	if ((*iff)->iff_services_nh == nullptr) {
		kern_log(LOG_DEBUG, "%s: services rnh not found\n", fn_add_rt);
		return ENOENT;
	}
	*local = ifl_find(&ifd_local, (*rtb)->rtb_id);
	if (*local == nullptr) {
		kern_log(LOG_ERR, ".local. ifl not found for rtb\n");
		return ENOENT;
	}
	if ((*rtb)->rtb_local_nh == nullptr) {
		kern_log(LOG_ERR, "local nexthop not found for rtb\n");
		return ENOENT;
	}
	return 0;
}

void member(struct rnh_nh_desc *d, uint8_t type, uint32_t ifl_index, const rnh_t *nh)
{
	d->nd_len = RNH_NH_DESC_LEN;
	d->nd_type = type;
	d->nd_ifl_index = ifl_index;
	d->nd_nh_index = nh->rnh_index;
	d->nd_addi_index = nh->rnh_subnh_index;
	d->nd_detail_word = nh->rnh_hw_id;
}

// The list of the services next hop and the table's local next hop.
int tunnel_list(rtb_t *rtb, uint8_t af, ifl_t *ifl, iff_t *iff, ifl_t *local, rnh_t **out)
{
	struct mbuf *chain = nullptr;
	auto *d = (struct rnh_nh_desc *)rtsm_mbuf_alloc(&chain, 2048, 0, 1);
	if (d == nullptr)
		return ENOMEM;
	memset(d, 0, 2048);
	member(&d[0], RNH_UNICAST, ifl->ifl_index, iff->iff_services_nh);
	member(&d[1], RNH_LOCAL, local->ifl_index, rtb->rtb_local_nh);
	int e = rnhlist_request(rtb, RNH_UNILIST, 2 * RNH_NH_DESC_LEN, d, null_nh_idx, af,
				rtb->rtb_id, out, null_ifl_idx, 0, 0, 0);
	rtsm_mbuf_free(chain);
	if (e == 0 && *out == nullptr)
		e = ENOENT;
	return e;
}

struct l2tp_tunnel *tunnel_lookup(const struct l2tp_msg *m, const struct l2tp_sa *first)
{
	struct l2tp_tun_group *g = l2tp_get_tunnel_group_node_from_idx(m->l2tpm_pic,
								       m->l2tpm_tun_grp_id);
	return g != nullptr ? l2tp_get_tunnel_node_from_key(g->l2tp_tun_cfg_root, m->l2tpm_tun_id,
							     first->sa_addr)
			    : nullptr;
}

// What a tunnel add needs: its group, the services interface, no tunnel
// of that key yet.
int tunnel_place(const struct l2tp_msg *m, const struct l2tp_sa *addrs, const char *ifname,
		 struct l2tp_tun_group **g, ifl_t **ifl)
{
	*g = l2tp_get_tunnel_group_node_from_idx(m->l2tpm_pic, m->l2tpm_tun_grp_id);
	if (*g == nullptr)
		return ENXIO;
	if (int e = l2tp_check_ifl_from_pic(ifname, ifl))
		return e;
	return tunnel_lookup(m, &addrs[0]) != nullptr ? EEXIST : 0;
}

void tunnel_free(struct l2tp_tunnel *t)
{
	blob_free(t->l2tp_tun_cfg);
	free(t, M_L2TP);
}

int tunnel_add(struct l2tp_msg *m, const struct l2tp_sa *addrs, const char *ifname,
	       struct l2tp_tunnel **out)
{
	struct l2tp_tun_group *g;
	ifl_t *ifl;
	if (m->l2tpm_cfg_len > L2TP_CFG_MAX)
		return E2BIG;
	if (!m->l2tpm_ifname_present)
		return ENXIO;
	if (int e = tunnel_place(m, addrs, ifname, &g, &ifl))
		return e;
	void *blob;
	if (int e = blob_in(m, L2TP_CFG_MAX, false, &blob)) {
		if (e != ENOMEM)
			kern_log(LOG_DEBUG, "%s: copyin err %d\n", fn_tun, e);
		return e;
	}
	auto *t = (struct l2tp_tunnel *)malloc(sizeof(struct l2tp_tunnel), M_L2TP, M_WAITOK | M_ZERO);
	// The copy and the allocation may have slept: look again.
	int e = t == nullptr ? ENOMEM : tunnel_place(m, addrs, ifname, &g, &ifl);
	if (e != 0) {
		blob_free(blob);
		if (t != nullptr)
			free(t, M_L2TP);
		return e;
	}
	t->l2tp_tun_key = {addrs[0].sa_addr, m->l2tpm_tun_id, 0};
	t->l2tp_tun_port = addrs[0].sa_port;
	t->l2tp_tun_addr2 = addrs[1].sa_addr;
	t->l2tp_tun_port2 = addrs[1].sa_port;
	t->l2tp_tun_af = m->l2tpm_af;
	t->l2tp_tun_cfg_len = m->l2tpm_cfg_len;
	t->l2tp_tun_cfg = blob;
	if ((e = l2tp_tun_add_routes(t, ifl)) != 0) {
		kern_log(LOG_DEBUG, "%s: coudnt add route\n", fn_tun);
		tunnel_free(t);
		return e;
	}
	patricia_root_init(&t->l2tp_tun_session_root, 0, 2, 0);
	if (!patricia_add(g->l2tp_tun_cfg_root, &t->l2tp_tun_node)) {
		kern_log(LOG_WARNING, "%s: pat add failed\n", fn_tun);
		l2tp_tun_delete_routes(t);
		tunnel_free(t);
		return EEXIST;
	}
	t->l2tp_tun_parent = g;
	g->l2tp_tun_group_ntunnels++;
	rts_l2tp_tunnel_ifstate_attach(t);
	*out = t;
	return 0;
}

int tunnel_delete(struct l2tp_del_copy *dc, struct l2tp_tun_group *g, struct l2tp_tunnel *t)
{
	if (t == nullptr) {
		kern_log(LOG_ERR, "%s: tun not found\n", fn_tun);
		return ENOENT;
	}
	if (t->l2tp_tun_nsessions != 0)
		return ENOTEMPTY;
	if (int e = l2tp_tun_delete_routes(t)) {
		kern_log(LOG_DEBUG, "%s: rt delete\n", fn_tun);
		return e;
	}
	rts_l2tp_tunnel_ifstate_detach_copy(t, dc);
	g->l2tp_tun_group_ntunnels--;
	if (!patricia_delete(g->l2tp_tun_cfg_root, &t->l2tp_tun_node))
		panic("Assertion %s (file %s, line %d) failed!",
		      "patricia_delete(l2tp_tun_cfg_root, &l2tp_tun_node->l2tp_tun_node)", __FILE__,
		      __LINE__);
	tunnel_free(t);
	return 0;
}

// The session's tunnel, or 6.
int session_tunnel(const struct l2tp_msg *m, const struct l2tp_sa *first,
		   struct l2tp_tunnel **t)
{
	struct l2tp_tun_group *g = l2tp_get_tunnel_group_node_from_idx(m->l2tpm_pic,
								       m->l2tpm_tun_grp_id);
	if (g == nullptr || g->l2tp_tun_cfg_root == nullptr)
		return ENXIO;
	*t = l2tp_get_tunnel_node_from_key(g->l2tp_tun_cfg_root, m->l2tpm_tun_id, first->sa_addr);
	return *t != nullptr ? 0 : ENXIO;
}

struct l2tp_session *session_lookup(struct l2tp_tunnel *t, uint16_t id)
{
	return session_of(patricia_get(&t->l2tp_tun_session_root, 2, &id));
}

void session_state(ifl_t *ifl, int state, int line)
{
	if (ifl == nullptr)
		return;
	if (services_set_l2tp_session_state_func != nullptr)
		services_set_l2tp_session_state_func(ifl, state);
	else
		kern_log(LOG_ERR, "%s:%d: l2tp session state update not done \n", fn_ses, line);
}

int session_add(struct l2tp_msg *m, const struct l2tp_sa *first, ifl_t *ifl,
		struct l2tp_session **out)
{
	if (m->l2tpm_cfg_len > L2TP_CFG_MAX)
		return E2BIG;
	struct l2tp_tunnel *t;
	if (int e = session_tunnel(m, first, &t))
		return e;
	if (session_lookup(t, m->l2tpm_sess_id) != nullptr)
		return EEXIST;
	void *blob;
	if (int e = blob_in(m, L2TP_CFG_MAX, false, &blob))
		return e;
	auto *s = (struct l2tp_session *)malloc(sizeof(struct l2tp_session), M_L2TP, M_WAITOK | M_ZERO);
	// The copy and the allocation may have slept: look again.
	int e = s == nullptr ? ENOMEM : session_tunnel(m, first, &t);
	if (e == 0 && session_lookup(t, m->l2tpm_sess_id) != nullptr)
		e = EEXIST;
	if (e == 0) {
		s->l2tp_ses_key = m->l2tpm_sess_id;
		s->l2tp_ses_cfg_len = m->l2tpm_cfg_len;
		s->l2tp_ses_cfg = blob;
		if (!patricia_add(&t->l2tp_tun_session_root, &s->l2tp_ses_node)) {
			kern_log(LOG_WARNING, "%s: pat add failed tun-%d, ses-%d", fn_ses,
				 m->l2tpm_tun_id, m->l2tpm_sess_id);
			e = EEXIST;
		}
	}
	if (e != 0) {
		blob_free(blob);
		if (s != nullptr)
			free(s, M_L2TP);
		return e;
	}
	t->l2tp_tun_nsessions++;
	s->l2tp_ses_parent = t;
	rts_l2tp_session_ifstate_attach(s);
	*out = s;
	session_state(ifl, 1, 1058);
	return 0;
}

int session_delete(struct l2tp_del_copy *dc, struct l2tp_tunnel *t, struct l2tp_session *s,
		   ifl_t *ifl)
{
	if (s == nullptr) {
		kern_log(LOG_ERR, "%s: ses not found\n", fn_ses);
		return ENOENT;
	}
	rts_l2tp_session_ifstate_detach_copy(s, dc);
	if (!patricia_delete(&t->l2tp_tun_session_root, &s->l2tp_ses_node))
		panic("Assertion %s (file %s, line %d) failed!",
		      "patricia_delete(&l2tp_tun_node->l2tp_tun_session_root, "
		      "&l2tp_ses_node->l2tp_ses_node)",
		      __FILE__, __LINE__);
	blob_free(s->l2tp_ses_cfg);
	free(s, M_L2TP);
	t->l2tp_tun_nsessions--;
	session_state(ifl, 0, 1121);
	return 0;
}

template <class T>
int found_or(T *obj, const char *fmt, const char *fn, T **out)
{
	*out = obj;
	if (obj == nullptr)
		kern_log(LOG_ERR, fmt, fn);
	return obj != nullptr ? 0 : ENOENT;
}

} // namespace

extern "C" {

struct l2tp_tunnel *l2tp_get_tunnel_node_from_key(struct patricia_root *tree, uint16_t tun_id,
						   uint32_t addr)
{
	if (tree == nullptr)
		return nullptr;
	struct l2tp_tun_key k = {addr, tun_id, 0};
	return tunnel_of(patricia_get(tree, sizeof k, &k));
}

int l2tp_check_ifl_from_pic(const char *ifname, struct ifl **out)
{
	static const char fn[] = "l2tp_check_ifl_from_pic";
	*out = nullptr;
	ifd_t *ifd = ifname != nullptr ? ifd_find(ifname, (int)strlen(ifname)) : nullptr;
	if (ifd == nullptr) {
		kern_log(LOG_ERR, "%s:, if name %s not found\n", fn, ifname != nullptr ? ifname : "");
		return ENOENT;
	}
	*out = ifl_find(ifd, 0);
	if (*out == nullptr) {
		kern_log(LOG_ERR, "%s:, ifl %s.%d not found\n", fn, ifname, 0);
		return ENOENT;
	}
	return 0;
}

void l2tp_build_tun_rt_prefix(const struct l2tp_tunnel *t, uint8_t *key, uint16_t *plen)
{
	uint32_t a1 = __builtin_bswap32(t->l2tp_tun_key.tk_addr);
	uint32_t a2 = __builtin_bswap32(t->l2tp_tun_addr2);
	uint16_t port = __builtin_bswap16(t->l2tp_tun_port);
	memcpy(key, &a1, 4);
	memcpy(key + 4, &a2, 4);
	key[8] = 17;
	memcpy(key + 9, &port, 2);
	*plen = L2TP_TUN_KEY_BITS;
}

int l2tp_tun_add_routes(struct l2tp_tunnel *t, struct ifl *ifl)
{
	rtb_t *rtb;
	iff_t *iff;
	ifl_t *local;
	if (int e = route_parts(t, ifl, &rtb, &iff, &local))
		return e;
	uint8_t key[L2TP_TUN_KEY_BYTES];
	uint16_t plen;
	l2tp_build_tun_rt_prefix(t, key, &plen);
	rtentry_t *rt = rtb_rn_ops(rtb)->rn_find(rtb, plen, key, 0xa7, ifl->ifl_index, L2TP_RT_TAG, 0);
	if (rt != nullptr) {
		struct l2tp_rt_priv *p = priv_of(rt);
		p->lp_refcnt++;
		t->l2tp_tun_rt = rt;
		kern_log(LOG_DEBUG, "%s: rt found %p, cnt %d\n", fn_add_rt, (void *)rt, p->lp_refcnt);
		return 0;
	}
	rnh_t *nh = nullptr;
	if (int e = tunnel_list(rtb, t->l2tp_tun_af, ifl, iff, local, &nh))
		return e;
	auto *p = (struct l2tp_rt_priv *)malloc(sizeof(struct l2tp_rt_priv), M_L2TP, M_NOWAIT | M_ZERO);
	// Held over the add: a new list nobody else uses goes if the route fails.
	rnh_ref(nh);
	if (p != nullptr) {
		p->lp_tag = L2TP_RT_TAG;
		p->lp_refcnt = 1;
		rt = rt_add(rtb, plen, key, 0, RTT_IF, ifl->ifl_index, 0x800, nh,
			    (struct rt_data *)p);
	}
	rnh_unref(nh);
	if (rt == nullptr) {
		if (p != nullptr)
			free(p, M_L2TP);
		return ENOMEM;
	}
	kern_log(LOG_DEBUG, "%s: add new route %p", fn_add_rt, (void *)rt);
	p->lp_rt = rt;
	t->l2tp_tun_rt = rt;
	return 0;
}

int l2tp_tun_delete_routes(struct l2tp_tunnel *t)
{
	if (t == nullptr) {
		kern_log(LOG_ERR, "%s:invalid value rt %p, af %d\n", fn_del_rt, nullptr, 0);
		return EINVAL;
	}
	rtentry_t *rt = t->l2tp_tun_rt;
	if (rt == nullptr || t->l2tp_tun_af != L2TP_AF_INET) {
		kern_log(LOG_DEBUG, "%s:invalid value rt %p, af %d\n", fn_del_rt, (void *)rt,
			 t->l2tp_tun_af);
		return EINVAL;
	}
	struct l2tp_rt_priv *p = priv_of(rt);
	p->lp_refcnt--;
	kern_log(LOG_DEBUG, "%s:, rt %p, refcnt %d\n", fn_del_rt, (void *)rt, p->lp_refcnt);
	t->l2tp_tun_rt = nullptr;
	if (p->lp_refcnt == 0) {
		rt_delete(tunnel_table(rt), rt);
		free(p, M_L2TP);
	}
	return 0;
}

int l2tp_tunnel_request(struct l2tp_msg *m, struct l2tp_sa addrs[2], const char *ifname,
			struct l2tp_tunnel **out)
{
	if (m == nullptr || out == nullptr || addrs == nullptr)
		return EINVAL;
	*out = nullptr;
	dump(m, addrs);
	del_data dd;
	if (int e = dd.copy_in(m, "rts_l2tp_tunnel_ifstate_detach"))
		return e;
	struct l2tp_tun_group *g = l2tp_get_tunnel_group_node_from_idx(m->l2tpm_pic,
								       m->l2tpm_tun_grp_id);
	if (g == nullptr)
		return ENXIO;
	struct l2tp_tunnel *t = tunnel_lookup(m, &addrs[0]);
	switch (m->l2tpm_hdr.rtm_op) {
	case RTM_ADD:
		return tunnel_add(m, addrs, ifname, out);
	case RTM_CHANGE:
		return change_blob(
		    m, L2TP_CFG_MAX,
		    [&] {
			    return found_or(tunnel_lookup(m, &addrs[0]), "%s:, tun node not found\n",
					    fn_tun, out) == 0;
		    },
		    [&](void *blob, uint32_t len) {
			    blob_free((*out)->l2tp_tun_cfg);
			    (*out)->l2tp_tun_cfg = blob;
			    (*out)->l2tp_tun_cfg_len = len;
			    rts_l2tp_tunnel_ifstate_change(*out);
		    });
	case RTM_DELETE:
		return tunnel_delete(&dd.c, g, t);
	case RTM_GET:
		return found_or(t, "%s: tun not found\n", fn_tun, out);
	case RTM_GET + 1: {
		struct l2tp_tun_key k = {addrs[0].sa_addr, m->l2tpm_tun_id, 0};
		return found_or(tunnel_of(l2tp::next_of(g->l2tp_tun_cfg_root, sizeof k, &k)),
				"%s: tun not found\n", fn_tun, out);
	}
	default:
		return 0;
	}
}

int l2tp_session_request(struct l2tp_msg *m, struct l2tp_sa *addr, struct l2tp_session **out)
{
	if (m == nullptr || out == nullptr || addr == nullptr)
		return EINVAL;
	*out = nullptr;
	dump(m, addr);
	int op = m->l2tpm_hdr.rtm_op;
	del_data dd;
	if (int e = dd.copy_in(m, "rts_l2tp_session_ifstate_detach"))
		return e;
	ifl_t *ifl = unit_by_index(m->l2tpm_ifl_idx);
	if (m->l2tpm_ifl_idx != 0 && ifl == nullptr && op != RTM_DELETE) {
		kern_log(LOG_ERR, "%s: cannot look up the l2tp session ifl id = %d \n", fn_ses,
			 (int)m->l2tpm_ifl_idx);
		return ENXIO;
	}
	struct l2tp_tunnel *t;
	if (int e = session_tunnel(m, addr, &t))
		return e;
	struct l2tp_session *s = session_lookup(t, m->l2tpm_sess_id);
	switch (op) {
	case RTM_ADD:
		return session_add(m, addr, ifl, out);
	case RTM_CHANGE:
		return change_blob(
		    m, L2TP_CFG_MAX,
		    [&] {
			    struct l2tp_tunnel *now;
			    s = session_tunnel(m, addr, &now) == 0 ? session_lookup(now, m->l2tpm_sess_id)
								   : nullptr;
			    return found_or(s, "%s: ses not found\n", fn_ses, out) == 0;
		    },
		    [&](void *blob, uint32_t len) {
			    blob_free(s->l2tp_ses_cfg);
			    s->l2tp_ses_cfg = blob;
			    s->l2tp_ses_cfg_len = len;
			    rts_l2tp_session_ifstate_change(s);
		    });
	case RTM_DELETE:
		return session_delete(&dd.c, t, s, ifl);
	case RTM_GET:
		return found_or(s, "%s: ses not found\n", fn_ses, out);
	case RTM_GET + 1: {
		uint16_t id = m->l2tpm_sess_id;
		return found_or(session_of(l2tp::next_of(&t->l2tp_tun_session_root, 2, &id)),
				"%s: ses not found\n", fn_ses, out);
	}
	default:
		return 0;
	}
}

int rts_l2tp_tunnelmproc(struct l2tp_msg *m, struct l2tp_sa addrs[2], const char *ifname,
			 struct mbuf **reply)
{
	int op = m->l2tpm_hdr.rtm_op;
	if (bad_op(op))
		return EOPNOTSUPP;
	struct l2tp_tunnel *t = nullptr;
	if (int e = l2tp_tunnel_request(m, addrs, ifname, &t))
		return e;
	if (op < RTM_GET || t == nullptr)
		return 0;
	uint32_t seq = m->l2tpm_hdr.rtm_seq;
	return reply_with(reply, m, t->l2tp_tun_cfg, t->l2tp_tun_cfg_len, l2tp_tunnel_mlen(t),
			  "rts_l2tp_tunnelmproc",
			  [&](void *b) { return rts_l2tp_tunnelmput(op, seq, t, b); });
}

int rts_l2tp_sessionmproc(struct l2tp_msg *m, struct l2tp_sa *addr, struct mbuf **reply)
{
	int op = m->l2tpm_hdr.rtm_op;
	if (bad_op(op))
		return EOPNOTSUPP;
	struct l2tp_session *s = nullptr;
	if (int e = l2tp_session_request(m, addr, &s))
		return e;
	if (op < RTM_GET || s == nullptr)
		return 0;
	uint32_t seq = m->l2tpm_hdr.rtm_seq;
	return reply_with(reply, m, s->l2tp_ses_cfg, s->l2tp_ses_cfg_len, l2tp_session_mlen(s),
			  "rts_l2tp_sessionmproc",
			  [&](void *b) { return rts_l2tp_sessionmput(op, seq, s, b); });
}

// An LNS session lives in the unit that carries it: an add writes the
// session into the unit and brings it up, a delete clears it (the ports
// and option value stay) and takes the unit's session next hop away.
int l2tp_lns_session_request(struct l2tp_msg *m, const struct l2tp_sa addrs[2])
{
	dump(m, addrs);
	ifl_t *ifl = unit_by_index(m->l2tpm_ifl_idx);
	if (ifl == nullptr || m->l2tpm_tun_id == 0 || m->l2tpm_sess_id == 0 ||
	    m->l2tpm_tun_id2 == 0 || m->l2tpm_sess_id2 == 0 || addrs[0].sa_addr == 0 ||
	    addrs[1].sa_addr == 0)
		return EINVAL;
	struct ifl_lns &l = ifl->ifl_lns;
	switch (m->l2tpm_hdr.rtm_op) {
	case RTM_ADD:
		l = {1, (uint8_t)(m->l2tpm_opt_flag != 0), m->l2tpm_sess_id2, m->l2tpm_tun_id2,
		     m->l2tpm_opt_val, addrs[0].sa_addr, addrs[1].sa_addr, addrs[0].sa_port,
		     addrs[1].sa_port};
		ifl->ifl_flags &= ~IFL_F_LNS_DOWN;
		ifl_change(ifl, 16);
		break;
	case RTM_DELETE: {
		iff_t *iff = iftable[L2TP_AF_INET] != nullptr
				 ? (iff_t *)itable32_lookup(iftable[L2TP_AF_INET], ifl->ifl_index)
				 : nullptr;
		if (iff != nullptr && iff->iff_session_nh != nullptr) {
			rnh_detach(iff->iff_session_nh);
			iff->iff_session_nh = nullptr;
		}
		l.lns_active = 0;
		l.lns_sess_id = l.lns_tun_id = 0;
		l.lns_addr = l.lns_addr2 = 0;
		l.lns_opt = 0;
		ifl->ifl_flags |= IFL_F_LNS_DOWN;
		ifl_change(ifl, 16);
		break;
	}
	default:
		kern_log(LOG_ERR, "%s unsupported lns session op = %d ifl = %d \n",
			 "l2tp_lns_session_request", m->l2tpm_hdr.rtm_op, (int)ifl->ifl_index);
		break;
	}
	return 0;
}

// Takes a group's tunnels, their sessions and routes down (tests start
// over).
void l2tp_clear_tunnels(struct patricia_root *tunnels)
{
	while (struct l2tp_tunnel *t = tunnel_of(patricia_find_next(tunnels, nullptr))) {
		while (struct l2tp_session *s =
			   session_of(patricia_find_next(&t->l2tp_tun_session_root, nullptr))) {
			struct l2tp_del_copy none = {};
			rts_l2tp_session_ifstate_detach_copy(s, &none);
			patricia_delete(&t->l2tp_tun_session_root, &s->l2tp_ses_node);
			blob_free(s->l2tp_ses_cfg);
			free(s, M_L2TP);
		}
		if (t->l2tp_tun_rt != nullptr)
			l2tp_tun_delete_routes(t);
		struct l2tp_del_copy none = {};
		rts_l2tp_tunnel_ifstate_detach_copy(t, &none);
		patricia_delete(tunnels, &t->l2tp_tun_node);
		tunnel_free(t);
	}
}

} // extern "C"
