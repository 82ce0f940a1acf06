// Security audit is not built in: its calls answer ENOSYS without a word.
// The maker's processor-hog detection hooks are kept, empty, for the
// callers in start-up, panic, thread exit and the trap path.

#include "sys/errno.h"
#include "sys/kernel.h"

struct thread;

extern "C" {
#define AUDIT_ABSENT(name)                                                     \
	int name(struct thread *td __unused, void *uap __unused)               \
	{                                                                      \
		return ENOSYS;                                                 \
	}
AUDIT_ABSENT(audit)
AUDIT_ABSENT(auditon)
AUDIT_ABSENT(getauid)
AUDIT_ABSENT(setauid)
AUDIT_ABSENT(getaudit)
AUDIT_ABSENT(setaudit)
AUDIT_ABSENT(getaudit_addr)
AUDIT_ABSENT(setaudit_addr)
AUDIT_ABSENT(auditctl)
#undef AUDIT_ABSENT

void check_kernel_exec_time(void) {}
void suppress_cpu_hog_detection(int on __unused) {}
void set_cpu_hog_panic(int on __unused) {}
void update_exec_start_time(struct thread *td __unused) {}
void update_exec_reason(struct thread *td __unused, int reason __unused,
			int num __unused) {}
} // extern "C"

#ifndef HOST_TEST
#include "sys/sysent.h"
#include "sys/syscall.h"
static void audit_sysent(void *dummy __unused)
{
	sysent[SYS_audit] = {SYF_MPSAFE | 2, audit, 0, 0, 0, 0};
	sysent[SYS_auditon] = {SYF_MPSAFE | 3, auditon, 0, 0, 0, 0};
	sysent[SYS_getauid] = {SYF_MPSAFE | 1, getauid, 0, 0, 0, 0};
	sysent[SYS_setauid] = {SYF_MPSAFE | 1, setauid, 0, 0, 0, 0};
	sysent[SYS_getaudit] = {SYF_MPSAFE | 1, getaudit, 0, 0, 0, 0};
	sysent[SYS_setaudit] = {SYF_MPSAFE | 1, setaudit, 0, 0, 0, 0};
	sysent[SYS_getaudit_addr] = {SYF_MPSAFE | 2, getaudit_addr, 0, 0, 0, 0};
	sysent[SYS_setaudit_addr] = {SYF_MPSAFE | 2, setaudit_addr, 0, 0, 0, 0};
	sysent[SYS_auditctl] = {SYF_MPSAFE | 1, auditctl, 0, 0, 0, 0};
}
SYSINIT(audit_sysent, SI_SUB_INTRINSIC, SI_ORDER_ANY, audit_sysent, nullptr);
#endif
