// The soft-update knobs from user space: every debug counter and limit is
// there as a read-write integer, the limits start where the kernel sets
// them, writes by the superuser stick and are refused to others, and the
// mount-time recount switch of UFS is off by default.

#include <errno.h>
#include <string.h>
#include <sys/sysctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

static int get_int(const char *name, int *v)
{
	size_t len = sizeof *v;
	int r = sysctlbyname(name, v, &len, NULL, 0);
	if (r == 0 && len != sizeof *v)
		return -1;
	return r;
}

static int set_int(const char *name, int v)
{
	return sysctlbyname(name, NULL, NULL, &v, sizeof v);
}

static const char *const knobs[] = {
    "debug.max_softdeps",    "debug.tickdelay",       "debug.maxindirdeps",
    "debug.worklist_push",   "debug.blk_limit_push",  "debug.ino_limit_push",
    "debug.blk_limit_hit",   "debug.ino_limit_hit",   "debug.sync_limit_hit",
    "debug.indir_blk_ptrs",  "debug.inode_bitmap",    "debug.direct_blk_ptrs",
    "debug.dir_entry",       "vfs.ffs.compute_summary_at_mount",
};

static void case_defaults(void)
{
	int v;
	CHECK_OK(get_int("debug.tickdelay", &v));
	CHECK_EQ(v, 2);
	CHECK_OK(get_int("debug.maxindirdeps", &v));
	CHECK_EQ(v, 50);
	CHECK_OK(get_int("vfs.ffs.compute_summary_at_mount", &v));
	CHECK_EQ(v, 0);
	int maxsd;
	CHECK_OK(get_int("debug.max_softdeps", &maxsd));
	CHECK(maxsd > 0 && maxsd % 4 == 0);
}

// Each knob takes a new value from the superuser and gives it back; an
// ordinary user may read but not write.
static void case_writes(void)
{
	for (unsigned i = 0; i < sizeof knobs / sizeof knobs[0]; i++) {
		int old, v;
		T_REQUIRE(get_int(knobs[i], &old) == 0);
		CHECK_OK(set_int(knobs[i], old + 3));
		CHECK_OK(get_int(knobs[i], &v));
		CHECKF(v == old + 3, "%s: %d after writing %d", knobs[i], v, old + 3);
		pid_t pid = fork();
		if (pid == 0) {
			setuid(1001);
			int u;
			int ok = get_int(knobs[i], &u) == 0 && u == old + 3 &&
				 set_int(knobs[i], old) == -1 && errno == EPERM;
			_exit(ok ? 0 : 1);
		}
		int st = -1;
		waitpid(pid, &st, 0);
		CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "%s: user access", knobs[i]);
		CHECK_OK(set_int(knobs[i], old));
	}
}

static const struct t_case cases[] = {
    {"defaults", case_defaults},
    {"writes", case_writes},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
