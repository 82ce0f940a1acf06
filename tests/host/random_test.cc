// The kernel's cheap generators: the linear congruential one (step,
// seeding, the ranges of randlog2 and randval) and the ARC4 stream (when
// it stirs, what a stir does with the entropy it gets, and its bytes for a
// known key, worked out by hand from the algorithm), plus read_random's
// fallback before an entropy back-end registers.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fake_threads.h"
#include "fake_time.h"
#include "fakes.h"

#include "sys/libkern.h"
#include "sys/random.h"
#include "sys/systm.h"

extern "C" {
extern u_int8_t arc4_i, arc4_j;
extern u_int arc4_numruns;
extern int32_t arc4_t_reseed;
extern u_int8_t arc4_sbox[256];
void arc4_init(const void *dummy);
}

namespace {

constexpr u_int32_t LCG_MUL = 797259821U;

// The multiplicative inverse of the step's factor, to set up a state that
// the next step turns into a chosen one.
u_int32_t inverse(u_int32_t a)
{
	u_int32_t x = 1;
	for (int i = 0; i < 5; i++)
		x *= 2 - a * x;
	return x;
}

u_int32_t state_before(u_int32_t next) { return (next - 1) * inverse(LCG_MUL); }

TEST(Random, EachCallIsOneStep)
{
	srandom(12345);
	for (int i = 0; i < 1000; i++) {
		u_int32_t before = randseed;
		u_long r = random();
		EXPECT_EQ(randseed, before * LCG_MUL + 1);
		EXPECT_EQ(r, randseed >> 1);
		EXPECT_LT(r, 1UL << 31);
	}
}

TEST(Random, SeedingRepeatsTheSequence)
{
	std::vector<u_long> a, b, c;
	srandom(7);
	for (int i = 0; i < 50; i++)
		a.push_back(random());
	srandom(7);
	for (int i = 0; i < 50; i++)
		b.push_back(random());
	srandom(8);
	for (int i = 0; i < 50; i++)
		c.push_back(random());
	EXPECT_EQ(a, b);
	EXPECT_NE(a, c);
}

TEST(Random, Randlog2GivesTheTopBits)
{
	srandom(99);
	const int widths[] = {-3, 0, 1, 8, 17, 31, 32, 40};
	for (int n : widths) {
		for (int i = 0; i < 200; i++) {
			u_int32_t v = randlog2(n);
			u_int32_t s = randseed;
			u_int32_t want = n <= 0 ? 0 : n >= 32 ? s : s >> (32 - n);
			ASSERT_EQ(v, want) << "n " << n;
		}
	}
}

// randval is the high word of state * n: in range, even at the top of the
// 32-bit range where products of the halves carry.
TEST(Random, RandvalIsTheHighWordOfTheProduct)
{
	const u_int32_t ns[] = {1, 2, 6, 1000, 65535, 65536, 65537, 100000,
				0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff};
	const u_int32_t states[] = {0, 1, 0xffff, 0x10000, 0x12345678,
				    0x80000000, 0xfffeffff, 0xffffffff};
	for (u_int32_t n : ns) {
		for (u_int32_t s : states) {
			randseed = state_before(s);
			u_int32_t v = randval(n);
			ASSERT_EQ(randseed, s);
			EXPECT_EQ(v, (u_int32_t)(((u_int64_t)s * n) >> 32))
			    << "n " << n << " state " << s;
			EXPECT_LT(v, n);
		}
	}
	srandom(3);
	for (int i = 0; i < 1000; i++) {
		EXPECT_EQ(randval(1), 0U);
		EXPECT_LT(randval(6), 6U);
	}
}

// A reader that stands in for the entropy back-end: it records each call
// and hands out a fixed key, cut to `give` bytes.
struct Entropy {
	static std::vector<u_int> calls;
	static std::vector<u_int8_t> key;
	static u_int give;
	static u_int read(void *buf, u_int count)
	{
		calls.push_back(count);
		u_int n = std::min(count, give);
		for (u_int i = 0; i < n; i++)
			((u_int8_t *)buf)[i] = key[i % key.size()];
		return n;
	}
};
std::vector<u_int> Entropy::calls;
std::vector<u_int8_t> Entropy::key;
u_int Entropy::give;

std::string hex(const u_int8_t *p, size_t n)
{
	static const char d[] = "0123456789abcdef";
	std::string s;
	for (size_t i = 0; i < n; i++) {
		s.push_back(d[p[i] >> 4]);
		s.push_back(d[p[i] & 15]);
	}
	return s;
}

class Arc4Test : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake::reset();
		fake::locks_reset();
		fake::uptime_us = 1000000;  // uptime starts at one second
		Entropy::calls.clear();
		Entropy::key.clear();
		for (int i = 0; i < 32; i++)
			Entropy::key.push_back((u_int8_t)i);
		Entropy::give = 32;
		random_yarrow_init_harvester(nullptr, Entropy::read);
		arc4_init(nullptr);
	}
	void TearDown() override { random_yarrow_deinit_harvester(); }
};

TEST_F(Arc4Test, InitLeavesTheIdentityAndAStirDue)
{
	EXPECT_EQ(arc4_i, 0);
	EXPECT_EQ(arc4_j, 0);
	EXPECT_EQ(arc4_t_reseed, 0);
	for (int n = 0; n < 256; n++)
		ASSERT_EQ(arc4_sbox[n], n);
}

// Bytes for known keys, from the algorithm by hand: the key schedule
// continues from the identity with j carried into the output phase and
// 1024 bytes dropped (textbook RC4 with that drop gives b66850ec...).
TEST_F(Arc4Test, KnownKeysGiveKnownBytes)
{
	const struct {
		const char *name;
		std::vector<u_int8_t> key;
		u_int give;
		const char *bytes;
	} cases[] = {
	    {"32 bytes 0..31", {}, 32, "7697682e5c0d7f0ce5549d60f7efc393"},
	    {"5 bytes repeated", {0xde, 0xad, 0xbe, 0xef, 0x01}, 5,
	     "98027168d50fcfd8d9e8bc775c46ea95"},
	    {"no entropy at all", {0}, 0, "fd6b8de730b4d1bc370c57bf53aa7297"},
	};
	for (const auto &c : cases) {
		arc4_init(nullptr);
		if (!c.key.empty())
			Entropy::key = c.key;
		Entropy::give = c.give;
		u_int8_t out[16];
		arc4rand(out, sizeof(out), 0);
		EXPECT_EQ(hex(out, 16), c.bytes) << c.name;
		EXPECT_NE(hex(out, 16), "b66850ec30f3fcfb5fa1fb7e6a546372");
	}
}

TEST_F(Arc4Test, FirstUseStirsThenCountsBytes)
{
	u_int32_t a = arc4random();
	ASSERT_EQ(Entropy::calls, std::vector<u_int>{32});
	EXPECT_EQ(arc4_t_reseed, 1 + 300);
	EXPECT_EQ(arc4_numruns, 4u);
	u_int32_t b = arc4random();
	EXPECT_EQ(Entropy::calls.size(), 1u);
	EXPECT_NE(a, b);
	EXPECT_EQ(arc4_numruns, 8u);
}

// Within the first second of uptime too: the first use stirs once,
// the next one does not.
TEST_F(Arc4Test, FirstUseStirsAtUptimeSecondZero)
{
	fake::uptime_us = 500000;
	arc4random();
	ASSERT_EQ(Entropy::calls, std::vector<u_int>{32});
	EXPECT_EQ(arc4_t_reseed, 0 + 300);
	EXPECT_NE(std::vector<u_int8_t>(arc4_sbox, arc4_sbox + 8),
		  (std::vector<u_int8_t>{0, 1, 2, 3, 4, 5, 6, 7}));
	arc4random();
	EXPECT_EQ(Entropy::calls.size(), 1u);
	EXPECT_EQ(arc4_numruns, 8u);
}

TEST_F(Arc4Test, ForcedReseedWithNoBytesOnlyStirs)
{
	arc4random();
	std::vector<u_int8_t> before(arc4_sbox, arc4_sbox + 256);
	arc4rand(nullptr, 0, 1);
	EXPECT_EQ(Entropy::calls.size(), 2u);
	EXPECT_EQ(arc4_numruns, 0u);
	EXPECT_NE(std::vector<u_int8_t>(arc4_sbox, arc4_sbox + 256), before);
}

TEST_F(Arc4Test, StirsAfter65536BytesOrFiveMinutes)
{
	std::vector<u_int8_t> buf(65536);
	arc4rand(buf.data(), 65536, 0);  // the first stir, then 65536 bytes
	EXPECT_EQ(Entropy::calls.size(), 1u);
	arc4rand(buf.data(), 1, 0);      // 65536 is not more than 65536
	EXPECT_EQ(Entropy::calls.size(), 1u);
	arc4rand(buf.data(), 1, 0);      // 65537 is
	EXPECT_EQ(Entropy::calls.size(), 2u);
	EXPECT_EQ(arc4_numruns, 1u);

	fake::uptime_us = 301 * 1000000LL;  // not past 1 + 300 yet
	arc4random();
	EXPECT_EQ(Entropy::calls.size(), 2u);
	fake::uptime_us = 302 * 1000000LL;
	arc4random();
	EXPECT_EQ(Entropy::calls.size(), 3u);
	EXPECT_EQ(arc4_t_reseed, 302 + 300);
}

// Before a back-end registers, read_random repeats random(): 4 bytes per
// call, the last cut to fit.
TEST(ReadRandom, FallbackUsesRandom)
{
	random_yarrow_deinit_harvester();
	srandom(42);
	u_int32_t r[3] = {(u_int32_t)random(), (u_int32_t)random(),
			  (u_int32_t)random()};
	srandom(42);
	u_int8_t buf[12] = {};
	EXPECT_EQ(read_random(buf, 10), 10);
	EXPECT_EQ(memcmp(buf, r, 10), 0);
	EXPECT_EQ(buf[10], 0);
	u_int32_t next = (u_int32_t)random();
	srandom(42);
	for (int i = 0; i < 3; i++)
		random();
	EXPECT_EQ(next, (u_int32_t)random()) << "three calls for ten bytes";
	EXPECT_EQ(read_random(buf, 0), 0);
}

} // namespace
