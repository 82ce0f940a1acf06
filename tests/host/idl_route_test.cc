// Route, route-match, next-hop, statistics, composite, bridge-domain,
// route-table and name-table messages byte for byte: the stated sizes and
// offsets, the out-of-order and slot elements, and the request field
// checks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "fakes.h"
#include "idl_if_util.h"
#include "idl/idl_gen_test.h"
#include "netrtsock/route/rtsock_reqfields.h"

namespace {

using idltest::Bytes;
using idltest::elem;
using idltest::get32;
using idltest::idr;
using idltest::put32;
using idltest::tlv;

// Builds the value part of an element that holds one 32-bit number. elem puts eight bytes of tag
// and length in front of it, so elem(31, u32v(64)) takes 12 bytes in a run.
Bytes u32v(uint32_t v)
{
	Bytes b;
	put32(b, v);
	return b;
}

// The element numbers of a run, in order.

constexpr uint32_t H = 28;  // header image without attachments

// ---------------------------------------------------------------- zero messages

TEST(IdlRoute, ZeroMessagesTakeTheRuledSizes)
{
	// The information record of kind 0 is its inline generic arm with an
	// empty byte string: 20 TLV and 16 IDR bytes.
	struct Case {
		// The name is looked up at run time, so it must match an entry that idl_test_find knows; a
		// missing entry stops the test before its sizes are used.
		const char *name;
		uint32_t tlv, idr;
	} cases[] = {
		{"rnh_msg", 1872, 412},
		{"rnhs_msg", 948, 220},
		{"rnhc_msg", 296, 76},
		{"ifbd_msg", 0, 116},
		{"bd_msg", 0, 108},
		{"rt_cos_uinfo", 36, 12},
	};
	for (const Case &c : cases) {
		const idl_test_type *t = idl_test_find(c.name);
		ASSERT_NE(t, nullptr) << c.name;
		std::vector<uint8_t> z(t->size);
		// A table value of 0 marks a type whose TLV size is not stated here, so only its IDR size
		// is compared.
		if (c.tlv) {
			// The call passes no map and no output buffer. It then returns the length the encoding
			// needs, which lets the test check a size without storing any bytes.
			EXPECT_EQ(t->tlv_encode(z.data(), nullptr, nullptr, 0), c.tlv) << c.name;
		}
		EXPECT_EQ(t->idr_encode(z.data(), nullptr, 0), c.idr) << c.name;
	}
	// The two sizes differ only in how the empty string is written: after 12 header bytes the TLV
	// form adds a bare 8-byte element (20), while the IDR form adds a 4-byte length of zero (16).
	rnh_info ri = {};
	EXPECT_EQ(tlv_encode_rnh_info_0(&ri, nullptr, nullptr, 0), 20u);
	EXPECT_EQ(idr_encode_rnh_info_0(&ri, nullptr, 0), 16u);
}

// These are sizes in memory, not lengths on the wire: rnh_msg is 448 bytes as an object, although
// its cleared IDR image above is 412. A member added to one of these records, or one that changes
// its width, shows up here as a changed constant.
TEST(IdlRoute, ConstantsAreTheObjectAndMapSizes)
{
	EXPECT_EQ(tlv_rtti_sizeof_rt_msg_0, 228u);
	EXPECT_EQ(tlv_rtti_sizeof_map_rt_msg_0, 132u);
	EXPECT_EQ(idr_rtti_sizeof_rnh_msg_0, 448u);
	EXPECT_EQ(tlv_rtti_sizeof_map_rnh_msg_0, 376u);
	EXPECT_EQ(tlv_rtti_sizeof_ntbl_msg_0, 64u);
	EXPECT_EQ(idr_rtti_sizeof_ntbl_msg_0, 64u);
	EXPECT_EQ(tlv_rtti_sizeof_map_rtb_msg_0, 60u);
	EXPECT_EQ(tlv_rtti_sizeof_rttable_tlvs_0, 12u);
}

// ---------------------------------------------------------------- route messages

TEST(IdlRoute, RouteElementsRunInDeclarationOrder)
{
	// A null map makes the encoder write the members of a cleared record even though they are
	// zero. The list below is therefore the declaration order of the record, with 41 standing
	// between 17 and 18, and not the numeric order of the tags.
	rt_msg r = {};
	Bytes b = tlv(tlv_encode_rt_msg_0, &r, (const rt_msg_map *)nullptr);
	// The sequences 27, 31 and 39 are empty: no element of theirs.
	std::vector<uint32_t> want = {1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15, 16, 17, 41,
	    18, 19, 20, 21, 22, 23, 24, 25, 26, 28, 29, 30, 32, 33, 34, 35, 36, 37, 38, 40};
	EXPECT_EQ(idltest::elem_numbers(b), want);

	// An element of tag 8 is skipped.
	Bytes in = elem(8, u32v(5));
	// The unknown element takes 12 bytes, and this one takes 8 + 2 rounded up to 12. The decoder
	// has to return 24, because skipped elements count as consumed input, and the table number is
	// read little-endian as 0x1234.
	Bytes rest = elem(3, {0x34, 0x12});
	in.insert(in.end(), rest.begin(), rest.end());
	rt_msg d = {};
	idl_test_heap heap;
	ASSERT_EQ(tlv_decode_rt_msg_0(&d, nullptr, in.data(), uint32_t(in.size()), idl_test_alloc,
		      &heap),
	    int32_t(in.size()));
	EXPECT_EQ(d.rt_table_id, 0x1234);
	tlv_release_rt_msg_0(&d, nullptr, idl_test_free, &heap);
}

TEST(IdlRoute, IndexWithItsInnerBitClearIsAnEmptyElement)
{
	rt_msg r = {};
	// The index holds 77, but the encoder goes by the maps and not by the value. With the outer
	// bit set and the inner one clear, the number must not appear in the output.
	r.rt_nh_index.index = 77;
	rt_msg_map m = {};
	m.bits2 = 1;  // field 16 present, its own map clear
	Bytes b = tlv(tlv_encode_rt_msg_0, &r, &m);
	EXPECT_EQ(b, elem(16, {}));

	rt_msg d = {};
	rt_msg_map dm = {};
	idl_test_heap heap;
	// Eight bytes is just the header of an element with an empty value. The decoder reports the
	// outer member as present and the inner one as absent, so the map that went in comes back
	// unchanged.
	ASSERT_EQ(tlv_decode_rt_msg_0(&d, &dm, b.data(), uint32_t(b.size()), idl_test_alloc, &heap),
	    8);
	EXPECT_EQ(d.rt_nh_index.index, 0u);
	EXPECT_EQ(dm.bits2, 1u);
	EXPECT_EQ(dm.rt_nh_index_map.bits0, 0u);

	// With both bits set the number travels one level down: the inner element is 12 bytes long and
	// the outer one 8 + 12 = 20.
	m.rt_nh_index_map.bits0 = 1;
	EXPECT_EQ(tlv(tlv_encode_rt_msg_0, &r, &m), elem(16, elem(1, u32v(77))));
}

TEST(IdlRoute, PrefixesOfNoBitsAndOfThirtyThree)
{
	// Thirty-three bits reach one bit into the fifth byte, and the address is carried here as two
	// whole words, so the case has 8 bytes. The prefix of no bits goes with a null pointer and a
	// length of 0.
	uint8_t addr[8] = {10, 1, 2, 3, 0x80, 0, 0, 0};
	struct Case {
		uint16_t plen;
		uint32_t bytes;
	} cases[] = {{0, 0}, {33, 8}};
	for (const Case &c : cases) {
		rt_msg r = {};
		r.rt_prefix.plen = c.plen;
		r.rt_prefix.addr = {c.bytes ? addr : nullptr, c.bytes};
		Bytes b = idr(idr_encode_rt_msg_0, &r);
		// The address is the only part whose length varies: 184 bytes without it and 184 + 8 = 192
		// with it. The prefix length stands at H + 56, the byte count at H + 60 and the bytes
		// themselves from H + 64.
		EXPECT_EQ(b.size(), 184u + c.bytes);
		EXPECT_EQ(b[H + 56], c.plen);
		EXPECT_EQ(get32(&b[H + 60]), c.bytes);
		EXPECT_EQ(0, memcmp(&b[H + 64], addr, c.bytes));
		rt_msg d = {};
		idl_test_heap heap;
		ASSERT_EQ(idr_decode_rt_msg_0(&d, b.data(), uint32_t(b.size()), idl_test_alloc, &heap),
		    int32_t(b.size()));
		EXPECT_EQ(d.rt_prefix.plen, c.plen);
		EXPECT_EQ(d.rt_prefix.addr.len, c.bytes);
		// An empty address decodes to a null pointer and not to an allocation of no bytes, so code
		// that uses the record has to look at the length before it reads the data.
		EXPECT_EQ(d.rt_prefix.addr.data == nullptr, c.bytes == 0);
		// The decoded address belongs to the record. Releasing it with the matching free function
		// has to bring the heap back to nothing outstanding, in the empty case as well.
		idr_release_rt_msg_0(&d, idl_test_free, &heap);
		EXPECT_EQ(heap.outstanding(), 0u);
	}
}

TEST(IdlRoute, FlagsAreWidthTolerantAndTheStampIsNot)
{
	// Three lengths of the same flags element. Eight bytes give the low four, read little-endian
	// as 0x04030201; two bytes are widened, so {9, 0} gives 9; three bytes are no accepted width
	// and read as 0.
	struct Case {
		Bytes val;
		uint32_t flags;
	} cases[] = {
		{{1, 2, 3, 4, 5, 6, 7, 8}, 0x04030201},
		{{1, 2, 3}, 0},
		{{9, 0}, 9},
	};
	for (const Case &c : cases) {
		Bytes in = elem(19, c.val);
		rt_msg d = {};
		rt_msg_map dm = {};
		ASSERT_EQ(tlv_decode_rt_msg_0(&d, &dm, in.data(), uint32_t(in.size()), nullptr, nullptr),
		    int32_t(in.size()));
		EXPECT_EQ(d.rt_flags, c.flags);
		// The presence bit is set even where the width was not accepted and the value reads as 0.
		// Code that looks only at the map cannot tell this from flags that were sent as zero.
		EXPECT_EQ(dm.bits6 & 1, 1u);
	}
	// The same four bytes that would do for the flags are too short for tag 38, and the whole
	// message is refused with -1 instead of the value being read as 0.
	Bytes in = elem(38, u32v(1));
	rt_msg d = {};
	EXPECT_EQ(tlv_decode_rt_msg_0(&d, nullptr, in.data(), uint32_t(in.size()), nullptr, nullptr),
	    -1);
}

TEST(IdlRoute, ZeroBasedAttachmentsUseTagZero)
{
	// Tag 0 is an ordinary tag in these attachment records and does not end the run. Each one-byte
	// value is padded to a word, so the two elements take 12 bytes apiece.
	rt_tlv_arpnh_vrrp_info v = {7, 9};
	Bytes b = tlv(tlv_encode_rt_tlv_arpnh_vrrp_info_0, &v,
	    (const rt_tlv_arpnh_vrrp_info_map *)nullptr);
	Bytes want = elem(0, {7});
	Bytes b1 = elem(1, {9});
	want.insert(want.end(), b1.begin(), b1.end());
	EXPECT_EQ(b, want);

	// A tag-1 element inside the interface address is skipped.
	Bytes in = elem(1, {1});
	Bytes a = elem(0, {10, 0, 0});
	in.insert(in.end(), a.begin(), a.end());
	rt_tlv_ifaddr d = {};
	idl_test_heap heap;
	ASSERT_EQ(tlv_decode_rt_tlv_ifaddr_0(&d, nullptr, in.data(), uint32_t(in.size()),
		      idl_test_alloc, &heap),
	    int32_t(in.size()));
	// The length kept is the 3 bytes stated in the element. The padding byte that rounds the
	// element up to a word is consumed but does not become part of the address.
	EXPECT_EQ(d.rtia_addr.len, 3u);
	tlv_release_rt_tlv_ifaddr_0(&d, nullptr, idl_test_free, &heap);
}

TEST(IdlRoute, ClassOfServiceWithoutRewritesIsThreeElements)
{
	// The two codings treat an empty rewrite list differently. The TLV form leaves it out, giving
	// 3 * 12 = 36 bytes, while the IDR image keeps a count word of 0 at offset 8 and so ends at
	// 12.
	rt_cos_uinfo c = {};
	c.rtcu_version = 1;
	Bytes b = tlv(tlv_encode_rt_cos_uinfo_0, &c, (const rt_cos_uinfo_map *)nullptr);
	EXPECT_EQ(b.size(), 36u);
	EXPECT_EQ(idltest::elem_numbers(b), (std::vector<uint32_t>{1, 2, 3}));
	Bytes i = idr(idr_encode_rt_cos_uinfo_0, &c);
	ASSERT_EQ(i.size(), 12u);
	EXPECT_EQ(get32(&i[8]), 0u);
}

// The member check of a route request of kind 3.
TEST(IdlRoute, MemberFixupCountsTheRecords)
{
	// Only the first record gets a size, since the fixup takes the sender's record size from
	// there. The second one starts at 0 and is filled in by the call.
	rnhlist_info m[2] = {};
	m[0].rnhl_size = 100;
	rt_msg r = {};
	r.rt_nh_info.rnhi_type = 3;
	rnh_info_unilist list = {};
	list.rnhiu_members = {m, 2};
	// Only the list header is copied into the union. Its pointer still leads to m, so the sizes
	// that the fixup writes can be read back from the local array.
	memcpy(r.rt_nh_info.rnhi_u.raw, &list, sizeof(list));

	// A total of 200 over a first size of 100 gives 2 records, which matches the list. The fixup
	// then rewrites the sizes to 156 for a record and 2 * 156 = 312 for the total.
	r.rt_nh_info_len = 200;
	ASSERT_EQ(rt_nhlist_info_fixup(&r), 0);
	EXPECT_EQ(r.rt_nh_info_len, 312u);
	EXPECT_EQ(m[1].rnhl_size, 156);

	fake::console.clear();
	// The call before left the first size at 156, so this total stands for 3 records against a
	// list of 2. The fixup returns 22 and prints the list's count first and the computed one
	// second.
	r.rt_nh_info_len = 156 * 3;
	EXPECT_EQ(rt_nhlist_info_fixup(&r), 22);
	EXPECT_EQ(fake::console, "rt_nhlist_info_fixup: rnhm_info count mismatch: 2 3\n");
	fake::console.clear();

	// No total, no first size, or another kind: nothing to check.
	r.rt_nh_info_len = 0;
	EXPECT_EQ(rt_nhlist_info_fixup(&r), 0);
	r.rt_nh_info_len = 5;
	// A first size of zero leaves nothing to divide the total by. The call succeeds and the total
	// stays at 5 instead of being rewritten.
	m[0].rnhl_size = 0;
	EXPECT_EQ(rt_nhlist_info_fixup(&r), 0);
	EXPECT_EQ(r.rt_nh_info_len, 5u);
	r.rt_nh_info.rnhi_type = 4;
	EXPECT_EQ(rt_nhlist_info_fixup(&r), 0);
}

// ---------------------------------------------------------------- next-hop messages

TEST(IdlRnhMsg, SlotsAreSixtyFourElementsAndTheSixtyFifthIsIgnored)
{
	rnh_msg r = {};
	// Indexes start at 1 here, but cleared slots would be encoded as well: the null map makes the
	// encoder write an element for each of the 64 slots, whatever it holds.
	for (uint32_t i = 0; i < 64; i++)
		r.rnhm_members[i].index = i + 1;
	Bytes b = tlv(tlv_encode_rnh_msg_0, &r, (const rnh_msg_map *)nullptr);
	std::vector<uint32_t> t = idltest::elem_numbers(b);
	EXPECT_EQ(std::count(t.begin(), t.end(), 30u), 64);
	// 24 and 39 are empty sequences; 39 would stand between 24 and 25.
	auto at = [&](uint32_t n) { return std::find(t.begin(), t.end(), n) - t.begin(); };
	EXPECT_LT(at(23), at(25));
	// The first tag 31 follows exactly 64 places after the first tag 30, which shows that the
	// slots form one unbroken run in the output.
	EXPECT_EQ(at(30) + 64, at(31));

	Bytes in;
	// Sixty-five elements carry 100 to 164. Slot 63 must end up with 163, and the last value, 164,
	// has no slot: it is read past without an error and without touching the next member.
	for (uint32_t i = 0; i < 65; i++) {
		Bytes e = elem(30, elem(1, u32v(100 + i)));
		in.insert(in.end(), e.begin(), e.end());
	}
	// This element follows the surplus one. Reading 64 from it shows that the decoder found the
	// right place again after the element it did not store.
	Bytes tail = elem(31, u32v(64));
	in.insert(in.end(), tail.begin(), tail.end());
	rnh_msg d = {};
	rnh_msg_map dm = {};
	ASSERT_EQ(tlv_decode_rnh_msg_0(&d, &dm, in.data(), uint32_t(in.size()), nullptr, nullptr),
	    int32_t(in.size()));
	EXPECT_EQ(d.rnhm_members[0].index, 100u);
	EXPECT_EQ(d.rnhm_members[63].index, 163u);
	EXPECT_EQ(d.rnhm_member_count, 64u);
	EXPECT_EQ(dm.rnhm_members_maps[63].bits0, 1u);
}

TEST(IdlRnhMsg, TagThirtyNineBetweenTwentyFourAndTwentyFive)
{
	msg_tagp t = {};
	t.mtp_int.mti_kind = 1;
	rnh_msg r = {};
	// The sequence borrows the local record, which must live until the encoding is done. One item
	// is enough to make tag 39 appear, as an empty sequence writes no element.
	r.rnhm_tags = {&t, 1};
	Bytes b = tlv(tlv_encode_rnh_msg_0, &r, (const rnh_msg_map *)nullptr);
	std::vector<uint32_t> g = idltest::elem_numbers(b);
	auto at = [&](uint32_t n) { return std::find(g.begin(), g.end(), n) - g.begin(); };
	// Tag 24 is an empty sequence here and leaves no gap, so 23, 39 and 25 are direct neighbours
	// in the output.
	EXPECT_EQ(at(39), at(23) + 1);
	EXPECT_EQ(at(25), at(39) + 1);
	rnh_msg d = {};
	idl_test_heap heap;
	ASSERT_EQ(tlv_decode_rnh_msg_0(&d, nullptr, b.data(), uint32_t(b.size()), idl_test_alloc,
		      &heap),
	    int32_t(b.size()));
	// Decoded items live in storage from the allocator, unlike the borrowed one above, so the
	// record has to be released before the heap is checked.
	ASSERT_EQ(d.rnhm_tags.count, 1u);
	EXPECT_EQ(d.rnhm_tags.items[0].mtp_int.mti_kind, 1u);
	tlv_release_rnh_msg_0(&d, nullptr, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);
}

TEST(IdlRnhMsg, MalformedFieldsAreRefused)
{
	struct Case {
		Bytes in;
		int32_t want;
	} cases[] = {
		{elem(5, {1, 2}), -1},                           // u32 short
		{elem(23, {1}), -1},                             // u16 short
		{elem(3, [] { Bytes v = elem(1, u32v(1)); v.push_back(0); v.push_back(0); v.push_back(0); v.push_back(0); return v; }()), -1},
		{elem(20, {1, 2}), -2},                          // no allocator
	};
	// No allocator is given. A value of the wrong shape yields -1, while -2 means that a
	// well-formed, non-empty byte string had nowhere to go. In the third case four bytes are left
	// after the inner element, too few for another 8-byte header.
	for (const Case &c : cases) {
		rnh_msg d = {};
		EXPECT_EQ(tlv_decode_rnh_msg_0(&d, nullptr, c.in.data(), uint32_t(c.in.size()), nullptr,
			      nullptr),
		    c.want);
	}
	// Two empty byte strings are fine; a second after a non-empty one is not.
	Bytes two = elem(20, {});
	Bytes e2 = elem(20, {});
	two.insert(two.end(), e2.begin(), e2.end());
	rnh_msg d = {};
	EXPECT_EQ(tlv_decode_rnh_msg_0(&d, nullptr, two.data(), uint32_t(two.size()), nullptr, nullptr),
	    16);
	// Here the first string owns storage when the later ones arrive. Without a map the decoder
	// refuses the input instead of overwriting the pointer, and the release after the refusal
	// still finds the first string and gives it back.
	Bytes dup = elem(20, {1});
	dup.insert(dup.end(), e2.begin(), e2.end());
	Bytes e3 = elem(20, {2});
	dup.insert(dup.end(), e3.begin(), e3.end());
	idl_test_heap heap;
	EXPECT_EQ(tlv_decode_rnh_msg_0(&d, nullptr, dup.data(), uint32_t(dup.size()), idl_test_alloc,
		      &heap),
	    -1);
	tlv_release_rnh_msg_0(&d, nullptr, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);
}

TEST(IdlRnhMsg, StatisticsCountersNeedEightBytes)
{
	// Whether a short counter is accepted depends on the message. The statistics message refuses
	// four bytes for tag 4, but the message decoded next widens a four-byte value to 64 bits.
	Bytes in = elem(4, u32v(1));
	rnhs_msg s = {};
	EXPECT_EQ(tlv_decode_rnhs_msg_0(&s, nullptr, in.data(), uint32_t(in.size()), nullptr, nullptr),
	    -1);
	in = elem(2, u32v(0x11223344));
	rnhc_msg c = {};
	ASSERT_EQ(tlv_decode_rnhc_msg_0(&c, nullptr, in.data(), uint32_t(in.size()), nullptr, nullptr),
	    12);
	EXPECT_EQ(c.rnhc_value2, 0x11223344ull);
	// Tag 11 of the statistics message is unknown and skipped.
	in = elem(11, u32v(1));
	EXPECT_EQ(tlv_decode_rnhs_msg_0(&s, nullptr, in.data(), uint32_t(in.size()), nullptr, nullptr),
	    12);
}

// ---------------------------------------------------------------- bridge domains

TEST(IdlBridge, InterfaceKeyElementsInMemberOrder)
{
	ifbd_key k = {};
	Bytes b = tlv(tlv_encode_ifbd_key_0, &k, (const ifbd_key_map *)nullptr);
	// The tags come out in member order, so 5 and 6 stand before 2. Code that reads the output
	// must go by the tag and not expect rising numbers. The word at offset 4 is the length of the
	// first element's value.
	EXPECT_EQ(idltest::elem_numbers(b), (std::vector<uint32_t>{1, 5, 6, 2, 4, 3}));
	EXPECT_EQ(get32(&b[4]), 12u);

	ifbd_msg m = {};
	m.ifbdm_vmap.ifbv_map.vmap_val1 = 0xab;
	Bytes i = idr(idr_encode_ifbd_msg_0, &m);
	ASSERT_EQ(i.size(), 116u);
	EXPECT_EQ(i[92], 0xab);

	// Tags 11 and 12 of the interface message are skipped, as is 18 of
	// the domain message.
	Bytes in = elem(11, u32v(1));
	// Both elements are unknown to this message. The result of 24 is 12 bytes for each, so a
	// message made up only of skipped elements still decodes as a success.
	Bytes e12 = elem(12, u32v(1));
	in.insert(in.end(), e12.begin(), e12.end());
	ifbd_msg d = {};
	EXPECT_EQ(tlv_decode_ifbd_msg_0(&d, nullptr, in.data(), uint32_t(in.size()), nullptr, nullptr),
	    24);
	in = elem(18, u32v(1));
	bd_msg bd = {};
	EXPECT_EQ(tlv_decode_bd_msg_0(&bd, nullptr, in.data(), uint32_t(in.size()), nullptr, nullptr),
	    12);
}

TEST(IdlBridge, DomainStringMovesTheLaterFields)
{
	// The string has 3 bytes and is padded to 4 because a count word comes next. That makes the
	// image 108 + 4 = 112 bytes long and moves what follows the string by 4.
	uint8_t s[3] = {1, 2, 3};
	bd_msg m = {};
	m.bdm_bytes5 = {s, 3};
	m.bdm_vtag.bvt_tags1[0] = 0x4455;
	m.bdm_val22 = 0xdeadbeef;
	Bytes b = idr(idr_encode_bd_msg_0, &m);
	ASSERT_EQ(b.size(), 112u);
	// The string's count is at H + 12 and its bytes start at H + 16. The next count lands at H +
	// 20 and the tags at H + 24, where the low byte of 0x4455 comes first.
	EXPECT_EQ(get32(&b[H + 12]), 3u);
	EXPECT_EQ(get32(&b[H + 20]), 0u) << "field 6's count";
	EXPECT_EQ(b[H + 24], 0x55);
	EXPECT_EQ(get32(&b[H + 80]), 0xdeadbeefu);

	// Short arrays fill their head; the attachment images are whole words.
	Bytes in = elem(1, {7, 0});
	bridge_vtag v = {};
	ASSERT_EQ(tlv_decode_bridge_vtag_0(&v, nullptr, in.data(), uint32_t(in.size()), nullptr,
		      nullptr),
	    12);
	EXPECT_EQ(v.bvt_tags1[0], 7);
	EXPECT_EQ(v.bvt_tags1[1], 0);
	uint8_t img[4] = {1, 2, 0, 0};
	bdtlv_sequence_no sn = {};
	// The number itself needs only the first two bytes, but the image is a whole word. Three bytes
	// are therefore refused although the value could be read from them.
	EXPECT_EQ(idr_decode_bdtlv_sequence_no_0(&sn, img, 3, nullptr, nullptr), -1);
	EXPECT_EQ(idr_decode_bdtlv_sequence_no_0(&sn, img, 4, nullptr, nullptr), 4);
	EXPECT_EQ(sn.bdsn_seq, 0x201);
}

// The domain message's 64-bit value takes 1, 2, 4 or 8 bytes and reads
// any other length as 0 (still present); its index walks inner elements,
// skipping other tags and ending exactly at the value's end; the tag and
// TPID arrays take the whole items their value holds, at most their size.
TEST(IdlBridge, TolerantValuesIndexesAndArrays)
{
	struct Width {
		Bytes value;
		uint64_t want;
	} const widths[] = {
	    {{0x11}, 0x11},
	    {{0x11, 0x22}, 0x2211},
	    {{0x11, 0x22, 0x33}, 0},
	    {{0x11, 0x22, 0x33, 0x44}, 0x44332211},
	    {{1, 2, 3, 4, 5, 6, 7, 8}, 0x0807060504030201ull},
	    {{}, 0},
	};
	for (const Width &w : widths) {
		Bytes in = elem(2, w.value);
		// The record gets no initialiser, so the test relies on the decoder to set the members it
		// reads below, including the zeros expected for the lengths of 0 and 3.
		bd_msg m;
		bd_msg_map map;
		ASSERT_EQ(tlv_decode_bd_msg_0(&m, &map, in.data(), uint32_t(in.size()), nullptr,
			      nullptr),
		    int32_t(in.size()))
		    << w.value.size();
		EXPECT_EQ(m.bdm_val2, w.want) << w.value.size();
		EXPECT_EQ(map.bits1 & 1u, 1u) << w.value.size() << ": present";
	}
	// Takes its first argument by value and appends to that copy, so the elements passed in stay
	// unchanged.
	auto cat2 = [](Bytes a, const Bytes &b) {
		a.insert(a.end(), b.begin(), b.end());
		return a;
	};
	struct Index {
		const char *what;
		Bytes value;
		int32_t want; // 0: the whole input
		uint32_t index;
	} const indexes[] = {
	    {"inner element", elem(1, u32v(77)), 0, 77},
	    {"other tag skipped", cat2(elem(3, u32v(5)), elem(1, u32v(78))), 0, 78},
	    {"inner value short", elem(1, {1, 2}), IDL_DECODE_MALFORMED, 0},
	    {"bytes after the inner elements", cat2(elem(1, u32v(79)), Bytes{0, 0, 0, 0}),
		IDL_DECODE_MALFORMED, 0},
	};
	for (const Index &x : indexes) {
		Bytes in = elem(9, x.value);
		bd_msg m;
		int32_t r = tlv_decode_bd_msg_0(&m, nullptr, in.data(), uint32_t(in.size()), nullptr,
		    nullptr);
		EXPECT_EQ(r, x.want ? x.want : int32_t(in.size())) << x.what;
		// The index is looked at only when the decode succeeded; for a refused input the table
		// makes no statement about what the record holds.
		if (r > 0)
			EXPECT_EQ(m.bdm_index9.index, x.index) << x.what;
	}
	{
		// Six bytes are three 16-bit items for an array of two. The third is consumed with the
		// element but dropped, and it must not spill into the array that follows in memory.
		Bytes in = elem(1, {1, 0, 2, 0, 3, 0});
		bridge_vtag v;
		ASSERT_EQ(tlv_decode_bridge_vtag_0(&v, nullptr, in.data(), uint32_t(in.size()), nullptr,
			      nullptr),
		    int32_t(in.size()));
		EXPECT_EQ(v.bvt_tags1[0], 1);
		EXPECT_EQ(v.bvt_tags1[1], 2);
		EXPECT_EQ(v.bvt_tags2[0], 0) << "the third value is not the next field's";
	}
	// Forty bytes hold 20 items for 16 places, so the last four are dropped. Eight bytes hold 4
	// items, 0x8101 to 0x8104, and the other 12 places must read as 0.
	for (uint32_t n : {40u, 8u}) {
		Bytes value;
		for (uint32_t i = 0; i < n / 2; i++) {
			value.push_back(uint8_t(i + 1));
			value.push_back(0x81);
		}
		Bytes in = elem(1, value);
		esw_tpid_data t;
		ASSERT_EQ(tlv_decode_esw_tpid_data_0(&t, nullptr, in.data(), uint32_t(in.size()), nullptr,
			      nullptr),
		    int32_t(in.size()));
		for (uint32_t i = 0; i < 16; i++)
			EXPECT_EQ(t.etd_tpids[i], i < n / 2 ? 0x8100 + i + 1 : 0) << n << " " << i;
	}
}

TEST(IdlBridge, MeshGroupIndexNeedsTwoBytes)
{
	// The index sits in a nested element, and its single byte is too short for the number. The
	// refusal inside is passed out as the result of the whole message.
	Bytes in = elem(3, elem(1, {5}));
	mesh_group_msg m = {};
	EXPECT_EQ(tlv_decode_mesh_group_msg_0(&m, nullptr, in.data(), uint32_t(in.size()), nullptr,
		      nullptr),
	    -1);
	uint8_t one = 9;
	m.mgm_bytes4 = {&one, 1};
	m.mgm_val5 = 0x77;
	Bytes b = idr(idr_encode_mesh_group_msg_0, &m);
	EXPECT_EQ(b.size(), H + 28u);
	// The single string byte is at H + 12. The value after it is one byte wide and needs no
	// alignment, so it follows at H + 13 without padding.
	EXPECT_EQ(b[H + 13], 0x77);
}

// ---------------------------------------------------------------- route tables

TEST(IdlRtb, NamesAndTheAttributeCountSitAfterTheWords)
{
	uint32_t words[4] = {1, 2, 3, 4};
	uint8_t name[5] = {'m', 'a', 'i', 'n', 0};
	uint8_t lr[3] = {'l', 'r', 0};
	rtb_msg m = {};
	m.rtb_param_words = {words, 4};
	m.rtb_name = {name, 5};
	m.rtb_lr_name = {lr, 3};
	m.rtb_rep_count = 0x5a;
	Bytes b = idr(idr_encode_rtb_msg_0, &m);
	// A is the offset just past the four parameter words: their count is at H + 52, the words
	// start at H + 56 and take 16 bytes, which gives 28 + 56 + 16 = 100.
	const uint32_t A = H + 56 + 16;
	EXPECT_EQ(get32(&b[H + 52]), 4u);
	EXPECT_EQ(get32(&b[A + 56]), 5u);
	EXPECT_EQ(0, memcmp(&b[A + 60], name, 5));
	// The five name bytes end at A + 65 and the next count is aligned to A + 68. The count byte
	// after the second name needs no alignment, so it fills the fourth byte of that word at A +
	// 75.
	EXPECT_EQ(get32(&b[A + 68]), 3u);
	EXPECT_EQ(0, memcmp(&b[A + 72], lr, 3));
	EXPECT_EQ(b[A + 75], 0x5a);
	EXPECT_EQ(get32(&b[A + 76]), 0u);

	// With no logical-router name the count byte is at A+72.
	m.rtb_lr_name = {};
	b = idr(idr_encode_rtb_msg_0, &m);
	EXPECT_EQ(b[A + 72], 0x5a);
	EXPECT_EQ(b[A + 73] | b[A + 74] | b[A + 75], 0);
}

TEST(IdlRtb, ParameterWordsTakeWholeWords)
{
	// The value is cut down to whole words: 6 bytes give 1 word, and 3 bytes give none and cause
	// no allocation. Either way the element is consumed with its padding and the member counts as
	// present.
	struct Case {
		uint32_t vlen, count;
		bool allocs;
	} cases[] = {{6, 1, true}, {3, 0, false}, {16, 4, true}};
	for (const Case &c : cases) {
		Bytes v(c.vlen, 0x11);
		Bytes in = elem(19, v);
		rtb_msg d = {};
		rtb_msg_map dm = {};
		idl_test_heap heap;
		ASSERT_EQ(tlv_decode_rtb_msg_0(&d, &dm, in.data(), uint32_t(in.size()), idl_test_alloc,
			      &heap),
		    int32_t(in.size()));
		EXPECT_EQ(d.rtb_param_words.count, c.count);
		EXPECT_EQ(heap.allocs, c.allocs ? 1u : 0u);
		EXPECT_NE(dm.bits2 & (1u << 7), 0u) << "present";
		// The array is not initialised, so the zeros expected past the count have to be written by
		// the helper that copies the words out.
		uint32_t w[4];
		rtb_msg_param_words(&d, w);
		for (uint32_t i = 0; i < 4; i++)
			EXPECT_EQ(w[i], i < c.count ? 0x11111111u : 0u);
		tlv_release_rtb_msg_0(&d, &dm, idl_test_free, &heap);
		EXPECT_EQ(heap.outstanding(), 0u);
	}
}

TEST(IdlRtb, SequenceAttributeIsTwentyFourBytes)
{
	rttable_tlvs t = {};
	t.rtbt_type = 4;
	rtb_seq s = {0x1234};
	// The attribute's body is a union, and the type set above selects the arm. The 24 bytes are a
	// 12-byte header and an 8-byte element header with a two-byte value padded to four.
	memcpy(t.rtbt_u.raw, &s, sizeof(s));
	Bytes b = tlv(tlv_encode_rttable_tlvs_0, &t, (const rttable_tlvs_map *)nullptr);
	ASSERT_EQ(b.size(), 24u);
	Bytes inner(b.begin() + 12, b.end());
	EXPECT_EQ(inner, elem(1, {0x34, 0x12}));
	rttable_tlvs d = {};
	ASSERT_EQ(tlv_decode_rttable_tlvs_0(&d, nullptr, b.data(), 24, nullptr, nullptr), 24);
	EXPECT_EQ(d.rtbt_type, 4u);
	EXPECT_EQ(0, memcmp(d.rtbt_u.raw, &s, 2));

	// No arm: a bare header.
	t.rtbt_type = 20;
	EXPECT_EQ(tlv(tlv_encode_rttable_tlvs_0, &t, (const rttable_tlvs_map *)nullptr).size(), 12u);
}

TEST(IdlRtb, NameLongerThanItsLengthByteIsRefused)
{
	static uint8_t big[257];
	rtb_msg m = {};
	const uint8_t *name;
	uint8_t len;
	EXPECT_EQ(rtb_msg_name(&m, &name, &len), 0);
	EXPECT_EQ(name, nullptr);
	EXPECT_EQ(len, 0);
	// The helper returns the length in one byte, so 255 is the largest that fits. A length of 257
	// would turn into 1 when cut to a byte, which is why it has to be refused.
	m.rtb_name = {big, 255};
	EXPECT_EQ(rtb_msg_name(&m, &name, &len), 0);
	EXPECT_EQ(len, 255);
	m.rtb_name = {big, 257};
	EXPECT_EQ(rtb_msg_name(&m, &name, &len), 22) << "not the 1-byte name its low byte says";
}

// ---------------------------------------------------------------- name tables

TEST(IdlNtbl, FlagsFollowTheDataDirectly)
{
	uint8_t name[5] = {'a', 'b', 'c', 'd', 0};
	uint8_t data[2] = {0xd1, 0xd2};
	ntbl_msg m = {};
	m.ntbl_name = {name, 5};
	m.ntbl_flags = 1;
	// The name takes H + 16 to H + 20 and is padded so that the data count stands at H + 24. With
	// no data the flags byte is at H + 28, followed by three bytes of padding.
	Bytes b = idr(idr_encode_ntbl_msg_0, &m);
	ASSERT_EQ(b.size(), H + 32u);
	EXPECT_EQ(get32(&b[H + 12]), 5u);
	EXPECT_EQ(get32(&b[H + 24]), 0u);
	EXPECT_EQ(b[H + 28], 1);

	m.ntbl_data = {data, 2};
	b = idr(idr_encode_ntbl_msg_0, &m);
	// The size does not change: two data bytes, the flags and one byte of padding fill the same
	// word that held the flags and three bytes of padding before.
	ASSERT_EQ(b.size(), H + 32u);
	EXPECT_EQ(get32(&b[H + 24]), 2u);
	EXPECT_EQ(b[H + 28], 0xd1);
	EXPECT_EQ(b[H + 29], 0xd2);
	EXPECT_EQ(b[H + 30], 1);
	EXPECT_EQ(b[H + 31], 0);

	ntbl_msg d = {};
	idl_test_heap heap;
	ASSERT_EQ(idr_decode_ntbl_msg_0(&d, b.data(), uint32_t(b.size()), idl_test_alloc, &heap),
	    int32_t(b.size()));
	EXPECT_EQ(d.ntbl_flags, 1);
	EXPECT_EQ(d.ntbl_data.len, 2u);
	idr_release_ntbl_msg_0(&d, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);
}

TEST(IdlNtbl, EmptyNameIsNoNameAndBadNamesAreRefused)
{
	// An empty name travels as an empty element and decodes to nothing.
	ntbl_msg m = {};
	ntbl_msg_map mm = {};
	mm.bits1 = 1u << 3;
	Bytes b = tlv(tlv_encode_ntbl_msg_0, &m, &mm);
	EXPECT_EQ(b, elem(5, {}));
	ntbl_msg d = {};
	ASSERT_EQ(tlv_decode_ntbl_msg_0(&d, nullptr, b.data(), uint32_t(b.size()), nullptr, nullptr),
	    8);
	// Both results start with other values, so the null pointer and the zero length have to be
	// written by the helper. Taking the terminator off an empty name would otherwise wrap 0 - 1
	// round to 255.
	const char *name = "x";
	uint8_t len = 9;
	EXPECT_EQ(ntbl_msg_name(&d, &name, &len), 0);
	EXPECT_EQ(name, nullptr);
	EXPECT_EQ(len, 0) << "not 255 bytes at a null pointer";

	static uint8_t buf[300];
	struct Case {
		uint32_t n;
		uint8_t last;
		int want;
		uint8_t len;
	} cases[] = {
		{5, 0, 0, 4}, {254, 0, 0, 253}, {255, 0, 22, 0}, {300, 0, 22, 0}, {5, 'x', 22, 0},
	};
	// The count includes the terminating zero, and the helper reports the length without it: 5
	// gives 4 and 254 gives 253. A count of 255, or a last byte that is not zero, yields 22 and a
	// length of 0.
	for (const Case &c : cases) {
		memset(buf, 'n', sizeof(buf));
		buf[c.n - 1] = c.last;
		m.ntbl_name = {buf, c.n};
		EXPECT_EQ(ntbl_msg_name(&m, &name, &len), c.want) << c.n;
		EXPECT_EQ(len, c.len) << c.n;
	}
}

} // namespace

namespace {

TEST(IdlRtb, RepeatedWordsAndUnconsumedArmsAreMalformed)
{
	// A second word list without a map would leak the first.
	Bytes in = elem(19, u32v(1));
	Bytes again = elem(19, u32v(2));
	in.insert(in.end(), again.begin(), again.end());
	rtb_msg d = {};
	idl_test_heap heap;
	EXPECT_EQ(tlv_decode_rtb_msg_0(&d, nullptr, in.data(), uint32_t(in.size()), idl_test_alloc,
		      &heap),
	    -1);
	// The refused decode leaves the first word list in the record. The caller releases it after a
	// failure just as after a success.
	tlv_release_rtb_msg_0(&d, nullptr, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);

	// An attribute whose arm leaves part of the body unread.
	rttable_tlvs t = {};
	t.rtbt_type = 5;
	Bytes b = tlv(tlv_encode_rttable_tlvs_0, &t, (const rttable_tlvs_map *)nullptr);
	ASSERT_EQ(b.size(), 24u);
	Bytes bad(b.begin(), b.end());
	bad.insert(bad.end(), {0xee, 0xee, 0xee, 0xee});
	// The length word at offset 8 grows by the same four bytes that were appended. The outer
	// bounds are therefore consistent, and the refusal must come from the arm, which uses 12 of
	// the 16 body bytes.
	uint32_t body = get32(&bad[8]) + 4;
	memcpy(&bad[8], &body, 4);
	rttable_tlvs d2 = {};
	int32_t r = tlv_decode_rttable_tlvs_0(&d2, nullptr, bad.data(), uint32_t(bad.size()), nullptr,
	    nullptr);
	EXPECT_EQ(r, -1);
}

} // namespace

namespace {

TEST(IdlRoute, BodiesAndAttachmentsAreLiveArms)
{
	// These codes must not turn up in the table of bodies without an arm. The second loop checks
	// three ranges of attachment codes in the same way, both ends included.
	const uint32_t bodies[] = {1, 2, 10, 12, 21, 28, 83, 87, 89, 90};
	for (uint32_t i = 0; i < idl_pending_rts_msg_count; i++)
		for (uint32_t b : bodies)
			EXPECT_NE(idl_pending_rts_msg[i].code, b);
	for (uint32_t i = 0; i < idl_pending_rts_msg_info_count; i++) {
		uint32_t code = idl_pending_rts_msg_info[i].code;
		EXPECT_FALSE(code >= 0x2000001 && code <= 0x2000013) << std::hex << code;
		EXPECT_FALSE(code >= 0x5000001 && code <= 0x5000009) << std::hex << code;
		EXPECT_FALSE(code >= 0x8000001 && code <= 0x800000a) << std::hex << code;
	}
}

} // namespace
