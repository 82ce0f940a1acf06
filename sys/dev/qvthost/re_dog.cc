// The watchdogs: the board's hardware timer and the soft countdown in
// the statistics clock, both re-armed through one hook, `dogreset`.

#include "dev/qvthost/re_info.h"

#include "i386/include/cpufunc.h"
#include "i386/include/pmap_consts.h"

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/reboot.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/watchdog.h"

extern "C" {

// Starts as the routine that prints an error but still runs the soft countdown; a board's drvinit
// replaces it.
void (*dogreset)(int) = no_dogreset;
// The last non-zero time given, in seconds. A stop through soft_dogreset leaves it alone, so a
// later -1 starts again with the same time.
int lastdogtime = 180;
int stime = 180;
int induce_watchdog_timeout;
struct ipmi_wdog_ops *re_ipmi_wdog;

const struct re_dog_period re_10_dog_periods[] = {
	{5, 0x04}, {18, 0x05}, {73, 0x06}, {291, 0x07}, {0, 0}};
const struct re_dog_period re_20_dog_periods[] = {
	{4, 0x4f}, {16, 0x5f}, {66, 0x6f}, {266, 0x7f}, {0, 0}};
const struct re_dog_period re_30_dog_periods[] = {
	{4, 0x08}, {16, 0x0a}, {64, 0x0c}, {257, 0x0e}, {0, 0}};
const struct re_dog_period kontron_dog_periods[] = {
	{1, 0x30}, {4, 0x40}, {16, 0x50}, {65, 0x60}, {262, 0x70}, {0, 0}};
const struct re_dog_period kontron524_dog_periods[] = {
	{1, 0x30}, {4, 0x40}, {16, 0x50}, {65, 0x60}, {524, 0x70}, {0, 0}};

// Picks the first period strictly longer than `t`: in the re_10 table 180 gives 0x07 (291 s), and
// 18 gives 0x06 (73 s) because 18 itself is not longer. Past the end the last code is used, so 300
// also gets 0x07. The table needs at least one row before its zero row, as `r[-1]` is read.
uint8_t re_dog_code(const struct re_dog_period *table, int t)
{
	const struct re_dog_period *r = table;
	for (; r->seconds != 0; r++)
		if (r->seconds > t)
			return r->code;
	return r[-1].code;
}

// Statistics ticks per second; before the clocks start the statistics
// clock will run at hz or at stathz, whichever is set.
static int dog_rate(void) { return stathz != 0 ? stathz : hz; }

// -1 and -2 mean the last time given.
static int dog_time(int t) { return (t == -1 || t == -2) ? lastdogtime : t; }

// Common last step of most board routines. At 128 ticks a second, 180 seconds make a countdown of
// 23040.
void soft_dogreset(int t)
{
	if (t == 0) {
		wdog_countdown = 0;
		return;
	}
	t = dog_time(t);
	lastdogtime = t;
	wdog_countdown = t * dog_rate();
}

void no_dogreset(int t)
{
	printf("dog: ERROR - reset of uninitialized watchdog\n");
	soft_dogreset(t);
}

// The hardware needs reprogramming when the soft countdown was off or
// the time changed.
static bool dog_changed(int t) { return wdog_countdown == 0 || t != lastdogtime; }

static void port_bit(u_int port, uint8_t bit, bool on)
{
	uint8_t v = inb(port);
	outb(port, on ? (uint8_t)(v | bit) : (uint8_t)(v & ~bit));
}

// ---- Generic PC: an i8254-compatible timer at 0x243-0x247, if any ----

static void i8254_dogreset(int t)
{
	outb(0x243, 0);
	if (t != 0) {
		int s = dog_time(t);
		// 180 seconds give 3800, or 0x0ed8: 0xd8 is written first and then 0x0e, as control word
		// 0xb4 selects counter 2 with the low byte before the high one.
		u_int count = (u_int)s * 20 + 200;
		outb(0x247, 0xb4);
		outb(0x246, (uint8_t)count);
		outb(0x246, (uint8_t)(count >> 8));
		outb(0x243, 0x30);
	}
	soft_dogreset(t);
}

// Probes for the timer: programs counter 1 for mode 2 with a two-byte count, then uses the
// read-back command to latch its status. A real timer returns the mode just set, 0x34 in the low
// six bits; the upper two bits vary and are masked off. Otherwise only the soft countdown is used.
void tamsi_dog_drvinit(void)
{
	outb(0x247, 0x74);
	outb(0x245, 0x01);
	outb(0x245, 0xf4);
	outb(0x247, 0xe4);
	dogreset = (inb(0x245) & 0x3f) == 0x34 ? i8254_dogreset : soft_dogreset;
}

// ---- re_10 ----

static void re_10_dogreset(int t)
{
	if (t == 0) {
		outb(0x5d, 3);
		outb(0x5f, 0);
	} else {
		int s = dog_time(t);
		// The period is set up only after a stop or a change of time, while the write to 0x5b
		// below is made on every call that is not a stop.
		if (dog_changed(s)) {
			outb(0x5d, 3);
			outb(0x5f, re_dog_code(re_10_dog_periods, s) | 0x18);
		}
		outb(0x5b, 0);
	}
	soft_dogreset(t);
}

void re_10_dog_drvinit(void) { dogreset = re_10_dogreset; }

// ---- "teknor": re_20, re_50, re_50plus ----

static void re_20_dogreset(int t)
{
	if (t == 0) {
		port_bit(0x192, 0x4, false);
		outb(0x196, 0x7f);
		port_bit(0x197, 0x2, false);
		port_bit(0x192, 0x4, true);
	} else {
		int s = dog_time(t);
		// Worked out before the test because it is written on every re-arm, not only when the time
		// changed: 180 gives 0x7f | 0x80 = 0xff.
		uint8_t code = re_dog_code(re_20_dog_periods, s) | 0x80;
		if (dog_changed(s)) {
			port_bit(0x192, 0x4, false);
			port_bit(0x197, 0x2, true);
		}
		outb(0x196, code);
	}
	soft_dogreset(t);
}

void re_20_dog_drvinit(void)
{
	outb(0x192, 0);
	outb(0x192, 1);
	dogreset = re_20_dogreset;
}

int re_20_panic_on_wdog_timeout(int *flag)
{
	// Bit 7 of port 0x61 reports a memory or bus error NMI, so such an NMI is not counted as a
	// watchdog timeout.
	if ((inb(0x197) & 0x1) && !(inb(0x61) & 0x80))
		*flag = 1;
	return 0;
}

// Reads the port and drops the value; the flag is never set, so no watchdog panic follows on these
// boards.
int re_50_panic_on_wdog_timeout(int *)
{
	(void)inb(0x197);
	return 0;
}

// ---- "force"/"emerson": re_30, re_40, the qzp boards ----

static uint8_t force_reg(int r)
{
	outb(0x100, r);
	return inb(0x101);
}

static void force_set(int r, uint8_t v)
{
	outb(0x100, r);
	outb(0x101, v);
}

static bool re_30_dump_seen;

static void re_30_dogreset(int t)
{
	if (t == 0) {
		force_set(6, 0xcf);
		force_set(5, 0xff);
		soft_dogreset(0);
		return;
	}
	// Taken before `lastdogtime` is zeroed below, or -2 would resolve to 0 seconds.
	int s = dog_time(t);
	// Zeroing the last time on the first -2 makes dog_changed true, so the timer is fully
	// reprogrammed once even if the time is the same. Later -2 calls only re-arm it.
	if (t == -2 && !re_30_dump_seen) {
		re_30_dump_seen = true;
		lastdogtime = 0;
	}
	if (dog_changed(s)) {
		force_set(6, 0xcf);
		force_set(5, 0xff);
		force_set(4, 0xff);
		force_set(6, re_dog_code(re_30_dog_periods, s) | 0x30);
	}
	force_set(5, 0xff);
	// Set from `s` directly, which also puts back the time that the first -2 zeroed.
	lastdogtime = s;
	wdog_countdown = s * dog_rate();
}

void re_30_dog_drvinit(void)
{
	force_set(4, 0xff);
	dogreset = re_30_dogreset;
}

int re_30_panic_on_wdog_timeout(int *flag)
{
	if (force_reg(4) & 0x2)
		*flag = 1;
	return 0;
}

int re_qzp_panic_on_wdog_timeout(int *flag)
{
	if (force_reg(0x13) & 0x1)
		*flag = 1;
	return 0;
}

// ---- "kontron" boards ----

static void kontron_program(const struct re_dog_period *table, int t)
{
	uint8_t code = t == 0 ? 0 : (uint8_t)(re_dog_code(table, dog_time(t)) | 0x80);
	port_bit(0x192, 0x4, false);
	outb(0x196, code);
	port_bit(0x192, 0x4, true);
	outb(0x197, 2);
	soft_dogreset(t);
}

static void kontron_dogreset(int t) { kontron_program(kontron_dog_periods, t); }
static void kontron524_dogreset(int t) { kontron_program(kontron524_dog_periods, t); }

void kontron_dog_drvinit(void) { dogreset = kontron_dogreset; }

void kontron_spi_dog_drvinit(void)
{
	// On a PC a zero in this bit lets the I/O channel check raise an NMI.
	port_bit(0x61, 0x8, false);
	dogreset = kontron524_dogreset;
}

int kontron_panic_on_wdog_timeout(int *flag)
{
	if (inb(0x197) & 0x1)
		*flag = 1;
	return 0;
}

// ---- The blade: the management controller's watchdog ----

static bool xulhs21_panic_stopped;

static void xulhs21_stop(void)
{
	if (re_ipmi_wdog->set_timer(0x04, 0, 0, 0) != 0)
		printf("re_xulhs21_dogreset: Failed to set watchdog\n");
}

static void re_xulhs21_dogreset(int t)
{
	if (re_ipmi_wdog == nullptr) {
		printf("re_xulhs21_dogreset: IPMI not ready\n");
		return;
	}
	// Returns without arming the soft countdown either. After the first -2 every later call ends
	// here, so the timer stays stopped.
	if (!re_ipmi_wdog->ready || xulhs21_panic_stopped)
		return;
	if (t == -2) {
		xulhs21_panic_stopped = true;
		lastdogtime = 0;
		xulhs21_stop();
		wdog_countdown = 0;
		return;
	}
	if (t == 0) {
		xulhs21_stop();
		soft_dogreset(0);
		return;
	}
	int s = dog_time(t);
	// Tenths of a second in a 16-bit field.
	uint32_t count = (uint32_t)s * 10;
	// 180 seconds give 1800. From 6554 seconds on the count would pass 65535 and is held there.
	if (count > 0xffff)
		count = 0xffff;
	if (re_ipmi_wdog->set_timer(0x44, 0x21, 4, (uint16_t)count) != 0)
		printf("re_xulhs21_dogreset: Failed to set watchdog\n");
	else if (re_ipmi_wdog->reset_timer() != 0)
		printf("re_xulhs21_dogreset: Failed to reset watchdog\n");
	// The soft countdown is armed even if the controller refused the timer.
	soft_dogreset(t);
}

void re_xulhs21_dog_drvinit(void) { dogreset = re_xulhs21_dogreset; }

int re_xulhs21_panic_on_wdog_timeout(int *flag)
{
	uint8_t flags = 0;
	if (re_ipmi_wdog != nullptr && re_ipmi_wdog->ready &&
	    re_ipmi_wdog->get_msg_flags(&flags) == 0 && (flags & 0x08))
		*flag = 1;
	return 0;
}

// ---- Start-up, the NMI path and the nodes ----

void qvt_dog_drvinit(void)
{
	if (this_re == nullptr)
		panic("this_re is NULL\n");
	// Installs the board's routine in `dogreset`, so it has to precede the call below. That call
	// stops the watchdog in single-user mode and otherwise starts it with the last time, initially
	// 180 seconds.
	this_re->dog_drvinit();
	dogreset((boothowto & RB_SINGLE) ? 0 : -1);
}

static void __attribute__((noreturn)) spin_forever(void)
{
	for (;;)
		;
}

// Returns 0 when there is no check or no timeout was flagged, and passes on a non-zero answer of
// the board's check. A flagged timeout does not return: it panics, or spins when
// `induce_watchdog_timeout` is 2.
int panic_on_watchdog_timeout(void)
{
	int flag = 0;
	if (this_re == nullptr || this_re->panic_on_wdog_timeout == nullptr)
		return 0;
	int r = this_re->panic_on_wdog_timeout(&flag);
	if (r != 0)
		return r;
	if (!flag)
		return 0;
	if (induce_watchdog_timeout == 1)
		enable_intr();
	else if (induce_watchdog_timeout == 2)
		spin_forever();
	panic("Hardware watchdog timeout");
}

} // extern "C"

// A time is 0 (stop), -1 or -2 (the last time), or seconds whose count of
// statistics ticks fits the countdown.
static bool dog_time_ok(int t)
{
	if (t == 0 || t == -1 || t == -2)
		return true;
	// Keeps seconds times rate within a signed 32-bit countdown: at 128 ticks a second the limit
	// is 16777215 seconds. The fallback to 1 avoids dividing by zero before the clocks are set.
	return t > 0 && t <= 0x7fffffff / (dog_rate() > 0 ? dog_rate() : 1);
}

static int sysctl_machdep_watchdogreset(SYSCTL_HANDLER_ARGS)
{
	int v = stime;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (dogreset == nullptr || dogreset == no_dogreset)
		return ENXIO;
	if (!dog_time_ok(v))
		return EINVAL;
	stime = v;
	dogreset(stime);
	// Replaces -1 or -2 by the real time, so that the next read shows seconds.
	if (stime == -1 || stime == -2)
		stime = lastdogtime;
	return 0;
}
SYSCTL_PROC(_machdep, OID_AUTO, watchdog, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_machdep_watchdogreset, "I", "Watchdog timeout in seconds");

static int sysctl_induce_watchdog_timeout(SYSCTL_HANDLER_ARGS)
{
	int v = induce_watchdog_timeout;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	// Stored before the hang, as panic_on_watchdog_timeout reads it to choose between panic and
	// spin.
	induce_watchdog_timeout = v;
	if (v != 0) {
		// Armed while the machine still runs normally; with interrupts off the loop never returns,
		// so a non-zero write does not complete.
		dogreset(15);
		disable_intr();
		spin_forever();
	}
	return 0;
}
SYSCTL_PROC(_debug, OID_AUTO, induce_watchdog_timeout, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_induce_watchdog_timeout, "I",
	    "Simulate a kernel hang for generating h/w watchdog timeout");
