// The standard terminal line discipline and the terminal devices around
// it: character input and editing, output processing and echo, reads and
// writes with job control, water marks and flow control; then the life
// cycle of tty records and their nodes, open and close with carrier and
// DTR waits, the generic control commands, poll and kqueue, carrier
// changes, the status line and the kern.ttys export.
//
// Everything runs under Giant; drivers keep their interrupts out.

#include "sys/tty.h"
#include "sys/callout.h"
#include "sys/conf.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filio.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/lock.h"
#include "sys/malloc.h"
#include "sys/namei.h"
#include "sys/poll.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/random.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "sys/sigio.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/timepps.h"
#include "sys/uio.h"
#include "sys/unr.h"
#include "sys/vmmeter.h"
#include "sys/vnode.h"
#include "vm/vm_map.h"

MALLOC_DECLARE(M_TTYS);

// The kernel wakes sleepers on lbolt about once a second. The code below sleeps on it when there
// is no event of its own to wait for, then goes back and tests its condition again.
extern "C" int lbolt;

// The entropy collector, when one is built in.
extern "C" void random_harvest(const void *entropy, u_int count, u_int bits,
			       u_int frac, enum esource source)
    __attribute__((weak));

// The result is the masked bits, not 0 or 1. Some callers rely on that, comparing it with a whole
// mask or using it to cut a character down to TTY_CHARMASK.
#define ISSET(t, f) ((t) & (f))
#define SET(t, f) ((t) |= (f))
#define CLR(t, f) ((t) &= ~(f))

#define TTIPRI (PSOCK + 1)      // input-side sleeps (89)
#define TTOPRI (PSOCK + 2)      // output-side sleeps (90)

// Wait channels.
#define TSA_CARR_ON(tp) ((void *)&(tp)->t_rawq)
// These channels are addresses of distinct members of the same record, used as tokens for tsleep
// and wakeup and not read through. They must stay distinct, or a wake-up meant for readers would
// also rouse sleepers waiting for output or carrier.
#define TSA_HUP_OR_INPUT(tp) ((void *)&(tp)->t_rawq.c_cf)
#define TSA_OCOMPLETE(tp) ((void *)&(tp)->t_outq.c_cl)
#define TSA_OLOWAT(tp) ((void *)&(tp)->t_outq)
#define TSA_PTC_READ(tp) ((void *)&(tp)->t_outq.c_cf)

#ifndef FIRST_THREAD_IN_PROC
#define FIRST_THREAD_IN_PROC(p) TAILQ_FIRST(&(p)->p_threads)
#endif
#ifndef TD_AWAITING_INTR
#define TD_AWAITING_INTR(td) ((td)->td_inhibitors & TDI_IWAIT)
#endif

// A disabled slot matches no input, not even a byte equal to _POSIX_VDISABLE. A character carrying
// TTY_QUOTE matches no slot either, since the slot holds a plain byte; that is how a quoted
// character loses its special meaning. The value argument is evaluated twice.
#define CCEQ(val, c) ((c) == (val) && (val) != _POSIX_VDISABLE)
// Keeps the low five bits: 'd' is 0144, so CTRL('d') is 4.
#define CTRL(x) ((x) & 037)
#define CEOT CTRL('d')

#define FLUSHQ(q)                                 \
	do {                                      \
		if ((q)->c_cc)                    \
			ndflush((q), (q)->c_cc);  \
	} while (0)

// Character classes.
#define ORDINARY 0
#define CONTROL 1
#define BACKSPACE 2
#define NEWLINE 3
#define TAB 4
#define VTAB 5
#define RETURN 6
// The low six bits of a table entry hold the class, 0x40 marks a word character and 0x80 is the
// parity mark. ORDINARY must stay 0, because ttwrite hands this mask to scanc to find the first
// character that is not ordinary.
#define CCLASSMASK 0x3f
#define ALPHA 0x40
#define CCLASS(c) (char_type[(c) & TTY_CHARMASK] & CCLASSMASK)
#define ISALPHA(c) (char_type[(c) & TTY_CHARMASK] & ALPHA)

// Evaluated by the compiler to fill char_type. For 'a', 0x61 with three bits set, the result is
// ORDINARY with ALPHA and the parity mark, 0xc0.
static constexpr unsigned char ctype_of(int c)
{
	unsigned char v;
	if (c == 8)
		v = BACKSPACE;
	else if (c == 10)
		v = NEWLINE;
	else if (c == 9)
		v = TAB;
	else if (c == 12)
		v = VTAB;
	else if (c == 13)
		v = RETURN;
	else if (c < 32 || c == 127)
		v = CONTROL;
	else
		v = ORDINARY;
	// Bytes from 128 up count as word characters for ALTWERASE, and being ORDINARY they advance
	// the column by one each.
	if (c >= 128 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
	    (c >= '0' && c <= '9') || c == '_')
		v |= ALPHA;
	if (c < 128 && (__builtin_popcount(c) & 1))
		v |= 0x80;      // parity mark
	return v;
}
#define CT4(b) ctype_of(b), ctype_of((b) + 1), ctype_of((b) + 2), ctype_of((b) + 3)
#define CT16(b) CT4(b), CT4((b) + 4), CT4((b) + 8), CT4((b) + 12)
#define CT64(b) CT16(b), CT16((b) + 16), CT16((b) + 32), CT16((b) + 48)

extern "C" {

const unsigned char char_type[256] = {CT64(0), CT64(64), CT64(128), CT64(192)};

// The entries are positional and must follow the order of the V* indexes, because termioschars
// copies the table whole into c_cc. The 1 and 0 near the end are the defaults for VMIN and VTIME.
const cc_t ttydefchars[NCCS] = {
	CTRL('d'), _POSIX_VDISABLE, _POSIX_VDISABLE, 0177, CTRL('w'),
	CTRL('u'), CTRL('r'), CTRL('h'), CTRL('c'), 034,
	CTRL('z'), CTRL('y'), CTRL('q'), CTRL('s'), CTRL('v'),
	CTRL('o'), 1, 0, CTRL('t'), _POSIX_VDISABLE,
};

// System-wide character totals. Input is counted in tk_nin and also in tk_rawcc or tk_cancc,
// according to the mode in force when the character arrives.
long tk_nin, tk_nout, tk_rawcc, tk_cancc;
// In seconds, so five minutes by default. tty_open copies it into a record whose t_timeout is
// still negative, so a later change through sysctl does not reach a terminal that has been opened
// before.
int drainwait = 5 * 60;

}

SYSCTL_LONG(_kern, OID_AUTO, tty_nin, CTLFLAG_RD, &tk_nin, 0,
	    "Total TTY in characters");
SYSCTL_LONG(_kern, OID_AUTO, tty_nout, CTLFLAG_RD, &tk_nout, 0,
	    "Total TTY out characters");
SYSCTL_INT(_kern, OID_AUTO, drainwait, CTLFLAG_RW, &drainwait, 0,
	   "Output drain timeout in seconds");

SYSCTL_DECL(_hw_re);
extern "C" int logoff_console_on_disconnect;
// When nonzero, ttymodem treats loss of carrier on a console terminal as a hangup even if CLOCAL
// is set.
int logoff_console_on_disconnect;
SYSCTL_INT(_hw_re, OID_AUTO, logoff_console_on_disconnect, CTLFLAG_RW,
	   &logoff_console_on_disconnect, 0, "");

// Guarded by tty_list_mutex, which the first ttymalloc initializes. Where both locks are needed,
// the list mutex is taken before a record's t_mtx, as ttyrel and sysctl_kern_ttys do.
static TAILQ_HEAD(, tty) tty_list = TAILQ_HEAD_INITIALIZER(tty_list);
static struct mtx tty_list_mutex;
static int tty_list_mutex_ready;
static struct unrhdr *tty_unit;

// The character at a queue position with its quote bit.
static int qchar(char *cp)
{
	// Blocks are aligned to CBLOCK, so masking the character's address finds its block. The quote
	// marks are a bitmap with one bit per position in c_info: position 10 is bit 2 of byte 1.
	struct cblock *cb = (struct cblock *)((uintptr_t)cp & ~(uintptr_t)(CBLOCK - 1));
	int i = (int)(cp - (char *)cb->c_info);
	int c = (unsigned char)*cp;
	if (cb->c_quote[i / 8] & (1 << (i % 8)))
		c |= TTY_QUOTE;
	return c;
}

// Echoes every character of a queue, front first.
static void echo_queue(struct clist *q, struct tty *tp)
{
	// The count is taken once at the start, and the loop leaves before stepping past the last
	// character. qchar supplies the first character with its quote bit, nextc the later ones, so
	// quoted characters are echoed as they were when typed.
	int n = q->c_cc;
	char *cp = q->c_cf;
	int c;

	if (cp == nullptr || n <= 0)
		return;
	c = qchar(cp);
	while (cp != nullptr && n-- > 0) {
		ttyecho(c, tp);
		if (n == 0)
			break;
		cp = nextc(q, cp, &c);
	}
}

// Uses a variable named cc from the calling function, which must point at the terminal's control
// characters. A quoted newline or end-of-file character does not match, so it stays inside the
// line.
#define TTBREAKC(c, lflag)                                                    \
	((c) == '\n' ||                                                       \
	 (((c) == cc[VEOF] || (c) == cc[VEOL] ||                              \
	   ((c) == cc[VEOL2] && ISSET(lflag, IEXTEN))) &&                     \
	  (c) != _POSIX_VDISABLE))

// Does nothing when the terminal has no foreground group. The group lock is held across pgsignal
// and must not be held by the caller.
static void tty_pgsignal(struct tty *tp, int sig, int checkctty)
{
	struct pgrp *pg = tp->t_pgrp;
	if (pg == nullptr)
		return;
	PGRP_LOCK(pg);
	pgsignal(pg, sig, checkctty);
	PGRP_UNLOCK(pg);
}

static int isctty(struct proc *p, struct tty *tp)
{
	return p->p_pgrp->pg_session == tp->t_session &&
	       (p->p_flag & P_CONTROLT);
}

// A process for which this is not the controlling terminal does not count as background, so job
// control does not hold it back.
static int isbackground(struct proc *p, struct tty *tp)
{
	return isctty(p, tp) && p->p_pgrp != tp->t_pgrp;
}

// When this is true, sending the stop signal would not stop the process. ttread then fails with
// EIO, while ttwrite and tt_background_wait let the caller through.
static int sig_blocked_or_ignored(struct thread *td, int sig)
{
	struct proc *p = td->td_proc;
	return SIGISMEMBER(p->p_sigacts->ps_sigignore, sig) ||
	       SIGISMEMBER(td->td_sigmask, sig);
}

extern "C" {

void termioschars(struct termios *t)
{
	memcpy(t->c_cc, ttydefchars, sizeof(t->c_cc));
}

void ttychars(struct tty *tp)
{
	termioschars(&tp->t_termios);
}

// Gives the driver a chance to take characters from t_outq. A record without an output routine is
// left alone, and the result is 0 in either case.
int ttstart(struct tty *tp)
{
	if (tp->t_oproc != nullptr)
		tp->t_oproc(tp);
	return 0;
}

void nottystop(struct tty *tp __unused, int rw __unused)
{
}

static void tty_stop(struct tty *tp, int rw)
{
	if (tp->t_stop != nullptr)
		tp->t_stop(tp, rw);
}

// Output.

int ttyoutput(int c, struct tty *tp)
{
	// The result is -1 when the character has been dealt with, which includes being dropped, and
	// otherwise the character that found no room. Callers that care test for a result of 0 or more
	// and try again.
	tcflag_t oflag = tp->t_oflag;
	int col;

	// Without OPOST the byte goes out unchanged and t_column is not updated.
	if (!ISSET(oflag, OPOST)) {
		if (ISSET(tp->t_lflag, FLUSHO))
			return -1;
		if (putc(c, &tp->t_outq))
			return c;
		tk_nout++;
		tp->t_outcc++;
		return -1;
	}
	c &= TTY_CHARMASK;
	// A tab becomes spaces up to the next multiple of eight: at column 5 that is 8 - 5 = 3. b_to_q
	// returns how many did not fit, and the column moves by those that did. The tab is reported as
	// refused if not one space fitted. While FLUSHO discards output the column still moves by the
	// full count.
	if (c == '\t' && ISSET(oflag, OXTABS) && !ISSET(tp->t_lflag, EXTPROC)) {
		c = 8 - (tp->t_column & 7);
		if (!ISSET(tp->t_lflag, FLUSHO)) {
			int notout = b_to_q("        ", c, &tp->t_outq);
			c -= notout;
			tk_nout += c;
			tp->t_outcc += c;
		}
		tp->t_column += c;
		return c == 0 ? '\t' : -1;
	}
	if (c == CEOT && ISSET(oflag, ONOEOT))
		return -1;
	// The carriage return is queued ahead of the newline, and c stays a newline so that it follows
	// below. If the return finds no room, the newline is handed back before anything is queued.
	if (c == '\n' && ISSET(oflag, ONLCR)) {
		tk_nout++;
		tp->t_outcc++;
		if (!ISSET(tp->t_lflag, FLUSHO) && putc('\r', &tp->t_outq))
			return c;
	} else if (c == '\r' && ISSET(oflag, OCRNL)) {
		c = '\n';
	} else if (c == '\r' && ISSET(oflag, ONOCR) && tp->t_column == 0) {
		return -1;
	}
	tk_nout++;
	tp->t_outcc++;
	if (!ISSET(tp->t_lflag, FLUSHO) && putc(c, &tp->t_outq))
		return c;

	// Column tracking follows what the screen shows, because tab expansion, ONOCR and the erasing
	// of tabs depend on it. It also runs while FLUSHO discards output, which ttyrub uses to
	// measure a tab.
	col = tp->t_column;
	switch (CCLASS(c)) {
	case BACKSPACE:
		if (col > 0)
			--col;
		break;
	case CONTROL:
	case VTAB:
		break;
	case NEWLINE:
		// A bare newline moves down without returning to the margin, so the column is reset only
		// if the terminal or the added carriage return does so.
		if (ISSET(oflag, ONLCR | ONLRET))
			col = 0;
		break;
	case RETURN:
		col = 0;
		break;
	case ORDINARY:
		++col;
		break;
	case TAB:
		// Moves to the next tab stop: column 5 gives 8, and column 8 gives 16.
		col = (col + 8) & ~7;
		break;
	}
	tp->t_column = col;
	return -1;
}

void ttyecho(int c, struct tty *tp)
{
	// An echo ends the discarding of output, since the person typing must see it. While ttyrub
	// measures a tab, TS_CNTTB keeps FLUSHO in force, or the measuring echo would reach the
	// screen.
	if (!ISSET(tp->t_state, TS_CNTTB))
		CLR(tp->t_lflag, FLUSHO);
	// With ECHO off, a newline is still echoed if ECHONL is set. EXTPROC suppresses the echo
	// altogether.
	if ((!ISSET(tp->t_lflag, ECHO) &&
	     (c != '\n' || !ISSET(tp->t_lflag, ECHONL))) ||
	    ISSET(tp->t_lflag, EXTPROC))
		return;
	if (ISSET(tp->t_lflag, ECHOCTL) &&
	    ((ISSET(c, TTY_CHARMASK) <= 037 && c != '\t' && c != '\n') ||
	     ISSET(c, TTY_CHARMASK) == 0177)) {
		(void)ttyoutput('^', tp);
		CLR(c, ~TTY_CHARMASK);
		if (c == 0177)
			c = '?';
		else
			c += 'A' - 1;
	}
	(void)ttyoutput(c, tp);
}

// The count is in screen columns. Each one is backed over, blanked and backed over again, which
// leaves the cursor on the cleared position.
void ttyrubo(struct tty *tp, int cnt)
{
	while (cnt-- > 0) {
		(void)ttyoutput('\b', tp);
		(void)ttyoutput(' ', tp);
		(void)ttyoutput('\b', tp);
	}
}

// Shows the pending input on a fresh line: first the finished lines not yet read, then the line
// being typed, which is the order of arrival.
void ttyretype(struct tty *tp)
{
	if (tp->t_cc[VREPRINT] != _POSIX_VDISABLE)
		ttyecho(tp->t_cc[VREPRINT], tp);
	(void)ttyoutput('\n', tp);
	echo_queue(&tp->t_canq, tp);
	echo_queue(&tp->t_rawq, tp);
	CLR(tp->t_state, TS_ERASE);
	// The whole raw queue is on the screen again with nothing after it, so ttyrub may once more
	// erase characters in place.
	tp->t_rocount = tp->t_rawq.c_cc;
	tp->t_rocol = 0;
}

// Removes the display of one character, which the caller has already taken off the raw queue.
// Calling it before unputc would make a retype show the character again.
void ttyrub(int c, struct tty *tp)
{
	if (!ISSET(tp->t_lflag, ECHO) || ISSET(tp->t_lflag, EXTPROC))
		return;
	CLR(tp->t_lflag, FLUSHO);
	if (ISSET(tp->t_lflag, ECHOE)) {
		// t_rocount is the number of characters of the current line whose echo is still
		// undisturbed. ttwrite and ttyinfo set it to zero when they print over the line.
		if (tp->t_rocount == 0) {
			// Output has interfered with the line: show it again.
			ttyretype(tp);
			// The retype has already counted the queue without the erased character, so the
			// decrement at the end must be skipped.
			return;
		}
		if (c == ('\t' | TTY_QUOTE) || c == ('\n' | TTY_QUOTE)) {
			ttyrubo(tp, 2);
		} else {
			CLR(c, ~TTY_CHARMASK);
			switch (CCLASS(c)) {
			case ORDINARY:
				ttyrubo(tp, 1);
				break;
			case BACKSPACE:
			case CONTROL:
			case NEWLINE:
			case RETURN:
			case VTAB:
				if (ISSET(tp->t_lflag, ECHOCTL))
					ttyrubo(tp, 2);
				break;
			case TAB: {
				// Some of the line before the tab is not on the screen as typed, so its width
				// cannot be worked out from the column where the line began.
				if (tp->t_rocount < tp->t_rawq.c_cc) {
					ttyretype(tp);
					return;
				}
				// Measure the tab by echoing the line again
				// with output discarded.
				int savecol = tp->t_column;
				// With "ab" and a tab typed from column 0 the cursor stands at 8. Echoing "ab"
				// again from t_rocol, with output discarded, ends at 2, so the tab was 8 - 2 = 6
				// wide. The column is put back to 8 and six backspaces bring it to 2. TS_CNTTB
				// must be set first, or ttyecho would clear FLUSHO.
				SET(tp->t_state, TS_CNTTB);
				SET(tp->t_lflag, FLUSHO);
				tp->t_column = tp->t_rocol;
				echo_queue(&tp->t_rawq, tp);
				CLR(tp->t_lflag, FLUSHO);
				CLR(tp->t_state, TS_CNTTB);
				savecol -= tp->t_column;
				tp->t_column += savecol;
				// A tab is at most eight columns wide, so a larger difference is not trusted to
				// move the cursor further.
				if (savecol > 8)
					savecol = 8;
				while (--savecol >= 0)
					(void)ttyoutput('\b', tp);
				break;
			}
			default:
				break;
			}
		}
	} else if (ISSET(tp->t_lflag, ECHOPRT)) {
		// For printing terminals: erased characters are echoed again between a backslash and a
		// slash. TS_ERASE remembers that the backslash has been printed, and ttyinput_store prints
		// the closing slash when typing resumes.
		if (!ISSET(tp->t_state, TS_ERASE)) {
			SET(tp->t_state, TS_ERASE);
			(void)ttyoutput('\\', tp);
		}
		ttyecho(c, tp);
	} else {
		ttyecho(tp->t_cc[VERASE], tp);
	}
	--tp->t_rocount;
}

// Wake-ups.

void ttwakeup(struct tty *tp)
{
	// A call made while another is still notifying returns at once, so a notification that leads
	// back here cannot recurse.
	if (tp->t_wakeup_guard)
		return;
	tp->t_wakeup_guard = 1;
	if (SEL_WAITING(&tp->t_rsel))
		selwakeuppri(&tp->t_rsel, TTIPRI);
	if (ISSET(tp->t_state, TS_ASYNC) && tp->t_sigio != nullptr)
		pgsigio(&tp->t_sigio, SIGIO, tp->t_session != nullptr);
	wakeup(TSA_HUP_OR_INPUT(tp));
	// This takes the list's lock, which is t_mtx, so a caller must not hold that mutex.
	KNOTE_UNLOCKED(&tp->t_rsel.si_note, 0);
	tp->t_wakeup_guard = 0;
}

// Called when output has drained or the line's state has changed. Writers are not woken until the
// queue is down to t_olowat, well below the mark where they stopped, so that they do not wake for
// every few characters sent.
void ttwwakeup(struct tty *tp)
{
	if (SEL_WAITING(&tp->t_wsel) && tp->t_outq.c_cc <= tp->t_olowat)
		selwakeuppri(&tp->t_wsel, TTOPRI);
	if (ISSET(tp->t_state, TS_ASYNC) && tp->t_sigio != nullptr)
		pgsigio(&tp->t_sigio, SIGIO, tp->t_session != nullptr);
	// True when TS_SO_OCOMPLETE is set and TS_BUSY is clear. An empty queue is not enough for a
	// drain to be complete, because the driver may still be sending the last characters.
	if (ISSET(tp->t_state, TS_BUSY | TS_SO_OCOMPLETE) == TS_SO_OCOMPLETE &&
	    tp->t_outq.c_cc == 0) {
		CLR(tp->t_state, TS_SO_OCOMPLETE);
		wakeup(TSA_OCOMPLETE(tp));
	}
	// The flag is set by a sleeper just before it sleeps and cleared here, so no wake-up is issued
	// when nobody asked for one.
	if (ISSET(tp->t_state, TS_SO_OLOWAT) &&
	    tp->t_outq.c_cc <= tp->t_olowat) {
		CLR(tp->t_state, TS_SO_OLOWAT);
		wakeup(TSA_OLOWAT(tp));
	}
	KNOTE_UNLOCKED(&tp->t_wsel.si_note, 0);
}

// Flow control and flushing.

void ttyblock(struct tty *tp)
{
	// The state is set before ttstart so that the output routine can see it. With IXOFF the stop
	// character must also be queued; if there is no room the flag is cleared again, and the next
	// ttyinput above the high mark makes another attempt.
	SET(tp->t_state, TS_TBLOCK);
	if (ISSET(tp->t_iflag, IXOFF) && tp->t_cc[VSTOP] != _POSIX_VDISABLE &&
	    putc(tp->t_cc[VSTOP], &tp->t_outq) != 0)
		CLR(tp->t_state, TS_TBLOCK);    // try again later
	ttstart(tp);
}

void ttyunblock(struct tty *tp)
{
	// The reverse of ttyblock. If the start character finds no room, the blocked state is restored
	// so that a later read below the low mark tries again.
	CLR(tp->t_state, TS_TBLOCK);
	if (ISSET(tp->t_iflag, IXOFF) && tp->t_cc[VSTART] != _POSIX_VDISABLE &&
	    putc(tp->t_cc[VSTART], &tp->t_outq) != 0)
		SET(tp->t_state, TS_TBLOCK);    // try again later
	ttstart(tp);
}

// FREAD drops input and FWRITE drops output. Both may be given, and sleepers on the flushed side
// are woken to look at the emptied queues.
void ttyflush(struct tty *tp, int rw)
{
	if (rw & FWRITE) {
		FLUSHQ(&tp->t_outq);
		CLR(tp->t_state, TS_TTSTOP);
	}
	tty_stop(tp, rw);
	if (rw & FREAD) {
		FLUSHQ(&tp->t_canq);
		FLUSHQ(&tp->t_rawq);
		// With the raw queue empty nothing is left to retype. The echo position, the lost-line
		// mark and the rest of the line state are reset with it, as they described the discarded
		// line.
		CLR(tp->t_lflag, PENDIN);
		tp->t_rocount = 0;
		tp->t_rocol = 0;
		tp->t_linelost = 0;
		CLR(tp->t_state, TS_LOCAL);
		ttwakeup(tp);
		if (ISSET(tp->t_state, TS_TBLOCK)) {
			// Emptying the output queue first makes room for the start character that ttyunblock
			// queues.
			if (rw & FWRITE)
				FLUSHQ(&tp->t_outq);
			ttyunblock(tp);
			// No blocked state may be left for the next
			// discipline.
			CLR(tp->t_state, TS_TBLOCK);
		}
	}
	// Drops whatever the driver did not take meanwhile, then wakes writers and drains, which now
	// find the queue empty.
	if (rw & FWRITE) {
		FLUSHQ(&tp->t_outq);
		ttwwakeup(tp);
	}
}

// Adds two checks to tsleep. A terminal that has gone gives ENXIO whatever tsleep returned, and
// one that was closed during the sleep gives ERESTART, because tty_close advances t_gen. A result
// of 0 means the caller must test its condition again, not that it holds.
int ttysleep(struct tty *tp, void *chan, int pri, const char *wmesg, int timo)
{
	int gen = tp->t_gen;
	int error = tsleep(chan, pri, wmesg, timo);
	if (ISSET(tp->t_state, TS_GONE))
		return ENXIO;
	if (error != 0)
		return error;
	return tp->t_gen == gen ? 0 : ERESTART;
}

// Waits until the output queue is empty and the driver idle. It sleeps for at most t_timeout at a
// time, and a timeout is reported as EIO.
int ttywait(struct tty *tp)
{
	int error = 0;

	while ((tp->t_outq.c_cc || ISSET(tp->t_state, TS_BUSY)) &&
	       ISSET(tp->t_state, TS_CONNECTED) && tp->t_oproc != nullptr) {
		tp->t_oproc(tp);
		// The output routine may have finished the work at once. Sleeping without this second test
		// could miss the wake-up, since the queue would already be empty.
		if ((tp->t_outq.c_cc || ISSET(tp->t_state, TS_BUSY)) &&
		    ISSET(tp->t_state, TS_CONNECTED)) {
			SET(tp->t_state, TS_SO_OCOMPLETE);
			error = ttysleep(tp, TSA_OCOMPLETE(tp), TTOPRI | PCATCH,
					 "ttywai", tp->t_timeout);
			if (error != 0) {
				if (error == EWOULDBLOCK)
					error = EIO;
				break;
			}
		} else {
			break;
		}
	}
	// The loop also ends when the line is disconnected or there is no output routine. Characters
	// still queued then cannot be sent, which is an error.
	if (error == 0 && (tp->t_outq.c_cc || ISSET(tp->t_state, TS_BUSY)))
		error = EIO;
	return error;
}

int ttywflush(struct tty *tp)
{
	// On success there is no output left to flush, so only input is dropped. On failure neither
	// queue is touched and the caller decides.
	int error = ttywait(tp);
	if (error == 0)
		ttyflush(tp, FREAD);
	return error;
}

// Returns 1 when there is room for a message and 0 when there is not. Up to OUTQ_RESERVE
// characters above the high mark are tolerated; beyond that the queue must drain to the mark
// itself.
int ttycheckoutq(struct tty *tp, int wait)
{
	struct thread *td = curthread;
	int hiwat = tp->t_ohiwat;
	struct __sigset oldsig = {};

	if (wait && td != nullptr)
		oldsig = td->td_siglist;
	if (tp->t_outq.c_cc > hiwat + OUTQ_RESERVE) {
		while (tp->t_outq.c_cc > hiwat) {
			ttstart(tp);
			if (tp->t_outq.c_cc <= hiwat)
				break;
			// The sleep below does not catch signals, so a change in the thread's pending signals
			// is found by comparing with the copy taken on entry. The sleep is limited to one
			// second so that this test is repeated.
			if (!wait || td == nullptr ||
			    memcmp(&oldsig, &td->td_siglist, sizeof(oldsig)) != 0)
				return 0;
			SET(tp->t_state, TS_SO_OLOWAT);
			tsleep(TSA_OLOWAT(tp), PZERO - 1, "ttoutq", hz);
		}
	}
	return 1;
}

int tputchar(int c, struct tty *tp)
{
	// A disconnected line refuses the character with -1. Otherwise the result is 0, whether or not
	// the queue had room.
	if (!ISSET(tp->t_state, TS_CONNECTED))
		return -1;
	if (c == '\n')
		(void)ttyoutput('\r', tp);
	(void)ttyoutput(c, tp);
	ttstart(tp);
	return 0;
}

// Water marks.

void ttsetwater(struct tty *tp)
{
	// Sizes the queues and sets the marks where flow control starts and stops. It must run again
	// whenever the speed changes, as tt_set_termios does, because the marks follow from characters
	// per second.
	int cps, ttmaxhiwat, x;

	clist_alloc_cblocks(&tp->t_canq, TTYHOG, 512);
	switch (tp->t_ispeedwat) {
	// A t_ispeedwat of 0 selects fixed marks, -1 means the line's present speed, and another value
	// is used in place of the speed. A character is taken as ten bits, so 9600 gives 960
	// characters a second.
	case 0:
		cps = TTYHOG - 512;
		tp->t_ififosize = 512;
		break;
	case (speed_t)-1:
		cps = (int)(tp->t_ispeed / 10);
		break;
	default:
		cps = (int)(tp->t_ispeedwat / 10);
		break;
	}
	// About one second of input. ttyinput asks the sender to stop shortly before the two input
	// queues together reach the high mark, and ttread lets it go on at the low one: 960 and 840 at
	// 9600.
	tp->t_ihiwat = cps;
	tp->t_ilowat = 7 * cps / 8;
	x = cps + tp->t_ififosize;
	if (x > TTYHOG - 1)
		clist_alloc_cblocks(&tp->t_rawq, x, x);
	else
		clist_alloc_cblocks(&tp->t_rawq, TTYHOG, 512);

	switch (tp->t_ospeedwat) {
	case 0:
		cps = (int)(tp->t_ospeed / 10);
		ttmaxhiwat = 2052;
		break;
	case (speed_t)-1:
		cps = (int)(tp->t_ospeed / 10);
		ttmaxhiwat = 2 * 2052;
		break;
	default:
		cps = (int)(tp->t_ospeedwat / 10);
		ttmaxhiwat = TTMAXHIWAT;
		break;
	}
	// The low mark is half a second of output and the high mark one second more, before the
	// limits: at 9600 they start as 480 and 480 + 960 = 1440.
	x = cps / 2;
	if (x > TTMAXLOWAT)
		x = TTMAXLOWAT;
	if (x < TTMINLOWAT)
		x = TTMINLOWAT;
	tp->t_olowat = x;
	x += cps;
	if (x > ttmaxhiwat)
		x = ttmaxhiwat;
	if (x < TTMINHIWAT)
		x = TTMINHIWAT;
	// Rounded up to whole blocks, so that the space in the last block is used.
	tp->t_ohiwat = (x + CBSIZE - 1) / CBSIZE * CBSIZE;
	// The queue gets more room than the high mark, since echo and messages may go above the point
	// where writers stop.
	x = tp->t_ohiwat > 2052 ? tp->t_ohiwat : 2052;
	x += OUTQ_RESERVE;
	clist_alloc_cblocks(&tp->t_outq, x, x);
}

// Input.

void ttypend(struct tty *tp)
{
	// Runs when a switch to canonical mode has left raw characters that have not been edited as a
	// line. They are fed through ttyinput in the order typed, so erase and line breaks among them
	// now take effect.
	struct clist tq;
	int c;

	// Must be cleared before the loop, or ttyinput would see it and call back here. TS_TYPEN tells
	// ttyinput that ISTRIP has had its turn with these characters.
	CLR(tp->t_lflag, PENDIN);
	SET(tp->t_state, TS_TYPEN);
	// The raw queue's characters go through input again; the queue
	// keeps its limit and reservation while they do.
	tq = tp->t_rawq;
	// The local copy now owns the blocks. The terminal's queue has to let go of them before
	// ttyinput starts storing into it.
	tp->t_rawq.c_cc = 0;
	tp->t_rawq.c_cbcount = 0;
	tp->t_rawq.c_cf = tp->t_rawq.c_cl = nullptr;
	while ((c = getc(&tq)) >= 0)
		ttyinput(c, tp);
	CLR(tp->t_state, TS_TYPEN);
}

// What a step of input handling leaves to do with the character.
enum tin_next {
	TIN_GO_ON,	// on to the next step
	TIN_OVERFLOW,	// no room: the overflow rules
	TIN_ENDCASE,	// done with the character; output restarts unless stopped
	TIN_RESTART,	// done; output restarts even if stopped
	TIN_START,	// done; output starts, the stop left as it is
	TIN_DONE,	// done, nothing to start
};

// A character received with a break, parity or framing error: ignored,
// turned into a signal, marked in the queue, or read as a NUL.
static tin_next ttyinput_error(int *c, struct tty *tp, int err, tcflag_t iflag)
{
	// For a break IGNBRK wins over BRKINT, and BRKINT over PARMRK. With none of them the break
	// goes on as an ordinary character.
	if (ISSET(err, TTY_BI)) {
		if (ISSET(iflag, IGNBRK))
			return TIN_DONE;
		if (ISSET(iflag, BRKINT)) {
			ttyflush(tp, FREAD | FWRITE);
			tty_pgsignal(tp, SIGINT, 1);
			return TIN_ENDCASE;
		}
		if (!ISSET(iflag, PARMRK))
			return TIN_GO_ON;
	} else if ((ISSET(err, TTY_PE) && ISSET(iflag, INPCK)) || ISSET(err, TTY_FE)) {
		if (ISSET(iflag, IGNPAR))
			return TIN_DONE;
		if (!ISSET(iflag, PARMRK)) {
			*c = 0;
			// The replacement also drops the error bits, so the reader gets a plain NUL.
			return TIN_GO_ON;
		}
	} else {
		// A parity error without INPCK is not an error to the reader; the character is used as
		// received.
		return TIN_GO_ON;
	}
	// Marked: 0377, 0, then the character.
	if (tp->t_rawq.c_cc + tp->t_canq.c_cc > TTYHOG - 3)
		return TIN_OVERFLOW;
	(void)putc(0377 | TTY_QUOTE, &tp->t_rawq);
	(void)putc(0 | TTY_QUOTE, &tp->t_rawq);
	(void)putc((*c & TTY_CHARMASK) | TTY_QUOTE, &tp->t_rawq);
	return TIN_ENDCASE;
}

// The characters that act before any line editing: literal next,
// discard, the signal characters, start and stop, and the carriage
// return and newline mappings.
static tin_next ttyinput_special(int *cp, struct tty *tp, tcflag_t lflag, tcflag_t iflag, cc_t *cc)
{
	int c = *cp;

	// The character after literal next gets the quote bit here, ahead of the comparisons below, so
	// that none of them can match it. It lasts for one character.
	if (ISSET(tp->t_state, TS_LNCH)) {
		SET(c, TTY_QUOTE);
		CLR(tp->t_state, TS_LNCH);
	}
	*cp = c;
	if (ISSET(lflag, IEXTEN)) {
		if (CCEQ(cc[VLNEXT], c)) {
			if (ISSET(lflag, ECHO)) {
				// Shows a caret and steps back onto it, so that the echo of the next character
				// replaces it.
				if (ISSET(lflag, ECHOE)) {
					(void)ttyoutput('^', tp);
					(void)ttyoutput('\b', tp);
				} else {
					ttyecho(c, tp);
				}
			}
			SET(tp->t_state, TS_LNCH);
			return TIN_ENDCASE;
		}
		if (CCEQ(cc[VDISCARD], c)) {
			// The discard character toggles. On the way in, FLUSHO is set last, because ttyecho
			// clears it and the echo and retyped line should still be seen.
			if (ISSET(lflag, FLUSHO)) {
				CLR(tp->t_lflag, FLUSHO);
			} else {
				ttyflush(tp, FWRITE);
				ttyecho(c, tp);
				if (tp->t_rawq.c_cc + tp->t_canq.c_cc)
					ttyretype(tp);
				SET(tp->t_lflag, FLUSHO);
			}
			// Ending with TIN_ENDCASE could clear FLUSHO again in ttyinput and undo the toggle.
			return TIN_START;
		}
	}
	if (ISSET(lflag, ISIG)) {
		// The queues are flushed before the echo, or the flush would take the echo away too.
		// NOFLSH keeps both queues.
		if (CCEQ(cc[VINTR], c) || CCEQ(cc[VQUIT], c)) {
			if (!ISSET(lflag, NOFLSH))
				ttyflush(tp, FREAD | FWRITE);
			ttyecho(c, tp);
			tty_pgsignal(tp, CCEQ(cc[VINTR], c) ? SIGINT : SIGQUIT, 1);
			return TIN_ENDCASE;
		}
		if (CCEQ(cc[VSUSP], c)) {
			// Only input is dropped: output already written by the job being suspended still
			// appears.
			if (!ISSET(lflag, NOFLSH))
				ttyflush(tp, FREAD);
			ttyecho(c, tp);
			tty_pgsignal(tp, SIGTSTP, 1);
			return TIN_ENDCASE;
		}
	}
	if (ISSET(iflag, IXON)) {
		if (CCEQ(cc[VSTOP], c)) {
			// The first stop character holds output and must not reach the restart at the end of
			// ttyinput. A second one changes nothing, unless the start character is the same.
			if (!ISSET(tp->t_state, TS_TTSTOP)) {
				SET(tp->t_state, TS_TTSTOP);
				tty_stop(tp, 0);
				return TIN_DONE;
			}
			if (!CCEQ(cc[VSTART], c))
				return TIN_DONE;
			// Equal start and stop characters toggle.
			return TIN_ENDCASE;
		}
		if (CCEQ(cc[VSTART], c))
			return TIN_RESTART;
	}
	if (c == '\r') {
		// The mappings exclude one another, so a return turned into a newline is not turned back
		// by INLCR. A quoted return or newline matches neither test and is left as typed.
		if (ISSET(iflag, IGNCR))
			return TIN_DONE;
		if (ISSET(iflag, ICRNL))
			*cp = '\n';
	} else if (c == '\n' && ISSET(iflag, INLCR)) {
		*cp = '\r';
	}
	return TIN_GO_ON;
}

// Word erase: the blanks before the cursor, then the word before them
// (with ALTWERASE, only characters of the last one's kind).
static void ttyinput_werase(struct tty *tp, tcflag_t lflag)
{
	int c, ctype;

	// With "foo bar" and a trailing blank in the queue, the blank goes here, then "bar". The blank
	// after "foo" stops the loop below and is put back, which leaves "foo" and one blank.
	while ((c = unputc(&tp->t_rawq)) == ' ' || c == '\t')
		ttyrub(c, tp);
	if (c == -1)
		return;
	ttyrub(c, tp);
	c = unputc(&tp->t_rawq);
	if (c == -1)
		return;
	if (c == ' ' || c == '\t') {
		(void)putc(c, &tp->t_rawq);
		return;
	}
	// The kind is taken from the character before the last one, which is already gone. Under
	// ALTWERASE "ab.c" loses the c and the dot and becomes "ab".
	ctype = ISALPHA(c);
	do {
		ttyrub(c, tp);
		c = unputc(&tp->t_rawq);
		if (c == -1)
			return;
	} while (c != ' ' && c != '\t' && (!ISSET(lflag, ALTWERASE) || ISALPHA(c) == ctype));
	(void)putc(c, &tp->t_rawq);
}

// Canonical line editing: erase, kill, word erase, reprint and status.
static tin_next ttyinput_edit(int c, struct tty *tp, tcflag_t lflag, tcflag_t iflag, cc_t *cc)
{
	// With IBSDEL, backspace and delete both erase as soon as either of them is set as an erase
	// character, whichever the keyboard sends.
	if (CCEQ(cc[VERASE], c) || CCEQ(cc[VERASE2], c) ||
	    (ISSET(iflag, IBSDEL) && (c == '\b' || c == 0177) &&
	     (cc[VERASE] == '\b' || cc[VERASE] == 0177 || cc[VERASE2] == '\b' ||
	      cc[VERASE2] == 0177))) {
		// Erasing on an empty line does nothing. A line erased back to nothing also forgets that
		// it lost characters, since the next one starts afresh.
		if (tp->t_rawq.c_cc)
			ttyrub(unputc(&tp->t_rawq), tp);
		if (tp->t_rawq.c_cc == 0)
			tp->t_linelost = 0;
		return TIN_ENDCASE;
	}
	if (CCEQ(cc[VKILL], c)) {
		// The line is rubbed out in place only if all of it is still on the screen. Otherwise the
		// kill character is echoed, with a newline if asked for, and the queue is dropped without
		// touching the display.
		if (ISSET(lflag, ECHOKE) && tp->t_rawq.c_cc == tp->t_rocount &&
		    !ISSET(lflag, ECHOPRT)) {
			while (tp->t_rawq.c_cc)
				ttyrub(unputc(&tp->t_rawq), tp);
		} else {
			ttyecho(c, tp);
			if (ISSET(lflag, ECHOK) || ISSET(lflag, ECHOKE))
				ttyecho('\n', tp);
			FLUSHQ(&tp->t_rawq);
			tp->t_rocount = 0;
		}
		tp->t_linelost = 0;
		CLR(tp->t_state, TS_LOCAL);
		return TIN_ENDCASE;
	}
	if (CCEQ(cc[VWERASE], c) && ISSET(lflag, IEXTEN)) {
		ttyinput_werase(tp, lflag);
		// As for erase: a line erased whole starts clean.
		if (tp->t_rawq.c_cc == 0)
			tp->t_linelost = 0;
		return TIN_ENDCASE;
	}
	if (CCEQ(cc[VREPRINT], c) && ISSET(lflag, IEXTEN)) {
		ttyretype(tp);
		return TIN_ENDCASE;
	}
	if (CCEQ(cc[VSTATUS], c) && ISSET(lflag, IEXTEN)) {
		// SIGINFO goes to the foreground group, so programs can report for themselves. The
		// kernel's own line follows unless NOKERNINFO turns it off.
		if (ISSET(lflag, ISIG))
			tty_pgsignal(tp, SIGINFO, 1);
		if (!ISSET(lflag, NOKERNINFO))
			ttyinfo(tp);
		return TIN_ENDCASE;
	}
	return TIN_GO_ON;
}

// The person typing is told in words that a line was thrown away (a
// bell alone is easily missed). Where the output queue is full (of the
// line's own echo, which an overflow leaves there), its oldest
// characters give way.
static void ttyinput_saylost(struct tty *tp, tcflag_t lflag)
{
	static const char said[] = "\nline too long for the terminal: thrown away\n";

	// Without ECHO the message is withheld, but ttyecho still shows the newline if ECHONL is set.
	if (!ISSET(lflag, ECHO)) {
		ttyecho('\n', tp);
		return;
	}
	// ttyoutput returns 0 or more when it had no room. One block's worth of the oldest output is
	// then dropped and the same character tried again; an emptied queue ends the attempts.
	for (const char *p = said; *p != 0; p++)
		while (ttyoutput(*p, tp) >= 0 && tp->t_outq.c_cc > 0)
			ndflush(&tp->t_outq, CBSIZE);
}

// A canonical line that lost characters ends: it is thrown away, never
// handed to a reader as if it were whole. Its line break still ends a
// line, an empty one, so that the reader waiting for it (the shell at its
// prompt) goes on and asks again; an end-of-file character ends it as a
// newline does, so that the reader does not take the loss for the end.
static void ttyinput_droplostline(int c, struct tty *tp, tcflag_t lflag)
{
	FLUSHQ(&tp->t_rawq);
	tp->t_rocount = 0;
	tp->t_linelost = 0;
	CLR(tp->t_state, TS_LOCAL);
	ttyinput_saylost(tp, lflag);
	// The reader is woken only if the line break was really queued.
	if (putc(CCEQ(tp->t_cc[VEOF], c) ? '\n' : c, &tp->t_canq) == 0)
		ttwakeup(tp);
}

// No room for the character: the bell, and a canonical line marked as
// having lost characters (its line break, even one that finds no room,
// throws it away).
static void ttyinput_overflow(int c, struct tty *tp, tcflag_t lflag, tcflag_t iflag)
{
	// Needed by TTBREAKC, which refers to it by this name.
	cc_t *cc = tp->t_cc;

	// The bell is skipped at or above the high mark, so that steady overflow does not fill the
	// output queue with bells.
	if (ISSET(iflag, IMAXBEL) && tp->t_outq.c_cc < tp->t_ohiwat)
		(void)ttyoutput(CTRL('g'), tp);
	if (ISSET(lflag, ICANON) && !ISSET(lflag, EXTPROC)) {
		if (TTBREAKC(c, lflag))
			ttyinput_droplostline(c, tp, lflag);
		else
			tp->t_linelost = 1;
	}
}

// The character goes into the raw queue: at once to readers in
// non-canonical mode, with its line to the canonical queue at a line
// break; then its echo.
static tin_next ttyinput_store(int c, struct tty *tp, tcflag_t lflag, tcflag_t iflag, cc_t *cc)
{
	int i;

	// With PARMRK a 0377 in the queue begins an error mark, so a real one is doubled to tell them
	// apart. This is not needed when ISTRIP removes the high bit, or when breaks and parity errors
	// are both ignored and no marks are made.
	if (c == 0377 && ISSET(iflag, PARMRK) && !ISSET(iflag, ISTRIP) &&
	    ISSET(iflag, IGNBRK | IGNPAR) != (IGNBRK | IGNPAR))
		(void)putc(0377 | TTY_QUOTE, &tp->t_rawq);

	// A canonical line the queue refuses a character of (its pool of
	// blocks spent) has overflowed as at the limit.
	if (putc(c, &tp->t_rawq) != 0)
		return ISSET(lflag, ICANON) ? TIN_OVERFLOW : TIN_ENDCASE;
	if (!ISSET(lflag, ICANON)) {
		ttwakeup(tp);
		ttyecho(c, tp);
		return TIN_ENDCASE;
	}
	if (TTBREAKC(c, lflag)) {
		tp->t_rocount = 0;
		// Both counts are taken before the move, so that the growth of the canonical queue can be
		// compared with the length of the line.
		int waiting = tp->t_canq.c_cc, line = tp->t_rawq.c_cc;
		catq(&tp->t_rawq, &tp->t_canq);
		if (tp->t_canq.c_cc - waiting != line) {
			// The line lost characters on the way to the lines
			// waiting (their pool of blocks spent): what arrived of
			// it goes too, as for a line that overflowed.
			for (int n = tp->t_canq.c_cc - waiting; n > 0; n--)
				(void)unputc(&tp->t_canq);
			if (ISSET(iflag, IMAXBEL) && tp->t_outq.c_cc < tp->t_ohiwat)
				(void)ttyoutput(CTRL('g'), tp);
			// Its break is not echoed: the words end the line.
			ttyinput_saylost(tp, lflag);
			return TIN_ENDCASE;
		}
		ttwakeup(tp);
	} else if (tp->t_rocount++ == 0) {
		// The column where the line begins on the screen, kept for ttyrub to measure tabs from.
		tp->t_rocol = tp->t_column;
	}
	if (ISSET(tp->t_state, TS_ERASE)) {
		CLR(tp->t_state, TS_ERASE);
		(void)ttyoutput('/', tp);
	}
	// The echo of an end-of-file character as ^D moves two columns. Backing up over it lets the
	// next output cover it. The limit of two guards against a larger move of the column.
	i = tp->t_column;
	ttyecho(c, tp);
	if (CCEQ(cc[VEOF], c) && ISSET(lflag, ECHO)) {
		// Back up over the echo of the end-of-file character.
		i = tp->t_column - i;
		if (i > 2)
			i = 2;
		while (i-- > 0)
			(void)ttyoutput('\b', tp);
	}
	return TIN_ENDCASE;
}

// Takes one character with its error bits through the steps below. A step that deals with the
// character says how output is to resume; otherwise the next one sees it, possibly changed. The
// order matters: quoting comes before signals, those before editing, and storing is last.
int ttyinput(int c, struct tty *tp)
{
	tcflag_t iflag, lflag;
	cc_t *cc;
	int err;
	tin_next next = TIN_GO_ON;

	// The symbol is weak, so its address is null when no collector is linked in.
	if (random_harvest != nullptr)
		random_harvest(&c, sizeof(c), 1, 0, RANDOM_KEYBOARD);

	lflag = tp->t_lflag;
	if (ISSET(lflag, PENDIN))
		ttypend(tp);
	err = ISSET(c, TTY_ERRORMASK);
	// Read again because ttypend clears PENDIN in the terminal's flags.
	lflag = tp->t_lflag;
	if (ISSET(lflag, ICANON)) {
		++tk_cancc;
		++tp->t_cancc;
	} else {
		++tk_rawcc;
		++tp->t_rawcc;
	}
	++tk_nin;

	// Ask the sender to stop before the queues overflow.
	if (tp->t_rawq.c_cc + tp->t_canq.c_cc > tp->t_ihiwat - 3 &&
	    (!ISSET(lflag, ICANON) || tp->t_canq.c_cc != 0) &&
	    (ISSET(tp->t_cflag, CRTS_IFLOW) || ISSET(tp->t_iflag, IXOFF)) &&
	    !ISSET(tp->t_state, TS_TBLOCK))
		ttyblock(tp);

	cc = tp->t_cc;
	iflag = tp->t_iflag;
	if (err)
		next = ttyinput_error(&c, tp, err, iflag);
	if (next == TIN_GO_ON) {
		c &= ~TTY_ERRORMASK;
		// Characters retyped by ttypend have passed here before and are not stripped a second
		// time.
		if (!ISSET(tp->t_state, TS_TYPEN) && ISSET(iflag, ISTRIP))
			CLR(c, 0x80);
		if (!ISSET(lflag, EXTPROC))
			next = ttyinput_special(&c, tp, lflag, iflag, cc);
	}
	if (next == TIN_GO_ON && !ISSET(tp->t_lflag, EXTPROC) && ISSET(lflag, ICANON))
		next = ttyinput_edit(c, tp, lflag, iflag, cc);
	if (next == TIN_GO_ON) {
		// The limit is tested after the special and editing characters have been handled. Erase,
		// kill and interrupt therefore still work when the queues are full.
		if (tp->t_rawq.c_cc + tp->t_canq.c_cc >= TTYHOG) {
			next = TIN_OVERFLOW;
		} else if (tp->t_linelost && ISSET(lflag, ICANON) && !ISSET(lflag, EXTPROC) &&
			   TTBREAKC(c, lflag)) {
			ttyinput_droplostline(c, tp, lflag);
			next = TIN_ENDCASE;
		} else {
			next = ttyinput_store(c, tp, lflag, iflag, cc);
		}
	}
	if (next == TIN_OVERFLOW) {
		ttyinput_overflow(c, tp, lflag, iflag);
		next = TIN_ENDCASE;
	}

	switch (next) {
	case TIN_DONE:
		return 0;
	case TIN_ENDCASE:
		// Stopped output stays stopped after ordinary input unless IXANY is set or the start and
		// stop characters are equal. In those cases the character restarts it.
		if (ISSET(tp->t_state, TS_TTSTOP) && !ISSET(iflag, IXANY) &&
		    cc[VSTART] != cc[VSTOP])
			return 0;
		[[fallthrough]];
	case TIN_RESTART:
		CLR(tp->t_lflag, FLUSHO);
		CLR(tp->t_state, TS_TTSTOP);
		[[fallthrough]];
	default:
		return ttstart(tp);
	}
}

// The count a read could obtain now, used by FIONREAD, poll and kqueue. In canonical mode the
// unfinished line is left out.
int ttnread(struct tty *tp)
{
	int nread;

	if (ISSET(tp->t_lflag, PENDIN))
		ttypend(tp);
	nread = tp->t_canq.c_cc;
	if (!ISSET(tp->t_lflag, ICANON)) {
		nread += tp->t_rawq.c_cc;
		// A read would still sleep for VMIN characters with no timer to end the wait, so the
		// terminal must not look readable yet.
		if (nread < tp->t_cc[VMIN] && tp->t_cc[VTIME] == 0)
			nread = 0;
	}
	return nread;
}

static long tv_diff_us(const struct timeval *a, const struct timeval *b)
{
	// The difference in microseconds may be negative and still gives the right sum: 2.1 s less 1.9
	// s is 1000000 - 800000 = 200000.
	return (long)(a->tv_sec - b->tv_sec) * 1000000L + (a->tv_usec - b->tv_usec);
}

// Reading.

int ttread(struct tty *tp, struct uio *uio, int flag)
{
	struct clist *qp;
	int c;
	tcflag_t lflag;
	cc_t *cc = tp->t_cc;
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	int first, error = 0;
	int has_stime = 0, last_cc = 0;
	long slp = 0;
	struct timeval stime = {};

loop:
	// Each sleep comes back here, since the modes, the foreground group and the carrier may all
	// have changed meanwhile.
	lflag = tp->t_lflag;
	if (ISSET(lflag, PENDIN)) {
		ttypend(tp);
		goto loop;
	}

	// A background process may not read.
	if (isbackground(p, tp)) {
		sx_slock(&proctree_lock);
		PROC_LOCK(p);
		// A stop signal would not hold this process, or it belongs to an orphaned group with no
		// one to continue it, or its parent is waiting in vfork. Failing is then the way out of an
		// endless loop.
		if (sig_blocked_or_ignored(td, SIGTTIN) ||
		    (p->p_flag & P_PPWAIT) || p->p_pgrp->pg_jobc == 0) {
			PROC_UNLOCK(p);
			sx_sunlock(&proctree_lock);
			return EIO;
		}
		struct pgrp *pg = p->p_pgrp;
		PROC_UNLOCK(p);
		// The group lock is taken before the tree lock is dropped, so the group cannot disappear
		// between the two.
		PGRP_LOCK(pg);
		sx_sunlock(&proctree_lock);
		pgsignal(pg, SIGTTIN, 1);
		PGRP_UNLOCK(pg);
		error = ttysleep(tp, &lbolt, TTIPRI | PCATCH, "ttybg2", 0);
		if (error)
			return error;
		goto loop;
	}

	// After a hangup a read reports end of file rather than an error.
	if (ISSET(tp->t_state, TS_ZOMBIE))
		return 0;

	qp = ISSET(lflag, ICANON) ? &tp->t_canq : &tp->t_rawq;
	if (flag & IO_NDELAY) {
		if (qp->c_cc > 0)
			goto read;
		// With VMIN at 0 an empty read is a normal result, so it returns nothing instead of
		// EWOULDBLOCK.
		if (!ISSET(lflag, ICANON) && cc[VMIN] == 0)
			return 0;
		return EWOULDBLOCK;
	}
	if (!ISSET(lflag, ICANON)) {
		int m = cc[VMIN];
		long t = cc[VTIME];
		struct timeval now;

		// No timer: wait until VMIN characters are there. With VMIN at 0 too, take what is queued
		// and do not sleep.
		if (t == 0) {
			if (qp->c_cc < m)
				goto sleep;
			if (qp->c_cc > 0)
				goto read;
			return 0;
		}
		// A VTIME of 5 becomes 500000 microseconds, which at 100 ticks a second is a sleep of 50
		// ticks.
		t *= 100000;    // tenths of seconds to microseconds
		// The timer runs between characters and starts with the first one, so the wait for that
		// has no limit. When it expires the read returns what has come, even if it is less than
		// VMIN.
		if (m > 0) {
			if (qp->c_cc <= 0)
				goto sleep;
			if (qp->c_cc >= m)
				goto read;
			getmicrouptime(&now);
			if (!has_stime) {
				has_stime = 1;
				stime = now;
				slp = t;
			} else if (qp->c_cc > last_cc) {
				// The count grew: start the timer again.
				stime = now;
				slp = t;
			} else {
				slp = t - tv_diff_us(&now, &stime);
				if (slp <= 0)
					goto read;
			}
			last_cc = qp->c_cc;
		} else {
			if (qp->c_cc > 0)
				goto read;
			getmicrouptime(&now);
			// With VMIN at 0 the timer runs from the start of the read. Later passes sleep only
			// for what is left of it, so an early wake-up does not extend the wait.
			if (!has_stime) {
				has_stime = 1;
				stime = now;
				slp = t;
			} else {
				slp = t - tv_diff_us(&now, &stime);
				if (slp <= 0)
					return 0;
			}
		}
		// Microseconds to ticks, rounded up.
		slp = (long)(((unsigned long long)slp * hz + 999999) / 1000000);
		goto sleep;
	}
	if (qp->c_cc <= 0) {
sleep:
		error = ttysleep(tp, TSA_HUP_OR_INPUT(tp), TTIPRI | PCATCH,
				 ISSET(tp->t_state, TS_CONNECTED) ? "ttyin" : "ttyhup",
				 (int)slp);
		// Running out of time is not an error. The loop works out from the clock whether to return
		// or to sleep again.
		if (error == EWOULDBLOCK)
			error = 0;
		else if (error)
			return error;
		goto loop;
	}
read:
	first = 1;
	// With neither lines nor signals to look for, characters are moved in blocks. Otherwise each
	// one must be examined, below.
	if (!ISSET(lflag, ICANON | ISIG)) {
		char ibuf[IBUFSIZ];
		for (;;) {
			int icc = uio->uio_resid < IBUFSIZ ? (int)uio->uio_resid : IBUFSIZ;
			icc = q_to_b(qp, ibuf, icc);
			if (icc <= 0) {
				// The queue was emptied before this read got anything, so it waits again instead
				// of returning zero, which would look like end of file.
				if (first)
					goto loop;
				break;
			}
			error = uiomove(ibuf, icc, uio);
			if (error)
				break;
			if (uio->uio_resid == 0)
				break;
			first = 0;
		}
		goto out;
	}
	for (;;) {
		c = getc(qp);
		if (c < 0) {
			if (first)
				goto loop;
			break;
		}
		// The delayed suspend stops the reader when it reaches it.
		if (CCEQ(cc[VDSUSP], c) && ISSET(lflag, IEXTEN) && ISSET(lflag, ISIG)) {
			tty_pgsignal(tp, SIGTSTP, 1);
			if (first) {
				error = ttysleep(tp, &lbolt, TTIPRI | PCATCH, "ttybg3", 0);
				if (error)
					break;
				goto loop;
			}
			break;
		}
		// The end-of-file character is consumed but not delivered. At the start of a line the read
		// returns nothing, which means end of file; after other characters it just ends the read.
		if (ISSET(lflag, ICANON) && CCEQ(cc[VEOF], c))
			break;
		error = ureadc(c, uio);
		if (error)
			break;
		if (uio->uio_resid == 0)
			break;
		if (ISSET(lflag, ICANON) && TTBREAKC(c, lflag))
			break;
		first = 0;
	}
out:
	// Reading may have made enough room for a sender that was stopped.
	if (ISSET(tp->t_state, TS_TBLOCK) &&
	    tp->t_rawq.c_cc + tp->t_canq.c_cc <= tp->t_ilowat)
		ttyunblock(tp);
	return error;
}

// Writing.

int ttwrite(struct tty *tp, struct uio *uio, int flag)
{
	char *cp = nullptr;
	// cc counts characters already copied from the caller but not yet queued, starting at cp.
	// Every sleep keeps them, and on the way out they are added back to uio_resid so that the
	// caller learns how much was really written.
	int cc = 0, ce, i, hiwat, error = 0;
	ssize_t cnt;
	char obuf[OBUFSIZ];
	struct thread *td = curthread;
	struct proc *p = td->td_proc;

	hiwat = tp->t_ohiwat;
	cnt = uio->uio_resid;
loop:
	if (ISSET(tp->t_state, TS_ZOMBIE)) {
		// A hangup after part of the data was taken is reported as a short write rather than an
		// error.
		if (uio->uio_resid == cnt)
			error = EIO;
		goto out;
	}
	if (!ISSET(tp->t_state, TS_CONNECTED)) {
		if (flag & IO_NDELAY) {
			error = EWOULDBLOCK;
			goto out;
		}
		error = ttysleep(tp, TSA_CARR_ON(tp), TTIPRI | PCATCH, "ttywdcd", 0);
		if (error)
			goto out;
		goto loop;
	}

	// A background writer stops when the terminal asks for it.
	sx_slock(&proctree_lock);
	PROC_LOCK(p);
	if (isbackground(p, tp) && ISSET(tp->t_lflag, TOSTOP) &&
	    !(p->p_flag & P_PPWAIT) && !sig_blocked_or_ignored(td, SIGTTOU)) {
		struct pgrp *pg = p->p_pgrp;
		PROC_UNLOCK(p);
		// Nothing would ever continue an orphaned group, so it gets an error instead of being
		// stopped.
		if (pg->pg_jobc == 0) {
			sx_sunlock(&proctree_lock);
			error = EIO;
			goto out;
		}
		PGRP_LOCK(pg);
		sx_sunlock(&proctree_lock);
		pgsignal(pg, SIGTTOU, 1);
		PGRP_UNLOCK(pg);
		error = ttysleep(tp, &lbolt, TTIPRI | PCATCH, "ttybg4", 0);
		if (error)
			goto out;
		goto loop;
	}
	PROC_UNLOCK(p);
	sx_sunlock(&proctree_lock);

	while (uio->uio_resid > 0 || cc > 0) {
		// While output is discarded the rest of the write is claimed as done, so the program runs
		// on without waiting.
		if (ISSET(tp->t_lflag, FLUSHO)) {
			uio->uio_resid = 0;
			return 0;
		}
		if (tp->t_outq.c_cc > hiwat)
			goto ovhiwat;
		if (cc == 0) {
			cc = uio->uio_resid < OBUFSIZ ? (int)uio->uio_resid : OBUFSIZ;
			cp = obuf;
			error = uiomove(cp, cc, uio);
			if (error) {
				// Nothing was taken, so there must be nothing to add back.
				cc = 0;
				break;
			}
		}
		while (cc > 0) {
			if (!ISSET(tp->t_oflag, OPOST)) {
				ce = cc;
			} else {
				// scanc returns how many characters remain from the first one that is not
				// ordinary. For "ab", a newline and "cd" it gives 3 of 5, so "ab" goes in one
				// move; the newline then yields 0 and goes through ttyoutput alone.
				ce = cc - scanc((u_int)cc, (u_char *)cp, char_type,
						CCLASSMASK);
				if (ce == 0) {
					// Program output is about to disturb the echoed input, so the next erase must
					// show the line again.
					tp->t_rocount = 0;
					if (ttyoutput((u_char)*cp, tp) >= 0) {
						// No room: wait a little.
						ttstart(tp);
						if (flag & IO_NDELAY) {
							error = EWOULDBLOCK;
							goto out;
						}
						error = ttysleep(tp, &lbolt, TTOPRI | PCATCH,
								 "ttybf1", 0);
						if (error)
							goto out;
						goto loop;
					}
					cp++;
					cc--;
					if (ISSET(tp->t_lflag, FLUSHO) ||
					    tp->t_outq.c_cc > hiwat)
						goto ovhiwat;
					continue;
				}
			}
			tp->t_rocount = 0;
			i = b_to_q(cp, ce, &tp->t_outq);
			ce -= i;
			// Right for ordinary characters, which take one column each.
			tp->t_column += ce;
			cp += ce;
			cc -= ce;
			tk_nout += ce;
			tp->t_outcc += ce;
			// Part of the run was refused for want of blocks. No water mark wake-up can be counted
			// on for that, so the wait is on the clock.
			if (i > 0) {
				ttstart(tp);
				if (flag & IO_NDELAY) {
					error = EWOULDBLOCK;
					goto out;
				}
				error = ttysleep(tp, &lbolt, TTOPRI | PCATCH, "ttybf2", 0);
				if (error)
					goto out;
				goto loop;
			}
			if (ISSET(tp->t_lflag, FLUSHO) || tp->t_outq.c_cc > hiwat)
				break;
		}
		ttstart(tp);
	}
out:
	uio->uio_resid += cc;
	return error;

ovhiwat:
	// The driver may take enough at once to bring the queue below the mark, in which case there is
	// no need to sleep.
	ttstart(tp);
	if (tp->t_outq.c_cc <= hiwat)
		goto loop;
	if (flag & IO_NDELAY) {
		uio->uio_resid += cc;
		// A write of 100 bytes with 40 queued leaves 60 in uio_resid and returns 0, a short write.
		// EWOULDBLOCK is kept for the case where nothing was taken.
		return uio->uio_resid == cnt ? EWOULDBLOCK : 0;
	}
	SET(tp->t_state, TS_SO_OLOWAT);
	error = ttysleep(tp, TSA_OLOWAT(tp), TTOPRI | PCATCH, "ttywri", tp->t_timeout);
	if (error == EWOULDBLOCK)
		error = EIO;
	if (error)
		goto out;
	goto loop;
}

void ttyldoptim(struct tty *tp)
{
	// Input may skip the discipline's routine only if ttyinput would store bytes unchanged, with
	// no echo, signals, editing or mapping. The flag goes stale when modes or discipline change,
	// so ttyopen, ttyclose and ttyioctl call this after they may have done so.
	struct termios *t = &tp->t_termios;

	if (!ISSET(t->c_iflag, ICRNL | IGNCR | IMAXBEL | INLCR | ISTRIP | IXON) &&
	    (!ISSET(t->c_iflag, BRKINT) || ISSET(t->c_iflag, IGNBRK)) &&
	    (!ISSET(t->c_iflag, PARMRK) ||
	     ISSET(t->c_iflag, IGNPAR | IGNBRK) == (IGNPAR | IGNBRK)) &&
	    !ISSET(t->c_lflag, ECHO | ICANON | IEXTEN | ISIG | PENDIN) &&
	    linesw[tp->t_line]->l_rint == ttyinput)
		SET(tp->t_state, TS_CAN_BYPASS_L_RINT);
	else
		CLR(tp->t_state, TS_CAN_BYPASS_L_RINT);
}

} // extern "C"

// Terminal records and their nodes.

static d_open_t ttysopen;
static d_close_t ttysclose;
static d_read_t ttysrdwr;
static d_ioctl_t ttysioctl;

extern "C" {

struct cdevsw tty_cdevsw;
struct cdevsw ttys_cdevsw;

static void tty_switches_init(void)
{
	// d_version is zero until the first call fills the tables, so later calls leave them alone.
	if (tty_cdevsw.d_version != 0)
		return;
	tty_cdevsw.d_version = D_VERSION;
	tty_cdevsw.d_flags = D_TTY | D_NEEDGIANT;
	tty_cdevsw.d_name = "ttydrv";
	tty_cdevsw.d_open = ttyopen;
	tty_cdevsw.d_close = ttyclose;
	tty_cdevsw.d_ioctl = ttyioctl;
	tty_cdevsw.d_purge = ttypurge;
	ttys_cdevsw.d_version = D_VERSION;
	ttys_cdevsw.d_flags = D_TTY | D_NEEDGIANT;
	ttys_cdevsw.d_name = "TTYS";
	ttys_cdevsw.d_open = ttysopen;
	ttys_cdevsw.d_close = ttysclose;
	ttys_cdevsw.d_read = ttysrdwr;
	ttys_cdevsw.d_write = ttysrdwr;
	ttys_cdevsw.d_ioctl = ttysioctl;
}

// Sets the initial modes for both call-in and call-out opens, and the current modes as well. A
// speed of 0 means 9600.
void ttyinitmode(struct tty *tp, int echo, int speed)
{
	if (speed == 0)
		speed = 9600;
	struct termios *t = &tp->t_init_in;
	t->c_iflag = BRKINT | ICRNL | IXON | IXANY | IMAXBEL | IBSDEL;
	t->c_oflag = OPOST | ONLCR;
	t->c_cflag = CS8 | CREAD | HUPCL;
	if (echo)
		t->c_lflag = ECHO | ECHOE | ECHOKE | ECHOCTL | ISIG | ICANON | IEXTEN;
	else
		t->c_lflag = ISIG | ICANON | IEXTEN;
	termioschars(t);
	t->c_ispeed = t->c_ospeed = (speed_t)speed;
	tp->t_init_out = *t;
	tp->t_termios = *t;
}

void ttyconsolemode(struct tty *tp, int speed)
{
	ttyinitmode(tp, 1, speed);
	tp->t_init_in.c_cflag |= CLOCAL;
	// CLOCAL and the speed are also set in the lock records. ttyioctl then keeps them at their
	// present values, so a user of the console cannot make it depend on carrier or change its
	// rate.
	tp->t_lock_out.c_cflag = tp->t_lock_in.c_cflag = CLOCAL;
	tp->t_lock_out.c_ispeed = tp->t_lock_out.c_ospeed =
	    tp->t_lock_in.c_ispeed = tp->t_lock_in.c_ospeed = (speed_t)speed;
	tp->t_init_out = tp->t_init_in;
	tp->t_termios = tp->t_init_in;
}

// The table must end with an entry whose speed is -1. A speed that is not listed gives -1.
int ttspeedtab(int speed, const struct speedtab *table)
{
	for (; table->sp_speed != -1; table++)
		if (table->sp_speed == speed)
			return table->sp_code;
	return -1;
}

// A record passed in is returned untouched. A new one starts with one reference, the creator's,
// which ttyfree gives up.
struct tty *ttymalloc(struct tty *tp)
{
	if (tp != nullptr)
		return tp;
	if (!tty_list_mutex_ready) {
		mtx_init(&tty_list_mutex, "ttylist", nullptr, MTX_DEF);
		tty_list_mutex_ready = 1;
	}
	tp = (struct tty *)malloc(sizeof(*tp), M_TTYS, M_WAITOK | M_ZERO);
	mtx_init(&tp->t_mtx, "tty", nullptr, MTX_DEF);
	tp->t_refcnt = 1;
	// Negative means not set yet; tty_open replaces it with drainwait.
	tp->t_timeout = -1;
	tp->t_dtr_wait = 3 * hz;
	ttyinitmode(tp, 0, 0);
	mtx_lock(&tty_list_mutex);
	TAILQ_INSERT_TAIL(&tty_list, tp, t_list);
	mtx_unlock(&tty_list_mutex);
	knlist_init(&tp->t_rsel.si_note, &tp->t_mtx, nullptr, nullptr, nullptr);
	knlist_init(&tp->t_wsel.si_note, &tp->t_mtx, nullptr, nullptr, nullptr);
	return tp;
}

struct tty *ttyalloc(void)
{
	return ttymalloc(nullptr);
}

int ttyref(struct tty *tp)
{
	mtx_lock(&tp->t_mtx);
	int i = ++tp->t_refcnt;
	mtx_unlock(&tp->t_mtx);
	return i;
}

int ttyrel(struct tty *tp)
{
	// The list mutex is held while the count drops, so that sysctl_kern_ttys cannot pick up a
	// record between its last release and its removal from the list.
	mtx_lock(&tty_list_mutex);
	mtx_lock(&tp->t_mtx);
	KASSERT(tp->t_refcnt > 0, ("ttyrel: bad refcount"));
	int i = --tp->t_refcnt;
	if (i != 0) {
		mtx_unlock(&tp->t_mtx);
		mtx_unlock(&tty_list_mutex);
		return i;
	}
	TAILQ_REMOVE(&tty_list, tp, t_list);
	mtx_unlock(&tp->t_mtx);
	mtx_unlock(&tty_list_mutex);
	// The lists of knotes are locked by t_mtx themselves, so both mutexes must be free before
	// this. They are destroyed ahead of the mutex they use.
	knlist_cleardel(&tp->t_rsel.si_note, nullptr, 0, 0);
	knlist_cleardel(&tp->t_wsel.si_note, nullptr, 0, 0);
	knlist_destroy(&tp->t_rsel.si_note);
	knlist_destroy(&tp->t_wsel.si_note);
	mtx_destroy(&tp->t_mtx);
	free(tp, M_TTYS);
	return i;
}

static struct cdev *tty_node(struct tty *tp, struct cdevsw *csw, int minor_,
			     uid_t uid, gid_t gid, int mode, const char *prefix,
			     const char *name, const char *suffix,
			     struct termios *t)
{
	struct cdev *dev = make_dev(csw, minor_, uid, gid, mode, "%s%s%s",
				    prefix, name, suffix);
	// si_drv2 holds the termios that an .init or .lock node stands for, which ttysioctl reads and
	// writes. It is null for the nodes that carry data.
	dev->si_drv1 = tp->t_sc;
	dev->si_drv2 = t;
	dev->si_tty = tp;
	return dev;
}

// Makes the nodes for one terminal. A format giving "d0" yields ttyd0, ttyd0.init and ttyd0.lock,
// and with TTYCREATE_CALLOUT also cuad0, cuad0.init and cuad0.lock.
int ttycreate(struct tty *tp, struct cdevsw *csw, int unit, int flags,
	      const char *fmt, ...)
{
	char namebuf[60];
	va_list ap;

	tty_switches_init();
	if (tty_unit == nullptr)
		tty_unit = new_unrhdr(0, 0xffff, nullptr);
	// The .init and .lock nodes of all terminals share ttys_cdevsw, so their minors come from this
	// common unit. A driver with its own switch keeps its own unit numbers for the data nodes.
	// ttyfree returns the number.
	int sunit = alloc_unr(tty_unit);
	tp->t_devunit = sunit;
	if (csw == nullptr) {
		csw = &tty_cdevsw;
		unit = sunit;
	}
	KASSERT(csw->d_purge == nullptr || csw->d_purge == ttypurge,
		("tty should not have d_purge"));
	csw->d_purge = ttypurge;

	va_start(ap, fmt);
	vsnrprintf(namebuf, sizeof(namebuf), 32, fmt, ap);
	va_end(ap);

	int um = unit2minor(unit), sm = unit2minor(sunit);
	struct cdev *dev = tty_node(tp, csw, um, 0, 0, 0600, "tty", namebuf, "",
				    nullptr);
	tp->t_dev = dev;
	tp->t_mdev = dev;
	struct cdev *cp;
	cp = tty_node(tp, &ttys_cdevsw, (int)(sm | MINOR_INIT), 0, 0, 0600,
		      "tty", namebuf, ".init", &tp->t_init_in);
	// Ties the node to the main one, so that destroying that one in ttyfree removes this one too.
	dev_depends(dev, cp);
	cp = tty_node(tp, &ttys_cdevsw, (int)(sm | MINOR_LOCK), 0, 0, 0600,
		      "tty", namebuf, ".lock", &tp->t_lock_in);
	dev_depends(dev, cp);
	if ((u_int)flags & TTYCREATE_CALLOUT) {
		cp = tty_node(tp, csw, (int)(um | MINOR_CALLOUT), 66, 68, 0660,
			      "cua", namebuf, "", nullptr);
		dev_depends(dev, cp);
		cp = tty_node(tp, &ttys_cdevsw,
			      (int)(sm | MINOR_CALLOUT | MINOR_INIT), 66, 68,
			      0660, "cua", namebuf, ".init", &tp->t_init_out);
		dev_depends(dev, cp);
		cp = tty_node(tp, &ttys_cdevsw,
			      (int)(sm | MINOR_CALLOUT | MINOR_LOCK), 66, 68,
			      0660, "cua", namebuf, ".lock", &tp->t_lock_out);
		dev_depends(dev, cp);
	}
	return 0;
}

// Marks the terminal as gone before waking its sleepers, because ttysleep, ttydtrwaitsleep and
// ttyopen look for the mark when they wake and then fail with ENXIO.
void ttygone(struct tty *tp)
{
	SET(tp->t_state, TS_GONE);
	wakeup(&tp->t_dtr_wait);
	wakeup(TSA_CARR_ON(tp));
	wakeup(TSA_HUP_OR_INPUT(tp));
	wakeup(TSA_OCOMPLETE(tp));
	wakeup(TSA_OLOWAT(tp));
	// A call-in open waiting for the call-out side fails too: the node
	// cannot be destroyed while it sleeps there.
	wakeup(&tp->t_actout);
	if (tp->t_purge != nullptr)
		tp->t_purge(tp);
}

void ttypurge(struct cdev *dev)
{
	if (dev->si_tty == nullptr)
		return;
	ttygone(dev->si_tty);
}

void ttyfree(struct tty *tp)
{
	ttygone(tp);
	int unit = tp->t_devunit;
	struct cdev *dev = tp->t_mdev;
	// Cleared ahead of destroy_dev, so the record no longer points at nodes that are on their way
	// out.
	tp->t_dev = nullptr;
	tp->t_mdev = nullptr;
	// The nodes go first: purging them still reaches the record.
	if (dev != nullptr) {
		destroy_dev(dev);
		free_unr(tty_unit, (u_int)unit);
	}
	// The creator's reference goes with the nodes.
	ttyrel(tp);
}

struct tty *tty_gettp(struct cdev *dev)
{
	struct cdevsw *csw = dev_refthread(dev);
	// Gives null for a node that is being destroyed, which the callers report as a missing device.
	if (csw == nullptr)
		return nullptr;
	struct tty *tp = dev->si_tty;
	dev_relthread(dev);
	return tp;
}

// DTR wait.

static void ttydtrwaitwakeup(void *arg)
{
	struct tty *tp = (struct tty *)arg;
	CLR(tp->t_state, TS_DTR_WAIT);
	wakeup(&tp->t_dtr_wait);
}

void ttydtrwaitstart(struct tty *tp)
{
	// One timer at a time: a wait in progress is not extended, and a t_dtr_wait of zero turns the
	// wait off.
	if (tp->t_dtr_wait == 0 || ISSET(tp->t_state, TS_DTR_WAIT))
		return;
	timeout(ttydtrwaitwakeup, tp, tp->t_dtr_wait);
	SET(tp->t_state, TS_DTR_WAIT);
}

int ttydtrwaitsleep(struct tty *tp)
{
	int error = 0;

	// The state is tested again after each wake-up, because ttygone wakes this channel too. A
	// caught signal ends the wait with its error.
	while (error == 0) {
		if (ISSET(tp->t_state, TS_GONE))
			error = ENXIO;
		else if (!ISSET(tp->t_state, TS_DTR_WAIT))
			break;
		else
			error = tsleep(&tp->t_dtr_wait, TTIPRI | PCATCH, "dtrwait", 0);
	}
	return error;
}

// Device entries.

static int iscallout(struct cdev *dev)
{
	// MINOR_CALLOUT, which ttycreate puts into the minor, is the sign bit.
	return minor(dev) < 0;
}

int ttyopen(struct cdev *dev, int flag, int mode __unused, struct thread *td)
{
	struct tty *tp = dev->si_tty;
	int error = 0;

	if (tp == nullptr || tp->t_refcnt == 0)
		return ENXIO;
	// Every sleep below leads back to the top, because the terminal may have been closed, opened
	// by another or removed in the meantime.
	for (;;) {
		if (ISSET(tp->t_state, TS_GONE)) {
			error = ENXIO;
			goto out;
		}
		error = ttydtrwaitsleep(tp);
		if (error)
			goto out;
		if (ISSET(tp->t_state, TS_ISOPEN)) {
			// The two sides exclude each other. A call-out open fails if the line is in use for
			// call-in, while a call-in open waits for the call-out side to finish unless it must
			// not block.
			if (iscallout(dev)) {
				if (!tp->t_actout) {
					error = EBUSY;
					goto out;
				}
			} else if (tp->t_actout) {
				if (flag & FNONBLOCK) {
					error = EBUSY;
					goto out;
				}
				error = tsleep(&tp->t_actout, TTIPRI | PCATCH, "ttybi", 0);
				if (error != 0)
					goto out;
				continue;   // a line gone meanwhile gives ENXIO
			}
			if (ISSET(tp->t_state, TS_XCLUDE) &&
			    priv_check(td, PRIV_ROOT) != 0) {
				error = EBUSY;
				goto out;
			}
		} else {
			// The first open starts from the initial modes of its own side, and settings of an
			// earlier use do not carry over.
			tp->t_termios = iscallout(dev) ? tp->t_init_out : tp->t_init_in;
			if (tp->t_modem != nullptr)
				tp->t_modem(tp, SER_DTR | SER_RTS, 0);
			if (tp->t_param != nullptr) {
				// Counted as a waiting opener while the driver may sleep, so that another open
				// which fails meanwhile does not shut the hardware down.
				++tp->t_wopeners;
				error = tp->t_param(tp, &tp->t_termios);
				--tp->t_wopeners;
			}
			if (error == 0 && tp->t_open != nullptr)
				error = tp->t_open(tp, dev);
			if (error != 0)
				goto out;
			// A call-out open goes ahead without carrier, as it is what will place the call. For
			// call-in, the present state of the carrier line decides.
			if (iscallout(dev) ||
			    (tp->t_modem != nullptr &&
			     (tp->t_modem(tp, 0, 0) & SER_DCD)))
				ttyld_modem(tp, 1);
		}
		if (!ISSET(tp->t_state, TS_CARR_ON) && !iscallout(dev) &&
		    !ISSET(tp->t_cflag, CLOCAL) && !(flag & FNONBLOCK)) {
			++tp->t_wopeners;
			error = tsleep(TSA_CARR_ON(tp), TTIPRI | PCATCH, "ttydcd", 0);
			--tp->t_wopeners;
			if (error)
				goto out;
			continue;
		}
		break;
	}
	error = ttyld_open(tp, dev);
	ttyldoptim(tp);
	// Set only once the open has succeeded; from now on call-in opens wait until tty_close clears
	// it.
	if (ISSET(tp->t_state, TS_ISOPEN) && iscallout(dev))
		tp->t_actout = 1;
out:
	// A failed open switches the hardware off again, unless someone else has the line open or is
	// waiting on it.
	if (!ISSET(tp->t_state, TS_ISOPEN) && tp->t_wopeners == 0 &&
	    tp->t_close != nullptr)
		tp->t_close(tp);
	return error;
}

int ttyclose(struct cdev *dev, int flag, int mode __unused,
	     struct thread *td __unused)
{
	struct tty *tp = dev->si_tty;

	if (tp == nullptr)
		return ENXIO;
	// The order matters. The discipline drains output while the hardware still works, then the
	// driver closes, and tty_close clears the state last. The record may lose its reference there,
	// so nothing follows that uses it.
	ttyld_close(tp, flag);
	ttyldoptim(tp);
	if (tp->t_close != nullptr)
		tp->t_close(tp);
	tp->t_timestamp = 0;
	if (tp->t_pps != nullptr)
		tp->t_pps->ppsparam.mode = 0;
	tty_close(tp);
	return 0;
}

int ttyread(struct cdev *dev, struct uio *uio, int flag)
{
	struct tty *tp = tty_gettp(dev);

	if (tp == nullptr || ISSET(tp->t_state, TS_GONE))
		return ENODEV;
	return ttyld_read(tp, uio, flag);
}

int ttywrite(struct cdev *dev, struct uio *uio, int flag)
{
	struct tty *tp = tty_gettp(dev);

	if (tp == nullptr || ISSET(tp->t_state, TS_GONE))
		return ENODEV;
	return ttyld_write(tp, uio, flag);
}

// The discipline's open and close.

int tty_open(struct cdev *device, struct tty *tp)
{
	tp->t_dev = device;
	tp->t_hotchar = 0;
	if (!ISSET(tp->t_state, TS_ISOPEN)) {
		// The reference belongs to the open state. It is taken on the first open and dropped by
		// tty_close.
		ttyref(tp);
		SET(tp->t_state, TS_ISOPEN);
		// A local line does not wait for carrier and counts as connected from the start.
		if (ISSET(tp->t_cflag, CLOCAL))
			SET(tp->t_state, TS_CONNECTED);
		memset(&tp->t_winsize, 0, sizeof(tp->t_winsize));
	}
	if (tp->t_timeout < 0)
		tp->t_timeout = drainwait * hz;
	ttsetwater(tp);
	return 0;
}

int ttylclose(struct tty *tp, int flag)
{
	// Output that may not be waited for, or that could not be sent in time, is dropped with the
	// input.
	if ((flag & FNONBLOCK) || ttywflush(tp))
		ttyflush(tp, FREAD | FWRITE);
	return 0;
}

int tty_close(struct tty *tp)
{
	if (tp->t_sigio != nullptr)
		funsetown(&tp->t_sigio);
	if (constty == tp)
		constty_clear();
	ttyflush(tp, FREAD | FWRITE);
	clist_free_cblocks(&tp->t_canq);
	clist_free_cblocks(&tp->t_outq);
	clist_free_cblocks(&tp->t_rawq);
	// Sleepers in ttysleep from before the close see the new number and return ERESTART instead of
	// going on with a terminal that has been reset.
	tp->t_gen++;
	tp->t_line = TTYDISC;
	tp->t_hotchar = 0;
	tp->t_pgrp = nullptr;
	tp->t_session = nullptr;
	int ostate = tp->t_state;
	// A DTR wait the driver's close has just begun goes on: the next
	// open must wait it out, or DTR would be raised again at once and a
	// modem on the line never hang up.
	// A line whose hardware went away stays gone: no later open may
	// reach it.
	tp->t_state = ostate & (TS_DTR_WAIT | TS_GONE);
	// A call-in open waiting for the call-out side may go on now.
	tp->t_actout = 0;
	wakeup(&tp->t_actout);
	knlist_cleardel(&tp->t_rsel.si_note, nullptr, 0, 0);
	knlist_cleardel(&tp->t_wsel.si_note, nullptr, 0, 0);
	// This may free the record, so it has to be the last use of it.
	if (ostate & TS_ISOPEN)
		ttyrel(tp);
	return 0;
}

// Carrier changes.

int ttymodem(struct tty *tp, int flag)
{
	// With MDMBUF, carrier works as flow control once the line is up: losing it stops output and
	// its return starts it again, without a hangup.
	if (ISSET(tp->t_state, TS_CARR_ON) && ISSET(tp->t_cflag, MDMBUF)) {
		// Carrier flow control.
		if (flag) {
			CLR(tp->t_state, TS_CAR_OFLOW);
			CLR(tp->t_state, TS_TTSTOP);
			ttstart(tp);
		} else if (!ISSET(tp->t_state, TS_CAR_OFLOW)) {
			SET(tp->t_state, TS_CAR_OFLOW);
			SET(tp->t_state, TS_TTSTOP);
			tty_stop(tp, 0);
		}
	} else if (flag == 0) {
		CLR(tp->t_state, TS_CARR_ON);
		// A real hangup needs an open line that is not local. TS_ZOMBIE then makes reads return
		// end of file and writes fail until the terminal is closed or made local.
		if (ISSET(tp->t_state, TS_ISOPEN) &&
		    (!ISSET(tp->t_cflag, CLOCAL) ||
		     (logoff_console_on_disconnect && tty_in_console_list(tp)))) {
			SET(tp->t_state, TS_ZOMBIE);
			CLR(tp->t_state, TS_CONNECTED);
			if (tp->t_session != nullptr) {
				sx_slock(&proctree_lock);
				// Looked up again under the tree lock, since the session may have gone while the
				// lock was awaited.
				struct proc *leader = tp->t_session != nullptr
							  ? tp->t_session->s_leader
							  : nullptr;
				if (leader != nullptr) {
					PROC_LOCK(leader);
					psignal(leader, SIGHUP);
					PROC_UNLOCK(leader);
				}
				sx_sunlock(&proctree_lock);
			}
			// Besides dropping the data, this wakes readers and writers, who then find the hangup.
			ttyflush(tp, FREAD | FWRITE);
			return 0;
		}
	} else {
		SET(tp->t_state, TS_CARR_ON);
		// Returning carrier does not revive a line that was hung up; programs from before the
		// hangup must not go on with the new caller.
		if (!ISSET(tp->t_state, TS_ZOMBIE))
			SET(tp->t_state, TS_CONNECTED);
		wakeup(TSA_CARR_ON(tp));
		ttwakeup(tp);
		ttwwakeup(tp);
	}
	return 1;
}

} // extern "C"

// Control.

// Commands that change the terminal: a background caller waits for them.
static bool tt_jobctl_cmd(u_long cmd)
{
	switch (cmd) {
	case TIOCEXCL:
	case TIOCNXCL:
	case TIOCHPCL:
	case TIOCFLUSH:
	case TIOCCONS:
	case TIOCDRAIN:
	case TIOCSETA:
	case TIOCSETAW:
	case TIOCSETAF:
	case TIOCSETD:
	case TIOCSWINSZ:
	case TIOCSTI:
	case TIOCSTOP:
	case TIOCSTART:
	case TIOCSCTTY:
	case TIOCSPGRP:
	case TIOCSTAT:
	case TIOCSDRAINWAIT:
	case TIOCSBRK:
	case TIOCCBRK:
	// The older requests are listed by their own numbers, because the wait takes place before
	// ttcompat sees them.
	case TIOCSETP:
	case TIOCSETN:
	case TIOCSETC:
	case TIOCSLTC:
	case TIOCLBIS:
	case TIOCLBIC:
	case TIOCLSET:
	case OTIOCSETD:
		return true;
	default:
		return false;
	}
}

static int tt_set_termios(struct tty *tp, u_long cmd, struct termios *t)
{
	int error;

	// An input speed of 0 means the same as the output speed. If that is 0 too, the terminal's
	// present output speed is used, and failing that the request is refused.
	if (t->c_ispeed == 0)
		t->c_ispeed = t->c_ospeed;
	if (t->c_ispeed == 0)
		t->c_ispeed = tp->t_ospeed;
	if (t->c_ispeed == 0)
		return EINVAL;
	// Done before anything is changed, so that output already queued leaves with the old settings.
	if (cmd == TIOCSETAW || cmd == TIOCSETAF) {
		error = ttywait(tp);
		if (error)
			return error;
		if (cmd == TIOCSETAF)
			ttyflush(tp, FREAD);
	}
	if (!ISSET(t->c_cflag, CIGNORE)) {
		// The driver must accept the settings first. If it refuses, none of the modes below have
		// been changed.
		if (tp->t_param != nullptr && (error = tp->t_param(tp, t)) != 0)
			return error;
		if (ISSET(t->c_cflag, CLOCAL) && !ISSET(tp->t_cflag, CLOCAL)) {
			// A local line is not hung up any more.
			CLR(tp->t_state, TS_ZOMBIE);
			wakeup(TSA_CARR_ON(tp));
			ttwakeup(tp);
			ttwwakeup(tp);
		}
		if ((ISSET(tp->t_state, TS_CARR_ON) || ISSET(t->c_cflag, CLOCAL)) &&
		    !ISSET(tp->t_state, TS_ZOMBIE))
			SET(tp->t_state, TS_CONNECTED);
		else
			CLR(tp->t_state, TS_CONNECTED);
		tp->t_cflag = t->c_cflag;
		tp->t_ispeed = t->c_ispeed;
		// An output speed of 0 is passed to the driver above but not remembered, so the last real
		// speed is kept.
		if (t->c_ospeed != 0)
			tp->t_ospeed = t->c_ospeed;
		ttsetwater(tp);
	}
	// TIOCSETAF needs no conversion, because it has just flushed the input.
	if (ISSET(t->c_lflag, ICANON) != ISSET(tp->t_lflag, ICANON) &&
	    cmd != TIOCSETAF) {
		if (ISSET(t->c_lflag, ICANON)) {
			// The raw characters are not edited here. The next read or input character finds the
			// flag and has ttypend do it.
			SET(tp->t_lflag, PENDIN);
		} else {
			// Lines not yet read become raw input, in order. While
			// the raw queue passes through the queue of lines, that
			// one reserves room for it: the pool's few spare blocks
			// would run out and lose the tail of a long paste.
			if (tp->t_canq.c_cbreserved > 0 && tp->t_rawq.c_cbreserved > 0) {
				int n = tp->t_canq.c_cc + tp->t_rawq.c_cc;
				if (n < TTYHOG)
					n = TTYHOG;
				clist_alloc_cblocks(&tp->t_canq, n, n);
				// With a line "ab" waiting and "cd" being typed, the first move makes the
				// canonical queue "ab", newline, "cd"; the second puts that into the raw queue,
				// oldest first.
				catq(&tp->t_rawq, &tp->t_canq);
				catq(&tp->t_canq, &tp->t_rawq);
				clist_alloc_cblocks(&tp->t_canq, TTYHOG, 512);
			}
			CLR(tp->t_lflag, PENDIN);
			// What was typed is raw bytes now, no longer a line.
			tp->t_linelost = 0;
		}
		ttwakeup(tp);
	}
	tp->t_iflag = t->c_iflag;
	tp->t_oflag = t->c_oflag;
	// EXTPROC cannot be changed by this request. The caller's copy is corrected to match the
	// terminal.
	if (ISSET(tp->t_lflag, EXTPROC))
		SET(t->c_lflag, EXTPROC);
	else
		CLR(t->c_lflag, EXTPROC);
	tp->t_lflag = t->c_lflag | ISSET(tp->t_lflag, PENDIN);
	// Sleeping readers must work out their wait again from the new limits.
	if (t->c_cc[VMIN] != tp->t_cc[VMIN] || t->c_cc[VTIME] != tp->t_cc[VTIME])
		ttwakeup(tp);
	memcpy(tp->t_cc, t->c_cc, sizeof(t->c_cc));
	return 0;
}

static int tt_console_capture(struct tty *tp, struct thread *td, int on)
{
	if (!on) {
		if (constty == tp)
			constty_clear();
		return 0;
	}
	// The console output may be taken over from another terminal only if that one is no longer
	// connected.
	if (constty != nullptr && constty != tp &&
	    ISSET(constty->t_state, TS_CONNECTED))
		return EBUSY;
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK | LOCKRESULT, UIO_SYSSPACE,
	       "/dev/console", td);
	int error = namei(&nd);
	if (error)
		return error;
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	// The right to capture the console is judged by read permission on its node.
	error = VOP_ACCESS(nd.ni_vp, VREAD, td->td_ucred, td);
	vput(nd.ni_vp);
	if (error)
		return error;
	constty_set(tp);
	return 0;
}

// A request that changes the terminal, from a background process: its
// group is stopped (SIGTTOU) until it is in the foreground, unless it
// ignores or blocks the signal; an orphaned group gets EIO.
static int tt_background_wait(struct tty *tp, struct thread *td, struct proc *p)
{
	int error;

	sx_slock(&proctree_lock);
	PROC_LOCK(p);
	// Both locks are held whenever this test is made. They are dropped to signal and sleep, then
	// taken again for the next round.
	while (isbackground(p, tp) && !(p->p_flag & P_PPWAIT) &&
	       !sig_blocked_or_ignored(td, SIGTTOU)) {
		struct pgrp *pg = p->p_pgrp;
		PROC_UNLOCK(p);
		if (pg->pg_jobc == 0) {
			sx_sunlock(&proctree_lock);
			return EIO;
		}
		PGRP_LOCK(pg);
		sx_sunlock(&proctree_lock);
		pgsignal(pg, SIGTTOU, 1);
		PGRP_UNLOCK(pg);
		error = ttysleep(tp, &lbolt, TTOPRI | PCATCH, "ttybg1", 0);
		if (error)
			return error;
		sx_slock(&proctree_lock);
		PROC_LOCK(p);
	}
	PROC_UNLOCK(p);
	sx_sunlock(&proctree_lock);
	return 0;
}

// The requests the device's own hooks serve: break, modem lines and
// pulse-per-second. ENOIOCTL when the request is none of theirs.
static int tt_device_ioctl(struct tty *tp, u_long cmd, void *data)
{
	int error;

	if (tp->t_break != nullptr) {
		// A driver without this hook falls through, and the request is offered to the hooks below.
		switch (cmd) {
		case TIOCSBRK:
			tp->t_break(tp, 1);
			return 0;
		case TIOCCBRK:
			tp->t_break(tp, 0);
			return 0;
		default:
			break;
		}
	}
	if (tp->t_modem != nullptr) {
		switch (cmd) {
		case TIOCSDTR:
			tp->t_modem(tp, SER_DTR, 0);
			return 0;
		case TIOCCDTR:
			tp->t_modem(tp, 0, SER_DTR);
			return 0;
		case TIOCMSET: {
			// The TIOCM bits are the SER bits shifted left by one. The first argument turns lines
			// on and the second turns them off: a request with DTR and without RTS raises the one
			// and drops the other.
			int bits = *(int *)data >> 1;
			tp->t_modem(tp, bits & (SER_DTR | SER_RTS),
				    ~bits & (SER_DTR | SER_RTS));
			return 0;
		}
		case TIOCMBIS:
			tp->t_modem(tp, *(int *)data >> 1, 0);
			return 0;
		case TIOCMBIC:
			tp->t_modem(tp, 0, *(int *)data >> 1);
			return 0;
		// Two empty masks change nothing and return the present lines. TIOCM_LE is reported as set
		// in every answer.
		case TIOCMGET:
			*(int *)data = (tp->t_modem(tp, 0, 0) << 1) | TIOCM_LE;
			return 0;
		default:
			break;
		}
	}
	if (tp->t_pps != nullptr) {
		error = pps_ioctl(cmd, (caddr_t)data, tp->t_pps);
		if (error != ENOIOCTL)
			return error;
	}
	return ENOIOCTL;
}

// A new line discipline: the old one closed, the new one opened; one
// that fails to open gives the terminal back to the standard discipline.
static int tt_set_discipline(struct tty *tp, int t, int flag)
{
	int error;

	// The unsigned comparison rejects negative numbers as well.
	if ((u_int)t >= (u_int)nlinesw)
		return ENXIO;
	if (t == tp->t_line)
		return 0;
	ttyld_close(tp, flag);
	tp->t_line = t;
	error = ttyld_open(tp, tp->t_dev);
	if (error) {
		// The standard discipline takes the terminal back.
		tp->t_line = TTYDISC;
		(void)ttyld_open(tp, tp->t_dev);
	}
	// The caller is told of the failure, although the terminal is usable again.
	return error;
}

// The terminal becomes the controlling terminal of the caller's session:
// only a session leader, and only a terminal no other session holds.
static int tt_set_ctty(struct tty *tp, struct proc *p)
{
	sx_slock(&proctree_lock);
	struct session *sp = p->p_pgrp->pg_session;
	// Granted to a session leader if neither the session nor the terminal is taken. It is also
	// granted when the terminal already belongs to this session, so repeating the request is
	// harmless.
	if (!SESS_LEADER(p) ||
	    ((sp->s_ttyvp != nullptr || tp->t_session != nullptr) &&
	     tp->t_session != sp)) {
		sx_sunlock(&proctree_lock);
		return EPERM;
	}
	tp->t_session = sp;
	tp->t_pgrp = p->p_pgrp;
	// One reference per session holding the terminal, taken once.
	SESS_LOCK(sp);
	struct tty *old = sp->s_ttyp;
	if (old != tp) {
		ttyref(tp);
		sp->s_ttyp = tp;
	}
	SESS_UNLOCK(sp);
	// Dropped after the session lock is released, because ttyrel takes the list mutex and may free
	// the old record.
	if (old != nullptr && old != tp)
		ttyrel(old);
	PROC_LOCK(p);
	p->p_flag |= P_CONTROLT;
	PROC_UNLOCK(p);
	sx_sunlock(&proctree_lock);
	return 0;
}

// The foreground process group: one of the caller's session, on its
// controlling terminal.
static int tt_set_pgrp(struct tty *tp, struct proc *p, int pgid)
{
	sx_slock(&proctree_lock);
	// pgfind returns the group locked, so each way out must unlock it when it was found. The tree
	// lock keeps the group in existence after that.
	struct pgrp *pgrp = pgfind(pgid);
	if (!isctty(p, tp)) {
		if (pgrp != nullptr)
			PGRP_UNLOCK(pgrp);
		sx_sunlock(&proctree_lock);
		return ENOTTY;
	}
	if (pgrp == nullptr) {
		sx_sunlock(&proctree_lock);
		return EPERM;
	}
	PGRP_UNLOCK(pgrp);
	if (pgrp->pg_session != p->p_pgrp->pg_session) {
		sx_sunlock(&proctree_lock);
		return EPERM;
	}
	tp->t_pgrp = pgrp;
	sx_sunlock(&proctree_lock);
	return 0;
}

extern "C" int ttioctl(struct tty *tp, u_long cmd, void *data, int flag)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	int error;

	// The job control wait comes first, then the driver's hooks, then the generic requests, and
	// last ttcompat for the older ones.
	if (tt_jobctl_cmd(cmd)) {
		error = tt_background_wait(tp, td, p);
		if (error)
			return error;
	}

	error = tt_device_ioctl(tp, cmd, data);
	if (error != ENOIOCTL)
		return error;

	switch (cmd) {
	case FIOASYNC:
		if (*(int *)data)
			SET(tp->t_state, TS_ASYNC);
		else
			CLR(tp->t_state, TS_ASYNC);
		break;
	// Accepted with nothing to do here: reads and writes learn of non-blocking mode from the flag
	// passed with each call.
	case FIONBIO:
		break;
	case FIONREAD:
		*(int *)data = ttnread(tp);
		break;
	case FIOSETOWN:
		if (tp->t_session != nullptr && !isctty(p, tp))
			return ENOTTY;
		return fsetown(*(int *)data, &tp->t_sigio);
	case FIOGETOWN:
		if (tp->t_session != nullptr && !isctty(p, tp))
			return ENOTTY;
		*(int *)data = fgetown(&tp->t_sigio);
		break;
	case TIOCEXCL:
		SET(tp->t_state, TS_XCLUDE);
		break;
	case TIOCNXCL:
		CLR(tp->t_state, TS_XCLUDE);
		break;
	case TIOCHPCL:
		SET(tp->t_cflag, HUPCL);
		break;
	case TIOCFLUSH: {
		int flags = *(int *)data;
		// An argument of 0 means both directions.
		if (flags == 0)
			flags = FREAD | FWRITE;
		else
			flags &= FREAD | FWRITE;
		ttyflush(tp, flags);
		break;
	}
	case TIOCCONS:
		return tt_console_capture(tp, td, *(int *)data != 0);
	case TIOCDRAIN:
		return ttywait(tp);
	case TIOCGETA:
		*(struct termios *)data = tp->t_termios;
		break;
	case TIOCSETA:
	case TIOCSETAW:
	case TIOCSETAF:
		return tt_set_termios(tp, cmd, (struct termios *)data);
	case TIOCGETD:
		*(int *)data = tp->t_line;
		break;
	case TIOCSETD:
		return tt_set_discipline(tp, *(int *)data, flag);
	case TIOCGWINSZ:
		*(struct winsize *)data = tp->t_winsize;
		break;
	case TIOCSWINSZ:
		// Programs are signalled only when the size really differs.
		if (memcmp(&tp->t_winsize, data, sizeof(struct winsize)) != 0) {
			tp->t_winsize = *(struct winsize *)data;
			tty_pgsignal(tp, SIGWINCH, 1);
		}
		break;
	case TIOCOUTQ:
		*(int *)data = tp->t_outq.c_cc;
		break;
	case TIOCSTI:
		// The byte will be treated as typed, so without privilege the caller must have the
		// terminal open for reading and as its controlling terminal.
		if ((flag & FREAD) == 0 && priv_check(td, PRIV_ROOT) != 0)
			return EPERM;
		if (!isctty(p, tp) && priv_check(td, PRIV_ROOT) != 0)
			return EACCES;
		ttyld_rint(tp, *(u_char *)data);
		break;
	case TIOCSTOP:
		if (!ISSET(tp->t_state, TS_TTSTOP)) {
			SET(tp->t_state, TS_TTSTOP);
			tty_stop(tp, 0);
		}
		break;
	case TIOCSTART:
		if (ISSET(tp->t_state, TS_TTSTOP) || ISSET(tp->t_lflag, FLUSHO)) {
			CLR(tp->t_state, TS_TTSTOP);
			CLR(tp->t_lflag, FLUSHO);
			ttstart(tp);
		}
		break;
	case TIOCSCTTY:
		return tt_set_ctty(tp, p);
	case TIOCGPGRP:
		if (!isctty(p, tp))
			return ENOTTY;
		*(int *)data = tp->t_pgrp != nullptr ? tp->t_pgrp->pg_id : NO_PID;
		break;
	case TIOCSPGRP:
		return tt_set_pgrp(tp, p, *(int *)data);
	case TIOCSTAT:
		ttyinfo(tp);
		break;
	// Reported in hundredths of a second: the default of 3 * hz ticks is 300.
	case TIOCMGDTRWAIT:
		*(int *)data = tp->t_dtr_wait * 100 / hz;
		break;
	case TIOCMSDTRWAIT:
		error = priv_check(td, PRIV_ROOT);
		if (error)
			return error;
		tp->t_dtr_wait = *(int *)data * hz / 100;
		break;
	case TIOCGDRAINWAIT:
		*(int *)data = tp->t_timeout / hz;
		break;
	case TIOCSDRAINWAIT:
		error = priv_check(td, PRIV_ROOT);
		if (error)
			return error;
		tp->t_timeout = *(int *)data * hz;
		// Sleepers on output wake, find their condition unchanged and sleep again with the new
		// limit.
		wakeup(TSA_OCOMPLETE(tp));
		wakeup(TSA_OLOWAT(tp));
		break;
	default:
		return ttcompat(tp, cmd, (caddr_t)data, flag);
	}
	return 0;
}

// Keeps the locked parts of a termios request at the tty's values.
static void tt_apply_lock(struct tty *tp, struct termios *t, const struct termios *lt)
{
	// Where a lock bit is set the terminal's present bit is kept, elsewhere the requested one is
	// used. With lock 01, present 01 and request 10 the result is 11.
	t->c_iflag = (tp->t_iflag & lt->c_iflag) | (t->c_iflag & ~lt->c_iflag);
	t->c_oflag = (tp->t_oflag & lt->c_oflag) | (t->c_oflag & ~lt->c_oflag);
	t->c_cflag = (tp->t_cflag & lt->c_cflag) | (t->c_cflag & ~lt->c_cflag);
	t->c_lflag = (tp->t_lflag & lt->c_lflag) | (t->c_lflag & ~lt->c_lflag);
	// Control characters and speeds are locked as whole values; a nonzero entry in the lock record
	// keeps the present one.
	for (int cc = 0; cc < NCCS; ++cc)
		if (lt->c_cc[cc] != 0)
			t->c_cc[cc] = tp->t_cc[cc];
	if (lt->c_ispeed != 0)
		t->c_ispeed = tp->t_ispeed;
	if (lt->c_ospeed != 0)
		t->c_ospeed = tp->t_ospeed;
}

extern "C" int ttyioctl(struct cdev *dev, u_long cmd, caddr_t data, int flag,
			struct thread *td)
{
	struct tty *tp = dev->si_tty;
	int error;

	if (tp == nullptr)
		return ENOTTY;
	// The lock is applied to the request itself, so neither the discipline nor the generic code
	// can set a locked part.
	if (cmd == TIOCSETA || cmd == TIOCSETAW || cmd == TIOCSETAF) {
		const struct termios *lt = iscallout(dev) ? &tp->t_lock_out : &tp->t_lock_in;
		tt_apply_lock(tp, (struct termios *)data, lt);
	}
	// The discipline is asked first and may take over a request; ENOIOCTL passes it on to the
	// generic code.
	error = ttyld_ioctl(tp, cmd, data, flag, td);
	if (error == ENOIOCTL)
		error = ttioctl(tp, cmd, data, flag);
	ttyldoptim(tp);
	if (error == ENOIOCTL)
		error = ENOTTY;
	return error;
}

// The .init and .lock nodes.

static int ttysopen(struct cdev *dev, int flag __unused, int mode __unused,
		    struct thread *td __unused)
{
	struct tty *tp = dev->si_tty;
	if (tp == nullptr || ISSET(tp->t_state, TS_GONE))
		return ENODEV;
	return 0;
}

static int ttysclose(struct cdev *dev __unused, int flag __unused,
		     int mode __unused, struct thread *td __unused)
{
	return 0;
}

static int ttysrdwr(struct cdev *dev __unused, struct uio *uio __unused,
		    int flag __unused)
{
	return ENODEV;
}

static int ttysioctl(struct cdev *dev, u_long cmd, caddr_t data, int flag,
		     struct thread *td)
{
	struct tty *tp = dev->si_tty;
	struct termios *ct = (struct termios *)dev->si_drv2;
	int error;

	if (tp == nullptr || ISSET(tp->t_state, TS_GONE))
		return ENODEV;
	switch (cmd) {
	case TIOCSETA:
	case TIOCSETAW:
	case TIOCSETAF:
		// Changing these settings needs privilege. Initial modes take effect at the next first
		// open, locks at the next request to set modes.
		error = priv_check(td, PRIV_ROOT);
		if (error)
			return error;
		*ct = *(struct termios *)data;
		return 0;
	case TIOCGETA:
		*(struct termios *)data = *ct;
		return 0;
	case TIOCGETD:
		*(int *)data = TTYDISC;
		return 0;
	case TIOCGWINSZ:
		memset(data, 0, sizeof(struct winsize));
		return 0;
	default:
		if (tp->t_cioctl != nullptr)
			return tp->t_cioctl(dev, cmd, data, flag, td);
		return ENOTTY;
	}
}

// Poll and kqueue.

extern "C" int ttypoll(struct cdev *dev, int events, struct thread *td)
{
	struct tty *tp = tty_gettp(dev);
	int revents = 0;

	// A terminal that is gone is shown as ready with a hangup, so that a poller does not sleep for
	// an event that cannot come.
	if (tp == nullptr)
		return (events & (POLLIN | POLLOUT | POLLRDNORM)) | POLLHUP;
	if (events & (POLLIN | POLLRDNORM)) {
		if (ISSET(tp->t_state, TS_ZOMBIE))
			revents |= (events & (POLLIN | POLLRDNORM)) | POLLHUP;
		else if (ttnread(tp) > 0)
			revents |= events & (POLLIN | POLLRDNORM);
		else
			selrecord(td, &tp->t_rsel);
	}
	// Ready at or below the low mark, the same point at which ttwwakeup notifies, so a poller that
	// sleeps is sure to be woken there.
	if (events & POLLOUT) {
		if (ISSET(tp->t_state, TS_ZOMBIE))
			revents |= POLLHUP;
		else if (tp->t_outq.c_cc <= tp->t_olowat &&
			 ISSET(tp->t_state, TS_CONNECTED))
			revents |= events & POLLOUT;
		else
			selrecord(td, &tp->t_wsel);
	}
	return revents;
}

static struct tty *knote_tty(struct knote *kn)
{
	// The knote refers to the node, not the record, so a node that has lost its terminal shows up
	// here as null.
	struct cdev *dev = (struct cdev *)kn->kn_hook;
	return dev != nullptr ? dev->si_tty : nullptr;
}

static void filt_ttyrdetach(struct knote *kn)
{
	struct tty *tp = knote_tty(kn);
	if (tp != nullptr)
		knlist_remove(&tp->t_rsel.si_note, kn, 0);
}

static int filt_ttyread(struct knote *kn, long hint __unused)
{
	struct tty *tp = knote_tty(kn);

	if (tp == nullptr) {
		// The terminal went away under the registration.
		kn->kn_flags |= EV_EOF;
		return 1;
	}
	kn->kn_data = ttnread(tp);
	if (ISSET(tp->t_state, TS_ZOMBIE)) {
		kn->kn_flags |= EV_EOF;
		return 1;
	}
	return kn->kn_data > 0;
}

static void filt_ttywdetach(struct knote *kn)
{
	struct tty *tp = knote_tty(kn);
	if (tp != nullptr)
		knlist_remove(&tp->t_wsel.si_note, kn, 0);
}

static int filt_ttywrite(struct knote *kn, long hint __unused)
{
	struct tty *tp = knote_tty(kn);

	if (tp == nullptr)
		return 1;
	kn->kn_data = tp->t_outq.c_cc;
	if (ISSET(tp->t_state, TS_ZOMBIE))
		return 1;
	// The same condition as for POLLOUT in ttypoll.
	return kn->kn_data <= tp->t_olowat && ISSET(tp->t_state, TS_CONNECTED);
}

static struct filterops ttyread_filtops = {1, nullptr, filt_ttyrdetach, filt_ttyread};
static struct filterops ttywrite_filtops = {1, nullptr, filt_ttywdetach, filt_ttywrite};

extern "C" int ttykqfilter(struct cdev *dev, struct knote *kn)
{
	struct tty *tp = dev->si_tty;
	struct knlist *klist;

	if (tp == nullptr)
		return ENODEV;
	switch (kn->kn_filter) {
	case EVFILT_READ:
		klist = &tp->t_rsel.si_note;
		kn->kn_fop = &ttyread_filtops;
		break;
	case EVFILT_WRITE:
		klist = &tp->t_wsel.si_note;
		kn->kn_fop = &ttywrite_filtops;
		break;
	default:
		return EINVAL;
	}
	// Must be set before the knote goes on the list, because from then on an event may run the
	// filter.
	kn->kn_hook = (caddr_t)dev;
	knlist_add(klist, kn, 0);
	return 0;
}

// The status line.

// A process is running when any of its threads runs or waits to.
static int proc_running(struct proc *p)
{
	struct thread *td;
	FOREACH_THREAD_IN_PROC(p, td)
		if (TD_IS_RUNNING(td) || TD_ON_RUNQ(td))
			return 1;
	return 0;
}

// The scheduler's estimate is kept per group of threads, so a process is judged by the sum.
static u_int proc_estcpu(struct proc *p)
{
	struct ksegrp *kg;
	u_int est = 0;
	FOREACH_KSEGRP_IN_PROC(p, kg)
		est += kg->kg_estcpu;
	return est;
}

// Returns nonzero when p2 should be shown instead of p1. A running process beats one that is not;
// among running ones more recent processor use wins, among the others a live one beats a zombie,
// and the higher process number settles ties.
extern "C" int proc_compare(struct proc *p1, struct proc *p2)
{
	if (p1 == nullptr)
		return 1;
	int r1 = proc_running(p1), r2 = proc_running(p2);
	if (r1 != r2)
		return r2;
	if (r1) {
		u_int e1 = proc_estcpu(p1), e2 = proc_estcpu(p2);
		if (e1 != e2)
			return e2 > e1;
		return p2->p_pid > p1->p_pid;
	}
	int z1 = p1->p_stat == PRS_ZOMBIE, z2 = p2->p_stat == PRS_ZOMBIE;
	if (z1 && !z2)
		return 1;
	if (z2 && !z1)
		return 0;
	return p2->p_pid > p1->p_pid;
}

extern "C" void ttyinfo(struct tty *tp)
{
	struct loadavg la;
	struct timeval utime, stime;
	struct proc *p, *pick;
	struct thread *td;
	const char *stateprefix, *state;
	char comm[MAXCOMLEN + 1];
	long rss;
	int load, pctcpu;
	pid_t pid;

	// Called from input handling, so it must not wait; if the output queue is too full the status
	// line is left out.
	if (ttycheckoutq(tp, 0) == 0)
		return;

	vm_loadavg_get(&la);
	// The load is fixed point with 11 fraction bits, and 1024 rounds to the nearest hundredth. A
	// value of 3072 gives (307200 + 1024) >> 11 = 150, printed as 1.50.
	load = (int)(((uint64_t)la.ldavg[0] * 100 + 1024) >> 11);
	ttyprintf(tp, "load: %d.%02d ", load / 100, load % 100);

	if (tp->t_session == nullptr) {
		ttyprintf(tp, "not a controlling terminal\n");
		// The message has broken into the line being typed, so the next erase must show that line
		// again. The other ways out do the same.
		tp->t_rocount = 0;
		return;
	}
	if (tp->t_pgrp == nullptr) {
		ttyprintf(tp, "no foreground process group\n");
		tp->t_rocount = 0;
		return;
	}
	PGRP_LOCK(tp->t_pgrp);
	if (LIST_EMPTY(&tp->t_pgrp->pg_members)) {
		PGRP_UNLOCK(tp->t_pgrp);
		ttyprintf(tp, "empty foreground process group\n");
		tp->t_rocount = 0;
		return;
	}

	mtx_lock_spin(&sched_lock);
	// proc_compare prefers a process to none, so the first member is taken, and the group is known
	// not to be empty.
	pick = nullptr;
	LIST_FOREACH(p, &tp->t_pgrp->pg_members, p_pglist)
		if (proc_compare(pick, p))
			pick = p;
	PGRP_UNLOCK(tp->t_pgrp);

	td = FIRST_THREAD_IN_PROC(pick);
	if (td == nullptr) {
		mtx_unlock_spin(&sched_lock);
		ttyprintf(tp, "foreground process without thread\n");
		tp->t_rocount = 0;
		return;
	}
	stateprefix = "";
	if (TD_IS_RUNNING(td))
		state = "running";
	else if (TD_ON_RUNQ(td) || TD_CAN_RUN(td))
		state = "runnable";
	else if (TD_IS_SLEEPING(td)) {
		if (TD_ON_SLEEPQ(td))
			state = td->td_wmesg;
		else
			state = "sleeping without queue";
	} else if (TD_ON_LOCK(td)) {
		state = td->td_lockname;
		// The star tells a lock name apart from the name of a sleep.
		stateprefix = "*";
	} else if (TD_IS_SUSPENDED(td))
		state = "suspended";
	else if (TD_AWAITING_INTR(td))
		state = "intrwait";
	else
		state = "unknown";
	if (state == nullptr)
		state = "";
	// The same fixed point, scaled to hundredths of a percent: a full share of 2048 gives 10000,
	// printed as 100%.
	pctcpu = (int)(((uint64_t)sched_pctcpu(td) * 10000 + 1024) >> 11);
	// A process still being made, or already dead, has no memory worth counting. For the others
	// pages are turned into kilobytes at four each.
	if (pick->p_stat == PRS_NEW || pick->p_stat == PRS_ZOMBIE ||
	    pick->p_vmspace == nullptr)
		rss = 0;
	else
		rss = vmspace_resident_count(pick->p_vmspace) * 4;
	mtx_unlock_spin(&sched_lock);

	// The times, number and name are copied under the process lock, so that printing needs nothing
	// more from the process.
	PROC_LOCK(pick);
	calcru(pick, &utime, &stime);
	pid = pick->p_pid;
	strlcpy(comm, pick->p_comm, sizeof(comm));
	PROC_UNLOCK(pick);

	ttyprintf(tp, " cmd: %s %d [%s%s] %ld.%02ldu %ld.%02lds %d%% %ldk\n",
		  comm, pid, stateprefix, state, (long)utime.tv_sec,
		  (long)utime.tv_usec / 10000, (long)stime.tv_sec,
		  (long)stime.tv_usec / 10000, pctcpu / 100, rss);
	tp->t_rocount = 0;
}

// kern.ttys.

static void ttyexport(struct tty *tp, struct xtty *xt)
{
	// Cleared whole first, so that padding and members not set below go out as zeros.
	memset(xt, 0, sizeof(*xt));
	xt->xt_size = sizeof(struct xtty);
	xt->xt_rawcc = tp->t_rawq.c_cc;
	xt->xt_cancc = tp->t_canq.c_cc;
	xt->xt_outcc = tp->t_outq.c_cc;
	xt->xt_line = tp->t_line;
	xt->xt_dev = tp->t_dev != nullptr ? dev2udev(tp->t_dev) : 0;
	xt->xt_state = tp->t_state;
	xt->xt_flags = tp->t_flags;
	xt->xt_timeout = tp->t_timeout;
	xt->xt_pgid = tp->t_pgrp != nullptr ? tp->t_pgrp->pg_id : 0;
	xt->xt_sid = tp->t_session != nullptr ? tp->t_session->s_sid : 0;
	xt->xt_termios = tp->t_termios;
	xt->xt_winsize = tp->t_winsize;
	xt->xt_column = tp->t_column;
	xt->xt_rocount = tp->t_rocount;
	xt->xt_rocol = tp->t_rocol;
	xt->xt_ififosize = tp->t_ififosize;
	xt->xt_ihiwat = tp->t_ihiwat;
	xt->xt_ilowat = tp->t_ilowat;
	xt->xt_ispeedwat = tp->t_ispeedwat;
	xt->xt_ohiwat = tp->t_ohiwat;
	xt->xt_olowat = tp->t_olowat;
	xt->xt_ospeedwat = tp->t_ospeedwat;
}

static int sysctl_kern_ttys(SYSCTL_HANDLER_ARGS)
{
	struct tty *tp, *tp2;
	struct xtty xt;
	int error;

	// No terminal has been created yet, so there is no list and its mutex may not be used.
	if (!tty_list_mutex_ready)
		return 0;
	mtx_lock(&tty_list_mutex);
	tp = TAILQ_FIRST(&tty_list);
	if (tp != nullptr)
		ttyref(tp);
	mtx_unlock(&tty_list_mutex);
	// The mutex is not held while copying out, which may sleep. The reference keeps the present
	// record on the list, so its successor can still be found; that one is referenced before the
	// present one is released.
	while (tp != nullptr) {
		ttyexport(tp, &xt);
		error = SYSCTL_OUT(req, &xt, sizeof(xt));
		if (error) {
			ttyrel(tp);
			return error;
		}
		mtx_lock(&tty_list_mutex);
		tp2 = TAILQ_NEXT(tp, t_list);
		if (tp2 != nullptr)
			ttyref(tp2);
		mtx_unlock(&tty_list_mutex);
		ttyrel(tp);
		tp = tp2;
	}
	return 0;
}
SYSCTL_PROC(_kern, OID_AUTO, ttys, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
	    sysctl_kern_ttys, "S,xtty", "All ttys");
