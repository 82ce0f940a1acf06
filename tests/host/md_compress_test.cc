// Compressed memory-disk images: the chunk table's checks at attach, reads
// of an image made by Python's zlib against its source, the decoder against
// zlib's own raw streams, and the crafted streams the reader must refuse.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "fake_threads.h"
#include "fakes.h"
#include "zlib_ref.h"
#include "dev/memdisk/md_inflate.h"
#include "dev/memdisk/md_var.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mutex.h"
#include "sys/proc.h"

extern "C" const unsigned char cmpimg_source[], cmpimg_image[];
extern "C" const unsigned cmpimg_source_len, cmpimg_image_len;

namespace {

std::string g_file;     // the backing file of the unit under test
int g_reads;

} // namespace

extern "C" {
int md_debug;
int vnread_data(struct md_s *, void *buf, int64_t off, size_t len)
{
	g_reads++;
	if (off < 0 || (uint64_t)off + len > g_file.size())
		return EIO;
	memcpy(buf, g_file.data() + off, len);
	return 0;
}
}

namespace {

std::string be32(uint32_t v)
{
	std::string s(4, '\0');
	s[0] = (char)(v >> 24), s[1] = (char)(v >> 16), s[2] = (char)(v >> 8), s[3] = (char)v;
	return s;
}

// A header of n entries, all placed at offs/sizes given (relative to 0).
std::string header(uint32_t n, uint32_t u, const std::vector<std::pair<int32_t, uint32_t>> &e)
{
	std::string s = be32(n) + be32(u);
	for (auto &x : e)
		s += be32((uint32_t)x.first) + be32(x.second);
	return s;
}

std::string raw(const std::string &data)
{
	return zref::deflate_raw(data, 9, zref::default_strategy);
}

class MdCompress : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake::reset();
		fake::locks_reset();
		fake::console.clear();
		memset(&sc, 0, sizeof(sc));
		g_reads = 0;
		md_inflate_init();
	}
	void TearDown() override { vn_free_compression(&sc); }
	int attach(const std::string &file, int64_t limit = -1, int64_t offset = 0)
	{
		vn_free_compression(&sc);
		memset(&sc, 0, sizeof(sc));
		g_file = file;
		sc.mediasize = limit < 0 ? (int64_t)file.size() : limit;
		sc.offset = offset;
		return vninit_compression(&sc);
	}
	// One read request; returns its error and the bytes.
	int read(uint64_t off, size_t len, std::string *out, int cmd = BIO_READ)
	{
		struct bio bp;
		memset(&bp, 0, sizeof(bp));
		out->assign(len, '\x5a');
		bp.bio_cmd = (uint8_t)cmd;
		bp.bio_offset = (off_t)off;
		bp.bio_length = (off_t)len;
		bp.bio_data = out->data();
		vn_read_compressed_block(&sc, &bp);
		return (bp.bio_flags & BIO_ERROR) ? bp.bio_error : 0;
	}
	struct md_s sc;
};

TEST_F(MdCompress, ReadsPythonImageBackAgainstItsSource)
{
	std::string src((const char *)cmpimg_source, cmpimg_source_len);
	ASSERT_EQ(attach(std::string((const char *)cmpimg_image, cmpimg_image_len)), 0);
	EXPECT_EQ(sc.mediasize, (off_t)src.size());
	EXPECT_EQ(sc.cmp->nchunks, 4u);
	EXPECT_EQ(sc.cmp->table[1].size, 65536u);  // the chunk kept as it is
	struct {
		uint64_t off;
		size_t len;
	} cases[] = {
	    {0, 512}, {65536 - 512, 1024}, {65536, 65536}, {131072 - 7, 65536 + 14},
	    {3 * 65536, 4000}, {0, 3 * 65536 + 4000}, {1000, 1},
	};
	for (auto &c : cases) {
		std::string got;
		ASSERT_EQ(read(c.off, c.len, &got), 0) << c.off;
		EXPECT_TRUE(got == src.substr(c.off, c.len)) << c.off << "+" << c.len;
	}
	// Further reads inside the cached chunk do not touch the file.
	std::string got;
	ASSERT_EQ(read(3 * 65536, 10, &got), 0);
	int before = g_reads;
	ASSERT_EQ(read(3 * 65536 + 100, 100, &got), 0);
	EXPECT_EQ(g_reads, before);
	EXPECT_EQ(got, src.substr(3 * 65536 + 100, 100));
	// Writes fail and change nothing; the next read still works.
	EXPECT_EQ(read(0, 512, &got, BIO_WRITE), EPERM);
	EXPECT_EQ(sc.cmp->cached, -1);
	ASSERT_EQ(read(0, 512, &got), 0);
	EXPECT_EQ(got, src.substr(0, 512));
	// Beyond the last chunk.
	EXPECT_EQ(read(4 * 65536, 512, &got), EINVAL);
}

TEST_F(MdCompress, AttachChecksCountsSizesAndEntries)
{
	const std::string big(8 + 8 * 65536 + 16, '\0');
	struct {
		const char *what;
		std::string file;
		int64_t limit;
		int error;
		const char *msg;
	} cases[] = {
	    {"empty image", header(0, 0, {}), -1, 0, nullptr},
	    {"65537 chunks", header(65537, 0, {}), -1, EINVAL, "too many compressed chunks"},
	    {"U one past N*64K", header(2, 131073, {{24, 0}, {24, 0}}), -1, EINVAL,
	     "stored uncompressed size too large"},
	    {"U = N*64K", header(2, 131072, {{24, 0}, {24, 0}}), -1, 0, nullptr},
	    {"data inside the table", header(1, 1, {{15, 1}}) + "x", -1, EINVAL,
	     "invalid compression index entry #0"},
	    {"one past the file", header(2, 2, {{24, 1}, {24, 1}}) + "x", 24, EINVAL,
	     "invalid compression index entry #0"},
	    {"ends at the limit", header(1, 1, {{16, 1}}) + "x", -1, 0, nullptr},
	    {"stored size over 64K", header(1, 1, {{16, 65537}}) + std::string(65537, 'a'), -1,
	     EINVAL, "invalid compression index entry #0"},
	    {"top bit in the size", header(1, 1, {{16, 0x80000001u}}) + "x", -1, EINVAL,
	     "invalid compression index entry #0"},
	    {"truncated table", header(3, 1, {{16, 1}}), -1, EINVAL, "error reading blockinfo"},
	};
	for (auto &c : cases) {
		fake::console.clear();
		EXPECT_EQ(attach(c.file, c.limit), c.error) << c.what;
		if (c.msg) {
			EXPECT_NE(fake::console.find(c.msg), std::string::npos) << c.what << ": "
										   << fake::console;
		}
	}
	ASSERT_EQ(attach(header(0, 0, {})), 0);
	EXPECT_EQ(sc.mediasize, 0);
	// 65536 chunks are accepted; the attach record's size is the limit.
	std::string h = be32(65536) + be32(65536u * 16);
	for (int i = 0; i < 65536; i++)
		h += be32(8 + 8 * 65536) + be32(16);
	EXPECT_EQ(attach(h + std::string(16, 'x')), 0);
	EXPECT_EQ(attach(h + std::string(16, 'x'), (int64_t)h.size() + 15), EINVAL);
	// An image at an offset inside its file.
	std::string at = std::string(100, 'p') + header(1, 3, {{16, 0}});
	std::string s = raw("abc");
	at = std::string(100, 'p') + header(1, 3, {{16, (uint32_t)s.size()}}) + s;
	ASSERT_EQ(attach(at, -1, 100), 0);
	std::string got;
	ASSERT_EQ(read(0, 3, &got), 0);
	EXPECT_EQ(got, "abc");
}

TEST_F(MdCompress, DecoderMatchesZlibOnWholeChunks)
{
	std::string src((const char *)cmpimg_source, cmpimg_source_len);
	static u_char out[65536];
	for (int level : {1, 6, 9})
		for (int strategy : {zref::default_strategy, zref::huffman_only, zref::rle,
				     zref::fixed}) {
			std::string chunk = src.substr(65536 * (size_t)(level % 3), 65536);
			std::string z = zref::deflate_raw(chunk, level, strategy);
			struct md_inflate_ctx ctx;
			md_inflate_setup(&ctx, (const u_char *)z.data(), z.size(), out, sizeof(out));
			ASSERT_EQ(md_inflate(&ctx), 0) << level << "/" << strategy;
			ASSERT_EQ(ctx.io.out_left, 0u);
			EXPECT_EQ(memcmp(out, chunk.data(), 65536), 0);
			EXPECT_EQ(memcnt, 0u);  // the arena is empty again
		}
	// Word text: streams whose last code is shorter than the lookup
	// width, so the final bits run out before a full table index.
	std::mt19937 rng(1);
	static const char *w[] = {"geom ", "md0s1a ", "sector ", "slice ", "label ", "\n"};
	std::string text;
	while (text.size() < 16 * 65536)
		text += w[rng() % 6];
	for (size_t off = 0; off < 16 * 65536; off += 65536) {
		std::string chunk = text.substr(off, 65536);
		std::string z = raw(chunk);
		struct md_inflate_ctx ctx;
		md_inflate_setup(&ctx, (const u_char *)z.data(), z.size(), out, sizeof(out));
		ASSERT_EQ(md_inflate(&ctx), 0) << off;
		EXPECT_EQ(memcmp(out, chunk.data(), 65536), 0) << off;
		// The same stream cut short: input runs out.
		md_inflate_setup(&ctx, (const u_char *)z.data(), z.size() / 2, out, sizeof(out));
		EXPECT_EQ(md_inflate(&ctx), 1) << off;
	}
	// A stream that would produce more than the chunk holds.
	std::string z = raw(std::string(65537, 'q'));
	struct md_inflate_ctx ctx;
	md_inflate_setup(&ctx, (const u_char *)z.data(), z.size(), out, sizeof(out));
	EXPECT_EQ(md_inflate(&ctx), -1);
}

TEST_F(MdCompress, CraftedChunksFailTheRequest)
{
	std::string t1 = raw(std::string(65536, 't'));
	struct {
		const char *what;
		std::string chunk0;
	} cases[] = {
	    // Final block of type 3.
	    {"block type 3", std::string("\x07\x00", 2)},
	    // Stored block whose length complement is wrong.
	    {"stored complement", std::string("\x01\x05\x00\xfb\xfe" "hello", 10)},
	    // Fixed block: literal 'A', then length 3 at distance 2 (one
	    // byte produced so far): reaches into the shared window.
	    {"distance before the chunk", std::string("\x73\x04\x42\x00", 4)},
	    // A chunk that decodes to 3 of its 65536 bytes.
	    {"short chunk", raw("abc")},
	};
	for (auto &c : cases) {
		std::string body = c.chunk0 + t1;
		std::string file = header(2, 131072, {{24, (uint32_t)c.chunk0.size()},
						      {24 + (int32_t)c.chunk0.size(), (uint32_t)t1.size()}}) +
				   body;
		ASSERT_EQ(attach(file), 0) << c.what;
		std::string got;
		// Chunk 1 first, so the window and the cache hold its bytes.
		ASSERT_EQ(read(65536, 512, &got), 0) << c.what;
		fake::console.clear();
		EXPECT_NE(read(0, 512, &got), 0) << c.what;
		EXPECT_NE(fake::console.find("vn_read_compressed: inflate of bytepos 0"),
			  std::string::npos) << c.what << ": " << fake::console;
		EXPECT_EQ(sc.cmp->cached, -1) << c.what;
		EXPECT_EQ(got.find('t'), std::string::npos) << c.what;
		ASSERT_EQ(read(65536, 512, &got), 0) << c.what;
		EXPECT_EQ(got, std::string(512, 't'));
	}
}

TEST_F(MdCompress, TwoUnitsKeepTheirOwnCaches)
{
	std::string a = raw(std::string(65536, 'a')), b = raw(std::string(65536, 'b'));
	std::string fa = header(1, 65536, {{16, (uint32_t)a.size()}}) + a;
	std::string fb = header(1, 65536, {{16, (uint32_t)b.size()}}) + b;
	ASSERT_EQ(attach(fa), 0);
	struct md_s other;
	memset(&other, 0, sizeof(other));
	std::string got;
	ASSERT_EQ(read(0, 8, &got), 0);
	std::swap(sc, other);
	ASSERT_EQ(attach(fb), 0);
	ASSERT_EQ(read(0, 8, &got), 0);
	EXPECT_EQ(got, "bbbbbbbb");
	std::swap(sc, other);
	g_file = fa;
	ASSERT_EQ(read(8, 8, &got), 0);
	EXPECT_EQ(got, "aaaaaaaa");
	vn_free_compression(&other);
}

} // namespace

namespace {

// DEFLATE bits as the format packs them: fields least-significant bit
// first, Huffman codes most-significant bit first.
struct Bits {
	std::string out;
	unsigned acc = 0, n = 0;
	void put(unsigned v, unsigned bits)
	{
		for (unsigned i = 0; i < bits; i++) {
			acc |= ((v >> i) & 1u) << n;
			if (++n == 8) {
				out += (char)acc;
				acc = n = 0;
			}
		}
	}
	void code(const char *msb_first)
	{
		for (const char *c = msb_first; *c; c++)
			put(*c == '1', 1);
	}
	std::string done()
	{
		if (n)
			out += (char)acc;
		acc = n = 0;
		return out;
	}
};

// The header of a final dynamic block: HLIT 257 and HDIST `nd` codes, and
// 18 code-length code lengths in the format's order with `cl` for the
// symbols named (others 0).
void dynamic_header(Bits &b, unsigned nd, std::vector<std::pair<int, unsigned>> cl)
{
	static const int order[18] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
	b.put(1, 1);
	b.put(2, 2);
	b.put(0, 5);
	b.put(nd - 1, 5);
	b.put(14, 4);
	for (int sym : order) {
		unsigned len = 0;
		for (auto &x : cl)
			if (x.first == sym)
				len = x.second;
		b.put(len, 3);
	}
}

} // namespace

// The decoder's results on broken dynamic blocks, and on a stream that
// runs out of output space inside its codes.
TEST_F(MdCompress, DecoderResultsOfBrokenStreams)
{
	static u_char out[65536];
	struct {
		const char *what;
		std::string stream;
		int result;
		const char *msg;
		std::string bytes;
	} cases[5];
	{
		// four code-length codes of one bit: over-subscribed
		Bits b;
		b.put(1, 1);
		b.put(2, 2);
		b.put(0, 5);
		b.put(0, 5);
		b.put(0, 4);
		for (int i = 0; i < 4; i++)
			b.put(1, 3);
		cases[0] = {"over-subscribed code lengths", b.done(), 2, nullptr, ""};
	}
	// code-length codes: 0 is "0", 1 is "10", 2 is "11"
	const std::vector<std::pair<int, unsigned>> cl012 = {{0, 1}, {1, 2}, {2, 2}};
	{
		// 'A' and end of block, two codes of two bits: half a code
		Bits b;
		dynamic_header(b, 1, cl012);
		for (int i = 0; i < 65; i++)
			b.code("0");
		b.code("11");
		for (int i = 66; i < 256; i++)
			b.code("0");
		b.code("11");
		b.code("0");
		cases[1] = {"incomplete literal/length code", b.done(), 1, "(incomplete l-tree)  ", ""};
	}
	{
		// a complete literal/length code over 'A' ("0") and the end
		// ("1"), one distance code of two bits: decoding goes on
		Bits b;
		dynamic_header(b, 2, cl012);
		for (int i = 0; i < 65; i++)
			b.code("0");
		b.code("10");
		for (int i = 66; i < 256; i++)
			b.code("0");
		b.code("10");
		b.code("11");
		b.code("0");
		b.code("0001");
		cases[2] = {"incomplete distance code", b.done(), 0, "(incomplete d-tree)  ", "AAA"};
	}
	{
		// zeros repeated past the 258 lengths
		Bits b;
		dynamic_header(b, 1, {{0, 1}, {18, 1}});
		b.code("1");
		b.put(127, 7);
		b.code("1");
		b.put(127, 7);
		cases[3] = {"repeat past the lengths", b.done(), 1, nullptr, ""};
	}
	{
		// no literal/length code at all: the data that follows is
		// invalid, whatever it is
		Bits b;
		dynamic_header(b, 1, {{0, 1}, {18, 1}});
		b.code("1");
		b.put(127, 7);
		b.code("1");
		b.put(108, 7);
		b.code("0");
		b.put(0x5a5a, 16);
		cases[4] = {"empty literal/length code", b.done(), 1, nullptr, ""};
	}
	for (auto &c : cases) {
		fake::console.clear();
		struct md_inflate_ctx ctx;
		md_inflate_setup(&ctx, (const u_char *)c.stream.data(), c.stream.size(), out,
				 sizeof(out));
		EXPECT_EQ(md_inflate(&ctx), c.result) << c.what;
		if (c.msg != nullptr) {
			EXPECT_NE(fake::console.find(c.msg), std::string::npos) << c.what << ": "
										  << fake::console;
		}
		size_t got = sizeof(out) - ctx.io.out_left;
		EXPECT_EQ(std::string((const char *)out, got), c.bytes) << c.what;
		EXPECT_EQ(memcnt, 0u) << c.what; // the arena is empty again
	}
	// A Huffman block producing more than the chunk: no space for its
	// third window, an error of its codes.
	for (int strategy : {zref::default_strategy, zref::fixed}) {
		std::string z = zref::deflate_raw(std::string(100000, 'q'), 9, strategy);
		struct md_inflate_ctx ctx;
		md_inflate_setup(&ctx, (const u_char *)z.data(), z.size(), out, sizeof(out));
		EXPECT_EQ(md_inflate(&ctx), 1) << strategy;
		EXPECT_EQ(memcnt, 0u);
	}
}

// Stored data goes into the window in bulk: a block that starts behind a
// fixed block (bits of its header already in the buffer, the window not
// at 0) and crosses the window's end; the same cut short, which keeps the
// full window handed out before the cut; whole stored chunks from zlib,
// and one more byte than a chunk holds.
TEST_F(MdCompress, StoredBlocksCrossTheWindowEnd)
{
	static u_char out[65536];
	std::mt19937 rng(4);
	std::string data(40000, '\0');
	for (auto &c : data)
		c = (char)rng();
	Bits b;
	b.put(0, 1);  // fixed codes, not the last block
	b.put(1, 2);
	for (int i = 0; i < 3; i++)
		b.code("10010001");  // 'a'
	b.code("0000000");   // end of block
	b.put(1, 1);         // stored, the last block
	b.put(0, 2);
	std::string s = b.done();
	const unsigned len = (unsigned)data.size();
	s += (char)(len & 0xff);
	s += (char)(len >> 8);
	s += (char)(~len & 0xff);
	s += (char)((~len >> 8) & 0xff);
	s += data;
	const std::string want = "aaa" + data;
	struct md_inflate_ctx ctx;
	md_inflate_setup(&ctx, (const u_char *)s.data(), s.size(), out, sizeof(out));
	ASSERT_EQ(md_inflate(&ctx), 0);
	ASSERT_EQ(ctx.io.out_left, sizeof(out) - want.size());
	EXPECT_EQ(std::string((const char *)out, want.size()), want);

	memset(out, 0, sizeof(out));
	md_inflate_setup(&ctx, (const u_char *)s.data(), s.size() - 100, out, sizeof(out));
	EXPECT_EQ(md_inflate(&ctx), 1);
	ASSERT_EQ(ctx.io.out_left, sizeof(out) - 32768);
	EXPECT_EQ(std::string((const char *)out, 32768), want.substr(0, 32768));

	std::string src((const char *)cmpimg_source, cmpimg_source_len);
	std::string chunk = src.substr(0, 65536);
	std::string z = zref::deflate_raw(chunk, 0, zref::default_strategy);
	md_inflate_setup(&ctx, (const u_char *)z.data(), z.size(), out, sizeof(out));
	ASSERT_EQ(md_inflate(&ctx), 0);
	EXPECT_EQ(ctx.io.out_left, 0u);
	EXPECT_EQ(memcmp(out, chunk.data(), 65536), 0);
	z = zref::deflate_raw(chunk + "q", 0, zref::default_strategy);
	md_inflate_setup(&ctx, (const u_char *)z.data(), z.size(), out, sizeof(out));
	EXPECT_EQ(md_inflate(&ctx), -1);
}
