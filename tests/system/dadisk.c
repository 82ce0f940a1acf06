// The "da" disk the memory SIM carries (the loader's da_image, made by
// mkda.py): raw reads of the pattern past the file system compared with
// the bytes the host wrote, a raw write read back, the UFS1 volume of
// makefs mounted from /dev/da0 and its files read, the disk's size, and
// the driver's and CAM's sysctls as they take and refuse values.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/sysctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "t.h"

int nmount(struct iovec *iov, unsigned n, int flags);
int unmount(const char *path, int flags);

#define MNT_RDONLY 0x1
#define MP "/da"
// The pattern fills the image from FS_BYTES to IMAGE_BYTES, and the volume lies below it, so raw
// writes must stay at or above FS_BYTES.
#define FS_BYTES (2 * 1024 * 1024)
#define IMAGE_BYTES (4 * 1024 * 1024)
// The third and fourth hex digits of each command give the size of the result: 4 bytes for an
// unsigned, 8 for an off_t. The variable passed must match.
#define DIOCGSECTORSIZE 0x40046480
#define DIOCGMEDIASIZE 0x40086481

static const char hello[] = "da0 carries a UFS1 volume made on the host\n";
// Scratch space shared by the cases. No transfer may exceed 65536 bytes.
static unsigned char buf[65536], want[65536];

// Each byte depends on its absolute disk offset. The o >> 9 term tells sectors apart: 512 * 7 is a
// multiple of 256, so without it all sectors would be alike. Offset 0 gives 0, offset 512 gives 1.
// The sequence repeats every 128 KiB.
static void pattern(long long off, unsigned char *out, int n)
{
	for (int i = 0; i < n; i++) {
		long long o = off + i;
		out[i] = (unsigned char)((o * 7 + (o >> 9)) & 0xff);
	}
}

static int open_disk(int flags)
{
	int fd = open("/dev/da0", flags);
	if (fd < 0)
		t_fail(__FILE__, __LINE__, "open /dev/da0: errno %d", errno);
	return fd;
}

static void case_raw_read(void)
{
	int fd = open_disk(O_RDONLY);
	T_REQUIRE(fd >= 0);
	// The start of the pattern, a single sector, a stretch in the middle, and the last 8 KiB,
	// ending exactly at the end of the disk.
	static const struct {
		long long off;
		int len;
	} rows[] = {{FS_BYTES, 65536}, {FS_BYTES + 512 * 3, 512},
		    {3 * 1024 * 1024 + 4096, 4096}, {IMAGE_BYTES - 8192, 8192}};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		CHECKF(pread(fd, buf, rows[i].len, rows[i].off) == rows[i].len, "read at %lld",
		       rows[i].off);
		pattern(rows[i].off, want, rows[i].len);
		CHECKF(memcmp(buf, want, rows[i].len) == 0, "bytes at %lld", rows[i].off);
	}
	// The UFS1 superblock where makefs put it.
	CHECK_EQ(pread(fd, buf, 1536, 8192), 1536);
	// Assembled from little-endian bytes 54 19 01 00. The cast keeps the top byte from being
	// shifted into an int's sign bit.
	unsigned magic = buf[1372] | buf[1373] << 8 | buf[1374] << 16 | (unsigned)buf[1375] << 24;
	CHECK_EQ(magic, 0x011954u);
	// At the end: nothing more.
	CHECK_EQ(pread(fd, buf, 512, IMAGE_BYTES), 0);
	off_t size = 0;
	unsigned ss = 0;
	CHECK_OK(ioctl(fd, DIOCGMEDIASIZE, &size));
	CHECK_EQ(size, (off_t)IMAGE_BYTES);
	CHECK_OK(ioctl(fd, DIOCGSECTORSIZE, &ss));
	CHECK_EQ(ss, 512u);
	close(fd);
}

static void case_raw_write(void)
{
	int fd = open_disk(O_RDWR);
	T_REQUIRE(fd >= 0);
	// Past the file system and clear of the ranges case_raw_read compares.
	long long off = 3 * 1024 * 1024 + 65536;
	for (int i = 0; i < 16384; i++)
		buf[i] = (unsigned char)(i ^ 0x5a);
	CHECK_EQ(pwrite(fd, buf, 16384, off), 16384);
	close(fd);
	fd = open_disk(O_RDWR);
	T_REQUIRE(fd >= 0);
	// Cleared so that a short read cannot pass on bytes left by an earlier case.
	memset(want, 0, sizeof(want));
	CHECK_EQ(pread(fd, want, 16384, off), 16384);
	CHECK(memcmp(buf, want, 16384) == 0);
	// The neighbours are untouched; then the pattern goes back.
	CHECK_EQ(pread(fd, buf, 512, off - 512), 512);
	pattern(off - 512, want, 512);
	CHECK(memcmp(buf, want, 512) == 0);
	// Later reads of this range expect the host's bytes, so they are restored once the comparison
	// with buf is done.
	pattern(off, want, 16384);
	CHECK_EQ(pwrite(fd, want, 16384, off), 16384);
	// A transfer that is no whole number of sectors is refused.
	CHECK_ERR(pread(fd, buf, 100, FS_BYTES), EINVAL);
	close(fd);
}

// nmount takes its options as name and value pairs of iovecs, with the closing NUL counted in each
// length. Three valued options and "ro" fill the eight entries exactly; another option needs a
// larger array.
static int do_mount(const char *dev)
{
	struct iovec iov[8];
	int n = 0;
// The name must be a string literal, since sizeof on a pointer would give the pointer's size.
// "fstype" gives 7, and the value "ufs" gives 4.
#define OPT(name, val)                                                                  \
	do {                                                                            \
		iov[n].iov_base = (void *)(name);                                       \
		iov[n++].iov_len = sizeof(name);                                        \
		iov[n].iov_base = (void *)(val);                                        \
		iov[n++].iov_len = strlen(val) + 1;                                     \
	} while (0)
	OPT("fstype", "ufs");
	OPT("fspath", MP);
	OPT("from", dev);
	// An option without a value still takes a pair, its second half NULL with length 0.
	iov[n].iov_base = (void *)"ro";
	iov[n++].iov_len = 3;
	iov[n].iov_base = NULL;
	iov[n++].iov_len = 0;
	return nmount(iov, (unsigned)n, MNT_RDONLY);
}

static void case_mount_ufs(void)
{
	int rc = do_mount("/dev/da0");
	// The comma expression reports errno only when the mount failed, then yields 0 so that
	// T_REQUIRE fails too.
	T_REQUIRE(rc == 0 || (t_fail(__FILE__, __LINE__, "mount: errno %d", errno), 0));
	int fd = open(MP "/hello.txt", O_RDONLY);
	CHECK(fd >= 0);
	if (fd >= 0) {
		memset(buf, 0, sizeof(buf));
		CHECK_EQ(read(fd, buf, sizeof(buf)), (ssize_t)strlen(hello));
		CHECK_STREQ((char *)buf, hello);
		close(fd);
	}
	fd = open(MP "/big.bin", O_RDONLY);
	CHECK(fd >= 0);
	if (fd >= 0) {
		long total = 0;
		int bad = 0;
		ssize_t got;
		// 150000 bytes arrive as three full reads and one of 30000 if none is short. An error also
		// ends the loop, and the total then shows it.
		while ((got = read(fd, buf, 40000)) > 0) {
			for (ssize_t i = 0; i < got; i++) {
				long o = total + i;
				if (buf[i] != (unsigned char)((o * 13 + (o >> 8)) & 0xff))
					bad++;
			}
			total += got;
		}
		CHECK_EQ(total, 150000L);
		CHECK_EQ(bad, 0);
		close(fd);
	}
	// Both files must be closed by now: an unforced unmount fails while files on the volume are
	// open.
	CHECK_OK(unmount(MP, 0));
}

static int set_int(const char *name, int v)
{
	return sysctlbyname(name, NULL, NULL, &v, sizeof(v));
}

// A failed read gives -1, which matches none of the fixed values expected below.
static int get_int(const char *name)
{
	int v = -1;
	size_t len = sizeof(v);
	if (sysctlbyname(name, &v, &len, NULL, 0) != 0)
		return -1;
	return v;
}

static void case_sysctls(void)
{
	const char *cmd = "kern.cam.da.0.minimum_cmd_size";
	int old = get_int(cmd);
	T_REQUIRE(old == 6 || (t_fail(__FILE__, __LINE__, "%s is %d", cmd, old), 0));
	// Value set, then value stored: sizes round up to the next of 6, 10, 12 and 16, and anything
	// larger becomes 16. So 11 is stored as 12 and 20 as 16.
	static const int rows[][2] = {{8, 10}, {11, 12}, {20, 16}, {3, 6}};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		CHECK_OK(set_int(cmd, rows[i][0]));
		CHECKF(get_int(cmd) == rows[i][1], "%d stored as %d", rows[i][0], get_int(cmd));
	}
	// The disk still reads with 16-byte CDBs.
	CHECK_OK(set_int(cmd, 16));
	int fd = open_disk(O_RDONLY);
	if (fd >= 0) {
		CHECK_EQ(pread(fd, buf, 4096, FS_BYTES), 4096);
		pattern(FS_BYTES, want, 4096);
		CHECK(memcmp(buf, want, 4096) == 0);
		close(fd);
	}
	// The setting lives in the kernel and outlasts this process, so the old value goes back.
	CHECK_OK(set_int(cmd, old));
	CHECK_EQ(get_int("kern.cam.da.retry_count"), 4);
	CHECK_EQ(get_int("kern.cam.da.default_timeout"), 60);
	const char *delay = "kern.cam.scsi_delay";
	int d = get_int(delay);
	// Two treatments of a low value: 50 is refused and leaves the delay as it was, while 0 is
	// accepted and stored as 100.
	CHECK_ERR(set_int(delay, 50), EINVAL);
	CHECK_EQ(get_int(delay), d);
	CHECK_OK(set_int(delay, 0));
	CHECK_EQ(get_int(delay), 100);
	CHECK_OK(set_int(delay, d));
}

static const struct t_case cases[] = {
    {"raw_read", case_raw_read},
    {"raw_write", case_raw_write},
    {"mount_ufs", case_mount_ufs},
    {"sysctls", case_sysctls},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
