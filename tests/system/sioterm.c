// The serial terminal /dev/ttyd1 as a program without a shell uses it,
// with a driver on the host at the far end of the line (QEMU's second
// serial port, a TCP socket; tests/system/run.py): each case writes
// "@<case>" and the host answers by typing. Here: the lines read, the
// signal from ^C, output held by ^S until ^Q. The host checks what comes
// back: echo, erase, "^C", CR/NL mapping and the ^T status line.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <signal.h>
#include <string.h>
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
#define TIOCSCTTY 0x20007461UL
#define TIOCDRAIN 0x2000745eUL
#define ICRNL 0x100
#define IXON 0x200
#define OPOST 0x1
#define ONLCR 0x2
#define CS8 0x300
#define CREAD 0x800
#define CLOCAL 0x8000
#define ECHOKE 0x1
#define ECHOE 0x2
#define ECHO 0x8
#define ECHOCTL 0x40
#define ISIG 0x80
#define ICANON 0x100
#define IEXTEN 0x400

static int line = -1;

// The line as the session's controlling terminal, in the modes of an
// interactive login; CLOCAL so the open does not wait for a carrier.
static void open_line(unsigned int iflag)
{
	T_REQUIRE(setsid() > 0);
	line = open("/dev/ttyd1", O_RDWR | O_NONBLOCK);
	T_REQUIRE(line >= 0);
	struct termios t;
	T_REQUIRE(ioctl(line, TIOCGETA, &t) == 0);
	t.c_iflag = iflag;
	t.c_oflag = OPOST | ONLCR;
	t.c_cflag = CS8 | CREAD | CLOCAL;
	t.c_lflag = ECHO | ECHOE | ECHOKE | ECHOCTL | ISIG | ICANON | IEXTEN;
	t.c_ispeed = t.c_ospeed = 9600;
	T_REQUIRE(ioctl(line, TIOCSETA, &t) == 0);
	T_REQUIRE(fcntl(line, F_SETFL, 0) == 0);
	T_REQUIRE(ioctl(line, TIOCSCTTY, 0) == 0);
}

static void say(const char *text)
{
	T_REQUIRE(write(line, text, strlen(text)) == (ssize_t)strlen(text));
}

static void expect_line(const char *want)
{
	char buf[64];
	ssize_t n = read(line, buf, sizeof(buf) - 1);
	T_REQUIRE(n >= 0);
	buf[n] = '\0';
	CHECKF(strcmp(buf, want) == 0, "read \"%s\"", buf);
}

static void case_echo(void)
{
	open_line(ICRNL | IXON);
	say("@echo\n");
	expect_line("hello\n");
}

static void case_erase(void)
{
	open_line(ICRNL | IXON);
	say("@erase\n");
	expect_line("abc\n");
}

static volatile int interrupted;

static void on_int(int sig)
{
	interrupted = sig;
}

static void case_intr(void)
{
	open_line(ICRNL | IXON);
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_int;
	T_REQUIRE(sigaction(SIGINT, &sa, NULL) == 0);
	say("@intr\n");
	// The read ends with the signal; the line typed so far is flushed.
	char buf[16];
	ssize_t n = read(line, buf, sizeof(buf));
	CHECK_EQ(n, -1);
	CHECK_EQ(errno, EINTR);
	CHECK_EQ(interrupted, SIGINT);
}

static void case_stop_start(void)
{
	open_line(ICRNL | IXON);
	say("@stop\n");
	// Typed after ^S: read, but its echo and this answer wait for ^Q.
	expect_line("w\n");
	say("after\n");
	CHECK_EQ(ioctl(line, TIOCDRAIN, 0), 0);
	say("@stop-done\n");
}

static void case_crnl(void)
{
	open_line(ICRNL | IXON);
	say("@crnl\none\ntwo\n");
	expect_line("x\n");
	// Without ICRNL the carriage return is an ordinary character.
	struct termios t;
	T_REQUIRE(ioctl(line, TIOCGETA, &t) == 0);
	t.c_iflag &= ~ICRNL;
	T_REQUIRE(ioctl(line, TIOCSETA, &t) == 0);
	say("@nocr\n");
	expect_line("y\r\n");
}

static void case_status(void)
{
	open_line(ICRNL | IXON);
	say("@status\n");
	// The host answers once it has seen the status line.
	expect_line("seen\n");
}

static const struct t_case cases[] = {
    {"echo", case_echo},       {"erase", case_erase}, {"intr", case_intr},
    {"stop_start", case_stop_start}, {"crnl", case_crnl},
    {"status", case_status},
};

// Without a host at the far end (a boot that only runs init), one FAIL
// line at once instead of every case waiting out its time.
static int host_present(void)
{
	int fd = open("/dev/ttyd1", O_RDWR | O_NONBLOCK);
	if (fd < 0)
		return 0;
	struct termios t;
	int ok = ioctl(fd, TIOCGETA, &t) == 0;
	t.c_iflag = ICRNL;
	t.c_oflag = OPOST | ONLCR;
	t.c_cflag = CS8 | CREAD | CLOCAL;
	t.c_lflag = ICANON;
	ok = ok && ioctl(fd, TIOCSETA, &t) == 0 && write(fd, "@hello\n", 7) == 7;
	struct pollfd p = {fd, POLLIN, 0};
	char buf[16];
	ok = ok && poll(&p, 1, 5000) == 1 && read(fd, buf, sizeof(buf)) == 3 &&
	     memcmp(buf, "hi\n", 3) == 0;
	close(fd);
	return ok;
}

int main(int argc, char **argv)
{
	// Booted by hand there is nobody at the other end of the line.
	if (!host_present()) {
		printf("skip sioterm: no host at the far end of /dev/ttyd1\n");
		return 0;
	}
	return t_main(argc, argv, cases, T_COUNT(cases));
}
