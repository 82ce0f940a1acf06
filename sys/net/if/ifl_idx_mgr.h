#pragma once
// Logical-interface index manager: unit indexes whose low bits (the index
// modulo the per-engine width) are unique on every forwarding engine that
// carries the unit, on platforms with engine-local unit indexes; a plain
// allocator over the unit table elsewhere.

#include "libibitmap/ibitmap.h"
#include "net/if/if_var.h"
#include "net/lookup/itable32.h"

#define IFL_PFE_ID_DERIVE 0xffff      // engine id: take it from the unit
#define IFL_RESERVED_GLOBAL 256       // global low-bit values kept in reserve
#define IFL_PFE_ID_DEPTH 8            // stacked units followed at most

struct pfe_map_t {
	struct ibitmap *pm_map;            // width num_indices
	uint16_t pm_slot;                  // bit in pfe_slots
	uint16_t pm_pfe_id;
	struct pfe_map_t *pm_next;
	struct pfe_map_t **pm_prevp;
};

struct ifl_idx_mgr {
	struct itable32 *ifl_store;
	struct itable32 *ifl_refs;
	struct ibitmap *global_map;
	struct ibitmap *all_pfe_map;
	struct itable16 *pfe_table;
	struct itable32 *local_refs;
	uint8_t *pfe_slots;
	uint8_t pfe_local;
	uint32_t max_pfe_count;
	struct pfe_map_t *pfe_list;
	uint8_t *reserved_used;            // 32 bytes
	uint32_t reserved_base;
	uint32_t global_count;
	uint32_t local_count;
};

MALLOC_DECLARE(M_IFL_IDX_MGR);

__BEGIN_DECLS
extern struct ifl_idx_mgr *ifl_idx_mgr;
extern int ifl_idx_mgr_debug_level;
extern int gi_bias;

struct ifl_idx_mgr *ifl_index_mgr_init(uint32_t max_index, uint32_t all_pfe_width,
				       struct itable32 *ifl_store, struct itable32 *ifl_refs,
				       uint32_t max_pfe_count);
int ifl_index_mgr_post_init(struct ifl_idx_mgr *mgr, uint32_t max_index,
			    uint32_t all_pfe_width, uint32_t max_pfe_count);
int ifl_index_alloc(struct ifl_idx_mgr *mgr, ifl_t *ifl, uint16_t pfe_id, uint32_t *idx,
		    uint8_t is_global);
int ifl_index_insert(struct ifl_idx_mgr *mgr, ifl_t *ifl, uint16_t pfe_id, uint32_t idx,
		     uint8_t is_global);
int ifl_index_free(struct ifl_idx_mgr *mgr, uint16_t pfe_id, uint32_t idx, uint8_t is_global);
int ifl_index_pfe_init(struct ifl_idx_mgr *mgr, uint16_t pfe_id, uint32_t num_indices);
int ifl_index_pfe_delete(struct ifl_idx_mgr *mgr, uint16_t pfe_id);
int ifl_index_adj_all_pfe_map(struct ifl_idx_mgr *mgr, uint32_t width);
int get_pfe_id_from_ifl(ifl_t *ifl, uint16_t *pfe_id);
void ifl_idx_mgr_sync(struct ifl_idx_mgr *mgr);
int ifl_index_mgr_audit(void);
// Counts of other objects' references to a unit index (ifl_refs): an
// index with a count is not handed out again. Drop answers what is left.
uint32_t ifl_index_ref_get(struct ifl_idx_mgr *mgr, uint32_t idx);
int ifl_index_ref_add(struct ifl_idx_mgr *mgr, uint32_t idx);
uint32_t ifl_index_ref_drop(struct ifl_idx_mgr *mgr, uint32_t idx);
// Returns an index kept only by references to the manager's bitmap.
void ifl_index_recycle(struct ifl_idx_mgr *mgr, uint32_t idx);
// Frees a manager and everything it made (the tables it was given stay).
void ifl_index_mgr_destroy(struct ifl_idx_mgr *mgr);
__END_DECLS
