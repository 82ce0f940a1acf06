// /sbin/init of the default image: makes sure devfs is on /dev, runs
// /etc/rc when there is one and sets kern.init_rc_complete, then keeps a shell on the console, starting
// it again whenever it ends, and reaps every orphan. A machine with a
// screen gets a second shell on its first virtual terminal (/dev/ttyv0).
//
// The kernel talks to init with signals: SIGINT asks for a clean
// shutdown (init ends every process and calls reboot; the kernel adds
// the halt or power-off it was asked for), SIGTERM comes from reboot(2)
// itself just before the kernel goes down (init stops starting shells),
// SIGURG says memory is short (nothing to do here).

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

int nmount(struct iovec *iov, unsigned n, int flags);

static volatile int want_shutdown, going_down;
static char *const shell_env[] = {"PATH=/bin:/sbin", "HOME=/", "TERM=vt100", NULL};

static void on_signal(int sig)
{
	if (sig == SIGINT)
		want_shutdown = 1;
	else if (sig == SIGTERM)
		going_down = 1;
}

// One write per message, so that it does not interleave with a shell's.
static void say(const char *fmt, const char *arg)
{
	char text[160], line[176];
	snprintf(text, sizeof(text), fmt, arg);
	int n = snprintf(line, sizeof(line), "init: %s\n", text);
	write(2, line, (size_t)n < sizeof(line) ? (size_t)n : sizeof(line) - 1);
}

static void mount_devfs(void)
{
	struct stat sb;
	if (stat("/dev/console", &sb) == 0)
		return; // the kernel's root mount left devfs there
	struct iovec iov[] = {
		{"fstype", 7}, {"devfs", 6}, {"fspath", 7}, {"/dev", 5},
	};
	if (nmount(iov, 4, 0) != 0)
		say("mounting devfs on /dev: %s", strerror(errno));
}

static size_t strcspn_list(const char *s)
{
	size_t n = 0;
	while (s[n] != '\0' && s[n] != ',' && s[n] != '/')
		n++;
	return n;
}

// The console's terminal device: the first name kern.console lists.
static void console_tty(char *path, size_t size)
{
	char names[128];
	size_t len = sizeof(names) - 1;
	snprintf(path, size, "/dev/console");
	if (sysctlbyname("kern.console", names, &len, NULL, 0) != 0)
		return;
	names[len] = '\0';
	names[strcspn_list(names)] = '\0';
	if (names[0] != '\0')
		snprintf(path, size, "/dev/%s", names);
}

static void use_console(void)
{
	int fd = open("/dev/console", O_RDWR);
	if (fd < 0)
		return;
	dup2(fd, 0);
	dup2(fd, 1);
	dup2(fd, 2);
	if (fd > 2)
		close(fd);
}

static void default_signals(void)
{
	for (int sig = 1; sig < NSIG; sig++)
		if (sig != SIGKILL && sig != SIGSTOP)
			signal(sig, SIG_DFL);
}

static pid_t start(char *const argv[])
{
	pid_t pid = fork();
	if (pid == 0) {
		default_signals();
		execve(argv[0], argv, shell_env);
		dprintf(2, "init: %s: %s\n", argv[0], strerror(errno));
		_exit(127);
	}
	if (pid < 0)
		say("fork: %s", strerror(errno));
	return pid;
}

// The shell gets a session of its own with the console's terminal as its
// controlling terminal, in the modes of an interactive line.
static pid_t start_shell(const char *tty)
{
	pid_t pid = fork();
	if (pid != 0) {
		if (pid < 0)
			say("fork: %s", strerror(errno));
		return pid;
	}
	default_signals();
	setsid();
	int fd = open(tty, O_RDWR);
	if (fd < 0) {
		dprintf(2, "init: %s: %s\n", tty, strerror(errno));
		_exit(1);
	}
	ioctl(fd, TIOCSCTTY, 0);
	struct termios t;
	if (tcgetattr(fd, &t) == 0) {
		t.c_iflag |= ICRNL | IXON | BRKINT | IMAXBEL;
		t.c_oflag |= OPOST | ONLCR;
		t.c_lflag |= ECHO | ECHOE | ECHOKE | ECHOCTL | ISIG | ICANON | IEXTEN;
		tcsetattr_now(fd, &t);
	}
	dup2(fd, 0);
	dup2(fd, 1);
	dup2(fd, 2);
	if (fd > 2)
		close(fd);
	char *argv[] = {"-sh", NULL};
	execve("/bin/sh", argv, shell_env);
	dprintf(2, "init: /bin/sh: %s\n", strerror(errno));
	_exit(127);
}

static void run_rc(void)
{
	struct stat sb;
	if (stat("/etc/rc", &sb) != 0)
		return;
	char *argv[] = {"/bin/sh", "/etc/rc", NULL};
	pid_t pid = start(argv);
	int st;
	pid_t w;
	while (pid > 0 && (w = wait4(-1, &st, 0, NULL)) != pid)
		if (w < 0 && errno != EINTR)
			break;
	if (pid > 0 && w == pid && !(WIFEXITED(st) && WEXITSTATUS(st) == 0))
		say("/etc/rc failed", NULL);
}

// Tells the kernel the start-up scripts are done: from then on the
// route replication treats a process's changes as configuration.
static void rc_complete(void)
{
	int one = 1;
	if (sysctlbyname("kern.init_rc_complete", NULL, NULL, &one, sizeof(one)) != 0)
		say("kern.init_rc_complete: %s", strerror(errno));
}

// Reaps children for up to about that many seconds, or until none is left.
// Polled: a timer that fired before a blocking wait began (a starved guest)
// would leave it waiting for good on a shell that ignores SIGTERM.
static void wait_quietly(int seconds)
{
	for (;;) {
		pid_t pid;
		while ((pid = wait4(-1, NULL, WNOHANG, NULL)) > 0)
			;
		if (pid < 0 || seconds-- <= 0)
			return; // nobody left (ECHILD), or the time is up
		sleep(1);
	}
}

// Every process asked to end, then made to; then the kernel's reboot,
// which syncs the disks and does whatever the shutdown request said.
// The hang-up first: interactive shells ignore SIGTERM but end on it.
__attribute__((noreturn)) static void shut_down(void)
{
	say("shutting down", NULL);
	kill(-1, SIGHUP);
	kill(-1, SIGTERM);
	wait_quietly(3);
	kill(-1, SIGKILL);
	wait_quietly(2);
	reboot(RB_AUTOBOOT);
	dprintf(2, "init: reboot: %s\n", strerror(errno));
	for (;;)
		pause();
}

int main(int argc, char **argv)
{
	if (getpid() != 1)
		dprintf(2, "init: not process 1\n");
	mount_devfs();
	use_console();
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_signal; // no SA_RESTART: the wait must end
	sigaction(SIGINT, &sa, NULL);
	sigaction(SIGTERM, &sa, NULL);
	signal(SIGURG, SIG_IGN);
	signal(SIGHUP, SIG_IGN);
	signal(SIGTSTP, SIG_IGN);
	signal(SIGTTIN, SIG_IGN);
	signal(SIGTTOU, SIG_IGN);
	run_rc();
	rc_complete();
	// Slot 0: the console's terminal; slot 1: the screen's, when there
	// is one and it is not the console's already.
	char ttys[2][64];
	console_tty(ttys[0], sizeof(ttys[0]));
	struct stat sb;
	int nshells = stat("/dev/ttyv0", &sb) == 0 && strcmp(ttys[0], "/dev/ttyv0") != 0 ? 2 : 1;
	snprintf(ttys[1], sizeof(ttys[1]), "/dev/ttyv0");
	pid_t shell[2] = {-1, -1};
	struct timeval started[2] = {{0, 0}, {0, 0}};
	for (;;) {
		if (want_shutdown)
			shut_down();
		for (int i = 0; i < nshells; i++) {
			if (shell[i] >= 0 || going_down)
				continue;
			// A shell that ends at once is not started in a tight loop.
			struct timeval now;
			gettimeofday(&now, NULL);
			if (now.tv_sec - started[i].tv_sec < 1)
				sleep(1);
			gettimeofday(&started[i], NULL);
			shell[i] = start_shell(ttys[i]);
		}
		int st;
		pid_t pid = wait4(-1, &st, 0, NULL);
		if (pid < 0 && errno == ECHILD && going_down)
			pause();
		for (int i = 0; i < nshells; i++)
			if (pid > 0 && pid == shell[i])
				shell[i] = -1;
	}
}
