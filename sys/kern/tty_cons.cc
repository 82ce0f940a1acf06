// Console entry points. The console multiplexer and the serial driver are
// not in the tree yet; until they are, these drive the first 16550 serial
// port (COM1) directly by polling.

#include "sys/cons.h"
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

extern "C" void cninit(void)
{
	outb(COM1 + COM_IER, 0);              // polled: no interrupts
	outb(COM1 + COM_LCR, LCR_DLAB);
	outb(COM1 + COM_DATA, 1);             // 115200 baud
	outb(COM1 + COM_IER, 0);
	outb(COM1 + COM_LCR, LCR_8BITS);      // 8N1
	outb(COM1 + COM_FCR, 0x07);           // FIFOs on and cleared
	outb(COM1 + COM_MCR, 0x03);           // DTR, RTS
}

static void com_putc(int c)
{
	while ((inb(COM1 + COM_LSR) & LSR_TXRDY) == 0)
		;
	outb(COM1 + COM_DATA, c);
}

extern "C" void cnputc(int c)
{
	if (c == '\n')
		com_putc('\r');
	com_putc(c);
}

extern "C" void cnputs(const char *s)
{
	while (*s != '\0')
		cnputc(*s++);
}

extern "C" int cncheckc(void)
{
	if ((inb(COM1 + COM_LSR) & LSR_RXRDY) == 0)
		return -1;
	return inb(COM1 + COM_DATA);
}

extern "C" int cngetc(void)
{
	int c;
	while ((c = cncheckc()) == -1)
		;
	return c;
}

extern "C" {
struct tty *constty;  // console output redirected to this terminal, if set
}
