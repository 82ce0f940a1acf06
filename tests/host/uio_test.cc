// Transfer descriptors: moving data through segment lists and cloning.

#include <gtest/gtest.h>

#include <string>

#include "fakes.h"

#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"

namespace {

// The kernel's EFAULT (its errno header clashes with the C library's).
constexpr int kEFAULT = 14;
constexpr int kEINVAL = 22;
constexpr int kENAMETOOLONG = 63;

// Each test starts with the fakes reset, so malloc_calls and free_calls count from zero and a test
// can end by comparing the two.
class Uio : public ::testing::Test {
protected:
	// No current thread: user copies never stop to yield here.
	void SetUp() override
	{
		fake::reset();
		__pcpu[0].pc_curthread = nullptr;
	}
	void TearDown() override { fake::reset(); }
};

// A read fills segments from the buffer; empty segments are stepped over
// and the descriptor is left at the first segment with room.
TEST_F(Uio, ReadSkipsEmptySegmentsAndStopsAtCount)
{
	// Both spaces run the same moves and must leave the same data and the same descriptor.
	for (enum uio_seg seg : {UIO_SYSSPACE, UIO_USERSPACE}) {
		char s1[10], s2[20];
		memset(s1, '.', sizeof(s1));
		memset(s2, '.', sizeof(s2));
		struct iovec iov[3] = {{nullptr, 0}, {s1, 10}, {s2, 20}};
		// The offset starts at 100 and the residual at 30, which is 0 + 10 + 20, the sum of the
		// segment lengths.
		struct uio uio = {iov, 3, 100, 30, seg, UIO_READ, nullptr};
		char src[] = "abcdefghijklmnopqrstuvwxyz0123";

		// Of these 15 bytes 10 fill s1 and 5 go to s2, so the residual falls from 30 to 15, the
		// offset rises from 100 to 115 and s2 has 20 - 5 = 15 bytes of room left.
		EXPECT_EQ(uiomove(src, 15, &uio), 0);
		EXPECT_EQ(std::string(s1, 10), "abcdefghij");
		// The sixth byte is still the filler, which shows the copy ended exactly at byte 15.
		EXPECT_EQ(std::string(s2, 6), "klmno.");
		EXPECT_EQ(uio.uio_resid, 15);
		EXPECT_EQ(uio.uio_offset, 115);
		EXPECT_EQ(uio.uio_iov, &iov[2]);
		EXPECT_EQ(uio.uio_iovcnt, 1);
		EXPECT_EQ(iov[2].iov_base, s2 + 5);
		EXPECT_EQ(iov[2].iov_len, 15u);
		// The move uses up the caller's own segment array, so iov cannot describe the same memory
		// for a second transfer.
		EXPECT_EQ(iov[1].iov_len, 0u);

		// The rest: only the residual is moved, however large n is.
		EXPECT_EQ(uiomove(src + 15, 1000, &uio), 0);
		// The second move starts at 'p' and has 15 bytes left to take. Without the cap by the
		// residual a count of 1000 would read past the end of src.
		EXPECT_EQ(std::string(s2, 20), "klmnopqrstuvwxyz0123");
		EXPECT_EQ(uio.uio_resid, 0);
		EXPECT_EQ(uio.uio_offset, 130);
	}
}

TEST_F(Uio, WriteGathersSegmentsIntoTheBuffer)
{
	char a[] = "hello ", b[] = "world";
	struct iovec iov[2] = {{a, 6}, {b, 5}};
	struct uio uio = {iov, 2, 0, 11, UIO_SYSSPACE, UIO_WRITE, nullptr};
	// The buffer is larger than the 11 bytes described, so the residual ends the move and the zero
	// fill leaves the text terminated.
	char dst[16] = {};
	EXPECT_EQ(uiomove(dst, sizeof(dst), &uio), 0);
	EXPECT_STREQ(dst, "hello world");
	EXPECT_EQ(uio.uio_resid, 0);
}

TEST_F(Uio, NoCopyAdvancesWithoutTouchingMemory)
{
	char seg[8] = "1234567";
	struct iovec iov = {seg, 7};
	// Four of seven bytes are accounted for: the residual goes to 7 - 4 = 3, the offset to 5 + 4 =
	// 9 and the base moves on by 4, while seg keeps its text.
	struct uio uio = {&iov, 1, 5, 7, UIO_NOCOPY, UIO_READ, nullptr};
	char src[8] = "abcdefg";
	EXPECT_EQ(uiomove(src, 4, &uio), 0);
	EXPECT_STREQ(seg, "1234567");
	EXPECT_EQ(uio.uio_resid, 3);
	EXPECT_EQ(uio.uio_offset, 9);
	EXPECT_EQ(iov.iov_base, seg + 4);
}

// A fault ends the move; the descriptor shows what was moved before it.
TEST_F(Uio, UserFaultStopsWithWhatWasMovedAccounted)
{
	char ok[4];
	// The second segment's address, 32, is one the user copy must refuse; the first is ordinary
	// memory and succeeds.
	struct iovec iov[2] = {{ok, 4}, {(void *)32, 4}};
	struct uio uio = {iov, 2, 0, 8, UIO_USERSPACE, UIO_READ, nullptr};
	char src[] = "abcdefgh";
	EXPECT_EQ(uiomove(src, 8, &uio), kEFAULT);
	EXPECT_EQ(std::string(ok, 4), "abcd");
	// Only the four good bytes count, and the faulting segment keeps its full length, so a caller
	// can tell where the transfer stopped.
	EXPECT_EQ(uio.uio_resid, 4);
	EXPECT_EQ(uio.uio_offset, 4);
	EXPECT_EQ(uio.uio_iov, &iov[1]);
	EXPECT_EQ(iov[1].iov_len, 4u);
}

// A residual that claims more than the segments hold must not run off
// the segment array.
TEST_F(Uio, ResidualBeyondTheSegmentsStopsAtTheLastSegment)
{
	char seg[4];
	// The second element lies outside the count of 1 and serves as a tripwire: a move led by the
	// residual alone would go on into it and change its length.
	struct iovec iov[2] = {{seg, 4}, {(void *)0xdead, 999}};
	struct uio uio = {iov, 1, 0, 100, UIO_SYSSPACE, UIO_READ, nullptr};
	char src[100] = "wxyz";
	// The result is 0 though 4 of 100 bytes moved; the residual of 96 is what tells the caller
	// that the move was short.
	EXPECT_EQ(uiomove(src, 100, &uio), 0);
	EXPECT_EQ(std::string(seg, 4), "wxyz");
	EXPECT_EQ(uio.uio_resid, 96);
	EXPECT_EQ(iov[1].iov_len, 999u) << "walked past the segment count";
}

TEST_F(Uio, CloneOwnsItsSegmentsAndLeavesTheOriginalAlone)
{
	char a[4] = "abc", b[4] = "def";
	struct iovec iov[2] = {{a, 3}, {b, 3}};
	struct uio uio = {iov, 2, 42, 6, UIO_SYSSPACE, UIO_WRITE, nullptr};
	struct uio *c = cloneuio(&uio);
	ASSERT_NE(c, nullptr);
	// The segment array sits directly behind the descriptor in the same allocation, so a single
	// free releases both.
	EXPECT_EQ(c->uio_iov, (struct iovec *)(c + 1));
	EXPECT_EQ(c->uio_iovcnt, 2);
	EXPECT_EQ(c->uio_offset, 42);
	EXPECT_EQ(c->uio_resid, 6);
	EXPECT_EQ(c->uio_segflg, UIO_SYSSPACE);
	EXPECT_EQ(c->uio_rw, UIO_WRITE);

	char dst[7] = {};
	// Using up the clone must change the clone's segments alone. If it shared the array, the
	// original's bases and lengths checked below would have moved on.
	EXPECT_EQ(uiomove(dst, 6, c), 0);
	EXPECT_STREQ(dst, "abcdef");
	EXPECT_EQ(uio.uio_resid, 6);
	EXPECT_EQ(uio.uio_iov, iov);
	EXPECT_EQ(iov[0].iov_base, a);
	EXPECT_EQ(iov[1].iov_len, 3u);
	free(c, M_IOV);
	EXPECT_EQ(fake::free_calls, 1);
}

// The thread is marked as moving data only for the move, unless it was
// marked already.
TEST_F(Uio, DeadlockTreatmentFlagIsRestored)
{
	static struct thread td{};
	__pcpu[0].pc_curthread = &td;
	char seg[4];
	char src[4] = "abc";
	// Both starting states are needed: a move that simply cleared the flag at its end would pass
	// the first round and fail the second. TDP_ITHREAD stands for an unrelated bit that has to
	// survive.
	for (int before : {0, TDP_DEADLKTREAT}) {
		td.td_pflags = before | TDP_ITHREAD;
		struct iovec iov = {seg, 4};
		struct uio uio = {&iov, 1, 0, 4, UIO_SYSSPACE, UIO_READ, nullptr};
		EXPECT_EQ(uiomove(src, 4, &uio), 0);
		EXPECT_EQ(td.td_pflags, before | TDP_ITHREAD);
	}
	__pcpu[0].pc_curthread = nullptr;
}

TEST_F(Uio, MoveFromBufferStartsAtTheOffset)
{
	char buf[100];
	// Each byte holds its own index, so the first byte moved tells the offset it came from.
	for (int i = 0; i < 100; i++)
		buf[i] = (char)i;
	char out[1000];
	// The count moved is the smaller of the residual and what lies behind the offset: offset 40 of
	// 100 gives 60. An offset at or past the end moves nothing and is no error, as at end of file.
	// The offset 0x100000000 has zero low 32 bits, so cutting it to an int would turn it into a
	// valid offset 0.
	struct {
		off_t offset;
		int resid, buflen, error, moved;
	} cases[] = {
	    {100, 1000, 100, 0, 0}, {40, 1000, 100, 0, 60}, {0, 10, 100, 0, 10},
	    {5, 1000, 0, 0, 0},     {-1, 10, 100, kEINVAL, 0},
	    {0x100000000LL, 10, 100, kEINVAL, 0}, {0, -1, 100, kEINVAL, 0},
	    {10, 0, 100, 0, 0},
	};
	for (auto &c : cases) {
		memset(out, 0x55, sizeof(out));
		// A negative residual would become a huge length when cast to size_t, so the segment is
		// given length 0 instead.
		struct iovec iov = {out, (size_t)(c.resid > 0 ? c.resid : 0)};
		struct uio uio = {&iov, 1, c.offset, c.resid, UIO_SYSSPACE,
				  UIO_READ, nullptr};
		EXPECT_EQ(uiomove_frombuf(buf, c.buflen, &uio), c.error)
		    << c.offset;
		EXPECT_EQ(uio.uio_resid, c.resid - c.moved) << c.offset;
		EXPECT_EQ(uio.uio_offset, c.offset + c.moved);
		if (c.moved > 0) {
			EXPECT_EQ(out[0], (char)c.offset);
			EXPECT_EQ(out[c.moved - 1], (char)(c.offset + c.moved - 1));
		}
		// The byte just past the moved ones keeps its filler, which catches a copy that is one too
		// long.
		EXPECT_EQ(out[c.moved], 0x55);
	}
}

TEST_F(Uio, ReadcStoresOneByteAndSkipsEmptySegments)
{
	for (enum uio_seg seg : {UIO_SYSSPACE, UIO_USERSPACE, UIO_NOCOPY}) {
		char a[2] = "-";
		struct iovec iov[2] = {{nullptr, 0}, {a, 1}};
		struct uio uio = {iov, 2, 7, 1, seg, UIO_READ, nullptr};
		EXPECT_EQ(ureadc('Z', &uio), 0);
		// Without copying the byte is dropped, yet the residual, offset and segment still advance
		// as for a stored one.
		EXPECT_EQ(a[0], seg == UIO_NOCOPY ? '-' : 'Z');
		EXPECT_EQ(uio.uio_resid, 0);
		EXPECT_EQ(uio.uio_offset, 8);
		EXPECT_EQ(uio.uio_iov, &iov[1]);
		EXPECT_EQ(iov[1].iov_len, 0u);
		// The first store took the residual to 0, so a second one panics instead of returning an
		// error.
		EXPECT_THROW(ureadc('Y', &uio), fake::Panic);
	}
	struct iovec bad = {(void *)16, 1};
	struct uio uio = {&bad, 1, 0, 1, UIO_USERSPACE, UIO_READ, nullptr};
	EXPECT_EQ(ureadc('Z', &uio), kEFAULT);
	// Bytes stored one after another land in order.
	char out[4] = {};
	struct iovec seg = {out, 3};
	uio = {&seg, 1, 0, 3, UIO_SYSSPACE, UIO_READ, nullptr};
	for (char c : {'a', 'b', 'c'})
		EXPECT_EQ(ureadc(c, &uio), 0);
	EXPECT_STREQ(out, "abc");
}

TEST_F(Uio, CopyinuioChecksCountAndTotal)
{
	// More segments than allowed: refused before user memory is read.
	EXPECT_EQ(fake::malloc_calls, 0);
	// The pointer starts as a non-null value, so the null check shows that the failing call wrote
	// it.
	struct uio *u = (struct uio *)1;
	// Reading address 16 would give EFAULT; getting EINVAL proves the count is checked first.
	EXPECT_EQ(copyinuio((struct iovec *)16, UIO_MAXIOV + 1, &u), kEINVAL);
	EXPECT_EQ(u, nullptr);
	EXPECT_EQ(fake::malloc_calls, 0);
	// As many as allowed: taken.
	static struct iovec most[UIO_MAXIOV];
	// The bases are null because copyinuio adds up lengths without touching the memory they
	// describe; the total is UIO_MAXIOV times 1.
	for (auto &v : most)
		v = {nullptr, 1};
	ASSERT_EQ(copyinuio(most, UIO_MAXIOV, &u), 0);
	EXPECT_EQ(u->uio_resid, UIO_MAXIOV);
	free(u, M_IOV);
	struct iovec *iov = nullptr;
	ASSERT_EQ(copyiniov(most, UIO_MAXIOV, &iov, 1234), 0);
	free(iov, M_IOV);

	char a[3], b[5];
	struct iovec two[2] = {{a, 3}, {b, 5}};
	ASSERT_EQ(copyinuio(two, 2, &u), 0);
	EXPECT_EQ(u->uio_iovcnt, 2);
	EXPECT_EQ(u->uio_resid, 8);
	EXPECT_EQ(u->uio_offset, -1);
	EXPECT_EQ(u->uio_segflg, UIO_USERSPACE);
	EXPECT_EQ(u->uio_iov, (struct iovec *)(u + 1));
	EXPECT_EQ(u->uio_iov[1].iov_base, b);
	free(u, M_IOV);

	// Each length fits an int but their sum, 4000000000, does not, so the total has to be checked
	// as it grows.
	struct iovec huge[2] = {{a, 2000000000u}, {b, 2000000000u}};
	u = (struct uio *)1;
	EXPECT_EQ(copyinuio(huge, 2, &u), kEINVAL);
	EXPECT_EQ(u, nullptr);
	// 0x7ffffff0 + 0xf is 0x7fffffff, the largest total the residual can hold, and is still
	// accepted.
	struct iovec max[2] = {{a, 0x7ffffff0u}, {b, 0xfu}};
	ASSERT_EQ(copyinuio(max, 2, &u), 0);
	EXPECT_EQ(u->uio_resid, 0x7fffffff);
	free(u, M_IOV);

	EXPECT_EQ(copyinuio((struct iovec *)16, 1, &u), kEFAULT);
	EXPECT_EQ(u, nullptr);
	// Equal counts show that the failing calls kept no memory.
	EXPECT_EQ(fake::malloc_calls, fake::free_calls);
}

TEST_F(Uio, CopyiniovReturnsTheCallersErrorForTooMany)
{
	struct iovec src[2] = {{nullptr, 1}, {nullptr, 2}};
	struct iovec *iov = nullptr;
	// The last argument is the error the caller wants for too many segments; the copy fault below
	// still returns its own error.
	EXPECT_EQ(copyiniov(src, UIO_MAXIOV + 1, &iov, 1234), 1234);
	EXPECT_EQ(copyiniov(src, 2, &iov, 1234), 0);
	ASSERT_NE(iov, nullptr);
	EXPECT_EQ(iov[1].iov_len, 2u);
	free(iov, M_IOV);
	// iov still holds the pointer freed above, so the call has to clear it when it fails.
	EXPECT_EQ(copyiniov((struct iovec *)16, 2, &iov, 1234), kEFAULT);
	EXPECT_EQ(iov, nullptr);
	EXPECT_EQ(fake::malloc_calls, fake::free_calls);
}

TEST_F(Uio, CopyinFromEitherSpace)
{
	char src[] = "hello", dst[8] = {};
	// Six bytes include the terminator of "hello".
	EXPECT_EQ(copyinfrom(src, dst, 6, UIO_SYSSPACE), 0);
	EXPECT_STREQ(dst, "hello");
	EXPECT_EQ(copyinfrom((void *)16, dst, 6, UIO_USERSPACE), kEFAULT);
	EXPECT_THROW(copyinfrom(src, dst, 6, UIO_NOCOPY), fake::Panic);

	size_t done = 0;
	for (int seg : {UIO_SYSSPACE, UIO_USERSPACE}) {
		memset(dst, 0, sizeof(dst));
		EXPECT_EQ(copyinstrfrom(src, dst, sizeof(dst), &done, seg), 0);
		// The length reported counts the terminator: five letters and one zero byte.
		EXPECT_EQ(done, 6u);
		EXPECT_STREQ(dst, "hello");
		// Three bytes hold no terminator, so the copy fails but still reports the 3 bytes it took.
		EXPECT_EQ(copyinstrfrom(src, dst, 3, &done, seg),
			  kENAMETOOLONG);
		EXPECT_EQ(done, 3u);
	}
	try {
		copyinstrfrom(src, dst, 6, nullptr, 7);
		FAIL() << "no panic";
	} catch (const fake::Panic &p) {
		EXPECT_STREQ(p.what(), "copyinstrfrom: bad seg 7\n");
	}
}

// Power-of-two tables round down and return their mask.
TEST_F(Uio, HashinitSizes)
{
	// The mask is the largest power of two not above the element count, less one: 100 gives 64
	// heads and mask 63. One element gives a single head and mask 0.
	struct {
		int elements;
		u_long mask;
	} cases[] = {{1, 0}, {2, 1}, {3, 1}, {100, 63}, {127, 63}, {128, 127},
		     {1000, 511}};
	for (auto &c : cases) {
		u_long mask = 12345;
		void *t = hashinit(c.elements, M_TEMP, &mask);
		EXPECT_EQ(mask, c.mask) << c.elements;
		void **heads = (void **)t;
		for (u_long i = 0; i <= mask; i++)
			ASSERT_EQ(heads[i], nullptr);
		hashdestroy(t, M_TEMP, mask);
	}
	u_long mask;
	EXPECT_THROW(hashinit(0, M_TEMP, &mask), fake::Panic);
	EXPECT_THROW(hashinit(-5, M_TEMP, &mask), fake::Panic);
	// From 2^30 heads on the table cannot be sized in 32 bits.
	EXPECT_THROW(hashinit(1 << 30, M_TEMP, &mask), fake::Panic);
	EXPECT_EQ(fake::malloc_calls, fake::free_calls);
}

TEST_F(Uio, PhashinitSizes)
{
	// The size is the largest entry of a fixed list that is not above the request, so 12 gives 1,
	// 13 and 30 both give 13, and from 32749 on it stays 32749. Unlike hashinit the call returns
	// the number of heads, not a mask.
	struct {
		int elements;
		u_long size;
	} cases[] = {{1, 1},     {12, 1},      {13, 13},       {30, 13},
		     {1000, 761}, {8191, 8191}, {32748, 24571}, {32749, 32749},
		     {100000, 32749}, {0x7fffffff, 32749}};
	for (auto &c : cases) {
		u_long size = 0;
		void *t = phashinit(c.elements, M_TEMP, &size);
		EXPECT_EQ(size, c.size) << c.elements;
		// hashdestroy takes the last index, so the size is passed less one.
		hashdestroy(t, M_TEMP, size - 1);
	}
	u_long size;
	EXPECT_THROW(phashinit(0, M_TEMP, &size), fake::Panic);
}

// A store with no room left is a caller's fault: no residual, no
// segments, or only empty ones.
TEST_F(Uio, ReadcPanicsWhenExhausted)
{
	char out[8];
	const struct {
		int iovcnt, resid;
		size_t len;
	} rows[] = {{1, 0, 5}, {0, 5, 5}, {1, 5, 0}};
	for (const auto &r : rows) {
		struct iovec iov = {out, r.len};
		struct uio uio = {&iov, r.iovcnt, 0, r.resid, UIO_SYSSPACE, UIO_READ, nullptr};
		try {
			ureadc('x', &uio);
			// ADD_FAILURE does not end the test, so the remaining rows still run.
			ADD_FAILURE() << "no panic: " << r.iovcnt << " segments, residual " << r.resid
				      << ", length " << r.len;
		} catch (const fake::Panic &p) {
			EXPECT_STREQ(p.what(), "ureadc");
		}
	}
}

TEST_F(Uio, HashdestroyRefusesATableInUse)
{
	u_long mask;
	void **t = (void **)hashinit(8, M_TEMP, &mask);
	int dummy;
	// The last head is the one in use, so the check has to include index mask itself.
	t[mask] = &dummy;
	try {
		hashdestroy(t, M_TEMP, mask);
		FAIL() << "no panic";
	} catch (const fake::Panic &p) {
		EXPECT_STREQ(p.what(), "hashdestroy: hash not empty");
	}
	// The refused call must have left the table allocated, since it is emptied and destroyed here.
	t[mask] = nullptr;
	hashdestroy(t, M_TEMP, mask);
}

} // namespace
