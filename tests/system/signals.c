// Signals from user space: masks hold signals pending until unblocked,
// SIGKILL and SIGSTOP cannot be caught, blocked or ignored, ignored
// signals vanish, the handler runs with its signal blocked, one-shot
// handlers, kill's errors, what exec keeps (mask, ignored) and drops
// (handlers), interrupted and restarted calls, sigsuspend and SIGCHLD.

#include <signal.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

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
	CHECK_ERR(kill(getpid(), 200), EINVAL);
	CHECK_ERR(kill(getpid(), -1), EINVAL);
	CHECK_ERR(kill(99999, 0), ESRCH);
	// A process group that does not exist.
	CHECK_ERR(kill(-99999, SIGTERM), ESRCH);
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

static const struct t_case cases[] = {
	{"mask_holds_pending", case_mask_holds_pending},
	{"kill_and_stop_are_fixed", case_kill_and_stop_are_fixed},
	{"ignored_vanish", case_ignored_vanish},
	{"handler_blocks_itself", case_handler_blocks_itself},
	{"resethand", case_resethand},
	{"kill_errors", case_kill_errors},
	{"exec_keeps_mask_and_ignored", case_exec_keeps_mask_and_ignored},
	{"interrupted_read", case_interrupted_read},
	{"sigsuspend", case_sigsuspend},
	{"sigchld", case_sigchld},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
