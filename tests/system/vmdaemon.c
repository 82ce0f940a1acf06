// The page daemon's settings and the memory filter from user space: the
// thresholds it computed at start, the defaults of its tunables, a setting
// written and read back through sysctl(2), a kqueue registration for
// filter -14 that stays quiet while memory is plentiful, and the
// "vm.vmtotal" summary of threads and memory.

#include <errno.h>
#include <signal.h>
#include <sys/event.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

#ifndef EVFILT_LOWMEM
#define EVFILT_LOWMEM (-14)
#endif

static int get(const char *name)
{
	int v = -1;
	size_t len = sizeof(v);
	if (sysctlbyname(name, &v, &len, NULL, 0) != 0)
		return -1000 - errno;
	return v;
}

static void case_thresholds(void)
{
	int reserved = get("vm.v_free_reserved"), min = get("vm.v_free_min");
	int severe = get("vm.v_free_severe"), target = get("vm.v_free_target");
	CHECK(reserved > 66);
	CHECK(severe > reserved && severe < min);
	CHECK(target > min);
	CHECK_EQ(get("vm.v_pageout_free_min"), 34);
	CHECK_EQ(get("vm.stats.vm.v_interrupt_free_min"), 2);
	CHECK(get("vm.v_inactive_target") > 0);
}

static void case_defaults(void)
{
	static const struct {
		const char *name;
		int value;
	} rows[] = {
	    {"vm.pageout_algorithm", 0},        {"vm.max_launder", 32},
	    {"vm.pageout_stats_interval", 5},   {"vm.pageout_full_stats_interval", 20},
	    {"vm.swap_enabled", 1},             {"vm.swap_idle_enabled", 0},
	    {"vm.defer_swapspace_pageouts", 0}, {"vm.disable_swapspace_pageouts", 0},
	    {"vm.vmkill_bigprocs", 0},          {"vm.pmap_msg_interval", 180},
	    {"vm.swap_idle_threshold1", 2},     {"vm.swap_idle_threshold2", 10},
	    {"vm.vmuncache_interval", 1},       {"vm.low_mem_sig_enabled", 0},
	    {"vm.low_mem_sig_interval", 1},     {"vm.min_percent_alarm", 20},
	    {"vm.swapout_count", 0},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++)
		CHECKF(get(rows[i].name) == rows[i].value, "%s = %d, want %d", rows[i].name,
		       get(rows[i].name), rows[i].value);
	CHECK(get("vm.pageout_hogticks") > 0);
	CHECK(get("vm.pageout_stats_max") > 0);
}

static void case_setting_round_trip(void)
{
	int v = 12, old = -1;
	size_t len = sizeof(old);
	if (geteuid() != 0) {
		CHECK_ERR(sysctlbyname("vm.swap_idle_threshold2", NULL, NULL, &v, sizeof(v)),
			  EPERM);
		return;
	}
	CHECK_OK(sysctlbyname("vm.swap_idle_threshold2", &old, &len, &v, sizeof(v)));
	CHECK_EQ(old, 10);
	CHECK_EQ(get("vm.swap_idle_threshold2"), 12);
	v = 10;
	CHECK_OK(sysctlbyname("vm.swap_idle_threshold2", NULL, NULL, &v, sizeof(v)));
	CHECK_EQ(get("vm.swap_idle_threshold2"), 10);
	// Counters are read-only.
	v = 5;
	CHECK_ERR(sysctlbyname("vm.low_mem_sig_count", NULL, NULL, &v, sizeof(v)), EPERM);
}

static void case_memory_filter(void)
{
	int kq = kqueue();
	T_REQUIRE(kq >= 0);
	struct kevent ch, ev;
	EV_SET(&ch, 0, EVFILT_LOWMEM, EV_ADD, 0, 0, NULL);
	CHECK_EQ(kevent(kq, &ch, 1, NULL, 0, NULL), 0);
	// Plenty of memory: no scan ran short, nothing to report.
	if (get("vm.mem_pressure") == 0 && get("kern.tarno_usermempressure") == 0)
		CHECK_EQ(kevent(kq, NULL, 0, &ev, 1, &(struct timespec){0, 0}), 0);
	EV_SET(&ch, 0, EVFILT_LOWMEM, EV_DELETE, 0, 0, NULL);
	CHECK_EQ(kevent(kq, &ch, 1, NULL, 0, NULL), 0);
	CHECK_ERR(kevent(kq, &ch, 1, NULL, 0, NULL), ENOENT);
	close(kq);
}

// The 48-byte "vm.vmtotal" record, typed from its published layout.
struct vmtotal_rec {
	int16_t rq, dw, pw, sl, sw, pad;
	int32_t vm, avm, rm, arm, vmshr, avmshr, rmshr, armshr, free;
};

static struct vmtotal_rec vmtotal(void)
{
	struct vmtotal_rec t;
	size_t len = sizeof(t);
	memset(&t, 0x55, sizeof(t));
	T_REQUIRE(sysctlbyname("vm.vmtotal", &t, &len, NULL, 0) == 0);
	T_REQUIRE(len == 48);
	return t;
}

// Threads are sorted by state: this one running, a child asleep on a pipe
// (disk-wait priority, 76, counts as a short wait) and a child in
// nanosleep (priority 92, a long sleep). The children are looked at until
// both are seen asleep; the memory fields hold together.
static void case_vmtotal(void)
{
	struct vmtotal_rec before = vmtotal(), t;
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	pid_t reader = fork();
	T_REQUIRE(reader >= 0);
	if (reader == 0) {
		char c;
		close(p[1]);
		(void)read(p[0], &c, 1);
		_exit(0);
	}
	pid_t sleeper = fork();
	T_REQUIRE(sleeper >= 0);
	if (sleeper == 0) {
		struct timespec ts = {3600, 0};
		nanosleep(&ts, NULL);
		_exit(0);
	}
	struct timespec nap = {0, 10 * 1000 * 1000};
	int seen = 0;
	for (int i = 0; i < 500 && !seen; i++) {
		t = vmtotal();
		seen = t.dw >= before.dw + 1 && t.sl >= before.sl + 1;
		if (!seen)
			nanosleep(&nap, NULL);
	}
	CHECKF(seen, "short waits %d (before %d), long sleeps %d (before %d)", t.dw, before.dw,
	       t.sl, before.sl);
	CHECK(t.rq >= 1); // this thread
	CHECK_EQ(t.pad, 0);
	CHECK(t.avm > 0 && t.avm <= t.vm);
	CHECK(t.arm > 0 && t.arm <= t.rm);
	CHECK(t.avmshr <= t.vmshr && t.vmshr <= t.vm);
	CHECK(t.armshr <= t.rmshr && t.rmshr <= t.rm);
	CHECK(t.free > 0);
	kill(sleeper, SIGKILL);
	close(p[1]);
	close(p[0]);
	int st;
	CHECK_EQ(waitpid(reader, &st, 0), reader);
	CHECK_EQ(waitpid(sleeper, &st, 0), sleeper);
}

static const struct t_case cases[] = {
    {"thresholds", case_thresholds},
    {"defaults", case_defaults},
    {"setting_round_trip", case_setting_round_trip},
    {"memory_filter", case_memory_filter},
    {"vmtotal", case_vmtotal},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
