// A test helper module playing the kernel-sync daemon's kernel half:
// writing {flags, seqno, cookie} (4 + 4 + 8 bytes) to the sysctl
// "debug.ksyncset" attaches the one kernel-sync state record (ifstate
// type 35) if it is not yet attached, sets its fields and marks it
// changed, so replication clients following type 35 hear it and
// "net.dump_ksync_info" shows it. Reading gives the number of changes
// made. Root only. The record stays attached after the module goes (the
// state is the kernel's own, ksync_state).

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

static int ksyncset_event(module_t, int, void *) { return 0; }

static moduledata_t ksyncset_mod = {"ksyncset", ksyncset_event, nullptr};
DECLARE_MODULE(ksyncset, ksyncset_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
MODULE_VERSION(ksyncset, 1);
