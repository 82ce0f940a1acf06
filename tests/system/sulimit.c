// Soft updates over their record limit (md1 UFS1, md4 UFS2): with
// debug.max_softdeps lowered, every new inode record and every removal
// is made over the limit, so the thread making it must help flush (the
// push counters go up). Files created, rewritten, renamed over and
// removed in that state read back whole, their directory holds exactly
// the names left, and once everything is removed a fresh mount counts
// the free blocks and inodes of before. The limit is put back by main,
// whatever a case did.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include "t.h"
#include "ufs_scratch.h"

int fsync(int fd);

#define MF_SOFT_UPDATES 0x00200000
#define SBF_SOFT_UPDATES 0x02
#define NFILES 48
// As many as the volume has inodes and fragments for.
static int nfiles = NFILES;
// Far below what the files and removals below make.
#define LOW_LIMIT 8

static int saved_limit = -1;
static unsigned char buf[8192];

static int get_int(const char *name, int *v)
{
	size_t len = sizeof *v;
	int r = sysctlbyname(name, v, &len, NULL, 0);
	if (r == 0 && len != sizeof *v)
		return -1;
	return r;
}

static int set_int(const char *name, int v)
{
	return sysctlbyname(name, NULL, NULL, &v, sizeof v);
}

// The three counters a thread over the limit moves, summed.
static long pushes(void)
{
	static const char *const names[] = {"debug.worklist_push", "debug.blk_limit_push",
					    "debug.ino_limit_push"};
	long sum = 0;
	for (unsigned i = 0; i < sizeof names / sizeof names[0]; i++) {
		int v = 0;
		CHECK_OK(get_int(names[i], &v));
		sum += v;
	}
	return sum;
}

static unsigned file_len(int i) { return 100u + (unsigned)i * 61u; }

static unsigned char pattern(unsigned off, int seed)
{
	return (unsigned char)((off * 7u) ^ (off >> 8) ^ (unsigned)(seed * 53));
}

static void create(const char *name, unsigned len, int seed, int do_fsync)
{
	int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	T_REQUIRE(fd >= 0);
	for (unsigned i = 0; i < len; i++)
		buf[i] = pattern(i, seed);
	CHECK_EQ(write(fd, buf, len), len);
	if (do_fsync)
		CHECK_OK(fsync(fd));
	CHECK_OK(close(fd));
}

// Bytes of name that differ from the pattern, or -1 when it is not len
// bytes long.
static long differ(const char *name, unsigned len, int seed)
{
	int fd = open(name, O_RDONLY);
	if (fd < 0)
		return -1;
	struct stat st;
	long bad = fstat(fd, &st) == 0 && st.st_size == (off_t)len ? 0 : -1;
	if (bad == 0 && read(fd, buf, len) != (ssize_t)len)
		bad = -1;
	for (unsigned i = 0; bad >= 0 && i < len; i++)
		bad += buf[i] != pattern(i, seed);
	close(fd);
	return bad;
}

// Which files are meant to be in d: the seed each holds, or -1.
static int seeds[NFILES];

static void check_dir(const char *when)
{
	char name[32];
	int seen[NFILES] = {0};
	int strays = 0;
	DIR *d = opendir("d");
	T_REQUIRE(d != NULL);
	for (struct dirent *e; (e = readdir(d)) != NULL;) {
		const char *n = e->d_name;
		if (strcmp(n, ".") == 0 || strcmp(n, "..") == 0)
			continue;
		int i = -1;
		if (n[0] == 'f' && n[1] >= '0' && n[1] <= '9' && n[2] >= '0' && n[2] <= '9' && n[3] == 0)
			i = (n[1] - '0') * 10 + (n[2] - '0');
		if (i >= 0 && i < nfiles && seeds[i] >= 0 && seen[i] == 0)
			seen[i] = 1;
		else
			strays++;
	}
	closedir(d);
	CHECKF(strays == 0, "%s: %d names in d that should not be there", when, strays);
	for (int i = 0; i < nfiles; i++) {
		if (seeds[i] < 0)
			continue;
		snprintf(name, sizeof name, "d/f%02d", i);
		CHECKF(seen[i], "%s: %s missing from d", when, name);
		long bad = differ(name, file_len(seeds[i]), seeds[i]);
		CHECKF(bad == 0, "%s: %s: %ld", when, name, bad);
	}
}

// Creates, rewrites, renames over and removes, all over the limit.
static void workload(void)
{
	char name[32], other[32];
	CHECK_OK(mkdir("d", 0755));
	for (int i = 0; i < nfiles; i++) {
		snprintf(name, sizeof name, "d/f%02d", i);
		create(name, file_len(i), i, i % 5 == 0);
		seeds[i] = i;
	}
	// Every third file removed, every fourth renamed over by its
	// neighbour, every seventh rewritten shorter.
	for (int i = 0; i < nfiles; i++) {
		snprintf(name, sizeof name, "d/f%02d", i);
		if (i % 3 == 0) {
			CHECK_OK(unlink(name));
			seeds[i] = -1;
		} else if (i % 4 == 0 && i + 1 < nfiles && (i + 1) % 3 != 0) {
			snprintf(other, sizeof other, "d/f%02d", i + 1);
			CHECK_OK(rename(other, name));
			seeds[i] = seeds[i + 1];
			seeds[i + 1] = -1;
			i++;
		} else if (i % 7 == 0) {
			create(name, file_len(i / 7), i / 7, 0);
			seeds[i] = i / 7;
		}
	}
}

static void remove_all(void)
{
	char name[32];
	for (int i = 0; i < nfiles; i++) {
		if (seeds[i] < 0)
			continue;
		snprintf(name, sizeof name, "d/f%02d", i);
		CHECK_OK(unlink(name));
	}
	CHECK_OK(rmdir("d"));
}

static void run_volume(const char *dev)
{
	T_REQUIRE(saved_limit > LOW_LIMIT);
	T_REQUIRE(scratch_sb_flag(dev, SBF_SOFT_UPDATES, 1) == 0);
	scratch_enter(dev);
	struct statfs sf;
	CHECK_OK(statfs(".", &sf));
	CHECKF(sf.f_flags & MF_SOFT_UPDATES, "mount flags %#llx", (unsigned long long)sf.f_flags);
	uint64_t bfree = sf.f_bfree;
	int64_t ffree = sf.f_ffree;
	nfiles = NFILES;
	if (sf.f_ffree - 4 < nfiles)
		nfiles = (int)sf.f_ffree - 4;
	// Half the fragments at most: a full volume's own cleanup moves the
	// same counters.
	if ((int64_t)sf.f_bfree / 2 < nfiles)
		nfiles = (int)(sf.f_bfree / 2);
	T_REQUIRE(nfiles >= 16);
	long before = pushes();
	T_REQUIRE(set_int("debug.max_softdeps", LOW_LIMIT) == 0);
	workload();
	check_dir("mounted");
	CHECK_OK(set_int("debug.max_softdeps", saved_limit));
	long after = pushes();
	CHECKF(after > before, "push counters %ld, were %ld", after, before);
	sync();
	scratch_leave();
	scratch_enter(dev);
	check_dir("remounted");
	CHECK_OK(set_int("debug.max_softdeps", LOW_LIMIT));
	remove_all();
	CHECK_OK(set_int("debug.max_softdeps", saved_limit));
	CHECKF(pushes() > after, "removals over the limit moved no push counter");
	scratch_leave();
	// The freeing work is done by the unmount; a fresh mount counts.
	scratch_enter(dev);
	CHECK_OK(statfs(".", &sf));
	CHECKF(sf.f_bfree == bfree, "free blocks %llu, were %llu", (unsigned long long)sf.f_bfree,
	       (unsigned long long)bfree);
	CHECKF(sf.f_ffree == ffree, "free inodes %lld, were %lld", (long long)sf.f_ffree,
	       (long long)ffree);
	struct stat st;
	CHECK(stat("d", &st) == -1 && errno == ENOENT);
	scratch_leave();
	CHECK_OK(scratch_sb_flag(dev, SBF_SOFT_UPDATES, 0));
}

static void case_ufs1(void) { run_volume(SCRATCH_UFS1); }
static void case_ufs2(void) { run_volume(SCRATCH_UFS2); }

static const struct t_case cases[] = {
    {"ufs1", case_ufs1},
    {"ufs2", case_ufs2},
};

int main(int argc, char **argv)
{
	if (get_int("debug.max_softdeps", &saved_limit) != 0)
		saved_limit = -1;
	int r = t_main(argc, argv, cases, T_COUNT(cases));
	// A case ended mid-way leaves the limit low for every later program.
	if (saved_limit > 0)
		(void)set_int("debug.max_softdeps", saved_limit);
	return r;
}
