// Properties every generated codec must have, checked for every type of
// every family on random objects: round trips in both forms, the map kept,
// exact allocation and balanced release (also after every failure),
// partial encodes and truncated or damaged input.

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "idl/idl_gen_test.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The cut lengths the per-length suites try for an encoding of size
// bytes: every one up to 16 KB; beyond that (the 62 KB device-level VLAN
// record) the first and last 512 and every 61st, as trying all would take
// minutes.
bool length_checked(uint32_t len, uint32_t size)
{
	return size <= 16384 || len < 512 || len + 512 >= size || len % 61 == 0;
}

// A record or map of the type's size, 8-aligned (some records are),
// cleared.
struct Mem {
	std::vector<uint64_t> w;
	explicit Mem(uint32_t size) : w(size / 8 + 1, 0) {}
	void *p() { return w.data(); }
};

// A random object, freed with what built it.
struct Obj {
	const idl_test_type *t;
	Mem m;
	Obj(const idl_test_type *type, uint32_t seed) : t(type), m(type->size)
	{
		idl_test_rng r{seed * 2654435761u + 1};
		t->fill(m.p(), &r, 0);
	}
	~Obj() { t->drop(m.p()); }
	void *p() { return m.p(); }
};

Bytes tlv(const idl_test_type *t, const void *obj, const void *map)
{
	uint32_t n = t->tlv_encode(obj, map, nullptr, 0);
	Bytes b(n);
	EXPECT_EQ(t->tlv_encode(obj, map, b.data(), n), n);
	return b;
}

Bytes idr(const idl_test_type *t, const void *obj)
{
	uint32_t n = t->idr_encode(obj, nullptr, 0);
	Bytes b(n);
	EXPECT_EQ(t->idr_encode(obj, b.data(), n), n);
	return b;
}

idl_test_parts parts(const idl_test_type *t, const void *obj, bool map)
{
	idl_test_parts p{0, 0};
	t->parts(obj, map, &p);
	return p;
}

constexpr uint32_t kSeeds = 12;

class EveryType : public ::testing::TestWithParam<const idl_test_type *> {};

TEST_P(EveryType, TlvRoundTripAllocatesExactlyAndReleasesAll)
{
	const idl_test_type *t = GetParam();
	for (uint32_t seed = 1; seed <= kSeeds; seed++) {
		SCOPED_TRACE(seed);
		Obj a(t, seed);
		Bytes enc = tlv(t, a.p(), nullptr);
		EXPECT_EQ(enc.size() % 4, 0u);
		for (bool with_map : {false, true}) {
			SCOPED_TRACE(with_map);
			idl_test_heap heap;
			Mem b(t->size), map(t->map_size);
			void *mp = with_map ? map.p() : nullptr;
			ASSERT_EQ(t->tlv_decode(b.p(), mp, enc.data(), enc.size(), idl_test_alloc, &heap),
			    (int32_t)enc.size());
			EXPECT_TRUE(t->equal(a.p(), b.p()));
			idl_test_parts want = parts(t, a.p(), with_map);
			EXPECT_EQ(heap.allocs, want.count);
			EXPECT_EQ(heap.bytes, want.bytes);
			EXPECT_EQ(tlv(t, b.p(), nullptr), enc);
			// The map the decoder filled selects exactly what was sent.
			if (with_map) {
				EXPECT_EQ(tlv(t, b.p(), mp), enc);
			}
			// Decoded into the other form, the object is the same too.
			if (t->idr_encode) {
				EXPECT_EQ(idr(t, b.p()), idr(t, a.p()));
			}
			t->tlv_release(b.p(), mp, idl_test_free, &heap);
			EXPECT_EQ(heap.outstanding(), 0u);
			EXPECT_EQ(heap.bad, 0u);
		}
	}
}

TEST_P(EveryType, IdrRoundTripAllocatesExactlyAndReleasesAll)
{
	const idl_test_type *t = GetParam();
	if (!t->idr_encode)
		GTEST_SKIP() << "the compact form has no IDR codec";
	for (uint32_t seed = 1; seed <= kSeeds; seed++) {
		SCOPED_TRACE(seed);
		Obj a(t, seed);
		Bytes enc = idr(t, a.p());
		EXPECT_EQ(enc.size() % 4, 0u);
		EXPECT_GE(enc.size(), t->image);
		idl_test_heap heap;
		Mem b(t->size);
		ASSERT_EQ(t->idr_decode(b.p(), enc.data(), enc.size(), idl_test_alloc, &heap),
		    (int32_t)enc.size());
		EXPECT_TRUE(t->equal(a.p(), b.p()));
		idl_test_parts want = parts(t, a.p(), false);
		EXPECT_EQ(heap.allocs, want.count);
		EXPECT_EQ(heap.bytes, want.bytes);
		EXPECT_EQ(idr(t, b.p()), enc);
		EXPECT_EQ(tlv(t, b.p(), nullptr), tlv(t, a.p(), nullptr));
		t->idr_release(b.p(), idl_test_free, &heap);
		EXPECT_EQ(heap.outstanding(), 0u);
		EXPECT_EQ(heap.bad, 0u);
	}
}

// A cleared record takes the stated minimum, or more where a nested union
// cleared to discriminator 0 carries a body (the next-hop information).
TEST_P(EveryType, ZeroRecordImageIsTheStatedMinimum)
{
	const idl_test_type *t = GetParam();
	if (t->is_union)
		GTEST_SKIP() << "a cleared union selects discriminator 0";
	if (!t->idr_encode)
		GTEST_SKIP() << "the compact form has no IDR codec";
	Mem z(t->size);
	EXPECT_EQ(t->idr_encode(z.p(), nullptr, 0), t->zero_image);
	EXPECT_LE(t->image, t->zero_image);
}

// Into a short buffer: the full size comes back, nothing past the buffer
// is touched, and what is written agrees with the complete encoding.
TEST_P(EveryType, PartialEncodesWriteOnlyWithinTheBuffer)
{
	const idl_test_type *t = GetParam();
	for (uint32_t seed = 1; seed <= 4; seed++) {
		Obj a(t, seed);
		for (bool use_idr : {false, true}) {
			if (use_idr && !t->idr_encode)
				continue;
			Bytes full = use_idr ? idr(t, a.p()) : tlv(t, a.p(), nullptr);
			// One buffer for every length: a fresh one each time would
			// churn the sanitizer's quarantine quadratically in the size.
			Bytes buf(full.size() + 8);
			for (uint32_t len = 0; len < full.size(); len++) {
				if (!length_checked(len, uint32_t(full.size())))
					continue;
				std::fill(buf.begin(), buf.end(), 0xee);
				uint32_t n = use_idr ? t->idr_encode(a.p(), buf.data(), len)
				                     : t->tlv_encode(a.p(), nullptr, buf.data(), len);
				ASSERT_EQ(n, full.size()) << len;
				// The first stray byte, found by a plain scan.
				const uint8_t *bp = buf.data(), *fp = full.data();
				uint32_t i = 0, end = uint32_t(buf.size());
				while (i < end && (i >= len ? bp[i] == 0xee : (bp[i] == 0xee || bp[i] == fp[i])))
					i++;
				ASSERT_EQ(i, end) << "len " << len << " byte " << i << " is " << int(bp[i]);
			}
		}
	}
}

// Every prefix of a valid input: no read past it, no memory kept after
// release; a cut IDR record image is always refused.
TEST_P(EveryType, TruncatedInputIsHandledAndReleased)
{
	const idl_test_type *t = GetParam();
	for (uint32_t seed = 1; seed <= 4; seed++) {
		Obj a(t, seed);
		Bytes enc = tlv(t, a.p(), nullptr);
		// Each prefix sits at the end of one buffer, so a read past it
		// still runs off the allocation.
		Bytes tail(enc.size());
		for (uint32_t len = 0; len < enc.size(); len++) {
			if (!length_checked(len, uint32_t(enc.size())))
				continue;
			const uint8_t *cut = tail.data() + tail.size() - len;
			std::copy(enc.begin(), enc.begin() + len, tail.end() - len);
			for (bool with_map : {false, true}) {
				idl_test_heap heap;
				Mem b(t->size), map(t->map_size);
				void *mp = with_map ? map.p() : nullptr;
				int32_t r = t->tlv_decode(b.p(), mp, cut, len, idl_test_alloc, &heap);
				EXPECT_LE(r, (int32_t)len);
				t->tlv_release(b.p(), mp, idl_test_free, &heap);
				ASSERT_EQ(heap.outstanding(), 0u) << len;
				ASSERT_EQ(heap.bad, 0u);
			}
		}
		Bytes img = t->idr_encode ? idr(t, a.p()) : Bytes();
		Bytes itail(img.size());
		for (uint32_t len = 0; len < img.size(); len++) {
			if (!length_checked(len, uint32_t(img.size())))
				continue;
			const uint8_t *cut = itail.data() + itail.size() - len;
			std::copy(img.begin(), img.begin() + len, itail.end() - len);
			idl_test_heap heap;
			Mem b(t->size);
			int32_t r = t->idr_decode(b.p(), cut, len, idl_test_alloc, &heap);
			// A union (or envelope) cut short reports nothing consumed.
			if (t->is_union)
				EXPECT_LE(r, 0) << len;
			else
				EXPECT_LT(r, 0) << len;
			t->idr_release(b.p(), idl_test_free, &heap);
			ASSERT_EQ(heap.outstanding(), 0u) << len;
		}
	}
}

// Each allocation a decode makes, failed in turn: -2, and release still
// gives back everything that was obtained.
TEST_P(EveryType, EveryFailedAllocationIsNomemAndReleasable)
{
	const idl_test_type *t = GetParam();
	for (uint32_t seed = 1; seed <= 4; seed++) {
		Obj a(t, seed);
		Bytes enc[2] = {tlv(t, a.p(), nullptr), t->idr_encode ? idr(t, a.p()) : Bytes()};
		for (int form = 0; form < 3; form++) {
			bool use_idr = form == 2, with_map = form == 1;
			if (use_idr && !t->idr_encode)
				continue;
			uint32_t need = parts(t, a.p(), with_map).count;
			const Bytes &in = enc[use_idr];
			for (uint32_t k = 0; k < need; k++) {
				idl_test_heap heap;
				heap.fail_at = (int32_t)k;
				Mem b(t->size), map(t->map_size);
				void *mp = with_map ? map.p() : nullptr;
				int32_t r = use_idr
				    ? t->idr_decode(b.p(), in.data(), in.size(), idl_test_alloc, &heap)
				    : t->tlv_decode(b.p(), mp, in.data(), in.size(), idl_test_alloc, &heap);
				EXPECT_EQ(r, IDL_DECODE_NOMEM) << "form " << form << " alloc " << k;
				if (use_idr)
					t->idr_release(b.p(), idl_test_free, &heap);
				else
					t->tlv_release(b.p(), mp, idl_test_free, &heap);
				ASSERT_EQ(heap.outstanding(), 0u);
			}
			if (need != 0) {
				Mem b(t->size);
				int32_t r = use_idr ? t->idr_decode(b.p(), in.data(), in.size(), nullptr, nullptr)
				                    : t->tlv_decode(b.p(), nullptr, in.data(), in.size(), nullptr, nullptr);
				EXPECT_EQ(r, IDL_DECODE_NOMEM);
			}
		}
	}
}

// Damaged input: whatever the result, nothing is read outside the input
// and release balances.
TEST_P(EveryType, DamagedInputIsReleasable)
{
	const idl_test_type *t = GetParam();
	idl_test_rng r{0x9e3779b9u};
	for (uint32_t seed = 1; seed <= 8; seed++) {
		Obj a(t, seed);
		Bytes enc[2] = {tlv(t, a.p(), nullptr), t->idr_encode ? idr(t, a.p()) : Bytes()};
		for (int form = 0; form < 2; form++) {
			for (int round = 0; round < 24 && !enc[form].empty(); round++) {
				Bytes bad = enc[form];
				for (int flips = 1 + r.next() % 3; flips > 0; flips--) {
					uint32_t at = r.next() % bad.size();
					bad[at] = (r.next() & 1) ? (uint8_t)r.next() : (uint8_t)(bad[at] ^ 0x80);
				}
				idl_test_heap heap;
				Mem b(t->size), map(t->map_size);
				if (form == 0) {
					int32_t res = t->tlv_decode(b.p(), map.p(), bad.data(), bad.size(), idl_test_alloc, &heap);
					EXPECT_LE(res, (int32_t)bad.size());
					t->tlv_release(b.p(), map.p(), idl_test_free, &heap);
				} else {
					int32_t res = t->idr_decode(b.p(), bad.data(), bad.size(), idl_test_alloc, &heap);
					EXPECT_LE(res, (int32_t)bad.size());
					t->idr_release(b.p(), idl_test_free, &heap);
				}
				ASSERT_EQ(heap.outstanding(), 0u);
				ASSERT_EQ(heap.bad, 0u);
			}
		}
	}
}

std::vector<const idl_test_type *> all_types()
{
	std::vector<const idl_test_type *> v;
	for (uint32_t i = 0; i < idl_test_ntypes; i++)
		v.push_back(&idl_test_types[i]);
	return v;
}

INSTANTIATE_TEST_SUITE_P(Idl, EveryType, ::testing::ValuesIn(all_types()),
    [](const ::testing::TestParamInfo<const idl_test_type *> &i) {
	    return std::string(i.param->name);
    });

} // namespace
