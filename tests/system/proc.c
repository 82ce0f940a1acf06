// Processes from user space: fork's two returns, exit statuses and
// signal deaths as wait reports them, WNOHANG, ECHILD, zombies until
// reaped, and orphans given to init; the old wait call and the pid knobs.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/event.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

// sysarch's LDT calls (the run-time library has no names for them).
struct ldt_call {
	int start; // a slot, or -1: any free one
	uint32_t *descs;
	int num;
};
enum { LDT_GET = 0, LDT_SET = 1 };

// A present 32-bit user data segment of 4 KB at base.
static void ldt_data_segment(uint32_t base, uint32_t d[2])
{
	d[0] = (base & 0xffff) << 16 | 0x0fff;
	d[1] = (base >> 16 & 0xff) | 0xf2u << 8 | 0x40u << 16 | (base & 0xff000000);
}

// A process's user LDT is copied at fork: the child starts with the
// parent's entries, and what it changes is its own.
static void case_fork_copies_ldt(void)
{
	uint32_t d[2];
	ldt_data_segment(0x12345000, d);
	struct ldt_call set = {-1, d, 1};
	int slot = sysarch(LDT_SET, &set);
	T_REQUIRE(slot > 0);
	pid_t pid = fork();
	if (pid == 0) {
		uint32_t got[2] = {0, 0}, mine[2];
		struct ldt_call get = {slot, got, 1};
		int ok = sysarch(LDT_GET, &get) == 1 && got[0] == d[0] && got[1] == d[1];
		ldt_data_segment(0x0abcd000, mine);
		struct ldt_call change = {slot, mine, 1};
		ok = ok && sysarch(LDT_SET, &change) == slot;
		get.descs = got;
		ok = ok && sysarch(LDT_GET, &get) == 1 && got[1] == mine[1];
		_exit(ok ? 0 : 1);
	}
	T_REQUIRE(pid > 0);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	uint32_t got[2] = {0, 0};
	struct ldt_call get = {slot, got, 1};
	CHECK_EQ(sysarch(LDT_GET, &get), 1);
	CHECK_EQ(got[0], d[0]);
	CHECK_EQ(got[1], d[1]);
}

static void case_fork_returns(void)
{
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	pid_t me = getpid();
	pid_t pid = fork();
	if (pid == 0) {
		dprintf(p[1], "%d %d", getppid(), getpid());
		_exit(0);
	}
	T_REQUIRE(pid > 0);
	close(p[1]);
	char buf[64] = {0}, want[64];
	CHECK(read(p[0], buf, sizeof(buf) - 1) > 0);
	snprintf(want, sizeof(want), "%d %d", me, pid);
	CHECK_STREQ(buf, want);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
}

static void case_exit_statuses(void)
{
	static const int codes[] = {0, 1, 42, 127, 255, 256 + 3};
	for (int i = 0; i < T_COUNT(codes); i++) {
		pid_t pid = fork();
		if (pid == 0)
			_exit(codes[i]);
		int status = -1;
		CHECK_EQ(wait4(pid, &status, 0, NULL), pid);
		CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == (codes[i] & 0xff),
		       "exit(%d): status 0x%x", codes[i], status);
	}
}

static void case_signal_deaths(void)
{
	static const int sigs[] = {SIGKILL, SIGTERM, SIGUSR1, SIGHUP};
	for (int i = 0; i < T_COUNT(sigs); i++) {
		pid_t pid = fork();
		if (pid == 0) {
			kill(getpid(), sigs[i]);
			for (;;)
				pause();
		}
		int status = -1;
		CHECK_EQ(waitpid(pid, &status, 0), pid);
		CHECKF(WIFSIGNALED(status) && WTERMSIG(status) == sigs[i],
		       "signal %d: status 0x%x", sigs[i], status);
	}
	// Killed from outside while it waits.
	pid_t pid = fork();
	if (pid == 0)
		for (;;)
			pause();
	CHECK_OK(kill(pid, SIGINT));
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT, "status 0x%x", status);
}

static void case_wnohang(void)
{
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	pid_t pid = fork();
	if (pid == 0) {
		char c;
		close(p[1]);
		read(p[0], &c, 1); // until the parent closes its end
		_exit(7);
	}
	close(p[0]);
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, WNOHANG), 0);
	CHECK_EQ(waitpid(-1, &status, WNOHANG), 0);
	close(p[1]);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 7);
	CHECK_ERR(waitpid(pid, &status, WNOHANG), ECHILD);
	CHECK_ERR(wait4(-1, &status, 0x100, NULL), EINVAL);
}

static void case_echild(void)
{
	int status;
	CHECK_ERR(wait(&status), ECHILD);
	CHECK_ERR(waitpid(-1, &status, WNOHANG), ECHILD);
	// init is no child of ours.
	CHECK_ERR(waitpid(1, &status, 0), ECHILD);
}

static void case_zombie_until_reaped(void)
{
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	pid_t pid = fork();
	if (pid == 0)
		_exit(3); // its end of the pipe closes as it exits
	close(p[1]);
	char c;
	CHECK_EQ(read(p[0], &c, 1), 0);
	// Gone but not reaped: the zombie still answers signal 0.
	CHECK_OK(kill(pid, 0));
	struct rusage ru;
	int status = -1;
	CHECK_EQ(wait4(pid, &status, 0, &ru), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 3);
	CHECK_ERR(kill(pid, 0), ESRCH);
	CHECK_ERR(waitpid(pid, &status, 0), ECHILD);
}

static void case_wait_any(void)
{
	pid_t kids[4];
	for (int i = 0; i < 4; i++) {
		kids[i] = fork();
		if (kids[i] == 0)
			_exit(10 + i);
	}
	int seen = 0;
	for (int n = 0; n < 4; n++) {
		int status = -1;
		pid_t w = wait(&status);
		for (int i = 0; i < 4; i++)
			if (w == kids[i]) {
				CHECKF(WEXITSTATUS(status) == 10 + i, "child %d: 0x%x", i, status);
				seen |= 1 << i;
			}
	}
	CHECK_EQ(seen, 15);
	int status;
	CHECK_ERR(wait(&status), ECHILD);
}

static void case_orphan_to_init(void)
{
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	pid_t pid = fork();
	if (pid == 0) {
		pid_t g = fork();
		if (g == 0) {
			// Until the middle process is gone, then report the parent.
			while (getppid() != 1)
				sleep(0);
			dprintf(p[1], "%d", getppid());
			_exit(0);
		}
		_exit(g > 0 ? 0 : 1);
	}
	close(p[1]);
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	char buf[16] = {0};
	CHECK(read(p[0], buf, sizeof(buf) - 1) > 0);
	CHECK_STREQ(buf, "1");
}

// vfork: the parent waits until the child exits or executes; the child
// sees 0.
static void case_vfork(void)
{
	pid_t pid = vfork();
	if (pid == 0)
		_exit(5);
	T_REQUIRE(pid > 0);
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 5);
	pid = vfork();
	if (pid == 0) {
		char *argv[] = {"probe", "ok", NULL};
		execve("/bin/probe", argv, NULL);
		_exit(99);
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	// The parent goes on only once the child is gone: it is a zombie
	// by the time vfork returns, however long it took.
	pid = vfork();
	if (pid == 0) {
		struct timespec ts = {0, 100 * 1000 * 1000};
		nanosleep(&ts, NULL);
		_exit(6);
	}
	CHECK_EQ(waitpid(pid, &status, WNOHANG), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 6);
}

// rfork's flags (the call's numbers; the run-time library has no names).
#define RF_FDG 0x4
#define RF_PROC 0x10
#define RF_NOWAIT 0x40
#define RF_CFDG 0x1000
#define RF_SIGSHARE 0x4000
#define RF_LINUXTHPAD 0x10000
#define W_LINUXCLONE ((int)0x80000000u)

static int badfd(int fd)
{
	return fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

static void case_rfork_refusals(void)
{
	static const unsigned bad[] = {
		RF_FDG | RF_CFDG, RF_PROC | RF_FDG | RF_CFDG,
		RF_PROC | 0x20000, RF_PROC | 0x40000, RF_PROC | 0x80000000u,
	};
	for (int i = 0; i < T_COUNT(bad); i++)
		CHECK_ERR(rfork((int)bad[i]), EINVAL);
	int status;
	CHECK_ERR(wait(&status), ECHILD);
	// Without RF_PROC only the caller changes and no child appears.
	CHECK_EQ(rfork(0), 0);
	CHECK_ERR(wait(&status), ECHILD);
}

// The child's descriptor table: copied, shared or fresh; and the caller's
// own table made fresh.
static void case_rfork_descriptors(void)
{
	static const struct {
		int flags;
		int child_sees; // the parent's descriptor is open in the child
		int parent_keeps; // still open in the parent after the child closed it
	} rows[] = {
		{RF_PROC | RF_FDG, 1, 1},
		{RF_PROC, 1, 0},
		{RF_PROC | RF_CFDG, 0, 1},
	};
	for (int i = 0; i < T_COUNT(rows); i++) {
		int fd = open("/", O_RDONLY);
		T_REQUIRE(fd >= 0);
		pid_t pid = rfork(rows[i].flags);
		if (pid == 0) {
			int seen = !badfd(fd);
			close(fd);
			_exit(seen == rows[i].child_sees ? 0 : 1);
		}
		T_REQUIRE(pid > 0);
		int status = -1;
		CHECK_EQ(waitpid(pid, &status, 0), pid);
		CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0,
		       "flags 0x%x: child saw the wrong table (0x%x)", rows[i].flags, status);
		CHECKF(badfd(fd) == !rows[i].parent_keeps, "flags 0x%x", rows[i].flags);
		close(fd);
	}
	int fd = open("/", O_RDONLY);
	T_REQUIRE(fd >= 0);
	pid_t pid = fork();
	if (pid == 0)
		_exit(rfork(RF_CFDG) == 0 && badfd(fd) ? 0 : 1);
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(!badfd(fd));
	close(fd);
}

// A child with the other exit signal is seen only by a wait that asks for
// such children; one forked to init is nobody's child here; shared signal
// actions change in both.
static void case_rfork_family(void)
{
	sigset_t usr1, old, pend;
	sigemptyset(&usr1);
	sigaddset(&usr1, SIGUSR1);
	CHECK_OK(sigprocmask(SIG_BLOCK, &usr1, &old));
	pid_t pid = rfork(RF_PROC | RF_FDG | RF_LINUXTHPAD);
	if (pid == 0)
		_exit(4);
	T_REQUIRE(pid > 0);
	int status = -1;
	CHECK_ERR(wait4(pid, &status, 0, NULL), ECHILD);
	CHECK_EQ(wait4(pid, &status, W_LINUXCLONE, NULL), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 4);
	CHECK_OK(sigpending(&pend));
	CHECK(sigismember(&pend, SIGUSR1));
	signal(SIGUSR1, SIG_IGN); // drops the pending one
	signal(SIGUSR1, SIG_DFL);
	CHECK_OK(sigprocmask(SIG_SETMASK, &old, NULL));

	int p[2];
	T_REQUIRE(pipe(p) == 0);
	pid = rfork(RF_PROC | RF_FDG | RF_NOWAIT);
	if (pid == 0) {
		dprintf(p[1], "%d", getppid());
		_exit(0);
	}
	T_REQUIRE(pid > 0);
	close(p[1]);
	char buf[16] = {0};
	CHECK(read(p[0], buf, sizeof(buf) - 1) > 0);
	CHECK_STREQ(buf, "1");
	close(p[0]);
	CHECK_ERR(waitpid(pid, &status, 0), ECHILD);

	for (int share = 0; share < 2; share++) {
		pid = rfork(RF_PROC | RF_FDG | (share ? RF_SIGSHARE : 0));
		if (pid == 0) {
			signal(SIGUSR2, SIG_IGN);
			_exit(0);
		}
		CHECK_EQ(waitpid(pid, &status, 0), pid);
		struct sigaction sa;
		CHECK_OK(sigaction(SIGUSR2, NULL, &sa));
		CHECKF((sa.sa_handler == SIG_IGN) == share, "shared %d", share);
		signal(SIGUSR2, SIG_DFL);
	}
}

// A parent that wants no zombies never sees its child: the child goes to
// init and a parent asleep in wait wakes with ECHILD. Run in a child of
// its own so that the runner's SIGCHLD stays as it was.
static void case_no_zombies(void)
{
	for (int how = 0; how < 2; how++) {
		pid_t sub = fork();
		if (sub == 0) {
			struct sigaction sa = {0};
			sa.sa_handler = how == 0 ? SIG_IGN : SIG_DFL;
			sa.sa_flags = how == 0 ? 0 : SA_NOCLDWAIT;
			if (sigaction(SIGCHLD, &sa, NULL) != 0)
				_exit(2);
			int p[2];
			if (pipe(p) != 0)
				_exit(3);
			pid_t kid = fork();
			if (kid == 0) {
				close(p[0]);
				// A grandchild holds the pipe a little, so the
				// wait below is likely asleep when the child goes.
				if (fork() == 0) {
					for (int i = 0; i < 50; i++)
						sleep(0);
					_exit(0);
				}
				close(p[1]);
				_exit(0);
			}
			close(p[1]);
			int status;
			int r = wait(&status);
			int e = errno;
			char c;
			(void)read(p[0], &c, 1);
			_exit(r == -1 && e == ECHILD ? 0 : 4);
		}
		int status = -1;
		CHECK_EQ(waitpid(sub, &status, 0), sub);
		CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "way %d: 0x%x", how, status);
	}
}

// pid 0 waits for children of the caller's own group only.
static void case_wait_own_group(void)
{
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	pid_t pid = fork();
	if (pid == 0) {
		char c;
		setpgid(0, 0);
		close(p[1]);
		read(p[0], &c, 1);
		_exit(6);
	}
	T_REQUIRE(pid > 0);
	close(p[0]);
	setpgid(pid, pid);
	int status = -1;
	CHECK_ERR(wait4(0, &status, WNOHANG, NULL), ECHILD);
	CHECK_EQ(wait4(-pid, &status, WNOHANG, NULL), 0);
	close(p[1]);
	CHECK_EQ(wait4(-pid, &status, 0, NULL), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 6);
}

// The old 32-bit limit record and its calls.
struct orlimit {
	int32_t cur, max;
};
int ogetrlimit(unsigned which, struct orlimit *rl);
int osetrlimit(unsigned which, const struct orlimit *rl);

#define INF ((int64_t)0x7fffffffffffffffLL)
#define USRSTACK 0xbfb7f000u

static int lim_is(int which, int64_t cur, int64_t max)
{
	struct rlimit rl;
	return getrlimit(which, &rl) == 0 && rl.rlim_cur == cur && rl.rlim_max == max;
}

static int set_lim(int which, int64_t cur, int64_t max)
{
	struct rlimit rl = {cur, max};
	return setrlimit(which, &rl);
}

// A grandchild writes at addr: 0 when it could, else its signal.
static int touch(uintptr_t addr)
{
	pid_t pid = fork();
	if (pid == 0) {
		*(volatile char *)addr = 1;
		_exit(0);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

// The limit rules, in a child (the limits stay its own): its exit status
// is the first step that went wrong.
static int limit_steps(void)
{
	struct orlimit o;
	// Negative values are no limit; the old call caps what it reports.
	if (set_lim(RLIMIT_CORE, -5, INF) != 0 || !lim_is(RLIMIT_CORE, INF, INF))
		return 1;
	if (ogetrlimit(RLIMIT_CORE, &o) != 0 || o.cur != 0x7fffffff || o.max != 0x7fffffff)
		return 2;
	// A soft value above the hard one is cut to it.
	if (set_lim(RLIMIT_FSIZE, 2000000, 1000000) != 0 ||
	    !lim_is(RLIMIT_FSIZE, 1000000, 1000000))
		return 3;
	// At least one process.
	if (set_lim(RLIMIT_NPROC, 0, 0) != 0 || !lim_is(RLIMIT_NPROC, 1, 1))
		return 4;
	// The delay tolerances: 400 to 32767 ticks, or 0 for none; the hard
	// value as given.
	static const struct {
		int64_t in, out;
	} tol[] = {{1, 400}, {399, 400}, {400, 400}, {32767, 32767}, {100000, 32767}, {0, 0}};
	for (int r = 11; r <= 12; r++)
		for (int i = 0; i < T_COUNT(tol); i++)
			if (set_lim(r, tol[i].in, INF) != 0 || !lim_is(r, tol[i].out, INF))
				return 5;
	struct rlimit rl;
	if (set_lim(13, 1, 1) != -1 || errno != EINVAL || getrlimit(13, &rl) != -1 ||
	    errno != EINVAL || ogetrlimit(13, &o) != -1 || errno != EINVAL)
		return 6;
	// The old call sign-extends: -1 is no limit.
	o.cur = 4096;
	o.max = -1;
	if (osetrlimit(RLIMIT_CORE, &o) != 0 || !lim_is(RLIMIT_CORE, 4096, INF))
		return 7;
	// The stack: the part a lower limit gives up is out of reach until
	// the limit is raised again.
	struct rlimit st;
	if (getrlimit(RLIMIT_STACK, &st) != 0 || st.rlim_cur < 4 * 1024 * 1024)
		return 8;
	// Grown here first, so that only the protection keeps a copy out.
	uintptr_t probe = USRSTACK - 2 * 1024 * 1024;
	*(volatile char *)probe = 1;
	if (touch(probe) != 0)
		return 9;
	if (set_lim(RLIMIT_STACK, 1024 * 1024, st.rlim_max) != 0 || touch(probe) == 0)
		return 10;
	if (set_lim(RLIMIT_STACK, st.rlim_cur, st.rlim_max) != 0 || touch(probe) != 0)
		return 11;
	// A limit off a page boundary gives back the whole page it ends in.
	if (set_lim(RLIMIT_STACK, 1024 * 1024, st.rlim_max) != 0 ||
	    set_lim(RLIMIT_STACK, 3 * 1024 * 1024 + 100, st.rlim_max) != 0 ||
	    touch(USRSTACK - 1024 * 1024 - 16) != 0 || touch(probe) != 0 ||
	    set_lim(RLIMIT_STACK, st.rlim_cur, st.rlim_max) != 0)
		return 16;
	// Without privilege a hard limit goes down and never up again.
	if (setuid(1000) != 0)
		return 12;
	if (set_lim(RLIMIT_CORE, 4096, 8192) != 0 || !lim_is(RLIMIT_CORE, 4096, 8192))
		return 13;
	if (set_lim(RLIMIT_CORE, 4096, 8193) != -1 || errno != EPERM ||
	    set_lim(RLIMIT_CORE, 8193, 8192) != -1 || errno != EPERM)
		return 14;
	if (set_lim(RLIMIT_CORE, 8192, 8192) != 0 || !lim_is(RLIMIT_CORE, 8192, 8192))
		return 15;
	return 0;
}

static void case_limits(void)
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(limit_steps());
	T_REQUIRE(pid > 0);
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "step %d went wrong (0x%x)",
	       WIFEXITED(status) ? WEXITSTATUS(status) : -1, status);
}

// Children that wait to be killed, forked until fork refuses: how many.
static int fork_until_refused(pid_t *kids, int room, int *err)
{
	int n = 0;
	*err = 0;
	while (n < room) {
		pid_t pid = fork();
		if (pid == 0) {
			for (;;)
				pause();
		}
		if (pid < 0) {
			*err = errno;
			break;
		}
		kids[n++] = pid;
	}
	return n;
}

// Every one killed and reaped: how many were.
static int reap_all(const pid_t *kids, int n)
{
	for (int i = 0; i < n; i++)
		kill(kids[i], SIGKILL);
	int reaped = 0;
	for (int i = 0; i < n; i++)
		reaped += waitpid(kids[i], NULL, 0) == kids[i];
	return reaped;
}

static pid_t table_kids[4096];

// Forking to the limits: a user's process limit, then the whole table
// (root); each time fork says EAGAIN, every child is reaped, and fork
// works again.
static void case_process_table_full(void)
{
	int err = 0;
	pid_t pid = fork();
	T_REQUIRE(pid >= 0);
	if (pid == 0) {
		// The child counts as one of the user's five (a user no other
		// program runs as).
		if (set_lim(RLIMIT_NPROC, 5, 5) != 0 || setuid(6543) != 0)
			_exit(10);
		int n = fork_until_refused(table_kids, 100, &err);
		int ok = n == 4 && err == EAGAIN && reap_all(table_kids, n) == n;
		pid_t again = fork();
		if (again == 0)
			_exit(0);
		_exit(!ok ? 11 : again < 0 ? 12 : waitpid(again, NULL, 0) != again ? 13 : 0);
	}
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the user's limit: status %#x", status);

	int n = fork_until_refused(table_kids, T_COUNT(table_kids), &err);
	CHECK_EQ(err, EAGAIN);
	CHECKF(n < T_COUNT(table_kids), "%d children and no refusal", n);
	CHECK_EQ(reap_all(table_kids, n), n);
	pid = fork();
	if (pid == 0)
		_exit(7);
	T_REQUIRE(pid > 0);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 7);
}

// The user's socket-buffer limit: a socket pair reserves its buffers
// against it, a raised mark that would pass it is refused with ENOBUFS
// (a lowered one never), and closing gives the bytes back.
static int sbsize_steps(void)
{
	// A local stream pair holds four buffers of 8192 bytes: room for one.
	if (set_lim(RLIMIT_SBSIZE, 40000, INF) != 0 || setuid(6544) != 0)
		return 1;
	int a[2], b[2];
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, a) != 0)
		return 2;
	int v = 100000;
	if (setsockopt(a[0], SOL_SOCKET, SO_SNDBUF, &v, sizeof(v)) != -1 || errno != ENOBUFS)
		return 3;
	v = 1000;
	if (setsockopt(a[0], SOL_SOCKET, SO_SNDBUF, &v, sizeof(v)) != 0)
		return 4;
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, b) != -1 || errno != ENOBUFS)
		return 5;
	close(a[0]);
	close(a[1]);
	for (int i = 0; i < 20; i++) {
		if (socketpair(AF_UNIX, SOCK_STREAM, 0, b) != 0)
			return 6;
		close(b[0]);
		close(b[1]);
	}
	return 0;
}

static void case_socket_buffer_limit(void)
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(sbsize_steps());
	T_REQUIRE(pid > 0);
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "step %d went wrong (%#x)",
	       WIFEXITED(status) ? WEXITSTATUS(status) : -1, status);
}

struct rtprio_rec {
	uint16_t type, prio;
};
int rtprio(int function, pid_t pid, struct rtprio_rec *rtp);

static int tv_before(struct timeval a, struct timeval b)
{
	return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

// Nice values, real-time priorities and usage, in a child (its
// priorities stay its own): the first step that went wrong.
static int priority_steps(void)
{
	errno = 0;
	if (setpriority(0, 0, -1) != 0 || getpriority(0, 0) != -1 || errno != 0)
		return 1;
	if (setpriority(0, getpid(), 30) != 0 || getpriority(0, getpid()) != 20)
		return 2;
	if (setpriority(0, 0, -30) != 0 || getpriority(0, 0) != -20)
		return 3;
	// The lowest value of a group and of a user.
	pid_t kid = fork();
	if (kid == 0) {
		setpriority(0, 0, 7);
		for (;;)
			pause();
	}
	int p[2] = {0, 0};
	for (int i = 0; i < 1000 && getpriority(0, kid) != 7; i++)
		sleep(0);
	p[0] = getpriority(1, 0);
	p[1] = getpriority(2, 0);
	kill(kid, SIGKILL);
	waitpid(kid, NULL, 0);
	if (p[0] != -20 || p[1] != -20)
		return 4;
	if (getpriority(1, 99999) != -1 || errno != ESRCH ||
	    getpriority(0, 99999) != -1 || errno != ESRCH ||
	    setpriority(0, 99999, 0) != -1 || errno != ESRCH ||
	    getpriority(3, 0) != -1 || errno != EINVAL || setpriority(3, 0, 0) != -1 ||
	    errno != EINVAL)
		return 5;

	// Real-time priorities: set and read back; bad records.
	struct rtprio_rec r = {2, 10};
	if (rtprio(1, 0, &r) != 0)
		return 6;
	r.type = r.prio = 0;
	if (rtprio(0, 0, &r) != 0 || r.type != 2 || r.prio != 10)
		return 7;
	r.type = 4;
	r.prio = 31;
	if (rtprio(1, getpid(), &r) != 0 || rtprio(0, getpid(), &r) != 0 || r.type != 4 ||
	    r.prio != 31)
		return 8;
	struct rtprio_rec bad[] = {{3, 32}, {7, 0}, {1, 0}};
	for (int i = 0; i < T_COUNT(bad); i++)
		if (rtprio(1, 0, &bad[i]) != -1 || errno != EINVAL)
			return 9;
	if (rtprio(2, 0, &r) != -1 || errno != EINVAL || rtprio(0, 99999, &r) != -1 ||
	    errno != ESRCH)
		return 10;
	r.type = 3;
	r.prio = 0;
	if (rtprio(1, 0, &r) != 0)
		return 11;

	// Usage: only the process itself and its children; times never go back.
	struct rusage a, b;
	if (getrusage(5, &a) != -1 || errno != EINVAL || getrusage(RUSAGE_CHILDREN, &a) != 0)
		return 12;
	for (int i = 0; i < 200; i++) {
		if (getrusage(RUSAGE_SELF, &a) != 0)
			return 13;
		for (volatile int j = 0; j < 20000; j++)
			;
		if (getrusage(RUSAGE_SELF, &b) != 0)
			return 13;
		if (tv_before(b.ru_utime, a.ru_utime) || tv_before(b.ru_stime, a.ru_stime))
			return 14;
	}

	// Without privilege: no lower nice value, and only the normal class
	// for itself.
	if (setpriority(0, 0, 5) != 0 || setuid(1000) != 0)
		return 15;
	if (setpriority(0, 0, 4) != -1 || errno != EACCES || setpriority(0, 0, 6) != 0 ||
	    getpriority(0, 0) != 6)
		return 16;
	r.type = 3;
	r.prio = 5;
	if (rtprio(1, 0, &r) != 0)
		return 17;
	r.type = 2;
	if (rtprio(1, 0, &r) != -1 || errno != EPERM)
		return 18;
	r.type = 3;
	if (rtprio(1, getpid(), &r) != -1 || errno != EPERM)
		return 19;
	return 0;
}

static void case_priorities(void)
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(priority_steps());
	T_REQUIRE(pid > 0);
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "step %d went wrong (0x%x)",
	       WIFEXITED(status) ? WEXITSTATUS(status) : -1, status);
}

// The old wait: the pid in the first result word, the status in the
// second (no argument: any child, no options).
static int owait_call(int *status)
{
	unsigned eax = 84, edx = 0;
	unsigned char failed;
	__asm__ volatile("int $0x80\n\tsetc %2"
			 : "+a"(eax), "+d"(edx), "=q"(failed)
			 :
			 : "ecx", "memory", "cc");
	if (failed) {
		errno = (int)eax;
		return -1;
	}
	*status = (int)edx;
	return (int)eax;
}

static void case_owait(void)
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(5);
	T_REQUIRE(pid > 0);
	int status = -1;
	CHECK_EQ(owait_call(&status), pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 5, "status 0x%x", status);
	CHECK_ERR(owait_call(&status), ECHILD);
}

static int get_int(const char *name)
{
	int v = -1;
	size_t len = sizeof(v);
	T_REQUIRE(sysctlbyname(name, &v, &len, NULL, 0) == 0);
	return v;
}

// kern.lastpid is the pid fork gave last; kern.randompid keeps its value
// in range (0 and 1 are off, below 100 is 100, above 99899 is 99899), and
// pids drawn at random are still each process's own.
static void case_pid_knobs(void)
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(0);
	T_REQUIRE(pid > 0);
	CHECK_EQ(get_int("kern.lastpid"), pid);
	CHECK_EQ(waitpid(pid, NULL, 0), pid);
	int lastpid = 1;
	CHECK_ERR(sysctlbyname("kern.lastpid", NULL, NULL, &lastpid, sizeof(lastpid)), EPERM);

	int was = get_int("kern.randompid");
	static const struct {
		int set, want;
	} rows[] = {{1, 0}, {50, 100}, {200000, 99899}, {-5, 99899}, {1000, 1000}};
	for (int i = 0; i < T_COUNT(rows); i++) {
		CHECK_OK(sysctlbyname("kern.randompid", NULL, NULL, &rows[i].set, sizeof(int)));
		CHECKF(get_int("kern.randompid") == rows[i].want, "set %d: reads %d, want %d",
		       rows[i].set, get_int("kern.randompid"), rows[i].want);
	}
	pid_t kids[8];
	for (int i = 0; i < T_COUNT(kids); i++) {
		kids[i] = fork();
		if (kids[i] == 0) {
			pause();
			_exit(0);
		}
		CHECK(kids[i] > 0);
		for (int j = 0; j < i; j++)
			CHECKF(kids[i] != kids[j], "pid %d given twice", kids[i]);
	}
	CHECK_OK(sysctlbyname("kern.randompid", NULL, NULL, &was, sizeof(was)));
	for (int i = 0; i < T_COUNT(kids); i++)
		if (kids[i] > 0) {
			kill(kids[i], SIGKILL);
			waitpid(kids[i], NULL, 0);
		}
}

// Watchers of a process hear of its forks, its exec and its exit.
static void case_fork_exec_notes(void)
{
	int go[2];
	T_REQUIRE(pipe(go) == 0);
	pid_t pid = fork();
	if (pid == 0) {
		close(go[1]);
		char c;
		if (read(go[0], &c, 1) != 1)
			_exit(98);
		pid_t g = fork();
		if (g == 0)
			_exit(0);
		waitpid(g, NULL, 0);
		char *argv[] = {"probe", "ok", NULL};
		execve("/bin/probe", argv, NULL);
		_exit(99);
	}
	T_REQUIRE(pid > 0);
	close(go[0]);
	int kq = kqueue();
	T_REQUIRE(kq >= 0);
	struct kevent ch, ev;
	EV_SET(&ch, pid, EVFILT_PROC, EV_ADD, NOTE_FORK | NOTE_EXEC | NOTE_EXIT, 0, NULL);
	CHECK_EQ(kevent(kq, &ch, 1, NULL, 0, NULL), 0);
	CHECK_EQ(write(go[1], "g", 1), 1);
	unsigned seen = 0;
	struct timespec five = {5, 0};
	while (!(seen & NOTE_EXIT) && kevent(kq, NULL, 0, &ev, 1, &five) == 1) {
		CHECK_EQ(ev.ident, (uint32_t)pid);
		seen |= ev.fflags;
	}
	CHECKF(seen == (NOTE_FORK | NOTE_EXEC | NOTE_EXIT), "notes %#x", seen);
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(kq);
	close(go[1]);
}

static const struct t_case cases[] = {
	{"fork_returns", case_fork_returns},
	{"fork_copies_ldt", case_fork_copies_ldt},
	{"exit_statuses", case_exit_statuses},
	{"signal_deaths", case_signal_deaths},
	{"wnohang", case_wnohang},
	{"echild", case_echild},
	{"zombie_until_reaped", case_zombie_until_reaped},
	{"wait_any", case_wait_any},
	{"orphan_to_init", case_orphan_to_init},
	{"vfork", case_vfork},
	{"rfork_refusals", case_rfork_refusals},
	{"rfork_descriptors", case_rfork_descriptors},
	{"rfork_family", case_rfork_family},
	{"no_zombies", case_no_zombies},
	{"wait_own_group", case_wait_own_group},
	{"limits", case_limits},
	{"process_table_full", case_process_table_full},
	{"socket_buffer_limit", case_socket_buffer_limit},
	{"priorities", case_priorities},
	{"owait", case_owait},
	{"pid_knobs", case_pid_knobs},
	{"fork_exec_notes", case_fork_exec_notes},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
