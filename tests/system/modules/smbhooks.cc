// A test helper module playing the platform code that fills the "smb"
// node's hooks (this machine's model fills none). Sysctls under
// debug.smbhook, root only:
// - "recovery": -1 no recovery hook; else the hook is installed and
//   answers that value; answering 0 it "redoes" a read by filling the
//   buffer with 0xA0, 0xA1, ...
// - "group": -1 no group-select hook; else installed, answering that value.
// - "close": 0 no channel-close hook, 1 installed.
// - "calls" (read): {recoveries, group selects, closes, last group, last
//   recovery's address, offset, length, direction, flags}.
// - "hold": writing 1 takes the node's bus for kernel code, 0 gives it
//   back; reading gives the last call's result.
// The hooks found at load come back at unload.

#include "sys/types.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "dev/ctlboard/smb.h"
#include "dev/qvthost/qvt_product.h"

namespace {

struct smbhook_calls {
	int recoveries, selects, closes, group;
	int addr, off, len, is_read, flags;
};

smbhook_calls calls;
int recovery_answer = -1, group_answer = -1, close_on;

int (*old_recovery)(const struct qvt_smb_bus *, int, int, uint8_t *, int);
int (*old_group)(int);
void (*old_close)(void);

int recovery(const struct qvt_smb_bus *bus, int off, int len, uint8_t *buf, int is_read)
{
	calls.recoveries++;
	calls.addr = bus->addr;
	calls.flags = bus->flags;
	calls.off = off;
	calls.len = len;
	calls.is_read = is_read;
	if (recovery_answer == 0 && is_read)
		for (int i = 0; i < len; i++)
			buf[i] = (uint8_t)(0xA0 + i);
	return recovery_answer;
}

int group_select(int group)
{
	calls.selects++;
	calls.group = group;
	return group_answer;
}

void channel_close(void) { calls.closes++; }

int sysctl_answer(SYSCTL_HANDLER_ARGS)
{
	int *v = static_cast<int *>(arg1), n = *v;
	int e = sysctl_handle_int(oidp, &n, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	*v = n;
	smb_hw_error_recovery_vector = recovery_answer >= 0 ? recovery : old_recovery;
	smb_hw_group_select_vector = group_answer >= 0 ? group_select : old_group;
	smb_hw_channel_close_vector = close_on ? channel_close : old_close;
	return 0;
}

int sysctl_calls(SYSCTL_HANDLER_ARGS) { return SYSCTL_OUT(req, &calls, sizeof(calls)); }

int hold_result;

int sysctl_hold(SYSCTL_HANDLER_ARGS)
{
	int n = hold_result;
	int e = sysctl_handle_int(oidp, &n, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	hold_result = n ? smb_request_bus_kern() : smb_release_bus_kern();
	return 0;
}

} // namespace

SYSCTL_NODE(_debug, OID_AUTO, smbhook, CTLFLAG_RW, nullptr, "The smb node's hooks, played");
SYSCTL_PROC(_debug_smbhook, OID_AUTO, recovery, CTLTYPE_INT | CTLFLAG_RW, &recovery_answer, 0,
	    sysctl_answer, "I", "Recovery hook's answer, -1 none");
SYSCTL_PROC(_debug_smbhook, OID_AUTO, group, CTLTYPE_INT | CTLFLAG_RW, &group_answer, 0,
	    sysctl_answer, "I", "Group-select hook's answer, -1 none");
SYSCTL_PROC(_debug_smbhook, OID_AUTO, close, CTLTYPE_INT | CTLFLAG_RW, &close_on, 0,
	    sysctl_answer, "I", "Channel-close hook installed");
SYSCTL_PROC(_debug_smbhook, OID_AUTO, hold, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_hold, "I",
	    "Take (1) or give back (0) the bus for kernel code");
SYSCTL_PROC(_debug_smbhook, OID_AUTO, calls, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
	    sysctl_calls, "S", "What the hooks were called with");

static int smbhooks_event(module_t, int what, void *)
{
	if (what == MOD_LOAD) {
		old_recovery = smb_hw_error_recovery_vector;
		old_group = smb_hw_group_select_vector;
		old_close = smb_hw_channel_close_vector;
	} else if (what == MOD_UNLOAD) {
		smb_hw_error_recovery_vector = old_recovery;
		smb_hw_group_select_vector = old_group;
		smb_hw_channel_close_vector = old_close;
	}
	return 0;
}

static moduledata_t smbhooks_mod = {"smbhooks", smbhooks_event, nullptr};
DECLARE_MODULE(smbhooks, smbhooks_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
MODULE_VERSION(smbhooks, 1);
