#pragma once
// Kernel processes: created by the kernel itself, never returning to user
// mode. kproc_start is the start-up step form of kthread_create.

#include "sys/types.h"

struct proc;

// Start-up description: name, body, where to put the new process (or null).
struct kproc_desc {
	const char *arg0;
	void (*func)(void);
	struct proc **global_procpp;
};

#define RFSTOPPED 0x20000   // create it stopped
#define RFHIGHPID 0x40000   // process id from the low range, not random

__BEGIN_DECLS
int kthread_create(void (*func)(void *), void *arg, struct proc **newpp,
    int flags, int pages, const char *fmt, ...) __printflike(6, 7);
void kthread_exit(int ecode) __dead2;
void kproc_start(const void *udata);
int kthread_suspend(struct proc *p, int timo);
int kthread_resume(struct proc *p);
void kthread_suspend_check(struct proc *p);
__END_DECLS
