// The terminal line discipline over a fake driver: typed input and what it
// echoes and queues, output processing and columns, flow control, the
// overflow bell, water marks, reads and writes, and the control commands.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_threads.h"
#include "fakes.h"

#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/eventvar.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filio.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/selinfo.h"
#include "sys/signalvar.h"
#include "sys/sx.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"

namespace {

// What the fake driver saw.
struct Driver {
	int stops = 0;
	int last_stop = -1;
	int starts = 0;
};
Driver drv;

void fake_stop(struct tty *, int rw)
{
	drv.stops++;
	drv.last_stop = rw;
}

class Tty : public ::testing::Test {
protected:
	struct tty *tp = nullptr;
	struct pgrp pg{};
	struct session sess{};
	struct sigacts sa{};

	void SetUp() override
	{
		fake::reset();
		fake::locks_reset();
		if (ctotcount == 0)
			clist_init(nullptr);
		if (!(proctree_lock.lock_object.lo_flags & LO_INITIALIZED))
			sx_init(&proctree_lock, "proctree");
		mtx_init(&pg.pg_mtx, "process group", nullptr, MTX_DEF | MTX_DUPOK);
		mtx_init(&sess.s_mtx, "session", nullptr, MTX_DEF | MTX_DUPOK);
		pg.pg_id = 1;
		pg.pg_session = &sess;
		LIST_INIT(&pg.pg_members);
		proc0.p_pgrp = &pg;
		mtx_init(&sa.ps_mtx, "sigacts", nullptr, MTX_DEF | MTX_DUPOK);
		proc0.p_sigacts = &sa;
		mtx_init(&proc0.p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
		drv = Driver{};
		tp = ttymalloc(nullptr);
		tp->t_stop = fake_stop;
		ttyinitmode(tp, 1, 9600);
		ASSERT_EQ(tty_open(nullptr, tp), 0);
		SET_CONNECTED();
	}
	void TearDown() override
	{
		tty_close(tp);
		EXPECT_EQ(ttyrel(tp), 0);
		proc0.p_pgrp = nullptr;
		proc0.p_sigacts = nullptr;
	}
	void SET_CONNECTED() { tp->t_state |= TS_CONNECTED | TS_CARR_ON; }

	void type(const std::string &s)
	{
		for (unsigned char c : s)
			ttyinput(c, tp);
	}
	// Takes everything queued for output.
	std::string echo()
	{
		std::string out;
		int c;
		while ((c = getc(&tp->t_outq)) != -1)
			out.push_back((char)c);
		return out;
	}
	// A queue's characters with their quote bits, left in place.
	static std::vector<int> peek(struct clist *q)
	{
		std::vector<int> v;
		struct clist tmp{};
		clist_alloc_cblocks(&tmp, q->c_cc + 1, q->c_cc + 1);
		int c;
		while ((c = getc(q)) != -1) {
			v.push_back(c);
			putc(c, &tmp);
		}
		while ((c = getc(&tmp)) != -1)
			putc(c, q);
		clist_free_cblocks(&tmp);
		return v;
	}
	static std::string text(struct clist *q)
	{
		std::string s;
		for (int c : peek(q))
			s.push_back((char)(c & 0xff));
		return s;
	}
	int read(std::string &out, int flag = 0, int len = 100)
	{
		char buf[512] = {};
		struct iovec iov = {buf, (size_t)len};
		struct uio uio = {};
		uio.uio_iov = &iov;
		uio.uio_iovcnt = 1;
		uio.uio_resid = len;
		uio.uio_segflg = UIO_SYSSPACE;
		uio.uio_rw = UIO_READ;
		uio.uio_td = curthread;
		int error = ttread(tp, &uio, flag);
		out.assign(buf, len - uio.uio_resid);
		return error;
	}
	int write(const std::string &in, int flag = 0, ssize_t *left = nullptr)
	{
		std::string copy = in;
		struct iovec iov = {copy.data(), copy.size()};
		struct uio uio = {};
		uio.uio_iov = &iov;
		uio.uio_iovcnt = 1;
		uio.uio_resid = (ssize_t)copy.size();
		uio.uio_segflg = UIO_SYSSPACE;
		uio.uio_rw = UIO_WRITE;
		uio.uio_td = curthread;
		int error = ttwrite(tp, &uio, flag);
		if (left != nullptr)
			*left = uio.uio_resid;
		return error;
	}
};

const std::string RUB = "\b \b";

std::string rub(int n)
{
	std::string s;
	while (n-- > 0)
		s += RUB;
	return s;
}

} // namespace

// Typed sequences in the default echoing modes (and a few variations):
// what the terminal echoes and what waits in the raw and canonical queues.
TEST_F(Tty, TypedInputEchoesAndQueues)
{
	struct Case {
		const char *name;
		tcflag_t lset, lclr, iset, iclr;
		std::string in, echo, raw, can;
		std::vector<std::pair<int, int>> cc = {};   // control characters set
	} cases[] = {
	    {"plain line", 0, 0, 0, 0, "hi\r", "hi\r\n", "", "hi\n"},
	    {"erase", 0, 0, 0, 0, "ab\x7f", "ab" + RUB, "a", ""},
	    {"backspace erases too", 0, 0, 0, 0, "ab\b", "ab" + RUB, "a", ""},
	    {"control char takes two triples", 0, 0, 0, 0, "a\x01\x7f",
	     "a^A" + rub(2), "a", ""},
	    {"erase on empty line", 0, 0, 0, 0, "\x7f", "", "", ""},
	    {"word erase", 0, 0, 0, 0, "foo bar  \x17", "foo bar  " + rub(5),
	     "foo ", ""},
	    {"word erase of blanks only", 0, 0, 0, 0, "  \x17", "  " + rub(2), "", ""},
	    {"word erase of one word", 0, 0, 0, 0, "ab\x17", "ab" + rub(2), "", ""},
	    {"word erase of one character", 0, 0, 0, 0, "x\x17", "x" + rub(1), "", ""},
	    {"word erase of a one-character word", 0, 0, 0, 0, "ab c\x17",
	     "ab c" + rub(1), "ab ", ""},
	    {"word erase, plain, crosses punctuation", 0, 0, 0, 0, "ab.cd\x17",
	     "ab.cd" + rub(5), "", ""},
	    {"word erase, alternate, stops at class change", ALTWERASE, 0, 0, 0,
	     "ab.cd\x17", "ab.cd" + rub(2), "ab.", ""},
	    {"visual kill", 0, 0, 0, 0, "abc\x15", "abc" + rub(3), "", ""},
	    {"kill with ECHOK", ECHOK, ECHOKE, 0, 0, "abc\x15",
	     "abc^U\r\n", "", ""},
	    {"literal next quotes erase", 0, 0, 0, 0, "\x16\x7f", "^\b^?",
	     "\x7f", ""},
	    {"literal next then erase", 0, 0, 0, 0, "\x16\x7f\x7f",
	     "^\b^?" + rub(2), "", ""},
	    {"printed erase", ECHOPRT, ECHOE, 0, 0, "ab\x7f\x7f" "c",
	     "ab\\ba/c", "c", ""},
	    {"printed erase closed once", ECHOPRT, ECHOE, 0, 0, "ab\x7f" "cd",
	     "ab\\b/cd", "acd", ""},
	    {"non-canonical input echoes", 0, ICANON, 0, 0, "ab", "ab", "ab", ""},
	    {"end of file echoed raw backs up nothing", 0, ECHOCTL, 0, 0, "ab\x04",
	     "ab\x04", "", "ab\x04"},
	    {"an end-of-file letter backs up over itself", 0, 0, 0, 0, "abq", "abq\b", "",
	     "abq", {{VEOF, 'q'}}},
	    {"ISTRIP clears the eighth bit", 0, 0, ISTRIP, 0, "\xe1", "a", "a", ""},
	    {"the eighth bit kept without ISTRIP", 0, 0, 0, ISTRIP, "\xe1", "\xe1", "\xe1", ""},
	    {"reprint", 0, 0, 0, 0, "ab\x12", "ab^R\r\nab", "ab", ""},
	    {"end of file at line start", 0, 0, 0, 0, "\x04", "^D\b\b", "",
	     "\x04"},
	    {"ICRNL off keeps CR raw", 0, 0, 0, ICRNL, "a\r", "a^M", "a\r", ""},
	    {"IGNCR drops CR", 0, 0, IGNCR, 0, "a\rb", "ab", "ab", ""},
	    {"INLCR turns NL into CR", 0, 0, INLCR, 0, "a\n", "a^M", "a\r", ""},
	    {"no echo", 0, ECHO, 0, 0, "ab\x7f" "c\r", "", "", "ac\n"},
	    {"no echo but the newline", ECHONL, ECHO, 0, 0, "ab\r", "\r\n", "",
	     "ab\n"},
	    {"the last control character", 0, 0, 0, 0, "\x1f", "^_", "\x1f", ""},
	    {"quoted tab takes two triples", 0, 0, 0, 0, "\x16\t\x7f",
	     "^\b^I" + rub(2), "", ""},
	    {"reprint shows the waiting line too", 0, 0, 0, 0, "ab\rcd\x12",
	     "ab\r\ncd^R\r\nab\r\ncd", "cd", "ab\n"},
	    {"kill closes a printed erase", ECHOPRT, ECHOE, 0, 0, "ab\x7f\x15" "c",
	     "ab\\b^U\r\nc", "c", ""},
	    {"reprint closes a printed erase", ECHOPRT, ECHOE, 0, 0,
	     "ab\x7f\x12" "c", "ab\\b^R\r\nac", "ac", ""},
	    {"a tab after a reprint erases from the line's start", 0, 0, 0, 0,
	     "ab\x12\t\x7f", "ab^R\r\nab\t\b\b\b\b\b\b", "ab", ""},
	    {"typing ends output discard", FLUSHO, 0, 0, 0, "a", "a", "a", ""},
	    {"erase without ECHOE echoes the erase character", 0, ECHOE, 0, 0,
	     "ab\x7f", "ab^?", "a", ""},
	    {"second erase character without the equivalence", 0, 0, 0, IBSDEL, "ab\b",
	     "ab" + RUB, "a", ""},
	    {"backspace erases where delete is the second erase character", 0, 0, 0, 0,
	     "ab\b", "ab" + RUB, "a", "", {{VERASE, 'x'}, {VERASE2, 0x7f}}},
	    {"backspace erases where delete is the only erase character", 0, 0, 0, 0,
	     "ab\b", "ab" + RUB, "a", "", {{VERASE2, 0xff}}},
	    {"delete erases where backspace is the erase character", 0, 0, 0, 0,
	     "ab\x7f", "ab" + RUB, "a", "", {{VERASE, '\b'}, {VERASE2, 0xff}}},
	    {"delete is input where neither erase character is one of the two", 0, 0,
	     0, 0, "ab\x7f", "ab^?", "ab\x7f", "", {{VERASE, 'x'}, {VERASE2, 0xff}}},
	    {"literal next without ECHOE echoes itself", 0, ECHOE, 0, 0, "\x16" "a",
	     "^Va", "a", ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ttyflush(tp, FREAD | FWRITE);
		ttyinitmode(tp, 1, 9600);
		tp->t_lflag = (tp->t_lflag | c.lset) & ~c.lclr;
		tp->t_iflag = (tp->t_iflag | c.iset) & ~c.iclr;
		for (auto [i, v] : c.cc)
			tp->t_cc[i] = (cc_t)v;
		tp->t_column = 0;
		type(c.in);
		EXPECT_EQ(echo(), c.echo);
		EXPECT_EQ(text(&tp->t_rawq), c.raw);
		EXPECT_EQ(text(&tp->t_canq), c.can);
	}
}

// Output that came between the characters of a typed line: erasing
// shows the line again first; erasing also ends output discard.
TEST_F(Tty, ErasingAfterOutputOrDiscard)
{
	type("abc");
	EXPECT_EQ(echo(), "abc");
	ASSERT_EQ(write("X"), 0);
	EXPECT_EQ(echo(), "X");
	type("\x7f");
	EXPECT_EQ(echo(), "^R\r\nab");
	EXPECT_EQ(text(&tp->t_rawq), "ab");
	type("\x7f");
	EXPECT_EQ(echo(), RUB);   // the line is its own again
	// So does a line break: the next line starts where its echo left it.
	ttyflush(tp, FREAD | FWRITE);
	ASSERT_EQ(write("pr"), 0);
	type("ab\r");
	echo();
	type("c\t\x7f");
	EXPECT_EQ(echo(), "c\t" + std::string(7, '\b'));
	// A kill that echoes a new line starts the next one there: a tab
	// typed on it is measured from that line's start, not the prompt's.
	ttyflush(tp, FREAD | FWRITE);
	tcflag_t lflag = tp->t_lflag;
	tp->t_lflag = (tp->t_lflag | ECHOK) & ~ECHOKE;
	ASSERT_EQ(write("pr"), 0);
	type("abc\x15");
	echo();
	type("\t\x7f");
	EXPECT_EQ(echo(), "\t" + std::string(8, '\b'));
	tp->t_lflag = lflag;
	// A tab typed after the output, behind characters typed before it:
	// its width cannot be measured, the line is shown again.
	ttyflush(tp, FREAD | FWRITE);
	type("ab");
	ASSERT_EQ(write("X"), 0);
	type("\t");
	echo();
	type("\x7f");
	EXPECT_EQ(echo(), "^R\r\nab");

	tp->t_lflag |= FLUSHO;
	type("\x7f");
	EXPECT_EQ(echo(), RUB);
	EXPECT_EQ(tp->t_lflag & FLUSHO, 0u);
}

// The discard character: output queued and written is thrown away until
// it is typed again; a line being typed is shown again when it starts.
TEST_F(Tty, DiscardCharacterToggles)
{
	ASSERT_EQ(write("queued"), 0);
	type("ab");
	type("\x0f");
	EXPECT_EQ(echo(), "^O^R\r\nab");
	EXPECT_NE(tp->t_lflag & FLUSHO, 0u);
	ssize_t left = -1;
	ASSERT_EQ(write("dropped", 0, &left), 0);
	EXPECT_EQ(left, 0);
	EXPECT_EQ(echo(), "");
	type("\x0f");
	EXPECT_EQ(tp->t_lflag & FLUSHO, 0u);
	EXPECT_EQ(echo(), "");
	// The start character ends discard too.
	tp->t_lflag |= FLUSHO;
	type("\x11");
	EXPECT_EQ(tp->t_lflag & FLUSHO, 0u);
	ASSERT_EQ(write("shown"), 0);
	EXPECT_EQ(echo(), "shown");
	EXPECT_EQ(text(&tp->t_rawq), "ab");
}

// Input flow control: above input high water the sender is asked to
// stop (IXOFF sends the stop character, RTS flow control only marks the
// line blocked); a reader taking input down to low water lets it go on.
// A canonical line still being typed never blocks.
TEST_F(Tty, InputFlowControlAtTheWaterMarks)
{
	struct Case {
		const char *name;
		tcflag_t iflag, cflag, lflag;
		bool blocks;
		std::string sent, resumed;   // on the output queue
	} cases[] = {
	    {"IXOFF", IXOFF, 0, 0, true, "\x13", "\x11"},
	    {"RTS flow control", 0, CRTS_IFLOW, 0, true, "", ""},
	    {"no flow control", 0, 0, 0, false, "", ""},
	    {"a canonical line being typed", IXOFF, 0, ICANON, false, "", ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ttyflush(tp, FREAD | FWRITE);
		tp->t_iflag = c.iflag;
		tp->t_cflag = (tp->t_cflag & ~CRTS_IFLOW) | c.cflag;
		tp->t_lflag = c.lflag;
		for (int i = 0; i < tp->t_ihiwat - 2; i++)
			ttyinput('a', tp);
		EXPECT_EQ(tp->t_state & TS_TBLOCK, 0);
		EXPECT_EQ(echo(), "");
		ttyinput('a', tp);
		EXPECT_EQ((tp->t_state & TS_TBLOCK) != 0, c.blocks);
		EXPECT_EQ(echo(), c.sent);
		if (!c.blocks)
			continue;
		// A reader takes the queue down to low water.
		std::string got;
		for (int take = tp->t_rawq.c_cc - tp->t_ilowat - 1; take > 0; take -= (int)got.size())
			ASSERT_EQ(read(got, 0, std::min(take, 500)), 0);
		EXPECT_EQ(tp->t_rawq.c_cc, tp->t_ilowat + 1);
		EXPECT_NE(tp->t_state & TS_TBLOCK, 0);
		ASSERT_EQ(read(got, 0, 1), 0);
		EXPECT_EQ(tp->t_state & TS_TBLOCK, 0);
		EXPECT_EQ(echo(), c.resumed);
	}
	ttyinitmode(tp, 1, 9600);
	ttyflush(tp, FREAD | FWRITE);
}

// Entering canonical mode takes what was typed raw through input again
// at the next character: it is echoed and edited as a line.
TEST_F(Tty, EnteringCanonicalModeRetakesRawInput)
{
	struct termios t = tp->t_termios;
	t.c_lflag &= ~ICANON;
	ASSERT_EQ(ttioctl(tp, TIOCSETA, &t, FREAD | FWRITE), 0);
	type("ab");
	EXPECT_EQ(echo(), "ab");
	t.c_lflag |= ICANON;
	ASSERT_EQ(ttioctl(tp, TIOCSETA, &t, FREAD | FWRITE), 0);
	EXPECT_NE(tp->t_lflag & PENDIN, 0u);
	type("\x7f" "c");
	EXPECT_EQ(echo(), "ab" + RUB + "c");
	EXPECT_EQ(text(&tp->t_rawq), "ac");
	EXPECT_EQ(tp->t_lflag & PENDIN, 0u);
}

TEST_F(Tty, LiteralNextKeepsTheQuoteBit)
{
	type("\x16\x03");   // ^V ^C: a literal interrupt character
	std::vector<int> raw = peek(&tp->t_rawq);
	ASSERT_EQ(raw.size(), 1u);
	EXPECT_EQ(raw[0], 0x03 | TTY_QUOTE);
	EXPECT_EQ(echo(), "^\b^C");
}

// Erasing a tab backs up over exactly the columns it took.
TEST_F(Tty, ErasingATabBacksUpItsWidth)
{
	type("abc\t");
	EXPECT_EQ(echo(), "abc\t");
	EXPECT_EQ(tp->t_column, 8);
	type("\x7f");
	EXPECT_EQ(echo(), "\b\b\b\b\b");
	EXPECT_EQ(tp->t_column, 3);
	EXPECT_EQ(text(&tp->t_rawq), "abc");
	// Measuring is over: the next echo ends output discard as usual.
	tp->t_lflag |= FLUSHO;
	type("d");
	EXPECT_EQ(echo(), "d");
}

// IXON: stop, start, and a stop character that is also the start one.
TEST_F(Tty, StartAndStopCharacters)
{
	struct Step {
		int c;
		bool stopped;
	};
	struct Case {
		const char *name;
		cc_t start, stop;
		tcflag_t iclr;
		std::vector<Step> steps;
	} cases[] = {
	    {"default", 0x11, 0x13, 0,
	     {{0x13, true}, {0x13, true}, {0x11, false}}},
	    {"any character restarts", 0x11, 0x13, 0,
	     {{0x13, true}, {'x', false}}},
	    {"only start restarts without IXANY", 0x11, 0x13, IXANY,
	     {{0x13, true}, {'x', true}, {0x11, false}}},
	    {"equal start and stop toggle", 0x13, 0x13, IXANY,
	     {{0x13, true}, {0x13, false}, {0x13, true}}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ttyflush(tp, FREAD | FWRITE);
		ttyinitmode(tp, 0, 9600);
		tp->t_cc[VSTART] = c.start;
		tp->t_cc[VSTOP] = c.stop;
		tp->t_iflag &= ~c.iclr;
		drv.stops = 0;
		drv.last_stop = -1;
		for (const Step &s : c.steps) {
			ttyinput(s.c, tp);
			EXPECT_EQ((tp->t_state & TS_TTSTOP) != 0, s.stopped) << s.c;
		}
		// Flow characters are never queued as input.
		EXPECT_EQ(text(&tp->t_rawq).find('\x13'), std::string::npos);
		EXPECT_GE(drv.stops, 1);
		EXPECT_EQ(drv.last_stop, 0);   // stopped, nothing flushed
	}
}

TEST_F(Tty, InterruptFlushesAndSignalsTheForegroundGroup)
{
	struct proc q{};
	struct thread qtd{};
	mtx_init(&q.p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
	TAILQ_INIT(&q.p_threads);
	qtd.td_proc = &q;
	TAILQ_INSERT_HEAD(&q.p_threads, &qtd, td_plist);
	q.p_sigacts = &sa;
	SIGADDSET(sa.ps_sigcatch, SIGINT);
	q.p_flag = P_CONTROLT;
	q.p_stat = PRS_NORMAL;
	q.p_pgrp = &pg;
	LIST_INSERT_HEAD(&pg.pg_members, &q, p_pglist);
	tp->t_pgrp = &pg;
	type("abc");
	echo();
	type("\x03");
	EXPECT_EQ(echo(), "^C");
	EXPECT_EQ(tp->t_rawq.c_cc, 0);
	EXPECT_TRUE(SIGISMEMBER(qtd.td_siglist, SIGINT) || SIGISMEMBER(q.p_siglist, SIGINT));
	LIST_REMOVE(&q, p_pglist);
	tp->t_pgrp = nullptr;
}

// Past 8192 pending characters input is dropped; the bell rings only while
// the output queue is below high water.
TEST_F(Tty, OverflowDropsInputAndRingsTheBell)
{
	tp->t_lflag &= ~(ICANON | ECHO);
	for (int i = 0; i < TTYHOG; i++)
		ttyinput('a', tp);
	ASSERT_EQ(tp->t_rawq.c_cc, TTYHOG);
	ttyinput('b', tp);
	EXPECT_EQ(tp->t_rawq.c_cc, TTYHOG);
	EXPECT_EQ(echo(), "\a");

	std::string fill(tp->t_ohiwat, 'x');
	ASSERT_EQ(b_to_q(fill.data(), (int)fill.size(), &tp->t_outq), 0);
	ttyinput('b', tp);
	EXPECT_EQ(tp->t_outq.c_cc, tp->t_ohiwat);

	tp->t_iflag &= ~IMAXBEL;
	ndflush(&tp->t_outq, tp->t_outq.c_cc);
	ttyinput('b', tp);
	EXPECT_EQ(tp->t_outq.c_cc, 0);
}

// A canonical line that lost characters to overflow is never delivered:
// its line break (even one that finds no room) throws it away, so no
// reader takes the part that fitted for the whole line; the break still
// ends an empty line, so that a reader waiting for a line goes on. Lines
// completed before it stay; a kill or a flush starts a clean line.
TEST_F(Tty, OverflowedCanonicalLineIsNeverDelivered)
{
	tp->t_lflag &= ~ECHO;
	struct Case {
		const char *name;
		int queued;          // complete line already waiting (its length)
		int typed;           // characters of the next line
		std::string then;    // typed after them
		std::string can;     // the canonical queue at the end
		int raw;             // characters left in the raw queue
	} cases[] = {
	    {"fits exactly", 0, TTYHOG - 1, "\r", std::string(TTYHOG - 1, 'a') + "\n", 0},
	    {"full, break finds no room", 0, TTYHOG, "\r", "\n", 0},
	    {"past the limit", 0, TTYHOG + 50, "\r", "\n", 0},
	    {"then a clean line", 0, TTYHOG + 50, "\rok\r", "\nok\n", 0},
	    {"an end-of-file ends it as a newline", 0, TTYHOG + 50, "\x04", "\n", 0},
	    {"behind a waiting line the reader then takes", 8000, 300, "\r", "\n", 0},
	    {"kill clears the loss", 0, TTYHOG + 5, "\x15" "ok\r", "ok\n", 0},
	    {"an erase leaves it lost", 0, TTYHOG + 50, "\x7f\r", "\n", 0},
	    {"erasing all but one leaves it lost", 0, TTYHOG + 50,
	     std::string(TTYHOG - 1, '\x7f') + "\r", "\n", 0},
	    {"an interrupt's flush clears it", 0, TTYHOG + 5, "\x03" "ok\r", "ok\n", 0},
	};
	// Room for the whole limit in both queues, as on a fast line (else
	// the shared pool of blocks runs out first, which overflows the same).
	clist_alloc_cblocks(&tp->t_rawq, TTYHOG, TTYHOG);
	clist_alloc_cblocks(&tp->t_canq, TTYHOG, TTYHOG);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ttyflush(tp, FREAD | FWRITE);
		if (c.queued > 0)
			type(std::string(c.queued - 1, 'a') + "\r");
		type(std::string(c.typed, 'a'));
		if (c.queued > 0) // the reader takes the waiting line meanwhile
			ndflush(&tp->t_canq, tp->t_canq.c_cc);
		type(c.then);
		EXPECT_EQ(text(&tp->t_canq), c.can);
		EXPECT_EQ(tp->t_rawq.c_cc, c.raw);
	}
	// Erasing every character of a line that lost some makes it clean.
	ttyflush(tp, FREAD | FWRITE);
	type(std::string(TTYHOG + 5, 'a'));
	type(std::string(TTYHOG, '\x7f'));
	type("ok\r");
	EXPECT_EQ(text(&tp->t_canq), "ok\n");
	// So does a word erase that takes the whole line (a pasted run
	// without spaces is one word).
	ttyflush(tp, FREAD | FWRITE);
	type(std::string(TTYHOG + 5, 'a'));
	type("\x17");
	ASSERT_EQ(tp->t_rawq.c_cc, 0);
	type("ok\r");
	EXPECT_EQ(text(&tp->t_canq), "ok\n");
	// Leaving canonical mode hands the line over as raw bytes: it is
	// no longer a line, and the first one typed on return is delivered.
	ttyflush(tp, FREAD | FWRITE);
	type(std::string(TTYHOG + 5, 'a'));
	struct termios t = tp->t_termios;
	t.c_lflag &= ~ICANON;
	ASSERT_EQ(ttioctl(tp, TIOCSETA, &t, FREAD | FWRITE), 0);
	ndflush(&tp->t_rawq, tp->t_rawq.c_cc); // a raw reader takes it
	t.c_lflag |= ICANON;
	ASSERT_EQ(ttioctl(tp, TIOCSETA, &t, FREAD | FWRITE), 0);
	type("ok\r");
	EXPECT_EQ(text(&tp->t_canq), "ok\n");
}

// A line thrown away is said in words where the line was echoed, even
// when its echo filled the output queue; the reader gets an empty line.
TEST_F(Tty, ThrownAwayLineIsSaidInWords)
{
	static const std::string said = "\r\nline too long for the terminal: thrown away\r\n";
	for (bool full : {false, true}) {
		SCOPED_TRACE(full ? "output queue full" : "output queue with room");
		ttyflush(tp, FREAD | FWRITE);
		clist_alloc_cblocks(&tp->t_rawq, TTYHOG, TTYHOG);
		clist_alloc_cblocks(&tp->t_canq, TTYHOG, TTYHOG);
		type(std::string(TTYHOG + 5, 'a'));
		ndflush(&tp->t_outq, tp->t_outq.c_cc);
		if (full) {
			while (putc('o', &tp->t_outq) == 0)
				;
		}
		type("\r");
		std::string out = text(&tp->t_outq);
		ASSERT_GE(out.size(), said.size());
		EXPECT_EQ(out.substr(out.size() - said.size()), said);
		EXPECT_EQ(text(&tp->t_canq), "\n");
	}
	// Without echo nothing is said (the break rings the bell alone).
	tp->t_lflag &= ~ECHO;
	ttyflush(tp, FREAD | FWRITE);
	type(std::string(TTYHOG + 5, 'a'));
	ndflush(&tp->t_outq, tp->t_outq.c_cc);
	type("\r");
	EXPECT_EQ(text(&tp->t_outq), "\a");
	EXPECT_EQ(text(&tp->t_canq), "\n");
	// ECHONL echoes the newline that ends it, as for any line.
	tp->t_lflag |= ECHONL;
	ttyflush(tp, FREAD | FWRITE);
	type(std::string(TTYHOG + 5, 'a'));
	ndflush(&tp->t_outq, tp->t_outq.c_cc);
	type("\r");
	EXPECT_EQ(text(&tp->t_outq), "\a\r\n");
	tp->t_lflag &= ~ECHONL;
	clist_alloc_cblocks(&tp->t_rawq, TTYHOG, 512);
	clist_alloc_cblocks(&tp->t_canq, TTYHOG, 512);
}

// A line that loses characters joining the lines already waiting (the
// canonical queue at its limit of blocks) is taken back whole; the
// waiting line stays as it was.
TEST_F(Tty, LineLosingCharactersOnTheWayIsTakenBack)
{
	tp->t_lflag &= ~ECHO;
	ttyflush(tp, FREAD | FWRITE);
	clist_alloc_cblocks(&tp->t_canq, 1, 1); // one block of 108
	type(std::string(49, 'w') + "\r");
	type(std::string(99, 'n') + "\r");
	EXPECT_EQ(text(&tp->t_canq), std::string(49, 'w') + "\n");
	EXPECT_EQ(tp->t_rawq.c_cc, 0);
	// A line that fits joins it.
	type("ok\r");
	EXPECT_EQ(text(&tp->t_canq), std::string(49, 'w') + "\nok\n");
	// Where the line was echoed, the bell and the words say so.
	tp->t_lflag |= ECHO;
	ttyflush(tp, FREAD | FWRITE);
	type(std::string(49, 'w') + "\r");
	type(std::string(99, 'n') + "\r");
	std::string out = text(&tp->t_outq);
	static const std::string said = "\a\r\nline too long for the terminal: thrown away\r\n";
	ASSERT_GE(out.size(), said.size());
	EXPECT_EQ(out.substr(out.size() - said.size()), said);
	EXPECT_EQ(text(&tp->t_canq), std::string(49, 'w') + "\n");
	clist_alloc_cblocks(&tp->t_canq, TTYHOG, 512);
}

// Output processing one character at a time, and the column it leaves.
TEST_F(Tty, OutputMappingAndColumns)
{
	struct Case {
		const char *name;
		tcflag_t oflag;
		int col0;
		std::string in, out;
		int col;
	} cases[] = {
	    {"newline mapping", OPOST | ONLCR, 0, "a\nb", "a\r\nb", 1},
	    {"no mapping", OPOST, 0, "ab\n", "ab\n", 2},
	    {"ONLRET resets the column", OPOST | ONLRET, 0, "ab\n", "ab\n", 0},
	    {"tab to next stop", OPOST, 3, "\tx", "\tx", 9},
	    {"tab expansion", OPOST | OXTABS, 2, "\t", "      ", 8},
	    {"tab expansion at a stop", OPOST | OXTABS, 8, "\t", "        ", 16},
	    {"tab expansion from an odd column", OPOST | OXTABS, 1, "\t", "       ", 8},
	    {"tab at a stop", OPOST, 8, "\t", "\t", 16},
	    {"tab from the column before a stop", OPOST, 7, "\t", "\t", 8},
	    {"backspace", OPOST, 2, "\b\b\b", "\b\b\b", 0},
	    {"CR to NL", OPOST | OCRNL, 4, "\r", "\n", 4},
	    {"no CR at column 0", OPOST | ONOCR, 0, "\rx\r", "x\r", 0},
	    {"EOT dropped", OPOST | ONOEOT, 0, "\x04x", "x", 1},
	    {"control leaves column", OPOST, 5, "\x01", "\x01", 5},
	    {"raw output keeps everything", 0, 0, "\t\n\x04", "\t\n\x04", 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		tp->t_oflag = c.oflag;
		tp->t_column = c.col0;
		for (unsigned char ch : c.in)
			EXPECT_EQ(ttyoutput(ch, tp), -1);
		EXPECT_EQ(echo(), c.out);
		EXPECT_EQ(tp->t_column, c.col);
	}
}

// An expanded tab on a nearly full output queue: the spaces that fit
// are queued, counted and move the column; none fitting returns the tab.
TEST_F(Tty, ExpandedTabOnAFullQueue)
{
	tp->t_oflag = OPOST | OXTABS;
	int room = 0;
	while (putc('x', &tp->t_outq) == 0)
		room++;
	for (int left : {3, 0}) {
		SCOPED_TRACE(left);
		ndflush(&tp->t_outq, tp->t_outq.c_cc);
		std::string fill(room - left, 'x');
		ASSERT_EQ(b_to_q(fill.data(), (int)fill.size(), &tp->t_outq), 0);
		tp->t_column = 0;
		tp->t_outcc = 0;
		long nout = tk_nout;
		EXPECT_EQ(ttyoutput('\t', tp), left > 0 ? -1 : '\t');
		EXPECT_EQ(tp->t_column, left);
		EXPECT_EQ(tp->t_outcc, left);
		EXPECT_EQ(tk_nout - nout, left);
		EXPECT_EQ(tp->t_outq.c_cc, room);
	}
	ndflush(&tp->t_outq, tp->t_outq.c_cc);
}

// A reader waiting for a line, a writer waiting above high water and a
// drain waiting for the last character: each sleeps until its event and
// is woken by it.
TEST_F(Tty, SleepersWakeOnTheirEvents)
{
	std::string got;
	struct Case {
		const char *name;
		std::function<int()> sleeper;
		std::function<void()> event;
		std::string read, queued;   // what the reader got; the output queue's end
	} cases[] = {
	    {"a reader, by a typed line", [&] { return read(got); },
	     [&] { type("x\r"); }, "x\n", "x\r\n"},
	    {"a raw reader, by a character",
	     [&] {
		     tp->t_lflag &= ~ICANON;
		     int r = read(got);
		     tp->t_lflag |= ICANON;
		     return r;
	     },
	     [&] { type("z"); }, "z", "z"},
	    {"a reader, by a line thrown away", [&] { return read(got); },
	     [&] { type(std::string(TTYHOG + 5, 'a') + "\r"); }, "\n", "thrown away\r\n"},
	    {"a writer, by output falling to low water", [&] { return write("y"); },
	     [&] {
		     ndflush(&tp->t_outq, tp->t_outq.c_cc - tp->t_olowat);
		     ttwwakeup(tp);
	     },
	     "", "oy"},
	    {"a drain, by the queue emptying", [&] { return ttywait(tp); },
	     [&] {
		     ndflush(&tp->t_outq, tp->t_outq.c_cc);
		     ttwwakeup(tp);
	     },
	     "", ""},
	};
	tp->t_oproc = [](struct tty *) {};   // a driver that sends nothing
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ttyflush(tp, FREAD | FWRITE);
		got.clear();
		std::string fill(tp->t_ohiwat + 1, 'o');
		ASSERT_EQ(b_to_q(fill.data(), (int)fill.size(), &tp->t_outq), 0);
		int result = -1;
		fake::KThread *k = fake::spawn("sleeper", 100, [&] {
			fake::td(k)->td_proc->p_pgrp = &pg;
			fake::td(k)->td_proc->p_sigacts = &sa;
			result = c.sleeper();
		});
		fake::run();
		ASSERT_FALSE(fake::done(k));
		c.event();
		EXPECT_EQ(fake::run(), 0);
		EXPECT_EQ(result, 0);
		EXPECT_EQ(got, c.read);
		std::string out = text(&tp->t_outq);
		ASSERT_GE(out.size(), c.queued.size());
		EXPECT_EQ(out.substr(out.size() - c.queued.size()), c.queued);
	}
	tp->t_oproc = nullptr;
	ttyflush(tp, FREAD | FWRITE);
}

// The modes every new line starts with, and a console's, as numbers
// (the flag words and control characters written out, not the names).
TEST_F(Tty, InitialAndConsoleModes)
{
	static const cc_t defchars[20] = {4,  0xff, 0xff, 127, 23, 21, 18, 8,  3, 28,
					  26, 25,   17,   19,  22, 15, 1,  0,  20, 0xff};
	struct {
		const char *name;
		int echo, speed;
		bool console;
		tcflag_t lflag, cflag, lock_cflag;
		speed_t want_speed, lock_speed;
	} rows[] = {
	    {"echo", 1, 0, false, 0x5cb, 0x4b00, 0, 9600, 0},
	    {"no echo", 0, 19200, false, 0x580, 0x4b00, 0, 19200, 0},
	    {"console", 1, 115200, true, 0x5cb, 0x4b00 | 0x8000, 0x8000, 115200, 115200},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.name);
		memset(&tp->t_lock_in, 0, sizeof(tp->t_lock_in));
		memset(&tp->t_lock_out, 0, sizeof(tp->t_lock_out));
		if (r.console)
			ttyconsolemode(tp, r.speed);
		else
			ttyinitmode(tp, r.echo, r.speed);
		for (const struct termios *t : {&tp->t_termios, &tp->t_init_in, &tp->t_init_out}) {
			EXPECT_EQ(t->c_iflag, 0x6b02u);
			EXPECT_EQ(t->c_oflag, 0x3u);
			EXPECT_EQ(t->c_cflag, r.cflag);
			EXPECT_EQ(t->c_lflag, r.lflag);
			EXPECT_EQ(0, memcmp(t->c_cc, defchars, sizeof(defchars)));
			EXPECT_EQ(t->c_ispeed, r.want_speed);
			EXPECT_EQ(t->c_ospeed, r.want_speed);
		}
		for (const struct termios *t : {&tp->t_lock_in, &tp->t_lock_out}) {
			EXPECT_EQ(t->c_cflag, r.lock_cflag);
			EXPECT_EQ(t->c_ispeed, r.lock_speed);
			EXPECT_EQ(t->c_ospeed, r.lock_speed);
		}
	}
	ttyinitmode(tp, 1, 9600);

	static const struct speedtab table[] = {{300, 0x180}, {9600, 12}, {115200, 1}, {-1, -1}};
	for (auto [speed, code] : {std::pair{300, 0x180}, {9600, 12}, {115200, 1}, {1200, -1}})
		EXPECT_EQ(ttspeedtab(speed, table), code) << speed;
}

TEST_F(Tty, WaterMarks)
{
	struct Case {
		speed_t ospeed, ospeedwat;
		int olowat, ohiwat, outq_limit;
	} cases[] = {
	    {9600, 0xffffffff, 256, 1296, 2252},
	    {9600, 0, 256, 1296, 2252},
	    {115200, 0, 256, 2052, 2252},
	    {115200, 0xffffffff, 256, 4104, 4304},
	    {300, 0, 32, 108, 2252},
	    {115200, 38400, 256, 4104, 4304},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.ospeed);
		tp->t_ospeed = c.ospeed;
		tp->t_ospeedwat = c.ospeedwat;
		ttsetwater(tp);
		EXPECT_EQ(tp->t_olowat, c.olowat);
		EXPECT_EQ(tp->t_ohiwat, c.ohiwat);
		struct clist want{};
		clist_alloc_cblocks(&want, c.outq_limit, c.outq_limit);
		EXPECT_EQ(tp->t_outq.c_cbmax, want.c_cbmax);
		EXPECT_EQ(tp->t_outq.c_cbreserved, want.c_cbreserved);
		clist_free_cblocks(&want);
	}
	// Input: fixed marks, or from the speed.
	tp->t_ispeedwat = 0;
	ttsetwater(tp);
	EXPECT_EQ(tp->t_ihiwat, 7680);
	EXPECT_EQ(tp->t_ilowat, 6720);
	EXPECT_EQ(tp->t_ififosize, 512);
	tp->t_ispeedwat = 0xffffffff;
	tp->t_ispeed = 9600;
	ttsetwater(tp);
	EXPECT_EQ(tp->t_ihiwat, 960);
	EXPECT_EQ(tp->t_ilowat, 840);
}

TEST_F(Tty, CanonicalReadsOneLineAndEndOfFile)
{
	type("one\rtwo\r\x04");
	std::string got;
	EXPECT_EQ(read(got), 0);
	EXPECT_EQ(got, "one\n");
	EXPECT_EQ(read(got), 0);
	EXPECT_EQ(got, "two\n");
	EXPECT_EQ(read(got), 0);   // the end-of-file character alone
	EXPECT_EQ(got, "");
	EXPECT_EQ(read(got, IO_NDELAY), EWOULDBLOCK);
}

TEST_F(Tty, NonCanonicalNonBlockingReads)
{
	tp->t_lflag &= ~(ICANON | ECHO | ISIG);
	tp->t_cc[VMIN] = 0;
	tp->t_cc[VTIME] = 0;
	std::string got;
	EXPECT_EQ(read(got, IO_NDELAY), 0);   // VMIN 0: nothing, no error
	EXPECT_EQ(got, "");
	type("abcdef");
	EXPECT_EQ(read(got, IO_NDELAY, 4), 0);
	EXPECT_EQ(got, "abcd");
	EXPECT_EQ(read(got), 0);
	EXPECT_EQ(got, "ef");
	tp->t_cc[VMIN] = 3;
	EXPECT_EQ(read(got, IO_NDELAY), EWOULDBLOCK);
	type("x");
	EXPECT_EQ(ttnread(tp), 0);   // below VMIN with VTIME 0
}

// Echo, writes and flow control hand the output queue to the driver's
// start routine.
TEST_F(Tty, OutputStartsTheDriver)
{
	static int starts;
	starts = 0;
	tp->t_oproc = [](struct tty *) { starts++; };
	type("a");
	EXPECT_GE(starts, 1);
	int n = starts;
	ASSERT_EQ(write("b"), 0);
	EXPECT_GT(starts, n);
	n = starts;
	EXPECT_EQ(ttstart(tp), 0);
	EXPECT_EQ(starts, n + 1);
	tp->t_oproc = nullptr;
	EXPECT_EQ(ttstart(tp), 0);
}

TEST_F(Tty, WritesMapNewlinesAndHonourDiscard)
{
	ssize_t left = -1;
	EXPECT_EQ(write("a\nb\tc", 0, &left), 0);
	EXPECT_EQ(left, 0);
	EXPECT_EQ(echo(), "a\r\nb\tc");
	EXPECT_EQ(tp->t_column, 9);

	tp->t_lflag |= FLUSHO;
	EXPECT_EQ(write("dropped", 0, &left), 0);
	EXPECT_EQ(left, 0);
	EXPECT_EQ(echo(), "");
	tp->t_lflag &= ~FLUSHO;

	// A hung-up line takes nothing.
	tp->t_state |= TS_ZOMBIE;
	EXPECT_EQ(write("x", 0, &left), EIO);
	tp->t_state &= ~TS_ZOMBIE;
	tp->t_state &= ~TS_CONNECTED;
	EXPECT_EQ(write("x", IO_NDELAY, &left), EWOULDBLOCK);
}

TEST_F(Tty, StatusLineWithoutSession)
{
	type("\x14");
	EXPECT_EQ(echo(), "load: 0.00 not a controlling terminal\r\r\n");
	tp->t_lflag |= NOKERNINFO;
	type("\x14");
	EXPECT_EQ(echo(), "");
}

TEST_F(Tty, TermiosRequests)
{
	struct termios t = tp->t_termios;
	// Both speeds 0 on a line whose output speed is 0.
	tp->t_ospeed = 0;
	t.c_ispeed = t.c_ospeed = 0;
	EXPECT_EQ(ttioctl(tp, TIOCSETA, &t, FREAD | FWRITE), EINVAL);
	tp->t_ospeed = 9600;

	// The ignore flag keeps the control word and speeds.
	t = tp->t_termios;
	t.c_cflag = CIGNORE | CS7;
	t.c_ispeed = t.c_ospeed = 300;
	t.c_lflag &= ~ECHO;
	t.c_cc[VINTR] = 'x';
	ASSERT_EQ(ttioctl(tp, TIOCSETA, &t, FREAD | FWRITE), 0);
	EXPECT_EQ(tp->t_cflag, (tcflag_t)(CS8 | CREAD | HUPCL));
	EXPECT_EQ(tp->t_ospeed, 9600u);
	EXPECT_EQ(tp->t_lflag & ECHO, 0u);
	EXPECT_EQ(tp->t_cc[VINTR], 'x');

	// Leaving canonical mode hands pending lines to raw input, in order.
	type("ab\rcd");
	t = tp->t_termios;
	t.c_lflag &= ~ICANON;
	ASSERT_EQ(ttioctl(tp, TIOCSETA, &t, FREAD | FWRITE), 0);
	EXPECT_EQ(text(&tp->t_rawq), "ab\ncd");
	EXPECT_EQ(tp->t_canq.c_cc, 0);
	// Back to canonical: the raw input is processed again first.
	t.c_lflag |= ICANON;
	ASSERT_EQ(ttioctl(tp, TIOCSETA, &t, FREAD | FWRITE), 0);
	EXPECT_NE(tp->t_lflag & PENDIN, 0u);
	EXPECT_EQ(ttnread(tp), 3);
	EXPECT_EQ(text(&tp->t_canq), "ab\n");
}

// Leaving canonical mode with a long line pending (a paste) keeps every
// character, behind the lines still waiting: the move through the queue
// of lines must not run out of the pool's spare blocks.
TEST_F(Tty, LeavingCanonicalModeKeepsAPendingPaste)
{
	tp->t_lflag &= ~ECHO;
	for (const char *waiting : {"", "ab\r"}) {
		SCOPED_TRACE(waiting);
		ttyflush(tp, FREAD | FWRITE);
		type(waiting);
		std::string paste(8000, 'p');
		type(paste);
		struct termios t = tp->t_termios;
		t.c_lflag &= ~ICANON;
		ASSERT_EQ(ttioctl(tp, TIOCSETA, &t, FREAD | FWRITE), 0);
		EXPECT_EQ(tp->t_canq.c_cc, 0);
		EXPECT_EQ(text(&tp->t_rawq), (*waiting ? "ab\n" : "") + paste);
		ttyflush(tp, FREAD | FWRITE);
		t.c_lflag |= ICANON;
		ASSERT_EQ(ttioctl(tp, TIOCSETA, &t, FREAD | FWRITE), 0);
		// The queue of lines keeps its own reservation afterwards.
		EXPECT_EQ(tp->t_canq.c_cbreserved, (512 + 2 * (CBSIZE - 1)) / CBSIZE);
	}
}

TEST_F(Tty, SimpleControlCommands)
{
	int n = 0;
	type("abc\r");
	ASSERT_EQ(ttioctl(tp, FIONREAD, &n, FREAD), 0);
	EXPECT_EQ(n, 4);
	ASSERT_EQ(ttioctl(tp, TIOCOUTQ, &n, FREAD), 0);
	EXPECT_EQ(n, 5);    // the echo "abc\r\n"
	n = FWRITE;
	ASSERT_EQ(ttioctl(tp, TIOCFLUSH, &n, FREAD), 0);
	EXPECT_EQ(tp->t_outq.c_cc, 0);
	EXPECT_EQ(tp->t_canq.c_cc, 4);
	n = 0;
	ASSERT_EQ(ttioctl(tp, TIOCFLUSH, &n, FREAD), 0);
	EXPECT_EQ(tp->t_canq.c_cc, 0);

	ASSERT_EQ(ttioctl(tp, TIOCSTOP, nullptr, 0), 0);
	EXPECT_NE(tp->t_state & TS_TTSTOP, 0);
	ASSERT_EQ(ttioctl(tp, TIOCSTART, nullptr, 0), 0);
	EXPECT_EQ(tp->t_state & TS_TTSTOP, 0);

	struct winsize ws = {24, 80, 0, 0}, got = {};
	ASSERT_EQ(ttioctl(tp, TIOCSWINSZ, &ws, 0), 0);
	ASSERT_EQ(ttioctl(tp, TIOCGWINSZ, &got, 0), 0);
	EXPECT_EQ(got.ws_col, 80);

	// Not the caller's controlling terminal.
	EXPECT_EQ(ttioctl(tp, TIOCGPGRP, &n, 0), ENOTTY);
	// The foreground group of a controlling terminal without one.
	proc0.p_flag |= P_CONTROLT;
	tp->t_session = &sess;
	ASSERT_EQ(ttioctl(tp, TIOCGPGRP, &n, 0), 0);
	EXPECT_EQ(n, 100000);
	tp->t_session = nullptr;
	proc0.p_flag &= ~P_CONTROLT;

	n = 7;
	EXPECT_EQ(ttioctl(tp, 0x20007400, &n, 0), ENOIOCTL);
}

// The waits, the hang-up and asynchronous switches: settings a caller
// reads back as it set them (seconds, hundredths), the timing ones only
// with privilege; starting output also ends output discard.
TEST_F(Tty, SettingCommands)
{
	int v = 0;
	struct ucred *cr = crget();
	cr->cr_uid = cr->cr_ruid = 1001;
	struct Case {
		u_long set, get;
		int value;
		int *field;
		int stored;   // in ticks
	} cases[] = {
	    {TIOCSDRAINWAIT, TIOCGDRAINWAIT, 7, &tp->t_timeout, 7 * hz},
	    {TIOCMSDTRWAIT, TIOCMGDTRWAIT, 250, &tp->t_dtr_wait, 250 * hz / 100},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.set);
		int before = *c.field;
		curthread->td_ucred = cr;
		v = c.value;
		EXPECT_EQ(ttioctl(tp, c.set, &v, 0), EPERM);
		EXPECT_EQ(*c.field, before);
		curthread->td_ucred = nullptr;
		ASSERT_EQ(ttioctl(tp, c.set, &v, 0), 0);
		EXPECT_EQ(*c.field, c.stored);
		v = -1;
		ASSERT_EQ(ttioctl(tp, c.get, &v, 0), 0);
		EXPECT_EQ(v, c.value);
	}
	crfree(cr);

	tp->t_cflag &= ~HUPCL;
	ASSERT_EQ(ttioctl(tp, TIOCHPCL, nullptr, 0), 0);
	EXPECT_NE(tp->t_cflag & HUPCL, 0u);
	v = 1;
	ASSERT_EQ(ttioctl(tp, FIOASYNC, &v, 0), 0);
	EXPECT_NE(tp->t_state & TS_ASYNC, 0);
	v = 0;
	ASSERT_EQ(ttioctl(tp, FIOASYNC, &v, 0), 0);
	EXPECT_EQ(tp->t_state & TS_ASYNC, 0);
	tp->t_lflag |= FLUSHO;
	ASSERT_EQ(ttioctl(tp, TIOCSTART, nullptr, 0), 0);
	EXPECT_EQ(tp->t_lflag & FLUSHO, 0u);
}

// Carrier loss hangs up a modem line; a local line only when it is a
// console's and the setting asks for it.
TEST_F(Tty, CarrierLoss)
{
	EXPECT_EQ(ttymodem(tp, 0), 0);
	EXPECT_NE(tp->t_state & TS_ZOMBIE, 0);
	EXPECT_EQ(tp->t_state & TS_CONNECTED, 0);
	std::string got;
	EXPECT_EQ(read(got), 0);   // end of file
	// CLOCAL set through termios revives it.
	struct termios t = tp->t_termios;
	t.c_cflag |= CLOCAL;
	ASSERT_EQ(ttioctl(tp, TIOCSETA, &t, 0), 0);
	EXPECT_EQ(tp->t_state & TS_ZOMBIE, 0);
	EXPECT_NE(tp->t_state & TS_CONNECTED, 0);
	EXPECT_EQ(ttymodem(tp, 0), 1);     // local line: stays up
	EXPECT_EQ(tp->t_state & TS_ZOMBIE, 0);
	EXPECT_EQ(ttymodem(tp, 1), 1);
	EXPECT_NE(tp->t_state & TS_CARR_ON, 0);
}

// A background member of the terminal's session: reads fail at once when
// they cannot stop the caller; writes and changing commands only for an
// orphaned group.
TEST_F(Tty, BackgroundAccess)
{
	struct pgrp fg{};
	fg.pg_id = 2;
	fg.pg_session = &sess;
	LIST_INIT(&fg.pg_members);
	tp->t_session = &sess;
	tp->t_pgrp = &fg;
	proc0.p_flag |= P_CONTROLT;
	type("line\r");
	echo();

	struct Case {
		const char *name;
		bool ignore, mask, ppwait;
		int jobc;
		int read_error, write_error, ioctl_error;
	} cases[] = {
	    {"orphaned group", false, false, false, 0, EIO, EIO, EIO},
	    {"SIGTTIN/SIGTTOU ignored", true, false, false, 0, EIO, 0, 0},
	    {"SIGTTIN/SIGTTOU masked", false, true, false, 1, EIO, 0, 0},
	    {"being vforked", false, false, true, 1, EIO, 0, 0},
	};
	tp->t_lflag |= TOSTOP;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		sa.ps_sigignore = {};
		thread0.td_sigmask = {};
		if (c.ignore) {
			SIGADDSET(sa.ps_sigignore, SIGTTIN);
			SIGADDSET(sa.ps_sigignore, SIGTTOU);
		}
		if (c.mask) {
			SIGADDSET(thread0.td_sigmask, SIGTTIN);
			SIGADDSET(thread0.td_sigmask, SIGTTOU);
		}
		if (c.ppwait)
			proc0.p_flag |= P_PPWAIT;
		else
			proc0.p_flag &= ~P_PPWAIT;
		pg.pg_jobc = c.jobc;
		std::string got;
		EXPECT_EQ(read(got), c.read_error);
		EXPECT_EQ(write("x"), c.write_error);
		EXPECT_EQ(ttioctl(tp, TIOCSTOP, nullptr, 0), c.ioctl_error);
		// Reading the modes is no change: never held back.
		struct termios t;
		EXPECT_EQ(ttioctl(tp, TIOCGETA, &t, 0), 0);
		tp->t_state &= ~TS_TTSTOP;
	}
	EXPECT_EQ(text(&tp->t_canq), "line\n");   // nothing was read
	proc0.p_flag &= ~(P_CONTROLT | P_PPWAIT);
	thread0.td_sigmask = {};
	tp->t_session = nullptr;
	tp->t_pgrp = nullptr;
}

TEST_F(Tty, Poll)
{
	static struct cdevsw csw = {};
	csw.d_version = D_VERSION;
	struct cdev dev{};
	dev.si_devsw = &csw;
	dev.si_tty = tp;
	if (!mtx_initialized(&sellock))
		selectinit(nullptr);
	const int both = POLLIN | POLLOUT;
	EXPECT_EQ(ttypoll(&dev, both, curthread), POLLOUT);
	type("ab");
	EXPECT_EQ(ttypoll(&dev, both, curthread), POLLOUT);   // no line yet
	type("\r");
	EXPECT_EQ(ttypoll(&dev, both, curthread), both);
	// Output above low water is not writable.
	std::string fill(tp->t_olowat + 1, 'x');
	ASSERT_EQ(b_to_q(fill.data(), (int)fill.size(), &tp->t_outq), 0);
	EXPECT_EQ(ttypoll(&dev, POLLOUT, curthread), 0);
	tp->t_state |= TS_ZOMBIE;
	EXPECT_EQ(ttypoll(&dev, both, curthread), POLLIN | POLLHUP);
	tp->t_state &= ~TS_ZOMBIE;
	// A poller recorded on either side is woken by its event.
	ttyflush(tp, FREAD | FWRITE);
	EXPECT_EQ(ttypoll(&dev, POLLIN, curthread), 0);
	EXPECT_TRUE(SEL_WAITING(&tp->t_rsel));
	type("x\r");
	EXPECT_FALSE(SEL_WAITING(&tp->t_rsel));
	ttyflush(tp, FREAD | FWRITE);
	fill.push_back('x');
	ASSERT_EQ(b_to_q(fill.data(), (int)fill.size(), &tp->t_outq), 0);
	EXPECT_EQ(ttypoll(&dev, POLLOUT, curthread), 0);
	EXPECT_TRUE(SEL_WAITING(&tp->t_wsel));
	ndflush(&tp->t_outq, 1);
	ttwwakeup(tp);   // still above low water: it sleeps on
	EXPECT_TRUE(SEL_WAITING(&tp->t_wsel));
	ndflush(&tp->t_outq, tp->t_outq.c_cc);
	ttwwakeup(tp);
	EXPECT_FALSE(SEL_WAITING(&tp->t_wsel));
	dev.si_tty = nullptr;
	EXPECT_EQ(ttypoll(&dev, both, curthread), both | POLLHUP);
	mtx_lock(&sellock);
	clear_selinfo_list(curthread);
	mtx_unlock(&sellock);
}

namespace {

// A line driver for the open and close paths: parameters, open and close
// hooks recorded; carrier comes from the modem hook.
struct Line {
	int params = 0, opens = 0, closes = 0;
	int param_error = 0;
	int modem_on = 0, modem_off = 0;
	bool carrier = false;
	speed_t param_ospeed = 0;
};
Line line;

int line_param(struct tty *, struct termios *t)
{
	line.params++;
	line.param_ospeed = t->c_ospeed;
	return line.param_error;
}
int line_open(struct tty *, struct cdev *)
{
	line.opens++;
	return 0;
}
void line_close(struct tty *)
{
	line.closes++;
}
int line_modem(struct tty *, int on, int off)
{
	line.modem_on |= on;
	line.modem_off |= off;
	return line.carrier ? SER_DCD : 0;
}

class TtyDev : public Tty {
protected:
	struct cdevsw csw{};
	struct cdev callin{}, callout{};

	void SetUp() override
	{
		Tty::SetUp();
		tty_close(tp);   // start closed, as a driver's new line is
		line = Line{};
		tp->t_param = line_param;
		tp->t_open = line_open;
		tp->t_close = line_close;
		tp->t_modem = line_modem;
		tp->t_init_in.c_ospeed = 19200;
		tp->t_init_out.c_ospeed = 38400;
		csw.d_version = D_VERSION;
		for (struct cdev *d : {&callin, &callout}) {
			d->si_devsw = &csw;
			d->si_tty = tp;
		}
		callout.si_drv0 = 0x80000000u;
	}
	void TearDown() override
	{
		if (tp->t_state & TS_ISOPEN)
			ttyclose(&callin, FNONBLOCK, 0, curthread);
		tp->t_state = 0;
		tty_open(nullptr, tp);   // what Tty::TearDown closes
		Tty::TearDown();
	}
};

} // namespace

TEST_F(TtyDev, OpenLoadsModesAndWaitsForNothingWhenNonBlocking)
{
	ASSERT_EQ(ttyopen(&callin, FREAD | FWRITE | FNONBLOCK, 0, curthread), 0);
	EXPECT_NE(tp->t_state & TS_ISOPEN, 0);
	EXPECT_EQ(tp->t_state & TS_CONNECTED, 0);   // no carrier yet
	EXPECT_EQ(line.params, 1);
	EXPECT_EQ(line.opens, 1);
	EXPECT_EQ(line.param_ospeed, 19200u);
	EXPECT_EQ(tp->t_ospeed, 19200u);
	EXPECT_EQ(line.modem_on, SER_DTR | SER_RTS);
	EXPECT_EQ(line.modem_off, 0);
	EXPECT_EQ(tp->t_refcnt, 2);   // the creator's and the open one
	EXPECT_EQ(tp->t_timeout, drainwait * hz);
	// Call-out while call-in is open.
	EXPECT_EQ(ttyopen(&callout, FREAD | FNONBLOCK, 0, curthread), EBUSY);
	// A second call-in open enters the discipline again only.
	ASSERT_EQ(ttyopen(&callin, FREAD | FNONBLOCK, 0, curthread), 0);
	EXPECT_EQ(line.opens, 1);
	ASSERT_EQ(ttyclose(&callin, FNONBLOCK, 0, curthread), 0);
	EXPECT_EQ(tp->t_state, 0);
	EXPECT_EQ(line.closes, 1);
	EXPECT_EQ(tp->t_refcnt, 1);
}

TEST_F(TtyDev, CallOutOpenBringsCarrierAndHoldsOffCallIn)
{
	ASSERT_EQ(ttyopen(&callout, FREAD | FWRITE, 0, curthread), 0);
	EXPECT_EQ(tp->t_actout, 1);
	EXPECT_EQ(tp->t_ospeed, 38400u);   // the call-out side's modes
	EXPECT_NE(tp->t_state & TS_CARR_ON, 0);
	EXPECT_NE(tp->t_state & TS_CONNECTED, 0);
	EXPECT_EQ(ttyopen(&callin, FREAD | FNONBLOCK, 0, curthread), EBUSY);
	ASSERT_EQ(ttyclose(&callout, FNONBLOCK, 0, curthread), 0);
	EXPECT_EQ(tp->t_actout, 0);
	// Carrier reported by the modem: a blocking call-in open goes ahead.
	line.carrier = true;
	ASSERT_EQ(ttyopen(&callin, FREAD | FWRITE, 0, curthread), 0);
	EXPECT_NE(tp->t_state & TS_CONNECTED, 0);
	EXPECT_EQ(tp->t_actout, 0);
}

// Hardware that refuses the modes fails the first open: the open hook is
// not called, the line stays closed and the driver's close hook runs.
TEST_F(TtyDev, RefusedModesFailTheOpen)
{
	line.param_error = EINVAL;
	EXPECT_EQ(ttyopen(&callin, FREAD | FNONBLOCK, 0, curthread), EINVAL);
	EXPECT_EQ(line.opens, 0);
	EXPECT_EQ(line.closes, 1);
	EXPECT_EQ(tp->t_state & TS_ISOPEN, 0);
	line.param_error = 0;
}

// A call-in open waiting for the call-out side: it goes ahead when that
// side closes, and fails when the line went away meanwhile, whether or
// not the call-out side is closed (never an open that did not happen
// reported as done, never a sleeper the node's removal would wait for).
TEST_F(TtyDev, CallInOpenWaitsOutTheCallOutSide)
{
	struct Case {
		const char *name;
		bool gone, close_callout;
		int result;
	} cases[] = {
	    {"the call-out side closes", false, true, 0},
	    {"the line goes, then the call-out side closes", true, true, ENXIO},
	    {"the line goes, the call-out side stays", true, false, ENXIO},
	};
	line.carrier = true;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(ttyopen(&callout, FREAD | FWRITE, 0, curthread), 0);
		int result = -1;
		fake::KThread *opener = fake::spawn("opener", 100, [&] {
			result = ttyopen(&callin, FREAD | FWRITE, 0, fake::td(opener));
		});
		fake::run();
		ASSERT_FALSE(fake::done(opener));   // asleep on the call-out side
		if (c.gone)
			ttygone(tp);
		if (c.close_callout)
			ASSERT_EQ(ttyclose(&callout, FNONBLOCK, 0, curthread), 0);
		EXPECT_EQ(fake::run(), 0);
		EXPECT_EQ(result, c.result);
		if (c.gone) {
			EXPECT_EQ(tp->t_state & TS_ISOPEN, c.close_callout ? 0 : TS_ISOPEN);
			EXPECT_NE(tp->t_state & TS_GONE, 0);   // a close keeps it gone
		} else {
			EXPECT_NE(tp->t_state & TS_ISOPEN, 0);
			EXPECT_EQ(tp->t_actout, 0);
		}
		if (tp->t_state & TS_ISOPEN)
			ASSERT_EQ(ttyclose(&callin, FNONBLOCK, 0, curthread), 0);
		if (c.gone)
			EXPECT_EQ(ttyopen(&callin, FREAD | FNONBLOCK, 0, curthread), ENXIO);
		tp->t_state = 0;
	}
}

TEST_F(TtyDev, ExclusiveUseAndGoneLines)
{
	struct ucred *cr = crget();
	cr->cr_uid = cr->cr_ruid = 1001;
	ASSERT_EQ(ttyopen(&callin, FREAD | FNONBLOCK, 0, curthread), 0);
	ASSERT_EQ(ttyioctl(&callin, TIOCEXCL, nullptr, 0, curthread), 0);
	curthread->td_ucred = cr;
	EXPECT_EQ(ttyopen(&callin, FREAD | FNONBLOCK, 0, curthread), EBUSY);
	curthread->td_ucred = nullptr;
	EXPECT_EQ(ttyopen(&callin, FREAD | FNONBLOCK, 0, curthread), 0);
	// A node without a terminal, or one whose record is being freed.
	struct cdev bare{};
	EXPECT_EQ(ttyopen(&bare, FREAD | FNONBLOCK, 0, curthread), ENXIO);
	int refs = tp->t_refcnt;
	tp->t_refcnt = 0;
	EXPECT_EQ(ttyopen(&callin, FREAD | FNONBLOCK, 0, curthread), ENXIO);
	tp->t_refcnt = refs;
	tp->t_state |= TS_GONE;
	EXPECT_EQ(ttyopen(&callin, FREAD | FNONBLOCK, 0, curthread), ENXIO);
	EXPECT_EQ(ttyread(&callin, nullptr, 0), ENODEV);
	tp->t_state &= ~TS_GONE;
	crfree(cr);
}

// The lock termios of the node's side keeps locked bits, characters and
// speeds; the discipline switch refuses the empty slots.
TEST_F(TtyDev, LockTermiosAndDisciplines)
{
	ASSERT_EQ(ttyopen(&callin, FREAD | FNONBLOCK, 0, curthread), 0);
	tp->t_lock_in.c_lflag = ECHO;
	tp->t_lock_in.c_cc[VINTR] = 1;
	tp->t_lock_in.c_ospeed = 1;
	tp->t_lock_in.c_ispeed = 1;
	speed_t ispeed_before = tp->t_ispeed;
	tcflag_t echo_before = tp->t_lflag & ECHO;
	struct termios t = tp->t_termios;
	t.c_lflag ^= ECHO | ECHOE;
	t.c_cc[VINTR] = 'x';
	t.c_cc[VQUIT] = 'y';
	t.c_ospeed = 300;
	t.c_ispeed = 600;
	ASSERT_EQ(ttyioctl(&callin, TIOCSETA, (caddr_t)&t, 0, curthread), 0);
	EXPECT_EQ(tp->t_lflag & ECHO, echo_before);
	EXPECT_NE((tp->t_lflag ^ tp->t_init_in.c_lflag) & ECHOE, 0u);
	EXPECT_EQ(tp->t_cc[VINTR], 3);
	EXPECT_EQ(tp->t_cc[VQUIT], 'y');
	EXPECT_EQ(tp->t_ospeed, 19200u);   // the locked speeds stay
	EXPECT_EQ(tp->t_ispeed, ispeed_before);
	// The call-out side's lock is its own.
	t = tp->t_termios;
	t.c_lflag ^= ECHO;
	ASSERT_EQ(ttyioctl(&callout, TIOCSETA, (caddr_t)&t, 0, curthread), 0);
	EXPECT_NE(tp->t_lflag & ECHO, echo_before);

	int d = 1;   // the empty discipline
	EXPECT_EQ(ttyioctl(&callin, TIOCSETD, (caddr_t)&d, 0, curthread), ENODEV);
	EXPECT_EQ(tp->t_line, 0);
	d = 9;
	EXPECT_EQ(ttyioctl(&callin, TIOCSETD, (caddr_t)&d, 0, curthread), ENXIO);
	d = 2;   // the standard discipline again
	EXPECT_EQ(ttyioctl(&callin, TIOCSETD, (caddr_t)&d, 0, curthread), 0);
	EXPECT_EQ(tp->t_line, 2);
	EXPECT_EQ(ttyioctl(&callin, 0x20007400, nullptr, 0, curthread), ENOTTY);
}

TEST_F(Tty, KqueueFilters)
{
	static struct cdevsw csw = {};
	csw.d_version = D_VERSION;
	struct cdev dev{};
	dev.si_devsw = &csw;
	dev.si_tty = tp;
	struct kqueue kq{};
	mtx_init(&kq.kq_lock, "kqueue", nullptr, MTX_DEF | MTX_DUPOK);
	TAILQ_INIT(&kq.kq_head);
	knlist_init(&kq.kq_sel.si_note, &kq.kq_lock, nullptr, nullptr, nullptr);
	struct knote rk{}, wk{}, bad{};
	rk.kn_kq = wk.kn_kq = bad.kn_kq = &kq;
	rk.kn_filter = EVFILT_READ;
	wk.kn_filter = EVFILT_WRITE;
	bad.kn_filter = EVFILT_VNODE;
	ASSERT_EQ(ttykqfilter(&dev, &rk), 0);
	ASSERT_EQ(ttykqfilter(&dev, &wk), 0);
	EXPECT_EQ(ttykqfilter(&dev, &bad), EINVAL);

	EXPECT_EQ(rk.kn_fop->f_event(&rk, 0), 0);
	type("abc\r");
	EXPECT_EQ(rk.kn_fop->f_event(&rk, 0), 1);
	EXPECT_EQ(rk.kn_data, 4);
	EXPECT_EQ(wk.kn_fop->f_event(&wk, 0), 1);
	EXPECT_EQ(wk.kn_data, 5);   // the echo
	tp->t_state &= ~TS_CONNECTED;
	EXPECT_EQ(wk.kn_fop->f_event(&wk, 0), 0);
	tp->t_state |= TS_ZOMBIE;
	EXPECT_EQ(wk.kn_fop->f_event(&wk, 0), 1);
	EXPECT_EQ(rk.kn_fop->f_event(&rk, 0), 1);
	EXPECT_NE(rk.kn_flags & EV_EOF, 0);
	tp->t_state &= ~TS_ZOMBIE;
	rk.kn_fop->f_detach(&rk);
	wk.kn_fop->f_detach(&wk);
	EXPECT_TRUE(SLIST_EMPTY(&tp->t_rsel.si_note.kl_list));
	EXPECT_TRUE(SLIST_EMPTY(&tp->t_wsel.si_note.kl_list));
	// Input woke the reader's registration.
	EXPECT_NE(rk.kn_status & KN_ACTIVE, 0);
	mtx_destroy(&kq.kq_lock);
}

extern "C" int logoff_console_on_disconnect;

namespace {

// A process of the terminal's foreground group with one thread.
struct Member {
	struct proc p{};
	struct thread td{};
	Member(struct pgrp *pg, struct sigacts *sa, pid_t pid, const char *comm)
	{
		mtx_init(&p.p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
		TAILQ_INIT(&p.p_threads);
		TAILQ_INIT(&p.p_ksegrps);
		td.td_proc = &p;
		TAILQ_INSERT_HEAD(&p.p_threads, &td, td_plist);
		p.p_sigacts = sa;
		p.p_flag = P_CONTROLT;
		p.p_stat = PRS_NORMAL;
		p.p_pid = pid;
		p.p_pgrp = pg;
		strlcpy(p.p_comm, comm, sizeof(p.p_comm));
		LIST_INSERT_HEAD(&pg->pg_members, &p, p_pglist);
	}
	~Member() { LIST_REMOVE(&p, p_pglist); }
	bool got(int sig)
	{
		bool r = SIGISMEMBER(td.td_siglist, sig) || SIGISMEMBER(p.p_siglist, sig);
		SIGDELSET(td.td_siglist, sig);
		SIGDELSET(p.p_siglist, sig);
		return r;
	}
};

} // namespace

// The signal characters: each signals the foreground group's members
// that have the terminal as their controlling terminal; interrupt and quit
// flush both ways, suspend only input, neither with NOFLSH.
TEST_F(Tty, SignalCharacters)
{
	for (int sig : {SIGINT, SIGQUIT, SIGTSTP, SIGINFO})
		SIGADDSET(sa.ps_sigcatch, sig);
	Member fg(&pg, &sa, 47, "fg");
	Member other(&pg, &sa, 48, "noctty");
	other.p.p_flag = 0;
	tp->t_pgrp = &pg;
	struct Case {
		const char *name;
		int c;
		tcflag_t lset;
		int sig;
		std::string raw, out;
	} cases[] = {
	    {"interrupt", 0x03, 0, SIGINT, "", "^C"},
	    {"quit", 0x1c, 0, SIGQUIT, "", "^\\"},
	    {"suspend", 0x1a, 0, SIGTSTP, "", "ab^Z"},
	    {"interrupt without flushing", 0x03, NOFLSH, SIGINT, "ab", "ab^C"},
	    {"suspend without flushing", 0x1a, NOFLSH, SIGTSTP, "ab", "ab^Z"},
	    {"status", 0x14, NOKERNINFO, SIGINFO, "ab", "ab"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ttyflush(tp, FREAD | FWRITE);
		tp->t_lflag |= c.lset;
		type("ab");
		ttyinput(c.c, tp);
		tp->t_lflag &= ~c.lset;
		EXPECT_EQ(text(&tp->t_rawq), c.raw);
		EXPECT_EQ(echo(), c.out);
		for (int sig : {SIGINT, SIGQUIT, SIGTSTP, SIGINFO}) {
			EXPECT_EQ(fg.got(sig), sig == c.sig) << sig;
			EXPECT_FALSE(other.got(sig)) << sig;
		}
	}
	tp->t_pgrp = nullptr;
}

// Characters received with a break, a parity or a framing error: ignored,
// turned into an interrupt, marked with 0377 0, read as a NUL or as they
// are, as the input modes say.
TEST_F(Tty, ReceivedErrors)
{
	SIGADDSET(sa.ps_sigcatch, SIGINT);
	Member fg(&pg, &sa, 45, "fg");
	Member other(&pg, &sa, 46, "noctty");
	other.p.p_flag = 0;   // no controlling terminal: not signalled
	tp->t_pgrp = &pg;
	const int Q = TTY_QUOTE;
	struct Case {
		const char *name;
		tcflag_t iflag;
		int c;
		std::vector<int> raw;   // after "ab"
		bool sigint;
	} cases[] = {
	    {"break ignored", IGNBRK | BRKINT | PARMRK, 'x' | TTY_BI, {'a', 'b'}, false},
	    {"break interrupts", BRKINT | PARMRK, 'x' | TTY_BI, {}, true},
	    {"break marked", PARMRK, 'x' | TTY_BI, {'a', 'b', 0xff | Q, Q, 'x' | Q}, false},
	    {"break read as its character", 0, 'x' | TTY_BI, {'a', 'b', 'x'}, false},
	    {"parity error ignored", INPCK | IGNPAR | PARMRK, 'x' | TTY_PE, {'a', 'b'}, false},
	    {"parity error marked", INPCK | PARMRK, 'x' | TTY_PE, {'a', 'b', 0xff | Q, Q, 'x' | Q}, false},
	    {"parity error read as NUL", INPCK, 'x' | TTY_PE, {'a', 'b', 0}, false},
	    {"parity not checked", IGNPAR | PARMRK, 'x' | TTY_PE, {'a', 'b', 'x'}, false},
	    {"framing error read as NUL", 0, 'x' | TTY_FE, {'a', 'b', 0}, false},
	    {"framing error ignored", IGNPAR, 'x' | TTY_FE, {'a', 'b'}, false},
	    {"framing error marked", PARMRK, 'x' | TTY_FE, {'a', 'b', 0xff | Q, Q, 'x' | Q}, false},
	    {"a received 0377 doubled", PARMRK, 0xff, {'a', 'b', 0xff | Q, 0xff}, false},
	    {"a received 0377 stripped", PARMRK | ISTRIP, 0xff, {'a', 'b', 0x7f}, false},
	    {"a received 0377 alone when nothing is marked", PARMRK | IGNBRK | IGNPAR, 0xff,
	     {'a', 'b', 0xff}, false},
	};
	tp->t_lflag &= ~(ECHO | ICANON);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ttyflush(tp, FREAD | FWRITE);
		tp->t_iflag = c.iflag;
		type("ab");
		echo();
		ttyinput(c.c, tp);
		EXPECT_EQ(peek(&tp->t_rawq), c.raw);
		EXPECT_EQ(fg.got(SIGINT), c.sigint);
		EXPECT_FALSE(other.got(SIGINT));
	}
	// A mark needs room for its three characters below the limit.
	tp->t_iflag = PARMRK | IMAXBEL;
	clist_alloc_cblocks(&tp->t_rawq, TTYHOG + 512, TTYHOG + 512);
	for (int queued : {TTYHOG - 3, TTYHOG - 2}) {
		SCOPED_TRACE(queued);
		ttyflush(tp, FREAD | FWRITE);
		type(std::string(queued, 'a'));
		ttyinput('x' | TTY_PE | TTY_FE, tp);
		bool fits = queued == TTYHOG - 3;
		EXPECT_EQ(tp->t_rawq.c_cc, fits ? TTYHOG : queued);
		EXPECT_EQ(echo(), fits ? "" : "\a");
	}
	ttyflush(tp, FREAD | FWRITE);
	clist_alloc_cblocks(&tp->t_rawq, TTYHOG, 512);
	tp->t_pgrp = nullptr;
}

TEST_F(Tty, StatusLineOfAWaitingShell)
{
	SIGADDSET(sa.ps_sigcatch, SIGINFO);
	Member sh(&pg, &sa, 42, "sh");
	static char chan;
	sh.td.td_state = TDS_INHIBITED;
	sh.td.td_inhibitors = TDI_SLEEPING;
	sh.td.td_wchan = &chan;
	sh.td.td_wmesg = "ttyin";
	tp->t_session = &sess;
	tp->t_pgrp = &pg;
	type("\x14");
	EXPECT_EQ(echo(), "load: 0.00  cmd: sh 42 [ttyin] 0.00u 0.00s 0% 0k\r\r\n");
	EXPECT_TRUE(sh.got(SIGINFO));
	EXPECT_EQ(tp->t_rocount, 0);
	tp->t_pgrp = nullptr;
	type("\x14");
	EXPECT_EQ(echo(), "load: 0.00 no foreground process group\r\r\n");
	tp->t_session = nullptr;
}

extern "C" int proc_compare(struct proc *p1, struct proc *p2);

// The status line's choice between two members of the foreground group:
// running beats not running, then more recent processor use, then the
// higher pid; among the others a zombie loses.
TEST_F(Tty, StatusLineChoosesTheBusiestMember)
{
	struct Side {
		int state;      // thread state
		u_int estcpu;
		int stat;       // process state
		pid_t pid;
	};
	struct Row {
		Side pick, cand;
		int keep_cand;
	} rows[] = {
	    {{TDS_RUNNING, 0, PRS_NORMAL, 10}, {TDS_INHIBITED, 0, PRS_NORMAL, 20}, 0},
	    {{TDS_INHIBITED, 0, PRS_NORMAL, 20}, {TDS_RUNQ, 0, PRS_NORMAL, 10}, 1},
	    {{TDS_RUNNING, 5, PRS_NORMAL, 10}, {TDS_RUNQ, 3, PRS_NORMAL, 20}, 0},
	    {{TDS_RUNNING, 3, PRS_NORMAL, 20}, {TDS_RUNQ, 5, PRS_NORMAL, 10}, 1},
	    {{TDS_RUNNING, 4, PRS_NORMAL, 10}, {TDS_RUNNING, 4, PRS_NORMAL, 20}, 1},
	    {{TDS_RUNNING, 4, PRS_NORMAL, 20}, {TDS_RUNNING, 4, PRS_NORMAL, 10}, 0},
	    {{TDS_INHIBITED, 0, PRS_ZOMBIE, 20}, {TDS_INHIBITED, 0, PRS_NORMAL, 10}, 1},
	    {{TDS_INHIBITED, 0, PRS_NORMAL, 10}, {TDS_INHIBITED, 0, PRS_ZOMBIE, 20}, 0},
	    {{TDS_INHIBITED, 0, PRS_NORMAL, 10}, {TDS_INHIBITED, 0, PRS_NORMAL, 20}, 1},
	    {{TDS_INHIBITED, 0, PRS_NORMAL, 20}, {TDS_INHIBITED, 0, PRS_NORMAL, 10}, 0},
	};
	for (const Row &r : rows) {
		Member a(&pg, &sa, r.pick.pid, "a"), b(&pg, &sa, r.cand.pid, "b");
		struct ksegrp ka {}, kb {};
		Member *m[2] = {&a, &b};
		struct ksegrp *k[2] = {&ka, &kb};
		const Side *side[2] = {&r.pick, &r.cand};
		for (int i = 0; i < 2; i++) {
			m[i]->td.td_state = side[i]->state;
			m[i]->p.p_stat = side[i]->stat;
			k[i]->kg_estcpu = side[i]->estcpu;
			TAILQ_INSERT_HEAD(&m[i]->p.p_ksegrps, k[i], kg_ksegrp);
		}
		EXPECT_EQ(proc_compare(&a.p, &b.p), r.keep_cand)
		    << r.pick.pid << " vs " << r.cand.pid;
		mtx_destroy(&a.p.p_mtx);
		mtx_destroy(&b.p.p_mtx);
	}
	Member c(&pg, &sa, 30, "c");
	EXPECT_EQ(proc_compare(nullptr, &c.p), 1);  // the first member against none
	mtx_destroy(&c.p.p_mtx);
}

TEST_F(Tty, ControllingTerminalCommands)
{
	SIGADDSET(sa.ps_sigcatch, SIGWINCH);
	Member fg(&pg, &sa, 43, "fg");
	tp->t_session = &sess;
	tp->t_pgrp = &pg;
	struct winsize ws = {24, 80, 0, 0};
	ASSERT_EQ(ttioctl(tp, TIOCSWINSZ, &ws, 0), 0);
	EXPECT_TRUE(fg.got(SIGWINCH));
	ASSERT_EQ(ttioctl(tp, TIOCSWINSZ, &ws, 0), 0);   // unchanged
	EXPECT_FALSE(fg.got(SIGWINCH));

	// Simulated input: read access or privilege, and the caller's own
	// controlling terminal or privilege.
	struct ucred *cr = crget();
	cr->cr_uid = cr->cr_ruid = 1001;
	curthread->td_ucred = cr;
	u_char c = 'z';
	EXPECT_EQ(ttioctl(tp, TIOCSTI, &c, FWRITE), EPERM);
	EXPECT_EQ(ttioctl(tp, TIOCSTI, &c, FREAD), EACCES);
	proc0.p_flag |= P_CONTROLT;
	EXPECT_EQ(ttioctl(tp, TIOCSTI, &c, FREAD), 0);
	EXPECT_EQ(text(&tp->t_rawq), "z");
	// Making it the controlling terminal needs a session leader.
	sess.s_leader = nullptr;
	EXPECT_EQ(ttioctl(tp, TIOCSCTTY, nullptr, 0), EPERM);
	sess.s_leader = &proc0;
	EXPECT_EQ(ttioctl(tp, TIOCSCTTY, nullptr, 0), 0);
	EXPECT_EQ(sess.s_ttyp, tp);
	int refs = tp->t_refcnt;
	EXPECT_EQ(ttioctl(tp, TIOCSCTTY, nullptr, 0), 0);   // again: one reference
	EXPECT_EQ(tp->t_refcnt, refs);
	curthread->td_ucred = nullptr;
	crfree(cr);
	sess.s_ttyp = nullptr;
	ttyrel(tp);
	sess.s_leader = nullptr;
	proc0.p_flag &= ~P_CONTROLT;
	tp->t_session = nullptr;
	tp->t_pgrp = nullptr;
}

// A local console line hangs up its session on carrier loss only when
// the setting asks for it.
TEST_F(Tty, CarrierLossOnAConsoleLine)
{
	SIGADDSET(sa.ps_sigcatch, SIGHUP);
	Member leader(&pg, &sa, 44, "login");
	sess.s_leader = &leader.p;
	tp->t_session = &sess;
	struct cdev dev{};
	char name[] = "ttyd0";
	dev.si_name = name;
	tp->t_dev = &dev;
	tp->t_cflag |= CLOCAL;
	for (int setting : {0, 1}) {
		SCOPED_TRACE(setting);
		logoff_console_on_disconnect = setting;
		tp->t_state |= TS_CONNECTED | TS_CARR_ON;
		tp->t_state &= ~TS_ZOMBIE;
		EXPECT_EQ(ttymodem(tp, 0), setting ? 0 : 1);
		EXPECT_EQ((tp->t_state & TS_ZOMBIE) != 0, setting != 0);
		EXPECT_EQ(leader.got(SIGHUP), setting != 0);
	}
	logoff_console_on_disconnect = 0;
	tp->t_state &= ~TS_ZOMBIE;
	tp->t_dev = nullptr;
	tp->t_session = nullptr;
	sess.s_leader = nullptr;
}
