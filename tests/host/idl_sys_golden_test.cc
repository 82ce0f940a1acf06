// The statistics, sampling, system-configuration, peer, redundancy, filter
// and commit messages byte for byte: the stated encodings, the network and
// 16-bit forms, the decoders' results on hand-made input, and the commit
// delete notice.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "idl/idl_gen_test.h"
#include "netrtsock/replication/rtsock_commit_ifstate.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Turns text such as "0a0b 0c" into the bytes 0a 0b 0c. Spaces are skipped, so callers group
// digits as they like. Only lower-case digits count: an upper-case letter is skipped like a space,
// and an odd digit left at the end produces no byte.
Bytes hex(const char *s)
{
	Bytes b;
	unsigned v = 0;
	int n = 0;
	for (; *s; s++) {
		int d = *s >= '0' && *s <= '9' ? *s - '0' : *s >= 'a' && *s <= 'f' ? *s - 'a' + 10 : -1;
		if (d < 0)
			continue;
		v = v * 16 + d;
		// A byte is complete after two digits. Both the value and the digit count start again, so
		// grouping in the text has no effect on the result.
		if (++n == 2) {
			b.push_back((uint8_t)v);
			v = 0;
			n = 0;
		}
	}
	return b;
}

// Joins the parts in order with no padding between them. Parts built by the element helpers
// already end on a 4-byte boundary, so element runs can be joined directly.
Bytes cat(std::initializer_list<Bytes> parts)
{
	Bytes out;
	for (const Bytes &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

// Appends the low width bytes of v, for a width of 1 to 8. With v = 0x01020304 and width 4, be
// gives 01 02 03 04 and otherwise 04 03 02 01. Higher bytes of v are dropped silently.
void put(Bytes &b, uint64_t v, int width, bool be)
{
	for (int i = 0; i < width; i++)
		b.push_back(uint8_t(v >> (8 * (be ? width - 1 - i : i))));
}

// Adds zero bytes up to the next multiple of 4. An empty value stays empty, so an element without
// a value is just its header.
Bytes pad4(Bytes b)
{
	while (b.size() % 4)
		b.push_back(0);
	return b;
}

// Elements of the three forms: host (32-bit little-endian header),
// network (32-bit big-endian) and compact (16-bit big-endian).
Bytes el_host(uint32_t num, const Bytes &v)
{
	Bytes b;
	put(b, num, 4, false);
	// The length is that of the value before padding. One byte 05 as element 2 gives 02000000
	// 01000000 05000000: length 1, yet 12 bytes on the wire.
	put(b, v.size(), 4, false);
	b.insert(b.end(), v.begin(), v.end());
	return pad4(b);
}

Bytes el_net(uint32_t num, const Bytes &v)
{
	Bytes b;
	put(b, num, 4, true);
	put(b, v.size(), 4, true);
	b.insert(b.end(), v.begin(), v.end());
	return pad4(b);
}

// The header is 4 bytes here, not 8, and the length goes through put at width 2. A value above
// 65535 bytes would lose its high length bits, so callers must keep values below that.
Bytes el16(uint32_t num, const Bytes &v)
{
	Bytes b;
	put(b, num, 2, true);
	put(b, v.size(), 2, true);
	b.insert(b.end(), v.begin(), v.end());
	return pad4(b);
}

Bytes zeros(size_t n) { return Bytes(n, 0); }

Bytes be(uint64_t v, int width)
{
	Bytes b;
	put(b, v, width, true);
	return b;
}

// Encodes in two passes: a call with a null buffer returns the size needed, then a second call
// fills a buffer of that size. Both calls must report the same size, so each use of this helper
// also checks that the sizing pass agrees with the writing pass. A null map is passed on as it is.
template <typename T, typename M>
Bytes tlv(uint32_t (*enc)(const T *, const M *, uint8_t *, uint32_t), const T *obj,
    const M *map = nullptr)
{
	Bytes b(enc(obj, map, nullptr, 0));
	EXPECT_EQ(enc(obj, map, b.data(), b.size()), b.size());
	return b;
}

// Does the same two passes for the image form, whose encoders take no presence map.
template <typename T> Bytes idr(uint32_t (*enc)(const T *, uint8_t *, uint32_t), const T *obj)
{
	Bytes b(enc(obj, nullptr, 0));
	EXPECT_EQ(enc(obj, b.data(), b.size()), b.size());
	return b;
}

// Decodes through the generic table entry (no map, then with one) and
// releases; returns the two results.
struct Decoded {
	// Each result is the number of bytes consumed, or a negative error code.
	int32_t no_map, with_map;
};

// The record and map types are known only by the name in the table, so storage is sized at run
// time. The name must be one the table holds.
Decoded decode_both(const char *type, const Bytes &in)
{
	const idl_test_type *t = idl_test_find(type);
	EXPECT_NE(t, nullptr) << type;
	Decoded d{};
	for (int m = 0; m < 2; m++) {
		// Elements of uint64_t give the storage 8-byte alignment, which a record with 64-bit
		// members needs. The + 1 rounds up and also keeps the buffer non-empty: a 68-byte record
		// gets 68 / 8 + 1 = 9 words, or 72 bytes.
		std::vector<uint64_t> obj(t->size / 8 + 1), map(t->map_size / 8 + 1);
		idl_test_heap heap;
		int32_t r = t->tlv_decode(obj.data(), m ? map.data() : nullptr, in.data(), in.size(),
		    idl_test_alloc, &heap);
		// Release runs after failed decodes as well. The outstanding count then shows that an
		// input rejected halfway leaves no allocation behind.
		t->tlv_release(obj.data(), m ? map.data() : nullptr, idl_test_free, &heap);
		EXPECT_EQ(heap.outstanding(), 0u) << type;
		(m ? d.with_map : d.no_map) = r;
	}
	return d;
}

// ---------------------------------------------------------------- sizes

TEST(IdlSysGolden, StatedSizesAndConstants)
{
	struct Size {
		const char *type;
		uint32_t size, map, image;  // image 0: not stated here
	} sizes[] = {
	    {"cos_fqstats", 192, 4, 192},
	    {"rt_cos_fqstats_msg", 48, 20, 40},
	    {"rt_cos_voqstats_msg", 68, 44, 68},
	    {"sample_msg", 216, 36, 0},
	    {"sample_template_params", 0, 4, 44},
	    {"rts_sysconf_msg", 100, 32, 88},
	    {"pfe_peer_rcv_info", 2240, 188, 2240},
	    {"pfe_peer_rcv_info_v1", 0, 0, 1844},
	    {"pfe_msg_peer_info_cmd_idl", 0, 0, 2296},
	    {"pfe_msg_peer_info_cmd_idl_v1", 0, 0, 1900},
	    {"wuz_psrm_rep_msg", 0, 0, 224},
	    {"wuz_ipc_hdr", 0, 4, 16},
	    {"wuz_prl_rep_msg", 0, 0, 64},
	    {"rts_commit_msg", 2336, 208, 2324},
	    {"rts_commit_relay_tlv", 8, 8, 0},
	    {"peer_conn_info", 12, 8, 0},
	    {"peer_info", 12, 4, 12},
	    {"rts_commit_relay_conn_tlv", 16, 12, 12},
	    {"relay_conn_info", 12, 8, 0},
	    {"relay_member_info", 16, 4, 16},
	};
	for (const Size &s : sizes) {
		SCOPED_TRACE(s.type);
		const idl_test_type *t = idl_test_find(s.type);
		ASSERT_NE(t, nullptr);
		// A zero in the size or map column means that the row does not check it, as with the image
		// column. A type whose true size is zero could not be expressed here.
		if (s.size) {
			EXPECT_EQ(t->size, s.size);
		}
		if (s.map) {
			EXPECT_EQ(t->map_size, s.map);
		}
		if (s.image) {
			EXPECT_EQ(t->image, s.image);
		}
	}
	EXPECT_EQ(tlv_rtti_sizeof_rts_commit_msg_0, 2336u);
	EXPECT_EQ(tlv_rtti_sizeof_map_rts_commit_msg_0, 208u);
	EXPECT_EQ(idr_rtti_sizeof_rts_commit_msg_0, 2336u);
	EXPECT_EQ(tlv_rtti_sizeof_map_pfe_peer_rcv_info_0, 188u);
	EXPECT_EQ(alignof(pfe_peer_rcv_info), 8u);
	EXPECT_EQ(tlv_rtti_sizeof_quob_node_info_0, 60u);
	EXPECT_EQ(tlv_rtti_sizeof_map_dfw_iff_apply_info_blob_0, 4u);
	// The compact types have no IDR codec.
	EXPECT_EQ(idl_test_find("quob_node_info")->idr_encode, nullptr);
	EXPECT_EQ(idl_test_find("_dfw_filter_head")->idr_decode, nullptr);
}

TEST(IdlSysGolden, EnvelopeAndAttachmentArmsAreLive)
{
	// A code that still stands in a pending table fails the test, and the message names its type.
	for (uint32_t i = 0; i < idl_pending_rts_msg_count; i++)
		for (uint32_t code : {33u, 40u, 48u, 49u, 95u})
			EXPECT_NE(idl_pending_rts_msg[i].code, code) << idl_pending_rts_msg[i].type;
	for (uint32_t i = 0; i < idl_pending_rts_msg_info_count; i++)
		EXPECT_NE(idl_pending_rts_msg_info[i].code, 0xa000001u);
	// A type-33 message through the envelope decodes into its record.
	cos_fqstats items[1] = {};
	items[0].fqs_count24 = 0x2424;
	rt_cos_fqstats_msg m{};
	m.fq_sel_q = 3;
	m.fq_stats = {items, 1};
	// The envelope holds a pointer to the record rather than a copy, so m and the items array must
	// stay alive until the encoding is done.
	rts_msg env{33, {&m}};
	Bytes enc = tlv(tlv_encode_rts_msg_0, &env);
	idl_test_heap heap;
	rts_msg d;
	ASSERT_EQ(tlv_decode_rts_msg_0(&d, nullptr, enc.data(), enc.size(), idl_test_alloc, &heap), (int32_t)enc.size());
	// The decoded body is reached through an untyped reference, and code 33 is what makes this
	// cast right. Everything behind it comes from the heap passed to the decoder, so it must be
	// read before the release below.
	const rt_cos_fqstats_msg *got = (const rt_cos_fqstats_msg *)d.body.ref;
	ASSERT_NE(got, nullptr);
	EXPECT_EQ(got->fq_sel_q, 3);
	ASSERT_EQ(got->fq_stats.count, 1u);
	EXPECT_EQ(got->fq_stats.items[0].fqs_count24, 0x2424u);
	tlv_release_rts_msg_0(&d, nullptr, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);
}

// ---------------------------------------------------------------- queue statistics

TEST(IdlSysGolden, EmptyFqstatsMessageHasNoElementSeven)
{
	rt_cos_fqstats_msg m{};
	// An empty sequence contributes no bytes at all, not even a header. The total is therefore 128
	// for element 1, 36 for three elements and 24 for two more, which makes 188.
	Bytes enc = tlv(tlv_encode_rt_cos_fqstats_msg_0, &m);
	// The header's 120-byte run, then elements 2-6.
	EXPECT_EQ(enc.size(), 8 + 120 + 3 * 12 + 2 * 12u);
	EXPECT_EQ(tlv_encode_rt_cos_fqstats_msg_0(&m, nullptr, nullptr, 0), enc.size());
	idl_test_heap heap;
	// Left uninitialised: the zero count checked below has to come from the decoder, which clears
	// the record before it reads elements.
	rt_cos_fqstats_msg d;
	ASSERT_EQ(tlv_decode_rt_cos_fqstats_msg_0(&d, nullptr, enc.data(), enc.size(), idl_test_alloc, &heap),
	    (int32_t)enc.size());
	EXPECT_EQ(d.fq_stats.count, 0u);
	EXPECT_EQ(heap.allocs, 0u);
}

// Element 7 repeats once per item, and adjacent ones form a single run. Here an element 2 splits
// them into two runs: without a map that is an error, while with a map the second run is passed
// over but still counted as consumed.
TEST(IdlSysGolden, FqstatsRunsAndScalars)
{
	cos_fqstats z{};
	Bytes item = el_host(7, tlv(tlv_encode_cos_fqstats_0, &z));
	// One item holds 24 values, each with an 8-byte header and 8 bytes of data, which makes 384
	// bytes plus the outer header.
	ASSERT_EQ(item.size(), 8 + 24 * 16u);
	Bytes two_runs = cat({item, el_host(2, hex("05")), item});
	Decoded d = decode_both("rt_cos_fqstats_msg", two_runs);
	EXPECT_EQ(d.no_map, -1);
	EXPECT_EQ(d.with_map, (int32_t)two_runs.size());
	// An empty value for a one-byte member is malformed, while a longer one is accepted. Padding
	// may be absent after the last value: 12 + 8 + 1 = 21. A length past the end is no error at
	// this level: decoding stops before that element and returns the 12 bytes already read.
	struct {
		const char *what;
		Bytes in;
		int32_t want;
	} cases[] = {
	    {"element 2 empty", el_host(2, {}), -1},
	    {"element 2 of two bytes", el_host(2, hex("0901")), 12},
	    {"last value unpadded", cat({el_host(3, hex("01")), hex("02000000 01000000 07")}), 21},
	    {"length past the end", cat({el_host(3, hex("01")), hex("02000000 09000000 07000000")}), 12},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(decode_both("rt_cos_fqstats_msg", c.in).no_map, c.want);
	}
	idl_test_heap heap;
	rt_cos_fqstats_msg m;
	// Two value bytes are padded to four, hence 12 consumed. The member takes the first byte, 09,
	// and the second is ignored.
	Bytes two = el_host(2, hex("0901"));
	ASSERT_EQ(tlv_decode_rt_cos_fqstats_msg_0(&m, nullptr, two.data(), two.size(), nullptr, nullptr), 12);
	EXPECT_EQ(m.fq_sel_fpc, 9);
	// A sequence without an allocator: -2, the count stored, nothing to free.
	rt_cos_fqstats_msg s;
	ASSERT_EQ(tlv_decode_rt_cos_fqstats_msg_0(&s, nullptr, item.data(), item.size(), nullptr, nullptr), -2);
	EXPECT_EQ(s.fq_stats.count, 1u);
	EXPECT_EQ(s.fq_stats.items, nullptr);
	// The stored count is 1 while the item pointer is null. Release has to go by the pointer, and
	// the heap must see no free at all.
	tlv_release_rt_cos_fqstats_msg_0(&s, nullptr, idl_test_free, &heap);
	EXPECT_EQ(heap.frees + heap.bad, 0u);
}

// The member is a fixed array of four inside the record, so no allocator is needed. A fifth
// element is consumed without being stored.
TEST(IdlSysGolden, FiveSlotElementsFillFourAndIgnoreTheFifth)
{
	Bytes in;
	for (uint8_t k = 1; k <= 5; k++) {
		// The values differ by slot (1 and 10, 2 and 20, and so on), so a shifted or overwritten
		// slot shows up in the checks below.
		cos_src_fpc_pfe s{k, uint8_t(10 * k)};
		in = cat({in, el_host(6, tlv(tlv_encode_cos_src_fpc_pfe_0, &s))});
	}
	in = cat({in, el_host(2, hex("77"))});
	for (int m = 0; m < 2; m++) {
		rt_cos_voqstats_msg v;
		rt_cos_voqstats_msg_map map;
		ASSERT_EQ(tlv_decode_rt_cos_voqstats_msg_0(&v, m ? &map : nullptr, in.data(), in.size(), nullptr,
			      nullptr),
		    (int32_t)in.size());
		for (int k = 0; k < 4; k++) {
			EXPECT_EQ(v.voq_src[k].src_fpc, k + 1);
			EXPECT_EQ(v.voq_src[k].src_pfe, 10 * (k + 1));
		}
		EXPECT_EQ(v.voq_sel, 0x77);
	}
}

// Image decoding wants the whole fixed image up front, unlike the element form where members may
// be absent. Three of the four bytes is an error.
TEST(IdlSysGolden, IdrCountsAndShortImages)
{
	cos_src_fpc_pfe s;
	Bytes four = hex("01020000");
	EXPECT_EQ(idr_decode_cos_src_fpc_pfe_0(&s, four.data(), 3, nullptr, nullptr), -1);
	EXPECT_EQ(idr_decode_cos_src_fpc_pfe_0(&s, four.data(), 4, nullptr, nullptr), 4);
	EXPECT_EQ(s.src_pfe, 2);
	// An item count whose total size does not fit 32 bits: -1, nothing allocated.
	rt_cos_fqstats_msg z{};
	Bytes img = idr(idr_encode_rt_cos_fqstats_msg_0, &z);
	ASSERT_EQ(img.size(), 40u);
	// 0x01600000 x 192 is 4429185024. Cut to 32 bits that is 134217728, a size that looks
	// plausible, so the check has to happen before the product is narrowed. The count occupies the
	// last four bytes of the 40-byte image, at offset 36.
	uint32_t huge = 0x01600000;  // x 192 passes 2^32
	std::memcpy(&img[36], &huge, 4);
	idl_test_heap heap;
	rt_cos_fqstats_msg d;
	EXPECT_EQ(idr_decode_rt_cos_fqstats_msg_0(&d, img.data(), img.size(), idl_test_alloc, &heap), -1);
	EXPECT_EQ(heap.allocs, 0u);
}

// ---------------------------------------------------------------- sampling

TEST(IdlSysGolden, TemplateImageWithThreeBytes)
{
	uint8_t three[3] = {0xaa, 0xbb, 0xcc};
	sample_template_params t{};
	t.tp_name = {three, 3};
	t.tp_rate = 0x11223344;
	// Variable data sits inline in the image after its length and is padded to 4 bytes. The
	// 44-byte image therefore grows by 4 for a three-byte name, and the rate that follows moves
	// along with it.
	Bytes img = idr(idr_encode_sample_template_params_0, &t);
	ASSERT_EQ(img.size(), 48u);
	EXPECT_EQ(Bytes(img.begin() + 16, img.begin() + 28), hex("03000000 aabbcc00 00000000"));
	EXPECT_EQ(Bytes(img.begin() + 28, img.begin() + 32), hex("44332211"));
	idl_test_heap heap;
	sample_template_params d;
	ASSERT_EQ(idr_decode_sample_template_params_0(&d, img.data(), img.size(), idl_test_alloc, &heap), 48);
	// The allocation covers the three data bytes without the padding.
	EXPECT_EQ(heap.bytes, 3u);
	idr_release_sample_template_params_0(&d, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);
}

TEST(IdlSysGolden, SampleMessageElements)
{
	sample_msg m{};
	Bytes enc = tlv(tlv_encode_sample_msg_0, &m);
	// Element 15 is there with an empty value, right after element 14.
	Bytes want15 = el_host(15, {});
	// The offsets of what precedes element 15 add up to 360. A change in the size or order of any
	// earlier element moves this position.
	size_t at = 8 + 120 + 12 + 16 + 4 * 12 + 12 + 12 + 12 + 12 + 12 + 12 + 72 + 12;
	ASSERT_GE(enc.size(), at + 8);
	EXPECT_EQ(Bytes(enc.begin() + at, enc.begin() + at + 8), want15);
	// A flexible integer accepts certain widths and reads the value as little-endian, so 01 02
	// becomes 0x0201. A width it does not know, such as 3, gives zero without an error. A value
	// wider than the member gives its low bytes: eight bytes into 32 bits keep 01 02 03 04.
	struct {
		const char *what;
		Bytes in;
		uint64_t cookie;
		uint32_t ifindex;
	} cases[] = {
	    {"3-byte flexible value", el_host(3, hex("010203")), 0, 0},
	    {"2-byte flexible value", el_host(3, hex("0102")), 0x0201, 0},
	    {"8-byte value for a 32-bit member", el_host(8, hex("0102030405060708")), 0, 0x04030201},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		sample_msg d;
		ASSERT_EQ(tlv_decode_sample_msg_0(&d, nullptr, c.in.data(), c.in.size(), nullptr, nullptr),
		    (int32_t)c.in.size());
		EXPECT_EQ(d.sm_cookie, c.cookie);
		EXPECT_EQ(d.sm_ifindex, c.ifindex);
	}
	Bytes ten(10, 'x'), seventy(70, 'y');
	sample_msg d;
	Bytes in = el_host(13, ten);
	ASSERT_GT(tlv_decode_sample_msg_0(&d, nullptr, in.data(), in.size(), nullptr, nullptr), 0);
	// The eleventh character is the zero after a ten-byte name, which the sender did not include.
	// It comes from the cleared record.
	EXPECT_EQ(std::string(d.sm_instance, 11), std::string(10, 'x') + '\0');
	in = el_host(13, seventy);
	ASSERT_GT(tlv_decode_sample_msg_0(&d, nullptr, in.data(), in.size(), nullptr, nullptr), 0);
	// A name of 64 or more bytes fills these 64 characters with no terminator among them, so the
	// length is passed explicitly rather than found by a string scan.
	EXPECT_EQ(std::string(d.sm_instance, 64), std::string(64, 'y'));
}

// ---------------------------------------------------------------- system configuration

TEST(IdlSysGolden, SysconfPackedListsAndFlexibleValues)
{
	rts_sysconf_msg z{};
	EXPECT_EQ(idr(idr_encode_rts_sysconf_msg_0, &z).size(), 88u);
	idl_test_heap heap;
	rts_sysconf_msg d;
	// A packed list holds as many whole 4-byte items as fit. Six bytes give one item, and the two
	// left over are dropped without an error. The consumed size is 8 + 6, padded to 16.
	Bytes in = el_host(11, hex("0100000002ff"));
	ASSERT_EQ(tlv_decode_rts_sysconf_msg_0(&d, nullptr, in.data(), in.size(), idl_test_alloc, &heap), 16);
	EXPECT_EQ(d.sc_list1.count, 1u);
	EXPECT_EQ(d.sc_list1.items[0], 1u);
	EXPECT_EQ(heap.bytes, 4u);
	tlv_release_rts_sysconf_msg_0(&d, nullptr, idl_test_free, &heap);
	in = el_host(11, {});
	ASSERT_EQ(tlv_decode_rts_sysconf_msg_0(&d, nullptr, in.data(), in.size(), idl_test_alloc, &heap), 8);
	EXPECT_EQ(d.sc_list1.count, 0u);
	// The allocation count is cumulative and was already 1 from the list above, so the empty list
	// asked for nothing.
	EXPECT_EQ(heap.allocs, 1u);
	// Two empty lists in a row are accepted even without a map. Compare the pair below, where both
	// carry an item and the second is an error without a map.
	EXPECT_EQ(decode_both("rts_sysconf_msg", cat({el_host(12, {}), el_host(12, {})})).no_map, 16);
	Bytes twice = cat({el_host(12, hex("01000000")), el_host(12, hex("02000000"))});
	Decoded r = decode_both("rts_sysconf_msg", twice);
	EXPECT_EQ(r.no_map, -1);
	EXPECT_EQ(r.with_map, 24);
	for (auto [val, want] : std::initializer_list<std::pair<Bytes, uint64_t>>{
		 {hex("05"), 5}, {hex("0102"), 0x201}, {hex("01020304"), 0x4030201}, {hex("010203"), 0}}) {
		// The same value goes in twice, once as a plain member and once inside the nested record
		// of element 4, so both paths have to apply the same width rule. One, two and four bytes
		// are read as little-endian, and three bytes give zero.
		Bytes e = cat({el_host(2, val), el_host(4, el_host(1, val))});
		ASSERT_EQ(tlv_decode_rts_sysconf_msg_0(&d, nullptr, e.data(), e.size(), nullptr, nullptr),
		    (int32_t)e.size());
		EXPECT_EQ(d.sc_flags, want);
		EXPECT_EQ(d.sc_conf.sc_value, want);
	}
}

// ---------------------------------------------------------------- forwarding-engine peers

TEST(IdlSysGolden, ZeroPeerInfoCommandIs3176Bytes)
{
	// Static storage keeps these large records off the stack and starts this one as all zeros.
	static pfe_msg_peer_info_cmd_idl z{};
	Bytes enc = tlv(tlv_encode_pfe_msg_peer_info_cmd_idl_0, &z);
	ASSERT_EQ(enc.size(), 3176u);
	// Network-order integers, then element 13 holding the host-order run.
	EXPECT_EQ(Bytes(enc.begin(), enc.begin() + 16), cat({hex("00000001 00000008"), zeros(8)}));
	EXPECT_EQ(Bytes(enc.begin() + 16, enc.begin() + 28), hex("00000002 00000004 00000000"));
	// Elements do not go out in numeric order: 18 comes before 14, and 13 comes last. The two-byte
	// value of element 18 is padded to four, so it still takes 12 bytes.
	EXPECT_EQ(Bytes(enc.begin() + 148, enc.begin() + 160), hex("00000012 00000002 00000000"));
	EXPECT_EQ(Bytes(enc.begin() + 160, enc.begin() + 172), hex("0000000e 00000004 00000000"));
	// Length 0xba8 is 2984, and 192 + 2984 = 3176, so element 13 reaches exactly to the end of the
	// message.
	EXPECT_EQ(Bytes(enc.begin() + 184, enc.begin() + 192), hex("0000000d 00000ba8"));
	// From here on headers are little-endian, because the nested record uses the host form inside
	// a network-form message. A decoder has to switch byte order at this boundary.
	EXPECT_EQ(Bytes(enc.begin() + 192, enc.begin() + 200), hex("01000000 08000000"));
	// The first of the 45 subtype slots: a host element around a host element.
	EXPECT_EQ(Bytes(enc.begin() + 220, enc.begin() + 236), hex("03000000 34000000 01000000 2c000000"));
	static pfe_msg_peer_info_cmd_idl d;
	ASSERT_EQ(tlv_decode_pfe_msg_peer_info_cmd_idl_0(&d, nullptr, enc.data(), enc.size(), nullptr, nullptr),
	    3176);
}

TEST(IdlSysGolden, NetworkIntegersBothForms)
{
	// These integers are big-endian in the image as well as in the element form, whereas images of
	// host-form records are little-endian. Decoding gives back the host value.
	pfe_msg_peer_ack_idl a{0x01020304, 5, 6, 0x1122334455667788ull};
	EXPECT_EQ(tlv(tlv_encode_pfe_msg_peer_ack_idl_0, &a),
	    cat({el_net(1, be(0x01020304, 4)), el_net(2, be(5, 4)), el_net(3, be(6, 4)),
		el_net(4, be(0x1122334455667788ull, 8))}));
	Bytes img = idr(idr_encode_pfe_msg_peer_ack_idl_0, &a);
	EXPECT_EQ(img, cat({be(0x01020304, 4), be(5, 4), be(6, 4), be(0x1122334455667788ull, 8)}));
	pfe_msg_peer_ack_idl d;
	// The image is 4 + 4 + 4 + 8 = 20 bytes, so 19 is one too few.
	EXPECT_EQ(idr_decode_pfe_msg_peer_ack_idl_0(&d, img.data(), 19, nullptr, nullptr), -1);
	EXPECT_EQ(idr_decode_pfe_msg_peer_ack_idl_0(&d, img.data(), 20, nullptr, nullptr), 20);
	EXPECT_EQ(d.pa_gen, 0x1122334455667788ull);
	pfe_msg_resync_cmd_idl r;
	// A network integer has one fixed width. Three bytes are malformed here, where a flexible
	// integer of the host form would read as zero.
	Bytes three = el_net(2, hex("010203")), four = el_net(2, hex("01020304"));
	EXPECT_EQ(tlv_decode_pfe_msg_resync_cmd_idl_0(&r, nullptr, three.data(), three.size(), nullptr, nullptr), -1);
	EXPECT_EQ(tlv_decode_pfe_msg_resync_cmd_idl_0(&r, nullptr, four.data(), four.size(), nullptr, nullptr), 12);
	EXPECT_EQ(r.rs_seq, 0x01020304u);
}

// ---------------------------------------------------------------- replication and alarms

TEST(IdlSysGolden, AlarmCommandAndBulkLists)
{
	if_msg_ifd_alarm_cmd z{};
	// The parts are 12 for the integer, 16 for seven bytes with padding and 36 for seven integers,
	// together 64.
	EXPECT_EQ(tlv(tlv_encode_if_msg_ifd_alarm_cmd_0, &z).size(), 64u);
	if_msg_ifd_mup_down md{};
	// Three 12-byte elements and one of 16 for the 64-bit time make 52.
	EXPECT_EQ(tlv(tlv_encode_if_msg_ifd_mup_down_0, &md).size(), 52u);
	if_msg_ifd_alarm_cmd a;
	// Five bytes hold one whole integer and a stray byte. The stray is ignored, the other slots
	// stay zero, and the consumed size is 13 rounded up to 16.
	Bytes in = el_net(3, hex("0000000102"));
	ASSERT_EQ(tlv_decode_if_msg_ifd_alarm_cmd_0(&a, nullptr, in.data(), in.size(), nullptr, nullptr), 16);
	EXPECT_EQ(a.al_values[0], 1u);
	EXPECT_EQ(a.al_values[1], 0u);
	// Two items: one array of two, and a two-entry map array.
	if_msg_ifd_mup_down items[2] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
	if_msg_ifd_bulk_mup_down b{{items, 2}};
	Bytes enc = tlv(tlv_encode_if_msg_ifd_bulk_mup_down_0, &b);
	EXPECT_EQ(enc.size(), 2 * (8 + 52u));
	// The image is a 4-byte count followed by two items of 20 bytes each, where the last one-byte
	// member is padded to 4.
	EXPECT_EQ(idr(idr_encode_if_msg_ifd_bulk_mup_down_0, &b).size(), 44u);
	EXPECT_EQ(Bytes(enc.begin(), enc.begin() + 8), hex("00000001 00000034"));
	idl_test_heap heap;
	if_msg_ifd_bulk_mup_down d;
	if_msg_ifd_bulk_mup_down_map m;
	ASSERT_EQ(tlv_decode_if_msg_ifd_bulk_mup_down_0(&d, &m, enc.data(), enc.size(), idl_test_alloc, &heap),
	    (int32_t)enc.size());
	EXPECT_EQ(heap.allocs, 2u);
	EXPECT_EQ(heap.bytes, 2 * sizeof(if_msg_ifd_mup_down) + 2 * sizeof(if_msg_ifd_mup_down_map));
	EXPECT_EQ(d.bmd_items.items[1].md_time, 7u);
	tlv_release_if_msg_ifd_bulk_mup_down_0(&d, &m, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);
	// An empty list leaves no trace in the element form, so the encoding has zero bytes and
	// decoding zero bytes succeeds. The image still carries its count of zero.
	if_msg_ifd_bulk_alarm_cmd e{};
	EXPECT_EQ(tlv(tlv_encode_if_msg_ifd_bulk_alarm_cmd_0, &e), Bytes());
	EXPECT_EQ(idr(idr_encode_if_msg_ifd_bulk_alarm_cmd_0, &e), zeros(4));
	EXPECT_EQ(tlv_decode_if_msg_ifd_bulk_alarm_cmd_0(&e, nullptr, nullptr, 0, nullptr, nullptr), 0);
	EXPECT_EQ(e.bal_items.count, 0u);
}

// An item of a bulk record is a whole run of its own: one that leaves
// bytes over, or a following item that runs past the data, is malformed.
TEST(IdlSysGolden, BulkItemsMustBeWholeRuns)
{
	Bytes item = el_net(1, be(7, 4));
	Bytes hdr_past = cat({be(1, 4), be(12, 4), be(0, 4)});  // declares 12, holds 4
	// The first case is 8 + 12 = 20. The others show that items are stricter than the top level of
	// a message such as the queue statistics, where an element running past the data just ends the
	// decoding.
	struct {
		const char *what;
		Bytes in;
		int32_t want;
	} cases[] = {
	    {"one whole item", el_net(1, item), 20},
	    {"bytes left over in the item", el_net(1, cat({item, zeros(4)})), -1},
	    {"an item element past its value", el_net(1, hdr_past), -1},
	    {"second item past the data", cat({el_net(1, item), be(1, 4), be(40, 4), item}), -1},
	};
	for (const char *type : {"if_msg_ifd_bulk_mup_down", "if_msg_ifd_bulk_alarm_cmd"})
		for (auto &c : cases) {
			SCOPED_TRACE(std::string(type) + ": " + c.what);
			Decoded d = decode_both(type, c.in);
			EXPECT_EQ(d.no_map, c.want);
			EXPECT_EQ(d.with_map, c.want);
		}
}

// A second run of items: ignored with a map, malformed without one. On
// encoding, each item follows its own presence map.
TEST(IdlSysGolden, BulkRepeatedRunsAndPerItemMaps)
{
	Bytes item = el_net(1, be(7, 4));
	// Element 9 belongs to neither record. It separates the two runs, which would otherwise count
	// as one list of two items.
	Bytes in = cat({el_net(1, item), el_net(9, be(0, 4)), el_net(1, item)});
	for (const char *type : {"if_msg_ifd_bulk_mup_down", "if_msg_ifd_bulk_alarm_cmd"}) {
		SCOPED_TRACE(type);
		Decoded d = decode_both(type, in);
		EXPECT_EQ(d.no_map, -1);
		EXPECT_EQ(d.with_map, (int32_t)in.size());
	}
	if_msg_ifd_mup_down items[2] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
	if_msg_ifd_bulk_mup_down b{{items, 2}};
	// Bit 0 stands for element 1, and a null per-item map would mean no filtering. The second item
	// has an all-zero map, so it goes out as a bare 8-byte header with length 0 and still keeps
	// its place in the list.
	if_msg_ifd_mup_down_map per[2] = {};
	per[0].bits0 = 1u << 0;  // only the first item's element 1
	if_msg_ifd_bulk_mup_down_map m{};
	m.bits0 = 1;
	m.bmd_items_items = per;
	EXPECT_EQ(tlv(tlv_encode_if_msg_ifd_bulk_mup_down_0, &b, &m),
	    cat({el_net(1, el_net(1, be(1, 4))), el_net(1, Bytes())}));
}

// ---------------------------------------------------------------- services redundancy

Bytes union_hdr(uint32_t tag, uint32_t blen, uint32_t disc)
{
	// The frame of the tagged union is three little-endian words: form tag, body length,
	// discriminator. That makes 12 bytes before any body.
	Bytes b;
	put(b, tag, 4, false);
	put(b, blen, 4, false);
	put(b, disc, 4, false);
	return b;
}

TEST(IdlSysGolden, WuzDiscriminatorsWithoutMember)
{
	// Neither value selects a member, so only the header travels, with a body length of 0. The
	// discriminator survives the round trip, and no allocator is needed because nothing is
	// allocated.
	for (uint32_t disc : {5u, 0x10000u}) {
		SCOPED_TRACE(disc);
		wuz_ipc_msg u{disc, {nullptr}};
		EXPECT_EQ(tlv(tlv_encode_wuz_ipc_msg_0, &u), union_hdr(0x7011, 0, disc));
		EXPECT_EQ(idr(idr_encode_wuz_ipc_msg_0, &u), union_hdr(0x7022, 0, disc));
		wuz_ipc_msg d;
		Bytes in = union_hdr(0x7011, 0, disc);
		EXPECT_EQ(tlv_decode_wuz_ipc_msg_0(&d, nullptr, in.data(), 12, nullptr, nullptr), 12);
		EXPECT_EQ(d.msg_type, disc);
		EXPECT_EQ(d.body.ref, nullptr);
	}
}

TEST(IdlSysGolden, WuzUnionRules)
{
	idl_test_heap heap;
	wuz_ipc_msg d;
	wuz_ipc_msg_map m;
	// Discriminator 0 does have a member. An empty element run is valid and means that every
	// element is absent, so the decoder still allocates the member, all zero, together with its
	// map.
	Bytes empty0 = union_hdr(0x7011, 0, 0);
	ASSERT_EQ(tlv_decode_wuz_ipc_msg_0(&d, &m, empty0.data(), 12, idl_test_alloc, &heap), 12);
	ASSERT_NE(d.body.ref, nullptr);
	static const wuz_iha_init_msg zero{};
	EXPECT_EQ(std::memcmp(d.body.ref, &zero, sizeof(zero)), 0);
	EXPECT_NE(m.ref, nullptr);
	tlv_release_wuz_ipc_msg_0(&d, &m, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);
	// The same empty body fails in the image form, because a fixed image must be there in full.
	// Release is still called after the failure.
	Bytes idr0 = union_hdr(0x7022, 0, 0);
	EXPECT_EQ(idr_decode_wuz_ipc_msg_0(&d, idr0.data(), 12, idl_test_alloc, &heap), -1);
	idr_release_wuz_ipc_msg_0(&d, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);
	// A wrong form tag has an error code of its own, -3, apart from the -1 for malformed content.
	Bytes bad = union_hdr(0x5011, 0, 0);
	EXPECT_EQ(tlv_decode_wuz_ipc_msg_0(&d, nullptr, bad.data(), 12, idl_test_alloc, &heap), -3);
	// Fewer than the 12 header bytes reads as nothing: the result is 0 and the discriminator is
	// set to the none value, so a caller does not see a stale type.
	EXPECT_EQ(tlv_decode_wuz_ipc_msg_0(&d, nullptr, empty0.data(), 11, idl_test_alloc, &heap), 0);
	EXPECT_EQ(d.msg_type, IDL_DISC_NONE);
	// A body length past the data reads as nothing, whatever its size.
	Bytes huge = union_hdr(0x7011, 0xfffffff8u, 0);
	EXPECT_EQ(tlv_decode_wuz_ipc_msg_0(&d, nullptr, huge.data(), 12, idl_test_alloc, &heap), 0);
	// A member that leaves part of the body unread: 12 plus the body.
	Bytes tail = cat({union_hdr(0x7011, 16, 0x20003), el_host(2, hex("05000000")), zeros(4)});
	ASSERT_EQ(tlv_decode_wuz_ipc_msg_0(&d, nullptr, tail.data(), tail.size(), idl_test_alloc, &heap), 28);
	EXPECT_EQ(((wuz_psrm_ts_msg *)d.body.ref)->ts_time, 5u);
	tlv_release_wuz_ipc_msg_0(&d, nullptr, idl_test_free, &heap);
	// The member's own error comes back as it is.
	Bytes short_ts = cat({union_hdr(0x7011, 12, 0x20003), el_host(2, hex("05"))});
	EXPECT_EQ(tlv_decode_wuz_ipc_msg_0(&d, nullptr, short_ts.data(), short_ts.size(), idl_test_alloc, &heap), -1);
	tlv_release_wuz_ipc_msg_0(&d, nullptr, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);
}

TEST(IdlSysGolden, WuzHeaderLeadingWordAndEmptyTrailer)
{
	wuz_ipc_hdr h{0xdeadbeef, 1, 2, 3, 4, {5}, 8, 7};
	Bytes enc = tlv(tlv_encode_wuz_ipc_hdr_0, &h);
	// The first word travels in neither form; element 8 precedes 7.
	EXPECT_EQ(enc, cat({el_host(1, hex("01000000")), el_host(2, hex("02")), el_host(3, hex("03")),
			   el_host(4, hex("04")), el_host(5, hex("05")), el_host(8, hex("08000000")),
			   el_host(7, hex("07000000"))}));
	EXPECT_EQ(idr(idr_encode_wuz_ipc_hdr_0, &h), hex("01000000 02030405 08000000 07000000"));
	wuz_ipc_hdr d;
	// Element 6 is passed over on input: its four ff bytes are consumed but do not end up in
	// wh_local, which reads as zero.
	Bytes in = cat({el_host(6, hex("ffffffff")), enc});
	ASSERT_EQ(tlv_decode_wuz_ipc_hdr_0(&d, nullptr, in.data(), in.size(), nullptr, nullptr), (int32_t)in.size());
	EXPECT_EQ(d.wh_local, 0u);
	EXPECT_EQ(d.wh_seq, 8u);
	wuz_prl_rep_msg r{};
	Bytes rep = tlv(tlv_encode_wuz_prl_rep_msg_0, &r);
	EXPECT_EQ(Bytes(rep.end() - 8, rep.end()), el_host(10, {}));
	EXPECT_EQ(idr(idr_encode_wuz_prl_rep_msg_0, &r).size(), 64u);
	// Element 10 takes any length and only sets its bit.
	wuz_prl_rep_msg_map m;
	Bytes ten = el_host(10, hex("0102030405"));
	ASSERT_EQ(tlv_decode_wuz_prl_rep_msg_0(&r, &m, ten.data(), ten.size(), nullptr, nullptr), 16);
	EXPECT_EQ(m.bits3, 1u << 5);
}

// ---------------------------------------------------------------- session control

TEST(IdlSysGolden, SessionRecordsInTheCompactForm)
{
	quob_session_info z{};
	EXPECT_EQ(tlv(tlv_encode_quob_session_info_0, &z),
	    cat({el16(1, zeros(4)), el16(2, zeros(4)), el16(3, zeros(4)), el16(4, zeros(6)), el16(5, zeros(2))}));
	EXPECT_EQ(tlv(tlv_encode_quob_session_info_0, &z).size(), 44u);
	quob_node_info n{};
	// The name fills all 52 bytes with no terminator. The encoder sends the full array instead of
	// stopping at a zero byte.
	std::memset(n.qn_name, 'n', sizeof(n.qn_name));
	n.qn_id = 0x01020304;
	n.qn_flags = 0xa0b0c0d0;
	Bytes full = tlv(tlv_encode_quob_node_info_0, &n);
	EXPECT_EQ(full, cat({el16(1, Bytes(52, 'n')), el16(2, hex("01020304")), el16(3, hex("a0b0c0d0"))}));
	EXPECT_EQ(full.size(), 72u);
	quob_session_info d;
	// Integers must have their full width, but byte arrays take any length: a short value leaves
	// the rest zero, and a long one is cut to the array. Three bytes take 4 + 3, padded to 8, and
	// eight take 12.
	struct {
		Bytes in;
		int32_t want;
		const char *mac;
	} cases[] = {
	    {el16(1, hex("0102")), -1, nullptr},
	    {el16(4, hex("aabbcc")), 8, "aabbcc000000"},
	    {el16(4, hex("a1a2a3a4a5a6a7a8")), 12, "a1a2a3a4a5a6"},
	};
	for (auto &c : cases) {
		EXPECT_EQ(tlv_decode_quob_session_info_0(&d, nullptr, c.in.data(), c.in.size(), nullptr, nullptr), c.want);
		if (c.mac) {
			EXPECT_EQ(Bytes(d.qs_mac, d.qs_mac + 6), hex(c.mac));
		}
	}
	Bytes one = el16(5, hex("99"));
	ASSERT_EQ(tlv_decode_quob_session_info_0(&d, nullptr, one.data(), one.size(), nullptr, nullptr), 8);
	EXPECT_EQ(d.qs_spare[0], 0x99);
	EXPECT_EQ(d.qs_spare[1], 0);
}

// Every fixed-width member of the small peer records, typed from their
// description: an integer one byte short is malformed, a longer value
// gives its first bytes, an array keeps what fits, and a repeated element
// keeps the first value with a map and the last one without.
TEST(IdlSysGolden, PeerRecordMembersDecodeAtTheirWidth)
{
	enum Kind { INT, BYTES, INTS };
	struct Member {
		const char *type;
		bool compact;
		uint32_t elem;
		Kind kind;
		uint32_t n;  // integer width, or items of the array
	};
	const Member members[] = {
	    {"re_msg_replication_info", false, 1, INT, 4},
	    {"re_msg_slave_ack", false, 1, INT, 4},
	    {"re_msg_slave_ack", false, 2, INT, 4},
	    {"re_msg_slave_ack", false, 3, INT, 4},
	    {"re_msg_slave_ack", false, 4, INT, 8},
	    {"if_msg_ifd_mup_down", false, 1, INT, 4},
	    {"if_msg_ifd_mup_down", false, 2, INT, 4},
	    {"if_msg_ifd_mup_down", false, 3, INT, 8},
	    {"if_msg_ifd_mup_down", false, 4, INT, 1},
	    {"if_msg_ifd_alarm_cmd", false, 1, INT, 4},
	    {"if_msg_ifd_alarm_cmd", false, 2, BYTES, 7},
	    {"if_msg_ifd_alarm_cmd", false, 3, INTS, 7},
	    {"quob_session_info", true, 1, INT, 4},
	    {"quob_session_info", true, 2, INT, 4},
	    {"quob_session_info", true, 3, INT, 4},
	    {"quob_session_info", true, 4, BYTES, 6},
	    {"quob_session_info", true, 5, BYTES, 2},
	    {"quob_ifl_info", true, 1, INT, 4},
	    {"quob_ifl_info", true, 2, INT, 4},
	    {"quob_session_statistics", true, 1, INT, 8},
	    {"quob_node_info", true, 1, BYTES, 52},
	    {"quob_node_info", true, 2, INT, 4},
	    {"quob_node_info", true, 3, INT, 4},
	};
	for (const Member &m : members) {
		SCOPED_TRACE(std::string(m.type) + " element " + std::to_string(m.elem));
		const idl_test_type *t = idl_test_find(m.type);
		ASSERT_NE(t, nullptr);
		// The lambda below passes a plain uint32_t as the presence map, which works only for types
		// whose map is exactly four bytes.
		ASSERT_EQ(t->map_size, 4u);
		auto el = [&](const Bytes &v) { return m.compact ? el16(m.elem, v) : el_net(m.elem, v); };
		// Decodes into a record of exactly its size (the address sanitizer
		// sees a member written past it), then encodes this member alone.
		auto through = [&](const Bytes &in, bool with_map, int32_t *r) {
			std::vector<uint8_t> obj(t->size);
			// Bit n - 1 stands for element n, so this mask makes the encoder send just the member
			// under test. The decoder's map is separate and starts empty.
			uint32_t map = 0, only = 1u << (m.elem - 1);
			*r = t->tlv_decode(obj.data(), with_map ? &map : nullptr, in.data(), in.size(), nullptr,
			    nullptr);
			Bytes out(t->tlv_encode(obj.data(), &only, nullptr, 0));
			t->tlv_encode(obj.data(), &only, out.data(), out.size());
			return out;
		};
		// The width in bytes; only integer arrays need the factor of 4, as n counts their items.
		uint32_t w = m.kind == INTS ? 4 * m.n : m.n;
		Bytes first, second;
		// The two patterns differ at each position and contain no zero, even at the largest width
		// of 52. Zero filling and a mix of both values therefore show up in the comparison.
		for (uint32_t i = 0; i < w; i++) {
			first.push_back(uint8_t(0x11 + i));
			second.push_back(uint8_t(0xa1 + i));
		}
		int32_t r;
		if (m.kind == INT) {
			// For a one-byte integer this is an empty value, which must fail just the same.
			Bytes in = el(Bytes(first.begin(), first.end() - 1));
			for (bool with_map : {false, true}) {
				through(in, with_map, &r);
				EXPECT_EQ(r, -1) << "one byte short, map " << with_map;
			}
		} else {
			// Less than the whole member: what came (whole items of an
			// integer array), the rest zero.
			uint32_t part = m.kind == INTS ? 4 : m.n > 3 ? 3 : 1;
			Bytes in = el(Bytes(first.begin(), first.begin() + part + (m.kind == INTS)));
			Bytes want = first;
			std::fill(want.begin() + part, want.end(), 0);
			// The value is compared after encoding again rather than in the record. Since decoder
			// and encoder use the same byte order, the bytes must come back as they were sent.
			EXPECT_EQ(through(in, false, &r), el(want));
			EXPECT_EQ(r, (int32_t)in.size());
		}
		Bytes longer = el(cat({first, hex("5a5b5c5d5e")}));
		EXPECT_EQ(through(longer, false, &r), el(first)) << "longer value";
		EXPECT_EQ(r, (int32_t)longer.size());
		// With a map, the decoder can tell that the element was already seen and skips the second
		// one. Without a map it has no such record, so the later value overwrites the earlier.
		Bytes twice = cat({el(first), el(second)});
		EXPECT_EQ(through(twice, true, &r), el(first)) << "repeated, with a map";
		EXPECT_EQ(r, (int32_t)twice.size());
		EXPECT_EQ(through(twice, false, &r), el(second)) << "repeated, no map";
		EXPECT_EQ(r, (int32_t)twice.size());
	}
}

// ---------------------------------------------------------------- filter blob

TEST(IdlSysGolden, EmptyBlobIsSixEmptyElements)
{
	// All lists are sent even when empty, as a 4-byte header with length 0, and their element
	// numbers are the odd ones from 1 to 11. The host-form lists above send nothing when empty.
	dfw_iff_apply_info_blob b{};
	EXPECT_EQ(tlv(tlv_encode_dfw_iff_apply_info_blob_0, &b),
	    hex("00010000 00030000 00050000 00070000 00090000 000b0000"));
}

TEST(IdlSysGolden, BlobDecoding)
{
	idl_test_heap heap;
	dfw_iff_apply_info_blob b;
	// Six bytes hold one 4-byte index and two bytes that are ignored, so only 4 bytes are
	// allocated. The consumed size is 4 + 6, padded to 12.
	Bytes six = el16(1, hex("000000070102"));
	ASSERT_EQ(tlv_decode_dfw_iff_apply_info_blob_0(&b, nullptr, six.data(), six.size(), idl_test_alloc, &heap),
	    12);
	ASSERT_EQ(b.ab_input.count, 1u);
	EXPECT_EQ(b.ab_input.items[0], 7u);
	EXPECT_EQ(heap.bytes, 4u);
	tlv_release_dfw_iff_apply_info_blob_0(&b, nullptr, idl_test_free, &heap);
	// Element 2 is not one of the lists and is passed over. The allocation count stays at the 1
	// left by the decode above.
	Bytes none = cat({el16(5, {}), el16(2, hex("ffff"))});
	ASSERT_EQ(tlv_decode_dfw_iff_apply_info_blob_0(&b, nullptr, none.data(), none.size(), idl_test_alloc, &heap),
	    12);
	EXPECT_EQ(b.ab_list5.len, 0u);
	EXPECT_EQ(heap.allocs, 1u);
	// Each list is a single element holding all its indexes. Even two adjacent elements 1 are thus
	// a repetition rather than one longer list.
	Decoded r = decode_both("dfw_iff_apply_info_blob", cat({el16(1, hex("00000001")), el16(1, hex("00000002"))}));
	EXPECT_EQ(r.no_map, -1);
	EXPECT_EQ(r.with_map, 16);
	EXPECT_EQ(heap.outstanding(), 0u);
}

// A list of 16384 filter indexes is 65536 bytes, one more than the 16-bit
// length can say: only the whole items that fit go out, never a wrapped
// length.
TEST(IdlSysGolden, BlobListLongerThanTheLengthField)
{
	std::vector<uint32_t> ids(16384);
	for (uint32_t i = 0; i < ids.size(); i++)
		ids[i] = i + 1;
	dfw_iff_apply_info_blob b{};
	b.ab_input = {ids.data(), uint32_t(ids.size())};
	// A short list in the last element shows that the encoding stays aligned after the cut: a
	// wrong length for element 1 would make the decoder misread everything that follows.
	uint8_t spare[2] = {0xee, 0xff};
	b.ab_list11 = {spare, 2};
	Bytes enc = tlv(tlv_encode_dfw_iff_apply_info_blob_0, &b);
	// Element 1 takes 4 + 16383 x 4, five more headers take 20, and the two spare bytes are padded
	// to 4.
	ASSERT_EQ(enc.size(), 4 + 65532 + 5 * 4 + 4u);
	// 0xfffc is 65532, the largest multiple of 4 that the length field can hold.
	EXPECT_EQ(Bytes(enc.begin(), enc.begin() + 8), hex("0001fffc 00000001"));
	idl_test_heap heap;
	dfw_iff_apply_info_blob d;
	ASSERT_EQ(tlv_decode_dfw_iff_apply_info_blob_0(&d, nullptr, enc.data(), enc.size(), idl_test_alloc, &heap),
	    (int32_t)enc.size());
	ASSERT_EQ(d.ab_input.count, 16383u);
	EXPECT_EQ(d.ab_input.items[16382], 16383u);
	ASSERT_EQ(d.ab_list11.len, 2u);
	EXPECT_EQ(d.ab_list11.data[1], 0xff);
	tlv_release_dfw_iff_apply_info_blob_0(&d, nullptr, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);
	// 16383 items still fit whole.
	b.ab_input.count = 16383;
	// A list of 16383 gives the same bytes as the cut list of 16384, so the limit removes exactly
	// one item.
	EXPECT_EQ(tlv(tlv_encode_dfw_iff_apply_info_blob_0, &b), enc);
}

// A nested key whose run outgrows the 16-bit length is left out rather
// than sent with a wrapped length; one that fits goes whole.
TEST(IdlSysGolden, CompactNestedRunLongerThanTheLengthField)
{
	// Two lengths on either side of the limit. With 65520 the key's run is 8 + 65524 = 65532 and
	// fits. With 65530 it is 8 + 65536 = 65544, above 65535, although the name by itself would
	// fit.
	for (uint16_t n : {65520, 65530}) {
		SCOPED_TRACE(n);
		std::vector<uint8_t> name(n, 0x6b);
		_dfw_psa p{};
		p.ps_key.k_kind = 1;
		p.ps_key.k_name = {name.data(), n};
		p.ps_kind = 4;
		Bytes enc = tlv(tlv_encode__dfw_psa_0, &p);
		uint32_t run = 8 + ((4 + n + 3) & ~3u);
		bool fits = run <= 0xffff;
		// When the key does not fit, its header is missing too, which leaves 4 + 24 = 28 bytes.
		// The members after it are sent either way.
		EXPECT_EQ(enc.size(), (fits ? 4 + run : 0) + 4 + 3 * 8u);
		idl_test_heap heap;
		_dfw_psa d;
		ASSERT_EQ(tlv_decode__dfw_psa_0(&d, nullptr, enc.data(), enc.size(), idl_test_alloc, &heap),
		    (int32_t)enc.size());
		// A key that was left out decodes as an empty name, while ps_kind after it is still read.
		EXPECT_EQ(d.ps_key.k_name.len, fits ? n : 0);
		EXPECT_EQ(d.ps_kind, 4);
		tlv_release__dfw_psa_0(&d, nullptr, idl_test_free, &heap);
		EXPECT_EQ(heap.outstanding(), 0u);
	}
}

// ---------------------------------------------------------------- filter state

TEST(IdlSysGolden, ZeroFilterHeadIs156Bytes)
{
	_dfw_filter_head z{};
	z.fh_local = 0x12345678;  // carried by neither form
	Bytes enc = tlv(tlv_encode__dfw_filter_head_0, &z);
	ASSERT_EQ(enc.size(), 156u);
	// The nested key takes 12 bytes, the twelve one-byte members 8 each, and the last six elements
	// 48, together 156. Elements 18 to 20 go out before 7, so this list must follow the sending
	// order and not the numbers.
	Bytes want = el16(2, el16(1, zeros(4)));
	for (int e : {3, 4, 5, 6, 18, 19, 20, 7, 8, 9, 10, 11})
		want = cat({want, el16(e, zeros(1))});
	want = cat({want, el16(13, {}), el16(15, {}), el16(16, zeros(16)), el16(17, {}), el16(21, zeros(4)),
	    el16(22, zeros(4))});
	EXPECT_EQ(enc, want);
	_dfw_filter_head d;
	// A value other than zero is planted so that the zero below can only come from the decoder
	// clearing a member that does not travel.
	d.fh_local = 1;
	ASSERT_EQ(tlv_decode__dfw_filter_head_0(&d, nullptr, enc.data(), enc.size(), nullptr, nullptr), 156);
	EXPECT_EQ(d.fh_local, 0u);
}

TEST(IdlSysGolden, FilterStateDecoding)
{
	_dfw_filter_state s;
	Bytes empty3 = el16(3, {});
	EXPECT_EQ(tlv_decode__dfw_filter_state_0(&s, nullptr, empty3.data(), empty3.size(), nullptr, nullptr), -1);
	idl_test_heap heap;
	_dfw_tricolor_key_idl k;
	// The name is allocated at its exact length, with no byte added for a terminator.
	Bytes sixteen = el16(2, Bytes(16, 0x5a));
	ASSERT_EQ(tlv_decode__dfw_tricolor_key_idl_0(&k, nullptr, sixteen.data(), sixteen.size(), idl_test_alloc,
		      &heap),
	    20);
	EXPECT_EQ(k.k_name.len, 16u);
	EXPECT_EQ(heap.bytes, 16u);
	tlv_release__dfw_tricolor_key_idl_0(&k, nullptr, idl_test_free, &heap);
	EXPECT_EQ(heap.outstanding(), 0u);
	_dfw_policer p;
	// Elements 1 and 2 are consumed, 8 bytes each, but not stored, so both po_local slots stay
	// zero. Only element 5 has an effect.
	Bytes skipped = cat({el16(1, hex("01")), el16(2, hex("02")), el16(5, be(0x0a0b0c0d, 4))});
	ASSERT_EQ(tlv_decode__dfw_policer_0(&p, nullptr, skipped.data(), skipped.size(), nullptr, nullptr), 24);
	EXPECT_EQ(p.po_flags, 0x0a0b0c0du);
	EXPECT_EQ(p.po_local[0] | p.po_local[1], 0u);
	_dfw_global_msg g{1, 2, 3};
	EXPECT_EQ(tlv(tlv_encode__dfw_global_msg_0, &g), cat({el16(1, hex("01")), el16(2, hex("02")), el16(3, hex("03"))}));
	// A nested key: one element around the key's own run.
	_dfw_policer_key_idl pk{9, {nullptr, 0}};
	EXPECT_EQ(tlv(tlv_encode__dfw_policer_key_idl_0, &pk), cat({el16(1, hex("09")), el16(2, {})}));
}

// ---------------------------------------------------------------- commits

TEST(IdlSysGolden, CommitMessageImageAndHole)
{
	static rts_commit_msg m{};
	m.cm_val9 = 0x99999999;
	m.cm_rcv.rcv_gen = 0x0102030405060708ull;
	m.cm_flags = 0x08;
	m.cm_val15 = 0x1515;
	Bytes img = idr(idr_encode_rts_commit_msg_0, &m);
	// The image is 12 bytes shorter than the 2336-byte record because alignment gaps are not
	// carried over.
	ASSERT_EQ(img.size(), 2324u);
	// The peer record's image follows element 9 directly (record offset 72).
	EXPECT_EQ(Bytes(img.begin() + 60, img.begin() + 72), hex("99999999 08070605 04030201"));
	EXPECT_EQ(Bytes(img.begin() + 2308, img.begin() + 2312), hex("08000000"));
	EXPECT_EQ(Bytes(img.begin() + 2320, img.begin() + 2324), hex("15150000"));
	Bytes enc = tlv(tlv_encode_rts_commit_msg_0, &m);
	static rts_commit_msg d;
	// Filled with a pattern so that the memcmp below covers the gaps as well: a padding byte the
	// decoder did not clear would still read a5.
	std::memset(&d, 0xa5, sizeof(d));
	ASSERT_EQ(tlv_decode_rts_commit_msg_0(&d, nullptr, enc.data(), enc.size(), nullptr, nullptr),
	    (int32_t)enc.size());
	EXPECT_EQ(std::memcmp(&d, &m, sizeof(m)), 0);  // padding 68-71, 2317-2319, 2330-2335 too
	Bytes empty12 = el_host(12, {});
	EXPECT_EQ(tlv_decode_rts_commit_msg_0(&d, nullptr, empty12.data(), 8, nullptr, nullptr), -1);
	std::memset(&d, 0xa5, sizeof(d));
	ASSERT_EQ(idr_decode_rts_commit_msg_0(&d, img.data(), img.size(), nullptr, nullptr), 2324);
	EXPECT_EQ(std::memcmp(&d, &m, sizeof(m)), 0);
}

TEST(IdlSysGolden, RelayConnections)
{
	// The first list is empty. It is absent from the element form, but the image keeps its count
	// as the leading zero word.
	rts_commit_relay_conn_tlv e{{nullptr, 0}, 2, 3};
	EXPECT_EQ(tlv(tlv_encode_rts_commit_relay_conn_tlv_0, &e), cat({el_host(2, hex("02000000")), el_host(3, hex("03000000"))}));
	EXPECT_EQ(idr(idr_encode_rts_commit_relay_conn_tlv_0, &e), hex("00000000 02000000 03000000"));
	relay_member_info members[2] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
	relay_conn_info c{9, {members, 2}};
	Bytes enc = tlv(tlv_encode_relay_conn_info_0, &c);
	// Each member's run is 48 bytes.
	ASSERT_EQ(enc.size(), 12 + 2 * (8 + 48u));
	EXPECT_EQ(Bytes(enc.begin() + 12, enc.begin() + 20), hex("02000000 30000000"));
}

TEST(IdlSysGolden, CommitDeleteNotice)
{
	EXPECT_EQ(rts_commit_proposalmlen(), 2336u);
	for (uint8_t flag : {0, 1}) {
		static rts_commit_msg m;
		// Old contents are set to a pattern, so a field that the fill function leaves alone is
		// caught by the full comparison below.
		std::memset(&m, 0xa5, sizeof(m));
		rts_commit_proposaldelfill(&m, 0x11, 0x22, 0x33, flag);
		EXPECT_EQ(m.cm_hdr.rtm_version, 99);
		EXPECT_EQ(m.cm_hdr.rtm_type, 49);
		EXPECT_EQ(m.cm_hdr.rtm_op, 3);
		EXPECT_EQ(m.cm_hdr.rtm_flags, 0);
		EXPECT_EQ(m.cm_hdr.rtm_msglen, 2336u);
		EXPECT_EQ(m.cm_hdr.rtm_hdrlen, 2336u);
		EXPECT_EQ(m.cm_hdr.rtm_seq | m.cm_hdr.rtm_sender, 0u);
		EXPECT_EQ(m.cm_id1, 0x11u);
		EXPECT_EQ(m.cm_id2, 0x22u);
		EXPECT_EQ(m.cm_seq, 0x33u);
		// The sense is inverted: a flag of 0 sets bit 0x08, and 1 leaves the flags empty.
		EXPECT_EQ(m.cm_flags, flag == 0 ? 0x08 : 0);
		// Everything else is cleared.
		rts_commit_msg want{};
		// The header and flags were checked field by field above, so copying them here leaves the
		// comparison to find stray bytes in the rest of the record.
		want.cm_hdr = m.cm_hdr;
		want.cm_id1 = 0x11;
		want.cm_id2 = 0x22;
		want.cm_seq = 0x33;
		want.cm_flags = m.cm_flags;
		EXPECT_EQ(std::memcmp(&m, &want, sizeof(m)), 0);
		// It travels in the envelope as message type 49.
		rts_msg env{49, {&m}};
		Bytes enc = tlv(tlv_encode_rts_msg_0, &env);
		idl_test_heap heap;
		rts_msg d;
		ASSERT_EQ(tlv_decode_rts_msg_0(&d, nullptr, enc.data(), enc.size(), idl_test_alloc, &heap),
		    (int32_t)enc.size());
		// The body is compared over its full in-memory size, so the decoder must rebuild the
		// notice with clean gaps too. The comparison has to come before the release, which frees
		// the body.
		EXPECT_EQ(std::memcmp(d.body.ref, &m, sizeof(m)), 0);
		tlv_release_rts_msg_0(&d, nullptr, idl_test_free, &heap);
		EXPECT_EQ(heap.outstanding(), 0u);
	}
}

} // namespace
