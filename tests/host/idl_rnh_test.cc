// Label tags, next-hop information and member records, composite
// attachments and reservations byte for byte: the stated encodings, the
// bit-field layout, the fixed-to-message tag conversion and the member
// list fix-ups.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fakes.h"
#include "idl_if_util.h"
#include "idl/idl_gen_test.h"
#include "netrtsock/route/rtsock_label.h"

namespace {

using idltest::Bytes;
using idltest::cat;
using idltest::put32;

uint32_t get32(const uint8_t *p)
{
	uint32_t v;
	memcpy(&v, p, 4);
	return v;
}

// One host-form element: number, value length, value, padding.
Bytes elem(uint32_t num, const Bytes &val)
{
	Bytes b;
	idltest::elem(b, num, val);
	return b;
}

Bytes u32v(uint32_t v)
{
	Bytes b;
	put32(b, v);
	return b;
}

// ---------------------------------------------------------------- label tags

TEST(IdlTag, TagpWithoutMapIsFiveHundredSixteenBytes)
{
	tagp t = {};
	EXPECT_EQ(tlv_encode_tagp_0(&t, nullptr, nullptr, 0), 516u);
	Bytes buf(516);
	ASSERT_EQ(tlv_encode_tagp_0(&t, nullptr, buf.data(), 516), 516u);
	EXPECT_EQ(get32(&buf[0]), 1u);
	EXPECT_EQ(get32(&buf[4]), 156u) << "thirteen 12-byte elements";
	for (uint32_t i = 0; i < 8; i++) {
		EXPECT_EQ(get32(&buf[164 + 44 * i]), 2u);
		EXPECT_EQ(get32(&buf[168 + 44 * i]), 36u);
	}
	EXPECT_EQ(idr_encode_tagp_0(&t, nullptr, 0), 104u);

	// Field 1 cleared, field 2 set: the eight slots still go, each empty.
	tagp_map m = {};
	m.bits1 = 1;
	ASSERT_EQ(tlv_encode_tagp_0(&t, &m, buf.data(), 516), 64u);
	for (uint32_t i = 0; i < 8; i++)
		EXPECT_EQ(get32(&buf[8 * i]), 2u);
}

TEST(IdlTag, TenPolicerElementsFillTheEightSlots)
{
	Bytes in;
	for (uint32_t i = 0; i < 10; i++)
		in = cat({in, elem(2, elem(1, u32v(100 + i)))});
	tagp t;
	tagp_map m;
	ASSERT_EQ(tlv_decode_tagp_0(&t, &m, in.data(), uint32_t(in.size()), nullptr, nullptr),
		  int32_t(in.size()));
	for (uint32_t i = 0; i < 8; i++)
		EXPECT_EQ(t.tp_policers[i].tnap_id, 100 + i);
	EXPECT_EQ(m.bits1, 1u);
	// The slots are 6 bytes apart in the object.
	uint8_t raw[76];
	memcpy(raw, &t, 76);
	EXPECT_EQ(get32(raw + 28 + 6 * 7), 107u);
}

TEST(IdlTag, SecondLabelSpansBytesFourAndEight)
{
	tag_int t = {};
	t.ti_label1 = 0xabcde;
	t.ti_label2 = 0xfffff;
	t.ti_label3 = 0x12345;
	uint8_t raw[28];
	memcpy(raw, &t, 28);
	// label 1 bits 0-19, label 2 bits 20-39, label 3 bits 40-59 of the
	// little-endian group at byte 4.
	EXPECT_EQ(get32(raw + 4), 0xfff00000u | 0xabcde);
	EXPECT_EQ(get32(raw + 8), 0x01234500u | 0xff);

	Bytes buf(tlv_encode_tag_int_0(&t, nullptr, nullptr, 0));
	tlv_encode_tag_int_0(&t, nullptr, buf.data(), uint32_t(buf.size()));
	// The tag-7 element: 20 bits right-aligned in four bytes.
	EXPECT_EQ(get32(&buf[6 * 12]), 7u);
	EXPECT_EQ(get32(&buf[6 * 12 + 8]), 0xfffffu);

	// Labels 3, 2 and 1 in that order: each element leaves its
	// neighbours as the others made them.
	Bytes in = cat({elem(8, u32v(0x12345)), elem(7, u32v(0xfffff)), elem(6, u32v(0xabcde))});
	tag_int d;
	ASSERT_EQ(tlv_decode_tag_int_0(&d, nullptr, in.data(), uint32_t(in.size()), nullptr, nullptr),
		  int32_t(in.size()));
	uint8_t back[28];
	memcpy(back, &d, 28);
	EXPECT_EQ(memcmp(back + 4, raw + 4, 8), 0);

	// The IDR image gives each bit-field a slot of its own.
	uint8_t img[40];
	ASSERT_EQ(idr_encode_tag_int_0(&t, img, 40), 40u);
	EXPECT_EQ(get32(img + 8), 0xabcdeu);
	EXPECT_EQ(get32(img + 12), 0xfffffu);
	EXPECT_EQ(get32(img + 16), 0x12345u);
}

TEST(IdlTag, LabelByteElementReadsOnlyItsFirstByte)
{
	Bytes in = elem(2, Bytes{0xff, 0x01});
	msg_tag_label l;
	ASSERT_EQ(tlv_decode_msg_tag_label_0(&l, nullptr, in.data(), uint32_t(in.size()), nullptr,
					     nullptr),
		  12);
	uint32_t w;
	memcpy(&w, &l, 4);
	EXPECT_EQ(w, 0xffu << 4);
}

// Each bit-field at its largest value, decoded after its neighbours were
// set to theirs, lands on exactly the bits the layout gives it; at 0 it
// clears only those bits.
struct BitCase {
	const char *type;
	uint32_t elem, width, byte, shift, nbits;
};

const BitCase kBitCases[] = {
	{"tag_int", 2, 1, 1, 0, 4},   {"tag_int", 3, 1, 1, 4, 4},    {"tag_int", 6, 4, 4, 0, 20},
	{"tag_int", 7, 4, 4, 20, 20}, {"tag_int", 8, 4, 4, 40, 20},  {"tag_int", 9, 1, 4, 60, 4},
	{"msg_tag_label", 1, 1, 0, 0, 4}, {"msg_tag_label", 2, 1, 0, 4, 8},
	{"msg_tag_label", 3, 4, 0, 12, 20}, {"msg_tag_label", 4, 1, 4, 0, 3},
	{"msg_tag_label", 5, 1, 4, 3, 5},
};

bool bit_at(const uint8_t *p, uint32_t byte, uint32_t k) { return (p[byte + k / 8] >> (k % 8)) & 1; }

TEST(IdlTag, EachBitFieldAtItsMaximumKeepsItsNeighbours)
{
	for (const BitCase &c : kBitCases) {
		const idl_test_type *t = idl_test_find(c.type);
		ASSERT_NE(t, nullptr);
		for (int own_max = 0; own_max < 2; own_max++) {
			// Every bit-field of the same unit at its maximum, this one last.
			Bytes in;
			for (const BitCase &o : kBitCases)
				if (strcmp(o.type, c.type) == 0 && o.byte == c.byte && o.elem != c.elem) {
					Bytes v(o.width, 0xff);
					in = cat({in, elem(o.elem, v)});
				}
			Bytes v(c.width, 0);
			if (own_max)
				for (uint32_t k = 0; k < c.width; k++)
					v[k] = 0xff;
			in = cat({in, elem(c.elem, v)});
			std::vector<uint8_t> obj(t->size, 0xa5);
			ASSERT_EQ(t->tlv_decode(obj.data(), nullptr, in.data(), uint32_t(in.size()),
						nullptr, nullptr),
				  int32_t(in.size()));
			// Every bit of the unit is set except this field's when it is 0.
			uint32_t unit_bits = 0;
			for (const BitCase &o : kBitCases)
				if (strcmp(o.type, c.type) == 0 && o.byte == c.byte)
					unit_bits = std::max(unit_bits, o.shift + o.nbits);
			for (uint32_t k = 0; k < unit_bits; k++) {
				bool own = k >= c.shift && k < c.shift + c.nbits;
				EXPECT_EQ(bit_at(obj.data(), c.byte, k), !own || own_max)
				    << c.type << " element " << c.elem << " bit " << k << " max " << own_max;
			}
			// And the element comes back as the right-aligned maximum or 0.
			Bytes out(t->tlv_encode(obj.data(), nullptr, nullptr, 0));
			t->tlv_encode(obj.data(), nullptr, out.data(), uint32_t(out.size()));
			bool found = false;
			for (size_t off = 0; off + 8 <= out.size();) {
				uint32_t num = get32(&out[off]), len = get32(&out[off + 4]);
				if (num == c.elem) {
					uint64_t x = 0;
					memcpy(&x, &out[off + 8], len);
					EXPECT_EQ(x, own_max ? (1ull << c.nbits) - 1 : 0) << c.type << " " << c.elem;
					found = true;
				}
				off += 8 + (len + 3) / 4 * 4;
			}
			EXPECT_TRUE(found);
		}
	}
}

// A fixed-form object image with three distinct labels, the per-label
// bits and two of the eight policer slots in use.
tagp sample_tagp(uint8_t kind)
{
	tagp t = {};
	t.tp_int.ti_kind = kind;
	t.tp_int.ti_bits2 = 0xd;  // low 3 bits: 5
	t.tp_int.ti_bits3 = 0xa;
	t.tp_int.ti_byte4 = 0x77;
	t.tp_int.ti_byte5 = 0x66;
	t.tp_int.ti_label1 = 0x11111;
	t.tp_int.ti_label2 = 0x22222;
	t.tp_int.ti_label3 = 0x33333;
	t.tp_int.ti_bits9 = 0x9;
	t.tp_int.ti_word1 = 1;
	t.tp_int.ti_word2 = 2;
	t.tp_int.ti_word3 = 3;
	t.tp_int.ti_word4 = 4;
	t.tp_policers[1] = {0x1000, 0x10, 1};
	t.tp_policers[6] = {0x6000, 0x60, 2};
	return t;
}

TEST(IdlTag, FixedFormBecomesTheNextHopTagForEveryKind)
{
	struct Case {
		uint8_t kind;
		uint32_t labels;
		uint32_t first;
	} cases[] = {
		{1, 0, 0}, {2, 1, 0x11111}, {3, 2, 0x11111}, {4, 3, 0x11111}, {5, 1, 0x11111},
		{6, 2, 0x11111}, {7, 3, 0x11111}, {8, 1, 0xfffff}, {9, 1, 0xfffff},
	};
	const uint32_t label[3] = {0x11111, 0x22222, 0x33333};
	for (const Case &c : cases) {
		tagp t = sample_tagp(c.kind);
		uint8_t tag[RNH_TAG_MAX_BYTES];
		uint32_t used = 99;
		ASSERT_EQ(rnh_tag_from_tagp((const uint8_t *)&t, sizeof(t), tag, sizeof(tag), &used), 0);
		ASSERT_EQ(used, 19 + 8 * c.labels + 7 * 2) << int(c.kind);
		rnh_tag_head h;
		memcpy(&h, tag, sizeof(h));
		EXPECT_EQ(h.rth_word[0], 1u);
		EXPECT_EQ(h.rth_word[3], 4u);
		EXPECT_EQ(h.rth_kind, c.kind);
		EXPECT_EQ(h.rth_byte, 0x66);
		EXPECT_EQ(h.rth_count, c.labels | 2 << 4);
		for (uint32_t i = 0; i < c.labels; i++) {
			msg_tag_label l;
			memcpy(&l, tag + 19 + 8 * i, 8);
			EXPECT_EQ(l.mtl_label, i == 0 ? c.first : label[i]) << int(c.kind) << " " << i;
			EXPECT_EQ(l.mtl_bits3, 5);
			EXPECT_EQ(l.mtl_nibble, 0xa);
			EXPECT_EQ(l.mtl_byte, 0x77);
			EXPECT_EQ(l.mtl_bits5, i == c.labels - 1 ? 9 : 0);
		}
		msg_tag_nh_auto_policer p[2];
		memcpy(p, tag + 19 + 8 * c.labels, 14);
		EXPECT_EQ(p[0].mtnap_id, 0x1000u);
		EXPECT_EQ(p[0].mtnap_byte, 0x10);
		EXPECT_EQ(p[0].mtnap_used, 1);
		EXPECT_EQ(p[0].mtnap_slot, 1);
		EXPECT_EQ(p[1].mtnap_id, 0x6000u);
		EXPECT_EQ(p[1].mtnap_used, 2);
		EXPECT_EQ(p[1].mtnap_slot, 6);
	}
}

TEST(IdlTag, ConversionRefusesWhatItCannotHoldWhole)
{
	tagp t = sample_tagp(4);
	uint8_t raw[80] = {};
	memcpy(raw, &t, sizeof(t));
	uint8_t tag[RNH_TAG_MAX_BYTES];
	uint32_t used = 99;
	// Only a whole 76-byte image is read.
	EXPECT_EQ(rnh_tag_from_tagp(raw, 75, tag, sizeof(tag), &used), 22);
	EXPECT_EQ(rnh_tag_from_tagp(raw, 77, tag, sizeof(tag), &used), 22);
	EXPECT_EQ(used, 0u);
	// A tag that would not fit is refused, not cut short.
	EXPECT_EQ(rnh_tag_from_tagp(raw, 76, tag, 19 + 24 + 13, &used), 22);
	// Kind 0 and kinds above 9 name no operation.
	raw[0] = 10;
	EXPECT_EQ(rnh_tag_from_tagp(raw, 76, tag, sizeof(tag), &used), 0);
	EXPECT_EQ(used, 0u);

	// The message form: at most 15 labels and 15 policers, what a nibble
	// counts.
	msg_tag_label labels[16] = {};
	msg_tag_nh_auto_policer pols[16] = {};
	labels[14].mtl_label = 0xbeef;
	pols[14].mtnap_slot = 7;
	msg_tagp m = {};
	m.mtp_int.mti_kind = 13;
	m.mtp_int.mti_labels = {labels, 15};
	m.mtp_policers = {pols, 15};
	ASSERT_EQ(rnh_tag_from_msg_tagp(&m, tag, sizeof(tag), &used), 0);
	EXPECT_EQ(used, RNH_TAG_MAX_BYTES);
	EXPECT_EQ(tag[18], 0xff);
	msg_tag_label l;
	memcpy(&l, tag + 19 + 8 * 14, 8);
	EXPECT_EQ(l.mtl_label, 0xbeefu);
	EXPECT_EQ(tag[RNH_TAG_MAX_BYTES - 1], 7);
	m.mtp_int.mti_labels.count = 16;
	EXPECT_EQ(rnh_tag_from_msg_tagp(&m, tag, sizeof(tag), &used), 22);
	m.mtp_int.mti_labels.count = 1;
	m.mtp_policers.count = 16;
	EXPECT_EQ(rnh_tag_from_msg_tagp(&m, tag, sizeof(tag), &used), 22);
	m.mtp_int.mti_kind = 14;
	EXPECT_EQ(rnh_tag_from_msg_tagp(&m, tag, sizeof(tag), &used), 0);
	EXPECT_EQ(used, 0u);
}

// The first and the last policer slot convert like the others, with
// their own numbers; a slot not in use is left out whatever it holds.
// In the message form kind 1 is an operation and kind 0 none; a tag
// that would not fit is refused.
TEST(IdlTag, EdgeSlotsAndKindsOfBothForms)
{
	tagp t = {};
	t.tp_int.ti_kind = 1;
	t.tp_policers[0] = {0x0a0a, 3, 1};
	t.tp_policers[3] = {0x3333, 3, 0};
	t.tp_policers[7] = {0x7777, 4, 9};
	uint8_t tag[RNH_TAG_MAX_BYTES];
	uint32_t used = 0;
	ASSERT_EQ(rnh_tag_from_tagp((const uint8_t *)&t, sizeof(t), tag, sizeof(tag), &used), 0);
	ASSERT_EQ(used, 19u + 2 * 7);
	EXPECT_EQ(tag[18], 2 << 4);
	msg_tag_nh_auto_policer p[2];
	memcpy(p, tag + 19, sizeof p);
	EXPECT_EQ(p[0].mtnap_id, 0x0a0au);
	EXPECT_EQ(p[0].mtnap_slot, 0);
	EXPECT_EQ(p[1].mtnap_id, 0x7777u);
	EXPECT_EQ(p[1].mtnap_used, 9);
	EXPECT_EQ(p[1].mtnap_slot, 7);

	msg_tag_label one = {};
	one.mtl_label = 0x12345;
	msg_tagp m = {};
	m.mtp_int.mti_word1 = 0xfeed;
	m.mtp_int.mti_labels = {&one, 1};
	for (uint8_t kind : {0, 1}) {
		m.mtp_int.mti_kind = kind;
		used = 99;
		ASSERT_EQ(rnh_tag_from_msg_tagp(&m, tag, sizeof(tag), &used), 0) << int(kind);
		EXPECT_EQ(used, kind == 0 ? 0u : 19u + 8) << int(kind);
	}
	rnh_tag_head h;
	memcpy(&h, tag, sizeof h);
	EXPECT_EQ(h.rth_kind, 1);
	EXPECT_EQ(h.rth_word[0], 0xfeedu);
	EXPECT_EQ(rnh_tag_from_msg_tagp(&m, tag, 19 + 7, &used), 22);
	EXPECT_EQ(used, 0u);
}

// ---------------------------------------------------------------- next-hop information

TEST(IdlRnhInfo, KindsWithoutArmsAndTheGenericArm)
{
	rnh_info r = {};
	uint8_t buf[64];
	ASSERT_EQ(tlv_encode_rnh_info_0(&r, nullptr, buf, sizeof(buf)), 20u);
	EXPECT_EQ(get32(buf + 4), 8u);
	EXPECT_EQ(get32(buf + 12), 1u) << "one empty tag-1 element";
	ASSERT_EQ(idr_encode_rnh_info_0(&r, buf, sizeof(buf)), 16u);
	rnh_info d;
	ASSERT_EQ(idr_decode_rnh_info_0(&d, buf, 16, nullptr, nullptr), 16);
	EXPECT_EQ(d.rnhi_type, 0u);

	r.rnhi_type = 14;
	ASSERT_EQ(tlv_encode_rnh_info_0(&r, nullptr, buf, sizeof(buf)), 12u);
	r.rnhi_type = 20;
	ASSERT_EQ(tlv_encode_rnh_info_0(&r, nullptr, buf, sizeof(buf)), 12u);

	// A kind-20 record with a 40-byte arm is consumed whole.
	memset(buf, 0x5a, sizeof(buf));
	uint32_t hdr[3] = {0, 40, 20};
	memcpy(buf, hdr, 12);
	d = {};
	rnh_info_map m = {};
	EXPECT_EQ(tlv_decode_rnh_info_0(&d, &m, buf, 52, nullptr, nullptr), 52);
	EXPECT_EQ(d.rnhi_type, 20u);
	for (uint8_t b : d.rnhi_u.raw)
		EXPECT_EQ(b, 0);
	// An arm longer than the buffer: short, and no kind.
	EXPECT_EQ(tlv_decode_rnh_info_0(&d, &m, buf, 51, nullptr, nullptr), 0);
	EXPECT_EQ(d.rnhi_type, 0xffffffffu);
}

// Kinds 0, 5, 7, 8 and 9 share the byte-holder arm: each carries its
// bytes both ways. The resolve parameters of kind 2 are three fixed
// fields: a 16-bit one given a single byte, or an image short of its
// four bytes, is malformed.
TEST(IdlRnhInfo, GenericKindsCarryTheirBytesAndResolveParametersAreExact)
{
	static uint8_t data[5] = {9, 8, 7, 6, 5};
	for (uint32_t kind : {0u, 5u, 7u, 8u, 9u}) {
		SCOPED_TRACE(kind);
		rnh_info r = {};
		r.rnhi_type = kind;
		rnh_info_generic g = {{data, 5}};
		memcpy(r.rnhi_u.raw, &g, sizeof g);
		for (bool tlv : {true, false}) {
			Bytes buf(tlv ? tlv_encode_rnh_info_0(&r, nullptr, nullptr, 0)
				      : idr_encode_rnh_info_0(&r, nullptr, 0));
			ASSERT_EQ(buf.size(), tlv ? 12u + 8 + 8 : 12u + 4 + 8);
			if (tlv)
				tlv_encode_rnh_info_0(&r, nullptr, buf.data(), uint32_t(buf.size()));
			else
				idr_encode_rnh_info_0(&r, buf.data(), uint32_t(buf.size()));
			EXPECT_EQ(get32(&buf[8]), kind);
			idl_test_heap heap;
			rnh_info d;
			rnh_info_map m;
			int32_t n = tlv ? tlv_decode_rnh_info_0(&d, &m, buf.data(), uint32_t(buf.size()),
								idl_test_alloc, &heap)
					: idr_decode_rnh_info_0(&d, buf.data(), uint32_t(buf.size()),
								idl_test_alloc, &heap);
			ASSERT_EQ(n, int32_t(buf.size())) << tlv;
			EXPECT_EQ(d.rnhi_type, kind);
			rnh_info_generic got;
			memcpy(&got, d.rnhi_u.raw, sizeof got);
			ASSERT_EQ(got.rnhig_data.len, 5u) << tlv;
			EXPECT_EQ(memcmp(got.rnhig_data.data, data, 5), 0) << tlv;
			if (tlv)
				tlv_release_rnh_info_0(&d, &m, idl_test_free, &heap);
			else
				idr_release_rnh_info_0(&d, idl_test_free, &heap);
			EXPECT_EQ(heap.outstanding(), 0u);
		}
	}

	rtr_parameters p;
	Bytes one = elem(1, Bytes{7});
	EXPECT_EQ(tlv_decode_rtr_parameters_0(&p, nullptr, one.data(), uint32_t(one.size()), nullptr,
					      nullptr),
		  -1);
	const uint8_t img[4] = {0x34, 0x12, 0x56, 0x78};
	EXPECT_EQ(idr_decode_rtr_parameters_0(&p, img, 3, nullptr, nullptr), -1);
	ASSERT_EQ(idr_decode_rtr_parameters_0(&p, img, 4, nullptr, nullptr), 4);
	EXPECT_EQ(p.rtrp_word, 0x1234);
	EXPECT_EQ(p.rtrp_byte_a, 0x56);
	EXPECT_EQ(p.rtrp_byte_b, 0x78);

	// An announced arm length that would wrap past the header.
	uint32_t hdr[3] = {0, 0xfffffff4u, 0};
	rnh_info d;
	EXPECT_EQ(tlv_decode_rnh_info_0(&d, nullptr, (const uint8_t *)hdr, 12, nullptr, nullptr), -1);
}

TEST(IdlRnhInfo, KindTenIsHeldByPointer)
{
	rnh_info r = {};
	r.rnhi_type = 10;
	uint8_t buf[32];
	ASSERT_EQ(tlv_encode_rnh_info_0(&r, nullptr, buf, sizeof(buf)), 12u);
	ASSERT_EQ(idr_encode_rnh_info_0(&r, buf, sizeof(buf)), 12u);

	idl_test_heap heap;
	rnh_info d;
	rnh_info_map m;
	ASSERT_EQ(tlv_decode_rnh_info_0(&d, &m, buf, 12, idl_test_alloc, &heap), 12);
	ASSERT_NE(d.rnhi_u.ref, nullptr);
	ASSERT_NE(m.ref, nullptr) << "the record's map in the union map's first word";
	EXPECT_EQ(heap.allocs, 2u);
	EXPECT_EQ(heap.bytes, 16u);
	tlv_release_rnh_info_0(&d, &m, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);
	EXPECT_EQ(tlv_decode_rnh_info_0(&d, &m, buf, 12, nullptr, nullptr), IDL_DECODE_NOMEM);
}

TEST(IdlRnhInfo, LimdRecordWithoutAddressesIsTwentyEightBytes)
{
	rnh_limd_info l = {};
	EXPECT_EQ(idr_encode_rnh_limd_info_0(&l, nullptr, 0), 28u);
	Bytes in = cat({elem(1, Bytes{1, 2, 3}), elem(2, u32v(7))});
	rnh_limd_info d;
	ASSERT_EQ(tlv_decode_rnh_limd_info_0(&d, nullptr, in.data(), uint32_t(in.size()), nullptr,
					     nullptr),
		  int32_t(in.size()));
	const uint8_t want[8] = {1, 2, 3, 0, 0, 0, 0, 0};
	EXPECT_EQ(memcmp(d.limd_octets, want, 8), 0);
}

TEST(IdlRnhInfo, EcmpListCarriesOneElementPerMember)
{
	rnhlist_info m[3] = {};
	for (uint32_t i = 0; i < 3; i++) {
		m[i].rnhl_size = 156;
		m[i].rnhl_nh_idx.nh_index = 40 + i;
	}
	rnh_info r = {};
	r.rnhi_type = 3;
	rnh_info_unilist list = {};
	list.rnhiu_members = {m, 3};
	memcpy(r.rnhi_u.raw, &list, sizeof(list));
	uint32_t one = tlv_encode_rnhlist_info_0(&m[0], nullptr, nullptr, 0);
	Bytes buf(tlv_encode_rnh_info_0(&r, nullptr, nullptr, 0));
	ASSERT_EQ(buf.size(), 12 + 3 * (8 + one));
	tlv_encode_rnh_info_0(&r, nullptr, buf.data(), uint32_t(buf.size()));
	for (uint32_t i = 0; i < 3; i++)
		EXPECT_EQ(get32(&buf[12 + i * (8 + one)]), 1u);
	uint32_t img = idr_encode_rnhlist_info_0(&m[0], nullptr, 0);
	Bytes ibuf(idr_encode_rnh_info_0(&r, nullptr, 0));
	ASSERT_EQ(ibuf.size(), 12 + 4 + 3 * img);
	idr_encode_rnh_info_0(&r, ibuf.data(), uint32_t(ibuf.size()));
	EXPECT_EQ(get32(&ibuf[12]), 3u);
	EXPECT_EQ(get32(&ibuf[16 + 2 * img + 8]), 42u) << "the third member's index";

	idl_test_heap heap;
	rnh_info d;
	rnh_info_map dm;
	ASSERT_EQ(tlv_decode_rnh_info_0(&d, &dm, buf.data(), uint32_t(buf.size()), idl_test_alloc,
					&heap),
		  int32_t(buf.size()));
	rnh_info_unilist got;
	memcpy(&got, d.rnhi_u.raw, sizeof(got));
	ASSERT_EQ(got.rnhiu_members.count, 3u);
	EXPECT_EQ(got.rnhiu_members.items[2].rnhl_nh_idx.nh_index, 42u);
	tlv_release_rnh_info_0(&d, &dm, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);
}

TEST(IdlRnhInfo, WideValuesTakeAnyIntegerWidth)
{
	// Element 13 of a flood target: two bytes read as a little-endian
	// 16-bit value; three bytes are no width and read as 0, still present.
	rnh_flood_info f;
	rnh_flood_info_map fm;
	Bytes in = elem(13, Bytes{0x02, 0x01});
	ASSERT_EQ(tlv_decode_rnh_flood_info_0(&f, &fm, in.data(), uint32_t(in.size()), nullptr,
					      nullptr),
		  12);
	EXPECT_EQ(f.rnhf_val64, 0x0102u);
	in = elem(13, Bytes{1, 2, 3});
	ASSERT_EQ(tlv_decode_rnh_flood_info_0(&f, &fm, in.data(), uint32_t(in.size()), nullptr,
					      nullptr),
		  12);
	EXPECT_EQ(f.rnhf_val64, 0u);
	EXPECT_NE(fm.bits6 & (1u << 3), 0u);
}

// ---------------------------------------------------------------- member list fix-ups

TEST(IdlRnhInfo, MemberListLengthMustCountTheRecords)
{
	rnhlist_info m[3] = {};
	m[0].rnhl_size = 156;
	rnh_info_unilist list = {};
	list.rnhiu_members = {m, 2};
	uint32_t len = 312;
	fake::console.clear();
	ASSERT_EQ(rnh_nhlist_info_fixup(&list, &len), 0);
	EXPECT_EQ(len, 312u);
	EXPECT_EQ(m[1].rnhl_size, 156);
	EXPECT_EQ(fake::console, "");

	list.rnhiu_members.count = 3;
	len = 312;
	EXPECT_EQ(rnh_nhlist_info_fixup(&list, &len), 22);
	EXPECT_EQ(fake::console, "rnh_nhlist_info_fixup: rnhm_info count mismatch: 3 2\n");
	EXPECT_EQ(len, 312u);

	// The first record's size becomes everyone's.
	rnhidxd_info x[2] = {};
	x[0].rnhid_size = 100;
	x[1].rnhid_size = 7;
	rnh_info_idxd idxd = {};
	idxd.rnhiid_members = {x, 2};
	len = 200;
	ASSERT_EQ(rnh_nhidxd_info_fixup(&idxd, &len), 0);
	EXPECT_EQ(len, 352u);
	EXPECT_EQ(x[1].rnhid_size, 176);

	// No record, or a record of size 0: nothing to divide by.
	rnh_flood_info f[1] = {};
	rnh_info_flood flood = {};
	flood.rnhifl_members = {f, 1};
	len = 164;
	fake::console.clear();
	EXPECT_EQ(rnh_flood_info_fixup(&flood, &len), 22);
	EXPECT_EQ(fake::console, "rnh_flood_info_fixup: rnhm_info count mismatch: 1 0\n");
	flood.rnhifl_members = {nullptr, 0};
	EXPECT_EQ(rnh_flood_info_fixup(&flood, &len), 22);
	fake::console.clear();
}

// ---------------------------------------------------------------- composite attachments

TEST(IdlNhComp, TokenPairsAndCountedArrays)
{
	nh_token_pair p = {};
	EXPECT_EQ(tlv_encode_nh_token_pair_0(&p, nullptr, nullptr, 0), 40u);

	nh_comp_derived_tokens_idl t = {};
	uint8_t buf[16];
	ASSERT_EQ(tlv_encode_nh_comp_derived_tokens_idl_0(&t, nullptr, buf, sizeof(buf)), 8u);
	EXPECT_EQ(get32(buf), 1u);
	EXPECT_EQ(get32(buf + 4), 0u);
	std::vector<uint32_t> tokens(256, 3);
	t.tokens = {tokens.data(), 256};
	EXPECT_EQ(idr_encode_nh_comp_derived_tokens_idl_0(&t, nullptr, 0), 1028u);

	Bytes in = elem(1, Bytes{1, 0, 0, 0, 9, 9});
	idl_test_heap heap;
	nh_comp_protected_pfe_idl d;
	ASSERT_EQ(tlv_decode_nh_comp_protected_pfe_idl_0(&d, nullptr, in.data(), uint32_t(in.size()),
							 idl_test_alloc, &heap),
		  int32_t(in.size()));
	ASSERT_EQ(d.pfes.count, 1u);
	EXPECT_EQ(d.pfes.items[0], 1u);
	tlv_release_nh_comp_protected_pfe_idl_0(&d, nullptr, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);
}

// The counted array's decoding rules: a second element is malformed
// without a map and skipped with one; a value of under 4 bytes leaves the
// field empty without asking the allocator; the IDR count is checked
// against the input before anything is allocated.
TEST(IdlNhComp, CountedArrayDecoding)
{
	auto cat2 = [](Bytes a, const Bytes &b) {
		a.insert(a.end(), b.begin(), b.end());
		return a;
	};
	Bytes first = elem(1, Bytes{7, 0, 0, 0, 8, 0, 0, 0});
	Bytes twice = cat2(first, elem(1, Bytes{9, 0, 0, 0}));
	{
		idl_test_heap heap;
		nh_comp_derived_tokens_idl t;
		EXPECT_EQ(tlv_decode_nh_comp_derived_tokens_idl_0(&t, nullptr, twice.data(),
								  uint32_t(twice.size()), idl_test_alloc,
								  &heap),
			  IDL_DECODE_MALFORMED);
		tlv_release_nh_comp_derived_tokens_idl_0(&t, nullptr, idl_test_free, &heap);
		nh_comp_derived_tokens_idl_map m;
		ASSERT_EQ(tlv_decode_nh_comp_derived_tokens_idl_0(&t, &m, twice.data(),
								  uint32_t(twice.size()), idl_test_alloc,
								  &heap),
			  int32_t(twice.size()));
		EXPECT_EQ(m.bits0, 1u);
		ASSERT_EQ(t.tokens.count, 2u);
		EXPECT_EQ(t.tokens.items[0], 7u);
		EXPECT_EQ(t.tokens.items[1], 8u);
		tlv_release_nh_comp_derived_tokens_idl_0(&t, &m, idl_test_free, &heap);
		EXPECT_EQ(heap.outstanding(), 0u);
		// Bit 0 clear: nothing written.
		m.bits0 = 0;
		EXPECT_EQ(tlv_encode_nh_comp_derived_tokens_idl_0(&t, &m, nullptr, 0), 0u);
	}
	{
		// Three bytes: no item, and no allocator is needed.
		Bytes in = elem(1, Bytes{1, 2, 3});
		nh_comp_protected_pfe_idl d;
		ASSERT_EQ(tlv_decode_nh_comp_protected_pfe_idl_0(&d, nullptr, in.data(),
								 uint32_t(in.size()), nullptr, nullptr),
			  int32_t(in.size()));
		EXPECT_EQ(d.pfes.count, 0u);
		EXPECT_EQ(d.pfes.items, nullptr);
	}
	struct Row {
		const char *what;
		Bytes image;
		int32_t want; // result of the IDR decode
		uint32_t count, allocs;
	} const rows[] = {
	    {"count 0", {0, 0, 0, 0}, 4, 0, 0},
	    {"two items", {2, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0}, 12, 2, 1},
	    {"one item short", {2, 0, 0, 0, 5, 0, 0, 0}, IDL_DECODE_MALFORMED, 0, 0},
	    {"count past any input", {0xff, 0xff, 0xff, 0x7f, 5, 0, 0, 0}, IDL_DECODE_MALFORMED, 0, 0},
	    {"no count", {1, 0, 0}, IDL_DECODE_MALFORMED, 0, 0},
	};
	for (const Row &r : rows) {
		idl_test_heap heap;
		nh_comp_derived_tokens_idl t;
		EXPECT_EQ(idr_decode_nh_comp_derived_tokens_idl_0(&t, r.image.data(),
								  uint32_t(r.image.size()), idl_test_alloc,
								  &heap),
			  r.want)
		    << r.what;
		EXPECT_EQ(heap.allocs, r.allocs) << r.what;
		if (r.want > 0)
			EXPECT_EQ(t.tokens.count, r.count) << r.what;
		idr_release_nh_comp_derived_tokens_idl_0(&t, idl_test_free, &heap);
	}
	// An empty member list: nothing in TLV, its zero count in IDR.
	nh_comp_nh_list_idl l = {};
	EXPECT_EQ(tlv_encode_nh_comp_nh_list_idl_0(&l, nullptr, nullptr, 0), 0u);
	EXPECT_EQ(idr_encode_nh_comp_nh_list_idl_0(&l, nullptr, 0), 4u);
}

TEST(IdlNhComp, AttachmentsAreLiveArms)
{
	for (uint32_t i = 0; i < idl_pending_rts_msg_info_count; i++) {
		uint32_t code = idl_pending_rts_msg_info[i].code;
		EXPECT_FALSE(code >= 0x4000001 && code <= 0x4000013) << std::hex << code;
	}
}

// ---------------------------------------------------------------- reservations

TEST(IdlResv, ReservedIdsInTheSixteenBitForm)
{
	uint32_t ids[2] = {1, 258};
	rsvd_idx r = {};
	r.ri_range = 17;
	r.ri_byte2 = 34;
	r.ri_nh_ids = {ids, 2};
	const uint8_t want[28] = {0, 2, 0, 1, 0x11, 0, 0, 0, 0, 3, 0, 1, 0x22, 0, 0, 0,
				  0, 1, 0, 8, 0, 0, 0, 1, 0, 0, 1, 2};
	uint8_t buf[28];
	ASSERT_EQ(tlv_encode_rsvd_idx_0(&r, nullptr, buf, sizeof(buf)), 28u);
	EXPECT_EQ(memcmp(buf, want, 28), 0);
	rsvd_idx_map m = {};
	m.bits0 = 4;
	EXPECT_EQ(tlv_encode_rsvd_idx_0(&r, &m, buf, sizeof(buf)), 12u);
	EXPECT_EQ(memcmp(buf, want + 16, 12), 0);
	m.bits0 = 0;
	EXPECT_EQ(tlv_encode_rsvd_idx_0(&r, &m, buf, sizeof(buf)), 0u);

	idl_test_heap heap;
	rsvd_idx d;
	ASSERT_EQ(tlv_decode_rsvd_idx_0(&d, nullptr, want, 28, idl_test_alloc, &heap), 28);
	EXPECT_EQ(d.ri_range, 17);
	EXPECT_EQ(d.ri_byte2, 34);
	ASSERT_EQ(d.ri_nh_ids.count, 2u);
	EXPECT_EQ(d.ri_nh_ids.items[1], 258u);
	tlv_release_rsvd_idx_0(&d, nullptr, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);

	// More ids than a 16-bit length counts: the whole ids that fit, never
	// a wrapped length.
	std::vector<uint32_t> many(16385, 5);
	r.ri_nh_ids = {many.data(), uint32_t(many.size())};
	m.bits0 = 4;
	uint32_t n = tlv_encode_rsvd_idx_0(&r, &m, nullptr, 0);
	EXPECT_EQ(n, 4u + 4 * 16383);
	Bytes out(n);
	tlv_encode_rsvd_idx_0(&r, &m, out.data(), n);
	EXPECT_EQ(out[2], 0xff);
	EXPECT_EQ(out[3], 0xfc);
}

TEST(IdlResv, IndexListsAndTheEnvelope)
{
	resv_nhidx z = {};
	EXPECT_EQ(tlv_encode_resv_nhidx_0(&z, nullptr, nullptr, 0), 68u);
	EXPECT_EQ(idr_encode_resv_nhidx_0(&z, nullptr, 0), 12u);

	uint32_t hdr[4] = {0x5011, 4, 7, 0};
	resv_msg m = {};
	EXPECT_EQ(tlv_decode_resv_msg_0(&m, nullptr, (const uint8_t *)hdr, 16, nullptr, nullptr), 16);
	EXPECT_EQ(m.type, 7u);
	EXPECT_EQ(m.body.ref, nullptr);
	hdr[0] = 0x5022;
	EXPECT_EQ(tlv_decode_resv_msg_0(&m, nullptr, (const uint8_t *)hdr, 16, nullptr, nullptr),
		  IDL_DECODE_BADMAGIC);
}

} // namespace

// The reserved-index body as a stored blob may hold it: elements typed in
// their 16-bit wire form here, apart from the codec.
namespace {

Bytes el16(uint16_t tag, const Bytes &v, bool pad = true)
{
	Bytes b = {uint8_t(tag >> 8), uint8_t(tag), uint8_t(v.size() >> 8), uint8_t(v.size())};
	b.insert(b.end(), v.begin(), v.end());
	while (pad && b.size() % 4)
		b.push_back(0);
	return b;
}

Bytes join(std::initializer_list<Bytes> parts)
{
	Bytes out;
	for (const Bytes &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

} // namespace

TEST(IdlResv, ReservedIdsDecodingEdges)
{
	const Bytes id1 = {0, 0, 0, 1}, id2 = {0, 0, 1, 2};
	struct Row {
		const char *what;
		Bytes in;
		bool with_map;
		int32_t want;
		uint8_t range, byte2;
		std::vector<uint32_t> ids;
		uint32_t heap_bytes;
	} rows[] = {
	    {"six-byte list: one id, the rest ignored",
	     el16(1, join({id2, {9, 9}})), false, 12, 0, 0, {258}, 4},
	    {"unpadded last element: its unrounded end",
	     el16(1, join({id2, {9, 9}}), false), false, 10, 0, 0, {258}, 4},
	    {"range without a value", el16(2, {}), false, -1, 0, 0, {}, 0},
	    {"byte without a value", el16(3, {}), false, -1, 0, 0, {}, 0},
	    {"a second id list", join({el16(1, id1), el16(1, id2)}), false, -1, 0, 0, {}, 0},
	    // With a map a field's later element is skipped before the list is
	    // looked at, as for every record of this form.
	    {"a second id list with a map", join({el16(1, id1), el16(1, id2)}), true, 16, 0, 0, {1}, 4},
	    {"an empty list allocates nothing", el16(1, {}), false, 4, 0, 0, {}, 0},
	    {"unknown tags skipped", join({el16(9, {1, 2, 3}), el16(2, {17}), el16(0, {})}), false, 20,
	     17, 0, {}, 0},
	    {"a value past the end ends the walk at the last whole element",
	     join({el16(2, {17}), Bytes{0, 3, 0, 8, 0x22, 0}}), false, 8, 17, 0, {}, 0},
	    {"with a map the first range stays", join({el16(2, {17}), el16(2, {18}), el16(3, {34, 1})}),
	     true, 24, 17, 34, {}, 0},
	    {"byte-swapped from the wire", join({el16(3, {0x22}), el16(1, join({id1, id2}))}), false, 20, 0,
	     0x22, {1, 258}, 8},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		idl_test_heap heap;
		rsvd_idx d;
		memset(&d, 0xa5, sizeof d);
		rsvd_idx_map map;
		memset(&map, 0xa5, sizeof map);
		int32_t got = tlv_decode_rsvd_idx_0(&d, r.with_map ? &map : nullptr, r.in.data(),
						    (uint32_t)r.in.size(), idl_test_alloc, &heap);
		EXPECT_EQ(got, r.want);
		if (got >= 0) {
			EXPECT_EQ(d.ri_range, r.range);
			EXPECT_EQ(d.ri_byte2, r.byte2);
			ASSERT_EQ(d.ri_nh_ids.count, r.ids.size());
			for (size_t i = 0; i < r.ids.size(); i++)
				EXPECT_EQ(d.ri_nh_ids.items[i], r.ids[i]);
			EXPECT_EQ(heap.bytes, r.heap_bytes);
		}
		tlv_release_rsvd_idx_0(&d, nullptr, idl_test_free, &heap);
		EXPECT_EQ(heap.outstanding(), 0u);
	}
	// Ids need an allocator.
	rsvd_idx d;
	Bytes in = el16(1, id1);
	EXPECT_EQ(tlv_decode_rsvd_idx_0(&d, nullptr, in.data(), (uint32_t)in.size(), nullptr, nullptr),
		  -2);
}
