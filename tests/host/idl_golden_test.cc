// The wire forms byte for byte: worked examples of the TLV and IDR forms,
// the envelope, its header and attachments, the basic types, the sizes
// every type exports, and the decoder's results on malformed input.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "idl/idl_gen_test.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Turns pairs of hex digits into bytes, so "0a 01" gives 0x0a, 0x01. An empty string gives an
// empty vector, and an odd digit left at the end is dropped.
Bytes hex(const char *s)
{
	Bytes b;
	unsigned v = 0;
	int n = 0;
	for (; *s; s++) {
		int d = *s >= '0' && *s <= '9' ? *s - '0' : *s >= 'a' && *s <= 'f' ? *s - 'a' + 10 : -1;
		// Only 0-9 and lowercase a-f count as digits. Spaces are skipped, and so are capital
		// letters, so "AA" would add nothing; inputs must be written in lowercase. A skipped
		// character does not reset a half-read pair.
		if (d < 0)
			continue;
		v = v * 16 + d;
		if (++n == 2) {
			b.push_back((uint8_t)v);
			v = 0;
			n = 0;
		}
	}
	return b;
}

// Joins whole encodings in order with nothing between them, which lets a test build a nested or
// repeated message from parts it has checked separately.
Bytes cat(std::initializer_list<Bytes> parts)
{
	Bytes out;
	for (const Bytes &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

// Encodes in two passes: a null buffer of length 0 yields the size, then a buffer of exactly that
// size is filled. Both passes must return the same number, so each caller also checks that sizing
// and writing agree. A null map selects the default set of elements.
template <typename T, typename M>
Bytes tlv(uint32_t (*enc)(const T *, const M *, uint8_t *, uint32_t), const T *obj,
    const M *map = nullptr)
{
	Bytes b(enc(obj, map, nullptr, 0));
	EXPECT_EQ(enc(obj, map, b.data(), b.size()), b.size());
	return b;
}

// The same two passes for the IDR form. There is no map parameter, because an image has fixed
// positions and cannot leave a field out.
template <typename T> Bytes idr(uint32_t (*enc)(const T *, uint8_t *, uint32_t), const T *obj)
{
	Bytes b(enc(obj, nullptr, 0));
	EXPECT_EQ(enc(obj, b.data(), b.size()), b.size());
	return b;
}

// Two elements, each a type word, a length word and a value padded to four bytes. The length
// leaves the padding out: element 1 says 3 but occupies 8 + 4 = 12 bytes, element 2 says 1 and
// also occupies 12, 24 in all.
const Bytes kGeneric = hex("01000000 03000000 aabbcc00 02000000 01000000 07000000");

// The record points into the same object's data array, so g is usable only while its Generic
// lives, and a copy would still point at the original's bytes.
struct Generic {
	uint8_t data[3] = {0xaa, 0xbb, 0xcc};
	iftlv_generic g{{data, 3}, 7};
};

TEST(IdlGolden, GenericExampleInBothForms)
{
	Generic x;
	EXPECT_EQ(tlv(tlv_encode_iftlv_generic_0, &x.g), kGeneric);
	// In the image the type words disappear. The length 3 is followed by its bytes, and the
	// one-byte field comes straight after them at offset 7 with no padding between.
	EXPECT_EQ(idr(idr_encode_iftlv_generic_0, &x.g), hex("03000000 aabbcc07"));
}

TEST(IdlGolden, MapSelectsTheFieldsEmitted)
{
	Generic x;
	// Bit n-1 of the map stands for element n, so 0x2 selects element 2 alone, which starts at
	// offset 12 of the full encoding.
	iftlv_generic_map m{0x2};
	EXPECT_EQ(tlv(tlv_encode_iftlv_generic_0, &x.g, &m), Bytes(kGeneric.begin() + 12, kGeneric.end()));
	m.bits0 = 0;
	// With no bit set nothing is emitted, not even an empty element, and the size is 0.
	EXPECT_EQ(tlv_encode_iftlv_generic_0(&x.g, &m, nullptr, 0), 0u);
}

// The encoder returns the full size of 24 however small the buffer is, so a caller detects
// truncation by comparing the result with the buffer length.
TEST(IdlGolden, ShortBufferWritesOnlyWholeElements)
{
	Generic x;
	// Header and value go in together or not at all, and so does the padding. Element 1 needs 8 +
	// 3 = 11 bytes, so 10 writes nothing and 11 writes it unpadded. Element 2 needs 12 + 9 = 21;
	// at 23 only two of its three padding bytes would fit, so none is written.
	struct Case {
		uint32_t buflen;
		uint32_t written;  // prefix of the full encoding that is written
	} cases[] = {{10, 0}, {11, 11}, {12, 12}, {20, 12}, {21, 21}, {23, 21}};
	for (const Case &c : cases) {
		// The buffer is larger than the message and filled with 0xee, so a write past c.written
		// shows up even beyond the length given to the encoder.
		Bytes buf(32, 0xee);
		EXPECT_EQ(tlv_encode_iftlv_generic_0(&x.g, nullptr, buf.data(), c.buflen), 24u);
		for (uint32_t i = 0; i < buf.size(); i++)
			EXPECT_EQ(buf[i], i < c.written ? kGeneric[i] : 0xee) << c.buflen << " " << i;
	}
}

TEST(IdlGolden, DecodeWithMapAllocatesTheStringExactly)
{
	idl_test_heap heap;
	iftlv_generic g;
	// The map starts with all bits set to show that the decoder does not read it as a selection:
	// it comes back as 0x3, the two elements found.
	iftlv_generic_map m{0xffffffff};
	EXPECT_EQ(tlv_decode_iftlv_generic_0(&g, &m, kGeneric.data(), 24, idl_test_alloc, &heap), 24);
	EXPECT_EQ(m.bits0, 0x3u);
	ASSERT_EQ(g.generic_tlvs.len, 3u);
	EXPECT_EQ(Bytes(g.generic_tlvs.data, g.generic_tlvs.data + 3), hex("aabbcc"));
	EXPECT_EQ(g.generic_spare, 7);
	EXPECT_EQ(heap.allocs, 1u);
	// The string takes three bytes, with neither its wire padding nor a terminator, so code using
	// it must go by len.
	EXPECT_EQ(heap.bytes, 3u);
	tlv_release_iftlv_generic_0(&g, &m, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);
	// A non-empty string needs memory, so a null allocator gives IDL_DECODE_NOMEM here, unlike the
	// types below that hold no pointers and decode without one.
	EXPECT_EQ(tlv_decode_iftlv_generic_0(&g, &m, kGeneric.data(), 24, nullptr, nullptr), IDL_DECODE_NOMEM);
}

// Decoding of hand-made inputs, with and without a map.
struct DecodeCase {
	const char *what;
	const char *in;
	// Bytes consumed, or a negative result when the input is refused. A count below the input size
	// means that the rest was not a complete element.
	int32_t no_map, with_map;
	int spare_no_map, spare_with_map;  // -1: not checked
};

// With a map the first of two equal elements wins, because its bit is already set; without one a
// later scalar overwrites the earlier, while a second string is refused. An incomplete element
// ends decoding without an error: the input cut in the padding has 23 bytes and yields 12 + 8 + 1
// = 21, as partial padding is not counted. A value narrower than its element uses the first byte.
const DecodeCase kDecodeCases[] = {
	{"8-bit element of length 0", "02000000 00000000", -1, -1, -1, -1},
	{"8-bit element of length 4", "02000000 04000000 07000000", 12, 12, 7, 7},
	{"unknown element skipped", "09000000 02000000 ffff0000 02000000 01000000 05000000", 24, 24, 5, 5},
	{"repeated string", "01000000 01000000 aa000000 01000000 01000000 bb000000", -1, 24, -1, 0},
	{"repeated scalar", "02000000 01000000 01000000 02000000 01000000 02000000", 24, 24, 2, 1},
	{"cut inside the last padding", "01000000 03000000 aabbcc00 02000000 01000000 07 0000", 21, 21, 7, 7},
	{"cut inside a header", "02000000 01000000 07000000 0200", 12, 12, 7, 7},
	{"value past the end", "02000000 09000000 07000000", 0, 0, 0, 0},
	{"nothing", "", 0, 0, 0, 0},
};

TEST(IdlGolden, DecoderResults)
{
	for (const DecodeCase &c : kDecodeCases) {
		SCOPED_TRACE(c.what);
		Bytes in = hex(c.in);
		// Both modes run on the same bytes with a new heap each time, so the allocation check
		// belongs to one decode only.
		for (int with_map = 0; with_map < 2; with_map++) {
			idl_test_heap heap;
			iftlv_generic g;
			iftlv_generic_map m;
			int32_t r = tlv_decode_iftlv_generic_0(&g, with_map ? &m : nullptr, in.data(), in.size(),
			    idl_test_alloc, &heap);
			EXPECT_EQ(r, with_map ? c.with_map : c.no_map) << with_map;
			int spare = with_map ? c.spare_with_map : c.spare_no_map;
			if (spare >= 0) {
				EXPECT_EQ(g.generic_spare, spare) << with_map;
			}
			// Release runs after refused inputs too. A failed decode may still hold memory, and
			// the caller gives it back in the same way as after success, with the same map
			// argument.
			tlv_release_iftlv_generic_0(&g, with_map ? &m : nullptr, idl_test_free, &heap);
			EXPECT_EQ(heap.outstanding(), 0u);
		}
	}
}

// The table above checks only the length consumed. Here the content shows which string was kept,
// and the single allocation shows that the duplicate was skipped before any memory was taken for
// it.
TEST(IdlGolden, FirstStringWinsWithAMap)
{
	Bytes in = hex("01000000 01000000 aa000000 01000000 01000000 bb000000");
	idl_test_heap heap;
	iftlv_generic g;
	iftlv_generic_map m;
	ASSERT_EQ(tlv_decode_iftlv_generic_0(&g, &m, in.data(), in.size(), idl_test_alloc, &heap), 24);
	ASSERT_EQ(g.generic_tlvs.len, 1u);
	EXPECT_EQ(g.generic_tlvs.data[0], 0xaa);
	EXPECT_EQ(heap.allocs, 1u);
	tlv_release_iftlv_generic_0(&g, &m, idl_test_free, &heap);
}

TEST(IdlGolden, EmptySequenceAndEmptyBlob)
{
	iftlv_type_id_idx_seq s{};
	// A sequence is written as one element per entry, so no entries means no bytes at all. The
	// image has a fixed place for the count and must write the zero.
	EXPECT_EQ(tlv(tlv_encode_iftlv_type_id_idx_seq_0, &s), Bytes());
	EXPECT_EQ(idr(idr_encode_iftlv_type_id_idx_seq_0, &s), hex("00000000"));
	iftlv_generic g{};
	// An empty blob is different from an empty sequence: it still yields an element, with length
	// 0. Its image is a zero length word followed by the one-byte field and three bytes of
	// padding.
	EXPECT_EQ(tlv(tlv_encode_iftlv_generic_0, &g),
	    hex("01000000 00000000 02000000 01000000 00000000"));
	EXPECT_EQ(idr(idr_encode_iftlv_generic_0, &g), hex("00000000 00000000"));
	idl_test_heap heap;
	Bytes in = hex("01000000 00000000 02000000 01000000 00000000");
	ASSERT_EQ(tlv_decode_iftlv_generic_0(&g, nullptr, in.data(), in.size(), idl_test_alloc, &heap), 20);
	// Length 0 leaves the pointer null and never calls the allocator, so data may be read only
	// when len is above 0.
	EXPECT_EQ(g.generic_tlvs.data, nullptr);
	EXPECT_EQ(heap.allocs, 0u);
}

TEST(IdlGolden, IndexTripleList)
{
	iftlv_type_id_idx_idl e[2] = {{1, 2, 3}, {4, 5, 6}};
	iftlv_type_id_idx_seq s{{e, 2}};
	// Elements of this type are numbered from 0, not 1. Three elements of 8 + 4 bytes make 36,
	// which is the 0x24 in the entry's header.
	Bytes item0 = hex("00000000 04000000 01000000 01000000 04000000 02000000 02000000 04000000 03000000");
	Bytes item1 = hex("00000000 04000000 04000000 01000000 04000000 05000000 02000000 04000000 06000000");
	EXPECT_EQ(tlv(tlv_encode_iftlv_type_id_idx_seq_0, &s),
	    cat({hex("01000000 24000000"), item0, hex("01000000 24000000"), item1}));
	// The image is the count 2 followed by the six words in order, 28 bytes, against 88 for the
	// TLV form.
	EXPECT_EQ(idr(idr_encode_iftlv_type_id_idx_seq_0, &s),
	    hex("02000000 01000000 02000000 03000000 04000000 05000000 06000000"));
	// Decoding allocates the entries and, with a map, one map word each.
	Bytes in = tlv(tlv_encode_iftlv_type_id_idx_seq_0, &s);
	idl_test_heap heap;
	iftlv_type_id_idx_seq d;
	iftlv_type_id_idx_seq_map m;
	ASSERT_EQ(tlv_decode_iftlv_type_id_idx_seq_0(&d, &m, in.data(), in.size(), idl_test_alloc, &heap),
	    (int32_t)in.size());
	ASSERT_EQ(d.type_id_idx_list.count, 2u);
	EXPECT_EQ(d.type_id_idx_list.items[1].iftlv_idx, 6u);
	EXPECT_EQ(m.type_id_idx_list_items[0].bits0, 0x7u);
	EXPECT_EQ(heap.allocs, 2u);
	// Two entries of 12 bytes and two map words of 4. Each array is a single allocation, made for
	// the whole run of entries.
	EXPECT_EQ(heap.bytes, 24u + 8u);
	tlv_release_iftlv_type_id_idx_seq_0(&d, &m, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);
}

// A run of a sequence must not be broken by an element running past the
// input: the items already counted are refused as a whole.
TEST(IdlGolden, BrokenSequenceRunIsMalformed)
{
	// The first item is complete, 8 + 12 bytes. The second announces 0x30 = 48 bytes where only 4
	// follow. For a scalar, such an element would merely end the decoding.
	Bytes in = hex("01000000 0c000000 00000000 04000000 01000000"
	               "01000000 30000000 00000000");
	idl_test_heap heap;
	iftlv_type_id_idx_seq d;
	EXPECT_EQ(tlv_decode_iftlv_type_id_idx_seq_0(&d, nullptr, in.data(), in.size(), idl_test_alloc, &heap),
	    IDL_DECODE_MALFORMED);
	// Release after a refusal must cope with whatever was set up before the error, and leave
	// nothing allocated.
	tlv_release_iftlv_type_id_idx_seq_0(&d, nullptr, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);
	// An item whose value its decoder does not consume exactly.
	in = hex("01000000 06000000 00000000 04000000");
	// The item is 6 bytes long, less than an element header of 8, so its own decoder consumes 0 of
	// 6 and the mismatch makes the whole input malformed.
	EXPECT_EQ(tlv_decode_iftlv_type_id_idx_seq_0(&d, nullptr, in.data(), in.size(), idl_test_alloc, &heap),
	    IDL_DECODE_MALFORMED);
	tlv_release_iftlv_type_id_idx_seq_0(&d, nullptr, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);
	// Two runs of one sequence without a map.
	in = hex("01000000 0c000000 00000000 04000000 01000000 09000000 00000000"
	         "01000000 0c000000 00000000 04000000 01000000");
	// The unknown element 9 separates the two runs. It would be skipped by itself, but the second
	// run finds the list already filled, and there is no map to mark it as a repeat.
	EXPECT_EQ(tlv_decode_iftlv_type_id_idx_seq_0(&d, nullptr, in.data(), in.size(), idl_test_alloc, &heap),
	    IDL_DECODE_MALFORMED);
	tlv_release_iftlv_type_id_idx_seq_0(&d, nullptr, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);
}

// Counts from the wire are bounded by the input before anything is
// allocated.
TEST(IdlGolden, IdrCountsAreBoundedByTheInput)
{
	// Each input claims more than it holds. The second case is the closest: three entries need 3 x
	// 12 = 36 bytes and 32 follow the count, so the bound must use the entry size and not just the
	// count. In the header case the count 0x40 = 64 comes after six words, with four bytes left.
	struct Case {
		const char *in;
		const idl_test_type *t;
	} cases[] = {
		{"ffffffff 00000000", idl_test_find("iftlv_type_id_idx_seq")},
		{"03000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000",
		    idl_test_find("iftlv_type_id_idx_seq")},
		{"00000000 00000000 00000000 00000000 00000000 00000000 40000000 00000000",
		    idl_test_find("rts_hdr")},
		{"08000000 00000000", idl_test_find("iftlv_generic")},
		{"0000 0000 ffffff3f 00000000", idl_test_find("prefix")},
	};
	for (const Case &c : cases) {
		ASSERT_NE(c.t, nullptr);
		Bytes in = hex(c.in);
		// Storage in 32-bit words gives the record four-byte alignment, and size / 4 + 1 words
		// cover a size that is not a multiple of four.
		std::vector<uint32_t> obj(c.t->size / 4 + 1);
		idl_test_heap heap;
		EXPECT_EQ(c.t->idr_decode(obj.data(), in.data(), in.size(), idl_test_alloc, &heap),
		    IDL_DECODE_MALFORMED) << c.in;
		// The result alone would not show when the refusal came. Zero allocations prove that the
		// count was checked before it was used as a size.
		EXPECT_EQ(heap.allocs, 0u) << c.in;
	}
}

TEST(IdlGolden, OneByteRecordImage)
{
	ifatlv_col c{5};
	// The record is one byte in memory, but its image is padded to four, and the padding is
	// required on input: three bytes are refused just below.
	EXPECT_EQ(idr(idr_encode_ifatlv_col_0, &c), hex("05000000"));
	Bytes in = hex("050000");
	EXPECT_EQ(idr_decode_ifatlv_col_0(&c, in.data(), 3, nullptr, nullptr), IDL_DECODE_MALFORMED);
	in = hex("01000000 00000000");
	EXPECT_EQ(tlv_decode_ifatlv_col_0(&c, nullptr, in.data(), 8, nullptr, nullptr), IDL_DECODE_MALFORMED);
	in = hex("01000000 02000000 09080000");
	// A length of 2 for a one-byte field is accepted. The first byte, 9, is the value, and the 8
	// after it is ignored.
	EXPECT_EQ(tlv_decode_ifatlv_col_0(&c, nullptr, in.data(), 12, nullptr, nullptr), 12);
	EXPECT_EQ(c.collision_count, 9);
}

// For a fixed array the element length may differ from the array size: short values fill the
// front, long ones are cut. A scalar, in contrast, refuses a value that is too short.
TEST(IdlGolden, FixedArraysCopyWhatIsPresent)
{
	ifatlv_cga_modifier m;
	Bytes in = hex("01000000 03000000 01020300");
	ASSERT_EQ(tlv_decode_ifatlv_cga_modifier_0(&m, nullptr, in.data(), in.size(), nullptr, nullptr), 12);
	// The 13 bytes not sent read as zero, though the record was not initialised here, so the
	// decoder clears it first.
	EXPECT_EQ(Bytes(m.cga_modifier, m.cga_modifier + 16), hex("010203 00000000000000000000000000"));
	// Without a map a later, shorter element leaves the bytes after it.
	in = hex("01000000 04000000 01020304 01000000 01000000 09000000");
	// The record is cleared once per decode, not once per element. The second element puts 09 over
	// the 01 and leaves 02 03 04 from the first.
	ASSERT_EQ(tlv_decode_ifatlv_cga_modifier_0(&m, nullptr, in.data(), in.size(), nullptr, nullptr), 24);
	EXPECT_EQ(Bytes(m.cga_modifier, m.cga_modifier + 5), hex("0902030400"));
	// A longer value gives its first 16 bytes; the IDR image needs all 16.
	in = hex("01000000 14000000 000102030405060708090a0b0c0d0e0f 10111213");
	// 0x14 is 20 bytes: 16 are copied, and the last four are skipped but still counted, giving 8 +
	// 20 = 28.
	ASSERT_EQ(tlv_decode_ifatlv_cga_modifier_0(&m, nullptr, in.data(), in.size(), nullptr, nullptr), 28);
	EXPECT_EQ(m.cga_modifier[15], 0x0f);
	EXPECT_EQ(idr_decode_ifatlv_cga_modifier_0(&m, in.data(), 15, nullptr, nullptr), IDL_DECODE_MALFORMED);
	{
		idl_ether_addr e;
		in = hex("01000000 03000000 aabbcc00");
		ASSERT_EQ(tlv_decode_ether_addr_0(&e, nullptr, in.data(), in.size(), nullptr, nullptr), 12);
		EXPECT_EQ(Bytes(e.octet, e.octet + 6), hex("aabbcc000000"));
	}
}

TEST(IdlGolden, BasicTypes)
{
	idl_timeval tv{5, 7};
	EXPECT_EQ(tlv(tlv_encode_timeval_0, &tv), hex("01000000 04000000 05000000 02000000 04000000 07000000"));
	EXPECT_EQ(idr(idr_encode_timeval_0, &tv), hex("05000000 07000000"));

	uint8_t a[3] = {0x0a, 0x01, 0x02};
	prefix p{20, {a, 3}};
	// The two-byte prefix length is padded to four inside its element. In the image it is padded
	// as well, so that the blob's length word starts at offset 4.
	EXPECT_EQ(tlv(tlv_encode_prefix_0, &p), hex("01000000 02000000 14000000 02000000 03000000 0a010200"));
	EXPECT_EQ(idr(idr_encode_prefix_0, &p), hex("14000000 03000000 0a010200"));

	mesh_gidx_idl mg{0x1234};
	// Integers are little-endian, so 0x1234 travels as 34 12.
	EXPECT_EQ(idr(idr_encode_mesh_gidx_idl_0, &mg), hex("34120000"));
	EXPECT_EQ(tlv(tlv_encode_mesh_gidx_idl_0, &mg), hex("01000000 02000000 34120000"));

	idl_ether_addr e{{1, 2, 3, 4, 5, 6}};
	EXPECT_EQ(tlv(tlv_encode_ether_addr_0, &e), hex("01000000 06000000 01020304 05060000"));
	EXPECT_EQ(idr(idr_encode_ether_addr_0, &e), hex("01020304 05060000"));

	// Blobs of 2 and 5 bytes check the padding between entries: two bytes after aabb bring the
	// second entry to a four-byte boundary, and three bytes after the last blob complete the
	// image.
	uint8_t d1[2] = {0xaa, 0xbb}, d2[5] = {1, 2, 3, 4, 5};
	rts_opaque_info ents[2] = {{1, 2, {d1, 2}}, {3, 4, {d2, 5}}};
	opaquetlv_block blk{{ents, 2}};
	EXPECT_EQ(idr(idr_encode_opaquetlv_block_0, &blk),
	    hex("02000000 01000200 02000000 aabb0000 03000400 05000000 01020304 05000000"));
	opaquetlv_block none{};
	EXPECT_EQ(tlv_encode_opaquetlv_block_0(&none, nullptr, nullptr, 0), 0u);
	EXPECT_EQ(idr(idr_encode_opaquetlv_block_0, &none), hex("00000000"));

	// Only some of the address words: the others stay zero.
	in6_addr_idl a6;
	Bytes in = hex("03000000 04000000 0a0b0c0d");
	ASSERT_EQ(tlv_decode_in6_addr_idl_0(&a6, nullptr, in.data(), in.size(), nullptr, nullptr), 12);
	EXPECT_EQ(a6.in6_word0, 0u);
	// Element 3 fills word 2, as elements count from 1 and words from 0. The bytes 0a 0b 0c 0d
	// read as a little-endian word give 0x0d0c0b0a.
	EXPECT_EQ(a6.in6_word2, 0x0d0c0b0au);
	EXPECT_EQ(a6.in6_word3, 0u);
	in = hex("01000000 02000000 aabb0000");
	// Two bytes cannot fill a 32-bit field, so the element is refused and not widened.
	EXPECT_EQ(tlv_decode_in6_addr_idl_0(&a6, nullptr, in.data(), in.size(), nullptr, nullptr),
	    IDL_DECODE_MALFORMED);
}

// Addresses travel as the bytes they are stored as, an IPv6 address as
// its four words in address order, each its own element.
TEST(IdlGolden, AddressTypesKeepTheirByteOrder)
{
	const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0xfe, 0x80, 0, 1};
	in6_addr_idl a6;
	// The bytes are copied in as stored, with no conversion. Going through integer values instead
	// would make the expected bytes depend on the host's byte order.
	memcpy(&a6, v6, 16);
	EXPECT_EQ(tlv(tlv_encode_in6_addr_idl_0, &a6),
	    hex("01000000 04000000 20010db8 02000000 04000000 00000000"
	        "03000000 04000000 00000000 04000000 04000000 fe800001"));
	EXPECT_EQ(idr(idr_encode_in6_addr_idl_0, &a6), hex("20010db8 00000000 00000000 fe800001"));
	in6_addr_idl back{};
	// Element 4 comes before element 1: the type word decides where a value goes, so order in the
	// input does not matter, and the two absent words stay zero.
	Bytes in = hex("04000000 04000000 fe800001 01000000 04000000 20010db8");
	ASSERT_EQ(tlv_decode_in6_addr_idl_0(&back, nullptr, in.data(), in.size(), nullptr, nullptr), 24);
	EXPECT_EQ(Bytes((uint8_t *)&back, (uint8_t *)&back + 16),
	    hex("20010db8 00000000 00000000 fe800001"));

	const uint8_t v4[4] = {192, 0, 2, 1};
	in_addr_idl a4;
	memcpy(&a4, v4, 4);
	EXPECT_EQ(tlv(tlv_encode_in_addr_idl_0, &a4), hex("01000000 04000000 c0000201"));
	EXPECT_EQ(idr(idr_encode_in_addr_idl_0, &a4), hex("c0000201"));
}

// The sizes every type exports.
TEST(IdlGolden, SizeConstants)
{
	// Sizes are those of the records and maps in memory, not of the encodings: ifatlv_col is 1
	// here though its image takes 4 bytes, and ether_addr is 6 though its image takes 8. The
	// figures for records with pointers assume four-byte pointers.
	struct Case {
		const char *name;
		uint32_t rec, map, tlv_rec, tlv_map, idr_rec;
	} cases[] = {
		{"rts_msg", 8, 4, tlv_rtti_sizeof_rts_msg_0, tlv_rtti_sizeof_map_rts_msg_0, idr_rtti_sizeof_rts_msg_0},
		{"rts_hdr", 32, 8, tlv_rtti_sizeof_rts_hdr_0, tlv_rtti_sizeof_map_rts_hdr_0, idr_rtti_sizeof_rts_hdr_0},
		{"rts_base", 32, 12, tlv_rtti_sizeof_rts_base_0, tlv_rtti_sizeof_map_rts_base_0, idr_rtti_sizeof_rts_base_0},
		{"rts_msg_info", 220, 288, tlv_rtti_sizeof_rts_msg_info_0, tlv_rtti_sizeof_map_rts_msg_info_0,
		    idr_rtti_sizeof_rts_msg_info_0},
		{"iftlv_generic", 12, 4, tlv_rtti_sizeof_iftlv_generic_0, tlv_rtti_sizeof_map_iftlv_generic_0,
		    idr_rtti_sizeof_iftlv_generic_0},
		{"iftlv_type_id_idx_seq", 8, 8, tlv_rtti_sizeof_iftlv_type_id_idx_seq_0,
		    tlv_rtti_sizeof_map_iftlv_type_id_idx_seq_0, idr_rtti_sizeof_iftlv_type_id_idx_seq_0},
		{"ifatlv_col", 1, 4, tlv_rtti_sizeof_ifatlv_col_0, tlv_rtti_sizeof_map_ifatlv_col_0,
		    idr_rtti_sizeof_ifatlv_col_0},
		{"ifatlv_cga_modifier", 16, 4, tlv_rtti_sizeof_ifatlv_cga_modifier_0,
		    tlv_rtti_sizeof_map_ifatlv_cga_modifier_0, idr_rtti_sizeof_ifatlv_cga_modifier_0},
		{"opaquetlv_block", 8, 8, tlv_rtti_sizeof_opaquetlv_block_0, tlv_rtti_sizeof_map_opaquetlv_block_0,
		    idr_rtti_sizeof_opaquetlv_block_0},
		{"prefix", 12, 4, tlv_rtti_sizeof_prefix_0, tlv_rtti_sizeof_map_prefix_0, idr_rtti_sizeof_prefix_0},
		{"timeval", 8, 4, tlv_rtti_sizeof_timeval_0, tlv_rtti_sizeof_map_timeval_0, idr_rtti_sizeof_timeval_0},
		{"ether_addr", 6, 4, tlv_rtti_sizeof_ether_addr_0, tlv_rtti_sizeof_map_ether_addr_0,
		    idr_rtti_sizeof_ether_addr_0},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(c.tlv_rec, c.rec) << c.name;
		EXPECT_EQ(c.tlv_map, c.map) << c.name;
		EXPECT_EQ(c.idr_rec, c.rec) << c.name;
	}
	// Both unions start right after the four-byte discriminator. With rts_msg_info at 220 bytes,
	// this leaves 216 for an attachment body held in place.
	EXPECT_EQ(__builtin_offsetof(rts_msg_info, body), 4u);
	EXPECT_EQ(__builtin_offsetof(rts_msg, body), 4u);
}

// ---------------------------------------------------------------- envelope

rts_hdr header0()
{
	// Fields not set below stay zero, including the attachment list, so the encodings of this
	// header have no attachment element.
	rts_hdr h{};
	h.rtm_version = 98;
	h.rtm_op = 4;
	h.rtm_msglen = 32;
	h.rtm_seq = 7;
	h.rtm_hdrlen = 32;
	return h;
}

// The envelope is 12 bytes: magic, body length, type. The body length 0x80 = 128 covers one
// element header of 8 and the 0x78 = 120 bytes of ten header elements at 12 bytes each. The whole
// message is 140 bytes.
const Bytes kType0Tlv = hex(
    "11500000 80000000 00000000"
    "01000000 78000000"
    "01000000 04000000 00000000"
    "02000000 01000000 62000000"
    "03000000 01000000 00000000"
    "04000000 01000000 04000000"
    "05000000 01000000 00000000"
    "06000000 04000000 20000000"
    "07000000 04000000 07000000"
    "08000000 04000000 00000000"
    "09000000 02000000 20000000"
    "0a000000 01000000 00000000");

// The body is 0x1c = 28 bytes, seven words. Header fields 2 to 5 are single bytes and share the
// second word, 62 00 04 00; the last word is the attachment count, 0. With the envelope header the
// message is 40 bytes.
const Bytes kType0Idr = hex(
    "22500000 1c000000 00000000"
    "00000000 62000400 20000000 07000000 00000000 20000000 00000000");

TEST(IdlEnvelope, TypeZeroMessageInBothForms)
{
	rts_base body{header0()};
	rts_msg msg{0, {&body}};
	EXPECT_EQ(tlv(tlv_encode_rts_msg_0, &msg), kType0Tlv);
	EXPECT_EQ(idr(idr_encode_rts_msg_0, &msg), kType0Idr);

	for (bool use_idr : {false, true}) {
		const Bytes &in = use_idr ? kType0Idr : kType0Tlv;
		idl_test_heap heap;
		rts_msg d{};
		rts_msg_map m{};
		int32_t r = use_idr ? idr_decode_rts_msg_0(&d, in.data(), in.size(), idl_test_alloc, &heap)
		                    : tlv_decode_rts_msg_0(&d, &m, in.data(), in.size(), idl_test_alloc, &heap);
		ASSERT_EQ(r, (int32_t)in.size());
		EXPECT_EQ(d.type, 0u);
		// The envelope stores only a pointer to its body, and type says what it points to. Read
		// type before casting.
		const rts_base *b = (const rts_base *)d.body.ref;
		ASSERT_NE(b, nullptr);
		EXPECT_EQ(b->base_hdr.rtm_version, 98);
		EXPECT_EQ(b->base_hdr.rtm_seq, 7u);
		// The body record and, with a map, the body's map.
		EXPECT_EQ(heap.allocs, use_idr ? 1u : 2u);
		EXPECT_EQ(heap.bytes, use_idr ? 32u : 32u + 12u);
		if (!use_idr) {
			// Ten bits for elements 1 to 10. Bit 10, the attachments, stays clear because no such
			// element was sent.
			EXPECT_EQ(((rts_base_map *)m.ref)->base_hdr_map.bits0, 0x3ffu);
		}
		// Memory must be released by the function of the form that decoded it, and for TLV with
		// the same map, as the body's map is a separate allocation.
		if (use_idr)
			idr_release_rts_msg_0(&d, idl_test_free, &heap);
		else
			tlv_release_rts_msg_0(&d, &m, idl_test_free, &heap);
		EXPECT_EQ(heap.outstanding(), 0u);
	}
}

// One envelope input, the decoder to give it to, and the type and result that must be seen
// afterwards.
struct EnvelopeCase {
	const char *what;
	bool idr;
	const char *in;
	int32_t result;
	// IDL_DISC_NONE where the envelope header was not accepted. Once it was, the type stays set
	// even if the body is then refused.
	uint32_t type;
};

// An envelope that is merely incomplete gives 0, not an error. A length of 0xfffffff8 plus the
// 12-byte header would wrap to 4 in 32 bits, so it is refused before any comparison with the
// input. An empty TLV body is valid because elements are optional, whereas an image needs its
// fixed fields. Bytes after the envelope are left to the caller: 44 go in and 40 are consumed.
const EnvelopeCase kEnvelopeCases[] = {
	{"type not in the table", false, "11500000 08000000 03000000 0000000000000000", 20, 3},
	{"type not in the table", true, "22500000 08000000 03000000 0000000000000000", 20, 3},
	{"IDR magic to the TLV decoder", false, "22500000 00000000 00000000", IDL_DECODE_BADMAGIC, IDL_DISC_NONE},
	{"TLV magic to the IDR decoder", true, "11500000 00000000 00000000", IDL_DECODE_BADMAGIC, IDL_DISC_NONE},
	{"declared body missing", false, "11500000 04000000 00000000", 0, IDL_DISC_NONE},
	{"shorter than a header", false, "11500000 0000", 0, IDL_DISC_NONE},
	{"body length overflows", false, "11500000 f8ffffff 00000000", IDL_DECODE_MALFORMED, IDL_DISC_NONE},
	{"body length overflows", true, "22500000 fdffffff 00000000", IDL_DECODE_MALFORMED, IDL_DISC_NONE},
	{"empty TLV body", false, "11500000 00000000 00000000", 12, 0},
	{"empty IDR body", true, "22500000 00000000 00000000", IDL_DECODE_MALFORMED, 0},
	{"body not consumed exactly", false, "11500000 08000000 00000000 01000000 04000000", IDL_DECODE_MALFORMED, 0},
	{"bytes after the envelope", true,
	    "22500000 1c000000 00000000 00000000 62000400 20000000 07000000 00000000 20000000 00000000 ffffffff",
	    40, 0},
};

TEST(IdlEnvelope, DecoderResults)
{
	for (const EnvelopeCase &c : kEnvelopeCases) {
		SCOPED_TRACE(std::string(c.what) + (c.idr ? " (IDR)" : " (TLV)"));
		Bytes in = hex(c.in);
		idl_test_heap heap;
		int marker;
		// The pointer is preset to a local variable, so a later check can tell a body left alone
		// from one set to null.
		rts_msg d{0, {&marker}};
		int32_t r = c.idr ? idr_decode_rts_msg_0(&d, in.data(), in.size(), idl_test_alloc, &heap)
		                  : tlv_decode_rts_msg_0(&d, nullptr, in.data(), in.size(), idl_test_alloc, &heap);
		EXPECT_EQ(r, c.result);
		EXPECT_EQ(d.type, c.type);
		if (c.type == 3) {
			EXPECT_EQ(d.body.ref, &marker);  // a body it does not know is left alone
		}
		// Only the empty TLV body gives type 0 with result 12. The record is allocated all the
		// same and zeroed, so a caller never meets a null body after success with this type.
		if (c.type == 0 && r == 12) {
			const rts_base *b = (const rts_base *)d.body.ref;
			ASSERT_NE(b, nullptr);
			EXPECT_EQ(b->base_hdr.rtm_version, 0);
		}
		// Type 3 is released while body.ref still points at marker. Release must go by the type
		// and not free the body of one it does not know.
		if (c.type == 0 || c.type == 3) {
			if (c.idr)
				idr_release_rts_msg_0(&d, idl_test_free, &heap);
			else
				tlv_release_rts_msg_0(&d, nullptr, idl_test_free, &heap);
		}
		EXPECT_EQ(heap.outstanding(), 0u);
	}
}

TEST(IdlEnvelope, NullBodyEncodesAnEmptyBody)
{
	rts_msg msg{0, {nullptr}};
	// A null pointer is encoded as length 0, the envelope header alone. The TLV decoder turns this
	// back into a zeroed record, not into a null pointer.
	EXPECT_EQ(tlv(tlv_encode_rts_msg_0, &msg), hex("11500000 00000000 00000000"));
	EXPECT_EQ(idr(idr_encode_rts_msg_0, &msg), hex("22500000 00000000 00000000"));
	// A short buffer only sizes: 12 and the body's size, nothing written.
	rts_base body{header0()};
	msg.body.ref = &body;
	Bytes buf(11, 0xee);
	// 12 + 128 = 140 is returned although 11 bytes cannot even hold the envelope header, so not a
	// byte of it is written.
	EXPECT_EQ(tlv_encode_rts_msg_0(&msg, nullptr, buf.data(), 11), 140u);
	EXPECT_EQ(buf, Bytes(11, 0xee));
}

TEST(IdlEnvelope, NoAllocatorIsNomem)
{
	idl_test_heap heap;
	rts_msg d;
	EXPECT_EQ(tlv_decode_rts_msg_0(&d, nullptr, kType0Tlv.data(), kType0Tlv.size(), nullptr, nullptr),
	    IDL_DECODE_NOMEM);
	EXPECT_EQ(d.body.ref, nullptr);
	// The body map cannot be had: the body record stays for release.
	heap.fail_at = 1;
	rts_msg_map m;
	// fail_at 1 lets one allocation through and fails the next, so the body record exists when the
	// request for its map fails.
	EXPECT_EQ(tlv_decode_rts_msg_0(&d, &m, kType0Tlv.data(), kType0Tlv.size(), idl_test_alloc, &heap),
	    IDL_DECODE_NOMEM);
	EXPECT_EQ(heap.outstanding(), 1u);
	// The map is passed although its allocation failed, so the decoder must leave both d and m in
	// a state that release can handle.
	tlv_release_rts_msg_0(&d, &m, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);
}

// ---------------------------------------------------------------- attachments

TEST(IdlAttachment, CollisionCountAttachment)
{
	rts_msg_info a{};
	// The code selects the type held in body.raw, so it must be set to match the cast on the next
	// line.
	a.code = 0x9000001;
	((ifatlv_col *)a.body.raw)->collision_count = 2;
	Bytes t = hex("00000000 0c000000 01000009 01000000 01000000 02000000");
	// An attachment has its own 12-byte header, here a zero word, the body length and the code,
	// followed by the body in the same form as the message.
	EXPECT_EQ(tlv(tlv_encode_rts_msg_info_0, &a), t);
	EXPECT_EQ(idr(idr_encode_rts_msg_info_0, &a), hex("00000000 04000000 01000009 02000000"));

	// Inside a header: element 11 of length 24, 32 bytes.
	rts_msg_info *list[1] = {&a};
	rts_hdr h{};
	h.rtm_info = {list, 1};
	rts_hdr_map hm{};
	// Bit 10 selects element 11 alone, leaving out the ten scalar elements. The image takes no map
	// and so still carries them as six zero words before the count.
	hm.bits0 = 1u << 10;
	EXPECT_EQ(tlv(tlv_encode_rts_hdr_0, &h, &hm), cat({hex("0b000000 18000000"), t}));
	EXPECT_EQ(idr(idr_encode_rts_hdr_0, &h),
	    hex("00000000 00000000 00000000 00000000 00000000 00000000 01000000"
	        "00000000 04000000 01000009 02000000"));
}

TEST(IdlAttachment, UnknownCodeIsStoredAndItsBodySkipped)
{
	Bytes in = hex("00000000 04000000 07000000 deadbeef");
	rts_msg_info a;
	// The pattern makes untouched memory visible: the body must still read 0x5a after decoding.
	memset(&a, 0x5a, sizeof(a));
	EXPECT_EQ(tlv_decode_rts_msg_info_0(&a, nullptr, in.data(), in.size(), nullptr, nullptr), 16);
	EXPECT_EQ(a.code, 7u);
	EXPECT_EQ(a.body.raw[0], 0x5a);
	EXPECT_EQ(idr_decode_rts_msg_info_0(&a, in.data(), in.size(), nullptr, nullptr), 16);
	// Short headers and bodies: nothing consumed, no code.
	EXPECT_EQ(tlv_decode_rts_msg_info_0(&a, nullptr, in.data(), 11, nullptr, nullptr), 0);
	EXPECT_EQ(a.code, IDL_DISC_NONE);
	EXPECT_EQ(tlv_decode_rts_msg_info_0(&a, nullptr, in.data(), 15, nullptr, nullptr), 0);
	// Encoding an unknown code: the header alone, whatever the body holds.
	a.code = 7;
	EXPECT_EQ(tlv(tlv_encode_rts_msg_info_0, &a), hex("00000000 00000000 07000000"));
}

TEST(IdlAttachment, BadArmIsMalformed)
{
	// The body must be consumed exactly. In the second case the type consumes 12 of 16 bytes. In
	// the third it consumes 8 + 1 = 9 of 10, because partial padding is not counted; by itself
	// that input would be accepted.
	struct Case {
		const char *in;
		int32_t result;
	} cases[] = {
		// ifatlv_col whose element 1 is empty
		{"00000000 08000000 01000009 01000000 00000000", IDL_DECODE_MALFORMED},
		// body longer than what the carried type consumes
		{"00000000 10000000 01000009 01000000 01000000 02000000 03000000", IDL_DECODE_MALFORMED},
		// a cut element inside the body
		{"00000000 0a000000 01000009 01000000 01000000 0200", IDL_DECODE_MALFORMED},
		{"00000000 0c000000 01000009 01000000 01000000 02000000", 24},
	};
	for (const Case &c : cases) {
		Bytes in = hex(c.in);
		rts_msg_info a;
		EXPECT_EQ(tlv_decode_rts_msg_info_0(&a, nullptr, in.data(), in.size(), nullptr, nullptr), c.result)
		    << c.in;
	}
}

// Every attachment arm is live now; the test family's union keeps two
// pending arms (one in place, one by reference) to hold the rule.
TEST(IdlAttachment, PendingArmsAcceptTheirBodyUndecoded)
{
	EXPECT_EQ(idl_pending_rts_msg_info_count, 0u);
	ASSERT_EQ(idl_pending_kt_union_count, 2u);
	for (uint32_t i = 0; i < idl_pending_kt_union_count; i++) {
		const idl_pending_arm &p = idl_pending_kt_union[i];
		SCOPED_TRACE(p.type);
		ASSERT_EQ(idl_test_find(p.type), nullptr);
		Bytes in = hex("00000000 08000000 00000000 01000000 00000000");
		// The arm's code replaces the zero word at offset 8. A plain copy matches the wire only on
		// a little-endian host.
		memcpy(in.data() + 8, &p.code, 4);
		idl_test_heap heap;
		int marker;
		kt_union a;
		// Both references start out non-null, so finding null after decoding proves that the
		// decoder cleared them. Otherwise release would be handed a stale pointer.
		a.body.ref = &marker;
		kt_union_map m;
		m.ref = &marker;
		EXPECT_EQ(tlv_decode_kt_union_0(&a, &m, in.data(), in.size(), idl_test_alloc, &heap), 20);
		EXPECT_EQ(a.which, p.code);
		if (p.by_ref) {
			EXPECT_EQ(a.body.ref, nullptr);
			EXPECT_EQ(m.ref, nullptr);
		}
		EXPECT_EQ(heap.allocs, 0u);
		tlv_release_kt_union_0(&a, &m, idl_test_free, &heap);
		EXPECT_EQ(heap.bad, 0u);
		// An arm that is not built yet encodes as the header alone.
		EXPECT_EQ(tlv_encode_kt_union_0(&a, nullptr, nullptr, 0), 12u);
	}
}

TEST(IdlAttachment, ArmsHeldByReference)
{
	// The codes held by reference, and nothing else.
	const uint32_t by_ref[] = {10, 20, 21, 145, 210, 215, 230, 278, 298};
	uint32_t found = 0;
	// Arms still pending are counted here and built ones in the next loop. A pending arm by
	// reference that is missing from the list would push the total above 9.
	for (uint32_t i = 0; i < idl_pending_rts_msg_info_count; i++)
		if (idl_pending_rts_msg_info[i].by_ref)
			found++;
	for (uint32_t code : by_ref) {
		bool pending = false;
		for (uint32_t i = 0; i < idl_pending_rts_msg_info_count; i++)
			if (idl_pending_rts_msg_info[i].code == code) {
				EXPECT_TRUE(idl_pending_rts_msg_info[i].by_ref) << code;
				pending = true;
			}
		if (!pending) {
			// Once its type exists the arm allocates the record and map.
			Bytes in = hex("00000000 00000000 00000000");
			// With the code filled in this is an attachment with an empty body, which the TLV form
			// accepts for these types, so one input serves all the codes.
			memcpy(in.data() + 8, &code, 4);
			idl_test_heap heap;
			rts_msg_info a;
			rts_msg_info_map m;
			EXPECT_EQ(tlv_decode_rts_msg_info_0(&a, &m, in.data(), in.size(), idl_test_alloc, &heap), 12);
			EXPECT_NE(a.body.ref, nullptr) << code;
			EXPECT_EQ(heap.allocs, 2u) << code;
			tlv_release_rts_msg_info_0(&a, &m, idl_test_free, &heap);
			EXPECT_EQ(heap.outstanding(), 0u);
			found++;
		}
	}
	EXPECT_EQ(found, 9u);
}

// A header whose attachments are two, the second null.
TEST(IdlAttachment, NullAttachmentIsLeftOut)
{
	rts_msg_info a{};
	a.code = 0x9000001;
	((ifatlv_col *)a.body.raw)->collision_count = 2;
	rts_msg_info *list[2] = {&a, nullptr};
	rts_hdr h{};
	h.rtm_info = {list, 2};
	Bytes t = tlv(tlv_encode_rts_hdr_0, &h);
	// Ten scalar elements of 12 bytes and one attachment element of 8 + 24. The null entry adds
	// nothing, not even an empty element.
	EXPECT_EQ(t.size(), 120u + 32u);
	EXPECT_EQ(Bytes(t.end() - 32, t.end() - 24), hex("0b000000 18000000"));
	// The image cannot say "absent": it carries the one attachment there is.
	Bytes i = idr(idr_encode_rts_hdr_0, &h);
	EXPECT_EQ(i.size(), 28u + 16u);
	idl_test_heap heap;
	rts_hdr d;
	ASSERT_EQ(idr_decode_rts_hdr_0(&d, i.data(), i.size(), idl_test_alloc, &heap), 44);
	// The count written is that of the attachments present, not the 2 in the source list, so
	// positions may shift after a null entry.
	ASSERT_EQ(d.rtm_info.count, 1u);
	EXPECT_EQ(d.rtm_info.items[0]->code, 0x9000001u);
	// One four-byte pointer and one record of 220. The record has its full size whatever the
	// attachment, since small bodies are stored inside it.
	EXPECT_EQ(heap.bytes, 4u + 220u);
	idr_release_rts_hdr_0(&d, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);
}

// The header's attachments decoded from a TLV message: the pointer array,
// one record each and, with a map, one 288-byte map each.
TEST(IdlAttachment, HeaderAllocatesExactly)
{
	rts_msg_info a{}, b{};
	a.code = 0x9000001;
	b.code = 94;  // ifl_idx
	((ifl_idx *)b.body.raw)->ifl_index = 77;
	rts_msg_info *list[2] = {&a, &b};
	rts_base body{header0()};
	body.base_hdr.rtm_info = {list, 2};
	rts_msg msg{0, {&body}};
	Bytes t = tlv(tlv_encode_rts_msg_0, &msg);
	idl_test_heap heap;
	rts_msg d;
	rts_msg_map m;
	ASSERT_EQ(tlv_decode_rts_msg_0(&d, &m, t.data(), t.size(), idl_test_alloc, &heap), (int32_t)t.size());
	const rts_base *db = (const rts_base *)d.body.ref;
	ASSERT_EQ(db->base_hdr.rtm_info.count, 2u);
	EXPECT_EQ(((const ifl_idx *)db->base_hdr.rtm_info.items[1]->body.raw)->ifl_index, 77u);
	// body 32 + map 12, pointers 8, maps 2 x 288, records 2 x 220
	EXPECT_EQ(heap.allocs, 6u);
	EXPECT_EQ(heap.bytes, 32u + 12u + 8u + 576u + 440u);
	tlv_release_rts_msg_0(&d, &m, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);
}

// A second header element while the first one holds attachments: refused
// without a map, skipped with one.
TEST(IdlAttachment, RepeatedHeaderWithAttachments)
{
	rts_msg_info a{};
	a.code = 0x9000001;
	rts_msg_info *list[1] = {&a};
	rts_base body{};
	body.base_hdr.rtm_info = {list, 1};
	Bytes one = tlv(tlv_encode_rts_base_0, &body);
	Bytes two = cat({one, one});
	idl_test_heap heap;
	rts_base d;
	rts_base_map m;
	// Decoding the second header over the first would lose the only pointer to the first list. The
	// refusal keeps that list in d, and the release below frees it.
	EXPECT_EQ(tlv_decode_rts_base_0(&d, nullptr, two.data(), two.size(), idl_test_alloc, &heap),
	    IDL_DECODE_MALFORMED);
	tlv_release_rts_base_0(&d, nullptr, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);
	// The map already marks the header as present, so the second one is skipped. Its bytes still
	// count as consumed, and the first list stays intact.
	EXPECT_EQ(tlv_decode_rts_base_0(&d, &m, two.data(), two.size(), idl_test_alloc, &heap), (int32_t)two.size());
	EXPECT_EQ(d.base_hdr.rtm_info.count, 1u);
	tlv_release_rts_base_0(&d, &m, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);
	// A header with no attachments is simply decoded again: the last wins.
	rts_base plain{header0()};
	Bytes p1 = tlv(tlv_encode_rts_base_0, &plain);
	plain.base_hdr.rtm_seq = 9;
	Bytes p2 = cat({p1, tlv(tlv_encode_rts_base_0, &plain)});
	// A null allocator is enough here, as headers without attachments need no memory.
	EXPECT_EQ(tlv_decode_rts_base_0(&d, nullptr, p2.data(), p2.size(), nullptr, nullptr), (int32_t)p2.size());
	EXPECT_EQ(d.base_hdr.rtm_seq, 9u);
}

// A truncated attachment inside a header image is refused, not taken as
// an empty attachment.
TEST(IdlAttachment, ShortAttachmentImageIsMalformed)
{
	// The count is 2. The first attachment is whole, 16 bytes, and the second has only 8 of its 12
	// header bytes. The attachment decoder by itself answers 0 for such input, so the header
	// decoder has to turn that into an error.
	Bytes in = hex("00000000 00000000 00000000 00000000 00000000 00000000 02000000"
	               "00000000 04000000 01000009 02000000 00000000 00000000");
	idl_test_heap heap;
	rts_hdr d;
	EXPECT_EQ(idr_decode_rts_hdr_0(&d, in.data(), in.size(), idl_test_alloc, &heap), IDL_DECODE_MALFORMED);
	// The first attachment may already have been allocated when the second fails, so the caller
	// still has to release the header.
	idr_release_rts_hdr_0(&d, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);
}

} // namespace
