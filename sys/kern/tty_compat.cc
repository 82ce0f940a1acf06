// The old terminal interface: its flag-word commands are translated into
// termios requests and handed to the generic control, so job control and
// the water marks apply to them as to termios requests.

#include "sys/ioctl_compat.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/tty.h"

extern "C" {

// Translates the old terminal requests to and from the tty's termios modes. A request that changes
// modes works on a copy of the current termios: ttsetcompat fills in the copy and rewrites the
// command, compat_locks puts locked settings back, and ttioctl applies the result. Requests that
// only read are answered straight from the tty. The shared state is t_flags, whose low half
// belongs to the mode record and whose high half to the local-mode word. The translators read it
// from the tty, so it must be stored before they run.
int ttydebug = 0;
SYSCTL_INT(_debug, OID_AUTO, ttydebug, CTLFLAG_RW, &ttydebug, 0, "");

// Speed to code: the largest table speed not above it.
static const struct speedtab compatspeeds[] = {
    {115200, 17}, {57600, 16}, {38400, 15}, {19200, 14}, {9600, 13}, {4800, 12},
    {2400, 11},   {1800, 10},  {1200, 9},   {600, 8},    {300, 7},   {200, 6},
    {150, 5},     {134, 4},    {110, 3},    {75, 2},     {50, 1},    {0, 0},
    {-1, -1},
};
// Indexed by code, the inverse of compatspeeds; a speed added to one must be added to the other
// and to MAX_SPEED.
static const int compatspcodes[] = {
    0,    50,   75,   110,  134,  150,   200,   300,   600,
    1200, 1800, 2400, 4800, 9600, 19200, 38400, 57600, 115200,
};
#define MAX_SPEED 17
static_assert(sizeof(compatspcodes) / sizeof(compatspcodes[0]) == MAX_SPEED + 1);

// The table must run from fastest to slowest and end in an entry that is not positive. 14400
// passes 19200 and stops at 9600, giving 13; 40 passes 50, ends the loop at the 0 entry and gives
// 1.
int ttcompatspeedtab(int speed, const struct speedtab *table)
{
	if (speed == 0)
		return 0;
	for (; table->sp_speed > 0; table++)
		if (table->sp_speed <= speed)
			return table->sp_code;
	return 1; // below the slowest: the slowest that is not a hang-up
}

// A code of the mode record: the tty's exact speed when the code is the
// one it reports, else the table's.
static speed_t compat_speed(int code, speed_t current)
{
	// Lets a program read the record and write it back without changing an in-between speed: a tty
	// at 14400 reports 13, and 13 coming back keeps 14400 rather than 9600.
	if (code == ttcompatspeedtab((int)current, compatspeeds))
		return current;
	return (speed_t)compatspcodes[code];
}

// The character size, strip and output-processing rules shared by both
// halves of the flag word.
static void compat_size(int flags, tcflag_t *iflag, tcflag_t *oflag, tcflag_t *cflag)
{
	*cflag &= ~(CSIZE | PARENB);
	if (flags & (RAW | LITOUT | PASS8)) {
		*cflag |= CS8;
		// Eight-bit input is still stripped in two cases: LITOUT without RAW or PASS8, and PASS8
		// with both parity bits but no RAW. The second matches ttcompatgetflags, which reports CS8
		// with ISTRIP as PASS8 and ANYP.
		if (!(flags & (RAW | PASS8)) || (flags & (RAW | PASS8 | ANYP)) == (PASS8 | ANYP))
			*iflag |= ISTRIP;
		else
			*iflag &= ~ISTRIP;
		if (flags & (RAW | LITOUT))
			*oflag &= ~OPOST;
		else
			*oflag |= OPOST;
	} else {
		*cflag |= CS7 | PARENB;
		*iflag |= ISTRIP;
		*oflag |= OPOST;
	}
}

static void compat_flow(int flags, tcflag_t *iflag)
{
	if (flags & TANDEM)
		*iflag |= IXOFF;
	else
		*iflag &= ~IXOFF;
	// DECCTQ has the opposite sense to IXANY: when set, output does not restart on just any
	// character.
	if (flags & DECCTQ)
		*iflag &= ~IXANY;
	else
		*iflag |= IXANY;
}

int ttcompatgetflags(struct tty *tp)
{
	tcflag_t iflag = tp->t_iflag, lflag = tp->t_lflag;
	tcflag_t oflag = tp->t_oflag, cflag = tp->t_cflag;
	int flags = 0;

	if (iflag & IXOFF)
		flags |= TANDEM;
	// Either direction is enough to report CRMOD, though ttcompatsetflags switches both together.
	if ((iflag & ICRNL) || (oflag & ONLCR))
		flags |= CRMOD;
	if ((cflag & CSIZE) == CS8) {
		flags |= PASS8;
		if (iflag & ISTRIP)
			flags |= ANYP;
	} else if (cflag & PARENB) {
		if (iflag & INPCK)
			flags |= (cflag & PARODD) ? ODDP : EVENP;
		else
			flags |= ANYP;
	}
	if (!(lflag & ICANON)) {
		// RAW is reported only when nothing is left of input checking, stripping, flow control,
		// signals or extended processing and characters are eight bits without parity. Any one of
		// these makes it CBREAK.
		if ((iflag & (INPCK | ISTRIP | IXON)) || (lflag & (IEXTEN | ISIG)) ||
		    (cflag & (CSIZE | PARENB)) != CS8)
			flags |= CBREAK;
		else
			flags |= RAW;
	}
	// RAW already implies no output processing, so LITOUT is reported only without it.
	if (!(flags & RAW) && !(oflag & OPOST) && (cflag & (CSIZE | PARENB)) == CS8)
		flags |= LITOUT;
	if (cflag & MDMBUF)
		flags |= MDMBUF;
	if (!(cflag & HUPCL))
		flags |= NOHANG;
	if (oflag & OXTABS)
		flags |= XTABS;
	if (lflag & ECHOE)
		flags |= CRTERA | CRTBS;
	if (lflag & ECHOKE)
		flags |= CRTKIL | CRTBS;
	if (lflag & ECHOPRT)
		flags |= PRTERA;
	if (lflag & ECHOCTL)
		flags |= CTLECH;
	if (!(iflag & IXANY))
		flags |= DECCTQ;
	// Copied without translation, which relies on these bits having the same values in both words.
	flags |= (int)(lflag & (ECHO | TOSTOP | FLUSHO | PENDIN | NOFLSH));
	if (ttydebug)
		printf("getflags: %x\n", flags);
	return flags;
}

void ttcompatsetflags(struct tty *tp, struct termios *t)
{
	int flags = tp->t_flags;
	tcflag_t iflag = t->c_iflag, oflag = t->c_oflag;
	tcflag_t lflag = t->c_lflag, cflag = t->c_cflag;

	if (flags & RAW) {
		// Replaces the whole input word, so the strip and flow bits have to be worked out after
		// this, by compat_size and compat_flow.
		iflag = IGNBRK;
		lflag &= ~(ECHOCTL | ISIG | ICANON | IEXTEN);
	} else {
		iflag &= ~(PARMRK | IGNPAR | IGNCR | INLCR);
		iflag |= BRKINT | IXON | IMAXBEL;
		lflag |= ISIG | IEXTEN | ECHOCTL;
		if (flags & XTABS)
			oflag |= OXTABS;
		else
			oflag &= ~OXTABS;
		if (flags & CBREAK)
			lflag &= ~ICANON;
		else
			lflag |= ICANON;
		if (flags & CRMOD) {
			iflag |= ICRNL;
			oflag |= ONLCR;
		} else {
			iflag &= ~ICRNL;
			oflag &= ~ONLCR;
		}
	}
	if (flags & ECHO)
		lflag |= ECHO;
	else
		lflag &= ~ECHO;
	compat_size(flags, &iflag, &oflag, &cflag);
	// One parity bit alone asks for checking of that kind; both or neither turn checking off and
	// leave PARODD as it was.
	if ((flags & ANYP) == EVENP) {
		iflag |= INPCK;
		cflag &= ~PARODD;
	} else if ((flags & ANYP) == ODDP) {
		iflag |= INPCK;
		cflag |= PARODD;
	} else {
		iflag &= ~INPCK;
	}
	compat_flow(flags, &iflag);
	t->c_iflag = iflag;
	t->c_oflag = oflag;
	t->c_lflag = lflag;
	t->c_cflag = cflag;
}

// Counterpart of ttcompatsetflags for the high half. Canonical mode, signals, echo and CR mapping
// are not touched.
void ttcompatsetlflags(struct tty *tp, struct termios *t)
{
	int flags = tp->t_flags;
	tcflag_t iflag = t->c_iflag, oflag = t->c_oflag;
	tcflag_t lflag = t->c_lflag, cflag = t->c_cflag;

	iflag &= ~(PARMRK | IGNPAR | IGNCR | INLCR);
	auto follow = [](tcflag_t *word, bool on, tcflag_t bit) {
		if (on)
			*word |= bit;
		else
			*word &= ~bit;
	};
	follow(&lflag, flags & CRTERA, ECHOE);
	follow(&lflag, flags & CRTKIL, ECHOKE);
	follow(&lflag, flags & PRTERA, ECHOPRT);
	follow(&lflag, flags & CTLECH, ECHOCTL);
	compat_flow(flags, &iflag);
	follow(&cflag, flags & MDMBUF, MDMBUF);
	follow(&cflag, !(flags & NOHANG), HUPCL);
	lflag &= ~(TOSTOP | FLUSHO | PENDIN | NOFLSH);
	lflag |= (tcflag_t)flags & (TOSTOP | FLUSHO | PENDIN | NOFLSH);
	// Needed here too, because LITOUT and PASS8 sit in the high half while RAW comes from the low
	// one.
	compat_size(flags, &iflag, &oflag, &cflag);
	t->c_iflag = iflag;
	t->c_oflag = oflag;
	t->c_lflag = lflag;
	t->c_cflag = cflag;
}

// The flag word with its high half recomputed from the current modes.
static int compat_lflags(struct tty *tp)
{
	return (int)(((u_int)ttcompatgetflags(tp) & 0xffff0000u) | ((u_int)tp->t_flags & 0xffffu));
}

int ttsetcompat(struct tty *tp, u_long *com, caddr_t data, struct termios *term)
{
	switch (*com) {
	case TIOCSETP:
	case TIOCSETN: {
		auto *sg = (struct sgttyb *)data;
		// The codes index compatspcodes, so they are checked before the tty or the copy is
		// changed.
		if (sg->sg_ispeed < 0 || sg->sg_ispeed > MAX_SPEED || sg->sg_ospeed < 0 ||
		    sg->sg_ospeed > MAX_SPEED)
			return EINVAL;
		term->c_ispeed = compat_speed(sg->sg_ispeed, tp->t_ispeed);
		term->c_ospeed = compat_speed(sg->sg_ospeed, tp->t_ospeed);
		term->c_cc[VERASE] = (cc_t)sg->sg_erase;
		term->c_cc[VKILL] = (cc_t)sg->sg_kill;
		// The mask stops a negative sg_flags from sign-extending into the high half: 0x8020 widens
		// to 0xffff8020, and only 0x8020 is kept.
		tp->t_flags = (int)(((u_int)tp->t_flags & 0xffff0000u) |
				    ((u_int)sg->sg_flags & 0xffffu));
		ttcompatsetflags(tp, term);
		*com = (*com == TIOCSETP) ? TIOCSETAF : TIOCSETA;
		break;
	}
	case TIOCSETC: {
		auto *tc = (struct tchars *)data;
		cc_t *cc = term->c_cc;
		cc[VINTR] = (cc_t)tc->t_intrc;
		cc[VQUIT] = (cc_t)tc->t_quitc;
		cc[VSTART] = (cc_t)tc->t_startc;
		cc[VSTOP] = (cc_t)tc->t_stopc;
		cc[VEOF] = (cc_t)tc->t_eofc;
		cc[VEOL] = (cc_t)tc->t_brkc;
		// Disabling the break character disables the second end-of-line character as well; any
		// other value leaves VEOL2 alone.
		if ((cc_t)tc->t_brkc == _POSIX_VDISABLE)
			cc[VEOL2] = _POSIX_VDISABLE;
		*com = TIOCSETA;
		break;
	}
	case TIOCSLTC: {
		auto *ltc = (struct ltchars *)data;
		cc_t *cc = term->c_cc;
		cc[VSUSP] = (cc_t)ltc->t_suspc;
		cc[VDSUSP] = (cc_t)ltc->t_dsuspc;
		cc[VREPRINT] = (cc_t)ltc->t_rprntc;
		cc[VDISCARD] = (cc_t)ltc->t_flushc;
		cc[VWERASE] = (cc_t)ltc->t_werasc;
		cc[VLNEXT] = (cc_t)ltc->t_lnextc;
		*com = TIOCSETA;
		break;
	}
	case TIOCLBIS:
	case TIOCLBIC:
	case TIOCLSET: {
		u_int bits = (u_int)*(int *)data << 16;
		if (*com == TIOCLSET) {
			tp->t_flags = (int)(((u_int)tp->t_flags & 0xffffu) | bits);
		} else {
			// Termios requests may have changed the modes since t_flags was stored, so the high
			// half is refreshed before single bits are set or cleared. TIOCLSET replaces that half
			// and needs no refresh.
			tp->t_flags = compat_lflags(tp);
			if (*com == TIOCLBIS)
				tp->t_flags = (int)((u_int)tp->t_flags | bits);
			else
				tp->t_flags = (int)((u_int)tp->t_flags & ~bits);
		}
		ttcompatsetlflags(tp, term);
		*com = TIOCSETA;
		break;
	}
	}
	return 0;
}

// The device entry applies the lock termios to termios requests only; the
// requests made here go to the generic control directly, so the locks of
// the side in use are applied here.
static void compat_locks(struct tty *tp, struct termios *term)
{
	const struct termios *lt = tp->t_actout ? &tp->t_lock_out : &tp->t_lock_in;
	const struct termios *cur = &tp->t_termios;
	// Locked bits come from the current modes, the rest from the request: lock 8, current 8 and
	// request 3 give 11.
	term->c_iflag = (cur->c_iflag & lt->c_iflag) | (term->c_iflag & ~lt->c_iflag);
	term->c_oflag = (cur->c_oflag & lt->c_oflag) | (term->c_oflag & ~lt->c_oflag);
	term->c_cflag = (cur->c_cflag & lt->c_cflag) | (term->c_cflag & ~lt->c_cflag);
	term->c_lflag = (cur->c_lflag & lt->c_lflag) | (term->c_lflag & ~lt->c_lflag);
	// For characters and speeds a nonzero lock entry is only a mark that keeps the current value;
	// it is not itself a value to use.
	for (int i = 0; i < NCCS; i++)
		if (lt->c_cc[i] != 0)
			term->c_cc[i] = cur->c_cc[i];
	if (lt->c_ispeed != 0)
		term->c_ispeed = cur->c_ispeed;
	if (lt->c_ospeed != 0)
		term->c_ospeed = cur->c_ospeed;
}

int ttcompat(struct tty *tp, u_long com, caddr_t data, int flag)
{
	switch (com) {
	case TIOCSETP:
	case TIOCSETN:
	case TIOCSETC:
	case TIOCSLTC:
	case TIOCLBIS:
	case TIOCLBIC:
	case TIOCLSET: {
		// Work is done on a copy, so the tty's termios changes only through ttioctl, after the
		// locks are applied.
		struct termios term = tp->t_termios;
		int error = ttsetcompat(tp, &com, data, &term);
		if (error != 0)
			return error;
		compat_locks(tp, &term);
		return ttioctl(tp, com, &term, flag);
	}
	case TIOCGETP: {
		auto *sg = (struct sgttyb *)data;
		cc_t *cc = tp->t_cc;
		sg->sg_ospeed = (char)ttcompatspeedtab((int)tp->t_ospeed, compatspeeds);
		// An input speed of 0 means the same as output, so the output code is reported.
		if (tp->t_ispeed == 0)
			sg->sg_ispeed = sg->sg_ospeed;
		else
			sg->sg_ispeed = (char)ttcompatspeedtab((int)tp->t_ispeed, compatspeeds);
		sg->sg_erase = (char)cc[VERASE];
		sg->sg_kill = (char)cc[VKILL];
		// The full word is kept in t_flags, while the cast hands the caller only the low half.
		sg->sg_flags = (short)(tp->t_flags = ttcompatgetflags(tp));
		return 0;
	}
	case TIOCGETC: {
		auto *tc = (struct tchars *)data;
		cc_t *cc = tp->t_cc;
		tc->t_intrc = (char)cc[VINTR];
		tc->t_quitc = (char)cc[VQUIT];
		tc->t_startc = (char)cc[VSTART];
		tc->t_stopc = (char)cc[VSTOP];
		tc->t_eofc = (char)cc[VEOF];
		tc->t_brkc = (char)cc[VEOL];
		return 0;
	}
	case TIOCGLTC: {
		auto *ltc = (struct ltchars *)data;
		cc_t *cc = tp->t_cc;
		ltc->t_suspc = (char)cc[VSUSP];
		ltc->t_dsuspc = (char)cc[VDSUSP];
		ltc->t_rprntc = (char)cc[VREPRINT];
		ltc->t_flushc = (char)cc[VDISCARD];
		ltc->t_werasc = (char)cc[VWERASE];
		ltc->t_lnextc = (char)cc[VLNEXT];
		return 0;
	}
	case TIOCLGET:
		tp->t_flags = compat_lflags(tp);
		*(int *)data = (int)((u_int)tp->t_flags >> 16);
		if (ttydebug)
			printf("CLGET: returning %x\n", *(int *)data);
		return 0;
	case OTIOCGETD:
		*(int *)data = tp->t_line ? tp->t_line : NTTYDISC;
		return 0;
	case OTIOCSETD: {
		int ldisczero = TTYDISC;
		return ttioctl(tp, TIOCSETD, *(int *)data == NTTYDISC ? (void *)&ldisczero : (void *)data,
			      flag);
	}
	case OTIOCCONS: {
		// The old request carries no argument, so the on value TIOCCONS expects is supplied here.
		int on = 1;
		return ttioctl(tp, TIOCCONS, &on, flag);
	}
	default:
		return ENOIOCTL;
	}
}

} // extern "C"
