// The check-and-repair nodes under vfs.ffs from user space: the record's
// refusals (too long, wrong version, a bad descriptor, a descriptor on a
// file system that is not UFS, a read-only UFS mount), repairs of a file's
// link and block counts and of the free-inode total on the UFS2 scratch
// volume, and requests that would free what is already free or lies
// outside the volume, refused without changing anything. The nodes' fixed
// numbers are checked by name.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"
#include "ufs_scratch.h"

int fsync(int fd);
int nmount(struct iovec *iov, unsigned n, int flags);
int unmount(const char *path, int flags);

struct fsck_cmd {
	int32_t version;
	int32_t handle;
	int64_t value;
	int64_t size;
	int64_t spare;
};
_Static_assert(sizeof(struct fsck_cmd) == 32, "fsck record");

#define VERSION 0x19790518

static int cmd(const char *node, int fd, int64_t value, int64_t size)
{
	struct fsck_cmd c = {VERSION, fd, value, size, 0};
	char name[64];
	snprintf(name, sizeof name, "vfs.ffs.%s", node);
	return sysctlbyname(name, NULL, NULL, &c, sizeof c);
}

static void case_numbers(void)
{
	static const char *const names[] = {"adjrefcnt", "adjblkcnt", "freeblks", "freedirs",
					    "freefiles", "setflags", "adjndir", "adjnbfree",
					    "adjnifree", "adjnffree", "adjnumclusters"};
	for (int i = 0; i < 11; i++) {
		int mib[8];
		size_t len = 8;
		char name[64];
		snprintf(name, sizeof name, "vfs.ffs.%s", names[i]);
		CHECKF(sysctlnametomib(name, mib, &len) == 0 && len == 3 && mib[2] == i + 1,
		       "%s", names[i]);
	}
}

static void case_refusals(void)
{
	int fd = open("/", O_RDONLY);   // the root is ISO 9660
	T_REQUIRE(fd >= 0);
	struct fsck_cmd c = {VERSION, fd, 0, 0, 0};
	char longer[40] = {0};
	memcpy(longer, &c, sizeof c);
	CHECK_ERR(sysctlbyname("vfs.ffs.adjndir", NULL, NULL, longer, sizeof longer), 72);
	c.version = 0x19790519;
	CHECK_ERR(sysctlbyname("vfs.ffs.adjndir", NULL, NULL, &c, sizeof c), ERPCMISMATCH);
	CHECK_ERR(cmd("adjndir", 99, 0, 0), EBADF);
	CHECK_ERR(cmd("adjndir", fd, 0, 0), EINVAL);
	close(fd);
	// A read-only UFS mount.
	struct iovec iov[8] = {
	    {(void *)"fstype", 7}, {(void *)"ufs", 4},
	    {(void *)"fspath", 7}, {(void *)SCRATCH_MP, sizeof SCRATCH_MP},
	    {(void *)"from", 5},   {(void *)SCRATCH_UFS2, sizeof SCRATCH_UFS2},
	    {(void *)"ro", 3},     {NULL, 0},
	};
	T_REQUIRE(nmount(iov, 8, 0) == 0);
	fd = open(SCRATCH_MP, O_RDONLY);
	T_REQUIRE(fd >= 0);
	CHECK_ERR(cmd("adjnifree", fd, 1, 0), EROFS);
	close(fd);
	CHECK_OK(unmount(SCRATCH_MP, 0));
	// Only the superuser writes them.
	pid_t pid = fork();
	if (pid == 0) {
		setuid(1001);
		int f = open("/", O_RDONLY);
		_exit(cmd("adjndir", f, 0, 0) == -1 && errno == EPERM ? 0 : 1);
	}
	int st;
	waitpid(pid, &st, 0);
	CHECK_EQ(st, 0);
}

static void case_repairs(void)
{
	scratch_enter(SCRATCH_UFS2);
	int fd = open("repaired", O_CREAT | O_TRUNC | O_RDWR, 0644);
	T_REQUIRE(fd >= 0);
	static char data[8192];
	CHECK_EQ(write(fd, data, sizeof data), (ssize_t)sizeof data);
	CHECK_OK(fsync(fd));
	struct stat sb, now;
	CHECK_OK(fstat(fd, &sb));
	CHECK_OK(cmd("adjrefcnt", fd, (int64_t)sb.st_ino, 1));
	CHECK_OK(fstat(fd, &now));
	CHECK_EQ(now.st_nlink, sb.st_nlink + 1);
	CHECK_OK(cmd("adjrefcnt", fd, (int64_t)sb.st_ino, -1));
	CHECK_OK(cmd("adjblkcnt", fd, (int64_t)sb.st_ino, 8));
	CHECK_OK(fstat(fd, &now));
	CHECK_EQ(now.st_nlink, sb.st_nlink);
	CHECK_EQ(now.st_blocks, sb.st_blocks + 8);
	CHECK_OK(cmd("adjblkcnt", fd, (int64_t)sb.st_ino, -8));
	struct statfs before, after;
	CHECK_OK(fstatfs(fd, &before));
	CHECK_OK(cmd("adjnifree", fd, 1, 0));
	CHECK_OK(fstatfs(fd, &after));
	CHECK_EQ(after.f_ffree, before.f_ffree + 1);
	CHECK_OK(cmd("adjnifree", fd, -1, 0));
	CHECK_OK(cmd("setflags", fd, 0x20, 1));
	CHECK_OK(cmd("setflags", fd, 0x20, 0));
	// Out of the volume, or already free: refused, nothing changes.
	CHECK_ERR(cmd("adjrefcnt", fd, 1, 1), EINVAL);
	CHECK_ERR(cmd("adjrefcnt", fd, 0x7fffffff, 1), EINVAL);
	// A link count the field cannot hold, or below zero.
	CHECK_ERR(cmd("adjrefcnt", fd, (int64_t)sb.st_ino, 0x10000), EINVAL);
	CHECK_ERR(cmd("adjrefcnt", fd, (int64_t)sb.st_ino, 40000), EINVAL);
	CHECK_ERR(cmd("adjrefcnt", fd, (int64_t)sb.st_ino, -(int64_t)sb.st_nlink - 1), EINVAL);
	CHECK_OK(fstat(fd, &now));
	CHECK_EQ(now.st_nlink, sb.st_nlink);
	CHECK_ERR(cmd("freefiles", fd, 0x7fffffff, 1), EINVAL);
	CHECK_ERR(cmd("freefiles", fd, (int64_t)before.f_files - 1, 1), EINVAL);   // never used
	CHECK_ERR(cmd("freedirs", fd, -5, 2), EINVAL);
	CHECK_ERR(cmd("freeblks", fd, (int64_t)before.f_blocks * 8, 1), EINVAL);
	CHECK_ERR(cmd("freeblks", fd, -1, 1), EINVAL);
	CHECK_OK(cmd("freeblks", fd, 0, 0));    // an empty range does nothing
	CHECK_OK(cmd("adjndir", fd, 0, 0));
	CHECK_OK(fstatfs(fd, &after));
	CHECK_EQ(after.f_ffree, before.f_ffree);
	CHECK_EQ(after.f_bfree, before.f_bfree);
	close(fd);
	CHECK_OK(unlink("repaired"));
	scratch_leave();
}

static const struct t_case cases[] = {
    {"numbers", case_numbers},
    {"refusals", case_refusals},
    {"repairs", case_repairs},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
