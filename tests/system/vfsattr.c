// Changing file attributes, size and synchronisation from user space on
// UFS: the path, no-follow and descriptor forms of chflags, chmod, chown
// and utimes, both numbers of lchown, truncate and its old forms with
// their refusals, and fsync on a read-only descriptor.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"
#include "ufs_scratch.h"

int __sys_lchown_alt(const char *path, int uid, int gid);
int __sys_otruncate(const char *path, int32_t len);
int __sys_oftruncate(int fd, int32_t len);
int fsync(int fd);

static struct stat st_of(const char *path)
{
	struct stat sb;
	memset(&sb, 0, sizeof(sb));
	lstat(path, &sb);
	return sb;
}

static int mkfile(const char *path, int mode)
{
	int fd = open(path, O_CREAT | O_TRUNC | O_RDWR, mode);
	if (fd >= 0)
		write(fd, "attributes\n", 11);
	return fd;
}

static void case_owner(void)
{
	scratch_enter(SCRATCH_UFS1);
	int fd = mkfile("own", 0644);
	T_REQUIRE(fd >= 0);
	CHECK_OK(chown("own", 5, 6));
	CHECK_OK(chown("own", -1, 7));   // the group alone
	CHECK(st_of("own").st_uid == 5 && st_of("own").st_gid == 7);
	CHECK_OK(chown("own", -1, -1));  // nothing
	CHECK(st_of("own").st_uid == 5 && st_of("own").st_gid == 7);
	CHECK_OK(fchown(fd, 8, 9));
	CHECK(st_of("own").st_uid == 8 && st_of("own").st_gid == 9);
	// lchown by both numbers changes the link, not its target.
	CHECK_OK(symlink("own", "ownlink"));
	CHECK_OK(lchown("ownlink", 11, 12));
	CHECK(st_of("ownlink").st_uid == 11 && st_of("own").st_uid == 8);
	CHECK_OK(__sys_lchown_alt("ownlink", 13, 14));
	CHECK(st_of("ownlink").st_uid == 13 && st_of("ownlink").st_gid == 14);
	CHECK_ERR(__sys_lchown_alt("nothere", 1, 1), ENOENT);
	// An ordinary user may not give a file away.
	CHECK_OK(fchown(fd, 1001, 20));
	if (fork() == 0) {
		setuid(1001);
		_exit(chown("own", 1002, 20) == -1 && errno == EPERM ? 0 : 1);
	}
	int st;
	wait(&st);
	CHECK_EQ(st, 0);
	close(fd);
	CHECK_OK(unlink("ownlink"));
	CHECK_OK(unlink("own"));
	scratch_leave();
}

static void case_mode(void)
{
	scratch_enter(SCRATCH_UFS2);
	int fd = mkfile("mode", 0600);
	T_REQUIRE(fd >= 0);
	CHECK_OK(chmod("mode", 0170777));   // the type bits are masked off
	CHECK_EQ(st_of("mode").st_mode, S_IFREG | 0777);
	CHECK_OK(fchmod(fd, 04751));
	CHECK_EQ(st_of("mode").st_mode, S_IFREG | 04751);
	CHECK_OK(symlink("mode", "modelink"));
	// The link's own mode changes (stat shows a link as 0777); the
	// target keeps its own.
	CHECK_OK(lchmod("modelink", 0700));
	CHECK_EQ(st_of("mode").st_mode, S_IFREG | 04751);
	CHECK_ERR(chmod("nothere", 0644), ENOENT);
	CHECK_ERR(fchmod(99, 0644), EBADF);
	close(fd);
	CHECK_OK(unlink("modelink"));
	CHECK_OK(unlink("mode"));
	scratch_leave();
}

static void case_flags(void)
{
	scratch_enter(SCRATCH_UFS1);
	int fd = mkfile("flags", 0644);
	T_REQUIRE(fd >= 0);
	CHECK_OK(chflags("flags", UF_NODUMP));
	CHECK_EQ(st_of("flags").st_flags, UF_NODUMP);
	CHECK_OK(fchflags(fd, UF_APPEND));
	CHECK_ERR(open("flags", O_WRONLY), EPERM);
	int afd = open("flags", O_WRONLY | O_APPEND);
	CHECK_OK(afd);
	close(afd);
	CHECK_OK(fchflags(fd, 0));
	CHECK_OK(symlink("flags", "flagslink"));
	CHECK_OK(lchflags("flagslink", UF_NODUMP));
	CHECK_EQ(st_of("flags").st_flags, 0);
	CHECK_EQ(st_of("flagslink").st_flags, UF_NODUMP);
	// Flags of device nodes are the superuser's.
	CHECK_OK(mknod("flagsdev", S_IFCHR | 0666, 0x99));
	CHECK_OK(chown("flagsdev", 1001, 20));
	CHECK_OK(chown("flags", 1001, 20));
	if (fork() == 0) {
		setuid(1001);
		int a = chflags("flagsdev", UF_NODUMP) == -1 && errno == EPERM;
		int b = chflags("flags", UF_NODUMP) == 0;
		int c = chflags("flags", SF_APPEND) == -1 && errno == EPERM;
		_exit(a && b && c ? 0 : 1);
	}
	int st;
	wait(&st);
	CHECK_EQ(st, 0);
	CHECK_OK(chflags("flagsdev", UF_NODUMP));
	close(fd);
	CHECK_OK(unlink("flagsdev"));
	CHECK_OK(unlink("flagslink"));
	CHECK_OK(unlink("flags"));
	scratch_leave();
}

static void case_times(void)
{
	scratch_enter(SCRATCH_UFS2);
	int fd = mkfile("times", 0644);
	T_REQUIRE(fd >= 0);
	struct timeval tv[2] = {{1500000000, 250000}, {1500000100, 999999}};
	CHECK_OK(utimes("times", tv));
	struct stat sb = st_of("times");
	CHECK(sb.st_atimespec.tv_sec == 1500000000 && sb.st_atimespec.tv_nsec == 250000000);
	CHECK(sb.st_mtimespec.tv_sec == 1500000100 && sb.st_mtimespec.tv_nsec == 999999000);
	// A modification time before the birth time moves the birth back.
	CHECK_EQ(sb.st_birthtimespec.tv_sec, 1500000100);
	struct timeval bad[][2] = {{{1, 1000000}, {1, 0}}, {{1, 0}, {1, -1}}};
	for (int i = 0; i < 2; i++)
		CHECK_ERR(utimes("times", bad[i]), EINVAL);
	CHECK_ERR(utimes("times", (void *)8), EFAULT);
	// Now, for both.
	CHECK_OK(utimes("times", NULL));
	sb = st_of("times");
	CHECK(sb.st_mtimespec.tv_sec >= 1577836800 && sb.st_atimespec.tv_sec >= 1577836800);
	struct timeval tv2[2] = {{1400000000, 0}, {1400000000, 0}};
	CHECK_OK(futimes(fd, tv2));
	CHECK_EQ(st_of("times").st_mtimespec.tv_sec, 1400000000);
	CHECK_OK(symlink("times", "timeslink"));
	CHECK_OK(lutimes("timeslink", tv));
	CHECK_EQ(st_of("timeslink").st_mtimespec.tv_sec, 1500000100);
	CHECK_EQ(st_of("times").st_mtimespec.tv_sec, 1400000000);
	// An ordinary user who may write the file may set it to now only.
	CHECK_OK(chmod("times", 0666));
	if (fork() == 0) {
		setuid(1001);
		int a = utimes("times", NULL) == 0;
		int b = utimes("times", tv) == -1 && errno == EPERM;
		_exit(a && b ? 0 : 1);
	}
	int st;
	wait(&st);
	CHECK_EQ(st, 0);
	close(fd);
	CHECK_OK(unlink("timeslink"));
	CHECK_OK(unlink("times"));
	scratch_leave();
}

static void case_truncate(void)
{
	scratch_enter(SCRATCH_UFS1);
	int fd = mkfile("size", 0644);
	T_REQUIRE(fd >= 0);
	CHECK_OK(truncate("size", 100000));
	CHECK_EQ(st_of("size").st_size, 100000);
	CHECK_OK(ftruncate(fd, 5));
	CHECK_EQ(st_of("size").st_size, 5);
	CHECK_OK(__sys_otruncate("size", 77));
	CHECK_EQ(st_of("size").st_size, 77);
	CHECK_OK(__sys_oftruncate(fd, 7));
	CHECK_EQ(st_of("size").st_size, 7);
	CHECK_ERR(truncate("size", -1), EINVAL);
	CHECK_ERR(truncate("nothere", -1), EINVAL);   // before the lookup
	CHECK_ERR(__sys_otruncate("size", (int32_t)0x80000000), EINVAL);
	CHECK_ERR(truncate("dir", 0), EISDIR);
	CHECK_ERR(truncate("nothere", 0), ENOENT);
	int ro = open("size", O_RDONLY);
	CHECK_ERR(ftruncate(ro, 0), EINVAL);
	CHECK_OK(fsync(ro));
	CHECK_ERR(fsync(99), EBADF);
	CHECK_ERR(truncate("/data/big", 0), EROFS);
	// The file's owner only: an ordinary user needs write access.
	if (fork() == 0) {
		setuid(1001);
		_exit(truncate("size", 0) == -1 && errno == EACCES ? 0 : 1);
	}
	int st;
	wait(&st);
	CHECK_EQ(st, 0);
	close(ro);
	close(fd);
	CHECK_OK(unlink("size"));
	scratch_leave();
}

static const struct t_case cases[] = {
    {"owner", case_owner},
    {"mode", case_mode},
    {"flags", case_flags},
    {"times", case_times},
    {"truncate", case_truncate},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
