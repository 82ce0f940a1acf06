// The "gpio" node and the chip drivers behind the GPIO forwarding layer,
// on the register models of tests/system/modules/gpiomodel.cc (an ICH4 LPC
// bridge and an SMSC super-I/O). The register tables below are typed from
// the chips' register maps, apart from the drivers.

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"
#include "thr.h"

int kldload(const char *file);

struct gpio_regs {
	uint8_t gpio[64];
	uint8_t acpi[64];
	uint8_t sio[128];
	uint8_t sio_cfg[256];
	uint32_t route;
	uint8_t acpi_ctl;
	uint8_t pad[3];
};

struct gpio_op {
	int32_t chip;
	uint32_t pin;
	int32_t op, request;
	uint32_t value;
	int32_t result;
};

enum { SELECT_IO, SELECT_USAGE, POLARITY, SET_LEVEL, SET_LED, GET_LED, GET_LEVEL, SCI, INIT_PINS };

static int set_int(const char *name, int v) { return sysctlbyname(name, NULL, NULL, &v, sizeof(v)); }

static int fresh_load; // this program loaded the model (the node was absent before)
static int absent_before;

static void model(void)
{
	static int done;
	if (done)
		return;
	struct stat sb;
	absent_before = stat("/dev/gpio", &sb) != 0;
	int rc = kldload("/boot/modules/gpiomodel.ko");
	if (rc < 0 && errno != EEXIST)
		t_fail(__FILE__, __LINE__, "kldload: %s", strerror(errno));
	fresh_load = rc >= 0;
	done = 1;
}

static struct gpio_regs regs(void)
{
	struct gpio_regs g;
	size_t len = sizeof(g);
	memset(&g, 0, sizeof(g));
	if (sysctlbyname("debug.gpiomodel.regs", &g, &len, NULL, 0) != 0 || len != sizeof(g))
		t_fail(__FILE__, __LINE__, "regs: %s", strerror(errno));
	return g;
}

static struct gpio_op op(int chip, unsigned pin, int which, int request, uint32_t value)
{
	struct gpio_op o = {chip, pin, which, request, value, -1}, back;
	size_t len = sizeof(back);
	memset(&back, 0, sizeof(back));
	if (sysctlbyname("debug.gpiomodel.op", &back, &len, &o, sizeof(o)) != 0)
		t_fail(__FILE__, __LINE__, "op: %s", strerror(errno));
	return back;
}

static void poke(int space, int off, int bits)
{
	if (set_int("debug.gpiomodel.poke", space << 16 | off << 8 | bits) != 0)
		t_fail(__FILE__, __LINE__, "poke: %s", strerror(errno));
}

static int get_real_chips(void);

static int bit(const uint8_t *block, int off, int b) { return (block[off] >> b) & 1; }

// The node: absent until a model's chips are there; root only; every ioctl
// goes to the board driver, 0 without one.
static void case_node(void)
{
	model();
	if (fresh_load)
		CHECK(absent_before); // QEMU's models have no GPIO start-up hook
	CHECK_EQ(get_real_chips(), 0);
	int fd = open("/dev/gpio", O_RDWR);
	T_REQUIRE(fd >= 0);
	int arg = 0;
	CHECK_OK(ioctl(fd, 0xC0047005, &arg));
	CHECK_OK(set_int("debug.gpiomodel.board", 1));
	CHECK_ERR(ioctl(fd, 0xC0047005, &arg), 5);
	CHECK_OK(set_int("debug.gpiomodel.board", 0));
	CHECK_OK(ioctl(fd, 0xC0047005, &arg));
	close(fd);
	// An ordinary user of group 0 passes the node's mode (0640) for reading;
	// the driver refuses it.
	pid_t kid = fork();
	if (kid == 0) {
		if (setgid(0) != 0 || setuid(1) != 0)
			_exit(2);
		int f = open("/dev/gpio", O_RDONLY);
		_exit(f < 0 && errno == EPERM ? 0 : 1);
	}
	int st = -1;
	CHECK(waitpid(kid, &st, 0) == kid && WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// Chipset pins: each operation's register and bit (offsets from the GPIO
// base), typed from the ICH register map.
static void case_ich_pins(void)
{
	model();
	static const struct {
		int op;
		unsigned pin;
		uint32_t value;
		int reg, bitno, want;
	} rows[] = {
		{SELECT_USAGE, 5, 1, 0x00, 5, 1},   {SELECT_USAGE, 5, 0, 0x00, 5, 0},
		{SELECT_USAGE, 9, 7, 0x01, 1, 1},   {SELECT_IO, 12, 1, 0x05, 4, 1},
		{SELECT_IO, 12, 0, 0x05, 4, 0},     {SET_LEVEL, 30, 1, 0x0F, 6, 1},
		{SET_LEVEL, 30, 0, 0x0F, 6, 0},     {POLARITY, 9, 1, 0x2D, 1, 1},
		{SET_LED, 18, 1, 0x1A, 2, 1},       {SET_LED, 18, 1, 0x0E, 2, 0},
		{SET_LED, 18, 3, 0x1A, 2, 0},       {SET_LED, 18, 3, 0x0E, 2, 1},
		{SET_LED, 25, 2, 0x1B, 1, 1},       {SET_LED, 3, 2, 0x0C, 3, 1},
		{SET_LED, 3, 0, 0x0C, 3, 0},        {SET_LED, 3, 3, 0x18, 3, 0},
	};
	for (int i = 0; i < T_COUNT(rows); i++) {
		struct gpio_op o = op(0, rows[i].pin, rows[i].op, 0, rows[i].value);
		struct gpio_regs g = regs();
		CHECKF(o.result == 0 && bit(g.gpio, rows[i].reg, rows[i].bitno) == rows[i].want,
		       "row %d: result %d, 0x%02x holds 0x%02x", i, o.result, rows[i].reg,
		       g.gpio[rows[i].reg]);
	}
	// get_led: blinking, on, off; a pin that cannot blink reads its level.
	op(0, 19, SET_LED, 0, 2);
	CHECK_EQ(op(0, 19, GET_LED, 0, 9).value, 1);
	op(0, 19, SET_LED, 0, 3);
	CHECK_EQ(op(0, 19, GET_LED, 0, 9).value, 3);
	op(0, 19, SET_LED, 0, 0);
	CHECK_EQ(op(0, 19, GET_LED, 0, 9).value, 0);
	op(0, 7, SET_LED, 0, 1);
	CHECK_EQ(op(0, 7, GET_LED, 0, 9).value, 3);
	CHECK_EQ(op(0, 7, GET_LEVEL, 0, 9).value, 1);
	// Absent pins (chip 3) are skipped everywhere.
	struct gpio_regs before = regs();
	CHECK_EQ(op(3, 5, SET_LEVEL, 0, 1).result, 0);
	CHECK_EQ(op(3, 5, GET_LEVEL, 0, 7).value, 7);
	struct gpio_regs after = regs();
	CHECK(memcmp(&before, &after, sizeof(before)) == 0);
	op(0, 1, SELECT_USAGE, 0, 0);
	op(0, 2, SELECT_USAGE, 0, 0);
	op(0, 4, SELECT_USAGE, 0, 0);
	op(0, 0, INIT_PINS, 0, 0);
	struct gpio_regs g = regs();
	CHECK(bit(g.gpio, 0, 1) && !bit(g.gpio, 0, 2) && bit(g.gpio, 0, 4));
	CHECK(bit(g.gpio, 4, 1) && !bit(g.gpio, 4, 2) && bit(g.gpio, 4, 4));
}

// Pins 32 to 63 of an ICH6-class chipset, typed from its register map:
// bit pin - 32 of 0x30 (usage), 0x34 (direction) and 0x38 (level);
// polarity only below 32; of the ICH4's blinking pins only 25, 27 and 28
// blink, so an LED on 18 is its level. The ICH4 has no pins from 32 up.
static void case_ich6_pins(void)
{
	model();
	CHECK_EQ(op(0, 40, SELECT_USAGE, 0, 1).result, EINVAL);
	CHECK_EQ(op(0, 32, SET_LEVEL, 0, 1).result, EINVAL);
	CHECK_OK(set_int("debug.gpiomodel.ich", 0x2916));
	static const struct {
		int op;
		unsigned pin;
		uint32_t value;
		int reg, bitno, want;
	} rows[] = {
		{SELECT_USAGE, 40, 1, 0x31, 0, 1}, {SELECT_USAGE, 40, 0, 0x31, 0, 0},
		{SELECT_USAGE, 32, 1, 0x30, 0, 1}, {SELECT_IO, 33, 1, 0x34, 1, 1},
		{SELECT_IO, 33, 0, 0x34, 1, 0},    {SET_LEVEL, 63, 1, 0x3B, 7, 1},
		{SET_LEVEL, 63, 0, 0x3B, 7, 0},    {SET_LEVEL, 47, 1, 0x39, 7, 1},
		{SET_LEVEL, 5, 1, 0x0C, 5, 1},     {SET_LED, 18, 2, 0x0E, 2, 1},
		{SET_LED, 18, 0, 0x0E, 2, 0},      {SET_LED, 25, 2, 0x1B, 1, 1},
	};
	for (int i = 0; i < T_COUNT(rows); i++) {
		struct gpio_regs before = regs();
		struct gpio_op o = op(0, rows[i].pin, rows[i].op, 0, rows[i].value);
		struct gpio_regs g = regs();
		CHECKF(o.result == 0 && bit(g.gpio, rows[i].reg, rows[i].bitno) == rows[i].want,
		       "row %d: result %d, 0x%02x holds 0x%02x", i, o.result, rows[i].reg,
		       g.gpio[rows[i].reg]);
		if (rows[i].op == SET_LED && rows[i].pin == 18)
			CHECKF(g.gpio[0x1A] == before.gpio[0x1A], "row %d: pin 18 blinks", i);
	}
	poke(0, 0x3A, 0x04); // pin 50 reads high
	CHECK_EQ(op(0, 50, GET_LEVEL, 0, 9).value, 1);
	CHECK_OK(set_int("debug.gpiomodel.clear", 0 << 16 | 0x3A << 8 | 0x04));
	CHECK_EQ(op(0, 50, GET_LEVEL, 0, 9).value, 0);
	struct gpio_regs before = regs();
	CHECK_EQ(op(0, 40, POLARITY, 0, 1).result, 0); // ignored
	struct gpio_regs after = regs();
	CHECK(memcmp(before.gpio, after.gpio, sizeof(before.gpio)) == 0);
	CHECK_EQ(op(0, 64, SET_LEVEL, 0, 1).result, EINVAL);
	CHECK_OK(set_int("debug.gpiomodel.ich", 0x24C0));
	op(0, 32, SELECT_USAGE, 0, 0);
	CHECK_EQ(op(0, 32, SELECT_USAGE, 0, 1).result, EINVAL);
}

// The ICH2 and ibexpeak operations, typed from their register maps: the
// ICH2 keeps the input events' status at ACPI +0x2C (clearing one input
// leaves the others), the ibexpeak pins stop at 31 and its LEDs blink on
// the ICH4's pins (18 among them).
static void case_ich2_ibexpeak(void)
{
	model();
	CHECK_OK(set_int("debug.gpiomodel.ich", 0x2440));
	poke(1, 0x2C, 0x28);
	poke(1, 0x2A, 0x08);
	CHECK_EQ(op(0, 3, SCI, 4, 9).value, 1);
	op(0, 3, SCI, 3, 0);
	struct gpio_regs g = regs();
	CHECK_EQ(g.acpi[0x2C], 0x20);
	CHECK_EQ(g.acpi[0x2A], 0x08); // not the ICH2's
	CHECK_EQ(op(0, 5, SCI, 4, 9).value, 1);
	op(0, 5, SCI, 3, 0);
	CHECK_EQ(regs().acpi[0x2C], 0);
	CHECK_EQ(op(0, 40, SET_LEVEL, 0, 1).result, EINVAL);
	CHECK_OK(set_int("debug.gpiomodel.ich", 0x3B00));
	CHECK_EQ(op(0, 3, SCI, 4, 9).value, 1); // +0x2A again
	op(0, 3, SCI, 3, 0);
	CHECK_EQ(regs().acpi[0x2A], 0);
	CHECK_EQ(op(0, 32, SELECT_USAGE, 0, 1).result, EINVAL);
	op(0, 18, SET_LED, 0, 2);
	CHECK(bit(regs().gpio, 0x1A, 2));
	op(0, 18, SET_LED, 0, 0);
	CHECK(!bit(regs().gpio, 0x1A, 2));
	CHECK_OK(set_int("debug.gpiomodel.ich", 0x24C0));
	CHECK_ERR(set_int("debug.gpiomodel.ich", 0x7000), ENXIO); // not a listed bridge
}

// Chipset events and the power button (offsets from the ACPI base).
static void case_ich_events(void)
{
	model();
	struct gpio_regs g = regs();
	CHECK(g.acpi_ctl & 0x02); // the SCI on line 11
	uint32_t route = g.route;
	op(0, 3, SCI, 0, 0);
	g = regs();
	CHECK(bit(g.acpi, 0x2E, 3));
	CHECK_EQ(g.route, route | 2u << 6);
	op(0, 3, SCI, 1, 0);
	g = regs();
	CHECK(!bit(g.acpi, 0x2E, 3));
	CHECK_EQ(g.route, route | 2u << 6); // routing stays
	// Clearing input 3's event leaves input 5's pending.
	poke(1, 0x2A, 0x28);
	CHECK_EQ(op(0, 3, SCI, 4, 9).value, 1);
	op(0, 3, SCI, 3, 0);
	g = regs();
	CHECK_EQ(g.acpi[0x2A], 0x20);
	CHECK_EQ(op(0, 5, SCI, 4, 9).value, 1);
	CHECK_EQ(op(0, 3, SCI, 4, 9).value, 0);
	op(0, 5, SCI, 3, 0);
	op(0, 9, SCI, 0, 0);
	op(0, 12, SCI, 0, 0);
	op(0, 0, SCI, 2, 0);
	g = regs();
	CHECK(g.acpi[0x2E] == 0 && g.acpi[0x2F] == 0);
	// Power button only: the enables, bit 8 of +0x02, the SCI enable.
	poke(1, 0x02, 0xFF);
	op(0, 0, SCI, 5, 0);
	g = regs();
	CHECK(g.acpi[0x02] == 0 && g.acpi[0x03] == 0x01 && bit(g.acpi, 0x04, 0));
	// The button's status is read and cleared alone (the timer's stays).
	poke(1, 0x01, 0x01);
	poke(1, 0x00, 0x01);
	CHECK_EQ(op(0, 0, SCI, 6, 9).value, 1);
	g = regs();
	CHECK(g.acpi[0x01] == 0 && g.acpi[0x00] == 0x01);
	CHECK_EQ(op(0, 0, SCI, 6, 9).value, 0);
}

// Super-I/O pins: configuration bytes at base + 35 + S + bit, data at
// base + 74 + group, LEDs of pins 60 and 61 at base + 93 and 94.
static void case_sio_pins(void)
{
	model();
	struct gpio_regs g = regs();
	CHECK_EQ(g.sio[35 + 24 + 2] & 0x0F, 0x04); // pin 42: output, first alternate
	CHECK(bit(g.sio, 2, 0));
	CHECK(g.sio_cfg[0x30] == 1);
	static const struct {
		int op;
		unsigned pin;
		uint32_t value;
		int reg, mask, want;
	} rows[] = {
		{SELECT_IO, 11, 1, 35 + 0 + 1, 0x01, 0x01},  {SELECT_IO, 11, 0, 36, 0x01, 0x00},
		{POLARITY, 27, 1, 35 + 8 + 7, 0x02, 0x02},  {SELECT_USAGE, 15, 2, 40, 0x0C, 0x00},
		{SELECT_USAGE, 61, 2, 35 + 36 + 1, 0x0C, 0x04}, {SELECT_USAGE, 15, 3, 40, 0x0C, 0x08},
		{SELECT_USAGE, 15, 7, 40, 0x0C, 0x04},       {SELECT_USAGE, 15, 1, 40, 0x0C, 0x00},
		{SET_LEVEL, 23, 1, 74 + 2, 0x08, 0x08},      {SET_LEVEL, 23, 0, 76, 0x08, 0x00},
		{SET_LED, 60, 2, 93, 0x03, 0x02},            {SET_LED, 61, 3, 94, 0x03, 0x03},
		{SET_LED, 33, 2, 74 + 3, 0x08, 0x08},
	};
	for (int i = 0; i < T_COUNT(rows); i++) {
		struct gpio_op o = op(1, rows[i].pin, rows[i].op, 0, rows[i].value);
		g = regs();
		CHECKF(o.result == 0 && (g.sio[rows[i].reg] & rows[i].mask) == rows[i].want,
		       "row %d: result %d, +%d holds 0x%02x", i, o.result, rows[i].reg,
		       g.sio[rows[i].reg]);
	}
	CHECK_EQ(op(1, 60, GET_LED, 0, 9).value, 2);
	CHECK_EQ(op(1, 33, GET_LED, 0, 9).value, 3);
	CHECK(op(1, 48, SET_LEVEL, 0, 1).result != 0); // group 4 has four pins
}

// Super-I/O events: status at base + 4 + group, enable at base + 10 + group.
static void case_sio_events(void)
{
	model();
	poke(2, 6, 0x18); // pins 23 and 24 pending
	poke(2, 0, 0x03);
	op(1, 23, SCI, 0, 0);
	struct gpio_regs g = regs();
	CHECK_EQ(g.sio[6], 0x10);
	CHECK_EQ(g.sio[0], 0x02);
	CHECK(bit(g.sio, 12, 3));
	CHECK_EQ(op(1, 24, SCI, 4, 9).value, 1);
	op(1, 24, SCI, 3, 0);
	CHECK_EQ(regs().sio[6], 0);
	op(1, 23, SCI, 1, 0);
	CHECK(!bit(regs().sio, 12, 3));
	op(1, 11, SCI, 0, 0);
	op(1, 50, SCI, 0, 0);
	op(1, 0, SCI, 2, 0);
	g = regs();
	for (int i = 10; i <= 14; i++)
		CHECKF(g.sio[i] == 0, "+%d: 0x%02x", i, g.sio[i]);
	CHECK(bit(g.sio, 15, 0)); // group 5 lies past the five bytes cleared
	op(1, 50, SCI, 1, 0);
}

static int sio_discover(int as)
{
	int v = -1;
	size_t len = sizeof(v);
	if (set_int("debug.gpiomodel.sio", as) != 0 ||
	    sysctlbyname("debug.gpiomodel.sio", &v, &len, NULL, 0) != 0)
		t_fail(__FILE__, __LINE__, "sio %#x: %s", as, strerror(errno));
	return v;
}

// Super-I/O discovery through the configuration ports: a part whose id
// is not the one the model record asks for is left in run mode and fills
// no slot; the runtime block (logical device 0x0A) is activated and its
// base taken; the 47M172 on its models, with its own register layout,
// typed from its register map (data base + 52 + group, configuration
// base + 32 + S + bit, status base + 10 - group, enable base + 14 - group).
static void case_sio_discovery(void)
{
	model();
	static const struct {
		int as, filled;
	} found[] = {{0x14, 0}, {1 << 8 | 0x59, 0}, {0x59, 1}, {1 << 8 | 0x14, 1}};
	for (int i = 0; i < T_COUNT(found); i++) {
		int v = sio_discover(found[i].as);
		struct gpio_regs g = regs();
		CHECKF((v & 1) == found[i].filled && !(v & 2), "row %d: %#x", i, v);
		CHECKF((g.sio_cfg[0x30] == 1) == found[i].filled, "row %d: activate %d", i,
		       g.sio_cfg[0x30]);
		if (found[i].filled)
			CHECKF(g.sio_cfg[0x07] == 0x0A, "row %d: device %#x", i, g.sio_cfg[0x07]);
		if (found[i].as == 0x59) {
			CHECK_EQ(g.sio[35 + 24 + 2] & 0x0F, 0x04); // pin 42: output, first alternate
			CHECK(bit(g.sio, 2, 0));
		}
	}
	CHECK(bit(regs().sio, 4, 0));
	static const struct {
		int op;
		unsigned pin;
		uint32_t value;
		int reg, mask, want;
	} rows[] = {
		{SET_LEVEL, 23, 1, 52 + 2, 0x08, 0x08},     {SET_LEVEL, 23, 0, 54, 0x08, 0x00},
		{SELECT_IO, 11, 1, 32 + 0 + 1, 0x01, 0x01}, {POLARITY, 11, 1, 33, 0x02, 0x02},
		{SELECT_USAGE, 11, 2, 33, 0x0C, 0x04},      {SELECT_USAGE, 11, 3, 33, 0x0C, 0x08},
		{SELECT_USAGE, 11, 7, 33, 0x0C, 0x04},      {SELECT_USAGE, 11, 1, 33, 0x0C, 0x00},
		{SELECT_IO, 61, 1, 32 + 36 + 1, 0x01, 0x01}, {SET_LED, 61, 2, 52 + 6, 0x02, 0x02},
	};
	for (int i = 0; i < T_COUNT(rows); i++) {
		struct gpio_op o = op(1, rows[i].pin, rows[i].op, 0, rows[i].value);
		struct gpio_regs g = regs();
		CHECKF(o.result == 0 && (g.sio[rows[i].reg] & rows[i].mask) == rows[i].want,
		       "47M172 row %d: result %d, +%d holds 0x%02x", i, o.result, rows[i].reg,
		       g.sio[rows[i].reg]);
	}
	CHECK_EQ(regs().sio[94], 0); // no LED register on this part
	CHECK_EQ(op(1, 61, GET_LED, 0, 9).value, 3);
	struct gpio_regs before = regs();
	CHECK_EQ(op(1, 28, POLARITY, 0, 1).result, 0);
	CHECK_EQ(op(1, 28, SET_LED, 0, 3).result, 0);
	struct gpio_regs after = regs();
	CHECK(memcmp(before.sio, after.sio, sizeof(before.sio)) == 0);
	poke(2, 8, 0x18); // pins 23 and 24 pending
	poke(2, 0, 0x03);
	op(1, 23, SCI, 0, 0);
	struct gpio_regs g = regs();
	CHECK_EQ(g.sio[8], 0x10);
	CHECK_EQ(g.sio[0], 0x02);
	CHECK(bit(g.sio, 12, 3));
	CHECK_EQ(op(1, 24, SCI, 4, 9).value, 1);
	op(1, 23, SCI, 1, 0);
	CHECK(!bit(regs().sio, 12, 3));
	CHECK_EQ(sio_discover(0x59) & 1, 1); // the other part again
}

// Edges of the super-I/O pins and events: a group's last pin, the pin 60
// boundary of the LED usage, all five enable bytes, requests that do
// nothing.
static void case_sio_edges(void)
{
	model();
	CHECK_EQ(op(1, 43, SET_LEVEL, 0, 1).result, 0);
	CHECK_EQ(op(1, 44, SET_LEVEL, 0, 1).result, EINVAL); // group 4 has four pins
	CHECK_EQ(op(1, 44, SELECT_IO, 0, 1).result, EINVAL);
	CHECK_EQ(op(1, 44, SCI, 0, 0).result, EINVAL);
	CHECK_EQ(op(1, 28, POLARITY, 0, 1).result, EINVAL);
	CHECK_EQ(op(1, 28, SET_LED, 0, 1).result, EINVAL);
	op(1, 60, SELECT_USAGE, 0, 2);
	CHECK_EQ(regs().sio[35 + 36 + 0] & 0x0C, 0x04);
	op(1, 60, SELECT_USAGE, 0, 1);
	poke(2, 14, 0x01);
	op(1, 0, SCI, 2, 0);
	struct gpio_regs g = regs();
	CHECK_EQ(g.sio[14], 0);
	poke(2, 6, 0x08);
	struct gpio_regs before = regs();
	CHECK_EQ(op(1, 23, SCI, 5, 0).result, 0);
	CHECK_EQ(op(1, 23, SCI, 6, 9).result, 0);
	struct gpio_regs after = regs();
	CHECK(memcmp(before.sio, after.sio, sizeof(before.sio)) == 0);
	op(1, 23, SCI, 3, 0);
}

// Edges of the chipset pins and events: ICH6 polarity below 32 and at 32,
// the power-button request clearing both enable bytes, input 15 (the last
// with an event), the power-off handler's place on "shutdown_final".
static void case_ich_edges(void)
{
	model();
	CHECK_OK(set_int("debug.gpiomodel.ich", 0x2916));
	CHECK_EQ(op(0, 9, POLARITY, 0, 1).result, 0);
	CHECK(bit(regs().gpio, 0x2D, 1));
	op(0, 9, POLARITY, 0, 0);
	CHECK(!bit(regs().gpio, 0x2D, 1));
	struct gpio_regs before = regs();
	CHECK_EQ(op(0, 32, POLARITY, 0, 1).result, 0);
	struct gpio_regs after = regs();
	CHECK(memcmp(before.gpio, after.gpio, sizeof(before.gpio)) == 0);
	CHECK_OK(set_int("debug.gpiomodel.ich", 0x24C0));
	poke(1, 0x02, 0xFF);
	poke(1, 0x03, 0xFE);
	op(0, 0, SCI, 5, 0);
	struct gpio_regs g = regs();
	CHECK(g.acpi[0x02] == 0 && g.acpi[0x03] == 0x01);
	uint32_t route = g.route;
	op(0, 15, SCI, 0, 0);
	g = regs();
	CHECK(bit(g.acpi, 0x2F, 7));
	CHECK_EQ(g.route, route | 2u << 30);
	op(0, 15, SCI, 1, 0);
	before = regs();
	op(0, 16, SCI, 0, 0);
	after = regs();
	CHECK(before.acpi[0x2E] == after.acpi[0x2E] && before.acpi[0x2F] == after.acpi[0x2F] &&
	      before.route == after.route);
	int prio[11];
	size_t len = sizeof(prio);
	CHECK_OK(sysctlbyname("debug.gpiomodel.handlers", prio, &len, NULL, 0));
	CHECK_EQ(prio[0], 20010);
}

static int get_real_chips(void)
{
	int v = -1;
	size_t len = sizeof(v);
	sysctlbyname("debug.gpiomodel.real_chips", &v, &len, NULL, 0);
	return v;
}

static int open_tekiic(int board)
{
	model();
	if (set_int("debug.gpiomodel.tekiic", board) != 0)
		t_fail(__FILE__, __LINE__, "tekiic %d: %s", board, strerror(errno));
	int fd = open("/dev/tekiic", O_RDWR);
	if (fd < 0) {
		t_fail(__FILE__, __LINE__, "open /dev/tekiic: %s", strerror(errno));
		t_end();
	}
	return fd;
}

static void get_eeprom(uint8_t *mem)
{
	size_t len = 4096;
	if (sysctlbyname("debug.gpiomodel.eeprom", mem, &len, NULL, 0) != 0 || len != 4096)
		t_fail(__FILE__, __LINE__, "eeprom: %s", strerror(errno));
}

// The AT24C32 over both wire tables: reads at offsets and the stored
// address, a write across the chip's 32-byte page read back intact, the
// other device's one-byte address, a device that does not answer.
static void case_tekiic_eeprom(void)
{
	static uint8_t mem[4096], buf[5000];
	for (int board = 1; board <= 2; board++) {
		int fd = open_tekiic(board);
		get_eeprom(mem);
		memset(buf, 0, sizeof(buf));
		ssize_t got = pread(fd, buf, 7, 100);
		CHECKF(got == 7 && memcmp(buf, mem + 100, 7) == 0, "board %d: %d (%s) %02x %02x, want %02x %02x",
		       board, (int)got, strerror(errno), buf[0], buf[1], mem[100], mem[101]);
		uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
		CHECK_EQ(pwrite(fd, data, 10, 30 + board * 64), 10);
		get_eeprom(mem);
		CHECKF(memcmp(mem + 30 + board * 64, data, 10) == 0, "board %d: the page wrapped", board);
		CHECK(pread(fd, buf, 10, 30 + board * 64) == 10 && memcmp(buf, data, 10) == 0);
		int on = 1, a = 4090;
		CHECK_OK(ioctl(fd, 0x80047A04, &a));
		CHECK_OK(ioctl(fd, 0x80047A03, &on));
		CHECK(pread(fd, buf, 4, 0) == 4 && memcmp(buf, mem + 4090, 4) == 0);
		uint8_t dev = 6;
		CHECK_OK(ioctl(fd, 0x80017A02, &dev));
		a = 4;
		CHECK_OK(ioctl(fd, 0x80047A04, &a));
		CHECK(pread(fd, buf, 2, 0) == 2 && buf[0] == 0x01 && buf[1] == 0x6A);
		dev = 5;
		CHECK_OK(ioctl(fd, 0x80017A02, &dev));
		CHECK_ERR(pread(fd, buf, 2, 0), EIO);
		CHECK_ERR(pwrite(fd, data, 2, 0), EIO);
		close(fd);
	}
}

// The node's limits: ten clients, 4096 bytes a transfer, the address and
// device ranges, the slot LEDs of the FORCE board, unknown commands.
static void case_tekiic_node(void)
{
	static uint8_t buf[5000];
	int fds[10];
	fds[0] = open_tekiic(2);
	for (int i = 1; i < 10; i++)
		CHECK((fds[i] = open("/dev/tekiic", O_RDWR)) >= 0);
	CHECK_ERR(open("/dev/tekiic", O_RDWR), EAGAIN);
	int fd = fds[0];
	CHECK_EQ(read(fd, buf, sizeof(buf)), 4096);
	int a = 4096;
	CHECK_OK(ioctl(fd, 0x80047A04, &a));
	a = 4097;
	CHECK_ERR(ioctl(fd, 0x80047A04, &a), EINVAL);
	uint8_t dev = 8;
	CHECK_ERR(ioctl(fd, 0x80017A02, &dev), EINVAL);
	uint32_t led[2] = {1, 7};
	CHECK_OK(ioctl(fd, 0xC0087A08, led));
	CHECK_EQ(led[1], 3);
	uint8_t reg = 0;
	CHECK_OK(ioctl(fd, 0x40017A07, &reg));
	CHECK_EQ(reg & 0x70, 0x70); // slot 1: state 3 and its enable bit
	CHECK_EQ(reg & 0x07, 0x04); // slot 0 turned off at start-up
	led[0] = 2;
	CHECK_ERR(ioctl(fd, 0xC0087A08, led), ENXIO);
	int x = 0;
	CHECK_ERR(ioctl(fd, 0x80047A7F, &x), ENODEV);
	CHECK_OK(ioctl(fd, 0x80047A06, &x)); // bus recovery
	for (int i = 0; i < 10; i++)
		close(fds[i]);
	// Without the LEDs (port 0x193 board) the LED commands are ENXIO.
	fd = open_tekiic(1);
	CHECK_ERR(ioctl(fd, 0x40017A07, &reg), ENXIO);
	close(fd);
}

static void wb_poke(int bank, int reg, int v)
{
	if (set_int("debug.gpiomodel.wb_poke", bank << 16 | reg << 8 | v) != 0)
		t_fail(__FILE__, __LINE__, "wb_poke: %s", strerror(errno));
}

static uint8_t wb_reg(int bank, int reg, uint16_t *cfg82)
{
	static uint8_t regs[8 * 256 + 3];
	size_t len = sizeof(regs);
	if (sysctlbyname("debug.gpiomodel.wb_regs", regs, &len, NULL, 0) != 0)
		t_fail(__FILE__, __LINE__, "wb_regs: %s", strerror(errno));
	if (cfg82 != NULL)
		memcpy(cfg82, regs + 8 * 256, 2);
	return regs[bank * 256 + reg];
}

// Whether the chip was left in its configuration mode.
static int wb_config_mode(void)
{
	uint8_t regs[8 * 256 + 3];
	size_t len = sizeof(regs);
	if (sysctlbyname("debug.gpiomodel.wb_regs", regs, &len, NULL, 0) != 0)
		t_fail(__FILE__, __LINE__, "wb_regs: %s", strerror(errno));
	return regs[8 * 256 + 2];
}

static int wb_call(int fd, unsigned long cmd, int index, int value, uint16_t *out)
{
	uint8_t r[4] = {(uint8_t)index, (uint8_t)value, 0, 0};
	int rc = ioctl(fd, cmd, r);
	if (out != NULL)
		*out = (uint16_t)(r[0] | r[1] << 8);
	return rc;
}

// The Winbond monitor (registers typed from its fan and output tables):
// speeds from count and divisor, count 0, the divisor and PWM commands,
// temperatures, refused indexes.
static void case_wb(void)
{
	model();
	// Only over the ICH8/9 LPC bridge; over another the attach is refused
	// and the node made all the same.
	CHECK_ERR(set_int("debug.gpiomodel.wb", 2), EINVAL);
	struct stat st;
	CHECK_OK(stat("/dev/wb", &st));
	CHECK_EQ(st.st_mode & 07777, 0600);
	CHECK_EQ(st.st_uid, 0);
	CHECK_EQ(st.st_gid, 0);
	CHECK_OK(set_int("debug.gpiomodel.wb", 1));
	uint16_t cfg82 = 0, v = 0;
	wb_reg(0, 0, &cfg82);
	CHECK_EQ(cfg82, 0x1340); // the bridge decodes 0x2E/0x2F, its other bits kept
	CHECK_EQ(wb_config_mode(), 0); // the attach leaves the configuration mode
	int fd = open("/dev/wb", O_RDWR);
	T_REQUIRE(fd >= 0);
	wb_poke(0, 0x28, 0x87);
	wb_poke(0, 0x47, 0x30); // fan 0: divisor bits 0 and 1 set, bit 2 (0x5D.5) clear
	CHECK_OK(wb_call(fd, 0xC0047A12, 0, 0, &v));
	CHECK_EQ(v, 1250);
	wb_poke(5, 0x53, 0x87);
	wb_poke(0, 0x59, 0x04); // fan 4: divisor exponent 1, its count in bank 5
	CHECK_OK(wb_call(fd, 0xC0047A12, 4, 0, &v));
	CHECK_EQ(v, 5000);
	wb_poke(0, 0x29, 0);
	CHECK_OK(wb_call(fd, 0xC0047A12, 1, 0, &v));
	CHECK_EQ(v, 0);
	CHECK_ERR(wb_call(fd, 0xC0047A12, 5, 0, &v), EINVAL);
	CHECK_ERR(wb_call(fd, 0xC0047A15, 5, 0, &v), EINVAL);
	CHECK_ERR(wb_call(fd, 0xC0047A13, 5, 0, &v), EINVAL);
	CHECK_ERR(wb_call(fd, 0xC0047A14, 3, 0, &v), EINVAL);
	// Divisor of fan 3 := 5: 0x59 bit 0 set, bit 1 clear, 0x4C bit 7 set.
	wb_poke(0, 0x59, 0x06);
	CHECK_OK(wb_call(fd, 0xC0047A15, 3, 5, NULL));
	CHECK_EQ(wb_reg(0, 0x59, NULL) & 0x03, 0x01);
	CHECK(wb_reg(0, 0x4C, NULL) & 0x80);
	CHECK(wb_reg(0, 0x59, NULL) & 0x04); // fan 4's bit untouched
	// Fan 1 to PWM: its mode bit (0x04 bit 1) goes; the value register's
	// low bits join the caller's byte; already PWM: the byte stays.
	wb_poke(0, 0x04, 0x03);
	wb_poke(0, 0x03, 0x02);
	uint8_t r[4] = {1, 0x05, 0, 0};
	CHECK_OK(ioctl(fd, 0xC0047A13, r));
	CHECK_EQ(r[1], 0x16);
	CHECK_EQ(wb_reg(0, 0x04, NULL), 0x01);
	r[1] = 0x05;
	CHECK_OK(ioctl(fd, 0xC0047A13, r));
	CHECK_EQ(r[1], 0x05);
	wb_poke(0, 0x27, 45);
	wb_poke(2, 0x50, 60);
	CHECK_OK(wb_call(fd, 0xC0047A14, 0, 0, &v));
	CHECK_EQ(v, 45);
	CHECK_OK(wb_call(fd, 0xC0047A14, 2, 0, &v));
	CHECK_EQ(v, 60);
	CHECK_OK(wb_call(fd, 0xC0047A7F, 0, 0, &v)); // other commands do nothing
	CHECK_EQ(wb_config_mode(), 0);
	close(fd);
}


// Every row of the monitor's fan and output tables, typed again here:
// each divisor bit lands alone in its own register, each count is read
// from its own bank, each fan's output bit and value register.
static const struct {
	int count_bank, count_reg;
	int div_reg[3], div_bit[3];
	int mode_reg, mode_bit, value_reg;
} wb_fans[5] = {
	{0, 0x28, {0x47, 0x47, 0x5D}, {4, 5, 5}, 0x04, 0, 0x01},
	{0, 0x29, {0x47, 0x47, 0x5D}, {6, 7, 6}, 0x04, 1, 0x03},
	{0, 0x2A, {0x4B, 0x4B, 0x5D}, {6, 7, 7}, 0x12, 0, 0x11},
	{0, 0x3F, {0x59, 0x59, 0x4C}, {0, 1, 7}, 0x62, 6, 0x61},
	{5, 0x53, {0x59, 0x59, 0x59}, {2, 3, 7}, 0x12, 0, 0x11},
};
static const int wb_div_regs[] = {0x47, 0x4B, 0x4C, 0x59, 0x5D};

static void case_wb_tables(void)
{
	model();
	CHECK_OK(set_int("debug.gpiomodel.wb", 1));
	int fd = open("/dev/wb", O_RDWR);
	T_REQUIRE(fd >= 0);
	uint16_t v = 0;
	for (int f = 0; f < 5; f++) {
		for (int k = 0; k < 3; k++) {
			for (size_t i = 0; i < sizeof(wb_div_regs) / sizeof(wb_div_regs[0]); i++)
				wb_poke(0, wb_div_regs[i], 0);
			CHECK_OK(wb_call(fd, 0xC0047A15, f, 1 << k, NULL));
			for (size_t i = 0; i < sizeof(wb_div_regs) / sizeof(wb_div_regs[0]); i++) {
				int want = wb_div_regs[i] == wb_fans[f].div_reg[k] ? 1 << wb_fans[f].div_bit[k] : 0;
				if (wb_reg(0, wb_div_regs[i], NULL) != want)
					t_fail(__FILE__, __LINE__, "fan %d divisor bit %d: reg %#x = %#x, want %#x",
					       f, k, wb_div_regs[i], wb_reg(0, wb_div_regs[i], NULL), want);
			}
			// The same bit poked in read back as exponent 1 << k; the count
			// register of the other bank holds a decoy.
			wb_poke(wb_fans[f].count_bank, wb_fans[f].count_reg, 0x2D);
			wb_poke(5 - wb_fans[f].count_bank, wb_fans[f].count_reg, 0x11);
			CHECK_OK(wb_call(fd, 0xC0047A12, f, 0, &v));
			uint32_t div = (uint8_t)(1u << (1 << k));
			if (v != (uint16_t)(1350000u / (div * 0x2D)))
				t_fail(__FILE__, __LINE__, "fan %d exponent %d: speed %u", f, 1 << k, v);
		}
		// To PWM: only the fan's own output bit goes; the value register's
		// low bits join the caller's byte.
		wb_poke(0, wb_fans[f].mode_reg, 0xFF);
		wb_poke(0, wb_fans[f].value_reg, 0x0D);
		uint8_t r[4] = {(uint8_t)f, 0x05, 0, 0};
		CHECK_OK(ioctl(fd, 0xC0047A13, r));
		if (r[1] != 0x15 || wb_reg(0, wb_fans[f].mode_reg, NULL) != (0xFF & ~(1 << wb_fans[f].mode_bit)))
			t_fail(__FILE__, __LINE__, "fan %d to PWM: byte %#x, mode register %#x", f, r[1],
			       wb_reg(0, wb_fans[f].mode_reg, NULL));
	}
	// Each sensor its own bank: 0 in bank 0 register 0x27, 1 and 2 in
	// register 0x50 of banks 1 and 2.
	wb_poke(0, 0x27, 21);
	wb_poke(0, 0x50, 99);
	wb_poke(1, 0x50, 33);
	wb_poke(2, 0x50, 60);
	static const uint16_t want_t[3] = {21, 33, 60};
	for (int s = 0; s < 3; s++) {
		CHECK_OK(wb_call(fd, 0xC0047A14, s, 0, &v));
		CHECK_EQ(v, want_t[s]);
	}
	close(fd);
}

// The SPI BIOS flash behind the register model (debug.gpiomodel.tosk).
struct spi_log {
	int n, opens, closes, close_arg, config_row;
	uint32_t cyc[64];
};

static struct spi_log spi_log(int clear)
{
	struct spi_log l;
	size_t len = sizeof(l);
	int z = 0;
	if (sysctlbyname("debug.gpiomodel.tosk_log", &l, &len, clear ? &z : NULL, clear ? sizeof(z) : 0) != 0)
		t_fail(__FILE__, __LINE__, "tosk_log: %s", strerror(errno));
	return l;
}

#define CYC(op, n, addr) ((uint32_t)(op) << 24 | (uint32_t)(n) << 16 | (addr))

static void case_tosk(void)
{
	model();
	CHECK_OK(set_int("debug.gpiomodel.tosk", 1));
	spi_log(1);
	int fd = open("/dev/bios", O_RDWR);
	CHECK(fd >= 0);
	struct spi_log l = spi_log(1);
	CHECK_EQ(l.opens, 1);
	CHECK_EQ(l.config_row, 3); // 0x20 and device 0x7116, high byte first
	CHECK_EQ(l.n, 1);
	CHECK_EQ(l.cyc[0], CYC(0x9f, 3, 0));
	CHECK_ERR(open("/dev/bios", O_RDWR), EBUSY);
	CHECK_ERR(open("/dev/uflash", O_RDWR), EBUSY); // one open of either node
	uint8_t id[4] = {0};
	CHECK_OK(ioctl(fd, 0xC0046203, id));
	CHECK_EQ(id[0], 0x20);
	uint16_t dv;
	memcpy(&dv, id + 2, 2);
	CHECK_EQ(dv, 0x7116);
	uint8_t out[100], in[100];
	for (int i = 0; i < 100; i++)
		out[i] = (uint8_t)(i * 7 + 1);
	spi_log(1);
	CHECK_EQ(pwrite(fd, out, 100, 250), 100);
	l = spi_log(1);
	// 64 bytes, then 36; the first piece split at the 256-byte page.
	CHECK_EQ(l.n, 3);
	CHECK_EQ(l.cyc[0], CYC(0x02, 6, 250));
	CHECK_EQ(l.cyc[1], CYC(0x02, 58, 256));
	CHECK_EQ(l.cyc[2], CYC(0x02, 36, 314));
	CHECK_EQ(pread(fd, in, 100, 250), 100);
	CHECK(memcmp(in, out, 100) == 0);
	l = spi_log(1);
	CHECK_EQ(l.n, 2);
	CHECK_EQ(l.cyc[0], CYC(0x03, 64, 250));
	CHECK_EQ(l.cyc[1], CYC(0x03, 36, 314));
	CHECK_EQ(pread(fd, in, 100, 65500), 36); // the end of the 64 KB region
	l = spi_log(1);
	CHECK_EQ(l.n, 1);
	CHECK_EQ(l.cyc[0], CYC(0x03, 36, 65500));
	CHECK_OK(ioctl(fd, 0x20006204)); // one 64 KB block over the region
	l = spi_log(1);
	CHECK_EQ(l.n, 1);
	CHECK_EQ(l.cyc[0], CYC(0xd8, 0, 0));
	CHECK_EQ(pread(fd, in, 100, 250), 100);
	CHECK_EQ(in[0], 0xFF);
	CHECK_EQ(in[99], 0xFF);
	CHECK_OK(set_int("debug.gpiomodel.tosk_fail", 1)); // done never comes
	CHECK_ERR(pread(fd, in, 10, 0), EIO);
	CHECK_OK(set_int("debug.gpiomodel.tosk_fail", 2)); // cycle error
	CHECK_ERR(pwrite(fd, out, 10, 0), EIO);
	CHECK_OK(ioctl(fd, 0x20006204)); // the erase ignores the failure
	CHECK_OK(set_int("debug.gpiomodel.tosk_fail", 0));
	CHECK_ERR(ioctl(fd, 0xC0086201, id), ENXIO); // no lock map here
	CHECK_ERR(ioctl(fd, 0x20006205), EINVAL);
	spi_log(1);
	CHECK_OK(close(fd));
	l = spi_log(1);
	CHECK_EQ(l.closes, 1);
	CHECK_EQ(l.close_arg, 1);
	CHECK_ERR(open("/dev/uflash", O_RDWR), ENXIO); // no user flash
	fd = open("/dev/bios", O_RDONLY); // the open count went back to 0
	CHECK(fd >= 0);
	close(fd);
	CHECK_OK(set_int("debug.gpiomodel.tosk", 0));
}

// The I/O privilege the open gives goes from the thread that opened the
// node, whichever thread closes it: a child opens (its port reads then
// work in user mode), another of its threads closes, and the opener's next
// port read faults. Left open, the reads keep working.
static volatile int tosk_fd = -1;

static void *close_tosk(void *arg)
{
	(void)arg;
	close(tosk_fd);
	return NULL;
}

static uint8_t port_in(uint16_t port)
{
	uint8_t v;
	__asm__ volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
	return v;
}

static int iopl_child(int close_elsewhere)
{
	pid_t pid = fork();
	if (pid == 0) {
		tosk_fd = open("/dev/bios", O_RDONLY);
		if (tosk_fd < 0)
			_exit(2);
		(void)port_in(0x80); // allowed now
		if (close_elsewhere) {
			struct rt_thread t;
			if (rt_thread_start(&t, close_tosk, NULL, 0) != 0)
				_exit(3);
			rt_thread_join(&t);
		}
		(void)port_in(0x80); // faults once the privilege is gone
		_exit(0);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	return status;
}

static void case_tosk_iopl(void)
{
	model();
	CHECK_OK(set_int("debug.gpiomodel.tosk", 2));
	int st = iopl_child(0);
	CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "kept open: status %#x", st);
	st = iopl_child(1);
	CHECKF(WIFSIGNALED(st), "closed by another thread: status %#x", st);
	int fd = open("/dev/bios", O_RDONLY); // both children's opens were closed
	CHECK(fd >= 0);
	if (fd >= 0)
		close(fd);
	CHECK_OK(set_int("debug.gpiomodel.tosk", 0));
}

// Identification: the three bytes the chip sends (manufacturer, then the
// device id low byte first) choose the chip row at open; rows typed from
// the supported-chip table (0x1F 0x4700, 0x1F 0x4701, 0x37 0x3016, 0x20
// 0x7116, 0x20 0x2017), an unknown chip none; the ioctl hands out the
// manufacturer and the device id.
static void case_tosk_rdid(void)
{
	model();
	static const struct {
		int wire; // as sent
		int row;
		uint16_t dev;
	} rows[] = {{0x1F0047, 0, 0x4700}, {0x1F0147, 1, 0x4701}, {0x371630, 2, 0x3016},
		    {0x201671, 3, 0x7116}, {0x201720, 4, 0x2017}, {0x201820, -1, 0x2018},
		    {0x1F4700, -1, 0x0047}};
	CHECK_OK(set_int("debug.gpiomodel.tosk", 1));
	for (int i = 0; i < T_COUNT(rows); i++) {
		CHECK_OK(set_int("debug.gpiomodel.spi_id", rows[i].wire));
		spi_log(1);
		int fd = open("/dev/bios", O_RDONLY);
		CHECKF(fd >= 0, "row %d: %s", i, strerror(errno));
		if (fd < 0)
			continue;
		struct spi_log l = spi_log(1);
		CHECKF(l.config_row == rows[i].row, "row %d: chip row %d", i, l.config_row);
		uint8_t id[4] = {0};
		CHECK_OK(ioctl(fd, 0xC0046203, id));
		uint16_t dv;
		memcpy(&dv, id + 2, 2);
		CHECKF(id[0] == (uint8_t)(rows[i].wire >> 16) && dv == rows[i].dev,
		       "row %d: %#x %#x", i, id[0], dv);
		close(fd);
	}
	CHECK_OK(set_int("debug.gpiomodel.spi_id", 0x201671));
	CHECK_OK(set_int("debug.gpiomodel.tosk", 0));
}

// The mapped case over the window QEMU fills with its BIOS image (the top
// 256 KiB below 4 GiB). With re_30's do-nothing hooks the node reads that
// image byte for byte (/etc/bios.img when the boot put it there, else the
// reset vector's far jump at 0xFFFFFFF0 must be there) and has no lock
// map; with a lock map (mode 3) its bytes through both commands: indexes
// wrap at 2^32 from 0xFFB00000, 0xFFC00000 and beyond are ENXIO; mode 3's
// user flash maps its own 64 KiB.
static uint8_t bios_img[0x40000], bios_want[0x40000];

static int read_all(int fd, uint8_t *buf, int n)
{
	int got = 0;
	while (got < n) {
		ssize_t r = read(fd, buf + got, (size_t)(n - got));
		if (r <= 0)
			break;
		got += (int)r;
	}
	return got;
}

static void case_tosk_mapped(void)
{
	model();
	CHECK_OK(set_int("debug.gpiomodel.tosk", 2));
	int fd = open("/dev/bios", O_RDONLY);
	T_REQUIRE(fd >= 0);
	CHECK_ERR(open("/dev/bios", O_RDONLY), EBUSY);
	CHECK_EQ(read_all(fd, bios_img, sizeof(bios_img)), (int)sizeof(bios_img));
	uint8_t b;
	CHECK_EQ(pread(fd, &b, 1, sizeof(bios_img)), 0); // the end of the window
	CHECK_EQ(pread(fd, &b, 1, 0x3FFF0), 1);
	CHECK_EQ(b, 0xEA);
	int bf = open("/etc/bios.img", O_RDONLY);
	if (bf >= 0) {
		CHECK_EQ(read_all(bf, bios_want, sizeof(bios_want)), (int)sizeof(bios_want));
		int first = -1;
		for (int i = 0; i < (int)sizeof(bios_img) && first < 0; i++)
			if (bios_img[i] != bios_want[i])
				first = i;
		CHECKF(first < 0, "the window differs from QEMU's image at %#x", first);
		close(bf);
		printf("gpio: the bios window compared with /etc/bios.img\n");
	}
	uint32_t lk[2] = {0xFFB00000u, 0};
	CHECK_ERR(ioctl(fd, 0xC0086201, lk), ENXIO); // re_30's open maps no lock map
	CHECK_ERR(ioctl(fd, 0xC0046203, lk), EINVAL); // no SPI controller here
	CHECK_ERR(ioctl(fd, 0x20006204), EINVAL);
	CHECK_OK(close(fd));

	CHECK_OK(set_int("debug.gpiomodel.tosk", 3));
	CHECK_OK(set_int("debug.gpiomodel.lock_byte", 0 << 8 | 0x5A));
	CHECK_OK(set_int("debug.gpiomodel.lock_byte", 0xFFFFF << 8 | 0x33));
	spi_log(1);
	fd = open("/dev/bios", O_RDWR);
	T_REQUIRE(fd >= 0);
	struct spi_log l = spi_log(1);
	CHECK_EQ(l.opens, 1);
	CHECK_EQ(l.close_arg, 1); // the window was mapped before the hook ran
	CHECK_EQ(read_all(fd, bios_want, 16), 16);
	CHECK(memcmp(bios_want, bios_img, 16) == 0);
	static const struct {
		uint32_t addr;
		int err;
		uint8_t value;
	} rows[] = {
		{0xFFB00000u, 0, 0x5A}, {0xFFBFFFFFu, 0, 0x33}, {0xFFC00000u, ENXIO, 0},
		{0xFFAFFFFFu, ENXIO, 0}, {0, ENXIO, 0}, {0xFFB00010u, 0, 0},
	};
	for (int i = 0; i < T_COUNT(rows); i++) {
		uint8_t a[8] = {0};
		memcpy(a, &rows[i].addr, 4);
		a[4] = 0xEE;
		int rc = ioctl(fd, 0xC0086201, a);
		if (rows[i].err) {
			CHECKF(rc == -1 && errno == rows[i].err, "row %d: %d %s", i, rc, strerror(errno));
			CHECKF(ioctl(fd, 0x80086202, a) == -1 && errno == rows[i].err, "row %d: write", i);
			continue;
		}
		CHECKF(rc == 0 && a[4] == rows[i].value, "row %d: %d %#x", i, rc, a[4]);
	}
	uint8_t w[8] = {0x10, 0x00, 0xB0, 0xFF, 0xC3, 0, 0, 0}, r[8] = {0x10, 0x00, 0xB0, 0xFF};
	CHECK_OK(ioctl(fd, 0x80086202, w));
	CHECK_OK(ioctl(fd, 0xC0086201, r));
	CHECK_EQ(r[4], 0xC3);
	CHECK_ERR(open("/dev/uflash", O_RDONLY), EBUSY); // one open of either node
	CHECK_OK(close(fd));
	l = spi_log(1);
	CHECK_EQ(l.closes, 1);
	// The user flash: its own 64 KiB window, the same lock map.
	fd = open("/dev/uflash", O_RDONLY);
	T_REQUIRE(fd >= 0);
	CHECK_EQ(read_all(fd, bios_want, sizeof(bios_want)), 0x10000);
	CHECK(memcmp(bios_want, bios_img, 0x10000) == 0);
	uint8_t lr[8] = {0x00, 0x00, 0xB0, 0xFF, 0};
	CHECK_OK(ioctl(fd, 0xC0086201, lr));
	CHECK_EQ(lr[4], 0x5A);
	CHECK_ERR(ioctl(fd, 0xC0046203, lr), EINVAL);
	CHECK_OK(close(fd));
	CHECK_OK(set_int("debug.gpiomodel.tosk", 0));
	CHECK_ERR(open("/dev/bios", O_RDONLY), ENXIO);
	CHECK_ERR(open("/dev/uflash", O_RDONLY), ENXIO);
}

// Wires shared with the SMBus host (the record's flag 0x4000): every
// EEPROM access switches QEMU's PIIX4 SMBus host off (0xD2 := 2) and back
// on (3) after it, for reads, writes and a NAK alike.
static int smb_log(int *vals)
{
	int l[9];
	size_t len = sizeof(l);
	int z = 0;
	if (sysctlbyname("debug.gpiomodel.smb_cfg_log", l, &len, &z, sizeof(z)) != 0)
		t_fail(__FILE__, __LINE__, "smb_cfg_log: %s", strerror(errno));
	memcpy(vals, l + 1, 8 * sizeof(int));
	return l[0];
}

static void case_tekiic_shared(void)
{
	int fd = open_tekiic(3);
	int v[8];
	smb_log(v);
	uint8_t buf[4] = {1, 2, 3, 4};
	CHECK_EQ(pread(fd, buf, 2, 0), 2);
	int n = smb_log(v);
	CHECKF(n == 2 && v[0] == 2 && v[1] == 3, "read: %d writes, %#x %#x", n, v[0], v[1]);
	CHECK_EQ(pwrite(fd, buf, 4, 16), 4);
	n = smb_log(v);
	CHECKF(n >= 2 && v[0] == 2 && v[n - 1] == 3, "write: %d writes", n);
	for (int i = 0; i + 1 < n; i++)
		CHECKF(v[i] != v[i + 1], "write: %d and %d alike", i, i + 1);
	uint8_t dev = 5; // nobody answers
	CHECK_OK(ioctl(fd, 0x80017A02, &dev));
	CHECK_ERR(pread(fd, buf, 2, 0), EIO);
	n = smb_log(v);
	CHECKF(n == 2 && v[0] == 2 && v[1] == 3, "NAK: %d writes", n);
	close(fd);
	close(open_tekiic(1)); // the record and the plain wires back
	CHECK_EQ(smb_log(v), 0);
}

// set_re_name on a record of model id 0: the identity in the ID memory's
// bytes 4 and 5 names the engine from the display-name table (typed from
// it: 2397 "RE-KSFC", 362 "Tamsi"), an identity the table lacks and an
// unreadable memory (its line on the console) give "unknown".
static int msgbuf_has(const char *text)
{
	static char buf[65536];
	size_t len = sizeof(buf) - 1;
	if (sysctlbyname("kern.msgbuf", buf, &len, NULL, 0) != 0)
		return 0;
	size_t n = strlen(text);
	for (size_t i = 0; i + n <= len; i++) // the buffer may hold NUL bytes
		if (memcmp(buf + i, text, n) == 0)
			return 1;
	return 0;
}

static void case_set_re_name(void)
{
	model();
	static const struct {
		int id;
		const char *name;
	} rows[] = {{2397, "RE-KSFC"}, {362, "Tamsi"}, {0x7777, "unknown"}, {-1, "unknown"}};
	char keep[64] = "", got[64];
	size_t kl = sizeof(keep) - 1;
	CHECK_OK(sysctlbyname("hw.re.name", keep, &kl, NULL, 0));
	CHECK_OK(set_int("kern.msgbuf_clear", 1));
	for (int i = 0; i < T_COUNT(rows); i++) {
		CHECK_OK(set_int("debug.gpiomodel.re_name", rows[i].id));
		size_t gl = sizeof(got) - 1;
		memset(got, 0, sizeof(got));
		CHECK_OK(sysctlbyname("debug.gpiomodel.re_name_got", got, &gl, NULL, 0));
		CHECKF(strcmp(got, rows[i].name) == 0, "row %d: \"%s\"", i, got);
		CHECKF(msgbuf_has("tekiic: cannot read ass. id") == (rows[i].id < 0), "row %d", i);
	}
	char now[64] = "";
	size_t nl = sizeof(now) - 1;
	CHECK_OK(sysctlbyname("hw.re.name", now, &nl, NULL, 0));
	CHECK(strcmp(now, keep) == 0);
}

// The node's client slots: a process without one (a child sharing the
// parent's descriptor) is refused every call; the slot of a process that
// exited goes to the next opener.
static void case_tekiic_clients(void)
{
	int fds[11];
	fds[0] = open_tekiic(2);
	pid_t kid = fork();
	if (kid == 0) {
		uint8_t b[4];
		int x = 0, bad = 0;
		if (ioctl(fds[0], 0x80047A05, &x) != -1 || errno != EINVAL)
			bad |= 1;
		if (read(fds[0], b, sizeof(b)) != -1 || errno != EINVAL)
			bad |= 2;
		if (open("/dev/tekiic", O_RDWR) < 0) // the slot left behind at exit
			bad |= 4;
		_exit(bad);
	}
	int st = 0;
	CHECK(waitpid(kid, &st, 0) == kid && WIFEXITED(st));
	CHECKF(WEXITSTATUS(st) == 0, "child: %#x (1 ioctl, 2 read, 4 open)", WEXITSTATUS(st));
	for (int i = 1; i < 10; i++)
		CHECKF((fds[i] = open("/dev/tekiic", O_RDWR)) >= 0, "open %d: %s", i, strerror(errno));
	CHECK_ERR(open("/dev/tekiic", O_RDWR), EAGAIN);
	uint8_t dev = 9;
	CHECK_ERR(ioctl(fds[0], 0x80017A02, &dev), EINVAL);
	for (int i = 0; i < 10; i++)
		if (fds[i] >= 0)
			close(fds[i]);
}

// The serial-number chip on bit 3 of port 0x193 (debug.gpiomodel.dallas).
struct dallas_run {
	int ret;
	char str[20];
	int cmd, resets, slots;
	int pulse_us[9]; // the reset's and the command bits' low times
};

static uint8_t crc8(const uint8_t *p, int n)
{
	uint8_t c = 0;
	for (int i = 0; i < n; i++) {
		c ^= p[i];
		for (int k = 0; k < 8; k++)
			c = c & 1 ? (uint8_t)(c >> 1 ^ 0x8C) : (uint8_t)(c >> 1);
	}
	return c;
}

// A long reset, a short first command bit (a one) and a long last one
// (a zero).
static int dallas_timed_right(const struct dallas_run *r)
{
	return r->pulse_us[0] > 300 && r->pulse_us[1] < 50 && r->pulse_us[8] >= 50;
}

// The model tells written bits by their low times. The program boots on
// guest time that follows the instruction count (tests/system/run.py), so
// a loaded host cannot stretch them: one run.
static struct dallas_run dallas(const uint8_t *id)
{
	struct dallas_run r;
	size_t len = sizeof(r);
	// Each slot the driver leaves interruptible costs it what an
	// interrupt would (the written 1 turns 0, the slave's 0 is missed).
	if (set_int("debug.gpiomodel.ow_irq_us", 100) != 0)
		t_fail(__FILE__, __LINE__, "ow_irq_us: %s", strerror(errno));
	if (sysctlbyname("debug.gpiomodel.dallas", NULL, NULL, id, 8) != 0 ||
	    sysctlbyname("debug.gpiomodel.dallas", &r, &len, NULL, 0) != 0)
		t_fail(__FILE__, __LINE__, "dallas: %s", strerror(errno));
	set_int("debug.gpiomodel.ow_irq_us", 0);
	return r;
}

static void case_dallas_serialid(void)
{
	model();
	uint8_t id[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0};
	id[7] = crc8(id, 7);
	char want[17];
	snprintf(want, sizeof(want), "%02x%02x%02x%02x%02x%02x%02x%02x", id[7], id[6], id[5], id[4],
	    id[3], id[2], id[1], id[0]);
	struct dallas_run r = dallas(id);
	CHECKF(dallas_timed_right(&r),
	    "low times: reset %d, command bits %d %d %d %d %d %d %d %d", r.pulse_us[0], r.pulse_us[1],
	    r.pulse_us[2], r.pulse_us[3], r.pulse_us[4], r.pulse_us[5], r.pulse_us[6], r.pulse_us[7],
	    r.pulse_us[8]);
	CHECK_EQ(r.resets, 1);
	CHECK_EQ(r.cmd, 0x0F);
	CHECK_EQ(r.slots, 64);
	CHECK_EQ(r.ret, 0);
	CHECK(strcmp(r.str, want) == 0);
	id[3] ^= 0x10; // a corrupted id: nonzero, the string still written
	snprintf(want, sizeof(want), "%02x%02x%02x%02x%02x%02x%02x%02x", id[7], id[6], id[5], id[4],
	    id[3], id[2], id[1], id[0]);
	r = dallas(id);
	CHECK(r.ret != 0);
	CHECK(strcmp(r.str, want) == 0);
}

// A DS2432 bit-banged on chipset GPIO pin 6 (debug.gpiomodel.ds2432).
struct ds2432_run {
	int serial_ret, mem_ret, page4_ret, cmd, resets;
	uint8_t rom[8], mem[32];
};

static struct ds2432_run ds2432(const uint8_t *rom, const uint8_t *mem)
{
	uint8_t in[136];
	memcpy(in, rom, 8);
	memcpy(in + 8, mem, 128);
	struct ds2432_run r;
	size_t len = sizeof(r);
	// Each slot the driver leaves interruptible costs it what an
	// interrupt would (the written 1 turns 0, the slave's 0 is missed).
	if (set_int("debug.gpiomodel.ow_irq_us", 100) != 0)
		t_fail(__FILE__, __LINE__, "ow_irq_us: %s", strerror(errno));
	if (sysctlbyname("debug.gpiomodel.ds2432", NULL, NULL, in, sizeof(in)) != 0 ||
	    sysctlbyname("debug.gpiomodel.ds2432", &r, &len, NULL, 0) != 0)
		t_fail(__FILE__, __LINE__, "ds2432: %s", strerror(errno));
	set_int("debug.gpiomodel.ow_irq_us", 0);
	return r;
}

static void case_gpio_ds2432(void)
{
	model();
	uint8_t rom[8] = {0x33, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0}, mem[128];
	rom[7] = crc8(rom, 7);
	for (int i = 0; i < 128; i++)
		mem[i] = (uint8_t)(i * 3 + 5);
	struct ds2432_run r = ds2432(rom, mem);
	CHECK_EQ(r.serial_ret, 0);
	CHECK_EQ(r.cmd, 0x33);
	CHECK(memcmp(r.rom, rom, 8) == 0);
	CHECK_EQ(r.mem_ret, 0);
	CHECK(memcmp(r.mem, mem + 1, 16) == 0); // page 1 starts at byte 1
	CHECK_EQ(r.page4_ret, EINVAL);
	CHECK_EQ(r.resets, 2); // the ROM read's and the page read's
	rom[2] ^= 0x04;
	r = ds2432(rom, mem);
	CHECK_EQ(r.serial_ret, EIO); // a corrupted ROM id
}

// A DS2502 on the same pin (debug.gpiomodel.ds2502).
struct ds2502_run {
	int ret, resets, ret_cached, resets_after, save_ret;
	uint8_t rom[8], mem[128];
};

static uint16_t page_crc(const uint8_t *p) // bytes 29 down to 0, polynomial 0x8005
{
	uint16_t c = 0;
	for (int i = 29; i >= 0; i--)
		for (int k = 0; k < 8; k++) {
			int top = c >> 15;
			c = (uint16_t)(c << 1 | ((p[i] >> (7 - k)) & 1));
			if (top)
				c ^= 0x8005;
		}
	return c;
}

static struct ds2502_run ds2502(const uint8_t *rom, const uint8_t *mem)
{
	uint8_t in[136];
	memcpy(in, rom, 8);
	memcpy(in + 8, mem, 128);
	struct ds2502_run r;
	size_t len = sizeof(r);
	// Each slot the driver leaves interruptible costs it what an
	// interrupt would (the written 1 turns 0, the slave's 0 is missed).
	if (set_int("debug.gpiomodel.ow_irq_us", 100) != 0)
		t_fail(__FILE__, __LINE__, "ow_irq_us: %s", strerror(errno));
	if (sysctlbyname("debug.gpiomodel.ds2502", NULL, NULL, in, sizeof(in)) != 0 ||
	    sysctlbyname("debug.gpiomodel.ds2502", &r, &len, NULL, 0) != 0)
		t_fail(__FILE__, __LINE__, "ds2502: %s", strerror(errno));
	set_int("debug.gpiomodel.ow_irq_us", 0);
	return r;
}

static void case_gpio_ds2502(void)
{
	model();
	uint8_t rom[8] = {0x09, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0}, mem[128];
	rom[7] = crc8(rom, 7);
	for (int i = 0; i < 128; i++)
		mem[i] = (uint8_t)(i * 11 + 2);
	for (int p = 0; p < 4; p++) {
		uint16_t c = page_crc(mem + 32 * p);
		mem[32 * p + 30] = (uint8_t)c, mem[32 * p + 31] = (uint8_t)(c >> 8);
	}
	struct ds2502_run r = ds2502(rom, mem);
	CHECK_EQ(r.ret, 0);
	CHECK(memcmp(r.rom, rom, 8) == 0);
	CHECK(memcmp(r.mem, mem, 128) == 0);
	CHECK_EQ(r.ret_cached, 0);
	CHECK_EQ(r.resets_after, r.resets); // the cache answers without the line
	CHECK_EQ(r.save_ret, 0);
	mem[100] ^= 0x20; // page 3 fails its check: two attempts, then 1
	r = ds2502(rom, mem);
	CHECK_EQ(r.ret, 1);
	CHECK_EQ(r.resets, 2); // both attempts
	CHECK_EQ(r.save_ret, -1);
}

static const struct t_case cases[] = {
	{"gpio_ds2502", case_gpio_ds2502},
	{"gpio_ds2432", case_gpio_ds2432},
	{"dallas_serialid", case_dallas_serialid},
	{"tosk", case_tosk},
	{"tosk_rdid", case_tosk_rdid},
	{"tosk_iopl", case_tosk_iopl},
	{"tosk_mapped", case_tosk_mapped},
	{"wb", case_wb},
	{"wb_tables", case_wb_tables},
	{"tekiic_eeprom", case_tekiic_eeprom},
	{"tekiic_node", case_tekiic_node},
	{"tekiic_shared", case_tekiic_shared},
	{"set_re_name", case_set_re_name},
	{"tekiic_clients", case_tekiic_clients},
	{"node", case_node},
	{"ich_pins", case_ich_pins},
	{"ich6_pins", case_ich6_pins},
	{"ich2_ibexpeak", case_ich2_ibexpeak},
	{"ich_events", case_ich_events},
	{"sio_pins", case_sio_pins},
	{"sio_events", case_sio_events},
	{"sio_discovery", case_sio_discovery},
	{"sio_edges", case_sio_edges},
	{"ich_edges", case_ich_edges},
};

int main(int argc, char **argv) { return t_main(argc, argv, cases, T_COUNT(cases)); }
