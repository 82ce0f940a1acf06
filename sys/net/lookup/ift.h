#pragma once
// Index tables of the interface layer: a 16-bit table embedded by value,
// indexes passed by value, short kind codes, set up on first use.

#include "net/lookup/itable16.h"

typedef struct itable16 ift;

// Kind codes of allocation (others: public) and of walks (others: all).
#define IFT_PRIVATE 1
#define IFT_CHASSIS_LOCAL 2

struct ift_sizes {
	uint16_t nres;
	uint16_t npriv;
	uint16_t nlocal;
};
static_assert(sizeof(struct ift_sizes) == 6);

__BEGIN_DECLS
void ift_init(ift *t, const struct ift_sizes *sizes);
int ift_insert(ift *t, void *obj, uint16_t idx);
int ift_alloc(ift *t, void *obj, ift *dep, uint16_t *idx, int kind);
void *ift_lookup(ift *t, uint16_t idx);
void ift_remove(ift *t, uint16_t idx);
int ift_invalidate(ift *t, uint16_t idx);
void *ift_getnext(ift *t, uint16_t idx, int kind);
uint16_t ift_getnext_index(ift *t, uint16_t idx);
int ift_reference(ift *t, uint16_t idx);
void ift_dereference(ift *t, uint16_t idx);
void ift_set_maxindex(ift *t, uint32_t n);
uint32_t ift_get_maxindex(ift *t);
uint16_t ift_get_max_public_entry(ift *t);
int ift_add_range(ift *t, uint32_t start, const struct ift_sizes *sizes);
int ift_set_chassis_local(ift *t, uint32_t count);
__END_DECLS
