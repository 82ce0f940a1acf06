// Pipes, poll and event queues from user space: reads, writes, end of
// file, a broken pipe's EPIPE and SIGPIPE, non-blocking ends, poll
// readiness and time-outs, the read, write, process, signal and timer
// filters, SIGIO's rights and the buffer budget's ENOMEM.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/event.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

static long long now_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void case_read_write_eof(void)
{
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	CHECK(p[0] >= 0 && p[1] >= 0 && p[0] != p[1]);
	CHECK_EQ(write(p[1], "hello, pipe", 11), 11);
	char buf[32];
	// A short read takes what it asks for; the rest stays.
	CHECK_EQ(read(p[0], buf, 5), 5);
	CHECK(memcmp(buf, "hello", 5) == 0);
	CHECK_EQ(read(p[0], buf, sizeof(buf)), 6);
	CHECK(memcmp(buf, ", pipe", 6) == 0);
	// Data written before the close is still read, then end of file.
	CHECK_EQ(write(p[1], "xy", 2), 2);
	CHECK_OK(close(p[1]));
	CHECK_EQ(read(p[0], buf, sizeof(buf)), 2);
	CHECK_EQ(read(p[0], buf, sizeof(buf)), 0);
	CHECK_EQ(read(p[0], buf, sizeof(buf)), 0);
	// Both ends read and write: each is the other's peer.
	int q[2];
	T_REQUIRE(pipe(q) == 0);
	CHECK_EQ(write(q[0], "z", 1), 1);
	CHECK_EQ(read(q[1], buf, sizeof(buf)), 1);
	CHECK_EQ(buf[0], 'z');
}

// A blocked reader wakes when a writer in another process writes.
static void case_blocking_across_fork(void)
{
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	pid_t pid = fork();
	T_REQUIRE(pid >= 0);
	if (pid == 0) {
		close(p[0]);
		struct timespec d = {0, 100 * 1000 * 1000};
		nanosleep(&d, NULL);
		// Larger than one page: the reader sees it all in order.
		static char big[10000];
		for (int i = 0; i < (int)sizeof(big); i++)
			big[i] = (char)(i * 7);
		_exit(write(p[1], big, sizeof(big)) == sizeof(big) ? 0 : 1);
	}
	close(p[1]);
	static char got[10000];
	size_t have = 0;
	ssize_t n;
	while ((n = read(p[0], got + have, sizeof(got) - have)) > 0)
		have += (size_t)n;
	CHECK_EQ(have, sizeof(got));
	int bad = 0;
	for (int i = 0; i < (int)sizeof(got); i++)
		bad += got[i] != (char)(i * 7);
	CHECK_EQ(bad, 0);
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static volatile int pipe_signals;
static void on_sigpipe(int sig)
{
	if (sig == SIGPIPE)
		pipe_signals++;
}

static void case_epipe_sigpipe(void)
{
	// Caught: the write fails with EPIPE and the handler ran once.
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_sigpipe;
	CHECK_OK(sigaction(SIGPIPE, &sa, NULL));
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	CHECK_OK(close(p[0]));
	CHECK_ERR(write(p[1], "x", 1), EPIPE);
	CHECK_EQ(pipe_signals, 1);
	// Ignored: EPIPE alone.
	signal(SIGPIPE, SIG_IGN);
	CHECK_ERR(write(p[1], "x", 1), EPIPE);
	CHECK_EQ(pipe_signals, 1);
	// Default action: the writer dies of SIGPIPE.
	int q[2];
	T_REQUIRE(pipe(q) == 0);
	close(q[0]);
	pid_t pid = fork();
	T_REQUIRE(pid >= 0);
	if (pid == 0) {
		signal(SIGPIPE, SIG_DFL);
		write(q[1], "x", 1);
		_exit(0);
	}
	int status = 0;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE, "status 0x%x", status);
}

static void case_nonblocking(void)
{
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	CHECK_OK(fcntl(p[0], F_SETFL, O_NONBLOCK));
	CHECK_OK(fcntl(p[1], F_SETFL, O_NONBLOCK));
	CHECK(fcntl(p[0], F_GETFL) & O_NONBLOCK);
	char buf[512];
	CHECK_ERR(read(p[0], buf, sizeof(buf)), EAGAIN);
	// Fill the pipe until the writer would block.
	memset(buf, 'f', sizeof(buf));
	long total = 0;
	ssize_t n;
	while ((n = write(p[1], buf, sizeof(buf))) > 0 && total < (1 << 22))
		total += n;
	CHECK_EQ(n, -1);
	CHECK_EQ(errno, EAGAIN);
	CHECKF(total >= 4096, "the pipe took %ld bytes", total);
	// Room again after a read.
	CHECK_EQ(read(p[0], buf, sizeof(buf)), (ssize_t)sizeof(buf));
	CHECK(write(p[1], buf, 1) == 1);
	// Everything written comes back out.
	long back = 0;
	while ((n = read(p[0], buf, sizeof(buf))) > 0)
		back += n;
	CHECK_EQ(back, total - (long)sizeof(buf) + 1);
	CHECK_EQ(errno, EAGAIN);
	// With the writer gone a non-blocking read sees end of file.
	close(p[1]);
	CHECK_EQ(read(p[0], buf, sizeof(buf)), 0);
}

static int knob(const char *name);

static unsigned char gbuf[32768];

static ssize_t put_seq(int fd, long *seq, int len)
{
	for (int i = 0; i < len; i++)
		gbuf[i] = (unsigned char)((*seq + i) * 7 + 3);
	ssize_t n = write(fd, gbuf, (size_t)len);
	if (n > 0)
		*seq += n;
	return n;
}

static int get_seq(int fd, long *seq, int len)
{
	ssize_t n = read(fd, gbuf, (size_t)len);
	if (n != len)
		return 0;
	for (int i = 0; i < len; i++)
		if (gbuf[i] != (unsigned char)((*seq + i) * 7 + 3))
			return 0;
	*seq += len;
	return 1;
}

// A buffer that grows keeps what it holds, in order, whether the held
// bytes lie in one piece or wrap around the end; the budget counts the
// new buffer in place of the old one.
static void case_growth_keeps_held_bytes(void)
{
	static const struct {
		int first, drain, second, grow;
	} rows[] = {
	    {1, 0, 0, 20000},          // a single held byte
	    {3000, 0, 0, 20000},       // held in one piece from the start
	    {16000, 10000, 6000, 10000}, // held bytes wrap around the end
	};
	T_REQUIRE(knob("kern.ipc.piperesizeallowed") == 1);
	for (unsigned r = 0; r < T_COUNT(rows); r++) {
		int base = knob("kern.ipc.pipekva");
		int p[2];
		T_REQUIRE(pipe(p) == 0);
		CHECK_EQ(knob("kern.ipc.pipekva"), base + 16384);
		// Non-blocking writes stay out of the direct path.
		CHECK_OK(fcntl(p[1], F_SETFL, O_NONBLOCK));
		long wseq = 0, rseq = 0;
		CHECK_EQ(put_seq(p[1], &wseq, rows[r].first), rows[r].first);
		if (rows[r].drain)
			CHECKF(get_seq(p[0], &rseq, rows[r].drain), "row %u: drained bytes", r);
		if (rows[r].second)
			CHECK_EQ(put_seq(p[1], &wseq, rows[r].second), rows[r].second);
		CHECK_EQ(put_seq(p[1], &wseq, rows[r].grow), rows[r].grow);
		CHECKF(knob("kern.ipc.pipekva") == base + 32768, "row %u: pipekva %d, base %d", r,
		       knob("kern.ipc.pipekva"), base);
		int left = (int)(wseq - rseq);
		CHECKF(get_seq(p[0], &rseq, left), "row %u: %d bytes after the growth", r, left);
		close(p[0]);
		close(p[1]);
		CHECK_EQ(knob("kern.ipc.pipekva"), base);
	}
}

static void case_poll(void)
{
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	struct pollfd f[2] = {{p[0], POLLIN, 0}, {p[1], POLLOUT, 0}};
	// The empty pipe: only the write end is ready.
	CHECK_EQ(poll(f, 2, 0), 1);
	CHECK_EQ(f[0].revents, 0);
	CHECK(f[1].revents & POLLOUT);
	// A time-out with nothing ready waits at least that long.
	long long t0 = now_ms();
	CHECK_EQ(poll(f, 1, 150), 0);
	long long dt = now_ms() - t0;
	CHECKF(dt >= 140 && dt < 5000, "poll waited %lld ms for 150", dt);
	// Data makes the read end ready.
	CHECK_EQ(write(p[1], "a", 1), 1);
	f[0].revents = f[1].revents = 0;
	CHECK_EQ(poll(f, 2, 0), 2);
	CHECK(f[0].revents & POLLIN);
	// A writer in another process wakes a blocked poll.
	char c;
	CHECK_EQ(read(p[0], &c, 1), 1);
	pid_t pid = fork();
	T_REQUIRE(pid >= 0);
	if (pid == 0) {
		struct timespec d = {0, 50 * 1000 * 1000};
		nanosleep(&d, NULL);
		_exit(write(p[1], "b", 1) == 1 ? 0 : 1);
	}
	f[0].revents = 0;
	CHECK_EQ(poll(f, 1, 5000), 1);
	CHECK(f[0].revents & POLLIN);
	waitpid(pid, NULL, 0);
	CHECK_EQ(read(p[0], &c, 1), 1);
	// The writer's close: hang-up on the read end.
	close(p[1]);
	f[0].revents = 0;
	CHECK_EQ(poll(f, 1, 1000), 1);
	CHECKF(f[0].revents & POLLHUP, "revents 0x%x", f[0].revents);
	// A descriptor that is not open, and a negative one, which is skipped.
	struct pollfd bad[2] = {{77, POLLIN, 0}, {-1, POLLIN, 0x55}};
	CHECK_EQ(poll(bad, 2, 0), 1);
	CHECK(bad[0].revents & POLLNVAL);
	CHECK_EQ(bad[1].revents, 0);
}

// One event from kevent within the time-out, or a failed check.
static int one_event(int kq, struct kevent *ev, int ms)
{
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
	memset(ev, 0, sizeof(*ev));
	return kevent(kq, NULL, 0, ev, 1, &ts);
}

// A full pipe's write filter fires once a read leaves room for an
// atomic write.
static void case_kqueue_write_after_drain(void)
{
	int kq = kqueue();
	T_REQUIRE(kq >= 0);
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	CHECK_OK(fcntl(p[1], F_SETFL, O_NONBLOCK));
	char buf[4096];
	memset(buf, 'w', sizeof(buf));
	long total = 0;
	while (write(p[1], buf, 512) == 512 && total < (1 << 22))
		total += 512;
	CHECK_EQ(errno, EAGAIN);
	struct kevent ch, ev;
	EV_SET(&ch, p[1], EVFILT_WRITE, EV_ADD, 0, 0, NULL);
	CHECK_EQ(kevent(kq, &ch, 1, NULL, 0, NULL), 0);
	CHECK_EQ(one_event(kq, &ev, 0), 0);
	CHECK_EQ(read(p[0], buf, sizeof(buf)), (ssize_t)sizeof(buf));
	CHECK_EQ(one_event(kq, &ev, 0), 1);
	CHECK_EQ(ev.filter, EVFILT_WRITE);
	CHECKF(ev.data >= 512, "room %d", (int)ev.data);
	close(p[0]);
	close(p[1]);
	close(kq);
}

static void case_kqueue_read_write(void)
{
	int kq = kqueue();
	T_REQUIRE(kq >= 0);
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	struct kevent ch[2], ev;
	EV_SET(&ch[0], p[0], EVFILT_READ, EV_ADD, 0, 0, (void *)0x1234);
	EV_SET(&ch[1], p[1], EVFILT_WRITE, EV_ADD | EV_ONESHOT, 0, 0, NULL);
	CHECK_EQ(kevent(kq, ch, 2, NULL, 0, NULL), 0);
	// The write end is ready at once, with room to write.
	CHECK_EQ(one_event(kq, &ev, 0), 1);
	CHECK_EQ(ev.ident, (uint32_t)p[1]);
	CHECK_EQ(ev.filter, EVFILT_WRITE);
	CHECK(ev.data > 0);
	// One-shot: gone after it fired; the empty read end is not ready.
	CHECK_EQ(one_event(kq, &ev, 0), 0);
	CHECK_EQ(write(p[1], "abc", 3), 3);
	CHECK_EQ(one_event(kq, &ev, 0), 1);
	CHECK_EQ(ev.filter, EVFILT_READ);
	CHECK_EQ(ev.data, 3);
	CHECK(ev.udata == (void *)0x1234);
	char buf[8];
	CHECK_EQ(read(p[0], buf, sizeof(buf)), 3);
	CHECK_EQ(one_event(kq, &ev, 0), 0);
	// The writer's close reports end of file.
	close(p[1]);
	CHECK_EQ(one_event(kq, &ev, 1000), 1);
	CHECK_EQ(ev.filter, EVFILT_READ);
	CHECK(ev.flags & EV_EOF);
	// Errors come back in the event list when there is room for them.
	EV_SET(&ch[0], 55, EVFILT_READ, EV_ADD, 0, 0, NULL);
	CHECK_EQ(kevent(kq, ch, 1, &ev, 1, &(struct timespec){0, 0}), 1);
	CHECK(ev.flags & EV_ERROR);
	CHECK_EQ(ev.data, EBADF);
	CHECK_ERR(kevent(kq, ch, 1, NULL, 0, NULL), EBADF);
	// Deleting what was never added.
	EV_SET(&ch[0], p[0], EVFILT_WRITE, EV_DELETE, 0, 0, NULL);
	CHECK_ERR(kevent(kq, ch, 1, NULL, 0, NULL), ENOENT);
}

// Disabled events wait; closing a watched descriptor takes its events
// with it; a closed reader shows as end of file to the write filter.
static void case_kqueue_disable_and_close(void)
{
	int kq = kqueue();
	T_REQUIRE(kq >= 0);
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	struct kevent ch, ev;
	EV_SET(&ch, p[0], EVFILT_READ, EV_ADD | EV_DISABLE, 0, 0, NULL);
	CHECK_EQ(kevent(kq, &ch, 1, NULL, 0, NULL), 0);
	CHECK_EQ(write(p[1], "ab", 2), 2);
	CHECK_EQ(one_event(kq, &ev, 0), 0);
	EV_SET(&ch, p[0], EVFILT_READ, EV_ENABLE, 0, 0, NULL);
	CHECK_EQ(kevent(kq, &ch, 1, NULL, 0, NULL), 0);
	CHECK_EQ(one_event(kq, &ev, 0), 1);
	CHECK_EQ(ev.data, 2);
	// The write filter, watched with the pipe full: nothing yet.
	CHECK_OK(fcntl(p[1], F_SETFL, O_NONBLOCK));
	char fill[512];
	memset(fill, 0, sizeof(fill));
	while (write(p[1], fill, sizeof(fill)) > 0)
		;
	EV_SET(&ch, p[1], EVFILT_WRITE, EV_ADD, 0, 0, NULL);
	CHECK_EQ(kevent(kq, &ch, 1, NULL, 0, NULL), 0);
	EV_SET(&ch, p[0], EVFILT_READ, EV_DISABLE, 0, 0, NULL);
	CHECK_EQ(kevent(kq, &ch, 1, NULL, 0, NULL), 0);
	CHECK_EQ(one_event(kq, &ev, 0), 0);
	// Closing the reader: its events go with the descriptor, and the
	// writer sees end of file.
	CHECK_OK(close(p[0]));
	CHECK_EQ(one_event(kq, &ev, 1000), 1);
	CHECK_EQ(ev.filter, EVFILT_WRITE);
	CHECK(ev.flags & EV_EOF);
	CHECK_EQ(ev.data, 0);
	// Reported once.
	CHECK_EQ(one_event(kq, &ev, 0), 0);
	EV_SET(&ch, p[0], EVFILT_READ, EV_DELETE, 0, 0, NULL);
	CHECK_ERR(kevent(kq, &ch, 1, NULL, 0, NULL), EBADF);
	// A write filter on a pipe without a reader cannot be had.
	EV_SET(&ch, p[1], EVFILT_WRITE, EV_ADD, 0, 0, NULL);
	CHECK_ERR(kevent(kq, &ch, 1, NULL, 0, NULL), EPIPE);
	// The same, with the writer's registration still queued when the
	// writer closes too.
	int q[2];
	T_REQUIRE(pipe(q) == 0);
	EV_SET(&ch, q[1], EVFILT_WRITE, EV_ADD, 0, 0, NULL);
	CHECK_EQ(kevent(kq, &ch, 1, NULL, 0, NULL), 0);
	CHECK_OK(close(q[0]));
	CHECK_OK(close(q[1]));
	CHECK_EQ(one_event(kq, &ev, 0), 0);
	CHECK_OK(close(kq));
	CHECK_ERR(kevent(kq, NULL, 0, &ev, 1, &(struct timespec){0, 0}), EBADF);
}

static void case_kqueue_proc_exit(void)
{
	int go[2];
	T_REQUIRE(pipe(go) == 0);
	pid_t pid = fork();
	T_REQUIRE(pid >= 0);
	if (pid == 0) {
		char c;
		close(go[1]);
		read(go[0], &c, 1);
		_exit(7);
	}
	close(go[0]);
	int kq = kqueue();
	T_REQUIRE(kq >= 0);
	struct kevent ch, ev;
	EV_SET(&ch, pid, EVFILT_PROC, EV_ADD, NOTE_EXIT, 0, NULL);
	CHECK_EQ(kevent(kq, &ch, 1, NULL, 0, NULL), 0);
	CHECK_EQ(one_event(kq, &ev, 0), 0);
	close(go[1]); // the child reads end of file and exits
	CHECK_EQ(one_event(kq, &ev, 5000), 1);
	CHECK_EQ(ev.ident, (uint32_t)pid);
	CHECK_EQ(ev.filter, EVFILT_PROC);
	CHECK(ev.fflags & NOTE_EXIT);
	CHECK(ev.flags & EV_EOF);
	int status = 0;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 7);
	// No such process.
	EV_SET(&ch, 99999, EVFILT_PROC, EV_ADD, NOTE_EXIT, 0, NULL);
	CHECK_ERR(kevent(kq, &ch, 1, NULL, 0, NULL), ESRCH);
}

static void case_kqueue_signal(void)
{
	int kq = kqueue();
	T_REQUIRE(kq >= 0);
	// The filter counts signals even when they are ignored.
	signal(SIGUSR1, SIG_IGN);
	signal(SIGUSR2, SIG_IGN);
	struct kevent ch, ev;
	EV_SET(&ch, SIGUSR1, EVFILT_SIGNAL, EV_ADD, 0, 0, NULL);
	CHECK_EQ(kevent(kq, &ch, 1, NULL, 0, NULL), 0);
	CHECK_EQ(one_event(kq, &ev, 0), 0);
	CHECK_OK(kill(getpid(), SIGUSR1));
	CHECK_OK(kill(getpid(), SIGUSR1));
	CHECK_OK(kill(getpid(), SIGUSR2)); // another signal: not counted
	CHECK_EQ(one_event(kq, &ev, 1000), 1);
	CHECK_EQ(ev.ident, SIGUSR1);
	CHECK_EQ(ev.filter, EVFILT_SIGNAL);
	CHECK_EQ(ev.data, 2);
	// Cleared by the read.
	CHECK_EQ(one_event(kq, &ev, 0), 0);
}

static void case_kqueue_timer(void)
{
	int kq = kqueue();
	T_REQUIRE(kq >= 0);
	struct kevent ch, ev;
	// A one-shot timer fires once, no sooner than asked.
	long long t0 = now_ms();
	EV_SET(&ch, 1, EVFILT_TIMER, EV_ADD | EV_ONESHOT, 0, 120, NULL);
	CHECK_EQ(kevent(kq, &ch, 1, NULL, 0, NULL), 0);
	CHECK_EQ(one_event(kq, &ev, 5000), 1);
	long long dt = now_ms() - t0;
	CHECK_EQ(ev.ident, 1);
	CHECK_EQ(ev.filter, EVFILT_TIMER);
	CHECK_EQ(ev.data, 1);
	CHECKF(dt >= 120 && dt < 5000, "one-shot timer after %lld ms for 120", dt);
	CHECK_EQ(one_event(kq, &ev, 300), 0);
	// A periodic timer counts its expiries between reads: no more than
	// the time that passed allows.
	t0 = now_ms();
	EV_SET(&ch, 2, EVFILT_TIMER, EV_ADD, 0, 40, NULL);
	CHECK_EQ(kevent(kq, &ch, 1, NULL, 0, NULL), 0);
	struct timespec d = {0, 300 * 1000 * 1000};
	nanosleep(&d, NULL);
	CHECK_EQ(one_event(kq, &ev, 1000), 1);
	dt = now_ms() - t0;
	CHECK_EQ(ev.ident, 2);
	CHECKF(ev.data >= 4 && ev.data <= dt / 40, "%d expiries of a 40 ms timer in %lld ms",
	       (int)ev.data, dt);
	EV_SET(&ch, 2, EVFILT_TIMER, EV_DELETE, 0, 0, NULL);
	CHECK_EQ(kevent(kq, &ch, 1, NULL, 0, NULL), 0);
	CHECK_EQ(one_event(kq, &ev, 200), 0);
}

static volatile int sigio_count;

static void on_sigio(int sig)
{
	(void)sig;
	sigio_count++;
}

// A pipe's SIGIO reaches its owner only when whoever set the owner may
// signal it: a child turned ordinary user cannot signal its root parent
// through a pipe it owns; a root child can.
static void case_sigio_owner_rights(void)
{
	signal(SIGIO, on_sigio);
	pid_t parent = getpid();
	for (int asuser = 1; asuser >= 0; asuser--) {
		sigio_count = 0;
		pid_t pid = fork();
		T_REQUIRE(pid >= 0);
		if (pid == 0) {
			int fds[2];
			if (asuser && (setgid(6) != 0 || setuid(5) != 0))
				_exit(90);
			if (pipe(fds) != 0)
				_exit(91);
			if (fcntl(fds[0], F_SETOWN, parent) != 0 ||
			    fcntl(fds[0], F_SETFL, O_ASYNC) != 0)
				_exit(92);
			if (write(fds[1], "x", 1) != 1)
				_exit(93);
			_exit(0);
		}
		int st = -1;
		while (waitpid(pid, &st, 0) < 0 && errno == EINTR)
			;
		CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "as user %d: child status 0x%x",
		       asuser, st);
		(void)getpid(); // a pending signal is taken on the way back
		if (asuser)
			CHECKF(sigio_count == 0, "an ordinary user's pipe signalled root %d times",
			       sigio_count);
		else
			CHECKF(sigio_count >= 1, "root's pipe sent no SIGIO");
	}
	signal(SIGIO, SIG_DFL);
}

static int knob(const char *name)
{
	int v = -1;
	size_t len = sizeof(v);
	return sysctlbyname(name, &v, &len, NULL, 0) == 0 ? v : -1;
}

static void set_knob(const char *name, int v)
{
	CHECKF(sysctlbyname(name, NULL, NULL, &v, sizeof(v)) == 0, "setting %s: %s", name,
	       strerror(errno));
}

static int made[4096][2];

static int msgbuf_count(const char *text)
{
	static char buf[65536];
	size_t len = sizeof(buf) - 1;
	if (sysctlbyname("kern.msgbuf", buf, &len, NULL, 0) != 0)
		return -1;
	size_t n = strlen(text);
	int found = 0;
	for (size_t i = 0; i + n <= len; i++)
		if (memcmp(buf + i, text, n) == 0)
			found++;
	return found;
}

// With the buffer budget spent, pipe fails with the buffer allocation's
// ENOMEM (counted in kern.ipc.pipeallocfail) and leaves no descriptor
// behind; with the pipes closed it works again.
static void case_budget_spent(void)
{
	int max = knob("kern.ipc.maxpipekva"), fails = knob("kern.ipc.pipeallocfail");
	int maxfiles = knob("kern.maxfiles"), perproc = knob("kern.maxfilesperproc");
	T_REQUIRE(max > 0 && fails >= 0 && maxfiles > 0 && perproc > 0);
	// Every pipe holds at least a page of the budget; descriptors and
	// files must not run out first.
	int most = max / 4096 + 1;
	T_REQUIRE(most < T_COUNT(made));
	int files = 2 * most + 64;
	if (perproc < files)
		set_knob("kern.maxfilesperproc", files);
	int need = knob("kern.openfiles") + files;
	if (maxfiles < need)
		set_knob("kern.maxfiles", need);
	struct rlimit rl = {files, files};
	CHECK_OK(setrlimit(RLIMIT_NOFILE, &rl));
	set_knob("kern.msgbuf_clear", 1);
	int n = 0, err = 0;
	for (; n <= most; n++)
		if (pipe(made[n]) != 0) {
			err = errno;
			break;
		}
	CHECKF(err == ENOMEM, "pipe %d of at most %d: errno %d", n, most, err);
	CHECK(n > 0);
	CHECK_EQ(knob("kern.ipc.pipeallocfail"), fails + 1);
	// The console says which tunable ran out.
	CHECK_EQ(msgbuf_count("kern.ipc.maxpipekva exceeded; see tuning(7)\n"), 1);
	if (n > 0) {
		int d = dup(1);
		CHECK_EQ(d, made[n - 1][1] + 1);
		close(d);
	}
	for (int i = 0; i < n; i++) {
		close(made[i][0]);
		close(made[i][1]);
	}
	int fds[2];
	CHECK_OK(pipe(fds));
	if (perproc < files)
		set_knob("kern.maxfilesperproc", perproc);
	if (maxfiles < need)
		set_knob("kern.maxfiles", maxfiles);
}

// Past three quarters of the budget a read shrinks a grown buffer that
// holds at most a page back to a page, keeping what it holds.
static void case_read_shrinks_under_pressure(void)
{
	int max = knob("kern.ipc.maxpipekva");
	int maxfiles = knob("kern.maxfiles"), perproc = knob("kern.maxfilesperproc");
	T_REQUIRE(max > 0 && maxfiles > 0 && perproc > 0);
	T_REQUIRE(knob("kern.ipc.piperesizeallowed") == 1);
	T_REQUIRE(knob("kern.ipc.pipekva") <= max / 2 - 32768);
	int most = max / 4096 + 1;
	T_REQUIRE(most < T_COUNT(made));
	int files = 2 * most + 64;
	if (perproc < files)
		set_knob("kern.maxfilesperproc", files);
	int need = knob("kern.openfiles") + files;
	if (maxfiles < need)
		set_knob("kern.maxfiles", need);
	struct rlimit rl = {files, files};
	CHECK_OK(setrlimit(RLIMIT_NOFILE, &rl));

	int a[2];
	T_REQUIRE(pipe(a) == 0);
	CHECK_OK(fcntl(a[1], F_SETFL, O_NONBLOCK));
	long wseq = 0, rseq = 0;
	CHECK_EQ(put_seq(a[1], &wseq, 20000), 20000);
	// Exactly a page stays held: still small enough to shrink.
	CHECK(get_seq(a[0], &rseq, 20000 - 4096));
	int n = 0, failed = 0;
	while (n < most && knob("kern.ipc.pipekva") <= 3 * (max / 4))
		if (pipe(made[n]) == 0)
			n++;
		else {
			failed = errno;
			break;
		}
	int before = knob("kern.ipc.pipekva");
	CHECKF(before > 3 * (max / 4), "pipekva %d of %d after %d pipes (pipe: errno %d, %d open files of %d)",
	       before, max, n, failed, knob("kern.openfiles"), knob("kern.maxfiles"));
	CHECK(get_seq(a[0], &rseq, 50));
	CHECK_EQ(knob("kern.ipc.pipekva"), before - 32768 + 4096);
	CHECK(get_seq(a[0], &rseq, 4096 - 50));
	for (int i = 0; i < n; i++) {
		close(made[i][0]);
		close(made[i][1]);
	}
	close(a[0]);
	close(a[1]);
	if (perproc < files)
		set_knob("kern.maxfilesperproc", perproc);
	if (maxfiles < need)
		set_knob("kern.maxfiles", maxfiles);
}

// fstat on a pipe: a FIFO of 4096-byte blocks whose size is what waits to
// be read, owned by the opener; created at a file-system time stamp
// (whole seconds at the default precision).
static void case_stat(void)
{
	int prec = -1;
	size_t len = sizeof(prec);
	CHECK_OK(sysctlbyname("vfs.timestamp_precision", &prec, &len, NULL, 0));
	struct timespec before;
	clock_gettime(CLOCK_REALTIME, &before);
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	struct stat sb;
	CHECK_OK(fstat(p[0], &sb));
	CHECK_EQ(sb.st_mode, (mode_t)S_IFIFO);
	CHECK_EQ(sb.st_blksize, 4096);
	CHECK_EQ(sb.st_size, 0);
	CHECK_EQ(sb.st_blocks, 0);
	CHECK_EQ(sb.st_uid, geteuid());
	CHECK_EQ(sb.st_nlink, 0);
	if (prec == 0)
		CHECK_EQ(sb.st_ctimespec.tv_nsec, 0);
	CHECK(sb.st_ctimespec.tv_sec >= before.tv_sec - 1 &&
	      sb.st_ctimespec.tv_sec <= before.tv_sec + 1);
	CHECK_EQ(write(p[1], "abcdefgh", 8), 8);
	CHECK_OK(fstat(p[0], &sb));
	CHECK_EQ(sb.st_size, 8);
	CHECK_EQ(sb.st_blocks, 1);
	CHECK_EQ(sb.st_gid, getegid());
	// Whole 4096-byte blocks: 4097 bytes take two.
	static char more[4089];
	CHECK_EQ(write(p[1], more, sizeof(more)), (ssize_t)sizeof(more));
	CHECK_OK(fstat(p[0], &sb));
	CHECK_EQ(sb.st_size, 4097);
	CHECK_EQ(sb.st_blocks, 2);
	// The writer's end holds nothing: its direction is the other one.
	CHECK_OK(fstat(p[1], &sb));
	CHECK_EQ(sb.st_size, 0);
	close(p[0]);
	close(p[1]);
}

// The pipe's controls, by their numbers: bytes readable, the owner set as
// a process group and read back both ways, and ENOTTY for the rest.
static void case_controls(void)
{
	const unsigned long fionread = 0x4004667fUL, fiogetown = 0x4004667bUL,
			    tiocspgrp = 0x80047476UL, tiocgpgrp = 0x40047477UL;
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	int v = -1;
	CHECK_OK(ioctl(p[0], fionread, &v));
	CHECK_EQ(v, 0);
	CHECK_EQ(write(p[1], "abcdefgh", 8), 8);
	CHECK_OK(ioctl(p[0], fionread, &v));
	CHECK_EQ(v, 8);
	int pg = getpgrp();
	CHECK_OK(ioctl(p[0], tiocspgrp, &pg));
	CHECK_OK(ioctl(p[0], fiogetown, &v));
	CHECK_EQ(v, -pg);
	CHECK_OK(ioctl(p[0], tiocgpgrp, &v));
	CHECK_EQ(v, pg);
	CHECK_ERR(ioctl(p[0], 0x40047a01UL, &v), ENOTTY);
	close(p[0]);
	close(p[1]);
}

static const struct t_case cases[] = {
    {"read_write_eof", case_read_write_eof},
    {"blocking_across_fork", case_blocking_across_fork},
    {"epipe_sigpipe", case_epipe_sigpipe},
    {"nonblocking", case_nonblocking},
    {"growth_keeps_held_bytes", case_growth_keeps_held_bytes},
    {"poll", case_poll},
    {"kqueue_read_write", case_kqueue_read_write},
    {"kqueue_write_after_drain", case_kqueue_write_after_drain},
    {"kqueue_disable_and_close", case_kqueue_disable_and_close},
    {"kqueue_proc_exit", case_kqueue_proc_exit},
    {"kqueue_signal", case_kqueue_signal},
    {"kqueue_timer", case_kqueue_timer},
    {"sigio_owner_rights", case_sigio_owner_rights},
    {"budget_spent", case_budget_spent},
    {"read_shrinks_under_pressure", case_read_shrinks_under_pressure},
    {"stat", case_stat},
    {"controls", case_controls},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
