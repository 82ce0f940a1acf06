// The check-and-repair nodes under vfs.ffs from user space: the record's
// refusals (too long, wrong version, a bad descriptor, a descriptor on a
// file system that is not UFS, a read-only UFS mount), repairs of a file's
// link and block counts and of the free-inode total on the UFS2 scratch
// volume, and requests that would free what is already free or lies
// outside the volume, refused without changing anything; the totals and
// the flag word as the unmounted volume holds them. The nodes' fixed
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

// The primary UFS2 superblock as the raw device holds it (at 65536, or
// at 8192 where makefs put it): the five 64-bit totals at 1008
// (directories, free blocks, free inodes, free fragments, free clusters)
// and the flag word at 1312.
struct sbview {
	int64_t totals[5];
	uint32_t flags;
};

static int read_sb(struct sbview *v)
{
	static const long where[] = {65536, 8192};
	static unsigned char sb[8192];
	int fd = open(SCRATCH_UFS2, O_RDONLY);
	if (fd < 0)
		return -1;
	int found = -1;
	for (int i = 0; i < 2 && found != 0; i++) {
		uint32_t magic = 0;
		if (pread(fd, sb, sizeof sb, where[i]) == (ssize_t)sizeof sb)
			memcpy(&magic, sb + 1372, 4);
		if (magic == 0x19540119)
			found = 0;
	}
	close(fd);
	memcpy(v->totals, sb + 1008, sizeof v->totals);
	memcpy(&v->flags, sb + 1312, sizeof v->flags);
	return found;
}

// Each total node moves its own counter by the value and no other, and
// setflags sets bits with a positive size and clears them with 0, as the
// volume reads once unmounted; the opposite requests put it back.
static void case_totals_and_flags(void)
{
	static const struct {
		const char *node;
		int64_t delta;
	} rows[] = {{"adjndir", 3}, {"adjnbfree", 5}, {"adjnifree", 7},
		    {"adjnffree", 11}, {"adjnumclusters", 13}};
	struct sbview before, after;
	T_REQUIRE(read_sb(&before) == 0);
	for (int pass = 0; pass < 2; pass++) {
		scratch_enter(SCRATCH_UFS2);
		int fd = open(".", O_RDONLY);
		T_REQUIRE(fd >= 0);
		for (int i = 0; i < T_COUNT(rows); i++)
			CHECKF(cmd(rows[i].node, fd, pass == 0 ? rows[i].delta : -rows[i].delta, 0) == 0,
			       "%s", rows[i].node);
		CHECK_OK(cmd("setflags", fd, 0x20, pass == 0 ? 1 : 0));
		close(fd);
		scratch_leave();
		T_REQUIRE(read_sb(&after) == 0);
		for (int i = 0; i < T_COUNT(rows); i++)
			CHECKF(after.totals[i] == before.totals[i] + (pass == 0 ? rows[i].delta : 0),
			       "%s: %lld, was %lld", rows[i].node, (long long)after.totals[i],
			       (long long)before.totals[i]);
		CHECKF((after.flags & 0x20) == (pass == 0 ? 0x20u : 0u), "flags %#x", after.flags);
		CHECKF((after.flags & ~0x20u) == (before.flags & ~0x20u), "flags %#x, were %#x",
		       after.flags, before.flags);
	}
}

static const struct t_case cases[] = {
    {"numbers", case_numbers},
    {"refusals", case_refusals},
    {"repairs", case_repairs},
    {"totals_and_flags", case_totals_and_flags},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
