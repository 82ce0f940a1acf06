// The BCM5615 switch's "bcm56xx" node and debug.esw_* sysctls from user
// space, over the chip model module (tests/system/modules/eswmodel.cc),
// which stands the switch as a simulated PCI function; the late start-up
// step runs when a case sets the product type through the model. Record
// layouts and chip addresses are typed here from the chip's documentation,
// apart from the driver's.

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <unistd.h>

#include "t.h"

int kldload(const char *file);

#define NODE "/dev/bcm56xx"

enum {
	STATS_GET = 0xc1786d01, STATS_CLEAR = 0xc0086d02, LB_SET = 0xc00c6d03,
	LB_GET = 0xc00c6d04, RSV5 = 0xc0346d05, STATUS_GET = 0xc0286d06, RSV7 = 0x40586d07,
	PCI_RD = 0xc0106d08, PCI_WR = 0xc0106d09, CMIC_RD = 0xc0106d0a, CMIC_WR = 0xc0106d0b,
	SOC_RD = 0xc0106d0c, SOC_WR = 0xc0106d0d, MIIM_WR = 0xc0106d0e, MIIM_RD = 0xc0106d0f,
	GBP_RD = 0xc0586d10, GBP_WR = 0xc0586d11, DBG_ENTER = 0x20006d12, DBG_EXIT = 0x20006d13,
	REINIT = 0x20006d14, CHIP_INFO = 0xc03c6d15, MMU_SET = 0xc0046d16, STEER = 0xc0146d17,
	MEM_RD = 0xc0586d18, MEM_WR = 0xc0586d19, ARL_LOOKUP = 0xc0086d1a, ENABLE = 0xc00c6d1b,
};

struct stats { int type, index; unsigned long long slot[46]; };
struct mode { int type, index, mode; };
struct status { int type, index, unused, speed, duplex, an_en, an_done, link, pad[2]; };
struct reg { unsigned offset, unused, value, zero; };
struct miim { unsigned port; unsigned char reg, pad; unsigned short value; unsigned pad2[2]; };
struct mem { unsigned address, count, data[20]; };
struct steer { int type, index, ptype, pindex, flag; };
struct arl { unsigned char mac[6], found, port; };
struct enable { int type, index; unsigned char on, pad[3]; };
struct info { unsigned w[15]; };
enum { I_MIIM_TO = 4, I_SCHAN_TO = 5, I_SCHAN_ERR = 9, I_GBP_FULL = 10, I_CODE0 = 11 };

static void model_loaded(void)
{
	int r = kldload("/boot/modules/eswmodel.ko");
	if (r < 0 && errno != EEXIST)
		t_fail(__FILE__, __LINE__, "kldload: %s", strerror(errno));
}

static int get_int(const char *name, int *v)
{
	size_t len = sizeof(*v);
	return sysctlbyname(name, v, &len, NULL, 0);
}

static int set_int(const char *name, int v)
{
	return sysctlbyname(name, NULL, NULL, &v, sizeof(v));
}

static void pause_ms(int ms)
{
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
	nanosleep(&ts, NULL);
}

static int open_rw(void)
{
	int fd = open(NODE, O_RDWR);
	if (fd < 0)
		t_fail(__FILE__, __LINE__, "open: %s", strerror(errno));
	return fd;
}

// A counter's chip address: register plus the port's MAC group.
static unsigned counter_addr(int port, unsigned reg)
{
	if (port < 24)
		return reg + (unsigned)(port % 8) * 0x1000 + (unsigned)(port / 8) * 0x100000;
	return reg + (port == 24 ? 0x300000u : 0x400000u);
}

static void count(unsigned addr, unsigned v)
{
	unsigned w[2] = {addr, v};
	if (sysctlbyname("debug.eswmodel.count", NULL, NULL, w, sizeof(w)) != 0)
		t_fail(__FILE__, __LINE__, "count: %s", strerror(errno));
}

static unsigned short miim_read(int fd, int port, int r)
{
	struct miim m = {(unsigned)port, (unsigned char)r, 0, 0, {0, 0}};
	if (ioctl(fd, MIIM_RD, &m) != 0)
		t_fail(__FILE__, __LINE__, "miim read %d/%d: %s", port, r, strerror(errno));
	return m.value;
}

static int isolated(int fd, int port) { return (miim_read(fd, port, 0) & 0x400) != 0; }

static void chip_info(int fd, struct info *i)
{
	memset(i, 0, sizeof(*i));
	if (ioctl(fd, CHIP_INFO, i) != 0)
		t_fail(__FILE__, __LINE__, "chip info: %s", strerror(errno));
}

static unsigned long long stat_slot(int fd, int type, int index, int j)
{
	struct stats s = {type, index, {0}};
	if (ioctl(fd, STATS_GET, &s) != 0)
		t_fail(__FILE__, __LINE__, "stats: %s", strerror(errno));
	return s.slot[j];
}

// The periodic pass runs once a second: wait for a value, bounded.
static int wait_slot(int fd, int type, int index, int j, unsigned long long want)
{
	for (int i = 0; i < 60; i++) {
		if (stat_slot(fd, type, index, j) == want)
			return 1;
		pause_ms(100);
	}
	return 0;
}

// Before the late start-up step: no node, changes refused with ENXIO, the
// state sysctls read 0.
static void case_before_late_attach(void)
{
	model_loaded();
	int v = -1;
	CHECK_OK(get_int("debug.global_log_flag", &v));
	CHECK_EQ(v, 0x08200000);
	struct stat st;
	CHECK_ERR(stat(NODE, &st), ENOENT);
	CHECK_OK(get_int("debug.esw_filter_enable", &v));
	CHECK_EQ(v, 0);
	CHECK_ERR(set_int("debug.esw_filter_enable", 1), ENXIO);
	CHECK_OK(get_int("debug.esw_unused_ports_disabled", &v));
	CHECK_EQ(v, 0);
	CHECK_OK(get_int("debug.esw_mfg_diag_mode_enable", &v));
	CHECK_EQ(v, 0);
	CHECK_ERR(set_int("debug.esw_unused_ports_disabled", 0), ENXIO);
	CHECK_ERR(set_int("debug.esw_mfg_diag_mode_enable", 1), ENXIO);
}

// Product types 9 and 11 are not supported: the chip stays uninitialised.
static void case_unsupported_product(void)
{
	model_loaded();
	struct stat st;
	for (int p = 9; p <= 11; p += 2) {
		CHECK_OK(set_int("debug.eswmodel.late_attach", p));
		CHECK_ERR(stat(NODE, &st), ENOENT);
		CHECK_ERR(set_int("debug.esw_filter_enable", 1), ENXIO);
		CHECK_ERR(set_int("debug.esw_mfg_diag_mode_enable", 1), ENXIO);
	}
}

static void case_late_attach(void)
{
	model_loaded();
	struct stat st;
	CHECK_OK(set_int("debug.eswmodel.late_attach", 8));
	T_REQUIRE(stat(NODE, &st) == 0);
	CHECK_EQ(st.st_mode & 0777, 0644);
	CHECK_EQ(st.st_uid, 0);
	int fd = open_rw();
	CHECK_ERR(open(NODE, O_RDONLY), EBUSY);
	CHECK_OK(close(fd));
	fd = open(NODE, O_RDONLY);
	CHECK(fd >= 0);
	close(fd);
	int v = -1;
	CHECK_OK(get_int("debug.esw_unused_ports_disabled", &v));
	CHECK_EQ(v, 1);
}

// Commands that write need a descriptor open for writing.
static void case_read_only_descriptor(void)
{
	int fd = open(NODE, O_RDONLY);
	T_REQUIRE(fd >= 0);
	struct reg r = {0x54, 0, 1, 0};
	struct mem m = {0x7000001, 1, {0}};
	struct mode lb = {0, 3, 1};
	struct enable en = {0, 3, 0, {0}};
	struct stats s = {0, 3, {0}};
	const struct { unsigned long cmd; void *arg; } rows[] = {
		{PCI_WR, &r}, {CMIC_WR, &r}, {SOC_WR, &r}, {MEM_WR, &m}, {GBP_WR, &m},
		{LB_SET, &lb}, {ENABLE, &en}, {STATS_CLEAR, &s}, {DBG_ENTER, &r}, {REINIT, &r},
	};
	for (int i = 0; i < T_COUNT(rows); i++) {
		errno = 0;
		CHECKF(ioctl(fd, rows[i].cmd, rows[i].arg) == -1 && errno == EPERM, "row %d: %s", i,
		       strerror(errno));
	}
	CHECK_OK(ioctl(fd, PCI_RD, &r));
	CHECK_OK(ioctl(fd, STATS_GET, &s));
	close(fd);
}

static void case_statistics(void)
{
	int fd = open_rw();
	// Port 3's received 64-byte frames (0x20), port 24's sent octets (0x38).
	count(counter_addr(3, 0x20), 5);
	count(counter_addr(24, 0x38), 1000);
	CHECK(wait_slot(fd, 0, 3, 0, 5));
	CHECK(wait_slot(fd, 1, 0, 23, 1000));
	// Ports 12-23 are not collected.
	count(counter_addr(3, 0x20), 2);
	count(counter_addr(13, 0x20), 9);
	CHECK(wait_slot(fd, 0, 3, 0, 7));
	CHECK_EQ(stat_slot(fd, 0, 13, 0), 0);
	struct stats s = {0, 3, {0}};
	CHECK_OK(ioctl(fd, STATS_CLEAR, &s));
	CHECK(wait_slot(fd, 0, 3, 0, 0));
	s.type = 2;
	CHECK_ERR(ioctl(fd, STATS_GET, &s), EINVAL);
	s.type = 0, s.index = 24;
	CHECK_ERR(ioctl(fd, STATS_GET, &s), EINVAL);
	s.type = 1, s.index = 2;
	CHECK_ERR(ioctl(fd, STATS_CLEAR, &s), EINVAL);
	close(fd);
}

static void case_loopback_and_status(void)
{
	int fd = open_rw();
	const struct { int set, get; } rows[] = {{1, 1}, {0, 0}, {2, 2}, {1, 1}, {0, 0}};
	for (int i = 0; i < T_COUNT(rows); i++) {
		struct mode m = {0, 4, rows[i].set};
		CHECK_OK(ioctl(fd, LB_SET, &m));
		m.mode = -1;
		CHECK_OK(ioctl(fd, LB_GET, &m));
		CHECKF(m.mode == rows[i].get, "row %d: %d", i, m.mode);
	}
	struct mode bad = {0, 4, 3};
	CHECK_ERR(ioctl(fd, LB_SET, &bad), EINVAL);
	// Port 24 has no PHY: zeros.
	struct status s;
	memset(&s, 0x55, sizeof(s));
	s.type = 1, s.index = 0;
	CHECK_OK(ioctl(fd, STATUS_GET, &s));
	CHECK_EQ(s.speed, 0);
	CHECK_EQ(s.link, 0);
	CHECK_EQ(s.an_en, 0);
	// Port 2 negotiated 100 Mb/s full duplex with its partner (port 4 left
	// autonegotiation off in loopback; turning it back on restarts nothing).
	struct status p = {0, 2, 0, 0, 0, 0, 0, 0, {0, 0}};
	CHECK_OK(ioctl(fd, STATUS_GET, &p));
	CHECK_EQ(p.speed, 100);
	CHECK_EQ(p.duplex, 1);
	CHECK_EQ(p.link, 1);
	CHECK_EQ(p.an_en, 1);
	CHECK_EQ(p.an_done, 1);
	// The link drops.
	CHECK_OK(set_int("debug.eswmodel.link", 2 << 1 | 0));
	CHECK_OK(ioctl(fd, STATUS_GET, &p));
	CHECK_EQ(p.link, 0);
	CHECK_OK(set_int("debug.eswmodel.link", 2 << 1 | 1));
	close(fd);
}

static void case_registers(void)
{
	int fd = open_rw();
	struct reg r = {0, 0, 0, 1};
	CHECK_OK(ioctl(fd, PCI_RD, &r));
	CHECK_EQ(r.value, 0x561514e4);
	CHECK_EQ(r.zero, 0);
	const unsigned bad_cfg[] = {0x100, 0x102, 0x2, 0xffffffff};
	for (int i = 0; i < T_COUNT(bad_cfg); i++) {
		r.offset = bad_cfg[i];
		errno = 0;
		CHECKF(ioctl(fd, PCI_RD, &r) == -1 && errno == EINVAL, "cfg 0x%x", bad_cfg[i]);
		CHECKF(ioctl(fd, PCI_WR, &r) == -1 && errno == EINVAL, "cfg w 0x%x", bad_cfg[i]);
	}
	// CMIC window round trip (the address-table DMA address register).
	r = (struct reg){0x54, 0, 0x12345678, 0};
	CHECK_OK(ioctl(fd, CMIC_WR, &r));
	r.value = 0;
	CHECK_OK(ioctl(fd, CMIC_RD, &r));
	CHECK_EQ(r.value, 0x12345678);
	const unsigned bad_cmic[] = {0x56, 0x1000, 0x80000000u, 0xffffffff};
	for (int i = 0; i < T_COUNT(bad_cmic); i++) {
		r.offset = bad_cmic[i];
		errno = 0;
		CHECKF(ioctl(fd, CMIC_RD, &r) == -1 && errno == EINVAL, "cmic 0x%x", bad_cmic[i]);
		CHECKF(ioctl(fd, CMIC_WR, &r) == -1 && errno == EINVAL, "cmic w 0x%x", bad_cmic[i]);
	}
	// Chip registers over the S-channel.
	r = (struct reg){0x680010, 0, 0xcafe, 0};
	CHECK_OK(ioctl(fd, SOC_WR, &r));
	r.value = 0;
	CHECK_OK(ioctl(fd, SOC_RD, &r));
	CHECK_EQ(r.value, 0xcafe);
	// The MMU register takes the sign-extended byte.
	int b = -2;
	CHECK_OK(ioctl(fd, MMU_SET, &b));
	r = (struct reg){0x68000c, 0, 0, 0};
	CHECK_OK(ioctl(fd, SOC_RD, &r));
	CHECK_EQ(r.value, 0xfffffffe);
	// MIIM to port 5's PHY.
	struct miim m = {5, 4, 0, 0x0de1, {0, 0}};
	CHECK_OK(ioctl(fd, MIIM_WR, &m));
	CHECK_EQ(miim_read(fd, 5, 4), 0x0de1);
	m.value = 0x01e1;
	CHECK_OK(ioctl(fd, MIIM_WR, &m));
	CHECK_EQ(miim_read(fd, 5, 2), 0x0040);
	char junk[88] = {0};
	CHECK_OK(ioctl(fd, RSV5, junk));
	CHECK_OK(ioctl(fd, RSV7, junk));
	CHECK_ERR(ioctl(fd, 0xc0046d7f, junk), EINVAL);
	close(fd);
}

static void case_memory_and_debug_mode(void)
{
	int fd = open_rw();
	struct mem m = {0x7000003, 6, {1, 2, 3, 4, 5, 6}};
	CHECK_OK(ioctl(fd, MEM_WR, &m));
	memset(m.data, 0, sizeof(m.data));
	CHECK_OK(ioctl(fd, MEM_RD, &m));
	CHECK_EQ(m.data[0], 1);
	CHECK_EQ(m.data[5], 6);
	CHECK_EQ(m.data[6], 0);
	struct mem g = {5, 4, {0xa, 0xb, 0xc, 0xd}};
	CHECK_ERR(ioctl(fd, GBP_RD, &g), EINVAL); // outside debug mode
	CHECK_ERR(ioctl(fd, GBP_WR, &g), EINVAL);
	char none[4];
	CHECK_OK(ioctl(fd, DBG_ENTER, none));
	CHECK_OK(ioctl(fd, GBP_WR, &g));
	memset(g.data, 0, sizeof(g.data));
	CHECK_OK(ioctl(fd, GBP_RD, &g));
	CHECK_EQ(g.data[3], 0xd);
	g.address = 0x2000000 / 16 + 1; // past GBP size / width
	CHECK_ERR(ioctl(fd, GBP_RD, &g), EINVAL);
	CHECK_ERR(ioctl(fd, MEM_RD, &m), EINVAL); // inside debug mode
	CHECK_OK(ioctl(fd, DBG_EXIT, none));
	CHECK_OK(ioctl(fd, MEM_RD, &m));
	// The chip word read at the GBP line in debug mode.
	struct mem raw = {0x12000005, 1, {0}};
	CHECK_OK(ioctl(fd, MEM_RD, &raw));
	CHECK_EQ(raw.data[0], 0xa);
	const unsigned counts[] = {0, 21, 0xffffffff};
	for (int i = 0; i < T_COUNT(counts); i++) {
		m.count = counts[i];
		errno = 0;
		CHECKF(ioctl(fd, MEM_RD, &m) == -1 && errno == EINVAL, "count %u", counts[i]);
		CHECKF(ioctl(fd, MEM_WR, &m) == -1 && errno == EINVAL, "count %u", counts[i]);
	}
	close(fd);
}

static void case_timeouts_counted(void)
{
	int fd = open_rw();
	struct info before, after;
	chip_info(fd, &before);
	CHECK_EQ(before.w[0], 0x2000000);
	CHECK_EQ(before.w[1], 4);
	CHECK_EQ(before.w[3], 16);
	// The faults hit this register only, not the counter pass's reads.
	CHECK_OK(set_int("debug.eswmodel.fault_addr", 0x680010));
	CHECK_OK(set_int("debug.eswmodel.schan_silent", 1));
	struct reg r = {0x680010, 0, 0, 0};
	CHECK_ERR(ioctl(fd, SOC_RD, &r), EINVAL);
	CHECK_OK(set_int("debug.eswmodel.miim_silent", 1));
	struct miim m = {5, 1, 0, 0, {0, 0}};
	CHECK_ERR(ioctl(fd, MIIM_RD, &m), EINVAL);
	chip_info(fd, &after);
	CHECK_EQ(after.w[I_SCHAN_TO], before.w[I_SCHAN_TO] + 1);
	CHECK_EQ(after.w[I_MIIM_TO], before.w[I_MIIM_TO] + 1);
	// A wrong reply opcode fails the read without counting a time-out.
	CHECK_OK(set_int("debug.eswmodel.wrong_op", 8));
	CHECK_ERR(ioctl(fd, SOC_RD, &r), EINVAL);
	chip_info(fd, &before);
	CHECK_EQ(before.w[I_SCHAN_TO], after.w[I_SCHAN_TO]);
	CHECK_OK(ioctl(fd, SOC_RD, &r));
	CHECK_OK(set_int("debug.eswmodel.fault_addr", 0));
	close(fd);
}

static void case_interrupts(void)
{
	int fd = open_rw();
	struct info before, now;
	chip_info(fd, &before);
	// An S-channel error report with code 2, and a GBP-full report.
	CHECK_OK(set_int("debug.eswmodel.schan_err", (int)(0x80000000u | 1u << 23 | 2)));
	CHECK_OK(set_int("debug.eswmodel.raise", 0x20000 | 0x8));
	int seen = 0;
	for (int i = 0; i < 50 && !seen; i++) {
		chip_info(fd, &now);
		seen = now.w[I_GBP_FULL] == before.w[I_GBP_FULL] + 1;
		if (!seen)
			pause_ms(100);
	}
	CHECK(seen);
	CHECK(now.w[I_SCHAN_ERR] >= before.w[I_SCHAN_ERR] + 1);
	CHECK(now.w[I_CODE0 + 2] >= before.w[I_CODE0 + 2] + 1);
	CHECK_EQ(now.w[I_CODE0 + 1], before.w[I_CODE0 + 1]);
	close(fd);
}

static void case_address_table(void)
{
	int fd = open_rw();
	// A learned entry: MAC 00:10:18:aa:bb:cc on VLAN 1, port 7, stored least
	// significant octet first.
	unsigned e[3] = {0xaa181000, 0x0001ccbb, 7u << 15};
	CHECK_OK(sysctlbyname("debug.eswmodel.learn", NULL, NULL, e, sizeof(e)));
	struct arl a = {{0x00, 0x10, 0x18, 0xaa, 0xbb, 0xcc}, 9, 9};
	CHECK_OK(ioctl(fd, ARL_LOOKUP, &a));
	CHECK_EQ(a.found, 1);
	CHECK_EQ(a.port, 7);
	// A miss answered with the reserved entry, then with zeros (retried once).
	struct arl b = {{2, 0, 0, 0, 0, 1}, 9, 9};
	CHECK_OK(ioctl(fd, ARL_LOOKUP, &b));
	CHECK_EQ(b.found, 0);
	CHECK_OK(set_int("debug.eswmodel.lookup_zero", 1));
	b.found = 9;
	CHECK_OK(ioctl(fd, ARL_LOOKUP, &b));
	CHECK_EQ(b.found, 0);
	CHECK_OK(set_int("debug.eswmodel.lookup_zero", 0));
	// The reserved entry itself is never found.
	struct arl r = {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 9, 9};
	CHECK_OK(ioctl(fd, ARL_LOOKUP, &r));
	CHECK_EQ(r.found, 0);
	close(fd);
}

static void case_port_enable_and_steer(void)
{
	int fd = open_rw();
	struct enable en = {0, 6, 0, {0}};
	CHECK_OK(ioctl(fd, ENABLE, &en));
	CHECK(isolated(fd, 6));
	en.on = 1;
	CHECK_OK(ioctl(fd, ENABLE, &en));
	CHECK(!isolated(fd, 6));
	// Port 24 has no PHY: nothing to do, success.
	struct enable g = {1, 0, 0, {0}};
	CHECK_OK(ioctl(fd, ENABLE, &g));
	g.on = 1;
	CHECK_OK(ioctl(fd, ENABLE, &g));
	struct enable bad = {0, 30, 1, {0}};
	CHECK_ERR(ioctl(fd, ENABLE, &bad), EINVAL);
	// Steering off leaves every port table bitmap at ports 0-25.
	struct steer s = {0, 0, 0, 1, 0};
	CHECK_OK(ioctl(fd, STEER, &s));
	struct mem m = {0x3000001, 6, {0}};
	CHECK_OK(ioctl(fd, MEM_RD, &m));
	CHECK_EQ(m.data[1] & 0x1fffffff, 0x3ffffff);
	s.ptype = 3;
	CHECK_ERR(ioctl(fd, STEER, &s), EINVAL);
	close(fd);
}

// Unused ports by product type and chassis id (ports 10 and 11 are in the
// enabled bitmap, 0-3 too).
static void case_unused_ports(void)
{
	int fd = open_rw();
	const struct { int product, chassis; unsigned unused; } rows[] = {
		{8, 0, 0xc00}, {7, 0, 0xc00}, {7, 3, 0x800}, {10, 0, 0xc0f}, {12, 0, 0}, {13, 2, 0},
	};
	for (int i = 0; i < T_COUNT(rows); i++) {
		CHECK_OK(set_int("debug.eswmodel.product", rows[i].product));
		CHECK_OK(set_int("debug.eswmodel.chassis", rows[i].chassis));
		CHECK_OK(set_int("debug.esw_unused_ports_disabled", 0));
		// Start from every port enabled.
		for (int p = 0; p < 12; p++) {
			struct enable en = {0, p, 1, {0}};
			CHECK_OK(ioctl(fd, ENABLE, &en));
		}
		CHECK_OK(set_int("debug.esw_unused_ports_disabled", 1));
		int v = -1;
		CHECK_OK(get_int("debug.esw_unused_ports_disabled", &v));
		CHECK_EQ(v, 1);
		for (int p = 0; p < 12; p++)
			CHECKF(isolated(fd, p) == (int)((rows[i].unused >> p) & 1), "row %d port %d", i, p);
		// The same value again does nothing.
		struct enable en = {0, 11, 1, {0}};
		CHECK_OK(ioctl(fd, ENABLE, &en));
		CHECK_OK(set_int("debug.esw_unused_ports_disabled", 1));
		CHECK(!isolated(fd, 11));
		CHECK_OK(set_int("debug.esw_unused_ports_disabled", 0));
		for (int p = 0; p < 12; p++)
			CHECKF(!isolated(fd, p), "row %d port %d after 0", i, p);
	}
	CHECK_OK(set_int("debug.eswmodel.product", 8));
	CHECK_OK(set_int("debug.eswmodel.chassis", 0));
	CHECK_OK(set_int("debug.esw_unused_ports_disabled", 1));
	close(fd);
}

// Re-initialisation per supported product type: port 25's PHY by type.
static void case_reinit_each_product(void)
{
	int fd = open_rw();
	const struct { int product, speed25; } rows[] = {
		{7, 100}, {8, 100}, {10, 1000}, {12, 0}, {13, 0},
	};
	for (int i = 0; i < T_COUNT(rows); i++) {
		CHECK_OK(set_int("debug.eswmodel.product", rows[i].product));
		char none[4];
		CHECKF(ioctl(fd, REINIT, none) == 0, "product %d: %s", rows[i].product,
		       strerror(errno));
		struct status s = {1, 1, 0, 0, 0, 0, 0, 0, {0, 0}};
		CHECK_OK(ioctl(fd, STATUS_GET, &s));
		CHECKF(s.speed == rows[i].speed25, "product %d: speed %d", rows[i].product, s.speed);
		struct status f = {0, 2, 0, 0, 0, 0, 0, 0, {0, 0}};
		CHECK_OK(ioctl(fd, STATUS_GET, &f));
		CHECK_EQ(f.speed, 100);
	}
	CHECK_OK(set_int("debug.eswmodel.product", 8));
	char none[4];
	CHECK_OK(ioctl(fd, REINIT, none));
	// Filtering: paused on product 8, running on 7 after the port filter.
	int v = -1;
	CHECK_OK(get_int("debug.esw_filter_enable", &v));
	CHECK_EQ(v, 0);
	CHECK_OK(set_int("debug.eswmodel.product", 7));
	CHECK_OK(set_int("debug.esw_filter_enable", 1));
	CHECK_OK(get_int("debug.esw_filter_enable", &v));
	CHECK_EQ(v, 1);
	CHECK_OK(set_int("debug.eswmodel.product", 8));
	CHECK_OK(ioctl(fd, REINIT, none));
	close(fd);
}

// Manufacturing diagnostic mode: every enabled port off; leaving it
// initialises the chip again, which clears the counters.
static void case_diagnostic_mode(void)
{
	int fd = open_rw();
	count(counter_addr(2, 0x21), 4);
	CHECK(wait_slot(fd, 0, 2, 1, 4));
	CHECK_OK(set_int("debug.esw_mfg_diag_mode_enable", 1));
	int v = 0;
	CHECK_OK(get_int("debug.esw_mfg_diag_mode_enable", &v));
	CHECK_EQ(v, 1);
	for (int p = 0; p < 10; p++)
		CHECKF(isolated(fd, p), "port %d", p);
	CHECK_OK(set_int("debug.esw_mfg_diag_mode_enable", 0));
	CHECK_OK(get_int("debug.esw_mfg_diag_mode_enable", &v));
	CHECK_EQ(v, 0);
	CHECK_EQ(stat_slot(fd, 0, 2, 1), 0);
	for (int p = 0; p < 10; p++)
		CHECKF(!isolated(fd, p), "port %d after", p);
	close(fd);
}

// The filter list: a 20-byte record {MAC, percentage, meter, psd_id,
// position} per filter; rules in blocks 0-2 at position + 128, in blocks 3-4
// at the position; meters at their index; block b's tables at b << 20.
struct filter { unsigned char mac[6]; unsigned short bw; unsigned meter, psd, pos; };
struct mstats { unsigned ops[32], resets, miim, mask, debug, narl, intrs, fp_writes, fp_live; };
#define IRULE(b, i) (0x7020000u + ((unsigned)(b) << 20) + (unsigned)(i))
#define IMASK(b, i) (0x7000000u + ((unsigned)(b) << 20) + (unsigned)(i))
#define METER(b, i) (0x7060000u + ((unsigned)(b) << 20) + (unsigned)(i))

static void model_stats(struct mstats *m)
{
	size_t len = sizeof(*m);
	memset(m, 0, sizeof(*m));
	if (sysctlbyname("debug.eswmodel.stats", m, &len, NULL, 0) != 0 || len != sizeof(*m))
		t_fail(__FILE__, __LINE__, "model stats: %s (%zu)", strerror(errno), len);
}

static int filter_add(unsigned psd, const unsigned char *mac, unsigned bw, unsigned meter)
{
	struct filter f = {{0}, (unsigned short)bw, meter, psd, 0};
	memcpy(f.mac, mac, 6);
	return sysctlbyname("debug.esw_filter_add", NULL, NULL, &f, sizeof(f));
}

static void mem_read(int fd, unsigned addr, unsigned count, unsigned *out)
{
	struct mem m = {addr, count, {0}};
	if (ioctl(fd, MEM_RD, &m) != 0)
		t_fail(__FILE__, __LINE__, "mem read 0x%x: %s", addr, strerror(errno));
	memcpy(out, m.data, count * sizeof(unsigned));
}

static unsigned mem_word(int fd, unsigned addr)
{
	unsigned w;
	mem_read(fd, addr, 1, &w);
	return w;
}

static int filtering(int fd, int b)
{
	struct reg r = {0x80000u + ((unsigned)b << 20), 0, 0, 0};
	if (ioctl(fd, SOC_RD, &r) != 0)
		t_fail(__FILE__, __LINE__, "block %d control: %s", b, strerror(errno));
	return (r.value & 8) != 0;
}

// The MAC a rule compares: bytes 0-3 in word 3, 4-5 in word 4's top half.
static void rule_mac(const unsigned *w, unsigned char *mac)
{
	for (int i = 0; i < 4; i++)
		mac[i] = (unsigned char)(w[3] >> (24 - 8 * i));
	mac[4] = (unsigned char)(w[4] >> 24);
	mac[5] = (unsigned char)(w[4] >> 16);
}

static void check_rule(int fd, int pos, const unsigned char *mac, unsigned meter)
{
	for (int b = 0; b < 5; b++) {
		unsigned w[19];
		mem_read(fd, IRULE(b, b < 3 ? pos + 128 : pos), 19, w);
		unsigned char got[6];
		rule_mac(w, got);
		CHECKF(memcmp(got, mac, 6) == 0, "position %d block %d: %02x:%02x", pos, b, got[0],
		       got[5]);
		CHECKF((w[2] >> 22 & 0xf) == 2, "position %d block %d: action %u", pos, b,
		       w[2] >> 22 & 0xf);
		CHECKF((w[0] >> 5 & 0x3f) == meter, "position %d block %d: meter %u", pos, b,
		       w[0] >> 5 & 0x3f);
		CHECK_EQ(w[7], 0x88500500);
	}
}

// Filters through debug.esw_filter_add on product 8 in system-domain mode:
// MAC order in the last positions, refresh counts by percentage, refusals,
// delete, meters, bucket size and the dump, filtering paused around every
// table write.
static void case_filters(void)
{
	int fd = open_rw();
	CHECK_OK(set_int("hw.re.sd_mode", 1));
	CHECK_OK(set_int("debug.esw_filter_init", 1));
	struct mstats before, after;
	model_stats(&before);
	const unsigned char m2[6] = {0x02, 0, 0, 0, 0, 0x22}, m0[6] = {0x00, 0x50, 0, 0, 0, 1},
			    m1[6] = {0x01, 0, 0, 0, 0, 0x11}, m3[6] = {0x00, 0x10, 0, 0, 0, 3};
	CHECK_OK(filter_add(20, m2, 100, 10));
	CHECK_OK(filter_add(21, m0, 3, 11));
	CHECK_OK(filter_add(22, m1, 4, 12));
	check_rule(fd, 125, m0, 11);
	check_rule(fd, 126, m1, 12);
	check_rule(fd, 127, m2, 10);
	unsigned w[19];
	mem_read(fd, IMASK(1, 2), 19, w);
	CHECK_EQ(w[3], 0xffffffff);
	CHECK_EQ(w[4], 0xffff0000);
	CHECK_EQ(w[7], 0xffff0f00);
	// A fourth at 12 %: everything moves up one position.
	CHECK_OK(filter_add(23, m3, 12, 13));
	check_rule(fd, 124, m3, 13);
	check_rule(fd, 127, m2, 10);
	const struct { unsigned meter, refresh; } meters[] = {{10, 12}, {11, 1}, {12, 1}, {13, 2}};
	for (int i = 0; i < T_COUNT(meters); i++)
		for (int b = 0; b < 5; b++) {
			unsigned v = mem_word(fd, METER(b, meters[i].meter));
			unsigned want = b < 3 ? meters[i].refresh * 8 : meters[i].refresh;
			CHECKF((v >> 16 & 0x7f) == want && (v & 0xffff) == 0xffff && (v >> 23 & 7) == 7,
			       "meter %u block %d: 0x%x", meters[i].meter, b, v);
		}
	// Refusals: psd_id 128, percentages above 100, meters past 62, short
	// records; nothing changes.
	const struct { unsigned psd, bw, meter; } bad[] = {
		{128, 10, 1}, {0xffffffff, 10, 1}, {30, 101, 1}, {30, 0xffff, 1}, {30, 10, 63},
	};
	for (int i = 0; i < T_COUNT(bad); i++)
		CHECKF(filter_add(bad[i].psd, m0, bad[i].bw, bad[i].meter) == -1 && errno == EINVAL,
		       "row %d: %s", i, strerror(errno));
	char shortrec[12] = {0};
	CHECK_ERR(sysctlbyname("debug.esw_filter_add", NULL, NULL, shortrec, sizeof(shortrec)),
		  EINVAL);
	check_rule(fd, 124, m3, 13);
	// Delete: the others close up at the end.
	CHECK_OK(set_int("debug.esw_irule_cleanup", 23));
	CHECK_ERR(set_int("debug.esw_irule_cleanup", 23), ENOENT);
	check_rule(fd, 125, m0, 11);
	mem_read(fd, IRULE(3, 124), 19, w);
	CHECK_EQ(w[2] >> 22 & 0xf, 0);
	// Bucket size: meters 1-62 of every block.
	CHECK_OK(set_int("debug.esw_set_bucket_size", 3));
	CHECK_EQ(mem_word(fd, METER(4, 10)) >> 23 & 7, 3);
	CHECK_EQ(mem_word(fd, METER(0, 11)) >> 23 & 7, 3);
	CHECK_OK(set_int("debug.esw_meter_cleanup", 12));
	for (int b = 0; b < 5; b++)
		CHECK_EQ(mem_word(fd, METER(b, 12)), 0);
	// Index 63 is only logged (the log texts are checked by the host cases:
	// with no log reader they reach the console, not the message buffer).
	CHECK_OK(set_int("debug.esw_meter_cleanup", 63));
	CHECK_EQ(mem_word(fd, METER(0, 10)) & 0xffff, 0xffff);
	CHECK_OK(set_int("debug.esw_filter_dump", 1));
	int v = -1;
	CHECK_OK(get_int("debug.esw_filter_dump", &v));
	CHECK_EQ(v, 0);
	model_stats(&after);
	CHECK(after.fp_writes > before.fp_writes + 1000);
	CHECK_EQ(after.fp_live, before.fp_live);
	for (int b = 0; b < 5; b++)
		CHECKF(filtering(fd, b), "block %d", b);
	// A new initialisation empties the list.
	CHECK_OK(set_int("debug.esw_filter_init", 1));
	mem_read(fd, IRULE(3, 127), 19, w);
	CHECK_EQ(w[2] >> 22 & 0xf, 0);
	mem_read(fd, IRULE(0, 1), 19, w);
	CHECK_EQ(w[2] >> 22 & 0xf, 0xf);
	CHECK_ERR(set_int("debug.esw_irule_cleanup", 20), ENOENT);
	// Without the mode the rules are not programmed (logged).
	CHECK_OK(set_int("hw.re.sd_mode", 0));
	CHECK_OK(filter_add(40, m1, 50, 2));
	mem_read(fd, IRULE(3, 127), 19, w);
	CHECK_EQ(w[2] >> 22 & 0xf, 0);
	CHECK_OK(set_int("debug.esw_filter_init", 1));
	close(fd);
}

// Steering a port pair and back: the rule in each side's block, the
// masks, the port tables, filtering on, then everything undone and
// filtering paused.
static void case_steering(void)
{
	int fd = open_rw();
	struct mstats before, after;
	model_stats(&before);
	struct steer s = {0, 3, 0, 12, 1};
	CHECK_OK(ioctl(fd, STEER, &s));
	unsigned w[19];
	mem_read(fd, IRULE(1, 2), 19, w); // port 12's block: the rule toward 12
	CHECK_EQ(w[1] & 0x3fff, 0x0820);
	CHECK_EQ(w[1] >> 14 & 0x3f, 3);
	CHECK_EQ(w[2] >> 22 & 0xf, 1);
	CHECK_EQ(w[2] >> 10 & 0x3f, 12);
	mem_read(fd, IRULE(0, 2), 19, w);
	CHECK_EQ(w[1] >> 14 & 0x3f, 12);
	CHECK_EQ(w[2] >> 10 & 0x3f, 3);
	mem_read(fd, IMASK(0, 1), 19, w);
	CHECK_EQ(w[2], 0xfc00);
	for (int c = 0; c < 3; c++)
		for (int port = 3; port <= 12; port += 9) {
			unsigned e[6];
			mem_read(fd, 0x3000000u + ((unsigned)c << 20) + (unsigned)port, 6, e);
			CHECKF((e[1] & 0x1fffffff) == (1u << 3 | 1u << 12), "copy %d port %d: 0x%x", c,
			       port, e[1]);
		}
	for (int b = 0; b < 5; b++)
		CHECKF(filtering(fd, b), "block %d", b);
	CHECK(isolated(fd, 5));
	CHECK(!isolated(fd, 3));
	s.flag = 0;
	CHECK_OK(ioctl(fd, STEER, &s));
	for (int b = 0; b < 5; b++) {
		CHECKF(!filtering(fd, b), "block %d after", b);
		mem_read(fd, IRULE(b, 2), 19, w);
		CHECK_EQ(w[2] >> 22 & 0xf, 0);
	}
	mem_read(fd, IMASK(1, 1), 19, w);
	CHECK_EQ(w[2], 0);
	unsigned e[6];
	mem_read(fd, 0x3200003, 6, e);
	CHECK_EQ(e[1] & 0x1fffffff, 0x3ffffff);
	model_stats(&after);
	CHECK_EQ(after.fp_live, before.fp_live);
	// The chip again as late attach left it.
	char none[4];
	CHECK_OK(ioctl(fd, REINIT, none));
	close(fd);
}

static const struct t_case cases[] = {
	{"before_late_attach", case_before_late_attach},
	{"unsupported_product", case_unsupported_product},
	{"late_attach", case_late_attach},
	{"read_only_descriptor", case_read_only_descriptor},
	{"statistics", case_statistics},
	{"loopback_and_status", case_loopback_and_status},
	{"registers", case_registers},
	{"memory_and_debug_mode", case_memory_and_debug_mode},
	{"timeouts_counted", case_timeouts_counted},
	{"interrupts", case_interrupts},
	{"address_table", case_address_table},
	{"port_enable_and_steer", case_port_enable_and_steer},
	{"unused_ports", case_unused_ports},
	{"reinit_each_product", case_reinit_each_product},
	{"diagnostic_mode", case_diagnostic_mode},
	{"filters", case_filters},
	{"steering", case_steering},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
