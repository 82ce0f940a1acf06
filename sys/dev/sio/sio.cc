// The serial driver "sio" for 8250/16450/16550-family UARTs: probing with
// its register and interrupt tests, attachment with the UART type line,
// and the running port: a fast interrupt half that moves bytes between
// the UART and the port record under sio_lock, a soft interrupt that
// hands them to the terminal layer, the terminal callbacks and the poll
// timer that also reports error counts.

#include "sys/bus.h"
#include "sys/conf.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/interrupt.h"
#include "sys/kdb.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "sys/uio.h"
#include "dev/sio/sioreg.h"
#include "dev/sio/siovar.h"
#include "i386/include/clock.h"
#include "i386/include/cpufunc.h"
#include "i386/include/intr_machdep.h"

// Moves bytes between UARTs and the terminal layer in two stages. siointr1 runs with the spin
// mutex sio_lock held, from the interrupt, from comstart and from the poll timer; it fills the
// input buffer, sends queued output and adds to com_events. siopoll later takes that work, passes
// input and modem changes to the terminal outside the lock, and has output buffers refilled
// through comstart. com_events must match the bytes and flags still pending, so code that discards
// input subtracts its share. sioprobe creates the port record, sioattach clears and fills it, and
// siodetach frees it.
#define SER_CTS 0x0010
#define SER_RI 0x0040
#define SER_DSR 0x0080
#define TTY_OE 0x04000000

extern "C" {
devclass_t sio_devclass;
u_int sio_invalid_lsr;
extern int fips_level;
}

// Work waiting for siopoll: one for each counted input byte plus LOTS_OF_EVENTS for each
// CS_CHECKMSR or CS_ODONE flag set. A total of LOTS_OF_EVENTS or more therefore tells siopoll that
// a status change is waiting, not just input. Code that changes those flags or iptr has to adjust
// it under the same lock hold.
static u_int com_events;   // touched under sio_lock
// Queued on the terminals' own soft interrupt, for events that should not wait. sio_slow_ih shares
// the clock's soft interrupt and takes ordinary input. Both run siopoll.
static void *sio_fast_ih;
static void *sio_slow_ih;
static struct intr_event *sio_tty_ithd;   // the terminals' soft interrupt
static int sio_timeout;
static int sio_timeouts_until_log;
static struct callout_handle sio_timeout_handle;
// Input is handed to the terminals at the tick after it came, even when
// no other callout makes the clock's soft interrupt run.
static struct callout sio_input_ch;
// One more than the highest unit attached so far. It is not lowered on detach, so loops over it
// must accept units whose record is null.
static int sio_numunits;

static int break_to_debugger = 0;
static int alt_break_to_debugger = 1;
static u_int fe_storm_timeout = 300;

// Output time stamps of one unit, read through machdep.siots.
static int siotsunit = -1;
static struct timespec siots[8];
static int siotso;

// Indexed by the CE_ error number, so the order must follow those constants.
static const char *const error_desc[CE_NTYPES] = {
    "silo overflow",
    "interrupt-level buffer overflow",
    "tty-level buffer overflow",
    "excessive framing errors",
};

static t_oproc_t comstart;
static t_stop_t comstop;
static t_modem_t commodem;
static t_break_t combreak;
static t_open_t comopen;
static t_close_t comclose;
static void siointr(void *arg);
static void siointr1(struct com_s *com);
static void siopoll(void *dummy);
static void sioinput(struct com_s *com, bool may_hold = true);
static int siosetwater(struct com_s *com, speed_t speed);
static void siosettimeout(void);
static void comwakeup(void *chan);
static void siobusycheck(void *chan);
static void sio_fe_storm_timeout(void *arg);

static inline struct com_s *com_addr(int unit)
{
	return (struct com_s *)devclass_get_softc(sio_devclass, unit);
}

extern "C" struct com_s *sio_com_of_unit(int unit)
{
	return com_addr(unit);
}

static inline u_char sio_getreg(struct com_s *com, int off)
{
	return inb(com->bsh + off);
}

static inline void sio_setreg(struct com_s *com, int off, u_char v)
{
	outb(com->bsh + off, v);
}

static inline void ce_record(struct com_s *com, int errnum)
{
	com->delta_error_counts[errnum]++;
}

// Bounded: a transmitter that never empties is given up on.
static void sio_txdrain(struct com_s *com)
{
	for (int timo = 100000; timo > 0; timo--)
		if ((inb(com->line_status_port) & (LSR_TSRE | LSR_TXRDY)) ==
		    (LSR_TSRE | LSR_TXRDY))
			return;
}

static int sysctl_siots(SYSCTL_HANDLER_ARGS);

SYSCTL_PROC(_machdep, OID_AUTO, siots, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
	    sysctl_siots, "A", "sio timestamps");
SYSCTL_INT(_machdep, OID_AUTO, break_to_debugger, CTLFLAG_RW,
	   &break_to_debugger, 0, "");
SYSCTL_INT(_machdep, OID_AUTO, alt_break_to_debugger, CTLFLAG_RW,
	   &alt_break_to_debugger, 0,
	   "Enable alternate break-to-debugger key sequence");
SYSCTL_UINT(_machdep, OID_AUTO, fe_storm_timeout, CTLFLAG_RW,
	    &fe_storm_timeout, 0, "Console framing error storm timeout");

// ---- Probe ----

static void sio_init_lock(void)
{
	// sio_inited goes 0, 1, 2: the caller that swaps 0 for 1 creates the mutex, and others spin
	// until they read 2. The release store makes the initialised mutex visible before the 2 is.
	while (sio_inited != 2) {
		if (atomic_cmpset_int((volatile u_int *)&sio_inited, 0, 1)) {
			mtx_init(&sio_lock, "sio", nullptr,
				 comconsole != -1 ? MTX_SPIN | MTX_QUIET
						  : MTX_SPIN);
			__atomic_store_n(&sio_inited, 2, __ATOMIC_RELEASE);
		}
	}
}

// Tests for a UART and returns 0, ENXIO or ENOMEM. The I/O port is released again on each path
// that got it, since sioattach allocates it anew, while a successful probe leaves the record as
// the device's softc for sioattach to reuse. With noprobe set, the register tests near the end are
// skipped.
extern "C" int sioprobe(device_t dev, int xrid, u_long rclk, int noprobe)
{
	int rid = xrid;
	struct resource *port = bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0,
						   ~0ul, 8, RF_ACTIVE);
	if (port == nullptr)
		return ENXIO;
	struct com_s *com =
	    (struct com_s *)malloc(sizeof(*com), M_DEVBUF, M_NOWAIT | M_ZERO);
	if (com == nullptr) {
		bus_release_resource(dev, SYS_RES_IOPORT, rid, port);
		return ENOMEM;
	}
	device_set_softc(dev, com);
	com->bst = rman_get_bustag(port);
	com->bsh = rman_get_bushandle(port);
	if (rclk == 0)
		rclk = DEFAULT_RCLK;
	com->rclk = rclk;

	sio_init_lock();

	int unit = device_get_unit(dev);
	uint32_t flags = device_get_flags(dev);
	if (COM_LLCONSOLE(flags)) {
		printf("sio%d: reserved for low-level i/o\n", unit);
		bus_release_resource(dev, SYS_RES_IOPORT, rid, port);
		device_set_softc(dev, nullptr);
		free(com, M_DEVBUF);
		return ENXIO;
	}

	u_long xirq;
	bool has_irq = bus_get_resource(dev, SYS_RES_IRQ, 0, &xirq, nullptr) == 0;
	u_char mcr_image = has_irq ? MCR_IENABLE : 0;
	bool console = rman_get_start(port) == siocniobase;
	u_int irqmap[4] = {};
	int result = 0;

	mtx_lock_spin(&sio_lock);
	// MCR_PRESCALE can be changed only while EFR_EFE is set, and the EFR answers only while the
	// LCR holds LCR_EFR_ENABLE. The LCR is therefore put back before the MCR is touched, and a
	// saved value equal to LCR_EFR_ENABLE is replaced by 0, or the MCR would stay hidden. The EFR
	// and LCR get their old contents back at the end.
	if (COM_TI16754(flags)) {
		// Switch the clock prescaler off: it divides rclk by 4.
		u_char cfcr = sio_getreg(com, com_lcr);
		sio_setreg(com, com_lcr, LCR_EFR_ENABLE);
		u_char efr = sio_getreg(com, com_efr);
		sio_setreg(com, com_efr, efr | EFR_EFE);
		sio_setreg(com, com_lcr, cfcr == LCR_EFR_ENABLE ? 0 : cfcr);
		u_char mcr = sio_getreg(com, com_mcr);
		sio_setreg(com, com_mcr, mcr & ~MCR_PRESCALE);
		sio_setreg(com, com_lcr, LCR_EFR_ENABLE);
		sio_setreg(com, com_efr, efr);
		sio_setreg(com, com_lcr, cfcr);
	}
	// The console's port keeps its speed: only let it finish a line.
	if (console) {
		// Time for 17 characters of ten bits at the console's speed: 9600 gives 17000000 / 960 =
		// 17708 microseconds, the constant used in the other branch.
		DELAY(17000000 / (comdefaultrate / 10));
	} else {
		sio_setreg(com, com_lcr, LCR_DLAB | LCR_8BITS);
		int divisor = siodivisor(com->rclk, 9600);
		sio_setreg(com, com_dlbl, (u_char)(divisor & 0xff));
		sio_setreg(com, com_dlbh, (u_char)(divisor >> 8));
		sio_setreg(com, com_lcr, LCR_8BITS);
		DELAY(17708);
	}

	sio_setreg(com, com_mcr, mcr_image);
	sio_setreg(com, com_ier, 0);
	DELAY(1000);
	irqmap[0] = (u_int)isa_irq_pending();
	// Loop back with the transmitter interrupt: a byte sent must raise it.
	sio_setreg(com, com_mcr, mcr_image | MCR_LOOPBACK);
	sio_setreg(com, com_ier, IER_ETXRDY);
	sio_setreg(com, com_data, 0);
	if (console)
		DELAY(3000000 / (comdefaultrate / 10));
	else
		DELAY(3125);
	sio_setreg(com, com_mcr, mcr_image);
	sio_setreg(com, com_lcr, LCR_8BITS);

	if (noprobe) {
		// A card whose identification shows transmit ready when it is
		// not: seen only when turning the interrupt off clears it.
		for (int i = 0; i < 2; i++) {
			DELAY(10000);
			u_char iir = sio_getreg(com, com_iir);
			if (iir & IIR_TXRDY) {
				sio_setreg(com, com_ier, 0);
				if (sio_getreg(com, com_iir) & IIR_NOPEND) {
					flags |= COM_C_IIR_TXRDYBUG;
					result = 0;
				} else {
					sio_setreg(com, com_mcr, 0);
					result = ENXIO;
				}
			} else {
				flags &= ~COM_C_IIR_TXRDYBUG;
				result = 0;
			}
		}
		device_set_flags(dev, flags);
		sio_setreg(com, com_ier, 0);
		sio_setreg(com, com_lcr, LCR_8BITS);
		mtx_unlock_spin(&sio_lock);
		bus_release_resource(dev, SYS_RES_IOPORT, rid, port);
		if (result != 0) {
			device_set_softc(dev, nullptr);
			free(com, M_DEVBUF);
		}
		return result;
	}

	// Each slot is a register value minus the value expected, so 0 means passed. Slots 3, 5 and 8
	// are not assigned and cannot fail a port; the slot numbers appear in the bootverbose message.
	int failures[10] = {};
	failures[0] = sio_getreg(com, com_lcr) - LCR_8BITS;
	failures[1] = sio_getreg(com, com_ier) - IER_ETXRDY;
	failures[2] = sio_getreg(com, com_mcr) - mcr_image;
	DELAY(10000);
	irqmap[1] = (u_int)isa_irq_pending();
	// The first read must report the transmitter interrupt, and that read itself clears the
	// condition, so the second read for failures[6] must find nothing pending.
	failures[4] = (sio_getreg(com, com_iir) & IIR_IMASK) - IIR_TXRDY;
	DELAY(1000);
	irqmap[2] = (u_int)isa_irq_pending();
	failures[6] = (sio_getreg(com, com_iir) & IIR_IMASK) - IIR_NOPEND;
	sio_setreg(com, com_ier, 0);
	sio_setreg(com, com_lcr, LCR_8BITS); // against a bus that echoes
	failures[7] = sio_getreg(com, com_ier);
	DELAY(1000);
	irqmap[3] = (u_int)isa_irq_pending();
	failures[9] = (sio_getreg(com, com_iir) & IIR_IMASK) - IIR_NOPEND;
	mtx_unlock_spin(&sio_lock);

	// Lines that became pending during the test: with irqmap[0] 0x01 and irqmap[1] 0x11 the result
	// is 0x10, which is irq 4. A mismatch with the configured line only prints a warning and does
	// not fail the probe.
	u_int irqs = irqmap[1] & ~irqmap[0];
	if (has_irq && ((1u << xirq) & irqs) == 0) {
		printf("sio%d: configured irq %ld not in bitmap of probed irqs "
		       "%#x\n",
		       unit, (long)xirq, irqs);
		printf("sio%d: port may not be enabled\n", unit);
	}
	if (bootverbose)
		printf("sio%d: irq maps: %#x %#x %#x %#x\n", unit, irqmap[0],
		       irqmap[1], irqmap[2], irqmap[3]);

	result = 0;
	for (int i = 0; i < 10; i++) {
		if (failures[i] != 0) {
			sio_setreg(com, com_mcr, 0);
			result = ENXIO;
			break;
		}
	}
	if (result != 0 && bootverbose) {
		printf("sio%d: probe failed test(s):", unit);
		for (int i = 0; i < 10; i++)
			if (failures[i] != 0)
				printf(" %d", i);
		printf("\n");
	}
	bus_release_resource(dev, SYS_RES_IOPORT, rid, port);
	// The console's port is kept even after failed tests, so its record survives for sioattach.
	if (console)
		result = 0;
	if (result != 0) {
		device_set_softc(dev, nullptr);
		free(com, M_DEVBUF);
	}
	return result;
}

// ---- Attach and detach ----

extern "C" int sioattach(device_t dev, int xrid, u_long rclk)
{
	int rid = xrid;
	struct resource *port = bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0,
						   ~0ul, 8, RF_ACTIVE);
	if (port == nullptr)
		return ENXIO;
	int unit = device_get_unit(dev);
	struct com_s *com = (struct com_s *)device_get_softc(dev);
	uint32_t flags = device_get_flags(dev);
	if (unit >= sio_numunits)
		sio_numunits = unit + 1;

	// Drops what sioprobe left in the record. The null ibuf and zero ibufsize that result make
	// siosetwater allocate the first buffer.
	bzero(com, sizeof(*com));
	com->unit = unit;
	com->ioportres = port;
	com->ioportrid = rid;
	com->bst = rman_get_bustag(port);
	com->bsh = rman_get_bushandle(port);
	com->cfcr_image = LCR_8BITS;
	com->loses_outints = COM_LOSESOUTINTS(flags) != 0;
	com->no_irq = bus_get_resource(dev, SYS_RES_IRQ, 0, nullptr, nullptr) != 0;
	com->tx_fifo_size = 1;
	com->obufs[0].l_head = com->obuf1;
	com->obufs[1].l_head = com->obuf2;
	com->data_port = com->bsh + com_data;
	com->int_ctl_port = com->bsh + com_ier;
	com->int_id_port = com->bsh + com_iir;
	com->modem_ctl_port = com->bsh + com_mcr;
	com->line_status_port = com->bsh + com_lsr;
	com->modem_status_port = com->bsh + com_msr;
	com->mcr_image = inb(com->modem_ctl_port);
	callout_init(&com->fe_callout, 1);
	if (unit == comconsole)
		com->fe_threshold = 20;

	struct tty *tp = com->tp = ttyalloc();
	tp->t_oproc = comstart;
	tp->t_param = comparam;
	tp->t_stop = comstop;
	tp->t_modem = commodem;
	tp->t_break = combreak;
	tp->t_open = comopen;
	tp->t_close = comclose;
	tp->t_sc = com;
	if (rclk == 0)
		rclk = DEFAULT_RCLK;
	com->rclk = rclk;
	if (unit == comconsole)
		ttyconsolemode(tp, comdefaultrate);

	// siosetwater returns with sio_lock held even when it fails, so the unlock precedes the error
	// test.
	int error = siosetwater(com, tp->t_init_in.c_ispeed);
	mtx_unlock_spin(&sio_lock);
	if (error != 0) {
		// The console keeps its port: the polled side still uses it.
		if (unit != comconsole) {
			bus_release_resource(dev, SYS_RES_IOPORT, rid, port);
			com->ioportres = nullptr;
		}
		return ENOMEM;
	}

	printf("sio%d: type", unit);
	// The loop runs once; it lets a break leave the type tests and still reach the common end of
	// the line.
	do {
		if (!COM_IIR_TXRDYBUG(flags) && !COM_NOSCR(flags)) {
			u_char scr = sio_getreg(com, com_scr);
			// 0xa5 and 0x5a are complements, so each of the eight bits must store both a 0 and a
			// 1. An 8250 has no scratch register and fails this. The old contents are put back
			// before the comparison.
			sio_setreg(com, com_scr, 0xa5);
			u_char scr1 = sio_getreg(com, com_scr);
			sio_setreg(com, com_scr, 0x5a);
			u_char scr2 = sio_getreg(com, com_scr);
			sio_setreg(com, com_scr, scr);
			if (scr1 != 0xa5 || scr2 != 0x5a) {
				printf(" 8250 or not responding");
				break;
			}
		}
		sio_setreg(com, com_fifo, FIFO_ENABLE | FIFO_RX_HIGH);
		DELAY(100);
		// With the FIFO enabled, the top two bits of the identification register tell the chip
		// type. Only 0xc0 counts as a usable FIFO; the other answers keep hasfifo false and
		// tx_fifo_size 1, as does the COM_NOFIFO flag.
		switch (inb(com->int_id_port) & IIR_FIFO_MASK) {
		case 0x40:
			printf(" 16450?");
			break;
		case 0x00:
			printf(" 16450");
			break;
		case 0x80:
			printf(" 16550?");
			break;
		case 0xc0:
			if (COM_NOFIFO(flags)) {
				printf(" 16550A fifo disabled");
				break;
			}
			com->hasfifo = true;
			if (COM_ST16650A(flags)) {
				printf(" ST16650A");
				com->st16650a = true;
				com->tx_fifo_size = 32;
			} else if (COM_TI16754(flags)) {
				printf(" TI16754");
				com->tx_fifo_size = 64;
			} else {
				printf(" 16550A");
				u_int fifosize = COM_FIFOSIZE(flags);
				if (fifosize != 0) {
					printf(" lookalike with %u bytes FIFO",
					       fifosize);
					com->tx_fifo_size = (int)fifosize;
				} else {
					com->tx_fifo_size = 16;
				}
			}
			break;
		}
		sio_setreg(com, com_fifo, 0);
	} while (0);
	if (unit == comconsole)
		printf(", console");
	if (COM_IIR_TXRDYBUG(flags))
		printf(" with a buggy IIR_TXRDY implementation");
	printf("\n");

	// Registered once, by the first port to attach, since siopoll serves all units.
	if (sio_fast_ih == nullptr) {
		swi_add(&sio_tty_ithd, "sio", siopoll, nullptr, SWI_TTY, 0,
			&sio_fast_ih);
		swi_add(&clk_ithd, "sio", siopoll, nullptr, SWI_CLOCK, 0,
			&sio_slow_ih);
		callout_init(&sio_input_ch, 1);
	}
	com->flags = (int)flags;
	com->pps.ppscap = PPS_CAPTUREASSERT | PPS_CAPTURECLEAR;
	com->pps_bit = COM_PPSCTS(flags) ? MSR_CTS : MSR_DCD;
	tp->t_pps = &com->pps;
	pps_init(&com->pps);

	rid = 0;
	com->irqres = bus_alloc_resource(dev, SYS_RES_IRQ, &rid, 0, ~0ul, 1,
					 RF_ACTIVE);
	if (com->irqres != nullptr) {
		// A fast handler runs directly in interrupt context, which suits siointr because the lock
		// it takes is a spin mutex. When the line cannot be had that way, for example because it
		// is shared, the same handler is installed as an ordinary one.
		int ret = bus_setup_intr(dev, com->irqres,
					 INTR_TYPE_TTY | INTR_FAST, siointr,
					 com, &com->cookie);
		if (ret != 0) {
			ret = bus_setup_intr(dev, com->irqres, INTR_TYPE_TTY,
					     siointr, com, &com->cookie);
			if (ret == 0)
				device_printf(dev, "unable to activate interrupt "
						   "in fast mode - using normal "
						   "mode\n");
		}
		if (ret != 0)
			device_printf(dev, "could not activate interrupt\n");
		else if (unit == comconsole)
			// Breaks reach the debugger while the console is closed.
			outb(com->int_ctl_port,
			     IER_ERXRDY | IER_ERLS | IER_EMSC);
	}

	struct sysctl_ctx_list *ctx = device_get_sysctl_ctx(dev);
	struct sysctl_oid_list *kids =
	    SYSCTL_CHILDREN(device_get_sysctl_tree(dev));
	SYSCTL_ADD_ULONG(ctx, kids, OID_AUTO, "bytes_in", CTLFLAG_RD,
			 &com->bytes_in, "bytes read");
	SYSCTL_ADD_ULONG(ctx, kids, OID_AUTO, "bytes_out", CTLFLAG_RD,
			 &com->bytes_out, "bytes written");
	SYSCTL_ADD_ULONG(ctx, kids, OID_AUTO, "framing_errors", CTLFLAG_RD,
			 &com->framing_errors, "sio framing errors");
	SYSCTL_ADD_ULONG(ctx, kids, OID_AUTO, "overrun_errors", CTLFLAG_RD,
			 &com->overrun_errors, "sio overrun errors");
	SYSCTL_ADD_ULONG(ctx, kids, OID_AUTO, "parity_errors", CTLFLAG_RD,
			 &com->parity_errors, "sio parity errors");
	SYSCTL_ADD_INT(ctx, kids, OID_AUTO, "fe_threshold", CTLFLAG_RW,
		       &com->fe_threshold, 0,
		       "sio framing error backoff threshold");
	SYSCTL_ADD_INT(ctx, kids, OID_AUTO, "fe_storm", CTLFLAG_RW,
		       &com->fe_storm, 0, "sio framing error storm");

	// "%r": the unit in base 32, which the compiler's format check does
	// not know.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
	ttycreate(tp, nullptr, 0, (int)TTYCREATE_CALLOUT, "d%r", unit);
#pragma GCC diagnostic pop
	// The node "console" forwards to this terminal.
	if (unit == comconsole)
		sio_consdev.cn_tty = tp;
	return 0;
}

extern "C" int siodetach(device_t dev)
{
	struct com_s *com = (struct com_s *)device_get_softc(dev);
	if (com == nullptr) {
		device_printf(dev, "NULL com in siounload\n");
		return 0;
	}
	// Set before anything is freed: siointr1 leaves its loop, siopoll discards input and comwakeup
	// skips the port once they see it.
	com->gone = true;
	// Waits for a running sio_fe_storm_timeout, which still uses com.
	callout_drain(&com->fe_callout);
	if (com->tp != nullptr) {
		if (sio_consdev.cn_tty == com->tp)
			sio_consdev.cn_tty = nullptr;
		ttyfree(com->tp);
		com->tp = nullptr;
	}
	if (com->irqres != nullptr) {
		if (com->cookie != nullptr)
			bus_teardown_intr(dev, com->irqres, com->cookie);
		bus_release_resource(dev, SYS_RES_IRQ, 0, com->irqres);
	}
	if (com->ioportres != nullptr)
		bus_release_resource(dev, SYS_RES_IOPORT, com->ioportrid,
				     com->ioportres);
	if (com->ibuf != nullptr)
		free(com->ibuf, M_DEVBUF);
	if (com->ibufold != nullptr)
		free(com->ibufold, M_DEVBUF);
	device_set_softc(dev, nullptr);
	free(com, M_DEVBUF);
	return 0;
}

// ---- Interrupt half ----

static void siointr(void *arg)
{
	struct com_s *com = (struct com_s *)arg;
	mtx_lock_spin(&sio_lock);
	siointr1(com);
	mtx_unlock_spin(&sio_lock);
}

// 1: abandon the interrupt (a framing-error storm began).
static int sio_lsr_statistics(struct com_s *com, u_char lsr)
{
	if (lsr & LSR_PE)
		com->parity_errors++;
	if (lsr & LSR_OE)
		com->overrun_errors++;
	if (!(lsr & LSR_FE))
		return 0;
	com->framing_errors++;
	// A threshold of 0 turns storm detection off. sioattach sets 20 for the console and leaves 0
	// elsewhere, and the sysctl can change it.
	if (com->fe_threshold == 0)
		return 0;
	// While a storm is on, each further framing error pushes its end back, so fe_storm clears only
	// after fe_storm_timeout seconds without one.
	if (callout_active(&com->fe_callout))
		callout_reset(&com->fe_callout, (int)fe_storm_timeout * hz,
			      sio_fe_storm_timeout, com);
	// The error rate is judged at most once a second. With a threshold of 20, a count that went
	// from 100 to 125 since the last judgement starts a storm; 100 to 115 does not.
	if (ticks - com->fe_last_ticks < hz)
		return 0;
	int ret = 0;
	if (com->framing_errors - com->fe_last_count >= (u_long)com->fe_threshold) {
		ce_record(com, CE_FRAMING_ERRORS);
		com->fe_storm = 1;
		if (!callout_active(&com->fe_callout))
			callout_reset(&com->fe_callout,
				      (int)fe_storm_timeout * hz,
				      sio_fe_storm_timeout, com);
		// 0 means no storm to siointr1, so a tick count of 0 is stored as 1.
		com->fe_storm_start = ticks != 0 ? ticks : 1;
		if (!(lsr & LSR_TXRDY))
			ret = 1;
	}
	com->fe_last_ticks = ticks;
	com->fe_last_count = com->framing_errors;
	return ret;
}

static void sio_fe_storm_timeout(void *arg)
{
	struct com_s *com = (struct com_s *)arg;
	mtx_lock_spin(&sio_lock);
	// The callout may have been set again while this handler waited for sio_lock. It is then
	// pending once more, and the storm must not end yet.
	if (callout_active(&com->fe_callout) &&
	    !callout_pending(&com->fe_callout)) {
		callout_deactivate(&com->fe_callout);
		com->fe_storm = 0;
	}
	mtx_unlock_spin(&sio_lock);
}

// Bytes kept back for a full terminal are counted again, so that the
// soft interrupt offers them once more.
static void sio_input_tick(void *arg __unused)
{
	mtx_lock_spin(&sio_lock);
	for (int unit = 0; unit < sio_numunits; ++unit) {
		struct com_s *com = com_addr(unit);
		if (com != nullptr && com->extra_state & CSE_TTYFULL) {
			com->extra_state &= ~CSE_TTYFULL;
			// sioinput took these bytes out of com_events when it kept them back. Adding them
			// again gives siopoll a reason to run and matches what sio_pending will subtract.
			com_events += (u_int)(com->iptr - com->ibuf);
		}
	}
	mtx_unlock_spin(&sio_lock);
	swi_sched(sio_slow_ih, 0);
}

// With sio_lock held: the bytes of the input buffer still counted in
// com_events (none while kept back for a full terminal).
static u_int sio_pending(struct com_s *com)
{
	// Clears the flag as a side effect, so a caller has to empty the buffer or mark it full again
	// before it drops the lock.
	if (com->extra_state & CSE_TTYFULL) {
		com->extra_state &= ~CSE_TTYFULL;
		return 0;
	}
	return (u_int)(com->iptr - com->ibuf);
}

// The reader has lines to take and the terminal's queues are close to
// where they would throw input away (their limit, or the blocks queues
// share): a burst faster than the reader (a paste into QEMU arrives
// unpaced) waits in the buffer and the UART instead. A single line that
// long is never kept back, or it could not end.
static bool sio_tty_full(const struct tty *tp)
{
	return (tp->t_rawq.c_cc + tp->t_canq.c_cc >= TTYHOG - 1024 ||
		cslushcount < 1024 / CBSIZE) &&
	       (!(tp->t_lflag & ICANON) || tp->t_canq.c_cc != 0);
}

// With sio_lock held: stop taking bytes from the UART until the input
// buffer has been handed over.
static void sio_hold_input(struct com_s *com)
{
	com->extra_state |= CSE_RXHELD;
	outb(com->int_ctl_port, inb(com->int_ctl_port) & ~IER_ERXRDY);
	swi_sched(sio_slow_ih, 0);
}

// With sio_lock held, once the input buffer is empty again.
static void sio_release_input(struct com_s *com)
{
	if (!(com->extra_state & CSE_RXHELD))
		return;
	com->extra_state &= ~CSE_RXHELD;
	if (!com->gone)
		outb(com->int_ctl_port, inb(com->int_ctl_port) | IER_ERXRDY);
}

// Serves one UART until it has no interrupt pending. The caller holds sio_lock: siointr for real
// interrupts, comstart to begin output, and comwakeup for ports that are polled or have output
// under way. Each pass takes input first, then modem status, then output.
static void siointr1(struct com_s *com)
{
	u_char line_status, modem_status, recv_data;
	u_char *ioptr;
	struct tty *tp = com->tp;

	// For a second after a framing-error storm begins, calls return at once without servicing the
	// port. After that the mark is cleared and reception resumes.
	if (com->fe_storm_start != 0) {
		if (ticks - com->fe_storm_start < hz)
			return;
		com->fe_storm_start = 0;
	}

	u_char int_ctl = inb(com->int_ctl_port);
	u_char int_ctl_new = int_ctl;

	while (!com->gone) {
		if (com->pps.ppsparam.mode & PPS_CAPTUREBOTH) {
			modem_status = inb(com->modem_status_port);
			if ((modem_status ^ com->last_modem_status) & com->pps_bit) {
				pps_capture(&com->pps);
				pps_event(&com->pps, (modem_status & com->pps_bit)
							 ? PPS_CAPTUREASSERT
							 : PPS_CAPTURECLEAR);
			}
		}
		line_status = inb(com->line_status_port);
		// A missing device typically reads as all ones. One retry a microsecond later separates a
		// passing glitch from that; a second 0xff gives up.
		if (line_status == 0xff) {
			sio_invalid_lsr++;
			kern_log(LOG_ERR,
				 "sio: Received unexpected 0xFF in line status "
				 "reg\n");
			DELAY(1);
			line_status = inb(com->line_status_port);
			if (line_status == 0xff)
				return;
		}
		if (sio_lsr_statistics(com, line_status))
			return;

		bool to_output = false;
		while ((line_status & LSR_RCV_MASK) && com->fe_storm_start == 0 &&
		       !(com->extra_state & CSE_RXHELD)) {
			if (line_status & LSR_RXRDY && com->iptr >= com->ibufend &&
			    tp != nullptr && tp->t_state & TS_ISOPEN) {
				// A burst faster than the terminal takes it (a paste
				// into QEMU arrives as fast as it is read): leave it in
				// the UART until the buffer is handed over, rather than
				// dropping it.
				sio_hold_input(com);
				// siointr1 keeps its own copies of the register. They must lose the bit too, or
				// the COM_IIR_TXRDYBUG path below would write it back and undo the hold.
				int_ctl &= ~IER_ERXRDY;
				int_ctl_new &= ~IER_ERXRDY;
				break;
			}
			recv_data = (line_status & LSR_RXRDY)
					? inb(com->data_port)
					: 0;
			// kdb_alt_break keeps its progress through the key sequence in alt_brk_state from byte
			// to byte. The byte that completes the sequence is not passed on to the terminal, and
			// the debugger is entered only when fips_level is below 1.
			if (com->unit == comconsole && alt_break_to_debugger &&
			    kdb_alt_break(recv_data, &com->alt_brk_state) != 0) {
				if (fips_level < 1)
					kdb_enter("Break sequence on console");
				goto cont;
			}
			if (line_status & (LSR_BI | LSR_FE | LSR_PE)) {
				if (line_status & LSR_BI) {
					if (com->unit == comconsole &&
					    break_to_debugger) {
						if (fips_level < 1)
							kdb_enter("Line break on "
								  "console");
						goto cont;
					}
					if (tp == nullptr || tp->t_iflag & IGNBRK)
						goto cont;
				} else {
					if (tp == nullptr || tp->t_iflag & IGNPAR)
						goto cont;
				}
				// In bypass mode sioinput copies bytes without their status, so a bad byte is
				// marked by turning it into 0. A parity error counts only when INPCK is set. In
				// the other mode the saved status reports the error.
				if (tp->t_state & TS_CAN_BYPASS_L_RINT &&
				    (line_status & (LSR_BI | LSR_FE) ||
				     tp->t_iflag & INPCK))
					recv_data = 0;
			}
			++com->bytes_in;
			// A console nobody has open still receives: bytes without errors go to sio_cn_keep
			// instead of the input buffer.
			if (com->unit == comconsole &&
			    (tp == nullptr || !(tp->t_state & TS_ISOPEN))) {
				if (!(line_status & (LSR_BI | LSR_FE | LSR_PE)))
					sio_cn_keep(recv_data);
				goto cont;
			}
			if (tp != nullptr && tp->t_hotchar != 0 &&
			    recv_data == tp->t_hotchar)
				swi_sched(sio_fast_ih, 0);
			ioptr = com->iptr;
			// Reached with the terminal closed, or with an error status that brought no data byte,
			// since the hold above covers the other cases. The byte is lost and counted.
			if (ioptr >= com->ibufend) {
				ce_record(com, CE_INTERRUPT_BUF_OVERFLOW);
			} else {
				if (tp != nullptr && tp->t_timestamp)
					microtime(&tp->t_timetv);
				++com_events;
				swi_sched(sio_slow_ih, SWI_DELAY);
				if (ioptr == com->ibuf &&
				    !callout_pending(&sio_input_ch))
					callout_reset(&sio_input_ch, 1,
						      sio_input_tick, nullptr);
				ioptr[0] = recv_data;
				// The buffer is two arrays of ibufsize bytes, data first and status after it. With
				// ibufsize 512, the status of byte 5 is at offset 517.
				ioptr[com->ierroff] = line_status;
				com->iptr = ++ioptr;
				// Equality is enough, as iptr grows by one here. After the mark, a sender that is
				// slow to obey RTS still has the last quarter of the buffer.
				if (ioptr == com->ihighwater) {
					if (com->state & CS_RTS_IFLOW)
						outb(com->modem_ctl_port,
						     com->mcr_image &= ~MCR_RTS);
					// Not a tick later: the rest of the
					// buffer may fill before then.
					swi_sched(sio_slow_ih, 0);
				}
				if (line_status & LSR_OE)
					ce_record(com, CE_OVERRUN);
			}
		cont:
			// Checked after each byte so that steady input cannot starve output. The >= stands for
			// all three bits being set, which holds only while they are the highest bits of state;
			// a new flag must be placed below them.
			if (line_status & LSR_TXRDY &&
			    com->state >= (CS_BUSY | CS_TTGO | CS_ODEVREADY)) {
				to_output = true;
				break;
			}
			line_status = inb(com->line_status_port) & 0x7f;
			if (sio_lsr_statistics(com, line_status))
				return;
		}

		if (!to_output) {
			modem_status = inb(com->modem_status_port);
			if (modem_status != com->last_modem_status) {
				com->last_modem_status = modem_status;
				// LOTS_OF_EVENTS is added only when the flag goes from clear to set, because
				// siopoll subtracts it once however many changes came in between.
				if (!(com->state & CS_CHECKMSR)) {
					com_events += LOTS_OF_EVENTS;
					com->state |= CS_CHECKMSR;
					swi_sched(sio_fast_ih, 0);
				}
				if (com->state & CS_CTS_OFLOW) {
					if (modem_status & MSR_CTS)
						com->state |= CS_ODEVREADY;
					else
						com->state &= ~CS_ODEVREADY;
				}
			}
		}

		if (line_status & LSR_TXRDY &&
		    com->state >= (CS_BUSY | CS_TTGO | CS_ODEVREADY)) {
			// CS_BUSY promises at least one byte between l_head and l_tail, which the do-while
			// needs, as a count of 0 would wrap. With 100 bytes queued and a 16-byte FIFO, six
			// rounds send 16 and the seventh sends 4.
			ioptr = com->obufq.l_head;
			if (com->tx_fifo_size > 1 && com->unit != siotsunit) {
				u_int ocount = (u_int)(com->obufq.l_tail - ioptr);
				if (ocount > (u_int)com->tx_fifo_size)
					ocount = (u_int)com->tx_fifo_size;
				com->bytes_out += ocount;
				do
					outb(com->data_port, *ioptr++);
				while (--ocount != 0);
			} else {
				outb(com->data_port, *ioptr++);
				++com->bytes_out;
				if (com->unit == siotsunit && siotso < 8)
					nanouptime(&siots[siotso++]);
			}
			com->obufq.l_head = ioptr;
			if (COM_IIR_TXRDYBUG(com->flags))
				int_ctl_new = int_ctl | IER_ETXRDY;
			if (ioptr >= com->obufq.l_tail) {
				// Clearing l_queued hands the buffer back to comstart for refilling. Its l_next is
				// either the second buffer, which becomes the active one at once, or null, which
				// ends output.
				struct lbq *qp = com->obufq.l_next;
				qp->l_queued = false;
				qp = qp->l_next;
				if (qp != nullptr) {
					com->obufq.l_head = qp->l_head;
					com->obufq.l_tail = qp->l_tail;
					com->obufq.l_next = qp;
				} else {
					com->state &= ~CS_BUSY;
					if (COM_IIR_TXRDYBUG(com->flags))
						int_ctl_new = int_ctl & ~IER_ETXRDY;
				}
				if (!(com->state & CS_ODONE)) {
					com_events += LOTS_OF_EVENTS;
					com->state |= CS_ODONE;
					swi_sched(sio_fast_ih, 0);
				}
			}
			if (COM_IIR_TXRDYBUG(com->flags) && int_ctl != int_ctl_new)
				outb(com->int_ctl_port, int_ctl_new);
		}

		// Returning with a cause still pending could lose later interrupts on an edge-triggered
		// line, so the loop repeats until the UART reports none.
		if ((inb(com->int_id_port) & IIR_IMASK) == IIR_NOPEND)
			return;
	}
}

// ---- Soft interrupt ----

static void siopoll(void *dummy __unused)
{
	if (com_events == 0)
		return;
repeat:
	for (int unit = 0; unit < sio_numunits; ++unit) {
		struct com_s *com = com_addr(unit);
		if (com == nullptr)
			continue;
		struct tty *tp = com->tp;
		if (tp == nullptr || com->gone) {
			mtx_lock_spin(&sio_lock);
			u_int incc = sio_pending(com);
			com->iptr = com->ibuf;
			sio_release_input(com);
			if (com->state & CS_CHECKMSR) {
				incc += LOTS_OF_EVENTS;
				com->state &= ~CS_CHECKMSR;
			}
			com_events -= incc;
			mtx_unlock_spin(&sio_lock);
			continue;
		}
		if (com->iptr != com->ibuf) {
			mtx_lock_spin(&sio_lock);
			sioinput(com);
			mtx_unlock_spin(&sio_lock);
		}
		if (com->state & CS_CHECKMSR) {
			mtx_lock_spin(&sio_lock);
			// The flag and its events are cleared in the same lock hold that takes the difference,
			// so a change that arrives later sets both again. Only a carrier change goes on to the
			// terminal, after the unlock.
			u_char delta = com->last_modem_status ^
				       com->prev_modem_status;
			com->prev_modem_status = com->last_modem_status;
			com_events -= LOTS_OF_EVENTS;
			com->state &= ~CS_CHECKMSR;
			mtx_unlock_spin(&sio_lock);
			if (delta & MSR_DCD)
				ttyld_modem(tp, com->prev_modem_status & MSR_DCD);
		}
		if (com->state & CS_ODONE) {
			mtx_lock_spin(&sio_lock);
			com_events -= LOTS_OF_EVENTS;
			com->state &= ~CS_ODONE;
			mtx_unlock_spin(&sio_lock);
			// CS_BUSY clear means the buffers are empty, though the UART may still be shifting out
			// the last characters. siobusycheck waits for those; CSE_BUSYCHECK allows one such
			// timer per port.
			if (!(com->state & CS_BUSY) &&
			    !(com->extra_state & CSE_BUSYCHECK)) {
				// Ten milliseconds, but at least one tick: hz 1000 gives 10, hz 50 gives 1.
				timeout(siobusycheck, com, hz / 100 > 0 ? hz / 100 : 1);
				com->extra_state |= CSE_BUSYCHECK;
			}
			ttyld_start(tp);
		}
		if (com_events == 0)
			break;
	}
	// Only status and output events justify another pass at once. Input bytes counted in the
	// meantime wait for the next run.
	if (com_events >= LOTS_OF_EVENTS)
		goto repeat;
}

// Called and returns with sio_lock held; drops it around every call into
// the terminal layer.
static void sioinput(struct com_s *com, bool may_hold)
{
	struct tty *tp = com->tp;
	u_char *buf = com->ibuf;
	bool full = false;

	// Callers make sure the buffer is not empty, as both loops below take input before comparing
	// with iptr. A closed terminal or one without CREAD discards the input, and com_events goes
	// down by the same amount.
	if (!(tp->t_state & TS_ISOPEN) || !(tp->t_cflag & CREAD)) {
		com_events -= sio_pending(com);
		com->iptr = com->ibuf;
		sio_release_input(com);
		return;
	}
	if (tp->t_state & TS_CAN_BYPASS_L_RINT) {
		// Raw mode: the bytes go to the raw queue in bulk.
		do {
			if (may_hold && sio_tty_full(tp)) {
				full = true;
				break;
			}
			// siointr1 may append bytes while the lock is free. The loop condition therefore
			// compares with iptr again under the lock, and buf, not iptr, marks what has been
			// taken.
			mtx_unlock_spin(&sio_lock);
			int incc = (int)(com->iptr - buf);
			if (tp->t_rawq.c_cc + incc > tp->t_ihiwat &&
			    (com->state & CS_RTS_IFLOW || tp->t_iflag & IXOFF) &&
			    !(tp->t_state & TS_TBLOCK))
				ttyblock(tp);
			// b_to_q returns the number of bytes it could not store; they are counted as lost.
			com->delta_error_counts[CE_TTY_BUF_OVERFLOW] +=
			    (u_int)b_to_q((char *)buf, incc, &tp->t_rawq);
			buf += incc;
			tk_nin += incc;
			tk_rawcc += incc;
			tp->t_rawcc += incc;
			ttwakeup(tp);
			// Stopped output restarts on any input when IXANY is set or when start and stop are
			// the same character. comstart takes sio_lock itself, so it is called before the lock
			// is retaken.
			if (tp->t_state & TS_TTSTOP &&
			    (tp->t_iflag & IXANY ||
			     tp->t_cc[VSTART] == tp->t_cc[VSTOP])) {
				tp->t_state &= ~TS_TTSTOP;
				tp->t_lflag &= ~FLUSHO;
				comstart(tp);
			}
			mtx_lock_spin(&sio_lock);
		} while (buf < com->iptr);
	} else {
		do {
			if (may_hold && sio_tty_full(tp)) {
				full = true;
				break;
			}
			mtx_unlock_spin(&sio_lock);
			u_char line_status = buf[com->ierroff];
			int recv_data = *buf++;
			if (line_status & (LSR_BI | LSR_FE | LSR_OE | LSR_PE)) {
				if (line_status & LSR_BI)
					recv_data |= TTY_BI;
				if (line_status & LSR_FE)
					recv_data |= TTY_FE;
				if (line_status & LSR_OE)
					recv_data |= TTY_OE;
				if (line_status & LSR_PE)
					recv_data |= TTY_PE;
			}
			ttyld_rint(tp, recv_data);
			mtx_lock_spin(&sio_lock);
		} while (buf < com->iptr);
	}
	// Subtracts the whole buffer, taken and kept bytes alike. With 100 bytes of which 60 were
	// taken, com_events drops by 100, and sio_input_tick later adds the remaining 40 back.
	com_events -= sio_pending(com);
	if (full) {
		// The rest moves to the buffer's front and waits, the UART
		// keeping what comes, until a tick later.
		size_t left = (size_t)(com->iptr - buf);
		// Source and destination can overlap, hence memmove. The status array has to move by the
		// same distance, or bytes would pair with the wrong status.
		memmove(com->ibuf, buf, left);
		memmove(com->ibuf + com->ierroff, buf + com->ierroff, left);
		com->iptr = com->ibuf + left;
		com->extra_state |= CSE_RXHELD | CSE_TTYFULL;
		if (!com->gone)
			outb(com->int_ctl_port, inb(com->int_ctl_port) & ~IER_ERXRDY);
		callout_reset(&sio_input_ch, 1, sio_input_tick, nullptr);
		return;
	}
	com->iptr = com->ibuf;
	sio_release_input(com);
	if (com->state & CS_RTS_IFLOW && !(tp->t_state & TS_TBLOCK))
		outb(com->modem_ctl_port, com->mcr_image |= MCR_RTS);
}

// ---- Terminal callbacks ----

static void comstart(struct tty *tp)
{
	struct com_s *com = (struct com_s *)tp->t_sc;
	if (com == nullptr)
		return;
	mtx_lock_spin(&sio_lock);
	// CS_TTGO mirrors TS_TTSTOP for the interrupt half, which tests com->state and not the
	// terminal before it sends.
	if (tp->t_state & TS_TTSTOP)
		com->state &= ~CS_TTGO;
	else
		com->state |= CS_TTGO;
	if (tp->t_state & TS_TBLOCK) {
		if (com->mcr_image & MCR_RTS && com->state & CS_RTS_IFLOW)
			outb(com->modem_ctl_port, com->mcr_image &= ~MCR_RTS);
	} else {
		if (!(com->mcr_image & MCR_RTS) && com->iptr < com->ihighwater &&
		    com->state & CS_RTS_IFLOW)
			outb(com->modem_ctl_port, com->mcr_image |= MCR_RTS);
	}
	mtx_unlock_spin(&sio_lock);
	if (tp->t_state & (TS_TIMEOUT | TS_TTSTOP)) {
		ttwwakeup(tp);
		return;
	}
	if (tp->t_outq.c_cc != 0) {
		for (int i = 0; i < 2; i++) {
			struct lbq *qp = &com->obufs[i];
			// A buffer that is not queued is left alone by the interrupt half, so it can be filled
			// without sio_lock. It is linked into the chain, or made the active one, only under
			// the lock.
			if (qp->l_queued || tp->t_outq.c_cc == 0)
				continue;
			u_char *base = i == 0 ? com->obuf1 : com->obuf2;
			qp->l_tail = base + q_to_b(&tp->t_outq, (char *)base,
						   SIO_OBUFSIZE);
			qp->l_next = nullptr;
			qp->l_queued = true;
			mtx_lock_spin(&sio_lock);
			if (com->state & CS_BUSY) {
				// obufq.l_next is the buffer now being sent, and the new one goes to the end of
				// its chain so that characters leave in order.
				struct lbq *last = com->obufq.l_next;
				while (last->l_next != nullptr)
					last = last->l_next;
				last->l_next = qp;
			} else {
				com->obufq.l_head = qp->l_head;
				com->obufq.l_tail = qp->l_tail;
				com->obufq.l_next = qp;
				com->state |= CS_BUSY;
			}
			mtx_unlock_spin(&sio_lock);
		}
		tp->t_state |= TS_BUSY;
	}
	mtx_lock_spin(&sio_lock);
	// An idle transmitter raises no interrupt for newly queued data, so the first bytes are pushed
	// from here. CS_ODEVREADY is left out of this test because siointr1 checks it.
	if (com->state >= (CS_BUSY | CS_TTGO))
		siointr1(com);
	mtx_unlock_spin(&sio_lock);
	ttwwakeup(tp);
}

static void comstop(struct tty *tp, int rw)
{
	struct com_s *com = (struct com_s *)tp->t_sc;
	if (com == nullptr || com->gone)
		return;
	mtx_lock_spin(&sio_lock);
	if (rw & FWRITE) {
		if (com->hasfifo) {
			sio_txdrain(com);
			sio_setreg(com, com_fifo, FIFO_XMT_RST | com->fifo_image);
		}
		com->obufs[0].l_queued = false;
		com->obufs[1].l_queued = false;
		// Dropping CS_ODONE without this would leave com_events too high and make siopoll keep
		// repeating.
		if (com->state & CS_ODONE)
			com_events -= LOTS_OF_EVENTS;
		com->state &= ~(CS_ODONE | CS_BUSY);
		com->tp->t_state &= ~TS_BUSY;
	}
	if (rw & FREAD) {
		if (com->hasfifo)
			sio_setreg(com, com_fifo, FIFO_RCV_RST | com->fifo_image);
		com_events -= sio_pending(com);
		com->iptr = com->ibuf;
		sio_release_input(com);
	}
	mtx_unlock_spin(&sio_lock);
	comstart(tp);
}

extern "C" int comparam(struct tty *tp, struct termios *t)
{
	struct com_s *com = (struct com_s *)tp->t_sc;
	if (com == nullptr)
		return ENODEV;

	// Input and output speed must be equal; 9600 in and 19200 out leave divisor 0 and fail with
	// EINVAL before any register changes. An output speed of 0 asks for a hang-up, and the input
	// speed is then compared with the terminal's current output speed.
	int divisor = 0;
	if (t->c_ispeed == (t->c_ospeed != 0 ? t->c_ospeed : tp->t_ospeed))
		divisor = siodivisor(com->rclk, t->c_ispeed);
	if (divisor == 0)
		return EINVAL;

	if (t->c_ospeed == 0)
		(void)commodem(tp, 0, SER_DTR);
	else
		(void)commodem(tp, SER_DTR, 0);

	tcflag_t cflag = t->c_cflag;
	u_char cfcr;
	switch (cflag & CSIZE) {
	case CS5:
		cfcr = 0;
		break;
	case CS6:
		cfcr = 1;
		break;
	case CS7:
		cfcr = 2;
		break;
	default:
		cfcr = 3;
		break;
	}
	if (cflag & PARENB) {
		cfcr |= LCR_PENAB;
		if (!(cflag & PARODD))
			cfcr |= LCR_PEVEN;
	}
	if (cflag & CSTOPB)
		cfcr |= LCR_STOPB;

	if (com->hasfifo) {
		// At 4800 baud, about 480 characters a second, waiting for 8 bytes would take nearly 17
		// ms, so speeds up to that use the lowest trigger level.
		com->fifo_image = com->unit == siotsunit ? 0
				  : t->c_ispeed <= 4800
				      ? FIFO_ENABLE
				      : FIFO_ENABLE | FIFO_RX_MEDH;
		sio_setreg(com, com_fifo, com->fifo_image);
	}

	// Keeps the old buffer when a new one cannot be had.
	(void)siosetwater(com, t->c_ispeed);

	// sio_lock has been held since siosetwater returned. It must stay held while LCR_DLAB is set,
	// because the interrupt half would otherwise reach the divisor latch at the data and
	// interrupt-enable addresses.
	sio_setreg(com, com_lcr, cfcr | LCR_DLAB);
	u_char dlbl = (u_char)(divisor & 0xff), dlbh = (u_char)(divisor >> 8);
	if (sio_getreg(com, com_dlbl) != dlbl)
		sio_setreg(com, com_dlbl, dlbl);
	if (sio_getreg(com, com_dlbh) != dlbh)
		sio_setreg(com, com_dlbh, dlbh);

	u_char efr_flowbits = 0;
	if (cflag & CRTS_IFLOW) {
		com->state |= CS_RTS_IFLOW;
		efr_flowbits |= EFR_AUTORTS;
	} else if (com->state & CS_RTS_IFLOW) {
		com->state &= ~CS_RTS_IFLOW;
		// RTS may have been dropped at the high-water mark, and with the flow control off the
		// input path would not raise it again.
		outb(com->modem_ctl_port, com->mcr_image |= MCR_RTS);
	}
	// Ready by default. With CTS flow control the last known CTS decides at once, since siointr1
	// reacts only to changes.
	com->state |= CS_ODEVREADY;
	com->state &= ~CS_CTS_OFLOW;
	if (cflag & CCTS_OFLOW) {
		com->state |= CS_CTS_OFLOW;
		efr_flowbits |= EFR_AUTOCTS;
		if (!(com->last_modem_status & MSR_CTS))
			com->state &= ~CS_ODEVREADY;
	}
	if (com->st16650a) {
		sio_setreg(com, com_lcr, LCR_EFR_ENABLE);
		u_char efr = sio_getreg(com, com_efr);
		sio_setreg(com, com_efr, (efr & 0x3f) | efr_flowbits);
	}
	sio_setreg(com, com_lcr, com->cfcr_image = cfcr);

	ttyldoptim(tp);
	mtx_unlock_spin(&sio_lock);
	comstart(tp);
	if (com->ibufold != nullptr) {
		free(com->ibufold, M_DEVBUF);
		com->ibufold = nullptr;
	}
	return 0;
}

// The input buffer holds four clock ticks of input at the speed.
// Returns with sio_lock held, whatever the result.
static int siosetwater(struct com_s *com, speed_t speed)
{
	// At 115200 baud and hz 100 this is 11520 / 100 = 115 bytes a tick, times 4 = 460. The integer
	// division comes first, so hz 1000 gives 11 * 4 = 44. The size is then CE_INPUT_OFFSET,
	// doubled until it is not smaller.
	int cp4ticks = (int)(speed / 10 / (speed_t)hz * 4);
	int ibufsize;
	for (ibufsize = CE_INPUT_OFFSET; ibufsize < cp4ticks;)
		ibufsize <<= 1;
	if (ibufsize == com->ibufsize) {
		mtx_lock_spin(&sio_lock);
		return 0;
	}
	// A buffer switched out earlier and not yet given back.
	if (com->ibufold != nullptr) {
		free(com->ibufold, M_DEVBUF);
		com->ibufold = nullptr;
	}
	// Twice the size, for data and status. On failure the old buffer and its pointers stay in use.
	u_char *ibuf = (u_char *)malloc(2 * (size_t)ibufsize, M_DEVBUF, M_NOWAIT);
	if (ibuf == nullptr) {
		mtx_lock_spin(&sio_lock);
		return ENOMEM;
	}
	struct tty *tp = com->tp;
	if (tp != nullptr) {
		tp->t_ififosize = 2 * ibufsize;
		tp->t_ispeedwat = (speed_t)-1;
		ttsetwater(tp);
	}
	mtx_lock_spin(&sio_lock);
	if (com->iptr != com->ibuf)
		sioinput(com, false); // all of it: the buffer goes
	// The old buffer is not freed here, under the spin mutex. comparam frees it after unlocking,
	// or the next size change does.
	com->ibufold = com->ibuf;
	com->ibuf = ibuf;
	com->ibufsize = ibufsize;
	com->ierroff = ibufsize;
	com->iptr = ibuf;
	com->ibufend = ibuf + ibufsize;
	com->ihighwater = ibuf + 3 * ibufsize / 4;
	return 0;
}

static int commodem(struct tty *tp, int sigon, int sigoff)
{
	struct com_s *com = (struct com_s *)tp->t_sc;
	if (com->gone)
		return 0;
	// With any signal to change, this is a set request and returns 0; with both arguments 0 it is
	// a query. Signals to clear are handled first, so one named in both ends up on.
	if (sigon != 0 || sigoff != 0) {
		mtx_lock_spin(&sio_lock);
		u_char mcr = com->mcr_image;
		if (sigoff & SER_DTR)
			mcr &= ~MCR_DTR;
		if (sigoff & SER_RTS)
			mcr &= ~MCR_RTS;
		if (sigon & SER_DTR)
			mcr |= MCR_DTR;
		if (sigon & SER_RTS)
			mcr |= MCR_RTS;
		outb(com->modem_ctl_port, com->mcr_image = mcr);
		mtx_unlock_spin(&sio_lock);
		return 0;
	}
	int bits = 0;
	if (com->mcr_image & MCR_DTR)
		bits |= SER_DTR;
	if (com->mcr_image & MCR_RTS)
		bits |= SER_RTS;
	u_char msr = com->prev_modem_status;
	if (msr & MSR_CTS)
		bits |= SER_CTS;
	if (msr & MSR_DCD)
		bits |= SER_DCD;
	if (msr & MSR_DSR)
		bits |= SER_DSR;
	if (msr & (MSR_RI | MSR_TEDGE))
		bits |= SER_RI;
	return bits;
}

static void combreak(struct tty *tp, int sig)
{
	struct com_s *com = (struct com_s *)tp->t_sc;
	mtx_lock_spin(&sio_lock);
	if (sig)
		com->cfcr_image |= LCR_SBREAK;
	else
		com->cfcr_image &= ~LCR_SBREAK;
	sio_setreg(com, com_lcr, com->cfcr_image);
	mtx_unlock_spin(&sio_lock);
}

static int comopen(struct tty *tp, struct cdev *dev)
{
	struct com_s *com = (struct com_s *)tp->t_sc;
	com->poll = com->no_irq;
	com->poll_output = com->loses_outints;
	if (com->hasfifo) {
		// Drain the receiver: reset the FIFOs until no byte is left.
		int i;
		// Up to 500 rounds, with 50 microseconds after each reset. Between rounds the FIFO is
		// turned off and one byte is read by hand. A receiver that still has data after that makes
		// the open fail with EIO.
		for (i = 0; i < 500; i++) {
			sio_txdrain(com);
			sio_setreg(com, com_fifo,
				   com->fifo_image | FIFO_RCV_RST | FIFO_XMT_RST);
			DELAY(50);
			if (!(inb(com->line_status_port) & LSR_RXRDY))
				break;
			sio_setreg(com, com_fifo, 0);
			DELAY(50);
			(void)inb(com->data_port);
		}
		if (i == 500)
			return EIO;
	}
	mtx_lock_spin(&sio_lock);
	(void)inb(com->line_status_port);
	(void)inb(com->data_port);
	// Both copies start equal, so changes made while the port was closed are not reported as new.
	com->prev_modem_status = com->last_modem_status =
	    inb(com->modem_status_port);
	com->extra_state &= ~CSE_RXHELD;
	outb(com->int_ctl_port,
	     COM_IIR_TXRDYBUG(com->flags)
		 ? IER_ERXRDY | IER_ERLS | IER_EMSC
		 : IER_ERXRDY | IER_ETXRDY | IER_ERLS | IER_EMSC);
	mtx_unlock_spin(&sio_lock);
	siosettimeout();
	if (com->prev_modem_status & MSR_DCD || (minor(dev) & MINOR_CALLOUT))
		ttyld_modem(tp, 1);
	return 0;
}

static void comclose(struct tty *tp)
{
	struct com_s *com = (struct com_s *)tp->t_sc;
	com->poll = false;
	com->poll_output = false;
	mtx_lock_spin(&sio_lock);
	sio_setreg(com, com_lcr, com->cfcr_image &= ~LCR_SBREAK);
	mtx_unlock_spin(&sio_lock);
	// The console keeps its interrupts and DTR: breaks and kernel output.
	if (com->unit != comconsole) {
		// A port closed while its input was held must not have the
		// receive interrupt turned back on when the buffer is handed over.
		mtx_lock_spin(&sio_lock);
		com->extra_state &= ~CSE_RXHELD;
		sio_setreg(com, com_ier, 0);
		mtx_unlock_spin(&sio_lock);
		// DTR drops when HUPCL asks for it, when a port not in callout use has neither carrier nor
		// an initial CLOCAL, or when the terminal is not open, as after an open that did not
		// complete.
		if (tp->t_cflag & HUPCL ||
		    (!tp->t_actout && !(com->prev_modem_status & MSR_DCD) &&
		     !(tp->t_init_in.c_cflag & CLOCAL)) ||
		    !(tp->t_state & TS_ISOPEN)) {
			(void)commodem(tp, 0, SER_DTR);
			ttydtrwaitstart(tp);
		}
	}
	if (com->hasfifo)
		sio_setreg(com, com_fifo, 0);
	tp->t_actout = 0;
	wakeup(&tp->t_actout);
	wakeup(tp);
	siosettimeout();
}

// ---- Poll timer and busy check ----

static void siosettimeout(void)
{
	bool someopen = false;

	untimeout(comwakeup, nullptr, sio_timeout_handle);
	sio_timeout = hz;
	for (int unit = 0; unit < sio_numunits; ++unit) {
		struct com_s *com = com_addr(unit);
		if (com != nullptr && com->tp != nullptr &&
		    com->tp->t_state & TS_ISOPEN && !com->gone) {
			someopen = true;
			if (com->poll || com->poll_output) {
				// hz 1000 gives 5 ticks and hz 100 gives 1, so about 200 or 100 runs a second.
				sio_timeout = hz > 200 ? hz / 200 : 1;
				break;
			}
		}
	}
	if (someopen) {
		sio_timeouts_until_log = hz / sio_timeout;
		sio_timeout_handle = timeout(comwakeup, nullptr, sio_timeout);
	} else {
		// Flush the error reports once.
		sio_timeouts_until_log = 1;
		// comwakeup sets the timer again as its first step, so the timer has to be cancelled after
		// this direct call.
		comwakeup(nullptr);
		untimeout(comwakeup, nullptr, sio_timeout_handle);
	}
}

static void comwakeup(void *chan __unused)
{
	sio_timeout_handle = timeout(comwakeup, nullptr, sio_timeout);

	for (int unit = 0; unit < sio_numunits; ++unit) {
		struct com_s *com = com_addr(unit);
		// Polled ports are served here each time. Others are included while output is under way,
		// so that a lost transmitter interrupt stalls it only until the next run.
		if (com != nullptr && !com->gone &&
		    (com->state >= (CS_BUSY | CS_TTGO) || com->poll)) {
			mtx_lock_spin(&sio_lock);
			siointr1(com);
			mtx_unlock_spin(&sio_lock);
		}
	}

	if (--sio_timeouts_until_log > 0)
		return;
	sio_timeouts_until_log = hz / sio_timeout;
	for (int unit = 0; unit < sio_numunits; ++unit) {
		struct com_s *com = com_addr(unit);
		if (com == nullptr || com->gone)
			continue;
		for (int errnum = 0; errnum < CE_NTYPES; ++errnum) {
			mtx_lock_spin(&sio_lock);
			// Read and cleared under one lock hold so that no error counted by the interrupt half
			// is missed. The message is logged after the unlock.
			u_int delta = com->delta_error_counts[errnum];
			com->delta_error_counts[errnum] = 0;
			mtx_unlock_spin(&sio_lock);
			if (delta == 0)
				continue;
			u_long total = com->error_counts[errnum] += delta;
			kern_log(LOG_ERR, "sio%d: %u more %s%s (total %lu)\n",
				 unit, delta, error_desc[errnum],
				 delta == 1 ? "" : "s", total);
		}
	}
}

static void siobusycheck(void *chan)
{
	struct com_s *com = (struct com_s *)chan;
	struct tty *wake = nullptr;

	mtx_lock_spin(&sio_lock);
	if (com->state & CS_BUSY) {
		com->extra_state &= ~CSE_BUSYCHECK;
	} else if ((inb(com->line_status_port) & (LSR_TSRE | LSR_TXRDY)) ==
		   (LSR_TSRE | LSR_TXRDY)) {
		// LSR_TSRE and LSR_TXRDY together mean that the last character has left the shift
		// register, so the terminal stops being busy and writers waiting for the drain can go on.
		com->tp->t_state &= ~TS_BUSY;
		wake = com->tp;
		com->extra_state &= ~CSE_BUSYCHECK;
	} else {
		timeout(siobusycheck, com, hz / 100 > 0 ? hz / 100 : 1);
	}
	mtx_unlock_spin(&sio_lock);
	// Wake-ups take sleep locks: not under the spin mutex.
	if (wake != nullptr)
		ttwwakeup(wake);
}

static int sysctl_siots(SYSCTL_HANDLER_ARGS)
{
	char buf[64];

	if (siotso < 2)
		return 0;
	for (int i = 1; i < siotso; i++) {
		long long delta =
		    (long long)(siots[i].tv_sec - siots[i - 1].tv_sec) *
			1000000000LL +
		    (siots[i].tv_nsec - siots[i - 1].tv_nsec);
		int len;
		if (delta >= 110000)
			len = snprintf(buf, sizeof(buf), "%lld: *** %ld.%09ld\n",
				       delta, (long)siots[i].tv_sec,
				       (long)siots[i].tv_nsec);
		else
			len = snprintf(buf, sizeof(buf), "%lld\n", delta);
		if (i == siotso - 1)
			buf[--len] = '\0';
		int error = SYSCTL_OUT(req, buf, (size_t)len);
		if (error != 0)
			return error;
		uio_yield();
	}
	return 0;
}

// machdep.conspeed: the console speed, applied to its open terminal too.
static int sysctl_machdep_comdefaultrate(SYSCTL_HANDLER_ARGS)
{
	int newspeed = comdefaultrate;
	int error = sysctl_handle_int(oidp, &newspeed, sizeof(newspeed), req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	comdefaultrate = newspeed;
	if (comconsole < 0)
		return 0;
	struct com_s *com = sio_com_of_unit(comconsole);
	if (com == nullptr || com->tp == nullptr)
		return ENXIO;
	struct tty *tp = com->tp;
	// Initial and lock settings change for both dial-in and callout use, so later opens start at
	// the new speed and the lock settings do not hold on to the old one.
	tp->t_init_in.c_ispeed = tp->t_init_in.c_ospeed =
	    tp->t_lock_in.c_ispeed = tp->t_lock_in.c_ospeed =
		tp->t_init_out.c_ispeed = tp->t_init_out.c_ospeed =
		    tp->t_lock_out.c_ispeed = tp->t_lock_out.c_ospeed =
			(speed_t)comdefaultrate;
	if (tp->t_state & TS_ISOPEN) {
		tp->t_termios.c_ispeed = tp->t_termios.c_ospeed =
		    (speed_t)comdefaultrate;
		error = comparam(tp, &tp->t_termios);
	}
	return error;
}
SYSCTL_PROC(_machdep, OID_AUTO, conspeed, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_machdep_comdefaultrate, "I", "");
