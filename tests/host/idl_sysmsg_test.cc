// System messages byte for byte: generic configuration, kernel sync and
// the session database, multicast group routes, interface cards, packet
// injection, fabric multicast groups and bulk statistics; the optional
// scalars held by pointer and the one-word records coded in place.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "idl_if_util.h"
#include "idl/idl_gen_test.h"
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
using idltest::put32;
using idltest::tlv;

// Twenty-four bytes of fixed header fields and a four-byte attachment count, zero here. An offset
// written as H + n is therefore n bytes into the message's own fields; with attachments in the
// header those fields would move.
constexpr uint32_t H = 28;   // header image without attachments
// Includes the header element's own eight bytes of number and length, so adding HT to an
// encoding's start lands on the next element's number.
constexpr uint32_t HT = 128; // header element without attachments

// The elements after the header element of a message's TLV encoding.
Bytes body(const Bytes &b)
{
	// Holds only for a message whose header element comes first and has no attachments. The input
	// must be at least HT bytes long, or the iterator range is invalid.
	return Bytes(b.begin() + HT, b.end());
}

// The value of the first element numbered num at the top level.
Bytes value_of(const Bytes &b, uint32_t num)
{
	// Walks the top level alone and does not look inside values, so nested elements are reached by
	// applying this to a result again or by cutting off the header with body() first.
	size_t off = 0;
	// An element needs eight bytes of number and length before either can be read; a shorter tail
	// ends the search.
	while (off + 8 <= b.size()) {
		// The length counts the value alone, without the eight bytes in front and without padding.
		uint32_t n = get32(&b[off]), len = get32(&b[off + 4]);
		if (n == num)
			return Bytes(b.begin() + off + 8, b.begin() + off + 8 + len);
		// Steps to the next four-byte boundary. A five-byte value gives 8 + 5 + 3 = 16, already
		// aligned; an empty one gives 11, rounded down to 8.
		off += (8 + len + 3) & ~size_t(3);
	}
	// The failure is recorded but does not stop the test, so the caller goes on with an empty
	// value.
	ADD_FAILURE() << "no element " << num;
	return {};
}

} // namespace

// ---------------------------------------------------------------- sizes

TEST(IdlSysMsg, ConstantsAreTheObjectAndMapSizes)
{
	// One row holds the object size, the presence map size and the size used by the image coder.
	// The first and third must agree, which is why a row has a single want_size for both.
	struct Case {
		uint32_t size, map, idr, want_size, want_map;
	} cases[] = {
		{tlv_rtti_sizeof_gencfg_msg_0, tlv_rtti_sizeof_map_gencfg_msg_0, idr_rtti_sizeof_gencfg_msg_0, 96, 32},
		{tlv_rtti_sizeof_gencfg_depinfo_0, tlv_rtti_sizeof_map_gencfg_depinfo_0, idr_rtti_sizeof_gencfg_depinfo_0, 24, 4},
		{tlv_rtti_sizeof_gencfg_peerinfo_0, tlv_rtti_sizeof_map_gencfg_peerinfo_0, idr_rtti_sizeof_gencfg_peerinfo_0, 12, 8},
		{tlv_rtti_sizeof_gencfg_peer_index_type_0, tlv_rtti_sizeof_map_gencfg_peer_index_type_0,
		    idr_rtti_sizeof_gencfg_peer_index_type_0, 8, 4},
		{tlv_rtti_sizeof_gencfg_type_default_0, tlv_rtti_sizeof_map_gencfg_type_default_0,
		    idr_rtti_sizeof_gencfg_type_default_0, 2, 4},
		{tlv_rtti_sizeof_gencfg_type_ifd_0, tlv_rtti_sizeof_map_gencfg_type_ifd_0, idr_rtti_sizeof_gencfg_type_ifd_0, 2, 4},
		{tlv_rtti_sizeof_ksync_msg_0, tlv_rtti_sizeof_map_ksync_msg_0, idr_rtti_sizeof_ksync_msg_0, 104, 20},
		{tlv_rtti_sizeof_ksync_0, tlv_rtti_sizeof_map_ksync_0, idr_rtti_sizeof_ksync_0, 32, 4},
		{tlv_rtti_sizeof_ksdb_msg_0, tlv_rtti_sizeof_map_ksdb_msg_0, idr_rtti_sizeof_ksdb_msg_0, 52, 20},
		{tlv_rtti_sizeof_ksdb_service_info_seq_0, tlv_rtti_sizeof_map_ksdb_service_info_seq_0,
		    idr_rtti_sizeof_ksdb_service_info_seq_0, 8, 8},
		{tlv_rtti_sizeof_ksdb_service_info_0, tlv_rtti_sizeof_map_ksdb_service_info_0, idr_rtti_sizeof_ksdb_service_info_0, 28, 4},
		{tlv_rtti_sizeof_mgr_msg_0, tlv_rtti_sizeof_map_mgr_msg_0, idr_rtti_sizeof_mgr_msg_0, 52, 24},
		{tlv_rtti_sizeof_pic_msg_0, tlv_rtti_sizeof_map_pic_msg_0, idr_rtti_sizeof_pic_msg_0, 72, 16},
		{tlv_rtti_sizeof_pictlv_app_mode_0, tlv_rtti_sizeof_map_pictlv_app_mode_0, idr_rtti_sizeof_pictlv_app_mode_0, 1, 4},
		{tlv_rtti_sizeof_pictlv_presence_0, tlv_rtti_sizeof_map_pictlv_presence_0, idr_rtti_sizeof_pictlv_presence_0, 1, 4},
		{tlv_rtti_sizeof_pictlv_pic_bounce_0, tlv_rtti_sizeof_map_pictlv_pic_bounce_0, idr_rtti_sizeof_pictlv_pic_bounce_0, 1, 4},
		{tlv_rtti_sizeof_pictlv_other_options_0, tlv_rtti_sizeof_map_pictlv_other_options_0,
		    idr_rtti_sizeof_pictlv_other_options_0, 1, 4},
		{tlv_rtti_sizeof_pictlv_msp_options_0, tlv_rtti_sizeof_map_pictlv_msp_options_0,
		    idr_rtti_sizeof_pictlv_msp_options_0, 14, 4},
		{tlv_rtti_sizeof_pfe_capab_data_0, tlv_rtti_sizeof_map_pfe_capab_data_0, idr_rtti_sizeof_pfe_capab_data_0, 12, 4},
		{tlv_rtti_sizeof_chassis_capab_data_0, tlv_rtti_sizeof_map_chassis_capab_data_0, idr_rtti_sizeof_chassis_capab_data_0, 4, 4},
		{tlv_rtti_sizeof_pktinject_msg_0, tlv_rtti_sizeof_map_pktinject_msg_0, idr_rtti_sizeof_pktinject_msg_0, 52, 16},
		{tlv_rtti_sizeof_rts_pktinject_tx_params_0, tlv_rtti_sizeof_map_rts_pktinject_tx_params_0,
		    idr_rtti_sizeof_rts_pktinject_tx_params_0, 20, 4},
		{tlv_rtti_sizeof_igmp_data_0, tlv_rtti_sizeof_map_igmp_data_0, idr_rtti_sizeof_igmp_data_0, 8, 4},
		{tlv_rtti_sizeof_arp_data_0, tlv_rtti_sizeof_map_arp_data_0, idr_rtti_sizeof_arp_data_0, 8, 16},
		{tlv_rtti_sizeof_fmgrp_msg_0, tlv_rtti_sizeof_map_fmgrp_msg_0, idr_rtti_sizeof_fmgrp_msg_0, 60, 16},
		{tlv_rtti_sizeof_bulkstats_msg_0, tlv_rtti_sizeof_map_bulkstats_msg_0, idr_rtti_sizeof_bulkstats_msg_0, 60, 28},
		{tlv_rtti_sizeof_session_stats_0, tlv_rtti_sizeof_map_session_stats_0, idr_rtti_sizeof_session_stats_0, 32, 4},
		{tlv_rtti_sizeof_subscriber_service_stats_0, tlv_rtti_sizeof_map_subscriber_service_stats_0,
		    idr_rtti_sizeof_subscriber_service_stats_0, 72, 16},
		{tlv_rtti_sizeof_subscriber_session_stats_0, tlv_rtti_sizeof_map_subscriber_session_stats_0,
		    idr_rtti_sizeof_subscriber_session_stats_0, 20, 12},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(c.size, c.want_size);
		EXPECT_EQ(c.map, c.want_map);
		EXPECT_EQ(c.idr, c.want_size); // the record size again
	}
	// The message length helpers must give the same numbers as the object sizes in the table: 104,
	// 52 and 72. The delete form of the card message shares the full card message's length.
	EXPECT_EQ(rts_ksyncmlen(), 104u);
	EXPECT_EQ(rts_ksdbmlen(), 52u);
	EXPECT_EQ(rts_picmlen(), 72u);
	EXPECT_EQ(rts_picdelmlen(), 72u);
	EXPECT_STREQ(M_FAB_MC_GRP->ks_shortdesc, "fmgrp");
	// Records coded in place have no functions, so no test-table entry.
	EXPECT_EQ(idl_test_find("stats_u32_rec"), nullptr);
	EXPECT_EQ(idl_test_find("ksdb_iflidx"), nullptr);
}

// Encodes an all-zero object of each listed type and checks the length alone. It pins what an
// empty record costs: in TLV form a scalar still takes its element, and in the image a
// variable-length member still takes its length or count word.
TEST(IdlSysMsg, ZeroRecordsTakeTheRuledSizes)
{
	// Worked sizes: ksdb_msg is the header, two 8-byte words at 8 + 8 each, and a one-word record
	// at 8 + 12. The presence byte takes 8 + 4 once padded. The injection parameters take three
	// elements of 12, because their two optional bytes are null and left out.
	struct Case {
		const char *name;
		uint32_t tlv, idr; // tlv 0: not checked
	} cases[] = {
		{"gencfg_msg", 0, 76},
		{"gencfg_depinfo", 0, 20},
		{"gencfg_peerinfo", 0, 20}, // discriminator 0 selects an arm
		{"ksync_msg", 0, 100},
		{"ksdb_msg", HT + 16 + 16 + 20, 48},
		{"ksdb_service_info_seq", 0, 4},
		{"mgr_msg", 0, 44},
		{"pic_msg", 0, 68},
		{"pictlv_msp_options", 108, 16},
		{"pictlv_presence", 12, 4},
		{"pfe_capab_data", 0, 12},
		{"pktinject_msg", 0, 40},
		{"rts_pktinject_tx_params", 36, 16},
		{"igmp_data", 0, 8},
		{"arp_data", 40, 8},
		{"fmgrp_msg", HT + 60, 52},
		{"bulkstats_msg", HT + 44, 44},
		{"session_stats", 64, 32},
		{"subscriber_service_stats", 160, 72},
		{"subscriber_session_stats", 44, 16},
	};
	for (const Case &c : cases) {
		const idl_test_type *t = idl_test_find(c.name);
		ASSERT_NE(t, nullptr) << c.name;
		// Value-initialised, so pointers are null, counts are zero and every union discriminator
		// is 0.
		std::vector<uint8_t> z(t->size);
		if (c.tlv) {
			// A null buffer with capacity 0 asks for the length without writing anything.
			EXPECT_EQ(t->tlv_encode(z.data(), nullptr, nullptr, 0), c.tlv) << c.name;
		}
		EXPECT_EQ(t->idr_encode(z.data(), nullptr, 0), c.idr) << c.name;
	}
}

// ---------------------------------------------------------------- generic configuration

TEST(IdlSysMsg, GencfgEveryMemberRoundTripsWithFourteenBetweenSevenAndEight)
{
	// Lengths 5 and 2 are not multiples of four, so both strings need padding in the encodings,
	// while the four-byte dependency key needs none.
	uint8_t blob[5] = {1, 2, 3, 4, 5}, key[2] = {9, 8}, dkey[4] = {7, 7, 7, 7};
	gencfg_depinfo dep = {};
	dep.dep_flags = 0x21;
	dep.dep_type = 39;
	dep.dep_major_type = 0x1234;
	dep.dep_minor_type = 0x5678;
	dep.dep_handle = 0x1122334455667788ull;
	dep.dep_key = {dkey, 4};
	gencfg_peerinfo peer = {};
	peer.peer_index = 3;
	peer.peer_type = 16;
	// Discriminator 1 selects the gencfg_type_ifd arm. The union keeps its arm as raw storage, so
	// the discriminator and the cast that fills the body must be changed together.
	peer.peer_index_type.disc = 1;
	((gencfg_type_ifd *)peer.peer_index_type.body.raw)->index = 0x4321;
	gencfg_msg m = {};
	m.gencfg_hdr.rtm_version = 105;
	m.gencfg_hdr.rtm_type = 72;
	m.gencfg_gen = 0xdeadbeefcafef00dull;
	m.gencfg_major_type = 2;
	m.gencfg_minor_type = 3;
	m.gencfg_peer_index = 4;
	m.gencfg_stored = 5;
	m.gencfg_peer_flags = 1;
	m.gencfg_peer2_index = 6;
	m.gencfg_flags = 0x10405;
	m.gencfg_id = 77;
	m.gencfg_blob = {blob, 5};
	m.gencfg_key = {key, 2};
	m.gencfg_deps = {&dep, 1};
	m.gencfg_peers = {&peer, 1};
	m.gencfg_mem_mgr = 1;

	// With a null map the encoder writes the members without consulting presence bits, so the full
	// element order can be seen.
	Bytes t = tlv(tlv_encode_gencfg_msg_0, &m, (const gencfg_msg_map *)nullptr);
	// The order is part of the format: 14 stands between 7 and 8, and there is no 13. Sorting the
	// members by number would change the bytes.
	EXPECT_EQ(elem_numbers(t), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 14, 8, 9, 10, 11, 12, 15, 16}));
	Bytes d = idr(idr_encode_gencfg_msg_0, &m);
	// 76 empty, blob 5 -> 8, key 2 -> 4, a 24-byte dependency, a 20-byte peer.
	ASSERT_EQ(d.size(), 76u + 8 + 4 + 24 + 20);
	// A one-byte member at H + 16, a zero pad byte, then the second peer index on its two-byte
	// boundary at H + 18.
	EXPECT_EQ(d[H + 16], 1);
	EXPECT_EQ(d[H + 17], 0);
	EXPECT_EQ(d[H + 18], 6);

	// The same object is checked through both forms. Only the TLV decoder fills the map, so the
	// map is left alone in the image pass.
	for (bool tlvform : {true, false}) {
		Counter c;
		gencfg_msg o;
		// Starting from a non-zero pattern makes a byte the decoder forgot to write show up as
		// 0x5a instead of passing as zero.
		memset(&o, 0x5a, sizeof(o));
		gencfg_msg_map map;
		int32_t r = tlvform ? tlv_decode_gencfg_msg_0(&o, &map, t.data(), uint32_t(t.size()), Counter::alloc, &c) :
				      idr_decode_gencfg_msg_0(&o, d.data(), uint32_t(d.size()), Counter::alloc, &c);
		// A successful decode returns the number of bytes consumed, which must be the whole input.
		ASSERT_EQ(r, int32_t(tlvform ? t.size() : d.size()));
		EXPECT_EQ(o.gencfg_gen, m.gencfg_gen);
		EXPECT_EQ(o.gencfg_peer2_index, 6);
		EXPECT_EQ(o.gencfg_flags, 0x10405u);
		EXPECT_EQ(o.gencfg_mem_mgr, 1);
		ASSERT_EQ(o.gencfg_blob.len, 5u);
		EXPECT_EQ(memcmp(o.gencfg_blob.data, blob, 5), 0);
		ASSERT_EQ(o.gencfg_deps.count, 1u);
		EXPECT_EQ(o.gencfg_deps.items[0].dep_handle, dep.dep_handle);
		ASSERT_EQ(o.gencfg_deps.items[0].dep_key.len, 4u);
		ASSERT_EQ(o.gencfg_peers.count, 1u);
		EXPECT_EQ(o.gencfg_peers.items[0].peer_index_type.disc, 1u);
		EXPECT_EQ(((gencfg_type_ifd *)o.gencfg_peers.items[0].peer_index_type.body.raw)->index, 0x4321);
		const uint8_t *raw = (const uint8_t *)&o;
		// Bytes 49, 94 and 95 are padding in the object. They must be cleared too, or leftover
		// memory of the caller would stay in a decoded record.
		EXPECT_EQ(raw[49], 0);
		EXPECT_EQ(raw[94], 0);
		EXPECT_EQ(raw[95], 0);
		// blob, key, dependency array, its key, peer array, and in TLV
		// form the two item-map arrays
		EXPECT_EQ(c.live.size(), tlvform ? 7u : 5u);
		// The release has to match the decode. The TLV form also allocated the two item-map arrays
		// reachable from the map, so the map must be handed back along with the object.
		if (tlvform)
			tlv_release_gencfg_msg_0(&o, &map, Counter::release, &c);
		else
			idr_release_gencfg_msg_0(&o, Counter::release, &c);
		EXPECT_TRUE(c.balanced());
	}
}

// Checks two members that accept several widths: tag 2 of gencfg_msg and tag 4 of ksync_msg. Bytes
// are taken low first, so {1, 2} reads as 0x0201. A width of 3, 7 or 12 is no error: the element
// is consumed and the value stays zero.
TEST(IdlSysMsg, FlexibleWordTakesOneTwoFourOrEightBytesAndElseZero)
{
	struct Case {
		uint32_t len;
		uint64_t want;
	} cases[] = {
		{1, 0x01}, {2, 0x0201}, {3, 0}, {4, 0x04030201}, {7, 0}, {8, 0x0807060504030201ull}, {12, 0},
	};
	const Bytes v = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
	for (const Case &c : cases) {
		// The input is this one element, without a header; the decoder does not insist on the
		// other members being there.
		Bytes in = elem(2, Bytes(v.begin(), v.begin() + c.len));
		gencfg_msg_map map;
		gencfg_msg g;
		ASSERT_EQ(tlv_decode_gencfg_msg_0(&g, &map, in.data(), uint32_t(in.size()), nullptr, nullptr),
		    int32_t(in.size()))
			<< c.len;
		EXPECT_EQ(g.gencfg_gen, c.want) << c.len;
		// Tag 2 is bit 0 of bits1. It is set even for an unusable width, so a set bit means the
		// element was seen, not that its value was usable.
		EXPECT_TRUE(map.bits1 & 1) << c.len;
		Bytes kin = elem(4, Bytes(v.begin(), v.begin() + c.len));
		// The second message type goes through the same widths with a null map, so the result does
		// not depend on a map being supplied.
		ksync_msg k;
		ASSERT_EQ(tlv_decode_ksync_msg_0(&k, nullptr, kin.data(), uint32_t(kin.size()), nullptr, nullptr),
		    int32_t(kin.size()));
		EXPECT_EQ(k.cp_cookie_id, c.want) << c.len;
	}
}

// Discriminator 2 has no arm, yet it must survive a round trip: the body is empty and the
// discriminator travels alone.
TEST(IdlSysMsg, PeerUnionWithoutArmAndEmptyUnionElement)
{
	gencfg_peerinfo p = {};
	p.peer_index_type.disc = 2;
	Bytes t = tlv(tlv_encode_gencfg_peerinfo_0, &p, (const gencfg_peerinfo_map *)nullptr);
	// The value of tag 3 is the body's element head, the body, and then the discriminator. With an
	// empty body that is 8 + 0 + 4 = 12 bytes, the discriminator at offset 8.
	Bytes u = value_of(t, 3);
	ASSERT_EQ(u.size(), 12u);
	EXPECT_EQ(get32(&u[4]), 0u); // body length
	EXPECT_EQ(get32(&u[8]), 2u);
	gencfg_peerinfo o;
	ASSERT_EQ(tlv_decode_gencfg_peerinfo_0(&o, nullptr, t.data(), uint32_t(t.size()), nullptr, nullptr),
	    int32_t(t.size()));
	EXPECT_EQ(o.peer_index_type.disc, 2u);
	// Four bytes less than the 20 of a peer whose arm is present, since there is no arm image to
	// carry.
	EXPECT_EQ(idr(idr_encode_gencfg_peerinfo_0, &p).size(), 16u);

	Bytes empty = elem(3, {});
	gencfg_peerinfo_map map;
	ASSERT_EQ(tlv_decode_gencfg_peerinfo_0(&o, &map, empty.data(), uint32_t(empty.size()), nullptr, nullptr), 8);
	// An empty element leaves no discriminator to read. The result is all ones and not 0, because
	// 0 selects an arm and would look like a real choice.
	EXPECT_EQ(o.peer_index_type.disc, 0xffffffffu);

	// A tag-3 element the union does not consume whole is refused.
	Bytes over = elem(3, cat({le(0, 4), le(0, 4), le(2, 4), le(0, 4)}));
	// The first twelve bytes form a complete union with discriminator 2; the extra zero word
	// behind them is what makes the input bad.
	EXPECT_EQ(tlv_decode_gencfg_peerinfo_0(&o, nullptr, over.data(), uint32_t(over.size()), nullptr, nullptr), -1);
}

// The index is two bytes but its image is rounded up to four. Lengths 2 and 3 already hold the
// whole value and are still refused, so a decoder may not stop at the last meaningful byte.
TEST(IdlSysMsg, PeerIndexArmImageNeedsItsPadding)
{
	const uint8_t img[4] = {0x34, 0x12, 0, 0};
	for (uint32_t len : {2u, 3u}) {
		gencfg_type_default d;
		EXPECT_EQ(idr_decode_gencfg_type_default_0(&d, img, len, nullptr, nullptr), -1) << len;
	}
	gencfg_type_default d;
	ASSERT_EQ(idr_decode_gencfg_type_default_0(&d, img, 4, nullptr, nullptr), 4);
	EXPECT_EQ(d.index, 0x1234);
}

// An empty key is written as an element with no value in TLV form and as a zero length word at
// offset 16 of the image. Decoding it yields a null pointer and calls the allocator zero times, so
// there is nothing to release.
TEST(IdlSysMsg, DependencyWithEmptyKey)
{
	gencfg_depinfo d = {};
	d.dep_type = 6;
	Bytes t = tlv(tlv_encode_gencfg_depinfo_0, &d, (const gencfg_depinfo_map *)nullptr);
	EXPECT_EQ(value_of(t, 6).size(), 0u);
	Bytes i = idr(idr_encode_gencfg_depinfo_0, &d);
	ASSERT_EQ(i.size(), 20u);
	EXPECT_EQ(get32(&i[16]), 0u);
	Counter c;
	gencfg_depinfo o;
	ASSERT_EQ(tlv_decode_gencfg_depinfo_0(&o, nullptr, t.data(), uint32_t(t.size()), Counter::alloc, &c),
	    int32_t(t.size()));
	EXPECT_EQ(o.dep_key.data, nullptr);
	EXPECT_EQ(c.allocs, 0u);
}

// ---------------------------------------------------------------- kernel sync and sessions

TEST(IdlSysMsg, KsyncAndKsdbImagesAndElementOrder)
{
	ksync_msg k = {};
	EXPECT_EQ(idr(idr_encode_ksync_msg_0, &k).size(), 100u);
	// The header element is cut off first, so the numbers start at 2.
	Bytes kt = body(tlv(tlv_encode_ksync_msg_0, &k, (const ksync_msg_map *)nullptr));
	EXPECT_EQ(elem_numbers(kt), (std::vector<uint32_t>{2, 3, 4, 5, 6, 7, 8, 9}));
	EXPECT_EQ(value_of(kt, 9).size(), 72u);

	ksdb_msg s = {};
	s.ksdb_val4 = 1;
	s.csid = 0x0102030405060708ull;
	s.iflidx.iflidx_val = 0x99;
	Bytes st = tlv(tlv_encode_ksdb_msg_0, &s, (const ksdb_msg_map *)nullptr);
	// Here too the order is not numeric: tag 4 goes out directly after the header, before 2 and 3.
	EXPECT_EQ(elem_numbers(st), (std::vector<uint32_t>{1, 4, 2, 3}));
	// In TLV form a one-word record stays a record: the value of tag 3 is itself an element
	// numbered 1 that holds the word.
	EXPECT_EQ(value_of(body(st), 3), elem(1, le(0x99, 4)));
	Bytes si = idr(idr_encode_ksdb_msg_0, &s);
	ASSERT_EQ(si.size(), 48u);
	// In the image the same record is just its four bytes, placed after the two eight-byte words
	// at H and H + 8.
	EXPECT_EQ(get32(&si[H + 16]), 0x99u);
}

// Contrasts the one-word record, which accepts an empty value and skips unknown inner tags, with
// plain 64-bit members, which refuse a short value.
TEST(IdlSysMsg, KsdbInPlaceWordAndPlainWideWords)
{
	// An expected result of 0 is a marker in the table for full consumption; the decoder itself is
	// compared with the input's size in those rows.
	struct Case {
		Bytes in;
		int32_t want; // 0: the whole input
		uint32_t iflidx;
	} cases[] = {
		{elem(3, {}), 0, 0},                                             // empty: zero record
		{elem(3, elem(1, le(7, 4))), 0, 7},                              // the word
		{elem(3, cat({elem(1, le(7, 4)), elem(9, le(1, 4))})), 0, 7},    // another tag skipped
		{elem(3, elem(1, le(7, 2))), -1, 0},                             // inner word short
		{cat({elem(3, cat({elem(1, le(7, 4)), le(5, 4)}))}), -1, 0},     // value not consumed exactly
		{elem(2, le(1, 4)), -1, 0},                                      // plain u64 needs 8 bytes
	};
	for (const Case &c : cases) {
		ksdb_msg s;
		int32_t r = tlv_decode_ksdb_msg_0(&s, nullptr, c.in.data(), uint32_t(c.in.size()), nullptr, nullptr);
		EXPECT_EQ(r, c.want ? c.want : int32_t(c.in.size()));
		// After a refusal the object's contents are not part of the contract checked here, so the
		// field is read on success alone.
		if (r > 0) {
			EXPECT_EQ(s.iflidx.iflidx_val, c.iflidx);
		}
	}
	// Tag 7 of the sync message refuses the four-byte width that tag 4 of the same message
	// accepts; the two 64-bit members follow different rules.
	Bytes k7 = elem(7, le(1, 4));
	ksync_msg k;
	EXPECT_EQ(tlv_decode_ksync_msg_0(&k, nullptr, k7.data(), uint32_t(k7.size()), nullptr, nullptr), -1);
}

// The TLV form repeats an element for each item and has no count, while the image starts with a
// count word and puts the items one after the other.
TEST(IdlSysMsg, TwoServiceSessions)
{
	ksdb_service_info items[2] = {};
	items[0].svc_session_id = 11;
	items[0].svc_change_mask = 3;
	items[1].svc_session_id = 22;
	items[1].svc_value_mask = 1;
	ksdb_service_info_seq q = {};
	q.services = {items, 2};
	Bytes t = tlv(tlv_encode_ksdb_service_info_seq_0, &q, (const ksdb_service_info_seq_map *)nullptr);
	// Each item is an eight-byte head and 76 bytes of nested elements, 84 in all, so the second
	// head starts at offset 84 and its length word is at 88.
	ASSERT_EQ(t.size(), 2u * (8 + 76));
	EXPECT_EQ(get32(&t[4]), 76u);
	EXPECT_EQ(get32(&t[84 + 4]), 76u);
	Bytes i = idr(idr_encode_ksdb_service_info_seq_0, &q);
	// Four bytes of count and two items of 28 bytes.
	ASSERT_EQ(i.size(), 60u);
	EXPECT_EQ(get32(&i[0]), 2u);
	Counter c;
	ksdb_service_info_seq o;
	ASSERT_EQ(idr_decode_ksdb_service_info_seq_0(&o, i.data(), uint32_t(i.size()), Counter::alloc, &c), 60);
	ASSERT_EQ(o.services.count, 2u);
	EXPECT_EQ(o.services.items[1].svc_session_id, 22u);
	EXPECT_EQ(o.services.items[1].svc_value_mask, 1u);
	idr_release_ksdb_service_info_seq_0(&o, Counter::release, &c);
	EXPECT_TRUE(c.balanced());
}

// ---------------------------------------------------------------- multicast group routes

TEST(IdlSysMsg, GroupRouteWithFourBytePrefix)
{
	uint8_t pfx[4] = {224, 1, 2, 3};
	mgr_msg m = {};
	m.rtb_af = 2;
	m.rt_table_id = 7;
	m.rnh_index.rnh_index_val = 0x55;
	m.rt_plen = 32;
	m.rt_prefix = {pfx, 4};
	Bytes t = tlv(tlv_encode_mgr_msg_0, &m, (const mgr_msg_map *)nullptr);
	// The 128-byte header element and 80 bytes of members; the prefix is 12 of those and the
	// nested next-hop index 20.
	ASSERT_EQ(t.size(), 208u);
	EXPECT_EQ(value_of(body(t), 5), elem(1, le(0x55, 4)));
	Bytes i = idr(idr_encode_mgr_msg_0, &m);
	// An empty message is 44 bytes and the prefix adds four. Its length word is at H + 12 and its
	// bytes end the image.
	ASSERT_EQ(i.size(), 48u);
	EXPECT_EQ(get32(&i[H + 4]), 0x55u);
	EXPECT_EQ(get32(&i[H + 12]), 4u);

	// An empty tag 5 is index 0; an empty prefix allocates nothing.
	Bytes in = cat({elem(5, {}), elem(7, {})});
	Counter c;
	mgr_msg o;
	mgr_msg_map map;
	ASSERT_EQ(tlv_decode_mgr_msg_0(&o, &map, in.data(), uint32_t(in.size()), Counter::alloc, &c), int32_t(in.size()));
	EXPECT_EQ(o.rnh_index.rnh_index_val, 0u);
	// Being present and being zero are kept apart: the values come out as index 0 and no prefix,
	// but both bits record that the elements were there.
	EXPECT_EQ(map.bits1, 0x8u); // tag 5 is bit 3
	EXPECT_EQ(map.bits2, 0x2u);                         // tag 7
	EXPECT_EQ(o.rt_prefix.data, nullptr);
	EXPECT_EQ(c.allocs, 0u);
}

// The helper yields a group for prefix length 32 with exactly four bytes. Prefix length 0 succeeds
// with group 0 whatever the byte count, and the other combinations return 22.
TEST(IdlSysMsg, GroupOfARequestIsReadOnlyFromAWholePrefix)
{
	uint8_t pfx[4] = {239, 1, 1, 1};
	struct Case {
		uint16_t plen;
		uint32_t len;
		int want;
	} cases[] = {
		{32, 4, 0}, {32, 3, 22}, {32, 0, 22}, {0, 0, 0}, {0, 3, 0}, {24, 4, 22},
	};
	for (const Case &c : cases) {
		mgr_msg m = {};
		m.rt_plen = c.plen;
		m.rt_prefix = {c.len ? pfx : nullptr, c.len};
		// Starts as all ones so that the check below proves the helper writes its output on
		// refusal as well, and does not leave the caller's old value.
		uint32_t g = 0xffffffff;
		EXPECT_EQ(mgr_msg_group4(&m, &g), c.want) << c.plen << "/" << c.len;
		// The group is compared as the four bytes lie in memory, without swapping them into host
		// order.
		uint32_t want;
		memcpy(&want, pfx, 4);
		EXPECT_EQ(g, c.want == 0 && c.plen == 32 ? want : 0u);
	}
}

// ---------------------------------------------------------------- interface cards

TEST(IdlSysMsg, CardMessageImageAndItsMissingElement)
{
	pic_msg p = {};
	EXPECT_EQ(idr(idr_encode_pic_msg_0, &p).size(), 68u);
	Bytes t = body(tlv(tlv_encode_pic_msg_0, &p, (const pic_msg_map *)nullptr));
	// There is no element 14; the encoder goes from 13 straight to 15.
	EXPECT_EQ(elem_numbers(t), (std::vector<uint32_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15}));

	// Tag 14 is placed between two known elements to show that it is skipped and that decoding
	// picks up correctly at tag 15.
	Bytes in = cat({elem(2, le(0x0102, 2)), elem(14, le(0xffffffff, 4)), elem(15, le(9, 4))});
	pic_msg_map map;
	ASSERT_EQ(tlv_decode_pic_msg_0(&p, &map, in.data(), uint32_t(in.size()), nullptr, nullptr), int32_t(in.size()));
	pic_msg want = {};
	want.pic_idx = 0x0102;
	want.pic_val15 = 9;
	// Comparing the whole object shows that the all-ones value of tag 14 reached no member and no
	// padding byte.
	EXPECT_EQ(memcmp(&p, &want, sizeof(p)), 0);
	// Bits are counted along the encoding order, not by tag number: tag 2 is bit 0, tag 13 is bit
	// 11, and tag 15 follows as bit 12, or 0x1000, because there is no 14.
	EXPECT_EQ(map.bits1, 0x1u | 0x1000u);

	// Tag 10 refuses a four-byte value.
	Bytes w10 = elem(10, le(1, 4));
	EXPECT_EQ(tlv_decode_pic_msg_0(&p, nullptr, w10.data(), uint32_t(w10.size()), nullptr, nullptr), -1);
	Bytes c3 = cat({elem(3, le(5, 4)), elem(4, le(6, 4))});
	pfe_capab_data cap;
	// Two elements of 12 bytes. The object is uninitialised before the call, so the zero check
	// below proves that members absent from the input are cleared.
	ASSERT_EQ(tlv_decode_pfe_capab_data_0(&cap, nullptr, c3.data(), uint32_t(c3.size()), nullptr, nullptr), 24);
	EXPECT_EQ(cap.pfec_val4, 6u);
	EXPECT_EQ(cap.pfec_val1 | cap.pfec_val2, 0);
}

// Member 9 goes out before 7 and 8 in both forms, so the record cannot be coded by walking the
// member numbers upwards.
TEST(IdlSysMsg, MultiserviceOptionsCarryNineBeforeSevenAndEight)
{
	pictlv_msp_options o = {};
	o.msp_val1 = 1;
	o.msp_val2 = 2;
	o.msp_val3 = 0x303;
	o.msp_val4 = 0x404;
	o.msp_val5 = 0x505;
	o.msp_val6 = 0x606;
	o.msp_val7 = 7;
	o.msp_val8 = 8;
	o.msp_val9 = 9;
	Bytes t = tlv(tlv_encode_pictlv_msp_options_0, &o, (const pictlv_msp_options_map *)nullptr);
	// Nine elements at 12 bytes each: one-byte and two-byte values alike are padded to four.
	ASSERT_EQ(t.size(), 108u);
	EXPECT_EQ(elem_numbers(t), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 9, 7, 8}));
	pictlv_msp_options d;
	memset(&d, 0x77, sizeof(d));
	ASSERT_EQ(tlv_decode_pictlv_msp_options_0(&d, nullptr, t.data(), 108, nullptr, nullptr), 108);
	// The byte comparison includes byte 13, the object's padding, which held 0x77 before the
	// decode.
	EXPECT_EQ(memcmp(&d, &o, sizeof(d)), 0);
	EXPECT_EQ(((const uint8_t *)&d)[13], 0);
	Bytes i = idr(idr_encode_pictlv_msp_options_0, &o);
	ASSERT_EQ(i.size(), 16u);
	// Two single bytes and four 16-bit values fill offsets 0 to 9; then come members 9, 7 and 8 at
	// 10, 11 and 12, and three zero bytes round the image up to 16.
	EXPECT_EQ(i[10], 9);
	EXPECT_EQ(i[11], 7);
	EXPECT_EQ(i[13] | i[14] | i[15], 0);

	const uint8_t img[4] = {1, 0, 0, 0};
	// A one-byte record has a four-byte image, and each shorter length is refused even though the
	// byte itself is there.
	for (uint32_t len = 1; len <= 4; len++) {
		pictlv_presence p;
		EXPECT_EQ(idr_decode_pictlv_presence_0(&p, img, len, nullptr, nullptr), len == 4 ? 4 : -1) << len;
	}
}

// ---------------------------------------------------------------- packet injection

TEST(IdlSysMsg, OptionalBytesTravelInTlvOnlyWhenSetAndAlwaysInTheImage)
{
	uint8_t b2 = 0x22, b4 = 0x44;
	rts_pktinject_tx_params p = {};
	p.ptx_val1 = 1;
	p.ptx_val3 = 3;
	p.ptx_val5 = 5;
	Bytes absent = tlv(tlv_encode_rts_pktinject_tx_params_0, &p, (const rts_pktinject_tx_params_map *)nullptr);
	EXPECT_EQ(absent.size(), 36u);
	EXPECT_EQ(elem_numbers(absent), (std::vector<uint32_t>{1, 3, 5}));
	// Taken while both pointers are still null; the end of the test decodes this image to show
	// what absence turns into.
	Bytes ia = idr(idr_encode_rts_pktinject_tx_params_0, &p);
	p.ptx_opt2 = &b2;
	p.ptx_opt4 = &b4;
	Bytes present = tlv(tlv_encode_rts_pktinject_tx_params_0, &p, (const rts_pktinject_tx_params_map *)nullptr);
	// The 36 bytes from before and two more elements of 12.
	EXPECT_EQ(present.size(), 60u);
	EXPECT_EQ(elem_numbers(present), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
	Bytes ip = idr(idr_encode_rts_pktinject_tx_params_0, &p);
	ASSERT_EQ(ia.size(), 16u);
	ASSERT_EQ(ip.size(), 16u);
	// The optional bytes sit at offsets 1 and 8 of the image, each followed by zero padding up to
	// the next four-byte word.
	EXPECT_EQ(ip[1], 0x22);
	EXPECT_EQ(ip[8], 0x44);
	EXPECT_EQ(ip[2] | ip[3] | ip[9] | ip[10] | ip[11], 0);

	Counter c;
	rts_pktinject_tx_params o;
	ASSERT_EQ(tlv_decode_rts_pktinject_tx_params_0(&o, nullptr, absent.data(), 36, Counter::alloc, &c), 36);
	EXPECT_EQ(o.ptx_opt2, nullptr);
	EXPECT_EQ(o.ptx_opt4, nullptr);
	EXPECT_EQ(c.allocs, 0u);
	// The object can be reused without a release because the previous decode allocated nothing.
	ASSERT_EQ(tlv_decode_rts_pktinject_tx_params_0(&o, nullptr, present.data(), 60, Counter::alloc, &c), 60);
	ASSERT_TRUE(o.ptx_opt2 && o.ptx_opt4);
	EXPECT_EQ(*o.ptx_opt2, 0x22);
	EXPECT_EQ(*o.ptx_opt4, 0x44);
	// Needed before the object is decoded into again; the next decode overwrites both pointers and
	// the blocks would be lost.
	tlv_release_rts_pktinject_tx_params_0(&o, nullptr, Counter::release, &c);
	// The image keeps no absence: both bytes come back set.
	ASSERT_EQ(idr_decode_rts_pktinject_tx_params_0(&o, ia.data(), 16, Counter::alloc, &c), 16);
	ASSERT_TRUE(o.ptx_opt2 && o.ptx_opt4);
	EXPECT_EQ(o.ptx_val5, 5u);
	idr_release_rts_pktinject_tx_params_0(&o, Counter::release, &c);
	EXPECT_TRUE(c.balanced());
}

// Separates malformed input, which gives -1, from a missing allocator, which gives -2, and checks
// that a failed decode can be released.
TEST(IdlSysMsg, OptionalByteRefusals)
{
	struct Case {
		Bytes in;
		bool alloc;
		int32_t want;
	} cases[] = {
		{elem(2, {}), true, -1},                            // empty value
		{cat({elem(2, {1}), elem(2, {2})}), true, -1},      // a second one while set
		{elem(4, {1}), false, -2},                          // nowhere to keep it
	};
	for (const Case &c : cases) {
		Counter k;
		rts_pktinject_tx_params o;
		EXPECT_EQ(tlv_decode_rts_pktinject_tx_params_0(&o, nullptr, c.in.data(), uint32_t(c.in.size()),
			      c.alloc ? Counter::alloc : nullptr, &k),
		    c.want);
		// Released after a failure as well. In the row with two elements the first byte was
		// already stored when the second was refused, so the object must be left in a state that
		// release can clean up.
		tlv_release_rts_pktinject_tx_params_0(&o, nullptr, Counter::release, &k);
		EXPECT_TRUE(k.balanced());
	}
	// With a map the first element wins and the second is skipped.
	Bytes two = cat({elem(2, {1}), elem(2, {2})});
	Counter k;
	rts_pktinject_tx_params o;
	rts_pktinject_tx_params_map map;
	ASSERT_EQ(tlv_decode_rts_pktinject_tx_params_0(&o, &map, two.data(), uint32_t(two.size()), Counter::alloc, &k),
	    int32_t(two.size()));
	EXPECT_EQ(*o.ptx_opt2, 1);
	// Tag 2 is the second member in the order, hence bit 1. The bit is what tells the decoder that
	// the second element is a repeat.
	EXPECT_EQ(map.bits0, 0x2u);
	tlv_release_rts_pktinject_tx_params_0(&o, &map, Counter::release, &k);
	EXPECT_TRUE(k.balanced());

	const uint8_t img[16] = {};
	Counter s;
	// One byte short of the full image. The release that follows must work on whatever the decoder
	// had stored by then.
	EXPECT_EQ(idr_decode_rts_pktinject_tx_params_0(&o, img, 15, Counter::alloc, &s), -1);
	idr_release_rts_pktinject_tx_params_0(&o, Counter::release, &s);
	EXPECT_TRUE(s.balanced());
	// Both bytes come back set from an image, so decoding one needs an allocator even if the
	// sender had neither of them.
	EXPECT_EQ(idr_decode_rts_pktinject_tx_params_0(&o, img, 16, nullptr, nullptr), -2);
}

TEST(IdlSysMsg, InjectionMessageAndSmallRecords)
{
	uint8_t a[3] = {1, 2, 3}, b[3] = {4, 5, 6};
	pktinject_msg m = {};
	m.pki_bytes3 = {a, 3};
	m.pki_bytes4 = {b, 3};
	Bytes i = idr(idr_encode_pktinject_msg_0, &m);
	// The empty message is 40 bytes, and two three-byte strings padded to four add eight.
	ASSERT_EQ(i.size(), 48u);
	EXPECT_EQ(get32(&i[H + 4]), 3u);
	// The first string occupies H + 8 to H + 11 with its padding, which pushes the second length
	// word from H + 8 in an empty message to H + 12.
	EXPECT_EQ(get32(&i[H + 12]), 3u);

	// A fixed six-byte array accepts other lengths: a three-byte value is filled up with zeros,
	// and a ten-byte value is cut after the sixth byte while the whole element is still consumed.
	struct Case {
		uint32_t len;
		uint8_t want[6];
	} cases[] = {{3, {1, 2, 3, 0, 0, 0}}, {10, {1, 2, 3, 4, 5, 6}}};
	const Bytes v = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
	for (const Case &c : cases) {
		Bytes in = elem(2, Bytes(v.begin(), v.begin() + c.len));
		igmp_data g;
		ASSERT_EQ(tlv_decode_igmp_data_0(&g, nullptr, in.data(), uint32_t(in.size()), nullptr, nullptr),
		    int32_t(in.size()));
		EXPECT_EQ(memcmp(g.igmp_oct2, c.want, 6), 0) << c.len;
	}

	arp_data ad = {};
	ad.arp_word1.adw_val = 0x11;
	ad.arp_word2.adw_val = 0x22;
	Bytes t = tlv(tlv_encode_arp_data_0, &ad, (const arp_data_map *)nullptr);
	// Both words are one-word records, so TLV wraps each in an inner element, 20 bytes apiece. The
	// image is the two bare words.
	EXPECT_EQ(t, cat({elem(1, elem(1, le(0x11, 4))), elem(2, elem(1, le(0x22, 4)))}));
	EXPECT_EQ(idr(idr_encode_arp_data_0, &ad), cat({le(0x11, 4), le(0x22, 4)}));
	// A three-byte inner word is refused, although its element is padded and takes up the same
	// space as a full one.
	Bytes shortw = elem(2, elem(1, le(1, 3)));
	EXPECT_EQ(tlv_decode_arp_data_0(&ad, nullptr, shortw.data(), uint32_t(shortw.size()), nullptr, nullptr), -1);
}

// ---------------------------------------------------------------- fabric multicast groups

TEST(IdlSysMsg, FabricGroupListElement)
{
	struct Case {
		Bytes in;
		int32_t want; // 0: the whole input
		uint32_t count;
	} cases[] = {
		{elem(5, {1, 0, 2, 0, 3}), 0, 2},
		{elem(5, {1}), 0, 0},
		{cat({elem(5, {1, 0}), elem(5, {2, 0})}), -1, 0}, // a second one without a map
	};
	for (const Case &c : cases) {
		Counter k;
		fmgrp_msg f;
		int32_t r = tlv_decode_fmgrp_msg_0(&f, nullptr, c.in.data(), uint32_t(c.in.size()), Counter::alloc, &k);
		EXPECT_EQ(r, c.want ? c.want : int32_t(c.in.size()));
		if (r > 0) {
			EXPECT_EQ(f.fmg_list5.count, c.count);
			// A list that comes out empty must not allocate, so the one-byte row expects no
			// allocation.
			EXPECT_EQ(k.allocs, c.count ? 1u : 0u);
		}
		// Runs after the refused row too, where the first element's list had already been
		// allocated.
		tlv_release_fmgrp_msg_0(&f, nullptr, Counter::release, &k);
		EXPECT_TRUE(k.balanced());
	}
	// A one-byte value needs no allocator; the bit is set all the same.
	Bytes one = elem(5, {1});
	fmgrp_msg f;
	fmgrp_msg_map map;
	// Eight bytes of head and one byte padded to four.
	ASSERT_EQ(tlv_decode_fmgrp_msg_0(&f, &map, one.data(), uint32_t(one.size()), nullptr, nullptr), 12);
	// Tag 5 is encoded last, after 2, 3, 4 and 6, so it has the fifth bit and not the fourth.
	EXPECT_EQ(map.bits1, 0x10u);
	Bytes two = cat({elem(5, {1, 0}), elem(5, {2, 0, 3, 0})});
	Counter k;
	ASSERT_EQ(tlv_decode_fmgrp_msg_0(&f, &map, two.data(), uint32_t(two.size()), Counter::alloc, &k),
	    int32_t(two.size()));
	// The first element's single item stays. The two items of the second element are neither
	// appended nor put in its place.
	ASSERT_EQ(f.fmg_list5.count, 1u);
	EXPECT_EQ(f.fmg_list5.items[0], 1);
	tlv_release_fmgrp_msg_0(&f, &map, Counter::release, &k);
	EXPECT_TRUE(k.balanced());
}

TEST(IdlSysMsg, FabricGroupEncodings)
{
	fmgrp_msg f = {};
	Bytes t = body(tlv(tlv_encode_fmgrp_msg_0, &f, (const fmgrp_msg_map *)nullptr));
	// An empty list still writes its eight-byte element; the other members take the remaining 52.
	ASSERT_EQ(t.size(), 60u);
	EXPECT_EQ(elem_numbers(t), (std::vector<uint32_t>{2, 3, 4, 6, 5}));
	uint16_t v[3] = {0x1111, 0x2222, 0x3333};
	f.fmg_list5 = {v, 3};
	t = body(tlv(tlv_encode_fmgrp_msg_0, &f, (const fmgrp_msg_map *)nullptr));
	// Three items are six bytes, padded to eight, behind the eight-byte head.
	ASSERT_EQ(t.size(), 52u + 16);
	Bytes i = idr(idr_encode_fmgrp_msg_0, &f);
	// The count word at H + 20 is followed by six bytes of items, H + 24 to H + 29, and two bytes
	// of padding.
	ASSERT_EQ(i.size(), H + 32u);
	EXPECT_EQ(get32(&i[H + 20]), 3u);
	EXPECT_EQ(i[H + 28], 0x33);
	EXPECT_EQ(i[H + 30] | i[H + 31], 0);
	Counter k;
	fmgrp_msg o;
	// Cut at H + 30, the input has all three items but not the padding, and is refused like the
	// short scalar images.
	EXPECT_EQ(idr_decode_fmgrp_msg_0(&o, i.data(), H + 30, Counter::alloc, &k), -1);
	idr_release_fmgrp_msg_0(&o, Counter::release, &k);
	ASSERT_EQ(idr_decode_fmgrp_msg_0(&o, i.data(), H + 32, Counter::alloc, &k), int32_t(H + 32));
	ASSERT_EQ(o.fmg_list5.count, 3u);
	EXPECT_EQ(o.fmg_list5.items[2], 0x3333);
	idr_release_fmgrp_msg_0(&o, Counter::release, &k);
	EXPECT_TRUE(k.balanced());
}

// ---------------------------------------------------------------- bulk statistics

TEST(IdlSysMsg, BulkStatisticsItemsUnderAMap)
{
	stats_u32_rec items[2] = {{5}, {6}};
	// One map per item, in the same order as the items; the encoder takes each item's presence
	// bits from here.
	stats_u32_rec_map imaps[2] = {{1}, {0}};
	bulkstats_msg b = {};
	b.bks_list6 = {items, 2};
	bulkstats_msg_map map = {};
	map.bits1 = 0x8; // tag 6
	map.bks_list6_items = imaps;
	Bytes t = tlv(tlv_encode_bulkstats_msg_0, &b, &map);
	// The second item's value 6 is dropped because its bit is clear, but its empty element
	// remains. Leaving that out would change the number of items the receiver counts.
	ASSERT_EQ(t, cat({elem(6, elem(1, le(5, 4))), elem(6, {})}));
	ASSERT_EQ(t.size(), 20u + 8);

	Counter k;
	bulkstats_msg o;
	bulkstats_msg_map om;
	ASSERT_EQ(tlv_decode_bulkstats_msg_0(&o, &om, t.data(), uint32_t(t.size()), Counter::alloc, &k), 28);
	ASSERT_EQ(o.bks_list6.count, 2u);
	EXPECT_EQ(o.bks_list6.items[0].su_val, 5u);
	EXPECT_EQ(o.bks_list6.items[1].su_val, 0u);
	// The item maps keep the difference between a value that was sent and one that is zero because
	// it was missing.
	EXPECT_EQ(om.bks_list6_items[0].bits0, 1u);
	EXPECT_EQ(om.bks_list6_items[1].bits0, 0u);
	// The item-map array hangs off the map, so a release without the map would leave it allocated.
	tlv_release_bulkstats_msg_0(&o, &om, Counter::release, &k);
	EXPECT_TRUE(k.balanced());

	// The inner word has two bytes instead of four. One bad item refuses the whole message, and
	// the object is then released before it is used again.
	Bytes bad = elem(6, elem(1, le(1, 2)));
	EXPECT_EQ(tlv_decode_bulkstats_msg_0(&o, nullptr, bad.data(), uint32_t(bad.size()), Counter::alloc, &k), -1);
	tlv_release_bulkstats_msg_0(&o, nullptr, Counter::release, &k);
	// Unknown elements are skipped at both levels, tag 3 inside the item and tag 5 beside it, and
	// still count towards the bytes consumed.
	Bytes extra = cat({elem(6, cat({elem(1, le(9, 4)), elem(3, le(1, 4))})), elem(5, le(1, 4))});
	ASSERT_EQ(tlv_decode_bulkstats_msg_0(&o, nullptr, extra.data(), uint32_t(extra.size()), Counter::alloc, &k),
	    int32_t(extra.size()));
	EXPECT_EQ(o.bks_list6.items[0].su_val, 9u);
	tlv_release_bulkstats_msg_0(&o, nullptr, Counter::release, &k);
	EXPECT_TRUE(k.balanced());
}

// Lays out two counted lists with a byte string between them, which checks that each variable part
// moves the offsets of what follows.
TEST(IdlSysMsg, BulkStatisticsImage)
{
	uint8_t s[3] = {0xa, 0xb, 0xc};
	stats_u32_rec items[2] = {{0x11}, {0x22}};
	subscriber_session_stats sub = {};
	bulkstats_msg b = {};
	b.bks_list6 = {items, 2};
	b.bks_bytes7 = {s, 3};
	b.bks_list8 = {&sub, 1};
	Bytes i = idr(idr_encode_bulkstats_msg_0, &b);
	// The empty message has 16 bytes after the header. Two four-byte items add 8, the padded
	// string 4 and one empty session record 16, which makes 44.
	ASSERT_EQ(i.size(), H + 44u);
	EXPECT_EQ(get32(&i[H + 4]), 2u);
	EXPECT_EQ(get32(&i[H + 8]), 0x11u);
	EXPECT_EQ(get32(&i[H + 12]), 0x22u);
	EXPECT_EQ(get32(&i[H + 16]), 3u);
	// The string's third byte, from data starting at H + 20; the next byte is padding, and the
	// second list's count follows at H + 24.
	EXPECT_EQ(i[H + 22], 0xc);
	EXPECT_EQ(i[H + 23], 0);
	EXPECT_EQ(get32(&i[H + 24]), 1u);
	Counter k;
	bulkstats_msg o;
	ASSERT_EQ(idr_decode_bulkstats_msg_0(&o, i.data(), uint32_t(i.size()), Counter::alloc, &k), int32_t(i.size()));
	EXPECT_EQ(o.bks_list6.items[1].su_val, 0x22u);
	idr_release_bulkstats_msg_0(&o, Counter::release, &k);
	EXPECT_TRUE(k.balanced());

	uint8_t five[5] = {1, 2, 3, 4, 5};
	sub.sus_bytes3 = {five, 5};
	Bytes st = tlv(tlv_encode_subscriber_session_stats_0, &sub, (const subscriber_session_stats_map *)nullptr);
	// The empty record's 44 bytes and a five-byte value padded to eight.
	EXPECT_EQ(st.size(), 52u);
	Bytes si = idr(idr_encode_subscriber_session_stats_0, &sub);
	ASSERT_EQ(si.size(), 24u);
	subscriber_session_stats so;
	// The length word is at offset 12 and the five bytes end at offset 20, so 21 bytes hold the
	// data but not its three bytes of padding.
	EXPECT_EQ(idr_decode_subscriber_session_stats_0(&so, si.data(), 21, Counter::alloc, &k), -1);
	idr_release_subscriber_session_stats_0(&so, Counter::release, &k);
	ASSERT_EQ(idr_decode_subscriber_session_stats_0(&so, si.data(), 24, Counter::alloc, &k), 24);
	EXPECT_EQ(memcmp(so.sus_bytes3.data, five, 5), 0);
	idr_release_subscriber_session_stats_0(&so, Counter::release, &k);
	EXPECT_TRUE(k.balanced());
}

// ---------------------------------------------------------------- lengths past the image

// An image whose length or count word claims more than the input holds
// is refused before anything is allocated: the allocator of the routing
// socket waits, so a few bytes must not ask it for gigabytes.
TEST(IdlSysMsg, ImageClaimingMoreThanItHoldsAllocatesNothing)
{
	// The offsets are valid because earlier strings and lists are empty in a zero image and take
	// just their own word. In mgr_msg, for example, the prefix length is at H + 12.
	struct Case {
		const char *type;
		uint32_t at; // offset of the length or count word in the zero image
	} cases[] = {
		{"mgr_msg", H + 12},
		{"pktinject_msg", H + 4},
		{"pktinject_msg", H + 8},
		{"fmgrp_msg", H + 20},
		{"bulkstats_msg", H + 4},
		{"bulkstats_msg", H + 8},
		{"bulkstats_msg", H + 12},
		{"subscriber_session_stats", 12},
		{"gencfg_msg", H + 28},
		{"gencfg_msg", H + 40},
		{"gencfg_depinfo", 16},
		{"ksdb_service_info_seq", 0},
	};
	for (const Case &c : cases) {
		const idl_test_type *t = idl_test_find(c.type);
		ASSERT_NE(t, nullptr) << c.type;
		std::vector<uint8_t> z(t->size);
		// The first call gets the length, the second fills a buffer of exactly that size, so the
		// input has no spare bytes behind the image.
		Bytes img(t->idr_encode(z.data(), nullptr, 0));
		t->idr_encode(z.data(), img.data(), uint32_t(img.size()));
		// The large claims probe 32-bit arithmetic: 0x40000001 items of four bytes wrap around to
		// 4, and rounding 0xffffffff up to a multiple of four wraps to 0. The image's own size is
		// a plausible value that still exceeds what is left behind the word.
		for (uint32_t claim : {0xffffffffu, 0x7fffffffu, 0x40000001u, uint32_t(img.size())}) {
			memcpy(&img[c.at], &claim, 4);
			Counter k;
			std::vector<uint8_t> o(t->size);
			EXPECT_EQ(t->idr_decode(o.data(), img.data(), uint32_t(img.size()), Counter::alloc, &k), -1)
				<< c.type << " at " << c.at << " claims " << claim;
			EXPECT_EQ(k.allocs, 0u) << c.type << " at " << c.at;
			// A refused decode must leave an object that can be released, even though it allocated
			// nothing.
			t->idr_release(o.data(), Counter::release, &k);
			EXPECT_TRUE(k.balanced());
		}
	}
}

// ---------------------------------------------------------------- envelope and attachments

// The envelope and the attachment union carry these records as live
// arms: a cleared record travels as its image, not as an empty body.
TEST(IdlSysMsg, UnionsCarryTheSystemRecords)
{
	// The expected image lengths are those the records have on their own; the envelope adds a
	// fixed 12 bytes in front.
	struct Case {
		uint32_t code;
		uint32_t image;
	} bodies[] = {
		{13, 44}, {68, 68}, {69, 100}, {72, 76}, {91, 48}, {92, 44}, {93, 52}, {96, 40},
	};
	for (const Case &c : bodies) {
		// Zeroed storage for whichever record the code selects: 128 bytes, more than the 104 of
		// ksync_msg, and aligned for 64-bit members.
		std::vector<uint64_t> body(16);
		rts_msg m = {};
		m.type = c.code;
		m.body.ref = body.data();
		Bytes b = idr(idr_encode_rts_msg_0, &m);
		ASSERT_EQ(b.size(), 12u + c.image) << c.code;
		// A code with a live arm must not be listed in the pending table as well.
		for (uint32_t i = 0; i < idl_pending_rts_msg_count; i++)
			EXPECT_NE(idl_pending_rts_msg[i].code, c.code);
	}
	Case infos[] = {{0x1000001, 4}, {0x1000002, 4}, {0x1000003, 16}, {0x1000004, 4}, {0x1000005, 4}, {226, 4}};
	// Attachments keep their record inside the union's raw body, so clearing the attachment is
	// enough and no separate storage is needed.
	for (const Case &c : infos) {
		rts_msg_info a = {};
		a.code = c.code;
		Bytes b = idr(idr_encode_rts_msg_info_0, &a);
		ASSERT_EQ(b.size(), 12u + c.image) << c.code;
		for (uint32_t i = 0; i < idl_pending_rts_msg_info_count; i++)
			EXPECT_NE(idl_pending_rts_msg_info[i].code, c.code);
	}
}

// A session request as a daemon writes it: the envelope, the message and
// its services in the header's 0xe2 attachment; both forms give it back.
TEST(IdlSysMsg, SessionRequestWithItsServicesThroughTheEnvelope)
{
	ksdb_service_info svc[2] = {};
	svc[0].svc_session_id = 0x1000;
	svc[0].svc_value_mask = 1;
	svc[0].svc_grp1_val1 = 7;
	svc[1].svc_session_id = 0x2000;
	rts_msg_info att = {};
	att.code = 0xe2;
	((ksdb_service_info_seq *)att.body.raw)->services = {svc, 2};
	// The header refers to its attachments through an array of pointers, not an array of records.
	rts_msg_info *atts[1] = {&att};
	ksdb_msg s = {};
	s.ksdb_hdr.rtm_version = 98;
	s.ksdb_hdr.rtm_type = 91;
	s.ksdb_hdr.rtm_op = 1;
	s.ksdb_hdr.rtm_info = {atts, 1};
	s.csid = 0xabcdef;
	s.iflidx.iflidx_val = 42;
	rts_msg m = {};
	m.type = 91;
	m.body.ref = &s;

	for (bool tlvform : {true, false}) {
		Bytes b = tlvform ? tlv(tlv_encode_rts_msg_0, &m, (const rts_msg_map *)nullptr) :
				    idr(idr_encode_rts_msg_0, &m);
		// The first word differs between the two forms, so a reader can tell them apart before
		// decoding the rest.
		EXPECT_EQ(get32(&b[0]), tlvform ? 0x5011u : 0x5022u);
		if (!tlvform) { // header image: 24 bytes, the count, the attachment
			// In order: the envelope, the header fields, the attachment count, the attachment's
			// own envelope, two services as 4 + 2 × 28, and the session's remaining 20 bytes. The
			// attachment sits inside the header, ahead of the session fields.
			EXPECT_EQ(b.size(), 12u + 24 + 4 + 12 + 60 + 20);
		}
		idl_test_heap heap;
		rts_msg d = {};
		int32_t r = tlvform ? tlv_decode_rts_msg_0(&d, nullptr, b.data(), uint32_t(b.size()), idl_test_alloc, &heap) :
				      idr_decode_rts_msg_0(&d, b.data(), uint32_t(b.size()), idl_test_alloc, &heap);
		ASSERT_EQ(r, int32_t(b.size()));
		// The decoded body is reached through a pointer and the attachment's record lies inside
		// its union, mirroring how the request was built above.
		const ksdb_msg *o = (const ksdb_msg *)d.body.ref;
		EXPECT_EQ(o->csid, 0xabcdefu);
		EXPECT_EQ(o->iflidx.iflidx_val, 42u);
		ASSERT_EQ(o->ksdb_hdr.rtm_info.count, 1u);
		const rts_msg_info *a = o->ksdb_hdr.rtm_info.items[0];
		ASSERT_EQ(a->code, 0xe2u);
		const ksdb_service_info_seq *q = (const ksdb_service_info_seq *)a->body.raw;
		ASSERT_EQ(q->services.count, 2u);
		EXPECT_EQ(q->services.items[0].svc_grp1_val1, 7u);
		EXPECT_EQ(q->services.items[1].svc_session_id, 0x2000u);
		if (tlvform)
			tlv_release_rts_msg_0(&d, nullptr, idl_test_free, &heap);
		else
			idr_release_rts_msg_0(&d, idl_test_free, &heap);
		// One release of the envelope must free the whole tree: the message, the pointer array,
		// the attachment and its services.
		EXPECT_EQ(heap.outstanding(), 0u);
		EXPECT_EQ(heap.bad, 0u);
	}
}
