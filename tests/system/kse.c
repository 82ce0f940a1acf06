// Many-to-many threads as a user scheduler drives them: user threads that
// block in read on pipes while others run, a bound thread, the idle call's
// time-out, signals reported through the mailbox, the call rules,
// kse_wakeup racing the exit of the upcall it names, exec and the
// debugger's suspension through kse_thr_interrupt, single steps asked for
// in a thread mailbox, and the thread limit's wait.
//
// Each case runs its upcall process in a grandchild: the upcall thread
// blocks every signal but SIGKILL, so the case's alarm could not end a
// hang; the case kills the grandchild itself.

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kse.h"
#include "t.h"
#include "thr.h"

#ifndef SIGUSR1
#define SIGUSR1 30
#define SIGUSR2 31
#endif

static void nap_ms(int ms)
{
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
	nanosleep(&ts, 0);
}

static long elapsed_ms(const struct timeval *a, const struct timeval *b)
{
	return (b->tv_sec - a->tv_sec) * 1000L + (b->tv_usec - a->tv_usec) / 1000;
}

// Runs fn in a grandchild that ends with t_end; its wait status, or -1
// after killing it for hanging.
static int in_child(void (*fn)(void))
{
	pid_t pid = fork();
	if (pid == 0) {
		fn();
		t_end();
	}
	if (pid < 0)
		return -1;
	int status;
	for (int i = 0; i < 1500; i++) {
		if (waitpid(pid, &status, WNOHANG) == pid)
			return status;
		nap_ms(10);
	}
	kill(pid, SIGKILL);
	waitpid(pid, &status, 0);
	return -1;
}

#define RUN_IN_CHILD(fn)                                                       \
	do {                                                                   \
		int st__ = in_child(fn);                                       \
		CHECKF(st__ == 0, "upcall process: status %#x (-1: hung)", st__); \
	} while (0)

// ---- Blocking user threads ------------------------------------------------

#define NREADERS 3

static struct mn_thread readers[NREADERS], writer;
static int pipes[NREADERS][2];
static char got[NREADERS][8];
static int got_len[NREADERS];
static volatile int written[NREADERS];
static int writer_release_errno;
static int deadlk_checked, deadlk_result, deadlk_errno;
static int first_lwp;

static void reader(void *arg)
{
	int i = (int)(intptr_t)arg;
	got_len[i] = (int)read(pipes[i][0], got[i], sizeof(got[i]));
}

static void write_all(void *arg)
{
	(void)arg;
	// A running user thread may not idle or leave.
	writer_release_errno = kse_release(0) == 0 ? 0 : errno;
	for (int i = NREADERS - 1; i >= 0; i--) {
		char msg[8] = "rd-0";
		msg[3] = (char)('0' + i);
		written[i] = 1;
		write(pipes[i][1], msg, 5);
	}
}

// Whether kernel thread tid of this process sleeps with the wait message
// (kern.proc.pid_td records, the message cut to 8 characters).
static int sleeps_in(int tid, const char *wmesg)
{
	static unsigned char kp[16 * 1096];
	int mib[4] = {1, 14, 17, getpid()};
	size_t len = sizeof(kp);
	if (sysctl(mib, 4, kp, &len, NULL, 0) != 0)
		return 0;
	for (size_t off = 0; off + 1096 <= len; off += 1096) {
		int32_t t;
		memcpy(&t, kp + off + 608, 4);
		if (t == tid)
			return strcmp((char *)kp + off + 419, wmesg) == 0;
	}
	return 0;
}

// A reader whose kernel thread sleeps in its pipe read stays in the group
// until the writer writes to that pipe, and the writer, a user thread,
// cannot run while the upcall does.
static int reader_asleep(void)
{
	for (int i = 0; i < NREADERS; i++) {
		int lwp = *(volatile int32_t *)&readers[i].tmbx.tm_lwp;
		if (!written[i] && lwp != 0 && sleeps_in(lwp, "piperd"))
			return 1;
	}
	return 0;
}

// An upcall made by another kernel thread alone does not show that a
// reader blocked: a thread that blocked on a page of the program being
// read in hands the upcall over too, and its kernel thread may have left
// the group by the time the scheduler runs.
static void exit_while_blocked(void)
{
	if (deadlk_checked || mn.km.km_lwp == first_lwp || !reader_asleep())
		return;
	deadlk_checked = 1;
	deadlk_result = kse_exit();
	deadlk_errno = errno;
}

static void pipes_done(void)
{
	for (int i = 0; i < NREADERS; i++) {
		CHECKF(got_len[i] == 5, "reader %d read %d", i, got_len[i]);
		char want[8] = "rd-0";
		want[3] = (char)('0' + i);
		CHECK_STREQ(got[i], want);
	}
	CHECK_EQ(writer_release_errno, EINVAL);
	CHECK(deadlk_checked);
	CHECK_EQ(deadlk_result, -1);
	CHECK_EQ(deadlk_errno, EDEADLK);
	// Every blocked reader came back through the completed list, and its
	// upcall went on in another kernel thread.
	CHECK(mn.completions >= NREADERS);
	CHECK(mn.nlwps >= 2);
	// The last upcall of a one-thread process leaves the model (a reader's
	// kernel thread may still be on its way out).
	int r, i;
	for (i = 0; i < 500 && (r = kse_exit()) != 0 && errno == EDEADLK; i++)
		nap_ms(10);
	CHECK_EQ(r, 0);
	CHECK(mn.km.km_flags & KMF_DONE);
	struct kse_mailbox again = mn.km;
	again.km_flags = 0;
	CHECK_ERR(kse_wakeup(&again), EINVAL);
	t_end();
}

static void pipes_main(void)
{
	long tid;
	thr_self(&tid);
	first_lwp = (int)tid;
	mn_init(20000);
	for (int i = 0; i < NREADERS; i++) {
		CHECK_OK(pipe(pipes[i]));
		mn_spawn(&readers[i], reader, (void *)(intptr_t)i);
	}
	mn_spawn(&writer, write_all, 0);
	mn.hook = exit_while_blocked;
	mn_run(pipes_done);
}

static void case_blocking_readers(void)
{
	RUN_IN_CHILD(pipes_main);
}

// ---- Compute-bound threads share the upcall by the quantum ----------------

static struct mn_thread spinners[2];
static volatile int spin_turns[2];
static volatile int stop_spinning;

static uint32_t spin_uticks(void)
{
	return *(volatile uint32_t *)&spinners[0].tmbx.tm_uticks +
	       *(volatile uint32_t *)&spinners[1].tmbx.tm_uticks;
}

static void spinner(void *arg)
{
	int i = (int)(intptr_t)arg;
	// Each waits to see the other run: only the kernel's periodic upcall
	// can switch between them. They also spin until the statistics clock
	// has charged them a tick: it samples, so a spinner preempted on a run
	// of clock ticks that a busy host delivered at once had none yet.
	while (!stop_spinning) {
		spin_turns[i]++;
		if (spin_turns[0] > 1000 && spin_turns[1] > 1000 && spin_uticks() > 0)
			stop_spinning = 1;
	}
}

static void spinners_done(void)
{
	CHECK(spin_turns[0] > 1000 && spin_turns[1] > 1000);
	// Neither gives the processor up: the switch between them was an
	// upcall, with the preempted one handed back as completed.
	CHECK(mn.upcalls >= 1);
	CHECK(mn.completions >= 1);
	CHECK(spin_uticks() > 0);
	t_end();
}

static void quantum_main(void)
{
	mn_init(10000);
	mn_spawn(&spinners[0], spinner, (void *)0);
	mn_spawn(&spinners[1], spinner, (void *)1);
	mn_run(spinners_done);
}

static void case_quantum_preempts(void)
{
	RUN_IN_CHILD(quantum_main);
}

// ---- A bound thread -------------------------------------------------------

static struct kse_mailbox bound_km;
static struct kse_thr_mailbox bound_tmbx;
static char bound_stack[MN_STACK] __attribute__((aligned(16)));
static volatile int bound_ran;
static int bound_pipe[2];
static char bound_buf[8];

static void bound_entry(struct kse_mailbox *km)
{
	// The thread's own blocking call: nobody else is scheduled here.
	if (read(bound_pipe[0], bound_buf, 4) == 4 && km == &bound_km)
		bound_ran = 1;
	kse_exit();
	bound_ran = -1; // not reached
}

static void bound_main(void)
{
	long me;
	thr_self(&me);
	CHECK_OK(pipe(bound_pipe));
	bound_km.km_func = bound_entry;
	bound_km.km_stack_sp = bound_stack;
	bound_km.km_stack_size = sizeof(bound_stack);
	bound_km.km_flags = KMF_BOUND;
	// Bound needs a thread mailbox to carry.
	CHECK_ERR(kse_create(&bound_km, 1), EINVAL);
	bound_km.km_curthread = &bound_tmbx;
	CHECK_OK(kse_create(&bound_km, 1));
	CHECK(bound_km.km_lwp != 0 && bound_km.km_lwp != me);
	CHECK_EQ(bound_tmbx.tm_lwp, bound_km.km_lwp);
	CHECK_EQ(write(bound_pipe[1], "bnd", 4), 4);
	for (int i = 0; i < 1000 && !(bound_km.km_flags & KMF_DONE); i++)
		nap_ms(10);
	CHECK(bound_km.km_flags & KMF_DONE);
	CHECK_STREQ(bound_buf, "bnd");
	CHECK_EQ(bound_ran, 1);
	// kse_exit of a bound thread clears its mailbox's thread id.
	CHECK_EQ(bound_tmbx.tm_lwp, 0);
}

static void case_bound_thread(void)
{
	RUN_IN_CHILD(bound_main);
}

// ---- The idle call's time-out ---------------------------------------------

static struct kse_mailbox idle_km;
static char idle_stack[MN_STACK] __attribute__((aligned(16)));
static struct timeval idle_start;
static volatile int idle_upcalls;

static void idle_upcall(struct kse_mailbox *km)
{
	struct timeval now;
	gettimeofday(&now, 0);
	idle_upcalls++;
	CHECK(km == &idle_km);
	// Nothing completes: only the time-out ends the wait. The time-out runs
	// on the guest's ticks, which a loaded host's catch-up of lost ticks
	// runs ahead of its time of day for a moment (177 ms seen for 200);
	// a time-out not waited for ends at once.
	CHECKF(elapsed_ms(&idle_start, &now) >= 150, "woke after %ld ms",
	       elapsed_ms(&idle_start, &now));
	CHECK(km->km_curthread == 0);
	CHECK(km->km_tod_sec != 0);
	if (idle_upcalls == 1) {
		// A time-out with a bad nanosecond field is refused.
		struct timespec bad = {0, 1000000000};
		CHECK_ERR(kse_release(&bad), EINVAL);
		CHECK_ERR(kse_switchin(0, 0), EINVAL);
	}
	CHECK_OK(kse_exit());
	t_end();
}

static void idle_main(void)
{
	idle_km.km_func = idle_upcall;
	idle_km.km_stack_sp = idle_stack;
	idle_km.km_stack_size = sizeof(idle_stack);
	CHECK_OK(kse_create(&idle_km, 0));
	struct timespec ts = {0, 200 * 1000 * 1000};
	gettimeofday(&idle_start, 0);
	kse_release(&ts);
	CHECK(!"kse_release returned instead of making an upcall");
}

static void case_release_timeout(void)
{
	RUN_IN_CHILD(idle_main);
}

// ---- Signals through the mailbox ------------------------------------------

static struct kse_mailbox sig_km;
static char sig_stack[MN_STACK] __attribute__((aligned(16)));
static volatile int sig_round;

static int caught(int sig)
{
	return (sig_km.km_sigscaught[(sig - 1) / 32] >> ((sig - 1) % 32)) & 1;
}

static void on_usr(int sig)
{
	(void)sig;
}

static void sig_upcall(struct kse_mailbox *km)
{
	(void)km;
	sig_round++;
	if (sig_round == 1) {
		// The pending signal was there before the wait.
		CHECK(caught(SIGUSR1));
		CHECK(!caught(SIGUSR2));
		// Now only a signal from elsewhere can end the wait.
		pid_t self = getpid();
		if (fork() == 0) {
			nap_ms(100);
			kill(self, SIGUSR2);
			_exit(0);
		}
		kse_release(0);
	}
	CHECK_EQ(sig_round, 2);
	CHECK(caught(SIGUSR2));
	int status;
	wait(&status);
	t_end();
}

static void signals_main(void)
{
	signal(SIGUSR1, on_usr);
	signal(SIGUSR2, on_usr);
	sig_km.km_func = sig_upcall;
	sig_km.km_stack_sp = sig_stack;
	sig_km.km_stack_size = sizeof(sig_stack);
	sig_km.km_flags = KMF_WAITSIGEVENT;
	CHECK_OK(kse_create(&sig_km, 0));
	// The upcall thread blocks the signal: it stays pending for the
	// scheduler to see.
	kill(getpid(), SIGUSR1);
	kse_release(0);
	CHECK(!"kse_release returned instead of making an upcall");
}

static void case_signal_events(void)
{
	RUN_IN_CHILD(signals_main);
}

static struct kse_mailbox exit_km;

static void sigexit_main(void)
{
	exit_km.km_func = sig_upcall;
	exit_km.km_stack_sp = sig_stack;
	exit_km.km_stack_size = sizeof(sig_stack);
	CHECK_OK(kse_create(&exit_km, 0));
	CHECK_ERR(kse_thr_interrupt(0, 4, 0), EINVAL);
	CHECK_ERR(kse_thr_interrupt(0, 4, 129), EINVAL);
	kse_thr_interrupt(0, 4, SIGUSR2);
}

static void case_interrupt_sigexit(void)
{
	int st = in_child(sigexit_main);
	CHECKF(WIFSIGNALED(st) && WTERMSIG(st) == SIGUSR2, "status %#x", st);
}

// ---- Call rules -----------------------------------------------------------

static struct kse_mailbox rules_km, rules_km2, stranger_km;
static struct kse_thr_mailbox stranger_tmbx;

static void never_upcalled(struct kse_mailbox *km)
{
	(void)km;
	CHECK(!"unexpected upcall");
	t_end();
}

static void *nothing(void *arg)
{
	return arg;
}

static void one_to_one_main(void)
{
	struct rt_thread t;
	CHECK_OK(rt_thread_start(&t, nothing, 0, 0));
	rt_thread_join(&t);
	rules_km.km_func = never_upcalled;
	rules_km.km_stack_sp = sig_stack;
	rules_km.km_stack_size = sizeof(sig_stack);
	CHECK_ERR(kse_create(&rules_km, 0), EINVAL);
}

static void rules_main(void)
{
	// Not an upcall process yet.
	CHECK_ERR(kse_wakeup(0), EINVAL);
	CHECK_ERR(kse_thr_interrupt(0, 3, 1), EINVAL);
	CHECK_ERR(kse_release(0), EINVAL);
	CHECK_ERR(kse_exit(), EINVAL);

	rules_km.km_func = never_upcalled;
	rules_km.km_stack_sp = sig_stack;
	rules_km.km_stack_size = sizeof(sig_stack);
	rules_km2 = rules_km;
	CHECK_OK(kse_create(&rules_km, 0));
	// One virtual CPU: the group has all the upcalls it may have.
	CHECK_ERR(kse_create(&rules_km2, 0), EPROCLIM);
	// Binding to a processor the machine does not have.
	struct kse_mailbox pinned = rules_km;
	pinned.km_flags = 0x80000000u;
	pinned.km_cpu = 31;
	CHECK_ERR(kse_create(&pinned, 1), EPERM);
	CHECK_ERR(kse_create((struct kse_mailbox *)1, 0), EFAULT);

	CHECK_ERR(kse_wakeup(&stranger_km), ESRCH);
	CHECK_OK(kse_wakeup(&rules_km));
	CHECK_ERR(kse_thr_interrupt(&stranger_tmbx, 1, 0), ESRCH);
	CHECK_ERR(kse_thr_interrupt(&stranger_tmbx, 3, 1), ESRCH);
	CHECK_ERR(kse_thr_interrupt(&stranger_tmbx, 3, 129), EINVAL);
	// 0 (nothing to send) and 128 are valid: the mailbox is looked for.
	CHECK_ERR(kse_thr_interrupt(&stranger_tmbx, 3, 0), ESRCH);
	CHECK_ERR(kse_thr_interrupt(&stranger_tmbx, 3, 128), ESRCH);
	CHECK_ERR(kse_thr_interrupt(&stranger_tmbx, 3, -1), EINVAL);
	// Ending the process needs a signal 1 .. 128.
	CHECK_ERR(kse_thr_interrupt(0, 4, 0), EINVAL);
	CHECK_ERR(kse_thr_interrupt(0, 4, 129), EINVAL);
	CHECK_ERR(kse_thr_interrupt(&stranger_tmbx, 99, 0), EINVAL);
	// An upcall thread has no bound mailbox to suspend on.
	CHECK_ERR(kse_thr_interrupt(0, 5, 0), EINVAL);
	CHECK_ERR(kse_switchin(0, 0), EINVAL);
	// The last upcall of a one-thread process: back to one thread, and
	// then a one-to-one thread is allowed.
	CHECK_OK(kse_exit());
	CHECK(rules_km.km_flags & KMF_DONE);
	CHECK_ERR(kse_wakeup(0), EINVAL);
	struct rt_thread t;
	CHECK_OK(rt_thread_start(&t, nothing, &t, 0));
	CHECK(rt_thread_join(&t) == &t);
}

static int set_virtual_cpu(int n)
{
	int old;
	size_t len = sizeof(old);
	if (sysctlbyname("kern.threads.virtual_cpu", &old, &len, &n, sizeof(n)) != 0)
		return -1;
	return old;
}

static void case_call_rules(void)
{
	int old = set_virtual_cpu(1);
	CHECK(old >= 1);
	RUN_IN_CHILD(rules_main);
	RUN_IN_CHILD(one_to_one_main);
	set_virtual_cpu(old);
}

// ---- kse_wakeup racing kse_exit -------------------------------------------

#define RACE_ROUNDS 8

static struct kse_mailbox race_main_km, race_km;
static char race_stack[MN_STACK] __attribute__((aligned(16)));
static char race_main_stack[MN_STACK] __attribute__((aligned(16)));
static volatile int race_releases;

static void race_entry(struct kse_mailbox *km)
{
	(void)km;
	// Each wake-up or time-out comes back here; a few rounds, then out.
	if (++race_releases < 20) {
		struct timespec ts = {0, 1000000};
		kse_release(&ts);
	}
	kse_exit();
	CHECK(!"kse_exit returned in a group of its own with other threads around");
	t_end();
}

static void race_main(void)
{
	race_main_km.km_func = never_upcalled;
	race_main_km.km_stack_sp = race_main_stack;
	race_main_km.km_stack_size = sizeof(race_main_stack);
	CHECK_OK(kse_create(&race_main_km, 0));
	for (int round = 0; round < RACE_ROUNDS; round++) {
		memset(&race_km, 0, sizeof(race_km));
		race_releases = 0;
		race_km.km_func = race_entry;
		race_km.km_stack_sp = race_stack;
		race_km.km_stack_size = sizeof(race_stack);
		CHECK_OK(kse_create(&race_km, 1));
		int ok = 0, gone = 0;
		for (int i = 0; i < 200000 && gone == 0; i++) {
			if (kse_wakeup(&race_km) == 0)
				ok++;
			else if (errno == ESRCH && (race_km.km_flags & KMF_DONE))
				gone = 1;
			else
				CHECKF(errno == ESRCH, "kse_wakeup: errno %d", errno);
			if ((i & 255) == 255)
				nap_ms(1);
		}
		CHECK(ok > 0);
		CHECKF(gone, "round %d: the exited upcall still answers", round);
	}
}

static void case_wakeup_races_exit(void)
{
	int old = set_virtual_cpu(1);
	RUN_IN_CHILD(race_main);
	set_virtual_cpu(old);
}

// ---- exec through kse_thr_interrupt ----------------------------------------

static struct kse_mailbox exec_km;

// The 48-byte request of command 6, typed here from its layout.
struct exec_request {
	uint32_t mask[4];
	uint32_t pending[4];
	const char *path;
	char **argv;
	char **envp;
	void *unused;
};
_Static_assert(sizeof(struct exec_request) == 48, "exec request");

#define SIGBIT(s) (1u << ((s) - 1))

static void exec_main(void)
{
	exec_km.km_func = never_upcalled;
	exec_km.km_stack_sp = sig_stack;
	exec_km.km_stack_size = sizeof(sig_stack);
	CHECK_OK(kse_create(&exec_km, 0));
	CHECK_ERR(kse_thr_interrupt(0, 6, 16), EFAULT);
	// The upcall thread blocks nearly everything; the new program gets the
	// request's mask, and its pending set gains the request's.
	static struct exec_request rq;
	static char *argv[] = {"probe", "sig", "--", "--", "30", "--", "31", "15", "--", "30", NULL};
	rq.mask[0] = SIGBIT(SIGUSR1);
	rq.pending[0] = SIGBIT(SIGUSR1);
	rq.path = "/bin/probe";
	rq.argv = argv;
	kse_thr_interrupt(0, 6, (long)&rq);
	_exit(90);
}

static void case_interrupt_exec(void)
{
	int st = in_child(exec_main);
	CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "status %#x (probe's failed check)", st);
}

// ---- The debugger's suspension of a bound thread --------------------------

// In a page the test shares with the traced child: the bound thread's
// mailboxes and what it reports.
struct dbs_shared {
	struct kse_thr_mailbox tmbx;
	struct kse_mailbox km;
	volatile int lwp, asking, returned, result, stop_now;
};
static struct dbs_shared *dbs;
static char dbs_stack[MN_STACK] __attribute__((aligned(16)));

static void dbs_entry(struct kse_mailbox *km)
{
	(void)km;
	dbs->lwp = km->km_lwp;
	dbs->asking = 1;
	dbs->result = kse_thr_interrupt(0, 5, 0) == 0 ? 0 : errno;
	dbs->returned = 1;
	for (;;)
		nap_ms(10);
}

// 0 while the child runs or is stopped; its wait status + 1 once it has
// ended (reaped here).
static int ended(pid_t pid)
{
	int status;
	if (waitpid(pid, &status, WNOHANG) == pid && !WIFSTOPPED(status))
		return status + 1;
	return 0;
}

// Waits of these cases give up after PATIENCE naps of 10 ms (about eight
// seconds; the case's alarm is at 20): the grandchild they wait for holds
// the report pipe, so it must be ended here rather than by the alarm.
#define PATIENCE 800

// A traced child stops for SIGKILL too: handed back, it ends the child.
static void end_traced(pid_t pid)
{
	int status;
	kill(pid, SIGKILL);
	while (waitpid(pid, &status, 0) == pid && WIFSTOPPED(status))
		ptrace(PT_CONTINUE, pid, (void *)1, SIGKILL);
}

static int thread_state(pid_t pid, int tid)
{
	static unsigned char kp[16 * 1096];
	int mib[4] = {1, 14, 17, pid}; // kern.proc.pid_td
	size_t len = sizeof(kp);
	if (sysctl(mib, 4, kp, &len, NULL, 0) != 0)
		return -1;
	for (size_t off = 0; off + 1096 <= len; off += 1096) {
		int32_t t;
		memcpy(&t, kp + off + 608, 4);
		if (t == tid)
			return kp[off + 396];
	}
	return -1;
}

// A bound thread of a traced process whose mailbox asks for a debugger
// stop stays suspended, even once the flag is cleared, until the
// debugger lets the process go on.
static void case_debugger_suspend(void)
{
	dbs = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_ANON | MAP_SHARED, -1, 0);
	T_REQUIRE(dbs != MAP_FAILED);
	memset(dbs, 0, sizeof(*dbs));
	pid_t pid = fork();
	if (pid == 0) {
		if (ptrace(PT_TRACE_ME, 0, 0, 0) != 0)
			_exit(91);
		dbs->tmbx.tm_dflags = 0x2;
		dbs->km.km_func = dbs_entry;
		dbs->km.km_stack_sp = dbs_stack;
		dbs->km.km_stack_size = sizeof(dbs_stack);
		dbs->km.km_flags = KMF_BOUND;
		dbs->km.km_curthread = &dbs->tmbx;
		if (kse_create(&dbs->km, 1) != 0)
			_exit(92);
		// A signal from outside would go to the newest thread, the
		// suspended one: this thread stops itself when told.
		for (;;) {
			if (dbs->stop_now == 1) {
				dbs->stop_now = 2;
				kill(getpid(), SIGSTOP);
			}
			nap_ms(1);
		}
	}
	T_REQUIRE(pid > 0);
	// Suspended: neither sleeping nor running (run state 6).
	int gone = 0, n = 0;
	while (!dbs->returned && (!dbs->asking || thread_state(pid, dbs->lwp) != 6) &&
	       !(gone = ended(pid)) && ++n < PATIENCE)
		nap_ms(10);
	CHECKF(!gone, "the child ended: status %#x", gone - 1);
	CHECKF(n < PATIENCE, "the bound thread never suspended");
	if (gone)
		return;
	if (n >= PATIENCE) {
		end_traced(pid);
		return;
	}
	CHECK_EQ(dbs->returned, 0);
	dbs->tmbx.tm_dflags = 0;
	for (int i = 0; i < 20; i++)
		nap_ms(1);
	CHECK_EQ(dbs->returned, 0);
	dbs->stop_now = 1;
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFSTOPPED(status) && WSTOPSIG(status) == SIGSTOP);
	CHECK_OK(ptrace(PT_CONTINUE, pid, (void *)1, 0));
	for (n = 0; !dbs->returned && n < PATIENCE; n++)
		nap_ms(10);
	CHECK_EQ(dbs->result, 0);
	end_traced(pid);
	munmap(dbs, 4096);
}

// ---- A single step asked for in the thread mailbox --------------------------

static struct mn_thread step_thread, step_scratch;

static void step_body(void *arg)
{
	(void)arg;
}

static void step_done(void)
{
	t_end();
}

static void step_main(void)
{
	if (ptrace(PT_TRACE_ME, 0, 0, 0) != 0)
		_exit(91);
	mn_init(20000);
	mn_spawn(&step_thread, step_body, 0);
	step_thread.tmbx.tm_dflags = 0x1;
	mn_run(step_done);
}

// Switched in under a tracer, a thread whose mailbox asks for a single
// step traps after its first instruction; continued, it runs to the end.
static void case_mailbox_single_step(void)
{
	// Where a user thread starts (the same program here).
	mn_spawn(&step_scratch, step_body, 0);
	unsigned start = (unsigned)step_scratch.tmbx.tm_context.mc.regs[MC_EIP];
	pid_t pid = fork();
	if (pid == 0) {
		step_main();
		_exit(93);
	}
	T_REQUIRE(pid > 0);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFSTOPPED(status) && WSTOPSIG(status) == SIGTRAP, "status %#x", status);
	if (WIFSTOPPED(status)) {
		struct reg r;
		CHECK_OK(ptrace(PT_GETREGS, pid, &r, 0));
		CHECKF(r.r_eip > start && r.r_eip <= start + 15, "eip %#x, thread start %#x",
		       r.r_eip, start);
		// The debugger takes the request back, as the next switch-in
		// would step again.
		CHECK_OK(ptrace(PT_WRITE_D, pid, (void *)&step_thread.tmbx.tm_dflags, 0));
		CHECK_OK(ptrace(PT_CONTINUE, pid, (void *)1, 0));
		CHECK_EQ(waitpid(pid, &status, 0), pid);
	}
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "status %#x", status);
}

// ---- The thread limit ---------------------------------------------------------

#define LIM_READERS 4
static struct mn_thread lim_readers[LIM_READERS];
static int lim_pipes[LIM_READERS][2];
static int lim_got[LIM_READERS];

static void lim_reader(void *arg)
{
	int i = (int)(intptr_t)arg;
	char c;
	lim_got[i] = (int)read(lim_pipes[i][0], &c, 1);
}

static void lim_done(void)
{
	for (int i = 0; i < LIM_READERS; i++)
		if (lim_got[i] != 1)
			_exit(10 + i);
	t_end();
}

static void lim_main(void)
{
	mn_init(20000);
	for (int i = 0; i < LIM_READERS; i++)
		mn_spawn(&lim_readers[i], lim_reader, (void *)(intptr_t)i);
	mn_run(lim_done);
}

static int knob(const char *name, int set)
{
	int old = -1;
	size_t len = sizeof(old);
	if (sysctlbyname(name, &old, &len, set >= 0 ? &set : NULL, set >= 0 ? sizeof(set) : 0) != 0)
		return -1;
	return old;
}

static int ki_threads(pid_t pid)
{
	static unsigned char kp[1096];
	int mib[4] = {1, 14, 1, pid};
	size_t len = sizeof(kp);
	if (sysctl(mib, 4, kp, &len, NULL, 0) != 0)
		return -1;
	int32_t n;
	memcpy(&n, kp + 604, 4);
	return n;
}

static int threads_waiting_for_limit(pid_t pid)
{
	static unsigned char kp[16 * 1096];
	int mib[4] = {1, 14, 17, pid}; // kern.proc.pid_td
	size_t len = sizeof(kp);
	int n = 0;
	if (sysctl(mib, 4, kp, &len, NULL, 0) != 0)
		return -1;
	for (size_t off = 0; off + 1096 <= len; off += 1096)
		// "maxthreads" cut to the record's 8 characters.
		if (strcmp((char *)kp + off + 419, "maxthrea") == 0)
			n++;
	return n;
}

// With three threads allowed, the upcall thread that would make a fourth
// waits in "maxthreads" (counted in max_threads_hits) while three readers
// block; once they have their bytes and their threads end, it goes on and
// the last reader runs.
static void case_thread_limit_wait(void)
{
	for (int i = 0; i < LIM_READERS; i++)
		T_REQUIRE(pipe(lim_pipes[i]) == 0);
	int hits = knob("kern.threads.max_threads_hits", -1);
	int old = knob("kern.threads.max_threads_per_proc", 3);
	T_REQUIRE(hits >= 0 && old > 0);
	pid_t pid = fork();
	if (pid == 0) {
		lim_main();
		_exit(94);
	}
	T_REQUIRE(pid > 0);
	int gone = 0, n = 0;
	while (threads_waiting_for_limit(pid) < 1 && !(gone = ended(pid)) && ++n < PATIENCE)
		nap_ms(10);
	if (gone || n >= PATIENCE) {
		knob("kern.threads.max_threads_per_proc", old);
		CHECKF(0, "no thread waited for the limit (child status %#x)", gone - 1);
		if (!gone) {
			kill(pid, SIGKILL);
			waitpid(pid, &gone, 0);
		}
		return;
	}
	CHECK(knob("kern.threads.max_threads_hits", -1) > hits);
	// It keeps waiting, a tenth of a second at a time, each wait a hit.
	int seen = knob("kern.threads.max_threads_hits", -1);
	nap_ms(350);
	CHECK(threads_waiting_for_limit(pid) >= 1);
	CHECKF(knob("kern.threads.max_threads_hits", -1) > seen, "hits %d then %d", seen,
	       knob("kern.threads.max_threads_hits", -1));
	// Three readers' threads and the one that waits.
	CHECK_EQ(ki_threads(pid), 4);
	// Nothing has been read yet: three readers block, the fourth never ran.
	for (int i = 0; i < LIM_READERS; i++)
		CHECK_EQ(write(lim_pipes[i][1], "x", 1), 1);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	knob("kern.threads.max_threads_per_proc", old);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "status %#x", status);
	for (int i = 0; i < LIM_READERS; i++) {
		close(lim_pipes[i][0]);
		close(lim_pipes[i][1]);
	}
}

// ---- A trap of a user thread goes to its mailbox -----------------------------

static struct mn_thread ill_thread;
static volatile int ill_seen, ill_after;

static void on_ill(int sig)
{
	(void)sig;
	_exit(40); // the scheduler's own handler must not run
}

static void ill_body(void *arg)
{
	(void)arg;
	__asm__ __volatile__("ud2");
	ill_after = 1;
}

// The scheduler finds the signal in the thread's mailbox and moves the
// thread past the faulting instruction.
static void ill_hook(void)
{
	if (ill_thread.tmbx.tm_syncsig[0] == SIGILL && !ill_seen) {
		ill_seen = 1;
		ill_thread.tmbx.tm_context.mc.regs[MC_EIP] += 2;
	}
}

static void ill_done(void)
{
	_exit(ill_seen && ill_after ? 0 : 41);
}

static void ill_main(void)
{
	signal(SIGILL, on_ill);
	mn_init(20000);
	mn_spawn(&ill_thread, ill_body, 0);
	mn.hook = ill_hook;
	mn_run(ill_done);
}

// A caught trap signal of a user thread is not run as a handler on the
// upcall thread (which blocks every signal): its information goes into
// the user thread's mailbox and the scheduler hears of it at an upcall.
static void case_trap_to_mailbox(void)
{
	int st = in_child(ill_main);
	CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "status %#x", st);
}

static const struct t_case cases[] = {
	{"blocking_readers", case_blocking_readers},
	{"quantum_preempts", case_quantum_preempts},
	{"bound_thread", case_bound_thread},
	{"release_timeout", case_release_timeout},
	{"signal_events", case_signal_events},
	{"interrupt_sigexit", case_interrupt_sigexit},
	{"call_rules", case_call_rules},
	{"wakeup_races_exit", case_wakeup_races_exit},
	{"interrupt_exec", case_interrupt_exec},
	{"debugger_suspend", case_debugger_suspend},
	{"mailbox_single_step", case_mailbox_single_step},
	{"thread_limit_wait", case_thread_limit_wait},
	{"trap_to_mailbox", case_trap_to_mailbox},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
