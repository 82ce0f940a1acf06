// Signals from user space: masks hold signals pending until unblocked,
// SIGKILL and SIGSTOP cannot be caught, blocked or ignored, ignored
// signals vanish, the handler runs with its signal blocked, one-shot
// handlers, kill's errors, what exec keeps (mask, ignored) and drops
// (handlers), interrupted and restarted calls, sigsuspend and SIGCHLD,
// and the older calls with their own records.

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"
#include "thr.h"

static volatile int hits[33];
static volatile int blocked_inside;

static void on_sig(int sig)
{
	hits[sig]++;
	sigset_t cur;
	sigprocmask(SIG_BLOCK, NULL, &cur);
	blocked_inside = sigismember(&cur, sig);
}

static int catch_sig(int sig, int flags)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_sig;
	sa.sa_flags = flags;
	return sigaction(sig, &sa, NULL);
}

static void case_mask_holds_pending(void)
{
	CHECK_OK(catch_sig(SIGUSR1, 0));
	sigset_t set, old, pend;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	CHECK_OK(sigprocmask(SIG_BLOCK, &set, &old));
	CHECK_EQ(sigismember(&old, SIGUSR1), 0);
	CHECK_OK(kill(getpid(), SIGUSR1));
	CHECK_EQ(hits[SIGUSR1], 0);
	CHECK_OK(sigpending(&pend));
	CHECK_EQ(sigismember(&pend, SIGUSR1), 1);
	// Two sends while blocked are one delivery.
	CHECK_OK(kill(getpid(), SIGUSR1));
	CHECK_OK(sigprocmask(SIG_UNBLOCK, &set, NULL));
	CHECK_EQ(hits[SIGUSR1], 1);
	CHECK_OK(sigpending(&pend));
	CHECK_EQ(sigismember(&pend, SIGUSR1), 0);
	CHECK_ERR(sigprocmask(99, &set, NULL), EINVAL);
}

static void case_kill_and_stop_are_fixed(void)
{
	sigset_t all, cur;
	sigfillset(&all);
	CHECK_OK(sigprocmask(SIG_SETMASK, &all, NULL));
	CHECK_OK(sigprocmask(SIG_SETMASK, NULL, &cur));
	CHECK_EQ(sigismember(&cur, SIGKILL), 0);
	CHECK_EQ(sigismember(&cur, SIGSTOP), 0);
	CHECK_EQ(sigismember(&cur, SIGTERM), 1);
	static const int fixed[] = {SIGKILL, SIGSTOP};
	for (int i = 0; i < T_COUNT(fixed); i++) {
		struct sigaction sa;
		memset(&sa, 0, sizeof(sa));
		sa.sa_handler = on_sig;
		CHECK_ERR(sigaction(fixed[i], &sa, NULL), EINVAL);
		sa.sa_handler = SIG_IGN;
		CHECK_ERR(sigaction(fixed[i], &sa, NULL), EINVAL);
		// Asking is allowed.
		CHECK_OK(sigaction(fixed[i], NULL, &sa));
	}
	static const int bad[] = {0, -1, 129, 1000};
	for (int i = 0; i < T_COUNT(bad); i++) {
		struct sigaction sa;
		CHECKF(sigaction(bad[i], NULL, &sa) == -1 && errno == EINVAL, "signal %d", bad[i]);
	}
}

static void case_ignored_vanish(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = SIG_IGN;
	CHECK_OK(sigaction(SIGUSR2, &sa, NULL));
	CHECK_OK(kill(getpid(), SIGUSR2));
	sigset_t pend;
	CHECK_OK(sigpending(&pend));
	CHECK_EQ(sigismember(&pend, SIGUSR2), 0);
	// The old action comes back through oact.
	struct sigaction old;
	sa.sa_handler = SIG_DFL;
	CHECK_OK(sigaction(SIGUSR2, &sa, &old));
	CHECK(old.sa_handler == SIG_IGN);
}

static void case_handler_blocks_itself(void)
{
	CHECK_OK(catch_sig(SIGUSR1, 0));
	CHECK_OK(kill(getpid(), SIGUSR1));
	CHECK_EQ(hits[SIGUSR1], 1);
	CHECK_EQ(blocked_inside, 1);
	// With SA_NODEFER it is not.
	CHECK_OK(catch_sig(SIGUSR2, SA_NODEFER));
	CHECK_OK(kill(getpid(), SIGUSR2));
	CHECK_EQ(hits[SIGUSR2], 1);
	CHECK_EQ(blocked_inside, 0);
	// The mask in force before the handler is back.
	sigset_t cur;
	CHECK_OK(sigprocmask(SIG_BLOCK, NULL, &cur));
	CHECK_EQ(sigismember(&cur, SIGUSR1), 0);
}

static void case_resethand(void)
{
	CHECK_OK(catch_sig(SIGHUP, SA_RESETHAND));
	CHECK_OK(kill(getpid(), SIGHUP));
	CHECK_EQ(hits[SIGHUP], 1);
	struct sigaction sa;
	CHECK_OK(sigaction(SIGHUP, NULL, &sa));
	CHECK(sa.sa_handler == SIG_DFL);
}

static void case_kill_errors(void)
{
	// 128 is the last signal: sent blocked, it waits; ignored, it goes.
	sigset_t last, pend;
	sigemptyset(&last);
	CHECK_OK(sigaddset(&last, 128));
	CHECK_OK(sigprocmask(SIG_BLOCK, &last, NULL));
	CHECK_OK(kill(getpid(), 128));
	CHECK_OK(sigpending(&pend));
	CHECK_EQ(sigismember(&pend, 128), 1);
	CHECK(signal(128, SIG_IGN) != SIG_ERR);
	CHECK_ERR(kill(getpid(), 129), EINVAL);
	CHECK_ERR(kill(getpid(), 200), EINVAL);
	CHECK_ERR(kill(getpid(), -1), EINVAL);
	CHECK_ERR(kill(99999, 0), ESRCH);
	// A process group that does not exist.
	CHECK_ERR(kill(-99999, SIGTERM), ESRCH);
}

int okillpg(int pgid, int sig);

// Signals to a process group: signal 0 only checks (the caller's own
// group included), any other reaches every member, SIGHUP and the caller
// itself too, the old call with the last signal as well.
static void case_group_kill(void)
{
	CHECK_OK(kill(0, 0));
	int ready[2], go[2];
	T_REQUIRE(pipe(ready) == 0 && pipe(go) == 0);
	pid_t pid = fork();
	if (pid == 0) {
		sigset_t hup, pend;
		sigemptyset(&hup);
		sigaddset(&hup, SIGHUP);
		sigprocmask(SIG_BLOCK, &hup, NULL);
		if (setpgid(0, 0) != 0)
			_exit(90);
		sigset_t mine;
		sigemptyset(&mine);
		sigaddset(&mine, SIGUSR2);
		sigaddset(&mine, 128);
		sigprocmask(SIG_BLOCK, &mine, NULL);
		if (kill(0, SIGUSR2) != 0 || okillpg(getpid(), 128) != 0)
			_exit(92);
		sigpending(&pend);
		if (!sigismember(&pend, SIGUSR2) || !sigismember(&pend, 128))
			_exit(93);
		char c = 0;
		write(ready[1], &c, 1);
		if (read(go[0], &c, 1) != 1)
			_exit(91);
		sigpending(&pend);
		_exit(sigismember(&pend, SIGHUP) ? 0 : 1);
	}
	T_REQUIRE(pid > 0);
	char c;
	T_REQUIRE(read(ready[0], &c, 1) == 1);
	CHECK_OK(kill(-pid, 0));
	CHECK_OK(kill(-pid, SIGHUP));
	CHECK_EQ(write(go[1], &c, 1), 1);
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "member: status %#x", status);
}

static void case_exec_keeps_mask_and_ignored(void)
{
	CHECK_OK(catch_sig(SIGUSR1, 0));
	CHECK_OK(signal(SIGUSR2, SIG_IGN) != SIG_ERR ? 0 : -1);
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGHUP);
	CHECK_OK(sigprocmask(SIG_BLOCK, &set, NULL));
	pid_t pid = fork();
	if (pid == 0) {
		char *argv[] = {"probe", "sig", "30", "--", "31", "--", "1", NULL};
		execve("/bin/probe", argv, NULL);
		_exit(99);
	}
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0,
	       "probe: status 0x%x (exit N: argument N wrong)", status);
}

// A caught signal goes back to its default across exec; one whose default
// is to ignore is ignored from then on and its pending instance dropped,
// but for SIGCONT, which must still continue the process; an ignored
// SIGCHLD reads back as the default.
static void case_exec_resets_caught_ignore_defaults(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (catch_sig(SIGURG, 0) != 0 || catch_sig(SIGCONT, 0) != 0 ||
		    signal(SIGCHLD, SIG_IGN) == SIG_ERR)
			_exit(98);
		sigset_t set;
		sigemptyset(&set);
		sigaddset(&set, SIGURG);
		sigprocmask(SIG_BLOCK, &set, NULL);
		// Pending on the process and on the thread.
		long self = 0;
		if (kill(getpid(), SIGURG) != 0 || thr_self(&self) != 0 ||
		    thr_kill(self, SIGURG) != 0)
			_exit(97);
		char *argv[] = {"probe", "sig", "16", "19", "20", "--", "--", "16", "--",
				"--", "--", "16", "--", "16", "--", "19", NULL};
		execve("/bin/probe", argv, NULL);
		_exit(99);
	}
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0,
	       "probe: status 0x%x (exit N: argument N wrong)", status);
}

// Ignoring a pending signal drops it wherever it waits: on the process
// (sent to it while blocked) and on the thread (sent to the thread); and
// it leaves the caught set, so that an exec keeps it ignored.
static void case_ignoring_drops_pending(void)
{
	CHECK_OK(catch_sig(SIGUSR1, 0));
	sigset_t set, pend;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	CHECK_OK(sigprocmask(SIG_BLOCK, &set, NULL));
	long self = 0;
	CHECK_OK(thr_self(&self));
	for (int to_thread = 0; to_thread < 2; to_thread++) {
		CHECK_OK(to_thread ? thr_kill(self, SIGUSR1) : kill(getpid(), SIGUSR1));
		CHECK_OK(sigpending(&pend));
		CHECK_EQ(sigismember(&pend, SIGUSR1), 1);
		CHECK(signal(SIGUSR1, SIG_IGN) != SIG_ERR);
		CHECK_OK(sigpending(&pend));
		CHECKF(sigismember(&pend, SIGUSR1) == 0, "sent to the %s: still pending",
		       to_thread ? "thread" : "process");
		CHECK_OK(catch_sig(SIGUSR1, 0));
	}
	CHECK(signal(SIGUSR1, SIG_IGN) != SIG_ERR);
	pid_t pid = fork();
	if (pid == 0) {
		char *argv[] = {"probe", "sig", "--", "30", NULL};
		execve("/bin/probe", argv, NULL);
		_exit(99);
	}
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0,
	       "probe: status 0x%x (exit N: argument N wrong)", status);
}

// A child sending sig to the parent every 20 ms, then (if byte is not
// 0) writing byte to fd: whichever signal finds the parent blocked in the
// read interrupts it.
static pid_t pester(int sig, int fd, char byte)
{
	pid_t parent = getpid();
	pid_t pid = fork();
	if (pid == 0) {
		struct timespec ts = {0, 20 * 1000 * 1000};
		for (int i = 0; i < 10; i++) {
			nanosleep(&ts, NULL);
			kill(parent, sig);
		}
		if (byte != 0)
			write(fd, &byte, 1);
		for (;;)
			pause();
	}
	return pid;
}

// A blocking read is interrupted (EINTR) by a caught signal, and
// restarted instead with SA_RESTART.
static void case_interrupted_read(void)
{
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	CHECK_OK(catch_sig(SIGUSR1, 0));
	pid_t pid = pester(SIGUSR1, p[1], 0);
	char c;
	CHECK_ERR(read(p[0], &c, 1), EINTR);
	CHECK(hits[SIGUSR1] >= 1);
	int status;
	kill(pid, SIGKILL);
	CHECK_EQ(waitpid(pid, &status, 0), pid);

	CHECK_OK(catch_sig(SIGUSR2, SA_RESTART));
	pid = pester(SIGUSR2, p[1], 'r');
	CHECK_EQ(read(p[0], &c, 1), 1);
	CHECK_EQ(c, 'r');
	CHECK(hits[SIGUSR2] >= 1);
	kill(pid, SIGKILL);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
}

// sigsuspend waits with the mask it is given, runs the handler, returns
// EINTR and puts the old mask back.
static void case_sigsuspend(void)
{
	CHECK_OK(catch_sig(SIGUSR1, 0));
	sigset_t set, none, cur;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	CHECK_OK(sigprocmask(SIG_BLOCK, &set, NULL));
	pid_t parent = getpid();
	pid_t pid = fork();
	if (pid == 0) {
		kill(parent, SIGUSR1);
		_exit(0);
	}
	// Blocked until sigsuspend opens the mask: no race.
	sigemptyset(&none);
	CHECK_ERR(sigsuspend(&none), EINTR);
	CHECK_EQ(hits[SIGUSR1], 1);
	CHECK_OK(sigprocmask(SIG_BLOCK, NULL, &cur));
	CHECK_EQ(sigismember(&cur, SIGUSR1), 1);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
}

// A child's exit sends SIGCHLD to its parent.
static void case_sigchld(void)
{
	CHECK_OK(catch_sig(SIGCHLD, 0));
	sigset_t set, none;
	sigemptyset(&set);
	sigaddset(&set, SIGCHLD);
	CHECK_OK(sigprocmask(SIG_BLOCK, &set, NULL));
	pid_t pid = fork();
	if (pid == 0)
		_exit(0);
	sigemptyset(&none);
	CHECK_ERR(sigsuspend(&none), EINTR);
	CHECK_EQ(hits[SIGCHLD], 1);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
}

// Faults of user code arrive as their signals and end the process. A page
// fault is SIGSEGV, or SIGBUS when the page is there but forbids the access.
static void fault_null(void)
{
	*(volatile int *)0 = 1;
}

static void fault_divide(void)
{
	// In assembly: the compiler may turn 1 / x into no division at all.
	unsigned q, r, zero = 0;
	__asm__ volatile("divl %2" : "=a"(q), "=d"(r) : "r"(zero), "a"(1), "d"(0));
}

static void fault_ud2(void)
{
	__asm__ volatile("ud2");
}

static void fault_int3(void)
{
	__asm__ volatile("int3");
}

static void fault_kernel_address(void)
{
	*(volatile int *)0xc0400000u = 1;
}

// A mapped page without write access: a protection failure.
static void fault_text_write(void)
{
	*(volatile unsigned char *)(uintptr_t)fault_null = 0xc3;
}

static void case_trap_signals(void)
{
	static const struct {
		const char *what;
		void (*fn)(void);
		int sig;
	} rows[] = {
		{"null write", fault_null, SIGSEGV},
		{"divide by zero", fault_divide, SIGFPE},
		{"ud2", fault_ud2, SIGILL},
		{"int3", fault_int3, SIGTRAP},
		{"kernel address", fault_kernel_address, SIGSEGV},
		{"write to text", fault_text_write, SIGBUS},
	};
	for (int i = 0; i < T_COUNT(rows); i++) {
		pid_t pid = fork();
		if (pid == 0) {
			rows[i].fn();
			_exit(0);
		}
		int status = -1;
		CHECK_EQ(waitpid(pid, &status, 0), pid);
		CHECKF(WIFSIGNALED(status) && WTERMSIG(status) == rows[i].sig,
		       "%s: status 0x%x, want signal %d", rows[i].what, status, rows[i].sig);
	}
}

// What each signal does by default, typed from the signal list: it ends
// the process, stops it or is dropped. The child runs in a group of its
// own under this one, so that terminal stops are not discarded.
static void case_default_actions(void)
{
	enum { TERM, STOP, DROP };
	static const char act[32] = {
		[1] = TERM, [2] = TERM, [3] = TERM, [4] = TERM, [5] = TERM,
		[6] = TERM, [7] = TERM, [8] = TERM, [9] = TERM, [10] = TERM,
		[11] = TERM, [12] = TERM, [13] = TERM, [14] = TERM, [15] = TERM,
		[16] = DROP, [17] = STOP, [18] = STOP, [19] = DROP, [20] = DROP,
		[21] = STOP, [22] = STOP, [23] = DROP, [24] = TERM, [25] = TERM,
		[26] = TERM, [27] = TERM, [28] = DROP, [29] = DROP, [30] = TERM,
		[31] = TERM,
	};
	for (int sig = 1; sig <= 31; sig++) {
		pid_t pid = fork();
		if (pid == 0) {
			struct rlimit rl = {0, 0};
			setrlimit(RLIMIT_CORE, &rl); // no core files here
			setpgid(0, 0);
			sigset_t none;
			sigemptyset(&none);
			sigprocmask(SIG_SETMASK, &none, NULL);
			for (int i = 1; i <= 31; i++)
				if (i != SIGKILL && i != SIGSTOP)
					signal(i, SIG_DFL);
			kill(getpid(), sig);
			_exit(0);
		}
		T_REQUIRE(pid > 0);
		setpgid(pid, pid);
		int status = -1;
		CHECK_EQ(waitpid(pid, &status, WUNTRACED), pid);
		if (act[sig] == STOP) {
			CHECKF(WIFSTOPPED(status) && WSTOPSIG(status) == sig,
			       "signal %d: 0x%x, want a stop", sig, status);
			if (WIFSTOPPED(status)) {
				kill(pid, SIGCONT);
				CHECK_EQ(waitpid(pid, &status, 0), pid);
			}
			CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0,
			       "signal %d: 0x%x after the continue", sig, status);
		} else if (act[sig] == TERM) {
			CHECKF(WIFSIGNALED(status) && WTERMSIG(status) == sig,
			       "signal %d: 0x%x, want its death", sig, status);
		} else {
			CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0,
			       "signal %d: 0x%x, want it dropped", sig, status);
		}
	}
}

// The user context: the signal mask, then the machine state.
struct uctx {
	uint32_t mask[4];
	uint8_t rest[640];
};
_Static_assert(sizeof(struct uctx) == 656, "user context");
int getcontext(struct uctx *u);
int setcontext(const struct uctx *u);
int swapcontext(struct uctx *old, const struct uctx *u);
int ktrace(const char *file, int ops, int facs, int pid);
int utrace(const void *addr, unsigned len);
int __mac_get_proc(void *mac);
int mac_syscall(const char *policy, int call, void *arg);

// getcontext records the thread's mask; null contexts are refused. The
// calls of left-out facilities refuse without a SIGSYS.
static int context_steps(void)
{
	static struct uctx u, old;
	sigset_t usr1;
	sigemptyset(&usr1);
	sigaddset(&usr1, SIGUSR1);
	sigaddset(&usr1, 100);
	if (sigprocmask(SIG_SETMASK, &usr1, NULL) != 0)
		return 1;
	memset(&u, 0xee, sizeof(u));
	if (getcontext(&u) != 0)
		return 2;
	if (u.mask[0] != 1u << (SIGUSR1 - 1) || u.mask[1] || u.mask[2] ||
	    u.mask[3] != 1u << (100 - 1 - 96))
		return 3;
	if (getcontext(NULL) != -1 || errno != EINVAL || setcontext(NULL) != -1 ||
	    errno != EINVAL || swapcontext(&old, NULL) != -1 || errno != EINVAL ||
	    swapcontext(NULL, &u) != -1 || errno != EINVAL)
		return 6;
	if (ktrace("/x", 0, 0, 0) != -1 || errno != ENOSYS || utrace("x", 1) != -1 ||
	    errno != ENOSYS || __mac_get_proc(NULL) != -1 || errno != ENOSYS ||
	    mac_syscall("x", 0, NULL) != -1 || errno != ENOSYS)
		return 7;
	return 0;
}

static void case_user_context(void)
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(context_steps());
	T_REQUIRE(pid > 0);
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "step %d went wrong (0x%x)",
	       WIFEXITED(status) ? WEXITSTATUS(status) : -1, status);
}

struct siginfo_rec {
	int32_t signo, err, code;
	uint8_t rest[52];
};
_Static_assert(sizeof(struct siginfo_rec) == 64, "information record");
struct altstack_rec {
	void *sp;
	uint32_t size;
	int32_t flags;
};
int sigtimedwait(const sigset_t *set, struct siginfo_rec *info, const struct timespec *ts);
int sigwaitinfo(const sigset_t *set, struct siginfo_rec *info);
int sigwait(const sigset_t *set, int *sig);
int sigaltstack(const struct altstack_rec *ss, struct altstack_rec *old);

// Waiting for blocked signals, and the alternate stack's rules.
static int wait_steps(void)
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	sigaddset(&set, SIGUSR2);
	if (sigprocmask(SIG_BLOCK, &set, NULL) != 0)
		return 1;
	struct siginfo_rec info;
	struct timespec zero = {0, 0}, bad = {0, 1000000000};
	memset(&info, 0xee, sizeof(info));
	kill(getpid(), SIGUSR1);
	if (sigtimedwait(&set, &info, &zero) != SIGUSR1 || info.signo != SIGUSR1 ||
	    info.code != 0)
		return 2;
	if (sigtimedwait(&set, &info, &zero) != -1 || errno != EAGAIN)
		return 3;
	if (sigtimedwait(&set, &info, &bad) != -1 || errno != EINVAL)
		return 4;
	kill(getpid(), SIGUSR2);
	int sig = 0;
	if (sigwait(&set, &sig) != 0 || sig != SIGUSR2)
		return 5;
	kill(getpid(), SIGUSR2);
	if (sigwaitinfo(&set, &info) != SIGUSR2 || info.signo != SIGUSR2)
		return 6;
	sigset_t pend;
	if (sigpending(&pend) != 0 || sigismember(&pend, SIGUSR1) || sigismember(&pend, SIGUSR2))
		return 7;

	static char area[8192];
	struct altstack_rec ss, old;
	if (sigaltstack(NULL, &old) != 0 || old.flags != 4)
		return 8;
	ss.sp = area;
	ss.size = 2047;
	ss.flags = 0;
	if (sigaltstack(&ss, NULL) != -1 || errno != ENOMEM)
		return 9;
	ss.size = sizeof(area);
	ss.flags = 1;
	if (sigaltstack(&ss, NULL) != -1 || errno != EINVAL)
		return 10;
	ss.flags = 0;
	if (sigaltstack(&ss, NULL) != 0 || sigaltstack(NULL, &old) != 0 || old.sp != area ||
	    old.size != sizeof(area) || old.flags != 0)
		return 11;
	ss.flags = 4;
	if (sigaltstack(&ss, NULL) != 0 || sigaltstack(NULL, &old) != 0 || old.flags != 4)
		return 12;
	if (kill(getpid(), 129) != -1 || errno != EINVAL)
		return 13;
	return 0;
}

static void case_waiting_and_altstack(void)
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(wait_steps());
	T_REQUIRE(pid > 0);
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "step %d went wrong (0x%x)",
	       WIFEXITED(status) ? WEXITSTATUS(status) : -1, status);
}

// Process 1 never dies of a signal's default action: it is dropped.
static void case_init_survives_defaults(void)
{
	CHECK_OK(kill(1, SIGUSR2));
	CHECK_OK(kill(1, SIGXFSZ));
	// Still there (its death would have stopped the kernel anyway).
	CHECK_OK(kill(1, 0));
}

// The whole user context (704 bytes): the mask, the machine context at
// 0x10 (word indexes below), the link, the stack and the flags.
struct uctx_full {
	uint32_t mask[4];
	int32_t mc[160];
	uint8_t tail[48];
};
_Static_assert(sizeof(struct uctx_full) == 704, "user context");
enum { MC_EAX = 12, MC_EIP = 15, MC_CS = 16, MC_EFLAGS = 17, MC_ESP = 18, MC_SS = 19,
       MC_LEN = 20, MC_FPFORMAT = 21, MC_OWNEDFP = 22 };

static uint32_t landing_stack[256] __attribute__((aligned(16)));

// Where the context below resumes: the flags as set_mcontext left them.
static void __attribute__((noreturn, used)) mcontext_landing(void)
{
	uint32_t fl;
	__asm__ __volatile__("pushfl; popl %0" : "=r"(fl));
	_exit((fl & 0x3000) != 0 ? 8 : (fl & 0x200000) != 0 ? 0 : 9);
}

// getcontext's machine context: its length, user selectors and cleared
// results; a context of another length is refused and changes nothing;
// one that is taken resumes where it says, with only the flags a program
// may change (ID yes, IOPL no).
static int mcontext_steps(void)
{
	static struct uctx_full u, bad;
	memset(&u, 0xee, sizeof(u));
	if (getcontext((struct uctx *)&u) != 0)
		return 1;
	if (u.mc[MC_LEN] != 640)
		return 2;
	if ((u.mc[MC_CS] & 3) != 3 || (u.mc[MC_SS] & 3) != 3)
		return 3;
	if (u.mc[MC_EAX] != 0 || (u.mc[MC_EFLAGS] & 1) != 0)
		return 4;
	if (u.mc[MC_FPFORMAT] != 0x10001 && u.mc[MC_FPFORMAT] != 0x10002 &&
	    u.mc[MC_FPFORMAT] != 0x10000)
		return 5;
	bad = u;
	bad.mc[MC_LEN] = 639;
	bad.mc[MC_EIP] = (int32_t)(uintptr_t)mcontext_landing;
	if (setcontext((struct uctx *)&bad) != -1 || errno != EINVAL)
		return 6;
	u.mc[MC_EIP] = (int32_t)(uintptr_t)mcontext_landing;
	u.mc[MC_ESP] = (int32_t)(uintptr_t)&landing_stack[252];
	u.mc[MC_EFLAGS] |= 0x3000 | 0x200000;
	setcontext((struct uctx *)&u);
	return 7;
}

static void case_machine_context(void)
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(mcontext_steps());
	T_REQUIRE(pid > 0);
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "step %d went wrong (0x%x)",
	       WIFEXITED(status) ? WEXITSTATUS(status) : -1, status);
}

// A load from 0x10 (five bytes), which the handlers step over.
__asm__(".text\n"
	"sig_load_0x10:\n"
	"	movl 0x10, %eax\n"
	"	ret\n");
void sig_load_0x10(void);

static volatile int32_t fault_seen[6];

static void on_fault_info(int sig, struct siginfo_rec *si, struct uctx_full *uc)
{
	fault_seen[0] = sig;
	fault_seen[1] = si->signo;
	fault_seen[2] = si->code;
	memcpy((void *)&fault_seen[3], si->rest + 0x18 - 12, 4);
	uc->mc[MC_EIP] += 5;
}

static void on_fault_plain(int sig, int code, struct uctx_full *uc, void *addr)
{
	fault_seen[0] = sig;
	fault_seen[2] = code;
	fault_seen[3] = (int32_t)(uintptr_t)addr;
	fault_seen[4] = uc->mc[MC_LEN];
	uc->mc[MC_EIP] += 5;
}

// A page fault caught with and without siginfo: the handler learns the
// signal, the trap code (the page-fault trap, 12) and the fault address,
// and its return resumes past the load with what it changed in its
// context.
static void case_fault_handler_arguments(void)
{
	static const struct {
		int flags;
		void *handler;
	} rows[] = {{SA_SIGINFO, (void *)on_fault_info}, {0, (void *)on_fault_plain}};
	for (int i = 0; i < T_COUNT(rows); i++) {
		struct sigaction sa;
		memset(&sa, 0, sizeof(sa));
		sa.sa_handler = (sig_t)rows[i].handler;
		sa.sa_flags = rows[i].flags;
		CHECK_OK(sigaction(SIGSEGV, &sa, NULL));
		memset((void *)fault_seen, 0, sizeof(fault_seen));
		sig_load_0x10();
		CHECK_EQ(fault_seen[0], SIGSEGV);
		CHECK_EQ(fault_seen[2], 12);
		CHECK_EQ(fault_seen[3], 0x10);
		if (rows[i].flags & SA_SIGINFO)
			CHECK_EQ(fault_seen[1], SIGSEGV);
		else
			CHECK_EQ(fault_seen[4], 640);
	}
	signal(SIGSEGV, SIG_DFL);
}

static void on_usr1_mask(int sig, int code, struct uctx_full *uc)
{
	(void)sig;
	(void)code;
	uc->mask[0] |= 1u << (SIGKILL - 1) | 1u << (SIGSTOP - 1) | 1u << (SIGUSR2 - 1);
}

static void on_usr1_plain(int sig) { (void)sig; }

// What a handler's return takes back: the mask its context holds, less
// SIGKILL and SIGSTOP. A frame that cannot be written (an alternate stack
// on unmapped memory) ends the process with SIGILL.
static int sigreturn_steps(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = (sig_t)(void *)on_usr1_mask;
	if (sigaction(SIGUSR1, &sa, NULL) != 0)
		return 1;
	raise(SIGUSR1);
	sigset_t cur;
	if (sigprocmask(SIG_BLOCK, NULL, &cur) != 0)
		return 2;
	if (!sigismember(&cur, SIGUSR2) || sigismember(&cur, SIGKILL) ||
	    sigismember(&cur, SIGSTOP) || sigismember(&cur, SIGUSR1))
		return 3;
	struct altstack_rec ss = {(void *)(uintptr_t)0x1000, 8192, 0};
	if (sigaltstack(&ss, NULL) != 0)
		return 4;
	sa.sa_handler = on_usr1_plain;
	sa.sa_flags = SA_ONSTACK;
	if (sigaction(SIGUSR1, &sa, NULL) != 0)
		return 5;
	raise(SIGUSR1);
	return 6;
}

static void case_sigreturn_mask_and_unwritable_frame(void)
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(sigreturn_steps());
	T_REQUIRE(pid > 0);
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFSIGNALED(status) && WTERMSIG(status) == SIGILL,
	       "status 0x%x, want SIGILL (an exit status is the step that went wrong)", status);
}

// What sigaction stores comes back as it was given: the flags of each
// row, and SIGCHLD's own two.
static void case_action_flags_read_back(void)
{
	static const struct {
		int sig, flags;
	} rows[] = {
		{SIGUSR1, 0},
		{SIGUSR1, SA_RESTART},
		{SIGUSR1, SA_NODEFER | SA_RESETHAND},
		{SIGUSR2, SA_SIGINFO | SA_ONSTACK | SA_RESTART},
		{SIGCHLD, SA_NOCLDSTOP},
		{SIGCHLD, SA_NOCLDWAIT | SA_RESTART},
		{SIGCHLD, SA_NOCLDSTOP | SA_NOCLDWAIT},
	};
	for (int i = 0; i < T_COUNT(rows); i++) {
		struct sigaction sa, old;
		memset(&sa, 0, sizeof(sa));
		sa.sa_handler = on_sig;
		sa.sa_flags = rows[i].flags;
		sigaddset(&sa.sa_mask, SIGHUP);
		sigaddset(&sa.sa_mask, SIGKILL); // never held
		CHECK_OK(sigaction(rows[i].sig, &sa, NULL));
		CHECK_OK(sigaction(rows[i].sig, NULL, &old));
		CHECKF(old.sa_flags == rows[i].flags, "row %d: flags %#x, set %#x", i,
		       old.sa_flags, rows[i].flags);
		CHECKF(old.sa_handler == on_sig, "row %d: handler", i);
		CHECKF(sigismember(&old.sa_mask, SIGHUP) == 1 &&
			       sigismember(&old.sa_mask, SIGKILL) == 0,
		       "row %d: mask", i);
	}
	// Other signals never report the SIGCHLD flags.
	struct sigaction sa, old;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_sig;
	sa.sa_flags = SA_NOCLDSTOP | SA_NOCLDWAIT;
	CHECK_OK(sigaction(SIGUSR1, &sa, NULL));
	CHECK_OK(sigaction(SIGUSR1, NULL, &old));
	CHECK_EQ(old.sa_flags & (SA_NOCLDSTOP | SA_NOCLDWAIT), 0);
}

// A child starts with nothing pending but the parent's mask and
// handlers; a blocked pending signal survives exec, still blocked.
static void case_fork_and_exec_pending(void)
{
	CHECK_OK(catch_sig(SIGUSR2, 0));
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	CHECK_OK(sigprocmask(SIG_BLOCK, &set, NULL));
	CHECK_OK(kill(getpid(), SIGUSR1));
	pid_t pid = fork();
	if (pid == 0) {
		sigset_t pend, mask;
		struct sigaction sa;
		sigpending(&pend);
		sigprocmask(SIG_BLOCK, NULL, &mask);
		sigaction(SIGUSR2, NULL, &sa);
		_exit(sigismember(&pend, SIGUSR1) ? 1
		      : !sigismember(&mask, SIGUSR1) ? 2
		      : sa.sa_handler != on_sig ? 3 : 0);
	}
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "child: step %d (0x%x)",
	       WIFEXITED(status) ? WEXITSTATUS(status) : -1, status);
	pid = fork();
	if (pid == 0) {
		char *argv[] = {"probe", "sig", "--", "--", "30", "--", "--", "30", NULL};
		kill(getpid(), SIGUSR1); // pending here, not in the parent
		execve("/bin/probe", argv, NULL);
		_exit(99);
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0,
	       "probe: status 0x%x (exit N: argument N wrong)", status);
}

static int tstp_fd = -1;

// The way an editor suspends itself: from its SIGTSTP handler it puts the
// default back, sends itself the signal and unblocks it, and stops there.
static void on_tstp(int sig)
{
	signal(SIGTSTP, SIG_DFL);
	kill(getpid(), SIGTSTP);
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGTSTP);
	sigprocmask(SIG_UNBLOCK, &set, NULL);
	// Continued.
	signal(SIGTSTP, on_tstp);
	write(tstp_fd, "R", 1);
	(void)sig;
}

static void case_suspend_from_handler(void)
{
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	pid_t pid = fork();
	if (pid == 0) {
		setpgid(0, 0);
		close(p[0]);
		tstp_fd = p[1];
		signal(SIGTSTP, on_tstp);
		write(p[1], "r", 1);
		for (;;)
			pause();
	}
	T_REQUIRE(pid > 0);
	setpgid(pid, pid);
	close(p[1]);
	char c = 0;
	CHECK_EQ(read(p[0], &c, 1), 1);
	for (int round = 0; round < 2; round++) {
		CHECK_OK(kill(pid, SIGTSTP));
		int status = -1;
		CHECK_EQ(waitpid(pid, &status, WUNTRACED), pid);
		CHECKF(WIFSTOPPED(status) && WSTOPSIG(status) == SIGTSTP, "round %d: 0x%x",
		       round, status);
		CHECK_OK(kill(pid, SIGCONT));
		c = 0;
		CHECK_EQ(read(p[0], &c, 1), 1);
		CHECK_EQ(c, 'R');
	}
	kill(pid, SIGKILL);
	waitpid(pid, NULL, 0);
	close(p[0]);
}

// The older signal calls, with their own records.
struct old_action {
	void (*handler)(int);
	uint32_t mask, flags;
};
struct old_vector {
	void (*handler)(int);
	uint32_t mask, flags; // 0x2: interrupt, not restart
};
struct old_stack {
	void *sp;
	int onstack;
};
_Static_assert(sizeof(struct old_action) == 12 && sizeof(struct old_vector) == 12 &&
		       sizeof(struct old_stack) == 8, "old records");
int osigaction(int sig, const struct old_action *nsa, struct old_action *osa);
int osigvec(int sig, const struct old_vector *nsv, struct old_vector *osv);
int osigprocmask(int how, uint32_t mask);
int osigblock(uint32_t mask);
int osigsetmask(uint32_t mask);
int osigpending(void);
int osigsuspend(uint32_t mask);
int osigstack(const struct old_stack *nss, struct old_stack *oss);
int okillpg(int pgid, int sig);
int kestova4_sigaction(int sig, const struct sigaction *act, struct sigaction *oact);

#define BIT(sig) (1u << ((sig) - 1))

static int old_steps(void)
{
	struct old_vector vec = {on_sig, BIT(SIGHUP), 0}, ovec;
	struct sigaction sa;
	// A vector without 0x2 restarts; the old record reads the same back.
	if (osigvec(SIGUSR1, &vec, NULL) != 0 || sigaction(SIGUSR1, NULL, &sa) != 0 ||
	    sa.sa_flags != SA_RESTART || !sigismember(&sa.sa_mask, SIGHUP))
		return 1;
	vec.flags = 0x2;
	if (osigvec(SIGUSR1, &vec, &ovec) != 0 || ovec.flags != 0 || ovec.handler != on_sig ||
	    ovec.mask != BIT(SIGHUP) || sigaction(SIGUSR1, NULL, &sa) != 0 || sa.sa_flags != 0)
		return 2;
	// Handlers installed through the old calls run and return.
	hits[SIGUSR1] = 0;
	if (kill(getpid(), SIGUSR1) != 0 || hits[SIGUSR1] != 1 || blocked_inside != 1)
		return 3;
	struct old_action act = {on_sig, 0, SA_RESETHAND | SA_NODEFER}, oact;
	if (osigaction(SIGUSR2, &act, NULL) != 0 || kill(getpid(), SIGUSR2) != 0 ||
	    hits[SIGUSR2] != 1 || blocked_inside != 0 || osigaction(SIGUSR2, NULL, &oact) != 0 ||
	    oact.handler != SIG_DFL)
		return 4;
	if (osigvec(32, &vec, NULL) != -1 || errno != EINVAL || osigaction(0, &act, NULL) != -1 ||
	    errno != EINVAL)
		return 5;
	// The previous interface's call, with its own frame.
	struct sigaction nsa;
	memset(&nsa, 0, sizeof(nsa));
	nsa.sa_handler = on_sig;
	nsa.sa_flags = SA_RESTART;
	sigaddset(&nsa.sa_mask, SIGHUP);
	hits[SIGUSR2] = 0;
	sigset_t cur;
	if (kestova4_sigaction(SIGUSR2, &nsa, NULL) != 0 || kill(getpid(), SIGUSR2) != 0 ||
	    hits[SIGUSR2] != 1 || blocked_inside != 1 || sigprocmask(SIG_BLOCK, NULL, &cur) != 0 ||
	    sigismember(&cur, SIGUSR2) || sigismember(&cur, SIGHUP) ||
	    sigaction(SIGUSR2, NULL, &sa) != 0 || sa.sa_flags != SA_RESTART)
		return 16;

	// Masks in the first word; SIGKILL and SIGSTOP are never held.
	if (osigsetmask(0) < 0)
		return 6;
	if (osigblock(BIT(SIGUSR1) | BIT(SIGKILL) | BIT(SIGSTOP)) != 0)
		return 7;
	if ((uint32_t)osigsetmask(0) != BIT(SIGUSR1))
		return 8;
	if (osigprocmask(SIG_BLOCK, BIT(SIGHUP)) != 0 ||
	    (uint32_t)osigprocmask(SIG_SETMASK, BIT(SIGUSR1)) != BIT(SIGHUP) ||
	    osigprocmask(9, 0) != -1 || errno != EINVAL)
		return 9;
	hits[SIGUSR1] = 0;
	if (kill(getpid(), SIGUSR1) != 0 || hits[SIGUSR1] != 0 ||
	    (uint32_t)osigpending() != BIT(SIGUSR1))
		return 10;
	if (osigsuspend(0) != -1 || errno != EINTR || hits[SIGUSR1] != 1 ||
	    (uint32_t)osigsetmask(0) != BIT(SIGUSR1))
		return 11;

	// The old stack record: a base, and the on-stack bit as given.
	static char area[8192];
	struct old_stack ss = {area, 1}, old;
	if (osigstack(&ss, NULL) != 0 || osigstack(NULL, &old) != 0 || old.sp != area ||
	    old.onstack != 1)
		return 12;
	ss.onstack = 0;
	if (osigstack(&ss, NULL) != 0 || osigstack(NULL, &old) != 0 || old.onstack != 0)
		return 13;

	// okillpg reaches a group; its errors.
	pid_t pid = fork();
	if (pid == 0) {
		setpgid(0, 0);
		for (;;)
			pause();
	}
	setpgid(pid, pid);
	int status;
	if (okillpg(pid, SIGTERM) != 0 || waitpid(pid, &status, 0) != pid ||
	    !WIFSIGNALED(status) || WTERMSIG(status) != SIGTERM)
		return 14;
	if (okillpg(99999, 0) != -1 || errno != ESRCH || okillpg(getpgrp(), 129) != -1 ||
	    errno != EINVAL)
		return 15;
	return 0;
}

static void case_old_interfaces(void)
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(old_steps());
	T_REQUIRE(pid > 0);
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "step %d went wrong (0x%x)",
	       WIFEXITED(status) ? WEXITSTATUS(status) : -1, status);
}

// A fault whose signal is blocked or ignored would come straight back at
// the same instruction for ever: the process dies of it instead.
static void case_blocked_or_ignored_fault(void)
{
	for (int how = 0; how < 2; how++) {
		pid_t pid = fork();
		if (pid == 0) {
			struct rlimit rl = {0, 0};
			setrlimit(RLIMIT_CORE, &rl);
			if (how == 0) {
				sigset_t set;
				sigemptyset(&set);
				sigaddset(&set, SIGSEGV);
				sigprocmask(SIG_BLOCK, &set, NULL);
			} else {
				signal(SIGSEGV, SIG_IGN);
			}
			fault_null();
			_exit(0);
		}
		T_REQUIRE(pid > 0);
		int status = -1;
		CHECK_EQ(waitpid(pid, &status, 0), pid);
		CHECKF(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV, "%s: status 0x%x",
		       how == 0 ? "blocked" : "ignored", status);
	}
}

// kill(-1) reaches every process the caller may signal but itself: with
// nobody else of its user it finds nothing, with a second process of its
// user that one is signalled and the caller is not.
static int kill_all_steps(void)
{
	if (setuid(4242) != 0)
		return 1;
	if (kill(-1, 0) != -1 || errno != ESRCH || kill(-1, SIGTERM) != -1 || errno != ESRCH)
		return 2;
	pid_t other = fork();
	if (other == 0) {
		for (;;)
			pause();
	}
	if (other < 0 || kill(-1, 0) != 0 || kill(-1, SIGTERM) != 0)
		return 3;
	int status;
	if (waitpid(other, &status, 0) != other || !WIFSIGNALED(status) ||
	    WTERMSIG(status) != SIGTERM)
		return 4;
	return 0;
}

static void case_kill_all(void)
{
	// As root there is always another process to reach; only probe.
	CHECK_OK(kill(-1, 0));
	pid_t pid = fork();
	if (pid == 0)
		_exit(kill_all_steps());
	T_REQUIRE(pid > 0);
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "step %d went wrong (0x%x)",
	       WIFEXITED(status) ? WEXITSTATUS(status) : -1, status);
}

// A number no call has: ENOSYS, and SIGSYS to the caller.
static int unassigned_call(void)
{
	unsigned eax = 11;
	unsigned char failed;
	__asm__ volatile("int $0x80\n\tsetc %1"
			 : "+a"(eax), "=q"(failed)
			 :
			 : "ecx", "edx", "memory", "cc");
	return failed ? (int)eax : 0;
}

static void case_unassigned_call(void)
{
	for (int ignore = 0; ignore < 2; ignore++) {
		pid_t pid = fork();
		if (pid == 0) {
			struct rlimit rl = {0, 0};
			setrlimit(RLIMIT_CORE, &rl);
			if (ignore)
				signal(SIGSYS, SIG_IGN);
			_exit(unassigned_call() == ENOSYS ? 0 : 1);
		}
		T_REQUIRE(pid > 0);
		int status = -1;
		CHECK_EQ(waitpid(pid, &status, 0), pid);
		if (ignore)
			CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "ignored: 0x%x", status);
		else
			CHECKF(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS, "default: 0x%x",
			       status);
	}
}

static void on_sent_info(int sig, struct siginfo_rec *si, struct uctx_full *uc)
{
	(void)uc;
	fault_seen[0] = sig;
	fault_seen[1] = si->signo;
	fault_seen[2] = si->code;
}

// A signal another call sent reaches an SA_SIGINFO handler with its
// number in the record and code 0.
static void case_siginfo_for_sent_signal(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = (sig_t)(void *)on_sent_info;
	sa.sa_flags = SA_SIGINFO;
	CHECK_OK(sigaction(SIGUSR1, &sa, NULL));
	memset((void *)fault_seen, 0xff, sizeof(fault_seen));
	CHECK_OK(kill(getpid(), SIGUSR1));
	CHECK_EQ(fault_seen[0], SIGUSR1);
	CHECK_EQ(fault_seen[1], SIGUSR1);
	CHECK_EQ(fault_seen[2], 0);
}

// The wait message of pid's (first) thread, from its kern.proc.pid
// record at this program's own offset.
static int asleep_in(pid_t pid, const char *wmesg)
{
	static unsigned char rec[1096];
	int mib[4] = {1, 14, 1, pid};
	size_t len = sizeof(rec);
	if (sysctl(mib, 4, rec, &len, NULL, 0) != 0 || len != sizeof(rec))
		return 0;
	return strcmp((const char *)rec + 419, wmesg) == 0;
}

// Whether thread tid of this process sleeps with the wait message
// (kern.proc.pid_td records at this program's own offsets).
static int asleep_in_thread(long tid, const char *wmesg)
{
	static unsigned char recs[8 * 1096];
	int mib[4] = {1, 14, 17, getpid()};
	size_t len = sizeof(recs);
	if (sysctl(mib, 4, recs, &len, NULL, 0) != 0)
		return 0;
	for (size_t off = 0; off + 1096 <= len; off += 1096) {
		int32_t t;
		memcpy(&t, recs + off + 608, 4);
		if (t == tid)
			return strcmp((const char *)recs + off + 419, wmesg) == 0;
	}
	return 0;
}

static void nap_ms(int ms)
{
	struct timespec ts = {0, ms * 1000000L};
	nanosleep(&ts, NULL);
}

static void on_restarting(int sig)
{
	(void)sig;
}

// Children that sleep in a wait: sigwaitinfo takes a signal that comes
// while it sleeps (the set is open during the sleep), a caught signal
// ends a timed wait with EINTR even when its handler asks for restarts,
// and sigsuspend never holds SIGKILL back.
static int sleeper_body(int which)
{
	sigset_t set, all;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	sigprocmask(SIG_BLOCK, &set, NULL);
	struct siginfo_rec info;
	switch (which) {
	case 0:
		return sigwaitinfo(&set, &info) == SIGUSR1 ? 0 : 1;
	case 1: {
		struct sigaction sa;
		memset(&sa, 0, sizeof(sa));
		sa.sa_handler = on_restarting;
		sa.sa_flags = SA_RESTART;
		sigaction(SIGUSR2, &sa, NULL);
		struct timespec ten = {10, 0};
		return sigtimedwait(&set, &info, &ten) == -1 && errno == EINTR ? 0 : 1;
	}
	default:
		sigfillset(&all);
		sigsuspend(&all);
		return 1;
	}
}

static void case_waits_while_asleep(void)
{
	static const struct {
		const char *wmesg;
		int sig, want; // exit status, or 1000 + the killing signal
	} rows[] = {
	    {"sigwait", SIGUSR1, 0},
	    {"sigwait", SIGUSR2, 0},
	    {"pause", SIGKILL, 1000 + SIGKILL},
	};
	for (int i = 0; i < T_COUNT(rows); i++) {
		pid_t pid = fork();
		if (pid == 0)
			_exit(sleeper_body(i));
		T_REQUIRE(pid > 0);
		while (!asleep_in(pid, rows[i].wmesg))
			nap_ms(5);
		CHECK_OK(kill(pid, rows[i].sig));
		int status = -1;
		CHECK_EQ(waitpid(pid, &status, 0), pid);
		int got = WIFEXITED(status) ? WEXITSTATUS(status)
					     : WIFSIGNALED(status) ? 1000 + WTERMSIG(status) : -1;
		CHECKF(got == rows[i].want, "row %d: %d", i, got);
	}
}

// The edges of the calls themselves: a block of every signal leaves
// SIGKILL and SIGSTOP out; a timeout just under a second is valid; the
// lowest signal is taken like any other.
static void case_wait_and_mask_edges(void)
{
	sigset_t all, mask, set;
	sigfillset(&all);
	CHECK_OK(sigprocmask(SIG_BLOCK, &all, &mask));
	sigset_t now;
	CHECK_OK(sigprocmask(SIG_BLOCK, NULL, &now));
	CHECK_EQ(sigismember(&now, SIGKILL), 0);
	CHECK_EQ(sigismember(&now, SIGSTOP), 0);
	CHECK_EQ(sigismember(&now, SIGUSR1), 1);
	struct siginfo_rec info;
	sigemptyset(&set);
	sigaddset(&set, SIGHUP);
	struct timespec almost = {0, 999999999};
	CHECK_ERR(sigtimedwait(&set, &info, &almost), EAGAIN);
	CHECK_OK(kill(getpid(), SIGHUP));
	CHECK_EQ(sigtimedwait(&set, &info, &almost), SIGHUP);
	CHECK_EQ(info.signo, SIGHUP);
	CHECK_OK(sigprocmask(SIG_SETMASK, &mask, NULL));
}

// A continue signal takes the pending stop signals away, and a stop
// signal a pending SIGCONT (all blocked here, so they stay pending).
static void case_stop_and_continue_cancel(void)
{
	sigset_t set, pend;
	sigemptyset(&set);
	sigaddset(&set, SIGCONT);
	sigaddset(&set, SIGTSTP);
	sigaddset(&set, SIGTTIN);
	CHECK_OK(sigprocmask(SIG_BLOCK, &set, NULL));
	CHECK_OK(kill(getpid(), SIGCONT));
	CHECK_OK(kill(getpid(), SIGTSTP));
	CHECK_OK(sigpending(&pend));
	CHECK_EQ(sigismember(&pend, SIGCONT), 0);
	CHECK_EQ(sigismember(&pend, SIGTSTP), 1);
	CHECK_OK(kill(getpid(), SIGTTIN));
	CHECK_OK(kill(getpid(), SIGCONT));
	CHECK_OK(sigpending(&pend));
	CHECK_EQ(sigismember(&pend, SIGTSTP), 0);
	CHECK_EQ(sigismember(&pend, SIGTTIN), 0);
	CHECK_EQ(sigismember(&pend, SIGCONT), 1);
	CHECK(signal(SIGCONT, SIG_IGN) != SIG_ERR);
}

static volatile long taken_by;

static void on_usr1_note_thread(int sig)
{
	long self = 0;
	thr_self(&self);
	taken_by = self;
	(void)sig;
}

static volatile int second_go, second_done;
static volatile long second_tid;

// Waits for its turn, then unblocks SIGUSR1: a signal left on the process
// comes to it at once.
static void *second_thread(void *arg)
{
	long self = 0;
	thr_self(&self);
	second_tid = self;
	while (!second_go)
		nap_ms(2);
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	sigprocmask(SIG_UNBLOCK, &set, NULL);
	second_done = 1;
	return arg;
}

// A signal every thread blocks waits on the process, and the first thread
// to unblock it takes it; one sent to a thread stays that thread's.
static void case_blocked_by_every_thread(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_usr1_note_thread;
	CHECK_OK(sigaction(SIGUSR1, &sa, NULL));
	sigset_t set, pend;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	CHECK_OK(sigprocmask(SIG_BLOCK, &set, NULL));
	long self = 0;
	CHECK_OK(thr_self(&self));
	for (int to_me = 0; to_me < 2; to_me++) {
		static struct rt_thread t;
		memset(&t, 0, sizeof(t));
		second_go = second_done = 0;
		second_tid = 0;
		taken_by = 0;
		CHECK_OK(rt_thread_start(&t, second_thread, 0, 0));
		while (second_tid == 0)
			nap_ms(2);
		CHECK_OK(to_me ? thr_kill(self, SIGUSR1) : kill(getpid(), SIGUSR1));
		second_go = 1;
		rt_thread_join(&t);
		CHECK_EQ(second_done, 1);
		if (!to_me) {
			CHECKF(taken_by == second_tid, "taken by %ld, not the unblocking thread",
			       taken_by);
		} else {
			CHECK_EQ(taken_by, 0);
			CHECK_OK(sigpending(&pend));
			CHECK_EQ(sigismember(&pend, SIGUSR1), 1);
			CHECK_OK(sigprocmask(SIG_UNBLOCK, &set, NULL));
			CHECK_EQ(taken_by, self);
		}
	}
}

static volatile int sleeper_woken;

static void *pausing_thread(void *arg)
{
	long self = 0;
	thr_self(&self);
	second_tid = self;
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	sigprocmask(SIG_UNBLOCK, &set, NULL);
	pause();
	sleeper_woken = 1;
	return arg;
}

// A signal sent to the process goes to a thread that does not block it:
// one asleep is woken for it while the sender's thread blocks it.
static void case_signal_finds_the_unblocked_thread(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_usr1_note_thread;
	CHECK_OK(sigaction(SIGUSR1, &sa, NULL));
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	CHECK_OK(sigprocmask(SIG_BLOCK, &set, NULL));
	static struct rt_thread t;
	second_tid = 0;
	taken_by = 0;
	CHECK_OK(rt_thread_start(&t, pausing_thread, 0, 0));
	while (second_tid == 0 || !asleep_in_thread(second_tid, "pause"))
		nap_ms(2);
	CHECK_OK(kill(getpid(), SIGUSR1));
	rt_thread_join(&t);
	CHECK_EQ(sleeper_woken, 1);
	CHECK_EQ(taken_by, second_tid);
}

static const struct t_case cases[] = {
	{"init_survives_defaults", case_init_survives_defaults},
	{"waiting_and_altstack", case_waiting_and_altstack},
	{"user_context", case_user_context},
	{"machine_context", case_machine_context},
	{"fault_handler_arguments", case_fault_handler_arguments},
	{"sigreturn_mask_and_unwritable_frame", case_sigreturn_mask_and_unwritable_frame},
	{"default_actions", case_default_actions},
	{"mask_holds_pending", case_mask_holds_pending},
	{"kill_and_stop_are_fixed", case_kill_and_stop_are_fixed},
	{"ignored_vanish", case_ignored_vanish},
	{"ignoring_drops_pending", case_ignoring_drops_pending},
	{"waits_while_asleep", case_waits_while_asleep},
	{"wait_and_mask_edges", case_wait_and_mask_edges},
	{"stop_and_continue_cancel", case_stop_and_continue_cancel},
	{"blocked_by_every_thread", case_blocked_by_every_thread},
	{"signal_finds_the_unblocked_thread", case_signal_finds_the_unblocked_thread},
	{"handler_blocks_itself", case_handler_blocks_itself},
	{"resethand", case_resethand},
	{"kill_errors", case_kill_errors},
	{"group_kill", case_group_kill},
	{"exec_keeps_mask_and_ignored", case_exec_keeps_mask_and_ignored},
	{"exec_resets_caught_ignore_defaults", case_exec_resets_caught_ignore_defaults},
	{"interrupted_read", case_interrupted_read},
	{"sigsuspend", case_sigsuspend},
	{"sigchld", case_sigchld},
	{"trap_signals", case_trap_signals},
	{"action_flags_read_back", case_action_flags_read_back},
	{"fork_and_exec_pending", case_fork_and_exec_pending},
	{"suspend_from_handler", case_suspend_from_handler},
	{"old_interfaces", case_old_interfaces},
	{"blocked_or_ignored_fault", case_blocked_or_ignored_fault},
	{"kill_all", case_kill_all},
	{"unassigned_call", case_unassigned_call},
	{"siginfo_for_sent_signal", case_siginfo_for_sent_signal},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
