// The vnode reclaim daemons' knobs from user space: the page flusher's
// switch takes 1 and 0 and ignores other values, its interval (refused
// below 0 and past what ticks can count) and the
// reclaimer's idle-pass counter read back, and an ordinary user may not
// change them.

#include <errno.h>
#include <string.h>
#include <sys/sysctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

static int get_int(const char *name, int *v)
{
	size_t len = sizeof *v;
	return sysctlbyname(name, v, &len, NULL, 0);
}

static int set_int(const char *name, int v)
{
	return sysctlbyname(name, NULL, NULL, &v, sizeof v);
}

static void case_defaults(void)
{
	int v = -1;
	CHECK_OK(get_int("vfs.vnlrumem_disable", &v));
	CHECK(v == 0);
	CHECK_OK(get_int("vfs.vnlrumem_intvl", &v));
	CHECK(v == 15);
	CHECK_OK(get_int("debug.vnlru_nowhere", &v));
	CHECK(v >= 0);
}

static void case_switch(void)
{
	static const struct {
		int write, want;
	} rows[] = {{1, 1}, {2, 1}, {1, 1}, {0, 0}, {2, 0}, {-1, 0}, {0, 0}};
	for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
		int v = -1;
		CHECK_OK(set_int("vfs.vnlrumem_disable", rows[i].write));
		CHECK_OK(get_int("vfs.vnlrumem_disable", &v));
		CHECKF(v == rows[i].want, "row %u: wrote %d, read %d", i, rows[i].write, v);
	}
	CHECK_OK(set_int("vfs.vnlrumem_intvl", 5));
	int v = -1;
	CHECK_OK(get_int("vfs.vnlrumem_intvl", &v));
	CHECK(v == 5);
	CHECK_OK(set_int("vfs.vnlrumem_intvl", 15));
}

// The interval counts seconds of sleep: 0 sleeps until woken; a negative
// one, or one whose ticks do not fit an int, is refused and the interval
// kept.
static void case_interval_bounds(void)
{
	// A day fits at any clock rate the kernel takes (at most 10000 Hz);
	// 2^31 - 1 seconds fit at none.
	static const struct {
		int write, error;
	} rows[] = {{0, 0}, {-1, EINVAL}, {-15, EINVAL}, {0x7fffffff, EINVAL}, {86400, 0}, {1, 0}};
	for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
		int before = -1, after = -1;
		CHECK_OK(get_int("vfs.vnlrumem_intvl", &before));
		int r = set_int("vfs.vnlrumem_intvl", rows[i].write), e = errno;
		CHECK_OK(get_int("vfs.vnlrumem_intvl", &after));
		if (rows[i].error == 0)
			CHECKF(r == 0 && after == rows[i].write, "row %u: %d, read %d", i, r, after);
		else
			CHECKF(r == -1 && e == rows[i].error && after == before,
			       "row %u: %d errno %d, read %d", i, r, e, after);
	}
	CHECK_OK(set_int("vfs.vnlrumem_intvl", 15));
}

static void case_user_refused(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1001) != 0)
			_exit(2);
		_exit(set_int("vfs.vnlrumem_disable", 1) == -1 && errno == EPERM ? 0 : 1);
	}
	int st = -1;
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	int v = -1;
	CHECK_OK(get_int("vfs.vnlrumem_disable", &v));
	CHECK(v == 0);
}

static const struct t_case cases[] = {
    {"defaults", case_defaults},
    {"switch", case_switch},
    {"interval_bounds", case_interval_bounds},
    {"user_refused", case_user_refused},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
