#pragma once
// One-to-one threads: the creation record of thr_new and its flags.

#include "sys/types.h"

#define THR_SUSPENDED 0x0001    // not used
#define THR_SYSTEM_SCOPE 0x0002 // a thread group of its own
#define THR_BIND_CPU 0x0004     // bind to the record's CPU
#define THR_MAXSIG 128

struct thr_param {
	void (*start_func)(void *);
	void *arg;
	char *stack_base;
	size_t stack_size;
	char *tls_base;
	size_t tls_size;  // not used
	long *child_tid;  // the new thread's id, stored for the child
	long *parent_tid; // and for the parent
	int flags;
	int cpu;
	void *spare[4];
};
#ifdef __cplusplus
static_assert(sizeof(struct thr_param) == 56);
static_assert(__builtin_offsetof(struct thr_param, tls_base) == 16);
static_assert(__builtin_offsetof(struct thr_param, child_tid) == 24);
static_assert(__builtin_offsetof(struct thr_param, parent_tid) == 28);
static_assert(__builtin_offsetof(struct thr_param, flags) == 32);
static_assert(__builtin_offsetof(struct thr_param, cpu) == 36);
#endif

#if defined(_KERNEL) || defined(HOST_TEST)
struct thread;
struct timespec;
struct __mcontext;
__BEGIN_DECLS
int create_thread(struct thread *td, struct __mcontext *ctx,
		  void (*start_func)(void *), void *arg, char *stack_base,
		  size_t stack_size, char *tls_base, long *child_tid,
		  long *parent_tid, int flags, int cpu);
int kern_thr_new(struct thread *td, struct thr_param *param);
int kern_thr_suspend(struct thread *td, struct timespec *tsp);
int thr_new(struct thread *td, void *args);
int thr_create(struct thread *td, void *args);
int thr_self(struct thread *td, void *args);
int thr_exit(struct thread *td, void *args);
int thr_kill(struct thread *td, void *args);
int thr_suspend(struct thread *td, void *args);
int thr_wake(struct thread *td, void *args);
__END_DECLS
#endif
