// The nodes of a serial terminal (sio1: /dev/ttyd1, its call-out node
// /dev/cuad1 and the .init and .lock nodes of both) as a program uses
// them: the initial modes loaded at the first open, locked settings that
// a set request cannot change, and the call-in and call-out sides keeping
// each other out. No byte goes over the line.

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

struct termios {
	unsigned int c_iflag, c_oflag, c_cflag, c_lflag;
	unsigned char c_cc[20];
	unsigned int c_ispeed, c_ospeed;
};
_Static_assert(sizeof(struct termios) == 44, "termios layout");
struct winsize {
	unsigned short rows, cols, xpixel, ypixel;
};

#define TIOCGETA 0x402c7413UL
#define TIOCSETA 0x802c7414UL
#define TIOCGETD 0x4004741aUL
#define TIOCGWINSZ 0x40087468UL
#define TIOCMGDTRWAIT 0x4004745aUL
#define TIOCMSDTRWAIT 0x8004745bUL
#define TIOCMGET 0x4004746aUL
#define TIOCMSET 0x8004746dUL
#define TIOCMBIS 0x8004746cUL
#define TIOCMBIC 0x8004746bUL
#define TIOCSDTR 0x20007479UL
#define TIOCCDTR 0x20007478UL
#define TIOCSBRK 0x2000747bUL
#define TIOCCBRK 0x2000747aUL
#define TIOCM_LE 0x1
#define TIOCM_DTR 0x2
#define TIOCM_RTS 0x4
#define CLOCAL 0x8000
#define ECHO 0x8
#define ICANON 0x100

// Opens a node without waiting for a carrier.
static int node(const char *name)
{
	int fd = open(name, O_RDWR | O_NONBLOCK);
	CHECKF(fd >= 0, "open %s: errno %d", name, errno);
	return fd;
}

// The .init and .lock nodes hold modes only: no data, a discipline of 0,
// no window; setting them takes privilege.
static void case_state_nodes(void)
{
	static const char *const names[] = {"/dev/ttyd1.init", "/dev/ttyd1.lock",
					    "/dev/cuad1.init", "/dev/cuad1.lock"};
	for (int i = 0; i < 4; i++) {
		int fd = node(names[i]);
		if (fd < 0)
			continue;
		char c = 'x';
		CHECKF(read(fd, &c, 1) < 0 && errno == ENODEV, "%s: read", names[i]);
		CHECKF(write(fd, &c, 1) < 0 && errno == ENODEV, "%s: write", names[i]);
		int d = -1;
		CHECK_OK(ioctl(fd, TIOCGETD, &d));
		CHECK_EQ(d, 0);
		struct winsize ws = {1, 2, 3, 4};
		CHECK_OK(ioctl(fd, TIOCGWINSZ, &ws));
		CHECK(ws.rows == 0 && ws.cols == 0 && ws.xpixel == 0 && ws.ypixel == 0);
		struct termios t;
		CHECK_OK(ioctl(fd, TIOCGETA, &t));
		pid_t pid = fork();
		if (pid == 0) {
			if (setuid(1000) != 0)
				_exit(1);
			_exit(ioctl(fd, TIOCSETA, &t) < 0 && errno == EPERM ? 0 : 2);
		}
		int st = 0;
		CHECK_EQ(waitpid(pid, &st, 0), pid);
		CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "%s: set without privilege, status %#x",
		       names[i], st);
		close(fd);
	}
}

// The first open of the terminal loads the initial modes of its side; a
// locked setting keeps its value whatever a set request asks.
static void case_init_and_lock(void)
{
	int init = node("/dev/ttyd1.init"), lock = node("/dev/ttyd1.lock");
	T_REQUIRE(init >= 0 && lock >= 0);
	struct termios saved, t, l;
	T_REQUIRE(ioctl(init, TIOCGETA, &saved) == 0);
	t = saved;
	t.c_lflag |= ECHO | ICANON;
	t.c_cflag |= CLOCAL;
	t.c_ispeed = t.c_ospeed = 19200;
	CHECK_OK(ioctl(init, TIOCSETA, &t));
	int fd = node("/dev/ttyd1");
	T_REQUIRE(fd >= 0);
	struct termios cur;
	CHECK_OK(ioctl(fd, TIOCGETA, &cur));
	CHECK_EQ(cur.c_lflag & (ECHO | ICANON), ECHO | ICANON);
	CHECK_EQ(cur.c_ispeed, 19200);
	CHECK_EQ(cur.c_ospeed, 19200);

	// ECHO, the erase character and the speed locked.
	memset(&l, 0, sizeof(l));
	l.c_lflag = ECHO;
	l.c_cc[3] = 1;
	l.c_ispeed = l.c_ospeed = 1;
	CHECK_OK(ioctl(lock, TIOCSETA, &l));
	struct termios req = cur;
	req.c_lflag &= ~(ECHO | ICANON);
	req.c_cc[3] = '#';
	req.c_cc[5] = '@';
	req.c_ispeed = req.c_ospeed = 9600;
	CHECK_OK(ioctl(fd, TIOCSETA, &req));
	CHECK_OK(ioctl(fd, TIOCGETA, &cur));
	CHECK_EQ(cur.c_lflag & (ECHO | ICANON), ECHO);
	CHECK_EQ(cur.c_cc[3], 0177);
	CHECK_EQ(cur.c_cc[5], '@');
	CHECK_EQ(cur.c_ospeed, 19200);

	// The line's modes as they were for the programs after this one.
	memset(&l, 0, sizeof(l));
	CHECK_OK(ioctl(lock, TIOCSETA, &l));
	CHECK_OK(ioctl(init, TIOCSETA, &saved));
	close(fd);
	close(init);
	close(lock);
}

// While the call-out node is open the call-in node is busy: a blocking
// open waits for the call-out side to close, and then for the DTR wait
// of that close (DTR stays down that long, so that a modem hangs up); an
// open call-in side keeps the call-out node out.
static void case_call_out(void)
{
	// A local line: the call-in open waits for the call-out side only,
	// not for a carrier too.
	int init = node("/dev/ttyd1.init");
	T_REQUIRE(init >= 0);
	struct termios saved, t;
	T_REQUIRE(ioctl(init, TIOCGETA, &saved) == 0);
	t = saved;
	t.c_cflag |= CLOCAL;
	T_REQUIRE(ioctl(init, TIOCSETA, &t) == 0);
	int out = node("/dev/cuad1");
	T_REQUIRE(out >= 0);
	CHECK_ERR(open("/dev/ttyd1", O_RDWR | O_NONBLOCK), EBUSY);
	int wait = -1;
	CHECK_OK(ioctl(out, TIOCMGDTRWAIT, &wait));
	CHECK_EQ(wait, 300); // hundredths of a second
	wait = 100;
	CHECK_OK(ioctl(out, TIOCMSDTRWAIT, &wait));
	int res[2];
	T_REQUIRE(pipe(res) == 0);
	pid_t pid = fork();
	if (pid == 0) {
		close(out); // the parent's close is then the last one
		int fd = open("/dev/ttyd1", O_RDWR);
		struct timeval t0;
		gettimeofday(&t0, NULL);
		int bits = 0;
		ioctl(fd, TIOCMGET, &bits);
		write(res[1], &t0, sizeof(t0));
		write(res[1], &bits, sizeof(bits));
		_exit(fd >= 0 ? 0 : 1);
	}
	struct timespec ts = {0, 300 * 1000000};
	nanosleep(&ts, NULL);
	int st = 0;
	CHECKF(waitpid(pid, &st, WNOHANG) == 0, "the call-in open did not wait, status %#x", st);
	struct timeval closed;
	gettimeofday(&closed, NULL);
	close(out);
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "call-in open status %#x", st);
	struct timeval opened;
	int bits = 0;
	CHECK_EQ(read(res[0], &opened, sizeof(opened)), (int)sizeof(opened));
	CHECK_EQ(read(res[0], &bits, sizeof(bits)), (int)sizeof(bits));
	long held = (opened.tv_sec - closed.tv_sec) * 1000L + (opened.tv_usec - closed.tv_usec) / 1000;
	CHECKF(held >= 900, "the call-in open went on %ld ms after the close", held);
	CHECK(bits & TIOCM_DTR);

	int in = node("/dev/ttyd1");
	T_REQUIRE(in >= 0);
	CHECK_ERR(open("/dev/cuad1", O_RDWR | O_NONBLOCK), EBUSY);
	wait = 300;
	CHECK_OK(ioctl(in, TIOCMSDTRWAIT, &wait));
	close(in);
	CHECK_OK(ioctl(init, TIOCSETA, &saved));
	close(init);
}

static int lines(int fd)
{
	int bits = 0;
	CHECK_OK(ioctl(fd, TIOCMGET, &bits));
	return bits;
}

// The modem lines a program raises and drops, as the UART's modem
// control register has them; breaks start and end.
static void case_modem_lines(void)
{
	int fd = node("/dev/cuad1");
	T_REQUIRE(fd >= 0);
	int b = lines(fd);
	CHECK(b & TIOCM_LE);
	CHECK_EQ(b & (TIOCM_DTR | TIOCM_RTS), TIOCM_DTR | TIOCM_RTS); // raised at open
	int rts = TIOCM_RTS, dtr = TIOCM_DTR;
	CHECK_OK(ioctl(fd, TIOCMBIC, &rts));
	CHECK_EQ(lines(fd) & (TIOCM_DTR | TIOCM_RTS), TIOCM_DTR);
	CHECK_OK(ioctl(fd, TIOCCDTR, 0));
	CHECK_EQ(lines(fd) & (TIOCM_DTR | TIOCM_RTS), 0);
	CHECK_OK(ioctl(fd, TIOCMBIS, &rts));
	CHECK_EQ(lines(fd) & (TIOCM_DTR | TIOCM_RTS), TIOCM_RTS);
	CHECK_OK(ioctl(fd, TIOCMSET, &dtr)); // DTR on, RTS off
	CHECK_EQ(lines(fd) & (TIOCM_DTR | TIOCM_RTS), TIOCM_DTR);
	CHECK_OK(ioctl(fd, TIOCSDTR, 0));
	CHECK_OK(ioctl(fd, TIOCMBIS, &rts));
	CHECK_EQ(lines(fd) & (TIOCM_DTR | TIOCM_RTS), TIOCM_DTR | TIOCM_RTS);
	CHECK_OK(ioctl(fd, TIOCSBRK, 0));
	CHECK_OK(ioctl(fd, TIOCCBRK, 0));
	close(fd);
}

static const struct t_case cases[] = {
    {"state_nodes", case_state_nodes},
    {"init_and_lock", case_init_and_lock},
    {"call_out", case_call_out},
    {"modem_lines", case_modem_lines},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
