// File-system information and control, directory reading and seeking,
// from user space: statfs by the superuser and by an ordinary user,
// fstatfs, getfsstat with room for fewer records than mounts, the old
// records (a long mount path cut to 79 characters), sync, quotactl and
// revoke of a terminal; lseek and olseek with their refusals;
// getdirentries' base offset and the old entry layout.

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"
#include "ufs_scratch.h"

int unmount(const char *path, int flags);
int nmount(struct iovec *iov, unsigned n, int flags);
#ifndef MNT_ASYNC
#define MNT_ASYNC 0x40   // writes go out asynchronously
#endif
int __sys_olseek(int fd, int32_t off, int whence);
int __sys_ogetdirentries(int fd, char *buf, unsigned count, long *basep);

static int mounts(void)
{
	return getfsstat(NULL, 0, MNT_NOWAIT);
}

static void case_statfs(void)
{
	scratch_enter(SCRATCH_UFS1);
	struct statfs sb, fsb;
	T_REQUIRE(statfs(".", &sb) == 0);
	CHECK_EQ(sb.f_version, 0x20030518);
	CHECK_EQ(sb.f_namemax, 255);
	CHECK_STREQ(sb.f_fstypename, "ufs");
	CHECK_STREQ(sb.f_mntonname, SCRATCH_MP);
	CHECK(sb.f_fsid.val[0] != 0 || sb.f_fsid.val[1] != 0);
	int fd = open(".", O_RDONLY);
	CHECK_OK(fstatfs(fd, &fsb));
	CHECK(fsb.f_blocks == sb.f_blocks && fsb.f_fsid.val[0] == sb.f_fsid.val[0]);
	CHECK_ERR(fstatfs(99, &fsb), EBADF);
	CHECK_ERR(statfs("nothere", &sb), ENOENT);
	// An ordinary user sees no file-system id.
	if (fork() == 0) {
		setuid(1001);
		struct statfs u;
		int ok = statfs(".", &u) == 0 && u.f_fsid.val[0] == 0 && u.f_fsid.val[1] == 0 &&
			 u.f_blocks == sb.f_blocks;
		_exit(ok ? 0 : 1);
	}
	int st;
	wait(&st);
	CHECK_EQ(st, 0);
	close(fd);
	sync();
	// Quotas are not kept here; the file system says so.
	CHECK_ERR(quotactl(".", 0, 0, NULL), EOPNOTSUPP);
	CHECK_ERR(quotactl("nothere", 0, 0, NULL), ENOENT);
	scratch_leave();
}

static void case_getfsstat(void)
{
	scratch_enter(SCRATCH_UFS2);
	int n = mounts();
	CHECK(n >= 3);   // the root, devfs, this one
	struct statfs all[16], two[2];
	T_REQUIRE(n <= 16);
	CHECK_EQ(getfsstat(all, sizeof(all), MNT_NOWAIT), n);
	int found = 0;
	for (int i = 0; i < n; i++)
		found += strcmp(all[i].f_mntonname, SCRATCH_MP) == 0;
	CHECK_EQ(found, 1);
	CHECK_EQ(getfsstat(two, sizeof(two) + 100, MNT_WAIT), 2);
	CHECK_STREQ(two[0].f_mntonname, all[0].f_mntonname);
	CHECK_STREQ(two[1].f_mntonname, all[1].f_mntonname);
	CHECK_ERR(getfsstat((void *)8, sizeof(all), MNT_NOWAIT), EFAULT);
	// The old records: room for one of 255 bytes counts and copies nothing.
	struct ostatfs old[16];
	memset(old, 0x5a, sizeof(old));
	CHECK_EQ(kestova4_getfsstat(old, 255, MNT_NOWAIT), n);
	CHECK_EQ((unsigned char)old[0].f_fstypename[0], 0x5a);
	CHECK_EQ(kestova4_getfsstat(old, sizeof(old), MNT_NOWAIT), n);
	// Without asking the file systems: what they stored last, as above.
	CHECK_EQ(getfsstat(all, sizeof(all), MNT_NOWAIT), n);
	for (int i = 0; i < n; i++) {
		// Counts above 2^31 - 1 are clamped there.
		uint64_t b = all[i].f_blocks > 0x7fffffff ? 0x7fffffff : all[i].f_blocks;
		CHECKF(strcmp(old[i].f_mntonname, all[i].f_mntonname) == 0 &&
			   old[i].f_blocks == (int32_t)b,
		       "old record %d: %s %d blocks, %llu", i, old[i].f_mntonname,
		       old[i].f_blocks, (unsigned long long)all[i].f_blocks);
	}
	scratch_leave();
}

// A mount path of 85 characters comes back cut to 79 in the old record.
static void case_old_records(void)
{
	scratch_enter(SCRATCH_UFS1);
	char path[128] = SCRATCH_MP "/";
	while (strlen(path) < 85)
		strcat(path, "m");
	T_REQUIRE(mkdir(path + strlen(SCRATCH_MP "/"), 0755) == 0);
	T_REQUIRE(scratch_mount(SCRATCH_UFS2, path) == 0);
	struct statfs sb;
	struct ostatfs osb;
	CHECK_OK(statfs(path, &sb));
	CHECK_EQ(strlen(sb.f_mntonname), 85);
	memset(&osb, 0x5a, sizeof(osb));
	CHECK_OK(kestova4_statfs(path, &osb));
	CHECK_EQ(strlen(osb.f_mntonname), 79);
	CHECK(memcmp(osb.f_mntonname, path, 79) == 0);
	CHECK_STREQ(osb.f_fstypename, "ufs");
	CHECK_STREQ(osb.f_mntfromname, SCRATCH_UFS2);
	CHECK_EQ(osb.f_blocks, (int32_t)sb.f_blocks);
	CHECK_EQ(osb.f_bsize, (int32_t)sb.f_bsize);
	CHECK_EQ(osb.f_ffree, (int32_t)sb.f_ffree);
	CHECK_EQ(osb.f_spare2, 0);
	CHECK_EQ(osb.f_spares1, 0);
	int fd = open(path, O_RDONLY);
	CHECK_OK(kestova4_fstatfs(fd, &osb));
	CHECK_EQ(strlen(osb.f_mntonname), 79);
	close(fd);
	CHECK_OK(unmount(path, 0));
	CHECK_OK(rmdir(path));
	scratch_leave();
}

static void case_revoke(void)
{
	int ctl = open("/dev/ptyq7", O_RDWR);
	T_REQUIRE(ctl >= 0);
	int term = open("/dev/ttyq7", O_RDWR);
	T_REQUIRE(term >= 0);
	CHECK_ERR(revoke("/data/big"), EINVAL);
	CHECK_ERR(revoke("/nonexistent"), ENOENT);
	if (fork() == 0) {
		setuid(1001);
		_exit(revoke("/dev/ttyq7") == -1 && errno == EPERM ? 0 : 1);
	}
	int st;
	wait(&st);
	CHECK_EQ(st, 0);
	CHECK_OK(revoke("/dev/ttyq7"));
	// The old descriptor is cut off.
	char c;
	CHECK(read(term, &c, 1) <= 0);
	struct statfs sb;
	CHECK_ERR(fstatfs(term, &sb), EBADF);
	close(term);
	close(ctl);
}

static void case_lseek(void)
{
	scratch_enter(SCRATCH_UFS1);
	int fd = open("README", O_RDONLY);
	T_REQUIRE(fd >= 0);
	struct stat sb;
	T_REQUIRE(fstat(fd, &sb) == 0);
	CHECK_EQ(lseek(fd, 10, SEEK_SET), 10);
	CHECK_EQ(lseek(fd, 5, SEEK_CUR), 15);
	CHECK_EQ(lseek(fd, -3, SEEK_END), sb.st_size - 3);
	CHECK_EQ(__sys_olseek(fd, -1, SEEK_END), (int)sb.st_size - 1);
	char c;
	CHECK_EQ(read(fd, &c, 1), 1);
	CHECK_EQ(c, '\n');
	CHECK_EQ(lseek(fd, 0x7fffffffffffffffLL, SEEK_SET), 0x7fffffffffffffffLL);
	CHECK_ERR(lseek(fd, 1, SEEK_CUR), EOVERFLOW);
	CHECK_ERR(lseek(fd, 0x7fffffffffffffffLL, SEEK_END), EOVERFLOW);
	CHECK_ERR(lseek(fd, -1, SEEK_SET), EINVAL);
	CHECK_ERR(lseek(fd, 0, 3), EINVAL);
	CHECK_ERR(lseek(99, 0, SEEK_SET), EBADF);
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	CHECK_ERR(lseek(p[0], 0, SEEK_SET), ESPIPE);
	// A device may use the whole range.
	int null = open("/dev/null", O_RDONLY);
	CHECK_EQ(lseek(null, -5, SEEK_SET), -5);
	close(fd);
	scratch_leave();
}

static void case_dirents(void)
{
	scratch_enter(SCRATCH_UFS1);
	int fd = open("dir", O_RDONLY);
	T_REQUIRE(fd >= 0);
	char buf[512], obuf[512];
	long base = -1;
	int n = getdirentries(fd, buf, sizeof(buf), &base);
	CHECK(n > 0);
	CHECK_EQ(base, 0);
	off_t after = lseek(fd, 0, SEEK_CUR);
	CHECK(after > 0);
	// The old layout of the same entries: a 16-bit name length at 6.
	CHECK_EQ(lseek(fd, 0, SEEK_SET), 0);
	base = -1;
	int on = __sys_ogetdirentries(fd, obuf, sizeof(obuf), &base);
	CHECK_EQ(on, n);
	CHECK_EQ(base, 0);
	for (int off = 0; off < n && off < on;) {
		uint16_t reclen, onamlen;
		memcpy(&reclen, buf + off + 4, 2);
		memcpy(&onamlen, obuf + off + 6, 2);
		CHECKF(onamlen == (unsigned char)buf[off + 7] &&
			   memcmp(buf + off + 8, obuf + off + 8, onamlen) == 0,
		       "entry at %d: old name length %u", off, onamlen);
		if (reclen == 0)
			break;
		off += reclen;
	}
	CHECK_ERR(__sys_ogetdirentries(fd, obuf, 65537, &base), EINVAL);
	int f = open("README", O_RDONLY);
	CHECK_ERR(getdirentries(f, buf, sizeof(buf), &base), EINVAL);
	CHECK_ERR(__sys_ogetdirentries(f, obuf, sizeof(obuf), &base), EINVAL);
	int w = open("README", O_WRONLY);
	CHECK_ERR(getdirentries(w, buf, sizeof(buf), &base), EBADF);
	close(w);
	close(f);
	close(fd);
	scratch_leave();
}

// The record of one mount point out of getfsstat's list.
static int listed(const char *on, int flags, struct statfs *out)
{
	struct statfs all[16];
	int n = getfsstat(all, sizeof(all), flags);
	for (int i = 0; i < n && i < 16; i++)
		if (strcmp(all[i].f_mntonname, on) == 0) {
			*out = all[i];
			return 0;
		}
	return -1;
}

// sync gives a mount back its async flag; getfsstat without asking the
// file systems reports what they stored at the last asking.
static void case_sync_and_stored(void)
{
	struct iovec iov[8] = {
	    {(void *)"fstype", 7}, {(void *)"ufs", 4},
	    {(void *)"fspath", 7}, {(void *)SCRATCH_MP, sizeof(SCRATCH_MP)},
	    {(void *)"from", 5},   {(void *)SCRATCH_UFS2, sizeof(SCRATCH_UFS2)},
	    {(void *)"async", 6},  {NULL, 0},
	};
	T_REQUIRE(nmount(iov, 8, 0) == 0);
	T_REQUIRE(chdir(SCRATCH_MP) == 0);
	struct statfs sb, l;
	CHECK_OK(statfs(".", &sb));
	CHECK(sb.f_flags & MNT_ASYNC);
	int fd = open("stored", O_CREAT | O_TRUNC | O_RDWR, 0644);
	T_REQUIRE(fd >= 0);
	static char chunk[16384];
	for (int i = 0; i < 2; i++)
		CHECK_EQ(write(fd, chunk, sizeof(chunk)), (ssize_t)sizeof(chunk));
	CHECK_OK(fsync(fd));
	close(fd);
	sync();
	CHECK_OK(listed(SCRATCH_MP, MNT_NOWAIT, &l));
	CHECK(l.f_flags & MNT_ASYNC);
	CHECKF(l.f_bfree == sb.f_bfree, "stored %lld, before %lld", (long long)l.f_bfree,
	       (long long)sb.f_bfree);
	CHECK_OK(listed(SCRATCH_MP, MNT_WAIT, &l));
	CHECKF(l.f_bfree < sb.f_bfree, "asked %lld, before %lld", (long long)l.f_bfree,
	       (long long)sb.f_bfree);
	CHECK_OK(unlink("stored"));
	scratch_leave();
}

static const struct t_case cases[] = {
    {"statfs", case_statfs},
    {"getfsstat", case_getfsstat},
    {"sync_and_stored", case_sync_and_stored},
    {"old_records", case_old_records},
    {"revoke", case_revoke},
    {"lseek", case_lseek},
    {"dirents", case_dirents},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
