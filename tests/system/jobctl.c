// Job control from user space: stops by SIGSTOP and SIGTSTP reported
// with WUNTRACED (and only then), continuing reported with WCONTINUED,
// a stopped process killed, and SIGCONT continuing a process that blocks
// it (the signal then stays pending); orphaned groups, SA_NOCLDSTOP,
// signals sent to a stopped process, and a session leader's exit hanging
// up its terminal's foreground job.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <poll.h>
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

// A child that waits for its input to end (or execs the sleeper first).
static pid_t waiter(int *in, int exec_it, int own_session)
{
	int p[2], ready[2];
	if (pipe(p) != 0 || pipe(ready) != 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(p[0], 0);
		close(p[1]);
		if (own_session)
			setsid();
		write(ready[1], "r", 1);
		if (exec_it) {
			char *argv[] = {"procsleep", NULL};
			execve("/bin/procsleep", argv, NULL);
		}
		char c;
		read(0, &c, 1);
		_exit(0);
	}
	char c;
	read(ready[0], &c, 1);
	close(ready[0]);
	close(ready[1]);
	close(p[0]);
	*in = p[1];
	return pid;
}

// setsid and setpgid rules, in a session of the child's own: the first
// step that went wrong.
static int group_steps(void)
{
	pid_t me = getpid();
	if (setsid() != me || getsid(0) != me || getpgrp() != me || getpgid(0) != me)
		return 1;
	if (setsid() != -1 || errno != EPERM)
		return 2;
	if (setpgid(0, -1) != -1 || errno != EINVAL)
		return 3;
	if (setpgid(99999, 0) != -1 || errno != ESRCH || getpgid(99999) != -1 ||
	    errno != ESRCH || getsid(99999) != -1 || errno != ESRCH)
		return 4;
	if (setpgid(1, 0) != -1 || errno != ESRCH) // not a descendant
		return 5;
	if (setpgid(0, 0) != -1 || errno != EPERM) // a session leader stays
		return 6;
	int in;
	pid_t a = waiter(&in, 0, 0);
	if (setpgid(a, a) != 0 || getpgid(a) != a || setpgid(a, a) != 0)
		return 7;
	if (setpgid(a, me) != 0 || getpgid(a) != me)
		return 8;
	if (setpgid(a, 77777) != -1 || errno != EPERM) // no such group
		return 9;
	close(in);
	waitpid(a, NULL, 0);
	// Once it has executed a program, a child stays where it is.
	pid_t b = waiter(&in, 1, 0);
	int r, i;
	for (i = 0; i < 100000 && (r = setpgid(b, b)) == 0; i++)
		sleep(0);
	int e = errno;
	close(in);
	waitpid(b, NULL, 0);
	if (r != -1 || e != EACCES)
		return 10;
	// A child in another session is out of reach.
	pid_t c = waiter(&in, 0, 1);
	r = setpgid(c, me);
	e = errno;
	close(in);
	waitpid(c, NULL, 0);
	if (r != -1 || e != EPERM)
		return 11;
	return 0;
}

static void case_group_calls(void)
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(group_steps());
	T_REQUIRE(pid > 0);
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "step %d went wrong (0x%x)",
	       WIFEXITED(status) ? WEXITSTATUS(status) : -1, status);
}

// A process alone in a session of its own is an orphaned group: the
// terminal stop signals are thrown away there, SIGSTOP is not.
static void case_orphan_drops_terminal_stops(void)
{
	static const int tstops[] = {SIGTSTP, SIGTTIN, SIGTTOU};
	for (int i = 0; i < T_COUNT(tstops); i++) {
		int ready[2];
		T_REQUIRE(pipe(ready) == 0);
		pid_t pid = fork();
		if (pid == 0) {
			setsid();
			write(ready[1], "r", 1);
			for (;;)
				pause();
		}
		T_REQUIRE(pid > 0);
		char c;
		CHECK_EQ(read(ready[0], &c, 1), 1);
		close(ready[0]);
		close(ready[1]);
		CHECK_OK(kill(pid, tstops[i]));
		CHECK_OK(kill(pid, SIGSTOP));
		int status = -1;
		CHECK_EQ(waitpid(pid, &status, WUNTRACED), pid);
		CHECKF(WIFSTOPPED(status) && WSTOPSIG(status) == SIGSTOP,
		       "signal %d: status 0x%x", tstops[i], status);
		kill(pid, SIGKILL);
		waitpid(pid, &status, 0);
	}
}


static volatile int chld_hits;
static void on_chld(int sig) { (void)sig; chld_hits++; }
static void on_alarm(int sig) { (void)sig; }

// A one-shot SIGALRM after the seconds given (0 disarms).
static void alarm_in(int seconds)
{
	struct itimerval it;
	memset(&it, 0, sizeof(it));
	it.it_value.tv_sec = seconds;
	setitimer(ITIMER_REAL, &it, NULL);
}

// A parent already asleep in a WCONTINUED wait hears of the continue that
// a third process sends (nothing else of the family changes meanwhile).
static void case_continue_wakes_waiting_parent(void)
{
	pid_t pid = sleeper();
	T_REQUIRE(pid > 0);
	setpgid(pid, pid);
	int status = -1;
	CHECK_OK(kill(pid, SIGSTOP));
	CHECK_EQ(waitpid(pid, &status, WUNTRACED), pid);
	pid_t helper = fork();
	if (helper == 0) {
		struct timespec ts = {0, 200 * 1000 * 1000};
		nanosleep(&ts, NULL);
		kill(pid, SIGCONT);
		for (;;)
			pause();
	}
	T_REQUIRE(helper > 0);
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_alarm;
	CHECK_OK(sigaction(SIGALRM, &sa, NULL));
	alarm_in(5);
	status = -1;
	CHECK_EQ(waitpid(pid, &status, WCONTINUED), pid);
	alarm_in(0);
	CHECKF(WIFCONTINUED(status), "status 0x%x", status);
	kill(helper, SIGKILL);
	kill(pid, SIGKILL);
	waitpid(helper, &status, 0);
	waitpid(pid, &status, 0);
}

// SA_NOCLDSTOP: a stopping child sends no SIGCHLD; without it, it does.
static void case_nocldstop(void)
{
	for (int quiet = 1; quiet >= 0; quiet--) {
		struct sigaction sa;
		memset(&sa, 0, sizeof(sa));
		sa.sa_handler = on_chld;
		sa.sa_flags = quiet ? SA_NOCLDSTOP : 0;
		CHECK_OK(sigaction(SIGCHLD, &sa, NULL));
		chld_hits = 0;
		pid_t pid = sleeper();
		T_REQUIRE(pid > 0);
		setpgid(pid, pid);
		CHECK_OK(kill(pid, SIGSTOP));
		int status = -1;
		CHECK_EQ(waitpid(pid, &status, WUNTRACED), pid);
		CHECK(WIFSTOPPED(status));
		CHECKF(chld_hits == (quiet ? 0 : 1), "SA_NOCLDSTOP %d: %d SIGCHLD", quiet,
		       chld_hits);
		kill(pid, SIGKILL);
		while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
			;
	}
}

// A default SIGCONT to a process that is not stopped does not end its
// sleep; a signal caught while stopped runs only once it is continued,
// and a default-fatal one sent while stopped kills it then.
static void case_signals_while_stopped(void)
{
	int r[2];
	T_REQUIRE(pipe(r) == 0);
	pid_t pid = fork();
	if (pid == 0) {
		close(r[0]);
		res_fd = r[1];
		signal(SIGHUP, note_hup);
		// pause ends on any signal that reaches it, restarted or not.
		pause();
		write(r[1], "P", 1);
		for (;;)
			pause();
	}
	T_REQUIRE(pid > 0);
	close(r[1]);
	struct timespec ts = {0, 100 * 1000 * 1000};
	nanosleep(&ts, NULL);
	CHECK_OK(kill(pid, SIGCONT));
	nanosleep(&ts, NULL);
	struct pollfd pf = {r[0], POLLIN, 0};
	CHECKF(poll(&pf, 1, 0) == 0, "SIGCONT ended the sleep");
	CHECK_OK(kill(pid, SIGHUP));
	char got[2] = {0, 0};
	CHECK_EQ(read(r[0], got, 1), 1);
	CHECK_EQ(read(r[0], got + 1, 1), 1);
	CHECKF(got[0] == 'H' && got[1] == 'P', "after SIGHUP: '%c%c'", got[0], got[1]);
	char c = 0;
	// Stopped: a caught SIGHUP waits for the continue, and so does the
	// death a default SIGTERM brings.
	int status = -1;
	CHECK_OK(kill(pid, SIGSTOP));
	CHECK_EQ(waitpid(pid, &status, WUNTRACED), pid);
	CHECK_OK(kill(pid, SIGHUP));
	nanosleep(&ts, NULL);
	CHECK_EQ(poll(&pf, 1, 0), 0);
	CHECK_OK(kill(pid, SIGCONT));
	c = 0;
	CHECK_EQ(read(r[0], &c, 1), 1);
	CHECKF(c == 'H', "the caught SIGHUP: '%c'", c);
	CHECK_OK(kill(pid, SIGSTOP));
	CHECK_EQ(waitpid(pid, &status, WUNTRACED), pid);
	CHECK_OK(kill(pid, SIGTERM));
	nanosleep(&ts, NULL);
	CHECK_EQ(waitpid(pid, &status, WNOHANG), 0);
	CHECK_OK(kill(pid, SIGCONT));
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM, "status 0x%x", status);
	close(r[0]);
}

#define TIOCSCTTY 0x20007461UL
#define TIOCSPGRP 0x80047476UL

// A session leader's exit hangs up the foreground group of its terminal
// and revokes the terminal: the job's handler runs, and the terminal it
// still holds reads nothing more.
static void case_leader_exit_hangs_up(void)
{
	int res[2];
	T_REQUIRE(pipe(res) == 0);
	pid_t leader = fork();
	T_REQUIRE(leader >= 0);
	if (leader == 0) {
		close(res[0]);
		int ctl = open("/dev/ptyr0", O_RDWR);
		int term = open("/dev/ttyr0", O_RDWR);
		if (ctl < 0 || term < 0 || setsid() < 0 || ioctl(term, TIOCSCTTY, 0) != 0)
			_exit(1);
		int go[2], ready[2];
		if (pipe(go) != 0 || pipe(ready) != 0)
			_exit(2);
		pid_t job = fork();
		if (job == 0) {
			setpgid(0, 0);
			close(ctl);
			close(go[1]);
			res_fd = res[1];
			signal(SIGHUP, note_hup);
			write(ready[1], "r", 1);
			char c;
			// End of file once the leader is gone.
			while (read(go[0], &c, 1) != 0)
				;
			ssize_t n = read(term, &c, 1);
			write(res[1], n == 0 ? "0" : n < 0 ? "e" : "d", 1);
			_exit(0);
		}
		setpgid(job, job);
		int fg = job;
		if (ioctl(term, TIOCSPGRP, &fg) != 0)
			_exit(3);
		char c;
		if (read(ready[0], &c, 1) != 1) // its handler is in place
			_exit(4);
		_exit(0);
	}
	close(res[1]);
	int st = -1;
	CHECK_EQ(waitpid(leader, &st, 0), leader);
	CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "leader status %#x", st);
	char buf[8] = {0};
	int n = 0, r;
	while (n < (int)sizeof(buf) - 1 &&
	       (r = (int)read(res[0], buf + n, sizeof(buf) - 1 - (size_t)n)) > 0)
		n += r;
	close(res[0]);
	CHECKF(n == 2 && buf[0] == 'H' && (buf[1] == '0' || buf[1] == 'e'),
	       "the job saw '%s'", buf);
}

// A process that stops itself is reported stopped once, like one stopped
// by another process.
static void case_self_stop_reported_once(void)
{
	for (int round = 0; round < 3; round++) {
		pid_t pid = fork();
		if (pid == 0) {
			setpgid(0, 0);
			kill(getpid(), round == 2 ? SIGTSTP : SIGSTOP);
			_exit(0);
		}
		T_REQUIRE(pid > 0);
		setpgid(pid, pid);
		int status = -1;
		CHECK_EQ(waitpid(pid, &status, WUNTRACED), pid);
		CHECKF(WIFSTOPPED(status), "round %d: 0x%x", round, status);
		struct timespec ts = {0, 50 * 1000 * 1000};
		nanosleep(&ts, NULL);
		int again = waitpid(pid, &status, WUNTRACED | WNOHANG);
		CHECKF(again == 0, "round %d: reported again (%d, 0x%x)", round, again, status);
		CHECK_OK(kill(pid, SIGCONT));
		CHECK_EQ(waitpid(pid, &status, 0), pid);
		CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "round %d: 0x%x", round,
		       status);
	}
}

// A stopped job whose parent moves to a session of its own has lost its
// last link to a parent in its session: it is orphaned, hung up and
// continued.
static void case_orphaned_by_setsid(void)
{
	int res[2];
	T_REQUIRE(pipe(res) == 0);
	pid_t mid = fork();
	if (mid == 0) {
		close(res[0]);
		pid_t job = fork();
		if (job == 0) {
			setpgid(0, 0);
			res_fd = res[1];
			signal(SIGHUP, note_hup);
			signal(SIGCONT, note_cont);
			kill(getpid(), SIGSTOP);
			write(res_fd, "E", 1);
			_exit(0);
		}
		setpgid(job, job);
		int st;
		if (waitpid(job, &st, WUNTRACED) != job || !WIFSTOPPED(st))
			_exit(1);
		if (setsid() < 0)
			_exit(2);
		if (waitpid(job, &st, 0) != job || !WIFEXITED(st))
			_exit(3);
		_exit(0);
	}
	T_REQUIRE(mid > 0);
	close(res[1]);
	int status = -1;
	CHECK_EQ(waitpid(mid, &status, 0), mid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "middle: 0x%x", status);
	char buf[16] = {0};
	int n = 0, r;
	while (n < (int)sizeof(buf) - 1 &&
	       (r = (int)read(res[0], buf + n, sizeof(buf) - 1 - (size_t)n)) > 0)
		n += r;
	close(res[0]);
	CHECKF(n == 3 && buf[2] == 'E' && strchr(buf, 'H') && strchr(buf, 'C'),
	       "the job saw '%s'", buf);
}

// fork() that waits out a full process table (EAGAIN, ENOMEM) for up to
// about five seconds, as a busy system's programs do.
static pid_t fork_waiting(void)
{
	pid_t c = -1;
	for (int tries = 0; tries < 5000; tries++) {
		if ((c = fork()) >= 0 || (errno != EAGAIN && errno != ENOMEM))
			break;
		struct timespec ts = {0, 1000000};
		nanosleep(&ts, NULL);
	}
	return c;
}

static volatile int reaped;
static void reap_all(int sig)
{
	(void)sig;
	int st;
	while (waitpid(-1, &st, WNOHANG) > 0)
		reaped++;
}

// Families that fork, exit and wait while they are stopped and continued
// over and over, and a parent that reaps from its SIGCHLD handler: every
// worker finishes its rounds and every child is reaped once.
static void case_stop_storm(void)
{
	enum { WORKERS = 12, ROUNDS = 40 };
	pid_t w[WORKERS];
	for (int i = 0; i < WORKERS; i++) {
		// The workers started first already fill the table.
		w[i] = fork_waiting();
		if (w[i] == 0) {
			struct sigaction sa;
			memset(&sa, 0, sizeof(sa));
			sa.sa_handler = reap_all;
			sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
			sigaction(SIGCHLD, &sa, NULL);
			for (int r = 0; r < ROUNDS; r++) {
				// Stopped families hold their zombies: the process
				// table (or the memory for stacks) can run short for
				// a while, as a busy system's does.
				pid_t c = fork_waiting();
				if (c == 0)
					_exit(r & 0x7f);
				if (c < 0)
					_exit(100);
			}
			while (reaped < ROUNDS) {
				struct timespec ts = {0, 1000000};
				nanosleep(&ts, NULL);
			}
			_exit(reaped == ROUNDS ? 0 : 101);
		}
		if (w[i] < 0) {
			// No worker outlives the case: the later programs meet
			// neither them nor a full table.
			int e = errno;
			for (int j = 0; j < i; j++) {
				kill(w[j], SIGKILL);
				while (waitpid(w[j], NULL, 0) < 0 && errno == EINTR)
					;
			}
			CHECKF(0, "fork of worker %d: %s", i, strerror(e));
			return;
		}
	}
	for (int k = 0; k < 300; k++) {
		pid_t t = w[k % WORKERS];
		kill(t, (k / WORKERS) % 2 ? SIGCONT : SIGSTOP);
		if (k % 7 == 0)
			sleep(0);
	}
	for (int i = 0; i < WORKERS; i++)
		kill(w[i], SIGCONT);
	for (int i = 0; i < WORKERS; i++) {
		int st = -1;
		pid_t got;
		while ((got = waitpid(w[i], &st, 0)) < 0 && errno == EINTR)
			;
		CHECK_EQ(got, w[i]);
		CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "worker %d: 0x%x", i, st);
	}
}

// A pipeline's job: every member stops on one SIGTSTP to the group and is
// reported once by a wait on the group, then continued likewise.
static void case_group_stop_and_continue(void)
{
	enum { N = 3 };
	pid_t m[N];
	int ready[2];
	T_REQUIRE(pipe(ready) == 0);
	for (int i = 0; i < N; i++) {
		m[i] = fork();
		if (m[i] == 0) {
			setpgid(0, i == 0 ? 0 : m[0]);
			write(ready[1], "r", 1);
			for (;;)
				pause();
		}
		T_REQUIRE(m[i] > 0);
		setpgid(m[i], m[0]);
	}
	for (int i = 0; i < N; i++) {
		char c;
		CHECK_EQ(read(ready[0], &c, 1), 1);
	}
	pid_t pg = m[0];
	for (int step = 0; step < 2; step++) {
		CHECK_OK(kill(-pg, step == 0 ? SIGTSTP : SIGCONT));
		int seen = 0;
		for (int i = 0; i < N; i++) {
			int st = -1;
			pid_t got = waitpid(-pg, &st, step == 0 ? WUNTRACED : WCONTINUED);
			for (int j = 0; j < N; j++)
				if (got == m[j])
					seen |= 1 << j;
			CHECKF(step == 0 ? WIFSTOPPED(st) && WSTOPSIG(st) == SIGTSTP : WIFCONTINUED(st),
			       "step %d: pid %d status 0x%x", step, got, st);
		}
		CHECKF(seen == (1 << N) - 1, "step %d: reported %#x", step, seen);
		int st;
		CHECK_EQ(waitpid(-pg, &st, WNOHANG | WUNTRACED | WCONTINUED), 0);
	}
	CHECK_OK(kill(-pg, SIGKILL));
	for (int i = 0; i < N; i++)
		CHECK_EQ(waitpid(m[i], NULL, 0), m[i]);
	close(ready[0]);
	close(ready[1]);
}

static const struct t_case cases[] = {
	{"stop_and_continue", case_stop_and_continue},
	{"stop_unreported_without_wuntraced", case_stop_unreported_without_wuntraced},
	{"cont_while_blocked", case_cont_while_blocked},
	{"group_count_after_reparent", case_group_count_after_reparent},
	{"orphaned_group_woken", case_orphaned_group_woken},
	{"group_calls", case_group_calls},
	{"orphan_drops_terminal_stops", case_orphan_drops_terminal_stops},
	{"continue_wakes_waiting_parent", case_continue_wakes_waiting_parent},
	{"nocldstop", case_nocldstop},
	{"signals_while_stopped", case_signals_while_stopped},
	{"leader_exit_hangs_up", case_leader_exit_hangs_up},
	{"self_stop_reported_once", case_self_stop_reported_once},
	{"orphaned_by_setsid", case_orphaned_by_setsid},
	{"stop_storm", case_stop_storm},
	{"group_stop_and_continue", case_group_stop_and_continue},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
