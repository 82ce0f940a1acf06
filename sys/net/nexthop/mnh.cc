// Multirt next hops: the three tables of active ones, the standby built
// beside an active one when membership changes, the two acknowledgements
// that complete the swap on the master, the replica's swap when its
// indirect next hop moves, the membership lists of logical interfaces and
// the in-flight list a replica finishes at switchover.

#include "net/nexthop/mnh.h"

#include <stdarg.h>

#include "dev/qvthost/qvthost.h"
#include "net/nexthop/assoc.h"
#include "net/if/if_attach.h"
#include "net/if/if_gen.h"
#include "net/if/if_iflist.h"
#include "net/if/if_local.h"
#include "net/if/if_stack.h"
#include "net/if/if_var.h"
#include "net/lookup/itable32.h"
#include "net/nexthop/nhid.h"
#include "net/nexthop/rnh_comp.h"
#include "net/nexthop/rnh_indr.h"
#include "net/route/rt_table.h"
#include "netrtsock/if/rtsock_if.h"
#include "netrtsock/replication/rtsock_ifstate.h"
#include "sys/libkern.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/stack.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

extern "C" {
// Multicast composites share the state machine; they arrive with their
// own code.
int is_mc_comp_enabled(void) __attribute__((weak));
// These are weak, so the address is null when nothing defines the function. The calls below
// therefore compare the pointer with nullptr first.
void rnh_mc_comp_change(rnh_t *nh) __attribute__((weak));
void rnh_mc_comp_ifstate_nh_ack(rnh_t *nh, int kind) __attribute__((weak));
int rnh_mc_comp_is_mbb_in_progress(const rnh_t *nh) __attribute__((weak));
int rnh_mc_comp_mbb_fields(rnh_t *nh, uint16_t **state, rnh_t ***linked) __attribute__((weak));
rnh_t *rnh_mc_comp_get_indr(const rnh_t *nh) __attribute__((weak));

struct mnh_stats_t mnh_stats;
// While this is zero, mnh_child_alloc gives a multirt no children at all.
int platform_has_mcast_ext;
// The tables map a list's ifle_index to the multirt that forwards for it. IPv4 keeps layer-2 lists
// in a table of their own, while IPv6 has a single table.
ift ip_nhmulti_table;
ift ip_nhmulti_l2_table;
ift ip6_nhmulti_table;
// Records made on a replica for units whose membership change has begun but not ended.
// mnh_in_flight drains them.
struct mnh_flight *mnh_flight_list;
}

namespace {

constexpr int ERR_NOT_MULTIRT = 39;   // an op-0 lookup found no matching one
// Child i takes its index from entry 7 + i of the replicated request, so child 0 reads entry 7 and
// child 1 reads entry 8.
constexpr uint32_t ADDI_CHILD_SLOT = 7;

// Valid only for a next hop allocated with sizeof(struct mnh), so test is_multirt first when the
// kind is not known.
struct mnh *as_mnh(const rnh_t *nh)
{
	return (struct mnh *)nh;
}

bool is_multirt(const rnh_t *nh)
{
	return nh != nullptr && nh->rnh_type == RNH_MULTIRT;
}

bool is_mc_comp(const rnh_t *nh)
{
	return nh != nullptr && nh->rnh_type == RNH_COMPOSITE &&
	       rnh_is_composition_mcast(nh);
}

// Without the composite code the answer comes from bit 0x2 of rnh_comp_type. When it is true,
// mnh_inform stays silent and second acknowledgements go to the composite first.
bool mc_comp_enabled()
{
	return is_mc_comp_enabled != nullptr ? is_mc_comp_enabled() != 0
					     : (rnh_comp_type & 0x2) != 0;
}

void check_af(uint8_t af)
{
	KASSERT(af == AF_INET || af == AF_INET6, ("af == AF_INET || af == AF_INET6"));
}

// The layer-2 choice counts for IPv4 alone; an IPv6 request gets the same table whatever l2 says.
ift *table_for(uint8_t af, bool l2)
{
	if (af == AF_INET6)
		return &ip6_nhmulti_table;
	return l2 ? &ip_nhmulti_l2_table : &ip_nhmulti_table;
}

ift *table_of(const rnh_t *nh)
{
	return table_for(nh->rnh_af, (as_mnh(nh)->mnh_state & MNH_L2) != 0);
}

// The list table number that iflt_free expects. It follows the same family and layer-2 split as
// table_for, so MNH_L2 must still be right when a next hop is freed.
uint32_t list_table_of(const rnh_t *nh)
{
	if (nh->rnh_af == AF_INET6)
		return 2;
	return (as_mnh(nh)->mnh_state & MNH_L2) ? 5 : 0;
}

uint16_t list_key(const rnh_t *nh)
{
	return as_mnh(nh)->mnh_iflt->ifle_index;
}

// The state word and link of either kind that takes part in a swap.
bool mbb_fields(rnh_t *nh, uint16_t **state, rnh_t ***linked)
{
	// Hands out pointers into the next hop rather than copies, so callers such as settle can clear
	// bits in place. False means that the next hop is of neither kind and the outputs must not be
	// used.
	if (is_multirt(nh)) {
		*state = &as_mnh(nh)->mnh_state;
		*linked = &as_mnh(nh)->mnh_linked;
		return true;
	}
	return is_mc_comp(nh) && rnh_mc_comp_mbb_fields != nullptr &&
	       rnh_mc_comp_mbb_fields(nh, state, linked) == 0;
}

// Released when nobody holds it any longer.
void release_if_unreferenced(rnh_t *nh)
{
	if (nh != nullptr && nh->rnh_refcnt == 0 && (nh->rnh_flags & RNHF_REFCNT))
		rnh_noref(nh);
}

// Ties the two together in both directions. The standby's state word is overwritten here, so bits
// such as MNH_ACK_EXPECTED have to be set after this call.
void link_standby(rnh_t *active, rnh_t *standby)
{
	struct mnh *a = as_mnh(active), *s = as_mnh(standby);
	standby->rnh_kflags |= MNH_KF_STANDBY;
	a->mnh_linked = standby;
	s->mnh_linked = active;
	// MNH_L2 is copied because table_of reads it: without it an activated layer-2 standby would be
	// entered in the plain IPv4 table.
	s->mnh_state = (uint16_t)(MNH_STANDBY | (a->mnh_state & MNH_L2));
	if (a->mnh_state & MNH_L2)
		standby->rnh_uflags |= MNH_UF_L2;
}

// The table's entry for the list becomes nh.
void table_replace(rnh_t *nh)
{
	ift *t = table_of(nh);
	uint16_t key = list_key(nh);
	// The old entry goes first, so that the key is free when nh is inserted. A list without an
	// entry simply gains one.
	if (ift_lookup(t, key) != nullptr)
		ift_remove(t, key);
	(void)ift_insert(t, nh, key);
}

// The index of child i the master named in the replicated request.
int replicated_child_index(rnh_t *nh, uint8_t af, uint32_t i, uint32_t *index)
{
	routecb_t *cb = current_rtcb;
	struct thread *td = curthread;
	bool intr = td == nullptr || td->td_intr_nesting_level != 0;
	const struct if_addi_entry *addi = nullptr;
	// The request is consulted only in thread context and while one is being handled. Otherwise
	// the index stays 0, which is logged with a stack trace and refused below.
	if (cb != nullptr && cb->rtcb_req_flag && !intr) {
		addi = (const struct if_addi_entry *)cb->rtcb_addi;
		KASSERT(addi != nullptr && cb->rtcb_type == 2,
			("addi && current_rtcb->rtcb_type == 2"));
	}
	*index = addi != nullptr ? addi[ADDI_CHILD_SLOT + i].value : 0;
	if (*index != 0)
		return 0;
	vm_offset_t pcs[10];
	char trace[114];
	get_stack_trace(10, pcs);
	stack_trace_printable(trace, sizeof trace, 10, pcs);
	kern_log(LOG_ERR,
		 "%s: mnh idx %u, af %u, NULL rnh_ext_index, qualifying data %u, %u, %d, %p, %d: "
		 "stack trace %s\n",
		 "mnh_child_alloc", nh->rnh_index, af, i, ADDI_CHILD_SLOT + i, intr ? 1 : 0,
		 (void *)cb, cb != nullptr ? (int)cb->rtcb_type : -1, trace);
	return EINVAL;
}

// The family's iff on the ".local." unit of the table, with a table
// reference the next hop's release gives back.
void set_home(rnh_t *nh, uint8_t lrid, uint8_t af)
{
	nh->rnh_table_id = lr_get_default_rtb_id(lrid, af);
	ifl_t *ifl = ifl_find(&ifd_local, nh->rnh_table_id);
	nh->rnh_iff = ifl != nullptr ? iff_find(ifl, af) : nullptr;
	// With no family on that unit no reference is taken and RNHKF_TABLE_REF stays clear, so there
	// is nothing to give back.
	if (nh->rnh_iff == nullptr)
		return;
	if (rtb_t *rtb = rt_table_get(nh->rnh_iff->iff_af, nh->rnh_table_id)) {
		rtb->rtb_refcnt++;
		nh->rnh_kflags |= RNHKF_TABLE_REF;
	}
}

void attach(rnh_t *nh, uint8_t af)
{
	rnh_attach(nh);
	// Without a home family the attach leaves no family behind.
	if (nh->rnh_af == 0)
		nh->rnh_af = af;
}

// Returns the multirt for a list, creating it at first use. On the master a list that already has
// one yields that same next hop. On a replica a second request with a new index means a standby,
// which is linked to the active one and kept out of the table until mnh_set_active swaps it in.
int add(uint32_t index, const struct iflt_find_rec *rec, rnh_t **out, uint8_t lrid,
	mnh_output_fn output, uint8_t af, ift *t, bool l2)
{
	*out = nullptr;
	if (rec == nullptr || rec->ir_entry == nullptr)
		return EINVAL;
	struct ifle *entry = rec->ir_entry;
	auto *active = (rnh_t *)ift_lookup(t, entry->ifle_index);
	if (active == nullptr) {
		rnh_t *nh = mnh_nhalloc(index, 1, lrid, entry, t, output, af, 0);
		if (nh == nullptr)
			return ENOMEM;
		// The state is set before mnh_inform, whose work on the unit lists may look at it through
		// mnh_still_pending.
		as_mnh(nh)->mnh_state = (uint16_t)(MNH_ACTIVE | (l2 ? MNH_L2 : 0));
		if (l2)
			nh->rnh_uflags |= MNH_UF_L2;
		attach(nh, af);
		mnh_inform(nh, nullptr, 0);
		*out = nh;
		return 0;
	}
	if (!IS_REPLICATED()) {
		*out = active;
		return 0;
	}
	// The index was created by an earlier request, so a repeated one returns the same next hop
	// instead of building another standby.
	if (rnh_t *given = index != 0 ? rnh_lookup_check(index) : nullptr) {
		*out = given;
		return 0;
	}
	// The standby the master built for its change.
	rnh_t *nh = mnh_nhalloc(index, 0, lrid, entry, t, output, af,
				as_mnh(active)->mnh_num_children);
	if (nh == nullptr)
		return ENOMEM;
	link_standby(active, nh);
	attach(nh, af);
	nh->rnh_pfe = 1;
	*out = nh;
	return 0;
}

void log_state(const char *fmt, const rnh_t *a, const rnh_t *b)
{
	kern_log(LOG_DEBUG, fmt, "mnh_change_ack", a->rnh_index, as_mnh(a)->mnh_state,
		 b->rnh_index, as_mnh(b)->mnh_state);
}

// A next hop between the two acknowledgements has neither bit: activate leaves it with
// MNH_ACTIVATING alone of the role bits. That is how mnh_change_ack turns away a second change
// acknowledgement for it.
bool active_or_standby(const rnh_t *nh)
{
	return (as_mnh(nh)->mnh_state & (MNH_ACTIVE | MNH_STANDBY)) != 0;
}

// The acknowledged standby p takes q's place behind the indirect next hop.
void activate(rnh_t *p, rnh_t *q)
{
	// First half of the master's swap, run on the change acknowledgement. The second half is
	// mnh_indirect_ack, which waits for the change of the indirect next hop announced at the end
	// here.
	struct mnh *pm = as_mnh(p), *qm = as_mnh(q);
	rnh_t *indr = qm->mnh_indr_nh;
	(void)rnhindr_set_fwdnh(indr, p);
	// q no longer forwards for it; a stale link would outlive the
	// indirect next hop.
	qm->mnh_indr_nh = nullptr;
	pm->mnh_indr_nh = indr;
	// The old one drops out of the swap but stays linked, for example from ACTIVE, DEACTIVATING
	// and L2 to STANDBY and L2. Its link to p lets mnh_change pass a late request on to p.
	qm->mnh_state = (uint16_t)((qm->mnh_state & ~(MNH_ACTIVE | MNH_CHG_PENDING |
						     MNH_DEACTIVATING | MNH_ACTIVATING |
						     MNH_ACK_EXPECTED)) |
				   MNH_STANDBY);
	table_replace(p);
	q->rnh_kflags |= MNH_KF_STANDBY;
	p->rnh_kflags &= ~MNH_KF_STANDBY;
	// From here until the indirect acknowledgement p is neither active nor standby, although the
	// table and the indirect next hop already point to it.
	pm->mnh_state = (uint16_t)((pm->mnh_state & ~MNH_STANDBY) | MNH_ACTIVATING);
	pm->mnh_ack_count = 0;
	// Must be set before rnh_change, because mnh_ifstate_nh_ack ignores an acknowledgement for a
	// next hop that does not expect one.
	pm->mnh_state |= MNH_ACK_EXPECTED;
	rnh_change(indr);
	mnh_stats.activated++;
}

// Tells the unit's device driver of the change. A null nh_new means removal. A unit without a
// device, or a driver without the hook, is passed over.
void call_inform(ifl_t *ifl, rnh_t *nh_new, rnh_t *nh_old)
{
	ifd_t *ifd = ifl->ifl_dev;
	if (ifd == nullptr || ifd->ifd_procs.mcastinform == nullptr)
		return;
	uint8_t rec[100] = {};
	ifd->ifd_procs.mcastinform(ifl, rec, nh_new, nh_old);
}

ifl_t *ifl_by_index(uint32_t index)
{
	return iftable[0] != nullptr ? (ifl_t *)itable32_lookup(iftable[0], index) : nullptr;
}

// ml_lastp points at the mln_next field of the last node, so subtracting that field's offset gives
// the node itself. With an empty list it points at ml_first, which lies in no node, hence the
// test.
struct mnh_list_node *last_node(struct mnh_list *list)
{
	if (list->ml_lastp == nullptr || list->ml_lastp == &list->ml_first)
		return nullptr;
	return (struct mnh_list_node *)((char *)list->ml_lastp -
					offsetof(struct mnh_list_node, mln_next));
}

void append(struct mnh_list *list, struct mnh_list_node *n)
{
	// A list that was zeroed but not passed through mnh_init is accepted here as empty.
	if (list->ml_lastp == nullptr)
		list->ml_lastp = &list->ml_first;
	n->mln_next = nullptr;
	n->mln_prevp = list->ml_lastp;
	*list->ml_lastp = n;
	list->ml_lastp = &n->mln_next;
}

// Takes the node out in constant time through mln_prevp. The node is not freed, so mnh_attach can
// put it back at the tail with a new next hop. When it was the last one, ml_lastp must step back.
void unlink(struct mnh_list *list, struct mnh_list_node *n)
{
	*n->mln_prevp = n->mln_next;
	if (n->mln_next != nullptr)
		n->mln_next->mln_prevp = n->mln_prevp;
	else
		list->ml_lastp = n->mln_prevp;
}

uint32_t ifl_index_of(const struct mnh_list *list)
{
	return list->ml_ifl != nullptr ? list->ml_ifl->ifl_index : 0;
}

// Finds old's node; with scan, also whether another next hop of the list
// is still in a make-before-break.
struct mnh_list_node *find_node(struct mnh_list *list, rnh_t *old, bool scan, bool *others)
{
	struct mnh_list_node *found = nullptr;
	*others = false;
	for (struct mnh_list_node *n = list->ml_first; n != nullptr; n = n->mln_next) {
		if (n->mln_nh == old && found == nullptr)
			found = n;
		else if (scan && !*others && mnh_still_pending(n->mln_nh))
			*others = true;
		// The walk ends as soon as both answers are known. Without scan the first match is enough;
		// with it the rest of the list is read until a pending one turns up.
		if (found != nullptr && (!scan || *others))
			break;
	}
	return found;
}

struct mnh_flight *flight_of(struct mnh_list *list)
{
	for (struct mnh_flight *f = mnh_flight_list; f != nullptr; f = f->mf_next)
		if (f->mf_list == list)
			return f;
	return nullptr;
}

// Frees the record but not the membership list it refers to, which belongs to its unit.
void flight_remove(struct mnh_flight *f)
{
	*f->mf_prevp = f->mf_next;
	if (f->mf_next != nullptr)
		f->mf_next->mf_prevp = f->mf_prevp;
	free(f, M_DEVBUF);
}

// Clears the intermediate state of a next hop the sweep finds.
void settle(rnh_t *nh, const struct mnh_list *list)
{
	uint16_t *state;
	rnh_t **linked;
	// A member list should hold nothing but the two kinds that can take part in a swap, so another
	// type here stops the kernel.
	if (!mbb_fields(nh, &state, &linked))
		panic("%s: Got nexthop type %d id %d. Expecting multicast composite or multirt "
		      "nexthop",
		      "mnh_in_flight", nh->rnh_type, nh->rnh_index);
	*state &= (uint16_t)~(MNH_CHG_PENDING | MNH_DEACTIVATING | MNH_ACK_EXPECTED);
	rnh_t *l = *linked;
	if (l != nullptr) {
		uint16_t *ls;
		rnh_t **ll;
		if (mbb_fields(l, &ls, &ll))
			*ls &= (uint16_t)~(MNH_CHG_PENDING | MNH_DEACTIVATING | MNH_ACTIVATING |
					   MNH_ACK_EXPECTED);
	}
	// Logged before the release, since the partner's index is read here and the release may be the
	// end of it.
	mnh_ifstate_log("%s: active %d standby %d ifl %d\n", "mnh_in_flight", nh->rnh_index,
			l != nullptr ? l->rnh_index : 0, ifl_index_of(list));
	release_if_unreferenced(l);
}

// MNH_ACK_EXPECTED alone does not count as pending. A fresh standby has just that bit, and
// mnh_still_pending finds its swap through the partner, which is deactivating.
bool is_pending_state(uint16_t s)
{
	return (s & (MNH_CHG_PENDING | MNH_DEACTIVATING | MNH_ACTIVATING)) != 0;
}

// Null comes with error 0 when the node was merely read, so the handlers return success and do
// nothing. A written value must be a positive index of a multirt or multicast composite, or the
// error is ENOENT.
rnh_t *nh_of_sysctl(struct sysctl_req *req, struct sysctl_oid *oidp, int *error)
{
	int v = 0;
	*error = sysctl_handle_int(oidp, &v, 0, req);
	if (*error != 0 || req->newptr == nullptr)
		return nullptr;
	rnh_t *nh = v > 0 ? rnh_lookup_check((uint32_t)v) : nullptr;
	if (!is_multirt(nh) && !is_mc_comp(nh)) {
		*error = ENOENT;
		return nullptr;
	}
	return nh;
}

int sysctl_change_ack(SYSCTL_HANDLER_ARGS)
{
	int error;
	rnh_t *nh = nh_of_sysctl(req, oidp, &error);
	if (nh == nullptr)
		return error;
	// Calls the state machine directly, without the MNH_ACK_EXPECTED test of mnh_ifstate_nh_ack,
	// so it can reach mnh_change_ack in states a real acknowledgement would not.
	if (is_multirt(nh))
		mnh_change_ack(nh);
	else if (rnh_mc_comp_ifstate_nh_ack != nullptr)
		rnh_mc_comp_ifstate_nh_ack(nh, 0);
	return 0;
}

int sysctl_indirect_ack(SYSCTL_HANDLER_ARGS)
{
	int error;
	rnh_t *nh = nh_of_sysctl(req, oidp, &error);
	if (nh == nullptr)
		return error;
	if (is_multirt(nh))
		mnh_indirect_ack(nh);
	else if (rnh_mc_comp_ifstate_nh_ack != nullptr)
		rnh_mc_comp_ifstate_nh_ack(nh, 1);
	return 0;
}

int sysctl_member_change(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	return ifl_by_index((uint32_t)v) != nullptr ? 0 : ENOENT;
}

int sysctl_in_flight(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	// Reading has no effect. Writing a number, whatever its value, runs the sweep.
	if (error != 0 || req->newptr == nullptr)
		return error;
	mnh_in_flight();
	return 0;
}

} // namespace

SYSCTL_NODE(_debug, OID_AUTO, net, CTLFLAG_RW, nullptr, "network debugging");
SYSCTL_PROC(_debug_net, OID_AUTO, mnh_change_ack, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_change_ack, "I", "Test - Generate a multicast change ack");
SYSCTL_PROC(_debug_net, OID_AUTO, mnh_indirect_ack, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_indirect_ack, "I", "Test - Generate a multicast indirect ack");
SYSCTL_PROC(_debug_net, OID_AUTO, mnh_member_change, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_member_change, "I", "Test - membership change");
SYSCTL_PROC(_debug_net, OID_AUTO, mnh_in_flight, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_in_flight, "I", "Test - Generate a multicast indirect ack");

extern "C" {

// Formats into a fixed buffer, so text beyond 254 characters is cut off. The result is then passed
// as an argument to "%s", which keeps percent signs in it from being read as a format.
void mnh_ifstate_log(const char *fmt, ...)
{
	char buf[255];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof buf, fmt, ap);
	va_end(ap);
	rts_ifstate_log_producer(8, buf, "%s", buf);
}

// Op 0 looks up an existing multirt by index and op 1 finds or creates the one for a list. Other
// values give EINVAL. The layer-2 flag of the request is ignored for IPv6.
int mnh_mnhrequest(uint32_t index, int op, const struct iflt_find_rec *rec, rnh_t **out,
		   uint8_t lrid, mnh_output_fn output, uint8_t af)
{
	check_af(af);
	bool l2 = af != AF_INET6 && rec != nullptr && (rec->ir_flag & MNH_REQ_L2);
	ift *t = table_for(af, l2);
	if (out == nullptr)
		return EINVAL;
	switch (op) {
	case 0: {
		if (index == 0)
			return EINVAL;
		rnh_t *nh = rnh_lookup_check(index);
		// The output function has to match as well: a multirt made for another one is reported as
		// not found, and *out is left untouched.
		if (!is_multirt(nh) || nh->rnh_output != output)
			return ERR_NOT_MULTIRT;
		*out = nh;
		return 0;
	}
	case 1:
		return add(index, rec, out, lrid, output, af, t, l2);
	default:
		return EINVAL;
	}
}

// Builds a multirt with its children. With insert set it also enters the list's table; standbys
// pass 0, because the active one still owns the key. Returns null on failure, with nothing left
// allocated or counted.
rnh_t *mnh_nhalloc(uint32_t index, int insert, uint8_t lrid, struct ifle *entry, ift *table,
		   mnh_output_fn output, uint8_t af, uint32_t nchildren)
{
	rnh_t *nh = rnh_alloc2(sizeof(struct mnh), index, RNH_SCOPE_REGULAR);
	if (nh == nullptr)
		return nullptr;
	if (mnh_child_alloc(nh, af, entry, nchildren) != 0 ||
	    (insert && ift_insert(table, nh, entry->ifle_index) != 0)) {
		// The entry's reference has not been taken yet, so freeing the next hop and the children
		// made so far undoes everything. The 0 says that nobody was told of them.
		mnh_rnh_free(nh, 0);
		return nullptr;
	}
	nh->rnh_output = output;
	nh->rnh_free_fn = mnh_mnhfree;
	set_home(nh, lrid, af);
	nh->rnh_type = RNH_MULTIRT;
	nh->rnh_flags = RNHF_REFCNT;
	nh->rnh_af = af;
	as_mnh(nh)->mnh_iflt = entry;
	// Held for the life of the next hop and given back by iflt_free in mnh_mnhfree.
	entry->ifle_refcnt++;
	// Comes last because the children copy the output function, table and family set above.
	mnh_child_init(nh, af);
	return nh;
}

// Allocates the children, on a replica with the indexes the master chose. A failure may leave some
// of them in place; the caller frees those through mnh_rnh_free.
int mnh_child_alloc(rnh_t *nh, uint8_t af, struct ifle *, uint32_t count)
{
	struct mnh *m = as_mnh(nh);
	m->mnh_num_children = 0;
	if (!platform_has_mcast_ext)
		return 0;
	check_af(af);
	// At least two children are made: a count of 0 or 1 becomes 2, while 5 stays 5. More than
	// MNH_MAX_CHILDREN is refused before the first allocation.
	uint32_t n = count > 2 ? count : 2;
	if (n > MNH_MAX_CHILDREN)
		return EINVAL;
	for (uint32_t i = 0; i < n; i++) {
		uint32_t index = 0;
		if (IS_REPLICATED()) {
			if (int e = replicated_child_index(nh, af, i, &index))
				return e;
		}
		rnh_t *c = rnh_alloc2(sizeof(rnh_t), index, RNH_SCOPE_REGULAR);
		if (c == nullptr)
			return ENOMEM;
		m->mnh_children[i] = c;
		// Raised after each child is stored, so after a failure at i = 1 the count is 1 and the
		// clean-up frees exactly that one.
		m->mnh_num_children = i + 1;
	}
	return 0;
}

void mnh_child_init(rnh_t *nh, uint8_t af)
{
	check_af(af);
	struct mnh *m = as_mnh(nh);
	for (uint32_t i = 0; i < m->mnh_num_children; i++) {
		rnh_t *c = m->mnh_children[i];
		c->rnh_type = RNH_MCHILD;
		c->rnh_output = nh->rnh_output;
		c->rnh_table_id = nh->rnh_table_id;
		c->rnh_iff = nh->rnh_iff;
		// Children carry no RNHF_REFCNT. They live and die with their multirt, through
		// mnh_rnh_free.
		c->rnh_flags = 0;
		c->rnh_af = af;
	}
}

// Starts a make-before-break on the master: a standby is built beside the active next hop, which
// goes on forwarding until the standby is acknowledged. If a swap is already under way the request
// is remembered as MNH_CHG_PENDING, and one restart afterwards covers however many requests came
// in meanwhile.
void mnh_change(uint32_t index)
{
	if (index == 0 || IS_REPLICATED())
		return;
	rnh_t *nh = rnh_lookup_check(index);
	if (nh == nullptr)
		return;
	if (is_mc_comp(nh)) {
		if (rnh_mc_comp_change != nullptr)
			rnh_mc_comp_change(nh);
		return;
	}
	// Without an indirect next hop there is nothing whose forwarding could be moved, so such a
	// multirt is left as it is.
	struct mnh *m = as_mnh(nh);
	if (!is_multirt(nh) || m->mnh_indr_nh == nullptr)
		return;
	struct mnh *l = m->mnh_linked != nullptr ? as_mnh(m->mnh_linked) : nullptr;
	if (m->mnh_state & MNH_CHG_PENDING) {
		mnh_stats.chg_pending++;
		return;
	}
	// A standby is already built from the older membership. mnh_change_ack sees the mark, drops
	// that standby and starts again.
	if (m->mnh_state & MNH_DEACTIVATING) {
		mnh_stats.chg_deactivating++;
		m->mnh_state |= MNH_CHG_PENDING;
		return;
	}
	// Still waiting for its indirect acknowledgement: a standby built now
	// would replace the link to the one it is taking over from.
	if (m->mnh_state & MNH_ACTIVATING) {
		mnh_stats.chg_activating++;
		m->mnh_state |= MNH_CHG_PENDING;
		return;
	}
	if (l != nullptr && (l->mnh_state & MNH_CHG_PENDING)) {
		mnh_stats.chg_pending_other++;
		return;
	}
	// The index names the old half of a swap whose successor awaits the indirect acknowledgement.
	// The mark goes on the successor, since that is the one mnh_indirect_ack will restart.
	if (l != nullptr && (l->mnh_state & MNH_ACTIVATING)) {
		l->mnh_state |= MNH_CHG_PENDING;
		mnh_stats.chg_other_activating++;
		return;
	}
	m->mnh_state |= MNH_DEACTIVATING;
	uint8_t lrid = nh->rnh_iff != nullptr && nh->rnh_iff->iff_ifl != nullptr
			       ? nh->rnh_iff->iff_ifl->ifl_lr_id
			       : 255;
	rnh_t *s = mnh_nhalloc(0, 0, lrid, m->mnh_iflt, table_of(nh), nh->rnh_output,
			       nh->rnh_af, m->mnh_num_children);
	if (s == nullptr) {
		kern_log(LOG_ERR, "mnh_nhalloc failed in mnh_change()\n");
		// Undone so that a later change can try again. Left set, it would turn later calls into
		// mere pending marks with no acknowledgement to come.
		m->mnh_state &= (uint16_t)~MNH_DEACTIVATING;
		return;
	}
	link_standby(nh, s);
	// Follows link_standby, which rewrites the state word, and precedes attach, so that an
	// acknowledgement of the standby finds the bit set.
	as_mnh(s)->mnh_ack_count = 0;
	as_mnh(s)->mnh_state |= MNH_ACK_EXPECTED;
	s->rnh_pfe = 1;
	attach(s, nh->rnh_af);
	mnh_stats.standby_alloc++;
}

// Entry point for acknowledgements: kind 0 is for the standby itself, kind 1 for the change of the
// indirect next hop. An acknowledgement that was not expected is dropped before it is counted.
void mnh_ifstate_nh_ack(rnh_t *nh, int kind)
{
	if (nh == nullptr)
		return;
	if (is_mc_comp(nh)) {
		if (rnh_mc_comp_ifstate_nh_ack != nullptr)
			rnh_mc_comp_ifstate_nh_ack(nh, kind);
		return;
	}
	if (!is_multirt(nh))
		return;
	struct mnh *m = as_mnh(nh);
	// With composites enabled the second acknowledgement is passed to the composite this multirt
	// belongs to. The multirt's own handling follows only if it expects an acknowledgement too.
	if (mc_comp_enabled() && kind == 1) {
		if (m->mnh_comp == nullptr)
			return;
		if (rnh_mc_comp_ifstate_nh_ack != nullptr)
			rnh_mc_comp_ifstate_nh_ack(m->mnh_comp, 1);
	}
	if (!(m->mnh_state & MNH_ACK_EXPECTED))
		return;
	m->mnh_ack_count++;
	if (kind == 0) {
		mnh_stats.ack0_received++;
		mnh_change_ack(nh);
	} else if (kind == 1) {
		mnh_stats.ack1_received++;
		mnh_indirect_ack(nh);
	}
}

// First acknowledgement, for the standby p. Its partner q is still the active one. Normally p
// takes over through activate; if the membership changed again in the meantime, p is thrown away
// and a new standby is built.
void mnh_change_ack(rnh_t *p)
{
	if (IS_REPLICATED())
		return;
	mnh_stats.change_ack++;
	KASSERT(is_multirt(p), ("rnh->rnh_type == RNH_MULTIRT"));
	struct mnh *pm = as_mnh(p);
	rnh_t *q = pm->mnh_linked;
	if (q == nullptr) {
		// Only the test switch can name one without a partner: nothing
		// to swap with.
		pm->mnh_state &= (uint16_t)~MNH_ACK_EXPECTED;
		kern_log(LOG_DEBUG, "%s: nh %d has no linked nh\n", "mnh_change_ack", p->rnh_index);
		return;
	}
	// Both checks return before MNH_ACK_EXPECTED is cleared, so an acknowledgement at the wrong
	// moment leaves the state words as they were.
	if (!active_or_standby(q)) {
		log_state("%s: old nh %d is not in active or standby state current state %#x new nh "
			  "id %d current state %#x\n",
			  q, p);
		return;
	}
	if (!active_or_standby(p)) {
		log_state("%s: nh %d is not in active or standby state current state %#x old nh id "
			  "%d old state %#x\n",
			  p, q);
		return;
	}
	pm->mnh_state &= (uint16_t)~MNH_ACK_EXPECTED;
	struct mnh *qm = as_mnh(q);
	if (qm->mnh_state & MNH_CHG_PENDING) {
		// DEACTIVATING has to go as well, or mnh_change would take the restart for a change during
		// a swap and merely mark it pending again.
		qm->mnh_state &= (uint16_t)~(MNH_CHG_PENDING | MNH_DEACTIVATING | MNH_ACK_EXPECTED);
		mnh_stats.restart_at_change_ack++;
		// Run before p is freed: q is then linked to the new standby, and mnh_mnhfree(p), which
		// clears q's link only if it still names p, leaves the new pair intact.
		mnh_change(q->rnh_index);
		mnh_mnhfree(p);
		return;
	}
	if (qm->mnh_indr_nh != nullptr) {
		activate(p, q);
		return;
	}
	mnh_stats.activated_no_indr++;
	release_if_unreferenced(q);
}

// Second acknowledgement: traffic has moved to p, so p becomes active, the units are told to
// replace the old one with it, and the old one loses its reference.
void mnh_indirect_ack(rnh_t *p)
{
	if (IS_REPLICATED())
		return;
	mnh_stats.indirect_ack++;
	struct mnh *pm = as_mnh(p);
	pm->mnh_state &= (uint16_t)~MNH_ACK_EXPECTED;
	// A repeated acknowledgement ends here; going on would inform the units again.
	if (pm->mnh_state & MNH_ACTIVE)
		return;
	pm->mnh_state = (uint16_t)((pm->mnh_state & ~(MNH_ACTIVATING | MNH_ACK_EXPECTED)) |
				   MNH_ACTIVE);
	rnh_t *l = pm->mnh_linked;
	mnh_inform(p, l, 0);
	// Cleared before the reference is dropped, since the old next hop may be freed by that. The
	// link must also be gone before the restart below, so that mnh_change sees no unfinished
	// partner.
	pm->mnh_linked = nullptr;
	if (l != nullptr)
		rnh_unref(l);
	if (pm->mnh_state & MNH_CHG_PENDING) {
		pm->mnh_state &= (uint16_t)~MNH_CHG_PENDING;
		mnh_stats.restart_at_indirect_ack++;
		mnh_change(p->rnh_index);
	}
}

// Records the indirect next hop that forwards through p. On a replica this is also the whole swap:
// a standby becomes active in one step, with no acknowledgements, because the master has already
// gone through them.
void mnh_set_active(rnh_t *p, rnh_t *indr)
{
	struct mnh *pm = as_mnh(p);
	pm->mnh_indr_nh = indr;
	if (!IS_REPLICATED() || !(pm->mnh_state & MNH_STANDBY))
		return;
	// Drops every bit but the layer-2 and indirect-acknowledgement marks, so no part of the swap's
	// state survives.
	pm->mnh_state = (uint16_t)(MNH_ACTIVE | (pm->mnh_state & (MNH_L2 | MNH_INDR_ACK)));
	p->rnh_kflags &= ~MNH_KF_STANDBY;
	rnh_t *l = pm->mnh_linked;
	if (l != nullptr) {
		struct mnh *lm = as_mnh(l);
		// The layer-2 mark stays: it names the list table the entry
		// goes back to.
		lm->mnh_state = (uint16_t)(MNH_STANDBY | (lm->mnh_state & MNH_L2));
		l->rnh_kflags |= MNH_KF_STANDBY;
		lm->mnh_linked = nullptr;
	}
	table_replace(p);
	// The link is still needed here as the old next hop to replace in the unit lists; it is
	// cleared afterwards.
	mnh_inform(p, l, 0);
	pm->mnh_linked = nullptr;
}

// Tells every unit on the outgoing list that nh replaces other, or with del that they go. The list
// is taken from nh, or from other when nh is null. Nothing is sent while multicast composites are
// enabled.
void mnh_inform(rnh_t *nh, rnh_t *other, int del)
{
	if (mc_comp_enabled())
		return;
	rnh_t *owner = nh != nullptr ? nh : other;
	struct ifle *e = owner != nullptr && is_multirt(owner) ? as_mnh(owner)->mnh_iflt : nullptr;
	if (e == nullptr)
		return;
	for (uint32_t i = 0; i < e->ifle_count; i++) {
		ifl_t *ifl = ifl_by_index(e->ifle_ifl_index[i]);
		// For a stacked unit the one ifl_get_uifl returns is informed instead. It may be null,
		// hence the second test.
		if (ifl != nullptr && ifl->ifl_encaps == IFL_ENCAPS_STACKED)
			ifl = ifl_get_uifl(ifl);
		if (ifl != nullptr)
			mnh_inform_ifl_subsystem(ifl, nh, other, del);
	}
}

// Each unit's membership list: the multirt next hops the unit was told
// of, so that a change of the unit's members restarts them.
namespace {
// Looked up by unit index rather than by pointer. The list is embedded, so its address is valid
// only until mnh_ifl_gone frees the structure.
struct unit_list {
	unit_list *next;
	uint32_t index;
	struct mnh_list list;
};
unit_list *unit_lists;
} // namespace

// Without create a unit that has no list yet yields null. With it the allocation may sleep.
struct mnh_list *mnh_ifl_list(ifl_t *ifl, int create)
{
	if (ifl == nullptr)
		return nullptr;
	for (unit_list *u = unit_lists; u != nullptr; u = u->next)
		if (u->index == ifl->ifl_index)
			return &u->list;
	if (!create)
		return nullptr;
	auto *u = (unit_list *)malloc(sizeof(unit_list), M_DEVBUF, M_WAITOK | M_ZERO);
	u->index = ifl->ifl_index;
	mnh_init(&u->list);
	// Set after mnh_init, which clears the field.
	u->list.ml_ifl = ifl;
	u->next = unit_lists;
	unit_lists = u;
	return &u->list;
}

void mnh_ifl_gone(ifl_t *ifl)
{
	for (unit_list **up = &unit_lists; *up != nullptr; up = &(*up)->next) {
		unit_list *u = *up;
		if (u->index != ifl->ifl_index)
			continue;
		*up = u->next;
		// Has to come before the free, since on a replica an in-flight record may still point at
		// this embedded list.
		mnh_ifl_cleanup(&u->list);
		free(u, M_DEVBUF);
		return;
	}
}

// Keeps the driver and the unit's list in step. Adding or replacing creates the list when needed;
// deleting never does, and handles nh and other as two separate removals.
void mnh_inform_ifl_subsystem(ifl_t *ifl, rnh_t *nh, rnh_t *other, int del)
{
	if (!del) {
		call_inform(ifl, nh, other);
		if (nh != nullptr)
			mnh_attach(mnh_ifl_list(ifl, 1), ifl, nh, other);
		return;
	}
	struct mnh_list *list = mnh_ifl_list(ifl, 0);
	if (nh != nullptr) {
		call_inform(ifl, nullptr, nh);
		if (list != nullptr)
			mnh_attach(list, ifl, nullptr, nh);
	}
	if (other != nullptr) {
		call_inform(ifl, nullptr, other);
		if (list != nullptr)
			mnh_attach(list, ifl, nullptr, other);
	}
}

// A member's index stays taken (the owner-0 marker) until the multirt's
// record goes, which gives it back.
static void hold_member_index(rnh_t *nh)
{
	// The index is marked only if the next hop has no record of its own and the table still
	// resolves the index to it. An index that now belongs to something else is left alone.
	uint32_t idx = nh->rnh_index;
	if (nh->rnh_ifstate == nullptr && idx != 0 && nhid_lookup_idx(idx) == nh)
		nhid_invalidate_idx(0, idx);
}

void mnh_rnh_invalidate_free(rnh_t *nh)
{
	hold_member_index(nh);
	rnh_free(nh);
}

// Frees a multirt and its children. announced is 0 for one that failed during allocation, whose
// child indexes can be given up at once, and 1 on the normal path.
void mnh_rnh_free(rnh_t *nh, int announced)
{
	struct mnh *m = as_mnh(nh);
	uint32_t n = m->mnh_num_children;
	rnh_t *children[MNH_MAX_CHILDREN];
	// Copied because the array lies inside the multirt, which is gone after rnh_free while the
	// children are still to be freed.
	memcpy(children, m->mnh_children, n * sizeof(rnh_t *));
	// Held before the multirt goes: its record, freed at once when no
	// client lacks the delete, must find them held to give them back.
	for (uint32_t i = 0; announced && i < n; i++)
		hold_member_index(children[i]);
	rnh_free(nh);
	for (uint32_t i = 0; i < n; i++) {
		if (announced)
			mnh_rnh_invalidate_free(children[i]);
		else
			rnh_free(children[i]);
	}
}

// Release function of a multirt. It withdraws the next hop from the units, undoes the link to a
// partner, leaves the list's table and finally gives the list entry back.
void mnh_mnhfree(rnh_t *nh)
{
	check_af(nh->rnh_af);
	KASSERT(is_multirt(nh), ("rnh->rnh_type == RNH_MULTIRT"));
	struct mnh *m = as_mnh(nh);
	// A standby is not the one the units were told of, so it has nothing to withdraw.
	if (!(m->mnh_state & MNH_STANDBY)) {
		rnh_t *l = m->mnh_linked;
		// Freed between the two acknowledgements: the units still list the old next hop, as
		// mnh_indirect_ack has not replaced it yet. So the old one is withdrawn, and its reference
		// is dropped here in place of there.
		if ((m->mnh_state & MNH_ACTIVATING) && l != nullptr) {
			mnh_inform(l, nullptr, 1);
			m->mnh_linked = nullptr;
			rnh_unref(l);
		} else {
			mnh_inform(nh, nullptr, 1);
			release_if_unreferenced(l);
		}
	}
	// Read afresh, since a partner released above clears this link in its own pass through here. A
	// partner that has moved on to another next hop keeps its link.
	if (rnh_t *l = m->mnh_linked) {
		if (as_mnh(l)->mnh_linked == nh)
			as_mnh(l)->mnh_linked = nullptr;
	}
	m->mnh_linked = nullptr;
	KASSERT(nh->rnh_ifstate != nullptr, ("rnh->rnh_ifstate"));
	// The entry, list table and key are fetched now, because nh no longer exists when iflt_free
	// needs them.
	struct ifle *e = m->mnh_iflt;
	uint32_t list_table = list_table_of(nh);
	ift *t = table_of(nh);
	uint16_t key = e->ifle_index;
	// The lookup leaves the entry alone when another next hop has taken over the list's key.
	if ((m->mnh_state & MNH_ACTIVE) && ift_lookup(t, key) == nh)
		ift_remove(t, key);
	// The table reference goes with the next hop (RNHKF_TABLE_REF).
	mnh_rnh_free(nh, 1);
	(void)iflt_free(e, list_table);
}

void mnh_init(struct mnh_list *list)
{
	list->ml_first = nullptr;
	list->ml_lastp = &list->ml_first;
	list->ml_ifl = nullptr;
}

// Adds when nh_old is null, removes when nh_new is null, and otherwise replaces. A replacement
// reuses the node but moves it to the tail. On the master this is also where a unit's membership
// change is found to be complete.
void mnh_attach(struct mnh_list *list, ifl_t *ifl, rnh_t *nh_new, rnh_t *nh_old)
{
	if (nh_old == nullptr) {
		mnh_ifstate_log("%s: adding new %d , ifl %d\n", "mnh_attach",
				nh_new != nullptr ? nh_new->rnh_index : 0,
				ifl != nullptr ? ifl->ifl_index : 0);
		struct mnh_list_node *last = last_node(list);
		// Adding the next hop that is already last is ignored, so repeating the latest addition
		// does not make a second node.
		if (nh_new == nullptr || (last != nullptr && last->mln_nh == nh_new))
			return;
		auto *n = (struct mnh_list_node *)malloc(sizeof(struct mnh_list_node), M_DEVBUF,
							M_WAITOK | M_ZERO);
		n->mln_nh = nh_new;
		append(list, n);
		list->ml_ifl = ifl;
		return;
	}
	mnh_stats.attach_replace++;
	// Worth the longer walk only on the master while the unit is marked as changing.
	bool scan = !IS_REPLICATED() && list->ml_ifl != nullptr &&
		    (list->ml_ifl->ifl_kflags & IFL_KF_MCAST_CHANGE);
	if (scan)
		mnh_stats.attach_scan++;
	bool others = false;
	struct mnh_list_node *n = find_node(list, nh_old, scan, &others);
	if (n == nullptr) {
		mnh_stats.attach_not_found++;
		return;
	}
	unlink(list, n);
	uint32_t ifl_index = ifl_index_of(list);
	if (nh_new != nullptr) {
		mnh_ifstate_log("%s: replacing old %d with new %d, ifl %d\n", "mnh_attach",
				nh_old->rnh_index, nh_new->rnh_index, ifl_index);
		n->mln_nh = nh_new;
		append(list, n);
	} else {
		mnh_ifstate_log("%s: removing old %d, ifl %d\n", "mnh_attach", nh_old->rnh_index,
				ifl_index);
		free(n, M_DEVBUF);
	}
	// The unit's change ends with its last swap. If next hops 10 and 11 are both being replaced,
	// swapping 10 finds 11 pending and keeps the mark; swapping 11 finds none, clears it and
	// announces the unit.
	if (scan && !others) {
		list->ml_ifl->ifl_kflags &= (uint16_t)~IFL_KF_MCAST_CHANGE;
		ifl_change(list->ml_ifl, 1);
	}
}

// Empties the list but leaves it usable. On a replica its in-flight record goes first, as it would
// otherwise point at a list about to be freed.
void mnh_ifl_cleanup(struct mnh_list *list)
{
	if (IS_REPLICATED()) {
		if (struct mnh_flight *f = flight_of(list)) {
			flight_remove(f);
			mnh_stats.flight_dequeued++;
		}
	}
	while (struct mnh_list_node *n = list->ml_first) {
		list->ml_first = n->mln_next;
		free(n, M_DEVBUF);
	}
	list->ml_lastp = &list->ml_first;
}

// Handles a change of a unit's members. The master restarts its multirts and marks the unit until
// the swaps are done. A replica just tracks the start and end, so that a switchover in between can
// be finished by mnh_in_flight.
void mnh_report_membership_change(ifl_t *ifl, struct mnh_list *list, int start,
				  uint32_t options)
{
	if (ifl != nullptr && ifl->ifl_assoc != nullptr)
		(void)assoc_callback(ifl->ifl_assoc, ASSOC_EVENT_MEMBER_CHANGE);
	if (IS_REPLICATED()) {
		if ((options & 0x1) || list == nullptr || ifl == nullptr)
			return;
		// The unit's mark doubles as a record that the list is queued, so a second start adds no
		// second record and an end without a start does nothing.
		bool marked = (ifl->ifl_kflags & IFL_KF_MCAST_CHANGE) != 0;
		if (start && !marked) {
			ifl->ifl_kflags |= IFL_KF_MCAST_CHANGE;
			mnh_enqueue_in_flight(list);
		} else if (!start && marked) {
			ifl->ifl_kflags &= (uint16_t)~IFL_KF_MCAST_CHANGE;
			mnh_dequeue_in_flight(list);
		}
		return;
	}
	if (list == nullptr)
		return;
	bool any = false;
	for (struct mnh_list_node *n = list->ml_first; n != nullptr; n = n->mln_next) {
		// A next hop without a home family is not restarted, and a unit with no others is neither
		// marked nor announced.
		if (n->mln_nh->rnh_iff == nullptr)
			continue;
		mnh_change(n->mln_nh->rnh_index);
		any = true;
	}
	if (any && ifl != nullptr) {
		ifl->ifl_kflags |= IFL_KF_MCAST_CHANGE;
		ifl_change(ifl, 1);
	}
}

// Does not look for an existing record of the list; the caller's mark on the unit prevents
// duplicates.
void mnh_enqueue_in_flight(struct mnh_list *list)
{
	KASSERT(IS_REPLICATED(), ("IS_REPLICATED()"));
	auto *f = (struct mnh_flight *)malloc(sizeof(struct mnh_flight), M_DEVBUF, M_WAITOK | M_ZERO);
	f->mf_list = list;
	f->mf_next = mnh_flight_list;
	f->mf_prevp = &mnh_flight_list;
	if (mnh_flight_list != nullptr)
		mnh_flight_list->mf_prevp = &f->mf_next;
	mnh_flight_list = f;
	mnh_stats.flight_enqueued++;
}

void mnh_dequeue_in_flight(struct mnh_list *list)
{
	if (struct mnh_flight *f = flight_of(list)) {
		flight_remove(f);
		mnh_stats.flight_dequeued++;
	}
}

// Finishes at switchover what the former master left half done. For each queued list it clears the
// swap state of the next hops, then reports the end of the change. That report uses start 0, which
// queues nothing, so the loop comes to an end.
void mnh_in_flight(void)
{
	mnh_stats.flight_sweeps++;
	while (struct mnh_flight *f = mnh_flight_list) {
		struct mnh_list *list = f->mf_list;
		for (struct mnh_list_node *n = list->ml_first; n != nullptr; n = n->mln_next)
			settle(n->mln_nh, list);
		mnh_stats.flight_done++;
		// Off the list first: on a master the report changes the
		// next hops again.
		flight_remove(f);
		// On a replica this clears the unit's mark. On a new master it runs mnh_change for the
		// list, which builds standbys from the current membership.
		mnh_report_membership_change(list->ml_ifl, list, 0, 0);
	}
}

void mnh_handle_in_flight(void)
{
	mnh_in_flight();
}

// For IPv4, kind 1 searches the layer-2 table alone and kind 2 tries it after the plain one; other
// kinds stay with the plain table. IPv6 ignores kind, and other families give null.
rnh_t *mnh_getmnh(uint16_t list_index, uint8_t af, int kind)
{
	if (af == AF_INET6)
		return (rnh_t *)ift_lookup(&ip6_nhmulti_table, list_index);
	if (af != AF_INET)
		return nullptr;
	if (kind == 1)
		return (rnh_t *)ift_lookup(&ip_nhmulti_l2_table, list_index);
	auto *nh = (rnh_t *)ift_lookup(&ip_nhmulti_table, list_index);
	if (nh == nullptr && kind == 2)
		nh = (rnh_t *)ift_lookup(&ip_nhmulti_l2_table, list_index);
	return nh;
}

// Uses kind 0, so an IPv4 layer-2 multirt is not found here.
rnh_t *mnh_getinh(uint16_t list_index, uint8_t af)
{
	rnh_t *nh = mnh_getmnh(list_index, af, 0);
	return nh != nullptr ? as_mnh(nh)->mnh_indr_nh : nullptr;
}

rnh_t *mnh_get_indr_nh(const rnh_t *nh)
{
	if (is_multirt(nh))
		return as_mnh(nh)->mnh_indr_nh;
	if (is_mc_comp(nh) && rnh_mc_comp_get_indr != nullptr)
		return rnh_mc_comp_get_indr(nh);
	return nullptr;
}

struct ifle *mnh_iflist(const rnh_t *nh)
{
	return is_multirt(nh) ? as_mnh(nh)->mnh_iflt : nullptr;
}

// Smallest MTU among the units that exist and have the next hop's family: 9000, 1500 and 1400 give
// 1400. Returns 0 when no unit qualifies, and best uses the same 0 to mean none seen yet.
uint32_t mnh_minmtu(const rnh_t *nh)
{
	if (!is_multirt(nh) || nh->rnh_af < 1 || nh->rnh_af > 75)
		return 0;
	const struct ifle *e = as_mnh(nh)->mnh_iflt;
	uint32_t best = 0;
	for (uint32_t i = 0; e != nullptr && i < e->ifle_count; i++) {
		ifl_t *ifl = ifl_by_index(e->ifle_ifl_index[i]);
		if (ifl == nullptr || iff_find(ifl, nh->rnh_af) == nullptr)
			continue;
		if (best == 0 || ifl->ifl_mtu < best)
			best = ifl->ifl_mtu;
	}
	return best;
}

// True if either half of a pair is in the middle of a swap. The const is cast away for mbb_fields,
// but the state is only read here.
int mnh_still_pending(const rnh_t *nh)
{
	uint16_t *state;
	rnh_t **linked;
	if (nh == nullptr || !mbb_fields((rnh_t *)nh, &state, &linked))
		return 0;
	if (is_pending_state(*state))
		return 1;
	uint16_t *ls;
	rnh_t **ll;
	return *linked != nullptr && mbb_fields(*linked, &ls, &ll) && is_pending_state(*ls);
}

int mnh_is_mbb_in_progress(const rnh_t *nh)
{
	if (nh == nullptr)
		return 0;
	// For a multirt the link alone decides, whatever the state bits say, so this can be true where
	// mnh_still_pending is false.
	if (is_multirt(nh))
		return as_mnh(nh)->mnh_linked != nullptr;
	return rnh_mc_comp_is_mbb_in_progress != nullptr && rnh_mc_comp_is_mbb_in_progress(nh);
}

// The mark lives in the state word. It survives mnh_set_active on a replica, while link_standby
// wipes it from a new standby.
void set_indr_mnh_ack(rnh_t *nh, int on)
{
	if (!is_multirt(nh))
		return;
	if (on)
		as_mnh(nh)->mnh_state |= MNH_INDR_ACK;
	else
		as_mnh(nh)->mnh_state &= (uint16_t)~MNH_INDR_ACK;
}

int is_indr_mnh_ack(const rnh_t *nh)
{
	return is_multirt(nh) && (as_mnh(nh)->mnh_state & MNH_INDR_ACK) != 0;
}

uint16_t mnh_get_flags(const rnh_t *nh)
{
	return is_multirt(nh) ? as_mnh(nh)->mnh_state : 0;
}

// Releases the tables, the in-flight records and the counters. The next hops and the units'
// membership lists are not freed here.
void mnh_tables_fini(void)
{
	itable16_release(&ip_nhmulti_table);
	itable16_release(&ip_nhmulti_l2_table);
	itable16_release(&ip6_nhmulti_table);
	while (mnh_flight_list != nullptr)
		flight_remove(mnh_flight_list);
	memset(&mnh_stats, 0, sizeof mnh_stats);
}

} // extern "C"
