// IPv4 route tables: the family's table operations registered with the
// route-table core, the eight permanent next hops every IPv4 table gets,
// the table next hops, the procs of a table's ".local." family, and the
// requests for tables 0, 1 and 2 that IPv4's start-up makes.

#include "dev/qvthost/qvthost.h"
#include "net/if/if_local.h"
#include "net/nexthop/rnh_sample.h"
#include "net/nexthop/rnh_service.h"
#include "net/route/route.h"
#include "net/route/rt_table.h"
#include "netinet/in_local.h"
#include "netinet/ip_rttable.h"
#include "netinet/ip_var.h"
#include "netrtsock/if/rtsock_if.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

extern "C" {
// The kinds' own release functions arrive with their subsystems.
void rnhlist_free(rnh_t *nh) __attribute__((weak));
void rnhidxd_free(rnh_t *nh) __attribute__((weak));
void rnhindr_free(rnh_t *nh) __attribute__((weak));
void ip_mnhfree(rnh_t *nh);
void in_mgroup_free(rnh_t *nh) __attribute__((weak));
void iflt_nhfree(rnh_t *nh) __attribute__((weak));
int tcpmss_rtb_aux_delete(rtb_t *rtb);
// Multicast groups' route procedure and IGMP's notice arrive with them.
int in_mgroup(rtb_t *rtb, int op, uint16_t plen, const uint8_t *prefix, rtentry_t **out)
	__attribute__((weak));
int in_remove_clone(rtb_t *rtb, rtentry_t *rt) __attribute__((weak));
void igmp_ifchange(iff_t *iff) __attribute__((weak));
int ip_mnhrequest(rtb_t *rtb, iff_t *iff, int kind, uint32_t flags, uint32_t value,
		  struct sockaddr *gw, uint32_t index, uint32_t ifl_index, uint8_t info_kind,
		  void *list_ctx, void *tag, rnh_t **out, uint8_t af);
struct ifle;
int iflt_nhrequest(uint32_t nh_index, uint8_t op, struct ifle *list, rnh_t **out, uint8_t lrid)
	__attribute__((weak));
// The platform's own next-hop request, when a platform module installs one.
int (*nhrequest_hook)(rtb_t *rtb, iff_t *iff, int kind, uint32_t flags, uint32_t value,
		      struct sockaddr *gw, uint32_t index, uint32_t ifl_index, uint8_t info_kind,
		      void *list_ctx, void *tag, rnh_t **out, int af);
}

namespace {

// The family's record of a table.
struct ip_rtb_aux {
	uint32_t ia_perm_routes;   // permanent routes installed
	rnh_t *ia_default_nh;      // the default route's next hop
};

constexpr uint16_t RTBF_IP_CLONE_SWEEP = 0x4;
constexpr uint16_t RTBF_IP_PRIVATE = 0x20;

struct perm_slot {
	int type;
	int (*output)(rnh_t *, struct mbuf *, int);
};

} // namespace

extern "C" {

int in_nhrequest(void *table, iff_t *iff, int kind, uint32_t flags, uint32_t value,
		 struct sockaddr *gw, uint32_t index, uint32_t ifl_index, uint8_t info_kind,
		 void *list_ctx, void *tag, rnh_t **out)
{
	auto *rtb = (rtb_t *)table;
	uint8_t af = rtb != nullptr ? rtb->rtb_af : 2;
	if (kind == RNH_IFLIST) {
		// The shared next hop of the list the caller found.
		if (iflt_nhrequest == nullptr)
			return EOPNOTSUPP;
		return iflt_nhrequest(index, list_ctx != nullptr ? 1 : 0, (struct ifle *)list_ctx,
				      out, rtb != nullptr ? rtb->rtb_lrid : 0);
	}
	if (kind == RNH_MULTIRT)
		return ip_mnhrequest(rtb, iff, kind, flags, value, gw, index, ifl_index, info_kind,
				     list_ctx, tag, out, af);
	if (info_kind != 0)
		return EINVAL;
	if (nhrequest_hook != nullptr)
		return nhrequest_hook(rtb, iff, kind, flags, value, gw, index, ifl_index, info_kind,
				      list_ctx, tag, out, 2);
	// This family is a table's local one: a table next hop is that
	// table's, whichever table the request came through.
	uint16_t id = iff != nullptr ? iff->iff_table_id : rtb != nullptr ? rtb->rtb_id : 0;
	return ip_getnh(rtb, (uint8_t)kind, index, id, out);
}

const struct iff_procs ipnull_procs = {
	nullptr, in_nhrequest, nullptr, nullptr, nullptr, in_ifalrequest,
	ip_nhfree, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// A unit's count of multicast users: the family's filter hears only of
// the first join and the last leave, of the whole 224/4 block.
int ip_ifmulticast(rtb_t *, iff_t *iff, int op)
{
	uint16_t &users = iff->iff_ifl->ifl_mcast_users;
	bool leave = op == 3;
	auto *mfilter = iff->iff_procs != nullptr ? iff->iff_procs->mfilter : nullptr;
	if (leave && users == 0)
		panic("ip_ifmulticast no references");
	if (leave ? (users > 1 || mfilter == nullptr) : (users > 0 || mfilter == nullptr)) {
		users = (uint16_t)(leave ? users - 1 : users + 1);
		return 0;
	}
	struct in_mfilter_req req = {4, {224, 0, 0, 0}};
	int e = mfilter(iff, op, &req);
	if (e == 0) {
		users = leave ? 0 : 1;
		if (igmp_ifchange != nullptr)
			igmp_ifchange(iff);
	}
	return e;
}

// The two 16-bit words after the empty slots make the flags word 0x200004.
// Route clones of control blocks let their holders go (in_rmx.cc).
extern "C" void in_rmx_rtdelete(struct rtb *rtb, struct rtentry *rt) __attribute__((weak));

const struct route_procs ip_route_procs = {
	ip_ifmulticast, (void *)in_mgroup, (void *)ip_prefix, ip_getnh, rtb_tlv_info, nullptr,
	in_rmx_rtdelete,
	4, 32, nullptr, nullptr,
};

static const perm_slot ip_perm_slots[RT_NPERM] = {
	{RNH_MCAST, in_bmcast_output},  {RNH_BCAST, in_bmcast_output},
	{RNH_RECEIVE, in_recv_output},  {RNH_DISCARD, discard_output},
	{RNH_MDISCARD, in_mdiscard_output}, {RNH_REJECT, in_reject_output},
	{RNH_LOCAL, ip_input},          {RNH_PROHIBIT, in_reject_output},
};

int ip_add_all_perm_nh(rtb_t *rtb, iff_t *iff)
{
	for (int slot = 0; slot < RT_NPERM; slot++) {
		rnh_t **field = rt_table_perm_slot(rtb, ip_perm_slots[slot].type);
		if (*field != nullptr)
			continue;
		uint32_t index = 0;
		rtb_perm_nh_index_to_use(rtb, slot, &index);
		rnh_t *nh = rt_table_rnh_perm_alloc(iff, ip_perm_slots[slot].output,
						    ip_perm_slots[slot].type, index);
		if (nh == nullptr)
			return ENOMEM;
		nh->rnh_table_id = rtb->rtb_id;
		if (slot == 2)
			nh->rnh_fam_byte = 1;
		if (slot == 3)
			nh->rnh_flags = RNHF_DEFER;
		*field = nh;
	}
	return 0;
}

int ip_getnh(rtb_t *rtb, uint8_t type, uint32_t index, uint16_t id, rnh_t **out)
{
	static const char fn[] = "ip_getnh";
	switch (type) {
	case RNH_DISCARD:
	case RNH_REJECT:
	case RNH_RECEIVE:
	case RNH_BCAST:
	case RNH_MCAST:
	case RNH_MDISCARD:
	case RNH_PROHIBIT:
		if (rtb == nullptr) {
			*out = nullptr;
			return ENOENT;
		}
		return rt_table_getnh(rtb, type, out);
	case RNH_TABLE: {
		*out = nullptr;
		rtb_t *t = rt_table_get(2, id);
		ifl_t *ifl = t != nullptr ? local_ifl_find(id) : nullptr;
		iff_t *iff = ifl != nullptr ? iff_find(ifl, 2) : nullptr;
		if (iff == nullptr)
			return ENOENT;
		rnh_t *nh = rnh_table_alloc(t, iff, index);
		if (nh == nullptr) {
			kern_log(LOG_ERR, "%s(): table nexthop <%u> not there for routing instance <%s>\n",
				 fn, index, t->rtb_name);
			return ENOMEM;
		}
		*out = nh;
		return 0;
	}
	default:
		*out = nullptr;
		return rtb == nullptr && type <= 16 ? ENOENT : EOPNOTSUPP;
	}
}

void ip_nhfree(rnh_t *nh)
{
	void (*fn)(rnh_t *) = nullptr;
	switch (nh->rnh_type) {
	case RNH_UNICAST:
	case RNH_RESOLVE:
		rnh_free(nh);
		return;
	case RNH_TABLE:
		rnh_table_free(nh);
		return;
	case RNH_UNILIST:
		fn = rnhlist_free;
		break;
	case RNH_INDEXED:
		fn = rnhidxd_free;
		break;
	case RNH_INDIRECT:
		fn = rnhindr_free;
		break;
	case RNH_MULTIRT:
		fn = ip_mnhfree;
		break;
	case RNH_MGROUP:
		fn = in_mgroup_free;
		break;
	case RNH_IFLIST:
		fn = iflt_nhfree;
		break;
	case RNH_SAMPLE:
		fn = rnh_sample_free;
		break;
	case RNH_SERVICE:
		fn = rnh_service_free;
		break;
	default:
		panic("ip_nhfree: bad next hop type %u", nh->rnh_type);
	}
	// A kind whose subsystem is not there has nothing of its own to free.
	if (fn != nullptr)
		fn(nh);
	else
		rnh_free(nh);
}

// Group routes decide for themselves whether they go with the table.
static int delete_clone(void *arg, rtentry_t *rt)
{
	if (in_remove_clone != nullptr)
		return in_remove_clone((rtb_t *)arg, rt);
	return rt_delete((rtb_t *)arg, rt);
}

static void ip_delete_perm(void *, rtentry_t *rt)
{
	rts_rt_ifstate_detach(rt);
	rt_free(rt);
}

// The lookup structure (with the first-byte cache for table 0), its
// default route and the permanent routes every table has.
static int ip_rttable_routes_init(rtb_t *rtb, struct ip_rtb_aux *aux, rnh_t *def)
{
	static const uint8_t zero[4] = {0, 0, 0, 0};
	rtentry_t *root = rt_alloc(0, zero, RTT_PERM, 0, 0, def, nullptr);
	if (root == nullptr)
		return ENOMEM;
	if (int e = rn_init(rtb, rtb->rtb_id == 0 ? RN_INIT_CACHE : 0, root)) {
		rt_free(root);
		return e;
	}
	struct perm_route {
		uint16_t plen;
		uint8_t addr[4];
		rnh_t *nh;
	};
	const perm_route perm[] = {
		{32, {0, 0, 0, 0}, rtb->rtb_discard_nh},
		{4, {224, 0, 0, 0}, rtb->rtb_mdiscard_nh},
		{32, {224, 0, 0, 1}, rtb->rtb_mcast_nh},
		{32, {255, 255, 255, 255}, rtb->rtb_bcast_nh},
	};
	int count = (rtb->rtb_tflags & 0x1) ? 4 : 1;
	aux->ia_perm_routes = 1;
	for (int i = 0; i < count; i++) {
		rtentry_t *rt = rt_alloc(perm[i].plen, perm[i].addr, RTT_PERM, 0, 0, perm[i].nh,
					 nullptr);
		if (rt == nullptr || rtb_rt_add(rtb, rt) != 0) {
			if (rt != nullptr)
				rt_free(rt);
			rtb_rn_ops(rtb)->rn_free(rtb, ip_delete_perm, nullptr);
			return ENOMEM;
		}
		aux->ia_perm_routes++;
	}
	return 0;
}

int ip_rttable_op(rtb_t *rtb, int op, uint8_t flags, uint8_t def_nh_type)
{
	static const char fn[] = "ip_rttable_op";
	(void)flags;
	if (op == 1) {
		if ((rtb->rtb_dstoff != 0 && rtb->rtb_dstoff != 4 && rtb->rtb_dstoff != -2) ||
		    rtb->rtb_tflags > 7)
			return EINVAL;
		ifl_t *ifl = local_ifl_find(rtb->rtb_id);
		if (ifl == nullptr) {
			kern_log(LOG_ERR, "%s(): adding a route-table %u (%s) without a local ifl \n", fn,
				 rtb->rtb_id, rtb->rtb_name);
			return EINVAL;
		}
		iff_t *iff = iff_find(ifl, 2);
		if (iff == nullptr) {
			kern_log(LOG_ERR, "%s(): adding a route-table %u (%s) without a local family \n",
				 fn, rtb->rtb_id, rtb->rtb_name);
			return EINVAL;
		}
		iff->iff_procs = &ipnull_procs;
		if (int e = ip_add_all_perm_nh(rtb, iff)) {
			rt_table_delete_all_perm_nh(rtb);
			return e;
		}
		auto *aux = (struct ip_rtb_aux *)malloc(sizeof(struct ip_rtb_aux), M_RTABLE,
						       M_NOWAIT | M_ZERO);
		if (aux == nullptr) {
			rt_table_delete_all_perm_nh(rtb);
			return ENOMEM;
		}
		rnh_t *def = nullptr;
		bool def_ok = def_nh_type == RNH_DISCARD || def_nh_type == RNH_REJECT ||
			      def_nh_type == RNH_RECEIVE || def_nh_type == RNH_PROHIBIT;
		if (!def_ok || ip_getnh(rtb, def_nh_type, 0, rtb->rtb_id, &def) != 0 ||
		    def == nullptr) {
			free(aux, M_RTABLE);
			rt_table_delete_all_perm_nh(rtb);
			return EINVAL;
		}
		aux->ia_default_nh = def;
		rtb->rtb_afdata = aux;
		rtb->rtb_procs = &ip_route_procs;
		if (int e = ip_rttable_routes_init(rtb, aux, def)) {
			free(aux, M_RTABLE);
			rtb->rtb_afdata = nullptr;
			rtb->rtb_procs = nullptr;
			rt_table_delete_all_perm_nh(rtb);
			return e;
		}
		return 0;
	}
	if (op == 3) {
		tcpmss_rtb_aux_delete(rtb);
		auto *aux = (struct ip_rtb_aux *)rtb->rtb_afdata;
		uint32_t perm = aux != nullptr ? aux->ia_perm_routes : 0;
		const struct rtb_counts &c = rtb->rtb_counts;
		if (c.rc_routes - c.rc_type13 - c.rc_type14 != perm ||
		    (rtb->rtb_flags & RTBF_IP_CLONE_SWEEP))
			return EBUSY;
		if (c.rc_type13 + c.rc_type14 != 0 && rtb->rtb_root != nullptr) {
			// The clones go; the deferred free they start finds the
			// sweep running and waits for this delete.
			rtb->rtb_flags |= RTBF_IP_CLONE_SWEEP;
			rtb_rn_ops(rtb)->rn_walk(rtb, nullptr, 6, 0, 0, delete_clone, rtb, 0);
			rtb->rtb_flags &= (uint16_t)~RTBF_IP_CLONE_SWEEP;
		}
		if (rtb->rtb_refcnt != 0)
			return EBUSY;
		free(aux, M_RTABLE);
		rtb->rtb_afdata = nullptr;
		if (wek->wek_props->rtb_tlv_flag && wek->wek_props->l3domain_hook != nullptr)
			wek->wek_props->l3domain_hook(3, rtb->rtb_l3domain, rtb->rtb_id);
		return 0;
	}
	return EOPNOTSUPP;
}

// Family 2 joins the route-table core and asks for its tables.
void ip_rttable_init(void)
{
	rt_table_register(2, rt_table_alloc, ip_rttable_op, rts_rtb_ifstate_detach,
			  rts_rtb_af_ifstate_free);
	static const struct {
		const char *name;
		uint16_t id;
	} tables[] = {{"default", 0},
		      {"__corvane_private1__", 1},
		      {"__corvane_private2__", 2},
		      {"__corvane_private3__", 36735},
		      {"__corvane_private4__", 36736}};
	const struct wek_props_t *p = wek->wek_props;
	for (const auto &t : tables) {
		if ((t.id == 36735 && !p->vc_mode) || (t.id == 36736 && !p->ip_init_flag))
			continue;
		struct rt_table_req req = {};
		req.rtr_af = 2;
		req.rtr_id = t.id;
		req.rtr_namelen = (uint8_t)strlen(t.name);
		strlcpy(req.rtr_name, t.name, sizeof req.rtr_name);
		req.rtr_tflags = 1;
		req.rtr_lrid = 0;
		req.rtr_lr_name = "default";
		req.rtr_lr_namelen = 7;
		req.rtr_def_nh_type = RNH_DISCARD;
		rtb_t *rtb = nullptr;
		if (rt_table_request(1, &req, &rtb, nullptr) != 0 || rtb == nullptr)
			panic("%s() - table init failed for rtb %d", "ip_init", t.id);
		if (t.id == 1 || t.id == 36735 || t.id == 36736)
			rtb->rtb_flags |= RTBF_IP_PRIVATE;
	}
}

} // extern "C"
