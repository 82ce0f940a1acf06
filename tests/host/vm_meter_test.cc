// The counter record through sysctl: leaves add this CPU's copy, the
// threshold words are shared with their statistics leaves.

#include <gtest/gtest.h>

#include <cstring>

#include "fakes.h"
#include "kern_fixture.h"

#include "sys/pcpu.h"
#include "sys/sysctl.h"
#include "sys/vmmeter.h"

namespace {

// Runs each test against the live counter globals. SetUp saves them and TearDown writes them back,
// so a test may overwrite fields of cnt or of this CPU's copy without upsetting later tests.
class VmMeter : public ::testing::Test {
protected:
	struct vmmeter saved_cnt, saved_pcpu;
	void SetUp() override
	{
		fake::reset();
		kfix::enter();
		kfix::sysctl_tree();
		saved_cnt = cnt;
		// The per-CPU record is separate storage from the global cnt, and the tests write to both,
		// so both are saved.
		saved_pcpu = *PCPU_PTR(cnt);
	}
	void TearDown() override
	{
		cnt = saved_cnt;
		*PCPU_PTR(cnt) = saved_pcpu;
		kfix::leave();
		fake::reset();
	}
	static u_int get(const char *name)
	{
		// If the call fails, the expectations below do not stop the test; this pattern is then
		// returned and the caller's comparison fails as well, where a zero might have matched.
		u_int v = 0xdeadbeef;
		size_t len = sizeof(v);
		EXPECT_EQ(kernel_sysctlbyname(&kfix::thread(), name, &v, &len, nullptr, 0,
					      nullptr, 0),
			  0)
		    << name;
		EXPECT_EQ(len, sizeof(v));
		return v;
	}
};

TEST_F(VmMeter, LeavesAddThisCpusCopy)
{
	struct {
		const char *name;
		u_int *global, *mine;
	} cases[] = {
	    {"vm.stats.vm.v_free_count", &cnt.v_free_count, &PCPU_PTR(cnt)->v_free_count},
	    {"vm.stats.sys.v_swtch", &cnt.v_swtch, &PCPU_PTR(cnt)->v_swtch},
	    {"vm.stats.sys.v_soft", &cnt.v_soft, &PCPU_PTR(cnt)->v_soft},
	    {"vm.stats.vm.v_vm_faults", &cnt.v_vm_faults, &PCPU_PTR(cnt)->v_vm_faults},
	    {"vm.stats.vm.v_interrupt_free_min", &cnt.v_interrupt_free_min,
	     &PCPU_PTR(cnt)->v_interrupt_free_min},
	    {"vm.stats.vm.v_kthreadpages", &cnt.v_kthreadpages,
	     &PCPU_PTR(cnt)->v_kthreadpages},
	};
	// The two parts differ so that a wrong sum shows: the global alone would read 1000, this CPU's
	// copy alone 23.
	for (auto &c : cases) {
		*c.global = 1000;
		*c.mine = 23;
		EXPECT_EQ(get(c.name), 1023u) << c.name;
	}
	// The severe level is only a threshold leaf.
	size_t len = 4;
	u_int v;
	EXPECT_EQ(kernel_sysctlbyname(&kfix::thread(), "vm.stats.vm.v_free_severe", &v,
				      &len, nullptr, 0, nullptr, 0),
		  ENOENT);
	cnt.v_free_severe = 9;
	EXPECT_EQ(get("vm.v_free_severe"), 9u);
}

TEST_F(VmMeter, ThresholdWriteSeenByStatsLeaf)
{
	// The statistics leaf adds this copy to the global word, so a leftover 5 here would make the
	// last read 326 instead of 321.
	PCPU_PTR(cnt)->v_free_min = 0;
	u_int nv = 321;
	EXPECT_EQ(kernel_sysctlbyname(&kfix::thread(), "vm.v_free_min", nullptr, nullptr,
				      &nv, sizeof(nv), nullptr, 0),
		  0);
	EXPECT_EQ(cnt.v_free_min, 321u);
	EXPECT_EQ(get("vm.stats.vm.v_free_min"), 321u);
	// Counter leaves refuse writes.
	EXPECT_NE(kernel_sysctlbyname(&kfix::thread(), "vm.stats.vm.v_free_count",
				      nullptr, nullptr, &nv, sizeof(nv), nullptr, 0),
		  0);
}

// Start-up values of the memory system's integer tunables, typed again from
// their descriptions.
TEST_F(VmMeter, TunableDefaults)
{
	struct {
		const char *name;
		int value;
	} cases[] = {
	    {"vm.msync_flush_flags", 1},
	    {"vm.old_msync", 0},
	    {"vm.old_contigmalloc", 0},
	    {"vm.boot_pages", 48},
	    {"vm.idlezero_maxrun", 16},
	    {"debug.mpsafevm", 1},
	    {"debug.nosleepwithlocks", 0},
	};
	// Nothing here sets the tunables first, so a test that changes one must restore it.
	for (auto &c : cases)
		EXPECT_EQ((int)get(c.name), c.value) << c.name;
}

} // namespace
