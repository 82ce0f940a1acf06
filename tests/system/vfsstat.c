// File status and access queries from user space: the three status
// records (current, old 64-byte, nstat) of one file read by byte offset,
// the old record's clamping (16-bit ids, size -2 from 2^32 on), lstat
// against stat of a link, access against eaccess with the real and
// effective ids apart, ETXTBSY for a running program, and pathconf.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "t.h"
#include "ufs_scratch.h"

int __sys_ostat(const char *path, void *ub);
int __sys_olstat(const char *path, void *ub);
int __sys_nstat(const char *path, void *ub);
int __sys_nlstat(const char *path, void *ub);

static uint32_t u32(const unsigned char *b, int off)
{
	uint32_t v;
	memcpy(&v, b + off, 4);
	return v;
}

static uint16_t u16(const unsigned char *b, int off)
{
	uint16_t v;
	memcpy(&v, b + off, 2);
	return v;
}

static int64_t i64(const unsigned char *b, int off)
{
	int64_t v;
	memcpy(&v, b + off, 8);
	return v;
}

// The old and nstat records against the current one, field by field at
// the offsets of their layouts.
static void records(const char *path, int64_t want_osize)
{
	struct stat sb;
	T_REQUIRE(stat(path, &sb) == 0);
	unsigned char o[64], n[96], c[96];
	memset(o, 0xa5, sizeof(o));
	memset(n, 0xa5, sizeof(n));
	T_REQUIRE(__sys_ostat(path, o) == 0 && __sys_nstat(path, n) == 0);
	memcpy(c, &sb, sizeof(c));
	CHECK_EQ(u16(o, 0), sb.st_dev & 0xffff);
	CHECK_EQ(u32(o, 4), sb.st_ino);
	CHECK_EQ(u16(o, 8), sb.st_mode);
	CHECK_EQ(u16(o, 10), sb.st_nlink);
	CHECK_EQ(u16(o, 12), sb.st_uid & 0xffff);
	CHECK_EQ(u16(o, 14), sb.st_gid & 0xffff);
	CHECK_EQ(u16(o, 16), sb.st_rdev & 0xffff);
	CHECK_EQ((int32_t)u32(o, 20), want_osize);
	CHECK_EQ(u32(o, 24), sb.st_atimespec.tv_sec);
	CHECK_EQ(u32(o, 32), sb.st_mtimespec.tv_sec);
	CHECK_EQ(u32(o, 40), sb.st_ctimespec.tv_sec);
	CHECK_EQ(u32(o, 48), sb.st_blksize);
	CHECK_EQ(u32(o, 52), (uint32_t)sb.st_blocks);
	CHECK_EQ(u32(o, 56), sb.st_flags);
	CHECK_EQ(u32(o, 60), sb.st_gen);
	static const int ozero[][2] = {{2, 2}, {18, 2}, {28, 4}, {36, 4}, {44, 4}};
	for (unsigned i = 0; i < sizeof(ozero) / sizeof(ozero[0]); i++)
		for (int k = 0; k < ozero[i][1]; k++)
			CHECKF(o[ozero[i][0] + k] == 0, "old record byte %d: %#x", ozero[i][0] + k,
			       o[ozero[i][0] + k]);
	CHECK_EQ(u32(n, 0), sb.st_dev);
	CHECK_EQ(u32(n, 4), sb.st_ino);
	CHECK_EQ(u32(n, 8), sb.st_mode);
	CHECK_EQ(u32(n, 12), sb.st_nlink);
	CHECK_EQ(u32(n, 16), sb.st_uid);
	CHECK_EQ(u32(n, 20), sb.st_gid);
	CHECK_EQ(u32(n, 24), sb.st_rdev);
	CHECK_EQ(u32(n, 28), sb.st_atimespec.tv_sec);
	CHECK_EQ(u32(n, 32), sb.st_atimespec.tv_nsec);
	CHECK_EQ(u32(n, 36), sb.st_mtimespec.tv_sec);
	CHECK_EQ(u32(n, 40), sb.st_mtimespec.tv_nsec);
	CHECK_EQ(u32(n, 44), sb.st_ctimespec.tv_sec);
	CHECK_EQ(u32(n, 48), sb.st_ctimespec.tv_nsec);
	CHECK_EQ(i64(n, 52), sb.st_size);
	CHECK_EQ(i64(n, 60), sb.st_blocks);
	CHECK_EQ(u32(n, 68), sb.st_blksize);
	CHECK_EQ(u32(n, 72), sb.st_flags);
	CHECK_EQ(u32(n, 76), sb.st_gen);
	CHECK_EQ(u32(n, 80), (uint32_t)sb.st_birthtimespec.tv_sec);
	CHECK_EQ(u32(n, 84), (uint32_t)sb.st_birthtimespec.tv_nsec);
	CHECK_EQ(i64(n, 88), 0);
	CHECK_EQ(i64(c, 88), 0);
	CHECK_EQ(u32(c, 76), 0);
}

static void case_records(void)
{
	scratch_enter(SCRATCH_UFS1);
	int fd = open("st", O_CREAT | O_TRUNC | O_RDWR, 0644);
	T_REQUIRE(fd >= 0);
	CHECK_EQ(write(fd, "x", 1), 1);
	CHECK_OK(fchown(fd, 70000, 70001));
	records("st", 1);
	// 3 * 2^30 keeps its low 32 bits; from 2^32 on the old size is -2.
	CHECK_OK(ftruncate(fd, 3LL << 30));
	records("st", (int32_t)(3u << 30));
	CHECK_OK(ftruncate(fd, 1LL << 32));
	records("st", -2);
	CHECK_OK(ftruncate(fd, (1LL << 32) - 1));
	records("st", -1);
	close(fd);
	CHECK_OK(unlink("st"));
	scratch_leave();
	// A device node carries a device number; a UFS2 file a birth time.
	records("/dev/null", 0);
	scratch_enter(SCRATCH_UFS2);
	fd = open("st2", O_CREAT | O_TRUNC | O_RDWR, 0644);
	T_REQUIRE(fd >= 0);
	struct stat sb;
	CHECK_OK(fstat(fd, &sb));
	CHECK(sb.st_birthtimespec.tv_sec > 0);
	records("st2", 0);
	close(fd);
	CHECK_OK(unlink("st2"));
	scratch_leave();
}

static void case_links(void)
{
	unsigned char o[64], n[96];
	struct stat sb, lsb;
	CHECK_OK(stat("/lnk/abs", &sb));
	CHECK_OK(lstat("/lnk/abs", &lsb));
	CHECK(S_ISREG(sb.st_mode) && S_ISLNK(lsb.st_mode));
	CHECK_OK(__sys_olstat("/lnk/abs", o));
	CHECK(S_ISLNK(u16(o, 8)));
	CHECK_OK(__sys_nlstat("/lnk/abs", n));
	CHECK(S_ISLNK(u32(n, 8)));
	CHECK_OK(__sys_nstat("/lnk/abs", n));
	CHECK(S_ISREG(u32(n, 8)));
	CHECK_ERR(__sys_ostat("/lnk/dangling", o), ENOENT);
	CHECK_OK(__sys_olstat("/lnk/dangling", o));
	CHECK_ERR(__sys_nstat("/nonexistent", n), ENOENT);
	CHECK_ERR(__sys_ostat("/data/big", (void *)8), EFAULT);
}

// Real uid 1001, effective 0: the shape of a set-user-id program.
static void case_access(void)
{
	static const struct {
		const char *path;
		int mode, real, effective;
	} rows[] = {
	    {"/data/secret", F_OK, 0, 0},          // existence only
	    {"/data/secret", R_OK, EACCES, 0},
	    {"/data/big", R_OK, 0, 0},
	    {"/data/owned", R_OK, 0, 0},          // the real user owns it
	    {"/data/private/inside", R_OK, EACCES, 0},
	    {"/bin/probe", X_OK, 0, 0},
	    {"/data/big", X_OK, EACCES, 0},       // no execute bit; root passes
	    {"/data/owned", W_OK, EROFS, EROFS},
	    {"/nonexistent", F_OK, ENOENT, ENOENT},
	};
	T_REQUIRE(setresuid(1001, 0, 0) == 0);
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int a = access(rows[i].path, rows[i].mode) == 0 ? 0 : errno;
		int e = eaccess(rows[i].path, rows[i].mode) == 0 ? 0 : errno;
		CHECKF(a == rows[i].real && e == rows[i].effective, "%s %d: access %d eaccess %d",
		       rows[i].path, rows[i].mode, a, e);
	}
	// The credential came back: the effective id still reads the file.
	CHECK_EQ(geteuid(), 0);
	CHECK_OK(open("/data/secret", O_RDONLY));
}

// This program's own image is mapped as its text: writing it is refused
// before the (read-only) file system is asked.
static void case_text_busy(void)
{
	static const char self[] = "/bin/t/vfsstat";
	CHECK_ERR(access(self, W_OK), ETXTBSY);
	CHECK_ERR(eaccess(self, W_OK | R_OK), ETXTBSY);
	CHECK_ERR(truncate(self, 0), ETXTBSY);
	CHECK_OK(access(self, R_OK | X_OK));
	CHECK_ERR(access("/data/big", W_OK), EROFS);
}

static void case_pathconf(void)
{
	CHECK_EQ(pathconf("/data/big", 53), 0);
	scratch_enter(SCRATCH_UFS2);
	CHECK_EQ(pathconf("README", 4), 255);
	CHECK_EQ(pathconf("README", 1), 32767);
	CHECK_ERR(pathconf("README", 9999), EINVAL);
	CHECK_ERR(pathconf("nothere", 4), ENOENT);
	scratch_leave();
}

static const struct t_case cases[] = {
    {"records", case_records},
    {"links", case_links},
    {"access", case_access},
    {"text_busy", case_text_busy},
    {"pathconf", case_pathconf},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
