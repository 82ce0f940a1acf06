// Processes from user space: fork's two returns, exit statuses and
// signal deaths as wait reports them, WNOHANG, ECHILD, zombies until
// reaped, and orphans given to init.

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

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
}

static const struct t_case cases[] = {
	{"fork_returns", case_fork_returns},
	{"exit_statuses", case_exit_statuses},
	{"signal_deaths", case_signal_deaths},
	{"wnohang", case_wnohang},
	{"echild", case_echild},
	{"zombie_until_reaped", case_zombie_until_reaped},
	{"wait_any", case_wait_any},
	{"orphan_to_init", case_orphan_to_init},
	{"vfork", case_vfork},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
