// The test driver behind t.h.

#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

// Runs each selected test case in a forked child and turns its exit status into one result line.
// In the child, t_fail keeps the first failure in why, and t_end or t_skip sends the text through
// a pipe and exits with 0, 1 or 77. The parent drains the pipe, then waits for the child and
// prints the verdict. A failed case makes t_main return 1.
static char why[200];
static int failed;

void t_fail(const char *file, int line, const char *fmt, ...)
{
	// Later failures are counted but do not replace the first message.
	if (failed++ > 0)
		return;
	const char *base = strrchr(file, '/');
	int n = snprintf(why, sizeof(why), "%s:%d: ", base ? base + 1 : file, line);
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(why + n, sizeof(why) - (size_t)n, fmt, ap);
	va_end(ap);
}

int t_failed(void)
{
	return failed != 0;
}

// The case's verdict travels in its exit status, its reason in a pipe.
static int report_fd = -1;
#define T_SKIP_STATUS 77

void t_skip(const char *fmt, ...)
{
	char reason[sizeof(why)];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(reason, sizeof(reason), fmt, ap);
	va_end(ap);
	if (report_fd >= 0)
		write(report_fd, reason, strlen(reason));
	exit(T_SKIP_STATUS);
}

void t_end(void)
{
	if (failed && report_fd >= 0)
		write(report_fd, why, strlen(why));
	exit(failed ? 1 : 0);
}

static const char *progname(const char *argv0)
{
	const char *p = strrchr(argv0, '/');
	return p ? p + 1 : argv0;
}

int t_main(int argc, char **argv, const struct t_case *cases, int n)
{
	const char *prog = progname(argc > 0 ? argv[0] : "t");
	// A case name as the argument runs that case alone.
	const char *only = argc > 1 ? argv[1] : NULL;
	int bad = 0;
	for (int i = 0; i < n; i++) {
		if (only != NULL && strcmp(only, cases[i].name) != 0)
			continue;
		int fds[2];
		if (pipe(fds) != 0) {
			printf("FAIL %s.%s: pipe: %s\n", prog, cases[i].name, strerror(errno));
			bad++;
			continue;
		}
		fflush(stdout);
		pid_t pid = fork();
		if (pid == 0) {
			close(fds[0]);
			report_fd = fds[1];
			// A program the case execs must not keep the pipe open, or the parent would go on
			// waiting for the end of file.
			fcntl(report_fd, F_SETFD, FD_CLOEXEC);
			struct itimerval it = {{0, 0}, {T_CASE_SECONDS, 0}};
			setitimer(ITIMER_REAL, &it, NULL);
			cases[i].fn();
			t_end();
		}
		// The parent's own write end must go, or the read below would never see end of file.
		close(fds[1]);
		if (pid < 0) {
			close(fds[0]);
			printf("FAIL %s.%s: fork: %s\n", prog, cases[i].name, strerror(errno));
			bad++;
			continue;
		}
		char msg[sizeof(why)];
		size_t len = 0;
		for (;;) {
			// One byte stays free for the terminator set below.
			ssize_t r = read(fds[0], msg + len, sizeof(msg) - 1 - len);
			if (r > 0) {
				len += (size_t)r;   // a reason that fills the buffer still counts
				if (len < sizeof(msg) - 1)
					continue;
			}
			if (r < 0 && errno == EINTR)
				continue;
			break;
		}
		msg[len] = 0;
		close(fds[0]);
		int status = 0;
		pid_t w;
		// A signal can interrupt the wait; without the retry the case would be reported as a
		// failed wait.
		while ((w = waitpid(pid, &status, 0)) < 0 && errno == EINTR)
			;
		if (w != pid) {
			printf("FAIL %s.%s: wait: %s\n", prog, cases[i].name, strerror(errno));
			bad++;
		} else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
			printf("ok %s.%s\n", prog, cases[i].name);
		} else if (WIFEXITED(status) && WEXITSTATUS(status) == T_SKIP_STATUS) {
			printf("skip %s.%s: %s\n", prog, cases[i].name, msg);
		} else {
			bad++;
			// An exit with status 3 and no text shows as 0x300, the raw wait status.
			if (WIFSIGNALED(status))
				printf("FAIL %s.%s: killed by signal %d%s\n", prog, cases[i].name,
				       WTERMSIG(status),
				       WTERMSIG(status) == SIGALRM ? " (timed out)" : "");
			else if (len > 0)
				printf("FAIL %s.%s: %s\n", prog, cases[i].name, msg);
			else
				printf("FAIL %s.%s: exit status 0x%x\n", prog, cases[i].name,
				       status);
		}
	}
	fflush(stdout);
	return bad == 0 ? 0 : 1;
}
