// The newer switch chips' nodes from user space: the chips stood as
// simulated PCI functions (tests/system/modules/beswpci.cc), then the
// stand-in vendor kit (tests/system/modules/beswkit.cc), whose log of hook
// calls shows what each command handed to the kit. Record layouts, port
// maps and counter addresses are typed here from the chips' documentation,
// apart from the driver's.

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include "t.h"

int kldload(const char *file);
int kldunload(int fileid);
int kldfind(const char *file);
int tcp_rtcfg(const char *script);

enum hook {
	H_INIT, H_CLEAN, H_DRV_INIT, H_GENERIC, H_HANDLE, H_PBMP, H_PBMP_MSB, H_GET_REGS,
	H_SET_SOC, H_GET_MII, H_SET_MII, H_GET_C45, H_SET_C45, H_GET_PHY_MII, H_SET_PHY_MII,
	H_GET_XCVR, H_SET_XCVR, H_MEM_DEBUG, H_MEM_TABLE, H_LB_SET, H_LB_GET, H_SPEED, H_ARL_ADD,
	H_ARL_DEL, H_STEER,
};
struct entry { unsigned hook; int unit; unsigned a, b, c, d; unsigned char rec[32]; };
struct kit_log { unsigned n; struct entry e[1024]; };
static struct kit_log klog;

enum {
	STATS_CLEAR = 0xc0086d02, LB_SET = 0xc00c6d03, LB_GET = 0xc00c6d04, STATUS = 0xc0286d06,
	PCI_RD = 0xc0106d08, PCI_WR = 0xc0106d09, CMIC_RD = 0xc0106d0a, CMIC_WR = 0xc0106d0b,
	MEMDBG_ON = 0x20006d12, MEMDBG_OFF = 0x20006d13, RESET = 0x20006d14, STEER = 0xc0146d17,
	ENABLE = 0xc00c6d1b, MEM_TABLE = 0xc0786d20, COUNTERS = 0xc3c06d22, SOC64 = 0xc0106d23,
	C45_RD = 0xc00c6d28, LED = 0xc1206d28, FILTER = 0xc0046d31, PROBE = 0xc0046d32,
	UNPROBE = 0xc0046d33, DIAG = 0xc0046d37, DIAG_CMD = 0xc1046d38, DIAG_LONG = 0xd0006d39,
	DRV_INIT = 0x20006d3d, SPEED = 0xc00c6d3e,
};

struct port { int kind, index; };
struct status { struct port p; unsigned char rest[32]; };
struct mode { struct port p; int mode; };
struct reg { unsigned offset, unused, value, zero; };
struct steer { struct port a, b; int flag; };
struct enable { struct port p; unsigned char on, pad[3]; };
struct counters { struct port p; unsigned long long slot[119]; };
struct led { unsigned sub, len; unsigned char data[256], rest[16]; int kind, index; };
struct c45 { unsigned port, addr, value; };
struct speed { struct port p; int speed; };

// Node names: the chip's table name and its unit (its row in the table).
static const struct { unsigned dev; const char *node; int unit; } chips[] = {
	{0xb680, "/dev/bcm56680.10", 10}, {0xb307, "/dev/bcm56307.1", 1},
	{0xc724, "/dev/bcm53724.5", 5},   {0xb820, "/dev/bcm56820.7", 7},
	{0xb214, "/dev/bcm56214.4", 4},   {0xb821, "/dev/bcm56821.6", 6},
	{0xb008, "/dev/bcm53302.3", 3},
};

static int set_int(const char *name, int v) { return sysctlbyname(name, NULL, NULL, &v, sizeof(v)); }

static void words(const char *name, const int *w, size_t n)
{
	if (sysctlbyname(name, NULL, NULL, w, n * sizeof(int)) != 0)
		t_fail(__FILE__, __LINE__, "%s: %s", name, strerror(errno));
}

static void log_clear(void)
{
	int z = 0;
	words("debug.beswkit.clear", &z, 1);
}

static void log_read(void)
{
	size_t len = sizeof(klog);
	memset(&klog, 0, sizeof(klog));
	if (sysctlbyname("debug.beswkit.log", &klog, &len, NULL, 0) != 0)
		t_fail(__FILE__, __LINE__, "log: %s", strerror(errno));
}

// The index of the first logged call of hook h (generic operation op when
// h is H_GENERIC) at or after from; -1 when none.
static int find(int from, unsigned h, int op)
{
	for (unsigned i = (unsigned)from; i < klog.n && i < 1024; i++)
		if (klog.e[i].hook == h && (h != H_GENERIC || op < 0 || klog.e[i].a == (unsigned)op))
			return (int)i;
	return -1;
}

static int count(unsigned h, int op)
{
	int n = 0;
	for (int i = find(0, h, op); i >= 0; i = find(i + 1, h, op))
		n++;
	return n;
}

static void answer(int h, int v)
{
	int w[2] = {h, v};
	words("debug.beswkit.answer", w, 2);
}

static int node(unsigned dev)
{
	for (int i = 0; i < T_COUNT(chips); i++)
		if (chips[i].dev == dev) {
			int fd = open(chips[i].node, O_RDWR);
			if (fd < 0)
				t_fail(__FILE__, __LINE__, "open %s: %s", chips[i].node, strerror(errno));
			return fd;
		}
	t_fail(__FILE__, __LINE__, "no chip 0x%x", dev);
	return -1;
}

static void kit_loaded(void)
{
	if (kldload("/boot/modules/beswkit.ko") < 0 && errno != EEXIST)
		t_fail(__FILE__, __LINE__, "kldload beswkit: %s", strerror(errno));
}

// The chips attach with the simulated functions; with no kit every command
// finds no unit.
static void case_attach_without_kit(void)
{
	if (kldload("/boot/modules/beswpci.ko") < 0 && errno != EEXIST)
		t_fail(__FILE__, __LINE__, "kldload beswpci: %s", strerror(errno));
	int v = 0;
	size_t len = sizeof(v);
	CHECK_OK(sysctlbyname("debug.beswpci.attached", &v, &len, NULL, 0));
	CHECK_EQ(v, 0x7f); // 0xb309 is not in the device table
	for (int i = 0; i < T_COUNT(chips); i++) {
		struct stat st;
		CHECKF(stat(chips[i].node, &st) == 0, "%s: %s", chips[i].node, strerror(errno));
		CHECK_EQ(st.st_mode & 0777, 0600);
		CHECK_EQ(st.st_uid, 0);
	}
	CHECK_OK(sysctlbyname("debug.bcm_global_log_flag", &v, &len, NULL, 0));
	CHECK_EQ(v, 0x08200000);
	int fd = node(0xb680), fd2 = node(0xb680); // several openers
	struct reg r = {0, 0, 0, 0};
	CHECK_ERR(ioctl(fd, PCI_RD, &r), ENXIO);
	struct status s = {{1, 2}, {0}};
	CHECK_ERR(ioctl(fd2, STATUS, &s), ENXIO);
	close(fd);
	close(fd2);
}

// Loading the kit starts every unit; on product 49 the 53302 (0xb307) and
// the 56821 get the MAC filter and a link-scan callback, in that order.
static void case_kit_starts_units(void)
{
	kit_loaded();
	CHECK_OK(set_int("debug.beswkit.product", 49));
	log_clear();
	int z = 0;
	words("debug.beswkit.init", &z, 1);
	log_read();
	const unsigned order[] = {0xb307, 0xb008, 0xb214, 0xc724, 0xb821, 0xb820, 0xb680};
	int at = 0;
	for (int i = 0; i < T_COUNT(order); i++) {
		at = find(at, H_INIT, -1);
		CHECKF(at >= 0 && klog.e[at].a == order[i], "init %d: 0x%x", i,
		       at >= 0 ? klog.e[at].a : 0);
		if (at < 0)
			return;
		at++;
	}
	// 0xb307's bitmap comes before its init; then filter add, link scan.
	int pb = find(0, H_PBMP, -1);
	CHECK(pb >= 0 && klog.e[pb].a == 0x40fffff);
	int f = find(0, H_GENERIC, 4), ls = find(0, H_GENERIC, 10);
	CHECK(pb < find(0, H_INIT, -1) && f > pb && ls > f);
	CHECK_EQ(klog.e[f].unit, 2); // SDK unit of 0xb307
	CHECK_EQ(klog.e[ls].d, 3);   // a callback, enabled
	CHECK_EQ(count(H_GENERIC, 4), 2);
	CHECK_EQ(count(H_GENERIC, 10), 2);
}

// Ports by kind and index: the chip port the kit is given, per device.
static void case_port_mapping(void)
{
	const struct { unsigned dev; int kind, index, chip; } rows[] = {
		{0xb680, 1, 9, 15},   {0xb680, 1, 20, 27},  {0xb680, 2, 25, 29}, {0xb680, 2, 1, 29},
		{0xb680, 2, 4, -1},   {0xb680, 1, 24, -1},  {0xb307, 1, 9, 9},   {0xb307, 2, 27, 27},
		{0xb307, 2, 28, -1},  {0xb821, 1, 0, -1},   {0xb821, 2, 19, 19}, {0xb820, 2, 27, 27},
		{0xb820, 1, 4, -1},   {0xc724, 1, 29, 29},  {0xc724, 1, 30, -1}, {0xb008, 2, 25, 25},
		{0xb008, 0, 1, -1},   {0xb008, 3, 1, -1},
	};
	for (int i = 0; i < T_COUNT(rows); i++) {
		int fd = node(rows[i].dev);
		struct status s = {{rows[i].kind, rows[i].index}, {0}};
		log_clear();
		int r = ioctl(fd, STATUS, &s);
		log_read();
		if (rows[i].chip < 0) {
			CHECKF(r == -1 && errno == EINVAL && count(H_GENERIC, 0) == 0, "row %d", i);
		} else {
			int at = find(0, H_GENERIC, 0);
			CHECKF(r == 0 && at >= 0 && klog.e[at].c == (unsigned)rows[i].chip,
			       "row %d: %d %s chip %d", i, r, strerror(errno),
			       at >= 0 ? (int)klog.e[at].c : -1);
			CHECK_EQ(s.p.index, rows[i].chip);
			unsigned link;
			memcpy(&link, s.rest + 20, 4);
			CHECK_EQ(link, 1);
		}
		close(fd);
	}
	// Loopback maps the index raw: Gigabit 4 of the 56680 is chip port 6.
	int fd = node(0xb680);
	struct mode m = {{1, 4}, 2};
	log_clear();
	CHECK_OK(ioctl(fd, LB_SET, &m));
	CHECK_OK(ioctl(fd, LB_GET, &m));
	log_read();
	int at = find(0, H_LB_SET, -1);
	CHECK(at >= 0 && klog.e[at].a == 6 && klog.e[at].b == 2);
	CHECK_EQ(m.mode, 7);
	answer(H_LB_SET, -3);
	CHECK_ERR(ioctl(fd, LB_SET, &m), EINVAL);
	answer(H_LB_SET, 0);
	close(fd);
}

// The diagnostic shell starts once and takes commands only while enabled.
static void case_diag_shell_order(void)
{
	int fd = node(0xb307);
	static char cmd[260], big[4096];
	int on = 1, off = 0;
	log_clear();
	CHECK_ERR(ioctl(fd, DIAG_CMD, cmd), EINVAL);
	CHECK_OK(ioctl(fd, DIAG, &on));
	CHECK_OK(ioctl(fd, DIAG, &on));
	CHECK_OK(ioctl(fd, DIAG_CMD, cmd));
	CHECK_OK(ioctl(fd, DIAG_LONG, big));
	CHECK_OK(ioctl(fd, DIAG, &off));
	CHECK_ERR(ioctl(fd, DIAG_LONG, big), EINVAL);
	log_read();
	CHECK_EQ(count(H_GENERIC, 13), 1);
	CHECK_EQ(count(H_GENERIC, 14), 1);
	CHECK_EQ(count(H_GENERIC, 15), 1);
	CHECK(find(0, H_GENERIC, 13) < find(0, H_GENERIC, 14));
	CHECK(find(0, H_GENERIC, 14) < find(0, H_GENERIC, 15));
	close(fd);
}

// On product 49 the 53302 starts unprobed: probing twice is refused the
// second time, then un-probing lets it probe again.
static void case_phy_probe_twice(void)
{
	int fd = node(0xb307);
	int rec = 0;
	log_clear();
	CHECK_OK(ioctl(fd, PROBE, &rec));
	CHECK_ERR(ioctl(fd, PROBE, &rec), EINVAL);
	CHECK_OK(ioctl(fd, UNPROBE, &rec));
	CHECK_ERR(ioctl(fd, UNPROBE, &rec), EINVAL);
	CHECK_OK(ioctl(fd, PROBE, &rec));
	log_read();
	CHECK_EQ(count(H_GENERIC, 7), 2);
	close(fd);
	fd = node(0xb680); // probed from the start
	CHECK_ERR(ioctl(fd, PROBE, &rec), EINVAL);
	close(fd);
}

// Counter snapshots: the kit answers each register read with its address,
// so every slot shows the address the driver read.
static void case_counters(void)
{
	int fd = node(0xb680);
	static struct counters c;
	memset(&c, 0, sizeof(c));
	c.p = (struct port){1, 7}; // block 3, port 5 of the block
	CHECK_OK(ioctl(fd, COUNTERS, &c));
	CHECK_EQ(c.slot[0], 0x300000 + 0x5000 + 0x80); // GR64
	CHECK_EQ(c.slot[53], 0x300000 + 0x5000 + 0xac); // GTXPF
	memset(&c, 0, sizeof(c));
	c.p = (struct port){2, 25}; // chip port 29: slot row 1, two-word reads
	CHECK_OK(ioctl(fd, COUNTERS, &c));
	CHECK_EQ(c.slot[60], (1ull << 32) | (11 * 0x100000 + 0x2e)); // IR64 at byte 488
	CHECK_EQ(c.slot[0], 0);
	c.p = (struct port){3, 1};
	CHECK_ERR(ioctl(fd, COUNTERS, &c), EINVAL);
	close(fd);
	const struct { unsigned dev; int kind, index, err; } rows[] = {
		{0xb820, 2, 24, EINVAL}, {0xb820, 2, 27, EINVAL}, {0xb820, 2, 23, 0},
		{0xb820, 1, 0, EINVAL},  {0xb214, 1, 0, EINVAL},  {0xb214, 1, 1, 0},
		{0xb307, 2, 5, EINVAL},  {0xb307, 2, 24, 0},
	};
	for (int i = 0; i < T_COUNT(rows); i++) {
		fd = node(rows[i].dev);
		c.p = (struct port){rows[i].kind, rows[i].index};
		errno = 0;
		int r = ioctl(fd, COUNTERS, &c);
		CHECKF(rows[i].err ? r == -1 && errno == rows[i].err : r == 0, "row %d: %s", i,
		       strerror(errno));
		close(fd);
	}
}

// LED processor: program and data windows, the status word, the refused
// length and index, the 56680's GPIO pins on a 10-Gigabit product.
static void case_led(void)
{
	int fd = node(0xb680);
	static struct led l;
	memset(&l, 0, sizeof(l));
	l.sub = 3, l.len = 3;
	l.data[0] = 0x11, l.data[1] = 0x22, l.data[2] = 0x33, l.data[3] = 0x44;
	CHECK_OK(ioctl(fd, LED, &l));
	CHECK_EQ(l.len, 0x5a);
	memset(&l, 0, sizeof(l));
	l.sub = 5;
	CHECK_OK(ioctl(fd, LED, &l));
	CHECK(l.data[0] == 0x11 && l.data[2] == 0x33 && l.data[3] == 0);
	l.sub = 4, l.len = 255, l.data[0] = 0x66;
	CHECK_OK(ioctl(fd, LED, &l));
	l.sub = 6;
	CHECK_OK(ioctl(fd, LED, &l));
	CHECK_EQ(l.data[255], 0x66);
	struct reg r = {0x1000, 0, 0, 0};
	CHECK_OK(ioctl(fd, CMIC_RD, &r));
	CHECK_EQ(r.value, 1); // running after the load
	l.sub = 0;
	CHECK_OK(ioctl(fd, LED, &l));
	CHECK_OK(ioctl(fd, CMIC_RD, &r));
	CHECK_EQ(r.value, 0);
	const struct { unsigned sub, len; } bad[] = {{3, 257}, {3, 0xffffffff}, {4, 256}, {4, 0x80000000}, {8, 0}};
	for (int i = 0; i < T_COUNT(bad); i++) {
		l.sub = bad[i].sub, l.len = bad[i].len;
		errno = 0;
		CHECKF(ioctl(fd, LED, &l) == -1 && errno == EINVAL, "row %d", i);
	}
	// GPIO pins only on the 10-Gigabit products: value 1 on Gigabit 4.
	CHECK_OK(set_int("debug.beswkit.product", 48));
	memset(&l, 0, sizeof(l));
	l.sub = 7, l.kind = 1, l.index = 4, l.data[0] = 1;
	log_clear();
	CHECK_OK(ioctl(fd, LED, &l));
	CHECK_EQ(l.index, 6);
	l.index = 24, l.kind = 1;
	CHECK_ERR(ioctl(fd, LED, &l), EINVAL);
	log_read();
	int at = find(0, H_SET_C45, -1);
	CHECK(at >= 0 && klog.e[at].a == 6 && klog.e[at].b == (1u << 16 | 0xc808));
	CHECK_EQ(count(H_SET_C45, -1), 3);
	struct c45 q = {4, 1u << 16 | 0xc80e, 0};
	CHECK_OK(ioctl(fd, C45_RD, &q)); // port 4 raw: chip port 6
	CHECK_EQ(q.value, 1);
	// The driver start-up's clause-45 set-up: four ports, 4.0x8067 four times.
	log_clear();
	CHECK_OK(ioctl(fd, DRV_INIT, &l));
	log_read();
	CHECK_EQ(count(H_DRV_INIT, -1), 1);
	CHECK_EQ(count(H_SET_C45, -1), 4 * 7);
	struct speed sp = {{2, 1}, 10000};
	CHECK_OK(ioctl(fd, SPEED, &sp));
	q = (struct c45){25, 1u << 16 | 0x8005, 0};
	CHECK_OK(ioctl(fd, C45_RD, &q));
	CHECK_EQ(q.value, 0x100);
	CHECK_OK(set_int("debug.beswkit.product", 49));
	close(fd);
}

// Configuration space and register window bounds; memory debug mode.
static void case_windows_and_memory_debug(void)
{
	int fd = node(0xb680);
	struct reg r = {0, 0, 0, 5};
	CHECK_OK(ioctl(fd, PCI_RD, &r));
	CHECK_EQ(r.value, 0xb68014e4);
	CHECK_EQ(r.zero, 0);
	r.offset = 252;
	CHECK_OK(ioctl(fd, PCI_RD, &r));
	const unsigned bad_cfg[] = {256, 2, 0xfffffffc};
	for (int i = 0; i < T_COUNT(bad_cfg); i++) {
		r.offset = bad_cfg[i];
		errno = 0;
		CHECKF(ioctl(fd, PCI_RD, &r) == -1 && errno == EINVAL, "cfg 0x%x", bad_cfg[i]);
		CHECKF(ioctl(fd, PCI_WR, &r) == -1 && errno == EINVAL, "cfg w 0x%x", bad_cfg[i]);
	}
	r = (struct reg){0x100, 0, 0xcafef00d, 0};
	CHECK_OK(ioctl(fd, CMIC_WR, &r));
	r.value = 0;
	CHECK_OK(ioctl(fd, CMIC_RD, &r));
	CHECK_EQ(r.value, 0xcafef00d);
	r.offset = 0xfffc;
	CHECK_OK(ioctl(fd, CMIC_RD, &r));
	const unsigned bad_cmic[] = {0x10000, 0x102, 0xfffffffc, 0x7ffffffc};
	for (int i = 0; i < T_COUNT(bad_cmic); i++) {
		r.offset = bad_cmic[i];
		errno = 0;
		CHECKF(ioctl(fd, CMIC_RD, &r) == -1 && errno == EINVAL, "cmic 0x%x", bad_cmic[i]);
		CHECKF(ioctl(fd, CMIC_WR, &r) == -1 && errno == EINVAL, "cmic w 0x%x", bad_cmic[i]);
	}
	static unsigned table[30];
	table[8] = 3, table[9] = 4;
	char none[4];
	CHECK_OK(ioctl(fd, MEMDBG_ON, none));
	CHECK_ERR(ioctl(fd, MEM_TABLE, table), EBUSY);
	CHECK_OK(ioctl(fd, MEMDBG_OFF, none));
	log_clear();
	CHECK_OK(ioctl(fd, MEM_TABLE, table));
	log_read();
	CHECK_EQ(table[0], 0xfeed);
	int at = find(0, H_MEM_TABLE, -1);
	CHECK(at >= 0 && klog.e[at].a == 3 && klog.e[at].b == 4);
	struct { unsigned addr, unused; long long value; } s64 = {0x7fffffff, 0, 0};
	CHECK_OK(ioctl(fd, SOC64, &s64));
	CHECK_EQ(s64.value, (long long)(int)0x80000000); // sign-extended
	close(fd);
}

// Port filter flag, steering through the kit's answer, port enables.
static void case_filter_steer_enable(void)
{
	int fd = node(0xb307);
	int flag = 2;
	log_clear();
	CHECK_ERR(ioctl(fd, FILTER, &flag), EINVAL);
	log_read();
	CHECK_EQ(count(H_GENERIC, 4) + count(H_GENERIC, 5), 0);
	flag = 0;
	CHECK_OK(ioctl(fd, FILTER, &flag));
	log_read();
	CHECK_EQ(count(H_GENERIC, 5), 1);
	struct steer s = {{1, 3}, {2, 25}, 1};
	log_clear();
	CHECK_OK(ioctl(fd, STEER, &s));
	log_read();
	int at = find(0, H_STEER, -1);
	CHECK(at >= 0 && klog.e[at].a == 3 && klog.e[at].b == 25 && klog.e[at].c == 1);
	answer(H_STEER, ENOSPC);
	CHECK_ERR(ioctl(fd, STEER, &s), ENOSPC); // the kit's own answer
	answer(H_STEER, 0);
	s.b.index = 40;
	CHECK_ERR(ioctl(fd, STEER, &s), EINVAL);
	struct enable e = {{1, 6}, 1, {0}};
	log_clear();
	CHECK_OK(ioctl(fd, ENABLE, &e));
	answer(H_GENERIC, 1);
	CHECK_ERR(ioctl(fd, ENABLE, &e), EINVAL);
	answer(H_GENERIC, 0);
	log_read();
	CHECK_EQ(count(H_GENERIC, 6), 2);
	close(fd);
}

// Hooks the kit leaves unset answer ENXIO; reloading the kit sets them.
static void case_unset_hooks(void)
{
	int fd = node(0xb307);
	const struct { int hook; unsigned long cmd; } rows[] = {
		{H_LB_SET, LB_SET}, {H_SPEED, SPEED}, {H_DRV_INIT, DRV_INIT}, {H_MEM_DEBUG, MEMDBG_ON},
		{H_GENERIC, STATUS},
	};
	for (int i = 0; i < T_COUNT(rows); i++) {
		words("debug.beswkit.unset", &rows[i].hook, 1);
		static struct status s;
		s.p = (struct port){1, 2};
		errno = 0;
		CHECKF(ioctl(fd, rows[i].cmd, &s) == -1 && errno == ENXIO, "hook %d: %s", rows[i].hook,
		       strerror(errno));
	}
	int h = H_HANDLE;
	words("debug.beswkit.unset", &h, 1);
	struct reg r = {0, 0, 0, 0};
	CHECK_ERR(ioctl(fd, PCI_RD, &r), ENXIO);
	close(fd);
	int id = kldfind("beswkit.ko");
	T_REQUIRE(id >= 0);
	CHECK_OK(kldunload(id));
	kit_loaded();
	CHECK_OK(set_int("debug.beswkit.product", 49));
	fd = node(0xb307);
	struct mode m = {{1, 2}, 1};
	CHECK_OK(ioctl(fd, LB_SET, &m));
	close(fd);
	// The kit goes last: the hooks unset and the product type as it was.
	id = kldfind("beswkit.ko");
	CHECK(id >= 0 && kldunload(id) == 0);
	fd = node(0xb307);
	CHECK_ERR(ioctl(fd, LB_SET, &m), ENXIO);
	close(fd);
}

// A link-down event on a port facing another chassis deletes that
// chassis's TNP neighbours from the first unit of the forwarding engine's
// interface; link up deletes nothing.
static void neighbours(unsigned a, unsigned b, unsigned c)
{
	unsigned addrs[3] = {a, b, c};
	for (int i = 0; i < 3; i++) {
		struct { char name[16]; unsigned addr; } r = {"fxp1", addrs[i]};
		if (sysctlbyname("debug.beswkit.neighbor", NULL, NULL, &r, sizeof(r)) != 0)
			t_fail(__FILE__, __LINE__, "neighbour 0x%x: %s", addrs[i], strerror(errno));
	}
}

static int present(void)
{
	int v = -1;
	size_t len = sizeof(v);
	if (sysctlbyname("debug.beswkit.neighbor", &v, &len, NULL, 0) != 0)
		t_fail(__FILE__, __LINE__, "neighbours: %s", strerror(errno));
	return v;
}

static void link_event(int unit, int port, int up)
{
	int w[3] = {unit, port, up};
	words("debug.beswkit.link", w, 3);
}

static void case_linkscan_deletes_neighbours(void)
{
	CHECK_EQ(tcp_rtcfg("add unit fxp1 0\n"), 0);
	CHECK_OK(sysctlbyname("hw.re.to_pfe_ifd_name", NULL, NULL, "fxp1", 5));
	int z = 0;
	// Product 49, the 53302 (SDK unit 2): port 3 faces chassis 10.
	CHECK_OK(set_int("debug.beswkit.product", 49));
	words("debug.beswkit.init", &z, 1);
	neighbours(10u << 24 | 1, 9u << 24 | 1, 11u << 24 | 1);
	CHECK_EQ(present(), 7);
	link_event(2, 3, 1);
	CHECK_EQ(present(), 7);
	link_event(2, 3, 0);
	CHECK_EQ(present(), 6);
	link_event(2, 30, 0); // no chassis behind it
	CHECK_EQ(present(), 6);
	CHECK_OK(set_int("debug.beswkit.neighbor_clear", 1));
	// The ends of each chip's ports: the 53302's port 0 faces chassis 1;
	// the 56821 (SDK unit 7) ports 4, 5 and 8 chassis 35, 34 and 38.
	const struct { int unit, port; unsigned a, b, c; int left; } edges[] = {
		{2, 0, 1u << 24 | 1, 9u << 24 | 1, 2u << 24 | 1, 6},
		{7, 4, 35u << 24 | 1, 34u << 24 | 1, 38u << 24 | 1, 6},
		{7, 5, 34u << 24 | 1, 35u << 24 | 1, 38u << 24 | 1, 6},
		{7, 8, 38u << 24 | 1, 34u << 24 | 1, 35u << 24 | 1, 6},
		{7, 9, 38u << 24 | 1, 34u << 24 | 1, 35u << 24 | 1, 7},
	};
	for (int i = 0; i < T_COUNT(edges); i++) {
		neighbours(edges[i].a, edges[i].b, edges[i].c);
		CHECK_EQ(present(), 7);
		link_event(edges[i].unit, edges[i].port, 0);
		CHECKF(present() == edges[i].left, "unit %d port %d: %d left", edges[i].unit,
		       edges[i].port, present());
		CHECK_OK(set_int("debug.beswkit.neighbor_clear", 1));
	}
	// Product 7, a line-card chassis, the 53724 (SDK unit 6): port 22
	// faces chassis 36; 33 goes with every link-down.
	int lcc = 0;
	size_t len = sizeof(lcc);
	CHECK_OK(sysctlbyname("debug.beswkit.lcc_slots", &lcc, &len, NULL, 0));
	CHECK_OK(set_int("debug.beswkit.lcc_slots", 4));
	CHECK_OK(set_int("debug.beswkit.product", 7));
	CHECK_OK(set_int("debug.beswkit.chassis", 1));
	words("debug.beswkit.init", &z, 1);
	neighbours(33u << 24 | 1, 36u << 24 | 2, 35u << 24 | 1);
	CHECK_EQ(present(), 7);
	link_event(6, 22, 0);
	CHECK_EQ(present(), 4);
	CHECK_OK(set_int("debug.beswkit.neighbor_clear", 1));
	// Its end ports: 20 faces chassis 34, 24 chassis 38.
	const struct { int port; unsigned chassis; } ends[] = {{20, 34}, {24, 38}};
	for (int i = 0; i < T_COUNT(ends); i++) {
		neighbours(33u << 24 | 1, ends[i].chassis << 24 | 1, 35u << 24 | 1);
		link_event(6, ends[i].port, 0);
		CHECKF(present() == 4, "port %d: %d left", ends[i].port, present());
		CHECK_OK(set_int("debug.beswkit.neighbor_clear", 1));
	}
	CHECK_OK(set_int("debug.beswkit.chassis", 0));
	CHECK_OK(set_int("debug.beswkit.lcc_slots", lcc));
	CHECK_OK(set_int("debug.beswkit.product", 49));
	CHECK_OK(sysctlbyname("hw.re.to_pfe_ifd_name", NULL, NULL, "", 1));
	CHECK_EQ(tcp_rtcfg("delete unit fxp1 0\n"), 0);
}

// The reset command runs the kit's clean and init again, filter last.
static void case_reset(void)
{
	int fd = node(0xb307);
	char none[4];
	log_clear();
	CHECK_OK(ioctl(fd, RESET, none));
	log_read();
	int rm = find(0, H_GENERIC, 5), cl = find(0, H_CLEAN, -1), in = find(0, H_INIT, -1),
	    add = find(0, H_GENERIC, 4);
	CHECK(rm >= 0 && cl > rm && in > cl && add > in);
	answer(H_INIT, 1);
	CHECK_ERR(ioctl(fd, RESET, none), EINVAL);
	answer(H_INIT, 0);
	close(fd);
}

// Detach takes the node and the unit record away; attaching again with the
// platform's hooks names the node through them and tells them the unit.
static void case_detach_and_platform_hooks(void)
{
	struct stat st;
	CHECK_OK(set_int("debug.beswpci.detach", 4)); // 0xb214, unit 4
	CHECK_ERR(stat("/dev/bcm56214.4", &st), ENOENT);
	int v = 0;
	size_t len = sizeof(v);
	CHECK_OK(sysctlbyname("debug.beswpci.attached", &v, &len, NULL, 0));
	CHECK_EQ(v, 0x6f);
	log_clear();
	CHECK_OK(set_int("debug.beswkit.init", 0));
	log_read();
	for (int i = find(0, H_INIT, -1); i >= 0; i = find(i + 1, H_INIT, -1))
		CHECKF(klog.e[i].a != 0xb214, "unit 4 started after its detach");
	CHECK_EQ(count(H_INIT, -1), 6);
	CHECK_OK(set_int("debug.beswpci.hooks", 1));
	CHECK_OK(set_int("debug.beswpci.attach", 4));
	CHECK_OK(stat("/dev/sw-bcm56214", &st));
	CHECK_EQ(st.st_mode & 0777, 0600);
	struct { unsigned count, devid; int unit; } n = {0, 0, 0};
	len = sizeof(n);
	CHECK_OK(sysctlbyname("debug.beswpci.hooks", &n, &len, NULL, 0));
	CHECK(n.count == 1 && n.devid == 0xb214 && n.unit == 4);
	int fd = open("/dev/sw-bcm56214", O_RDWR);
	CHECK(fd >= 0);
	struct reg r = {0, 0, 0, 0};
	CHECK_OK(ioctl(fd, PCI_RD, &r));
	CHECK_EQ(r.value, 0xb21414e4);
	close(fd);
	CHECK_OK(set_int("debug.beswpci.detach", 4));
	CHECK_OK(set_int("debug.beswpci.hooks", 0));
	CHECK_OK(set_int("debug.beswpci.attach", 4));
	CHECK_OK(stat("/dev/bcm56214.4", &st));
	CHECK_ERR(stat("/dev/sw-bcm56214", &st), ENOENT);
}

// Bytes of the "devbuf" malloc type in use, or -1.
static long long devbuf_bytes(void)
{
	static unsigned char b[65536];
	size_t len = sizeof(b);
	if (sysctlbyname("kern.malloc_stats", b, &len, NULL, 0) != 0)
		return -1;
	for (size_t off = 16; off + 96 <= len; off += 96) {
		if (strncmp((const char *)b + off, "devbuf", 32) != 0)
			continue;
		unsigned long long in, out;
		memcpy(&in, b + off + 32, 8);
		memcpy(&out, b + off + 40, 8);
		return (long long)(in - out);
	}
	return -1;
}

static int msgbuf_has(const char *text)
{
	static char buf[65536];
	size_t len = sizeof(buf) - 1;
	if (sysctlbyname("kern.msgbuf", buf, &len, NULL, 0) != 0)
		return 0;
	size_t n = strlen(text);
	for (size_t i = 0; i + n <= len; i++)
		if (memcmp(buf + i, text, n) == 0)
			return 1;
	return 0;
}

// Each chip's device carries its table description; 0xb309 is not even
// tried by the driver; a detach on product 93 cleans the kit's unit up,
// and every detach gives the statistics areas and the
// counter buffer back (0xb214: 54 counters x 30 Gigabit ports x 8 bytes
// and the 6144-byte buffer; 0xb820: 59 x 24 10-Gigabit ports x 8 and the
// buffer).
static void case_descriptions_and_detach_frees(void)
{
	static const char *const want[] = {"Broadcom BCM56680 GigE Switch",
					   "Broadcom BCM56214 GigE Switch",
					   "Broadcom BCM56820 GigE Switch"};
	int seen[3] = {0, 0, 0};
	for (int u = 0; u < 16; u++) {
		char oid[32], desc[64];
		size_t len = sizeof(desc) - 1;
		snprintf(oid, sizeof(oid), "dev.besw.%d.%%desc", u);
		if (sysctlbyname(oid, desc, &len, NULL, 0) != 0)
			continue;
		desc[len] = 0;
		for (int i = 0; i < 3; i++)
			seen[i] |= strcmp(desc, want[i]) == 0;
	}
	for (int i = 0; i < 3; i++)
		CHECKF(seen[i], "no device described \"%s\"", want[i]);
	CHECK_OK(set_int("kern.msgbuf_clear", 1));
	errno = 0;
	CHECK(set_int("debug.beswpci.attach", 7) != 0); // 0xb309: no driver
	CHECKF(!msgbuf_has("Invalid devId: b309"), "the driver tried 0xb309");
	// Product 93 cleans the kit's unit up at detach, through the hook
	// only while it is set; other products do not.
	kit_loaded();
	CHECK_OK(set_int("debug.beswkit.product", 93));
	log_clear();
	CHECK_OK(set_int("debug.beswpci.detach", 4));
	log_read();
	int c = find(0, H_CLEAN, -1);
	CHECKF(c >= 0 && klog.e[c].unit == 4, "clean: %d", c >= 0 ? klog.e[c].unit : -1);
	CHECK_OK(set_int("debug.beswpci.attach", 4));
	int h = H_CLEAN;
	words("debug.beswkit.unset", &h, 1);
	CHECK_OK(set_int("debug.beswpci.detach", 4));
	CHECK_OK(set_int("debug.beswpci.attach", 4));
	CHECK_OK(set_int("debug.beswkit.product", 49));
	kldunload(kldfind("beswkit.ko"));
	kit_loaded();
	CHECK_OK(set_int("debug.beswkit.product", 49));
	log_clear();
	CHECK_OK(set_int("debug.beswpci.detach", 4));
	log_read();
	CHECK_EQ(count(H_CLEAN, -1), 0);
	CHECK_OK(set_int("debug.beswpci.attach", 4));
	int id = kldfind("beswkit.ko");
	CHECK(id >= 0 && kldunload(id) == 0);
	const struct { int fn; long long bytes; } rows[] = {
		{4, 54 * 30 * 8 + 6144}, {3, 59 * 24 * 8 + 6144},
	};
	for (int i = 0; i < T_COUNT(rows); i++) {
		long long before = devbuf_bytes();
		CHECK_OK(set_int("debug.beswpci.detach", rows[i].fn));
		long long after = devbuf_bytes();
		CHECKF(before >= 0 && after >= 0 && before - after >= rows[i].bytes,
		       "function %d: %lld bytes given back, %lld wanted", rows[i].fn, before - after,
		       rows[i].bytes);
		CHECK_OK(set_int("debug.beswpci.attach", rows[i].fn));
	}
	int v = 0;
	size_t len = sizeof(v);
	CHECK_OK(sysctlbyname("debug.beswpci.attached", &v, &len, NULL, 0));
	CHECK_EQ(v, 0x7f);
}

// On product 93 a BCM56334 or BCM56321 starts its fabric as it attaches:
// its port bitmap, the kit's init, link scan stopped, the fabric slot the
// platform gives, link scan every 30 s. When the kit cannot start it the
// attach fails and gives the chip back whole, so that a later attach
// finds it free.
static void case_product93_attach_starts_the_fabric(void)
{
	struct stat st;
	kit_loaded();
	CHECK_OK(set_int("debug.beswkit.product", 93));
	CHECK_OK(set_int("debug.beswpci.fabric", 5));
	const struct { int dev; const char *node; int unit; } rows[] = {
		{0xb334, "/dev/bcm56334.8", 9}, {0xb321, "/dev/bcm56321.9", 10},
	};
	int id[2] = {4, 0};
	for (int i = 0; i < T_COUNT(rows); i++) {
		CHECK_OK(set_int("debug.beswpci.detach", 4));
		id[1] = rows[i].dev;
		words("debug.beswpci.id", id, 2);
		log_clear();
		CHECK_OK(set_int("debug.beswpci.attach", 4));
		log_read();
		int pb = find(0, H_PBMP, -1), in = find(0, H_INIT, -1);
		CHECKF(pb >= 0 && klog.e[pb].a == 0x3ffffffc, "0x%x: bitmap at %d", rows[i].dev, pb);
		CHECKF(in > pb && klog.e[in].a == (unsigned)rows[i].dev, "0x%x: init at %d",
		       rows[i].dev, in);
		int i0 = in >= 0 ? find(in, H_GENERIC, 22) : -1;
		int fc = i0 >= 0 ? find(i0, H_GENERIC, 18) : -1;
		int i1 = fc >= 0 ? find(fc, H_GENERIC, 22) : -1;
		CHECKF(i0 > in && klog.e[i0].b == 0 && klog.e[i0].unit == rows[i].unit,
		       "0x%x: interval 0 at %d", rows[i].dev, i0);
		CHECKF(fc > i0 && klog.e[fc].b == 5, "0x%x: fabric slot at %d", rows[i].dev, fc);
		CHECKF(i1 > fc && klog.e[i1].b == 30000000, "0x%x: interval 30 s at %d",
		       rows[i].dev, i1);
		CHECK_OK(stat(rows[i].node, &st));
	}
	CHECK_OK(set_int("debug.beswpci.fabric", 0));
	answer(H_INIT, 1);
	CHECK_OK(set_int("debug.beswpci.detach", 4));
	errno = 0;
	CHECK(set_int("debug.beswpci.attach", 4) != 0);
	CHECK_ERR(stat("/dev/bcm56321.9", &st), ENOENT);
	int v = 0;
	size_t len = sizeof(v);
	CHECK_OK(sysctlbyname("debug.beswpci.attached", &v, &len, NULL, 0));
	CHECK_EQ(v & 0x10, 0);
	answer(H_INIT, 0);
	CHECK_OK(set_int("debug.beswpci.attach", 4));
	int fd = open("/dev/bcm56321.9", O_RDWR);
	CHECK(fd >= 0);
	struct reg r = {0, 0, 0, 0};
	CHECK_OK(ioctl(fd, PCI_RD, &r));
	CHECK_EQ(r.value, 0xb32114e4);
	close(fd);
	// Another product: no start at attach. Unit 0 (0xb305) leaves its
	// unit record at detach like any other: the kit's start-up skips it.
	CHECK_OK(set_int("debug.beswpci.detach", 4));
	CHECK_OK(set_int("debug.beswkit.product", 49));
	id[1] = 0xb305;
	words("debug.beswpci.id", id, 2);
	log_clear();
	CHECK_OK(set_int("debug.beswpci.attach", 4));
	log_read();
	CHECK_EQ(count(H_INIT, -1), 0);
	CHECK_OK(stat("/dev/bcm56305.0", &st));
	CHECK_OK(set_int("debug.beswpci.detach", 4));
	log_clear();
	CHECK_OK(set_int("debug.beswkit.init", 0));
	log_read();
	for (int i = find(0, H_INIT, -1); i >= 0; i = find(i + 1, H_INIT, -1))
		CHECKF(klog.e[i].a != 0xb305, "unit 0 started after its detach");
	id[1] = 0xb214;
	words("debug.beswpci.id", id, 2);
	CHECK_OK(set_int("debug.beswpci.attach", 4));
	CHECK_OK(stat("/dev/bcm56214.4", &st));
	int k = kldfind("beswkit.ko");
	CHECK(k >= 0 && kldunload(k) == 0);
}

static const struct t_case cases[] = {
	{"attach_without_kit", case_attach_without_kit},
	{"kit_starts_units", case_kit_starts_units},
	{"port_mapping", case_port_mapping},
	{"diag_shell_order", case_diag_shell_order},
	{"phy_probe_twice", case_phy_probe_twice},
	{"counters", case_counters},
	{"led", case_led},
	{"windows_and_memory_debug", case_windows_and_memory_debug},
	{"filter_steer_enable", case_filter_steer_enable},
	{"reset", case_reset},
	{"linkscan_deletes_neighbours", case_linkscan_deletes_neighbours},
	{"detach_and_platform_hooks", case_detach_and_platform_hooks},
	{"unset_hooks", case_unset_hooks},
	{"descriptions_and_detach_frees", case_descriptions_and_detach_frees},
	{"product93_attach_starts_the_fabric", case_product93_attach_starts_the_fabric},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
