// Signals: the kernel's numbers, the 128-bit set and the action record.
#pragma once

#include <sys/types.h>
#include "sys/signal.h"

typedef struct {
	uint32_t __bits[4];
} sigset_t;

typedef void (*sig_t)(int);
// SIG_DFL, SIG_IGN and SIG_ERR are small integers cast to the handler type: markers to compare
// against, not functions to call. SIG_ERR is what signal() returns on failure.
#define SIG_DFL ((sig_t)0)
#define SIG_IGN ((sig_t)1)
#define SIG_ERR ((sig_t)-1)

struct sigaction {
	sig_t sa_handler;
	int sa_flags;
	sigset_t sa_mask;
};
// On i386 the handler takes 4 bytes, the flags 4 and the mask 16. The kernel reads this record
// from user memory, so field order matters as much as the total.
_Static_assert(sizeof(struct sigaction) == 24, "sigaction layout");

#define SA_ONSTACK 0x0001
#define SA_RESTART 0x0002
#define SA_RESETHAND 0x0004
#define SA_NOCLDSTOP 0x0008
#define SA_NODEFER 0x0010
#define SA_NOCLDWAIT 0x0020
#define SA_SIGINFO 0x0040

// The three operations start at 1, so a zero passed as how matches none of them.
#define SIG_BLOCK 1
#define SIG_UNBLOCK 2
#define SIG_SETMASK 3

#define NSIG 32

int kill(pid_t pid, int sig);
int raise(int sig);
int sigaction(int sig, const struct sigaction *act, struct sigaction *oact);
sig_t signal(int sig, sig_t handler);
int sigprocmask(int how, const sigset_t *set, sigset_t *oset);
int sigpending(sigset_t *set);
int sigsuspend(const sigset_t *mask);
int sigemptyset(sigset_t *set);
int sigfillset(sigset_t *set);
int sigaddset(sigset_t *set, int sig);
int sigdelset(sigset_t *set, int sig);
int sigismember(const sigset_t *set, int sig);
