#pragma once
// Signal actions, posting and delivery: the per-process action table
// (shared by reference), the default properties, and the kernel's entry
// points for sending, taking and acting on signals.

#include "sys/mutex.h"
#include "sys/proc.h"

#ifdef HOST_TEST
// Host tests see the C library's names too.
#define sigaction k_sigaction
#define sigaltstack k_sigaltstack
#define sigvec k_sigvec
#define sigprocmask k_sigprocmask
#define sigsuspend k_sigsuspend
#define sigpending k_sigpending
#define sigwait k_sigwait
#define sigwaitinfo k_sigwaitinfo
#define sigtimedwait k_sigtimedwait
#define sigreturn k_sigreturn
#define kill k_kill
#define gsignal k_gsignal
#undef SA_ONSTACK
#undef SA_RESTART
#undef SA_RESETHAND
#undef SA_NOCLDSTOP
#undef SA_NODEFER
#undef SA_NOCLDWAIT
#undef SA_SIGINFO
#undef SIG_BLOCK
#undef SIG_UNBLOCK
#undef SIG_SETMASK
#undef SS_ONSTACK
#undef SS_DISABLE
#undef MINSIGSTKSZ
#undef SV_INTERRUPT
#undef sa_handler
#undef si_pid
#undef si_uid
#undef si_status
#undef si_addr
#undef si_value
#undef si_band
#endif

#define NSIG_ACT 128

#define SIGEMPTYSET(set)                                                       \
	do {                                                                   \
		for (int __i = 0; __i < 4; __i++)                              \
			(set).__bits[__i] = 0;                                 \
	} while (0)

struct sigacts {
	uintptr_t ps_sigact[NSIG_ACT];            // 0 default, 1 ignore, else handler
	struct __sigset ps_catchmask[NSIG_ACT];   // blocked while the handler runs
	struct __sigset ps_sigonstack;
	struct __sigset ps_sigintr;
	struct __sigset ps_sigreset;
	struct __sigset ps_signodefer;
	struct __sigset ps_siginfo;
	struct __sigset ps_sigignore;
	struct __sigset ps_sigcatch;
	struct __sigset ps_freebsd4;
	struct __sigset ps_osigset;
	struct __sigset ps_usertramp;
	int ps_flag;
	int ps_refcnt;
	struct mtx ps_mtx;                         // "sigacts"
};

// ps_flag.
#define PS_NOCLDWAIT 0x0001   // children do not become zombies
#define PS_NOCLDSTOP 0x0002   // no notification of stopped children
#define PS_CLDSIGIGN 0x0004   // SIGCHLD is ignored

#define SIG_DFL_ACT ((uintptr_t)0)
#define SIG_IGN_ACT ((uintptr_t)1)

// Default properties of signals 1..31.
#define SA_KILL 0x01
#define SA_CORE 0x02
#define SA_STOP 0x04
#define SA_TTYSTOP 0x08
#define SA_IGNORE 0x10
#define SA_CONT 0x20

#define ps_lock(ps) mtx_lock(&(ps)->ps_mtx)
#define ps_unlock(ps) mtx_unlock(&(ps)->ps_mtx)

#define SIGSETOR(set1, set2)                                                   \
	do {                                                                   \
		for (int __i = 0; __i < 4; __i++)                              \
			(set1).__bits[__i] |= (set2).__bits[__i];              \
	} while (0)
#define SIGSETAND(set1, set2)                                                  \
	do {                                                                   \
		for (int __i = 0; __i < 4; __i++)                              \
			(set1).__bits[__i] &= (set2).__bits[__i];              \
	} while (0)
#define SIGSETNAND(set1, set2)                                                 \
	do {                                                                   \
		for (int __i = 0; __i < 4; __i++)                              \
			(set1).__bits[__i] &= ~(set2).__bits[__i];             \
	} while (0)
#define SIGFILLSET(set)                                                        \
	do {                                                                   \
		for (int __i = 0; __i < 4; __i++)                              \
			(set).__bits[__i] = ~0u;                               \
	} while (0)
// SIGKILL and SIGSTOP are never blocked, caught or ignored.
#define SIG_CANTMASK(set) ((set).__bits[0] &= ~0x10100u)
#define SIGSETOLD(set, oset) ((set).__bits[0] = (oset))
#define SIGNOTEMPTY(set)                                                       \
	(((set).__bits[0] | (set).__bits[1] | (set).__bits[2] |                \
	  (set).__bits[3]) != 0)

// Signal actions of the interfaces.
#define SA_ONSTACK 0x0001
#define SA_RESTART 0x0002
#define SA_RESETHAND 0x0004
#define SA_NOCLDSTOP 0x0008
#define SA_NODEFER 0x0010
#define SA_NOCLDWAIT 0x0020
#define SA_SIGINFO 0x0040

// kern_sigprocmask's how.
#define SIG_BLOCK 1
#define SIG_UNBLOCK 2
#define SIG_SETMASK 3

// kern_sigaction's style flags: the interface a handler came through.
#define KSA_OSIGSET 0x0001    // the oldest interfaces
#define KSA_FREEBSD4 0x0002   // the previous interface

// Alternate stack flags.
#define SS_ONSTACK 0x0001
#define SS_DISABLE 0x0004
#define MINSIGSTKSZ 2048

// Private thread flag: td_oldsigmask holds the mask to put back.
#define TDP_OLDMASK 0x00000001
// Thread flag: a signal is being exchanged with the tracer.
#define TDF_XSIG 0x00040000
// Process flag: the signal event of an upcall-threaded process.
#define P_SIGEVENT 0x00200000
// Process flag: stopped and not yet reported to the parent.
#define P_STOPPED_REPORTED 0x01000
// Accounting flag: killed by a signal; wait-status bit: core written.
#define AXSIG 0x10
#ifdef HOST_TEST
#undef WCOREFLAG // the host tests' C library has its own value; the kernel's holds here
#endif
#define WCOREFLAG 0x80
// Interruption value of a restartable call.
#define ERESTART_INTRVAL (-1)
// kqueue note hint of a posted signal.
#define NOTE_SIGNAL 0x08000000

// The user-visible records.
struct sigaction {
	uintptr_t sa_handler;        // 0 default, 1 ignore, else the handler
	int sa_flags;
	struct __sigset sa_mask;
};
static_assert(sizeof(struct sigaction) == 24);
struct osigaction {
	uintptr_t sa_handler;
	uint32_t sa_mask;
	int sa_flags;
};
static_assert(sizeof(struct osigaction) == 12);
struct sigvec {
	uintptr_t sv_handler;
	uint32_t sv_mask;
	int sv_flags;                // SV_INTERRUPT: interrupt, not restart
};
static_assert(sizeof(struct sigvec) == 12);
#define SV_INTERRUPT SA_RESTART
struct sigaltstack {
	uintptr_t ss_sp;
	uint32_t ss_size;
	int ss_flags;
};
static_assert(sizeof(struct sigaltstack) == 12);
struct osigstack {
	uintptr_t ss_sp;
	int ss_onstack;
};
static_assert(sizeof(struct osigstack) == 8);
struct ksiginfo64 {
	int si_signo;
	int si_errno;
	int si_code;
	int si_pid;
	uint32_t si_uid;
	int si_status;
	uintptr_t si_addr;
	int si_value;
	int si_band;
	int __spare__[7];
};
static_assert(sizeof(struct ksiginfo64) == 64);
static_assert(__builtin_offsetof(struct ksiginfo64, si_code) == 8);
static_assert(__builtin_offsetof(struct ksiginfo64, si_addr) == 0x18);

struct pgrp;
struct sigio;
struct timespec;
struct knote;

__BEGIN_DECLS
struct sigacts *sigacts_alloc(void);
struct sigacts *sigacts_hold(struct sigacts *ps);
void sigacts_free(struct sigacts *ps);
void sigacts_copy(struct sigacts *dest, struct sigacts *src);
int sigacts_shared(struct sigacts *ps);
void siginit(struct proc *p);
int sigprop(int sig);

// Signal state and the calls (kern_sig.cc).
int kern_sigaction(struct thread *td, int sig, struct sigaction *act,
    struct sigaction *oact, int flags);
int kern_sigprocmask(struct thread *td, int how, struct __sigset *set,
    struct __sigset *oset, int old);
int kern_sigsuspend(struct thread *td, struct __sigset mask);
int kern_sigaltstack(struct thread *td, struct sigaltstack *ss,
    struct sigaltstack *oss);
int kern_sigtimedwait(struct thread *td, struct __sigset waitset,
    struct ksiginfo64 *info, struct timespec *timeout);
int killpg1(struct thread *td, int sig, int pgid, int all);
void gsignal(int pgid, int sig);
void pgsignal(struct pgrp *pgrp, int sig, int checkctty);
void pgsigio(struct sigio **sigiop, int sig, int checkctty);
void execsigs(struct proc *p);
int sigonstack(size_t sp);
int sig_ffs(struct __sigset *set);
void signotify(struct thread *td);
// Posting and delivery.
void tdsignal(struct thread *td, int sig, int target);
struct thread *sigtd(struct proc *p, int sig);
int cursig(struct thread *td);
int issignal(struct thread *td);
void postsig(int sig);
void trapsignal(struct thread *td, int sig, u_long code);
void sigexit(struct thread *td, int sig) __dead2;
void killproc(struct proc *p, const char *why);
int ptracestop(struct thread *td, int sig);
void tdsigwakeup(struct thread *td, int sig, int action, int intrval);
void sig_suspend_threads(struct thread *td, struct proc *p, int sending);
void ast_signals(struct thread *td);

// The system calls.
int kill(struct thread *td, void *uap);
int okillpg(struct thread *td, void *uap);
int sigaction(struct thread *td, void *uap);
int kestova4_sigaction(struct thread *td, void *uap);
int osigaction(struct thread *td, void *uap);
int osigvec(struct thread *td, void *uap);
int sigprocmask(struct thread *td, void *uap);
int osigprocmask(struct thread *td, void *uap);
int osigblock(struct thread *td, void *uap);
int osigsetmask(struct thread *td, void *uap);
int sigpending(struct thread *td, void *uap);
int osigpending(struct thread *td, void *uap);
int sigsuspend(struct thread *td, void *uap);
int osigsuspend(struct thread *td, void *uap);
int sigaltstack(struct thread *td, void *uap);
int osigstack(struct thread *td, void *uap);
int sigtimedwait(struct thread *td, void *uap);
int sigwaitinfo(struct thread *td, void *uap);
int sigwait(struct thread *td, void *uap);
int sigreturn(struct thread *td, void *uap);
int kestova4_sigreturn(struct thread *td, void *uap);
int osigreturn(struct thread *td, void *uap);

// The machine layer's frames (sig_machdep.cc).
void sendsig(void (*catcher)(int), int sig, struct __sigset *mask, u_long code);
void kestova4_sendsig(void (*catcher)(int), int sig, struct __sigset *mask,
    u_long code);
void osendsig(void (*catcher)(int), int sig, struct __sigset *mask, u_long code);
void cpu_thread_siginfo(int sig, u_long code, struct ksiginfo64 *si);
__END_DECLS
