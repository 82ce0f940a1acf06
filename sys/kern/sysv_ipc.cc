// What the System V IPC modules rely on: the access check of their
// objects, and the hooks that let shared memory follow fork and exit.

#include "sys/errno.h"
#include "sys/ipc.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/ucred.h"

extern "C" {
void (*shmfork_hook)(struct proc *p1, struct proc *p2);
void (*shmexit_hook)(struct vmspace *vm);

void shmfork(struct proc *p1, struct proc *p2)
{
	if (shmfork_hook != nullptr)
		shmfork_hook(p1, p2);
}

void shmexit(struct vmspace *vm)
{
	if (shmexit_hook != nullptr)
		shmexit_hook(vm);
}

// The owner and the creator are judged by the owner bits and may always
// change the permissions; group members by the group bits, anyone else
// by the others' bits. The superuser passes every check.
int ipcperm(struct thread *td, struct ipc_perm *perm, int mode)
{
	struct ucred *cred = td->td_ucred;
	int error;

	if (cred->cr_uid == perm->cuid || cred->cr_uid == perm->uid) {
		if (mode & IPC_M)
			return 0;
	} else {
		if (mode & IPC_M)
			return suser(td);
		mode >>= 3;
		if (!groupmember(perm->gid, cred) && !groupmember(perm->cgid, cred))
			mode >>= 3;
	}
	if ((mode & perm->mode) == mode)
		return 0;
	error = suser(td);
	return error == 0 ? 0 : EACCES;
}
} // extern "C"
