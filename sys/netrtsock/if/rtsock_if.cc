// Interface families of the routing socket: reporter arrays, reports, and
// the replication records of the interface objects.

#include "netrtsock/if/rtsock_if.h"

#include "netrtsock/core/rtsock.h"
#include "netrtsock/if/rtsock_ifmsg.h"
#include "netrtsock/route/rtsock_ntbl.h"

#include "dev/qvthost/qvthost.h"
#include "net/route/route.h"

#include "net/if/if_var.h"
#include "net/if/ifl_idx_mgr.h"
#include "net/lookup/ift.h"
#include "net/nexthop/nhid.h"
#include "net/nexthop/rnh.h"
#include "net/route/rt_table.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/systm.h"

namespace {

// Adds or removes one reporter in a family's array and returns 1 when it did so, 0 when the array
// is full or no entry matches. Every registration call here, the macro-made ones and
// rts_reporters_reg, ends up in this function.
int reg(struct rts_reporter *arr, int *count, int remove, rts_reporter_fn fn, void *arg)
{
	if (!remove) {
		if (*count >= RTS_REPORTERS_MAX)
			return 0;
		arr[(*count)++] = {fn, arg};
		return 1;
	}
	// An entry is identified by function and argument together. Adding does not look for
	// duplicates, so a pair registered twice is called twice and takes two removals. Closing the
	// gap keeps the calling order: with three entries, removing the first moves entries 1 and 2
	// down to 0 and 1, clears slot 2 and leaves a count of 2.
	for (int i = 0; i < *count; i++) {
		if (arr[i].rr_fn == fn && arr[i].rr_arg == arg) {
			for (int j = i + 1; j < *count; j++)
				arr[j - 1] = arr[j];
			arr[--*count] = {nullptr, nullptr};
			return 1;
		}
	}
	return 0;
}

// Calls the listeners in registration order and returns the result of the last one; earlier
// results are dropped, and with no listener the result is 0. The meaning of a, b and c depends on
// the family, and words a family does not use are 0.
int report(struct rts_reporter *arr, int count, int event, void *obj, uintptr_t a = 0,
	   uintptr_t b = 0, uintptr_t c = 0)
{
	int r = 0;
	// A reporter may unregister itself: take a copy first.
	struct rts_reporter copy[RTS_REPORTERS_MAX];
	// The count was passed by value, so the loop below is fixed to the listeners present at the
	// start. One that is added by a listener during the loop first hears the next event.
	for (int i = 0; i < count; i++)
		copy[i] = arr[i];
	for (int i = 0; i < count; i++)
		r = copy[i].rr_fn(copy[i].rr_arg, event, obj, a, b, c);
	return r;
}

// A device, unit or family record leaves the peer store as it goes; the
// object that re-used its identity then has no older delete to wait for.
} // namespace

void rts_if_ifstate_free(struct ifstate *ifs)
{
	struct rts_obj_ifstate *r = RTS_OBJ_IFSTATE(ifs);
	// Index 0 means that the record holds none. The device and unit detach functions fill this
	// field, so their index stays taken until the record is freed and cannot go to a new object
	// while clients still have the delete ahead of them.
	if (r->roi_index != 0)
		rts_if_index_release(r->roi_peer_kind, r->roi_index, r->roi_pfe_id,
				     r->roi_index_global);
	// Kinds 0, 1 and 2 are device, unit and family. A record that was never given an identity has
	// -1, as circuits and paths do after detach, and addresses have 3; all of these bypass the
	// peer store.
	if (r->roi_peer_kind >= 0 && r->roi_peer_kind <= 2) {
		// The store keeps the record of the object that re-used the
		// identity (the interface requests hand it that).
		auto *again = (struct ifstate *)rtsock_peer_unconsumed_obj_free(
		    r->roi_peer_kind, r->roi_name, &r->roi_unit, &r->roi_af, ifs);
		if (again != nullptr) {
			again->rts_ifs_flags &= (uint16_t)~RTS_IFSTATE_ID_PENDING_DEL;
			// The three messages differ in how much of the identity they print: the name, then the
			// unit, then the family number. The generation printed is that of the record being
			// freed, not that of the record whose flag was just cleared.
			if (r->roi_peer_kind == 0)
				kern_log(LOG_DEBUG,
					 "%s(): Removing RTS_IFSTATE_ID_PENDING_DEL flag from IFD %s "
					 "with generation number = %u\n",
					 "rts_ifd_ifstate_free", r->roi_name, r->roi_gen);
			else if (r->roi_peer_kind == 1)
				kern_log(LOG_DEBUG,
					 "%s(): Removing RTS_IFSTATE_ID_PENDING_DEL flag from IFL %s.%u "
					 "with generation number = %u\n",
					 "rts_ifl_ifstate_free", r->roi_name, r->roi_unit, r->roi_gen);
			else
				kern_log(LOG_DEBUG,
					 "%s(): Removing RTS_IFSTATE_ID_PENDING_DEL flag from IFF "
					 "%s.%u.%u with generation number = %u\n",
					 "rts_iff_ifstate_free", r->roi_name, r->roi_unit,
					 (unsigned)r->roi_af, r->roi_gen);
		}
	}
	// The maps lie in the same allocation as the block, so the storage of each map has to go
	// before the block itself. The type is read from the record, which is why the record is freed
	// last.
	if (struct ifs_flag_block *b = r->roi_kinds) {
		for (int i = 0; i < RTS_IFD_KINDS; i++)
			ifs_map_free(&b->ifb_maps[i], ifs->rts_ifs_type);
		free(b, M_IFSTATE);
	}
	if (struct rts_ifd_alarm *a = r->roi_alarm) {
		free(a->ra_sent, M_IFSTATE);
		free(a, M_IFSTATE);
	}
	ifs_map_free(&r->roi_subs_map, ifs->rts_ifs_type);
	// The allocation was made for the whole rts_obj_ifstate, so this depends on the embedded
	// ifstate being at its very start.
	free(ifs, M_IFSTATE);
}

namespace {

// Copies into the record what names the object, because the record outlives the object until the
// delete has been seen. The kind decides later whether rts_if_ifstate_free consults the peer
// store. A null record is ignored, so detach functions may call this for an object that was never
// attached; a null name becomes an empty string.
void keep_identity(struct ifstate *ifs, int kind, const char *name, uint32_t unit, uint8_t af,
		   uint32_t gen)
{
	if (ifs == nullptr)
		return;
	struct rts_obj_ifstate *r = RTS_OBJ_IFSTATE(ifs);
	r->roi_peer_kind = (int8_t)kind;
	r->roi_gen = gen;
	strlcpy(r->roi_name, name != nullptr ? name : "", sizeof r->roi_name);
	r->roi_unit = unit;
	r->roi_af = af;
}

void keep_parent(struct ifstate *ifs, struct ifstate *parent)
{
	if (ifs != nullptr)
		RTS_OBJ_IFSTATE(ifs)->roi_parent = parent;
}

// Leaves the record's indexes as they were if either pointer is null. A unit without a device
// stores device index 0.
void keep_indexes(struct ifstate *ifs, const ifl_t *ifl)
{
	if (ifs == nullptr || ifl == nullptr)
		return;
	RTS_OBJ_IFSTATE(ifs)->roi_ifl_index = ifl->ifl_index;
	RTS_OBJ_IFSTATE(ifs)->roi_dev_index = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_index : 0;
}

// Makes or re-queues the record behind *slot. The errno is returned apart from the record because
// null with *err 0 is a valid outcome: before the library has started there is nothing to attach
// to, and callers report success. A null return with *err set means that nothing was kept.
struct rts_obj_ifstate *ifs_attach(struct ifstate **slot, uint8_t type, uint16_t scope, int *err)
{
	*err = 0;
	if (*slot != nullptr) {
		// A re-attached object keeps its record, queued again as an add.
		rts_ifstate_selective_add_with_mode(*slot, type, slot, nullptr,
						    ifstate_all_clients_mask, 0, 0, 0);
		return RTS_OBJ_IFSTATE(*slot);
	}
	if (rts_ifstate_registry == nullptr)
		return nullptr;   // the library has not started
	auto *r = (struct rts_obj_ifstate *)malloc(sizeof(struct rts_obj_ifstate), M_IFSTATE,
						    M_NOWAIT | M_ZERO);
	if (r == nullptr) {
		*err = ENOMEM;
		return nullptr;
	}
	// The zeroed memory would read as kind 0, a device. Setting -1 keeps a record without an
	// identity out of the peer store when it is freed.
	r->roi_peer_kind = -1;
	r->roi_ifs.rts_ifs_rtsid = (uint8_t)rts_ifstate_sender_rtsid();
	r->roi_ifs.rts_ifs_pid = (uint32_t)rts_ifstate_sender_pid();
	// Types for which ifs_type_inline holds need no storage of their own for the client map; for
	// the others it must exist before the record is queued.
	if (!ifs_type_inline(type) && ifs_map_alloc(&r->roi_subs_map, type) != 0) {
		free(r, M_IFSTATE);
		*err = ENOMEM;
		return nullptr;
	}
	// On failure the record is taken apart here in reverse order, map first, since the map is
	// reached through the record.
	if ((*err = rts_ifstate_new(&r->roi_ifs, type, slot, nullptr, scope, 0)) != 0) {
		ifs_map_free(&r->roi_subs_map, type);
		free(r, M_IFSTATE);
		return nullptr;
	}
	return r;
}

int ifs_attach_err(struct ifstate **slot, uint8_t type, uint16_t scope)
{
	int e;
	ifs_attach(slot, type, scope, &e);
	return e;
}

// Queues a change for an object that has a record, and returns ENOENT for one that does not. Bits
// gather in roi_mask rather than replace each other, so 0x1 followed by 0x4 adds 0x5. A mask of 0
// still queues the change. The sender stamp is overwritten each time and names the latest writer.
int ifs_change(struct ifstate *s, uint32_t mask)
{
	if (s == nullptr)
		return ENOENT;
	struct rts_obj_ifstate *r = RTS_OBJ_IFSTATE(s);
	r->roi_changes++;
	r->roi_mask |= mask;
	r->roi_ifs.rts_ifs_rtsid = (uint8_t)rts_ifstate_sender_rtsid();
	r->roi_ifs.rts_ifs_pid = (uint32_t)rts_ifstate_sender_pid();
	return rts_ifstate_chg(s, nullptr, 0);
}

// The record leaves the object, queued as a delete; it goes once every
// client has seen it.
void ifs_detach(struct ifstate **slot)
{
	if (*slot != nullptr)
		rts_ifstate_selective_del(*slot, ifstate_all_clients_mask, 1);
}

// Private wins over chassis-local in the flags, but the vksid follows the local bit alone: an
// object with both gets RTS_IFSTATE_PRIVATE and vksid 1. Flags are only added, so the caller
// starts from 0, whereas the vksid is written outright. Pass null if it is not wanted.
void ifs_scope(uint16_t *flags, uint16_t *vksid, bool priv, bool local)
{
	if (priv)
		*flags |= RTS_IFSTATE_PRIVATE;
	else if (local)
		*flags |= RTS_IFSTATE_CHASSIS_LOCAL;
	if (vksid != nullptr)
		*vksid = local ? 1 : 0;
}

} // namespace

extern "C" {

// A detached device's or unit's index goes back to its pool.
void rts_if_index_release(int kind, uint32_t index, uint16_t pfe_id, uint8_t global)
{
	// The engine id and the global mark matter for units alone, as devices share one table with
	// 16-bit indexes. Kinds other than 0 and 1 own no index and fall through.
	if (kind == 0)
		ift_remove(&ifdevtable, (uint16_t)index);
	else if (kind == 1 && ifl_idx_mgr != nullptr)
		ifl_index_free(ifl_idx_mgr, pfe_id, index, global);
}

void set_scope_and_vksid_from_ifd(const struct ifd *ifd, uint16_t *flags, uint16_t *vksid)
{
	// The masked values become bool parameters, so any nonzero bit counts as true whatever its
	// position.
	ifs_scope(flags, vksid, ifd->ifd_kflags & IFD_KF_PRIVATE,
		  ifd->ifd_kflags & IFD_KF_CHASSIS_LOCAL);
}
void set_scope_and_vksid_from_ifl(const struct ifl *ifl, uint16_t *flags, uint16_t *vksid)
{
	ifs_scope(flags, vksid, ifl->ifl_kflags & IFL_KF_PRIVATE,
		  ifl->ifl_kflags & IFL_KF_CHASSIS_LOCAL);
}
void set_scope_and_vksid_from_iff(const struct iff *iff, uint16_t *flags, uint16_t *vksid)
{
	ifs_scope(flags, vksid, iff->iff_scope & IFF_SCOPE_PRIVATE, iff->iff_scope & IFF_SCOPE_LOCAL);
}
void set_scope_and_vksid_from_rnh(const struct rnh *nh, uint16_t *flags, uint16_t *vksid)
{
	// A next hop has one scope value, not separate bits, so private and chassis-local cannot both
	// hold here as they can for interfaces.
	int sc = rnh_get_scope((const rnh_t *)nh);
	ifs_scope(flags, vksid, sc == RNH_SCOPE_PRIVATE, sc == RNH_SCOPE_CHASSIS_LOCAL);
}
int ifd_get_vksid(const struct ifd *ifd)
{
	return (ifd->ifd_kflags & IFD_KF_CHASSIS_LOCAL) != 0;
}
int ifl_get_vksid(const struct ifl *ifl)
{
	return (ifl->ifl_kflags & IFL_KF_CHASSIS_LOCAL) != 0;
}
int iff_get_vksid(const struct iff *iff)
{
	return (iff->iff_scope & IFF_SCOPE_LOCAL) != 0;
}

// Make-before-break acknowledgements of multi-route and multicast
// composition next hops; those next hops arrive with their own code.
void mnh_ifstate_nh_ack(rnh_t *nh, int indirect) __attribute__((weak));
// A weak function that nothing defines has a null address. Each of these must therefore be
// compared with nullptr before it is called, as rts_rnh_ifstate_nh_ack does.
rnh_t *mnh_get_indr_nh(const rnh_t *nh) __attribute__((weak));
rnh_t *rnhindr_get_fwdnh(rnh_t *nh) __attribute__((weak));
int rnh_is_composition_mcast(const rnh_t *nh) __attribute__((weak));

void rts_rnh_ifstate_nh_ack(struct ifstate *ifs)
{
	if (ifs->rts_ifs_ptr == nullptr || mnh_ifstate_nh_ack == nullptr)
		return;
	// The record points at the rnh_ifstate field inside the next hop, not at the next hop itself.
	// Subtracting the field's offset gives the start of the object, so this function must be given
	// next hop records and no others.
	auto *nh = (rnh_t *)((char *)ifs->rts_ifs_ptr - offsetof(rnh_t, rnh_ifstate));
	bool comp = rnh_is_composition_mcast != nullptr && rnh_is_composition_mcast(nh);
	if (nh->rnh_type == 10 || comp) {
		mnh_ifstate_nh_ack(nh, 0);
		return;
	}
	// An indirect next hop acknowledged: the indirect acknowledgement of
	// the multirt or composite it forwards through.
	rnh_t *fwd = nh->rnh_type == 5 && rnhindr_get_fwdnh != nullptr ? rnhindr_get_fwdnh(nh)
								      : nullptr;
	// The forwarding next hop must name this same indirect next hop in return. Without that test,
	// an indirect next hop that merely forwards through it would acknowledge on behalf of another
	// one.
	if (fwd != nullptr && mnh_get_indr_nh != nullptr && mnh_get_indr_nh(fwd) == nh)
		mnh_ifstate_nh_ack(fwd, 1);
}

// The interface kinds' methods (rts_if_ifstate_init); tables, next hops
// and routes have theirs from rts_rt_ifstate_init.
void rts_ifs_interim_init(const void *)
{
	rts_if_ifstate_init(nullptr);
}

// The same registry and call for families in other files.
int rts_reporters_reg(struct rts_reporter *arr, int *count, int remove, rts_reporter_fn fn,
		      void *arg)
{
	return reg(arr, count, remove, fn, arg);
}

int rts_reporters_call(struct rts_reporter *arr, int count, int event, void *obj, uintptr_t a,
		       uintptr_t b, uintptr_t c)
{
	return report(arr, count, event, obj, a, b, c);
}

// Creates a family's array, its counter and its register function; the first two start out zeroed
// as globals. RTS_FAMILY(ifd) yields rts_ifdreporters, rts_ifdlisteners and rts_ifdregister. The
// second parameter serves families whose register function does not follow that pattern, such as
// ifal with rts_ifalocalregister.
#define RTS_FAMILY_NAMED(f, regname)                                            \
	struct rts_reporter rts_##f##reporters[RTS_REPORTERS_MAX];             \
	int rts_##f##listeners;                                                 \
	int regname(int remove, rts_reporter_fn fn, void *arg)                  \
	{                                                                       \
		return reg(rts_##f##reporters, &rts_##f##listeners, remove, fn, arg); \
	}
#define RTS_FAMILY(f) RTS_FAMILY_NAMED(f, rts_##f##register)
// Several names differ by one letter: ifl, iff, ifa, ifal and iffl give rts_ifllisteners,
// rts_ifflisteners, rts_ifalisteners, rts_ifallisteners and rts_iffllisteners. A report function
// must pair an array with its own counter, or it would call through empty slots or skip listeners.
RTS_FAMILY(ifd)
RTS_FAMILY(ifl)
RTS_FAMILY(iff)
RTS_FAMILY(ifa)
RTS_FAMILY_NAMED(ifal, rts_ifalocalregister)
RTS_FAMILY_NAMED(iffl, rts_ifflocalregister)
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
RTS_FAMILY(rtclass_)
#undef RTS_FAMILY
#undef RTS_FAMILY_NAMED

// Route classes: name-table entry events, the table number beside them.
int rts_rtclass_report(int event, int table, struct ntbl_entry *e)
{
	return report(rts_rtclass_reporters, rts_rtclass_listeners, event, e, (uintptr_t)table);
}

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
	return report(rts_ifvcreporters, rts_ifvclisteners, event, ifvc, (uintptr_t)arg);
}
int rts_ifvpreport(int event, struct ifvp *ifvp, int arg)
{
	return report(rts_ifvpreporters, rts_ifvplisteners, event, ifvp, (uintptr_t)arg);
}
int rts_ifdalmreport(int event, struct ifd *ifd, uint32_t a, uint32_t b, uint32_t c)
{
	// Only changes of the alarm state reach listeners.
	if (event != 2)
		return 0;
	return report(rts_ifdalmreporters, rts_ifdalmlisteners, event, ifd, a, b, c);
}
int rts_stats_report(int event, int kind, struct ifl *ifl, int arg)
{
	// Listeners get the unit as the object, the kind in the first extra word and arg in the
	// second.
	return report(rts_stats_reporters, rts_stats_listeners, event, ifl, (uintptr_t)kind,
		      (uintptr_t)arg);
}
// The kernel's own changes go to the same listeners; while they run the
// request being served, if any, names the kernel (1) as its sender.
static int kern_report(struct rts_reporter *arr, int count, int event, void *obj,
		       uintptr_t mask)
{
	routecb_t *rtcb = current_rtcb;
	if (rtcb == nullptr)
		return report(arr, count, event, obj, mask);
	// The old id is kept on the stack and put back after the listeners return, so nested reports
	// unwind correctly and later work of the same request carries its real sender. Outside a
	// replica, rts_ifstate_sender_rtsid reads this field, so records that listeners change
	// meanwhile are stamped 1.
	uint8_t saved = rtcb->rtcb_sender_id;
	rtcb->rtcb_sender_id = 1;
	int r = report(arr, count, event, obj, mask);
	rtcb->rtcb_sender_id = saved;
	return r;
}
int rts_ifl_kern_report(int event, struct ifl *ifl, uint32_t mask)
{
	return kern_report(rts_iflreporters, rts_ifllisteners, event, ifl, mask);
}
int rts_iff_kern_report(int event, struct iff *iff)
{
	return kern_report(rts_iffreporters, rts_ifflisteners, event, iff, 0);
}

int rts_ifd_ifstate_attach(struct ifd *ifd)
{
	// The scope helper only adds bits, so the flags have to start at 0.
	uint16_t f = 0;
	set_scope_and_vksid_from_ifd(ifd, &f, nullptr);
	int e;
	struct rts_obj_ifstate *r = ifs_attach(&ifd->ifd_ifstate, RTS_IFSTATE_IFD, f, &e);
	// A re-attached device comes back with its old record and the block already in it; allocating
	// again would lose the per-client maps. One allocation holds the block and its RTS_IFD_KINDS
	// maps.
	if (r != nullptr && r->roi_kinds == nullptr) {
		r->roi_kinds = (struct ifs_flag_block *)malloc(
		    sizeof(struct ifs_flag_block) + RTS_IFD_KINDS * sizeof(ifs_client_map), M_IFSTATE,
		    M_NOWAIT | M_ZERO);
		if (r->roi_kinds == nullptr)
			e = ENOMEM;
	}
	return e;
}

// The alarm side area, made on the first alarm change.
static struct rts_ifd_alarm *ifd_alarm_area(struct rts_obj_ifstate *r)
{
	if (r->roi_alarm != nullptr)
		return r->roi_alarm;
	auto *a = (struct rts_ifd_alarm *)malloc(sizeof(struct rts_ifd_alarm), M_IFSTATE,
						 M_NOWAIT | M_ZERO);
	if (a == nullptr)
		return nullptr;
	a->ra_sent = (uint32_t *)malloc(sizeof(uint32_t) * (size_t)ifs_max_clients, M_IFSTATE,
					M_NOWAIT | M_ZERO);
	if (a->ra_sent == nullptr) {
		free(a, M_IFSTATE);
		return nullptr;
	}
	// The area is hooked to the record only after both allocations succeeded, so a non-null
	// roi_alarm implies a ra_sent array with one word for each of ifs_max_clients clients.
	return r->roi_alarm = a;
}

// Alarms reach the clients of types 0 and 1 that follow type 25,
// statistics those of types 1 to 3; any other kind every client, kinds
// above 0x3f folded into bit 6.
int rts_ifd_ifstate_change(struct ifd *ifd, uint32_t mask, void *extra)
{
	struct ifstate *s = ifd->ifd_ifstate;
	if (s == nullptr)
		return ENOENT;
	struct rts_obj_ifstate *r = RTS_OBJ_IFSTATE(s);
	r->roi_changes++;
	r->roi_ifs.rts_ifs_rtsid = (uint8_t)rts_ifstate_sender_rtsid();
	r->roi_ifs.rts_ifs_pid = (uint32_t)rts_ifstate_sender_pid();
	// Alarm and statistics are compared as whole values, not tested as bits, so a mask that
	// combines one of them with other kinds takes the general path below. Neither of the two adds
	// to roi_mask.
	if (mask == RTS_IFD_KIND_ALARM) {
		struct rts_ifd_alarm *a = ifd_alarm_area(r);
		if (a == nullptr)
			return ENOMEM;
		// The extra data must hold at least two 32-bit words. The first is cut to its low byte, so
		// 0x102 is stored as 2. Without extra data the kind and word of the previous alarm stay
		// and are queued again.
		if (extra != nullptr) {
			const uint32_t *rec = (const uint32_t *)extra;
			a->ra_kind = (uint8_t)rec[0];
			a->ra_word = rec[1];
		}
		return rts_ifstate_selective_chg(s, nullptr, 0x3, mask, RTS_IFSTATE_IFD_ALARM);
	}
	if (mask == RTS_IFD_KIND_STATS)
		return rts_ifstate_selective_chg(s, nullptr, 0xe, mask, RTS_IFSTATE_IFD);
	// For example, 0x81 has a bit above 0x3f and becomes 0x41: the low bit survives and bit 6
	// stands for the rest.
	if (mask & ~0x3fu)
		mask = (mask & 0x3f) | 0x40;
	r->roi_mask |= mask;
	return rts_ifstate_chg(s, nullptr, mask);
}
// Stores the state in the record and stops there: no change is queued, counted or stamped with a
// sender.
int rts_ifd_mstate_ifstate_change(struct ifd *ifd, uint8_t state, uint16_t flags)
{
	if (ifd->ifd_ifstate == nullptr)
		return ENOENT;
	struct rts_obj_ifstate *r = RTS_OBJ_IFSTATE(ifd->ifd_ifstate);
	r->roi_ms_state = state;
	r->roi_ms_flags = flags;
	return 0;
}
void rts_ifd_ifstate_detach(struct ifd *ifd)
{
	if (ifd->ifd_ifstate == nullptr)
		return;
	// Everything the delete needs is copied before ifs_detach queues it, because from then on the
	// record stands apart from the device. The null test above is needed since the lines below
	// write to the record directly.
	keep_identity(ifd->ifd_ifstate, 0, ifd->ifd_name, 0, 0, ifd->ifd_gen);
	RTS_OBJ_IFSTATE(ifd->ifd_ifstate)->roi_index = ifd->ifd_index;
	RTS_OBJ_IFSTATE(ifd->ifd_ifstate)->roi_dev_index = ifd->ifd_index;
	// A member link's delete holds its aggregate's record (type 38 devices
	// are no members); other devices their parent's.
	ifd_t *owner = ifd->ifd_agg_parent != nullptr && ifd->ifd_media.ifm_type != 38
			   ? ifd->ifd_agg_parent
			   : ifd->ifd_parent;
	keep_parent(ifd->ifd_ifstate, owner != nullptr ? owner->ifd_ifstate : nullptr);
	ifs_detach(&ifd->ifd_ifstate);
}
int rts_ifl_ifstate_attach(struct ifd *ifd, struct ifl *ifl)
{
	(void)ifd;
	uint16_t f = 0;
	set_scope_and_vksid_from_ifl(ifl, &f, nullptr);
	int e;
	// A unit's record starts with all change bits set, and a re-attached one gets them all again,
	// so its next message describes the whole unit.
	if (struct rts_obj_ifstate *r = ifs_attach(&ifl->ifl_ifstate, RTS_IFSTATE_IFL, f, &e))
		r->roi_mask = RTS_IFL_ALL_CHANGES;
	return e;
}
// A kernel-side change (kind 128) is queued for every client but adds
// nothing to the change flags the unit's messages carry.
int rts_ifl_ifstate_change(struct ifl *ifl, uint32_t mask)
{
	return ifs_change(ifl->ifl_ifstate, mask == RTS_IFL_KERN_CHANGE ? 0 : mask);
}
void rts_ifl_ifstate_detach(struct ifl *ifl, int a, int b)
{
	(void)b;
	// An engine id of -1 or 0xffff names the global pool.
	uint16_t pfe = a < 0 ? 0xffff : (uint16_t)a;
	// An argument of -1 becomes engine id 0xffff with the global mark 1, while 3 stays 3 with mark
	// 0. Both are stored in the record because rts_if_index_release needs them when the record is
	// finally freed.
	uint8_t global = pfe == 0xffff;
	if (ifl->ifl_ifstate == nullptr)
		return;
	struct rts_obj_ifstate *r = RTS_OBJ_IFSTATE(ifl->ifl_ifstate);
	r->roi_index = ifl->ifl_index;
	r->roi_ifl_index = ifl->ifl_index;
	r->roi_dev_index = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_index : 0;
	r->roi_pfe_id = pfe;
	r->roi_index_global = global;
	keep_identity(ifl->ifl_ifstate, 1, ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "NONE",
		      ifl->ifl_subunit, 0, ifl->ifl_gen);
	keep_parent(ifl->ifl_ifstate, ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_ifstate : nullptr);
	ifs_detach(&ifl->ifl_ifstate);
}
int rts_iff_ifstate_attach(struct ifl *ifl, struct iff *iff)
{
	(void)ifl;
	uint16_t f = 0;
	set_scope_and_vksid_from_iff(iff, &f, nullptr);
	return ifs_attach_err(&iff->iff_ifstate, RTS_IFSTATE_IFF, f);
}
int rts_iff_ifstate_change(struct iff *iff)
{
	return ifs_change(iff->iff_ifstate, 0);
}
// A change that concerns the clients of one type alone.
int rts_iff_ifstate_change_for_type(struct iff *iff, int client_type)
{
	struct ifstate *s = iff->iff_ifstate;
	if (s == nullptr)
		return ENOENT;
	// The range check also guards the shift below. Client type 3, for instance, selects mask 0x8.
	if (client_type < 0 || (uint32_t)client_type >= ifstate_max_client_types)
		return EINVAL;
	return rts_ifstate_selective_chg(s, nullptr, 1u << client_type, 0, RTS_IFSTATE_IFF);
}
void rts_iff_ifstate_detach(struct iff *iff)
{
	ifl_t *ifl = iff->iff_ifl;
	// There is no early return for a missing record: the helpers and ifs_detach each ignore null,
	// so that iff_remove below still runs. It comes last, after the name, unit and family have
	// been copied and the delete queued.
	keep_identity(iff->iff_ifstate, 2,
		      ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "NONE",
		      ifl != nullptr ? ifl->ifl_subunit : 0, iff->iff_af, iff->iff_gen);
	keep_indexes(iff->iff_ifstate, ifl);
	keep_parent(iff->iff_ifstate, ifl != nullptr ? ifl->ifl_ifstate : nullptr);
	ifs_detach(&iff->iff_ifstate);
	iff_remove(iff);
}
// An address kept from the reports is no peer's: it is queued for no
// client, and only client type 1 hears its changes and delete.
#define IFA_CT_KERNEL (1u << 1)

int rts_ifa_ifstate_attach(struct ifa *ifa)
{
	uint16_t f = 0;
	if (ifa->ifa_iff != nullptr)
		set_scope_and_vksid_from_iff(ifa->ifa_iff, &f, nullptr);
	// Only the first attach of an unreported address, with the library running, goes on below.
	// Reported addresses, existing records and calls before start-up take the common path, which
	// re-queues a record or returns 0 as needed.
	if (!(ifa->ifa_flags & IFA_F_NOREPORT) || ifa->ifa_ifstate != nullptr ||
	    rts_ifstate_registry == nullptr)
		return ifs_attach_err(&ifa->ifa_ifstate, RTS_IFSTATE_IFA, f);
	auto *r = (struct rts_obj_ifstate *)malloc(sizeof(struct rts_obj_ifstate), M_IFSTATE,
						    M_NOWAIT | M_ZERO);
	if (r == nullptr)
		return ENOMEM;
	r->roi_peer_kind = -1;
	r->roi_ifs.rts_ifs_rtsid = (uint8_t)rts_ifstate_sender_rtsid();
	r->roi_ifs.rts_ifs_pid = (uint32_t)rts_ifstate_sender_pid();
	if (!ifs_type_inline(RTS_IFSTATE_IFA) && ifs_map_alloc(&r->roi_subs_map, RTS_IFSTATE_IFA)) {
		free(r, M_IFSTATE);
		return ENOMEM;
	}
	// The client mask is 0 here where ifs_attach passes all clients for a record it queues again.
	// The record exists and fills the slot, yet no client is told of the add.
	int e = rts_ifstate_selective_add_with_mode(&r->roi_ifs, RTS_IFSTATE_IFA, &ifa->ifa_ifstate,
						    nullptr, 0, 1, f, 0);
	if (e != 0) {
		ifs_map_free(&r->roi_subs_map, RTS_IFSTATE_IFA);
		free(r, M_IFSTATE);
	}
	return e;
}
// Change flag 2 is the address itself (0x4 with it: a secondary change,
// kept from client type 1), flag 1 alone its destination, for client
// type 1 only; with neither nothing is queued.
int rts_ifa_ifstate_change(struct ifa *ifa, int code)
{
	struct ifstate *s = ifa->ifa_ifstate;
	if (s == nullptr)
		return ENOENT;
	struct rts_obj_ifstate *r = RTS_OBJ_IFSTATE(s);
	uint32_t flags = (uint32_t)code;
	uint32_t ctmask;
	// Taking a reported address: 0x2 goes to all client types, 0x6 to all but type 1, and 0x1 to
	// type 1 alone. An unreported address with 0x2 set goes to type 1 whatever the other bits are.
	if (flags & 0x2) {
		if (ifa->ifa_flags & IFA_F_NOREPORT)
			ctmask = IFA_CT_KERNEL;
		else if (flags & 0x4)
			ctmask = ifstate_all_clients_mask & ~IFA_CT_KERNEL;
		else {
			ctmask = ifstate_all_clients_mask;
			// Removes the secondary mark an earlier change may have left: a mask of 0x6 drops to
			// 0x2 here, so this change is not taken for a secondary one.
			r->roi_mask &= ~0x4u;
		}
	} else if (flags & 0x1) {
		ctmask = IFA_CT_KERNEL;
	} else {
		// Leaves before the counter, mask and sender stamp are touched, so a code such as 0x4
		// alone has no effect on the record.
		return 0;
	}
	r->roi_changes++;
	r->roi_mask |= flags;
	r->roi_ifs.rts_ifs_rtsid = (uint8_t)rts_ifstate_sender_rtsid();
	r->roi_ifs.rts_ifs_pid = (uint32_t)rts_ifstate_sender_pid();
	return rts_ifstate_selective_chg(s, nullptr, ctmask, 0, RTS_IFSTATE_IFA);
}
void rts_ifa_ifstate_detach(struct ifa *ifa)
{
	iff_t *iff = ifa->ifa_iff;
	ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	keep_identity(ifa->ifa_ifstate, 3,
		      ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "NONE",
		      ifl != nullptr ? ifl->ifl_subunit : 0, iff != nullptr ? iff->iff_af : 0, 0);
	keep_indexes(ifa->ifa_ifstate, ifl);
	keep_parent(ifa->ifa_ifstate, iff != nullptr ? iff->iff_ifstate : nullptr);
	// The prefixes are read while the address still exists, since the queued record must be able
	// to describe it afterwards.
	if (ifa->ifa_ifstate != nullptr)
		rts_ifa_prefixes_get(ifa, &RTS_OBJ_IFSTATE(ifa->ifa_ifstate)->roi_prefixes);
	if (ifa->ifa_ifstate != nullptr && (ifa->ifa_flags & IFA_F_NOREPORT))
		rts_ifstate_selective_del(ifa->ifa_ifstate, IFA_CT_KERNEL, 1);
	else
		ifs_detach(&ifa->ifa_ifstate);
}
int rts_ifvc_ifstate_attach(struct ifvc *ifvc)
{
	uint16_t f = 0;
	if (ifvc->ifvc_ifl != nullptr)
		set_scope_and_vksid_from_ifl(ifvc->ifvc_ifl, &f, nullptr);
	return ifs_attach_err(&ifvc->ifvc_ifstate, RTS_IFSTATE_IFVC, f);
}
int rts_ifvc_ifstate_change(struct ifvc *ifvc)
{
	return ifs_change(ifvc->ifvc_ifstate, 0);
}
void rts_ifvc_ifstate_detach(struct ifvc *ifvc)
{
	ifl_t *ifl = ifvc != nullptr ? ifvc->ifvc_ifl : nullptr;
	// Unlike the other detach functions, this one demands a complete chain from circuit to unit to
	// device, and a record. It must run before the circuit is taken off its unit; the lines below
	// then use these pointers without testing them.
	if (ifvc == nullptr || ifl == nullptr || ifl->ifl_dev == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "ifvc && ifl && ifd", __FILE__,
		      __LINE__);
	if (ifvc->ifvc_ifstate == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "ifvc->ifvc_ifstate", __FILE__,
		      __LINE__);
	struct ifstate *s = ifvc->ifvc_ifstate;
	keep_identity(s, -1, ifl->ifl_dev->ifd_name, ifl->ifl_subunit, 0, 0);
	keep_indexes(s, ifl);
	RTS_OBJ_IFSTATE(s)->roi_num = ifvc->ifvc_num;
	keep_parent(s, ifl->ifl_ifstate);
	ifs_detach(&ifvc->ifvc_ifstate);
}
int rts_ifvp_ifstate_attach(struct ifvp *ifvp)
{
	uint16_t f = 0;
	if (ifvp->ifvp_dev != nullptr)
		set_scope_and_vksid_from_ifd(ifvp->ifvp_dev, &f, nullptr);
	return ifs_attach_err(&ifvp->ifvp_ifstate, RTS_IFSTATE_IFVP, f);
}
int rts_ifvp_ifstate_change(struct ifvp *ifvp)
{
	return ifs_change(ifvp->ifvp_ifstate, 0);
}
void rts_ifvp_ifstate_detach(struct ifvp *ifvp)
{
	struct ifstate *s = ifvp->ifvp_ifstate;
	if (s == nullptr)
		return;
	ifd_t *ifd = ifvp->ifvp_dev;
	// Kind -1 keeps the record out of the peer store. A path without a device is recorded with an
	// empty name, device index 0 and no parent.
	keep_identity(s, -1, ifd != nullptr ? ifd->ifd_name : "", 0, 0, 0);
	RTS_OBJ_IFSTATE(s)->roi_dev_index = ifd != nullptr ? ifd->ifd_index : 0;
	RTS_OBJ_IFSTATE(s)->roi_num = ifvp->ifvp_num;
	keep_parent(s, ifd != nullptr ? ifd->ifd_ifstate : nullptr);
	ifs_detach(&ifvp->ifvp_ifstate);
}

// On a replica the writer's id is the low byte of its last sender word.
int rts_ifstate_sender_rtsid(void)
{
	routecb_t *rtcb = current_rtcb;
	// With no request being served, the change is the kernel's own and gets its id, 1.
	if (rtcb == nullptr)
		return 1;
	return IS_REPLICATED() ? rtcb->rtcb_vc_sender : rtcb->rtcb_sender_id;
}

int rts_nhreport(int event, struct rnh *nh)
{
	// Composites have listeners and a message of their own.
	if (nh != nullptr && nh->rnh_type == RNH_COMPOSITE)
		return rts_nh_comp_report(event, nh);
	return report(rts_nhreporters, rts_nhlisteners, event, nh);
}
int rts_rtbreport(int event, struct rtb *rtb)
{
	return report(rts_rtbreporters, rts_rtblisteners, event, rtb);
}
int rts_ifrtbreport(int event, int af, uint32_t ifl_index, struct rtb *rtb)
{
	return report(rts_ifrtbreporters, rts_ifrtblisteners, event, rtb, (uintptr_t)af,
		      ifl_index);
}
// Routes: reports carry the table, the route and, for a change, the old
// route; a route's record follows it from object to object on a change.
int rts_rtreport(struct rtb *rtb, int event, struct rtentry *rt, struct rtentry *old_rt,
		 const void *extra)
{
	// Table, old route and extra data travel as integers in that order, and listeners have to cast
	// them back in the same order. The three route report functions share this layout but have
	// separate listener arrays.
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
} // extern "C"

// Start-up runs this entry at its place in the kernel's ordered list, so the interface methods are
// registered without a direct call from elsewhere in this code.
SYSINIT(rts_ifs_interim, (enum sysinit_sub_id)0x3200000, SI_ORDER_SECOND, rts_ifs_interim_init,
	nullptr);
