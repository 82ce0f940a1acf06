// Ethernet media options and address filters, firewall filter messages,
// shared-uplink options and DDoS protection messages byte for byte; IDR
// counts and lengths that announce more than the image holds; the
// shared-uplink name accessors.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "idl_if_util.h"
#include "idl/idl_gen_test.h"
#include "idl/idl_sul.h"
#include "netrtsock/feature/rtsock_sysmsg.h"

namespace {

using idltest::Bytes;
using idltest::Counter;
using idltest::cat;
using idltest::elem;
using idltest::elem_numbers;
using idltest::get32;
using idltest::idr;
using idltest::le;
using idltest::tlv;

// Offsets written as H + n count from the start of a message image, so a body field at byte 28 is
// read at d[H + 28].
constexpr uint32_t H = 28;   // header image without attachments
constexpr uint32_t HT = 128; // header element without attachments

// Six consecutive octets, so mac(0xa0) is a0 a1 a2 a3 a4 a5. As no two octets of one address are
// equal, a shifted or swapped byte shows in the memcmp checks.
idl_ether_addr mac(uint8_t first)
{
	idl_ether_addr a;
	for (int i = 0; i < 6; i++)
		a.octet[i] = uint8_t(first + i);
	return a;
}

} // namespace

// ---------------------------------------------------------------- sizes

TEST(IdlMedia, ConstantsAreTheObjectAndMapSizes)
{
// Builds one table row from a type name: #T gives the text for failure messages, and ## pastes T
// into the three generated constant names. Only s and m are written by hand, so a misspelt type
// fails to compile.
#define C(T, s, m) {#T, tlv_rtti_sizeof_##T##_0, tlv_rtti_sizeof_map_##T##_0, idr_rtti_sizeof_##T##_0, s, m}
	struct Case {
		const char *name;
		uint32_t size, map, idr, want_size, want_map;
	} cases[] = {
		C(if_pfe_ge_options, 80, 12), C(ge_agg_parent_info, 60, 4), C(ether_filter, 10, 8),
		C(ge_eafilter, 12, 8), C(ge_safilter, 8, 8), C(if_pfe_fc_options, 4, 4),
		C(if_pfe_pm_inst_info, 65, 4), C(dfw_msg, 68, 16), C(dfw_bind, 8, 4), C(dfw_apply_info, 8, 8),
		C(ea_filter, 12, 8), C(sa_filter, 8, 8), C(if_pfe_sul_info, 4, 4), C(if_pfe_sul_params, 20, 4),
		C(if_pfe_sul_tunnel_token, 20, 20), C(if_pfe_sul_ifl_servno, 4, 4), C(if_sul_ifl_status, 4, 4),
		C(if_sul_ifl_vc_status, 2, 4), C(if_ut_ifl_token_status, 2, 4), C(sul_ether_filter, 7, 8),
		C(sul_remote_ether_filter, 20, 12), C(sul_rsd_remote_ea_filter, 8, 8),
		C(sul_remote_ea_filter, 20, 16), C(ddos_msg, 124, 84), C(ddos_global_ctrl, 4, 4),
		C(ddos_global_states, 20, 4), C(ddos_stats_req, 8, 4), C(ddos_item_ids, 4, 4),
		C(ddos_group_params, 96, 4), C(ddos_protocol_stats, 64, 4), C(ddos_protocol_params, 128, 8),
		C(ddos_protocol_fpc_params, 20, 4), C(ddos_protocol_pstates, 28, 4),
		C(ddos_protocol_fpcstates, 16, 4),
	};
#undef C
	for (const Case &c : cases) {
		EXPECT_EQ(c.size, c.want_size) << c.name;
		EXPECT_EQ(c.map, c.want_map) << c.name;
		// The IDR constant follows the record, not the encoded image. ether_filter has 10 here,
		// yet its image takes 12 bytes, so this constant is no guide to a buffer size.
		EXPECT_EQ(c.idr, c.want_size) << c.name; // the record size again
	}
	EXPECT_STREQ(M_DDOS->ks_shortdesc, "ddos");
	// The token's one-word records are coded in place.
	EXPECT_EQ(idl_test_find("sul_token_word"), nullptr);
}

// A cleared record with a null map: every scalar element, empty packed
// lists, no element for an empty sequence.
TEST(IdlMedia, ZeroRecordsTakeTheRuledSizes)
{
	// The TLV sizes add up from an 8-byte element header plus the value rounded up to 4.
	// sul_ether_filter: 12 for its one-byte value, and 24 for the address (8 for the outer header,
	// 8 for the inner, 6 octets rounded to 8), together 36. ge_safilter holds nothing but a
	// sequence, so its TLV form is 0 bytes, while its image still carries a 4-byte count.
	struct Case {
		const char *name;
		uint32_t tlv, idr;
	} cases[] = {
		{"if_pfe_ge_options", 456, 80},
		{"ge_agg_parent_info", 68, 60},
		{"if_pfe_pm_inst_info", 84, 68},
		{"if_pfe_fc_options", 24, 4},
		{"ge_safilter", 0, 4},
		{"dfw_msg", HT + 84, H + 32},
		{"dfw_apply_info", 0, 4},
		{"if_pfe_sul_params", 28, 12},
		{"if_pfe_sul_tunnel_token", 88, 20},
		{"if_sul_ifl_vc_status", 12, 4},
		{"sul_ether_filter", 36, 12},
		{"sul_remote_ether_filter", 56, 16},
		{"sul_remote_ea_filter", 24, 12},
		{"ddos_msg", HT + 216, H + 64},
		{"ddos_item_ids", 24, 4},
		{"ddos_global_ctrl", 12, 4},
		{"ddos_stats_req", 60, 8},
		{"ddos_protocol_fpc_params", 84, 20},
		{"ddos_protocol_pstates", 108, 28},
		{"ddos_protocol_fpcstates", 60, 16},
		{"ddos_protocol_stats", 184, 64},
		{"ddos_group_params", 148, 96},
		{"ddos_global_states", 56, 16},
		{"ddos_protocol_params", 200, 124},
	};
	for (const Case &c : cases) {
		const idl_test_type *t = idl_test_find(c.name);
		ASSERT_NE(t, nullptr) << c.name;
		// Zero-filled storage of the record's size stands in for a cleared record of whatever type
		// the row names.
		std::vector<uint8_t> z(t->size);
		// With a null buffer and length 0 the encoders write nothing and return the size they
		// would need. OverlongCountsAllocateNothing relies on the same call to size its image.
		EXPECT_EQ(t->tlv_encode(z.data(), nullptr, nullptr, 0), c.tlv) << c.name;
		EXPECT_EQ(t->idr_encode(z.data(), nullptr, 0), c.idr) << c.name;
	}
}

// ---------------------------------------------------------------- Ethernet media options

TEST(IdlMedia, MediaOptionElementsOutOfOrderLandInTheirBytesAndBits)
{
	// num is the element's tag, byte its offset in the record, word and bit its place in bits0 or
	// bits1. Presence bits follow the record's order and not the tag: tag 19 lands in byte 12 and
	// takes bit 12, tag 13 comes after it in byte 15 with bit 15.
	struct Case {
		uint32_t num, byte, word, bit;
	} cases[] = {
		{1, 0, 0, 0}, {12, 11, 0, 11}, {19, 12, 0, 12}, {20, 13, 0, 13}, {21, 14, 0, 14},
		{13, 15, 0, 15}, {25, 16, 0, 16}, {15, 18, 0, 18}, {22, 56, 1, 2}, {30, 61, 1, 7},
		{28, 62, 1, 8}, {35, 65, 1, 11}, {34, 76, 1, 14},
	};
	for (const Case &c : cases) {
		Bytes in = elem(c.num, {0x77});
		// Left uninitialised on purpose of the check below: the bytes other than the target must
		// read 0, so the decoder itself has to clear the record before it stores anything.
		if_pfe_ge_options o;
		if_pfe_ge_options_map m = {};
		ASSERT_EQ(tlv_decode_if_pfe_ge_options_0(&o, &m, in.data(), uint32_t(in.size()), nullptr, nullptr),
		    int32_t(in.size()))
			<< c.num;
		const uint8_t *raw = (const uint8_t *)&o;
		for (uint32_t i = 0; i < sizeof(o); i++)
			EXPECT_EQ(raw[i], i == c.byte ? 0x77 : 0) << c.num << " byte " << i;
		// Both words are compared whole, so a stray second bit fails as surely as a missing one.
		EXPECT_EQ(m.bits0, c.word == 0 ? 1u << c.bit : 0u) << c.num;
		EXPECT_EQ(m.bits1, c.word == 1 ? 1u << c.bit : 0u) << c.num;
	}

	// The TPID table and the 16- and 32-bit members, through both forms.
	if_pfe_ge_options g = {};
	// Values mostly repeat the member's number, which makes a swap between neighbours visible in
	// the image.
	g.geo_opt13 = 13;
	g.geo_tpid.etd_tpids[0] = 0x8100;
	g.geo_tpid.etd_tpids[15] = 0x88a8;
	g.geo_opt17 = 0x1717;
	g.geo_opt31 = 0x31313131;
	g.geo_opt34 = 34;
	Bytes t = tlv(tlv_encode_if_pfe_ge_options_0, &g, (const if_pfe_ge_options_map *)nullptr);
	std::vector<uint32_t> order = elem_numbers(t);
	// Elements are written in record order, which is why tags 19, 20, 21 come before 13 and 25
	// before 14. The window starts at index 11, the place of tag 12, and ends with tag 16, the
	// TPID table.
	EXPECT_EQ(std::vector<uint32_t>(order.begin() + 11, order.begin() + 20),
	    (std::vector<uint32_t>{12, 19, 20, 21, 13, 25, 14, 15, 16}));
	EXPECT_EQ(order.back(), 34u);
	Bytes d = idr(idr_encode_if_pfe_ge_options_0, &g);
	ASSERT_EQ(d.size(), 80u);
	EXPECT_EQ(d[15], 13);
	// Byte 19 is a gap: the one-byte member of tag 15 sits at 18, and the 16-bit TPID table starts
	// at 20.
	EXPECT_EQ(d[19], 0);
	EXPECT_EQ(d[20], 0x00);
	// 0x8100 is stored low byte first, so d[20] is 0x00 and d[21] is 0x81.
	EXPECT_EQ(d[21], 0x81);
	EXPECT_EQ(get32(&d[68]), 0x31313131u);
	EXPECT_EQ(d[76], 34);
	if_pfe_ge_options o;
	// The record has no lists or byte strings, so neither direction needs an allocator.
	ASSERT_EQ(idr_decode_if_pfe_ge_options_0(&o, d.data(), 80, nullptr, nullptr), 80);
	// memcmp also covers the gap at byte 19, so a decoder that left old bytes there would fail
	// even with the members right.
	EXPECT_EQ(memcmp(&o, &g, sizeof(o)), 0);
	ASSERT_EQ(tlv_decode_if_pfe_ge_options_0(&o, nullptr, t.data(), uint32_t(t.size()), nullptr, nullptr),
	    int32_t(t.size()));
	EXPECT_EQ(memcmp(&o, &g, sizeof(o)), 0);
}

// Nested fixed arrays take the whole items their element holds: an
// address of 3 bytes sets three, one of 8 sets six; a one-byte TPID value
// copies nothing and is accepted.
TEST(IdlMedia, NestedArraysTakeWholeItems)
{
	// Distinct values from 1 to 8 show which source byte reached which place.
	const Bytes v = {1, 2, 3, 4, 5, 6, 7, 8};
	for (uint32_t len : {3u, 8u}) {
		// Tag 3 is the address within the filter and the inner tag 1 its octet array. With 3 bytes
		// the last three octets stay 0; with 8 the bytes 7 and 8 are dropped, and the decoder
		// still reports the whole input as consumed.
		Bytes in = elem(3, elem(1, Bytes(v.begin(), v.begin() + len)));
		ether_filter f;
		ASSERT_EQ(tlv_decode_ether_filter_0(&f, nullptr, in.data(), uint32_t(in.size()), nullptr, nullptr),
		    int32_t(in.size()));
		for (uint32_t i = 0; i < 6; i++)
			EXPECT_EQ(f.ef_addr.octet[i], i < len ? v[i] : 0) << len << " " << i;
	}
	for (uint32_t len : {1u, 3u}) {
		Bytes in = elem(16, elem(1, Bytes(v.begin(), v.begin() + len)));
		if_pfe_ge_options g;
		if_pfe_ge_options_map m = {};
		ASSERT_EQ(tlv_decode_if_pfe_ge_options_0(&g, &m, in.data(), uint32_t(in.size()), nullptr, nullptr),
		    int32_t(in.size()));
		// An item here is 16 bits wide. One byte makes no whole item, so entry 0 stays 0; three
		// bytes make one, 0x0201 from the bytes 1 and 2, and the third byte is dropped.
		EXPECT_EQ(g.geo_tpid.etd_tpids[0], len == 1 ? 0 : 0x0201) << len;
		EXPECT_EQ(g.geo_tpid.etd_tpids[1], 0) << len;
		// Presence means that the element was seen, not that data was copied: both the outer and
		// the inner bit are set even for the one-byte value.
		EXPECT_EQ(m.bits0, 1u << 19);
		EXPECT_EQ(m.geo_tpid_map.bits0, 1u);
	}
}

// Images are rounded up to 4 bytes, and the decoder demands the padding although it holds no data:
// 10 becomes 12 for ether_filter, 65 becomes 68 for if_pfe_pm_inst_info. One byte less gives -1;
// success returns the number of bytes consumed.
TEST(IdlMedia, RoundedImagesNeedTheirPadding)
{
	struct Case {
		const char *name;
		uint32_t len;
		int32_t want;
	} cases[] = {
		{"ether_filter", 10, -1}, {"ether_filter", 11, -1}, {"ether_filter", 12, 12},
		{"if_pfe_pm_inst_info", 65, -1}, {"if_pfe_pm_inst_info", 67, -1}, {"if_pfe_pm_inst_info", 68, 68},
		{"sul_ether_filter", 11, -1}, {"sul_ether_filter", 12, 12},
		{"if_sul_ifl_vc_status", 3, -1}, {"if_sul_ifl_vc_status", 4, 4},
	};
	for (const Case &c : cases) {
		const idl_test_type *t = idl_test_find(c.name);
		ASSERT_NE(t, nullptr) << c.name;
		// The input vector has exactly c.len bytes, so under a memory checker a read past the
		// announced length would show as well.
		std::vector<uint8_t> img(c.len, 0), obj(t->size);
		EXPECT_EQ(t->idr_decode(obj.data(), img.data(), c.len, nullptr, nullptr), c.want) << c.name << " " << c.len;
	}
}

// Checks the same two-item list as an image, as elements and under both type names, then the plain
// address lists. The encoded forms d and t of the first part are the reference for ea_filter
// further down.
TEST(IdlMedia, AddressFilterListsInBothForms)
{
	ether_filter f[2] = {};
	f[0].ef_val1 = 0x11;
	f[0].ef_val2 = 0x2222;
	f[0].ef_addr = mac(0xa0);
	f[1].ef_val1 = 0x33;
	f[1].ef_val2 = 0x4444;
	f[1].ef_addr = mac(0xb0);
	ge_eafilter ea = {};
	ea.gef_val1 = 1;
	ea.gef_val2 = 2;
	ea.gef_filters = {f, 2};

	Bytes d = idr(idr_encode_ge_eafilter_0, &ea);
	// 32 bytes: a 4-byte head with both values, a 4-byte count, then two items of 12.
	ASSERT_EQ(d.size(), 32u);
	EXPECT_EQ(get32(&d[4]), 2u);
	for (int i = 0; i < 2; i++) {
		// An item in the image is 12 bytes while the record is 10: value at 0, gap at 1, 16-bit
		// value at 2, address at 4 to 9, padding at 10 and 11. Items therefore cannot be copied as
		// one block.
		const uint8_t *p = &d[8 + 12 * i];
		EXPECT_EQ(p[0], f[i].ef_val1);
		EXPECT_EQ(p[1], 0);
		EXPECT_EQ(p[2] | p[3] << 8, f[i].ef_val2);
		EXPECT_EQ(memcmp(p + 4, f[i].ef_addr.octet, 6), 0);
		EXPECT_EQ(p[10] | p[11], 0);
	}

	// TLV: tags 1 and 2, then one element per item; with a map the item
	// maps hold bits 0-2 and the address map's bit 0.
	Bytes t = tlv(tlv_encode_ge_eafilter_0, &ea, (const ge_eafilter_map *)nullptr);
	EXPECT_EQ(elem_numbers(t), (std::vector<uint32_t>{1, 2, 3, 3}));
	{
		// The Counter goes to the allocator and to the release function as the same opaque
		// argument, which lets it pair each block with its release.
		Counter c;
		ge_eafilter o;
		ge_eafilter_map m = {};
		ASSERT_EQ(tlv_decode_ge_eafilter_0(&o, &m, t.data(), uint32_t(t.size()), Counter::alloc, &c),
		    int32_t(t.size()));
		ASSERT_EQ(o.gef_filters.count, 2u);
		EXPECT_EQ(memcmp(o.gef_filters.items, f, sizeof(f)), 0);
		EXPECT_EQ(m.bits0, 7u);
		for (int i = 0; i < 2; i++) {
			EXPECT_EQ(m.gef_filters_items[i].bits0, 7u);
			EXPECT_EQ(m.gef_filters_items[i].ef_addr_map.bits0, 1u);
		}
		EXPECT_EQ(c.live.size(), 2u); // the items and their maps
		// The release call takes the map too, since the item maps were allocated along with the
		// items; without it one of the two live blocks would stay behind.
		tlv_release_ge_eafilter_0(&o, &m, Counter::release, &c);
		EXPECT_TRUE(c.balanced());
	}

	// The same layout under the firewall's name.
	ea_filter fw = {};
	fw.eaf_val1 = 1;
	fw.eaf_val2 = 2;
	fw.eaf_filters = {f, 2};
	// Equal values must give the identical bytes as ge_eafilter did, so a change to one of the two
	// types that misses the other fails here.
	EXPECT_EQ(idr(idr_encode_ea_filter_0, &fw), d);
	EXPECT_EQ(tlv(tlv_encode_ea_filter_0, &fw, (const ea_filter_map *)nullptr), t);

	idl_ether_addr a[3] = {mac(1), mac(7), mac(13)};
	ge_safilter sa = {};
	// The list announces 2 of the 3 addresses, so the size shows that the encoder goes by the
	// count: 4 + 2 * 8 = 20. The second address starts at 4 + 8 = 12.
	sa.gsf_addrs = {a, 2};
	Bytes sd = idr(idr_encode_ge_safilter_0, &sa);
	ASSERT_EQ(sd.size(), 20u);
	EXPECT_EQ(get32(&sd[0]), 2u);
	EXPECT_EQ(memcmp(&sd[12], a[1].octet, 6), 0);
	EXPECT_EQ(sd[18] | sd[19], 0);

	sa_filter sf = {};
	sf.saf_addrs = {a, 3};
	Bytes st = tlv(tlv_encode_sa_filter_0, &sf, (const sa_filter_map *)nullptr);
	// Each address costs 24 bytes: two nested 8-byte headers and 6 octets rounded to 8. In the
	// image it costs 8, hence 4 + 3 * 8 = 28 below.
	EXPECT_EQ(st.size(), 72u);
	EXPECT_EQ(elem_numbers(st), (std::vector<uint32_t>{1, 1, 1}));
	EXPECT_EQ(idr(idr_encode_sa_filter_0, &sf).size(), 28u);
	Counter c;
	sa_filter o;
	sa_filter_map m = {};
	ASSERT_EQ(tlv_decode_sa_filter_0(&o, &m, st.data(), uint32_t(st.size()), Counter::alloc, &c), 72);
	ASSERT_EQ(o.saf_addrs.count, 3u);
	EXPECT_EQ(memcmp(o.saf_addrs.items, a, sizeof(a)), 0);
	tlv_release_sa_filter_0(&o, &m, Counter::release, &c);
	EXPECT_TRUE(c.balanced());
}

// ---------------------------------------------------------------- firewall filters

TEST(IdlMedia, FilterMessageChunkAndFlexibleWord)
{
	// Five bytes is a length that needs padding: the image holds the length at H + 28, the data
	// from H + 32 to H + 36 and three zero bytes, which makes H + 40.
	uint8_t chunk[5] = {1, 2, 3, 4, 5};
	dfw_msg m = {};
	m.dfwm_hdr.rtm_type = 14;
	m.dfwm_af = 2;
	m.dfwm_total_len = 400;
	m.dfwm_offset = 344;
	m.dfwm_index = 9;
	m.dfwm_data = {chunk, 5};
	Bytes d = idr(idr_encode_dfw_msg_0, &m);
	ASSERT_EQ(d.size(), H + 40);
	EXPECT_EQ(get32(&d[H + 28]), 5u);
	EXPECT_EQ(memcmp(&d[H + 32], chunk, 5), 0);
	EXPECT_EQ(d[H + 37] | d[H + 38] | d[H + 39], 0);
	{
		Counter c;
		dfw_msg o;
		// H + 37 bytes hold the whole chunk but not its padding, and that is enough to refuse it.
		EXPECT_EQ(idr_decode_dfw_msg_0(&o, d.data(), H + 37, Counter::alloc, &c), -1);
		EXPECT_EQ(c.allocs, 0u); // the chunk is checked before it is allocated
		// A record must be fit for release even after a failed decode, though o was never
		// initialised by the caller. The same o is then decoded again.
		idr_release_dfw_msg_0(&o, Counter::release, &c);
		ASSERT_EQ(idr_decode_dfw_msg_0(&o, d.data(), H + 40, Counter::alloc, &c), int32_t(H + 40));
		EXPECT_EQ(o.dfwm_total_len, 400u);
		EXPECT_EQ(o.dfwm_offset, 344u);
		ASSERT_EQ(o.dfwm_data.len, 5u);
		EXPECT_EQ(memcmp(o.dfwm_data.data, chunk, 5), 0);
		idr_release_dfw_msg_0(&o, Counter::release, &c);
		EXPECT_TRUE(c.balanced());
	}

	// Tag 3: 4 bytes zero-extended, 3 bytes stored as 0, both present.
	for (uint32_t len : {3u, 4u}) {
		const Bytes v = {0x11, 0x22, 0x33, 0x44};
		Bytes in = elem(3, Bytes(v.begin(), v.begin() + len));
		dfw_msg o;
		dfw_msg_map map = {};
		ASSERT_EQ(tlv_decode_dfw_msg_0(&o, &map, in.data(), uint32_t(in.size()), nullptr, nullptr), int32_t(in.size()));
		EXPECT_EQ(o.dfwm_gen, len == 4 ? 0x44332211ull : 0ull) << len;
		EXPECT_EQ(map.bits1, 2u) << len;
	}

	// An empty chunk element needs no allocator; an empty tag 2 is refused.
	Bytes empty = elem(8, {});
	dfw_msg o;
	dfw_msg_map map = {};
	// An element without a value is its 8-byte header alone, so 8 is the entire input. The
	// presence bit is set although the data pointer stays null, which keeps \"empty\" apart from
	// \"absent\".
	ASSERT_EQ(tlv_decode_dfw_msg_0(&o, &map, empty.data(), 8, nullptr, nullptr), 8);
	EXPECT_EQ(o.dfwm_data.data, nullptr);
	EXPECT_EQ(map.bits1, 1u << 6);
	Bytes af = elem(2, {});
	EXPECT_EQ(tlv_decode_dfw_msg_0(&o, nullptr, af.data(), 8, nullptr, nullptr), -1);
}

// First the sizes of a two-item list, then what happens when items of one list do not stand
// together in the input.
TEST(IdlMedia, ApplyInfoListAndSecondRun)
{
	dfw_bind b[2] = {{7, 0x01020304}, {9, 0xa0b0c0d0}};
	dfw_apply_info a = {};
	a.dfw_binds = {b, 2};
	Bytes t = tlv(tlv_encode_dfw_apply_info_0, &a, (const dfw_apply_info_map *)nullptr);
	// Each item takes an outer header of 8 and two elements of 12, so 32, and two of them 64.
	ASSERT_EQ(t.size(), 64u);
	Bytes d = idr(idr_encode_dfw_apply_info_0, &a);
	// 4 for the count and 8 per item: a one-byte value, three zero bytes, then the 32-bit value.
	// The second item starts at 12, which puts its 32-bit value at 16.
	ASSERT_EQ(d.size(), 20u);
	EXPECT_EQ(get32(&d[0]), 2u);
	EXPECT_EQ(d[4], 7);
	EXPECT_EQ(d[5] | d[6] | d[7], 0);
	EXPECT_EQ(get32(&d[16]), 0xa0b0c0d0u);

	// A second run after an unknown element: refused without a map,
	// skipped with one.
	Bytes item = elem(1, cat({elem(1, {5}), elem(2, le(6, 4))}));
	Bytes in = cat({item, elem(40, {1}), item});
	Counter c;
	dfw_apply_info o;
	// The release that follows belongs to the refused decode too. Both decodes share one Counter,
	// so the single balance check at the end also catches items left over from the first.
	EXPECT_EQ(tlv_decode_dfw_apply_info_0(&o, nullptr, in.data(), uint32_t(in.size()), Counter::alloc, &c), -1);
	tlv_release_dfw_apply_info_0(&o, nullptr, Counter::release, &c);
	dfw_apply_info_map m = {};
	ASSERT_EQ(tlv_decode_dfw_apply_info_0(&o, &m, in.data(), uint32_t(in.size()), Counter::alloc, &c),
	    int32_t(in.size()));
	// The list keeps the one item of the first run; the second run counts as consumed input but
	// adds nothing.
	ASSERT_EQ(o.dfw_binds.count, 1u);
	EXPECT_EQ(o.dfw_binds.items[0].dfwb_val2, 6u);
	tlv_release_dfw_apply_info_0(&o, &m, Counter::release, &c);
	EXPECT_TRUE(c.balanced());
}

// ---------------------------------------------------------------- shared uplinks

TEST(IdlMedia, RemoteFilterValueListTakesWholeWords)
{
	// want 0 stands for the full input length. A 6-byte value gives one word and drops two bytes.
	// A 3-byte value gives none, allocates nothing and leaves the list free, so in {3, 4} the
	// second element is still taken without a map. After {4, 4} the list is occupied: without a
	// map the second is an error, with one it is passed over.
	struct Case {
		std::vector<uint32_t> lens; // tag-4 elements in order
		bool map;
		int32_t want;
		uint32_t count;
	} cases[] = {
		{{6}, false, 0, 1},
		{{3}, true, 0, 0},
		{{3, 4}, false, 0, 1},
		{{4, 4}, false, -1, 1},
		{{4, 8}, true, 0, 1}, // with a map the second is skipped
	};
	const Bytes v = {1, 0, 0, 0, 2, 0, 0, 0};
	for (const Case &c : cases) {
		Bytes in;
		for (uint32_t len : c.lens)
			in = cat({in, elem(4, Bytes(v.begin(), v.begin() + len))});
		Counter k;
		sul_remote_ether_filter o;
		sul_remote_ether_filter_map m = {};
		int32_t r = tlv_decode_sul_remote_ether_filter_0(&o, c.map ? &m : nullptr, in.data(), uint32_t(in.size()),
		    Counter::alloc, &k);
		EXPECT_EQ(r, c.want ? c.want : int32_t(in.size())) << c.lens.size() << " " << c.lens[0];
		// The count is checked for the refused input as well: the words of the first element stay
		// in the record until the release below.
		EXPECT_EQ(o.sref_values.count, c.count);
		EXPECT_EQ(k.allocs, c.count ? 1u : 0u);
		if (c.count) {
			EXPECT_EQ(o.sref_values.items[0], 1u);
		}
		if (c.map) {
			// The bit is set even for the 3-byte value that produced no word.
			EXPECT_EQ(m.bits1, 1u);
		}
		tlv_release_sul_remote_ether_filter_0(&o, c.map ? &m : nullptr, Counter::release, &k);
		EXPECT_TRUE(k.balanced());
	}
}

// Two lists of the same item type follow each other in one image, so the place of the second
// depends on the length of the first.
TEST(IdlMedia, RemoteAddressFilterListsInBothForms)
{
	sul_ether_filter f[5] = {};
	for (int i = 0; i < 5; i++) {
		f[i].sef_val1 = uint8_t(i + 1);
		f[i].sef_addr = mac(uint8_t(0x10 * i));
	}
	sul_remote_ea_filter r = {};
	r.srea_val1 = 0xee;
	r.srea_val2 = 0x1234;
	Bytes empty = idr(idr_encode_sul_remote_ea_filter_0, &r);
	// Without items the image is 12 bytes: value, gap, 16-bit value low byte first, and two zero
	// counts.
	EXPECT_EQ(empty, cat({Bytes{0xee, 0, 0x34, 0x12}, le(0, 4), le(0, 4)}));
	r.srea_filters3 = {f, 2};
	r.srea_filters4 = {f + 2, 3};
	Bytes d = idr(idr_encode_sul_remote_ea_filter_0, &r);
	ASSERT_EQ(d.size(), 72u);
	EXPECT_EQ(get32(&d[4]), 2u);
	EXPECT_EQ(get32(&d[32]), 3u);
	// The first list takes 4 + 2 * 12 bytes from offset 4, so the second count stands at 32 and
	// its items at 36, 48 and 60, up to the end at 72.
	const uint32_t at[5] = {8, 20, 36, 48, 60};
	for (int i = 0; i < 5; i++) {
		const uint8_t *p = &d[at[i]];
		EXPECT_EQ(p[0], f[i].sef_val1) << at[i];
		// The record is 7 bytes without a gap, but the image moves the address to offset 4, so
		// these three bytes exist only there.
		EXPECT_EQ(p[1] | p[2] | p[3], 0) << at[i];
		EXPECT_EQ(memcmp(p + 4, f[i].sef_addr.octet, 6), 0) << at[i];
		EXPECT_EQ(p[10] | p[11], 0) << at[i];
	}
	Counter c;
	sul_remote_ea_filter o;
	ASSERT_EQ(idr_decode_sul_remote_ea_filter_0(&o, d.data(), 72, Counter::alloc, &c), 72);
	ASSERT_EQ(o.srea_filters4.count, 3u);
	EXPECT_EQ(memcmp(o.srea_filters4.items, f + 2, 3 * sizeof(f[0])), 0);
	idr_release_sul_remote_ea_filter_0(&o, Counter::release, &c);
	EXPECT_TRUE(c.balanced());
}

// The wrapped one-word members take 4 bytes in the image with nothing around them. In TLV form
// they keep a nested element, so such a word costs 20 bytes instead of 12.
TEST(IdlMedia, TunnelTokenWordsAreCodedInPlace)
{
	if_pfe_sul_tunnel_token t = {};
	t.stt_val1 = 1;
	t.stt_word2.stw_val = 0x22222222;
	t.rx_token_valid = 1;
	t.rx_token_nh_index.stw_val = 0x5555;
	t.stt_val6 = 6;
	Bytes d = idr(idr_encode_if_pfe_sul_tunnel_token_0, &t);
	ASSERT_EQ(d.size(), 20u);
	EXPECT_EQ(get32(&d[4]), 0x22222222u);
	EXPECT_EQ(d[10], 1);
	EXPECT_EQ(get32(&d[12]), 0x5555u);

	// Tag 5 is rx_token_nh_index and the inner tag 1 its word. Decoding must set a bit at both
	// levels, in the token's map and in the word's own map.
	Bytes in = elem(5, elem(1, le(0x777, 4)));
	if_pfe_sul_tunnel_token o;
	if_pfe_sul_tunnel_token_map m = {};
	ASSERT_EQ(tlv_decode_if_pfe_sul_tunnel_token_0(&o, &m, in.data(), uint32_t(in.size()), nullptr, nullptr),
	    int32_t(in.size()));
	EXPECT_EQ(o.rx_token_nh_index.stw_val, 0x777u);
	EXPECT_EQ(m.bits1, 4u);
	EXPECT_EQ(m.rx_token_nh_index_map.bits0, 1u);
	// Three bytes for this 32-bit word are an error, unlike the filter message's tag 3, where a
	// value of odd length is accepted as 0. The failure of the nested element becomes the result
	// of the whole decode.
	Bytes short_word = elem(5, elem(1, le(0x777, 3)));
	EXPECT_EQ(tlv_decode_if_pfe_sul_tunnel_token_0(&o, nullptr, short_word.data(), uint32_t(short_word.size()),
		      nullptr, nullptr),
	    -1);
}

TEST(IdlMedia, ParametersImageAndShortValues)
{
	uint8_t name[8] = {'g', 'e', '-', '0', '/', '0', '/', 0}, owner[6] = {'o', 'w', 'n', 'e', 'r', 0};
	if_pfe_sul_params p = {};
	p.peer_ifd_name = {name, 8};
	p.peer_ifl_unit = 0x1234;
	p.owner_name = {owner, 6};
	Bytes d = idr(idr_encode_if_pfe_sul_params_0, &p);
	// Length 4, name 8, unit 4, length 4, name 6 and 2 of padding make 28. The unit is thus at 12
	// and the second length at 16; the lengths count the terminator but not the padding.
	ASSERT_EQ(d.size(), 28u);
	EXPECT_EQ(get32(&d[0]), 8u);
	EXPECT_EQ(get32(&d[12]), 0x1234u);
	EXPECT_EQ(get32(&d[16]), 6u);
	EXPECT_EQ(d[26] | d[27], 0);
	Counter c;
	if_pfe_sul_params o;
	ASSERT_EQ(idr_decode_if_pfe_sul_params_0(&o, d.data(), 28, Counter::alloc, &c), 28);
	const char *peer;
	// The name is compared before the release, because the decoded bytes go back to the Counter
	// there.
	ASSERT_EQ(sul_params_name(&o.peer_ifd_name, &peer), 0);
	EXPECT_STREQ(peer, "ge-0/0/");
	idr_release_if_pfe_sul_params_0(&o, Counter::release, &c);
	EXPECT_TRUE(c.balanced());

	// Values shorter than their members are refused.
	struct Case {
		const char *name;
		uint32_t num, len;
	} cases[] = {
		{"if_pfe_sul_info", 1, 0}, {"if_pfe_sul_info", 2, 1}, {"if_pfe_sul_params", 2, 3},
		{"if_sul_ifl_status", 1, 3}, {"if_ut_ifl_token_status", 1, 1}, {"sul_ether_filter", 1, 0},
	};
	for (const Case &k : cases) {
		const idl_test_type *t = idl_test_find(k.name);
		ASSERT_NE(t, nullptr);
		// The parentheses matter: this is k.len bytes of value 1, and for length 0 an element with
		// only its header.
		Bytes in = elem(k.num, Bytes(k.len, 1));
		std::vector<uint8_t> obj(t->size);
		EXPECT_EQ(t->tlv_decode(obj.data(), nullptr, in.data(), uint32_t(in.size()), nullptr, nullptr), -1)
			<< k.name << " " << k.num;
	}
}

// Covers three levels of ownership: the list of items, the maps of the items, and the value array
// inside each item.
TEST(IdlMedia, RemoteFilterItemsKeepTheirMapsAndValues)
{
	uint32_t v0[2] = {5, 6}, v1[1] = {7};
	sul_remote_ether_filter f[2] = {};
	f[0].sref_val1 = 1;
	f[0].sref_addr = mac(0x20);
	f[0].sref_values = {v0, 2};
	f[1].sref_val2 = 0x202;
	f[1].sref_values = {v1, 1};
	sul_rsd_remote_ea_filter r = {};
	r.srsd_filters = {f, 2};
	Bytes t = tlv(tlv_encode_sul_rsd_remote_ea_filter_0, &r, (const sul_rsd_remote_ea_filter_map *)nullptr);
	EXPECT_EQ(elem_numbers(t), (std::vector<uint32_t>{1, 1}));
	Bytes d = idr(idr_encode_sul_rsd_remote_ea_filter_0, &r);
	// Items vary in length: the count, then 16 + 2 * 4 for the first and 16 + 4 for the second.
	// The first item's own count is at 4 + 12 and its second value at 4 + 20, so the second item
	// starts at 28 and not at a fixed stride.
	ASSERT_EQ(d.size(), 4u + 16 + 8 + 16 + 4);
	EXPECT_EQ(get32(&d[4 + 12]), 2u);
	EXPECT_EQ(get32(&d[4 + 20]), 6u);
	for (bool tlvform : {true, false}) {
		Counter c;
		sul_rsd_remote_ea_filter o;
		sul_rsd_remote_ea_filter_map m = {};
		int32_t n = tlvform ? tlv_decode_sul_rsd_remote_ea_filter_0(&o, &m, t.data(), uint32_t(t.size()), Counter::alloc, &c)
				    : idr_decode_sul_rsd_remote_ea_filter_0(&o, d.data(), uint32_t(d.size()), Counter::alloc, &c);
		ASSERT_EQ(n, int32_t(tlvform ? t.size() : d.size()));
		ASSERT_EQ(o.srsd_filters.count, 2u);
		ASSERT_EQ(o.srsd_filters.items[0].sref_values.count, 2u);
		EXPECT_EQ(o.srsd_filters.items[0].sref_values.items[1], 6u);
		EXPECT_EQ(o.srsd_filters.items[1].sref_val2, 0x202);
		if (tlvform) {
			// The second item left its one-byte value and its address at zero, yet their bits are
			// set: encoding with a null map writes zero scalars too.
			EXPECT_EQ(m.srsd_filters_items[1].bits0, 7u);
			EXPECT_EQ(m.srsd_filters_items[1].bits1, 1u);
			EXPECT_EQ(c.live.size(), 4u); // items, their maps, two value arrays
			tlv_release_sul_rsd_remote_ea_filter_0(&o, &m, Counter::release, &c);
		} else {
			// The image form has no presence map, so its release takes only the record.
			idr_release_sul_rsd_remote_ea_filter_0(&o, Counter::release, &c);
		}
		EXPECT_TRUE(c.balanced());
	}
}

TEST(IdlMedia, ParameterNamesNeedTheirTerminator)
{
	// An empty field is a success with a null name, while a field with just a zero byte gives an
	// empty string. Bytes after the first zero do not count. A field without a zero is refused,
	// and the output pointer is null then.
	struct Case {
		Bytes field;
		int want;
		const char *name; // null: no name
	} cases[] = {
		{{}, 0, nullptr},
		{{'x', 'e', '-', '0', 0}, 0, "xe-0"},
		{{'a', 'b', 0, 'c', 'd'}, 0, "ab"},
		{{0}, 0, ""},
		{{'x', 'e', '-', '0'}, EINVAL, nullptr},
	};
	for (const Case &c : cases) {
		Bytes copy = c.field;
		// data() of an empty vector may be anything, so the null pointer of an empty field is
		// written out.
		idl_bytes f = {copy.empty() ? nullptr : copy.data(), uint32_t(copy.size())};
		// Starts as a valid pointer, so a call that leaves the output untouched fails the null
		// checks instead of passing by luck.
		const char *name = "junk";
		EXPECT_EQ(sul_params_name(&f, &name), c.want) << copy.size();
		if (c.name)
			EXPECT_STREQ(name, c.name);
		else
			EXPECT_EQ(name, nullptr);
	}

	// The owner's name is cut to its destination; without a terminator
	// nothing is copied.
	uint8_t owner[] = {'o', 'w', 'n', 'e', 'r', 0};
	if_pfe_sul_params p = {};
	p.owner_name = {owner, sizeof(owner)};
	// Four bytes leave room for three characters and the terminator, so \"owner\" becomes \"own\"
	// and the call still returns 0.
	char dst[4];
	ASSERT_EQ(sul_params_owner_copy(&p, dst, sizeof(dst)), 0);
	EXPECT_STREQ(dst, "own");
	char big[16];
	ASSERT_EQ(sul_params_owner_copy(&p, big, sizeof(big)), 0);
	EXPECT_STREQ(big, "owner");
	// The array still has its zero at index 5; only the length no longer covers it. The accessor
	// must stop at the length and not find that byte.
	p.owner_name.len = 5;
	EXPECT_EQ(sul_params_owner_copy(&p, big, sizeof(big)), EINVAL);
	// The buffer held \"owner\" from the call before, so this shows that a refusal empties the
	// destination.
	EXPECT_STREQ(big, "");

	// Through the decoders: a name whose bytes hold no zero decodes, and
	// the accessor refuses it.
	Bytes in = cat({elem(1, {'g', 'e'}), elem(2, le(3, 4)), elem(3, {'r', 0})});
	Counter c;
	if_pfe_sul_params o;
	ASSERT_EQ(tlv_decode_if_pfe_sul_params_0(&o, nullptr, in.data(), uint32_t(in.size()), Counter::alloc, &c),
	    int32_t(in.size()));
	const char *name;
	EXPECT_EQ(sul_params_name(&o.peer_ifd_name, &name), EINVAL);
	EXPECT_EQ(sul_params_owner_copy(&o, big, sizeof(big)), 0);
	EXPECT_STREQ(big, "r");
	tlv_release_if_pfe_sul_params_0(&o, nullptr, Counter::release, &c);
	EXPECT_TRUE(c.balanced());
}

// ---------------------------------------------------------------- DDoS protection

TEST(IdlMedia, ProtocolParametersWithTwoLineCards)
{
	// Values are set in different members of the two line cards, so a mix-up of items or a wrong
	// stride shows.
	ddos_protocol_fpc_params fpc[2] = {};
	fpc[0].dpf_val1 = 0x0101;
	fpc[0].dpf_val2 = 3;
	fpc[0].dpf_val7 = 77;
	fpc[1].dpf_val1 = 0x0202;
	fpc[1].dpf_val6 = 66;
	ddos_protocol_params p = {};
	// Three bytes without a terminator; the rest of the array is zero from the initialiser.
	memcpy(p.dpp_name1, "arp", 3);
	p.dpp_val4 = 0xffff;
	p.dpp_val5 = 0x0102030405060708ull;
	p.dpp_val6 = 0xff;
	p.dpp_val10 = 10;
	p.dpp_fpcs = {fpc, 2};
	Bytes d = idr(idr_encode_ddos_protocol_params_0, &p);
	// The fixed part with its count ends at 124 and each line card takes 20, so the items start at
	// 124 and 144. dpf_val7 is 16 bytes into its item, hence the 77 at 140.
	ASSERT_EQ(d.size(), 164u);
	// dpp_val4 and dpp_val6 have all bits set, so a member written too wide would show in these
	// zero bytes.
	EXPECT_EQ(d[90] | d[91], 0);
	EXPECT_EQ(d[101] | d[102] | d[103], 0);
	EXPECT_EQ(get32(&d[120]), 2u);
	EXPECT_EQ(d[124], 1);
	EXPECT_EQ(d[126] | d[127], 0);
	EXPECT_EQ(d[144], 2);
	EXPECT_EQ(d[146] | d[147], 0);
	EXPECT_EQ(get32(&d[140]), 77u);

	Bytes t = tlv(tlv_encode_ddos_protocol_params_0, &p, (const ddos_protocol_params_map *)nullptr);
	// 200 is the size of the cleared record from the table above; a line card adds its 84 bytes of
	// elements and a header of 8.
	EXPECT_EQ(t.size(), 200u + 2 * 92);
	for (bool tlvform : {true, false}) {
		Counter c;
		ddos_protocol_params o;
		ddos_protocol_params_map m = {};
		int32_t r = tlvform ? tlv_decode_ddos_protocol_params_0(&o, &m, t.data(), uint32_t(t.size()), Counter::alloc, &c)
				    : idr_decode_ddos_protocol_params_0(&o, d.data(), 164, Counter::alloc, &c);
		ASSERT_EQ(r, int32_t(tlvform ? t.size() : 164));
		EXPECT_EQ(o.dpp_val5, p.dpp_val5);
		ASSERT_EQ(o.dpp_fpcs.count, 2u);
		EXPECT_EQ(memcmp(o.dpp_fpcs.items, fpc, sizeof(fpc)), 0);
		if (tlvform)
			tlv_release_ddos_protocol_params_0(&o, &m, Counter::release, &c);
		else
			idr_release_ddos_protocol_params_0(&o, Counter::release, &c);
		EXPECT_TRUE(c.balanced());
	}
}

// Two rules meet here. Some wide members take a shorter value zero-extended and store 0 for a
// width they do not support, while others refuse a short value. The list and the name at the end
// show how surplus bytes are dropped.
TEST(IdlMedia, DdosValueWidths)
{
	struct Case {
		const char *name;
		uint32_t num, len;
		int32_t want; // 0: the element's length
		uint32_t off;
		uint64_t value;
	} cases[] = {
		{"ddos_msg", 2, 2, 0, 32, 0x0201},
		{"ddos_msg", 2, 5, 0, 32, 0},
		{"ddos_protocol_params", 5, 4, 0, 92, 0x04030201},
		{"ddos_protocol_stats", 11, 8, 0, 32, 0x0807060504030201ull},
		{"ddos_protocol_stats", 11, 4, -1, 0, 0},
	};
	const Bytes v = {1, 2, 3, 4, 5, 6, 7, 8};
	for (const Case &c : cases) {
		const idl_test_type *t = idl_test_find(c.name);
		ASSERT_NE(t, nullptr);
		Bytes in = elem(c.num, Bytes(v.begin(), v.begin() + c.len));
		std::vector<uint8_t> obj(t->size), map(t->map_size);
		int32_t r = t->tlv_decode(obj.data(), map.data(), in.data(), uint32_t(in.size()), nullptr, nullptr);
		EXPECT_EQ(r, c.want ? c.want : int32_t(in.size())) << c.name << " " << c.len;
		if (c.want == 0) {
			uint64_t got;
			// Eight bytes are read whatever the element's length, so the upper half is checked to
			// be zero after a 2- or 4-byte value. For a refused row nothing is read, and its off
			// and value are unused.
			memcpy(&got, &obj[c.off], 8);
			EXPECT_EQ(got, c.value) << c.name << " " << c.len;
		}
	}

	// The global states' list: whole words, a remainder ignored.
	for (uint32_t len : {3u, 10u}) {
		Bytes in = elem(5, Bytes(len, 0x42));
		Counter c;
		ddos_global_states o;
		ASSERT_EQ(tlv_decode_ddos_global_states_0(&o, nullptr, in.data(), uint32_t(in.size()), Counter::alloc, &c),
		    int32_t(in.size()));
		// 3 / 4 is 0 words and no allocation; 10 / 4 is 2 words in a single one.
		EXPECT_EQ(o.dgs_values.count, len / 4);
		EXPECT_EQ(c.allocs, len / 4 ? 1u : 0u);
		tlv_release_ddos_global_states_0(&o, nullptr, Counter::release, &c);
		EXPECT_TRUE(c.balanced());
	}

	// A group name over its array keeps the first bytes.
	Bytes in = elem(1, Bytes(20, 'n'));
	ddos_group_params g;
	ASSERT_EQ(tlv_decode_ddos_group_params_0(&g, nullptr, in.data(), uint32_t(in.size()), nullptr, nullptr),
	    int32_t(in.size()));
	EXPECT_EQ(Bytes(g.dgp_name1, g.dgp_name1 + 16), Bytes(16, 'n'));
	// The four surplus bytes must not run on into the second name.
	EXPECT_EQ(g.dgp_name2[0], 0);
}

// Each copy of the nested states brings its own value array, so taking both would leave the first
// array without an owner. Without a map the repeat is refused; with one it is skipped and the
// first array stays.
TEST(IdlMedia, DdosSecondGlobalStatesWithValues)
{
	Bytes states = elem(8, elem(5, le(9, 4)));
	Bytes in = cat({states, states});
	Counter c;
	ddos_msg o;
	EXPECT_EQ(tlv_decode_ddos_msg_0(&o, nullptr, in.data(), uint32_t(in.size()), Counter::alloc, &c), -1);
	// Frees the array of the first states element, which was stored before the repeat was refused.
	tlv_release_ddos_msg_0(&o, nullptr, Counter::release, &c);
	ddos_msg_map m = {};
	ASSERT_EQ(tlv_decode_ddos_msg_0(&o, &m, in.data(), uint32_t(in.size()), Counter::alloc, &c), int32_t(in.size()));
	ASSERT_EQ(o.ddm_states.dgs_values.count, 1u);
	EXPECT_EQ(o.ddm_states.dgs_values.items[0], 9u);
	tlv_release_ddos_msg_0(&o, &m, Counter::release, &c);
	EXPECT_TRUE(c.balanced());
}

// A message with just two header fields set still writes each of its nine elements, the nested
// states included.
TEST(IdlMedia, EmptyDdosMessageThroughTheEnvelope)
{
	ddos_msg m = {};
	m.ddm_hdr.rtm_version = 98;
	m.ddm_hdr.rtm_type = 97;
	Bytes t = tlv(tlv_encode_ddos_msg_0, &m, (const ddos_msg_map *)nullptr);
	ASSERT_EQ(t.size(), HT + 216);
	EXPECT_EQ(elem_numbers(t), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
	Bytes d = idr(idr_encode_ddos_msg_0, &m);
	ASSERT_EQ(d.size(), H + 64);

	// Type 97 is a live body of the envelope, as is the filter message.
	for (uint32_t type : {14u, 97u}) {
		const idl_test_type *env = idl_test_find("rts_msg");
		ASSERT_NE(env, nullptr);
		rts_msg e;
		memset(&e, 0, sizeof(e));
		e.type = type;
		ddos_msg dm = m;
		dfw_msg fm = {};
		fm.dfwm_hdr.rtm_type = 14;
		// The type selects which encoder reads the body, so the pointer must match it. Both
		// records are locals of the loop and outlive the call.
		e.body.ref = type == 97 ? (void *)&dm : (void *)&fm;
		uint32_t n = env->idr_encode(&e, nullptr, 0);
		// The envelope adds 12 bytes to the image of the body: 12 + 92 = 104 for type 97 and 12 +
		// 60 = 72 for type 14.
		EXPECT_EQ(n, 12u + (type == 97 ? H + 64 : H + 32)) << type;
	}
}

// ---------------------------------------------------------------- announced lengths

// Counts and lengths larger than the rest of the image, some of them
// wrapping a 32-bit size: refused before anything is allocated.
TEST(IdlMedia, OverlongCountsAllocateNothing)
{
	// Small counts are just past the end; the large ones wrap if multiplied in 32 bits. 0x20000000
	// * 8 and 0x40000000 * 4 give 0, 0x15555556 * 12 gives 8 and 0xccccccd * 20 gives 4.
	// 0xfffffffd rounded up to 4 also becomes 0. A check on the wrapped product would let these
	// pass, so the count has to be held against the bytes that remain.
	struct Case {
		const char *name;
		uint32_t at; // offset of the count in the cleared image
		uint32_t count;
	} cases[] = {
		{"dfw_msg", H + 28, 1}, {"dfw_msg", H + 28, 0xfffffffd}, {"dfw_apply_info", 0, 1},
		{"dfw_apply_info", 0, 0x20000000}, {"sa_filter", 0, 3}, {"ea_filter", 4, 0x15555556},
		{"ge_safilter", 0, 0x20000000}, {"ge_eafilter", 4, 2},
		{"if_pfe_sul_params", 0, 9}, {"if_pfe_sul_params", 0, 0xffffffff}, {"if_pfe_sul_params", 8, 5},
		{"sul_remote_ether_filter", 12, 1}, {"sul_remote_ether_filter", 12, 0x40000000},
		{"sul_rsd_remote_ea_filter", 0, 1}, {"sul_rsd_remote_ea_filter", 0, 0x10000000},
		{"sul_remote_ea_filter", 4, 1}, {"sul_remote_ea_filter", 8, 0x15555556},
		{"ddos_global_states", 12, 1}, {"ddos_global_states", 12, 0x40000000},
		{"ddos_protocol_params", 120, 1}, {"ddos_protocol_params", 120, 0xccccccd},
		{"ddos_msg", H + 16 + 12, 0x40000000}, {"ddos_msg", H + 40, 0x40000000},
		{"ddos_msg", H + 48, 1}, {"ddos_msg", H + 60, 0x10000000},
	};
	for (const Case &c : cases) {
		const idl_test_type *t = idl_test_find(c.name);
		ASSERT_NE(t, nullptr) << c.name;
		std::vector<uint8_t> z(t->size), obj(t->size);
		// The first call only returns the size, the second fills the image, so the rows need no
		// size of their own.
		Bytes img(t->idr_encode(z.data(), nullptr, 0));
		t->idr_encode(z.data(), img.data(), uint32_t(img.size()));
		ASSERT_LE(c.at + 4, img.size()) << c.name;
		// Guards the table: a cleared record has 0 at each listed count, so an offset that has
		// slipped onto a nonzero field stops the test here.
		ASSERT_EQ(get32(&img[c.at]), 0u) << c.name << " " << c.at;
		memcpy(&img[c.at], &c.count, 4);
		Counter k;
		EXPECT_EQ(t->idr_decode(obj.data(), img.data(), uint32_t(img.size()), Counter::alloc, &k), -1)
			<< c.name << " at " << c.at << " count " << c.count;
		// Returning -1 is not enough: an allocation made first would mean that the size was taken
		// from the count before the check.
		EXPECT_EQ(k.allocs, 0u) << c.name << " at " << c.at;
		t->idr_release(obj.data(), Counter::release, &k);
		EXPECT_TRUE(k.balanced()) << c.name;
	}
}
