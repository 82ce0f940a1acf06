// Snapshots of the UFS scratch volume md1 (UFS1) and of md2 (UFS2 with soft
// updates), taken with
// nmount (update, "snapshot", "from" = the new file): the file is the
// volume's size plus its hints list, mode 0400; after the quiet files are
// overwritten, truncated and removed, the snapshot attached to md and
// mounted read-only shows them as at creation, and every snapshot of
// several holds the contents of its own moment. Removal frees the slot;
// a remount reactivates the snapshots and keeps them exact.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"
#include "ufs_scratch.h"

int nmount(struct iovec *iov, unsigned n, int flags);
int unmount(const char *path, int flags);
int fsync(int fd);

struct md_ioctl {
	unsigned md_version;
	unsigned md_unit;
	int md_type;
	char *md_file;
	int64_t md_mediasize;
	unsigned md_sectorsize;
	unsigned md_options;
	uint64_t md_base;
	int md_fwheads;
	int md_fwsectors;
	int64_t md_offset;
	int md_pad[95];
} __attribute__((packed, aligned(4)));
_Static_assert(sizeof(struct md_ioctl) == 436, "md_ioctl layout");

#define MD_VNODE 2
#define MD_AUTOUNIT 0x04
#define MD_READONLY 0x08
#define MDCTL_ATTACH 0xC1B46D00UL
#define MDCTL_DETACH 0xC1B46D01UL

// The UFS2 volume with soft updates and 4 KB blocks (md4 has too little
// room for the copies).
#define UFS2_SU "/dev/md2"

#define NFILES 3
static const struct {
	const char *name;
	unsigned size;
} files[NFILES] = {{"a", 40000}, {"b", 5 * 4096}, {"c", 100}};

static unsigned char pattern(unsigned off, int seed)
{
	return (unsigned char)((off * 13u) ^ (off >> 7) ^ (unsigned)(seed * 29));
}

static unsigned char buf[65536];

static void write_file(const char *path, unsigned size, int seed)
{
	for (unsigned i = 0; i < size; i++)
		buf[i] = pattern(i, seed);
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	T_REQUIRE(fd >= 0);
	ssize_t n = write(fd, buf, size);
	if (n != (ssize_t)size) {
		struct statfs sf;
		int e = errno;
		statfs(".", &sf);
		CHECKF(0, "write %s: %zd of %u: %s; %llu fragments free", path, n, size, strerror(e),
		       (unsigned long long)sf.f_bfree);
	}
	CHECK_OK(fsync(fd));
	close(fd);
}

// 1 when path holds size bytes of seed's pattern.
static int file_is(const char *path, unsigned size, int seed)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return 0;
	ssize_t n = read(fd, buf, sizeof(buf));
	close(fd);
	if (n != (ssize_t)size)
		return 0;
	for (unsigned i = 0; i < size; i++)
		if (buf[i] != pattern(i, seed))
			return 0;
	return 1;
}

static int take(const char *file)
{
	struct iovec iov[10] = {
	    {(void *)"fstype", 7},   {(void *)"ufs", 4},
	    {(void *)"fspath", 7},   {(void *)SCRATCH_MP, sizeof(SCRATCH_MP)},
	    {(void *)"from", 5},     {(void *)file, strlen(file) + 1},
	    {(void *)"update", 7},   {(void *)"", 1},
	    {(void *)"snapshot", 9}, {(void *)"", 1},
	};
	return nmount(iov, 10, 0);
}

// The image size from the snapshot's own superblock copy.
static int64_t image_size(const char *snap)
{
	int fd = open(snap, O_RDONLY);
	if (fd < 0)
		return -1;
	static const int locs[] = {65536, 8192};
	int64_t size = -1;
	for (unsigned i = 0; i < 2 && size < 0; i++) {
		unsigned char sb[1376];
		if (pread(fd, sb, sizeof(sb), locs[i]) != (ssize_t)sizeof(sb))
			continue;
		int32_t magic, bsize, fpb;
		int64_t frags;
		memcpy(&magic, sb + 1372, 4);
		memcpy(&bsize, sb + 48, 4);
		memcpy(&fpb, sb + 56, 4);
		memcpy(&frags, sb + 1080, 8);
		if ((magic == 0x011954 || magic == 0x19540119) && fpb > 0)
			size = (frags + fpb - 1) / fpb * bsize;
	}
	close(fd);
	return size;
}

// The file's layout: image, then a count C and C - 1 ascending blocks.
static void check_layout(const char *snap)
{
	struct stat st;
	T_REQUIRE(stat(snap, &st) == 0);
	CHECK_EQ(st.st_mode, S_IFREG | 0400);
	int64_t img = image_size(snap);
	T_REQUIRE(img > 0);
	int fd = open(snap, O_RDONLY);
	T_REQUIRE(fd >= 0);
	int64_t c = 0;
	CHECK_EQ(pread(fd, &c, 8, img), 8);
	CHECKF(c >= 1 && st.st_size == img + 8 * c, "size %lld image %lld count %lld",
	       (long long)st.st_size, (long long)img, (long long)c);
	int64_t prev = -1, v;
	for (int64_t i = 1; i < c; i++) {
		CHECK_EQ(pread(fd, &v, 8, img + 8 * i), 8);
		CHECKF(v > prev, "list entry %lld: %lld after %lld", (long long)i, (long long)v,
		       (long long)prev);
		prev = v;
	}
	close(fd);
}

#define MD_MALLOC 0

// A memory disk holding a copy of the empty makefs volume /img/snap_u1.img,
// mounted at /ufs; its unit number is returned.
static unsigned fresh_volume(void)
{
	int img = open("/img/snap_u1.img", O_RDONLY);
	T_REQUIRE(img >= 0);
	struct stat st;
	T_REQUIRE(fstat(img, &st) == 0);
	int fd = open("/dev/mdctl", O_RDWR);
	T_REQUIRE(fd >= 0);
	struct md_ioctl m;
	memset(&m, 0, sizeof(m));
	m.md_type = MD_MALLOC;
	m.md_mediasize = st.st_size;
	m.md_options = MD_AUTOUNIT;
	T_REQUIRE(ioctl(fd, MDCTL_ATTACH, &m) == 0);
	close(fd);
	char dev[32];
	snprintf(dev, sizeof(dev), "/dev/md%u", m.md_unit);
	int d = -1;
	for (int i = 0; i < 200 && d < 0; i++) {
		d = open(dev, O_RDWR);
		if (d < 0) {
			struct timespec ts = {0, 10 * 1000 * 1000};
			nanosleep(&ts, NULL);
		}
	}
	T_REQUIRE(d >= 0);
	for (off_t off = 0; off < st.st_size; off += 65536) {
		ssize_t n = pread(img, buf, sizeof(buf), off);
		T_REQUIRE(n > 0 && pwrite(d, buf, (size_t)n, off) == n);
	}
	close(d);
	close(img);
	scratch_enter(dev);
	return m.md_unit;
}

static int md_attach(const char *file, int64_t size, unsigned *unit)
{
	int fd = open("/dev/mdctl", O_RDWR);
	if (fd < 0)
		return -1;
	struct md_ioctl m;
	memset(&m, 0, sizeof(m));
	m.md_type = MD_VNODE;
	m.md_file = (char *)file;
	m.md_mediasize = size;
	m.md_options = MD_AUTOUNIT | MD_READONLY;
	int rc = ioctl(fd, MDCTL_ATTACH, &m);
	*unit = m.md_unit;
	close(fd);
	return rc;
}

static void md_detach(unsigned unit)
{
	int fd = open("/dev/mdctl", O_RDWR);
	struct md_ioctl m;
	memset(&m, 0, sizeof(m));
	m.md_unit = unit;
	for (int i = 0; i < 200; i++) {
		if (ioctl(fd, MDCTL_DETACH, &m) == 0 || errno != EBUSY)
			break;
		struct timespec d = {0, 10 * 1000 * 1000};
		nanosleep(&d, NULL);
	}
	close(fd);
}

static int mount_ro(const char *dev)
{
	struct iovec iov[8] = {
	    {(void *)"fstype", 7}, {(void *)"ufs", 4},        {(void *)"fspath", 7},
	    {(void *)"/mnt", 5},   {(void *)"from", 5},       {(void *)dev, strlen(dev) + 1},
	    {(void *)"ro", 3},     {(void *)"", 1},
	};
	for (int i = 0; i < 200; i++) {
		if (nmount(iov, 8, 1) == 0)
			return 0;
		if (errno != ENOENT)
			return -1;
		struct timespec d = {0, 10 * 1000 * 1000};
		nanosleep(&d, NULL);
	}
	return -1;
}

// Mounts snapshot snap through md and checks the files hold seed's data.
static void check_snapshot(const char *snap, int seed, int k)
{
	unsigned unit = 0;
	int64_t img = image_size(snap);
	T_REQUIRE(img > 0);
	CHECKF(md_attach(snap, img, &unit) == 0, "attach %s: %s", snap, strerror(errno));
	char dev[32];
	snprintf(dev, sizeof(dev), "/dev/md%u", unit);
	CHECKF(mount_ro(dev) == 0, "mount %s: %s", dev, strerror(errno));
	char path[64];
	for (int i = 0; i < NFILES; i++) {
		snprintf(path, sizeof(path), "/mnt/snapt/%s", files[i].name);
		CHECKF(file_is(path, files[i].size, seed + i), "%s in %s differs", path, snap);
	}
	// Seen from inside, the snapshot itself and the older ones are empty
	// files that keep their mode.
	for (int j = 0; j <= k; j++) {
		struct stat st;
		snprintf(path, sizeof(path), "/mnt/snapt/s%d", j);
		CHECKF(stat(path, &st) == 0, "%s in %s: %s", path, snap, strerror(errno));
		CHECKF(st.st_size == 0 && st.st_mode == (S_IFREG | 0400),
		       "%s in %s: size %lld mode %o", path, snap, (long long)st.st_size, st.st_mode);
	}
	CHECK_OK(unmount("/mnt", 0));
	md_detach(unit);
}

static void write_set(int seed)
{
	char path[64];
	for (int i = 0; i < NFILES; i++) {
		snprintf(path, sizeof(path), "snapt/%s", files[i].name);
		write_file(path, files[i].size, seed + i);
	}
}

// Overwrites a, truncates b, removes c, writes a new file.
static void churn(int seed)
{
	write_file("snapt/a", files[0].size, seed);
	int fd = open("snapt/b", O_WRONLY);
	CHECK_OK(ftruncate(fd, 0));
	close(fd);
	write_file("snapt/c", 3000, seed + 2);
	CHECK_OK(unlink("snapt/c"));
	write_file("snapt/new", 60000, seed + 1);
	sync();
}

static uint64_t free_frags(void)
{
	struct statfs sf;
	sync();
	return statfs(".", &sf) == 0 ? sf.f_bfree : 0;
}

static void run(const char *dev, int nsnaps, int remount)
{
	scratch_enter(dev);
	uint64_t before = free_frags();
	(void)mkdir("snapt", 0755);
	// Another writer keeps changing a file while the snapshots are taken.
	pid_t writer = fork();
	T_REQUIRE(writer >= 0);
	if (writer == 0) {
		for (int i = 0; i < 60; i++)
			write_file("snapt/busy", 3000 + (unsigned)i * 50, i);
		_exit(0);
	}
	char snap[8][32];
	for (int k = 0; k < nsnaps; k++) {
		write_set(10 * k + 1);
		snprintf(snap[k], sizeof(snap[k]), SCRATCH_MP "/snapt/s%d", k);
		T_REQUIRE(take(snap[k]) == 0);
		check_layout(snap[k]);
		CHECK_ERR(take(snap[k]), EEXIST);
	}
	int status;
	CHECK_EQ(waitpid(writer, &status, 0), writer);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	// Soft updates free the writer's old blocks once its inodes are out.
	sync();
	sleep(1);
	sync();
	churn(99);
	if (remount) {
		CHECK_OK(chdir("/"));
		CHECK_OK(unmount(SCRATCH_MP, 0));
		scratch_enter(dev);
		churn(77);
	}
	for (int k = 0; k < nsnaps; k++)
		check_snapshot(snap[k], 10 * k + 1, k);
	// Writes into a snapshot are refused; removal frees the slot.
	CHECK_ERR(open(snap[0], O_WRONLY), EPERM);
	for (int k = 0; k < nsnaps; k++)
		CHECK_OK(unlink(snap[k]));
	CHECK_OK(unlink("snapt/a"));
	CHECK_OK(unlink("snapt/b"));
	CHECK_OK(unlink("snapt/new"));
	CHECK_OK(unlink("snapt/busy"));
	CHECK_OK(rmdir("snapt"));
	// Every block of the snapshots and the files is free again (soft
	// updates free theirs a moment later).
	uint64_t after = free_frags();
	for (int i = 0; i < 50 && after != before; i++) {
		sleep(1);
		after = free_frags();
	}
	CHECKF(after == before, "%llu fragments free before, %llu after",
	       (unsigned long long)before, (unsigned long long)after);
	scratch_leave();
}

static void case_ufs1_one(void) { run(SCRATCH_UFS1, 1, 0); }
static void case_ufs1_three(void) { run(SCRATCH_UFS1, 3, 0); }
static void case_ufs2_one(void) { run(UFS2_SU, 1, 0); }
static void case_ufs2_two(void) { run(UFS2_SU, 2, 0); }
static void case_ufs1_remount(void) { run(SCRATCH_UFS1, 2, 1); }

// Two creations at once on one volume each get a slot of their own: after
// a remount both are active again and both stay exact.
static void case_concurrent(void)
{
	scratch_enter(SCRATCH_UFS1);
	(void)mkdir("snapt", 0755);
	write_set(1);
	pid_t kids[2];
	for (int k = 0; k < 2; k++) {
		kids[k] = fork();
		T_REQUIRE(kids[k] >= 0);
		if (kids[k] == 0) {
			char path[32];
			snprintf(path, sizeof(path), SCRATCH_MP "/snapt/s%d", k);
			_exit(take(path) == 0 ? 0 : 1);
		}
	}
	for (int k = 0; k < 2; k++) {
		int status;
		CHECK_EQ(waitpid(kids[k], &status, 0), kids[k]);
		CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}
	CHECK_OK(chdir("/"));
	CHECK_OK(unmount(SCRATCH_MP, 0));
	scratch_enter(SCRATCH_UFS1);
	churn(55);
	for (int k = 0; k < 2; k++) {
		char snap[32];
		snprintf(snap, sizeof(snap), SCRATCH_MP "/snapt/s%d", k);
		check_layout(snap);
		check_snapshot(snap, 1, -1);
		CHECK_OK(unlink(snap));
	}
	CHECK_OK(unlink("snapt/a"));
	CHECK_OK(unlink("snapt/b"));
	CHECK_OK(unlink("snapt/new"));
	CHECK_OK(rmdir("snapt"));
	scratch_leave();
}

// Twenty snapshots fill the superblock's slots: the 21st fails with
// ENOSPC and leaves no file; after removing one, another can be taken.
static void case_slots(void)
{
	unsigned unit = fresh_volume();
	char path[32];
	for (int k = 0; k < 20; k++) {
		snprintf(path, sizeof(path), SCRATCH_MP "/s%d", k);
		CHECKF(take(path) == 0, "snapshot %d: %s (%llu fragments free)", k, strerror(errno),
		       (unsigned long long)free_frags());
	}
	struct stat st;
	CHECK_ERR(take(SCRATCH_MP "/s20"), ENOSPC);
	CHECK_ERR(stat("s20", &st), ENOENT);
	CHECK_OK(unlink("s7"));
	CHECK_OK(take(SCRATCH_MP "/s20"));
	for (int k = 0; k <= 20; k++) {
		snprintf(path, sizeof(path), "s%d", k);
		if (k != 7)
			CHECK_OK(unlink(path));
	}
	scratch_leave();
	md_detach(unit);
}

static int32_t sb32(const unsigned char *sb, int off)
{
	int32_t v;
	memcpy(&v, sb + off, 4);
	return v;
}

// A file open but without a name at the moment of the snapshot is a free
// inode in it: its dinode copy reads mode 0, size 0, no blocks.
static void case_unlinked_open(void)
{
	scratch_enter(SCRATCH_UFS1);
	int fd = open("gone", O_RDWR | O_CREAT | O_TRUNC, 0644);
	T_REQUIRE(fd >= 0);
	for (unsigned i = 0; i < 3 * 4096 + 700; i++)
		buf[i] = pattern(i, 5);
	CHECK_EQ(write(fd, buf, 3 * 4096 + 700), 3 * 4096 + 700);
	CHECK_OK(fsync(fd));
	struct stat st;
	CHECK_OK(fstat(fd, &st));
	CHECK_OK(unlink("gone"));
	T_REQUIRE(take(SCRATCH_MP "/sg") == 0);
	int s = open("sg", O_RDONLY);
	T_REQUIRE(s >= 0);
	unsigned char sb[1376];
	CHECK_EQ(pread(s, sb, sizeof(sb), 8192), (ssize_t)sizeof(sb));
	CHECK_EQ(sb32(sb, 1372), 0x011954);
	uint32_t ino = (uint32_t)st.st_ino, ipg = (uint32_t)sb32(sb, 184);
	uint32_t inopb = (uint32_t)sb32(sb, 120), cg = ino / ipg;
	int64_t start = (int64_t)sb32(sb, 188) * cg + (int64_t)sb32(sb, 24) * (cg & ~sb32(sb, 28));
	int64_t frag = start + sb32(sb, 16) + (int64_t)((ino % ipg) / inopb) * sb32(sb, 56);
	unsigned char di[128];
	CHECK_EQ(pread(s, di, sizeof(di), frag * sb32(sb, 52) + (ino % inopb) * 128), 128);
	uint16_t mode;
	uint64_t size;
	int32_t blocks, db0;
	memcpy(&mode, di, 2);
	memcpy(&size, di + 8, 8);
	memcpy(&blocks, di + 104, 4);
	memcpy(&db0, di + 40, 4);
	CHECKF(mode == 0 && size == 0 && blocks == 0 && db0 == 0,
	       "inode %u in the snapshot: mode %o size %llu blocks %d", ino, mode,
	       (unsigned long long)size, blocks);
	// The live file is untouched.
	CHECK_EQ(pread(fd, buf + 20000, 700, 3 * 4096), 700);
	CHECK(memcmp(buf + 20000, buf + 3 * 4096, 700) == 0);
	close(s);
	close(fd);
	CHECK_OK(unlink("sg"));
	scratch_leave();
}

// An ordinary user cannot take one.
static void case_unprivileged(void)
{
	scratch_enter(SCRATCH_UFS1);
	CHECK_OK(chmod(".", 0777));
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1000) != 0)
			_exit(2);
		_exit(take(SCRATCH_MP "/u") == -1 && errno == EPERM ? 0 : 1);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	struct stat st;
	CHECK_ERR(stat("u", &st), ENOENT);
	CHECK_OK(chmod(".", 0755));
	scratch_leave();
}

static const struct t_case cases[] = {
    {"ufs2_one", case_ufs2_one}, {"ufs1_one", case_ufs1_one},     {"ufs1_three", case_ufs1_three},     {"ufs2_two", case_ufs2_two},
    {"ufs1_remount", case_ufs1_remount}, {"slots", case_slots},
    {"concurrent", case_concurrent},
    {"unlinked_open", case_unlinked_open}, {"unprivileged", case_unprivileged},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
