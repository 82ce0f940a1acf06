// Each board's own commands from user space, on the FPGA model
// (tests/system/modules/cbfpga.cc): the command → register tables read
// back through the node's window, ovb's MII port, its synchronous-
// Ethernet source selection and the 8727 PHY reset.

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <unistd.h>

#include "t.h"

int kldload(const char *file);

static int set_int(const char *name, int v) { return sysctlbyname(name, NULL, NULL, &v, sizeof(v)); }

static int get_int(const char *name)
{
	int v = -1;
	size_t len = sizeof(v);
	if (sysctlbyname(name, &v, &len, NULL, 0) != 0)
		t_fail(__FILE__, __LINE__, "%s: %s", name, strerror(errno));
	return v;
}

static int open_ovb(void)
{
	if (kldload("/boot/modules/cbfpga.ko") < 0 && errno != EEXIST)
		t_fail(__FILE__, __LINE__, "kldload: %s", strerror(errno));
	int fd = open("/dev/ovb", O_RDWR);
	if (fd < 0) {
		t_fail(__FILE__, __LINE__, "open /dev/ovb: %s", strerror(errno));
		t_end();
	}
	return fd;
}

static uint32_t reg(int fd, off_t off)
{
	uint32_t v = 0xDEADBEEF;
	if (pread(fd, &v, 4, off) != 4)
		t_fail(__FILE__, __LINE__, "read 0x%x: %s", (unsigned)off, strerror(errno));
	return v;
}

static void set_reg(int fd, off_t off, uint32_t v)
{
	if (pwrite(fd, &v, 4, off) != 4)
		t_fail(__FILE__, __LINE__, "write 0x%x: %s", (unsigned)off, strerror(errno));
}

// Typed from the board's command list: command, register, direction.
static const struct {
	unsigned long cmd;
	unsigned reg;
	int write;
} ovb_cmds[] = {
	{0x40046D01, 0x14, 0}, {0x40046D04, 0x3C, 0}, {0x40046D06, 0x3C, 0},
	{0x80046D05, 0x3C, 1}, {0x80046D07, 0x3C, 1}, {0x40046D08, 0x28, 0},
	{0x80046D09, 0x28, 1}, {0x80046D19, 0x28, 1}, {0x40046D0A, 0x30, 0},
	{0x80046D0C, 0x30, 1}, {0x40046D0B, 0x34, 0}, {0x80046D0D, 0x34, 1},
	{0x40046D0E, 0x08, 0}, {0x80046D0F, 0x08, 1}, {0x40046D17, 0x1C, 0},
	{0x80046D18, 0x38, 1}, {0x40046D1B, 0x20, 0}, {0x80046D1C, 0x20, 1},
	{0x40046D1D, 0x24, 0}, {0x80046D1E, 0x24, 1}, {0x40046D22, 0x60, 0},
};

static void check_write_order(int fd, int m, unsigned long cmd, void *arg, const char *want);

static void case_ovb_registers(void)
{
	int fd = open_ovb();
	uint32_t keep14 = reg(fd, 0x14), keep60 = reg(fd, 0x60);
	for (int i = 0; i < T_COUNT(ovb_cmds); i++) {
		uint32_t v = 0x5A000000u | (uint32_t)i << 8 | ovb_cmds[i].reg;
		if (ovb_cmds[i].write) {
			set_reg(fd, ovb_cmds[i].reg, 0);
			CHECKF(ioctl(fd, ovb_cmds[i].cmd, &v) == 0, "%#lx: %s", ovb_cmds[i].cmd,
			       strerror(errno));
			CHECKF(reg(fd, ovb_cmds[i].reg) == v, "%#lx: 0x%x holds %#x", ovb_cmds[i].cmd,
			       ovb_cmds[i].reg, reg(fd, ovb_cmds[i].reg));
		} else {
			set_reg(fd, ovb_cmds[i].reg, v);
			uint32_t got = 0;
			CHECKF(ioctl(fd, ovb_cmds[i].cmd, &got) == 0 && got == v, "%#lx: %#x",
			       ovb_cmds[i].cmd, got);
		}
	}
	set_reg(fd, 0x14, keep14);
	set_reg(fd, 0x60, keep60);
	// Six words: 0x28 from word 0, 0x38 from word 2, 0x28 again from word 1
	// (the second write wins), then 0x2C, 0x30, 0x34.
	uint32_t six[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, back[6];
	check_write_order(fd, 0, 0x80186D03, six, "28 38 28 2c 30 34");
	CHECK(reg(fd, 0x28) == 0x22 && reg(fd, 0x38) == 0x33 && reg(fd, 0x2C) == 0x44 &&
	      reg(fd, 0x30) == 0x55 && reg(fd, 0x34) == 0x66);
	CHECK_OK(ioctl(fd, 0x40186D02, back));
	CHECK(back[0] == 0x22 && back[1] == 0x22 && back[2] == 0x33 && back[3] == 0x44 &&
	      back[4] == 0x55 && back[5] == 0x66);
	uint32_t x = 0;
	CHECK_ERR(ioctl(fd, 0x40046D7F, &x), ENODEV);
	CHECK_EQ(get_int("hw.re.ovb_type"), 1);
	close(fd);
}

struct mii_rec {
	uint8_t phy, pad[3];
	uint32_t reg;
	uint16_t value, read;
};

static void case_ovb_mii(void)
{
	int fd = open_ovb();
	struct mii_rec w = {0x21, {0}, 0x24, 0xBEEF, 0}, r = {1, {0}, 4, 0, 1};
	CHECK_OK(ioctl(fd, 0xC00C6D1F, &w));
	CHECK_EQ(reg(fd, 0xB8), 1 << 5 | 4); // PHY 0x21 keeps five bits, register 0x24 too
	CHECK_OK(ioctl(fd, 0xC00C6D1F, &r));
	CHECK_EQ(r.value, 0xBEEF);
	CHECK_OK(set_int("debug.cbfpga.mii_busy", 1));
	CHECK_ERR(ioctl(fd, 0xC00C6D1F, &r), ETIMEDOUT);
	CHECK_ERR(ioctl(fd, 0xC00C6D1F, &w), ETIMEDOUT);
	CHECK_OK(set_int("debug.cbfpga.mii_busy", 0));
	r.value = 0;
	CHECK_OK(ioctl(fd, 0xC00C6D1F, &r));
	CHECK_EQ(r.value, 0xBEEF);
	close(fd);
}

struct clock_rec {
	uint32_t primary, secondary;
	uint16_t op, pad;
};

// Port p's 5-bit field in routing word p / 6.
static void words_for(int s, uint32_t v, uint32_t w[2])
{
	w[0] = w[1] = 0;
	for (int p = 0; p < 12; p++)
		if (p != s)
			w[p / 6] |= v << (5 * (p % 6));
}

static void case_ovb_clock_selection(void)
{
	int fd = open_ovb();
	set_reg(fd, 0xD4, 0x0FFF0FFF);
	struct clock_rec c = {77, 88, 1, 0};
	CHECK_OK(ioctl(fd, 0xC00C6D21, &c));
	CHECK(c.primary == 77 && c.secondary == 88); // none selected: untouched
	uint32_t w[2];
	c = (struct clock_rec){3, 0, 2, 0};
	CHECK_OK(ioctl(fd, 0xC00C6D21, &c));
	CHECK_EQ(reg(fd, 0xD4), 0x0FFF0008);
	words_for(3, 3, w);
	CHECK_EQ(reg(fd, 0xD8), w[0]);
	CHECK_EQ(reg(fd, 0xDC), w[1]);
	CHECK_EQ(reg(fd, 0xD8) >> 15 & 31, 0);
	c = (struct clock_rec){0, 11, 3, 0};
	CHECK_OK(ioctl(fd, 0xC00C6D21, &c));
	CHECK_EQ(reg(fd, 0xD4), 0x08000008);
	words_for(11, 27, w);
	CHECK_EQ(reg(fd, 0xE4), w[0]);
	CHECK_EQ(reg(fd, 0xE8), w[1]);
	c = (struct clock_rec){0, 0, 1, 0};
	CHECK_OK(ioctl(fd, 0xC00C6D21, &c));
	CHECK(c.primary == 3 && c.secondary == 11);
	// Ports outside 0-11 would shift past the fields: refused, nothing written.
	static const struct clock_rec bad[] = {{12, 0, 2, 0}, {0, 12, 3, 0}, {32, 0, 2, 0},
					       {0, 0xFFFFFFFF, 3, 0}};
	for (int i = 0; i < T_COUNT(bad); i++) {
		c = bad[i];
		CHECK_ERR(ioctl(fd, 0xC00C6D21, &c), EINVAL);
	}
	CHECK_EQ(reg(fd, 0xD4), 0x08000008);
	c = (struct clock_rec){0, 0, 4, 0};
	CHECK_OK(ioctl(fd, 0xC00C6D21, &c));
	CHECK_EQ(reg(fd, 0xD4), 0x08000FFF);
	c.op = 5;
	CHECK_OK(ioctl(fd, 0xC00C6D21, &c));
	CHECK_EQ(reg(fd, 0xD4), 0x0FFF0FFF);
	c.op = 0;
	CHECK_ERR(ioctl(fd, 0xC00C6D21, &c), ENODEV);
	c.op = 6;
	CHECK_ERR(ioctl(fd, 0xC00C6D21, &c), ENODEV);
	close(fd);
}

// The same selection through the kernel's own calls.
static void case_ovb_synce_calls(void)
{
	int fd = open_ovb();
	set_reg(fd, 0xD4, 0x0FFF0FFF);
	CHECK_EQ(get_int("debug.cbfpga.synce"), 0x00FF00FF); // none: left as passed
	uint32_t w[2];
	CHECK_OK(set_int("debug.cbfpga.synce", 1 << 8 | 5));
	CHECK_EQ(reg(fd, 0xD4), 0x0FFF0020);
	words_for(5, 5, w);
	CHECK_EQ(reg(fd, 0xD8), w[0]);
	CHECK_EQ(reg(fd, 0xDC), w[1]);
	CHECK_OK(set_int("debug.cbfpga.synce", 2 << 8 | 7));
	CHECK_EQ(reg(fd, 0xD4), 0x00800020);
	words_for(7, 23, w);
	CHECK_EQ(reg(fd, 0xE4), w[0]);
	CHECK_EQ(reg(fd, 0xE8), w[1]);
	CHECK_EQ(get_int("debug.cbfpga.synce"), 5 << 16 | 7);
	CHECK_ERR(set_int("debug.cbfpga.synce", 1 << 8 | 12), EINVAL);
	CHECK_OK(set_int("debug.cbfpga.synce", 3 << 8));
	CHECK_EQ(reg(fd, 0xD4), 0x00800FFF);
	CHECK_OK(set_int("debug.cbfpga.synce", 4 << 8));
	CHECK_EQ(reg(fd, 0xD4), 0x0FFF0FFF);
	close(fd);
}

static void case_ovb_phy_reset_and_delay(void)
{
	int fd = open_ovb();
	int before = get_int("debug.cbfpga.pulses_8727");
	uint32_t keep = reg(fd, 0xC0), x = 0;
	CHECK_OK(ioctl(fd, 0x80046D24, &x));
	CHECK_EQ(get_int("debug.cbfpga.pulses_8727") - before, 1);
	CHECK_EQ(reg(fd, 0xC0), keep);
	uint16_t d = 400;
	CHECK_OK(ioctl(fd, 0xC0026D20, &d));
	close(fd);
}

static int open_node(const char *path)
{
	if (kldload("/boot/modules/cbfpga.ko") < 0 && errno != EEXIST)
		t_fail(__FILE__, __LINE__, "kldload: %s", strerror(errno));
	int fd = open(path, O_RDWR);
	if (fd < 0) {
		t_fail(__FILE__, __LINE__, "open %s: %s", path, strerror(errno));
		t_end();
	}
	return fd;
}

enum { RD32, WR32, RD8, WR8 };
struct board_cmd {
	unsigned long cmd;
	unsigned reg;
	int kind;
};

// Typed from the W309/Pindora/Morelta command lists (status and mask
// commands of the frame are tested by ctlboard.c).
static const struct board_cmd cbd_cmds[] = {
	{0x40046D01, 0x14, RD32}, {0x40016D04, 0x3C, RD8},  {0x80016D05, 0x3C, WR8},
	{0x40046D06, 0x30, RD32}, {0x80046D07, 0x30, WR32}, {0x40046D08, 0x34, RD32},
	{0x80046D09, 0x34, WR32}, {0x40016D0A, 0x08, RD8},  {0x80016D0B, 0x08, WR8},
	{0x40046D12, 0x1C, RD32}, {0x80046D13, 0x38, WR32}, {0x80046D14, 0x28, WR32},
	{0x40046D15, 0x2C, RD32}, {0x40046D16, 0x20, RD32}, {0x80046D17, 0x20, WR32},
	{0x40046D18, 0x24, RD32}, {0x80046D19, 0x24, WR32}, {0, 0, 0},
};
static const struct board_cmd sfccb_extra[] = {
	{0x80046D20, 0x2C, WR32}, {0x40046D21, 0x28, RD32}, {0x80046D22, 0x28, WR32}, {0, 0, 0}};
static const struct board_cmd vltcb_extra[] = {
	{0x40046D21, 0xD4, RD32}, {0x40046D22, 0xE8, RD32}, {0, 0, 0}};
static const struct board_cmd rcb_cmds[] = {
	{0x40046D01, 0x14, RD32}, {0x40046D04, 0x3C, RD32}, {0x80046D05, 0x3C, WR32},
	{0x40046D06, 0x30, RD32}, {0x80046D07, 0x30, WR32}, {0x40046D08, 0x34, RD32},
	{0x80046D09, 0x34, WR32}, {0x40046D0A, 0x08, RD32}, {0x80046D0B, 0x08, WR32},
	{0x40046D11, 0x00, RD32}, {0x40046D13, 0x1C, RD32}, {0x80046D14, 0x38, WR32},
	{0x80046D15, 0x28, WR32}, {0x40046D17, 0x20, RD32}, {0x80046D18, 0x20, WR32},
	{0x40046D19, 0x24, RD32}, {0x80046D1A, 0x24, WR32}, {0, 0, 0},
};

// Each command moves its value to or from its register; the byte ones
// move only the low byte.
static void run_table(int fd, const char *name, const struct board_cmd *t)
{
	for (int i = 0; t[i].cmd != 0; i++) {
		uint32_t keep = reg(fd, t[i].reg);
		uint32_t v = 0xA5000000u | (uint32_t)i << 8 | t[i].reg, got = 0;
		int byte = t[i].kind == RD8 || t[i].kind == WR8;
		uint32_t want = byte ? v & 0xFF : v;
		if (t[i].reg == 0x00) // status: write ones to clear; leave it clear
			v = want = 0;
		if (t[i].kind == WR32 || t[i].kind == WR8) {
			set_reg(fd, t[i].reg, 0xFFFFFFFF);
			CHECKF(ioctl(fd, t[i].cmd, &v) == 0, "%s %#lx: %s", name, t[i].cmd,
			       strerror(errno));
			CHECKF(reg(fd, t[i].reg) == want, "%s %#lx: 0x%x holds %#x", name, t[i].cmd,
			       t[i].reg, reg(fd, t[i].reg));
		} else {
			set_reg(fd, t[i].reg, v);
			CHECKF(ioctl(fd, t[i].cmd, &got) == 0 && (byte ? (got & 0xFF) : got) == want,
			       "%s %#lx: %#x", name, t[i].cmd, got);
		}
		if (t[i].reg != 0x00)
			set_reg(fd, t[i].reg, keep);
	}
}

struct regoff {
	uint32_t offset, value;
};

// The register offsets a command of member m wrote, in order, as the
// model logged them.
static void check_write_order(int fd, int m, unsigned long cmd, void *arg, const char *want)
{
	CHECK_OK(set_int("debug.cbfpga.wr_watch", m));
	CHECK_OK(ioctl(fd, cmd, arg));
	char got[128] = "";
	size_t len = sizeof(got);
	CHECK_OK(sysctlbyname("debug.cbfpga.wr_log", got, &len, NULL, 0));
	CHECK_OK(set_int("debug.cbfpga.wr_watch", -1));
	CHECKF(strcmp(got, want) == 0, "member %d, command %#lx: wrote %s, not %s", m, cmd, got,
	       want);
}

static void case_cbd_rcb_registers(void)
{
	static const char *const nodes[] = {"/dev/sfccb", "/dev/vltcb"};
	static const uint32_t last_word[] = {0x1E0, 0x200}; // the windows' checks
	for (int n = 0; n < 2; n++) {
		uint32_t lw = last_word[n];
		int fd = open_node(nodes[n]);
		run_table(fd, nodes[n], cbd_cmds);
		run_table(fd, nodes[n], n == 0 ? sfccb_extra : vltcb_extra);
		// Five words: 0x30, 0x28, 0x38, 0x2C, 0x34.
		uint32_t five[5] = {1, 2, 3, 4, 5}, back[5];
		// Set in the order 0x30, 0x38, 0x28, 0x2C, 0x34.
		check_write_order(fd, 1 + n, 0x80146D03, five, "30 38 28 2c 34");
		CHECK(reg(fd, 0x30) == 1 && reg(fd, 0x28) == 2 && reg(fd, 0x38) == 3 &&
		      reg(fd, 0x2C) == 4 && reg(fd, 0x34) == 5);
		CHECK_OK(ioctl(fd, 0x40146D02, back));
		CHECK(memcmp(back, five, sizeof(five)) == 0);
		// The register pair: a read past the window's last word is refused.
		set_reg(fd, lw, 0x12345678);
		struct regoff r = {lw, 0};
		CHECKF(ioctl(fd, 0xC0086D1C, &r) == 0 && r.value == 0x12345678, "%s: get %#x",
		       nodes[n], lw);
		r.offset = lw + 2;
		errno = 0;
		CHECKF(ioctl(fd, 0xC0086D1C, &r) == -1 && errno == EIO, "%s: get %#x", nodes[n],
		       lw + 2);
		r = (struct regoff){lw - 4, 0xCAFE};
		CHECK_OK(ioctl(fd, 0xC0086D1D, &r));
		CHECK_EQ(reg(fd, lw - 4), 0xCAFE);
		r.offset = lw + 4;
		CHECK_ERR(ioctl(fd, 0xC0086D1D, &r), EIO);
		struct mii_rec w = {0x25, {0}, 7, 0x4242, 0}, rd = {5, {0}, 7, 0, 1};
		CHECK_OK(ioctl(fd, 0xC00C6D1A, &w));
		CHECK_OK(ioctl(fd, 0xC00C6D1A, &rd));
		CHECK_EQ(rd.value, 0x4242);
		uint32_t x = 0;
		CHECK_ERR(ioctl(fd, 0x40046D7F, &x), ENODEV);
		close(fd);
	}
	int fd = open_node("/dev/sfccb");
	uint32_t five[5] = {9, 8, 7, 6, 5}, back[5];
	// 0x28, 0x2C, 0x30, 0x34, 0x38, set from 0x2C.
	check_write_order(fd, 1, 0x80146D1F, five, "2c 28 30 34 38");
	CHECK(reg(fd, 0x28) == 9 && reg(fd, 0x2C) == 8 && reg(fd, 0x30) == 7 &&
	      reg(fd, 0x34) == 6 && reg(fd, 0x38) == 5);
	CHECK_OK(ioctl(fd, 0x40146D1E, back));
	CHECK(memcmp(back, five, sizeof(five)) == 0);
	close(fd);

	fd = open_node("/dev/rcb");
	run_table(fd, "rcb", rcb_cmds);
	set_reg(fd, 0x0C, 0x0C0C0C0C);
	struct regoff r = {0x0F, 0};
	CHECK_OK(ioctl(fd, 0xC0086D1B, &r)); // the word at 0x0C
	CHECK_EQ(r.value, 0x0C0C0C0C);
	r = (struct regoff){0x20, 0x77};
	CHECK_OK(ioctl(fd, 0xC0086D1C, &r));
	CHECK_EQ(reg(fd, 0x20), 0x77);
	r.offset = 0x10000;
	CHECK_ERR(ioctl(fd, 0xC0086D1B, &r), EIO);
	uint32_t five_r[5] = {11, 12, 13, 14, 15}, back_r[5];
	check_write_order(fd, 5, 0x80146D03, five_r, "30 38 28 2c 34");
	CHECK_OK(ioctl(fd, 0x40146D02, back_r));
	CHECK(memcmp(back_r, five_r, sizeof(five_r)) == 0 && reg(fd, 0x38) == 13);
	uint32_t x = 0;
	CHECK_ERR(ioctl(fd, 0xC00C6D1A, &x), ENODEV);
	close(fd);
}

struct mcs_rec {
	uint8_t flags, pad[3];
	uint32_t f8c;
	uint16_t f88, f84;
	uint8_t f80, f90, pad2[2];
};

static void case_mcs_commands(void)
{
	int fd = open_node("/dev/mcs");
	// The chassis test: 0x28 without bits 0xCC and 0x48 bits 4-5 set.
	static const struct {
		uint32_t r28, r48;
		uint16_t buttons;
		uint8_t presence;
	} chassis[] = {
		{0x33, 0x0031, 0x0001, 0x33}, // W52-E: bits 4-5 hidden, only 0x33 counts
		{0xFF, 0x0031, 0x0031, 0xFF}, // not: everything as it stands
		{0x37, 0x0071, 0x0071, 0x37}, // bit 2 of 0x28 is one of 0xCC: not
		{0x33, 0x0011, 0x0011, 0x33},
	};
	for (int i = 0; i < T_COUNT(chassis); i++) {
		set_reg(fd, 0x28, chassis[i].r28);
		set_reg(fd, 0x48, chassis[i].r48);
		uint16_t b = 0;
		CHECK_OK(ioctl(fd, 0x40026D0C, &b));
		CHECKF(b == chassis[i].buttons, "row %d: buttons %#x", i, b);
		uint8_t st[4];
		set_reg(fd, 0x24, 0x24);
		set_reg(fd, 0x2C, 0x2C);
		CHECK_OK(ioctl(fd, 0x40046D01, st));
		CHECKF(st[0] == 0x24 && st[1] == chassis[i].presence && st[2] == (reg(fd, 0x20) & 0xFF) &&
			       st[3] == 0x2C,
		       "row %d: %02x %02x %02x %02x", i, st[0], st[1], st[2], st[3]);
	}
	set_reg(fd, 0x28, 0);
	set_reg(fd, 0x48, 0);
	uint8_t pair[4] = {0x34, 0x12, 0x56, 0}, back[4] = {0};
	CHECK_OK(ioctl(fd, 0x80046D03, pair));
	CHECK_EQ(reg(fd, 0x40) & 0xFFFF, 0x1234);
	CHECK_EQ(reg(fd, 0x44) & 0xFF, 0x56);
	CHECK_OK(ioctl(fd, 0x40046D02, back));
	CHECK(back[0] == 0x34 && back[1] == 0x12 && back[2] == 0x56);
	uint8_t b = 0x9A;
	CHECK_OK(ioctl(fd, 0x80016D05, &b));
	CHECK_EQ(reg(fd, 0x60) & 0xFF, 0x9A);
	b = 0;
	CHECK_OK(ioctl(fd, 0x40016D04, &b));
	CHECK_EQ(b, 0x9A);
	b = 0x7C;
	CHECK_OK(ioctl(fd, 0x80016D07, &b));
	CHECK_EQ(reg(fd, 0x68) & 0xFFFF, 0x7C);
	uint8_t two[2] = {0xFF, 0xFF};
	CHECK_OK(ioctl(fd, 0x40026D06, two));
	CHECK(two[0] == 0x7C && two[1] == 0);
	b = 0x05; // bits the attach never pulses, left set
	CHECK_OK(ioctl(fd, 0x80016D0B, &b));
	b = 0;
	CHECK_OK(ioctl(fd, 0x40016D0A, &b));
	CHECK_EQ(b, 0x05);

	// The record: flags choose the fields; 0x8C and 0x90 are read only.
	set_reg(fd, 0x80, 0x80);
	set_reg(fd, 0x84, 0x8484);
	set_reg(fd, 0x88, 0x8888);
	set_reg(fd, 0x8C, 0x8C8C8C8C);
	set_reg(fd, 0x90, 0x90);
	struct mcs_rec r, same;
	memset(&r, 0x11, sizeof(r));
	r.flags = 0;
	same = r;
	CHECK_OK(ioctl(fd, 0xC0106D08, &r));
	CHECK(memcmp(&r, &same, sizeof(r)) == 0);
	r.flags = 0x1F;
	CHECK_OK(ioctl(fd, 0xC0106D08, &r));
	CHECK(r.f8c == 0x8C8C8C8C && r.f88 == 0x8888 && r.f84 == 0x8484 && r.f80 == 0x80 &&
	      r.f90 == 0x90);
	r = (struct mcs_rec){0x11, {0}, 1, 2, 3, 4, 5, {0}};
	CHECK_OK(ioctl(fd, 0xC0106D09, &r));
	CHECK(reg(fd, 0x8C) == 0x8C8C8C8C && (reg(fd, 0x90) & 0xFF) == 0x90);
	CHECKF((reg(fd, 0x88) & 0xFFFF) == 0x8888 && (reg(fd, 0x84) & 0xFFFF) == 0x8484 &&
		       (reg(fd, 0x80) & 0xFF) == 0x80,
	       "flags 0x11 wrote %#x %#x %#x", reg(fd, 0x88), reg(fd, 0x84), reg(fd, 0x80));
	r.flags = 0x0E;
	CHECK_OK(ioctl(fd, 0xC0106D09, &r));
	CHECK((reg(fd, 0x88) & 0xFFFF) == 2 && (reg(fd, 0x84) & 0xFFFF) == 3 &&
	      (reg(fd, 0x80) & 0xFF) == 4);

	// Status bytes: read, and written as ones to clear.
	int v = 4 << 24 | 0x020100;
	T_REQUIRE(sysctlbyname("debug.cbfpga.raise", NULL, NULL, &v, sizeof(v)) == 0);
	uint32_t w = 0;
	CHECK_OK(ioctl(fd, 0x40046D13, &w));
	CHECK_EQ(w, 0x01);
	CHECK_OK(ioctl(fd, 0x40046D15, &w));
	CHECK_EQ(w, 0x02);
	w = 0x02;
	CHECK_OK(ioctl(fd, 0x80046D16, &w));
	CHECK_OK(ioctl(fd, 0x40046D15, &w));
	CHECK_EQ(w, 0);
	w = 0x01;
	CHECK_OK(ioctl(fd, 0x80046D14, &w));
	CHECK_ERR(ioctl(fd, 0x40046D7F, &w), EINVAL);
	close(fd);
}

static const struct board_cmd vuf_cmds[] = {
	{0x40016D0A, 0xB0, RD8},   {0x80016D0B, 0xB0, WR8},   {0x40046D04, 0x180, RD32},
	{0x80046D05, 0x180, WR32}, {0x40046D06, 0x188, RD32}, {0, 0, 0},
};

struct vuf_rec {
	uint8_t flags, pad[3];
	uint32_t f218;
	uint16_t f210, f208;
	uint8_t f200, f220;
	uint16_t f228;
};

static void case_vuf_commands(void)
{
	int fd = open_node("/dev/vuf");
	run_table(fd, "vuf", vuf_cmds);
	set_reg(fd, 0x180, 0x10); // GBUS devices reachable, as the model starts
	// Status bytes: raised bits read one by one and together, cleared by
	// writing ones.
	int v = 6 << 24 | 0x020401;
	T_REQUIRE(sysctlbyname("debug.cbfpga.raise", NULL, NULL, &v, sizeof(v)) == 0);
	// Pending bits of devices 0, 2 and the FE (4), nothing latched.
	for (int d = 0; d <= 4; d += 2)
		CHECK_OK(set_int("debug.cbfpga.vuf_dev_irq", d << 8));
	uint32_t w = 0;
	CHECK_OK(ioctl(fd, 0x40046D11, &w));
	CHECK_EQ(w & 0xFF, 0x01);
	CHECK_OK(ioctl(fd, 0x40046D13, &w));
	CHECK_EQ(w & 0xFF, 0x04);
	CHECK_OK(ioctl(fd, 0x40046D17, &w));
	CHECK_EQ(w & 0xFF, 0x02);
	CHECK_OK(ioctl(fd, 0xC0046D10, &w));
	CHECK_EQ(w, 0x15020401);
	w = 1;
	CHECK_OK(ioctl(fd, 0x80046D12, &w));
	w = 4;
	CHECK_OK(ioctl(fd, 0x80046D14, &w));
	w = 2;
	CHECK_OK(ioctl(fd, 0x80046D18, &w));
	CHECK_OK(ioctl(fd, 0xC0046D10, &w));
	CHECK_EQ(w, 0x15000000);
	set_reg(fd, 0x320, 0x03);
	uint8_t pe[4] = {0};
	CHECK_OK(ioctl(fd, 0x40046D15, pe));
	CHECK(pe[0] == 0x15 && pe[1] == 0x03);
	set_reg(fd, 0x318, 0x1F); // writing ones clears
	set_reg(fd, 0x320, 0);
	for (uint32_t dev = 0; dev <= 5; dev++) {
		errno = 0;
		int r = ioctl(fd, 0x80046D16, &dev);
		CHECKF(dev <= 4 ? r == 0 : (r == -1 && errno == EINVAL), "enable request %u", dev);
	}
	set_reg(fd, 0x110, 0x3);
	uint16_t ev = 0;
	CHECK_OK(ioctl(fd, 0x40026D0C, &ev));
	CHECK_EQ(ev, 0x30);
	set_reg(fd, 0x110, 0);
	CHECK_OK(ioctl(fd, 0x40026D0C, &ev));
	CHECK_EQ(ev, 0);
	set_reg(fd, 0xD0, 0x3C00);
	set_reg(fd, 0xE0, 0x5E);
	uint32_t id[3] = {0};
	CHECK_OK(ioctl(fd, 0x400C6D01, id));
	CHECK(id[0] == (reg(fd, 0xC8) & 0xFF) && id[1] == 0x3C00 && id[2] == 0x5E);
	// Five words: 0x120, 0x130, 0x108, 0x118, 0x128.
	uint32_t five[5] = {21, 22, 23, 24, 25}, back[5];
	CHECK_OK(ioctl(fd, 0x80146D03, five));
	CHECK(reg(fd, 0x120) == 21 && reg(fd, 0x130) == 22 && reg(fd, 0x108) == 23 &&
	      reg(fd, 0x118) == 24 && reg(fd, 0x128) == 25);
	CHECK_OK(ioctl(fd, 0x40146D02, back));
	CHECK(memcmp(back, five, sizeof(five)) == 0);
	// The record: 0x218 and 0x220 read only.
	set_reg(fd, 0x200, 0x20);
	set_reg(fd, 0x208, 0x208);
	set_reg(fd, 0x210, 0x210);
	set_reg(fd, 0x218, 0x21821821);
	set_reg(fd, 0x220, 0x22);
	set_reg(fd, 0x228, 0x228);
	struct vuf_rec r;
	memset(&r, 0, sizeof(r));
	r.flags = 0x3F;
	CHECK_OK(ioctl(fd, 0xC0106D08, &r));
	CHECK(r.f218 == 0x21821821 && r.f210 == 0x210 && r.f208 == 0x208 && r.f200 == 0x20 &&
	      r.f220 == 0x22 && r.f228 == 0x228);
	r = (struct vuf_rec){0x11, {0}, 1, 2, 3, 4, 5, 6};
	CHECK_OK(ioctl(fd, 0xC0106D09, &r));
	CHECK(reg(fd, 0x218) == 0x21821821 && reg(fd, 0x220) == 0x22);
	CHECKF(reg(fd, 0x210) == 0x210 && reg(fd, 0x208) == 0x208 && reg(fd, 0x200) == 0x20 &&
		       reg(fd, 0x228) == 0x228,
	       "flags 0x11 wrote %#x %#x %#x %#x", reg(fd, 0x210), reg(fd, 0x208), reg(fd, 0x200),
	       reg(fd, 0x228));
	r.flags = 0x2E;
	CHECK_OK(ioctl(fd, 0xC0106D09, &r));
	CHECK(reg(fd, 0x210) == 2 && reg(fd, 0x208) == 3 && reg(fd, 0x200) == 4 &&
	      reg(fd, 0x228) == 6);
	CHECK_ERR(ioctl(fd, 0x40046D7F, &w), ENODEV);
	close(fd);
}

// cb: byte registers at their own width, the 0x30/0x34 pair, its type.
static void case_cb_commands(void)
{
	int fd = open_node("/dev/cb");
	uint32_t keep20 = reg(fd, 0x20);
	set_reg(fd, 0x20, 0x0C0B0A04); // 0x20 keeps its slot bit
	set_reg(fd, 0x24, 0x24);
	set_reg(fd, 0x28, 0x28);
	uint8_t three[4] = {0, 0, 0, 0xEE};
	CHECK_OK(ioctl(fd, 0x40036D01, three));
	CHECK(three[0] == 0x24 && three[1] == 0x04 && three[2] == 0x28 && three[3] == 0xEE);
	set_reg(fd, 0x20, keep20);
	uint32_t pair[2] = {0xDEADBEEF, 0x12345678}, back[2] = {0, 0};
	set_reg(fd, 0x34, 0xFFFFFFFF);
	CHECK_OK(ioctl(fd, 0x80086D03, pair));
	CHECK_EQ(reg(fd, 0x30), 0xDEADBEEF);
	CHECK_EQ(reg(fd, 0x34), 0xFFFF5678); // 16 bits written
	CHECK_OK(ioctl(fd, 0x40086D02, back));
	CHECK(back[0] == 0xDEADBEEF && back[1] == 0x5678);
	set_reg(fd, 0x90, 0xAAAAAA00);
	uint8_t b = 0x10;
	CHECK_OK(ioctl(fd, 0x80016D05, &b));
	CHECK_EQ(reg(fd, 0x90), 0xAAAAAA10); // the neighbours untouched
	b = 0;
	CHECK_OK(ioctl(fd, 0x40016D04, &b));
	CHECK_EQ(b, 0x10);
	set_reg(fd, 0x9C, 0x9C);
	CHECK_OK(ioctl(fd, 0x40016D06, &b));
	CHECK_EQ(b, 0x9C);
	b = 0x04; // a bit the attach never pulses, left set
	CHECK_OK(ioctl(fd, 0x80016D0B, &b));
	b = 0;
	CHECK_OK(ioctl(fd, 0x40016D0A, &b));
	CHECK_EQ(b, 0x04);
	set_reg(fd, 0xE0, 0x77665544);
	uint32_t w = 0;
	CHECK_OK(ioctl(fd, 0x40046D12, &w));
	CHECK_EQ(w, 0x44);
	CHECK_ERR(ioctl(fd, 0x40046D7F, &w), EINVAL);
	CHECK_EQ(get_int("hw.re.cb_type"), 1); // device 0x14: multichassis for LCC
	close(fd);
}

static volatile int vuf_signals;

static void vuf_dev_regs(uint32_t r[5][2])
{
	size_t len = 5 * sizeof(r[0]);
	CHECK_OK(sysctlbyname("debug.cbfpga.vuf_dev_regs", r, &len, NULL, 0));
}
static void on_vuf(int sig) { vuf_signals++; }

// Waits up to 40 s for reg & mask == want (the process polls every 5 s).
static int wait_reg(int fd, off_t off, uint32_t mask, uint32_t want)
{
	for (int i = 0; i < 400; i++) {
		if ((reg(fd, off) & mask) == want)
			return 1;
		struct timespec ts = {0, 100000000};
		nanosleep(&ts, NULL);
	}
	return 0;
}

// Status bit 9 wakes the housekeeping process at once: unmasked, raised.
static void vuf_wake(int fd)
{
	uint32_t ack = 0x200;
	CHECK_OK(ioctl(fd, 0x80046D0F, &ack));
	CHECK_OK(set_int("debug.cbfpga.raise", 6 << 24 | 0x200));
}

// The housekeeping process: a requested, present device is enabled; its
// latched interrupt becomes an event and a signal; an acknowledged event
// is re-armed at the next time-out; a removed device loses its enable.
static void case_vuf_housekeeping(void)
{
	int fd = open_node("/dev/vuf");
	signal(SIGUSR1, on_vuf);
	uint32_t reg_args[2] = {3u << 24, SIGUSR1};
	CHECK_OK(ioctl(fd, 0x80086D0D, reg_args));
	set_reg(fd, 0x180, 0x10);
	set_reg(fd, 0xD0, 1u << 11); // device 1 present
	// A stale latched source and pending bit of device 1, cleared when it
	// is enabled; only that source is then enabled.
	CHECK_OK(set_int("debug.cbfpga.vuf_dev_irq", 1 << 8 | 8));
	uint32_t dev = 1;
	CHECK_OK(ioctl(fd, 0x80046D16, &dev));
	// Status bits 17 and 19, which the pass that enables a device clears
	// (an early pass: a timed-out one clears them anyway when it re-arms).
	CHECK_OK(set_int("debug.cbfpga.raise", 6 << 24 | 0xA0000));
	vuf_wake(fd);
	T_REQUIRE(wait_reg(fd, 0x320, 0x2, 0x2));
	CHECK((reg(fd, 0x318) & 0x2) == 0);
	CHECK_EQ(reg(fd, 0xA0) & 0xA, 0);
	uint32_t dregs[5][2];
	vuf_dev_regs(dregs);
	CHECKF(dregs[1][0] == 0 && dregs[1][1] == 0xFFFFFFF7, "device 1: latched %#x, enable %#x",
	       dregs[1][0], dregs[1][1]);
	// Device 1 latches its source; an early wake services it.
	CHECK_OK(set_int("debug.cbfpga.vuf_dev_irq", 1 << 8 | 8));
	uint32_t ack = 0x200; // clears and enables status bit 9, a waking source
	CHECK_OK(ioctl(fd, 0x80046D0F, &ack));
	int before = vuf_signals;
	CHECK_OK(set_int("debug.cbfpga.raise", 6 << 24 | 0x200));
	for (int i = 0; i < 400 && vuf_signals == before; i++) {
		struct timespec ts = {0, 100000000};
		nanosleep(&ts, NULL);
	}
	CHECK_EQ(vuf_signals - before, 1);
	uint16_t ev = 0;
	CHECK_OK(ioctl(fd, 0x40026D0C, &ev));
	CHECK_EQ(ev, 0x2);
	uint32_t st = 0;
	CHECK_OK(ioctl(fd, 0x40046D0E, &st));
	CHECK_EQ(st, 0x02000000u);
	// Acknowledged: the event and device bits go, the source is armed.
	ack = 0x02000000;
	CHECK_OK(ioctl(fd, 0x80046D0F, &ack));
	CHECK_OK(ioctl(fd, 0x40026D0C, &ev));
	CHECK_EQ(ev, 0);
	CHECK_OK(ioctl(fd, 0x40046D0E, &st));
	CHECK_EQ(st, 0);
	// Re-armed on the time-out: bits 17 and 19 cleared, then unmasked.
	set_reg(fd, 0xA8, 0);
	CHECK_OK(set_int("debug.cbfpga.raise", 6 << 24 | 0xA0000));
	CHECK(wait_reg(fd, 0xA8, 0xA, 0xA));
	CHECK_EQ(reg(fd, 0xA0) & 0xA, 0);
	// The device goes: its request, enable and pending bit go.
	CHECK_OK(set_int("debug.cbfpga.vuf_dev_irq", 1 << 8));
	set_reg(fd, 0xD0, 0);
	CHECK(wait_reg(fd, 0x320, 0x2, 0));
	CHECK((reg(fd, 0x318) & 0x2) == 0);
	set_reg(fd, 0x318, 0x1F);
	set_reg(fd, 0xA8, 0);
	uint32_t bit9 = 0x2; // the raised waking source, masked by the interrupt
	CHECK_OK(ioctl(fd, 0x80046D14, &bit9));
	close(fd);
	signal(SIGUSR1, SIG_DFL);
}

// A board without an FE: every pass clears the FE's pending bit, and
// another device's pending interrupt still becomes its event and signal.
static void case_vuf_event_without_fe(void)
{
	int fd = open_node("/dev/vuf");
	signal(SIGUSR1, on_vuf);
	uint32_t reg_args[2] = {2u << 24, SIGUSR1};
	CHECK_OK(ioctl(fd, 0x80086D0D, reg_args));
	set_reg(fd, 0x180, 0x10);
	uint32_t c8 = reg(fd, 0xC8);
	set_reg(fd, 0xC8, c8 & ~0x80u);
	set_reg(fd, 0xD0, 1u << 12); // device 2 present
	uint32_t dev = 2;
	CHECK_OK(ioctl(fd, 0x80046D16, &dev));
	vuf_wake(fd);
	T_REQUIRE(wait_reg(fd, 0x320, 0x14, 0x4));
	CHECK_OK(set_int("debug.cbfpga.vuf_dev_irq", 2 << 8 | 8));
	int before = vuf_signals;
	vuf_wake(fd);
	for (int i = 0; i < 50 && vuf_signals == before; i++) {
		struct timespec ts = {0, 100000000};
		nanosleep(&ts, NULL);
	}
	CHECK_EQ(vuf_signals - before, 1);
	uint16_t ev = 0;
	CHECK_OK(ioctl(fd, 0x40026D0C, &ev));
	CHECK_EQ(ev, 0x4);
	uint32_t ack = 0x02000000;
	CHECK_OK(ioctl(fd, 0x80046D0F, &ack));
	set_reg(fd, 0xD0, 0);
	vuf_wake(fd);
	CHECK(wait_reg(fd, 0x320, 0x4, 0));
	// The FE back, with a source latched while it was away: the process
	// enables it (it is still requested), clearing that source first.
	CHECK_OK(set_int("debug.cbfpga.vuf_dev_irq", 4 << 8 | 0x20));
	vuf_wake(fd);
	// An absent FE's pending bit is cleared (the woken pass comes at once).
	for (int i = 0; i < 30 && (reg(fd, 0x318) & 0x10); i++) {
		struct timespec ts = {0, 100000000};
		nanosleep(&ts, NULL);
	}
	CHECK_EQ(reg(fd, 0x318) & 0x10, 0);
	set_reg(fd, 0xC8, c8);
	vuf_wake(fd);
	CHECK(wait_reg(fd, 0x320, 0x10, 0x10));
	uint32_t dregs[5][2];
	vuf_dev_regs(dregs);
	CHECKF(dregs[4][0] == 0 && dregs[4][1] == 0xFFFFFFDF, "FE: latched %#x, enable %#x",
	       dregs[4][0], dregs[4][1]);
	set_reg(fd, 0x318, 0x1F);
	set_reg(fd, 0xA8, 0);
	uint32_t bit9 = 0x2; // the raised waking source, masked by the interrupt
	CHECK_OK(ioctl(fd, 0x80046D14, &bit9));
	close(fd);
	signal(SIGUSR1, SIG_DFL);
}

// Waits up to 3 s for the FE's latched register to read 0 (a woken pass
// comes at once).
static int vuf_fe_cleared(void)
{
	uint32_t r[5][2];
	for (int i = 0; i < 30; i++) {
		vuf_dev_regs(r);
		if (r[4][0] == 0)
			return 1;
		struct timespec ts = {0, 100000000};
		nanosleep(&ts, NULL);
	}
	return 0;
}

// The FE's and status bit 19's events: an FE latched value without bit 5
// is cleared and raises nothing; an FE pending bit with nothing latched
// raises nothing; status bit 19 raises event 1 and copies 0x110's bits
// into device events 4 and 5; the FE's bit 5 raises event 0. Each event
// signals the registrants of its mask bit (24 or 25) once.
static void case_vuf_fe_and_status_events(void)
{
	int fd = open_node("/dev/vuf");
	signal(SIGUSR1, on_vuf);
	uint32_t reg_args[2] = {3u << 24, SIGUSR1};
	CHECK_OK(ioctl(fd, 0x80086D0D, reg_args));
	set_reg(fd, 0x180, 0x10);
	set_reg(fd, 0xD0, 0);
	T_REQUIRE((reg(fd, 0xC8) & 0x80) && (reg(fd, 0x320) & 0x10)); // the FE, enabled
	int before = vuf_signals;
	uint32_t st = 0xFFFFFFFF;
	// Latched 0x10: cleared, no event.
	CHECK_OK(set_int("debug.cbfpga.vuf_dev_irq", 4 << 8 | 0x10));
	vuf_wake(fd);
	CHECK(vuf_fe_cleared());
	CHECK_OK(ioctl(fd, 0x40046D0E, &st));
	CHECK_EQ(st & 0xFF000000, 0);
	// Pending with nothing latched, and status bit 19 with 0x110 = 3.
	CHECK_OK(set_int("debug.cbfpga.vuf_dev_irq", 4 << 8));
	set_reg(fd, 0x110, 3);
	CHECK_OK(set_int("debug.cbfpga.raise", 6 << 24 | 0x80000));
	vuf_wake(fd);
	for (int i = 0; i < 30 && vuf_signals == before; i++) {
		struct timespec ts = {0, 100000000};
		nanosleep(&ts, NULL);
	}
	set_reg(fd, 0x110, 0);
	CHECK_OK(ioctl(fd, 0x40046D0E, &st));
	CHECK_EQ(st & 0xFF000000, 0x02000000);
	uint16_t ev = 0;
	CHECK_OK(ioctl(fd, 0x40026D0C, &ev));
	CHECK_EQ(ev, 0x30);
	CHECK_EQ(vuf_signals - before, 1);
	// Bit 5 latched: event 0.
	before = vuf_signals;
	CHECK_OK(set_int("debug.cbfpga.vuf_dev_irq", 4 << 8 | 0x20));
	vuf_wake(fd);
	CHECK(vuf_fe_cleared());
	for (int i = 0; i < 30 && vuf_signals == before; i++) {
		struct timespec ts = {0, 100000000};
		nanosleep(&ts, NULL);
	}
	CHECK_EQ(vuf_signals - before, 1);
	CHECK_OK(ioctl(fd, 0x40046D0E, &st));
	CHECK_EQ(st & 0xFF000000, 0x03000000);
	uint32_t ack = 0x03080000; // both events, status bit 19
	CHECK_OK(ioctl(fd, 0x80046D0F, &ack));
	set_reg(fd, 0x318, 0x1F);
	set_reg(fd, 0xA8, 0);
	uint32_t bit9 = 0x2; // the raised waking source, masked by the interrupt
	CHECK_OK(ioctl(fd, 0x80046D14, &bit9));
	close(fd);
	signal(SIGUSR1, SIG_DFL);
}

// cb's poll process and the model's GBUS slaves (CB0 8, CB1 9, SCG A 10,
// SCG B 11, FPM 12).
struct cb_slave_dump {
	uint32_t regs[13][4]; // latched, enable, value, mask
	uint32_t cycles[13];
	uint32_t fail_left[13];
};

static struct cb_slave_dump cb_slaves(void)
{
	struct cb_slave_dump d;
	size_t len = sizeof(d);
	memset(&d, 0, sizeof(d));
	if (sysctlbyname("debug.cbfpga.cb_slaves", &d, &len, NULL, 0) != 0 || len != sizeof(d))
		t_fail(__FILE__, __LINE__, "cb_slaves: %s", strerror(errno));
	return d;
}

// Status bit 17 wakes the process early: re-enabled, then raised.
static void cb_kick(int fd)
{
	uint32_t bit17 = 0x20000;
	if (ioctl(fd, 0x80046D11, &bit17) != 0 || set_int("debug.cbfpga.raise", 3 << 24 | 0x20000))
		t_fail(__FILE__, __LINE__, "kick: %s", strerror(errno));
}

// Waits until the process has ended n more passes (a pass reads 0x28).
static int cb_passes(int fd, int n)
{
	int want = get_int("debug.cbfpga.cb_passes") + n;
	for (int i = 0; i < 150; i++) {
		cb_kick(fd);
		struct timespec ts = {0, 100000000};
		nanosleep(&ts, NULL);
		if (get_int("debug.cbfpga.cb_passes") >= want)
			return 1;
	}
	t_fail(__FILE__, __LINE__, "the poll process ran no pass");
	return 0;
}

static volatile int cb_signals;
static void on_cb(int sig) { cb_signals++; }

// Slot 1 with the other board, the FPM and SCGs as given; the sources are
// re-armed by a pass with bit 4 of 0x90 clear, then one with it set.
static int open_cb_polled(uint8_t scgs)
{
	int fd = open_node("/dev/cb");
	signal(SIGUSR2, on_cb);
	uint32_t args[2] = {1, SIGUSR2};
	CHECK_OK(ioctl(fd, 0x80086D0D, args));
	set_reg(fd, 0x20, 0x4C);
	set_reg(fd, 0x28, scgs);
	set_reg(fd, 0x90, 0);
	cb_passes(fd, 2);
	set_reg(fd, 0x90, 0x10);
	cb_passes(fd, 2);
	return fd;
}

static void close_cb_polled(int fd)
{
	uint32_t all = 0xF80001;
	ioctl(fd, 0x80046D0F, &all);
	set_reg(fd, 0x90, 0);
	set_reg(fd, 0x28, 0);
	set_reg(fd, 0x20, 0x04);
	close(fd);
	signal(SIGUSR2, SIG_DFL);
}

// Buttons and clock bits become events and signals; the events command
// clears the board events and the FPM event apart.
static void case_cb_poll_events(void)
{
	int fd = open_cb_polled(0x01);
	struct cb_slave_dump d = cb_slaves();
	CHECK_EQ(reg(fd, 0x10) & 0xFFFF, 0x1F00);
	CHECK_EQ(d.regs[9][1], 0xFFFFFFF4);  // this board (slot 1)
	CHECK_EQ(d.regs[8][1], 0xFFFFFFF4);  // the other one
	CHECK_EQ(d.regs[12][1], 0xFFFFFFDF); // FPM
	CHECK_EQ(d.regs[10][1], 0xFFFFFFF7); // SCG A
	CHECK_EQ(d.regs[11][1], 0);          // SCG B absent
	// CB1's button 0x08, and 0x02 which device 0x14 does not poll.
	int before = cb_signals;
	CHECK_OK(set_int("debug.cbfpga.cb_latch", 9 << 8 | 0x0A));
	cb_passes(fd, 2);
	CHECK(cb_signals > before);
	uint16_t ev = 0;
	CHECK_OK(ioctl(fd, 0x40026D0C, &ev));
	CHECK_EQ(ev, 0x002);
	CHECK_EQ(cb_slaves().regs[9][0], 0x02);
	CHECK_EQ(reg(fd, 0x0C) & 0x1F00, 0);
	// SCG A's clock bit 0x40, enabled in its mask: flag 0x200000, masked.
	CHECK_OK(set_int("debug.cbfpga.cb_intmsk", 10 << 8 | 0x60));
	CHECK_OK(set_int("debug.cbfpga.cb_intval", 10 << 8 | 0x40));
	// The FPM's button 0x20.
	CHECK_OK(set_int("debug.cbfpga.cb_latch", 12 << 8 | 0x20));
	cb_passes(fd, 2);
	d = cb_slaves();
	CHECK_EQ(d.regs[10][2], 0);
	CHECK_EQ(d.regs[10][3], 0x20);
	uint32_t w = 0;
	CHECK_OK(ioctl(fd, 0x40046D0E, &w));
	CHECK_EQ(w, 1u << 19 | 0x200000 | 1);
	uint32_t clr = 1u << 19;
	CHECK_OK(ioctl(fd, 0x80046D0F, &clr));
	CHECK_OK(ioctl(fd, 0x40046D0E, &w));
	CHECK_EQ(w, 0x200000 | 1); // the FPM event stays without bit 0
	CHECK_OK(ioctl(fd, 0x40026D0C, &ev));
	CHECK_EQ(ev, 0x100);
	clr = 0x200001;
	CHECK_OK(ioctl(fd, 0x80046D0F, &clr));
	CHECK_OK(ioctl(fd, 0x40046D0E, &w));
	CHECK_EQ(w, 0);
	// SCG B latched and inserted in the same pass: not polled then.
	CHECK_OK(set_int("debug.cbfpga.cb_latch", 11 << 8 | 0x08));
	set_reg(fd, 0x28, 0x03);
	cb_passes(fd, 2);
	CHECK_EQ(cb_slaves().regs[11][0], 0x08);
	CHECK_OK(ioctl(fd, 0x40026D0C, &ev));
	CHECK_EQ(ev, 0);
	CHECK_OK(set_int("debug.cbfpga.cb_latch", 11 << 8 | 0x08));
	cb_passes(fd, 2);
	CHECK_OK(ioctl(fd, 0x40026D0C, &ev));
	CHECK_EQ(ev, 0x080);
	close_cb_polled(fd);
}

static int msgbuf_count(const char *text)
{
	static char buf[65536];
	size_t len = sizeof(buf) - 1;
	if (sysctlbyname("kern.msgbuf", buf, &len, NULL, 0) != 0)
		return 0;
	size_t n = strlen(text);
	int found = 0;
	for (size_t i = 0; i + n <= len; i++)
		if (memcmp(buf + i, text, n) == 0)
			found++;
	return found;
}

// A button whose latched bit the poll could not clear (its "SET LERR INT"
// cycle failed) is no event; latched again, it is. A clock bit whose
// value write failed raises no flag though its mask write went through.
static void case_cb_poll_failed_writes(void)
{
	int fd = open_cb_polled(0x01);
	CHECK_OK(set_int("debug.cbfpga.cb_gbus_fail", 1 << 24 | 9 << 16 | 1));
	CHECK_OK(set_int("debug.cbfpga.cb_latch", 9 << 8 | 0x08));
	cb_passes(fd, 2);
	uint16_t ev = 0xFFFF;
	CHECK_OK(ioctl(fd, 0x40026D0C, &ev));
	CHECK_EQ(ev, 0);
	CHECK_EQ(cb_slaves().regs[9][0], 0x08);
	CHECK_OK(set_int("debug.cbfpga.cb_latch", 9 << 8 | 0x08));
	cb_passes(fd, 2);
	CHECK_OK(ioctl(fd, 0x40026D0C, &ev));
	CHECK_EQ(ev, 0x002);
	// SCG A: its button read, value and mask reads and mask write pass,
	// the value write fails.
	CHECK_OK(set_int("debug.cbfpga.cb_gbus_fail", 4 << 24 | 10 << 16 | 1));
	CHECK_OK(set_int("debug.cbfpga.cb_intmsk", 10 << 8 | 0x20));
	CHECK_OK(set_int("debug.cbfpga.cb_intval", 10 << 8 | 0x20));
	cb_passes(fd, 2);
	struct cb_slave_dump d = cb_slaves();
	CHECK_EQ(d.regs[10][3] & 0x20, 0);
	CHECK_EQ(d.regs[10][2] & 0x20, 0x20);
	uint32_t w = 0xFFFFFFFF;
	CHECK_OK(ioctl(fd, 0x40046D0E, &w));
	CHECK_EQ(w & 0xF00000, 0);
	close_cb_polled(fd);
}

// Without the other board, only this board's slave is polled: CB0 from
// slot 0, CB1 from slot 1.
static void case_cb_poll_own_board(void)
{
	int fd = open_cb_polled(0);
	static const struct {
		uint8_t slot_byte;
		uint16_t event;
		int stays; // the slave whose latched button nobody clears
	} rows[] = {{0x40, 0x001, 9}, {0x44, 0x002, 8}};
	for (int i = 0; i < T_COUNT(rows); i++) {
		set_reg(fd, 0x20, rows[i].slot_byte);
		CHECK_OK(set_int("debug.cbfpga.cb_latch", 8 << 8 | 0x08));
		CHECK_OK(set_int("debug.cbfpga.cb_latch", 9 << 8 | 0x08));
		cb_passes(fd, 2);
		uint16_t ev = 0;
		CHECK_OK(ioctl(fd, 0x40026D0C, &ev));
		CHECKF(ev == rows[i].event, "slot byte %#x: events %#x", rows[i].slot_byte, ev);
		struct cb_slave_dump d = cb_slaves();
		CHECKF(d.regs[rows[i].stays][0] == 0x08 && d.regs[17 - rows[i].stays][0] == 0,
		       "slot byte %#x: latched %#x %#x", rows[i].slot_byte, d.regs[8][0],
		       d.regs[9][0]);
		uint32_t clr = 1u << 19;
		CHECK_OK(ioctl(fd, 0x80046D0F, &clr));
		// Clear what stayed latched, through the other board's pass.
		set_reg(fd, 0x20, 0x4C);
		CHECK_OK(set_int("debug.cbfpga.cb_latch", rows[i].stays << 8 | 0x08));
		cb_passes(fd, 2);
		CHECK_OK(ioctl(fd, 0x80046D0F, &clr));
	}
	close_cb_polled(fd);
}

// Enabling the sources clears every bit the boards and SCGs latched,
// also those no button check clears (0x02 of a control board on device
// 0x14, 0x04 of an SCG): they stay until the next re-arm.
static void case_cb_enable_clears_latched(void)
{
	int fd = open_cb_polled(0x01);
	CHECK_OK(set_int("debug.cbfpga.cb_latch", 8 << 8 | 0x02));
	CHECK_OK(set_int("debug.cbfpga.cb_latch", 9 << 8 | 0x02));
	CHECK_OK(set_int("debug.cbfpga.cb_latch", 10 << 8 | 0x04));
	cb_passes(fd, 2);
	struct cb_slave_dump d = cb_slaves();
	CHECKF(d.regs[8][0] == 0x02 && d.regs[9][0] == 0x02 && d.regs[10][0] == 0x04,
	       "polled: latched %#x %#x %#x", d.regs[8][0], d.regs[9][0], d.regs[10][0]);
	set_reg(fd, 0x90, 0);
	cb_passes(fd, 2);
	set_reg(fd, 0x90, 0x10);
	cb_passes(fd, 3);
	d = cb_slaves();
	CHECKF(d.regs[8][0] == 0 && d.regs[9][0] == 0 && d.regs[10][0] == 0,
	       "re-armed: latched %#x %#x %#x", d.regs[8][0], d.regs[9][0], d.regs[10][0]);
	uint16_t ev = 0xFFFF;
	CHECK_OK(ioctl(fd, 0x40026D0C, &ev));
	CHECK_EQ(ev, 0);
	close_cb_polled(fd);
}

// As device 0x34, cb polls two more buttons per control board (0x02 and
// 0x01 of each latched register) and counts them as board events.
static void case_cb_poll_device_34(void)
{
	int fd = open_cb_polled(0);
	CHECK_OK(set_int("debug.cbfpga.cb_dev_id", 0x34));
	CHECK_OK(set_int("debug.cbfpga.cb_latch", 8 << 8 | 0x03));
	CHECK_OK(set_int("debug.cbfpga.cb_latch", 9 << 8 | 0x01));
	int before = cb_signals;
	cb_passes(fd, 2);
	uint16_t ev = 0;
	CHECK_OK(ioctl(fd, 0x40026D0C, &ev));
	CHECK_EQ(ev, 0x004 | 0x010 | 0x020);
	CHECK(cb_signals > before);
	uint32_t w = 0;
	CHECK_OK(ioctl(fd, 0x40046D0E, &w));
	CHECK_EQ(w, 1u << 19);
	uint32_t clr = 1u << 19;
	CHECK_OK(ioctl(fd, 0x80046D0F, &clr));
	CHECK_OK(ioctl(fd, 0x40026D0C, &ev));
	CHECK_EQ(ev, 0);
	CHECK_OK(set_int("debug.cbfpga.cb_dev_id", 0x14));
	close_cb_polled(fd);
}

// ovb's write flush by FPGA version: a variant-1 board of version 1.1
// flushes every register write (without an upstream bridge the flush logs
// its debug-level line), versions 1.2 and 2.1 never do, nor does the
// enhanced board.
static void case_ovb_flush_versions(void)
{
	int fd = open_ovb();
	int klog = open("/dev/klog", O_RDONLY | O_NONBLOCK);
	int level = 255, old_level = 0;
	size_t ll = sizeof(old_level);
	CHECK_OK(sysctlbyname("kern.configured_log_level", &old_level, &ll, &level, sizeof(level)));
	int keep = get_int("hw.re.ovb_type") << 16 | (int)(reg(fd, 0x60) & 0xFFFF);
	static const struct {
		int variant, version, flushes;
	} rows[] = {{1, 0x0101, 1}, {1, 0x0102, 0}, {1, 0x0201, 0}, {2, 0x0101, 0}, {1, 0x0101, 1}};
	static const char line[] = "ovb_avoid_fpga_pci_hang: ovb_parent_bridge_dev not initialized";
	for (int i = 0; i < T_COUNT(rows); i++) {
		CHECK_OK(set_int("debug.cbfpga.ovb_fix", rows[i].variant << 16 | rows[i].version));
		CHECKF(get_int("debug.cbfpga.ovb_fix") == !rows[i].flushes, "row %d: fix", i);
		CHECK_OK(set_int("kern.msgbuf_clear", 1));
		uint32_t v = 0x5A;
		CHECK_OK(ioctl(fd, 0x80046D05, &v)); // 0x3C, then the flush
		CHECKF(msgbuf_count(line) == rows[i].flushes, "row %d: %d flush lines", i,
		       msgbuf_count(line));
	}
	CHECK_OK(set_int("debug.cbfpga.ovb_fix", keep));
	CHECK_OK(sysctlbyname("kern.configured_log_level", NULL, NULL, &old_level, sizeof(old_level)));
	if (klog >= 0)
		close(klog);
	close(fd);
}

// Ten failed cycles in a row on the FPM: one message, then no polling.
static void case_cb_poll_gbus_errors(void)
{
	int fd = open_cb_polled(0);
	int klog = open("/dev/klog", O_RDONLY | O_NONBLOCK); // error-level lines reach the buffer
	CHECK_OK(set_int("kern.msgbuf_clear", 1));
	CHECK_OK(set_int("debug.cbfpga.cb_gbus_fail", 12 << 16 | 10));
	for (int i = 0; i < 40 && cb_slaves().fail_left[12] > 0; i++) {
		CHECK_OK(set_int("debug.cbfpga.cb_latch", 12 << 8 | 0x20));
		cb_passes(fd, 1);
	}
	T_REQUIRE(cb_slaves().fail_left[12] == 0);
	cb_passes(fd, 1);
	CHECK_EQ(msgbuf_count("Too many gbus errors on the FPM. Not polling button!"), 1);
	uint32_t cycles = cb_slaves().cycles[12];
	CHECK_OK(set_int("debug.cbfpga.cb_latch", 12 << 8 | 0x20));
	CHECK_OK(set_int("debug.cbfpga.cb_latch", 9 << 8 | 0x08)); // CB1 still polled
	cb_passes(fd, 2);
	CHECK_EQ(cb_slaves().cycles[12], cycles);
	uint16_t ev = 0;
	CHECK_OK(ioctl(fd, 0x40026D0C, &ev));
	CHECK_EQ(ev, 0x002);
	CHECK_EQ(msgbuf_count("Too many gbus errors on the FPM"), 1);
	if (klog >= 0)
		close(klog);
	close_cb_polled(fd);
}

// ovb's SGLink links (the model: 0 and 2 SGLS, 1 an SG2P).
struct sg_dump {
	uint32_t last_addr[3];
	uint32_t vsc[3][3]; // remote 0x308, 0x310, 0x318
	uint32_t cycles;
};

static struct sg_dump sg_dump(void)
{
	struct sg_dump d;
	size_t len = sizeof(d);
	memset(&d, 0, sizeof(d));
	if (sysctlbyname("debug.cbfpga.sg_dump", &d, &len, NULL, 0) != 0 || len != sizeof(d))
		t_fail(__FILE__, __LINE__, "sg_dump: %s", strerror(errno));
	return d;
}

static int open_sglink(void)
{
	close(open_ovb());
	int fd = open("/dev/sglink", O_RDWR);
	if (fd < 0) {
		t_fail(__FILE__, __LINE__, "open /dev/sglink: %s", strerror(errno));
		t_end();
	}
	return fd;
}

static int sg_type(int fd, uint32_t link, uint32_t type)
{
	uint32_t a[2] = {link, type};
	return ioctl(fd, 0x80087306, a);
}

// A link event through the ovb node: the link forgets its type and mode.
static void sg_forget(uint32_t link)
{
	int fd = open_ovb();
	int32_t ev[2] = {(int32_t)link, 0};
	CHECK_OK(ioctl(fd, 0x80087323, ev));
	close(fd);
}

// Local registers: ENXIO before a type, each type's offset limit, the
// local-address form, the ovb event command, refusals.
static void case_sglink_local(void)
{
	int fd = open_sglink();
	sg_forget(0);
	sg_forget(1);
	uint32_t r[3] = {0, 0x100, 0};
	CHECK_ERR(ioctl(fd, 0xc00c7302, r), ENXIO);
	CHECK_OK(sg_type(fd, 0, 1));
	CHECK_OK(sg_type(fd, 1, 2));
	CHECK_ERR(sg_type(fd, 3, 1), EINVAL);
	CHECK_ERR(sg_type(fd, 0, 3), EINVAL);
	uint32_t t[2] = {1, 9};
	CHECK_OK(ioctl(fd, 0xc0087307, t));
	CHECK_EQ(t[1], 2);
	static const struct {
		uint32_t link, off;
		int err;
		uint32_t addr;
	} rows[] = {
		{0, 0x338, 0, 0x338}, {0, 0x340, EINVAL, 0}, {1, 0x3D0, 0, 0x7003D0},
		{1, 0x3D4, EINVAL, 0}, {3, 0x100, EINVAL, 0},
	};
	for (int i = 0; i < T_COUNT(rows); i++) {
		uint32_t a[3] = {rows[i].link, rows[i].off, 0};
		int rc = ioctl(fd, 0xc00c7302, a);
		if (rows[i].err) {
			CHECKF(rc == -1 && errno == rows[i].err, "row %d: %d %s", i, rc, strerror(errno));
			continue;
		}
		CHECKF(rc == 0, "row %d: %s", i, strerror(errno));
		CHECKF(sg_dump().last_addr[rows[i].link] == rows[i].addr, "row %d: address %#x", i,
		       sg_dump().last_addr[rows[i].link]);
	}
	uint32_t w[3] = {1, 0x200, 0xA5A5}, back[3] = {1, 0x200, 0};
	CHECK_OK(ioctl(fd, 0x800c7303, w));
	CHECK_OK(ioctl(fd, 0xc00c7302, back));
	CHECK_EQ(back[2], 0xA5A5);
	// A failed cycle is EIO; the next one starts clean (on the SGLS: the
	// SG2P's first cycle is its PCI Express check).
	uint32_t r0[3] = {0, 0x100, 0};
	CHECK_OK(set_int("debug.cbfpga.sg_err", 0x8));
	CHECK_ERR(ioctl(fd, 0xc00c7302, r0), EIO);
	CHECK_OK(ioctl(fd, 0xc00c7302, r0));
	uint32_t st[6] = {0};
	uint32_t p[1] = {(uint32_t)(uintptr_t)st};
	CHECK_OK(ioctl(fd, 0xc0187304, p));
	CHECK(st[0] >= 3 && st[1] >= 1 && st[5] == 1);
	int32_t bad[2] = {3, 0};
	int ofd = open_ovb();
	CHECK_ERR(ioctl(ofd, 0x80087323, bad), EINVAL);
	bad[0] = 1, bad[1] = 2;
	CHECK_ERR(ioctl(ofd, 0x80087323, bad), EINVAL);
	close(ofd);
	sg_forget(1);
	CHECK_ERR(ioctl(fd, 0xc00c7302, back), ENXIO);
	CHECK_ERR(ioctl(fd, 0xc0087399, back), ENODEV);
	close(fd);
}

static int vsc_call(int fd, unsigned long cmd, uint32_t link, uint32_t sel, uint32_t reg,
		    uint32_t *value)
{
	uint32_t a[4] = {link, sel, reg, value != NULL ? *value : 0};
	int rc = ioctl(fd, cmd, a);
	if (rc == 0 && value != NULL)
		*value = a[3];
	return rc;
}

// VSC: product-type test, select limits, register wrap, 4-bit values;
// posted reads on the SG2P link and their time-out.
static void case_vsc_and_posted_reads(void)
{
	int sfd = open_sglink();
	int keep = get_int("debug.cbfpga.product_type");
	CHECK_OK(set_int("debug.cbfpga.product_type", 3));
	CHECK_ERR(open("/dev/vsc", O_RDWR), ENXIO);
	CHECK_OK(set_int("debug.cbfpga.product_type", 21));
	int fd = open("/dev/vsc", O_RDWR);
	T_REQUIRE(fd >= 0);
	uint32_t v = 0x3C;
	CHECK_ERR(vsc_call(fd, 0x80107602, 0, 0, 1, &v), EINVAL);
	CHECK_ERR(vsc_call(fd, 0x80107602, 0, 5, 1, &v), EINVAL);
	CHECK_ERR(vsc_call(fd, 0x80107602, 3, 1, 1, &v), EINVAL);
	CHECK_ERR(vsc_call(fd, 0xc0107699, 0, 1, 1, &v), EINVAL);
	CHECK_OK(vsc_call(fd, 0x80107602, 0, 2, 64 + 3, &v)); // register 67 wraps to 3
	struct sg_dump d = sg_dump();
	CHECK(d.vsc[0][0] == 3 << 1 && d.vsc[0][1] == 2 && d.vsc[0][2] == 0xC);
	v = 0;
	CHECK_OK(vsc_call(fd, 0xc0107601, 0, 2, 3, &v));
	CHECK_EQ(v, 0xC);
	CHECK_EQ(sg_dump().vsc[0][0], 3 << 1 | 1);
	// Posted reads: refused on an SGLS; the SG2P link switches to them.
	CHECK_OK(sg_type(sfd, 0, 1));
	CHECK_OK(sg_type(sfd, 1, 2));
	uint32_t m[2] = {0, 1};
	CHECK_ERR(ioctl(sfd, 0xc0087308, m), ENODEV);
	m[0] = 1;
	CHECK_OK(ioctl(sfd, 0xc0087308, m));
	uint32_t ctl[3] = {1, 0x348, 0};
	CHECK_OK(ioctl(sfd, 0xc00c7302, ctl));
	CHECK(ctl[2] & 0x8);
	m[1] = 0; // this board does not run to completion
	CHECK_ERR(ioctl(sfd, 0xc0087308, m), ENODEV);
	v = 0x9;
	CHECK_OK(vsc_call(fd, 0x80107602, 1, 1, 5, &v));
	v = 0;
	CHECK_OK(vsc_call(fd, 0xc0107601, 1, 1, 5, &v));
	CHECK_EQ(v, 0x9);
	CHECK_OK(set_int("debug.cbfpga.sg_posted_stuck", 1));
	CHECK_ERR(vsc_call(fd, 0xc0107601, 1, 1, 5, &v), EIO);
	CHECK_OK(set_int("debug.cbfpga.sg_posted_stuck", 0));
	// Out-of-band PCI Express errors: the first is kept until read.
	uint32_t cap[9], a[2] = {1, (uint32_t)(uintptr_t)cap};
	CHECK_OK(ioctl(sfd, 0xc008730a, a)); // empties it
	CHECK_OK(set_int("debug.cbfpga.sg_pcie", 1 << 8 | 0x02));
	v = 1;
	CHECK_OK(vsc_call(fd, 0x80107602, 1, 1, 5, &v));
	CHECK_OK(set_int("debug.cbfpga.sg_pcie", 1 << 8 | 0x04));
	CHECK_OK(vsc_call(fd, 0x80107602, 1, 1, 5, &v));
	memset(cap, 0, sizeof(cap));
	CHECK_OK(ioctl(sfd, 0xc008730a, a));
	CHECK(cap[0] == 0x02 && cap[1] == 0x1000 && cap[4] == 0x1003 && cap[5] == 0x1004 &&
	      cap[8] == 0x1007);
	CHECK_OK(ioctl(sfd, 0xc008730a, a));
	CHECK_EQ(cap[0], 0);
	uint32_t cnt[2] = {0, 0}, ca[1] = {(uint32_t)(uintptr_t)cnt};
	CHECK_OK(ioctl(sfd, 0xc008730b, ca));
	CHECK(cnt[1] >= 2);
	uint32_t pst[3] = {1, 0x358, 0xFF};
	CHECK_OK(ioctl(sfd, 0xc00c7302, pst));
	CHECK_EQ(pst[2], 0); // written back
	close(fd);
	set_int("debug.cbfpga.product_type", keep);
	sg_forget(0);
	sg_forget(1);
	close(sfd);
}


// The bus held by another client: a blocking request waits its 100 ticks
// and ends with EWOULDBLOCK; a non-blocking slot gets EAGAIN at once; once
// the bus is free the request goes through.
static void case_sglink_bus_held(void)
{
	int fd = open_sglink();
	sg_forget(0);
	CHECK_OK(sg_type(fd, 0, 1));
	uint32_t r[3] = {0, 0x100, 0};
	CHECK_OK(set_int("debug.cbfpga.sg_bus_busy", 1));
	struct timespec a, b;
	clock_gettime(CLOCK_MONOTONIC, &a);
	CHECK_ERR(ioctl(fd, 0xc00c7302, r), EWOULDBLOCK);
	clock_gettime(CLOCK_MONOTONIC, &b);
	long ms = (b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000;
	int clk[5] = {0};  // kern.clockrate: hz first
	size_t len = sizeof(clk);
	CHECK_OK(sysctlbyname("kern.clockrate", clk, &len, NULL, 0));
	long want = clk[0] > 0 ? 100L * 1000 / clk[0] : 100;
	CHECKF(ms >= want * 9 / 10, "the wait ended after %ld ms, not %ld", ms, want);
	int one = 1;
	CHECK_OK(ioctl(fd, 0x80047301, &one));
	CHECK_ERR(ioctl(fd, 0xc00c7302, r), EAGAIN);
	CHECK_OK(set_int("debug.cbfpga.sg_bus_busy", 0));
	CHECK_OK(ioctl(fd, 0xc00c7302, r));
	close(fd);
}

// Another thread holding the SGLink global lock past the one-second limit:
// the access fails with EIO and logs its line (no panic); once the lock is
// free the same access goes through.
static void case_sglink_lock_timeout(void)
{
	int fd = open_sglink();
	sg_forget(0);
	CHECK_OK(sg_type(fd, 0, 1));
	int klog = open("/dev/klog", O_RDONLY | O_NONBLOCK);
	CHECK_OK(set_int("kern.msgbuf_clear", 1));
	uint32_t r[3] = {0, 0x100, 0}, w[3] = {0, 0x104, 0x5A};
	CHECK_OK(set_int("debug.cbfpga.sg_lock_hold", 2500));
	CHECK_ERR(ioctl(fd, 0xc00c7302, r), EIO);
	CHECK_EQ(msgbuf_count("ovb_sglink_read_word: lock held over timeout period\n"), 1);
	CHECK_ERR(ioctl(fd, 0x800c7303, w), EIO);
	CHECK_EQ(msgbuf_count("ovb_sglink_write_word: lock held over timeout period\n"), 1);
	// Each refused try waits its second: the holder lets go within three.
	int tries = 0;
	while (tries < 20 && ioctl(fd, 0xc00c7302, r) != 0)
		tries++;
	CHECK(tries < 20);
	CHECK_OK(ioctl(fd, 0x800c7303, w));
	CHECK_EQ(msgbuf_count("lock held over timeout period"), 2 + tries);
	sg_forget(0);
	if (klog >= 0)
		close(klog);
	close(fd);
}

// A cycle that never ends: 4096 polls of the busy bit, then EIO with the
// time-out line and count; the highest poll index is 4095; the failed
// read is not counted and the next one goes through.
static void case_sglink_busy_timeout(void)
{
	int fd = open_sglink();
	sg_forget(0);
	CHECK_OK(sg_type(fd, 0, 1));
	int klog = open("/dev/klog", O_RDONLY | O_NONBLOCK);
	CHECK_OK(set_int("kern.msgbuf_clear", 1));
	uint32_t before[6] = {0}, after[6] = {0};
	uint32_t pb[1] = {(uint32_t)(uintptr_t)before}, pa[1] = {(uint32_t)(uintptr_t)after};
	CHECK_OK(ioctl(fd, 0xc0187304, pb));
	uint32_t r[3] = {0, 0x100, 0};
	CHECK_OK(set_int("debug.cbfpga.sg_hung", 1));
	CHECK_ERR(ioctl(fd, 0xc00c7302, r), EIO);
	CHECK_EQ(get_int("debug.cbfpga.sg_polls"), 4096);
	CHECK_EQ(msgbuf_count("SGLink(RD) busy timeout\n"), 1);
	CHECK_OK(ioctl(fd, 0xc0187304, pa));
	CHECK_EQ(after[0], before[0]);
	CHECK_EQ(after[3], before[3] + 1);
	CHECK_EQ(after[2], 4095);
	CHECK_OK(ioctl(fd, 0xc00c7302, r));
	CHECK_OK(ioctl(fd, 0xc0187304, pa));
	CHECK_EQ(after[0], before[0] + 1);
	CHECK_EQ(after[3], before[3] + 1);
	sg_forget(0);
	if (klog >= 0)
		close(klog);
	close(fd);
}

// A failed word access logs the master's error with its bit texts and the
// far end's error register; on an SG2P a failed read also handles an
// inbound completion error: counted, logged with the eight TLP words and
// cleared.
static void case_sglink_failure_logs(void)
{
	int fd = open_sglink();
	sg_forget(0);
	sg_forget(1);
	CHECK_OK(sg_type(fd, 0, 1));
	CHECK_OK(sg_type(fd, 1, 2));
	int klog = open("/dev/klog", O_RDONLY | O_NONBLOCK);
	CHECK_OK(set_int("kern.msgbuf_clear", 1));
	uint32_t r0[3] = {0, 0x100, 0};
	CHECK_OK(set_int("debug.cbfpga.sg_err", 0x8));
	CHECK_ERR(ioctl(fd, 0xc00c7302, r0), EIO);
	CHECK_EQ(msgbuf_count("SGLink(RD): GBUS error [0x8] at device 0x0, address 0x100, "
			      "timeout error\n"), 1);
	CHECK_EQ(msgbuf_count(": SGLS error [0x0] at device 0x0\n"), 1);
	uint32_t cnt[2] = {0, 0}, after[2] = {0, 0};
	uint32_t pc[1] = {(uint32_t)(uintptr_t)cnt}, pa[1] = {(uint32_t)(uintptr_t)after};
	CHECK_OK(ioctl(fd, 0xc008730b, pc));
	// The SG2P's first cycle is its PCI Express check: the read after it fails.
	CHECK_OK(set_int("debug.cbfpga.sg_pcie", 1 << 8 | 0x20));
	CHECK_OK(set_int("debug.cbfpga.sg_err_skip", 1));
	CHECK_OK(set_int("debug.cbfpga.sg_err", 0x1));
	uint32_t r1[3] = {1, 0x200, 0};
	CHECK_ERR(ioctl(fd, 0xc00c7302, r1), EIO);
	CHECK_EQ(msgbuf_count("SGLink(RD): GBUS error [0x1] at device 0x1, address 0x700200, "
			      "unrecognized slave reply\n"), 1);
	CHECK_EQ(msgbuf_count(": SGLS error [0x0] at device 0x1\n"), 1);
	CHECK_OK(ioctl(fd, 0xc008730b, pa));
	CHECK_EQ(after[0], cnt[0] + 1);
	CHECK_EQ(after[1], cnt[1]);
	CHECK_EQ(msgbuf_count(": PCIE error [0x20] at device 0x1, address 0x700200, "
			      "bad RX completion TLP\n"), 1);
	static const char *const tlps[] = {
		": PCIE RX TLP[0] data 0x00001000\n", ": PCIE RX TLP[3] data 0x00001003\n",
		": PCIE TX TLP[0] data 0x00001004\n", ": PCIE TX TLP[3] data 0x00001007\n",
	};
	for (int i = 0; i < T_COUNT(tlps); i++)
		CHECKF(msgbuf_count(tlps[i]) == 1, "%s", tlps[i]);
	uint32_t pst[3] = {1, 0x358, 0xFF};
	CHECK_OK(ioctl(fd, 0xc00c7302, pst));
	CHECK_EQ(pst[2], 0);
	CHECK_OK(ioctl(fd, 0xc008730b, pa));
	CHECK_EQ(after[0], cnt[0] + 1);
	sg_forget(0);
	sg_forget(1);
	if (klog >= 0)
		close(klog);
	close(fd);
}

// The SG2P's PCI Express checks around word accesses: out-of-band errors
// before a read are captured, an inbound completion error after a write
// is counted and cleared, and a posted read that times out handles the
// bad completion it brought.
static void case_sglink_pcie_checks(void)
{
	int sfd = open_sglink();
	int keep = get_int("debug.cbfpga.product_type");
	CHECK_OK(set_int("debug.cbfpga.product_type", 21));
	int fd = open("/dev/vsc", O_RDWR);
	T_REQUIRE(fd >= 0);
	sg_forget(1);
	CHECK_OK(sg_type(sfd, 1, 2));
	int klog = open("/dev/klog", O_RDONLY | O_NONBLOCK);
	CHECK_OK(set_int("kern.msgbuf_clear", 1));
	uint32_t cap[9], a[2] = {1, (uint32_t)(uintptr_t)cap};
	uint32_t c0[2], c1[2], p0[1] = {(uint32_t)(uintptr_t)c0}, p1[1] = {(uint32_t)(uintptr_t)c1};
	uint32_t pst[3] = {1, 0x358, 0xFF};
	CHECK_OK(ioctl(sfd, 0xc008730a, a)); // empties the capture
	CHECK_OK(ioctl(sfd, 0xc008730b, p0));
	// Before a read (a link-chip register of the SG2P).
	CHECK_OK(set_int("debug.cbfpga.sg_pcie", 1 << 8 | 0x08));
	uint32_t r[3] = {1, 0x200, 0};
	CHECK_OK(ioctl(sfd, 0xc00c7302, r));
	memset(cap, 0xEE, sizeof(cap));
	CHECK_OK(ioctl(sfd, 0xc008730a, a));
	CHECK(cap[0] == 0x08 && cap[1] == 0x1000 && cap[5] == 0x1004);
	CHECK_OK(ioctl(sfd, 0xc008730b, p1));
	CHECK(c1[0] == c0[0] && c1[1] == c0[1] + 1);
	// After a write: bit 5 is no out-of-band error, the check before the
	// write leaves it.
	CHECK_OK(set_int("debug.cbfpga.sg_pcie", 1 << 8 | 0x20));
	uint32_t v = 0x5;
	CHECK_OK(vsc_call(fd, 0x80107602, 1, 1, 5, &v));
	CHECK_OK(ioctl(sfd, 0xc008730b, p1));
	CHECK(c1[0] == c0[0] + 1 && c1[1] == c0[1] + 1);
	CHECK_OK(ioctl(sfd, 0xc00c7302, pst));
	CHECK_EQ(pst[2], 0);
	// A posted read that never completes, with a bad completion TLP.
	uint32_t m[2] = {1, 1};
	CHECK_OK(ioctl(sfd, 0xc0087308, m));
	CHECK_OK(set_int("debug.cbfpga.sg_posted_stuck", 2));
	CHECK_ERR(vsc_call(fd, 0xc0107601, 1, 1, 5, &v), EIO);
	CHECK_OK(set_int("debug.cbfpga.sg_posted_stuck", 0));
	CHECK_EQ(msgbuf_count("SGLINK Posted Read Timeout err \n"), 1);
	CHECK_OK(ioctl(sfd, 0xc008730b, p1));
	CHECK(c1[0] == c0[0] + 2 && c1[1] == c0[1] + 1);
	pst[2] = 0xFF;
	CHECK_OK(ioctl(sfd, 0xc00c7302, pst));
	CHECK_EQ(pst[2], 0);
	close(fd);
	set_int("debug.cbfpga.product_type", keep);
	sg_forget(1);
	if (klog >= 0)
		close(klog);
	close(sfd);
}

// The read-mode change: read-modify-write of bit 3 of the SG2P's control
// register (its other bits kept), refused below revision 0x14, and failed
// when the global lock stays held past its second.
static void case_sglink_read_mode(void)
{
	int fd = open_sglink();
	sg_forget(1);
	CHECK_OK(sg_type(fd, 1, 2));
	int klog = open("/dev/klog", O_RDONLY | O_NONBLOCK);
	CHECK_OK(set_int("kern.msgbuf_clear", 1));
	uint32_t ctl[3] = {1, 0x348, 0x3}, rev[3] = {1, 0x160, 0x13}, m[2] = {1, 1};
	CHECK_OK(ioctl(fd, 0x800c7303, ctl));
	CHECK_OK(ioctl(fd, 0xc0087308, m));
	ctl[2] = 0;
	CHECK_OK(ioctl(fd, 0xc00c7302, ctl));
	CHECK_EQ(ctl[2], 0xB);
	uint32_t g[2] = {1, 9};
	CHECK_OK(ioctl(fd, 0xc0087309, g));
	CHECK_EQ(g[1], 1);
	ctl[2] = 0x3;
	CHECK_OK(ioctl(fd, 0x800c7303, ctl));
	CHECK_OK(ioctl(fd, 0x800c7303, rev));
	CHECK_ERR(ioctl(fd, 0xc0087308, m), ENODEV);
	CHECK_EQ(msgbuf_count("SGLINK: SG2P is wrong revision, fpga needs update\n"), 1);
	ctl[2] = 0;
	CHECK_OK(ioctl(fd, 0xc00c7302, ctl));
	CHECK_EQ(ctl[2], 0x3);
	rev[2] = 0x14;
	CHECK_OK(ioctl(fd, 0x800c7303, rev));
	CHECK_OK(set_int("debug.cbfpga.sg_lock_hold", 2500));
	CHECK_ERR(ioctl(fd, 0xc0087308, m), EIO);
	CHECK_EQ(msgbuf_count("ovb_sglink_set_read_mode: lock held over timeout period\n"), 1);
	ctl[2] = 0;
	int tries = 0;
	while (tries < 20 && ioctl(fd, 0xc00c7302, ctl) != 0)
		tries++;
	CHECK(tries < 20);
	CHECK_EQ(ctl[2], 0x3);
	ctl[2] = 0;
	CHECK_OK(ioctl(fd, 0x800c7303, ctl));
	sg_forget(1);
	if (klog >= 0)
		close(klog);
	close(fd);
}

// The VSC node asks for the product type again on every command.
static void case_vsc_product_rechecked(void)
{
	int keep = get_int("debug.cbfpga.product_type");
	CHECK_OK(set_int("debug.cbfpga.product_type", 21));
	int fd = open("/dev/vsc", O_RDWR);
	T_REQUIRE(fd >= 0);
	CHECK_OK(set_int("debug.cbfpga.product_type", 3));
	uint32_t v = 0;
	CHECK_ERR(vsc_call(fd, 0xc0107601, 0, 1, 1, &v), ENXIO);
	CHECK_ERR(vsc_call(fd, 0x80107602, 0, 1, 1, &v), ENXIO);
	CHECK_OK(set_int("debug.cbfpga.product_type", 21));
	CHECK_OK(vsc_call(fd, 0xc0107601, 0, 1, 1, &v));
	close(fd);
	set_int("debug.cbfpga.product_type", keep);
}

// The platform's mastership slots on ovb's registers (configuration 60:
// request bit 0, granted bit 4, other master bit 6; strobe 64; alive count
// 68, 0x100 set), with the model's board logic on and the product type 21
// whose board is ovb, ovb's record in charge.
struct mst_dump {
	uint32_t cfg, count, strobes, grants, expiries;
};

static struct mst_dump mst_ovb(void)
{
	struct mst_dump d[7];
	size_t len = sizeof(d);
	memset(d, 0, sizeof(d));
	if (sysctlbyname("debug.cbfpga.mst", d, &len, NULL, 0) != 0 || len != sizeof(d))
		t_fail(__FILE__, __LINE__, "mst: %s", strerror(errno));
	return d[0];
}

static int mst_slot(int slot, int arg)
{
	if (set_int("debug.cbfpga.mst_slot", slot << 16 | (arg & 0xFFFF)) != 0)
		t_fail(__FILE__, __LINE__, "slot %d: %s", slot, strerror(errno));
	return get_int("debug.cbfpga.mst_slot");
}

static void pause_ms(int ms)
{
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
	nanosleep(&ts, NULL);
}

static volatile int mst_signals;
static void on_mst(int sig) { mst_signals++; }

// Waits up to 3 s for n more signals 29.
static int mst_signalled(int before, int n)
{
	for (int i = 0; i < 60 && mst_signals < before + n; i++)
		pause_ms(50);
	return mst_signals - before;
}

static void case_ovb_mastership(void)
{
	int fd = open_ovb();
	int keep_type = get_int("debug.cbfpga.product_type");
	int keep_charge = get_int("debug.cbfpga.in_charge");
	CHECK_OK(set_int("debug.cbfpga.product_type", 21));
	CHECK_OK(set_int("debug.cbfpga.in_charge", 0));
	CHECK_EQ(get_int("debug.cbfpga.in_charge"), 0);
	signal(29, on_mst);
	uint32_t args[2] = {1, 29};
	CHECK_OK(ioctl(fd, 0x80086D11, args));
	int klog = open("/dev/klog", O_RDONLY | O_NONBLOCK);
	CHECK_OK(set_int("kern.msgbuf_clear", 1));
	set_reg(fd, 60, 0x01);
	set_reg(fd, 68, 0);
	CHECK_OK(set_int("debug.cbfpga.mst_boards", 1 << 0));
	// Start-up takes back a request left standing.
	mst_slot(1, 0);
	CHECK_EQ(reg(fd, 60) & 0x11, 0);
	CHECK_EQ(msgbuf_count("mastership: initial master_config 0x0"), 1);
	// Claimed: count then strobe then the request; granted 100 ms later.
	struct mst_dump d0 = mst_ovb();
	CHECK_OK(set_int("debug.cbfpga.mst_grant_ms", 100));
	int sig0 = mst_signals, claim = mst_slot(2, 0);
	if (claim != 0)
		t_fail(__FILE__, __LINE__,
		       "claim %d, %d signals 29 meanwhile, status 0x%x mask 0x%x, logged: "
		       "%d poll signals, %d lost, %d relinquished, %d timed out",
		       claim, mst_signals - sig0, (unsigned)reg(fd, 0), (unsigned)reg(fd, 4),
		       msgbuf_count("sent other RE mastership loss signal"),
		       msgbuf_count("Lost mastership"), msgbuf_count("relinquishing as master"),
		       msgbuf_count("timed out becoming master"));
	CHECK_EQ(reg(fd, 60), 0x11);
	CHECK_EQ(reg(fd, 68), 21 | 0x100);
	pause_ms(50);
	struct mst_dump d1 = mst_ovb();
	CHECK_EQ(d1.grants - d0.grants, 1);
	CHECK_EQ(d1.strobes - d0.strobes, 1);
	CHECK_EQ(msgbuf_count("became master"), 1);
	// A refresh while granted strobes once.
	mst_slot(3, 0);
	pause_ms(50);
	CHECK_EQ(mst_ovb().strobes - d1.strobes, 1);
	CHECK_EQ(msgbuf_count("Lost mastership"), 0);
	// The alive interval: 1 s without a strobe and the board takes the
	// grant away; the next refresh finds it lost, and the return to user
	// mode relinquishes (the request goes) and starts the other engine's
	// poll, which signals the registrant of signal 29 once.
	mst_slot(5, 1);
	CHECK_EQ(reg(fd, 68), 1 | 0x100);
	pause_ms(1500);
	struct mst_dump d2 = mst_ovb();
	CHECK_EQ(d2.expiries - d1.expiries, 1);
	CHECK_EQ(reg(fd, 60) & 0x10, 0);
	int before = mst_signals;
	mst_slot(3, 0);
	CHECK_EQ(msgbuf_count("Lost mastership"), 1);
	CHECK_EQ(msgbuf_count("relinquishing as master: keepalive timer expired"), 1);
	CHECK_EQ(reg(fd, 60) & 0x01, 0);
	CHECK_EQ(mst_signalled(before, 1), 1);
	CHECK_EQ(msgbuf_count("sent other RE mastership loss signal"), 1);
	// Claimed again, then the board revokes the grant: lost at the refresh.
	mst_slot(5, 21);
	CHECK_EQ(mst_slot(2, 0), 0);
	CHECK_EQ(reg(fd, 60), 0x11);
	CHECK_OK(set_int("debug.cbfpga.mst_revoke", 0));
	CHECK_EQ(reg(fd, 60), 0x01);
	before = mst_signals;
	mst_slot(3, 0);
	CHECK_EQ(msgbuf_count("Lost mastership"), 2);
	CHECK_EQ(reg(fd, 60) & 0x01, 0);
	CHECK_EQ(mst_signalled(before, 1), 1);
	// A board that never grants: 16, the request taken back (the request
	// written alone took the other-master bit too), and the poll signals.
	CHECK_OK(set_int("debug.cbfpga.mst_grant_ms", -1));
	CHECK_OK(set_int("debug.cbfpga.mst_other", 0 << 8 | 1));
	before = mst_signals;
	CHECK_EQ(mst_slot(2, 0), 16);
	CHECK_EQ(reg(fd, 60) & 0x11, 0x00);
	CHECK_EQ(msgbuf_count("mastership: timed out becoming master mstr_conf=1\n"), 1);
	CHECK_EQ(mst_signalled(before, 1), 1);
	// Becoming backup from master does not poll; from backup it does, and
	// the other engine being master keeps the poll quiet until it is not.
	CHECK_OK(set_int("debug.cbfpga.mst_other", 0 << 8 | 1));
	before = mst_signals;
	CHECK_EQ(mst_slot(6, 1), 0);
	CHECK_EQ(mst_signalled(before, 1), 0);
	CHECK_EQ(mst_slot(6, 0), 0);
	pause_ms(500);
	CHECK_EQ(mst_signals - before, 0);
	CHECK_OK(set_int("debug.cbfpga.mst_other", 0 << 8 | 0));
	CHECK_EQ(mst_signalled(before, 1), 1);
	CHECK_EQ(msgbuf_count("sent other RE mastership loss signal"), 4);
	CHECK_OK(set_int("debug.cbfpga.mst_boards", 0));
	CHECK_OK(set_int("debug.cbfpga.mst_grant_ms", 50));
	set_reg(fd, 60, 0);
	set_reg(fd, 68, 0);
	CHECK_OK(set_int("debug.cbfpga.in_charge", keep_charge));
	set_int("debug.cbfpga.product_type", keep_type);
	signal(29, SIG_DFL);
	if (klog >= 0)
		close(klog);
	close(fd);
}

static const struct t_case cases[] = {
	{"sglink_local", case_sglink_local},
	{"vsc_and_posted_reads", case_vsc_and_posted_reads},
	{"sglink_lock_timeout", case_sglink_lock_timeout},
	{"sglink_bus_held", case_sglink_bus_held},
	{"sglink_busy_timeout", case_sglink_busy_timeout},
	{"sglink_failure_logs", case_sglink_failure_logs},
	{"sglink_pcie_checks", case_sglink_pcie_checks},
	{"sglink_read_mode", case_sglink_read_mode},
	{"vsc_product_rechecked", case_vsc_product_rechecked},
	{"cb_poll_events", case_cb_poll_events},
	{"cb_poll_gbus_errors", case_cb_poll_gbus_errors},
	{"cb_poll_failed_writes", case_cb_poll_failed_writes},
	{"cb_poll_device_34", case_cb_poll_device_34},
	{"cb_poll_own_board", case_cb_poll_own_board},
	{"cb_enable_clears_latched", case_cb_enable_clears_latched},
	{"vuf_housekeeping", case_vuf_housekeeping},
	{"vuf_event_without_fe", case_vuf_event_without_fe},
	{"vuf_fe_and_status_events", case_vuf_fe_and_status_events},
	{"cb_commands", case_cb_commands},
	{"vuf_commands", case_vuf_commands},
	{"mcs_commands", case_mcs_commands},
	{"cbd_rcb_registers", case_cbd_rcb_registers},
	{"ovb_registers", case_ovb_registers},
	{"ovb_flush_versions", case_ovb_flush_versions},
	{"ovb_mii", case_ovb_mii},
	{"ovb_clock_selection", case_ovb_clock_selection},
	{"ovb_synce_calls", case_ovb_synce_calls},
	{"ovb_phy_reset_and_delay", case_ovb_phy_reset_and_delay},
	{"ovb_mastership", case_ovb_mastership},
};

int main(int argc, char **argv) { return t_main(argc, argv, cases, T_COUNT(cases)); }
