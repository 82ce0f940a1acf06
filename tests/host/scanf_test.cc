// The kernel's scanf subset, against the C library where the two agree.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

// Taken before the kernel headers rename sscanf to the kernel's.
static int (*const libc_sscanf)(const char *, const char *, ...) = std::sscanf;

#include "sys/systm.h"

namespace {

TEST(Sscanf, HintLine)
{
	char name[33] = {}, res[33] = {}, val[129] = {};
	int unit = -1;
	EXPECT_EQ(sscanf("hint.sio.0.irq=4", "hint.%32[^.].%d.%32[^=]=%128s",
		      name, &unit, res, val),
	    4);
	EXPECT_STREQ(name, "sio");
	EXPECT_EQ(unit, 0);
	EXPECT_STREQ(res, "irq");
	EXPECT_STREQ(val, "4");
}

TEST(Sscanf, ResultWhenInputRunsOut)
{
	int a = 7, b = 7, n = 7;
	const struct {
		const char *in, *fmt;
		int want;
	} cases[] = {
	    {"", "%d", -1},        // nothing before the first conversion
	    {"   ", "%d", -1},     // only white space is no better
	    {"", "abc", -1},       // literal with no input
	    {"ab", "abc", -1},
	    {"x", "%d", 0},        // a mismatch, not a shortage
	    {"abx", "abc%d", 0},
	    {"5", "%d %d", 1},     // ran out after a conversion
	    {"5", "%d,%d", 1},
	    {"", "", 0},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(sscanf(c.in, c.fmt, &a, &b), c.want)
		    << "\"" << c.in << "\" with \"" << c.fmt << "\"";
		EXPECT_EQ(libc_sscanf(c.in, c.fmt, &a, &b), c.want);
	}
	// %n is a conversion, so a later shortage is no longer -1.
	EXPECT_EQ(sscanf("", "%n%d", &n, &a), 0);
	EXPECT_EQ(n, 0);
}

// One integer conversion followed by %n; compares value, result and the
// characters taken with the C library.
TEST(Sscanf, IntegersAgreeWithTheCLibrary)
{
	const char *inputs[] = {
	    "42", "-42", "+7", "  \t 12abc", "0", "-0", "017", "08", "0x1f",
	    "0X1F", "-0x10", "1f", "ff", "FfZ", "7fffffff", "-7FFFFFFF", "777", "0009", "12 34", "-", "+", "z", "0x1fg",
	};
	const char *fmts[] = {"%d%n", "%i%n", "%o%n", "%u%n", "%x%n",
			      "%3d%n", "%2u%n", "%1x%n"};
	for (const char *f : fmts) {
		for (const char *in : inputs) {
			int kv = 123, kn = -1, cv = 123, cn = -1;
			int kr = sscanf(in, f, &kv, &kn);
			int cr = libc_sscanf(in, f, &cv, &cn);
			EXPECT_EQ(kr, cr) << f << " on \"" << in << "\"";
			EXPECT_EQ(kv, cv) << f << " on \"" << in << "\"";
			EXPECT_EQ(kn, cn) << f << " on \"" << in << "\"";
		}
	}
	// The ends of the int range, where the conversions differ.
	const struct {
		const char *in, *fmt;
	} ends[] = {
	    {"2147483647", "%d%n"}, {"-2147483648", "%d%n"},
	    {"-2147483648", "%i%n"}, {"0x7fffffff", "%i%n"},
	    {"4294967295", "%u%n"}, {"ffffffff", "%x%n"},
	    {"37777777777", "%o%n"},
	};
	for (const auto &c : ends) {
		int kv = 123, kn = -1, cv = 123, cn = -1;
		EXPECT_EQ(sscanf(c.in, c.fmt, &kv, &kn),
		    libc_sscanf(c.in, c.fmt, &cv, &cn));
		EXPECT_EQ(kv, cv) << c.fmt << " on \"" << c.in << "\"";
		EXPECT_EQ(kn, cn) << c.fmt << " on \"" << c.in << "\"";
	}
}

TEST(Sscanf, StringsCharactersAndSetsAgreeWithTheCLibrary)
{
	const struct {
		const char *in, *fmt;
	} cases[] = {
	    {"  word next", "%s%n"},
	    {"abcdef", "%3s%n"},
	    {"abcdef", "%c%n"},
	    {"  abcdef", "%c%n"},       // %c takes white space
	    {"abcdef", "%4c%n"},
	    {"abcd,ef", "%[a-c]%n"},
	    {"ab,cd", "%[^,]%n"},
	    {"]a]b", "%[]a]%n"},        // "]" first belongs to the set
	    {"xy]z", "%[^]]%n"},
	    {"a-b", "%[a-]%n"},         // "-" before "]" is itself
	    {"-ab", "%[-a]%n"},
	    {"5-a", "%[-a]%n"},         // a leading "-" starts no range
	    {"\xff\xfe" "a", "%[^a]%n"}, // a negated set holds the top byte
	    {"abcdef", "%3[a-z]%n"},
	    {"b", "%[a]%n"},            // empty run ends the scan
	    {"  ab", "%[a-z]%n"},       // a scan set does not skip spaces
	    {"1 2", "%*d %s%n"},
	};
	for (const auto &c : cases) {
		char kb[32], cb[32];
		memset(kb, '#', sizeof(kb));
		memset(cb, '#', sizeof(cb));
		int kn = -1, cn = -1;
		int kr = sscanf(c.in, c.fmt, kb, &kn);
		int cr = libc_sscanf(c.in, c.fmt, cb, &cn);
		EXPECT_EQ(kr, cr) << c.fmt << " on \"" << c.in << "\"";
		EXPECT_EQ(kn, cn) << c.fmt << " on \"" << c.in << "\"";
		EXPECT_EQ(std::string(kb, sizeof(kb)), std::string(cb, sizeof(cb)))
		    << c.fmt << " on \"" << c.in << "\"";
	}
}

TEST(Sscanf, SuppressionAssignsNothing)
{
	int a = 0, b = 0;
	EXPECT_EQ(sscanf("1 2 3", "%*d %d %d", &a, &b), 2);
	EXPECT_EQ(a, 2);
	EXPECT_EQ(b, 3);
	EXPECT_EQ(sscanf("ab cd 9", "%*s %*[a-z] %d", &a), 1);
	EXPECT_EQ(a, 9);
	EXPECT_EQ(sscanf("xyz9", "%*2c%*c%d", &a), 1);
	EXPECT_EQ(a, 9);
	// Suppressed conversions still count against the -1 rule.
	EXPECT_EQ(sscanf("7", "%*d%d", &a), 0);
}

TEST(Sscanf, WidthsSplitFields)
{
	int a = 0, b = 0;
	char s1[8] = {}, s2[8] = {};
	EXPECT_EQ(sscanf("12345", "%2d%d", &a, &b), 2);
	EXPECT_EQ(a, 12);
	EXPECT_EQ(b, 345);
	EXPECT_EQ(sscanf("abcdef", "%3s%s", s1, s2), 2);
	EXPECT_STREQ(s1, "abc");
	EXPECT_STREQ(s2, "def");
	// The sign counts against the width.
	EXPECT_EQ(sscanf("-123", "%2d%d", &a, &b), 2);
	EXPECT_EQ(a, -1);
	EXPECT_EQ(b, 23);
}

TEST(Sscanf, NumbersStopAtThirtyOneCharacters)
{
	std::string digits = std::string(36, '0') + "42";
	int a = -1, b = -1, n = -1;
	EXPECT_EQ(sscanf(digits.c_str(), "%d%n%d", &a, &n, &b), 2);
	EXPECT_EQ(a, 0);
	EXPECT_EQ(n, 31);
	EXPECT_EQ(b, 42);
	// A larger width is held to the same limit.
	EXPECT_EQ(sscanf(digits.c_str(), "%40d%n", &a, &n), 1);
	EXPECT_EQ(n, 31);
}

TEST(Sscanf, DanglingXIsGivenBack)
{
	const struct {
		const char *in, *fmt;
		u_int value;
		int taken;  // characters taken by the number
	} cases[] = {
	    {"0xg", "%x%n", 0, 1},
	    {"0x", "%x%n", 0, 1},
	    {"-0xz", "%x%n", 0, 2},
	    {"0x1", "%2x%n", 0, 1},  // width ran out right after the x
	    {"0x", "%i%n", 0, 1},
	    {"0x5", "%d%n", 0, 1},   // no prefix in decimal at all
	    {"0x5", "%o%n", 0, 1},
	    {"0x5", "%x%n", 5, 3},
	    {"0X5", "%i%n", 5, 3},
	    {"10x", "%x%n", 16, 2},  // only a leading zero makes a prefix
	    {"00x1", "%x%n", 0, 2},
	};
	for (const auto &c : cases) {
		u_int v = 99;
		int n = -1;
		char next = '?';
		std::string fmt = std::string(c.fmt) + "%c";
		int r = sscanf(c.in, fmt.c_str(), &v, &n, &next);
		EXPECT_EQ(v, c.value) << c.fmt << " on \"" << c.in << "\"";
		EXPECT_EQ(n, c.taken) << c.fmt << " on \"" << c.in << "\"";
		if (c.in[c.taken] != '\0') {
			EXPECT_EQ(r, 2) << c.fmt << " on \"" << c.in << "\"";
			EXPECT_EQ(next, c.in[c.taken]);
		}
	}
}

TEST(Sscanf, NothingNumericEndsTheScan)
{
	int a = 5, b = 5;
	const char *inputs[] = {"-", "+x", "-y 3", "x1", "0x"};
	for (const char *in : inputs) {
		a = b = 5;
		// "0x" scans as the number 0 with %x; everything else fails.
		int want = strcmp(in, "0x") == 0 ? 1 : 0;
		EXPECT_EQ(sscanf(in, "%x %d", &a, &b), want) << in;
		EXPECT_EQ(b, 5) << in;
	}
}

TEST(Sscanf, SizeLettersStoreTheirWidthOnly)
{
	// Sentinels on both sides catch stores of the wrong width.
	struct {
		short lo;
		short v;
		short hi;
	} h = {1, 0, 2};
	EXPECT_EQ(sscanf("-5", "%hd", &h.v), 1);
	EXPECT_EQ(h.v, -5);
	EXPECT_EQ(h.lo, 1);
	EXPECT_EQ(h.hi, 2);
	EXPECT_EQ(sscanf("70000", "%hu", (u_short *)&h.v), 1);
	EXPECT_EQ((u_short)h.v, 70000 & 0xffff);
	EXPECT_EQ(h.hi, 2);

	long l = 0;
	u_long ul = 0;
	EXPECT_EQ(sscanf("-2147483648 ffffffff", "%ld %lx", &l, &ul), 2);
	EXPECT_EQ(l, -2147483647L - 1);
	EXPECT_EQ(ul, 0xffffffffUL);

	struct {
		quad_t v;
		int hi;
	} q = {0, 3};
	EXPECT_EQ(sscanf("9223372036854775807", "%qd", &q.v), 1);
	EXPECT_EQ(q.v, 9223372036854775807LL);
	EXPECT_EQ(sscanf("-9223372036854775808", "%qd", &q.v), 1);
	EXPECT_EQ(q.v, -9223372036854775807LL - 1);
	EXPECT_EQ(q.hi, 3);

	u_quad_t uq = 0;
	EXPECT_EQ(sscanf("18446744073709551615", "%qu", &uq), 1);
	EXPECT_EQ(uq, ~0ULL);
	EXPECT_EQ(sscanf("0x123456789abcdef0", "%qx", &uq), 1);
	EXPECT_EQ(uq, 0x123456789abcdef0ULL);
	EXPECT_EQ(sscanf("01777777777777777777777", "%qo", &uq), 1);
	EXPECT_EQ(uq, ~0ULL);

	// "ll" is the C spelling of the same.
	long long ll = 0;
	EXPECT_EQ(sscanf("-4294967296", "%lld", &ll), 1);
	EXPECT_EQ(ll, -4294967296LL);

	// Without a size letter an int is stored, whatever the value.
	struct {
		int v;
		int hi;
	} i = {0, 4};
	EXPECT_EQ(sscanf("4294967297", "%d", &i.v), 1);
	EXPECT_EQ(i.hi, 4);
}

TEST(Sscanf, PointerConversion)
{
	void *p = nullptr;
	EXPECT_EQ(sscanf("0xdeadbeef", "%p", &p), 1);
	EXPECT_EQ(p, (void *)0xdeadbeefu);
	EXPECT_EQ(sscanf("1234", "%p", &p), 1);
	EXPECT_EQ(p, (void *)0x1234);
}

TEST(Sscanf, CountOfCharactersTaken)
{
	int a = 0, n1 = -1, n2 = -1;
	EXPECT_EQ(sscanf("12 34", "%d%n %n", &a, &n1, &n2), 1);
	EXPECT_EQ(n1, 2);
	EXPECT_EQ(n2, 3);
	short hn = -1;
	EXPECT_EQ(sscanf("abc", "ab%hn", &hn), 0) << "%n is not an assignment";
	EXPECT_EQ(hn, 2);
	EXPECT_EQ(sscanf("abc", "abc%n", &n1), 0);
	EXPECT_EQ(n1, 3) << "%n works at the end of the input";
}

TEST(Sscanf, CharactersAreStoredWithoutNul)
{
	char b[4] = {'#', '#', '#', '#'};
	EXPECT_EQ(sscanf("xyz", "%2c", b), 1);
	EXPECT_EQ(std::string(b, 4), "xy##");
	// Fewer characters than the width: what remains is taken.
	memset(b, '#', sizeof(b));
	int n = -1;
	EXPECT_EQ(sscanf("ab", "%3c%n", b, &n), 1);
	EXPECT_EQ(std::string(b, 4), "ab##");
	EXPECT_EQ(n, 2);
	EXPECT_EQ(sscanf("ab", "%*5c%n", &n), 0);
	EXPECT_EQ(n, 2);
}

TEST(Sscanf, ScanSetRanges)
{
	const struct {
		const char *in, *fmt, *out;
	} cases[] = {
	    {"abc-xyz", "%[a-c]", "abc"},
	    {"z-ay", "%[z-a]", "z-a"},     // reversed: three characters
	    {"a-a-", "%[a-a]", "a"},        // equal ends make one character
	    {"]-^x", "%[]^-]", "]-^"},      // "]" first, "-" before "]"
	    {"cbax", "%[a-c]", "cba"},
	    {"ace-", "%[a-ce]", "ace"},
	    {"bd", "%[a-cd-e]", "bd"},
	    {"Hello, world", "%[^,]", "Hello"},
	    {"]]]x", "%[^x]", "]]]"},
	    {"abc]", "%[^]]", "abc"},       // "]" right after "^" is a member
	    {"\xe9\xe8z", "%[\xe0-\xef]", "\xe9\xe8"},  // bytes above 0x7f
	    {"abc", "%[abc", "abc"},        // an unclosed set runs to the end
	};
	for (const auto &c : cases) {
		char out[16] = {};
		EXPECT_EQ(sscanf(c.in, c.fmt, out), 1) << c.fmt << " on " << c.in;
		EXPECT_STREQ(out, c.out) << c.fmt << " on " << c.in;
	}
}

TEST(Sscanf, OrdinaryCharactersAndWhiteSpace)
{
	int a = 0, b = 0;
	EXPECT_EQ(sscanf("x=1,y=2", "x=%d,y=%d", &a, &b), 2);
	EXPECT_EQ(b, 2);
	EXPECT_EQ(sscanf("x = 1", "x=%d", &a), 0) << "no space in the format";
	EXPECT_EQ(sscanf("x  =\t3", "x = %d", &a), 1);
	EXPECT_EQ(a, 3);
	EXPECT_EQ(sscanf("x=4", "x = %d", &a), 1) << "space matches none too";
	EXPECT_EQ(a, 4);
	EXPECT_EQ(sscanf("7%", "%d%%", &a), 1);
	EXPECT_EQ(sscanf("7x", "%d%%%d", &a, &b), 1);
}

// These formats are wrong on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
TEST(Sscanf, UnknownConversionOnlySkipsWhiteSpace)
{
	int a = 0;
	EXPECT_EQ(sscanf("   5", "%y%d", &a), 1);
	EXPECT_EQ(a, 5);
	int n = -1;
	EXPECT_EQ(sscanf("  q", "%X%n", &n), 0);
	EXPECT_EQ(n, 2);
}
#pragma GCC diagnostic pop

TEST(Sscanf, VsscanfTakesAnArgumentList)
{
	struct local {
		static int scan(const char *in, const char *fmt, ...)
		{
			va_list ap;
			va_start(ap, fmt);
			int r = vsscanf(in, fmt, ap);
			va_end(ap);
			return r;
		}
	};
	int a = 0;
	char s[8] = {};
	EXPECT_EQ(local::scan("9 nine", "%d %7s", &a, s), 2);
	EXPECT_EQ(a, 9);
	EXPECT_STREQ(s, "nine");
}

} // namespace
