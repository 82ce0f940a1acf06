// Job control from user space: stops by SIGSTOP and SIGTSTP reported
// with WUNTRACED (and only then), continuing reported with WCONTINUED,
// a stopped process killed, and SIGCONT continuing a process that blocks
// it (the signal then stays pending).

#include <signal.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

static pid_t sleeper(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		// Its own group, whose parent is outside it: not orphaned, so
		// the terminal stop signals are not thrown away.
		setpgid(0, 0);
		for (;;)
			pause();
	}
	return pid;
}

static void case_stop_and_continue(void)
{
	static const int stops[] = {SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU};
	for (int i = 0; i < T_COUNT(stops); i++) {
		pid_t pid = sleeper();
		T_REQUIRE(pid > 0);
		setpgid(pid, pid); // either side may win the race
		CHECK_OK(kill(pid, stops[i]));
		int status = -1;
		CHECK_EQ(waitpid(pid, &status, WUNTRACED), pid);
		CHECKF(WIFSTOPPED(status) && WSTOPSIG(status) == stops[i],
		       "signal %d: status 0x%x", stops[i], status);
		// Reported once.
		CHECK_EQ(waitpid(pid, &status, WUNTRACED | WNOHANG), 0);
		CHECK_OK(kill(pid, SIGCONT));
		status = -1;
		CHECK_EQ(waitpid(pid, &status, WCONTINUED), pid);
		CHECKF(WIFCONTINUED(status), "continued: status 0x%x", status);
		CHECK_OK(kill(pid, SIGKILL));
		CHECK_EQ(waitpid(pid, &status, 0), pid);
		CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
	}
}

static void case_stop_unreported_without_wuntraced(void)
{
	pid_t pid = sleeper();
	T_REQUIRE(pid > 0);
	CHECK_OK(kill(pid, SIGSTOP));
	int status = -1;
	// Stopped before the next look: the WUNTRACED wait tells.
	CHECK_EQ(waitpid(pid, &status, WUNTRACED), pid);
	CHECK_OK(kill(pid, SIGCONT));
	CHECK_OK(kill(pid, SIGSTOP));
	for (int i = 0; i < 3; i++)
		CHECK_EQ(waitpid(pid, &status, WNOHANG), 0);
	// A stopped process still dies of SIGKILL.
	CHECK_OK(kill(pid, SIGKILL));
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

static void case_cont_while_blocked(void)
{
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	pid_t pid = fork();
	if (pid == 0) {
		close(p[0]);
		sigset_t set, old;
		sigemptyset(&set);
		sigaddset(&set, SIGCONT);
		sigprocmask(SIG_BLOCK, &set, &old);
		// Wait for SIGCONT with it blocked, then say so.
		kill(getpid(), SIGSTOP);
		sigset_t pend;
		sigpending(&pend);
		char c = sigismember(&pend, SIGCONT) ? 'c' : 'n';
		write(p[1], &c, 1);
		_exit(0);
	}
	close(p[1]);
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, WUNTRACED), pid);
	CHECK(WIFSTOPPED(status));
	CHECK_OK(kill(pid, SIGCONT));
	char c = 0;
	CHECK_EQ(read(p[0], &c, 1), 1);
	// Continued though blocked, and still pending for the handler.
	CHECK_EQ(c, 'c');
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A group keeps its link to the outside when a member's child is handed
// to init and exits: the group (whose leader's parent is outside it) is
// still not orphaned, so SIGTSTP still stops a member.
static void case_group_count_after_reparent(void)
{
	T_REQUIRE(setpgid(0, 0) == 0);
	pid_t member = fork();
	if (member == 0)
		for (;;)
			pause();
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	pid_t middle = fork();
	if (middle == 0) {
		if (fork() == 0) {
			// Handed to init when the middle process goes.
			while (getppid() != 1)
				sleep(0);
			_exit(0);
		}
		_exit(0);
	}
	close(p[1]);
	int status;
	CHECK_EQ(waitpid(middle, &status, 0), middle);
	char c;
	CHECK_EQ(read(p[0], &c, 1), 0); // the grandchild has let go of the pipe
	struct timespec ts = {0, 100 * 1000 * 1000};
	nanosleep(&ts, NULL); // and finishes its exit meanwhile
	CHECK_OK(kill(member, SIGTSTP));
	int stopped = 0;
	for (int i = 0; i < 50 && !stopped; i++) {
		if (waitpid(member, &status, WUNTRACED | WNOHANG) == member)
			stopped = WIFSTOPPED(status);
		else
			nanosleep(&ts, NULL);
	}
	CHECKF(stopped, "SIGTSTP was thrown away: the group counts as orphaned");
	kill(member, SIGKILL);
	waitpid(member, &status, 0);
}

static int res_fd = -1;
static void note_hup(int sig) { (void)sig; write(res_fd, "H", 1); }
static void note_cont(int sig) { (void)sig; write(res_fd, "C", 1); }

// A group whose last member with a parent outside it (in the session)
// exits is orphaned: when one of its members is stopped, every member
// gets SIGHUP and then SIGCONT; a group with none stopped gets nothing.
static void case_orphaned_group_woken(void)
{
	for (int stopped = 0; stopped < 2; stopped++) {
		int res[2], go[2];
		T_REQUIRE(pipe(res) == 0 && pipe(go) == 0);
		pid_t mid = fork();
		if (mid == 0) {
			setpgid(0, 0);
			close(res[0]);
			pid_t gc = fork();
			if (gc == 0) {
				close(go[1]);
				res_fd = res[1];
				signal(SIGHUP, note_hup);
				signal(SIGCONT, note_cont);
				if (stopped) {
					kill(getpid(), SIGSTOP);
				} else {
					char c;
					while (read(go[0], &c, 1) < 0)
						;
				}
				write(res_fd, "E", 1);
				_exit(0);
			}
			if (stopped) {
				int st;
				if (waitpid(gc, &st, WUNTRACED) != gc || !WIFSTOPPED(st))
					_exit(1);
			}
			_exit(0); // the group loses its outside link here
		}
		T_REQUIRE(mid > 0);
		close(res[1]);
		close(go[0]);
		int status = -1;
		CHECK_EQ(waitpid(mid, &status, 0), mid);
		CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
		close(go[1]); // a running member ends now
		char buf[16] = {0};
		int n = 0, r;
		while (n < (int)sizeof(buf) - 1 && (r = (int)read(res[0], buf + n, sizeof(buf) - 1 - (size_t)n)) > 0)
			n += r;
		close(res[0]);
		// Both handlers ran (in either order) before the member ended.
		if (stopped)
			CHECKF(n == 3 && buf[2] == 'E' && strchr(buf, 'H') && strchr(buf, 'C'),
			       "stopped member saw %s", buf);
		else
			CHECK_STREQ(buf, "E");
	}
}

static const struct t_case cases[] = {
	{"stop_and_continue", case_stop_and_continue},
	{"stop_unreported_without_wuntraced", case_stop_unreported_without_wuntraced},
	{"cont_while_blocked", case_cont_while_blocked},
	{"group_count_after_reparent", case_group_count_after_reparent},
	{"orphaned_group_woken", case_orphaned_group_woken},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
