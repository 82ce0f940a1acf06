#pragma once
// The permission record of System V IPC objects, as the IPC modules pass
// it, and the hooks through which their shared memory follows fork and
// exit.

#include "sys/types.h"

struct ipc_perm {
	u_short cuid;   // creator
	u_short cgid;
	u_short uid;    // owner
	u_short gid;
	u_short mode;   // owner bits; the group's are >> 3, the others' >> 6
	u_short seq;
	int key;
};

#define IPC_R 000400
#define IPC_W 000200
#define IPC_M 010000   // change the permissions

struct thread;
struct proc;
struct vmspace;

__BEGIN_DECLS
int ipcperm(struct thread *td, struct ipc_perm *perm, int acc_mode);
void shmfork(struct proc *p1, struct proc *p2);
void shmexit(struct vmspace *vm);
extern void (*shmfork_hook)(struct proc *p1, struct proc *p2);
extern void (*shmexit_hook)(struct vmspace *vm);
__END_DECLS
