// Pseudo-terminal pairs: a controller node "pty%c%c" and a terminal node
// "tty%c%c" sharing one tty. What the controller writes is the terminal's
// input; what is written to the terminal is read from the controller.
// Controller nodes are made when their name is looked up; the rest of the
// pair at the controller's first open.

#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/eventhandler.h"
#include "sys/file.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/pcpu.h"
#include "sys/poll.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/selinfo.h"
#include "sys/signalvar.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"

// Glues two device nodes to one tty so that a program can play the part of terminal hardware.
// ptcwrite feeds bytes to the line discipline as received characters, which ptsread then returns;
// ptswrite fills the output queue, which ptcread empties. The tty calls back through t_oproc and
// t_stop, and ptcwakeup turns those events into wakeups for sleeping, polling and kqueue users of
// the controller. ptyinit builds a pair on the first controller open; ptcclose leaves it in place,
// and the next ptcopen resets its modes. A non-null t_oproc means that a controller is open.
MALLOC_DEFINE(M_PTY, "ptys", "pty data structures");

extern "C" {

#define NPTY 256
#define PTCBUFSIZ 100 // chunk through the controller

#define TTIPRI_PTY (PSOCK + 1) // controller readers (89)
#define TTOPRI_PTY (PSOCK + 2) // controller writers (90)

// Controller modes.
#define TIOCPKT 0x80047470
#define TIOCUCNTL 0x80047466
#define TIOCEXT 0x80047460
#define TIOCSIG 0x2000745f
#define UIOCCMD_BASE 0x20007500u

// Packet status bits.
#define TIOCPKT_FLUSHREAD 0x01
// The two flush bits have the values of FREAD and FWRITE, which lets ptsstop OR its flush argument
// straight into pt_send.
#define TIOCPKT_FLUSHWRITE 0x02
#define TIOCPKT_STOP 0x04
#define TIOCPKT_START 0x08
#define TIOCPKT_NOSTOP 0x10
#define TIOCPKT_DOSTOP 0x20
#define TIOCPKT_IOCTL 0x40

// pt_flags.
#define PF_PKT 0x08
// Remembers a reported stop until ptsstart turns it into TIOCPKT_START or a flush cancels it.
#define PF_STOPPED 0x10
// Set while the last report to the controller was NOSTOP, so that ptsioctl reports changes and not
// every ioctl.
#define PF_NOSTOP 0x40
#define PF_UCNTL 0x80

// State of one pair beyond the tty itself, reached through si_drv1 of both nodes and through t_sc
// of the tty.
struct pty_pair {
	int pt_flags;
	struct selinfo pt_selr;     // controller readers
	struct selinfo pt_selw;     // controller writers
	// Bits gather here until ptcread hands them over as one byte and clears them; zero means
	// nothing to report.
	u_char pt_send;             // packet status bits for the controller
	// Holds one command: a second one before the controller reads replaces the first. Zero means
	// none.
	u_char pt_ucntl;            // pending user-control command
	struct tty *pt_tty;
	struct cdev *devs;          // terminal node
	struct cdev *devc;          // controller node
	struct prison *pt_prison;   // jail of the controller's opener
};

// The controller sleeps on these words of the shared queues.
#define TSA_PTC_READ(tp) ((void *)&(tp)->t_outq.c_cf)
// These are addresses to sleep on and are never read through; ptcwakeup must name the same ones as
// ptcread and ptcwrite.
#define TSA_PTC_WRITE(tp) ((void *)&(tp)->t_rawq.c_cl)
#define TSA_CARR_ON(tp) ((void *)&(tp)->t_rawq)

// A unit is 32 times the letter's index plus the digit's index, and 8 letters by 32 digits give
// the 256 units of NPTY. Changing one of the three means changing the others.
static const char pty_letters[] = "pqrsPQRS";
static const char pty_digits[] = "0123456789abcdefghijklmnopqrstuv";

static d_open_t ptsopen;
static d_close_t ptsclose;
static d_read_t ptsread;
static d_write_t ptswrite;
static d_ioctl_t ptsioctl;
static d_open_t ptcopen;
static d_close_t ptcclose;
static d_read_t ptcread;
static d_write_t ptcwrite;
static d_ioctl_t ptcioctl;
static d_poll_t ptcpoll;
static d_kqfilter_t ptckqfilter;

// D_NEEDGIANT makes the entry points of both switches run under Giant; the flag and status updates
// in this code take no lock of their own.
struct cdevsw pts_cdevsw = {
    D_VERSION, D_TTY | D_NEEDGIANT, "pts", ptsopen, nullptr, ptsclose, ptsread,
    ptswrite, ptsioctl, ttypoll, nullptr, nullptr, nullptr, ttykqfilter, nullptr,
    nullptr, 0, 0, 0, nullptr, {}, {}, 0, nullptr};

struct cdevsw ptc_cdevsw = {
    D_VERSION, D_TTY | D_NEEDGIANT, "ptc", ptcopen, nullptr, ptcclose, ptcread,
    ptcwrite, ptcioctl, ptcpoll, nullptr, nullptr, nullptr, ptckqfilter, nullptr,
    nullptr, 0, 0, 0, nullptr, {}, {}, 0, nullptr};

// The flag is from the controller's point of view: FREAD when there may be something for it to
// read, FWRITE when there may be room for it to write. Each direction has three kinds of waiter to
// notify: select or poll, a sleeping read or write, and kqueue.
void ptcwakeup(struct tty *tp, int flag)
{
	auto *pt = (struct pty_pair *)tp->t_sc;
	if (flag & FREAD) {
		selwakeuppri(&pt->pt_selr, TTIPRI_PTY);
		wakeup(TSA_PTC_READ(tp));
		KNOTE_UNLOCKED(&pt->pt_selr.si_note, 0);
	}
	if (flag & FWRITE) {
		selwakeuppri(&pt->pt_selw, TTOPRI_PTY);
		wakeup(TSA_PTC_WRITE(tp));
		KNOTE_UNLOCKED(&pt->pt_selw.si_note, 0);
	}
}

static void ptsstart(struct tty *tp)
{
	auto *pt = (struct pty_pair *)tp->t_sc;
	if (tp->t_state & TS_TTSTOP)
		return;
	// The first start after a stop is reported once; clearing PF_STOPPED keeps further starts from
	// repeating it.
	if (pt->pt_flags & PF_STOPPED) {
		pt->pt_flags &= ~PF_STOPPED;
		pt->pt_send = TIOCPKT_START;
	}
	ptcwakeup(tp, FREAD);
}

static void ptsstop(struct tty *tp, int flush)
{
	auto *pt = (struct pty_pair *)tp->t_sc;
	if (flush == 0) {
		// A plain stop carries neither flush bit, so ptcwakeup is called with no flag below and
		// the status waits in pt_send.
		flush = TIOCPKT_STOP;
		pt->pt_flags |= PF_STOPPED;
	} else {
		pt->pt_flags &= ~PF_STOPPED;
	}
	pt->pt_send |= (u_char)flush;
	// A flushed input side frees room for the controller's writes, a
	// flushed output side has news for its reads.
	int flag = 0;
	if (flush & FREAD)
		flag |= FWRITE;
	if (flush & FWRITE)
		flag |= FREAD;
	ptcwakeup(tp, flag);
}

// Turns a bare controller node into a full pair, returning null for a unit outside 0 to 255. It
// may sleep for memory. ptcopen calls it when si_drv1 is null, so a pair is built once.
struct cdev *ptyinit(struct cdev *devc, struct thread *td)
{
	int n = dev2unit(devc);
	if (n < 0 || n >= NPTY)
		return nullptr;
	// The node is about to be tied to a pair, so it must no longer count as a throwaway made by a
	// name lookup.
	devc->si_flags &= ~SI_CHEAPCLONE;
	auto *pt = (struct pty_pair *)malloc(sizeof(struct pty_pair), M_PTY, M_WAITOK | M_ZERO);
	// Unit 37, for example, becomes "ttyq5": 37 / 32 picks letter 1 and 37 % 32 picks digit 5.
	struct cdev *devs = make_dev_cred(&pts_cdevsw, unit2minor(n), td->td_ucred, 0, 0, 0666,
					  "tty%c%c", pty_letters[n / 32], pty_digits[n % 32]);
	pt->devs = devs;
	pt->devc = devc;
	pt->pt_tty = ttymalloc(nullptr);
	pt->pt_tty->t_sc = pt;
	// Both note lists use the tty's mutex as their lock, hence the tty has to be allocated first.
	knlist_init(&pt->pt_selr.si_note, &pt->pt_tty->t_mtx, nullptr, nullptr, nullptr);
	knlist_init(&pt->pt_selw.si_note, &pt->pt_tty->t_mtx, nullptr, nullptr, nullptr);
	devs->si_drv1 = devc->si_drv1 = pt;
	devs->si_tty = devc->si_tty = pt->pt_tty;
	pt->pt_tty->t_dev = devs;
	return devc;
}

static int ptsopen(struct cdev *dev, int flag, int, struct thread *td)
{
	auto *pt = (struct pty_pair *)dev->si_drv1;
	if (pt == nullptr)
		return ENXIO;
	struct tty *tp = dev->si_tty;
	if (tp == nullptr || tp->t_refcnt == 0)
		return ENXIO;
	// The first open sets default modes; a further open of a terminal in use has to pass the
	// exclusive-use and jail tests, which privilege overrides.
	if (!(tp->t_state & TS_ISOPEN)) {
		ttyinitmode(tp, 1, 0);
	} else if ((tp->t_state & TS_XCLUDE) && priv_check(td, PRIV_ROOT) != 0) {
		return EBUSY;
	} else if (pt->pt_prison != td->td_ucred->cr_prison && priv_check(td, PRIV_ROOT) != 0) {
		return EBUSY;
	}
	// With a controller present carrier is raised here, so the loop below has nothing to wait for.
	// Without one, a blocking open sleeps until a controller arrives and a non-blocking open goes
	// on.
	if (tp->t_oproc != nullptr)
		ttyld_modem(tp, 1);
	while (!(tp->t_state & TS_CARR_ON)) {
		if (flag & FNONBLOCK)
			break;
		int error = ttysleep(tp, TSA_CARR_ON(tp), TTIPRI_PTY | PCATCH, "ptsopn", 0);
		if (error != 0)
			return error;
	}
	int error = ttyld_open(tp, dev);
	// The controller may already be asleep in ptcread or ptcwrite, which both wait for the
	// terminal to be open.
	if (error == 0)
		ptcwakeup(tp, FREAD | FWRITE);
	return error;
}

static int ptsclose(struct cdev *dev, int flag, int, struct thread *)
{
	struct tty *tp = dev->si_tty;
	// Output the controller does not take within two ticks is dropped.
	tp->t_timeout = 2;
	int error = ttyld_close(tp, flag);
	(void)tty_close(tp);
	// Unset again: a terminal opened anew under the same controller gets
	// the default, not two ticks that would fail its writers with EIO.
	tp->t_timeout = -1;
	return error;
}

static int ptsread(struct cdev *dev, struct uio *uio, int flag)
{
	struct tty *tp = dev->si_tty;
	int error = 0;
	// With the controller closed this reads nothing and returns 0, which the reader sees as end of
	// file.
	if (tp->t_oproc != nullptr)
		error = ttyld_read(tp, uio, flag);
	// Reading took characters off the input queues, so a controller write blocked at the TTYHOG
	// limit can be tried again.
	ptcwakeup(tp, FWRITE);
	return error;
}

static int ptswrite(struct cdev *dev, struct uio *uio, int flag)
{
	struct tty *tp = dev->si_tty;
	if (tp->t_oproc == nullptr)
		return EIO;
	return ttyld_write(tp, uio, flag);
}

// Opens the controller side for one opener at a time: t_oproc, set below and cleared by ptcclose,
// makes a second open fail with EIO. Packet and user-control modes do not carry over from the
// previous opener.
static int ptcopen(struct cdev *dev, int, int, struct thread *td)
{
	if (dev->si_drv1 == nullptr)
		ptyinit(dev, td);
	auto *pt = (struct pty_pair *)dev->si_drv1;
	if (pt == nullptr)
		return ENXIO;
	struct tty *tp = dev->si_tty;
	if (tp == nullptr || tp->t_refcnt == 0)
		return ENXIO;
	if (tp->t_oproc != nullptr)
		return EIO;
	// Unset until the terminal's open sets it; a terminal already open
	// keeps a real drain timeout (a sleep of -1 ticks ends at once).
	tp->t_timeout = (tp->t_state & TS_ISOPEN) ? drainwait * hz : -1;
	tp->t_oproc = ptsstart;
	tp->t_stop = ptsstop;
	ttyld_modem(tp, 1);
	tp->t_lflag &= ~EXTPROC;
	pt->pt_prison = td->td_ucred->cr_prison;
	pt->pt_flags = 0;
	pt->pt_send = 0;
	pt->pt_ucntl = 0;
	return 0;
}

static int ptcclose(struct cdev *dev, int, int, struct thread *)
{
	struct tty *tp = dev->si_tty;
	ttyld_modem(tp, 0);
	// What a carrier loss does, without the hang-up signal.
	if (tp->t_state & TS_ISOPEN) {
		tp->t_state &= ~(TS_CARR_ON | TS_CONNECTED);
		tp->t_state |= TS_ZOMBIE;
		ttyflush(tp, FREAD | FWRITE);
	}
	// Null here is what makes ptsread return end of file and ptswrite fail, and what lets ptcopen
	// succeed again.
	tp->t_oproc = nullptr; // the controller is closed
	return 0;
}

// One read returns one kind of thing: a packet status byte, a user-control byte, or terminal
// output. The two bytes come before output, and each is cleared only after it was copied, so a
// failed copy leaves it pending.
static int ptcread(struct cdev *dev, struct uio *uio, int flag)
{
	struct tty *tp = dev->si_tty;
	auto *pt = (struct pty_pair *)dev->si_drv1;
	int error = 0;

	// A wakeup only says that something may have changed, so all conditions are tested again after
	// each sleep.
	for (;;) {
		if (tp->t_state & TS_ISOPEN) {
			if ((pt->pt_flags & PF_PKT) && pt->pt_send) {
				error = ureadc(pt->pt_send, uio);
				if (error != 0)
					return error;
				// For a mode change the new termios follows the status byte, cut to what is left
				// of the caller's buffer.
				if (pt->pt_send & TIOCPKT_IOCTL) {
					int cc = uio->uio_resid < (int)sizeof(tp->t_termios)
						     ? uio->uio_resid
						     : (int)sizeof(tp->t_termios);
					uiomove(&tp->t_termios, cc, uio);
				}
				pt->pt_send = 0;
				return 0;
			}
			if ((pt->pt_flags & PF_UCNTL) && pt->pt_ucntl) {
				error = ureadc(pt->pt_ucntl, uio);
				if (error != 0)
					return error;
				pt->pt_ucntl = 0;
				return 0;
			}
			if (tp->t_outq.c_cc && !(tp->t_state & TS_TTSTOP))
				break;
		}
		// Tested after the output queue, so that output still queued on an open terminal is
		// delivered before end of file. A connected pair whose terminal is not open yet sleeps
		// instead.
		if (!(tp->t_state & TS_CONNECTED))
			return 0; // end of file
		if (flag & IO_NDELAY)
			return EWOULDBLOCK;
		error = tsleep(TSA_PTC_READ(tp), TTIPRI_PTY | PCATCH, "ptcin", 0);
		if (error != 0)
			return error;
	}
	// In either mode a zero byte marks what follows as data: output "abc" arrives as four bytes, 0
	// and then the three letters.
	if (pt->pt_flags & (PF_PKT | PF_UCNTL))
		error = ureadc(0, uio);
	char buf[PTCBUFSIZ];
	// Moves the output in stack-sized chunks; with enough queued, a 250-byte read takes 100, 100
	// and 50. It stops early when the queue runs dry and does not wait to fill the buffer.
	while (uio->uio_resid > 0 && error == 0) {
		int want = uio->uio_resid < PTCBUFSIZ ? uio->uio_resid : PTCBUFSIZ;
		int cc = q_to_b(&tp->t_outq, buf, want);
		if (cc <= 0)
			break;
		error = uiomove(buf, cc, uio);
	}
	// The queue has room again for terminal writers that were waiting for it.
	ttwwakeup(tp);
	return error;
}

// Passes the controller's bytes one by one to the line discipline as if typed. cp and cc describe
// the part of the current chunk not yet passed on; they survive a sleep, so the loop resumes there
// without copying again.
static int ptcwrite(struct cdev *dev, struct uio *uio, int flag)
{
	struct tty *tp = dev->si_tty;
	u_char locbuf[PTCBUFSIZ];
	u_char *cp = nullptr;
	int cc = 0, cnt = 0, error;

again:
	if (tp->t_state & TS_ISOPEN) {
		while (uio->uio_resid > 0 || cc > 0) {
			if (cc == 0) {
				cc = uio->uio_resid < PTCBUFSIZ ? uio->uio_resid : PTCBUFSIZ;
				cp = locbuf;
				error = uiomove(cp, cc, uio);
				if (error != 0)
					return error;
				// The copy from user space can sleep, and the terminal may have closed meanwhile.
				// The chunk is counted back as unwritten.
				if (!(tp->t_state & TS_ISOPEN)) {
					uio->uio_resid += cc;
					return EIO;
				}
			}
			while (cc > 0) {
				// A full input queue blocks the write, except in canonical mode with no finished
				// line waiting: the terminal then has nothing it could read to make room, and the
				// newline that would end the line must still get in.
				if (tp->t_rawq.c_cc + tp->t_canq.c_cc >= TTYHOG - 2 &&
				    (tp->t_canq.c_cc > 0 || !(tp->t_lflag & ICANON))) {
					ttwakeup(tp);
					goto block;
				}
				ttyld_rint(tp, *cp++);
				cnt++;
				cc--;
			}
		}
		return 0;
	}
block:
	if (!(tp->t_state & TS_CONNECTED)) {
		uio->uio_resid += cc;
		return EIO;
	}
	// Bytes copied but not passed on are given back. If 40 bytes of the first chunk of a 250-byte
	// write were taken, uio_resid goes from 150 to 210, and the caller sees 40 written;
	// EWOULDBLOCK is for when none were.
	if (flag & IO_NDELAY) {
		uio->uio_resid += cc;
		return cnt == 0 ? EWOULDBLOCK : 0;
	}
	error = tsleep(TSA_PTC_WRITE(tp), TTOPRI_PTY | PCATCH, "ptcout", 0);
	if (error != 0) {
		uio->uio_resid += cc;
		return error;
	}
	goto again;
}

static int ptcpoll(struct cdev *dev, int events, struct thread *td)
{
	struct tty *tp = dev->si_tty;
	auto *pt = (struct pty_pair *)dev->si_drv1;
	int revents = 0;

	// Without a connection a read or write would return at once, with end of file or EIO, so
	// everything asked for among these counts as ready.
	if (!(tp->t_state & TS_CONNECTED))
		return events & (POLLHUP | POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM);
	if ((events & (POLLIN | POLLRDNORM)) && (tp->t_state & TS_ISOPEN) &&
	    ((tp->t_outq.c_cc && !(tp->t_state & TS_TTSTOP)) ||
	     ((pt->pt_flags & PF_PKT) && pt->pt_send) ||
	     ((pt->pt_flags & PF_UCNTL) && pt->pt_ucntl)))
		revents |= events & (POLLIN | POLLRDNORM);
	if ((events & (POLLOUT | POLLWRNORM)) && (tp->t_state & TS_ISOPEN) &&
	    (tp->t_rawq.c_cc + tp->t_canq.c_cc < TTYHOG - 2 ||
	     (tp->t_canq.c_cc == 0 && (tp->t_lflag & ICANON))))
		revents |= events & (POLLOUT | POLLWRNORM);
	if ((events & POLLHUP) && !(tp->t_state & TS_CARR_ON))
		revents |= POLLHUP;
	// The caller is recorded for a later selwakeup only when nothing is ready now. The tests above
	// have to stay in step with the blocking conditions of ptcread and ptcwrite, or a poller could
	// wait on a ready device.
	if (revents == 0) {
		if (events & (POLLIN | POLLRDNORM))
			selrecord(td, &pt->pt_selr);
		if (events & (POLLOUT | POLLWRNORM))
			selrecord(td, &pt->pt_selw);
	}
	return revents;
}

// The controller reads what the terminal writes and writes what it
// reads: its filters watch the opposite queues from the terminal's own
// (which would report the terminal's input to the controller) and fire
// on the same conditions as ptcpoll.
static void filt_ptcrdetach(struct knote *kn)
{
	auto *pt = (struct pty_pair *)((struct cdev *)kn->kn_hook)->si_drv1;
	knlist_remove(&pt->pt_selr.si_note, kn, 0);
}

static void filt_ptcwdetach(struct knote *kn)
{
	auto *pt = (struct pty_pair *)((struct cdev *)kn->kn_hook)->si_drv1;
	knlist_remove(&pt->pt_selw.si_note, kn, 0);
}

static int filt_ptcread(struct knote *kn, long hint __unused)
{
	auto *dev = (struct cdev *)kn->kn_hook;
	struct tty *tp = dev->si_tty;
	auto *pt = (struct pty_pair *)dev->si_drv1;

	// Counts output characters only, so the filter can fire with 0 here when just a status or
	// command byte is pending.
	kn->kn_data = tp->t_outq.c_cc;
	if (!(tp->t_state & TS_CONNECTED)) {
		kn->kn_flags |= EV_EOF;
		return 1;
	}
	return (tp->t_state & TS_ISOPEN) &&
	       ((tp->t_outq.c_cc && !(tp->t_state & TS_TTSTOP)) ||
		((pt->pt_flags & PF_PKT) && pt->pt_send) ||
		((pt->pt_flags & PF_UCNTL) && pt->pt_ucntl));
}

static int filt_ptcwrite(struct knote *kn, long hint __unused)
{
	auto *dev = (struct cdev *)kn->kn_hook;
	struct tty *tp = dev->si_tty;
	int queued = tp->t_rawq.c_cc + tp->t_canq.c_cc;

	// Room left before the limit, never negative: with TTYHOG - 12 characters queued it is 10. In
	// canonical mode with no finished line the filter fires even at 0, as ptcwrite accepts more
	// then.
	kn->kn_data = queued < TTYHOG - 2 ? TTYHOG - 2 - queued : 0;
	if (!(tp->t_state & TS_CONNECTED)) {
		kn->kn_flags |= EV_EOF;
		return 1;
	}
	return (tp->t_state & TS_ISOPEN) &&
	       (queued < TTYHOG - 2 || (tp->t_canq.c_cc == 0 && (tp->t_lflag & ICANON)));
}

static struct filterops ptcread_filtops = {1, nullptr, filt_ptcrdetach, filt_ptcread};
static struct filterops ptcwrite_filtops = {1, nullptr, filt_ptcwdetach, filt_ptcwrite};

static int ptckqfilter(struct cdev *dev, struct knote *kn)
{
	auto *pt = (struct pty_pair *)dev->si_drv1;
	struct knlist *klist;

	// A controller node that was looked up but never opened has no pair and so no note list.
	if (pt == nullptr || dev->si_tty == nullptr)
		return ENODEV;
	switch (kn->kn_filter) {
	case EVFILT_READ:
		klist = &pt->pt_selr.si_note;
		kn->kn_fop = &ptcread_filtops;
		break;
	case EVFILT_WRITE:
		klist = &pt->pt_selw.si_note;
		kn->kn_fop = &ptcwrite_filtops;
		break;
	default:
		return EINVAL;
	}
	// Both filters and both detach routines find the pair through this hook, so it is set before
	// the knote goes on the list.
	kn->kn_hook = (caddr_t)dev;
	knlist_add(klist, kn, 0);
	return 0;
}

// The commands that change terminal modes, which ptsioctl reports to a packet-mode controller
// while EXTPROC is on.
static bool is_set_modes(u_long cmd)
{
	switch (cmd) {
	case TIOCSETA:
	case TIOCSETAW:
	case TIOCSETAF:
	case TIOCSETP:
	case TIOCSETN:
	case TIOCSETC:
	case TIOCSLTC:
	case TIOCLBIS:
	case TIOCLBIC:
	case TIOCLSET:
		return true;
	}
	return false;
}

static int ptsioctl(struct cdev *dev, u_long cmd, caddr_t data, int flag, struct thread *td)
{
	struct tty *tp = dev->si_tty;
	auto *pt = (struct pty_pair *)tp->t_sc;

	if (cmd == TIOCEXT) {
		bool on = *(int *)data != 0;
		// Tested before EXTPROC changes, as the old value matters: switching it off is reported
		// only if it was on.
		if ((on || (tp->t_lflag & EXTPROC)) && (pt->pt_flags & PF_PKT)) {
			pt->pt_send |= TIOCPKT_IOCTL;
			ptcwakeup(tp, FREAD);
		}
		if (on)
			tp->t_lflag |= EXTPROC;
		else
			tp->t_lflag &= ~EXTPROC;
		return 0;
	}
	int error = ttyioctl(dev, cmd, data, flag, td);
	// Commands the tty does not know are passed to a user-control controller by their low byte:
	// 0x20007505 is delivered as 5. A low byte of 0 succeeds but delivers nothing, as 0 in
	// pt_ucntl means none pending.
	if (error == ENOTTY && (pt->pt_flags & PF_UCNTL) &&
	    (cmd & ~(u_long)0xff) == UIOCCMD_BASE) {
		if (cmd & 0xff) {
			pt->pt_ucntl = (u_char)cmd;
			ptcwakeup(tp, FREAD);
		}
		return 0;
	}
	if ((tp->t_lflag & EXTPROC) && (pt->pt_flags & PF_PKT) && is_set_modes(cmd)) {
		pt->pt_send |= TIOCPKT_IOCTL;
		ptcwakeup(tp, FREAD);
	}
	// Tell the controller when the stop and start characters stop or
	// start being the usual ^S and ^Q.
	bool usual = (tp->t_iflag & IXON) && tp->t_cc[VSTOP] == 19 && tp->t_cc[VSTART] == 17;
	// DOSTOP and NOSTOP exclude each other, so each report removes the other and the controller
	// reads the latest state. Moving the stop character off ^S sends NOSTOP once; restoring it
	// sends DOSTOP once.
	if (pt->pt_flags & PF_NOSTOP) {
		if (usual) {
			pt->pt_send &= ~TIOCPKT_NOSTOP;
			pt->pt_send |= TIOCPKT_DOSTOP;
			pt->pt_flags &= ~PF_NOSTOP;
			ptcwakeup(tp, FREAD);
		}
	} else if (!usual) {
		pt->pt_send &= ~TIOCPKT_DOSTOP;
		pt->pt_send |= TIOCPKT_NOSTOP;
		pt->pt_flags |= PF_NOSTOP;
		ptcwakeup(tp, FREAD);
	}
	return error;
}

// Answers what concerns the controller alone, then hands the rest to ptsioctl, so that mode
// changes made from this side are reported in the same way.
static int ptcioctl(struct cdev *dev, u_long cmd, caddr_t data, int flag, struct thread *td)
{
	struct tty *tp = dev->si_tty;
	auto *pt = (struct pty_pair *)dev->si_drv1;

	switch (cmd) {
	case TIOCGPGRP:
		// The controller side asks without being the caller's terminal.
		*(int *)data = tp->t_pgrp != nullptr ? tp->t_pgrp->pg_id : 0;
		return 0;
	case TIOCPKT:
	// Packet and user-control mode both prefix reads with a byte of their own, so only one may be
	// on. They are handled ahead of the TS_ISOPEN test and can be set before the terminal is
	// opened.
	case TIOCUCNTL: {
		int mine = cmd == TIOCPKT ? PF_PKT : PF_UCNTL;
		int other = cmd == TIOCPKT ? PF_UCNTL : PF_PKT;
		if (*(int *)data) {
			if (pt->pt_flags & other)
				return EINVAL;
			pt->pt_flags |= mine;
		} else {
			pt->pt_flags &= ~mine;
		}
		return 0;
	}
	}
	if (!(tp->t_state & TS_ISOPEN))
		return EAGAIN;
	switch (cmd) {
	case TIOCSETP:
	case TIOCSETN:
	case TIOCSETD:
	case TIOCSETA:
	case TIOCSETAW:
	case TIOCSETAF:
		// Nobody would drain the output for the wait.
		ndflush(&tp->t_outq, tp->t_outq.c_cc);
		break;
	case TIOCSIG: {
		u_int sig = *(u_int *)data;
		if (sig < 1 || sig > 31)
			return EINVAL;
		// As for a signal typed at the terminal, pending input and output are discarded unless
		// NOFLSH is set.
		if (!(tp->t_lflag & NOFLSH))
			ttyflush(tp, FREAD | FWRITE);
		if (tp->t_pgrp != nullptr) {
			PGRP_LOCK(tp->t_pgrp);
			pgsignal(tp->t_pgrp, (int)sig, 1);
			PGRP_UNLOCK(tp->t_pgrp);
		}
		if (sig == SIGINFO && !(tp->t_lflag & NOKERNINFO))
			ttyinfo(tp);
		return 0;
	}
	}
	return ptsioctl(dev, cmd, data, flag, td);
}

// Handles dev_clone lookups, leaving *dev alone if another handler has filled it or the name is
// not a valid "pty" name. "ptyq5" gives 1 * 32 + 5 = 37, and the last name, "ptySv", gives 7 * 32
// + 31 = 255.
void pty_clone(void *, struct ucred *cred, char *name, int, struct cdev **dev)
{
	if (*dev != nullptr || strncmp(name, "pty", 3) != 0 || strlen(name) != 5)
		return;
	const char *l = strchr(pty_letters, name[3]);
	if (name[3] == '\0' || l == nullptr)
		return;
	int u = (int)(l - pty_letters) * 32;
	char d = name[4];
	if (d >= '0' && d <= '9')
		u += d - '0';
	else if (d >= 'a' && d <= 'v')
		u += d - 'a' + 10;
	else
		return;
	*dev = make_dev_cred(&ptc_cdevsw, unit2minor(u), cred, 0, 0, 0666, "pty%c%c",
			     pty_letters[u / 32], pty_digits[u % 32]);
	// The node goes back with a reference for the lookup. It stays marked as cheap until ptyinit
	// ties it to a pair.
	dev_ref(*dev);
	(*dev)->si_flags |= SI_CHEAPCLONE;
}

static void ptc_drvinit(void *)
{
	EVENTHANDLER_REGISTER(dev_clone, pty_clone, nullptr, 1000);
}
SYSINIT(ptcdev, SI_SUB_DRIVERS, SI_ORDER_MIDDLE, ptc_drvinit, nullptr);

} // extern "C"
