#pragma once
// The terminal record shared by every terminal driver, the line-discipline
// switch, and the operations drivers and the device entries call.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/time.h"
#include "sys/mutex.h"
#include "sys/selinfo.h"
#include "sys/termios.h"
#include "sys/ttycom.h"
#include "sys/clist.h"

struct cdev;
struct cdevsw;
struct pgrp;
struct session;
struct sigio;
struct thread;
struct proc;
struct uio;
struct knote;
struct ucred;
struct pps_state;

typedef void t_oproc_t(struct tty *);
typedef void t_stop_t(struct tty *, int);
typedef int t_param_t(struct tty *, struct termios *);
typedef int t_modem_t(struct tty *, int, int);
typedef void t_break_t(struct tty *, int);
typedef void t_spare_t(struct tty *);
typedef int t_open_t(struct tty *, struct cdev *);
typedef void t_purge_t(struct tty *);
typedef void t_close_t(struct tty *);
typedef int t_ioctl_t(struct cdev *, u_long, caddr_t, int, struct thread *);

// Modem bits of the driver hook.
#define SER_DTR 0x0001
#define SER_RTS 0x0002
#define SER_DCD 0x0020

struct tty {
	struct clist t_rawq;            // received, not yet lines
	long t_rawcc;                   // received in non-canonical mode
	struct clist t_canq;            // completed lines
	long t_cancc;                   // received in canonical mode
	struct clist t_outq;            // waiting for the driver
	long t_outcc;                   // queued for output
	int t_line;                     // index into linesw
	struct cdev *t_dev;             // node last opened through
	struct cdev *t_mdev;            // node made by ttycreate
	int t_devunit;                  // tty unit number
	int t_state;                    // TS_*
	int t_flags;                    // old interface's flag word
	int t_timeout;                  // drain timeout, ticks; -1 unset
	struct pgrp *t_pgrp;            // foreground process group
	struct session *t_session;      // session this terminal controls
	struct sigio *t_sigio;          // SIGIO owner
	struct selinfo t_rsel;          // readers
	struct selinfo t_wsel;          // writers
	struct termios t_termios;       // current modes
	struct termios t_init_in;       // loaded at first call-in open
	struct termios t_init_out;      // loaded at first call-out open
	struct termios t_lock_in;       // non-zero: not changeable (call-in)
	struct termios t_lock_out;      // the same for call-out
	struct winsize t_winsize;
	void *t_sc;                     // driver's record for the line
	void *t_lsc;                    // line discipline's
	int t_column;                   // output column
	int t_rocount;                  // echoed on the current input line
	int t_rocol;                    // column the input line started at
	int t_ififosize;                // driver's upstream buffering
	int t_ihiwat;
	int t_ilowat;
	speed_t t_ispeedwat;            // 0 fixed marks, ~0 input speed, else this
	int t_ohiwat;
	int t_olowat;
	speed_t t_ospeedwat;
	int t_gen;                      // bumped at every last close
	TAILQ_ENTRY(tty) t_list;        // tty_list
	int t_actout;                   // opened through the call-out node
	int t_wopeners;                 // opens waiting in the driver or for carrier
	struct mtx t_mtx;               // "tty": reference count, knote lists
	int t_refcnt;
	int t_hotchar;                  // delivered at once by the driver
	int t_dtr_wait;                 // ticks DTR stays down after last close
	int t_timestamp;                // driver's timestamping switch
	struct timeval t_timetv;        // kept by drivers
	struct pps_state *t_pps;
	t_oproc_t *t_oproc;             // start output
	t_stop_t *t_stop;               // stop output, flush driver buffers
	t_param_t *t_param;             // apply modes to the hardware
	t_modem_t *t_modem;             // set and report modem lines
	t_break_t *t_break;             // start or end a break
	t_spare_t *t_spare;             // not called by the line discipline
	t_open_t *t_open;
	t_purge_t *t_purge;             // wake driver sleepers: tty gone
	t_close_t *t_close;
	t_ioctl_t *t_cioctl;            // .init/.lock commands not handled here
	int t_wakeup_guard;             // ttwakeup running
	int t_linelost;                 // the raw line lost characters to overflow
};

#define t_cc t_termios.c_cc
#define t_cflag t_termios.c_cflag
#define t_iflag t_termios.c_iflag
#define t_ispeed t_termios.c_ispeed
#define t_lflag t_termios.c_lflag
#define t_min t_termios.c_cc[VMIN]
#define t_oflag t_termios.c_oflag
#define t_ospeed t_termios.c_ospeed
#define t_time t_termios.c_cc[VTIME]

// t_state.
#define TS_SO_OLOWAT 0x00000001         // writer waits for low water
#define TS_ASYNC 0x00000002             // SIGIO on wakeups
#define TS_BUSY 0x00000004              // driver sending
#define TS_CARR_ON 0x00000008
#define TS_FLUSH 0x00000010             // flushed during a transfer
#define TS_ISOPEN 0x00000020
#define TS_TBLOCK 0x00000040            // input blocked
#define TS_TIMEOUT 0x00000080           // output timing (driver)
#define TS_TTSTOP 0x00000100            // output stopped
#define TS_XCLUDE 0x00000400
#define TS_BKSL 0x00000800
#define TS_CNTTB 0x00001000             // counting a tab's width
#define TS_ERASE 0x00002000             // inside "\" ... "/"
#define TS_LNCH 0x00004000              // next character literal
#define TS_TYPEN 0x00008000             // retyping pending input
#define TS_LOCAL (TS_BKSL | TS_CNTTB | TS_ERASE | TS_LNCH | TS_TYPEN)
#define TS_CAN_BYPASS_L_RINT 0x00010000
#define TS_CONNECTED 0x00020000
#define TS_SO_OCOMPLETE 0x00080000      // sleeper waits for output to finish
#define TS_ZOMBIE 0x00100000            // carrier lost while open
#define TS_CAR_OFLOW 0x00200000         // stopped by carrier flow control
#define TS_DTR_WAIT 0x01000000
#define TS_GONE 0x02000000              // hardware detached

// Flag bits of characters handed to ttyinput.
#define TTY_CHARMASK 0x000000ff
#define TTY_FE 0x01000000               // framing error
#define TTY_PE 0x02000000               // parity error
#define TTY_BI 0x08000000               // break
#define TTY_ERRORMASK 0xff000000

// Sizes.
#define TTYHOG 8192                     // input overflow limit
#define OBUFSIZ 100                     // write chunk
#define IBUFSIZ 384                     // non-canonical read chunk
#define TTMAXHIWAT 16416
#define TTMINHIWAT 108
#define TTMAXLOWAT 256
#define TTMINLOWAT 32
#define OUTQ_RESERVE (100 + 100)        // output queue's reserve past high water

// Flags of the tty's nodes.
#define MINOR_CALLOUT 0x80000000u
#define MINOR_INIT 0x40000000u
#define MINOR_LOCK 0x20000000u
#define TTYCREATE_CALLOUT 0x80000000u   // ttycreate: also make the cua nodes

// The kern.ttys record.
struct xtty {
	uint32_t xt_size;
	int32_t xt_rawcc;
	int32_t xt_cancc;
	int32_t xt_outcc;
	int32_t xt_line;
	uint32_t xt_dev;
	int32_t xt_state;
	int32_t xt_flags;
	int32_t xt_timeout;
	int32_t xt_pgid;
	int32_t xt_sid;
	struct termios xt_termios;
	struct winsize xt_winsize;
	int32_t xt_column;
	int32_t xt_rocount;
	int32_t xt_rocol;
	int32_t xt_ififosize;
	int32_t xt_ihiwat;
	int32_t xt_ilowat;
	uint32_t xt_ispeedwat;
	int32_t xt_ohiwat;
	int32_t xt_olowat;
	uint32_t xt_ospeedwat;
};
static_assert(sizeof(struct xtty) == 136);
static_assert(__builtin_offsetof(struct xtty, xt_dev) == 20);
static_assert(__builtin_offsetof(struct xtty, xt_sid) == 40);
static_assert(__builtin_offsetof(struct xtty, xt_termios) == 44);
static_assert(__builtin_offsetof(struct xtty, xt_winsize) == 88);
static_assert(__builtin_offsetof(struct xtty, xt_column) == 96);
static_assert(__builtin_offsetof(struct xtty, xt_ispeedwat) == 120);
static_assert(__builtin_offsetof(struct xtty, xt_ospeedwat) == 132);

// A line discipline.
typedef int l_open_t(struct cdev *dev, struct tty *tp);
typedef int l_close_t(struct tty *tp, int flag);
typedef int l_read_t(struct tty *tp, struct uio *uio, int flag);
typedef int l_write_t(struct tty *tp, struct uio *uio, int flag);
typedef int l_ioctl_t(struct tty *tp, u_long cmd, caddr_t data, int flag,
		      struct thread *td);
typedef int l_rint_t(int c, struct tty *tp);
typedef int l_start_t(struct tty *tp);
typedef int l_modem_t(struct tty *tp, int flag);

struct linesw {
	l_open_t *l_open;
	l_close_t *l_close;
	l_read_t *l_read;
	l_write_t *l_write;
	l_ioctl_t *l_ioctl;
	l_rint_t *l_rint;
	l_start_t *l_start;
	l_modem_t *l_modem;
};

#define NLINESW 9

// A {speed, code} pair of a driver's speed table, ended by speed -1.
struct speedtab {
	int sp_speed;
	int sp_code;
};

__BEGIN_DECLS
extern struct linesw *linesw[];
extern int nlinesw;
extern struct linesw termios_disc;
extern struct linesw nodisc;
extern const unsigned char char_type[256];
extern const cc_t ttydefchars[NCCS];
extern long tk_nin, tk_nout, tk_rawcc, tk_cancc;
extern int drainwait;
extern int ttydebug;
extern struct cdevsw tty_cdevsw;
extern struct cdevsw ttys_cdevsw;

// Line-discipline switch.
int ldisc_register(int discipline, struct linesw *linesw_p);
void ldisc_deregister(int discipline);
l_ioctl_t l_nullioctl;
l_open_t l_noopen;
l_close_t l_noclose;
l_read_t l_noread;
l_write_t l_nowrite;
l_rint_t l_norint;
l_start_t l_nostart;

// The standard discipline.
l_open_t tty_open;
l_close_t ttylclose;
l_read_t ttread;
l_write_t ttwrite;
l_rint_t ttyinput;
l_start_t ttstart;
l_modem_t ttymodem;

// Character processing.
int ttyoutput(int c, struct tty *tp);
void ttyecho(int c, struct tty *tp);
void ttyrub(int c, struct tty *tp);
void ttyrubo(struct tty *tp, int cnt);
void ttyretype(struct tty *tp);
void ttypend(struct tty *tp);
int ttnread(struct tty *tp);
void ttsetwater(struct tty *tp);
void ttyblock(struct tty *tp);
void ttyunblock(struct tty *tp);
void ttyflush(struct tty *tp, int rw);
int ttywflush(struct tty *tp);
void ttwakeup(struct tty *tp);
void ttwwakeup(struct tty *tp);
int ttywait(struct tty *tp);
int ttysleep(struct tty *tp, void *chan, int pri, const char *wmesg, int timo);
int ttycheckoutq(struct tty *tp, int wait);
int tputchar(int c, struct tty *tp);
void ttyldoptim(struct tty *tp);
void nottystop(struct tty *tp, int rw);
void termioschars(struct termios *t);
void ttychars(struct tty *tp);

// Life cycle.
struct tty *ttymalloc(struct tty *tp);
struct tty *ttyalloc(void);
int ttyref(struct tty *tp);
int ttyrel(struct tty *tp);
int ttycreate(struct tty *tp, struct cdevsw *csw, int unit, int flags,
	      const char *fmt, ...) __printflike(5, 6);
void ttygone(struct tty *tp);
void ttyfree(struct tty *tp);
void ttyinitmode(struct tty *tp, int echo, int speed);
void ttyconsolemode(struct tty *tp, int speed);
int ttspeedtab(int speed, const struct speedtab *table);
void ttydtrwaitstart(struct tty *tp);
int ttydtrwaitsleep(struct tty *tp);
struct tty *tty_gettp(struct cdev *dev);

// Device entries.
int ttyopen(struct cdev *dev, int flag, int mode, struct thread *td);
int ttyclose(struct cdev *dev, int flag, int mode, struct thread *td);
int ttyread(struct cdev *dev, struct uio *uio, int flag);
int ttywrite(struct cdev *dev, struct uio *uio, int flag);
int ttyioctl(struct cdev *dev, u_long cmd, caddr_t data, int flag,
	     struct thread *td);
int ttypoll(struct cdev *dev, int events, struct thread *td);
int ttykqfilter(struct cdev *dev, struct knote *kn);
void ttypurge(struct cdev *dev);

// Control and status.
int tty_close(struct tty *tp);
int ttioctl(struct tty *tp, u_long cmd, void *data, int flag);
void ttyinfo(struct tty *tp);
int proc_compare(struct proc *p1, struct proc *p2);

// The old interface.
int ttcompat(struct tty *tp, u_long com, caddr_t data, int flag);
int ttcompatspeedtab(int speed, const struct speedtab *table);
int ttcompatgetflags(struct tty *tp);
void ttcompatsetflags(struct tty *tp, struct termios *t);
void ttcompatsetlflags(struct tty *tp, struct termios *t);
int ttsetcompat(struct tty *tp, u_long *com, caddr_t data, struct termios *term);
__END_DECLS

// Calls into the tty's line discipline.
static inline int ttyld_open(struct tty *tp, struct cdev *dev)
{
	return linesw[tp->t_line]->l_open(dev, tp);
}
static inline int ttyld_close(struct tty *tp, int flag)
{
	return linesw[tp->t_line]->l_close(tp, flag);
}
static inline int ttyld_read(struct tty *tp, struct uio *uio, int flag)
{
	return linesw[tp->t_line]->l_read(tp, uio, flag);
}
static inline int ttyld_write(struct tty *tp, struct uio *uio, int flag)
{
	return linesw[tp->t_line]->l_write(tp, uio, flag);
}
static inline int ttyld_ioctl(struct tty *tp, u_long cmd, caddr_t data,
			      int flag, struct thread *td)
{
	return linesw[tp->t_line]->l_ioctl(tp, cmd, data, flag, td);
}
static inline int ttyld_rint(struct tty *tp, int c)
{
	return linesw[tp->t_line]->l_rint(c, tp);
}
static inline int ttyld_start(struct tty *tp)
{
	return linesw[tp->t_line]->l_start(tp);
}
static inline int ttyld_modem(struct tty *tp, int flag)
{
	return linesw[tp->t_line]->l_modem(tp, flag);
}
