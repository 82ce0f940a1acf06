// Bit vectors: growth, the limit, scans and the edges of the storage.

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "fakes.h"
#include "sys/bit_vector.h"

namespace {

// Owns one vector for the length of a test. Calls that may change the storage get &v, so the
// destructor frees whatever v points to by then. A Vec must not be copied, or both copies would
// free the same vector.
struct Vec {
	struct bit_vector *v;
	explicit Vec(u_int limit) : v(bit_vector_init(limit)) {}
	~Vec() { bit_vector_free(v); }
};

TEST(BitVector, GrowsInWholeWordsOnDemand)
{
	Vec b(0);
	EXPECT_EQ(b.v->length, 0u);
	// Bit 100 lies in byte 12, so 13 bytes are needed and the length, counted in bytes, rounds up
	// to 16. Bit 127 is then the last stored bit and 128 the first one outside, which reads as
	// clear.
	EXPECT_EQ(bit_vector_set(&b.v, 100), 0);
	EXPECT_EQ(b.v->length, 16u);
	EXPECT_TRUE(bit_vector_isset(b.v, 100));
	EXPECT_FALSE(bit_vector_isset(b.v, 127));
	EXPECT_FALSE(bit_vector_isset(b.v, 128));
	EXPECT_FALSE(bit_vector_isset(b.v, 1u << 31));
	EXPECT_EQ(b.v->length, 16u);  // reading never grows
	// Bits set before a growth survive it; the new bytes are clear.
	EXPECT_EQ(bit_vector_set(&b.v, 0), 0);
	// Bit 1000 needs 126 bytes, rounded up to 128, which stores bits 0 to 1023.
	EXPECT_EQ(bit_vector_set(&b.v, 1000), 0);
	EXPECT_EQ(b.v->length, 128u);
	for (u_int i = 0; i < 8 * b.v->length; i++)
		EXPECT_EQ(bit_vector_isset(b.v, i) != 0, i == 0 || i == 100 || i == 1000)
		    << i;
	// Setting inside the storage does not grow it.
	EXPECT_EQ(bit_vector_set(&b.v, 1023), 0);
	EXPECT_EQ(b.v->length, 128u);
}

TEST(BitVector, LimitRefusesBitsAtOrAbove)
{
	Vec b(8);
	EXPECT_EQ(bit_vector_set(&b.v, 8), 1);
	EXPECT_EQ(b.v->length, 0u);
	EXPECT_EQ(bit_vector_set(&b.v, 7), 0);
	// Bit 8 fits in the word stored for bit 7, so it is the limit and not the storage that refuses
	// it.
	EXPECT_EQ(bit_vector_reset(&b.v, 8), 1);
	EXPECT_EQ(bit_vector_reset(&b.v, 7), 0);
	EXPECT_FALSE(bit_vector_isset(b.v, 7));
}

TEST(BitVector, ResetBeyondStorageIsAlreadyClear)
{
	Vec b(0);
	EXPECT_EQ(bit_vector_reset(&b.v, 5000), 0);
	EXPECT_EQ(b.v->length, 0u);
	bit_vector_set(&b.v, 3);
	EXPECT_EQ(bit_vector_reset(&b.v, 3), 0);
	EXPECT_TRUE(bit_vector_isclear(b.v));
}

TEST(BitVector, FirstClearBit)
{
	Vec b(0);
	EXPECT_EQ(bit_vector_ffr(b.v), 0u);
	for (u_int i = 0; i < 32; i++)
		bit_vector_set(&b.v, i);
	EXPECT_EQ(bit_vector_ffr(b.v), 32u);  // the first bit past the storage
	// Adds a second word, so the scan finds a clear bit inside the storage again.
	bit_vector_set(&b.v, 32);
	EXPECT_EQ(bit_vector_ffr(b.v), 33u);
	bit_vector_reset(&b.v, 9);
	EXPECT_EQ(bit_vector_ffr(b.v), 9u);
	// The limit plays no part.
	Vec l(4);
	for (u_int i = 0; i < 4; i++)
		bit_vector_set(&l.v, i);
	// Bits 4 to 31 of the stored word are clear, so the scan answers 4 even though setting that
	// bit would be refused.
	EXPECT_EQ(bit_vector_ffr(l.v), 4u);
}

TEST(BitVector, ResetAllShrinksToTheHeader)
{
	Vec b(77);
	bit_vector_set(&b.v, 1);
	bit_vector_set(&b.v, 70);
	EXPECT_FALSE(bit_vector_isclear(b.v));
	bit_vector_reset_all(&b.v);
	EXPECT_EQ(b.v->length, 0u);
	EXPECT_EQ(b.v->limit, 77u);
	EXPECT_EQ(bit_vector_isclear(b.v), 1);
	EXPECT_FALSE(bit_vector_isset(b.v, 1));

	// Every stored byte counts, the first one too; clear again is 1.
	for (u_int bit : {0u, 3u, 7u, 8u, 31u}) {
		Vec c(0);
		bit_vector_set(&c.v, bit);
		EXPECT_EQ(bit_vector_isclear(c.v), 0) << bit;
		bit_vector_reset(&c.v, bit);
		EXPECT_EQ(bit_vector_isclear(c.v), 1) << bit;
	}
}

TEST(BitVector, CopyIsIndependent)
{
	Vec b(0);
	bit_vector_set(&b.v, 5);
	bit_vector_set(&b.v, 40);
	struct bit_vector *c = nullptr;
	bit_vector_copy(&c, b.v);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(c->length, b.v->length);
	EXPECT_TRUE(bit_vector_isset(c, 5) && bit_vector_isset(c, 40));
	bit_vector_reset(&b.v, 5);
	// The source loses a bit and the copy grows, so storage shared in either direction would fail
	// a check below.
	bit_vector_set(&c, 500);
	EXPECT_TRUE(bit_vector_isset(c, 5));
	EXPECT_FALSE(bit_vector_isset(b.v, 500));
	bit_vector_free(c);
}

TEST(BitVector, RandomAgainstASet)
{
	std::mt19937 rng(11);
	Vec b(0);
	std::set<u_int> model;
	for (int step = 0; step < 5000; step++) {
		u_int bit = rng() % 700;
		if (rng() % 3)
			bit_vector_set(&b.v, bit), model.insert(bit);
		else
			bit_vector_reset(&b.v, bit), model.erase(bit);
		u_int ffr = 0;
		while (model.count(ffr))
			ffr++;
		u_int stored = 8 * b.v->length;
		ASSERT_EQ(bit_vector_ffr(b.v), std::min(ffr, stored)) << step;
		ASSERT_EQ(bit_vector_isclear(b.v) != 0, model.empty());
		ASSERT_EQ(b.v->length % 4, 0u);
	}
	// Bits stay below 700, which takes at most 88 bytes or 704 bits, so the last indexes read past
	// the storage.
	for (u_int i = 0; i < 800; i++)
		ASSERT_EQ(bit_vector_isset(b.v, i) != 0, model.count(i) == 1) << i;
}

} // namespace
