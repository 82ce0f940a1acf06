// Boot-time parameters: defaults, tunables and the values sized from
// memory.

#include <gtest/gtest.h>

#include <string>

#include "fakes.h"
#include "kern_fixture.h"

#include "sys/kernel.h"

namespace {

class Param : public ::testing::Test {
protected:
	kfix::EnvBlock env;
	void SetUp() override { fake::reset(); }
	void TearDown() override { fake::reset(); }
};

TEST_F(Param, ClockRateAndSegmentSizes)
{
	env.load({});
	init_param1();
	EXPECT_EQ(hz, 1000);
	EXPECT_EQ(tick, 1000);
	EXPECT_EQ(maxswzone, 32 * 1024 * 1024);
	EXPECT_EQ(maxbcache, 70 * 1024 * 1024);
	EXPECT_EQ(maxtsiz, 128ul << 20);
	EXPECT_EQ(dfldsiz, 128ul << 20);
	EXPECT_EQ(maxdsiz, 1ul << 30);
	EXPECT_EQ(dflssiz, 8ul << 20);
	EXPECT_EQ(maxssiz, 64ul << 20);
	EXPECT_EQ(sgrowsiz, 128ul << 10);

	env.load({"kern.hz=100", "kern.maxdsiz=512m", "kern.sgrowsiz=bogus",
		  "kern.maxbcache=0x1000"});
	init_param1();
	EXPECT_EQ(hz, 100);
	EXPECT_EQ(tick, 10000);
	EXPECT_EQ(maxdsiz, 512ul << 20);
	EXPECT_EQ(sgrowsiz, 128ul << 10);
	EXPECT_EQ(maxbcache, 0x1000);
}

// Every size of init_param1 follows its own tunable.
TEST_F(Param, EachSegmentAndCacheSizeFollowsItsTunable)
{
	env.load({"kern.maxswzone=0x100000", "kern.maxbcache=0x200000",
		  "kern.maxtsiz=0x300000", "kern.dfldsiz=0x400000",
		  "kern.maxdsiz=0x500000", "kern.dflssiz=0x600000",
		  "kern.maxssiz=0x700000", "kern.sgrowsiz=0x800000",
		  "kern.hz=250"});
	init_param1();
	EXPECT_EQ(maxswzone, 0x100000);
	EXPECT_EQ(maxbcache, 0x200000);
	EXPECT_EQ(maxtsiz, 0x300000ul);
	EXPECT_EQ(dfldsiz, 0x400000ul);
	EXPECT_EQ(maxdsiz, 0x500000ul);
	EXPECT_EQ(dflssiz, 0x600000ul);
	EXPECT_EQ(maxssiz, 0x700000ul);
	EXPECT_EQ(sgrowsiz, 0x800000ul);
	EXPECT_EQ(hz, 250);
	EXPECT_EQ(tick, 4000);
	// No swap zone at all is a size too.
	env.load({"kern.maxswzone=0", "kern.maxbcache=0"});
	init_param1();
	EXPECT_EQ(maxswzone, 0);
	EXPECT_EQ(maxbcache, 0);
}

// A rate the i8254 cannot divide down to (below 19 Hz), one that would
// fill the CPU with clock interrupts, or no number at all keeps the
// default, with a warning that names the tunable.
TEST_F(Param, UnusableClockRateKeepsTheDefault)
{
	for (const char *bad : {"0", "-100", "18", "10001", "100001", "500000", "4g", "abc"}) {
		env.load({std::string("kern.hz=") + bad});
		fake::console.clear();
		init_param1();
		EXPECT_EQ(hz, 1000) << bad;
		EXPECT_EQ(tick, 1000) << bad;
		EXPECT_NE(fake::console.find("WARNING: kern.hz="), std::string::npos)
		    << fake::console;
	}
	env.load({"kern.hz=10000"});
	init_param1();
	EXPECT_EQ(tick, 100);
	env.load({"kern.hz=19"});
	init_param1();
	EXPECT_EQ(hz, 19);
}

// Values that would wrap a size, divide by zero or take more memory than
// there is are refused and the default holds.
TEST_F(Param, OutOfRangeTunablesKeepTheDefault)
{
	struct {
		const char *tunable;
		const char *name;
	} cases[] = {
	    {"kern.ncallout=2147483647", "kern.ncallout"},
	    {"kern.ncallout=1g", "kern.ncallout"},
	    {"kern.ncallout=0", "kern.ncallout"},
	    {"kern.ncallout=-1", "kern.ncallout"},
	    {"kern.maxusers=-1", "kern.maxusers"},
	    {"kern.maxusers=2147483647", "kern.maxusers"},
	    {"kern.maxproc=0", "kern.maxproc"},
	    {"kern.maxfiles=-5", "kern.maxfiles"},
	    {"kern.maxfiles=1g", "kern.maxfiles"},
	    {"kern.nbuf=-1", "kern.nbuf"},
	    {"kern.nbuf=1g", "kern.nbuf"},
	    {"kern.lockable_mem_ratio=0", "kern.lockable_mem_ratio"},
	    {"kern.lockable_mem_ratio=x", "kern.lockable_mem_ratio"},
	};
	for (auto &c : cases) {
		env.load({c.tunable});
		fake::console.clear();
		init_param2(16384);
		EXPECT_EQ(maxusers, 16) << c.tunable;
		EXPECT_EQ(maxproc, 276) << c.tunable;
		EXPECT_EQ(maxfiles, 552) << c.tunable;
		EXPECT_EQ(ncallout, 844) << c.tunable;
		EXPECT_EQ(nbuf, 0) << c.tunable;
		EXPECT_EQ(lockable_mem_ratio, 3) << c.tunable;
		EXPECT_NE(fake::console.find(std::string("WARNING: ") + c.name),
			  std::string::npos) << c.tunable << ": " << fake::console;
	}
	// The callout table and its wheel may take an eighth of memory.
	const int room = 16384 * 4096 / 8 / (28 + 16);
	env.load({"kern.ncallout=" + std::to_string(room)});
	init_param2(16384);
	EXPECT_EQ(ncallout, room);
	env.load({"kern.ncallout=" + std::to_string(room + 1)});
	init_param2(16384);
	EXPECT_EQ(ncallout, 844);
	for (const char *bad : {"kern.maxtsiz=0", "kern.maxdsiz=4g", "kern.maxssiz=-1",
				"kern.maxswzone=-1", "kern.maxbcache=4g"}) {
		env.load({bad});
		fake::console.clear();
		init_param1();
		EXPECT_EQ(maxtsiz, 128ul << 20) << bad;
		EXPECT_EQ(maxdsiz, 1ul << 30) << bad;
		EXPECT_EQ(maxssiz, 64ul << 20) << bad;
		EXPECT_EQ(maxswzone, 32 * 1024 * 1024) << bad;
		EXPECT_EQ(maxbcache, 70 * 1024 * 1024) << bad;
		EXPECT_NE(fake::console.find("WARNING: kern.max"), std::string::npos) << bad;
	}
}

TEST_F(Param, LimitsFollowMemoryAndTunables)
{
	struct {
		long pages;
		std::vector<std::string> env;
		int maxusers, maxproc, maxfiles, maxprocperuid, ncallout;
	} cases[] = {
	    // Sized from 128 MB.
	    {32768, {"kern.maxusers=0"}, 64, 1044, 2088, 939, 3148},
	    // The default of 16 users fits 16 MB.
	    {4096, {}, 16, 276, 552, 248, 844},
	    // A tuned maxproc is capped by memory too.
	    {65536, {"kern.maxproc=100000"}, 16, 5461, 10922, 4914, 16399},
	    // Just above the cap, and just below it (left alone).
	    {65536, {"kern.maxproc=5500"}, 16, 5461, 10922, 4914, 16399},
	    {65536, {"kern.maxproc=5400"}, 16, 5400, 10800, 4860, 16216},
	    // Sizing from memory is clamped to 32..384 users.
	    {2048, {"kern.maxusers=0"}, 32, 170, 340, 153, 526},
	    {1 << 20, {"kern.maxusers=0"}, 384, 6164, 12328, 5547, 18508},
	    // Just inside the clamps, and a size the division rounds down.
	    {16000, {"kern.maxusers=0"}, 32, 532, 1064, 478, 1612},
	    {197120, {"kern.maxusers=0"}, 384, 6164, 12328, 5547, 18508},
	    {40880, {"kern.maxusers=0"}, 79, 1284, 2568, 1155, 3868},
	    {65536, {"kern.maxfiles=100", "kern.ncallout=200"}, 16, 276, 100, 248, 200},
	    // Too few files for init or callouts for the kernel's own: refused.
	    {65536, {"kern.maxfiles=50", "kern.ncallout=7"}, 16, 276, 552, 248, 844},
	};
	for (auto &c : cases) {
		env.load(c.env);
		init_param2(c.pages);
		EXPECT_EQ(maxusers, c.maxusers) << c.pages;
		EXPECT_EQ(maxproc, c.maxproc) << c.pages;
		EXPECT_EQ(maxfiles, c.maxfiles) << c.pages;
		EXPECT_EQ(maxprocperuid, c.maxprocperuid) << c.pages;
		EXPECT_EQ(maxfilesperproc, maxfiles) << c.pages;
		EXPECT_EQ(ncallout, c.ncallout) << c.pages;
		EXPECT_EQ(nbuf, 0);
		EXPECT_EQ(lockable_mem_ratio, 3);
	}
	env.load({"kern.nbuf=300", "kern.lockable_mem_ratio=4"});
	init_param2(4096);
	EXPECT_EQ(nbuf, 300);
	EXPECT_EQ(lockable_mem_ratio, 4);
}

TEST_F(Param, PipeMemoryHasAFloor)
{
	struct {
		long pages;
		const char *tunable;
		int want;
	} cases[] = {{2048, nullptr, 524288},
		     {40960, nullptr, 2048 * 4096},
		     {2560, nullptr, 524288},
		     {2580, nullptr, 129 * 4096},
		     {40960, "kern.ipc.maxpipekva=1m", 1 << 20},
		     // More than half the kernel map, or nothing: refused.
		     {2048, "kern.ipc.maxpipekva=5m", 524288},
		     {2048, "kern.ipc.maxpipekva=-1", 524288},
		     {40960, "kern.ipc.maxpipekva=4g", 2048 * 4096}};
	for (auto &c : cases) {
		if (c.tunable)
			env.load({c.tunable});
		else
			env.load({});
		init_param3(c.pages);
		EXPECT_EQ(maxpipekva, c.want) << c.pages;
	}
}

} // namespace
