// Memory disks attached through /dev/mdctl from image files on the root:
// a file-backed unit and a compressed one read back through /dev/mdN
// against the build's digest, queried, listed and detached, and the
// refusals of the control device.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "crc32.h"
#include "digests.h"
#include "t.h"

// The control device's request record (436 bytes).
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
_Static_assert(offsetof(struct md_ioctl, md_mediasize) == 16, "md_ioctl layout");
_Static_assert(offsetof(struct md_ioctl, md_offset) == 48, "md_ioctl layout");

#define MD_MALLOC 0
#define MD_PRELOAD 1
#define MD_VNODE 2
#define MDCTL_ATTACH 0xC1B46D00UL
#define MDCTL_DETACH 0xC1B46D01UL
#define MDCTL_QUERY 0xC1B46D02UL
#define MDCTL_LIST 0xC1B46D03UL
#define MD_AUTOUNIT 0x04
#define MD_READONLY 0x08
#define MD_RESERVE 0x02
#define MD_SWAP 3
#define MD_CMPIMAGE 0x80

static int ctl(void)
{
	int fd = open("/dev/mdctl", O_RDWR);
	CHECKF(fd >= 0, "open /dev/mdctl: %s", strerror(errno));
	return fd;
}

static int attach(int fd, const char *file, unsigned options, struct md_ioctl *m)
{
	memset(m, 0, sizeof(*m));
	m->md_type = MD_VNODE;
	m->md_file = (char *)file;
	m->md_options = options;
	return ioctl(fd, MDCTL_ATTACH, m);
}

static int detach(int fd, unsigned unit)
{
	struct md_ioctl m;
	memset(&m, 0, sizeof(m));
	m.md_unit = unit;
	return ioctl(fd, MDCTL_DETACH, &m);
}

static void unit_path(char *buf, unsigned unit)
{
	snprintf(buf, 32, "/dev/md%u", unit);
}

// devfs learns of a new or withered unit from GEOM's event thread, a
// moment after the request: waits up to two seconds for the node to be
// there (want_err 0) or gone (ENOENT).
static int wait_node(const char *dev, int want_err)
{
	for (int i = 0; i < 200; i++) {
		struct stat sb;
		int rc = stat(dev, &sb);
		if (want_err == 0 ? rc == 0 : (rc == -1 && errno == want_err))
			return 0;
		struct timespec d = {0, 10 * 1000 * 1000};
		nanosleep(&d, NULL);
	}
	return -1;
}

// Attaches file, reads the unit whole and detaches it; the unit's node
// is gone afterwards.
static void read_back(const char *file, unsigned options)
{
	int fd = ctl();
	T_REQUIRE(fd >= 0);
	struct md_ioctl m;
	int rc = attach(fd, file, MD_AUTOUNIT | MD_READONLY | options, &m);
	CHECKF(rc == 0, "attach %s: %s", file, strerror(errno));
	if (rc != 0)
		return;
	unsigned unit = m.md_unit;
	CHECK(unit != 0); // md0 is the root's
	char dev[32];
	unit_path(dev, unit);
	CHECKF(wait_node(dev, 0) == 0, "%s never appeared", dev);
	int d = open(dev, O_RDONLY);
	CHECKF(d >= 0, "open %s: %s", dev, strerror(errno));
	if (d >= 0) {
		struct stat sb;
		CHECK_OK(fstat(d, &sb));
		CHECK(S_ISCHR(sb.st_mode));
		// Whole sectors at a time, as a disk wants them.
		uint32_t crc;
		size_t total;
		CHECK_EQ(crc32_fd(d, 4096, &crc, &total), 0);
		CHECKF(total == DISK_IMG_SIZE && crc == DISK_IMG_CRC,
		       "%s from %s: %u bytes crc %08x, want %u %08x", dev, file, (unsigned)total,
		       crc, DISK_IMG_SIZE, DISK_IMG_CRC);
		// A read across the compressed format's 64 KiB chunks.
		static unsigned char a[8192], b[8192];
		CHECK_EQ(pread(d, a, sizeof(a), 65536 - 4096), (ssize_t)sizeof(a));
		int img = open("/img/disk.img", O_RDONLY);
		CHECK_EQ(pread(img, b, sizeof(b), 65536 - 4096), (ssize_t)sizeof(b));
		CHECK(memcmp(a, b, sizeof(a)) == 0);
		close(img);
		// At the end of the medium: nothing more; not on a sector edge:
		// refused.
		CHECK_EQ(pread(d, a, 512, DISK_IMG_SIZE), 0);
		CHECK_ERR(pread(d, a, 100, 0), EINVAL);
		CHECK_ERR(pread(d, a, 512, 100), EINVAL);
		// A read-only unit refuses writers.
		CHECK_ERR(open(dev, O_RDWR), EROFS);
		// Busy while open.
		CHECK_ERR(detach(fd, unit), EBUSY);
		close(d);
	}
	struct md_ioctl q;
	memset(&q, 0, sizeof(q));
	q.md_unit = unit;
	char name[128];
	memset(name, 0, sizeof(name));
	q.md_file = name;
	CHECK_OK(ioctl(fd, MDCTL_QUERY, &q));
	CHECK_EQ(q.md_type, MD_VNODE);
	CHECK_EQ(q.md_mediasize, DISK_IMG_SIZE);
	CHECK(q.md_options & MD_READONLY);
	CHECK_STREQ(name, file);
	// The list holds the root's unit and this one.
	struct md_ioctl l;
	memset(&l, 0, sizeof(l));
	CHECK_OK(ioctl(fd, MDCTL_LIST, &l));
	int found0 = 0, found = 0;
	for (int i = 1; i <= l.md_pad[0] && i < 95; i++) {
		found0 |= l.md_pad[i] == 0;
		found |= l.md_pad[i] == (int)unit;
	}
	CHECK(found0 && found);
	CHECK_OK(detach(fd, unit));
	CHECKF(wait_node(dev, ENOENT) == 0, "%s still there after the detach", dev);
	CHECK_ERR(open(dev, O_RDONLY), ENOENT);
	CHECK_ERR(ioctl(fd, MDCTL_QUERY, &q), ENOENT);
	close(fd);
}

static void case_file_unit(void)
{
	read_back("/img/disk.img", 0);
}

static void case_compressed_unit(void)
{
	read_back("/img/disk.cmp", MD_CMPIMAGE);
}

// A unit number asked for is the one made, and can be used again.
static void case_fixed_unit(void)
{
	int fd = ctl();
	T_REQUIRE(fd >= 0);
	for (int round = 0; round < 2; round++) {
		struct md_ioctl m;
		memset(&m, 0, sizeof(m));
		m.md_type = MD_VNODE;
		m.md_file = "/img/disk.img";
		m.md_options = MD_READONLY;
		// Beyond the units of the preloaded images.
		m.md_unit = 47;
		CHECK_OK(ioctl(fd, MDCTL_ATTACH, &m));
		CHECK_EQ(m.md_unit, 47);
		// Taken.
		CHECK_ERR(ioctl(fd, MDCTL_ATTACH, &m), EBUSY);
		CHECK_EQ(wait_node("/dev/md47", 0), 0);
		CHECK_OK(detach(fd, 47));
		CHECK_EQ(wait_node("/dev/md47", ENOENT), 0);
	}
	close(fd);
}

static void case_refusals(void)
{
	int fd = ctl();
	T_REQUIRE(fd >= 0);
	struct md_ioctl m, before;
	memset(&before, 0, sizeof(before));
	CHECK_OK(ioctl(fd, MDCTL_LIST, &before));
	// The root is read-only: a writable file unit cannot be had.
	CHECK_ERR(attach(fd, "/img/disk.img", MD_AUTOUNIT, &m), EROFS);
	CHECK_ERR(attach(fd, "/img/nonexistent", MD_AUTOUNIT | MD_READONLY, &m), ENOENT);
	CHECK_ERR(attach(fd, "/img", MD_AUTOUNIT | MD_READONLY, &m), EINVAL);
	// A compressed unit over something that is not in the format.
	CHECK_ERR(attach(fd, "/data/odd", MD_AUTOUNIT | MD_READONLY | MD_CMPIMAGE, &m), EINVAL);
	memset(&m, 0, sizeof(m));
	m.md_version = 1;
	CHECK_ERR(ioctl(fd, MDCTL_ATTACH, &m), EINVAL);
	memset(&m, 0, sizeof(m));
	m.md_type = 9;
	CHECK_ERR(ioctl(fd, MDCTL_ATTACH, &m), EINVAL);
	CHECK_ERR(detach(fd, 42), ENOENT);
	// The root's own unit is in use.
	CHECK_ERR(detach(fd, 0), EBUSY);
	// Failed attaches leave no unit behind.
	struct md_ioctl l;
	memset(&l, 0, sizeof(l));
	CHECK_OK(ioctl(fd, MDCTL_LIST, &l));
	CHECK_EQ(l.md_pad[0], before.md_pad[0]);
	close(fd);
}

// Sizes no unit can serve are refused before a unit is made: negative
// sizes and offsets, sectors no transfer holds, memory-backed units larger
// than memory (a reserving one of them used to sleep for pages for ever).
static void case_size_refusals(void)
{
	static const struct {
		int type;
		int64_t size;
		unsigned secsize, options;
		int64_t offset;
		int want;
	} rows[] = {
	    {MD_MALLOC, -4096, 0, 0, 0, EINVAL},
	    {MD_MALLOC, INT64_MIN, 0, 0, 0, EINVAL},
	    {MD_MALLOC, 1 << 20, 0, 0, -512, EINVAL},
	    {MD_MALLOC, 1 << 20, 3 << 9, 0, 0, EINVAL},
	    {MD_MALLOC, 1 << 20, 1u << 31, 0, 0, EINVAL},
	    {MD_MALLOC, INT64_MAX, 0, 0, 0, EINVAL},
	    {MD_MALLOC, (int64_t)1 << 40, 0, MD_RESERVE, 0, ENOMEM},
	    {MD_MALLOC, (int64_t)1 << 33, 0, 0, 0, ENOMEM},
	    {MD_SWAP, -4096, 0, 0, 0, EINVAL},
	    {MD_SWAP, (int64_t)1 << 40, 0, 0, 0, ENOMEM},
	    {MD_VNODE, 0, 1u << 30, MD_READONLY, 0, EINVAL},
	    {MD_VNODE, -1, 0, MD_READONLY, 0, EINVAL},
	};
	int fd = ctl();
	T_REQUIRE(fd >= 0);
	struct md_ioctl m, before, after;
	memset(&before, 0, sizeof(before));
	CHECK_OK(ioctl(fd, MDCTL_LIST, &before));
	for (unsigned i = 0; i < T_COUNT(rows); i++) {
		memset(&m, 0, sizeof(m));
		m.md_type = rows[i].type;
		m.md_mediasize = rows[i].size;
		m.md_sectorsize = rows[i].secsize;
		m.md_options = rows[i].options | MD_AUTOUNIT;
		m.md_offset = rows[i].offset;
		m.md_file = "/img/disk.img";
		errno = 0;
		int rc = ioctl(fd, MDCTL_ATTACH, &m);
		CHECKF(rc == -1 && errno == rows[i].want, "row %u: %d errno %d, want %d", i, rc,
		       errno, rows[i].want);
		if (rc == 0)
			detach(fd, m.md_unit);
	}
	memset(&after, 0, sizeof(after));
	CHECK_OK(ioctl(fd, MDCTL_LIST, &after));
	CHECK_EQ(after.md_pad[0], before.md_pad[0]);
	// A reserved memory unit that fits is still made, and goes.
	memset(&m, 0, sizeof(m));
	m.md_type = MD_MALLOC;
	m.md_mediasize = 1 << 20;
	m.md_options = MD_AUTOUNIT | MD_RESERVE;
	CHECK_OK(ioctl(fd, MDCTL_ATTACH, &m));
	CHECK_OK(detach(fd, m.md_unit));
	close(fd);
}

// The control device and the disk nodes are root's.
static void case_unprivileged(void)
{
	struct stat sb;
	CHECK_OK(stat("/dev/mdctl", &sb));
	CHECK_EQ(sb.st_mode & 07777, 0600);
	CHECK_EQ(sb.st_uid, 0);
	T_REQUIRE(setuid(1001) == 0);
	CHECK_ERR(open("/dev/mdctl", O_RDWR), EACCES);
	CHECK_ERR(open("/dev/mdctl", O_RDONLY), EACCES);
	CHECK_ERR(open("/dev/md0", O_RDONLY), EACCES);
}

static const struct t_case cases[] = {
    {"file_unit", case_file_unit},
    {"compressed_unit", case_compressed_unit},
    {"fixed_unit", case_fixed_unit},
    {"refusals", case_refusals},
    {"size_refusals", case_size_refusals},
    {"unprivileged", case_unprivileged},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
