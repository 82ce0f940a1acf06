// ATM circuit and path messages and records, ATM interface options,
// link-management and multilink/PPP link-level records byte for byte; and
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
using idltest::elem_numbers;
using idltest::get16;
using idltest::get32;
using idltest::idr;
using idltest::le;
using idltest::put32;
using idltest::tlv;

// In the message images the header comes first, so field offsets below are written as H plus the
// offset within the body.
constexpr uint32_t H = 28; // header image without attachments

// The header element of a message with a cleared header.
uint32_t header_elem()
{
	// Encoding with a null buffer and length 0 only measures. The 8 added bytes are the number and
	// length words in front of the header's own elements.
	rts_hdr h = {};
	return 8 + tlv_encode_rts_hdr_0(&h, nullptr, nullptr, 0);
}

// An element header claiming more than follows it.
Bytes overlong(uint32_t num)
{
	// The length word says 100 but four bytes follow, so a decoder that trusts it would read past
	// the input.
	Bytes b;
	put32(b, num);
	put32(b, 100);
	b.insert(b.end(), {1, 2, 3, 4});
	return b;
}

Bytes counting(size_t n, uint8_t first)
{
	// Consecutive values make a byte that was moved, dropped or repeated stand out. They wrap
	// after 0xff; the longest run used here, 160 bytes from 0x30, ends at 0xcf.
	Bytes b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = uint8_t(first + i);
	return b;
}

} // namespace

// ---------------------------------------------------------------- sizes

TEST(IdlAtm, ConstantsAreTheObjectAndMapSizes)
{
	// The expected sizes belong to a 32-bit layout: aos_ioctl_data takes 12 bytes for a padded
	// byte, a pointer and a count, which fits only with 4-byte pointers.
	struct Case {
		uint32_t size, map, idr, want_size, want_map;
	} cases[] = {
		{tlv_rtti_sizeof_vpci_info_0, tlv_rtti_sizeof_map_vpci_info_0, idr_rtti_sizeof_vpci_info_0, 160, 72},
		{tlv_rtti_sizeof_vpci_shape_1_0, tlv_rtti_sizeof_map_vpci_shape_1_0, idr_rtti_sizeof_vpci_shape_1_0, 24, 4},
		{tlv_rtti_sizeof_vpci_oam_1_0, tlv_rtti_sizeof_map_vpci_oam_1_0, idr_rtti_sizeof_vpci_oam_1_0, 4, 4},
		{tlv_rtti_sizeof_vpci_cos_0, tlv_rtti_sizeof_map_vpci_cos_0, idr_rtti_sizeof_vpci_cos_0, 12, 4},
		{tlv_rtti_sizeof_vci_range_0, tlv_rtti_sizeof_map_vci_range_0, idr_rtti_sizeof_vci_range_0, 4, 4},
		{tlv_rtti_sizeof_atm_mpt_repl_info_0, tlv_rtti_sizeof_map_atm_mpt_repl_info_0, idr_rtti_sizeof_atm_mpt_repl_info_0, 8, 4},
		{tlv_rtti_sizeof_red_profile_0, tlv_rtti_sizeof_map_red_profile_0, idr_rtti_sizeof_red_profile_0, 8, 4},
		{tlv_rtti_sizeof_atm_crmode_0, tlv_rtti_sizeof_map_atm_crmode_0, idr_rtti_sizeof_atm_crmode_0, 1, 4},
		{tlv_rtti_sizeof_aos_vpi_entry_0, tlv_rtti_sizeof_map_aos_vpi_entry_0, idr_rtti_sizeof_aos_vpi_entry_0, 4, 4},
		{tlv_rtti_sizeof_aos_ioctl_data_0, tlv_rtti_sizeof_map_aos_ioctl_data_0, idr_rtti_sizeof_aos_ioctl_data_0, 12, 8},
		{tlv_rtti_sizeof_aos_red_list_0, tlv_rtti_sizeof_map_aos_red_list_0, idr_rtti_sizeof_aos_red_list_0, 8, 8},
		{tlv_rtti_sizeof_if_pfe_atm_options_0, tlv_rtti_sizeof_map_if_pfe_atm_options_0, idr_rtti_sizeof_if_pfe_atm_options_0, 2, 4},
		{tlv_rtti_sizeof_vpi_0, tlv_rtti_sizeof_map_vpi_0, idr_rtti_sizeof_vpi_0, 4, 4},
		{tlv_rtti_sizeof_atm_options_0, tlv_rtti_sizeof_map_atm_options_0, idr_rtti_sizeof_atm_options_0, 1028, 1028},
		{tlv_rtti_sizeof_ifvc_msg_0, tlv_rtti_sizeof_map_ifvc_msg_0, idr_rtti_sizeof_ifvc_msg_0, 240, 144},
		{tlv_rtti_sizeof_ifvp_msg_0, tlv_rtti_sizeof_map_ifvp_msg_0, idr_rtti_sizeof_ifvp_msg_0, 248, 60},
		{tlv_rtti_sizeof_iflmi_conf_0, tlv_rtti_sizeof_map_iflmi_conf_0, idr_rtti_sizeof_iflmi_conf_0, 8, 4},
		{tlv_rtti_sizeof_ifmfr_conf_0, tlv_rtti_sizeof_map_ifmfr_conf_0, idr_rtti_sizeof_ifmfr_conf_0, 40, 12},
		{tlv_rtti_sizeof_vpci_policer_0, tlv_rtti_sizeof_map_vpci_policer_0, idr_rtti_sizeof_vpci_policer_0, 24, 4},
		{tlv_rtti_sizeof_atmarp_stat_0, tlv_rtti_sizeof_map_atmarp_stat_0, idr_rtti_sizeof_atmarp_stat_0, 48, 4},
		{tlv_rtti_sizeof_cosq_stats_0, tlv_rtti_sizeof_map_cosq_stats_0, idr_rtti_sizeof_cosq_stats_0, 32, 4},
		{tlv_rtti_sizeof_ifvcqdstats_0, tlv_rtti_sizeof_map_ifvcqdstats_0, idr_rtti_sizeof_ifvcqdstats_0, 48, 4},
		{tlv_rtti_sizeof_ifvcdstats_0, tlv_rtti_sizeof_map_ifvcdstats_0, idr_rtti_sizeof_ifvcdstats_0, 64, 4},
		{tlv_rtti_sizeof_vpci_qinfo_0, tlv_rtti_sizeof_map_vpci_qinfo_0, idr_rtti_sizeof_vpci_qinfo_0, 20, 16},
		{tlv_rtti_sizeof_atmoam_stat_0, tlv_rtti_sizeof_map_atmoam_stat_0, idr_rtti_sizeof_atmoam_stat_0, 56, 4},
		{tlv_rtti_sizeof_ifvcstats_0, tlv_rtti_sizeof_map_ifvcstats_0, idr_rtti_sizeof_ifvcstats_0, 44, 8},
		{tlv_rtti_sizeof_ml_ifl_opt_0, tlv_rtti_sizeof_map_ml_ifl_opt_0, idr_rtti_sizeof_ml_ifl_opt_0, 40, 4},
		{tlv_rtti_sizeof_mlopt_0, tlv_rtti_sizeof_map_mlopt_0, idr_rtti_sizeof_mlopt_0, 17, 4},
		{tlv_rtti_sizeof_ppp_ifl_sdl_info_0, tlv_rtti_sizeof_map_ppp_ifl_sdl_info_0, idr_rtti_sizeof_ppp_ifl_sdl_info_0, 6, 8},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(c.size, c.want_size);
		EXPECT_EQ(c.map, c.want_map) << c.want_size;
		// The idr constant gives the record's size in memory even where the encoded image differs,
		// as for ppp_ifl_sdl_info with 6 bytes in memory and 8 in the image.
		EXPECT_EQ(c.idr, c.want_size); // the record size, not the image's
	}
}

TEST(IdlAtm, ZeroRecordsTakeTheRuledSizes)
{
	const uint32_t hdr = header_elem();
	struct Case {
		const char *name;
		// The element sizes add up from 8 header bytes plus the value rounded up to 4. For
		// iflmi_conf that is eight one-byte fields at 12 each, 96; for vpci_policer three 8-byte
		// fields at 16 each, 48.
		uint32_t tlv, idr; // tlv 0: not checked
	} cases[] = {
		{"vpci_info", 888, 160},
		{"atm_options", 8216, 1028},
		{"aos_ioctl_data", 12, 8},
		{"aos_red_list", 0, 4},
		{"atm_crmode", 12, 4},
		{"if_pfe_atm_options", 24, 4},
		{"ifvc_msg", hdr + 308, 168},
		{"ifvp_msg", hdr + 748, 240},
		{"iflmi_conf", 96, 8},
		{"ifmfr_conf", 288, 40},
		{"vpci_policer", 48, 24},
		{"atmarp_stat", 144, 48},
		{"cosq_stats", 64, 32},
		{"ifvcqdstats", 96, 48},
		{"ifvcdstats", 144, 64},
		{"atmoam_stat", 168, 56},
		{"ifvcstats", 108, 44},
		{"vpci_qinfo", 160, 20},
		{"ml_ifl_opt", 252, 40},
		{"mlopt", 0, 20},
		{"ppp_ifl_sdl_info", 0, 8},
	};
	for (const Case &c : cases) {
		const idl_test_type *t = idl_test_find(c.name);
		ASSERT_NE(t, nullptr) << c.name;
		// A cleared record of the size the type table reports. With no map to limit it, the
		// element encoder writes scalar fields even when they are zero, so these totals count
		// them.
		std::vector<uint8_t> z(t->size);
		if (c.tlv) {
			EXPECT_EQ(t->tlv_encode(z.data(), nullptr, nullptr, 0), c.tlv) << c.name;
		}
		EXPECT_EQ(t->idr_encode(z.data(), nullptr, 0), c.idr) << c.name;
	}
}

// ---------------------------------------------------------------- circuit configuration

namespace {

// One class-of-service slot element whose first byte is v.
Bytes cos_slot(uint8_t v)
{
	// Element 14 wraps a nested record whose element 1 is the byte, so each slot in the input is
	// an element inside an element.
	return elem(14, elem(1, {v}));
}

int32_t decode_vpci(vpci_info *v, vpci_info_map *m, const Bytes &in)
{
	// No allocator is passed because this record stores its slots in place. The result is the
	// number of bytes consumed, or -1.
	return tlv_decode_vpci_info_0(v, m, in.data(), uint32_t(in.size()), nullptr, nullptr);
}

} // namespace

TEST(IdlAtm, ClassSlotRunFillsAtMostEight)
{
	for (uint32_t n : {10u, 3u}) {
		Bytes in;
		for (uint32_t i = 0; i < n; i++)
			in = cat({in, cos_slot(uint8_t(i + 1))});
		vpci_info v;
		vpci_info_map m;
		// Starting from all ones proves that the decoder clears the map itself; the record above
		// is left uninitialised for the same purpose.
		memset(&m, 0xff, sizeof(m));
		// With ten slots the whole input still counts as consumed: the two that don't fit are
		// stepped over, not refused and not written past the array.
		ASSERT_EQ(decode_vpci(&v, &m, in), int32_t(in.size())) << n;
		EXPECT_EQ(m.bits3, 1u);
		EXPECT_EQ(m.bits0, 0u);
		for (uint32_t i = 0; i < 8; i++) {
			bool filled = i < n;
			EXPECT_EQ(v.vi_cos[i].vc_val1, filled ? i + 1 : 0) << n << " " << i;
			EXPECT_EQ(m.vi_cos_maps[i].bits0, filled ? 1u : 0u) << n << " " << i;
		}
	}
}

TEST(IdlAtm, LaterClassSlotRunRefillsOnlyWithoutAMap)
{
	// Element 2 splits the slots into two runs, which is what makes the last one a later run and
	// not a third slot.
	Bytes in = cat({cos_slot(1), cos_slot(2), elem(2, le(0x0707, 2)), cos_slot(3)});
	vpci_info v;
	ASSERT_EQ(decode_vpci(&v, nullptr, in), int32_t(in.size()));
	// Without a map nothing remembers the first run, so filling starts again at slot 0: 3 replaces
	// 1, and slot 1 keeps its 2.
	EXPECT_EQ(v.vi_cos[0].vc_val1, 3);
	EXPECT_EQ(v.vi_cos[1].vc_val1, 2);
	EXPECT_EQ(v.vi_val2, 0x0707);

	vpci_info_map m;
	ASSERT_EQ(decode_vpci(&v, &m, in), int32_t(in.size()));
	// With a map the presence bit is already set, so the later run is skipped but still consumed.
	// Slot 2 stays 0, so it isn't appended either.
	EXPECT_EQ(v.vi_cos[0].vc_val1, 1);
	EXPECT_EQ(v.vi_cos[1].vc_val1, 2);
	EXPECT_EQ(v.vi_cos[2].vc_val1, 0);
}

TEST(IdlAtm, ClassSlotRunPastTheInputFails)
{
	vpci_info v;
	// Once inside a run the decoder must look at the next element to see whether the run goes on,
	// and one with the same number that overruns the input is an error.
	Bytes run = cat({cos_slot(1), overlong(14)});
	EXPECT_EQ(decode_vpci(&v, nullptr, run), -1);
	// A plain element there only ends decoding, where it starts.
	Bytes plain = cat({cos_slot(1), overlong(3)});
	EXPECT_EQ(decode_vpci(&v, nullptr, plain), int32_t(cos_slot(1).size()));
	EXPECT_EQ(v.vi_cos[0].vc_val1, 1);
}

TEST(IdlAtm, CircuitScalarWidths)
{
	struct Case {
		uint32_t num;
		Bytes val;
		int32_t result; // 0: the whole input
		// Element 1 accepts several widths: two bytes 34 12 read as 0x1234, eight bytes keep the
		// low four, and three bytes leave 0. Element 2 needs at least two bytes and takes the
		// first two, so 9, 8, 7 reads as 0x0809.
		uint32_t val1;
		uint16_t val2;
	} cases[] = {
		{1, {0x81}, 0, 0x81, 0},
		{1, {0x34, 0x12}, 0, 0x1234, 0},
		{1, {1, 2, 3}, 0, 0, 0},
		{1, {1, 2, 3, 4, 5, 6, 7, 8}, 0, 0x04030201, 0},
		{2, {9}, -1, 0, 0},
		{2, {9, 8, 7}, 0, 0, 0x0809},
		{3, {}, -1, 0, 0},
	};
	for (const Case &c : cases) {
		Bytes in = elem(c.num, c.val);
		vpci_info v;
		int32_t r = decode_vpci(&v, nullptr, in);
		EXPECT_EQ(r, c.result ? c.result : int32_t(in.size())) << c.num << " " << c.val.size();
		// After a failure the fields have no promised content, so they aren't compared.
		if (r < 0)
			continue;
		EXPECT_EQ(v.vi_val1, c.val1);
		EXPECT_EQ(v.vi_val2, c.val2);
	}
}

TEST(IdlAtm, CircuitImagesKeepTheirHolesZero)
{
	vpci_info v;
	// Fills padding as well as fields. Had the encoder copied the record whole, the hole would
	// show up as 0xff; bytes 41 and 44 on either side confirm that nothing but the hole is
	// cleared.
	memset(&v, 0xff, sizeof(v));
	Bytes b = idr(idr_encode_vpci_info_0, &v);
	ASSERT_EQ(b.size(), 160u);
	EXPECT_EQ(get16(&b[42]), 0); // the shaping record's hole
	EXPECT_EQ(b[41], 0xff);
	EXPECT_EQ(b[44], 0xff);

	// The other direction: junk in the image's hole must not reach the record. The target is
	// uninitialised, so the zeros checked in raw were put there by the decoder.
	b[42] = b[43] = 0xee;
	vpci_info d;
	EXPECT_EQ(idr_decode_vpci_info_0(&d, b.data(), 159, nullptr, nullptr), -1);
	ASSERT_EQ(idr_decode_vpci_info_0(&d, b.data(), 160, nullptr, nullptr), 160);
	EXPECT_EQ(d.vi_shape.vs_val6, 0xff);
	const uint8_t *raw = reinterpret_cast<const uint8_t *>(&d);
	EXPECT_EQ(raw[42], 0);
	EXPECT_EQ(raw[43], 0);
	EXPECT_EQ(d.vi_val16, 0xffffffffu);
	EXPECT_EQ(d.vi_cos[7].vc_val5, 0xffffffffu);
}

// ---------------------------------------------------------------- interface options

namespace {

Bytes vpi_entry(uint8_t a, uint8_t b, uint16_t c)
{
	return cat({elem(1, {a}), elem(2, {b}), elem(3, le(c, 2))});
}

} // namespace

TEST(IdlAtm, EntryListDecodesWithItsMaps)
{
	Bytes in = cat({elem(1, {0x5a}), elem(2, vpi_entry(1, 2, 0x0304)),
	    elem(2, vpi_entry(5, 6, 0x0708))});
	// Run both ways because a map changes the storage needed: the list then gets a second block
	// that holds one map per item.
	for (bool with_map : {false, true}) {
		aos_ioctl_data d;
		aos_ioctl_data_map m;
		idl_test_heap heap;
		ASSERT_EQ(tlv_decode_aos_ioctl_data_0(&d, with_map ? &m : nullptr, in.data(),
			      uint32_t(in.size()), idl_test_alloc, &heap),
		    int32_t(in.size()));
		EXPECT_EQ(d.aid_val1, 0x5a);
		ASSERT_EQ(d.aid_entries.count, 2u);
		EXPECT_EQ(d.aid_entries.items[1].ave_val3, 0x0708);
		EXPECT_EQ(heap.allocs, with_map ? 2u : 1u);
		// Two entries of 4 bytes make 8, and two entry maps of 4 bytes make another 8. The entries
		// are allocated as one block, not one by one.
		EXPECT_EQ(heap.bytes, with_map ? 16u : 8u);
		if (with_map) {
			// Bit n - 1 stands for element n, so 3 says elements 1 and 2 were present, and 7 says
			// an entry had its three fields.
			EXPECT_EQ(m.bits0, 3u);
			EXPECT_EQ(m.aid_entries_items[0].bits0, 7u);
		}
		// Release needs the map that decode filled in, because the block of entry maps hangs off
		// it. Leaving it out would strand the second allocation.
		tlv_release_aos_ioctl_data_0(&d, with_map ? &m : nullptr, idl_test_free, &heap);
		EXPECT_EQ(heap.outstanding(), 0u);
	}

	// Storage is needed only for the list.
	aos_ioctl_data d;
	// A missing allocator gives -2, which keeps lack of storage apart from malformed input at -1.
	EXPECT_EQ(tlv_decode_aos_ioctl_data_0(&d, nullptr, in.data(), uint32_t(in.size()), nullptr,
		      nullptr),
	    -2);
	Bytes head = elem(1, {7});
	EXPECT_EQ(tlv_decode_aos_ioctl_data_0(&d, nullptr, head.data(), uint32_t(head.size()),
		      nullptr, nullptr),
	    int32_t(head.size()));
}

TEST(IdlAtm, EntryListRepeatsAndOverruns)
{
	Bytes e = elem(2, vpi_entry(1, 2, 3));
	// The byte between the two entries ends the first run. The second run is then refused without
	// a map, and skipped with one, which leaves the count at 1.
	Bytes again = cat({e, elem(1, {1}), e});
	Bytes past = cat({e, overlong(2)});
	struct Case {
		const Bytes *in;
		bool map;
		int32_t result; // 0: the whole input
	} cases[] = {
		{&again, false, -1},
		{&again, true, 0},
		{&past, false, -1},
		{&past, true, -1},
	};
	for (const Case &c : cases) {
		aos_ioctl_data d;
		aos_ioctl_data_map m;
		idl_test_heap heap;
		int32_t r = tlv_decode_aos_ioctl_data_0(&d, c.map ? &m : nullptr, c.in->data(),
		    uint32_t(c.in->size()), idl_test_alloc, &heap);
		EXPECT_EQ(r, c.result ? c.result : int32_t(c.in->size())) << c.map;
		if (r >= 0) {
			EXPECT_EQ(d.aid_entries.count, 1u);
		}
		// Called after failures too. The run that goes past the input fails after its list was
		// met, so whatever was taken by then has to be returned here.
		tlv_release_aos_ioctl_data_0(&d, c.map ? &m : nullptr, idl_test_free, &heap);
		EXPECT_EQ(heap.outstanding(), 0u);
	}
}

TEST(IdlAtm, EntryListImage)
{
	aos_vpi_entry items[2] = {{1, 2, 0x0304}, {5, 6, 0x0708}};
	aos_ioctl_data a = {};
	a.aid_val1 = 0x5a;
	a.aid_entries = {items, 2};
	Bytes b = idr(idr_encode_aos_ioctl_data_0, &a);
	// The leading byte is padded to a word, then come the count and the packed entries, low byte
	// first: 0x0304 is stored as 4, 3.
	EXPECT_EQ(b, Bytes({0x5a, 0, 0, 0, 2, 0, 0, 0, 1, 2, 4, 3, 5, 6, 8, 7}));
	for (uint32_t len = 0; len <= 20; len++) {
		aos_ioctl_data d;
		idl_test_heap heap;
		Bytes in = b;
		// The buffer keeps 20 bytes for each round, so only the length argument changes. Below 16
		// the decode fails; above it the extra bytes are ignored and the result stays 16.
		in.resize(20);
		int32_t r = idr_decode_aos_ioctl_data_0(&d, in.data(), len, idl_test_alloc, &heap);
		EXPECT_EQ(r, len < 16 ? -1 : 16) << len;
		if (r > 0) {
			EXPECT_EQ(d.aid_entries.items[1].ave_val3, 0x0708);
		}
		// The record is uninitialised before the decode, so releasing it after a -1 relies on
		// decode having set the list fields even when it fails.
		idr_release_aos_ioctl_data_0(&d, idl_test_free, &heap);
		EXPECT_EQ(heap.outstanding(), 0u);
	}
}

// A count the input cannot hold is refused before any storage is taken,
// however large (the product with the item size wraps for some).
TEST(IdlAtm, ListCountsAreBoundedBeforeAllocating)
{
	// Three entries need 12 bytes and only 8 follow. For 0x40000001 the product with the 4-byte
	// entry is 0x100000004, which cut to 32 bits is 4 and would seem to fit; the count has to be
	// tested without that multiplication wrapping.
	for (uint32_t n : {3u, 0x40000001u, 0x80000000u, 0xffffffffu}) {
		Bytes b = {0x5a, 0, 0, 0};
		put32(b, n);
		b.insert(b.end(), {1, 2, 3, 4, 5, 6, 7, 8});
		aos_ioctl_data d;
		idl_test_heap heap;
		EXPECT_EQ(idr_decode_aos_ioctl_data_0(&d, b.data(), uint32_t(b.size()), idl_test_alloc,
			      &heap),
		    -1)
		    << n;
		// The return value alone would not show a block that was taken and then given back, so the
		// allocation count is checked as well.
		EXPECT_EQ(heap.allocs, 0u) << n;
		idr_release_aos_ioctl_data_0(&d, idl_test_free, &heap);

		Bytes r;
		// The same check for the other list type, whose items take 8 bytes: the 16 bytes that
		// follow hold two, so a count of 3 is already too many.
		put32(r, n);
		r.insert(r.end(), 16, 9);
		aos_red_list l;
		EXPECT_EQ(idr_decode_aos_red_list_0(&l, r.data(), uint32_t(r.size()), idl_test_alloc,
			      &heap),
		    -1)
		    << n;
		EXPECT_EQ(heap.allocs, 0u) << n;
		idr_release_aos_red_list_0(&l, idl_test_free, &heap);
	}
}

TEST(IdlAtm, PathSlotsTakeTheFirstTwoHundredFiftySix)
{
	Bytes in = elem(1, {9});
	for (uint32_t i = 0; i < 257; i++)
		in = cat({in, elem(3, elem(2, le(i + 1, 2)))});
	std::vector<uint8_t> mem(sizeof(atm_options)), mmem(sizeof(atm_options_map));
	auto *o = reinterpret_cast<atm_options *>(mem.data());
	auto *m = reinterpret_cast<atm_options_map *>(mmem.data());
	ASSERT_EQ(tlv_decode_atm_options_0(o, m, in.data(), uint32_t(in.size()), nullptr, nullptr),
	    int32_t(in.size()));
	// Bits 0 and 2 stand for elements 1 and 3, so 5 says the leading byte and the path slots were
	// present and element 2 was not.
	EXPECT_EQ(m->bits0, 5u);
	EXPECT_EQ(o->ao_vpis[0].vpi_val2, 1);
	// Slot i was sent i + 1, so the last slot holds 256. The value 257 from the extra element
	// shows up neither here nor as an overwritten slot 0.
	EXPECT_EQ(o->ao_vpis[255].vpi_val2, 256);
	EXPECT_EQ(m->ao_vpis_maps[255].bits0, 2u);

	// Every slot comes out, the hole of each zero.
	memset(o, 0xff, sizeof(*o));
	// The head and the 256 slots take 4 bytes each, with a hole at their second byte, so the loop
	// below starts at 1 and steps by 4 up to the last slot.
	Bytes b = idr(idr_encode_atm_options_0, o);
	ASSERT_EQ(b.size(), 1028u);
	for (uint32_t off = 1; off < 1028; off += 4)
		EXPECT_EQ(b[off], 0) << off;
	EXPECT_EQ(get16(&b[1026]), 0xffff);
	Bytes t = tlv(tlv_encode_atm_options_0, o, static_cast<const atm_options_map *>(nullptr));
	// A slot has two fields of 12 bytes each plus its own 8-byte header, 32 in all; 256 of them
	// make 8192, and the two head fields add 24.
	EXPECT_EQ(t.size(), 8216u);
}

TEST(IdlAtm, OneByteOptionsTakeRoundedImages)
{
	atm_crmode c = {0x42};
	EXPECT_EQ(idr(idr_encode_atm_crmode_0, &c), Bytes({0x42, 0, 0, 0}));
	if_pfe_atm_options p = {1, 2};
	EXPECT_EQ(idr(idr_encode_if_pfe_atm_options_0, &p), Bytes({1, 2, 0, 0}));
	Bytes img = {0x42, 0, 0, 0};
	for (uint32_t len = 1; len <= 4; len++) {
		atm_crmode d;
		// The decoder wants the padding present: one to three bytes are refused even though the
		// first already holds the value.
		EXPECT_EQ(idr_decode_atm_crmode_0(&d, img.data(), len, nullptr, nullptr), len < 4 ? -1 : 4);
	}
}

// ---------------------------------------------------------------- circuit message

namespace {

int32_t decode_ifvc(ifvc_msg *d, ifvc_msg_map *m, const Bytes &in, idl_test_heap *heap)
{
	// Passing no heap also withholds the allocator, so a case can show that a decode needs no
	// storage.
	return tlv_decode_ifvc_msg_0(d, m, in.data(), uint32_t(in.size()),
	    heap ? idl_test_alloc : nullptr, heap);
}

} // namespace

TEST(IdlAtm, CircuitMessageFlexibleWordAndPackedLists)
{
	// Element 30 packs 8-byte values: 20 bytes give two values and the 4 left over are ignored,
	// while 4 bytes give an empty list with a null pointer. Element 2 takes two bytes as a number
	// and leaves 0 for a width of three.
	struct Case {
		uint32_t num;
		Bytes val;
		uint64_t gen;
		uint32_t count;
	} cases[] = {
		{2, {1, 2, 3}, 0, 0},
		{2, {0x34, 0x12}, 0x1234, 0},
		{30, cat({le(0x1111222233334444ull, 8), le(5, 8), {9, 9, 9, 9}}), 0, 2},
		{30, {1, 2, 3, 4}, 0, 0},
	};
	for (const Case &c : cases) {
		Bytes in = elem(c.num, c.val);
		ifvc_msg d;
		idl_test_heap heap;
		// A list too short for one value needs no allocator.
		ASSERT_EQ(decode_ifvc(&d, nullptr, in, c.count ? &heap : nullptr), int32_t(in.size()));
		EXPECT_EQ(d.ifvc_gen, c.gen);
		EXPECT_EQ(d.ifvc_list30.count, c.count);
		EXPECT_EQ(d.ifvc_list30.items == nullptr, c.count == 0);
		if (c.count) {
			EXPECT_EQ(d.ifvc_list30.items[0], 0x1111222233334444ull);
			EXPECT_EQ(d.ifvc_list30.items[1], 5u);
		}
		tlv_release_ifvc_msg_0(&d, nullptr, idl_test_free, &heap);
		EXPECT_EQ(heap.outstanding(), 0u);
	}
	// A second list element while the first holds values.
	Bytes twice = cat({elem(31, le(1, 8)), elem(31, le(2, 8))});
	ifvc_msg d;
	idl_test_heap heap;
	// A packed list is one element, so even two adjacent ones are a repeat and not a run. The
	// first list's storage is still held after the failure, and the release below returns it.
	EXPECT_EQ(decode_ifvc(&d, nullptr, twice, &heap), -1);
	tlv_release_ifvc_msg_0(&d, nullptr, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);
}

TEST(IdlAtm, CircuitMessageQueueStatisticsRun)
{
	Bytes q = elem(33, elem(2, le(7, 8)));
	// Three queue records in a row form one list; the fourth comes after another element and so
	// begins a second run.
	Bytes in = cat({q, q, q, elem(3, le(1, 4)), q});
	for (bool with_map : {false, true}) {
		ifvc_msg d;
		ifvc_msg_map m;
		idl_test_heap heap;
		int32_t r = decode_ifvc(&d, with_map ? &m : nullptr, in, &heap);
		if (with_map) {
			ASSERT_EQ(r, int32_t(in.size()));
			// The count stays at 3: with a map the stray fourth record is stepped over. Element 3
			// between the runs is still decoded.
			ASSERT_EQ(d.ifvc_cosq.count, 3u);
			EXPECT_EQ(d.ifvc_cosq.items[2].cqs_val2, 7u);
			EXPECT_EQ(m.ifvc_cosq_items[2].bits0, 2u);
			EXPECT_EQ(d.ifl_subunit, 1u);
		} else {
			EXPECT_EQ(r, -1);
		}
		tlv_release_ifvc_msg_0(&d, with_map ? &m : nullptr, idl_test_free, &heap);
		EXPECT_EQ(heap.outstanding(), 0u);
	}
}

TEST(IdlAtm, CircuitMessageImage)
{
	vpci_policer pol[2] = {{1, 2, 3}, {4, 5, 6}};
	uint8_t name[5] = {'a', 't', 'm', '0', 0};
	ifvc_msg v = {};
	v.vpci = 0x1234;
	v.ifd_name = {name, 5};
	v.ifvc_policers = {pol, 2};
	v.ifvc_val39 = 0xcafe;
	Bytes b = idr(idr_encode_ifvc_msg_0, &v);
	// 168 is the size with empty lists, 8 the five name bytes rounded up to a word, and 48 the two
	// policers at 24 bytes each.
	ASSERT_EQ(b.size(), 168u + 8 + 48);
	EXPECT_EQ(get32(&b[H + 36]), 0x1234u);
	EXPECT_EQ(get32(&b[H + 68]), 5u);
	EXPECT_EQ(Bytes(&b[H + 72], &b[H + 80]), Bytes({'a', 't', 'm', '0', 0, 0, 0, 0}));
	// This comes to 28 + 80 + 56 = 164, where the count of the policers stands. The items begin at
	// 168 and 192, the next list's count is at 216 and the last field at 220, which ends the
	// 224-byte image.
	const uint32_t c37 = H + 80 + 14 * 4; // after seven counts, two packed, five counts
	EXPECT_EQ(get32(&b[c37]), 2u);
	EXPECT_EQ(get32(&b[c37 + 4 + 24]), 4u);
	EXPECT_EQ(get32(&b[c37 + 4 + 48]), 0u); // tag 38
	EXPECT_EQ(get32(&b[c37 + 4 + 48 + 4]), 0xcafeu);

	std::vector<uint32_t> nums = elem_numbers(tlv(tlv_encode_ifvc_msg_0, &v,
	    static_cast<const ifvc_msg_map *>(nullptr)));
	// The element form writes one element for each policer and none for an empty list, whereas the
	// image always holds a count word, zero for tag 38.
	EXPECT_EQ(std::count(nums.begin(), nums.end(), 37u), 2);
	EXPECT_EQ(std::count(nums.begin(), nums.end(), 38u), 0);

	// An image that ends inside the count of tag 24 is short.
	ifvc_msg z = {};
	Bytes zb = idr(idr_encode_ifvc_msg_0, &z);
	ifvc_msg d;
	idl_test_heap heap;
	// With an empty name the list counts begin at H + 72, so H + 78 leaves only two bytes of the
	// second one.
	EXPECT_EQ(idr_decode_ifvc_msg_0(&d, zb.data(), H + 78, idl_test_alloc, &heap), -1);
	// Hands back anything the failed decode took before the same record is used for the next one.
	idr_release_ifvc_msg_0(&d, idl_test_free, &heap);
	ASSERT_EQ(idr_decode_ifvc_msg_0(&d, b.data(), uint32_t(b.size()), idl_test_alloc, &heap),
	    int32_t(b.size()));
	ASSERT_EQ(d.ifd_name.len, 5u);
	EXPECT_EQ(d.ifd_name.data[2], 'm');
	ASSERT_EQ(d.ifvc_policers.count, 2u);
	EXPECT_EQ(d.ifvc_policers.items[1].vpp_val3, 6u);
	idr_release_ifvc_msg_0(&d, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);
}

// ---------------------------------------------------------------- path message

TEST(IdlAtm, PathMessageNestedRecordsInAnyOrder)
{
	Bytes in = cat({elem(22, elem(1, le(7, 8))), elem(19, elem(1, le(9, 4))),
	    elem(7, {1, 2, 3, 4, 5, 6})});
	ifvp_msg d;
	ifvp_msg_map m;
	idl_test_heap heap;
	ASSERT_EQ(tlv_decode_ifvp_msg_0(&d, &m, in.data(), uint32_t(in.size()), idl_test_alloc, &heap),
	    int32_t(in.size()));
	EXPECT_EQ(d.ifvp_stats.ivs_val1, 7u);
	EXPECT_EQ(d.ifvp_shape.vs_val1, 9u);
	// The element carries six bytes for a four-byte field; the first four are used and the rest
	// are ignored.
	EXPECT_EQ(d.ifvp_val7, 0x04030201u);
	std::vector<uint32_t> nums = elem_numbers(tlv(tlv_encode_ifvp_msg_0, &d,
	    static_cast<const ifvp_msg_map *>(&m)));
	// The encoder writes in ascending element order whatever order came in, and the map limits the
	// output to the three elements that were received, so no header element appears.
	EXPECT_EQ(nums, std::vector<uint32_t>({7, 19, 22}));
	tlv_release_ifvp_msg_0(&d, &m, idl_test_free, &heap);

	Bytes empty4 = elem(4, {});
	// An empty element can't supply a value for this field and is refused, which must leave
	// nothing allocated.
	EXPECT_EQ(tlv_decode_ifvp_msg_0(&d, nullptr, empty4.data(), uint32_t(empty4.size()),
		      idl_test_alloc, &heap),
	    -1);
	EXPECT_EQ(heap.outstanding(), 0u);
}

TEST(IdlAtm, PathMessageImage)
{
	ifvp_msg v = {};
	v.avpi = 0x0102;
	// A value of all ones next to the padding makes it visible if the encoder lets the field spill
	// into byte H + 31 or copies the hole.
	v.ifvp_val15 = 0xff;
	v.ifvp_stats2.ivs_pair.ivp_val2 = 0xabcd;
	Bytes b = idr(idr_encode_ifvp_msg_0, &v);
	ASSERT_EQ(b.size(), 240u);
	EXPECT_EQ(get16(&b[H + 14]), 0x0102);
	EXPECT_EQ(b[H + 30], 0xff);
	EXPECT_EQ(b[H + 31], 0);
	// The second half of the nested pair closes the 240-byte image, so this fails if an earlier
	// field changes size.
	EXPECT_EQ(get32(&b[236]), 0xabcdu);
	ifvp_msg d;
	idl_test_heap heap;
	EXPECT_EQ(idr_decode_ifvp_msg_0(&d, b.data(), 230, idl_test_alloc, &heap), -1);
	idr_release_ifvp_msg_0(&d, idl_test_free, &heap);
	ASSERT_EQ(idr_decode_ifvp_msg_0(&d, b.data(), 240, idl_test_alloc, &heap), 240);
	EXPECT_EQ(d.ifvp_stats2.ivs_pair.ivp_val2, 0xabcdu);
	idr_release_ifvp_msg_0(&d, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);
}

// ---------------------------------------------------------------- statistics

TEST(IdlAtm, StatisticsPairCodedInPlace)
{
	ifvcstats s = {};
	s.ivs_pair = {5, 6};
	ifvcstats_map m = {};
	// Bit 5 stands for element 6. The nested map stays empty, so the pair goes out as an element
	// without content although its values are 5 and 6.
	m.bits0 = 1u << 5;
	Bytes b = tlv(tlv_encode_ifvcstats_0, &s, &m);
	EXPECT_EQ(b, elem(6, {}));
	ifvcstats d;
	ifvcstats_map dm;
	// All ones here show that the nested map is cleared too, even when the pair's element is
	// empty.
	memset(&dm, 0xff, sizeof(dm));
	ASSERT_EQ(tlv_decode_ifvcstats_0(&d, &dm, b.data(), uint32_t(b.size()), nullptr, nullptr),
	    int32_t(b.size()));
	EXPECT_EQ(dm.bits0, 1u << 5);
	EXPECT_EQ(dm.ivs_pair_map.bits0, 0u);
	EXPECT_EQ(d.ivs_pair.ivp_val1, 0u);

	Bytes pair = elem(6, cat({elem(2, le(0x22, 4)), elem(1, le(0x11, 4))}));
	ASSERT_EQ(tlv_decode_ifvcstats_0(&d, nullptr, pair.data(), uint32_t(pair.size()), nullptr,
		      nullptr),
	    int32_t(pair.size()));
	EXPECT_EQ(d.ivs_pair.ivp_val1, 0x11u);
	EXPECT_EQ(d.ivs_pair.ivp_val2, 0x22u);
	Bytes shortpair = elem(6, elem(1, le(1, 2)));
	EXPECT_EQ(tlv_decode_ifvcstats_0(&d, nullptr, shortpair.data(), uint32_t(shortpair.size()),
		      nullptr, nullptr),
	    -1);

	Bytes img = idr(idr_encode_ifvcstats_0, &s);
	// Second word of the pair, in the last four bytes of the image. A length of 40 cuts off
	// exactly this word, so the decode below fails.
	EXPECT_EQ(get32(&img[40]), 6u);
	EXPECT_EQ(idr_decode_ifvcstats_0(&d, img.data(), 40, nullptr, nullptr), -1);
	EXPECT_EQ(idr_decode_ifvcstats_0(&d, img.data(), 44, nullptr, nullptr), 44);
}

TEST(IdlAtm, StatisticsWidths)
{
	Bytes four = elem(1, le(1, 4));
	cosq_stats c;
	EXPECT_EQ(tlv_decode_cosq_stats_0(&c, nullptr, four.data(), uint32_t(four.size()), nullptr,
		      nullptr),
	    -1);
	Bytes eight = elem(1, le(0x1122334455667788ull, 8));
	atmarp_stat a;
	ASSERT_EQ(tlv_decode_atmarp_stat_0(&a, nullptr, eight.data(), uint32_t(eight.size()), nullptr,
		      nullptr),
	    int32_t(eight.size()));
	// A four-byte field accepts eight bytes and keeps the low half. The reverse isn't allowed:
	// above, four bytes for an eight-byte field fail.
	EXPECT_EQ(a.aas_val1, 0x55667788u);

	// The queue record's parts in either order; its image cos first.
	Bytes q = cat({elem(2, elem(3, le(0x0506, 2))), elem(1, elem(4, le(9, 4)))});
	vpci_qinfo v;
	ASSERT_EQ(tlv_decode_vpci_qinfo_0(&v, nullptr, q.data(), uint32_t(q.size()), nullptr, nullptr),
	    int32_t(q.size()));
	// The input has the two parts in reverse order, so they are placed by element number and not
	// by position.
	EXPECT_EQ(v.vq_red.rp_val3, 0x0506);
	EXPECT_EQ(v.vq_cos.vc_val4, 9u);
	Bytes img = idr(idr_encode_vpci_qinfo_0, &v);
	ASSERT_EQ(img.size(), 20u);
	EXPECT_EQ(get32(&img[4]), 9u);
	// The first part takes 12 bytes, which puts this field at offset 2 of the second part.
	EXPECT_EQ(get16(&img[14]), 0x0506);
	EXPECT_EQ(idr_decode_vpci_qinfo_0(&v, img.data(), 19, nullptr, nullptr), -1);
}

// ---------------------------------------------------------------- link management

TEST(IdlAtm, LinkManagementRecords)
{
	Bytes in = elem(1, elem(3, {0x33}));
	ifmfr_conf d;
	ifmfr_conf_map m;
	memset(&m, 0xff, sizeof(m));
	ASSERT_EQ(tlv_decode_ifmfr_conf_0(&d, &m, in.data(), uint32_t(in.size()), nullptr, nullptr),
	    int32_t(in.size()));
	EXPECT_EQ(m.bits0, 1u);
	// Bit 2 of the nested map stands for element 3, the only one sent. The outer map has just the
	// bit of the wrapping element.
	EXPECT_EQ(m.mfr_lmi_map.bits0, 4u);
	EXPECT_EQ(m.bits1, 0u);
	EXPECT_EQ(d.mfr_lmi.lmi_val3, 0x33);
	// The record was not cleared before the call, so these zeros show that the decoder clears
	// fields the input leaves out.
	EXPECT_EQ(d.mfr_lmi.lmi_val1 | d.mfr_lmi.lmi_val2 | d.mfr_lmi.lmi_val8, 0);

	ifmfr_conf f;
	memset(&f, 0xff, sizeof(f));
	Bytes b = idr(idr_encode_ifmfr_conf_0, &f);
	ASSERT_EQ(b.size(), 40u);
	// The fields on either side keep their ones while bytes 25 and 29 to 31 are holes and must be
	// zero, though the record was filled with 0xff throughout.
	EXPECT_EQ(b[24], 0xff);
	EXPECT_EQ(b[25], 0);
	EXPECT_EQ(Bytes(&b[29], &b[32]), Bytes({0, 0, 0}));
	EXPECT_EQ(idr_decode_ifmfr_conf_0(&d, b.data(), 39, nullptr, nullptr), -1);
	EXPECT_EQ(idr_decode_ifmfr_conf_0(&d, b.data(), 40, nullptr, nullptr), 40);
	EXPECT_EQ(d.mfr_val16, ~0ull);

	Bytes short64 = elem(16, le(1, 4));
	EXPECT_EQ(tlv_decode_ifmfr_conf_0(&d, nullptr, short64.data(), uint32_t(short64.size()),
		      nullptr, nullptr),
	    -1);
}

// ---------------------------------------------------------------- multilink and PPP

TEST(IdlAtm, PppRecordAndImageDiffer)
{
	ppp_ifl_sdl_info p = {};
	p.pis_val1 = 1;
	p.pis_ka = {2, 3, 4};
	const uint8_t *raw = reinterpret_cast<const uint8_t *>(&p);
	// In memory the nested record needs only 2-byte alignment and starts at offset 2. In the image
	// below it starts on a word boundary at offset 4, so the two forms can't be copied into each
	// other.
	EXPECT_EQ(Bytes(raw, raw + 6), Bytes({1, 0, 2, 0, 3, 4}));
	Bytes b = idr(idr_encode_ppp_ifl_sdl_info_0, &p);
	EXPECT_EQ(b, Bytes({1, 0, 0, 0, 2, 0, 3, 4}));
	ppp_ifl_sdl_info d;
	EXPECT_EQ(idr_decode_ppp_ifl_sdl_info_0(&d, b.data(), 7, nullptr, nullptr), -1);
	ASSERT_EQ(idr_decode_ppp_ifl_sdl_info_0(&d, b.data(), 8, nullptr, nullptr), 8);
	// memcmp covers the hole at byte 1 as well, so the decoder has to clear it for this to hold.
	EXPECT_EQ(memcmp(&d, &p, sizeof(p)), 0);

	// An empty keepalive element sets its bit and nothing else.
	ppp_ifl_sdl_info_map m = {};
	m.bits0 = 2;
	Bytes t = tlv(tlv_encode_ppp_ifl_sdl_info_0, &p, &m);
	EXPECT_EQ(t, elem(2, {}));
	ppp_ifl_sdl_info_map dm;
	ASSERT_EQ(tlv_decode_ppp_ifl_sdl_info_0(&d, &dm, t.data(), uint32_t(t.size()), nullptr, nullptr),
	    int32_t(t.size()));
	EXPECT_EQ(dm.bits0, 2u);
	// The decode before this one left a 2 here, so the zero shows that the record is cleared anew.
	EXPECT_EQ(d.pis_ka.ka_value, 0);

	// A stray byte after the keepalive's elements.
	Bytes stray = elem(2, cat({elem(1, le(2, 2)), {0x99}}));
	// Bytes left over inside a nested record make the whole decode fail; they aren't ignored as
	// bytes past the end of an image are.
	EXPECT_EQ(tlv_decode_ppp_ifl_sdl_info_0(&d, nullptr, stray.data(), uint32_t(stray.size()),
		      nullptr, nullptr),
	    -1);
}

TEST(IdlAtm, MultilinkOctetsTakeAtMostFifteen)
{
	// 20 octets are cut to the 15 that fit, 4 leave the rest zero, and none leaves the whole array
	// zero. The fill with 0xee shows that the zeros are written.
	for (uint32_t n : {20u, 4u, 0u}) {
		Bytes in = elem(1, counting(n, 1));
		mlopt o;
		memset(&o, 0xee, sizeof(o));
		ASSERT_EQ(tlv_decode_mlopt_0(&o, nullptr, in.data(), uint32_t(in.size()), nullptr, nullptr),
		    int32_t(in.size()));
		for (uint32_t i = 0; i < 15; i++)
			EXPECT_EQ(o.mlp_bytes[i], i < n ? i + 1 : 0) << n << " " << i;
	}
	mlopt o;
	memset(&o, 0x77, sizeof(o));
	Bytes b = idr(idr_encode_mlopt_0, &o);
	// The 17-byte record is followed by three zero bytes that round the image up to 20, and the
	// decoder requires them.
	EXPECT_EQ(b, cat({Bytes(17, 0x77), {0, 0, 0}}));
	EXPECT_EQ(idr_decode_mlopt_0(&o, b.data(), 19, nullptr, nullptr), -1);
}

// ---------------------------------------------------------------- link-level addresses

namespace {

// A kernel link-level address: head, then the data bytes.
Bytes sdl_image(uint8_t kind, uint8_t alen, const Bytes &data)
{
	// The first byte is the total length, 12 for the head plus the data. It must fit in one byte:
	// the longest address built here, kind 18, has 6 + 184 data bytes and comes to 202.
	Bytes b = {uint8_t(12 + data.size()), AF_LINK, kind, 0};
	put32(b, 0x01020304);
	b.insert(b.end(), {IFT_ETHER, 0, alen, 0});
	b.insert(b.end(), data.begin(), data.end());
	return b;
}

Bytes rebuilt(const idl_sockaddr_dl &dl)
{
	// The first call has no target and only returns the length; the second writes. A failure is
	// recorded with EXPECT because ASSERT can't be used in a function that returns a value.
	int32_t len = idl2sdl(&dl, nullptr);
	EXPECT_GT(len, 0);
	if (len <= 0)
		return {};
	// The filler makes a byte that idl2sdl skips show up as 0x5a when the result is compared with
	// the original address.
	Bytes out(size_t(len), 0x5a);
	EXPECT_EQ(idl2sdl(&dl, reinterpret_cast<sockaddr_dl *>(out.data())), len);
	return out;
}

Bytes holes(Bytes b, std::initializer_list<size_t> at)
{
	for (size_t i : at)
		b[i] = 0;
	return b;
}

// Trailer images laid out byte by byte as the records' memory forms,
// their holes zero.
Bytes trailer(uint8_t kind)
{
	// The lengths match the records' sizes in memory, not their images: kind 3 is 6 bytes long and
	// kind 9 is 17. The zeroed positions are padding, which has to be zero for the rebuilt address
	// to compare equal.
	switch (kind) {
	case 3: return {1, 0, 2, 0, 3, 4};
	case 8: return holes(counting(40, 0x10), {11, 37, 38, 39});
	case 9: return counting(17, 0x20);
	case 11: return holes(counting(160, 0x30), {42, 43});
	case 12: return counting(8, 0x40);
	case 14: return holes(counting(40, 0x50), {25, 29, 30, 31});
	// The circuit record of kind 11 followed by three 8-byte records, 184 bytes in all.
	case 18: return cat({trailer(11), counting(24, 0x90)});
	default: return {};
	}
}

} // namespace

TEST(IdlAtm, LinkLevelArmsRoundTripThroughBothEncodings)
{
	for (uint8_t kind : {3, 8, 9, 11, 12, 14, 18}) {
		Bytes tr = trailer(kind);
		Bytes k = sdl_image(kind, 6, cat({counting(6, 1), tr}));
		// Scratch space and cursor are made anew for each kind, so each conversion has the full
		// space and starts at offset 0.
		alignas(8) uint8_t scratch[SDL_SCRATCH_SIZE];
		sdl_cursor cur = {scratch, 0, sizeof(scratch)};
		idl_sockaddr_dl dl;
		sdl2idl(reinterpret_cast<const sockaddr_dl *>(k.data()), &dl, &cur);
		// Kind 18 splits into four items: the circuit record, labelled 11, and three records
		// labelled 18. The other kinds give one item labelled with the kind itself.
		ASSERT_EQ(dl.sdl_infos.count, kind == 18 ? 4u : 1u) << int(kind);
		EXPECT_EQ(dl.sdl_infos.items[0].disc, uint32_t(kind == 18 ? 11 : kind));
		EXPECT_EQ(dl.sdl_data.len, 6u);
		// Turning the message form back into an address must give the same bytes, kind byte and
		// trailer included.
		EXPECT_EQ(rebuilt(dl), k) << int(kind);

		const uint8_t *arm = dl.sdl_infos.items[0].body.raw;
		switch (kind) {
		case 3: {
			auto *p = reinterpret_cast<const ppp_ifl_sdl_info *>(arm);
			EXPECT_EQ(p->pis_ka.ka_value, 2);
			EXPECT_EQ(p->pis_ka.ka_byte2, 4);
			break;
		}
		case 8:
			EXPECT_EQ(reinterpret_cast<const ml_ifl_opt *>(arm)->mlo_val9, get32(&tr[12]));
			EXPECT_EQ(reinterpret_cast<const ml_ifl_opt *>(arm)->mlo_val21, tr[36]);
			break;
		case 9:
			EXPECT_EQ(reinterpret_cast<const mlopt *>(arm)->mlp_val3, tr[16]);
			break;
		case 11:
		case 18: {
			auto *v = reinterpret_cast<const vpci_info *>(arm);
			EXPECT_EQ(v->vi_shape.vs_val7, get32(&tr[44]));
			EXPECT_EQ(v->vi_cos[7].vc_val5, get32(&tr[148]));
			EXPECT_EQ(v->vi_val16, get32(&tr[156]));
			if (kind == 18) {
				for (uint32_t i = 1; i < 4; i++) {
					EXPECT_EQ(dl.sdl_infos.items[i].disc, 18u);
					auto *r = reinterpret_cast<const atm_mpt_repl_info *>(
					    dl.sdl_infos.items[i].body.raw);
					// The small records start at byte 160 of the trailer and are 8 bytes apart, so
					// for i = 1, 2, 3 this reads the words at 164, 172 and 180.
					EXPECT_EQ(r->amr_val3, get32(&tr[160 + 8 * (i - 1) + 4]));
				}
			}
			break;
		}
		case 12:
			EXPECT_EQ(reinterpret_cast<const iflmi_conf *>(arm)->lmi_val8, tr[7]);
			break;
		case 14: {
			auto *f = reinterpret_cast<const ifmfr_conf *>(arm);
			EXPECT_EQ(f->mfr_lmi.lmi_val1, tr[0]);
			EXPECT_EQ(f->mfr_val14, get16(&tr[26]));
			// The expected value is put together from two 32-bit words, low word first. The cast
			// before the shift is needed, as a 32-bit value can't be shifted by 32.
			EXPECT_EQ(f->mfr_val16, get32(&tr[32]) | uint64_t(get32(&tr[36])) << 32);
			break;
		}
		}

		// Both encodings of the message form decode to a form that
		// rebuilds the same bytes.
		for (bool use_tlv : {true, false}) {
			// Measures first, with a null buffer, and then encodes into a vector of exactly that
			// size; the decode below must consume it to the last byte.
			Bytes w(use_tlv ? tlv_encode_idl_sockaddr_dl_0(&dl, nullptr, nullptr, 0)
					: idr_encode_idl_sockaddr_dl_0(&dl, nullptr, 0));
			if (use_tlv)
				tlv_encode_idl_sockaddr_dl_0(&dl, nullptr, w.data(), uint32_t(w.size()));
			else
				idr_encode_idl_sockaddr_dl_0(&dl, w.data(), uint32_t(w.size()));
			idl_sockaddr_dl back = {};
			idl_test_heap heap;
			int32_t r = use_tlv ? tlv_decode_idl_sockaddr_dl_0(&back, nullptr, w.data(),
						  uint32_t(w.size()), idl_test_alloc, &heap)
					    : idr_decode_idl_sockaddr_dl_0(&back, w.data(), uint32_t(w.size()),
						  idl_test_alloc, &heap);
			ASSERT_EQ(r, int32_t(w.size())) << int(kind) << use_tlv;
			EXPECT_EQ(rebuilt(back), k) << int(kind) << use_tlv;
			if (use_tlv)
				tlv_release_idl_sockaddr_dl_0(&back, nullptr, idl_test_free, &heap);
			else
				idr_release_idl_sockaddr_dl_0(&back, idl_test_free, &heap);
			EXPECT_EQ(heap.outstanding(), 0u);
		}
	}
}

// An address whose data cannot hold its kind's image is plain data: no
// item is read before its data or past its length.
TEST(IdlAtm, ShortLinkLevelAddressesAreReadAsPlainData)
{
	for (uint8_t kind : {3, 8, 9, 11, 12, 14, 18}) {
		size_t full = trailer(kind).size();
		// Tries no data, one byte, and one byte less than needed. For kind 18 a length of 170
		// covers the circuit record and one small record with two bytes of the next, so a partial
		// match must not yield items either.
		for (size_t n : {size_t(0), size_t(1), full - 1, kind == 18 ? size_t(170) : full - 1}) {
			Bytes data = counting(n, 1);
			Bytes k = sdl_image(kind, 0, data);
			// Exactly as long as its length byte: reading beyond traps.
			Bytes exact(k);
			alignas(8) uint8_t scratch[SDL_SCRATCH_SIZE];
			sdl_cursor cur = {scratch, 0, sizeof(scratch)};
			idl_sockaddr_dl dl;
			sdl2idl(reinterpret_cast<const sockaddr_dl *>(exact.data()), &dl, &cur);
			EXPECT_EQ(dl.sdl_infos.count, 0u) << int(kind) << " " << n;
			ASSERT_EQ(dl.sdl_data.len, n) << int(kind);
			// With no data the pointer may not refer to anything, so the bytes are compared only
			// when there are some.
			if (n) {
				EXPECT_EQ(Bytes(dl.sdl_data.data, dl.sdl_data.data + n), data);
			}
			Bytes want = k;
			// The address is rebuilt without a kind, since no item came out of it. Its data and
			// length stay as they were.
			want[2] = 0;
			EXPECT_EQ(rebuilt(dl), want) << int(kind) << " " << n;
		}
	}
}

// The unions carry the new records as live arms: a cleared record travels
// as its image, not as an empty body.
TEST(IdlAtm, UnionsCarryTheNewRecords)
{
	struct Case {
		uint32_t code;
		uint32_t image;
	} infos[] = {{20, 8}, {21, 1028}, {22, 4}, {101, 4}, {102, 4}};
	for (const Case &c : infos) {
		// Zeroed storage big enough for the largest record used here, the 1028 bytes of code 21.
		// Only codes 20 and 21 refer to it; the other arms lie in the union itself.
		std::vector<uint32_t> arm(1028 / 4);
		rts_msg_info a = {};
		a.code = c.code;
		if (c.code == 20 || c.code == 21)
			a.body.ref = arm.data();
		Bytes b = idr(idr_encode_rts_msg_info_0, &a);
		ASSERT_EQ(b.size(), 12u + c.image) << c.code;
		// The word at offset 4 gives the length of the arm's image, which tells a record of zeros
		// apart from an empty body.
		EXPECT_EQ(get32(&b[4]), c.image) << c.code;
		rts_msg_info d;
		idl_test_heap heap;
		ASSERT_EQ(idr_decode_rts_msg_info_0(&d, b.data(), uint32_t(b.size()), idl_test_alloc, &heap),
		    int32_t(b.size()))
		    << c.code;
		idr_release_rts_msg_info_0(&d, idl_test_free, &heap);
		EXPECT_EQ(heap.outstanding(), 0u);
	}

	// These are image sizes, so kind 3 takes 8 bytes and kind 9 takes 20, although the records
	// have 6 and 17 in memory. Kind 18 stands for one of its small records.
	Case links[] = {{3, 8}, {8, 40}, {9, 20}, {11, 160}, {12, 8}, {14, 40}, {18, 8}};
	for (const Case &c : links) {
		sdl_info s = {};
		s.disc = c.code;
		Bytes b = idr(idr_encode_sdl_info_0, &s);
		EXPECT_EQ(b.size(), 12u + c.image) << c.code;
	}

	Case bodies[] = {{27, 168}, {46, 240}};
	for (const Case &c : bodies) {
		// 256 zeroed bytes, enough for either message record, the larger being 248 bytes in
		// memory. The expected images are those of empty messages: 168 and 240.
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
		// The decoder has to supply storage for a body held by reference, and the release below
		// has to give it back.
		EXPECT_NE(d.body.ref, nullptr);
		idr_release_rts_msg_0(&d, idl_test_free, &heap);
		EXPECT_EQ(heap.outstanding(), 0u);
	}
}
