// sync(2) puts what was written on the disk. On the UFS1 scratch volume
// (md1) files written without fsync (delayed writes, 30 s from the
// syncer) are found on the raw device as soon as the writes sync started
// are done. When the host left an order in
// ad0's first sector ("KESTOVA-SYNCBOOT", tests/system/sync_reboot.py:
// a UFS1 volume holding "phase1"), the program instead writes a small
// tree on ad0, removes "phase1", syncs, waits for the writes and reboots
// without the kernel's own sync; on the next boot it finds the order and
// no "phase1", mounts the volume read-only and checks every byte.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include "t.h"
#include "ufs_scratch.h"

int nmount(struct iovec *iov, unsigned n, int flags);
int unmount(const char *path, int flags);

#define ORDER "KESTOVA-SYNCBOOT"
#define DISK "/dev/ad0"

static unsigned char pattern(unsigned off, int seed)
{
	return (unsigned char)((off * 13u) ^ (off >> 10) ^ (unsigned)(seed * 29));
}

static unsigned char buf[65536];

// Writes len bytes of the seed's pattern (no fsync).
static void write_file(const char *path, unsigned len, int seed)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	T_REQUIRE(fd >= 0);
	for (unsigned off = 0; off < len; off += sizeof buf) {
		unsigned n = len - off < sizeof buf ? len - off : (unsigned)sizeof buf;
		for (unsigned i = 0; i < n; i++)
			buf[i] = pattern(off + i, seed);
		T_REQUIRE(write(fd, buf, n) == (ssize_t)n);
	}
	CHECK_OK(close(fd));
}

// The bytes of path that differ from the pattern, or -1 when it cannot be
// read or has another size.
static long differ(const char *path, unsigned len, int seed)
{
	struct stat st;
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	long bad = fstat(fd, &st) == 0 && st.st_size == (off_t)len ? 0 : -1;
	for (unsigned off = 0; off < len && bad >= 0; off += sizeof buf) {
		unsigned n = len - off < sizeof buf ? len - off : (unsigned)sizeof buf;
		if (read(fd, buf, n) != (ssize_t)n) {
			bad = -1;
			break;
		}
		for (unsigned i = 0; i < n; i++)
			bad += buf[i] != pattern(off + i, seed);
	}
	close(fd);
	return bad;
}

static long sysctl_long(const char *name)
{
	long v = -1;
	int i = -1;
	size_t len = sizeof v;
	if (sysctlbyname(name, &v, &len, NULL, 0) != 0)
		return -1;
	if (len == sizeof i) {
		memcpy(&i, &v, sizeof i);
		return i;
	}
	return v;
}

static void settle_sleep(void)
{
	struct timespec quarter = {0, 250000000};
	nanosleep(&quarter, NULL);
}

// Waits for the writes running now (none starts here).
static void settle_running(void)
{
	for (int tries = 0; tries < 120 && sysctl_long("vfs.runningbufspace") != 0; tries++)
		settle_sleep();
	CHECKF(sysctl_long("vfs.runningbufspace") == 0, "writes still running");
}

// sync until nothing is dirty on the syncer's list and no write runs: the
// state the kernel's own sync at a reboot would leave.
static void sync_until_clean(void)
{
	for (int tries = 0; tries < 120; tries++) {
		if (tries % 4 == 0)
			sync();
		if (sysctl_long("vfs.worklist_len") == 0 && sysctl_long("vfs.runningbufspace") == 0)
			return;
		settle_sleep();
	}
	t_fail(__FILE__, __LINE__, "writes still pending: worklist %ld, running %ld bytes",
	       sysctl_long("vfs.worklist_len"), sysctl_long("vfs.runningbufspace"));
	t_end();
}

// Whether dev holds the first len bytes of the seed's pattern at some
// 512-byte boundary (a block of the file).
static int on_device(const char *dev, unsigned len, int seed)
{
	static unsigned char want[4096], chunk[65536];
	for (unsigned i = 0; i < len; i++)
		want[i] = pattern(i, seed);
	int fd = open(dev, O_RDONLY);
	if (fd < 0)
		return 0;
	int found = 0;
	ssize_t n;
	while (!found && (n = read(fd, chunk, sizeof chunk)) > 0)
		for (ssize_t o = 0; o + (ssize_t)len <= n && !found; o += 512)
			found = memcmp(chunk + o, want, len) == 0;
	close(fd);
	return found;
}

static void case_sync_reaches_the_device(void)
{
	scratch_enter(SCRATCH_UFS1);
	mkdir("syncboot", 0755);
	write_file("syncboot/plain", 300000, 7);
	write_file("syncboot/small", 3000, 8);
	// Delayed writes: 30 s from the syncer. sync starts them at once.
	sync();
	settle_running();
	CHECKF(on_device(SCRATCH_UFS1, 4096, 7), "the large file's first block is not on md1");
	CHECKF(on_device(SCRATCH_UFS1, 3000, 8), "the small file is not on md1");
	CHECK_OK(unlink("syncboot/plain"));
	CHECK_OK(unlink("syncboot/small"));
	CHECK_OK(rmdir("syncboot"));
	scratch_leave();
}

static const struct t_case device_cases[] = {
    {"sync_reaches_the_device", case_sync_reaches_the_device},
};

// The tree of the reboot: name, size, seed.
static const struct {
	const char *name;
	unsigned len;
	int seed;
} tree[] = {
    {"/ufs/big", 1536 * 1024, 1},
    {"/ufs/dir/mid", 100000, 2},
    {"/ufs/dir/renamed", 5000, 3},
    {"/ufs/dir/sub/tiny", 10, 4},
};

static int mount_disk(int flags)
{
	struct iovec iov[6] = {
	    {(void *)"fstype", 7}, {(void *)"ufs", 4},
	    {(void *)"fspath", 7}, {(void *)SCRATCH_MP, sizeof SCRATCH_MP},
	    {(void *)"from", 5},   {(void *)DISK, sizeof DISK},
	};
	return nmount(iov, 6, flags);
}

static void reboot_write(void)
{
	printf("syncboot: phase write\n");
	CHECK_OK(mkdir("/ufs/dir", 0755));
	CHECK_OK(mkdir("/ufs/dir/sub", 0755));
	write_file("/ufs/big", tree[0].len, tree[0].seed);
	write_file("/ufs/dir/mid", tree[1].len, tree[1].seed);
	write_file("/ufs/first", tree[2].len, tree[2].seed);
	CHECK_OK(rename("/ufs/first", "/ufs/dir/renamed"));
	write_file("/ufs/dir/sub/tiny", tree[3].len, tree[3].seed);
	write_file("/ufs/gone", 20000, 5);
	CHECK_OK(unlink("/ufs/gone"));
	CHECK_OK(unlink("/ufs/phase1"));
	sync_until_clean();
	printf("syncboot: synced, rebooting without sync\n");
	reboot(RB_NOSYNC);
	t_fail(__FILE__, __LINE__, "reboot returned: %s", strerror(errno));
}

static void reboot_check(void)
{
	printf("syncboot: phase check\n");
	for (unsigned i = 0; i < sizeof tree / sizeof tree[0]; i++) {
		long bad = differ(tree[i].name, tree[i].len, tree[i].seed);
		CHECKF(bad == 0, "%s: %ld", tree[i].name, bad);
	}
	struct stat st;
	CHECKF(stat("/ufs/gone", &st) != 0 && errno == ENOENT, "the removed file is there");
	CHECKF(stat("/ufs/first", &st) != 0 && errno == ENOENT, "the old name is there");
	CHECK_OK(unmount(SCRATCH_MP, 0));
}

static void case_reboot(void)
{
	// Unclean after the reboot without sync: read-only then.
	if (mount_disk(0) != 0)
		T_REQUIRE(mount_disk(1) == 0);  // MNT_RDONLY
	struct stat st;
	if (stat("/ufs/phase1", &st) == 0)
		reboot_write();
	else
		reboot_check();
}

static const struct t_case reboot_cases[] = {
    {"reboot", case_reboot},
};

static int ordered(void)
{
	char sector[512];
	int fd = open(DISK, O_RDONLY);
	if (fd < 0)
		return 0;
	int ok = read(fd, sector, sizeof sector) == (ssize_t)sizeof sector &&
		 memcmp(sector, ORDER, sizeof ORDER - 1) == 0;
	close(fd);
	return ok;
}

int main(int argc, char **argv)
{
	if (ordered())
		return t_main(argc, argv, reboot_cases, T_COUNT(reboot_cases));
	return t_main(argc, argv, device_cases, T_COUNT(device_cases));
}
