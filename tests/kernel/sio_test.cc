// The serial driver on QEMU's two 16550 ports (0x3F8 on IRQ 4, the
// console; 0x2F8 on IRQ 3), the ISA children the hints make, the polled
// console's borrowing, and the line breaks to the debugger that
// tests/kernel/run.py sends (ktest.sio_breaks=1).

#include "sys/ktest.h"
#include "sys/bus.h"
#include "sys/conf.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/hints.h"
#include "sys/libkern.h"
#include "sys/kdb.h"
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/rman.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "dev/sio/sioreg.h"
#include "dev/sio/siovar.h"
#include "isa/isavar.h"
#include "i386/include/cpufunc.h"

extern "C" int fips_level;
extern "C" struct com_s *sio_com_of_unit(int unit);

namespace {

device_t sio_dev(int unit)
{
	devclass_t dc = devclass_find("sio");
	return dc != nullptr ? devclass_get_device(dc, unit) : nullptr;
}

int sysctl_get(const char *name, void *buf, size_t len)
{
	size_t l = len;
	return kernel_sysctlbyname(curthread, name, buf, &l, nullptr, 0, nullptr,
				   0);
}

int sysctl_set_int(const char *name, int v)
{
	return kernel_sysctlbyname(curthread, name, nullptr, nullptr, &v,
				   sizeof(v), nullptr, 0);
}

struct uart_regs {
	u_char ier, lcr, mcr, dll, dlm;
	bool operator==(const uart_regs &o) const
	{
		return ier == o.ier && lcr == o.lcr && mcr == o.mcr &&
		       dll == o.dll && dlm == o.dlm;
	}
};

uart_regs read_regs(u_int base)
{
	uart_regs r;
	r.ier = inb(base + com_ier);
	r.lcr = inb(base + com_lcr);
	r.mcr = inb(base + com_mcr);
	outb(base + com_lcr, r.lcr | LCR_DLAB);
	r.dll = inb(base + com_dlbl);
	r.dlm = inb(base + com_dlbh);
	outb(base + com_lcr, r.lcr);
	return r;
}

} // namespace

KTEST(sio_ports_attach_from_the_hints)
{
	device_t d0 = sio_dev(0), d1 = sio_dev(1);
	KT_REQUIRE(d0 != nullptr && d1 != nullptr);
	KT_CHECK(device_is_attached(d0));
	KT_CHECK(device_is_attached(d1));
	// The hinted ports QEMU does not have fail the register tests.
	KT_CHECK(sio_dev(2) == nullptr || !device_is_attached(sio_dev(2)));
	KT_CHECK(sio_dev(3) == nullptr || !device_is_attached(sio_dev(3)));

	KT_CHECK_EQ(comconsole, 0);
	KT_CHECK_EQ(siocnunit, 0);
	KT_CHECK_EQ(siocniobase, 0x3f8u);
	KT_CHECK_STREQ(sio_consdev.cn_name, "ttyd0");

	struct com_s *c0 = sio_com_of_unit(0), *c1 = sio_com_of_unit(1);
	KT_REQUIRE(c0 != nullptr && c1 != nullptr);
	KT_CHECK(c0->hasfifo);
	KT_CHECK_EQ(c0->tx_fifo_size, 16);
	KT_CHECK_EQ(c0->rclk, 1843200ul);
	KT_CHECK(c0->tp != nullptr && c0->tp->t_sc == c0);
	KT_CHECK(sio_consdev.cn_tty == c0->tp);
	// The console's line: CLOCAL locked on, its speed.
	KT_CHECK(c0->tp->t_lock_in.c_cflag & CLOCAL);
	KT_CHECK_EQ((int)c0->tp->t_init_in.c_ispeed, comdefaultrate);
	// Closed, the other port takes no interrupts (the console's take
	// breaks: the sio-break configuration of run.py).
	KT_CHECK_EQ(inb(0x2f8 + com_ier), 0);
	// Four ticks of input at 9600 bit/s fit in the smallest buffer.
	KT_CHECK_EQ(c1->ibufsize, 128);
	KT_CHECK_EQ(c1->ierroff, 128);
	KT_CHECK(c1->ihighwater == c1->ibuf + 96);

	// Both ISA front-end children carry the hint flag and resources.
	KT_CHECK(isa_get_ivar(d0, ISA_IVAR_CONFIGATTR) & ISACFGATTR_HINTS);
	KT_CHECK_EQ(bus_get_resource_start(d0, SYS_RES_IOPORT, 0), 0x3f8ul);
	KT_CHECK_EQ(bus_get_resource_start(d1, SYS_RES_IRQ, 0), 3ul);
	KT_CHECK_EQ(device_get_flags(d0), 0x90u);

	// The six nodes of each terminal.
	const char *nodes[] = {"ttyd0", "ttyd0.init", "ttyd0.lock", "cuad0",
			       "cuad0.init", "cuad0.lock", "ttyd1", "cuad1"};
	for (const char *n : nodes)
		KT_CHECK(devfs_find(n) != nullptr);

	// The per-device leaves.
	u_long ul = ~0ul;
	int v = -1;
	KT_CHECK_EQ(sysctl_get("dev.sio.0.bytes_in", &ul, sizeof(ul)), 0);
	KT_CHECK_EQ(sysctl_get("dev.sio.0.framing_errors", &ul, sizeof(ul)), 0);
	KT_CHECK_EQ(ul, 0ul);
	KT_CHECK_EQ(sysctl_get("dev.sio.0.fe_threshold", &v, sizeof(v)), 0);
	KT_CHECK_EQ(v, 20);
	KT_CHECK_EQ(sysctl_get("dev.sio.1.fe_threshold", &v, sizeof(v)), 0);
	KT_CHECK_EQ(v, 0);
	KT_CHECK_EQ(sysctl_get("dev.sio.0.fe_storm", &v, sizeof(v)), 0);
	KT_CHECK_EQ(v, 0);
	const char *leaves[] = {"bytes_out", "overrun_errors", "parity_errors"};
	char name[40];
	for (const char *l : leaves) {
		snprintf(name, sizeof(name), "dev.sio.1.%s", l);
		KT_CHECK_EQ(sysctl_get(name, &ul, sizeof(ul)), 0);
	}
	KT_CHECK_EQ(sysctl_get("machdep.break_to_debugger", &v, sizeof(v)), 0);
	KT_CHECK_EQ(v, 0);
	KT_CHECK_EQ(sysctl_get("machdep.alt_break_to_debugger", &v, sizeof(v)),
		    0);
	KT_CHECK_EQ(v, 1);
	u_int u = 0;
	KT_CHECK_EQ(sysctl_get("machdep.fe_storm_timeout", &u, sizeof(u)), 0);
	KT_CHECK_EQ(u, 300u);
}

// Hinted ISA children: resources as the hints give them, disabled ones
// disabled, the keyboard left to its controller.
KTEST(sio_isa_hint_children)
{
	device_t isa = isa_bus_device;
	KT_REQUIRE(isa != nullptr);
	device_t fdc = device_find_child(isa, "fdc", 0);
	KT_REQUIRE(fdc != nullptr);
	KT_CHECK_EQ(bus_get_resource_start(fdc, SYS_RES_IOPORT, 0), 0x3f0ul);
	KT_CHECK_EQ(bus_get_resource_start(fdc, SYS_RES_IRQ, 0), 6ul);
	KT_CHECK_EQ(bus_get_resource_start(fdc, SYS_RES_DRQ, 0), 2ul);
	KT_CHECK(isa_get_ivar(fdc, ISA_IVAR_CONFIGATTR) & ISACFGATTR_HINTS);
	device_t ed = device_find_child(isa, "ed", 0);
	KT_REQUIRE(ed != nullptr);
	KT_CHECK(!device_is_enabled(ed));
	KT_CHECK_EQ(bus_get_resource_start(ed, SYS_RES_MEMORY, 0), 0xd8000ul);
	// "at=atkbdc", and never an ISA child in any case.
	KT_CHECK(device_find_child(isa, "atkbd", 0) == nullptr);
	// No port hint: no port resource.
	device_t ppc = device_find_child(isa, "ppc", 0);
	KT_REQUIRE(ppc != nullptr);
	u_long start, count;
	KT_CHECK_EQ(bus_get_resource(ppc, SYS_RES_IOPORT, 0, &start, &count),
		    ENOENT);
	KT_CHECK_EQ(bus_get_resource_start(ppc, SYS_RES_IRQ, 0), 7ul);
}

// Each character borrows the port and gives it back as it found it.
KTEST(sio_console_borrows_the_port)
{
	// The port as the driver left it (its interrupts on: the console's
	// port keeps them while closed), before any borrowing of this case.
	uart_regs before = read_regs(0x3f8);
	KT_CHECK(before.ier & IER_ERXRDY);
	// Input typed while the console's terminal is closed is kept for
	// the polled console: take it first.
	for (int i = 0; i < 128 && sio_consdev.cn_checkc(&sio_consdev) != -1; i++)
		;
	KT_CHECK(read_regs(0x3f8) == before);
	KT_CHECK_EQ(sio_consdev.cn_checkc(&sio_consdev), -1);
	uart_regs after = read_regs(0x3f8);
	KT_CHECK(before == after);

	// The debug port side: another record selects siogdbiobase.
	KT_CHECK_EQ(siogdbiobase, 0x3f8u); // flags 0x90 in the hints
	KT_CHECK_EQ(siocngetspeed(0x3f8, 1843200), (u_int)comdefaultrate);
	KT_CHECK_EQ(siocngetspeed(0x2f8, 1843200), 9600u);
}

// Input kept while the console's terminal is closed comes back first and
// in order, 64 bytes at most; the polled reads take no lock, so a holder
// of sio_lock elsewhere (a stopped processor, an interrupted writer) does
// not hold them up: the lock's owner word is never touched.
KTEST(sio_console_input_takes_no_lock)
{
	KT_REQUIRE(sio_inited == 2 && !kdb_active);
	for (int i = 0; i < 128 && sio_consdev.cn_checkc(&sio_consdev) != -1; i++)
		;
	static int other_holder;
	u_int ef = intr_disable();
	static const u_char kept[] = {'a', 'b', 'z'};
	for (u_char c : kept) {
		mtx_lock_spin(&sio_lock);
		sio_cn_keep(c);
		mtx_unlock_spin(&sio_lock);
	}
	uintptr_t saved = sio_lock.mtx_lock;
	sio_lock.mtx_lock = (uintptr_t)&other_holder;
	int got[4];
	got[0] = sio_consdev.cn_checkc(&sio_consdev);
	got[1] = sio_consdev.cn_checkc(&sio_consdev);
	got[2] = sio_consdev.cn_getc(&sio_consdev);
	got[3] = sio_consdev.cn_checkc(&sio_consdev);
	uintptr_t owner = sio_lock.mtx_lock;
	sio_lock.mtx_lock = saved;
	intr_restore(ef);
	KT_CHECK_EQ(got[0], 'a');
	KT_CHECK_EQ(got[1], 'b');
	KT_CHECK_EQ(got[2], 'z');
	KT_CHECK_EQ(got[3], -1);
	KT_CHECK_EQ(owner, (uintptr_t)&other_holder);
	// A full ring drops what comes after its 64 bytes.
	ef = intr_disable();
	mtx_lock_spin(&sio_lock);
	for (int i = 0; i < 70; i++)
		sio_cn_keep((u_char)(' ' + i));
	mtx_unlock_spin(&sio_lock);
	int n = 0, bad = 0;
	for (int c; (c = sio_consdev.cn_checkc(&sio_consdev)) != -1 && n < 100; n++)
		bad += c != ' ' + n;
	intr_restore(ef);
	KT_CHECK_EQ(n, 64);
	KT_CHECK_EQ(bad, 0);
}

// The console probe over hinted units (boots whose hints come from the
// environment, so a case can add some): 0x10 offers a console, a later
// unit replacing an earlier one; 0x40 takes the offer back; 0x80 names
// the debug port with or without it. The units' ports hold no UART, so
// the probe's borrowing touches nothing; the boot's console is hidden
// from the probe and every global it sets is put back before checking.
KTEST(sio_probe_console_and_debug_flags)
{
	char *src = getenv("ktest.hints");
	bool env = src != nullptr && strcmp(src, "env") == 0;
	if (src != nullptr)
		freeenv(src);
	if (!env)
		KT_SKIP("hints from the static block");
	const struct {
		int unit;
		const char *flags, *port;
	} hints[] = {
	    {12, "0x10", "0x2e8"}, {13, "0x10", "0x2e0"}, {14, "0xd0", "0x2d8"}, {15, "0x50", "0x2d0"},
	};
	char name[32];
	for (const auto &h : hints) {
		snprintf(name, sizeof(name), "hint.sio.%d.flags", h.unit);
		KT_REQUIRE(setenv(name, h.flags) == 0);
		snprintf(name, sizeof(name), "hint.sio.%d.port", h.unit);
		KT_REQUIRE(setenv(name, h.port) == 0);
	}
	KT_REQUIRE(setenv("hint.sio.0.disabled", "1") == 0);
	int flags = 0;
	KT_REQUIRE(resource_int_value("sio", 15, "flags", &flags) == 0 && flags == 0x50);
	int unit = siocnunit;
	u_int iobase = siocniobase, gdbbase = siogdbiobase;
	int rate = comdefaultrate;
	struct consdev cd = sio_consdev;
	u_int ef = intr_disable();
	sio_consdev.cn_probe(&cd);
	int got_unit = siocnunit;
	u_int got_iobase = siocniobase, got_gdb = siogdbiobase;
	siocnunit = unit;
	siocniobase = iobase;
	siogdbiobase = gdbbase;
	comdefaultrate = rate;
	intr_restore(ef);
	for (const auto &h : hints) {
		snprintf(name, sizeof(name), "hint.sio.%d.flags", h.unit);
		unsetenv(name);
		snprintf(name, sizeof(name), "hint.sio.%d.port", h.unit);
		unsetenv(name);
	}
	unsetenv("hint.sio.0.disabled");
	KT_CHECK_EQ(got_unit, 13);
	KT_CHECK_EQ(got_iobase, 0x2e0u);
	KT_CHECK_EQ(cd.cn_unit, 13);
	KT_CHECK_EQ(strcmp(cd.cn_name, "ttyd13"), 0);
	KT_CHECK_EQ(cd.cn_pri, (boothowto & 0x1000) ? CN_REMOTE : CN_NORMAL);
	KT_CHECK_EQ(got_gdb, 0x2d8u);
}

// Writing the console speed while the console is closed changes the
// stored speeds only.
KTEST(sio_conspeed_while_closed)
{
	struct com_s *c0 = sio_com_of_unit(0);
	KT_REQUIRE(c0 != nullptr && c0->tp != nullptr);
	KT_REQUIRE(!(c0->tp->t_state & TS_ISOPEN));
	int old = comdefaultrate;
	uart_regs before = read_regs(0x3f8);
	KT_CHECK_EQ(sysctl_set_int("machdep.conspeed", 19200), 0);
	KT_CHECK_EQ(comdefaultrate, 19200);
	struct tty *tp = c0->tp;
	speed_t speeds[] = {tp->t_init_in.c_ispeed,  tp->t_init_in.c_ospeed,
			    tp->t_lock_in.c_ispeed,  tp->t_lock_in.c_ospeed,
			    tp->t_init_out.c_ispeed, tp->t_init_out.c_ospeed,
			    tp->t_lock_out.c_ispeed, tp->t_lock_out.c_ospeed};
	for (speed_t s : speeds)
		KT_CHECK_EQ((int)s, 19200);
	KT_CHECK(read_regs(0x3f8) == before);
	int v = 0;
	KT_CHECK_EQ(sysctl_get("machdep.conspeed", &v, sizeof(v)), 0);
	KT_CHECK_EQ(v, 19200);
	KT_CHECK_EQ(sysctl_set_int("machdep.conspeed", old), 0);
	KT_CHECK_EQ(comdefaultrate, old);
}

// The line settings of the second port: latch, line control and buffer
// for each speed and mode; refused speeds leave the port alone.
KTEST(sio_param_programs_the_line)
{
	struct com_s *c1 = sio_com_of_unit(1);
	KT_REQUIRE(c1 != nullptr && c1->tp != nullptr);
	struct tty *tp = c1->tp;
	struct Case {
		speed_t ispeed, ospeed;
		tcflag_t cflag;
		int error;
		u_char lcr;
		int dl;
		// The input buffer at 100 and at 1000 ticks a second: four
		// ticks of characters, at least 128 bytes, by doubling.
		int ibuf_hz100, ibuf_hz1000;
	} cases[] = {
	    {9600, 9600, CS8 | CREAD, 0, 0x03, 12, 128, 128},
	    {115200, 115200, CS8 | CREAD, 0, 0x03, 1, 512, 128},
	    {38400, 38400, CS7 | PARENB, 0, 0x1a, 3, 256, 128},
	    {38400, 38400, CS7 | PARENB | PARODD | CSTOPB, 0, 0x0e, 3, 256, 128},
	    {2400, 2400, CS5, 0, 0x00, 48, 128, 128},
	    {9600, 19200, CS8, EINVAL, 0, 0, 0, 0},
	    {55800, 55800, CS8, EINVAL, 0, 0, 0, 0},
	};
	// Four ticks of input, at least 128 bytes, a power of two.
	auto ibufsize = [](speed_t speed) {
		int size = 128;
		while (size < (int)(speed / 10 / (speed_t)hz * 4))
			size <<= 1;
		return size;
	};
	for (const Case &c : cases) {
		struct termios t = tp->t_termios;
		t.c_ispeed = c.ispeed;
		t.c_ospeed = c.ospeed;
		t.c_cflag = c.cflag;
		uart_regs before = read_regs(0x2f8);
		int error = comparam(tp, &t);
		KT_CHECK_EQ(error, c.error);
		uart_regs r = read_regs(0x2f8);
		if (c.error != 0) {
			KT_CHECK(r == before);
			continue;
		}
		KT_CHECK_EQ(r.lcr, c.lcr);
		KT_CHECK_EQ(r.dll | (r.dlm << 8), c.dl);
		KT_CHECK_EQ(c1->ibufsize, ibufsize(c.ispeed));
		// Typed for the two rates the boots use (the "sio-break" boot
		// runs at 100).
		if (hz == 100)
			KT_CHECK_EQ(c1->ibufsize, c.ibuf_hz100);
		else if (hz == 1000)
			KT_CHECK_EQ(c1->ibufsize, c.ibuf_hz1000);
		KT_CHECK(r.mcr & MCR_DTR);
	}
	// Hanging up (output speed 0) keeps the speed and drops DTR.
	struct termios t = tp->t_termios;
	t.c_ispeed = tp->t_ospeed;
	t.c_ospeed = 0;
	t.c_cflag = CS8;
	KT_CHECK_EQ(comparam(tp, &t), 0);
	KT_CHECK(!(inb(0x2f8 + com_mcr) & MCR_DTR));
	// Back to the defaults.
	t = tp->t_init_in;
	KT_CHECK_EQ(comparam(tp, &t), 0);
	KT_CHECK_EQ(c1->ibufsize, 128);
}

// The far end's lines as the terminal reports them: in the UART's loopback
// mode QEMU's 16550 reads its own outputs back as the modem inputs (RTS as
// CTS, DTR as DSR, OUT1 as RI, OUT2 as DCD), which the open reads as the
// port's modem status. The signal bits are typed from the driver's
// interface: DTR 0x01, RTS 0x02, CTS 0x10, DCD 0x20, RI 0x40, DSR 0x80.
// A break raised and dropped is bit 0x40 of line control, and a close
// drops it.
#define SIO_CHECKF(cond, ...)                                                  \
	do {                                                                   \
		if (!(cond))                                                   \
			ktest_fail(kt__, __FILE__, __LINE__, __VA_ARGS__);     \
	} while (0)

KTEST(sio_modem_inputs_and_break)
{
	struct com_s *c1 = sio_com_of_unit(1);
	KT_REQUIRE(c1 != nullptr && c1->tp != nullptr);
	struct tty *tp = c1->tp;
	KT_REQUIRE(!(tp->t_state & TS_ISOPEN));
	const u_int base = 0x2f8;
	int state = tp->t_state, dtr_wait = tp->t_dtr_wait;
	tp->t_dtr_wait = 0;
	KT_CHECK_EQ(tp->t_modem(tp, 0x01 | 0x02, 0), 0);
	const u_char mcr = inb(base + com_mcr);
	static const struct {
		const char *what;
		u_char loop_outputs; // written under the loopback bit
		int inputs;	     // the four input lines reported
	} rows[] = {
	    {"nothing", 0x00, 0},
	    {"DTR gives DSR", 0x01, 0x80},
	    {"RTS gives CTS", 0x02, 0x10},
	    {"OUT1 gives RI", 0x04, 0x40},
	    {"OUT2 gives DCD", 0x08, 0x20},
	    {"all four", 0x0f, 0x10 | 0x20 | 0x40 | 0x80},
	};
	for (const auto &r : rows) {
		// Raised again each time: the close drops DTR.
		(void)tp->t_modem(tp, 0x01 | 0x02, 0);
		outb(base + com_mcr, 0x10 | r.loop_outputs);
		KT_CHECK_EQ(tp->t_open(tp, tp->t_dev), 0);
		int bits = tp->t_modem(tp, 0, 0);
		SIO_CHECKF((bits & 0xf0) == r.inputs, "%s: lines %#x", r.what, bits);
		// The outputs are the driver's own, not the loopback's.
		SIO_CHECKF((bits & 0x03) == 0x03, "%s: lines %#x", r.what, bits);
		tp->t_break(tp, 1);
		SIO_CHECKF(inb(base + com_lcr) & 0x40, "%s: no break", r.what);
		tp->t_break(tp, 0);
		SIO_CHECKF(!(inb(base + com_lcr) & 0x40), "%s: break kept", r.what);
		tp->t_break(tp, 1);
		tp->t_close(tp);
		SIO_CHECKF(!(inb(base + com_lcr) & 0x40), "%s: break outlived the close", r.what);
		tp->t_state = state;
		outb(base + com_mcr, mcr);
	}
	tp->t_dtr_wait = dtr_wait;
	(void)tp->t_modem(tp, 0x01 | 0x02, 0);
	struct termios t = tp->t_init_in;
	KT_CHECK_EQ(comparam(tp, &t), 0);
}

// A port closed while a paste held its input stays quiet: handing the
// buffer over afterwards must not turn its receive interrupt back on.
KTEST(sio_close_forgets_held_input)
{
	struct com_s *c1 = sio_com_of_unit(1);
	KT_REQUIRE(c1 != nullptr && c1->tp != nullptr);
	struct tty *tp = c1->tp;
	int dtr_wait = tp->t_dtr_wait;
	tp->t_dtr_wait = 0;
	mtx_lock_spin(&sio_lock);
	c1->extra_state |= CSE_RXHELD;
	outb(0x2f8 + com_ier, inb(0x2f8 + com_ier) & ~IER_ERXRDY);
	mtx_unlock_spin(&sio_lock);
	tp->t_close(tp);
	KT_CHECK(!(c1->extra_state & CSE_RXHELD));
	tp->t_stop(tp, FREAD);
	KT_CHECK_EQ(inb(0x2f8 + com_ier) & IER_ERXRDY, 0);
	tp->t_dtr_wait = dtr_wait;
	// Back to the line the other cases expect.
	struct termios t = tp->t_init_in;
	KT_CHECK_EQ(comparam(tp, &t), 0);
}

// Closing the console's port keeps its interrupts and DTR, so that line
// breaks and the alternate sequence still reach the debugger; another
// port's close with HUPCL turns both off.
KTEST(sio_close_keeps_the_console_line)
{
	static const struct {
		int unit;
		u_int base;
		bool kept;
	} ports[] = {{0, 0x3f8, true}, {1, 0x2f8, false}};
	for (const auto &pt : ports) {
		struct com_s *com = sio_com_of_unit(pt.unit);
		KT_REQUIRE(com != nullptr && com->tp != nullptr);
		struct tty *tp = com->tp;
		KT_REQUIRE(!(tp->t_state & TS_ISOPEN));
		int state = tp->t_state, dtr_wait = tp->t_dtr_wait;
		tcflag_t cflag = tp->t_cflag;
		tp->t_dtr_wait = 0;
		(void)tp->t_modem(tp, SER_DTR | SER_RTS, 0);
		KT_CHECK_EQ(tp->t_open(tp, tp->t_dev), 0);
		KT_CHECK(inb(pt.base + com_ier) & IER_ERXRDY);
		KT_CHECK(inb(pt.base + com_mcr) & MCR_DTR);
		tp->t_cflag |= HUPCL;
		tp->t_close(tp);
		if (pt.kept) {
			KT_CHECK(inb(pt.base + com_ier) & IER_ERXRDY);
			KT_CHECK(inb(pt.base + com_mcr) & MCR_DTR);
		} else {
			KT_CHECK_EQ(inb(pt.base + com_ier), 0);
			KT_CHECK_EQ(inb(pt.base + com_mcr) & MCR_DTR, 0);
		}
		tp->t_cflag = cflag;
		tp->t_state = state;
		tp->t_dtr_wait = dtr_wait;
		struct termios t = tp->t_init_in;
		KT_CHECK_EQ(comparam(tp, &t), 0);
	}
}

// Line breaks and the alternate sequence on the console, typed by the
// host (tests/kernel/run.py, configuration "sio-break").
static int sio_kdb_entries;

static void sio_count_entry(void *arg __unused)
{
	sio_kdb_entries++;
}

static bool sio_wait_entry(int before, int seconds)
{
	for (int i = 0; i < seconds * 10; i++) {
		if (sio_kdb_entries != before)
			return true;
		pause("ktsio", hz / 10);
	}
	return sio_kdb_entries != before;
}

KTEST(sio_breaks_enter_the_debugger)
{
	long want = 0;
	if (getenv_long("ktest.sio_breaks", &want) == 0 || want == 0)
		KT_SKIP("needs the host to send breaks (ktest.sio_breaks=1)");
	eventhandler_tag tag = EVENTHANDLER_REGISTER(
	    kern_debug_start, sio_count_entry, nullptr, EVENTHANDLER_PRI_ANY);
	int saved_fips = fips_level;

	// A break enters only when asked to.
	int n = sio_kdb_entries;
	printf("ktest-sio: send break (off)\n");
	KT_CHECK(!sio_wait_entry(n, 2));

	KT_CHECK_EQ(sysctl_set_int("machdep.break_to_debugger", 1), 0);
	n = sio_kdb_entries;
	printf("ktest-sio: send break\n");
	KT_CHECK(sio_wait_entry(n, 10));

	n = sio_kdb_entries;
	printf("ktest-sio: send CR ~ ^B\n");
	KT_CHECK(sio_wait_entry(n, 10));

	// At FIPS level 1 neither reaches the debugger.
	fips_level = 1;
	n = sio_kdb_entries;
	printf("ktest-sio: send break (fips)\n");
	KT_CHECK(!sio_wait_entry(n, 2));
	printf("ktest-sio: send CR ~ ^B (fips)\n");
	KT_CHECK(!sio_wait_entry(n, 2));

	fips_level = saved_fips;
	KT_CHECK_EQ(sysctl_set_int("machdep.break_to_debugger", 0), 0);
	EVENTHANDLER_DEREGISTER(kern_debug_start, tag);
	printf("ktest-sio: done\n");
}
