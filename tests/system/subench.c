// The create+unlink rate on the UFS1 scratch volume (md1) mounted
// synchronous, plain, asynchronous and with soft updates, printed for
// comparison: files of 1 KB are created, written, closed and removed in
// turn; the time with the unmount that finishes the deferred work is
// printed too, and the device writes per operation (the block writes
// every process issued, the flushing daemons' and the unmount's
// included). Beside them the raw device rewritten with the same bytes in
// 1 KB writes. The case checks only that each mode took effect, that the
// volume's free counts are the same after each run, and that the
// synchronous mount writes at least once per operation.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <sys/sysctl.h>

#include "t.h"
#include "ufs_scratch.h"

int nmount(struct iovec *iov, unsigned n, int flags);
int unmount(const char *path, int flags);

#define MF_SYNC 0x00000002
#define MF_ASYNC 0x00000040
#define MF_SOFT_UPDATES 0x00200000
#define SBF_SOFT_UPDATES 0x02
#define NOPS 300

static int set_softdep_flag(int on)
{
	int fd = open(SCRATCH_UFS1, O_RDWR);
	if (fd < 0)
		return -1;
	static unsigned char sb[8192];
	int done = -1;
	if (pread(fd, sb, sizeof sb, 8192) == (ssize_t)sizeof sb) {
		uint32_t magic;
		memcpy(&magic, sb + 1372, 4);
		int32_t flags;
		memcpy(&flags, sb + 1312, 4);
		flags = on ? (flags | SBF_SOFT_UPDATES) : (flags & ~SBF_SOFT_UPDATES);
		memcpy(sb + 1312, &flags, 4);
		if (magic == 0x011954 && pwrite(fd, sb, sizeof sb, 8192) == (ssize_t)sizeof sb)
			done = 0;
	}
	close(fd);
	return done;
}

static int mount_with(int flags)
{
	struct iovec iov[6] = {
	    {(void *)"fstype", 7}, {(void *)"ufs", 4},
	    {(void *)"fspath", 7}, {(void *)SCRATCH_MP, sizeof SCRATCH_MP},
	    {(void *)"from", 5},   {(void *)SCRATCH_UFS1, sizeof SCRATCH_UFS1},
	};
	return nmount(iov, 6, flags);
}

static long long now_us(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// Block writes issued so far by every process (kern.proc.all records:
// the usage record's output-block word).
static long long writes_issued(void)
{
	static unsigned char recs[256 * 1096];
	enum { OUBLOCK = 616 + 32 + 8 * 8 };
	size_t len = sizeof recs;
	if (sysctlbyname("kern.proc.all", recs, &len, NULL, 0) != 0)
		return -1;
	long long total = 0;
	for (size_t at = 0; at + 1096 <= len;) {
		uint32_t size;
		int64_t n;
		memcpy(&size, recs + at, 4);
		if (size < OUBLOCK + 8)
			return -1;
		memcpy(&n, recs + at + OUBLOCK, 8);
		total += n;
		at += size;
	}
	return total;
}

static void run(const char *mode, int mflags, int softdep, long long want)
{
	static char data[1024];
	memset(data, 'b', sizeof data);
	T_REQUIRE(set_softdep_flag(softdep) == 0);
	T_REQUIRE(mount_with(mflags) == 0);
	T_REQUIRE(chdir(SCRATCH_MP) == 0);
	struct statfs sf;
	CHECK_OK(statfs(".", &sf));
	CHECKF((sf.f_flags & (uint64_t)want) == (uint64_t)want, "%s: mount flags %#llx", mode,
	       (unsigned long long)sf.f_flags);
	uint64_t bfree = sf.f_bfree;
	int64_t ffree = sf.f_ffree;
	long long w0 = writes_issued();
	long long t0 = now_us();
	for (unsigned i = 0; i < NOPS; i++) {
		int fd = open("b", O_RDWR | O_CREAT | O_TRUNC, 0644);
		if (fd < 0) {
			CHECKF(0, "%s: create %u: %d", mode, i, errno);
			break;
		}
		CHECK(write(fd, data, sizeof data) == (ssize_t)sizeof data);
		close(fd);
		CHECK_OK(unlink("b"));
	}
	long long t1 = now_us();
	CHECK_OK(chdir("/"));
	CHECK_OK(unmount(SCRATCH_MP, 0));
	long long t2 = now_us();
	long long w = writes_issued() - w0;
	long long ops = (long long)NOPS * 1000000 / (t1 - t0 > 0 ? t1 - t0 : 1);
	printf("subench: %-8s %d create+unlink in %lld ms (%lld/s), %lld ms with the unmount, "
	       "%lld.%02lld device writes per operation\n", mode, NOPS, (t1 - t0) / 1000, ops,
	       (t2 - t0) / 1000, w / NOPS, w * 100 / NOPS % 100);
	CHECKF(w0 >= 0 && w > 0, "%s: %lld writes counted", mode, w);
	if (mflags & MF_SYNC)
		CHECKF(w >= NOPS, "sync: %lld writes for %d operations", w, NOPS);
	scratch_enter(SCRATCH_UFS1);
	CHECK_OK(statfs(".", &sf));
	CHECKF(sf.f_bfree == bfree && sf.f_ffree == ffree, "%s: free %llu/%lld, were %llu/%lld",
	       mode, (unsigned long long)sf.f_bfree, (long long)sf.f_ffree,
	       (unsigned long long)bfree, (long long)ffree);
	scratch_leave();
}

// The same bytes as the runs' files straight to the unmounted device:
// what is already there is written back, 1 KB at a time.
static void raw_copy(void)
{
	static char chunk[1024];
	int fd = open(SCRATCH_UFS1, O_RDWR);
	T_REQUIRE(fd >= 0);
	long long t0 = now_us();
	for (unsigned i = 0; i < NOPS; i++) {
		off_t at = (off_t)(1 << 20) + (off_t)i * sizeof chunk;
		if (pread(fd, chunk, sizeof chunk, at) != (ssize_t)sizeof chunk ||
		    pwrite(fd, chunk, sizeof chunk, at) != (ssize_t)sizeof chunk) {
			CHECKF(0, "raw copy %u: %d", i, errno);
			break;
		}
	}
	long long t1 = now_us();
	close(fd);
	// Raw transfers bypass the buffer cache, so the count above misses
	// them: one device write each.
	printf("subench: raw md   %d copies of 1 KB in %lld ms (%lld/s), 1.00 device writes per "
	       "operation\n", NOPS, (t1 - t0) / 1000,
	       (long long)NOPS * 1000000 / (t1 - t0 > 0 ? t1 - t0 : 1));
}

static void case_rates(void)
{
	run("sync", MF_SYNC, 0, MF_SYNC);
	run("plain", 0, 0, 0);
	run("async", MF_ASYNC, 0, MF_ASYNC);
	run("softdep", 0, 1, MF_SOFT_UPDATES);
	CHECK_OK(set_softdep_flag(0));
	raw_copy();
}

static const struct t_case cases[] = {
    {"rates", case_rates},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
