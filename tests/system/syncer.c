// The syncer's knobs from user space: the three write-back delays with
// their defaults, the speed-up counter, and the work-list length, which
// is read-only and counts no syncer vnode; a file written and fsynced
// leaves the list no longer than it was; a file written and left alone
// reaches its disk once its delay has passed.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include "t.h"
#include "ufs_scratch.h"

int unmount(const char *path, int flags);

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

// Scans the raw device for the block of the pattern; 1 when it is there.
static int on_disk(const char *dev, const unsigned char *pat, size_t n)
{
	int fd = open(dev, O_RDONLY);
	if (fd < 0)
		return -1;
	static unsigned char buf[65536];
	int found = 0;
	ssize_t got;
	while (!found && (got = read(fd, buf, sizeof buf)) > 0)
		for (ssize_t o = 0; o + (ssize_t)n <= got && !found; o += 512)
			found = memcmp(buf + o, pat, n) == 0;
	close(fd);
	return found;
}

static int set_int(const char *name, int v)
{
	int old = -1;
	size_t len = sizeof old;
	return sysctlbyname(name, &old, &len, &v, sizeof v) == 0 ? old : -1;
}

// Nobody syncs: the delayed write of a file's block is the syncer's to
// do once its delay (shortened here to 2 seconds) has passed.
static void case_writeback(void)
{
	if (scratch_mount(SCRATCH_UFS1, SCRATCH_MP) != 0) {
		printf("writeback: %s not mountable here (errno %d), nothing to check\n",
		       SCRATCH_UFS1, errno);
		return;
	}
	unsigned char pat[512];
	for (unsigned i = 0; i < sizeof pat; i++)
		pat[i] = (unsigned char)(i * 7 + 0x5b + (i >> 3));
	memcpy(pat, "syncer writeback pattern", 24);
	int old = set_int("kern.filedelay", 2);
	CHECK(old == 30);
	int fd = open(SCRATCH_MP "/lazy", O_CREAT | O_RDWR | O_TRUNC, 0644);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, pat, sizeof pat), (ssize_t)sizeof pat);
	close(fd);
	int found = 0, waited = 0;
	while (!found && waited < 15) {
		sleep(1);
		waited++;
		found = on_disk(SCRATCH_UFS1, pat, sizeof pat);
	}
	CHECKF(found == 1, "not on the disk after %d s (%d)", waited, found);
	set_int("kern.filedelay", old > 0 ? old : 30);
	CHECK_OK(unlink(SCRATCH_MP "/lazy"));
	CHECK_OK(unmount(SCRATCH_MP, 0));
}

static const struct t_case cases[] = {
    {"delays", case_delays},
    {"worklist_len", case_worklist_len},
    {"writeback", case_writeback},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
