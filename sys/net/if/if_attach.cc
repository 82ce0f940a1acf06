// Interface attach, detach and change announcements.

#include "net/if/if_attach.h"
#include "net/link/if_ether.h"
#include "net/if/if_request.h"

#include "dev/qvthost/qvthost.h"
#include "net/if/if_stack.h"
#include "net/if/ifl_idx_mgr.h"
#include "net/route/ksdb.h"
#include "net/nexthop/mnh.h"
#include "net/nexthop/rnh.h"
#include "net/nexthop/rnh_service.h"
#include "net/route/rt_table.h"
#include "netrtsock/if/rtsock_if.h"
#include "net/nexthop/assoc.h"
#include "sys/libkern.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/timetc.h"

// Parts of the system that hook in here and arrive later: while one is
// not linked in, the step that calls it is skipped.
extern "C" {
void bpfifddetach(ifd_t *ifd) __attribute__((weak));
void bpfifldetach(ifl_t *ifl) __attribute__((weak));
int in_mcast_check_iff(iff_t *iff, ifl_t *ifl) __attribute__((weak));
// The filter bindings an interface keeps (element 245).
void dfw_free_apply_info(void **info);
// Both filter calls are ordinary references, unlike the three weak ones above: callers here use
// them without a null test, so they must be linked in.
int dfw_update_apply_info(void **info, const void *value, uint32_t len);
}

namespace {

// The pairs of families whose table does not exist.
struct iff_primary primaries[IF_AF_MAX];

// Peers are told about detached objects only when this system is not replicated and the property
// flag asks for it; the detach paths use this as their common gate.
bool peer_objects()
{
	return !IS_REPLICATED() && (wek->wek_props->if_flags & WEK_IF_PEER_OBJ) != 0;
}

// Accepts a null unit or a unit without a device and answers "NONE", so the log lines of the
// point-change handlers can be built in either case.
const char *dev_name(const ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "NONE";
}

void free_apply(void **info)
{
	dfw_free_apply_info(info);
}

void uptime(struct timeval *tv)
{
	getmicrouptime(tv);
}

// Ranks a family as candidate for its table's primary. Zero means not eligible: detaching, without
// a unit, or on a loopback device. Otherwise the score runs from 1 to 13. A preferred family on
// subunit 0 with flags 0x40 and 0x10 clear gets 7+3+2+1 = 13; the same family without the
// preference gets 1+3+2+1 = 7. iff_primarycheck relies on 13 being the maximum, so its early exit
// must change along with these weights.
int primary_score(int event, iff_t *iff)
{
	ifl_t *ifl = iff->iff_ifl;
	if (event == IF_EV_DETACH || ifl == nullptr ||
	    (ifl->ifl_dev != nullptr && (ifl->ifl_dev->ifd_devflags & IFD_DEVF_LOOPBACK)))
		return 0;
	int s = (iff->iff_flags & IFF_F_PREFERRED) ? 7 : 1;
	if ((ifl->ifl_flags & 0x40) == 0)
		s += 3;
	if ((ifl->ifl_flags & 0x10) == 0)
		s += 2;
	if (ifl->ifl_subunit == 0)
		s += 1;
	return s;
}

// Applies each TLV of the buffer and each element of the list to fn(type,
// value, length); the first error ends the walk.
template <class F>
int each_item(ifd_t *ifd, ifl_t *ifl, const struct if_pointchange_msg *m, F fn)
{
	// The TLV buffer is walked before the element list. Items handled before an error keep their
	// effect, because nothing here rolls them back.
	if (m->pc_info.ifi_type == IFINFO_TLVS && m->pc_info.ifi_buf != nullptr) {
		void *cur = m->pc_info.ifi_buf;
		size_t left = m->pc_info.ifi_len;
		while (cur != nullptr && left > 0) {
			// iftlv_getnext moves cur and left forward itself, so the loop has no step of its own;
			// a null result ends the buffer walk without an error.
			struct iftlv *t = iftlv_getnext(ifd, ifl, &cur, &left);
			if (t == nullptr)
				break;
			// tlv_len counts the four header bytes as well, so a TLV of length 12 hands 8 bytes of
			// value to fn.
			if (int e = fn(t->tlv_type, (const uint8_t *)(t + 1),
				       (uint32_t)t->tlv_len - 4u))
				return e;
		}
	}
	for (uint32_t i = 0; m->pc_elems != nullptr && i < m->pc_nelems; i++) {
		const struct if_info_elem &el = m->pc_elems[i];
		if (el.ie_type == IFELEM_SKIP)
			continue;
		// The low 24 bits alone select the type, so fn sees the same type numbers from both
		// sources; ie_count takes the place of the byte length.
		if (int e = fn(el.ie_type & 0xffffff, (const uint8_t *)el.ie_entries, el.ie_count))
			return e;
	}
	return 0;
}

// Isolates the lowest set bit and returns 1: 0xC gives 0x4, since 0xC & (~0xC + 1) keeps just that
// bit. For zero it returns 0 and leaves *bit unwritten, so callers must test the result before
// reading it.
int lowest_bit_items(uint64_t bits, uint64_t *bit)
{
	if (bits == 0)
		return 0;
	*bit = bits & (~bits + 1);
	return 1;
}

} // namespace

extern "C" {

// A table that exists carries its own primary pair. Until then its families share one static pair
// per address family, whatever their table id. Null comes back only for a family number out of
// range.
struct iff_primary *iff_primary_of(int af, uint16_t table_id)
{
	if (af < 0 || af >= IF_AF_MAX)
		return nullptr;
	rtb_t *rtb = rt_table_get(af, table_id);
	return rtb != nullptr ? &rtb->rtb_primary : &primaries[af];
}

int ifd_attach(ifd_t *ifd)
{
	if (ifd_check_if_private(ifd) == 1)
		ifd->ifd_kflags |= IFD_KF_PRIVATE;
	if ((ifd->ifd_flags & IFD_F_DOWN_MASK) ||
	    (ifd->ifd_devflags & (IFD_DEVF_DOWN | IFD_DEVF_HARDDOWN)))
		ifd->ifd_kflags |= IFD_KF_DOWN;
	// The index the caller asks for is saved up front; zero means "pick one" and leads to the
	// allocation below.
	uint16_t want = ifd->ifd_index;
	uint32_t gen = 0;
	(void)ifd_check_gen_num(ifd, &gen);
	struct wek_props_t *p = wek->wek_props;
	// Both hooks can veto the attach. They run before an index is taken and before the device is
	// listed, so a refusal leaves neither to undo.
	if (p->ifd_hook != nullptr) {
		if (int e = p->ifd_hook(ifd, IF_EV_ATTACH))
			return e;
	}
	if (p->platform_vectors != nullptr) {
		if (int e = p->platform_vectors(ifd, IF_EV_ATTACH))
			return e;
	}
	if (want == 0) {
		// Chassis-local takes precedence over private when both flags are set; the kind is passed
		// to the allocator along with the device.
		int kind = (ifd->ifd_kflags & IFD_KF_CHASSIS_LOCAL) ? IFT_CHASSIS_LOCAL
			   : (ifd->ifd_kflags & IFD_KF_PRIVATE)	     ? IFT_PRIVATE
								     : 0;
		uint16_t idx = 0;
		if (int e = ift_alloc(&ifdevtable, ifd, nullptr, &idx, kind))
			return e;
		ifd->ifd_index = idx;
	} else {
		// A requested index that is already in use is refused with EEXIST instead of displacing
		// the device that holds it.
		if (ift_lookup(&ifdevtable, want) != nullptr)
			return EEXIST;
		if (int e = ift_insert(&ifdevtable, ifd, want))
			return e;
	}
	// Handlers the driver left null get the generic versions; those it supplied stay. This is done
	// before ifd_add, so a listed device has all three.
	struct ifd_procs *pr = &ifd->ifd_procs;
	if (pr->ifdpointchange == nullptr)
		pr->ifdpointchange = if_generic_ifdpointchange;
	if (pr->iflpointchange == nullptr)
		pr->iflpointchange = if_generic_iflpointchange;
	if (pr->iffpointchange == nullptr)
		pr->iffpointchange = if_generic_iffpointchange;
	ifd_add(ifd);
	ifd_count++;
	ifd_assign_gen_num(ifd, gen);
	if (rts_ifdlisteners)
		rts_ifdreport(IF_EV_ATTACH, ifd, IFD_REPORT_MASK);
	rts_ifd_ifstate_attach(ifd);
	ifd->ifd_attach_ctx = nullptr;
	return 0;
}

// Expects a device with no units and no child devices left, and panics otherwise. Listeners, hooks
// and the peer record are served while the name, generation and index are still intact; the index
// is cleared near the end.
void ifd_detach(ifd_t *ifd)
{
	if (bpfifddetach != nullptr)
		bpfifddetach(ifd);
	if (ifd->ifd_ifls.root != nullptr)
		panic("ifd_detach still configured");
	if (ifd->ifd_children.root != nullptr)
		panic("ifd_detach controller downtree still configured");
	if (rts_ifdlisteners)
		rts_ifdreport(IF_EV_DETACH, ifd, IFD_REPORT_MASK);
	struct wek_props_t *p = wek->wek_props;
	if (p->ifd_hook != nullptr)
		p->ifd_hook(ifd, IF_EV_DETACH);
	if (p->platform_vectors != nullptr)
		p->platform_vectors(ifd, IF_EV_DETACH);
	free_apply(&ifd->ifd_apply_info);
	if (peer_objects() &&
	    is_aggregatable_if(ifd->ifd_name, (int)strnlen(ifd->ifd_name, IFD_NAMELEN)))
		rtsock_peer_unconsumed_obj_add(0, ifd->ifd_name, nullptr, nullptr, ifd->ifd_gen,
					       ifd->ifd_ifstate);
	// A replicated device keeps its index until every client has read
	// the delete; its record gives it back.
	bool held = ifd->ifd_ifstate != nullptr;
	// The held test is made before this call, so the decision about the index does not depend on
	// what the call does to ifd_ifstate.
	rts_ifd_ifstate_detach(ifd);
	ift_invalidate(&ifdevtable, ifd->ifd_index);
	if (!held)
		ift_remove(&ifdevtable, ifd->ifd_index);
	// Cleared after the table calls above, which need the old index as their key.
	ifd->ifd_index = 0;
	ifd_remove(ifd);
	ifd_count--;
}

// Works like ifd_attach: flags, hook veto, index, listing, then announcements. The unit is linked
// to the device only once it has an index, so listeners and replicas are told about a fully
// numbered unit.
int ifl_attach(ifd_t *ifd, ifl_t *ifl, uint16_t pool, uint8_t pool_flag)
{
	if (ifl_check_if_private(ifl, ifd))
		ifl->ifl_kflags |= IFL_KF_PRIVATE;
	if (ifl->ifl_flags & IFL_F_DOWN_MASK)
		ifl->ifl_kflags |= IFL_KF_DOWN;
	uint32_t want = ifl->ifl_index;
	uint32_t gen = 0;
	(void)ifl_check_gen_num(ifl, &gen);
	if (wek->wek_props->ifl_hook != nullptr) {
		if (int e = wek->wek_props->ifl_hook(ifd, ifl, IF_EV_ATTACH))
			return e;
	}
	if (ifl->ifl_dev == nullptr)
		ifl->ifl_dev = ifd;
	if (ifl_idx_mgr == nullptr)
		return ENXIO;
	// With a requested index the unit is inserted at that number in the pool; with zero the
	// manager picks one and writes it straight into ifl_index.
	int e = want != 0 ? ifl_index_insert(ifl_idx_mgr, ifl, pool, want, pool_flag)
			  : ifl_index_alloc(ifl_idx_mgr, ifl, pool, &ifl->ifl_index, pool_flag);
	if (e != 0)
		return e;
	ifl_add(ifd, ifl);
	ifl_count++;
	ifl_assign_gen_num(ifl, gen);
	if (rts_ifllisteners)
		rts_iflreport(IF_EV_ATTACH, ifl, IFL_REPORT_MASK);
	rts_ifl_ifstate_attach(ifd, ifl);
	ifl->ifl_attach_ctx = nullptr;
	return 0;
}

// A unit's client sessions go with it, its counters reported first to
// the statistics listeners.
static void drop_sessions(ifl_t *ifl)
{
	// Index 0 counts as "no index" here, and a unit without sessions needs neither a report nor a
	// delete request.
	if (ifl->ifl_index == 0 || ksdb_client_session_get_by_ifl_idx(ifl->ifl_index) == nullptr)
		return;
	if (rts_stats_listeners)
		rts_stats_report(4, 16, ifl, 0);
	struct ksdb_req r = {};
	r.kr_ifl_index = ifl->ifl_index;
	(void)ksdb_delete_req(&r);
}

// Takes apart a unit whose families are already gone; remaining ones cause a panic. The steps up
// to the table release use the unit's index, device and generation, so these must stay valid until
// then. The arguments a and b are handed to the replica detach, and a also steers the index
// release.
void ifl_detach(ifl_t *ifl, int a, int b)
{
	if (bpfifldetach != nullptr)
		bpfifldetach(ifl);
	if (ifl->ifl_iffs != nullptr)
		panic("%s() still configured", "ifl_detach");
	ifd_t *ifd = ifl->ifl_dev;
	if (ifd == nullptr)
		panic("%s(): no ifd", "ifl_detach");
	if (ifl->ifl_assoc != nullptr) {
		// The association hears of the detach before its events are deleted, while they are still
		// in place.
		assoc_callback(ifl->ifl_assoc, 4);
		assoc_delete_event_all(&ifl->ifl_assoc, 0, 7);
	}
	mnh_ifl_gone(ifl);
	if (wek->wek_props->ifl_hook != nullptr)
		wek->wek_props->ifl_hook(ifd, ifl, IF_EV_DETACH);
	// The local channel table matters only for units on a device without an index of its own.
	if (ifd->ifd_index == 0 && iflocal_ch_tbl != nullptr) {
		uint16_t ch = ifl->ifl_local_channel;
		void *rec = itable16_lookup(iflocal_ch_tbl, &ch);
		// The record leads with its unit's index; another unit's stays.
		if (rec != nullptr && *(const uint32_t *)rec == ifl->ifl_index) {
			itable16_remove(iflocal_ch_tbl, &ch);
			free(rec, M_IFDEVICE);
		}
	}
	drop_sessions(ifl);
	if (rts_ifllisteners)
		rts_iflreport(IF_EV_DETACH, ifl, IFL_REPORT_MASK);
	if (peer_objects() &&
	    is_aggregatable_if(ifd->ifd_name, (int)strnlen(ifd->ifd_name, IFD_NAMELEN)))
		rtsock_peer_unconsumed_obj_add(1, ifd->ifd_name, &ifl->ifl_subunit, nullptr,
					       ifl->ifl_gen, ifl->ifl_ifstate);
	bool held = ifl->ifl_ifstate != nullptr;
	rts_ifl_ifstate_detach(ifl, a, b);
	free_apply(&ifl->ifl_apply_info);
	// The unit of table 0 was put at index 0 itself at start-up; no record
	// gives index 0 back, so its slot goes now (else a lookup of index 0
	// finds the freed unit). Index 0 is otherwise no unit's.
	bool zero = ifl_idx_mgr != nullptr && ifl->ifl_index == 0 &&
		    itable32_lookup_including_invalid(ifl_idx_mgr->ifl_store, 0) == ifl;
	if (ifl_idx_mgr != nullptr && (ifl->ifl_index != 0 || zero)) {
		// Invalidating comes first in both cases. The index is given back at once when no replica
		// record holds it, or when the slot is the special index 0; otherwise the record does so
		// later.
		itable32_invalidate(ifl_idx_mgr->ifl_store, ifl->ifl_index);
		if (!held || zero)
			rts_if_index_release(1, ifl->ifl_index, a < 0 ? 0xffff : (uint16_t)a,
					     a < 0 || a == 0xffff);
	}
	ifl->ifl_index = 0;
	ifl_remove(ifl);
	ifl_count--;
}

// Enters the family in its per-family table under the unit's index, then links it to the unit. The
// multicast check, the family test and the insert all come before iff_add, so a failure returns
// with the family not linked.
int iff_attach(ifl_t *ifl, iff_t *iff)
{
	if (in_mcast_check_iff != nullptr) {
		if (int e = in_mcast_check_iff(iff, ifl))
			return e;
	}
	uint32_t gen = 0;
	(void)iff_check_gen_num(ifl, iff, &gen);
	if (iff->iff_af >= IF_AF_MAX || iftable[iff->iff_af] == nullptr)
		return EAFNOSUPPORT;
	if (int e = itable32_insert(iftable[iff->iff_af], iff, ifl->ifl_index))
		return e;
	iff_add(ifl, iff);
	// Private wins over chassis-local, and a unit with neither flag makes the family public.
	if (ifl->ifl_kflags & IFL_KF_PRIVATE)
		iff->iff_scope |= IFF_SCOPE_PRIVATE;
	else if (ifl->ifl_kflags & IFL_KF_CHASSIS_LOCAL)
		iff->iff_scope |= IFF_SCOPE_LOCAL;
	else
		iff->iff_scope |= IFF_SCOPE_PUBLIC;
	iff_assign_gen_num(iff, gen);
	// The primary choice is settled before the reports below, so they are made with IFF_F_PRIMARY
	// already up to date.
	if (!iff_ignore(iff->iff_af))
		iff_primarycheck(IF_EV_ATTACH, iff);
	if (rts_ifflisteners)
		rts_iffreport(IF_EV_ATTACH, iff);
	rts_iff_ifstate_attach(ifl, iff);
	return 0;
}

// The addresses must be gone first, else it panics. Next hops and service members that use the
// family are told before anything of it is freed.
void iff_detach(iff_t *iff)
{
	rnh_iff_delete_notify(iff);
	// Service members made on this interface stop forwarding with it.
	rnh_service_detach(iff);
	if (iff->iff_ifas != nullptr)
		panic("iff_detach still configured");
	if (rts_ifflisteners)
		rts_iffreport(IF_EV_DETACH, iff);
	// The family is still in its table at this point, so iff_primarycheck has to skip it by hand
	// when it looks for a successor.
	if (!iff_ignore(iff->iff_af))
		iff_primarycheck(IF_EV_DETACH, iff);
	free(iff->iff_ext, M_IFFAMILY);
	iff->iff_ext = nullptr;
	ifl_t *ifl = iff->iff_ifl;
	if (ifl != nullptr && iff->iff_af < IF_AF_MAX && iftable[iff->iff_af] != nullptr)
		itable32_remove(iftable[iff->iff_af], ifl->ifl_index);
	if (peer_objects() && ifl != nullptr)
		rtsock_peer_unconsumed_obj_add(2, dev_name(ifl), &ifl->ifl_subunit, &iff->iff_af,
					       iff->iff_gen, iff->iff_ifstate);
	rts_iff_ifstate_detach(iff);
}

void ifa_attached(ifa_t *ifa)
{
	uint32_t gen = 0;
	(void)ifa_check_gen_num(ifa, &gen);
	ifa_assign_gen_num(ifa, gen);
	// IFA_F_NOREPORT silences the listeners only; the replica state below is attached regardless.
	// The change and detach paths for these addresses follow the same rule.
	if (!(ifa->ifa_flags & IFA_F_NOREPORT) && rts_ifalisteners)
		rts_ifareport(IF_EV_ATTACH, ifa);
	rts_ifa_ifstate_attach(ifa);
}

void ifa_detaching(ifa_t *ifa)
{
	if (!(ifa->ifa_flags & IFA_F_NOREPORT) && rts_ifalisteners)
		rts_ifareport(IF_EV_DETACH, ifa);
	rts_ifa_ifstate_detach(ifa);
}

static bool on_unindexed_unit(ifa_t *ifa)
{
	return ifa->ifa_iff != nullptr && ifa->ifa_iff->iff_ifl != nullptr &&
	       ifa->ifa_iff->iff_ifl->ifl_index == 0;
}

static void ifa_change_code(ifa_t *ifa, int code)
{
	// An address on a unit with index 0 is announced through the ifal listeners instead. That
	// route ignores IFA_F_NOREPORT and sends code 2 whatever code was passed in.
	if (on_unindexed_unit(ifa)) {
		ifal_change(ifa);
		return;
	}
	if (!(ifa->ifa_flags & IFA_F_NOREPORT) && rts_ifalisteners)
		rts_ifareport(IF_EV_CHANGE, ifa);
	rts_ifa_ifstate_change(ifa, code);
}

void ifa_changed(ifa_t *ifa)
{
	ifa_change_code(ifa, 2);
}

void ifa_changed_secondary(ifa_t *ifa)
{
	ifa_change_code(ifa, 6);
}

void ifal_attached(ifa_t *ifa)
{
	uint32_t gen = 0;
	(void)ifa_check_gen_num(ifa, &gen);
	ifa_assign_gen_num(ifa, gen);
	if (rts_ifallisteners)
		rts_ifalreport(IF_EV_ATTACH, ifa);
	rts_ifa_ifstate_attach(ifa);
}

void ifal_detaching(ifa_t *ifa)
{
	if (rts_ifallisteners)
		rts_ifalreport(IF_EV_DETACH, ifa);
	rts_ifa_ifstate_detach(ifa);
}

void ifal_change(ifa_t *ifa)
{
	if (rts_ifallisteners)
		rts_ifalreport(IF_EV_CHANGE, ifa);
	rts_ifa_ifstate_change(ifa, 2);
}

void ifvc_attached(ifvc_t *ifvc)
{
	if (rts_ifvclisteners)
		rts_ifvcreport(IF_EV_ATTACH, ifvc, 1);
	rts_ifvc_ifstate_attach(ifvc);
}

void ifvc_changed(ifvc_t *ifvc)
{
	if (ifvc == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "ifvc != NULL", __FILE__, __LINE__);
	// Bit 0x2 of the status means down, and bit 0 of the state remembers the last result. With
	// status 0x2 and state 1, up is 0, the flap count rises by one and the state becomes 0. A
	// repeat of the same status counts nothing, but is still announced.
	uint8_t up = (ifvc->ifvc_status & 0x2) == 0;
	if ((ifvc->ifvc_state & 1) != up) {
		ifvc->ifvc_flap_count++;
		ifvc->ifvc_state = (uint8_t)((ifvc->ifvc_state & ~1) | up);
	}
	if (rts_ifvclisteners)
		rts_ifvcreport(IF_EV_CHANGE, ifvc, 1);
	rts_ifvc_ifstate_change(ifvc);
}

void ifvc_detaching(ifvc_t *ifvc)
{
	if (rts_ifvclisteners)
		rts_ifvcreport(IF_EV_DETACH, ifvc, 1);
	if (wek->wek_props->ifvc_hook != nullptr)
		wek->wek_props->ifvc_hook(ifvc, IF_EV_DETACH);
	rts_ifvc_ifstate_detach(ifvc);
}

void ifvp_attached(ifvp_t *ifvp)
{
	if (rts_ifvplisteners)
		rts_ifvpreport(IF_EV_ATTACH, ifvp, 1);
	rts_ifvp_ifstate_attach(ifvp);
}

void ifvp_changed(ifvp_t *ifvp)
{
	if (rts_ifvplisteners)
		rts_ifvpreport(IF_EV_CHANGE, ifvp, 1);
	rts_ifvp_ifstate_change(ifvp);
}

void ifvp_detaching(ifvp_t *ifvp)
{
	if (rts_ifvplisteners)
		rts_ifvpreport(IF_EV_DETACH, ifvp, 1);
	rts_ifvp_ifstate_detach(ifvp);
}

void ifd_change(ifd_t *ifd, uint32_t mask)
{
	if (mask & IFD_CHG_LINK) {
		// The down state is worked out afresh from both flag words and compared with the
		// remembered IFD_KF_DOWN, so only a real transition counts as a flap.
		bool down = (ifd->ifd_flags & IFD_F_DOWN_MASK) ||
			    (ifd->ifd_devflags & (IFD_DEVF_DOWN | IFD_DEVF_HARDDOWN));
		if (down != ((ifd->ifd_kflags & IFD_KF_DOWN) != 0)) {
			ifd->ifd_flap_count++;
			ifd->ifd_kflags = (uint8_t)(down ? ifd->ifd_kflags | IFD_KF_DOWN
							 : ifd->ifd_kflags & ~IFD_KF_DOWN);
		}
	}
	uptime(&ifd->ifd_change_time);
	// An empty mask updates the change time and announces nothing.
	if (mask != 0) {
		if (rts_ifdlisteners)
			rts_ifdreport(IF_EV_CHANGE, ifd, mask);
		rts_ifd_ifstate_change(ifd, mask, nullptr);
	}
}

void ifl_change(ifl_t *ifl, uint32_t mask)
{
	ifd_t *ifd = ifl->ifl_dev;
	if (mask & IFL_CHG_STATE) {
		bool down = (ifl->ifl_flags & IFL_F_DOWN_MASK) != 0;
		// On a replicated system, flaps are recorded here only for private units; for other units
		// IFL_KF_DOWN is left as it is.
		if (down != ((ifl->ifl_kflags & IFL_KF_DOWN) != 0) &&
		    ((ifl->ifl_kflags & IFL_KF_PRIVATE) || !IS_REPLICATED())) {
			ifl->ifl_flap_count++;
			ifl->ifl_kflags = (uint16_t)(down ? ifl->ifl_kflags | IFL_KF_DOWN
							  : ifl->ifl_kflags & ~IFL_KF_DOWN);
			struct timeval now;
			uptime(&now);
			// The flap time is uptime plus boot time. Both microsecond parts are below one
			// million, so a single carry is enough: 700000 + 600000 gives 300000 and one more
			// second.
			ifl->ifl_flap_time.tv_sec = now.tv_sec + boottime.tv_sec;
			ifl->ifl_flap_time.tv_usec = now.tv_usec + boottime.tv_usec;
			if (ifl->ifl_flap_time.tv_usec >= 1000000) {
				ifl->ifl_flap_time.tv_usec -= 1000000;
				ifl->ifl_flap_time.tv_sec++;
			}
			if (ifd != nullptr && (ifd->ifd_media.ifm_type == 3 ||
					       ifd->ifd_media.ifm_type == 39))
				ether_iflchange(ifl, mask);
		}
	}
	uptime(&ifl->ifl_change_time);
	// The keep-down bit may sit on the unit or on its device. If either has it, the unit's two low
	// flag bits are cleared and the change is not announced, though the flap bookkeeping and
	// change time above are already done.
	uint32_t keep = ifl->ifl_flags | (ifd != nullptr ? ifd->ifd_flags : 0);
	if ((keep & IFD_F_KEEP_DOWN) && (ifl->ifl_flags & 0x3)) {
		ifl->ifl_flags &= ~0x3u;
		return;
	}
	if (mask != 0) {
		if (rts_ifllisteners)
			rts_iflreport(IF_EV_CHANGE, ifl, mask);
		rts_ifl_ifstate_change(ifl, mask);
		// Raised after the announcements, so they do not see the bit set by this same change.
		if (mask & IFL_CHG_FLAGS10)
			ifl->ifl_flags |= IFL_F_CHANGE_10;
	}
}

void iff_change(iff_t *iff)
{
	if (!iff_ignore(iff->iff_af))
		iff_primarycheck(IF_EV_CHANGE, iff);
	if (rts_ifflisteners)
		rts_iffreport(IF_EV_CHANGE, iff);
	rts_iff_ifstate_change(iff);
}

// Differs from ifl_change in doing no flap accounting and in reporting to listeners even with an
// empty mask; only the replica change depends on the mask.
void ifl_kern_change(ifl_t *ifl, uint32_t mask)
{
	uptime(&ifl->ifl_change_time);
	if (rts_ifllisteners)
		rts_ifl_kern_report(IF_EV_CHANGE, ifl, mask);
	if (mask != 0)
		rts_ifl_ifstate_change(ifl, mask);
}

// Unlike iff_change, this leaves the choice of primary alone.
void iff_kern_change(iff_t *iff)
{
	if (rts_ifflisteners)
		rts_iff_kern_report(IF_EV_CHANGE, iff);
	rts_iff_ifstate_change(iff);
}

void ifdalarm_change(ifd_t *ifd, uint32_t a, uint32_t b, uint32_t c)
{
	if (rts_ifdalmlisteners)
		rts_ifdalmreport(IF_EV_CHANGE, ifd, a, b, c);
	// The replica record carries a and b only; c reaches just the alarm listeners.
	uint32_t rec[2] = {a, b};
	rts_ifd_ifstate_change(ifd, 32, rec);
}

int ifd_reset_harddown(const char *name)
{
	// Looking one byte past the limit tells a name of exactly IFD_NAMELEN characters from one that
	// is too long. An empty name succeeds without doing anything.
	size_t n = strnlen(name, IFD_NAMELEN + 1);
	if (n == 0)
		return 0;
	if (n > IFD_NAMELEN)
		return EINVAL;
	ifd_t *ifd = ifd_find(name, (int)n);
	if (ifd == nullptr)
		return EINVAL;
	ifd->ifd_flags &= ~(uint32_t)IFD_F_HARDDOWN;
	ifd->ifd_devflags &= (uint16_t)~IFD_DEVF_HARDDOWN;
	// Clearing the bits does not bring the device up by itself: ifd_change recomputes the state,
	// and another down bit that is still set keeps IFD_KF_DOWN.
	ifd_change(ifd, IFD_CHG_LINK);
	return 0;
}

// The holder count never goes below zero: an "off" without a holder (the
// "on" was skipped for configured promiscuity) changes nothing, and a
// device that refuses the first "on" is not counted. A device's answer is
// handed back in both directions, so that the capture layer can log a
// refusal.
int ifpromisc(ifd_t *ifd, int on)
{
	// The flag set with no holders means promiscuity was configured, not requested through this
	// count, so neither direction may touch it.
	if (ifd->ifd_promisc_count == 0 && (ifd->ifd_flags & IFD_F_PROMISC))
		return 0;
	struct ifd_config_rec rec;
	memset(&rec, 0, sizeof(rec));
	if (on) {
		if (ifd->ifd_flags & 0x3)
			return ENETDOWN;
		// Only the first holder makes the device change mode. Two "on" calls configure once and
		// leave the count at 2; the first "off" just lowers it to 1, and the second one reaches
		// the device.
		if (++ifd->ifd_promisc_count != 1)
			return 0;
		rec.cr_flags = ifd->ifd_flags | IFD_F_PROMISC;
		// A device without a config routine counts as having accepted.
		int e = ifd->ifd_procs.ifdconfig ? ifd->ifd_procs.ifdconfig(ifd, 2, &rec) : 0;
		if (e != 0) {
			ifd->ifd_promisc_count--;
			return e;
		}
		kern_log(LOG_INFO, "%s: promiscuous mode enabled\n", ifd->ifd_name);
		return 0;
	}
	if (ifd->ifd_promisc_count == 0)
		return 0;
	if (--ifd->ifd_promisc_count != 0)
		return 0;
	rec.cr_flags = ifd->ifd_flags & ~(uint32_t)IFD_F_PROMISC;
	int e = ifd->ifd_procs.ifdconfig ? ifd->ifd_procs.ifdconfig(ifd, 2, &rec) : 0;
	kern_log(LOG_INFO, "%s: promiscuous mode disabled\n", ifd->ifd_name);
	return e;
}

// One changed flag bit of a device point change: none is supported here.
int ifd_ifd_pointchange_flag(ifd_t *ifd, uint64_t flag, uint32_t *mask)
{
	*mask |= IFD_CHG_LINK;
	kern_log(LOG_ERR, "pointchange for flag %08x not supported on IFD %s\n", (unsigned)flag,
		 ifd->ifd_name);
	return EOPNOTSUPP;
}

// One changed field of a device point change.
int ifd_ifd_pointchange_field(ifd_t *ifd, const struct if_pointchange_msg *m, uint32_t field,
			      uint32_t *mask)
{
	if (field == IFD_PC_SNMP) {
		// Zero means no index was given, and an unchanged index sets no mask bit. The unit handler
		// below differs: it stores whatever value arrives.
		if (m->pc_snmp_index != 0 && m->pc_snmp_index != ifd->ifd_snmp_index) {
			ifd->ifd_snmp_index = m->pc_snmp_index;
			*mask |= IFD_CHG_SNMP;
		}
		return 0;
	}
	kern_log(LOG_ERR, "pointchange for field %08x not supported on IFD %s\n", field,
		 ifd->ifd_name);
	return EOPNOTSUPP;
}

int if_generic_ifdpointchange(ifd_t *ifd, void *msgp)
{
	auto *m = (const struct if_pointchange_msg *)msgp;
	uint32_t mask = 0;
	// Takes the mask one bit at a time from the lowest: 0x5 is handled as 0x1, then 0x4.
	for (uint32_t bits = m->pc_mask; bits != 0; bits &= bits - 1) {
		uint32_t item = bits & (~bits + 1);
		if (item == 0x1) {
			// With the flags item present but no flag bit changed, the request still makes
			// ifd_change recompute the down state.
			mask |= IFD_CHG_LINK;
			uint64_t b;
			if (lowest_bit_items(m->pc_flags_changed, &b))
				return ifd_ifd_pointchange_flag(ifd, b, &mask);
		} else if (int e = ifd_ifd_pointchange_field(ifd, m, item, &mask)) {
			return e;
		}
	}
	int e = each_item(ifd, nullptr, m, [&](uint32_t type, const uint8_t *v, uint32_t len) {
		if (type == IFTLV_APPLY_INFO) {
			if (int r = dfw_update_apply_info(&ifd->ifd_apply_info, v, len))
				return r;
			mask |= IFD_CHG_APPLY;
			return 0;
		}
		kern_log(LOG_ERR, "pointchange for TLV type %08x not supported on IFD %s\n", type,
			 ifd->ifd_name);
		return EOPNOTSUPP;
	});
	if (e != 0)
		return e;
	// Reached only if every item was accepted, so one announcement covers the whole request.
	ifd_change(ifd, mask);
	return 0;
}

int ifl_mark_subset_iif(ifl_t *ifl, const uint8_t *v, uint32_t *mask)
{
	if (v[0] > 15)
		return EINVAL;
	// The set is a 16-bit mask, hence the limit of 15 above. From 0, the value {3, 1} gives 0x0008
	// and raises the unit flag; {5, 1} then gives 0x0028 and reports only IFL_CHG_SUBSET.
	uint16_t old = ifl->ifl_subset_iif;
	uint16_t bit = (uint16_t)(1u << v[0]);
	uint16_t now = v[1] ? (uint16_t)(old | bit) : (uint16_t)(old & ~bit);
	ifl->ifl_subset_iif = now;
	// IFL_F_SUBSET_IIF follows whether the set is empty, so it changes only on the first bit added
	// or the last one removed.
	if (old == 0 && now != 0) {
		ifl->ifl_flags |= IFL_F_SUBSET_IIF;
		*mask |= IFL_CHG_STATE;
	} else if (old != 0 && now == 0) {
		ifl->ifl_flags &= ~(uint32_t)IFL_F_SUBSET_IIF;
		*mask |= IFL_CHG_STATE;
	}
	if (old != now)
		*mask |= IFL_CHG_SUBSET;
	return 0;
}

// One option of a unit's point change, from its blob or its attachments.
int ifd_ifl_pointchange_tlv(ifl_t *ifl, uint32_t type, const uint8_t *v, uint32_t len,
			    uint32_t *mask)
{
	// Accepted and ignored, so a request carrying an object index is not refused for it.
	if (type == IFTLV_OBJ_INDEX)
		return 0;
	if (type == IFTLV_SUBSET_IIF && ifl != nullptr) {
		// ifl_mark_subset_iif reads two bytes, the bit number and the on/off value, without
		// checking the length itself.
		if (v == nullptr || len < 2)
			return EINVAL;
		return ifl_mark_subset_iif(ifl, v, mask);
	}
	if (type == IFTLV_APPLY_INFO && ifl != nullptr) {
		if (int r = dfw_update_apply_info(&ifl->ifl_apply_info, v, len))
			return r;
		*mask |= IFL_CHG_APPLY;
		return 0;
	}
	kern_log(LOG_ERR, "pointchange for TLV type %08x not supported on IFL %s.%d\n", type,
		 dev_name(ifl), ifl != nullptr ? (int)ifl->ifl_subunit : 0);
	return EOPNOTSUPP;
}

// The unit may be null: the log lines then name "NONE.0", unit-specific items are refused, and the
// final ifl_change is skipped.
int if_generic_iflpointchange(ifd_t *ifd, ifl_t *ifl, void *msgp)
{
	(void)ifd;
	auto *m = (const struct if_pointchange_msg *)msgp;
	const char *name = dev_name(ifl);
	int unit = ifl != nullptr ? (int)ifl->ifl_subunit : 0;
	uint32_t mask = 0;
	for (uint32_t bits = m->pc_mask; bits != 0; bits &= bits - 1) {
		uint32_t item = bits & (~bits + 1);
		if (item == 0x1) {
			mask |= IFL_CHG_STATE;
			uint64_t b;
			if (lowest_bit_items(m->pc_flags_changed, &b)) {
				kern_log(LOG_ERR,
					 "pointchange for flag %08x not supported on IFL %s.%d\n",
					 (unsigned)b, name, unit);
				return EOPNOTSUPP;
			}
		} else if (item == IFL_PC_SNMP && ifl != nullptr) {
			ifl->ifl_snmp_index = m->pc_snmp_index;
			mask |= IFL_CHG_SNMP;
		} else {
			kern_log(LOG_ERR, "pointchange for field %08x not supported on IFL %s.%d\n",
				 item, name, unit);
			return EOPNOTSUPP;
		}
	}
	int e = each_item(ifl ? ifl->ifl_dev : nullptr, ifl, m,
			  [&](uint32_t type, const uint8_t *v, uint32_t len) {
		return ifd_ifl_pointchange_tlv(ifl, type, v, len, &mask);
	});
	if (e != 0)
		return e;
	if (ifl != nullptr)
		ifl_change(ifl, mask);
	return 0;
}

// The unit may be null, as it is only used for log text, but the family must exist.
int if_generic_iffpointchange(ifl_t *ifl, iff_t *iff, void *msgp)
{
	auto *m = (const struct if_pointchange_msg *)msgp;
	const char *name = dev_name(ifl);
	int unit = ifl != nullptr ? (int)ifl->ifl_subunit : 0;
	uint32_t mask = 0;
	for (uint32_t bits = m->pc_mask; bits != 0; bits &= bits - 1) {
		uint32_t item = bits & (~bits + 1);
		if (item == 0x1) {
			mask |= IFF_CHG_FLAGS;
			for (uint64_t fb = m->pc_flags_changed; fb != 0; fb &= fb - 1) {
				uint64_t f = fb & (~fb + 1);
				if (f != IFF_PC_FLAG_CONN_PROT) {
					kern_log(LOG_ERR,
						 "pointchange for flag %016llu not supported on IFF %s.%d\n",
						 (unsigned long long)f, name, unit);
					return EOPNOTSUPP;
				}
				// pc_flags_changed says which bit is meant and pc_flags gives its new value, read
				// from the upper 32 bits. The family's flags keep it in the upper half too.
				bool set = ((m->pc_flags >> 32) & IFF_F_HI_CONN_PROT) != 0;
				uint64_t hi = (uint64_t)IFF_F_HI_CONN_PROT << 32;
				iff->iff_flags = set ? iff->iff_flags | hi : iff->iff_flags & ~hi;
				kern_log(LOG_INFO,
					 "Iff pointchange (IFFF_MARK_CONNECTION_PROTECTION_TLV) for "
					 "interface %s.%d, %s ",
					 name, unit, set ? "set" : "unset");
			}
		} else if (item == IFF_PC_FILTERS) {
			uint32_t got = 0;
			if (int e = iff_copy_filter(iff, m->pc_filters, &got))
				return e;
			mask |= got;
		} else {
			kern_log(LOG_ERR, "pointchange for field %08x not supported on IFF %s.%d\n",
				 item, name, unit);
			return EOPNOTSUPP;
		}
	}
	if (m->pc_info.ifi_type == IFINFO_TLVS && m->pc_info.ifi_len >= sizeof(struct iftlv)) {
		// No TLV is supported for a family. The first header is copied out just to name its type
		// in the log, and the copy avoids relying on the buffer's alignment.
		struct iftlv t;
		memcpy(&t, m->pc_info.ifi_buf, sizeof(t));
		kern_log(LOG_ERR, "pointchange for TLV type %08x not supported on IFF %s.%d\n",
			 t.tlv_type, name, unit);
		return EOPNOTSUPP;
	}
	(void)mask;
	iff_change(iff);
	return 0;
}

// Advisory only: every path returns 0, so a sender outside the list is logged but not stopped. A
// call without a current routing socket is not checked at all.
int if_change_validate_user(const char *name)
{
	routecb_t *rtcb = current_rtcb;
	if (rtcb == nullptr)
		return 0;
	static const uint8_t ok[] = {0, 1, 4, 6, 9, 14, 27, 47, 48, 49, 112};
	int id = rts_ifstate_sender_rtsid();
	for (uint8_t o : ok)
		if (id == o)
			return 0;
	kern_log(LOG_INFO, "%s: RTM_ID <%d> should only do pointchanges\n", name, id);
	return 0;
}

// Keeps one primary family per table, the holder of IFF_F_PRIMARY, with its score beside it. A
// holder whose score drops triggers a search of the family's table; another family takes over
// directly if it scores strictly higher. Changes to families other than iff are announced here,
// while iff itself is covered by the callers' own announcements.
void iff_primarycheck(int event, iff_t *iff)
{
	struct iff_primary *p = iff_primary_of(iff->iff_af, iff->iff_table_id);
	if (p == nullptr)
		return;
	// Its table was made after it: the static pair lets go of it.
	if (p != &primaries[iff->iff_af] && primaries[iff->iff_af].ip_iff == iff)
		primaries[iff->iff_af] = {};
	int score = primary_score(event, iff);
	if (p->ip_iff == iff) {
		// An equal or better score keeps the holder without a search. A detach scores 0, so a
		// holder with a positive stored score falls through to the search.
		if (score >= p->ip_score) {
			p->ip_score = score;
			return;
		}
		iff->iff_flags &= ~(uint64_t)IFF_F_PRIMARY;
		iff_t *best = nullptr;
		int best_score = -1;
		struct itable32 *t = iftable[iff->iff_af];
		uint32_t key = 0, idx = 0;
		iff_t *f = t ? (iff_t *)itable32_getnext(t, nullptr, &idx, ITABLE_WALK_ALL) : nullptr;
		while (f != nullptr) {
			// Candidates must share the table id and not be on a loopback device. The holder
			// itself stays in the running unless it is detaching, so it may win again with its
			// lower score.
			bool skip = f->iff_table_id != iff->iff_table_id ||
				    (event == IF_EV_DETACH && f == iff) ||
				    (f->iff_ifl != nullptr && f->iff_ifl->ifl_dev != nullptr &&
				     (f->iff_ifl->ifl_dev->ifd_devflags & IFD_DEVF_LOOPBACK));
			if (!skip) {
				// The others are scored as for a change, because passing on a detach event would
				// give them all 0.
				int s = f == iff ? score : primary_score(IF_EV_CHANGE, f);
				// The strict comparison lets the first of equal candidates in walk order win.
				if (s > best_score) {
					best = f;
					best_score = s;
					if (s == 13)
						break;
				}
			}
			key = idx;
			f = (iff_t *)itable32_getnext(t, &key, &idx, ITABLE_WALK_ALL);
		}
		if (best != nullptr) {
			best->iff_flags |= IFF_F_PRIMARY;
			p->ip_iff = best;
			p->ip_score = best_score;
			// Another family's flags changed without an event of
			// its own: its replicas hear it here.
			if (best != iff)
				rts_iff_ifstate_change(best);
		} else {
			p->ip_iff = nullptr;
			p->ip_score = 0;
		}
		return;
	}
	// A tie leaves the present holder in place, which avoids needless switching. With a holder at
	// 7, a preferred family on subunit 3 with flags 0x40 and 0x10 clear scores 12 and takes over.
	if (score > p->ip_score) {
		if (p->ip_iff != nullptr) {
			p->ip_iff->iff_flags &= ~(uint64_t)IFF_F_PRIMARY;
			rts_iff_ifstate_change(p->ip_iff);
		}
		iff->iff_flags |= IFF_F_PRIMARY;
		p->ip_iff = iff;
		p->ip_score = score;
	}
}

} // extern "C"

static int sysctl_ifd_reset_harddown(SYSCTL_HANDLER_ARGS)
{
	char buf[64] = "";
	int error = sysctl_handle_string(oidp, buf, sizeof(buf), req);
	// A plain read ends here; only a written name goes on to the reset.
	if (error != 0 || req->newptr == nullptr)
		return error;
	return ifd_reset_harddown(buf);
}
SYSCTL_PROC(_net, OID_AUTO, ifd_reset_harddown, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0,
	    sysctl_ifd_reset_harddown, "A", "Clear the hard-down state of a device");
