// One-to-one threads and user-space mutexes as a threaded program uses
// them: a mutex many threads fight over, condition-variable ping-pong,
// suspend and wake, signals to one thread and to all, the thread limit,
// the creation record's errors, and a mutex shared with a forked child
// whose mapping of the page starts at another place in the object.

#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"
#include "thr.h"

// A short sleep that lets the other threads run.
static void nap(void)
{
	struct timespec ts = {0, 1000000};
	nanosleep(&ts, 0);
}

#define NTHREADS 8
#define ROUNDS 3000

static struct rt_mutex counter_lock;
static volatile long counter;

static void *bump(void *arg)
{
	for (int i = 0; i < ROUNDS; i++) {
		rt_mutex_lock(&counter_lock);
		long v = counter;
		// Widen the window so a tick lands inside it now and then.
		for (volatile int spin = 0; spin < 50; spin++)
			;
		counter = v + 1;
		rt_mutex_unlock(&counter_lock);
		if ((i & 63) == 0)
			nap();
	}
	return arg;
}

static void case_mutex_counter(void)
{
	static struct rt_thread t[NTHREADS];

	for (int i = 0; i < NTHREADS; i++)
		CHECK_OK(rt_thread_start(&t[i], bump, &t[i], i & 1 ? THR_SYSTEM_SCOPE : 0));
	for (int i = 0; i < NTHREADS; i++) {
		CHECK(rt_thread_join(&t[i]) == &t[i]);
		CHECK(t[i].tid >= 100000);
	}
	CHECK_EQ(counter, NTHREADS * ROUNDS);
	CHECK_EQ(counter_lock.owner, 0);
	// Every thread has gone: nobody else to signal.
	CHECK_ERR(thr_kill(-1, 0), ESRCH);
}

static long word;

static void case_umtx_rules(void)
{
	long me = rt_self();
	struct timespec ts = {0, 1000000000};

	word = 0;
	CHECK_OK(_umtx_op(&word, UMTX_OP_LOCK, me, 0, 0));
	CHECK_EQ(word, me);
	// Uncontested: the library's own job.
	CHECK_ERR(_umtx_op(&word, UMTX_OP_UNLOCK, me, 0, 0), EINVAL);
	CHECK_ERR(_umtx_op(&word, UMTX_OP_UNLOCK, me + 1, 0, 0), EPERM);
	word = me | UMTX_CONTESTED;
	CHECK_ERR(_umtx_op(&word, UMTX_OP_UNLOCK, me + 1, 0, 0), EPERM);
	CHECK_OK(_umtx_op(&word, UMTX_OP_UNLOCK, me, 0, 0));
	CHECK_EQ(word, 0);
	// The contested-unowned word is taken with the bit kept.
	word = UMTX_CONTESTED;
	CHECK_OK(_umtx_op(&word, UMTX_OP_LOCK, me, 0, 0));
	CHECK_EQ(word, me | UMTX_CONTESTED);
	// A word someone else holds: the timed lock gives up, leaving the
	// contested bit it set.
	word = me + 1;
	struct timespec short_wait = {0, 200000000};
	CHECK_ERR(_umtx_op(&word, UMTX_OP_LOCK_TIMED, me, 0, &short_wait), ETIMEDOUT);
	CHECK_EQ(word, (me + 1) | UMTX_CONTESTED);
	CHECK_ERR(_umtx_op(&word, UMTX_OP_LOCK, me, 0, &ts), EINVAL);
	ts.tv_nsec = -1;
	CHECK_ERR(_umtx_op(&word, UMTX_OP_WAIT, 5, 0, &ts), EINVAL);
	// A wait whose value moved on returns at once.
	word = 7;
	CHECK_OK(_umtx_op(&word, UMTX_OP_WAIT, 6, 0, 0));
	CHECK_OK(_umtx_op(&word, UMTX_OP_WAKE, 1, 0, 0));
	CHECK_ERR(_umtx_op(&word, 9, 0, 0, 0), EINVAL);
	CHECK_ERR(_umtx_op((void *)16, UMTX_OP_LOCK, me, 0, 0), EFAULT);
	CHECK_ERR(_umtx_op((void *)16, UMTX_OP_WAIT, 0, 0, 0), EFAULT);
	// Text is mapped but not writable.
	CHECK_ERR(_umtx_op((void *)case_umtx_rules, UMTX_OP_WAIT, 0, 0, 0), EFAULT);
	word = me | UMTX_CONTESTED;
	CHECK_OK(_umtx_unlock(&word));
	CHECK_EQ(word, 0);
}

// Two threads hand a token back and forth through one condition
// variable; each sees only its own turns, in order.
static struct rt_mutex pp_lock;
static struct rt_cond pp_cond;
static volatile int pp_turn, pp_bad;
#define PP_ROUNDS 500

static void *pinger(void *arg)
{
	int side = (int)(long)arg;

	for (int i = 0; i < PP_ROUNDS; i++) {
		rt_mutex_lock(&pp_lock);
		while (pp_turn % 2 != side)
			rt_cond_wait(&pp_cond, &pp_lock);
		if (pp_turn != 2 * i + side)
			pp_bad++;
		pp_turn++;
		rt_cond_broadcast(&pp_cond);
		rt_mutex_unlock(&pp_lock);
	}
	return 0;
}

static void case_cond_ping_pong(void)
{
	static struct rt_thread a, b;

	CHECK_OK(rt_thread_start(&a, pinger, (void *)1, 0));
	CHECK_OK(rt_thread_start(&b, pinger, (void *)0, THR_SYSTEM_SCOPE));
	rt_thread_join(&a);
	rt_thread_join(&b);
	CHECK_EQ(pp_turn, 2 * PP_ROUNDS);
	CHECK_EQ(pp_bad, 0);
}

static volatile int suspended_rc = -2, suspended_errno;

static void *suspender(void *arg)
{
	suspended_rc = thr_suspend(0);
	suspended_errno = errno;
	return arg;
}

static void case_suspend_wake(void)
{
	struct timespec ts = {0, 0};
	long me = rt_self();

	// A wake that came first is not lost.
	CHECK_OK(thr_wake(me));
	CHECK_EQ(thr_suspend(0), 0);
	CHECK_ERR(thr_suspend(&ts), ETIMEDOUT);
	ts.tv_nsec = 1000000001;
	CHECK_ERR(thr_suspend(&ts), EINVAL);
	ts.tv_nsec = 1000000000;
	struct timeval t0, t1;
	gettimeofday(&t0, 0);
	CHECK_ERR(thr_suspend(&ts), ETIMEDOUT);
	gettimeofday(&t1, 0);
	CHECK((t1.tv_sec - t0.tv_sec) * 1000000 + (t1.tv_usec - t0.tv_usec) >= 900000);
	CHECK_ERR(thr_wake(1), ESRCH);

	// Another thread asleep in thr_suspend comes back with 0.
	static struct rt_thread t;
	CHECK_OK(rt_thread_start(&t, suspender, 0, 0));
	while (t.tid == 0)
		nap();
	CHECK_OK(thr_wake(t.tid));
	rt_thread_join(&t);
	CHECK_EQ(suspended_rc, 0);
}

static volatile long hit_tid[4];
static volatile int hit_count;

static void on_usr1(int sig)
{
	long id;

	thr_self(&id);
	int n = __atomic_fetch_add(&hit_count, 1, __ATOMIC_SEQ_CST);
	if (n < 4)
		hit_tid[n] = id;
	(void)sig;
}

static volatile int stop_sleepers;

static void *sleeper(void *arg)
{
	while (!stop_sleepers) {
		struct timespec ts = {0, 20000000};
		thr_suspend(&ts);
	}
	return arg;
}

static void case_kill(void)
{
	static struct rt_thread t[3];
	struct sigaction sa;
	long me = rt_self();

	CHECK_ERR(thr_kill(-1, 0), ESRCH);
	CHECK_OK(thr_kill(me, 0));
	CHECK_ERR(thr_kill(me, 129), EINVAL);
	CHECK_ERR(thr_kill(-1, 129), EINVAL);
	CHECK_ERR(thr_kill(99, 0), ESRCH);

	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_usr1;
	CHECK_OK(sigaction(SIGUSR1, &sa, 0));
	for (int i = 0; i < 3; i++)
		CHECK_OK(rt_thread_start(&t[i], sleeper, 0, 0));
	for (int i = 0; i < 3; i++)
		while (t[i].tid == 0)
			nap();
	CHECK_OK(thr_kill(-1, 0));

	// One thread: its handler runs on it.
	CHECK_OK(thr_kill(t[1].tid, SIGUSR1));
	for (int n = 0; hit_count < 1 && n < 2000; n++)
		nap();
	CHECK_EQ(hit_count, 1);
	CHECK_EQ(hit_tid[0], t[1].tid);

	// All others: each of the three once, never the caller.
	CHECK_OK(thr_kill(-1, SIGUSR1));
	for (int n = 0; hit_count < 4 && n < 5000; n++)
		nap();
	CHECK_EQ(hit_count, 4);
	for (int i = 1; i < 4; i++)
		CHECK(hit_tid[i] != me);
	CHECK(hit_tid[1] != hit_tid[2] && hit_tid[2] != hit_tid[3] &&
	      hit_tid[1] != hit_tid[3]);
	stop_sleepers = 1;
	for (int i = 0; i < 3; i++)
		rt_thread_join(&t[i]);
}

static void *idle_until_told(void *arg)
{
	while (!stop_sleepers) {
		struct timespec ts = {0, 20000000};
		thr_suspend(&ts);
	}
	return arg;
}

static void case_thread_limit(void)
{
	static struct rt_thread t[4];
	int old, lim = 3;
	size_t len = sizeof(old);

	CHECK_OK(sysctlbyname("kern.threads.max_threads_per_proc", &old, &len,
			      &lim, sizeof(lim)));
	CHECK_OK(rt_thread_start(&t[0], idle_until_told, 0, 0));
	CHECK_OK(rt_thread_start(&t[1], idle_until_told, 0, 0));
	CHECK_ERR(rt_thread_start(&t[2], idle_until_told, 0, 0), EPROCLIM);
	CHECK_OK(sysctlbyname("kern.threads.max_threads_per_proc", 0, 0, &old,
			      sizeof(old)));
	CHECK_OK(rt_thread_start(&t[2], idle_until_told, 0, 0));
	stop_sleepers = 1;
	for (int i = 0; i < 3; i++)
		rt_thread_join(&t[i]);
}

static void *never_run(void *arg)
{
	counter = -1;
	return arg;
}

static void case_creation_record(void)
{
	static struct rt_thread t;
	struct thr_param p;

	memset(&p, 0, sizeof(p));
	CHECK_ERR(thr_new(&p, 55), EINVAL);
	CHECK_ERR(thr_new((struct thr_param *)16, sizeof(p)), EFAULT);
	// The child's id cannot be stored: no thread is made.
	char *stack = mmap(0, RT_THREAD_STACK, PROT_READ | PROT_WRITE,
			   MAP_ANON | MAP_PRIVATE, -1, 0);
	T_REQUIRE(stack != MAP_FAILED);
	p.start_func = (void (*)(void *))(void *)never_run;
	p.stack_base = stack;
	p.stack_size = RT_THREAD_STACK;
	p.child_tid = (long *)(void *)case_creation_record; // read-only text
	CHECK_ERR(thr_new(&p, sizeof(p)), EFAULT);
	p.child_tid = 0;
	p.parent_tid = (long *)16;
	CHECK_ERR(thr_new(&p, sizeof(p)), EFAULT);
	CHECK_ERR(thr_kill(-1, 0), ESRCH);
	t.stack = stack;
	CHECK_OK(rt_thread_start(&t, never_run, 0, 0));
	rt_thread_join(&t);
	CHECK_EQ(counter, -1);
	// The only thread's exit just returns.
	long state = 0;
	thr_exit(&state);
	CHECK_EQ(state, 1);
}

// A mutex in a page shared with a forked child. The child unmaps the
// first page of the region, so its mapping of the second starts one page
// into the object; the word must still have one key in both.
static void case_shared_across_fork(void)
{
	long *region = mmap(0, 2 * 4096, PROT_READ | PROT_WRITE,
			    MAP_ANON | MAP_SHARED, -1, 0);
	T_REQUIRE(region != MAP_FAILED);
	long *m = region + 1024 + 4; // in the second page
	long *done = m + 1;
	long me = rt_self();

	*m = me; // the parent holds it
	pid_t pid = fork();
	if (pid == 0) {
		if (munmap(region, 4096) != 0)
			_exit(2);
		long child = rt_self();
		struct timespec limit = {10, 0};
		if (_umtx_op(m, UMTX_OP_LOCK_TIMED, child, 0, &limit) != 0)
			_exit(3);
		if ((*m & ~UMTX_CONTESTED) != child)
			_exit(4);
		*done = 1;
		_umtx_op(done, UMTX_OP_WAKE, 1, 0, 0);
		// Now wait to be told to go.
		if (*done != 2)
			_umtx_op(done, UMTX_OP_WAIT, 1, 0, &limit);
		_exit(*done == 2 ? 0 : 5);
	}
	T_REQUIRE(pid > 0);
	// Once the child waits the word is contested; then unlock through
	// the kernel, which must find the child's entry.
	for (int n = 0; (*m & UMTX_CONTESTED) == 0 && n < 100000; n++)
		nap();
	CHECK(*m & UMTX_CONTESTED);
	CHECK_OK(_umtx_op(m, UMTX_OP_UNLOCK, me, 0, 0));
	struct timespec limit = {12, 0};
	if (*done == 0)
		_umtx_op(done, UMTX_OP_WAIT, 0, 0, &limit);
	CHECK_EQ(*done, 1);
	*done = 2;
	CHECK_OK(_umtx_op(done, UMTX_OP_WAKE, 1, 0, 0));
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// exit from one thread ends the others, wherever they are.
static void *spin_forever(void *arg)
{
	for (;;)
		;
	return arg;
}

static void *wait_forever(void *arg)
{
	long w = 0;
	for (;;)
		_umtx_op(&w, UMTX_OP_WAIT, 0, 0, 0);
	return arg;
}

static void case_exit_ends_threads(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		static struct rt_thread a, b;
		rt_thread_start(&a, spin_forever, 0, 0);
		rt_thread_start(&b, wait_forever, 0, THR_SYSTEM_SCOPE);
		while (a.tid == 0 || b.tid == 0)
			nap();
		nap();
		_exit(7);
	}
	T_REQUIRE(pid > 0);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 7);
}

static const struct t_case cases[] = {
	{"mutex_counter", case_mutex_counter},
	{"umtx_rules", case_umtx_rules},
	{"cond_ping_pong", case_cond_ping_pong},
	{"suspend_wake", case_suspend_wake},
	{"kill", case_kill},
	{"thread_limit", case_thread_limit},
	{"creation_record", case_creation_record},
	{"shared_across_fork", case_shared_across_fork},
	{"exit_ends_threads", case_exit_ends_threads},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
