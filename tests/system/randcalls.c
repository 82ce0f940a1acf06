// Random system calls from fixed seeds, as root and as an ordinary user:
// every call of the table with arguments mixing small numbers, -1, huge
// values, null, kernel and unmapped addresses, buffers that end at a page
// boundary and descriptors of every kind. Each call runs in a child of
// its own that is killed after a short while; the kernel must neither
// panic nor hang, and every child must die of SIGKILL and be reaped.
// Calls that would end the run itself rather than test the kernel (exit,
// fork, exec, reboot, signals to others, mounts, modules, the clock,
// scheduling of others, I/O privilege, writes to the sysctl tree; for
// root also interface control through sockets) are left out. A child's
// standard descriptors are /dev/null: what it writes reaches no console.

#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/event.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

#define PG 4096

struct call {
	int num;
	const char *name;
	int nargs;
};

static const struct call calls[] = {
#include "syscalls.inc"
};

// raw_call(num, a0..a7): the trap with the eight words as the arguments;
// the result, or minus the error number.
long raw_call(long num, long a0, long a1, long a2, long a3, long a4, long a5, long a6,
	      long a7);
__asm__(".text\n"
	".globl raw_call\n"
	"raw_call:\n"
	"	popl %ecx\n"  // return address
	"	popl %eax\n"  // call number: the arguments now follow a return slot
	"	pushl %ecx\n"
	"	int $0x80\n"
	"	popl %ecx\n"
	"	pushl %ecx\n" // the caller pops the number's slot again
	"	pushl %ecx\n"
	"	jnc 1f\n"
	"	negl %eax\n"
	"1:	ret\n");

static const char *const never[] = {
    "exit", "fork", "vfork", "rfork", "execve", "__mac_execve", "reboot", "kill",
    "okillpg", "ptrace", "mount", "unmount", "nmount", "kldload", "kldunload",
    "kldunloadf", "settimeofday", "adjtime", "clock_settime", "ntp_adjtime", "sysarch",
    "__sysctl", "vrdnsys", "revoke", "ktrace", "rtprio", "setpriority",
    "sched_setscheduler", "sched_setparam", "cpuset_setaffinity", "cpuset_setid",
    "fchmod", "fchown", "fchflags", "setlogin", "thr_exit", "sigreturn", "osigreturn",
    "kestova4_sigreturn", "setcontext", "swapcontext", NULL};
// Root may reconfigure interfaces and routes through any socket.
static const char *const never_root[] = {"ioctl", "socket", NULL};

static int listed(const char *const *list, const char *name)
{
	for (; *list != NULL; list++)
		if (strcmp(*list, name) == 0)
			return 1;
	return 0;
}

static uint32_t rnd_state;
static uint32_t rnd(void)
{
	rnd_state = rnd_state * 1103515245u + 12345u;
	return rnd_state >> 8 ^ rnd_state << 13;
}

// The descriptors and buffers a call may be given, made in each child.
static long pool[40];
static int pool_n, kq_fd = -1;

static void make_pool(void)
{
	static char *area;
	if (area == NULL) {
		// Two pages, the second inaccessible: buffers that end at a
		// page boundary.
		area = mmap(NULL, 2 * PG, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0);
		if (area == MAP_FAILED)
			_exit(3);
		mprotect(area + PG, PG, PROT_NONE);
		strcpy(area, "/");
		strcpy(area + 16, "/data/odd");
		((char **)area)[16] = area;
		((char **)area)[17] = NULL;
	}
	int p[2] = {-1, -1}, s[2] = {-1, -1};
	pipe(p);
	socketpair(AF_UNIX, SOCK_STREAM, 0, s);
	const long fixed[] = {
	    0, 1, 2, 3, 7, 8, 16, 255, 4096, 65536, -1, -2, 0x7fffffff, (long)0x80000000,
	    (long)0xfffff000, open("/dev/null", O_RDWR), p[0], p[1], s[0], s[1], kq_fd = kqueue(),
	    open("/data/odd", O_RDONLY), open("/", O_RDONLY), (long)area, (long)(area + 16),
	    (long)(area + 64), (long)(area + PG - 1), (long)(area + PG - 8), (long)(area + PG),
	    (long)0xc0000000, (long)0xc0400000, (long)0xfffffffc, 0x10000000, 0x1000};
	pool_n = 0;
	for (unsigned i = 0; i < sizeof(fixed) / sizeof(fixed[0]); i++)
		pool[pool_n++] = fixed[i];
}

static long pick(void)
{
	uint32_t r = rnd();
	if (r % 8 == 0)
		return (long)rnd(); // any word
	return pool[r / 8 % (uint32_t)pool_n];
}

static int usable(const struct call *c, int as_root)
{
	return !listed(never, c->name) && !(as_root && listed(never_root, c->name));
}

// One call in a child; its wait status once reaped, or -1 when it could
// not be killed and reaped.
static int one_call(const struct call *c, const long a[8], int as_root)
{
	pid_t pid = fork();
	if (pid < 0)
		return -2;
	if (pid == 0) {
		int null = open("/dev/null", O_RDWR);
		for (int fd = 0; fd < 3; fd++)
			dup2(null, fd);
		// An event queue is not inherited: the child makes its own under
		// the same number.
		int kq = kqueue();
		if (kq >= 0 && kq != kq_fd) {
			dup2(kq, kq_fd);
			close(kq);
		}
		if (!as_root && (setgid(20) != 0 || setuid(1001) != 0))
			_exit(2);
		raw_call(c->num, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
		_exit(0);
	}
	int st;
	struct timespec tick = {0, 10 * 1000 * 1000};
	// A moment to finish, then SIGKILL, which must end it.
	for (int i = 0; i < 20; i++) {
		if (waitpid(pid, &st, WNOHANG) == pid)
			return st;
		nanosleep(&tick, NULL);
	}
	kill(pid, SIGKILL);
	for (int i = 0; i < 2000; i++) {
		if (waitpid(pid, &st, WNOHANG) == pid)
			return st;
		nanosleep(&tick, NULL);
	}
	return -1;
}

static void run(uint32_t seed, int count, int as_root)
{
	struct itimerval it = {{0, 0}, {240, 0}};
	setitimer(ITIMER_REAL, &it, NULL);
	rnd_state = seed;
	make_pool();
	int n = (int)(sizeof(calls) / sizeof(calls[0])), done = 0, killed = 0;
	for (int i = 0; i < count; i++) {
		const struct call *c = &calls[rnd() % (uint32_t)n];
		if (!usable(c, as_root))
			continue;
		long a[8];
		for (int j = 0; j < 8; j++)
			a[j] = j < c->nargs ? pick() : 0;
		int st = one_call(c, a, as_root);
		T_REQUIRE(st != -2);
		CHECKF(st != -1, "%s(%#lx, %#lx, %#lx, %#lx, %#lx, %#lx) was not reaped after SIGKILL",
		       c->name, a[0], a[1], a[2], a[3], a[4], a[5]);
		if (st == -1)
			return; // the machine holds a stuck process: stop here
		done++;
		killed += WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
	}
	printf("# seed %u: %d calls, %d killed\n", seed, done, killed);
	CHECK(done > count / 2);
}

static void case_as_root(void)
{
	run(1, 300, 1);
}

static void case_as_user(void)
{
	run(2, 300, 0);
}

static const struct t_case cases[] = {
    {"as_root", case_as_root},
    {"as_user", case_as_user},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
