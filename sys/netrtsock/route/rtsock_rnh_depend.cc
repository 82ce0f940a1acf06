// Dependency order of route tables, routes and next hops, and the delayed
// release of next-hop references: a client gets the objects a record
// refers to before the record, and a next hop a change dropped lives on
// until every client has read that change.

#include "netrtsock/core/rtsock.h"

#include "net/nexthop/assoc.h"
#include "net/filter/dfw.h"
#include "net/if/if_iflist.h"
#include "net/if/if_stack.h"
#include "net/if/if_var.h"
#include "net/lookup/itable32.h"
#include "net/nexthop/mnh.h"
#include "net/nexthop/nhid.h"
#include "net/nexthop/rnh.h"
#include "net/nexthop/rnh_comp.h"
#include "net/nexthop/rnh_indr.h"
#include "net/nexthop/rnh_mc_comp.h"
#include "net/nexthop/rnh_mirror.h"
#include "net/nexthop/rnh_service.h"
#include "net/route/route.h"
#include "net/route/rt_table.h"
#include "netinet/in_local.h"
#include "netinet/in_mgroup.h"
#include "netrtsock/if/rtsock_if.h"
#include "netrtsock/replication/rtsock_ifstate.h"
#include "netrtsock/route/rtsock_ntbl.h"
#include "netrtsock/route/rtsock_rt_ifstate.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/systm.h"

struct rts_delay_stats rts_delay_stats;

namespace {

// The first record the client still lacks among a parent and what the
// parent needs.
struct ifstate *need(struct ifstate_client *cl, struct ifstate *parent, int adds_only)
{
	return parent != nullptr ? rts_ifstate_chk_if_interesting(cl, parent, adds_only) : nullptr;
}

struct ifstate *need_nh(struct ifstate_client *cl, const rnh_t *nh, int adds_only)
{
	return nh != nullptr ? need(cl, nh->rnh_ifstate, adds_only) : nullptr;
}

struct ifstate *need_rt(struct ifstate_client *cl, const rtentry_t *rt, int adds_only)
{
	return rt != nullptr ? need(cl, rt->rt_ifstate, adds_only) : nullptr;
}

ifl_t *ifl_by_index(uint32_t index)
{
	return index != 0 && iftable[0] != nullptr ? (ifl_t *)itable32_lookup(iftable[0], index)
						   : nullptr;
}

iff_t *iff_by_index(int af, uint32_t index)
{
	if (af < 1 || af >= IF_AF_MAX || iftable[af] == nullptr || index == 0)
		return nullptr;
	return (iff_t *)itable32_lookup(iftable[af], index);
}

ifl_t *nh_ifl(const rnh_t *nh)
{
	return nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr;
}

// A next hop's family: its own family on its unit, and on the unit it
// names when that is another one.
struct ifstate *nh_family(struct ifstate_client *cl, const rnh_t *nh)
{
	ifl_t *ifl = nh_ifl(nh);
	if (nh->rnh_af == 0) {
		if (ifl_t *named = ifl_by_index(nh->rnh_ifl_index))
			return need(cl, named->ifl_ifstate, 1);
		return nullptr;
	}
	if (ifl != nullptr && nh->rnh_iff->iff_af != nh->rnh_af)
		if (iff_t *f = iff_by_index(nh->rnh_af, ifl->ifl_index))
			if (struct ifstate *p = need(cl, f->iff_ifstate, 1))
				return p;
	if (nh->rnh_ifl_index != 0 && (ifl == nullptr || ifl->ifl_index != nh->rnh_ifl_index))
		if (iff_t *f = iff_by_index(nh->rnh_af, nh->rnh_ifl_index))
			return need(cl, f->iff_ifstate, 1);
	return nullptr;
}

// The interface address a next hop goes out from: IPv4 next hops of an
// interface family keep it in rnh_ll (resolve next hops keep other data
// there).
const ifa_t *nh_address(const rnh_t *nh)
{
	if (nh->rnh_iff == nullptr || nh->rnh_iff->iff_af != 2 || nh->rnh_ll == nullptr ||
	    (nh->rnh_type != RNH_UNICAST && nh->rnh_type != RNH_LOCAL && nh->rnh_type != RNH_BCAST))
		return nullptr;
	return (const ifa_t *)nh->rnh_ll;
}

// A route of type 1 whose next hop goes out of a point-to-point or
// multipoint unit (ifl types 1 and 2, without flag 0x10) from an address
// with a next hop of type 1 follows the route its next hop leads to.
struct ifstate *via_dead_address(struct ifstate_client *cl, const rtentry_t *rt, const rnh_t *nh)
{
	if (nh == nullptr || nh->rnh_iff == nullptr || rt->rt_type != 1 || nh->rnh_rt == nullptr ||
	    nh->rnh_rt == rt)
		return nullptr;
	const ifl_t *ifl = nh->rnh_iff->iff_ifl;
	if (ifl == nullptr || (ifl->ifl_flags & 0x10) || (ifl->ifl_type != 1 && ifl->ifl_type != 2))
		return nullptr;
	const ifa_t *a = nh_address(nh);
	if (a == nullptr)
		return nullptr;
	const rnh_t *own[] = {a->ifa_dest_nh, a->ifa_local_nh, a->ifa_bcast_nh, a->ifa_bcast2_nh};
	for (const rnh_t *o : own)
		if (o != nullptr && o->rnh_type == 1)
			return need(cl, nh->rnh_rt->rt_ifstate, 0);
	return nullptr;
}

// The device of a unit when it has a hardware address, then the unit.
struct ifstate *device_and_unit(struct ifstate_client *cl, ifl_t *ifl)
{
	if (ifl == nullptr)
		return nullptr;
	if (ifd_t *ifd = ifl->ifl_dev; ifd != nullptr && ifd->ifd_lladdr != nullptr)
		if (struct ifstate *p = need(cl, ifd->ifd_ifstate, 0))
			return p;
	return need(cl, ifl->ifl_ifstate, 0);
}

} // namespace

// Interface routes of family 37 (protocol 27, /32) carry an ifl index as
// their prefix: the route follows that unit's family-50 family.
extern "C" struct ifstate *rts_rt_af_specific_ifs_depend(struct ifstate_client *cl,
							   const rtentry_t *rt, int af)
{
	if (af != 37 || rt->rt_proto != 27 || rt->rt_plen != 32)
		return nullptr;
	const auto *b = (const uint8_t *)rt->rt_prefix;
	uint32_t index = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
	iff_t *f = iff_by_index(50, index);
	return f != nullptr ? need(cl, f->iff_ifstate, 1) : nullptr;
}

namespace {

// A route to a local next hop follows every address that shares it: the
// IPv4 local next hop keeps them on its list (no other family keeps one).
struct ifstate *rt_local_addrs(struct ifstate_client *cl, const rtentry_t *rt)
{
	const rnh_t *nh = rt->rt_nh;
	if (rt->rt_type != 1 || nh == nullptr || nh->rnh_type != RNH_LOCAL || nh->rnh_af != 2)
		return nullptr;
	for (const in_ifa_entry *e = ((const in_local_nh *)nh)->ln_list; e != nullptr;
	     e = e->ie_next)
		if (e->ie_ifa != nullptr)
			if (struct ifstate *p = need(cl, e->ie_ifa->ifa_ifstate, 0))
				return p;
	return nullptr;
}

// The first direct member of a list next hop the client still lacks the
// add of; the kinds' own traversals give the members.
struct member_need {
	struct rnh_walk_acc walk;   // the kinds' walks report their errors here
	struct ifstate_client *cl;
	const rnh_t *root;
	struct ifstate *found;
};

int member_need_pre(rnh_t *nh, rnh_t *, void *acc)
{
	auto *w = (member_need *)acc;
	if (nh == w->root)
		return RNH_TRAV_GO;
	w->found = need_nh(w->cl, nh, 1);
	return w->found != nullptr ? RNH_TRAV_STOP : RNH_TRAV_SKIP;
}

struct ifstate *nh_members(struct ifstate_client *cl, const rnh_t *nh)
{
	member_need w{{}, cl, nh, nullptr};
	rnh_traversal((rnh_t *)nh, nullptr, &w, member_need_pre, nullptr);
	return w.found;
}

// Every unit of an interface list, any operation.
struct ifstate *list_units(struct ifstate_client *cl, const struct ifle *e)
{
	for (uint32_t i = 0; e != nullptr && i < e->ifle_count; i++)
		if (ifl_t *ifl = ifl_by_index(e->ifle_ifl_index[i]))
			if (struct ifstate *p = need(cl, ifl->ifl_ifstate, 0))
				return p;
	return nullptr;
}

// A standby multirt follows the active one it is to replace; then the
// units of its list.
struct ifstate *nh_multirt(struct ifstate_client *cl, const rnh_t *nh)
{
	const auto *m = (const struct mnh *)nh;
	if (const rnh_t *l = m->mnh_linked; l != nullptr && (m->mnh_state & MNH_STANDBY) &&
					      (((const struct mnh *)l)->mnh_state & MNH_ACTIVE))
		if (struct ifstate *p = need_nh(cl, l, 1))
			return p;
	return list_units(cl, m->mnh_iflt);
}

// The first next hop below a composite (any depth, members before their
// owners) the client still lacks; unicast and hold next hops are tested
// with their own parents.
struct nested_need {
	struct rnh_walk_acc walk;
	struct ifstate_client *cl;
	const rnh_t *root;
	struct ifstate *found;
};

} // namespace

extern "C" int rnh_ifstate_depend_traversal_post(rnh_t *nh, rnh_t *, void *acc)
{
	auto *w = (nested_need *)acc;
	if (nh == w->root || nh->rnh_ifstate == nullptr)
		return RNH_TRAV_GO;
	w->found = nh->rnh_type == RNH_UNICAST || nh->rnh_type == RNH_HOLD
			   ? rts_ifstate_chk_if_interesting_recurse(w->cl, nh->rnh_ifstate, 0)
			   : rts_ifstate_chk_if_interesting(w->cl, nh->rnh_ifstate, 0);
	return w->found != nullptr ? RNH_TRAV_STOP : RNH_TRAV_GO;
}

// The walk below a composite or an associated indirect next hop.
extern "C" struct ifstate *rts_rnh_ifstate_depend_traversal(struct ifstate_client *cl,
							      const rnh_t *nh)
{
	nested_need w{{}, cl, nh, nullptr};
	if (rnh_traversal((rnh_t *)nh, nullptr, &w, nullptr, rnh_ifstate_depend_traversal_post) ==
	    RNH_TRAV_STOP_ERR)
		kern_log(3, "%s: composite dependency traversal failed: %d\n",
			 "rts_rnh_ifstate_depend_traversal", w.walk.error);
	return w.found;
}

// A multicast composite being switched in or out follows the indirect
// next hop linked to it, unless that indirect already leads to it (it
// then follows the composite).
extern "C" struct ifstate *rts_mcast_comp_depend(struct ifstate_client *cl, const rnh_t *nh)
{
	if (!rnh_is_composition_mcast(nh))
		return nullptr;
	const struct rnh_mc_fields *f = rnh_mc_comp_fields(nh);
	if (!(f->mc_state & (MNH_ACTIVE | MNH_ACTIVATING | MNH_DEACTIVATING)))
		return nullptr;
	const rnh_t *indr = f->mc_indr_nh;
	if (indr == nullptr || (const rnh_t *)nhid_lookup_idx(indr->rnh_subnh_index) == nh)
		return nullptr;
	return need_nh(cl, indr, 1);
}

// The platform's forwarding group, when it keeps one.
extern "C" struct ifstate *rts_rnh_fmgrp_depend(struct ifstate_client *cl, const rnh_t *nh)
{
	if (hw_token_procs != nullptr && hw_token_procs->fmgrp_record != nullptr)
		return need(cl, hw_token_procs->fmgrp_record((rnh_t *)nh), 0);
	return nullptr;
}

// A unicast next hop's unit has no underlying unit it must follow.
extern "C" struct ifstate *rts_rnh_get_underlying_ifl_dependency(struct ifstate_client *,
								  const rnh_t *)
{
	return nullptr;
}

namespace {

struct ifstate *nh_composite(struct ifstate_client *cl, const rnh_t *nh)
{
	if (struct ifstate *p = rts_mcast_comp_depend(cl, nh))
		return p;
	const struct rnh_comp_base *b = rnh_comp_get_variable_loc_start(nh);
	uint16_t fn = b != nullptr && b->rnh_comp_func != nullptr ? *b->rnh_comp_func : 0;
	if (fn == 3 || fn == 4)
		return nullptr;
	if (struct ifstate *p = rts_rnh_ifstate_depend_traversal(cl, nh))
		return p;
	if (const struct rnh_comp_ids *d = b != nullptr ? b->comp_deriv_nh_list : nullptr)
		for (uint32_t i = 0; i < d->num; i++)
			if (struct ifstate *p =
				need_nh(cl, (const rnh_t *)nhid_lookup_idx(d->ids[i]), 0))
				return p;
	if (struct ifstate *p = rts_rnh_fmgrp_depend(cl, nh))
		return p;
	// The filter it names (composites are the next hops that carry one).
	if (b != nullptr && b->comp_filter_idx != nullptr && *b->comp_filter_idx != 0)
		if (dfw_t *f = dfw_lookup(*b->comp_filter_idx))
			return need(cl, f->dfw_ifstate, 1);
	return nullptr;
}

// A discard or local next hop whose family marked it (0x10 or 0x8) follows
// the unit of the route it leads to, and with 0x10 that unit's family of
// the next hop's own (the unit when it has none).
#define RNH_F_DEST_IFF 0x10
#define RNH_F_DEST_IFL 0x08
struct ifstate *nh_dest_unit(struct ifstate_client *cl, const rnh_t *nh)
{
	if (!(nh->rnh_flags & (RNH_F_DEST_IFF | RNH_F_DEST_IFL)) || nh->rnh_rt == nullptr)
		return nullptr;
	ifl_t *ifl = ifl_by_index(nh->rnh_rt->rt_ifindex);
	if (ifl == nullptr)
		return nullptr;
	if (nh->rnh_flags & RNH_F_DEST_IFF)
		if (iff_t *iff = iff_find(ifl, nh->rnh_af))
			return need(cl, iff->iff_ifstate, 1);
	return need(cl, ifl->ifl_ifstate, 1);
}

// Mirror next hops: the device, the unit (the next hop's own, else the
// one it names) and the unit it is stacked on.
struct ifstate *nh_mirror(struct ifstate_client *cl, const rnh_t *nh)
{
	ifl_t *ifl = nh_ifl(nh);
	if (ifl == nullptr)
		ifl = ifl_by_index(nh->rnh_ifl_index);
	if (ifl == nullptr) {
		if (nh->rnh_iff == nullptr && nh->rnh_ifl_index == 0)
			kern_log(3, "%s: LITAP - LAC - IFF=ANY failed to set ifl\n",
				 "rts_rnh_ifstate_depend");
		return nullptr;
	}
	if (struct ifstate *p = device_and_unit(cl, ifl))
		return p;
	if (ifl_t *u = ifl_get_uifl(ifl); u != nullptr && u != ifl)
		return need(cl, u->ifl_ifstate, 0);
	return nullptr;
}

// An indirect next hop with an association of event type 3 follows what
// the composite traversal finds below it; any other its target.
struct ifstate *nh_indirect(struct ifstate_client *cl, const rnh_t *nh)
{
	if (nh->rnh_assoc != nullptr && assoc_lookup_event(nh->rnh_assoc, 3) != nullptr)
		return rts_rnh_ifstate_depend_traversal(cl, nh);
	return need_nh(cl, (const rnh_t *)nhid_lookup_idx(nh->rnh_subnh_index), 0);
}

struct ifstate *nh_by_kind(struct ifstate_client *cl, const rnh_t *nh)
{
	switch (nh->rnh_type) {
	case RNH_DISCARD:
	case RNH_LOCAL:
		return nh_dest_unit(cl, nh);
	case RNH_UNILIST:
	case RNH_INDEXED:
	case RNH_SAMPLE:
	case RNH_FLOOD:
		return nh_members(cl, nh);
	case RNH_UNICAST:
		if (struct ifstate *p = device_and_unit(cl, nh_ifl(nh)))
			return p;
		return rts_rnh_get_underlying_ifl_dependency(cl, nh);
	case RNH_INDIRECT:
		return nh_indirect(cl, nh);
	case RNH_MGROUP:
		return need_nh(cl, ((const struct in_mgroup_nh *)nh)->mg_fwd, 1);
	case RNH_MULTIRT:
		return nh_multirt(cl, nh);
	case RNH_IFLIST:
		return list_units(cl, ((const struct rnh_iflt *)nh)->rnh_iflist);
	case RNH_SERVICE:
		return need_nh(cl, ((const struct rnh_service *)nh)->rsv_fwd, 1);
	case RNH_COMPOSITE:
		return nh_composite(cl, nh);
	case RNH_LI:
	case RNH_LIMD:
	case RNH_LI2:
		return nh_mirror(cl, nh);
	default:
		return nullptr;
	}
}

void delay_done(struct ifstate_subs *node, const char *what)
{
	auto *d = (struct rts_delay_unref *)node;
	rnh_t *nh = d->du_nh;
	if (nh == nullptr)
		return;
	if (nh->rnh_refcnt < 1)
		panic("Assertion %s (file %s, line %d) failed!", what, __FILE__, __LINE__);
	d->du_nh = nullptr;
	nh->rnh_refcnt--;
	if (nh->rnh_refcnt == 0 && (nh->rnh_flags & RNHF_REFCNT))
		rnh_noref(nh);
}

int delay_queue(struct ifstate *ifs, rnh_t *nh, uint8_t kind, rts_delay_done_fn done)
{
	auto *d = (struct rts_delay_unref *)malloc(sizeof(struct rts_delay_unref), M_IFSTATE,
						   M_WAITOK | M_ZERO);
	if (d == nullptr)
		return ENOMEM;
	d->du_subs.ifss_kind = kind;
	d->du_subs.ifss_rel_with_rec = 1;
	d->du_subs.rts_subs_op_done = done;
	d->du_nh = nh;
	int e = rts_ifstate_substruct_request(ifs, &d->du_subs, 1);
	if (e != 0) {
		// Not queued: the reference goes at once.
		done(&d->du_subs, 3, 0);
		free(d, M_IFSTATE);
	}
	return e;
}

} // namespace

extern "C" {

int rnh_indirect_to(const struct rnh *nh, int kind)
{
	if (nh == nullptr || nh->rnh_type != RNH_INDIRECT)
		return 0;
	const auto *t = (const rnh_t *)nhid_lookup_idx(nh->rnh_subnh_index);
	return t != nullptr && t->rnh_type == kind;
}

struct ifstate *rts_rtb_ifstate_depend(struct ifstate_client *cl, struct ifstate **slot)
{
	if (slot == nullptr)
		return nullptr;
	auto *rtb = (rtb_t *)((char *)slot - offsetof(rtb_t, rtb_ifstate));
	if (rtb->rtb_lrid != 0)
		if (struct ifstate *p = need(cl, ntbl_get_ifstate(3, rtb->rtb_lrid), 1))
			return p;
	// The one filter a table binds: its input filter.
	if (rtb->rtb_in_filter != 0)
		if (dfw_t *f = dfw_lookup(rtb->rtb_in_filter))
			return need(cl, f->dfw_ifstate, 1);
	return nullptr;
}

struct ifstate *rts_rt_ifstate_depend(struct ifstate_client *cl, struct ifstate **slot)
{
	if (slot == nullptr)
		return nullptr;
	auto *rt = (rtentry_t *)((char *)slot - offsetof(rtentry_t, rt_ifstate));
	int af = rts_rt_ifstate_af(*slot);
	if (rtb_t *rtb = af != 0 ? rt_table_get(af, rt->rt_table_id) : nullptr)
		if (struct ifstate *p = need(cl, rtb->rtb_ifstate, 0))
			return p;
	rnh_t *nh = rt->rt_nh;
	if (struct ifstate *p = need_nh(cl, nh, 0))
		return p;
	if ((rt->rt_kflags & RTKF_IFS_DST_RT) && nh != nullptr) {
		if (nh->rnh_rt == rt)
			panic("Assertion %s (file %s, line %d) failed!", "dst_rt != rt", __FILE__,
			      __LINE__);
		if (struct ifstate *p = need_rt(cl, nh->rnh_rt, 0))
			return p;
	}
	if ((rt->rt_kflags & RTKF_IFS_DEVICE) && nh != nullptr)
		if (ifl_t *ifl = nh_ifl(nh); ifl != nullptr && ifl->ifl_dev != nullptr) {
			if (struct ifstate *p = need(cl, ifl->ifl_dev->ifd_ifstate, 0))
				return p;
			struct ifstate *dev = ifl->ifl_dev->ifd_ifstate;
			if (dev != nullptr && (dev->rts_ifs_flags & 0x8))
				if (struct ifstate *p = need(cl, ifl->ifl_ifstate, 0))
					return p;
		}
	if (struct ifstate *p = via_dead_address(cl, rt, nh))
		return p;
	if (rt->rt_rpf_nh != nullptr)
		if (struct ifstate *p = need_nh(cl, rt->rt_rpf_nh, 0))
			return p;
	if ((rt->rt_flags & RTF_NH2) && rt->rt_nh2 != nullptr)
		if (struct ifstate *p = need_nh(cl, rt->rt_nh2, 0))
			return p;
	if (struct ifstate *p = rts_rt_af_specific_ifs_depend(cl, rt, af))
		return p;
	return rt_local_addrs(cl, rt);
}

struct ifstate *rts_rnh_ifstate_depend(struct ifstate_client *cl, struct ifstate **slot)
{
	if (slot == nullptr)
		return nullptr;
	auto *nh = (rnh_t *)((char *)slot - offsetof(rnh_t, rnh_ifstate));
	if (nh->rnh_iff != nullptr)
		if (struct ifstate *p = need(cl, nh->rnh_iff->iff_ifstate, 1))
			return p;
	if (struct ifstate *p = nh_family(cl, nh))
		return p;
	if (const ifa_t *a = nh_address(nh))
		if (struct ifstate *p = need(cl, a->ifa_ifstate, 1))
			return p;
	return nh_by_kind(cl, nh);
}

void rt_delay_unref_op_done(struct ifstate_subs *node, int, int)
{
	delay_done(node, "rtsf->id.rts_oldrnh->rnh_refcnt >= 1");
	rts_delay_stats.rds_rt_done++;
}

void rnh_delay_unref_op_done(struct ifstate_subs *node, int, int)
{
	delay_done(node, "rnhsf->id.rnhs_subnh->rnh_refcnt >= 1");
	rts_delay_stats.rds_rnh_done++;
}

void rt_delay_irb_cnh_unref(void) {}

int rt_delay_ifs_unref(struct ifstate *ifs, struct rnh *nh, rts_delay_done_fn done)
{
	if (nh == nullptr)
		return 0;
	if (int priv = rnh_is_private(nh))
		return priv;
	if (nh->rnh_refcnt == 0 && (nh->rnh_flags & RNHF_REFCNT))
		rnh_firstref(nh);
	nh->rnh_refcnt++;
	rts_delay_stats.rds_rt_queued++;
	return delay_queue(ifs, nh, RTS_DELAY_KIND_RT, done != nullptr ? done : rt_delay_unref_op_done);
}

// The caller hands its reference over.
int rnh_delay_ifs_unref(struct ifstate *ifs, struct rnh *nh, rts_delay_done_fn done)
{
	if (nh == nullptr)
		return 0;
	rts_delay_stats.rds_rnh_queued++;
	return delay_queue(ifs, nh, RTS_DELAY_KIND_RNH,
			   done != nullptr ? done : rnh_delay_unref_op_done);
}

int rnh_delay_unref(struct rnh *owner, struct rnh *member)
{
	if (member == nullptr)
		return 0;
	if (owner == nullptr || owner->rnh_ifstate == nullptr) {
		// No record to wait on: nobody can lack the change.
		rnh_unref(member);
		return 0;
	}
	return rnh_delay_ifs_unref(owner->rnh_ifstate, member, nullptr);
}

} // extern "C"
