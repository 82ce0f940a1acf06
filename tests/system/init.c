// A tiny /sbin/init for the first-user-process check: it forks and execs
// /bin/exectest (which checks its arguments, environment and stack image),
// runs the "#!" script /bin/script the same way, catches a signal and
// calls reboot. A failed check ends init with the check's number, which
// the kernel reports as "init died (signal 0, exit N)".

#include "ustub.h"

#define SIGUSR1 30

struct sigaction {
	void (*sa_handler)(int);
	int sa_flags;
	unsigned sa_mask[4];
};

static volatile int caught;

static void on_usr1(int sig)
{
	caught = sig;
}

// Runs path with the vectors in a child; its exit status, or -1.
static int run(const char *path, char *const argv[], char *const envv[])
{
	int pid = ufork();
	if (pid < 0)
		return -1;
	if (pid == 0) {
		usys(SYS_execve, (int)path, (int)argv, (int)envv, 0);
		uexit(99);
	}
	int status = 0;
	if (usys(SYS_wait4, pid, (int)&status, 0, 0) != pid)
		return -1;
	if ((status & 0x7f) != 0)
		return 98; // killed by a signal
	return (status >> 8) & 0xff;
}

__attribute__((used)) static void __attribute__((noreturn)) init_main(void)
{
	static char *const argv[] = {"exectest", "alpha", "beta", 0};
	static char *const envv[] = {"HOME=/", "TERM=vt100", 0};
	int r = run("/bin/exectest", argv, envv);
	if (r != 0)
		uexit(r < 0 ? 97 : r);

	static char *const sargv[] = {"script", "one", "two", 0};
	static char *const senvv[] = {"MODE=script", 0};
	r = run("/bin/script", sargv, senvv);
	if (r != 0)
		uexit(r < 0 ? 96 : 100 + r);

	struct sigaction sa = {on_usr1, 0, {0, 0, 0, 0}};
	if (usys(SYS_sigaction, SIGUSR1, (int)&sa, 0, 0) != 0)
		uexit(50);
	if (usys(SYS_kill, usys(SYS_getpid, 0, 0, 0, 0), SIGUSR1, 0, 0) != 0)
		uexit(51);
	if (caught != SIGUSR1)
		uexit(52);

	usys(SYS_reboot, 0, 0, 0, 0);
	uexit(60);
}

__asm__(".globl _start\n"
	"_start:\n"
	"	call init_main\n");
