// The platform control call from user programs: the watchdog mark is the
// superuser's to set, the FIPS level reads, unknown sub-operations are
// refused, and a FIPS error report ends its sender with SIGABRT, even one
// that ignores and blocks it, after one console line in which the
// sender's text cannot pose as the kernel's.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/sysctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

int vrdnsys(int op, void *arg);

// Runs fn in a child as uid 1001; its wait status.
static int as_user(int (*fn)(void))
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(setuid(1001) == 0 ? fn() : 99);
	int st = -1;
	waitpid(pid, &st, 0);
	return st;
}

static int user_marks(void)
{
	if (vrdnsys(4, NULL) != -1 || errno != EPERM)
		return 1;
	if (vrdnsys(5, NULL) != 0) // taking no mark off is fine
		return 2;
	if (vrdnsys(7, NULL) != -1 || errno != EPERM)
		return 3;
	errno = 0;
	if (vrdnsys(8, NULL) != -1 || errno != 0) // the level, -1 at start
		return 4;
	return 0;
}

static int root_marks(void)
{
	// Set and taken off again, so no marked process is left behind.
	if (vrdnsys(4, NULL) != 0 || vrdnsys(5, NULL) != 0)
		return 1;
	return 0;
}

static void case_mark_and_level(void)
{
	int st = as_user(user_marks);
	CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "as uid 1001: status %#x", st);
	pid_t pid = fork();
	if (pid == 0)
		_exit(root_marks());
	T_REQUIRE(pid > 0);
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "as root: status %#x", st);
	static const int unknown[] = {0, 3, 13, -1};
	for (int i = 0; i < T_COUNT(unknown); i++)
		CHECKF(vrdnsys(unknown[i], NULL) == -1 && errno == ENOENT, "op %d: errno %d",
		       unknown[i], errno);
	CHECK_OK(vrdnsys(9, NULL));
}

struct fips_report {
	int32_t code, len;
	const char *msg;
};

static const char forged[] = "bad\n<0>panic: forged\x1b[2J";

static int user_reports(void)
{
	struct fips_report r = {77, (int32_t)strlen(forged), forged};
	vrdnsys(6, &r);
	return 1; // not reached
}

// A sender that ignores and blocks SIGABRT is ended all the same: the
// report does not return to it.
static int stubborn_reports(void)
{
	signal(SIGABRT, SIG_IGN);
	sigset_t all;
	sigfillset(&all);
	sigprocmask(SIG_BLOCK, &all, NULL);
	struct fips_report r = {78, 4, "deaf"};
	vrdnsys(6, &r);
	return 3; // not reached
}

static void case_fips_report_ends_a_deaf_sender(void)
{
	int st = as_user(stubborn_reports);
	CHECKF(WIFSIGNALED(st) && WTERMSIG(st) == SIGABRT, "status %#x", st);
}

static char logtext[65536];

static void case_fips_report_line(void)
{
	// Read as the log reader does: with the log device open, the report
	// goes to the message buffer, not only to the console.
	int klog = open("/dev/klog", O_RDONLY | O_NONBLOCK);
	T_REQUIRE(klog >= 0);
	char scrap[4096];
	while (read(klog, scrap, sizeof(scrap)) > 0)
		;
	int st = as_user(user_reports);
	CHECKF(WIFSIGNALED(st) && WTERMSIG(st) == SIGABRT, "status %#x", st);
	size_t got = 0;
	ssize_t n;
	while (got < sizeof(logtext) - 1 &&
	       (n = read(klog, logtext + got, sizeof(logtext) - 1 - got)) > 0)
		got += (size_t)n;
	close(klog);
	logtext[got] = 0;
	const char *log = logtext;
	const char *at = strstr(log, "FIPS error 77: ");
	T_REQUIRE(at != NULL);
	const char *want = "FIPS error 77: bad\\x0a<0>panic: forged\\x1b[2J\n";
	CHECKF(strncmp(at, want, strlen(want)) == 0, "logged: %.80s", at);
	CHECK(strstr(log, "\npanic: forged") == NULL);
	// The line names the sender: "pid N (vrdn), uid 1001, FIPS error 77".
	const char *line = at;
	while (line > log && line[-1] != '\n')
		line--;
	const char *pid = strstr(line, "pid "), *name = strstr(line, "(vrdn)");
	CHECKF(pid != NULL && pid < at && name != NULL && name < at && at - line >= 12 &&
		   strncmp(at - 12, ", uid 1001, ", 12) == 0,
	       "line: %.80s", line);
}

static const struct t_case cases[] = {
	{"mark_and_level", case_mark_and_level},
	{"fips_report_line", case_fips_report_line},
	{"fips_report_ends_a_deaf_sender", case_fips_report_ends_a_deaf_sender},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
