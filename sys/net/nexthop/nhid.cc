// Next-hop index tables.

#include "net/nexthop/nhid.h"

#include "dev/qvthost/qvthost.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/sbuf.h"
#include "sys/stack.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_NH_IDX_TRACKING, "RNH index usage tracking", "next-hop index tracking");

extern "C" {

struct itable32 *rnhtable, *rnhtable_ext, *rnhtable_invalid;
uint32_t rnhtable_public_entry_start;
u_int max_nh_idx_tracking_entries;
struct nh_idx_tracking_entry *nh_idx_tracking_entries;
u_int nh_idx_tracking_write_index;
u_int nh_idx_tracking_wrap_cnt;

} // extern "C"

static u_int nh_idx_tracking_alloc_cnt;   // capacity the ring was made with

namespace {

struct itable32 *table_of(uint32_t idx, uint32_t *local, uint8_t *which)
{
	uint32_t base = nhid_get_extended_base();
	if (idx < base) {
		*local = idx;
		*which = 0;
		return rnhtable;
	}
	*local = idx - base;
	*which = 1;
	return rnhtable_ext;
}

// The extended table ends at the highest extended index: recomputed
// whenever the base moves, so extended indexes never pass it.
void ext_set_maxindex()
{
	uint32_t base = nhid_get_extended_base();
	uint32_t n = base < NHID_EXT_LIMIT ? NHID_EXT_LIMIT - base : 1;
	itable32_set_maxindex(rnhtable_ext, n);
}

// Bounds [first, end) of a range code's area in range r of rnhtable.
bool area_bounds(uint8_t code, int r, uint32_t *first, uint32_t *end)
{
	const struct itable32_range &rg = rnhtable->range[r];
	uint32_t res = rg.start, priv = res + rg.nres, loc = priv + rg.npriv,
		 pub = loc + rg.nlocal;
	switch (code) {
	case NHID_RANGE_RESERVED:
		*first = res, *end = priv;
		return true;
	case NHID_RANGE_PRIVATE:
		*first = priv, *end = loc;
		return true;
	case NHID_RANGE_CHASSIS_LOCAL:
		*first = loc, *end = pub;
		return true;
	case NHID_RANGE_REGULAR:
	case NHID_RANGE_EXTENDED:
	case NHID_RANGE_PUBLIC:
		*first = pub, *end = rg.end;
		return true;
	}
	*first = *end = 0;
	return false;
}

bool in_code_area(uint32_t idx, uint8_t code)
{
	if (code == NHID_RANGE_ANY)
		return true;
	for (int r = 0; r < 2; r++) {
		uint32_t f, e;
		if (area_bounds(code, r, &f, &e) && idx >= f && idx < e)
			return true;
	}
	return false;
}

bool walks_extended(uint8_t code)
{
	return code == NHID_RANGE_EXTENDED || code == NHID_RANGE_PUBLIC ||
	       code == NHID_RANGE_ANY;
}

} // namespace

extern "C" {

void nhid_init(uint32_t nres, uint32_t npriv)
{
	struct itable32_params p = {nres, npriv, 0, 0xffffff00u};
	rnhtable = itable32_create_with_invalid_mask(&p);
	if (rnhtable == nullptr)
		panic("Could not create rnhtable");
	struct itable32_params pe = {0, 0, 0, 0xffffff00u};
	rnhtable_ext = itable32_create_with_invalid_mask(&pe);
	if (rnhtable_ext == nullptr)
		panic("Could not create rnhtable_ext");
	struct itable32_params pi = {0, 0, 0, ITABLE_DEFAULT_MASK};
	rnhtable_invalid = itable32_create_with_invalid_mask(&pi);
	if (rnhtable_invalid == nullptr)
		panic("Could not create rnhtable_invalid");
	itable32_set_packed(rnhtable, 1);
	itable32_set_packed(rnhtable_ext, 1);
	itable32_set_packed(rnhtable_invalid, 1);
	ext_set_maxindex();
}

void nhid_fini(void)
{
	itable32_destroy(rnhtable);
	itable32_destroy(rnhtable_ext);
	itable32_destroy(rnhtable_invalid);
	rnhtable = rnhtable_ext = rnhtable_invalid = nullptr;
	free(nh_idx_tracking_entries, M_NH_IDX_TRACKING);
	nh_idx_tracking_entries = nullptr;
	nh_idx_tracking_write_index = nh_idx_tracking_wrap_cnt = 0;
	nh_idx_tracking_alloc_cnt = 0;
}

void nhid_set_maxidx(uint32_t idx)
{
	itable32_set_maxindex(rnhtable, idx);
	ext_set_maxindex();
}

int nhid_set_num_chassis_locals(uint32_t count)
{
	return itable32_set_chassis_local(rnhtable, count);
}

int nhid_add_range(uint32_t start, uint32_t nres, uint32_t npriv, uint32_t nlocal)
{
	int error = itable32_add_range(rnhtable, start, nres, npriv, nlocal);
	if (error != 0)
		kern_log(LOG_ERR, "Error adding new reserved range to rnhtable\n");
	return error;
}

struct rnh *nhid_lookup_idx(uint32_t idx)
{
	uint32_t local;
	uint8_t which;
	struct itable32 *t = table_of(idx, &local, &which);
	return (struct rnh *)itable32_lookup(t, local);
}

int nhid_insert_idx(struct rnh *nh, uint32_t idx)
{
	uint32_t local;
	uint8_t which;
	struct itable32 *t = table_of(idx, &local, &which);
	int error = itable32_insert(t, nh, local);
	if (error == 0)
		nh_idx_tracking_entry_add(which, NHID_TRACK_INSERT, idx, 255,
					  (uint32_t)(uintptr_t)nh);
	return error;
}

int nhid_alloc_idx(struct rnh *nh, uint32_t *idx, uint8_t range)
{
	if (idx == nullptr)
		return EINVAL;
	uint32_t i, base = nhid_get_extended_base();
	if (range == NHID_RANGE_EXTENDED) {
		int error = itable32_alloc(rnhtable_ext, nh, &i, ITABLE_PUBLIC);
		if (error != 0)
			return error;
		*idx = base + i;
		nh_idx_tracking_entry_add(1, NHID_TRACK_ALLOC, *idx, range,
					  (uint32_t)(uintptr_t)nh);
		return 0;
	}
	int error = itable32_alloc(rnhtable, nh, &i, nhid_map_to_itable32_range(range));
	if (error != 0)
		return error;
	if (i == base) {
		// The base is the first extended index, never a main one.
		itable32_remove(rnhtable, i);
		*idx = i;
		return ENOMEM;
	}
	*idx = i;
	nh_idx_tracking_entry_add(0, NHID_TRACK_ALLOC, i, range, (uint32_t)(uintptr_t)nh);
	return 0;
}

void nhid_remove_idx(uint32_t idx)
{
	uint32_t local;
	uint8_t which;
	struct itable32 *t = table_of(idx, &local, &which);
	itable32_remove(t, local);
	nh_idx_tracking_entry_add(which, NHID_TRACK_REMOVE, idx, 255, 0);
}

void nhid_invalidate_idx(uint8_t owner, uint32_t idx)
{
	uint32_t local;
	uint8_t which;
	struct itable32 *t = table_of(idx, &local, &which);
	uint32_t marker = NHID_MARKER_BASE + owner;
	itable32_replace(t, local, (void *)(uintptr_t)marker);
	nh_idx_tracking_entry_add(which, NHID_TRACK_INVALIDATE, idx, 255, marker);
}

int nhid_invalid_alloc(void *owner, uint32_t *idx, uint8_t range)
{
	static const char fn[] = "nhid_invalid_alloc";
	if (owner == nullptr || idx == nullptr)
		return EINVAL;
	int error;
	if (*idx != 0) {
		if (nhid_lookup_idx(*idx) != nullptr) {
			kern_log(LOG_ERR, "%s: NHID exists %d\n", fn, (int)*idx);
			return EEXIST;
		}
		error = nhid_insert_idx((struct rnh *)owner, *idx);
		if (error != 0) {
			kern_log(LOG_ERR, "%s:Insert invalid idx at %d failed %d\n", fn,
				 (int)*idx, error);
			return error;
		}
	} else {
		error = nhid_alloc_idx((struct rnh *)owner, idx, range);
		if (error != 0)
			return error;
	}
	nhid_invalidate_idx(NHID_OWNER_APP, *idx);
	if (itable32_lookup(rnhtable_invalid, *idx) != nullptr)
		kern_log(LOG_ERR, "%s: Invalid table is not empty at idx %d\n", fn, (int)*idx);
	error = itable32_insert(rnhtable_invalid, owner, *idx);
	if (error != 0) {
		kern_log(LOG_ERR, "%s: Failed to insert invalid idx %d Err %d\n", fn,
			 (int)*idx, error);
		nhid_remove_idx(*idx);
		return error;
	}
	return 0;
}

void *nhid_invalid_delete(uint32_t idx)
{
	if (idx == 0)
		return nullptr;
	void *owner = itable32_lookup(rnhtable_invalid, idx);
	if (owner == nullptr) {
		kern_log(LOG_ERR, "%s:Nothing at invalid idx %d\n", "nhid_invalid_delete",
			 (int)idx);
		return nullptr;
	}
	itable32_remove(rnhtable_invalid, idx);
	nhid_remove_idx(idx);
	return owner;
}

// The table walks have no public-only selector: a code's area is kept by
// walking every index and passing over the others.
struct rnh *nhid_getnext_idx(uint32_t *key, uint32_t *out, uint8_t range)
{
	uint32_t base = nhid_get_extended_base(), o = 0;
	bool in_main = key == nullptr || *key < base;
	if (in_main && range != 0 && nhid_map_to_itable32_range(range) != 0) {
		uint32_t k = key != nullptr ? *key : 0;
		void *v = itable32_getnext(rnhtable, key != nullptr ? &k : nullptr, &o,
					   ITABLE_WALK_ALL);
		while (v != nullptr && o < base && !in_code_area(o, range)) {
			k = o;
			v = itable32_getnext(rnhtable, &k, &o, ITABLE_WALK_ALL);
		}
		if (v != nullptr && o < base) {
			if (out != nullptr)
				*out = o;
			return (struct rnh *)v;
		}
	}
	if (!walks_extended(range))
		return nullptr;
	uint32_t k = in_main ? 0 : *key - base;
	void *v = itable32_getnext(rnhtable_ext, in_main ? nullptr : &k, &o, ITABLE_WALK_ALL);
	if (v != nullptr && out != nullptr)
		*out = o + base;
	return (struct rnh *)v;
}

void nhid_get_index_range(void (*cb)(void *, int, uint32_t, uint32_t), void *arg,
			  uint8_t range)
{
	for (int r = 0; r < 2; r++) {
		uint32_t f, e;
		area_bounds(range, r, &f, &e);
		cb(arg, r, f, e);
	}
}

uint32_t nhid_get_public_base(void)
{
	const struct itable32_range &r0 = rnhtable->range[0];
	return r0.start + r0.nres + r0.npriv + r0.nlocal;
}

uint32_t nhid_get_extended_base(void)
{
	uint32_t b = wek->wek_props->nh_extended_base;
	return b != 0 ? b : rnhtable->maxindex;
}

uint32_t nhid_get_rnhtable_maxindex(void)
{
	return rnhtable->maxindex;
}

uint32_t nhid_get_rnhtable_ext_maxindex(void)
{
	return rnhtable_ext->maxindex;
}

uint32_t nhid_get_rnh_maxindex(void)
{
	return rnhtable->maxindex + rnhtable_ext->maxindex;
}

uint32_t nhid_get_rnh_max_public_entry(void)
{
	return rnhtable->max_entry != 0 ? rnhtable->max_entry - 1 : 0;
}

const char *nhid_range_to_string(uint8_t range)
{
	switch (range) {
	case NHID_RANGE_RESERVED: return "reserved";
	case NHID_RANGE_PRIVATE: return "private";
	case NHID_RANGE_REGULAR: return "regular";
	case NHID_RANGE_EXTENDED: return "extended";
	case NHID_RANGE_PUBLIC: return "public";
	case NHID_RANGE_CHASSIS_LOCAL: return "chassis-local";
	case NHID_RANGE_ANY: return "any";
	}
	return "unknown";
}

int nhid_map_to_itable32_range(uint8_t range)
{
	switch (range) {
	case NHID_RANGE_RESERVED: return ITABLE_RESERVED;
	case NHID_RANGE_PRIVATE: return ITABLE_PRIVATE;
	case NHID_RANGE_REGULAR:
	case NHID_RANGE_EXTENDED:
	case NHID_RANGE_PUBLIC: return ITABLE_PUBLIC;
	case NHID_RANGE_CHASSIS_LOCAL: return ITABLE_CHASSIS_LOCAL;
	case NHID_RANGE_ANY: return ITABLE_WALK_ALL;
	}
	return 0;
}

void nh_idx_tracking_entry_add(uint8_t table, uint8_t op, uint32_t idx, uint8_t range,
			       uint32_t value)
{
	if (nh_idx_tracking_entries != nullptr &&
	    nh_idx_tracking_alloc_cnt != max_nh_idx_tracking_entries) {
		free(nh_idx_tracking_entries, M_NH_IDX_TRACKING);
		nh_idx_tracking_entries = nullptr;
		nh_idx_tracking_write_index = nh_idx_tracking_wrap_cnt = 0;
		nh_idx_tracking_alloc_cnt = 0;
	}
	u_int cap = max_nh_idx_tracking_entries;
	if (cap == 0)
		return;
	if (nh_idx_tracking_entries == nullptr) {
		// A capacity whose size does not fit a word is no capacity.
		if (cap > 0xffffffffu / sizeof(struct nh_idx_tracking_entry)) {
			max_nh_idx_tracking_entries = 0;
			return;
		}
		nh_idx_tracking_entries = (struct nh_idx_tracking_entry *)malloc(
			cap * sizeof(struct nh_idx_tracking_entry), M_NH_IDX_TRACKING,
			M_NOWAIT | M_ZERO);
		if (nh_idx_tracking_entries == nullptr) {
			max_nh_idx_tracking_entries = 0;
			return;
		}
		nh_idx_tracking_alloc_cnt = cap;
	}
	struct nh_idx_tracking_entry *e = &nh_idx_tracking_entries[nh_idx_tracking_write_index];
	microtime(&e->ts);
	e->table = table;
	e->op = op;
	e->replica = qvt_cap_p != nullptr ? (uint8_t)qvt_cap_p[QVT_CAP_IS_REP0] : 0;
	e->range = range;
	e->index = idx;
	e->value = value;
	get_stack_trace(NHID_STACK_DEPTH, e->stack);
	if (nh_idx_tracking_write_index == nh_idx_tracking_alloc_cnt - 1) {
		nh_idx_tracking_write_index = 0;
		nh_idx_tracking_wrap_cnt++;
	} else {
		nh_idx_tracking_write_index++;
	}
}

} // extern "C"

// A capacity whose ring would not fit a word is refused.
static int sysctl_nh_idx_tracking(SYSCTL_HANDLER_ARGS)
{
	u_int v = max_nh_idx_tracking_entries;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (v > 0xffffffffu / sizeof(struct nh_idx_tracking_entry))
		return EINVAL;
	max_nh_idx_tracking_entries = v;
	return 0;
}
SYSCTL_PROC(_debug, OID_AUTO, max_nh_idx_tracking_entries, CTLTYPE_UINT | CTLFLAG_RW,
	    nullptr, 0, sysctl_nh_idx_tracking, "IU",
	    "Maximum number of NH index tracking entries");

SYSCTL_UINT(_net, OID_AUTO, rnh_public_entry_start, CTLFLAG_RD,
	    &rnhtable_public_entry_start, 0, "First public next-hop index");

static int sysctl_nhid_invalid_table(SYSCTL_HANDLER_ARGS)
{
	struct sbuf *sb = sbuf_new(nullptr, nullptr, 0, SBUF_AUTOEXTEND);
	if (sb == nullptr)
		return ENOMEM;
	sbuf_printf(sb, "List of all indexes invalidated by application\n");
	sbuf_printf(sb, "    NHID    Owner id    Owner data    Lookup\n");
	uint32_t k, idx;
	void *o = rnhtable_invalid != nullptr
			  ? itable32_getnext(rnhtable_invalid, nullptr, &idx, ITABLE_WALK_ALL)
			  : nullptr;
	while (o != nullptr) {
		const uint8_t *b = (const uint8_t *)o;
		const uint32_t *w = (const uint32_t *)o;
		sbuf_printf(sb, "%8d%12d%14p%10d\n", (int)idx, (int)b[0],
			    (void *)(uintptr_t)w[1], nhid_lookup_idx(idx) != nullptr ? 1 : 0);
		k = idx;
		o = itable32_getnext(rnhtable_invalid, &k, &idx, ITABLE_WALK_ALL);
	}
	sbuf_finish(sb);
	int error = SYSCTL_OUT(req, sbuf_data(sb), sbuf_len(sb) + 1);
	sbuf_delete(sb);
	return error;
}
SYSCTL_PROC(_net, OID_AUTO, nhid_invalid_table, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
	    sysctl_nhid_invalid_table, "A", "NHID Invalid Table Dump");
