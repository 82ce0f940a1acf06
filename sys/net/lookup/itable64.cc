// 64-bit index tables: itable32 lower tables of 2^32 indexes each.

#include "net/lookup/itable_wide.h"

// Instantiates the Wide template for full 64-bit indexes, with an itable32 as the upper table and
// itable32 tables below it. Since an itable32 is itself two levels of itable16, a lookup that
// finds its value passes through four of them: two for the upper 32 bits and two for the lower 32.
MALLOC_DEFINE(M_ITABLE64, "itable64", "sparse 64-bit index tables");

namespace {

// Both bases are needed: Top32 supplies the upper-table calls, Lower32 the lower-table calls and
// the block size of 2^32.
struct Tr64 : itable_wide::Top32, itable_wide::Lower32 {
	using table = struct itable64;
	using index = uint64_t;
	using range = struct itable64_range;
	using params = struct itable64_params;
	using block = uint32_t;
	// No uint64_t exceeds this default, so until a smaller limit is set, the separate last-index
	// test in Wide is the bound that insert meets.
	static constexpr uint64_t maxindex_default = ITABLE64_MAXINDEX;
	static constexpr const char *file = "sys/net/itable64";
	static inline struct malloc_type *const mtype = M_ITABLE64;
};

using W = itable_wide::Wide<Tr64>;

} // namespace

extern "C" {

struct itable64 *itable64_create_with_invalid_mask(struct itable64_params *p) { return W::create(p); }
struct itable64 *itable64_create(struct itable64_params *p)
{
	// The default mask is written into the caller's record.
	if (p != nullptr)
		p->invalid_mask = ITABLE_DEFAULT_MASK;
	return W::create(p);
}
int itable64_destroy(struct itable64 *t) { return W::destroy(t); }
int itable64_insert(struct itable64 *t, void *v, uint64_t *i) { return W::insert(t, v, *i); }
void *itable64_lookup(struct itable64 *t, uint64_t *i) { return W::lookup(t, *i); }
void itable64_remove(struct itable64 *t, uint64_t *i) { W::remove(t, *i); }
void *itable64_replace(struct itable64 *t, uint64_t *i, void *v) { return W::replace(t, *i, v); }
int itable64_invalidate(struct itable64 *t, uint64_t *i)
{
	// With a null table the index pointer is not read.
	return t != nullptr ? W::invalidate(t, *i) : 0;
}
int itable64_reference_dep(struct itable64 *t, uint64_t *i) { return W::reference_dep(t, *i); }
int itable64_dereference_dep(struct itable64 *t, uint64_t *i)
{
	return W::dereference_dep(t, *i);
}
int itable64_alloc(struct itable64 *t, void *v, uint64_t *out, int kind)
{
	return W::alloc(t, nullptr, v, out, kind);
}
int itable64_alloc_with_dep(struct itable64 *t, struct itable64 *dep, void *v,
			    uint64_t *out, int kind)
{
	return W::alloc(t, dep, v, out, kind);
}
void *itable64_getnext(struct itable64 *t, uint64_t *key, uint64_t *out, int sel)
{
	return W::getnext(t, key, out, sel);
}
void itable64_set_packed(struct itable64 *t, int flag) { W::set_packed(t, flag); }
void itable64_set_maxindex(struct itable64 *t, uint64_t *n) { W::set_maxindex(t, *n); }
void itable64_set_max_public_index(struct itable64 *t, uint64_t *n)
{
	W::set_max_public_index(t, *n);
}
int itable64_add_range(struct itable64 *t, uint64_t *s, uint64_t nres, uint64_t npriv,
		       uint64_t nlocal)
{
	return W::add_range(t, *s, nres, npriv, nlocal);
}

} // extern "C"
