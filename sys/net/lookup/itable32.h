/*
 * Declares the records and calls of the three wide tables. Each table record holds the limits and
 * area sizes of its whole index space and points to an upper table, whose values are lower tables
 * created as blocks come into use. Callers create a table from a parameter record, may then add a
 * second range or lower the limit, and enter values at a chosen index with insert or at a free one
 * with alloc. The 48- and 64-bit tables use itable32 as their lower table, and a few itable32
 * calls exist for that purpose.
 */
#pragma once
// Wide sparse index tables: 32-, 48- and 64-bit indexes in two levels of
// narrower tables (an upper table whose slots are lower tables), with the
// areas, markers, allocation orders and walks of the 16-bit table.

#include "net/lookup/itable16.h"

// The three areas follow one another from start: reserved, private, chassis-local. With start 0
// and sizes 16, 100 and 8 they begin at 0, 16 and 116, and public indexes follow from 124.
struct itable32_range {
	uint32_t start;
	uint32_t nres;
	uint32_t npriv;
	uint32_t nlocal;
	// Zero marks the range as unused; the code tests this field, not the sizes.
	uint32_t end;
};

struct itable32 {
	// Bits of a value that are compared with the marker. With 0xffffff00, the values 0x3fffff00 to
	// 0x3fffffff count as markers.
	uint32_t invalid_mask;
	// One past the highest index in use, 0 when empty. It also reads 0 when 0xffffffff is in use;
	// itable32_high_water tells the two apart.
	uint32_t max_entry;
	uint32_t maxindex;      // inclusive
	struct itable32_range range[2];
	uint16_t packed;
	// Block where a packed public allocation starts. Such an allocation sets it to the block it
	// used, and a removal in a lower block moves it down.
	uint16_t low_block;
	struct itable16 *top;   // block (index >> 16) -> lower itable16
};
static_assert(offsetof(struct itable32, max_entry) == 4);
static_assert(offsetof(struct itable32, maxindex) == 8);
static_assert(offsetof(struct itable32, range) == 12);
// 12 bytes of scalars and two ranges of 20 give 52; the two 16-bit fields then bring top to 56,
// which suits both 4- and 8-byte pointers.
static_assert(offsetof(struct itable32, packed) == 52);
static_assert(offsetof(struct itable32, low_block) == 54);
static_assert(offsetof(struct itable32, top) == 56);

struct itable32_params {
	uint32_t nres;
	uint32_t npriv;
	uint32_t nlocal;
	// The upper 24 bits must be set, or creation returns null.
	uint32_t invalid_mask;
};
static_assert(sizeof(struct itable32_params) == 16);

struct itable64_range {
	uint64_t start;
	uint64_t nres;
	uint64_t npriv;
	uint64_t nlocal;
	uint64_t end;
};

struct itable48 {
	uint32_t invalid_mask;
	uint64_t max_entry;
	uint64_t maxindex;
	struct itable64_range range[2];
	uint16_t packed;
	// Block numbers are 16 bits wide here, as the upper table is an itable16.
	uint16_t low_block;
	struct itable16 *top;   // bits 32..47 -> lower itable32
};

struct itable64 {
	uint32_t invalid_mask;
	uint64_t max_entry;
	uint64_t maxindex;
	struct itable64_range range[2];
	uint16_t packed;
	// Needs 32 bits, since the upper table is an itable32 with that many blocks.
	uint32_t low_block;
	struct itable32 *top;   // upper 32 bits -> lower itable32
};
#if defined(__i386__)
// On i386 a uint64_t member is aligned to 4 bytes, so max_entry directly follows the mask; with
// 8-byte alignment it would sit at 8. The ranges end at 20 + 2 * 40 = 100.
static_assert(offsetof(struct itable48, max_entry) == 4);
static_assert(offsetof(struct itable48, range) == 20);
static_assert(offsetof(struct itable48, packed) == 100);
static_assert(offsetof(struct itable48, top) == 104);
// Two bytes of padding follow packed, because the 32-bit low_block needs a multiple of 4.
static_assert(offsetof(struct itable64, low_block) == 104);
static_assert(offsetof(struct itable64, top) == 108);
#endif

// Creation record of the 48- and 64-bit tables.
struct itable64_params {
	uint64_t nres;
	uint64_t npriv;
	uint64_t nlocal;
	uint32_t invalid_mask;
};
typedef struct itable64_params itable48_params;

// The default limits are inclusive. set_maxindex also compares with them to tell whether a table
// was limited before.
#define ITABLE32_MAXINDEX 0xffffffffu
#define ITABLE48_MAXINDEX 0xffffffffffffull
#define ITABLE64_MAXINDEX 0xffffffffffffffffull

MALLOC_DECLARE(M_ITABLE32);
MALLOC_DECLARE(M_ITABLE48);
MALLOC_DECLARE(M_ITABLE64);

__BEGIN_DECLS
struct itable32 *itable32_create_with_invalid_mask(struct itable32_params *p);
struct itable32 *itable32_create(struct itable32_params *p);
// Returns the sum of the entry counts reported by the lower tables, 0 for a null table.
int itable32_destroy(struct itable32 *t);
int itable32_insert(struct itable32 *t, void *value, uint32_t idx);
void *itable32_lookup(struct itable32 *t, uint32_t idx);
void *itable32_lookup_including_invalid(struct itable32 *t, uint32_t idx);
void itable32_remove(struct itable32 *t, uint32_t idx);
void *itable32_replace(struct itable32 *t, uint32_t idx, void *value);
int itable32_invalidate(struct itable32 *t, uint32_t idx);
int itable32_reference_dep(struct itable32 *t, uint32_t idx);
int itable32_dereference_dep(struct itable32 *t, uint32_t idx);
// The kind is ITABLE_PRIVATE, ITABLE_CHASSIS_LOCAL or ITABLE_PUBLIC; other codes, ITABLE_RESERVED
// among them, give EINVAL. ENOMEM covers both a full area and failed memory.
int itable32_alloc(struct itable32 *t, void *value, uint32_t *idx, int kind);
int itable32_alloc_with_dep(struct itable32 *t, struct itable32 *dep, void *value,
			    uint32_t *idx, int kind);
// A null key starts the walk, a null out drops the found index, and a null result ends the walk.
void *itable32_getnext(struct itable32 *t, uint32_t *key, uint32_t *out, int sel);
void itable32_set_packed(struct itable32 *t, int flag);
void itable32_set_maxindex(struct itable32 *t, uint32_t n);
void itable32_set_max_public_index(struct itable32 *t, uint32_t n);
int itable32_set_chassis_local(struct itable32 *t, uint32_t n);
// Returns 0 on success and EINVAL for a start that does not fit, but 1 when the three sizes are 0
// or both ranges are taken.
int itable32_add_range(struct itable32 *t, uint32_t start, uint32_t nres,
		       uint32_t npriv, uint32_t nlocal);
struct itable16 *itable32_alloc_lower(struct itable32 *t, uint32_t block);
// The highest non-zero slot at or below idx, or -1.
int64_t itable32_prev_used(struct itable32 *t, uint32_t idx);
// For the lower tables of the wider tables: max_entry without the wrap
// (2^32 when the last index is in use), and insert and count operations
// that take the last index.
uint64_t itable32_high_water(struct itable32 *t);
int itable32_insert_whole(struct itable32 *t, void *value, uint32_t idx);
int itable32_reference_whole(struct itable32 *t, uint32_t idx);

struct itable48 *itable48_create_with_invalid_mask(itable48_params *p);
struct itable48 *itable48_create(itable48_params *p);
int itable48_destroy(struct itable48 *t);
// The 48- and 64-bit calls take an index by address and read it without a null test; sizes are
// passed by value.
int itable48_insert(struct itable48 *t, void *value, uint64_t *idx);
void *itable48_lookup(struct itable48 *t, uint64_t *idx);
void itable48_remove(struct itable48 *t, uint64_t *idx);
void *itable48_replace(struct itable48 *t, uint64_t *idx, void *value);
int itable48_invalidate(struct itable48 *t, uint64_t *idx);
int itable48_reference_dep(struct itable48 *t, uint64_t *idx);
int itable48_dereference_dep(struct itable48 *t, uint64_t *idx);
int itable48_alloc(struct itable48 *t, void *value, uint64_t *idx, int kind);
int itable48_alloc_with_dep(struct itable48 *t, struct itable48 *dep, void *value,
			    uint64_t *idx, int kind);
void *itable48_getnext(struct itable48 *t, uint64_t *key, uint64_t *out, int sel);
void itable48_set_packed(struct itable48 *t, int flag);
void itable48_set_maxindex(struct itable48 *t, uint64_t *n);
void itable48_set_max_public_index(struct itable48 *t, uint64_t *n);
int itable48_add_range(struct itable48 *t, uint64_t *start, uint64_t nres,
		       uint64_t npriv, uint64_t nlocal);

struct itable64 *itable64_create_with_invalid_mask(struct itable64_params *p);
struct itable64 *itable64_create(struct itable64_params *p);
int itable64_destroy(struct itable64 *t);
int itable64_insert(struct itable64 *t, void *value, uint64_t *idx);
void *itable64_lookup(struct itable64 *t, uint64_t *idx);
void itable64_remove(struct itable64 *t, uint64_t *idx);
void *itable64_replace(struct itable64 *t, uint64_t *idx, void *value);
int itable64_invalidate(struct itable64 *t, uint64_t *idx);
int itable64_reference_dep(struct itable64 *t, uint64_t *idx);
int itable64_dereference_dep(struct itable64 *t, uint64_t *idx);
int itable64_alloc(struct itable64 *t, void *value, uint64_t *idx, int kind);
int itable64_alloc_with_dep(struct itable64 *t, struct itable64 *dep, void *value,
			    uint64_t *idx, int kind);
void *itable64_getnext(struct itable64 *t, uint64_t *key, uint64_t *out, int sel);
void itable64_set_packed(struct itable64 *t, int flag);
void itable64_set_maxindex(struct itable64 *t, uint64_t *n);
void itable64_set_max_public_index(struct itable64 *t, uint64_t *n);
int itable64_add_range(struct itable64 *t, uint64_t *start, uint64_t nres,
		       uint64_t npriv, uint64_t nlocal);
__END_DECLS
