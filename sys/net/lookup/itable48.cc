// 48-bit index tables: itable32 lower tables of 2^32 indexes each.

#include "net/lookup/itable_wide.h"

// Instantiates the Wide template for 48-bit indexes held in a uint64_t: bits 32 to 47 select a
// slot of an itable16, and the low 32 bits an index in the itable32 stored there. The functions
// below read the index through its pointer and pass it on by value, so index 0x512345678 becomes
// block 5, low part 0x12345678.
MALLOC_DEFINE(M_ITABLE48, "itable48", "sparse 48-bit index tables");

namespace {

struct Tr48 : itable_wide::Top16, itable_wide::Lower32 {
	using table = struct itable48;
	using index = uint64_t;
	using range = struct itable64_range;
	using params = itable48_params;
	using block = uint16_t;
	// The type could hold more than 48 bits, so this limit is what makes insert answer 2^48 and
	// above with EINVAL.
	static constexpr uint64_t maxindex_default = ITABLE48_MAXINDEX;
	static constexpr const char *file = "sys/net/itable48";
	static inline struct malloc_type *const mtype = M_ITABLE48;
};

using W = itable_wide::Wide<Tr48>;

} // namespace

extern "C" {

struct itable48 *itable48_create_with_invalid_mask(itable48_params *p) { return W::create(p); }
struct itable48 *itable48_create(itable48_params *p)
{
	// Changes the caller's record; a null p goes on to the assertion in W::create.
	if (p != nullptr)
		p->invalid_mask = ITABLE_DEFAULT_MASK;
	return W::create(p);
}
int itable48_destroy(struct itable48 *t) { return W::destroy(t); }
int itable48_insert(struct itable48 *t, void *v, uint64_t *i) { return W::insert(t, v, *i); }
void *itable48_lookup(struct itable48 *t, uint64_t *i) { return W::lookup(t, *i); }
void itable48_remove(struct itable48 *t, uint64_t *i) { W::remove(t, *i); }
void *itable48_replace(struct itable48 *t, uint64_t *i, void *v) { return W::replace(t, *i, v); }
int itable48_invalidate(struct itable48 *t, uint64_t *i)
{
	// The table is tested first, so a null one returns 0 without reading *i.
	return t != nullptr ? W::invalidate(t, *i) : 0;
}
int itable48_reference_dep(struct itable48 *t, uint64_t *i) { return W::reference_dep(t, *i); }
int itable48_dereference_dep(struct itable48 *t, uint64_t *i)
{
	return W::dereference_dep(t, *i);
}
int itable48_alloc(struct itable48 *t, void *v, uint64_t *out, int kind)
{
	return W::alloc(t, nullptr, v, out, kind);
}
int itable48_alloc_with_dep(struct itable48 *t, struct itable48 *dep, void *v,
			    uint64_t *out, int kind)
{
	return W::alloc(t, dep, v, out, kind);
}
void *itable48_getnext(struct itable48 *t, uint64_t *key, uint64_t *out, int sel)
{
	return W::getnext(t, key, out, sel);
}
void itable48_set_packed(struct itable48 *t, int flag) { W::set_packed(t, flag); }
// A limit of 0 is ignored by W::set_maxindex.
void itable48_set_maxindex(struct itable48 *t, uint64_t *n) { W::set_maxindex(t, *n); }
void itable48_set_max_public_index(struct itable48 *t, uint64_t *n)
{
	W::set_max_public_index(t, *n);
}
int itable48_add_range(struct itable48 *t, uint64_t *s, uint64_t nres, uint64_t npriv,
		       uint64_t nlocal)
{
	return W::add_range(t, *s, nres, npriv, nlocal);
}

} // extern "C"
