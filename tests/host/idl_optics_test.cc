// TDM, SONET, OTN, optics, POS and clock-synchronisation options and the
// PPP fact and option lists byte for byte: padded images, out-of-order
// tags, nested trigger runs and union items held by reference.

#include <gtest/gtest.h>

#include <cstddef>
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

// A union item header: body length and discriminator.
Bytes uhdr(uint32_t disc, uint32_t body)
{
	Bytes b;
	put32(b, 0);
	put32(b, body);
	put32(b, disc);
	return b;
}

// Byte string members pointing into test storage.
idl_bytes str(Bytes &b)
{
	return {b.data(), uint32_t(b.size())};
}

} // namespace

// ---------------------------------------------------------------- sizes

// Null-map TLV encodings carry every member; IDR images are rounded up.
TEST(IdlOptics, NullMapAndImageSizes)
{
	struct Case {
		const char *name;
		uint32_t tlv;
		uint32_t image;
	} cases[] = {
	    {"if_pfe_ds0_options", 192, 20},     {"if_pfe_ds1_options", 300, 36},
	    {"if_pfe_ds3_options", 324, 28},     {"if_pfe_e3_options", 276, 24},
	    {"if_pfe_ce_options", 84, 24},       {"if_pfe_dynifbw_options", 120, 28},
	    {"if_pfe_ima_link_options", 24, 4},  {"if_pfe_ima_group_options", 212, 84},
	    {"if_pfe_sonet_options", 1616, 320}, {"if_pfe_sonet_trig", 704, 128},
	    {"if_pfe_trig", 36, 8},              {"if_pfe_sonet_aps_fast_switch", 80, 64},
	    {"if_pfe_sonet_aps_info", 168, 16},  {"if_pfe_sonet_apsg_config", 92, 40},
	    {"if_pfe_sonet_j1_path", 72, 64},    {"if_pfe_otn_options", 2200, 564},
	    {"if_pfe_otn_trig", 1584, 288},      {"if_trig", 36, 8},
	    {"if_pfe_otn_tti", 192, 128},        {"if_pfe_otn_aps_info", 192, 16},
	    {"if_pfe_otn_apsg_config", 92, 40},  {"if_pfe_optics_options", 72, 20},
	    {"if_pfe_pos_options", 132, 12},     {"clksync_info_tlv", 12, 4},
	    {"clksync_capab_tlv", 12, 4},
	};
	for (const Case &c : cases) {
		const idl_test_type *t = idl_test_find(c.name);
		ASSERT_NE(t, nullptr) << c.name;
		std::vector<uint8_t> obj(t->size);
		EXPECT_EQ(t->tlv_encode(obj.data(), nullptr, nullptr, 0), c.tlv) << c.name;
		Bytes img(c.image + 8, 0xAA);
		EXPECT_EQ(t->idr_encode(obj.data(), img.data(), uint32_t(img.size())), c.image) << c.name;
		for (uint32_t i = 0; i < c.image; i++)
			ASSERT_EQ(img[i], 0) << c.name << " byte " << i;
		// The whole padded image is needed.
		std::vector<uint8_t> back(t->size);
		EXPECT_EQ(t->idr_decode(back.data(), img.data(), c.image - 1, nullptr, nullptr), -1) << c.name;
		EXPECT_EQ(t->idr_decode(back.data(), img.data(), c.image, nullptr, nullptr), int32_t(c.image))
		    << c.name;
	}
}

// The records ride in the attachment union: the two large ones by
// reference, the rest in place; the trigger run fills the union's body.
TEST(IdlOptics, AttachmentsAreLive)
{
	EXPECT_EQ(sizeof(rts_msg_info), 220u);
	EXPECT_EQ(sizeof(rts_msg_info_map), 288u);
	struct Case {
		uint32_t code;
		uint32_t tlv;   // body of the TLV form with a cleared record
		uint32_t image; // body of the IDR form
	} cases[] = {
	    {9, 72, 64},     {10, 1616, 320}, {15, 132, 12},  {27, 324, 28},  {48, 276, 24},
	    {52, 300, 36},   {74, 192, 20},   {118, 704, 128}, {170, 92, 40}, {177, 168, 16},
	    {213, 84, 24},   {229, 192, 128}, {230, 2200, 564}, {231, 1584, 288}, {235, 92, 40},
	    {236, 192, 16},  {259, 72, 20},   {260, 212, 84}, {265, 24, 4},   {270, 120, 28},
	    {302, 12, 4},    {317, 12, 4},    {331, 80, 64},
	};
	std::vector<uint32_t> arm(600 / 4);
	for (const Case &c : cases) {
		rts_msg_info a = {};
		a.code = c.code;
		if (c.code == 10 || c.code == 230)
			a.body.ref = arm.data();
		Bytes t = tlv(tlv_encode_rts_msg_info_0, &a, (const rts_msg_info_map *)nullptr);
		ASSERT_EQ(t.size(), 12u + c.tlv) << c.code;
		EXPECT_EQ(get32(&t[4]), c.tlv) << c.code;
		Bytes b = idr(idr_encode_rts_msg_info_0, &a);
		ASSERT_EQ(b.size(), 12u + c.image) << c.code;
		idl_test_heap heap;
		rts_msg_info d;
		ASSERT_EQ(idr_decode_rts_msg_info_0(&d, b.data(), uint32_t(b.size()), idl_test_alloc, &heap),
		    int32_t(b.size()))
		    << c.code;
		idr_release_rts_msg_info_0(&d, idl_test_free, &heap);
		rts_msg_info_map m = {};
		ASSERT_EQ(tlv_decode_rts_msg_info_0(&d, &m, t.data(), uint32_t(t.size()), idl_test_alloc, &heap),
		    int32_t(t.size()))
		    << c.code;
		tlv_release_rts_msg_info_0(&d, &m, idl_test_free, &heap);
		EXPECT_EQ(heap.outstanding(), 0u) << c.code;
		// A null reference is an empty body.
		if (c.code == 10 || c.code == 230) {
			a.body.ref = nullptr;
			EXPECT_EQ(idr(idr_encode_rts_msg_info_0, &a).size(), 12u);
		}
	}
}

// ---------------------------------------------------------------- TDM

TEST(IdlOptics, TdmTagsOutOfOrder)
{
	if_pfe_ds1_options d1 = {};
	std::vector<uint32_t> want;
	for (uint32_t n = 1; n <= 16; n++)
		want.push_back(n);
	want.push_back(25);
	for (uint32_t n = 17; n <= 24; n++)
		want.push_back(n);
	EXPECT_EQ(elem_numbers(tlv(tlv_encode_if_pfe_ds1_options_0, &d1,
	              (const if_pfe_ds1_options_map *)nullptr)),
	    want);

	// Tag 25 lands at byte 16 and bit 16; a 3-byte enumeration reads as 0.
	Bytes in = cat({elem(25, {7}), elem(17, {8}), elem(19, {1, 2, 3})});
	if_pfe_ds1_options_map m = {};
	ASSERT_EQ(tlv_decode_if_pfe_ds1_options_0(&d1, &m, in.data(), uint32_t(in.size()), nullptr, nullptr),
	    int32_t(in.size()));
	const uint8_t *raw = (const uint8_t *)&d1;
	EXPECT_EQ(raw[16], 7);
	EXPECT_EQ(raw[17], 8);
	EXPECT_EQ(m.bits0, (1u << 16) | (1u << 17) | (1u << 19));
	EXPECT_EQ(get32(raw + 20), 0u);

	if_pfe_ds3_options d3 = {};
	want = {1, 27};
	for (uint32_t n = 2; n <= 26; n++)
		want.push_back(n);
	EXPECT_EQ(elem_numbers(tlv(tlv_encode_if_pfe_ds3_options_0, &d3,
	              (const if_pfe_ds3_options_map *)nullptr)),
	    want);

	// Tags 1, 2 and 4 name nothing: skipped, never emitted.
	if_pfe_dynifbw_options bw = {};
	EXPECT_EQ(elem_numbers(tlv(tlv_encode_if_pfe_dynifbw_options_0, &bw,
	              (const if_pfe_dynifbw_options_map *)nullptr)),
	    (std::vector<uint32_t>{5, 6, 7, 8, 9, 3, 12, 10, 11, 13}));
	in = cat({elem(1, le(1, 4)), elem(2, {1}), elem(4, {1}), elem(3, {9})});
	if_pfe_dynifbw_options_map bm = {};
	ASSERT_EQ(tlv_decode_if_pfe_dynifbw_options_0(&bw, &bm, in.data(), uint32_t(in.size()), nullptr, nullptr),
	    int32_t(in.size()));
	EXPECT_EQ(((const uint8_t *)&bw)[20], 9);
	EXPECT_EQ(bm.bits0, 1u << 5);

	// A u32 member needs its four bytes.
	if_pfe_ds0_options d0 = {};
	in = elem(13, {1, 2});
	EXPECT_EQ(tlv_decode_if_pfe_ds0_options_0(&d0, nullptr, in.data(), uint32_t(in.size()), nullptr, nullptr), -1);
}

// ---------------------------------------------------------------- SONET

// Padding gaps before a nested image are written whole or not at all.
TEST(IdlOptics, SonetPaddingGapsWholeOrNotAtAll)
{
	if_pfe_sonet_options o;
	std::memset(&o, 0x11, sizeof o);
	// Every byte of the buffer (and a guard past it): the members 0-37,
	// then the gap 38-39 only when both bytes fit; a u16 of the first
	// trigger does not fit the one byte left at 40.
	for (uint32_t n : {38u, 39u, 40u, 41u}) {
		Bytes b(n + 4, 0xAA);
		EXPECT_EQ(idr_encode_if_pfe_sonet_options_0(&o, b.data(), n), 320u);
		for (uint32_t i = 0; i < b.size(); i++) {
			uint8_t want = i < 38 ? 0x11 : (i < 40 && n >= 40) ? 0 : 0xAA;
			ASSERT_EQ(b[i], want) << n << " bytes, byte " << i;
		}
	}
	// The trailing gap 317-319 the same way.
	for (uint32_t n : {317u, 319u, 320u}) {
		Bytes b(n + 4, 0xAA);
		EXPECT_EQ(idr_encode_if_pfe_sonet_options_0(&o, b.data(), n), 320u);
		for (uint32_t i = 317; i < b.size(); i++)
			ASSERT_EQ(b[i], (i < 320 && n == 320) ? 0 : 0xAA) << n << " bytes, byte " << i;
	}
	Bytes b = idr(idr_encode_if_pfe_sonet_options_0, &o);
	EXPECT_EQ(b[166], 0); // the last trigger's padding
	EXPECT_EQ(b[167], 0);
	b[38] = b[39] = 0x55;     // padding values are ignored
	if_pfe_sonet_options d;
	EXPECT_EQ(idr_decode_if_pfe_sonet_options_0(&d, b.data(), 319, nullptr, nullptr), -1);
	ASSERT_EQ(idr_decode_if_pfe_sonet_options_0(&d, b.data(), 320, nullptr, nullptr), 320);
	EXPECT_EQ(std::memcmp(&d, &o, 283), 0); // all but the record's tail hole

	if_pfe_otn_options oo;
	std::memset(&oo, 0x22, sizeof oo);
	Bytes ob = idr(idr_encode_if_pfe_otn_options_0, &oo);
	ASSERT_EQ(ob.size(), 564u);
	EXPECT_EQ(ob[430], 0);
	EXPECT_EQ(ob[431], 0);
	for (uint32_t i = 0; i < 36; i++)
		ASSERT_EQ(get32(&ob[8 + 8 * i + 4]) >> 16, 0u) << i;
	if_pfe_otn_options od;
	EXPECT_EQ(idr_decode_if_pfe_otn_options_0(&od, ob.data(), 563, nullptr, nullptr), -1);
	ASSERT_EQ(idr_decode_if_pfe_otn_options_0(&od, ob.data(), 564, nullptr, nullptr), 564);
	EXPECT_EQ(std::memcmp(&od, &oo, sizeof oo), 0);
}

// A second nested element replaces the first without a map; with one it
// is skipped.
TEST(IdlOptics, SecondNestedElement)
{
	Bytes first = elem(39, elem(1, elem(1, le(0x1234, 2))));
	Bytes second = elem(39, elem(2, elem(2, le(0x5678, 2))));
	Bytes in = cat({first, second});
	for (bool with_map : {false, true}) {
		if_pfe_sonet_options o = {};
		if_pfe_sonet_options_map m = {};
		ASSERT_EQ(tlv_decode_if_pfe_sonet_options_0(&o, with_map ? &m : nullptr, in.data(),
		              uint32_t(in.size()), nullptr, nullptr),
		    int32_t(in.size()));
		const if_pfe_sonet_trig &t = o.so_t39;
		EXPECT_EQ(t.st_t1.pt_t1, with_map ? 0x1234 : 0);
		EXPECT_EQ(t.st_t2.pt_t2, with_map ? 0 : 0x5678);
		if (with_map) {
			EXPECT_EQ(m.bits1, 1u << 6);
			EXPECT_EQ(m.so_t39_map.bits0, 1u);
			EXPECT_EQ(m.so_t39_map.bits1, 0u);
		}
	}

	// Only tag 1's bit: one empty element.
	if_pfe_sonet_trig st = {};
	if_pfe_sonet_trig_map sm = {};
	sm.bits0 = 1;
	EXPECT_EQ(tlv(tlv_encode_if_pfe_sonet_trig_0, &st, &sm), elem(1, {}));

	// A nested value must be consumed exactly.
	if_pfe_otn_options oo = {};
	in = elem(9, cat({elem(1, {}), Bytes{1, 2, 3, 4}}));
	EXPECT_EQ(tlv_decode_if_pfe_otn_options_0(&oo, nullptr, in.data(), uint32_t(in.size()), nullptr, nullptr), -1);
}

// ---------------------------------------------------------------- PPP facts

TEST(IdlOptics, UpppListSkipsNullEntries)
{
	uppp_config_info a = {}, c = {};
	a.disc = 3;
	c.disc = 17;
	uppp_config_info *items[] = {&a, nullptr, &c};
	if_uppp_tlv t = {};
	t.ut_items.items = items;
	t.ut_items.count = 3;
	Bytes b = tlv(tlv_encode_if_uppp_tlv_0, &t, (const if_uppp_tlv_map *)nullptr);
	EXPECT_EQ(elem_numbers(b), (std::vector<uint32_t>{1, 2, 2}));
	idl_test_heap heap;
	if_uppp_tlv d;
	if_uppp_tlv_map m = {};
	ASSERT_EQ(tlv_decode_if_uppp_tlv_0(&d, &m, b.data(), uint32_t(b.size()), idl_test_alloc, &heap),
	    int32_t(b.size()));
	ASSERT_EQ(d.ut_items.count, 2u);
	EXPECT_EQ(d.ut_items.items[0]->disc, 3u);
	EXPECT_EQ(d.ut_items.items[1]->disc, 17u);
	tlv_release_if_uppp_tlv_0(&d, &m, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);

	// An empty item holds the marker discriminator; a short one is refused.
	Bytes in = elem(2, {});
	ASSERT_EQ(tlv_decode_if_uppp_tlv_0(&d, nullptr, in.data(), uint32_t(in.size()), idl_test_alloc, &heap),
	    int32_t(in.size()));
	ASSERT_EQ(d.ut_items.count, 1u);
	EXPECT_EQ(d.ut_items.items[0]->disc, 0xffffffffu);
	tlv_release_if_uppp_tlv_0(&d, nullptr, idl_test_free, &heap);
	for (uint32_t n = 1; n <= 11; n++) {
		in = elem(2, Bytes(n, 0));
		EXPECT_EQ(tlv_decode_if_uppp_tlv_0(&d, nullptr, in.data(), uint32_t(in.size()), idl_test_alloc, &heap), -1)
		    << n;
		tlv_release_if_uppp_tlv_0(&d, nullptr, idl_test_free, &heap);
	}
	EXPECT_EQ(heap.outstanding(), 0u);
}

// Which discriminators carry which arm; the unarmed ones are a bare header.
TEST(IdlOptics, UpppDiscriminators)
{
	struct Case {
		uint32_t disc;
		uint32_t image; // arm image of a cleared record
	} cases[] = {{0, 0}, {7, 0}, {18, 0}, {6, 4}, {8, 12}, {9, 12}, {10, 12}, {11, 12},
	    {12, 12}, {14, 8}, {15, 8}, {2, 4}, {16, 16}, {17, 28}};
	for (const Case &c : cases) {
		uppp_config_info u = {};
		u.disc = c.disc;
		Bytes b = idr(idr_encode_uppp_config_info_0, &u);
		ASSERT_EQ(b.size(), 12u + c.image) << c.disc;
		EXPECT_EQ(get32(&b[4]), c.image) << c.disc;
		uppp_config_info d;
		idl_test_heap heap;
		ASSERT_EQ(idr_decode_uppp_config_info_0(&d, b.data(), uint32_t(b.size()), idl_test_alloc, &heap),
		    int32_t(b.size()));
		EXPECT_EQ(d.disc, c.disc);
		idr_release_uppp_config_info_0(&d, idl_test_free, &heap);
		Bytes t = tlv(tlv_encode_uppp_config_info_0, &u, (const uppp_config_info_map *)nullptr);
		if (c.image == 0) {
			EXPECT_EQ(t, uhdr(c.disc, 0));
		}
	}
}

TEST(IdlOptics, LcpStateImage)
{
	Bytes s = {1, 2, 3, 4, 5};
	uppp_lcp_state l = {};
	l.lcp_val1 = 9;
	l.lcp_data = str(s);
	Bytes b = idr(idr_encode_uppp_lcp_state_0, &l);
	ASSERT_EQ(b.size(), 20u);
	EXPECT_EQ(b[0], 9);
	EXPECT_EQ(get32(&b[8]), 5u);
	EXPECT_EQ(Bytes(b.begin() + 12, b.begin() + 17), s);
	EXPECT_EQ(Bytes(b.begin() + 17, b.end()), Bytes(3, 0));
	idl_test_heap heap;
	uppp_lcp_state d;
	for (uint32_t n = 0; n < 20; n++) {
		EXPECT_EQ(idr_decode_uppp_lcp_state_0(&d, b.data(), n, idl_test_alloc, &heap), -1) << n;
		idr_release_uppp_lcp_state_0(&d, idl_test_free, &heap);
	}
	// Nothing is allocated for bytes that are not there.
	EXPECT_EQ(heap.allocs, 0u);
	ASSERT_EQ(idr_decode_uppp_lcp_state_0(&d, b.data(), 20, idl_test_alloc, &heap), 20);
	EXPECT_EQ(Bytes(d.lcp_data.data, d.lcp_data.data + d.lcp_data.len), s);
	idr_release_uppp_lcp_state_0(&d, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);
}

// A count from the image is bounded by what remains before anything is
// allocated: every item takes at least its 12-byte header.
TEST(IdlOptics, ItemCountsBoundedBeforeAllocating)
{
	for (uint32_t count : {2u, 0x40000000u, 0xffffffffu}) {
		Bytes b = {0, 0, 0, 0};
		put32(b, count);
		Bytes item = uhdr(0, 0);
		b.insert(b.end(), item.begin(), item.end());
		idl_test_heap heap;
		if_uppp_tlv t;
		EXPECT_EQ(idr_decode_if_uppp_tlv_0(&t, b.data(), uint32_t(b.size()), idl_test_alloc, &heap), -1);
		EXPECT_EQ(heap.allocs, 0u) << count;
		idr_release_if_uppp_tlv_0(&t, idl_test_free, &heap);
		if_ppp_options p;
		EXPECT_EQ(idr_decode_if_ppp_options_0(&p, b.data(), uint32_t(b.size()), idl_test_alloc, &heap), -1);
		EXPECT_EQ(heap.allocs, 0u) << count;
		idr_release_if_ppp_options_0(&p, idl_test_free, &heap);
	}
	// A byte string longer than the image allocates nothing.
	Bytes b = {0, 0, 0, 0};
	put32(b, 0xfffffff0u);
	b.resize(16);
	idl_test_heap heap;
	uppp_dynamic_profile_msg dp;
	EXPECT_EQ(idr_decode_uppp_dynamic_profile_msg_0(&dp, b.data() + 4, 12, idl_test_alloc, &heap), -1);
	idr_release_uppp_dynamic_profile_msg_0(&dp, idl_test_free, &heap);
	EXPECT_EQ(heap.allocs, 0u);
}

// ---------------------------------------------------------------- PPP options

TEST(IdlOptics, PppOptionList)
{
	ppp_options_info it[4] = {};
	it[0].disc = 1;
	it[1].disc = 2;
	it[2].disc = 3;
	it[3].disc = 5;
	ppp_options_info *items[] = {&it[0], &it[1], &it[2], &it[3]};
	if_ppp_options o = {};
	o.po_items.items = items;
	o.po_items.count = 4;
	Bytes t = tlv(tlv_encode_if_ppp_options_0, &o, (const if_ppp_options_map *)nullptr);
	// tag 1, then four items
	std::vector<uint32_t> lens;
	for (uint32_t off = 0; off < t.size();) {
		uint32_t len = get32(&t[off + 4]);
		if (get32(&t[off]) == 2)
			lens.push_back(len);
		off += 8 + ((len + 3) & ~3u);
	}
	EXPECT_EQ(lens, (std::vector<uint32_t>{36, 24, 24, 60}));
	EXPECT_EQ(idr(idr_encode_if_ppp_options_0, &o).size(), 84u);

	idl_test_heap heap;
	if_ppp_options d;
	if_ppp_options_map m = {};
	ASSERT_EQ(tlv_decode_if_ppp_options_0(&d, &m, t.data(), uint32_t(t.size()), idl_test_alloc, &heap),
	    int32_t(t.size()));
	ASSERT_EQ(d.po_items.count, 4u);
	EXPECT_EQ(d.po_items.items[3]->disc, 5u);
	tlv_release_if_ppp_options_0(&d, &m, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);

	for (uint32_t disc : {0u, 7u}) {
		ppp_options_info u = {};
		u.disc = disc;
		EXPECT_EQ(idr(idr_encode_ppp_options_info_0, &u), uhdr(disc, 0));
		EXPECT_EQ(tlv(tlv_encode_ppp_options_info_0, &u, (const ppp_options_info_map *)nullptr), uhdr(disc, 0));
	}
}

// The PPP records' refusals: short scalars, an arm that leaves bytes over,
// a second PAP string, short images; storage taken before a refusal is
// left for the release.
TEST(IdlOptics, PppRefusalsAndRepeats)
{
	struct Case {
		const char *name, *what;
		Bytes in;
		int32_t want;   // 0: the whole input
	} cases[] = {
	    {"uppp_no_term_req", "empty u8", elem(1, {}), -1},
	    {"uppp_fast_route_add", "empty u8", elem(1, {}), -1},
	    {"uppp_restart_timers", "one-byte u16", elem(2, {1}), -1},
	    {"uppp_common_options", "three-byte u32", elem(3, {1, 2, 3}), -1},
	    {"uppp_common_options", "empty u8", elem(1, {}), -1},
	    {"if_ppp_chap_options_msg", "empty tag 5", elem(5, {}), -1},
	    {"if_ppp_options", "empty u8", elem(1, {}), -1},
	    {"uppp_dynamic_profile_msg", "empty string", elem(1, {}), 0},
	    {"if_ppp_pap_options_msg", "empty strings", cat({elem(1, {}), elem(5, {})}), 0},
	    {"ppp_options_info", "arm leaves bytes over", cat({uhdr(2, 16), elem(1, {5}), le(0, 4)}), -1},
	    {"ppp_options_info", "arm exact", cat({uhdr(2, 12), elem(1, {5})}), 0},
	    {"if_ppp_options", "item leaves bytes over", elem(2, cat({uhdr(1, 0), le(0, 4)})), -1},
	};
	for (const Case &c : cases) {
		const idl_test_type *t = idl_test_find(c.name);
		ASSERT_NE(t, nullptr) << c.name;
		for (bool with_map : {false, true}) {
			std::vector<uint8_t> obj(t->size), map(t->map_size);
			idl_test_heap heap;
			EXPECT_EQ(t->tlv_decode(obj.data(), with_map ? map.data() : nullptr, c.in.data(),
			              uint32_t(c.in.size()), idl_test_alloc, &heap),
			    c.want == 0 ? int32_t(c.in.size()) : c.want)
			    << c.name << ": " << c.what << " map " << with_map;
			if (c.want == 0) {
				EXPECT_EQ(heap.allocs, 0u) << c.name << ": " << c.what << " allocates nothing";
			}
			t->tlv_release(obj.data(), with_map ? map.data() : nullptr, idl_test_free, &heap);
			EXPECT_EQ(heap.outstanding(), 0u) << c.name << ": " << c.what;
		}
	}

	// A second tag-1 string: refused after a stored one and taking the
	// place of an empty one without a map; skipped with a map.
	struct Repeat {
		Bytes first;
		bool with_map;
		int32_t want;
		Bytes kept;
	} repeats[] = {
	    {{1, 2}, false, -1, {}},
	    {{}, false, 0, {7, 8, 9}},
	    {{1, 2}, true, 0, {1, 2}},
	};
	for (const Repeat &r : repeats) {
		Bytes in = cat({elem(1, r.first), elem(2, {4}), elem(1, {7, 8, 9})});
		if_ppp_pap_options_msg d;
		if_ppp_pap_options_msg_map m = {};
		idl_test_heap heap;
		int32_t got = tlv_decode_if_ppp_pap_options_msg_0(&d, r.with_map ? &m : nullptr, in.data(),
		    uint32_t(in.size()), idl_test_alloc, &heap);
		EXPECT_EQ(got, r.want == 0 ? int32_t(in.size()) : -1) << r.first.size() << " " << r.with_map;
		if (r.want == 0) {
			EXPECT_EQ(Bytes(d.pap_str1.data, d.pap_str1.data + d.pap_str1.len), r.kept) << r.with_map;
		}
		tlv_release_if_ppp_pap_options_msg_0(&d, r.with_map ? &m : nullptr, idl_test_free, &heap);
		EXPECT_EQ(heap.outstanding(), 0u);
	}

	// One-byte records need their padded four bytes.
	uppp_no_term_req nt;
	Bytes four = {9, 0, 0, 0};
	for (uint32_t n = 1; n < 4; n++) {
		EXPECT_EQ(idr_decode_uppp_no_term_req_0(&nt, four.data(), n, nullptr, nullptr), -1) << n;
	}
	EXPECT_EQ(idr_decode_uppp_no_term_req_0(&nt, four.data(), 4, nullptr, nullptr), 4);
	// An image that stops inside the string's data or its padding is
	// refused; the length is checked before anything is allocated.
	idl_test_heap heap;
	for (Bytes cut : {cat({le(5, 4), {1, 2, 3}}), cat({le(5, 4), {1, 2, 3, 4, 5}})}) {
		uppp_dynamic_profile_msg dp;
		EXPECT_EQ(idr_decode_uppp_dynamic_profile_msg_0(&dp, cut.data(), uint32_t(cut.size()), idl_test_alloc,
		              &heap),
		    -1)
		    << cut.size();
		idr_release_uppp_dynamic_profile_msg_0(&dp, idl_test_free, &heap);
		EXPECT_EQ(heap.outstanding(), 0u);
	}

	// A null entry of the list is left out of the TLV form.
	ppp_options_info a = {}, c = {};
	a.disc = 1;
	c.disc = 5;
	ppp_options_info *items[] = {&a, nullptr, &c};
	if_ppp_options o = {};
	o.po_items.items = items;
	o.po_items.count = 3;
	Bytes t = tlv(tlv_encode_if_ppp_options_0, &o, (const if_ppp_options_map *)nullptr);
	if_ppp_options d;
	ASSERT_EQ(tlv_decode_if_ppp_options_0(&d, nullptr, t.data(), uint32_t(t.size()), idl_test_alloc, &heap),
	    int32_t(t.size()));
	ASSERT_EQ(d.po_items.count, 2u);
	EXPECT_EQ(d.po_items.items[1]->disc, 5u);
	tlv_release_if_ppp_options_0(&d, nullptr, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);
}

TEST(IdlOptics, PapAndChapImages)
{
	Bytes s1 = {1, 2, 3, 4, 5}, s2 = {6, 7, 8}, s3 = {9, 10, 11, 12}, s5 = {13, 14};
	if_ppp_pap_options_msg p = {};
	p.pap_str1 = str(s1);
	p.pap_str2 = str(s2);
	p.pap_str3 = str(s3);
	p.pap_val4 = 0x77;
	p.pap_str5 = str(s5);
	Bytes b = idr(idr_encode_if_ppp_pap_options_msg_0, &p);
	Bytes want = cat({le(5, 4), s1, Bytes(3, 0), le(3, 4), s2, Bytes(1, 0), le(4, 4), s3, {0x77},
	    Bytes(3, 0), le(2, 4), s5, Bytes(2, 0)});
	EXPECT_EQ(b, want);
	ASSERT_EQ(b.size(), 40u);
	idl_test_heap heap;
	if_ppp_pap_options_msg pd;
	ASSERT_EQ(idr_decode_if_ppp_pap_options_msg_0(&pd, b.data(), 40, idl_test_alloc, &heap), 40);
	EXPECT_EQ(pd.pap_val4, 0x77);
	EXPECT_EQ(Bytes(pd.pap_str5.data, pd.pap_str5.data + pd.pap_str5.len), s5);
	idr_release_if_ppp_pap_options_msg_0(&pd, idl_test_free, &heap);

	if_ppp_chap_options_msg c = {};
	c.chap_str1 = str(s1);
	c.chap_str2 = str(s2);
	c.chap_val3 = 0x33;
	c.chap_val5 = 0x55;
	c.chap_str4 = str(s5);
	b = idr(idr_encode_if_ppp_chap_options_msg_0, &c);
	want = cat({le(5, 4), s1, Bytes(3, 0), le(3, 4), s2, {0x33, 0x55}, Bytes(3, 0), le(2, 4), s5, Bytes(2, 0)});
	EXPECT_EQ(b, want);
	ASSERT_EQ(b.size(), 32u);
	EXPECT_EQ(elem_numbers(tlv(tlv_encode_if_ppp_chap_options_msg_0, &c,
	              (const if_ppp_chap_options_msg_map *)nullptr)),
	    (std::vector<uint32_t>{1, 2, 3, 5, 4}));
	if_ppp_chap_options_msg_map m = {};
	m.bits0 = 1u << 3;
	EXPECT_EQ(tlv(tlv_encode_if_ppp_chap_options_msg_0, &c, &m), elem(5, {0x55}));
	m.bits0 = 1u << 4;
	EXPECT_EQ(tlv(tlv_encode_if_ppp_chap_options_msg_0, &c, &m), elem(4, s5));

	// Tag 5 lands at offset 17 and bit 3.
	Bytes in = elem(5, {0x66});
	if_ppp_chap_options_msg cd;
	m = {};
	ASSERT_EQ(tlv_decode_if_ppp_chap_options_msg_0(&cd, &m, in.data(), uint32_t(in.size()), idl_test_alloc, &heap),
	    int32_t(in.size()));
	EXPECT_EQ(((const uint8_t *)&cd)[17], 0x66);
	EXPECT_EQ(m.bits0, 1u << 3);
	tlv_release_if_ppp_chap_options_msg_0(&cd, &m, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);
}

// ---------------------------------------------------------------- value lengths and skips

// The tag-19 enumeration accepts any length: 1, 2, 4 and 8 bytes read
// zero-extended (8 keeps the low word), others read as 0.
TEST(IdlOptics, EnumerationLengths)
{
	struct Case {
		Bytes val;
		uint32_t want;
	} cases[] = {
	    {{}, 0},
	    {{0x85}, 0x85},
	    {{0x01, 0x82}, 0x8201},
	    {{1, 2, 3}, 0},
	    {{1, 2, 3, 0x84}, 0x84030201},
	    {{1, 2, 3, 4, 5}, 0},
	    {{1, 2, 3, 4, 5, 6, 7, 8}, 0x04030201},
	};
	for (const Case &c : cases) {
		Bytes in = elem(19, c.val);
		if_pfe_ds1_options d;
		if_pfe_ds1_options_map m;
		ASSERT_EQ(tlv_decode_if_pfe_ds1_options_0(&d, &m, in.data(), uint32_t(in.size()), nullptr, nullptr),
		    int32_t(in.size()))
		    << c.val.size();
		EXPECT_EQ(get32((const uint8_t *)&d + 20), c.want) << c.val.size();
		EXPECT_EQ(m.bits0, 1u << 19) << c.val.size();
	}
}

// The IMA group's byte array takes what the element holds, at most 60
// bytes; without a map a later short element overwrites only its bytes.
TEST(IdlOptics, ImaGroupShortArray)
{
	Bytes full(60);
	for (uint32_t i = 0; i < 60; i++)
		full[i] = uint8_t(0x40 + i);
	Bytes big = full;
	big.resize(64, 0xEE);
	struct Case {
		Bytes in;
		Bytes want; // record bytes 9-68
	} cases[] = {
	    {elem(10, {1, 2, 3}), cat({{1, 2, 3}, Bytes(57, 0)})},
	    {elem(10, {}), Bytes(60, 0)},
	    {elem(10, big), full},
	    {cat({elem(10, full), elem(10, {1, 2, 3})}), cat({{1, 2, 3}, Bytes(full.begin() + 3, full.end())})},
	};
	for (const Case &c : cases) {
		if_pfe_ima_group_options g;
		ASSERT_EQ(tlv_decode_if_pfe_ima_group_options_0(&g, nullptr, c.in.data(), uint32_t(c.in.size()), nullptr,
		              nullptr),
		    int32_t(c.in.size()));
		const uint8_t *raw = (const uint8_t *)&g;
		EXPECT_EQ(Bytes(raw + 9, raw + 69), c.want) << c.in.size();
	}
}

// A repeated PAP string: with a map the second is skipped; without one it
// replaces an empty first string and is refused over an allocated one.
TEST(IdlOptics, PapRepeatedString)
{
	struct Case {
		Bytes first;
		bool with_map;
		int32_t result; // -1, or the input length
		Bytes want;
	} cases[] = {
	    {{1, 2, 3}, true, 0, {1, 2, 3}},
	    {{}, true, 0, {}},
	    {{1, 2, 3}, false, -1, {}},
	    {{}, false, 0, {7, 8}},
	};
	for (const Case &c : cases) {
		Bytes in = cat({elem(1, c.first), elem(1, {7, 8})});
		idl_test_heap heap;
		if_ppp_pap_options_msg p;
		if_ppp_pap_options_msg_map m;
		int32_t want = c.result == -1 ? -1 : int32_t(in.size());
		ASSERT_EQ(tlv_decode_if_ppp_pap_options_msg_0(&p, c.with_map ? &m : nullptr, in.data(),
		              uint32_t(in.size()), idl_test_alloc, &heap),
		    want)
		    << c.first.size() << c.with_map;
		if (want != -1) {
			EXPECT_EQ(Bytes(p.pap_str1.data, p.pap_str1.data + p.pap_str1.len), c.want);
		}
		tlv_release_if_ppp_pap_options_msg_0(&p, c.with_map ? &m : nullptr, idl_test_free, &heap);
		EXPECT_EQ(heap.outstanding(), 0u);
	}
}

// Elements whose tag names no member are skipped and the ones after them
// decoded: tag 0 and the first tag past the last member.
TEST(IdlOptics, UnnamedTagsSkipped)
{
	struct Case {
		const char *name;
		uint32_t past;   // first tag past the last member
		uint32_t tag;    // a u8 member decoded after the skipped elements
		uint32_t offset; // its record offset
	} cases[] = {
	    {"if_pfe_sonet_options", 66, 1, 0},
	    {"if_pfe_otn_options", 29, 1, 0},
	    {"if_pfe_otn_options", 0, 10, offsetof(if_pfe_otn_options, oo_t10)},
	    {"if_pfe_pos_options", 12, 11, offsetof(if_pfe_pos_options, pos_t11)},
	};
	for (const Case &c : cases) {
		const idl_test_type *t = idl_test_find(c.name);
		ASSERT_NE(t, nullptr) << c.name;
		Bytes in = cat({elem(0, {9, 9, 9, 9}), elem(c.past, le(0x01020304, 4)), elem(c.tag, {0x5a})});
		std::vector<uint8_t> obj(t->size), zero(t->size), map(t->map_size);
		ASSERT_EQ(t->tlv_decode(obj.data(), map.data(), in.data(), uint32_t(in.size()), nullptr, nullptr),
		    int32_t(in.size()))
		    << c.name;
		EXPECT_EQ(obj[c.offset], 0x5a) << c.name;
		obj[c.offset] = 0;
		EXPECT_EQ(obj, zero) << c.name;
	}
}

// The optics record's words take four bytes: a shorter value is refused,
// a longer one gives its first four; its image's hole after the byte
// member is zero whatever the record holds there.
TEST(IdlOptics, OpticsWordsNeedFourBytes)
{
	struct Case {
		uint32_t tag;
		size_t offset;
	} words[] = {
	    {1, offsetof(if_pfe_optics_options, opt_t1)},
	    {5, offsetof(if_pfe_optics_options, opt_t5)},
	    {6, offsetof(if_pfe_optics_options, opt_t6)},
	};
	for (const Case &c : words) {
		for (uint32_t len = 1; len <= 8; len++) {
			Bytes val = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
			val.resize(len);
			Bytes in = elem(c.tag, val);
			if_pfe_optics_options o;
			int32_t r = tlv_decode_if_pfe_optics_options_0(&o, nullptr, in.data(), uint32_t(in.size()),
			    nullptr, nullptr);
			if (len < 4) {
				EXPECT_EQ(r, -1) << c.tag << " " << len;
				continue;
			}
			ASSERT_EQ(r, int32_t(in.size())) << c.tag << " " << len;
			EXPECT_EQ(get32((const uint8_t *)&o + c.offset), 0x44332211u) << c.tag << " " << len;
		}
	}
	if_pfe_optics_options o;
	std::memset(&o, 0xff, sizeof o);
	Bytes b(24, 0xAA);
	EXPECT_EQ(idr_encode_if_pfe_optics_options_0(&o, b.data(), 24), 20u);
	EXPECT_EQ(Bytes(b.begin() + 8, b.begin() + 12), Bytes({0xff, 0, 0, 0}));
	EXPECT_EQ(get32(&b[12]), 0xffffffffu);
	EXPECT_EQ(b[20], 0xAA);
}

// The POS and clock-synchronisation images are rounded up to four bytes:
// the padding is written only when the buffer holds it, the result is the
// image whatever the buffer, and a decoder needs the padding present but
// not zero.
TEST(IdlOptics, PosAndClockImagesNeedTheirPadding)
{
	if_pfe_pos_options p;
	std::memset(&p, 0x33, sizeof p);
	for (uint32_t n : {11u, 12u}) {
		Bytes b(16, 0xAA);
		EXPECT_EQ(idr_encode_if_pfe_pos_options_0(&p, b.data(), n), 12u) << n;
		EXPECT_EQ(Bytes(b.begin(), b.begin() + 11), Bytes(11, 0x33)) << n;
		EXPECT_EQ(b[11], n == 12 ? 0 : 0xAA) << n;
		EXPECT_EQ(b[12], 0xAA) << n;
	}
	Bytes img(12, 0x33);
	img[11] = 0x99; // padding values are ignored
	if_pfe_pos_options d;
	EXPECT_EQ(idr_decode_if_pfe_pos_options_0(&d, img.data(), 11, nullptr, nullptr), -1);
	EXPECT_EQ(idr_decode_if_pfe_pos_options_0(&d, img.data(), 12, nullptr, nullptr), 12);
	EXPECT_EQ(std::memcmp(&d, &p, sizeof p), 0);

	clksync_info_tlv c = {0x42};
	EXPECT_EQ(idr(idr_encode_clksync_info_tlv_0, &c), Bytes({0x42, 0, 0, 0}));
	Bytes ci = {0x42, 7, 7, 7};
	for (uint32_t len = 0; len <= 4; len++) {
		clksync_info_tlv di;
		EXPECT_EQ(idr_decode_clksync_info_tlv_0(&di, ci.data(), len, nullptr, nullptr), len < 4 ? -1 : 4)
		    << len;
	}
	// A member's element needs a value byte.
	Bytes empty = elem(3, {});
	EXPECT_EQ(tlv_decode_if_pfe_pos_options_0(&d, nullptr, empty.data(), uint32_t(empty.size()), nullptr,
	              nullptr),
	    -1);
}
