#pragma once
// Owner records of objects that signal SIGIO and SIGURG: a process or a
// process group.

#include "sys/types.h"

struct pgrp;
struct proc;
struct ucred;

struct sigio {
	union {
		struct proc *siu_proc;
		struct pgrp *siu_pgrp;
	} sio_u;
	struct sigio *sio_next;    // next on the target's list (SLIST)
	struct sigio **sio_myref;  // the owning object's owner pointer
	struct ucred *sio_ucred;   // who set the owner
	pid_t sio_pgid;            // > 0 process, < 0 process group -pgid
};
#define sio_proc sio_u.siu_proc
#define sio_pgrp sio_u.siu_pgrp
static_assert(sizeof(struct sigio) == 20);

__BEGIN_DECLS
int fsetown(pid_t pgid, struct sigio **sigiop);
pid_t fgetown(struct sigio **sigiop);
void funsetown(struct sigio **sigiop);
void funsetownlst(struct sigio **sigiolst);
__END_DECLS
