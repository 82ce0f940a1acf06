// PPPoE, services, redundancy, load-balancing, multiservice, VLAN
// auto-configuration, demultiplexing and LLC2 options byte for byte:
// unaligned images after byte strings, union lists held by reference,
// optional records that always stand in the image, and fixed-slot runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "idl_if_util.h"
#include "idl/idl_gen_test.h"

namespace {

using idltest::Bytes;
using idltest::cat;
using idltest::elem;
using idltest::elem_numbers;
using idltest::get32;
using idltest::idr;
using idltest::le;
using idltest::put32;
using idltest::tlv;

// Borrows the bytes of b and copies nothing, so b has to outlive the record and must not be
// resized while the record is in use. An empty b becomes a null pointer with length 0.
idl_bytes str(Bytes &b)
{
	return {b.empty() ? nullptr : b.data(), uint32_t(b.size())};
}

// Makes n bytes that count up from first, so a shifted or cut copy shows at once. The count wraps
// after 255: seqb(1, 300) holds 0 at index 255 and starts again at 1.
Bytes seqb(uint8_t first, uint32_t n)
{
	Bytes b(n);
	for (uint32_t i = 0; i < n; i++)
		b[i] = uint8_t(first + i);
	return b;
}

// An image of n zero bytes with the given pieces placed at their offsets.
struct Piece {
	uint32_t off;
	Bytes val;
};
// Bytes that no piece covers stay zero. A comparison with the result therefore checks the padding
// between the members as well as the members themselves.
Bytes image(uint32_t n, std::initializer_list<Piece> pieces)
{
	Bytes b(n, 0);
	for (const Piece &p : pieces) {
		EXPECT_LE(p.off + p.val.size(), n);
		std::memcpy(&b[p.off], p.val.data(), p.val.size());
	}
	return b;
}

// The element lengths of a TLV run with the given tag.
std::vector<uint32_t> elem_lens(const Bytes &b, uint32_t tag)
{
	std::vector<uint32_t> out;
	for (size_t off = 0; off + 8 <= b.size();) {
		uint32_t len = get32(&b[off + 4]);
		if (get32(&b[off]) == tag)
			out.push_back(len);
		// Steps over the header, the value and its padding. A value of 61 bytes takes 8 + 61 = 69,
		// rounded up to 72, while the length that is collected stays 61.
		off += (8 + len + 3) & ~size_t(3);
	}
	return out;
}

// A whole IDR image decodes back to itself; one byte less is refused, and
// whatever a refused decode allocated the release gives back.
template <typename T>
void idr_round_trip(const char *name, const Bytes &b)
{
	const idl_test_type *t = idl_test_find(name);
	ASSERT_NE(t, nullptr) << name;
	idl_test_heap heap;
	std::vector<uint8_t> obj(t->size);
	// The short length runs first and the full one second, both into the same object, so the
	// second decode also has to cope with what a refused one left behind. The image must not be
	// empty, since its size less one is used.
	for (uint32_t n : {uint32_t(b.size() - 1), uint32_t(b.size())}) {
		int32_t want = n == b.size() ? int32_t(n) : -1;
		EXPECT_EQ(t->idr_decode(obj.data(), b.data(), n, idl_test_alloc, &heap), want) << name << " " << n;
		if (want > 0) {
			// The first call has no buffer and returns the size; the second writes into a buffer
			// of that size. The release comes only after this, because the encoding reads storage
			// that the object owns.
			Bytes again(t->idr_encode(obj.data(), nullptr, 0));
			t->idr_encode(obj.data(), again.data(), uint32_t(again.size()));
			EXPECT_EQ(again, b) << name;
		}
		t->idr_release(obj.data(), idl_test_free, &heap);
	}
	EXPECT_EQ(heap.outstanding(), 0u) << name;
}

} // namespace

// ---------------------------------------------------------------- sizes and arms

// Null-map TLV encodings of cleared records carry every member and slot;
// IDR images of cleared records are rounded up.
TEST(IdlServiceOptions, NullMapAndImageSizes)
{
	struct Case {
		const char *name;
		uint32_t tlv;   // 0: not checked
		uint32_t image;
	} cases[] = {
	    {"if_pfe_redundancy_options", 296, 196},
	    {"rd_group_redun_info", 0, 104},
	    {"rd_group_member", 0, 24},
	    {"rd_pfe_redun_info", 0, 4},
	    {"ifftlv_l2tp_session_info", 0, 4},
	    {"services_ifl_l2tp_info", 0, 28},
	    {"if_pfe_xt_params", 28, 12},
	    {"password_msg", 0, 136},
	    {"if_pfe_autoconf_ifd_options", 62480, 9456},
	    {"if_pfe_autoconf_vlan_options", 1380, 196},
	    {"if_pfe_autoconf_svlan_profile_override_options", 0, 72},
	    {"if_pfe_autoconf_ifl_options", 0, 8},
	    {"demux_inetprefix", 0, 8},
	    {"demux_inetprefixes", 664, 132},
	    {"demux_inet6prefixes", 1240, 324},
	    {"if_pfe_demux_options", 1940, 464},
	    {"llc2_track_intf", 80, 64},
	    {"llc2_track_dlsw_peer", 24, 8},
	    {"llc2_track_dlsw_dest", 28, 12},
	    {"llc2_track_dlsw", 228, 68},
	    {"llc2_track", 424, 200},
	    {"mac_map", 32, 12},
	    {"llc2_redundancy_group", 704, 284},
	    {"if_llc2_options", 7240, 2880},
	};
	for (const Case &c : cases) {
		const idl_test_type *t = idl_test_find(c.name);
		ASSERT_NE(t, nullptr) << c.name;
		std::vector<uint8_t> obj(t->size);
		if (c.tlv != 0) {
			EXPECT_EQ(t->tlv_encode(obj.data(), nullptr, nullptr, 0), c.tlv) << c.name;
		}
		// The buffer is filled with 0xAA and is 8 bytes too long. The encoder must write its
		// padding as real zeros to pass the loop below, and it must report the length used and not
		// the length offered.
		Bytes img(c.image + 8, 0xAA);
		// Fixed slots travel whether used or not, which accounts for the larger sizes:
		// demux_inetprefixes is 4 + 16 * 8 = 132 bytes and demux_inet6prefixes 4 + 16 * 20 = 324,
		// even when cleared.
		ASSERT_EQ(t->idr_encode(obj.data(), img.data(), uint32_t(img.size())), c.image) << c.name;
		for (uint32_t i = 0; i < c.image; i++)
			ASSERT_EQ(img[i], 0) << c.name << " byte " << i;
		img.resize(c.image);
		// The zero image, cut to its stated length, must also decode and encode back to itself,
		// and it must be refused when one byte is missing.
		idr_round_trip<void>(c.name, img);
	}
}

// The last pending arms are live: nothing of the envelope, the attachment
// union or the link-level union is left undecoded, and the attachment
// union keeps its stated body and map.
TEST(IdlServiceOptions, NoArmIsPending)
{
	EXPECT_EQ(idl_pending_rts_msg_count, 0u);
	EXPECT_EQ(idl_pending_rts_msg_info_count, 0u);
	EXPECT_EQ(idl_pending_sdl_info_count, 0u);
	EXPECT_EQ(sizeof(rts_msg_info), 220u);
	EXPECT_EQ(sizeof(rts_msg_info_map), 288u);

	struct Case {
		uint32_t code;
		const char *type;
		bool by_ref;
	} cases[] = {
	    {92, "password_msg", false},
	    {93, "if_pfe_multiservice_options", false},
	    {132, "if_pfe_pppoe_options", false},
	    {133, "if_pfe_pppoe_params", false},
	    {134, "if_pfe_pppoe_info", false},
	    {138, "if_pfe_redundancy_options", false},
	    {145, "if_llc2_options", true},
	    {210, "if_pfe_demux_options", true},
	    {214, "if_pfe_autoconf_ifl_options", false},
	    {215, "if_pfe_autoconf_ifd_options", true},
	    {257, "if_pfe_xt_params", false},
	    {258, "if_pfe_sd_tunnel_token", false},
	    {278, "ifftlv_l2tp_session_info", true},
	    {285, "if_pfe_pppoe_uifl_options", false},
	    {305, "if_svcs_lb_options", false},
	    {320, "if_services_tlv", false},
	    {321, "rd_pfe_redun_info", false},
	    {322, "rd_group_redun_info", false},
	};
	// One zeroed block of 10000 bytes serves as the cleared record for the codes held by
	// reference. It must be at least as large as the largest of those records, because the encoder
	// reads the record through the pointer.
	std::vector<uint32_t> arm(10000 / 4);
	for (const Case &c : cases) {
		const idl_test_type *t = idl_test_find(c.type);
		ASSERT_NE(t, nullptr) << c.type;
		rts_msg_info a = {};
		a.code = c.code;
		// For these codes the union holds a pointer to the record and not the record itself, so
		// the pointer has to be set before anything is encoded.
		if (c.by_ref)
			a.body.ref = arm.data();
		// The cleared arm's own codings, behind the 12-byte union header.
		std::vector<uint8_t> zero(t->size);
		Bytes tb = tlv(tlv_encode_rts_msg_info_0, &a, (const rts_msg_info_map *)nullptr);
		ASSERT_EQ(tb.size(), 12u + t->tlv_encode(zero.data(), nullptr, nullptr, 0)) << c.code;
		Bytes ib = idr(idr_encode_rts_msg_info_0, &a);
		ASSERT_EQ(ib.size(), 12u + t->idr_encode(zero.data(), nullptr, 0)) << c.code;
		// A code without an arm would encode to the bare 12-byte header. Anything longer shows
		// that the code reaches a real arm.
		ASSERT_GT(ib.size(), 12u) << c.code;
		idl_test_heap heap;
		rts_msg_info d;
		rts_msg_info_map m = {};
		// The map filled here is passed on to the release, since the two belong together. The
		// object is then used again for the IDR decode, which has no map.
		ASSERT_EQ(tlv_decode_rts_msg_info_0(&d, &m, tb.data(), uint32_t(tb.size()), idl_test_alloc, &heap),
		    int32_t(tb.size()))
		    << c.code;
		tlv_release_rts_msg_info_0(&d, &m, idl_test_free, &heap);
		ASSERT_EQ(idr_decode_rts_msg_info_0(&d, ib.data(), uint32_t(ib.size()), idl_test_alloc, &heap),
		    int32_t(ib.size()))
		    << c.code;
		// An arm in place never allocates the record; one held by
		// reference always does (the load-balancing image allocates
		// its optional records either way).
		if (!c.by_ref && c.code != 305) {
			EXPECT_EQ(heap.allocs, 0u) << c.code;
		}
		idr_release_rts_msg_info_0(&d, idl_test_free, &heap);
		EXPECT_EQ(heap.outstanding(), 0u) << c.code;
		EXPECT_EQ(heap.bad, 0u) << c.code;
		if (c.by_ref) {
			// A missing record is not an error for the encoder: it writes the header with no body,
			// 12 bytes in all.
			a.body.ref = nullptr;
			EXPECT_EQ(idr(idr_encode_rts_msg_info_0, &a).size(), 12u) << c.code;
		}
	}
}

// ---------------------------------------------------------------- PPPoE

// Byte strings run straight into the next member, which aligns only to
// its own width: the images with the strings of the examples.
TEST(IdlServiceOptions, PppoeImages)
{
	Bytes s5 = seqb(0xa0, 5), s3 = seqb(0xb0, 3), s4 = seqb(0xc0, 4), s2 = seqb(0xd0, 2), s1 = {0xe0};
	Bytes mac = seqb(0x60, 6), mac2 = seqb(0x70, 6);

	if_pfe_pppoe_options o = {};
	o.ppo_str1 = str(s5);
	o.ppo_val2 = 0x11111111;
	o.ppo_val3 = 0x22;
	o.ppo_str4 = str(s3);
	o.ppo_str5 = str(s4);
	o.ppo_val6 = 0x66666666;
	o.ppo_val7 = 0x77777777;
	o.ppo_str8 = str(s2);
	o.ppo_str9 = str(s1);
	o.ppo_val10 = 0xaaaa;
	o.ppo_val11 = 0xbbbb;
	o.ppo_val12 = 0xcccc;
	// The five bytes at 4 end at 9, and the 32-bit value after them moves up to 12. The last
	// string ends at 57, but the member after it is 16 bits wide and needs only an even offset, so
	// it stands at 58.
	Bytes want = image(64, {{0, le(5, 4)}, {4, s5}, {12, le(0x11111111, 4)}, {16, {0x22}}, {20, le(3, 4)},
	    {24, s3}, {28, le(4, 4)}, {32, s4}, {36, le(0x66666666, 4)}, {40, le(0x77777777, 4)}, {44, le(2, 4)},
	    {48, s2}, {52, le(1, 4)}, {56, s1}, {58, le(0xaaaa, 2)}, {60, le(0xbbbb, 2)}, {62, le(0xcccc, 2)}});
	EXPECT_EQ(idr(idr_encode_if_pfe_pppoe_options_0, &o), want);
	idr_round_trip<void>("if_pfe_pppoe_options", want);

	// In this record the string is followed by a byte array. Its five bytes take 16 to 20, the
	// array starts at 21 with no padding, the single byte is at 27 and the next 16-bit value at
	// 28.
	if_pfe_pppoe_params p = {};
	p.ppp_val1 = 1;
	p.ppp_val2 = 2;
	p.ppp_word3.ow_val = 0x33333333;
	p.ppp_val4 = 0x4444;
	p.ppp_str5 = str(s5);
	std::memcpy(p.ppp_mac6, mac.data(), 6);
	p.ppp_val7 = 7;
	p.ppp_val8 = 0x8888;
	p.ppp_val9 = 0x9999;
	p.ppp_val10 = 0xaaaa;
	p.ppp_val11 = 0xbbbbbbbb;
	p.ppp_str12 = str(s3);
	want = image(48, {{0, {1, 2}}, {4, le(0x33333333, 4)}, {8, le(0x4444, 2)}, {12, le(5, 4)}, {16, s5},
	    {21, mac}, {27, {7}}, {28, le(0x8888, 2)}, {30, le(0x9999, 2)}, {32, le(0xaaaa, 2)},
	    {36, le(0xbbbbbbbb, 4)}, {40, le(3, 4)}, {44, s3}});
	EXPECT_EQ(idr(idr_encode_if_pfe_pppoe_params_0, &p), want);
	idr_round_trip<void>("if_pfe_pppoe_params", want);

	if_pfe_pppoe_info i = {};
	i.ppi_val1 = 1;
	i.ppi_val2 = 0x2222;
	i.ppi_str3 = str(s5);
	std::memcpy(i.ppi_mac4, mac.data(), 6);
	std::memcpy(i.ppi_mac5, mac2.data(), 6);
	i.ppi_word6.ow_val = 0x66666666;
	i.ppi_val7 = 7;
	i.ppi_val8 = 0x8888;
	// Value 10 is set before value 9 because it is declared first. In the image it stands at 36
	// and value 9 at 38; swapping the two would keep the size and change only the bytes.
	i.ppi_val10 = 0xaaaa;
	i.ppi_val9 = 0x9999;
	i.ppi_val11 = 11;
	i.ppi_val12 = 12;
	i.ppi_val13 = 13;
	i.ppi_val14 = 14;
	// Two byte arrays follow the string directly, at 13 and 19, and end at 25. The word after them
	// needs a multiple of 4, which puts three bytes of padding before offset 28.
	want = image(56, {{0, {1}}, {2, le(0x2222, 2)}, {4, le(5, 4)}, {8, s5}, {13, mac}, {19, mac2},
	    {28, le(0x66666666, 4)}, {32, {7}}, {34, le(0x8888, 2)}, {36, le(0xaaaa, 2)}, {38, le(0x9999, 2)},
	    {40, le(11, 4)}, {44, le(12, 4)}, {48, le(13, 4)}, {52, le(14, 4)}});
	Bytes b = idr(idr_encode_if_pfe_pppoe_info_0, &i);
	EXPECT_EQ(b, want);
	// Nothing shorter than the padded image decodes.
	idl_test_heap heap;
	// Each shorter length must be refused, wherever the cut falls. Once the string at offset 8 has
	// been read the decoder may already own a copy, so the release runs after each refusal.
	for (uint32_t n = 0; n < 56; n++) {
		if_pfe_pppoe_info d;
		EXPECT_EQ(idr_decode_if_pfe_pppoe_info_0(&d, b.data(), n, idl_test_alloc, &heap), -1) << n;
		idr_release_if_pfe_pppoe_info_0(&d, idl_test_free, &heap);
	}
	EXPECT_EQ(heap.outstanding(), 0u);
	idr_round_trip<void>("if_pfe_pppoe_info", want);

	if_pfe_pppoe_uifl_options u = {};
	u.ppu_str1 = str(s5);
	u.ppu_str2 = str(s3);
	u.ppu_str3 = str(s2);
	u.ppu_val4 = 4;
	u.ppu_val5 = 5;
	u.ppu_val6 = 6;
	u.ppu_val7 = 7;
	u.ppu_val8 = 8;
	u.ppu_val9 = 9;
	// The three strings each take a count word and padding to the next count, but the last is
	// followed by a single byte. That byte stands at 26, right after the string's two bytes at 24
	// and 25.
	want = image(44, {{0, le(5, 4)}, {4, s5}, {12, le(3, 4)}, {16, s3}, {20, le(2, 4)}, {24, s2}, {26, {4}},
	    {28, le(5, 4)}, {32, {6, 7}}, {36, le(8, 4)}, {40, le(9, 4)}});
	EXPECT_EQ(idr(idr_encode_if_pfe_pppoe_uifl_options_0, &u), want);
	idr_round_trip<void>("if_pfe_pppoe_uifl_options", want);
}

TEST(IdlServiceOptions, PppoeTagsAndInPlaceWord)
{
	// Tag 10 is declared, and emitted, before tag 9; the map bits follow
	// the declaration.
	if_pfe_pppoe_info i = {};
	EXPECT_EQ(elem_numbers(tlv(tlv_encode_if_pfe_pppoe_info_0, &i, (const if_pfe_pppoe_info_map *)nullptr)),
	    (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 10, 9, 11, 12, 13, 14}));
	if_pfe_pppoe_info_map im = {};
	// One bit set at a time shows which member it belongs to: bit 2 gives tag 10 and bit 3 gives
	// tag 9. The lower bit goes with the higher tag.
	im.bits1 = 1u << 2;
	EXPECT_EQ(elem_numbers(tlv(tlv_encode_if_pfe_pppoe_info_0, &i, &im)), (std::vector<uint32_t>{10}));
	im.bits1 = 1u << 3;
	EXPECT_EQ(elem_numbers(tlv(tlv_encode_if_pfe_pppoe_info_0, &i, &im)), (std::vector<uint32_t>{9}));

	// The word's own bit clear: an empty element, which decodes to the
	// member's bit and a zero word.
	if_pfe_pppoe_params p = {};
	p.ppp_word3.ow_val = 5;
	if_pfe_pppoe_params_map pm = {};
	pm.bits0 = 1u << 2;
	Bytes b = tlv(tlv_encode_if_pfe_pppoe_params_0, &p, &pm);
	EXPECT_EQ(b, elem(3, {}));
	if_pfe_pppoe_params d;
	if_pfe_pppoe_params_map dm;
	// The result of 8 is the bare element header. The decoded word is 0 although the encoded
	// record held 5, because the clear inner bit kept the number off the wire.
	ASSERT_EQ(tlv_decode_if_pfe_pppoe_params_0(&d, &dm, b.data(), uint32_t(b.size()), nullptr, nullptr), 8);
	EXPECT_EQ(dm.bits0, 1u << 2);
	EXPECT_EQ(dm.ppp_word3_map.bits0, 0u);
	EXPECT_EQ(d.ppp_word3.ow_val, 0u);
	pm.ppp_word3_map.bits0 = 1;
	EXPECT_EQ(tlv(tlv_encode_if_pfe_pppoe_params_0, &p, &pm), elem(3, elem(1, le(5, 4))));

	// The word's value and the fixed MAC array, by length.
	struct Case {
		Bytes in;
		// A result of 0 stands for the length of the input, which is worked out in the loop, so
		// that the table need not state the size of each element.
		int32_t result; // 0: the input length
		uint32_t word;
		Bytes mac;
	} cases[] = {
	    {elem(3, elem(1, le(0x01020304, 4))), 0, 0x01020304, Bytes(6, 0)},
	    {elem(3, cat({elem(9, {1}), elem(1, le(7, 8))})), 0, 7, Bytes(6, 0)},
	    {elem(3, elem(1, {1, 2, 3})), -1, 0, {}},
	    {elem(3, cat({elem(1, le(7, 4)), Bytes{1, 2, 3, 4}})), -1, 0, {}},
	    {elem(6, {1, 2, 3}), 0, 0, {1, 2, 3, 0, 0, 0}},
	    {elem(6, {1, 2, 3, 4, 5, 6, 7, 8}), 0, 0, {1, 2, 3, 4, 5, 6}},
	    {elem(6, {}), 0, 0, Bytes(6, 0)},
	    {elem(4, {1}), -1, 0, {}},
	};
	for (const Case &c : cases) {
		int32_t want = c.result == 0 ? int32_t(c.in.size()) : -1;
		// The record is used again without being cleared. The second row leaves 7 in the word and
		// the later MAC rows expect 0 there, so the decoder has to reset the record before it
		// reads.
		ASSERT_EQ(tlv_decode_if_pfe_pppoe_params_0(&d, nullptr, c.in.data(), uint32_t(c.in.size()), nullptr,
		              nullptr),
		    want);
		if (want < 0)
			continue;
		// An eight-byte word value gives its low four bytes, and three bytes are refused. The MAC
		// array takes any length instead: 3 bytes are filled up with zeros, and of 8 bytes the
		// last two are dropped.
		EXPECT_EQ(d.ppp_word3.ow_val, c.word);
		EXPECT_EQ(Bytes(d.ppp_mac6, d.ppp_mac6 + 6), c.mac);
	}

	// A second string over allocated storage: refused without a map,
	// skipped with one.
	Bytes in = cat({elem(5, {1, 2}), elem(5, {3})});
	// With a map the decoder can see that the member has been read and skips the second string.
	// Without one it sees only that the record owns storage, and it refuses the input so that the
	// pointer is not lost.
	for (bool with_map : {false, true}) {
		idl_test_heap heap;
		ASSERT_EQ(tlv_decode_if_pfe_pppoe_params_0(&d, with_map ? &dm : nullptr, in.data(), uint32_t(in.size()),
		              idl_test_alloc, &heap),
		    with_map ? int32_t(in.size()) : -1);
		// The first string stays in place in both runs, after the refusal as well, so the release
		// has the same storage to give back.
		EXPECT_EQ(d.ppp_str5.len, 2u);
		tlv_release_if_pfe_pppoe_params_0(&d, with_map ? &dm : nullptr, idl_test_free, &heap);
		EXPECT_EQ(heap.outstanding(), 0u);
	}
	// A string past the image allocates nothing.
	Bytes cut = {1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0x7f};
	idl_test_heap heap;
	EXPECT_EQ(idr_decode_if_pfe_pppoe_params_0(&d, cut.data(), uint32_t(cut.size()), idl_test_alloc, &heap), -1);
	EXPECT_EQ(heap.allocs, 0u);
	idr_release_if_pfe_pppoe_params_0(&d, idl_test_free, &heap);
}

// ---------------------------------------------------------------- services

namespace {

// Builds a union header of three words: zero, the length of the body and the discriminator. The
// body length is passed separately so that a case can state one that does not match the bytes that
// follow.
Bytes uhdr(uint32_t disc, uint32_t body)
{
	Bytes b;
	put32(b, 0);
	put32(b, body);
	put32(b, disc);
	return b;
}

} // namespace

TEST(IdlServiceOptions, ServicesList)
{
	services_config_info e1 = {}, e4 = {}, e9 = {};
	e1.disc = 1;
	e4.disc = 4;
	e9.disc = 9;
	// The list is an array of pointers and may have gaps. The count passed below covers the null
	// entry as well, so it is the size of the array and not the number of items that will travel.
	services_config_info *items[] = {&e1, nullptr, &e4, &e9};
	if_services_tlv t = {};
	t.svt_val1 = 5;
	t.svt_items.items = items;
	t.svt_items.count = 4;
	// A null entry is left out, so three items travel: 240 bytes with
	// every member, each entry's union coding one tag-2 value.
	Bytes b = tlv(tlv_encode_if_services_tlv_0, &t, (const if_services_tlv_map *)nullptr);
	// The sum is 12 for the first member, then 8 + 36, 8 + 156 and 8 + 12 for the three items: 12
	// + 44 + 164 + 20 = 240.
	EXPECT_EQ(b.size(), 240u);
	EXPECT_EQ(elem_lens(b, 2), (std::vector<uint32_t>{36, 156, 12}));
	EXPECT_EQ(Bytes(b.end() - 12, b.end()), uhdr(9, 0));
	idl_test_heap heap;
	if_services_tlv d;
	if_services_tlv_map m = {};
	ASSERT_EQ(tlv_decode_if_services_tlv_0(&d, &m, b.data(), uint32_t(b.size()), idl_test_alloc, &heap), 240);
	// The gap is not kept. The decoded list has three entries in a row, so the item that stood at
	// index 2 before the encoding is now at index 1.
	ASSERT_EQ(d.svt_items.count, 3u);
	EXPECT_EQ(d.svt_items.items[0]->disc, 1u);
	EXPECT_EQ(d.svt_items.items[1]->disc, 4u);
	EXPECT_EQ(d.svt_items.items[2]->disc, 9u);
	tlv_release_if_services_tlv_0(&d, &m, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);

	// Three entries with the middle one null: two items.
	services_config_info *three[] = {&e1, nullptr, &e4};
	t.svt_items.items = three;
	t.svt_items.count = 3;
	b = tlv(tlv_encode_if_services_tlv_0, &t, (const if_services_tlv_map *)nullptr);
	ASSERT_EQ(tlv_decode_if_services_tlv_0(&d, nullptr, b.data(), uint32_t(b.size()), idl_test_alloc, &heap),
	    int32_t(b.size()));
	EXPECT_EQ(d.svt_items.count, 2u);
	tlv_release_if_services_tlv_0(&d, nullptr, idl_test_free, &heap);

	// The IDR image is built from a list without gaps. It has 8 bytes for the value and the count,
	// then 12 + 8, 12 + 28 and 12 + 0 for the entries, which makes 80.
	services_config_info *full[] = {&e1, &e4, &e9};
	t.svt_items.items = full;
	t.svt_items.count = 3;
	b = idr(idr_encode_if_services_tlv_0, &t);
	ASSERT_EQ(b.size(), 80u);
	EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), cat({{5, 0, 0, 0}, le(3, 4)}));
	EXPECT_EQ(Bytes(b.begin() + 8, b.begin() + 20), uhdr(1, 8));
	EXPECT_EQ(Bytes(b.begin() + 28, b.begin() + 40), uhdr(4, 28));
	EXPECT_EQ(Bytes(b.begin() + 68, b.end()), uhdr(9, 0));
	ASSERT_EQ(idr_decode_if_services_tlv_0(&d, b.data(), 80, idl_test_alloc, &heap), 80);
	ASSERT_EQ(d.svt_items.count, 3u);
	EXPECT_EQ(d.svt_items.items[2]->disc, 9u);
	idr_release_if_services_tlv_0(&d, idl_test_free, &heap);

	// A cut image is refused, never reported as whole: every entry needs
	// its header and body, and the count is bounded by what remains before
	// anything is allocated.
	for (uint32_t n : {8u + 20u + 5u, 8u + 20u + 12u, 79u}) {
		EXPECT_EQ(idr_decode_if_services_tlv_0(&d, b.data(), n, idl_test_alloc, &heap), -1) << n;
		idr_release_if_services_tlv_0(&d, idl_test_free, &heap);
	}
	EXPECT_EQ(heap.outstanding(), 0u);
	// There are 36 bytes after the count, enough for three headers of 12, so a count of 4 is
	// already too many. The count 0x40000000 times 12 is 0 in 32 bits, so a check done by such a
	// product would let it through.
	for (uint32_t count : {4u, 0x40000000u, 0x40000001u, 0xffffffffu}) {
		Bytes c = cat({{5, 0, 0, 0}, le(count, 4), uhdr(9, 0), uhdr(9, 0), uhdr(9, 0)});
		idl_test_heap h;
		EXPECT_EQ(idr_decode_if_services_tlv_0(&d, c.data(), uint32_t(c.size()), idl_test_alloc, &h), -1)
		    << count;
		EXPECT_EQ(h.allocs, 0u) << count;
		idr_release_if_services_tlv_0(&d, idl_test_free, &h);
	}
}

TEST(IdlServiceOptions, ServicesEntries)
{
	// An unarmed discriminator is a bare header and comes back untouched;
	// an empty value is the marker discriminator.
	services_config_info u = {};
	u.disc = 9;
	EXPECT_EQ(tlv(tlv_encode_services_config_info_0, &u, (const services_config_info_map *)nullptr), uhdr(9, 0));
	// The expected discriminators are compared for refused inputs too. An entry joins the list
	// before its body is read, so a bad entry is counted and has to be released with the others.
	struct Case {
		Bytes in;
		int32_t result; // 0: the input length
		std::vector<uint32_t> discs;
	} cases[] = {
	    {elem(2, uhdr(9, 0)), 0, {9}},
	    {cat({elem(2, {}), elem(2, uhdr(3, 0))}), 0, {0xffffffffu, 3}},
	    {elem(2, uhdr(1, 4)), -1, {0xffffffffu}},
	    {elem(2, cat({uhdr(1, 0), {1, 2, 3, 4}})), -1, {1}},
	    {elem(2, cat({uhdr(1, 4), {1, 2, 3, 4}})), -1, {1}},
	    {elem(2, cat({uhdr(1, 12), elem(1, {1, 2})})), -1, {1}},
	    {elem(2, Bytes(5, 0)), -1, {0xffffffffu}},
	    {cat({elem(2, uhdr(3, 0)), elem(1, {1}), elem(2, uhdr(3, 0))}), -1, {3}},
	};
	for (const Case &c : cases) {
		idl_test_heap heap;
		if_services_tlv d;
		// Several rows differ only in how the stated body length and the bytes fit together: a
		// length of 4 with no bytes leaves the marker, while a length of 0 with four bytes left
		// over fails after the discriminator was set.
		int32_t want = c.result == 0 ? int32_t(c.in.size()) : -1;
		EXPECT_EQ(tlv_decode_if_services_tlv_0(&d, nullptr, c.in.data(), uint32_t(c.in.size()), idl_test_alloc,
		              &heap),
		    want);
		// This must stop the test when the count is wrong, because the loop below follows the
		// pointers in the list.
		ASSERT_EQ(d.svt_items.count, c.discs.size());
		for (uint32_t i = 0; i < c.discs.size(); i++)
			EXPECT_EQ(d.svt_items.items[i]->disc, c.discs[i]) << i;
		tlv_release_if_services_tlv_0(&d, nullptr, idl_test_free, &heap);
		EXPECT_EQ(heap.outstanding(), 0u);
	}
	// A second run after another element: skipped with a map.
	Bytes in = cat({elem(2, uhdr(3, 0)), elem(1, {1}), elem(2, uhdr(3, 0))});
	idl_test_heap heap;
	if_services_tlv d;
	if_services_tlv_map m;
	EXPECT_EQ(tlv_decode_if_services_tlv_0(&d, &m, in.data(), uint32_t(in.size()), idl_test_alloc, &heap),
	    int32_t(in.size()));
	// Only the entry of the first run is kept, yet the result is the full input length. Both
	// presence bits are set, one for the list and one for the value that stood between the runs.
	EXPECT_EQ(d.svt_items.count, 1u);
	EXPECT_EQ(m.bits0, 3u);
	tlv_release_if_services_tlv_0(&d, &m, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);

	// The session byte: its value needs a byte, its image all four.
	ifftlv_l2tp_session_info s = {7};
	Bytes img = idr(idr_encode_ifftlv_l2tp_session_info_0, &s);
	EXPECT_EQ(img, (Bytes{7, 0, 0, 0}));
	// The value is in the first byte, but the image is padded to a word, and lengths of 1, 2 and 3
	// are refused even so.
	for (uint32_t n = 1; n < 4; n++)
		EXPECT_EQ(idr_decode_ifftlv_l2tp_session_info_0(&s, img.data(), n, nullptr, nullptr), -1);
	in = elem(1, {});
	EXPECT_EQ(tlv_decode_ifftlv_l2tp_session_info_0(&s, nullptr, in.data(), uint32_t(in.size()), nullptr, nullptr),
	    -1);
	// 64-bit flags need all eight bytes.
	services_iff_flags f;
	in = elem(1, le(0x0102030405060708ull, 8));
	// No width is tolerated here except the full one: eight bytes are read little-endian, and the
	// four-byte value that follows is refused instead of being widened.
	ASSERT_EQ(tlv_decode_services_iff_flags_0(&f, nullptr, in.data(), uint32_t(in.size()), nullptr, nullptr),
	    int32_t(in.size()));
	EXPECT_EQ(f.sff_val1, 0x0102030405060708ull);
	in = elem(1, le(1, 4));
	EXPECT_EQ(tlv_decode_services_iff_flags_0(&f, nullptr, in.data(), uint32_t(in.size()), nullptr, nullptr), -1);
}

// ---------------------------------------------------------------- redundancy

TEST(IdlServiceOptions, RedundancyOptions)
{
	if_pfe_redundancy_options o = {};
	Bytes b = tlv(tlv_encode_if_pfe_redundancy_options_0, &o, (const if_pfe_redundancy_options_map *)nullptr);
	ASSERT_EQ(b.size(), 296u);
	// Tags 6 and 7 are declared between 2 and 3. The name, tag 5, is the last element, so its
	// padding is also the end of the whole encoding: 61 bytes are filled up to 64 with three
	// zeros.
	EXPECT_EQ(elem_numbers(b), (std::vector<uint32_t>{1, 2, 6, 7, 3, 4, 5}));
	EXPECT_EQ(elem_lens(b, 5), (std::vector<uint32_t>{61}));
	EXPECT_EQ(Bytes(b.end() - 3, b.end()), Bytes(3, 0));

	Bytes long_name = seqb(1, 300);
	struct Case {
		Bytes in;
		int32_t result; // 0: the input length
		Bytes name;     // the 61-byte array
		// The map bits go by position and not by tag: in the order 1, 2, 6, 7, 3, 4, 5 tag 6 is at
		// position 2 and sets bit 2, and tag 3 is at position 4 and sets bit 4.
		uint32_t bits0;
	} cases[] = {
	    {elem(5, long_name), 0, Bytes(long_name.begin(), long_name.begin() + 61), 0},
	    {elem(5, {1, 2, 3}), 0, cat({{1, 2, 3}, Bytes(58, 0)}), 0},
	    {elem(3, {}), 0, Bytes(61, 0), 1u << 4},
	    {elem(3, {1}), -1, {}, 0},
	    {elem(3, {1, 2, 3}), -1, {}, 0},
	    {elem(6, {9}), 0, Bytes(61, 0), 1u << 2},
	};
	for (const Case &c : cases) {
		if_pfe_redundancy_options d;
		if_pfe_redundancy_options_map m;
		int32_t want = c.result == 0 ? int32_t(c.in.size()) : -1;
		// The nested record in tag 3 may be empty, but one or three bytes cannot hold an inner
		// element header and are refused. The name takes any length, keeping at most 61 bytes and
		// filling the rest with zeros.
		ASSERT_EQ(tlv_decode_if_pfe_redundancy_options_0(&d, &m, c.in.data(), uint32_t(c.in.size()), nullptr,
		              nullptr),
		    want);
		if (want < 0)
			continue;
		EXPECT_EQ(Bytes(d.rdo_name, d.rdo_name + 61), c.name);
		EXPECT_EQ(m.bits0, c.bits0);
	}
}

TEST(IdlServiceOptions, RedundancyGroupMembers)
{
	rd_group_redun_info g = {};
	// An empty member list writes no element at all in the TLV form. The IDR image still has its
	// count, so the cleared group takes 104 zero bytes, with the count in the last four.
	EXPECT_EQ(elem_lens(tlv(tlv_encode_rd_group_redun_info_0, &g, (const rd_group_redun_info_map *)nullptr), 8),
	    std::vector<uint32_t>{});
	Bytes b = idr(idr_encode_rd_group_redun_info_0, &g);
	EXPECT_EQ(b, Bytes(104, 0));

	rd_group_member mem[2] = {};
	std::memcpy(mem[0].rgm_name, "first", 5);
	mem[0].rgm_val2 = 0x1234;
	mem[0].rgm_val6 = 6;
	mem[1].rgm_val3 = 3;
	g.rgr_val1 = 1;
	g.rgr_members.items = mem;
	g.rgr_members.count = 2;
	Bytes t = tlv(tlv_encode_rd_group_redun_info_0, &g, (const rd_group_redun_info_map *)nullptr);
	EXPECT_EQ(elem_lens(t, 8), (std::vector<uint32_t>{84, 84}));
	b = idr(idr_encode_rd_group_redun_info_0, &g);
	// Two member images of 24 bytes follow the fixed part: 104 + 2 * 24 = 152. The members are
	// written in place, one after the other, with no header between them.
	ASSERT_EQ(b.size(), 152u);
	EXPECT_EQ(get32(&b[100]), 2u);
	// In the first member the 16 bytes of the name come before the 16-bit value at 16, and the
	// value set to 6 is the byte at 21. Bytes 22 and 23 are padding.
	EXPECT_EQ(Bytes(b.begin() + 104, b.begin() + 128),
	    image(24, {{0, {'f', 'i', 'r', 's', 't'}}, {16, le(0x1234, 2)}, {21, {6}}}));
	EXPECT_EQ(Bytes(b.begin() + 128, b.end()), image(24, {{18, {3}}}));
	idr_round_trip<void>("rd_group_redun_info", b);
	idl_test_heap heap;
	rd_group_redun_info d;
	rd_group_redun_info_map m;
	ASSERT_EQ(tlv_decode_rd_group_redun_info_0(&d, &m, t.data(), uint32_t(t.size()), idl_test_alloc, &heap),
	    int32_t(t.size()));
	ASSERT_EQ(d.rgr_members.count, 2u);
	// The decoded members are compared as raw memory, so bytes of the name past the given text
	// must be zero as well.
	EXPECT_EQ(std::memcmp(d.rgr_members.items, mem, sizeof mem), 0);
	tlv_release_rd_group_redun_info_0(&d, &m, idl_test_free, &heap);

	// Two runs apart: refused without a map, the second skipped with one.
	Bytes one = elem(8, elem(3, {1}));
	// A different element stands between two runs of the member tag. Elements that follow one
	// another directly belong to one list; a run that starts again later counts as a repeat of the
	// member.
	Bytes in = cat({one, elem(1, le(1, 4)), one});
	for (bool with_map : {false, true}) {
		ASSERT_EQ(tlv_decode_rd_group_redun_info_0(&d, with_map ? &m : nullptr, in.data(), uint32_t(in.size()),
		              idl_test_alloc, &heap),
		    with_map ? int32_t(in.size()) : -1);
		EXPECT_EQ(d.rgr_members.count, 1u);
		tlv_release_rd_group_redun_info_0(&d, with_map ? &m : nullptr, idl_test_free, &heap);
	}
	EXPECT_EQ(heap.outstanding(), 0u);
	// A member image needs its padding; a count past the image allocates
	// nothing.
	rd_group_member md;
	Bytes mb = idr(idr_encode_rd_group_member_0, &mem[0]);
	// Both lengths cover the last value, at offset 21, but not the padding that fills the image up
	// to 24.
	for (uint32_t n : {22u, 23u})
		EXPECT_EQ(idr_decode_rd_group_member_0(&md, mb.data(), n, nullptr, nullptr), -1);
	Bytes big = Bytes(104, 0);
	std::memcpy(&big[100], "\xff\xff\xff\x0f", 4);
	// Only 26 bytes remain after the count, room for one member of 24. The count 0x0fffffff must
	// be found too large from this alone.
	big.resize(130);
	// The heap has been used by the decodes above, so the test compares the number of allocations
	// with the one from before the call and not with 0.
	uint32_t before = heap.allocs;
	EXPECT_EQ(idr_decode_rd_group_redun_info_0(&d, big.data(), uint32_t(big.size()), idl_test_alloc, &heap), -1);
	EXPECT_EQ(heap.allocs, before);
	idr_release_rd_group_redun_info_0(&d, idl_test_free, &heap);
}

// ---------------------------------------------------------------- load balancing

TEST(IdlServiceOptions, LoadBalancing)
{
	if_svcs_lb_options o = {};
	Bytes b = tlv(tlv_encode_if_svcs_lb_options_0, &o, (const if_svcs_lb_options_map *)nullptr);
	ASSERT_EQ(b.size(), 76u);
	EXPECT_EQ(elem_numbers(b), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
	// The member list, tag 4, is written as an element of length 0 when it holds nothing. It is a
	// record of its own that contains the list, so its absence and its being empty can be told
	// apart.
	EXPECT_EQ(elem_lens(b, 3), (std::vector<uint32_t>{24}));
	EXPECT_EQ(elem_lens(b, 4), (std::vector<uint32_t>{0}));

	Bytes s3 = seqb(1, 3), s4 = seqb(4, 4), s2 = seqb(8, 2), s5 = seqb(10, 5), s0;
	rdd_lb_member mem[2] = {};
	mem[0].rlm_name = str(s3);
	mem[1].rlm_name = str(s4);
	mem[1].rlm_val3 = 0x7777;
	lb_ha_many_to_one mto = {};
	mto.lhm_str2 = str(s2);
	mto.lhm_str3 = str(s5);
	mto.lhm_str4 = str(s0);
	// The record is a tree of local objects joined by pointers: options to group, group to its
	// many-to-one record, and options to the failure record with its two parts. The encoders
	// follow the pointers, so the objects must live until both encodings are done.
	lb_ha_info ha = {};
	ha.lhi_mto = &mto;
	lb_failure_redis_traffic redis = {1};
	lb_failure_drop_traffic drop = {2};
	lb_failure_opt fail = {};
	fail.lfo_redis = &redis;
	fail.lfo_drop = &drop;
	o.slo_info.rli_members.items = mem;
	o.slo_info.rli_members.count = 2;
	o.slo_ha = &ha;
	o.slo_fail = &fail;
	b = tlv(tlv_encode_if_svcs_lb_options_0, &o, (const if_svcs_lb_options_map *)nullptr);
	EXPECT_EQ(b.size(), 300u);
	Bytes img = idr(idr_encode_if_svcs_lb_options_0, &o);
	EXPECT_EQ(img.size(), 96u);
	idr_round_trip<void>("if_svcs_lb_options", img);
	idl_test_heap heap;
	if_svcs_lb_options d;
	if_svcs_lb_options_map m;
	ASSERT_EQ(tlv_decode_if_svcs_lb_options_0(&d, &m, b.data(), uint32_t(b.size()), idl_test_alloc, &heap), 300);
	ASSERT_NE(d.slo_ha, nullptr);
	ASSERT_NE(d.slo_ha->lhi_mto, nullptr);
	// An empty string comes back as length 0 with a null pointer, but its presence bit is set. The
	// map is the only place where an empty string differs from one that was not sent.
	EXPECT_EQ(d.slo_ha->lhi_mto->lhm_str4.len, 0u);
	EXPECT_EQ(d.slo_ha->lhi_mto->lhm_str4.data, nullptr);
	EXPECT_EQ(m.slo_ha_map.lhi_mto_map.bits0 & (1u << 3), 1u << 3);
	ASSERT_NE(d.slo_fail, nullptr);
	EXPECT_EQ(d.slo_fail->lfo_drop->lfd_val, 2u);
	// The release walks the same tree and frees the nested records with it, so a single call has
	// to bring the heap back to zero.
	tlv_release_if_svcs_lb_options_0(&d, &m, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);

	// The image has no absent optional record: a cleared one allocates all
	// five records.
	if_svcs_lb_options z = {};
	img = idr(idr_encode_if_svcs_lb_options_0, &z);
	ASSERT_EQ(img.size(), 52u);
	idl_test_heap h2;
	ASSERT_EQ(idr_decode_if_svcs_lb_options_0(&d, img.data(), 52, idl_test_alloc, &h2), 52);
	ASSERT_NE(d.slo_ha, nullptr);
	EXPECT_NE(d.slo_ha->lhi_mto, nullptr);
	ASSERT_NE(d.slo_fail, nullptr);
	EXPECT_NE(d.slo_fail->lfo_redis, nullptr);
	EXPECT_NE(d.slo_fail->lfo_drop, nullptr);
	// The five are the group, its many-to-one record, the failure record, and the redistribution
	// and drop records inside that. After an IDR decode these pointers are set even if the sender
	// had none.
	EXPECT_EQ(h2.allocs, 5u);
	idr_release_if_svcs_lb_options_0(&d, idl_test_free, &h2);
	EXPECT_EQ(h2.outstanding(), 0u);
	// Even the cleared image needs storage for those records, so a decode without an allocation
	// function ends with -2. The release afterwards has to accept the partly built tree.
	EXPECT_EQ(idr_decode_if_svcs_lb_options_0(&d, img.data(), 52, nullptr, nullptr), -2);
	idr_release_if_svcs_lb_options_0(&d, idl_test_free, &h2);

	// Members' images: strings padded to the next member's alignment.
	rdd_lb_member one = {};
	Bytes s1 = {0x5a};
	one.rlm_val1 = 9;
	one.rlm_name = str(s1);
	one.rlm_val3 = 0x1234;
	// The string's single byte is at offset 8 and the 16-bit value needs an even offset, so one
	// zero byte stands between them. The leading byte is followed by three zeros because a count
	// word comes next.
	EXPECT_EQ(idr(idr_encode_rdd_lb_member_0, &one), (Bytes{9, 0, 0, 0, 1, 0, 0, 0, 0x5a, 0, 0x34, 0x12}));
	Bytes a1 = {1}, a3 = {2, 3, 4};
	lb_ha_many_to_one m2 = {};
	m2.lhm_str2 = str(a1);
	m2.lhm_str4 = str(a3);
	// An empty string is only its count word. The others take 4 + 1 and 4 + 3 bytes, both padded
	// to 8, so the image is 4 + 8 + 4 + 8 = 24 bytes.
	EXPECT_EQ(idr(idr_encode_lb_ha_many_to_one_0, &m2),
	    cat({le(0, 4), le(1, 4), {1, 0, 0, 0}, le(0, 4), le(3, 4), {2, 3, 4, 0}}));

	// A second member list over one that owns storage is refused without a
	// map; over an empty one it is taken.
	Bytes item = elem(1, cat({elem(1, {1}), elem(2, {7, 7})}));
	struct Case {
		Bytes in;
		int32_t result; // 0: the input length
		uint32_t count;
	} cases[] = {
	    {cat({elem(4, item), elem(4, item)}), -1, 1},
	    {cat({elem(4, {}), elem(4, item)}), 0, 1},
	    {elem(4, cat({item, elem(9, {}), item})), -1, 1},
	};
	for (const Case &c : cases) {
		idl_test_heap h;
		if_svcs_lb_options lo;
		int32_t want = c.result == 0 ? int32_t(c.in.size()) : -1;
		// The last row has a single tag 4 element. Inside it an unknown tag splits the members
		// into two runs, and that is refused just like two separate lists.
		EXPECT_EQ(tlv_decode_if_svcs_lb_options_0(&lo, nullptr, c.in.data(), uint32_t(c.in.size()), idl_test_alloc,
		              &h),
		    want);
		// One member is expected in each row: where the input is refused it is the one read first,
		// which the record still owns and the release gives back.
		EXPECT_EQ(lo.slo_info.rli_members.count, c.count);
		tlv_release_if_svcs_lb_options_0(&lo, nullptr, idl_test_free, &h);
		EXPECT_EQ(h.outstanding(), 0u);
	}

	// A repeated optional record: refused without a map, skipped with one.
	Bytes in = cat({elem(2, elem(1, {1})), elem(2, elem(1, {2}))});
	for (bool with_map : {false, true}) {
		lb_failure_opt f;
		lb_failure_opt_map fm;
		idl_test_heap h;
		ASSERT_EQ(tlv_decode_lb_failure_opt_0(&f, with_map ? &fm : nullptr, in.data(), uint32_t(in.size()),
		              idl_test_alloc, &h),
		    with_map ? int32_t(in.size()) : -1);
		// The first record stays, with its value of 1, whether the second one was skipped or
		// refused. A refusal does not undo what was decoded before it.
		ASSERT_NE(f.lfo_redis, nullptr);
		EXPECT_EQ(f.lfo_redis->lfr_val, 1);
		tlv_release_lb_failure_opt_0(&f, with_map ? &fm : nullptr, idl_test_free, &h);
		EXPECT_EQ(h.outstanding(), 0u);
	}
}

// ---------------------------------------------------------------- multiservice and tokens

TEST(IdlServiceOptions, MultiserviceOptions)
{
	Bytes s6 = seqb(0x31, 6);
	if_pfe_multiservice_options o = {};
	o.mso_val25 = 0x25;
	o.mso_val7 = 7;
	o.mso_str14 = str(s6);
	o.mso_pw.pwm_val1 = 0x15;
	o.mso_val20 = 20;
	Bytes t = tlv(tlv_encode_if_pfe_multiservice_options_0, &o, (const if_pfe_multiservice_options_map *)nullptr);
	EXPECT_EQ(t.size(), 468u);
	// Twenty-five elements in declaration order. The tags from 21 up stand among the lower ones,
	// so a number says nothing about where its member is placed.
	EXPECT_EQ(elem_numbers(t), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 21, 23, 25, 7, 8, 9, 10, 11, 12, 22, 13,
	                               24, 14, 15, 16, 17, 18, 19, 20}));
	Bytes b = idr(idr_encode_if_pfe_multiservice_options_0, &o);
	// The six string bytes at 52 end at 58 and the password record starts at the next word, 60.
	// That record takes 136 bytes, which brings the following values to 196 and the last of them
	// to 212.
	EXPECT_EQ(b, image(216, {{8, {0x25}}, {12, le(7, 4)}, {48, le(6, 4)}, {52, s6}, {60, le(0x15, 4)},
	                            {212, le(20, 4)}}));
	idr_round_trip<void>("if_pfe_multiservice_options", b);

	// Empty values are accepted for tags 13, 14 and 15 and set their presence bits. Three bytes
	// for tag 13 and one byte for tag 24 are too short, and a single byte left after the
	// password's inner element is refused.
	struct Case {
		Bytes in;
		int32_t result; // 0: the input length
		uint32_t bits0, bits2;
	} cases[] = {
	    {elem(13, {}), 0, 1u << 16, 0},
	    {elem(13, {1, 2, 3}), -1, 0, 0},
	    {elem(24, {1}), -1, 0, 0},
	    {elem(14, {}), 0, 0, 1u << 0},
	    {elem(15, {}), 0, 0, 1u << 1},
	    {elem(15, elem(2, seqb(1, 300))), 0, 0, 1u << 1},
	    {elem(15, cat({elem(1, le(1, 4)), {0}})), -1, 0, 0},
	};
	for (const Case &c : cases) {
		idl_test_heap heap;
		if_pfe_multiservice_options d;
		if_pfe_multiservice_options_map m;
		int32_t want = c.result == 0 ? int32_t(c.in.size()) : -1;
		ASSERT_EQ(tlv_decode_if_pfe_multiservice_options_0(&d, &m, c.in.data(), uint32_t(c.in.size()),
		              idl_test_alloc, &heap),
		    want);
		// An allocator is given, but nothing in the table should call it: the string of tag 14 is
		// empty, and the password text is an array inside the record, so even 300 bytes need no
		// storage.
		EXPECT_EQ(heap.allocs, 0u);
		if (want > 0) {
			EXPECT_EQ(m.bits0, c.bits0);
			EXPECT_EQ(m.bits2, c.bits2);
			EXPECT_EQ(d.mso_str14.data, nullptr);
		}
		tlv_release_if_pfe_multiservice_options_0(&d, &m, idl_test_free, &heap);
	}
	// The password text keeps at most its 132 bytes.
	for (uint32_t n : {300u, 10u}) {
		Bytes text = seqb(1, n), in = elem(2, text);
		password_msg p;
		ASSERT_EQ(tlv_decode_password_msg_0(&p, nullptr, in.data(), uint32_t(in.size()), nullptr, nullptr),
		    int32_t(in.size()));
		// The resize gives the expected array for both lengths: it cuts 300 bytes to the first 132
		// and fills 10 bytes up with zeros.
		text.resize(132, 0);
		EXPECT_EQ(Bytes(p.pwm_text, p.pwm_text + 132), text) << n;
	}
}

TEST(IdlServiceOptions, ParamsAndTunnelToken)
{
	// With strings of 5 and 3 bytes the elements take 16 + 12 + 12 = 40 and the image 4 + 8 + 4 +
	// 4 + 4 = 24. With both empty it is 8 + 12 + 8 = 28 and three words, 12.
	struct Case {
		uint32_t len1, len3;
		uint32_t tlv, image;
	} cases[] = {{5, 3, 40, 24}, {0, 0, 28, 12}};
	for (const Case &c : cases) {
		Bytes a = seqb(1, c.len1), b3 = seqb(9, c.len3);
		if_pfe_xt_params x = {};
		x.xtp_str1 = str(a);
		x.xtp_val2 = 0x22222222;
		x.xtp_str3 = str(b3);
		Bytes t = tlv(tlv_encode_if_pfe_xt_params_0, &x, (const if_pfe_xt_params_map *)nullptr);
		EXPECT_EQ(t.size(), c.tlv);
		EXPECT_EQ(elem_lens(t, 1), (std::vector<uint32_t>{c.len1}));
		Bytes b = idr(idr_encode_if_pfe_xt_params_0, &x);
		ASSERT_EQ(b.size(), c.image);
		// The word follows the first string's count and its padded bytes. Five bytes round up to 8
		// and give offset 12; an empty string gives offset 4.
		uint32_t at2 = 4 + ((c.len1 + 3) & ~3u);
		EXPECT_EQ(get32(&b[at2]), 0x22222222u);
		EXPECT_EQ(get32(&b[at2 + 4]), c.len3);
		idr_round_trip<void>("if_pfe_xt_params", b);
	}

	if_pfe_sd_tunnel_token tk = {};
	tk.stk_tok1 = {0x11, 0x1212, {0x13131313}};
	tk.stk_tok2 = {0x21, 0x2222, {0x23232323}};
	Bytes t = tlv(tlv_encode_if_pfe_sd_tunnel_token_0, &tk, (const if_pfe_sd_tunnel_token_map *)nullptr);
	EXPECT_EQ(t.size(), 104u);
	// The inner elements are 12 for the byte, 12 for the 16-bit value and 8 + 12 for the nested
	// word, which makes 44. Two such tokens with their headers give 2 * 52 = 104.
	EXPECT_EQ(elem_lens(t, 1), (std::vector<uint32_t>{44}));
	Bytes b = idr(idr_encode_if_pfe_sd_tunnel_token_0, &tk);
	EXPECT_EQ(b, cat({{0x11, 0}, le(0x1212, 2), le(0x13131313, 4), {0x21, 0}, le(0x2222, 2), le(0x23232323, 4)}));
	idr_round_trip<void>("if_pfe_sd_tunnel_token", b);
	// A token whose nested value is not consumed exactly is refused.
	Bytes in = elem(1, cat({elem(1, {1}), {0, 0, 0, 0}}));
	EXPECT_EQ(tlv_decode_if_pfe_sd_tunnel_token_0(&tk, nullptr, in.data(), uint32_t(in.size()), nullptr, nullptr),
	    -1);
}

// ---------------------------------------------------------------- fixed-slot runs

// A run of one tag fills the slots in order and reads past the ones that
// do not fit; the slots it does not reach stay zero.
TEST(IdlServiceOptions, SlotRuns)
{
	struct Case {
		const char *name;
		// The offset and slot size describe the record in memory, not its image. They have to be
		// changed here when members are added in front of the array or inside a slot.
		uint32_t tag, slots, slot_size, offset; // the array in the record
		Bytes value;                            // one slot's element value
	} cases[] = {
	    {"if_pfe_autoconf_ifd_options", 4, 16, 196, 2, elem(2, {0x42})},
	    {"if_pfe_autoconf_ifd_options", 8, 8, 68, 8326, elem(1, le(0x4242, 2))},
	    {"if_pfe_autoconf_vlan_options", 3, 32, 4, 68, elem(1, elem(1, le(0x4242, 2)))},
	    {"demux_inetprefixes", 3, 16, 8, 4, elem(1, elem(1, le(0x42424242, 4)))},
	    {"demux_inet6prefixes", 3, 16, 20, 4, elem(2, le(0x4242, 2))},
	    {"llc2_track", 2, 2, 64, 68, elem(2, le(0x42424242, 4))},
	    {"if_llc2_options", 11, 10, 284, 40, elem(1, le(0x42424242, 4))},
	};
	for (const Case &c : cases) {
		const idl_test_type *t = idl_test_find(c.name);
		ASSERT_NE(t, nullptr) << c.name;
		// One run stops a slot short, so the last slot must stay zero. The other has one element
		// too many, which must be consumed without being written past the array.
		for (uint32_t run : {c.slots - 1, c.slots + 1}) {
			Bytes in;
			for (uint32_t i = 0; i < run; i++)
				elem(in, c.tag, c.value);
			std::vector<uint8_t> obj(t->size), map(t->map_size);
			// The object and the map are sized from the type's entry and start as zeros. No
			// allocation function is passed, as the slots lie inside the record.
			ASSERT_EQ(t->tlv_decode(obj.data(), map.data(), in.data(), uint32_t(in.size()), nullptr, nullptr),
			    int32_t(in.size()))
			    << c.name << " " << run;
			const uint8_t *first = &obj[c.offset];
			// The first slot is the pattern for the comparison below, so it must hold something.
			// If the decoder had stored nothing, all slots would be equal and the check would
			// prove nothing.
			ASSERT_FALSE(std::all_of(first, first + c.slot_size, [](uint8_t v) { return v == 0; })) << c.name;
			for (uint32_t i = 1; i < c.slots; i++) {
				const uint8_t *s = first + i * c.slot_size;
				if (i < run)
					EXPECT_EQ(std::memcmp(s, first, c.slot_size), 0) << c.name << " slot " << i;
				else
					EXPECT_TRUE(std::all_of(s, s + c.slot_size, [](uint8_t v) { return v == 0; }))
					    << c.name << " slot " << i;
			}
			// Nothing past the array changed.
			EXPECT_TRUE(std::all_of(first + c.slots * c.slot_size, (const uint8_t *)obj.data() + obj.size(),
			    [](uint8_t v) { return v == 0; }))
			    << c.name;
		}
	}

	// The device record skips tags 1 and 2; its image starts the first
	// option set at 4 after three zero bytes.
	if_pfe_autoconf_ifd_options *ifd = new if_pfe_autoconf_ifd_options();
	Bytes in = cat({elem(1, {1}), elem(2, le(1, 4))});
	ASSERT_EQ(tlv_decode_if_pfe_autoconf_ifd_options_0(ifd, nullptr, in.data(), uint32_t(in.size()), nullptr,
	              nullptr),
	    int32_t(in.size()));
	// The two skipped elements must leave no trace, so the record is checked byte by byte and not
	// only in the members named below.
	EXPECT_TRUE(std::all_of((uint8_t *)ifd, (uint8_t *)ifd + sizeof *ifd, [](uint8_t v) { return v == 0; }));
	ifd->aio_val3 = 3;
	ifd->aio_vlan[0].avo_name[0] = 'v';
	ifd->aio_val5 = 5;
	// This is the last byte of the last slot's array. In memory the slots are 68 bytes apart but
	// in the image 72, so the byte lands at 8880 + 504 + 68 = 9452, four bytes before the end.
	ifd->aio_soverride[7].aspo_profile[64] = 0x77;
	Bytes b = idr(idr_encode_if_pfe_autoconf_ifd_options_0, ifd);
	ASSERT_EQ(b.size(), 9456u);
	EXPECT_EQ(Bytes(b.begin(), b.begin() + 5), (Bytes{3, 0, 0, 0, 'v'}));
	// Sixteen option sets of 196 bytes start at offset 4, so the value after them is at 4 + 3136 =
	// 3140.
	EXPECT_EQ(b[3140], 5);
	EXPECT_EQ(b[8880 + 7 * 72 + 4 + 64], 0x77);
	idr_round_trip<void>("if_pfe_autoconf_ifd_options", b);
	delete ifd;
}

TEST(IdlServiceOptions, ArraysAndStrings)
{
	// Byte arrays copy at most their size and leave the rest zero.
	struct Case {
		const char *name;
		uint32_t tag, size, offset;
	} cases[] = {
	    {"if_pfe_autoconf_vlan_options", 1, 65, 0},
	    {"mac_map", 1, 6, 0},
	    {"mac_map", 2, 6, 6},
	    {"llc2_track_intf", 1, 60, 0},
	    {"rd_group_member", 1, 16, 0},
	};
	for (const Case &c : cases) {
		const idl_test_type *t = idl_test_find(c.name);
		ASSERT_NE(t, nullptr) << c.name;
		// The lengths are none, two short of the array and 35 too many. For the 6-byte arrays this
		// means 0, 4 and 41 bytes.
		for (uint32_t n : {0u, c.size - 2, c.size + 35}) {
			Bytes val = seqb(1, n), in = elem(c.tag, val);
			// The object is filled with 0xee beforehand, so the zeros expected after a short value
			// must come from the decoder and cannot be left over from the setup.
			std::vector<uint8_t> obj(t->size, 0xee), map(t->map_size);
			ASSERT_EQ(t->tlv_decode(obj.data(), map.data(), in.data(), uint32_t(in.size()), nullptr, nullptr),
			    int32_t(in.size()))
			    << c.name;
			val.resize(c.size, 0);
			EXPECT_EQ(Bytes(obj.begin() + c.offset, obj.begin() + c.offset + c.size), val) << c.name << " " << n;
		}
	}

	// The logical-interface options: the byte right after the bytes.
	Bytes s3 = {1, 2, 3};
	if_pfe_autoconf_ifl_options l = {};
	l.ail_name = str(s3);
	l.ail_val2 = 9;
	Bytes b = idr(idr_encode_if_pfe_autoconf_ifl_options_0, &l);
	// The string's bytes take 4 to 6 and the single byte fits into 7, so the image is exactly two
	// words with no padding.
	EXPECT_EQ(b, cat({le(3, 4), {1, 2, 3, 9}}));
	idr_round_trip<void>("if_pfe_autoconf_ifl_options", b);
	// The demultiplexing options: the word at the first multiple of 4.
	if_pfe_demux_options *dm = new if_pfe_demux_options();
	dm->dmo_str1 = str(s3);
	dm->dmo_val2 = 0x22222222;
	b = idr(idr_encode_if_pfe_demux_options_0, dm);
	// The cleared image is 464 bytes and the three string bytes, padded to 4, make it 468. The
	// word stands at 8 because the string ends at 7.
	ASSERT_EQ(b.size(), 468u);
	EXPECT_EQ(Bytes(b.begin(), b.begin() + 12), cat({le(3, 4), {1, 2, 3, 0}, le(0x22222222, 4)}));
	idr_round_trip<void>("if_pfe_demux_options", b);
	delete dm;

	// An empty string allocates nothing; a length past the image neither.
	for (const char *name : {"if_pfe_autoconf_ifl_options", "if_pfe_demux_options", "if_pfe_xt_params"}) {
		const idl_test_type *t = idl_test_find(name);
		ASSERT_NE(t, nullptr) << name;
		std::vector<uint8_t> obj(t->size), map(t->map_size);
		idl_test_heap heap;
		Bytes in = elem(1, {});
		ASSERT_EQ(t->tlv_decode(obj.data(), map.data(), in.data(), uint32_t(in.size()), idl_test_alloc, &heap),
		    int32_t(in.size()))
		    << name;
		// The first map byte has the bit of the first member. It is set for the empty string even
		// though the heap was not used.
		EXPECT_EQ(get32(map.data()) & 1, 1u) << name;
		t->tlv_release(obj.data(), map.data(), idl_test_free, &heap);
		// The first length plus its own four count bytes is 0 in 32 bits, so a sum could appear to
		// fit. The length of 600 is an ordinary one that exceeds the 500 bytes present.
		for (uint32_t len : {0xfffffffcu, 0xfffffff0u, 600u}) {
			Bytes img = cat({le(len, 4), Bytes(500, 0)});
			EXPECT_EQ(t->idr_decode(obj.data(), img.data(), uint32_t(img.size()), idl_test_alloc, &heap), -1)
			    << name << " " << len;
			t->idr_release(obj.data(), idl_test_free, &heap);
		}
		EXPECT_EQ(heap.allocs, 0u) << name;
	}
}

// A repeated nested record: with a map the first stays, without one the
// second decodes over it.
// The demultiplexing lists: a later run refills from slot 0 without a map
// and is skipped with one; short scalars, overlong nested values and a run
// element past the input are refused.
TEST(IdlServiceOptions, DemuxRunsAndRefusals)
{
	// Builds the value of one list entry: the address two elements deep, then the 16-bit value.
	auto entry = [](uint32_t addr, uint16_t v) {
		return cat({elem(1, elem(1, le(addr, 4))), elem(2, le(v, 2))});
	};
	Bytes a = entry(0x0a000001, 1), b = entry(0x0a000002, 2);
	// Two entries, another member, then a third entry. That last entry starts a new run, which is
	// what the two passes below treat differently.
	Bytes in = cat({elem(3, a), elem(3, a), elem(1, le(5, 2)), elem(3, b)});
	for (bool with_map : {false, true}) {
		demux_inetprefixes d;
		demux_inetprefixes_map m;
		ASSERT_EQ(tlv_decode_demux_inetprefixes_0(&d, with_map ? &m : nullptr, in.data(), uint32_t(in.size()),
		              nullptr, nullptr),
		    int32_t(in.size()))
		    << with_map;
		EXPECT_EQ(d.dips_val1, 5);
		// Without a map the new run starts again at slot 0 and replaces the first address, while
		// slot 1 keeps the entry of the first run. With a map the later run is skipped and slot 0
		// stays as it was.
		EXPECT_EQ(d.dips_entries[0].dip_addr.s_addr, with_map ? 0x0a000001u : 0x0a000002u) << with_map;
		EXPECT_EQ(d.dips_entries[0].dip_val2, with_map ? 1 : 2) << with_map;
		EXPECT_EQ(d.dips_entries[1].dip_addr.s_addr, 0x0a000001u) << with_map;
		EXPECT_EQ(d.dips_entries[2].dip_addr.s_addr, 0u) << with_map;
	}
	struct Case {
		const char *name, *what;
		Bytes in;
		int32_t want;   // 0: the whole input
	} cases[] = {
	    {"demux_inetprefix", "u16 of one byte", cat({elem(2, le(1, 1))}), -1},
	    {"demux_inetprefix", "u16 of three bytes", cat({elem(2, le(0x030201, 3))}), 0},
	    {"demux_inet6prefix", "u16 of one byte", cat({elem(2, le(1, 1))}), -1},
	    {"demux_inetprefixes", "list u16 of one byte", cat({elem(2, le(1, 1))}), -1},
	    {"demux_inetprefixes", "entry refused inside", cat({elem(3, elem(2, le(1, 1)))}), -1},
	    {"demux_inetprefixes", "entry not consumed exactly", cat({elem(3, cat({a, le(7, 2)}))}), -1},
	    {"demux_inetprefixes", "second entry past the end",
	        cat({elem(3, a), le(3, 4), le(40, 4), Bytes(8, 0)}), -1},
	    {"demux_inetprefix", "address not consumed exactly", cat({elem(1, cat({elem(1, le(1, 4)), le(0, 2)}))}),
	        -1},
	    {"if_pfe_demux_options", "u32 of three bytes", cat({elem(2, le(1, 3))}), -1},
	    {"if_pfe_demux_options", "u32 of five bytes", cat({elem(2, le(1, 5))}), 0},
	    {"if_pfe_demux_options", "list refused inside", cat({elem(3, elem(1, le(1, 1)))}), -1},
	    {"if_pfe_demux_options", "v6 list refused inside", cat({elem(4, elem(3, elem(2, le(1, 1))))}), -1},
	};
	for (const Case &c : cases) {
		const idl_test_type *t = idl_test_find(c.name);
		ASSERT_NE(t, nullptr) << c.name;
		// The result must be the same with and without a map, since these refusals depend on the
		// form of the input and not on what was read before.
		for (bool with_map : {false, true}) {
			std::vector<uint8_t> obj(t->size), map(t->map_size);
			idl_test_heap heap;
			// In the row with the second entry past the end, the header promises 40 bytes and only
			// 8 follow. The first entry was fine, but the message as a whole is still refused.
			EXPECT_EQ(t->tlv_decode(obj.data(), with_map ? map.data() : nullptr, c.in.data(),
			              uint32_t(c.in.size()), idl_test_alloc, &heap),
			    c.want == 0 ? int32_t(c.in.size()) : c.want)
			    << c.name << ": " << c.what << " map " << with_map;
			t->tlv_release(obj.data(), with_map ? map.data() : nullptr, idl_test_free, &heap);
			EXPECT_EQ(heap.outstanding(), 0u) << c.name << ": " << c.what;
		}
	}
	// Longer scalars give their first bytes.
	demux_inetprefix e;
	Bytes in3 = elem(2, le(0x030201, 3));
	ASSERT_EQ(tlv_decode_demux_inetprefix_0(&e, nullptr, in3.data(), uint32_t(in3.size()), nullptr, nullptr),
	    int32_t(in3.size()));
	// Of the three bytes 1, 2, 3 the first two are used, little-endian, which gives 0x0201. The
	// third is consumed and dropped.
	EXPECT_EQ(e.dip_val2, 0x0201);

	// The byte string: a second one is refused without a map and skipped
	// with one; a non-empty one needs the allocation function.
	Bytes two = cat({elem(1, {1, 2, 3}), elem(1, {4, 5})});
	for (bool with_map : {false, true}) {
		if_pfe_demux_options *dm = new if_pfe_demux_options();
		if_pfe_demux_options_map *mm = new if_pfe_demux_options_map();
		idl_test_heap heap;
		// The second string arrives while the first owns 3 bytes of storage. Whatever the result,
		// the record is released with the same map argument that the decode was given.
		int32_t r = tlv_decode_if_pfe_demux_options_0(dm, with_map ? mm : nullptr, two.data(),
		    uint32_t(two.size()), idl_test_alloc, &heap);
		EXPECT_EQ(r, with_map ? int32_t(two.size()) : -1) << with_map;
		if (with_map) {
			ASSERT_EQ(dm->dmo_str1.len, 3u);
			EXPECT_EQ(Bytes(dm->dmo_str1.data, dm->dmo_str1.data + 3), (Bytes{1, 2, 3}));
		}
		tlv_release_if_pfe_demux_options_0(dm, with_map ? mm : nullptr, idl_test_free, &heap);
		EXPECT_EQ(heap.outstanding(), 0u) << with_map;
		delete dm;
		delete mm;
	}
	if_pfe_demux_options *dm = new if_pfe_demux_options();
	Bytes one = elem(1, {1});
	// A single byte is enough to need storage. The result is -2, which tells a missing allocation
	// function apart from malformed input.
	EXPECT_EQ(tlv_decode_if_pfe_demux_options_0(dm, nullptr, one.data(), uint32_t(one.size()), nullptr, nullptr),
	    -2);
	delete dm;
}

TEST(IdlServiceOptions, RepeatedNestedRecord)
{
	// The two records set different members, the first one val3 to 1 and the second one val4 to 2,
	// so a mixture of both would be visible.
	Bytes in = cat({elem(1, elem(3, le(1, 4))), elem(1, elem(4, le(2, 4)))});
	for (bool with_map : {false, true}) {
		llc2_track t;
		llc2_track_map m;
		ASSERT_EQ(tlv_decode_llc2_track_0(&t, with_map ? &m : nullptr, in.data(), uint32_t(in.size()), nullptr,
		              nullptr),
		    int32_t(in.size()));
		// Without a map val3 is 0 afterwards, so the second record does not merge with the first:
		// the nested record is cleared before it is decoded again.
		EXPECT_EQ(t.ltr_dlsw.ltw_val3, with_map ? 1u : 0u);
		EXPECT_EQ(t.ltr_dlsw.ltw_val4, with_map ? 0u : 2u);
	}
}
