// The kernel's DEFLATE decoder against the host's zlib: streams zlib makes
// (stored, fixed and dynamic blocks, flushes, parameter changes, data that
// wraps the window) must decode to the same bytes; truncated, mutated and
// hand-made corrupt streams must be refused without reading memory it
// does not own, and every table must be freed.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fakes.h"
#include "zlib_ref.h"

#include "sys/errno.h"
#include "sys/inflate.h"
#include "sys/systm.h"

namespace {

// Feeds a string to inflate and gathers the output.
struct Decoder {
	const std::string *in = nullptr;
	size_t pos = 0;
	std::string out;
	std::vector<u_long> pieces;  // lengths handed to the output function
	int stop_after = -1;         // output calls before answering stop_value
	int stop_value = 0;
	u_char *window = nullptr;    // caller-supplied window, if any

	static int input(void *p)
	{
		Decoder *d = (Decoder *)p;
		if (d->pos >= d->in->size())
			return GZ_EOF;
		return (u_char)(*d->in)[d->pos++];
	}
	static int output(void *p, u_char *buf, u_long len)
	{
		Decoder *d = (Decoder *)p;
		d->out.append((const char *)buf, len);
		d->pieces.push_back(len);
		if (d->stop_after >= 0 && (int)d->pieces.size() > d->stop_after)
			return d->stop_value;
		return 0;
	}
	int run(const std::string &data)
	{
		in = &data;
		pos = 0;
		out.clear();
		pieces.clear();
		struct inflate g{};
		g.gz_private = this;
		g.gz_input = input;
		g.gz_output = output;
		g.gz_slide = window;
		int r = inflate(&g);
		EXPECT_EQ(g.gz_slide, window) << "window left behind";
		EXPECT_EQ(g.gz_fixed_tl, nullptr);
		return r;
	}
};

// DEFLATE bit strings, least significant bit first; Huffman codes go most
// significant bit first.
struct Bits {
	std::string bytes;
	int nbits = 0;
	void put(uint32_t v, int n)
	{
		for (int i = 0; i < n; i++, nbits++) {
			if (nbits % 8 == 0)
				bytes.push_back(0);
			if ((v >> i) & 1)
				bytes.back() |= (char)(1 << (nbits % 8));
		}
	}
	void code(uint32_t c, int n)
	{
		for (int i = n - 1; i >= 0; i--)
			put((c >> i) & 1, 1);
	}
	// Fixed literal/length code of symbol s.
	void fixed_lit(int s)
	{
		if (s < 144)
			code(0x30 + s, 8);
		else if (s < 256)
			code(0x190 + s - 144, 9);
		else if (s < 280)
			code(s - 256, 7);
		else
			code(0xc0 + s - 280, 8);
	}
	void fixed_dist(int d) { code(d, 5); }
};

// A dynamic block header: HLIT, HDIST, all 19 code-length code lengths.
void dyn_header(Bits &b, int hlit, int hdist, const int cl_lens[19])
{
	static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
				      11, 4, 12, 3, 13, 2, 14, 1, 15};
	b.put(1, 1);
	b.put(2, 2);
	b.put(hlit, 5);
	b.put(hdist, 5);
	b.put(15, 4);
	for (int i = 0; i < 19; i++)
		b.put(cl_lens[order[i]], 3);
}

std::string text_data(size_t n)
{
	static const char *words[] = {"route ", "next-hop ", "interface ",
				      "table ", "filter ", "ge-0/0/0 ",
				      "unicast ", "discard ", "\n"};
	std::mt19937 rng(7);
	std::string s;
	while (s.size() < n)
		s += words[rng() % 9];
	s.resize(n);
	return s;
}

std::string random_data(size_t n, unsigned seed)
{
	std::mt19937 rng(seed);
	std::string s(n, '\0');
	for (auto &c : s)
		c = (char)rng();
	return s;
}

// Text with repeats from far back, so copies reach across the window end.
std::string long_distance_data(size_t n)
{
	std::string block = random_data(20000, 3);
	std::string s;
	while (s.size() < n)
		s += block + text_data(9000);
	s.resize(n);
	return s;
}

// Repeats of short patterns (periods 1 to 9) of every length a copy can
// have, between literals: copies whose source overlaps their destination
// by less than a word, and copies ending next to the window's end.
std::string short_period_data(size_t n)
{
	std::mt19937 rng(11);
	std::string s;
	while (s.size() < n) {
		size_t period = 1 + rng() % 9, len = 3 + rng() % 300;
		std::string pat = random_data(period, (unsigned)rng());
		for (size_t i = 0; i < len; i++)
			s.push_back(pat[i % period]);
		s += random_data(1 + rng() % 5, (unsigned)rng());
	}
	s.resize(n);
	return s;
}

class InflateTest : public ::testing::Test {
protected:
	void SetUp() override { fake::reset(); }
	void TearDown() override
	{
		EXPECT_EQ(fake::malloc_calls, fake::free_calls) << "leaked tables";
	}
	Decoder dec;
};

struct CorpusCase {
	const char *name;
	std::string data;
};

std::vector<CorpusCase> corpus()
{
	return {
	    {"empty", ""},
	    {"one byte", "x"},
	    {"text 5k", text_data(5000)},
	    {"random 40k", random_data(40000, 1)},
	    {"zeros 100k", std::string(100000, '\0')},
	    {"exact window", text_data(GZ_WSIZE)},
	    {"long distances 150k", long_distance_data(150000)},
	    {"short periods 100k", short_period_data(100000)},
	    {"all byte values", [] {
		     std::string s;
		     for (int r = 0; r < 3; r++)
			     for (int i = 0; i < 256; i++)
				     s.push_back((char)i);
		     return s;
	     }()},
	};
}

TEST_F(InflateTest, DecodesWhatZlibMakesAtEveryLevelAndStrategy)
{
	const int strategies[] = {zref::default_strategy, zref::filtered,
				  zref::huffman_only, zref::rle, zref::fixed};
	for (const auto &c : corpus()) {
		for (int level = 0; level <= 9; level += 3) {
			for (int strategy : strategies) {
				std::string z = zref::deflate_raw(c.data, level,
								  strategy);
				ASSERT_TRUE(zref::inflate_raw(z).ok);
				EXPECT_EQ(dec.run(z), 0)
				    << c.name << " level " << level
				    << " strategy " << strategy;
				EXPECT_TRUE(dec.out == c.data)
				    << c.name << " level " << level
				    << " strategy " << strategy;
			}
		}
	}
}

// Several blocks in one stream: flush points, empty stored blocks and
// changes between stored, fixed and dynamic coding.
TEST_F(InflateTest, DecodesMultiBlockStreams)
{
	std::string data = long_distance_data(120000);
	const struct {
		size_t piece;
		int flush;
		bool vary;
	} cases[] = {
	    {1000, zref::sync_flush, false},
	    {7000, zref::full_flush, false},
	    {5000, zref::no_flush, true},
	    {3001, zref::sync_flush, true},
	};
	for (const auto &c : cases) {
		std::string z = zref::deflate_pieces(data, c.piece, c.flush, c.vary);
		zref::result ref = zref::inflate_raw(z);
		ASSERT_TRUE(ref.ok && ref.out == data);
		EXPECT_EQ(dec.run(z), 0) << "piece " << c.piece;
		EXPECT_TRUE(dec.out == data) << "piece " << c.piece;
	}
}

TEST_F(InflateTest, UsesACallerWindowAndLeavesIt)
{
	std::vector<u_char> window(GZ_WSIZE);
	dec.window = window.data();
	std::string data = long_distance_data(70000);
	EXPECT_EQ(dec.run(zref::deflate_raw(data, 9, zref::default_strategy)), 0);
	EXPECT_TRUE(dec.out == data);
}

TEST_F(InflateTest, EmptyStoredBlockCallsOutputOnceWithNothing)
{
	EXPECT_EQ(dec.run(std::string("\x01\x00\x00\xff\xff", 5)), 0);
	EXPECT_EQ(dec.out, "");
	EXPECT_EQ(dec.pieces, std::vector<u_long>{0});
}

TEST_F(InflateTest, HandsOutFullWindowsThenTheRest)
{
	std::string data = text_data(GZ_WSIZE);
	EXPECT_EQ(dec.run(zref::deflate_raw(data, 6, zref::default_strategy)), 0);
	EXPECT_EQ(dec.pieces, (std::vector<u_long>{GZ_WSIZE, 0}));

	data = text_data(2 * GZ_WSIZE + 10);
	EXPECT_EQ(dec.run(zref::deflate_raw(data, 0, zref::default_strategy)), 0);
	EXPECT_EQ(dec.pieces, (std::vector<u_long>{GZ_WSIZE, GZ_WSIZE, 10}));
	EXPECT_TRUE(dec.out == data);
}

TEST_F(InflateTest, OutputFunctionCanStopDecoding)
{
	std::string data = text_data(5 * GZ_WSIZE);
	dec.stop_after = 1;
	dec.stop_value = 77;
	EXPECT_EQ(dec.run(zref::deflate_raw(data, 6, zref::default_strategy)), 77);
	EXPECT_EQ(dec.pieces.size(), 2u);
	EXPECT_TRUE(dec.out == data.substr(0, 2 * GZ_WSIZE));
}

// A single distance code makes an incomplete distance table, which the
// format allows.
TEST_F(InflateTest, AcceptsASingleDistanceCode)
{
	// Code-length code: 1, 2, 17 and 18 of length 2 (codes 00 01 10 11).
	int cl[19] = {};
	cl[1] = cl[2] = cl[17] = cl[18] = 2;
	Bits b;
	dyn_header(b, 1, 0, cl);       // 258 literal/length codes, 1 distance
	b.code(3, 2);                  // 97 zeros
	b.put(97 - 11, 7);
	b.code(1, 2);                  // 'a' length 2
	b.code(1, 2);                  // 'b' length 2
	b.code(3, 2);                  // 138 zeros
	b.put(127, 7);
	b.code(3, 2);                  // 19 zeros, to symbol 255
	b.put(19 - 11, 7);
	b.code(1, 2);                  // end of block, length 2
	b.code(1, 2);                  // length code 257, length 2
	b.code(0, 2);                  // distance code 0, length 1
	// Literal codes in symbol order: 'a' 00, 'b' 01, 256 10, 257 11.
	b.code(0, 2);
	b.code(1, 2);
	b.code(3, 2);                  // length 3 ...
	b.code(0, 1);                  // ... at distance 1
	b.code(2, 2);
	zref::result ref = zref::inflate_raw(b.bytes);
	ASSERT_TRUE(ref.ok);
	EXPECT_EQ(ref.out, "abbbb");
	EXPECT_EQ(dec.run(b.bytes), 0);
	EXPECT_EQ(dec.out, "abbbb");
	EXPECT_NE(fake::console.find("(incomplete d-tree)  "), std::string::npos);
}

// Codes of every length from 1 to 15: 'a' to 'n' take 1 to 14 bits, 'o'
// and the end code 15 (the longest codes go through sub-tables, and the
// code-length code has to send 15 as a length).
TEST_F(InflateTest, CodesOfEveryLengthUpToFifteen)
{
	// Code-length code: 1-15 of length 4 (codes 0-14), 0 and 18 of
	// length 5 (30, 31).
	int cl[19] = {};
	for (int i = 1; i <= 15; i++)
		cl[i] = 4;
	cl[0] = cl[18] = 5;
	Bits b;
	dyn_header(b, 0, 0, cl);
	auto len = [&](int l) { b.code(l - 1, 4); };
	auto zeros = [&](int n) {
		b.code(31, 5);
		b.put(n - 11, 7);
	};
	zeros(97);                  // symbols 0-96
	for (int l = 1; l <= 15; l++)
		len(l);             // 'a' (97) to 'o' (111)
	zeros(133);                 // 112-244
	zeros(11);                  // 245-255
	len(15);                    // end of block
	b.code(30, 5);              // the one distance code: length 0
	const int lo = (1 << 15) - 2, eob = (1 << 15) - 1;  // the two 15-bit codes
	b.code(lo, 15);                                      // 'o'
	b.code(0, 1);                                        // 'a'
	b.code((1 << 14) - 2, 14);                           // 'n'
	b.code(lo, 15);
	b.code(eob, 15);
	zref::result ref = zref::inflate_raw(b.bytes);
	ASSERT_TRUE(ref.ok);
	EXPECT_EQ(ref.out, "oano");
	EXPECT_EQ(dec.run(b.bytes), 0);
	EXPECT_EQ(dec.out, "oano");
}

// The largest counts a header can give, 288 literal/length and 32
// distance codes, are within this decoder's limits (zlib stops at 286 and
// 30): lengths 9 for the literals, 6 for 256-287, 5 for every distance.
TEST_F(InflateTest, LargestHeaderCountsAreAccepted)
{
	// Code-length code: 5, 6, 9 and 16 of length 2 (00 01 10 11).
	int cl[19] = {};
	cl[5] = cl[6] = cl[9] = cl[16] = 2;
	Bits b;
	dyn_header(b, 31, 31, cl);
	// n copies of the length code c: one, then repeats of 3 to 6.
	auto run = [&](int c, int n) {
		b.code(c, 2);
		for (n--; n > 0;) {
			int r = n >= 9 || n == 6 ? 6 : n >= 6 ? n - 3 : n;
			b.code(3, 2);
			b.put(r - 3, 2);
			n -= r;
		}
	};
	run(2, 256);  // literals: 9 bits
	run(1, 32);   // 256-287: 6 bits
	run(0, 32);   // distances: 5 bits
	// 6-bit codes come first: 256 (end) is 0, 257 is 1; literal s is the
	// 9-bit code 256 + s.
	b.code(256 + 'A', 9);
	b.code(1, 6);  // length 3 ...
	b.code(0, 5);  // ... at distance 1
	b.code(0, 6);  // end of block
	EXPECT_FALSE(zref::inflate_raw(b.bytes).ok);
	EXPECT_EQ(dec.run(b.bytes), 0);
	EXPECT_EQ(dec.out, "AAAA");
}

// A repeat (16) before any length has been read repeats a length of 0:
// the stream of AcceptsASingleDistanceCode with its first three zeros sent
// that way decodes as that stream does. zlib refuses it; this decoder
// takes it as the classic one did.
TEST_F(InflateTest, RepeatBeforeAnyLengthRepeatsZero)
{
	// Code-length code: 1, 2, 16 and 18 of length 2 (00 01 10 11).
	int cl[19] = {};
	cl[1] = cl[2] = cl[16] = cl[18] = 2;
	Bits b;
	dyn_header(b, 1, 0, cl);
	b.code(2, 2);           // 16: three repeats of nothing yet
	b.put(0, 2);
	b.code(3, 2);           // 94 zeros
	b.put(94 - 11, 7);
	b.code(1, 2);           // 'a'
	b.code(1, 2);           // 'b'
	b.code(3, 2);           // 138 zeros
	b.put(127, 7);
	b.code(3, 2);           // 19 zeros
	b.put(19 - 11, 7);
	b.code(1, 2);           // end of block
	b.code(1, 2);           // 257
	b.code(0, 2);           // distance code 0, length 1
	b.code(0, 2);
	b.code(1, 2);
	b.code(3, 2);
	b.code(0, 1);
	b.code(2, 2);
	EXPECT_FALSE(zref::inflate_raw(b.bytes).ok);
	EXPECT_EQ(dec.run(b.bytes), 0);
	EXPECT_EQ(dec.out, "abbbb");
}

// Whatever follows a stream in the caller's source (a gzip trailer, the
// next member) is the caller's: the decoder reads up to the byte holding
// the stream's last bit and no further, whichever block ends it.
TEST_F(InflateTest, TakesNoByteBeyondTheStream)
{
	const std::string trailer("\x5a\xa5\xff\x00\x81\x7e\x33\xcc", 8);
	std::string text = text_data(3000), mixed = short_period_data(3000);
	std::vector<std::pair<std::string, std::string>> streams;  // name, stream
	for (int level : {0, 1, 6, 9})
		for (int strategy : {zref::default_strategy, zref::fixed, zref::huffman_only})
			for (const std::string *d : {&text, &mixed})
				streams.push_back(
				    {"level " + std::to_string(level) + " strategy " +
					 std::to_string(strategy),
				     zref::deflate_raw(*d, level, strategy)});
	streams.push_back({"empty stored", std::string("\x01\x00\x00\xff\xff", 5)});
	streams.push_back({"empty fixed", std::string("\x03\x00", 2)});
	streams.push_back({"sync flushes",
			   zref::deflate_pieces(text, 700, zref::sync_flush, true)});
	// Fixed blocks of 9-bit literals: six end the stream exactly on a byte
	// boundary (3 + 54 + 7 bits), seven one bit into a byte (3 + 63 + 7).
	for (int lits : {6, 7}) {
		Bits b;
		b.put(1, 1);
		b.put(1, 2);
		for (int i = 0; i < lits; i++)
			b.fixed_lit(0xe0 + i);
		b.fixed_lit(256);
		streams.push_back({std::to_string(lits) + " literals", b.bytes});
	}
	// A block that is not the last, then the shortest last block there
	// is (a fixed block holding only its end code: 10 bits), ending at
	// each bit of a byte in turn.
	for (int lits = 0; lits < 8; lits++) {
		Bits b;
		b.put(0, 1);
		b.put(1, 2);
		for (int i = 0; i < lits; i++)
			b.fixed_lit(0xe0 + i);  // 9 bits each
		b.fixed_lit(256);
		b.put(1, 1);
		b.put(1, 2);
		b.fixed_lit(256);
		streams.push_back({"two blocks, " + std::to_string(lits) + " literals", b.bytes});
	}
	{
		// Bytes read ahead in a fixed block that is not the last hold
		// the stored block after it: its header, length and complement.
		Bits b;
		b.put(0, 1);
		b.put(1, 2);
		b.fixed_lit('x');
		b.fixed_lit(256);
		b.put(1, 1);
		b.put(0, 2);
		b.put(0, 8 - b.nbits % 8 == 8 ? 0 : 8 - b.nbits % 8);
		b.bytes += std::string("\x05\x00\xfa\xffhello", 9);
		streams.push_back({"fixed, then stored", b.bytes});
	}
	{
		// A last dynamic block whose end code is 1 bit long while other
		// codes take 15: only what the end code needs is read ahead.
		// Code-length code: 1-15 of length 4, 0 and 18 of length 5.
		int cl[19] = {};
		for (int i = 1; i <= 15; i++)
			cl[i] = 4;
		cl[0] = cl[18] = 5;
		Bits b;
		dyn_header(b, 0, 0, cl);
		auto len = [&](int l) { b.code(l - 1, 4); };
		auto zeros = [&](int n) {
			b.code(31, 5);
			b.put(n - 11, 7);
		};
		zeros(97);
		for (int l = 2; l <= 15; l++)
			len(l);  // 'a' (97) to 'n' (110)
		zeros(133);
		zeros(11);
		len(15);     // 255
		len(1);      // end of block
		b.code(30, 5);
		b.code(2, 2);  // 'a'
		b.code(0, 1);  // end of block
		streams.push_back({"short end code, long others", b.bytes});
	}
	for (const auto &[name, z] : streams) {
		zref::result ref = zref::inflate_raw(z);
		ASSERT_TRUE(ref.ok) << name;
		std::string in = z + trailer;
		EXPECT_EQ(dec.run(in), 0) << name;
		EXPECT_TRUE(dec.out == ref.out) << name;
		EXPECT_EQ(dec.pos, z.size()) << name;
	}
}

// These two decode thousands of streams: a window of their own keeps the
// allocator (and the sanitizer's quarantine) out of it.
TEST_F(InflateTest, RefusesEveryTruncation)
{
	std::vector<u_char> window(GZ_WSIZE);
	dec.window = window.data();
	for (const auto &data : {text_data(1200), random_data(1200, 9)}) {
		for (int strategy : {zref::default_strategy, zref::fixed}) {
			for (int level : {0, 6}) {
				std::string z = zref::deflate_raw(data, level, strategy);
				for (size_t n = 0; n < z.size(); n++) {
					EXPECT_EQ(dec.run(z.substr(0, n)), 1)
					    << "cut at " << n;
				}
			}
		}
	}
	// Blocks that are not the last take their input two bytes at a time.
	std::string z = zref::deflate_pieces(text_data(1200), 300, zref::sync_flush, false);
	for (size_t n = 0; n < z.size(); n++)
		EXPECT_EQ(dec.run(z.substr(0, n)), 1) << "pieces cut at " << n;
}

// Flipped bits: never a crash or a leak; whatever both decoders accept
// decodes alike.
TEST_F(InflateTest, MutatedStreamsAgreeWithZlibWhenBothAccept)
{
	std::vector<u_char> window(GZ_WSIZE);
	dec.window = window.data();
	std::mt19937 rng(12345);
	std::string data = long_distance_data(8000);
	std::vector<std::string> seeds = {
	    zref::deflate_raw(data, 6, zref::default_strategy),
	    zref::deflate_raw(data, 1, zref::fixed),
	    zref::deflate_raw(text_data(2000), 9, zref::huffman_only),
	};
	int both = 0;
	for (int iter = 0; iter < 400; iter++) {
		std::string z = seeds[iter % seeds.size()];
		int flips = 1 + rng() % 4;
		for (int f = 0; f < flips; f++) {
			size_t bit = rng() % (z.size() * 8);
			z[bit / 8] ^= (char)(1 << (bit % 8));
		}
		zref::result ref = zref::inflate_raw(z);
		int r = dec.run(z);
		EXPECT_TRUE(r == 0 || r == 1 || r == 2) << r;
		if (ref.ok && r == 0) {
			both++;
			EXPECT_TRUE(dec.out == ref.out) << "iteration " << iter;
		}
	}
	(void)both;
}

// Hand-made streams with one fault each.
TEST_F(InflateTest, RefusesCorruptBlocks)
{
	struct Case {
		const char *name;
		std::string stream;
		int want;
		bool zlib_refuses = true;
	};
	std::vector<Case> cases;

	{
		Bits b;  // stored, LEN 5 with a wrong complement
		b.put(1, 1);
		b.put(0, 2);
		b.put(0, 5);
		b.put(5, 16);
		b.put(0x1234, 16);
		b.bytes += "hello";
		cases.push_back({"stored complement", b.bytes, 1});
	}
	{
		Bits b;  // block type 3
		b.put(1, 1);
		b.put(3, 2);
		b.put(0, 16);
		cases.push_back({"reserved type", b.bytes, 2});
	}
	{
		Bits b;  // fixed: 'a' then a copy of distance 2 (one byte exists)
		b.put(1, 1);
		b.put(1, 2);
		b.fixed_lit('a');
		b.fixed_lit(257);  // length 3
		b.fixed_dist(1);   // distance 2
		b.fixed_lit(256);
		cases.push_back({"distance before start", b.bytes, 1});
	}
	{
		Bits b;  // fixed: a copy as the very first symbol
		b.put(1, 1);
		b.put(1, 2);
		b.fixed_lit(257);
		b.fixed_dist(0);
		b.fixed_lit(256);
		cases.push_back({"copy with no output", b.bytes, 1});
	}
	{
		Bits b;  // fixed literal/length code 286 is not a code
		b.put(1, 1);
		b.put(1, 2);
		b.fixed_lit('a');
		b.fixed_lit(286);
		b.fixed_lit(256);
		cases.push_back({"length code 286", b.bytes, 1});
	}
	{
		Bits b;  // fixed distance code 30 is not a code
		b.put(1, 1);
		b.put(1, 2);
		b.fixed_lit('a');
		b.fixed_lit(257);
		b.fixed_dist(30);
		b.fixed_lit(256);
		cases.push_back({"distance code 30", b.bytes, 1});
	}
	// Dynamic blocks of 257 literal/length codes and 1 distance code.
	{
		int cl[19] = {};
		cl[1] = cl[16] = cl[17] = cl[18] = 2;
		Bits b;
		dyn_header(b, 0, 0, cl);
		// 18 with 138 zeros, twice (276), then 17 with 10 zeros: past
		// the 258 lengths.
		b.code(3, 2);
		b.put(127, 7);
		b.code(3, 2);
		b.put(127, 7);
		b.bytes += std::string(40, '\0');
		cases.push_back({"repeat past the end", b.bytes, 1});
	}
	{
		int cl[19] = {};
		cl[0] = cl[1] = cl[2] = 1;  // three codes of length 1
		Bits b;
		dyn_header(b, 0, 0, cl);
		b.bytes += std::string(40, '\0');
		cases.push_back({"over-subscribed code-length code", b.bytes, 2});
	}
	{
		int cl[19] = {};  // no code-length code at all
		Bits b;
		dyn_header(b, 0, 0, cl);
		b.bytes += std::string(40, '\0');
		cases.push_back({"empty code-length code", b.bytes, 1});
	}
	{
		int cl[19] = {};
		cl[1] = 1;  // one code of length 1: incomplete
		Bits b;
		dyn_header(b, 0, 0, cl);
		b.bytes += std::string(40, '\0');
		cases.push_back({"incomplete code-length code", b.bytes, 1});
	}
	{
		int cl[19] = {};
		cl[1] = cl[16] = cl[17] = cl[18] = 2;
		Bits b;
		dyn_header(b, 0, 0, cl);
		// Literal lengths: symbols 0 and 1 length 1, then zeros up to
		// 256 ... EOB gets length 1 as well: over-subscribed l-tree.
		b.code(0, 2);   // len 1 (symbol 0)
		b.code(0, 2);   // len 1 (symbol 1)
		b.code(3, 2);   // 18: 138 zeros
		b.put(127, 7);
		b.code(3, 2);   // 18: 116 zeros (to symbol 255)
		b.put(116 - 11, 7);
		b.code(0, 2);   // len 1 (symbol 256)
		b.code(0, 2);   // distance code 0 length 1
		b.bytes += std::string(40, '\0');
		cases.push_back({"over-subscribed literal code", b.bytes, 2});
	}
	{
		int cl[19] = {};
		cl[1] = cl[16] = cl[17] = cl[18] = 2;
		Bits b;
		dyn_header(b, 0, 0, cl);
		// Only EOB has a length: an incomplete literal/length code.
		b.code(3, 2);
		b.put(127, 7);  // 138 zeros
		b.code(3, 2);
		b.put(118 - 11, 7);  // 118 zeros: symbols 0-255
		b.code(0, 2);   // EOB length 1
		b.code(0, 2);   // distance length 1
		b.bytes += std::string(40, '\0');
		// zlib takes a lone code of length 1 as complete enough.
		cases.push_back({"incomplete literal code", b.bytes, 1, false});
	}
	for (const auto &c : cases) {
		fake::console.clear();
		if (c.zlib_refuses) {
			EXPECT_FALSE(zref::inflate_raw(c.stream).ok) << c.name;
		}
		EXPECT_EQ(dec.run(c.stream), c.want) << c.name;
	}
	EXPECT_NE(fake::console.find("(incomplete l-tree)  "), std::string::npos);
}

// A block of literals may have no distance code at all.
TEST_F(InflateTest, LiteralOnlyBlockNeedsNoDistanceCodes)
{
	// Code-length code: 18 length 1 (0), 0 and 1 length 2 (10, 11).
	int cl[19] = {};
	cl[18] = 1;
	cl[0] = cl[1] = 2;
	Bits b;
	dyn_header(b, 0, 0, cl);
	b.code(0, 1);           // 97 zeros
	b.put(97 - 11, 7);
	b.code(3, 2);           // 'a' length 1
	b.code(0, 1);           // 138 zeros
	b.put(127, 7);
	b.code(0, 1);           // 20 zeros, to symbol 255
	b.put(20 - 11, 7);
	b.code(3, 2);           // end of block length 1
	b.code(2, 2);           // the one distance code: length 0
	for (int i = 0; i < 3; i++)
		b.code(0, 1);   // 'a'
	b.code(1, 1);           // end of block
	zref::result ref = zref::inflate_raw(b.bytes);
	ASSERT_TRUE(ref.ok);
	EXPECT_EQ(ref.out, "aaa");
	EXPECT_EQ(dec.run(b.bytes), 0);
	EXPECT_EQ(dec.out, "aaa");
}

// A copy of distance 1 right after the first byte is fine: the boundary
// of the check above.
TEST_F(InflateTest, CopiesFromTheFirstByte)
{
	Bits b;
	b.put(1, 1);
	b.put(1, 2);
	b.fixed_lit('z');
	b.fixed_lit(258);  // length 4
	b.fixed_dist(0);   // distance 1
	b.fixed_lit(256);
	EXPECT_EQ(dec.run(b.bytes), 0);
	EXPECT_EQ(dec.out, "zzzzz");
}

TEST_F(InflateTest, ReportsMemoryShortageAndFreesWhatItGot)
{
	std::string z = zref::deflate_raw(text_data(3000), 6, zref::default_strategy);
	const struct {
		int budget;
		int want;
	} cases[] = {{0, ENOMEM}, {1, 3}, {2, 3}, {3, 3}, {-1, 0}};
	for (const auto &c : cases) {
		fake::reset();
		fake::malloc_budget = c.budget;  // the window, then the tables
		EXPECT_EQ(dec.run(z), c.want) << "budget " << c.budget;
		int got = c.budget < 0 || fake::malloc_calls <= c.budget
			      ? fake::malloc_calls
			      : c.budget;
		EXPECT_EQ(fake::free_calls, got) << "budget " << c.budget;
	}
	fake::reset();
}

} // namespace
