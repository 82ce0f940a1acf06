// The console's virtual terminals as programs use them: the nodes, opens
// (the window size from the screen, exclusive opens), writes through the
// emulator, mmap of the shown terminal's text window. In the boot with a
// VGA (tests/system/sc_screen.py) the host also takes the text window
// (pmemsave) and the screen (screendump) at each "sc-host: dump" mark and
// compares them with the grids it expects, and types the keys of each
// "sc-host: keys" mark; without an adapter there are no nodes at all.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kinfo_layout.h"
#include "t.h"

#define TIOCEXCL 0x2000740dUL
#define TIOCSWINSZ 0x80087467UL
#define TIOCGWINSZ 0x40087468UL
#define TIOCGETA 0x402c7413UL
#define TIOCSETA 0x802c7414UL

struct winsize {
	unsigned short ws_row, ws_col, ws_xpixel, ws_ypixel;
};
struct termios {
	unsigned int c_iflag, c_oflag, c_cflag, c_lflag;
	unsigned char c_cc[20];
	unsigned int c_ispeed, c_ospeed;
};

static int have_screen(void)
{
	struct stat st;
	return stat("/dev/consolectl", &st) == 0;
}

// The host's dump of the screen as it is now; the program waits for it.
static void dump(const char *name)
{
	printf("sc-host: dump %s\n", name);
	fflush(stdout);
	sleep(3);
}

static int open_vty(const char *path)
{
	int fd = open(path, O_RDWR | O_NONBLOCK);
	if (fd >= 0) {
		// Bytes as written: no output processing.
		struct termios t;
		if (ioctl(fd, TIOCGETA, &t) == 0) {
			t.c_oflag = 0;
			ioctl(fd, TIOCSETA, &t);
		}
	}
	return fd;
}

static void put(int fd, const char *s)
{
	CHECK_EQ(write(fd, s, strlen(s)), (long long)strlen(s));
}

static void case_nodes(void)
{
	struct stat st;
	if (!have_screen()) {
		CHECK_ERR(stat("/dev/ttyv0", &st), ENOENT);
		return;
	}
	char path[32];
	for (int i = 0; i < 16; i++) {
		snprintf(path, sizeof(path), "/dev/ttyv%x", i);
		CHECKF(stat(path, &st) == 0, "%s: %s", path, strerror(errno));
		CHECKF(S_ISCHR(st.st_mode) && (st.st_mode & 0777) == 0600 && st.st_uid == 0,
		       "%s: mode %o uid %d", path, st.st_mode, st.st_uid);
	}
	CHECK_ERR(stat("/dev/ttyvg", &st), ENOENT);
	CHECK_OK(stat("/dev/consolectl", &st));
	CHECK((st.st_mode & 0777) == 0600);
}

static void case_open_winsize(void)
{
	if (!have_screen())
		return;
	// ttyv2's screen is made at this first open, sized from the adapter.
	int fd = open_vty("/dev/ttyv2");
	T_REQUIRE(fd >= 0);
	struct winsize ws;
	CHECK_OK(ioctl(fd, TIOCGWINSZ, &ws));
	CHECK_EQ(ws.ws_col, 80);
	CHECK_EQ(ws.ws_row, 25);
	// Its first open also echoes and erases with what the backspace key
	// sends (BS in the US layout).
	// (The erase slot and the echo flag as the terminal layer numbers them.)
	enum { C_VERASE = 3, L_ECHO = 0x8 };
	struct termios t;
	CHECK_OK(ioctl(fd, TIOCGETA, &t));
	CHECKF(t.c_cc[C_VERASE] == 0x08, "erase character %#x", t.c_cc[C_VERASE]);
	CHECKF(t.c_lflag & L_ECHO, "no echo after the first open: %#x", (unsigned)t.c_lflag);
	// A blocking open does not wait for a carrier.
	pid_t pid = fork();
	if (pid == 0) {
		alarm(120);
		_exit(open("/dev/ttyv5", O_RDWR) >= 0 ? 0 : 1);
	}
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "a blocking open of ttyv5: %#x",
	       status);
	// A size the opener set stays over later opens.
	ws.ws_col = 100;
	ws.ws_row = 40;
	CHECK_OK(ioctl(fd, TIOCSWINSZ, &ws));
	int fd2 = open_vty("/dev/ttyv2");
	CHECK(fd2 >= 0);
	CHECK_OK(ioctl(fd2, TIOCGWINSZ, &ws));
	CHECK_EQ(ws.ws_col, 100);
	CHECK_EQ(ws.ws_row, 40);
	close(fd2);
	close(fd);
	// The control node opens and takes writes too.
	fd = open_vty("/dev/consolectl");
	CHECK(fd >= 0);
	if (fd >= 0) {
		put(fd, "");
		close(fd);
	}
}

static void case_exclusive(void)
{
	if (!have_screen())
		return;
	int fd = open_vty("/dev/ttyv3");
	T_REQUIRE(fd >= 0);
	CHECK_OK(ioctl(fd, TIOCEXCL));
	// The superuser still gets in; an ordinary user is kept out by the
	// node's mode already (the driver's own refusal is a kernel case).
	int fd2 = open("/dev/ttyv3", O_RDWR | O_NONBLOCK);
	CHECK(fd2 >= 0);
	if (fd2 >= 0)
		close(fd2);
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(5) != 0)
			_exit(100);
		int f = open("/dev/ttyv3", O_RDWR | O_NONBLOCK);
		_exit(f < 0 ? errno : 0);
	}
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == EACCES,
	       "an ordinary user's open: status %#x", status);
	close(fd);
}

static void case_mmap(void)
{
	if (!have_screen())
		return;
	int fd = open_vty("/dev/ttyv0");
	T_REQUIRE(fd >= 0);
	put(fd, "\033[H\033[2J\033[1;31mmapped\033[0m");
	sleep(1);   // the update timer copies the change to the window
	volatile unsigned short *cells =
	    mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, 0);
	CHECKF(cells != MAP_FAILED, "mmap of the shown terminal: %s", strerror(errno));
	if (cells != MAP_FAILED) {
		const char *want = "mapped";
		for (int i = 0; i < 6; i++)
			CHECKF(cells[i] == (0x0c00 | want[i]), "cell %d is %#x", i, cells[i]);
		munmap((void *)cells, 4096);
	}
	// A terminal that is not shown cannot be mapped.
	int fd1 = open_vty("/dev/ttyv1");
	CHECK(fd1 >= 0);
	if (fd1 >= 0) {
		void *p = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd1, 0);
		CHECKF(p == MAP_FAILED, "mmap of a hidden terminal succeeded");
		close(fd1);
	}
	close(fd);
}

// The screens the host compares (tests/system/sc_screen.py holds them).
static void case_screens(void)
{
	if (!have_screen())
		return;
	int fd = open_vty("/dev/ttyv0");
	T_REQUIRE(fd >= 0);
	put(fd, "\033[H\033[2J");
	put(fd, "plain\033[1;31mRED\033[0m\033[5;5HAT55\033[7mREV\033[39mX\033[0m");
	put(fd, "\033[5HQ");   // one parameter: no move
	put(fd, "\033[7;1H");
	for (int i = 0; i < 80; i++)
		put(fd, "=");
	put(fd, "next\b\bZ\033[1;1H\b!");
	dump("attributes");
	// The last row scrolls: the top row leaves the screen.
	put(fd, "\033[H\033[2Jtop\033[25;1Hbottom\n\rafter");
	dump("scroll");
	close(fd);
}

// Keys the host types through QEMU's monitor ("sc-host: keys ...") and
// the bytes a program reading the shown terminal gets for them.
static const struct {
	const char *keys;
	const char *bytes;
} typed[] = {
    {"a b shift-c 1 spc ret", "abC1 \r"},
    {"ctrl-a ctrl-z", "\x01\x1a"},
    {"caps_lock a shift-b caps_lock a", "Aba"},
    {"kp_1 num_lock kp_1 num_lock kp_1", "\033[F1\033[F"},
    {"f1 shift-f1 f12", "\033[M\033[Y\033[X"},
    {"shift-tab tab", "\033[Z\t"},
    // Releases and lock keys themselves give nothing.
    {"shift ctrl scroll_lock scroll_lock x", "x"},
};

int __sys_nanosleep(const void *req, void *rem);

static void nap_ms(long ms)
{
	struct {
		long sec, nsec;
	} ts = {ms / 1000, (ms % 1000) * 1000000};
	__sys_nanosleep(&ts, NULL);
}

// Reads until want bytes arrived (or a generous limit), then a little
// longer to catch extra ones.
static int read_typed(int fd, char *buf, int want, int size)
{
	int got = 0;
	for (int tries = 0; tries < 600 && got < size; tries++) {
		int n = (int)read(fd, buf + got, (size_t)(size - got));
		if (n > 0)
			got += n;
		else if (got >= want && tries > 0)
			break;
		else
			nap_ms(100);
		if (got >= want)
			nap_ms(500);
	}
	return got;
}

static void case_keys(void)
{
	if (!have_screen())
		return;
	int fd = open_vty("/dev/ttyv0");
	T_REQUIRE(fd >= 0);
	struct termios t;
	CHECK_OK(ioctl(fd, TIOCGETA, &t));
	t.c_iflag = 0;
	t.c_lflag = 0;   // bytes as typed: no line editing, no echo
	t.c_cc[16] = 1;
	t.c_cc[17] = 0;
	CHECK_OK(ioctl(fd, TIOCSETA, &t));
	char buf[64];
	while (read(fd, buf, sizeof(buf)) > 0)
		;
	for (unsigned i = 0; i < T_COUNT(typed); i++) {
		printf("sc-host: keys %s\n", typed[i].keys);
		fflush(stdout);
		int want = (int)strlen(typed[i].bytes);
		int got = read_typed(fd, buf, want, (int)sizeof(buf));
		CHECKF(got == want && memcmp(buf, typed[i].bytes, (size_t)want) == 0,
		       "keys \"%s\": got %d bytes (want %d), first %#x", typed[i].keys,
		       got, want, got > 0 ? (unsigned char)buf[0] : 0);
	}
	close(fd);
}

static void type_keys(const char *keys)
{
	printf("sc-host: keys %s\n", keys);
	fflush(stdout);
}

// Whether the terminal open on fd is shown with text at its top left
// (polled for a generous while): only the shown terminal maps, and it
// maps the adapter's window.
static int shows(int fd, const char *text)
{
	for (int tries = 0; tries < 150; tries++) {
		volatile unsigned short *cells =
		    mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, 0);
		if (cells != MAP_FAILED) {
			int ok = 1;
			for (int i = 0; text[i]; i++)
				ok &= (cells[i] & 0xff) == (unsigned char)text[i];
			munmap((void *)cells, 4096);
			if (ok)
				return 1;
		}
		nap_ms(200);
	}
	return 0;
}

static int maps(int fd)
{
	void *p = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, 0);
	if (p == MAP_FAILED)
		return 0;
	munmap(p, 4096);
	return 1;
}

static int raw_vty(const char *path)
{
	int fd = open_vty(path);
	struct termios t;
	if (fd >= 0 && ioctl(fd, TIOCGETA, &t) == 0) {
		t.c_iflag = 0;
		t.c_lflag = 0;
		t.c_cc[16] = 1;
		t.c_cc[17] = 0;
		ioctl(fd, TIOCSETA, &t);
	}
	return fd;
}

// Alt-Fn switches among the open terminals; keys go to the shown one.
static void case_switch_keys(void)
{
	if (!have_screen())
		return;
	int v0 = raw_vty("/dev/ttyv0"), v1 = raw_vty("/dev/ttyv1");
	T_REQUIRE(v0 >= 0 && v1 >= 0);
	put(v0, "\033[H\033[2Jon-v0");
	put(v1, "\033[H\033[2Jon-v1");
	CHECK(shows(v0, "on-v0"));
	type_keys("alt-f2 q");
	CHECKF(shows(v1, "on-v1"), "ttyv1 not shown after alt-f2");
	CHECKF(!maps(v0), "ttyv0 still maps while hidden");
	char buf[8];
	CHECK_EQ(read_typed(v1, buf, 1, (int)sizeof(buf)), 1);
	CHECK_EQ(buf[0], 'q');
	CHECK_ERR(read(v0, buf, 1), EAGAIN);
	// A closed terminal is refused: ttyv1 stays shown and gets the key
	// typed after.
	type_keys("alt-f6 e");
	CHECK_EQ(read_typed(v1, buf, 1, (int)sizeof(buf)), 1);
	CHECK_EQ(buf[0], 'e');
	CHECK(maps(v1) && !maps(v0));
	type_keys("alt-f1 w");
	CHECKF(shows(v0, "on-v0"), "ttyv0 not shown again after alt-f1");
	CHECK_EQ(read_typed(v0, buf, 1, (int)sizeof(buf)), 1);
	CHECK_EQ(buf[0], 'w');
	close(v1);
	close(v0);
}

// The debugger key stops the kernel in the debugger, whose commands are
// then read from this keyboard through the console's polled input: "c"
// returns here (the host checks the debugger's lines on the serial log).
static void case_debugger_key(void)
{
	if (!have_screen())
		return;
	int v0 = raw_vty("/dev/ttyv0");
	T_REQUIRE(v0 >= 0);
	type_keys("ctrl-alt-esc c ret z");
	char buf[8];
	CHECK_EQ(read_typed(v0, buf, 1, (int)sizeof(buf)), 1);
	CHECK_EQ(buf[0], 'z');
	close(v0);
}


// --- Control ioctls ----------------------------------------------------------
// Command numbers and records as a program writes them (typed from the
// command tables, apart from the kernel's own definitions).
#define C_FIND_FREE 0x40047601UL
#define C_SET_SWITCH 0x80087602UL
#define C_GET_SWITCH 0x40087603UL
#define C_RELEASE 0x20007604UL
#define C_SHOW 0x20007605UL
#define C_GET_SHOWN 0x40047607UL
#define C_GET_INDEX 0x40047608UL
#define C_LOCK_SWITCH 0x80047609UL
#define C_BLANK_TIME 0x80046304UL
#define C_GET_INFO 0xc0186349UL
#define C_VERSION 0x4004634aUL
#define C_SHOT 0xc0146369UL
#define C_GET_TERM 0xc0686370UL
#define C_GET_MAP 0x41006b02UL
#define C_SET_MAP 0x81006b03UL
#define C_HISTORY 0x80046309UL
#define C_CLEAR_HISTORY 0x2000630aUL
#define C_KB_GET_MODE 0x40044b06UL
#define C_KB_SET_MODE 0x20004b07UL
#define C_KB_ENABLE_IO 0x20004b3cUL
#define C_KB_DISABLE_IO 0x20004b3dUL
#define C_KB_SET_LEDS 0x20004b42UL
#define C_KB_SET_RATE 0x20004b43UL
#define C_KB_GET_STATE 0x40044b13UL
#define C_KB_SET_STATE 0x20004b14UL
#define C_MOUSE 0xc014630aUL
#define C_MOUSE_OLD 0xc010630aUL
#define C_FONT8 0x88006340UL
#define C_GET_FONT8 0x48006341UL
#define C_SW_MODE(m) (0x20005300UL + (m))
#define TIOCSCTTY 0x20007461UL
#define C_GET_MODE 0x40046302UL
#define C_SET_DISPLAY 0x20004b0aUL
#define C_WINORG 0x20006368UL
#define M_GETLEVEL 0x40044d04UL
#define M_SETLEVEL 0x80044d05UL
#define M_GETMODE 0x401c4d02UL
#define M_READSTATE 0xc0444d08UL

struct switch_mode {
	unsigned char mode, waitv;
	short relsig, acqsig, frsig;
};
struct sc_info_rec {
	short size, m_num;
	unsigned short font_size, mv_row, mv_col, mv_rsz, mv_csz, mv_hsz;
	unsigned char colours[6], ovscan, keylock;
};
struct shot {
	int x, y, xsize, ysize;
	unsigned short *buf;
};
struct term_info {
	int index, flags;
	char name[32], desc[64];
};
struct mouse_rec {
	int op;
	int a, b, c, d;
};

// ioctl's answer: 0 or the errno.
static int ioc(int fd, unsigned long cmd, void *arg)
{
	return ioctl(fd, cmd, arg) == 0 ? 0 : errno;
}

// An integer argument: commands without data carry the value itself,
// the others point at it.
static int ioc_int(int fd, unsigned long cmd, int v)
{
	if ((cmd & 0xe0000000UL) == 0x20000000UL)
		return ioc(fd, cmd, (void *)(long)v);
	return ioc(fd, cmd, &v);
}

static void case_ioctl_terminals(void)
{
	if (!have_screen())
		return;
	int v0 = open_vty("/dev/ttyv0"), v1 = open_vty("/dev/ttyv1");
	T_REQUIRE(v0 >= 0 && v1 >= 0);
	int n = -1;
	CHECK_EQ(ioc(v1, C_GET_INDEX, &n), 0);
	CHECK_EQ(n, 2);
	CHECK_EQ(ioc(v1, C_GET_SHOWN, &n), 0);
	CHECK_EQ(n, 1);
	CHECK_EQ(ioc(v1, C_FIND_FREE, &n), 0);
	CHECKF(n >= 3, "first free terminal %d", n);
	CHECK_EQ(ioc_int(v0, C_SHOW, 0), 0);
	CHECK_EQ(ioc_int(v0, C_SHOW, 17), EINVAL);
	// Locked switching refuses with 1 and the shown terminal stays.
	CHECK_EQ(ioc_int(v0, C_LOCK_SWITCH, 1), 0);
	CHECK_EQ(ioc_int(v0, C_SHOW, 2), 1);
	CHECK_EQ(ioc_int(v0, C_LOCK_SWITCH, 0), 0);
	CHECK_EQ(ioc(v1, C_GET_SHOWN, &n), 0);
	CHECK_EQ(n, 1);

	CHECK_EQ(ioc_int(v0, C_BLANK_TIME, 604800), 0);
	CHECK_EQ(ioc_int(v0, C_BLANK_TIME, 604801), EINVAL);
	CHECK_EQ(ioc_int(v0, C_BLANK_TIME, -1), EINVAL);
	CHECK_EQ(ioc_int(v0, C_BLANK_TIME, 0), 0);

	struct sc_info_rec info;
	memset(&info, 0, sizeof(info));
	info.size = 23;
	CHECK_EQ(ioc(v1, C_GET_INFO, &info), EINVAL);
	info.size = 24;
	CHECK_EQ(ioc(v1, C_GET_INFO, &info), 0);
	CHECK_EQ(info.m_num, 0);
	CHECK_EQ(info.mv_csz, 80);
	CHECK_EQ(info.mv_rsz, 25);
	CHECK_EQ(info.font_size, 16);
	CHECK_EQ(info.mv_hsz, 600);
	CHECK_EQ(ioc(v0, C_VERSION, &n), 0);
	CHECK_EQ(n, 0x200);

	struct term_info ti;
	memset(&ti, 0x55, sizeof(ti));
	ti.index = 0;
	CHECK_EQ(ioc(v1, C_GET_TERM, &ti), 0);
	CHECK_STREQ(ti.name, "sc");
	ti.index = 99;
	CHECK_EQ(ioc(v1, C_GET_TERM, &ti), EINVAL);
	close(v1);
	close(v0);
}

// Process-controlled switching: signals 1..31 only; only the owner may
// change or answer; once the owner is gone anyone may go back.
static void case_ioctl_switch_mode(void)
{
	if (!have_screen())
		return;
	int v0 = open_vty("/dev/ttyv0"), v1 = open_vty("/dev/ttyv1");
	T_REQUIRE(v0 >= 0 && v1 >= 0);
	struct switch_mode m = {1, 0, 30, 31, 30};
	m.acqsig = 0;
	CHECK_EQ(ioc(v1, C_SET_SWITCH, &m), EINVAL);
	m.acqsig = 32;
	CHECK_EQ(ioc(v1, C_SET_SWITCH, &m), EINVAL);
	pid_t pid = fork();
	if (pid == 0) {
		struct switch_mode c = {1, 0, 30, 31, 30};
		_exit(ioc(v1, C_SET_SWITCH, &c));
	}
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	struct switch_mode got;
	CHECK_EQ(ioc(v1, C_GET_SWITCH, &got), 0);
	CHECK(got.mode == 1 && got.relsig == 30 && got.acqsig == 31);
	struct switch_mode aut = {0, 0, 0, 0, 0};
	CHECK_EQ(ioc(v1, C_SET_SWITCH, &aut), 0);

	// The shown terminal under our control: another process may neither
	// take it over nor answer for us; an unknown answer is refused.
	struct switch_mode mine = {1, 0, 30, 31, 30};
	CHECK_EQ(ioc(v0, C_SET_SWITCH, &mine), 0);
	pid = fork();
	if (pid == 0) {
		struct switch_mode c = {0, 0, 0, 0, 0};
		int a = ioc(v0, C_SET_SWITCH, &c);
		int b = ioc_int(v0, C_RELEASE, 1);
		_exit(a == EPERM && b == EPERM ? 0 : 1);
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "non-owner status %#x", status);
	CHECK_EQ(ioc_int(v0, C_RELEASE, 3), EINVAL);
	CHECK_EQ(ioc_int(v1, C_RELEASE, 1), EINVAL);
	CHECK_EQ(ioc(v0, C_SET_SWITCH, &aut), 0);
	close(v1);
	close(v0);
}

// Keyboard mode and lock state reach the keyboard and come back; I/O
// privilege lets the process use port instructions.
static void case_ioctl_keyboard(void)
{
	if (!have_screen())
		return;
	int v0 = open_vty("/dev/ttyv0");
	T_REQUIRE(v0 >= 0);
	int n = -1;
	CHECK_EQ(ioc(v0, C_KB_GET_MODE, &n), 0);
	CHECK_EQ(n, 1);
	CHECK_EQ(ioc_int(v0, C_KB_SET_MODE, 3), EINVAL);
	CHECK_EQ(ioc_int(v0, C_KB_SET_LEDS, 8), EINVAL);
	CHECK_EQ(ioc_int(v0, C_KB_SET_STATE, 16), EINVAL);
	CHECK_EQ(ioc_int(v0, C_KB_SET_RATE, 128), EINVAL);
	CHECK_EQ(ioc_int(v0, C_KB_SET_STATE, 0x2), 0);
	CHECK_EQ(ioc(v0, C_KB_GET_STATE, &n), 0);
	CHECK_EQ(n, 0x2);
	CHECK_EQ(ioc_int(v0, C_KB_SET_STATE, 0), 0);
	CHECK_EQ(ioc(v0, C_KB_GET_STATE, &n), 0);
	CHECK_EQ(n, 0);

	// Raw mode hands over the scan codes of press and release.
	int raw = raw_vty("/dev/ttyv0");
	T_REQUIRE(raw >= 0);
	CHECK_EQ(ioc_int(raw, C_KB_SET_MODE, 0), 0);
	CHECK_EQ(ioc(raw, C_KB_GET_MODE, &n), 0);
	CHECK_EQ(n, 0);
	type_keys("a");
	unsigned char sc[8];
	int got = read_typed(raw, (char *)sc, 2, (int)sizeof(sc));
	CHECK_EQ(ioc_int(raw, C_KB_SET_MODE, 1), 0);
	CHECKF(got == 2 && sc[0] == 0x1e && sc[1] == 0x9e, "raw bytes: %d, %#x %#x", got, sc[0],
	       sc[1]);
	close(raw);

	pid_t pid = fork();
	if (pid == 0) {
		if (ioc(v0, C_KB_ENABLE_IO, NULL) != 0)
			_exit(2);
		unsigned char b;
		__asm__ volatile("inb $0x80, %0" : "=a"(b));
		_exit(0);
	}
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "port access: %#x", status);
	pid = fork();
	if (pid == 0) {
		ioc(v0, C_KB_ENABLE_IO, NULL);
		ioc(v0, C_KB_DISABLE_IO, NULL);
		unsigned char b;
		__asm__ volatile("inb $0x80, %0" : "=a"(b));
		_exit(0);
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFSIGNALED(status), "port access after disabling: %#x", status);
	pid = fork();
	if (pid == 0) {
		if (setuid(5) != 0)
			_exit(100);
		_exit(ioc(v0, C_KB_ENABLE_IO, NULL));
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == EPERM, "ordinary user: %#x", status);
	close(v0);
}

// Scroll-back sizes within the shared budget; screen shots reach into it.
static void case_history_sizes(void)
{
	if (!have_screen())
		return;
	int v1 = open_vty("/dev/ttyv1"), v2 = open_vty("/dev/ttyv2");
	T_REQUIRE(v1 >= 0 && v2 >= 0);
	CHECK_EQ(ioc_int(v1, C_HISTORY, 0), EINVAL);
	CHECK_EQ(ioc_int(v1, C_HISTORY, -5), EINVAL);
	CHECK_EQ(ioc_int(v1, C_HISTORY, 7000), 0);
	CHECK_EQ(ioc_int(v2, C_HISTORY, 601), EINVAL);
	CHECK_EQ(ioc_int(v2, C_HISTORY, 600), 0);
	CHECK_EQ(ioc_int(v1, C_HISTORY, 7001), EINVAL);
	struct sc_info_rec info;
	memset(&info, 0, sizeof(info));
	info.size = 24;
	CHECK_EQ(ioc(v1, C_GET_INFO, &info), 0);
	CHECK_EQ(info.mv_hsz, 7000);
	// Ten lines ask for the row count, without the budget.
	CHECK_EQ(ioc_int(v1, C_HISTORY, 10), 0);
	CHECK_EQ(ioc(v1, C_GET_INFO, &info), 0);
	CHECK_EQ(info.mv_hsz, 25);
	CHECK_EQ(ioc_int(v2, C_HISTORY, 7000), 0);
	CHECK_EQ(ioc_int(v2, C_HISTORY, 600), 0);

	// 80 x 25 with 100 lines behind: rows up to 125 counted from the
	// bottom.
	CHECK_EQ(ioc_int(v1, C_HISTORY, 100), 0);
	put(v1, "\033[H\033[2J");
	for (int i = 0; i < 30; i++) {
		char line[16];
		snprintf(line, sizeof(line), "shot%02d\r\n", i);
		put(v1, line);
	}
	static unsigned short cells[80 * 126];
	struct shot ss = {0, 0, 80, 125, cells};
	CHECK_EQ(ioc(v1, C_SHOT, &ss), 0);
	ss.ysize = 126;
	CHECK_EQ(ioc(v1, C_SHOT, &ss), EINVAL);
	ss.x = 75;
	ss.ysize = 1;
	ss.xsize = 6;
	CHECK_EQ(ioc(v1, C_SHOT, &ss), EINVAL);
	ss.x = -1;
	CHECK_EQ(ioc(v1, C_SHOT, &ss), EINVAL);
	// Row 1 from the bottom is the last line written; row 25 the one that
	// scrolled away last (shot05: 30 lines, 24 on screen above the cursor).
	memset(cells, 0, sizeof(cells));
	struct shot two = {0, 1, 6, 25, cells};
	CHECK_EQ(ioc(v1, C_SHOT, &two), 0);
	char top[7], bottom[7];
	for (int i = 0; i < 6; i++) {
		top[i] = (char)(cells[i] & 0xff);
		bottom[i] = (char)(cells[24 * 6 + i] & 0xff);
	}
	top[6] = bottom[6] = 0;
	CHECK_STREQ(bottom, "shot29");
	CHECK_STREQ(top, "shot05");
	CHECK_EQ(ioc_int(v1, C_HISTORY, 600), 0);
	close(v2);
	close(v1);
}

// With scroll lock on, page up and line up show older lines in place of
// the screen; scroll lock off brings the screen back.
static void case_history_keys(void)
{
	if (!have_screen())
		return;
	int v0 = raw_vty("/dev/ttyv0");
	T_REQUIRE(v0 >= 0);
	put(v0, "\033[H\033[2J");
	for (int i = 0; i < 50; i++) {
		char line[16];
		snprintf(line, sizeof(line), "L%02d\r\n", i);
		put(v0, line);
	}
	CHECK(shows(v0, "L26"));
	type_keys("scroll_lock pgup");
	CHECKF(shows(v0, "L01"), "page up does not show the page before");
	type_keys("up");
	CHECKF(shows(v0, "L00"), "line up does not show one line more");
	type_keys("down down");
	CHECKF(shows(v0, "L02"), "line down");
	// The ring's size stays while the view is in it.
	CHECK_EQ(ioc_int(v0, C_HISTORY, 700), EBUSY);
	type_keys("scroll_lock");
	CHECKF(shows(v0, "L26"), "scroll lock off does not bring the screen back");
	// Clearing the ring leaves blanks behind the screen, the screen kept.
	CHECK_EQ(ioc_int(v0, C_CLEAR_HISTORY, 0), 0);
	CHECK(shows(v0, "L26"));
	type_keys("scroll_lock pgup");
	CHECKF(shows(v0, "        "), "the page before is not blank after clearing");
	type_keys("scroll_lock");
	CHECK(shows(v0, "L26"));
	char buf[8];
	CHECK_ERR(read(v0, buf, sizeof(buf)), EAGAIN);
	close(v0);
}

// Scroll lock holds the shown terminal's output: a writer that fills the
// queue waits, and scroll lock off lets it finish.
static void case_scroll_lock_holds_writers(void)
{
	if (!have_screen())
		return;
	int v0 = raw_vty("/dev/ttyv0");
	T_REQUIRE(v0 >= 0);
	type_keys("scroll_lock");
	int st = 0;
	for (int tries = 0; tries < 300 && !(ioc(v0, C_KB_GET_STATE, &st) == 0 && (st & 4)); tries++)
		nap_ms(100);
	CHECKF(st & 4, "scroll lock did not come on: %#x", st);
	pid_t pid = fork();
	if (pid == 0) {
		alarm(120);
		static char buf[8192];
		memset(buf, '.', sizeof(buf));
		int fd = open("/dev/ttyv0", O_WRONLY);
		_exit(fd >= 0 && write(fd, buf, sizeof(buf)) == (long)sizeof(buf) ? 0 : 1);
	}
	nap_ms(1000);
	int status = -1;
	CHECKF(waitpid(pid, &status, WNOHANG) == 0, "the writer finished with scroll lock on");
	type_keys("scroll_lock");
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the held writer: status %#x", status);
	// The key's release follows its press; typing hides the mouse pointer,
	// so let it in before a later case shows the pointer.
	nap_ms(1000);
	put(v0, "\033[H\033[2J");
	close(v0);
}

static int mouse(int fd, int op, int a, int b, int c, int d)
{
	struct mouse_rec r = {op, a, b, c, d};
	return ioc(fd, C_MOUSE, &r);
}

// Cell (x, y) of the shown window holds a pointer glyph.
static int pointer_at(int fd, int x, int y)
{
	for (int tries = 0; tries < 150; tries++) {
		volatile unsigned short *cells = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, 0);
		if (cells != MAP_FAILED) {
			int c = cells[y * 80 + x] & 0xff;
			munmap((void *)cells, 4096);
			if (c >= 0xd0 && c <= 0xd3)
				return 1;
		}
		nap_ms(100);
	}
	return 0;
}

static void move_to(int fd, int x, int y)
{
	CHECK_EQ(mouse(fd, 3, x * 8 + 1, y * 16 + 1, 0, 0), 0);
	CHECKF(pointer_at(fd, x, y), "no pointer at %d,%d", x, y);
}

static void expect_paste(int fd, const char *want)
{
	char buf[128];
	CHECK_EQ(mouse(fd, 9, 2, 1, 0, 0), 0);
	CHECK_EQ(mouse(fd, 9, 2, 0, 0, 0), 0);
	int n = read_typed(fd, buf, (int)strlen(want), (int)sizeof(buf) - 1);
	buf[n > 0 ? n : 0] = 0;
	CHECKF(n == (int)strlen(want) && memcmp(buf, want, strlen(want)) == 0,
	       "pasted \"%s\", want \"%s\"", buf, want);
}

// The pointer, word, row and drag selections, and paste as keyboard input
// through the reverse screen map.
static void case_mouse_cut_paste(void)
{
	if (!have_screen())
		return;
	int v0 = raw_vty("/dev/ttyv0");
	T_REQUIRE(v0 >= 0);
	put(v0, "\033[H\033[2J\r\n\r\n  alpha beta   \r\n");
	CHECK_EQ(mouse(v0, 0, 0, 0, 0, 0), EINVAL);
	CHECK_EQ(mouse(v0, 11, 0, 0, 0, 0), EINVAL);
	CHECK_EQ(mouse(v0, 1, 0, 0, 0, 0), 0);
	move_to(v0, 9, 2);   // on the "e" of "beta"
	CHECK_EQ(mouse(v0, 9, 1, 2, 0, 0), 0);   // double click
	CHECK_EQ(mouse(v0, 9, 1, 0, 0, 0), 0);
	expect_paste(v0, "beta");
	CHECK_EQ(mouse(v0, 9, 1, 3, 0, 0), 0);   // triple click
	CHECK_EQ(mouse(v0, 9, 1, 0, 0, 0), 0);
	expect_paste(v0, "  alpha beta");
	// Drag from "p" to well beyond the last character: to the row's end.
	move_to(v0, 4, 2);
	CHECK_EQ(mouse(v0, 7, 0, 0, 0, 1), 0);
	CHECK_EQ(mouse(v0, 7, 30 * 8, 0, 0, 1), 0);
	CHECK_EQ(mouse(v0, 7, 0, 0, 0, 0), 0);
	expect_paste(v0, "pha beta\r");

	// The mouse char: 252 is the last that fits four glyphs.
	struct mouse_rec r = {10, -1, 0, 0, 0};
	CHECK_EQ(ioc(v0, C_MOUSE, &r), 0);
	CHECK_EQ(r.a, 0xd0);
	CHECK_EQ(mouse(v0, 10, 253, 0, 0, 0), EINVAL);
	CHECK_EQ(mouse(v0, 10, 252, 0, 0, 0), 0);
	CHECK_EQ(mouse(v0, 10, 0xd0, 0, 0, 0), 0);

	// Two characters shown as one: the reverse map keeps the larger, so
	// pasting what shows as "b" gives "b".
	unsigned char map[256], old[256];
	CHECK_EQ(ioc(v0, C_GET_MAP, old), 0);
	for (int i = 0; i < 256; i++)
		map[i] = (unsigned char)i;
	map['a'] = 'b';
	CHECK_EQ(ioc(v0, C_SET_MAP, map), 0);
	put(v0, "\033[H\033[2J\r\n\r\n  ab\r\n");
	move_to(v0, 3, 2);
	CHECK_EQ(mouse(v0, 9, 1, 2, 0, 0), 0);
	CHECK_EQ(mouse(v0, 9, 1, 0, 0, 0), 0);
	expect_paste(v0, "bb");
	CHECK_EQ(ioc(v0, C_SET_MAP, old), 0);
	CHECK_EQ(mouse(v0, 2, 0, 0, 0, 0), 0);
	close(v0);
}

// Another button pressed during a drag starts the cut again at the
// pointer and pastes that: the "a" under it, not "alpha".
static void case_mouse_button_during_drag(void)
{
	if (!have_screen())
		return;
	int v0 = raw_vty("/dev/ttyv0");
	T_REQUIRE(v0 >= 0);
	put(v0, "\033[H\033[2J\r\n\r\n  alpha beta   \r\n");
	CHECK_EQ(mouse(v0, 1, 0, 0, 0, 0), 0);
	move_to(v0, 2, 2);
	CHECK_EQ(mouse(v0, 7, 0, 0, 0, 1), 0);
	CHECK_EQ(mouse(v0, 7, 4 * 8, 0, 0, 1), 0);
	CHECK_EQ(mouse(v0, 7, 0, 0, 0, 1 | 2), 0);
	char got[16];
	int n = read_typed(v0, got, 1, (int)sizeof(got) - 1);
	got[n > 0 ? n : 0] = 0;
	CHECKF(n == 1 && got[0] == 'a', "pasted \"%s\" with the middle button during a drag", got);
	CHECK_EQ(mouse(v0, 7, 0, 0, 0, 0), 0);
	CHECK_EQ(mouse(v0, 2, 0, 0, 0, 0), 0);
	close(v0);
}

// Every mouse event goes out on /dev/sysmouse as a five-byte packet.
static void case_sysmouse(void)
{
	if (!have_screen())
		return;
	int sm = open("/dev/sysmouse", O_RDWR | O_NONBLOCK);
	T_REQUIRE(sm >= 0);
	int v1 = open_vty("/dev/ttyv1");
	T_REQUIRE(v1 >= 0);
	int level = -1;
	CHECK_EQ(ioc(sm, M_GETLEVEL, &level), 0);
	CHECK_EQ(level, 0);
	CHECK_EQ(ioc_int(sm, M_SETLEVEL, 2), EINVAL);
	unsigned char st[68];
	CHECK_EQ(ioc(sm, M_READSTATE, st), ENODEV);
	CHECK_EQ(mouse(v1, 8, 300, 10, 0, 0), 0);
	unsigned char pkt[16];
	int n = read_typed(sm, (char *)pkt, 5, (int)sizeof(pkt));
	CHECK_EQ(n, 5);
	const unsigned char want[5] = {0x87, 127, 0xfb, 128, 0xfb};
	CHECKF(n == 5 && memcmp(pkt, want, 5) == 0, "packet %02x %02x %02x %02x %02x",
	       pkt[0], pkt[1], pkt[2], pkt[3], pkt[4]);
	// Level 1: eight bytes, the left button down.
	CHECK_EQ(ioc_int(sm, M_SETLEVEL, 1), 0);
	struct {
		int protocol, rate, resolution, accel, level, packetsize;
		unsigned char sync[2];
	} mode;
	CHECK_EQ(ioc(sm, M_GETMODE, &mode), 0);
	CHECK(mode.protocol == 12 && mode.packetsize == 8 && mode.level == 1);
	CHECK_EQ(mouse(v1, 7, 0, 0, 0, 1), 0);
	n = read_typed(sm, (char *)pkt, 8, (int)sizeof(pkt));
	CHECK_EQ(n, 8);
	CHECKF(pkt[0] == (0x80 | 3), "level-1 first byte %#x", pkt[0]);
	CHECK_EQ(pkt[7], 0x7f);
	CHECK_EQ(mouse(v1, 7, 0, 0, 0, 0), 0);
	read_typed(sm, (char *)pkt, 8, (int)sizeof(pkt));
	// Closing the node goes back to level 0.
	close(sm);
	sm = open("/dev/sysmouse", O_RDWR | O_NONBLOCK);
	T_REQUIRE(sm >= 0);
	CHECK_EQ(ioc(sm, M_GETLEVEL, &level), 0);
	CHECK_EQ(level, 0);
	close(sm);
	close(v1);
}

#define M_GETHWINFO 0x40144d01UL
#define M_GETSTATUS 0x40184d00UL
#define M_SETMODE 0x801c4d03UL

struct sm_status {
	int flags, button, obutton, dx, dy, dz;
};

// The packet /dev/sysmouse sends next, or 0 bytes when none comes.
static int sm_packet(int sm, unsigned char *pkt, int want)
{
	return read_typed(sm, (char *)pkt, want, 16);
}

// What a reader of /dev/sysmouse learns besides the packets: the
// hardware and mode records, the mode's level field, the status record
// and its reset by reading; button events and the wheel in packets; an
// event that changes nothing sends nothing.
static void case_sysmouse_records(void)
{
	if (!have_screen())
		return;
	int sm = open("/dev/sysmouse", O_RDWR | O_NONBLOCK);
	T_REQUIRE(sm >= 0);
	int v1 = open_vty("/dev/ttyv1");
	T_REQUIRE(v1 >= 0);
	struct {
		int buttons, iftype, type, model, hwid;
	} hw;
	memset(&hw, 0x55, sizeof(hw));
	CHECK_EQ(ioc(sm, M_GETHWINFO, &hw), 0);
	CHECKF(hw.buttons == 10 && hw.iftype == 4 && hw.type == 0 && hw.model == 0 && hw.hwid == 0,
	       "hardware info %d %d %d %d %d", hw.buttons, hw.iftype, hw.type, hw.model, hw.hwid);
	struct {
		int protocol, rate, resolution, accel, level, packetsize;
		unsigned char sync[2];
	} mode;
	memset(&mode, 0x55, sizeof(mode));
	CHECK_EQ(ioc(sm, M_GETMODE, &mode), 0);
	CHECKF(mode.protocol == 1 && mode.rate == -1 && mode.resolution == -1 && mode.accel == 0 &&
		       mode.level == 0 && mode.packetsize == 5 && mode.sync[0] == 0xf8 &&
		       mode.sync[1] == 0x80,
	       "level-0 mode %d %d %d %d %d %d %#x %#x", mode.protocol, mode.rate, mode.resolution,
	       mode.accel, mode.level, mode.packetsize, mode.sync[0], mode.sync[1]);
	// The mode's level: -1 keeps it, 2 is refused, 1 sets it.
	static const struct {
		int set, err, level;
	} levels[] = {{-1, 0, 0}, {2, EINVAL, 0}, {1, 0, 1}, {-1, 0, 1}, {0, 0, 0}};
	for (int i = 0; i < T_COUNT(levels); i++) {
		mode.level = levels[i].set;
		CHECK_EQ(ioc(sm, M_SETMODE, &mode), levels[i].err);
		int level = -2;
		CHECK_EQ(ioc(sm, M_GETLEVEL, &level), 0);
		CHECKF(level == levels[i].level, "level %d after setting %d", level, levels[i].set);
	}
	struct sm_status st;
	CHECK_EQ(ioc(sm, M_GETSTATUS, &st), 0); // what earlier cases left
	unsigned char pkt[16];
	while (read(sm, pkt, sizeof(pkt)) > 0)
		;
	CHECK_EQ(mouse(v1, 8, 0, 0, 0, 0), 0);
	CHECK_EQ(sm_packet(sm, pkt, 0), 0);
	// Left button down, a motion, then up: each a packet.
	static const struct {
		int op, a, b, c, d;
		unsigned char want[5];
	} events[] = {
	    {9, 1, 1, 0, 0, {0x83, 0, 0, 0, 0}},
	    {8, 3, -4, 0, 0, {0x83, 1, 2, 2, 2}},
	};
	for (int i = 0; i < T_COUNT(events); i++) {
		CHECK_EQ(mouse(v1, events[i].op, events[i].a, events[i].b, events[i].c, events[i].d), 0);
		int n = sm_packet(sm, pkt, 5);
		CHECKF(n == 5 && memcmp(pkt, events[i].want, 5) == 0,
		       "event %d: %d bytes %02x %02x %02x %02x %02x", i, n, pkt[0], pkt[1], pkt[2],
		       pkt[3], pkt[4]);
	}
	// The status adds up since the last read, which resets it.
	memset(&st, 0x55, sizeof(st));
	CHECK_EQ(ioc(sm, M_GETSTATUS, &st), 0);
	CHECKF(st.flags == (int)0x80000001u && st.button == 1 && st.obutton == 0 && st.dx == 3 &&
		       st.dy == -4 && st.dz == 0,
	       "status %#x %d %d %d %d %d", st.flags, st.button, st.obutton, st.dx, st.dy, st.dz);
	CHECK_EQ(ioc(sm, M_GETSTATUS, &st), 0);
	CHECKF(st.flags == 0 && st.button == 1 && st.obutton == 1 && st.dx == 0 && st.dy == 0 &&
		       st.dz == 0,
	       "status read again %#x %d %d %d %d %d", st.flags, st.button, st.obutton, st.dx,
	       st.dy, st.dz);
	CHECK_EQ(mouse(v1, 9, 1, 0, 0, 0), 0);
	CHECK_EQ(sm_packet(sm, pkt, 5), 5);
	CHECK_EQ(pkt[0], 0x87);
	// Level 1: the wheel in bytes 5 and 6, buttons 4 to 10 in byte 7
	// (button 5 down clears its bit 1).
	CHECK_EQ(ioc_int(sm, M_SETLEVEL, 1), 0);
	CHECK_EQ(mouse(v1, 7, 0, 0, -3, 0x10), 0);
	int n = sm_packet(sm, pkt, 8);
	const unsigned char want[8] = {0x87, 0, 0, 0, 0, 0x7e, 0x7f, 0x7d};
	CHECKF(n == 8 && memcmp(pkt, want, 8) == 0,
	       "level-1 packet (%d bytes) %02x %02x %02x %02x %02x %02x %02x %02x", n, pkt[0],
	       pkt[1], pkt[2], pkt[3], pkt[4], pkt[5], pkt[6], pkt[7]);
	CHECK_EQ(mouse(v1, 7, 0, 0, 0, 0), 0);
	CHECK_EQ(sm_packet(sm, pkt, 8), 8);
	CHECK_EQ(ioc_int(sm, M_SETLEVEL, 0), 0);
	close(sm);
	close(v1);
}

// Video modes: a mode whose font image was never loaded is refused and
// changes nothing; a change of size tells the foreground group once;
// window-origin commands need the shown terminal.
static volatile int winches;

static void on_winch(int sig)
{
	(void)sig;
	winches++;
}

static int winch_child(int mode)
{
	setsid();
	int fd = open_vty("/dev/ttyv1");
	if (fd < 0 || ioctl(fd, TIOCSCTTY, 0) != 0)
		return 10;
	signal(28, on_winch);
	struct winsize ws;
	if (ioc(fd, C_SW_MODE(32), NULL) != 0)
		return 11;
	nap_ms(200);
	if (winches != 1 || ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_row != 30 || ws.ws_col != 80)
		return 12;
	if (ioc(fd, C_SW_MODE(32), NULL) != 0)
		return 13;
	nap_ms(200);
	if (winches != 1)
		return 14;
	if (ioc(fd, C_SW_MODE(mode), NULL) != 0)
		return 15;
	nap_ms(200);
	if (winches != 2 || ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_row != 25)
		return 16;
	return 0;
}

static void case_video_modes(void)
{
	if (!have_screen())
		return;
	int v1 = open_vty("/dev/ttyv1");
	T_REQUIRE(v1 >= 0);
	int mode = -1;
	CHECK_EQ(ioc(v1, C_GET_MODE, &mode), 0);
	CHECK_EQ(ioc(v1, C_SW_MODE(30), NULL), EINVAL);   // 80 x 50, 8-line font
	int after = -2;
	CHECK_EQ(ioc(v1, C_GET_MODE, &after), 0);
	CHECK_EQ(after, mode);
	CHECK_EQ(ioc_int(v1, C_WINORG, 0), ENODEV);
	static unsigned char font[2048];
	CHECK_EQ(ioc(v1, C_GET_FONT8, font), ENXIO);
	pid_t pid = fork();
	if (pid == 0)
		_exit(winch_child(mode));
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "window-size child: %#x", status);
	// The child's session took the terminal with it: a new open.
	close(v1);
	v1 = open_vty("/dev/ttyv1");
	T_REQUIRE(v1 >= 0);
	CHECK_EQ(ioc(v1, C_GET_MODE, &after), 0);
	CHECK_EQ(after, mode);
	close(v1);
}

// The switch handshake as a controlling process sees it: the acquire
// signal when its terminal is shown, the release signal when another is
// asked for; its answer lets the switch go through or keeps its terminal;
// an owner that does not answer holds a switch up for four more requests.
static int hs_vt = -1, hs_report = -1;
static volatile char hs_answer = 'A';

static void hs_acquire(int sig)
{
	(void)sig;
	char c = ioc_int(hs_vt, C_RELEASE, 2) == 0 ? 'a' : 'x';
	write(hs_report, &c, 1);
}

static void hs_release(int sig)
{
	(void)sig;
	char c = 'i';
	if (hs_answer != 'I')
		c = ioc_int(hs_vt, C_RELEASE, hs_answer == 'A' ? 1 : 0) == 0 ? 'r' : 'x';
	write(hs_report, &c, 1);
}

static int hs_child(int vt, int cmd, int report)
{
	hs_vt = vt;
	hs_report = report;
	signal(30, hs_release);
	signal(31, hs_acquire);
	struct switch_mode m = {1, 0, 30, 31, 30};
	if (ioc(vt, C_SET_SWITCH, &m) != 0)
		return 1;
	write(report, "k", 1);
	for (;;) {
		char c;
		ssize_t n = read(cmd, &c, 1);
		if (n < 0 && errno == EINTR)
			continue;
		if (n != 1 || c == 'Q')
			return 0;
		hs_answer = c;
		write(report, "c", 1);
	}
}

static char hs_next(int report)
{
	char c = 0;
	while (read(report, &c, 1) < 0 && errno == EINTR)
		;
	return c;
}

// The owner's next answer, taken before the request it answers.
static void hs_set(int cmd, int report, char answer)
{
	write(cmd, &answer, 1);
	CHECK_EQ(hs_next(report), 'c');
}

static int shown_vt(int fd)
{
	int n = -1;
	return ioc(fd, C_GET_SHOWN, &n) == 0 ? n : -1;
}

static void case_process_switch_handshake(void)
{
	if (!have_screen())
		return;
	int v0 = open_vty("/dev/ttyv0"), v1 = open_vty("/dev/ttyv1");
	T_REQUIRE(v0 >= 0 && v1 >= 0);
	T_REQUIRE(ioc_int(v0, C_SHOW, 1) == 0 && shown_vt(v0) == 1);
	int cmd[2], report[2];
	T_REQUIRE(pipe(cmd) == 0 && pipe(report) == 0);
	pid_t pid = fork();
	if (pid == 0) {
		close(cmd[1]);
		close(report[0]);
		_exit(hs_child(v1, cmd[0], report[1]));
	}
	close(cmd[0]);
	close(report[1]);
	CHECK_EQ(hs_next(report[0]), 'k');
	// Shown: the acquire signal, answered with 2.
	CHECK_EQ(ioc_int(v0, C_SHOW, 2), 0);
	CHECK_EQ(hs_next(report[0]), 'a');
	CHECK_EQ(shown_vt(v0), 2);
	// Refused: the terminal stays shown.
	hs_set(cmd[1], report[0], 'R');
	CHECK_EQ(ioc_int(v0, C_SHOW, 1), 0);
	CHECK_EQ(hs_next(report[0]), 'r');
	CHECK_EQ(shown_vt(v0), 2);
	// Accepted: the switch completes.
	hs_set(cmd[1], report[0], 'A');
	CHECK_EQ(ioc_int(v0, C_SHOW, 1), 0);
	CHECK_EQ(hs_next(report[0]), 'r');
	CHECK_EQ(shown_vt(v0), 1);
	CHECK_EQ(ioc_int(v0, C_SHOW, 2), 0);
	CHECK_EQ(hs_next(report[0]), 'a');
	// Not answered: the next requests are refused, the second of them
	// sends the signal again, the fourth gives the switch up; then a new
	// handshake starts.
	hs_set(cmd[1], report[0], 'I');
	CHECK_EQ(ioc_int(v0, C_SHOW, 1), 0);
	CHECK_EQ(hs_next(report[0]), 'i');
	CHECK_EQ(ioc_int(v0, C_SHOW, 1), EINVAL);
	CHECK_EQ(ioc_int(v0, C_SHOW, 1), EINVAL);
	CHECK_EQ(hs_next(report[0]), 'i');
	CHECK_EQ(ioc_int(v0, C_SHOW, 1), EINVAL);
	CHECK_EQ(ioc_int(v0, C_SHOW, 1), EINVAL);
	CHECK_EQ(shown_vt(v0), 2);
	hs_set(cmd[1], report[0], 'A');
	CHECK_EQ(ioc_int(v0, C_SHOW, 1), 0);
	CHECK_EQ(hs_next(report[0]), 'r');
	CHECK_EQ(shown_vt(v0), 1);
	write(cmd[1], "Q", 1);
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "owner: %#x", status);
	// The owner gone, anyone may set the terminal back to automatic.
	struct switch_mode aut = {0, 0, 0, 0, 0};
	CHECK_EQ(ioc(v1, C_SET_SWITCH, &aut), 0);
	close(cmd[1]);
	close(report[0]);
	close(v1);
	close(v0);
}

#define C_WAIT_SHOWN 0x20007606UL

// The wait message a process sleeps with ("" when it runs), from its
// kern.proc.pid record.
static void wait_message(pid_t pid, char *out, size_t n)
{
	int mib[4] = {1, 14, 1, pid};
	static unsigned char kp[KIL_SIZE];
	size_t len = sizeof(kp);
	out[0] = '\0';
	if (sysctl(mib, 4, kp, &len, NULL, 0) == 0 && len == KIL_SIZE)
		snprintf(out, n, "%s", (const char *)kp + KIL_wmesg);
}

// A process waits for a terminal nobody has opened yet to be shown; the
// switch to it, once it is opened, wakes that process.
static void case_wait_shown_unopened(void)
{
	if (!have_screen())
		return;
	int v0 = open_vty("/dev/ttyv0");
	T_REQUIRE(v0 >= 0);
	T_REQUIRE(ioc_int(v0, C_SHOW, 1) == 0);
	pid_t pid = fork();
	if (pid == 0)
		_exit(ioc_int(v0, C_WAIT_SHOWN, 10));   // ttyv9
	char wmesg[16];
	for (;;) {
		wait_message(pid, wmesg, sizeof(wmesg));
		if (strcmp(wmesg, "waitvt") == 0)
			break;
		nap_ms(20);
	}
	int v9 = open_vty("/dev/ttyv9");
	T_REQUIRE(v9 >= 0);
	CHECK_EQ(ioc_int(v0, C_SHOW, 10), 0);
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "waiter: %#x", status);
	CHECK_EQ(ioc_int(v0, C_SHOW, 1), 0);
	close(v9);
	close(v0);
}

// Port access is granted up to security level 1 and refused above it;
// the reboot and debugger keys' switches are fixed from level 1 on.
// Last of the cases: the level cannot go down again.
static int enable_io_in_child(int fd)
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(ioc(fd, C_KB_ENABLE_IO, NULL));
	int status = -1;
	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

static void set_level(int want)
{
	int level = -1;
	size_t len = sizeof(level);
	T_REQUIRE(sysctlbyname("kern.securelevel", &level, &len, NULL, 0) == 0);
	if (level < want)
		T_REQUIRE(sysctlbyname("kern.securelevel", NULL, NULL, &want, sizeof(want)) == 0);
}

static void case_io_privilege_by_level(void)
{
	if (!have_screen())
		return;
	int v0 = open_vty("/dev/ttyv0");
	T_REQUIRE(v0 >= 0);
	int one = 1;
	const char *const fixed[] = {"hw.syscons.kbd_reboot", "hw.syscons.kbd_debug"};
	for (int i = 0; i < 2; i++)
		CHECKF(sysctlbyname(fixed[i], NULL, NULL, &one, sizeof(one)) == 0, "%s: %s",
		       fixed[i], strerror(errno));
	set_level(1);
	for (int i = 0; i < 2; i++)
		CHECK_ERR(sysctlbyname(fixed[i], NULL, NULL, &one, sizeof(one)), EPERM);
	CHECK_EQ(sysctlbyname("hw.syscons.bell", NULL, NULL, &one, sizeof(one)), 0);
	CHECK_EQ(enable_io_in_child(v0), 0);
	set_level(2);
	CHECK_EQ(enable_io_in_child(v0), EPERM);
	close(v0);
}


// The settings a terminal tool reads back: colour, the cursor of the unit
// and of one terminal (the type command keeps only the three shape bits),
// the saver modes, LEDs, the emulators by position, and fonts loaded and
// fetched again, the loaded glyph on the screen.
#define C_IS_COLOUR 0x40046300UL
#define C_CURSOR_TYPE 0x80046307UL
#define C_SAVER_MODE 0x8004630cUL
#define C_GET_CURSOR 0xc00c630eUL
#define C_SET_CURSOR 0x800c630fUL
#define C_SET_TERM 0x80686371UL
#define C_LOAD_FONT16 0x90006344UL
#define C_GET_FONT16 0x50006345UL
#define C_GET_FONT14 0x4e006343UL
#define C_KB_GET_LEDS 0x40044b41UL
#define C_KB_GET_TYPE 0x40044b40UL
#define C_KB_INFO 0x40244b65UL
#define C_SET_KEYBOARD 0x2000636eUL
#define C_RELEASE_KEYBOARD 0x2000636fUL

struct cursor_rec {
	int flags, base, height;
};
struct kbd_info_rec {
	int index;
	char name[16];
	int unit, type, config, flags;
};

static void case_ioctl_screen_settings(void)
{
	if (!have_screen())
		return;
	int v0 = open_vty("/dev/ttyv0"), v1 = open_vty("/dev/ttyv1");
	T_REQUIRE(v0 >= 0 && v1 >= 0);
	int n = -1;
	CHECK_EQ(ioc(v1, C_IS_COLOUR, &n), 0);
	CHECK_EQ(n, 1);   // QEMU's VGA

	// Cursor: the unit's shape reaches every terminal; a shape of one
	// terminal leaves the unit's alone.
	struct cursor_rec unit0 = {0, 0, 0}, c;
	CHECK_EQ(ioc(v1, C_GET_CURSOR, &unit0), 0);
	struct cursor_rec u = {0x2, 1, 4};
	CHECK_EQ(ioc(v1, C_SET_CURSOR, &u), 0);
	static const struct {
		struct cursor_rec set;
		int get_flags;   // 0: the unit's, -1: this terminal's
		struct cursor_rec want;
	} rows[] = {
	    {{0x2, 1, 4}, 0, {0x2, 1, 4}},
	    {{0x2, 1, 4}, -1, {0x2, 1, 4}},
	    {{(int)0x80000001u, 3, 5}, -1, {0x1, 3, 5}},
	    {{(int)0x80000001u, 3, 5}, 0, {0x2, 1, 4}},
	};
	for (int i = 0; i < T_COUNT(rows); i++) {
		c = rows[i].set;
		CHECK_EQ(ioc(v1, C_SET_CURSOR, &c), 0);
		c.flags = rows[i].get_flags;
		CHECK_EQ(ioc(v1, C_GET_CURSOR, &c), 0);
		CHECKF(c.flags == rows[i].want.flags && c.base == rows[i].want.base &&
			       c.height == rows[i].want.height,
		       "row %d: %#x %d %d", i, c.flags, c.base, c.height);
	}
	// The type command drops the reset and this-terminal bits: both
	// values set the unit's shape bits.
	static const int types[] = {0x40000004, (int)0x80000001u};
	for (int i = 0; i < T_COUNT(types); i++) {
		CHECK_EQ(ioc_int(v1, C_CURSOR_TYPE, types[i]), 0);
		c.flags = 0;
		CHECK_EQ(ioc(v1, C_GET_CURSOR, &c), 0);
		CHECKF(c.flags == (types[i] & 7) && c.base == 1 && c.height == 4,
		       "type %#x: %#x %d %d", types[i], c.flags, c.base, c.height);
	}
	CHECK_EQ(ioc(v1, C_SET_CURSOR, &unit0), 0);

	// Saver modes: kernel, user, none; nothing else.
	static const struct {
		int mode, err;
	} savers[] = {{2, EINVAL}, {-2, EINVAL}, {1, 0}, {-1, 0}, {0, 0}};
	for (int i = 0; i < T_COUNT(savers); i++)
		CHECKF(ioc_int(v0, C_SAVER_MODE, savers[i].mode) == savers[i].err, "saver %d",
		       savers[i].mode);

	// LEDs of a terminal not shown: its own three lock bits, kept apart
	// from its fourth lock bit.
	CHECK_EQ(ioc_int(v1, C_KB_SET_STATE, 0x8), 0);
	CHECK_EQ(ioc_int(v1, C_KB_SET_LEDS, 0x4), 0);
	CHECK_EQ(ioc(v1, C_KB_GET_LEDS, &n), 0);
	CHECK_EQ(n, 0x4);
	CHECK_EQ(ioc(v1, C_KB_GET_STATE, &n), 0);
	CHECK_EQ(n, 0xc);
	CHECK_EQ(ioc_int(v1, C_KB_SET_STATE, 0), 0);

	// Emulators: 0 is this terminal's, 1 the first registered.
	struct term_info ti;
	memset(&ti, 0, sizeof(ti));
	ti.index = 1;
	CHECK_EQ(ioc(v1, C_GET_TERM, &ti), 0);
	CHECK_STREQ(ti.name, "sc");
	CHECK_EQ(ti.flags, 0);
	memset(&ti, 0, sizeof(ti));
	strcpy(ti.name, "nosuchterm");
	CHECK(ioc(v1, C_SET_TERM, &ti) != 0);
	strcpy(ti.name, "sc");
	CHECK_EQ(ioc(v1, C_SET_TERM, &ti), 0);

	// Fonts: the 16-line font saved at start-up comes back, a changed one
	// is kept; the 14-line one was never loaded.
	static unsigned char font[4096], saved[4096];
	CHECK_EQ(ioc(v1, C_GET_FONT14, font), ENXIO);
	CHECK_EQ(ioc(v1, C_GET_FONT16, saved), 0);
	int lit = 0;
	for (int i = 'A' * 16; i < 'A' * 16 + 16; i++)
		lit |= saved[i];
	CHECK(lit != 0);
	memcpy(font, saved, sizeof(font));
	for (int i = 0; i < 16; i++)
		font[0xfe * 16 + i] = (unsigned char)(0x80 >> (i & 7));
	CHECK_EQ(ioc(v1, C_LOAD_FONT16, font), 0);
	memset(font, 0, sizeof(font));
	CHECK_EQ(ioc(v1, C_GET_FONT16, font), 0);
	CHECK_EQ(font[0xfe * 16 + 1], 0x40);
	CHECK(memcmp(font, saved, 0xfe * 16) == 0);
	// The shown terminal uses 16 lines: the adapter draws the new glyph
	// (the host draws the screen from the kernel's copy of the font).
	put(v0, "\033[H\033[2JA\376B");
	dump("font");
	CHECK_EQ(ioc(v1, C_LOAD_FONT16, saved), 0);

	// Without a keyboard: the type answers with no value, the rate
	// and the keyboard's own commands find none; taking it back works.
	struct kbd_info_rec ki;
	memset(&ki, 0, sizeof(ki));
	CHECK_EQ(ioc(v0, C_KB_INFO, &ki), 0);
	CHECK_EQ(ioc(v0, C_KB_GET_TYPE, &n), 0);
	CHECK_EQ(n, 2);   // a 101-key AT keyboard
	CHECK_EQ(ioc_int(v0, C_SET_KEYBOARD, ki.index), 0);
	CHECK_EQ(ioc_int(v0, C_SET_KEYBOARD, 99), EINVAL);
	CHECK_EQ(ioc(v0, C_RELEASE_KEYBOARD, NULL), 0);
	// (An out-only argument starts zeroed in the kernel.)
	n = 12345;
	CHECK_EQ(ioc(v0, C_KB_GET_TYPE, &n), 0);
	CHECK_EQ(n, 0);
	CHECK_EQ(ioc_int(v0, C_KB_SET_RATE, 0), ENODEV);
	CHECK_EQ(ioc(v0, C_KB_INFO, &ki), ENODEV);
	CHECK_EQ(ioc(v0, C_RELEASE_KEYBOARD, NULL), 0);
	CHECK_EQ(ioc_int(v0, C_SET_KEYBOARD, ki.index), 0);
	CHECK_EQ(ioc(v0, C_KB_GET_TYPE, &n), 0);
	CHECK_EQ(n, 2);
	close(v1);
	close(v0);
}


// Keymaps through a terminal node under hw.kbd.keymap_restrict_change:
// at level 1 an ordinary user may remap a plain key but not move the
// reboot action; at level 2 no key at all; the superuser always may. (The
// single-entry commands are not among those a terminal passes on.)
#define C_GET_KEYMAP 0x4a026b06UL
#define C_SET_KEYMAP 0x8a026b07UL
#define C_GET_ACCENTS 0x462a6b08UL
#define C_SET_ACCENTS 0x862a6b09UL
#define KEYMAP_SIZE (2 + 256 * 10)
#define ACCENTS_SIZE 1578

static int set_restrict(int v)
{
	return sysctlbyname("hw.kbd.keymap_restrict_change", NULL, NULL, &v, sizeof(v));
}

// The answer to one keymap change, made by an ordinary user.
static int set_map_as_user(int fd, unsigned char *map)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(5) != 0)
			_exit(100);
		_exit(ioc(fd, C_SET_KEYMAP, map));
	}
	int status = -1;
	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

static void case_keymap_restrictions(void)
{
	if (!have_screen())
		return;
	int v0 = open_vty("/dev/ttyv0");
	T_REQUIRE(v0 >= 0);
	int level = -1;
	size_t len = sizeof(level);
	CHECK_EQ(sysctlbyname("hw.kbd.keymap_restrict_change", &level, &len, NULL, 0), 0);
	CHECK_EQ(level, 0);
	static unsigned char map[KEYMAP_SIZE], plain[KEYMAP_SIZE], moved[KEYMAP_SIZE];
	static unsigned char accents[ACCENTS_SIZE];
	CHECK_EQ(ioc(v0, C_GET_KEYMAP, map), 0);
	CHECK_EQ(ioc(v0, C_GET_ACCENTS, accents), 0);
	// A key carrying the reboot action (133 marked special), and the
	// plain "a" key (30).
	int rbt = -1, col = -1;
	for (int k = 0; k < 256 && rbt < 0; k++)
		for (int i = 0; i < 8; i++)
			if (map[2 + k * 10 + i] == 133 && (map[2 + k * 10 + 8] & (0x80 >> i))) {
				rbt = k;
				col = i;
				break;
			}
	T_REQUIRE(rbt >= 0);
	CHECK_EQ(map[2 + 30 * 10], 'a');
	memcpy(plain, map, sizeof(map));
	plain[2 + 30 * 10] = 'q';
	memcpy(moved, map, sizeof(map));
	moved[2 + rbt * 10 + col] = 'x';
	moved[2 + rbt * 10 + 8] &= (unsigned char)~(0x80 >> col);

	const struct {
		int level;
		unsigned char *map;
		int want;
	} rows[] = {
	    {0, moved, 0}, {0, map, 0},
	    {1, plain, 0}, {1, map, 0}, {1, moved, EPERM},
	    {2, plain, EPERM}, {2, map, 0},   // the same map: nothing differs
	};
	for (int i = 0; i < T_COUNT(rows); i++) {
		T_REQUIRE(set_restrict(rows[i].level) == 0);
		int got = set_map_as_user(v0, rows[i].map);
		CHECKF(got == rows[i].want, "row %d (level %d): %d", i, rows[i].level, got);
	}
	// The superuser's change goes through at any level and is read back.
	static unsigned char back[KEYMAP_SIZE];
	CHECK_EQ(set_restrict(4), 0);
	CHECK_EQ(ioc(v0, C_SET_KEYMAP, moved), 0);
	CHECK_EQ(ioc(v0, C_GET_KEYMAP, back), 0);
	CHECK(memcmp(back, moved, sizeof(back)) == 0);
	CHECK_EQ(ioc(v0, C_SET_KEYMAP, map), 0);
	CHECK_EQ(set_restrict(0), 0);
	// A new keymap clears the accents; they go back as they were.
	static unsigned char acc_now[ACCENTS_SIZE], zero[ACCENTS_SIZE];
	CHECK_EQ(ioc(v0, C_GET_ACCENTS, acc_now), 0);
	CHECK(memcmp(acc_now, zero, sizeof(zero)) == 0);
	CHECK_EQ(ioc(v0, C_SET_ACCENTS, accents), 0);
	close(v0);
}

static const struct t_case cases[] = {
    {"nodes", case_nodes},
    {"open_winsize", case_open_winsize},
    {"exclusive", case_exclusive},
    {"mmap", case_mmap},
    {"screens", case_screens},
    {"keys", case_keys},
    {"switch_keys", case_switch_keys},
    {"debugger_key", case_debugger_key},
    {"ioctl_terminals", case_ioctl_terminals},
    {"ioctl_switch_mode", case_ioctl_switch_mode},
    {"ioctl_keyboard", case_ioctl_keyboard},
    {"history_sizes", case_history_sizes},
    {"scroll_lock_holds_writers", case_scroll_lock_holds_writers},
    {"history_keys", case_history_keys},
    {"mouse_cut_paste", case_mouse_cut_paste},
    {"mouse_button_during_drag", case_mouse_button_during_drag},
    {"sysmouse", case_sysmouse},
    {"sysmouse_records", case_sysmouse_records},
    {"video_modes", case_video_modes},
    {"process_switch_handshake", case_process_switch_handshake},
    {"wait_shown_unopened", case_wait_shown_unopened},
    {"ioctl_screen_settings", case_ioctl_screen_settings},
    {"keymap_restrictions", case_keymap_restrictions},
    {"io_privilege_by_level", case_io_privilege_by_level},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
