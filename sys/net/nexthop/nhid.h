#pragma once
// Next-hop index tables: index -> next hop below and above the extended
// base, application-reserved indexes, and the index-tracking ring.

#include "net/lookup/itable32.h"
#include "sys/time.h"

struct rnh;

// Range codes.
#define NHID_RANGE_RESERVED 1
#define NHID_RANGE_PRIVATE 2
#define NHID_RANGE_REGULAR 4
#define NHID_RANGE_EXTENDED 8
#define NHID_RANGE_PUBLIC 12
#define NHID_RANGE_CHASSIS_LOCAL 16
#define NHID_RANGE_ANY 31

#define NHID_OWNER_APP 6             // marker owner: reserved by an application
#define NHID_MARKER_BASE 0x3fffff00u
#define NHID_EXT_LIMIT 0x1ffffcu     // highest extended next-hop index
#define NHID_STACK_DEPTH 20

// Tracked operations.
#define NHID_TRACK_ALLOC 0
#define NHID_TRACK_INSERT 1
#define NHID_TRACK_REMOVE 2
#define NHID_TRACK_INVALIDATE 3

struct nh_idx_tracking_entry {
	struct timeval ts;
	uint8_t table;      // 0 rnhtable, 1 rnhtable_ext
	uint8_t op;
	uint8_t replica;
	uint8_t range;      // of an allocation, else 255
	uint32_t index;     // as callers see it
	uint32_t value;
	vm_offset_t stack[NHID_STACK_DEPTH];
};
static_assert(sizeof(void *) != 4 || sizeof(struct nh_idx_tracking_entry) == 100);

MALLOC_DECLARE(M_NH_IDX_TRACKING);

__BEGIN_DECLS
extern struct itable32 *rnhtable, *rnhtable_ext, *rnhtable_invalid;
extern uint32_t rnhtable_public_entry_start;
extern u_int max_nh_idx_tracking_entries;
extern struct nh_idx_tracking_entry *nh_idx_tracking_entries;
extern u_int nh_idx_tracking_write_index;
extern u_int nh_idx_tracking_wrap_cnt;

void nhid_init(uint32_t nres, uint32_t npriv);
void nhid_set_maxidx(uint32_t idx);
int nhid_set_num_chassis_locals(uint32_t count);
int nhid_add_range(uint32_t start, uint32_t nres, uint32_t npriv, uint32_t nlocal);
struct rnh *nhid_lookup_idx(uint32_t idx);
int nhid_insert_idx(struct rnh *nh, uint32_t idx);
int nhid_alloc_idx(struct rnh *nh, uint32_t *idx, uint8_t range);
void nhid_remove_idx(uint32_t idx);
void nhid_invalidate_idx(uint8_t owner, uint32_t idx);
int nhid_invalid_alloc(void *owner, uint32_t *idx, uint8_t range);
void *nhid_invalid_delete(uint32_t idx);
struct rnh *nhid_getnext_idx(uint32_t *key, uint32_t *out, uint8_t range);
void nhid_get_index_range(void (*cb)(void *arg, int range, uint32_t first, uint32_t end),
			  void *arg, uint8_t range);
uint32_t nhid_get_public_base(void);
uint32_t nhid_get_extended_base(void);
uint32_t nhid_get_rnhtable_maxindex(void);
uint32_t nhid_get_rnhtable_ext_maxindex(void);
uint32_t nhid_get_rnh_maxindex(void);
uint32_t nhid_get_rnh_max_public_entry(void);
const char *nhid_range_to_string(uint8_t range);
int nhid_map_to_itable32_range(uint8_t range);
void nh_idx_tracking_entry_add(uint8_t table, uint8_t op, uint32_t idx, uint8_t range,
			       uint32_t value);
// Frees the tables (start-up creates them once; tests start over).
void nhid_fini(void);
__END_DECLS
