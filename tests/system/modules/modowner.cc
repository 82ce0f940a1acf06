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

#include "sys/types.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "netrtsock/rtsock_modfam.h"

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

static int modowner_event(module_t, int, void *) { return 0; }

static moduledata_t modowner_mod = {"modowner", modowner_event, nullptr};
DECLARE_MODULE(modowner, modowner_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
MODULE_VERSION(modowner, 1);
