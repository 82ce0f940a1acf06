// The transport node /dev/xpt0 and the pass-through nodes: the device
// tree listed through XPT_MATCH_DEVICES (resuming across a full buffer),
// "da0" mapped to its pass unit, INQUIRY, TEST UNIT READY, READ CAPACITY
// and READ(10) through /dev/passN against what /dev/da0 reads (the memory
// SIM's disk), transport requests, and the refusals of both nodes.
// CCBs are built byte by byte at the offsets of the 608-byte layout.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "t.h"

#define CCB_SIZE 608
#define CAMIOCOMMAND 0xC2601502UL
#define CAMGETPASSTHRU 0xC2601503UL
#define DIOCGMEDIASIZE 0x40086481UL

// Header offsets.
#define H_PRIORITY 0
#define H_FUNC 44
#define H_STATUS 48
#define H_PATH_ID 56
#define H_TARGET 60
#define H_LUN 64
#define H_FLAGS 68
#define H_TIMEOUT 88
// SCSI I/O body.
#define S_DATA 104
#define S_DXFER 108
#define S_SENSE 112
#define S_SENSE_LEN 144
#define S_CDB_LEN 145
#define S_SCSI_STATUS 148
#define S_RESID 152
#define S_CDB 156
// Device-match body.
#define M_STATUS 96
#define M_NUM_PATTERNS 100
#define M_PATTERN_LEN 104
#define M_PATTERNS 108
#define M_NUM_MATCHES 112
#define M_MATCH_LEN 116
#define M_MATCHES 120
// Periph-list body.
#define L_NAME 96
#define L_UNIT 112
#define L_GEN 116
#define L_INDEX 120
#define L_STATUS 124
// Path inquiry body.
#define P_MAX_TARGET 116
#define P_HBA_VID 152
#define P_DEV_NAME 168

#define F_SCSI 0x901
#define F_PATH_INFO 0x004
#define F_SET_ASYNC 0x006
#define F_ABORT 0x010
#define F_DEBUG_CTL 0x00a
#define F_RESET_BUS 0x411
#define F_ONE_LUN_SCAN 0x714
#define F_WHOLE_BUS_SCAN 0x708
#define F_MATCH 0x409
#define F_ENGINE_INFO 0x420

#define DIR_IN 0x40
#define DIR_NONE 0xc0
#define CDB_POINTER 0x1

#define RESULT_SIZE 276
#define WILD 0xffffffffu

typedef unsigned char ccb_t[CCB_SIZE];

static void put32(ccb_t c, int off, unsigned v) { memcpy(c + off, &v, 4); }
static unsigned get32(const ccb_t c, int off)
{
	unsigned v;
	memcpy(&v, c + off, 4);
	return v;
}
static void putptr(ccb_t c, int off, const void *p) { put32(c, off, (unsigned)(unsigned long)p); }

static void header(ccb_t c, unsigned func, unsigned path, unsigned target, unsigned lun)
{
	memset(c, 0, CCB_SIZE);
	put32(c, H_PRIORITY, 1);
	put32(c, H_FUNC, func);
	put32(c, H_PATH_ID, path);
	put32(c, H_TARGET, target);
	put32(c, H_LUN, lun);
}

static void scsi(ccb_t c, const unsigned char *cdb, int cdb_len, void *data, unsigned len,
		 unsigned dir)
{
	header(c, F_SCSI, 0, 0, 0);
	put32(c, H_FLAGS, dir);
	put32(c, H_TIMEOUT, 10000);
	putptr(c, S_DATA, data);
	put32(c, S_DXFER, len);
	c[S_SENSE_LEN] = 32;
	c[S_CDB_LEN] = (unsigned char)cdb_len;
	memcpy(c + S_CDB, cdb, cdb_len);
}

static int open_ok(const char *path)
{
	int fd = open(path, O_RDWR);
	if (fd < 0)
		t_fail(__FILE__, __LINE__, "open %s: errno %d", path, errno);
	return fd;
}

// One device-tree entry of a match walk.
struct entry {
	unsigned type;
	char name[17];
	unsigned unit, path, target, lun;
	unsigned char inq[36];
};

static struct entry tree[64];
static int ntree;
static unsigned char results[RESULT_SIZE * 64];

// Patterns of each level with "any" flags: every bus, device and
// peripheral (the device-tree walk). Pattern: type, then the body; the
// flags of a bus pattern at 32, a device's at 52, a peripheral's at 36.
#define PATTERN_SIZE 56
static unsigned char every[3 * PATTERN_SIZE];

// The whole tree (or with no patterns, the peripheral-driver list),
// fitting `per` results in each call.
static int list(int fd, int per, int patterns)
{
	ccb_t c;
	header(c, F_MATCH, WILD, WILD, WILD);
	put32(c, M_MATCH_LEN, per * RESULT_SIZE);
	putptr(c, M_MATCHES, results);
	memset(every, 0, sizeof(every));
	every[0] = 2;
	every[32] = 0xf; // bus: path, name, unit, bus id: "any"
	every[PATTERN_SIZE] = 1;
	every[PATTERN_SIZE + 52] = 0xf; // device: path, target, lun, inquiry
	every[2 * PATTERN_SIZE + 36] = 0x1f; // peripheral: all five
	if (patterns) {
		put32(c, M_NUM_PATTERNS, 3);
		put32(c, M_PATTERN_LEN, sizeof(every));
		putptr(c, M_PATTERNS, every);
	}
	ntree = 0;
	for (int calls = 0; calls < 64; calls++) {
		if (ioctl(fd, CAMIOCOMMAND, c) < 0)
			return -1;
		if (get32(c, H_STATUS) != 1)
			return -2;
		unsigned n = get32(c, M_NUM_MATCHES);
		for (unsigned i = 0; i < n && ntree < 64; i++) {
			const unsigned char *r = results + i * RESULT_SIZE;
			struct entry *e = &tree[ntree++];
			memset(e, 0, sizeof(*e));
			memcpy(&e->type, r, 4);
			if (e->type == 0) { // peripheral
				memcpy(e->name, r + 4, 16);
				memcpy(&e->unit, r + 20, 4);
				memcpy(&e->path, r + 24, 4);
				memcpy(&e->target, r + 28, 4);
				memcpy(&e->lun, r + 32, 4);
			} else if (e->type == 1) { // device
				memcpy(&e->path, r + 4, 4);
				memcpy(&e->target, r + 8, 4);
				memcpy(&e->lun, r + 12, 4);
				memcpy(e->inq, r + 16, 36);
			} else { // bus
				memcpy(&e->path, r + 4, 4);
				memcpy(e->name, r + 8, 16);
				memcpy(&e->unit, r + 24, 4);
			}
		}
		unsigned st = get32(c, M_STATUS);
		if (st == 0)
			return ntree;
		if (st != 1)
			return -3;
	}
	return -4;
}

static int list_tree(int fd, int per)
{
	return list(fd, per, 1);
}

static const struct entry *find(unsigned type, const char *name)
{
	for (int i = 0; i < ntree; i++)
		if (tree[i].type == type && (name == NULL || strcmp(tree[i].name, name) == 0))
			return &tree[i];
	return NULL;
}

// The pass unit of da0 as the transport node answers it.
static int pass_of_da0(ccb_t c)
{
	int fd = open_ok("/dev/xpt0");
	if (fd < 0)
		return -1;
	header(c, 0, 0, 0, 0);
	strcpy((char *)c + L_NAME, "da");
	int r = ioctl(fd, CAMGETPASSTHRU, c);
	close(fd);
	return r < 0 ? -1 : (int)get32(c, L_UNIT);
}

static int open_pass(void)
{
	ccb_t c;
	int unit = pass_of_da0(c);
	if (unit < 0) {
		t_fail(__FILE__, __LINE__, "no pass unit for da0: errno %d", errno);
		return -1;
	}
	char path[32];
	snprintf(path, sizeof(path), "/dev/pass%d", unit);
	return open_ok(path);
}

static void case_nodes(void)
{
	static const char *const nodes[] = {"/dev/xpt0", "/dev/pass0"};
	for (int i = 0; i < 2; i++) {
		struct stat st;
		CHECKF(stat(nodes[i], &st) == 0, "stat %s", nodes[i]);
		CHECKF((st.st_mode & 07777) == 0600, "%s mode %o", nodes[i], st.st_mode);
		CHECKF(st.st_uid == 0 && st.st_gid == 5, "%s owner %u:%u", nodes[i], st.st_uid,
		       st.st_gid);
	}
	static const struct {
		const char *path;
		int flags, err;
	} refused[] = {
	    {"/dev/xpt0", O_RDONLY, EPERM},
	    {"/dev/xpt0", O_WRONLY, EPERM},
	    {"/dev/xpt0", O_RDWR | O_NONBLOCK, ENODEV},
	    {"/dev/pass0", O_RDONLY, EPERM},
	    {"/dev/pass0", O_WRONLY, EPERM},
	    {"/dev/pass0", O_RDWR | O_NONBLOCK, EINVAL},
	};
	for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		int fd = open(refused[i].path, refused[i].flags);
		CHECKF(fd < 0 && errno == refused[i].err, "open %s flags %#x: %d errno %d",
		       refused[i].path, refused[i].flags, fd, errno);
		if (fd >= 0)
			close(fd);
	}
	int a = open_ok("/dev/xpt0"), b = open_ok("/dev/pass0");
	CHECK(a >= 0 && b >= 0);
	close(a);
	close(b);
}

static void case_match(void)
{
	int fd = open_ok("/dev/xpt0");
	T_REQUIRE(fd >= 0);
	// All at once, then two results per call: the same list.
	int all = list_tree(fd, 64);
	T_REQUIRE(all > 0);
	static struct entry whole[64];
	memcpy(whole, tree, sizeof(whole));
	for (int per = 1; per <= 3; per++) {
		CHECKF(list_tree(fd, per) == all, "%d per call: %d of %d", per, ntree, all);
		CHECKF(memcmp(whole, tree, sizeof(struct entry) * all) == 0, "%d per call differs",
		       per);
	}
	const struct entry *bus = find(2, "memsim"), *da = find(0, "da"), *pass = find(0, "pass");
	const struct entry *dev = find(1, NULL), *xpt = find(0, "xpt");
	if (!(bus && da && pass && dev && xpt))
		for (int i = 0; i < ntree; i++)
			printf("entry %d: type %u name %s unit %u path %u target %u lun %u\n", i,
			       tree[i].type, tree[i].name, tree[i].unit, tree[i].path,
			       tree[i].target, tree[i].lun);
	T_REQUIRE(bus && da && pass && dev && xpt);
	CHECK_EQ(da->path, bus->path);
	CHECK(pass->path == da->path && pass->target == da->target && pass->lun == da->lun);
	CHECK(memcmp(dev->inq + 8, "Kestova Memory Disk", 19) == 0);
	CHECK_EQ(xpt->path, WILD);
	// The peripheral-driver walk (no patterns) holds the same peripherals.
	int np = list(fd, 2, 0);
	T_REQUIRE(np > 0);
	int periphs = 0;
	for (int i = 0; i < all; i++)
		if (whole[i].type == 0) {
			periphs++;
			int seen = 0;
			for (int j = 0; j < np; j++)
				seen |= tree[j].type == 0 && strcmp(tree[j].name, whole[i].name) == 0 &&
					tree[j].unit == whole[i].unit;
			CHECKF(seen, "%s%u not in the driver walk", whole[i].name, whole[i].unit);
		}
	CHECK_EQ(np, periphs);
	// A buffer that holds no result is refused.
	ccb_t c;
	header(c, F_MATCH, WILD, WILD, WILD);
	putptr(c, M_MATCHES, results);
	CHECK_ERR(ioctl(fd, CAMIOCOMMAND, c), EINVAL);
	put32(c, M_MATCH_LEN, RESULT_SIZE);
	put32(c, H_FLAGS, 0x200000);
	CHECK_ERR(ioctl(fd, CAMIOCOMMAND, c), EINVAL);
	close(fd);
}

static void case_passthru(void)
{
	int fd = open_ok("/dev/xpt0");
	T_REQUIRE(fd >= 0);
	T_REQUIRE(list_tree(fd, 64) > 0);
	const struct entry *da = find(0, "da"), *pass = find(0, "pass");
	T_REQUIRE(da && pass);
	ccb_t c;
	header(c, 0, WILD, WILD, WILD);
	strcpy((char *)c + L_NAME, "da");
	CHECK_OK(ioctl(fd, CAMGETPASSTHRU, c));
	CHECK_STREQ((char *)c + L_NAME, "pass");
	CHECK_EQ(get32(c, L_UNIT), pass->unit);
	CHECK_EQ(get32(c, H_STATUS), 1u);
	CHECK(get32(c, H_PATH_ID) == da->path && get32(c, H_TARGET) == da->target &&
	      get32(c, H_LUN) == da->lun);
	CHECK(get32(c, L_STATUS) == 0 || get32(c, L_STATUS) == 2);
	// No such driver or unit.
	static const struct {
		const char *name;
		unsigned unit;
	} missing[] = {{"zz", 0}, {"da", 99}};
	for (int i = 0; i < 2; i++) {
		header(c, 0, 0, 0, 0);
		strcpy((char *)c + L_NAME, missing[i].name);
		put32(c, L_UNIT, missing[i].unit);
		CHECKF(ioctl(fd, CAMGETPASSTHRU, c) < 0 && errno == ENOENT, "%s%u: errno %d",
		       missing[i].name, missing[i].unit, errno);
	}
	header(c, 0, 0, 0, 0);
	CHECK_ERR(ioctl(fd, CAMGETPASSTHRU, c), EINVAL);
	CHECK_ERR(ioctl(fd, 0xC2601504UL, c), ENOTTY);
	close(fd);
	// The pass node answers for its own device.
	int pfd = open_pass();
	T_REQUIRE(pfd >= 0);
	header(c, 0, 0, 0, 0);
	CHECK_OK(ioctl(pfd, CAMGETPASSTHRU, c));
	CHECK_STREQ((char *)c + L_NAME, "pass");
	CHECK_EQ(get32(c, L_UNIT), pass->unit);
	CHECK_ERR(ioctl(pfd, 0xC2601504UL, c), ENOTTY);
	close(pfd);
}

static unsigned be32(const unsigned char *p)
{
	return (unsigned)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// Page-aligned: a 64 KB transfer then spans no more than 64 KB of pages.
static unsigned char buf[65536] __attribute__((aligned(4096))), want[65536];

static void case_scsi(void)
{
	int fd = open_pass();
	T_REQUIRE(fd >= 0);
	ccb_t c;
	static const unsigned char inquiry[6] = {0x12, 0, 0, 0, 36, 0};
	memset(buf, 0xee, 64);
	scsi(c, inquiry, 6, buf, 36, DIR_IN);
	CHECK_OK(ioctl(fd, CAMIOCOMMAND, c));
	CHECK_EQ(get32(c, H_STATUS) & 0x3f, 1u);
	CHECK_EQ(buf[0] & 0x1f, 0);
	CHECK(memcmp(buf + 8, "Kestova Memory Disk", 19) == 0);
	CHECK_EQ(buf[36], 0xee);
	CHECK_EQ(get32(c, S_RESID), 0u);

	static const unsigned char tur[6] = {0};
	scsi(c, tur, 6, NULL, 0, DIR_NONE);
	CHECK_OK(ioctl(fd, CAMIOCOMMAND, c));
	CHECK_EQ(get32(c, H_STATUS) & 0x3f, 1u);

	static const unsigned char rcap[10] = {0x25};
	scsi(c, rcap, 10, buf, 8, DIR_IN);
	CHECK_OK(ioctl(fd, CAMIOCOMMAND, c));
	CHECK_EQ(get32(c, H_STATUS) & 0x3f, 1u);
	int dfd = open("/dev/da0", O_RDONLY);
	T_REQUIRE(dfd >= 0);
	off_t size = 0;
	CHECK_OK(ioctl(dfd, DIOCGMEDIASIZE, &size));
	CHECK_EQ(be32(buf + 4), 512u);
	CHECK_EQ((long long)be32(buf) + 1, (long long)(size / 512));

	// READ(10) of every size class, inline and by pointer, against da0.
	static const struct {
		unsigned lba, blocks;
		int by_pointer;
	} reads[] = {{0, 1, 0}, {16, 8, 1}, {4096, 128, 0}, {5000, 127, 1}};
	for (unsigned i = 0; i < sizeof(reads) / sizeof(reads[0]); i++) {
		unsigned lba = reads[i].lba, n = reads[i].blocks;
		unsigned char cdb[10] = {0x28, 0, lba >> 24, lba >> 16, lba >> 8, lba, 0, n >> 8, n, 0};
		scsi(c, cdb, 10, buf, n * 512, DIR_IN);
		if (reads[i].by_pointer) {
			put32(c, H_FLAGS, DIR_IN | CDB_POINTER);
			memset(c + S_CDB, 0, 16);
			putptr(c, S_CDB, cdb);
		}
		CHECKF(ioctl(fd, CAMIOCOMMAND, c) == 0, "read %u+%u: errno %d", lba, n, errno);
		CHECKF((get32(c, H_STATUS) & 0x3f) == 1, "read %u+%u status %#x", lba, n,
		       get32(c, H_STATUS));
		CHECKF(pread(dfd, want, n * 512, (off_t)lba * 512) == (ssize_t)(n * 512),
		       "da0 read %u", lba);
		CHECKF(memcmp(buf, want, n * 512) == 0, "bytes at block %u", lba);
		if (reads[i].by_pointer)
			CHECKF(get32(c, S_CDB) == (unsigned)(unsigned long)cdb &&
				   (get32(c, H_FLAGS) & CDB_POINTER),
			       "pointer CDB given back as it came");
	}
	close(dfd);

	// Past the end: a check condition with its sense in the CCB.
	unsigned last = (unsigned)(size / 512);
	unsigned char past[10] = {0x28, 0, last >> 24, last >> 16, last >> 8, last, 0, 0, 1, 0};
	scsi(c, past, 10, buf, 512, DIR_IN);
	CHECK_OK(ioctl(fd, CAMIOCOMMAND, c));
	CHECK_EQ(get32(c, H_STATUS) & 0x3f, 0x0cu);
	CHECK(get32(c, H_STATUS) & 0x80);
	CHECK_EQ(c[S_SCSI_STATUS], 2);
	CHECK_EQ(c[S_SENSE + 2] & 0xf, 5);
	CHECK_EQ(c[S_SENSE + 12], 0x21);
	close(fd);
}

static void case_pass_refusals(void)
{
	int fd = open_pass();
	T_REQUIRE(fd >= 0);
	ccb_t c;
	static const unsigned char inquiry[6] = {0x12, 0, 0, 0, 36, 0};
	// Transport-only codes belong to xpt0.
	static const unsigned xpt_only[] = {F_WHOLE_BUS_SCAN, F_MATCH, F_RESET_BUS,
					    F_ONE_LUN_SCAN, F_ENGINE_INFO};
	for (unsigned i = 0; i < sizeof(xpt_only) / sizeof(xpt_only[0]); i++) {
		header(c, xpt_only[i], WILD, WILD, WILD);
		CHECKF(ioctl(fd, CAMIOCOMMAND, c) < 0 && errno == ENODEV, "code %#x: errno %d",
		       xpt_only[i], errno);
	}
	// Physical addresses, sense by pointer, kernel pointers in the body.
	static const struct {
		unsigned func, flags;
	} bad[] = {{F_SCSI, 0x40000},	{F_SCSI, 0x200000}, {F_SCSI, 0x400000},
		   {F_SCSI, 0x4000},	{F_SCSI, 0x2000},   {F_SET_ASYNC, DIR_NONE},
		   {F_ABORT, DIR_NONE}};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		scsi(c, inquiry, 6, buf, 36, DIR_IN);
		put32(c, H_FUNC, bad[i].func);
		put32(c, H_FLAGS, get32(c, H_FLAGS) | bad[i].flags);
		CHECKF(ioctl(fd, CAMIOCOMMAND, c) < 0 && errno == EINVAL,
		       "code %#x flags %#x: errno %d", bad[i].func, bad[i].flags, errno);
	}
	// A pointed-to CDB longer than the inline one; a CDB pointer nowhere.
	scsi(c, inquiry, 6, buf, 36, DIR_IN);
	put32(c, H_FLAGS, DIR_IN | CDB_POINTER);
	putptr(c, S_CDB, inquiry);
	c[S_CDB_LEN] = 17;
	CHECK_ERR(ioctl(fd, CAMIOCOMMAND, c), EINVAL);
	c[S_CDB_LEN] = 6;
	put32(c, S_CDB, 0x10);
	CHECK_ERR(ioctl(fd, CAMIOCOMMAND, c), EFAULT);
	// Retries past what recovery ever needs (each one runs the command
	// again inside the ioctl).
	scsi(c, inquiry, 6, buf, 36, DIR_IN);
	put32(c, 36, 256);
	CHECK_ERR(ioctl(fd, CAMIOCOMMAND, c), EINVAL);
	put32(c, 36, 255);
	CHECK_OK(ioctl(fd, CAMIOCOMMAND, c));
	// Tagged openings past what the SIM offers (the memory SIM: 4).
	header(c, 0x005, 0, 0, 0);
	put32(c, 96, 0x1); // adjust openings
	put32(c, 100, 5);
	CHECK_ERR(ioctl(fd, CAMIOCOMMAND, c), EINVAL);
	put32(c, 100, 0x80000000u);
	CHECK_ERR(ioctl(fd, CAMIOCOMMAND, c), EINVAL);
	put32(c, 100, 4);
	CHECK_OK(ioctl(fd, CAMIOCOMMAND, c));
	CHECK_EQ(get32(c, H_STATUS) & 0x3f, 1u);
	// Geometry of blocks of any size (above 1 MB the divisor was 0).
	static const struct {
		unsigned bs;
		unsigned long long blocks;
		unsigned cyl, heads;
	} geo[] = {{512, 8192, 4, 64}, {4096, 1u << 20, 65, 255}, {2u << 20, 100, 0, 64},
		   {0x80000000u, 3, 0, 255}};
	for (unsigned i = 0; i < sizeof(geo) / sizeof(geo[0]); i++) {
		header(c, 0x017, 0, 0, 0);
		put32(c, 96, geo[i].bs);
		memcpy(c + 104, &geo[i].blocks, 8);
		CHECKF(ioctl(fd, CAMIOCOMMAND, c) == 0, "geometry %u: errno %d", geo[i].bs, errno);
		CHECKF((get32(c, H_STATUS) & 0x3f) == 1 && get32(c, 100) == geo[i].cyl &&
			   c[112] == geo[i].heads,
		       "geometry %u: status %#x cylinders %u heads %u", geo[i].bs,
		       get32(c, H_STATUS), get32(c, 100), c[112]);
	}
	// A length with no data direction: nothing is mapped for it.
	static const unsigned char read1[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
	scsi(c, read1, 10, buf, 512, DIR_NONE);
	CHECK_ERR(ioctl(fd, CAMIOCOMMAND, c), EINVAL);
	// Data buffers: too long, and not mapped in this process.
	scsi(c, inquiry, 6, buf, 65536 + 512, DIR_IN);
	CHECK_ERR(ioctl(fd, CAMIOCOMMAND, c), E2BIG);
	void *hole = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0);
	T_REQUIRE(hole != MAP_FAILED);
	munmap(hole, 8192);
	scsi(c, inquiry, 6, hole, 36, DIR_IN);
	CHECK(ioctl(fd, CAMIOCOMMAND, c) < 0);
	// Still answers afterwards.
	scsi(c, inquiry, 6, buf, 36, DIR_IN);
	CHECK_OK(ioctl(fd, CAMIOCOMMAND, c));
	CHECK_EQ(get32(c, H_STATUS) & 0x3f, 1u);
	close(fd);
}

static void case_xpt_requests(void)
{
	int fd = open_ok("/dev/xpt0");
	T_REQUIRE(fd >= 0);
	T_REQUIRE(list_tree(fd, 64) > 0);
	const struct entry *bus = find(2, "memsim"), *da = find(0, "da");
	T_REQUIRE(bus && da);
	unsigned pid = bus->path;
	ccb_t c;
	header(c, F_PATH_INFO, pid, WILD, WILD);
	CHECK_OK(ioctl(fd, CAMIOCOMMAND, c));
	CHECK_EQ(get32(c, H_STATUS) & 0x3f, 1u);
	CHECK_STREQ((char *)c + P_HBA_VID, "memory");
	CHECK_STREQ((char *)c + P_DEV_NAME, "memsim");
	CHECK_EQ(get32(c, P_MAX_TARGET), 0u);
	// Rescans and a reset keep the tree as it was.
	static const struct {
		unsigned func, target, lun;
	} runs[] = {{F_WHOLE_BUS_SCAN, WILD, WILD},
		    {F_ONE_LUN_SCAN, 0, 0},
		    {F_RESET_BUS, WILD, WILD}};
	for (unsigned i = 0; i < sizeof(runs) / sizeof(runs[0]); i++) {
		header(c, runs[i].func, pid, runs[i].target, runs[i].lun);
		put32(c, H_TIMEOUT, 5000);
		CHECKF(ioctl(fd, CAMIOCOMMAND, c) == 0, "code %#x: errno %d", runs[i].func, errno);
		CHECKF((get32(c, H_STATUS) & 0x3f) == 1, "code %#x status %#x", runs[i].func,
		       get32(c, H_STATUS));
	}
	struct entry before = *da;
	T_REQUIRE(list_tree(fd, 64) > 0);
	da = find(0, "da");
	CHECK(da != NULL && da->unit == before.unit && da->path == before.path);
	// The debug request runs and tells that there is no debugging here.
	header(c, F_DEBUG_CTL, pid, WILD, WILD);
	CHECK_OK(ioctl(fd, CAMIOCOMMAND, c));
	CHECK_EQ(get32(c, H_STATUS) & 0x3f, 0x3au);
	// Refusals.
	static const struct {
		unsigned func, path, target, lun;
		int err;
	} bad[] = {{F_WHOLE_BUS_SCAN, 0, 0, WILD, EINVAL},
		   {F_WHOLE_BUS_SCAN, 0, WILD, 0, EINVAL},
		   {F_RESET_BUS, 0, 0, 0, EINVAL},
		   {F_ONE_LUN_SCAN, 0, WILD, WILD, EINVAL},
		   {F_ONE_LUN_SCAN, 0, 0, WILD, EINVAL},
		   {F_ONE_LUN_SCAN, WILD, 0, 0, EINVAL},
		   {F_WHOLE_BUS_SCAN, WILD, WILD, WILD, EINVAL},
		   {F_RESET_BUS, WILD, WILD, WILD, EINVAL},
		   {F_PATH_INFO, 77, WILD, WILD, EINVAL},
		   {F_DEBUG_CTL, 77, WILD, WILD, EINVAL},
		   {F_SCSI, 0, 0, 0, EOPNOTSUPP},
		   {F_SET_ASYNC, 0, 0, 0, EOPNOTSUPP}};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		header(c, bad[i].func, bad[i].path == 0 ? pid : bad[i].path, bad[i].target,
		       bad[i].lun);
		CHECKF(ioctl(fd, CAMIOCOMMAND, c) < 0 && errno == bad[i].err,
		       "code %#x row %u: errno %d", bad[i].func, i, errno);
	}
	CHECK_ERR(ioctl(fd, 0xC2601509UL, c), ENOTTY);
	close(fd);
}

static const struct t_case cases[] = {
    {"nodes", case_nodes},	       {"match", case_match},
    {"passthru", case_passthru},       {"scsi", case_scsi},
    {"pass_refusals", case_pass_refusals}, {"xpt_requests", case_xpt_requests},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
