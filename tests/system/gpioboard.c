// The routing-engine board drivers behind "gpio" (Kontron, q7, Emerson,
// r61x5, rx155 and the two fenwald boards) on the register models of
// tests/system/modules/gpiomodel.cc. The pin tables and register bits
// below are typed from the boards' and chips' documentation, apart from the
// drivers; the model records halts instead of making them.

#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <unistd.h>

#include "t.h"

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

struct board_log {
	int halts, howto, locks, unlocks, last_slot, timer_pending, reset_ret;
};

struct led_req {
	uint32_t led, state;
};
struct button_req {
	uint32_t button;
	int32_t psec, pusec, rsec, rusec;
};
struct sig_req {
	uint32_t mask, signo;
};

enum {
	SET_LED = 0xC0087001u, GET_LED = 0xC0087002u, UART = 0xC0017003u, RESET = 0xC0017004u,
	BUTTON = 0xC0147005u, REGISTER = 0xC0087006u, COLLECT = 0xC0047007u,
	CPLD_GET = 0xC0047008u, CPLD_SET = 0xC0047009u, REARM = 0xC004700Au,
	PSU = 0xC008700Du, SYSALARM_SET = 0xC001700Eu, SYSALARM_GET = 0xC001700Fu,
	HA_SET = 0xC0047010u, HA_GET = 0xC0047011u,
};

enum { KONTRON = 1, Q7, EMERSON, R61X5, RX155, INTEL_FW1, CELESTICA_FW1 };

static int set_int(const char *name, int v) { return sysctlbyname(name, NULL, NULL, &v, sizeof(v)); }

static int board(int which)
{
	int rc = kldload("/boot/modules/gpiomodel.ko");
	if (rc < 0 && errno != EEXIST)
		t_fail(__FILE__, __LINE__, "kldload: %s", strerror(errno));
	if (set_int("debug.gpiomodel.board_init", which) != 0)
		t_fail(__FILE__, __LINE__, "board_init: %s", strerror(errno));
	int fd = open("/dev/gpio", O_RDWR);
	if (fd < 0)
		t_fail(__FILE__, __LINE__, "open: %s", strerror(errno));
	return fd;
}

static struct gpio_regs regs(void)
{
	struct gpio_regs g;
	size_t len = sizeof(g);
	memset(&g, 0, sizeof(g));
	if (sysctlbyname("debug.gpiomodel.regs", &g, &len, NULL, 0) != 0)
		t_fail(__FILE__, __LINE__, "regs: %s", strerror(errno));
	return g;
}

static struct board_log blog(void)
{
	struct board_log b;
	size_t len = sizeof(b);
	memset(&b, 0, sizeof(b));
	if (sysctlbyname("debug.gpiomodel.board_log", &b, &len, NULL, 0) != 0)
		t_fail(__FILE__, __LINE__, "board_log: %s", strerror(errno));
	return b;
}

// space 0 GPIO, 1 ACPI, 2 super-I/O.
static void poke(int space, int off, int bits, int on)
{
	if (set_int(on ? "debug.gpiomodel.poke" : "debug.gpiomodel.clear",
		    space << 16 | off << 8 | bits) != 0)
		t_fail(__FILE__, __LINE__, "poke: %s", strerror(errno));
}

static void sci(void) { set_int("debug.gpiomodel.sci", 1); }

// Chipset pins: level at GPIO +0x0C, blink at +0x18. Super-I/O pins (group
// × 10 + bit): data at +74 + group, event status at +4 + group, the LED
// registers of pins 60 and 61 at +93 and +94.
static int level(const struct gpio_regs *g, int chip, int pin)
{
	if (chip == 0)
		return (g->gpio[0x0C + pin / 8] >> (pin % 8)) & 1;
	return (g->sio[74 + pin / 10] >> (pin % 10)) & 1;
}

static void set_pin(int chip, int pin, int v)
{
	if (chip == 0)
		poke(0, 0x0C + pin / 8, 1 << (pin % 8), v);
	else
		poke(2, 74 + pin / 10, 1 << (pin % 10), v);
}

static void sio_event(int pin) { poke(2, 4 + pin / 10, 1 << (pin % 10), 1); }

static void board_call(int which, int arg)
{
	if (set_int("debug.gpiomodel.board_call", which << 16 | arg) != 0)
		t_fail(__FILE__, __LINE__, "board_call: %s", strerror(errno));
}

// Chipset input events: status at ACPI +0x2A (pins 0-15).
static void ich_event(int pin) { poke(1, 0x2A + pin / 8, 1 << (pin % 8), 1); }

static void pin_event(int chip, int pin)
{
	if (chip == 0)
		ich_event(pin);
	else
		sio_event(pin);
}

static int led_of(const struct gpio_regs *g, int chip, int pin);

static int now_level(int chip, int pin)
{
	struct gpio_regs g = regs();
	return level(&g, chip, pin);
}

static int now_led(int chip, int pin)
{
	struct gpio_regs g = regs();
	return led_of(&g, chip, pin);
}

static int led_of(const struct gpio_regs *g, int chip, int pin)
{
	if (chip == 0) {
		int blinks = pin == 15 || pin == 18 || pin == 19 || pin == 25 || pin == 27 || pin == 28;
		if (blinks && ((g->gpio[0x18 + pin / 8] >> (pin % 8)) & 1))
			return 1;
	} else if (pin == 60 || pin == 61) {
		return g->sio[33 + pin] & 3;
	}
	return level(g, chip, pin) ? 3 : 0;
}

static volatile int signals;
static void on_sig(int sig) { (void)sig, signals++; }
static volatile int signals2;
static void on_sig2(int sig) { (void)sig, signals2++; }

static void listen(int fd, uint32_t mask)
{
	signal(SIGUSR1, on_sig);
	signals = 0;
	struct sig_req r = {mask, SIGUSR1};
	CHECK_OK(ioctl(fd, REGISTER, &r));
}

static uint32_t collect(int fd)
{
	uint32_t w = 0xDEAD;
	CHECK_OK(ioctl(fd, COLLECT, &w));
	return w;
}

static uint32_t led_get(int fd, uint32_t n)
{
	struct led_req r = {n, 99};
	CHECK_OK(ioctl(fd, GET_LED, &r));
	return r.state;
}

// Power-management status bit 8 (ACPI +0x01 bit 0): the power button.
static void press_power(void) { poke(1, 0x01, 0x01, 1); }

// Registration: signals outside 1..31 refused; a second registration
// replaces the first; collect without a node gives 0; a node that does
// not ask for an event gets nothing.
static void case_registration(void)
{
	int fd = board(KONTRON);
	T_REQUIRE(fd >= 0);
	CHECK_EQ(collect(fd), 0);
	static const uint32_t bad[] = {0, 32, 0x80000001u};
	for (int i = 0; i < T_COUNT(bad); i++) {
		struct sig_req r = {0x80, bad[i]};
		CHECK_ERR(ioctl(fd, REGISTER, &r), EINVAL);
	}
	// The first registration asks for the button with SIGUSR2; the second
	// (SIGUSR1) replaces it, so only SIGUSR1 comes.
	signal(SIGUSR2, on_sig2);
	signals2 = 0;
	struct sig_req first = {0x80, SIGUSR2};
	CHECK_OK(ioctl(fd, REGISTER, &first));
	listen(fd, 0x80);
	press_power();
	sci();
	CHECK_EQ(signals, 1);
	CHECK_EQ(signals2, 0);
	CHECK_EQ(collect(fd), 0x80);
	CHECK_EQ(collect(fd), 0);
	listen(fd, 0x7F);
	press_power();
	sci();
	CHECK_EQ(signals, 0);
	CHECK_EQ(collect(fd), 0);
	close(fd);
}

// Kontron: the power LED (chip 0 pin 19, inverted), the CPLD bit at GPIO
// +0x39 bit 3, the power button only on the SCI, and a press: signal to a
// listener, else the LED blinks, the CPLD bit rises and the system halts
// with power-off.
static void case_kontron(void)
{
	int fd = board(KONTRON);
	T_REQUIRE(fd >= 0);
	struct gpio_regs g = regs();
	CHECK_EQ(led_of(&g, 0, 19), 0); // "on" with inverted logic
	CHECK_EQ(led_get(fd, 1), 3);
	CHECK_EQ(g.acpi[0x02], 0);
	CHECK_EQ(g.acpi[0x03] & 1, 1); // power button enable
	CHECK_EQ(g.acpi[0x04] & 1, 1); // SCI enable
	struct led_req l = {7, 0};
	CHECK_OK(ioctl(fd, SET_LED, &l));
	g = regs();
	CHECK_EQ(led_of(&g, 0, 19), 3);
	CHECK_EQ(led_get(fd, 1), 0);
	uint32_t w = 5;
	CHECK_OK(ioctl(fd, CPLD_SET, &w));
	CHECK_EQ((regs().gpio[0x39] >> 3) & 1, 1);
	CHECK_OK(ioctl(fd, CPLD_GET, &w));
	CHECK_EQ(w, 1);
	w = 0;
	CHECK_OK(ioctl(fd, CPLD_SET, &w));
	CHECK_EQ((regs().gpio[0x39] >> 3) & 1, 0);
	CHECK_ERR(ioctl(fd, SYSALARM_GET, &w), ENOTTY);

	// A press with a listener: signalled, no halt, the button stamped now.
	struct board_log before = blog();
	listen(fd, 0x80);
	press_power();
	sci();
	CHECK_EQ(signals, 1);
	CHECK_EQ(blog().halts, before.halts);
	struct button_req b = {3, -1, -1, -1, -1};
	CHECK_OK(ioctl(fd, BUTTON, &b));
	CHECK(b.psec > 0 && b.psec == b.rsec && b.pusec == b.rusec);
	CHECK_EQ(regs().acpi[0x01] & 1, 0); // the status was cleared
	// Without a listener: the halt.
	listen(fd, 0);
	press_power();
	sci();
	CHECK_EQ(signals, 0);
	struct board_log after = blog();
	CHECK_EQ(after.halts, before.halts + 1);
	CHECK_EQ(after.howto, 0x4008);
	g = regs();
	CHECK_EQ(led_of(&g, 0, 19), 1);
	CHECK_EQ((g.gpio[0x39] >> 3) & 1, 1);
	// A spurious SCI (no status) does nothing and reads as released.
	sci();
	CHECK_EQ(blog().halts, after.halts);
	CHECK_OK(ioctl(fd, BUTTON, &b));
	CHECK(b.psec == 0 && b.rsec == 0);
	close(fd);
}

// q7: LED chip 0 pin 15 without inversion, read back swapped; CPLD bit at
// +0x0C bit 8 (byte 0x0D bit 0).
static void case_kontron_q7(void)
{
	int fd = board(Q7);
	T_REQUIRE(fd >= 0);
	struct gpio_regs g = regs();
	CHECK_EQ(led_of(&g, 0, 15), 3);
	struct led_req l = {1, 3};
	CHECK_OK(ioctl(fd, SET_LED, &l));
	CHECK_EQ(led_get(fd, 1), 0);
	l.state = 0;
	CHECK_OK(ioctl(fd, SET_LED, &l));
	CHECK_EQ(now_led(0, 15), 0);
	CHECK_EQ(led_get(fd, 1), 3);
	uint32_t w = 1;
	CHECK_OK(ioctl(fd, CPLD_SET, &w));
	CHECK_EQ(regs().gpio[0x0D] & 1, 1);
	w = 0;
	CHECK_OK(ioctl(fd, CPLD_SET, &w));
	CHECK_EQ(regs().gpio[0x0D] & 1, 0);
	close(fd);
}

// Emerson: the button is bit 10 of GPIO +0x0C (byte 0x0D bit 2), pressed
// at 0; its event enable bit 26 of ACPI +0x28 (byte 0x2B bit 2); the LED
// register 0x1A behind 0x100/0x101.
static int force_reg(int reg)
{
	uint8_t f[256];
	size_t len = sizeof(f);
	if (sysctlbyname("debug.gpiomodel.force_regs", f, &len, NULL, 0) != 0)
		t_fail(__FILE__, __LINE__, "force_regs: %s", strerror(errno));
	return f[reg];
}

static void emerson_button(int pressed)
{
	poke(0, 0x0D, 0x04, !pressed);
	sci();
}

static int emerson_enabled(void) { return (regs().acpi[0x2B] >> 2) & 1; }

static int emerson_fd(void)
{
	poke(0, 0x0D, 0x04, 1); // released
	int fd = board(EMERSON);
	sci(); // whatever an earlier case left, the driver sees it released
	return fd;
}

static void case_emerson_short(void)
{
	int fd = emerson_fd();
	T_REQUIRE(fd >= 0);
	CHECK_EQ(force_reg(0x1A), 3);
	CHECK_EQ(emerson_enabled(), 1);
	struct led_req l = {1, 0x41};
	CHECK_OK(ioctl(fd, SET_LED, &l));
	CHECK_EQ(force_reg(0x1A), 0x41);
	CHECK_EQ(led_get(fd, 1), 0x41);
	uint32_t w = 9;
	CHECK_OK(ioctl(fd, CPLD_GET, &w));
	CHECK_EQ(w, 0);
	struct board_log before = blog();
	emerson_button(1);
	CHECK_OK(ioctl(fd, CPLD_GET, &w));
	CHECK_EQ(w, 1);
	CHECK_EQ(blog().timer_pending, 1);
	CHECK_EQ(emerson_enabled(), 0); // off while the press is timed
	emerson_button(0);
	CHECK_EQ(blog().timer_pending, 0);
	CHECK_EQ(emerson_enabled(), 1);
	CHECK_EQ(blog().halts, before.halts);
	// The re-arm command sets the enable again.
	poke(1, 0x2B, 0x04, 0);
	CHECK_OK(ioctl(fd, REARM, &w));
	CHECK_EQ(emerson_enabled(), 1);
	close(fd);
}

static int wait_until(int (*done)(void))
{
	for (int i = 0; i < 150; i++) { // 15 s
		if (done())
			return 1;
		struct timespec ts = {0, 100000000};
		nanosleep(&ts, NULL);
	}
	return 0;
}

static int got_signal(void) { return signals > 0; }
static int halts_at_start;
static int halted(void) { return blog().halts > halts_at_start; }

static int timer_done(void) { return blog().timer_pending == 0; }

// A press released while its event is off raises no SCI: the timer finds
// the button up after its 4 seconds and arms the event again, without a
// halt. The 32-bit registers are written byte by byte, their neighbours
// (+0x24 after the status, +0x2C after the enable) left alone.
static void case_emerson_released_before_timer(void)
{
	int fd = emerson_fd();
	T_REQUIRE(fd >= 0);
	poke(1, 0x24, 0x5A, 1);
	poke(1, 0x2C, 0x5A, 1);
	struct board_log before = blog();
	emerson_button(1);
	CHECK_EQ(blog().timer_pending, 1);
	CHECK_EQ(emerson_enabled(), 0);
	poke(0, 0x0D, 0x04, 1); // released, no SCI while the event is off
	CHECK(wait_until(timer_done));
	CHECK_EQ(emerson_enabled(), 1);
	CHECK_EQ(blog().halts, before.halts);
	struct gpio_regs g = regs();
	CHECK_EQ(g.acpi[0x24], 0x5A);
	CHECK_EQ(g.acpi[0x2C], 0x5A);
	poke(1, 0x24, 0x5A, 0);
	poke(1, 0x2C, 0x5A, 0);
	sci(); // the driver sees the release
	// "shutdown_final": the LED register off.
	CHECK_EQ(force_reg(0x1A), 3);
	board_call(10, 0x4008);
	CHECK_EQ(force_reg(0x1A), 0);
	close(fd);
}

static void case_emerson_hold_signal(void)
{
	int fd = emerson_fd();
	T_REQUIRE(fd >= 0);
	halts_at_start = blog().halts;
	listen(fd, 0x80);
	emerson_button(1);
	CHECK(wait_until(got_signal));
	CHECK_EQ(collect(fd), 0x80);
	CHECK_EQ(blog().halts, halts_at_start);
	emerson_button(0);
	CHECK_EQ(emerson_enabled(), 1);
	close(fd);
}

static void case_emerson_hold_halt(void)
{
	int fd = emerson_fd();
	T_REQUIRE(fd >= 0);
	halts_at_start = blog().halts;
	emerson_button(1);
	CHECK(wait_until(halted));
	CHECK_EQ(blog().howto, 0x4008);
	CHECK_EQ(force_reg(0x1A), 2);
	emerson_button(0);
	close(fd);
}

// The r61x5 and rx155 panels: LED numbers to pins (chip, pin), transcribed.
struct pin {
	int chip, pin;
};
static const struct pin r61x5_leds[10] = {{0, 25}, {0, 28}, {1, 22}, {0, 19}, {0, 18},
					  {0, 27}, {1, 23}, {1, 24}, {1, 20}, {0, 0}};
static const struct pin rx155_leds[10] = {{0, 28}, {0, 27}, {0, 25}, {1, 16}, {1, 17},
					  {1, 10}, {1, 12}, {1, 14}, {1, 15}, {0, 0}};

static int panel_led(const struct pin *t, int n)
{
	struct gpio_regs g = regs();
	return led_of(&g, t[n - 1].chip, t[n - 1].pin);
}

// LED sets on a panel: (LED, state) → the LED pins after it, -1 untouched.
static void panel_led_rows(int fd, const struct pin *t)
{
	static const struct {
		uint32_t led, state;
		int err;
		int want[10];
	} rows[] = {
		{1, 3, 0, {0, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
		{1, 0, 0, {3, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
		{2, 1, 0, {-1, 1, -1, -1, -1, -1, -1, -1, -1, -1}},
		{7, 3, 0, {-1, -1, -1, -1, -1, -1, 3, -1, -1, -1}},
		{3, 3, 0, {-1, -1, 0, -1, -1, -1, 0, -1, -1, -1}},
		{4, 3, 0, {-1, -1, -1, 3, 0, -1, -1, -1, -1, -1}},
		{5, 3, 0, {-1, -1, -1, 0, 3, -1, -1, -1, -1, -1}},
		{8, 3, 0, {-1, -1, -1, -1, -1, -1, -1, 3, -1, -1}},
		{9, 3, 0, {-1, -1, -1, -1, -1, -1, -1, -1, 3, -1}},
		{10, 3, 0, {-1, -1, 0, -1, -1, -1, 3, -1, -1, -1}},
		{10, 0, 0, {-1, -1, 3, -1, -1, -1, 0, -1, -1, -1}},
		{6, 3, EINVAL, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
		{0, 3, EINVAL, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
		{11, 3, EINVAL, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
	};
	for (int i = 0; i < T_COUNT(rows); i++) {
		struct led_req l = {rows[i].led, rows[i].state};
		int rc = ioctl(fd, SET_LED, &l);
		CHECKF(rows[i].err ? rc < 0 && errno == rows[i].err : rc == 0, "row %d: %d", i, rc);
		for (int n = 1; n <= 10; n++) {
			if (rows[i].want[n - 1] < 0)
				continue;
			int chip = t[n - 1].chip, p = t[n - 1].pin;
			// Pins of the chipset that cannot blink show blinking as on.
			int want = rows[i].want[n - 1];
			if (want == 1 && chip == 0 && p != 15 && p != 18 && p != 19 && p != 25 &&
			    p != 27 && p != 28)
				want = 3;
			if (want == 1 && chip == 1)
				want = 3;
			CHECKF(panel_led(t, n) == want, "row %d: LED %d reads %d, want %d", i, n,
			       panel_led(t, n), want);
		}
	}
	// LED 6 cannot be set but reads; the read is raw.
	struct led_req l = {6, 7};
	CHECK_OK(ioctl(fd, GET_LED, &l));
	CHECK_EQ(l.state, (uint32_t)panel_led(t, 6));
	l.led = 11;
	CHECK_ERR(ioctl(fd, GET_LED, &l), EINVAL);
}

// System alarm: set 0/1/2 reads back the same; HA alarm bits on LEDs 9, 8.
static void panel_alarms(int fd, const struct pin *t)
{
	for (uint8_t v = 0; v < 3; v++) {
		uint8_t s = v, back = 9;
		CHECK_OK(ioctl(fd, SYSALARM_SET, &s));
		CHECK_OK(ioctl(fd, SYSALARM_GET, &back));
		CHECKF(back == v, "alarm %d reads %d", v, back);
	}
	uint8_t s = 3;
	CHECK_ERR(ioctl(fd, SYSALARM_SET, &s), EINVAL);
	for (uint32_t bits = 0; bits < 4; bits++) {
		uint32_t b = bits | 0xF0, back = 99;
		CHECK_OK(ioctl(fd, HA_SET, &b));
		CHECK_OK(ioctl(fd, HA_GET, &back));
		CHECK_EQ(back, bits);
		CHECK_EQ(panel_led(t, 9), bits & 1 ? 3 : 0);
		CHECK_EQ(panel_led(t, 8), bits & 2 ? 3 : 0);
	}
}

// UART steering: the map's bits on the three select pins.
static void uart_rows(int fd, const struct pin *sel, const uint8_t *map, int slots)
{
	for (int s = 0; s < slots; s++) {
		uint8_t slot = (uint8_t)s;
		CHECK_OK(ioctl(fd, UART, &slot));
		struct gpio_regs g = regs();
		for (int b = 0; b < 3; b++)
			CHECKF(level(&g, sel[b].chip, sel[b].pin) == ((map[s] >> b) & 1),
			       "slot %d bit %d", s, b);
	}
	uint8_t slot = (uint8_t)slots;
	CHECK_ERR(ioctl(fd, UART, &slot), EINVAL);
}

// A slot reset leaves its line high, inside the slot lock.
static void reset_row(int fd, uint8_t slot, struct pin p)
{
	set_pin(p.chip, p.pin, 0);
	struct board_log before = blog();
	CHECK_OK(ioctl(fd, RESET, &slot));
	struct gpio_regs g = regs();
	CHECKF(level(&g, p.chip, p.pin) == 1, "slot %d line low", slot);
	struct board_log after = blog();
	CHECK_EQ(after.locks, before.locks + 1);
	CHECK_EQ(after.unlocks, before.unlocks + (slot == 5 ? 0 : 1)); // slot 5 skips it
	CHECK_EQ(after.last_slot, slot);
}

static int reset_hook(int slot)
{
	set_int("debug.gpiomodel.reset_hook", slot);
	return blog().reset_ret;
}

// Button 1 on super-I/O pin 21: an event toggles it, stamping the press,
// then the release; the listener gets event 0x01.
static void panel_button(int fd, struct pin b)
{
	listen(fd, 0x01);
	struct button_req r = {1, -1, -1, -1, -1};
	poke(1, 0x01, 0x01, 0); // no power-button status
	pin_event(b.chip, b.pin);
	sci();
	CHECK_EQ(signals, 1);
	CHECK_EQ(collect(fd), 0x01);
	CHECK_OK(ioctl(fd, BUTTON, &r));
	CHECK(r.psec > 0 && r.rsec == 0);
	pin_event(b.chip, b.pin);
	sci();
	CHECK_EQ(signals, 2);
	CHECK_OK(ioctl(fd, BUTTON, &r));
	CHECK(r.psec > 0 && r.rsec >= r.psec);
	r.button = 2;
	CHECK_ERR(ioctl(fd, BUTTON, &r), EINVAL);
	r.button = 3;
	CHECK_OK(ioctl(fd, BUTTON, &r));
}

// The power button on a panel: LED 1 blinks; a listener for 0x80 is
// signalled and nothing halts; without one the system halts.
static void power_rows(int fd, const struct pin *t)
{
	int h = blog().halts;
	listen(fd, 0x80);
	press_power();
	sci();
	CHECK_EQ(signals, 1);
	CHECK_EQ(blog().halts, h);
	CHECK_EQ(collect(fd) & 0x80, 0x80);
	CHECK_EQ(panel_led(t, 1), 1);
	listen(fd, 0);
	press_power();
	sci();
	CHECK_EQ(blog().halts, h + 1);
	CHECK_EQ(blog().howto, 0x4008);
}

static void case_r61x5(void)
{
	int fd = board(R61X5);
	T_REQUIRE(fd >= 0);
	static const int init[10] = {3, 1, 3, 0, 0, 3, 0, 0, 0, 0}; // LEDs 3 and 7: alarm off
	for (int n = 1; n <= 10; n++) {
		int want = init[n - 1] == 1 && r61x5_leds[n - 1].chip == 1 ? 3 : init[n - 1];
		CHECKF(panel_led(r61x5_leds, n) == want, "LED %d at init", n);
	}
	struct gpio_regs g = regs();
	CHECK_EQ(level(&g, 1, 12), 1); // the CPLD access line
	CHECK_EQ(level(&g, 1, 13), 0); // UART extension starts low
	panel_led_rows(fd, r61x5_leds);
	panel_alarms(fd, r61x5_leds);
	static const struct pin sel[3] = {{1, 14}, {1, 15}, {1, 16}};
	static const uint8_t map[6] = {7, 0, 1, 2, 3, 4};
	uart_rows(fd, sel, map, 6);
	uint8_t slot = 0;
	CHECK_OK(ioctl(fd, UART, &slot));
	CHECK_EQ(now_level(1, 13), 1);
	slot = 3;
	CHECK_OK(ioctl(fd, UART, &slot));
	CHECK_EQ(now_level(1, 13), 0);
	static const struct pin resets[6] = {{0, 23}, {0, 32}, {0, 34}, {0, 20}, {0, 21}, {0, 22}};
	reset_row(fd, 3, resets[3]);
	reset_row(fd, 5, resets[5]);
	slot = 0;
	CHECK_ERR(ioctl(fd, RESET, &slot), EINVAL);
	slot = 6;
	CHECK_ERR(ioctl(fd, RESET, &slot), EINVAL);
	set_pin(0, 23, 0);
	CHECK_EQ(reset_hook(0), 0); // the hook takes slot 0
	CHECK_EQ(now_level(0, 23), 1);
	CHECK_EQ(reset_hook(6), EINVAL);
	panel_button(fd, (struct pin){1, 21});
	power_rows(fd, r61x5_leds);
	static const int shut[10] = {1, 3, 3, 0, 0, 3, 3, 0, 0, 0};
	board_call(5, 0x4008);
	for (int n = 1; n <= 10; n++) {
		int want = shut[n - 1] == 1 && r61x5_leds[n - 1].chip == 1 ? 3 : shut[n - 1];
		CHECKF(panel_led(r61x5_leds, n) == want, "LED %d at shutdown", n);
	}
	uint32_t w;
	CHECK_ERR(ioctl(fd, PSU, &w), ENOTTY);
	CHECK_ERR(ioctl(fd, 0xC004707Fu, &w), ENOTTY);
	close(fd);
}

static void case_rx155(void)
{
	int fd = board(RX155);
	T_REQUIRE(fd >= 0);
	struct gpio_regs g = regs();
	CHECK_EQ(panel_led(rx155_leds, 2), 1);
	CHECK_EQ(panel_led(rx155_leds, 3), 3);
	CHECK_EQ(panel_led(rx155_leds, 7), 0);
	panel_led_rows(fd, rx155_leds);
	panel_alarms(fd, rx155_leds);
	static const struct pin sel[3] = {{1, 22}, {1, 23}, {1, 24}};
	static const uint8_t map[7] = {7, 4, 2, 0, 5, 3, 1};
	uart_rows(fd, sel, map, 7);
	static const struct pin resets[7] = {{3, 0}, {0, 19}, {0, 33}, {0, 32},
					     {0, 18}, {0, 20}, {0, 34}};
	reset_row(fd, 1, resets[1]);
	reset_row(fd, 5, resets[5]);
	uint8_t slot = 0;
	CHECK_ERR(ioctl(fd, RESET, &slot), EINVAL);
	slot = 7;
	CHECK_ERR(ioctl(fd, RESET, &slot), EINVAL);
	CHECK_EQ(reset_hook(0), 0); // an absent line: a pulse on nothing
	CHECK_EQ(reset_hook(7), EINVAL);
	// Power supplies: the levels of super-I/O pins 21 and 20.
	static const int psu[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
	for (int i = 0; i < 4; i++) {
		set_pin(1, 21, psu[i][0]);
		set_pin(1, 20, psu[i][1]);
		uint32_t w[2] = {9, 9};
		CHECK_OK(ioctl(fd, PSU, w));
		CHECK(w[0] == (uint32_t)psu[i][0] && w[1] == (uint32_t)psu[i][1]);
	}
	// The dump device's LED is LED 6 (1:10), for unit 2 only.
	board_call(1, 1);
	CHECK_EQ(panel_led(rx155_leds, 6), 3);
	board_call(2, 0);
	CHECK_EQ(panel_led(rx155_leds, 6), 3);
	board_call(1, 0);
	CHECK_EQ(panel_led(rx155_leds, 6), 0);
	panel_button(fd, (struct pin){0, 7});
	power_rows(fd, rx155_leds);
	static const int shut[10] = {3, 3, 3, 0, 0, 0, 0, 0, 0, 0};
	board_call(6, 0);
	for (int n = 1; n <= 10; n++)
		CHECKF(panel_led(rx155_leds, n) == shut[n - 1], "LED %d at shutdown", n);
	(void)g;
	close(fd);
}

static const struct pin fw_leds[6] = {{0, 28}, {0, 27}, {1, 60}, {1, 41}, {1, 61}, {0, 25}};

// Booted from the removable CompactFlash (the first 24 bytes of the boot
// device's name, its NUL among them), the Intel fenwald lights LED 6 at
// init; any other name leaves it off.
static void case_intel_fw1_cf_boot(void)
{
	static const struct {
		const char *bootdev;
		int led6;
	} rows[] = {{"removable-compact-flash", 3}, {"removable-compact-flashX", 0},
		    {"compact-flash", 0}, {"removable-compact-flash", 3}};
	char keep[64] = "";
	size_t kl = sizeof(keep) - 1;
	int fd = board(INTEL_FW1);
	T_REQUIRE(fd >= 0);
	close(fd);
	CHECK_OK(sysctlbyname("debug.gpiomodel.bootdev", keep, &kl, NULL, 0));
	for (int i = 0; i < T_COUNT(rows); i++) {
		CHECK_OK(sysctlbyname("debug.gpiomodel.bootdev", NULL, NULL, rows[i].bootdev,
				      strlen(rows[i].bootdev) + 1));
		fd = board(INTEL_FW1);
		CHECKF(panel_led(fw_leds, 6) == rows[i].led6, "row %d: LED 6 %d", i,
		       panel_led(fw_leds, 6));
		close(fd);
	}
	CHECK_OK(sysctlbyname("debug.gpiomodel.bootdev", NULL, NULL, keep, strlen(keep) + 1));
}

static void case_intel_fw1(void)
{
	set_pin(1, 33, 0);
	int fd = board(INTEL_FW1);
	T_REQUIRE(fd >= 0);
	static const int init[6] = {3, 1, 0, 0, 0, 0};
	for (int n = 1; n <= 6; n++)
		CHECKF(panel_led(fw_leds, n) == init[n - 1], "LED %d at init", n);
	// Plain LEDs: the state as given, at most 3, numbers 1 to 6.
	for (uint32_t n = 1; n <= 6; n++)
		for (uint32_t s = 0; s <= 3; s++) {
			struct led_req l = {n, s};
			CHECK_OK(ioctl(fd, SET_LED, &l));
			int want = (int)s;
			if (s == 2 && fw_leds[n - 1].chip == 0)
				want = 1; // the chipset blinks at one rate
			if ((s == 1 || s == 2) && fw_leds[n - 1].chip == 1 && fw_leds[n - 1].pin < 60)
				want = 3;
			CHECKF(panel_led(fw_leds, (int)n) == want, "LED %u state %u", n, s);
		}
	struct led_req l = {1, 4};
	CHECK_ERR(ioctl(fd, SET_LED, &l), EINVAL);
	l = (struct led_req){7, 0};
	CHECK_ERR(ioctl(fd, SET_LED, &l), EINVAL);
	CHECK_ERR(ioctl(fd, GET_LED, &l), EINVAL);
	uint8_t a = 1;
	CHECK_ERR(ioctl(fd, SYSALARM_SET, &a), ENOTTY);
	// UART: bits of slot - 1 on 1:35, 1:32, 1:34; slot 0 all ones.
	static const struct pin sel[3] = {{1, 35}, {1, 32}, {1, 34}};
	static const uint8_t map[7] = {7, 0, 1, 2, 3, 4, 5};
	uart_rows(fd, sel, map, 7);
	static const struct pin resets[7] = {{1, 14}, {0, 19}, {0, 20}, {0, 21},
					     {0, 22}, {0, 23}, {0, 24}};
	reset_row(fd, 0, resets[0]);
	reset_row(fd, 6, resets[6]);
	uint8_t slot = 7;
	CHECK_ERR(ioctl(fd, RESET, &slot), EINVAL);

	// Buttons 1 (1:21) and 2 (1:22) behind the SCI pin 0:12.
	listen(fd, 0x303);
	poke(1, 0x01, 0x01, 0);
	sio_event(22);
	sci(); // no SCI-pin status: nothing looked at
	CHECK_EQ(signals, 0);
	ich_event(12);
	sci();
	CHECK_EQ(signals, 1);
	CHECK_EQ(collect(fd), 0x02);
	struct button_req b = {2, -1, -1, -1, -1};
	CHECK_OK(ioctl(fd, BUTTON, &b));
	CHECK(b.psec > 0 && b.rsec == 0);
	// The second input (1:33) going high stays pending for every collector.
	set_pin(1, 33, 1);
	sio_event(33);
	ich_event(12);
	sci();
	CHECK_EQ(collect(fd), 0x100);
	CHECK_EQ(collect(fd), 0x100);
	set_pin(1, 33, 0);
	sio_event(33);
	ich_event(12);
	sci();
	CHECK_EQ(collect(fd), 0x200);
	// The flash LED (LED 6): off at shutdown_final; a dump without a dump
	// device leaves it.
	struct led_req on = {6, 3};
	CHECK_OK(ioctl(fd, SET_LED, &on));
	board_call(4, 0x100);
	CHECK_EQ(panel_led(fw_leds, 6), 3);
	board_call(3, 0);
	CHECK_EQ(panel_led(fw_leds, 6), 0);
	power_rows(fd, fw_leds);
	static const int shut[6] = {3, 0, 0, 0, 0, 0};
	board_call(7, 0);
	for (int n = 1; n <= 6; n++)
		CHECKF(panel_led(fw_leds, n) == shut[n - 1], "LED %d at shutdown", n);
	close(fd);
}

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

// rx155's DS2502 commands hand out the memory's cache: filled here by the
// model's own read of a DS2502, then read back through "gpio".
static void case_rx155_ds2502(void)
{
	int fd = board(RX155);
	T_REQUIRE(fd >= 0);
	uint8_t in[136], *rom = in, *mem = in + 8;
	static const uint8_t id[7] = {0x09, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56};
	memcpy(rom, id, 7);
	rom[7] = crc8(rom, 7);
	for (int i = 0; i < 128; i++)
		mem[i] = (uint8_t)(i * 7 + 3);
	for (int p = 0; p < 4; p++) {
		uint16_t c = page_crc(mem + 32 * p);
		mem[32 * p + 30] = (uint8_t)c, mem[32 * p + 31] = (uint8_t)(c >> 8);
	}
	int ret[5 + 34] = {-1};
	size_t len = sizeof(ret);
	// Each slot the driver leaves interruptible costs it what an interrupt
	// would: the reads hold only when every slot runs uninterrupted.
	CHECK_OK(set_int("debug.gpiomodel.ow_irq_us", 100));
	if (sysctlbyname("debug.gpiomodel.ds2502", NULL, NULL, in, sizeof(in)) != 0 ||
	    sysctlbyname("debug.gpiomodel.ds2502", ret, &len, NULL, 0) != 0)
		t_fail(__FILE__, __LINE__, "ds2502: %s", strerror(errno));
	CHECK_OK(set_int("debug.gpiomodel.ow_irq_us", 0));
	T_REQUIRE(ret[0] == 0);
	CHECK_EQ(ret[4], 0); // the saved read
	uint8_t back[128];
	memset(back, 0, sizeof(back));
	CHECK_OK(ioctl(fd, 0xC0087009u, back));
	CHECK(memcmp(back, rom, 8) == 0);
	memset(back, 0, sizeof(back));
	CHECK_OK(ioctl(fd, 0xC080700Au, back));
	CHECK(memcmp(back, mem, 128) == 0);
	close(fd);
	fd = board(R61X5);
	CHECK_ERR(ioctl(fd, 0xC0087009u, back), ENOTTY); // rx155 only
	close(fd);
}

// rx155's DS2432 ROM command on its 1-wire pin (chipset pin 24): the
// model's DS2432 armed there hands over its ROM id, checked by its CRC;
// a corrupted id is EIO; other boards do not know the command. The
// program boots on guest time that follows the instruction count
// (tests/system/run.py), so no pulse is stretched by the host: one run.
struct ds2432_rom_req {
	uint32_t unused0, unused1, addr, bus, unused2;
	uint8_t rom[8];
};

static int rx155_rom(int fd, struct ds2432_rom_req *rec, int *cmd)
{
	memset(rec, 0, sizeof(*rec));
	if (set_int("debug.gpiomodel.ow_arm", 24) != 0)
		t_fail(__FILE__, __LINE__, "ow_arm: %s", strerror(errno));
	set_int("debug.gpiomodel.ow_irq_us", 100); // as in the DS2502 case
	int rc = ioctl(fd, 0xC01C700Bu, rec) == 0 ? 0 : errno;
	set_int("debug.gpiomodel.ow_irq_us", 0);
	size_t len = sizeof(*cmd);
	sysctlbyname("debug.gpiomodel.ow_arm", cmd, &len, NULL, 0);
	set_int("debug.gpiomodel.ow_arm", 0);
	return rc;
}

static void case_rx155_ds2432(void)
{
	T_REQUIRE(sizeof(struct ds2432_rom_req) == 28);
	int fd = board(RX155);
	T_REQUIRE(fd >= 0);
	uint8_t in[136];
	static const uint8_t id[7] = {0x33, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76};
	memcpy(in, id, 7);
	in[7] = crc8(in, 7);
	memset(in + 8, 0x5C, 128);
	CHECK_OK(sysctlbyname("debug.gpiomodel.ds2432", NULL, NULL, in, sizeof(in)));
	struct ds2432_rom_req rec;
	int cmd = 0;
	CHECK_EQ(rx155_rom(fd, &rec, &cmd), 0);
	CHECK(memcmp(rec.rom, in, 8) == 0);
	CHECK_EQ(cmd, 0x33); // read ROM
	in[3] ^= 0x10;
	CHECK_OK(sysctlbyname("debug.gpiomodel.ds2432", NULL, NULL, in, sizeof(in)));
	CHECK_EQ(rx155_rom(fd, &rec, &cmd), EIO);
	close(fd);
	fd = board(R61X5);
	CHECK_ERR(ioctl(fd, 0xC01C700Bu, &rec), ENOTTY); // rx155 only
	close(fd);
}

static void case_celestica_fw1(void)
{
	int fd = board(CELESTICA_FW1);
	T_REQUIRE(fd >= 0);
	uint8_t slot = 0;
	CHECK_ERR(ioctl(fd, UART, &slot), ENOTTY);
	reset_row(fd, 0, (struct pin){0, 19});
	slot = 1;
	CHECK_ERR(ioctl(fd, RESET, &slot), EINVAL);
	struct led_req l = {6, 3};
	CHECK_ERR(ioctl(fd, SET_LED, &l), EINVAL); // absent
	CHECK_ERR(ioctl(fd, GET_LED, &l), EINVAL);
	l.led = 3;
	CHECK_OK(ioctl(fd, SET_LED, &l));
	CHECK_EQ(regs().sio[93] & 3, 3);
	struct button_req b = {2, 0, 0, 0, 0};
	CHECK_ERR(ioctl(fd, BUTTON, &b), EINVAL); // no pin for button 2
	close(fd);
}

// The removable CompactFlash slot: the card is QEMU's disk on the
// secondary channel (ata1 master), which stays in place; the detect pin
// of the model tells insertion and removal, and the channel is seen
// attached or detached through /dev/ata's device list.
#define CF_SERVICE 0x20007008u
#define IOCATADEVICES 0xc4446105UL

struct ata_devices_rec {
	int channel;
	char name[2][32];
	unsigned char params[2][512];
};
_Static_assert(sizeof(struct ata_devices_rec) == 1092, "device list");

// 1 when ata1 lists a master device, 0 when not (or the channel is gone).
static int cf_attached(void)
{
	int fd = open("/dev/ata", O_RDWR);
	if (fd < 0)
		t_fail(__FILE__, __LINE__, "/dev/ata: %s", strerror(errno));
	struct ata_devices_rec d;
	memset(&d, 0, sizeof(d));
	d.channel = 1;
	int rc = ioctl(fd, IOCATADEVICES, &d);
	close(fd);
	return rc == 0 && d.name[0][0] != '\0';
}

static int cf_detached(void) { return !cf_attached(); }

static int msg_count(const char *text)
{
	static char buf[65536];
	size_t len = sizeof(buf) - 1;
	if (sysctlbyname("kern.msgbuf", buf, &len, NULL, 0) != 0)
		return -1;
	size_t n = strlen(text);
	int found = 0;
	for (size_t i = 0; i + n <= len; i++)
		if (memcmp(buf + i, text, n) == 0)
			found++;
	return found;
}

static const char cf_in[] = "Removable Compact Flash inserted";
static const char cf_out[] = "Removable Compact Flash removed";
static const char cf_err[] = "Removable Compact Flash: error while probing, please make "
			     "sure the card is inserted properly";
static const char cf_spurious[] =
    "r61x5_gpio_sci_handle: spurious removable-flash insertion/removal event";

// The IDE function's I/O configuration as the slot code first wrote it
// (0x54; bit 18 floats the secondary channel, bits 18 and 19 clear are
// normal operation); -1 none since the last clear.
static int ide_mode(void)
{
	int v = -1;
	size_t len = sizeof(v);
	if (sysctlbyname("debug.gpiomodel.ide_mode", &v, &len, NULL, 0) != 0)
		t_fail(__FILE__, __LINE__, "ide_mode: %s", strerror(errno));
	return v;
}

static int ide_mode_written(void) { return ide_mode() != -1; }

// r61x5: the detect input is chipset pin 7; each SCI that it raised flips
// the slot's state; the service ioctl debounces, probes and acts.
static void case_cf_r61x5(void)
{
	T_REQUIRE(cf_attached());
	int klog = open("/dev/klog", O_RDONLY | O_NONBLOCK); // warnings reach the buffer
	poke(1, 0x2A, 0x80, 0);
	poke(1, 0x2E, 0x80, 0);
	int fd = board(R61X5); // no pending detect event: a card in the slot
	T_REQUIRE(fd >= 0);
	// The start-up enabled the detect input's event (ACPI +0x2E bit 7).
	CHECK_EQ((regs().acpi[0x2E] >> 7) & 1, 1);
	CHECK_OK(set_int("kern.msgbuf_clear", 1));
	listen(fd, 0x60);
	// Removal.
	ich_event(7);
	sci();
	CHECK_EQ(signals, 1);
	CHECK_EQ(collect(fd), 0x40);
	CHECK_EQ((regs().acpi[0x2A] >> 7) & 1, 0); // the handler cleared it
	CHECK(cf_attached()); // nothing done before the service call
	CHECK_OK(ioctl(fd, CF_SERVICE));
	CHECK(cf_detached());
	CHECK_EQ(msg_count(cf_out), 1);
	CHECK_OK(ioctl(fd, CF_SERVICE)); // nothing pending: nothing done
	CHECK_EQ(msg_count(cf_out), 1);
	// Insertion: the debounce finds the input quiet, the channel attaches.
	ich_event(7);
	sci();
	CHECK_EQ(signals, 2);
	CHECK_EQ(collect(fd), 0x20);
	CHECK(cf_detached());
	CHECK_OK(set_int("debug.gpiomodel.ide_mode", -1));
	CHECK_OK(ioctl(fd, CF_SERVICE));
	CHECK(cf_attached());
	CHECK_EQ(msg_count(cf_in), 1);
	CHECK(ide_mode() != -1 && (ide_mode() & (3 << 18)) == 0); // normal operation
	// An SCI the detect input did not raise.
	int spurious = msg_count(cf_spurious);
	sci();
	CHECK_EQ(msg_count(cf_spurious), spurious + 1);
	// A card that keeps bouncing: ten debounce rounds each probe the
	// channel (QEMU's disk answers), then the error and the power-button
	// SCI re-armed; the channel is left as it was.
	ich_event(7);
	sci(); // state: empty, removal pending
	CHECK_EQ(collect(fd), 0x40);
	ich_event(7);
	CHECK_OK(set_int("debug.gpiomodel.bounce", 7 << 16 | 10));
	poke(1, 0x02, 0xFF, 1);
	CHECK_OK(ioctl(fd, CF_SERVICE));
	CHECK_EQ(msg_count(cf_err), 1);
	CHECK_EQ(msg_count(cf_out), 1);
	struct gpio_regs g = regs();
	CHECK_EQ((g.acpi[0x2A] >> 7) & 1, 0); // the last clear held
	CHECK_EQ(g.acpi[0x02], 0);            // power button only
	CHECK_EQ(g.acpi[0x03] & 1, 1);
	CHECK(cf_attached());
	// Fewer bounces than ten: the card is found and stays.
	ich_event(7);
	sci(); // state: the debounce above left "present"; removal pending
	ich_event(7);
	CHECK_OK(set_int("debug.gpiomodel.bounce", 7 << 16 | 3));
	CHECK_OK(ioctl(fd, CF_SERVICE));
	CHECK_EQ(msg_count(cf_err), 1);
	CHECK_EQ(msg_count(cf_in), 2);
	CHECK(cf_attached());
	CHECK_OK(set_int("debug.gpiomodel.bounce", 0));
	// A card bouncing into an empty slot: the probe finds the detached
	// channel without its record and the insertion ends in the error.
	ich_event(7);
	sci();
	CHECK_OK(ioctl(fd, CF_SERVICE));
	T_REQUIRE(cf_detached());
	ich_event(7);
	sci(); // insertion pending
	ich_event(7);
	CHECK_OK(ioctl(fd, CF_SERVICE));
	CHECK_EQ(msg_count("Removable Compact Flash: ata1 channel not found"), 1);
	CHECK_EQ(msg_count(cf_err), 2);
	CHECK(cf_detached());
	// Out and in again: the insertion pending alone, the channel back.
	ich_event(7);
	sci();
	ich_event(7);
	sci();
	CHECK(collect(fd) & 0x20); // the node keeps both; the board only the last
	CHECK_OK(ioctl(fd, CF_SERVICE));
	CHECK(cf_attached());
	if (klog >= 0)
		close(klog);
	close(fd);
}

// fenwald: the detect input is super-I/O pin 10 (its level: 1 empty);
// a removal is acted on from a task at once, an insertion on the call.
static void case_cf_fenwald(void)
{
	T_REQUIRE(cf_attached());
	set_pin(1, 33, 0);
	set_pin(1, 10, 0);
	int fd = board(INTEL_FW1);
	T_REQUIRE(fd >= 0);
	CHECK_OK(set_int("kern.msgbuf_clear", 1));
	listen(fd, 0x60);
	set_pin(1, 13, 1);
	set_pin(1, 10, 1);
	CHECK_OK(set_int("debug.gpiomodel.ide_mode", -1));
	sio_event(10);
	ich_event(12);
	sci();
	CHECK_EQ(signals, 1);
	CHECK(wait_until(cf_detached));
	CHECK(wait_until(ide_mode_written));
	CHECK_EQ((ide_mode() >> 18) & 1, 1); // the secondary channel floated
	CHECK_EQ(msg_count(cf_out), 1);
	CHECK_EQ(now_level(1, 13), 0); // slot power off
	CHECK_EQ(now_led(0, 25), 0);   // LED 6
	CHECK_EQ(collect(fd), 0x40);
	CHECK_OK(ioctl(fd, CF_SERVICE));
	CHECK_EQ(msg_count(cf_out), 1);
	// Insertion: acted on when asked.
	set_pin(1, 10, 0);
	sio_event(10);
	ich_event(12);
	sci();
	CHECK_EQ(signals, 2);
	CHECK_EQ(collect(fd), 0x20);
	CHECK(cf_detached());
	CHECK_OK(set_int("debug.gpiomodel.ide_mode", -1));
	CHECK_OK(ioctl(fd, CF_SERVICE));
	CHECK(cf_attached());
	CHECK_EQ(ide_mode() & (3 << 18), 0); // back to normal operation
	CHECK_EQ(now_level(1, 13), 1);
	CHECK_EQ(msg_count(cf_in), 1);
	// Starting with an empty slot: no message, nothing detached, the slot
	// unpowered.
	set_pin(1, 10, 1);
	close(fd);
	fd = board(INTEL_FW1);
	T_REQUIRE(fd >= 0);
	CHECK_EQ(msg_count(cf_out), 1);
	CHECK(cf_attached());
	CHECK_EQ(now_level(1, 13), 0);
	CHECK_EQ(now_led(0, 25), 0);
	// An insertion from there brings the power back.
	set_pin(1, 10, 0);
	sio_event(10);
	ich_event(12);
	sci();
	CHECK_OK(ioctl(fd, CF_SERVICE));
	CHECK_EQ(now_level(1, 13), 1);
	CHECK(cf_attached());
	close(fd);
}

// The timings an insertion copies on QEMU's PIIX3 IDE function (0:1.1):
// the primary's (0x40) into the secondary's (0x42); a primary reading 0
// gives 0xE307 when the record's flag 0x80000 is set, else 0 is copied
// (the model keeps the first write to 0x42: the disk's own set-up follows).
struct pci_io {
	uint8_t bus, slot, func, pad;
	uint32_t reg, width, data;
};

static uint32_t ide_cfg(int pci, uint32_t reg, int write, uint32_t v)
{
	struct pci_io io = {0, 1, 1, 0, reg, 2, v};
	if (ioctl(pci, write ? 0xc0107003UL : 0xc0107002UL, &io) != 0)
		t_fail(__FILE__, __LINE__, "pci %s 0x%x: %s", write ? "write" : "read", reg,
		       strerror(errno));
	return io.data;
}

static void case_cf_timing(void)
{
	int pci = open("/dev/pci", O_RDWR);
	T_REQUIRE(pci >= 0);
	T_REQUIRE(cf_attached());
	poke(1, 0x2A, 0x80, 0);
	int fd = board(R61X5);
	T_REQUIRE(fd >= 0);
	uint32_t t0 = ide_cfg(pci, 0x40, 0, 0), s0 = ide_cfg(pci, 0x42, 0, 0);
	static const struct {
		int flag;
		uint32_t primary, want;
	} rows[] = {{1, 0, 0xE307}, {2, 0, 0}, {1, 0xA307, 0xA307}};
	for (int i = 0; i < T_COUNT(rows); i++) {
		ich_event(7);
		sci();
		CHECK_OK(ioctl(fd, CF_SERVICE)); // removed
		T_REQUIRE(cf_detached());
		CHECK_OK(set_int("debug.gpiomodel.cf_flag", rows[i].flag));
		ide_cfg(pci, 0x42, 1, 0x1234);
		ide_cfg(pci, 0x40, 1, rows[i].primary);
		CHECK_OK(set_int("debug.gpiomodel.ide_timing", -1));
		ich_event(7);
		sci();
		CHECK_OK(ioctl(fd, CF_SERVICE)); // inserted
		ide_cfg(pci, 0x40, 1, t0);
		CHECK_OK(set_int("debug.gpiomodel.cf_flag", 0));
		// The first write is the copy (the disk's own set-up comes later).
		int sec = -2;
		size_t sl = sizeof(sec);
		CHECK_OK(sysctlbyname("debug.gpiomodel.ide_timing", &sec, &sl, NULL, 0));
		CHECKF(sec == (int)rows[i].want, "row %d: secondary timing 0x%x", i, sec);
		CHECK(cf_attached());
	}
	ide_cfg(pci, 0x42, 1, s0);
	close(fd);
	close(pci);
}

// A machine without the ATA controller (tests/system/cf_boot.py boots
// q35 with its SATA function off and leaves /etc/cf_noata; this case alone
// runs there; ata1 is the static hints' empty ISA channel): a removal
// finds no controller and says so; a bouncing insertion probes ata1 ten
// times, reads a floating bus (no card) and ends in the probing error; the
// fenwald's insertion stops without a message.
static void case_cf_no_ata(void)
{
	struct stat sb;
	if (stat("/etc/cf_noata", &sb) != 0) {
		printf("gpioboard: the machine has its ATA controller, cf_no_ata not checked\n");
		return;
	}
	int klog = open("/dev/klog", O_RDONLY | O_NONBLOCK);
	close(board(0)); // the model loaded
	poke(1, 0x2A, 0x80, 0);
	int fd = board(R61X5); // a card in the slot
	T_REQUIRE(fd >= 0);
	CHECK_OK(set_int("kern.msgbuf_clear", 1));
	ich_event(7);
	sci(); // removal pending
	CHECK_OK(ioctl(fd, CF_SERVICE));
	CHECK_EQ(msg_count(cf_out), 1);
	CHECK_EQ(msg_count("Removable Compact Flash: ata controller not found"), 1);
	ich_event(7);
	sci(); // insertion pending
	ich_event(7);
	CHECK_OK(set_int("debug.gpiomodel.bounce", 7 << 16 | 20));
	CHECK_OK(ioctl(fd, CF_SERVICE));
	CHECK_OK(set_int("debug.gpiomodel.bounce", 0));
	CHECK_EQ(msg_count(cf_err), 1);
	CHECK_EQ(msg_count(cf_in), 0);
	close(fd);
	// The fenwald: the insertion is announced, then nothing to attach.
	set_pin(1, 10, 1);
	fd = board(INTEL_FW1);
	T_REQUIRE(fd >= 0);
	CHECK_OK(set_int("kern.msgbuf_clear", 1));
	set_pin(1, 10, 0);
	sio_event(10);
	ich_event(12);
	sci();
	CHECK_OK(ioctl(fd, CF_SERVICE));
	CHECK_EQ(msg_count(cf_in), 1);
	CHECK_EQ(msg_count("Removable Compact Flash: a"), 0); // no class or unit line
	close(fd);
	if (klog >= 0)
		close(klog);
}

// Soft power-off on the chipset model (its ACPI block, typed from the
// register map: +0x2E/+0x2F the input enables, +5 bits 2-4 the sleep type,
// bit 5 sleep enable): only with the power-off flag 0x4000; the chipset's
// own first disables every input event; Kontron's runs the same steps.
static void case_power_off(void)
{
	int fd = board(KONTRON);
	T_REQUIRE(fd >= 0);
	static const struct {
		int which, howto, off;
	} rows[] = {{8, 0x0008, 0}, {8, 0x4008, 1}, {9, 0x0008, 0}, {9, 0x4008, 1}};
	CHECK_OK(set_int("kern.msgbuf_clear", 1));
	struct gpio_regs keep = regs();
	for (int i = 0; i < T_COUNT(rows); i++) {
		poke(1, 0x2E, 0x18, 1); // two inputs enabled
		poke(1, 0x2F, 0x01, 1);
		poke(1, 0x05, 0x3C, 0); // sleep type and enable clear
		poke(1, 0x05, 0x02, 1); // a neighbouring bit that must stay
		int said = msg_count("The operating system has halted.");
		board_call(rows[i].which, rows[i].howto);
		struct gpio_regs g = regs();
		int slp = (g.acpi[0x05] >> 2) & 7, en = (g.acpi[0x05] >> 5) & 1;
		CHECKF(slp == (rows[i].off ? 7 : 0) && en == rows[i].off && (g.acpi[0x05] & 0x02),
		       "row %d: +5 holds 0x%02x", i, g.acpi[0x05]);
		int disabled = g.acpi[0x2E] == 0 && g.acpi[0x2F] == 0;
		CHECKF(disabled == (rows[i].off && rows[i].which == 8), "row %d: enables 0x%02x 0x%02x",
		       i, g.acpi[0x2E], g.acpi[0x2F]);
		CHECKF(msg_count("The operating system has halted.") == said + rows[i].off, "row %d", i);
	}
	poke(1, 0x05, 0x3E, 0);
	poke(1, 0x05, keep.acpi[0x05] & 0x3E, 1);
	for (int r = 0x2E; r <= 0x2F; r++) {
		poke(1, r, 0xFF, 0);
		poke(1, r, keep.acpi[r], 1);
	}
	close(fd);
}

// A pin's configuration as the chips hold it, typed from their register
// maps: chipset usage +0x00, direction +0x04 (1 input), polarity +0x2C and
// the input-event enable at ACPI +0x2E; super-I/O configuration byte at
// base + 35 + S + bit (bit 0 input, bit 1 inverted, bits 2-3 function) and
// the event enable at base + 10 + group.
struct pincfg {
	int in, gpio, inv, fn, en, st;
};

static struct pincfg pin_cfg(const struct gpio_regs *g, int chip, int pin)
{
	struct pincfg c = {0, 0, 0, 0, 0, 0};
	if (chip == 0) {
		c.gpio = (g->gpio[0x00 + pin / 8] >> (pin % 8)) & 1;
		c.in = (g->gpio[0x04 + pin / 8] >> (pin % 8)) & 1;
		c.inv = (g->gpio[0x2C + pin / 8] >> (pin % 8)) & 1;
		c.en = pin < 16 ? (g->acpi[0x2E + pin / 8] >> (pin % 8)) & 1 : 0;
		c.st = pin < 16 ? (g->acpi[0x2A + pin / 8] >> (pin % 8)) & 1 : 0;
		return c;
	}
	static const int count[6] = {8, 8, 8, 4, 8, 2};
	int grp = pin / 10, s = 0;
	for (int i = 1; i < grp; i++)
		s += count[i - 1];
	uint8_t b = g->sio[35 + s + pin % 10];
	c.in = b & 1, c.inv = (b >> 1) & 1, c.fn = (b >> 2) & 3;
	c.en = (g->sio[10 + grp] >> (pin % 10)) & 1;
	c.st = (g->sio[4 + grp] >> (pin % 10)) & 1;
	return c;
}

// The opposite of every setting the inits make, so that each one shows.
static void pins_preset(int inv)
{
	for (int off = 0x00; off < 0x08; off++) {
		poke(0, off, 0xFF, 0); // native, outputs
		poke(0, 0x2C + (off & 3), 0xFF, inv);
	}
	for (int off = 35; off < 35 + 38; off++) {
		poke(2, off, 0x0F, 0);
		poke(2, off, inv ? 0x02 : 0x0D, 1);
	}
	for (int grp = 1; grp <= 4; grp++)
		poke(2, 10 + grp, 0xFF, 1); // event enables the inits turn off
}

// Pin set-up of the r61x5 and Intel fenwald inits and their wake-up
// steps, from the boards' pin tables: inputs and outputs, GPIO or LED
// function, polarity, and which inputs raise events. -1: not looked at.
static void case_board_pin_setup(void)
{
	static const struct {
		int board, chip, pin, in, gpio, inv, fn, en, st;
	} rows[] = {
		// r61x5: button 1:21 (function 3), SCI 0:13, flash detect 0:7 (empty
		// slot: inverted), outputs, LEDs (25, 28 and 22 not inverted), slot
		// reset 0:23, UART select 1:14, its extension 1:13.
		{R61X5, 1, 21, 1, -1, 1, 2, 1, 0},  {R61X5, 0, 13, 1, 1, 1, -1, 1, -1},
		{R61X5, 0, 8, 1, 1, -1, -1, -1, -1}, {R61X5, 0, 7, 1, 1, 1, -1, 1, 0},
		{R61X5, 0, 16, 0, 1, -1, -1, -1, -1}, {R61X5, 1, 11, 0, -1, -1, 0, 0, -1},
		{R61X5, 0, 19, 0, 1, 1, -1, -1, -1}, {R61X5, 0, 25, 0, 1, 0, -1, -1, -1},
		{R61X5, 0, 28, 0, 1, 0, -1, -1, -1}, {R61X5, 1, 22, 0, -1, 0, 0, -1, -1},
		{R61X5, 1, 23, 0, -1, 1, 0, -1, -1}, {R61X5, 0, 23, 0, 1, -1, -1, -1, -1},
		{R61X5, 1, 14, 0, -1, -1, 0, -1, -1}, {R61X5, 1, 13, 0, -1, -1, 0, -1, -1},
		// Intel fenwald: buttons 1:21 and 1:22, monitored inputs 1:10 and
		// 1:33 (low: not inverted), SCI 0:12, LEDs in their LED function
		// (1:60 and 1:61 the super-I/O's LED function), flash power 1:13,
		// slot reset 1:14 and 0:19, UART select 1:35.
		{INTEL_FW1, 1, 21, 1, -1, -1, 2, 1, -1}, {INTEL_FW1, 1, 22, 1, -1, -1, 2, 1, -1},
		{INTEL_FW1, 1, 10, 1, -1, 0, 0, 1, -1},  {INTEL_FW1, 1, 33, 1, -1, 0, 0, 1, -1},
		{INTEL_FW1, 0, 12, 1, 1, 1, -1, 1, -1},  {INTEL_FW1, 0, 28, 0, 1, -1, -1, -1, -1},
		{INTEL_FW1, 1, 41, 0, -1, -1, 0, 0, -1}, {INTEL_FW1, 1, 60, 0, -1, -1, 1, -1, -1},
		{INTEL_FW1, 1, 13, 0, -1, -1, 0, -1, -1}, {INTEL_FW1, 1, 14, 0, -1, -1, 0, -1, -1},
		{INTEL_FW1, 0, 19, 0, 1, -1, -1, -1, -1}, {INTEL_FW1, 1, 35, 0, -1, -1, 0, -1, -1},
		// rx155: the 1-wire line 0:24 an output, not inverted; LEDs 25, 27
		// and 28 not inverted, 1:16 inverted; button 0:7.
		{RX155, 0, 24, 0, 1, 0, -1, -1, -1},  {RX155, 0, 25, 0, 1, 0, -1, -1, -1},
		{RX155, 0, 27, 0, 1, 0, -1, -1, -1},  {RX155, 0, 28, 0, 1, 0, -1, -1, -1},
		{RX155, 1, 16, 0, -1, 1, 0, -1, -1},  {RX155, 0, 7, 1, 1, 1, -1, 1, -1},
		// Celestica fenwald: SCI 0:13, 1:17 an input, LEDs in their LED
		// function, slot reset 0:19.
		{CELESTICA_FW1, 0, 13, 1, 1, 1, -1, 1, -1}, {CELESTICA_FW1, 1, 17, 1, -1, -1, 0, -1, -1},
		{CELESTICA_FW1, 1, 60, 0, -1, -1, 1, -1, -1}, {CELESTICA_FW1, 0, 19, 0, 1, -1, -1, -1, -1},
	};
	for (int pass = 0; pass < 2; pass++)
		for (int b = R61X5; b <= CELESTICA_FW1; b++) {
			pins_preset(pass);
			if (b == R61X5) {
				sio_event(21);  // pending before the init
				ich_event(7);   // the flash slot empty
				set_pin(1, 13, 1);
			}
			poke(0, 0x0C, 0x80, pass == 0); // 0:7 high: the flash slot empty
			poke(2, 74 + 1, 0x01, 0);       // 1:10 low
			poke(2, 74 + 3, 0x08, 0);       // 1:33 low
			poke(1, 0x2E, 0xFF, 0);
			poke(1, 0x2F, 0xFF, 0);
			poke(1, 0x03, 0x01, 0);
			poke(1, 0x04, 0x01, 0);
			close(board(b));
			struct gpio_regs g = regs();
			CHECKF((g.acpi[0x03] & 1) && (g.acpi[0x04] & 1), "board %d: power button", b);
			if (b == R61X5) // the UART extension starts low
				CHECK_EQ(level(&g, 1, 13), 0);
			for (int i = 0; i < T_COUNT(rows); i++) {
				if (rows[i].board != b)
					continue;
				struct pincfg c = pin_cfg(&g, rows[i].chip, rows[i].pin);
				int ok = (rows[i].in < 0 || c.in == rows[i].in) &&
					 (rows[i].gpio < 0 || c.gpio == rows[i].gpio) &&
					 (rows[i].inv < 0 || c.inv == rows[i].inv) &&
					 (rows[i].fn < 0 || c.fn == rows[i].fn) &&
					 (rows[i].en < 0 || c.en == rows[i].en) &&
					 (rows[i].st < 0 || c.st == rows[i].st);
				CHECKF(ok, "pass %d row %d (%d:%d): in %d gpio %d inv %d fn %d en %d", pass,
				       i, rows[i].chip, rows[i].pin, c.in, c.gpio, c.inv, c.fn, c.en);
			}
		}
	pins_preset(0);
	close(board(R61X5));
}

// Events on the r61x5 panel: button 1 flips its polarity to see the
// release and clears its own status and the SCI pin's; the power button's
// record carries the press time; LEDs 4 and 5 light one at a time. On the
// Intel fenwald board a monitored input's polarity follows its level.
static void case_panel_events(void)
{
	int fd = board(R61X5);
	T_REQUIRE(fd >= 0);
	listen(fd, 0x81);
	sio_event(21);
	ich_event(13);
	sci();
	struct gpio_regs g = regs();
	CHECK_EQ(pin_cfg(&g, 1, 21).inv, 0); // pressed: now waits for the release
	CHECK_EQ((g.sio[4 + 2] >> 1) & 1, 0);
	CHECK_EQ((g.acpi[0x2B] >> 5) & 1, 0);
	sio_event(21);
	ich_event(13);
	sci();
	g = regs();
	CHECK_EQ(pin_cfg(&g, 1, 21).inv, 1);
	struct button_req b = {1, 0, 0, 0, 0};
	CHECK_OK(ioctl(fd, BUTTON, &b));
	CHECK(b.psec > 0 && b.rsec > 0);
	press_power();
	sci();
	struct button_req p = {3, 0, 0, 0, 0};
	CHECK_OK(ioctl(fd, BUTTON, &p));
	CHECK(p.psec > 0 && p.psec == p.rsec);
	(void)collect(fd);
	struct led_req l5 = {5, 3}, l4 = {4, 3};
	CHECK_OK(ioctl(fd, SET_LED, &l5));
	CHECK_EQ(now_led(0, 18), 3);
	CHECK_OK(ioctl(fd, SET_LED, &l4));
	CHECK_EQ(now_led(0, 19), 3);
	CHECK_EQ(now_led(0, 18), 0);
	l4.state = 0;
	CHECK_OK(ioctl(fd, SET_LED, &l4));
	listen(fd, 0);
	close(fd);
	fd = board(INTEL_FW1);
	T_REQUIRE(fd >= 0);
	for (int high = 1; high >= 0; high--) {
		set_pin(1, 33, high);
		sio_event(33);
		ich_event(12);
		sci();
		g = regs();
		CHECKF(pin_cfg(&g, 1, 33).inv == high, "1:33 %s", high ? "high" : "low");
		CHECK_EQ(pin_cfg(&g, 0, 12).st, 0);
		CHECK_EQ((g.sio[4 + 3] >> 3) & 1, 0);
	}
	close(fd);
}

// Registers the Kontron and Emerson code writes, each set up first to
// show the write: the Kontron init leaves only the power button on the
// SCI; its power-off hook turns the LED off (state 3 on the inverted pin);
// Emerson's init and its SCI handler clear pending input events in all
// four bytes at ACPI +0x20; an unknown Emerson command is ENOTTY.
static void case_board_register_writes(void)
{
	poke(1, 0x02, 0xFF, 1);
	poke(1, 0x03, 0x01, 0);
	poke(1, 0x04, 0x01, 0);
	int fd = board(KONTRON);
	T_REQUIRE(fd >= 0);
	struct gpio_regs g = regs();
	CHECK(g.acpi[0x02] == 0 && (g.acpi[0x03] & 1) && (g.acpi[0x04] & 1));
	struct led_req l = {1, 3};
	CHECK_OK(ioctl(fd, SET_LED, &l));
	g = regs();
	CHECK_EQ(led_of(&g, 0, 19), 0);
	board_call(9, 0x0008);
	g = regs();
	CHECK_EQ(led_of(&g, 0, 19), 3);
	close(fd);
	poke(0, 0x0D, 0x04, 1); // the Emerson button released
	poke(1, 0x22, 0x80, 1);
	fd = emerson_fd();
	T_REQUIRE(fd >= 0);
	CHECK_EQ(regs().acpi[0x22], 0);
	poke(1, 0x23, 0x40, 1);
	emerson_button(1);
	CHECK_EQ(regs().acpi[0x23], 0);
	emerson_button(0);
	uint32_t w = 0;
	CHECK_ERR(ioctl(fd, 0xC0047099u, &w), ENOTTY);
	close(fd);
}

// Signal numbers a registration takes: 1 to 31; and the places the
// board drivers' handlers take on their event lists.
static void case_signals_and_handlers(void)
{
	int fd = board(KONTRON);
	T_REQUIRE(fd >= 0);
	static const struct {
		uint32_t signo;
		int err;
	} rows[] = {{0, EINVAL}, {1, 0}, {31, 0}, {32, EINVAL}};
	for (int i = 0; i < T_COUNT(rows); i++) {
		struct sig_req r = {0x80, rows[i].signo};
		int rc = ioctl(fd, REGISTER, &r);
		CHECKF(rows[i].err ? rc == -1 && errno == rows[i].err : rc == 0, "row %d: %d %s", i,
		       rc, strerror(errno));
	}
	struct sig_req off = {0, SIGUSR1}; // a mask that no event meets
	CHECK_OK(ioctl(fd, REGISTER, &off));
	close(fd);
	close(board(EMERSON));
	close(board(INTEL_FW1));
	int prio[11];
	size_t len = sizeof(prio);
	CHECK_OK(sysctlbyname("debug.gpiomodel.handlers", prio, &len, NULL, 0));
	static const struct {
		int row, prio;
	} want[] = {{1, 20000}, {2, 10000}, {3, 10000}, {4, 10000},
		    {8, 0},     {9, 0},     {10, 20000}};
	for (int i = 0; i < T_COUNT(want); i++)
		CHECKF(prio[want[i].row] == want[i].prio, "row %d: %d", want[i].row,
		       prio[want[i].row]);
}

// Last: no board driver answers any more.
static void case_none(void)
{
	int fd = board(0);
	T_REQUIRE(fd >= 0);
	uint32_t w = 0;
	CHECK_OK(ioctl(fd, 0xC0047005u, &w));
	close(fd);
}

static const struct t_case cases[] = {
	{"registration", case_registration},
	{"kontron", case_kontron},
	{"kontron_q7", case_kontron_q7},
	{"emerson_short", case_emerson_short},
	{"emerson_released_before_timer", case_emerson_released_before_timer},
	{"emerson_hold_signal", case_emerson_hold_signal},
	{"emerson_hold_halt", case_emerson_hold_halt},
	{"r61x5", case_r61x5},
	{"rx155", case_rx155},
	{"rx155_ds2502", case_rx155_ds2502},
	{"rx155_ds2432", case_rx155_ds2432},
	{"intel_fw1", case_intel_fw1},
	{"intel_fw1_cf_boot", case_intel_fw1_cf_boot},
	{"celestica_fw1", case_celestica_fw1},
	{"cf_r61x5", case_cf_r61x5},
	{"cf_fenwald", case_cf_fenwald},
	{"cf_timing", case_cf_timing},
	{"cf_no_ata", case_cf_no_ata},
	{"power_off", case_power_off},
	{"board_pin_setup", case_board_pin_setup},
	{"panel_events", case_panel_events},
	{"board_register_writes", case_board_register_writes},
	{"signals_and_handlers", case_signals_and_handlers},
	{"none", case_none},
};

int main(int argc, char **argv)
{
	struct stat sb;
	if (stat("/etc/cf_noata", &sb) == 0) { // the machine without ATA: that case alone
		char *only[] = {argv[0], "cf_no_ata", NULL};
		return t_main(2, only, cases, T_COUNT(cases));
	}
	return t_main(argc, argv, cases, T_COUNT(cases));
}
