// The vfork wait: the parent sleeps until the child executes or exits, yet
// SIGKILL still ends it and other signals wait for the child.
#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/time.h>
#include <unistd.h>
#include "t.h"

static void nap_tenth(void)
{
	struct timespec ts = {0, 100000000};
	nanosleep(&ts, NULL);
}

// The child's status within about seconds, or -1 (still running).
static int wait_within(pid_t pid, int seconds)
{
	int st;
	for (int i = 0;; i++) {
		if (waitpid(pid, &st, WNOHANG) == pid)
			return st;
		if (i >= seconds * 10)
			return -1;
		nap_tenth();
	}
}

// A worker whose vfork child reports its pid on fds[1], then blocks for
// ever; the worker exits 0 once vfork returns.
static pid_t start_blocked_vfork(pid_t *child)
{
	int fds[2];
	if (pipe(fds) != 0)
		return -1;
	pid_t w = fork();
	if (w == 0) {
		pid_t c = vfork();
		if (c == 0) {
			pid_t me = getpid();
			write(fds[1], &me, sizeof me);
			for (;;)
				pause();
		}
		_exit(c > 0 ? 0 : 1);
	}
	close(fds[1]);
	*child = -1;
	if (w > 0 && read(fds[0], child, sizeof *child) != (ssize_t)sizeof *child)
		*child = -1;
	close(fds[0]);
	return w;
}

// SIGKILL ends a parent whose vfork child never lets go.
static void case_kill_parent(void)
{
	pid_t child;
	pid_t w = start_blocked_vfork(&child);
	T_REQUIRE(w > 0 && child > 0);
	CHECK_EQ(kill(w, SIGKILL), 0);
	int st = wait_within(w, 10);
	kill(child, SIGKILL);
	if (st == -1) {
		waitpid(w, &st, 0);
		CHECKF(0, "the vfork parent did not die of SIGKILL");
		return;
	}
	CHECKF(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL, "parent status %#x", st);
}

// Killing the child lets the parent's vfork return.
static void case_kill_child(void)
{
	pid_t child;
	pid_t w = start_blocked_vfork(&child);
	T_REQUIRE(w > 0 && child > 0);
	CHECK_EQ(kill(child, SIGKILL), 0);
	int st = wait_within(w, 10);
	if (st == -1) {
		kill(w, SIGKILL);
		waitpid(w, &st, 0);
		CHECKF(0, "vfork did not return after its child was killed");
		return;
	}
	CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "parent status %#x", st);
}

static volatile int caught;
static void on_usr1(int sig)
{
	(void)sig;
	caught = 1;
}

// A caught signal neither ends the wait early nor is lost.
static void case_caught_signal_waits(void)
{
	pid_t w = fork();
	if (w == 0) {
		struct sigaction sa = {0};
		sa.sa_handler = on_usr1;
		sigaction(SIGUSR1, &sa, NULL);
		pid_t c = vfork();
		if (c == 0) {
			struct timespec ts = {0, 700000000};
			nanosleep(&ts, NULL);
			_exit(3);
		}
		int st;
		// The child is done by the time vfork returns.
		if (waitpid(c, &st, WNOHANG) != c || !WIFEXITED(st) ||
		    WEXITSTATUS(st) != 3)
			_exit(2);
		for (int i = 0; i < 50 && !caught; i++)
			nap_tenth();
		_exit(caught ? 0 : 4);
	}
	T_REQUIRE(w > 0);
	nap_tenth();
	nap_tenth();
	CHECK_EQ(kill(w, SIGUSR1), 0);
	int st = wait_within(w, 15);
	if (st == -1) {
		kill(w, SIGKILL);
		waitpid(w, &st, 0);
	}
	CHECKF(st != -1 && WIFEXITED(st), "worker status %#x", st);
	CHECKF(WEXITSTATUS(st) != 2, "vfork returned before the child exited");
	CHECKF(WEXITSTATUS(st) != 4, "the signal caught during the wait was lost");
	CHECK_EQ(WEXITSTATUS(st), 0);
}

static const struct t_case cases[] = {
	{"kill_parent", case_kill_parent},
	{"kill_child", case_kill_child},
	{"caught_signal_waits", case_caught_signal_waits},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
