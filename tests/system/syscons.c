// The console's virtual terminals as programs use them: the nodes, opens
// (the window size from the screen, exclusive opens), writes through the
// emulator, mmap of the shown terminal's text window. In the boot with a
// VGA (tests/system/sc_screen.py) the host also takes the text window
// (pmemsave) and the screen (screendump) at each "sc-host: dump" mark and
// compares them with the grids it expects, and types the keys of each
// "sc-host: keys" mark; without an adapter there are no nodes at all.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

static const struct t_case cases[] = {
    {"nodes", case_nodes},
    {"open_winsize", case_open_winsize},
    {"exclusive", case_exclusive},
    {"mmap", case_mmap},
    {"screens", case_screens},
    {"keys", case_keys},
    {"switch_keys", case_switch_keys},
    {"debugger_key", case_debugger_key},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
