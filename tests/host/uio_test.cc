// Transfer descriptors: moving data through segment lists and cloning.

#include <gtest/gtest.h>

#include <string>

#include "fakes.h"

#include "sys/uio.h"

namespace {

// The kernel's EFAULT (its errno header clashes with the C library's).
constexpr int kEFAULT = 14;

class Uio : public ::testing::Test {
protected:
	void SetUp() override { fake::reset(); }
	void TearDown() override { fake::reset(); }
};

// A read fills segments from the buffer; empty segments are stepped over
// and the descriptor is left at the first segment with room.
TEST_F(Uio, ReadSkipsEmptySegmentsAndStopsAtCount)
{
	for (enum uio_seg seg : {UIO_SYSSPACE, UIO_USERSPACE}) {
		char s1[10], s2[20];
		memset(s1, '.', sizeof(s1));
		memset(s2, '.', sizeof(s2));
		struct iovec iov[3] = {{nullptr, 0}, {s1, 10}, {s2, 20}};
		struct uio uio = {iov, 3, 100, 30, seg, UIO_READ, nullptr};
		char src[] = "abcdefghijklmnopqrstuvwxyz0123";

		EXPECT_EQ(uiomove(src, 15, &uio), 0);
		EXPECT_EQ(std::string(s1, 10), "abcdefghij");
		EXPECT_EQ(std::string(s2, 6), "klmno.");
		EXPECT_EQ(uio.uio_resid, 15);
		EXPECT_EQ(uio.uio_offset, 115);
		EXPECT_EQ(uio.uio_iov, &iov[2]);
		EXPECT_EQ(uio.uio_iovcnt, 1);
		EXPECT_EQ(iov[2].iov_base, s2 + 5);
		EXPECT_EQ(iov[2].iov_len, 15u);
		EXPECT_EQ(iov[1].iov_len, 0u);

		// The rest: only the residual is moved, however large n is.
		EXPECT_EQ(uiomove(src + 15, 1000, &uio), 0);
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
	char dst[16] = {};
	EXPECT_EQ(uiomove(dst, sizeof(dst), &uio), 0);
	EXPECT_STREQ(dst, "hello world");
	EXPECT_EQ(uio.uio_resid, 0);
}

TEST_F(Uio, NoCopyAdvancesWithoutTouchingMemory)
{
	char seg[8] = "1234567";
	struct iovec iov = {seg, 7};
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
	struct iovec iov[2] = {{ok, 4}, {(void *)32, 4}};
	struct uio uio = {iov, 2, 0, 8, UIO_USERSPACE, UIO_READ, nullptr};
	char src[] = "abcdefgh";
	EXPECT_EQ(uiomove(src, 8, &uio), kEFAULT);
	EXPECT_EQ(std::string(ok, 4), "abcd");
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
	struct iovec iov[2] = {{seg, 4}, {(void *)0xdead, 999}};
	struct uio uio = {iov, 1, 0, 100, UIO_SYSSPACE, UIO_READ, nullptr};
	char src[100] = "wxyz";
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
	EXPECT_EQ(c->uio_iov, (struct iovec *)(c + 1));
	EXPECT_EQ(c->uio_iovcnt, 2);
	EXPECT_EQ(c->uio_offset, 42);
	EXPECT_EQ(c->uio_resid, 6);
	EXPECT_EQ(c->uio_segflg, UIO_SYSSPACE);
	EXPECT_EQ(c->uio_rw, UIO_WRITE);

	char dst[7] = {};
	EXPECT_EQ(uiomove(dst, 6, c), 0);
	EXPECT_STREQ(dst, "abcdef");
	EXPECT_EQ(uio.uio_resid, 6);
	EXPECT_EQ(uio.uio_iov, iov);
	EXPECT_EQ(iov[0].iov_base, a);
	EXPECT_EQ(iov[1].iov_len, 3u);
	free(c, M_IOV);
	EXPECT_EQ(fake::free_calls, 1);
}

} // namespace
