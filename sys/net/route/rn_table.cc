// The route lookup structure: one binary prefix tree per table. Routes of
// one prefix share a list, hung either as a route node's own list or as a
// leaf in the slot of the deepest node on their path; branching nodes sit
// where prefixes part with no route ending there. Table 0 of IPv4 also
// keeps a first-byte cache that lets long keys skip the top of the tree.

#include "dev/qvthost/qvthost.h"
#include "net/route/route.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/systm.h"
#include "vm/uma.h"

MALLOC_DEFINE(M_RNODE, "rnode", "route lookup nodes");
MALLOC_DEFINE(M_RCACHE, "rcache", "route first-byte cache");
MALLOC_DEFINE(M_RFWD, "rfwd", "route forwarding index");

extern "C" {

uint32_t rn_alloc_failed;
int rn_node_budget = -1;
uma_zone_t rn_zones[2];
uint32_t rn_fwd_min_routes = 1024;
uint32_t rn_fwd_route_bytes = 3 * 256 * sizeof(uintptr_t) / 2;
// A 24-bit top level takes 2^24 entries: at this many routes, 192 bytes a
// route, under twice the tree's own (about 97 with the route record).
uint32_t rn_fwd_wide_routes = (uint32_t)((sizeof(uintptr_t) << 24) / 192);
int rn_fwd_alloc_budget = -1;
uint32_t rn_fwd_fallbacks;
uint32_t rn_fwd_bytes;
uint32_t rn_fwd_tables;

const uint32_t prf_tbit[32] = {
	0x80000000u, 0x40000000u, 0x20000000u, 0x10000000u, 0x08000000u, 0x04000000u,
	0x02000000u, 0x01000000u, 0x00800000u, 0x00400000u, 0x00200000u, 0x00100000u,
	0x00080000u, 0x00040000u, 0x00020000u, 0x00010000u, 0x00008000u, 0x00004000u,
	0x00002000u, 0x00001000u, 0x00000800u, 0x00000400u, 0x00000200u, 0x00000100u,
	0x00000080u, 0x00000040u, 0x00000020u, 0x00000010u, 0x00000008u, 0x00000004u,
	0x00000002u, 0x00000001u};

// Leading zero bits of a byte (8 for 0).
#define HB4(x) x, x, x, x
#define HB8(x) HB4(x), HB4(x)
#define HB16(x) HB8(x), HB8(x)
#define HB32(x) HB16(x), HB16(x)
#define HB64(x) HB32(x), HB32(x)
const uint8_t prf_highbit[256] = {8, 7, 6, 6, HB4(5), HB8(4), HB16(3), HB32(2), HB64(1),
				  HB64(0), HB64(0)};

// Masks keeping the first n bits of a byte.
const uint8_t prf_tmask[9] = {0x00, 0x80, 0xc0, 0xe0, 0xf0, 0xf8, 0xfc, 0xfe, 0xff};

} // extern "C"

namespace {

using rn = struct rnode;

constexpr size_t BRANCH_SIZE = offsetof(struct rnode, rn_list);

inline const uint8_t *key_of(const rtentry_t *rt)
{
	return (const uint8_t *)rt->rt_prefix;
}

// A copy of a route's key into a buffer of the longest key.
inline void key_copy(uint8_t (&buf)[RN_KEY_BITS / 8], const rtentry_t *rt)
{
	unsigned bits = rt->rt_plen < RN_KEY_BITS ? rt->rt_plen : RN_KEY_BITS;
	memcpy(buf, key_of(rt), (bits + 7) / 8);
}
inline int bit_at(const uint8_t *key, unsigned n)
{
	return (key[n >> 3] >> (7 - (n & 7))) & 1;
}
// Leading bits two keys agree in, at most max.
unsigned agree(const uint8_t *a, const uint8_t *b, unsigned max)
{
	unsigned i = 0;
	while (i * 8 < max) {
		uint8_t x = a[i] ^ b[i];
		if (x != 0) {
			unsigned n = i * 8 + prf_highbit[x];
			return n < max ? n : max;
		}
		i++;
	}
	return max;
}

// The same for a key of at least 32 bits against a route's prefix (one
// word at least): a single word compare where at most 32 bits count.
inline unsigned agree_route(const uint8_t *key, unsigned keybits, const rtentry_t *rt,
			    unsigned max)
{
	if (keybits < 32 || max > 32)
		return agree(key, key_of(rt), max);
	static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the words are read low byte first");
	uint32_t k, p;
	__builtin_memcpy(&k, key, 4);
	__builtin_memcpy(&p, rt->rt_prefix, 4);
	uint32_t x = __builtin_bswap32(k ^ p);
	unsigned n = x == 0 ? 32 : (unsigned)__builtin_clz(x);
	return n < max ? n : max;
}

inline uint16_t leafbit(int s)
{
	return s ? RNF_RLEAF : RNF_LLEAF;
}
inline uint16_t emptybit(int s)
{
	return s ? RNF_REMPTY : RNF_LEMPTY;
}
enum { K_NODE, K_LEAF, K_EMPTY };
inline int kind(const rn *n, int s)
{
	if (n->rn_flags & emptybit(s))
		return K_EMPTY;
	return (n->rn_flags & leafbit(s)) ? K_LEAF : K_NODE;
}
inline bool has_own(const rn *n)
{
	return (n->rn_flags & RNF_OWN) != 0;
}
inline rtentry_t *own_list(const rn *n)
{
	return has_own(n) ? n->rn_list : nullptr;
}
inline rn *root_of(const rtb_t *rtb)
{
	return (rn *)rtb->rtb_root;
}
inline rcache_entry *cache_of(const rtb_t *rtb)
{
	return (rcache_entry *)rtb->rtb_rcache;
}
inline bool is_clone(const rtentry_t *rt)
{
	return rt->rt_type >= RTT_CLONE;
}
inline bool is_ifroute(const rtentry_t *rt)
{
	return rt->rt_type >= 7 && rt->rt_type <= 12;
}

void set_list_node(rtentry_t *head, rn *n)
{
	for (rtentry_t *r = head; r != nullptr; r = r->rt_next)
		r->rt_node = n;
}
void set_child_node(rn *n, int s, rn *m)
{
	n->rn_child[s] = m;
	n->rn_flags &= (uint16_t)~(leafbit(s) | emptybit(s));
	m->rn_parent = n;
}
void set_child_leaf(rn *n, int s, rtentry_t *head)
{
	n->rn_child[s] = head;
	n->rn_flags = (uint16_t)((n->rn_flags & ~emptybit(s)) | leafbit(s));
	set_list_node(head, n);
}
void set_child_empty(rn *n, int s)
{
	n->rn_child[s] = own_list(n);
	n->rn_flags = (uint16_t)((n->rn_flags & ~leafbit(s)) | emptybit(s));
}
// A new own-list head, also named by the node's empty slots.
void set_own_head(rn *n, rtentry_t *head)
{
	n->rn_list = head;
	n->rn_flags |= RNF_OWN;
	if (head != nullptr && (head->rt_type & 1))
		n->rn_flags |= RNF_ODDHEAD;
	else
		n->rn_flags &= (uint16_t)~RNF_ODDHEAD;
	for (int s = 0; s < 2; s++)
		if (kind(n, s) == K_EMPTY)
			n->rn_child[s] = head;
}
// Puts whatever slot (from, fs) holds into slot (to, ts).
void move_slot(rn *from, int fs, rn *to, int ts)
{
	if (kind(from, fs) == K_NODE)
		set_child_node(to, ts, (rn *)from->rn_child[fs]);
	else
		set_child_leaf(to, ts, (rtentry_t *)from->rn_child[fs]);
}
int side_in_parent(const rn *n)
{
	const rn *p = n->rn_parent;
	if (kind(p, 0) == K_NODE && p->rn_child[0] == n)
		return 0;
	if (kind(p, 1) == K_NODE && p->rn_child[1] == n)
		return 1;
	panic("rn: node not under its parent");
}

// Nodes come from two zones, branching nodes ([0]) and the larger route
// nodes ([1]): no per-allocation header or size-class rounding, and the
// nodes of a table lie together in a few slabs.
void rn_zones_init(void *)
{
	if (rn_zones[0] == nullptr)
		rn_zones[0] = uma_zcreate("rnode branch", BRANCH_SIZE, nullptr, nullptr, nullptr,
					  nullptr, UMA_ALIGN_PTR, 0);
	if (rn_zones[1] == nullptr)
		rn_zones[1] = uma_zcreate("rnode", sizeof(rn), nullptr, nullptr, nullptr, nullptr,
					  UMA_ALIGN_PTR, 0);
}
SYSINIT(rn_zones, SI_SUB_MBUF, SI_ORDER_ANY, rn_zones_init, nullptr);

rn *node_alloc(bool route)
{
	if (rn_node_budget == 0)
		return nullptr;
	if (rn_node_budget > 0)
		rn_node_budget--;
	// Set field by field: a zeroing allocation leaves the zone's fast path.
	rn *n = (rn *)uma_zalloc(rn_zones[route], M_NOWAIT);
	if (n == nullptr)
		return nullptr;
	n->rn_parent = nullptr;
	n->rn_child[0] = n->rn_child[1] = nullptr;
	n->rn_bit = 0;
	n->rn_flags = route ? RNF_ROUTE : 0;
	if (route)
		n->rn_list = nullptr;   // branching nodes end before it
	return n;
}
// Back to its zone, without touching the table's counts.
void node_release(rn *n)
{
	uma_zfree(rn_zones[(n->rn_flags & RNF_ROUTE) != 0], n);
}
void node_free(rtb_t *rtb, rn *n)
{
	rtb->rtb_counts.rc_nodes--;
	if (n->rn_flags & RNF_ROUTE)
		rtb->rtb_counts.rc_route_nodes--;
	else
		rtb->rtb_counts.rc_empty_nodes--;
	node_release(n);
}

// The first list of a subtree in walk order.
rtentry_t *first_in(const rn *n);
rtentry_t *first_in_slot(const rn *n, int s)
{
	switch (kind(n, s)) {
	case K_NODE:
		return first_in((const rn *)n->rn_child[s]);
	case K_LEAF:
		return (rtentry_t *)n->rn_child[s];
	default:
		return nullptr;
	}
}
rtentry_t *first_in(const rn *n)
{
	if (rtentry_t *h = own_list(n))
		return h;
	if (rtentry_t *h = first_in_slot(n, 0))
		return h;
	return first_in_slot(n, 1);
}
// Where a route's list hangs: the node's own list (side -1) or a side.
int list_side(const rtentry_t *rt, const rn *n)
{
	if (has_own(n) && rt->rt_plen == n->rn_bit)
		return -1;
	return bit_at(key_of(rt), n->rn_bit);
}
rtentry_t *list_head(const rn *n, int side)
{
	if (side < 0)
		return own_list(n);
	return kind(n, side) == K_LEAF ? (rtentry_t *)n->rn_child[side] : nullptr;
}
void set_list_head(rn *n, int side, rtentry_t *head)
{
	if (side < 0)
		set_own_head(n, head);
	else
		n->rn_child[side] = head;
}
// The list after the one at (n, side) in walk order.
rtentry_t *next_list(const rn *n, int side)
{
	if (side < 0) {
		if (rtentry_t *h = first_in_slot(n, 0))
			return h;
		if (rtentry_t *h = first_in_slot(n, 1))
			return h;
	} else if (side == 0) {
		if (rtentry_t *h = first_in_slot(n, 1))
			return h;
	}
	while (n->rn_parent != nullptr) {
		const rn *p = n->rn_parent;
		if (side_in_parent(n) == 0)
			if (rtentry_t *h = first_in_slot(p, 1))
				return h;
		n = p;
	}
	return nullptr;
}
rtentry_t *next_list_of(const rtentry_t *rt)
{
	const rn *n = (const rn *)rt->rt_node;
	return next_list(n, list_side(rt, n));
}

// List order: type, interface index, then routes without data, then the
// data's kind and word.
int rt_cmp(const rtentry_t *a, const rtentry_t *b)
{
	if (a->rt_type != b->rt_type)
		return a->rt_type < b->rt_type ? -1 : 1;
	if (a->rt_ifindex != b->rt_ifindex)
		return a->rt_ifindex < b->rt_ifindex ? -1 : 1;
	const rt_data *da = a->rt_data, *db = b->rt_data;
	if ((da == nullptr) != (db == nullptr))
		return da == nullptr ? -1 : 1;
	if (da == nullptr)
		return 0;
	if (da->rd_kind != db->rd_kind)
		return da->rd_kind < db->rd_kind ? -1 : 1;
	if (da->rd_word != db->rd_word)
		return da->rd_word < db->rd_word ? -1 : 1;
	return 0;
}
void list_insert(rn *n, int side, rtentry_t *rt)
{
	rtentry_t *head = list_head(n, side), *prev = nullptr, *r = head;
	while (r != nullptr && rt_cmp(r, rt) < 0) {
		prev = r;
		r = r->rt_next;
	}
	rt->rt_next = r;
	rt->rt_node = n;
	if (prev != nullptr)
		prev->rt_next = rt;
	else
		set_list_head(n, side, rt);
}
// Unlinks a route that is not alone in its list.
bool list_unlink(rn *n, int side, rtentry_t *rt)
{
	rtentry_t *head = list_head(n, side);
	if (head == rt) {
		set_list_head(n, side, rt->rt_next);
		return true;
	}
	for (rtentry_t *r = head; r != nullptr; r = r->rt_next)
		if (r->rt_next == rt) {
			r->rt_next = rt->rt_next;
			return true;
		}
	return false;
}

// Descent: from a node on the key's path down to where the key leaves
// the tree. Gives the node stopped at and a leaf list met there.
struct descent {
	rn *n;
	rtentry_t *leaf;
};
// A side's leaf and empty bits are the left side's shifted by two, so the
// key's bit picks them by a shift: a descent has no branch on a bit that
// no predictor can guess, one per level.
static_assert(RNF_RLEAF == RNF_LLEAF << 2 && RNF_REMPTY == RNF_LEMPTY << 2);
// BitMask gives all ones for a 1 at the key's bit b, else 0.
template <typename BitMask> descent descend_by(rn *n, unsigned keybits, BitMask mask)
{
	while (n->rn_bit < keybits) {
		uintptr_t m = mask(n->rn_bit);
		unsigned f = (unsigned)n->rn_flags >> (m & 2);
		// Both children read with the bit, one chosen by the mask: the
		// next node waits on this one and the bit, not on a load after.
		uintptr_t c0 = (uintptr_t)n->rn_child[0], c1 = (uintptr_t)n->rn_child[1];
		auto *c = (void *)(c0 ^ ((c0 ^ c1) & m));
		if (__builtin_expect((f & (RNF_LLEAF | RNF_LEMPTY)) != 0, 0))
			return {n, (f & RNF_LEMPTY) ? nullptr : (rtentry_t *)c};
		n = (rn *)c;
	}
	return {n, nullptr};
}
descent descend(rn *n, const uint8_t *key, unsigned keybits)
{
	if (keybits > 32)
		return descend_by(n, keybits, [key](unsigned b) {
			return -(uintptr_t)((key[b >> 3] >> (7 - (b & 7))) & 1);
		});
	// Keys of one word take their bits from a register: each level waits
	// on the node alone, not on a load of the key's byte after it. Only
	// the key's own bytes are read (a caller's key may end there).
	uint32_t k = 0;
	for (unsigned i = 0; i * 8 < keybits; i++)
		k |= (uint32_t)key[i] << (24 - 8 * i);
	// b < keybits <= 32: the bit shifted to the top, spread by the sign.
	return descend_by(n, keybits,
			  [k](unsigned b) { return (uintptr_t)((int32_t)(k << b) >> 31); });
}
rn *start_node(const rtb_t *rtb, const uint8_t *key, bool use_cache, unsigned keybits = 0)
{
	rcache_entry *c = cache_of(rtb);
	if (c == nullptr || !use_cache)
		return root_of(rtb);
	static_assert(RCACHE_WIDE_BITS == 16, "the wide index takes the first two bytes");
	if (keybits >= RCACHE_WIDE_BITS)
		return rcache_wide(c)[key[0] << 8 | key[1]];
	const rcache_entry &e = c[key[0]];
	if (e.rc_subtree != nullptr)
		return e.rc_subtree;
	if (e.rc_short != nullptr)
		return (rn *)e.rc_short->rt_node;
	return root_of(rtb);
}

// The lists covering a key, longest first: the leaf met, then the own
// lists of the nodes above.
struct cover_iter {
	rtentry_t *next_leaf;
	rn *n;
	unsigned agreed;
	rtentry_t *next()
	{
		if (next_leaf != nullptr) {
			rtentry_t *h = next_leaf;
			next_leaf = nullptr;
			if (h->rt_plen <= agreed)
				return h;
		}
		while (n != nullptr) {
			rtentry_t *h = own_list(n);
			n = n->rn_parent;
			if (h != nullptr && h->rt_plen <= agreed)
				return h;
		}
		return nullptr;
	}
};
cover_iter covering(rn *start, const uint8_t *key, unsigned keybits)
{
	descent d = descend(start, key, keybits);
	rtentry_t *cand = d.leaf != nullptr ? d.leaf : own_list(d.n);
	if (cand == nullptr)
		cand = first_in(d.n);
	unsigned agreed = 0;
	if (cand != nullptr) {
		unsigned max = cand->rt_plen < keybits ? cand->rt_plen : keybits;
		agreed = agree_route(key, keybits, cand, max);
	}
	return {d.leaf, d.n, agreed};
}

bool clonable(rtb_t *rtb, const rtentry_t *rt)
{
	return rt_is_clonable(rtb, rt) != 0;
}

// The covering lists of a route already in the tree, its own first.
cover_iter covering_route(const rtentry_t *rt)
{
	rn *n = (rn *)rt->rt_node;
	int side = list_side(rt, n);
	if (side < 0)
		return {nullptr, n, rt->rt_plen};
	return {list_head(n, side), n, rt->rt_plen};
}

// A clone's parent, leaving one route out of the search.
rtentry_t *clone_parent(rtb_t *rtb, const rtentry_t *c, const rtentry_t *excl)
{
	cover_iter it = covering_route(c);
	while (rtentry_t *h = it.next())
		for (rtentry_t *r = h; r != nullptr; r = r->rt_next) {
			if (r == c || r == excl)
				continue;
			if (c->rt_type == RTT_CLONE) {
				if (!is_clone(r) && clonable(rtb, r))
					return r;
			} else if (is_ifroute(r) &&
				   (c->rt_ifindex == 0 || r->rt_ifindex == c->rt_ifindex)) {
				return r;
			}
		}
	return nullptr;
}

bool clone_takes_nh(const rtentry_t *c)
{
	return c->rt_nh == nullptr || (c->rt_data != nullptr && c->rt_data->rd_hook != nullptr);
}
void clone_set_nh(rtb_t *rtb, rtentry_t *c, rtentry_t *parent)
{
	if (!clone_takes_nh(c))
		return;
	rnh_t *nh = nullptr;
	if (parent != nullptr)
		nh = parent->rt_nh;
	else if (rtb->rtb_procs != nullptr && rtb->rtb_procs->rp_getnh != nullptr)
		rtb->rtb_procs->rp_getnh(rtb, RNH_REJECT, 0, rtb->rtb_id, &nh);
	if (nh != nullptr)
		rt_clone_change(rtb, c, nh);
}
void clone_move(rtb_t *rtb, rtentry_t *c, rtentry_t *from, rtentry_t *to)
{
	if (from != nullptr) {
		if (from->rt_clone_refs == 0)
			panic("rn_clone_unwire parent unreferenced");
		from->rt_clone_refs--;
	}
	if (to != nullptr)
		to->rt_clone_refs++;
	c->rt_clone_refs = to != nullptr ? 1 : 0;
	clone_set_nh(rtb, c, to);
}
void rn_clone_wire(rtb_t *rtb, rtentry_t *c)
{
	rtentry_t *p = clone_parent(rtb, c, nullptr);
	if (p != nullptr)
		p->rt_clone_refs++;
	c->rt_clone_refs = p != nullptr ? 1 : 0;
	clone_set_nh(rtb, c, p);
}
void clone_unwire(rtb_t *rtb, rtentry_t *c)
{
	if (c->rt_clone_refs == 0)
		return;
	rtentry_t *p = clone_parent(rtb, c, nullptr);
	if (p == nullptr)
		panic(c->rt_type == RTT_CLONE ? "rn_clone_unwire no clone parent"
					      : "rn_clone_unwire no ifclone parent");
	if (p->rt_clone_refs == 0)
		panic("rn_clone_unwire parent unreferenced");
	p->rt_clone_refs--;
	c->rt_clone_refs = 0;
}

bool table_has_clones(const rtb_t *rtb)
{
	return rtb->rtb_counts.rc_type13 + rtb->rtb_counts.rc_type14 != 0;
}

// The clones below a route (its own list and every longer prefix under
// it) move between the route and their other parent: arriving says the
// route has just joined the tree, else it is about to leave.
void clones_rewire(rtb_t *rtb, rtentry_t *rt, bool arriving)
{
	if (!table_has_clones(rtb))
		return;
	rn *n = (rn *)rt->rt_node;
	int side = list_side(rt, n);
	rtentry_t *h = list_head(n, side);
	uint8_t key[RN_KEY_BITS / 8];
	unsigned plen = rt->rt_plen;
	key_copy(key, rt);
	// Clone hooks see the flag and leave the lists alone meanwhile.
	uint16_t rewiring = rtb->rtb_flags & RTBF_REWIRE;
	rtb->rtb_flags |= RTBF_REWIRE;
	while (h != nullptr) {
		for (rtentry_t *c = h; c != nullptr; c = c->rt_next) {
			if (!is_clone(c) || c == rt)
				continue;
			rtentry_t *with = clone_parent(rtb, c, nullptr);
			rtentry_t *without = clone_parent(rtb, c, rt);
			rtentry_t *from = arriving ? without : with;
			rtentry_t *to = arriving ? with : without;
			if (c->rt_clone_refs == 0)
				from = nullptr;
			if (from != to)
				clone_move(rtb, c, from, to);
		}
		if (side >= 0)
			break;
		h = next_list_of(h);
		if (h == nullptr || h->rt_plen <= plen || agree(key, key_of(h), plen) < plen)
			break;
	}
	rtb->rtb_flags = (uint16_t)((rtb->rtb_flags & ~RTBF_REWIRE) | rewiring);
}

// First-byte cache upkeep.
// The subtree entry of byte b; added says a route of at least 8 bits
// with that first byte has just joined the tree, so the node found holds
// it and the check of its byte can go.
void cache_subtree(rtb_t *rtb, unsigned b, bool added)
{
	uint8_t key[1] = {(uint8_t)b};
	// A descent with the byte alone stops at the first node past it, or
	// at a slot above (no such node: none).
	rn *n = descend(root_of(rtb), key, 8).n;
	rn *found = n->rn_bit >= 8 ? n : nullptr;
	if (found != nullptr && !added) {
		rtentry_t *h = first_in(found);
		if (h == nullptr || key_of(h)[0] != b)
			found = nullptr;
	}
	cache_of(rtb)[b].rc_subtree = found;
}
void cache_short(rtb_t *rtb, unsigned b)
{
	uint8_t key[1] = {(uint8_t)b};
	rtentry_t *best = nullptr;
	rn *n = root_of(rtb);
	auto consider = [&](rtentry_t *h) {
		if (h != nullptr && h->rt_plen <= 8 && (h->rt_type & 1) &&
		    agree(key, key_of(h), h->rt_plen) == h->rt_plen)
			best = h;
	};
	for (;;) {
		if (n->rn_bit > 8)
			break;
		consider(own_list(n));
		if (n->rn_bit >= 8)
			break;
		int s = bit_at(key, n->rn_bit);
		int k = kind(n, s);
		if (k == K_LEAF)
			consider((rtentry_t *)n->rn_child[s]);
		if (k != K_NODE)
			break;
		n = (rn *)n->rn_child[s];
	}
	cache_of(rtb)[b].rc_short = best;
}
// How a route's change touched the tree: its nodes, or only list heads.
enum cache_why { C_ADDED, C_REMOVED, C_HEADS };
void cache_update(rtb_t *rtb, const uint8_t *key, unsigned plen, cache_why why)
{
	if (cache_of(rtb) == nullptr)
		return;
	if (plen >= 8 && why != C_HEADS)
		cache_subtree(rtb, key[0], why == C_ADDED);
	if (plen <= 8) {
		unsigned first = plen == 0 ? 0 : key[0] & prf_tmask[plen];
		unsigned count = 1u << (8 - plen);
		for (unsigned b = first; b < first + count; b++)
			cache_short(rtb, b);
	}
}

// Wide start index upkeep. An entry names the last node testing one of
// the first RCACHE_WIDE_BITS bits on the way of a descent with the
// entry's bits: the node before the first that tests a later bit, or the
// one whose slot ends the way. Only slots of nodes testing those bits
// decide it, and a slot only by whether it holds such a node, so changes
// further down (most of them) write no entry.
constexpr unsigned WB = RCACHE_WIDE_BITS;
inline rn **wide_of(const rtb_t *rtb)
{
	return rtb->rtb_rcache != nullptr ? rcache_wide(rtb->rtb_rcache) : nullptr;
}
// The entries whose first d bits are v's stop at n: one entry, then
// copies of what is set, doubling (up to 65,536 entries, a loop of one
// store each was most of a fill).
// The first `have` entries from v repeated up to `count`, doubling.
void wide_double(rn **w, unsigned v, unsigned have, unsigned count)
{
	for (unsigned done = have; done < count; done *= 2)
		memcpy(&w[v + done], &w[v], done * sizeof(*w));
}
void wide_set(rn **w, unsigned v, unsigned d, rn *n)
{
	w[v] = n;
	wide_double(w, v, 1, 1u << (WB - d));
}
// The entries of v's first d bits whose bits d to b-1 are not all 0 take
// those that are: every block of 2^(WB-b) becomes a copy of the first,
// doubling what is copied each time (a copy a block cost 16,384 small
// copies for a node at bit 15 below a skip from bit 1).
void wide_copy(rn **w, unsigned v, unsigned d, unsigned b)
{
	wide_double(w, v, 1u << (WB - b), 1u << (WB - d));
}
// The same for `len` entries at w of each block only (the rest of each
// block already agrees with the first's), a copy a block: for long runs
// that writes less than whole blocks would.
void wide_copy_part(rn **w, unsigned v, unsigned d, unsigned b, unsigned len)
{
	unsigned step = 1u << (WB - b), end = v + (1u << (WB - d));
	for (unsigned i = v + step; i < end; i += step)
		memcpy(&w[i], &w[v], len * sizeof(*w));
}
// Runs shorter than this are copied with their blocks whole.
constexpr unsigned WIDE_PART_MIN = 16;
// Slot (n, s) holds a node testing one of the first WB bits.
inline bool holds_wide(const rn *n, int s)
{
	return kind(n, s) == K_NODE && ((const rn *)n->rn_child[s])->rn_bit < WB;
}
// The entries whose first d bits are v's, all of which reach n.
void wide_fill(rn **w, rn *n, unsigned v, unsigned d)
{
	unsigned b = n->rn_bit;
	if (b >= WB) {
		wide_set(w, v, d, n->rn_parent);
		return;
	}
	if (d < b) {
		// Bits the tree skips: every value of them leads to n alike,
		// so one block is filled and copied to the others.
		wide_fill(w, n, v, b);
		wide_copy(w, v, d, b);
		return;
	}
	for (int s = 0; s < 2; s++) {
		unsigned vs = v | (unsigned)s << (WB - 1 - b);
		if (holds_wide(n, s))
			wide_fill(w, (rn *)n->rn_child[s], vs, b + 1);
		else
			wide_set(w, vs, b + 1, n);
	}
}
struct wide_path {
	rn *n[WB];
	int side[WB];
	unsigned len;
};
// The entries whose descent takes the sides of path p from step i on.
void wide_fill_path(rn **w, const wide_path &p, unsigned i, unsigned v, unsigned d)
{
	rn *n = p.n[i];
	unsigned b = n->rn_bit;
	int s = p.side[i];
	if (d < b) {
		// As in wide_fill: every block is a copy of the first. Only the
		// half on side s of each is the path's; the other half of every
		// block already agrees with the first's (the skipped bits lead
		// to n alike and that side has not changed), so short halves
		// are copied with their blocks whole, in few large copies.
		wide_fill_path(w, p, i, v, b);
		unsigned half = 1u << (WB - 1 - b);
		if (half >= WIDE_PART_MIN)
			wide_copy_part(w + s * half, v, d, b, half);
		else
			wide_copy(w, v, d, b);
		return;
	}
	unsigned vs = v | (unsigned)s << (WB - 1 - b);
	if (i + 1 < p.len)
		wide_fill_path(w, p, i + 1, vs, b + 1);
	else if (holds_wide(n, s))
		wide_fill(w, (rn *)n->rn_child[s], vs, b + 1);
	else
		wide_set(w, vs, b + 1, n);
}
// Slot (n, s) has changed: refresh the entries whose descent takes it.
void wide_slot(rtb_t *rtb, rn *n, int s)
{
	rn **w = wide_of(rtb);
	if (w == nullptr || n->rn_bit >= WB)
		return;
	// Bits grow down the tree, so at most WB nodes lie on the way.
	wide_path p;
	unsigned k = 0;
	rn *up[WB];
	for (rn *x = n; x != nullptr; x = x->rn_parent)
		up[k++] = x;
	unsigned v = 0;
	for (unsigned i = 0; i < k; i++) {
		p.n[i] = up[k - 1 - i];
		p.side[i] = i + 1 < k ? side_in_parent(up[k - 2 - i]) : s;
		v |= (unsigned)p.side[i] << (WB - 1 - p.n[i]->rn_bit);
	}
	p.len = k;
	// A slot without such a node leaves every entry below it at n: if
	// one of them (v, any key of the slot) names n, all do already.
	if (!holds_wide(n, s) && w[v] == n)
		return;
	wide_fill_path(w, p, 0, 0, 0);
}

// Forwarding index: the answers of rn_lookup for 32-bit keys, laid out
// 16-8-8. A top entry covers a /16, a middle one a /24, a bottom one a
// single key; an entry is the answer (a list head, or 0 for none) or,
// tagged with bit 0, a block of the 256 entries below it. A block is made
// only where answers differ inside its range and goes again once they
// agree, so every block stands for at least one route. The tree stays the
// table of record: after every change at a prefix the entries inside it
// that no longer prefix answers take the tree's answer for the prefix.
// Large tables take a top level of 24 bits instead (24-8: one read for
// the keys of prefixes up to /24, most of a large table's), once they hold
// rn_fwd_wide_routes routes, and go back to 16 below half of that.
// A block's entries are followed by one word lookups never read, its
// base: the answer its whole range has from prefixes no longer than its
// parent entry's (what that entry held when the block was made). A change
// at a shorter prefix covering the block leaves it alone unless the base
// is the answer being replaced: else a longer route covers the block.
constexpr unsigned FWD_BLOCK = 256;
constexpr size_t FWD_BLOCK_BYTES = FWD_BLOCK * sizeof(uintptr_t);
constexpr unsigned FWD_BLOCK_WORDS = FWD_BLOCK + 1;
// Blocks come from chunks of whole pages, carved without headers.
constexpr size_t FWD_CHUNK_BYTES = 16384;
constexpr unsigned FWD_CHUNK_BLOCKS = FWD_CHUNK_BYTES / (FWD_BLOCK_WORDS * sizeof(uintptr_t));
static_assert(FWD_CHUNK_BLOCKS == (sizeof(uintptr_t) == 4 ? 15 : 7));
// What a table may hold in blocks before the index gives up: 1 MB (960
// blocks) whatever its size, beyond that rn_fwd_route_bytes a route. A
// route makes at most two blocks (one middle, one bottom); sparse tables
// come near one a route, large dense ones need a few hundredths.
constexpr size_t FWD_FLOOR_BYTES = 1024 * FWD_BLOCK_BYTES;

struct fwd_index {
	uintptr_t *top;         // none while the table falls back to the tree
	                        // (rtb_fwd_top, where lookups read it, the same,
	                        // bit 0 set for a top of 24 bits)
	uint32_t top_bits;      // 16 or 24
	bool wide_refused;      // a top of 24 bits could not be had
	uintptr_t *free_blocks; // chained through their first word
	void **chunks;
	uint32_t nchunks, chunk_cap;
	uint32_t blocks;        // in use
	uint32_t fails;         // times it gave up
	uint32_t fail_routes;   // the table's routes when it last gave up
};

inline fwd_index *fwd_of(const rtb_t *rtb)
{
	return (fwd_index *)rtb->rtb_fwd;
}
inline bool is_block(uintptr_t e)
{
	return (e & 1) != 0;
}
inline uintptr_t *block_of(uintptr_t e)
{
	return (uintptr_t *)(e - 1);
}
inline uintptr_t &base_of(uintptr_t *blk)
{
	return blk[FWD_BLOCK];
}
inline int answer_len(uintptr_t e)
{
	return e != 0 ? ((const rtentry_t *)e)->rt_plen : -1;
}
inline void publish(uintptr_t &slot, uintptr_t v)
{
	// A block is filled before a lookup can reach it.
	__atomic_store_n(&slot, v, __ATOMIC_RELEASE);
}
size_t fwd_bytes(const fwd_index *f)
{
	size_t b = sizeof(*f) + (size_t)f->chunk_cap * sizeof(void *) +
		   (size_t)f->nchunks * FWD_CHUNK_BYTES;
	if (f->top != nullptr)
		b += sizeof(uintptr_t) << f->top_bits;
	return b;
}

bool fwd_grow(const rtb_t *rtb, fwd_index *f)
{
	size_t limit = (size_t)rtb->rtb_counts.rc_routes * rn_fwd_route_bytes;
	if (limit < FWD_FLOOR_BYTES)
		limit = FWD_FLOOR_BYTES;
	if ((size_t)(f->nchunks + 1) * FWD_CHUNK_BYTES > limit)
		return false;
	if (rn_fwd_alloc_budget == 0)
		return false;
	if (rn_fwd_alloc_budget > 0)
		rn_fwd_alloc_budget--;
	if (f->nchunks == f->chunk_cap) {
		uint32_t cap = f->chunk_cap == 0 ? 16 : f->chunk_cap * 2;
		auto **c = (void **)malloc(cap * sizeof(void *), M_RFWD, M_NOWAIT);
		if (c == nullptr)
			return false;
		if (f->nchunks != 0)
			memcpy(c, f->chunks, f->nchunks * sizeof(void *));
		if (f->chunks != nullptr)
			free(f->chunks, M_RFWD);
		rn_fwd_bytes += (cap - f->chunk_cap) * (uint32_t)sizeof(void *);
		f->chunks = c;
		f->chunk_cap = cap;
	}
	auto *chunk = (uintptr_t *)malloc(FWD_CHUNK_BYTES, M_RFWD, M_NOWAIT);
	if (chunk == nullptr)
		return false;
	f->chunks[f->nchunks++] = chunk;
	rn_fwd_bytes += (uint32_t)FWD_CHUNK_BYTES;
	for (unsigned i = 0; i < FWD_CHUNK_BLOCKS; i++) {
		uintptr_t *b = chunk + i * FWD_BLOCK_WORDS;
		b[0] = (uintptr_t)f->free_blocks;
		f->free_blocks = b;
	}
	return true;
}
uintptr_t *fwd_block_alloc(const rtb_t *rtb, fwd_index *f, uintptr_t fill)
{
	if (f->free_blocks == nullptr && !fwd_grow(rtb, f))
		return nullptr;
	uintptr_t *b = f->free_blocks;
	f->free_blocks = (uintptr_t *)b[0];
	for (unsigned i = 0; i < FWD_BLOCK; i++)
		b[i] = fill;
	base_of(b) = fill;
	f->blocks++;
	return b;
}
// A block whose entries all give one answer goes; its parent entry takes
// the answer.
void fwd_collapse(fwd_index *f, uintptr_t &parent, unsigned touched)
{
	uintptr_t *b = block_of(parent);
	uintptr_t v = b[0];
	// The entry just written and the far end first: most blocks differ there.
	if (is_block(v) || b[touched] != v || b[FWD_BLOCK - 1] != v)
		return;
	for (unsigned i = 1; i < FWD_BLOCK; i++)
		if (b[i] != v)
			return;
	publish(parent, v);
	b[0] = (uintptr_t)f->free_blocks;
	f->free_blocks = b;
	f->blocks--;
}
// Every key of an entry lies inside the changed prefix (length L): the
// answers no longer than L become b, longer ones stay. Those answers are
// all one route (or none): the longest odd-typed head covering the prefix
// before the change, since any of them covers the whole prefix. Once it
// is met, the rest is a compare a word and a block whose base is another
// answer is passed whole; until then a run of one answer reads the
// route's length once, a block its base's.
struct fwd_fill {
	unsigned L;
	uintptr_t b;
	uintptr_t old = 0, kept = 0;
	bool known = false, have_kept = false;
	void leaf(uintptr_t &e)
	{
		if (have_kept && e == kept)
			return;
		if (answer_len(e) <= (int)L) {
			known = true;
			old = e;
			e = b;
		} else {
			kept = e;
			have_kept = true;
		}
	}
	// The old answer known from the start: a compare a word, the state in
	// locals (a store through an entry could otherwise be taken to change
	// it). The levels are apart (blocks hang at most two deep) so that
	// each loop stays a loop. A block the change covers whole keeps the
	// longer answers that made it, so none folds here.
	__attribute__((noinline)) static void swap_leaves(uintptr_t *v, unsigned first,
							  unsigned count, uintptr_t old, uintptr_t b)
	{
		for (unsigned i = first; i < first + count; i++)
			if (v[i] == old)
				v[i] = b;
	}
	// Entries whose blocks (if any) are `depth` levels deep (1 or 2).
	__attribute__((noinline)) static void swap(uintptr_t *v, unsigned first, unsigned count,
						   unsigned depth, uintptr_t old, uintptr_t b)
	{
		for (unsigned i = first; i < first + count; i++) {
			uintptr_t e = v[i];
			if (e == old)
				v[i] = b;
			else if (is_block(e))
				swap_block(block_of(e), depth - 1, old, b);
		}
	}
	// A block whose own blocks are `depth` levels deep.
	static void swap_block(uintptr_t *blk, unsigned depth, uintptr_t old, uintptr_t b)
	{
		if (base_of(blk) != old)
			return;
		base_of(blk) = b;
		if (depth == 0)
			swap_leaves(blk, 0, FWD_BLOCK, old, b);
		else
			swap(blk, 0, FWD_BLOCK, depth, old, b);
	}
	// Entries v[first..first+count) whose blocks hang `depth` levels deep.
	void range(uintptr_t *v, unsigned first, unsigned count, unsigned depth)
	{
		if (known) {
			if (depth == 0)
				swap_leaves(v, first, count, old, b);
			else
				swap(v, first, count, depth, old, b);
			return;
		}
		// Until an entry or a block's base tells the old answer.
		for (unsigned i = first; i < first + count; i++) {
			if (!is_block(v[i])) {
				leaf(v[i]);
			} else if (answer_len(base_of(block_of(v[i]))) <= (int)L) {
				known = true;
				old = base_of(block_of(v[i]));
				swap_block(block_of(v[i]), depth - 1, old, b);
			}
			if (known)
				return range(v, i + 1, first + count - i - 1, depth);
		}
	}
};
// Entry e stands for a range wider than the prefix: a block below it,
// made when the prefix's answer differs from e's. False: it could not be
// made; none: nothing inside changes.
enum { FWD_OK, FWD_SAME, FWD_FULL };
int fwd_split(const rtb_t *rtb, fwd_index *f, uintptr_t &e, uintptr_t b)
{
	if (is_block(e))
		return FWD_OK;
	if (e == b)
		return FWD_SAME;
	uintptr_t *blk = fwd_block_alloc(rtb, f, e);
	if (blk == nullptr)
		return FWD_FULL;
	publish(e, (uintptr_t)blk | 1);
	return FWD_OK;
}
// The keys of prefix k/L (L <= 32) answer b where no longer prefix
// answers them. False when a block could not be made. A caller that knows
// the answer those keys had (old, given when `old_known`) spares the walk
// a read of every longer answer it passes.
bool fwd_set(const rtb_t *rtb, fwd_index *f, uint32_t k, unsigned L, rtentry_t *best,
	     bool old_known = false, const rtentry_t *old = nullptr)
{
	uintptr_t b = (uintptr_t)best;
	fwd_fill fill{L, b};
	fill.known = old_known;
	fill.old = (uintptr_t)old;
	uintptr_t *top = f->top;
	if (f->top_bits == 24) {
		if (L <= 24) {
			fill.range(top, k >> 8, 1u << (24 - L), 1);
			return true;
		}
		uintptr_t &t = top[k >> 8];
		int r = fwd_split(rtb, f, t, b);
		if (r != FWD_OK)
			return r == FWD_SAME;
		fill.range(block_of(t), k & 0xff, 1u << (32 - L), 0);
		fwd_collapse(f, t, k & 0xff);
		return true;
	}
	if (L <= 16) {
		fill.range(top, k >> 16, 1u << (16 - L), 2);
		return true;
	}
	uintptr_t &t = top[k >> 16];
	int r = fwd_split(rtb, f, t, b);
	if (r != FWD_OK)
		return r == FWD_SAME;
	uintptr_t *mid = block_of(t);
	if (L <= 24) {
		fill.range(mid, (k >> 8) & 0xff, 1u << (24 - L), 1);
	} else {
		uintptr_t &m = mid[(k >> 8) & 0xff];
		r = fwd_split(rtb, f, m, b);
		if (r == FWD_FULL)
			return false;
		if (r == FWD_OK) {
			fill.range(block_of(m), k & 0xff, 1u << (32 - L), 0);
			fwd_collapse(f, m, k & 0xff);
		}
	}
	fwd_collapse(f, t, (k >> 8) & 0xff);
	return true;
}

inline uint32_t key32(const uint8_t *key)
{
	uint32_t k;
	__builtin_memcpy(&k, key, 4);
	return __builtin_bswap32(k);
}
uint32_t prefix32(const rtentry_t *rt)
{
	const uint8_t *p = key_of(rt);
	uint32_t k = 0;
	for (unsigned i = 0; i < 4; i++)
		k = k << 8 | (i * 8 < rt->rt_plen ? p[i] : 0);
	return rt->rt_plen == 0 ? 0 : k & (~0u << (32 - rt->rt_plen));
}

// Frees what the index holds but itself (it answers nothing after).
void fwd_drop(fwd_index *f)
{
	for (uint32_t i = 0; i < f->nchunks; i++)
		free(f->chunks[i], M_RFWD);
	if (f->chunks != nullptr)
		free(f->chunks, M_RFWD);
	if (f->top != nullptr) {
		free(f->top, M_RFWD);
		rn_fwd_tables--;
	}
	rn_fwd_bytes -= (uint32_t)(fwd_bytes(f) - sizeof(*f));
	f->top = nullptr;
	f->free_blocks = nullptr;
	f->chunks = nullptr;
	f->nchunks = f->chunk_cap = 0;
	f->blocks = 0;
}
void fwd_release(rtb_t *rtb, fwd_index *f)
{
	rtb->rtb_fwd_top = nullptr;
	fwd_drop(f);
}
// The index cannot grow: lookups go back to the tree until the table has
// shrunk to half the routes it had then.
void fwd_give_up(rtb_t *rtb, fwd_index *f)
{
	fwd_release(rtb, f);
	f->fails++;
	f->fail_routes = rtb->rtb_counts.rc_routes;
	rn_fwd_fallbacks++;
}

bool fwd_width_ok(const rtb_t *rtb)
{
	return rtb->rtb_procs == nullptr || rtb->rtb_procs->rp_addrbits == 32;
}
// The answer of a route's keys but for its own list: the nearest own list
// above it with an odd head (the nodes tell it without their routes), else
// none. Every shorter list covering a route is an own list above it.
const rtentry_t *fwd_cover_above(const rtentry_t *rt)
{
	const rn *n = (const rn *)rt->rt_node;
	if (list_side(rt, n) < 0)
		n = n->rn_parent;
	for (; n != nullptr; n = n->rn_parent)
		if ((n->rn_flags & (RNF_OWN | RNF_ODDHEAD)) == (RNF_OWN | RNF_ODDHEAD))
			return n->rn_list;
	return nullptr;
}
// What a route just added at the head of its list took over: the list's
// old head when that was odd, else what covers the list.
const rtentry_t *fwd_added_over(const rtentry_t *rt)
{
	if (rt->rt_next != nullptr && (rt->rt_next->rt_type & 1))
		return rt->rt_next;
	return fwd_cover_above(rt);
}
// Made from the tree into f (holding nothing) with a top level of `bits`
// bits: every odd list head in walk order, each prefix before the longer
// ones inside it. False when memory ran out on the way.
bool fwd_fill_tree(rtb_t *rtb, fwd_index *f, unsigned bits)
{
	if (rn_fwd_alloc_budget == 0)
		return false;
	if (rn_fwd_alloc_budget > 0)
		rn_fwd_alloc_budget--;
	f->top_bits = bits;
	f->top = (uintptr_t *)malloc(sizeof(uintptr_t) << bits, M_RFWD, M_NOWAIT | M_ZERO);
	if (f->top == nullptr)
		return false;
	rn_fwd_tables++;
	rn_fwd_bytes += (uint32_t)(sizeof(uintptr_t) << bits);
	for (rtentry_t *h = first_in(root_of(rtb)); h != nullptr; h = next_list_of(h))
		if (h->rt_plen <= 32 && (h->rt_type & 1))
			if (!fwd_set(rtb, f, prefix32(h), h->rt_plen, h, true, fwd_cover_above(h)))
				return false;
	return true;
}
// The procedures the index was made for, tagged (bit 0) while it cannot
// answer a kind-1 match: the table had no procedures then, or holds
// routes longer than 32 bits now. A match then checks one word.
void fwd_tag_procs(rtb_t *rtb, const void *procs)
{
	uintptr_t p = (uintptr_t)procs & ~(uintptr_t)1;
	if (p == 0 || rtb->rtb_fwd_long != 0)
		p |= 1;
	rtb->rtb_fwd_procs = (const void *)p;
}
// Lookups read it from here on.
void fwd_publish(rtb_t *rtb, fwd_index *f)
{
	fwd_tag_procs(rtb, rtb->rtb_procs);
	void *top = (void *)((uintptr_t)f->top | (f->top_bits == 24 ? 1 : 0));
	__atomic_store_n(&rtb->rtb_fwd_top, top, __ATOMIC_RELEASE);
}
unsigned fwd_bits_for(const rtb_t *rtb, const fwd_index *f)
{
	uint32_t routes = rtb->rtb_counts.rc_routes;
	if (f->top != nullptr && f->top_bits == 24)
		return routes >= rn_fwd_wide_routes / 2 ? 24 : 16;
	return routes >= rn_fwd_wide_routes && !f->wide_refused ? 24 : 16;
}
void fwd_build(rtb_t *rtb)
{
	fwd_index *f = fwd_of(rtb);
	if (f == nullptr) {
		f = (fwd_index *)malloc(sizeof(*f), M_RFWD, M_NOWAIT | M_ZERO);
		if (f == nullptr)
			return;
		rtb->rtb_fwd = f;
		rn_fwd_bytes += (uint32_t)sizeof(*f);
	}
	unsigned bits = fwd_bits_for(rtb, f);
	if (!fwd_fill_tree(rtb, f, bits)) {
		// Without the wide top the narrow one may still do.
		bool retry = bits == 24 && f->top == nullptr;
		fwd_drop(f);
		if (!retry || !fwd_fill_tree(rtb, f, 16))
			return fwd_give_up(rtb, f);
		f->wide_refused = true;
	}
	fwd_publish(rtb, f);
}
// From a top level of 16 bits to one of 24, from the index itself: each
// top entry spreads over its 256 entries of the new top (a middle
// block's entries as they stand, its blocks of single keys kept where
// they are), the old top answering until the new one is published; the
// middle blocks then go to the free list. False (nothing changed) when
// the new top cannot be had.
bool fwd_widen(rtb_t *rtb, fwd_index *f)
{
	if (rn_fwd_alloc_budget == 0)
		return false;
	if (rn_fwd_alloc_budget > 0)
		rn_fwd_alloc_budget--;
	auto *top = (uintptr_t *)malloc(sizeof(uintptr_t) << 24, M_RFWD, M_NOWAIT);
	if (top == nullptr)
		return false;
	uintptr_t *old = f->top;
	for (uint32_t i = 0; i < 1u << 16; i++) {
		uintptr_t *w = top + (i << 8);
		if (is_block(old[i])) {
			memcpy(w, block_of(old[i]), FWD_BLOCK_BYTES);
			continue;
		}
		for (unsigned j = 0; j < FWD_BLOCK; j++)
			w[j] = old[i];
	}
	f->top = top;
	f->top_bits = 24;
	fwd_publish(rtb, f);
	for (uint32_t i = 0; i < 1u << 16; i++)
		if (is_block(old[i])) {
			uintptr_t *b = block_of(old[i]);
			b[0] = (uintptr_t)f->free_blocks;
			f->free_blocks = b;
			f->blocks--;
		}
	free(old, M_RFWD);
	rn_fwd_bytes += (uint32_t)((sizeof(uintptr_t) << 24) - (sizeof(uintptr_t) << 16));
	return true;
}
// The table has crossed the size for the other top level (shrinking, or
// growing where widening is not at hand): a new index of that layout is
// made from the tree beside the old one, which answers until the new one
// is published. False (the old one kept) when there is no memory.
bool fwd_relayout(rtb_t *rtb, fwd_index *f, unsigned bits)
{
	auto *g = (fwd_index *)malloc(sizeof(fwd_index), M_RFWD, M_NOWAIT | M_ZERO);
	if (g == nullptr)
		return false;
	rn_fwd_bytes += (uint32_t)sizeof(*g);
	if (!fwd_fill_tree(rtb, g, bits)) {
		fwd_drop(g);
		rn_fwd_bytes -= (uint32_t)sizeof(*g);
		free(g, M_RFWD);
		if (bits == 24)
			f->wide_refused = true;
		return false;
	}
	g->fails = f->fails;
	g->fail_routes = f->fail_routes;
	fwd_publish(rtb, g);
	rtb->rtb_fwd = g;
	fwd_drop(f);
	rn_fwd_bytes -= (uint32_t)sizeof(*f);
	free(f, M_RFWD);
	return true;
}

// The best answer for the keys of a prefix that no longer prefix
// answers: the longest odd-typed list head covering it.
rtentry_t *fwd_best(rtb_t *rtb, const uint8_t *key, unsigned plen)
{
	cover_iter it = covering(start_node(rtb, key, plen >= 8, plen), key, plen);
	while (rtentry_t *h = it.next())
		if (h->rt_type & 1)
			return h;
	return nullptr;
}

// The tree's lists at a prefix have changed (a route added or deleted, a
// head replaced or retyped): the index follows, or is made once the table
// is large enough. Only list heads answer, so a change behind the head
// changes nothing, and an odd head is the answer for its prefix's keys
// that no longer prefix answers; otherwise the tree gives it.
enum fwd_why { F_ANY, F_HEAD, F_NOT_HEAD, F_ADDED_HEAD };
void fwd_update(rtb_t *rtb, const uint8_t *key, unsigned plen, fwd_why why = F_ANY,
		rtentry_t *head = nullptr)
{
	fwd_index *f = fwd_of(rtb);
	if (f == nullptr || f->top == nullptr) {
		uint32_t routes = rtb->rtb_counts.rc_routes;
		if (routes < rn_fwd_min_routes || !fwd_width_ok(rtb))
			return;
		if (f != nullptr && f->fails != 0 && routes > f->fail_routes / 2)
			return;
		fwd_build(rtb);
		return;
	}
	if (unsigned bits = fwd_bits_for(rtb, f); bits != f->top_bits) {
		// Widened, the index still lacks this change; made again from
		// the tree (narrowed), it has it.
		if (bits == 24) {
			if (!fwd_widen(rtb, f))
				f->wide_refused = true;
		} else if (fwd_relayout(rtb, f, bits)) {
			return;
		}
	}
	if (plen > 32 || why == F_NOT_HEAD)
		return;
	uint8_t k[4] = {};
	memcpy(k, key, (plen + 7) / 8);
	uint32_t k32 = plen == 0 ? 0 : key32(k) & (~0u << (32 - plen));
	bool as_head = why == F_HEAD || why == F_ADDED_HEAD;
	rtentry_t *best = as_head && (head->rt_type & 1) ? head : fwd_best(rtb, k, plen);
	bool added = why == F_ADDED_HEAD;
	if (!fwd_set(rtb, f, k32, plen, best, added, added ? fwd_added_over(head) : nullptr))
		fwd_give_up(rtb, f);
}
void fwd_free(rtb_t *rtb)
{
	fwd_index *f = fwd_of(rtb);
	if (f == nullptr)
		return;
	fwd_release(rtb, f);
	rtb->rtb_fwd = nullptr;
	rn_fwd_bytes -= (uint32_t)sizeof(*f);
	free(f, M_RFWD);
}

void count_route(rtb_t *rtb, const rtentry_t *rt, int d)
{
	rtb->rtb_counts.rc_routes += d;
	rtb->rtb_changes++;
	if (rt->rt_plen > 32) {
		rtb->rtb_fwd_long += d;
		fwd_tag_procs(rtb, rtb->rtb_fwd_procs);
	}
	if (rt->rt_type == RTT_CLONE)
		rtb->rtb_counts.rc_type13 += d;
	else if (rt->rt_type >= RTT_IFCLONE)
		rtb->rtb_counts.rc_type14 += d;
}

// Slot (p, s) loses what it held: a node with its own list keeps the
// slot empty (and turns into a leaf of its parent once both are empty),
// any other node goes and its other side moves up.
void vacate(rtb_t *rtb, rn *p, int s)
{
	if (has_own(p)) {
		set_child_empty(p, s);
		if (p->rn_parent != nullptr && kind(p, 1 - s) == K_EMPTY) {
			rn *pp = p->rn_parent;
			int ps = side_in_parent(p);
			set_child_leaf(pp, ps, p->rn_list);
			node_free(rtb, p);
			wide_slot(rtb, pp, ps);
		} else {
			wide_slot(rtb, p, s);
		}
		return;
	}
	if (p->rn_parent == nullptr) {
		set_child_empty(p, s);
		wide_slot(rtb, p, s);
		return;
	}
	rn *pp = p->rn_parent;
	int ps = side_in_parent(p);
	move_slot(p, 1 - s, pp, ps);
	node_free(rtb, p);
	wide_slot(rtb, pp, ps);
}

int rn_add_impl(rtb_t *rtb, rtentry_t *rt)
{
	// Walks and clone wiring copy keys into buffers of the longest key.
	if (rt->rt_plen > RN_KEY_BITS)
		return EINVAL;
	const uint8_t *key = key_of(rt);
	unsigned L = rt->rt_plen;
	rt->rt_clone_refs = 0;
	rt->rt_next = nullptr;
	rn *root = root_of(rtb);
	descent d = descend(root, key, L);
	rtentry_t *cand;
	if (d.leaf != nullptr)
		cand = d.leaf;
	else if (d.n->rn_bit < L)
		cand = own_list(d.n);
	else
		cand = own_list(d.n) != nullptr ? own_list(d.n) : first_in(d.n);
	unsigned cl = cand != nullptr ? cand->rt_plen : 0;
	unsigned m = cl < L ? cl : L;
	unsigned f = cand != nullptr ? agree(key, key_of(cand), m) : 0;

	if (cand != nullptr && f == L && L == cl) {
		rn *n = (rn *)cand->rt_node;
		list_insert(n, list_side(cand, n), rt);
	} else if (cand == nullptr || (f == cl && cl < L)) {
		// The new prefix extends the candidate's.
		rn *c = cand != nullptr ? (rn *)cand->rt_node : d.n;
		if (cand == nullptr && c->rn_bit == L) {
			set_own_head(c, rt);
			rt->rt_node = c;
		} else if (cand == nullptr || list_side(cand, c) < 0) {
			int s = bit_at(key, c->rn_bit);
			if (kind(c, s) != K_EMPTY)
				panic("rn_add dup rnode");
			set_child_leaf(c, s, rt);
		} else {
			rn *nn = node_alloc(true);
			if (nn == nullptr)
				return ENOMEM;
			int ps = bit_at(key, c->rn_bit);
			nn->rn_bit = (uint16_t)cl;
			set_own_head(nn, cand);
			set_list_node(cand, nn);
			int s = bit_at(key, cl);
			set_child_leaf(nn, s, rt);
			set_child_empty(nn, 1 - s);
			set_child_node(c, ps, nn);
			wide_slot(rtb, c, ps);
			rtb->rtb_counts.rc_nodes++;
			rtb->rtb_counts.rc_route_nodes++;
		}
	} else if (f == L && L < cl) {
		// The new prefix covers the candidate's. The descent passed the
		// place: the last node above bit L and what its slot holds.
		rn *x = d.n, *p = nullptr;
		int ps = 0;
		if (x->rn_bit < L) {
			if (d.leaf == nullptr)
				panic("rn_add dup rnode");
			p = x;
			ps = bit_at(key, x->rn_bit);
			x = nullptr;
		} else {
			while (x->rn_parent != nullptr && x->rn_parent->rn_bit >= L)
				x = x->rn_parent;
			p = x->rn_parent;
			ps = p != nullptr ? side_in_parent(x) : 0;
		}
		if (x != nullptr && x->rn_bit == L) {
			if (has_own(x))
				panic("rn_add dup rnode");
			if (x->rn_flags & RNF_ROUTE) {
				set_own_head(x, rt);
				rt->rt_node = x;
			} else {
				rn *nn = node_alloc(true);
				if (nn == nullptr)
					return ENOMEM;
				nn->rn_bit = x->rn_bit;
				nn->rn_flags = (uint16_t)(RNF_ROUTE | x->rn_flags);
				nn->rn_parent = x->rn_parent;
				for (int s = 0; s < 2; s++)
					move_slot(x, s, nn, s);
				set_own_head(nn, rt);
				rt->rt_node = nn;
				if (x == root)
					panic("rn_add dup rnode");
				int xs = side_in_parent(x);
				set_child_node(x->rn_parent, xs, nn);
				wide_slot(rtb, nn->rn_parent, xs);
				node_release(x);
				rtb->rtb_counts.rc_empty_nodes--;
				rtb->rtb_counts.rc_route_nodes++;
			}
		} else {
			rn *nn = node_alloc(true);
			if (nn == nullptr)
				return ENOMEM;
			nn->rn_bit = (uint16_t)L;
			set_own_head(nn, rt);
			rt->rt_node = nn;
			int s = bit_at(key_of(cand), L);
			move_slot(p, ps, nn, s);
			set_child_empty(nn, 1 - s);
			set_child_node(p, ps, nn);
			wide_slot(rtb, p, ps);
			rtb->rtb_counts.rc_nodes++;
			rtb->rtb_counts.rc_route_nodes++;
		}
	} else {
		// The two part before either ends: a branching node at bit f,
		// below the last node of the descent's path above that bit.
		rn *x = d.n;
		while (x->rn_bit > f)
			x = x->rn_parent;
		if (x->rn_bit == f)
			panic("rn_add dup rnode");
		int s = bit_at(key, x->rn_bit);
		rn *b = node_alloc(false);
		if (b == nullptr)
			return ENOMEM;
		b->rn_bit = (uint16_t)f;
		int ns = bit_at(key, f);
		move_slot(x, s, b, 1 - ns);
		set_child_leaf(b, ns, rt);
		set_child_node(x, s, b);
		wide_slot(rtb, x, s);
		rtb->rtb_counts.rc_nodes++;
		rtb->rtb_counts.rc_empty_nodes++;
	}
	count_route(rtb, rt, 1);
	rt->rt_table_id = rtb->rtb_id;
	rt->rt_lrid = rtb->rtb_lrid;
	cache_update(rtb, key, L, C_ADDED);
	fwd_update(rtb, key, L, rt_first(rt) == rt ? F_ADDED_HEAD : F_NOT_HEAD, rt);
	if (is_clone(rt))
		rn_clone_wire(rtb, rt);
	else
		clones_rewire(rtb, rt, true);
	return 0;
}

} // namespace

extern "C" {

int rt_is_clonable(rtb_t *rtb, const rtentry_t *rt)
{
	if (rtb != nullptr && rtb->rtb_procs != nullptr && rtb->rtb_procs->rp_clonable != nullptr)
		return rtb->rtb_procs->rp_clonable(rt);
	return rt->rt_type < 10 && rt->rt_type != 2;
}

rtentry_t *rt_first(rtentry_t *rt)
{
	rn *n = (rn *)rt->rt_node;
	if (has_own(n) && rt->rt_plen == n->rn_bit)
		return n->rn_list;
	return (rtentry_t *)n->rn_child[bit_at(key_of(rt), n->rn_bit)];
}

int rn_init(rtb_t *rtb, int flags, rtentry_t *root)
{
	if (rn_zones[1] == nullptr)
		rn_zones_init(nullptr);
	if (rn_zones[0] == nullptr || rn_zones[1] == nullptr)
		return ENOMEM;
	rn *n = node_alloc(true);
	if (n == nullptr)
		return ENOMEM;
	rcache_entry *c = nullptr;
	if (flags & RN_INIT_CACHE) {
		c = (rcache_entry *)malloc(RCACHE_SIZE, M_RCACHE, M_NOWAIT);
		if (c == nullptr) {
			node_release(n);
			return ENOMEM;
		}
	}
	n->rn_bit = 0;
	n->rn_flags = RNF_ROUTE | RNF_LEMPTY | RNF_REMPTY;
	set_own_head(n, root);
	rtb->rtb_root = n;
	rtb->rtb_rcache = c;
	rtb->rtb_fwd = nullptr;
	rtb->rtb_fwd_top = nullptr;
	rtb->rtb_fwd_procs = nullptr;
	rtb->rtb_fwd_long = 0;
	rtb->rtb_ops = &rn_table_ops;
	rtb->rtb_counts = {1, 1, 0, 0, 0, 1};
	root->rt_node = n;
	root->rt_next = nullptr;
	root->rt_clone_refs = 0;
	if (c != nullptr) {
		for (int i = 0; i < RCACHE_ENTRIES; i++)
			c[i] = {nullptr, root};
		wide_fill(rcache_wide(c), n, 0, 0);
	}
	root->rt_table_id = rtb->rtb_id;
	root->rt_lrid = rtb->rtb_lrid;
	fwd_update(rtb, key_of(root), 0);
	return 0;
}

int rtb_get_def_rt_nh_type(rtb_t *rtb)
{
	rn *n = root_of(rtb);
	if (n == nullptr)
		return RNH_REJECT;
	for (rtentry_t *r = own_list(n); r != nullptr; r = r->rt_next)
		if (r->rt_type == RTT_PERM && r->rt_plen == 0)
			return r->rt_nh != nullptr ? (int)r->rt_nh->rnh_type : (int)RNH_REJECT;
	return RNH_REJECT;
}

static bool type_selected(uint8_t types, uint8_t t)
{
	if (types < 15)
		return t == types;
	return t == (types & 0xf) || t == (types >> 4);
}
static uint8_t type_max(uint8_t types)
{
	return types < 15 ? types : (uint8_t)(types >> 4);
}
static bool data_matches(const rtentry_t *r, uint16_t kind, uint16_t word)
{
	if (r->rt_data == nullptr)
		return kind == 0 && word == 0;
	return r->rt_data->rd_kind == kind && r->rt_data->rd_word == word;
}

static rtentry_t *exact_list(rtb_t *rtb, uint16_t plen, const uint8_t *key)
{
	descent d = descend(start_node(rtb, key, plen > 8, plen), key, plen);
	rtentry_t *h = d.leaf;
	if (h == nullptr && d.n->rn_bit == plen)
		h = own_list(d.n);
	if (h == nullptr || h->rt_plen != plen || agree(key, key_of(h), plen) != plen)
		return nullptr;
	return h;
}

static rtentry_t *rn_find(rtb_t *rtb, uint16_t plen, const uint8_t *key, uint8_t types,
			  uint32_t ifindex, uint16_t kind, uint16_t word)
{
	rtentry_t *h = exact_list(rtb, plen, key);
	if (h == nullptr || types == 0)
		return h;
	for (rtentry_t *r = h; r != nullptr; r = r->rt_next) {
		if (r->rt_type > type_max(types))
			break;
		if (type_selected(types, r->rt_type) && r->rt_ifindex == ifindex &&
		    data_matches(r, kind, word))
			return r;
	}
	return nullptr;
}

// Whether a prefix comes after a key in walk order (a prefix before its
// extensions, a 0 bit before a 1 bit).
static bool comes_after(const uint8_t *key, unsigned klen, const uint8_t *p, unsigned plen)
{
	unsigned m = plen < klen ? plen : klen;
	unsigned g = agree(key, p, m);
	if (g < m)
		return bit_at(key, g) == 0;
	return plen > klen;
}

// The first list after a key in walk order.
static rtentry_t *first_after(const rn *n, const uint8_t *key, unsigned klen)
{
	if (rtentry_t *h = own_list(n))
		if (comes_after(key, klen, key_of(h), h->rt_plen))
			return h;
	for (int s = 0; s < 2; s++) {
		int k = kind(n, s);
		if (k == K_EMPTY)
			continue;
		const rtentry_t *any = first_in_slot(n, s);
		unsigned q = k == K_LEAF ? any->rt_plen : ((const rn *)n->rn_child[s])->rn_bit;
		unsigned m = q < klen ? q : klen;
		unsigned g = agree(key, key_of(any), m);
		if (g < m) {
			if (bit_at(key, g) == 0)
				return first_in_slot(n, s);
			continue;
		}
		if (klen < q)
			return first_in_slot(n, s);
		if (k == K_LEAF)
			continue;
		if (rtentry_t *h = first_after((const rn *)n->rn_child[s], key, klen))
			return h;
	}
	return nullptr;
}

static rtentry_t *rn_findnext(rtb_t *rtb, uint16_t plen, const uint8_t *key, uint8_t type,
			      uint32_t ifindex, uint16_t kind, uint16_t word)
{
	rtentry_t *h = exact_list(rtb, plen, key);
	if (h != nullptr) {
		if (type < 14) {
			rt_data kd = {nullptr, nullptr, kind, word, 0};
			rtentry_t k = {};
			k.rt_type = type;
			k.rt_ifindex = ifindex;
			k.rt_data = (kind != 0 || word != 0) ? &kd : nullptr;
			for (rtentry_t *r = h; r != nullptr; r = r->rt_next)
				if (rt_cmp(r, &k) > 0)
					return r;
		}
		return next_list_of(h);
	}
	return first_after(root_of(rtb), key, plen);
}

static rtentry_t *rn_getnext(rtb_t *rtb, rtentry_t *rt, int flag)
{
	if (rt == nullptr)
		return first_in(root_of(rtb));
	if (flag == 0 && rt->rt_next != nullptr)
		return rt->rt_next;
	return next_list_of(rt_first(rt));
}

static bool walk_takes(rtb_t *rtb, int op, const rtentry_t *r, uint32_t ifindex,
		       uint32_t value)
{
	switch (op) {
	case 4:
		return true;
	case 6:
		return r->rt_type == RTT_CLONE ||
		       (r->rt_type >= RTT_IFCLONE && (ifindex == 0 || r->rt_ifindex == ifindex));
	case 3:
	case 5: {
		bool ok = is_ifroute(r);
		if (!ok && op == 5 && r->rt_nh != nullptr &&
		    (r->rt_nh->rnh_type == RNH_BCAST || r->rt_nh->rnh_type == RNH_MCAST))
			return ifindex == 0 || r->rt_ifindex == 0 || r->rt_ifindex == ifindex;
		if (!ok || (ifindex != 0 && r->rt_ifindex != ifindex))
			return false;
		return value == 0 || (r->rt_nh != nullptr && r->rt_nh->rnh_val3 == value);
	}
	default:
		(void)rtb;
		return false;
	}
}

static int rn_walk(rtb_t *rtb, rtentry_t *start, int op, uint32_t ifindex, uint32_t value,
		   rn_walk_fn fn, void *arg, int include_start)
{
	uint8_t key[RN_KEY_BITS / 8];
	unsigned plen = 0;
	rtentry_t *h;
	bool only_one = false;
	if (start == nullptr) {
		h = first_in(root_of(rtb));
	} else {
		plen = start->rt_plen;
		key_copy(key, start);
		h = next_list_of(start);
		if (h == nullptr || h->rt_plen <= plen || agree(key, key_of(h), plen) < plen) {
			// Nothing lies below the start route.
			h = include_start ? rt_first(start) : nullptr;
			only_one = true;
		}
	}
	int res = 0;
	while (h != nullptr) {
		if (start != nullptr && !only_one &&
		    (h->rt_plen <= plen || agree(key, key_of(h), plen) < plen))
			break;
		rtentry_t *nextl = next_list_of(h);
		if (op == 0 || op == 1 || op == 2) {
			bool take = op == 0 || (op == 1 && (h->rt_type & 1)) ||
				    (op == 2 && rt_is_clonable(rtb, h));
			if (take)
				res = fn(arg, h);
		} else {
			for (rtentry_t *r = h; r != nullptr;) {
				rtentry_t *nx = r->rt_next;
				if (nx == nullptr)
					nextl = next_list_of(r);
				if (walk_takes(rtb, op, r, ifindex, value))
					res = fn(arg, r);
				r = nx;
			}
		}
		if (only_one)
			break;
		h = nextl;
	}
	return res;
}

static rtentry_t *rn_match(rtb_t *rtb, int mode, uint16_t keybits, const uint8_t *key,
			   uint32_t ifindex)
{
	rn *start = start_node(rtb, key, keybits >= 8, keybits);
	cover_iter it = covering(start, key, keybits);
	while (rtentry_t *h = it.next()) {
		switch (mode) {
		case 0:
		case 4:
			return h;
		case 1:
			if (h->rt_type & 1)
				return h;
			break;
		case 2:
			if (rt_is_clonable(rtb, h))
				return h;
			break;
		case 7:
			if (h->rt_type <= 2)
				return h;
			break;
		case 3:
		case 5:
			for (rtentry_t *r = h; r != nullptr; r = r->rt_next) {
				if (is_ifroute(r) && (ifindex == 0 || r->rt_ifindex == ifindex))
					return r;
				if (mode == 5 && r->rt_nh != nullptr && r->rt_nh->rnh_type >= 11 &&
				    r->rt_nh->rnh_type <= 14 &&
				    (r->rt_ifindex == 0 || r->rt_ifindex == ifindex))
					return r;
			}
			break;
		default:
			return nullptr;
		}
	}
	return nullptr;
}

// The forwarding lookup as the tree answers it (apart, so that the
// index's path stays a leaf function).
__attribute__((noinline)) static rtentry_t *rn_lookup_tree(rtb_t *rtb, const uint8_t *key, unsigned bits)
{
	cover_iter it = covering(start_node(rtb, key, true, bits), key, bits);
	if (rtentry_t *h = it.next_leaf)
		if (h->rt_plen <= it.agreed && (h->rt_type & 1))
			return h;
	// The candidate's record was read for the agreement; the own lists
	// above are judged by their nodes alone: an own list's prefix is as
	// long as its node's bit, and the node tells its head's type.
	for (const rn *n = it.n; n != nullptr; n = n->rn_parent)
		if ((n->rn_flags & (RNF_OWN | RNF_ODDHEAD)) == (RNF_OWN | RNF_ODDHEAD) &&
		    n->rn_bit <= it.agreed)
			return n->rn_list;
	return nullptr;
}

// Keys through a table whose family's procedures have changed since its
// index was made: the index still answers keys of 32 bits.
__attribute__((noinline)) static rtentry_t *rn_lookup_other(rtb_t *rtb, const uint8_t *key)
{
	unsigned bits = rtb->rtb_procs != nullptr ? rtb->rtb_procs->rp_addrbits : 32;
	if (rtb->rtb_fwd_top != nullptr && bits == 32)
		return rn_fwd_answer(rtb->rtb_fwd_top, key);
	return rn_lookup_tree(rtb, key, bits);
}

static rtentry_t *rn_lookup(rtb_t *rtb, const uint8_t *key)
{
	// The index was made for the procedures (and so the key width) the
	// table had then; the same ones need no look at the width.
	const void *top = rtb->rtb_fwd_top;
	if (top != nullptr && rtb_fwd_same_procs(rtb))
		return rn_fwd_answer(top, key);
	return rn_lookup_other(rtb, key);
}

rtentry_t *rn_lookup_descent(rtb_t *rtb, const uint8_t *key)
{
	unsigned bits = rtb->rtb_procs != nullptr ? rtb->rtb_procs->rp_addrbits : 32;
	return rn_lookup_tree(rtb, key, bits);
}

void rn_fwd_info(const rtb_t *rtb, struct rn_fwd_stats *st)
{
	const fwd_index *f = fwd_of(rtb);
	*st = {};
	if (f == nullptr)
		return;
	st->fs_active = f->top != nullptr;
	st->fs_top_bits = f->top != nullptr ? f->top_bits : 0;
	st->fs_bytes = (uint32_t)fwd_bytes(f);
	st->fs_blocks = f->blocks;
	st->fs_fallbacks = f->fails;
}

static int rn_add(rtb_t *rtb, rtentry_t *rt)
{
	return rn_add_impl(rtb, rt);
}

static int rn_delete(rtb_t *rtb, rtentry_t *rt)
{
	int type = rt->rt_type;
	if (is_clone(rt))
		clone_unwire(rtb, rt);
	else if (rt->rt_clone_refs != 0)
		clones_rewire(rtb, rt, false);
	rn *n = (rn *)rt->rt_node;
	int side = list_side(rt, n);
	rtentry_t *head = list_head(n, side);
	if (head == nullptr)
		panic("rn_delete not on node");
	bool was_head = head == rt;
	if (head != rt || rt->rt_next != nullptr) {
		if (!list_unlink(n, side, rt))
			panic("rn_delete not in list");
	} else if (side >= 0) {
		vacate(rtb, n, side);
	} else if (n->rn_parent == nullptr) {
		n->rn_flags &= (uint16_t)~(RNF_OWN | RNF_ODDHEAD);
		n->rn_list = nullptr;
		for (int s = 0; s < 2; s++)
			if (kind(n, s) == K_EMPTY)
				n->rn_child[s] = nullptr;
	} else {
		bool r0 = kind(n, 0) != K_EMPTY, r1 = kind(n, 1) != K_EMPTY;
		rn *p = n->rn_parent;
		int ps = side_in_parent(n);
		if (r0 && r1) {
			rn *b = node_alloc(false);
			if (b == nullptr) {
				n->rn_flags &= (uint16_t)~(RNF_OWN | RNF_ODDHEAD);
				n->rn_list = nullptr;
				rn_alloc_failed++;
			} else {
				b->rn_bit = n->rn_bit;
				for (int s = 0; s < 2; s++)
					move_slot(n, s, b, s);
				set_child_node(p, ps, b);
				node_release(n);
				wide_slot(rtb, p, ps);
				rtb->rtb_counts.rc_route_nodes--;
				rtb->rtb_counts.rc_empty_nodes++;
			}
		} else if (r0 || r1) {
			move_slot(n, r0 ? 0 : 1, p, ps);
			node_free(rtb, n);
			wide_slot(rtb, p, ps);
		} else {
			node_free(rtb, n);
			vacate(rtb, p, ps);
		}
	}
	count_route(rtb, rt, -1);
	rt->rt_node = nullptr;
	rt->rt_next = nullptr;
	cache_update(rtb, key_of(rt), rt->rt_plen, C_REMOVED);
	fwd_update(rtb, key_of(rt), rt->rt_plen, was_head ? F_ANY : F_NOT_HEAD);
	return type;
}

static void rn_change(rtb_t *rtb, rtentry_t *old_rt, rtentry_t *new_rt)
{
	rtb->rtb_changes++;
	if (old_rt->rt_type > 3 || new_rt->rt_type > 3) {
		if (rn_add(rtb, new_rt) != 0)
			panic("rn_change add failed");
		rn_delete(rtb, old_rt);
		return;
	}
	bool rewire = old_rt->rt_clone_refs != 0 || old_rt->rt_type == 2 ||
		      (wek != nullptr && wek->wek_props != nullptr && wek->wek_props->clone_rewire_flag &&
		       rt_is_clonable(rtb, new_rt) &&
		       !rt_is_clonable(rtb, old_rt));
	if (rewire)
		clones_rewire(rtb, old_rt, false);
	rn *n = (rn *)old_rt->rt_node;
	int side = list_side(old_rt, n);
	if (list_head(n, side) != old_rt)
		panic(side < 0 ? "rn_change not first" : "rn_change not found");
	new_rt->rt_next = old_rt->rt_next;
	new_rt->rt_node = n;
	new_rt->rt_clone_refs = 0;
	set_list_head(n, side, new_rt);
	new_rt->rt_table_id = rtb->rtb_id;
	new_rt->rt_lrid = rtb->rtb_lrid;
	old_rt->rt_node = nullptr;
	old_rt->rt_next = nullptr;
	cache_update(rtb, key_of(new_rt), new_rt->rt_plen, C_HEADS);
	fwd_update(rtb, key_of(new_rt), new_rt->rt_plen, F_HEAD, new_rt);
	if (rewire)
		clones_rewire(rtb, new_rt, true);
}

static void rn_retype(rtb_t *rtb, rtentry_t *rt, uint8_t type)
{
	if (!is_ifroute(rt) || type < 7 || type > 12)
		panic("rn_retype inappropriate type(s)");
	if (rt->rt_type == type)
		return;
	rn *n = (rn *)rt->rt_node;
	int side = list_side(rt, n);
	bool found = false;
	for (rtentry_t *r = list_head(n, side); r != nullptr; r = r->rt_next)
		found |= r == rt;
	if (!found)
		panic("rn_retype route not found");
	clones_rewire(rtb, rt, false);
	list_unlink(n, side, rt);
	rt->rt_type = type;
	list_insert(n, side, rt);
	cache_update(rtb, key_of(rt), rt->rt_plen, C_HEADS);
	fwd_update(rtb, key_of(rt), rt->rt_plen);
	clones_rewire(rtb, rt, true);
}

static void free_lists(rtentry_t *h, rn_free_fn fn, void *arg)
{
	while (h != nullptr) {
		rtentry_t *nx = h->rt_next;
		h->rt_node = nullptr;
		h->rt_next = nullptr;
		if (fn != nullptr)
			fn(arg, h);
		h = nx;
	}
}
static void rn_free_delete(rn *n, rn_free_fn fn, void *arg)
{
	free_lists(own_list(n), fn, arg);
	for (int s = 0; s < 2; s++) {
		int k = kind(n, s);
		if (k == K_NODE)
			rn_free_delete((rn *)n->rn_child[s], fn, arg);
		else if (k == K_LEAF)
			free_lists((rtentry_t *)n->rn_child[s], fn, arg);
	}
	node_release(n);
}

static void rn_free(rtb_t *rtb, rn_free_fn fn, void *arg)
{
	rn *root = root_of(rtb);
	void *cache = rtb->rtb_rcache;
	fwd_free(rtb);
	rtb->rtb_root = nullptr;
	rtb->rtb_rcache = nullptr;
	if (cache != nullptr)
		free(cache, M_RCACHE);
	if (root != nullptr)
		rn_free_delete(root, fn, arg);
	rtb->rtb_counts = {};
	rtb->rtb_fwd_long = 0;
}

const struct rn_table_ops_t rn_table_ops = {
	rn_find,   rn_findnext, rn_getnext, rn_walk,   rn_match, rn_add,
	rn_delete, rn_change,   rn_retype,  rn_free,   rn_lookup,
};

} // extern "C"
