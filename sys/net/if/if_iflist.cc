// Interface lists: each list table keeps one entry per distinct sorted
// set of unit indexes, found by content and reference-counted; every
// member of a live list is counted in the unit index manager's reference
// table so that its index is not reused while a list names it.

#include "net/if/if_iflist.h"

#include "dev/qvthost/qvthost.h"
#include "net/if/if_var.h"
#include "net/if/ifl_idx_mgr.h"
#include "net/lookup/itable32.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_IFLIST, "iflist", "interface lists");

int iflist_qsort_dup;

extern "C" {
// Owners of list indexes that come with their kinds.
rnh_t *ip_getmnh(uint16_t list_index, uint16_t tbl_id) __attribute__((weak));
rnh_t *mnh_getmnh(uint16_t list_index, uint8_t af, int kind) __attribute__((weak));
}

namespace {

struct iflt_table {
	struct patricia_root root;
	ift index;
	bool ready;
};
iflt_table iflt[IFLT_TABLES];

constexpr uint32_t IFLE_MAX_MEMBERS = 0xffff;

iflt_table *table(uint32_t id)
{
	iflt_table *t = &iflt[id];
	if (!t->ready) {
		patricia_root_init_ext(&t->root, 1, 0, 0);
		// Index 0 asks for one to be given: never a list's own.
		struct ift_sizes sizes = {1, 0, 0};
		ift_init(&t->index, &sizes);
		t->ready = true;
	}
	return t;
}

uint32_t key_len(uint32_t count)
{
	return 2 + 4 * count;
}

size_t entry_size(uint32_t count)
{
	return offsetof(struct ifle, ifle_ifl_index) + (size_t)count * 4 + key_len(count);
}

// The tree key: the count, then the members, most significant byte
// first, so that no key is the start of another.
void make_key(struct ifle *e)
{
	auto *k = (uint8_t *)&e->ifle_ifl_index[e->ifle_count];
	k[0] = (uint8_t)(e->ifle_count >> 8);
	k[1] = (uint8_t)e->ifle_count;
	for (uint32_t i = 0; i < e->ifle_count; i++) {
		uint32_t v = e->ifle_ifl_index[i];
		k[2 + 4 * i] = (uint8_t)(v >> 24);
		k[3 + 4 * i] = (uint8_t)(v >> 16);
		k[4 + 4 * i] = (uint8_t)(v >> 8);
		k[5 + 4 * i] = (uint8_t)v;
	}
	e->ifle_key = k;
}

struct ifle *tree_get(iflt_table *t, const struct ifle *e)
{
	struct patnode_ext *n = patricia_get_ext(&t->root, (uint16_t)key_len(e->ifle_count),
						 e->ifle_key);
	return n != nullptr ? PATNODE_TO_STRUCT(struct ifle, ifle_node, n) : nullptr;
}

ifl_t *unit(uint32_t idx)
{
	return iftable[0] != nullptr ? (ifl_t *)itable32_lookup(iftable[0], idx) : nullptr;
}

struct itable32 *refs()
{
	return ifl_idx_mgr != nullptr ? ifl_idx_mgr->ifl_refs : nullptr;
}

// Copies the members in: from the array, or from the packet after the
// offset (4 bytes each, later buffers by whole words). 1 on success, 0
// when the input ends early or repeats a member; *sorted cleared when a
// member is below its predecessor.
int copy_members(struct mbuf *m, const uint32_t *array, uint32_t off, struct ifle *e,
		 bool *sorted)
{
	*sorted = true;
	uint32_t n = e->ifle_count, got = 0;
	const uint8_t *p = nullptr, *end = nullptr;
	if (m != nullptr) {
		p = mtod(m, const uint8_t *) + off;
		end = mtod(m, const uint8_t *) + m->m_len;
	}
	while (got < n) {
		uint32_t v;
		if (m == nullptr) {
			v = array[got];
		} else {
			while (end - p < 4) {
				m = m->m_next;
				if (m == nullptr)
					return 0;
				p = mtod(m, const uint8_t *);
				end = p + (m->m_len & ~3);
			}
			memcpy(&v, p, 4);
			p += 4;
		}
		if (got != 0 && v == e->ifle_ifl_index[got - 1])
			return 0;
		if (got != 0 && v < e->ifle_ifl_index[got - 1])
			*sorted = false;
		e->ifle_ifl_index[got++] = v;
	}
	return 1;
}

void exchange_sort(uint32_t *a, uint32_t n)
{
	for (uint32_t i = 0; i + 1 < n; i++)
		for (uint32_t j = i + 1; j < n; j++)
			if (a[j] < a[i]) {
				uint32_t t = a[i];
				a[i] = a[j];
				a[j] = t;
			} else if (a[j] == a[i]) {
				iflist_qsort_dup = 1;
			}
}

void sift(uint32_t *a, uint32_t root, uint32_t n)
{
	for (;;) {
		uint32_t c = 2 * root + 1;
		if (c >= n)
			return;
		if (c + 1 < n && iflist_cmp(&a[c], &a[c + 1]) < 0)
			c++;
		if (iflist_cmp(&a[root], &a[c]) >= 0)
			return;
		uint32_t t = a[root];
		a[root] = a[c];
		a[c] = t;
		root = c;
	}
}

// Longer lists: a heap sort over the same comparison, which notes
// repeats.
void long_sort(uint32_t *a, uint32_t n)
{
	for (uint32_t i = n / 2; i-- > 0;)
		sift(a, i, n);
	for (uint32_t end = n; end-- > 1;) {
		uint32_t t = a[0];
		a[0] = a[end];
		a[end] = t;
		sift(a, 0, end);
	}
	for (uint32_t i = 1; i < n; i++)
		(void)iflist_cmp(&a[i - 1], &a[i]);
}

// 1 when sorting found a repeat.
int sort_members(struct ifle *e)
{
	iflist_qsort_dup = 0;
	if (e->ifle_count <= 30)
		exchange_sort(e->ifle_ifl_index, e->ifle_count);
	else
		long_sort(e->ifle_ifl_index, e->ifle_count);
	return iflist_qsort_dup;
}

bool can_forward(const ifl_t *ifl)
{
	return ifl->ifl_dev == nullptr || ifl->ifl_dev->ifd_media.ifm_porttype == 0;
}

int build_eligible(struct ifle *e)
{
	uint32_t ok = 0;
	for (uint32_t i = 0; i < e->ifle_count; i++) {
		ifl_t *ifl = unit(e->ifle_ifl_index[i]);
		if (ifl == nullptr) {
			if (IS_REPLICATED())
				continue;
			kern_log(LOG_ERR, "Nonexistent ifl index %u\n", e->ifle_ifl_index[i]);
			return EINVAL;
		}
		ok += can_forward(ifl);
	}
	if (ok == 0)
		return 0;
	e->ifle_eligible = (uint32_t *)malloc((ok + 1) * 4, M_IFLIST, M_NOWAIT);
	if (e->ifle_eligible == nullptr)
		return ENOMEM;
	e->ifle_eligible[0] = ok;
	uint32_t j = 1;
	for (uint32_t i = 0; i < e->ifle_count; i++) {
		ifl_t *ifl = unit(e->ifle_ifl_index[i]);
		if (ifl != nullptr && can_forward(ifl))
			e->ifle_eligible[j++] = e->ifle_ifl_index[i];
	}
	return 0;
}

void refs_up(struct ifle *e)
{
	for (uint32_t i = 0; i < e->ifle_count; i++)
		ifl_index_use_up(e->ifle_ifl_index[i]);
}

void refs_down(struct ifle *e)
{
	for (uint32_t i = 0; i < e->ifle_count; i++)
		ifl_index_use_down(e->ifle_ifl_index[i]);
}

void entry_free(struct ifle *e)
{
	free(e->ifle_eligible, M_IFLIST);
	free(e, M_IFLIST);
}

// Takes the list index and joins the tree; 0 or errno.
int enter_table(iflt_table *t, struct ifle *e, uint16_t req_index)
{
	if (req_index != 0) {
		if (ift_lookup(&t->index, req_index) != nullptr)
			return EEXIST;
		if (ift_insert(&t->index, e, req_index) != 0)
			return ENOMEM;
		e->ifle_index = req_index;
	} else {
		uint16_t idx = 0;
		if (int err = ift_alloc(&t->index, e, nullptr, &idx, 0))
			return err;
		e->ifle_index = idx;
	}
	patricia_node_init_length_ext(&e->ifle_node, (uint16_t)key_len(e->ifle_count));
	if (!patricia_add_ext(&t->root, &e->ifle_node))
		panic("%s: unable to add list %u", "iflist_find", e->ifle_index);
	return 0;
}

void leave_table(iflt_table *t, struct ifle *e, uint32_t tbl_id)
{
	if (t->root.root == nullptr)
		panic("iflist_free no list");
	if (tree_get(t, e) != e || !patricia_delete_ext(&t->root, &e->ifle_node))
		panic("iflist_free not in tree");
	iflist_table_index_free(&t->index, e->ifle_index, tbl_id);
}

int iflist_find(struct mbuf *m, const uint32_t *array, uint32_t len, uint32_t off,
		uint32_t tbl_id, iflt_table *t, struct iflt_find_rec *out, uint16_t req_index)
{
	uint32_t n = m != nullptr ? len / 4 : len;
	if (n == 0 || (m == nullptr && array == nullptr))
		return EINVAL;
	if (n > IFLE_MAX_MEMBERS)
		return EINVAL;   // the count is 16 bits wide
	while (m != nullptr && off >= (uint32_t)m->m_len) {
		off -= (uint32_t)m->m_len;
		m = m->m_next;
	}
	if (len != 0 && m == nullptr && array == nullptr)
		return EINVAL;
	auto *e = (struct ifle *)malloc(entry_size(n), M_IFLIST, M_WAITOK | M_ZERO);
	if (e == nullptr)
		return ENOMEM;
	e->ifle_count = (uint16_t)n;
	e->ifle_tbl_id = (uint16_t)tbl_id;
	bool sorted = true;
	if (!copy_members(m, array, off, e, &sorted) || (!sorted && sort_members(e))) {
		entry_free(e);
		return 0;   // no list
	}
	make_key(e);
	if (t != nullptr) {
		if (struct ifle *hit = tree_get(t, e)) {
			hit->ifle_refcnt++;
			entry_free(e);
			out->ir_entry = hit;
			return 0;
		}
		if (int err = enter_table(t, e, req_index)) {
			entry_free(e);
			return err;
		}
	}
	if (int err = build_eligible(e)) {
		if (t != nullptr)
			leave_table(t, e, tbl_id);
		entry_free(e);
		return err;
	}
	e->ifle_refcnt = 1;
	refs_up(e);
	out->ir_entry = e;
	return 0;
}

} // namespace

extern "C" {

int iflist_cmp(const void *a, const void *b)
{
	uint32_t x = *(const uint32_t *)a, y = *(const uint32_t *)b;
	if (x == y)
		iflist_qsort_dup = 1;
	return x < y ? -1 : x > y;
}

int iflt_find(struct mbuf *m, const uint32_t *array, uint32_t len, uint32_t off,
	      uint32_t tbl_id, struct iflt_find_rec *out, uint16_t req_index)
{
	// An id past the tables is a plain error, never a restart.
	if (tbl_id > IFLT_PRIVATE)
		return EINVAL;
	if (tbl_id == IFLT_PRIVATE)
		return iflist_find(m, array, len, off, tbl_id, nullptr, out, req_index);
	int e = iflist_find(m, array, len, off, tbl_id, table(tbl_id), out, req_index);
	if (req_index == 0 && IS_REPLICATED())
		kern_log(LOG_DEBUG, "%s: REPLICATED ifle_index 0 allocated %d caller %#lx\n",
			 "iflt_find", e == 0 && out->ir_entry != nullptr ? out->ir_entry->ifle_index : 0,
			 (unsigned long)(uintptr_t)__builtin_return_address(0));
	return e;
}

void iflt_free_private(struct ifle *e)
{
	if (e == nullptr)
		return;
	refs_down(e);
	entry_free(e);
}

int iflt_free(struct ifle *e, uint32_t tbl_id)
{
	if (e == nullptr)
		return 1;
	if (tbl_id >= IFLT_TABLES)
		return 0;
	if (e->ifle_refcnt > 1)
		return (int)--e->ifle_refcnt;
	if (tbl_id != e->ifle_tbl_id)
		kern_log(LOG_ERR, "iflt_free:  table (%d) does not match ifle tbl id (%d)\n", tbl_id,
			 e->ifle_tbl_id);
	free(e->ifle_eligible, M_IFLIST);
	e->ifle_eligible = nullptr;
	leave_table(table(tbl_id), e, tbl_id);
	if (e->ifle_refcnt != 0)
		refs_down(e);
	free(e, M_IFLIST);
	return 0;
}

void iflist_table_index_free(ift *t, uint16_t index, uint32_t tbl_id)
{
	rnh_t *user = nullptr;
	switch (tbl_id) {
	case 0:
	case 5:
		user = ip_getmnh != nullptr ? ip_getmnh(index, (uint16_t)tbl_id) : nullptr;
		break;
	case 2:
		user = mnh_getmnh != nullptr ? mnh_getmnh(index, 28, 0) : nullptr;
		break;
	case 1:
	case 3:
	case 4:
		user = iflt_getnh(index, (uint16_t)tbl_id);
		break;
	default:
		panic("%s:Bad iflist table %d\n", "iflist_table_index_free", tbl_id);
	}
	if (user != nullptr)
		ift_invalidate(t, index);
	else
		ift_remove(t, index);
}

int iflist_ifindex_lookup(uint32_t ifl_index, struct patricia_root *root, struct ifle **out)
{
	*out = nullptr;
	if (root->root == nullptr)
		return ENOENT;
	uint8_t key[6] = {0, 1, (uint8_t)(ifl_index >> 24), (uint8_t)(ifl_index >> 16),
			  (uint8_t)(ifl_index >> 8), (uint8_t)ifl_index};
	struct patnode_ext *n = patricia_get_ext(root, sizeof key, key);
	if (n == nullptr)
		return ENOENT;
	struct ifle *e = PATNODE_TO_STRUCT(struct ifle, ifle_node, n);
	e->ifle_refcnt++;
	*out = e;
	return 0;
}

int iflt_rpf_ifindex_get(uint32_t ifl_index, uint16_t *list_index, uint32_t *nh_index)
{
	*list_index = 0;
	*nh_index = 0;
	struct ifle *e = nullptr;
	if (iflist_ifindex_lookup(ifl_index, &table(IFLT_RPF)->root, &e) != 0)
		return ENOENT;
	*list_index = e->ifle_index;
	if (rnh_t *nh = iflt_getnh(e->ifle_index, IFLT_RPF))
		*nh_index = nh->rnh_index;
	iflt_free(e, IFLT_RPF);
	return 0;
}

ift *iflt_index_table(uint32_t tbl_id)
{
	return tbl_id < IFLT_TABLES ? &table(tbl_id)->index : nullptr;
}

struct ifle *iflt_lookup_index(uint32_t tbl_id, uint16_t index)
{
	return tbl_id < IFLT_TABLES ? (struct ifle *)ift_lookup(&table(tbl_id)->index, index)
				    : nullptr;
}

int ifle_eligible_count(const struct ifle *e)
{
	return e->ifle_eligible != nullptr ? (int)e->ifle_eligible[0] : 0;
}

void iflt_tables_fini(void)
{
	for (iflt_table &t : iflt) {
		itable16_release(&t.index);
		t = {};
	}
}

} // extern "C"

// A unit index held by a record outside the unit table keeps a use, so
// the index is not handed out again while the record names it.
extern "C" void ifl_index_use_up(uint32_t idx)
{
	if (refs() == nullptr || unit(idx) == nullptr)
		return;
	if (ifl_index_ref_add(ifl_idx_mgr, idx) != 0)
		kern_log(LOG_ERR, "failed increasing ref count of ifl index %u\n", idx);
}

// The last use of an index whose unit is gone gives the index back where
// the engine hands out local indexes.
extern "C" void ifl_index_use_down(uint32_t idx)
{
	if (refs() == nullptr || ifl_index_ref_get(ifl_idx_mgr, idx) == 0)
		return;
	if (ifl_index_ref_drop(ifl_idx_mgr, idx) == 0 && wek->wek_props->pfe_local_idx &&
	    unit(idx) == nullptr)
		ifl_index_recycle(ifl_idx_mgr, idx);
}
