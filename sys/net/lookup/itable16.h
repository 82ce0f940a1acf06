#pragma once
// Sparse 16-bit index tables: index -> non-zero 32-bit value in a
// three-level array, with reserved, private, chassis-local and public
// areas in up to two ranges, head-first or tail-first allocation,
// dependency (count) tables and invalid markers.

#include "sys/types.h"
#include "sys/malloc.h"

// Area codes of allocation.
#define ITABLE_RESERVED 1
#define ITABLE_PRIVATE 2
#define ITABLE_CHASSIS_LOCAL 4
#define ITABLE_PUBLIC 8
// Walk selectors.
#define ITABLE_WALK_ALL 15
#define ITABLE_WALK_RES_PRIV 3
#define ITABLE_WALK_RES_LOCAL 5

#define ITABLE_INVALID_VALUE 0x3fffffffu   // the marker invalidate stores
#define ITABLE_DEFAULT_MASK 0xffffffffu

#define ITABLE16_SIZE 65536u
#define ITABLE16_L1 16
#define ITABLE16_L2 64
#define ITABLE16_LEAF 64

struct itable16_range {
	uint32_t start;
	uint32_t nres;
	uint32_t npriv;
	uint32_t nlocal;
	uint32_t end;
};

struct itable16 {
	uint32_t invalid_mask;
	uint32_t max_entry;
	uint32_t maxindex;
	struct itable16_range range[2];
	uint32_t max_res_entry;
	uint32_t max_priv_entry;
	uint32_t max_local_entry;
	uint32_t max_public_entry;
	uint32_t next_res;
	uint32_t next_priv;
	uint32_t next_local;
	uint32_t next_public;
	uint32_t packed;
	uint32_t head_grow;
	uint32_t **level1[ITABLE16_L1];   // -> 64 leaf pointers -> 64 slots
};
static_assert(offsetof(struct itable16, invalid_mask) == 0);
static_assert(offsetof(struct itable16, max_entry) == 4);
static_assert(offsetof(struct itable16, maxindex) == 8);
static_assert(offsetof(struct itable16, range) == 12);
static_assert(sizeof(struct itable16_range) == 20);
static_assert(offsetof(struct itable16, max_res_entry) == 52);
static_assert(offsetof(struct itable16, next_res) == 68);
static_assert(offsetof(struct itable16, packed) == 84);
static_assert(offsetof(struct itable16, head_grow) == 88);
static_assert(sizeof(void *) != 4 || offsetof(struct itable16, level1) == 92);
static_assert(sizeof(void *) != 4 || sizeof(struct itable16) == 156);

// Creation record.
struct itable16_params {
	uint32_t nres;
	uint32_t npriv;
	uint32_t nlocal;
	uint32_t head_grow;
	uint32_t invalid_mask;
};
static_assert(sizeof(struct itable16_params) == 20);

// Sizes of an added range.
struct itable16_range_sizes {
	uint32_t nres;
	uint32_t npriv;
	uint32_t nlocal;
};
static_assert(sizeof(struct itable16_range_sizes) == 12);

MALLOC_DECLARE(M_ITABLE16);

__BEGIN_DECLS
struct itable16 *itable16_create_with_invalid_mask(struct itable16_params *p);
struct itable16 *itable16_create(struct itable16_params *p);
void itable16_init_with_invalid_mask(struct itable16 *t, struct itable16_params *p);
void itable16_init(struct itable16 *t, struct itable16_params *p);
// Frees a table's storage and leaves it zeroed (a table embedded in a
// larger record, or one a test starts again); returns the entries it held.
int itable16_release(struct itable16 *t);
int itable16_destroy(struct itable16 *t);
int itable16_insert(struct itable16 *t, void *value, uint16_t *idx);
void *itable16_lookup(struct itable16 *t, uint16_t *idx);
void *itable16_lookup_including_invalid(struct itable16 *t, uint16_t *idx);
void itable16_remove(struct itable16 *t, uint16_t *idx);
void *itable16_replace(struct itable16 *t, uint16_t *idx, void *value);
int itable16_invalidate(struct itable16 *t, uint16_t *idx);
int itable16_alloc(struct itable16 *t, void *value, uint16_t *idx, int kind);
int itable16_alloc_with_dep(struct itable16 *t, struct itable16 *dep, void *value,
			    uint16_t *idx, int kind);
void *itable16_getnext(struct itable16 *t, uint16_t *key, uint16_t *out, int sel);
int itable16_reference_dep(struct itable16 *t, uint16_t *idx);
int itable16_dereference_dep(struct itable16 *t, uint16_t *idx);
void itable16_set_packed(struct itable16 *t, int flag);
void itable16_set_maxindex(struct itable16 *t, uint32_t n);
void itable16_set_max_public_index(struct itable16 *t, uint32_t n);
uint32_t itable16_get_maxindex(struct itable16 *t);
int itable16_set_chassis_local(struct itable16 *t, uint16_t n);
int itable16_add_range(struct itable16 *t, uint32_t start, struct itable16_range_sizes *r);

// Used by the wider tables: the highest non-zero slot at or below idx, or
// -1 when none.
int32_t itable16_prev_used(struct itable16 *t, uint32_t idx);
__END_DECLS

static inline bool itable_is_marker(uint32_t mask, uint32_t v)
{
	return (v & mask) == (mask & 0x3fffffffu);
}
