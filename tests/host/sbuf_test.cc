// String buffers: overflow, growth, formatted and user-memory appends.

#include <gtest/gtest.h>

#include <string>

#include "fakes.h"

#include "sys/sbuf.h"
#include "sys/uio.h"

namespace {

// Exercises the sbuf string buffers against a fake allocator whose call counters and failure
// budget the tests read and set. A typical test makes a buffer with sbuf_new, appends to it,
// checks return codes, flags and s_size, then reads the contents through text(), which finishes
// the buffer first. Fixed buffers overflow when full, while auto-extending ones ask the allocator
// for more. The fake's state is global, so the fixture resets it around each test.
class SbufTest : public ::testing::Test {
protected:
	// Resetting on both sides keeps a budget or count from leaking between tests, even when an
	// ASSERT leaves a test early.
	void SetUp() override { fake::reset(); }
	void TearDown() override { fake::reset(); }

	// The finished contents as a string (data may hold NULs).
	static std::string text(struct sbuf *s)
	{
		// Finishing has to come first: it clears the overflow mark, and until then sbuf_len
		// returns -1 for an overflowed buffer.
		sbuf_finish(s);
		return std::string(sbuf_data(s), sbuf_len(s));
	}
};

TEST_F(SbufTest, FixedBufferOverflowKeepsWhatFitAndRefusesMore)
{
	char mem[8];
	struct sbuf sb;

	ASSERT_EQ(sbuf_new(&sb, mem, sizeof(mem), SBUF_FIXEDLEN), &sb);
	EXPECT_EQ(sb.s_buf, mem);
	EXPECT_EQ(sb.s_size, 8);
	// The mask removes the bits a caller may set, so what is left would show an allocated buffer
	// or record.
	EXPECT_EQ(sb.s_flags & ~SBUF_USRFLAGMSK, 0) << "nothing allocated";

	// One byte is reserved for the closing NUL, so eight bytes hold seven characters and the "h"
	// is lost.
	EXPECT_EQ(sbuf_cat(&sb, "abcdefgh"), -1);
	EXPECT_NE(sbuf_overflowed(&sb), 0);
	EXPECT_EQ(sbuf_len(&sb), -1);

	// Every write is refused while overflowed.
	EXPECT_EQ(sbuf_putc(&sb, 'x'), -1);
	// Even an empty append fails, because the overflow mark decides and not the room needed.
	EXPECT_EQ(sbuf_cat(&sb, ""), -1);
	EXPECT_EQ(sbuf_bcat(&sb, "x", 1), -1);
	EXPECT_EQ(sbuf_printf(&sb, "%d", 1), -1);
	EXPECT_EQ(sbuf_trim(&sb), -1);
	EXPECT_EQ(sbuf_copyin(&sb, "x", 0), -1);
	EXPECT_EQ(sbuf_bcopyin(&sb, "x", 1), -1);

	EXPECT_EQ(sbuf_done(&sb), 0);
	sbuf_finish(&sb);
	EXPECT_NE(sbuf_done(&sb), 0);
	EXPECT_EQ(sbuf_overflowed(&sb), 0);
	EXPECT_EQ(sbuf_len(&sb), 7);
	EXPECT_STREQ(sbuf_data(&sb), "abcdefg");
	sbuf_delete(&sb);
	// Both the record and the array belong to the test, so sbuf_delete has nothing to hand back to
	// the allocator.
	EXPECT_EQ(fake::free_calls, 0);
}

TEST_F(SbufTest, FixedBufferTakesExactlySizeMinusOne)
{
	struct sbuf *s = sbuf_new(nullptr, nullptr, 4, SBUF_FIXEDLEN);
	ASSERT_NE(s, nullptr);
	// Passing null for both record and buffer makes sbuf_new allocate each, and one flag for each
	// tells sbuf_delete what to free.
	EXPECT_EQ(s->s_flags, SBUF_DYNAMIC | SBUF_DYNSTRUCT);
	EXPECT_EQ(s->s_size, 4);
	EXPECT_EQ(sbuf_putc(s, 'a'), 0);
	EXPECT_EQ(sbuf_bcat(s, "bc", 2), 0);
	EXPECT_EQ(sbuf_overflowed(s), 0);
	EXPECT_EQ(sbuf_putc(s, 'd'), -1);
	EXPECT_EQ(text(s), "abc");
	sbuf_delete(s);
	EXPECT_EQ(fake::free_calls, 2) << "buffer and record";
}

TEST_F(SbufTest, PutcOfNulIsAcceptedButNotStored)
{
	struct sbuf *s = sbuf_new(nullptr, nullptr, 0, SBUF_AUTOEXTEND);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(sbuf_putc(s, 'a'), 0);
	EXPECT_EQ(sbuf_putc(s, '\0'), 0);
	EXPECT_EQ(sbuf_putc(s, 'b'), 0);
	EXPECT_EQ(text(s), "ab");
	sbuf_delete(s);
}

TEST_F(SbufTest, BinaryAppendKeepsNulBytes)
{
	struct sbuf *s = sbuf_new(nullptr, nullptr, 16, SBUF_FIXEDLEN);
	ASSERT_NE(s, nullptr);
	// The explicit length carries the data past the embedded NUL, where a string append would stop
	// after "a".
	EXPECT_EQ(sbuf_bcat(s, "a\0b", 3), 0);
	EXPECT_EQ(sbuf_bcat(s, "", 0), 0);
	EXPECT_EQ(sbuf_len(s), 3);
	EXPECT_EQ(text(s), std::string("a\0b", 3));

	// The copy forms start over, and clear a previous overflow.
	ASSERT_EQ(sbuf_cat(s, "0123456789abcdef"), -1);
	EXPECT_EQ(sbuf_bcpy(s, "xy", 2), 0);
	EXPECT_EQ(text(s), "xy");
	ASSERT_EQ(sbuf_cat(s, "0123456789abcdef"), -1);
	EXPECT_EQ(sbuf_cpy(s, "z"), 0);
	EXPECT_EQ(text(s), "z");
	sbuf_delete(s);
}

TEST_F(SbufTest, ClearForgetsDataOverflowAndFinish)
{
	char mem[4];
	struct sbuf sb;
	sbuf_new(&sb, mem, sizeof(mem), 0);
	sbuf_cat(&sb, "toolong");
	sbuf_finish(&sb);
	// The three characters kept from "toolong" and the closing NUL fill all four bytes, so this
	// append cannot succeed until sbuf_clear.
	ASSERT_EQ(sbuf_cat(&sb, "more"), -1);
	sbuf_clear(&sb);
	EXPECT_EQ(sbuf_done(&sb), 0);
	EXPECT_EQ(sbuf_overflowed(&sb), 0);
	EXPECT_EQ(sbuf_len(&sb), 0);
	EXPECT_EQ(sbuf_cat(&sb, "ok"), 0);
	EXPECT_EQ(text(&sb), "ok");
}

// Sizes are powers of two from 16 up to 4096, then whole multiples of 4096. So 21 gives 32, and
// 8193 gives 12288 where doubling would give 16384.
TEST_F(SbufTest, GrowthRule)
{
	const struct {
		int want, size;
	} cases[] = {
	    {0, 16}, {1, 16}, {16, 16}, {17, 32}, {21, 32}, {33, 64},
	    {2049, 4096}, {4096, 4096}, {4097, 8192}, {8192, 8192},
	    {8193, 12288}, {12288, 12288}, {12289, 16384},
	};
	for (const auto &c : cases)
		EXPECT_EQ(sbuf_extendsize(c.want), c.size) << "want " << c.want;
	// The rule stops where an int ends.
	EXPECT_GT(sbuf_extendsize(__INT_MAX__), __INT_MAX__ - 4096);
}

TEST_F(SbufTest, ExtendRefusesSizesBeyondAnInt)
{
	struct sbuf *s = sbuf_new(nullptr, nullptr, 0, SBUF_AUTOEXTEND);
	int calls = fake::malloc_calls;
	EXPECT_EQ(sbuf_extend(s, __INT_MAX__), -1);
	EXPECT_EQ(sbuf_extend(s, -1), -1);
	// Both requests are turned down before the allocator is called, so an impossible size costs
	// nothing and leaves the buffer as it was.
	EXPECT_EQ(fake::malloc_calls, calls) << "nothing was asked for";
	EXPECT_EQ(s->s_size, 16);
	// The argument is the number of bytes to add, not the new total: 16 + 1 = 17, which the rule
	// rounds up to 32.
	EXPECT_EQ(sbuf_extend(s, 1), 0);
	EXPECT_EQ(s->s_size, 32);
	sbuf_delete(s);

	char mem[4];
	struct sbuf sb;
	sbuf_new(&sb, mem, sizeof(mem), SBUF_FIXEDLEN);
	EXPECT_EQ(sbuf_extend(&sb, 1), -1) << "a fixed buffer never grows";
}

TEST_F(SbufTest, AutoExtendFromZeroGrowsSixteenToThirtyTwo)
{
	struct sbuf *s = sbuf_new(nullptr, nullptr, 0, SBUF_AUTOEXTEND);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->s_size, 16);
	const std::string twenty = "abcdefghijklmnopqrst";
	EXPECT_EQ(sbuf_cat(s, twenty.c_str()), 0);
	EXPECT_EQ(s->s_size, 32);
	EXPECT_EQ(text(s), twenty);
	sbuf_delete(s);
	// Equal counts show that the outgrown 16-byte buffer was freed as well as its replacement and
	// the record.
	EXPECT_EQ(fake::free_calls, fake::malloc_calls);
}

TEST_F(SbufTest, AutoExtendSizesTheInitialBufferByTheRule)
{
	struct sbuf sb;
	ASSERT_EQ(sbuf_new(&sb, nullptr, 4097, SBUF_AUTOEXTEND), &sb);
	// The rule applies before the first allocation, so 4097 becomes 8192 at once. Only a buffer
	// that sbuf_new allocates is rounded this way.
	EXPECT_EQ(sb.s_size, 8192);
	EXPECT_EQ(sb.s_flags, SBUF_AUTOEXTEND | SBUF_DYNAMIC);
	sbuf_delete(&sb);
}

TEST_F(SbufTest, ExtendingBeyondOnePageAddsPages)
{
	struct sbuf *s = sbuf_new(nullptr, nullptr, 4096, SBUF_AUTOEXTEND);
	ASSERT_NE(s, nullptr);
	ASSERT_EQ(s->s_size, 4096);
	std::string big(4096, 'q');  // one more than the room
	EXPECT_EQ(sbuf_bcat(s, big.data(), big.size()), 0);
	EXPECT_EQ(s->s_size, 8192);
	big.append(4097, 'r');
	// Only the 4097 new bytes are passed. With 4096 stored there is room for 4095, so two are
	// missing: 8192 + 2 rounds up to 12288.
	EXPECT_EQ(sbuf_bcat(s, big.data() + 4096, 4097), 0);
	EXPECT_EQ(s->s_size, 12288);
	EXPECT_EQ(text(s), big);
	sbuf_delete(s);
}

TEST_F(SbufTest, AutoExtendOverCallerBufferNeverFreesIt)
{
	// Freeing this array would be caught by the address sanitizer.
	char mem[4] = {};
	struct sbuf sb;
	sbuf_new(&sb, mem, sizeof(mem), SBUF_AUTOEXTEND);
	EXPECT_EQ(sb.s_size, 4) << "a caller's buffer is used as is";
	// Three characters and the NUL fill the array exactly, so the data stays where it is.
	EXPECT_EQ(sbuf_cat(&sb, "abc"), 0);
	EXPECT_EQ(sb.s_buf, mem);
	// Four characters are missing, and 4 + 4 = 8 rounds up to 16. The contents move to allocated
	// memory, and SBUF_DYNAMIC is set so that sbuf_delete frees that block and not the array.
	EXPECT_EQ(sbuf_cat(&sb, "defg"), 0);
	EXPECT_NE(sb.s_buf, mem);
	EXPECT_NE(sb.s_flags & SBUF_DYNAMIC, 0);
	EXPECT_EQ(sb.s_size, 16);
	EXPECT_EQ(text(&sb), "abcdefg");
	sbuf_delete(&sb);
	EXPECT_EQ(fake::free_calls, 1);
}

TEST_F(SbufTest, FailedExtensionOverflowsAndKeepsThePartAppended)
{
	struct sbuf *s = sbuf_new(nullptr, nullptr, 0, SBUF_AUTOEXTEND);
	ASSERT_NE(s, nullptr);
	// With no allocations left the buffer stays at 16 bytes, which hold the first 15 characters.
	fake::malloc_budget = 0;
	EXPECT_EQ(sbuf_cat(s, "abcdefghijklmnopqrst"), -1);
	EXPECT_NE(sbuf_overflowed(s), 0);
	EXPECT_EQ(text(s), "abcdefghijklmno");
	fake::malloc_budget = -1;
	sbuf_delete(s);
}

TEST_F(SbufTest, NewFreesWhatItAllocatedWhenTheBufferFails)
{
	// The record is allocated, the buffer is not.
	fake::malloc_budget = 1;
	EXPECT_EQ(sbuf_new(nullptr, nullptr, 32, 0), nullptr);
	// The failed request is counted too, so two calls mean one success and one failure. The single
	// free is the record being given back.
	EXPECT_EQ(fake::malloc_calls, 2);
	EXPECT_EQ(fake::free_calls, 1);

	// Nothing at all.
	fake::reset();
	fake::malloc_budget = 0;
	EXPECT_EQ(sbuf_new(nullptr, nullptr, 32, 0), nullptr);
	EXPECT_EQ(fake::free_calls, 0);

	// A caller's record is never freed.
	fake::reset();
	fake::malloc_budget = 0;
	struct sbuf sb;
	EXPECT_EQ(sbuf_new(&sb, nullptr, 32, SBUF_AUTOEXTEND), nullptr);
	EXPECT_EQ(fake::free_calls, 0);
}

TEST_F(SbufTest, NewKeepsOnlyTheCallersLowFlags)
{
	char mem[8];
	struct sbuf sb;
	sbuf_new(&sb, mem, sizeof(mem),
	    SBUF_OVERFLOWED | SBUF_FINISHED | SBUF_DYNAMIC | 0x8000);
	// State bits passed in must be dropped. A kept SBUF_DYNAMIC would make sbuf_delete free the
	// caller's array, and a kept SBUF_OVERFLOWED would make the append below fail.
	EXPECT_EQ(sb.s_flags, 0x8000);
	EXPECT_EQ(sb.s_unused, 0u);
	EXPECT_EQ(sbuf_cat(&sb, "x"), 0);
}

TEST_F(SbufTest, DeleteZeroesACallersRecord)
{
	struct sbuf sb;
	sbuf_new(&sb, nullptr, 8, 0);
	sbuf_cat(&sb, "abc");
	sbuf_delete(&sb);
	EXPECT_EQ(sb.s_buf, nullptr);
	EXPECT_EQ(sb.s_size, 0);
	EXPECT_EQ(sb.s_len, 0);
	EXPECT_EQ(sb.s_flags, 0);
	// The one free is the buffer; the record is the caller's and is only cleared, which leaves no
	// stale pointer in it.
	EXPECT_EQ(fake::free_calls, 1);
}

TEST_F(SbufTest, Trim)
{
	const struct {
		const char *in, *out;
	} cases[] = {
	    {"abc \n\t", "abc"},
	    {"abc\v\f\r", "abc"},
	    {" a b ", " a b"},
	    {" \t\n", ""},
	    {"", ""},
	    {"abc", "abc"},
	};
	for (const auto &c : cases) {
		struct sbuf *s = sbuf_new(nullptr, nullptr, 0, SBUF_AUTOEXTEND);
		sbuf_cat(s, c.in);
		// Trimming works from the end only, so leading blanks stay, and an all-blank text shrinks
		// to nothing.
		EXPECT_EQ(sbuf_trim(s), 0);
		EXPECT_EQ(text(s), c.out) << "trim of \"" << c.in << "\"";
		sbuf_delete(s);
	}
}

TEST_F(SbufTest, SetPos)
{
	struct sbuf *s = sbuf_new(nullptr, nullptr, 16, 0);
	sbuf_cat(s, "abcdef");
	EXPECT_EQ(sbuf_setpos(s, -1), -1);
	EXPECT_EQ(sbuf_setpos(s, 7), -1);
	EXPECT_EQ(sbuf_len(s), 6) << "refused moves change nothing";
	// A position equal to the length is allowed; 7 was refused because it lies one past the six
	// characters.
	EXPECT_EQ(sbuf_setpos(s, 6), 0);
	EXPECT_EQ(sbuf_setpos(s, 2), 0);
	// Moving to 2 cut the length to 2, so the old "cdef" no longer counts as data and cannot be
	// brought back by moving forward.
	EXPECT_EQ(sbuf_setpos(s, 4), -1) << "never past the data";
	sbuf_cat(s, "XY");
	EXPECT_EQ(text(s), "abXY");
	EXPECT_EQ(sbuf_setpos(s, 0), 0);
	EXPECT_EQ(text(s), "");
	sbuf_delete(s);
}

TEST_F(SbufTest, PrintfIntoFixedBuffer)
{
	struct sbuf *s = sbuf_new(nullptr, nullptr, 8, 0);
	EXPECT_EQ(sbuf_printf(s, "%d-%s", 12, "ab"), 0);
	EXPECT_EQ(sbuf_len(s), 5);
	// Text that does not fit is cut and the buffer is overflowed.
	EXPECT_EQ(sbuf_printf(s, "%s", "xyz"), -1);
	EXPECT_NE(sbuf_overflowed(s), 0);
	EXPECT_EQ(text(s), "12-abxy");

	// Filling a fixed buffer to the last byte also counts as overflowed.
	sbuf_clear(s);
	// All seven characters are kept although the call returns -1, so that result from a fixed
	// buffer does not prove that text was lost.
	EXPECT_EQ(sbuf_printf(s, "%s", "1234567"), -1);
	EXPECT_EQ(text(s), "1234567");
	sbuf_delete(s);
}

TEST_F(SbufTest, PrintfGrowsAnAutoExtendBuffer)
{
	struct sbuf *s = sbuf_new(nullptr, nullptr, 0, SBUF_AUTOEXTEND);
	std::string want;
	for (int i = 0; i < 300; i++) {
		ASSERT_EQ(sbuf_printf(s, "%d,", i), 0);
		want += std::to_string(i) + ",";
	}
	std::string wide(5000, 'w');
	// The loop leaves 20 + 270 + 800 = 1090 characters. These 5002 more arrive in one call, so a
	// single formatted write has to grow the buffer to at least 6093 bytes, NUL included.
	EXPECT_EQ(sbuf_printf(s, "[%s]", wide.c_str()), 0);
	want += "[" + wide + "]";
	EXPECT_GE(s->s_size, (int)want.size() + 1);
	EXPECT_EQ(sbuf_overflowed(s), 0);
	EXPECT_EQ(text(s), want);
	sbuf_delete(s);
}

TEST_F(SbufTest, PrintfThatCannotGrowKeepsThePartThatFit)
{
	struct sbuf *s = sbuf_new(nullptr, nullptr, 0, SBUF_AUTOEXTEND);
	sbuf_cat(s, "abc");
	fake::malloc_budget = 0;
	// "abc" leaves room for 12 characters, so the text is cut after "0123456789ab".
	EXPECT_EQ(sbuf_printf(s, "%s", "0123456789abcdefghij"), -1);
	EXPECT_NE(sbuf_overflowed(s), 0);
	EXPECT_EQ(text(s), "abc0123456789ab");

	// Filling an auto-extend buffer exactly is not an overflow.
	fake::malloc_budget = -1;
	sbuf_clear(s);
	// Fifteen characters and the NUL fill the 16 bytes, so no extension is needed.
	EXPECT_EQ(sbuf_printf(s, "%s", "0123456789abcde"), 0);
	EXPECT_EQ(sbuf_overflowed(s), 0);
	EXPECT_EQ(s->s_size, 16);
	fake::malloc_budget = -1;
	sbuf_delete(s);
}

TEST_F(SbufTest, CopyinAppendsUserStrings)
{
	struct sbuf *s = sbuf_new(nullptr, nullptr, 16, 0);
	// A length of 0 sets no limit of its own, while the 10 below is an upper bound: the copy still
	// ends at the string's NUL.
	EXPECT_EQ(sbuf_copyin(s, "abc", 0), 0);
	EXPECT_EQ(sbuf_copyin(s, "de", 10), 0);
	EXPECT_EQ(sbuf_overflowed(s), 0);
	EXPECT_EQ(sbuf_len(s), 5);
	EXPECT_EQ(text(s), "abcde");
	sbuf_delete(s);
}

TEST_F(SbufTest, CopyinOfTooLongStringOverflowsButKeepsThePart)
{
	// Longer than the room.
	struct sbuf *s = sbuf_new(nullptr, nullptr, 8, 0);
	// The call returns 0 even though the string was cut, so a caller must ask sbuf_overflowed to
	// learn of it.
	EXPECT_EQ(sbuf_copyin(s, "abcdefghijkl", 0), 0);
	EXPECT_NE(sbuf_overflowed(s), 0);
	EXPECT_EQ(text(s), "abcdefg");

	// Longer than the length asked for.
	sbuf_clear(s);
	EXPECT_EQ(sbuf_copyin(s, "abcdef", 3), 0);
	EXPECT_NE(sbuf_overflowed(s), 0);
	EXPECT_EQ(text(s), "abc");
	sbuf_delete(s);
}

TEST_F(SbufTest, CopyinExtendsForALongLength)
{
	struct sbuf *s = sbuf_new(nullptr, nullptr, 0, SBUF_AUTOEXTEND);
	std::string str(40, 'u');
	// The length asked for, not the string's 40 characters, decides how far the buffer grows.
	EXPECT_EQ(sbuf_copyin(s, str.c_str(), 100), 0);
	EXPECT_EQ(sbuf_overflowed(s), 0);
	EXPECT_EQ(text(s), str);
	sbuf_delete(s);
}

// Growing for a write asks for the missing bytes only: the new size is
// the growth rule applied to the old size plus what did not fit, and a
// user string is still cut at the length asked for.
TEST_F(SbufTest, GrowingAsksForTheMissingBytesOnly)
{
	struct sbuf *s = sbuf_new(nullptr, nullptr, 16, SBUF_AUTOEXTEND);
	ASSERT_EQ(sbuf_cat(s, "0123456789"), 0);
	// 20 bytes with 5 of room: 15 missing, 16 + 15 rounds up to 32.
	EXPECT_EQ(sbuf_printf(s, "%s", "abcdefghijklmnopqrst"), 0);
	EXPECT_EQ(s->s_size, 32);
	EXPECT_EQ(text(s), "0123456789abcdefghijklmnopqrst");
	sbuf_delete(s);

	s = sbuf_new(nullptr, nullptr, 16, SBUF_AUTOEXTEND);
	ASSERT_EQ(sbuf_cat(s, "0123456789"), 0);
	std::string user(40, 'u');
	EXPECT_EQ(sbuf_copyin(s, user.c_str(), 20), 0);
	// Growing for all 40 characters would need 16 + 35 = 51 bytes and give 64. At 32 bytes there
	// is still room for the 30 characters stored, so the cut comes from the limit of 20.
	EXPECT_EQ(s->s_size, 32);
	EXPECT_NE(sbuf_overflowed(s), 0) << "the string is longer than asked";
	EXPECT_EQ(text(s), "0123456789" + std::string(20, 'u'));
	sbuf_delete(s);
}

TEST_F(SbufTest, EmptyCallerBufferTakesNothing)
{
	// Any write into it would be caught by the address sanitizer.
	char *mem = new char[1];
	struct sbuf sb;
	sbuf_new(&sb, mem + 1, 0, SBUF_FIXEDLEN);
	// Even an empty string fails, since a buffer of size 0 has no byte for the NUL.
	EXPECT_EQ(sbuf_copyin(&sb, "", 0), -1);
	EXPECT_NE(sbuf_overflowed(&sb), 0);
	// Clearing between the calls matters: otherwise each refusal could come from the earlier
	// overflow and not from the missing room.
	sbuf_clear(&sb);
	EXPECT_EQ(sbuf_printf(&sb, "%s", "abc"), -1);
	sbuf_clear(&sb);
	EXPECT_EQ(sbuf_cat(&sb, "a"), -1);
	sbuf_clear(&sb);
	EXPECT_EQ(sbuf_bcopyin(&sb, "a", 1), -1);
	sbuf_finish(&sb);
	EXPECT_EQ(sbuf_len(&sb), 0);
	delete[] mem;

	// Growing from a caller buffer of size 0 works.
	char spare;
	// The address must not be null, because a null buffer asks sbuf_new to allocate one.
	sbuf_new(&sb, &spare, 0, SBUF_AUTOEXTEND);
	EXPECT_EQ(sbuf_copyin(&sb, "abc", 0), 0);
	EXPECT_EQ(text(&sb), "abc");
	sbuf_delete(&sb);
}

TEST_F(SbufTest, CopyinFaultAddsNothing)
{
	struct sbuf *s = sbuf_new(nullptr, nullptr, 16, 0);
	sbuf_cat(s, "ab");
	// Address 16 stands for unreadable user memory. A fault gives -1 without the overflow mark,
	// the reverse of a string that is too long, which gives 0 with the mark set.
	EXPECT_EQ(sbuf_copyin(s, (const void *)16, 0), -1);
	EXPECT_EQ(sbuf_overflowed(s), 0);
	EXPECT_EQ(text(s), "ab");
	sbuf_delete(s);
}

TEST_F(SbufTest, BcopyinAppendsUserBytes)
{
	struct sbuf *s = sbuf_new(nullptr, nullptr, 0, SBUF_AUTOEXTEND);
	EXPECT_EQ(sbuf_bcopyin(s, "a\0bc", 4), 0);
	// With a length of 0 the bad address is never read, so there is no fault.
	EXPECT_EQ(sbuf_bcopyin(s, (const void *)16, 0), 0) << "nothing to copy";
	std::string more(30, 'm');
	EXPECT_EQ(sbuf_bcopyin(s, more.data(), more.size()), 0);
	EXPECT_EQ(text(s), std::string("a\0bc", 4) + more);

	EXPECT_EQ(sbuf_bcopyin(s, (const void *)16, 3), -1);
	EXPECT_EQ(sbuf_overflowed(s), 0) << "a fault is not an overflow";
	sbuf_delete(s);
}

TEST_F(SbufTest, BcopyinThatDoesNotFitOverflowsAndKeepsThePart)
{
	char mem[6];
	struct sbuf sb;
	sbuf_new(&sb, mem, sizeof(mem), 0);
	// Unlike sbuf_copyin, cutting the data here returns -1 as well as marking the overflow.
	EXPECT_EQ(sbuf_bcopyin(&sb, "abcdefgh", 8), -1);
	EXPECT_NE(sbuf_overflowed(&sb), 0);
	EXPECT_EQ(text(&sb), "abcde");
}

TEST_F(SbufTest, UionewHoldsEveryByteOfTheRequest)
{
	char a[] = "hello ", b[] = "world";
	// The lengths leave out each array's closing NUL, and uio_resid must be their sum, 6 + 5 = 11.
	struct iovec iov[2] = {{a, 6}, {b, 5}};
	struct uio uio = {};
	uio.uio_iov = iov;
	uio.uio_iovcnt = 2;
	uio.uio_resid = 11;
	uio.uio_segflg = UIO_SYSSPACE;
	// UIO_WRITE means that data flows out of the iovecs, here into the new buffer.
	uio.uio_rw = UIO_WRITE;

	int error = -1;
	struct sbuf *s = sbuf_uionew(nullptr, &uio, &error);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(error, 0);
	// The request's 11 bytes plus one for the NUL, so nothing can be cut.
	EXPECT_EQ(s->s_size, 12);
	EXPECT_EQ(sbuf_len(s), 11);
	EXPECT_EQ(uio.uio_resid, 0);
	EXPECT_EQ(text(s), "hello world");
	sbuf_delete(s);
}

TEST_F(SbufTest, UionewReportsAllocationFailure)
{
	char a[] = "x";
	struct iovec iov = {a, 1};
	struct uio uio = {};
	uio.uio_iov = &iov;
	uio.uio_iovcnt = 1;
	uio.uio_resid = 1;
	uio.uio_segflg = UIO_SYSSPACE;
	uio.uio_rw = UIO_WRITE;

	fake::malloc_budget = 0;
	int error = 0;
	EXPECT_EQ(sbuf_uionew(nullptr, &uio, &error), nullptr);
	// The null result carries no reason, so the cause comes back through the error argument. The
	// request is left unconsumed.
	EXPECT_EQ(error, 12);  // ENOMEM
	EXPECT_EQ(uio.uio_resid, 1) << "nothing was moved";
}

} // namespace
