// Edge cases of the media, service, statistics and peer codecs as their
// descriptions give them, on input built here byte by byte: short union
// entries inside lists, envelope tags, runs that break off, padding a
// short buffer cannot hold, counts whose size overflows.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "idl/idl_gen_test.h"

namespace {

using Bytes = std::vector<uint8_t>;

void le32(Bytes &b, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		b.push_back(uint8_t(v >> (8 * i)));
}

// A host-form element: tag, length, value, zero padding to 4.
void elem(Bytes &b, uint32_t tag, const Bytes &v, bool pad = true)
{
	le32(b, tag);
	le32(b, (uint32_t)v.size());
	b.insert(b.end(), v.begin(), v.end());
	while (pad && b.size() % 4)
		b.push_back(0);
}

Bytes cat(std::initializer_list<Bytes> parts)
{
	Bytes out;
	for (const Bytes &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

Bytes words(std::initializer_list<uint32_t> ws)
{
	Bytes b;
	for (uint32_t w : ws)
		le32(b, w);
	return b;
}

// A services list in the IDR form whose image ends inside an entry is
// refused, not taken as the entries before it with the rest unread: a cut
// image decoded as success would lose entries without a word. The storage
// already decoded stays for the release.
TEST(MediaEdges, ServicesListCutInsideAnIdrEntryIsRefused)
{
	Bytes whole = cat({{0x5a, 0, 0, 0}, words({2}), words({0, 8, 1, 0x11111111, 0x22222222}),
			   words({0, 8, 3, 0x33333333, 0x44444444})});
	idl_test_heap heap;
	if_services_tlv t{};
	ASSERT_EQ(idr_decode_if_services_tlv_0(&t, whole.data(), (uint32_t)whole.size(),
					       idl_test_alloc, &heap),
		  (int32_t)whole.size());
	ASSERT_EQ(t.svt_items.count, 2u);
	EXPECT_EQ(t.svt_items.items[1]->disc, 3u);
	idr_release_if_services_tlv_0(&t, idl_test_free, &heap);
	for (uint32_t cut : {30u, 36u, 44u}) {
		SCOPED_TRACE(cut);
		if_services_tlv u{};
		EXPECT_EQ(idr_decode_if_services_tlv_0(&u, whole.data(), cut, idl_test_alloc, &heap),
			  -1);
		idr_release_if_services_tlv_0(&u, idl_test_free, &heap);
	}
	EXPECT_EQ(heap.outstanding(), 0u);
}

// In the TLV form an empty entry element is an unread entry and decoding
// goes on; an entry header announcing more body than its element holds
// refuses the record.
TEST(MediaEdges, ServicesListTlvEntries)
{
	Bytes in;
	elem(in, 1, {7});
	elem(in, 2, {});
	elem(in, 2, words({0, 0, 9}));
	idl_test_heap heap;
	if_services_tlv t{};
	ASSERT_EQ(tlv_decode_if_services_tlv_0(&t, nullptr, in.data(), (uint32_t)in.size(),
					       idl_test_alloc, &heap),
		  (int32_t)in.size());
	ASSERT_EQ(t.svt_items.count, 2u);
	EXPECT_EQ(t.svt_items.items[0]->disc, 0xffffffffu);
	EXPECT_EQ(t.svt_items.items[1]->disc, 9u);
	tlv_release_if_services_tlv_0(&t, nullptr, idl_test_free, &heap);
	Bytes bad;
	elem(bad, 2, words({0, 20, 1, 0}));
	if_services_tlv u{};
	EXPECT_EQ(tlv_decode_if_services_tlv_0(&u, nullptr, bad.data(), (uint32_t)bad.size(),
					       idl_test_alloc, &heap),
		  -1);
	tlv_release_if_services_tlv_0(&u, nullptr, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);
}

// A PPP fact element of 1 to 11 bytes is too short for the union header;
// an empty one is an unread fact.
TEST(MediaEdges, PppFactElementsShorterThanAUnionHeader)
{
	for (uint32_t n = 0; n < 12; n++) {
		SCOPED_TRACE(n);
		Bytes in;
		elem(in, 2, Bytes(n, 0));
		idl_test_heap heap;
		if_uppp_tlv t{};
		int32_t r = tlv_decode_if_uppp_tlv_0(&t, nullptr, in.data(), (uint32_t)in.size(),
						     idl_test_alloc, &heap);
		if (n == 0) {
			EXPECT_EQ(r, 8);
			ASSERT_EQ(t.ut_items.count, 1u);
			EXPECT_EQ(t.ut_items.items[0]->disc, 0xffffffffu);
		} else {
			EXPECT_EQ(r, -1);
		}
		tlv_release_if_uppp_tlv_0(&t, nullptr, idl_test_free, &heap);
		EXPECT_EQ(heap.outstanding(), 0u);
	}
}

// The services-redundancy envelope: a wrong tag is -3, fewer than 12
// bytes nothing, an empty body of a known arm a cleared member in the TLV
// form and too short an image in the IDR form, an unknown discriminator a
// bare header.
TEST(MediaEdges, RedundancyEnvelope)
{
	idl_test_heap heap;
	wuz_ipc_msg m{};
	Bytes wrong = words({0x7012, 0, 0});
	EXPECT_EQ(tlv_decode_wuz_ipc_msg_0(&m, nullptr, wrong.data(), 12, idl_test_alloc, &heap), -3);
	tlv_release_wuz_ipc_msg_0(&m, nullptr, idl_test_free, &heap);
	Bytes tlv0 = words({0x7011, 0, 0});
	EXPECT_EQ(tlv_decode_wuz_ipc_msg_0(&m, nullptr, tlv0.data(), 11, idl_test_alloc, &heap), 0);
	tlv_release_wuz_ipc_msg_0(&m, nullptr, idl_test_free, &heap);
	ASSERT_EQ(tlv_decode_wuz_ipc_msg_0(&m, nullptr, tlv0.data(), 12, idl_test_alloc, &heap), 12);
	EXPECT_EQ(m.msg_type, 0u);
	ASSERT_NE(m.body.ref, nullptr);
	wuz_iha_init_msg zero{};
	EXPECT_EQ(memcmp(m.body.ref, &zero, sizeof zero), 0);
	tlv_release_wuz_ipc_msg_0(&m, nullptr, idl_test_free, &heap);
	Bytes idr0 = words({0x7022, 0, 0});
	EXPECT_EQ(idr_decode_wuz_ipc_msg_0(&m, idr0.data(), 12, idl_test_alloc, &heap), -1);
	idr_release_wuz_ipc_msg_0(&m, idl_test_free, &heap);
	for (uint32_t disc : {5u, 0x10000u}) {
		wuz_ipc_msg e{};
		e.msg_type = disc;
		Bytes out(12);
		ASSERT_EQ(tlv_encode_wuz_ipc_msg_0(&e, nullptr, out.data(), 12), 12u);
		EXPECT_EQ(out, words({0x7011, 0, disc}));
		wuz_ipc_msg back{};
		ASSERT_EQ(tlv_decode_wuz_ipc_msg_0(&back, nullptr, out.data(), 12, idl_test_alloc,
						   &heap),
			  12);
		EXPECT_EQ(back.msg_type, disc);
		EXPECT_EQ(back.body.ref, nullptr);
	}
	EXPECT_EQ(heap.outstanding(), 0u);
}

// A last element without its padding is taken, and the result is where
// its value ends.
TEST(MediaEdges, LastElementWithoutPadding)
{
	Bytes in;
	elem(in, 1, {0x42, 1, 2, 3, 4}, false);
	clksync_capab_tlv c{};
	EXPECT_EQ(tlv_decode_clksync_capab_tlv_0(&c, nullptr, in.data(), (uint32_t)in.size(),
						 nullptr, nullptr),
		  13);
	EXPECT_EQ(c.csc_t1 + 0, 0x42);
}

// A padding gap is written whole or not at all; the result is the whole
// image whatever the buffer.
TEST(MediaEdges, SonetImagePaddingInAShortBuffer)
{
	if_pfe_sonet_options o;
	memset(&o, 0x5a, sizeof o);
	for (uint32_t len : {39u, 41u}) {
		SCOPED_TRACE(len);
		Bytes buf(len, 0xee);
		EXPECT_EQ(idr_encode_if_pfe_sonet_options_0(&o, buf.data(), len), 320u);
		for (uint32_t i = 0; i < 38; i++)
			EXPECT_EQ(buf[i], 0x5a) << i;
		if (len == 39) {
			EXPECT_EQ(buf[38], 0xee);
		} else {
			EXPECT_EQ(buf[38], 0);
			EXPECT_EQ(buf[39], 0);
		}
	}
}

// A queue-statistics image whose item count times 192 overflows 32 bits
// is refused before anything is allocated.
TEST(MediaEdges, StatisticsCountOverflow)
{
	Bytes img(28, 0);
	Bytes rest = {1, 2, 3, 0, 0, 0, 0, 0};
	img.insert(img.end(), rest.begin(), rest.end());
	le32(img, 0x01555556); // x 192 > 2^32
	img.resize(img.size() + 64, 0);
	idl_test_heap heap;
	rt_cos_fqstats_msg m{};
	EXPECT_EQ(idr_decode_rt_cos_fqstats_msg_0(&m, img.data(), (uint32_t)img.size(),
						  idl_test_alloc, &heap),
		  -1);
	EXPECT_EQ(heap.allocs, 0u);
	idr_release_rt_cos_fqstats_msg_0(&m, idl_test_free, &heap);
}

// The eight-slot array of a circuit record: a run element running past the
// input fails the decode; a plain element there only ends it, at the
// offset where it starts.
TEST(MediaEdges, CircuitSlotRunBreaksOff)
{
	Bytes cos_elem;
	elem(cos_elem, 1, {1});
	Bytes good;
	elem(good, 14, cos_elem);
	for (uint32_t tag : {14u, 3u}) {
		SCOPED_TRACE(tag);
		Bytes in = good;
		le32(in, tag);
		le32(in, 100); // past the end
		in.push_back(1);
		vpci_info v{};
		int32_t r = tlv_decode_vpci_info_0(&v, nullptr, in.data(), (uint32_t)in.size(), nullptr,
						   nullptr);
		EXPECT_EQ(r, tag == 14 ? -1 : (int32_t)good.size());
	}
}

// Elements 1 and 2 of a policer state record name no member.
TEST(MediaEdges, PolicerStateSkipsElementsOneAndTwo)
{
	Bytes in = {0, 1, 0, 4, 1, 2, 3, 4, 0, 2, 0, 1, 9, 0, 0, 0, 0, 8, 0, 1, 7, 0, 0, 0};
	idl_test_heap heap;
	_dfw_policer p{};
	_dfw_policer_map map{};
	ASSERT_EQ(tlv_decode__dfw_policer_0(&p, &map, in.data(), (uint32_t)in.size(), idl_test_alloc,
					    &heap),
		  (int32_t)in.size());
	EXPECT_EQ(p.po_action, 7);
	EXPECT_EQ(p.po_local[0], 0u);
	EXPECT_EQ(p.po_local[1], 0u);
	EXPECT_EQ(map.bits0, 0u);
	EXPECT_EQ(map.bits1, 1u);
	tlv_release__dfw_policer_0(&p, &map, idl_test_free, &heap);
}

// A nested element holding one inner element sets the outer bit and that
// inner bit only.
TEST(MediaEdges, LinkManagementNestedBitOnly)
{
	Bytes inner, in;
	elem(inner, 3, {9});
	elem(in, 1, inner);
	ifmfr_conf c{};
	ifmfr_conf_map map{};
	ASSERT_EQ(tlv_decode_ifmfr_conf_0(&c, &map, in.data(), (uint32_t)in.size(), nullptr, nullptr),
		  (int32_t)in.size());
	EXPECT_EQ(map.bits0, 1u);
	EXPECT_EQ(map.mfr_lmi_map.bits0, 1u << 2);
	EXPECT_EQ(map.bits1, 0u);
	uint8_t want[8] = {0, 0, 9, 0, 0, 0, 0, 0};
	EXPECT_EQ(memcmp(&c.mfr_lmi, want, 8), 0);
}

// A second member-list element of the load-balancing options is refused
// without a map after a first one that gave members, and taken after an
// empty one.
TEST(MediaEdges, LoadBalancingSecondMemberList)
{
	Bytes member, list, in;
	elem(member, 1, {4});
	elem(member, 2, {'a', 'b', 'c'});
	elem(member, 3, {1, 0});
	elem(list, 1, member);
	for (bool first_empty : {false, true}) {
		SCOPED_TRACE(first_empty);
		Bytes in;
		elem(in, 4, first_empty ? Bytes() : list);
		elem(in, 5, words({7}));
		elem(in, 4, list);
		idl_test_heap heap;
		if_svcs_lb_options o{};
		int32_t r = tlv_decode_if_svcs_lb_options_0(&o, nullptr, in.data(), (uint32_t)in.size(),
							    idl_test_alloc, &heap);
		if (first_empty) {
			EXPECT_EQ(r, (int32_t)in.size());
			ASSERT_EQ(o.slo_info.rli_members.count, 1u);
			EXPECT_EQ(o.slo_info.rli_members.items[0].rlm_name.len, 3u);
		} else {
			EXPECT_EQ(r, -1);
		}
		tlv_release_if_svcs_lb_options_0(&o, nullptr, idl_test_free, &heap);
		EXPECT_EQ(heap.outstanding(), 0u);
	}
}

// Seventeen slot elements fill the sixteen VLAN option slots; the last is
// read past and the whole input is consumed.
TEST(MediaEdges, AutoconfSlotRunLongerThanTheArray)
{
	Bytes slot, in;
	elem(slot, 4, {3});
	for (int i = 0; i < 17; i++)
		elem(in, 4, slot);
	elem(in, 3, {1});
	std::vector<uint8_t> mem(sizeof(if_pfe_autoconf_ifd_options));
	auto *o = (if_pfe_autoconf_ifd_options *)mem.data();
	ASSERT_EQ(tlv_decode_if_pfe_autoconf_ifd_options_0(o, nullptr, in.data(), (uint32_t)in.size(),
							    nullptr, nullptr),
		  (int32_t)in.size());
	for (int i = 0; i < 16; i++)
		EXPECT_EQ(o->aio_vlan[i].avo_val4 + 0, 3) << i;
	EXPECT_EQ(o->aio_val3, 1);
}

// A queue-statistics list without an allocator fails with -2 and the
// record owns nothing for the release.
TEST(MediaEdges, StatisticsListWithoutAllocator)
{
	Bytes item, in;
	elem(item, 1, Bytes(8, 1));
	elem(in, 7, item);
	rt_cos_fqstats_msg m{};
	EXPECT_EQ(tlv_decode_rt_cos_fqstats_msg_0(&m, nullptr, in.data(), (uint32_t)in.size(), nullptr,
						  nullptr),
		  -2);
	EXPECT_EQ(m.fq_stats.items, nullptr);
	EXPECT_EQ(m.fq_stats.count, 1u) << "the count is stored before the allocation";
	idl_test_heap heap;
	tlv_release_rt_cos_fqstats_msg_0(&m, nullptr, idl_test_free, &heap);
	EXPECT_EQ(heap.frees, 0u);
}

} // namespace
