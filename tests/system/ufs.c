// UFS1 and UFS2 volumes made by makefs, on preloaded memory disks: every
// file read back against the digests of the tree they were made from,
// a hole, a double-indirect file, statfs against the superblock's
// counts, exec and mmap from the volume, overwrites with fsync that
// survive unmount (the host checks the bytes again after the run), files
// grown through new blocks and cut by truncation at open, the
// updates read-only <-> read-write and reload, byte-range locks, and the
// refused mounts.

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "crc32.h"
#include "t.h"

struct ufs_file {
	const char *path;
	unsigned size, crc;
};
struct ufs_write {
	int off, len, seed;
	unsigned crc;
};
struct ufs_image {
	const char *dev;
	int version, bsize, fsize, softdep;
	long long blocks, bfree, bavail, inodes, ffree;
	const struct ufs_file *files;
	int nfiles;
	const struct ufs_write *writes;
	int nwrites;
	int dind;
	unsigned final_size, final_crc;
};
#include "ufs_images.h"

// The kernel's statistics record.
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

int nmount(struct iovec *iov, unsigned n, int flags);
int unmount(const char *path, int flags);
int fsync(int fd);
int statfs(const char *path, struct k_statfs *buf);

#define MNT_RDONLY 0x1
#define MNT_UPDATE 0x10000
#define MNT_RELOAD 0x40000
#define MNT_FORCE 0x80000
#define MP "/ufs"

static int do_mount(const char *dev, const char *extra, int flags)
{
	struct iovec iov[8];
	int n = 0;
#define OPT(name, val)                                                                  \
	do {                                                                            \
		iov[n].iov_base = (void *)(name);                                       \
		iov[n++].iov_len = sizeof(name);                                        \
		iov[n].iov_base = (void *)(val);                                        \
		iov[n++].iov_len = (val) == NULL ? 0 : strlen(val) + 1;                 \
	} while (0)
	OPT("fstype", "ufs");
	OPT("fspath", MP);
	OPT("from", dev);
	if (extra != NULL) {
		iov[n].iov_base = (void *)extra;
		iov[n++].iov_len = strlen(extra) + 1;
		iov[n].iov_base = NULL;
		iov[n++].iov_len = 0;
	}
	return nmount(iov, (unsigned)n, flags);
}

static void lcg(int seed, unsigned char *out, int n)
{
	uint32_t x = (uint32_t)seed;
	for (int i = 0; i < n; i++) {
		x = x * 1103515245u + 12345u;
		out[i] = (unsigned char)(x >> 16);
	}
}

static void check_files(const struct ufs_image *im)
{
	for (int i = 0; i < im->nfiles; i++) {
		const struct ufs_file *f = &im->files[i];
		char path[128];
		snprintf(path, sizeof(path), MP "/%s", f->path);
		int fd = open(path, O_RDONLY);
		CHECKF(fd >= 0, "%s %s: %s", im->dev, path, strerror(errno));
		if (fd < 0)
			continue;
		uint32_t crc;
		size_t total;
		size_t chunk = f->size > 100000 ? 65536 : 1000;
		int rc = crc32_fd(fd, chunk, &crc, &total);
		CHECKF(rc == 0 && total == f->size && crc == f->crc,
		       "%s %s: %d, %u bytes crc %08x, want %u %08x", im->dev, f->path, rc,
		       (unsigned)total, crc, f->size, f->crc);
		struct stat sb;
		CHECK_OK(fstat(fd, &sb));
		CHECKF(sb.st_size == (off_t)f->size, "%s %s: st_size %lld", im->dev, f->path,
		       (long long)sb.st_size);
		close(fd);
	}
}

static void check_hole(const struct ufs_image *im)
{
	static unsigned char buf[65536];
	int fd = open(MP "/holey", O_RDONLY);
	T_REQUIRE(fd >= 0);
	memset(buf, 0xee, sizeof(buf));
	CHECK_EQ(pread(fd, buf, (size_t)im->bsize, (off_t)2 * im->bsize), im->bsize);
	int nonzero = 0;
	for (int i = 0; i < im->bsize; i++)
		nonzero += buf[i] != 0;
	CHECKF(nonzero == 0, "%s: %d bytes of the hole are not zero", im->dev, nonzero);
	CHECK_EQ(pread(fd, buf, 1, (off_t)3 * im->bsize), 1);
	close(fd);
}

static void check_statfs(const struct ufs_image *im)
{
	struct k_statfs st;
	memset(&st, 0, sizeof(st));
	T_REQUIRE(statfs(MP, &st) == 0);
	CHECKF(st.f_bsize == (uint64_t)im->fsize && st.f_iosize == (uint64_t)im->bsize,
	       "%s: sizes %llu %llu", im->dev, (unsigned long long)st.f_bsize,
	       (unsigned long long)st.f_iosize);
	CHECKF(st.f_blocks == (uint64_t)im->blocks && st.f_bfree == (uint64_t)im->bfree &&
		   st.f_bavail == im->bavail,
	       "%s: blocks %llu free %llu avail %lld, want %lld %lld %lld", im->dev,
	       (unsigned long long)st.f_blocks, (unsigned long long)st.f_bfree,
	       (long long)st.f_bavail, im->blocks, im->bfree, im->bavail);
	CHECKF(st.f_files == (uint64_t)im->inodes && st.f_ffree == im->ffree,
	       "%s: files %llu free %lld, want %lld %lld", im->dev,
	       (unsigned long long)st.f_files, (long long)st.f_ffree, im->inodes, im->ffree);
	CHECK(strcmp(st.f_fstypename, "ufs") == 0);
	CHECK(strcmp(st.f_mntfromname, im->dev) == 0);
}

static void read_image(int i)
{
	const struct ufs_image *im = &ufs_images[i];
	int rc = do_mount(im->dev, "ro", MNT_RDONLY);
	T_REQUIRE(rc == 0 || (t_fail(__FILE__, __LINE__, "mount %s: %s", im->dev,
				       strerror(errno)), 0));
	check_files(im);
	check_hole(im);
	check_statfs(im);
	CHECK_OK(unmount(MP, 0));
}

static void case_md1(void) { read_image(0); }
static void case_md2(void) { read_image(1); }
static void case_md3(void) { read_image(2); }
static void case_md4(void) { read_image(3); }
static void case_md5(void) { read_image(4); }
static void case_md6(void) { read_image(5); }

// A program run from the volume, and a file mapped from it.
static void case_exec_mmap(void)
{
	T_REQUIRE(do_mount("/dev/md2", "ro", MNT_RDONLY) == 0);
	pid_t pid = fork();
	if (pid == 0) {
		char *argv[] = {MP "/probe", "ok", NULL};
		char *envp[] = {NULL};
		execve(argv[0], argv, envp);
		_exit(99);
	}
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "probe status %#x", status);
	const struct ufs_file *f = NULL;
	for (int i = 0; i < ufs_images[1].nfiles; i++)
		if (strcmp(ufs_images[1].files[i].path, "big") == 0)
			f = &ufs_images[1].files[i];
	T_REQUIRE(f != NULL);
	int fd = open(MP "/big", O_RDONLY);
	T_REQUIRE(fd >= 0);
	void *p = mmap(NULL, f->size, PROT_READ, MAP_SHARED, fd, 0);
	CHECK(p != MAP_FAILED);
	if (p != MAP_FAILED) {
		CHECK_EQ(crc32_update(0, p, f->size), f->crc);
		munmap(p, f->size);
	}
	close(fd);
	CHECK_OK(unmount(MP, 0));
}

// The overwrites of the image's table (the last one past a hole, on new
// blocks), and the result read back after a new mount.
static void write_image(const struct ufs_image *im)
{
	static unsigned char buf[8192];
	int fd = open(MP "/rw/target", O_RDWR);
	T_REQUIRE(fd >= 0);
	for (int i = 0; i < im->nwrites; i++) {
		const struct ufs_write *w = &im->writes[i];
		T_REQUIRE(w->len <= (int)sizeof(buf));
		lcg(w->seed, buf, w->len);
		CHECK_EQ(crc32_update(0, buf, (size_t)w->len), w->crc);
		CHECKF(pwrite(fd, buf, (size_t)w->len, w->off) == w->len, "pwrite %d+%d: %s",
		       w->off, w->len, strerror(errno));
		if (i == 1)
			CHECK_OK(fsync(fd));
	}
	struct stat sb;
	CHECK_OK(fstat(fd, &sb));
	CHECK_EQ(sb.st_size, (off_t)im->final_size);
	CHECK_OK(fsync(fd));
	close(fd);
}

static void check_final(const struct ufs_image *im)
{
	int fd = open(MP "/rw/target", O_RDONLY);

	T_REQUIRE(fd >= 0);
	uint32_t crc;
	size_t total;
	CHECK_EQ(crc32_fd(fd, 4096, &crc, &total), 0);
	CHECKF(total == im->final_size && crc == im->final_crc, "%s: %u bytes %08x, want %u %08x",
	       im->dev, (unsigned)total, crc, im->final_size, im->final_crc);
	close(fd);
}

static void case_write_rw(void)
{
	const struct ufs_image *im = &ufs_images[6];
	T_REQUIRE(do_mount(im->dev, NULL, 0) == 0);
	write_image(im);
	CHECK_OK(unmount(MP, 0));
	T_REQUIRE(do_mount(im->dev, "ro", MNT_RDONLY) == 0);
	check_final(im);
	CHECK_OK(unmount(MP, 0));
}

static void case_update(void)
{
	const struct ufs_image *im = &ufs_images[7];
	T_REQUIRE(do_mount(im->dev, "ro", MNT_RDONLY) == 0);
	errno = 0;
	CHECK_EQ(open(MP "/rw/target", O_RDWR), -1);
	CHECK_EQ(errno, EROFS);
	// A reload of a read-only mount, then up to read-write.
	CHECK_OK(do_mount(im->dev, "ro", MNT_UPDATE | MNT_RELOAD | MNT_RDONLY));
	CHECK_OK(do_mount(im->dev, "noro", MNT_UPDATE));
	write_image(im);
	// Down to read-only again: the same mount reads what was written.
	CHECK_OK(do_mount(im->dev, "ro", MNT_UPDATE | MNT_RDONLY));
	check_final(im);
	errno = 0;
	CHECK_EQ(open(MP "/rw/target", O_RDWR), -1);
	CHECK_EQ(errno, EROFS);
	CHECK_OK(unmount(MP, 0));
	T_REQUIRE(do_mount(im->dev, "ro", MNT_RDONLY) == 0);
	check_final(im);
	CHECK_OK(unmount(MP, 0));
}

// Read-write down to read-only: writes refused afterwards, and the
// volume readable and unmountable.
static void case_downgrade(void)
{
	T_REQUIRE(do_mount("/dev/md1", NULL, 0) == 0);
	CHECK_OK(do_mount("/dev/md1", "ro", MNT_UPDATE | MNT_RDONLY));
	errno = 0;
	CHECK_EQ(open(MP "/big", O_RDWR), -1);
	CHECK_OK(unmount(MP, 0));
}

// Byte-range locks on a file of the volume: a read lock seen from a
// child, which may read-lock beside it; the locks go with the descriptor
// and the volume unmounts.
static void case_advlock(void)
{
	T_REQUIRE(do_mount("/dev/md1", "ro", MNT_RDONLY) == 0);
	int fd = open(MP "/big", O_RDONLY);
	T_REQUIRE(fd >= 0);
	struct flock rd = {100, 50, 0, F_RDLCK, SEEK_SET};
	CHECK_OK(fcntl(fd, F_SETLK, &rd));
	pid_t parent = getpid();
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	pid_t pid = fork();
	if (pid == 0) {
		close(p[0]);
		int cfd = open(MP "/big", O_RDONLY);
		struct flock q = {0, 0, 0, F_WRLCK, SEEK_SET};
		int r = fcntl(cfd, F_GETLK, &q);
		struct flock mine = {120, 10, 0, F_RDLCK, SEEK_SET};
		int r2 = fcntl(cfd, F_SETLK, &mine);
		dprintf(p[1], "%d %d %d %lld %lld %d", r, q.l_type, q.l_pid, q.l_start, q.l_len,
			r2);
		_exit(0);
	}
	close(p[1]);
	char buf[128] = {0};
	CHECK(read(p[0], buf, sizeof(buf) - 1) > 0);
	close(p[0]);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	char want[128];
	snprintf(want, sizeof(want), "0 %d %d 100 50 0", F_RDLCK, parent);
	CHECK_STREQ(buf, want);
	close(fd);
	CHECK_OK(unmount(MP, 0));
}

// Truncation at open goes through the attribute change: refused on a
// read-only mount, done on an empty file, and on a large one the blocks
// come back to the free count.
static void case_setattr(void)
{
	T_REQUIRE(do_mount("/dev/md1", "ro", MNT_RDONLY) == 0);
	CHECK_ERR(open(MP "/empty", O_RDWR | O_TRUNC), EROFS);
	CHECK_OK(unmount(MP, 0));
	T_REQUIRE(do_mount("/dev/md1", NULL, 0) == 0);
	int fd = open(MP "/empty", O_RDWR | O_TRUNC);
	CHECK(fd >= 0);
	close(fd);
	// A file names the disk it lives on as its device.
	struct stat dsb, fsb;
	CHECK_OK(stat("/dev/md1", &dsb));
	CHECK_OK(stat(MP "/empty", &fsb));
	CHECK_EQ(fsb.st_dev, dsb.st_rdev);
	CHECK_OK(stat(MP, &fsb));
	CHECK_EQ(fsb.st_dev, dsb.st_rdev);
	struct k_statfs before, after;
	CHECK_OK(statfs(MP, &before));
	fd = open(MP "/big", O_RDWR | O_TRUNC);
	CHECK(fd >= 0);
	close(fd);
	struct stat sb;
	CHECK_OK(stat(MP "/big", &sb));
	CHECK_EQ(sb.st_size, 0);
	CHECK_EQ(sb.st_blocks, 0);
	CHECK_OK(statfs(MP, &after));
	CHECK(after.f_bfree >= before.f_bfree + 300000 / before.f_bsize);
	CHECK_OK(unmount(MP, 0));
}

// A file grows through fragments, a hole, the indirect and the
// double-indirect trees from a program's writes, reads back, shrinks by
// truncation at open and grows again, on UFS1 (md1) and UFS2 (md2).
static void grow(const char *dev, int ptr)
{
	static unsigned char buf[4096], got[4096];
	T_REQUIRE(do_mount(dev, NULL, 0) == 0);
	struct k_statfs st;
	CHECK_OK(statfs(MP, &st));
	off_t bsize = (off_t)st.f_iosize, nindir = bsize / ptr;
	off_t offs[] = {0, 1, 3 * bsize + 5, 13 * bsize, (12 + nindir + 3) * bsize + 1};
	int fd = open(MP "/empty", O_RDWR | O_TRUNC);
	T_REQUIRE(fd >= 0);
	for (int i = 0; i < 5; i++) {
		lcg(i + 1, buf, 100);
		CHECKF(pwrite(fd, buf, 100, offs[i]) == 100, "%s: pwrite at %lld: %s", dev,
		       (long long)offs[i], strerror(errno));
	}
	CHECK_OK(fsync(fd));
	struct stat sb;
	CHECK_OK(fstat(fd, &sb));
	CHECK_EQ(sb.st_size, offs[4] + 100);
	CHECK(sb.st_blocks > 0 && sb.st_blocks * 512 < 10 * bsize);
	close(fd);
	CHECK_OK(unmount(MP, 0));
	T_REQUIRE(do_mount(dev, "ro", MNT_RDONLY) == 0);
	fd = open(MP "/empty", O_RDONLY);
	T_REQUIRE(fd >= 0);
	for (int i = 1; i < 5; i++) {
		lcg(i + 1, buf, 100);
		CHECK_EQ(pread(fd, got, 100, offs[i]), 100);
		CHECKF(memcmp(buf, got, 100) == 0, "%s: bytes at %lld", dev, (long long)offs[i]);
	}
	CHECK_EQ(pread(fd, got, 100, 2 * bsize), 100);
	for (int i = 0; i < 100; i++)
		CHECK_EQ(got[i], 0);
	close(fd);
	CHECK_OK(unmount(MP, 0));
	T_REQUIRE(do_mount(dev, NULL, 0) == 0);
	fd = open(MP "/empty", O_RDWR | O_TRUNC);
	T_REQUIRE(fd >= 0);
	CHECK_OK(fstat(fd, &sb));
	CHECK_EQ(sb.st_size, 0);
	CHECK_EQ(sb.st_blocks, 0);
	CHECK_EQ(pwrite(fd, "again", 5, 0), 5);
	close(fd);
	CHECK_OK(unmount(MP, 0));
}

// A writer past the per-vnode dirty threshold has its file's buffers
// pushed out while it writes; the file reads back whole.
static void case_dirty_push(void)
{
	static unsigned char buf[4096], got[4096];
	int thresh, low = 2;
	size_t len = sizeof(thresh);
	T_REQUIRE(sysctlbyname("vfs.dirtybufthresh", &thresh, &len, NULL, 0) == 0);
	T_REQUIRE(do_mount("/dev/md1", NULL, 0) == 0);
	int fd = open(MP "/empty", O_RDWR | O_TRUNC);
	T_REQUIRE(fd >= 0);
	CHECK_OK(sysctlbyname("vfs.dirtybufthresh", NULL, NULL, &low, sizeof(low)));
	for (int i = 0; i < 24; i++) {
		lcg(i + 50, buf, sizeof(buf));
		CHECK_EQ(write(fd, buf, sizeof(buf)), (ssize_t)sizeof(buf));
	}
	CHECK_OK(sysctlbyname("vfs.dirtybufthresh", NULL, NULL, &thresh, sizeof(thresh)));
	CHECK_OK(fsync(fd));
	for (int i = 0; i < 24; i++) {
		lcg(i + 50, buf, sizeof(buf));
		CHECK_EQ(pread(fd, got, sizeof(got), (off_t)i * 4096), (ssize_t)sizeof(got));
		CHECKF(memcmp(buf, got, sizeof(buf)) == 0, "block %d", i);
	}
	close(fd);
	CHECK_OK(unmount(MP, 0));
}

// Heavy writes, then a forced unmount with the file still open: every
// dirty buffer reaches the disk before the device is let go.
static void case_forced_unmount(void)
{
	static unsigned char buf[65536];
	for (int round = 0; round < 2; round++) {
		T_REQUIRE(do_mount("/dev/md1", NULL, 0) == 0);
		int fd = open(MP "/heavy", O_CREAT | O_RDWR | O_TRUNC, 0644);
		T_REQUIRE(fd >= 0);
		for (int pass = 0; pass < 6; pass++) {
			CHECK_OK(ftruncate(fd, 0));
			for (int i = 0; i < 16; i++) {
				lcg(i + pass, buf, sizeof(buf));
				CHECK_EQ(pwrite(fd, buf, sizeof(buf), (off_t)i * sizeof(buf)),
					 (ssize_t)sizeof(buf));
			}
			if (round == 0)
				CHECK_OK(fsync(fd));
		}
		CHECK_OK(unmount(MP, MNT_FORCE));
		close(fd);
		T_REQUIRE(do_mount("/dev/md1", "ro", MNT_RDONLY) == 0);
		fd = open(MP "/heavy", O_RDONLY);
		CHECK(fd >= 0);
		static unsigned char got[65536];
		for (int i = 0; i < 16 && fd >= 0; i++) {
			lcg(i + 5, buf, sizeof(buf));
			CHECK_EQ(pread(fd, got, sizeof(got), (off_t)i * sizeof(got)), (ssize_t)sizeof(got));
			CHECKF(memcmp(buf, got, sizeof(buf)) == 0, "round %d block %d", round, i);
		}
		close(fd);
		CHECK_OK(unmount(MP, 0));
	}
}

static void case_grow(void)
{
	grow("/dev/md1", 4);
	grow("/dev/md2", 8);
}

static void case_refused(void)
{
	errno = 0;
	CHECK_EQ(do_mount("/dev/md1", "bogus", MNT_RDONLY), -1);
	CHECK_EQ(errno, EINVAL);
	// The root's disk, which cd9660 has mounted, is refused and stays usable.
	errno = 0;
	CHECK_EQ(do_mount("/dev/md0", "ro", MNT_RDONLY), -1);
	CHECK_EQ(errno, EBUSY);
	struct stat sb;
	CHECK_OK(stat("/bin/t/ufs", &sb));
	errno = 0;
	CHECK_EQ(do_mount("/dev/nonexistent", "ro", MNT_RDONLY), -1);
	CHECK_EQ(errno, ENOENT);
}

// The process's file-size limit: a write that would end past it fails
// with EFBIG and the file-size signal and changes nothing; one that ends
// at the limit is written. In a child, whose limit stays its own.
static volatile int xfsz_seen;

static void on_xfsz(int sig)
{
	(void)sig;
	xfsz_seen++;
}

static int fsize_steps(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_xfsz;
	if (sigaction(SIGXFSZ, &sa, NULL) != 0)
		return 1;
	struct rlimit rl = {10000, RLIM_INFINITY};
	if (setrlimit(RLIMIT_FSIZE, &rl) != 0)
		return 2;
	int fd = open(MP "/fsize", O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return 3;
	static char buf[2000];
	if (pwrite(fd, buf, 1000, 9000) != 1000 || xfsz_seen != 0)
		return 4;
	errno = 0;
	if (pwrite(fd, buf, 2000, 9000) != -1 || errno != EFBIG)
		return 5;
	if (xfsz_seen != 1)
		return 6;
	struct stat sb;
	if (fstat(fd, &sb) != 0 || sb.st_size != 10000)
		return 7;
	close(fd);
	return unlink(MP "/fsize") == 0 ? 0 : 8;
}

static void case_fsize(void)
{
	T_REQUIRE(do_mount("/dev/md1", NULL, 0) == 0);
	pid_t pid = fork();
	if (pid == 0)
		_exit(fsize_steps());
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "fsize status %#x", status);
	CHECK_OK(unmount(MP, 0));
}

static const struct t_case cases[] = {
    {"md1", case_md1},
    {"md2", case_md2},
    {"md3", case_md3},
    {"md4", case_md4},
    {"md5", case_md5},
    {"md6", case_md6},
    {"exec_mmap", case_exec_mmap},
    {"write_rw", case_write_rw},
    {"update", case_update},
    {"refused", case_refused},
    {"downgrade", case_downgrade},
    {"advlock", case_advlock},
    {"setattr", case_setattr},
    {"grow", case_grow},
    {"dirty_push", case_dirty_push},
    {"forced_unmount", case_forced_unmount},
    {"fsize", case_fsize},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
