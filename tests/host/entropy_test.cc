// The entropy device: Yarrow's output blocks and leftovers, the generator
// gate, the fast and slow reseed thresholds, the clamped nodes, the device
// nodes over the software back-end, and the choice of the VIA hardware
// back-end from CPUID (faked) with read_random following it.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "fake_cpuid.h"

#include "dev/random/randomdev.h"
#include "dev/random/randomdev_soft.h"
#include "dev/random/yarrow.h"
#include "sys/errno.h"
#include "sys/filio.h"
#include "sys/libkern.h"
#include "sys/poll.h"
#include "sys/random.h"
#include "sys/sysctl.h"
#include "sys/uio.h"
#include "sys/vnode.h"

extern "C" {
extern struct mtx arc4_mtx;
void arc4_init(const void *dummy);
}

namespace {

random_reap_t *yarrow_reap;
random_read_t *yarrow_read;

class Entropy : public ::testing::Test {
protected:
	void SetUp() override
	{
		busfix::enter();
		if (!mtx_initialized(&arc4_mtx))
			arc4_init(nullptr);
		static bool loaded;
		if (!loaded) {
			fake::cpuid_table.clear();
			host_cpu_class = 0;
			ASSERT_EQ(random_modevent(nullptr, MOD_LOAD, nullptr), 0);
			yarrow_reap = reap_func;
			yarrow_read = read_func;
			loaded = true;
		}
		// Other suites leave the fallback in place; the software
		// back-end's hooks come back for each case here.
		random_yarrow_init_harvester(yarrow_reap, yarrow_read);
		random_harvest_drain();
		random_yarrow_init_alg(nullptr, nullptr);
		random_systat.seeded = 1;
	}
	void TearDown() override
	{
		random_yarrow_deinit_harvester();
		kfix::leave();
	}
	static int set_int(const char *name, int v)
	{
		return kernel_sysctlbyname(curthread, name, nullptr, nullptr, &v,
					   sizeof(v), nullptr, 0);
	}
	static int get_int(const char *name)
	{
		int v = -12345;
		size_t len = sizeof(v);
		EXPECT_EQ(kernel_sysctlbyname(curthread, name, &v, &len, nullptr, 0,
					      nullptr, 0),
			  0)
		    << name;
		return v;
	}
	static int dev_io(const char *name, void *buf, int len, enum uio_rw rw,
			  int ioflag, int *done)
	{
		struct cdev *dev = devfs_find(name);
		if (dev == nullptr)
			return -1;
		struct iovec iov = {buf, (size_t)len};
		struct uio uio = {&iov, 1, 0, len, UIO_SYSSPACE, rw, curthread};
		int error = rw == UIO_READ ? dev->si_devsw->d_read(dev, &uio, ioflag)
					   : dev->si_devsw->d_write(dev, &uio, ioflag);
		*done = len - uio.uio_resid;
		return error;
	}
	static struct harvest event(enum esource src, u_int bits, u_int frac = 0)
	{
		struct harvest h = {};
		h.somecounter = 0x1234;
		memset(h.entropy, 0x5a, sizeof(h.entropy));
		h.size = HARVESTSIZE;
		h.bits = bits;
		h.frac = frac;
		h.source = src;
		return h;
	}
};

TEST_F(Entropy, ShortReadsTakeTheRestOfABlockBeforeANewOne)
{
	u_char a[10], b[10], c[20], d[32];
	// read_random reaches Yarrow while the software back-end is loaded.
	EXPECT_EQ(read_random(a, 10), 10);
	u_int64_t after_first = random_state.counter[0];
	EXPECT_EQ(read_random(b, 10), 10);
	EXPECT_EQ(read_random(c, 20), 12); // what the block has left
	EXPECT_EQ(random_state.counter[0], after_first);
	EXPECT_EQ(random_yarrow_read(d, 5), 5); // a new block
	EXPECT_EQ(random_state.counter[0], after_first + 1);
	EXPECT_NE(memcmp(a, d, 5), 0);

	// Whole blocks: one counter step and one output block per 32 bytes.
	u_int blocks = random_state.outputblocks;
	u_char big[64];
	EXPECT_EQ(random_yarrow_read(big, 64), 64);
	EXPECT_EQ(random_state.counter[0], after_first + 3);
	EXPECT_EQ(random_state.outputblocks, blocks + 2);
	EXPECT_NE(memcmp(big, big + 32, 32), 0);
	// A leftover is forgotten after a long read.
	EXPECT_EQ(random_yarrow_read(a, 10), 10);
	EXPECT_EQ(random_state.counter[0], after_first + 4);

	// The device asks again until it has all it was asked for.
	u_char dev[20];
	int done = 0;
	EXPECT_EQ(random_yarrow_read(a, 10), 10); // a 22-byte leftover
	EXPECT_EQ(dev_io("random", dev, 20, UIO_READ, 0, &done), 0);
	EXPECT_EQ(done, 20);
	EXPECT_EQ(dev_io("random", big, 64, UIO_READ, 0, &done), 0);
	EXPECT_EQ(done, 64);
}

TEST_F(Entropy, TheTenthBlockGatesTheGenerator)
{
	u_char buf[32];
	ASSERT_EQ(random_yarrow_read(buf, 32), 32); // the first read gates first
	EXPECT_EQ(random_state.outputblocks, 1u);
	keyInstance before = random_state.key.key;
	for (int i = 2; i <= 9; i++) {
		ASSERT_EQ(random_yarrow_read(buf, 32), 32);
		EXPECT_EQ(random_state.outputblocks, (u_int)i);
	}
	EXPECT_EQ(memcmp(&before, &random_state.key.key, sizeof(before)), 0);
	u_int64_t c = random_state.counter[0];
	ASSERT_EQ(random_yarrow_read(buf, 32), 32);
	EXPECT_EQ(random_state.outputblocks, 0u);
	EXPECT_EQ(random_state.counter[0], c + 2); // the block and the gate
	EXPECT_NE(memcmp(&before, &random_state.key.key, sizeof(before)), 0);
}

TEST_F(Entropy, PoolsReseedPastTheirThresholds)
{
	auto &fast = random_state.pool[FAST].source;
	auto &slow = random_state.pool[SLOW].source;
	struct Step {
		enum esource src;
		u_int bits, frac;
		bool reseeds;
		u_int fast_net, slow_net, slow_kbd;
	} steps[] = {
	    // Samples alternate between the pools, fast first.
	    {RANDOM_NET, 100, 512, false, 100, 0, 0},
	    {RANDOM_NET, 200, 0, false, 100, 200, 0},
	    // 100 + 92 + the two halves' bit: 193 > 192, a fast reseed.
	    {RANDOM_NET, 92, 512, true, 0, 200, 0},
	    {RANDOM_NET, 57, 0, false, 0, 257, 0},     // one slow source over
	    {RANDOM_KEYBOARD, 10, 0, false, 0, 257, 0}, // to the fast pool
	    {RANDOM_KEYBOARD, 257, 0, true, 0, 0, 0},  // two over: slow reseed
	};
	int n = 0;
	for (const Step &s : steps) {
		random_systat.seeded = 0; // a reseed sets it again
		u_int64_t counter = random_state.counter[0];
		struct harvest h = event(s.src, s.bits, s.frac);
		random_process_event(&h);
		EXPECT_EQ(random_systat.seeded, s.reseeds ? 1 : 0) << "step " << n;
		EXPECT_EQ(random_state.counter[0] != counter, s.reseeds) << "step " << n;
		EXPECT_EQ(fast[RANDOM_NET].bits, s.fast_net) << "step " << n;
		EXPECT_EQ(slow[RANDOM_NET].bits, s.slow_net) << "step " << n;
		EXPECT_EQ(slow[RANDOM_KEYBOARD].bits, s.slow_kbd) << "step " << n;
		n++;
	}
	EXPECT_EQ(fast[RANDOM_NET].frac, 0u);
	EXPECT_EQ(fast[RANDOM_KEYBOARD].bits, 0u); // a slow reseed clears both
	random_systat.seeded = 1;
}

// A source passes its threshold only when its bits exceed it, and its
// fractional bits carry into whole bits without being counted twice.
TEST_F(Entropy, ThresholdIsExceededNotReachedAndFractionsCarryOnce)
{
	auto &fast = random_state.pool[FAST].source;
	random_systat.seeded = 0;
	random_state.which = FAST;
	struct harvest h = event(RANDOM_NET, 192);
	random_process_event(&h);
	EXPECT_EQ(random_systat.seeded, 0);   // 192 is not over 192
	EXPECT_EQ(fast[RANDOM_NET].bits, 192u);
	random_state.which = FAST;
	h = event(RANDOM_NET, 1);
	random_process_event(&h);
	EXPECT_EQ(random_systat.seeded, 1);
	EXPECT_EQ(fast[RANDOM_NET].bits, 0u);
	// Three times 700/1024 of a bit: 2 bits and 52/1024.
	for (int i = 0; i < 3; i++) {
		random_state.which = FAST;
		h = event(RANDOM_MOUSE, 0, 700);
		random_process_event(&h);
	}
	EXPECT_EQ(fast[RANDOM_MOUSE].bits, 2u);
	EXPECT_EQ(fast[RANDOM_MOUSE].frac, 52u);
}

// What a reseed's key depends on: the samples' time stamps, the slow
// pool (for a slow reseed) and the key it replaces. Each variant starts
// from one saved state and differs in one of these; the first output
// block after the reseed differs with it.
TEST_F(Entropy, ReseedKeyDependsOnStampsSlowPoolAndOldKey)
{
	u_char out[32];
	ASSERT_EQ(random_yarrow_read(out, 32), 32);   // past the first gate
	const struct random_state saved = random_state;
	auto after = [&](auto &&change) {
		random_state = saved;
		change();
		random_yarrow_reseed();
		u_char b[32];
		EXPECT_EQ(random_yarrow_read(b, 32), 32);
		return std::string((const char *)b, 32);
	};
	auto sample = [](int pool, u_int64_t stamp) {
		struct harvest h = event(RANDOM_INTERRUPT, 1);
		h.somecounter = stamp;
		random_state.which = pool;
		random_process_event(&h);
	};
	std::string base = after([&] { sample(FAST, 1); });
	EXPECT_NE(after([&] { sample(FAST, 2); }), base);   // the time stamp
	EXPECT_NE(after([&] {
		sample(FAST, 1);
		sample(SLOW, 7);
	}), base);                                          // the slow pool
	EXPECT_NE(after([&] {
		sample(FAST, 1);
		u_char burn[32];
		for (int i = 0; i < 10; i++)   // ten blocks: a gate, a new key
			random_yarrow_read(burn, 32);
	}), base);                                          // the old key
	EXPECT_EQ(after([&] { sample(FAST, 1); }), base);   // and nothing else
	random_state = saved;
}

TEST_F(Entropy, NodesKeepTheirValuesInRange)
{
	// Each case alone: the value written and the one kept.
	struct Case {
		const char *name;
		int write, kept;
	} cases[] = {
	    {"kern.random.yarrow.bins", 100, 16},
	    {"kern.random.yarrow.bins", 1, 2},
	    {"kern.random.yarrow.gengateinterval", 3, 4},
	    {"kern.random.yarrow.gengateinterval", 20, 20},
	    {"kern.random.yarrow.fastthresh", 1000, 256},
	    {"kern.random.yarrow.slowthresh", 10, 64},
	    {"kern.random.yarrow.slowoverthresh", 9, 5},
	    {"kern.random.sys.seeded", 5, 1},
	    {"kern.random.sys.harvest.swi", 7, 1},
	    {"kern.random.sys.harvest.ethernet", 0, 0},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(set_int(c.name, c.write), 0) << c.name;
		EXPECT_EQ(get_int(c.name), c.kept) << c.name << " = " << c.write;
	}
	EXPECT_EQ(random_state.bins, 2u);
	EXPECT_EQ(random_systat.seeded, 1);
	EXPECT_EQ(harvest.swi, 1);
	harvest.swi = 0;
	harvest.ethernet = 1;
	EXPECT_EQ(get_int("kern.random.sys.harvest.interrupt"), 1);
	EXPECT_EQ(get_int("kern.random.sys.harvest.point_to_point"), 1);
}

TEST_F(Entropy, UnseededDeviceRefusesNonBlockingReadsUntilReseeded)
{
	struct cdev *dev = devfs_find("random");
	ASSERT_NE(dev, nullptr);
	// "urandom" is an alias of the same device.
	struct cdev *alias = devfs_find("urandom");
	ASSERT_NE(alias, nullptr);
	EXPECT_TRUE(alias->si_flags & SI_ALIAS);
	EXPECT_EQ(alias->si_parent, dev);
	EXPECT_EQ(dev->si_mode, 0666);
	EXPECT_EQ(dev->si_devsw->d_poll(dev, POLLIN | POLLRDNORM, curthread),
		  POLLIN | POLLRDNORM);
	int v = 1;
	EXPECT_EQ(dev->si_devsw->d_ioctl(dev, FIONBIO, (caddr_t)&v, 0, curthread), 0);
	EXPECT_EQ(dev->si_devsw->d_ioctl(dev, FIOASYNC, (caddr_t)&v, 0, curthread), 0);
	EXPECT_EQ(dev->si_devsw->d_ioctl(dev, FIONREAD, (caddr_t)&v, 0, curthread),
		  ENOTTY);

	ASSERT_EQ(set_int("kern.random.sys.seeded", 0), 0);
	u_char buf[16];
	int done = -1;
	EXPECT_EQ(dev_io("random", buf, 16, UIO_READ, IO_NDELAY, &done), EWOULDBLOCK);
	EXPECT_EQ(done, 0);
	EXPECT_EQ(dev->si_devsw->d_poll(dev, POLLIN, curthread), 0);

	// Written data becomes samples of source 0 with no credit; mixing
	// them in changes the pool but not its estimate.
	SHA256_CTX before = random_state.pool[FAST].hash;
	u_char data[40];
	memset(data, 0x77, sizeof(data));
	EXPECT_EQ(dev_io("random", data, 40, UIO_WRITE, 0, &done), 0);
	EXPECT_EQ(done, 40);
	random_harvest_drain();
	EXPECT_NE(memcmp(&before, &random_state.pool[FAST].hash, sizeof(before)), 0);
	EXPECT_EQ(random_state.pool[FAST].source[RANDOM_WRITE].bits, 0u);

	// A reseed opens it again.
	random_yarrow_reseed();
	EXPECT_EQ(random_systat.seeded, 1);
	EXPECT_EQ(dev_io("random", buf, 16, UIO_READ, IO_NDELAY, &done), 0);
	EXPECT_EQ(done, 16);
}

TEST_F(Entropy, HarvestedSamplesReachThePoolsThroughTheQueues)
{
	SHA256_CTX before = random_state.pool[FAST].hash;
	u_int sample = 0xabcdef;
	random_harvest(&sample, sizeof(sample), 1, 0, RANDOM_KEYBOARD);
	random_harvest(&sample, sizeof(sample), 3, 0, RANDOM_NET);
	// Nothing is mixed in until the thread's pass.
	EXPECT_EQ(memcmp(&before, &random_state.pool[FAST].hash, sizeof(before)), 0);
	random_harvest_drain();
	EXPECT_EQ(random_state.pool[FAST].source[RANDOM_KEYBOARD].bits, 1u);
	EXPECT_EQ(random_state.pool[SLOW].source[RANDOM_NET].bits, 3u);
	// A source's queue holds 256 records; the rest are dropped.
	for (int i = 0; i < 300; i++)
		random_harvest(&sample, sizeof(sample), 1, 0, RANDOM_MOUSE);
	random_harvest_drain();
	EXPECT_EQ(random_state.pool[FAST].source[RANDOM_MOUSE].bits +
		      random_state.pool[SLOW].source[RANDOM_MOUSE].bits,
		  256u);
}

// CPUID leaves of a processor with the VIA generator, and what spoils
// each condition.
struct CpuCase {
	const char *what;
	int cpuclass;
	u_int stepping, centaur_max, edx;
	bool hardware;
};
const CpuCase cpu_cases[] = {
    {"VIA with the generator enabled", 3, 3, 0xc0000001, 0x0c, true},
    {"a 486", 2, 3, 0xc0000001, 0x0c, false},
    {"stepping 2", 3, 2, 0xc0000001, 0x0c, false},
    {"more Centaur leaves", 3, 3, 0xc0000002, 0x0c, false},
    {"no Centaur leaves", 3, 3, 0, 0x0c, false},
    {"generator present, not enabled", 3, 3, 0xc0000001, 0x04, false},
};

void load_cpu(const CpuCase &c)
{
	fake::cpuid_table.clear();
	host_cpu_class = c.cpuclass;
	fake::cpuid_table[1] = {{0x690 | c.stepping, 0, 0, 0}};
	fake::cpuid_table[0xc0000000] = {{c.centaur_max, 0, 0, 0}};
	fake::cpuid_table[0xc0000001] = {{0, 0, 0, c.edx}};
}

TEST_F(Entropy, BackEndFollowsTheProcessor)
{
	for (const CpuCase &c : cpu_cases) {
		load_cpu(c);
		struct random_adaptor a;
		random_ident_hardware(&a);
		EXPECT_STREQ(a.ident, c.hardware ? "Hardware, VIA Nehemiah"
						 : "Software, Yarrow")
		    << c.what;
		EXPECT_EQ(a.seeded, 1);
	}
	fake::cpuid_table.clear();
	host_cpu_class = 0;
}

// With the hardware back-end the kernel's reads come from the hardware
// (not from random()): the fake AES unit XORs with the key, so every
// 16 bytes delivered are the key, the first 16 bytes the store gave.
TEST_F(Entropy, ReadRandomUsesTheHardwareBackEnd)
{
	load_cpu(cpu_cases[0]);
	struct random_adaptor a;
	random_ident_hardware(&a);
	ASSERT_STREQ(a.ident, "Hardware, VIA Nehemiah");
	a.init();
	fake::rng_next = 0;
	fake::rng_failures = 3; // failed stores deliver nothing
	u_char buf[300];
	EXPECT_EQ(read_random(buf, 32), 32);
	for (int i = 0; i < 32; i++)
		EXPECT_EQ(buf[i], i % 16) << i;
	EXPECT_EQ(fake::rng_next, (u_char)(16 + 16 + 256));
	EXPECT_EQ(read_random(buf, 300), 256); // one block per call
	EXPECT_EQ(a.read(buf, 300), 256);

	// The ARC4 stir reads through it too.
	u_char before = fake::rng_next;
	arc4rand(nullptr, 0, 1);
	EXPECT_EQ(fake::rng_next, (u_char)(before + 16 + 16 + 256));

	// Samples have nowhere to go.
	EXPECT_EQ(reap_func, nullptr);
	a.deinit();
	fake::cpuid_table.clear();
	host_cpu_class = 0;
}

} // namespace
