// Interface message codecs: the stated sizes and images, element order,
// width rules of particular fields, round trips and release balance.

#include "idl_if_util.h"

using namespace idltest;

namespace {

// Clears the storage with memset and not with T{}, so padding bytes are zero too; that suits plain
// C records, whose lists then read as null pointer and count 0, meaning empty.
template <typename T> T zero()
{
	T v;
	std::memset(&v, 0, sizeof(v));
	return v;
}

// T is pasted into the function name, so it must be the bare record name. The lambda's own b and n
// hide the caller's, so an obj or map expression that mentions a local called b or n would not
// reach that local. obj must be an lvalue because its address is taken.
#define TLV(T, obj, map) \
	encode([&](uint8_t *b, uint32_t n) { return tlv_encode_##T##_0(&(obj), map, b, n); })
#define IDR(T, obj) encode([&](uint8_t *b, uint32_t n) { return idr_encode_##T##_0(&(obj), b, n); })

// Decode a TLV value of T and give back the record (and its map).
template <typename T, typename M>
int32_t tlv_dec(int32_t (*dec)(T *, M *, const uint8_t *, uint32_t, idl_alloc_fn, void *),
    const Bytes &b, T *obj, M *map, Counter *c)
{
	// c is the allocator's argument, so the matching release has to get the same Counter for
	// balanced() to mean anything. M is deduced from the map argument as well, which is why
	// callers without a map pass a cast null pointer: a bare nullptr has no pointee type and would
	// not compile.
	return dec(obj, map, b.data(), uint32_t(b.size()), Counter::alloc, c);
}

} // namespace

// Stated sizes of records, maps and empty images.
TEST(IdlIfMsg, StatedSizes)
{
	// size and idr are both held against want_size, because the TLV and IDR decoders fill the same
	// record type. Neither is the length of an encoded message: ifdev_msg is stated as 148, while
	// its zeroed IDR image in ZeroMessages takes 124 bytes.
	struct Case {
		const char *name;
		uint32_t size, map, idr;
		uint32_t want_size, want_map;
	} cases[] = {
	    {"ifdev_msg", tlv_rtti_sizeof_ifdev_msg_0, tlv_rtti_sizeof_map_ifdev_msg_0,
		idr_rtti_sizeof_ifdev_msg_0, 148, 72},
	    {"ifl_msg", tlv_rtti_sizeof_ifl_msg_0, tlv_rtti_sizeof_map_ifl_msg_0,
		idr_rtti_sizeof_ifl_msg_0, 184, 72},
	    {"iff_msg", tlv_rtti_sizeof_iff_msg_0, tlv_rtti_sizeof_map_iff_msg_0,
		idr_rtti_sizeof_iff_msg_0, 252, 40},
	    {"iffilter", tlv_rtti_sizeof_iffilter_0, tlv_rtti_sizeof_map_iffilter_0,
		idr_rtti_sizeof_iffilter_0, 116, 4},
	    {"ifa_msg", tlv_rtti_sizeof_ifa_msg_0, tlv_rtti_sizeof_map_ifa_msg_0,
		idr_rtti_sizeof_ifa_msg_0, 144, 56},
	    {"ifdest_msg", tlv_rtti_sizeof_ifdest_msg_0, tlv_rtti_sizeof_map_ifdest_msg_0,
		idr_rtti_sizeof_ifdest_msg_0, 72, 28},
	    {"ifmedia", tlv_rtti_sizeof_ifmedia_0, tlv_rtti_sizeof_map_ifmedia_0,
		idr_rtti_sizeof_ifmedia_0, 124, 16},
	    {"ifd_cos_info", tlv_rtti_sizeof_ifd_cos_info_0, tlv_rtti_sizeof_map_ifd_cos_info_0,
		idr_rtti_sizeof_ifd_cos_info_0, 8, 4},
	    {"sdl_info", tlv_rtti_sizeof_sdl_info_0, tlv_rtti_sizeof_map_sdl_info_0,
		idr_rtti_sizeof_sdl_info_0, 164, 72},
	    {"sockaddr_idl_int", tlv_rtti_sizeof_sockaddr_idl_int_0,
		tlv_rtti_sizeof_map_sockaddr_idl_int_0, idr_rtti_sizeof_sockaddr_idl_int_0, 32, 16},
	    {"idl_sockaddr_dl", tlv_rtti_sizeof_idl_sockaddr_dl_0,
		tlv_rtti_sizeof_map_idl_sockaddr_dl_0, idr_rtti_sizeof_idl_sockaddr_dl_0, 28, 16},
	    {"idl_sockaddr_gen", tlv_rtti_sizeof_idl_sockaddr_gen_0,
		tlv_rtti_sizeof_map_idl_sockaddr_gen_0, idr_rtti_sizeof_idl_sockaddr_gen_0, 8, 4},
	    {"ifka_conf", tlv_rtti_sizeof_ifka_conf_0, tlv_rtti_sizeof_map_ifka_conf_0,
		idr_rtti_sizeof_ifka_conf_0, 4, 4},
	    {"if_pfe_options", tlv_rtti_sizeof_if_pfe_options_0, tlv_rtti_sizeof_map_if_pfe_options_0,
		idr_rtti_sizeof_if_pfe_options_0, 40, 40},
	    {"if_ae_intf_options", tlv_rtti_sizeof_if_ae_intf_options_0,
		tlv_rtti_sizeof_map_if_ae_intf_options_0, idr_rtti_sizeof_if_ae_intf_options_0, 260, 68},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(c.size, c.want_size) << c.name;
		EXPECT_EQ(c.idr, c.want_size) << c.name;
		EXPECT_EQ(c.map, c.want_map) << c.name;
	}
}

// All-zero records with empty variable parts: the sizes of both forms and
// the order of the elements.
TEST(IdlIfMsg, ZeroMessages)
{
	auto dev = zero<ifdev_msg>();
	Bytes t = TLV(ifdev_msg, dev, nullptr);
	EXPECT_EQ(t.size(), 404u);
	std::vector<uint32_t> want;
	for (uint32_t n = 1; n <= 16; n++)
		want.push_back(n);
	// Element 20 is the media list. A list is written as one element per item, so an empty one
	// leaves a gap in the numbers instead of an empty element.
	for (uint32_t n = 21; n <= 24; n++)
		want.push_back(n);
	EXPECT_EQ(elem_numbers(t), want);
	EXPECT_EQ(t[4], 0x78); // the header element: 120 bytes of header fields
	EXPECT_EQ(IDR(ifdev_msg, dev).size(), 124u);

	auto ifl = zero<ifl_msg>();
	t = TLV(ifl_msg, ifl, nullptr);
	EXPECT_EQ(t.size(), 552u);
	want.clear();
	// 15 is missing because the link-level address list is empty, 32 because there is no pfe
	// address item, and 25 because this message has no such element.
	for (uint32_t n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 18, 19, 20, 21, 22, 23,
		 24, 26, 27, 28, 29, 30, 31, 33, 34})
		want.push_back(n);
	EXPECT_EQ(elem_numbers(t), want);
	EXPECT_EQ(IDR(ifl_msg, ifl).size(), 160u);

	auto iff = zero<iff_msg>();
	t = TLV(iff_msg, iff, nullptr);
	EXPECT_EQ(t.size(), 740u);
	// The encoder's order is not numeric: 21 comes between 6 and 7, and 23 between 7 and 8. The
	// vectors are compared unsorted so that moving a field in the encoder fails here even when the
	// total size stays the same.
	EXPECT_EQ(elem_numbers(t), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 21, 7, 23, 8, 9, 10, 11,
				      12, 13, 14, 16, 17, 18, 19, 20, 22, 24}));
	EXPECT_EQ(IDR(iff_msg, iff).size(), 236u);

	auto flt = zero<iffilter>();
	t = TLV(iffilter, flt, nullptr);
	EXPECT_EQ(t.size(), 332u);
	EXPECT_EQ(elem_numbers(t), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 23,
				      24, 25, 14, 15, 16, 17, 26, 27, 28, 18, 19, 20, 31, 29}));
	EXPECT_EQ(IDR(iffilter, flt).size(), 112u);

	auto ifa = zero<ifa_msg>();
	EXPECT_EQ(IDR(ifa_msg, ifa).size(), 112u);
	auto dst = zero<ifdest_msg>();
	EXPECT_EQ(IDR(ifdest_msg, dst).size(), 60u);

	auto med = zero<ifmedia>();
	t = TLV(ifmedia, med, nullptr);
	EXPECT_EQ(t.size(), 660u);
	want.clear();
	for (uint32_t n = 1; n <= 51; n++)
		if (n != 45)
			want.push_back(n);
	EXPECT_EQ(elem_numbers(t), want);
	EXPECT_EQ(IDR(ifmedia, med).size(), 128u);

	auto pfe = zero<if_pfe_options>();
	EXPECT_EQ(TLV(if_pfe_options, pfe, nullptr).size(), 244u);
	EXPECT_EQ(IDR(if_pfe_options, pfe).size(), 40u);
	auto ae = zero<if_pfe_ae_options>();
	EXPECT_EQ(TLV(if_pfe_ae_options, ae, nullptr).size(), 192u);
	EXPECT_EQ(IDR(if_pfe_ae_options, ae).size(), 44u);
	auto aei = zero<if_ae_intf_options>();
	t = TLV(if_ae_intf_options, aei, nullptr);
	EXPECT_EQ(t.size(), 652u);
	// Element 1 is followed by sixteen elements numbered 2, one per slot of the member table. The
	// table is a fixed array with no count, so unused slots are written too: 12 bytes for element
	// 1 plus 16 times 40 for the slots gives 652.
	want.assign(17, 2);
	want[0] = 1;
	EXPECT_EQ(elem_numbers(t), want);
	EXPECT_EQ(IDR(if_ae_intf_options, aei).size(), 196u);
}

TEST(IdlIfMsg, SmallRecordImages)
{
	iff_tlv_bd_index bd = {9};
	Bytes t;
	// The 16-bit index travels as two bytes in its TLV element, with padding after them, but fills
	// a whole four-byte word in the IDR image.
	elem(t, 1, le(9, 2));
	EXPECT_EQ(TLV(iff_tlv_bd_index, bd, nullptr), t);
	EXPECT_EQ(IDR(iff_tlv_bd_index, bd), le(9, 4));

	ifl_msg_pfe_addr pa = {5};
	EXPECT_EQ(TLV(ifl_msg_pfe_addr, pa, nullptr), cat({le(2, 4), le(4, 4), le(5, 4)}));
	EXPECT_EQ(IDR(ifl_msg_pfe_addr, pa), le(5, 4));

	tunnel_vrf_parms tv = {0x0102, 0x0304};
	t.clear();
	elem(t, 1, le(0x0102, 2));
	elem(t, 2, le(0x0304, 2));
	EXPECT_EQ(TLV(tunnel_vrf_parms, tv, nullptr), t);
	// Each element is an 8-byte header, 2 value bytes and 2 bytes of padding, so two of them make
	// 24. The padding is not counted in the length field.
	EXPECT_EQ(t.size(), 24u);

	iftlv_opcode ops[2] = {{1, 2}, {3, 4}};
	if_opcode oc = {};
	// The list borrows the array on the stack. Encoding just reads it, so this record must not go
	// to a release function, which would try to free ops.
	oc.opcodes = {ops, 2};
	t = TLV(if_opcode, oc, nullptr);
	// Each opcode is an 8-byte header around two 12-byte elements, 32 bytes in all, and there are
	// two of them.
	EXPECT_EQ(t.size(), 64u);
	EXPECT_EQ(elem_numbers(t), (std::vector<uint32_t>{1, 1}));
	EXPECT_EQ(IDR(if_opcode, oc), cat({le(2, 4), le(1, 2), le(2, 2), le(3, 2), le(4, 2)}));
	// TLV carries no count, so an empty list vanishes and the record encodes to nothing. IDR puts
	// the count first and therefore still needs four bytes to say zero.
	oc.opcodes = {nullptr, 0};
	EXPECT_EQ(TLV(if_opcode, oc, nullptr).size(), 0u);
	EXPECT_EQ(IDR(if_opcode, oc), le(0, 4));
}

// Fields whose element length rules differ: flexible integers take any
// length, ordinary ones need their width.
TEST(IdlIfMsg, ElementWidthRules)
{
	struct Case {
		const char *what;
		uint32_t num;
		Bytes val;
		int32_t ok; // 1 accepted, 0 malformed
		uint64_t value;
	};
	auto run_ifdev = [](const Case &c) {
		Bytes b;
		elem(b, c.num, c.val);
		ifdev_msg m;
		ifdev_msg_map map;
		Counter k;
		int32_t r = tlv_dec(tlv_decode_ifdev_msg_0, b, &m, &map, &k);
		if (!c.ok) {
			EXPECT_EQ(r, IDL_DECODE_MALFORMED) << c.what;
			return;
		}
		EXPECT_EQ(r, int32_t(b.size())) << c.what;
		EXPECT_EQ(m.ifd_opaque, c.value) << c.what;
		// Bit 0 of bits1 stands for element 2. It is set for the 3-byte value too, although that
		// is stored as 0: the map records that the element arrived, not that its length was a
		// usable one.
		EXPECT_TRUE(map.bits1 & 1) << c.what;
	};
	// A flexible 64-bit field reads a 4-byte value as the low half and 8 bytes in full, while an
	// odd length such as 3 gives 0 without failing the message. Index is an ordinary field, so one
	// byte where four are needed rejects the whole input.
	for (const Case &c : std::initializer_list<Case>{
		 {"opaque of 4", 2, le(7, 4), 1, 7},
		 {"opaque of 3", 2, {7, 0, 0}, 1, 0},
		 {"opaque of 8", 2, {1, 0, 0, 0, 2, 0, 0, 0}, 1, 0x200000001ull},
		 {"index of 1", 3, {1}, 0, 0},
	     })
		run_ifdev(c);

	// ifl_msg: element 2 flexible, element 28 an ordinary 64-bit value.
	Bytes b;
	// Four bytes are too few for a 64-bit value here; the same four bytes in element 2 are
	// accepted just below.
	elem(b, 28, le(1, 4));
	ifl_msg l;
	Counter k;
	EXPECT_EQ(tlv_dec(tlv_decode_ifl_msg_0, b, &l, (ifl_msg_map *)nullptr, &k), IDL_DECODE_MALFORMED);
	b.clear();
	elem(b, 2, le(1, 4));
	elem(b, 25, le(3, 4)); // no such element: skipped, counted as consumed
	EXPECT_EQ(tlv_dec(tlv_decode_ifl_msg_0, b, &l, (ifl_msg_map *)nullptr, &k), int32_t(b.size()));
	EXPECT_EQ(l.ifl_opaque, 1u);
	b.clear();
	elem(b, 2, le(1, 3)); // the pfe address item needs its 4 bytes
	Bytes item;
	// The 3-byte element 2 before this is tolerated as a flexible field, so the expected failure
	// can come only from the nested item, whose value has 2 bytes.
	elem(item, 2, {5, 0});
	elem(b, 32, item);
	EXPECT_EQ(tlv_dec(tlv_decode_ifl_msg_0, b, &l, (ifl_msg_map *)nullptr, &k), IDL_DECODE_MALFORMED);
	// A decode that fails part way may already have allocated, so the caller still releases the
	// record. The decoder has to leave it in a state that release can walk.
	tlv_release_ifl_msg_0(&l, nullptr, Counter::release, &k);

	// iffilter: flexible 32-bit fields, an ordinary mask.
	struct F {
		// {7, 1} is read as a 16-bit value, 7 + 1 * 256 = 263. Of 8 bytes a 32-bit field keeps the
		// low word, 5, and drops the 9. Three bytes fit no width and give 0.
		Bytes val;
		uint32_t want;
	} flex[] = {{{7, 1}, 263}, {{5, 0, 0, 0, 9, 0, 0, 0}, 5}, {{1, 2, 3}, 0}};
	for (const F &f : flex) {
		b.clear();
		elem(b, 2, f.val);
		iffilter flt;
		iffilter_map fm;
		EXPECT_EQ(tlv_dec(tlv_decode_iffilter_0, b, &flt, &fm, &k), int32_t(b.size()));
		EXPECT_EQ(flt.filter_type7, f.want);
		// Here element 2 is bit 1 of bits0, so the bit is the element number less one, and it is
		// set for the 3-byte value as well.
		EXPECT_EQ(fm.bits0, 2u);
	}
	b.clear();
	elem(b, 1, le(1, 2));
	iffilter flt;
	EXPECT_EQ(tlv_dec(tlv_decode_iffilter_0, b, &flt, (iffilter_map *)nullptr, &k), IDL_DECODE_MALFORMED);

	// ifa_msg: subunit flexible 32, aux flexible 64.
	b.clear();
	// Element 3 comes before element 2 on purpose: the decoder goes by number and does not insist
	// on the encoder's order.
	elem(b, 3, {5, 0});
	elem(b, 2, {1, 2, 3, 4, 5, 6, 7, 8});
	ifa_msg a;
	EXPECT_EQ(tlv_dec(tlv_decode_ifa_msg_0, b, &a, (ifa_msg_map *)nullptr, &k), int32_t(b.size()));
	EXPECT_EQ(a.ifa_subunit, 5u);
	EXPECT_EQ(a.ifa_aux, 0x0807060504030201ull);
	b.clear();
	elem(b, 3, {5, 0, 0});
	ifa_msg_map am;
	EXPECT_EQ(tlv_dec(tlv_decode_ifa_msg_0, b, &a, &am, &k), int32_t(b.size()));
	EXPECT_EQ(a.ifa_subunit, 0u);
	// Compared for equality, so this also shows that element 2, present in the previous input,
	// left no bit behind.
	EXPECT_EQ(am.bits1, 2u);

	// ifmedia: flexible 32-bit elements 20 and 21; element 45 unknown.
	b.clear();
	elem(b, 20, {7});
	elem(b, 45, le(1, 4));
	elem(b, 21, {1, 2, 3});
	ifmedia md;
	ifmedia_map mm;
	EXPECT_EQ(tlv_dec(tlv_decode_ifmedia_0, b, &md, &mm, &k), int32_t(b.size()));
	EXPECT_EQ(md.ifm_attr20, 7u);
	EXPECT_EQ(md.ifm_attr21, 0u);
	// Elements 20 and 21 own bits 19 and 20. The unknown element 45 between them is consumed but
	// leaves no mark.
	EXPECT_EQ(mm.bits0, 3u << 19);

	// Keepalive settings: a short 16-bit value is malformed, long bytes are cut.
	b.clear();
	elem(b, 1, {1});
	ifka_conf ka;
	EXPECT_EQ(tlv_dec(tlv_decode_ifka_conf_0, b, &ka, (ifka_conf_map *)nullptr, &k), IDL_DECODE_MALFORMED);
	b.clear();
	// In little-endian order 0x01020304 begins with the byte 4, so a one-byte field keeps 4 and
	// ignores the other three.
	elem(b, 2, le(0x01020304, 4));
	elem(b, 3, le(0x0a0b0c0d, 4));
	EXPECT_EQ(tlv_dec(tlv_decode_ifka_conf_0, b, &ka, (ifka_conf_map *)nullptr, &k), int32_t(b.size()));
	EXPECT_EQ(ka.ka_byte1, 4);
	EXPECT_EQ(ka.ka_byte2, 0x0d);

	// Aggregate child: flexible 16-bit, any length counts as present.
	b.clear();
	elem(b, 1, {1, 2, 3});
	agg_child_options ac;
	agg_child_options_map acm;
	EXPECT_EQ(tlv_dec(tlv_decode_agg_child_options_0, b, &ac, &acm, &k), int32_t(b.size()));
	EXPECT_EQ(ac.agg_child_param, 0);
	EXPECT_EQ(acm.bits0, 1u);
	// One Counter serves the decodes from ifl_msg onward, so memory kept by any of them would show
	// up here.
	EXPECT_TRUE(k.balanced());
}

TEST(IdlIfMsg, MemberTableRunFillsSixteenEntries)
{
	Bytes b;
	elem(b, 1, le(3, 2));
	// One entry more than the table holds. Entries 100 to 115 land in slots 0 to 15; the
	// seventeenth, 116, must not be written past the array, yet its bytes count as consumed, so
	// the result is still the full input length.
	for (uint32_t i = 0; i < 17; i++) {
		Bytes e;
		elem(e, 2, le(100 + i, 4));
		elem(b, 2, e);
	}
	if_ae_intf_options o;
	Counter k;
	EXPECT_EQ(tlv_dec(tlv_decode_if_ae_intf_options_0, b, &o, (if_ae_intf_options_map *)nullptr, &k),
	    int32_t(b.size()));
	for (uint32_t i = 0; i < 16; i++)
		EXPECT_EQ(o.ae_members[i].ae_param, 100 + i);
	tlv_release_if_ae_intf_options_0(&o, nullptr, Counter::release, &k);
	EXPECT_TRUE(k.balanced());
}

// A second run of member entries: without a map it is malformed when an
// entry already holds a name, and refills the table when none does; with a
// map the first run stands and the second is skipped whole.
TEST(IdlIfMsg, MemberTableSecondRun)
{
	// Builds one run of two entries with parameters param and param + 1. The name is what matters
	// for ownership: it is variable-length data that the decoder has to allocate, while the
	// parameter lives in the table itself.
	auto run = [](uint32_t param, bool named) {
		Bytes r;
		for (uint32_t i = 0; i < 2; i++) {
			Bytes e;
			if (named)
				elem(e, 1, Bytes{'a', 'e', uint8_t('0' + i)});
			elem(e, 2, le(param + i, 4));
			elem(r, 2, e);
		}
		return r;
	};
	auto cat2 = [](Bytes a, const Bytes &b) {
		a.insert(a.end(), b.begin(), b.end());
		return a;
	};
	// Element 1 between the runs so the second is a run of its own.
	struct Case {
		// with_map decides which run wins: the map remembers that the table was already filled, so
		// 100 stays. Without it the unnamed entries are overwritten by 200, but overwriting a
		// named one would lose its allocated name, hence the malformed result.
		bool named, with_map;
		int32_t want; // 0: the whole input
		uint32_t param0;
	} cases[] = {
	    {true, false, IDL_DECODE_MALFORMED, 0},
	    {false, false, 0, 200},
	    {true, true, 0, 100},
	    {false, true, 0, 100},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "named " << c.named << " map " << c.with_map);
		Bytes mid;
		elem(mid, 1, le(3, 2));
		Bytes b = cat2(cat2(run(100, c.named), mid), run(200, c.named));
		if_ae_intf_options o;
		if_ae_intf_options_map m;
		Counter k;
		int32_t r = tlv_dec(tlv_decode_if_ae_intf_options_0, b, &o, c.with_map ? &m : nullptr, &k);
		EXPECT_EQ(r, c.want ? c.want : int32_t(b.size()));
		if (r >= 0) {
			EXPECT_EQ(o.ae_members[0].ae_param, c.param0);
			EXPECT_EQ(o.ae_members[1].ae_param, c.param0 + 1);
			// The run has two entries and o was never initialised, so a zero in slot 2 shows that
			// the decoder clears the record itself.
			EXPECT_EQ(o.ae_members[2].ae_param, 0u);
		}
		// Release gets the same map choice as the decode and runs after a malformed result too,
		// since names from the first run are still held then.
		tlv_release_if_ae_intf_options_0(&o, c.with_map ? &m : nullptr, Counter::release, &k);
		EXPECT_TRUE(k.balanced());
	}
}

namespace {

// Offset of the first top-level element numbered num.
size_t elem_offset(const Bytes &b, uint32_t num)
{
	// Walks headers of number and length, four bytes each, without looking into values, so nested
	// elements with the same number are not found.
	size_t off = 0;
	while (off + 8 <= b.size()) {
		uint32_t n, len;
		std::memcpy(&n, &b[off], 4);
		std::memcpy(&len, &b[off + 4], 4);
		if (n == num)
			return off;
		// The length excludes padding, so the step is rounded up to a multiple of four: a 2-byte
		// value advances by (8 + 2 + 3) & ~3 = 12.
		off += (8 + len + 3) & ~size_t(3);
	}
	// When num is absent the result is the end of the buffer, so a splice there appends and a
	// resize to it changes nothing.
	return b.size();
}

Bytes splice(const Bytes &b, size_t at, const Bytes &ins)
{
	Bytes out(b.begin(), b.begin() + at);
	out.insert(out.end(), ins.begin(), ins.end());
	out.insert(out.end(), b.begin() + at, b.end());
	return out;
}

} // namespace

// Messages carry address holders: a builder points one at a kernel
// address, the encoders convert it, the decoders rebuild it.
TEST(IdlIfMsg, KernelAddressesInMessages)
{
	// An IPv4 address kept with a family: element 15 before element 16,
	// a union of the generic arm with the address's 16 bytes.
	Bytes in4 = {16, AF_INET, 0, 0, 10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
	sockaddr_idl h4 = {};
	// The holder points into in4, which must outlive the encoding and must not be resized
	// meanwhile.
	h4.sa = reinterpret_cast<sockaddr *>(in4.data());
	sockaddr_idl *p4 = &h4;
	auto iff = zero<iff_msg>();
	// Encoded before the address is attached. Splicing the expected item into this baseline checks
	// the new element and also that no other byte of the message moved or changed.
	const Bytes bare = TLV(iff_msg, iff, nullptr);
	iff.iff_addr = {&p4, 1};
	Bytes arm;
	elem(arm, 1, in4);
	Bytes item;
	elem(item, 15, cat({le(0, 4), le(arm.size(), 4), le(SOCKADDR_IDL_GEN, 4), arm}));
	// 8 bytes of element header, 12 for the three words that open the union, then 8 + 16 for the
	// arm's single element.
	ASSERT_EQ(item.size(), 44u);
	const Bytes t = TLV(iff_msg, iff, nullptr);
	EXPECT_EQ(t, splice(bare, elem_offset(bare, 16), item));
	for (bool with_map : {false, true}) {
		Counter c;
		iff_msg o;
		iff_msg_map m;
		ASSERT_EQ(tlv_dec(tlv_decode_iff_msg_0, t, &o, with_map ? &m : nullptr, &c),
		    int32_t(t.size()));
		ASSERT_EQ(o.iff_addr.count, 1u);
		ASSERT_NE(o.iff_addr.items[0]->sa, nullptr);
		EXPECT_EQ(0, std::memcmp(o.iff_addr.items[0]->sa, in4.data(), in4.size()));
		tlv_release_iff_msg_0(&o, with_map ? &m : nullptr, Counter::release, &c);
		EXPECT_TRUE(c.balanced());
	}
	// IDR: the count 1 and the union image where the bare message has 0.
	const Bytes i = IDR(iff_msg, iff);
	// The count word is already part of the 236 bytes of an empty message, so one address adds
	// just the 32 bytes of its union image.
	EXPECT_EQ(i.size(), 236u + 12 + 4 + 16);
	{
		Counter c;
		iff_msg o;
		ASSERT_EQ(idr_decode_iff_msg_0(&o, i.data(), i.size(), Counter::alloc, &c), int32_t(i.size()));
		ASSERT_EQ(o.iff_addr.count, 1u);
		EXPECT_EQ(0, std::memcmp(o.iff_addr.items[0]->sa, in4.data(), in4.size()));
		idr_release_iff_msg_0(&o, Counter::release, &c);
		EXPECT_TRUE(c.balanced());
	}

	// An Ethernet link-level address of a logical interface: the link-level
	// arm taken apart field by field; rebuilt byte for byte.
	Bytes eth = {18, AF_LINK, 0, 0, 88, 0, 0, 0, IFT_ETHER, 0, 6, 0, 0x00, 0x0c, 0x29, 1, 2, 3};
	sockaddr_idl hl = {};
	hl.sa = reinterpret_cast<sockaddr *>(eth.data());
	sockaddr_idl *pl = &hl;
	auto ifl = zero<ifl_msg>();
	const Bytes lbare = TLV(ifl_msg, ifl, nullptr);
	ifl.ifl_lladdr = {&pl, 1};
	Bytes body, idx;
	elem(body, 1, {AF_LINK});
	// The index is wrapped in a record of its own, so its value sits one level deeper than the
	// other fields.
	elem(idx, 1, le(88, 4));
	elem(body, 2, idx);
	elem(body, 3, {IFT_ETHER});
	elem(body, 4, {0});
	elem(body, 5, {6});
	elem(body, 6, {0});
	elem(body, 7, {0x00, 0x0c, 0x29, 1, 2, 3});
	Bytes litem;
	elem(litem, 15, cat({le(0, 4), le(body.size(), 4), le(SOCKADDR_IDL_DL, 4), body}));
	const Bytes lt = TLV(ifl_msg, ifl, nullptr);
	EXPECT_EQ(lt, splice(lbare, elem_offset(lbare, 16), litem));
	Counter c;
	ifl_msg o;
	ASSERT_EQ(tlv_dec(tlv_decode_ifl_msg_0, lt, &o, (ifl_msg_map *)nullptr, &c), int32_t(lt.size()));
	ASSERT_EQ(o.ifl_lladdr.count, 1u);
	ASSERT_NE(o.ifl_lladdr.items[0]->sa, nullptr);
	EXPECT_EQ(0, std::memcmp(o.ifl_lladdr.items[0]->sa, eth.data(), eth.size()));
	// Re-encoding the decoded message (its holder now points at the rebuilt
	// address) gives the same bytes.
	EXPECT_EQ(TLV(ifl_msg, o, nullptr), lt);
	tlv_release_ifl_msg_0(&o, nullptr, Counter::release, &c);
	EXPECT_TRUE(c.balanced());
}

// Device messages as a hostile writer may send them: short, long and
// repeated elements of the fields whose rules are particular to the type.
TEST(IdlIfMsg, DeviceMessageHostileElements)
{
	auto dev = zero<ifdev_msg>();
	ifmedia med = zero<ifmedia>();
	med.ifm_mtu = 1514;
	const Bytes mtlv = TLV(ifmedia, med, nullptr);
	Bytes mitem = mtlv; // the media item as its own TLV encoding
	// Three spare bytes cannot form an 8-byte element header, so the item is malformed even though
	// the media record before them is complete.
	Bytes mlong = cat({mtlv, {1, 2, 3}});
	// A header that carries one attachment.
	rts_msg_info att{};
	att.code = 0x9000001;
	rts_msg_info *list[1] = {&att};
	dev.ifd_hdr.rtm_info = {list, 1};
	Bytes hdr_att = TLV(ifdev_msg, dev, nullptr);
	// Cuts the encoding where element 2 starts, leaving the header element alone, so that it can
	// be repeated without the other fields.
	hdr_att.resize(elem_offset(hdr_att, 2));
	Bytes name60(60, 'x');
	// The terminator is the sixtieth byte and counts in the length.
	name60.back() = 0;

	struct Case {
		const char *what;
		Bytes in;
		bool with_map;
		int32_t want; // 0: the whole input accepted
		// A plain function pointer, so the checks cannot capture anything. The map is passed even
		// when the decode ran without one and is then uninitialised, so a check may read it only
		// where with_map is true.
		void (*check)(const ifdev_msg &, const ifdev_msg_map &);
	};
	// Repeats are judged by what they would replace. Adjacent media items form one list, but a
	// second list after another field, a second name, or a second header once attachments are held
	// is refused, as each would displace memory the record already owns.
	const Case cases[] = {
	    {"opaque of 1", elem(2, {0x7f}), true, 0,
		[](const ifdev_msg &m, const ifdev_msg_map &p) {
			EXPECT_EQ(m.ifd_opaque, 0x7fu);
			EXPECT_TRUE(p.bits1 & 1);
		}},
	    {"opaque of 2", elem(2, {2, 1}), true, 0,
		[](const ifdev_msg &m, const ifdev_msg_map &) { EXPECT_EQ(m.ifd_opaque, 0x102u); }},
	    {"opaque of 0", elem(2, {}), true, 0,
		[](const ifdev_msg &m, const ifdev_msg_map &p) {
			EXPECT_EQ(m.ifd_opaque, 0u);
			EXPECT_TRUE(p.bits1 & 1);
		}},
	    {"opaque of 16", elem(2, Bytes(16, 0xff)), true, 0,
		[](const ifdev_msg &m, const ifdev_msg_map &) { EXPECT_EQ(m.ifd_opaque, 0u); }},
	    {"opaque high word", elem(2, {0, 0, 0, 0, 0xef, 0xbe, 0xad, 0xde}), false, 0,
		[](const ifdev_msg &m, const ifdev_msg_map &) {
			// Bytes 4 to 7 are the upper half, so ef be ad de becomes 0xdeadbeef above a zero low
			// word.
			EXPECT_EQ(m.ifd_opaque, 0xdeadbeef00000000ull);
		}},
	    {"depth of 0", elem(10, {}), false, IDL_DECODE_MALFORMED, nullptr},
	    {"flaps of 1", elem(21, {1}), false, IDL_DECODE_MALFORMED, nullptr},
	    {"word of 2", elem(24, {1, 2}), false, IDL_DECODE_MALFORMED, nullptr},
	    {"two media items", cat({elem(20, mitem), elem(20, mitem)}), false, 0,
		[](const ifdev_msg &m, const ifdev_msg_map &) {
			// A failed ASSERT returns from this lambda only, which is enough to keep the next line
			// from indexing past the list; the loop still releases the message and goes on.
			ASSERT_EQ(m.ifd_media.count, 2u);
			EXPECT_EQ(m.ifd_media.items[1].ifm_mtu, 1514u);
		}},
	    {"media item with trailing bytes", elem(20, mlong), false, IDL_DECODE_MALFORMED, nullptr},
	    {"media split by another field", cat({elem(20, mitem), elem(21, le(1, 2)), elem(20, mitem)}),
		false, IDL_DECODE_MALFORMED, nullptr},
	    {"second name", cat({elem(16, {'a', 0}), elem(16, {'b', 0})}), false, IDL_DECODE_MALFORMED,
		nullptr},
	    {"60-byte name", elem(16, name60), false, 0,
		[](const ifdev_msg &m, const ifdev_msg_map &) {
			ASSERT_EQ(m.ifd_name.len, 60u);
			EXPECT_EQ(m.ifd_name.data[59], 0);
		}},
	    {"second header after attachments", cat({hdr_att, hdr_att}), false, IDL_DECODE_MALFORMED,
		nullptr},
	    {"one header with attachments", hdr_att, false, 0,
		[](const ifdev_msg &m, const ifdev_msg_map &) {
			ASSERT_EQ(m.ifd_hdr.rtm_info.count, 1u);
			EXPECT_EQ(m.ifd_hdr.rtm_info.items[0]->code, 0x9000001u);
		}},
	    {"no element 25", cat({elem(25, le(9, 4)), elem(24, le(5, 4))}), false, 0,
		[](const ifdev_msg &m, const ifdev_msg_map &) { EXPECT_EQ(m.ifd_word, 5u); }},
	};
	for (const Case &c : cases) {
		Counter k;
		ifdev_msg m;
		ifdev_msg_map map;
		int32_t r = tlv_dec(tlv_decode_ifdev_msg_0, c.in, &m, c.with_map ? &map : nullptr, &k);
		EXPECT_EQ(r, c.want == 0 ? int32_t(c.in.size()) : c.want) << c.what;
		// A rejected message has no field values worth checking, but the release below runs for it
		// all the same.
		if (r == int32_t(c.in.size()) && c.check != nullptr)
			c.check(m, map);
		tlv_release_ifdev_msg_0(&m, c.with_map ? &map : nullptr, Counter::release, &k);
		EXPECT_TRUE(k.balanced()) << c.what;
	}

	// Without an allocator a name cannot be kept: -2, not a short name.
	Bytes nm = elem(16, {'g', 'e', 0});
	// The input is well formed, so the error must name memory and not the message, letting a
	// caller tell the two apart.
	ifdev_msg m;
	EXPECT_EQ(tlv_decode_ifdev_msg_0(&m, nullptr, nm.data(), uint32_t(nm.size()), nullptr, nullptr),
	    IDL_DECODE_NOMEM);
}
