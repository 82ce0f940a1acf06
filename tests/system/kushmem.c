// The kernel/user shared page: mapped on request through vm.kushmem,
// read-only, inherited at fork, kept across mmap, and carrying the time
// the clock calls report.

#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"
#include "vm/kushmem_page.h"

#define PAGE_ADDR 0xbfbff000u

static volatile unsigned char *const page = (volatile unsigned char *)PAGE_ADDR;

static unsigned long ask(unsigned long val, int *err)
{
	unsigned long out = 0;
	size_t len = sizeof(out);
	errno = 0;
	*err = sysctlbyname("vm.kushmem", &out, &len, &val, sizeof(val)) == 0 ? 0 : errno;
	return out;
}

static unsigned long mapped_at(void)
{
	unsigned long out = 77;
	size_t len = sizeof(out);
	if (sysctlbyname("vm.kushmem", &out, &len, NULL, 0) != 0)
		return 1;
	return out;
}

// 0 when a child ran the access through, else the signal that ended it.
static int child_access(int write)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (write)
			page[200] = 1;
		_exit(page[0] == 0x34 && page[1] == 0x12 ? 0 : 3);
	}
	int status;
	if (waitpid(pid, &status, 0) != pid)
		return -1;
	if (WIFSIGNALED(status))
		return WTERMSIG(status);
	return WEXITSTATUS(status) == 0 ? 0 : 100 + WEXITSTATUS(status);
}

static int fault_signal(int sig)
{
	return sig == SIGSEGV || sig == SIGBUS;
}

static void case_not_mapped(void)
{
	// A process that never asked has nothing there.
	CHECK_EQ(mapped_at(), 0);
	CHECK(fault_signal(child_access(0)));
	int err;
	ask(2, &err);
	CHECK_EQ(err, EINVAL);
	ask(0, &err);
	CHECK_EQ(err, EINVAL);
	CHECK_EQ(mapped_at(), 0);
	CHECK(fault_signal(child_access(0)));
}

static void case_map(void)
{
	int err;
	CHECK_EQ(ask(1, &err), PAGE_ADDR);
	CHECK_EQ(err, 0);
	CHECK_EQ(mapped_at(), PAGE_ADDR);
	CHECK_EQ(*(volatile uint16_t *)(page + KUSHMEM_MAGIC_OFF), 0x1234);
	CHECK_EQ(page[KUSHMEM_VERSION_OFF], 1);
	CHECK_EQ(page[3], 0);
	CHECK(*(volatile uint32_t *)(page + KUSHMEM_GEN_OFF) != 0);
	// Past the guarded area the page is zero.
	int zero = 1;
	for (int i = 128; i < 4096; i++)
		zero &= page[i] == 0;
	CHECK(zero);
	// Asking twice is harmless.
	CHECK_EQ(ask(1, &err), PAGE_ADDR);
	// Read-only for user space.
	CHECK(fault_signal(child_access(1)));
}

static void case_fork(void)
{
	int err;
	T_REQUIRE(ask(1, &err) == PAGE_ADDR);
	// The child has it without asking, and so does a grandchild.
	CHECK_EQ(child_access(0), 0);
	pid_t pid = fork();
	if (pid == 0) {
		int ok = mapped_at() == PAGE_ADDR && child_access(0) == 0;
		_exit(ok ? 0 : 1);
	}
	int status;
	T_REQUIRE(waitpid(pid, &status, 0) == pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static void case_exec(void)
{
	int err;
	T_REQUIRE(ask(1, &err) == PAGE_ADDR);
	// A new program starts without the page: the not_mapped case run
	// by an exec'd copy of this program passes.
	pid_t pid = fork();
	if (pid == 0) {
		char *argv[] = {"/bin/t/kushmem", "not_mapped", NULL};
		char *envp[] = {NULL};
		// Its report is its exit status, not lines of its own.
		int null = open("/dev/null", O_WRONLY);
		if (null >= 0)
			dup2(null, 1);
		execve(argv[0], argv, envp);
		_exit(9);
	}
	int status;
	T_REQUIRE(waitpid(pid, &status, 0) == pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "status %#x", status);
	CHECK_EQ(mapped_at(), PAGE_ADDR);
}

static void case_survives_mmap(void)
{
	int err;
	T_REQUIRE(ask(1, &err) == PAGE_ADDR);
	// A mapping placed over the page's address lies past the ceiling and
	// is taken back; the page is there again afterwards.
	void *p = mmap((void *)PAGE_ADDR, 4096, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE,
		       -1, 0);
	CHECK(p == MAP_FAILED && errno == ENOMEM);
	CHECK_EQ(mapped_at(), PAGE_ADDR);
	CHECK_EQ(*(volatile uint16_t *)page, 0x1234);
	CHECK_EQ(child_access(0), 0);
}

// The wall clock at the last wind-up, read from a whole copy.
static int page_time(struct timeval *tv, uint32_t *gen)
{
	unsigned char copy[KUSHMEM_DATA_LEN];
	for (int tries = 0; tries < 1000; tries++) {
		if (kushmem_copy(page, copy)) {
			// th_microtime lies 36 bytes into the time base record.
			memcpy(tv, copy + (KUSHMEM_TH_OFF - KUSHMEM_TC_OFF) + 36, sizeof(*tv));
			*gen = *(volatile uint32_t *)(page + KUSHMEM_GEN_OFF);
			return 1;
		}
	}
	return 0;
}

static long long us(const struct timeval *tv)
{
	return (long long)tv->tv_sec * 1000000 + tv->tv_usec;
}

static void case_time(void)
{
	int err;
	T_REQUIRE(ask(1, &err) == PAGE_ADDR);
	struct timeval tv, boot;
	uint32_t gen1, gen2;
	struct timespec ts;
	T_REQUIRE(page_time(&tv, &gen1));
	CHECK_OK(clock_gettime(CLOCK_REALTIME, &ts));
	long long now = (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
	// The page lags the clock by at most a few wind-ups.
	CHECKF(us(&tv) <= now && now - us(&tv) < 500000, "page %d.%06d, clock %d.%09d",
	       tv.tv_sec, tv.tv_usec, ts.tv_sec, ts.tv_nsec);
	// The boot time plus the uptime is the wall clock.
	memcpy(&boot, (const void *)(page + KUSHMEM_BOOTTIME_OFF), sizeof(boot));
	struct timespec up;
	CHECK_OK(clock_gettime(CLOCK_MONOTONIC, &up));
	long long sum = us(&boot) + (long long)up.tv_sec * 1000000 + up.tv_nsec / 1000;
	CHECKF(sum - now < 1000000 && now - sum < 1000000, "boot %d.%06d + up %d s vs %d s",
	       boot.tv_sec, boot.tv_usec, up.tv_sec, ts.tv_sec);
	// The page moves on with the clock.
	struct timespec nap = {0, 50 * 1000 * 1000};
	nanosleep(&nap, NULL);
	T_REQUIRE(page_time(&tv, &gen2));
	CHECK(gen2 != gen1);
	CHECK(us(&tv) > now);
}

static const struct t_case cases[] = {
    {"not_mapped", case_not_mapped}, {"map", case_map},   {"fork", case_fork},
    {"exec", case_exec},
    {"survives_mmap", case_survives_mmap}, {"time", case_time},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
