// The small device nodes from user space: "null" swallows and ends at
// once, "zero" reads as zeros and swallows, "klog" has one opener and a
// drained non-blocking read fails at once, its timer wakes pollers,
// readers and the signal owner and puts a wake-up rate below one back to
// one, "fido" refuses bad pat words and answers EOPNOTSUPP with no
// watchdog registered.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

static char buf[10000];

static void case_null(void)
{
	int fd = open("/dev/null", O_RDWR);
	T_REQUIRE(fd >= 0);
	CHECK_EQ(read(fd, buf, sizeof(buf)), 0);
	CHECK_EQ(write(fd, buf, sizeof(buf)), (long long)sizeof(buf));
	CHECK_OK(close(fd));
}

static void case_zero(void)
{
	int fd = open("/dev/zero", O_RDWR);
	T_REQUIRE(fd >= 0);
	memset(buf, 0x5a, sizeof(buf));
	CHECK_EQ(read(fd, buf, sizeof(buf)), (long long)sizeof(buf));
	int nonzero = 0;
	for (unsigned i = 0; i < sizeof(buf); i++)
		nonzero += buf[i] != 0;
	CHECK_EQ(nonzero, 0);
	CHECK_EQ(write(fd, buf, 3000), 3000);
	CHECK_OK(close(fd));
}

static void case_klog(void)
{
	int fd = open("/dev/klog", O_RDONLY | O_NONBLOCK);
	T_REQUIRE(fd >= 0);
	CHECK_ERR(open("/dev/klog", O_RDONLY), EBUSY);
	long n;
	while ((n = read(fd, buf, sizeof(buf))) > 0)
		;
	CHECK_EQ(n, -1);
	CHECK_EQ(errno, EAGAIN);
	CHECK_OK(close(fd));
}

int sched_yield(void); // not present here: it only logs who tried

static volatile int sigios;

static void on_sigio(int sig)
{
	(void)sig;
	sigios++;
}

static int log_rate(int set)
{
	int v = -1;
	size_t len = sizeof(v);
	if (sysctlbyname("kern.log_wakeups_per_second", &v, &len, set >= 0 ? &set : NULL,
			 set >= 0 ? sizeof(set) : 0) != 0)
		return -2;
	return v;
}

// What the next timer run prints when the rate was set below one.
static const char adjusted[] = "syslog wakeup is less than one.  Adjusting to 1.";

static int drain_has(int fd, const char *what)
{
	static char text[65536];
	long n, got = 0;
	while (got < (long)sizeof(text) - 1 &&
	       (n = read(fd, text + got, sizeof(text) - 1 - got)) > 0)
		got += n;
	text[got] = '\0';
	return strstr(text, what) != NULL;
}

// New text wakes a poller at the next timer run; a rate set to 0 while
// the log is open is raised to 1 by the next run, with a message; with
// signalling on the owner gets SIGIO; a reopen starts with signalling
// off, and a blocked reader is woken.
static void case_klog_timer(void)
{
	int rate = log_rate(-1);
	T_REQUIRE(rate >= 1);
	struct sigaction sa = {0};
	sa.sa_handler = on_sigio;
	CHECK_OK(sigaction(SIGIO, &sa, NULL));
	int fd = open("/dev/klog", O_RDONLY | O_NONBLOCK);
	T_REQUIRE(fd >= 0);
	drain_has(fd, "");

	// A line logged while the log is open goes to the buffer alone (no
	// console output, whose terminal wake-ups could end the poll too);
	// a call the kernel lacks logs one. The poll must end by the timer.
	pid_t child = fork();
	T_REQUIRE(child >= 0);
	if (child == 0) {
		struct timespec pause = {0, 300000000};
		nanosleep(&pause, NULL);
		sched_yield();
		pause.tv_sec = 1; // the timer, not this exit, ends the poll
		nanosleep(&pause, NULL);
		_exit(0);
	}
	struct pollfd pfd = {fd, POLLIN, 0};
	CHECK_EQ(poll(&pfd, 1, 15000), 1);
	CHECK(pfd.revents & POLLIN);
	CHECK(drain_has(fd, "tried to use non-present sched_yield"));
	int status;
	CHECK_EQ(waitpid(child, &status, 0), child);

	CHECK_EQ(log_rate(0), rate);
	int found = 0;
	for (int i = 0; i < 5 && !found; i++) { // other text may come first
		struct pollfd p2 = {fd, POLLIN, 0};
		T_REQUIRE(poll(&p2, 1, 15000) == 1);
		found = drain_has(fd, adjusted);
	}
	CHECK(found);
	CHECK_EQ(log_rate(-1), 1);
	CHECK_EQ(sigios, 0);

	int on = 1;
	CHECK_OK(ioctl(fd, 0x8004667dUL, &on)); // signalling on; the opener owns it
	sigset_t block, none;
	sigemptyset(&block);
	sigaddset(&block, SIGIO);
	sigemptyset(&none);
	CHECK_OK(sigprocmask(SIG_BLOCK, &block, NULL));
	CHECK_EQ(log_rate(0), 1);
	while (sigios == 0)
		sigsuspend(&none); // the case's alarm ends a wait that never ends
	CHECK_OK(sigprocmask(SIG_UNBLOCK, &block, NULL));
	CHECK(drain_has(fd, adjusted));
	// Nothing new, no signal: over several timer periods SIGIO comes
	// only with unread text.
	CHECK_EQ(log_rate(rate), 1);
	int before = sigios;
	struct timespec rest = {1, 0};
	while (nanosleep(&rest, &rest) == -1 && errno == EINTR)
		;
	int unread = -1;
	CHECK_OK(ioctl(fd, 0x4004667fUL, &unread));
	CHECKF(sigios == before || unread > 0, "%d SIGIO with nothing to read", sigios - before);
	CHECK_OK(close(fd));

	int seen = sigios;
	fd = open("/dev/klog", O_RDONLY);
	T_REQUIRE(fd >= 0);
	int fl = fcntl(fd, F_GETFL);
	CHECK_OK(fcntl(fd, F_SETFL, fl | O_NONBLOCK));
	drain_has(fd, "");
	CHECK_OK(fcntl(fd, F_SETFL, fl));
	CHECK_EQ(log_rate(0), rate);
	static char line[4096];
	found = 0;
	for (int i = 0; i < 5 && !found; i++) {
		long n = read(fd, line, sizeof(line) - 1); // blocks until the timer runs
		T_REQUIRE(n > 0);
		line[n] = '\0';
		found = strstr(line, adjusted) != NULL;
	}
	CHECK(found);
	CHECK_EQ(sigios, seen);
	CHECK_OK(close(fd));
	log_rate(rate);
}

static void case_fido(void)
{
	int fd = open("/dev/fido", O_RDWR);
	T_REQUIRE(fd >= 0);
	struct {
		unsigned pat;
		int err;
	} rows[] = {{0x8400001, EINVAL}, {0x0200001, EINVAL}, {0x8000001, EOPNOTSUPP}};
	for (int i = 0; i < T_COUNT(rows); i++) {
		unsigned u = rows[i].pat;
		errno = 0;
		CHECKF(ioctl(fd, 0x8004572aUL, &u) == -1 && errno == rows[i].err,
		       "pat %x: errno %d, want %d", rows[i].pat, errno, rows[i].err);
	}
	CHECK_OK(close(fd));
}

static const struct t_case cases[] = {
    {"null", case_null}, {"zero", case_zero}, {"klog", case_klog},
    {"klog_timer", case_klog_timer}, {"fido", case_fido}};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
