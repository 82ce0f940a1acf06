// Layer-2 messages and records byte for byte: port analyzer, spanning
// tree, aggregated Ethernet, VLAN, layer-2 circuits, interface-family
// attachments, switching options and the small link-layer records; and
// the link-level addresses whose information kinds they are.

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
using idltest::get16;
using idltest::get32;
using idltest::idr;
using idltest::le;
using idltest::put32;
using idltest::tlv;

// Field offsets below are written as H + n, with n counted from the first byte after this header,
// so a change in the header's size is made here alone.
constexpr uint32_t H = 28; // header image without attachments

} // namespace

// ---------------------------------------------------------------- sizes

TEST(IdlL2, ZeroRecordsTakeTheRuledSizes)
{
	// The sizes can be derived by hand. agg_opt is 18 octets and two single bytes: 20 bytes in
	// IDR, while in TLV the octets take 8 + 20 and each byte 8 + 4, which makes 52.
	// ifftlv_dyn_prof_name pads 81 bytes to 84 and adds an 8-byte element header for 92.
	struct Case {
		const char *name;
		uint32_t tlv, idr; // tlv 0: not checked
	} cases[] = {
		{"analyzer_msg", 336, 100},
		{"agg_opt", 52, 20},
		{"stp_msg", 400, 88},
		{"stp_if_inst", 48, 20},
		{"vlan_msg", 0, 116},
		{"vlan_tag_idl", 0, 20},
		{"vlan_tag_map_idl", 0, 24},
		{"vpls_psudowire_nh_info", 44, 8},
		{"eswitching_info", 0, 12},
		{"fc_fabric_msg", 0, 56},
		{"lacp_aggr_options", 0, 44},
		{"mc_ae_status", 0, 8},
		{"ifftlv_dyn_prof_name", 92, 84},
		{"ifftlv_mac_addr", 16, 8},
		{"ifftlv_l2ckt_lsw_msg_list", 0, 4},
	};
	for (const Case &c : cases) {
		const idl_test_type *t = idl_test_find(c.name);
		ASSERT_NE(t, nullptr) << c.name;
		// The vector is value-initialised, so the encoders see an object whose values, counts and
		// pointers are all zero. Lists still cost their 4-byte count in IDR.
		std::vector<uint8_t> z(t->size);
		if (c.tlv) {
			// A null map makes the encoder write values that are zero too, which is why a cleared
			// object has a nonzero TLV size here.
			EXPECT_EQ(t->tlv_encode(z.data(), nullptr, nullptr, 0), c.tlv) << c.name;
		}
		EXPECT_EQ(t->idr_encode(z.data(), nullptr, 0), c.idr) << c.name;
	}
	// An empty list encodes to nothing at all in TLV.
	ifftlv_l2ckt_lsw_msg_list l = {};
	// The same empty list takes 4 bytes in the IDR column above, since its count is written even
	// when there are no items.
	EXPECT_EQ(tlv_encode_ifftlv_l2ckt_lsw_msg_list_0(&l, nullptr, nullptr, 0), 0u);
}

TEST(IdlL2, ConstantsAreTheObjectAndMapSizes)
{
	// The first pair holds the generated constants, the second the expected numbers. Compound
	// records add up: sdl_ae_lacp_opt is the 20 bytes of agg_opt followed by the 84 of
	// lacp_port_options, hence 104. The map of lacp_port_options takes 8 bytes because its 35
	// presence bits need two 32-bit words.
	struct Case {
		uint32_t size, map, want_size, want_map;
	} cases[] = {
		{tlv_rtti_sizeof_analyzer_msg_0, tlv_rtti_sizeof_map_analyzer_msg_0, 124, 56},
		{tlv_rtti_sizeof_stp_msg_0, tlv_rtti_sizeof_map_stp_msg_0, 92, 28},
		{tlv_rtti_sizeof_if_stp_info_s_0, tlv_rtti_sizeof_map_if_stp_info_s_0, 2, 4},
		{tlv_rtti_sizeof_lacp_port_options_0, tlv_rtti_sizeof_map_lacp_port_options_0, 84, 8},
		{tlv_rtti_sizeof_lacp_aggr_lp_switch_0, tlv_rtti_sizeof_map_lacp_aggr_lp_switch_0, 200, 24},
		{tlv_rtti_sizeof_sdl_ae_lacp_opt_0, tlv_rtti_sizeof_map_sdl_ae_lacp_opt_0, 104, 20},
		{tlv_rtti_sizeof_mc_ae_icl_0, tlv_rtti_sizeof_map_mc_ae_icl_0, 64, 12},
		{idr_rtti_sizeof_mclag_peer_mac_entry_0, tlv_rtti_sizeof_map_mclag_peer_mac_entry_0, 12, 4},
		{tlv_rtti_sizeof_vlan_msg_0, tlv_rtti_sizeof_map_vlan_msg_0, 148, 32},
		{tlv_rtti_sizeof_vlan_tag_map_idl_0, tlv_rtti_sizeof_map_vlan_tag_map_idl_0, 36, 16},
		{tlv_rtti_sizeof_ifftlv_l2ckt_lsw_msg_0, tlv_rtti_sizeof_map_ifftlv_l2ckt_lsw_msg_0, 20, 40},
		{tlv_rtti_sizeof_vpls_psudowire_nh_info_0, tlv_rtti_sizeof_map_vpls_psudowire_nh_info_0, 8, 12},
		{tlv_rtti_sizeof_eswitching_options_0, tlv_rtti_sizeof_map_eswitching_options_0, 12, 4},
		{tlv_rtti_sizeof_tcc_ether_info_0, tlv_rtti_sizeof_map_tcc_ether_info_0, 16, 20},
		{tlv_rtti_sizeof_fc_fabric_msg_0, tlv_rtti_sizeof_map_fc_fabric_msg_0, 64, 16},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(c.size, c.want_size);
		EXPECT_EQ(c.map, c.want_map);
	}
}

// ---------------------------------------------------------------- port analyzer

TEST(IdlL2, SixteenBitListTakesNoPaddingOfItsOwn)
{
	uint16_t items[3] = {0x1111, 0x2222, 0x3333};
	analyzer_msg a = {};
	a.anm_half_list13 = {items, 3};
	a.anm_half_list14 = {items, 1};
	a.anm_index15.index = 0xabcd;
	Bytes b = idr(idr_encode_analyzer_msg_0, &a);
	const uint32_t A = H + 36;
	// The 100 bytes of a cleared message already include both list counts. Three 16-bit items add
	// 6 bytes, which alignment of the next count turns into 8; the single item adds 2, which
	// become 4.
	ASSERT_EQ(b.size(), 100u + 8 + 4);
	EXPECT_EQ(get32(&b[A + 8]), 3u);
	EXPECT_EQ(get16(&b[A + 16]), 0x3333);
	// The three items end at A+18; the next count waits for A+20.
	EXPECT_EQ(get16(&b[A + 18]), 0);
	// The first count is at A+8 and its items run from A+12 to A+18. Two bytes of padding belong
	// to this 32-bit count, not to the list, so a 16-bit field in its place would follow directly.
	EXPECT_EQ(get32(&b[A + 20]), 1u);
	EXPECT_EQ(get16(&b[A + 24]), 0x1111);
	// The one item of the second list ends at A+26, so the 32-bit index moves up to A+28.
	EXPECT_EQ(get32(&b[A + 28]), 0xabcdu); // C+0

	analyzer_msg d = {};
	idl_test_heap heap;
	ASSERT_EQ(idr_decode_analyzer_msg_0(&d, b.data(), uint32_t(b.size()), idl_test_alloc, &heap),
	    int32_t(b.size()));
	ASSERT_EQ(d.anm_half_list13.count, 3u);
	EXPECT_EQ(d.anm_half_list13.items[2], 0x3333);
	EXPECT_EQ(d.anm_index15.index, 0xabcdu);
	// Release has to come before the heap check, because the decoded list owns a block until then.
	idr_release_analyzer_msg_0(&d, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);
}

TEST(IdlL2, SixteenBitListElementCountsWholeItems)
{
	// An element's length is divided by the item size and rounded down: five bytes give two items
	// and the odd byte is dropped, one byte gives none. Neither is an error.
	struct Case {
		Bytes val;
		uint32_t count;
	} cases[] = {{{1, 0, 2, 0, 3}, 2}, {{9}, 0}, {{}, 0}};
	for (const Case &c : cases) {
		Bytes in = elem(13, c.val);
		analyzer_msg d = {};
		idl_test_heap heap;
		ASSERT_EQ(tlv_decode_analyzer_msg_0(&d, nullptr, in.data(), uint32_t(in.size()),
			      idl_test_alloc, &heap),
		    int32_t(in.size()));
		// Three things must agree for an empty result: a zero count, a null items pointer and no
		// allocation. Code that frees or walks the list may depend on any of them.
		EXPECT_EQ(d.anm_half_list13.count, c.count);
		EXPECT_EQ(d.anm_half_list13.items == nullptr, c.count == 0);
		EXPECT_EQ(heap.allocs, c.count ? 1u : 0u);
		tlv_release_analyzer_msg_0(&d, nullptr, idl_test_free, &heap);
	}
	// A second element of a list that holds items is malformed.
	Bytes twice = cat({elem(13, {1, 0}), elem(13, {2, 0})});
	analyzer_msg d = {};
	idl_test_heap heap;
	EXPECT_EQ(tlv_decode_analyzer_msg_0(&d, nullptr, twice.data(), uint32_t(twice.size()),
		      idl_test_alloc, &heap),
	    -1);
	// Release is called after a failed decode as well, since the object can already hold the list
	// of the first element.
	tlv_release_analyzer_msg_0(&d, nullptr, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);
}

// A length that differs from the array's is not an error for these fields. A longer value is cut
// at the array's end and a shorter one is followed by zeros.
TEST(IdlL2, FixedOctetArraysTakeWhatFits)
{
	// agg_opt's 18-byte block, stp_if_inst's 16 bytes, the fabric's 8.
	for (uint32_t n : {5u, 30u}) {
		Bytes v(n);
		for (uint32_t i = 0; i < n; i++)
			v[i] = uint8_t(i + 1);
		Bytes in = elem(1, v);
		agg_opt a;
		// With the object filled with 0xee, zeros found after the copied bytes can only have been
		// written by the decoder.
		memset(&a, 0xee, sizeof(a));
		ASSERT_EQ(tlv_decode_agg_opt_0(&a, nullptr, in.data(), uint32_t(in.size()), nullptr,
			      nullptr),
		    int32_t(in.size()));
		// For n = 5 the octets 0 to 4 hold 1 to 5 and octets 5 to 17 are zero. For n = 30 the
		// array holds 1 to 18 and the last 12 bytes are dropped; ao_byte2 being 0 shows that they
		// did not run into the next member.
		for (uint32_t i = 0; i < 18; i++)
			EXPECT_EQ(a.ao_bytes[i], i < n ? i + 1 : 0) << n << " " << i;
		EXPECT_EQ(a.ao_byte2, 0);
	}
	// Twenty bytes go into an array of 16. The half-word behind the array must stay zero.
	Bytes s = elem(1, Bytes(20, 7));
	stp_if_inst si = {};
	ASSERT_EQ(tlv_decode_stp_if_inst_0(&si, nullptr, s.data(), uint32_t(s.size()), nullptr, nullptr),
	    int32_t(s.size()));
	EXPECT_EQ(si.sii_bytes[15], 7);
	EXPECT_EQ(si.sii_half2, 0);

	Bytes f = elem(1, {1, 2, 3, 4, 5});
	if_pfe_ae_fabric_options fo = {};
	ASSERT_EQ(tlv_decode_if_pfe_ae_fabric_options_0(&fo, nullptr, f.data(), uint32_t(f.size()),
		      nullptr, nullptr),
	    int32_t(f.size()));
	EXPECT_EQ(fo.aefo_octets[4], 5);
	EXPECT_EQ(fo.aefo_octets[5], 0);
	EXPECT_EQ(fo.aefo_octets[7], 0);

	// Bytes fields need a value of at least one byte.
	Bytes e = elem(2, {});
	agg_opt a = {};
	// Short values are accepted above, but an empty one is refused outright with -1.
	EXPECT_EQ(tlv_decode_agg_opt_0(&a, nullptr, e.data(), uint32_t(e.size()), nullptr, nullptr), -1);
}

// ---------------------------------------------------------------- spanning tree

TEST(IdlL2, SpanningTreeValueIsWidthTolerant)
{
	// Two bytes are given for a 32-bit field. They are read as a little-endian number and widened,
	// so 0x34, 0x12 becomes 0x1234.
	Bytes in = elem(2, {0x34, 0x12});
	stp_msg d = {};
	stp_msg_map m = {};
	ASSERT_EQ(tlv_decode_stp_msg_0(&d, &m, in.data(), uint32_t(in.size()), nullptr, nullptr),
	    int32_t(in.size()));
	EXPECT_EQ(d.stpm_value2, 0x1234u);
	EXPECT_EQ(m.bits1 & 1, 1u);

	stp_msg s = {};
	s.stpm_if_inst.sii_half2 = 0x5566;
	// The address is stored and read back as the same 32-bit number, so the encoder must not swap
	// its bytes.
	s.stpm_addr.s_addr = 0x0a000001;
	Bytes b = idr(idr_encode_stp_msg_0, &s);
	EXPECT_EQ(get16(&b[H + 48]), 0x5566);
	EXPECT_EQ(get32(&b[H + 56]), 0x0a000001u);
}

// ---------------------------------------------------------------- aggregated Ethernet

TEST(IdlL2, LacpElementThirtyFiveIsTheFourthField)
{
	Bytes in = elem(35, {0x21, 0x43});
	lacp_port_options d = {};
	lacp_port_options_map m = {};
	ASSERT_EQ(tlv_decode_lacp_port_options_0(&d, &m, in.data(), uint32_t(in.size()), nullptr,
		      nullptr),
	    int32_t(in.size()));
	EXPECT_EQ(d.lpo_opt35, 0x4321);
	// Presence bits follow the member order, not the element numbers. Element 35 is the fourth
	// member and so sets bit 3 of the first word; a bit derived from its number would land in the
	// second word.
	EXPECT_EQ(m.bits0, 1u << 3);
	EXPECT_EQ(m.bits1, 0u);
	Bytes b = idr(idr_encode_lacp_port_options_0, &d);
	ASSERT_EQ(b.size(), 84u);
	EXPECT_EQ(get16(&b[6]), 0x4321);

	// Elements run in member order; the last three bits are the second word's.
	lacp_port_options z = {};
	// Element 35 takes index 3, so from index 4 on, index and element number are equal. Bits 0 to
	// 2 of the second word are indexes 32 to 34 and therefore select elements 32, 33 and 34.
	lacp_port_options_map zm = {0, 0x7};
	Bytes t = tlv(tlv_encode_lacp_port_options_0, &z, &zm);
	EXPECT_EQ(idltest::elem_numbers(t), (std::vector<uint32_t>{32, 33, 34}));
	Bytes all = tlv(tlv_encode_lacp_port_options_0, &z, (const lacp_port_options_map *)nullptr);
	std::vector<uint32_t> nums = idltest::elem_numbers(all);
	// A null map selects all 35 elements, and their order shows 35 sitting between 3 and 4.
	// Reordering the members would change the bytes on the wire.
	ASSERT_EQ(nums.size(), 35u);
	EXPECT_EQ(nums[3], 35u);
	EXPECT_EQ(nums[4], 4u);

	lacp_aggr_options ao = {};
	// Bit 4 stands for the fifth member, which carries element number 15. As with the port
	// options, the position decides the bit and not the number.
	lacp_aggr_options_map am = {1u << 4};
	ao.lao_opt15 = 9;
	EXPECT_EQ(tlv(tlv_encode_lacp_aggr_options_0, &ao, &am), elem(15, {9}));

	// The aggregator's image: the byte of element 15 before the six
	// octets, a zero byte after them, two closing zero bytes.
	for (uint8_t i = 0; i < 6; i++)
		ao.lao_opt5[i] = uint8_t(0xc0 + i);
	ao.lao_opt6 = 0x0606;
	ao.lao_opt14 = 0x1414;
	Bytes ai = idr(idr_encode_lacp_aggr_options_0, &ao);
	ASSERT_EQ(ai.size(), 44u);
	// The byte of element 15 is at 8, so the six octets start at the odd offset 9 and end at 14.
	// Byte 15 is padding that brings the next half-word to the even offset 16.
	EXPECT_EQ(ai[8], 9);
	EXPECT_EQ(ai[9], 0xc0);
	EXPECT_EQ(ai[14], 0xc5);
	EXPECT_EQ(ai[15], 0);
	EXPECT_EQ(get16(&ai[16]), 0x0606);
	EXPECT_EQ(get16(&ai[40]), 0x1414);
	// The last value ends at 42, and two zero bytes round the image up to a multiple of four.
	EXPECT_EQ(get16(&ai[42]), 0);
}

// A nested record has to use up its element exactly. The round trip comes first so that the later
// refusal can be put down to the one added byte.
TEST(IdlL2, NestedPortStateMustFitItsElement)
{
	lacp_aggr_lp_switch s = {};
	s.lals_port2.lpo_pdu_count2 = 77;
	Bytes good = tlv(tlv_encode_lacp_aggr_lp_switch_0, &s, (const lacp_aggr_lp_switch_map *)nullptr);
	lacp_aggr_lp_switch d = {};
	ASSERT_EQ(tlv_decode_lacp_aggr_lp_switch_0(&d, nullptr, good.data(), uint32_t(good.size()),
		      nullptr, nullptr),
	    int32_t(good.size()));
	EXPECT_EQ(d.lals_port2.lpo_pdu_count2, 77u);

	// The second nested element one byte longer than its run.
	lacp_port_options p = {};
	Bytes run = tlv(tlv_encode_lacp_port_options_0, &p, (const lacp_port_options_map *)nullptr);
	// One byte is too little for another 8-byte element header, so the nested decoder cannot
	// consume it. The outer element's length counts this byte, unlike the padding that elem adds
	// after it.
	run.push_back(0);
	// Elements 1 and 3 are 16 zero octets each and element 2 is a well-formed port state. Only
	// element 4 has a length that does not match its contents.
	Bytes bad = cat({elem(1, Bytes(16)), elem(2, tlv(tlv_encode_lacp_port_options_0, &p,
						     (const lacp_port_options_map *)nullptr)),
	    elem(3, Bytes(16)), elem(4, run)});
	// The object still holds the values of the good decode, so it is cleared before it is used
	// again.
	memset(&d, 0, sizeof(d));
	EXPECT_EQ(tlv_decode_lacp_aggr_lp_switch_0(&d, nullptr, bad.data(), uint32_t(bad.size()),
		      nullptr, nullptr),
	    -1);
}

TEST(IdlL2, ColourImageIsFourBytesEvenIntoThree)
{
	mc_ae_color c = {0xa1, 0xb2};
	uint8_t buf[4] = {0x55, 0x55, 0x55, 0x55};
	// The encoder returns the size it needs and not the number of bytes it wrote. A caller given 3
	// bytes learns from the result 4 that the buffer was too short.
	EXPECT_EQ(idr_encode_mc_ae_color_0(&c, buf, 3), 4u);
	EXPECT_EQ(buf[0], 0xa1);
	EXPECT_EQ(buf[1], 0xb2);
	EXPECT_EQ(buf[3], 0x55); // nothing past the buffer
	Bytes full = idr(idr_encode_mc_ae_color_0, &c);
	EXPECT_EQ(full, (Bytes{0xa1, 0xb2, 0, 0}));
}

TEST(IdlL2, InterChassisLinkList)
{
	mc_ae_icl items[2] = {};
	items[0].mcicl_idx.index = 5;
	items[1].mcicl_octets[59] = 0x99;
	mc_ae_icl_list l = {};
	l.mcicll_items = {items, 2};
	Bytes b = idr(idr_encode_mc_ae_icl_list_0, &l);
	// An item's image is a 4-byte index and 60 octets, 64 bytes in all, and the items follow the
	// 4-byte count without gaps.
	ASSERT_EQ(b.size(), 4u + 2 * 64);
	EXPECT_EQ(get32(&b[0]), 2u);
	// The last octet of the second item is at 4 for the count, 64 for the first item, and 4 + 59
	// within the second.
	EXPECT_EQ(b[4 + 64 + 63], 0x99);

	Bytes t = tlv(tlv_encode_mc_ae_icl_list_0, &l, (const mc_ae_icl_list_map *)nullptr);
	mc_ae_icl_list d = {};
	mc_ae_icl_list_map m = {};
	idl_test_heap heap;
	ASSERT_EQ(tlv_decode_mc_ae_icl_list_0(&d, &m, t.data(), uint32_t(t.size()), idl_test_alloc, &heap),
	    int32_t(t.size()));
	ASSERT_EQ(d.mcicll_items.count, 2u);
	EXPECT_EQ(d.mcicll_items.items[0].mcicl_idx.index, 5u);
	EXPECT_EQ(d.mcicll_items.items[1].mcicl_octets[59], 0x99);
	// When a map is passed, the decoder also allocates an array of item maps. It belongs to the
	// map, so release must get the same map or that block stays outstanding.
	ASSERT_NE(m.mcicll_items_items, nullptr);
	tlv_release_mc_ae_icl_list_0(&d, &m, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);

	// Without an allocator the list cannot be held.
	EXPECT_EQ(idr_decode_mc_ae_icl_list_0(&d, b.data(), uint32_t(b.size()), nullptr, nullptr), -2);
	// An empty list: no element, a zero count, no items.
	mc_ae_icl_list e = {};
	EXPECT_EQ(tlv_encode_mc_ae_icl_list_0(&e, nullptr, nullptr, 0), 0u);
	Bytes ei = idr(idr_encode_mc_ae_icl_list_0, &e);
	EXPECT_EQ(ei, (Bytes{0, 0, 0, 0}));
	// An allocator is needed only when there are items to hold. With a zero count the null
	// allocator does no harm and the result is the 4 bytes read, not the -2 above.
	ASSERT_EQ(idr_decode_mc_ae_icl_list_0(&d, ei.data(), 4, nullptr, nullptr), 4);
	EXPECT_EQ(d.mcicll_items.items, nullptr);
}

// ---------------------------------------------------------------- VLAN

TEST(IdlL2, OneByteStringShiftsOnlyTheNextHalfWord)
{
	uint8_t one = 0x7e;
	vlan_msg v = {};
	v.vlm_bytes9 = {&one, 1};
	v.vlm_val10 = 0x1010;
	v.vlm_index11.index = 0x1111;
	v.vlm_val24 = 0x24;
	Bytes b = idr(idr_encode_vlan_msg_0, &v);
	// The size equals that of a cleared message. With no string byte the half-word would take H+32
	// and be followed by two bytes of padding; with one byte it moves to H+34 and uses up that
	// padding, so everything from H+36 on stays where it was.
	ASSERT_EQ(b.size(), 116u);
	EXPECT_EQ(get32(&b[H + 28]), 1u);
	EXPECT_EQ(b[H + 32], 0x7e);
	EXPECT_EQ(get16(&b[H + 34]), 0x1010);
	EXPECT_EQ(get32(&b[H + 36]), 0x1111u);
	EXPECT_EQ(b[H + 85], 0x24);

	vlan_msg d = {};
	idl_test_heap heap;
	// The decoder has to apply the same alignment after the string as the encoder. Reading the
	// half-word at H+33 would give a wrong vlm_val10.
	ASSERT_EQ(idr_decode_vlan_msg_0(&d, b.data(), uint32_t(b.size()), idl_test_alloc, &heap), 116);
	EXPECT_EQ(d.vlm_val10, 0x1010);
	EXPECT_EQ(d.vlm_bytes9.data[0], 0x7e);
	idr_release_vlan_msg_0(&d, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);
}

TEST(IdlL2, VlanListsAndStrictValues)
{
	// The result r counts whole padded elements: ten bytes of value plus the 8-byte header are 18,
	// padded to 20, and they hold two 32-bit values. The columns describe a decode without a map;
	// the map changes only the last row.
	struct Case {
		Bytes in;
		int32_t r;
		uint32_t count6, count21;
	} cases[] = {
		{elem(6, Bytes(10, 1)), 20, 2, 0},  // the last 2 bytes make no value
		{elem(21, {}), 8, 0, 0},            // present, empty, nothing allocated
		{elem(2, {1, 2, 3, 4}), -1, 0, 0},  // the 64-bit value is not width-tolerant
		{cat({elem(6, Bytes(4, 1)), elem(6, Bytes(4, 2))}), -1, 1, 0},
	};
	for (const Case &c : cases) {
		vlan_msg d = {};
		vlan_msg_map m = {};
		idl_test_heap heap;
		EXPECT_EQ(tlv_decode_vlan_msg_0(&d, nullptr, c.in.data(), uint32_t(c.in.size()),
			      idl_test_alloc, &heap),
		    c.r);
		// In the last row the decode fails on the second element, yet the one value of the first
		// element is still in the object, and the release below has to free it.
		EXPECT_EQ(d.vlm_list6.count, c.count6);
		tlv_release_vlan_msg_0(&d, nullptr, idl_test_free, &heap);
		// With a map the second list element is skipped.
		memset(&d, 0, sizeof(d));
		int32_t rm = tlv_decode_vlan_msg_0(&d, &m, c.in.data(), uint32_t(c.in.size()),
		    idl_test_alloc, &heap);
		// Only a repeated list is forgiven when a map is present, because the map tells the
		// decoder that the list was already seen. The row with the short 64-bit value has a count
		// of 0 and must fail either way.
		EXPECT_EQ(rm, c.r == -1 && c.count6 ? int32_t(c.in.size()) : c.r);
		if (c.in == elem(21, {})) {
			// The presence bit records that the element was there although it had no values, so an
			// empty list can be told from an absent one.
			EXPECT_EQ(m.bits3 & (1u << 5), 1u << 5);
			EXPECT_EQ(d.vlm_list21.items, nullptr);
		}
		tlv_release_vlan_msg_0(&d, &m, idl_test_free, &heap);
		EXPECT_EQ(heap.outstanding(), 0u);
	}
	vlan_msg e = {};
	Bytes t = tlv(tlv_encode_vlan_msg_0, &e, (const vlan_msg_map *)nullptr);
	Bytes want21 = elem(21, {});
	// With a null map element 21 is written even when empty, as a bare 8-byte header with length
	// 0. The link list above differs: when empty it writes no element.
	EXPECT_NE(std::search(t.begin(), t.end(), want21.begin(), want21.end()), t.end());
}

TEST(IdlL2, TagRecordMovesWithItsFirstList)
{
	// Each column is a byte offset, and size is the whole image. For n = 3 the items end at 4 + 6
	// = 10, three half-words run to 16, the second count takes 16 to 20, and the last half-word
	// ends at 22, padded to 24. For n = 1 the half-words end at 12, which needs no padding before
	// the count.
	struct Case {
		uint32_t n;
		uint32_t v2, count5, v6, size;
	} cases[] = {{1, 6, 12, 16, 20}, {3, 10, 16, 20, 24}};
	uint16_t vals[3] = {0x0a0a, 0x0b0b, 0x0c0c};
	for (const Case &c : cases) {
		vlan_tag_idl t = {};
		t.vtag_list1 = {vals, c.n};
		t.vtag_val2 = 2;
		t.vtag_val3 = 3;
		t.vtag_val4 = 4;
		t.vtag_val6 = 6;
		Bytes b = idr(idr_encode_vlan_tag_idl_0, &t);
		ASSERT_EQ(b.size(), c.size) << c.n;
		EXPECT_EQ(get32(&b[0]), c.n);
		EXPECT_EQ(get16(&b[4 + 2 * (c.n - 1)]), vals[c.n - 1]);
		EXPECT_EQ(get16(&b[c.v2]), 2);
		EXPECT_EQ(get16(&b[c.v2 + 2]), 3);
		EXPECT_EQ(get16(&b[c.v2 + 4]), 4);
		EXPECT_EQ(get32(&b[c.count5]), 0u);
		EXPECT_EQ(get16(&b[c.v6]), 6);
	}
}

TEST(IdlL2, TagMapEntriesFollowTheTagRecord)
{
	vlan_map_idl maps[2] = {{1, 2, 3, 4, 0x0505, 0x0606}, {7, 8, 9, 10, 0x0b0b, 0x0c0c}};
	vlan_tag_map_idl m = {};
	m.vtm_maps = {maps, 2};
	Bytes b = idr(idr_encode_vlan_tag_map_idl_0, &m);
	// An empty tag record takes 20 bytes, the entry count 4 and the two entries 8 each.
	ASSERT_EQ(b.size(), 40u);
	EXPECT_EQ(get32(&b[20]), 2u);
	// Comparing an entry's memory with its image works because four single bytes and two
	// half-words leave no holes in the structure.
	EXPECT_EQ(0, memcmp(&b[24], &maps[0], 8));
	EXPECT_EQ(0, memcmp(&b[32], &maps[1], 8));

	// Two runs of entries: a second run is malformed without a map and
	// skipped with one.
	Bytes e1 = elem(2, tlv(tlv_encode_vlan_map_idl_0, &maps[0], (const vlan_map_idl_map *)nullptr));
	// The empty element 1 between the two entries ends the first run. Two entries directly after
	// each other would be one run of two.
	Bytes in = cat({e1, elem(1, {}), e1});
	vlan_tag_map_idl d = {};
	idl_test_heap heap;
	EXPECT_EQ(tlv_decode_vlan_tag_map_idl_0(&d, nullptr, in.data(), uint32_t(in.size()),
		      idl_test_alloc, &heap),
	    -1);
	tlv_release_vlan_tag_map_idl_0(&d, nullptr, idl_test_free, &heap);
	vlan_tag_map_idl_map dm = {};
	memset(&d, 0, sizeof(d));
	EXPECT_EQ(tlv_decode_vlan_tag_map_idl_0(&d, &dm, in.data(), uint32_t(in.size()),
		      idl_test_alloc, &heap),
	    int32_t(in.size()));
	// The entry after the interruption is consumed, since the result covers the whole input, but
	// it is not added to the list.
	EXPECT_EQ(d.vtm_maps.count, 1u);
	EXPECT_EQ(d.vtm_maps.items[0].vmi_val6, 0x0606);
	tlv_release_vlan_tag_map_idl_0(&d, &dm, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);

	// A second tag record over one that holds its lists is refused.
	uint16_t two[2] = {1, 2};
	vlan_tag_idl tags = {};
	tags.vtag_list1 = {two, 2};
	Bytes t1 = elem(1, tlv(tlv_encode_vlan_tag_idl_0, &tags, (const vlan_tag_idl_map *)nullptr));
	Bytes twice = cat({t1, t1});
	memset(&d, 0, sizeof(d));
	EXPECT_EQ(tlv_decode_vlan_tag_map_idl_0(&d, nullptr, twice.data(), uint32_t(twice.size()),
		      idl_test_alloc, &heap),
	    -1);
	// The refusal leaves the lists of the first record in place. Overwriting them would lose their
	// block, and the release below could no longer return it.
	EXPECT_EQ(d.vtm_tags.vtag_list1.count, 2u);
	tlv_release_vlan_tag_map_idl_0(&d, nullptr, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);
}

// ---------------------------------------------------------------- layer-2 circuits

TEST(IdlL2, CircuitListItemsAndTheirMaps)
{
	ifftlv_l2ckt_lsw_msg it = {};
	it.l2lm_key.l2lk_index2.index = 42;
	it.l2lm_val4 = 4;
	Bytes one = elem(1, tlv(tlv_encode_ifftlv_l2ckt_lsw_msg_0, &it,
				(const ifftlv_l2ckt_lsw_msg_map *)nullptr));
	// Neighbouring elements with the same number form one list, one item for each element.
	Bytes in = cat({one, one, one});
	ifftlv_l2ckt_lsw_msg_list d = {};
	ifftlv_l2ckt_lsw_msg_list_map m = {};
	idl_test_heap heap;
	ASSERT_EQ(tlv_decode_ifftlv_l2ckt_lsw_msg_list_0(&d, &m, in.data(), uint32_t(in.size()),
		      idl_test_alloc, &heap),
	    int32_t(in.size()));
	ASSERT_EQ(d.l2ll_items.count, 3u);
	EXPECT_EQ(d.l2ll_items.items[2].l2lm_key.l2lk_index2.index, 42u);
	// The run is counted before memory is taken: one block holds the three items and one their
	// three maps. An allocation for each item would show up here as a larger number.
	EXPECT_EQ(heap.allocs, 2u);
	ASSERT_NE(m.l2ll_items_items, nullptr);
	// Each item has a map of its own, in the same order as the items, and a nested record's bits
	// sit in a map inside the item's map.
	EXPECT_EQ(m.l2ll_items_items[2].bits3, 1u);
	EXPECT_EQ(m.l2ll_items_items[1].l2lm_key_map.bits1, 1u);
	tlv_release_ifftlv_l2ckt_lsw_msg_list_0(&d, &m, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);

	// An inner index of two bytes spoils the whole list.
	Bytes key = cat({elem(1, elem(1, {1, 0})), elem(2, elem(1, le(0, 4)))});
	// From the outside in, these are the list item, its key, the key's index record and that
	// record's value. The failure of the innermost decoder has to be passed up through each level.
	Bytes bad = elem(1, elem(1, key));
	memset(&d, 0, sizeof(d));
	EXPECT_EQ(tlv_decode_ifftlv_l2ckt_lsw_msg_list_0(&d, nullptr, bad.data(), uint32_t(bad.size()),
		      idl_test_alloc, &heap),
	    -1);
	tlv_release_ifftlv_l2ckt_lsw_msg_list_0(&d, nullptr, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);

	// Nothing decodes to an empty list.
	memset(&d, 0, sizeof(d));
	// A null input pointer is fine when the length is 0, and no allocator is needed because
	// nothing is stored.
	EXPECT_EQ(tlv_decode_ifftlv_l2ckt_lsw_msg_list_0(&d, nullptr, nullptr, 0, nullptr, nullptr), 0);
	EXPECT_EQ(d.l2ll_items.items, nullptr);

	// A count whose items cannot be there is refused before allocating.
	Bytes huge = idltest::le(0x10000000u, 4);
	ifftlv_l2ckt_pw_msg_list p = {};
	// The heap has served the decodes above, so its running count is compared with the value from
	// before and not with zero.
	uint32_t before = heap.allocs;
	// The image is the count alone, with no bytes left for 0x10000000 items. Checking the count
	// against the remaining input first keeps a 4-byte message from asking for a huge block.
	EXPECT_EQ(idr_decode_ifftlv_l2ckt_pw_msg_list_0(&p, huge.data(), 4, idl_test_alloc, &heap), -1);
	EXPECT_EQ(heap.allocs, before);
}

// A second run of list items: malformed without a map, skipped with one;
// the pseudowire record's sizes; a switching option whose arm leaves part
// of its announced length unread is malformed.
TEST(IdlL2, SecondRunsPseudowireAndShortArms)
{
	ifftlv_l2ckt_pw_msg it = {};
	it.l2pm_val3 = 3;
	Bytes one = elem(1, tlv(tlv_encode_ifftlv_l2ckt_pw_msg_0, &it,
				(const ifftlv_l2ckt_pw_msg_map *)nullptr));
	// The later run gets a different value so that the item checks can tell which run was stored.
	it.l2pm_val3 = 33;
	Bytes other = elem(1, tlv(tlv_encode_ifftlv_l2ckt_pw_msg_0, &it,
				  (const ifftlv_l2ckt_pw_msg_map *)nullptr));
	// An unknown element between the runs makes the second a run of its own.
	Bytes in = cat({one, one, elem(9, {}), other});
	for (bool with_map : {false, true}) {
		// Object and map start uninitialised, and both are released even after a -1. The decoder
		// must therefore set them up before anything can fail, or release would follow stray
		// pointers.
		ifftlv_l2ckt_pw_msg_list d;
		ifftlv_l2ckt_pw_msg_list_map m;
		idl_test_heap heap;
		int32_t r = tlv_decode_ifftlv_l2ckt_pw_msg_list_0(&d, with_map ? &m : nullptr, in.data(),
		    uint32_t(in.size()), idl_test_alloc, &heap);
		if (with_map) {
			ASSERT_EQ(r, int32_t(in.size()));
			ASSERT_EQ(d.l2pl_items.count, 2u);
			EXPECT_EQ(d.l2pl_items.items[1].l2pm_val3, 3u) << "the first run stands";
		} else {
			EXPECT_EQ(r, -1);
		}
		tlv_release_ifftlv_l2ckt_pw_msg_list_0(&d, with_map ? &m : nullptr, idl_test_free, &heap);
		EXPECT_EQ(heap.outstanding(), 0u) << with_map;
	}

	vpls_psudowire_nh_info v = {};
	v.vpnh_index1.index = 5;
	v.vpnh_val2 = 2;
	v.vpnh_val3 = 3;
	EXPECT_EQ(tlv(tlv_encode_vpls_psudowire_nh_info_0, &v,
		      (const vpls_psudowire_nh_info_map *)nullptr)
		      .size(),
	    44u);
	// The index takes 4 bytes, the two values one each, and two zero bytes complete the word. That
	// padding is part of the image: 7 bytes are refused although both values are already there.
	Bytes img = idr(idr_encode_vpls_psudowire_nh_info_0, &v);
	EXPECT_EQ(img, cat({le(5, 4), Bytes{2, 3, 0, 0}}));
	vpls_psudowire_nh_info w;
	EXPECT_EQ(idr_decode_vpls_psudowire_nh_info_0(&w, img.data(), 7, nullptr, nullptr), -1);
	EXPECT_EQ(idr_decode_vpls_psudowire_nh_info_0(&w, img.data(), 8, nullptr, nullptr), 8);
	EXPECT_EQ(w.vpnh_val3, 3);

	// The svlan arm is 12 bytes in TLV; announced as 16 it leaves 4 unread.
	esw_svlan_info sv = {0x0123};
	Bytes arm = tlv(tlv_encode_esw_svlan_info_0, &sv, (const esw_svlan_info_map *)nullptr);
	ASSERT_EQ(arm.size(), 12u);
	for (uint32_t extra : {0u, 4u}) {
		// An option starts with three words, the second being the body's length and the third its
		// kind. With extra = 0 the result is 12 + 12 = 24. With extra = 4 the length says 16, the
		// arm reads 12, and the remainder makes the option malformed.
		Bytes opt = cat({le(0, 4), le(12 + extra, 4), le(0, 4), arm, Bytes(extra)});
		eswitching_options o;
		EXPECT_EQ(tlv_decode_eswitching_options_0(&o, nullptr, opt.data(), uint32_t(opt.size()),
			      nullptr, nullptr),
		    extra ? -1 : 24)
		    << extra;
	}
}

// ---------------------------------------------------------------- attachments

TEST(IdlL2, AttachmentsOfOneValue)
{
	// Element numbers start at 0 for ifftlv_cfm_state and ifftlv_mac_flush, so element 1 is
	// unknown to the former: it is consumed, sets no bit and leaves the value 0. A repeated
	// element keeps its first value when a map is given. The number fields refuse values that are
	// too short, but ifftlv_viff_max_learn ignores a fifth byte.
	struct Case {
		const char *name;
		Bytes in;
		int32_t r;
		uint32_t bits;
		Bytes value; // the object's leading bytes
	} cases[] = {
		{"ifftlv_cfm_state", elem(1, {5}), 12, 0, {0}},
		{"ifftlv_cfm_state", elem(0, {5}), 12, 1, {5}},
		{"ifftlv_mac_flush", elem(0, {3}), 12, 1, {3}},
		{"ifftlv_mac_addr", elem(1, {1, 2, 3, 4}), 12, 1, {1, 2, 3, 4, 0, 0}},
		{"ifftlv_dyn_prof_sess_id", elem(1, {1, 2, 3, 4}), -1, 0, {}},
		{"ifftlv_viff_seq_no", elem(1, {1}), -1, 0, {}},
		{"ifftlv_viff_max_learn", elem(1, {1, 2, 3, 4, 5}), 16, 1, {1, 2, 3, 4}},
		{"ifftlv_learn_disable", cat({elem(1, {1}), elem(1, {2})}), 24, 1, {1}},
	};
	for (const Case &c : cases) {
		const idl_test_type *t = idl_test_find(c.name);
		ASSERT_NE(t, nullptr) << c.name;
		std::vector<uint8_t> o(t->size);
		// One word is enough as the map here, since the expected presence bits fit in bit 0.
		uint32_t map = 0;
		EXPECT_EQ(t->tlv_decode(o.data(), &map, c.in.data(), uint32_t(c.in.size()), nullptr,
			      nullptr),
		    c.r)
		    << c.name;
		// After a refusal neither the map nor the object is checked, so the tests do not fix their
		// contents.
		if (c.r < 0)
			continue;
		EXPECT_EQ(map, c.bits) << c.name;
		EXPECT_TRUE(std::equal(c.value.begin(), c.value.end(), o.begin())) << c.name;
	}

	// The profile name is copied as bytes, at most 81 of them, unterminated.
	for (uint32_t n : {100u, 81u, 5u}) {
		Bytes in = elem(1, Bytes(n, 'p'));
		ifftlv_dyn_prof_name d = {};
		ASSERT_EQ(tlv_decode_ifftlv_dyn_prof_name_0(&d, nullptr, in.data(), uint32_t(in.size()),
			      nullptr, nullptr),
		    int32_t(in.size()));
		// For 100 and 81 bytes the last one kept is at index 80, so a full name has no terminator
		// and must be read by length. For 5 bytes it is at index 4, and index 5 must be zero.
		EXPECT_EQ(d.dyn_prof_name[std::min(n, 81u) - 1], 'p');
		if (n < 81) {
			EXPECT_EQ(d.dyn_prof_name[n], 0);
		}
	}

	// IDR images are the padded object, whole.
	ifftlv_viff_seq_no s = {};
	uint8_t img[4] = {0x34, 0x12, 0, 0};
	// The number needs only the first two bytes, yet an image of 2 is refused because the padding
	// up to 4 counts as part of it.
	EXPECT_EQ(idr_decode_ifftlv_viff_seq_no_0(&s, img, 2, nullptr, nullptr), -1);
	EXPECT_EQ(idr_decode_ifftlv_viff_seq_no_0(&s, img, 4, nullptr, nullptr), 4);
	EXPECT_EQ(s.viff_seq_no, 0x1234);
	dcbx_info_tlv dx = {};
	EXPECT_EQ(idr_decode_dcbx_info_tlv_0(&dx, img, 3, nullptr, nullptr), -1);

	ifftlv_l2vpn_fec129_ai f = {1, 2, 3, 4, 5};
	// Bits 1 and 3 select the second and fourth members, which are elements 2 and 4. Only those
	// two are written although all five values are set.
	ifftlv_l2vpn_fec129_ai_map fm = {(1u << 1) | (1u << 3)};
	Bytes b = tlv(tlv_encode_ifftlv_l2vpn_fec129_ai_0, &f, &fm);
	EXPECT_EQ(b, cat({elem(2, le(2, 4)), elem(4, le(4, 4))}));
	ifftlv_stp_enable se = {1};
	ifftlv_stp_enable_map sm = {0};
	// A clear bit keeps a nonzero value out of the encoding, so the map and not the value decides
	// what is sent.
	EXPECT_EQ(tlv_encode_ifftlv_stp_enable_0(&se, &sm, nullptr, 0), 0u);
}

// ---------------------------------------------------------------- switching options

TEST(IdlL2, SwitchingOptionsOfBothArms)
{
	eswitching_options opts[2] = {};
	opts[0].eso_kind = 0;
	esw_svlan_info sv = {0x0123};
	// The union keeps the arm's object in body.raw, and eso_kind tells the codec which type to
	// read there. Kind and bytes must be set together.
	memcpy(opts[0].body.raw, &sv, sizeof(sv));
	opts[1].eso_kind = 1;
	esw_iff_flags_info fl = {0x1122334455667788ull};
	memcpy(opts[1].body.raw, &fl, sizeof(fl));
	eswitching_info e = {};
	e.esi_val1 = 0xfeedu;
	e.esi_options = {opts, 2};
	Bytes b = idr(idr_encode_eswitching_info_0, &e);
	// The value takes 8 bytes and the count 4. Each option adds a 12-byte header and its arm: 16
	// for the first and 20 for the second, 48 in all. The options therefore start at 12 and 28.
	ASSERT_EQ(b.size(), 48u);
	EXPECT_EQ(get32(&b[8]), 2u);
	EXPECT_EQ(get32(&b[12 + 4]), 4u);   // the svlan arm's image
	EXPECT_EQ(get32(&b[28 + 4]), 8u);   // the flags arm's image
	EXPECT_EQ(get32(&b[28 + 8]), 1u);

	Bytes t = tlv(tlv_encode_eswitching_info_0, &e, (const eswitching_info_map *)nullptr);
	eswitching_info d = {};
	eswitching_info_map m = {};
	idl_test_heap heap;
	ASSERT_EQ(tlv_decode_eswitching_info_0(&d, &m, t.data(), uint32_t(t.size()), idl_test_alloc, &heap),
	    int32_t(t.size()));
	ASSERT_EQ(d.esi_options.count, 2u);
	EXPECT_EQ(d.esi_options.items[1].eso_kind, 1u);
	EXPECT_EQ(0, memcmp(d.esi_options.items[1].body.raw, &fl, 8));
	ASSERT_NE(m.esi_options_items, nullptr);
	// Each option has its own map, whose first word holds the presence bits of the arm in use.
	EXPECT_EQ(m.esi_options_items[0].words[0], 1u);
	EXPECT_EQ(m.esi_options_items[1].words[0], 1u);
	tlv_release_eswitching_info_0(&d, &m, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);

	// The 64-bit value needs all eight bytes.
	Bytes v4 = elem(1, {1, 2, 3, 4});
	memset(&d, 0, sizeof(d));
	EXPECT_EQ(tlv_decode_eswitching_info_0(&d, nullptr, v4.data(), uint32_t(v4.size()), nullptr,
		      nullptr),
	    -1);
}

TEST(IdlL2, SwitchingOptionHeaders)
{
	// A result of 0 means that no whole option is there, and -1 that the header cannot be right.
	// In the second row an unknown kind is skipped by its length, 12 + 8 = 20. In the last row
	// 0xfffffff4 + 12 wraps to 0 in 32 bits, so the length must be checked without that sum
	// overflowing.
	struct Case {
		Bytes in;
		int32_t r;
		uint32_t kind;
	} cases[] = {
		{Bytes(11), 0, 0xffffffff},                                   // short of a header
		{cat({le(0, 4), le(8, 4), le(2, 4), Bytes(8, 9)}), 20, 2},     // unknown: consumed
		{cat({le(0, 4), le(8, 4), le(0, 4), Bytes(4)}), 0, 0xffffffff}, // body short
		{cat({le(0, 4), le(0xfffffff4, 4), le(0, 4)}), -1, 0xffffffff},
	};
	for (const Case &c : cases) {
		eswitching_options o = {};
		eswitching_options_map m = {};
		EXPECT_EQ(tlv_decode_eswitching_options_0(&o, &m, c.in.data(), uint32_t(c.in.size()),
			      nullptr, nullptr),
		    c.r);
		// When no option was taken the kind reads 0xffffffff and not the 0 the object started
		// with, because 0 is the valid svlan arm.
		EXPECT_EQ(o.eso_kind, c.kind);
		memset(&o, 0, sizeof(o));
		EXPECT_EQ(idr_decode_eswitching_options_0(&o, c.in.data(), uint32_t(c.in.size()), nullptr,
			      nullptr),
		    c.r);
		EXPECT_EQ(o.eso_kind, c.kind);
	}
}

// ---------------------------------------------------------------- small records

TEST(IdlL2, FabricMessageStringAndTolerantValue)
{
	uint8_t five[5] = {1, 2, 3, 4, 5};
	fc_fabric_msg f = {};
	f.fcf_bytes5 = {five, 5};
	f.fcf_val6 = 0x66;
	f.fcf_val8 = 0x8888;
	Bytes b = idr(idr_encode_fc_fabric_msg_0, &f);
	// A cleared message takes 56 bytes. The five string bytes push the next 32-bit field from H+12
	// to H+20, which adds 8.
	ASSERT_EQ(b.size(), 64u);
	EXPECT_EQ(get32(&b[H + 8]), 5u);
	EXPECT_EQ(b[H + 16], 5);
	EXPECT_EQ(get32(&b[H + 20]), 0x66u);
	EXPECT_EQ(get32(&b[H + 28]), 0x8888u);
	fc_fabric_msg d = {};
	idl_test_heap heap;
	ASSERT_EQ(idr_decode_fc_fabric_msg_0(&d, b.data(), uint32_t(b.size()), idl_test_alloc, &heap), 64);
	EXPECT_EQ(d.fcf_val8, 0x8888u);
	idr_release_fc_fabric_msg_0(&d, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);
	// A string longer than what remains.
	put32(b, 0);
	// The string's length now says 200 while the whole image is 68 bytes long.
	b[H + 8] = 200;
	memset(&d, 0, sizeof(d));
	EXPECT_EQ(idr_decode_fc_fabric_msg_0(&d, b.data(), uint32_t(b.size()), idl_test_alloc, &heap), -1);
	// The count is still the single allocation of the good decode, so the length was refused
	// before any memory was requested.
	EXPECT_EQ(heap.allocs, 1u);

	// Widths of 2 and 8 bytes are read as numbers. A width of 5 is not a number the decoder knows:
	// the value stays 0, but the decode succeeds and the presence bit is set all the same.
	struct Case {
		Bytes val;
		uint64_t v;
	} cases[] = {{{0x22, 0x11}, 0x1122}, {{1, 2, 3, 4, 5}, 0}, {le(0x0102030405060708ull, 8),
							       0x0102030405060708ull}};
	for (const Case &c : cases) {
		Bytes in = elem(8, c.val);
		fc_fabric_msg_map m = {};
		memset(&d, 0, sizeof(d));
		ASSERT_EQ(tlv_decode_fc_fabric_msg_0(&d, &m, in.data(), uint32_t(in.size()), nullptr,
			      nullptr),
		    int32_t(in.size()));
		EXPECT_EQ(d.fcf_val8, c.v);
		EXPECT_EQ(m.bits1, 1u << 6);
	}
}

TEST(IdlL2, TccOctetsTakeAtMostSix)
{
	struct Case {
		Bytes val;
		Bytes want;
	} cases[] = {{{1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6}}, {{1, 2, 3}, {1, 2, 3, 0, 0, 0}}};
	for (const Case &c : cases) {
		Bytes in = elem(3, c.val);
		tcc_ether_info t;
		memset(&t, 0xee, sizeof(t));
		ASSERT_EQ(tlv_decode_tcc_ether_info_0(&t, nullptr, in.data(), uint32_t(in.size()), nullptr,
			      nullptr),
		    int32_t(in.size()));
		EXPECT_EQ(Bytes(t.tcce_oct3, t.tcce_oct3 + 6), c.want);
		// Element 1 is not in the input, so a zero index here shows that the decoder cleared the
		// 0xee filling of the whole record.
		EXPECT_EQ(t.tcce_index1.index, 0u);
	}
}

// ---------------------------------------------------------------- link-level addresses

namespace {

// A kernel link-level address: head, then the data bytes.
Bytes sdl_image(uint8_t kind, uint8_t type, uint8_t alen, const Bytes &data)
{
	// The first byte is the total length, a 12-byte head plus the data, so the data must not
	// exceed 243 bytes. The largest image built here has 6 + 104 data bytes and a length of 122.
	Bytes b = {uint8_t(12 + data.size()), AF_LINK, kind, 0};
	put32(b, 0x01020304);
	b.insert(b.end(), {type, 0, alen, 0});
	b.insert(b.end(), data.begin(), data.end());
	return b;
}

Bytes counting(size_t n, uint8_t first)
{
	// Up to 256 bytes the values all differ, so a byte that ends up in the wrong place cannot go
	// unnoticed.
	Bytes b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = uint8_t(first + i);
	return b;
}

Bytes rebuilt(const idl_sockaddr_dl &dl)
{
	// A null destination only asks for the length; a result of 0 or less means that the address
	// has no kernel form, and an empty vector is returned.
	int32_t len = idl2sdl(&dl, nullptr);
	EXPECT_GT(len, 0);
	if (len <= 0)
		return {};
	// The 0x5a filling makes a byte that the conversion leaves unwritten differ from the zero
	// expected in the holes.
	Bytes out(size_t(len), 0x5a);
	EXPECT_EQ(idl2sdl(&dl, reinterpret_cast<sockaddr_dl *>(out.data())), len);
	return out;
}

} // namespace

TEST(IdlL2, LinkLevelArmsRoundTripThroughBothEncodings)
{
	// Trailers laid out byte by byte as the records' memory forms, their
	// holes zero: kind 2 two indexes and six octets, kind 10 eighteen
	// octets and two bytes, kind 15 those twenty and a LACP port state.
	Bytes tcc = cat({le(0x11, 4), le(0x22, 4), {1, 2, 3, 4, 5, 6}, {0, 0}});
	Bytes agg = counting(20, 0x40);
	Bytes lacp = counting(84, 0x80);
	// These two bytes are a hole in the port state. The rebuilt address is compared whole, so the
	// input has to hold zeros there.
	lacp[74] = lacp[75] = 0;
	Bytes ae = cat({agg, lacp});
	// Kind 6: the tag block (2, 3, 2 and 1 values), one map entry, then
	// the address.
	Bytes tags = cat({le(0x0101, 2), le(0x0202, 2), le(0x0303, 2), le(0x0404, 2), le(0x0505, 2),
	    le(0x0606, 2), le(0x0707, 2), le(0x0808, 2)});
	// The address length of 30 covers 16 bytes of tags, one 8-byte entry and a 6-byte address. The
	// resize then fills the data area with zeros up to 48.
	Bytes vlan = cat({tags, {1, 2, 3, 4, 0x55, 0x05, 0x66, 0x06}, counting(6, 0xa0)});
	vlan.resize(48);

	struct Case {
		uint8_t kind;
		uint8_t alen;
		Bytes data;
	} cases[] = {
		{2, 6, cat({counting(6, 1), tcc})},
		{10, 6, cat({counting(6, 1), agg})},
		{15, 6, cat({counting(6, 1), ae})},
		{6, 16 + 8 + 6, vlan},
	};
	for (const Case &c : cases) {
		Bytes k = sdl_image(c.kind, c.kind == 6 ? IFT_L2VLAN : IFT_ETHER, c.alen, c.data);
		// sdl2idl is given a cursor over this buffer and no allocator, so dl needs no release. The
		// buffer and the source bytes are declared before dl and live as long as it is used.
		alignas(8) uint8_t scratch[SDL_SCRATCH_SIZE];
		sdl_cursor cur = {scratch, 0, sizeof(scratch)};
		idl_sockaddr_dl dl;
		sdl2idl(reinterpret_cast<const sockaddr_dl *>(k.data()), &dl, &cur);
		ASSERT_EQ(dl.sdl_infos.count, 1u) << int(c.kind);
		EXPECT_EQ(dl.sdl_infos.items[0].disc, c.kind);
		// For kind 6 the length drops from 30 to 6, because the tag block and the entry have
		// become an item. Going back, idl2sdl has to add those 24 bytes again.
		EXPECT_EQ(dl.sdl_alen, 6);
		EXPECT_EQ(rebuilt(dl), k) << int(c.kind);

		const uint8_t *arm = dl.sdl_infos.items[0].body.raw;
		if (c.kind == 2) {
			auto *t = reinterpret_cast<const tcc_ether_info *>(arm);
			EXPECT_EQ(t->tcce_index2.index, 0x22u);
			EXPECT_EQ(t->tcce_oct3[5], 6);
		} else if (c.kind == 15) {
			auto *s = reinterpret_cast<const sdl_ae_lacp_opt *>(arm);
			// The twentieth byte of the trailer is the last of agg_opt, and the port state starts
			// right behind it; its last word is at byte 80 of 84.
			EXPECT_EQ(s->salo_agg.ao_byte3, 0x40 + 19);
			EXPECT_EQ(s->salo_lacp.lpo_pdu_count2, get32(&lacp[80]));
		} else if (c.kind == 6) {
			auto *v = reinterpret_cast<const vlan_tag_map_idl *>(arm);
			// The tag block is split by fixed positions: values 1 and 2 go to the first list, 3 to
			// 5 to single fields, 6 and 7 to the second list, and 8 to the last field.
			ASSERT_EQ(v->vtm_tags.vtag_list1.count, 2u);
			EXPECT_EQ(v->vtm_tags.vtag_list1.items[1], 0x0202);
			EXPECT_EQ(v->vtm_tags.vtag_val4, 0x0505);
			ASSERT_EQ(v->vtm_tags.vtag_list5.count, 2u);
			EXPECT_EQ(v->vtm_tags.vtag_list5.items[0], 0x0606);
			EXPECT_EQ(v->vtm_tags.vtag_val6, 0x0808);
			ASSERT_EQ(v->vtm_maps.count, 1u);
			EXPECT_EQ(v->vtm_maps.items[0].vmi_val5, 0x0555);
		}

		// Both encodings of the message form decode to a form that
		// rebuilds the same bytes.
		for (bool use_tlv : {true, false}) {
			Bytes w(use_tlv ? tlv_encode_idl_sockaddr_dl_0(&dl, nullptr, nullptr, 0)
					: idr_encode_idl_sockaddr_dl_0(&dl, nullptr, 0));
			if (use_tlv)
				tlv_encode_idl_sockaddr_dl_0(&dl, nullptr, w.data(), uint32_t(w.size()));
			else
				idr_encode_idl_sockaddr_dl_0(&dl, w.data(), uint32_t(w.size()));
			// Here the decoder allocates, so back owns its blocks. It has to be rebuilt into
			// kernel form before the release further down.
			idl_sockaddr_dl back = {};
			idl_test_heap heap;
			int32_t r = use_tlv ? tlv_decode_idl_sockaddr_dl_0(&back, nullptr, w.data(),
						  uint32_t(w.size()), idl_test_alloc, &heap)
					    : idr_decode_idl_sockaddr_dl_0(&back, w.data(), uint32_t(w.size()),
						  idl_test_alloc, &heap);
			ASSERT_EQ(r, int32_t(w.size())) << int(c.kind) << use_tlv;
			EXPECT_EQ(rebuilt(back), k) << int(c.kind) << use_tlv;
			if (use_tlv)
				tlv_release_idl_sockaddr_dl_0(&back, nullptr, idl_test_free, &heap);
			else
				idr_release_idl_sockaddr_dl_0(&back, idl_test_free, &heap);
			EXPECT_EQ(heap.outstanding(), 0u);
		}
	}
}

// A kind-6 address whose entry count would reach below its tag block or
// past its end is plain data: no item, every data byte the address's.
TEST(IdlL2, ShortVlanAddressesAreReadAsPlainData)
{
	// The address length must be at least 16 for the tag block and must not exceed the data.
	// Lengths 0, 8 and 15 fail the first condition; 24 in 16 bytes, 40 in 28 and 255 in 40 fail
	// the second.
	struct Case {
		uint8_t alen;
		size_t data;
		bool plain;
	} cases[] = {
		{0, 20, true},
		{8, 20, true},
		{15, 30, true},
		{16 + 8, 16, true},       // an entry the address does not hold
		{16 + 3 * 8, 28, true},
		{255, 40, true},
		{16, 16, false},          // the tag block alone
		{16 + 8, 24, false},      // exactly one entry
	};
	for (const Case &c : cases) {
		Bytes k = sdl_image(6, IFT_ETHER, c.alen, counting(c.data, 1));
		alignas(8) uint8_t scratch[SDL_SCRATCH_SIZE];
		sdl_cursor cur = {scratch, 0, sizeof(scratch)};
		idl_sockaddr_dl dl;
		sdl2idl(reinterpret_cast<const sockaddr_dl *>(k.data()), &dl, &cur);
		if (!c.plain) {
			ASSERT_EQ(dl.sdl_infos.count, 1u) << int(c.alen);
			// What remains after the tag block and the whole entries is the address proper. Both
			// rows give 0: 16 - 16 - 0 and 24 - 16 - 8.
			EXPECT_EQ(dl.sdl_alen, c.alen - 16 - (c.alen - 16) / 8 * 8);
			continue;
		}
		EXPECT_EQ(dl.sdl_infos.count, 0u) << int(c.alen);
		EXPECT_EQ(dl.sdl_alen, c.alen);
		ASSERT_EQ(dl.sdl_data.len, c.data);
		EXPECT_EQ(Bytes(dl.sdl_data.data, dl.sdl_data.data + c.data), counting(c.data, 1));
		// Back in kernel form: the same bytes, with no kind.
		Bytes want = k;
		// Byte 2 of the image is the kind. No item was produced, so there is nothing from which
		// idl2sdl could restore it.
		want[2] = 0;
		if (uint32_t(c.alen) <= c.data)
			EXPECT_EQ(rebuilt(dl), want) << int(c.alen);
		else
			EXPECT_LT(idl2sdl(&dl, nullptr), 0); // its address cannot lie inside
	}
}

// The unions carry the layer-2 records as live arms: a cleared record
// travels as its image, not as an empty body.
TEST(IdlL2, UnionsCarryTheLayerTwoRecords)
{
	// The code selects the union's arm, and image is the size of that arm's cleared record in IDR.
	struct Case {
		uint32_t code;
		uint32_t image;
	} infos[] = {
		{112, 84}, {113, 44}, {161, 4}, {162, 4}, {163, 4}, {164, 4}, {165, 4}, {166, 4},
		{193, 4}, {194, 4}, {196, 8}, {197, 4}, {198, 4}, {202, 8}, {209, 4}, {216, 4},
		{223, 4}, {244, 4}, {246, 200}, {247, 12}, {248, 84}, {249, 8}, {280, 12}, {281, 4},
		{282, 4}, {283, 8}, {284, 8}, {286, 4}, {300, 4}, {306, 4}, {307, 4}, {308, 4},
		{314, 4}, {315, 4}, {316, 4}, {318, 20}, {323, 4}, {340, 16},
	};
	for (const Case &c : infos) {
		rts_msg_info a = {};
		a.code = c.code;
		Bytes b = idr(idr_encode_rts_msg_info_0, &a);
		// The union's header takes 12 bytes, with the body's length in its second word. An arm
		// treated as unknown would not give these sizes.
		ASSERT_EQ(b.size(), 12u + c.image) << c.code;
		EXPECT_EQ(get32(&b[4]), c.image) << c.code;
	}

	// These are the four kinds of the address test. Kind 6 has a 20-byte empty tag record and a
	// zero entry count; kind 15 joins the 20 and 84 bytes of its two records.
	Case links[] = {{2, 16}, {6, 24}, {10, 20}, {15, 104}};
	for (const Case &c : links) {
		sdl_info s = {};
		s.disc = c.code;
		Bytes b = idr(idr_encode_sdl_info_0, &s);
		EXPECT_EQ(b.size(), 12u + c.image) << c.code;
	}

	Case bodies[] = {{82, 88}, {84, 116}, {88, 100}, {94, 56}};
	for (const Case &c : bodies) {
		// The message body is held by reference, so it needs memory of its own: 256 zero bytes,
		// aligned for 64-bit members and larger than any of the four records. The vector keeps
		// ownership and m is not released.
		std::vector<uint64_t> body(32);
		rts_msg m = {};
		m.type = c.code;
		m.body.ref = body.data();
		Bytes b = idr(idr_encode_rts_msg_0, &m);
		ASSERT_EQ(b.size(), 12u + c.image) << c.code;
		rts_msg d = {};
		idl_test_heap heap;
		ASSERT_EQ(idr_decode_rts_msg_0(&d, b.data(), uint32_t(b.size()), idl_test_alloc, &heap),
		    int32_t(b.size()));
		EXPECT_EQ(d.type, c.code);
		// The decoder allocates the body itself and stores the pointer in ref. Release finds the
		// body's type through d.type, so the type must be left unchanged until then.
		EXPECT_NE(d.body.ref, nullptr);
		idr_release_rts_msg_0(&d, idl_test_free, &heap);
		EXPECT_EQ(heap.outstanding(), 0u);
	}
}
