// The root as mount(8) changes it: mounted read-only at boot, updated to
// read-write with "mount -u -o rw /" (type and device taken from the
// mount), back to read-only and to read-write again (the second update
// meets the "ro" the first one left in the mount's options), and left
// read-only as it came. A cd9660 root stays read-only whatever is asked.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

#define MNT_RDONLY 0x1
#define MNT_ROOT 0x4000

static int run(char *const argv[])
{
	pid_t pid = fork();
	if (pid == 0) {
		execv(argv[0], argv);
		_exit(127);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}
#define MOUNT(...) run((char *const[]){"/sbin/mount", __VA_ARGS__, NULL})

static uint64_t root_flags(struct statfs *sf)
{
	memset(sf, 0, sizeof *sf);
	if (statfs("/", sf) != 0)
		return ~0ull;
	return sf->f_flags;
}

// Whether a file can be made, written, read back and removed on "/".
static int writable(void)
{
	int fd = open("/rootrw.tmp", O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return -errno;
	int ok = write(fd, "root rw\n", 8) == 8 && pread(fd, (char[8]){0}, 8, 0) == 8;
	close(fd);
	return unlink("/rootrw.tmp") == 0 && ok;
}

static void case_update(void)
{
	struct statfs sf;
	uint64_t f = root_flags(&sf);
	T_REQUIRE(f != ~0ull);
	CHECK(f & MNT_RDONLY);
	CHECK(f & MNT_ROOT);
	CHECK_EQ(writable(), -EROFS);
	if (strcmp(sf.f_fstypename, "cd9660") == 0) {
		MOUNT("-u", "-o", "rw", "/");
		CHECK(root_flags(&sf) & MNT_RDONLY);
		CHECK_EQ(writable(), -EROFS);
		return;
	}
	CHECK_STREQ(sf.f_fstypename, "ufs");
	char from[sizeof sf.f_mntfromname];
	memcpy(from, sf.f_mntfromname, sizeof from);
	CHECK_EQ(MOUNT("-u", "-o", "rw", "/"), 0);
	f = root_flags(&sf);
	CHECK(!(f & MNT_RDONLY));
	CHECK(f & MNT_ROOT);
	CHECK_STREQ(sf.f_mntfromname, from);
	CHECK_STREQ(sf.f_mntonname, "/");
	CHECK_EQ(writable(), 1);
	// Each way of asking, each after a read-only update left "ro" behind.
	static const char *const steps[][2] = {
	    {"-o", "ro"}, {"-o", "rw"}, {"-r", NULL}, {"-w", NULL}, {"-o", "ro"},
	};
	for (unsigned i = 0; i < sizeof steps / sizeof steps[0]; i++) {
		int ro = strcmp(steps[i][0], "-r") == 0 ||
			 (steps[i][1] != NULL && strcmp(steps[i][1], "ro") == 0);
		char *a = (char *)steps[i][0], *b = (char *)steps[i][1];
		int rc = b != NULL ? MOUNT("-u", a, b, "/") : MOUNT("-u", a, "/");
		CHECKF(rc == 0, "step %u: exit %d", i, rc);
		f = root_flags(&sf);
		CHECKF(!!(f & MNT_RDONLY) == ro, "step %u: flags %#llx", i, (unsigned long long)f);
		CHECKF(writable() == (ro ? -EROFS : 1), "step %u: writable %d", i, writable());
	}
}

static const struct t_case cases[] = {{"update", case_update}};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
