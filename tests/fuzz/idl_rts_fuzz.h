#pragma once
// One fuzz input against a generated codec of the envelope or the
// attachment union and against the reference codec. The first byte picks
// the form: TLV without a map, TLV with a map, IDR. Both decoders must
// agree (result, pieces allocated, object, map); what decodes must encode
// alike, decode again from its own encoding to an equal object that
// encodes to the same bytes, and give back every piece on release.

#include <cstdint>
#include <cstring>
#include <vector>

#include "idl/idl_gen_test.h"
#include "idl_ref.h"

namespace rfuzz {

using Bytes = std::vector<uint8_t>;

struct Mem {
	std::vector<uint64_t> w;
	explicit Mem(uint32_t size, uint8_t fill) : w(size / 8 + 1)
	{
		std::memset(w.data(), fill, w.size() * 8);
	}
	void *p() { return w.data(); }
};

struct Side {
	Mem obj, map;
	idl_test_heap heap;
	int32_t r = 0;
	explicit Side(const idl_test_type *t) : obj(t->size, 0xa5), map(t->map_size, 0x5a) {}
};

inline Bytes encode(const idl_test_type *t, const void *obj, const void *map, bool tlv)
{
	uint32_t n = tlv ? t->tlv_encode(obj, map, nullptr, 0) : t->idr_encode(obj, nullptr, 0);
	Bytes out(n);
	uint32_t again = tlv ? t->tlv_encode(obj, map, out.data(), n) : t->idr_encode(obj, out.data(), n);
	if (again != n)
		out.clear();
	return out;
}

inline int32_t decode(const idl_test_type *t, Side &s, bool tlv, bool with_map, const uint8_t *d, uint32_t n)
{
	return s.r = tlv ? t->tlv_decode(s.obj.p(), with_map ? s.map.p() : nullptr, d, n, idl_test_alloc, &s.heap) :
			   t->idr_decode(s.obj.p(), d, n, idl_test_alloc, &s.heap);
}

inline bool released(const idl_test_type *t, Side &s, bool tlv, bool with_map)
{
	if (tlv)
		t->tlv_release(s.obj.p(), with_map ? s.map.p() : nullptr, idl_test_free, &s.heap);
	else
		t->idr_release(s.obj.p(), idl_test_free, &s.heap);
	return s.heap.outstanding() == 0 && s.heap.bad == 0;
}

// Returns false on a broken invariant.
inline bool one_input(const idl_test_type *gt, const idl_ref_type *rt, const uint8_t *data, size_t size)
{
	if (size == 0)
		return true;
	// Types of the compact form have no IDR codec: their selector 2 is TLV.
	const bool tlv = data[0] % 3 != 2 || gt->idr_decode == nullptr, with_map = data[0] % 3 == 1;
	const uint8_t *d = data + 1;
	const uint32_t n = uint32_t(size - 1);
	bool ok = true;

	Side g(gt), r(gt);
	decode(gt, g, tlv, with_map, d, n);
	void *rm = with_map ? r.map.p() : nullptr;
	r.r = tlv ? idl_ref_tlv_decode(rt, r.obj.p(), rm, d, n, idl_test_alloc, &r.heap) :
		    idl_ref_idr_decode(rt, r.obj.p(), d, n, idl_test_alloc, &r.heap);
	ok = ok && g.r == r.r && g.r <= int32_t(n);
	ok = ok && g.heap.allocs == r.heap.allocs && g.heap.bytes == r.heap.bytes;
	if (ok && g.r > 0) {
		ok = ok && gt->equal(g.obj.p(), r.obj.p());
		if (with_map)
			ok = ok && idl_ref_map_equal(rt, g.obj.p(), g.map.p(), rm);
		void *gm = with_map ? g.map.p() : nullptr;
		Bytes e1 = encode(gt, g.obj.p(), gm, tlv);
		Bytes want = tlv ? idl_ref_tlv_encode(rt, g.obj.p(), gm) : idl_ref_idr_encode(rt, g.obj.p());
		// (A record whose map selects nothing encodes to nothing.)
		ok = ok && e1 == want;
		// A short buffer holds only bytes of the whole encoding.
		Bytes half(e1.size() / 2, 0xee);
		if (tlv)
			gt->tlv_encode(g.obj.p(), gm, half.data(), uint32_t(half.size()));
		else
			gt->idr_encode(g.obj.p(), half.data(), uint32_t(half.size()));
		for (size_t i = 0; ok && i < half.size(); i++)
			ok = half[i] == 0xee || half[i] == e1[i];
		if (ok) {
			Side again(gt);
			ok = decode(gt, again, tlv, with_map, e1.data(), uint32_t(e1.size())) == int32_t(e1.size());
			ok = ok && gt->equal(g.obj.p(), again.obj.p());
			if (ok && with_map)
				ok = idl_ref_map_equal(rt, g.obj.p(), gm, again.map.p());
			ok = ok && encode(gt, again.obj.p(), with_map ? again.map.p() : nullptr, tlv) == e1;
			ok = released(gt, again, tlv, with_map) && ok;
		}
	}
	ok = released(gt, g, tlv, with_map) && ok;
	if (tlv)
		idl_ref_tlv_release(rt, r.obj.p(), rm, idl_test_free, &r.heap);
	else
		idl_ref_idr_release(rt, r.obj.p(), idl_test_free, &r.heap);
	return ok && r.heap.outstanding() == 0 && r.heap.bad == 0;
}

} // namespace rfuzz
