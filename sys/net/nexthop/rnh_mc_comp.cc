// Multicast composite next hops: the multicast fields after the composite
// part, the per-family trees that find a composite by its members, the
// make-before-break exchange of an active and a standby composite and its
// two acknowledgements, processing after creation, MTU, output, release,
// and the conversion of a multirt next hop into a composite request.

#include "net/nexthop/rnh_mc_comp.h"

#include "dev/qvthost/qvthost.h"
#include "net/nexthop/assoc.h"
#include "net/if/if_iflist.h"
#include "net/if/if_stack.h"
#include "net/if/if_var.h"
#include "net/lookup/itable32.h"
#include "net/nexthop/mnh.h"
#include "net/nexthop/nhid.h"
#include "net/nexthop/rnh_indr.h"
#include "net/nexthop/rnh_list.h"
#include "net/nexthop/rnh_request.h"
#include "net/route/rt_table.h"
#include "netrtsock/if/rtsock_if.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

extern "C" {
// IPv4's output of multicast composites arrives with IPv4 multicast.
int ip_mc_comp_output(rnh_t *nh, struct mbuf *m, int flags) __attribute__((weak));

int debug_rnh_mc_comp;
// One pair of trees per address family: the nhlist tree is ordered by member list and answers
// rnh_mc_comp_get, the nh tree is ordered by next-hop index and lets a composite be found again
// for removal. A single rnh_mc_hnode sits in both trees of its family through two embedded nodes.
struct hbt_node *v4_rnh_mc_comp_nhlist_hbt_root, *v4_rnh_mc_comp_nh_hbt_root;
struct hbt_node *v6_rnh_mc_comp_nhlist_hbt_root, *v6_rnh_mc_comp_nh_hbt_root;
}

SYSCTL_INT(_net, OID_AUTO, rnh_mc_comp_debug, CTLFLAG_RW, &debug_rnh_mc_comp, 0,
	   "trace multicast composite next hops");

namespace {

// The exchange bits that take_over strips from the composite it demotes. MNH_STANDBY and
// MNH_INDR_ACK are left out on purpose of the mask, so the indirect-ack mark survives the
// exchange.
constexpr uint16_t ALL_MBB = MNH_ACTIVE | MNH_CHG_PENDING | MNH_DEACTIVATING | MNH_ACTIVATING |
			     MNH_ACK_EXPECTED;

// The arguments are evaluated only while debug_rnh_mc_comp is set, so they must not have side
// effects the code relies on.
#define TRACE(...)                                                                             \
	do {                                                                                   \
		if (debug_rnh_mc_comp)                                                         \
			kern_log(LOG_DEBUG, __VA_ARGS__);                                      \
	} while (0)

// Accepts null, and tests the type before asking about the composition. The exchange entry points
// use it as their guard, because state() and F() go straight to the multicast fields without a
// check.
bool is_mc(const rnh_t *nh)
{
	return nh != nullptr && nh->rnh_type == RNH_COMPOSITE && rnh_is_composition_mcast(nh);
}

struct rnh_mc_fields *F(const rnh_t *nh)
{
	return rnh_mc_comp_fields(nh);
}

// A composite whose creator gave it no release routine of its own: its
// links and tree record, then what set-up installed and the next hop.
void mc_comp_release(rnh_t *nh)
{
	// The order matters: rnh_mc_comp_free still reads the multicast fields and the index of nh, so
	// rnh_free has to come last.
	rnh_mc_comp_free(nh);
	rnh_comp_release(nh);
	rnh_free(nh);
}

// Returns a reference into the multicast fields, so callers can set and clear bits in place even
// through a const next hop.
uint16_t &state(const rnh_t *nh)
{
	return F(nh)->mc_state;
}

// RNH_MC_UF_NO_TREE keeps a composite out of both trees; rnh_mc_comp_proc also accepts an empty
// member list from such a composite.
bool on_trees(const rnh_t *nh)
{
	return !(nh->rnh_uflags & RNH_MC_UF_NO_TREE);
}

// The tree hands back the embedded node; subtracting its offset gives the record around it. A node
// from the list tree must come here and one from the index tree must go to of_index_node, as the
// two offsets differ.
struct rnh_mc_hnode *of_list_node(const struct hbt_node *n)
{
	return (struct rnh_mc_hnode *)((char *)n - offsetof(struct rnh_mc_hnode, mh_list_node));
}

struct rnh_mc_hnode *of_index_node(const struct hbt_node *n)
{
	return (struct rnh_mc_hnode *)((char *)n - offsetof(struct rnh_mc_hnode, mh_index_node));
}

// Hands out the addresses of the root pointers rather than the roots, because insertion and
// deletion may replace the root. The family must be IPv4 or IPv6, which rnh_mc_comp_free checks
// before it takes a path that ends here.
void roots(uint8_t af, struct hbt_node ***list, struct hbt_node ***index)
{
	KASSERT(af == AF_INET || af == AF_INET6,
		("rnh->rnh_af == AF_INET || rnh->rnh_af == AF_INET6"));
	*list = af == AF_INET ? &v4_rnh_mc_comp_nhlist_hbt_root : &v6_rnh_mc_comp_nhlist_hbt_root;
	*index = af == AF_INET ? &v4_rnh_mc_comp_nh_hbt_root : &v6_rnh_mc_comp_nh_hbt_root;
}

// Acts only on a reference-counted next hop whose count is already zero; one that is still held is
// left to its last holder. Callers must treat nh as gone afterwards.
void release_if_unreferenced(rnh_t *nh)
{
	if (nh != nullptr && nh->rnh_refcnt == 0 && (nh->rnh_flags & RNHF_REFCNT))
		rnh_noref(nh);
}

// Gives 0 for a null next hop, so log lines can print a link that may be unset.
uint32_t index_of(const rnh_t *nh)
{
	return nh != nullptr ? nh->rnh_index : 0;
}

// The child budget a member needs on platforms with the extension.
uint32_t child_need(rnh_t *m)
{
	// Unicast and unilist members count double: a unicast member with an aggregate count of 4
	// needs 8. An indirect member needs what its forwarding next hop needs, found by recursion,
	// while multirt and composite targets give their own child count undoubled. Unknown types and
	// an indirect without a target need 0.
	switch (m->rnh_type) {
	case RNH_UNICAST:
		return 2u * (uint32_t)rnh_ucast_get_agg_children_count();
	case RNH_UNILIST:
		return 2u * rnh_list_get_max_agg_children(m);
	case RNH_INDIRECT: {
		rnh_t *f = rnhindr_get_fwdnh(m);
		if (f == nullptr)
			return 0;
		if (f->rnh_type == RNH_MULTIRT)
			return ((struct mnh *)f)->mnh_num_children;
		if (is_mc(f))
			return rnh_comp_get_derived_num_nhs(f);
		return child_need(f);
	}
	case RNH_COMPOSITE:
		return rnh_comp_get_derived_num_nhs(m);
	default:
		return 0;
	}
}

bool host_member(rnh_t *m)
{
	return m->rnh_type == RNH_LOCAL || (m->rnh_iff != nullptr && is_pime_interface(m->rnh_iff));
}

int platform_add(rnh_t *nh)
{
	static const char fn[] = "rnh_mc_comp_platform_proc_add";
	struct hw_token_procs *p = hw_token_procs;
	// Without platform token procedures, or for a composite that is not paired, there is nothing
	// to allocate and that counts as success.
	if (p == nullptr || !(nh->rnh_kflags & RNHKF_COMP_PAIRED))
		return 0;
	struct rnh_comp_ids *l = rnh_comp_get_nh_list(nh);
	if (!IS_REPLICATED() && l != nullptr) {
		// In a paired list the first half holds the members that may want a token and the second
		// half their partners, so with 6 ids only entries 0 to 2 are looked at.
		for (uint32_t i = 0; i < l->num / 2; i++) {
			rnh_t *m = rnh_lookup_check(l->ids[i]);
			if (m == nullptr)
				return ENOENT;
			// A member that already has a hardware id is skipped, so a member shared with another
			// composite keeps its token and a repeated call does not allocate a second one.
			if (!(m->rnh_uflags & RNH_MC_UF_UCTOKEN) || m->rnh_hw_id != 0 ||
			    p->alloc == nullptr)
				continue;
			uint32_t token = 0;
			if (int e = p->alloc(m, &token, 0)) {
				kern_log(LOG_ERR, "%s: rnh index %d token alloc failed: err = %d\n", fn,
					 m->rnh_index, e);
				return e;
			}
			// The token is stored before rnh_change, so that the change is raised with the new id
			// already in the next hop.
			m->rnh_hw_id = token;
			rnh_change(m);
		}
	}
	if (p->comp_alloc != nullptr) {
		if (int e = p->comp_alloc(1, nh)) {
			kern_log(LOG_ERR, "%s: rnh index %d mgr_alloc failed: err = %d\n", fn,
				 nh->rnh_index, e);
			return e;
		}
	}
	return 0;
}

// Builds an array whose word 0 is the count and whose following words are the indexes of the host
// members: two of them, 10 and 12, give {2, 10, 12} in 12 bytes. hosts must be the number counted
// over this same list with host_member, because the fill loop does not check the bound itself.
int build_host_list(rnh_t *nh, const struct rnh_comp_ids *l, uint32_t hosts)
{
	if (hosts == 0)
		return 0;
	// M_ZERO matters here: h[0] starts at 0 and serves as the running count while the list is
	// filled. M_NOWAIT can fail, hence the ENOMEM.
	auto *h = (uint32_t *)malloc((hosts + 1) * 4u, M_RTNEXTHOP, M_NOWAIT | M_ZERO);
	if (h == nullptr)
		return ENOMEM;
	for (uint32_t i = 0; i < l->num; i++) {
		rnh_t *m = rnh_lookup_check(l->ids[i]);
		if (m != nullptr && host_member(m))
			h[1 + h[0]++] = m->rnh_index;
	}
	F(nh)->mc_host_list = h;
	return 0;
}

// q (the active one) becomes standby; p, acknowledged, takes its place.
void take_over(rnh_t *p, rnh_t *q)
{
	static const char fn[] = "rnh_mc_comp_change_ack";
	// Only the exchange bits go; q keeps its indirect-ack mark and becomes a plain standby until
	// indirect_ack drops it.
	state(q) = (uint16_t)((state(q) & ~ALL_MBB) | MNH_STANDBY);
	bool assoc = false;
	rnh_t *indr = F(q)->mc_indr_nh;
	// The association of derived next hops is ended before the indirect next hop is pointed at p
	// and made again afterwards, so that it is built with p as the forwarding next hop. A failure
	// of either step is logged and the switch goes on; assoc records whether the callback below
	// has something to report.
	if (indr != nullptr && indr->rnh_ifstate != nullptr) {
		if (int e = rnh_derived_nhs_assoc_terminate(indr))
			kern_log(LOG_ERR, "%s: assoc termination failed: %d\n", fn, e);
		(void)rnhindr_set_fwdnh(indr, p);
		F(p)->mc_indr_nh = indr;
		uint32_t made = 0;
		if (int e = rnh_derived_nhs_assoc_create(indr, &made))
			kern_log(LOG_ERR, "%s: assoc creation failed: %d\n", fn, e);
		else
			assoc = true;
	}
	// The old one no longer forwards for it.
	F(q)->mc_indr_nh = nullptr;
	// The flags change before the tree update because rnh_mc_insert_cnh_hnode ignores a next hop
	// that still carries MNH_KF_STANDBY.
	q->rnh_kflags |= MNH_KF_STANDBY;
	p->rnh_kflags &= ~MNH_KF_STANDBY;
	// p is not active yet. It goes from STANDBY to ACTIVATING here, and to ACTIVE in indirect_ack
	// once the change of the indirect next hop is acknowledged.
	state(p) = (uint16_t)((state(p) & ~MNH_STANDBY) | MNH_ACTIVATING);
	F(p)->mc_ack_count = 0;
	// q must leave the trees before p enters: the two may have the same member list, and inserting
	// a duplicate key panics.
	rnh_mc_delete_cnh_hnode(q);
	rnh_mc_insert_cnh_hnode(p);
	indr = F(p)->mc_indr_nh;
	if (indr != nullptr) {
		TRACE("%s activated standby nh id %d made nh id %d standby indirect nh id %d\n", fn,
		      p->rnh_index, q->rnh_index, indr->rnh_index);
		// Raised before rnh_change, because rnh_mc_comp_ifstate_nh_ack drops an acknowledgement
		// that finds this bit clear.
		state(p) |= MNH_ACK_EXPECTED;
		rnh_change(indr);
		if (assoc)
			(void)assoc_callback(p->rnh_assoc, ASSOC_EVENT_DERIVED_NHS);
		mnh_ifstate_log("%s: activated standby nh %d made nh %d standby, indr nh %d\n", fn,
				p->rnh_index, q->rnh_index, indr->rnh_index);
		mnh_stats.activated++;
		return;
	}
	// With no indirect next hop there is no second acknowledgement to wait for, so q is released
	// here if nobody refers to it, instead of in indirect_ack.
	kern_log(LOG_ERR, "%s: No indirect nh for activated nh id %d standby nh id %d\n", fn,
		 p->rnh_index, q->rnh_index);
	mnh_ifstate_log("%s: No indirect nh for activated nh %d standby nh %d\n", fn, p->rnh_index,
			q->rnh_index);
	mnh_stats.activated_no_indr++;
	release_if_unreferenced(q);
}

// The first acknowledgement: the standby p is known, so it may replace the active q it is linked
// to. Replicas return at once; they switch in rnh_mc_comp_set_active. A p without a partner means
// the pairing is broken and panics.
void change_ack(rnh_t *p)
{
	static const char fn[] = "rnh_mc_comp_change_ack";
	if (IS_REPLICATED())
		return;
	mnh_stats.change_ack++;
	TRACE("%s ack received for nh id %d\n", fn, p->rnh_index);
	rnh_t *q = F(p)->mc_linked;
	if (q == nullptr)
		panic("%s: Ack processing failed. No active nh for standby nh id:%d\n", fn,
		      p->rnh_index);
	mnh_ifstate_log("%s: change comp nh ack active %d standby %d\n", fn, q->rnh_index,
			p->rnh_index);
	// Both partners must still be in a settled role. If either is neither active nor standby, the
	// acknowledgement is traced and dropped without changing any state.
	if (!(state(q) & (MNH_ACTIVE | MNH_STANDBY))) {
		TRACE("%s: old nh %d is not in active or standby state current state %#x new nh id "
		      "%d current state %#x\n",
		      fn, q->rnh_index, state(q), p->rnh_index, state(p));
		return;
	}
	if (!(state(p) & (MNH_ACTIVE | MNH_STANDBY))) {
		TRACE("%s: new nh %d is not in active or standby state current state %#x old nh id "
		      "%d old state %#x\n",
		      fn, p->rnh_index, state(p), q->rnh_index, state(q));
		return;
	}
	state(p) &= (uint16_t)~MNH_ACK_EXPECTED;
	// The members changed again while p was on its way, so p is already out of date and does not
	// take over; the exchange starts afresh from q.
	if (state(q) & MNH_CHG_PENDING) {
		// These bits must go first, since rnh_mc_comp_change returns early on a pending or
		// deactivating composite and would not start the new exchange.
		state(q) &= (uint16_t)~(MNH_CHG_PENDING | MNH_DEACTIVATING | MNH_ACK_EXPECTED);
		mnh_ifstate_log("%s: kicking of another change as pending was set for "
				"nh(linked_nh) %d, rnh_acked %d\n",
				fn, q->rnh_index, p->rnh_index);
		TRACE("%s kicking of another change as pending was set for nh id %d\n", fn,
		      q->rnh_index);
		mnh_stats.restart_at_change_ack++;
		// The link has to be cut before the restart, because rnh_mc_comp_change panics when a
		// partner is still linked. The link from p to q stays, which is why rnh_mc_comp_free
		// checks that a partner points back before it clears that partner's link.
		F(q)->mc_linked = nullptr;
		rnh_mc_comp_change(q);
		mnh_ifstate_log("%s: Deleting old standby (nhidx:%d)", fn, p->rnh_index);
		release_if_unreferenced(p);
		return;
	}
	take_over(p, q);
}

// The second acknowledgement: the indirect next hop now forwards through p, so p becomes active
// and the old composite can be let go. If p is active already, only the expected bit is cleared.
void indirect_ack(rnh_t *p)
{
	static const char fn[] = "rnh_mc_comp_indirect_ack";
	if (IS_REPLICATED())
		return;
	mnh_stats.indirect_ack++;
	state(p) &= (uint16_t)~MNH_ACK_EXPECTED;
	if (state(p) & MNH_ACTIVE)
		return;
	state(p) = (uint16_t)((state(p) & ~(MNH_ACTIVATING | MNH_ACK_EXPECTED)) | MNH_ACTIVE);
	TRACE("%s got indirect ack for fwd nh %d", fn, p->rnh_index);
	rnh_t *l = F(p)->mc_linked;
	mnh_ifstate_log("%s: pending1 active %d standby %d indr %d\n", fn, p->rnh_index,
			index_of(l), index_of(F(p)->mc_indr_nh));
	// The link is cleared before the reference is dropped, so p does not point at a next hop that
	// the drop may free. It must also be clear for the restart below.
	F(p)->mc_linked = nullptr;
	if (l != nullptr) {
		TRACE(" linked nh %d", l->rnh_index);
		rnh_unref(l);
	}
	// A change that arrived during the activation was only noted. The bit is cleared before the
	// call, as rnh_mc_comp_change would otherwise see a change already pending and return.
	if (state(p) & MNH_CHG_PENDING) {
		state(p) &= (uint16_t)~MNH_CHG_PENDING;
		mnh_stats.restart_at_indirect_ack++;
		mnh_ifstate_log("%s: pending2 active %d  indr %d\n", fn, p->rnh_index,
				index_of(F(p)->mc_indr_nh));
		rnh_mc_comp_change(p);
	}
}

// One member of a multirt's composite: the table's local next hop for a
// unit on a port of type 0, else a unicast next hop of the unit's family.
int member_for(rnh_t *mrt, ifl_t *ifl, rtb_t *rtb, uint8_t af, uint32_t *index)
{
	static const char fn[] = "rnh_uc_in_mc_comp_add";
	rnh_t *m = nullptr;
	// This branch needs the routing table, so a null rtb gives ENOENT here, while the other branch
	// passes rtb on as it is.
	if (ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_media.ifm_porttype == 0) {
		if (rtb == nullptr || rt_table_getnh(rtb, RNH_LOCAL, &m) != 0 || m == nullptr)
			return ENOENT;
		*index = m->rnh_index;
		return 0;
	}
	// A multirt marked MNH_L2 takes family 50 on the unit in place of the family asked for, and
	// then gets no request flags either.
	uint8_t faf = (((struct mnh *)mrt)->mnh_state & MNH_L2) ? 50 : af;
	iff_t *iff = iff_find(ifl, faf);
	if (iff == nullptr) {
		kern_log(LOG_ERR, "%s: ifl index = %d,  unit = %d, no iff\n", fn, ifl->ifl_index,
			 ifl->ifl_subunit);
		return ENOENT;
	}
	if (iff->iff_procs == nullptr || iff->iff_procs->nhrequest == nullptr) {
		kern_log(LOG_ERR, "%s: no nhrequest for %d\n", fn, ifl->ifl_index);
		return ENOENT;
	}
	// An Ethernet unit's member is its family's extended-token next hop.
	uint32_t flags = faf != 50 && is_ether_ifd_from_iff(iff) ? 0x100 : 0;
	// A zero return is not enough: the request may succeed without giving a next hop, which is
	// turned into ENOENT below. *index is written only on success.
	int e = iff->iff_procs->nhrequest(rtb, iff, RNH_UNICAST, flags, 0, nullptr, 0,
					  ifl->ifl_index, 0, nullptr, nullptr, &m);
	TRACE("ifl (%d) get nexthop: err = %d \n", ifl->ifl_index, e);
	if (e != 0)
		return e;
	if (m == nullptr)
		return ENOENT;
	*index = m->rnh_index;
	return 0;
}

int cmp_lists(const struct rnh_comp_ids *a, const struct rnh_comp_ids *b)
{
	// The shorter list sorts first whatever it holds, so {9} comes before {1, 2}; equal lengths
	// are decided by the first id that differs. Position counts, so {1, 2} and {2, 1} are
	// different keys and lists must be sorted alike to match.
	if (a->num != b->num)
		return a->num < b->num ? -1 : 1;
	// By sign, not by a difference that can overflow: the order must
	// stay one order.
	for (uint32_t i = 0; i < a->num; i++)
		if (a->ids[i] != b->ids[i])
			return (int32_t)a->ids[i] < (int32_t)b->ids[i] ? -1 : 1;
	return 0;
}


} // namespace

extern "C" {

// Steps over one whole object of the type rnh_comp_get_variable_loc_start returns; the multicast
// fields lie directly behind it. The next hop must be a multicast composite, which is not checked
// here.
struct rnh_mc_fields *rnh_mc_comp_fields(const rnh_t *nh)
{
	return (struct rnh_mc_fields *)(rnh_comp_get_variable_loc_start(nh) + 1);
}

// Multicast composites are one bit, 0x2, of rnh_comp_type; rnh_mc_disable_comp clears that bit and
// leaves the others.
int is_mc_comp_enabled(void)
{
	return (rnh_comp_type & 0x2) != 0;
}

void rnh_mc_disable_comp(void)
{
	rnh_comp_type &= ~0x2u;
}

// Without an active composite nh has nothing to replace and is active from the start. Otherwise
// the two are linked both ways and nh waits as standby; its kernel flag keeps it out of the trees
// until it takes over. The state of nh is overwritten, that of the active one is left alone.
void rnh_mc_setup_state(rnh_t *active, rnh_t *nh)
{
	static const char fn[] = "rnh_mc_setup_state";
	if (active == nullptr) {
		state(nh) = MNH_ACTIVE;
		TRACE("%s setting active nh id %d\n", fn, nh->rnh_index);
		return;
	}
	F(active)->mc_linked = nh;
	F(nh)->mc_linked = active;
	nh->rnh_kflags |= MNH_KF_STANDBY;
	state(nh) = MNH_STANDBY;
	nh->rnh_pfe = 1;
	TRACE("%s setting standby nh id %d for active nd id %d\n", fn, nh->rnh_index,
	      active->rnh_index);
	mnh_ifstate_log("%s: Coupling standby nh %d & active %d\n", fn, nh->rnh_index,
			active->rnh_index);
}

// Finishes a composite after creation: installs the handlers, lets the platform allocate, then
// derives the child budget and the host list from the members. Returns 0 or an errno. An empty
// list is accepted only from a composite that stays off the trees.
int rnh_mc_comp_proc(rnh_t *nh)
{
	static const char fn[] = "rnh_mc_comp_proc";
	if (nh == nullptr || nh->rnh_type != RNH_COMPOSITE)
		return EINVAL;
	nh->rnh_minmtu = rnh_mc_comp_minmtu_rnh;
	// Without a release of its own the family's would be asked, which knows
	// no composites.
	if (is_mc(nh) && nh->rnh_free_fn == nullptr)
		nh->rnh_free_fn = mc_comp_release;
	struct rnh_comp_ids *l = rnh_comp_get_nh_list(nh);
	if (l == nullptr || l->num == 0) {
		if (nh->rnh_uflags & RNH_MC_UF_NO_TREE)
			return 0;
		kern_log(LOG_ERR, "%s(): no component list forNH idx %u, type %u\n", fn,
			 nh->rnh_index, nh->rnh_type);
		return EINVAL;
	}
	if (int e = rnh_mc_comp_platform_proc(1, nh))
		return e;
	TRACE("%s: Comp list: num_nhs - %d: list  = ", fn, l->num);
	// need is the largest budget of a single member, not the sum: members needing 4, 8 and 6 give
	// 8. Host members count towards the host list instead and add nothing to it.
	uint32_t need = 0, hosts = 0;
	for (uint32_t i = 0; i < l->num; i++) {
		TRACE("%d ", l->ids[i]);
		rnh_t *m = rnh_lookup_check(l->ids[i]);
		if (m == nullptr)
			return EINVAL;
		if (host_member(m))
			hosts++;
		else if (platform_has_mcast_ext) {
			uint32_t n = child_need(m);
			need = n > need ? n : need;
		}
	}
	TRACE("\n");
	if (platform_has_mcast_ext) {
		// With the extension the budget is at least 2 when no member asked for one, for example
		// when they are all host members.
		need = need == 0 ? 2 : need;
		KASSERT(need <= MAX_MCNH_CHILDREN, ("total_child <= MAX_MCNH_CHILDREN"));
	}
	F(nh)->mc_max_children = platform_has_mcast_ext ? need : 0;
	// Comes last because it needs the complete host count from the loop above.
	return build_host_list(nh, l, hosts);
}

// Only operation 1, add, exists; any other gives EOPNOTSUPP.
int rnh_mc_comp_platform_proc(int op, rnh_t *nh)
{
	return op == 1 ? platform_add(nh) : EOPNOTSUPP;
}

// Starts a make-before-break exchange for an active composite, or notes that one is wanted. While
// an exchange runs, changes merge into one: the first sets MNH_CHG_PENDING, later ones only raise
// a counter, and the acknowledgement handlers then restart once.
void rnh_mc_comp_change(rnh_t *nh)
{
	static const char fn[] = "rnh_mc_comp_change";
	if (!is_mc(nh) || IS_REPLICATED())
		return;
	TRACE("%s changing nh id %d\n", fn, nh->rnh_index);
	mnh_ifstate_log("%s:  changing nh id  %d\n", fn, nh->rnh_index);
	uint16_t &s = state(nh);
	// A standby is not changed itself; the exchange is driven from its active partner.
	if (s & MNH_STANDBY)
		return;
	if (F(nh)->mc_indr_nh == nullptr) {
		kern_log(LOG_ERR, "No indirect nh for nh id %d\n", nh->rnh_index);
		return;
	}
	if (s & MNH_CHG_PENDING) {
		if (s & MNH_ACTIVATING) {
			mnh_ifstate_log("%s:  other nh pending  %d\n", fn, nh->rnh_index);
			mnh_stats.chg_pending_other++;
		} else {
			mnh_ifstate_log("%s:  existing comp nh pending  %d\n", fn, nh->rnh_index);
			mnh_stats.chg_pending++;
		}
		return;
	}
	// The standby is not acknowledged yet. change_ack will find the pending bit and restart from
	// this composite.
	if (s & MNH_DEACTIVATING) {
		mnh_ifstate_log("%s:  existing nh deactivating  %d\n", fn, nh->rnh_index);
		mnh_stats.chg_deactivating++;
		s |= MNH_CHG_PENDING;
		return;
	}
	// This composite has taken over but its indirect next hop is not acknowledged yet.
	// indirect_ack will find the pending bit and restart.
	if (s & MNH_ACTIVATING) {
		mnh_ifstate_log("%s:  existing nh activating  %d\n", fn, nh->rnh_index);
		mnh_stats.chg_activating++;
		s |= MNH_CHG_PENDING;
		return;
	}
	// Past the checks above the composite is settled, and a settled active one has no partner; a
	// link here means the state and the links disagree.
	if (F(nh)->mc_linked != nullptr)
		panic("%s: There's already an standby nh.\n", fn);
	s |= MNH_DEACTIVATING;
	// The standby goes through the composite request path, which makes
	// no composite from a request here.
	int e = rnh_comp_prep_tlv_reqinfo();
	if (e == 0) {
		rnh_t *out = nullptr;
		e = rnh_comp_request(nullptr, nullptr, &out);
		if (e == 0 && out == nullptr)
			e = EOPNOTSUPP;
	}
	if (e != 0) {
		// Overwrites the whole state. MNH_DEACTIVATING must not stay behind, or later changes
		// would be marked pending for an acknowledgement that no standby is there to bring.
		s = MNH_ACTIVE;
		kern_log(LOG_ERR, "%s: standby next add failed for active nh %d err %d\n", fn,
			 nh->rnh_index, e);
	}
}

// Entry for both acknowledgements: kind 0 is for the standby and leads to change_ack, kind 1 is
// for the indirect next hop and leads to indirect_ack. Other kinds are ignored, and so is one that
// is not expected, which keeps a repeated acknowledgement from running a step twice.
void rnh_mc_comp_ifstate_nh_ack(rnh_t *p, int kind)
{
	if (!is_mc(p) || !(state(p) & MNH_ACK_EXPECTED))
		return;
	if (kind == 0) {
		F(p)->mc_ack_count++;
		mnh_stats.ack0_received++;
		change_ack(p);
	} else if (kind == 1) {
		F(p)->mc_ack_count++;
		mnh_stats.ack1_received++;
		indirect_ack(p);
	}
}

void rnh_mc_comp_set_active(rnh_t *p, rnh_t *indr)
{
	TRACE("%s setting fwdn nh id %d for indr id %d\n", "rnh_mc_comp_set_active",
	      index_of(p), index_of(indr));
	if (!is_mc(p))
		return;
	F(p)->mc_indr_nh = indr;
	// Elsewhere than on a replica only the back link is set, because the acknowledgements drive
	// the switch. A replica ignores those, so it makes the whole switch below in one go when its
	// standby is named.
	if (!IS_REPLICATED() || !(state(p) & MNH_STANDBY))
		return;
	// The state is rebuilt as active and carries over just the indirect-ack mark.
	state(p) = (uint16_t)(MNH_ACTIVE | (state(p) & MNH_INDR_ACK));
	p->rnh_kflags &= ~MNH_KF_STANDBY;
	if (rnh_t *old = F(p)->mc_linked) {
		state(old) = MNH_STANDBY;
		old->rnh_kflags |= MNH_KF_STANDBY;
		// As in take_over, the old composite leaves the trees before p enters, and p has already
		// lost its standby flag so that the insert is not skipped.
		rnh_mc_delete_cnh_hnode(old);
		F(old)->mc_linked = nullptr;
		F(p)->mc_linked = nullptr;
	}
	rnh_mc_insert_cnh_hnode(p);
}

void rnh_mc_comp_set_indr(rnh_t *nh, rnh_t *indr)
{
	if (is_mc(nh))
		F(nh)->mc_indr_nh = indr;
}

rnh_t *rnh_mc_comp_get_indr(const rnh_t *nh)
{
	return is_mc(nh) ? F(nh)->mc_indr_nh : nullptr;
}

// Gives out pointers into the fields of nh itself, so they are good only while nh exists. On
// EINVAL neither output is written.
int rnh_mc_comp_mbb_fields(rnh_t *nh, uint16_t **st, rnh_t ***linked)
{
	if (!is_mc(nh))
		return EINVAL;
	*st = &F(nh)->mc_state;
	*linked = &F(nh)->mc_linked;
	return 0;
}

// Goes by the partner link, not by the state bits, so it holds for either partner as long as its
// own link is set.
int rnh_mc_comp_is_mbb_in_progress(const rnh_t *nh)
{
	return is_mc(nh) && F(nh)->mc_linked != nullptr;
}

int is_indr_composite_ack(const rnh_t *nh)
{
	return is_mc(nh) && (state(nh) & MNH_INDR_ACK) != 0;
}

// The mark shares the state word with the exchange bits, so code that assigns the whole word drops
// it unless it carries it over as rnh_mc_comp_set_active does.
void set_indr_composite_ack(rnh_t *nh, int on)
{
	if (!is_mc(nh))
		return;
	if (on)
		state(nh) |= MNH_INDR_ACK;
	else
		state(nh) &= (uint16_t)~MNH_INDR_ACK;
}

rnh_t *rnh_mc_comp_minmtu_rnh(rnh_t *nh, uint32_t *depth)
{
	if (nh == nullptr || nh->rnh_type != RNH_COMPOSITE)
		return nh;
	// The counter is raised on entry, not lowered on return, and handed on to the members, so it
	// limits the total visits and not just the nesting. Starting from 0, the fifth visit answers
	// with the composite itself.
	if (depth != nullptr && ++*depth > 4)
		return nh;
	struct rnh_comp_ids *l = rnh_comp_get_nh_list(nh);
	if (rnh_comp_get_func(nh) != RNH_COMP_FUNC_MCAST || l == nullptr)
		return nh;
	rnh_t *best = nullptr;
	for (uint32_t i = 0; i < l->num; i++) {
		rnh_t *m = rnh_lookup_check(l->ids[i]);
		if (m == nullptr)
			continue;
		// A member without an MTU routine of its own stands for itself; a member that no longer
		// resolves was skipped above.
		rnh_t *c = m->rnh_minmtu != nullptr ? m->rnh_minmtu(m, depth) : m;
		if (c != nullptr && c->rnh_iff != nullptr)
			best = c;
	}
	return best;
}

// Returns 0 when no MTU can be told: not a composite, or no next hop with an interface behind it.
uint32_t rnh_mc_comp_minmtu(rnh_t *nh)
{
	if (nh == nullptr || nh->rnh_type != RNH_COMPOSITE)
		return 0;
	rnh_t *r = rnh_mc_comp_minmtu_rnh(nh, nullptr);
	if (r == nullptr || r->rnh_iff == nullptr || r->rnh_iff->iff_ifl == nullptr)
		return 0;
	return r->rnh_iff->iff_ifl->ifl_mtu;
}

// Consumes m: both error paths free it, and otherwise it is handed to the IPv4 output.
int rnh_mc_comp_output(rnh_t *nh, struct mbuf *m, int flags)
{
	static const char fn[] = "rnh_mc_comp_output";
	if (nh->rnh_iff == nullptr) {
		kern_log(LOG_ERR, "%s: No family context for multicast composite nh %u\n", fn,
			 nh->rnh_index);
		m_freem(m);
		return ENOENT;
	}
	// The IPv4 routine is a weak symbol and its address is null when nothing defines it, so it has
	// to be tested before the call.
	if (nh->rnh_iff->iff_af == AF_INET && ip_mc_comp_output != nullptr)
		return ip_mc_comp_output(nh, m, flags);
	kern_log(LOG_ERR, "%s: Unsupported family %u for multicast composite nh %u\n", fn,
		 nh->rnh_iff->iff_af, nh->rnh_index);
	m_freem(m);
	return EOPNOTSUPP;
}

// The key is itself a node embedded in an rnh_mc_hnode, not a bare list, so a lookup has to build
// a record around its list first.
int rnh_mc_complist_hbt_cmpfnt(const void *key, const struct hbt_node *node)
{
	const struct rnh_mc_hnode *a = of_list_node((const struct hbt_node *)key);
	return cmp_lists(a->mh_list, of_list_node(node)->mh_list);
}

int rnh_mc_comp_cnh_hbt_cmpfnt(const void *key, const struct hbt_node *node)
{
	uint32_t a = of_index_node((const struct hbt_node *)key)->mh_index;
	uint32_t b = of_index_node(node)->mh_index;
	// Compared rather than subtracted, since a difference of two unsigned indexes would not give a
	// usable sign.
	return a < b ? -1 : a > b ? 1 : 0;
}

// Finds the composite with exactly these members in this order; standbys are not in the trees and
// so are not found. Incomplete parameters, another function or an empty list give null.
rnh_t *rnh_mc_comp_get(uint8_t af, const struct rnh_comp_parms *parms)
{
	if (parms == nullptr || parms->func == nullptr || *parms->func != RNH_COMP_FUNC_MCAST ||
	    parms->num_nhs == 0 || parms->nh_ids == nullptr)
		return nullptr;
	KASSERT(af == AF_INET || af == AF_INET6, ("af == AF_INET || af == AF_INET6"));
	struct hbt_node **lr, **ir;
	roots(af, &lr, &ir);
	struct rnh_comp_ids ids = {(uint32_t *)parms->nh_ids, parms->num_nhs};
	// A temporary record on the stack serves as the key; the comparison reads just mh_list from
	// it, and the ids are not changed despite the cast.
	struct rnh_mc_hnode key = {};
	key.mh_list = &ids;
	struct hbt_node *n = hbt_lookup(*lr, &key.mh_list_node, rnh_mc_complist_hbt_cmpfnt);
	return n != nullptr ? rnh_lookup_check(of_list_node(n)->mh_index) : nullptr;
}

void rnh_mc_insert_cnh_hnode(rnh_t *nh)
{
	static const char fn[] = "rnh_mc_insert_cnh_hnode";
	if ((nh->rnh_kflags & MNH_KF_STANDBY) || !on_trees(nh))
		return;
	struct hbt_node **lr, **ir;
	roots(nh->rnh_af, &lr, &ir);
	auto *h = (struct rnh_mc_hnode *)malloc(sizeof(struct rnh_mc_hnode), M_RTNEXTHOP,
						 M_WAITOK | M_ZERO);
	// The list is referenced, not copied, and the comparison reads it on later tree operations. It
	// must stay in place and unchanged until rnh_mc_delete_cnh_hnode has taken the record out.
	h->mh_list = rnh_comp_get_nh_list(nh);
	h->mh_index = nh->rnh_index;
	if (hbt_insert(ir, &h->mh_index_node, rnh_mc_comp_cnh_hbt_cmpfnt) == 0)
		panic("%s: node with NH %u exists in cnh HBT\n", fn, nh->rnh_index);
	// A composite without a list goes into the index tree alone; removal tests mh_list in the same
	// way.
	if (h->mh_list != nullptr &&
	    hbt_insert(lr, &h->mh_list_node, rnh_mc_complist_hbt_cmpfnt) == 0)
		panic("%s: node with NH %u exists in complist HBT\n", fn, nh->rnh_index);
	wek_props_t *wp = wek != nullptr ? wek->wek_props : nullptr;
	if (wp != nullptr && wp->mc_comp_node_insert != nullptr)
		(void)wp->mc_comp_node_insert(nh, h);
}

void rnh_mc_delete_cnh_hnode(rnh_t *nh)
{
	if (!on_trees(nh))
		return;
	struct hbt_node **lr, **ir;
	roots(nh->rnh_af, &lr, &ir);
	struct rnh_mc_hnode key = {};
	key.mh_index = nh->rnh_index;
	// The index is unique in its tree, so it finds the record, and the record then leads to its
	// node in the list tree.
	struct hbt_node *n = hbt_lookup(*ir, &key.mh_index_node, rnh_mc_comp_cnh_hbt_cmpfnt);
	struct rnh_mc_hnode *h = n != nullptr ? of_index_node(n) : nullptr;
	if (h == nullptr) {
		// Never entered, or gone already: nothing left the trees, so the
		// platform has nothing to hear.
		TRACE("%s node deletion failed for nh id %d\n", "rnh_mc_delete_cnh_hnode",
		      nh->rnh_index);
		return;
	}
	hbt_delete(ir, &h->mh_index_node, rnh_mc_comp_cnh_hbt_cmpfnt);
	if (h->mh_list != nullptr)
		hbt_delete(lr, &h->mh_list_node, rnh_mc_complist_hbt_cmpfnt);
	wek_props_t *wp = wek != nullptr ? wek->wek_props : nullptr;
	// The platform is told while h is still valid; it must be freed after this call.
	if (wp != nullptr && wp->mc_comp_node_delete != nullptr)
		(void)wp->mc_comp_node_delete(nh, h);
	free(h, M_RTNEXTHOP);
}

void rnh_mc_comp_release_resource(rnh_t *nh)
{
	free(F(nh)->mc_host_list, M_RTNEXTHOP);
	// Cleared so that a second call frees null, which does nothing.
	F(nh)->mc_host_list = nullptr;
}

// Undoes the pairing from whichever side goes first, then takes the composite off the trees and
// frees its parts. s is a copy of the state taken on entry, and l is read again after the first
// case because that case clears the link.
void rnh_mc_comp_free(rnh_t *nh)
{
	static const char fn[] = "rnh_mc_comp_free";
	KASSERT(rnh_is_composition_mcast(nh), ("rnh_is_composition_mcast(rnh)"));
	TRACE("%s freeing nh id %d\n", fn, nh->rnh_index);
	uint16_t s = state(nh);
	rnh_t *l = F(nh)->mc_linked;
	// nh has taken over but is going away before indirect_ack, which would have dropped the old
	// composite. That reference is dropped here instead.
	if ((s & MNH_ACTIVATING) && !(s & MNH_STANDBY) && l != nullptr) {
		TRACE("%s freeing linked nh id %d\n", fn, l->rnh_index);
		mnh_ifstate_log("%s: freeing standy & removing link to standby %d from active %d\n",
				fn, l->rnh_index, nh->rnh_index);
		F(nh)->mc_linked = nullptr;
		if (F(l)->mc_linked == nh)
			F(l)->mc_linked = nullptr;
		rnh_unref(l);
	}
	if ((l = F(nh)->mc_linked) != nullptr) {
		if (s & MNH_STANDBY) {
			// The partner may have restarted its exchange and be linked to a newer standby by now;
			// that link must be left alone.
			if (F(l)->mc_linked == nh) {
				mnh_ifstate_log("%s: removing link to standby %d from active %d\n", fn,
						nh->rnh_index, l->rnh_index);
				F(l)->mc_linked = nullptr;
			}
		} else {
			mnh_ifstate_log("%s: removing link to active %d from standby %d\n", fn,
					nh->rnh_index, l->rnh_index);
			// The active one goes first: its partner loses the link and is released if nothing
			// else holds it.
			F(l)->mc_linked = nullptr;
			release_if_unreferenced(l);
		}
		F(nh)->mc_linked = nullptr;
	}
	// A standby is not on the trees, and any other family would fail the assertion in roots().
	if (!(nh->rnh_kflags & MNH_KF_STANDBY) && (nh->rnh_af == AF_INET || nh->rnh_af == AF_INET6))
		rnh_mc_delete_cnh_hnode(nh);
	rnh_mc_comp_release_resource(nh);
	rnh_comp_free(nh);
}

// Sorts in place, keeps duplicates, and leaves lists of 0 or 1 ids as they are. {7, 3, 5} becomes
// {3, 7, 5} after the first round and {3, 5, 7} after the second.
int rnh_sort_comp_list(uint32_t *ids, uint32_t n)
{
	// Member lists are short: an insertion sort, unsigned.
	for (uint32_t i = 1; i < n; i++) {
		uint32_t v = ids[i], j = i;
		for (; j > 0 && ids[j - 1] > v; j--)
			ids[j] = ids[j - 1];
		ids[j] = v;
	}
	return 0;
}

// The sorted members go through the composite request path, which makes
// no composite from a request here; without a place for the new index
// there is nothing to answer into.
static int rnh_mcrt_to_comp_alloc(uint32_t *out_index, rnh_t **comp)
{
	*comp = nullptr;
	if (out_index == nullptr)
		return ENOBUFS;
	// Success without a composite is turned into an error, so the caller may read *comp whenever
	// the result is 0.
	int err = rnh_comp_request(nullptr, nullptr, comp);
	if (err == 0 && *comp == nullptr)
		err = EOPNOTSUPP;
	return err;
}

int rnh_mc_mcrt_to_comp(int op, rnh_t *nh, void *ctx, uint32_t *out_index)
{
	static const char fn[] = "rnh_mc_mcrt_comp_add";
	if (op != 1)
		return EOPNOTSUPP;
	// Takes a multirt next hop directly or through an indirect one that forwards to it; anything
	// else, or an empty interface list, gives EINVAL.
	rnh_t *mrt = nh;
	if (nh != nullptr && nh->rnh_type == RNH_INDIRECT)
		mrt = rnhindr_get_fwdnh(nh);
	struct ifle *e = mrt != nullptr && mrt->rnh_type == RNH_MULTIRT ? mnh_iflist(mrt) : nullptr;
	if (e == nullptr || e->ifle_count == 0)
		return EINVAL;
	// Sized for the full interface list. Interfaces that no longer resolve are skipped, so n may
	// end up smaller; with none left the result is EINVAL.
	auto *ids = (uint32_t *)malloc(e->ifle_count * 4u, M_TEMP, M_WAITOK | M_ZERO);
	auto *rtb = (rtb_t *)ctx;
	uint8_t af = rtb != nullptr ? rtb->rtb_af : mrt->rnh_af;
	uint32_t n = 0;
	int err = 0;
	for (uint32_t i = 0; i < e->ifle_count && err == 0; i++) {
		ifl_t *ifl = iftable[0] != nullptr
				     ? (ifl_t *)itable32_lookup(iftable[0], e->ifle_ifl_index[i])
				     : nullptr;
		if (ifl != nullptr)
			err = member_for(mrt, ifl, rtb, af, &ids[n++]);
	}
	if (err == 0 && n == 0) {
		kern_log(LOG_ERR, "%s no valid ifls!\n", fn);
		err = EINVAL;
	}
	if (err == 0) {
		rnh_sort_comp_list(ids, n);
		rnh_t *comp = nullptr;
		err = rnh_mcrt_to_comp_alloc(out_index, &comp);
		if (err == 0) {
			((struct mnh *)mrt)->mnh_comp = comp;
			*out_index = comp->rnh_index;
		}
	}
	free(ids, M_TEMP);
	return err;
}

// Allocates a unicast token on a replica while a flagged routing request is being handled outside
// interrupt context. In other cases it returns 0 and leaves *token as it was, so a 0 does not by
// itself mean that a token was given.
int rnh_mc_uc_token_alloc_rep(rnh_t *nh, uint32_t *token)
{
	if (!IS_REPLICATED())
		return 0;
	routecb_t *cb = current_rtcb;
	struct thread *td = curthread;
	if (cb == nullptr || !cb->rtcb_req_flag || td == nullptr || td->td_intr_nesting_level != 0)
		return 0;
	KASSERT(cb->rtcb_addi != nullptr && cb->rtcb_type == 2,
		("addi && current_rtcb->rtcb_type == 2"));
	// *token is loaded with the present hardware id before the allocator runs, so without an
	// allocator the caller gets that id back.
	struct hw_token_procs *p = hw_token_procs;
	*token = nh->rnh_hw_id;
	if (p == nullptr || p->alloc == nullptr)
		return 0;
	if (int e = p->alloc(nh, token, 0)) {
		kern_log(LOG_ERR, "%s:  uc token for nhindex %d failed: err = %d\n",
			 "rnh_mc_uc_token_alloc_rep", nh->rnh_index, e);
		return e;
	}
	return 0;
}

// The paired walk: the indirect one of each pair (the second half of
// the list), else its first member.
int rnh_mc_comp_paired_list_traversal(rnh_t *nh, void *acc, rnh_traversal_fn pre,
				      rnh_traversal_fn post)
{
	static const char fn[] = "rnh_mc_comp_paired_list_traversal";
	int *err = &((struct rnh_walk_acc *)acc)->error;
	struct rnh_comp_ids *l = rnh_comp_get_nh_list(nh);
	uint32_t n = l != nullptr ? l->num : 0;
	// Entry i pairs with entry i + n/2: for ids {10, 11, 20, 21} the pairs are 10 with 20 and 11
	// with 21. Lists of 0 or 1 ids have no pair and return RNH_TRAV_GO.
	for (uint32_t i = 0; n > 1 && i < n / 2; i++) {
		rnh_t *first = (rnh_t *)nhid_lookup_idx(l->ids[i]);
		if (first == nullptr) {
			kern_log(LOG_ERR, "%s: rnh_lookup failed for index %u\n", fn, l->ids[i]);
			*err = ENOENT;
			return RNH_TRAV_STOP_ERR;
		}
		rnh_t *second = (rnh_t *)nhid_lookup_idx(l->ids[i + n / 2]);
		if (second == nullptr) {
			kern_log(LOG_ERR,
				 "%s: paired nh does not exist for rnh %d at ix %d in paired list\n",
				 fn, nh->rnh_index, i);
			*err = ENOENT;
			return RNH_TRAV_STOP_ERR;
		}
		// Both halves must resolve even though one of them is walked; a missing one ends the walk
		// with ENOENT in the walk's state.
		rnh_t *walked = second->rnh_type == RNH_INDIRECT ? second : first;
		int r = rnh_traversal(walked, nh, acc, pre, post);
		if (r == RNH_TRAV_STOP_ERR || r == RNH_TRAV_STOP)
			return r;
	}
	return RNH_TRAV_GO;
}

} // extern "C"
