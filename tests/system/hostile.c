// What an ordinary user may do to the kernel, and that it survives: touch
// twice the machine's memory without swap (another program then kills the
// hog), give every range call an empty range inside
// a mapping (the process still exits), and exit while sharing its
// descriptor table with another process (rfork without a copy).

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

#define RFPROC 0x10
#define PG 4096

static void nap_tenth(void)
{
	struct timespec ts = {0, 100000000};
	nanosleep(&ts, NULL);
}

// The child's exit status within about seconds, or -1 (it is then killed).
static int reap(pid_t pid, int seconds)
{
	int st;
	for (int i = 0; i < seconds * 10; i++) {
		pid_t r = waitpid(pid, &st, WNOHANG);
		if (r == pid)
			return st;
		nap_tenth();
	}
	kill(pid, SIGKILL);
	waitpid(pid, &st, 0);
	return -1;
}

static void long_case(int seconds)
{
	struct itimerval it = {{0, 0}, {seconds, 0}};
	setitimer(ITIMER_REAL, &it, NULL);
}

static unsigned vm_count(const char *name)
{
	char full[64];
	unsigned n = 0;
	size_t len = sizeof(n);
	snprintf(full, sizeof(full), "vm.stats.vm.%s", name);
	if (sysctlbyname(full, &n, &len, NULL, 0) != 0)
		return 0;
	return n;
}

static unsigned free_pages(void)
{
	return vm_count("v_free_count");
}

// Memory exhausted by an ordinary user: the hog stalls, SIGKILL ends it
// even while it waits for a page, and what it held comes back.
static void case_oom_hog_killable(void)
{
	// Only in a boot of its own (tests/system/hostile_boots.py): it takes
	// every page of the machine for a while.
	int flag = open("/etc/hostile.oom", O_RDONLY);
	if (flag < 0)
		return;
	close(flag);
	long_case(120);
	unsigned long phys = 0;
	size_t len = sizeof(phys);
	T_REQUIRE(sysctlbyname("hw.physmem", &phys, &len, NULL, 0) == 0 && phys > 0);
	volatile unsigned long *touched =
	    mmap(NULL, PG, PROT_READ | PROT_WRITE, MAP_ANON | MAP_SHARED, -1, 0);
	T_REQUIRE(touched != MAP_FAILED);
	*touched = 0;
	unsigned before = free_pages();
	T_REQUIRE(before > 0);
	size_t want = phys / PG * 2;
	pid_t hog = fork();
	T_REQUIRE(hog >= 0);
	if (hog == 0) {
		if (setgid(1) != 0 || setuid(1) != 0)
			_exit(2);
		char *p = mmap(NULL, want * PG, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE,
			       -1, 0);
		if (p == MAP_FAILED)
			_exit(3);
		for (size_t i = 0; i < want; i++) {
			p[i * PG] = 1;
			*touched = i + 1;
		}
		_exit(4); // all of it: there was swap after all
	}
	// Until the hog stops getting pages for two seconds.
	unsigned long last = (unsigned long)-1;
	for (int still = 0, i = 0; still < 20 && i < 900; i++) {
		nap_tenth();
		unsigned long now = *touched;
		still = now == last ? still + 1 : 0;
		last = now;
	}
	CHECKF(last > phys / PG / 4, "the hog touched only %lu pages", last);
	CHECK_EQ(kill(hog, SIGKILL), 0);
	int st = reap(hog, 30);
	CHECKF(st != -1, "the hog did not die of SIGKILL");
	if (st != -1)
		CHECKF(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL, "hog status %#x", st);
	// Its pages are free again (the page daemon may keep a few busy for
	// a while: poll generously, ask for three quarters).
	unsigned now = 0;
	for (int i = 0; i < 300 && (now = free_pages()) < before / 4 * 3; i++)
		nap_tenth();
	CHECKF(now >= before / 4 * 3,
	       "%u pages free after the kill, %u before (cache %u, inactive %u, active %u, wired %u)",
	       now, before, vm_count("v_cache_count"), vm_count("v_inactive_count"),
	       vm_count("v_active_count"), vm_count("v_wire_count"));
	munmap((void *)touched, PG);
}

// Every call that takes a range, with an empty one inside a mapping and at
// its start: each answers, and the process that made them exits and is
// reaped (an entry left in transition kept exit waiting for ever).
static void case_empty_ranges(void)
{
	pid_t pid = fork();
	T_REQUIRE(pid >= 0);
	if (pid == 0) {
		char *p = mmap(NULL, 4 * PG, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0);
		if (p == MAP_FAILED)
			_exit(1);
		p[0] = p[PG] = 1;
		char vec[4];
		for (char *a = p; a <= p + PG; a += PG) {
			(void)mlock(a, 0);
			(void)munlock(a, 0);
			(void)mprotect(a, 0, PROT_READ);
			(void)madvise(a, 0, MADV_WILLNEED);
			(void)msync(a, 0, MS_ASYNC);
			(void)minherit(a, 0, 0);
			(void)mincore(a, 0, vec);
		}
		// The mapping is whole afterwards: unlock, unmap and remap it.
		if (munlock(p, 4 * PG) != 0 && errno != ENOMEM)
			_exit(2);
		if (munmap(p, 4 * PG) != 0)
			_exit(3);
		_exit(0);
	}
	CHECK_EQ(reap(pid, 20), 0);
}

// A child sharing its parent's descriptor table (no copy) exits first; the
// parent's table stays whole, and a second sharer goes the same way.
static void case_shared_table_exit(void)
{
	int fds[2];
	T_REQUIRE(pipe(fds) == 0);
	for (int round = 0; round < 2; round++) {
		pid_t pid = rfork(RFPROC);
		T_REQUIRE(pid >= 0);
		if (pid == 0)
			_exit(write(fds[1], "x", 1) == 1 ? 0 : 1);
		CHECK_EQ(reap(pid, 20), 0);
		char c = 0;
		CHECK_EQ(read(fds[0], &c, 1), 1);
		CHECK_EQ(c, 'x');
	}
	CHECK_EQ(close(fds[0]), 0);
	CHECK_EQ(close(fds[1]), 0);
}

static const struct t_case cases[] = {
    {"empty_ranges", case_empty_ranges},
    {"shared_table_exit", case_shared_table_exit},
    {"oom_hog_killable", case_oom_hog_killable},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
