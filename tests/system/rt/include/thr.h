// A small one-to-one threading library over the kernel's thread calls:
// threads joined through thr_exit's state word, and mutexes and
// condition variables on _umtx_op. errno stays one word for the whole
// process, so a thread that checks it must not race another's calls.
#pragma once

#include <sys/types.h>
#include "sys/thr.h"
#include "sys/umtx.h"

struct timespec;

// The calls.
int thr_new(struct thr_param *param, int param_size);
int thr_create(void *ctx, long *id, int flags);
int thr_self(long *id);
void thr_exit(long *state);
int thr_kill(long id, int sig);
int thr_suspend(const struct timespec *timeout);
int thr_wake(long id);
int _umtx_lock(long *umtx);
int _umtx_unlock(long *umtx);
int _umtx_op(void *umtx, int op, long id, void *uaddr, const struct timespec *timeout);

#define RT_THREAD_STACK (64 * 1024)

struct rt_thread {
	long tid;        // stored by the kernel for both sides
	long state;      // set to 1 by thr_exit
	void *(*fn)(void *);
	void *arg;
	void *ret;
	char *stack;
};

// Starts fn(arg) in a new thread (flags: THR_SYSTEM_SCOPE, ...); 0 or -1
// with errno.
int rt_thread_start(struct rt_thread *t, void *(*fn)(void *), void *arg, int flags);
// Waits for the thread's end; its result.
void *rt_thread_join(struct rt_thread *t);
long rt_self(void);

struct rt_mutex {
	long owner; // 0, the owner's id, | UMTX_CONTESTED
};
void rt_mutex_lock(struct rt_mutex *m);
void rt_mutex_unlock(struct rt_mutex *m);

struct rt_cond {
	long seq;
};
void rt_cond_wait(struct rt_cond *c, struct rt_mutex *m);
void rt_cond_signal(struct rt_cond *c);
void rt_cond_broadcast(struct rt_cond *c);
