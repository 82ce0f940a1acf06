/*
 * Drives a route table through rn_table_ops and judges it by answers worked out from its own
 * records. The mutators apply each change to the table and then to the vector of routes and the
 * map of sequence numbers, which together fix the list order expected at each prefix. The checkers
 * rebuild sorted lists from those records, work out the answer by linear search and compare it
 * with the table's. Lookup answers read a snapshot of the lists, which must be taken again after a
 * change. The next-hop callback finds its model through a global pointer set by the constructor.
 */
#pragma once
// A table of IPv4 routes kept both in the lookup structure and in a plain
// vector, with brute-force answers and full checks of the tree's shape,
// counters, first-byte cache and clone wiring.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "kern_fixture.h"
#include "net/route/route.h"

namespace rnmodel {

// Reads whole bytes and takes those starting at or past the length as zero: a /20 uses three bytes
// and gets 0 for the fourth. A route longer than 32 bits gives its first 32.
inline uint32_t addr_of(const rtentry_t *rt)
{
	const auto *p = (const uint8_t *)rt->rt_prefix;
	uint32_t a = 0;
	for (unsigned i = 0; i < 4; i++)
		a = a << 8 | (i * 8 < rt->rt_plen ? p[i] : 0);
	return a;
}
// Length 0 is a case of its own because shifting a 32-bit value by 32 is undefined; lengths above
// 32 must not come here. mask(24) is 0xffffff00.
inline uint32_t mask(unsigned plen)
{
	return plen == 0 ? 0 : ~0u << (32 - plen);
}
// A route longer than the key never covers it, even when all the key's bits agree: a /16 does not
// cover an 8-bit key.
inline bool covers(const rtentry_t *rt, uint32_t key, unsigned keybits = 32)
{
	return rt->rt_plen <= keybits && ((key ^ addr_of(rt)) & mask(rt->rt_plen)) == 0;
}
inline void key_bytes(uint32_t a, uint8_t out[4])
{
	for (int i = 0; i < 4; i++)
		out[i] = (uint8_t)(a >> (24 - 8 * i));
}
// Walk order of two prefixes: a prefix before its extensions, 0 before 1.
inline int prefix_order(uint32_t a, unsigned la, uint32_t b, unsigned lb)
{
	unsigned m = la < lb ? la : lb;
	uint32_t x = (a ^ b) & mask(m);
	// The highest differing bit decides. For 0x0a010000/16 against 0x0a810000/16, x is 0x00800000
	// and that bit is clear in a, so a comes first. x is nonzero here, as __builtin_clz requires.
	if (x != 0)
		return (a & (0x80000000u >> __builtin_clz(x))) ? 1 : -1;
	return la < lb ? -1 : (la > lb ? 1 : 0);
}

struct Model;
// Lets the static getnh reach the model's next hops. It names the Model constructed last and is
// null once a Model has been destroyed.
inline Model *&current()
{
	static Model *m;
	return m;
}

// Keeps one entry in routes and one in seq for each route added; the root has only a seq entry, 0,
// so it is never picked for deletion or change. rt_data blocks listed in data belong to the model,
// which deletes them after their routes.
struct Model {
	rtb_t rtb{};
	struct route_procs procs{};
	rnh_t reject{}, discard{};
	rtentry_t *root = nullptr;
	std::vector<rtentry_t *> routes;       // all but the root route
	std::map<const rtentry_t *, uint64_t> seq;
	std::map<const rtentry_t *, rt_data *> data;
	uint64_t next_seq = 1;

	// Answers discard for every type other than RNH_REJECT and never fails.
	static int getnh(rtb_t *, uint8_t type, uint32_t, uint16_t, rnh_t **out)
	{
		*out = type == RNH_REJECT ? &current()->reject : &current()->discard;
		return 0;
	}

	explicit Model(bool cache, bool root_nh = true)
	{
		kfix::enter();
		// Set before the table exists, so that a call of getnh finds the model.
		current() = this;
		procs.rp_addrbits = 32;
		procs.rp_getnh = getnh;
		// The procedures go in before rn_init, because a forwarding index answers long-key matches
		// only under the procedures it was made with.
		rtb.rtb_procs = &procs;
		rtb.rtb_id = 0;
		reject.rnh_type = RNH_REJECT;
		discard.rnh_type = RNH_DISCARD;
		uint8_t k[4] = {};
		root = rt_alloc(0, k, RTT_PERM, 0, 0, root_nh ? &discard : nullptr, nullptr);
		seq[root] = 0;
		EXPECT_EQ(rn_init(&rtb, cache ? RN_INIT_CACHE : 0, root), 0);
	}
	~Model()
	{
		// The table hands its routes, the root among them, to rt_free. The data blocks go
		// afterwards, since routes still point to them until then.
		if (rtb.rtb_root != nullptr)
			rn_table_ops.rn_free(&rtb, [](void *, rtentry_t *rt) { rt_free(rt); }, nullptr);
		for (auto &[rt, d] : data)
			delete d;
		current() = nullptr;
		kfix::leave();
	}
	rcache_entry *cache() { return (rcache_entry *)rtb.rtb_rcache; }

	rtentry_t *alloc(uint16_t plen, uint32_t addr, uint32_t ifindex, uint8_t type = 1,
			 rt_data *rd = nullptr)
	{
		uint8_t k[4];
		key_bytes(addr, k);
		return rt_alloc(plen, k, type, ifindex, 0, nullptr, rd);
	}
	// Newer routes get higher sequence numbers, which order() turns into newest first. rd is not
	// entered in data here; a caller that wants release() to delete it must do so, as add_random
	// does.
	rtentry_t *add(uint16_t plen, uint32_t addr, uint32_t ifindex, uint8_t type = 1,
		       rt_data *rd = nullptr)
	{
		rtentry_t *rt = alloc(plen, addr, ifindex, type, rd);
		EXPECT_EQ(rn_table_ops.rn_add(&rtb, rt), 0);
		routes.push_back(rt);
		seq[rt] = next_seq++;
		return rt;
	}
	rtentry_t *find(uint16_t plen, uint32_t addr)
	{
		uint8_t k[4];
		key_bytes(addr, k);
		// Type 0 with the rest zero asks for the list head at this prefix, whatever its type.
		return rn_table_ops.rn_find(&rtb, plen, k, 0, 0, 0, 0);
	}
	// The route must be in routes, as erasing the end iterator is undefined. Later routes move
	// down one index.
	void forget(rtentry_t *rt)
	{
		routes.erase(std::find(routes.begin(), routes.end(), rt));
		seq.erase(rt);
	}
	// For a route already out of the table. The data entry is dropped along with the route because
	// the map is keyed by address, and a later route may be allocated at the same one.
	void release(rtentry_t *rt)
	{
		auto it = data.find(rt);
		rt_data *d = it != data.end() ? it->second : nullptr;
		if (it != data.end())
			data.erase(it);
		rt_free(rt);
		delete d;
	}
	// The order matters: the table lets go of the route first, then the records, and only then is
	// the memory freed.
	int del(rtentry_t *rt)
	{
		int t = rn_table_ops.rn_delete(&rtb, rt);
		forget(rt);
		release(rt);
		return t;
	}
	void delete_route(rtentry_t *rt) { (void)del(rt); }
	void delete_at(size_t i) { delete_route(routes[i]); }
	void retype(rtentry_t *rt, uint8_t t)
	{
		// Read before the call, which changes it. A new type puts the route in as the newest among
		// its equals, so it gets a fresh number; the same type leaves its place alone.
		uint8_t old = rt->rt_type;
		rn_table_ops.rn_retype(&rtb, rt, t);
		if (old != t)
			seq[rt] = next_seq++;
	}

	// Random prefixes: an Internet-like mix (mostly /24, most of the rest
	// /16-/23, clustered) or lengths 0-32 around a small pool of keys.
	uint32_t pick_addr(std::mt19937 &rng, bool internet, unsigned &plen)
	{
		static const uint32_t bases[] = {0x0a000000, 0x0b000000, 0x18000000, 0x3e000000,
						 0x50000000, 0x54000000, 0x5a000000, 0x67000000,
						 0x80000000, 0xac100000, 0xc0a80000, 0xd1000000};
		if (internet) {
			unsigned r = rng() % 100;
			// Out of 100: 60 are /24, 30 are /16 to /23, 5 are /8 to /15 and 5 are /25 to /32.
			plen = r < 60 ? 24 : r < 90 ? 16 + rng() % 8 : r < 95 ? 8 + rng() % 8
									  : 25 + rng() % 8;
			uint32_t base = bases[rng() % (sizeof bases / sizeof bases[0])];
			// Three times in four only bits 8 to 19 vary, which crowds the prefixes together: base
			// 0x0a000000 with random 0x12345678 gives 0x0a045600. Otherwise all the low 24 bits
			// vary.
			return base | (rng() & 0x00ffffff & (rng() % 4 == 0 ? 0xffffffff : 0x000fff00));
		}
		static const uint32_t pool[] = {0x00000000, 0x0a000000, 0x0a010000, 0x0a010200,
						0x0a810000, 0x80000000, 0xc0000000, 0xc0a80100,
						0xffffff00, 0x7f000000, 0x0f0f0f0f, 0x40000000};
		plen = rng() % 33;
		uint32_t a = pool[rng() % (sizeof pool / sizeof pool[0])];
		// Flipping one bit of a pool key makes paths part at any depth from 0 to 31. The address
		// is not masked to plen here; add_random does that.
		if (rng() % 3 == 0)
			a ^= 1u << (rng() % 32);
		return a;
	}
	void add_random(std::mt19937 &rng, bool internet)
	{
		unsigned plen;
		uint32_t a = pick_addr(rng, internet, plen) & mask(plen);
		// Out of 20: nine of type 1, one each of types 2 and 3, five of types 7 to 12, and two of
		// each clone type.
		unsigned t = rng() % 20;
		uint8_t type = t < 9 ? 1 : t < 10 ? 2 : t < 11 ? 3 : t < 16 ? (uint8_t)(7 + rng() % 6)
					 : t < 18 ? RTT_CLONE : RTT_IFCLONE;
		uint32_t ifindex = rng() % 4;
		if (type >= RTT_CLONE) {
			plen = 32;
			// Clones are host routes, so the address is drawn again in full, the first having been
			// masked to a shorter length. t only receives the unwanted length.
			a = pick_addr(rng, internet, t);
		}
		rt_data *rd = nullptr;
		// One route in eight carries data. Kind and word may both be 0, which order() still sorts
		// after a route without data.
		if (rng() % 8 == 0)
			rd = new rt_data{nullptr, nullptr, (uint16_t)(rng() % 3), (uint16_t)(rng() % 3), 0};
		rtentry_t *rt = add((uint16_t)plen, a, ifindex, type, rd);
		if (rd != nullptr)
			data[rt] = rd;
	}
	void delete_random(std::mt19937 &rng)
	{
		if (!routes.empty())
			delete_at(rng() % routes.size());
	}
	// Replaces a list head by a new route at the same prefix. Other list members, clones and
	// routes with data are passed over, so a call may change nothing.
	void change_random(std::mt19937 &rng)
	{
		if (routes.empty())
			return;
		rtentry_t *old = routes[rng() % routes.size()];
		if (rt_first(old) != old || old->rt_type >= RTT_CLONE || data.count(old))
			return;
		// An in-place change keeps type and index, and so the old route's place in its list; the
		// new route then inherits the old sequence number.
		bool in_place = old->rt_type <= 3 && rng() % 2 == 0;
		uint8_t type = in_place ? old->rt_type : (uint8_t)(rng() % 2 ? 7 + rng() % 6 : 1);
		uint32_t ifindex = in_place ? old->rt_ifindex : rng() % 4;
		// Keeps a change from one type up to 3 to another out of the branch that hands out a fresh
		// number: old type 1 with new type 1 becomes 7.
		if (!in_place && old->rt_type <= 3 && type <= 3)
			type = 7;
		rtentry_t *nw = alloc(old->rt_plen, addr_of(old), ifindex, type);
		rn_table_ops.rn_change(&rtb, old, nw);
		// Taken before forget() erases it.
		uint64_t s = seq[old];
		routes.push_back(nw);
		seq[nw] = in_place ? s : next_seq++;
		forget(old);
		release(old);
	}
	// Stays within types 7 to 12 and may draw the type the route already has, which must leave its
	// place unchanged.
	void retype_random(std::mt19937 &rng)
	{
		std::vector<rtentry_t *> ifr;
		for (rtentry_t *r : routes)
			if (r->rt_type >= 7 && r->rt_type <= 12)
				ifr.push_back(r);
		if (!ifr.empty())
			retype(ifr[rng() % ifr.size()], (uint8_t)(7 + rng() % 6));
	}

	// List order of the model: type, index, data-less first, data kind
	// and word, newest first.
	std::tuple<int, uint32_t, int, int, int, int64_t> order(const rtentry_t *r)
	{
		const rt_data *d = r->rt_data;
		// The negated number puts the newest first: 9 and 5 become -9 and -5. Live routes have
		// distinct numbers, so no two compare equal.
		return {r->rt_type, r->rt_ifindex, d != nullptr, d ? d->rd_kind : 0, d ? d->rd_word : 0,
			-(int64_t)seq[r]};
	}
	std::vector<rtentry_t *> all()
	{
		std::vector<rtentry_t *> v = routes;
		v.push_back(root);
		return v;
	}
	// Every route in walk order.
	std::vector<rtentry_t *> sorted()
	{
		std::vector<rtentry_t *> v = all();
		std::sort(v.begin(), v.end(), [&](const rtentry_t *a, const rtentry_t *b) {
			int o = prefix_order(addr_of(a), a->rt_plen, addr_of(b), b->rt_plen);
			if (o != 0)
				return o < 0;
			return order(a) < order(b);
		});
		return v;
	}
	// The lists, each in list order.
	std::map<std::pair<unsigned, uint32_t>, std::vector<rtentry_t *>> lists()
	{
		// Filled from the sorted routes, so each vector comes out in list order and its element 0
		// is the expected head. The map itself runs by length, then address, which is not walk
		// order.
		std::map<std::pair<unsigned, uint32_t>, std::vector<rtentry_t *>> m;
		for (rtentry_t *r : sorted())
			m[{r->rt_plen, addr_of(r)}].push_back(r);
		return m;
	}
	bool clonable(const rtentry_t *r) { return r->rt_type < 10 && r->rt_type != 2; }

	// Brute force: the best list head by a filter over covering lists.
	using Lists = std::map<std::pair<unsigned, uint32_t>, std::vector<rtentry_t *>>;
	// Snapshot read by best(). It holds bare route pointers, so it must be refilled from lists()
	// after any add, delete, change or retype before best() is used again.
	Lists ls_cache;
	template <class F> rtentry_t *best(uint32_t key, unsigned keybits, F take)
	{
		rtentry_t *found = nullptr;
		for (auto &[k, v] : ls_cache) {
			if (!covers(v[0], key, keybits))
				continue;
			rtentry_t *r = take(v);
			if (r != nullptr && (found == nullptr || r->rt_plen > found->rt_plen))
				found = r;
		}
		return found;
	}

	void check_structure()
	{
		std::vector<rtentry_t *> seen;
		uint32_t nodes = 0, route_nodes = 0, branching = 0;
		check_node((struct rnode *)rtb.rtb_root, nullptr, seen, nodes, route_nodes, branching);
		EXPECT_EQ(rtb.rtb_counts.rc_nodes, nodes);
		EXPECT_EQ(rtb.rtb_counts.rc_route_nodes, route_nodes);
		EXPECT_EQ(rtb.rtb_counts.rc_empty_nodes, branching);
		EXPECT_EQ(rtb.rtb_counts.rc_routes, routes.size() + 1);
		uint32_t c13 = 0, c14 = 0;
		for (rtentry_t *r : routes) {
			c13 += r->rt_type == RTT_CLONE;
			c14 += r->rt_type >= RTT_IFCLONE;
		}
		EXPECT_EQ(rtb.rtb_counts.rc_type13, c13);
		EXPECT_EQ(rtb.rtb_counts.rc_type14, c14);
		std::vector<rtentry_t *> want = all();
		// Sorted by address because only membership is compared here; a route reached twice or not
		// at all makes the vectors differ.
		std::sort(seen.begin(), seen.end());
		std::sort(want.begin(), want.end());
		EXPECT_EQ(seen, want);
	}
	// The first route in walk order at or below n, from which check_node takes the address bits
	// that n's whole subtree must share.
	static rtentry_t *first_below(const struct rnode *n)
	{
		if (n->rn_flags & RNF_OWN)
			return n->rn_list;
		for (int s = 0; s < 2; s++) {
			uint16_t leaf = s ? RNF_RLEAF : RNF_LLEAF, empty = s ? RNF_REMPTY : RNF_LEMPTY;
			// Tested before the pointer is used: an empty side's child holds the node's own list
			// or null, not a node.
			if (n->rn_flags & empty)
				continue;
			if (n->rn_flags & leaf)
				return (rtentry_t *)n->rn_child[s];
			return first_below((const struct rnode *)n->rn_child[s]);
		}
		return nullptr;
	}
	void check_list(rtentry_t *h, const struct rnode *n, unsigned plen, uint32_t ref,
			std::vector<rtentry_t *> &seen)
	{
		ASSERT_NE(h, nullptr);
		for (rtentry_t *r = h; r != nullptr; r = r->rt_next) {
			seen.push_back(r);
			EXPECT_EQ(r->rt_node, n);
			EXPECT_EQ(r->rt_plen, plen);
			EXPECT_EQ(addr_of(r), ref & mask(plen));
			// Strictly less, so a duplicate or a misplaced newer route fails as well as a wrong
			// type order.
			if (r->rt_next != nullptr) {
				EXPECT_LT(order(r), order(r->rt_next));
			}
		}
	}
	void check_node(struct rnode *n, struct rnode *parent, std::vector<rtentry_t *> &seen,
			uint32_t &nodes, uint32_t &route_nodes, uint32_t &branching)
	{
		nodes++;
		EXPECT_EQ(n->rn_parent, parent);
		bool route = (n->rn_flags & RNF_ROUTE) != 0;
		route ? route_nodes++ : branching++;
		if (parent != nullptr) {
			EXPECT_GT(n->rn_bit, parent->rn_bit);
		}
		rtentry_t *any = first_below(n);
		ASSERT_NE(any, nullptr) << "a node without routes";
		uint32_t ref = addr_of(any);
		if (n->rn_flags & RNF_OWN) {
			EXPECT_TRUE(route);
			check_list(n->rn_list, n, n->rn_bit, ref, seen);
		}
		bool odd = (n->rn_flags & RNF_OWN) && (n->rn_list->rt_type & 1);
		EXPECT_EQ((n->rn_flags & RNF_ODDHEAD) != 0, odd) << "odd-head flag at bit " << n->rn_bit;
		int real = 0;
		for (int s = 0; s < 2; s++) {
			uint16_t leaf = s ? RNF_RLEAF : RNF_LLEAF, empty = s ? RNF_REMPTY : RNF_LEMPTY;
			// A side may be a leaf or empty, but not both.
			EXPECT_NE(n->rn_flags & (leaf | empty), leaf | empty);
			if (n->rn_flags & empty) {
				EXPECT_TRUE(route);
				EXPECT_EQ(n->rn_child[s], (n->rn_flags & RNF_OWN) ? n->rn_list : nullptr);
				continue;
			}
			real++;
			rtentry_t *first = (n->rn_flags & leaf) ? (rtentry_t *)n->rn_child[s]
							      : first_below((struct rnode *)n->rn_child[s]);
			ASSERT_NE(first, nullptr);
			uint32_t a = addr_of(first);
			// Everything on this side shares the node's first rn_bit bits, and the next bit picks
			// the side. At bit 8, 0x0a810000 >> 23 is 0x15, whose low bit 1 means the right side.
			EXPECT_EQ((a ^ ref) & mask(n->rn_bit), 0u);
			EXPECT_EQ((a >> (31 - n->rn_bit)) & 1, (uint32_t)s);
			if (n->rn_flags & leaf) {
				EXPECT_GT(first->rt_plen, n->rn_bit);
				check_list(first, n, first->rt_plen, a, seen);
			} else {
				check_node((struct rnode *)n->rn_child[s], n, seen, nodes, route_nodes,
					   branching);
			}
		}
		if (!route) {
			EXPECT_EQ(real, 2) << "a branching node with one side";
		}
		// The root is exempt, since a table holding only the default route has a root with two
		// empty sides.
		if (parent != nullptr && (n->rn_flags & RNF_OWN)) {
			EXPECT_GE(real, 1) << "a route node that should be a leaf";
		}
	}

	// The first node of bit 8 or more on byte b's path, when the routes
	// under it start with b.
	struct rnode *subtree_of(unsigned b)
	{
		struct rnode *n = (struct rnode *)rtb.rtb_root;
		while (n->rn_bit < 8) {
			int s = (b >> (7 - n->rn_bit)) & 1;
			uint16_t leaf = s ? RNF_RLEAF : RNF_LLEAF, empty = s ? RNF_REMPTY : RNF_LEMPTY;
			if (n->rn_flags & (leaf | empty))
				return nullptr;
			n = (struct rnode *)n->rn_child[s];
		}
		// A descent tests only the bits where nodes stand, so a byte can arrive at another byte's
		// subtree. With just 10.0/16 and 10.1/16 below the root, byte 11 reaches their node at bit
		// 15 too; comparing the first byte turns it away.
		return addr_of(first_below(n)) >> 24 == b ? n : nullptr;
	}
	// The last node testing one of the first 16 bits on the way of a
	// descent with v's bits.
	struct rnode *wide_stop(unsigned v)
	{
		struct rnode *n = (struct rnode *)rtb.rtb_root;
		for (;;) {
			int s = (v >> (15 - n->rn_bit)) & 1;
			uint16_t leaf = s ? RNF_RLEAF : RNF_LLEAF, empty = s ? RNF_REMPTY : RNF_LEMPTY;
			if (n->rn_flags & (leaf | empty))
				break;
			auto *c = (struct rnode *)n->rn_child[s];
			// Stopping here keeps n below bit 16, so the shift by 15 - rn_bit stays valid. Skipped
			// bits are not compared, unlike in subtree_of, because the entry is just a place to
			// start a descent.
			if (c->rn_bit >= 16)
				break;
			n = c;
		}
		return n;
	}
	// The wide start index, at every entry or at a sample of them.
	void check_wide(unsigned samples = 0)
	{
		if (cache() == nullptr)
			return;
		struct rnode **w = rcache_wide(rtb.rtb_rcache);
		// Seeded by the sample count, so calls with the same count test the same entries. Count 0
		// tests them all.
		std::mt19937 r(samples);
		for (unsigned i = 0; i < (samples ? samples : RCACHE_WIDE_ENTRIES); i++) {
			unsigned v = samples ? r() % RCACHE_WIDE_ENTRIES : i;
			ASSERT_EQ(w[v], wide_stop(v)) << std::hex << v;
		}
	}
	void check_cache()
	{
		rcache_entry *c = cache();
		if (c == nullptr)
			return;
		ASSERT_NO_FATAL_FAILURE(check_wide(4096));
		ls_cache = lists();
		for (unsigned b = 0; b < 256; b++) {
			bool longer = false;
			for (rtentry_t *r : all())
				longer |= r->rt_plen > 8 && addr_of(r) >> 24 == b;
			struct rnode *want_sub = subtree_of(b);
			EXPECT_EQ(c[b].rc_subtree, want_sub) << b;
			if (!longer) {
				EXPECT_EQ(want_sub, nullptr) << b;
			}
			// An 8-bit key lets only prefixes of up to 8 bits compete, and of those only the ones
			// with an odd head.
			rtentry_t *want = best(b << 24, 8, [](std::vector<rtentry_t *> &v) {
				return (v[0]->rt_type & 1) ? v[0] : nullptr;
			});
			EXPECT_EQ(c[b].rc_short, want) << b;
		}
	}

	// The route a clone should be wired to: in the longest covering list that has one, the first
	// eligible route, not just the head. RTT_CLONE wants a clonable route; other clones want types
	// 7 to 12 on their own interface, or on any when their index is 0.
	rtentry_t *clone_parent(rtentry_t *c)
	{
		return best(addr_of(c), 32, [&](std::vector<rtentry_t *> &v) -> rtentry_t * {
			if (v[0]->rt_plen > c->rt_plen)
				return nullptr;
			for (rtentry_t *r : v) {
				if (c->rt_type == RTT_CLONE ? (r->rt_type < RTT_CLONE && clonable(r))
							    : (r->rt_type >= 7 && r->rt_type <= 12 &&
							       (c->rt_ifindex == 0 ||
								r->rt_ifindex == c->rt_ifindex)))
					return r;
			}
			return nullptr;
		});
	}
	void check_clones()
	{
		ls_cache = lists();
		std::map<const rtentry_t *, uint32_t> refs;
		for (rtentry_t *r : routes) {
			if (r->rt_type < RTT_CLONE)
				continue;
			rtentry_t *p = clone_parent(r);
			// On a clone the count says whether it is wired, 1 or 0; on other routes it is the
			// number of clones wired to them.
			EXPECT_EQ(r->rt_clone_refs, p != nullptr ? 1u : 0u);
			if (p != nullptr)
				refs[p]++;
			else {
				EXPECT_NE(r->rt_nh, nullptr) << "an unwired clone without next hop";
			}
		}
		for (rtentry_t *r : all())
			if (r->rt_type < RTT_CLONE) {
				EXPECT_EQ(r->rt_clone_refs, refs[r]);
			}
	}

	// The caller must have refilled ls_cache. rn_lookup takes no key length, so it is compared for
	// full 32-bit keys only.
	void check_lookup_key(uint32_t key, uint32_t ifindex, unsigned keybits)
	{
		uint8_t k[4];
		key_bytes(key, k);
		auto head_if = [](auto pred) {
			return [pred](std::vector<rtentry_t *> &v) { return pred(v[0]) ? v[0] : nullptr; };
		};
		if (keybits == 32) {
			rtentry_t *want = best(key, 32, head_if([](rtentry_t *h) { return h->rt_type & 1; }));
			EXPECT_EQ(rn_table_ops.rn_lookup(&rtb, k), want) << std::hex << key;
		}
		// Modes 0, 1, 2 and 7 judge a list by its head alone: any, odd, clonable, or type up to 2.
		// Mode 3 searches the whole list for types 7 to 12 on the interface, index 0 meaning any.
		// Mode 6 must find nothing.
		struct {
			int mode;
			rtentry_t *want;
		} rows[] = {
			{0, best(key, keybits, head_if([](rtentry_t *) { return true; }))},
			{1, best(key, keybits, head_if([](rtentry_t *h) { return (h->rt_type & 1) != 0; }))},
			{2, best(key, keybits, head_if([&](rtentry_t *h) { return clonable(h); }))},
			{7, best(key, keybits, head_if([](rtentry_t *h) { return h->rt_type <= 2; }))},
			{3, best(key, keybits, [&](std::vector<rtentry_t *> &v) -> rtentry_t * {
				 for (rtentry_t *r : v)
					 if (r->rt_type >= 7 && r->rt_type <= 12 &&
					     (ifindex == 0 || r->rt_ifindex == ifindex))
						 return r;
				 return nullptr;
			 })},
			{6, nullptr},
		};
		for (auto &row : rows)
			EXPECT_EQ(rn_table_ops.rn_match(&rtb, row.mode, (uint16_t)keybits, k, ifindex),
				  row.want)
				<< "mode " << row.mode << " key " << std::hex << key << std::dec << "/"
				<< keybits;
	}
	uint32_t random_key(std::mt19937 &rng)
	{
		// Half the keys fall inside an existing route with random host bits; purely random ones
		// would seldom hit the long prefixes.
		if (rng() % 2 == 0 && !routes.empty()) {
			rtentry_t *r = routes[rng() % routes.size()];
			return addr_of(r) | (rng() & ~mask(r->rt_plen));
		}
		return rng();
	}
	void check_lookups(std::mt19937 &rng, int n)
	{
		ls_cache = lists();
		for (int i = 0; i < n; i++) {
			uint32_t key = random_key(rng);
			check_lookup_key(key, rng() % 4, rng() % 4 == 0 ? rng() % 33 : 32);
		}
	}

	void check_walks(std::mt19937 &rng)
	{
		ls_cache = lists();
		std::vector<rtentry_t *> want = sorted(), got, heads;
		rn_table_ops.rn_walk(
			&rtb, nullptr, 4, 0, 0,
			[](void *a, rtentry_t *rt) {
				((std::vector<rtentry_t *> *)a)->push_back(rt);
				return 0;
			},
			&got, 0);
		EXPECT_EQ(got, want);
		got.clear();
		for (rtentry_t *r = rn_table_ops.rn_getnext(&rtb, nullptr, 0); r != nullptr;
		     r = rn_table_ops.rn_getnext(&rtb, r, 0))
			got.push_back(r);
		EXPECT_EQ(got, want);
		for (auto &[k, v] : ls_cache)
			heads.push_back(v[0]);
		got.clear();
		for (rtentry_t *r = rn_table_ops.rn_getnext(&rtb, nullptr, 0); r != nullptr;
		     r = rn_table_ops.rn_getnext(&rtb, r, 1))
			got.push_back(r);
		// The snapshot runs by length first, so the heads are put in walk order before comparing.
		std::sort(heads.begin(), heads.end(), [&](rtentry_t *a, rtentry_t *b) {
			return prefix_order(addr_of(a), a->rt_plen, addr_of(b), b->rt_plen) < 0;
		});
		EXPECT_EQ(got, heads);
		// Find-next from keys in and out of the tree.
		for (int i = 0; i < 40; i++) {
			unsigned plen = rng() % 33;
			uint32_t key = random_key(rng) & mask(plen);
			// Half the probes name a prefix that is in the table, which tests the step within a
			// list and past its end.
			if (i % 2 == 0 && !routes.empty()) {
				rtentry_t *r = routes[rng() % routes.size()];
				plen = r->rt_plen;
				key = addr_of(r);
			}
			uint8_t k[4];
			key_bytes(key, k);
			rtentry_t *expect = nullptr;
			rtentry_t probe{};
			probe.rt_type = 1;
			// Number 0 sorts the probe after live routes of type 1, index 0 and no data, whose
			// numbers start at 1. Those are passed over: with types 1 and 8 there on index 0, the
			// answer is the type 8 route.
			seq[&probe] = 0;
			for (rtentry_t *r : want) {
				int o = prefix_order(addr_of(r), r->rt_plen, key, plen);
				if (o > 0) {
					expect = r;
					break;
				}
				if (o == 0 && order(r) > order(&probe)) {
					expect = r;
					break;
				}
			}
			// The probe lives on the stack, so its address must not stay behind as a key.
			seq.erase(&probe);
			EXPECT_EQ(rn_table_ops.rn_findnext(&rtb, (uint16_t)plen, k, 1, 0, 0, 0), expect)
				<< std::hex << key << std::dec << "/" << plen;
		}
		// A walk under a route visits exactly the longer prefixes under it.
		if (!routes.empty()) {
			rtentry_t *s = routes[rng() % routes.size()];
			got.clear();
			rn_table_ops.rn_walk(
				&rtb, s, 4, 0, 0,
				[](void *a, rtentry_t *rt) {
					((std::vector<rtentry_t *> *)a)->push_back(rt);
					return 0;
				},
				&got, 0);
			std::vector<rtentry_t *> sub;
			// Routes sharing the starting route's own prefix are left out, the start included.
			for (rtentry_t *r : want)
				if (r->rt_plen > s->rt_plen && covers(s, addr_of(r)))
					sub.push_back(r);
			EXPECT_EQ(got, sub);
		}
	}

	void check_find()
	{
		for (auto &[k, v] : lists()) {
			uint8_t key[4];
			key_bytes(k.second, key);
			EXPECT_EQ(rn_table_ops.rn_find(&rtb, (uint16_t)k.first, key, 0, 0, 0, 0), v[0]);
			for (rtentry_t *r : v) {
				uint16_t kind = r->rt_data ? r->rt_data->rd_kind : 0;
				uint16_t word = r->rt_data ? r->rt_data->rd_word : 0;
				rtentry_t *first = nullptr;
				for (rtentry_t *x : v) {
					// Kind 0 and word 0 match a route without data as well as one whose data holds
					// zeros. The one without sorts first, so it is the expected answer for both.
					bool same_data = x->rt_data != nullptr
								 ? x->rt_data->rd_kind == kind &&
									   x->rt_data->rd_word == word
								 : kind == 0 && word == 0;
					if (x->rt_type == r->rt_type && x->rt_ifindex == r->rt_ifindex &&
					    same_data) {
						first = x;
						break;
					}
				}
				EXPECT_EQ(rn_table_ops.rn_find(&rtb, (uint16_t)k.first, key, r->rt_type,
							       r->rt_ifindex, kind, word),
					  first);
			}
		}
	}

	void check_all(std::mt19937 &rng)
	{
		// The shape is checked first, as the later checks follow its pointers. Each call is
		// wrapped because a failed ASSERT returns only from the function it stands in.
		ASSERT_NO_FATAL_FAILURE(check_structure());
		ASSERT_NO_FATAL_FAILURE(check_cache());
		ASSERT_NO_FATAL_FAILURE(check_clones());
		ASSERT_NO_FATAL_FAILURE(check_lookups(rng, 100));
		ASSERT_NO_FATAL_FAILURE(check_walks(rng));
		ASSERT_NO_FATAL_FAILURE(check_find());
	}
};

} // namespace rnmodel
