// /dev/console as programs use it while a terminal captures console
// output: writes to the node go to the capturing terminal, only the
// privileged stop someone else's capture through the node, a primary
// console whose node was revoked is opened again, a muted
// console swallows writes and offers no data or events until kern.consmute
// is cleared (which opens the consoles again under the open node), and the
// capture's pacing settings refuse values that have no meaning.
//
// The mute case runs first: init has copied every earlier program's line
// by then, so nothing of the harness is written while the console is mute.
//
// Whatever else reaches the captured terminal meanwhile (init copying the
// previous case's result line to the console) is written back to the
// console once the capture ends, so no result line goes missing.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/event.h>
#include <sys/sysctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

#define TIOCCONS 0x80047462UL

static char stolen[4096];
static size_t nstolen;

// Reads the controller until the text arrived (true) or nothing more
// comes for a long while (false); the rest is kept for the console.
static int read_until(int ctl, const char *text)
{
	char buf[512];
	size_t want = strlen(text);
	for (;;) {
		struct pollfd p = {ctl, POLLIN, 0};
		if (poll(&p, 1, 15000) != 1)
			return 0;
		ssize_t r = read(ctl, buf, sizeof(buf));
		if (r <= 0)
			return 0;
		for (ssize_t i = 0; i < r && nstolen < sizeof(stolen) - 1; i++)
			if (buf[i] != '\r')
				stolen[nstolen++] = buf[i];
		stolen[nstolen] = '\0';
		char *hit = strstr(stolen, text);
		if (hit != NULL) {
			size_t after = nstolen - (size_t)(hit - stolen) - want;
			memmove(hit, hit + want, after + 1);
			nstolen -= want;
			return 1;
		}
	}
}

static void give_back(void)
{
	int con = open("/dev/console", O_WRONLY);
	if (con >= 0 && nstolen > 0)
		(void)write(con, stolen, nstolen);
	if (con >= 0)
		close(con);
	nstolen = 0;
}

// The errno of TIOCCONS on the descriptor from an ordinary user (0 when
// it succeeded).
static int user_tioccons(int fd)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1000) != 0)
			_exit(200);
		int on = 1;
		_exit(ioctl(fd, TIOCCONS, &on) == 0 ? 0 : errno);
	}
	int st = 0;
	waitpid(pid, &st, 0);
	return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

static int set_mute(int on)
{
	return sysctlbyname("kern.consmute", NULL, NULL, &on, sizeof(on));
}

static void case_mute_swallows_and_unmute_reopens(void)
{
	int ctl = open("/dev/ptyqd", O_RDWR);
	T_REQUIRE(ctl >= 0);
	int term = open("/dev/ttyqd", O_RDWR);
	T_REQUIRE(term >= 0);
	int con = open("/dev/console", O_RDWR);
	T_REQUIRE(con >= 0);
	int kq = kqueue();
	T_REQUIRE(kq >= 0);
	int on = 1;
	T_REQUIRE(ioctl(term, TIOCCONS, &on) == 0);
	static const char before[] = "console-before-mute\n";
	T_REQUIRE(write(con, before, sizeof(before) - 1) == (ssize_t)(sizeof(before) - 1));
	T_REQUIRE(read_until(ctl, before));

	// Nothing below may end the case while the console is mute.
	T_REQUIRE(set_mute(1) == 0);
	static const char muted[] = "console-while-muted\n";
	ssize_t w = write(con, muted, sizeof(muted) - 1);
	char buf[64];
	ssize_t r = read(con, buf, sizeof(buf));
	struct pollfd p = {con, POLLIN | POLLOUT, 0};
	int polled = poll(&p, 1, 0);
	struct kevent kev;
	EV_SET(&kev, (uint32_t)con, EVFILT_READ, EV_ADD, 0, 0, NULL);
	int kr = kevent(kq, &kev, 1, NULL, 0, NULL);
	int kerr = kr == 0 ? 0 : errno;
	int again = open("/dev/console", O_WRONLY);
	int again_err = again >= 0 ? 0 : errno;
	if (again >= 0)
		close(again);
	int unmuted = set_mute(0);

	CHECK_EQ(unmuted, 0);
	CHECKF(w == (ssize_t)(sizeof(muted) - 1), "muted write: %d", (int)w);
	CHECKF(r == 0, "muted read: %d", (int)r);
	CHECKF(polled == 0, "muted poll: %d events %#x", polled, p.revents);
	CHECKF(kerr == EINVAL, "muted kevent: %d errno %d", kr, kerr);
	CHECKF(again_err == 0, "opening the muted console: errno %d", again_err);
	// Unmuted, the node's writes reach the consoles again.
	static const char after[] = "console-after-unmute\n";
	CHECK_EQ(write(con, after, sizeof(after) - 1), (ssize_t)(sizeof(after) - 1));
	CHECKF(read_until(ctl, after), "after unmuting, a write did not reach the capture");
	CHECKF(strstr(stolen, "while-muted") == NULL, "a muted write was delivered");
	on = 0;
	CHECK_OK(ioctl(term, TIOCCONS, &on));
	close(term);
	close(ctl);
	give_back();
	close(con);
}

static void case_capture_takes_console_writes(void)
{
	int ctl = open("/dev/ptyqc", O_RDWR);
	T_REQUIRE(ctl >= 0);
	int term = open("/dev/ttyqc", O_RDWR);
	T_REQUIRE(term >= 0);
	int con = open("/dev/console", O_WRONLY);
	T_REQUIRE(con >= 0);
	int on = 1;
	T_REQUIRE(ioctl(term, TIOCCONS, &on) == 0);

	static const char first[] = "console-write-one\n";
	CHECK_EQ(write(con, first, sizeof(first) - 1), (ssize_t)(sizeof(first) - 1));
	CHECKF(read_until(ctl, first), "a console write did not reach the capturing terminal");

	// Another user's descriptor of the node cannot end the capture.
	CHECK_EQ(user_tioccons(con), EPERM);
	static const char second[] = "console-write-two\n";
	CHECK_EQ(write(con, second, sizeof(second) - 1), (ssize_t)(sizeof(second) - 1));
	CHECKF(read_until(ctl, second), "the capture ended without privilege");

	// The privileged end it through the node: later writes go to the
	// console itself, and the terminal gets nothing more of them.
	CHECK_OK(ioctl(con, TIOCCONS, &on));
	static const char third[] = "console-write-after-the-capture\n";
	CHECK_EQ(write(con, third, sizeof(third) - 1), (ssize_t)(sizeof(third) - 1));
	char buf[256];
	CHECK_OK(fcntl(ctl, F_SETFL, O_NONBLOCK));
	ssize_t r;
	while ((r = read(ctl, buf, sizeof(buf) - 1)) > 0) {
		buf[r] = '\0';
		CHECKF(strstr(buf, "after-the-capture") == NULL,
		       "a write after the capture ended still reached the terminal");
		for (ssize_t i = 0; i < r && nstolen < sizeof(stolen) - 1; i++)
			if (buf[i] != '\r')
				stolen[nstolen++] = buf[i];
	}
	close(term);
	close(ctl);
	give_back();
	close(con);
}

// The primary console's node, from kern.console ("name,...,/...").
static int head_node(char *path, size_t size)
{
	char word[256];
	size_t len = sizeof(word);
	if (sysctlbyname("kern.console", word, &len, NULL, 0) != 0)
		return 0;
	char *end = strchr(word, ',');
	if (end == NULL || end == word)
		return 0;
	*end = '\0';
	snprintf(path, size, "/dev/%s", word);
	return 1;
}

// A primary console whose node was revoked under /dev/console is opened
// again on the next use: the write still goes through.
static void case_revoked_head_opened_again(void)
{
	char head[80];
	T_REQUIRE(head_node(head, sizeof(head)));
	int ctl = open("/dev/ptyqe", O_RDWR);
	T_REQUIRE(ctl >= 0);
	int term = open("/dev/ttyqe", O_RDWR);
	T_REQUIRE(term >= 0);
	int con = open("/dev/console", O_WRONLY);
	T_REQUIRE(con >= 0);
	int on = 1;
	T_REQUIRE(ioctl(term, TIOCCONS, &on) == 0);
	CHECK_OK(revoke(head));
	static const char text[] = "console-after-revoke\n";
	CHECK_EQ(write(con, text, sizeof(text) - 1), (ssize_t)(sizeof(text) - 1));
	CHECKF(read_until(ctl, text), "after %s was revoked, a console write was lost", head);
	on = 0;
	CHECK_OK(ioctl(term, TIOCCONS, &on));
	close(term);
	close(ctl);
	give_back();
	close(con);
}

// The capture's settings take only values it can run with; a refused
// write leaves the old value.
static void case_pacing_settings(void)
{
	static const struct {
		const char *name;
		int value, err;
	} rows[] = {
	    {"kern.constty_wakeups_per_second", 0, EINVAL},
	    {"kern.constty_wakeups_per_second", -3, EINVAL},
	    {"kern.constty_wakeups_per_second", 1, 0},
	    {"kern.constty_wakeups_per_second", 20, 0},
	    {"kern.consmsgbuf_size", 0, EINVAL},
	    {"kern.consmsgbuf_size", -4096, EINVAL},
	    {"kern.consmsgbuf_size", 1, 0},
	    {"kern.consmsgbuf_size", 16384, 0},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int old = -1, now = -1, v = rows[i].value;
		size_t len = sizeof(old);
		T_REQUIRE(sysctlbyname(rows[i].name, &old, &len, NULL, 0) == 0);
		int rc = sysctlbyname(rows[i].name, NULL, NULL, &v, sizeof(v));
		int err = rc == 0 ? 0 : errno;
		len = sizeof(now);
		T_REQUIRE(sysctlbyname(rows[i].name, &now, &len, NULL, 0) == 0);
		// Put the old value back before anything can use a bad one.
		if (now != old)
			(void)sysctlbyname(rows[i].name, NULL, NULL, &old, sizeof(old));
		CHECKF(err == rows[i].err, "%s = %d: errno %d, want %d", rows[i].name, v, err,
		       rows[i].err);
		CHECKF(now == (rows[i].err == 0 ? v : old), "%s = %d: reads %d after", rows[i].name,
		       v, now);
	}
}

static const struct t_case cases[] = {
    {"mute_swallows_and_unmute_reopens", case_mute_swallows_and_unmute_reopens},
    {"capture_takes_console_writes", case_capture_takes_console_writes},
    {"revoked_head_opened_again", case_revoked_head_opened_again},
    {"pacing_settings", case_pacing_settings},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
