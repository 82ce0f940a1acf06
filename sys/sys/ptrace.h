#pragma once
// Process tracing: the requests of ptrace and the records it exchanges.

#include "sys/types.h"

#define PT_TRACE_ME 0
#define PT_READ_I 1
#define PT_READ_D 2
#define PT_WRITE_I 4
#define PT_WRITE_D 5
#define PT_CONTINUE 7
#define PT_KILL 8
#define PT_STEP 9
#define PT_ATTACH 10
#define PT_DETACH 11
#define PT_IO 12
#define PT_LWPINFO 13
#define PT_GETNUMLWPS 14
#define PT_GETLWPLIST 15
#define PT_CLEARSTEP 16
#define PT_SETSTEP 17
#define PT_SUSPEND 18
#define PT_RESUME 19
#define PT_TO_SCE 20
#define PT_TO_SCX 21
#define PT_SYSCALL 22
#define PT_GETREGS 33
#define PT_SETREGS 34
#define PT_GETFPREGS 35
#define PT_SETFPREGS 36
#define PT_GETDBREGS 37
#define PT_SETDBREGS 38
#define PT_FIRSTMACH 64

// Ids from here up name threads, below processes.
#define PID_MAX_TRACE 100000

struct ptrace_io_desc {
	int piod_op;      // PIOD_*
	void *piod_offs;  // address in the traced process
	void *piod_addr;  // address in the caller
	size_t piod_len;  // bytes asked for, then bytes moved
};
#define PIOD_READ_D 1
#define PIOD_WRITE_D 2
#define PIOD_READ_I 3
#define PIOD_WRITE_I 4

struct ptrace_lwpinfo {
	int pl_lwpid;
	int pl_event;     // PL_EVENT_*
	int pl_flags;     // PL_FLAG_*
};
#define PL_EVENT_NONE 0
#define PL_EVENT_SIGNAL 1
#define PL_FLAG_SA 0x01
#define PL_FLAG_BOUND 0x02

#ifdef __cplusplus
static_assert(sizeof(struct ptrace_io_desc) == 16);
static_assert(sizeof(struct ptrace_lwpinfo) == 12);
#endif

#if defined(_KERNEL) || defined(HOST_TEST)
struct thread;
struct proc;
struct uio;
struct reg;
struct fpreg;
struct dbreg;
__BEGIN_DECLS
int kern_ptrace(struct thread *td, int req, pid_t pid, void *addr, int data);
int proc_rwmem(struct proc *p, struct uio *uio);
int proc_read_regs(struct thread *td, struct reg *regs);
int proc_write_regs(struct thread *td, struct reg *regs);
int proc_read_fpregs(struct thread *td, struct fpreg *fpregs);
int proc_write_fpregs(struct thread *td, struct fpreg *fpregs);
int proc_read_dbregs(struct thread *td, struct dbreg *dbregs);
int proc_write_dbregs(struct thread *td, struct dbreg *dbregs);
int proc_sstep(struct thread *td);
void stopevent(struct proc *p, u_int event, u_int val);
// A tracer's adoption and its end (proctree_lock held): ptrace_reparent moves
// the child (unlocked), ptrace_untrace hands it back (locked).
void ptrace_reparent(struct proc *p, struct proc *newparent);
void ptrace_untrace(struct thread *td, struct proc *p);
// Lets a stopped process run again with data as its signal (process
// lock held); a process not stopped is sent data instead.
void ptrace_resume(struct proc *p, struct thread *td2, int req, int data);
// A platform module's memory-transfer hook: non-zero when it did the
// transfer, with its result in *error.
extern int (*platform_proc_rwmem)(struct proc *p, struct uio *uio, int *error);
int ptrace(struct thread *td, void *args);
__END_DECLS
#endif
