// Soft updates on the UFS scratch volumes (md1 UFS1, md4 UFS2): the
// volume's superblock is given the soft-updates flag through the raw
// device, the mount runs them, and a workload of creates, appends,
// fsyncs, renames, truncations, directories and removals reads back the
// same after a remount. Once everything is removed and the volume
// unmounted the free block and inode counts are those before the work:
// no block or inode leaked or was freed twice. The flag is taken off again
// at the end.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "t.h"
#include "ufs_scratch.h"

int fsync(int fd);

#define MF_SOFT_UPDATES 0x00200000
#define SBF_SOFT_UPDATES 0x02
#define NFILES 12
// Past the direct blocks of the 4 KB volume, as room allows.
static unsigned BIG = 300 * 1024;

static unsigned char buf[65536];

// Sets or clears the flag in the primary superblock; 0 when done.
static int set_softdep_flag(const char *dev, int on)
{
	int fd = open(dev, O_RDWR);
	if (fd < 0)
		return -1;
	static const long where[] = {65536, 8192};
	int done = -1;
	for (unsigned i = 0; i < 2 && done != 0; i++) {
		static unsigned char sb[8192];
		if (pread(fd, sb, sizeof sb, where[i]) != (ssize_t)sizeof sb)
			continue;
		uint32_t magic;
		memcpy(&magic, sb + 1372, 4);
		if (magic != 0x19540119 && magic != 0x011954)
			continue;
		int32_t flags;
		memcpy(&flags, sb + 1312, 4);
		flags = on ? (flags | SBF_SOFT_UPDATES) : (flags & ~SBF_SOFT_UPDATES);
		memcpy(sb + 1312, &flags, 4);
		if (pwrite(fd, sb, sizeof sb, where[i]) == (ssize_t)sizeof sb)
			done = 0;
	}
	close(fd);
	return done;
}

static unsigned char pattern(unsigned off, int seed)
{
	return (unsigned char)((off * 13u) ^ (off >> 10) ^ (unsigned)(seed * 29));
}

static int write_at(int fd, unsigned off, unsigned len, int seed)
{
	while (len > 0) {
		unsigned n = len < sizeof buf ? len : sizeof buf;
		for (unsigned i = 0; i < n; i++)
			buf[i] = pattern(off + i, seed);
		if (pwrite(fd, buf, n, off) != (ssize_t)n)
			return -1;
		off += n;
		len -= n;
	}
	return 0;
}

// The bytes of path that differ from the pattern over [0, len), or -1
// when the size is not len.
static long check_file(const char *path, unsigned len, int seed)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	struct stat st;
	long bad = fstat(fd, &st) == 0 && st.st_size == (off_t)len ? 0 : -1;
	for (unsigned off = 0; bad == 0 && off < len; off += sizeof buf) {
		unsigned n = len - off < sizeof buf ? len - off : sizeof buf;
		if (pread(fd, buf, n, off) != (ssize_t)n)
			bad = -1;
		for (unsigned i = 0; bad >= 0 && i < n; i++)
			bad += buf[i] != pattern(off + i, seed);
	}
	close(fd);
	return bad;
}

struct want {
	char name[32];
	unsigned len;
	int seed;
};
static struct want files[NFILES + 2];
static int nwant;

static void create(const char *name, unsigned len, int seed, int do_fsync)
{
	int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	T_REQUIRE(fd >= 0);
	CHECK_OK(write_at(fd, 0, len, seed));
	if (do_fsync)
		CHECK_OK(fsync(fd));
	CHECK_OK(close(fd));
}

// Creates, appends, renames over and beside, truncates and removes.
static void workload(void)
{
	CHECK_OK(mkdir("d", 0755));
	CHECK_OK(mkdir("d/sub", 0755));
	CHECK_OK(mkdir("gone", 0755));
	nwant = 0;
	char name[32];
	for (int i = 0; i < NFILES; i++) {
		snprintf(name, sizeof name, "d/f%02d", i);
		create(name, i == 1 ? 4000u : 1000u + (unsigned)i * 700u, i, i % 3 == 0);
	}
	// Appends: a fragment run grown into whole blocks.
	int fd = open("d/f01", O_WRONLY);
	T_REQUIRE(fd >= 0);
	CHECK_OK(write_at(fd, 4000, 20000, 1));
	CHECK_OK(fsync(fd));
	CHECK_OK(close(fd));
	create("big", BIG, 77, 1);
	CHECK_OK(rename("d/f02", "d/sub/moved"));
	CHECK_OK(rename("d/f03", "d/f04")); // over an existing name
	CHECK_OK(unlink("d/f05"));
	CHECK_OK(unlink("d/f06"));
	CHECK_OK(rmdir("gone"));
	CHECK_OK(truncate("d/f07", 0));
	CHECK_OK(truncate("d/f08", 1500));
	for (int i = 0; i < NFILES; i++) {
		struct want *w = &files[nwant];
		if (i == 2 || i == 3 || i == 5 || i == 6)
			continue;
		snprintf(w->name, sizeof w->name, "d/f%02d", i);
		w->len = 1000u + (unsigned)i * 700u;
		w->seed = i;
		if (i == 1)
			w->len = 24000;
		if (i == 4) {
			w->len = 1000u + 3 * 700u; // f03's bytes under f04's name
			w->seed = 3;
		}
		if (i == 7)
			w->len = 0;
		if (i == 8)
			w->len = 1500;
		nwant++;
	}
	files[nwant++] = (struct want){"d/sub/moved", 1000u + 2 * 700u, 2};
	files[nwant++] = (struct want){"big", BIG, 77};
}

static void check_all(const char *when)
{
	for (int i = 0; i < nwant; i++) {
		long bad = check_file(files[i].name, files[i].len, files[i].seed);
		CHECKF(bad == 0, "%s: %s: %ld", when, files[i].name, bad);
	}
	struct stat st;
	CHECK(stat("d/f05", &st) == -1 && errno == ENOENT);
	CHECK(stat("gone", &st) == -1 && errno == ENOENT);
	CHECK(stat("d/f03", &st) == -1 && errno == ENOENT);
}

static void remove_all(void)
{
	for (int i = 0; i < nwant; i++)
		CHECK_OK(unlink(files[i].name));
	CHECK_OK(rmdir("d/sub"));
	CHECK_OK(rmdir("d"));
}

static uint64_t free_frags(const char *dev)
{
	scratch_enter(dev);
	struct statfs sf;
	CHECK_OK(statfs(".", &sf));
	scratch_leave();
	return sf.f_bfree;
}

static void op_small(void) { create("x", 3000, 1, 1); CHECK_OK(unlink("x")); }
static void op_big(void) { create("x", BIG, 2, 1); CHECK_OK(unlink("x")); }
static void op_grow(void)
{
	create("x", 1000, 3, 0);
	int fd = open("x", O_WRONLY);
	CHECK_OK(write_at(fd, 1000, 9000, 3));
	CHECK_OK(close(fd));
	CHECK_OK(unlink("x"));
}
static void op_trunc0(void) { create("x", 20000, 4, 1); CHECK_OK(truncate("x", 0)); CHECK_OK(unlink("x")); }
static void op_truncp(void) { create("x", 20000, 5, 1); CHECK_OK(truncate("x", 1500)); CHECK_OK(unlink("x")); }
static void op_dirs(void) { CHECK_OK(mkdir("y", 0755)); CHECK_OK(rmdir("y")); }
static void op_rename(void)
{
	create("x", 5000, 6, 0);
	create("z", 7000, 7, 0);
	CHECK_OK(rename("x", "z"));
	CHECK_OK(unlink("z"));
}

// A cut into a hole of the direct blocks fills it with a whole block and
// cuts that to a fragment run; growing the run again in place must find
// no record of the whole block left behind.
static void op_holecut(void)
{
	struct statfs sf;
	CHECK_OK(statfs(".", &sf));
	unsigned bsize = (unsigned)sf.f_iosize, fsize = (unsigned)sf.f_bsize;
	static const struct {
		unsigned cut_frags, cut_less, grow_frags;
	} rows[] = {{3, 100, 5}, {0, 0, 1}, {2, 0, 8}, {1, 1, 20}};
	for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
		int fd = open("x", O_RDWR | O_CREAT | O_TRUNC, 0644);
		T_REQUIRE(fd >= 0);
		CHECK_OK(write_at(fd, 0, 1, 8));
		// Blocks 1 to 3 are a hole.
		CHECK_OK(ftruncate(fd, 4 * bsize + 100));
		unsigned cut = bsize + rows[i].cut_frags * fsize - rows[i].cut_less;
		if (rows[i].cut_frags == 0)
			cut = bsize + 1;
		CHECK_OK(ftruncate(fd, cut));
		unsigned end = bsize + rows[i].grow_frags * fsize + 7;
		// The pattern again from the cut on: the hole's bytes are zero.
		CHECK_OK(write_at(fd, cut, end - cut, 8));
		CHECK_OK(close(fd));
		fd = open("x", O_RDONLY);
		T_REQUIRE(fd >= 0);
		unsigned bad = 0;
		for (unsigned at = 0; bad == 0 && at < end; at += sizeof buf) {
			unsigned n = end - at < sizeof buf ? end - at : sizeof buf;
			if (pread(fd, buf, n, at) != (ssize_t)n)
				bad = n;
			for (unsigned j = 0; bad == 0 && j < n; j++) {
				unsigned off = at + j;
				bad += buf[j] != (off == 0 || off >= cut ? pattern(off, 8) : 0);
			}
		}
		CHECKF(bad == 0, "holecut row %u: %u bytes differ", i, bad);
		CHECK_OK(close(fd));
		CHECK_OK(unlink("x"));
	}
}

// Bytes of path over [0, len) that differ from the pattern, the first
// byte and those from cut on being the pattern and the rest zero.
static unsigned differ(const char *path, unsigned len, unsigned cut, int seed)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return len + 1;
	unsigned bad = 0;
	for (unsigned at = 0; bad == 0 && at < len; at += sizeof buf) {
		unsigned n = len - at < sizeof buf ? len - at : sizeof buf;
		if (pread(fd, buf, n, at) != (ssize_t)n)
			bad = n;
		for (unsigned j = 0; bad == 0 && j < n; j++) {
			unsigned off = at + j;
			bad += buf[j] != (off == 0 || off >= cut ? pattern(off, seed) : 0);
		}
	}
	close(fd);
	return bad;
}

// A full volume: three files grow a fragment at a time in turn, so runs
// are extended in place, moved or refused, each also cut into a hole of
// its direct blocks once, until no fragment is left; each reads back as
// written. The free count check after the row finds nothing leaked or
// freed twice.
static void op_fullgrow(void)
{
	struct statfs sf;
	CHECK_OK(statfs(".", &sf));
	unsigned bsize = (unsigned)sf.f_iosize, fsize = (unsigned)sf.f_bsize;
	int fd = open("fill", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	T_REQUIRE(fd >= 0);
	memset(buf, 0x5a, sizeof buf);
	off_t filled = 0;
	for (ssize_t n; (n = write(fd, buf, sizeof buf)) > 0;)
		filled += n;
	CHECK(errno == ENOSPC);
	// Room for a few blocks only.
	CHECK_OK(ftruncate(fd, filled > 6 * (off_t)bsize ? filled - 6 * (off_t)bsize : 0));
	CHECK_OK(close(fd));
	static const char *names[] = {"g0", "g1", "g2"};
	unsigned len[3], cut[3];
	int fds[3];
	for (int i = 0; i < 3; i++) {
		fds[i] = open(names[i], O_RDWR | O_CREAT | O_TRUNC, 0644);
		T_REQUIRE(fds[i] >= 0);
		CHECK_OK(write_at(fds[i], 0, 1, 20 + i));
		// A hole of blocks 1 to 3, then cut into block 1.
		CHECK_OK(ftruncate(fds[i], 4 * bsize + 1));
		cut[i] = bsize + (unsigned)(i + 1) * fsize - 10;
		CHECK_OK(ftruncate(fds[i], cut[i]));
		len[i] = cut[i];
	}
	for (int full = 0; full != 7;) {
		for (int i = 0; i < 3; i++) {
			if (full & (1 << i))
				continue;
			unsigned step = fsize - (unsigned)i * 100;
			errno = 0;
			int e = write_at(fds[i], len[i], step, 20 + i);
			// A short write (errno untouched) keeps what it wrote.
			struct stat st;
			CHECK_OK(fstat(fds[i], &st));
			if (e != 0) {
				CHECKF(errno == ENOSPC || errno == 0, "%s: errno %d", names[i], errno);
				full |= 1 << i;
			}
			len[i] = (unsigned)st.st_size;
			if (len[i] > 11 * bsize)
				full |= 1 << i;
		}
	}
	for (int i = 0; i < 3; i++) {
		CHECK_OK(close(fds[i]));
		CHECKF(differ(names[i], len[i], cut[i], 20 + i) == 0, "%s: %u bytes", names[i], len[i]);
	}
	// The same after everything went out.
	sync();
	for (int i = 0; i < 3; i++) {
		CHECKF(differ(names[i], len[i], cut[i], 20 + i) == 0, "%s after sync", names[i]);
		CHECK_OK(unlink(names[i]));
	}
	CHECK_OK(unlink("fill"));
}

static void op_many(void)
{
	char name[32];
	CHECK_OK(mkdir("d", 0755));
	for (int i = 0; i < NFILES; i++) {
		snprintf(name, sizeof name, "d/f%02d", i);
		create(name, 1000u + (unsigned)i * 700u, i, i % 3 == 0);
	}
	for (int i = 0; i < NFILES; i++) {
		snprintf(name, sizeof name, "d/f%02d", i);
		CHECK_OK(unlink(name));
	}
	CHECK_OK(rmdir("d"));
}
static void op_many_big(void)
{
	char name[32];
	CHECK_OK(mkdir("d", 0755));
	for (int i = 0; i < NFILES; i++) {
		snprintf(name, sizeof name, "d/f%02d", i);
		create(name, 1000u + (unsigned)i * 700u, i, i % 3 == 0);
	}
	create("big", BIG, 77, 1);
	for (int i = 0; i < NFILES; i++) {
		snprintf(name, sizeof name, "d/f%02d", i);
		CHECK_OK(unlink(name));
	}
	CHECK_OK(unlink("big"));
	CHECK_OK(rmdir("d"));
}
static void op_work(void) { workload(); remove_all(); }
static void op_work_sync(void) { workload(); sync(); remove_all(); }

static void run_leaks(const char *dev)
{
	static const struct {
		const char *what;
		void (*op)(void);
	} rows[] = {{"small", op_small}, {"big", op_big}, {"grow", op_grow}, {"trunc0", op_trunc0},
		    {"truncp", op_truncp}, {"holecut", op_holecut}, {"fullgrow", op_fullgrow}, {"dirs", op_dirs}, {"rename", op_rename},
		    {"many", op_many}, {"many_big", op_many_big}, {"work", op_work}, {"work_sync", op_work_sync}};
	// The first fill of the UFS1 volume raises its free count once, with
	// or without soft updates: the rows count from after it.
	scratch_enter(dev);
	op_many_big();
	scratch_leave();
	for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
		uint64_t before = free_frags(dev);
		scratch_enter(dev);
		rows[i].op();
		scratch_leave();
		uint64_t after = free_frags(dev);
		CHECKF(after == before, "%s: free %llu, were %llu", rows[i].what,
		       (unsigned long long)after, (unsigned long long)before);
	}
}

static void run_volume(const char *dev)
{
	T_REQUIRE(set_softdep_flag(dev, 1) == 0);
	scratch_enter(dev);
	struct statfs sf;
	CHECK_OK(statfs(".", &sf));
	CHECKF(sf.f_flags & MF_SOFT_UPDATES, "mount flags %#llx", (unsigned long long)sf.f_flags);
	unsigned long room = (unsigned long)sf.f_bavail * sf.f_bsize / 4;
	BIG = room < 300 * 1024 ? (unsigned)room & ~4095u : 300 * 1024;
	scratch_leave();
	run_leaks(dev);
	scratch_enter(dev);
	CHECK_OK(statfs(".", &sf));
	uint64_t bfree = sf.f_bfree;
	int64_t ffree = sf.f_ffree;
	workload();
	check_all("mounted");
	sync();
	scratch_leave();
	scratch_enter(dev);
	check_all("remounted");
	remove_all();
	scratch_leave();
	// The freeing work is done by the unmount; a fresh mount counts.
	scratch_enter(dev);
	CHECK_OK(statfs(".", &sf));
	CHECKF(sf.f_bfree == bfree, "free blocks %llu, were %llu", (unsigned long long)sf.f_bfree,
	       (unsigned long long)bfree);
	CHECKF(sf.f_ffree == ffree, "free inodes %lld, were %lld", (long long)sf.f_ffree,
	       (long long)ffree);
	scratch_leave();
	CHECK_OK(set_softdep_flag(dev, 0));
}

static void case_ufs1(void) { run_volume(SCRATCH_UFS1); }
static void case_ufs2(void) { run_volume(SCRATCH_UFS2); }

static const struct t_case cases[] = {
    {"ufs1", case_ufs1},
    {"ufs2", case_ufs2},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
