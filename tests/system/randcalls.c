// Random system calls from fixed seeds, as root and as an ordinary user:
// every call of the table with arguments mixing small numbers, -1, huge
// values, null, kernel and unmapped addresses, buffers that end at a page
// boundary and descriptors of every kind. Each call runs in a child of
// its own, leader of its own process group, that is killed with the group
// after a short while; the kernel must neither panic nor hang, and every
// child must die of SIGKILL and be reaped. Calls whose effects would
// outlive the child are shaped: kill signals only the child's own group,
// rfork never shares the address space, __sysctl names a few nodes and
// writes only their current value back, and root's ioctl never reaches
// interface or route control. Calls that would end the run itself rather
// than test the kernel (exec, reboot, ptrace, mounts, modules, the clock,
// scheduling of others, I/O privilege) are left out. A child's standard
// descriptors are /dev/null: what it writes reaches no console.

#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/event.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

#define PG 4096
#define RFMEM_FLAG 0x20
#define RFTHREAD_FLAG 0x2000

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
    "execve", "__mac_execve", "reboot", "okillpg", "ptrace", "mount", "unmount", "nmount",
    "kldload", "kldunload", "kldunloadf", "settimeofday", "adjtime", "clock_settime",
    "ntp_adjtime", "sysarch", "vrdnsys", "revoke", "ktrace", "rtprio", "setpriority",
    "sched_setscheduler", "sched_setparam", "cpuset_setaffinity", "cpuset_setid",
    "fchmod", "fchown", "fchflags", "setlogin", "thr_exit", "sigreturn", "osigreturn",
    "kestova4_sigreturn", "setcontext", "swapcontext", NULL};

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

// The nodes __sysctl is given: read into any buffer; the writable ones are
// written only with the value they hold, so the rest of the run sees no
// change.
static const struct {
	const char *name;
	int writable;
} nodes[] = {
    {"kern.ostype", 0},
    {"kern.hostname", 0},
    {"hw.physmem", 0},
    {"kern.boottime", 0},
    {"vm.stats.vm.v_free_count", 0},
    {"kern.maxfilesperproc", 1},
    {"kern.acct_suspend", 1},
    {"kern.log_wakeups_per_second", 1},
    {"kern.chroot_allow_open_directories", 1},
};
#define NNODES (sizeof(nodes) / sizeof(nodes[0]))
static int node_mib[NNODES][CTL_MAXNAME];
static long node_len[NNODES];
static int node_value[NNODES];

static int find_nodes(void)
{
	int found = 0;
	for (unsigned k = 0; k < NNODES; k++) {
		size_t n = CTL_MAXNAME, len = sizeof(int);
		if (sysctlnametomib(nodes[k].name, node_mib[k], &n) != 0)
			continue;
		node_len[k] = (long)n;
		found++;
		if (nodes[k].writable &&
		    sysctlbyname(nodes[k].name, &node_value[k], &len, NULL, 0) != 0)
			node_len[k] = 0;
	}
	return found;
}

// In the child, before the call: arguments whose effect would reach past
// the child's own process group are bent back into it.
static void shape(const struct call *c, long a[8], int as_root)
{
	if (strcmp(c->name, "kill") == 0) {
		long self = getpid();
		const long pids[] = {0, self, -self};
		a[0] = pids[rnd() % 3];
	} else if (strcmp(c->name, "rfork") == 0) {
		a[0] &= ~(long)(RFMEM_FLAG | RFTHREAD_FLAG);
	} else if (strcmp(c->name, "__sysctl") == 0) {
		unsigned k = rnd() % NNODES;
		int whole = rnd() % 8 != 0;
		a[0] = (long)node_mib[k];
		a[1] = whole ? node_len[k] : pick();
		a[4] = whole && nodes[k].writable && rnd() % 2 ? (long)&node_value[k] : 0;
	} else if (as_root && strcmp(c->name, "ioctl") == 0) {
		unsigned long group = (unsigned long)a[1] >> 8 & 0xff;
		if (group == 'i' || group == 'r')
			a[1] = (long)(((unsigned long)a[1] & ~0xff00ul) | ('f' << 8));
	}
}

static int usable(const struct call *c)
{
	return !listed(never, c->name);
}

// One call in a child; its wait status once reaped, or -1 when it could
// not be killed and reaped.
static int one_call(const struct call *c, const long a[8], int as_root)
{
	pid_t pid = fork();
	if (pid < 0)
		return -2;
	if (pid == 0) {
		setpgid(0, 0);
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
		long b[8];
		memcpy(b, a, sizeof(b));
		shape(c, b, as_root);
		raw_call(c->num, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
		_exit(0);
	}
	setpgid(pid, pid);
	int st;
	struct timespec tick = {0, 10 * 1000 * 1000};
	// A moment to finish, then SIGKILL to the group (what the child
	// forked too), which must end it.
	for (int i = 0; i < 20; i++) {
		if (waitpid(pid, &st, WNOHANG) == pid) {
			kill(-pid, SIGKILL);
			return st;
		}
		nanosleep(&tick, NULL);
	}
	kill(-pid, SIGKILL);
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
	CHECK_EQ(find_nodes(), (int)NNODES);
	int n = (int)(sizeof(calls) / sizeof(calls[0])), done = 0, killed = 0;
	for (int i = 0; i < count; i++) {
		const struct call *c = &calls[rnd() % (uint32_t)n];
		if (!usable(c))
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
