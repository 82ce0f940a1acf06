// The CPU frequency framework over fake drivers on a CPU device: one with
// fixed settings of 2000 and 1000 MHz and one with relative settings of
// 100% and 50%. Levels merge them (the derived 1000 rejected as the fixed
// one's duplicate), the nodes read and select them, higher-priority
// requests save and restore the level they replace, and a TSC timecounter
// forbids every change.

#include <gtest/gtest.h>

#include <functional>

#include <string>
#include <vector>

#include "bus_fixture.h"

#include "sys/cpu.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/pcpu.h"
#include "sys/sysctl.h"
#include "sys/timetc.h"

extern "C" {
extern struct kobj_class cpufreq_driver;
extern devclass_t cpufreq_dc;
void device_sysctl_init(device_t dev);
}

namespace {

std::vector<std::string> calls; // "fix 1000", "rel 5000", ...
int fix_current = 2000;

device_t tcpu_add_child(device_t bus, int order, const char *name, int unit)
{
	return device_add_child_ordered(bus, order, name, unit);
}

int tcpu_read_ivar(device_t, device_t, int index, uintptr_t *result)
{
	if (index != 1)
		return ENOENT;
	*result = (uintptr_t)&__pcpu[0];
	return 0;
}

kobj_method_t tcpu_methods[] = {KOBJMETHOD(device_detach, bus_generic_detach),
				KOBJMETHOD(bus_add_child, tcpu_add_child),
				KOBJMETHOD(bus_read_ivar, tcpu_read_ivar),
				{nullptr, nullptr}};
struct kobj_class tcpu_driver = {"cpu", tcpu_methods, 0, nullptr, 0, nullptr};

const struct cf_setting fix_sets[] = {
    {2000, -1, 20, 100, nullptr, {}},
    {1000, -1, 10, 100, nullptr, {}},
};
const struct cf_setting rel_sets[] = {
    {10000, -1, -1, -1, nullptr, {}},
    {5000, -1, -1, 30, nullptr, {}},
};

int drv_settings(device_t dev, struct cf_setting *sets, int *count,
		 const struct cf_setting *mine, int n)
{
	if (*count < n)
		return E2BIG;
	for (int i = 0; i < n; i++) {
		sets[i] = mine[i];
		sets[i].dev = dev;
	}
	*count = n;
	return 0;
}

int fix_settings(device_t dev, struct cf_setting *sets, int *count)
{
	return drv_settings(dev, sets, count, fix_sets, 2);
}
int rel_settings(device_t dev, struct cf_setting *sets, int *count)
{
	return drv_settings(dev, sets, count, rel_sets, 2);
}
int fix_type(device_t, int *type)
{
	*type = CPUFREQ_TYPE_ABSOLUTE;
	return 0;
}
int rel_type(device_t, int *type)
{
	*type = CPUFREQ_TYPE_RELATIVE;
	return 0;
}
int info_type(device_t, int *type)
{
	*type = CPUFREQ_TYPE_ABSOLUTE | CPUFREQ_FLAG_INFO_ONLY;
	return 0;
}
int fix_set(device_t, const struct cf_setting *cf)
{
	calls.push_back("fix " + std::to_string(cf->freq));
	fix_current = cf->freq;
	return 0;
}
int rel_set(device_t, const struct cf_setting *cf)
{
	calls.push_back("rel " + std::to_string(cf->freq));
	return 0;
}
int fix_get(device_t dev, struct cf_setting *cf)
{
	*cf = fix_sets[0];
	cf->freq = fix_current;
	cf->dev = dev;
	return 0;
}
int drv_attach(device_t dev)
{
	return cpufreq_register(dev);
}
int drv_probe(device_t)
{
	return 0;
}
int drv_detach(device_t)
{
	return 0;
}

kobj_method_t fix_methods[] = {KOBJMETHOD(device_probe, drv_probe),
			       KOBJMETHOD(device_attach, drv_attach),
			       KOBJMETHOD(device_detach, drv_detach),
			       KOBJMETHOD(cpufreq_drv_type, fix_type),
			       KOBJMETHOD(cpufreq_drv_settings, fix_settings),
			       KOBJMETHOD(cpufreq_drv_set, fix_set),
			       KOBJMETHOD(cpufreq_drv_get, fix_get),
			       {nullptr, nullptr}};
kobj_method_t rel_methods[] = {KOBJMETHOD(device_probe, drv_probe),
			       KOBJMETHOD(device_attach, drv_attach),
			       KOBJMETHOD(device_detach, drv_detach),
			       KOBJMETHOD(cpufreq_drv_type, rel_type),
			       KOBJMETHOD(cpufreq_drv_settings, rel_settings),
			       KOBJMETHOD(cpufreq_drv_set, rel_set),
			       {nullptr, nullptr}};
// Information only: its settings never become levels.
kobj_method_t info_methods[] = {KOBJMETHOD(device_probe, drv_probe),
				KOBJMETHOD(device_attach, drv_attach),
			       KOBJMETHOD(device_detach, drv_detach),
				KOBJMETHOD(cpufreq_drv_type, info_type),
				KOBJMETHOD(cpufreq_drv_settings, rel_settings),
				{nullptr, nullptr}};
struct kobj_class fix_driver = {"tfixfreq", fix_methods, 0, nullptr, 0, nullptr};
struct kobj_class rel_driver = {"trelfreq", rel_methods, 0, nullptr, 0, nullptr};
struct kobj_class info_driver = {"tinfofreq", info_methods, 0, nullptr, 0, nullptr};

u_int tc_get(struct timecounter *) { return 0; }

class Cpufreq : public ::testing::Test {
protected:
	device_t cpu = nullptr, fix = nullptr, rel = nullptr, info = nullptr;
	devclass_t cpu_dc = nullptr;
	struct timecounter *saved_tc = nullptr;
	struct timecounter tc = {};

	void SetUp() override
	{
		busfix::enter();
		if (!eventhandler_lists_initted)
			eventhandler_init(nullptr);
		calls.clear();
		fix_current = 2000;
		saved_tc = timecounter;
		tc.tc_get_timecount = tc_get;
		tc.tc_name = "i8254";
		tc.tc_frequency = 1193182;
		timecounter = &tc;
		cpufreq_dc = devclass_create("cpufreq");
		cpu_dc = devclass_create("cpu");
		for (kobj_class_t d : {&cpufreq_driver, &fix_driver, &rel_driver, &info_driver})
			ASSERT_EQ(devclass_add_driver(cpu_dc, d), 0);
		cpu = device_add_child(root_bus, "cpu", -1);
		ASSERT_NE(cpu, nullptr);
		ASSERT_EQ(device_set_driver(cpu, &tcpu_driver), 0);
		cpu->state = DS_ATTACHED;
		device_sysctl_init(cpu);
		fix = attach("tfixfreq");
		info = attach("tinfofreq");
		rel = attach("trelfreq");
		set_int("debug.cpufreq.lowest", 0);
	}
	void TearDown() override
	{
		device_delete_child(root_bus, cpu);
		for (kobj_class_t d : {&cpufreq_driver, &fix_driver, &rel_driver, &info_driver})
			devclass_delete_driver(cpu_dc, d);
		timecounter = saved_tc;
		busfix::drain();
		kfix::leave();
	}
	device_t attach(const char *name)
	{
		device_t d = device_add_child(cpu, name, -1);
		EXPECT_NE(d, nullptr);
		EXPECT_EQ(device_probe_and_attach(d), 0);
		return d;
	}
	device_t framework() { return device_find_child(cpu, "cpufreq", -1); }
	std::string cpu_node(const char *leaf)
	{
		return "dev.cpu." + std::to_string(device_get_unit(cpu)) + "." + leaf;
	}
	static int set_int(const std::string &name, int v)
	{
		return kernel_sysctlbyname(curthread, name.c_str(), nullptr, nullptr, &v,
					   sizeof(v), nullptr, 0);
	}
	static int get_int(const std::string &name, int *v)
	{
		size_t len = sizeof(*v);
		return kernel_sysctlbyname(curthread, name.c_str(), v, &len, nullptr, 0,
					   nullptr, 0);
	}
	static std::string get_string(const std::string &name)
	{
		char buf[256] = {};
		size_t len = sizeof(buf);
		int error = kernel_sysctlbyname(curthread, name.c_str(), buf, &len,
						nullptr, 0, nullptr, 0);
		return error ? "error " + std::to_string(error) : std::string(buf);
	}
	std::vector<int> level_freqs()
	{
		struct cf_level levels[CF_MAX_LEVELS];
		int count = CF_MAX_LEVELS;
		EXPECT_EQ(CPUFREQ_LEVELS(framework(), levels, &count), 0);
		std::vector<int> v;
		for (int i = 0; i < count; i++)
			v.push_back(levels[i].total_set.freq);
		return v;
	}
};

TEST_F(Cpufreq, OneFrameworkDeviceMergesTheDriversIntoLevels)
{
	ASSERT_NE(framework(), nullptr);
	EXPECT_EQ(devclass_get_count(cpufreq_dc), 1);
	EXPECT_EQ(level_freqs(), (std::vector<int>{2000, 1000, 500}));

	// The derived level: the fixed 1000 at 50%, its power scaled and the
	// relative latency added.
	struct cf_level levels[3];
	int count = 3;
	ASSERT_EQ(CPUFREQ_LEVELS(framework(), levels, &count), 0);
	EXPECT_EQ(levels[2].abs_set.freq, 1000);
	EXPECT_EQ(levels[2].total_set.power, 5);
	EXPECT_EQ(levels[2].total_set.lat, 130);
	EXPECT_EQ(levels[2].total_set.dev, nullptr);
	ASSERT_EQ(levels[2].rel_count, 1);
	EXPECT_EQ(levels[2].rel_set[0].freq, 5000);
	ASSERT_EQ(levels[0].rel_count, 1); // the 100% setting
	EXPECT_EQ(levels[0].rel_set[0].freq, 10000);

	// Too small an array: E2BIG and the count needed.
	count = 2;
	EXPECT_EQ(CPUFREQ_LEVELS(framework(), levels, &count), E2BIG);
	EXPECT_EQ(count, 3);
	EXPECT_EQ(CPUFREQ_LEVELS(framework(), nullptr, &count), EINVAL);

	EXPECT_EQ(get_string(cpu_node("freq_levels")), "2000/20 1000/10 500/5");
	EXPECT_EQ(set_int("debug.cpufreq.lowest", 800), 0);
	EXPECT_EQ(get_string(cpu_node("freq_levels")), "2000/20 1000/10");
	std::string fixnode = "dev.tfixfreq." + std::to_string(device_get_unit(fix)) +
			      ".freq_settings";
	std::string relnode = "dev.trelfreq." + std::to_string(device_get_unit(rel)) +
			      ".freq_settings";
	EXPECT_EQ(get_string(fixnode), "2000/20 1000/10");
	EXPECT_EQ(get_string(relnode), "10000/-1 5000/-1");
}

TEST_F(Cpufreq, FreqNodeReadsAndSelectsLevels)
{
	int freq = 0;
	ASSERT_EQ(get_int(cpu_node("freq"), &freq), 0);
	EXPECT_EQ(freq, 2000); // what the fixed driver reports
	struct Case {
		int write;
		int error;
		int now;
		std::vector<std::string> drivers;
	} cases[] = {
	    {1010, 0, 1000, {"fix 1000", "rel 10000"}},
	    {1030, EINVAL, 1000, {}},
	    // The same frequency: closer than 25 MHz.
	    {1024, 0, 1000, {}},
	    {1025, EINVAL, 1000, {}},
	    {976, 0, 1000, {}},
	    {975, EINVAL, 1000, {}},
	    {500, 0, 500, {"fix 1000", "rel 5000"}},
	    {510, 0, 500, {}}, // the same level: no driver is called
	    {1990, 0, 2000, {"fix 2000", "rel 10000"}},
	};
	for (const Case &c : cases) {
		calls.clear();
		EXPECT_EQ(set_int(cpu_node("freq"), c.write), c.error) << c.write;
		ASSERT_EQ(get_int(cpu_node("freq"), &freq), 0);
		EXPECT_EQ(freq, c.now) << c.write;
		EXPECT_EQ(calls, c.drivers) << c.write;
	}
}

TEST_F(Cpufreq, HigherPriorityRequestsSaveTheLevelTheyReplace)
{
	struct cf_level levels[3], cur;
	int count = 3;
	ASSERT_EQ(CPUFREQ_LEVELS(framework(), levels, &count), 0);
	ASSERT_EQ(CPUFREQ_GET(framework(), &cur), 0);
	EXPECT_EQ(cur.total_set.freq, 2000);

	// Priority 100 over the current 0: 2000 is saved.
	ASSERT_EQ(CPUFREQ_SET(framework(), &levels[1], CPUFREQ_PRIO_USER), 0);
	ASSERT_EQ(CPUFREQ_GET(framework(), &cur), 0);
	EXPECT_EQ(cur.total_set.freq, 1000);
	// Lower priorities are refused now.
	EXPECT_EQ(CPUFREQ_SET(framework(), &levels[0], 50), EPERM);
	// Below the limit: refused.
	set_int("debug.cpufreq.lowest", 800);
	EXPECT_EQ(CPUFREQ_SET(framework(), &levels[2], CPUFREQ_PRIO_USER), EINVAL);
	set_int("debug.cpufreq.lowest", 0);

	// A null level restores the saved one; the current level is then
	// found again from the drivers.
	calls.clear();
	ASSERT_EQ(CPUFREQ_SET(framework(), nullptr, CPUFREQ_PRIO_USER), 0);
	EXPECT_EQ(calls, (std::vector<std::string>{"fix 2000", "rel 10000"}));
	ASSERT_EQ(CPUFREQ_GET(framework(), &cur), 0);
	EXPECT_EQ(cur.total_set.freq, 2000);
	// Priority 0 again: a lower request is accepted.
	EXPECT_EQ(CPUFREQ_SET(framework(), &levels[2], 0), 0);
	EXPECT_EQ(CPUFREQ_SET(framework(), nullptr, CPUFREQ_PRIO_USER), ENXIO);
}

// A level at the limit itself is kept and may be set.
TEST_F(Cpufreq, TheLowestLimitIsInclusive)
{
	struct cf_level levels[3];
	int count = 3;
	ASSERT_EQ(CPUFREQ_LEVELS(framework(), levels, &count), 0);
	ASSERT_EQ(set_int("debug.cpufreq.lowest", 500), 0);
	EXPECT_EQ(get_string(cpu_node("freq_levels")), "2000/20 1000/10 500/5");
	EXPECT_EQ(CPUFREQ_SET(framework(), &levels[2], CPUFREQ_PRIO_USER), 0);
	ASSERT_EQ(set_int("debug.cpufreq.lowest", 501), 0);
	EXPECT_EQ(get_string(cpu_node("freq_levels")), "2000/20 1000/10");
	EXPECT_EQ(set_int("debug.cpufreq.lowest", 0), 0);
}

// A level whose driver has gone away since it was listed cannot be set:
// the drivers before it in the level have been told, the one that is gone
// and those after it are not.
TEST_F(Cpufreq, ALevelOfADetachedDriverIsRefused)
{
	struct Case {
		const char *gone;
		std::vector<std::string> told;
	} cases[] = {
	    {"tfixfreq", {}},
	    {"trelfreq", {"fix 1000"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.gone);
		TearDown();
		SetUp();
		struct cf_level levels[3];
		int count = 3;
		ASSERT_EQ(CPUFREQ_LEVELS(framework(), levels, &count), 0);
		ASSERT_EQ(levels[1].total_set.freq, 1000);
		ASSERT_EQ(levels[1].rel_count, 1);
		ASSERT_EQ(device_detach(std::string(c.gone) == "tfixfreq" ? fix : rel), 0);
		calls.clear();
		EXPECT_EQ(CPUFREQ_SET(framework(), &levels[1], CPUFREQ_PRIO_USER), ENXIO);
		EXPECT_EQ(calls, c.told);
	}
}

// The level a higher-priority request replaces must be saved; without
// memory for it the request fails after the drivers were told, and says so.
TEST_F(Cpufreq, NoMemoryToSaveTheReplacedLevel)
{
	struct cf_level levels[3], cur;
	int count = 3;
	ASSERT_EQ(CPUFREQ_LEVELS(framework(), levels, &count), 0);
	ASSERT_EQ(CPUFREQ_SET(framework(), &levels[0], 0), 0);
	calls.clear();
	fake::console.clear();
	fake::malloc_budget = 0;
	int error = CPUFREQ_SET(framework(), &levels[1], CPUFREQ_PRIO_USER);
	fake::malloc_budget = -1;
	EXPECT_EQ(error, ENOMEM);
	EXPECT_EQ(calls, (std::vector<std::string>{"fix 1000", "rel 10000"}));
	EXPECT_NE(fake::console.find("trelfreq0: set freq failed, err 12\n"), std::string::npos);
	// The old level stays current, with its priority.
	ASSERT_EQ(CPUFREQ_GET(framework(), &cur), 0);
	EXPECT_EQ(cur.total_set.freq, 2000);
	EXPECT_EQ(CPUFREQ_SET(framework(), &levels[2], 0), 0);
}

// Reading "freq" only reads: it sets no level and takes no priority, so a
// priority-0 request still passes; without memory the read fails.
TEST_F(Cpufreq, ReadingFreqChangesNothing)
{
	int freq = 0;
	calls.clear();
	ASSERT_EQ(get_int(cpu_node("freq"), &freq), 0);
	EXPECT_EQ(freq, 2000);
	EXPECT_TRUE(calls.empty());
	struct cf_level levels[3];
	int count = 3;
	ASSERT_EQ(CPUFREQ_LEVELS(framework(), levels, &count), 0);
	EXPECT_EQ(CPUFREQ_SET(framework(), &levels[1], 0), 0);
	EXPECT_EQ(CPUFREQ_SET(framework(), &levels[2], 0), 0);
	fake::malloc_budget = 1; // the name's lookup, not the handler's levels
	int error = get_int(cpu_node("freq"), &freq);
	fake::malloc_budget = -1;
	EXPECT_EQ(error, ENOMEM);
}

// With debug.cpufreq.verbose set, building the levels and changing them
// tell each step; the lines are typed from the framework's description.
TEST_F(Cpufreq, VerboseStepsAreTold)
{
	struct cf_level levels[3], cur;
	int count = 3;
	ASSERT_EQ(CPUFREQ_LEVELS(framework(), levels, &count), 0);
	ASSERT_EQ(count, 3);
	ASSERT_EQ(set_int("debug.cpufreq.verbose", 1), 0);
	struct Step {
		const char *what;
		std::function<void()> act;
		std::vector<const char *> lines;
	} steps[] = {
	    {"levels",
	     [&] {
		     count = 3;
		     EXPECT_EQ(CPUFREQ_LEVELS(framework(), levels, &count), 0);
	     },
	     {"cpufreq: adding abs setting 2000 at head\n",
	      "cpufreq: adding abs setting 1000 after 2000\n",
	      "cpufreq: skipping info-only driver tinfofreq0\n",
	      "cpufreq: adding 2 relative settings\n",
	      "cpufreq: expand set added rel setting 100% to 1000 level\n",
	      "cpufreq: dup set considering derived setting 500\n",
	      "cpufreq: removed last relative driver: trelfreq0\n",
	      "cpufreq: dup done, inserting new level 500 after 1000\n",
	      "cpufreq: expand set added rel setting 50% to 500 level\n",
	      "cpufreq: expand set added rel setting 100% to 2000 level\n",
	      "cpufreq: dup set considering derived setting 1000\n",
	      "cpufreq: removed last relative driver: trelfreq0\n",
	      "cpufreq: dup set rejecting 1000 (dupe)\n",
	      "cpufreq: dup set freeing new level 1000 (not optimal)\n"}},
	    {"first set, priority 0",
	     [&] { EXPECT_EQ(CPUFREQ_SET(framework(), &levels[0], 0), 0); },
	     {"cpufreq: setting abs freq 2000 on tfixfreq0 (cpu 0)\n",
	      "cpufreq: setting rel freq 10000 on trelfreq0 (cpu 0)\n"}},
	    {"known level",
	     [&] { EXPECT_EQ(CPUFREQ_GET(framework(), &cur), 0); },
	     {"cpufreq: get returning known freq 2000\n"}},
	    {"same level again",
	     [&] { EXPECT_EQ(CPUFREQ_SET(framework(), &levels[0], 0), 0); },
	     {"cpufreq: skipping freq 2000, same as current level 2000\n"}},
	    {"higher priority",
	     [&] { EXPECT_EQ(CPUFREQ_SET(framework(), &levels[1], CPUFREQ_PRIO_USER), 0); },
	     {"cpufreq: setting abs freq 1000 on tfixfreq0 (cpu 0)\n",
	      "cpufreq: setting rel freq 10000 on trelfreq0 (cpu 0)\n",
	      "cpufreq: saving level, freq 2000 prio 0\n"}},
	    {"lower priority",
	     [&] { EXPECT_EQ(CPUFREQ_SET(framework(), &levels[0], 50), EPERM); },
	     {"cpufreq: ignoring, curr prio 100 less than 50\n"}},
	    {"below the limit",
	     [&] {
		     set_int("debug.cpufreq.lowest", 800);
		     EXPECT_EQ(CPUFREQ_SET(framework(), &levels[2], CPUFREQ_PRIO_USER), EINVAL);
		     set_int("debug.cpufreq.lowest", 0);
	     },
	     {"cpufreq: rejecting freq 500, less than 800 limit\n"}},
	    {"restore",
	     [&] { EXPECT_EQ(CPUFREQ_SET(framework(), nullptr, CPUFREQ_PRIO_USER), 0); },
	     {"cpufreq: restoring saved level, freq 2000 prio 0\n",
	      "cpufreq: setting abs freq 2000 on tfixfreq0 (cpu 0)\n",
	      "cpufreq: setting rel freq 10000 on trelfreq0 (cpu 0)\n",
	      "cpufreq: resetting saved level\n"}},
	    {"nothing saved",
	     [&] { EXPECT_EQ(CPUFREQ_SET(framework(), nullptr, CPUFREQ_PRIO_USER), ENXIO); },
	     {"cpufreq: NULL level, no saved level\n"}},
	};
	for (const Step &st : steps) {
		SCOPED_TRACE(st.what);
		fake::console.clear();
		st.act();
		std::string want;
		for (const char *l : st.lines)
			want += l;
		EXPECT_EQ(fake::console, want);
	}
	set_int("debug.cpufreq.verbose", 0);
}

TEST_F(Cpufreq, TscTimecounterForbidsChanges)
{
	struct cf_level levels[3];
	int count = 3;
	ASSERT_EQ(CPUFREQ_LEVELS(framework(), levels, &count), 0);
	tc.tc_name = "TSC";
	fake::console.clear();
	EXPECT_EQ(CPUFREQ_SET(framework(), &levels[1], CPUFREQ_PRIO_USER), EBUSY);
	EXPECT_EQ(CPUFREQ_SET(framework(), nullptr, CPUFREQ_PRIO_USER), EBUSY);
	EXPECT_EQ(set_int(cpu_node("freq"), 1000), EBUSY);
	const std::string msg = "cpufreq: frequency change with timecounter TSC not "
				"allowed, see cpufreq(4)\n";
	size_t first = fake::console.find(msg);
	// Printed once for the whole run: by the first refusal of this
	// program, which is this case's first run (nothing else here uses a
	// TSC), and never again.
	static bool ran_before;
	if (!ran_before)
		EXPECT_NE(first, std::string::npos);
	else
		EXPECT_EQ(first, std::string::npos);
	ran_before = true;
	EXPECT_TRUE(first == std::string::npos ||
		    fake::console.find(msg, first + 1) == std::string::npos);
	EXPECT_TRUE(calls.empty());
}

// With only relative settings the measured clock rate (1 GHz here) is the
// fixed level; no driver can say what runs now, so the measurement does,
// and the framework device's own failing answer is passed over.
TEST_F(Cpufreq, WithoutFixedSettingsTheClockRateIsTheTopLevel)
{
	ASSERT_EQ(device_delete_child(cpu, fix), 0);
	EXPECT_EQ(level_freqs(), (std::vector<int>{1000, 500}));
	struct cf_level cur;
	ASSERT_EQ(CPUFREQ_GET(framework(), &cur), 0);
	EXPECT_EQ(cur.total_set.freq, 1000);
	EXPECT_EQ(get_string(cpu_node("freq_levels")), "1000/-1 500/-1");
	calls.clear();
	EXPECT_EQ(set_int(cpu_node("freq"), 500), 0);
	EXPECT_EQ(calls, (std::vector<std::string>{"rel 5000"}));
}

TEST_F(Cpufreq, UnregisterRemovesTheFrameworkWithTheLastDriver)
{
	ASSERT_EQ(cpufreq_unregister(rel), 0);
	EXPECT_NE(framework(), nullptr); // two frequency drivers still attached
	ASSERT_EQ(device_delete_child(cpu, rel), 0);
	ASSERT_EQ(device_delete_child(cpu, info), 0);
	ASSERT_EQ(cpufreq_unregister(fix), 0);
	EXPECT_EQ(framework(), nullptr);
	fake::console.clear();
	ASSERT_EQ(cpufreq_unregister(fix), 0);
	EXPECT_NE(fake::console.find("warning: cpufreq_unregister called with no "
				     "cpufreq device active"),
		  std::string::npos);
	// A new driver brings the framework back.
	ASSERT_EQ(cpufreq_register(fix), 0);
	EXPECT_NE(framework(), nullptr);
	EXPECT_EQ(level_freqs(), (std::vector<int>{2000, 1000}));
}

} // namespace
