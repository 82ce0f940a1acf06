// Sparse 16-bit index tables.

#include "net/lookup/itable16.h"

#include "sys/errno.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_ITABLE16, "itable16", "sparse 16-bit index tables");

#define IT16_ASSERT(e)                                                         \
	do {                                                                   \
		if (!(e))                                                      \
			panic("Assertion %s (file %s, line %d) failed!", #e,   \
			      "sys/net/itable16", __LINE__);                   \
	} while (0)

namespace {

enum { K_RES, K_PRIV, K_LOCAL, K_PUB };

int kind_of_code(int code)
{
	switch (code) {
	case ITABLE_RESERVED: return K_RES;
	case ITABLE_PRIVATE: return K_PRIV;
	case ITABLE_CHASSIS_LOCAL: return K_LOCAL;
	case ITABLE_PUBLIC: return K_PUB;
	}
	return -1;
}

uint32_t &kind_max(struct itable16 *t, int k)
{
	switch (k) {
	case K_RES: return t->max_res_entry;
	case K_PRIV: return t->max_priv_entry;
	case K_LOCAL: return t->max_local_entry;
	default: return t->max_public_entry;
	}
}

uint32_t &kind_next(struct itable16 *t, int k)
{
	switch (k) {
	case K_RES: return t->next_res;
	case K_PRIV: return t->next_priv;
	case K_LOCAL: return t->next_local;
	default: return t->next_public;
	}
}

uint32_t area_start(const struct itable16_range &r, int k)
{
	uint32_t s = r.start;
	if (k > K_RES)
		s += r.nres;
	if (k > K_PRIV)
		s += r.npriv;
	if (k > K_LOCAL)
		s += r.nlocal;
	return s;
}

uint32_t area_end(const struct itable16_range &r, int k)
{
	if (k == K_PUB)
		return r.end;
	return area_start(r, k + 1);
}

// The kind of the area index i lies in, or -1.
int area_of(const struct itable16 *t, uint32_t i)
{
	for (int r = 0; r < 2; r++) {
		const struct itable16_range &rg = t->range[r];
		if (rg.start > i)
			continue;
		for (int k = K_RES; k <= K_PUB; k++)
			if (i < area_end(rg, k))
				return i >= area_start(rg, k) ? k : -1;
	}
	return -1;
}

uint32_t nonpublic_end(const struct itable16 *t)
{
	uint32_t e1 = area_start(t->range[1], K_PUB);
	return e1 != 0 ? e1 : area_start(t->range[0], K_PUB);
}

uint32_t *leaf_of(const struct itable16 *t, uint32_t i)
{
	if (i >= ITABLE16_SIZE)
		return nullptr;
	uint32_t **l2 = t->level1[i >> 12];
	if (l2 == nullptr)
		return nullptr;
	return l2[(i >> 6) & 63];
}

// The leaf of i, creating the arrays on its path; null when memory is short.
uint32_t *leaf_make(struct itable16 *t, uint32_t i)
{
	if (i >= ITABLE16_SIZE)
		return nullptr;
	uint32_t **&l2 = t->level1[i >> 12];
	if (l2 == nullptr) {
		l2 = (uint32_t **)malloc(ITABLE16_L2 * sizeof(uint32_t *), M_ITABLE16,
					 M_NOWAIT | M_ZERO);
		if (l2 == nullptr)
			return nullptr;
	}
	uint32_t *&leaf = l2[(i >> 6) & 63];
	if (leaf == nullptr)
		leaf = (uint32_t *)malloc(ITABLE16_LEAF * sizeof(uint32_t), M_ITABLE16,
					  M_NOWAIT | M_ZERO);
	return leaf;
}

uint32_t slot(const struct itable16 *t, uint32_t i)
{
	uint32_t *leaf = leaf_of(t, i);
	return leaf != nullptr ? leaf[i & 63] : 0;
}

void raise_max(struct itable16 *t, uint32_t i)
{
	if (i >= t->max_entry)
		t->max_entry = i + 1;
	int k = area_of(t, i);
	if (k >= 0 && kind_max(t, k) <= i)
		kind_max(t, k) = i + 1;
}

// Taken in a dependency table: a non-zero slot that is not a marker.
bool dep_taken(const struct itable16 *dep, uint32_t i)
{
	if (dep == nullptr)
		return false;
	uint32_t v = slot(dep, i);
	return v != 0 && !itable_is_marker(dep->invalid_mask, v);
}

void itable16_update_max_entry(struct itable16 *t, int k, uint32_t c)
{
	for (int r = 1; r >= 0; r--) {
		const struct itable16_range &rg = t->range[r];
		if (rg.end == 0)
			continue;
		uint32_t lo = area_start(rg, k), hi = area_end(rg, k);
		kind_max(t, k) = 0;
		if (hi == 0)
			return;
		uint32_t cc = c < hi - 1 ? c : hi - 1;
		if (lo <= t->max_entry && cc > t->max_entry)
			cc = t->max_entry;
		if (cc < lo)
			continue;   // this range holds nothing of the kind
		for (uint32_t idx = cc;; idx--) {
			if (slot(t, idx) != 0) {
				kind_max(t, k) = idx + 1;
				return;
			}
			if (idx == lo)
				break;
		}
		if (lo == 0)
			return;
	}
}

int itable16_alloc_head_internal(struct itable16 *t, struct itable16 *dep, void *value,
			uint16_t *out, int k, uint32_t hint, uint32_t limit)
{
	bool met_dep = false;
	for (uint32_t idx = hint; idx < limit; idx++) {
		uint32_t *leaf = leaf_of(t, idx);
		if (leaf == nullptr) {
			if (!t->head_grow)
				return ENOMEM;
			leaf = leaf_make(t, idx);
			if (leaf == nullptr)
				return ENOMEM;
		}
		if (leaf[idx & 63] != 0)
			continue;
		if (dep_taken(dep, idx)) {
			if (!met_dep)
				kind_next(t, k) = idx;
			met_dep = true;
			continue;
		}
		if (!met_dep)
			kind_next(t, k) = idx + 1;
		leaf[idx & 63] = (uint32_t)(uintptr_t)value;
		*out = (uint16_t)idx;
		if (t->max_entry < idx + 1)
			t->max_entry = idx + 1;
		if (kind_max(t, k) < idx + 1)
			kind_max(t, k) = idx + 1;
		return 0;
	}
	return ENOMEM;
}

int itable16_alloc_head(struct itable16 *t, struct itable16 *dep, void *value, uint16_t *out,
	       int k)
{
	for (int r = 0; r < 2; r++) {
		uint32_t limit = area_end(t->range[r], k);
		uint32_t hint = kind_next(t, k);
		if (hint < limit)
			return itable16_alloc_head_internal(t, dep, value, out, k, hint, limit);
		if (r == 0 && t->range[1].start != 0) {
			if (hint == limit)
				kind_next(t, k) = area_start(t->range[1], k);
			continue;
		}
		break;
	}
	return ENOMEM;
}

int itable16_alloc_tail_internal(struct itable16 *t, struct itable16 *dep, void *value,
			uint16_t *out, int k, uint32_t start, uint32_t limit)
{
	// A kind's max entry is free by construction; the search only matters
	// with a dependency table, and guards against ever overwriting.
	for (uint32_t idx = start; idx < limit; idx++) {
		if (slot(t, idx) != 0 || dep_taken(dep, idx))
			continue;
		uint32_t *leaf = leaf_make(t, idx);
		if (leaf == nullptr)
			return ENOMEM;
		leaf[idx & 63] = (uint32_t)(uintptr_t)value;
		*out = (uint16_t)idx;
		if (t->max_entry < idx + 1)
			t->max_entry = idx + 1;
		kind_max(t, k) = idx + 1;
		return 0;
	}
	return ENOMEM;
}

int itable16_alloc_tail(struct itable16 *t, struct itable16 *dep, void *value, uint16_t *out,
	       int k)
{
	for (int r = 0; r < 2; r++) {
		uint32_t start = kind_max(t, k);
		if (start == 0)
			start = area_start(t->range[r], k);
		uint32_t limit = area_end(t->range[r], k);
		if (start < limit)
			return itable16_alloc_tail_internal(t, dep, value, out, k, start, limit);
		if (r == 0 && t->range[1].start != 0) {
			if (start == limit)
				kind_max(t, k) = area_start(t->range[1], k);
			continue;
		}
		break;
	}
	return ENOMEM;
}

} // namespace

extern "C" {

struct itable16 *itable16_create_with_invalid_mask(struct itable16_params *p)
{
	IT16_ASSERT(p);
	if ((p->invalid_mask & 0xffffff00u) != 0xffffff00u)
		return nullptr;
	auto t = (struct itable16 *)malloc(sizeof(struct itable16), M_ITABLE16,
					   M_NOWAIT | M_ZERO);
	if (t != nullptr)
		itable16_init_with_invalid_mask(t, p);
	return t;
}

struct itable16 *itable16_create(struct itable16_params *p)
{
	IT16_ASSERT(p);
	p->invalid_mask = ITABLE_DEFAULT_MASK;
	return itable16_create_with_invalid_mask(p);
}

void itable16_init_with_invalid_mask(struct itable16 *t, struct itable16_params *p)
{
	if (t == nullptr)
		return;
	IT16_ASSERT(p);
	t->invalid_mask = p->invalid_mask;
	t->maxindex = ITABLE16_SIZE;
	t->packed = 0;
	t->head_grow = p->head_grow;
	t->range[0] = {0, p->nres, p->npriv, p->nlocal, ITABLE16_SIZE};
	t->next_res = 0;
	t->next_priv = p->nres;
	t->next_local = p->nres + p->npriv;
	t->next_public = p->nres + p->npriv + p->nlocal;
}

void itable16_init(struct itable16 *t, struct itable16_params *p)
{
	IT16_ASSERT(p);
	p->invalid_mask = ITABLE_DEFAULT_MASK;
	itable16_init_with_invalid_mask(t, p);
}

int itable16_release(struct itable16 *t)
{
	int n = 0;
	for (int a = 0; a < ITABLE16_L1; a++) {
		uint32_t **l2 = t->level1[a];
		if (l2 == nullptr)
			continue;
		for (int b = 0; b < ITABLE16_L2; b++) {
			uint32_t *leaf = l2[b];
			if (leaf == nullptr)
				continue;
			for (int c = 0; c < ITABLE16_LEAF; c++)
				n += leaf[c] != 0;
			free(leaf, M_ITABLE16);
		}
		free(l2, M_ITABLE16);
	}
	memset(t, 0, sizeof *t);
	return n;
}

int itable16_destroy(struct itable16 *t)
{
	if (t == nullptr)
		return 0;
	int n = itable16_release(t);
	free(t, M_ITABLE16);
	return n;
}

int itable16_insert(struct itable16 *t, void *value, uint16_t *idx)
{
	uint32_t i = *idx, v = (uint32_t)(uintptr_t)value;
	if (i >= t->maxindex) {
		kern_log(LOG_ERR, "itable16: inserting illegal index (%d)\n", (int)i);
		return EINVAL;
	}
	uint32_t *leaf = leaf_make(t, i);
	if (leaf == nullptr)
		return ENOMEM;
	uint32_t old = leaf[i & 63];
	if (old != 0 && itable_is_marker(t->invalid_mask, old))
		return ENOMEM;
	if (itable_is_marker(t->invalid_mask, v) && old == 0)
		return 0;
	leaf[i & 63] = v;
	raise_max(t, i);
	return 0;
}

void *itable16_lookup(struct itable16 *t, uint16_t *idx)
{
	uint32_t v = slot(t, *idx);
	if (v == 0 || itable_is_marker(t->invalid_mask, v))
		return nullptr;
	return (void *)(uintptr_t)v;
}

void *itable16_lookup_including_invalid(struct itable16 *t, uint16_t *idx)
{
	return (void *)(uintptr_t)slot(t, *idx);
}

int32_t itable16_prev_used(struct itable16 *t, uint32_t idx)
{
	if (idx >= ITABLE16_SIZE)
		idx = ITABLE16_SIZE - 1;
	for (int32_t i = (int32_t)idx; i >= 0;) {
		uint32_t **l2 = t->level1[i >> 12];
		if (l2 == nullptr) {
			i = (i & ~4095) - 1;
			continue;
		}
		uint32_t *leaf = l2[(i >> 6) & 63];
		if (leaf == nullptr) {
			i = (i & ~63) - 1;
			continue;
		}
		if (leaf[i & 63] != 0)
			return i;
		i--;
	}
	return -1;
}

void itable16_remove(struct itable16 *t, uint16_t *idx)
{
	uint32_t i = *idx;
	uint32_t *leaf = leaf_of(t, i);
	if (leaf == nullptr || leaf[i & 63] == 0)
		return;
	leaf[i & 63] = 0;
	int k = area_of(t, i);
	if (k >= 0 && i < kind_next(t, k))
		kind_next(t, k) = i;
	if (i == t->max_entry - 1)
		t->max_entry = (uint32_t)(itable16_prev_used(t, i) + 1);
	if (t->max_entry == 0) {
		t->max_res_entry = t->max_priv_entry = 0;
		t->max_local_entry = t->max_public_entry = 0;
		return;
	}
	for (int kk = K_PUB; kk >= K_RES; kk--) {
		if (kind_max(t, kk) - 1 == i) {
			itable16_update_max_entry(t, kk, i + 1);
			break;
		}
	}
}

void *itable16_replace(struct itable16 *t, uint16_t *idx, void *value)
{
	uint32_t i = *idx;
	uint32_t *leaf = leaf_of(t, i);
	if (i >= t->max_entry || leaf == nullptr)
		return nullptr;
	uint32_t old = leaf[i & 63];
	leaf[i & 63] = (uint32_t)(uintptr_t)value;
	return (void *)(uintptr_t)old;
}

int itable16_invalidate(struct itable16 *t, uint16_t *idx)
{
	return itable16_insert(t, (void *)(uintptr_t)ITABLE_INVALID_VALUE, idx);
}

int itable16_alloc_with_dep(struct itable16 *t, struct itable16 *dep, void *value,
			    uint16_t *idx, int kind)
{
	int k = kind_of_code(kind);
	if (k < 0)
		return ENOMEM;
	int error;
	if (t->packed) {
		error = itable16_alloc_head(t, dep, value, idx, k);
		if (error != 0)
			error = itable16_alloc_tail(t, dep, value, idx, k);
	} else {
		error = itable16_alloc_tail(t, dep, value, idx, k);
		if (error != 0)
			error = itable16_alloc_head(t, dep, value, idx, k);
	}
	return error;
}

int itable16_alloc(struct itable16 *t, void *value, uint16_t *idx, int kind)
{
	return itable16_alloc_with_dep(t, nullptr, value, idx, kind);
}

void *itable16_getnext(struct itable16 *t, uint16_t *key, uint16_t *out, int sel)
{
	// The intervals the selector covers, in index order.
	uint32_t lo[4], hi[4];
	int n = 0;
	switch (sel) {
	case ITABLE_WALK_ALL:
		lo[n] = 0, hi[n++] = t->max_entry;
		break;
	case ITABLE_WALK_RES_PRIV:
		for (int r = 0; r < 2; r++) {
			if (r == 1 && t->range[1].start == 0)
				break;
			lo[n] = t->range[r].start;
			hi[n++] = area_start(t->range[r], K_LOCAL);
		}
		break;
	case ITABLE_WALK_RES_LOCAL:
		for (int r = 0; r < 2; r++) {
			if (r == 1 && t->range[1].start == 0)
				break;
			lo[n] = t->range[r].start;
			hi[n++] = area_start(t->range[r], K_PRIV);
			lo[n] = area_start(t->range[r], K_LOCAL);
			hi[n++] = area_start(t->range[r], K_PUB);
		}
		break;
	default:
		return nullptr;
	}
	uint32_t first = key != nullptr ? (uint32_t)*key + 1 : 0;
	for (int a = 0; a < n; a++) {
		uint32_t i = first > lo[a] ? first : lo[a];
		// Ranges added with more entries than the table holds end
		// their areas past it: the walk stops at the last index.
		uint32_t end = hi[a] < ITABLE16_SIZE ? hi[a] : ITABLE16_SIZE;
		while (i < end) {
			uint32_t **l2 = t->level1[i >> 12];
			if (l2 == nullptr) {
				i = (i | 4095) + 1;
				continue;
			}
			uint32_t *leaf = l2[(i >> 6) & 63];
			if (leaf == nullptr) {
				i = (i | 63) + 1;
				continue;
			}
			uint32_t v = leaf[i & 63];
			if (v != 0 && !itable_is_marker(t->invalid_mask, v)) {
				if (out != nullptr)
					*out = (uint16_t)i;
				return (void *)(uintptr_t)v;
			}
			i++;
		}
	}
	return nullptr;
}

int itable16_reference_dep(struct itable16 *t, uint16_t *idx)
{
	uint32_t v = slot(t, *idx);
	if (itable_is_marker(t->invalid_mask, v))
		v = 0;   // the insert below refuses the marker
	return itable16_insert(t, (void *)(uintptr_t)(v + 1), idx);
}

int itable16_dereference_dep(struct itable16 *t, uint16_t *idx)
{
	uint32_t v = slot(t, *idx);
	// A count nobody took is left as it is (a marker fails in the insert).
	if (v == 0)
		return 0;
	if (v == 1) {
		itable16_remove(t, idx);
		return 0;
	}
	return itable16_insert(t, (void *)(uintptr_t)(v - 1), idx);
}

void itable16_set_packed(struct itable16 *t, int flag)
{
	if (t != nullptr)
		t->packed = (uint32_t)flag;
}

void itable16_set_maxindex(struct itable16 *t, uint32_t n)
{
	if (t == nullptr || n < 1 || n > ITABLE16_SIZE)
		return;
	uint32_t e = nonpublic_end(t);
	t->maxindex = n > e ? n : e;
	if (t->range[1].end != 0)
		t->range[1].end = t->maxindex;
	else
		t->range[0].end = t->maxindex;
}

void itable16_set_max_public_index(struct itable16 *t, uint32_t n)
{
	if (t == nullptr || n < 1 || n > ITABLE16_SIZE)
		return;
	if (t->range[1].end != 0)
		t->range[1].end = n;
	else if (t->range[0].end != 0)
		t->range[0].end = n;
}

uint32_t itable16_get_maxindex(struct itable16 *t)
{
	return t->maxindex;
}

int itable16_set_chassis_local(struct itable16 *t, uint16_t n)
{
	struct itable16_range &r0 = t->range[0];
	if (r0.nlocal != 0) {
		kern_log(LOG_ERR, "%s: Cannot resize chassis local for table %p new %d\n",
			 __func__, t, (int)n);
		return EEXIST;
	}
	if (r0.nres + r0.npriv < t->max_entry || r0.nres + r0.npriv + n > t->maxindex) {
		kern_log(LOG_ERR,
			 "%s:Cant increase chassis local range for table %p nres=%d "
			 "npriv=%d local=%d total=%d maxentry=%d\n",
			 __func__, t, (int)r0.nres, (int)r0.npriv, (int)n,
			 (int)t->maxindex, (int)t->max_entry);
		return ENOSPC;
	}
	r0.nlocal = n;
	t->next_local = r0.nres + r0.npriv;
	if (t->next_public < r0.nres + r0.npriv + n)
		t->next_public = r0.nres + r0.npriv + n;
	return 0;
}

int itable16_add_range(struct itable16 *t, uint32_t s, struct itable16_range_sizes *p)
{
	IT16_ASSERT(p);
	if (p->nres == 0 && p->npriv == 0 && p->nlocal == 0)
		return 1;
	if (t->max_entry != 0 && t->max_entry > s)
		return EINVAL;
	// Areas past the last index would hand out indexes the table cannot hold.
	if ((uint64_t)s + p->nres + p->npriv + p->nlocal > ITABLE16_SIZE)
		return EINVAL;
	struct itable16_range &r0 = t->range[0], &r1 = t->range[1];
	if (s == 0 || s == r0.start) {
		if (r0.nres != 0 || r0.npriv != 0 || r0.nlocal != 0)
			return EINVAL;
		r0.start = s;
		r0.nres = p->nres, r0.npriv = p->npriv, r0.nlocal = p->nlocal;
		return 0;
	}
	if (s == r1.start) {
		if (r1.nres != 0 || r1.npriv != 0 || r1.nlocal != 0)
			return EINVAL;
		r1.nres = p->nres, r1.npriv = p->npriv, r1.nlocal = p->nlocal;
		return 0;
	}
	if (r1.end != 0)
		return 1;
	if (s <= r0.start || s >= r0.end)
		return EINVAL;
	r1 = {s, p->nres, p->npriv, p->nlocal, r0.end};
	r0.end = s;
	return 0;
}

} // extern "C"
