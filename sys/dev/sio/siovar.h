#pragma once
// The serial driver's port record and the globals its bus front-ends,
// interrupt half, terminal callbacks and polled console share.

#include "sys/types.h"
#include "sys/bus.h"
#include "sys/callout.h"
#include "sys/mutex.h"
#include "sys/rman.h"
#include "sys/timepps.h"
#include "sys/time.h"
#include "sys/termios.h"

struct tty;
struct consdev;

// Device flags.
#define COM_NOFIFO(flags) ((flags) & 0x02)
#define COM_LOSESOUTINTS(flags) ((flags) & 0x08)
#define COM_CONSOLE(flags) ((flags) & 0x10)
#define COM_FORCECONSOLE(flags) ((flags) & 0x20)
#define COM_LLCONSOLE(flags) ((flags) & 0x40)
#define COM_DEBUGGER(flags) ((flags) & 0x80)
#define COM_PPSCTS(flags) ((flags) & 0x10000)
#define COM_ST16650A(flags) ((flags) & 0x20000)
#define COM_C_IIR_TXRDYBUG 0x80000
#define COM_IIR_TXRDYBUG(flags) ((flags) & COM_C_IIR_TXRDYBUG)
#define COM_NOSCR(flags) ((flags) & 0x100000)
#define COM_TI16754(flags) ((flags) & 0x200000)
#define COM_FIFOSIZE(flags) (((flags) & 0xff000000) >> 24)

// Port state bits; output runs while all of CS_BUSY, CS_TTGO, CS_ODEVREADY.
#define CS_CHECKMSR 0x01
#define CS_CTS_OFLOW 0x02
#define CS_ODONE 0x04
#define CS_RTS_IFLOW 0x08
#define CS_ODEVREADY 0x20
#define CS_TTGO 0x40
#define CS_BUSY 0x80
#define CSE_BUSYCHECK 0x01
#define CSE_RXHELD 0x02        // input buffer full: the UART keeps what comes
#define CSE_TTYFULL 0x04       // the terminal's queues are full: the buffer keeps the rest

// Error classes, indexes of the delta and total counts.
#define CE_OVERRUN 0
#define CE_INTERRUPT_BUF_OVERFLOW 1
#define CE_TTY_BUF_OVERFLOW 2
#define CE_FRAMING_ERRORS 3
#define CE_NTYPES 4

#define LOTS_OF_EVENTS 64
#define CE_INPUT_OFFSET 128     // smallest half of the input buffer
#define SIO_OBUFSIZE 256

struct lbq {
	u_char *l_head;
	u_char *l_tail;
	struct lbq *l_next;
	bool l_queued;
};

struct com_s {
	u_char state;
	u_char cfcr_image;      // line control
	u_char fifo_image;
	u_char mcr_image;
	u_char extra_state;
	bool hasfifo;
	bool loses_outints;
	bool no_irq;
	bool gone;
	bool poll;
	bool poll_output;
	bool st16650a;
	int unit;
	int flags;
	int tx_fifo_size;

	u_char last_modem_status;
	u_char prev_modem_status;

	// Each byte at iptr, its line status at iptr + ierroff.
	u_char *ibuf;
	u_char *ibufend;
	u_char *ibufold;
	u_char *ihighwater;
	u_char *iptr;
	int ibufsize;
	int ierroff;

	struct lbq obufq;       // the current entry: head, tail, next
	struct lbq obufs[2];

	bus_space_tag_t bst;
	bus_space_handle_t bsh;
	u_int data_port;
	u_int int_ctl_port;
	u_int int_id_port;
	u_int modem_ctl_port;
	u_int line_status_port;
	u_int modem_status_port;

	struct tty *tp;
	struct pps_state pps;
	int pps_bit;
	int alt_brk_state;

	u_long bytes_in;
	u_long bytes_out;
	u_int delta_error_counts[CE_NTYPES];
	u_long error_counts[CE_NTYPES];
	u_long framing_errors;
	u_long overrun_errors;
	u_long parity_errors;

	int fe_threshold;       // 0: no storm guard
	u_long fe_last_count;
	int fe_last_ticks;
	int fe_storm_start;     // ticks a storm began, 0 none
	int fe_storm;
	struct callout fe_callout;

	u_long rclk;
	struct resource *irqres;
	struct resource *ioportres;
	int ioportrid;
	void *cookie;

	u_char obuf1[SIO_OBUFSIZE];
	u_char obuf2[SIO_OBUFSIZE];
};

__BEGIN_DECLS
extern devclass_t sio_devclass;
extern u_int sio_invalid_lsr;
extern int switched;   // the unit swap of some models is done
void sio_isa_swap_units(void);
extern int comconsole;
extern struct mtx sio_lock;
extern int sio_inited;
extern int siocnunit;
extern u_int siocniobase;
extern u_int siogdbiobase;
extern int comdefaultrate;
extern u_long comdefaultrclk;
extern u_int gdbdefaultrate;
extern struct consdev sio_consdev;

int siodivisor(u_long rclk, speed_t speed);
u_int siocngetspeed(u_int iobase, u_long rclk);
void siocnset(struct consdev *cd, int unit);
int sioprobe(device_t dev, int xrid, u_long rclk, int noprobe);
int sioattach(device_t dev, int xrid, u_long rclk);
int siodetach(device_t dev);
int comparam(struct tty *tp, struct termios *t);
void sio_cn_keep(u_char c);
__END_DECLS
