// Statistics and alarm requests of devices, units and families: the
// object named by the request, the sender's right to see it, then the
// device's stat operation or the kernel's own counter blocks.

#include "net/if/if_stats.h"

#include "dev/qvthost/qvthost.h"
#include "net/if/if_request.h"
#include "net/if/if_request_util.h"
#include "net/if/if_stack.h"
#include "net/lookup/ift.h"
#include "net/lookup/itable32.h"
#include "net/route/ksdb.h"
#include "netrtsock/if/rtsock_if.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/timetc.h"

// Answers counter, MAC and alarm requests by finding the named device, unit or family, checking
// the sender's right to see it, then asking the device's operation. A device result of -1 means it
// declined; for counter reads the kernel then points the reply at its own live blocks and their
// snapshots, except for the device kind, which fails. Clearing copies the live block into a
// snapshot kept on the object, so live counters are not reset here. The alarm request runs on top
// of the device read and scans the first variable block of a device answer.
#define IFL_CFG_NO_DEVICE_STATS 0x2   // ifl_flags: the device is not asked
#define IFL_KF_DEVICE_STATS 0x040     // ifl_kflags: asked even when user space counts


namespace {

// Private is tested first, so a device with both flags set gets scope 1, not 2.
uint8_t dev_scope(const ifd_t *ifd)
{
	return (ifd->ifd_kflags & IFD_KF_PRIVATE)	   ? 1
	       : (ifd->ifd_kflags & IFD_KF_CHASSIS_LOCAL) ? 2
							  : 0;
}

uint8_t unit_scope(const ifl_t *ifl)
{
	return (ifl->ifl_kflags & IFL_KF_PRIVATE)	   ? 1
	       : (ifl->ifl_kflags & IFL_KF_CHASSIS_LOCAL) ? 2
							  : 0;
}

// With no current control block there is no sender to judge and the request passes. Callers turn a
// refusal into ENOENT, the same answer as for a missing object.
bool allowed(uint8_t scope, int op)
{
	return current_rtcb == nullptr || rts_rtcb_op_ok(current_rtcb, scope, (uint8_t)op);
}

// A nonzero index decides alone: if it finds nothing, the name is not tried. The name counts only
// with index 0.
ifd_t *device_named(uint16_t index, int namelen, const char *name)
{
	if (index != 0)
		return (ifd_t *)ift_lookup(&ifdevtable, index);
	return namelen > 0 && name != nullptr ? ifd_find(name, namelen) : nullptr;
}

bool user_space_counts()
{
	return qvt_cap_p != nullptr && qvt_cap_p[QVT_CAP_USERSPACE_STATS] != 0;
}

// Aggregates of these link kinds keep no counters of their own.
bool reports_zeros(const ifd_t *ifd)
{
	uint8_t link = ifd->ifd_media.ifm_link;
	return (ifd->ifd_kflags & IFD_KF_AGGREGATE) &&
	       (link == 8 || link == 22 || link == 33 || link == 46);
}

// Stands in for block A only, the one block a unit's kernel reply carries, so 124 bytes are
// enough.
const uint8_t zero_block[IFSTATS_A_LEN] = {};

// The reply gets pointers into the device's own blocks, not copies, so it is good only while the
// device lives. Snapshot pointers stay null until a first clear has made a snapshot.
void kernel_device_reply(const ifd_t *ifd, int kind, struct if_stats_reply *r)
{
	r->sr_kernel = 1;
	const auto *snap = (const uint8_t *)ifd->ifd_stats;
	r->sr_a = ifd->ifd_devstats;
	r->sr_a_snap = snap;
	if (kind == IFSTATS_KIND_A)
		return;
	r->sr_b = ifd->ifd_devstats2;
	r->sr_c = ifd->ifd_devstats3;
	if (snap != nullptr) {
		// The snapshot holds the blocks back to back: A at 0, B at 124, C at 124 + 96 = 220,
		// ending at 244, which is IFSTATS_SNAP_LEN.
		r->sr_b_snap = snap + IFSTATS_A_LEN;
		r->sr_c_snap = snap + IFSTATS_A_LEN + IFSTATS_B_LEN;
	}
}

void stamp_clear(uint8_t *snap)
{
	// The wall clock as up-time plus boot time, added unsigned: a clock
	// set far ahead must not overflow the sum.
	struct timeval now;
	getmicrouptime(&now);
	uint32_t t[2] = {(uint32_t)now.tv_sec + (uint32_t)boottime.tv_sec, (uint32_t)now.tv_usec};
	memcpy(snap + IFSTATS_SNAP_TIME, t, sizeof t);
}

// Memory for the snapshot is obtained before the device is asked, so running out of it leaves the
// device's counters untouched.
int device_clear(ifd_t *ifd, int kind)
{
	auto *snap = (uint8_t *)ifd->ifd_stats;
	bool fresh = snap == nullptr;
	if (fresh && (snap = (uint8_t *)malloc(IFSTATS_SNAP_LEN, M_IFSTAT, M_NOWAIT | M_ZERO)) ==
			 nullptr)
		return ENOMEM;
	int r = 0;
	if (ifd->ifd_procs.stat != nullptr) {
		r = ifd->ifd_procs.stat(ifd, IFSTATS_OP_CLEAR, nullptr, kind, nullptr);
		// These two results abandon the clear: a snapshot made just now is freed, an older one
		// keeps its contents and time. Other results still take the snapshot and are handed back
		// to the caller.
		if (r == ENOENT || r == EAGAIN) {
			if (fresh)
				free(snap, M_IFSTAT);
			return r;
		}
	}
	memcpy(snap, ifd->ifd_devstats, IFSTATS_A_LEN);
	memcpy(snap + IFSTATS_A_LEN, ifd->ifd_devstats2, IFSTATS_B_LEN);
	memcpy(snap + IFSTATS_A_LEN + IFSTATS_B_LEN, ifd->ifd_devstats3, IFSTATS_C_LEN);
	// Must follow the copies: the time occupies bytes 116 to 123, inside the 124 bytes of block A,
	// and copying A afterwards would overwrite it.
	stamp_clear(snap);
	// Stored last, so the device gets a new snapshot only once it is filled, and the early return
	// above can free it without leaving a stale pointer.
	ifd->ifd_stats = snap;
	return r;
}

// Tries the unit index, then the session, then device and unit number. An unknown session ends the
// search, but a session whose unit index is 0 falls through to device and unit number.
ifl_t *unit_named(const struct ifl_stats_id *id)
{
	uint32_t index = id->si_ifl_index;
	if (index == 0 && id->si_csid != 0) {
		struct ksdb_client *c = ksdb_client_session_get(id->si_csid);
		if (c == nullptr)
			return nullptr;
		index = c->kc_ifl_index;
	}
	if (index != 0)
		return iftable[0] != nullptr ? (ifl_t *)itable32_lookup(iftable[0], index) : nullptr;
	ifd_t *ifd = device_named(id->si_ifd_index, id->si_namelen, id->si_name);
	return ifd != nullptr ? ifl_find(ifd, id->si_unit) : nullptr;
}

// Whether the unit's device is asked for the unit's counters.
bool device_answers(const ifl_t *ifl, int kind)
{
	const ifd_t *ifd = ifl->ifl_dev;
	if (ifd == nullptr || ifd->ifd_procs.stat == nullptr || kind == IFSTATS_KIND_IF ||
	    (ifl->ifl_flags & IFL_CFG_NO_DEVICE_STATS))
		return false;
	return true;
}

// The unit's own block wins; without one the unit is shown its device's block A. A unit with no
// device, or whose device has bit 0x10 set, gets a reply marked as the kernel's with null block
// pointers, and the read still succeeds.
void kernel_unit_reply(const ifl_t *ifl, struct if_stats_reply *r)
{
	r->sr_kernel = 1;
	if (ifl->ifl_stats != nullptr) {
		r->sr_a = ifl->ifl_stats;
		r->sr_a_snap = ifl->ifl_stats_snap;
		return;
	}
	const ifd_t *ifd = ifl->ifl_dev;
	if (ifd == nullptr)
		return;
	// The device-type word of block A: bit 0x10, no counters.
	uint32_t type_word;
	memcpy(&type_word, ifd->ifd_devstats + IFD_TYPE_WORD, sizeof type_word);
	if (type_word & 0x10)
		return;
	r->sr_a = reports_zeros(ifd) ? zero_block : ifd->ifd_devstats;
	r->sr_a_snap = ifd->ifd_stats;
}

// When user space serves unit counters only marked units reach the device.
bool served_by_user_space(const ifl_t *ifl)
{
	// All three must hold: user space counts, the unit is not marked for device counting, and the
	// bypass test does not exempt it.
	return user_space_counts() && !(ifl->ifl_kflags & IFL_KF_DEVICE_STATS) &&
	       !ifl_bypass_userspace_stats((ifl_t *)ifl);
}

// Expects a zeroed reply, because the user-space case returns success without writing to it.
int unit_read(int op, ifl_t *ifl, int kind, struct if_stats_reply *reply)
{
	// The value -1 covers both a device that is not asked and one that declines. Kind 1 (IF) is
	// not put to the device, so it goes straight to the kernel blocks; kind 2 (DEVICE) has no
	// kernel substitute and fails.
	int r = -1;
	if (device_answers(ifl, kind)) {
		if (served_by_user_space(ifl))
			return 0;
		r = ifl->ifl_dev->ifd_procs.stat(ifl->ifl_dev, op, ifl, kind, reply);
	}
	if (r == -1) {
		if (kind == IFSTATS_KIND_DEVICE)
			return EPROTONOSUPPORT;
		kernel_unit_reply(ifl, reply);
		return 0;
	}
	return r;
}

// The unit and device a MAC clear names: by name (the unit by number
// unless device_only), else the device by index (device_only) or the
// unit by index; each miss is logged.
int mac_target(uint16_t ifd_index, uint32_t ifl_index, int namelen, const char *name,
	       uint32_t unit, bool device_only, ifd_t **ifd, ifl_t **ifl)
{
	*ifd = nullptr;
	*ifl = nullptr;
	// A name takes precedence over both indexes here, the reverse of device_named. With
	// device_only set the unit stays null, so the operation called later must cope with a null
	// unit.
	if (namelen > 0 && name != nullptr) {
		if ((*ifd = ifd_find(name, namelen)) == nullptr) {
			kern_log(LOG_ERR, "Cannot retrieve ifd ptr for %.*s\n", namelen, name);
			return ENOENT;
		}
		if (!device_only && (*ifl = ifl_find(*ifd, unit)) == nullptr) {
			kern_log(LOG_ERR, "canot retrieve ifl ptr for %.*s.%u\n", namelen, name,
				 (unsigned)unit);
			return ENOENT;
		}
		return 0;
	}
	if (device_only) {
		if ((*ifd = (ifd_t *)ift_lookup(&ifdevtable, ifd_index)) == nullptr) {
			kern_log(LOG_ERR, "cannot retrive ifd ptr from index=%d\n", (int)ifd_index);
			return ENOENT;
		}
		return 0;
	}
	*ifl = ifl_index != 0 && iftable[0] != nullptr
		   ? (ifl_t *)itable32_lookup(iftable[0], ifl_index)
		   : nullptr;
	// The unit leads to its device, so a unit without a device counts as a miss too.
	if (*ifl == nullptr || (*ifd = (*ifl)->ifl_dev) == nullptr) {
		kern_log(LOG_ERR, "cannot retrieve ifl ptr from index=%u\n", (unsigned)ifl_index);
		return ENOENT;
	}
	return 0;
}

// A MAC slot as stored (a generic pointer) in the type it was stored as.
template <typename F> F mac_slot(if_generic_fn f)
{
	// The call through the result is defined only if F is the type the slot was stored with; the
	// cast checks nothing. The step through void (*)(void) is the form GCC accepts without a
	// function-cast warning.
	return reinterpret_cast<F>(reinterpret_cast<void (*)(void)>(f));
}

ifl_t *unit_by_index(uint32_t index)
{
	return index != 0 && iftable[0] != nullptr ? (ifl_t *)itable32_lookup(iftable[0], index)
						   : nullptr;
}

// Takes the policer block's snapshot, the base its cleared view counts from.
int ifl_clearpolstats(ifl_t *ifl)
{
	if (ifl->ifl_polstats == nullptr)
		return 0;
	if (ifl->ifl_polstats_snap == nullptr &&
	    (ifl->ifl_polstats_snap = malloc(IFSTATS_POL_LEN, M_IFLPOLSTAT, M_NOWAIT | M_ZERO)) ==
		nullptr)
		return ENOMEM;
	memcpy(ifl->ifl_polstats_snap, ifl->ifl_polstats, IFSTATS_POL_LEN);
	return 0;
}

} // namespace

extern "C" {

// Finds the device through the unit index alone; the name is ignored. The out pointer is set only
// when the device's operation returns 0.
int ifd_getmacstats(int op, uint32_t ifl_index, int namelen, const char *name, int kind,
		    void *block, ifd_t **out)
{
	(void)namelen;
	(void)name;
	*out = nullptr;
	if (op != IFSTATS_OP_GET && op != IFSTATS_OP_CLEAR)
		return EOPNOTSUPP;
	ifl_t *ifl = unit_by_index(ifl_index);
	if (ifl == nullptr) {
		kern_log(LOG_ERR, "Invalid ifl %u\n", (unsigned)ifl_index);
		return ENOENT;
	}
	ifd_t *ifd = ifl->ifl_dev;
	if (ifd == nullptr || !allowed(dev_scope(ifd), op))
		return ENOENT;
	// A clear is checked like a read, then declined with -1 before the device is called. Actual
	// clearing goes through ifd_clearmacstats.
	if (op == IFSTATS_OP_CLEAR)
		return -1;
	auto fn = mac_slot<ifd_getmac_fn>(ifd->ifd_procs.getmacstats);
	int r = fn != nullptr ? fn(ifd, op, ifl, kind, block) : -1;
	if (r == -1)
		return kind == IFSTATS_KIND_DEVICE ? EPROTONOSUPPORT : -1;
	if (r == 0)
		*out = ifd;
	return r;
}

int ifd_clearmacstats(uint16_t ifd_index, uint32_t ifl_index, int namelen, const char *name,
		      uint32_t unit, uint8_t device_only)
{
	ifd_t *ifd;
	ifl_t *ifl;
	if (int e = mac_target(ifd_index, ifl_index, namelen, name, unit, device_only != 0, &ifd,
			       &ifl))
		return e;
	auto fn = mac_slot<ifd_clearmac_fn>(ifd->ifd_procs.clearmacstats);
	uint8_t flag = device_only;
	return fn != nullptr ? fn(ifd, ifl, &flag) : EOPNOTSUPP;
}

// The record is input as well as output: md_word must be set on entry, since its bit 0x2000
// decides whether the index names a unit or a device. An unknown unit gives EINVAL, an unknown
// device ENOENT.
int ifd_getmacdb(int op, uint32_t index, int namelen, const char *name, int kind,
		 struct ifd_macdb_rec *rec, ifd_t **out)
{
	*out = nullptr;
	if (op != IFSTATS_OP_GET && op != IFSTATS_OP_GETNEXT) {
		kern_log(LOG_ERR, "EOPNOTSUPP ifd %u\n", (unsigned)index);
		return EOPNOTSUPP;
	}
	ifl_t *ifl = nullptr;
	ifd_t *ifd;
	if (rec->md_word & IFD_MACDB_UNIT) {
		if ((ifl = unit_by_index(index)) == nullptr) {
			kern_log(LOG_ERR, "Invalid ifl %u\n", (unsigned)index);
			return EINVAL;
		}
		ifd = ifl->ifl_dev;
	} else {
		ifd = device_named((uint16_t)index, namelen, name);
	}
	if (ifd == nullptr || !allowed(dev_scope(ifd), op))
		return ENOENT;
	auto fn = mac_slot<ifd_getmac_fn>(ifd->ifd_procs.getmacdb);
	int r = fn != nullptr ? fn(ifd, op, ifl, kind, rec) : -1;
	if (r == -1)
		return EOPNOTSUPP;
	if (r == 0)
		*out = ifd;
	return r;
}

int ifd_clearmacdb(uint16_t ifd_index, uint32_t ifl_index, int namelen, const char *name,
		   const struct ifd_macdb_clear *what)
{
	ifd_t *ifd;
	ifl_t *ifl;
	// A unit index names a unit; without one the device alone.
	bool device_only = ifl_index == 0;
	// With a name the lookup is for the device alone, so the unit number 0 passed here is not used
	// to find a unit.
	if (int e = mac_target(ifd_index, ifl_index, namelen, name, 0, device_only || namelen > 0,
			       &ifd, &ifl))
		return e;
	auto fn = mac_slot<ifd_clearmac_fn>(ifd->ifd_procs.clearmacdb);
	return fn != nullptr ? fn(ifd, ifl, what) : EOPNOTSUPP;
}

int ifd_getstats(int op, uint16_t ifd_index, int namelen, const char *name, int kind,
		 struct if_stats_reply *reply, ifd_t **out)
{
	if (out != nullptr)
		*out = nullptr;
	if (op != IFSTATS_OP_GET && op != IFSTATS_OP_GETNEXT && op != IFSTATS_OP_CLEAR)
		return EOPNOTSUPP;
	ifd_t *ifd = op == IFSTATS_OP_GETNEXT ? ifd_rtcb_getnext_ifd(ifd_index, namelen, name)
					      : device_named(ifd_index, namelen, name);
	if (ifd == nullptr || !allowed(dev_scope(ifd), op))
		return ENOENT;
	// A clear leaves before the reply or the out pointer is written, so both keep what they held
	// after the opening reset.
	if (op == IFSTATS_OP_CLEAR)
		return device_clear(ifd, kind);
	memset(reply, 0, sizeof(*reply));
	int r = -1;
	if (ifd->ifd_procs.stat != nullptr)
		r = ifd->ifd_procs.stat(ifd, op, nullptr, kind, reply);
	// Only -1 brings in the kernel's blocks. Any other nonzero result is the device's error and
	// goes back as it is, with out still null.
	if (r == -1) {
		if (kind == IFSTATS_KIND_DEVICE)
			return EPROTONOSUPPORT;
		kernel_device_reply(ifd, kind, reply);
	} else if (r != 0) {
		return r;
	}
	if (out != nullptr)
		*out = ifd;
	return 0;
}

// The device must be the unit's own: device_answers tests the unit's device for a stat operation,
// but the call is made through the ifd argument.
int ifl_clearstats(ifd_t *ifd, int op, ifl_t *ifl, int kind)
{
	void **live, **snap;
	uint32_t len = IFSTATS_A_LEN;
	if (kind == IFSTATS_KIND_IF) {
		live = &ifl->ifl_stats;
		snap = &ifl->ifl_stats_snap;
	} else if (kind == IFSTATS_KIND_DEVICE) {
		// The policer counters: their snapshot first, then the block.
		if (int e = ifl_clearpolstats(ifl))
			return e;
		live = &ifl->ifl_stats2;
		snap = &ifl->ifl_stats2_snap;
	} else {
		return EINVAL;
	}
	if (*snap == nullptr && (*snap = malloc(len, M_IFSTAT, M_NOWAIT | M_ZERO)) == nullptr)
		return ENOMEM;
	int r = 0;
	// Kind IF does not pass device_answers, so only the DEVICE kind reaches the device. A declined
	// clear (-1) counts as success, ENOENT stops before the copy, and other errors are returned
	// after it.
	if (device_answers(ifl, kind) && !served_by_user_space(ifl)) {
		r = ifd->ifd_procs.stat(ifd, op, ifl, kind, nullptr);
		if (r == -1)
			r = 0;
		if (r == ENOENT)
			return r;
	}
	// Without a live block there is nothing to copy, but the device has already been asked and the
	// snapshot allocated by now. Callers see EOPNOTSUPP.
	if (*live == nullptr)
		return EOPNOTSUPP;
	memcpy(*snap, *live, len);
	return r;
}

int ifl_getstats(int op, const struct ifl_stats_id *id, int kind, struct if_stats_reply *reply,
		 ifl_t **out)
{
	if (out != nullptr)
		*out = nullptr;
	if (op != IFSTATS_OP_GET && op != IFSTATS_OP_GETNEXT && op != IFSTATS_OP_CLEAR)
		return EOPNOTSUPP;
	ifl_t *ifl = op == IFSTATS_OP_GETNEXT
			 ? ifl_rtcb_getnext_ifl(id->si_ifl_index, id->si_ifd_index, id->si_namelen,
						id->si_name, id->si_unit, 0)
			 : unit_named(id);
	if (ifl == nullptr || !allowed(unit_scope(ifl), op))
		return ENOENT;
	if (op == IFSTATS_OP_CLEAR) {
		if (kind >= IFSTATS_KIND_A)
			return -1;
		if (kind != IFSTATS_KIND_ALL)
			return ifl_clearstats(ifl->ifl_dev, op, ifl, kind);
		int r = ifl_clearstats(ifl->ifl_dev, op, ifl, IFSTATS_KIND_IF);
		// A unit lacking the first block gives EOPNOTSUPP, which must not keep the second from
		// being cleared. Any other error, such as ENOMEM, stops here; otherwise the second result
		// is the one reported.
		if (r == 0 || r == EOPNOTSUPP)
			r = ifl_clearstats(ifl->ifl_dev, op, ifl, IFSTATS_KIND_DEVICE);
		return r;
	}
	memset(reply, 0, sizeof(*reply));
	if (int e = unit_read(op, ifl, kind, reply))
		return e;
	if (out != nullptr)
		*out = ifl;
	return 0;
}

int iff_getstats(int op, uint32_t ifl_index, int kind, struct iff_stats_reply *reply, int af,
		 iff_t **out)
{
	if (out != nullptr)
		*out = nullptr;
	if (af != 50)
		return EOPNOTSUPP;
	ifl_t *ifl = ifl_index != 0 && iftable[0] != nullptr
			 ? (ifl_t *)itable32_lookup(iftable[0], ifl_index)
			 : nullptr;
	if (ifl == nullptr)
		return ENOENT;
	iff_t *iff = nullptr;
	if (op == IFSTATS_OP_GET) {
		iff = iff_find(ifl, 50);
	} else if (op == IFSTATS_OP_GETNEXT) {
		// The list is not assumed to be sorted: the walk keeps the smallest family above 50.
		// Families 60, 2, 55 yield 55.
		for (iff_t *f = ifl->ifl_iffs; f != nullptr; f = f->iff_next)
			if (f->iff_af > 50 && (iff == nullptr || f->iff_af < iff->iff_af))
				iff = f;
	} else {
		return EOPNOTSUPP;
	}
	if (iff == nullptr || !allowed(ifreq::family_scope(iff), op))
		return ENOENT;
	memset(reply, 0, sizeof(*reply));
	// Families have no kernel counters to fall back on here, so anything but the DEVICE kind with
	// an iffstat operation is refused.
	if (kind != IFSTATS_KIND_DEVICE || iff->iff_procs == nullptr ||
	    iff->iff_procs->iffstat == nullptr)
		return EOPNOTSUPP;
	if (int e = iff->iff_procs->iffstat(iff, op, reply))
		return e;
	if (out != nullptr)
		*out = iff;
	return 0;
}

// Walks the TLVs until the first known type, which ends the scan even when its value is 0. A
// malformed length ends it with kind and word still 0.
void ifdalarm_scan(const uint8_t *tlvs, uint32_t len, uint8_t *kind, uint32_t *word)
{
	*kind = 0;
	*word = 0;
	// Values are copied out bytewise because nothing guarantees that an offset in the buffer is
	// aligned.
	auto rd16 = [&](uint32_t at) {
		uint16_t v;
		memcpy(&v, tlvs + at, 2);
		return v;
	};
	auto rd32 = [&](uint32_t at) {
		uint32_t v;
		memcpy(&v, tlvs + at, 4);
		return v;
	};
	for (uint32_t off = 0; tlvs != nullptr && off + 4 <= len;) {
		uint16_t type = rd16(off), tl = rd16(off + 2);
		// The length counts the 4-byte header. Zero would stall the walk, and a length beyond the
		// remaining bytes would let the readers below run past the buffer.
		if (tl == 0 || tl > len - off)
			return;
		// Entry lists: a 16-bit count after the header, then the entries.
		auto or_entries = [&](uint32_t size, uint32_t at) {
			uint32_t v = 0;
			if (tl < 6)
				return v;
			uint16_t n = rd16(off + 4);
			for (uint32_t i = 0; i < n; i++) {
				uint32_t e = off + 8 + i * size;
				// The word must lie wholly inside this TLV, whatever the count claims. For type 11
				// with length 220 and count 2, the first word ends at 8 + 8 + 4 = 20 and is read;
				// the second would end at 228 and is skipped.
				if (e + at + 4 > off + tl)
					break;
				v |= rd32(e + at);
			}
			return v;
		};
		// A TLV too short for its word yields 0, but its kind is still reported.
		auto after = [&](uint32_t at) { return tl >= at + 4 ? rd32(off + at) : 0; };
		uint8_t k = 0;
		uint32_t w = 0;
		switch (type) {
		case 11: k = 1, w = or_entries(208, 8); break;
		case 28: k = 2, w = after(4); break;
		case 34: k = 3, w = after(4); break;
		case 53: k = 4, w = after(4); break;
		case 98: k = 5, w = after(4); break;
		case 115: k = 6, w = after(4); break;
		case 129:
		case 273: k = 7, w = after(8); break;
		case 150: k = 9, w = after(4); break;
		case 232: k = 10, w = or_entries(268, 12); break;
		case 311: k = 14, w = after(4); break;
		default: break;
		}
		if (k != 0) {
			*kind = k;
			*word = w;
			return;
		}
		// TLVs start on 4-byte boundaries, so a length of 10 advances by 12. If the padding passes
		// the end, the loop condition stops the walk.
		off += ((uint32_t)tl + 3) & ~3u;
	}
}

int ifdalarm_request(int op, uint16_t ifd_index, int namelen, const char *name, uint8_t *kind,
		     uint32_t *word, ifd_t **out)
{
	struct if_stats_reply r;
	int e = ifd_getstats(op, ifd_index, namelen, name, IFSTATS_KIND_ALL, &r, out);
	*kind = 0;
	*word = 0;
	// Kernel answers carry no variable blocks, so only a device's own answer is scanned; otherwise
	// kind and word stay 0.
	if (e == 0 && !r.sr_kernel)
		ifdalarm_scan((const uint8_t *)r.sr_var[0], r.sr_vlen1, kind, word);
	return e;
}

} // extern "C"
