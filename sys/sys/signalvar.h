#pragma once
// The signal-action table of a process, shared by reference. Only its
// life cycle and the child-related flags are used so far; handlers and
// masks are filled by the signal calls.

#include "sys/mutex.h"
#include "sys/proc.h"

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

__BEGIN_DECLS
struct sigacts *sigacts_alloc(void);
struct sigacts *sigacts_hold(struct sigacts *ps);
void sigacts_free(struct sigacts *ps);
void sigacts_copy(struct sigacts *dest, struct sigacts *src);
int sigacts_shared(struct sigacts *ps);
void siginit(struct proc *p);
int sigprop(int sig);
__END_DECLS
