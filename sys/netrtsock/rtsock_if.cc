// Interface families of the routing socket: reporter arrays, reports, and
// the replication records of the interface objects.

#include "netrtsock/rtsock_if.h"

#include "dev/qvthost/qvthost.h"
#include "net/route.h"

#include "net/if_var.h"
#include "net/nhid.h"
#include "net/rnh.h"
#include "net/rt_table.h"
#include "sys/systm.h"

// Keeps two kinds of bookkeeping between network objects and the routing socket. Each object
// family has a fixed array of listener callbacks, filled by its register function and run
// synchronously by its report functions, which pass the object and up to three family-specific
// words. Separately, an object can hold a replication record through a pointer slot: attach
// creates it, change counts and accumulates what happened, and detach cuts it loose, freeing it
// only when it has no clients. The extern "C" functions are mostly thin wrappers that pick the
// array or the slot.
MALLOC_DEFINE(M_RTSIFSTATE, "rts_ifstate", "routing-socket replication records");

namespace {

// Returns 1 when the array changed and 0 when it is full or the pair is not found; this is not an
// errno. Duplicates are not checked: a pair registered twice takes two entries and is called
// twice, and each remove takes out only the first match.
int reg(struct rts_reporter *arr, int *count, int remove, rts_reporter_fn fn, void *arg)
{
	if (!remove) {
		if (*count >= RTS_REPORTERS_MAX)
			return 0;
		arr[(*count)++] = {fn, arg};
		return 1;
	}
	for (int i = 0; i < *count; i++) {
		if (arr[i].rr_fn == fn && arr[i].rr_arg == arg) {
			// Later entries move down one, so the first *count entries stay dense and in
			// registration order. Removing A from {A, B, C} leaves {B, C, empty} and a count of 2.
			for (int j = i + 1; j < *count; j++)
				arr[j - 1] = arr[j];
			arr[--*count] = {nullptr, nullptr};
			return 1;
		}
	}
	return 0;
}

// Calls the listeners in registration order and returns the result of the last one, or 0 when
// there are none; earlier results are overwritten. The meaning of a, b and c is set by each
// family's wrapper, and unused words are 0.
int report(struct rts_reporter *arr, int count, int event, void *obj, uintptr_t a = 0,
	   uintptr_t b = 0, uintptr_t c = 0)
{
	int r = 0;
	// A reporter may unregister itself: take a copy first.
	struct rts_reporter copy[RTS_REPORTERS_MAX];
	for (int i = 0; i < count; i++)
		copy[i] = arr[i];
	// The count was passed by value and the entries were copied, so a listener added or removed
	// during this pass takes effect from the next report.
	for (int i = 0; i < count; i++)
		r = copy[i].rr_fn(copy[i].rr_arg, event, obj, a, b, c);
	return r;
}

struct rts_ifstate *ifs_new(uint8_t type, void *obj)
{
	// M_NOWAIT makes the allocation fail rather than sleep, which is why an attach can return
	// ENOMEM. M_ZERO starts the flags, change count, mask and client count at zero.
	auto *s = (struct rts_ifstate *)malloc(sizeof(struct rts_ifstate), M_RTSIFSTATE,
					       M_NOWAIT | M_ZERO);
	if (s == nullptr)
		return nullptr;
	s->ifs_type = type;
	s->ifs_obj = obj;
	return s;
}

int ifs_attach(struct rts_ifstate **slot, uint8_t type, void *obj)
{
	if (*slot != nullptr) {
		// A re-attached object keeps its record; the delete is withdrawn.
		(*slot)->ifs_flags &= (uint16_t)~RTS_IFSTATE_ID_PENDING_DEL;
		(*slot)->ifs_obj = obj;
		return 0;
	}
	*slot = ifs_new(type, obj);
	return *slot == nullptr ? ENOMEM : 0;
}

// Changes accumulate until something else resets them: masks 0x1 and then 0x4 leave ifs_mask with
// both bits (0x5) and raise ifs_changes by two. A mask of 0 only counts the change. ENOENT means
// the object has no record.
int ifs_change(struct rts_ifstate *s, uint32_t mask)
{
	if (s == nullptr)
		return ENOENT;
	s->ifs_changes++;
	s->ifs_mask |= mask;
	return 0;
}

// The record leaves the object; with no client to give the delete to it
// goes at once.
void ifs_detach(struct rts_ifstate **slot)
{
	// The slot is emptied whether or not the record is freed, so a second detach does nothing and
	// a later attach makes a new record.
	struct rts_ifstate *s = *slot;
	if (s == nullptr)
		return;
	*slot = nullptr;
	s->ifs_flags |= RTS_IFSTATE_ID_PENDING_DEL;
	// A record kept for its clients can outlive the object, so it must not go on pointing at it.
	s->ifs_obj = nullptr;
	if (s->ifs_clients == 0)
		free(s, M_RTSIFSTATE);
}

} // namespace

extern "C" {

uint32_t ifstate_all_clients_mask;
uint32_t ifstate_client_count;

// The family name is pasted straight in front of the suffix, so ifd gives rts_ifdreporters, and
// stats_ needs its own underscore to give rts_stats_reporters. Mind the near twins: ifa gives
// rts_ifalisteners, while ifal gives rts_ifallisteners.
#define RTS_FAMILY(f)                                                           \
	struct rts_reporter rts_##f##reporters[RTS_REPORTERS_MAX];             \
	int rts_##f##listeners;                                                 \
	int rts_##f##register(int remove, rts_reporter_fn fn, void *arg)        \
	{                                                                       \
		return reg(rts_##f##reporters, &rts_##f##listeners, remove, fn, arg); \
	}
RTS_FAMILY(ifd)
RTS_FAMILY(ifl)
RTS_FAMILY(iff)
RTS_FAMILY(ifa)
RTS_FAMILY(ifal)
RTS_FAMILY(iffl)
RTS_FAMILY(ifvc)
RTS_FAMILY(ifvp)
RTS_FAMILY(ifdalm)
RTS_FAMILY(stats_)
RTS_FAMILY(nh)
RTS_FAMILY(rtb)
RTS_FAMILY(ifrtb)
RTS_FAMILY(rt)
RTS_FAMILY(rtif)
RTS_FAMILY(rtc)
#undef RTS_FAMILY

int rts_ifdreport(int event, struct ifd *ifd, uint32_t mask)
{
	return report(rts_ifdreporters, rts_ifdlisteners, event, ifd, mask);
}
int rts_iflreport(int event, struct ifl *ifl, uint32_t mask)
{
	return report(rts_iflreporters, rts_ifllisteners, event, ifl, mask);
}
int rts_iffreport(int event, struct iff *iff)
{
	return report(rts_iffreporters, rts_ifflisteners, event, iff);
}
int rts_ifareport(int event, struct ifa *ifa)
{
	return report(rts_ifareporters, rts_ifalisteners, event, ifa);
}
int rts_ifalreport(int event, struct ifa *ifa)
{
	return report(rts_ifalreporters, rts_ifallisteners, event, ifa);
}
int rts_ifflreport(int event, struct iff *iff)
{
	return report(rts_ifflreporters, rts_iffllisteners, event, iff);
}
int rts_ifvcreport(int event, struct ifvc *ifvc, int arg)
{
	// The cast sign-extends, so a listener must convert the word back to int to see a negative arg
	// again.
	return report(rts_ifvcreporters, rts_ifvclisteners, event, ifvc, (uintptr_t)arg);
}
int rts_ifvpreport(int event, struct ifvp *ifvp, int arg)
{
	return report(rts_ifvpreporters, rts_ifvplisteners, event, ifvp, (uintptr_t)arg);
}
int rts_ifdalmreport(int event, struct ifd *ifd, uint32_t a, uint32_t b, uint32_t c)
{
	return report(rts_ifdalmreporters, rts_ifdalmlisteners, event, ifd, a, b, c);
}
int rts_stats_report(int event, int kind, struct ifl *ifl, int arg)
{
	return report(rts_stats_reporters, rts_stats_listeners, event, ifl, (uintptr_t)kind,
		      (uintptr_t)arg);
}
// The kernel's own changes go to the same listeners, marked with the
// kernel as sender in the third argument.
int rts_ifl_kern_report(int event, struct ifl *ifl, uint32_t mask)
{
	return report(rts_iflreporters, rts_ifllisteners, event, ifl, mask, 1);
}
int rts_iff_kern_report(int event, struct iff *iff)
{
	// The explicit 0 fills the place where units carry their mask, so that the sender mark sits in
	// the same word for both families.
	return report(rts_iffreporters, rts_ifflisteners, event, iff, 0, 1);
}

int rts_ifd_ifstate_attach(struct ifd *ifd)
{
	return ifs_attach(&ifd->ifd_ifstate, RTS_IFSTATE_IFD, ifd);
}
int rts_ifd_ifstate_change(struct ifd *ifd, uint32_t mask, void *extra)
{
	(void)extra; // the alarm record is read when clients exist
	return ifs_change(ifd->ifd_ifstate, mask);
}
void rts_ifd_ifstate_detach(struct ifd *ifd)
{
	ifs_detach(&ifd->ifd_ifstate);
}
int rts_ifl_ifstate_attach(struct ifd *ifd, struct ifl *ifl)
{
	(void)ifd;
	return ifs_attach(&ifl->ifl_ifstate, RTS_IFSTATE_IFL, ifl);
}
int rts_ifl_ifstate_change(struct ifl *ifl, uint32_t mask)
{
	return ifs_change(ifl->ifl_ifstate, mask);
}
void rts_ifl_ifstate_detach(struct ifl *ifl, int a, int b)
{
	(void)a;
	(void)b;
	ifs_detach(&ifl->ifl_ifstate);
}
int rts_iff_ifstate_attach(struct ifl *ifl, struct iff *iff)
{
	(void)ifl;
	return ifs_attach(&iff->iff_ifstate, RTS_IFSTATE_IFF, iff);
}
int rts_iff_ifstate_change(struct iff *iff)
{
	return ifs_change(iff->iff_ifstate, 0);
}
void rts_iff_ifstate_detach(struct iff *iff)
{
	ifs_detach(&iff->iff_ifstate);
	// Runs after the detach, so iff_remove sees the family with its record slot already empty.
	iff_remove(iff);
}
int rts_ifa_ifstate_attach(struct ifa *ifa)
{
	return ifs_attach(&ifa->ifa_ifstate, RTS_IFSTATE_IFA, ifa);
}
int rts_ifa_ifstate_change(struct ifa *ifa, int code)
{
	return ifs_change(ifa->ifa_ifstate, (uint32_t)code);
}
void rts_ifa_ifstate_detach(struct ifa *ifa)
{
	ifs_detach(&ifa->ifa_ifstate);
}
int rts_ifvc_ifstate_change(struct ifvc *ifvc)
{
	// Nothing here attaches this record beforehand, so the first change creates it. That change is
	// then counted like any later one.
	if (ifvc->ifvc_ifstate == nullptr &&
	    ifs_attach(&ifvc->ifvc_ifstate, RTS_IFSTATE_IFVC, ifvc) != 0)
		return ENOMEM;
	return ifs_change(ifvc->ifvc_ifstate, 0);
}
void rts_ifvc_ifstate_detach(struct ifvc *ifvc)
{
	ifs_detach(&ifvc->ifvc_ifstate);
}
int rts_ifvp_ifstate_change(struct ifvp *ifvp)
{
	// Paths have no withdraw: only a record made elsewhere is changed.
	return ifs_change(ifvp->ifvp_ifstate, 0);
}

// On a replica the writer's id is the low byte of its last sender word.
int rts_ifstate_sender_rtsid(void)
{
	routecb_t *rtcb = current_rtcb;
	if (rtcb == nullptr)
		return 1;
	return IS_REPLICATED() ? rtcb->rtcb_vc_sender : rtcb->rtcb_sender_id;
}

int rts_nhreport(int event, struct rnh *nh)
{
	return report(rts_nhreporters, rts_nhlisteners, event, nh);
}
int rts_rtbreport(int event, struct rtb *rtb)
{
	return report(rts_rtbreporters, rts_rtblisteners, event, rtb);
}
int rts_ifrtbreport(int event, int af, uint32_t ifl_index, struct rtb *rtb)
{
	// The table is the reported object; the family and the unit index travel in the first two
	// words.
	return report(rts_ifrtbreporters, rts_ifrtblisteners, event, rtb, (uintptr_t)af,
		      ifl_index);
}
int rts_rnh_ifstate_attach(struct rnh *nh)
{
	return ifs_attach(&nh->rnh_ifstate, RTS_IFSTATE_RNH, nh);
}
int rts_rnh_ifstate_change(struct rnh *nh)
{
	return ifs_change(nh->rnh_ifstate, 0);
}
void rts_rnh_ifstate_detach(struct rnh *nh)
{
	struct rts_ifstate *s = nh->rnh_ifstate;
	if (s == nullptr)
		return;
	// With no client to give the delete to, the record goes now and
	// its index with it.
	bool goes = s->ifs_clients == 0;
	// The client count was read beforehand because this call may free the record. While clients
	// remain, the index stays taken.
	ifs_detach(&nh->rnh_ifstate);
	if (goes && nh->rnh_index != 0 && rnhtable != nullptr)
		nhid_remove_idx(nh->rnh_index);
}
// Routes: reports carry the table, the route and, for a change, the old
// route; a route's record follows it from object to object on a change.
int rts_rtreport(struct rtb *rtb, int event, struct rtentry *rt, struct rtentry *old_rt,
		 const void *extra)
{
	// The pointers travel as integers and the cast drops the const of extra, so a listener has to
	// cast each word back to its own type.
	return report(rts_rtreporters, rts_rtlisteners, event, rt, (uintptr_t)rtb,
		      (uintptr_t)old_rt, (uintptr_t)extra);
}
int rts_rtifreport(struct rtb *rtb, int event, struct rtentry *rt, struct rtentry *old_rt,
		   const void *extra)
{
	return report(rts_rtifreporters, rts_rtiflisteners, event, rt, (uintptr_t)rtb,
		      (uintptr_t)old_rt, (uintptr_t)extra);
}
int rts_rtcreport(struct rtb *rtb, int event, struct rtentry *rt, struct rtentry *old_rt,
		  const void *extra)
{
	return report(rts_rtcreporters, rts_rtclisteners, event, rt, (uintptr_t)rtb,
		      (uintptr_t)old_rt, (uintptr_t)extra);
}
int rts_rt_ifstate_attach(struct rtentry *rt, int af)
{
	(void)af;
	int e = ifs_attach(&rt->rt_ifstate, RTS_IFSTATE_RT, rt);
	// Also tested when the route kept an existing record; a failed test leaves the bit as it was.
	if (e == 0 && rts_is_ifs_no_add_del_cancel(rt, af) && rt->rt_ifstate != nullptr)
		rt->rt_ifstate->ifs_flags |= 0x8;
	return e;
}
int rts_rt_ifstate_change(struct rtentry *new_rt, struct rtentry *old_rt)
{
	if (old_rt != new_rt) {
		// The record is moved, not shared. Emptying the old slot keeps a later detach of old_rt
		// from flagging or freeing a record that now belongs to new_rt. When both are the same
		// route nothing moves.
		new_rt->rt_ifstate = old_rt->rt_ifstate;
		old_rt->rt_ifstate = nullptr;
		if (new_rt->rt_ifstate != nullptr)
			new_rt->rt_ifstate->ifs_obj = new_rt;
	}
	return ifs_change(new_rt->rt_ifstate, 0);
}
void rts_rt_ifstate_detach(struct rtentry *rt)
{
	ifs_detach(&rt->rt_ifstate);
}
int rts_rtb_ifstate_attach(struct rtb *rtb)
{
	return ifs_attach(&rtb->rtb_ifstate, RTS_IFSTATE_RTB, rtb);
}
int rts_rtb_ifstate_change(struct rtb *rtb)
{
	return ifs_change(rtb->rtb_ifstate, 0);
}
void rts_rtb_ifstate_detach(struct rtb *rtb)
{
	ifs_detach(&rtb->rtb_ifstate);
}
// Has the same effect as rts_rtb_ifstate_detach; whichever runs second finds the slot empty and
// returns.
void rts_rtb_af_ifstate_free(struct rtb *rtb)
{
	ifs_detach(&rtb->rtb_ifstate);
}

} // extern "C"
