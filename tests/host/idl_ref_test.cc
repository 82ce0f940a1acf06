// The generated codecs against the reference codec (idl_ref.cc), for every
// type: on random objects with and without presence maps, on damaged
// encodings of them, and with each allocation failing in turn, both must
// give the same results, consume the same bytes, allocate the same pieces
// and build equal objects whose encodings are byte-identical.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "idl/idl_gen_test.h"
#include "idl_ref.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Record or map storage, 8-aligned and cleared.
struct Mem {
	std::vector<uint64_t> w;
	explicit Mem(uint32_t size, uint8_t fill = 0) : w(size / 8 + 1)
	{
		std::memset(w.data(), fill, w.size() * 8);
	}
	void *p() { return w.data(); }
};

uint32_t rng_next(void *r) { return static_cast<idl_test_rng *>(r)->next(); }

struct Pair {
	const idl_test_type *gen;
	const idl_ref_type *ref;
};

std::vector<Pair> every_type()
{
	std::vector<Pair> v;
	for (uint32_t i = 0; i < idl_ref_ntypes; i++) {
		const idl_test_type *g = idl_test_find(idl_ref_types[i].name);
		if (g)  // hand-written types have no generated test support
			v.push_back({g, &idl_ref_types[i]});
	}
	return v;
}

// The generated encoder's whole encoding; with short buffers (each one
// exactly sized) it must return the same size and write nothing but
// bytes of that encoding.
Bytes gen_encode(const idl_test_type *t, const void *obj, const void *map, bool tlv, const Bytes &want)
{
	auto enc = [&](uint8_t *b, uint32_t l) {
		return tlv ? t->tlv_encode(obj, map, b, l) : t->idr_encode(obj, b, l);
	};
	uint32_t n = enc(nullptr, 0);
	Bytes out(n);
	EXPECT_EQ(enc(out.data(), n), n);
	for (uint32_t cut : {n / 2, n > 0 ? n - 1 : 0, n / 3 + 5}) {
		if (cut >= n)
			continue;
		Bytes part(cut, 0xee);
		EXPECT_EQ(enc(part.data(), cut), n) << "buffer of " << cut;
		for (uint32_t i = 0; i < cut && i < want.size(); i++)
			if (part[i] != 0xee && part[i] != want[i]) {
				ADD_FAILURE() << "buffer of " << cut << ": byte " << i << " is " << int(part[i])
					      << ", the encoding has " << int(want[i]);
				break;
			}
	}
	return out;
}

// Encodes with both; they must agree byte for byte.
Bytes same_encoding(const Pair &p, const void *obj, const void *map, bool tlv)
{
	Bytes want = tlv ? idl_ref_tlv_encode(p.ref, obj, map) : idl_ref_idr_encode(p.ref, obj);
	Bytes got = gen_encode(p.gen, obj, map, tlv, want);
	EXPECT_EQ(got, want);
	return want;
}

std::string hex(const Bytes &b)
{
	std::string s;
	char x[4];
	for (size_t i = 0; i < b.size(); i++) {
		static const char digits[] = "0123456789abcdef";
		x[0] = digits[b[i] >> 4];
		x[1] = digits[b[i] & 15];
		x[2] = i % 4 == 3 ? ' ' : 0;
		x[3] = 0;
		s += x;
	}
	return s;
}

// One decoder's run over an input: the object, its map and its heap.
struct Run {
	Mem obj, map;
	idl_test_heap heap;
	int32_t r = 0;
	Run(const Pair &p) : obj(p.gen->size, 0xa5), map(p.gen->map_size, 0x5a) {}
};

// Decodes the input with both; the same result, the same pieces
// allocated, and on success equal objects and maps with equal encodings.
// Both must give back everything they took. fail_at makes one allocation
// fail. Returns the reference's result.
int32_t same_decode(const Pair &p, const Bytes &in, bool tlv, bool with_map, int32_t fail_at = -1)
{
	Run g(p), r(p);
	g.heap.fail_at = r.heap.fail_at = fail_at;
	void *gm = with_map ? g.map.p() : nullptr, *rm = with_map ? r.map.p() : nullptr;
	if (tlv) {
		g.r = p.gen->tlv_decode(g.obj.p(), gm, in.data(), in.size(), idl_test_alloc, &g.heap);
		r.r = idl_ref_tlv_decode(p.ref, r.obj.p(), rm, in.data(), in.size(), idl_test_alloc, &r.heap);
	} else {
		g.r = p.gen->idr_decode(g.obj.p(), in.data(), in.size(), idl_test_alloc, &g.heap);
		r.r = idl_ref_idr_decode(p.ref, r.obj.p(), in.data(), in.size(), idl_test_alloc, &r.heap);
	}
	const std::string what = std::string(tlv ? "TLV" : "IDR") + (with_map ? " with map" : "") + ", input " + hex(in);
	EXPECT_EQ(g.r, r.r) << what;
	EXPECT_EQ(g.heap.allocs, r.heap.allocs) << what;
	EXPECT_EQ(g.heap.bytes, r.heap.bytes);
	if (g.r >= 0 && g.r == r.r) {
		EXPECT_TRUE(p.gen->equal(g.obj.p(), r.obj.p()));
		if (with_map) {
			EXPECT_TRUE(idl_ref_map_equal(p.ref, r.obj.p(), gm, rm));
		}
		same_encoding(p, r.obj.p(), rm, tlv);
	}
	if (tlv) {
		p.gen->tlv_release(g.obj.p(), gm, idl_test_free, &g.heap);
		idl_ref_tlv_release(p.ref, r.obj.p(), rm, idl_test_free, &r.heap);
	} else {
		p.gen->idr_release(g.obj.p(), idl_test_free, &g.heap);
		idl_ref_idr_release(p.ref, r.obj.p(), idl_test_free, &r.heap);
	}
	EXPECT_EQ(g.heap.outstanding(), 0u) << "generated release";
	EXPECT_EQ(r.heap.outstanding(), 0u) << "reference release";
	EXPECT_EQ(g.heap.bad + r.heap.bad, 0u);
	return r.r;
}

// Damage of the kinds that reach the decoders' rules: cuts, flipped bits,
// words replaced by lengths and counts that lie, whole words added or
// taken out.
Bytes mutate(const Bytes &in, idl_test_rng &rng)
{
	Bytes b = in;
	static const uint32_t words[] = {0, 1, 2, 3, 4, 8, 11, 12, 0x7fffffff, 0xfffffff4, 0xffffffff};
	switch (rng.next() % 6) {
	case 0:
		b.resize(b.empty() ? 0 : rng.next() % b.size());
		break;
	case 1:
		if (!b.empty())
			b[rng.next() % b.size()] ^= uint8_t(1u << (rng.next() % 8));
		break;
	case 2:
	case 3:
		if (b.size() >= 4) {
			uint32_t w = words[rng.next() % (sizeof(words) / sizeof(words[0]))];
			if (rng.next() % 3 == 0)
				w = uint32_t(b.size()) + rng.next() % 9 - 4;
			std::memcpy(&b[(rng.next() % (b.size() / 4)) * 4], &w, 4);
		}
		break;
	case 4:
		if (b.size() >= 8) {
			size_t at = (rng.next() % (b.size() / 4)) * 4;
			Bytes copy(b.begin() + at, b.begin() + std::min(b.size(), at + 8 * (1 + rng.next() % 3)));
			b.insert(b.begin() + at, copy.begin(), copy.end());
		}
		break;
	default:
		if (b.size() >= 4) {
			size_t at = (rng.next() % (b.size() / 4)) * 4;
			b.erase(b.begin() + at, b.begin() + at + 4);
		}
		break;
	}
	return b;
}

constexpr uint32_t kSeeds = 6;
constexpr uint32_t kMutations = 12;

class AgainstReference : public ::testing::TestWithParam<Pair> {};

TEST_P(AgainstReference, RandomObjectsEncodeAndDecodeAlike)
{
	const Pair p = GetParam();
	for (uint32_t seed = 1; seed <= kSeeds; seed++) {
		SCOPED_TRACE(seed);
		Mem obj(p.gen->size);
		idl_test_rng rng{seed * 2246822519u + 7};
		p.gen->fill(obj.p(), &rng, 0);
		Bytes tlv = same_encoding(p, obj.p(), nullptr, true);
		for (bool with_map : {false, true}) {
			SCOPED_TRACE(with_map);
			EXPECT_EQ(same_decode(p, tlv, true, with_map), int32_t(tlv.size()));
		}
		if (p.gen->idr_encode) {  // the compact form has no IDR codec
			Bytes idr = same_encoding(p, obj.p(), nullptr, false);
			EXPECT_EQ(same_decode(p, idr, false, false), int32_t(idr.size()));
		}

		// A map with some fields left out, from a decode of the object.
		idl_test_heap heap;
		Mem dec(p.gen->size), map(p.gen->map_size);
		ASSERT_EQ(p.gen->tlv_decode(dec.p(), map.p(), tlv.data(), tlv.size(), idl_test_alloc, &heap),
		    int32_t(tlv.size()));
		idl_ref_map_thin(p.ref, dec.p(), map.p(), rng_next, &rng);
		Bytes thin = same_encoding(p, dec.p(), map.p(), true);
		for (bool with_map : {false, true})
			EXPECT_EQ(same_decode(p, thin, true, with_map), int32_t(thin.size()));
		p.gen->tlv_release(dec.p(), map.p(), idl_test_free, &heap);
		p.gen->drop(obj.p());
	}
}

TEST_P(AgainstReference, DamagedInputDecodesAlike)
{
	const Pair p = GetParam();
	for (uint32_t seed = 1; seed <= kSeeds; seed++) {
		SCOPED_TRACE(seed);
		Mem obj(p.gen->size);
		idl_test_rng rng{seed * 3266489917u + 3};
		p.gen->fill(obj.p(), &rng, 0);
		Bytes tlv = idl_ref_tlv_encode(p.ref, obj.p(), nullptr);
		Bytes idr = p.gen->idr_encode ? idl_ref_idr_encode(p.ref, obj.p()) : Bytes();
		p.gen->drop(obj.p());
		for (uint32_t m = 0; m < kMutations; m++) {
			SCOPED_TRACE(m);
			Bytes bt = mutate(tlv, rng), bi = mutate(idr, rng);
			same_decode(p, bt, true, false);
			same_decode(p, bt, true, true);
			if (p.gen->idr_encode)
				same_decode(p, bi, false, false);
		}
	}
}

TEST_P(AgainstReference, EachFailedAllocationFailsAlike)
{
	const Pair p = GetParam();
	for (uint32_t seed = 1; seed <= 3; seed++) {
		SCOPED_TRACE(seed);
		Mem obj(p.gen->size);
		idl_test_rng rng{seed * 668265263u + 5};
		p.gen->fill(obj.p(), &rng, 0);
		Bytes tlv = idl_ref_tlv_encode(p.ref, obj.p(), nullptr);
		Bytes idr = p.gen->idr_encode ? idl_ref_idr_encode(p.ref, obj.p()) : Bytes();
		idl_test_parts parts{0, 0};
		p.gen->parts(obj.p(), true, &parts);
		p.gen->drop(obj.p());
		for (uint32_t k = 0; k < parts.count; k++) {
			SCOPED_TRACE(k);
			EXPECT_EQ(same_decode(p, tlv, true, true, int32_t(k)), IDL_DECODE_NOMEM);
			same_decode(p, tlv, true, false, int32_t(k));
			if (p.gen->idr_encode)
				same_decode(p, idr, false, false, int32_t(k));
		}
	}
}

std::string pair_name(const ::testing::TestParamInfo<Pair> &info) { return info.param.ref->name; }

INSTANTIATE_TEST_SUITE_P(Every, AgainstReference, ::testing::ValuesIn(every_type()), pair_name);

// The reference itself on published vectors, so that agreement with it
// means something: the worked examples of the two forms.
struct Vector {
	const char *type;
	bool tlv;
	std::vector<uint8_t> bytes;
	int32_t result;
};

TEST(Reference, DecodesTheWorkedExamples)
{
	const Vector vectors[] = {
	    {"iftlv_generic", true,
		{1, 0, 0, 0, 3, 0, 0, 0, 0xaa, 0xbb, 0xcc, 0, 2, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0}, 24},
	    {"iftlv_generic", true,
		{1, 0, 0, 0, 3, 0, 0, 0, 0xaa, 0xbb, 0xcc, 0, 2, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0}, 21},
	    {"iftlv_generic", true, {2, 0, 0, 0, 0, 0, 0, 0}, IDL_DECODE_MALFORMED},
	    {"iftlv_generic", false, {3, 0, 0, 0, 0xaa, 0xbb, 0xcc, 7}, 8},
	    {"ifatlv_col", false, {2, 0, 0}, IDL_DECODE_MALFORMED},
	    {"rts_msg_info", true, {0, 0, 0, 0, 12, 0, 0, 0, 1, 0, 0, 9, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}, 24},
	    {"rts_msg_info", true, {0, 0, 0, 0, 4, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}, 16},
	    {"rts_msg_info", true, {0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0}, 12},
	    {"rts_msg", true, {0x11, 0x50, 0, 0, 8, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 20},
	    {"rts_msg", true, {0x22, 0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, IDL_DECODE_BADMAGIC},
	    {"rts_msg", false, {0x11, 0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, IDL_DECODE_BADMAGIC},
	    {"rts_msg", true, {0x11, 0x50, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}, 0},
	    {"rts_msg", true, {0x11, 0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 12},
	    {"rts_msg", false, {0x22, 0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, IDL_DECODE_MALFORMED},
	};
	for (const Vector &v : vectors) {
		SCOPED_TRACE(std::string(v.type) + (v.tlv ? " tlv " : " idr ") + std::to_string(v.bytes.size()));
		const idl_ref_type *t = idl_ref_find(v.type);
		ASSERT_NE(t, nullptr);
		Mem obj(t->size), map(t->map_size);
		idl_test_heap heap;
		int32_t r = v.tlv ? idl_ref_tlv_decode(t, obj.p(), map.p(), v.bytes.data(), v.bytes.size(),
					idl_test_alloc, &heap) :
				    idl_ref_idr_decode(t, obj.p(), v.bytes.data(), v.bytes.size(), idl_test_alloc, &heap);
		EXPECT_EQ(r, v.result);
		if (v.tlv)
			idl_ref_tlv_release(t, obj.p(), map.p(), idl_test_free, &heap);
		else
			idl_ref_idr_release(t, obj.p(), idl_test_free, &heap);
		EXPECT_EQ(heap.outstanding(), 0u);
	}
}

TEST(Reference, EncodesTheWorkedExamples)
{
	const idl_ref_type *t = idl_ref_find("iftlv_generic");
	ASSERT_NE(t, nullptr);
	uint8_t blob[] = {0xaa, 0xbb, 0xcc};
	iftlv_generic g = {};
	g.generic_tlvs = {blob, 3};
	g.generic_spare = 7;
	EXPECT_EQ(idl_ref_tlv_encode(t, &g, nullptr),
	    (Bytes{1, 0, 0, 0, 3, 0, 0, 0, 0xaa, 0xbb, 0xcc, 0, 2, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0}));
	EXPECT_EQ(idl_ref_idr_encode(t, &g), (Bytes{3, 0, 0, 0, 0xaa, 0xbb, 0xcc, 7}));
	iftlv_generic_map m = {};
	m.bits0 = 2;
	EXPECT_EQ(idl_ref_tlv_encode(t, &g, &m), (Bytes{2, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0}));

	// A type-0 message with no attachments: 140 bytes in TLV, 40 in IDR.
	rts_base body = {};
	body.base_hdr.rtm_version = 98;
	body.base_hdr.rtm_op = 4;
	body.base_hdr.rtm_msglen = 32;
	body.base_hdr.rtm_seq = 7;
	body.base_hdr.rtm_hdrlen = 32;
	rts_msg msg = {};
	msg.type = 0;
	msg.body.ref = &body;
	const idl_ref_type *env = idl_ref_find("rts_msg");
	Bytes enc = idl_ref_tlv_encode(env, &msg, nullptr);
	ASSERT_EQ(enc.size(), 140u);
	EXPECT_EQ(Bytes(enc.begin(), enc.begin() + 20), (Bytes{0x11, 0x50, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x78, 0, 0, 0}));
	Bytes idr = idl_ref_idr_encode(env, &msg);
	ASSERT_EQ(idr.size(), 40u);
	EXPECT_EQ(Bytes(idr.begin(), idr.begin() + 12), (Bytes{0x22, 0x50, 0, 0, 0x1c, 0, 0, 0, 0, 0, 0, 0}));
}

} // namespace
