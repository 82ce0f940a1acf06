// /sbin/init of the test image: runs every system test program in turn
// (the list programs.cmake writes), its output through a pipe so each
// "ok"/"FAIL" line is counted as it is copied to the console, then prints
// "system: N passed, N failed" and reboots. A program that dies, exits
// non-zero without a FAIL line, prints nothing or outlives
// PROGRAM_SECONDS (then killed with its process group) counts as one
// failure. An image with /etc/systest.select (program names, blank or
// comma separated) runs only those: how one program is run alone. A
// program listed with a leading '!' runs only when selected so.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/reboot.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef PROGRAM_SECONDS
#define PROGRAM_SECONDS 120
#endif

static const char *const programs[] = {
#include "systests.h"
};

static int passed, failed, skipped;
static volatile int timed_out;

static void on_alarm(int sig)
{
	timed_out = 1;
}

static void count_line(const char *line)
{
	if (strncmp(line, "ok ", 3) == 0)
		passed++;
	else if (strncmp(line, "FAIL ", 5) == 0)
		failed++;
	else if (strncmp(line, "skip ", 5) == 0)
		skipped++;
}

// This init stands in for the watchdog daemon, and keeps the watchdog
// stopped. Every device attach re-arms it with its last period, which a
// program's own cases may have left short (the platform cases' 60 s):
// armed so by one program's attach, it ran on through the later programs
// and, on a loaded host, fired in one of them. Setting a period far
// beyond a program's limit before stopping it means such a re-arm cannot
// fire before the next stop, after that program.
#define DOG_QUIET_SECONDS (PROGRAM_SECONDS * 5)

static void dog_quiet(void)
{
	int period = DOG_QUIET_SECONDS, off = 0;
	sysctlbyname("machdep.watchdog", NULL, NULL, &period, sizeof(period));
	sysctlbyname("machdep.watchdog", NULL, NULL, &off, sizeof(off));
}

static void run(const char *path)
{
	const char *name = strrchr(path, '/') + 1;
	int fds[2];
	if (pipe(fds) != 0) {
		printf("FAIL %s: pipe: %s\n", name, strerror(errno));
		failed++;
		return;
	}
	int before = failed, lines = 0, killed = 0;
	pid_t pid = fork();
	if (pid == 0) {
		setpgid(0, 0);
		dup2(fds[1], 1);
		dup2(fds[1], 2);
		if (fds[0] > 2)
			close(fds[0]);
		if (fds[1] > 2)
			close(fds[1]);
		char *argv[] = {(char *)path, NULL};
		char *envp[] = {"PATH=/bin", "HOME=/", NULL};
		execve(path, argv, envp);
		printf("FAIL %s: execve: %s\n", name, strerror(errno));
		_exit(127);
	}
	close(fds[1]);
	if (pid < 0) {
		close(fds[0]);
		printf("FAIL %s: fork: %s\n", name, strerror(errno));
		failed++;
		return;
	}
	setpgid(pid, pid); // whichever side runs first
	timed_out = 0;
	struct itimerval limit = {{0, 0}, {PROGRAM_SECONDS, 0}}, off = {{0, 0}, {0, 0}};
	setitimer(ITIMER_REAL, &limit, NULL);
	char line[512];
	size_t len = 0;
	char buf[256];
	for (;;) {
		ssize_t r = read(fds[0], buf, sizeof(buf));
		if (r < 0 && errno == EINTR && !timed_out)
			continue;
		if (timed_out) {
			kill(-pid, SIGKILL);
			kill(pid, SIGKILL);
			killed = 1;
			break;
		}
		if (r <= 0)
			break;
		for (ssize_t i = 0; i < r; i++) {
			if (buf[i] != '\n' && len < sizeof(line) - 1) {
				line[len++] = buf[i];
				continue;
			}
			if (buf[i] != '\n')
				continue; // an overlong line is cut
			line[len] = 0;
			printf("%s\n", line);
			count_line(line);
			lines++;
			len = 0;
		}
	}
	if (len > 0) {
		line[len] = 0;
		printf("%s\n", line);
		count_line(line);
		lines++;
	}
	setitimer(ITIMER_REAL, &off, NULL);
	close(fds[0]);
	int status = 0;
	pid_t w;
	while ((w = wait4(pid, &status, 0, NULL)) < 0 && errno == EINTR)
		;
	if (killed) {
		printf("FAIL %s: still running after %d s, killed\n", name, PROGRAM_SECONDS);
		failed++;
	} else if (w != pid) {
		printf("FAIL %s: wait4: %s\n", name, strerror(errno));
		failed++;
	} else if (WIFSIGNALED(status)) {
		printf("FAIL %s: killed by signal %d\n", name, WTERMSIG(status));
		failed++;
	} else if (failed == before && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
		printf("FAIL %s: exit status %d without a FAIL line\n", name, WEXITSTATUS(status));
		failed++;
	} else if (lines == 0) {
		printf("FAIL %s: no cases ran\n", name);
		failed++;
	}
	// Orphans of the program come to init.
	while (wait4(-1, &status, WNOHANG, NULL) > 0)
		;
}

// The names of /etc/systest.select, NUL-separated, with a count; 0 when
// the image has none (every program runs).
static char selection[512];
static int nselected;

static void read_selection(void)
{
	int fd = open("/etc/systest.select", O_RDONLY);
	if (fd < 0)
		return;
	ssize_t n = read(fd, selection, sizeof(selection) - 1);
	close(fd);
	if (n <= 0)
		return;
	selection[n] = 0;
	for (ssize_t i = 0; i < n; i++) {
		int blank = strchr(" ,\t\n", selection[i]) != NULL;
		if (blank)
			selection[i] = 0;
		else if (i == 0 || selection[i - 1] == 0)
			nselected++;
	}
}

// The selected name at index i.
static const char *selected_name(int i)
{
	const char *p = selection;
	for (;; p++) {
		while (*p == 0)
			p++;
		if (i-- == 0)
			return p;
		p += strlen(p);
	}
}

static int is_selected(const char *path)
{
	if (nselected == 0)
		return path[0] != '!';
	for (int i = 0; i < nselected; i++)
		if (strcmp(selected_name(i), strrchr(path, '/') + 1) == 0)
			return 1;
	return 0;
}

// A selected name that is no program fails the run, rather than running nothing.
static void check_selection(void)
{
	for (int i = 0; i < nselected; i++) {
		const char *name = selected_name(i);
		unsigned j = 0;
		while (j < sizeof(programs) / sizeof(programs[0]) &&
		       strcmp(name, strrchr(programs[j], '/') + 1) != 0)
			j++;
		if (j == sizeof(programs) / sizeof(programs[0])) {
			printf("FAIL init: no test program %s\n", name);
			failed++;
		}
	}
}

int main(void)
{
	// The whole run outlasts the kernel's first arming.
	dog_quiet();
	int fd = open("/dev/console", O_RDWR);
	if (fd >= 0) {
		if (fd != 0)
			dup2(fd, 0);
		dup2(0, 1);
		dup2(0, 2);
		if (fd > 2)
			close(fd);
	}
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_alarm; // no SA_RESTART: the read must end
	sigaction(SIGALRM, &sa, NULL);
	read_selection();
	check_selection();
	for (unsigned i = 0; i < sizeof(programs) / sizeof(programs[0]); i++)
		if (is_selected(programs[i])) {
			run(programs[i] + (programs[i][0] == '!'));
			dog_quiet();
		}
	// Skips only where the machine lacks what the harness gives.
	if (skipped > 0)
		printf("system: %d passed, %d failed, %d skipped\n", passed, failed, skipped);
	else
		printf("system: %d passed, %d failed\n", passed, failed);
	fflush(stdout);
	// The kernel's waits for its processes come before its own re-arm,
	// and on a loaded host they can outlast the period.
	dog_quiet();
	reboot(RB_AUTOBOOT);
	printf("init: reboot: %s\n", strerror(errno));
	for (;;)
		pause();
}
