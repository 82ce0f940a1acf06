// Logical-interface requests and unit aliases.

#include "net/if/if_request.h"
#include "net/if/if_request_util.h"

#include "dev/qvthost/qvthost.h"
#include "idl/idl_gen.h"
#include "net/if/ifl_idx_mgr.h"
#include "net/route/ksdb.h"
#include "netrtsock/if/rtsock_if.h"
#include "sys/libkern.h"
#include "sys/proc.h"
#include "sys/systm.h"

// The name tables: absent only where these files are linked alone (the
// request fuzzer), where no logical router is named.
extern "C" int ntbl_find_id(int kind, uint32_t id) __attribute__((weak));

// Callees of later subsystems: no sessions or bindings to clean while they
// are absent.
extern "C" {
// Each of these is compared with nullptr before it is called, because an undefined weak symbol has
// address zero. A new caller needs the same test.
struct ksdb_client *ksdb_client_session_get(uint64_t csid) __attribute__((weak));
int ksdb_add_req(const struct ksdb_req *req, struct ksdb_client **out) __attribute__((weak));
int ksdb_client_session_delete_by_ifl_idx(uint32_t ifl_index) __attribute__((weak));
void gencfg_proxy_mark_delete(int kind, void *obj) __attribute__((weak));
void cos_ifl_clean(uint32_t index) __attribute__((weak));
}

namespace {

#define ALIAS_POOL 0xffff
// Position in the request's additional-information array at which ifl_alias_alloc finds the alias
// index on a replica.
#define IFL_ADDI_ALIAS_TAG 28

// The private flag wins when both flags are set. The numbers are the ones family_scope gives for
// families, so one access check can take either.
uint8_t ifd_scope(const ifd_t *ifd)
{
	return (ifd->ifd_kflags & IFD_KF_PRIVATE)	   ? 1
	       : (ifd->ifd_kflags & IFD_KF_CHASSIS_LOCAL) ? 2
							  : 0;
}

uint8_t ifl_scope(const ifl_t *ifl)
{
	return (ifl->ifl_kflags & IFL_KF_PRIVATE)	   ? 1
	       : (ifl->ifl_kflags & IFL_KF_CHASSIS_LOCAL) ? 2
							  : 0;
}

bool sees(const ifl_t *ifl, int op)
{
	return rts_rtcb_sync_op_ok(current_rtcb, ifl_scope(ifl), (uint8_t)op, ifl, 6) != 0;
}

bool is_public(const ifl_t *ifl)
{
	return (ifl->ifl_kflags & (IFL_KF_PRIVATE | IFL_KF_CHASSIS_LOCAL)) == 0;
}

// A non-zero index decides alone and the name is then ignored, even if the index finds no device.
// With index 0 and an empty name the result is NULL.
ifd_t *find_dev(uint16_t index, const char *name, int namelen)
{
	if (index != 0)
		return (ifd_t *)ift_lookup(&ifdevtable, index);
	return namelen > 0 ? ifd_find(name, namelen) : nullptr;
}

// Working state of one ifl_request call, held on its stack; nothing in it is owned. find_unit
// fills the last two fields. A device without a unit is the normal state for an add, and both may
// be NULL, so the operations test them again.
struct unit_ctx {
	const ifl_msg *hdr;
	ifl_req *rec;
	const char *name;
	int namelen;
	ifd_t *ifd;
	ifl_t *ifl;
};

// A replica keeps the master's flap time, flap count and down state of a
// public unit; a new flap count is announced.
void replica_state(ifl_t *ifl, const unit_ctx &c)
{
	// Private and chassis-local units keep their own state here, since only a unit without either
	// flag takes values from the request.
	if (!IS_REPLICATED() || !is_public(ifl))
		return;
	uint16_t old = ifl->ifl_flap_count;
	ifl->ifl_flap_time = c.rec->lr_flap_time;
	ifl->ifl_flap_count = c.hdr->ifl_flaps;
	if (c.hdr->ifl_flags & IFL_F_DOWN_MASK)
		ifl->ifl_kflags |= IFL_KF_DOWN;
	else
		ifl->ifl_kflags &= ~IFL_KF_DOWN;
	if (old != ifl->ifl_flap_count)
		ifl_change(ifl, IFL_CHG_STATE);
}

// Clears the unit's state pointer in the peer tree after a failed add, so the tree does not go on
// pointing at the state of a unit that was taken back.
void peer_reset(const char *dev, const uint32_t *unit)
{
	if (rtsock_peer_unconsumed_obj_update(1, dev, unit, nullptr, nullptr) != 0)
		kern_log(LOG_ERR,
			 "%s:Unable to NULL the ifstate ptr for failed ifl on patricia tree\n",
			 "ifl_request");
}

// Creates the unit through the device's iflconfig, then offers it to the optional iflrequest.
// Until iflrequest has agreed, the add can still be undone; what follows it has no failure path.
// On success out may still be NULL, when iflconfig reports no error but hands back no unit.
int unit_add(unit_ctx &c, ifl_t **out)
{
	if (c.ifl != nullptr)
		return EEXIST;
	if (c.ifd == nullptr)
		return ENOENT;
	auto &pr = c.ifd->ifd_procs;
	if (pr.iflconfig == nullptr)
		return EOPNOTSUPP;
	c.rec->lr_index_word = 0;
	ifl_t *ifl = nullptr;
	if (int e = pr.iflconfig(c.ifd, nullptr, IFREQ_ADD, c.rec, &ifl))
		return e;
	*out = ifl;
	if (ifl == nullptr)
		return 0;
	ifl->ifl_cfg_value = c.rec->lr_cfg_value;
	if (IS_REPLICATED() && is_public(ifl)) {
		ifl->ifl_flap_time = c.rec->lr_flap_time;
		ifl->ifl_flap_count = c.hdr->ifl_flaps;
		if (c.hdr->ifl_flags & IFL_F_DOWN_MASK)
			ifl->ifl_kflags |= IFL_KF_DOWN;
	}
	// Copied out of the unit because peer_reset needs the number after the rollback has already
	// deleted the unit.
	uint32_t unit = ifl->ifl_subunit;
	bool touched = rtsock_peer_unconsumed_obj_update(1, c.ifd->ifd_name, &unit, nullptr,
							 ifl->ifl_ifstate) == 0;
	if (touched && ifl->ifl_ifstate != nullptr) {
		ifl->ifl_ifstate->rts_ifs_flags |= RTS_IFSTATE_ID_PENDING_DEL;
		kern_log(LOG_DEBUG,
			 "%s():RTS_IFSTATE_ID_PENDING_DEL flag set for ifl %s.%u with generation "
			 "number = %u\n",
			 "ifl_request", c.ifd->ifd_name, unit, ifl->ifl_gen);
	}
	// A refusal here undoes the creation: iflconfig deletes the unit, out goes back to NULL and
	// the peer entry is cleared if it had been updated. The caller receives the error of
	// iflrequest, not that of the rollback.
	if (pr.iflrequest != nullptr) {
		c.rec->lr_index_word = 0;
		if (int e = pr.iflrequest(ifl, IFREQ_ADD, c.rec)) {
			c.rec->lr_index_word = 0;
			pr.iflconfig(c.ifd, ifl, IFREQ_DELETE, c.rec, nullptr);
			*out = nullptr;
			if (touched)
				peer_reset(c.ifd->ifd_name, &unit);
			return e;
		}
	}
	// Entered only after the last step that can refuse, so the rollback above has no SNMP entry to
	// remove.
	ifreq::snmp_enter(ifl_snmp_table, ifl, ifl->ifl_snmp_index);
	// Binds the unit to the session that asked for it. The result is not looked at, so the add
	// succeeds whether or not the binding does.
	if (c.hdr->ifl_session != 0 && ksdb_add_req != nullptr) {
		struct ksdb_req req = {};
		req.kr_csid = c.hdr->ifl_session;
		req.kr_ifl_index = ifl->ifl_index;
		struct ksdb_client *kc = nullptr;
		ksdb_add_req(&req, &kc);
	}
	return 0;
}

// Takes one of two paths: a point change goes to iflpointchange alone, while any other change goes
// to iflconfig and then, if that succeeded, to iflrequest.
int unit_change(unit_ctx &c)
{
	ifl_t *ifl = c.ifl;
	if (ifl == nullptr)
		return ENOENT;
	ifd_t *ifd = c.ifd;
	if (ifd == nullptr || ifd->ifd_procs.iflconfig == nullptr)
		return EOPNOTSUPP;
	auto &pr = ifd->ifd_procs;
	int e;
	c.rec->lr_index_word = 0;
	if (c.rec->lr_reqflags & IFL_REQ_POINTCHANGE) {
		if (pr.iflpointchange == nullptr) {
			kern_log(LOG_ERR, "%s: IFL pointchange not supported on %s.%d\n",
				 "ifl_request", ifd->ifd_name, (int)ifl->ifl_subunit);
			return EOPNOTSUPP;
		}
		// A point change that carries no record is passed on as an all-zero one, so the device
		// type is handed a valid pointer in both cases.
		struct if_pointchange_msg none{};
		e = pr.iflpointchange(ifd, ifl, c.rec->lr_pc != nullptr ? c.rec->lr_pc : &none);
	} else {
		if_change_validate_user("ifl_request");
		ifl_t *same = ifl;
		e = pr.iflconfig(ifd, ifl, IFREQ_CHANGE, c.rec, &same);
		if (e == 0 && pr.iflrequest != nullptr) {
			c.rec->lr_index_word = 0;
			e = pr.iflrequest(ifl, IFREQ_CHANGE, c.rec);
		}
	}
	// Runs whatever the device type answered, so flap data and down state are taken over even when
	// e is an error. The SNMP entry below is renewed only on success.
	replica_state(ifl, c);
	if (e == 0)
		ifreq::snmp_enter(ifl_snmp_table, ifl, ifl->ifl_snmp_index);
	return e;
}

// Frees a statistics block and forgets it, so the unit keeps no freed
// pointer when the delete is refused later.
void drop(void **p, struct malloc_type *type)
{
	free(*p, type);
	*p = nullptr;
}

// Tests first, then cleans up what refers to the unit, then lets the device type delete it. The
// cleanup calls need the unit or its index, so they must stay ahead of iflconfig.
int unit_delete(unit_ctx &c, ifl_t **out)
{
	ifl_t *ifl = c.ifl;
	if (ifl == nullptr)
		return ENOENT;
	if (ifl->ifl_index == 0)
		return EINVAL;
	ifd_t *ifd = c.ifd;
	// The count is stored directly as the table's pointer value by ifl_increment_uifl_count, so a
	// missing entry reads as 0. A unit that others are stacked on cannot be deleted.
	uintptr_t stacked = ifl_uifl_count_table != nullptr
				? (uintptr_t)itable32_lookup(ifl_uifl_count_table, ifl->ifl_index)
				: 0;
	if (stacked != 0) {
		kern_log(LOG_ERR, "%s: ifl %s.%d still has %d stacked ifls present\n", "ifl_request",
			 ifd != nullptr ? ifd->ifd_name : "NONE", (int)ifl->ifl_subunit,
			 (int)stacked);
		return EBUSY;
	}
	drop(&ifl->ifl_stats_snap, M_IFSTAT);
	drop(&ifl->ifl_stats2_snap, M_IFSTAT);
	drop(&ifl->ifl_polstats_snap, M_IFLPOLSTAT);
	if (ifl->ifl_iffs != nullptr)
		return EBUSY;
	if (ifd == nullptr || ifd->ifd_procs.iflconfig == nullptr)
		return EOPNOTSUPP;
	auto &pr = ifd->ifd_procs;
	if (gencfg_proxy_mark_delete != nullptr)
		gencfg_proxy_mark_delete(1, ifl);
	if (cos_ifl_clean != nullptr)
		cos_ifl_clean(ifl->ifl_index);
	// The unit's sessions go before it, their deletes handed out first.
	if (ksdb_client_session_delete_by_ifl_idx != nullptr)
		ksdb_client_session_delete_by_ifl_idx(ifl->ifl_index);
	ifreq::snmp_leave(ifl_snmp_table, ifl, ifl->ifl_snmp_index);
	if (pr.iflrequest != nullptr) {
		c.rec->lr_index_word = 0;
		if (int e = pr.iflrequest(ifl, IFREQ_DELETE, c.rec))
			return e;
	}
	// Unlike the other callbacks, which get zero in this field, the final delete is given the
	// index of the unit.
	c.rec->lr_index_word = ifl->ifl_index;
	int e = pr.iflconfig(ifd, ifl, IFREQ_DELETE, c.rec, nullptr);
	if (e == 0)
		*out = nullptr; // the unit is gone
	return e;
}

// Step 4: the unit the request names.
int find_unit(int op, unit_ctx &c)
{
	// The keys are tried in a fixed order: unit index, then device plus subunit, then, for a get
	// only, SNMP index and session. A key that matches nothing still returns 0 with c.ifl NULL,
	// which leaves the choice of error to the operation.
	uint32_t idx = c.hdr->ifl_index.ifl_index;
	if (idx != 0) {
		c.ifl = (ifl_t *)itable32_lookup(iftable[0], idx);
		c.ifd = c.ifl != nullptr ? c.ifl->ifl_dev : nullptr;
		return 0;
	}
	if (c.hdr->ifl_dev_index != 0 || c.namelen > 0) {
		c.ifd = find_dev(c.hdr->ifl_dev_index, c.name, c.namelen);
		c.ifl = c.ifd != nullptr ? ifl_find(c.ifd, c.rec->lr_subunit) : nullptr;
		return 0;
	}
	if (op != IFREQ_GET)
		return 0;
	if (c.rec->lr_snmp_index != 0) {
		c.ifl = (ifl_t *)itable32_lookup(ifl_snmp_table, c.rec->lr_snmp_index);
	} else {
		// Last resort of a get: the session's record names the unit by index. Without a session,
		// or without the session code, the answer is ENOENT.
		struct ksdb_client *kc = c.hdr->ifl_session != 0 && ksdb_client_session_get != nullptr
					     ? ksdb_client_session_get(c.hdr->ifl_session)
					     : nullptr;
		if (kc == nullptr)
			return ENOENT;
		c.ifl = (ifl_t *)itable32_lookup(iftable[0], kc->kc_ifl_index);
	}
	c.ifd = c.ifl != nullptr ? c.ifl->ifl_dev : nullptr;
	return 0;
}

// Refusals are ENOENT, the same answer as for a unit that does not exist. An add is judged by the
// scope of its device, the other operations by the unit. A missing device or unit passes, because
// the operation itself reports that.
int check_sender(int op, const unit_ctx &c)
{
	if (op == IFREQ_ADD)
		return c.ifd == nullptr || rts_rtcb_op_ok(current_rtcb, ifd_scope(c.ifd), IFREQ_ADD)
			   ? 0
			   : ENOENT;
	if (c.ifl == nullptr)
		return 0;
	if (!sees(c.ifl, op))
		return ENOENT;
	// The generation is compared only if the sender sets the flag and gives a non-zero value. It
	// keeps a request meant for an earlier unit from reaching a later one at the same index: with
	// 5 sent and 6 found, the answer is ENOENT.
	if ((c.hdr->ifl_hdr.rtm_flags & IFREQ_HDR_CMP_GEN) && c.hdr->ifl_gen != 0 &&
	    c.hdr->ifl_gen != c.ifl->ifl_gen)
		return ENOENT;
	return 0;
}

// Serves a request aimed at the device alone: iflconfig is called with no unit, and out receives
// whatever it hands back. find_unit and check_sender are bypassed, hence the scope test of its
// own.
int no_unit_request(unit_ctx &c, ifl_t **out)
{
	ifd_t *ifd = find_dev(c.hdr->ifl_dev_index, c.name, c.namelen);
	if (ifd == nullptr)
		return ENOENT;
	if (ifd->ifd_procs.iflconfig == nullptr)
		return EOPNOTSUPP;
	if (!rts_rtcb_op_ok(current_rtcb, ifd_scope(ifd), IFREQ_NOUNIT))
		return ENOENT;
	c.rec->lr_index_word = 0;
	return ifd->ifd_procs.iflconfig(ifd, nullptr, IFREQ_NOUNIT, c.rec, out);
}

int by_op(int op, unit_ctx &c, ifl_t **out)
{
	switch (op) {
	case IFREQ_ADD:
		return unit_add(c, out);
	case IFREQ_CHANGE:
		return unit_change(c);
	case IFREQ_DELETE:
		return unit_delete(c, out);
	case IFREQ_GET:
		return c.ifl != nullptr ? 0 : ENOENT;
	default:
		return EINVAL;
	}
}

// True outside critical sections and interrupt handlers. ifl_alias_alloc uses it to decide whether
// a missing array is an error.
bool in_thread_context()
{
	struct thread *td = curthread;
	return td != nullptr && td->td_critnest == 0 && td->td_intr_nesting_level == 0;
}

// The texts of the errors the index manager gives.
const char *errtext(int e)
{
	switch (e) {
	case ENOENT:
		return "No such file or directory";
	case ENOMEM:
		return "Cannot allocate memory";
	case EEXIST:
		return "File exists";
	case EINVAL:
		return "Invalid argument";
	case ENOSPC:
		return "No space left on device";
	default:
		return "Unknown error";
	}
}

void alias_log(const char *fn, int line, int e, uint32_t idx, uint32_t aidx)
{
	kern_log(LOG_ERR, "%s(%d) Failed %s idx %u aidx %u\n", fn, line, errtext(e), idx, aidx);
}

} // namespace

extern "C" {

// Translates the wire message into the internal request. The record borrows from the message
// through lr_data, lr_msg and er_hdr, so the message must outlive it.
void ifl_req_fill(struct ifl_req *rec, const struct ifl_msg *msg)
{
	*rec = {};
	// Data shorter than 8 bytes counts as absent: a length of 7 gives NULL, a length of 8 gives
	// the pointer.
	rec->lr_data = msg->ifl_data.len >= 8 ? msg->ifl_data.data : nullptr;
	rec->lr_index = msg->ifl_index.ifl_index;
	rec->lr_subunit = msg->ifl_subunit;
	rec->lr_flags = msg->ifl_flags;
	rec->lr_aux4 = msg->ifl_aux4;
	rec->lr_byte2 = msg->ifl_byte2;
	rec->lr_index2 = msg->ifl_index2.ifl_index;
	rec->lr_value64 = msg->ifl_value64;
	rec->lr_lr_id = msg->ifl_byte;
	rec->lr_priv_flags = msg->ifl_priv_flags;
	rec->lr_reqflags = (uint16_t)msg->ifl_aux2;
	rec->lr_word = msg->ifl_word;
	rec->lr_cfg_value = msg->ifl_word16;
	rec->lr_gen = msg->ifl_gen;
	rec->lr_snmp_index = msg->ifl_aux3;
	rec->lr_flap_time = {(int32_t)msg->ifl_flap_time.tv_sec, (int32_t)msg->ifl_flap_time.tv_usec};
	rec->lr_msg = msg;
	// The device types' view: an untagged unit without an encapsulation
	// record takes the device's defaults.
	ether_ifl_req &cfg = rec->lr_cfg;
	// These are copies of the fields set above, so this block has to come after them, and a later
	// change to the record does not reach lr_cfg.
	cfg.er_unit = rec->lr_subunit;
	cfg.er_flags = rec->lr_flags;
	cfg.er_word = rec->lr_word;
	cfg.er_index = rec->lr_index;
	cfg.er_lr_id = rec->lr_lr_id;
	cfg.er_priv_flags = rec->lr_priv_flags;
	cfg.er_cfg_value = rec->lr_cfg_value;
	cfg.er_value = rec->lr_value64;
	cfg.er_hdr = &msg->ifl_hdr;
}

// Entry point for unit requests. Get-next and no-unit requests branch off early; the rest go
// through lookup, access check, parsing and dispatch in that order. Callers must go by the return
// value, because out can hold a unit alongside an error, as when an add finds the unit present and
// returns EEXIST.
int ifl_request(int op, const struct ifl_msg *hdr, struct ifl_req *rec, ifl_t **out)
{
	unit_ctx c{hdr, rec, nullptr, 0, nullptr, nullptr};
	*out = nullptr;
	if (int e = if_msg_name(hdr->ifl_dev_name.data, hdr->ifl_dev_name.len, &c.name,
				&c.namelen))
		return e;
	if (op == IFREQ_GETNEXT) {
		*out = ifl_rtcb_getnext_ifl(hdr->ifl_index.ifl_index, hdr->ifl_dev_index, c.namelen,
					    c.name, rec->lr_subunit, 1);
		return *out != nullptr ? 0 : ENOENT;
	}
	if (op == IFREQ_ADD) {
		if (hdr->ifl_dev_index == 0 && c.namelen == 0)
			return EINVAL;
		uint8_t lr = rec->lr_lr_id;
		// Ids 1 to 254 must be known to the name table, and all of them are refused when the table
		// is not linked in. 0 and 255 pass without a lookup.
		if (lr >= 1 && lr <= 254 && (ntbl_find_id == nullptr || !ntbl_find_id(3, lr)))
			return EINVAL;
	}
	if (op == IFREQ_NOUNIT)
		return no_unit_request(c, out);
	if (int e = find_unit(op, c))
		return e;
	*out = c.ifl;
	if (int e = check_sender(op, c))
		return e;
	struct if_addi_entry addi[IFL_ADDI_ENTRIES] = {};
	if (op == IFREQ_ADD || op == IFREQ_CHANGE) {
		if_req_fill_addi(&hdr->ifl_hdr, addi, sizeof addi);
		if (int e = if_process_obj_index(&rec->lr_info, if_fill_obj_array, addi,
						 sizeof addi)) {
			kern_log(LOG_ERR, "%s: Error %d parsing info!\n", "ifl_request", e);
			return e;
		}
	}
	// Declared after addi, so it is destroyed first and the request never keeps a pointer to a
	// dead array. It must stay in scope across by_op, since ifl_alias_alloc reads the array from
	// the request.
	ifreq::hung_addi hung(addi);
	if (op == IFREQ_ADD || op == IFREQ_CHANGE)
		(void)ifl_set_addi_gen_num(hdr, addi);
	return by_op(op, c, out);
}

ifl_t *ifl_rtcb_getnext_ifl(uint32_t ifl_index, uint16_t ifd_index, int namelen,
			    const char *name, uint32_t unit, int walk_all)
{
	routecb_t *cb = current_rtcb;
	// Walks the whole index table if a unit index is given, or if walk_all is set and no device is
	// named. Otherwise the walk stays within one device, starting from unit.
	if (ifl_index != 0 || (walk_all && ifd_index == 0 && namelen == 0)) {
		int sel = rts_rtcb_read_mode(cb) == 1 ? 2 : ITABLE_WALK_ALL;
		uint32_t key = ifl_index, idx = 0;
		// The walk resumes from the index just found. An entry met under its unit's alias index is
		// passed over, so the alias does not make the unit appear a second time.
		for (auto *l = (ifl_t *)itable32_getnext(iftable[0], &key, &idx, sel); l != nullptr;
		     key = idx, l = (ifl_t *)itable32_getnext(iftable[0], &key, &idx, sel))
			if (idx != l->ifl_alias_index && sees(l, IFREQ_GETNEXT))
				return l;
		return nullptr;
	}
	ifd_t *ifd = find_dev(ifd_index, name, namelen);
	if (ifd == nullptr || !rts_rtcb_op_ok(cb, ifd_scope(ifd), IFREQ_GETNEXT))
		return nullptr;
	for (ifl_t *l = ifl_getnext(ifd, unit); l != nullptr; l = ifl_findnext(ifd, l))
		if (sees(l, IFREQ_GETNEXT))
			return l;
	return nullptr;
}

// Gives the unit an alias index: a master allocates one, a replica adopts the one in the request.
// Repeating the call with an unchanged alias allocates nothing.
int ifl_alias_alloc(ifl_t *ifl, uint32_t max_index)
{
	static const char fn[] = "ifl_alias_alloc";
	if (!IS_REPLICATED()) {
		if (ifl->ifl_alias_index == 0) {
			uint32_t idx = 0;
			if (int e = ifl_index_alloc(ifl_idx_mgr, ifl, ALIAS_POOL, &idx, 1)) {
				alias_log(fn, __LINE__, e, ifl->ifl_index, idx);
				return e;
			}
			ifl->ifl_alias_index = idx;
		}
	} else {
		routecb_t *cb = current_rtcb;
		auto *addi = cb != nullptr && cb->rtcb_type == 6
				 ? (const struct if_addi_entry *)cb->rtcb_addi
				 : nullptr;
		// A replica takes the master's alias from the request; a request
		// that carries none is refused rather than trusted.
		if (addi == nullptr && cb != nullptr && in_thread_context())
			return EINVAL;
		// With no array to read, which gets this far only without a request or outside thread
		// context, the wanted alias is 0. A unit that has no alias then leaves at the next test,
		// while one that has an alias loses it and the event is logged.
		uint32_t want = addi != nullptr ? addi[IFL_ADDI_ALIAS_TAG].value : 0;
		if (want == ifl->ifl_alias_index)
			return 0;
		// The old alias is released before the new one is entered. If the insert then fails, the
		// unit is left with no alias.
		if (ifl->ifl_alias_index != 0)
			ifl_alias_free(ifl);
		if (want == 0) {
			kern_log(LOG_ERR, "%s(%d) Unexpected index 0\n", fn, __LINE__);
			return 0;
		}
		if (int e = ifl_index_insert(ifl_idx_mgr, ifl, ALIAS_POOL, want, 1)) {
			alias_log(fn, __LINE__, e, ifl->ifl_index, want);
			return e;
		}
		ifl->ifl_alias_index = want;
	}
	// The limit itself is allowed: with max_index 1000, alias 1000 stays, while 1001 is given back
	// and the call returns ENOSPC.
	if (ifl->ifl_alias_index > max_index) {
		kern_log(LOG_CRIT, "%s: alias %u out of range for ifl %u\n", fn,
			 ifl->ifl_alias_index, ifl->ifl_index);
		ifl_alias_free(ifl);
		return ENOSPC;
	}
	return 0;
}

// Zero means no alias, so a second call finds nothing to invalidate. The field is cleared even
// when there is no index manager.
void ifl_alias_free(ifl_t *ifl)
{
	if (ifl->ifl_alias_index != 0 && ifl_idx_mgr != nullptr)
		itable32_invalidate(ifl_idx_mgr->ifl_store, ifl->ifl_alias_index);
	ifl->ifl_alias_index = 0;
}

} // extern "C"
