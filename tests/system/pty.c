// Pseudo-terminals from user programs: canonical reads of one line, end
// of file at a line start, the four VMIN/VTIME cases with a controller
// that writes with pauses, job control on the terminal (background reads
// and writes, an orphaned group, a foreground job that ends, the delayed
// suspend), simulated input, /dev/tty with and without a controlling
// terminal, a controller opened again under an open terminal and a
// terminal under an open controller, signals
// sent by the controller, a terminal closed on unread output, and
// exclusive use.

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

// The terminal modes and commands this program uses.
struct termios {
	unsigned int c_iflag, c_oflag, c_cflag, c_lflag;
	unsigned char c_cc[20];
	unsigned int c_ispeed, c_ospeed;
};
_Static_assert(sizeof(struct termios) == 44, "termios layout");
#define TIOCGETA 0x402c7413UL
#define TIOCSETA 0x802c7414UL
#define TIOCSCTTY 0x20007461UL
#define TIOCSPGRP 0x80047476UL
#define TIOCGPGRP 0x40047477UL
#define TIOCSTI 0x80017472UL
#define TIOCSIG 0x2000745fUL
#define TIOCEXCL 0x2000740dUL
#define TIOCNXCL 0x2000740eUL
#define FIONREAD 0x4004667fUL
#define NOFLSH 0x80000000u
#define ECHO 0x8
#define CLOCAL 0x8000
#define ICANON 0x100
#define TOSTOP 0x400000
#define VMIN 16
#define VTIME 17

static int ctl = -1, term = -1;

// A fresh pair of its own for each case: controller and terminal.
static void pair(const char *name)
{
	char c[16], t[16];
	snprintf(c, sizeof(c), "/dev/pty%s", name);
	snprintf(t, sizeof(t), "/dev/tty%s", name);
	ctl = open(c, O_RDWR);
	T_REQUIRE(ctl >= 0);
	term = open(t, O_RDWR);
	T_REQUIRE(term >= 0);
}

static void set_mode(int fd, unsigned int lclear, unsigned int lset, int vmin, int vtime)
{
	struct termios tio;
	T_REQUIRE(ioctl(fd, TIOCGETA, &tio) == 0);
	tio.c_lflag = (tio.c_lflag & ~lclear) | lset;
	if (vmin >= 0) {
		tio.c_cc[VMIN] = (unsigned char)vmin;
		tio.c_cc[VTIME] = (unsigned char)vtime;
	}
	T_REQUIRE(ioctl(fd, TIOCSETA, &tio) == 0);
}

static long ms_since(const struct timeval *t0)
{
	struct timeval t1;
	gettimeofday(&t1, NULL);
	return (t1.tv_sec - t0->tv_sec) * 1000L + (t1.tv_usec - t0->tv_usec) / 1000;
}

static void pause_ms(int ms)
{
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
	nanosleep(&ts, NULL);
}

static void case_canonical_lines(void)
{
	pair("p0");
	char buf[64];
	CHECK_EQ(write(ctl, "one\ntwo\r", 8), 8);
	// One line per read, the carriage return mapped.
	CHECK_EQ(read(term, buf, sizeof(buf)), 4);
	CHECK(memcmp(buf, "one\n", 4) == 0);
	CHECK_EQ(read(term, buf, 2), 2);
	CHECK_EQ(read(term, buf, sizeof(buf)), 2);
	CHECK(memcmp(buf, "o\n", 2) == 0);
	// The echo, newlines mapped on output.
	CHECK_EQ(read(ctl, buf, sizeof(buf)), 10);
	CHECK(memcmp(buf, "one\r\ntwo\r\n", 10) == 0);
	// End of file at a line's start reads 0 bytes; elsewhere it ends the
	// line without being delivered.
	CHECK_EQ(write(ctl, "\004ab\004", 4), 4);
	CHECK_EQ(read(term, buf, sizeof(buf)), 0);
	CHECK_EQ(read(term, buf, sizeof(buf)), 2);
	CHECK(memcmp(buf, "ab", 2) == 0);
}

// A controller child writing pieces with pauses (ms before each).
static pid_t writer(const char *const *pieces, const int *pauses, int n)
{
	pid_t pid = fork();
	if (pid == 0) {
		for (int i = 0; i < n; i++) {
			pause_ms(pauses[i]);
			write(ctl, pieces[i], strlen(pieces[i]));
		}
		pause_ms(2000);
		_exit(0);
	}
	return pid;
}

static void case_vmin_vtime(void)
{
	static const struct {
		int vmin, vtime;       // VTIME in tenths of a second
		const char *pieces[2];
		int pauses[2];
		int want;              // bytes the first read returns
		long min_ms, max_ms;   // how long it takes
	} rows[] = {
	    // Nothing waits: whatever is there, here nothing.
	    {0, 0, {"", ""}, {0, 0}, 0, 0, 1000},
	    // At least 3 bytes, however long they take (5.5 s seen at load
	    // 60: the byte count and the lower bound are what tell).
	    {3, 0, {"a", "bc"}, {100, 400}, 3, 400, 60000},
	    // Anything within 0.3 s, or nothing after it.
	    {0, 3, {"", ""}, {0, 0}, 0, 250, 3000},
	    // 3 bytes, or what came before 0.2 s passed without a new one.
	    // (Reading one byte shows the read ended before the second piece;
	    // a loaded host may still take long to run it: no upper bound.)
	    {3, 2, {"a", "bcd"}, {100, 1500}, 1, 250, 60000},
	};
	pair("p1");
	for (int i = 0; i < T_COUNT(rows); i++) {
		set_mode(term, ICANON | ECHO, 0, rows[i].vmin, rows[i].vtime);
		struct timeval t0;
		gettimeofday(&t0, NULL);
		pid_t pid = writer(rows[i].pieces, rows[i].pauses, 2);
		char buf[16];
		ssize_t got = read(term, buf, sizeof(buf));
		long ms = ms_since(&t0);
		CHECKF(got == rows[i].want, "row %d: read %d bytes, not %d", i, (int)got,
		       rows[i].want);
		CHECKF(ms >= rows[i].min_ms && ms <= rows[i].max_ms, "row %d: %ld ms", i, ms);
		kill(pid, SIGKILL);
		waitpid(pid, NULL, 0);
		// Drop what is left for the next row.
		set_mode(term, 0, 0, 0, 0);
		while (read(term, buf, sizeof(buf)) > 0)
			;
	}
}

// Makes the terminal the calling session leader's controlling terminal.
static void take_terminal(void)
{
	T_REQUIRE(setsid() > 0);
	T_REQUIRE(ioctl(term, TIOCSCTTY, 0) == 0);
}

// A background child's read or write on the controlling terminal: how
// it ended (stop signal, or the call's errno as exit status).
static int background(int do_write, sig_t ttin)
{
	pid_t pid = fork();
	if (pid == 0) {
		setpgid(0, 0);
		signal(SIGTTIN, ttin);
		char c;
		ssize_t r = do_write ? write(term, "w", 1) : read(term, &c, 1);
		_exit(r < 0 ? errno : 100);
	}
	setpgid(pid, pid);
	int status = 0;
	waitpid(pid, &status, WUNTRACED);
	if (WIFSTOPPED(status)) {
		kill(pid, SIGKILL);
		waitpid(pid, NULL, 0);
		return -WSTOPSIG(status);
	}
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
}

static void case_job_control(void)
{
	pair("p2");
	take_terminal();
	// A background read stops with SIGTTIN, or fails with it ignored.
	CHECK_EQ(background(0, SIG_DFL), -SIGTTIN);
	CHECK_EQ(background(0, SIG_IGN), EIO);
	// Background writes go through until TOSTOP.
	CHECK_EQ(background(1, SIG_DFL), 100);
	set_mode(term, 0, TOSTOP, -1, 0);
	CHECK_EQ(background(1, SIG_DFL), -SIGTTOU);
}

static void case_orphaned_group(void)
{
	pair("p3");
	take_terminal();
	// go: the case tells the grandchild its parent is reaped (the group
	// is orphaned by then, with no polling); res: the grandchild's answer.
	int go[2], res[2];
	T_REQUIRE(pipe(go) == 0 && pipe(res) == 0);
	pid_t mid = fork();
	if (mid == 0) {
		// A group of its own; its child stays in it after it exits, and
		// then no member has a parent in the session outside the group.
		setpgid(0, 0);
		if (fork() == 0) {
			close(go[1]);
			close(res[0]);
			char c;
			if (read(go[0], &c, 1) != 1)
				_exit(1);
			int r = (int)read(term, &c, 1);
			int e = r < 0 ? errno : 0;
			write(res[1], &e, sizeof(e));
			_exit(0);
		}
		_exit(0);
	}
	close(go[0]);
	close(res[1]);
	T_REQUIRE(waitpid(mid, NULL, 0) == mid);
	CHECK_EQ(write(go[1], "g", 1), 1);
	// Only the grandchild holds the answer's write end: an answer, or end
	// of file if it died first; never a wait for ever.
	int e = -1;
	CHECK_EQ(read(res[0], &e, sizeof(e)), (int)sizeof(e));
	CHECK_EQ(e, EIO);
	close(go[1]);
	close(res[0]);
}

// A controller opened again while the terminal stays open: a writer that
// fills the output queue waits for the controller to read (the drain
// timeout is a real one, not the controller's unset mark, which made the
// wait end after one tick with EIO).
static void case_reopened_controller(void)
{
	pair("p6");
	close(ctl);
	ctl = open("/dev/ptyp6", O_RDWR);
	T_REQUIRE(ctl >= 0);
	// The close hung the terminal up; making it a local line revives it.
	struct termios tio;
	T_REQUIRE(ioctl(term, TIOCGETA, &tio) == 0);
	tio.c_cflag &= ~CLOCAL;
	T_REQUIRE(ioctl(term, TIOCSETA, &tio) == 0);
	tio.c_cflag |= CLOCAL;
	T_REQUIRE(ioctl(term, TIOCSETA, &tio) == 0);
	set_mode(term, ECHO | ICANON, 0, 1, 0);
	pid_t w = fork();
	T_REQUIRE(w >= 0);
	static char big[8192];
	if (w == 0) {
		memset(big, 'x', sizeof(big));
		ssize_t n = write(term, big, sizeof(big));
		_exit(n == (ssize_t)sizeof(big) ? 0 : n < 0 ? 100 + errno : 1);
	}
	pause_ms(500); // the writer fills the queue and waits
	int st = 0;
	pid_t early = waitpid(w, &st, WNOHANG);
	CHECKF(early == 0, "the writer ended at once, status %#x", st);
	size_t got = 0;
	T_REQUIRE(fcntl(ctl, F_SETFL, O_NONBLOCK) == 0);
	for (int i = 0; i < 1000 && got < sizeof(big); i++) {
		ssize_t n = read(ctl, big, sizeof(big));
		if (n > 0)
			got += (size_t)n;
		else
			pause_ms(10);
	}
	CHECK_EQ(got, sizeof(big));
	if (early == 0)
		CHECK_EQ(waitpid(w, &st, 0), w);
	CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "writer status %#x", st);
}

// The terminal closed and opened again under an open controller: a
// writer that fills the output queue waits for the controller to read,
// as on the first open (the close's short drain timeout, which keeps it
// from waiting on output nobody reads, is not left behind).
static void case_reopened_terminal(void)
{
	pair("pc");
	close(term);
	term = open("/dev/ttypc", O_RDWR);
	T_REQUIRE(term >= 0);
	set_mode(term, ECHO | ICANON, 0, 1, 0);
	pid_t w = fork();
	T_REQUIRE(w >= 0);
	static char big[8192];
	if (w == 0) {
		memset(big, 'y', sizeof(big));
		ssize_t n = write(term, big, sizeof(big));
		_exit(n == (ssize_t)sizeof(big) ? 0 : n < 0 ? 100 + errno : 1);
	}
	pause_ms(500); // the writer fills the queue and waits
	int st = 0;
	pid_t early = waitpid(w, &st, WNOHANG);
	CHECKF(early == 0, "the writer ended at once, status %#x", st);
	size_t got = 0;
	T_REQUIRE(fcntl(ctl, F_SETFL, O_NONBLOCK) == 0);
	for (int i = 0; i < 1000 && got < sizeof(big); i++) {
		ssize_t n = read(ctl, big, sizeof(big));
		if (n > 0)
			got += (size_t)n;
		else
			pause_ms(10);
	}
	CHECK_EQ(got, sizeof(big));
	if (early == 0)
		CHECK_EQ(waitpid(w, &st, 0), w);
	CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "writer status %#x", st);
}

// The terminal's foreground job ends and is reaped, its group with it: the
// terminal has no foreground group then, and its session leader's exit
// (which hangs that group up) ends. The leader is a child of the case, so
// a leader stuck in exit cannot hold the case's own exit.
static void case_foreground_group_exits(void)
{
	int res[2];
	T_REQUIRE(pipe(res) == 0);
	pid_t leader = fork();
	T_REQUIRE(leader >= 0);
	if (leader == 0) {
		close(res[0]);
		pair("p7");
		take_terminal();
		pid_t job = fork();
		if (job == 0) {
			setpgid(0, 0);
			_exit(0);
		}
		setpgid(job, job);
		int fg = job, got[2] = {job, -1};
		if (ioctl(term, TIOCSPGRP, &fg) == 0 && waitpid(job, NULL, 0) == job &&
		    ioctl(term, TIOCGPGRP, &got[1]) != 0)
			got[1] = -errno;
		write(res[1], got, sizeof(got));
		_exit(0);
	}
	close(res[1]);
	int got[2] = {0, 0};
	CHECK_EQ(read(res[0], got, sizeof(got)), (int)sizeof(got));
	CHECKF(got[1] == 100000, "foreground group %d after job %d ended (none is 100000)",
	       got[1], got[0]);
	int st = 0;
	CHECK_EQ(waitpid(leader, &st, 0), leader);
	CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "leader status %#x", st);
	close(res[0]);
}

static void case_simulated_input(void)
{
	pair("p4");
	take_terminal();
	char buf[16];
	for (const char *s = "hi\n"; *s; s++)
		CHECK_OK(ioctl(term, TIOCSTI, s));
	CHECK_EQ(read(term, buf, sizeof(buf)), 3);
	CHECK(memcmp(buf, "hi\n", 3) == 0);
}

// The delayed suspend character stops the reader when its read reaches
// it: the read ends before it, or, as the first character, waits.
static void case_delayed_suspend(void)
{
	pair("p8");
	take_terminal();
	int go[2], res[2];
	T_REQUIRE(pipe(go) == 0 && pipe(res) == 0);
	pid_t pid = fork();
	T_REQUIRE(pid >= 0);
	if (pid == 0) {
		setpgid(0, 0);
		char c, buf[3][16];
		ssize_t n[3];
		if (read(go[0], &c, 1) != 1)
			_exit(1);
		for (int i = 0; i < 3; i++)
			n[i] = read(term, buf[i], sizeof(buf[i]));
		write(res[1], n, sizeof(n));
		write(res[1], buf, sizeof(buf));
		_exit(0);
	}
	setpgid(pid, pid);
	T_REQUIRE(ioctl(term, TIOCSPGRP, &pid) == 0);
	CHECK_EQ(write(ctl, "ab\031cd\n\031ef\n", 10), 10);
	CHECK_EQ(write(go[1], "g", 1), 1);
	int st = 0;
	for (int stop = 0; stop < 2; stop++) {
		CHECK_EQ(waitpid(pid, &st, WUNTRACED), pid);
		CHECKF(WIFSTOPPED(st) && WSTOPSIG(st) == SIGTSTP, "stop %d: status %#x", stop, st);
		kill(pid, SIGCONT);
	}
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "reader status %#x", st);
	ssize_t n[3] = {-1, -1, -1};
	char buf[3][16];
	CHECK_EQ(read(res[0], n, sizeof(n)), (int)sizeof(n));
	CHECK_EQ(read(res[0], buf, sizeof(buf)), (int)sizeof(buf));
	CHECK(n[0] == 2 && memcmp(buf[0], "ab", 2) == 0);
	CHECK(n[1] == 3 && memcmp(buf[1], "cd\n", 3) == 0);
	CHECK(n[2] == 3 && memcmp(buf[2], "ef\n", 3) == 0);
}

static volatile int got_signal;

static void on_signal(int sig)
{
	got_signal = sig;
}

// The controller sends the terminal's foreground group a signal, and the
// queues go with it unless NOFLSH.
static void case_controller_signal(void)
{
	pair("p9");
	take_terminal();
	signal(SIGUSR1, on_signal);
	int readable = -1;
	for (int noflsh = 0; noflsh < 2; noflsh++) {
		if (noflsh)
			set_mode(term, 0, NOFLSH, -1, 0);
		got_signal = 0;
		CHECK_EQ(write(ctl, "abc\n", 4), 4);
		// A command without an argument record: the number itself.
		CHECK_OK(ioctl(ctl, TIOCSIG, SIGUSR1));
		CHECK_EQ(got_signal, SIGUSR1);
		CHECK_OK(ioctl(term, FIONREAD, &readable));
		CHECKF(readable == (noflsh ? 4 : 0), "noflsh %d: %d readable", noflsh, readable);
	}
	CHECK_ERR(ioctl(ctl, TIOCSIG, 0), EINVAL);
	CHECK_ERR(ioctl(ctl, TIOCSIG, 32), EINVAL);
}

// Closing the terminal with output the controller never read takes no
// time: the output is dropped, and the controller reads end of file.
static void case_close_unread_output(void)
{
	pair("pa");
	CHECK_EQ(write(term, "unread", 6), 6);
	struct timeval t0;
	gettimeofday(&t0, NULL);
	CHECK_OK(close(term));
	long ms = ms_since(&t0);
	CHECKF(ms < 1000, "the close took %ld ms", ms);
	char buf[16];
	CHECK_EQ(read(ctl, buf, sizeof(buf)), 0);
}

// An open by an ordinary user: 0, or the errno.
static int user_open(const char *name)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1000) != 0)
			_exit(200);
		int fd = open(name, O_RDWR | O_NONBLOCK);
		_exit(fd >= 0 ? 0 : errno);
	}
	int st = 0;
	waitpid(pid, &st, 0);
	return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// An exclusive terminal opens again only for the privileged.
static void case_exclusive(void)
{
	pair("pb");
	CHECK_EQ(user_open("/dev/ttypb"), 0);
	CHECK_OK(ioctl(term, TIOCEXCL));
	CHECK_EQ(user_open("/dev/ttypb"), EBUSY);
	int fd = open("/dev/ttypb", O_RDWR);
	CHECK(fd >= 0);
	close(fd);
	CHECK_OK(ioctl(term, TIOCNXCL));
	CHECK_EQ(user_open("/dev/ttypb"), 0);
}

static void case_dev_tty(void)
{
	// No controlling terminal after setsid: /dev/tty cannot be opened.
	CHECK(setsid() > 0);
	CHECK_ERR(open("/dev/tty", O_RDWR), ENXIO);
	// With one, /dev/tty is that terminal.
	pair("p5");
	T_REQUIRE(ioctl(term, TIOCSCTTY, 0) == 0);
	int fd = open("/dev/tty", O_RDWR);
	T_REQUIRE(fd >= 0);
	CHECK_EQ(write(fd, "via", 3), 3);
	char buf[16];
	CHECK_EQ(read(ctl, buf, sizeof(buf)), 3);
	CHECK(memcmp(buf, "via", 3) == 0);
	close(fd);
}

static const struct t_case cases[] = {
    {"canonical_lines", case_canonical_lines},
    {"vmin_vtime", case_vmin_vtime},
    {"job_control", case_job_control},
    {"orphaned_group", case_orphaned_group},
    {"simulated_input", case_simulated_input},
    {"dev_tty", case_dev_tty},
    {"reopened_controller", case_reopened_controller},
    {"reopened_terminal", case_reopened_terminal},
    {"foreground_group_exits", case_foreground_group_exits},
    {"delayed_suspend", case_delayed_suspend},
    {"controller_signal", case_controller_signal},
    {"close_unread_output", case_close_unread_output},
    {"exclusive", case_exclusive},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
