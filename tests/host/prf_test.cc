// The kernel formatter: C-compatible conversions checked against the C
// library, kernel-only conversions and the bounded writers checked exactly.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fakes.h"
#include "libc_ref.h"

#include "sys/systm.h"

namespace {

void append(int c, void *arg)
{
	static_cast<std::string *>(arg)->push_back((char)c);
}

std::string vkfmt(int radix, const char *fmt, va_list ap)
{
	std::string s;
	kvprintf(fmt, append, &s, radix, ap);
	return s;
}

std::string kfmt(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::string s = vkfmt(10, fmt, ap);
	va_end(ap);
	return s;
}

std::string kfmt_radix(int radix, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::string s = vkfmt(radix, fmt, ap);
	va_end(ap);
	return s;
}

int kcount(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::string s;
	int n = kvprintf(fmt, append, &s, 10, ap);
	va_end(ap);
	EXPECT_EQ((size_t)n, s.size()) << fmt;
	return n;
}

int ksnr(char *buf, size_t size, int radix, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vsnrprintf(buf, size, radix, fmt, ap);
	va_end(ap);
	return n;
}

// Collects mismatches so a broken formatter reports a few, not thousands.
struct Mismatches {
	std::vector<std::string> list;
	void check(const std::string &what, const std::string &got,
		   const std::string &want)
	{
		if (got != want)
			list.push_back(what + ": kernel \"" + got + "\" C \"" +
				       want + "\"");
	}
	void report()
	{
		std::string msg;
		for (size_t i = 0; i < list.size() && i < 20; i++)
			msg += list[i] + "\n";
		EXPECT_TRUE(list.empty()) << list.size() << " mismatches, first:\n"
					  << msg;
	}
};

// Formats one value with both formatters, passing it as the type the
// length modifier names.
void same_int(Mismatches &m, const std::string &fmt, const std::string &mod,
	      long long v)
{
	// The C library knows "q" only as "ll".
	std::string cfmt = fmt;
	if (mod == "q")
		cfmt.replace(cfmt.find('q'), 1, "ll");
	const char *kf = fmt.c_str(), *cf = cfmt.c_str();
	std::string got, want;
	if (mod == "" || mod == "h" || mod == "hh") {
		got = kfmt(kf, (int)v);
		want = libc::format(cf, (int)v);
	} else if (mod == "l") {
		got = kfmt(kf, (long)v);
		want = libc::format(cf, (long)v);
	} else if (mod == "z") {
		got = kfmt(kf, (size_t)v);
		want = libc::format(cf, (size_t)v);
	} else if (mod == "t") {
		got = kfmt(kf, (ptrdiff_t)v);
		want = libc::format(cf, (ptrdiff_t)v);
	} else {   // ll, q, j
		got = kfmt(kf, v);
		want = libc::format(cf, v);
	}
	m.check(fmt + " of " + std::to_string(v), got, want);
}

// Every flag, width, precision and length-modifier combination of the
// integer conversions, over values at the edges of each type.
TEST(KvprintfIntegers, MatchCLibraryForAllCombinations)
{
	const char *flags[] = {"", "-", "0", "#", "-#", "0#", "-0"};
	const char *widths[] = {"", "1", "6", "25"};
	const char *precs[] = {"", ".", ".0", ".1", ".3", ".22"};
	const char convs[] = {'d', 'i', 'u', 'o', 'x'};
	const char *mods[] = {"", "hh", "h", "l", "ll", "q", "j", "z", "t"};
	const long long values[] = {0, 1, -1, 7, 8, 42, -42, 255, 256, 0x7fff,
				    -0x8000, 0xffff, 0x7fffffff,
				    -0x7fffffffLL - 1, 0xffffffffLL,
				    0x123456789abcdefLL, INT64_MAX, INT64_MIN};
	Mismatches m;
	for (const char *f : flags)
		for (const char *w : widths)
			for (const char *p : precs)
				for (const char *mod : mods)
					for (char c : convs)
						for (long long v : values)
							same_int(m,
								 std::string("[%") + f + w + p +
								     mod + c + "]",
								 mod, v);
	m.report();
}

TEST(KvprintfIntegers, StarWidthAndPrecisionMatchCLibrary)
{
	Mismatches m;
	const int stars[] = {-12, -3, -1, 0, 1, 4, 9};
	for (int a : stars) {
		for (int b : stars) {
			std::string what = "star " + std::to_string(a) + "," +
					   std::to_string(b);
			m.check(what + " %*.*d", kfmt("[%*.*d]", a, b, -42),
				libc::format("[%*.*d]", a, b, -42));
			m.check(what + " %-*.*x", kfmt("[%-*.*x]", a, b, 0xbeef),
				libc::format("[%-*.*x]", a, b, 0xbeef));
			// Not a literal: the C compiler would warn that "0"
			// yields to the precision, which is what is checked.
			const char *zf = "[%0*.*u]";
			m.check(what + " %0*.*u", kfmt(zf, a, b, 7u),
				libc::format(zf, a, b, 7u));
			m.check(what + " %*.*s", kfmt("[%*.*s]", a, b, "hello"),
				libc::format("[%*.*s]", a, b, "hello"));
		}
		m.check("star %*c", kfmt("[%*c]", a, 'q'),
			libc::format("[%*c]", a, 'q'));
	}
	m.report();
}

TEST(KvprintfStrings, MatchCLibrary)
{
	const char *fmts[] = {"[%s]", "[%5s]", "[%-5s]", "[%.1s]", "[%.0s]",
			      "[%8.3s]", "[%-8.3s]", "[%1s]", "[%.20s]",
			      "[%c]", "[%3c]", "[%-3c]"};
	const char *strs[] = {"", "ab", "hello world"};
	Mismatches m;
	for (const char *f : fmts) {
		if (std::string(f).find('c') != std::string::npos) {
			m.check(f, kfmt(f, 'Z'), libc::format(f, 'Z'));
			continue;
		}
		for (const char *s : strs)
			m.check(std::string(f) + " of \"" + s + "\"", kfmt(f, s),
				libc::format(f, s));
	}
	m.report();
}

// Conversions whose meaning is the kernel's own.
TEST(KvprintfKernelConversions, ProduceExactText)
{
	const u_char mac[6] = {0x00, 0x1a, 0x2b, 0xff, 0x10, 0x09};
	u_char seq[16];
	for (int i = 0; i < 16; i++)
		seq[i] = (u_char)(i * 17);
	struct {
		std::string got;
		const char *want;
	} cases[] = {
	    // %b: value in the descriptor's base, then the set bits' names.
	    {kfmt("%b", 3u, "\020\002BITTWO\001BITONE"), "3<BITTWO,BITONE>"},
	    {kfmt("%b", 0u, "\020\002BITTWO\001BITONE"), "0"},
	    {kfmt("%b", 2u, "\020\002BITTWO\001BITONE"), "2<BITTWO>"},
	    {kfmt("%b", 9u, "\010\001A\004D"), "11<A,D>"},
	    {kfmt("%b", 5u, "\012\001A\002B\003C"), "5<A,C>"},
	    {kfmt("%b", 4u, "\020\001ONE"), "4"},
	    {kfmt("%b", 0x80000001u, "\020\040HIGH\001LOW"), "80000001<HIGH,LOW>"},
	    {kfmt("[%b]", 0x1fu, "\020\001a\002bb\003ccc\004d\005e"),
	     "[1f<a,bb,ccc,d,e>]"},
	    // %D: width bytes as hex pairs with the separator between them.
	    {kfmt("%6D", mac, ":"), "00:1a:2b:ff:10:09"},
	    {kfmt("%1D", mac, ":"), "00"},
	    {kfmt("%*D", 3, mac, " - "), "00 - 1a - 2b"},
	    {kfmt("%D", seq, ""), "00112233445566778899aabbccddeeff"},
	    // %y: signed hexadecimal.
	    {kfmt("%y", -255), "-ff"},
	    {kfmt("%y", 255), "ff"},
	    {kfmt("%#y", -255), "-0xff"},
	    {kfmt("%6y", -255), "   -ff"},
	    {kfmt("%lly", -1LL), "-1"},
	    // %x and %X both in lower case; "#" only for non-zero values.
	    {kfmt("%#x", 0), "0"},
	    {kfmt("%#x", 255), "0xff"},
	    {kfmt("%X", 255), "ff"},
	    {kfmt("%#X", 0xabcu), "0xabc"},
	    {kfmt("%08X", 0xdeadu), "0000dead"},
	    {kfmt("%#o", 0), "0"},
	    {kfmt("%#o", 8), "010"},
	    // %p: "0x" only when no width was given.
	    {kfmt("%p", (void *)0x1234), "0x1234"},
	    {kfmt("%8p", (void *)0x1234), "    1234"},
	    {kfmt("%#8p", (void *)0x1234), "  0x1234"},
	    {kfmt("%p", (void *)nullptr), "0"},
	    {kfmt("%p", (void *)0xc0100000u), "0xc0100000"},
	    // "+" means signed, never a printed plus sign.
	    {kfmt("%+d", 5), "5"},
	    {kfmt("%+d", -5), "-5"},
	    // %s and %c details.
	    {kfmt("%s", (char *)nullptr), "(null)"},
	    {kfmt("%.3s", (char *)nullptr), "(nu"},
	    {kfmt("%5s|", "ab"), "   ab|"},
	    {kfmt("%-5s|", "ab"), "ab   |"},
	    {kfmt("%.1s", "ab"), "a"},
	    {kfmt("%c", 0x141), "A"},
	    {kfmt("%%"), "%"},
	    {kfmt("%5%"), "%"},
	    {kfmt("100%% sure"), "100% sure"},
	    // An unknown conversion is printed and ends all conversion.
	    {kfmt("%w%d", 42), "%w%d"},
	    {kfmt("a%-08lw b%s %%", "x"), "a%-08lw b%s %%"},
	    {kfmt("%d %L %d", 1, 2), "1 %L %d"},
	    {kfmt("% d", 3), "% d"},
	    // A format that ends inside a directive stops there.
	    {kfmt("abc%"), "abc%"},
	    {kfmt("abc%-5"), "abc%-5"},
	    {kfmt("abc%ll"), "abc%ll"},
	    // Bytes above 0x7f pass through unchanged.
	    {kfmt("\xe9t\xe9 %s", "\xff"), "\xe9t\xe9 \xff"},
	};
	for (auto &c : cases)
		EXPECT_EQ(c.got, c.want);
}

TEST(KvprintfKernelConversions, RadixConversion)
{
	struct {
		int radix;
		const char *fmt;
		long long v;
		const char *want;
	} cases[] = {
	    {16, "%r", 255, "ff"},
	    {2, "%r", 5, "101"},
	    {36, "%r", 35, "z"},
	    {36, "%r", 36, "10"},
	    {8, "%r", 8, "10"},
	    {10, "%r", -5, "4294967291"},    // unsigned without "+"
	    {10, "%+r", -5, "-5"},
	    {16, "%+r", -255, "-ff"},
	    {16, "%#r", 255, "0xff"},
	    {16, "%r", -1, "ffffffff"},
	    {1, "%r", 42, "42"},               // out of range: decimal
	    {0, "%r", 42, "42"},
	    {37, "%r", 42, "42"},
	    {-16, "%r", 42, "42"},
	    {16, "%d", 42, "42"},              // radix only affects %r
	};
	for (auto &c : cases)
		EXPECT_EQ(kfmt_radix(c.radix, c.fmt, (int)c.v), c.want)
		    << c.fmt << " radix " << c.radix;
	EXPECT_EQ(kfmt_radix(16, "%llr", 0x123456789abcdefULL), "123456789abcdef");
	EXPECT_EQ(kfmt_radix(2, "%+llr", INT64_MIN),
		  "-1" + std::string(63, '0'));
}

TEST(KvprintfKernelConversions, NullFormatPrintsPlaceholder)
{
	std::string s;
	va_list ap = {};
	EXPECT_EQ(kvprintf(nullptr, append, &s, 10, ap), 11);
	EXPECT_EQ(s, "(fmt null)\n");
}

TEST(KvprintfKernelConversions, PercentNStoresCountSizedByModifier)
{
	int i = -1;
	long l = -1;
	long long ll = -1;
	intmax_t j = -1;
	size_t z = 7;
	ptrdiff_t t = -1;

	EXPECT_EQ(kfmt("abc%nde", &i), "abcde");
	EXPECT_EQ(i, 3);
	kfmt("%s%ln", "12345", &l);
	EXPECT_EQ(l, 5);
	kfmt("%5d%lln", 1, &ll);
	EXPECT_EQ(ll, 5);
	kfmt("%jn", &j);
	EXPECT_EQ(j, 0);
	kfmt("xy%zn", &z);
	EXPECT_EQ(z, 2u);
	kfmt("x%tn", &t);
	EXPECT_EQ(t, 1);

	// The narrow forms store only their own width.
	struct {
		short v;
		short after;
	} hs = {-1, 0x1234};
	kfmt("%300s%hn", "", &hs.v);
	EXPECT_EQ(hs.v, 300);
	EXPECT_EQ(hs.after, 0x1234);
	struct {
		signed char v;
		signed char after;
	} cs = {-1, 0x12};
	kfmt("%10s%hhn", "", &cs.v);
	EXPECT_EQ(cs.v, 10);
	EXPECT_EQ(cs.after, 0x12);

	// The count includes characters a bounded writer dropped.
	char buf[2];
	EXPECT_EQ(snprintf(buf, sizeof(buf), "hello%n!", &i), 6);
	EXPECT_EQ(i, 5);
	EXPECT_STREQ(buf, "h");
}

TEST(KvprintfKernelConversions, ResultCountsEveryCharacter)
{
	EXPECT_EQ(kcount("plain"), 5);
	EXPECT_EQ(kcount("%6D", "\1\2\3\4\5\6", ":"), 17);
	EXPECT_EQ(kcount("%b", 3u, "\020\002BITTWO\001BITONE"), 16);
	EXPECT_EQ(kcount("%w%d"), 4);
	EXPECT_EQ(kcount("%c", 0), 1);   // a NUL is still a character
}

// The buffer writers: bounded ones keep one byte for the NUL and always
// report the full length.
TEST(Snprintf, TruncatesAndReportsFullLength)
{
	struct {
		size_t size;
		const char *stored;   // nullptr: buffer untouched
	} cases[] = {
	    {0, nullptr}, {1, ""}, {2, "h"}, {4, "hel"}, {5, "hell"},
	    {6, "hello"}, {7, "hello"}, {64, "hello"},
	};
	for (auto &c : cases) {
		char buf[80];
		memset(buf, 'X', sizeof(buf));
		EXPECT_EQ(snprintf(buf, c.size, "%s", "hello"), 5) << c.size;
		if (c.stored == nullptr) {
			EXPECT_EQ(buf[0], 'X');
		} else {
			EXPECT_STREQ(buf, c.stored) << c.size;
			size_t used = strlen(c.stored) + 1;
			for (size_t k = used; k < sizeof(buf); k++)
				ASSERT_EQ(buf[k], 'X') << "wrote past the NUL, size " << c.size;
		}
	}
}

TEST(Snprintf, NullBufferWithSizeZeroOnlyCounts)
{
	EXPECT_EQ(snprintf(nullptr, 0, "%d-%s", 1234, "abc"), 8);
}

TEST(Snprintf, RadixVariantUsesItsRadix)
{
	char buf[16];
	EXPECT_EQ(ksnr(buf, sizeof(buf), 16, "%r/%d", 255, 255), 6);
	EXPECT_STREQ(buf, "ff/255");
	EXPECT_EQ(ksnr(buf, 3, 2, "%r", 6), 3);
	EXPECT_STREQ(buf, "11");
}

TEST(Sprintf, WritesTextAndNul)
{
	char buf[32];
	memset(buf, 'X', sizeof(buf));
	EXPECT_EQ(sprintf(buf, "x=%d %s", -17, "ok"), 8);
	EXPECT_STREQ(buf, "x=-17 ok");
	EXPECT_EQ(buf[9], 'X');
}

// The router's front ends that do not reach the ring.
class PrfFrontEnds : public ::testing::Test {
protected:
	void SetUp() override { fake::reset(); }
	void TearDown() override { fake::reset(); }
};

TEST_F(PrfFrontEnds, UprintfAndTtyprintfHaveNoTerminalYet)
{
	EXPECT_EQ(uprintf("hello %d\n", 1), 0);
	EXPECT_EQ(ttyprintf(nullptr, "%s\n", "abc"), 4);
	EXPECT_EQ(fake::console, "");
}

} // namespace
