// Terminal modes as a program sets them with termios requests, on a
// pseudo-terminal pair: the controller types, the terminal's reader gets
// the line discipline's result and the controller sees its echo. Input
// mappings and editing in each mode, output processing, flow control in
// both directions, the discard character and the control commands that
// flush, count and simulate.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <unistd.h>

#include "t.h"

struct termios {
	unsigned int c_iflag, c_oflag, c_cflag, c_lflag;
	unsigned char c_cc[20];
	unsigned int c_ispeed, c_ospeed;
};
_Static_assert(sizeof(struct termios) == 44, "termios layout");

#define TIOCGETA 0x402c7413UL
#define TIOCSETA 0x802c7414UL
#define TIOCSETAW 0x802c7415UL
#define TIOCSETAF 0x802c7416UL
#define TIOCOUTQ 0x40047473UL
#define TIOCFLUSH 0x80047410UL
#define TIOCSTOP 0x2000746fUL
#define TIOCSTART 0x2000746eUL
#define FIONREAD 0x4004667fUL
#define TIOCSCTTY 0x20007461UL
#define TIOCSWINSZ 0x80087467UL

// Input word.
#define IGNBRK 0x1
#define IGNPAR 0x4
#define PARMRK 0x8
#define ISTRIP 0x20
#define INLCR 0x40
#define IGNCR 0x80
#define ICRNL 0x100
#define IXON 0x200
#define IXOFF 0x400
#define IXANY 0x800
// Output word.
#define OPOST 0x1
#define ONLCR 0x2
#define OXTABS 0x4
#define ONOEOT 0x8
#define OCRNL 0x10
#define ONOCR 0x20
#define ONLRET 0x40
// Local word.
#define ECHOKE 0x1
#define ECHOE 0x2
#define ECHOK 0x4
#define ECHO 0x8
#define ECHONL 0x10
#define ECHOPRT 0x20
#define ECHOCTL 0x40
#define ISIG 0x80
#define ICANON 0x100
#define ALTWERASE 0x200
#define IEXTEN 0x400
#define NOFLSH 0x80000000u
// Control characters.
#define VEOF 0
#define VEOL 1
#define VEOL2 2
#define VERASE 3
#define VWERASE 4
#define VKILL 5
#define VLNEXT 14
#define VSTART 12
#define VSTOP 13
#define VMIN 16
#define VTIME 17

static int ctl = -1, term = -1;

// A pair of its own for each row (names of the "r", "s" and "P" rows of
// pairs, which no other program uses), both sides non-blocking so that
// "nothing there" reads as EAGAIN at once.
static void pair(char row, int unit)
{
	char c[16], t[16];
	snprintf(c, sizeof(c), "/dev/pty%c%c", row, "0123456789abcdefghijklmnopqrstuv"[unit]);
	snprintf(t, sizeof(t), "/dev/tty%c%c", row, "0123456789abcdefghijklmnopqrstuv"[unit]);
	ctl = open(c, O_RDWR | O_NONBLOCK);
	T_REQUIRE(ctl >= 0);
	term = open(t, O_RDWR | O_NONBLOCK);
	T_REQUIRE(term >= 0);
}

static void unpair(void)
{
	close(term);
	close(ctl);
}

// What is there to read now on fd (nothing: an empty string).
static int take(int fd, char *buf, int size)
{
	int got = 0;
	for (;;) {
		ssize_t n = read(fd, buf + got, (size_t)(size - 1 - got));
		if (n <= 0)
			break;
		got += (int)n;
	}
	buf[got] = '\0';
	return got;
}

static void settle(void)
{
	struct timespec ts = {0, 20 * 1000000};
	nanosleep(&ts, NULL);
}

// Shows control characters of a result in a failure message.
static const char *shown(const char *s, int n)
{
	static char out[4][256];
	static int which;
	char *o = out[which++ & 3];
	int k = 0;
	for (int i = 0; i < n && k < 240; i++) {
		unsigned char c = (unsigned char)s[i];
		if (c >= 32 && c < 127 && c != '\\')
			o[k++] = (char)c;
		else
			k += snprintf(o + k, 256 - (size_t)k, "\\%03o", c);
	}
	o[k] = '\0';
	return o;
}

// The modes of a row: bits to clear and set in the four words, and up to
// two control characters replaced (index 0xff: none).
struct modes {
	unsigned int iclr, iset, oclr, oset, lclr, lset;
	unsigned char cc1, v1, cc2, v2;
};

static void apply(const struct modes *m)
{
	struct termios t;
	T_REQUIRE(ioctl(term, TIOCGETA, &t) == 0);
	t.c_iflag = (t.c_iflag & ~m->iclr) | m->iset;
	t.c_oflag = (t.c_oflag & ~m->oclr) | m->oset;
	t.c_lflag = (t.c_lflag & ~m->lclr) | m->lset;
	if (m->cc1 != 0xff)
		t.c_cc[m->cc1] = m->v1;
	if (m->cc2 != 0xff)
		t.c_cc[m->cc2] = m->v2;
	T_REQUIRE(ioctl(term, TIOCSETA, &t) == 0);
}

#define NOCC 0xff, 0, 0xff, 0
// Typed bytes and their count (some are NULs or high bytes).
#define T(s) s, (int)sizeof(s) - 1

// Typed input in one mode (from the default modes of a new terminal:
// echo, canonical, ICRNL, IXON, IXANY, ONLCR): what the terminal's reader
// gets, in as many reads as it takes, and the echo.
static void case_input(void)
{
	static const struct {
		const char *name;
		struct modes m;
		const char *typed;
		int ntyped;
		const char *reads, *echo;
	} rows[] = {
	    {"defaults", {0, 0, 0, 0, 0, 0, NOCC}, T("ab\r"), "ab\n", "ab\r\n"},
	    {"istrip", {0, ISTRIP, 0, 0, 0, 0, NOCC}, T("\xe9\xb1\n"), "i1\n", "i1\r\n"},
	    {"eight_bit", {0, 0, 0, 0, 0, 0, NOCC}, T("\xe9\n"), "\xe9\n", "\xe9\r\n"},
	    // The newline becomes a return (echoed as one control character),
	    // the return a newline: one line.
	    {"inlcr", {0, INLCR, 0, 0, 0, 0, NOCC}, T("a\nb\r"), "a\rb\n", "a^Mb\r\n"},
	    {"igncr", {0, IGNCR, 0, 0, 0, 0, NOCC}, T("a\rb\n"), "ab\n", "ab\r\n"},
	    {"no_icrnl", {ICRNL, 0, 0, 0, 0, 0, NOCC}, T("a\rb\n"), "a\rb\n", "a^Mb\r\n"},
	    {"no_echo", {0, 0, 0, 0, ECHO, 0, NOCC}, T("ab\n"), "ab\n", ""},
	    {"echonl", {0, 0, 0, 0, ECHO, ECHONL, NOCC}, T("ab\n"), "ab\n", "\r\n"},
	    {"echoctl", {0, 0, 0, 0, 0, 0, NOCC}, T("a\x05\x7f\n"), "a\n", "a^E\b \b\b \b\r\n"},
	    {"no_echoctl", {0, 0, 0, 0, ECHOCTL, 0, NOCC}, T("a\x05\x7f\n"), "a\n", "a\x05\r\n"},
	    // Kill: rubbed out on a display; echoed and a new line on paper.
	    {"kill_echoke", {0, 0, 0, 0, 0, 0, NOCC}, T("ab\x15" "c\n"), "c\n", "ab\b \b\b \bc\r\n"},
	    {"kill_echok", {0, 0, 0, 0, ECHOKE, ECHOK, NOCC}, T("ab\x15" "c\n"), "c\n",
	     "ab^U\r\nc\r\n"},
	    {"kill_plain", {0, 0, 0, 0, ECHOKE | ECHOK, 0, NOCC}, T("ab\x15" "c\n"), "c\n", "ab^Uc\r\n"},
	    // Erase on paper: the erased characters between "\" and "/".
	    {"echoprt", {0, 0, 0, 0, ECHOE, ECHOPRT, NOCC}, T("abc\x7f\x7f" "d\n"), "ad\n",
	     "abc\\cb/d\r\n"},
	    {"erase_plain", {0, 0, 0, 0, ECHOE, 0, NOCC}, T("ab\x7f" "c\n"), "ac\n", "ab^?c\r\n"},
	    // Word erase: the whole word, or with ALTWERASE the last run of
	    // one kind.
	    {"werase", {0, 0, 0, 0, 0, 0, NOCC}, T("x foo.bar \x17" "y\n"), "x y\n",
	     "x foo.bar \b \b\b \b\b \b\b \b\b \b\b \b\b \b\b \by\r\n"},
	    {"altwerase", {0, 0, 0, 0, 0, ALTWERASE, NOCC}, T("x foo.bar\x17" "y\n"), "x foo.y\n",
	     "x foo.bar\b \b\b \b\b \by\r\n"},
	    {"erase_char", {0, 0, 0, 0, 0, 0, VERASE, '#', 0xff, 0}, T("ab#c\n"), "ac\n",
	     "ab\b \bc\r\n"},
	    // Backspace still erases when the erase character is delete.
	    {"backspace", {0, 0, 0, 0, 0, 0, NOCC}, T("ab\bc\n"), "ac\n", "ab\b \bc\r\n"},
	    {"lnext", {0, 0, 0, 0, 0, 0, NOCC}, T("a\x16\x7f" "b\n"), "a\x7f" "b\n",
	     "a^\b^?b\r\n"},
	    {"lnext_newline", {0, 0, 0, 0, 0, 0, NOCC}, T("a\x16\nb\n"), "a\nb\n", "a^\b^Jb\r\n"},
	    // More line ends: each ends a read.
	    {"veol", {0, 0, 0, 0, 0, 0, VEOL, ';', 0xff, 0}, T("ab;cd\n"), "ab;|cd\n",
	     "ab;cd\r\n"},
	    {"veol2", {0, 0, 0, 0, 0, 0, VEOL2, '%', 0xff, 0}, T("a%b\n"), "a%|b\n", "a%b\r\n"},
	    {"veol2_no_iexten", {0, 0, 0, 0, IEXTEN, 0, VEOL2, '%', 0xff, 0}, T("a%b\n"), "a%b\n",
	     "a%b\r\n"},
	    // End of file: the line so far without it; the echo backs over it.
	    {"eof", {0, 0, 0, 0, 0, 0, NOCC}, T("ab\x04" "c\n"), "ab|c\n", "ab^D\b\bc\r\n"},
	    {"eof_char", {0, 0, 0, 0, 0, 0, VEOF, '!', 0xff, 0}, T("ab!\x04\n"), "ab|\x04\n",
	     "ab!\b^D\r\n"},
	    // Non-canonical: characters as they come, none of them special
	    // for editing; under PARMRK a 0377 comes doubled, so that it never
	    // reads as the start of a mark.
	    {"raw", {ICRNL, 0, 0, 0, ICANON | ECHO, 0, VMIN, 1, VTIME, 0}, T("a\x7f\x15\r"),
	     "a\x7f\x15\r", ""},
	    {"parmrk_ff", {ICRNL | ISTRIP, PARMRK, 0, 0, ICANON | ECHO, 0, VMIN, 1, VTIME, 0},
	     T("\xff" "a"), "\xff\xff" "a", ""},
	    {"parmrk_ignbrk", {ICRNL, PARMRK | IGNBRK, 0, 0, ICANON | ECHO, 0, VMIN, 1, VTIME, 0},
	     T("\xff"), "\xff\xff", ""},
	    // Nothing is marked when breaks and parity errors are both ignored.
	    {"parmrk_nothing_marked", {ICRNL, PARMRK | IGNBRK | IGNPAR, 0, 0, ICANON | ECHO, 0, VMIN, 1, VTIME, 0},
	     T("\xff"), "\xff", ""},
	};
	for (int i = 0; i < T_COUNT(rows); i++) {
		pair('r', i);
		apply(&rows[i].m);
		T_REQUIRE(write(ctl, rows[i].typed, (size_t)rows[i].ntyped) == rows[i].ntyped);
		settle();
		// The reads, joined by "|".
		char got[256], part[128];
		int k = 0;
		for (int first = 1;; first = 0) {
			ssize_t n = read(term, part, sizeof(part));
			if (n < 0)
				break;
			if (!first)
				got[k++] = '|';
			memcpy(got + k, part, (size_t)n);
			k += (int)n;
		}
		got[k] = '\0';
		CHECKF(k == (int)strlen(rows[i].reads) && memcmp(got, rows[i].reads, (size_t)k) == 0,
		       "%s: read \"%s\", not \"%s\"", rows[i].name, shown(got, k),
		       shown(rows[i].reads, (int)strlen(rows[i].reads)));
		char echo[256];
		int e = take(ctl, echo, sizeof(echo));
		int want = (int)strlen(rows[i].echo);
		CHECKF(e == want && memcmp(echo, rows[i].echo, (size_t)e) == 0,
		       "%s: echo \"%s\", not \"%s\"", rows[i].name, shown(echo, e),
		       shown(rows[i].echo, want));
		unpair();
	}
}

// Output processing: what the controller reads of a write to the terminal.
static void case_output(void)
{
	static const struct {
		const char *name;
		unsigned int oclr, oset;
		const char *written, *seen;
	} rows[] = {
	    {"onlcr", 0, 0, "a\nb\n", "a\r\nb\r\n"},
	    {"no_opost", OPOST, 0, "a\nb\t\x04", "a\nb\t\x04"},
	    {"no_onlcr", ONLCR, 0, "a\nb", "a\nb"},
	    {"oxtabs", 0, OXTABS, "a\tbcdefghi\tj", "a       bcdefghi        j"},
	    // The column after a newline: 0 only with the mapping or ONLRET.
	    {"tab_after_newline", ONLCR, OXTABS, "ab\n\tc", "ab\n      c"},
	    {"onlret", ONLCR, OXTABS | ONLRET, "ab\n\tc", "ab\n        c"},
	    {"tab_after_return", 0, OXTABS, "abc\r\td", "abc\r        d"},
	    {"tab_after_backspace", 0, OXTABS, "abc\b\td", "abc\b      d"},
	    {"onoeot", 0, ONOEOT, "a\x04" "b", "ab"},
	    {"ocrnl", 0, OCRNL, "a\rb", "a\nb"},
	    {"onocr", 0, ONOCR, "\rab\r\r", "ab\r"},
	};
	for (int i = 0; i < T_COUNT(rows); i++) {
		pair('s', i);
		apply(&(struct modes){0, 0, rows[i].oclr, rows[i].oset, 0, 0, NOCC});
		int n = (int)strlen(rows[i].written);
		CHECK_EQ(write(term, rows[i].written, (size_t)n), n);
		char got[256];
		int k = take(ctl, got, sizeof(got));
		int want = (int)strlen(rows[i].seen);
		CHECKF(k == want && memcmp(got, rows[i].seen, (size_t)k) == 0,
		       "%s: \"%s\", not \"%s\"", rows[i].name, shown(got, k), shown(rows[i].seen, want));
		unpair();
	}
}

static int readable(int fd)
{
	int n = -1;
	T_REQUIRE(ioctl(fd, FIONREAD, &n) == 0);
	return n;
}

// The stop and start characters hold and release the terminal's output;
// with IXANY any character releases it, without it only the start one.
static void case_output_flow(void)
{
	char buf[64];
	pair('P', 0);
	apply(&(struct modes){0, 0, 0, 0, ECHO, 0, NOCC});
	CHECK_EQ(write(ctl, "\x13", 1), 1);
	CHECK_EQ(write(term, "held", 4), 4);
	CHECK_EQ(take(ctl, buf, sizeof(buf)), 0);
	CHECK_EQ(write(ctl, "x", 1), 1); // IXANY: any character
	CHECK_EQ(take(ctl, buf, sizeof(buf)), 4);
	CHECK(memcmp(buf, "held", 4) == 0);
	unpair();

	pair('P', 1);
	apply(&(struct modes){IXANY, 0, 0, 0, ECHO, 0, NOCC});
	CHECK_EQ(write(ctl, "\x13", 1), 1);
	CHECK_EQ(write(term, "held", 4), 4);
	CHECK_EQ(write(ctl, "x\x13", 2), 2); // neither restarts it
	CHECK_EQ(take(ctl, buf, sizeof(buf)), 0);
	CHECK_EQ(write(ctl, "\x11", 1), 1);
	CHECK_EQ(take(ctl, buf, sizeof(buf)), 4);
	// The stop and start characters are not input; the rest is.
	CHECK_EQ(readable(term), 0);
	CHECK_EQ(write(ctl, "\n", 1), 1);
	CHECK_EQ(read(term, buf, sizeof(buf)), 2);
	CHECK(memcmp(buf, "x\n", 2) == 0);
	// TIOCSTOP and TIOCSTART do the same from the program's side.
	CHECK_OK(ioctl(term, TIOCSTOP, 0));
	CHECK_EQ(write(term, "later", 5), 5);
	CHECK_EQ(take(ctl, buf, sizeof(buf)), 0);
	CHECK_OK(ioctl(term, TIOCSTART, 0));
	CHECK_EQ(take(ctl, buf, sizeof(buf)), 5);
	unpair();

	// Without IXON both are ordinary characters.
	pair('P', 2);
	apply(&(struct modes){IXON, 0, 0, 0, ECHO | ICANON, 0, VMIN, 1, VTIME, 0});
	CHECK_EQ(write(ctl, "\x13" "a\x11", 3), 3);
	CHECK_EQ(write(term, "out", 3), 3);
	CHECK_EQ(take(ctl, buf, sizeof(buf)), 3);
	CHECK_EQ(take(term, buf, sizeof(buf)), 3);
	CHECK(memcmp(buf, "\x13" "a\x11", 3) == 0);
	unpair();

	// Equal start and stop characters toggle.
	pair('P', 3);
	apply(&(struct modes){IXANY, 0, 0, 0, ECHO, 0, VSTART, 'S' & 037, 0xff, 0});
	CHECK_EQ(write(ctl, "\x13", 1), 1);
	CHECK_EQ(write(term, "t", 1), 1);
	CHECK_EQ(take(ctl, buf, sizeof(buf)), 0);
	CHECK_EQ(write(ctl, "\x13", 1), 1);
	CHECK_EQ(take(ctl, buf, sizeof(buf)), 1);
	unpair();
}

// A non-blocking writer to a terminal whose output nobody takes: the
// part that fits (past the high-water mark), then EAGAIN; room again once
// the controller has read.
static void case_nonblocking_write(void)
{
	static char big[8192];
	pair('P', 14);
	memset(big, 'w', sizeof(big));
	ssize_t n = write(term, big, sizeof(big));
	// High water at 9600 bits/s: 1296, and up to a chunk of 100 past it.
	CHECKF(n >= 1296 && n < 1296 + 200, "a non-blocking write of 8192 queued %d", (int)n);
	CHECK_ERR(write(term, big, 1), EAGAIN);
	int k = 0;
	for (int i = 0; i < 10; i++)
		k += take(ctl, big, sizeof(big));
	CHECK_EQ(k, n);
	CHECK_EQ(write(term, big, 10), 10);
	unpair();
}

// Input flow control: past the input high-water mark the terminal sends
// its stop character, and its start character once the reader has taken
// the queue down to the low-water mark.
static void case_input_flow(void)
{
	static char big[8192];
	char buf[64];
	pair('P', 4);
	apply(&(struct modes){0, IXOFF, 0, 0, ECHO | ICANON, 0, VMIN, 1, VTIME, 0});
	memset(big, 'i', sizeof(big));
	// The high-water mark of a pseudo-terminal: 7680 characters.
	CHECK_EQ(write(ctl, big, 7000), 7000);
	CHECK_EQ(take(ctl, buf, sizeof(buf)), 0);
	CHECK_EQ(write(ctl, big, 1000), 1000);
	CHECKF(take(ctl, buf, sizeof(buf)) == 1 && buf[0] == 0x13, "no stop character after 8000");
	CHECK_EQ(readable(term), 8000);
	// Down to 7/8 of the mark (6720): the start character.
	CHECK_EQ(read(term, big, 1000), 1000);
	CHECK_EQ(take(ctl, buf, sizeof(buf)), 0);
	CHECK_EQ(read(term, big, 400), 400);
	CHECKF(take(ctl, buf, sizeof(buf)) == 1 && buf[0] == 0x11, "no start character at 6600");
	// Blocked again, then the input thrown away: the sender may go on.
	CHECK_EQ(write(ctl, big, 1100), 1100);
	CHECKF(take(ctl, buf, sizeof(buf)) == 1 && buf[0] == 0x13, "no stop character at 7700");
	int which = 1; // the read side
	CHECK_OK(ioctl(term, TIOCFLUSH, &which));
	CHECK_EQ(readable(term), 0);
	CHECKF(take(ctl, buf, sizeof(buf)) == 1 && buf[0] == 0x11, "no start character after a flush");
	unpair();
}

// The discard character: output thrown away (the writer told it was all
// written) until the next typed character or the character again.
static void case_discard(void)
{
	char buf[64];
	pair('P', 5);
	CHECK_EQ(write(ctl, "\x0f", 1), 1);
	CHECK_EQ(take(ctl, buf, sizeof(buf)), 2);
	CHECK(memcmp(buf, "^O", 2) == 0);
	CHECK_EQ(write(term, "lost", 4), 4);
	CHECK_EQ(take(ctl, buf, sizeof(buf)), 0);
	CHECK_EQ(write(ctl, "k\n", 2), 2); // its echo ends the discard
	CHECK_EQ(write(term, "kept", 4), 4);
	CHECK_EQ(take(ctl, buf, sizeof(buf)), 7);
	CHECK(memcmp(buf, "k\r\nkept", 7) == 0);
	CHECK_EQ(read(term, buf, sizeof(buf)), 2);
	// Twice: the second ends it at once.
	CHECK_EQ(write(ctl, "\x0f\x0f", 2), 2);
	CHECK_EQ(write(term, "on", 2), 2);
	CHECK_EQ(take(ctl, buf, sizeof(buf)), 4);
	CHECK(memcmp(buf, "^Oon", 4) == 0);
	// So does the start character, which is not echoed.
	CHECK_EQ(write(ctl, "\x0f\x11", 2), 2);
	CHECK_EQ(write(term, "go", 2), 2);
	CHECK_EQ(take(ctl, buf, sizeof(buf)), 4);
	CHECK(memcmp(buf, "^Ogo", 4) == 0);
	// Queued output is dropped by it, and a typed line is shown again.
	CHECK_OK(ioctl(term, TIOCSTOP, 0));
	CHECK_EQ(write(term, "queued", 6), 6);
	CHECK_EQ(write(ctl, "ab\x0f", 3), 3);
	CHECK_OK(ioctl(term, TIOCSTART, 0));
	int k = take(ctl, buf, sizeof(buf));
	CHECKF(k == 8 && memcmp(buf, "^O^R\r\nab", 8) == 0, "after the discard: \"%s\"",
	       shown(buf, k));
	unpair();
}

// The signal characters flush the queues, unless NOFLSH.
static void case_signal_flush(void)
{
	char buf[64];
	signal(SIGINT, SIG_IGN);
	for (int noflsh = 0; noflsh < 2; noflsh++) {
		pair('P', 6 + noflsh);
		apply(&(struct modes){0, 0, 0, 0, 0, noflsh ? NOFLSH : 0, NOCC});
		CHECK_EQ(write(ctl, "line\ntyped", 10), 10);
		take(ctl, buf, sizeof(buf)); // the echo
		CHECK_OK(ioctl(term, TIOCSTOP, 0));
		CHECK_EQ(write(term, "out", 3), 3);
		CHECK_EQ(write(ctl, "\x03", 1), 1);
		CHECK_OK(ioctl(term, TIOCSTART, 0));
		CHECKF(readable(term) == (noflsh ? 5 : 0), "noflsh %d: %d readable", noflsh,
		       readable(term));
		// The output went too (and the stop with it); the echo of ^C stays.
		int k = take(ctl, buf, sizeof(buf));
		const char *want = noflsh ? "out^C" : "^C";
		CHECKF(k == (int)strlen(want) && memcmp(buf, want, (size_t)k) == 0,
		       "noflsh %d: \"%s\"", noflsh, shown(buf, k));
		unpair();
	}
}

// The control commands: flushing either queue, the flushing set request,
// the output count and leaving canonical mode with a line half typed.
static void case_control(void)
{
	char buf[64];
	pair('P', 8);
	apply(&(struct modes){0, 0, 0, 0, ECHO, 0, NOCC});
	CHECK_EQ(write(ctl, "one\ntwo", 7), 7);
	CHECK_EQ(readable(term), 4);
	// Output queued and not yet taken by the controller.
	CHECK_OK(ioctl(term, TIOCSTOP, 0));
	CHECK_EQ(write(term, "abc\n", 4), 4);
	int n = -1;
	CHECK_OK(ioctl(term, TIOCOUTQ, &n));
	CHECK_EQ(n, 5);
	int which = 2; // the write side only
	CHECK_OK(ioctl(term, TIOCFLUSH, &which));
	CHECK_OK(ioctl(term, TIOCOUTQ, &n));
	CHECK_EQ(n, 0);
	CHECK_EQ(readable(term), 4);
	// A set request with input flush drops what was typed.
	struct termios t;
	T_REQUIRE(ioctl(term, TIOCGETA, &t) == 0);
	CHECK_OK(ioctl(term, TIOCSETAF, &t));
	CHECK_EQ(readable(term), 0);
	CHECK_EQ(write(ctl, "three\n", 6), 6);
	which = 0; // both
	CHECK_OK(ioctl(term, TIOCFLUSH, &which));
	CHECK_EQ(readable(term), 0);
	// A half-typed line becomes raw input when canonical mode ends, and
	// what follows is read as it comes.
	CHECK_EQ(write(ctl, "half", 4), 4);
	apply(&(struct modes){0, 0, 0, 0, ICANON, 0, VMIN, 1, VTIME, 0});
	CHECK_EQ(readable(term), 4);
	CHECK_EQ(write(ctl, "\x7f", 1), 1);
	CHECK_EQ(take(term, buf, sizeof(buf)), 5);
	CHECK(memcmp(buf, "half\x7f", 5) == 0);
	// Back to canonical: raw input becomes the start of a line again.
	CHECK_EQ(write(ctl, "xy", 2), 2);
	apply(&(struct modes){0, 0, 0, 0, 0, ICANON, NOCC});
	CHECK_EQ(readable(term), 0);
	CHECK_EQ(write(ctl, "\x7fz\n", 3), 3);
	CHECK_EQ(take(term, buf, sizeof(buf)), 3);
	CHECK(memcmp(buf, "xz\n", 3) == 0);
	// What was typed raw is edited as a line before the next character
	// is: its kill character empties the line.
	apply(&(struct modes){0, 0, 0, 0, ICANON, 0, VMIN, 1, VTIME, 0});
	CHECK_EQ(write(ctl, "a\x15", 2), 2);
	apply(&(struct modes){0, 0, 0, 0, 0, ICANON, NOCC});
	CHECK_EQ(write(ctl, "b\n", 2), 2);
	int k = take(term, buf, sizeof(buf));
	CHECKF(k == 2 && memcmp(buf, "b\n", 2) == 0, "read \"%s\"", shown(buf, k));
	unpair();
}

// The old terminal interface, its records typed from their layouts.
struct sgttyb {
	unsigned char ispeed, ospeed, erase, kill;
	unsigned short flags;
};
struct tchars {
	unsigned char intr, quit, start, stop, eof, brk;
};
struct ltchars {
	unsigned char susp, dsusp, rprnt, flush, werase, lnext;
};
_Static_assert(sizeof(struct sgttyb) == 6 && sizeof(struct tchars) == 6 &&
		   sizeof(struct ltchars) == 6, "old records");
#define TIOCGETP 0x40067408UL
#define TIOCSETP 0x80067409UL
#define TIOCSETN 0x8006740aUL
#define TIOCGETC 0x40067412UL
#define TIOCSETC 0x80067411UL
#define TIOCGLTC 0x40067474UL
#define TIOCLGET 0x4004747cUL
#define TIOCLBIC 0x8004747eUL
#define OTIOCGETD 0x40047400UL

// A program of the old interface on a new terminal: the default modes as
// the flag word, speed codes and special characters; its set requests
// change the termios modes that the line discipline then applies.
static void case_old_interface(void)
{
	pair('P', 10);
	struct sgttyb sg;
	CHECK_OK(ioctl(term, TIOCGETP, &sg));
	// 9600 is code 13; echo (0x8) and carriage-return mapping (0x10).
	CHECK_EQ(sg.ispeed, 13);
	CHECK_EQ(sg.ospeed, 13);
	CHECK_EQ(sg.erase, 0177);
	CHECK_EQ(sg.kill, 025);
	CHECK_EQ(sg.flags, 0x0018);
	// The local mode word: display erase and kill, visual erase, 8-bit,
	// control-character echo.
	int lw = 0;
	CHECK_OK(ioctl(term, TIOCLGET, &lw));
	CHECK_EQ(lw, 0x1c05);
	struct tchars tc;
	CHECK_OK(ioctl(term, TIOCGETC, &tc));
	CHECK(tc.intr == 03 && tc.quit == 034 && tc.start == 021 && tc.stop == 023 &&
	      tc.eof == 04 && tc.brk == 0xff);
	struct ltchars lc;
	CHECK_OK(ioctl(term, TIOCGLTC, &lc));
	CHECK(lc.susp == 032 && lc.dsusp == 031 && lc.rprnt == 022 && lc.flush == 017 &&
	      lc.werase == 027 && lc.lnext == 026);
	int d = -1;
	CHECK_OK(ioctl(term, OTIOCGETD, &d));
	CHECK_EQ(d, 2);

	// Half-cooked without echo: characters as they come, signals still on.
	sg.flags = 0x2 | 0x10;
	CHECK_OK(ioctl(term, TIOCSETN, &sg));
	struct termios t;
	CHECK_OK(ioctl(term, TIOCGETA, &t));
	CHECK_EQ(t.c_lflag & (ICANON | ECHO | ISIG), ISIG);
	CHECK(t.c_iflag & ICRNL);
	CHECK_EQ(t.c_ispeed, 9600);
	char buf[16];
	CHECK_EQ(write(ctl, "ab\r", 3), 3);
	CHECK_EQ(take(term, buf, sizeof(buf)), 3);
	CHECK(memcmp(buf, "ab\n", 3) == 0);
	CHECK_EQ(take(ctl, buf, sizeof(buf)), 0);
	// No such speed code.
	sg.ispeed = sg.ospeed = 18;
	CHECK_ERR(ioctl(term, TIOCSETP, &sg), EINVAL);
	// A new interrupt character, and no control-character echo.
	tc.intr = 'q';
	CHECK_OK(ioctl(term, TIOCSETC, &tc));
	int bits = 0x1000;
	CHECK_OK(ioctl(term, TIOCLBIC, &bits));
	CHECK_OK(ioctl(term, TIOCGETA, &t));
	CHECK_EQ(t.c_cc[8], 'q');
	CHECK_EQ(t.c_lflag & ECHOCTL, 0);
	unpair();
}

static int32_t word(const unsigned char *rec, int off)
{
	int32_t v;
	memcpy(&v, rec + off, 4);
	return v;
}

// kern.ttys: one 136-byte record per terminal; the pair's record says
// what its queues, modes, window, job control and water marks are.
static void case_kern_ttys(void)
{
	pair('P', 11);
	T_REQUIRE(setsid() > 0);
	T_REQUIRE(ioctl(term, TIOCSCTTY, 0) == 0);
	long nin0 = 0, nin1 = 0;
	size_t len = sizeof(nin0);
	CHECK_OK(sysctlbyname("kern.tty_nin", &nin0, &len, NULL, 0));
	CHECK_EQ(write(ctl, "abc\nde", 6), 6);
	len = sizeof(nin1);
	CHECK_OK(sysctlbyname("kern.tty_nin", &nin1, &len, NULL, 0));
	CHECKF(nin1 - nin0 >= 6, "kern.tty_nin went from %ld to %ld", nin0, nin1);
	unsigned short ws[4] = {24, 80, 640, 480};
	CHECK_OK(ioctl(term, TIOCSWINSZ, ws));
	struct stat st;
	T_REQUIRE(fstat(term, &st) == 0);
	struct termios t;
	T_REQUIRE(ioctl(term, TIOCGETA, &t) == 0);

	// Every terminal there is: 256 pairs at most, the consoles, the ports.
	static unsigned char buf[136 * 512];
	len = 0;
	T_REQUIRE(sysctlbyname("kern.ttys", NULL, &len, NULL, 0) == 0);
	CHECKF(len <= sizeof(buf), "kern.ttys needs %u bytes", (unsigned)len);
	len = sizeof(buf);
	T_REQUIRE(sysctlbyname("kern.ttys", buf, &len, NULL, 0) == 0);
	CHECKF(len > 0 && len % 136 == 0, "kern.ttys: %u bytes", (unsigned)len);
	const unsigned char *rec = NULL;
	for (size_t off = 0; off + 136 <= len; off += 136) {
		CHECK_EQ(word(buf + off, 0), 136);
		if ((uint32_t)word(buf + off, 20) == (uint32_t)st.st_rdev)
			rec = buf + off;
	}
	T_REQUIRE(rec != NULL);
	CHECK_EQ(word(rec, 4), 2);          // raw queue: "de"
	CHECK_EQ(word(rec, 8), 4);          // canonical queue: "abc\n"
	CHECK_EQ(word(rec, 12), 7);         // output: the echo "abc\r\nde"
	CHECK_EQ(word(rec, 16), 0);         // discipline
	CHECK_EQ(word(rec, 24) & 0x20028, 0x20028); // open, carrier, connected
	CHECK_EQ(word(rec, 36), getpgrp());
	CHECK_EQ(word(rec, 40), getpid());
	CHECK(memcmp(rec + 44, &t, 44) == 0);
	CHECK(memcmp(rec + 88, ws, 8) == 0);
	CHECK_EQ(word(rec, 96), 2);         // column
	CHECK_EQ(word(rec, 100), 2);        // retype count: "de"
	CHECK_EQ(word(rec, 104), 0);        // retype column
	CHECK_EQ(word(rec, 108), 512);      // input FIFO size
	CHECK_EQ(word(rec, 112), 7680);     // input high water
	CHECK_EQ(word(rec, 116), 6720);     // input low water
	CHECK_EQ(word(rec, 120), 0);
	CHECK_EQ(word(rec, 124), 1296);     // output high water at 9600
	CHECK_EQ(word(rec, 128), 256);      // output low water
	CHECK_EQ(word(rec, 132), 0);
	CHECKF(word(rec, 32) > 0 && word(rec, 32) % 300 == 0, "drain timeout %d ticks",
	       word(rec, 32));
	unpair();
}

static int revents(int fd, int events)
{
	struct pollfd p = {fd, (short)events, 0};
	int n = poll(&p, 1, 0);
	return n < 0 ? -errno : p.revents;
}

// Poll on both sides: the controller is readable when the terminal wrote
// (not while its output is stopped) and writable while the terminal's
// input has room; the terminal is readable with a line, writable below
// its low-water mark; a controller whose terminal closed reads as ready
// (end of file), a terminal whose controller closed as hung up.
static void case_poll(void)
{
	static char big[8192];
	pair('P', 12);
	apply(&(struct modes){0, 0, 0, 0, ECHO, 0, NOCC});
	CHECK_EQ(revents(ctl, POLLIN | POLLOUT), POLLOUT);
	CHECK_EQ(revents(term, POLLIN | POLLOUT), POLLOUT);
	CHECK_EQ(write(term, "out", 3), 3);
	CHECK_EQ(revents(ctl, POLLIN), POLLIN);
	CHECK_OK(ioctl(term, TIOCSTOP, 0));
	CHECK_EQ(revents(ctl, POLLIN), 0);
	CHECK_OK(ioctl(term, TIOCSTART, 0));
	CHECK_EQ(revents(ctl, POLLIN | POLLRDNORM), POLLIN | POLLRDNORM);
	char buf[16];
	CHECK_EQ(take(ctl, buf, sizeof(buf)), 3);
	CHECK_EQ(revents(ctl, POLLIN), 0);
	// A line half typed is not readable yet; the whole one is.
	CHECK_EQ(write(ctl, "li", 2), 2);
	CHECK_EQ(revents(term, POLLIN), 0);
	CHECK_EQ(write(ctl, "ne\n", 3), 3);
	CHECK_EQ(revents(term, POLLIN | POLLRDNORM), POLLIN | POLLRDNORM);
	CHECK_EQ(take(term, buf, sizeof(buf)), 5);
	// Raw input filling the queues: the controller may not write.
	apply(&(struct modes){0, 0, 0, 0, ICANON, 0, VMIN, 1, VTIME, 0});
	memset(big, 'f', sizeof(big));
	CHECK_EQ(write(ctl, big, 8189), 8189);
	CHECK_EQ(revents(ctl, POLLOUT), POLLOUT);
	CHECK_EQ(write(ctl, big, 1), 1);
	CHECK_EQ(revents(ctl, POLLOUT), 0);
	CHECK_ERR(write(ctl, big, 1), EAGAIN);
	CHECK_EQ(read(term, big, 100), 100);
	CHECK_EQ(revents(ctl, POLLOUT), POLLOUT);
	// The terminal closes: the controller reads end of file.
	close(term);
	CHECK(revents(ctl, POLLIN) & POLLIN);
	CHECK_EQ(read(ctl, buf, sizeof(buf)), 0);
	close(ctl);

	// The controller closes: the terminal is hung up.
	pair('P', 13);
	close(ctl);
	CHECK(revents(term, POLLIN) & POLLHUP);
	CHECK(revents(term, POLLOUT) & POLLHUP);
	CHECK_EQ(read(term, buf, sizeof(buf)), 0);
	CHECK_ERR(write(term, "x", 1), EIO);
	close(term);
}

static volatile int sigios;

static void on_sigio(int sig __attribute__((unused)))
{
	sigios++;
}

// An asynchronous terminal signals its owner when input arrives; with
// the owner gone (F_SETOWN 0), nobody.
static void case_sigio(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_sigio;
	T_REQUIRE(sigaction(SIGIO, &sa, NULL) == 0);
	pair('P', 9);
	CHECK_OK(fcntl(term, F_SETOWN, getpid()));
	CHECK_EQ(fcntl(term, F_GETOWN), getpid());
	CHECK_OK(fcntl(term, F_SETFL, O_NONBLOCK | O_ASYNC));
	CHECK_EQ(write(ctl, "x\n", 2), 2);
	settle();
	CHECKF(sigios >= 1, "no SIGIO for input");
	int before = sigios;
	CHECK_OK(fcntl(term, F_SETOWN, 0));
	CHECK_EQ(write(ctl, "y\n", 2), 2);
	settle();
	CHECK_EQ(sigios, before);
	unpair();
}

static const struct t_case cases[] = {
    {"input", case_input},
    {"output", case_output},
    {"output_flow", case_output_flow},
    {"input_flow", case_input_flow},
    {"nonblocking_write", case_nonblocking_write},
    {"discard", case_discard},
    {"signal_flush", case_signal_flush},
    {"control", case_control},
    {"sigio", case_sigio},
    {"old_interface", case_old_interface},
    {"kern_ttys", case_kern_ttys},
    {"poll", case_poll},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
