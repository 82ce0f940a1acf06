#pragma once
// Run-time support of the generated message codecs: the callback types,
// the decoder results, the memory forms of variable fields and the small
// inline pieces every generated codec is built from.

#include "sys/types.h"

// Decoders allocate through the caller's allocator; releases free through
// the caller's free callback. Both get the caller's opaque argument.
typedef void *(*idl_alloc_fn)(uint32_t size, void *arg);
typedef void (*idl_free_fn)(void *ptr, void *arg);

// Decoder results below zero.
#define IDL_DECODE_MALFORMED (-1)
#define IDL_DECODE_NOMEM (-2)
#define IDL_DECODE_BADMAGIC (-3)
#define IDL_DECODE_WHOLE (-4)

#define IDL_DISC_NONE 0xffffffffu  // discriminator after a decode with no header

// Memory form of a byte string.
struct idl_bytes {
	uint8_t *data;
	uint32_t len;
};

// Memory form of a byte list with a 16-bit count.
struct idl_bytes16 {
	uint8_t *data;
	uint16_t len;
};

// Memory form of a sequence of records (or of a packed scalar sequence).
template <typename T> struct idl_seq {
	T *items;
	uint32_t count;
};

// Memory form of a sequence of references.
template <typename T> struct idl_seqref {
	T **items;
	uint32_t count;
};

// A union arm whose carried type has no definition yet: decoders accept
// its body undecoded and encoders give it an empty body.
struct idl_pending_arm {
	uint32_t code;
	const char *type;
	uint32_t by_ref;
};

namespace idl {

// Host-order words; the host is little-endian i386.
inline uint32_t rd32(const uint8_t *p)
{
	uint32_t v;
	__builtin_memcpy(&v, p, 4);
	return v;
}

inline void wr32(uint8_t *p, uint32_t v) { __builtin_memcpy(p, &v, 4); }

inline uint32_t round4(uint32_t v) { return (v + 3) & ~3u; }

// Does [off, off + need) lie within a buffer of buflen bytes?
inline bool fits(uint32_t off, uint32_t need, uint32_t buflen)
{
	return off <= buflen && need <= buflen - off;
}

// The part of the buffer from off on, or nothing when off is past it.
inline uint8_t *sub(uint8_t *buf, uint32_t buflen, uint32_t off)
{
	return off < buflen ? buf + off : nullptr;
}

inline uint32_t sublen(uint32_t buflen, uint32_t off)
{
	return off < buflen ? buflen - off : 0;
}

// n * size without wrapping; false when it does not fit 32 bits.
inline bool mul(uint32_t n, uint32_t size, uint32_t *out)
{
	uint64_t v = (uint64_t)n * size;
	if (v > 0xffffffffu)
		return false;
	*out = (uint32_t)v;
	return true;
}

// Zero bytes from off up to the next multiple of align: the whole gap
// when the buffer holds all of it, else none of it. Returns the aligned
// offset.
inline uint32_t pad(uint8_t *buf, uint32_t buflen, uint32_t off, uint32_t align)
{
	uint32_t end = (off + align - 1) & ~(align - 1);
	if (end > off && end <= buflen)
		__builtin_memset(buf + off, 0, end - off);
	return end;
}

// One TLV element holding vlen bytes: the element only where it fits
// whole, then its padding only where that fits. Returns the padded end.
inline uint32_t tlv_put(uint8_t *buf, uint32_t buflen, uint32_t off, uint32_t num,
    const void *val, uint32_t vlen)
{
	if (fits(off, 8, buflen) && vlen <= buflen - off - 8) {
		wr32(buf + off, num);
		wr32(buf + off + 4, vlen);
		if (vlen != 0)
			__builtin_memcpy(buf + off + 8, val, vlen);
	}
	off += 8 + vlen;
	uint32_t end = round4(off);
	if (end != off && end <= buflen)
		__builtin_memset(buf + off, 0, end - off);
	return end;
}

inline void tlv_hdr(uint8_t *buf, uint32_t num, uint32_t vlen)
{
	wr32(buf, num);
	wr32(buf + 4, vlen);
}

// One IDR piece of n bytes at off, written only where it fits whole.
inline uint32_t idr_put(uint8_t *buf, uint32_t buflen, uint32_t off, const void *val,
    uint32_t n)
{
	if (n != 0 && fits(off, n, buflen))
		__builtin_memcpy(buf + off, val, n);
	return off + n;
}

inline uint32_t idr_put32(uint8_t *buf, uint32_t buflen, uint32_t off, uint32_t v)
{
	return idr_put(buf, buflen, off, &v, 4);
}

// A flexible integer: 1, 2, 4 or 8 bytes, zero-extended; any other
// length reads as 0.
inline uint64_t flex(const uint8_t *val, uint32_t vlen)
{
	switch (vlen) {
	case 1:
		return val[0];
	case 2: {
		uint16_t v;
		__builtin_memcpy(&v, val, 2);
		return v;
	}
	case 4:
		return rd32(val);
	case 8: {
		uint64_t v;
		__builtin_memcpy(&v, val, 8);
		return v;
	}
	default:
		return 0;
	}
}

// Decoded memory: exactly n bytes from the caller's allocator, cleared.
inline void *zalloc(idl_alloc_fn alloc, void *arg, uint32_t n)
{
	if (alloc == nullptr)
		return nullptr;
	void *p = alloc(n, arg);
	if (p != nullptr)
		__builtin_memset(p, 0, n);
	return p;
}

// A TLV decode loop's step past an element that ends at end: the padded
// end, or 0 when the padding is missing from the input.
inline uint32_t next(uint32_t end, uint32_t len)
{
	uint32_t p = round4(end);
	return (p < end || p > len) ? 0 : p;
}

// ---- network-order forms: big-endian values, the header 32-bit
// (network) or 16-bit (compact). Host-order types use the pieces above.

enum : int { HOST = 0, NETWORK = 1, COMPACT = 2 };

inline uint32_t hsz(int form) { return form == COMPACT ? 4 : 8; }

inline void be_put(uint8_t *p, uint64_t v, uint32_t width)
{
	for (uint32_t i = 0; i < width; i++)
		p[i] = (uint8_t)(v >> (8 * (width - 1 - i)));
}

inline uint64_t be_get(const uint8_t *p, uint32_t width)
{
	uint64_t v = 0;
	for (uint32_t i = 0; i < width; i++)
		v = v << 8 | p[i];
	return v;
}

inline void put_hdr(uint8_t *p, int form, uint32_t num, uint32_t vlen)
{
	uint32_t w = form == COMPACT ? 2 : 4;
	be_put(p, num, w);
	be_put(p + w, vlen, w);
}

inline void get_hdr(const uint8_t *p, int form, uint32_t *num, uint32_t *vlen)
{
	uint32_t w = form == COMPACT ? 2 : 4;
	*num = (uint32_t)be_get(p, w);
	*vlen = (uint32_t)be_get(p + w, w);
}

// count items of width bytes from host order to big-endian (or back).
inline void swap_items(uint8_t *dst, const uint8_t *src, uint32_t count, uint32_t width)
{
	for (uint32_t i = 0; i < count; i++)
		for (uint32_t b = 0; b < width; b++)
			dst[i * width + b] = src[i * width + width - 1 - b];
}

// One element of count items, each big-endian: the element only where it
// fits whole, then its padding only where that fits. Returns the padded end.
inline uint32_t tlv_put_be(uint8_t *buf, uint32_t buflen, uint32_t off, int form, uint32_t num,
    const void *val, uint32_t count, uint32_t width)
{
	uint32_t h = hsz(form), vlen = count * width;
	if (fits(off, h, buflen) && vlen <= buflen - off - h) {
		put_hdr(buf + off, form, num, vlen);
		if (vlen != 0)
			swap_items(buf + off + h, (const uint8_t *)val, count, width);
	}
	off += h + vlen;
	uint32_t end = round4(off);
	if (end != off && end <= buflen)
		__builtin_memset(buf + off, 0, end - off);
	return end;
}

// One big-endian IDR piece of count items, written only where it fits whole.
inline uint32_t idr_put_be(uint8_t *buf, uint32_t buflen, uint32_t off, const void *val,
    uint32_t count, uint32_t width)
{
	uint32_t n = count * width;
	if (n != 0 && fits(off, n, buflen))
		swap_items(buf + off, (const uint8_t *)val, count, width);
	return off + n;
}

inline uint32_t idr_put32_be(uint8_t *buf, uint32_t buflen, uint32_t off, uint32_t v)
{
	return idr_put_be(buf, buflen, off, &v, 1, 4);
}

// A big-endian flexible integer: 1, 2, 4 or 8 bytes, zero-extended; any
// other length reads as 0.
inline uint64_t flex_be(const uint8_t *val, uint32_t vlen)
{
	return (vlen == 1 || vlen == 2 || vlen == 4 || vlen == 8) ? be_get(val, vlen) : 0;
}

} // namespace idl
