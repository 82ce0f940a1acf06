// FAT volumes of mkfs.fat filled by mcopy (FAT12, FAT16, FAT32, and FAT12
// with 8 KiB clusters), preloaded as memory disks and found by their
// volume serial numbers: every file's
// bytes and every directory's names read back, read-only and through the
// old mount call with masks, and as short names alone without "win95";
// then the changes of mkfat.py's table (create, append, truncate, rename
// of files and directories across directories and onto existing targets,
// remove, mkdir/rmdir, the read-only bit, utimes) with statfs around
// them, the volume marked dirty while mounted and clean after. The host reads the volumes again
// afterwards (fsck.fat, mdir, mtype, mattrib: mkfat.py check). A damaged
// floppy (looping chains, a size past its chain, a bad start cluster) and
// damaged boot sectors give errors, never a hang or a panic.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include "crc32.h"
#include "fat_images.h"
#include "t.h"

int nmount(struct iovec *iov, unsigned n, int flags);
int mount(const char *type, const char *dir, int flags, void *data);
int unmount(const char *path, int flags);
int fsync(int fd);

#define MNT_RDONLY 0x1
#define MP "/msdosfs"
#define MSDOSFS_MNT_LONGNAME 2

// The old call's argument block (404 bytes on i386).
struct msdosfs_args {
	char *fspec;
	unsigned char export_args[108];
	uint32_t uid, gid;
	uint16_t mask, pad0;
	uint32_t flags;
	unsigned char reserved[260];
	char *cs_win, *cs_dos, *cs_local;
	uint16_t dirmask, pad1;
};
_Static_assert(sizeof(struct msdosfs_args) == 404, "msdosfs_args layout");

enum { OP_CREATE, OP_APPEND, OP_TRUNCATE, OP_RENAME, OP_UNLINK, OP_MKDIR, OP_RMDIR,
       OP_CHMOD_RO, OP_UTIMES };

static unsigned rd16(const unsigned char *p) { return p[0] | p[1] << 8; }
static uint32_t rd32(const unsigned char *p) { return rd16(p) | (uint32_t)rd16(p + 2) << 16; }

// The memory disk holding the volume of this serial, in dev.
static int find_disk(uint32_t serial, char *dev, size_t n)
{
	for (int unit = 1; unit < 24; unit++) {
		unsigned char bs[512];
		snprintf(dev, n, "/dev/md%d", unit);
		int fd = open(dev, O_RDONLY);
		if (fd < 0)
			continue;
		ssize_t got = pread(fd, bs, sizeof bs, 0);
		close(fd);
		if (got != (ssize_t)sizeof bs || bs[510] != 0x55 || bs[511] != 0xaa)
			continue;
		int fat32 = rd16(bs + 22) == 0;
		if (rd32(bs + (fat32 ? 67 : 39)) == serial)
			return 0;
	}
	return -1;
}

static const struct fat_image *image(const char *name, char *dev, size_t n)
{
	for (int i = 0; i < T_COUNT(FAT_IMAGES); i++)
		if (strcmp(FAT_IMAGES[i].name, name) == 0) {
			if (find_disk(FAT_IMAGES[i].serial, dev, n) != 0) {
				t_fail(__FILE__, __LINE__, "no memory disk holds %s", name);
				t_end();
			}
			return &FAT_IMAGES[i];
		}
	t_end();
}

static int do_nmount(const char *dev, int flags)
{
	// Long names need "win95" (its absence means short names only); the
	// masks are decimal, 511 = 0777 (without them every mode is 0).
	struct iovec iov[12] = {
		{(void *)"fstype", 7}, {(void *)"msdosfs", 8},
		{(void *)"fspath", 7}, {(void *)MP, sizeof MP},
		{(void *)"from", 5}, {(void *)dev, strlen(dev) + 1},
		{(void *)"win95", 6}, {NULL, 0},
		{(void *)"mask", 5}, {(void *)"511", 4},
		{(void *)"dirmask", 8}, {(void *)"511", 4},
	};
	return nmount(iov, 12, flags);
}

static int do_oldmount(const char *dev, int flags, uint16_t mask, uint16_t dirmask)
{
	struct msdosfs_args a;
	memset(&a, 0, sizeof a);
	a.fspec = (char *)dev;
	a.mask = mask;
	a.dirmask = dirmask;
	a.flags = MSDOSFS_MNT_LONGNAME;
	return mount("msdosfs", MP, flags, &a);
}

static void path_of(char *out, size_t n, const char *rel)
{
	snprintf(out, n, "%s%s%s", MP, *rel ? "/" : "", rel);
}

static void check_files(const struct fat_file *files, int n)
{
	for (int i = 0; i < n; i++) {
		char p[512];
		path_of(p, sizeof p, files[i].path);
		int fd = open(p, O_RDONLY);
		CHECKF(fd >= 0, "open %s: %s", p, strerror(errno));
		if (fd < 0)
			continue;
		uint32_t crc = 0;
		size_t total = 0;
		CHECK_OK(crc32_fd(fd, 3000, &crc, &total));
		CHECKF(total == (size_t)files[i].size && crc == files[i].crc,
		       "%s: %zu bytes crc %08x, not %ld crc %08x", p, total, crc, files[i].size,
		       files[i].crc);
		struct stat st;
		CHECK_OK(fstat(fd, &st));
		CHECKF(S_ISREG(st.st_mode) && st.st_size == files[i].size, "%s: stat", p);
		close(fd);
	}
}

// Is name one of the '/'-ended names of list?
static int listed(const char *list, const char *name, size_t len)
{
	for (const char *s = list; *s;) {
		const char *e = strchr(s, '/');
		if ((size_t)(e - s) == len && memcmp(s, name, len) == 0)
			return 1;
		s = e + 1;
	}
	return 0;
}

static void check_dirs(const struct fat_dir *dirs, int n)
{
	static char buf[4096];
	for (int i = 0; i < n; i++) {
		char p[512];
		path_of(p, sizeof p, dirs[i].path);
		int fd = open(p, O_RDONLY);
		CHECKF(fd >= 0, "open %s: %s", p, strerror(errno));
		if (fd < 0)
			continue;
		int seen = 0, dots = 0;
		long base = 0;
		int got;
		while ((got = getdirentries(fd, buf, sizeof buf, &base)) > 0)
			for (int off = 0; off < got;) {
				struct dirent *d = (struct dirent *)(buf + off);
				off += d->d_reclen;
				if (d->d_fileno == 0)
					continue;
				if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) {
					dots++;
					continue;
				}
				seen++;
				CHECKF(listed(dirs[i].names, d->d_name, d->d_namlen),
				       "%s: unexpected name \"%s\"", p, d->d_name);
			}
		CHECKF(got == 0, "getdirentries %s: %s", p, strerror(errno));
		CHECKF(seen == dirs[i].n, "%s: %d names, not %d", p, seen, dirs[i].n);
		// The root of FAT12/16 has no dot entries; the others two.
		CHECKF(dots == (*dirs[i].path ? 2 : dots), "%s: %d dot entries", p, dots);
		close(fd);
	}
}

static void read_volume(const char *name)
{
	char dev[32];
	image(name, dev, sizeof dev);
	T_REQUIRE(do_nmount(dev, MNT_RDONLY) == 0);
	check_files(BEFORE_FILES, T_COUNT(BEFORE_FILES));
	check_dirs(BEFORE_DIRS, T_COUNT(BEFORE_DIRS));
	CHECK_ERR(open(MP "/new", O_RDWR | O_CREAT, 0644), EROFS);
	CHECK_ERR(mkdir(MP "/newdir", 0755), EROFS);
	CHECK_ERR(unlink(MP "/README.TXT"), EROFS);
	struct statfs sf;
	CHECK_OK(statfs(MP, &sf));
	CHECK_STREQ(sf.f_fstypename, "msdosfs");
	CHECK_STREQ(sf.f_mntfromname, dev);
	CHECK(sf.f_flags & MNT_RDONLY);
	CHECK_OK(unmount(MP, 0));
}

static void case_read12(void) { read_volume("fat12"); }
static void case_read16(void) { read_volume("fat16"); }
static void case_read32(void) { read_volume("fat32"); }

// The old call with its masks: files and directories take them as modes.
static void case_oldmount_masks(void)
{
	char dev[32];
	image("fat12", dev, sizeof dev);
	T_REQUIRE(do_oldmount(dev, MNT_RDONLY, 0640, 0750) == 0);
	struct stat st;
	CHECK_OK(stat(MP "/README.TXT", &st));
	CHECK_EQ(st.st_mode, S_IFREG | 0640);
	CHECK_OK(stat(MP "/Directory With Long Name", &st));
	CHECK_EQ(st.st_mode, S_IFDIR | 0750);
	check_files(BEFORE_FILES, 3);
	CHECK_OK(unmount(MP, 0));
}

// Without "win95" a volume shows its short names only: the generated
// alias of a long name opens, and no listed name holds a space.
static void case_short_names(void)
{
	char dev[32];
	image("fat32", dev, sizeof dev);
	struct iovec iov[6] = {
		{(void *)"fstype", 7}, {(void *)"msdosfs", 8},
		{(void *)"fspath", 7}, {(void *)MP, sizeof MP},
		{(void *)"from", 5}, {(void *)dev, strlen(dev) + 1},
	};
	T_REQUIRE(nmount(iov, 6, MNT_RDONLY) == 0);
	struct stat st;
	CHECK_OK(stat(MP "/DIRECT~1", &st));
	CHECK(S_ISDIR(st.st_mode));
	CHECK_OK(stat(MP "/DIRECT~1/inner.dat", &st));
	CHECK_EQ(st.st_size, 600);
	static char buf[4096];
	int fd = open(MP, O_RDONLY);
	CHECK(fd >= 0);
	long base = 0;
	int got, names = 0;
	while (fd >= 0 && (got = getdirentries(fd, buf, sizeof buf, &base)) > 0)
		for (int off = 0; off < got;) {
			struct dirent *d = (struct dirent *)(buf + off);
			off += d->d_reclen;
			if (d->d_fileno == 0)
				continue;
			names++;
			CHECKF(strchr(d->d_name, ' ') == NULL && d->d_namlen <= 12,
			       "a long name listed: \"%s\"", d->d_name);
		}
	// The root's names and its dot entries.
	CHECK_EQ(names, BEFORE_DIRS[0].n + 2);
	if (fd >= 0)
		close(fd);
	CHECK_OK(unmount(MP, 0));
}

// The clean-shutdown bit of FAT entry 1 on the device: 1 set, 0 clear.
static int clean_bit(const char *dev)
{
	unsigned char bs[512], fat[512];
	int fd = open(dev, O_RDONLY);
	if (fd < 0)
		return -1;
	int ok = pread(fd, bs, 512, 0) == 512;
	unsigned bps = rd16(bs + 11);
	ok = ok && pread(fd, fat, 512, (off_t)rd16(bs + 14) * bps) == 512;
	close(fd);
	if (!ok)
		return -1;
	if (rd16(bs + 22) == 0)
		return (rd32(fat + 4) & 0x08000000u) != 0;
	return (rd16(fat + 2) & 0x8000u) != 0;
}

static int put(const char *p, int flags, long len, int seed)
{
	int fd = open(p, O_WRONLY | flags, 0644);
	if (fd < 0)
		return -1;
	static unsigned char buf[4096];
	for (long i = 0; i < len;) {
		long n = len - i < (long)sizeof buf ? len - i : (long)sizeof buf;
		for (long k = 0; k < n; k++) {
			long o = i + k;
			buf[k] = (unsigned char)(((o * 13) ^ (o >> 8) ^ (seed * 29)) & 0xff);
		}
		if (write(fd, buf, (size_t)n) != n) {
			close(fd);
			return -1;
		}
		i += n;
	}
	return close(fd);
}

static void do_op(const struct fat_op *op)
{
	char p[512], q[512];
	path_of(p, sizeof p, op->path);
	switch (op->op) {
	case OP_CREATE:
		CHECKF(put(p, O_CREAT | O_EXCL, op->a, (int)op->b) == 0, "create %s: %s", p,
		       strerror(errno));
		break;
	case OP_APPEND:
		CHECKF(put(p, O_APPEND, op->a, (int)op->b) == 0, "append %s: %s", p, strerror(errno));
		break;
	case OP_TRUNCATE:
		CHECKF(truncate(p, op->a) == 0, "truncate %s: %s", p, strerror(errno));
		break;
	case OP_RENAME:
		path_of(q, sizeof q, op->to);
		CHECKF(rename(p, q) == 0, "rename %s %s: %s", p, q, strerror(errno));
		break;
	case OP_UNLINK:
		CHECKF(unlink(p) == 0, "unlink %s: %s", p, strerror(errno));
		break;
	case OP_MKDIR:
		CHECKF(mkdir(p, 0755) == 0, "mkdir %s: %s", p, strerror(errno));
		break;
	case OP_RMDIR:
		CHECKF(rmdir(p) == 0, "rmdir %s: %s", p, strerror(errno));
		break;
	case OP_CHMOD_RO:
		CHECKF(chmod(p, 0444) == 0, "chmod %s: %s", p, strerror(errno));
		break;
	case OP_UTIMES: {
		struct timeval tv[2] = {{(int32_t)op->a, 0}, {(int32_t)op->a, 0}};
		CHECKF(utimes(p, tv) == 0, "utimes %s: %s", p, strerror(errno));
		break;
	}
	}
}

// Refusals on the way: a full directory, a directory onto a file, a
// file onto a directory, a directory into itself, a name in a directory
// already removed.
static void check_refusals(void)
{
	CHECK_ERR(rmdir(MP "/Directory With Long Name"), ENOTEMPTY);
	CHECK_ERR(rename(MP "/made here", MP "/README.TXT"), ENOTDIR);
	CHECK_ERR(rename(MP "/README.TXT", MP "/made here"), EISDIR);
	CHECK_ERR(rename(MP "/made here", MP "/made here/kept.txt/x"), ENOTDIR);
	CHECK_ERR(rename(MP "/Empty Target", MP "/Empty Target/deep03/x"), EINVAL);
	CHECK_ERR(open(MP "/README.TXT", O_RDWR | O_CREAT | O_EXCL, 0644), EEXIST);
	CHECK_ERR(mkdir(MP "/made here", 0755), EEXIST);
	// Nothing is made in a directory removed while it is the working one.
	CHECK_OK(mkdir(MP "/going away", 0755));
	CHECK_OK(chdir(MP "/going away"));
	CHECK_OK(rmdir(MP "/going away"));
	CHECK_ERR(open("new file", O_RDWR | O_CREAT, 0644), ENOENT);
	CHECK_ERR(mkdir("new dir", 0755), ENOENT);
	CHECK_OK(chdir("/"));
}

static void change_volume(const char *name, int old_call)
{
	char dev[32];
	const struct fat_image *im = image(name, dev, sizeof dev);
	if (im->cleanbit)
		CHECK_EQ(clean_bit(dev), 1);
	T_REQUIRE((old_call ? do_oldmount(dev, 0, 0755, 0755) : do_nmount(dev, 0)) == 0);
	if (im->cleanbit)
		CHECK_EQ(clean_bit(dev), 0);
	struct statfs before, sf;
	CHECK_OK(statfs(MP, &before));
	CHECK(!(before.f_flags & MNT_RDONLY));
	CHECK(before.f_bsize >= 512 && before.f_bfree > 0 && before.f_bfree < before.f_blocks);
	for (int i = 0; i < T_COUNT(FAT_OPS); i++)
		do_op(&FAT_OPS[i]);
	check_refusals();
	// A new file of 40 clusters takes at least those from the free count.
	long len = 40 * (long)before.f_bsize;
	CHECK_OK(statfs(MP, &before));
	CHECK(put(MP "/statfs probe", O_CREAT, len, 8) == 0);
	CHECK_OK(statfs(MP, &sf));
	CHECK_EQ(before.f_bfree - sf.f_bfree, 40);
	// Removed while open, it keeps its clusters and bytes until the close.
	int fd = open(MP "/statfs probe", O_RDONLY);
	CHECK(fd >= 0);
	CHECK_OK(unlink(MP "/statfs probe"));
	struct statfs open_sf;
	CHECK_OK(statfs(MP, &open_sf));
	CHECK_EQ(open_sf.f_bfree, sf.f_bfree);
	if (fd >= 0) {
		uint32_t crc = 0;
		size_t total = 0;
		CHECK_OK(crc32_fd(fd, 3000, &crc, &total));
		uint32_t want = 0;
		for (long o = 0; o < len; o++) {
			unsigned char c = (unsigned char)(((o * 13) ^ (o >> 8) ^ (8 * 29)) & 0xff);
			want = crc32_update(want, &c, 1);
		}
		CHECK_EQ(total, len);
		CHECK_EQ(crc, want);
		close(fd);
	}
	CHECK_OK(statfs(MP, &sf));
	CHECK_EQ(sf.f_bfree, before.f_bfree);
	// Cut inside a cluster and grown back: the bytes past the cut read as
	// zeros, in the kept cluster too, after a remount as well.
	static char buf[3000];
	fd = open(MP "/cut and grown", O_RDWR | O_CREAT | O_EXCL, 0644);
	CHECK(fd >= 0);
	if (fd >= 0) {
		memset(buf, 'o', sizeof buf);
		CHECK_EQ(write(fd, buf, sizeof buf), (ssize_t)sizeof buf);
		CHECK_OK(ftruncate(fd, 1000));
		CHECK_OK(ftruncate(fd, (off_t)sizeof buf));
		memset(buf, 'x', sizeof buf);
		CHECK_EQ(pread(fd, buf, sizeof buf, 0), (ssize_t)sizeof buf);
		int bad = -1;
		for (int i = 0; i < (int)sizeof buf && bad < 0; i++)
			if (buf[i] != (i < 1000 ? 'o' : 0))
				bad = i;
		CHECK_EQ(bad, -1);
		close(fd);
	}
	CHECK_OK(unmount(MP, 0));
	T_REQUIRE(do_nmount(dev, 0) == 0);
	fd = open(MP "/cut and grown", O_RDONLY);
	CHECK(fd >= 0);
	if (fd >= 0) {
		memset(buf, 'x', sizeof buf);
		CHECK_EQ(pread(fd, buf, sizeof buf, 0), (ssize_t)sizeof buf);
		int bad = -1;
		for (int i = 0; i < (int)sizeof buf && bad < 0; i++)
			if (buf[i] != (i < 1000 ? 'o' : 0))
				bad = i;
		CHECK_EQ(bad, -1);
		close(fd);
	}
	CHECK_OK(unlink(MP "/cut and grown"));
	check_files(AFTER_FILES, T_COUNT(AFTER_FILES));
	check_dirs(AFTER_DIRS, T_COUNT(AFTER_DIRS));
	CHECK_OK(unmount(MP, 0));
	if (im->cleanbit)
		CHECK_EQ(clean_bit(dev), 1);
	// Read again from the device through a fresh mount.
	T_REQUIRE(do_nmount(dev, MNT_RDONLY) == 0);
	check_files(AFTER_FILES, T_COUNT(AFTER_FILES));
	check_dirs(AFTER_DIRS, T_COUNT(AFTER_DIRS));
	struct stat st;
	CHECK_OK(stat(MP "/empty", &st));
	CHECK_EQ(st.st_mtimespec.tv_sec, FAT_UTIME);
	CHECK_OK(stat(MP "/MixedCase.Txt", &st));
	CHECK_EQ(st.st_mode & 0222, 0);
	CHECK_OK(stat(MP "/README.TXT", &st));
	CHECK(st.st_mode & 0200);
	CHECK_OK(unmount(MP, 0));
}

static void case_change12(void) { change_volume("fat12", 0); }
static void case_change16(void) { change_volume("fat16", 1); }
static void case_change32(void) { change_volume("fat32", 0); }
// Clusters of 8 KiB: buffers of many pages, FAT units of three sectors.
static void case_read12c8k(void) { read_volume("fat12c8k"); }
static void case_change12c8k(void) { change_volume("fat12c8k", 0); }

static int put_sector(const char *dev, const unsigned char *bs)
{
	int fd = open(dev, O_RDWR);
	if (fd < 0)
		return -1;
	int ok = pwrite(fd, bs, 512, 0) == 512;
	return close(fd) == 0 && ok ? 0 : -1;
}

// The damaged floppy (mkfat.py DAMAGED): each fault a clear errno, the
// rest of the volume usable; then boot sectors a mount refuses.
static void case_damaged(void)
{
	char dev[32];
	T_REQUIRE(find_disk(FAT_DAMAGED_SERIAL, dev, sizeof dev) == 0);
	T_REQUIRE(do_nmount(dev, 0) == 0);
	struct stat st;
	// A directory whose chain loops onto itself.
	CHECK_ERR(stat(MP "/deep01", &st), EIO);
	CHECK_ERR(open(MP "/deep01/deep02", O_RDONLY), EIO);
	// A size past the end of the chain: what the chain holds, then EIO
	// (read a cluster at a time: an error keeps back a read's bytes).
	static unsigned char buf[4096];
	int fd = open(MP "/big.bin", O_RDONLY);
	CHECK(fd >= 0);
	long total = 0;
	ssize_t got = 0;
	while (fd >= 0 && (got = read(fd, buf, 512)) > 0)
		total += got;
	CHECK_EQ(got, -1);
	CHECK_EQ(errno, EIO);
	CHECK_EQ(total, 11 * 512);
	if (fd >= 0)
		close(fd);
	// A chain that turns back: reading within the size works, growing
	// finds no end and takes no cluster.
	struct statfs before, sf;
	CHECK_OK(statfs(MP, &before));
	fd = open(MP "/two_k", O_WRONLY | O_APPEND);
	CHECK(fd >= 0);
	if (fd >= 0) {
		CHECK_ERR(write(fd, buf, 100), EIO);
		close(fd);
	}
	CHECK_OK(statfs(MP, &sf));
	CHECK_EQ(sf.f_bfree, before.f_bfree);
	CHECK_OK(stat(MP "/two_k", &st));
	CHECK_EQ(st.st_size, 2048);
	// An entry naming cluster 1.
	fd = open(MP "/README.TXT", O_RDONLY);
	CHECK(fd >= 0);
	if (fd >= 0) {
		CHECK_ERR(read(fd, buf, sizeof buf), EIO);
		close(fd);
	}
	// The rest reads as it was; removing the cut file frees its chain.
	check_files(BEFORE_FILES, 2);
	CHECK_OK(unlink(MP "/big.bin"));
	CHECK_OK(statfs(MP, &sf));
	CHECK_EQ(sf.f_bfree, before.f_bfree + 11);
	CHECK_OK(unmount(MP, 0));

	// Boot sectors: no sector size, a cluster of three sectors, more
	// sectors than the disk has, sectors of 32 KiB (as many as fill the
	// disk, and a FAT of three, read three at a time, needs 96 KiB
	// buffers); each refused, then the sound one mounts.
	unsigned char bs[512], orig[512];
	int dfd = open(dev, O_RDONLY);
	T_REQUIRE(dfd >= 0);
	T_REQUIRE(pread(dfd, orig, sizeof orig, 0) == (ssize_t)sizeof orig);
	close(dfd);
	uint32_t sectors = rd16(orig + 19);
	const struct {
		const char *what;
		struct {
			int off, width;
			uint32_t value;
		} set[4];
	} bad[] = {
	    {"no sector size", {{11, 2, 0}}},
	    {"3 sectors a cluster", {{13, 1, 3}}},
	    {"100 sectors past the disk", {{19, 2, sectors + 100}}},
	    {"32 KiB sectors", {{11, 2, 32768}, {19, 2, sectors / 64}, {22, 2, 3}}},
	};
	for (int i = 0; i < T_COUNT(bad); i++) {
		memcpy(bs, orig, sizeof bs);
		for (int j = 0; j < 4 && bad[i].set[j].width != 0; j++)
			for (int k = 0; k < bad[i].set[j].width; k++)
				bs[bad[i].set[j].off + k] =
				    (unsigned char)(bad[i].set[j].value >> (8 * k));
		// Closed again before the mount, which wants the disk alone.
		T_REQUIRE(put_sector(dev, bs) == 0);
		errno = 0;
		CHECKF(do_nmount(dev, MNT_RDONLY) == -1 && errno == EINVAL,
		       "boot sector with %s: mount gave %s", bad[i].what, strerror(errno));
		if (errno == 0)
			unmount(MP, 0);
	}
	T_REQUIRE(put_sector(dev, orig) == 0);
	CHECK_OK(do_nmount(dev, MNT_RDONLY));
	CHECK_OK(unmount(MP, 0));
}

static const struct t_case cases[] = {
	{"read12", case_read12},
	{"read16", case_read16},
	{"read32", case_read32},
	{"oldmount_masks", case_oldmount_masks},
	{"short_names", case_short_names},
	{"change12", case_change12},
	{"change16", case_change16},
	{"change32", case_change32},
	{"read12c8k", case_read12c8k},
	{"change12c8k", case_change12c8k},
	{"damaged", case_damaged},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
