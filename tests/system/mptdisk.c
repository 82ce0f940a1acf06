// SCSI disks on QEMU's mptsas1068 through the Fusion-MPT SIM, CAM and
// "da" (tests/system/mpt_boots.py writes /etc/mptdisk.mode):
// "units": several scsi-hd units and LUNs, each found with its size; raw
// reads and writes of user buffers that start inside a page (a segment per
// page) against the pattern of the 2 MiB disk, the write checked by the
// host in the image after QEMU exits.
// "root": the root file system is da0's; a file written and synced there
// is read back by the host from the image with sleuthkit.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include "t.h"

#define DIOCGSECTORSIZE 0x40046480
#define DIOCGMEDIASIZE 0x40086481
#define MIB (1024 * 1024)
#define PATTERN_DISK_BYTES (2 * MIB)
#define WRITE_AT (1 * MIB + 8192)
#define BIG (256 * 1024)

struct k_statfs {
	uint32_t f_version, f_type;
	uint64_t f_flags, f_bsize, f_iosize, f_blocks, f_bfree;
	int64_t f_bavail;
	uint64_t f_files;
	int64_t f_ffree;
	uint64_t f_syncwrites, f_asyncwrites, f_syncreads, f_asyncreads, f_spare[10];
	uint32_t f_namemax;
	uint32_t f_owner;
	int32_t f_fsid[2];
	char f_charspare[80], f_fstypename[16], f_mntfromname[88], f_mntonname[88];
};
int statfs(const char *path, struct k_statfs *buf);
int fsync(int fd);
int nmount(struct iovec *iov, unsigned n, int flags);

#define MNT_RDONLY 0x1
#define MNT_UPDATE 0x10000

static char mode[16];
static unsigned char space[BIG + 2 * 4096], want[BIG];

static void load_mode(void)
{
	int fd = open("/etc/mptdisk.mode", O_RDONLY);
	if (fd < 0)
		return;
	ssize_t n = read(fd, mode, sizeof(mode) - 1);
	mode[n > 0 ? n : 0] = 0;
	char *nl = strchr(mode, '\n');
	if (nl != NULL)
		*nl = 0;
	close(fd);
}

static int is_mode(const char *m)
{
	if (strcmp(mode, m) == 0)
		return 1;
	printf("mptdisk: not a \"%s\" boot, not checked\n", m);
	return 0;
}

static void pattern(long long off, unsigned char *out, int n)
{
	for (int i = 0; i < n; i++) {
		long long o = off + i;
		out[i] = (unsigned char)((o * 7 + (o >> 9)) & 0xff);
	}
}

// The unit whose size is that of the pattern disk, or -1.
static int pattern_unit(void)
{
	for (int u = 0; u < 8; u++) {
		char name[16];
		snprintf(name, sizeof name, "/dev/da%d", u);
		int fd = open(name, O_RDONLY);
		if (fd < 0)
			continue;
		long long size = 0;
		int ok = ioctl(fd, DIOCGMEDIASIZE, &size) == 0;
		close(fd);
		if (ok && size == PATTERN_DISK_BYTES)
			return u;
	}
	return -1;
}

static void case_units(void)
{
	if (!is_mode("units"))
		return;
	int found = 0;
	for (int u = 0; u < 8; u++) {
		char name[16];
		snprintf(name, sizeof name, "/dev/da%d", u);
		int fd = open(name, O_RDONLY);
		if (fd < 0) {
			CHECKF(errno == ENOENT, "%s: errno %d", name, errno);
			continue;
		}
		long long size = 0;
		unsigned sector = 0;
		CHECK_OK(ioctl(fd, DIOCGMEDIASIZE, &size));
		CHECK_OK(ioctl(fd, DIOCGSECTORSIZE, &sector));
		CHECK_EQ(sector, 512u);
		printf("@mpt unit da%d %lld\n", u, size);
		// The last sector reads; past it nothing.
		CHECK_EQ(pread(fd, want, 512, size - 512), 512);
		CHECK_EQ(pread(fd, want, 512, size), 0);
		close(fd);
		found++;
	}
	CHECK(found >= 3);
}

// Buffers starting 512 bytes before a page end: 64 KiB spans 17 pages.
static void case_fragmented(void)
{
	if (!is_mode("units"))
		return;
	int u = pattern_unit();
	T_REQUIRE(u >= 0 || (t_fail(__FILE__, __LINE__, "no 2 MiB unit"), 0));
	char name[16];
	snprintf(name, sizeof name, "/dev/da%d", u);
	int fd = open(name, O_RDWR);
	T_REQUIRE(fd >= 0);
	unsigned char *odd = space + (4096 - ((unsigned long)space & 4095)) + 4096 - 512;
	static const struct {
		long long off;
		int len;
	} rows[] = {{512 * 7, 65536}, {0, 512}, {MIB - 4096, 8192}, {0, BIG}, {3584, 61440}};
	for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
		memset(odd, 0, (size_t)rows[i].len);
		CHECKF(pread(fd, odd, (size_t)rows[i].len, rows[i].off) == rows[i].len,
		       "read %d at %lld: errno %d", rows[i].len, rows[i].off, errno);
		pattern(rows[i].off, want, rows[i].len);
		CHECKF(memcmp(odd, want, (size_t)rows[i].len) == 0, "bytes of %d at %lld",
		       rows[i].len, rows[i].off);
	}
	// Written from an odd buffer, read back into an aligned one; the host
	// finds it in the image.
	for (int i = 0; i < 65536; i++)
		odd[i] = (unsigned char)((i * 31 + (i >> 7)) ^ 0xA5);
	memcpy(odd, "written through mpt, CAM and da", 31);
	CHECK_EQ(pwrite(fd, odd, 65536, WRITE_AT), 65536);
	CHECK_OK(close(fd));
	fd = open(name, O_RDONLY);
	T_REQUIRE(fd >= 0);
	unsigned char *aligned = space + (4096 - ((unsigned long)space & 4095));
	CHECK_EQ(pread(fd, want, 65536, WRITE_AT), 65536);
	for (int i = 0; i < 65536; i++)
		aligned[i] = (unsigned char)((i * 31 + (i >> 7)) ^ 0xA5);
	memcpy(aligned, "written through mpt, CAM and da", 31);
	CHECK(memcmp(want, aligned, 65536) == 0);
	// Neighbours untouched.
	CHECK_EQ(pread(fd, want, 512, WRITE_AT - 512), 512);
	pattern(WRITE_AT - 512, aligned, 512);
	CHECK(memcmp(want, aligned, 512) == 0);
	CHECK_ERR(pread(fd, want, 100, 0), EINVAL);
	close(fd);
}

// The root comes up read-only: updated to read-write, or back. The
// option says which, as an update keeps the mount's old options ("ro"
// from an earlier update) unless told otherwise.
static int remount_root(int flags)
{
	struct iovec iov[8];
	const char *const kv[] = {"fstype", "ufs", "fspath", "/", "from", "/dev/da0",
				  (flags & MNT_RDONLY) ? "ro" : "noro", ""};
	for (int i = 0; i < 8; i++) {
		iov[i].iov_base = (void *)kv[i];
		iov[i].iov_len = strlen(kv[i]) + 1;
	}
	return nmount(iov, 8, MNT_UPDATE | flags);
}

static const char root_text[] = "written to the root file system on da0 over mpt\n";

static void case_root(void)
{
	if (!is_mode("root"))
		return;
	struct k_statfs sf;
	memset(&sf, 0, sizeof sf);
	CHECK_OK(statfs("/", &sf));
	CHECK_STREQ(sf.f_mntfromname, "/dev/da0");
	CHECK_STREQ(sf.f_fstypename, "ufs");
	T_REQUIRE(remount_root(0) == 0 || (t_fail(__FILE__, __LINE__, "rw: errno %d", errno), 0));
	int fd = open("/mptroot.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	T_REQUIRE(fd >= 0 || (t_fail(__FILE__, __LINE__, "create: errno %d", errno), 0));
	CHECK_EQ(write(fd, root_text, sizeof root_text - 1), (ssize_t)(sizeof root_text - 1));
	pattern(0, want, 100000);
	CHECK_EQ(write(fd, want, 100000), 100000);
	CHECK_OK(fsync(fd));
	CHECK_OK(close(fd));
	sync();
	CHECK_OK(remount_root(MNT_RDONLY));
	printf("@mpt root file written\n");
}

static const struct t_case cases[] = {
    {"units", case_units},
    {"fragmented", case_fragmented},
    {"root", case_root},
};

int main(int argc, char **argv)
{
	load_mode();
	return t_main(argc, argv, cases, T_COUNT(cases));
}
