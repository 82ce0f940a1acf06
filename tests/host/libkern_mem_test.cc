// The kernel's own memory and string routines. On the host they would clash
// with the C library's, so this file compiles a renamed copy of them and
// checks it against the C library.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Compiles the kernel's memory and string routines under kern_ names, so they can be called beside
// the C library's. The defines must come after the standard headers, whose own declarations they
// would otherwise rename, and must be dropped before the tests use the plain names. The memory,
// length, comparison and substring tests run both versions on the same input; the string copies
// and character searches are held to fixed results.
#define memcpy kern_memcpy
#define memmove kern_memmove
#define memset kern_memset
#define memcmp kern_memcmp
#define bcopy kern_bcopy
#define bzero kern_bzero
#define bcmp kern_bcmp
#define strlen kern_strlen
#define strnlen kern_strnlen
#define strcmp kern_strcmp
#define strncmp kern_strncmp
#define strcpy kern_strcpy
#define strncpy kern_strncpy
#define strcat kern_strcat
#define strchr kern_strchr
#define strrchr kern_strrchr
#define strstr kern_strstr
#include "../../sys/libkern/mem.cc"
#include "../../sys/libkern/string.cc"

// From here on the plain names are the C library's again.
#undef memcpy
#undef memmove
#undef memset
#undef memcmp
#undef bcopy
#undef bzero
#undef bcmp
#undef strlen
#undef strnlen
#undef strcmp
#undef strncmp
#undef strcpy
#undef strncpy
#undef strcat
#undef strchr
#undef strrchr
#undef strstr

namespace {

// Comparison routines promise only the sign of their result, so both sides are reduced to -1, 0 or
// 1 first: 5 gives 1 - 0 = 1, -3 gives 0 - 1 = -1.
int sign(int v) { return (v > 0) - (v < 0); }

// Every offset pair and length in a small window, overlapping both ways.
TEST(KernMem, MoveHandlesOverlapInBothDirections)
{
	for (int src = 0; src < 12; src++) {
		for (int dst = 0; dst < 12; dst++) {
			// The larger offset bounds the length, so neither range leaves the 48 bytes: with src
			// 3 and dst 11, len stops at 37.
			for (size_t len = 0; len + (src > dst ? src : dst) <= 48;
			     len++) {
				unsigned char got[48], want[48];
				// No value repeats within the 48 bytes, so a byte fetched from the wrong place
				// shows up.
				for (int i = 0; i < 48; i++)
					got[i] = want[i] = (unsigned char)(i * 7 + 1);
				kern_memmove(got + dst, got + src, len);
				std::memmove(want + dst, want + src, len);
				ASSERT_EQ(std::memcmp(got, want, 48), 0)
				    << "src " << src << " dst " << dst << " len " << len;

				// The move above changed both arrays, so they are refilled before bcopy, which
				// takes its source first.
				for (int i = 0; i < 48; i++)
					got[i] = want[i] = (unsigned char)(i * 5 + 3);
				kern_bcopy(got + src, got + dst, len);
				std::memmove(want + dst, want + src, len);
				ASSERT_EQ(std::memcmp(got, want, 48), 0)
				    << "bcopy src " << src << " dst " << dst << " len "
				    << len;
			}
		}
	}
}

TEST(KernMem, CopyAtEveryAlignment)
{
	for (int so = 0; so < 8; so++) {
		for (int d = 0; d < 8; d++) {
			for (size_t len = 0; len < 40; len++) {
				unsigned char src[48], got[48], want[48];
				for (int i = 0; i < 48; i++) {
					// The source runs from 200 down to 153 and never equals the 0xee fill, so a
					// stray write outside the range is visible.
					src[i] = (unsigned char)(200 - i);
					got[i] = want[i] = 0xee;
				}
				EXPECT_EQ(kern_memcpy(got + d, src + so, len), got + d);
				std::memcpy(want + d, src + so, len);
				ASSERT_EQ(std::memcmp(got, want, 48), 0)
				    << "src+" << so << " dst+" << d << " len " << len;
			}
		}
	}
}

TEST(KernMem, SetTouchesOnlyItsRange)
{
	for (int off = 0; off < 8; off++) {
		for (size_t len = 0; len < 40; len++) {
			unsigned char got[48], want[48];
			std::memset(got, 0x11, 48);
			std::memset(want, 0x11, 48);
			// Only the low byte of the value counts: 0x1a5 must store 0xa5.
			EXPECT_EQ(kern_memset(got + off, 0x1a5, len), got + off);
			std::memset(want + off, 0xa5, len);
			ASSERT_EQ(std::memcmp(got, want, 48), 0)
			    << "off " << off << " len " << len;

			std::memset(got, 0x11, 48);
			kern_bzero(got + off, len);
			std::memset(want, 0x11, 48);
			std::memset(want + off, 0, len);
			ASSERT_EQ(std::memcmp(got, want, 48), 0)
			    << "bzero off " << off << " len " << len;
		}
	}
}

TEST(KernMem, CompareBytesAsUnsigned)
{
	// The bytes above 0x7f tell unsigned from signed comparison: 0x80 is 128 and sorts after 1,
	// but as a signed char it would be -128 and sort before it. Length 2 stops short of the c/d
	// difference, and length 0 makes even x and y equal.
	const struct {
		const char *a, *b;
		size_t len;
	} cases[] = {
	    {"abc", "abc", 3}, {"abc", "abd", 3}, {"abd", "abc", 3},
	    {"abc", "abd", 2}, {"\x80", "\x01", 1}, {"\x01", "\xff", 1},
	    {"x", "y", 0},
	};
	for (const auto &c : cases) {
		int want = sign(std::memcmp(c.a, c.b, c.len));
		EXPECT_EQ(sign(kern_memcmp(c.a, c.b, c.len)), want)
		    << c.a << " vs " << c.b;
		// bcmp tells equal from different and gives no order, so just zero or nonzero is compared.
		EXPECT_EQ(kern_bcmp(c.a, c.b, c.len) != 0, want != 0);
	}
}

TEST(KernString, LengthsAndComparisons)
{
	const char *strs[] = {"", "a", "ab", "abc", "abd", "b", "\xff", "a\xff",
			      "hello world"};
	for (const char *s : strs) {
		EXPECT_EQ(kern_strlen(s), std::strlen(s));
		// The limits cut inside, at or beyond the string: "hello world" gives 2 for max 2 and its
		// full 11 for max 100.
		for (size_t max : {0u, 1u, 2u, 100u})
			EXPECT_EQ(kern_strnlen(s, max), std::min(max, std::strlen(s)));
		for (const char *t : strs) {
			EXPECT_EQ(sign(kern_strcmp(s, t)), sign(std::strcmp(s, t)))
			    << s << " vs " << t;
			for (size_t n : {0u, 1u, 2u, 5u})
				EXPECT_EQ(sign(kern_strncmp(s, t, n)),
				    sign(std::strncmp(s, t, n)))
				    << s << " vs " << t << " n " << n;
		}
	}
}

TEST(KernString, Copies)
{
	char buf[16];
	std::memset(buf, '#', sizeof(buf));
	EXPECT_EQ(kern_strcpy(buf, "abc"), buf);
	// The # in the fifth byte shows that the copy ended with its terminator.
	EXPECT_EQ(std::string(buf, 5), std::string("abc\0#", 5));
	EXPECT_EQ(kern_strcat(buf, "de"), buf);
	EXPECT_STREQ(buf, "abcde");

	// strncpy pads a short source and does not terminate a long one.
	std::memset(buf, '#', sizeof(buf));
	EXPECT_EQ(kern_strncpy(buf, "ab", 5), buf);
	EXPECT_EQ(std::string(buf, 6), std::string("ab\0\0\0#", 6));
	std::memset(buf, '#', sizeof(buf));
	kern_strncpy(buf, "abcdef", 3);
	EXPECT_EQ(std::string(buf, 4), "abc#");
}

TEST(KernString, Searches)
{
	const char *s = "abcabc";
	EXPECT_EQ(kern_strchr(s, 'c'), s + 2);
	EXPECT_EQ(kern_strrchr(s, 'c'), s + 5);
	EXPECT_EQ(kern_strchr(s, 'z'), nullptr);
	EXPECT_EQ(kern_strrchr(s, 'z'), nullptr);
	// The terminator counts as part of the string, so searching for it finds the end, not null.
	EXPECT_EQ(kern_strchr(s, '\0'), s + 6);
	EXPECT_EQ(kern_strrchr(s, '\0'), s + 6);

	// In "aaab" the match begun at byte 0 fails on its third character, and the search must resume
	// at byte 1 to find "aab". An empty needle matches at the start, even in an empty string.
	const struct {
		const char *hay, *needle;
	} cases[] = {
	    {"aaab", "aab"}, {"abc", ""}, {"", ""}, {"", "a"}, {"abc", "abcd"},
	    {"hello world", "o w"}, {"hello", "lo"}, {"hello", "ol"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(kern_strstr(c.hay, c.needle), std::strstr(c.hay, c.needle))
		    << c.needle << " in " << c.hay;
}

} // namespace
