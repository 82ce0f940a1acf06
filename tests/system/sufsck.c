// Check and repair of a soft-updates volume through the vfs.ffs nodes.
// The volume is read whole from its raw device while unmounted
// (ufs_scan.c): inodes in use that no name reaches, link counts that
// differ from the names, fragments in use that nothing addresses, and
// superblock totals that differ from the group maps. It is then mounted
// read-write (a soft-updates volume may be, unclean), its kept files and
// its whole tree are read, and each finding is repaired by the nodes: a
// lost inode's link count is taken to 0 (the kernel frees it and its
// blocks), one never written is freed, link counts are set to the names,
// lost fragments are freed, then the totals are adjusted to the maps. A
// second scan after the unmount must find nothing left.
//
// /etc/sufsck.mode names a volume the crash test cut off mid-work ('1':
// md1, UFS1; '2': md2, UFS2) and prints the repaired totals for the host
// (softdep_crash.py compares them with sleuthkit's). Without it the
// program makes the same kinds of damage on the UFS1 scratch volume and
// repairs them.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <unistd.h>

#include "sucrash.h"
#include "t.h"
#include "ufs_scan.h"
#include "ufs_scratch.h"

int fsync(int fd);

#define SBF_UNCLEAN 0x01

struct fsck_cmd {
	int32_t version;
	int32_t handle;
	int64_t value;
	int64_t size;
	int64_t spare;
};
_Static_assert(sizeof(struct fsck_cmd) == 32, "fsck record");

static struct scan sc;

static int node(const char *name, int fd, int64_t value, int64_t size)
{
	struct fsck_cmd c = {0x19790518, fd, value, size, 0};
	char full[64];
	snprintf(full, sizeof full, "vfs.ffs.%s", name);
	return sysctlbyname(full, NULL, NULL, &c, sizeof c);
}

static void say(const char *fmt, long long a, long long b, long long c, long long d)
{
	char line[160];
	int n = snprintf(line, sizeof line, fmt, a, b, c, d);
	if (n > 0)
		write(1, line, (size_t)n);
}

static int scan_dev(const char *dev)
{
	int fd = open(dev, O_RDONLY);
	if (fd < 0)
		return -1;
	int r = ufs_scan(fd, &sc);
	close(fd);
	return r;
}

// Reads every file below dir (the working directory's relative path);
// the number of names seen, errors counted in *bad.
static unsigned walk_tree(const char *dir, unsigned *bad)
{
	static char buf[8192];
	unsigned names = 0;
	int fd = open(dir, O_RDONLY);
	if (fd < 0) {
		(*bad)++;
		return 0;
	}
	char entries[4096];
	long base;
	int n;
	while ((n = getdirentries(fd, entries, sizeof entries, &base)) > 0) {
		for (int off = 0; off < n;) {
			struct dirent *d = (struct dirent *)(entries + off);
			off += d->d_reclen;
			if (d->d_reclen == 0)
				break;
			if (d->d_fileno == 0 || strcmp(d->d_name, ".") == 0 ||
			    strcmp(d->d_name, "..") == 0)
				continue;
			char path[256];
			snprintf(path, sizeof path, "%s/%s", dir, d->d_name);
			names++;
			struct stat st;
			if (lstat(path, &st) != 0 || st.st_ino != d->d_fileno) {
				(*bad)++;
				continue;
			}
			if (S_ISDIR(st.st_mode)) {
				names += walk_tree(path, bad);
			} else if (S_ISREG(st.st_mode)) {
				int f = open(path, O_RDONLY);
				off_t total = 0;
				ssize_t got;
				while (f >= 0 && (got = read(f, buf, sizeof buf)) > 0)
					total += got;
				*bad += f < 0 || total != st.st_size;
				if (f >= 0)
					close(f);
			}
		}
	}
	*bad += n < 0;
	close(fd);
	return names;
}

// The repairs of one scan's findings on the mounted volume (fd on it).
static void repair_findings(int fd)
{
	// Block counts first: a released inode gives back what it counts.
	for (unsigned i = 0; i < sc.nblkcount; i++) {
		uint32_t ino = sc.blkcount[i];
		int64_t delta = (int64_t)sc.ino[ino].frags * (sc.fsize / 512) - sc.ino[ino].blocks;
		CHECKF(node("adjblkcnt", fd, ino, delta) == 0, "adjblkcnt %u by %lld: %d", ino,
		       (long long)delta, errno);
	}
	for (unsigned i = 0; i < sc.nlost_inodes; i++) {
		uint32_t ino = sc.lost_inodes[i];
		const struct scan_inode *ip = &sc.ino[ino];
		if (ip->mode == 0)
			CHECKF(node("freefiles", fd, ino, 1) == 0, "freefiles %u: %d", ino, errno);
		else
			CHECKF(node("adjrefcnt", fd, ino, -ip->nlink) == 0, "adjrefcnt %u by %d: %d",
			       ino, -ip->nlink, errno);
	}
	for (unsigned i = 0; i < sc.nmiscount; i++) {
		uint32_t ino = sc.miscount[i];
		int delta = sc.ino[ino].names - sc.ino[ino].nlink;
		CHECKF(node("adjrefcnt", fd, ino, delta) == 0, "adjrefcnt %u by %d: %d", ino, delta,
		       errno);
	}
	for (unsigned i = 0; i < sc.nlost_runs; i++)
		CHECKF(node("freeblks", fd, sc.lost_runs[i][0], sc.lost_runs[i][1]) == 0,
		       "freeblks %u+%u: %d", sc.lost_runs[i][0], sc.lost_runs[i][1], errno);
	// Checked: the unmount may mark it clean.
	if (!t_failed())
		CHECK_OK(node("setflags", fd, SBF_UNCLEAN, -1));
}

static void adjust_totals(int fd)
{
	static const struct {
		const char *node;
		size_t off;
	} rows[] = {
	    {"adjndir", offsetof(struct scan_totals, dirs)},
	    {"adjnbfree", offsetof(struct scan_totals, bfree)},
	    {"adjnifree", offsetof(struct scan_totals, ifree)},
	    {"adjnffree", offsetof(struct scan_totals, ffree)},
	};
	for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
		int64_t want, have;
		memcpy(&want, (const char *)&sc.maps + rows[i].off, 8);
		memcpy(&have, (const char *)&sc.sb + rows[i].off, 8);
		if (want != have)
			CHECKF(node(rows[i].node, fd, want - have, 0) == 0, "%s: %d", rows[i].node,
			       errno);
	}
}

static int totals_differ(void)
{
	return memcmp(&sc.maps, &sc.sb, sizeof sc.maps) != 0;
}

// One repair pass on the mounted volume: fn with a descriptor on it.
static void mounted(const char *dev, void (*fn)(int))
{
	scratch_enter(dev);
	int fd = open(SCRATCH_MP, O_RDONLY);
	T_REQUIRE(fd >= 0);
	fn(fd);
	sync();
	close(fd);
	scratch_leave();
}

static void check_tree(int fd)
{
	(void)fd;
	unsigned bad = 0, names = walk_tree(".", &bad);
	CHECKF(bad == 0, "%u of %u names unreadable", bad, names);
}

static void check_kept(int fd)
{
	check_tree(fd);
	for (unsigned i = 0; i < SUCRASH_NKEPT; i++) {
		long bad = sucrash_kept_differs(i);
		CHECKF(bad == 0, "k/f%02u: fsync'd, %ld bytes differ", i, bad);
	}
}

// Scans, repairs and scans again until the volume is whole; kept: the
// crash workload's files must be there.
static void check_and_repair(const char *dev, int kept)
{
	T_REQUIRE(scan_dev(dev) == 0);
	CHECKF(sc.faults == 0, "%u faults, the first: %s", sc.faults, sc.first_fault);
	say("sufsck: found %lld lost inodes, %lld wrong link counts, %lld wrong block counts, "
	    "%lld lost fragments\n", sc.nlost_inodes, sc.nmiscount, sc.nblkcount, sc.lost_frags);
	say("sufsck: superblock totals %lld blocks %lld fragments %lld inodes %lld dirs\n",
	    sc.sb.bfree, sc.sb.ffree, sc.sb.ifree, sc.sb.dirs);
	say("sufsck: map totals %lld blocks %lld fragments %lld inodes %lld dirs\n",
	    sc.maps.bfree, sc.maps.ffree, sc.maps.ifree, sc.maps.dirs);
	if (t_failed())
		return;
	mounted(dev, kept ? check_kept : check_tree);
	mounted(dev, repair_findings);
	T_REQUIRE(scan_dev(dev) == 0);
	CHECKF(sc.faults == 0 && sc.nlost_inodes == 0 && sc.nmiscount == 0 && sc.nblkcount == 0 &&
	       sc.lost_frags == 0,
	       "after the repair: %u faults (%s), %u lost inodes, %u wrong link and %u wrong "
	       "block counts, %u lost fragments", sc.faults, sc.first_fault, sc.nlost_inodes,
	       sc.nmiscount, sc.nblkcount, sc.lost_frags);
	if (totals_differ()) {
		mounted(dev, adjust_totals);
		T_REQUIRE(scan_dev(dev) == 0);
	}
	CHECKF(!totals_differ(), "totals %lld %lld %lld %lld, maps %lld %lld %lld %lld",
	       (long long)sc.sb.bfree, (long long)sc.sb.ffree, (long long)sc.sb.ifree,
	       (long long)sc.sb.dirs, (long long)sc.maps.bfree, (long long)sc.maps.ffree,
	       (long long)sc.maps.ifree, (long long)sc.maps.dirs);
	CHECKF(sc.clean == 1, "not clean after the unmount (%u)", sc.clean);
	say("sufsck: repaired totals %lld blocks %lld fragments %lld inodes %lld dirs\n",
	    sc.maps.bfree, sc.maps.ffree, sc.maps.ifree, sc.maps.dirs);
}

static char mode_volume(void)
{
	char m = 0;
	int fd = open("/etc/sufsck.mode", O_RDONLY);
	if (fd >= 0) {
		if (read(fd, &m, 1) != 1)
			m = 0;
		close(fd);
	}
	return m;
}

static void crashed(char m)
{
	check_and_repair(m == '2' ? "/dev/md2" : SCRATCH_UFS1, 1);
	// The host saves the volume at this mark.
	write(1, "sufsck: done\n", 13);
	sleep(2);
}

// Changes the 512-byte sector of the raw device holding byte at: fn(sector, offset in it).
static int raw_edit(int fd, int64_t at, void (*fn)(unsigned char *, unsigned, void *), void *arg)
{
	static unsigned char sec[512];
	off_t base = (off_t)(at & ~(int64_t)511);
	if (pread(fd, sec, sizeof sec, base) != (ssize_t)sizeof sec)
		return -1;
	fn(sec, (unsigned)(at - base), arg);
	return pwrite(fd, sec, sizeof sec, base) == (ssize_t)sizeof sec ? 0 : -1;
}

static void add_links(unsigned char *sec, unsigned off, void *arg)
{
	int16_t n;
	memcpy(&n, sec + off + 2, 2);
	n = (int16_t)(n + *(int *)arg);
	memcpy(sec + off + 2, &n, 2);
}

// Folds the entry named arg into the one before it in its chunk.
static void drop_entry(unsigned char *sec, unsigned off, void *arg)
{
	const char *want = arg;
	for (unsigned prev = off, at = off; at + 8 < off + 512;) {
		uint16_t reclen, plen;
		memcpy(&reclen, sec + at + 4, 2);
		if (reclen < 8)
			return;
		if (at != prev && sec[at + 7] == strlen(want) &&
		    memcmp(sec + at + 8, want, strlen(want)) == 0) {
			memcpy(&plen, sec + prev + 4, 2);
			plen = (uint16_t)(plen + reclen);
			memcpy(sec + prev + 4, &plen, 2);
			return;
		}
		prev = at;
		at += reclen;
	}
}

static void add_free_inodes(unsigned char *sec, unsigned off, void *arg)
{
	int32_t n;
	memcpy(&n, sec + off, 4);
	n += *(int *)arg;
	memcpy(sec + off, &n, 4);
}

static void make_file(const char *name, unsigned len, struct stat *st)
{
	int fd = open(name, O_CREAT | O_TRUNC | O_RDWR, 0644);
	T_REQUIRE(fd >= 0);
	static char data[8192];
	memset(data, 'x', sizeof data);
	CHECK_EQ(write(fd, data, len), (ssize_t)len);
	CHECK_OK(fsync(fd));
	CHECK_OK(fstat(fd, st));
	close(fd);
}

// Damage as a crash leaves it, made on the raw device of the unmounted
// volume: a file whose only name is gone, a link count two high, free
// inodes three too many in the superblock's totals.
static void made_up(void)
{
	struct stat lost, extra, dir;
	scratch_enter(SCRATCH_UFS1);
	CHECK_OK(mkdir("m", 0755));
	make_file("m/lost", 5000, &lost);
	make_file("extra", 3000, &extra);
	CHECK_OK(stat("m", &dir));
	scratch_leave();
	T_REQUIRE(scan_dev(SCRATCH_UFS1) == 0);
	int fd = open(SCRATCH_UFS1, O_RDWR);
	T_REQUIRE(fd >= 0);
	int two = 2, three = 3;
	CHECK_OK(raw_edit(fd, ufs_scan_inode_at(&sc, (uint32_t)extra.st_ino), add_links, &two));
	int32_t db0;   // the directory's first block (UFS1 inode)
	static unsigned char ib[512];
	int64_t at = ufs_scan_inode_at(&sc, (uint32_t)dir.st_ino);
	CHECK_EQ(pread(fd, ib, 512, (off_t)(at & ~(int64_t)511)), 512);
	memcpy(&db0, ib + (at & 511) + 40, 4);
	CHECK_OK(raw_edit(fd, (int64_t)db0 * sc.fsize, drop_entry, (void *)"lost"));
	// The superblock's free-inode total, in the old and the new place.
	CHECK_OK(raw_edit(fd, 8192 + 200, add_free_inodes, &three));
	CHECK_OK(raw_edit(fd, 8192 + 1024, add_free_inodes, &three));
	close(fd);
	T_REQUIRE(scan_dev(SCRATCH_UFS1) == 0);
	CHECK(sc.nlost_inodes >= 1 && sc.lost_inodes[0] == (uint32_t)lost.st_ino);
	CHECK(sc.nmiscount >= 1);
	CHECK(sc.ino[extra.st_ino].nlink == 3 && sc.ino[extra.st_ino].names == 1);
	CHECK(totals_differ());
	check_and_repair(SCRATCH_UFS1, 0);
	scratch_enter(SCRATCH_UFS1);
	struct stat now;
	CHECK_OK(stat("extra", &now));
	CHECK_EQ(now.st_nlink, 1);
	CHECK_ERR(stat("m/lost", &now), ENOENT);
	CHECK_OK(unlink("extra"));
	CHECK_OK(rmdir("m"));
	scratch_leave();
}

// The crashed volume of a crash boot, else made-up damage.
static void case_repair(void)
{
	// Three whole-volume reads, the tree read and four mounts: on a
	// loaded machine more than a case's usual time; the boot allows 120 s.
	struct itimerval it = {{0, 0}, {100, 0}};
	setitimer(ITIMER_REAL, &it, NULL);
	char m = mode_volume();
	if (m != 0)
		crashed(m);
	else
		made_up();
}

static const struct t_case cases[] = {
    {"repair", case_repair},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
