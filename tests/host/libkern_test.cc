// The kernel's small library: number parsing, bounded string copies,
// console line input and the byte scanners.

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fakes.h"

// Taken before the kernel headers rename these to the kernel's.
static long (*const libc_strtol)(const char *, char **, int) = std::strtol;
static unsigned long (*const libc_strtoul)(const char *, char **, int) =
    std::strtoul;

#include "sys/libkern.h"
#include "sys/systm.h"

namespace {

// Covers signs, leading blanks, prefixes without digits, and the values on both sides of the
// 32-bit and 64-bit limits. "0x" in base 16 is the number 0 with the end left at the x, since no
// hex digit follows.
const char *const number_inputs[] = {
    "0", "42", "-42", "+42", "  \t\n 17x", "0x1A", "0X1a", "0x", "0xg",
    "-0x10", "+0x7fffffff", "077", "08", "z", "ZZ", "zz!", "1010", "-1",
    "2147483647", "2147483648", "-2147483648", "-2147483649", "4294967295",
    "4294967296", "-4294967295", "-4294967296", "9223372036854775807",
    "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
    "18446744073709551615", "18446744073709551616", "-18446744073709551615",
    "99999999999999999999999999", "ffffffffffffffffff", "", "   ", "-", "+",
    "+-1", "- 1", "0x0x1",
};
// Base 0 takes the base from the prefix: "077" is 63, "0x1A" is 26, and "08" is 0 with the end at
// the 8. Base 36 uses every letter, so "zz" is 35 * 36 + 35 = 1295.
const int number_bases[] = {0, 2, 8, 10, 16, 36};

// Each routine against its C library counterpart: value and end position.
TEST(Strto, AgreesWithTheCLibrary)
{
	for (int base : number_bases) {
		for (const char *in : number_inputs) {
			char *kend, *cend;
			std::string what = std::string("\"") + in + "\" base " +
			    std::to_string(base);

			EXPECT_EQ(strtoq(in, &kend, base), strtoll(in, &cend, base))
			    << "strtoq " << what;
			EXPECT_EQ(kend - in, cend - in) << "strtoq " << what;

			EXPECT_EQ(strtouq(in, &kend, base),
			    strtoull(in, &cend, base)) << "strtouq " << what;
			EXPECT_EQ(kend - in, cend - in) << "strtouq " << what;

			EXPECT_EQ(strtol(in, &kend, base),
			    libc_strtol(in, &cend, base)) << "strtol " << what;
			EXPECT_EQ(kend - in, cend - in) << "strtol " << what;

			EXPECT_EQ(strtoul(in, &kend, base),
			    libc_strtoul(in, &cend, base)) << "strtoul " << what;
			EXPECT_EQ(kend - in, cend - in) << "strtoul " << what;
		}
	}
}

TEST(Strto, ClampsOnOverflow)
{
	// The inputs for strtol and strtoul below lie just past the 32-bit limits, so they would not
	// overflow a wider long.
	static_assert(sizeof(long) == 4, "the kernel's long is 32 bits");
	EXPECT_EQ(strtol("2147483648", nullptr, 10), LONG_MAX);
	EXPECT_EQ(strtol("-2147483649", nullptr, 10), LONG_MIN);
	EXPECT_EQ(strtoul("4294967296", nullptr, 10), ULONG_MAX);
	// The magnitude is checked before the sign is applied. 4294967296 does not fit and clamps,
	// while "-1" on the next line fits and is negated, which wraps to the same ULONG_MAX.
	EXPECT_EQ(strtoul("-4294967296", nullptr, 10), ULONG_MAX);
	EXPECT_EQ(strtoul("-1", nullptr, 10), ULONG_MAX);
	EXPECT_EQ(strtoq("9223372036854775808", nullptr, 10), LLONG_MAX);
	EXPECT_EQ(strtoq("-9223372036854775809", nullptr, 0), LLONG_MIN);
	EXPECT_EQ(strtouq("0x10000000000000000", nullptr, 0), ULLONG_MAX);
	// The whole number is still taken.
	char *end;
	const char *big = "123456789012345678901234567890xyz";
	strtoq(big, &end, 10);
	EXPECT_STREQ(end, "xyz");
}

TEST(Strto, RejectsBadBases)
{
	// Valid bases are 0 and 2 to 36, so 1 and 37 lie just outside.
	for (int base : {-1, 1, 37, 100}) {
		const char *in = "123";
		char *end = nullptr;
		EXPECT_EQ(strtoq(in, &end, base), 0);
		EXPECT_EQ(end, in);
		// Cleared before each call, so that an end pointer left by the previous routine cannot
		// pass for this one's.
		end = nullptr;
		EXPECT_EQ(strtouq(in, &end, base), 0u);
		EXPECT_EQ(end, in);
		end = nullptr;
		EXPECT_EQ(strtol(in, &end, base), 0);
		EXPECT_EQ(end, in);
		end = nullptr;
		EXPECT_EQ(strtoul(in, &end, base), 0u);
		EXPECT_EQ(end, in);
	}
}

TEST(Strlcpy, TruncatesAndReportsTheSourceLength)
{
	// The size counts the terminator: "hello" fits in 6, while 5 keeps "hell". The return value is
	// 5 in both cases, so a result not below the size tells the caller that the text was cut.
	const struct {
		const char *src;
		size_t siz;
		const char *out;
	} cases[] = {
	    {"hello", 10, "hello"},
	    {"hello", 6, "hello"},
	    {"hello", 5, "hell"},
	    {"hello", 1, ""},
	    {"", 4, ""},
	};
	for (const auto &c : cases) {
		char buf[16];
		memset(buf, '#', sizeof(buf));
		EXPECT_EQ(strlcpy(buf, c.src, c.siz), strlen(c.src));
		EXPECT_STREQ(buf, c.out);
		EXPECT_EQ(buf[c.siz], '#') << "wrote past the size";
	}
	char buf[2] = {'#', '#'};
	EXPECT_EQ(strlcpy(buf, "abc", 0), 3u);
	EXPECT_EQ(buf[0], '#') << "size 0 writes nothing";
}

TEST(Strlcat, TruncatesAndReportsTheLengthItTriedToMake)
{
	// The size is that of the whole buffer, not the room left. "ab" plus "cd" in 4 bytes gives
	// "abc" and returns 2 + 2 = 4, which is not below the size and so reports the cut.
	const struct {
		const char *dst, *src;
		size_t siz;
		const char *out;
		size_t ret;
	} cases[] = {
	    {"ab", "cd", 10, "abcd", 4},
	    {"ab", "cd", 5, "abcd", 4},
	    {"ab", "cd", 4, "abc", 4},
	    {"ab", "cd", 3, "ab", 4},
	    {"", "xyz", 2, "x", 3},
	    {"abc", "", 4, "abc", 3},
	};
	for (const auto &c : cases) {
		char buf[16];
		memset(buf, '#', sizeof(buf));
		strcpy(buf, c.dst);
		EXPECT_EQ(strlcat(buf, c.src, c.siz), c.ret) << c.dst << c.src;
		EXPECT_STREQ(buf, c.out);
		EXPECT_EQ(buf[c.siz > strlen(c.dst) ? c.siz : strlen(c.dst) + 1],
		    '#');
	}
	// No NUL within the size: nothing is appended.
	char full[4] = {'a', 'b', 'c', 'd'};
	// With no NUL in the first 3 bytes the size stands in for the length of dst, giving 3 + 2 = 5;
	// with size 0 it is 0 + 2 = 2.
	EXPECT_EQ(strlcat(full, "xy", 3), 5u);
	EXPECT_EQ(std::string(full, 4), "abcd");
	EXPECT_EQ(strlcat(full, "xy", 0), 2u);
}

TEST(Index, FindsFirstAndLast)
{
	const char *s = "abcabc";
	EXPECT_EQ(index(s, 'b'), s + 1);
	EXPECT_EQ(rindex(s, 'b'), s + 4);
	EXPECT_EQ(index(s, 'z'), nullptr);
	EXPECT_EQ(rindex(s, 'z'), nullptr);
	EXPECT_EQ(index(s, '\0'), s + 6);
	EXPECT_EQ(rindex(s, '\0'), s + 6);
	// The literal is split because b is a hex digit and would otherwise join the \xff escape.
	const char *hi = "a\xff" "b\xff";
	EXPECT_EQ(index(hi, 0xff), hi + 1);
	EXPECT_EQ(rindex(hi, 0xff), hi + 3);
}

// The fake keyboard and console are shared state, so they are cleared on both sides of each test.
class Gets : public ::testing::Test {
protected:
	void SetUp() override { fake::reset(); }
	void TearDown() override { fake::reset(); }
};

TEST_F(Gets, EditsAndEchoes)
{
	// One byte of size is kept for the terminator: size 4 holds "abc", and d, e and f are neither
	// stored nor echoed. An erase steps back, prints a blank and steps back again; for 0x7f the
	// first character echoed is the 0x7f itself. Masking turns 0xe1 into 0x61, a, and 0xc2 into
	// 0x42, B.
	const struct {
		size_t size;
		int visible;
		std::string keys, line, echo;
	} cases[] = {
	    {4, 1, "abcdef\r", "abc", "abc\r"},       // extra input dropped
	    {4, 1, "abcdef\b\r", "ab", "abc\b \b\r"},
	    {16, 1, "ab\bc\n", "ac", "ab\b \bc\n"},
	    {16, 1, "ab\x7f\r", "a", "ab\x7f \b\r"},
	    {16, 1, "\bx\r", "x", "x\r"},             // nothing to erase
	    {16, 1, "\x7f\b\b\n", "", "\n"},
	    {16, 0, "secret\b!\r", "secre!", "\r"},   // only the line end
	    {16, 1, "\xe1\xc2\r", "aB", "aB\r"},      // masked to 7 bits
	    {16, 1, "\x88\r", "", "\r"},              // 0x88 is a backspace
	    {16, 1, "\r", "", "\r"},
	    {16, 1, "ok\rrest", "ok", "ok\r"},        // stops at the line end
	    {1, 1, "abc\n", "", "\n"},
	};
	for (const auto &c : cases) {
		// Without a reset for each row, the echo of earlier rows would still be in the console
		// text.
		fake::reset();
		fake::keyboard = c.keys;
		char buf[16];
		memset(buf, '#', sizeof(buf));
		gets(buf, c.size, c.visible);
		EXPECT_STREQ(buf, c.line.c_str()) << "keys " << c.keys;
		EXPECT_EQ(fake::console, c.echo) << "keys " << c.keys;
		if (c.size < sizeof(buf)) {
			EXPECT_EQ(buf[c.size], '#') << "wrote past the size";
		}
	}
}

TEST_F(Gets, LeavesTheRestOfTheInput)
{
	fake::keyboard = "ok\rrest";
	char buf[8];
	gets(buf, sizeof(buf), 1);
	EXPECT_EQ(fake::keyboard, "rest");
}

TEST_F(Gets, StoresNulCharacters)
{
	// The explicit length keeps the embedded NUL, where the string constructor would otherwise
	// stop.
	fake::keyboard = std::string("a\0b\r", 4);
	char buf[8];
	memset(buf, '#', sizeof(buf));
	gets(buf, sizeof(buf), 0);
	EXPECT_EQ(std::string(buf, 4), std::string("a\0b\0", 4));
}

TEST_F(Gets, SizeZeroStoresNothing)
{
	fake::keyboard = "abc\b\r";
	char buf[4] = {'#', '#', '#', '#'};
	// No terminator is written either, and the backspace has nothing to erase; the line end is
	// still echoed and ends the call.
	gets(buf, 0, 1);
	EXPECT_EQ(std::string(buf, 4), "####");
	EXPECT_EQ(fake::console, "\r");
}

TEST(InetNtoa, FormatsTheBytesInMemoryOrder)
{
	const struct {
		u_char b[4];
		const char *text;
	} cases[] = {
	    {{10, 0, 0, 1}, "10.0.0.1"},
	    {{0, 0, 0, 0}, "0.0.0.0"},
	    {{255, 255, 255, 255}, "255.255.255.255"},
	    {{192, 168, 100, 9}, "192.168.100.9"},
	    {{1, 20, 109, 250}, "1.20.109.250"},
	};
	for (const auto &c : cases) {
		uint32_t a;
		// Copying the bytes fixes their order in memory, so the expected text does not depend on
		// the host's byte order.
		memcpy(&a, c.b, 4);
		char buf[16];
		memset(buf, '#', sizeof(buf));
		EXPECT_EQ(inet_ntoa_r(a, buf), buf);
		EXPECT_STREQ(buf, c.text);
		EXPECT_STREQ(inet_ntoa(a), c.text);
	}
}

TEST(InetNtoa, SharesOneStaticBuffer)
{
	const u_char x[4] = {1, 2, 3, 4}, y[4] = {5, 6, 7, 8};
	uint32_t a, b;
	memcpy(&a, x, 4);
	memcpy(&b, y, 4);
	// The second call overwrites the text of the first, so a caller needing both must copy one or
	// use inet_ntoa_r.
	char *first = inet_ntoa(a);
	char *second = inet_ntoa(b);
	EXPECT_EQ(first, second);
	EXPECT_STREQ(first, "5.6.7.8");
}

TEST(Scanc, CountsFromTheFirstMatchingByte)
{
	// A byte matches when its table entry shares a bit with the mask, and the result is the count
	// of bytes left, the match included. Mask 0x01 finds a at index 3 of 5, giving 5 - 3 = 2; mask
	// 0x03 accepts a or b and stops at b, giving 3.
	u_char table[256] = {};
	table[u_char('a')] = 0x01;
	table[u_char('b')] = 0x02;
	table[0xff] = 0x80;
	const u_char s[] = {'x', 'y', 'b', 'a', 0xff};
	EXPECT_EQ(scanc(5, s, table, 0x01), 2);
	EXPECT_EQ(scanc(5, s, table, 0x02), 3);
	EXPECT_EQ(scanc(5, s, table, 0x03), 3);
	EXPECT_EQ(scanc(5, s, table, 0x80), 1);
	EXPECT_EQ(scanc(5, s, table, 0x40), 0) << "no match";
	EXPECT_EQ(scanc(3, s + 2, table, 0x02), 3) << "first byte matches";
	EXPECT_EQ(scanc(0, s + 2, table, 0xff), 0) << "empty";
	EXPECT_EQ(scanc(2, s, table, 0xff), 0) << "match past the length";
}

TEST(Skpc, CountsFromTheFirstDifferentByte)
{
	// The result again counts the bytes left: the first nonzero byte is at index 2 of 3, giving 1.
	// Zero means that no byte differed.
	char zz[] = {0, 0, 0x78};
	EXPECT_EQ(skpc(0, 3, zz), 1);
	EXPECT_EQ(skpc(0, 2, zz), 0) << "all equal";
	EXPECT_EQ(skpc(0, 0, zz), 0) << "empty";
	EXPECT_EQ(skpc(0x78, 3, zz), 3) << "first byte differs";
	char hi[] = {(char)0xff, (char)0xff, 1};
	EXPECT_EQ(skpc(0xff, 3, hi), 1) << "bytes above 0x7f";
}

TEST(Strvalid, NeedsANulWithinTheLength)
{
	// The NUL of "ab" is at index 2, outside a length of 2 but inside 3.
	EXPECT_EQ(strvalid("ab", 2), 0);
	EXPECT_EQ(strvalid("ab", 3), 1);
	EXPECT_EQ(strvalid("", 1), 1);
	EXPECT_EQ(strvalid("", 0), 0);
	const char no_nul[3] = {'a', 'b', 'c'};
	EXPECT_EQ(strvalid(no_nul, 3), 0);
}

} // namespace
