// Index tables of the interface layer over the 16-bit table.

#include "net/lookup/ift.h"

#include "sys/systm.h"

#define IFT_ASSERT(e)                                                          \
	do {                                                                   \
		if (!(e))                                                      \
			panic("Assertion %s (file %s, line %d) failed!", #e,   \
			      "sys/net/if", __LINE__);                         \
	} while (0)

namespace {

// Zeroed storage that nobody set up: one reserved index, nothing else.
void ift_setup(ift *t)
{
	if (t->maxindex == 0) {
		struct itable16_params p = {1, 0, 0, 0, ITABLE_DEFAULT_MASK};
		itable16_init(t, &p);
	}
}

} // namespace

extern "C" {

void ift_init(ift *t, const struct ift_sizes *sizes)
{
	IFT_ASSERT(sizes != nullptr);
	struct itable16_params p = {sizes->nres, sizes->npriv, sizes->nlocal, 1,
				    ITABLE_DEFAULT_MASK};
	itable16_init(t, &p);
}

int ift_insert(ift *t, void *obj, uint16_t idx)
{
	ift_setup(t);
	return itable16_insert(t, obj, &idx);
}

int ift_alloc(ift *t, void *obj, ift *dep, uint16_t *idx, int kind)
{
	ift_setup(t);
	int code = kind == IFT_PRIVATE		? ITABLE_PRIVATE
		   : kind == IFT_CHASSIS_LOCAL ? ITABLE_CHASSIS_LOCAL
					       : ITABLE_PUBLIC;
	return itable16_alloc_with_dep(t, dep, obj, idx, code);
}

void *ift_lookup(ift *t, uint16_t idx)
{
	return itable16_lookup(t, &idx);
}

void ift_remove(ift *t, uint16_t idx)
{
	itable16_remove(t, &idx);
}

int ift_invalidate(ift *t, uint16_t idx)
{
	return itable16_invalidate(t, &idx);
}

void *ift_getnext(ift *t, uint16_t idx, int kind)
{
	int sel = kind == IFT_PRIVATE		? ITABLE_WALK_RES_PRIV
		  : kind == IFT_CHASSIS_LOCAL ? ITABLE_WALK_RES_LOCAL
					      : ITABLE_WALK_ALL;
	return itable16_getnext(t, &idx, nullptr, sel);
}

uint16_t ift_getnext_index(ift *t, uint16_t idx)
{
	uint16_t out = 0;
	if (itable16_getnext(t, &idx, &out, ITABLE_WALK_ALL) == nullptr)
		return 0;
	return out;
}

int ift_reference(ift *t, uint16_t idx)
{
	return itable16_reference_dep(t, &idx);
}

void ift_dereference(ift *t, uint16_t idx)
{
	if (itable16_dereference_dep(t, &idx) != 0)
		panic("ift_dereference");
}

void ift_set_maxindex(ift *t, uint32_t n)
{
	itable16_set_maxindex(t, n);
}

uint32_t ift_get_maxindex(ift *t)
{
	return t->maxindex;
}

uint16_t ift_get_max_public_entry(ift *t)
{
	return t->max_public_entry != 0 ? (uint16_t)(t->max_public_entry - 1) : 0;
}

int ift_add_range(ift *t, uint32_t start, const struct ift_sizes *sizes)
{
	IFT_ASSERT(sizes != nullptr);
	struct itable16_range_sizes r = {sizes->nres, sizes->npriv, sizes->nlocal};
	return itable16_add_range(t, start, &r);
}

int ift_set_chassis_local(ift *t, uint32_t count)
{
	if (t == nullptr)
		return -1;
	return itable16_set_chassis_local(t, (uint16_t)(count * 64));
}

} // extern "C"
