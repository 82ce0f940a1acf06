// The processor-time limit from user space: reaching the soft limit sends
// SIGXCPU and lets the process go on (the limit moves on by 5 s);
// reaching the hard limit kills it without a warning signal.

#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

static volatile int xcpu;

static void on_xcpu(int sig)
{
	(void)sig;
	xcpu++;
}

static long cpu_ms(void)
{
	struct rusage ru;
	if (getrusage(RUSAGE_SELF, &ru) != 0)
		return -1;
	return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000L +
	       (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000;
}

// Spins until the signal came or the processor time passed limit_ms.
static void spin(long limit_ms)
{
	while (xcpu == 0 && cpu_ms() < limit_ms)
		;
}

// A child with the limits given that spins; its status, and through the
// pipe how many SIGXCPU it saw and its processor time then.
static int run_child(int64_t soft, int64_t hard, int *seen, long *at_ms)
{
	int fd[2];
	if (pipe(fd) != 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		close(fd[0]);
		struct sigaction sa;
		memset(&sa, 0, sizeof(sa));
		sa.sa_handler = on_xcpu;
		sigaction(SIGXCPU, &sa, NULL);
		struct rlimit rl = {soft, hard};
		if (setrlimit(RLIMIT_CPU, &rl) != 0)
			_exit(2);
		spin(4000);
		long v[2] = {xcpu, cpu_ms()};
		write(fd[1], v, sizeof(v));
		// Still running after the warning: a little more work.
		long until = v[1] + 200;
		while (cpu_ms() < until)
			;
		_exit(xcpu == 1 ? 0 : 3);
	}
	close(fd[1]);
	long v[2] = {0, 0};
	int status = -1;
	if (read(fd[0], v, sizeof(v)) != (ssize_t)sizeof(v))
		v[0] = -1;
	close(fd[0]);
	if (waitpid(pid, &status, 0) != pid)
		return -1;
	*seen = (int)v[0];
	*at_ms = v[1];
	return status;
}

// The warning at 1 s moves the limit to 6 s, past a hard limit of 2 s:
// the process lives on after it. A hard limit reached kills at once.
static void case_soft_and_hard_limits(void)
{
	static const struct {
		int64_t soft, hard;
		int killed; // 0: exits after one warning
	} rows[] = {
	    {1, RLIM_INFINITY, 0},
	    {1, 2, 0},
	    {1, 1, SIGKILL},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int seen = -2;
		long at = -2;
		int status = run_child(rows[i].soft, rows[i].hard, &seen, &at);
		if (rows[i].killed) {
			CHECKF(WIFSIGNALED(status) && WTERMSIG(status) == rows[i].killed,
			       "row %u: status 0x%x", i, status);
			CHECKF(seen == -1, "row %u: reported %d", i, seen); // no warning first
		} else {
			CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0,
			       "row %u: status 0x%x", i, status);
			CHECKF(seen == 1 && at >= 1000, "row %u: %d warnings at %ld ms", i,
			       seen, at);
		}
	}
}

static const struct t_case cases[] = {
	{"soft_and_hard_limits", case_soft_and_hard_limits},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
