// The serial console and the remote-debugger port. Both drive the UART by
// polling with its interrupts off, so they work before the driver
// attaches, inside the debugger and during a panic; each character
// borrows the port (saves its settings, programs the wanted speed and
// 8N1, moves the byte, puts everything back), so a port the terminal side
// is using keeps its own settings.

#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/hints.h"
#include "sys/kdb.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "dev/sio/sioreg.h"
#include "dev/sio/siovar.h"
#include "gdb/gdb.h"
#include "i386/include/atomic.h"
#include "i386/include/cpufunc.h"

// Boot flag: the loader's console is the serial line.
#define SIO_RB_SERIAL 0x1000

extern "C" {
int siocnunit = -1;
u_int siocniobase;
u_int siogdbiobase;
int comdefaultrate = 9600;
u_long comdefaultrclk = DEFAULT_RCLK;
u_int gdbdefaultrate = 9600;
int comconsole = -1;
struct mtx sio_lock;
int sio_inited;
}

struct siocnstate {
	u_char dlbl;
	u_char dlbh;
	u_char ier;
	u_char cfcr;
	u_char mcr;
};

static void siocntxwait(u_int iobase)
{
	// Both the holding register and the shift register empty; a port
	// that never says so is used anyway after this many reads.
	for (int timo = 100000; timo > 0; timo--)
		if ((inb(iobase + com_lsr) & (LSR_TSRE | LSR_TXRDY)) ==
		    (LSR_TSRE | LSR_TXRDY))
			return;
}

static void siocnopen(struct siocnstate *sp, u_int iobase, int speed)
{
	sp->ier = inb(iobase + com_ier);
	outb(iobase + com_ier, 0);
	siocntxwait(iobase);
	sp->cfcr = inb(iobase + com_lcr);
	outb(iobase + com_lcr, LCR_DLAB | LCR_8BITS);
	sp->dlbl = inb(iobase + com_dlbl);
	sp->dlbh = inb(iobase + com_dlbh);
	// Only the bytes that change: rewriting the latch can glitch the line.
	int divisor = siodivisor(comdefaultrclk, (speed_t)speed);
	u_char lo = (u_char)(divisor & 0xff), hi = (u_char)(divisor >> 8);
	if (sp->dlbl != lo)
		outb(iobase + com_dlbl, lo);
	if (sp->dlbh != hi)
		outb(iobase + com_dlbh, hi);
	outb(iobase + com_lcr, LCR_8BITS);
	sp->mcr = inb(iobase + com_mcr);
	outb(iobase + com_mcr, (sp->mcr & MCR_IENABLE) | MCR_DTR | MCR_RTS);
}

static void siocnclose(struct siocnstate *sp, u_int iobase)
{
	siocntxwait(iobase);
	outb(iobase + com_lcr, LCR_DLAB | LCR_8BITS);
	if (sp->dlbl != inb(iobase + com_dlbl))
		outb(iobase + com_dlbl, sp->dlbl);
	if (sp->dlbh != inb(iobase + com_dlbh))
		outb(iobase + com_dlbh, sp->dlbh);
	outb(iobase + com_lcr, sp->cfcr);
	outb(iobase + com_mcr, sp->mcr | MCR_DTR | MCR_RTS);
	outb(iobase + com_ier, sp->ier);
}

extern "C" u_int siocngetspeed(u_int iobase, u_long rclk)
{
	u_char cfcr = inb(iobase + com_lcr);
	outb(iobase + com_lcr, LCR_DLAB | cfcr);
	u_int divisor = inb(iobase + com_dlbl) | (inb(iobase + com_dlbh) << 8);
	outb(iobase + com_lcr, cfcr);
	if (divisor == 0)
		return 9600;
	return (u_int)(rclk / (16UL * divisor));
}

extern "C" void siocnset(struct consdev *cd, int unit)
{
	cd->cn_unit = unit;
	snprintf(cd->cn_name, sizeof(cd->cn_name), "ttyd%d", unit);
}

// A record other than the console's selects the debug port.
static void sio_port_of(struct consdev *cd, u_int *iobase, int *speed)
{
	if (cd != nullptr && cd->cn_unit == siocnunit) {
		*iobase = siocniobase;
		*speed = comdefaultrate;
	} else {
		*iobase = siogdbiobase;
		*speed = (int)gdbdefaultrate;
	}
}

static void siocnprobe(struct consdev *cp)
{
	cp->cn_pri = CN_DEAD;
	for (int unit = 0; unit < 16; unit++) {
		int flags, port;
		if (resource_disabled("sio", unit))
			continue;
		if (resource_int_value("sio", unit, "flags", &flags))
			continue;
		if (!COM_CONSOLE(flags) && !COM_DEBUGGER(flags))
			continue;
		if (resource_int_value("sio", unit, "port", &port))
			continue;
		u_int iobase = (u_int)port;
		if (boothowto & SIO_RB_SERIAL) {
			u_int speed = siocngetspeed(iobase, comdefaultrclk);
			if (speed != 0)
				comdefaultrate = (int)speed;
		}
		// The latch is programmed whatever it held, then the port is
		// borrowed once and left as set.
		struct siocnstate sp;
		u_char cfcr = inb(iobase + com_lcr);
		outb(iobase + com_lcr, LCR_DLAB | cfcr);
		int divisor = siodivisor(comdefaultrclk, (speed_t)comdefaultrate);
		outb(iobase + com_dlbl, (u_char)(divisor & 0xff));
		outb(iobase + com_dlbh, (u_char)(divisor >> 8));
		outb(iobase + com_lcr, cfcr);
		siocnopen(&sp, iobase, comdefaultrate);

		if (COM_CONSOLE(flags) && !COM_LLCONSOLE(flags)) {
			siocnset(cp, unit);
			cp->cn_pri = (COM_FORCECONSOLE(flags) ||
				      (boothowto & SIO_RB_SERIAL))
					 ? CN_REMOTE
					 : CN_NORMAL;
			siocniobase = iobase;
			siocnunit = unit;
		}
		if (COM_DEBUGGER(flags))
			siogdbiobase = iobase;
	}
}

static void siocninit(struct consdev *cp)
{
	comconsole = cp->cn_unit;
}

static void siocnterm(struct consdev *cp __unused)
{
	comconsole = -1;
}

// Input of the console's port taken while its terminal is closed: kept
// for the polled console (a prompt reading it), not thrown away. The
// interrupt half is the one writer (under sio_lock); the polled readers
// take no lock, so a panic or a prompt never waits on a holder of
// sio_lock: the head moves only once its byte is in place, and a reader
// claims a byte by moving the tail past it.
#define SIO_CN_RING 64
static u_char sio_cn_ring[SIO_CN_RING];
static volatile u_int sio_cn_head, sio_cn_tail;

// The interrupt half, with sio_lock held: keep one byte, or drop it when
// the ring is full.
extern "C" void sio_cn_keep(u_char c)
{
	u_int head = sio_cn_head;
	if (head - sio_cn_tail >= SIO_CN_RING)
		return;
	sio_cn_ring[head % SIO_CN_RING] = c;
	__asm__ __volatile__("" : : : "memory");
	sio_cn_head = head + 1;
}

// The oldest byte kept for the polled console, or -1.
extern "C" int sio_cn_pending(void)
{
	for (;;) {
		u_int tail = sio_cn_tail;
		if (tail == sio_cn_head)
			return -1;
		u_char c = sio_cn_ring[tail % SIO_CN_RING];
		if (atomic_cmpset_int(&sio_cn_tail, tail, tail + 1))
			return c;
	}
}

static bool sio_is_console(struct consdev *cd)
{
	return cd != nullptr && cd->cn_unit == siocnunit;
}

static int siocncheckc(struct consdev *cd)
{
	u_int iobase;
	int speed, c = -1;
	struct siocnstate sp;

	sio_port_of(cd, &iobase, &speed);
	siocnopen(&sp, iobase, speed);
	// Kept bytes are older than any the UART holds; with its interrupts
	// off while borrowed, no more can be kept meanwhile.
	if (sio_is_console(cd))
		c = sio_cn_pending();
	if (c == -1 && (inb(iobase + com_lsr) & LSR_RXRDY))
		c = inb(iobase + com_data);
	siocnclose(&sp, iobase);
	return c;
}

static int siocngetc(struct consdev *cd)
{
	u_int iobase;
	int speed;
	struct siocnstate sp;
	int c;

	sio_port_of(cd, &iobase, &speed);
	siocnopen(&sp, iobase, speed);
	c = sio_is_console(cd) ? sio_cn_pending() : -1;
	if (c == -1) {
		while ((inb(iobase + com_lsr) & LSR_RXRDY) == 0)
			;
		c = inb(iobase + com_data);
	}
	siocnclose(&sp, iobase);
	return c;
}

static void siocnputc(struct consdev *cd, int c)
{
	u_int iobase;
	int speed;
	struct siocnstate sp;
	bool locked = false;

	sio_port_of(cd, &iobase, &speed);
	// Keep the interrupt half off the registers; the debugger runs alone
	// and the lock may not exist yet.
	if (!kdb_active && sio_inited == 2 && !mtx_owned(&sio_lock)) {
		mtx_lock_spin(&sio_lock);
		locked = true;
	}
	siocnopen(&sp, iobase, speed);
	siocntxwait(iobase);
	outb(iobase + com_data, (u_char)c);
	siocnclose(&sp, iobase);
	if (locked)
		mtx_unlock_spin(&sio_lock);
}

extern "C" {
struct consdev sio_consdev = {
	.cn_probe = siocnprobe,
	.cn_init = siocninit,
	.cn_term = siocnterm,
	.cn_getc = siocngetc,
	.cn_checkc = siocncheckc,
	.cn_putc = siocnputc,
	.cn_dbctl = nullptr,
	.cn_tty = nullptr,
	.cn_pri = CN_DEAD,
	.cn_arg = nullptr,
	.cn_unit = -1,
	.cn_flags = 0,
	.cn_name = {},
};
}
CONS_DRIVER(sio_consdev);

// Kernel output before the consoles are chosen: the first port, polled.
extern "C" void sio_early_putc(int c)
{
	u_int iobase = siocniobase != 0 ? siocniobase : 0x3f8;
	siocntxwait(iobase);
	outb(iobase + com_data, (u_char)c);
}

// The remote-debugger port.

static int siogdbprobe(void)
{
	return siogdbiobase != 0 ? 0 : -1;
}

static void siogdbinit(void)
{
}

static void siogdbterm(void)
{
}

static int siogdbcheckc(void)
{
	return siocncheckc(nullptr);
}

static int siogdbgetc(void)
{
	return siocngetc(nullptr);
}

static void siogdbputc(int c)
{
	siocnputc(nullptr, c);
}

GDB_DBGPORT(sio, siogdbprobe, siogdbinit, siogdbterm, siogdbcheckc,
	    siogdbgetc, siogdbputc);

// A port that carries nothing: chosen only when no other probes.
GDB_DBGPORT(null, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);

extern "C" {
struct gdb_dbgport *sio_gdb_dbgport_p = &sio_gdb_dbgport;
}

SYSCTL_ULONG(_machdep, OID_AUTO, conrclk, CTLFLAG_RW, &comdefaultrclk, 0, "");
SYSCTL_UINT(_machdep, OID_AUTO, gdbspeed, CTLFLAG_RW, &gdbdefaultrate, 0, "");
