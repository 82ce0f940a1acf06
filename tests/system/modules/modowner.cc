// A test helper module playing the outside modules that own the
// module-owned families' objects. Kernel sync: writing {flags, seqno, cookie} (4 + 4 + 8 bytes) to the sysctl
// "debug.ksyncset" attaches the one kernel-sync state record (ifstate
// type 35) if it is not yet attached, sets its fields and marks it
// changed, so replication clients following type 35 hear it and
// "net.dump_ksync_info" shows it. Reading gives the number of changes
// made. Root only. The record stays attached after the module goes (the
// state is the kernel's own, ksync_state). Notices: writing {kind, id}
// (4 + 4 bytes) to "debug.modnotice" reports a PKCS reply notice for
// request id (kind 1, type 45 to listener 17) or a 5-byte opaque report
// "opaqe" of opaque type id (kind 2, type 79 to listener 35).
// Objects: writing {kind, op} to "debug.modobj" attaches (op 1), changes
// (2) or detaches (3) one sampling object (kind 1, ifstate 18) or one
// security association (kind 2, ifstate 23, SPI 0x01020304, "tunnel-a")
// or one monitor (kind 3, ifstate 19, of the absent unit "mo-none-0/0/0"
// with group 0x99).

#include "sys/types.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "netrtsock/feature/rtsock_modfam.h"

struct ksyncset_req {
	uint32_t flags;
	uint32_t seqno;
	uint64_t cookie;
};

static int ksyncset_changes;

static int sysctl_ksyncset(SYSCTL_HANDLER_ARGS)
{
	int e = SYSCTL_OUT(req, &ksyncset_changes, sizeof(ksyncset_changes));
	if (e != 0 || req->newptr == nullptr)
		return e;
	struct ksyncset_req q;
	if (req->newlen != sizeof(q))
		return EINVAL;
	if ((e = SYSCTL_IN(req, &q, sizeof(q))) != 0)
		return e;
	if (ksync_state.ks_ifstate == nullptr && (e = rts_ksync_ifstate_attach(&ksync_state)) != 0)
		return e;
	ksync_state.ks_flags = q.flags;
	ksync_state.ks_seqno = q.seqno;
	ksync_state.ks_cp_cookie = q.cookie;
	if ((e = rts_ksync_ifstate_change(&ksync_state)) == 0)
		ksyncset_changes++;
	return e;
}
SYSCTL_PROC(_debug, OID_AUTO, ksyncset, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0, sysctl_ksyncset,
	    "I", "Set the kernel-sync state record");

static int modnotice_count;

static int sysctl_modnotice(SYSCTL_HANDLER_ARGS)
{
	int e = SYSCTL_OUT(req, &modnotice_count, sizeof(modnotice_count));
	if (e != 0 || req->newptr == nullptr)
		return e;
	uint32_t q[2];
	if (req->newlen != sizeof(q))
		return EINVAL;
	if ((e = SYSCTL_IN(req, q, sizeof(q))) != 0)
		return e;
	static int reply_data = 1;
	static char payload[5] = {'o', 'p', 'a', 'q', 'e'};
	switch (q[0]) {
	case 1: rts_pkcsreplyreport(1, q[1], &reply_data); break;
	case 2:
		if (q[1] >= RTS_AOM_TYPES)
			return EINVAL;
		rts_async_opaque_report(1, q[1], payload, sizeof(payload));
		break;
	default: return EINVAL;
	}
	modnotice_count++;
	return 0;
}
SYSCTL_PROC(_debug, OID_AUTO, modnotice, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0,
	    sysctl_modnotice, "I", "Report a PKCS reply notice or an opaque message");

static struct rts_sample_obj modobj_sample;
static const uint8_t modobj_addr[16] = {16, 2, 0, 0, 192, 0, 2, 1};
static struct rts_sadb_assoc modobj_sa;

static int sample_op(uint32_t op)
{
	switch (op) {
	case 1: return modobj_sample.so_ifstate != nullptr ? EEXIST
							     : rts_sample_ifstate_attach(&modobj_sample);
	case 2: return rts_sample_ifstate_change(&modobj_sample);
	case 3: return rts_sample_ifstate_detach(&modobj_sample);
	}
	return EINVAL;
}

static int sa_op(uint32_t op)
{
	if (op == 1) {
		if (modobj_sa.sa_ifstate != nullptr)
			return EEXIST;
		modobj_sa.sa_idx = 3;
		modobj_sa.sa_direction = 1;
		modobj_sa.sa_spi = 0x01020304;
		modobj_sa.sa_name = "tunnel-a";
		modobj_sa.sa_addr1 = modobj_addr;
		return rts_sadb_ifstate_attach(&modobj_sa);
	}
	if (modobj_sa.sa_ifstate == nullptr)
		return ENOENT;
	if (op == 2) {
		modobj_sa.sa_w68++;
		rts_sadb_ifstate_change(&modobj_sa, 0);
		return 0;
	}
	if (op == 3)
		return rts_sadb_ifstate_detach(&modobj_sa);
	return EINVAL;
}

static struct rts_monitor_obj modobj_mon;

static int monitor_op(uint32_t op)
{
	switch (op) {
	case 1:
		if (modobj_mon.mo_ifstate != nullptr)
			return EEXIST;
		strlcpy(modobj_mon.mo_id.mi_ifd_name, "mo-none-0/0/0",
			sizeof(modobj_mon.mo_id.mi_ifd_name));
		modobj_mon.mo_id.mi_ifd_name_len = 14;
		modobj_mon.mo_id.mi_gi = 0x99;
		return rts_monitor_ifstate_attach(&modobj_mon);
	case 2: return rts_monitor_ifstate_change(&modobj_mon);
	case 3: return rts_monitor_ifstate_detach(&modobj_mon);
	}
	return EINVAL;
}

static int sysctl_modobj(SYSCTL_HANDLER_ARGS)
{
	uint32_t q[2] = {};
	int e = SYSCTL_OUT(req, q, sizeof(q));
	if (e != 0 || req->newptr == nullptr)
		return e;
	if (req->newlen != sizeof(q))
		return EINVAL;
	if ((e = SYSCTL_IN(req, q, sizeof(q))) != 0)
		return e;
	switch (q[0]) {
	case 1: return sample_op(q[1]);
	case 2: return sa_op(q[1]);
	case 3: return monitor_op(q[1]);
	}
	return EINVAL;
}
SYSCTL_PROC(_debug, OID_AUTO, modobj, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0, sysctl_modobj,
	    "I", "Attach, change or detach a sampling object, association or monitor");

static int modowner_event(module_t, int, void *) { return 0; }

static moduledata_t modowner_mod = {"modowner", modowner_event, nullptr};
DECLARE_MODULE(modowner, modowner_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
MODULE_VERSION(modowner, 1);
