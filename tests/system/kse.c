// Many-to-many threads as a user scheduler drives them: user threads that
// block in read on pipes while others run, a bound thread, the idle call's
// time-out, signals reported through the mailbox, the call rules, and
// kse_wakeup racing the exit of the upcall it names.
//
// Each case runs its upcall process in a grandchild: the upcall thread
// blocks every signal but SIGKILL, so the case's alarm could not end a
// hang; the case kills the grandchild itself.

#include <signal.h>
#include <string.h>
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
		write(pipes[i][1], msg, 5);
	}
}

// The first upcall made by another kernel thread means a reader blocked:
// its kernel thread is still in the group.
static void exit_while_blocked(void)
{
	if (deadlk_checked || mn.km.km_lwp == first_lwp)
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
	// Nothing completes: only the time-out ends the wait.
	CHECKF(elapsed_ms(&idle_start, &now) >= 190, "woke after %ld ms",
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
	CHECK_ERR(kse_create((struct kse_mailbox *)1, 0), EFAULT);

	CHECK_ERR(kse_wakeup(&stranger_km), ESRCH);
	CHECK_OK(kse_wakeup(&rules_km));
	CHECK_ERR(kse_thr_interrupt(&stranger_tmbx, 1, 0), ESRCH);
	CHECK_ERR(kse_thr_interrupt(&stranger_tmbx, 3, 1), ESRCH);
	CHECK_ERR(kse_thr_interrupt(&stranger_tmbx, 3, 129), EINVAL);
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

static const struct t_case cases[] = {
	{"blocking_readers", case_blocking_readers},
	{"quantum_preempts", case_quantum_preempts},
	{"bound_thread", case_bound_thread},
	{"release_timeout", case_release_timeout},
	{"signal_events", case_signal_events},
	{"interrupt_sigexit", case_interrupt_sigexit},
	{"call_rules", case_call_rules},
	{"wakeup_races_exit", case_wakeup_races_exit},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
