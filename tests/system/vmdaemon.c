// The page daemon's settings and the memory filter from user space: the
// thresholds it computed at start, the defaults of its tunables, a setting
// written and read back through sysctl(2), and a kqueue registration for
// filter -14 that stays quiet while memory is plentiful.

#include <errno.h>
#include <sys/event.h>
#include <sys/sysctl.h>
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

static const struct t_case cases[] = {
    {"thresholds", case_thresholds},
    {"defaults", case_defaults},
    {"setting_round_trip", case_setting_round_trip},
    {"memory_filter", case_memory_filter},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
