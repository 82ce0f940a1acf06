// 32-bit index tables: itable16 lower tables under an itable16 upper table.

#include "net/lookup/itable_wide.h"

// Builds the 32-bit table from 16-bit ones: the traits struct maps the lower-table operations that
// the Wide template needs onto itable16 calls, and the extern "C" functions pass their arguments
// to that one instance. The upper 16 bits of an index pick a slot of the upper itable16, the lower
// 16 bits a slot of the itable16 found there, so 0x00051234 is slot 0x1234 of block 5. Setting the
// chassis-local size is worked out here in full, because it has to keep the table record and the
// lower table of block 0 in step.
MALLOC_DEFINE(M_ITABLE32, "itable32", "sparse 32-bit index tables");

namespace {

// The upper-table calls come from Top16. The itable16 functions take an index by address, so the
// wrappers below pass the address of their own by-value copy.
struct Tr32 : itable_wide::Top16 {
	using table = struct itable32;
	using index = uint32_t;
	using range = struct itable32_range;
	using params = struct itable32_params;
	using lower = struct itable16;
	using lower_index = uint16_t;
	static constexpr unsigned shift = 16;
	// An unpacked public allocation starts at the block of the high-water mark, not at block 0.
	static constexpr bool wide_public_from_zero = false;
	// When a newly created lower table has no room, the allocation may go on to the next block.
	static constexpr bool single_new_lower = false;
	static constexpr uint32_t maxindex_default = ITABLE32_MAXINDEX;
	static constexpr const char *file = "sys/net/itable32";
	static inline struct malloc_type *const mtype = M_ITABLE32;

	static lower *lower_create(uint32_t nres, uint32_t npriv, uint32_t nlocal,
				   uint32_t mask)
	{
		struct itable16_params p = {nres, npriv, nlocal, 0, mask};
		return itable16_create_with_invalid_mask(&p);
	}
	static int lower_destroy(lower *l) { return itable16_destroy(l); }
	static void lower_add_range(lower *l, uint16_t off, uint32_t a, uint32_t b,
				    uint32_t c)
	{
		struct itable16_range_sizes r = {a, b, c};
		itable16_add_range(l, off, &r);
	}
	static void lower_set_packed(lower *l, int f) { itable16_set_packed(l, f); }
	static void lower_set_maxindex(lower *l, uint16_t low)
	{
		// Turns the inclusive limit of the wide table into the count that itable16 keeps: low
		// 0xffff becomes 65536, the full size that lower_reset_maxindex also sets.
		itable16_set_maxindex(l, (uint32_t)low + 1);
	}
	static void lower_reset_maxindex(lower *l) { itable16_set_maxindex(l, ITABLE16_SIZE); }
	// A full itable16 reports 65536, which fits the 32-bit field, so the plain field serves here
	// where an itable32 below needs its high-water call.
	static uint32_t lower_max_entry(lower *l) { return l->max_entry; }
	static int lower_insert(lower *l, void *v, uint16_t i) { return itable16_insert(l, v, &i); }
	static void *lower_lookup(lower *l, uint16_t i) { return itable16_lookup(l, &i); }
	static void *lower_lookup_incl(lower *l, uint16_t i)
	{
		return itable16_lookup_including_invalid(l, &i);
	}
	static void lower_remove(lower *l, uint16_t i) { itable16_remove(l, &i); }
	static void *lower_replace(lower *l, uint16_t i, void *v)
	{
		return itable16_replace(l, &i, v);
	}
	static int lower_invalidate(lower *l, uint16_t i) { return itable16_invalidate(l, &i); }
	static int lower_reference(lower *l, uint16_t i) { return itable16_reference_dep(l, &i); }
	static int lower_dereference(lower *l, uint16_t i)
	{
		return itable16_dereference_dep(l, &i);
	}
	static int lower_alloc(lower *l, lower *dep, void *v, uint16_t *out, int code)
	{
		return itable16_alloc_with_dep(l, dep, v, out, code);
	}
	static void *lower_getnext(lower *l, uint16_t *key, uint16_t *out, int sel)
	{
		return itable16_getnext(l, key, out, sel);
	}
	static int64_t lower_prev_used(lower *l, uint16_t i) { return itable16_prev_used(l, i); }
};

using W = itable_wide::Wide<Tr32>;

} // namespace

extern "C" {

struct itable32 *itable32_create_with_invalid_mask(struct itable32_params *p)
{
	return W::create(p);
}

struct itable32 *itable32_create(struct itable32_params *p)
{
	// Overwrites the mask in the caller's record. A null p is left to W::create, which panics on
	// it.
	if (p != nullptr)
		p->invalid_mask = ITABLE_DEFAULT_MASK;
	return W::create(p);
}

int itable32_destroy(struct itable32 *t) { return W::destroy(t); }
int itable32_insert(struct itable32 *t, void *v, uint32_t i) { return W::insert(t, v, i); }
void *itable32_lookup(struct itable32 *t, uint32_t i) { return W::lookup(t, i); }
void *itable32_lookup_including_invalid(struct itable32 *t, uint32_t i)
{
	return W::lookup_including_invalid(t, i);
}
void itable32_remove(struct itable32 *t, uint32_t i) { W::remove(t, i); }
void *itable32_replace(struct itable32 *t, uint32_t i, void *v) { return W::replace(t, i, v); }
int itable32_invalidate(struct itable32 *t, uint32_t i)
{
	return t != nullptr ? W::invalidate(t, i) : 0;
}
int itable32_reference_dep(struct itable32 *t, uint32_t i) { return W::reference_dep(t, i); }
int itable32_dereference_dep(struct itable32 *t, uint32_t i)
{
	return W::dereference_dep(t, i);
}
int itable32_alloc(struct itable32 *t, void *v, uint32_t *out, int kind)
{
	return W::alloc(t, nullptr, v, out, kind);
}
int itable32_alloc_with_dep(struct itable32 *t, struct itable32 *dep, void *v,
			    uint32_t *out, int kind)
{
	return W::alloc(t, dep, v, out, kind);
}
void *itable32_getnext(struct itable32 *t, uint32_t *key, uint32_t *out, int sel)
{
	return W::getnext(t, key, out, sel);
}
void itable32_set_packed(struct itable32 *t, int flag) { W::set_packed(t, flag); }
void itable32_set_maxindex(struct itable32 *t, uint32_t n) { W::set_maxindex(t, n); }
void itable32_set_max_public_index(struct itable32 *t, uint32_t n)
{
	W::set_max_public_index(t, n);
}
int itable32_add_range(struct itable32 *t, uint32_t s, uint32_t nres, uint32_t npriv,
		       uint32_t nlocal)
{
	return W::add_range(t, s, nres, npriv, nlocal);
}
struct itable16 *itable32_alloc_lower(struct itable32 *t, uint32_t block)
{
	return W::alloc_lower(t, (uint16_t)block);
}
// Gives 2^32 when index 0xffffffff is in use, a state in which max_entry itself reads 0.
uint64_t itable32_high_water(struct itable32 *t) { return W::high_water(t); }
int itable32_insert_whole(struct itable32 *t, void *v, uint32_t i)
{
	// The true admits index 0xffffffff; the limit in maxindex still applies.
	return W::insert(t, v, i, true);
}
int itable32_reference_whole(struct itable32 *t, uint32_t i)
{
	return W::reference_dep(t, i, true);
}
int64_t itable32_prev_used(struct itable32 *t, uint32_t i)
{
	// W::prev_used goes on to t->top without a test when the first block has no lower table, so a
	// missing table must be answered here.
	if (t == nullptr || t->top == nullptr)
		return -1;
	return W::prev_used(t, i);
}

// The chassis-local area of a 32-bit table always lies in block 0.
int itable32_set_chassis_local(struct itable32 *t, uint32_t n)
{
	struct itable32_range &r0 = t->range[0];
	// The size can be set once: a non-zero one is kept and answered with EEXIST.
	if (r0.nlocal != 0) {
		kern_log(LOG_ERR,
			 "%s:Cant increase chassis local range for table %p needed "
			 "chassis local %d already configured %d\n",
			 __func__, t, (int)n, (int)r0.nlocal);
		return EEXIST;
	}
	// The new area begins at nres + npriv, so nothing may be in use from there up. With 16
	// reserved and 16 private indexes a high-water mark of 32 passes and 33 gives ENOSPC.
	if (r0.nres + r0.npriv < W::high_water(t) || r0.nres + r0.npriv + n > t->maxindex) {
		kern_log(LOG_ERR,
			 "%s:Cant increase chassis local range for table %p nres=%d "
			 "npriv=%d local=%d total=%d maxentry=%d\n",
			 __func__, t, (int)r0.nres, (int)r0.npriv, (int)n,
			 (int)t->maxindex, (int)t->max_entry);
		return ENOSPC;
	}
	// The area has to end inside block 0, since the step below adjusts that one lower table.
	if (r0.nres + r0.npriv + n > ITABLE16_SIZE) {
		kern_log(LOG_ERR,
			 "%s: Cant resize chassis local range. Total till  chassis "
			 "local = %d, end = %d table=%p\n",
			 __func__, (int)n, (int)(r0.nres + r0.npriv + n), t);
		return ENOSPC;
	}
	uint16_t b0 = 0;
	struct itable16 *lower = (struct itable16 *)itable16_lookup(t->top, &b0);
	// Without a lower table there is nothing to push down: alloc_lower reads the size from
	// range[0] when it creates the table.
	if (lower != nullptr) {
		uint32_t used = lower->range[0].nres + lower->range[0].npriv;
		// Slots left after the lower table's own reserved and private areas; the comparison keeps
		// the unsigned difference from wrapping.
		uint32_t room = lower->maxindex > used ? lower->maxindex - used : 0;
		uint32_t m = n;
		if (n > room) {
			kern_log(LOG_ERR,
				 "%s: chassis local range remaining.  chassis local = "
				 "%d, remaining = %d, table=%p\n",
				 __func__, (int)n, (int)room, t);
			m = room;
		}
		int error = itable16_set_chassis_local(lower, (uint16_t)m);
		if (error != 0)
			return error;
	}
	// Stored last, so a refusal by the lower table leaves the size at 0 and the call can be
	// repeated.
	r0.nlocal = n;
	return 0;
}

} // extern "C"
