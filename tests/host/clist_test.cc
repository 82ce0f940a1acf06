// Terminal character queues: reservations and the slush, quote bits through
// every way in and out, block hand-back, concatenation and the statistics.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes.h"
#include "libc_ref.h"

#include "sys/clist.h"
#include "sys/systm.h"

namespace {

class Clist : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake::reset();
		if (ctotcount == 0)
			clist_init(nullptr);
		free0 = cfreecount;
		slush0 = cslushcount;
		tot0 = ctotcount;
	}
	void TearDown() override
	{
		for (struct clist *q : {&a, &b}) {
			ndflush(q, q->c_cc);
			clist_free_cblocks(q);
		}
		// Every block and every slush block is back where it was.
		EXPECT_EQ(cfreecount, free0);
		EXPECT_EQ(cslushcount, slush0);
		EXPECT_EQ(ctotcount, tot0);
	}
	static std::vector<int> drain(struct clist *q)
	{
		std::vector<int> v;
		int c;
		while ((c = getc(q)) != -1)
			v.push_back(c);
		return v;
	}
	struct clist a {}, b {};
	int free0 = 0, slush0 = 0, tot0 = 0;
};

TEST_F(Clist, ReservationsAndLimits)
{
	struct Case {
		int most, reserved, cbmax, cbreserved;
	} cases[] = {
	    {8192, 512, 77, 6}, {0, 0, 0, 0}, {1, 1, 1, 1},
	    {108, 108, 2, 2},   {110, 2, 3, 2}, {216, 217, 3, 3},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.most);
		clist_alloc_cblocks(&a, c.most, c.reserved);
		EXPECT_EQ(a.c_cbmax, c.cbmax);
		EXPECT_EQ(a.c_cbreserved, c.cbreserved);
		EXPECT_EQ(ctotcount, tot0 + c.cbreserved);
		EXPECT_EQ(cfreecount, free0 + c.cbreserved * CBSIZE);
		EXPECT_EQ(cslushcount, slush0);
		clist_free_cblocks(&a);
		EXPECT_EQ(ctotcount, tot0);
	}
	// A shrink never goes below the blocks the queue holds.
	clist_alloc_cblocks(&a, 1000, 1000);
	ASSERT_EQ(a.c_cbreserved, 11);
	std::string s(300, 'x');
	EXPECT_EQ(b_to_q(s.data(), 300, &a), 0);
	EXPECT_EQ(a.c_cbcount, 3);
	clist_alloc_cblocks(&a, 1000, 0);
	EXPECT_EQ(a.c_cbreserved, 3);
	EXPECT_EQ(ctotcount, tot0 + 3);
	EXPECT_THROW(clist_free_cblocks(&a), fake::Panic);
}

TEST_F(Clist, GrowthPastReservationUsesSlush)
{
	ASSERT_GE(slush0, 9);
	clist_alloc_cblocks(&a, 1000, 108);
	ASSERT_EQ(a.c_cbmax, 11);
	ASSERT_EQ(a.c_cbreserved, 2);
	std::string s(9000, 'y');
	// 11 blocks, 9 of them from the slush.
	EXPECT_EQ(b_to_q(s.data(), 2000, &a), 2000 - 11 * CBSIZE);
	EXPECT_EQ(a.c_cbcount, 11);
	EXPECT_EQ(cslushcount, slush0 - 9);
	EXPECT_EQ(putc('z', &a), -1);

	// With the slush gone a queue stops at its reservation.
	clist_alloc_cblocks(&b, 100000, 1);
	int slush = cslushcount;
	ASSERT_LT((1 + slush) * CBSIZE, 9000);
	EXPECT_EQ(b_to_q(s.data(), 9000, &b), 9000 - (1 + slush) * CBSIZE);
	EXPECT_EQ(cslushcount, 0);
	EXPECT_EQ(putc('z', &b), -1);
	// A block taken off a queue beyond its reservation returns to the
	// slush, and the other queue can grow again.
	EXPECT_EQ(q_to_b(&a, s.data(), CBSIZE), CBSIZE);
	EXPECT_EQ(cslushcount, 1);
	EXPECT_EQ(putc('z', &b), 0);
	EXPECT_EQ(cslushcount, 0);
}

TEST_F(Clist, NoReservation)
{
	EXPECT_EQ(putc('a', &a), -1);
	EXPECT_EQ(b_to_q("abc", 3, &a), 3);
	EXPECT_EQ(fake::console, "putc to a clist with no reserved cblocks\n"
				 "b_to_q to a clist with no reserved cblocks.\n");
	EXPECT_EQ(b_to_q("abc", 0, &a), 0);
	EXPECT_EQ(a.c_cf, nullptr);
	clist_alloc_cblocks(&a, 100, 100);
	EXPECT_EQ(b_to_q("abc", 0, &a), 0);
	EXPECT_EQ(a.c_cbcount, 0);
	EXPECT_EQ(cfreecount, free0 + 2 * CBSIZE);
}

TEST_F(Clist, QuoteBits)
{
	clist_alloc_cblocks(&a, 1000, 1000);
	// Across block boundaries: every third character quoted.
	std::vector<int> in;
	for (int i = 0; i < 250; i++)
		in.push_back((i % 256) | (i % 3 == 0 ? TTY_QUOTE : 0));
	for (int c : in)
		ASSERT_EQ(putc(c, &a), 0);
	std::vector<int> walked;
	int c = (unsigned char)*a.c_cf | TTY_QUOTE; // the first one is quoted
	for (char *cp = a.c_cf; cp != nullptr; cp = nextc(&a, cp, &c))
		walked.push_back(c);
	EXPECT_EQ(walked, in);
	EXPECT_EQ(unputc(&a), in.back());
	in.pop_back();
	EXPECT_EQ(drain(&a), in);

	// A block whose map still has bits set where b_to_q writes: only the
	// written positions lose them.
	for (int ch : {'a' | TTY_QUOTE, 'b' | TTY_QUOTE, 'c' | TTY_QUOTE, 'd' | TTY_QUOTE})
		putc(ch, &a);
	EXPECT_EQ(unputc(&a), 'd' | TTY_QUOTE);
	EXPECT_EQ(unputc(&a), 'c' | TTY_QUOTE);
	EXPECT_EQ(b_to_q("xy", 2, &a), 0);
	putc('z' | TTY_QUOTE, &a);
	EXPECT_EQ(drain(&a),
		  (std::vector<int>{'a' | TTY_QUOTE, 'b' | TTY_QUOTE, 'x', 'y', 'z' | TTY_QUOTE}));

	// A block given back with quote bits comes out of the pool clean.
	for (int i = 0; i < CBSIZE; i++)
		putc('q' | TTY_QUOTE, &a);
	ndflush(&a, CBSIZE);
	std::string plain(CBSIZE * 3, 'p');
	EXPECT_EQ(b_to_q(plain.data(), (int)plain.size(), &a), 0);
	for (int v : drain(&a))
		ASSERT_EQ(v, 'p');
}

TEST_F(Clist, BlocksGivenBack)
{
	clist_alloc_cblocks(&a, 1000, 1000);
	std::string s;
	for (int i = 0; i < CBSIZE + 1; i++)
		s.push_back((char)('A' + i % 26));
	ASSERT_EQ(b_to_q(s.data(), (int)s.size(), &a), 0);
	ASSERT_EQ(a.c_cbcount, 2);
	// The only character of the last block: the block goes, and the last
	// pointer sits just past the full first block.
	EXPECT_EQ(unputc(&a), (unsigned char)s.back());
	EXPECT_EQ(a.c_cbcount, 1);
	EXPECT_EQ(a.c_cl, a.c_cf + CBSIZE);
	EXPECT_EQ(putc('!', &a), 0);
	EXPECT_EQ(a.c_cbcount, 2);
	EXPECT_EQ(unputc(&a), '!');
	// Moving out across the boundary, then the last character.
	char buf[200];
	EXPECT_EQ(q_to_b(&a, buf, 200), CBSIZE);
	EXPECT_EQ(std::string(buf, CBSIZE), s.substr(0, CBSIZE));
	EXPECT_EQ(a.c_cbcount, 0);
	EXPECT_EQ(a.c_cf, nullptr);
	EXPECT_EQ(a.c_cl, nullptr);
	putc('1', &a);
	putc('2', &a);
	EXPECT_EQ(getc(&a), '1');
	EXPECT_EQ(getc(&a), '2');
	EXPECT_EQ(a.c_cf, nullptr);
	EXPECT_EQ(a.c_cl, nullptr);
	EXPECT_EQ(a.c_cbcount, 0);
	EXPECT_EQ(getc(&a), -1);
	EXPECT_EQ(unputc(&a), -1);
	// ndflush in the middle of a block keeps the rest.
	b_to_q(s.data(), (int)s.size(), &a);
	ndflush(&a, 5);
	EXPECT_EQ(a.c_cc, (int)s.size() - 5);
	EXPECT_EQ(getc(&a), (unsigned char)s[5]);
	EXPECT_EQ(cfreecount, free0 + 11 * CBSIZE - a.c_cbcount * CBSIZE);
}

TEST_F(Clist, Catq)
{
	// An empty destination takes the chain over.
	clist_alloc_cblocks(&a, 1000, 1000);
	clist_alloc_cblocks(&b, 1000, 1000);
	std::string s(250, 'k');
	b_to_q(s.data(), 250, &a);
	putc('Q' | TTY_QUOTE, &a);
	char *first = a.c_cf;
	catq(&a, &b);
	EXPECT_EQ(b.c_cf, first);
	EXPECT_EQ(b.c_cc, 251);
	EXPECT_EQ(b.c_cbcount, 3);
	EXPECT_EQ(a.c_cc, 0);
	EXPECT_EQ(a.c_cbcount, 0);
	EXPECT_EQ(a.c_cf, nullptr);
	EXPECT_EQ(a.c_cbreserved, 11);
	// A non-empty destination: character by character, quote bits kept.
	putc('x', &a);
	putc('y' | TTY_QUOTE, &a);
	catq(&a, &b);
	EXPECT_EQ(a.c_cc, 0);
	EXPECT_EQ(unputc(&b), 'y' | TTY_QUOTE);
	EXPECT_EQ(unputc(&b), 'x');
	EXPECT_EQ(unputc(&b), 'Q' | TTY_QUOTE);
	ndflush(&b, b.c_cc);

	// Queues with different reservations: the slush comes out right
	// whichever queue gives the blocks back.
	clist_alloc_cblocks(&a, 1000, 1);     // 1 block reserved
	clist_alloc_cblocks(&b, 1000, 600);   // 7 reserved
	b_to_q(s.data(), 250, &a);            // 3 blocks, 2 from the slush
	EXPECT_EQ(cslushcount, slush0 - 2);
	catq(&a, &b);
	EXPECT_EQ(b.c_cbcount, 3);
	ndflush(&b, b.c_cc);
	EXPECT_EQ(cslushcount, slush0);
	b_to_q(s.data(), 250, &b);
	catq(&b, &a);                         // a holds 3 again
	EXPECT_EQ(cslushcount, slush0 - 2);
	ndflush(&a, a.c_cc);
	EXPECT_EQ(cslushcount, slush0);
}

// The terminal's raw queue reserves far more than its canonical queue;
// a line moved between them keeps the pool's counts, and a move the slush
// cannot cover goes character by character.
TEST_F(Clist, CatqBetweenRawAndCanonicalQueues)
{
	clist_alloc_cblocks(&a, 8192, 8192); // 77 reserved
	clist_alloc_cblocks(&b, 8192, 512);  // 6 reserved
	std::string s(80 * CBSIZE, 'r');
	ASSERT_EQ(b_to_q(s.data(), 20 * CBSIZE, &a), 0);
	catq(&a, &b);
	EXPECT_EQ(b.c_cbcount, 20);
	EXPECT_EQ(cslushcount, slush0 - 14);
	catq(&b, &a);
	EXPECT_EQ(a.c_cc, 20 * CBSIZE);
	EXPECT_EQ(cslushcount, slush0);
	ndflush(&a, a.c_cc);
	EXPECT_EQ(cslushcount, slush0);

	ASSERT_EQ(b_to_q(s.data(), 70 * CBSIZE, &a), 0);
	ASSERT_LT(slush0, 64);
	catq(&a, &b);
	EXPECT_EQ(a.c_cc, 0);
	EXPECT_EQ(b.c_cc, (6 + slush0) * CBSIZE);
	EXPECT_EQ(cslushcount, 0);
}

TEST_F(Clist, Cbstat)
{
	clist_alloc_cblocks(&a, 1000, 200);
	putc('a', &a);
	fake::console.clear();
	cbstat();
	int tot = (tot0 + 3) * CBSIZE, fr = free0 + 2 * CBSIZE;
	EXPECT_EQ(fake::console,
		  libc::format("tot = %d (active = %d, free = %d (reserved = %d, slush = %d))\n",
			       tot, tot - fr, fr, fr - slush0 * CBSIZE, slush0 * CBSIZE));
}

} // namespace
