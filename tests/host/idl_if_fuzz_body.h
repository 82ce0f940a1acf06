#pragma once
// One input against every interface message decoder, in both forms, with
// and without presence maps. Whatever decodes is encoded again (sizing and
// writing) and released; release must give back exactly what decoding
// took. Shared by the mutation test and the libFuzzer target.

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "idl/idl_sockaddr.h"

namespace ifuzz {

struct Pool {
	uint32_t live = 0;
	bool bad = false;

	static void *alloc(uint32_t size, void *arg)
	{
		static_cast<Pool *>(arg)->live++;
		void *p = ::operator new(size == 0 ? 1 : size);
		std::memset(p, 0x5c, size);
		return p;
	}

	static void release(void *p, void *arg)
	{
		auto *pool = static_cast<Pool *>(arg);
		if (pool->live == 0)
			pool->bad = true;
		else
			pool->live--;
		::operator delete(p);
	}
};

template <typename T, typename M>
bool tlv_case(const uint8_t *d, uint32_t n, bool with_map,
    int32_t (*dec)(T *, M *, const uint8_t *, uint32_t, idl_alloc_fn, void *),
    uint32_t (*enc)(const T *, const M *, uint8_t *, uint32_t), void (*rel)(T *, M *, idl_free_fn, void *))
{
	Pool pool;
	T obj;
	M map;
	M *mp = with_map ? &map : nullptr;
	int32_t r = dec(&obj, mp, d, n, Pool::alloc, &pool);
	if (r > 0) {
		uint32_t need = enc(&obj, mp, nullptr, 0);
		std::vector<uint8_t> out(need);
		if (enc(&obj, mp, out.data(), need) != need)
			return false;
		// A short buffer: only whole pieces, never past its end.
		std::vector<uint8_t> half(need / 2);
		enc(&obj, mp, half.data(), uint32_t(half.size()));
	}
	rel(&obj, mp, Pool::release, &pool);
	return pool.live == 0 && !pool.bad && r <= int32_t(n);
}

template <typename T>
bool idr_case(const uint8_t *d, uint32_t n,
    int32_t (*dec)(T *, const uint8_t *, uint32_t, idl_alloc_fn, void *),
    uint32_t (*enc)(const T *, uint8_t *, uint32_t), void (*rel)(T *, idl_free_fn, void *))
{
	Pool pool;
	T obj;
	int32_t r = dec(&obj, d, n, Pool::alloc, &pool);
	if (r > 0) {
		uint32_t need = enc(&obj, nullptr, 0);
		std::vector<uint8_t> out(need);
		if (enc(&obj, out.data(), need) != need)
			return false;
	}
	rel(&obj, Pool::release, &pool);
	return pool.live == 0 && !pool.bad && r <= int32_t(n);
}

// A rebuilt link-level address must convert back without reading past
// its own length; ASan watches the allocation.
inline bool holder_reencode(const uint8_t *d, uint32_t n)
{
	Pool pool;
	sockaddr_idl h;
	bool ok = true;
	if (tlv_decode_sockaddr_idl_0(&h, nullptr, d, n, Pool::alloc, &pool) > 0 && h.sa != nullptr) {
		if (h.value.disc == SOCKADDR_IDL_DL && h.sa->sa_len < SDL_HDR_LEN)
			ok = false;
		sockaddr_idl again = {};
		again.sa = h.sa;
		uint32_t need = tlv_encode_sockaddr_idl_0(&again, nullptr, nullptr, 0);
		std::vector<uint8_t> out(need);
		ok = ok && tlv_encode_sockaddr_idl_0(&again, nullptr, out.data(), need) == need;
		need = idr_encode_sockaddr_idl_0(&again, nullptr, 0);
		out.assign(need, 0);
		ok = ok && idr_encode_sockaddr_idl_0(&again, out.data(), need) == need;
	}
	tlv_release_sockaddr_idl_0(&h, nullptr, Pool::release, &pool);
	return ok && pool.live == 0 && !pool.bad;
}

#define IFUZZ_TLV(T, m) tlv_case<T, T##_map>(d, n, m, tlv_decode_##T##_0, tlv_encode_##T##_0, tlv_release_##T##_0)
#define IFUZZ_IDR(T) idr_case<T>(d, n, idr_decode_##T##_0, idr_encode_##T##_0, idr_release_##T##_0)
#define IFUZZ_BOTH(T) (IFUZZ_TLV(T, false) && IFUZZ_TLV(T, true) && IFUZZ_IDR(T))

// The first byte picks the decoder, so a fuzzer's corpus can specialise;
// the rest is the input. Returns false on a broken invariant.
inline bool one_input(const uint8_t *data, size_t size)
{
	if (size == 0)
		return true;
	const uint8_t *d = data + 1;
	const uint32_t n = uint32_t(size - 1);
	switch (data[0] % 10) {
	case 0: return IFUZZ_BOTH(ifdev_msg);
	case 1: return IFUZZ_BOTH(ifl_msg);
	case 2: return IFUZZ_BOTH(iff_msg);
	case 3: return IFUZZ_BOTH(ifa_msg);
	case 4: return IFUZZ_BOTH(ifdest_msg);
	case 5: return IFUZZ_BOTH(ifmedia);
	case 6: return IFUZZ_BOTH(if_ae_intf_options) && IFUZZ_BOTH(iff_tlv_unnum_info);
	case 7: return IFUZZ_BOTH(sockaddr_idl_int) && IFUZZ_BOTH(if_pfe_ae_options);
	case 8:
		return tlv_case<sockaddr_idl, sockaddr_idl_map>(d, n, false, tlv_decode_sockaddr_idl_0,
			   tlv_encode_sockaddr_idl_0, tlv_release_sockaddr_idl_0) &&
		    tlv_case<sockaddr_idl, sockaddr_idl_map>(d, n, true, tlv_decode_sockaddr_idl_0,
			tlv_encode_sockaddr_idl_0, tlv_release_sockaddr_idl_0) &&
		    idr_case<sockaddr_idl>(d, n, idr_decode_sockaddr_idl_0, idr_encode_sockaddr_idl_0,
			idr_release_sockaddr_idl_0);
	default: return holder_reencode(d, n);
	}
}

} // namespace ifuzz
