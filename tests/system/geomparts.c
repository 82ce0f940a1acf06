// Disks partitioned by the host's tools (tests/system/mkparts.py), copied
// into memory disks, and in the boot of their own (tests/system/run.py
// --part-disks) also attached by QEMU as ATA disks, which the program
// tells apart by their sizes; seen through their nodes: exactly the slices and
// partitions the tools list, at their offsets and sizes; damaged tables
// (a bad primary GPT header with a good backup, an extended chain that
// loops, a label with a bad checksum) give what is left, never a hang;
// entries past the end of the disk fail their transfers; writes stay
// inside their partition; a label rewritten through the raw partition
// moves the others, and a damaged one is refused.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <unistd.h>

#include "mdio.h"
#include "parts.h"
#include "t.h"

#define DIOCGSECTORSIZE 0x40046480UL
#define DIOCGMEDIASIZE 0x40086481UL
#define DIOCGFWSECTORS 0x40046482UL
#define DIOCGFWHEADS 0x40046483UL
#define DIOCGFRONTSTUFF 0x40086486UL
#define DIOCGDINFO 0x41146465UL
#define DIOCSDINFO 0x81146466UL
#define DIOCWDINFO 0x81146467UL
#define DIOCSMBR 0x82004d81UL
#define DIOCBSDBB 0x8004646eUL
#define LABEL_BYTES 276

static unsigned char image[PARTS_IMAGE_MAX];
static unsigned char disk[PARTS_IMAGE_MAX];

// A disk holding one image: a memory disk made for it (md >= 0) or the
// ATA disk QEMU attached with it; nodes are "/dev/" base suffix.
struct tgt {
	const struct part_disk *pd;
	char base[16];
	int md;
};

static int read_file(const char *path, unsigned char *buf, size_t len)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, buf, len);
	close(fd);
	return n == (ssize_t)len ? 0 : -1;
}

// The node names of a disk: its name followed by anything but a digit.
static int list_nodes(const char *unit, char names[][32], int max)
{
	size_t ul = strlen(unit);
	DIR *d = opendir("/dev");
	if (d == NULL)
		return -1;
	int n = 0;
	struct dirent *e;
	while ((e = readdir(d)) != NULL) {
		if (strncmp(e->d_name, unit, ul) != 0 || e->d_name[ul] == 0)
			continue;
		if (e->d_name[ul] >= '0' && e->d_name[ul] <= '9')
			continue;
		if (n < max)
			snprintf(names[n], 32, "%s", e->d_name + ul);
		n++;
	}
	closedir(d);
	return n;
}

static int same_set(const struct part_disk *pd, char got[][32], int n)
{
	if (n != pd->n)
		return 0;
	for (int i = 0; i < pd->n; i++) {
		int found = 0;
		for (int j = 0; j < n; j++)
			found |= strcmp(got[j], pd->nodes[i].suffix) == 0;
		if (!found)
			return 0;
	}
	return 1;
}

// Reading the configuration text runs as a GEOM event, after every
// event already queued: three reads in a row with the expected nodes
// there mean the tasting of each level below has run.
static void settle(const struct part_disk *pd, const char *base, char got[][32], int *n)
{
	static char conf[32768];
	int stable = 0;
	for (int i = 0; i < 160 && stable < 3; i++) {
		size_t len = sizeof(conf);
		sysctlbyname("kern.geom.conftxt", conf, &len, NULL, 0);
		*n = list_nodes(base, got, 16);
		stable = same_set(pd, got, *n) ? stable + 1 : 0;
		if (stable == 0) {
			struct timespec d = {0, 50 * 1000 * 1000};
			nanosleep(&d, NULL);
		}
	}
}

// Writes the image onto the disk through its own node; the last
// writer's close has every class taste it again, and this waits for that.
static int put_image(struct tgt *t)
{
	const struct part_disk *pd = t->pd;
	char dev[32];
	snprintf(dev, sizeof(dev), "/dev/%s", t->base);
	int fd = -1;
	for (int i = 0; i < 200 && fd < 0; i++) {
		fd = open(dev, O_RDWR);
		if (fd < 0) {
			struct timespec d = {0, 10 * 1000 * 1000};
			nanosleep(&d, NULL);
		}
	}
	CHECKF(fd >= 0, "open %s: %s", dev, strerror(errno));
	if (fd < 0)
		return -1;
	ssize_t w = write(fd, image, (size_t)pd->bytes);
	close(fd);
	CHECK_EQ(w, (ssize_t)pd->bytes);
	char got[16][32];
	int n;
	settle(pd, t->base, got, &n);
	return w == (ssize_t)pd->bytes ? 0 : -1;
}

// A memory disk holding the image: 0, or -1 (reported).
static int load_md(const struct part_disk *pd, struct tgt *t)
{
	t->pd = pd;
	t->md = -1;
	if (read_file(pd->image, image, (size_t)pd->bytes) != 0) {
		CHECKF(0, "%s: %s", pd->image, strerror(errno));
		return -1;
	}
	int ctl = open("/dev/mdctl", O_RDWR);
	CHECKF(ctl >= 0, "open /dev/mdctl: %s", strerror(errno));
	if (ctl < 0)
		return -1;
	struct md_ioctl m;
	memset(&m, 0, sizeof(m));
	m.md_type = MD_MALLOC;
	m.md_mediasize = pd->bytes;
	m.md_sectorsize = 512;
	m.md_options = MD_AUTOUNIT;
	int rc = ioctl(ctl, MDCTL_ATTACH, &m);
	close(ctl);
	CHECKF(rc == 0, "attach: %s", strerror(errno));
	if (rc != 0)
		return -1;
	t->md = (int)m.md_unit;
	snprintf(t->base, sizeof(t->base), "md%u", m.md_unit);
	return put_image(t);
}

static void unload(struct tgt *t)
{
	if (t->md < 0)
		return;
	int ctl = open("/dev/mdctl", O_RDWR);
	if (ctl < 0)
		return;
	struct md_ioctl m;
	memset(&m, 0, sizeof(m));
	m.md_unit = (unsigned)t->md;
	CHECK_OK(ioctl(ctl, MDCTL_DETACH, &m));
	close(ctl);
	t->md = -1;
}

// The ATA disk of the image's size, if QEMU attached one: 1, else 0.
static int find_ata(const struct part_disk *pd, struct tgt *t)
{
	static char names[512];
	size_t len = sizeof(names);
	if (sysctlbyname("kern.disks", names, &len, NULL, 0) != 0)
		return 0;
	names[sizeof(names) - 1] = 0;
	for (char *w = names, *next; *w != 0; w = next) {
		next = w + strcspn(w, " ");
		if (*next == ' ')
			*next++ = 0;
		if (strncmp(w, "ad", 2) != 0)
			continue;
		char dev[32];
		snprintf(dev, sizeof(dev), "/dev/%s", w);
		int fd = open(dev, O_RDONLY);
		if (fd < 0)
			continue;
		int64_t size = -1;
		int rc = ioctl(fd, DIOCGMEDIASIZE, &size);
		close(fd);
		if (rc == 0 && size == pd->bytes) {
			t->pd = pd;
			t->md = -1;
			snprintf(t->base, sizeof(t->base), "%s", w);
			return read_file(pd->image, image, (size_t)pd->bytes) == 0;
		}
	}
	return 0;
}

static const struct part_disk *find_disk(const char *image_name)
{
	for (int i = 0; i < T_COUNT(part_disks); i++)
		if (strcmp(part_disks[i].image, image_name) == 0)
			return &part_disks[i];
	return NULL;
}

static const struct part_node *find_node(const struct part_disk *pd, const char *suffix)
{
	for (int i = 0; i < pd->n; i++)
		if (strcmp(pd->nodes[i].suffix, suffix) == 0)
			return &pd->nodes[i];
	return NULL;
}

static int open_node(const struct tgt *t, const char *suffix, int flags)
{
	char dev[48];
	snprintf(dev, sizeof(dev), "/dev/%s%s", t->base, suffix);
	int fd = open(dev, flags);
	CHECKF(fd >= 0, "open %s: %s", dev, strerror(errno));
	return fd;
}

static int64_t media_size(const struct tgt *t, const char *suffix)
{
	int fd = open_node(t, suffix, O_RDONLY);
	int64_t size = -1;
	if (fd >= 0) {
		CHECK_OK(ioctl(fd, DIOCGMEDIASIZE, &size));
		close(fd);
	}
	return size;
}

// The whole disk as it now is, through the unit's own node.
static int read_disk(const struct tgt *t)
{
	int fd = open_node(t, "", O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = pread(fd, disk, (size_t)t->pd->bytes, 0);
	close(fd);
	CHECK_EQ(n, (ssize_t)t->pd->bytes);
	return n == (ssize_t)t->pd->bytes ? 0 : -1;
}

// A 32-bit geometry answer of a node: the value, or -errno.
static long geometry(const struct tgt *t, const char *suffix, unsigned long cmd)
{
	int fd = open_node(t, suffix, O_RDONLY);
	if (fd < 0)
		return -ENOENT - 1000;
	unsigned v = 0;
	long r = ioctl(fd, cmd, &v) == 0 ? (long)v : -errno;
	close(fd);
	return r;
}

static int64_t geometry_front(const struct tgt *t)
{
	int fd = open_node(t, "", O_RDONLY);
	int64_t front = -2;
	if (fd >= 0) {
		if (ioctl(fd, DIOCGFRONTSTUFF, &front) != 0)
			front = -errno;
		close(fd);
	}
	return front;
}

// The disk of image: exactly its nodes, their sizes and first sectors.
static void check_nodes(struct tgt *t)
{
	const struct part_disk *pd = t->pd;
	char got[16][32];
	int n = 0;
	settle(pd, t->base, got, &n);
	CHECKF(same_set(pd, got, n), "%s on %s: %d nodes, want %d%s%s%s%s", pd->image, t->base,
	    n, pd->n,
	    n > 0 ? "; first " : "", n > 0 ? got[0] : "", n > 1 ? " " : "", n > 1 ? got[1] : "");
	for (int j = 0; j < pd->n; j++) {
		const struct part_node *pn = &pd->nodes[j];
		CHECKF(media_size(t, pn->suffix) == pn->length, "%s %s: size", pd->image,
		    pn->suffix);
		// Root's and the operator group's, like every disk node.
		char dev[48];
		snprintf(dev, sizeof(dev), "/dev/%s%s", t->base, pn->suffix);
		struct stat sb;
		CHECKF(stat(dev, &sb) == 0 && S_ISCHR(sb.st_mode) && (sb.st_mode & 07777) == 0640 &&
		    sb.st_uid == 0 && sb.st_gid == 5, "%s: mode %o uid %d gid %d", dev,
		    (unsigned)sb.st_mode, (int)sb.st_uid, (int)sb.st_gid);
		// Sector size of the node, firmware geometry of the disk below.
		CHECK_EQ(geometry(t, pn->suffix, DIOCGSECTORSIZE), 512L);
		CHECK_EQ(geometry(t, pn->suffix, DIOCGFWSECTORS), geometry(t, "", DIOCGFWSECTORS));
		CHECK_EQ(geometry(t, pn->suffix, DIOCGFWHEADS), geometry(t, "", DIOCGFWHEADS));
		int fd = open_node(t, pn->suffix, O_RDONLY);
		if (fd < 0)
			continue;
		// What lies before the data: the disk's answer, whatever it is.
		int64_t front = -2;
		if (ioctl(fd, DIOCGFRONTSTUFF, &front) != 0)
			front = -errno;
		CHECK_EQ(front, geometry_front(t));
		static unsigned char sec[512];
		ssize_t r = pread(fd, sec, sizeof(sec), 0);
		if (pn->offset + 512 <= pd->bytes) {
			CHECKF(r == 512 && memcmp(sec, image + pn->offset, 512) == 0,
			    "%s %s: first sector (%zd)", pd->image, pn->suffix, r);
		} else {
			// Wholly past the end of the disk: an error, no data.
			CHECKF(r == -1 && errno == EIO, "%s %s: read past the disk: %zd %s",
			    pd->image, pn->suffix, r, r < 0 ? strerror(errno) : "");
		}
		close(fd);
	}
}

// A transfer through a partition reaches its own sectors only: one that
// runs over the end is cut there, one at or past the end moves nothing.
static void case_writes_stay_inside_on(struct tgt *t)
{
	const struct part_disk *pd = t->pd;
	const struct part_node *s6 = find_node(pd, "s6");
	T_REQUIRE(s6 != NULL);
	int fd = open_node(t, "s6", O_RDWR);
	T_REQUIRE(fd >= 0);
	// While a slice is open the disk below takes no writer of its own,
	// readers still; a second open of the slice is closed again alone.
	char dev[32];
	snprintf(dev, sizeof(dev), "/dev/%s", t->base);
	CHECK_ERR(open(dev, O_RDWR), EPERM);
	int rd = open(dev, O_RDONLY);
	CHECK(rd >= 0);
	if (rd >= 0)
		close(rd);
	int again = open_node(t, "s6", O_RDONLY);
	if (again >= 0)
		close(again);
	static unsigned char buf[2048];
	memset(buf, 0xC3, sizeof(buf));
	// Over the end: only the last sector is written.
	CHECK_EQ(pwrite(fd, buf, 1024, s6->length - 512), (ssize_t)512);
	// At the end: nothing.
	CHECK_EQ(pwrite(fd, buf, 512, s6->length), (ssize_t)0);
	// Past it: refused.
	CHECK_ERR(pwrite(fd, buf, 512, s6->length + 512), EIO);
	// The first sector.
	CHECK_EQ(pwrite(fd, buf, 512, 0), (ssize_t)512);
	close(fd);
	// Every close gave back its counts: the disk takes a writer again.
	int w = open(dev, O_RDWR);
	CHECKF(w >= 0, "open %s for writing after the slices closed: %s", dev, strerror(errno));
	if (w >= 0)
		close(w);
	if (read_disk(t) == 0) {
		memcpy(image + s6->offset, buf, 512);
		memcpy(image + s6->offset + s6->length - 512, buf, 512);
		int diff = -1;
		for (int i = 0; i < pd->bytes && diff < 0; i++)
			if (disk[i] != image[i])
				diff = i;
		CHECKF(diff < 0, "the disk differs at byte %d (sector %d)", diff, diff / 512);
	}
}

static void label_xor(unsigned char *lab, int npart)
{
	lab[136] = lab[137] = 0;
	unsigned x = 0;
	for (int i = 0; i < 148 + 16 * npart; i += 2)
		x ^= (unsigned)(lab[i] | lab[i + 1] << 8);
	lab[136] = (unsigned char)x;
	lab[137] = (unsigned char)(x >> 8);
}

// The label sector written through the raw partition: a good label
// resizes partition a before the write lands; a damaged one is refused
// and the disk keeps the old one.
static void case_label_rewrite_on(struct tgt *t)
{
	const struct part_disk *pd = t->pd;
	const struct part_node *a = find_node(pd, "s1a");
	T_REQUIRE(a != NULL);
	CHECK_EQ(media_size(t, "s1a"), a->length);
	int fd = open_node(t, "s1c", O_RDWR);
	T_REQUIRE(fd >= 0);
	static unsigned char sec[512];
	CHECK_EQ(pread(fd, sec, sizeof(sec), 512), (ssize_t)512);
	unsigned char *lab = sec;
	int npart = lab[138] | lab[139] << 8;
	CHECK_EQ(npart, 4);
	// Partition a (at byte 148) shrinks by 20 sectors.
	unsigned size = (unsigned)(a->length / 512) - 20;
	lab[148] = (unsigned char)size;
	lab[149] = (unsigned char)(size >> 8);
	label_xor(lab, npart);
	CHECK_EQ(pwrite(fd, sec, sizeof(sec), 512), (ssize_t)512);
	CHECK_EQ(media_size(t, "s1a"), (int64_t)size * 512);
	// A bad magic: refused, nothing written, nothing moved.
	static unsigned char bad[512];
	memcpy(bad, sec, sizeof(bad));
	bad[0] ^= 0xFF;
	CHECK_ERR(pwrite(fd, bad, sizeof(bad), 512), EPERM);
	close(fd);
	CHECK_EQ(media_size(t, "s1a"), (int64_t)size * 512);
	if (read_disk(t) == 0)
		CHECK(memcmp(disk + 64 * 512, sec, 512) == 0);
}

// A 16-bit little-endian field of a label or table.
static void put16(unsigned char *p, unsigned v)
{
	p[0] = (unsigned char)v;
	p[1] = (unsigned char)(v >> 8);
}

static void put32(unsigned char *p, unsigned v)
{
	put16(p, v & 0xFFFF);
	put16(p + 2, v >> 16);
}

// The label through the partition nodes' ioctls: read back as it lies
// on the disk; set (partitions move, nothing written) and set-and-write
// (the sector then holds the label with its checksum); refused without
// write permission, with nine partitions, or shrinking an open one; a
// boot area written whole with the label it carries applied.
static void case_label_ioctls_on(struct tgt *t)
{
	const struct part_disk *pd = t->pd;
	const struct part_node *a = find_node(pd, "s1a"), *b = find_node(pd, "s1b");
	T_REQUIRE(a != NULL && b != NULL);
	static unsigned char lab[LABEL_BYTES], want[LABEL_BYTES];
	int ro = open_node(t, "s1a", O_RDONLY);
	T_REQUIRE(ro >= 0);
	CHECK_OK(ioctl(ro, DIOCGDINFO, lab));
	CHECK(memcmp(lab, image + 64 * 512, LABEL_BYTES) == 0);
	CHECK_ERR(ioctl(ro, DIOCWDINFO, lab), EPERM);
	CHECK_ERR(ioctl(ro, DIOCSDINFO, lab), EPERM);
	close(ro);

	int fd = open_node(t, "s1c", O_RDWR);
	T_REQUIRE(fd >= 0);
	// Set only: b loses 10 sectors, the disk keeps the old label.
	memcpy(want, lab, sizeof(want));
	unsigned bsize = (unsigned)(b->length / 512) - 10;
	put32(want + 148 + 16, bsize);
	CHECK_OK(ioctl(fd, DIOCSDINFO, want));
	CHECK_EQ(media_size(t, "s1b"), (int64_t)bsize * 512);
	if (read_disk(t) == 0)
		CHECK(memcmp(disk + 64 * 512, image + 64 * 512, LABEL_BYTES) == 0);
	// Set and write: a loses 8 sectors; the sector holds the label
	// with the checksum this program computes.
	unsigned asize = (unsigned)(a->length / 512) - 8;
	put32(want + 148, asize);
	CHECK_OK(ioctl(fd, DIOCWDINFO, want));
	CHECK_EQ(media_size(t, "s1a"), (int64_t)asize * 512);
	label_xor(want, 4);
	if (read_disk(t) == 0) {
		CHECK(memcmp(disk + 64 * 512, want, LABEL_BYTES) == 0);
		// The rest of the sector is as it was.
		CHECK(memcmp(disk + 64 * 512 + LABEL_BYTES, image + 64 * 512 + LABEL_BYTES,
		    512 - LABEL_BYTES) == 0);
	}
	CHECK_OK(ioctl(fd, DIOCGDINFO, lab));
	CHECK(memcmp(lab, want, LABEL_BYTES) == 0);
	// More than eight partitions.
	memcpy(lab, want, sizeof(lab));
	put16(lab + 138, 9);
	CHECK_ERR(ioctl(fd, DIOCSDINFO, lab), EINVAL);
	// Shrinking a partition that is open.
	int held = open_node(t, "s1a", O_RDONLY);
	if (held >= 0) {
		memcpy(lab, want, sizeof(lab));
		put32(lab + 148, asize - 1);
		CHECK_ERR(ioctl(fd, DIOCWDINFO, lab), EBUSY);
		CHECK_EQ(media_size(t, "s1a"), (int64_t)asize * 512);
		close(held);
	}
	// A whole boot area from user memory: the label inside it (a back to
	// its first size) applied, all 8192 bytes written at the slice start.
	static unsigned char boot[8192];
	for (int i = 0; i < (int)sizeof(boot); i++)
		boot[i] = (unsigned char)(i * 7 + 3);
	memcpy(boot + 512, want, LABEL_BYTES);
	put32(boot + 512 + 148, (unsigned)(a->length / 512));
	label_xor(boot + 512, 4);
	unsigned char *bootp = boot;
	ro = open_node(t, "s1c", O_RDONLY);
	if (ro >= 0) {
		CHECK_ERR(ioctl(ro, DIOCBSDBB, &bootp), EPERM);
		close(ro);
	}
	CHECK_OK(ioctl(fd, DIOCBSDBB, &bootp));
	CHECK_EQ(media_size(t, "s1a"), a->length);
	const struct part_node *s1 = find_node(pd, "s1");
	if (s1 != NULL && read_disk(t) == 0)
		CHECK(memcmp(disk + s1->offset, boot, sizeof(boot)) == 0);
	close(fd);
}

// A new sector 0 through a slice node: the slices follow it and the disk
// holds it; shrinking the open slice it goes through is refused and
// writes nothing; a node open for reading may not do it.
static void case_mbr_ioctl_on(struct tgt *t)
{
	const struct part_disk *pd = t->pd;
	const struct part_node *s3 = find_node(pd, "s3");
	T_REQUIRE(s3 != NULL);
	static unsigned char sec0[512];
	memcpy(sec0, image, sizeof(sec0));
	// Entry 3 (the third, at byte 446 + 32): its sector count.
	unsigned size = (unsigned)(s3->length / 512) - 20;
	put32(sec0 + 446 + 32 + 12, size);
	int ro = open_node(t, "s3", O_RDONLY);
	T_REQUIRE(ro >= 0);
	CHECK_ERR(ioctl(ro, DIOCSMBR, sec0), EPERM);
	close(ro);
	// Nodes of the logical slices and of the label's partitions are
	// not the MBR's: the request is no one's.
	const char *others[] = {"s5", "s1a"};
	for (int i = 0; i < T_COUNT(others); i++) {
		int o = open_node(t, others[i], O_RDWR);
		if (o >= 0) {
			CHECKF(ioctl(o, DIOCSMBR, sec0) == -1 && errno == ENOTTY, "%s: %s",
			    others[i], strerror(errno));
			close(o);
		}
	}
	int fd = open_node(t, "s3", O_RDWR);
	T_REQUIRE(fd >= 0);
	CHECK_ERR(ioctl(fd, DIOCSMBR, sec0), EBUSY);
	close(fd);
	if (read_disk(t) == 0)
		CHECK(memcmp(disk, image, 512) == 0);
	CHECK_EQ(media_size(t, "s3"), s3->length);
	fd = open_node(t, "s1", O_RDWR);
	T_REQUIRE(fd >= 0);
	CHECK_OK(ioctl(fd, DIOCSMBR, sec0));
	close(fd);
	CHECK_EQ(media_size(t, "s3"), (int64_t)size * 512);
	if (read_disk(t) == 0)
		CHECK(memcmp(disk, sec0, 512) == 0);
}

// Entries running past the end of the disk: their transfers there fail
// with EIO and write nothing; inside the disk they work.
static void case_past_the_disk_on(struct tgt *t)
{
	const struct part_disk *pd = t->pd;
	const struct part_node *s3 = find_node(pd, "s3");
	T_REQUIRE(s3 != NULL);
	int fd = open_node(t, "s3", O_RDWR);
	T_REQUIRE(fd >= 0);
	off_t inside = pd->bytes - s3->offset; // where the disk ends
	static unsigned char buf[1024];
	memset(buf, 0x5A, sizeof(buf));
	CHECK_EQ(pwrite(fd, buf, 512, inside - 512), (ssize_t)512);
	// Straddling the end of the disk: cut at the disk's end.
	CHECK_EQ(pwrite(fd, buf, 1024, inside - 512), (ssize_t)512);
	CHECK_ERR(pwrite(fd, buf, 512, inside + 512), EIO);
	CHECK_ERR(pread(fd, buf, 512, inside + 512), EIO);
	close(fd);
	fd = open_node(t, "p4", O_RDWR);
	if (fd >= 0) {
		CHECK_ERR(pwrite(fd, buf, 512, 0), EIO);
		close(fd);
	}
	if (read_disk(t) == 0) {
		memset(image + pd->bytes - 512, 0x5A, 512);
		CHECK(memcmp(disk, image, (size_t)pd->bytes) == 0);
	}
}

// A control request to geom.ctl: name/value pairs, ASCII for text
// values; the error text (empty when none) and the ioctl's result.
struct ctl_arg {
	const char *name;
	const void *value;
	int len;   // 0: a text value, its length with the terminator
	int flag;  // extra flags (write-back)
};

#define GCTL_PARAM_RD 0x01
#define GCTL_PARAM_WR 0x02
#define GCTL_PARAM_ASCII 0x04

struct gctl_req_arg {
	unsigned nlen;
	char *name;
	int64_t offset;
	int flag;
	int len;
	void *value;
	void *kvalue;
} __attribute__((packed, aligned(4)));
_Static_assert(sizeof(struct gctl_req_arg) == 32, "gctl_req_arg layout");

struct gctl_req {
	unsigned version;
	unsigned serial;
	unsigned narg;
	struct gctl_req_arg *arg;
	unsigned lerror;
	char *error;
	void *reqt;
	int nerror;
	void *serror;
};
_Static_assert(sizeof(struct gctl_req) == 36, "gctl_req layout");
#define GEOM_CTL 0x80244702UL

static int ctl_request(int flags, const struct ctl_arg *args, int n, char *err, size_t errlen)
{
	struct gctl_req_arg a[8];
	memset(a, 0, sizeof(a));
	for (int i = 0; i < n; i++) {
		a[i].nlen = (unsigned)strlen(args[i].name) + 1;
		a[i].name = (char *)args[i].name;
		a[i].value = (void *)args[i].value;
		if (args[i].len == 0) {
			a[i].len = (int)strlen((const char *)args[i].value) + 1;
			a[i].flag = GCTL_PARAM_RD | GCTL_PARAM_ASCII;
		} else {
			a[i].len = args[i].len;
			a[i].flag = GCTL_PARAM_RD | args[i].flag;
		}
	}
	struct gctl_req req;
	memset(&req, 0, sizeof(req));
	req.version = 2;
	req.narg = (unsigned)n;
	req.arg = a;
	req.lerror = (unsigned)errlen;
	req.error = err;
	memset(err, 0, errlen);
	int fd = open("/dev/geom.ctl", flags);
	CHECKF(fd >= 0, "open /dev/geom.ctl: %s", strerror(errno));
	if (fd < 0)
		return -1;
	int rc = ioctl(fd, GEOM_CTL, &req);
	int e = errno;
	close(fd);
	errno = e;
	return rc;
}

// The MBR and BSD classes' control requests: a new sector 0 and a new
// label applied and written, the boot area written around the label,
// the slice's offset read back, and each refusal with its text.
static void case_ctl_requests_on(struct tgt *t)
{
	const struct part_disk *pd = t->pd;
	const struct part_node *s3 = find_node(pd, "s3"), *s1 = find_node(pd, "s1"),
			       *a = find_node(pd, "s1a");
	T_REQUIRE(s3 != NULL && s1 != NULL && a != NULL);
	char err[256], slice[32];
	snprintf(slice, sizeof(slice), "%ss1", t->base);
	static unsigned char sec0[512];
	memcpy(sec0, image, sizeof(sec0));
	// The same new sector 0 as case mbr_ioctl's, which the host looks
	// for in the ATA disk's image after the boot.
	unsigned size = (unsigned)(s3->length / 512) - 20;
	put32(sec0 + 446 + 32 + 12, size);

	// Refusals of the MBR class.
	static const struct {
		const char *verb, *geom;
		int len; // of data; -1 none
		const char *text;
	} bad[] = {
	    {"frob", NULL, 512, "Unknown verb"},
	    {"write MBR", NULL, -1, "Missing data argument"},
	    {"write MBR", NULL, 100, "Wrong request length"},
	    {"write MBR", NULL, 700, "Wrong request length"},
	    {"write MBR", "nosuch", 512, "Geom not found"},
	};
	for (int i = 0; i < T_COUNT(bad); i++) {
		struct ctl_arg args[] = {{"class", "MBR", 0, 0},
		    {"geom", bad[i].geom != NULL ? bad[i].geom : t->base, 0, 0},
		    {"verb", bad[i].verb, 0, 0}, {"data", sec0, bad[i].len, 0}};
		int rc = ctl_request(O_RDWR, args, bad[i].len < 0 ? 3 : 4, err, sizeof(err));
		CHECKF(rc == 0 && strcmp(err, bad[i].text) == 0, "row %d: %d \"%s\"", i, rc, err);
	}
	struct ctl_arg wr[] = {{"class", "MBR", 0, 0}, {"geom", t->base, 0, 0},
	    {"verb", "write MBR", 0, 0}, {"data", sec0, 512, 0}};
	// Through a descriptor opened for reading: refused.
	CHECK_ERR(ctl_request(O_RDONLY, wr, 4, err, sizeof(err)), EPERM);
	// Moving the open slice s3: refused, nothing written.
	int held = open_node(t, "s3", O_RDONLY);
	if (held >= 0) {
		CHECK_EQ(ctl_request(O_RDWR, wr, 4, err, sizeof(err)), 0);
		CHECK_STREQ(err, "conflict with open slices");
		close(held);
		if (read_disk(t) == 0)
			CHECK(memcmp(disk, image, 512) == 0);
	}
	CHECK_EQ(ctl_request(O_RDWR, wr, 4, err, sizeof(err)), 0);
	CHECK_STREQ(err, "");
	CHECK_EQ(media_size(t, "s3"), (int64_t)size * 512);
	if (read_disk(t) == 0)
		CHECK(memcmp(disk, sec0, 512) == 0);

	// The BSD class on s1: where the slice starts on the disk.
	int64_t mbroffset = -1;
	struct ctl_arg rd[] = {{"class", "BSD", 0, 0}, {"geom", slice, 0, 0},
	    {"verb", "read mbroffset", 0, 0},
	    {"mbroffset", &mbroffset, sizeof(mbroffset), GCTL_PARAM_WR}};
	CHECK_EQ(ctl_request(O_RDONLY, rd, 4, err, sizeof(err)), 0);
	CHECK_STREQ(err, "");
	CHECK_EQ(mbroffset, s1->offset);
	// A new label: a loses 6 sectors; the disk holds it.
	static unsigned char lab[LABEL_BYTES];
	memcpy(lab, image + 64 * 512, sizeof(lab));
	unsigned asize = (unsigned)(a->length / 512) - 6;
	put32(lab + 148, asize);
	label_xor(lab, 4);
	struct ctl_arg wl[] = {{"class", "BSD", 0, 0}, {"geom", slice, 0, 0},
	    {"verb", "write label", 0, 0}, {"label", lab, LABEL_BYTES, 0}};
	CHECK_EQ(ctl_request(O_RDWR, wl, 4, err, sizeof(err)), 0);
	CHECK_STREQ(err, "");
	CHECK_EQ(media_size(t, "s1a"), (int64_t)asize * 512);
	if (read_disk(t) == 0)
		CHECK(memcmp(disk + 64 * 512, lab, LABEL_BYTES) == 0);
	// One byte short, and a verb the class does not know.
	wl[3].len = LABEL_BYTES - 1;
	CHECK_EQ(ctl_request(O_RDWR, wl, 4, err, sizeof(err)), 0);
	CHECK(err[0] != 0);
	struct ctl_arg unk[] = {{"class", "BSD", 0, 0}, {"geom", slice, 0, 0},
	    {"verb", "frob", 0, 0}};
	CHECK_EQ(ctl_request(O_RDWR, unk, 3, err, sizeof(err)), 0);
	CHECK_STREQ(err, "Unknown verb parameter");
	// The boot area: the code as given, the current label inside it.
	static unsigned char boot[8192];
	for (int i = 0; i < (int)sizeof(boot); i++)
		boot[i] = (unsigned char)(i * 13 + 1);
	struct ctl_arg bb[] = {{"class", "BSD", 0, 0}, {"geom", slice, 0, 0},
	    {"verb", "write bootcode", 0, 0}, {"bootcode", boot, sizeof(boot), 0}};
	CHECK_EQ(ctl_request(O_RDWR, bb, 4, err, sizeof(err)), 0);
	CHECK_STREQ(err, "");
	memcpy(boot + 512, lab, LABEL_BYTES);
	if (read_disk(t) == 0)
		CHECK(memcmp(disk + s1->offset, boot, sizeof(boot)) == 0);
	CHECK_EQ(media_size(t, "s1a"), (int64_t)asize * 512);
}

// fn on a memory disk holding the image, then on the ATA disk QEMU
// attached with it if there is one: as the boot tasted it (fresh 0), or
// with the image written onto it again first.
static void on_each(const char *image_name, void (*fn)(struct tgt *), int fresh)
{
	const struct part_disk *pd = find_disk(image_name);
	T_REQUIRE(pd != NULL);
	struct tgt t;
	if (load_md(pd, &t) == 0)
		fn(&t);
	unload(&t);
	struct tgt ata;
	if (find_ata(pd, &ata) && (!fresh || put_image(&ata) == 0))
		fn(&ata);
}

#define NODES(name, image_name) \
	static void case_nodes_##name(void) { on_each("/img/parts-" image_name ".img", check_nodes, 0); }
NODES(mbr, "mbr")
NODES(gpt, "gpt")
NODES(gpt_bad_primary, "gptcrc")
NODES(gpt_bad_entries, "gptbad")
NODES(ext_loop, "extloop")
NODES(bad_label, "badlabel")

#define ON_EACH(name, image_name) \
	static void case_##name(void) { on_each("/img/parts-" image_name ".img", case_##name##_on, 1); }
ON_EACH(writes_stay_inside, "mbr")
ON_EACH(label_rewrite, "mbr")
ON_EACH(label_ioctls, "mbr")
ON_EACH(mbr_ioctl, "mbr")
ON_EACH(past_the_disk, "gptbad")
ON_EACH(ctl_requests, "mbr")

// The control nodes as a program finds them: owner, group and mode.
static void case_control_nodes(void)
{
	static const struct {
		const char *path;
		unsigned uid, gid, mode;
	} rows[] = {{"/dev/geom.ctl", 0, 5, 0640}};
	for (int i = 0; i < T_COUNT(rows); i++) {
		struct stat st;
		CHECKF(stat(rows[i].path, &st) == 0 && S_ISCHR(st.st_mode) &&
			   st.st_uid == rows[i].uid && st.st_gid == rows[i].gid &&
			   (st.st_mode & 07777) == rows[i].mode,
		       "%s: %u %u %o", rows[i].path, (unsigned)st.st_uid, (unsigned)st.st_gid,
		       (unsigned)st.st_mode);
	}
}

static const struct t_case cases[] = {
    {"control_nodes", case_control_nodes},
    {"nodes_mbr", case_nodes_mbr},
    {"nodes_gpt", case_nodes_gpt},
    {"nodes_gpt_bad_primary", case_nodes_gpt_bad_primary},
    {"nodes_gpt_bad_entries", case_nodes_gpt_bad_entries},
    {"nodes_ext_loop", case_nodes_ext_loop},
    {"nodes_bad_label", case_nodes_bad_label},
    {"writes_stay_inside", case_writes_stay_inside},
    {"label_rewrite", case_label_rewrite},
    {"past_the_disk", case_past_the_disk},
    {"label_ioctls", case_label_ioctls},
    {"mbr_ioctl", case_mbr_ioctl},
    {"ctl_requests", case_ctl_requests},
};

int main(int argc, char **argv)
{
	if (access("/dev/mdctl", F_OK) != 0 || access(part_disks[0].image, F_OK) != 0) {
		printf("geomparts: no memory-disk control node or images in this boot\n");
		return 0;
	}
	return t_main(argc, argv, cases, T_COUNT(cases));
}
