// The reference codec: walks the type table instead of running generated
// code. Written for plainness, not speed: encoders append to a byte
// vector, decoders do their bounds arithmetic in 64 bits, every rule is
// spelled out once where it applies.

#include "idl_ref.h"

#include <cstring>

namespace {

using Bytes = std::vector<uint8_t>;

// Callers must test for a negative index first: an arm whose type is below zero has no definition
// to look up.
const idl_ref_type &type_at(int32_t i) { return idl_ref_types[i]; }

uint8_t *at(void *p, uint32_t off) { return static_cast<uint8_t *>(p) + off; }
const uint8_t *at(const void *p, uint32_t off) { return static_cast<const uint8_t *>(p) + off; }

// Goes through memcpy because the bytes may sit at an address that is not aligned for a 32-bit
// load. The result is in the machine's own order.
uint32_t get32(const void *p)
{
	uint32_t v;
	std::memcpy(&v, p, 4);
	return v;
}

void set32(void *p, uint32_t v) { std::memcpy(p, &v, 4); }

// Reads a pointer at its native width. The counts that go with pointers are read at offset 4, and
// reference arrays are stepped by 4, so these layouts rely on four-byte pointers.
void *getp(const void *p)
{
	void *v;
	std::memcpy(&v, p, sizeof(v));
	return v;
}

void setp(void *p, const void *v) { std::memcpy(p, &v, sizeof(v)); }

uint32_t get16(const void *p)
{
	uint16_t v;
	std::memcpy(&v, p, 2);
	return v;
}

// The forms' integers: host order is the machine's, the network forms'
// big-endian.
bool big(idl_ref_form f) { return f != IDL_REF_HOST; }
// Compact headers are a 16-bit number and a 16-bit length; the other two forms use 32 bits for
// each.
uint32_t hdr_size(idl_ref_form f) { return f == IDL_REF_COMPACT ? 4 : 8; }

// Big-endian bytes of a host-order integer of width bytes, and back.
void to_be(uint8_t *dst, const void *src, uint32_t width)
{
	// The bytes are reversed, which gives big-endian only from a little-endian source: 04 03 02 01
	// in memory, the value 0x01020304, comes out as 01 02 03 04. The two buffers must not overlap.
	const uint8_t *s = static_cast<const uint8_t *>(src);
	for (uint32_t i = 0; i < width; i++)
		dst[i] = s[width - 1 - i];
}

// Takes at most 8 bytes, as more would shift the first ones out of v. The bytes 01 02 give 0x0102.
uint64_t from_be(const uint8_t *p, uint32_t n)
{
	uint64_t v = 0;
	for (uint32_t i = 0; i < n; i++)
		v = (v << 8) | p[i];
	return v;
}

// Items as the form carries them, into host order in memory.
void load_items(void *dst, const uint8_t *src, uint64_t count, uint32_t width, idl_ref_form f)
{
	// Single bytes have no order to change, so they can be copied as one block in every form.
	if (!big(f) || width == 1) {
		std::memcpy(dst, src, count * width);
		return;
	}
	for (uint64_t k = 0; k < count; k++) {
		uint64_t v = from_be(src + k * width, width);
		std::memcpy(static_cast<uint8_t *>(dst) + k * width, &v, width);  // little-endian host
	}
}

// An element header of the form at p: its number and value length.
void read_hdr(const uint8_t *p, idl_ref_form f, uint32_t *num, uint64_t *vlen)
{
	// The caller must have checked that a full header is present. The length is widened to 64 bits
	// so that later sums of offset, header and value cannot wrap. In the compact form 00 05 00 08
	// is element 5 with 8 value bytes.
	if (f == IDL_REF_HOST) {
		*num = get32(p);
		*vlen = get32(p + 4);
	} else if (f == IDL_REF_NETWORK) {
		*num = uint32_t(from_be(p, 4));
		*vlen = from_be(p + 4, 4);
	} else {
		*num = uint32_t(from_be(p, 2));
		*vlen = from_be(p + 2, 2);
	}
}

// A bit-field's value: n bits from bit shift of the little-endian bytes
// at p, one bit at a time.
uint64_t get_bits(const void *p, uint32_t shift, uint32_t n)
{
	const uint8_t *b = static_cast<const uint8_t *>(p);
	// A field may cross byte boundaries. With shift 6, n 4 and the bytes c0 01, it takes bits 6
	// and 7 of the first byte and bits 0 and 1 of the second, which are 1, 1, 1, 0 from the lowest
	// up, so the result is 7.
	uint64_t v = 0;
	for (uint32_t i = 0; i < n; i++)
		v |= uint64_t((b[(shift + i) / 8] >> ((shift + i) % 8)) & 1) << i;
	return v;
}

// The inverse of get_bits. Each target bit is cleared before it is set, so neighbouring fields in
// the same bytes keep their values, and bits of v above n are dropped.
void set_bits(void *p, uint32_t shift, uint32_t n, uint64_t v)
{
	uint8_t *b = static_cast<uint8_t *>(p);
	for (uint32_t i = 0; i < n; i++) {
		uint32_t k = shift + i;
		b[k / 8] = uint8_t((b[k / 8] & ~(1u << (k % 8))) | (((v >> i) & 1) << (k % 8)));
	}
}

// Rounds up to a multiple of 4 and leaves multiples alone: 5 becomes 8, 8 stays 8. In 64 bits the
// addition cannot wrap for offsets that come from 32-bit lengths.
uint64_t up4(uint64_t v) { return (v + 3) / 4 * 4; }
uint64_t up(uint64_t v, uint32_t a) { return (v + a - 1) / a * a; }

// An envelope shares the union's layout and code paths; it differs in carrying a tag that the
// decoder compares.
bool is_union(const idl_ref_type &t)
{
	return t.tkind == IDL_REF_T_UNION || t.tkind == IDL_REF_T_ENVELOPE;
}

// Returns null for a discriminator without an arm. Callers treat that as a union with no known
// body, not as an error.
const idl_ref_arm *arm_of(const idl_ref_type &u, uint32_t disc)
{
	for (uint32_t i = 0; i < u.narms; i++)
		if (u.arms[i].code == disc)
			return &u.arms[i];
	return nullptr;
}

// Maps an element number from the input to its field. Null means an unknown element, which tlv_dec
// steps over.
const idl_ref_field *field_of(const idl_ref_type &r, uint32_t elem)
{
	for (uint32_t i = 0; i < r.nfields; i++)
		if (r.fields[i].elem == elem)
			return &r.fields[i];
	return nullptr;
}

// Does decoding this type ever allocate?
bool allocates(const idl_ref_type &t)
{
	// Release uses this to return early. An arm held by reference counts even if its member type
	// allocates nothing, because the member itself is a block. Recursion follows members held by
	// value only, so it ends.
	switch (t.tkind) {
	case IDL_REF_T_EXTERN:
		return t.ext->allocates;
	case IDL_REF_T_UNION:
	case IDL_REF_T_ENVELOPE:
		for (uint32_t i = 0; i < t.narms; i++)
			if (t.arms[i].type >= 0 && (t.arms[i].ref || allocates(type_at(t.arms[i].type))))
				return true;
		return false;
	case IDL_REF_T_RECORD:
		for (uint32_t i = 0; i < t.nfields; i++) {
			const idl_ref_field &f = t.fields[i];
			switch (f.kind) {
			case IDL_REF_BYTES:
			case IDL_REF_BYTES16:
			case IDL_REF_SEQ:
			case IDL_REF_SEQREF:
			case IDL_REF_PACKED:
			case IDL_REF_OPT:
			case IDL_REF_OPTSCALAR:
				return true;
			case IDL_REF_NESTED:
			case IDL_REF_RECARRAY:
				if (allocates(type_at(f.type)))
					return true;
				break;
			default:
				break;
			}
		}
		return false;
	}
	return false;
}

// The least an IDR image of the type takes: every variable part empty.
uint64_t min_image(const idl_ref_type &t)
{
	// Just the header of tag, body length and discriminator, as a body may be empty.
	if (is_union(t))
		return 12;
	if (t.tkind == IDL_REF_T_EXTERN)
		return t.ext->image;
	// Follows the same alignment steps as idr_enc, with alignment capped at 4 even for 8-byte
	// values. A 2-byte scalar followed by an 8-byte one ends at 2, is rounded to 4 and finishes at
	// 12.
	uint64_t off = 0;
	for (uint32_t i = 0; i < t.nfields; i++) {
		const idl_ref_field &f = t.fields[i];
		switch (f.kind) {
		case IDL_REF_SCALAR:
		case IDL_REF_FLEX:
		case IDL_REF_BITS:
		case IDL_REF_OPTSCALAR:
			off = up(off, f.width < 4 ? f.width : 4) + f.width;
			break;
		case IDL_REF_ARRAY:
			off = up(off, f.width < 4 ? f.width : 4) + uint64_t(f.width) * f.n;
			break;
		case IDL_REF_BYTES:
		case IDL_REF_SEQ:
		case IDL_REF_SEQREF:
		case IDL_REF_PACKED:
			// Only the count word is certain; the items may be none.
			off = up4(off) + 4;
			break;
		// An optional record counts in full because the image carries a zero record in place of an
		// absent one.
		case IDL_REF_NESTED:
		case IDL_REF_OPT:
			off = up4(off) + min_image(type_at(f.type));
			break;
		case IDL_REF_RECARRAY:
			for (uint32_t k = 0; k < f.n; k++)
				off = up4(off) + min_image(type_at(f.type));
			break;
		// These kinds put nothing into an image, so they must add nothing here either.
		case IDL_REF_BYTES16:
		case IDL_REF_EMPTY:
			break;
		}
	}
	return up4(off);
}

// Bundles the caller's allocator with its argument. Sizes are narrowed to 32 bits on the way out,
// so the sequence decoders refuse a larger product before they ask for memory.
struct Alloc {
	idl_alloc_fn fn;
	void *arg;

	// Exactly n bytes, or null without an allocator.
	void *raw(uint64_t n) const { return fn ? fn(uint32_t(n), arg) : nullptr; }

	// Objects, item arrays and maps need cleared memory: if decoding stops halfway, release walks
	// them and must find null where nothing was stored yet.
	void *zeroed(uint64_t n) const
	{
		void *p = raw(n);
		if (p)
			std::memset(p, 0, n);
		return p;
	}
};

// ------------------------------------------------------------- encoding

void put32(Bytes &out, uint32_t v)
{
	// Writes host order in every form. Union headers use this directly, whereas counts inside
	// records go through put_count to follow the form.
	uint8_t b[4];
	set32(b, v);
	out.insert(out.end(), b, b + 4);
}

void put(Bytes &out, const void *p, uint64_t n)
{
	const uint8_t *b = static_cast<const uint8_t *>(p);
	out.insert(out.end(), b, b + n);
}

// Alignment is counted from the start of out. Nested records are built in vectors of their own and
// appended at multiples of 4, so the padding computed inside them stays right after the copy.
void zero_to(Bytes &out, uint32_t align)
{
	while (out.size() % align)
		out.push_back(0);
}

// count items of width bytes in the form's byte order.
void put_items(Bytes &out, const void *p, uint64_t count, uint32_t width, idl_ref_form f)
{
	if (!big(f) || width == 1) {
		put(out, p, count * width);
		return;
	}
	for (uint64_t k = 0; k < count; k++) {
		uint8_t b[8];
		to_be(b, static_cast<const uint8_t *>(p) + k * width, width);
		put(out, b, width);
	}
}

void put_hdr(Bytes &out, idl_ref_form f, uint32_t num, uint32_t vlen)
{
	if (f == IDL_REF_HOST) {
		put32(out, num);
		put32(out, vlen);
		return;
	}
	// For the compact form the low two bytes of each number are taken, so a length above 0xffff
	// has to be cut or left out before it gets here.
	uint32_t w = f == IDL_REF_COMPACT ? 2 : 4;
	uint8_t b[8];
	to_be(b, &num, w);
	to_be(b + w, &vlen, w);
	put(out, b, 2 * w);
}

void put_count(Bytes &out, uint32_t v, idl_ref_form f) { put_items(out, &v, 1, 4, f); }

Bytes tlv_enc(const idl_ref_type &t, const void *obj, const void *map);
Bytes idr_enc(const idl_ref_type &t, const void *obj);

// A scalar, array or byte-string element: header, value, zero padding.
void element(Bytes &out, idl_ref_form f, uint32_t num, const void *val, uint64_t count, uint32_t width)
{
	// The header holds the length without padding. Five bytes in the host form give a length of 5
	// and take 8 + 5 + 3 = 16 bytes in all.
	put_hdr(out, f, num, uint32_t(count * width));
	put_items(out, val, count, width, f);
	zero_to(out, 4);
}

// An element holding a nested encoding, which needs no padding. A run
// the compact form's 16-bit length cannot count is left out.
void nested_element(Bytes &out, idl_ref_form f, uint32_t num, const Bytes &v)
{
	if (f == IDL_REF_COMPACT && v.size() > 0xffff)
		return;
	put_hdr(out, f, num, uint32_t(v.size()));
	put(out, v.data(), v.size());
}

Bytes union_enc(const idl_ref_type &u, const void *obj, const void *map, bool tlv)
{
	// The member is encoded first because its size goes into the header ahead of it. The header
	// itself is in host order whatever form the member has.
	uint32_t disc = get32(obj);
	const void *body = at(obj, 4);
	Bytes member;
	const idl_ref_arm *a = arm_of(u, disc);
	if (a && a->type >= 0) {
		const idl_ref_type &mt = type_at(a->type);
		const void *mobj = a->ref ? getp(body) : body;
		// For an arm held by reference both the object and the map hold a pointer to follow. An
		// arm held by value shares the map it was given.
		const void *mmap = map && a->ref ? getp(map) : map;
		// A null member still yields a header with its discriminator, followed by an empty body.
		if (mobj)
			member = tlv ? tlv_enc(mt, mobj, mmap) : idr_enc(mt, mobj);
	}
	Bytes out;
	// A plain union writes 0 here, and union_dec does not look at that word unless the type is an
	// envelope.
	uint32_t tag = u.tkind == IDL_REF_T_ENVELOPE ? (tlv ? u.tag : u.idrtag) : 0;
	put32(out, tag);
	// Counts the body alone: a member of 20 bytes gives a length of 20 and a total of 32.
	put32(out, uint32_t(member.size()));
	put32(out, disc);
	put(out, member.data(), member.size());
	return out;
}

Bytes extern_enc(const idl_ref_type &t, const void *obj, const void *map, bool tlv)
{
	// The first call has no buffer and only measures; the second fills a vector of exactly that
	// size.
	uint32_t n = tlv ? t.ext->tlv_encode(obj, map, nullptr, 0) : t.ext->idr_encode(obj, nullptr, 0);
	Bytes out(n);
	if (tlv)
		t.ext->tlv_encode(obj, map, out.data(), n);
	else
		t.ext->idr_encode(obj, out.data(), n);
	return out;
}

Bytes tlv_enc(const idl_ref_type &t, const void *obj, const void *map)
{
	if (is_union(t))
		return union_enc(t, obj, map, true);
	if (t.tkind == IDL_REF_T_EXTERN)
		return extern_enc(t, obj, map, true);
	Bytes out;
	for (uint32_t i = 0; i < t.nfields; i++) {
		const idl_ref_field &f = t.fields[i];
		// A clear bit leaves the field out. Without a map every field is considered, and only
		// absent optional values and null references are dropped.
		if (map && !((get32(at(map, f.bit_word)) >> f.bit) & 1))
			continue;
		const void *v = at(obj, f.off);
		// For a nested record this is its map in place. For a sequence it is where the pointer to
		// the array of item maps is kept.
		const void *submap = map ? at(map, f.map_off) : nullptr;
		const idl_ref_form fm = t.form;
		switch (f.kind) {
		case IDL_REF_SCALAR:
		case IDL_REF_FLEX:
			element(out, fm, f.elem, v, 1, f.width);
			break;
		case IDL_REF_BITS: {
			uint64_t x = get_bits(v, f.shift, f.n);
			element(out, fm, f.elem, &x, 1, f.width);  // little-endian: the low bytes
			break;
		}
		case IDL_REF_ARRAY:
			element(out, fm, f.elem, v, f.n, f.width);
			break;
		// Variable parts are a pointer at the field's offset with their count 4 bytes after it.
		case IDL_REF_BYTES:
			element(out, fm, f.elem, getp(v), get32(at(v, 4)), 1);
			break;
		case IDL_REF_BYTES16:
			element(out, fm, f.elem, getp(v), get16(at(v, 4)), 1);
			break;
		case IDL_REF_EMPTY:
			element(out, fm, f.elem, nullptr, 0, 1);
			break;
		case IDL_REF_PACKED: {
			// With 4-byte items the compact form carries at most 0xffff / 4 = 16383 of them, which
			// is 65532 bytes. The cut falls on an item boundary so that the receiver does not see
			// a partial item.
			uint64_t count = get32(at(v, 4));
			// The 16-bit length: only the whole items it can count.
			if (fm == IDL_REF_COMPACT && count * f.width > 0xffff)
				count = 0xffff / f.width;
			element(out, fm, f.elem, getp(v), count, f.width);
			break;
		}
		case IDL_REF_NESTED:
			nested_element(out, fm, f.elem, tlv_enc(type_at(f.type), v, submap));
			break;
		// An absent record sends no element at all, so the receiver can tell it from a record of
		// zeros, which the IDR image cannot express.
		case IDL_REF_OPT:
			if (getp(v))
				nested_element(out, fm, f.elem, tlv_enc(type_at(f.type), getp(v), submap));
			break;
		case IDL_REF_OPTSCALAR:
			if (getp(v))
				element(out, fm, f.elem, getp(v), 1, f.width);
			break;
		// Every slot becomes an element with the same number. The decoder assigns them by
		// position, so all f.n slots are sent, even zero ones.
		case IDL_REF_RECARRAY: {
			const idl_ref_type &it = type_at(f.type);
			for (uint32_t k = 0; k < f.n; k++)
				nested_element(out, fm, f.elem,
				    tlv_enc(it, at(v, k * it.size), map ? at(submap, k * it.map_size) : nullptr));
			break;
		}
		case IDL_REF_SEQ:
		case IDL_REF_SEQREF: {
			const idl_ref_type &it = type_at(f.type);
			const uint8_t *items = static_cast<const uint8_t *>(getp(v));
			// If the array of item maps was never set, the items are encoded in full.
			const uint8_t *maps = map ? static_cast<const uint8_t *>(getp(submap)) : nullptr;
			uint32_t count = get32(at(v, 4));
			for (uint32_t k = 0; k < count; k++) {
				const void *item = f.kind == IDL_REF_SEQREF ? getp(items + 4 * k) :
									     items + k * it.size;
				// A null reference is skipped but k still advances, so item k keeps using map k.
				if (item == nullptr)
					continue;
				nested_element(out, fm, f.elem,
				    tlv_enc(it, item, maps ? maps + k * it.map_size : nullptr));
			}
			break;
		}
		}
	}
	return out;
}

Bytes idr_enc(const idl_ref_type &t, const void *obj)
{
	if (is_union(t))
		return union_enc(t, obj, nullptr, false);
	if (t.tkind == IDL_REF_T_EXTERN)
		return extern_enc(t, obj, nullptr, false);
	// An image has no element numbers and no map: field order and alignment are the whole format.
	// Each step here must match idr_dec and min_image, or the offsets of all later fields shift.
	Bytes out;
	const idl_ref_form fm = t.form;
	for (uint32_t i = 0; i < t.nfields; i++) {
		const idl_ref_field &f = t.fields[i];
		const void *v = at(obj, f.off);
		switch (f.kind) {
		case IDL_REF_EMPTY:
		case IDL_REF_BYTES16:  // compact types have no image
			break;
		case IDL_REF_SCALAR:
		case IDL_REF_FLEX:
			// Aligns to the value's own width but to no more than 4, so an 8-byte value may start
			// at offset 4.
			zero_to(out, f.width < 4 ? f.width : 4);
			put_items(out, v, 1, f.width, fm);
			break;
		case IDL_REF_BITS: {
			uint64_t x = get_bits(v, f.shift, f.n);
			zero_to(out, f.width < 4 ? f.width : 4);
			put_items(out, &x, 1, f.width, fm);
			break;
		}
		case IDL_REF_ARRAY:
			zero_to(out, f.width < 4 ? f.width : 4);
			put_items(out, v, f.n, f.width, fm);
			break;
		// No padding is added after the bytes; whatever comes next aligns itself, and the end of
		// the record does the same.
		case IDL_REF_BYTES:
			zero_to(out, 4);
			put_count(out, get32(at(v, 4)), fm);
			put(out, getp(v), get32(at(v, 4)));
			break;
		case IDL_REF_PACKED:
			zero_to(out, 4);
			put_count(out, get32(at(v, 4)), fm);
			put_items(out, getp(v), get32(at(v, 4)), f.width, fm);
			break;
		case IDL_REF_NESTED: {
			zero_to(out, 4);
			Bytes b = idr_enc(type_at(f.type), v);
			put(out, b.data(), b.size());
			break;
		}
		case IDL_REF_OPTSCALAR: {
			// An absent value takes its slot as zeros.
			uint64_t zero = 0;
			zero_to(out, f.width < 4 ? f.width : 4);
			put_items(out, getp(v) ? getp(v) : &zero, 1, f.width, fm);
			break;
		}
		case IDL_REF_OPT: {
			// An absent record travels as a zero record.
			const idl_ref_type &it = type_at(f.type);
			std::vector<uint64_t> zero((it.size + 7) / 8);
			zero_to(out, 4);
			Bytes b = idr_enc(it, getp(v) ? getp(v) : zero.data());
			put(out, b.data(), b.size());
			break;
		}
		// The number of items is fixed by the type, so no count is written.
		case IDL_REF_RECARRAY: {
			const idl_ref_type &it = type_at(f.type);
			for (uint32_t k = 0; k < f.n; k++) {
				zero_to(out, 4);
				Bytes b = idr_enc(it, at(v, k * it.size));
				put(out, b.data(), b.size());
			}
			break;
		}
		case IDL_REF_SEQ:
		case IDL_REF_SEQREF: {
			const idl_ref_type &it = type_at(f.type);
			const uint8_t *items = static_cast<const uint8_t *>(getp(v));
			uint32_t count = get32(at(v, 4));
			// The count goes out before the items, so null references have to be weeded out first.
			// Five slots with two nulls are written as count 3 and three images.
			std::vector<const void *> live;
			for (uint32_t k = 0; k < count; k++) {
				const void *item = f.kind == IDL_REF_SEQREF ? getp(items + 4 * k) :
									     items + k * it.size;
				if (item)  // null references are left out
					live.push_back(item);
			}
			zero_to(out, 4);
			put_count(out, uint32_t(live.size()), fm);
			for (const void *item : live) {
				zero_to(out, 4);
				Bytes b = idr_enc(it, item);
				put(out, b.data(), b.size());
			}
			break;
		}
		}
	}
	// Keeps the record's size a multiple of 4, which the decoder demands and an enclosing record
	// builds on.
	zero_to(out, 4);
	return out;
}

// ------------------------------------------------------------- release

void release(const idl_ref_type &t, void *obj, void *map, bool tlv, idl_free_fn fr, void *arg);

void release_union(const idl_ref_type &u, void *obj, void *map, bool tlv, idl_free_fn fr, void *arg)
{
	// The discriminator in the object decides what is freed. It must still be the one the decoder
	// stored; one that matches no arm frees nothing.
	const idl_ref_arm *a = arm_of(u, get32(obj));
	if (!a || a->type < 0)
		return;
	const idl_ref_type &mt = type_at(a->type);
	void *body = at(obj, 4);
	if (!a->ref) {
		release(mt, body, tlv ? map : nullptr, tlv, fr, arg);
		return;
	}
	void *member = getp(body);
	void *mmap = tlv && map ? getp(map) : nullptr;
	if (member) {
		// The member's contents go before the member, since the pointers to them are stored inside
		// it.
		release(mt, member, mmap, tlv, fr, arg);
		fr(member, arg);
	}
	// The map is a block of its own and is freed even if there is no member.
	if (mmap)
		fr(mmap, arg);
}

void release(const idl_ref_type &t, void *obj, void *map, bool tlv, idl_free_fn fr, void *arg)
{
	// Saves walking types that cannot own memory. Anything decoded into a new allocated block must
	// therefore also be known to allocates, or it would be left behind here.
	if (!allocates(t))
		return;
	if (is_union(t)) {
		release_union(t, obj, map, tlv, fr, arg);
		return;
	}
	if (t.tkind == IDL_REF_T_EXTERN) {
		if (tlv)
			t.ext->tlv_release(obj, map, fr, arg);
		else
			t.ext->idr_release(obj, fr, arg);
		return;
	}
	// Ownership is found by following pointers, not map bits, so a field that failed halfway is
	// freed too. Freed pointers stay in the object, so it must be decoded or cleared again before
	// another release.
	for (uint32_t i = 0; i < t.nfields; i++) {
		const idl_ref_field &f = t.fields[i];
		void *v = at(obj, f.off);
		// IDR decoding makes no maps, so there are none to release for it.
		void *submap = tlv && map ? at(map, f.map_off) : nullptr;
		switch (f.kind) {
		case IDL_REF_BYTES:
		case IDL_REF_BYTES16:
		case IDL_REF_PACKED:
		case IDL_REF_OPTSCALAR:
			if (getp(v))
				fr(getp(v), arg);
			break;
		case IDL_REF_NESTED:
			release(type_at(f.type), v, submap, tlv, fr, arg);
			break;
		case IDL_REF_OPT:
			if (getp(v)) {
				release(type_at(f.type), getp(v), submap, tlv, fr, arg);
				fr(getp(v), arg);
			}
			break;
		case IDL_REF_RECARRAY: {
			const idl_ref_type &it = type_at(f.type);
			for (uint32_t k = 0; k < f.n; k++)
				release(it, at(v, k * it.size), submap ? at(submap, k * it.map_size) : nullptr,
				    tlv, fr, arg);
			break;
		}
		case IDL_REF_SEQ:
		case IDL_REF_SEQREF: {
			const idl_ref_type &it = type_at(f.type);
			uint8_t *items = static_cast<uint8_t *>(getp(v));
			uint8_t *maps = submap ? static_cast<uint8_t *>(getp(submap)) : nullptr;
			// The count is used only when the array exists. Decoders store the count before
			// decoding items and the array starts cleared, so items that were not reached hold
			// nulls and are passed over.
			if (items) {
				uint32_t count = get32(at(v, 4));
				for (uint32_t k = 0; k < count; k++) {
					// Map k belongs to item k. The maps form one array, so what each owns is
					// released here and the array is freed once below.
					void *imap = maps ? maps + k * it.map_size : nullptr;
					if (f.kind == IDL_REF_SEQ) {
						release(it, items + k * it.size, imap, tlv, fr, arg);
						continue;
					}
					void *item = getp(items + 4 * k);
					if (item) {
						release(it, item, imap, tlv, fr, arg);
						fr(item, arg);
					}
				}
				fr(items, arg);
			}
			// Tested apart from the items, because the two arrays are separate allocations.
			if (maps)
				fr(maps, arg);
			break;
		}
		default:
			break;
		}
	}
}

// Has the signature of a free function but frees nothing; it only records that it was called.
void mark(void *, void *arg) { *static_cast<uint32_t *>(arg) = 1; }

// Does a nested value already hold decoded memory (a repeat)?
bool holds(const idl_ref_type &t, void *obj, void *map)
{
	// Runs release with mark in place of the free function, so the flag is set if any block would
	// have been freed. Decoding into such a value again would clear its pointers and lose those
	// blocks.
	uint32_t m = 0;
	release(t, obj, map, true, mark, &m);
	return m != 0;
}

// ------------------------------------------------------------- decoding

int64_t tlv_dec(const idl_ref_type &t, void *obj, void *map, const uint8_t *buf, uint64_t len,
    const Alloc &al);
int64_t idr_dec(const idl_ref_type &t, void *obj, const uint8_t *buf, uint64_t len, const Alloc &al);

int64_t union_dec(const idl_ref_type &u, void *obj, void *map, const uint8_t *buf, uint64_t len,
    const Alloc &al, bool tlv)
{
	// A return before the real discriminator is stored leaves this value, not whatever the memory
	// held earlier.
	set32(obj, IDL_DISC_NONE);
	if (u.ipc) {
		// The IPC rules: the member pointer cleared first, a body past
		// the data is nothing read, then the tag.
		setp(at(obj, 4), nullptr);
		if (tlv && map)
			setp(map, nullptr);
		// The length word is read only after the first test has shown that 12 bytes are there.
		if (len < 12 || len < 12 + uint64_t(get32(buf + 4)))
			return 0;
	}
	if (len < 12)
		return 0;
	// The two codecs have separate tags, so an envelope of one form is refused by the other. A
	// plain union's first word is ignored.
	if (u.tkind == IDL_REF_T_ENVELOPE && get32(buf) != (tlv ? u.tag : u.idrtag))
		return IDL_DECODE_BADMAGIC;
	uint64_t blen = get32(buf + 4);
	// The total has to fit in 32 bits. The largest body that passes is 0xfffffff3 bytes, which
	// makes exactly 0xffffffff with the header.
	if (!u.ipc && 12 + blen > 0xffffffffu)
		return IDL_DECODE_MALFORMED;
	// A body cut short reports 0, nothing consumed. Inside an IDR record idr_nested turns that
	// into an error.
	if (len < 12 + blen)
		return 0;
	uint32_t disc = get32(buf + 8);
	// Stored before the member is decoded, because release needs it to find the arm if decoding
	// fails.
	set32(obj, disc);
	const idl_ref_arm *a = arm_of(u, disc);
	void *body = at(obj, 4);
	if (!a)
		return 12 + blen;  // unknown: the body area is left as it was
	// Cleared before anything below can fail, so that release sees either null or a block made
	// here.
	if (a->ref) {
		setp(body, nullptr);
		if (tlv && map)
			setp(map, nullptr);
	}
	if (a->type < 0)
		return 12 + blen;  // no definition yet: size 0, body accepted
	const idl_ref_type &mt = type_at(a->type);
	int64_t r;
	if (a->ref) {
		void *member = al.zeroed(mt.size);
		if (!member)
			return IDL_DECODE_NOMEM;
		// Linked in before its contents are decoded; on any later error the caller's release can
		// then reach it. The map below is handled in the same way.
		setp(body, member);
		void *mmap = nullptr;
		if (tlv && map) {
			mmap = al.zeroed(mt.map_size);
			if (!mmap)
				return IDL_DECODE_NOMEM;
			setp(map, mmap);
		}
		r = tlv ? tlv_dec(mt, member, mmap, buf + 12, blen, al) : idr_dec(mt, member, buf + 12, blen, al);
	} else {
		r = tlv ? tlv_dec(mt, body, map, buf + 12, blen, al) : idr_dec(mt, body, buf + 12, blen, al);
	}
	// This result stands for the entire body, so it is replaced by the body's length before the
	// sign and size are tested.
	if (r == IDL_DECODE_WHOLE)
		r = int64_t(blen);
	if (r < 0)
		return r;
	if (!u.ipc && uint64_t(r) != blen)
		return IDL_DECODE_MALFORMED;  // an IPC member may leave body unread
	return 12 + blen;
}

// One nested value that must take exactly its element.
int64_t tlv_nested(const idl_ref_type &t, void *obj, void *map, const uint8_t *val, uint64_t vlen,
    const Alloc &al)
{
	// Returns 0 on success, not a size. A record decoder stops early at a cut element, so a nested
	// value of 20 bytes of which 12 were taken shows up here as a mismatch and is refused.
	int64_t r = tlv_dec(t, obj, map, val, vlen, al);
	if (r < 0)
		return r;
	return uint64_t(r) == vlen ? 0 : IDL_DECODE_MALFORMED;
}

// A run of elements numbered like the first: how many, counting one
// whose header is in the input but whose value is cut off.
uint32_t run_length(const uint8_t *buf, uint64_t len, uint64_t off, uint32_t num, idl_ref_form fm)
{
	uint32_t n = 0;
	const uint64_t h = hdr_size(fm);
	// Relies on off never passing len, since the subtraction is unsigned. The next element starts
	// right at end without padding, as nested values are expected to fill whole words.
	while (len - off >= h) {
		uint32_t en;
		uint64_t vl;
		read_hdr(buf + off, fm, &en, &vl);
		if (en != num)
			break;
		// Counted before the value is checked, so a cut element makes the run one longer than what
		// can be read. run_item then refuses it, and the decode fails where it would otherwise
		// drop an item quietly.
		n++;
		uint64_t end = off + h + vl;
		if (end > len)
			break;
		off = end;
	}
	return n;
}

// The run's k-th element at *q: its value, checked to lie in the input.
bool run_item(const uint8_t *buf, uint64_t len, uint64_t *q, uint32_t num, uint64_t *vlen, idl_ref_form fm)
{
	// Repeats the checks of run_length for one element without moving *q; the caller advances it
	// after using the value.
	const uint64_t h = hdr_size(fm);
	if (len - *q < h)
		return false;
	uint32_t en;
	read_hdr(buf + *q, fm, &en, vlen);
	if (en != num)
		return false;
	return *q + h + *vlen <= len;
}

// One element of field f; *end is the element's unpadded end, moved to
// the run's end for the kinds that take a run.
int64_t tlv_field(const idl_ref_field &f, idl_ref_form fm, void *obj, void *map, const uint8_t *buf,
    uint64_t len, uint64_t off, uint64_t *end, const Alloc &al)
{
	// The caller has already checked that this header and its value lie within the input, so the
	// single-element kinds need not test against len.
	const uint64_t h = hdr_size(fm);
	uint32_t num;
	uint64_t vlen;
	read_hdr(buf + off, fm, &num, &vlen);
	const uint8_t *val = buf + off + h;
	void *v = at(obj, f.off);
	void *submap = map ? at(map, f.map_off) : nullptr;
	switch (f.kind) {
	case IDL_REF_EMPTY:
		return 0;  // any length, nothing stored
	case IDL_REF_SCALAR:
		// A longer value is accepted and its excess ignored; a shorter one is refused.
		if (vlen < f.width)
			return IDL_DECODE_MALFORMED;
		load_items(v, val, 1, f.width, fm);
		return 0;
	case IDL_REF_BITS: {
		if (vlen < f.width)
			return IDL_DECODE_MALFORMED;
		uint64_t x = 0;
		std::memcpy(&x, val, f.width);
		set_bits(v, f.shift, f.n, x);
		return 0;
	}
	// Accepts an integer of another width than the field's. A 4-byte 0x12345678 going into a
	// 2-byte field leaves 0x5678, a narrower one is extended with zeros, and a length other than
	// 1, 2, 4 or 8 stores 0.
	case IDL_REF_FLEX: {
		uint64_t x = 0;
		if (vlen == 1 || vlen == 2 || vlen == 4 || vlen == 8) {
			if (big(fm))
				x = from_be(val, uint32_t(vlen));
			else
				std::memcpy(&x, val, vlen);
		}
		std::memcpy(v, &x, f.width);  // little-endian: the low bytes
		return 0;
	}
	case IDL_REF_ARRAY: {
		// Takes whole items up to the array's size. Ten bytes of 4-byte items fill two slots and
		// the last two bytes are ignored; slots not reached stay zero from the clearing in
		// tlv_dec.
		uint64_t k = vlen / f.width;
		if (k > f.n)
			k = f.n;
		load_items(v, val, k, f.width, fm);
		return 0;
	}
	case IDL_REF_BYTES16: {
		// A pointer already set means the element came twice, and storing another would lose the
		// first block. An empty element leaves the pointer null, so a later one is still accepted.
		if (getp(v))
			return IDL_DECODE_MALFORMED;
		uint16_t n = uint16_t(vlen);
		std::memcpy(at(v, 4), &n, 2);
		if (vlen == 0)
			return 0;
		void *p = al.raw(vlen);
		if (!p)
			return IDL_DECODE_NOMEM;
		std::memcpy(p, val, vlen);
		setp(v, p);
		return 0;
	}
	case IDL_REF_BYTES: {
		if (getp(v))
			return IDL_DECODE_MALFORMED;
		set32(at(v, 4), uint32_t(vlen));
		if (vlen == 0)
			return 0;
		void *p = al.raw(vlen);
		if (!p)
			return IDL_DECODE_NOMEM;
		std::memcpy(p, val, vlen);
		setp(v, p);
		return 0;
	}
	case IDL_REF_PACKED: {
		if (getp(v))
			return IDL_DECODE_MALFORMED;
		// Bytes that do not make up a whole item are dropped: 10 bytes of 4-byte items give a
		// count of 2. With less than one item nothing is allocated.
		uint64_t count = vlen / f.width;
		set32(at(v, 4), uint32_t(count));
		if (count == 0)
			return 0;
		void *p = al.zeroed(count * f.width);
		if (!p)
			return IDL_DECODE_NOMEM;
		load_items(p, val, count, f.width, fm);
		setp(v, p);
		return 0;
	}
	case IDL_REF_NESTED: {
		const idl_ref_type &nt = type_at(f.type);
		// The value lies in place and has no pointer to test, so a repeat shows only through
		// memory it already owns. A repeat of a value that owns none is simply decoded over.
		if (holds(nt, v, submap))
			return IDL_DECODE_MALFORMED;
		return tlv_nested(nt, v, submap, val, vlen, al);
	}
	case IDL_REF_OPTSCALAR: {
		// A repeat, or a value too short for the scalar, is refused.
		if (getp(v) || vlen < f.width)
			return IDL_DECODE_MALFORMED;
		void *p = al.raw(f.width);
		if (!p)
			return IDL_DECODE_NOMEM;
		std::memcpy(p, val, f.width);
		setp(v, p);
		return 0;
	}
	case IDL_REF_OPT: {
		const idl_ref_type &nt = type_at(f.type);
		if (getp(v))
			return IDL_DECODE_MALFORMED;
		void *p = al.zeroed(nt.size);
		if (!p)
			return IDL_DECODE_NOMEM;
		// Attached before decoding, so a failure inside the record still leaves it reachable for
		// release.
		setp(v, p);
		return tlv_nested(nt, p, submap, val, vlen, al);
	}
	case IDL_REF_RECARRAY: {
		const idl_ref_type &it = type_at(f.type);
		uint32_t n = run_length(buf, len, off, f.elem, fm);
		uint64_t q = off;
		for (uint32_t k = 0; k < n; k++) {
			uint64_t l;
			if (!run_item(buf, len, &q, f.elem, &l, fm))
				return IDL_DECODE_MALFORMED;
			// Elements beyond the array are checked against the input and stepped over, not
			// stored: a run of 6 into 4 slots keeps the first 4. A shorter run leaves the
			// remaining slots zero.
			if (k < f.n) {
				void *item = at(v, k * it.size);
				void *imap = map ? at(submap, k * it.map_size) : nullptr;
				if (holds(it, item, imap))
					return IDL_DECODE_MALFORMED;
				int64_t r = tlv_nested(it, item, imap, buf + q + h, l, al);
				if (r < 0)
					return r;
			}
			q += h + l;
		}
		*end = q;
		return 0;
	}
	case IDL_REF_SEQ:
	case IDL_REF_SEQREF: {
		const idl_ref_type &it = type_at(f.type);
		bool ref = f.kind == IDL_REF_SEQREF;
		// A sequence has to arrive as one unbroken run. Without a map, a second run with the same
		// number after other elements ends up here and is refused.
		if (getp(v))
			return IDL_DECODE_MALFORMED;
		uint32_t n = run_length(buf, len, off, f.elem, fm);
		// The element that led here is part of the run, so n is at least 1. The product is formed
		// in 64 bits so that it can be compared with the allocator's 32-bit limit.
		uint64_t bytes = uint64_t(n) * (ref ? sizeof(void *) : it.size);
		if (bytes > 0xffffffffu)
			return IDL_DECODE_MALFORMED;
		set32(at(v, 4), n);  // the count before the items
		uint8_t *items = static_cast<uint8_t *>(al.zeroed(bytes));
		if (!items)
			return IDL_DECODE_NOMEM;
		setp(v, items);
		uint8_t *maps = nullptr;
		if (map) {
			maps = static_cast<uint8_t *>(getp(submap));
			if (!maps) {
				uint64_t mb = uint64_t(n) * it.map_size;
				if (mb > 0xffffffffu)
					return IDL_DECODE_MALFORMED;
				// One block holds the maps of all n items, cleared so that release can walk maps
				// that were not filled yet.
				maps = static_cast<uint8_t *>(al.zeroed(mb));
				if (!maps)
					return IDL_DECODE_NOMEM;
				setp(submap, maps);
			}
		}
		uint64_t q = off;
		for (uint32_t k = 0; k < n; k++) {
			uint64_t l;
			if (!run_item(buf, len, &q, f.elem, &l, fm))
				return IDL_DECODE_MALFORMED;
			void *item;
			if (ref) {
				item = al.zeroed(it.size);
				if (!item)
					return IDL_DECODE_NOMEM;
				// Each item is hung into the array before it is decoded, so release also finds the
				// one that failed.
				setp(items + 4 * k, item);
			} else {
				item = items + k * it.size;
			}
			int64_t r = tlv_nested(it, item, maps ? maps + k * it.map_size : nullptr, buf + q + h, l, al);
			if (r < 0)
				return r;
			q += h + l;
		}
		*end = q;
		return 0;
	}
	}
	return 0;
}

int64_t tlv_dec(const idl_ref_type &t, void *obj, void *map, const uint8_t *buf, uint64_t len,
    const Alloc &al)
{
	if (is_union(t))
		return union_dec(t, obj, map, buf, len, al, true);
	if (t.tkind == IDL_REF_T_EXTERN)
		return t.ext->tlv_decode(obj, map, buf, uint32_t(len), al.fn, al.arg);
	// Elements may be missing, so the object has to start from zero; clearing also sets the null
	// pointers that the repeat checks in tlv_field depend on. Union types return above and do not
	// get this clearing.
	std::memset(obj, 0, t.size);
	if (map)
		std::memset(map, 0, t.map_size);
	uint64_t off = 0;
	const uint64_t h = hdr_size(t.form);
	// Fewer bytes than a header end the loop without an error and are left uncounted in the
	// result. Since off never passes len, the subtraction cannot wrap.
	while (len - off >= h) {
		uint32_t num;
		uint64_t vl;
		read_hdr(buf + off, t.form, &num, &vl);
		uint64_t end = off + h + vl;
		if (end > len)
			return int64_t(off);  // a value cut off: stop before it
		// Without a map a repeated element goes on to tlv_field, where a scalar is overwritten and
		// a field that already holds a block is refused.
		const idl_ref_field *f = field_of(t, num);
		// Unknown elements are skipped; with a map the first occurrence wins.
		if (f && !(map && ((get32(at(map, f->bit_word)) >> f->bit) & 1))) {
			int64_t r = tlv_field(*f, t.form, obj, map, buf, len, off, &end, al);
			if (r < 0)
				return r;
			// Set only once the field has decoded. Elements with a bit already set are skipped on
			// later occurrences.
			if (map)
				set32(at(map, f->bit_word), get32(at(map, f->bit_word)) | (1u << f->bit));
		}
		// A last value of 5 bytes in an input of 13 ends at 13, and 16 would lie past the input,
		// so 13 is returned. That still equals the element length tlv_nested compares with.
		if (up4(end) > len)
			return int64_t(end);  // the last element's padding is missing
		off = up4(end);
	}
	return int64_t(off);
}

// A nested image at off. No image is empty, so one that comes back
// empty (a union or a hand-written holder cut short) is refused.
int64_t idr_nested(const idl_ref_type &t, void *obj, const uint8_t *buf, uint64_t len, uint64_t *off,
    const Alloc &al)
{
	// Rounding up by the caller can carry the offset past the input, for instance from 9 to 12
	// with 10 bytes. Testing first keeps the unsigned subtraction below from wrapping.
	if (*off > len)
		return IDL_DECODE_MALFORMED;
	int64_t r = idr_dec(t, obj, buf + *off, len - *off, al);
	if (r < 0)
		return r;
	if (r == 0)
		return IDL_DECODE_MALFORMED;
	*off += uint64_t(r);
	return 0;
}

int64_t idr_dec(const idl_ref_type &t, void *obj, const uint8_t *buf, uint64_t len, const Alloc &al)
{
	if (is_union(t))
		return union_dec(t, obj, nullptr, buf, len, al, false);
	if (t.tkind == IDL_REF_T_EXTERN)
		return t.ext->idr_decode(obj, buf, uint32_t(len), al.fn, al.arg);
	// Every pointer must be null before the first field is read, because an error return leaves
	// the object for release to walk.
	std::memset(obj, 0, t.size);
	uint64_t off = 0;
	const idl_ref_form fm = t.form;
	for (uint32_t i = 0; i < t.nfields; i++) {
		const idl_ref_field &f = t.fields[i];
		void *v = at(obj, f.off);
		switch (f.kind) {
		case IDL_REF_EMPTY:
		case IDL_REF_BYTES16:
			break;
		case IDL_REF_BITS: {
			off = up(off, f.width < 4 ? f.width : 4);
			if (off + f.width > len)
				return IDL_DECODE_MALFORMED;
			uint64_t x = 0;
			std::memcpy(&x, buf + off, f.width);
			set_bits(v, f.shift, f.n, x);
			off += f.width;
			break;
		}
		case IDL_REF_SCALAR:
		case IDL_REF_FLEX:
		case IDL_REF_ARRAY: {
			// Scalars are read here as arrays, so their table entries must have n equal to 1 to
			// match the single item idr_enc writes.
			uint64_t n = uint64_t(f.width) * f.n;
			off = up(off, f.width < 4 ? f.width : 4);
			if (off + n > len)
				return IDL_DECODE_MALFORMED;
			load_items(v, buf + off, f.n, f.width, fm);
			off += n;
			break;
		}
		case IDL_REF_BYTES:
		case IDL_REF_PACKED: {
			uint32_t w = f.kind == IDL_REF_BYTES ? 1 : f.width;
			off = up4(off);
			if (off + 4 > len)
				return IDL_DECODE_MALFORMED;
			uint32_t n = big(fm) ? uint32_t(from_be(buf + off, 4)) : get32(buf + off);
			off += 4;
			// Computed in 64 bits, so a large count cannot wrap and pass the test. With off at 8
			// and 5 single bytes, the input must reach up4(13) = 16.
			uint64_t bytes = uint64_t(n) * w;
			if (up4(off + bytes) > len) // the padding too, before allocating
				return IDL_DECODE_MALFORMED;
			set32(at(v, 4), n);
			if (n) {
				void *p = al.raw(bytes);
				if (!p)
					return IDL_DECODE_NOMEM;
				load_items(p, buf + off, n, w, fm);
				setp(v, p);
			}
			// May leave off unaligned; the next field or the end of the record rounds it up.
			off += bytes;
			break;
		}
		case IDL_REF_NESTED: {
			off = up4(off);
			int64_t r = idr_nested(type_at(f.type), v, buf, len, &off, al);
			if (r < 0)
				return r;
			break;
		}
		case IDL_REF_OPTSCALAR: {
			// Always there in the image, so always allocated.
			off = up(off, f.width < 4 ? f.width : 4);
			if (off + f.width > len)
				return IDL_DECODE_MALFORMED;
			void *p = al.raw(f.width);
			if (!p)
				return IDL_DECODE_NOMEM;
			std::memcpy(p, buf + off, f.width);
			setp(v, p);
			off += f.width;
			break;
		}
		case IDL_REF_OPT: {
			const idl_ref_type &nt = type_at(f.type);
			off = up4(off);
			void *p = al.zeroed(nt.size);
			if (!p)
				return IDL_DECODE_NOMEM;
			// An optional record is in every image, so after a decode it is present even if the
			// sender had none.
			setp(v, p);
			int64_t r = idr_nested(nt, p, buf, len, &off, al);
			if (r < 0)
				return r;
			break;
		}
		case IDL_REF_RECARRAY: {
			const idl_ref_type &it = type_at(f.type);
			for (uint32_t k = 0; k < f.n; k++) {
				off = up4(off);
				int64_t r = idr_nested(it, at(v, k * it.size), buf, len, &off, al);
				if (r < 0)
					return r;
			}
			break;
		}
		case IDL_REF_SEQ:
		case IDL_REF_SEQREF: {
			const idl_ref_type &it = type_at(f.type);
			bool ref = f.kind == IDL_REF_SEQREF;
			off = up4(off);
			if (off + 4 > len)
				return IDL_DECODE_MALFORMED;
			// If 40 bytes remain after the count and an item takes at least 12, a count of 3 may
			// go on while 4 would need 48 and is refused.
			uint32_t n = big(fm) ? uint32_t(from_be(buf + off, 4)) : get32(buf + off);
			off += 4;
			// An empty sequence allocates nothing and keeps the null pointer and zero count from
			// the clearing.
			if (n == 0)
				break;
			// A count the rest of the input cannot hold is refused
			// before anything is allocated.
			if (uint64_t(n) * min_image(it) > len - off)
				return IDL_DECODE_MALFORMED;
			// A separate limit from the one above: an item may be larger in memory than its
			// smallest image, so a count that fits the input can still exceed 32 bits here.
			uint64_t bytes = uint64_t(n) * (ref ? sizeof(void *) : it.size);
			if (bytes > 0xffffffffu)
				return IDL_DECODE_MALFORMED;
			uint8_t *items = static_cast<uint8_t *>(al.zeroed(bytes));
			if (!items)
				return IDL_DECODE_NOMEM;
			setp(v, items);
			// Set before any item is decoded, so a failure at item k lets release visit the whole
			// cleared array.
			set32(at(v, 4), n);
			for (uint32_t k = 0; k < n; k++) {
				void *item;
				if (ref) {
					item = al.zeroed(it.size);
					if (!item)
						return IDL_DECODE_NOMEM;
					setp(items + 4 * k, item);
				} else {
					item = items + k * it.size;
				}
				off = up4(off);
				int64_t r = idr_nested(it, item, buf, len, &off, al);
				if (r < 0)
					return r;
			}
			break;
		}
		}
	}
	// The closing padding is required here, unlike in tlv_dec, and it is part of the size
	// returned.
	if (up4(off) > len)
		return IDL_DECODE_MALFORMED;
	return int64_t(up4(off));
}

// ------------------------------------------------------------- maps

bool bit_of(const idl_ref_field &f, const void *map) { return (get32(at(map, f.bit_word)) >> f.bit) & 1; }

// Both maps must belong to obj, which decides what is compared: its discriminators pick the arms
// and its counts say how many item maps there are. Nested maps are compared even under a clear
// bit.
bool map_equal(const idl_ref_type &t, const void *obj, const void *a, const void *b)
{
	if (t.tkind == IDL_REF_T_EXTERN)
		return true;  // its own codecs own its map
	if (is_union(t)) {
		const idl_ref_arm *arm = arm_of(t, get32(obj));
		if (!arm || arm->type < 0)
			return true;
		const idl_ref_type &mt = type_at(arm->type);
		if (!arm->ref)
			return map_equal(mt, at(obj, 4), a, b);
		const void *ma = getp(a), *mb = getp(b);
		// Without two maps and a member there is nothing to walk, so the maps are equal if both
		// are there or both are missing.
		if (!ma || !mb || !getp(at(obj, 4)))
			return !ma == !mb;
		return map_equal(mt, getp(at(obj, 4)), ma, mb);
	}
	for (uint32_t i = 0; i < t.nfields; i++) {
		const idl_ref_field &f = t.fields[i];
		if (bit_of(f, a) != bit_of(f, b))
			return false;
		const void *v = at(obj, f.off);
		const void *sa = at(a, f.map_off), *sb = at(b, f.map_off);
		switch (f.kind) {
		case IDL_REF_NESTED:
			if (!map_equal(type_at(f.type), v, sa, sb))
				return false;
			break;
		// With no record to guide the walk, the two submaps are compared byte for byte.
		case IDL_REF_OPT:
			if (getp(v) ? !map_equal(type_at(f.type), getp(v), sa, sb) :
				      std::memcmp(sa, sb, type_at(f.type).map_size) != 0)
				return false;
			break;
		case IDL_REF_RECARRAY: {
			const idl_ref_type &it = type_at(f.type);
			for (uint32_t k = 0; k < f.n; k++)
				if (!map_equal(it, at(v, k * it.size), at(sa, k * it.map_size), at(sb, k * it.map_size)))
					return false;
			break;
		}
		case IDL_REF_SEQ:
		case IDL_REF_SEQREF: {
			const idl_ref_type &it = type_at(f.type);
			const uint8_t *ia = static_cast<const uint8_t *>(getp(sa));
			const uint8_t *ib = static_cast<const uint8_t *>(getp(sb));
			// Two missing arrays match; one missing array is a difference.
			if (!ia || !ib) {
				if (!ia != !ib)
					return false;
				break;
			}
			const uint8_t *items = static_cast<const uint8_t *>(getp(v));
			uint32_t count = get32(at(v, 4));
			for (uint32_t k = 0; k < count; k++) {
				// The map slot of a null reference is not looked at.
				const void *item = f.kind == IDL_REF_SEQREF ? getp(items + 4 * k) : items + k * it.size;
				if (item && !map_equal(it, item, ia + k * it.map_size, ib + k * it.map_size))
					return false;
			}
			break;
		}
		default:
			break;
		}
	}
	return true;
}

// Clears bits at random and sets none, so the result selects a subset of what the map selected
// before. The walk depends on obj and the map pointers, not on bits already cleared, so the same
// generator state gives the same thinned map.
void map_thin(const idl_ref_type &t, const void *obj, void *map, uint32_t (*rnd)(void *), void *rarg)
{
	if (t.tkind == IDL_REF_T_EXTERN)
		return;
	if (is_union(t)) {
		const idl_ref_arm *arm = arm_of(t, get32(obj));
		if (!arm || arm->type < 0)
			return;
		const idl_ref_type &mt = type_at(arm->type);
		if (!arm->ref)
			map_thin(mt, at(obj, 4), map, rnd, rarg);
		else if (getp(map) && getp(at(obj, 4)))
			map_thin(mt, getp(at(obj, 4)), getp(map), rnd, rarg);
		return;
	}
	for (uint32_t i = 0; i < t.nfields; i++) {
		const idl_ref_field &f = t.fields[i];
		// About one bit in three is cleared. Submaps are thinned even under a bit just cleared,
		// which keeps the sequence of draws independent of the outcome.
		if (rnd(rarg) % 3 == 0)
			set32(at(map, f.bit_word), get32(at(map, f.bit_word)) & ~(1u << f.bit));
		const void *v = at(obj, f.off);
		void *sm = at(map, f.map_off);
		switch (f.kind) {
		case IDL_REF_NESTED:
			map_thin(type_at(f.type), v, sm, rnd, rarg);
			break;
		case IDL_REF_OPT:
			if (getp(v))
				map_thin(type_at(f.type), getp(v), sm, rnd, rarg);
			break;
		case IDL_REF_RECARRAY: {
			const idl_ref_type &it = type_at(f.type);
			for (uint32_t k = 0; k < f.n; k++)
				map_thin(it, at(v, k * it.size), at(sm, k * it.map_size), rnd, rarg);
			break;
		}
		case IDL_REF_SEQ:
		case IDL_REF_SEQREF: {
			const idl_ref_type &it = type_at(f.type);
			uint8_t *maps = static_cast<uint8_t *>(getp(sm));
			// Without item maps there is nothing to thin, and the encoder sends such items in
			// full.
			if (!maps)
				break;
			const uint8_t *items = static_cast<const uint8_t *>(getp(v));
			uint32_t count = get32(at(v, 4));
			for (uint32_t k = 0; k < count; k++) {
				const void *item = f.kind == IDL_REF_SEQREF ? getp(items + 4 * k) : items + k * it.size;
				if (item)
					map_thin(it, item, maps + k * it.map_size, rnd, rarg);
			}
			break;
		}
		default:
			break;
		}
	}
}

// Negative error codes and sizes up to 0x7fffffff keep their value when narrowed.
int32_t result(int64_t r) { return int32_t(r); }

} // namespace

// Matches the full name exactly and returns null if the table has no such type.
const idl_ref_type *idl_ref_find(const char *name)
{
	for (uint32_t i = 0; i < idl_ref_ntypes; i++)
		if (std::strcmp(idl_ref_types[i].name, name) == 0)
			return &idl_ref_types[i];
	return nullptr;
}

// The object must be laid out as the type says. A null map sends every field that is present.
std::vector<uint8_t> idl_ref_tlv_encode(const idl_ref_type *t, const void *obj, const void *map)
{
	return tlv_enc(*t, obj, map);
}

std::vector<uint8_t> idl_ref_idr_encode(const idl_ref_type *t, const void *obj) { return idr_enc(*t, obj); }

// On an error the object may already own blocks, so the caller still has to release it, with the
// same map that was passed here.
int32_t idl_ref_tlv_decode(const idl_ref_type *t, void *obj, void *map, const uint8_t *buf, uint32_t len,
    idl_alloc_fn alloc, void *arg)
{
	return result(tlv_dec(*t, obj, map, buf, len, Alloc{alloc, arg}));
}

int32_t idl_ref_idr_decode(const idl_ref_type *t, void *obj, const uint8_t *buf, uint32_t len,
    idl_alloc_fn alloc, void *arg)
{
	return result(idr_dec(*t, obj, buf, len, Alloc{alloc, arg}));
}

// The map must be the one given to the decoder, or null if there was none; otherwise the item maps
// it owns are not reached.
void idl_ref_tlv_release(const idl_ref_type *t, void *obj, void *map, idl_free_fn fr, void *arg)
{
	release(*t, obj, map, true, fr, arg);
}

void idl_ref_idr_release(const idl_ref_type *t, void *obj, idl_free_fn fr, void *arg)
{
	release(*t, obj, nullptr, false, fr, arg);
}

bool idl_ref_map_equal(const idl_ref_type *t, const void *obj, const void *a, const void *b)
{
	return map_equal(*t, obj, a, b);
}

void idl_ref_map_thin(const idl_ref_type *t, const void *obj, void *map, uint32_t (*rnd)(void *), void *rarg)
{
	map_thin(*t, obj, map, rnd, rarg);
}
