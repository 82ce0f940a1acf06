// The old terminal interface's translation to and from termios, and the
// line-discipline switch.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes.h"

#include "sys/conf.h"
#include "sys/file.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sx.h"
#include "sys/errno.h"
#include "sys/ioctl_compat.h"
#include "sys/systm.h"
#include "sys/tty.h"

namespace {

// A tty in the default modes with echo, at a speed.
struct CompatTty {
	struct tty t {};
	explicit CompatTty(speed_t speed = 9600)
	{
		t.t_iflag = 0x6b02;
		t.t_oflag = 0x3;
		t.t_cflag = 0x4b00;
		t.t_lflag = 0x5cb;
		termioschars(&t.t_termios);
		t.t_ispeed = t.t_ospeed = speed;
	}
	struct sgttyb getp()
	{
		struct sgttyb sg {};
		EXPECT_EQ(ttcompat(&t, TIOCGETP, (caddr_t)&sg, 0), 0);
		return sg;
	}
	// The termios a set command asks for, and the command it becomes.
	int set(u_long com, void *data, struct termios *out, u_long *newcom = nullptr)
	{
		*out = t.t_termios;
		u_long c = com;
		int error = ttsetcompat(&t, &c, (caddr_t)data, out);
		if (newcom)
			*newcom = c;
		return error;
	}
};

TEST(TtyCompat, SpeedCodes)
{
	struct Case {
		speed_t ospeed, ispeed;
		int ocode, icode;
	} cases[] = {
	    {9600, 9600, 13, 13}, {14400, 0, 13, 13},   {0, 0, 0, 0},
	    {30, 50, 1, 1},       {75, 110, 2, 3},      {115200, 230400, 17, 17},
	    {38400, 1800, 15, 10}, {57599, 19200, 15, 14},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.ospeed);
		CompatTty ct;
		ct.t.t_ospeed = c.ospeed;
		ct.t.t_ispeed = c.ispeed;
		struct sgttyb sg = ct.getp();
		EXPECT_EQ(sg.sg_ospeed, c.ocode);
		EXPECT_EQ(sg.sg_ispeed, c.icode);
	}
}

TEST(TtyCompat, SetModeSpeeds)
{
	// The codes the tty reports keep its exact, off-table speed.
	CompatTty ct(14400);
	struct sgttyb sg = ct.getp();
	ASSERT_EQ(sg.sg_ispeed, 13);
	struct termios term;
	u_long com;
	ASSERT_EQ(ct.set(TIOCSETN, &sg, &term, &com), 0);
	EXPECT_EQ(com, (u_long)TIOCSETA);
	EXPECT_EQ(term.c_ispeed, 14400u);
	EXPECT_EQ(term.c_ospeed, 14400u);
	// Another code takes the table's speed; with input flush the request
	// flushes too.
	sg.sg_ospeed = 14;
	ASSERT_EQ(ct.set(TIOCSETP, &sg, &term, &com), 0);
	EXPECT_EQ(com, (u_long)TIOCSETAF);
	EXPECT_EQ(term.c_ospeed, 19200u);
	EXPECT_EQ(term.c_ispeed, 14400u);
	for (int bad : {18, -1, 127}) {
		sg.sg_ispeed = (char)bad;
		EXPECT_EQ(ct.set(TIOCSETP, &sg, &term), EINVAL) << bad;
	}
}

TEST(TtyCompat, FlagWordFromTermios)
{
	const int dflt = CRMOD | PASS8 | CRTERA | CRTBS | CRTKIL | CTLECH | ECHO;
	struct Case {
		const char *what;
		tcflag_t iflag, oflag, cflag, lflag;
		int flags;
	} cases[] = {
	    {"defaults", 0x6b02, 0x3, 0x4b00, 0x5cb, dflt},
	    {"7 bits, even parity", INPCK | IXANY, 0, CS7 | PARENB | HUPCL, ICANON, EVENP},
	    {"7 bits, odd parity", INPCK | IXANY, 0, CS7 | PARENB | PARODD | HUPCL, ICANON, ODDP},
	    {"parity unchecked", IXANY, 0, CS7 | PARENB | HUPCL, ICANON, ANYP},
	    {"8 bits stripped", ISTRIP | IXANY, OPOST, CS8 | HUPCL, ICANON, PASS8 | ANYP},
	    {"raw", IXANY, 0, CS8 | HUPCL, 0, PASS8 | RAW},
	    {"half-cooked", IXANY, OPOST, CS8 | HUPCL, ISIG, PASS8 | CBREAK},
	    {"literal output", IXANY, 0, CS8 | HUPCL, ICANON, PASS8 | LITOUT},
	    {"local word", IXOFF, OXTABS, CS8 | MDMBUF, ICANON | TOSTOP | FLUSHO | NOFLSH | ECHOPRT,
	     TANDEM | PASS8 | LITOUT | MDMBUF | NOHANG | XTABS | DECCTQ | TOSTOP | FLUSHO |
		 (int)NOFLSH | PRTERA},
	    // Flag words typed from the old interface's table (8-bit 0x8000000,
	    // half-cooked 0x2, carriage-return mapping 0x10, display erase
	    // 0x10000, visual erase 0x40000, visual kill 0x4000000, input
	    // pending 0x20000000).
	    {"half-cooked by start/stop alone", IXON | IXANY, OPOST, CS8 | HUPCL, 0, 0x8000002},
	    {"half-cooked by 8 bits with parity", IXANY, OPOST, CS8 | PARENB | HUPCL, 0, 0x8000002},
	    {"no literal output with parity", IXANY, 0, CS8 | PARENB | HUPCL, ICANON, 0x8000000},
	    {"newline mapping alone", IXANY, OPOST | ONLCR, CS8 | HUPCL, ICANON, 0x8000010},
	    {"erase by backspace", IXANY, OPOST, CS8 | HUPCL, ICANON | ECHOE, 0x8050000},
	    {"visual kill", IXANY, OPOST, CS8 | HUPCL, ICANON | ECHOKE, 0xc010000},
	    {"input pending", IXANY, OPOST, CS8 | HUPCL, ICANON | PENDIN, 0x28000000},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		CompatTty ct;
		ct.t.t_iflag = c.iflag;
		ct.t.t_oflag = c.oflag;
		ct.t.t_cflag = c.cflag;
		ct.t.t_lflag = c.lflag;
		EXPECT_EQ((u_int)ttcompatgetflags(&ct.t), (u_int)c.flags);
		// The local-mode word is the high half, the stored low half kept.
		ct.t.t_flags = 0x1234;
		int l = 0;
		ASSERT_EQ(ttcompat(&ct.t, TIOCLGET, (caddr_t)&l, 0), 0);
		EXPECT_EQ((u_int)l, (u_int)c.flags >> 16);
		EXPECT_EQ((u_int)ct.t.t_flags, ((u_int)c.flags & 0xffff0000u) | 0x1234u);
	}
}

TEST(TtyCompat, TermiosFromModeFlags)
{
	// Raw gives IGNBRK alone when only the start character restarts.
	CompatTty ct;
	ct.t.t_iflag &= ~IXANY;
	struct sgttyb sg = ct.getp();
	ASSERT_TRUE(ct.t.t_flags & DECCTQ);
	sg.sg_flags |= RAW;
	struct termios term;
	ASSERT_EQ(ct.set(TIOCSETN, &sg, &term), 0);
	EXPECT_EQ(term.c_iflag, (tcflag_t)IGNBRK);
	EXPECT_EQ(term.c_cflag & (CSIZE | PARENB), (tcflag_t)CS8);
	EXPECT_FALSE(term.c_oflag & OPOST);
	EXPECT_EQ(term.c_lflag & (ECHOCTL | ISIG | ICANON | IEXTEN), 0u);
	EXPECT_TRUE(term.c_lflag & ECHO);

	struct Case {
		const char *what;
		int lowflags;
		tcflag_t iset, iclear, oset, oclear, cflag, lset, lclear;
	} cases[] = {
	    {"cooked 7-bit", CRMOD | ECHO, ICRNL | ISTRIP | BRKINT | IXON | IMAXBEL | IXANY,
	     INPCK | IXOFF, OPOST | ONLCR, OXTABS, CS7 | PARENB, ICANON | ECHO | ISIG | IEXTEN, 0},
	    {"half-cooked, tabs, send-stop", CBREAK | XTABS | TANDEM, IXOFF | ISTRIP, ICRNL,
	     OPOST | OXTABS, ONLCR, CS7 | PARENB, ISIG, ICANON | ECHO},
	    {"even parity", EVENP, INPCK, 0, 0, 0, CS7 | PARENB, 0, 0},
	    {"odd parity", ODDP, INPCK, 0, 0, 0, CS7 | PARENB | PARODD, 0, 0},
	    {"any parity", ANYP, 0, INPCK, 0, 0, CS7 | PARENB, 0, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		CompatTty k;
		struct sgttyb s = k.getp();
		k.t.t_flags = 0; // no local-mode bits
		s.sg_flags = (short)c.lowflags;
		ASSERT_EQ(k.set(TIOCSETN, &s, &term), 0);
		EXPECT_EQ(term.c_iflag & c.iset, c.iset);
		EXPECT_EQ(term.c_iflag & c.iclear, 0u);
		EXPECT_EQ(term.c_oflag & c.oset, c.oset);
		EXPECT_EQ(term.c_oflag & c.oclear, 0u);
		EXPECT_EQ(term.c_cflag & (CSIZE | PARENB | PARODD), c.cflag);
		EXPECT_EQ(term.c_lflag & c.lset, c.lset);
		EXPECT_EQ(term.c_lflag & c.lclear, 0u);
	}
}

// A cooked mode clears the input mappings and sets the overflow bell,
// whatever the termios held before.
TEST(TtyCompat, CookedModeClearsInputMappingsAndRingsTheBell)
{
	CompatTty ct;
	ct.t.t_iflag = INLCR | IGNCR | IGNPAR | PARMRK;
	struct sgttyb sg = ct.getp();
	sg.sg_flags = 0x18;   // carriage-return mapping and echo
	struct termios term;
	ASSERT_EQ(ct.set(TIOCSETN, &sg, &term), 0);
	EXPECT_EQ(term.c_iflag & (INLCR | IGNCR | IGNPAR | PARMRK), 0u);
	EXPECT_EQ(term.c_iflag & (IMAXBEL | BRKINT | IXON | ICRNL),
	    (tcflag_t)(IMAXBEL | BRKINT | IXON | ICRNL));
}

// Input stripping: on with 7 bits (literal output alone, or neither raw
// nor 8-bit), on with exactly 8 bits and any parity, off otherwise.
TEST(TtyCompat, StripFollowsSizeAndParity)
{
	const struct {
		u_int flags;   // the whole flag word
		bool strip, opost;
	} rows[] = {
	    {0x200000, true, false},     // literal output
	    {0x80000c0, true, true},     // 8-bit, any parity
	    {0x80000e0, false, false},   // 8-bit, any parity, raw
	    {0x8000000, false, true},    // 8-bit
	    {0x20, false, false},        // raw
	};
	for (const auto &r : rows) {
		CompatTty ct;
		struct termios term = ct.t.t_termios;
		term.c_iflag &= ~ISTRIP;
		ct.t.t_flags = (int)r.flags;
		ttcompatsetlflags(&ct.t, &term);
		EXPECT_EQ(term.c_cflag & (CSIZE | PARENB), (tcflag_t)CS8) << std::hex << r.flags;
		EXPECT_EQ((term.c_iflag & ISTRIP) != 0, r.strip) << std::hex << r.flags;
		EXPECT_EQ((term.c_oflag & OPOST) != 0, r.opost) << std::hex << r.flags;
	}
}

// The local word sets and clears carrier flow control, printed erase,
// input pending, send-stop and only-start-restarts, and always clears
// the input mappings.
TEST(TtyCompat, LocalWordFollowsEachBitBothWays)
{
	// Carrier flow, printed erase, pending, only start restarts, send-stop.
	for (u_int flags : {0x0u, 0x60120001u}) {
		CompatTty ct;
		struct termios term = ct.t.t_termios;
		term.c_iflag |= INLCR | IGNCR;
		term.c_cflag |= MDMBUF;
		term.c_lflag |= ECHOPRT | PENDIN;
		if (flags == 0) {
			term.c_iflag |= IXOFF;
			term.c_iflag &= ~IXANY;
		} else {
			term.c_iflag &= ~IXOFF;
			term.c_iflag |= IXANY;
		}
		ct.t.t_flags = (int)flags;
		ttcompatsetlflags(&ct.t, &term);
		bool on = flags != 0;
		EXPECT_EQ((term.c_cflag & MDMBUF) != 0, on) << std::hex << flags;
		EXPECT_EQ((term.c_lflag & ECHOPRT) != 0, on) << std::hex << flags;
		EXPECT_EQ((term.c_lflag & PENDIN) != 0, on) << std::hex << flags;
		EXPECT_EQ((term.c_iflag & IXOFF) != 0, on) << std::hex << flags;
		EXPECT_EQ((term.c_iflag & IXANY) != 0, !on) << std::hex << flags;
		EXPECT_EQ(term.c_iflag & (INLCR | IGNCR), 0u) << std::hex << flags;
	}
}

TEST(TtyCompat, LocalModeWord)
{
	CompatTty ct;
	struct termios term;
	// Add literal output: 8 bits, no output processing.
	int bits = LITOUT >> 16;
	ASSERT_EQ(ct.set(TIOCLBIS, &bits, &term), 0);
	EXPECT_EQ(term.c_cflag & (CSIZE | PARENB), (tcflag_t)CS8);
	EXPECT_FALSE(term.c_oflag & OPOST);
	EXPECT_TRUE(term.c_lflag & ECHOCTL); // recomputed high half kept
	// Clear control echo and visual erase; set no-hang-up.
	CompatTty k;
	bits = (CTLECH | CRTERA) >> 16;
	ASSERT_EQ(k.set(TIOCLBIC, &bits, &term), 0);
	EXPECT_EQ(term.c_lflag & (ECHOCTL | ECHOE), 0u);
	EXPECT_TRUE(term.c_lflag & ECHOKE);
	bits = (int)(((u_int)NOHANG | (u_int)TOSTOP | (u_int)NOFLSH) >> 16);
	ASSERT_EQ(k.set(TIOCLSET, &bits, &term), 0);
	EXPECT_FALSE(term.c_cflag & HUPCL);
	EXPECT_EQ(term.c_lflag & (TOSTOP | NOFLSH), (tcflag_t)(TOSTOP | NOFLSH));
	EXPECT_EQ(term.c_lflag & (ECHOKE | ECHOE | ECHOCTL), 0u);
	EXPECT_TRUE(term.c_iflag & IXANY);
}

TEST(TtyCompat, SpecialCharacters)
{
	CompatTty ct;
	struct tchars tc {};
	ASSERT_EQ(ttcompat(&ct.t, TIOCGETC, (caddr_t)&tc, 0), 0);
	EXPECT_EQ(tc.t_intrc, 3);
	EXPECT_EQ(tc.t_stopc, 19);
	EXPECT_EQ((u_char)tc.t_brkc, 0xff);
	struct ltchars ltc {};
	ASSERT_EQ(ttcompat(&ct.t, TIOCGLTC, (caddr_t)&ltc, 0), 0);
	EXPECT_EQ(ltc.t_suspc, 26);
	EXPECT_EQ(ltc.t_werasc, 23);
	EXPECT_EQ(ltc.t_lnextc, 22);

	struct termios term;
	ct.t.t_cc[VEOL2] = 'x';
	tc = {1, 2, 3, 4, 5, 6};
	ASSERT_EQ(ct.set(TIOCSETC, &tc, &term), 0);
	EXPECT_EQ(term.c_cc[VINTR], 1);
	EXPECT_EQ(term.c_cc[VEOL], 6);
	EXPECT_EQ(term.c_cc[VEOL2], 'x');
	tc.t_brkc = (char)0xff; // also disables the second end of line
	ASSERT_EQ(ct.set(TIOCSETC, &tc, &term), 0);
	EXPECT_EQ(term.c_cc[VEOL2], _POSIX_VDISABLE);
	ltc = {7, 8, 9, 10, 11, 12};
	ASSERT_EQ(ct.set(TIOCSLTC, &ltc, &term), 0);
	EXPECT_EQ(term.c_cc[VSUSP], 7);
	EXPECT_EQ(term.c_cc[VDISCARD], 10);
	EXPECT_EQ(term.c_cc[VLNEXT], 12);
}

TEST(TtyCompat, DisciplineAndDebug)
{
	CompatTty ct;
	int d = -1;
	ASSERT_EQ(ttcompat(&ct.t, OTIOCGETD, (caddr_t)&d, 0), 0);
	EXPECT_EQ(d, 2);
	ct.t.t_line = 5;
	ASSERT_EQ(ttcompat(&ct.t, OTIOCGETD, (caddr_t)&d, 0), 0);
	EXPECT_EQ(d, 5);
	EXPECT_EQ(ttcompat(&ct.t, TIOCGETA, (caddr_t)&d, 0), ENOIOCTL);

	fake::reset();
	ttydebug = 1;
	int l;
	ttcompat(&ct.t, TIOCLGET, (caddr_t)&l, 0);
	ttydebug = 0;
	EXPECT_NE(fake::console.find("getflags: "), std::string::npos);
	EXPECT_NE(fake::console.find("CLGET: returning "), std::string::npos);
}

TEST(LineDisciplines, SwitchAndRegistration)
{
	EXPECT_EQ(nlinesw, 9);
	for (int i = 0; i < NLINESW; i++)
		EXPECT_EQ(linesw[i], (i == 0 || i == 2) ? &termios_disc : &nodisc) << i;
	EXPECT_EQ(termios_disc.l_rint, ttyinput);
	EXPECT_EQ(nodisc.l_modem, ttymodem);
	struct tty t {};
	EXPECT_EQ(nodisc.l_open(nullptr, &t), ENODEV);
	EXPECT_EQ(nodisc.l_read(&t, nullptr, 0), ENODEV);
	EXPECT_EQ(nodisc.l_rint('a', &t), ENODEV);
	EXPECT_EQ(nodisc.l_start(&t), ENODEV);
	EXPECT_EQ(nodisc.l_ioctl(&t, 0, nullptr, 0, nullptr), ENOIOCTL);

	struct linesw a = nodisc, b = nodisc, c = nodisc;
	EXPECT_EQ(ldisc_register(-1, &a), 7);
	EXPECT_EQ(ldisc_register(-1, &b), 8);
	EXPECT_EQ(ldisc_register(-1, &c), -1);
	EXPECT_EQ(ldisc_register(9, &c), -1);
	EXPECT_EQ(ldisc_register(-2, &c), -1);
	EXPECT_EQ(linesw[7], &a);
	EXPECT_EQ(linesw[8], &b);
	ldisc_deregister(7);
	EXPECT_EQ(linesw[7], &nodisc);
	EXPECT_EQ(ldisc_register(-1, nullptr), 7); // found, not filled
	EXPECT_EQ(linesw[7], &nodisc);
	EXPECT_EQ(ldisc_register(4, &c), 4);
	EXPECT_EQ(linesw[4], &c);
	ldisc_deregister(4);
	ldisc_deregister(8);
	ldisc_deregister(42);
	for (int i = 0; i < NLINESW; i++)
		EXPECT_EQ(linesw[i], (i == 0 || i == 2) ? &termios_disc : &nodisc) << i;
}

} // namespace

namespace {

// A process context for the generic control, and a tty made as drivers
// make theirs.
class CompatCtl : public ::testing::Test {
protected:
	struct thread td {};
	struct proc p {};
	struct pgrp pg {};
	struct session sess {};
	struct thread *saved = nullptr;
	struct tty *make(speed_t speed)
	{
		struct tty *tp = ttymalloc(nullptr);
		ttyinitmode(tp, 1, (int)speed);
		ttys.push_back(tp);
		return tp;
	}
	void SetUp() override
	{
		fake::reset();
		if (!(proctree_lock.lock_object.lo_flags & LO_INITIALIZED))
			sx_init(&proctree_lock, "proctree");
		mtx_init(&p.p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
		mtx_init(&pg.pg_mtx, "process group", nullptr, MTX_DEF | MTX_DUPOK);
		mtx_init(&sess.s_mtx, "session", nullptr, MTX_DEF);
		pg.pg_session = &sess;
		p.p_pgrp = &pg;
		td.td_proc = &p;
		saved = __pcpu[0].pc_curthread;
		__pcpu[0].pc_curthread = &td;
	}
	void TearDown() override
	{
		for (struct tty *tp : ttys) {
			ttyflush(tp, FREAD | FWRITE);
			clist_free_cblocks(&tp->t_rawq);
			clist_free_cblocks(&tp->t_canq);
			clist_free_cblocks(&tp->t_outq);
			ttyrel(tp);
		}
		__pcpu[0].pc_curthread = saved;
		mtx_destroy(&sess.s_mtx);
		mtx_destroy(&pg.pg_mtx);
		mtx_destroy(&p.p_mtx);
	}
	std::vector<struct tty *> ttys;
};

// The set commands through the generic control: the tty's modes change,
// with the lock termios of the side in use kept.
TEST_F(CompatCtl, SetCommandsReachTheModes)
{
	struct tty *tp = make(14400);
	struct sgttyb sg {};
	ASSERT_EQ(ttcompat(tp, TIOCGETP, (caddr_t)&sg, 0), 0);
	sg.sg_flags = (short)(RAW | ECHO);
	sg.sg_ospeed = 14;
	ASSERT_EQ(ttcompat(tp, TIOCSETN, (caddr_t)&sg, 0), 0);
	EXPECT_EQ(tp->t_ospeed, 19200u);
	EXPECT_EQ(tp->t_ispeed, 14400u);
	EXPECT_FALSE(tp->t_lflag & ICANON);
	EXPECT_FALSE(tp->t_oflag & OPOST);

	struct tty *k = make(9600);
	k->t_lock_in.c_iflag = ICRNL;
	k->t_lock_in.c_ospeed = 1;
	k->t_lock_in.c_cc[VERASE] = 1;
	ASSERT_EQ(ttcompat(k, TIOCGETP, (caddr_t)&sg, 0), 0);
	sg.sg_flags = (short)ECHO; // no carriage-return mapping
	sg.sg_ospeed = 14;
	sg.sg_erase = 8;
	ASSERT_EQ(ttcompat(k, TIOCSETN, (caddr_t)&sg, 0), 0);
	EXPECT_TRUE(k->t_iflag & ICRNL);
	EXPECT_FALSE(k->t_oflag & ONLCR);
	EXPECT_EQ(k->t_ospeed, 9600u);
	EXPECT_EQ(k->t_cc[VERASE], 127);
	sg.sg_ospeed = 18;
	EXPECT_EQ(ttcompat(k, TIOCSETN, (caddr_t)&sg, 0), EINVAL);

	// Old set discipline: 2 means 0.
	int disc = 2;
	EXPECT_EQ(ttcompat(k, OTIOCSETD, (caddr_t)&disc, 0), 0);
	EXPECT_EQ(k->t_line, 0);
}

} // namespace

// The old console-capture command asks for capture on: refused while
// another connected terminal holds the console.
TEST_F(CompatCtl, OldConsoleCaptureAsksForCaptureOn)
{
	struct tty *tp = make(9600), *other = make(9600);
	other->t_state |= TS_CONNECTED;
	struct tty *saved_cons = constty;
	constty = other;
	EXPECT_EQ(ttcompat(tp, OTIOCCONS, nullptr, 0), EBUSY);
	EXPECT_EQ(constty, other);
	constty = saved_cons;
}
