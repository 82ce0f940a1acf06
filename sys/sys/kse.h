#pragma once
// Many-to-many threading: the upcall record and the two mailboxes a
// user-level thread scheduler shares with the kernel.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/signal.h"
#include "sys/signalvar.h"
#include "sys/proc.h"
#include "i386/include/ucontext.h"

// A user thread's mailbox (user memory).
struct kse_thr_mailbox {
	struct __ucontext tm_context;  // mask, machine context, the rest
	uint32_t tm_flags;             // TMF_*
	struct kse_thr_mailbox *tm_next; // completed-list link, kernel-written
	void *tm_udata;
	uint32_t tm_uticks;            // user ticks, kernel-incremented
	uint32_t tm_sticks;            // system ticks
	struct ksiginfo64 tm_syncsig;  // last signal delivered through it
	uint32_t tm_dflags;            // TMDF_*
	int32_t tm_lwp;                // kernel thread id; 0 once saved
	uint32_t tm_spare[9];
};
static_assert(sizeof(struct kse_thr_mailbox) == 832);
static_assert(offsetof(struct kse_thr_mailbox, tm_context.uc_mcontext) == 16);
static_assert(offsetof(struct kse_thr_mailbox, tm_flags) == 704);
static_assert(offsetof(struct kse_thr_mailbox, tm_next) == 708);
static_assert(offsetof(struct kse_thr_mailbox, tm_uticks) == 716);
static_assert(offsetof(struct kse_thr_mailbox, tm_sticks) == 720);
static_assert(offsetof(struct kse_thr_mailbox, tm_syncsig) == 724);
static_assert(offsetof(struct kse_thr_mailbox, tm_dflags) == 788);
static_assert(offsetof(struct kse_thr_mailbox, tm_lwp) == 792);

#define TMF_NOUPCALL 0x1    // not to be run as a switchable user thread
#define TMDF_SSTEP 0x1      // single-step
#define TMDF_SUSPEND 0x2    // asks for an upcall

struct kse_mailbox;
typedef void kse_func_t(struct kse_mailbox *);

// The scheduler's mailbox (user memory, copied in once by kse_create).
struct kse_mailbox {
	int32_t km_version;
	struct kse_thr_mailbox *km_curthread; // read at each entry, cleared by upcalls
	struct kse_thr_mailbox *km_completed; // written at an upcall
	struct __sigset km_sigscaught;  // written by kse_release
	uint32_t km_flags;              // KMF_*
	kse_func_t *km_func;            // upcall entry
	struct td_sigstack km_stack;    // upcall stack
	void *km_udata;
	struct timespec km_timeofday;   // written at upcalls and returns
	uint32_t km_quantum;            // microseconds; 0 keeps the group's
	int32_t km_lwp;                 // kernel thread id, kernel-written
	int32_t km_cpu;                 // CPU to bind to (KMF_CPUBIND)
	uint32_t km_spare[6];
};
static_assert(sizeof(struct kse_mailbox) == 96);
static_assert(offsetof(struct kse_mailbox, km_curthread) == 4);
static_assert(offsetof(struct kse_mailbox, km_completed) == 8);
static_assert(offsetof(struct kse_mailbox, km_sigscaught) == 12);
static_assert(offsetof(struct kse_mailbox, km_flags) == 28);
static_assert(offsetof(struct kse_mailbox, km_func) == 32);
static_assert(offsetof(struct kse_mailbox, km_stack) == 36);
static_assert(offsetof(struct kse_mailbox, km_timeofday) == 52);
static_assert(offsetof(struct kse_mailbox, km_quantum) == 60);
static_assert(offsetof(struct kse_mailbox, km_lwp) == 64);
static_assert(offsetof(struct kse_mailbox, km_cpu) == 68);

#define KMF_NOUPCALL 0x1
#define KMF_NOCOMPLETED 0x2
#define KMF_DONE 0x4          // set by the kernel when the upcall exits
#define KMF_BOUND 0x8         // one kernel thread for one user thread
#define KMF_WAITSIGEVENT 0x10 // kse_release waits for signal events
#define KMF_CPUBIND 0x80000000u

// kse_thr_interrupt commands.
#define KSE_INTR_INTERRUPT 1
#define KSE_INTR_RESTART 2
#define KSE_INTR_SENDSIG 3
#define KSE_INTR_SIGEXIT 4
#define KSE_INTR_DBSUSPEND 5
#define KSE_INTR_EXECVE 6

#define KSE_SWITCHIN_SETTMBX 0x1

// The record through which a thread group calls its scheduler (44 bytes).
struct upcall {
	TAILQ_ENTRY(upcall) ku_link;   // group's list, then the zombie list
	struct ksegrp *ku_ksegrp;
	struct thread *ku_owner;       // thread carrying it, or null
	int ku_flags;                  // KUF_*
	struct kse_mailbox *ku_mailbox;
	struct td_sigstack ku_stack;
	kse_func_t *ku_func;
	uint32_t ku_mflags;            // the mailbox's flags, read at entry
};
static_assert(sizeof(void *) != 4 || sizeof(struct upcall) == 44);

#define KUF_DOUPCALL 0x1      // an upcall is wanted
#define KUF_EXITING 0x2       // kse_exit is removing it

// The record of kse_thr_interrupt's exec command (48 bytes).
struct kse_execve_args {
	struct __sigset sigmask;
	struct __sigset sigpend;
	char *path;
	char **argv;
	char **envp;
	void *reserved;
};
static_assert(sizeof(void *) != 4 || sizeof(struct kse_execve_args) == 48);

__BEGIN_DECLS
void kseinit(void);
struct upcall *upcall_alloc(void);
void upcall_free(struct upcall *ku);
void upcall_link(struct upcall *ku, struct ksegrp *kg);
void upcall_unlink(struct upcall *ku);
void upcall_stash(struct upcall *ku);
void upcall_remove(struct thread *td);
void kse_GC(void);
void thread_user_enter(struct thread *td);
void thread_userret(struct thread *td, struct trapframe *frame);
struct thread *thread_switchout(struct thread *td, int flags,
    struct thread *nextthread);
void thread_statclock(int user);
void thread_signal_add(struct thread *td, int sig);
void thread_continued(struct proc *p);
int thread_export_context(struct thread *td, int willexit);
struct thread *thread_schedule_upcall(struct thread *td, struct upcall *ku);
void thread_alloc_spare(struct thread *td);
__END_DECLS
