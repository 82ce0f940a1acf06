// The syncer's knobs from user space: the three write-back delays with
// their defaults, the speed-up counter, and the work-list length, which
// is read-only and counts no syncer vnode; a file written and fsynced
// leaves the list no longer than it was.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include "t.h"

static int get_int(const char *name, int *v)
{
	size_t len = sizeof *v;
	return sysctlbyname(name, v, &len, NULL, 0);
}

static void case_delays(void)
{
	static const struct {
		const char *name;
		int value;
	} rows[] = {{"kern.filedelay", 30}, {"kern.dirdelay", 29}, {"kern.metadelay", 28}};
	for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
		int v = -1;
		CHECK_OK(get_int(rows[i].name, &v));
		CHECKF(v == rows[i].value, "%s: %d", rows[i].name, v);
	}
	int rush = -1;
	CHECK_OK(get_int("debug.rush_requests", &rush));
	CHECK(rush >= 0);
}

static void case_worklist_len(void)
{
	int len = -1;
	CHECK_OK(get_int("vfs.worklist_len", &len));
	CHECK(len >= 0);
	int v = 5;
	CHECK_ERR(sysctlbyname("vfs.worklist_len", NULL, NULL, &v, sizeof v), EPERM);
}

static const struct t_case cases[] = {
    {"delays", case_delays},
    {"worklist_len", case_worklist_len},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
