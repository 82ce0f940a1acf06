// The serial console over the first 16550 (COM1), driven by polling so it
// works before interrupts, inside the debugger and during a panic; and a
// small "ttyd0" node over the same code, the console's terminal until the
// serial driver proper attaches the port.

#include "sys/conf.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "i386/include/cpufunc.h"

#define COM1 0x3f8
#define COM_DATA 0
#define COM_IER 1
#define COM_FCR 2
#define COM_LCR 3
#define COM_MCR 4
#define COM_LSR 5
#define LSR_RXRDY 0x01
#define LSR_TXRDY 0x20
#define LCR_DLAB 0x80
#define LCR_8BITS 0x03

static cn_probe_t siocnprobe;
static cn_init_t siocninit;
static cn_term_t siocnterm;
static cn_getc_t siocngetc;
static cn_checkc_t siocncheckc;
static cn_putc_t siocnputc;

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
	.cn_unit = 0,
	.cn_flags = 0,
	.cn_name = {},
};
}
CONS_DRIVER(sio_consdev);

static void siocnprobe(struct consdev *cn)
{
	cn->cn_pri = CN_NORMAL;
	cn->cn_unit = 0;
	strlcpy(cn->cn_name, "ttyd0", sizeof(cn->cn_name));
}

static void siocninit(struct consdev *cn __unused)
{
	outb(COM1 + COM_IER, 0);              // polled: no interrupts
	outb(COM1 + COM_LCR, LCR_DLAB);
	outb(COM1 + COM_DATA, 1);             // 115200 baud
	outb(COM1 + COM_IER, 0);
	outb(COM1 + COM_LCR, LCR_8BITS);      // 8N1
	outb(COM1 + COM_FCR, 0x07);           // FIFOs on and cleared
	outb(COM1 + COM_MCR, 0x03);           // DTR, RTS
}

static void siocnterm(struct consdev *cn __unused)
{
}

static int siocncheckc(struct consdev *cn __unused)
{
	if ((inb(COM1 + COM_LSR) & LSR_RXRDY) == 0)
		return -1;
	return inb(COM1 + COM_DATA);
}

static int siocngetc(struct consdev *cn)
{
	int c;
	while ((c = siocncheckc(cn)) == -1)
		;
	return c;
}

static void siocnputc(struct consdev *cn __unused, int c)
{
	while ((inb(COM1 + COM_LSR) & LSR_TXRDY) == 0)
		;
	outb(COM1 + COM_DATA, c);
}

// Kernel output before the consoles are chosen.
extern "C" void sio_early_putc(int c)
{
	siocnputc(&sio_consdev, c);
}

// "ttyd0": reads wait for the first character and then take what has
// arrived; writes go out with a carriage return before each newline, as a
// terminal's default output processing would.

static struct tty sio_tty;

static int sioopen(struct cdev *dev __unused, int flags __unused,
		   int mode __unused, struct thread *td __unused)
{
	return 0;
}

static int sioclose(struct cdev *dev __unused, int flags __unused,
		    int mode __unused, struct thread *td __unused)
{
	return 0;
}

static int sioread(struct cdev *dev __unused, struct uio *uio, int flag)
{
	int c;

	while ((c = siocncheckc(&sio_consdev)) == -1) {
		if (flag & IO_NDELAY)
			return EWOULDBLOCK;
		int error = tsleep(&sio_tty, PCATCH | PZERO, "siord", 1);
		if (error != 0 && error != EWOULDBLOCK)
			return error;
	}
	do {
		char ch = (char)c;
		int error = uiomove(&ch, 1, uio);
		if (error != 0)
			return error;
	} while (uio->uio_resid > 0 && (c = siocncheckc(&sio_consdev)) != -1);
	return 0;
}

static int siowrite(struct cdev *dev __unused, struct uio *uio,
		    int flag __unused)
{
	char buf[128];

	while (uio->uio_resid > 0) {
		int n = uio->uio_resid < (ssize_t)sizeof(buf) ? (int)uio->uio_resid
							       : (int)sizeof(buf);
		int error = uiomove(buf, n, uio);
		if (error != 0)
			return error;
		for (int i = 0; i < n; i++) {
			if (buf[i] == '\n')
				siocnputc(&sio_consdev, '\r');
			siocnputc(&sio_consdev, buf[i]);
		}
	}
	return 0;
}

static struct cdevsw sio_cdevsw;

static void sio_drvinit(void *unused __unused)
{
	sio_cdevsw.d_version = D_VERSION;
	sio_cdevsw.d_flags = D_TTY | D_NEEDGIANT;
	sio_cdevsw.d_name = "sio";
	sio_cdevsw.d_open = sioopen;
	sio_cdevsw.d_close = sioclose;
	sio_cdevsw.d_read = sioread;
	sio_cdevsw.d_write = siowrite;
	struct cdev *dev = make_dev(&sio_cdevsw, 0, 0, 0, 0600, "ttyd0");
	sio_tty.t_dev = dev;
	dev->si_drv1 = &sio_tty;
	sio_consdev.cn_tty = &sio_tty;
}
SYSINIT(siodev, SI_SUB_DRIVERS, SI_ORDER_MIDDLE, sio_drvinit, nullptr);
