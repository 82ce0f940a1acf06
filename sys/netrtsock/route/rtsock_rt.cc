// Route messages (types 2, 3 and 12): the request handlers that add,
// change, delete, read and match routes, the builder that turns a route
// into a message for replies, listeners and dumps, and the route reporter.

#include "netrtsock/core/rtsock.h"
#include "netrtsock/replication/rtsock_ifstate.h"
#include "netrtsock/route/rtsock_label.h"
#include "netrtsock/route/rtsock_nhput.h"
#include "netrtsock/core/rtsock_msg.h"

#include "dev/qvthost/qvthost.h"
#include "idl/idl_gen.h"
#include "netrtsock/route/rtsock_reqfields.h"
#include "netrtsock/route/rtsock_resolve.h"
#include "net/if/if_iflist.h"
#include "net/if/if_info.h"
#include "net/if/if_local.h"
#include "net/if/if_unnum.h"
#include "net/if/if_var.h"
#include "net/lookup/itable32.h"
#include "net/nexthop/mnh.h"
#include "net/nexthop/rnh_list.h"
#include "net/nexthop/rnh_request.h"
#include "net/route/route.h"
#include "net/route/rt_cos.h"
#include "net/route/rt_table.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/stack.h"
#include "sys/systm.h"

#define RTM_VERSION_RT 104
#define RT_MSG_TYPE 2
#define RT_MSG_TYPE_CLONE 3
#define RT_MAX_TLVS 8
#define RT_OBJ_IDX_CODE 104

namespace {

rtb_t *table_of(int af, uint16_t id)
{
	if (af < 1 || af > 75)
		return nullptr;
	return rt_table_get(af, id);
}

// The prefix bytes: from the field, or when it is empty from the message
// after its header, and only when they lie inside the message.
int prefix_of(const rt_msg *m, const uint8_t **out)
{
	uint16_t plen = m->rt_prefix.plen;
	uint32_t need = (plen + 7u) / 8u;
	const idl_bytes &a = m->rt_prefix.addr;
	static const uint8_t none[4] = {};
	if (a.data != nullptr) {
		if (a.len < need)
			return EINVAL;
		*out = a.data;
		return 0;
	}
	if (need == 0) {
		*out = none;
		return 0;
	}
	uint32_t off = m->rt_hdr.rtm_hdrlen;
	if (off < sizeof(rts_hdr) || off + need > sizeof(rt_msg) || off + need > m->rt_hdr.rtm_msglen)
		return EINVAL;
	*out = (const uint8_t *)m + off;
	return 0;
}

// The attachments the route request reads, as its element list; an
// object-index list goes as an element over its own triples.
struct tlv_list {
	struct rnh_tlv t[RT_MAX_TLVS];
	struct if_info_elem oi[RT_MAX_TLVS];
	int n;
};

static_assert(sizeof(iftlv_type_id_idx_idl) == sizeof(struct if_addi_entry));

const struct rnh_tlv *tlvs_of(const rt_msg *m, struct tlv_list *l)
{
	l->n = 0;
	if (m->rt_has_tlvs != 1)
		return nullptr;
	const auto &info = m->rt_hdr.rtm_info;
	for (uint32_t i = 0; i < info.count && l->n < RT_MAX_TLVS; i++) {
		const rts_msg_info *e = info.items != nullptr ? info.items[i] : nullptr;
		if (e == nullptr)
			continue;
		uint32_t len = 0;
		const void *data = e->body.raw;
		switch (e->code) {
		case 0x5000001: case 0x5000006: case 0x5000007: case 0x5000009: len = 1; break;
		case 0x5000002: case 0x5000005: len = 4; break;
		case 0x5000004: len = 2; break;
		case RT_OBJ_IDX_CODE: {
			iftlv_type_id_idx_seq seq;
			memcpy(&seq, e->body.raw, sizeof seq);
			if (seq.type_id_idx_list.items == nullptr || seq.type_id_idx_list.count == 0)
				continue;
			l->oi[l->n] = {IFTLV_OBJ_INDEX,
				       (struct if_addi_entry *)seq.type_id_idx_list.items,
				       seq.type_id_idx_list.count};
			data = &l->oi[l->n];
			len = sizeof(struct if_info_elem);
			break;
		}
		case 0x2000001: {
			// The next hop's request data: the decoded bytes themselves.
			opaque_data od;
			memcpy(&od, e->body.raw, sizeof od);
			if (od.data.data == nullptr)
				continue;
			data = od.data.data;
			len = od.data.len;
			break;
		}
		default: continue;
		}
		l->t[l->n] = {e->code, len, data, nullptr};
		if (l->n > 0)
			l->t[l->n - 1].rt_next = &l->t[l->n];
		l->n++;
	}
	return l->n > 0 ? &l->t[0] : nullptr;
}

// An interface-only route may name only a unit whose family of the
// route's family borrows its address or lends it (a marked family).
bool marked_family_at(uint32_t ifl_index, int af)
{
	if (iftable[0] == nullptr || af < 1 || af > 75)
		return false;
	auto *ifl = (ifl_t *)itable32_lookup(iftable[0], ifl_index);
	const iff_t *iff = ifl != nullptr ? iff_find(ifl, af) : nullptr;
	return iff != nullptr && ((iff->iff_flags & IFF_F_UNNUMBERED) || iff_is_unnum_donor(iff));
}

// The next-hop information rules by type, discriminator and length.
int nh_info_check(const rt_msg *m, int op)
{
	uint32_t d = m->rt_nh_info.rnhi_type, len = m->rt_nh_info_len;
	uint8_t t = m->rt_nh_type;
	if (t == RNH_RESOLVE && (op == 1 || op == 2) && d != 2)
		return EINVAL;
	switch (d) {
	case 0: return len == 0 ? 0 : EINVAL;
	case 2: return t == RNH_RESOLVE && len == 4 ? 0 : EINVAL;
	case 3: return len > 0 && t == RNH_UNILIST ? 0 : EINVAL;
	case 4: return len > 0 && t == RNH_INDEXED ? 0 : EINVAL;
	case 8:
		if (len != 0 || t != RNH_UNICAST)
			return EINVAL;
		if (uint32_t ifx = m->rt_out_index.rtmi_index.index; ifx != 0)
			return marked_family_at(ifx, m->rt_af) ? 0 : EINVAL;
		return m->rt_gateways.count > 0 ? 0 : EINVAL;
	case 12: return len == 16 ? 0 : EINVAL;
	default: return EINVAL;
	}
}

// The request's object-index lists as a table indexed by type id; type
// ids past the table and all-zero triples are skipped.
void obj_index_fill(const rts_hdr &h, struct if_addi_entry *addi)
{
	for (uint32_t i = 0; h.rtm_info.items != nullptr && i < h.rtm_info.count; i++) {
		const rts_msg_info *e = h.rtm_info.items[i];
		if (e == nullptr || e->code != RT_OBJ_IDX_CODE)
			continue;
		iftlv_type_id_idx_seq seq;
		memcpy(&seq, e->body.raw, sizeof seq);
		for (uint32_t k = 0; seq.type_id_idx_list.items != nullptr &&
				     k < seq.type_id_idx_list.count; k++) {
			const iftlv_type_id_idx_idl &t = seq.type_id_idx_list.items[k];
			if (t.iftlv_id >= RT_ADDI_ENTRIES ||
			    (t.iftlv_type == 0 && t.iftlv_id == 0 && t.iftlv_idx == 0))
				continue;
			addi[t.iftlv_id] = {t.iftlv_type, t.iftlv_id, t.iftlv_idx};
		}
	}
}

// The shared reverse-path list of the request's units; a replica takes
// the list index the master gave (entry 4 of the object indexes).
int rtlist_find(const rt_msg *m, routecb_t *rtcb, struct ifle **out)
{
	*out = nullptr;
	uint16_t want = 0;
	if (IS_REPLICATED()) {
		// A replica makes the list only under the master's index: a
		// request without object indexes, or one not of a route message,
		// is refused rather than stopping the system.
		if (!rtcb->rtcb_req_flag || rtcb->rtcb_addi == nullptr ||
		    rtcb->rtcb_type != RT_MSG_TYPE)
			return EINVAL;
		want = (uint16_t)((const struct if_addi_entry *)rtcb->rtcb_addi)[4].value;
	}
	uint32_t n = m->rt_ifl_list.count;
	if (m->rt_ifl_list.items == nullptr)
		return EINVAL;
	auto *units = (uint32_t *)malloc(n * sizeof(uint32_t), M_TEMP, M_NOWAIT);
	if (units == nullptr)
		return ENOMEM;
	for (uint32_t i = 0; i < n; i++)
		units[i] = m->rt_ifl_list.items[i].index;
	struct iflt_find_rec rec = {};
	int e = iflt_find(nullptr, units, n, 0, IFLT_RPF, &rec, want);
	free(units, M_TEMP);
	if (e != 0)
		return e < 0 ? EINVAL : e;
	*out = rec.ir_entry;
	return 0;
}

// A replica's object indexes hang on the request while its interface
// list and list next hop are made, so that they take the master's
// indexes.
struct if_addi_entry *install_obj_indexes(const rt_msg *m, routecb_t *rtcb)
{
	if (!IS_REPLICATED() || rtcb->rtcb_addi != nullptr)
		return nullptr;
	auto *addi = (struct if_addi_entry *)malloc(RT_ADDI_ENTRIES * sizeof(struct if_addi_entry),
						    M_TEMP, M_WAITOK | M_ZERO);
	if (addi == nullptr)
		return nullptr;
	obj_index_fill(m->rt_hdr, addi);
	rtcb->rtcb_addi = addi;
	return addi;
}

void remove_obj_indexes(routecb_t *rtcb, struct if_addi_entry *addi)
{
	if (addi == nullptr)
		return;
	rtcb->rtcb_addi = nullptr;
	free(addi, M_TEMP);
}

// The interface-list next hop of an add or change (none when the request
// names neither units nor an interface-list next hop): the table's local
// family makes or finds it. The caller holds one reference on it.
int rts_rtmproc_rtlist_idl(const rt_msg *m, routecb_t *rtcb, rtb_t *rtb, rnh_t **out)
{
	*out = nullptr;
	if (m->rt_ifl_list.count == 0 && m->rt_nh2_index.index == 0)
		return 0;
	if (!rts_rtcb_op_ok(rtcb, 0, 1))
		return ENOENT;
	struct ifle *list = nullptr;
	if (IS_REPLICATED() && m->rt_ifl_list.count == 0) {
		rnh_t *nh = rnh_lookup_check(m->rt_nh2_index.index);
		if (nh != nullptr && nh->rnh_type == RNH_INDIRECT)
			return 0;
	}
	struct if_addi_entry *addi = install_obj_indexes(m, rtcb);
	if (m->rt_ifl_list.count > 0) {
		if (int e = rtlist_find(m, rtcb, &list)) {
			remove_obj_indexes(rtcb, addi);
			return e;
		}
	}
	ifl_t *ifl = local_ifl_find(rtb->rtb_id);
	iff_t *iff = ifl != nullptr ? iff_find(ifl, rtb->rtb_af) : nullptr;
	int e = ENOENT;
	if (iff != nullptr && iff->iff_procs != nullptr && iff->iff_procs->nhrequest != nullptr)
		e = iff->iff_procs->nhrequest(rtb, iff, RNH_IFLIST, 0, 0, nullptr,
					      m->rt_nh2_index.index, null_ifl_idx, 0, list, nullptr,
					      out);
	remove_obj_indexes(rtcb, addi);
	// The next hop keeps its own reference on the list.
	if (list != nullptr)
		iflt_free(list, IFLT_RPF);
	if (e == 0 && *out != nullptr)
		rnh_ref(*out);
	return e;
}

void fill_req(const rt_msg *m, const uint8_t *prefix, struct rt_req *rq)
{
	*rq = {};
	rq->rq_plen = m->rt_prefix.plen;
	rq->rq_prefix = prefix;
	rq->rq_type = m->rt_type;
	rq->rq_flags = m->rt_flags;
	rq->rq_ifindex = m->rt_ifl_index.index;
	rq->rq_nh_type = m->rt_nh_type;
	rq->rq_nh_flags = m->rt_nh_flags;
	rq->rq_nh_index = m->rt_nh_index.index;
	rq->rq_nh_ifindex = m->rt_out_index.rtmi_index.index;
	if (m->rt_gateways.count > 0 && m->rt_gateways.items != nullptr)
		rq->rq_gw = (const uint8_t *)m->rt_gateways.items[0].sa;
	rq->rq_data_kind = m->rt_data_kind;
	rq->rq_opaque = m->rt_data.len ? m->rt_data.data : nullptr;
	rq->rq_opaque_len = m->rt_data.len;
	rq->rq_opaque_type = m->rt_data_word;
	if (m->rt_cos.rtcu_version != 0)
		rq->rq_cos = &m->rt_cos;
	rq->rq_word1 = m->rt_word25;
	rq->rq_word2 = m->rt_word26;
	rq->rq_nh_val16 = m->rt_nh_word;
	rq->rq_nh_val32 = m->rt_nh_word36;
	rq->rq_local_af = (uint8_t)m->rt_target_af;
	rq->rq_nh2_index = m->rt_nh3_index.index;
	rq->rq_info_kind = (uint8_t)m->rt_nh_info.rnhi_type;
	if ((rq->rq_info_kind == 3 || rq->rq_info_kind == 4) && m->rt_nh_info_len != 0) {
		rq->rq_list = m->rt_nh_info.rnhi_u.ref;
		rq->rq_list_len = (uint16_t)m->rt_nh_info_len;
	}
}

// Checks that need no table state, and the request's table; 0 or the
// request's errno.
int precheck(const rt_msg *m, int op, rtb_t **rtb)
{
	if (m->rt_word33 != 0 && op != RTM_GET && op != RTM_GETNEXT)
		return EOPNOTSUPP;
	if ((*rtb = table_of(m->rt_af, m->rt_table_id)) == nullptr)
		return ENOPROTOOPT;
	return 0;
}

// A gateway element must carry an address.
int gateway_check(const rt_msg *m)
{
	if (m->rt_gateways.count > 0) {
		const struct sockaddr *sa =
		    m->rt_gateways.items != nullptr ? m->rt_gateways.items[0].sa : nullptr;
		if (sa == nullptr || sa->sa_len == 0)
			return EDESTADDRREQ;
	}
	return 0;
}

struct req_ctx {
	uint8_t type, op, flag;
};

req_ctx enter(routecb_t *rtcb, int type, int op)
{
	req_ctx saved = {rtcb->rtm_type, rtcb->rtm_op, rtcb->rtcb_req_flag};
	rtcb->rtm_type = (uint8_t)type;
	rtcb->rtm_op = (uint8_t)op;
	rtcb->rtcb_client_map = 0;
	return saved;
}

void leave(routecb_t *rtcb, req_ctx saved)
{
	rtcb->rtm_type = saved.type;
	rtcb->rtm_op = saved.op;
	rtcb->rtcb_req_flag = saved.flag;
	rtcb->rtcb_addi = nullptr;
	rtcb->rtcb_pfestati = nullptr;
	rtcb->rtcb_client_map = 0;
}

int reply_with(int op, uint32_t seq, rtb_t *rtb, rtentry_t *rt, struct mbuf **replies)
{
	return rts_rtmputgeneric(op, seq, rtb->rtb_af, rtb->rtb_id, rt, nullptr, 0, replies);
}

} // namespace

// The add stamp kept in a route's replication record; absent where the
// route replication is not linked.
extern "C" int rts_rt_ifstate_get_instance(struct ifstate *ifs, uint64_t *stamp)
	__attribute__((weak));
extern "C" void rts_rt_ifstate_set_instance(struct ifstate *ifs, uint64_t stamp)
	__attribute__((weak));

// The acknowledgement layer's entry check: 0 accepts, as does its absence.
extern "C" int kuackmem_ackentry_alloc_check(void) __attribute__((weak));
extern "C" int in_ifa_local(const ifa_t *ifa, uint8_t out[4]) __attribute__((weak));

#define QVT_CAP_LCC_RECONNECT 7

namespace {

bool has_attachment(const rts_hdr &h, uint32_t code)
{
	for (uint32_t i = 0; h.rtm_info.items != nullptr && i < h.rtm_info.count; i++)
		if (h.rtm_info.items[i] != nullptr && h.rtm_info.items[i]->code == code)
			return true;
	return false;
}

// A delete repeated by a line-card chassis that reconnects must not take
// a route added since: the stamps of the add it means and of the route
// there now differ.
int duplicate_delete(rtb_t *rtb, const rt_msg *m, const uint8_t *prefix)
{
	if (qvt_cap_p == nullptr || qvt_cap_p[QVT_CAP_LCC_RECONNECT] == 0 ||
	    !is_lcc_in_switchover_transition())
		return 0;
	// The route the delete names exactly: its key with type, qualifier and
	// route-data kind.
	rtentry_t *rt = rtb_rn_ops(rtb)->rn_find(rtb, m->rt_prefix.plen, prefix, m->rt_type,
						 m->rt_ifl_index.index, m->rt_data_kind,
						 (uint16_t)m->rt_data_word);
	uint64_t have = 0;
	if (rt == nullptr || rt->rt_ifstate == nullptr || rts_rt_ifstate_get_instance == nullptr ||
	    rts_rt_ifstate_get_instance(rt->rt_ifstate, &have) != 0 || have == 0)
		return 0;
	if (m->rt_instance == 0 || m->rt_instance == have)
		return 0;
	kern_log(LOG_INFO, "%s: duplicate route delete prevented on LCC reconnect, prefix (%#X), "
			   "nhindex (%u)\n",
		 "rts_rtmproc", (unsigned)(m->rt_prefix.plen ? prefix[0] : 0),
		 rt->rt_nh != nullptr ? rt->rt_nh->rnh_index : 0);
	return ENOENT;
}

// A route that leaves its table leaves every socket's list of resolve
// routes too, so no socket's close deletes it a second time.
void forget_route(rtentry_t *rt)
{
	for (routecb_t *c = rts_routecb_first(); c != nullptr; c = c->rtcb_next)
		rtcb_delete_route(c, rt);
}

// After the route request: the add stamp on a replica, and a resolve
// route joins its socket's list (deleted again when it cannot).
int after_request(routecb_t *rtcb, rtb_t *rtb, const rt_msg *m, int mop, bool resolve,
		  rtentry_t *old, rtentry_t *rt)
{
	if (old != nullptr && old != rt)
		forget_route(old);
	if (rt == nullptr || mop == RTM_DELETE)
		return 0;
	if (mop == RTM_ADD && rt->rt_ifstate != nullptr && IS_REPLICATED() &&
	    rts_rt_ifstate_set_instance != nullptr)
		rts_rt_ifstate_set_instance(rt->rt_ifstate, m->rt_instance);
	if (!resolve)
		return 0;
	if (int e = rtcb_add_route(rtcb, rt, rtb); e != 0 && e != EEXIST) {
		forget_route(rt);
		rtr_delete(rtb, rt);
		return e;
	}
	if (rt->rt_nh != nullptr)
		rt->rt_nh->rnh_rt = rt;
	return 0;
}

} // namespace

extern "C" {

int rts_req_ack_mark(routecb_t *rtcb, uint8_t flags)
{
	rtcb->rtcb_ack_req = 0;
	if (!(flags & 0x02))
		return 0;
	if (kuackmem_ackentry_alloc_check != nullptr && kuackmem_ackentry_alloc_check() != 0)
		return ENOENT;
	rtcb->rtcb_ack_req = 1;
	return 0;
}

int rts_rtmproc(void *body, struct mbuf **replies, routecb_t *rtcb)
{
	auto *m = (rt_msg *)body;
	int op = m->rt_hdr.rtm_op;
	int mop = op == 8 ? RTM_ADD : op == 9 ? RTM_CHANGE : op;
	if (m->rt_nh_info.rnhi_type == 3)
		if (int e = rt_nhlist_info_fixup(m))
			return e;
	if (m->rt_nh_info.rnhi_type == 4 && m->rt_nh_info_len != 0) {
		rnh_info_idxd list;
		memcpy(&list, m->rt_nh_info.rnhi_u.raw, sizeof(list));
		if (int e = rnh_nhidxd_info_fixup(&list, &m->rt_nh_info_len))
			return e;
	}
	rtb_t *rtb = nullptr;
	if (int e = precheck(m, mop, &rtb))
		return e;
	const uint8_t *prefix = nullptr;
	if (int e = prefix_of(m, &prefix))
		return e;
	if (mop == RTM_DELETE)
		if (int e = duplicate_delete(rtb, m, prefix))
			return e;
	if (int e = gateway_check(m))
		return e;
	if (int e = nh_info_check(m, mop))
		return e;
	bool resolve = m->rt_nh_type == RNH_RESOLVE && (mop == RTM_ADD || mop == RTM_CHANGE);
	if (resolve && !IS_REPLICATED() && m->rt_af != rtcb->rtcb_proto)
		return EPROTOTYPE;
	struct rnh_tag *label = nullptr;
	if (int e = rts_label_form(m, &label))
		return e;
	struct tlv_list tl;
	struct rt_req rq;
	fill_req(m, prefix, &rq);
	struct rtr_config resolve_cfg;
	if (m->rt_nh_info.rnhi_type == 2 && m->rt_nh_type == RNH_RESOLVE) {
		// The daemon that adds the route answers its resolve requests.
		rtr_parameters p;
		memcpy(&p, m->rt_nh_info.rnhi_u.raw, sizeof(p));
		resolve_cfg = {{p.rtrp_word, p.rtrp_byte_a, p.rtrp_byte_b}, rts_resolve, rtcb};
		rq.rq_resolve = &resolve_cfg;
	}
	rq.rq_tlvs = tlvs_of(m, &tl);
	req_ctx saved = enter(rtcb, m->rt_hdr.rtm_type, mop);
	rtcb->rtcb_req_flag = has_attachment(m->rt_hdr, RT_OBJ_IDX_CODE);
	int error = rts_req_ack_mark(rtcb, m->rt_hdr.rtm_flags);
	rnh_t *rpf = nullptr;
	if (error == 0 && (mop == RTM_ADD || mop == RTM_CHANGE))
		error = rts_rtmproc_rtlist_idl(m, rtcb, rtb, &rpf);
	rtentry_t *old = nullptr;
	if (error == 0 && (mop == RTM_CHANGE || mop == RTM_DELETE))
		old = rtb_rn_ops(rtb)->rn_find(rtb, m->rt_prefix.plen, prefix, 0, 0, 0, 0);
	rtentry_t *rt = nullptr;
	if (error == 0)
		error = rt_request(rtb, mop, &rq, rpf, &rt, label, &m->rt_nh_info,
				   (void *)rq.rq_tlvs);
	if (rpf != nullptr)
		rnh_unref(rpf);
	if (error == 0)
		error = after_request(rtcb, rtb, m, mop, resolve, old, rt);
	if (error == 0 && (op == 4 || op == 5 || op == 8 || op == 9) && rt != nullptr) {
		error = reply_with(op >= 8 ? RTM_GET : op, m->rt_hdr.rtm_seq, rtb, rt, replies);
		if (error == 0)
			error = -1;
	}
	leave(rtcb, saved);
	free(label, M_TEMP);
	return error;
}

int rts_rtmmproc(void *body, struct mbuf **replies, routecb_t *rtcb)
{
	auto *m = (rtm_msg *)body;
	rtb_t *rtb = table_of(m->rtm_af, m->rtm_table_id);
	if (rtb == nullptr)
		return ENOPROTOOPT;
	if (m->rtm_hdr.rtm_op != RTM_GET || m->rtm_match > 5)
		return EOPNOTSUPP;
	uint16_t plen = m->rtm_prefix.plen;
	const idl_bytes &a = m->rtm_prefix.addr;
	uint8_t key[16] = {};
	uint32_t n = a.len < sizeof(key) ? a.len : sizeof(key);
	if (a.data != nullptr)
		memcpy(key, a.data, n);
	// The key is read up to its length in bits: no further than it holds.
	const struct route_procs *p = rtb->rtb_procs;
	if (plen > 8 * sizeof(key) || (p != nullptr && plen > p->rp_addrbits))
		return EINVAL;
	req_ctx saved = enter(rtcb, m->rtm_hdr.rtm_type, RTM_GET);
	rtentry_t *rt = rtb_rn_ops(rtb)->rn_match(rtb, m->rtm_match, plen, key,
						  m->rtm_index.index);
	int error = rt == nullptr ? ENOENT
				  : reply_with(RTM_GET, m->rtm_hdr.rtm_seq, rtb, rt, replies);
	leave(rtcb, saved);
	return error == 0 ? -1 : error;
}

} // extern "C"

// --- Building ---------------------------------------------------------------------------

namespace {

// Bits of the route's kernel flags the builder reads: the flag byte is
// the low byte, the second flag byte the high one.
#define RT_KF_AF_FIXED 0x001        // family data fixed from replication data
#define RT_KF_IFONLY 0x002          // interface-only unicast over a marked family
#define RT_KF_IFADDR 0x100          // carries the next hop's interface address
#define RT_KF_TARGET_AF 0x400       // table next hop built from a target family
#define RNH_FAM_LIST_FLAG 0x1000000 // unicast list: two-member list flag
#define RNH_FLAG_QUALIFIED 0x08     // local next hop named by the route's qualifier

uint32_t nh_ifl_index(const rnh_t *nh)
{
	return nh != nullptr && nh->rnh_iff != nullptr && nh->rnh_iff->iff_ifl != nullptr
		   ? nh->rnh_iff->iff_ifl->ifl_index
		   : 0;
}

// The next hop's family borrows its address (unnumbered) or lends it to
// unnumbered families (donor).
bool family_unnumbered(const rnh_t *nh)
{
	const iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
	return iff != nullptr && ((iff->iff_flags & IFF_F_UNNUMBERED) || iff_is_unnum_donor(iff));
}

// An interface-only unicast route over such a family: reported with
// information kind 8 and without a gateway.
bool ifonly_route(const rtentry_t *rt, const rnh_t *nh)
{
	return rt->rt_type == 1 && (rt->rt_kflags & RT_KF_IFONLY) && family_unnumbered(nh);
}

// The route's interface-list next hop (kind 19), or null.
const rnh_t *iflist_nh(const rtentry_t *rt)
{
	const rnh_t *l = rt->rt_rpf_nh;
	return l != nullptr && l->rnh_type == RNH_IFLIST ? l : nullptr;
}

// Outgoing interface index by the next hop's kind. final is the member a
// hashing route (flag 0x10) resolves to, or null.
uint32_t out_index(const rtentry_t *rt, const rnh_t *nh, const rnh_t *final, uint16_t *target)
{
	if (nh == nullptr || (nh->rnh_flags & 0x02))
		return 0;
	switch (nh->rnh_type) {
	case RNH_UNILIST:
	case RNH_INDIRECT:
		return final != nullptr && final != nh ? final->rnh_index : nh_ifl_index(nh);
	case RNH_LOCAL:
		return (nh->rnh_flags & RNH_FLAG_QUALIFIED) ? rt->rt_ifindex : nh_ifl_index(nh);
	case RNH_RECEIVE:
		// Requested without a unit (route flag 0x40), it may stand in
		// another table: the table word says where.
		return (rt->rt_flags & RTF_NH_NOUNIT) ? nh->rnh_table_id : nh_ifl_index(nh);
	case RNH_TABLE: {
		auto *tnh = (const struct rnh_table *)nh;
		if (tnh->rt_rtb == nullptr)
			return 0;
		if (!(rt->rt_kflags & RT_KF_TARGET_AF))
			*target = tnh->rt_rtb->rtb_af;
		return tnh->rt_rtb->rtb_id;
	}
	case 24:
		return rt->rt_ifindex;
	default:
		return nh_ifl_index(nh);
	}
}

void put_prefix(rt_msg *b, const rtentry_t *rt, struct mbuf **chain)
{
	b->rt_prefix.plen = rt->rt_plen;
	uint32_t words = (rt->rt_plen + 31u) / 32u;
	if (words == 0)
		return;
	auto *p = (uint8_t *)rts_idl_alloc(4 * words, chain);
	if (p == nullptr)
		return;
	memset(p, 0, 4 * words);
	memcpy(p, rt->rt_prefix, (rt->rt_plen + 7u) / 8u);
	b->rt_prefix.addr = {p, 4 * words};
}

// One sockaddr_idl element naming addr, copied onto the chain.
idl_seq<sockaddr_idl> put_addr(const struct sockaddr *addr, struct mbuf **chain)
{
	if (addr == nullptr || addr->sa_len == 0)
		return {};
	auto *g = (sockaddr_idl *)rts_idl_alloc(sizeof(sockaddr_idl), chain);
	auto *copy = (struct sockaddr *)rts_idl_alloc((addr->sa_len + 3u) & ~3u, chain);
	if (g == nullptr || copy == nullptr)
		return {};
	memset(g, 0, sizeof(*g));
	memcpy(copy, addr, addr->sa_len);
	g->sa = copy;
	return {g, 1};
}

// The address the next hop's family gives for it (address request 3:
// for a neighbour its unit's name and MAC as a link address), or null.
const struct sockaddr *family_nh_addr(const rnh_t *nh)
{
	const iff_t *iff = nh->rnh_iff;
	if (iff == nullptr || iff->iff_procs == nullptr || iff->iff_procs->getrewrite == nullptr)
		return nullptr;
	const uint8_t *p = nullptr;
	int n = iff->iff_procs->getrewrite((rnh_t *)nh, 3, &p);
	if (n < 2 || p == nullptr || p[0] == 0 || p[0] > n)
		return nullptr;
	return (const struct sockaddr *)p;
}

// The gateway by mode: outside full mode the next hop's own; in full mode
// interface routes the address their family gives for the next hop, else
// only a link address; an interface-only route none.
void put_gateway(rt_msg *b, const rtentry_t *rt, const rnh_t *nh, int full,
		 struct mbuf **chain)
{
	if (nh == nullptr)
		return;
	const struct sockaddr *a = nh->rnh_addr;
	if (full) {
		if (rt->rt_type >= RTT_IF && rt->rt_type <= 12) {
			const struct sockaddr *f = family_nh_addr(nh);
			a = f != nullptr ? f : a != nullptr && a->sa_family == AF_LINK ? a : nullptr;
		} else if (ifonly_route(rt, nh))
			a = nullptr;
		else
			a = rts_rnh_good_addr(nh, full, chain);
	}
	b->rt_gateways = put_addr(a, chain);
}

void put_data(rt_msg *b, const rtentry_t *rt, int full, struct mbuf **chain)
{
	const struct rt_data *rd = rt->rt_data;
	if (rd == nullptr)
		return;
	b->rt_data_kind = (uint8_t)rd->rd_kind;
	if (rd->rd_kind != RTD_OPAQUE)
		return;
	const auto *raw = (const uint8_t *)rd;
	uint16_t len;
	memcpy(&len, raw + 12, 2);
	if (!full && !(rd->rd_word2 & 0x10) && (rd->rd_word & 0xfff) != 0xffe) {
		b->rt_data_kind = 0;
		return;
	}
	const uint8_t *src = raw + 16;
	uint32_t n = len;
	if ((rd->rd_word & 0xfff) == 0xffe) {
		b->rt_data_word = rd->rd_word;
	} else {
		// The 4-byte header travels with the bytes, in whole words.
		src = raw + 12;
		n = (len + 4 + 3) & ~3u;
	}
	auto *p = (uint8_t *)rts_idl_alloc(n, chain);
	if (p == nullptr)
		return;
	memcpy(p, src, n);
	b->rt_data = {p, n};
}

// A next hop's label as the 36-byte label record of messages.
void put_label(msg_tagp *out, const rnh_t *nh, struct mbuf **chain)
{
	*out = {};
	if (nh == nullptr || !rnh_has_valid_tag(nh))
		return;
	const struct rnh_tag *t = rnh_get_tag(nh);
	uint32_t nl = t->rt_size & 0xf, np = t->rt_size >> 4;
	msg_tag_int &mi = out->mtp_int;
	mi.mti_word1 = t->rt_words[0];
	mi.mti_word2 = t->rt_words[1];
	mi.mti_word3 = t->rt_words[2];
	mi.mti_word4 = t->rt_words[3];
	mi.mti_kind = t->rt_kind;
	mi.mti_byte = t->rt_byte;
	if (t->rt_data == nullptr || nl + np == 0)
		return;
	auto *l = (msg_tag_label *)rts_idl_alloc(8 * nl + 1, chain);
	auto *p = (msg_tag_nh_auto_policer *)rts_idl_alloc(7 * np + 1, chain);
	if (l == nullptr || p == nullptr)
		return;
	memcpy(l, t->rt_data, 8 * nl);
	memcpy(p, t->rt_data + 8 * nl, 7 * np);
	mi.mti_labels = {nl ? l : nullptr, nl};
	out->mtp_policers = {np ? p : nullptr, np};
}

// The opaque data a request gave the next hop (kind 0). Other records,
// such as the identity a detached next hop keeps, hold kernel pointers
// and never leave the kernel.
const struct rnh_opaque_hdr *request_opaque(const rnh_t *nh)
{
	auto *h = (const struct rnh_opaque_hdr *)nh->rnh_opaque;
	return h != nullptr && h->ro_type == RNH_OPAQUE_REQUEST && h->ro_len != 0 ? h : nullptr;
}

// The request data on the chain, zero-padded to whole words; len is set
// to the data's own length.
uint8_t *copy_opaque(const struct rnh_opaque_hdr *h, struct mbuf **chain)
{
	uint32_t n = (h->ro_len + 3u) & ~3u;
	auto *p = (uint8_t *)rts_idl_alloc(n, chain);
	if (p == nullptr)
		return nullptr;
	memset(p, 0, n);
	memcpy(p, h + 1, h->ro_len);
	return p;
}

idl_bytes put_opaque(const rnh_t *nh, struct mbuf **chain)
{
	const struct rnh_opaque_hdr *h = request_opaque(nh);
	uint8_t *p = h != nullptr ? copy_opaque(h, chain) : nullptr;
	if (p == nullptr)
		return {};
	return {p, h->ro_len};
}

// The route's class-of-service data as the message's 16-byte record.
void put_cos(rt_msg *b, const rtentry_t *rt, struct mbuf **chain)
{
	const auto *d = (const struct rt_cos_data *)rt->rt_cos;
	if (d == nullptr)
		return;
	struct rt_cos_cinfo ci;
	rt_cos_fillin_cinfo(d, &ci);
	b->rt_cos.rtcu_version = ci.rcci_version;
	b->rt_cos.rtcu_value1 = ci.rcci_value;
	b->rt_cos.rtcu_value2 = ci.rcci_index;
	if (ci.rcci_count == 0)
		return;
	auto *w = (rt_cos_uinfo_rewrites *)rts_idl_alloc(ci.rcci_count * sizeof(rt_cos_uinfo_rewrites), chain);
	if (w == nullptr)
		return;
	for (uint32_t i = 0; i < ci.rcci_count; i++)
		w[i] = {ci.rcci_entries[i].rcce_slot, ci.rcci_entries[i].rcce_position,
			ci.rcci_entries[i].rcce_value};
	b->rt_cos.rtcu_rewrites = {w, ci.rcci_count};
}

// The units of the route's interface-list next hop.
void put_ifl_list(rt_msg *b, const rtentry_t *rt, struct mbuf **chain)
{
	const rnh_t *l = iflist_nh(rt);
	const struct ifle *e = l != nullptr ? ((const struct rnh_iflt *)l)->rnh_iflist : nullptr;
	if (e == nullptr || e->ifle_count == 0)
		return;
	auto *v = (idl_idx *)rts_idl_alloc(e->ifle_count * sizeof(idl_idx), chain);
	if (v == nullptr)
		return;
	for (uint32_t i = 0; i < e->ifle_count; i++)
		v[i].index = e->ifle_ifl_index[i];
	b->rt_ifl_list = {v, e->ifle_count};
}

// The next hop's label as the reply form's one label record.
void put_route_label(rt_msg *b, const rnh_t *nh, struct mbuf **chain)
{
	if (!rnh_has_valid_tag(nh))
		return;
	auto *t = (msg_tagp *)rts_idl_alloc(sizeof(msg_tagp), chain);
	if (t == nullptr)
		return;
	put_label(t, nh, chain);
	b->rt_tags = {t, 1};
}

// The members of a list next hop as the info entries report them: the
// direct members, and for an indexed next hop the members of a unicast
// list it holds in that list's place. Each member comes with the slot it
// fills: its place in the list that holds it, and for an indexed next hop
// the class of the root's entry it came from.
struct member_slot {
	const struct rnhl_member *list_slot;    // the unicast list's slot, or null
	uint32_t klass;                          // the indexed entry's class
};

struct member_walk {
	const rnh_t *root;
	uint32_t count;
	void (*visit)(member_walk *w, const rnh_t *member, const rnh_t *list,
		      const member_slot &slot);
	void *out;
	int op;
	struct mbuf **chain;
	uint32_t root_pos;      // next entry of the root
};

const struct rnhl_member *list_slot_at(const rnh_t *list, uint32_t pos)
{
	auto *l = (const struct rnh_list *)list;
	return list->rnh_type == RNH_UNILIST && pos < l->rnhl_nhops ? &l->rnhl_members[pos]
								      : nullptr;
}

uint32_t idxd_class_at(const rnh_t *nh, uint32_t pos)
{
	auto *x = (const struct rnh_idxd *)nh;
	return nh->rnh_type == RNH_INDEXED && pos < x->ri_count ? x->ri_entries[pos].ie_class : 0;
}

int member_pre(rnh_t *nh, rnh_t *parent, void *acc)
{
	auto *w = (member_walk *)acc;
	if (nh == w->root)
		return RNH_TRAV_GO;
	bool indexed = w->root->rnh_type == RNH_INDEXED;
	if (parent == w->root && indexed && nh->rnh_type == RNH_UNILIST) {
		// A slot's list goes out from its last member to its first: an
		// indexed request chains a slot's records in reverse, so a
		// replica rebuilds the list in this one's order.
		uint32_t klass = idxd_class_at(w->root, w->root_pos++);
		const auto *l = (const struct rnh_list *)nh;
		for (uint32_t j = l->rnhl_nhops; j-- > 0;) {
			if (l->rnhl_members[j].rm_nh == nullptr)
				continue;
			member_slot slot = {&l->rnhl_members[j], klass};
			if (w->visit != nullptr)
				w->visit(w, l->rnhl_members[j].rm_nh, nh, slot);
			w->count++;
		}
		return RNH_TRAV_SKIP;
	}
	member_slot slot = {};
	uint32_t pos = w->root_pos++;
	if (indexed)
		slot.klass = idxd_class_at(w->root, pos);
	else
		slot.list_slot = list_slot_at(w->root, pos);
	if (w->visit != nullptr)
		w->visit(w, nh, nullptr, slot);
	w->count++;
	return RNH_TRAV_SKIP;
}

uint32_t walk_members(member_walk *w)
{
	w->count = w->root_pos = 0;
	rnh_traversal((rnh_t *)w->root, nullptr, w, member_pre, nullptr);
	return w->count;
}

uint32_t member_entry_size(const rnh_t *nh)
{
	return nh->rnh_type == RNH_UNILIST ? sizeof(rnhlist_info) : sizeof(rnhidxd_info);
}

void fill_unilist_entry(member_walk *w, const rnh_t *m, const rnh_t *, const member_slot &s)
{
	rnhlist_info &e = ((rnhlist_info *)w->out)[w->count];
	e.rnhl_size = sizeof(rnhlist_info);
	e.rnhl_type = (uint8_t)rnh_get_backup_rnh_type(nullptr, m, 0);
	e.rnhl_flags = m->rnh_flags;
	e.rnhl_ifl_idx.ifl_index = nh_ifl_index(m);
	e.rnhl_nh_idx.nh_index = m->rnh_index;
	e.rnhl_nh_idx2.nh_index = m->rnh_index;
	put_label(&e.rnhl_msg_tag, m, w->chain);
	if (s.list_slot != nullptr) {
		e.rnhl_weight = s.list_slot->rm_weight;
		e.rnhl_weight2 = s.list_slot->rm_opaque;
		e.rnhl_uflags = s.list_slot->rm_uflags;
	}
	e.rnhl_addr = put_addr(m->rnh_addr, w->chain);
	if (w->op == RTM_ADD)
		e.rnhl_opaque = put_opaque(m, w->chain);
}

void fill_indexed_entry(member_walk *w, const rnh_t *m, const rnh_t *list, const member_slot &s)
{
	rnhidxd_info &e = ((rnhidxd_info *)w->out)[w->count];
	e.rnhid_size = sizeof(rnhidxd_info);
	e.rnhid_type = (uint8_t)rnh_get_backup_rnh_type(nullptr, m, 0);
	e.rnhid_flags = m->rnh_flags;
	e.rnhid_ifl_idx.ifl_index = nh_ifl_index(m);
	e.rnhid_nh_idx.nh_index = m->rnh_index;
	e.rnhid_nh_idx2.nh_index = m->rnh_index;
	e.rnhid_list_idx.nh_index = list != nullptr ? list->rnh_index : 0;
	e.rnhid_fc.index = s.klass;
	put_label(&e.rnhid_msg_tag, m, w->chain);
	if (list != nullptr && s.list_slot != nullptr) {
		e.rnhid_weight = s.list_slot->rm_weight;
		e.rnhid_weight2 = s.list_slot->rm_opaque;
	}
	e.rnhid_addr = put_addr(m->rnh_addr, w->chain);
	if (w->op == RTM_ADD)
		e.rnhid_opaque = put_opaque(m, w->chain);
}

// A multirt's list and children for the object-index list: type 2 the
// interface list's index, type 7 + i child i's index (0, logged, when a
// child has none).
#define RT_OBJ_IDX_MAX (5 + MNH_MAX_CHILDREN)
#define RT_OBJ_RESOLVED_NH 72
#define RTD_RESOLVED 10 // route data of a route a next hop resolves through
uint32_t multirt_indexes(const struct mnh *m, iftlv_type_id_idx_idl *t)
{
	uint32_t n = 0;
	t[n++] = {0, 2, m->mnh_iflt != nullptr ? m->mnh_iflt->ifle_index : 0u};
	uint32_t kids = m->mnh_num_children < MNH_MAX_CHILDREN ? m->mnh_num_children
							      : MNH_MAX_CHILDREN;
	for (uint32_t i = 0; i < kids; i++) {
		const rnh_t *c = m->mnh_children[i];
		uint32_t idx = c != nullptr ? c->rnh_index : 0;
		if (idx == 0) {
			vm_offset_t pcs[10];
			char trace[160];
			get_stack_trace(10, pcs);
			stack_trace_printable(trace, sizeof trace, 10, pcs);
			kern_log(LOG_ERR, "%s: mnh idx %u, NULL rnh_ext_index, qualifying data %d, %d: "
				 "stack trace %s\n", "rts_rt_rnh_rep_info_idl",
				 m->mnh_common.rnh_index, (int)i, 7 + (int)i, trace);
		}
		t[n++] = {0, 7 + i, idx};
	}
	return n;
}

} // namespace

extern "C" {

uint32_t rts_rtmsglen(const struct rnh *rnh, int full)
{
	(void)full;
	if (rnh == nullptr || (rnh->rnh_flags & 0x02) ||
	    (rnh->rnh_type != RNH_UNILIST && rnh->rnh_type != RNH_INDEXED))
		return 0;
	member_walk w = {};
	w.root = rnh;
	return member_entry_size(rnh) * walk_members(&w);
}

int rts_rtinfo_fillin_nexthops(struct rt_msg *b, const struct rnh *rnh, int op,
			       struct mbuf **chain)
{
	if (rnh->rnh_type == RNH_RESOLVE) {
		// The parameter the route was made with.
		auto *r = (const struct rtr_rnh *)rnh;
		rtr_parameters p = {r->rr_plen, r->rr_qlimit, r->rr_timeout};
		b->rt_nh_info.rnhi_type = 2;
		memcpy(b->rt_nh_info.rnhi_u.raw, &p, sizeof(p));
		b->rt_nh_info_len = sizeof(p);
		return 0;
	}
	int e = rts_nhinfo_members(&b->rt_nh_info, &b->rt_nh_info_len, rnh, op, chain);
	if (e != 0)
		kern_log(LOG_ERR, "%s: Filling Nexthop info, cannot allocate memory\n",
			 "rts_rtinfo_fillin_nexthops");
	return e;
}

} // extern "C"

int rts_nhinfo_members(struct rnh_info *info, uint32_t *info_len, const struct rnh *rnh, int op,
		       struct mbuf **chain)
{
	uint32_t len = rts_rtmsglen(rnh, 0);
	if (len == 0)
		return 0;
	auto *entries = rts_idl_alloc(len, chain);
	if (entries == nullptr)
		return ENOBUFS;
	memset(entries, 0, len);
	bool list = rnh->rnh_type == RNH_UNILIST;
	member_walk w = {};
	w.root = rnh;
	w.visit = list ? fill_unilist_entry : fill_indexed_entry;
	w.out = entries;
	w.op = op;
	w.chain = chain;
	uint32_t n = walk_members(&w);
	info->rnhi_type = rnh->rnh_type;
	if (list) {
		rnh_info_unilist u = {{(rnhlist_info *)entries, n}};
		memcpy(info->rnhi_u.raw, &u, sizeof(u));
	} else {
		rnh_info_idxd u = {{(rnhidxd_info *)entries, n}};
		memcpy(info->rnhi_u.raw, &u, sizeof(u));
	}
	*info_len = n * member_entry_size(rnh);
	return 0;
}

idl_seq<sockaddr_idl> rts_nhmsg_addr(const struct sockaddr *addr, struct mbuf **chain)
{
	return put_addr(addr, chain);
}

void rts_nhmsg_label(msg_tagp *out, const struct rnh *nh, struct mbuf **chain)
{
	put_label(out, nh, chain);
}

idl_bytes rts_nhmsg_opaque(const struct rnh *nh, struct mbuf **chain)
{
	return put_opaque(nh, chain);
}

uint32_t rts_nh_ifaddr(const struct rnh *nh, uint8_t out[16])
{
	// IPv4 next hops of an interface family keep their address record in
	// rnh_ll; resolve next hops keep resolve data there.
	if (nh == nullptr || nh->rnh_iff == nullptr || nh->rnh_iff->iff_af != 2 ||
	    nh->rnh_ll == nullptr || in_ifa_local == nullptr ||
	    (nh->rnh_type != RNH_UNICAST && nh->rnh_type != RNH_LOCAL && nh->rnh_type != RNH_BCAST))
		return 0;
	return in_ifa_local((const ifa_t *)nh->rnh_ll, out) == 0 ? 4 : 0;
}

extern "C" {

const struct sockaddr *rts_rnh_good_addr(const struct rnh *rnh, int full, struct mbuf **chain)
{
	if (rnh->rnh_addr != nullptr && rnh->rnh_addr->sa_len != 0)
		return rnh->rnh_addr;
	if (!full || rnh->rnh_iff == nullptr)
		return nullptr;
	switch (rnh->rnh_type) {
	case RNH_UNILIST: case RNH_INDEXED: case RNH_INDIRECT: case RNH_RESOLVE: case RNH_MULTIRT:
		return nullptr;
	}
	// A placeholder naming only the family the next hop sends through.
	auto *a = (uint8_t *)rts_idl_alloc(4, chain);
	if (a == nullptr)
		return nullptr;
	a[0] = 2;
	a[1] = rnh->rnh_iff->iff_af;
	a[2] = a[3] = 0;
	return (const struct sockaddr *)a;
}

int rts_rt_put_tlv_info(struct rt_msg *b, const struct rtentry *rt, int op, int full,
			struct mbuf **chain)
{
	const rnh_t *nh = rt->rt_nh;
	if (nh == nullptr)
		return 0;
	rts_hdr *h = &b->rt_hdr;
	uint32_t before = h->rtm_info.count;
	if (full && (rt->rt_kflags & RT_KF_AF_FIXED) && op != RTM_DELETE) {
		af_fixup af = {nh->rnh_af};
		ifl_idx ifl = {nh_ifl_index(nh)};
		if (rtsm_info_put(h, 0x5000001, &af, sizeof af, chain) ||
		    rtsm_info_put(h, 0x5000002, &ifl, sizeof ifl, chain))
			return ENOBUFS;
	}
	if (full && (rt->rt_kflags & RT_KF_IFADDR) && op != RTM_DELETE) {
		uint8_t a[16];
		uint32_t n = rts_nh_ifaddr(nh, a);
		if (n != 0) {
			auto *p = (uint8_t *)rts_idl_alloc((n + 3u) & ~3u, chain);
			if (p == nullptr)
				return ENOBUFS;
			memset(p, 0, (n + 3u) & ~3u);
			memcpy(p, a, n);
			rt_tlv_ifaddr v = {{p, n}};
			if (rtsm_info_put(h, 0x5000003, &v, sizeof v, chain))
				return ENOBUFS;
		}
	}
	if (op != RTM_DELETE) {
		if (nh->rnh_type == RNH_UNILIST && nh->rnh_ifl_index != 0) {
			ifl_idx v = {nh->rnh_ifl_index};
			if (rtsm_info_put(h, 0x5000005, &v, sizeof v, chain))
				return ENOBUFS;
		}
		if (nh->rnh_type == RNH_UNILIST && (nh->rnh_fam_flags & RNH_FAM_LIST_FLAG)) {
			rnhtlv_nh_flags v = {1};
			if (rtsm_info_put(h, 0x5000006, &v, sizeof v, chain))
				return ENOBUFS;
		}
		auto *list = (const struct rnh_list *)nh;
		if (nh->rnh_type == RNH_UNILIST && list->rnhl_key_flags != 0) {
			rnhtlv_key_flags v = {list->rnhl_key_flags};
			if (rtsm_info_put(h, 0x5000007, &v, sizeof v, chain))
				return ENOBUFS;
		}
		auto *tnh = (const struct rnh_table *)nh;
		if (nh->rnh_type == RNH_TABLE && (rt->rt_kflags & RT_KF_TARGET_AF) &&
		    tnh->rt_rtb != nullptr) {
			rnhtlv_target_table_af v = {tnh->rt_rtb->rtb_af};
			if (rtsm_info_put(h, 0x5000009, &v, sizeof v, chain))
				return ENOBUFS;
		}
	}
	if (h->rtm_info.count > before)
		b->rt_has_tlvs = 1;
	return 0;
}

int rts_rt_rnh_rep_info_idl(struct rt_msg *b, const struct rtentry *rt, struct mbuf **chain)
{
	const rnh_t *nh = rt->rt_nh;
	if (nh == nullptr)
		return 0;
	auto *t = (iftlv_type_id_idx_idl *)rts_idl_alloc(RT_OBJ_IDX_MAX * sizeof(iftlv_type_id_idx_idl), chain);
	if (t == nullptr)
		return ENOBUFS;
	uint32_t n = 0;
	t[n++] = {0, 0, nh->rnh_index};
	t[n++] = {0, 1, nh->rnh_index};
	// The next hop of the route this one resolves through, so that a
	// replica's copy of that route keeps it.
	const rtentry_t *via = nh->rnh_rt;
	if (via != nullptr && via->rt_data != nullptr && via->rt_data->rd_kind == RTD_RESOLVED &&
	    via->rt_nh != nullptr)
		t[n++] = {0, RT_OBJ_RESOLVED_NH, via->rt_nh->rnh_index};
	if (const rnh_t *l = iflist_nh(rt)) {
		const struct ifle *e = ((const struct rnh_iflt *)l)->rnh_iflist;
		t[n++] = {0, 4, e != nullptr ? e->ifle_index : 0u};
		t[n++] = {0, 5, l->rnh_index};
	} else if (nh->rnh_type == RNH_MULTIRT) {
		n += multirt_indexes((const struct mnh *)nh, t + n);
	}
	iftlv_type_id_idx_seq seq = {{t, n}};
	return rtsm_info_put(&b->rt_hdr, RT_OBJ_IDX_CODE, &seq, sizeof seq, chain);
}

// The next hop's request data (kind 0) as attachment 0x2000001, its
// storage in whole words; *count grows by the attachments added.
int rts_rnh_put_opaque_tlv(struct rts_hdr *h, const struct rnh *nh, struct mbuf **chain,
			   uint32_t *count)
{
	const struct rnh_opaque_hdr *o = request_opaque(nh);
	if (o == nullptr)
		return 0;
	uint8_t *p = copy_opaque(o, chain);
	if (p == nullptr)
		return ENOBUFS;
	// The length is the data's own, so that a replica stores what the
	// master holds; the storage is padded.
	opaque_data v = {{p, o->ro_len}};
	if (rtsm_info_put(h, 0x2000001, &v, sizeof v, chain))
		return ENOBUFS;
	if (count != nullptr)
		(*count)++;
	return 0;
}

int rts_rtmput(int op, uint32_t seq, int af, uint16_t table_id, struct rtentry *rt,
	       const uint8_t *clone_src, int full, struct mbuf **chain)
{
	struct mbuf *c = nullptr;
	auto *b = (rt_msg *)rts_idl_alloc(sizeof(rt_msg), &c);
	if (b == nullptr)
		return ENOBUFS;
	memset(b, 0, sizeof(*b));
	const rnh_t *nh = rt->rt_nh;
	rts_hdr &h = b->rt_hdr;
	h.rtm_version = RTM_VERSION_RT;
	h.rtm_type = clone_src != nullptr ? RT_MSG_TYPE_CLONE : RT_MSG_TYPE;
	h.rtm_op = (uint8_t)op;
	h.rtm_seq = seq;
	h.rtm_msglen = sizeof(rt_msg);
	h.rtm_hdrlen = sizeof(rt_msg);
	h.rtm_sender = rt->rt_ifstate != nullptr ? rt->rt_ifstate->rts_ifs_rtsid : 0;
	uint64_t stamp = 0;
	if (rt->rt_ifstate != nullptr && rts_rt_ifstate_get_instance != nullptr &&
	    rts_rt_ifstate_get_instance(rt->rt_ifstate, &stamp) == 0)
		b->rt_instance = stamp;
	if (nh != nullptr)
		h.rtm_flags = rnh_is_private(nh) ? RTS_FLAG_PRIVATE
			      : rnh_is_chassis_local(nh) ? RTS_FLAG_CHASSIS_LOCAL : 0;
	b->rt_table_id = table_id;
	b->rt_af = (uint8_t)af;
	b->rt_type = rt->rt_type;
	if (nh != nullptr) {
		b->rt_nh_type = (uint8_t)rnh_get_backup_rnh_type(rt, nh, full);
		b->rt_nh_flags = nh->rnh_flags;
		b->rt_nh_index.index = nh->rnh_index;
	}
	b->rt_attr = rt->rt_lrid;
	b->rt_ifl_index.index = rt->rt_ifindex;
	if ((rt->rt_flags & RTF_NH2) && rt->rt_nh2 != nullptr)
		b->rt_nh3_index.index = rt->rt_nh2->rnh_index;
	if (const rnh_t *l = iflist_nh(rt))
		b->rt_nh2_index.index = l->rnh_index;
	// A hashing route resolves its final next hop whatever its kind; lists
	// and indirect next hops report it as the outgoing index.
	const rnh_t *final = nullptr;
	if (nh != nullptr && (rt->rt_flags & RTF_HASH_MEMBER))
		final = rt_get_final_nexthop(rt, 0, 0, table_of(af, table_id), 0);
	uint16_t target = 0;
	b->rt_out_index.rtmi_index.index = out_index(rt, nh, final, &target);
	b->rt_target_af = target;
	b->rt_flags = rt->rt_flags;
	b->rt_flags2 = rt->rt_aux;
	b->rt_word25 = rt->rt_word1;
	b->rt_word26 = rt->rt_word2;
	put_prefix(b, rt, &c);
	put_gateway(b, rt, nh, full, &c);
	if (clone_src != nullptr && clone_src[0] > 0) {
		auto *p = (uint8_t *)rts_idl_alloc(clone_src[0], &c);
		if (p != nullptr) {
			memcpy(p, clone_src, clone_src[0]);
			b->rt_src_addr = {p, clone_src[0]};
		}
	}
	put_data(b, rt, full, &c);
	if (nh != nullptr && !(nh->rnh_flags & 0x02)) {
		rts_rtinfo_fillin_nexthops(b, nh, op, &c);
		if (ifonly_route(rt, nh))
			b->rt_nh_info.rnhi_type = 8;
	}
	if (nh != nullptr) {
		put_route_label(b, nh, &c);
		b->rt_nh_blob = put_opaque(nh, &c);
	}
	put_cos(b, rt, &c);
	put_ifl_list(b, rt, &c);
	int e = full ? rts_rt_rnh_rep_info_idl(b, rt, &c) : 0;
	uint32_t route_tlvs = 0;
	if (e == 0 && nh != nullptr && op != RTM_DELETE && !(nh->rnh_kflags & RNHKF_ADDERS))
		e = rts_rnh_put_opaque_tlv(&h, nh, &c, &route_tlvs);
	if (e == 0)
		e = rts_rt_put_tlv_info(b, rt, op, full, &c);
	if (route_tlvs != 0)
		b->rt_has_tlvs = 1;
	if (e != 0) {
		rtsm_mbuf_free(c);
		return ENOBUFS;
	}
	rtsm_list_append(chain, c);
	return 0;
}

int rts_rtmputgeneric(int op, uint32_t seq, int af, uint16_t table_id, struct rtentry *rt,
		      const uint8_t *clone_src, int full, struct mbuf **chain)
{
	return rts_rtmput(op, seq, af, table_id, rt, clone_src, full, chain);
}

// Route listeners: one message built for every socket of the ring.
int rts_rtreporter(void *arg, int event, void *obj, uintptr_t a, uintptr_t, uintptr_t c)
{
	auto *ring = (struct rts_ring *)arg;
	auto *rt = (rtentry_t *)obj;
	auto *rtb = (rtb_t *)a;
	if (ring == nullptr || rt == nullptr || rtb == nullptr || TAILQ_EMPTY(&ring->rr_head))
		return 0;
	struct mbuf *chain = nullptr;
	const auto *clone = (const uint8_t *)c;
	int type = clone != nullptr ? RT_MSG_TYPE_CLONE : RT_MSG_TYPE;
	if (rts_rtmputgeneric(event, 0, rtb->rtb_af, rtb->rtb_id, rt, clone, 0, &chain) != 0) {
		rts_bumpseq(ring, rtb->rtb_af, type);
		return ENOBUFS;
	}
	return rts_input_idl(chain, rtb->rtb_af, ring, rt->rt_lrid, 7, rt);
}

} // extern "C"

// --- Attachments of the request being served ---------------------------------------

namespace {

const rts_msg_info *current_attachment(uint32_t code)
{
	routecb_t *rtcb = current_rtcb;
	if (rtcb == nullptr || rtcb->rtcb_cur_env == nullptr)
		return nullptr;
	auto *h = (const rts_hdr *)rtcb->rtcb_cur_env;
	if (h->rtm_type != RT_MSG_TYPE || ((const rt_msg *)h)->rt_has_tlvs != 1)
		return nullptr;
	for (uint32_t i = 0; h->rtm_info.items != nullptr && i < h->rtm_info.count; i++)
		if (h->rtm_info.items[i] != nullptr && h->rtm_info.items[i]->code == code)
			return h->rtm_info.items[i];
	return nullptr;
}

} // namespace

extern "C" {

int rt_get_ifaddr_tlv_from_rtcb(void **out)
{
	const rts_msg_info *e = current_attachment(0x5000003);
	if (e == nullptr)
		return 0;
	*out = (void *)e->body.raw;
	return 1;
}

// The caller hands the place of its two VRRP bytes.
int rt_set_arp_vrrp_from_tlv(uint8_t *vrrp)
{
	const rts_msg_info *e = current_attachment(0x5000004);
	if (e == nullptr)
		return 0;
	auto *v = (const rt_tlv_arpnh_vrrp_info *)e->body.raw;
	vrrp[0] = v->rtav_vrrp_a;
	vrrp[1] = v->rtav_vrrp_b;
	return 1;
}

} // extern "C"
