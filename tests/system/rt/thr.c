// The threading library (rt/include/thr.h).
#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>
#include "thr.h"

// Starts and joins threads and builds a mutex and a condition variable on words the kernel can
// wait on. A new thread enters here and stores its result, then thr_exit sets state and wakes
// rt_thread_join, so ret must be written first.
static void rt_thread_entry(void *arg)
{
	struct rt_thread *t = arg;

	t->ret = t->fn(t->arg);
	thr_exit(&t->state);
	_exit(0); // the last thread: thr_exit returned
}

int rt_thread_start(struct rt_thread *t, void *(*fn)(void *), void *arg, int flags)
{
	struct thr_param param = {0};

	t->tid = 0;
	t->state = 0;
	t->fn = fn;
	t->arg = arg;
	t->ret = 0;
	// A stack from an earlier start is reused, so stack must be 0 or point to RT_THREAD_STACK
	// bytes.
	if (t->stack == 0) {
		void *s = mmap(0, RT_THREAD_STACK, PROT_READ | PROT_WRITE,
			       MAP_ANON | MAP_PRIVATE, -1, 0);
		if (s == MAP_FAILED)
			return -1;
		t->stack = s;
	}
	param.start_func = rt_thread_entry;
	param.arg = t;
	param.stack_base = t->stack;
	param.stack_size = RT_THREAD_STACK;
	param.tls_base = (char *)t;
	param.child_tid = &t->tid;
	param.parent_tid = &t->tid;
	param.flags = flags;
	return thr_new(&param, sizeof(param));
}

void *rt_thread_join(struct rt_thread *t)
{
	while (__atomic_load_n(&t->state, __ATOMIC_ACQUIRE) == 0)
		_umtx_op(&t->state, UMTX_OP_WAIT, 0, 0, 0);
	return t->ret;
}

long rt_self(void)
{
	long id;

	thr_self(&id);
	return id;
}

void rt_mutex_lock(struct rt_mutex *m)
{
	long id = rt_self();

	// owner is 0 when free, else it holds the owner's id; _umtx_op is called if the swap fails.
	if (__sync_bool_compare_and_swap(&m->owner, 0, id))
		return;
	while (_umtx_op(&m->owner, UMTX_OP_LOCK, id, 0, 0) != 0)
		;
}

void rt_mutex_unlock(struct rt_mutex *m)
{
	long id = rt_self();

	if (__sync_bool_compare_and_swap(&m->owner, id, 0))
		return;
	_umtx_op(&m->owner, UMTX_OP_UNLOCK, id, 0, 0);
}

void rt_cond_wait(struct rt_cond *c, struct rt_mutex *m)
{
	// Read while m is still held: a signal between the unlock and the wait changes seq, so the
	// wait returns at once. Wakeups can come early, so callers must recheck their condition.
	long seq = __atomic_load_n(&c->seq, __ATOMIC_ACQUIRE);

	rt_mutex_unlock(m);
	_umtx_op(&c->seq, UMTX_OP_WAIT, seq, 0, 0);
	rt_mutex_lock(m);
}

void rt_cond_signal(struct rt_cond *c)
{
	__atomic_add_fetch(&c->seq, 1, __ATOMIC_RELEASE);
	_umtx_op(&c->seq, UMTX_OP_WAKE, 1, 0, 0);
}

void rt_cond_broadcast(struct rt_cond *c)
{
	__atomic_add_fetch(&c->seq, 1, __ATOMIC_RELEASE);
	_umtx_op(&c->seq, UMTX_OP_WAKE, 0x7fffffff, 0, 0);
}
