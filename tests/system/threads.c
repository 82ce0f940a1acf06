// One-to-one threads and user-space mutexes as a threaded program uses
// them: a mutex many threads fight over, condition-variable ping-pong,
// suspend and wake, signals to one thread and to all, the thread limit,
// the creation record's errors, and a mutex shared with a forked child
// whose mapping of the page starts at another place in the object; an
// unlock handing the word to one of two waiters, signals to waiting
// threads, and fork, stop and exec of a threaded process.

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"
#include "kse.h"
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

// ---- The kernel's view of this process's threads ----------------------------

// kern.proc.pid_td records, in this program's own offsets.
#define KI_SIZE 1096
#define KI_WMESG 419
#define KI_NUMTHREADS 604
#define KI_TID 608

static unsigned char ki_buf[64 * KI_SIZE];

// Records of pid, one per thread (pid_td) or one (pid); their count.
static int ki_read(pid_t pid, int per_thread)
{
	int mib[4] = {1, 14, per_thread ? 17 : 1, pid};
	size_t len = sizeof(ki_buf);
	if (sysctl(mib, 4, ki_buf, &len, NULL, 0) != 0)
		return -1;
	return (int)(len / KI_SIZE);
}

// Threads of this process asleep with the wait message.
static int asleep_in(const char *wmesg)
{
	int n = ki_read(getpid(), 1), count = 0;
	for (int i = 0; i < n; i++)
		if (strcmp((char *)ki_buf + i * KI_SIZE + KI_WMESG, wmesg) == 0)
			count++;
	return count;
}

// The wait message of one thread, or "" when it is not found.
static const char *wmesg_of(long tid)
{
	int n = ki_read(getpid(), 1);
	for (int i = 0; i < n; i++) {
		int32_t t;
		memcpy(&t, ki_buf + i * KI_SIZE + KI_TID, 4);
		if (t == tid)
			return (char *)ki_buf + i * KI_SIZE + KI_WMESG;
	}
	return "";
}

static int threads_of(pid_t pid)
{
	if (ki_read(pid, 0) != 1)
		return -1;
	int32_t n;
	memcpy(&n, ki_buf + KI_NUMTHREADS, 4);
	return (int)n;
}

// ---- An unlock hands the word over ------------------------------------------

static long ho_word;
static volatile long ho_seen[2], ho_tid[2];
static volatile int ho_n, ho_go, ho_err;

static void *handed_over(void *arg)
{
	long me = rt_self();
	if (_umtx_op(&ho_word, UMTX_OP_LOCK, me, 0, 0) != 0)
		ho_err = 1;
	int pos = __atomic_fetch_add(&ho_n, 1, __ATOMIC_ACQ_REL);
	ho_seen[pos] = ho_word;
	ho_tid[pos] = me;
	while (pos == 0 && !ho_go)
		nap();
	// A contested word goes back through the kernel, else in user space.
	if (ho_word & UMTX_CONTESTED) {
		if (_umtx_op(&ho_word, UMTX_OP_UNLOCK, me, 0, 0) != 0)
			ho_err = 2;
	} else if (!__sync_bool_compare_and_swap(&ho_word, me, 0)) {
		ho_err = 3;
	}
	return arg;
}

// Two threads queue on a held word. The unlock that sees two waiters
// leaves the word contested and unowned, so the one it wakes takes it
// with the bit kept; the next unlock sees one waiter and leaves 0, so the
// last thread takes it plain.
static void case_unlock_hands_over(void)
{
	static struct rt_thread a, b;
	long me = rt_self();

	ho_word = me;
	ho_n = ho_go = ho_err = 0;
	CHECK_OK(rt_thread_start(&a, handed_over, 0, 0));
	CHECK_OK(rt_thread_start(&b, handed_over, 0, 0));
	while (asleep_in("umtx") < 2)
		nap();
	CHECK_EQ(ho_word, me | UMTX_CONTESTED);
	CHECK_OK(_umtx_op(&ho_word, UMTX_OP_UNLOCK, me, 0, 0));
	while (ho_n < 1)
		nap();
	CHECK_EQ(ho_seen[0], ho_tid[0] | UMTX_CONTESTED);
	// The other is still queued: one waiter was woken, not both.
	CHECK_EQ(ho_n, 1);
	ho_go = 1;
	rt_thread_join(&a);
	rt_thread_join(&b);
	CHECK_EQ(ho_n, 2);
	CHECK_EQ(ho_seen[1], ho_tid[1]);
	CHECK(ho_tid[0] != ho_tid[1]);
	CHECK_EQ(ho_err, 0);
	CHECK_EQ(ho_word, 0);
}

// ---- Signals to waiting threads ---------------------------------------------

static volatile int int_hits;
static long int_cond = 5, int_lock;
static volatile int int_wait_ret, int_wait_errno, int_lock_ret, int_lock_done;
static volatile long int_lock_seen;

static void on_usr2(int sig)
{
	(void)sig;
	__atomic_fetch_add(&int_hits, 1, __ATOMIC_ACQ_REL);
}

static void *cond_waiter(void *arg)
{
	int r = _umtx_op(&int_cond, UMTX_OP_WAIT, 5, 0, 0);
	int_wait_errno = r != 0 ? errno : 0;
	int_wait_ret = r;
	return arg;
}

static void *plain_locker(void *arg)
{
	int_lock_ret = _umtx_lock(&int_lock);
	int_lock_seen = int_lock;
	int_lock_done = 1;
	return arg;
}

// A caught signal ends a wait of _umtx_op with EINTR even when the handler
// asks for restarts; _umtx_lock hands the restart back, so it goes on
// waiting after the handler and takes the word when it is unlocked.
static void case_signal_while_waiting(void)
{
	static struct rt_thread w, l;
	struct sigaction sa;
	long me = rt_self();

	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_usr2;
	sa.sa_flags = SA_RESTART;
	CHECK_OK(sigaction(SIGUSR2, &sa, 0));
	int_hits = 0;
	int_wait_ret = 99;
	int_lock = me;
	int_lock_done = 0;
	CHECK_OK(rt_thread_start(&w, cond_waiter, 0, 0));
	CHECK_OK(rt_thread_start(&l, plain_locker, 0, 0));
	while (w.tid == 0 || l.tid == 0 || strcmp(wmesg_of(w.tid), "ucond") != 0 ||
	       strcmp(wmesg_of(l.tid), "umtx") != 0)
		nap();
	CHECK_OK(thr_kill(w.tid, SIGUSR2));
	CHECK_OK(thr_kill(l.tid, SIGUSR2));
	rt_thread_join(&w);
	CHECK_EQ(int_wait_ret, -1);
	CHECK_EQ(int_wait_errno, EINTR);
	while (int_hits < 2)
		nap();
	// Back in its wait after the handler.
	while (strcmp(wmesg_of(l.tid), "umtx") != 0)
		nap();
	CHECK_EQ(int_lock_done, 0);
	CHECK_OK(_umtx_unlock(&int_lock));
	rt_thread_join(&l);
	CHECK_EQ(int_lock_ret, 0);
	CHECK_EQ(int_lock_seen, l.tid);
	sa.sa_handler = SIG_DFL;
	sa.sa_flags = 0;
	sigaction(SIGUSR2, &sa, 0);
}

// ---- A threaded process forks, stops and execs --------------------------------

static volatile long *spin_count;
static volatile int spin_stop;

static void *count_forever(void *arg)
{
	while (!spin_stop)
		(*spin_count)++;
	return arg;
}

static long cond_forever = 1;

static void *wait_cond(void *arg)
{
	while (!spin_stop) {
		struct timespec ts = {0, 50000000};
		_umtx_op(&cond_forever, UMTX_OP_WAIT, 1, 0, &ts);
	}
	return arg;
}

static void await_move(void)
{
	long c = *spin_count;
	while (*spin_count == c)
		nap();
}

// fork in a threaded process: the child has one thread, the parent keeps
// its threads and they run on.
static void case_fork_threaded(void)
{
	static struct rt_thread a, b;
	static long count;
	spin_count = &count;
	spin_stop = 0;
	CHECK_OK(rt_thread_start(&a, count_forever, 0, 0));
	CHECK_OK(rt_thread_start(&b, wait_cond, 0, 0));
	await_move();
	int before = threads_of(getpid());
	CHECK_EQ(before, 3);
	pid_t pid = fork();
	if (pid == 0)
		_exit(threads_of(getpid()) == 1 ? 0 : 10 + threads_of(getpid()));
	T_REQUIRE(pid > 0);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "child: 0x%x", status);
	await_move();
	CHECK_EQ(threads_of(getpid()), 3);
	spin_stop = 1;
	rt_thread_join(&a);
	rt_thread_join(&b);
}

// SIGSTOP stops every thread before the parent hears of it: the counting
// thread stands still until SIGCONT.
static void case_stop_threaded(void)
{
	long *shared = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_ANON | MAP_SHARED, -1, 0);
	T_REQUIRE(shared != MAP_FAILED);
	spin_count = shared;
	*shared = 0;
	pid_t pid = fork();
	if (pid == 0) {
		static struct rt_thread a, b;
		spin_stop = 0;
		rt_thread_start(&a, count_forever, 0, 0);
		rt_thread_start(&b, wait_cond, 0, 0);
		for (;;)
			nap();
	}
	T_REQUIRE(pid > 0);
	await_move();
	CHECK_OK(kill(pid, SIGSTOP));
	int status;
	CHECK_EQ(waitpid(pid, &status, WUNTRACED), pid);
	CHECK(WIFSTOPPED(status) && WSTOPSIG(status) == SIGSTOP);
	long c = *shared;
	for (int i = 0; i < 20; i++)
		nap();
	CHECK_EQ(*shared, c);
	CHECK_OK(kill(pid, SIGCONT));
	await_move();
	CHECK_OK(kill(pid, SIGKILL));
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
	munmap(shared, 4096);
}

// exec in a threaded process ends the other threads first: the new
// program starts alone and checks its stack image.
static void case_exec_threaded(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		static struct rt_thread a, b;
		static long count;
		spin_count = &count;
		spin_stop = 0;
		rt_thread_start(&a, count_forever, 0, 0);
		rt_thread_start(&b, wait_cond, 0, 0);
		while (count == 0)
			nap();
		char *argv[] = {"exectest", "alpha", "beta", NULL};
		char *envv[] = {"HOME=/", "TERM=vt100", NULL};
		execve("/bin/exectest", argv, envv);
		_exit(99);
	}
	T_REQUIRE(pid > 0);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "exec: 0x%x", status);
}

// ---- A thread started from a whole user context --------------------------------

static volatile long cr_ran, cr_arg;
static long cr_state;
static char cr_stack[16 * 1024] __attribute__((aligned(16)));

static void created_entry(long arg)
{
	cr_arg = arg;
	cr_ran = rt_self();
	thr_exit(&cr_state);
}

// thr_create starts the new thread on the registers of the context it is
// given (here a function on a stack of this program's) and stores the id;
// a context or an id address it cannot use makes no thread.
static void case_create_from_context(void)
{
	static struct mn_ucontext uc;
	CHECK_OK(getcontext(&uc));
	uint32_t *sp = (uint32_t *)(cr_stack + sizeof(cr_stack) - 20);
	sp[0] = 0;  // return address
	sp[1] = 77; // argument
	uc.mc.regs[MC_EIP] = (int)(uintptr_t)created_entry;
	uc.mc.regs[MC_ESP] = (int)(uintptr_t)sp;
	uc.mc.regs[MC_EBP] = 0;
	long id = 0;
	int before = threads_of(getpid());
	CHECK_ERR(thr_create((void *)16, &id, 0), EFAULT);
	CHECK_ERR(thr_create((void *)&uc, (long *)(void *)case_create_from_context, 0), EFAULT);
	CHECK_EQ(threads_of(getpid()), before);
	cr_state = 0;
	CHECK_OK(thr_create((void *)&uc, &id, 0));
	CHECK(id >= 100000);
	while (cr_state == 0)
		nap();
	CHECK_EQ(cr_ran, id);
	CHECK_EQ(cr_arg, 77);
	// Its exit leaves the count as it was.
	while (threads_of(getpid()) != before)
		nap();
}

// ---- Scheduling scope -------------------------------------------------------------

static volatile int scope_stop;

static void *scope_idle(void *arg)
{
	while (!scope_stop)
		nap();
	return arg;
}

static int knob_rw(const char *name, int set)
{
	int old = -1;
	size_t len = sizeof(old);
	if (sysctlbyname(name, &old, &len, &set, sizeof(set)) != 0)
		return -1;
	return old;
}

// With two thread groups allowed, system-scope threads (a group each) stop
// at the second; process-scope threads share one group and all start.
// kern.threads.thr_scope 1 makes every thread process scope, 2 every
// thread system scope, whatever the call's flags say.
static void case_scope_rules(void)
{
	static const struct {
		int knob, flags, started;
	} rows[] = {
		{0, 0, 3},
		{0, THR_SYSTEM_SCOPE, 1},
		{1, THR_SYSTEM_SCOPE, 3},
		{2, 0, 1},
	};
	int old_groups = knob_rw("kern.threads.max_groups_per_proc", 2);
	int old_scope = knob_rw("kern.threads.thr_scope", 0);
	T_REQUIRE(old_groups > 0 && old_scope >= 0);
	for (int r = 0; r < T_COUNT(rows); r++) {
		static struct rt_thread t[3];
		knob_rw("kern.threads.thr_scope", rows[r].knob);
		scope_stop = 0;
		int n = 0, err = 0;
		for (; n < 3; n++) {
			if (rt_thread_start(&t[n], scope_idle, 0, rows[r].flags) != 0) {
				err = errno;
				break;
			}
		}
		scope_stop = 1;
		for (int i = 0; i < n; i++)
			rt_thread_join(&t[i]);
		while (threads_of(getpid()) != 1)
			nap();
		CHECKF(n == rows[r].started && (n == 3 || err == EPROCLIM),
		       "row %d: %d threads started, errno %d", r, n, err);
	}
	knob_rw("kern.threads.thr_scope", old_scope);
	knob_rw("kern.threads.max_groups_per_proc", old_groups);
}

// ---- Credentials of the other threads --------------------------------------------

static volatile long cred_seen = -1;

static void *watch_euid(void *arg)
{
	while (geteuid() == 0)
		nap();
	cred_seen = geteuid();
	return arg;
}

// seteuid in one thread changes the process's credential; another thread
// picks it up when it next enters the kernel, whatever it was doing.
static void case_credential_follows_process(void)
{
	static struct rt_thread t;
	T_REQUIRE(geteuid() == 0);
	cred_seen = -1;
	CHECK_OK(rt_thread_start(&t, watch_euid, 0, 0));
	while (t.tid == 0)
		nap();
	CHECK_OK(seteuid(4242));
	rt_thread_join(&t);
	CHECK_EQ(cred_seen, 4242);
	CHECK_OK(seteuid(0));
	CHECK_EQ(geteuid(), 0);
}

// ---- A wait's deadline holds across early wake-ups ---------------------------------

static long dl_word = 1;
static volatile int dl_done, dl_ret, dl_errno;

static void *deadline_waiter(void *arg)
{
	struct timespec ts = {0, 300000000};
	int r = _umtx_op(&dl_word, UMTX_OP_WAIT, 1, 0, &ts);
	dl_errno = r != 0 ? errno : 0;
	dl_ret = r;
	dl_done = 1;
	return arg;
}

// A timed wait that something else wakes over and over (thr_wake shares
// the sleep's channel) still ends at its deadline: each early return
// sleeps only for what is left.
static void case_wait_deadline_survives_wakes(void)
{
	static struct rt_thread t;
	dl_done = 0;
	CHECK_OK(rt_thread_start(&t, deadline_waiter, 0, 0));
	while (t.tid == 0)
		nap();
	while (!dl_done) {
		thr_wake(t.tid);
		nap();
	}
	rt_thread_join(&t);
	CHECK_EQ(dl_ret, -1);
	CHECK_EQ(dl_errno, ETIMEDOUT);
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
	{"unlock_hands_over", case_unlock_hands_over},
	{"signal_while_waiting", case_signal_while_waiting},
	{"fork_threaded", case_fork_threaded},
	{"stop_threaded", case_stop_threaded},
	{"exec_threaded", case_exec_threaded},
	{"create_from_context", case_create_from_context},
	{"scope_rules", case_scope_rules},
	{"credential_follows_process", case_credential_follows_process},
	{"wait_deadline_survives_wakes", case_wait_deadline_survives_wakes},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
