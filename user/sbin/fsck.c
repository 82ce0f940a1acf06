// fsck: checks a UFS volume on its (unmounted) device and repairs what
// the kernel's check-and-repair nodes (vfs.ffs.*) can: the volume is read
// whole (ufs_scan.c: the summary totals against the group maps, every
// inode's blocks, the tree from the root), each finding is reported, and
// when nothing is found that those nodes cannot mend (a fragment two
// files hold, a pointer outside the volume or to a free fragment, an
// entry that cannot be read or names a free inode), the volume is mounted
// at a scratch point, repaired, its unclean flag cleared and unmounted,
// which marks it clean. Otherwise it is left unclean, so it is never
// mounted read-write as if whole.
//
// Exit status: 0 clean (or made clean), 1 findings left by -n, 8 the
// volume stays unclean (faults, or the repair failed), 2 usage.

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/sysctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "fsck_opts.h"
#include "ufs_scan.h"

int nmount(struct iovec *iov, unsigned n, int flags);
int unmount(const char *path, int flags);
int fsync(int fd);

#define MNT_FORCE 0x00080000
#define SBF_UNCLEAN 0x01
#define SBF_SOFT_UPDATES 0x02
#define SBF_NEEDS_CHECK 0x04
#define FSCK_VERSION 0x19790518
#define LIST_MAX 20   // findings of one kind printed one by one

struct fsck_cmd {
	int32_t version;
	int32_t handle;
	int64_t value;
	int64_t size;
	int64_t spare;
};
_Static_assert(sizeof(struct fsck_cmd) == 32, "fsck record");

static struct scan sc;
static struct fsck_opts opt;
static unsigned reported;

static void report_fault(enum scan_fault kind, const char *text)
{
	(void)kind;
	if (reported++ < LIST_MAX)
		printf("fsck: %s: %s\n", opt.dev, text);
}

static int node(const char *name, int fd, int64_t value, int64_t size)
{
	struct fsck_cmd c = {FSCK_VERSION, fd, value, size, 0};
	char full[64];
	snprintf(full, sizeof full, "vfs.ffs.%s", name);
	if (sysctlbyname(full, NULL, NULL, &c, sizeof c) == 0)
		return 0;
	printf("fsck: %s: %s %lld %lld: %s\n", opt.dev, name, (long long)value, (long long)size,
	       strerror(errno));
	return -1;
}

static int scan(void)
{
	int fd = open(opt.dev, O_RDONLY);
	if (fd < 0) {
		printf("fsck: %s: %s\n", opt.dev, strerror(errno));
		return -1;
	}
	reported = 0;
	int r = ufs_scan(fd, &sc);
	close(fd);
	// A group header the scan refused was named above: the superblock
	// itself was read.
	if (r != 0 && sc.fault_kinds[SCAN_F_GROUP] != 0)
		printf("fsck: %s: a group header is damaged: the volume is not checked\n", opt.dev);
	else if (r != 0)
		printf("fsck: %s: no UFS superblock this checker can read (or its geometry is "
		       "damaged)\n", opt.dev);
	return r;
}

// Where the device is mounted, or NULL.
static const char *mounted_on(const char *dev)
{
	static struct statfs fs[32];
	int n = getfsstat(fs, sizeof fs, MNT_NOWAIT);
	for (int i = 0; i < n; i++)
		if (strcmp(fs[i].f_mntfromname, dev) == 0)
			return fs[i].f_mntonname;
	return NULL;
}

static int findings(void)
{
	return sc.nlost_inodes + sc.nmiscount + sc.nblkcount + sc.nlost_runs != 0 ||
	       memcmp(&sc.sb, &sc.maps, sizeof sc.sb) != 0;
}

static void total_line(const char *what, int64_t have, int64_t want)
{
	if (have != want)
		printf("fsck: %s: summary: %lld %s, the maps count %lld\n", opt.dev, (long long)have,
		       what, (long long)want);
}

// Everything the scan found, one line each (a few of each kind).
static void print_findings(void)
{
	for (unsigned i = 0; i < sc.nlost_inodes; i++)
		if (i < LIST_MAX)
			printf("fsck: %s: inode %u: in use, no name reaches it (unreferenced)\n",
			       opt.dev, sc.lost_inodes[i]);
	for (unsigned i = 0; i < sc.nmiscount; i++) {
		uint32_t ino = sc.miscount[i];
		if (i < LIST_MAX)
			printf("fsck: %s: inode %u: link count %d, %u names\n", opt.dev, ino,
			       sc.ino[ino].nlink, sc.ino[ino].names);
	}
	for (unsigned i = 0; i < sc.nblkcount; i++) {
		uint32_t ino = sc.blkcount[i];
		if (i < LIST_MAX)
			printf("fsck: %s: inode %u: block count %u, it addresses %u\n", opt.dev, ino,
			       sc.ino[ino].blocks, sc.ino[ino].frags * (uint32_t)(sc.fsize / 512));
	}
	if (sc.lost_frags != 0)
		printf("fsck: %s: %u fragments marked in use that nothing addresses\n", opt.dev,
		       sc.lost_frags);
	if (sc.cs_differ != 0)
		printf("fsck: %s: the summary area differs from %u group headers (the first: group "
		       "%d); nothing here rewrites it, the groups' own maps are what counts\n",
		       opt.dev, sc.cs_differ, sc.cs_first);
	total_line("free blocks", sc.sb.bfree, sc.maps.bfree);
	total_line("free fragments", sc.sb.ffree, sc.maps.ffree);
	total_line("free inodes", sc.sb.ifree, sc.maps.ifree);
	total_line("directories", sc.sb.dirs, sc.maps.dirs);
	unsigned listed = sc.nlost_inodes + sc.nmiscount + sc.nblkcount;
	if (listed >= SCAN_MAX_LIST)
		printf("fsck: %s: more findings than one pass lists; a second pass follows\n",
		       opt.dev);
}

static struct iovec mount_iov[6];

static int mount_scratch(int force)
{
	struct iovec iov[6] = {
	    {(void *)"fstype", 7}, {(void *)"ufs", 4},
	    {(void *)"fspath", 7}, {(void *)opt.mp, strlen(opt.mp) + 1},
	    {(void *)"from", 5},   {(void *)opt.dev, strlen(opt.dev) + 1},
	};
	memcpy(mount_iov, iov, sizeof iov);
	if (nmount(mount_iov, 6, force ? MNT_FORCE : 0) == 0)
		return 0;
	printf("fsck: %s: mounting on %s for the repair: %s\n", opt.dev, opt.mp, strerror(errno));
	return -1;
}

// One repair pass on the mounted volume (fd on its root).
static int repair(int fd)
{
	int bad = 0;
	// Block counts first: a released inode gives back what it counts.
	for (unsigned i = 0; i < sc.nblkcount; i++) {
		uint32_t ino = sc.blkcount[i];
		int64_t delta = (int64_t)sc.ino[ino].frags * (sc.fsize / 512) - sc.ino[ino].blocks;
		bad |= node("adjblkcnt", fd, ino, delta);
	}
	// An unreferenced inode is released: nothing here can give it a name.
	for (unsigned i = 0; i < sc.nlost_inodes; i++) {
		uint32_t ino = sc.lost_inodes[i];
		const struct scan_inode *ip = &sc.ino[ino];
		if (ip->mode == 0)
			bad |= node("freefiles", fd, ino, 1);
		else if (ip->nlink != 0)
			bad |= node("adjrefcnt", fd, ino, -ip->nlink);
		else
			// Count 0 already: one up and down again releases it.
			bad |= node("adjrefcnt", fd, ino, 1) | node("adjrefcnt", fd, ino, -1);
	}
	for (unsigned i = 0; i < sc.nmiscount; i++) {
		uint32_t ino = sc.miscount[i];
		bad |= node("adjrefcnt", fd, ino, sc.ino[ino].names - sc.ino[ino].nlink);
	}
	for (unsigned i = 0; i < sc.nlost_runs; i++)
		bad |= node("freeblks", fd, sc.lost_runs[i][0], sc.lost_runs[i][1]);
	// The repairs above move the totals and the maps together: what
	// differed before differs by as much now.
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
			bad |= node(rows[i].node, fd, want - have, 0);
	}
	return bad;
}

// Mounts, repairs, clears the unclean flag when asked and unmounts; 0 or -1.
static int repair_pass(int mark_clean)
{
	// A volume without soft updates (or one that asks for a check) is
	// mounted read-write unclean only by force.
	int force = !(sc.flags & SBF_SOFT_UPDATES) || (sc.flags & SBF_NEEDS_CHECK);
	if (mount_scratch(force) != 0)
		return -1;
	int fd = open(opt.mp, O_RDONLY);
	int bad = fd < 0;
	if (fd >= 0) {
		bad |= repair(fd);
		if (!bad && mark_clean)
			bad |= node("setflags", fd, SBF_UNCLEAN | SBF_NEEDS_CHECK, -1);
		fsync(fd);
		close(fd);
	}
	sync();
	if (unmount(opt.mp, 0) != 0) {
		printf("fsck: %s: unmounting %s: %s\n", opt.dev, opt.mp, strerror(errno));
		return -1;
	}
	return bad ? -1 : 0;
}

static void summary(void)
{
	int64_t files = 0;
	for (uint32_t i = 3; i < sc.ninodes; i++)
		files += sc.ino[i].used && sc.ino[i].mode != 0;
	printf("fsck: %s: %lld files, %lld free blocks, %lld free fragments (%d-byte blocks, "
	       "%d-byte fragments)\n", opt.dev, (long long)files, (long long)sc.maps.bfree,
	       (long long)sc.maps.ffree, sc.bsize, sc.fsize);
}

int main(int argc, char **argv)
{
	char err[128];
	if (fsck_parse(argc, argv, &opt, err, sizeof err) != 0) {
		printf("fsck: %s\nusage: fsck [-p|-n|-y] [-f] [-m DIR] DEVICE\n"
		       "  -p  preen: a clean volume is passed over, damage is repaired\n"
		       "  -n  check only, change nothing     -y  repair (the default)\n"
		       "  -f  check even a clean volume\n"
		       "  -m  where the volume is mounted during the repair (default /mnt)\n",
		       err);
		return 2;
	}
	sc.report = report_fault;
	const char *on = mounted_on(opt.dev);
	if (on != NULL) {
		printf("fsck: %s is mounted on %s: unmount it first\n", opt.dev, on);
		return 8;
	}
	if (scan() != 0)
		return 8;
	int unclean = sc.clean != 1 || (sc.flags & (SBF_UNCLEAN | SBF_NEEDS_CHECK));
	if (!unclean && opt.preen && !opt.force) {
		printf("fsck: %s: clean\n", opt.dev);
		return 0;
	}
	if (unclean)
		printf("fsck: %s: not cleanly unmounted: checking\n", opt.dev);
	print_findings();
	if (sc.faults != 0) {
		printf("fsck: %s: %u faults no repair here can mend (%u duplicate fragments, %u "
		       "outside the volume, %u free but addressed, %u bad entries, %u bad names, "
		       "%u unreadable, %u group headers); %s\n", opt.dev, sc.faults,
		       sc.fault_kinds[SCAN_F_DUP], sc.fault_kinds[SCAN_F_OUTSIDE],
		       sc.fault_kinds[SCAN_F_FREEFRAG], sc.fault_kinds[SCAN_F_ENTRY],
		       sc.fault_kinds[SCAN_F_NAME], sc.fault_kinds[SCAN_F_UNREADABLE],
		       sc.fault_kinds[SCAN_F_GROUP],
		       opt.check_only ? "nothing changed" : "the volume is left unclean, not repaired");
		if (!opt.check_only) {
			// Marked as needing a check, the kernel mounts it read-write
			// only by force (an unclean soft-updates volume is mounted
			// otherwise, a clean one always).
			int force = !(sc.flags & SBF_SOFT_UPDATES) || (sc.flags & SBF_NEEDS_CHECK);
			if (mount_scratch(unclean && force) == 0) {
				int fd = open(opt.mp, O_RDONLY);
				if (fd >= 0) {
					node("setflags", fd, SBF_NEEDS_CHECK, 1);
					close(fd);
				}
				unmount(opt.mp, 0);
			}
		}
		return 8;
	}
	if (opt.check_only) {
		summary();
		return findings() || unclean ? 1 : 0;
	}
	if (!findings() && !unclean) {
		summary();
		return 0;
	}
	// Repairs, then a scan that must find nothing; the lists of a pass
	// are bounded, so a few passes may be needed.
	for (int pass = 0; pass < 4; pass++) {
		int more = sc.nlost_inodes >= SCAN_MAX_LIST || sc.nmiscount >= SCAN_MAX_LIST ||
			   sc.nblkcount >= SCAN_MAX_LIST || sc.nlost_runs >= SCAN_MAX_LIST;
		if (repair_pass(!more) != 0) {
			printf("fsck: %s: the repair failed; the volume stays unclean\n", opt.dev);
			return 8;
		}
		if (scan() != 0)
			return 8;
		if (sc.faults != 0) {
			printf("fsck: %s: %u faults after the repair; the volume stays unclean\n",
			       opt.dev, sc.faults);
			return 8;
		}
		if (!findings() && sc.clean == 1) {
			printf("fsck: %s: repaired, marked clean\n", opt.dev);
			summary();
			return 0;
		}
		if (pass > 0 || !more)
			print_findings();
	}
	printf("fsck: %s: findings remain after the repairs; the volume stays unclean\n",
	       opt.dev);
	return 8;
}
