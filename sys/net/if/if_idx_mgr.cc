// Logical-interface index manager.

#include "net/if/ifl_idx_mgr.h"

#include "dev/qvthost/qvthost.h"
#include "net/if/if_local.h"
#include "net/if/pic.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Hands out, records and releases logical-interface indexes, either from the plain areas of
// ifl_store or, in engine-local mode, so that units on different engines can share the low part of
// an index. In that mode global_map tracks whole indexes, all_pfe_map tracks low parts (the index
// modulo the map's size), and each engine's own map tracks the low parts taken there. local_refs
// counts the engine-local units behind a low part. Setup creates the shared maps,
// ifl_index_pfe_init adds an engine, and allocation, insertion and release must then change all
// these maps together.
MALLOC_DEFINE(M_IFL_IDX_MGR, "ifl_idx_mgr", "logical-interface index manager");

extern "C" {
struct ifl_idx_mgr *ifl_idx_mgr;
int ifl_idx_mgr_debug_level = 1;
int gi_bias;   // rotating start window of engine-local allocations
}

SYSCTL_INT(_debug, OID_AUTO, ifl_idx_mgr_debug, CTLFLAG_RW, &ifl_idx_mgr_debug_level, 0,
	   "ifl_idx_mgr debug level (0-6)");

// Every message is an error-priority line shown above a debug level.
#define IMLOG(above, ...)                                                      \
	do {                                                                   \
		if (ifl_idx_mgr_debug_level > (above))                         \
			kern_log(LOG_ERR, __VA_ARGS__);                        \
	} while (0)

namespace {

const char *dev_name(const ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "?";
}
int unit_of(const ifl_t *ifl)
{
	return ifl != nullptr ? (int)ifl->ifl_subunit : -1;
}

bool engine_local_on()
{
	return wek != nullptr && wek->wek_props->pfe_local_idx;
}

// The modulus that splits an index into window and low part. With a width of 1000, index 3005 has
// the low part 5. It needs all_pfe_map, so call it only in engine-local mode.
uint32_t width(const struct ifl_idx_mgr *m)
{
	return (uint32_t)m->all_pfe_map->size;
}

struct pfe_map_t *engine(struct ifl_idx_mgr *m, uint16_t id)
{
	if (m->pfe_table == nullptr)
		return nullptr;
	auto pm = (struct pfe_map_t *)itable16_lookup(m->pfe_table, &id);
	// An entry without a map counts as no engine, so callers can use pm_map without a further
	// test.
	return pm != nullptr && pm->pm_map != nullptr ? pm : nullptr;
}

bool in_reserve(const struct ifl_idx_mgr *m, uint32_t low)
{
	// The range is half open: reserved_base belongs to it, reserved_base + IFL_RESERVED_GLOBAL
	// does not.
	return low >= m->reserved_base && low < m->reserved_base + IFL_RESERVED_GLOBAL;
}

void free_engines(struct ifl_idx_mgr *m)
{
	while (struct pfe_map_t *pm = m->pfe_list) {
		m->pfe_list = pm->pm_next;
		ibitmap_free(pm->pm_map);
		free(pm, M_IFL_IDX_MGR);
	}
}

// Serves both the failure path of ifl_index_mgr_post_init and the final destruction. The pointers
// are cleared so that a later call does not release them twice, and clearing pfe_local sends
// allocations back to the plain areas.
void undo_post_init(struct ifl_idx_mgr *m)
{
	free_engines(m);
	ibitmap_free(m->global_map);
	ibitmap_free(m->all_pfe_map);
	itable16_destroy(m->pfe_table);
	itable32_destroy(m->local_refs);
	free(m->pfe_slots, M_IFL_IDX_MGR);
	free(m->reserved_used, M_IFL_IDX_MGR);
	m->global_map = m->all_pfe_map = nullptr;
	m->pfe_table = nullptr;
	m->local_refs = nullptr;
	m->pfe_slots = m->reserved_used = nullptr;
	m->pfe_local = 0;
}

int area_kind(const ifl_t *ifl)
{
	// Chassis-local is tested first, so a unit with both flags takes its index from the
	// chassis-local area.
	if (ifl->ifl_kflags & IFL_KF_CHASSIS_LOCAL)
		return ITABLE_CHASSIS_LOCAL;
	if (ifl->ifl_kflags & IFL_KF_PRIVATE)
		return ITABLE_PRIVATE;
	return ITABLE_PUBLIC;
}

bool is_public(const ifl_t *ifl)
{
	return (ifl->ifl_kflags & (IFL_KF_PRIVATE | IFL_KF_CHASSIS_LOCAL)) == 0;
}

// Takes an index that is free in global_map and whose low part is free in b, then enters the unit
// in ifl_store under it. *idx is set only on success.
int alloc_internal(struct ifl_idx_mgr *m, ifl_t *ifl, struct ibitmap *b, uint32_t *idx)
{
	int windows = m->global_map->size / b->size;
	int g = 0;
	int error = ibitmap_alloc_index_from_pool(b, m->global_map, gi_bias, &g);
	// The next search starts one window further on. With 4000 global indexes and a map of 1000
	// there are four windows, and the bias runs 0, 1, 2, 3 and back to 0. The test avoids a modulo
	// by zero when the map is larger than global_map.
	if (windows > 0)
		gi_bias = (gi_bias + 1) % windows;
	if (error != 0) {
		IMLOG(0, "%s ibitmap_alloc_index_from_pool failed bias(%d) err %d ifl(%s.%d)\n",
		      "ifl_index_alloc_internal", gi_bias, error, dev_name(ifl), unit_of(ifl));
		return error;
	}
	error = itable32_insert(m->ifl_store, ifl, (uint32_t)g);
	if (error != 0) {
		// Both maps were marked by the allocation, so both bits go back; otherwise the index would
		// be lost without a unit using it.
		ibitmap_free_index(m->global_map, g);
		ibitmap_free_index(b, g % b->size);
		IMLOG(0, "%s itable32_insert failed index(%u) ifl(%s.%d)\n",
		      "ifl_index_alloc_internal", (unsigned)g, dev_name(ifl), unit_of(ifl));
		return error;
	}
	*idx = (uint32_t)g;
	return 0;
}

// Finds the engine from the device's slot, first from its pic, then from its media data. The slot
// forms the upper byte, so slot 3 gives 768. Stacked units of two port types are followed to their
// underlying unit instead. The result is -1 when no slot can be found, and *out is then unchanged.
int pfe_id_of(ifl_t *ifl, uint16_t *out, int depth)
{
	ifd_t *ifd = ifl->ifl_dev;
	if (ifd == nullptr) {
		IMLOG(0, "%s NULL ifd pointer ifl(%p)\n", "get_pfe_id_from_ifl", ifl);
		return -1;
	}
	if (ifd->ifd_pic != nullptr) {
		*out = (uint16_t)(ifd->ifd_pic->pic_fpc_slot << 8);
		return 0;
	}
	if (ifd->ifd_media.ifm_slot != IFM_SLOT_NONE) {
		*out = (uint16_t)(ifd->ifd_media.ifm_slot << 8);
		return 0;
	}
	uint16_t pt = ifd->ifd_media.ifm_porttype;
	if ((pt == 67 || pt == 107) && ifl->ifl_uifl_index != 0 &&
	    ifl->ifl_uifl_index != ifl->ifl_index) {
		// Stacked units may loop: follow a bounded number of them.
		if (depth >= IFL_PFE_ID_DEPTH || ifl_idx_mgr == nullptr)
			return -1;
		// The lookup goes through the global manager pointer, not through a manager handed in, so
		// a stacked unit cannot be resolved before that pointer is set.
		auto u = (ifl_t *)itable32_lookup(ifl_idx_mgr->ifl_store, ifl->ifl_uifl_index);
		if (u == nullptr)
			return -1;
		return pfe_id_of(u, out, depth + 1);
	}
	return -1;
}

} // namespace

extern "C" {

struct ifl_idx_mgr *ifl_index_mgr_init(uint32_t max_index, uint32_t all_pfe_width,
				       struct itable32 *ifl_store, struct itable32 *ifl_refs,
				       uint32_t max_pfe_count)
{
	int level = 0;
	// A tunable of 0 is the same as none and leaves the default level in place.
	if (TUNABLE_INT_FETCH("debug.ifl_idx_mgr_debug", &level) && level != 0)
		ifl_idx_mgr_debug_level = level;
	auto m = (struct ifl_idx_mgr *)malloc(sizeof(struct ifl_idx_mgr), M_IFL_IDX_MGR,
					      M_NOWAIT | M_ZERO);
	if (m == nullptr) {
		IMLOG(0, "%s malloc failed\n", __func__);
		return nullptr;
	}
	m->ifl_store = ifl_store;
	m->ifl_refs = ifl_refs;
	// With engine-local mode off this returns 0 and creates no maps, so the manager works with
	// ifl_store and ifl_refs alone.
	int error = ifl_index_mgr_post_init(m, max_index, all_pfe_width, max_pfe_count);
	if (error != 0) {
		IMLOG(0, "%s ifl_index_mgr_post_init failed, error %d\n", __func__, error);
		free(m, M_IFL_IDX_MGR);
		return nullptr;
	}
	return m;
}

void ifl_index_mgr_destroy(struct ifl_idx_mgr *m)
{
	if (m == nullptr)
		return;
	undo_post_init(m);
	free(m, M_IFL_IDX_MGR);
}

int ifl_index_mgr_post_init(struct ifl_idx_mgr *m, uint32_t max_index,
			    uint32_t all_pfe_width, uint32_t max_pfe_count)
{
	// A second call on a manager already set up changes nothing, whatever sizes it is given.
	if (!engine_local_on() || m->pfe_local == 1)
		return 0;
	itable32_set_maxindex(m->ifl_refs, max_index);
	m->pfe_local = 1;
	m->max_pfe_count = max_pfe_count;
	ibitmap_free(m->global_map);
	m->global_map = ibitmap_create((int)max_index, 0);
	if (m->global_map == nullptr)
		goto fail;
	for (int r = 0; r < 2; r++) {
		const struct itable32_range &rg = m->ifl_store->range[r];
		// The end is exclusive while ibitmap_reserve takes the last index itself. A start of 0
		// with areas of 100, 200 and 50 gives 350 and reserves 0 to 349. An empty range is
		// skipped, as its last index would lie before its first.
		uint32_t end = rg.start + rg.nres + rg.npriv + rg.nlocal;
		if (end > rg.start)
			ibitmap_reserve(m->global_map, (int)rg.start, (int)end - 1);
	}
	ibitmap_reserve(m->global_map, 131072, 141071);
	m->all_pfe_map = ibitmap_create((int)all_pfe_width, 0);
	if (m->all_pfe_map == nullptr)
		goto fail;
	{
		const struct itable32_range &r0 = m->ifl_store->range[0];
		// The reserve for global allocations begins right after the reserved, private and
		// chassis-local areas of the first range. ifl_index_free also uses this value to recognise
		// indexes below the maps' public part.
		m->reserved_base = r0.start + r0.nres + r0.npriv + r0.nlocal;
	}
	// Keeps these low parts out of normal allocation. ifl_index_alloc releases them one at a time
	// once no other low part is left for a global unit, and reserved_used records which are out.
	ibitmap_reserve(m->all_pfe_map, (int)m->reserved_base,
			(int)m->reserved_base + IFL_RESERVED_GLOBAL - 1);
	m->reserved_used = (uint8_t *)malloc(IFL_RESERVED_GLOBAL / 8, M_IFL_IDX_MGR,
					     M_NOWAIT | M_ZERO);
	if (m->reserved_used == nullptr) {
		IMLOG(0, "%s Failed to create reserved global inmgr (%p)\n", __func__, m);
		goto fail;
	}
	{
		struct itable16_params p16 = {0, 0, 0, 0, ITABLE_DEFAULT_MASK};
		m->pfe_table = itable16_create(&p16);
		if (m->pfe_table == nullptr)
			goto fail;
		uint32_t n = qvt_router_max_fpc_slots * 256;
		// Engine ids are the slot times 256, so the table must cover 256 ids per slot, within the
		// limit of a 16-bit table.
		itable16_set_maxindex(m->pfe_table, n < ITABLE16_SIZE ? n : ITABLE16_SIZE);
		struct itable32_params p32 = {0, 0, 0, ITABLE_DEFAULT_MASK};
		m->local_refs = itable32_create(&p32);
		if (m->local_refs == nullptr)
			goto fail;
		itable32_set_maxindex(m->local_refs, all_pfe_width);
	}
	m->pfe_slots = (uint8_t *)malloc((max_pfe_count + 7) / 8 + 1, M_IFL_IDX_MGR,
					 M_NOWAIT | M_ZERO);
	if (m->pfe_slots == nullptr)
		goto fail;
	// Slot 0 is marked as taken and not given to an engine, so a max_pfe_count of 64 leaves slots
	// 1 to 63.
	m->pfe_slots[0] = 1;
	m->pfe_list = nullptr;
	// Units may exist before the maps do. Their indexes must be marked before the first
	// allocation, or they could be handed out again.
	ifl_idx_mgr_sync(m);
	return 0;
fail:
	IMLOG(0, "%s error\n", __func__);
	undo_post_init(m);
	return ENOMEM;
}

// Marks the public units already in ifl_store as taken. They get no count in local_refs, so they
// are treated like global allocations: engine maps created later inherit their bits, and
// ifl_index_free releases them on its global path.
void ifl_idx_mgr_sync(struct ifl_idx_mgr *m)
{
	uint32_t k, idx;
	auto ifl = (ifl_t *)itable32_getnext(m->ifl_store, nullptr, &idx, ITABLE_WALK_ALL);
	while (ifl != nullptr) {
		if (is_public(ifl)) {
			ibitmap_set(m->global_map, (int)idx);
			ibitmap_set(m->all_pfe_map, (int)(idx % width(m)));
		}
		// The key is a copy because the walk writes the next index into idx.
		k = idx;
		ifl = (ifl_t *)itable32_getnext(m->ifl_store, &k, &idx, ITABLE_WALK_ALL);
	}
	// The reserved route tables' units are private, yet their indexes
	// are taken on every engine.
	for (int n = 0; n < 3; n++) {
		idx = get_reserved_rtb_ifll_index(n);
		ibitmap_set(m->global_map, (int)idx);
		ibitmap_set(m->all_pfe_map, (int)(idx % width(m)));
	}
}

// Allocates an index for the unit and stores the unit under it. Private units, and all units
// outside engine-local mode, use the plain areas. Other units get an index local to their engine,
// or a global one if the caller asks for it, the engine cannot be derived or the engine has no map
// yet.
int ifl_index_alloc(struct ifl_idx_mgr *m, ifl_t *ifl, uint16_t pfe_id, uint32_t *idx,
		    uint8_t is_global)
{
	static const char fn[] = "ifl_index_alloc";
	IMLOG(4, "%s entry pfe_id %d is_global %d ifl(%s.%d)\n", fn, pfe_id, is_global,
	      dev_name(ifl), unit_of(ifl));
	if (!m->pfe_local || !is_public(ifl)) {
		int kind = area_kind(ifl);
		int error = itable32_alloc_with_dep(m->ifl_store, m->ifl_refs, ifl, idx, kind);
		if (error == 0) {
			m->global_count++;
			IMLOG(4, "returning idx %u (range %u) for ifl %s\n", (unsigned)*idx,
			      (unsigned)kind, dev_name(ifl));
		}
		return error;
	}
	int error;
	bool global = is_global != 0;
	struct pfe_map_t *pm = nullptr;
	if (!global) {
		if (pfe_id == IFL_PFE_ID_DERIVE && get_pfe_id_from_ifl(ifl, &pfe_id) != 0) {
			global = true;
		} else if ((pm = engine(m, pfe_id)) == nullptr) {
			IMLOG(1, "%s no pfe entry for pfe_id(%d) idx(%u) ifl(%s.%d)\n", fn, pfe_id,
			      (unsigned)*idx, dev_name(ifl), unit_of(ifl));
			global = true;
		}
	}
	if (!global) {
		error = alloc_internal(m, ifl, pm->pm_map, idx);
		// A full engine map is an error for the caller; the allocation does not move on to the
		// global path.
		if (error != 0) {
			IMLOG(0, "%s returning err %d pfe_id %dis_global %d idx %u ifl(%s.%d) pfe "
				 "maputilization is %d \n",
			      fn, error, pfe_id, is_global, (unsigned)*idx, dev_name(ifl),
			      unit_of(ifl), pm->pm_map->count);
			return error;
		}
		uint32_t low = *idx % width(m);
		ibitmap_set(m->all_pfe_map, (int)low);
		// Two engines can hold the same low part: with a width of 1000, indexes 1005 and 2005 both
		// have 5. The count tells ifl_index_free when the last of them is gone and the shared bit
		// may be cleared.
		itable32_reference_dep(m->local_refs, low);
		m->local_count++;
	} else {
		// Global allocations start from the first window instead of the place the engine-local
		// rotation has reached.
		gi_bias = 0;
		error = alloc_internal(m, ifl, m->all_pfe_map, idx);
		// No low part is free on all engines at once. The first unused reserved value is opened in
		// all_pfe_map, and the allocation is repeated to pick it up.
		if (error == ENOMEM) {
			int i = 0;
			while (i < IFL_RESERVED_GLOBAL && (m->reserved_used[i / 8] >> (i % 8)) & 1)
				i++;
			if (i >= IFL_RESERVED_GLOBAL) {
				IMLOG(0, " %s Even global reserved pool is also full \n", fn);
			} else {
				ibitmap_free_index(m->all_pfe_map, (int)m->reserved_base + i);
				m->reserved_used[i / 8] |= (uint8_t)(1 << (i % 8));
				IMLOG(5,
				      "%s Bailing out, using reserved global  slots we allocate the "
				      "global index\n",
				      fn);
				gi_bias = 0;
				error = alloc_internal(m, ifl, m->all_pfe_map, idx);
			}
		}
		if (error == 0) {
			uint32_t low = *idx % width(m);
			// A global low part must be taken on every engine, or an engine-local allocation could
			// use it again.
			for (struct pfe_map_t *e = m->pfe_list; e != nullptr; e = e->pm_next)
				ibitmap_set(e->pm_map, (int)low);
			m->global_count++;
		}
	}
	if (error != 0)
		IMLOG(0,
		      "%s returning err %d pfe_id %d is_global %d idx %u ifl(%s.%d). Total ifl "
		      "count is %d, butglobal_count is %d  and local_count is %d \n",
		      fn, error, pfe_id, is_global, (unsigned)*idx, dev_name(ifl), unit_of(ifl),
		      (int)(m->global_count + m->local_count), (int)m->global_count,
		      (int)m->local_count);
	else
		IMLOG(5,
		      "%s returning err %d pfe_id %d is_global %d idx %u ifl(%s.%d). Total ifl "
		      "count is %d, butglobal_count is %d  and local_count is %d \n",
		      fn, error, pfe_id, is_global, (unsigned)*idx, dev_name(ifl), unit_of(ifl),
		      (int)(m->global_count + m->local_count), (int)m->global_count,
		      (int)m->local_count);
	return error;
}

// Enters a unit under an index the caller has chosen and marks the maps as ifl_index_alloc would
// have done. Nothing is marked if the index is occupied or the store refuses it.
int ifl_index_insert(struct ifl_idx_mgr *m, ifl_t *ifl, uint16_t pfe_id, uint32_t idx,
		     uint8_t is_global)
{
	static const char fn[] = "ifl_index_insert";
	// Entries marked invalid count as occupied too, so their index is not overwritten.
	if (itable32_lookup_including_invalid(m->ifl_store, idx) != nullptr) {
		IMLOG(0, "%s error EEXIST idx (%u) ifl(%s.%d)\n", fn, (unsigned)idx, dev_name(ifl),
		      unit_of(ifl));
		return EEXIST;
	}
	int error = itable32_insert(m->ifl_store, ifl, idx);
	if (error != 0) {
		IMLOG(0, "%s itable32_insert error(%d) idx(%u) ifl(%s.%d)\n", fn, error,
		      (unsigned)idx, dev_name(ifl), unit_of(ifl));
		return error;
	}
	// Private and chassis-local units keep out of the engine maps, as
	// their allocations do.
	if (!m->pfe_local || !is_public(ifl)) {
		m->global_count++;
		return 0;
	}
	uint32_t low = idx % width(m);
	struct pfe_map_t *pm = nullptr;
	if (!is_global) {
		if (pfe_id == IFL_PFE_ID_DERIVE && get_pfe_id_from_ifl(ifl, &pfe_id) != 0)
			pfe_id = IFL_PFE_ID_DERIVE;
		pm = engine(m, pfe_id);
		if (pm == nullptr)
			IMLOG(1, "%s itable16_lookup failed pfe_id(%d) ifl(%s.%d) idx(%u)\n", fn,
			      pfe_id, dev_name(ifl), unit_of(ifl), (unsigned)idx);
	}
	ibitmap_set(m->global_map, (int)idx);
	if (pm != nullptr) {
		ibitmap_set(pm->pm_map, (int)(idx % pm->pm_map->size));
		ibitmap_set(m->all_pfe_map, (int)low);
		itable32_reference_dep(m->local_refs, low);
		m->local_count++;
		return 0;
	}
	ibitmap_set(m->all_pfe_map, (int)low);
	// An index chosen elsewhere may fall into the reserve. Noting it here keeps ifl_index_alloc
	// from opening the same value later.
	if (in_reserve(m, low)) {
		uint32_t i = low - m->reserved_base;
		m->reserved_used[i / 8] |= (uint8_t)(1 << (i % 8));
	}
	for (struct pfe_map_t *e = m->pfe_list; e != nullptr; e = e->pm_next)
		ibitmap_set(e->pm_map, (int)(idx % e->pm_map->size));
	m->global_count++;
	return 0;
}

// Takes the unit out of the store and clears its bits on the path it was allocated by. The
// caller's is_global is only a hint: without an engine map or a local count the index is released
// as global.
int ifl_index_free(struct ifl_idx_mgr *m, uint16_t pfe_id, uint32_t idx, uint8_t is_global)
{
	static const char fn[] = "ifl_index_free";
	itable32_remove(m->ifl_store, idx);
	// Indexes below reserved_base come from the areas kept out of the engine maps, so the unit
	// count is all there is to correct.
	if (!m->pfe_local || idx < m->reserved_base) {
		m->global_count--;
		return 0;
	}
	uint32_t low = idx % width(m);
	bool global = is_global != 0;
	if (!global) {
		struct pfe_map_t *pm = engine(m, pfe_id);
		if (pm == nullptr) {
			IMLOG(3, "%s lookup failed pfe_id(%d) idx(%u)\n", fn, pfe_id, (unsigned)idx);
			global = true;
		} else if (itable32_lookup(m->local_refs, low) == nullptr) {
			IMLOG(1,
			      "%s called for a global allocation made prior to pfe map creation "
			      "pfe_id(%d) idx(%u)\n",
			      fn, pfe_id, (unsigned)idx);
			global = true;
		} else {
			itable32_dereference_dep(m->local_refs, low);
			// The shared bit is cleared with the last local holder. If 1005 goes while 2005
			// remains, low part 5 stays taken in all_pfe_map.
			if (itable32_lookup(m->local_refs, low) == nullptr)
				ibitmap_free_index(m->all_pfe_map, (int)low);
			ibitmap_free_index(pm->pm_map, (int)(idx % pm->pm_map->size));
			m->local_count--;
		}
	}
	if (global) {
		for (struct pfe_map_t *e = m->pfe_list; e != nullptr; e = e->pm_next)
			ibitmap_free_index(e->pm_map, (int)low);
		ibitmap_free_index(m->all_pfe_map, (int)low);
		m->global_count--;
	}
	if (in_reserve(m, low)) {
		// The reserved value goes back to the reserve.
		uint32_t i = low - m->reserved_base;
		// Follows the release above, which made the value free for normal allocation; reserving it
		// again keeps it for the next shortage.
		ibitmap_reserve(m->all_pfe_map, (int)low, (int)low);
		m->reserved_used[i / 8] &= (uint8_t)~(1 << (i % 8));
	}
	// While references remain the whole index stays taken, so it cannot name a new unit for a
	// holder of the old one. ifl_index_recycle frees it later.
	if (itable32_lookup(m->ifl_refs, idx) == nullptr)
		ibitmap_free_index(m->global_map, (int)idx);
	return 0;
}

// Creates the map of an engine with n low parts, or enlarges an existing one. The same size is
// accepted without work and a smaller one is refused, since indexes in use might not fit.
int ifl_index_pfe_init(struct ifl_idx_mgr *m, uint16_t pfe_id, uint32_t n)
{
	static const char fn[] = "ifl_index_pfe_init";
	if (!engine_local_on())
		return 0;
	if (m == nullptr)
		return EINVAL;
	if (!m->pfe_local)
		return 0;
	if (m->pfe_table == nullptr) {
		IMLOG(0, "%s error pfe_table(%p)\n", fn, m->pfe_table);
		return EINVAL;
	}
	struct pfe_map_t *pm = engine(m, pfe_id);
	if (pm != nullptr) {
		uint32_t old = (uint32_t)pm->pm_map->size;
		if (old == n)
			return 0;
		if (old > n) {
			IMLOG(0, "%s old entry(%u) > new entry(%u)\n", fn, (unsigned)old, (unsigned)n);
			return EINVAL;
		}
		// The larger map is filled before the old one is released, so a failure leaves the engine
		// with its old map intact.
		struct ibitmap *nb = ibitmap_create((int)n, 0);
		if (nb == nullptr) {
			IMLOG(0, "%s ibitmap_create failedduring expansion num_indices(%u)\n", fn,
			      (unsigned)n);
			return ENOMEM;
		}
		int ret = ibitmap_sync_maps(nb, pm->pm_map);
		if (ret != 0) {
			IMLOG(0, "%s ibitmap_sync_maps failed duringexpansion, ret %d\n", fn, ret);
			ibitmap_free(nb);
			return ret;
		}
		ibitmap_free(pm->pm_map);
		pm->pm_map = nb;
		return 0;
	}
	pm = (struct pfe_map_t *)malloc(sizeof(*pm), M_IFL_IDX_MGR, M_NOWAIT | M_ZERO);
	if (pm == nullptr) {
		IMLOG(0, "%s malloc pfe_map_t failed\n", fn);
		return ENOMEM;
	}
	pm->pm_map = ibitmap_create((int)n, 0);
	if (pm->pm_map == nullptr) {
		IMLOG(0, "%s ibitmap_create failed, num_indices(%d)\n", fn, (int)n);
		free(pm, M_IFL_IDX_MGR);
		return ENOMEM;
	}
	// Starts from everything taken anywhere, which includes global units and the reserve. The loop
	// below then frees the low parts held by engine-local units only.
	int ret = ibitmap_sync_maps(pm->pm_map, m->all_pfe_map);
	if (ret != 0) {
		IMLOG(0, "%s ibitmap_sync_maps failed, ret %d\n", fn, ret);
		ibitmap_free(pm->pm_map);
		free(pm, M_IFL_IDX_MGR);
		return ret;
	}
	// Other engines' local indexes do not block this one.
	uint32_t k, low;
	void *c = itable32_getnext(m->local_refs, nullptr, &low, ITABLE_WALK_ALL);
	while (c != nullptr) {
		ibitmap_free_index(pm->pm_map, (int)low);
		k = low;
		c = itable32_getnext(m->local_refs, &k, &low, ITABLE_WALK_ALL);
	}
	pm->pm_pfe_id = pfe_id;
	ret = itable16_insert(m->pfe_table, pm, &pfe_id);
	if (ret != 0) {
		IMLOG(0, "%s insert failed for pfe_id %d ret %d\n", fn, pfe_id, ret);
		ibitmap_free(pm->pm_map);
		free(pm, M_IFL_IDX_MGR);
		return ret;
	}
	uint32_t slot = 0;
	while (slot < m->max_pfe_count && (m->pfe_slots[slot / 8] >> (slot % 8)) & 1)
		slot++;
	if (slot >= m->max_pfe_count) {
		IMLOG(0, "%s bit_ffc error pfe_id %d max_pfe_count %d\n", fn, pfe_id,
		      (int)m->max_pfe_count);
		// The engine was already in the table, so it has to come out before its memory is
		// released.
		itable16_remove(m->pfe_table, &pfe_id);
		ibitmap_free(pm->pm_map);
		free(pm, M_IFL_IDX_MGR);
		return ENOMEM;
	}
	m->pfe_slots[slot / 8] |= (uint8_t)(1 << (slot % 8));
	pm->pm_slot = (uint16_t)slot;
	pm->pm_next = m->pfe_list;
	if (pm->pm_next != nullptr)
		pm->pm_next->pm_prevp = &pm->pm_next;
	// pm_prevp points at whichever pointer leads to this entry, the list head or a neighbour's
	// pm_next. ifl_index_pfe_delete can therefore unlink it without walking the list.
	pm->pm_prevp = &m->pfe_list;
	m->pfe_list = pm;
	return 0;
}

int ifl_index_pfe_delete(struct ifl_idx_mgr *m, uint16_t pfe_id)
{
	static const char fn[] = "ifl_index_pfe_delete";
	if (!engine_local_on() || m == nullptr || !m->pfe_local)
		return 0;
	struct pfe_map_t *pm = engine(m, pfe_id);
	if (pm == nullptr) {
		IMLOG(0, "%s mgr(%p) pfe_id(%d) lookup failed\n", fn, m, pfe_id);
		return ENOENT;
	}
	// Indexes still in use are reported but do not stop the deletion.
	if (pm->pm_map->count > 0)
		IMLOG(1, "%s deleting non empty pfe man for pfe_id %d", fn, pfe_id);
	*pm->pm_prevp = pm->pm_next;
	if (pm->pm_next != nullptr)
		pm->pm_next->pm_prevp = pm->pm_prevp;
	m->pfe_slots[pm->pm_slot / 8] &= (uint8_t)~(1 << (pm->pm_slot % 8));
	ibitmap_free(pm->pm_map);
	free(pm, M_IFL_IDX_MGR);
	itable16_remove(m->pfe_table, &pfe_id);
	return 0;
}

// Enlarges the map of shared low parts to n. A smaller n is an error on the master and is ignored
// elsewhere; in both cases the present map stays.
int ifl_index_adj_all_pfe_map(struct ifl_idx_mgr *m, uint32_t n)
{
	static const char fn[] = "ifl_index_adj_all_pfe_map";
	if (!engine_local_on())
		return 0;
	if (m == nullptr)
		return EINVAL;
	if (!m->pfe_local)
		return 0;
	uint32_t old = width(m);
	if (old == n)
		return 0;
	if (n < old) {
		if (qvt_cap_p != nullptr && qvt_cap_p[QVT_CAP_MASTER] != 0) {
			IMLOG(0, "%s old entry(%u) > new entry(%u)\n", fn, (unsigned)old, (unsigned)n);
			return EINVAL;
		}
		return 0;
	}
	struct ibitmap *nb = ibitmap_create((int)n, 0);
	if (nb == nullptr) {
		IMLOG(0, "%s ibitmap_create failed, num_indices(%d)\n", fn, (int)n);
		return ENOMEM;
	}
	// The bits move to the new map before the swap, so a failed copy leaves all_pfe_map as it was.
	int ret = ibitmap_sync_maps(nb, m->all_pfe_map);
	if (ret != 0) {
		IMLOG(0, "%s ibitmap_sync_maps failed, ret %d\n", fn, ret);
		ibitmap_free(nb);
		return ret;
	}
	ibitmap_free(m->all_pfe_map);
	m->all_pfe_map = nb;
	return 0;
}

int get_pfe_id_from_ifl(ifl_t *ifl, uint16_t *pfe_id)
{
	return pfe_id_of(ifl, pfe_id, 0);
}

int ifl_index_mgr_audit(void)
{
	return 0;
}

// The reference counts sit in ifl_refs as the entries' values.
uint32_t ifl_index_ref_get(struct ifl_idx_mgr *m, uint32_t idx)
{
	if (m == nullptr || m->ifl_refs == nullptr)
		return 0;
	// The count is stored as the pointer value itself. A missing entry reads as null and so as 0,
	// which is why a count of 0 is not stored.
	return (uint32_t)(uintptr_t)itable32_lookup(m->ifl_refs, idx);
}

int ifl_index_ref_add(struct ifl_idx_mgr *m, uint32_t idx)
{
	if (m == nullptr || m->ifl_refs == nullptr)
		return ENOENT;
	uint32_t c = ifl_index_ref_get(m, idx);
	if (c == 0)
		return itable32_insert(m->ifl_refs, (void *)(uintptr_t)1, idx);
	// One more would wrap to 0, which reads as no reference at all.
	if (c == UINT32_MAX)
		return EOVERFLOW;
	// Replaced in place: a remove and insert could lose the count.
	itable32_replace(m->ifl_refs, idx, (void *)(uintptr_t)(c + 1));
	return 0;
}

uint32_t ifl_index_ref_drop(struct ifl_idx_mgr *m, uint32_t idx)
{
	uint32_t c = ifl_index_ref_get(m, idx);
	if (c == 0)
		return 0;
	if (c == 1) {
		// The last reference removes the entry, so that ifl_index_free and ifl_index_ref_get see
		// none. The bit in global_map is not touched here.
		itable32_remove(m->ifl_refs, idx);
		return 0;
	}
	itable32_replace(m->ifl_refs, idx, (void *)(uintptr_t)(c - 1));
	return c - 1;
}

// Makes an index available again that ifl_index_free had kept because of references. It does not
// look at the count, so call it only after ifl_index_ref_drop has returned 0 and the unit is gone.
// Without a global_map, or with an index beyond it, nothing happens.
void ifl_index_recycle(struct ifl_idx_mgr *m, uint32_t idx)
{
	if (m != nullptr && m->global_map != nullptr && idx < (uint32_t)m->global_map->size)
		ibitmap_free_index(m->global_map, (int)idx);
}

} // extern "C"
