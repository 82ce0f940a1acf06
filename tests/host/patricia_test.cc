// Patricia trees against a sorted set answering every search by brute
// force, with the structure invariants checked after each change; then the
// edge cases of names and prefixes.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "fakes.h"
#include "net/lookup/patricia.h"

namespace {

using Key = std::vector<uint8_t>;

// An object keyed through a pointer, so keys of any length fit.
template <class N>
struct Obj {
	N node;
	// Must directly follow node: with key_is_ptr set and offset 0 the tree reads the key's address
	// from just past the node. It points into key's buffer, so it is set after key has its bytes.
	const uint8_t *kp;
	Key key;
};

// Lets random_tree drive the plain and the _ext calls with the same steps; maxb is the longest key
// in bytes that add must accept.
template <class N>
struct Ops;
template <>
struct Ops<struct patnode> {
	static int add(patricia_root *r, patnode *n) { return patricia_add(r, n); }
	static int del(patricia_root *r, patnode *n) { return patricia_delete(r, n); }
	static patnode *get(patricia_root *r, uint16_t l, const void *k) { return patricia_get(r, l, k); }
	static patnode *getnext(patricia_root *r, uint16_t l, const void *k, bool eq)
	{
		return patricia_getnext(r, l, k, eq);
	}
	static void init(patnode *n, uint16_t l) { patricia_node_init_length(n, l); }
	static constexpr unsigned maxb = 256;
};
template <>
struct Ops<struct patnode_ext> {
	static int add(patricia_root *r, patnode_ext *n) { return patricia_add_ext(r, n); }
	static int del(patricia_root *r, patnode_ext *n) { return patricia_delete_ext(r, n); }
	static patnode_ext *get(patricia_root *r, uint16_t l, const void *k)
	{
		return patricia_get_ext(r, l, k);
	}
	static patnode_ext *getnext(patricia_root *r, uint16_t l, const void *k, bool eq)
	{
		return patricia_getnext_ext(r, l, k, eq);
	}
	static void init(patnode_ext *n, uint16_t l) { patricia_node_init_length_ext(n, l); }
	static constexpr unsigned maxb = 1024;
};

// Also true for equal keys. The tree branches on a bit where two keys differ, so it cannot hold
// both {1} and {1, 0}: the shorter one ends before any difference.
bool prefix_related(const Key &a, const Key &b)
{
	size_t m = std::min(a.size(), b.size());
	return std::equal(a.begin(), a.begin() + m, b.begin());
}

// Every node is the target of exactly one upward link, bits grow along
// downward links, and walking the upward targets in order gives the keys
// in sorted order.
template <class N>
::testing::AssertionResult invariants(patricia_root *r, const std::map<Key, Obj<N> *> &ref)
{
	N *t = (N *)r->root;
	if (ref.empty())
		return t == nullptr ? ::testing::AssertionSuccess()
				    : ::testing::AssertionFailure() << "root of an empty tree";
	// Checked apart because the walk below would stop at bit 0 at once and never look at the
	// node's own links.
	if (ref.size() == 1) {
		if (t->bit != 0 || t->left != t || t->right != t)
			return ::testing::AssertionFailure() << "single node not self-linked";
		return ::testing::AssertionSuccess();
	}
	std::map<N *, int> up;
	std::vector<N *> order;
	int inner = 0;
	std::function<bool(N *, uint32_t)> walk = [&](N *n, uint32_t prev) {
		// A target whose bit is not above its parent's ends the descent. As bits must grow on the
		// way down, a wrongly linked cycle cannot recurse forever.
		if (n->bit <= prev) {
			up[n]++;
			order.push_back(n);
			return true;
		}
		inner++;
		return walk(n->left, n->bit) && walk(n->right, n->bit);
	};
	walk(t, 0);
	// N keys need N - 1 branches, which leaves one node that is only a leaf: 3 keys give 2 inner
	// positions and 3 upward links.
	if (inner != (int)ref.size() - 1)
		return ::testing::AssertionFailure() << "inner positions " << inner;
	if (up.size() != ref.size())
		return ::testing::AssertionFailure() << "leaves " << up.size();
	for (auto &[n, c] : up)
		if (c != 1)
			return ::testing::AssertionFailure() << "a node reached twice";
	// The counts checked above make order exactly as long as ref, so the iterator cannot run past
	// the end.
	auto it = ref.begin();
	for (N *n : order) {
		if (&it->second->node != n)
			return ::testing::AssertionFailure() << "in-order walk out of key order";
		++it;
	}
	return ::testing::AssertionSuccess();
}

template <class M>
std::vector<Key> keys(const M &ref)
{
	std::vector<Key> v;
	for (auto &[k, o] : ref)
		v.push_back(k);
	return v;
}

// Applies 1500 random steps to a tree and to an ordered map, which says what each call must
// return. Fixed trees keep the 3-byte length in the root, so nodes and get pass 0; otherwise each
// node carries its own. A failing seed replays exactly.
template <class N>
void random_tree(uint32_t seed, bool fixed)
{
	using O = Ops<N>;
	std::mt19937 rng(seed);
	patricia_root root;
	patricia_root_init(&root, 1, fixed ? 3 : 0, 0);
	// Owns each accepted node until the end, deleted ones included; ref and the tree hold bare
	// pointers into it.
	std::vector<std::unique_ptr<Obj<N>>> objs;
	std::map<Key, Obj<N> *> ref;
	auto rkey = [&]() {
		size_t n = fixed ? 3 : 1 + rng() % 4;
		// Lengths of 200 to 259 fall on both sides of the plain node's 256-byte limit and all
		// within the extended one's 1024.
		if (!fixed && rng() % 20 == 0)
			n = 200 + rng() % 60;   // long keys
		Key k(n);
		// About three bytes in four come from just four values, so keys often share long runs of
		// bits or clash; purely random bytes would mostly part early.
		for (auto &b : k)
			b = (uint8_t)(rng() % 4 == 0 ? rng() : "\x00\x01\x80\xff"[rng() % 4]);
		return k;
	};
	for (int step = 0; step < 1500; step++) {
		uint32_t op = rng() % 6;
		Key k = rkey();
		if (op <= 1) {
			auto o = std::make_unique<Obj<N>>();
			o->key = k;
			o->kp = o->key.data();
			O::init(&o->node, fixed ? 0 : (uint16_t)k.size());
			bool clash = false;
			for (auto &[rk, ro] : ref)
				clash |= prefix_related(rk, k);
			bool tooLong = k.size() > O::maxb;
			ASSERT_EQ(O::add(&root, &o->node), clash || tooLong ? 0 : 1) << "step " << step;
			// A refused object is freed at the end of this block, so add must not have linked it:
			// the invariant walk would run into freed memory.
			if (!clash && !tooLong) {
				ref[k] = o.get();
				objs.push_back(std::move(o));
			}
		} else if (op == 2 && !ref.empty()) {
			auto it = ref.begin();
			std::advance(it, rng() % ref.size());
			ASSERT_EQ(O::del(&root, &it->second->node), 1);
			EXPECT_EQ(O::del(&root, &it->second->node), 0) << "not in the tree any more";
			ref.erase(it);
		} else if (op == 3) {
			auto it = ref.find(k);
			N *want = it == ref.end() ? nullptr : &it->second->node;
			ASSERT_EQ(O::get(&root, fixed ? 0 : (uint16_t)k.size(), k.data()), want);
		} else {
			// Also reached by op 2 on an empty tree. With eq the key itself may be the answer,
			// without it only a later one. The vectors' order, unsigned bytes with a prefix first,
			// is the order the tree has to follow.
			bool eq = rng() % 2;
			// An empty key sorts before all others, so either value of eq must give the first
			// node, or null from an empty tree.
			if (rng() % 10 == 0)
				k.clear();
			auto it = eq ? ref.lower_bound(k) : ref.upper_bound(k);
			N *want = it == ref.end() ? nullptr : &it->second->node;
			if (fixed && !k.empty() && k.size() != 3)
				continue;
			if (k.size() > O::maxb)
				want = nullptr;   // a search key too long is refused
			ASSERT_EQ(O::getnext(&root, (uint16_t)k.size(), k.data(), eq), want)
				<< "seed " << seed << " step " << step << " eq " << eq << " key "
				<< ::testing::PrintToString(k) << " tree " << ::testing::PrintToString(keys(ref));
		}
		ASSERT_TRUE(invariants<N>(&root, ref)) << "seed " << seed << " step " << step;
		// The find calls return a plain patnode, so this block must be dropped at compile time for
		// patnode_ext; an ordinary if would not compile.
		if constexpr (std::is_same_v<N, struct patnode>) {
			if (step % 50 == 0) {
				std::vector<N *> fw, bw, want;
				for (N *n = patricia_find_next(&root, nullptr); n; n = patricia_find_next(&root, n))
					fw.push_back(n);
				// This walk starts at the last key, so inserting at the front leaves bw ascending,
				// comparable with want.
				for (N *n = patricia_find_prev(&root, nullptr); n; n = patricia_find_prev(&root, n))
					bw.insert(bw.begin(), n);
				for (auto &[rk, ro] : ref)
					want.push_back(&ro->node);
				ASSERT_EQ(fw, want);
				ASSERT_EQ(bw, want);
			}
		}
	}
}

TEST(Patricia, RandomTreesAgainstASortedSet)
{
	for (uint32_t seed = 1; seed <= 14; seed++) {
		// Odd seeds run fixed-length keys, even seeds variable ones.
		random_tree<struct patnode>(seed, seed % 2);
		// An ASSERT inside random_tree only leaves that function, so the loop has to stop by
		// itself.
		if (HasFatalFailure())
			return;
	}
}

TEST(Patricia, ExtendedRandomTreesAgainstASortedSet)
{
	for (uint32_t seed = 1; seed <= 6; seed++) {
		random_tree<struct patnode_ext>(seed, seed % 2);
		if (HasFatalFailure())
			return;
	}
}

struct Named {
	struct patnode node;
	// Serves as the key pointer, so it must stay right behind node. The text is not copied and has
	// to outlive the tree's use of it.
	const char *name;
};

struct NameTree {
	patricia_root root;
	std::vector<std::unique_ptr<Named>> v;
	NameTree() { patricia_root_init(&root, 1, 0, 0); }
	Named *add(const char *s)
	{
		auto n = std::make_unique<Named>();
		n->name = s;
		// The NUL counts as part of the key: "ab" and "abc" then differ in their third byte, 0
		// against 'c'. Without it one would be a prefix of the other and add would refuse it.
		patricia_node_init_length(&n->node, (uint16_t)(strlen(s) + 1));
		EXPECT_EQ(patricia_add(&root, &n->node), 1) << s;
		// Holding nodes by pointer keeps their addresses fixed while v grows, which the tree's
		// links and the returned pointer rely on.
		v.push_back(std::move(n));
		return v.back().get();
	}
	const char *match(const char *s, size_t len)
	{
		patnode *n = patricia_name_match(&root, (uint16_t)len, s);
		// Gives back the stored pointer itself, so a caller can compare addresses as well as text.
		return n ? PATNODE_TO_STRUCT(Named, node, n)->name : nullptr;
	}
};

TEST(Patricia, NameMatchFindsTheLongestPrefixName)
{
	NameTree t;
	t.add("ab");
	t.add("abc");
	EXPECT_STREQ(t.match("abcd", 4), "abc");
	EXPECT_STREQ(t.match("abd", 3), "ab");
	EXPECT_EQ(t.match("x", 1), nullptr);
	EXPECT_STREQ(t.match("abc", 4), "abc") << "a trailing NUL is ignored";
	EXPECT_EQ(t.match("a", 0), nullptr);
	// An argument longer than a key can be is cut to 256 bytes.
	std::string lng = "abc" + std::string(297, 'x');
	EXPECT_STREQ(t.match(lng.c_str(), (uint16_t)lng.size()), "abc");
}

TEST(Patricia, NameMatchAgainstTheLongestPrefixByBruteForce)
{
	std::mt19937 rng(3);
	auto word = [&](int max) {
		std::string s;
		for (int k = 1 + (int)(rng() % max); k > 0; k--)
			s += "ab/"[rng() % 3];
		return s;
	};
	for (int round = 0; round < 200; round++) {
		NameTree t;
		// A short string may keep its characters inside the object, so a growing vector could move
		// them away from n->name; push_back on a deque leaves elements in place.
		std::deque<std::string> names;   // stable addresses
		std::vector<const char *> in;
		for (int i = 0; i < 12; i++) {
			names.push_back(word(5));
			auto n = std::make_unique<Named>();
			n->name = names.back().c_str();
			patricia_node_init_length(&n->node, (uint16_t)(names.back().size() + 1));
			// A repeated word is refused and stays out of in, so each text occurs there once and
			// comparing pointers with match is exact.
			if (patricia_add(&t.root, &n->node)) {
				in.push_back(n->name);
				t.v.push_back(std::move(n));
			}
		}
		for (int q = 0; q < 30; q++) {
			std::string s = word(7);
			const char *want = nullptr;
			size_t best = 0;
			for (const char *n : in) {
				size_t l = strlen(n);
				if (l <= s.size() && s.compare(0, l, n) == 0 && l > best)
					best = l, want = n;
			}
			ASSERT_EQ(t.match(s.c_str(), s.size()), want) << s;
		}
	}
}

TEST(Patricia, SingleNodeAndLeafOnlyHandOver)
{
	NameTree t;
	Named *a = t.add("ge-0/0/0");
	EXPECT_EQ(a->node.left, &a->node);
	EXPECT_EQ(patricia_find_next(&t.root, nullptr), &a->node);
	EXPECT_EQ(patricia_find_next(&t.root, &a->node), nullptr);
	Named *b = t.add("ge-0/0/1");
	Named *c = t.add("xe-1/0/0");
	// Deleting the leaf-only node gives that role to another.
	Named *leaf_only = a->node.bit == 0 ? a : b->node.bit == 0 ? b : c;
	ASSERT_EQ(patricia_delete(&t.root, &leaf_only->node), 1);
	EXPECT_FALSE(patricia_node_in_tree(&leaf_only->node));
	// The deleted node is left out of the count; of the two that remain, one must now have bit 0.
	int zero = (a != leaf_only && a->node.bit == 0) + (b != leaf_only && b->node.bit == 0) +
		   (c != leaf_only && c->node.bit == 0);
	EXPECT_EQ(zero, 1);
	EXPECT_EQ(patricia_delete(&t.root, &leaf_only->node), 0);
	// Holds because "xe-1/0/0" sorts last and was not the node deleted.
	EXPECT_EQ(patricia_find_prev(&t.root, nullptr), &c->node);
}

TEST(Patricia, SubtreeMatchByBitPrefix)
{
	struct K {
		struct patnode node;
		// The empty braces zero the node, and a length of 0 stands for the root's 2 bytes.
		uint8_t key[2];
	} ff = {{}, {0xff, 0x00}}, c0 = {{}, {0xc0, 0x00}};
	patricia_root root;
	patricia_root_init(&root, 0, 2, 0);
	ASSERT_EQ(patricia_add(&root, &c0.node), 1);
	uint8_t e0[2] = {0xe0, 0};
	// The first 3 bits of 0xe0 are 111. 0xc0 starts 110 and does not match; 0xff, added next,
	// does.
	EXPECT_EQ(patricia_subtree_match(&root, 3, e0), nullptr);
	ASSERT_EQ(patricia_add(&root, &ff.node), 1);
	EXPECT_EQ(patricia_subtree_match(&root, 3, e0), &ff.node);
	EXPECT_EQ(patricia_subtree_match(&root, 0, e0), nullptr);
	// Only the low 11 bits of the prefix length count.
	EXPECT_EQ(patricia_subtree_match(&root, 2048 + 3, e0), &ff.node);
	EXPECT_EQ(patricia_subtree_next(&root, &c0.node, 2048 + 2), &ff.node);
	uint8_t c1[2] = {0xc1, 0};
	EXPECT_NE(patricia_subtree_match(&root, 2, c1), nullptr) << "both keys start 11";
	// 0xc1 and 0xc0 differ only in their eighth bit, so 8 bits is the shortest prefix that tells
	// them apart.
	EXPECT_EQ(patricia_subtree_match(&root, 8, c1), nullptr);
	EXPECT_EQ(patricia_subtree_next(&root, &c0.node, 2), &ff.node) << "both start 11";
	EXPECT_EQ(patricia_subtree_next(&root, &c0.node, 3), nullptr);
	EXPECT_EQ(patricia_get(&root, 0, ff.key), &ff.node) << "length 0: the root's";
}

TEST(Patricia, SubtreeMatchAgainstBruteForce)
{
	struct K {
		struct patnode node;
		uint8_t key[2];
	};
	// Bit 0 is the top bit of the first byte: i = 10 looks at byte 1 shifted right by 5.
	auto shares = [](const uint8_t *a, const uint8_t *b, int bits) {
		for (int i = 0; i < bits; i++)
			if (((a[i / 8] ^ b[i / 8]) >> (7 - i % 8)) & 1)
				return false;
		return true;
	};
	std::mt19937 rng(5);
	for (int round = 0; round < 100; round++) {
		patricia_root root;
		patricia_root_init(&root, 0, 2, 0);
		std::vector<std::unique_ptr<K>> v;
		for (int i = 0; i < 10; i++) {
			// make_unique zeroes the node, so its length is 0 and the root's applies without an
			// init call.
			auto k = std::make_unique<K>();
			// The second byte's top six bits stay 0, so a key equal in its first byte matches for
			// up to 14 bits and long prefixes get hits too.
			k->key[0] = (uint8_t)rng(), k->key[1] = (uint8_t)(rng() % 4);
			if (patricia_add(&root, &k->node))
				v.push_back(std::move(k));
		}
		for (int q = 0; q < 40; q++) {
			uint8_t key[2] = {(uint8_t)rng(), (uint8_t)(rng() % 4)};
			// Starts at 1, since for 0 bits shares would accept any key while the tree returns
			// null.
			int bits = 1 + (int)(rng() % 16);
			bool any = false;
			for (auto &k : v)
				any |= shares(k->key, key, bits);
			// Several keys can share the prefix, so the test asks only that the one returned does.
			patnode *n = patricia_subtree_match(&root, (uint16_t)bits, key);
			ASSERT_EQ(n != nullptr, any) << bits;
			if (n != nullptr) {
				ASSERT_TRUE(shares(PATNODE_TO_STRUCT(K, node, n)->key, key, bits));
			}
		}
	}
}

// The root's key offset: inline keys begin that many bytes after the
// node's fields, pointer keys that many bytes after the address held.
TEST(Patricia, KeyOffsetsInlineAndThroughAPointer)
{
	struct Inline {
		struct patnode node;
		uint8_t pad[4];
		uint8_t key[4];
	};
	struct Pointed {
		struct patnode node;
		const uint8_t *kp;
	};
	static const uint8_t keys[][4] = {{9, 0, 0, 1}, {1, 2, 3, 4}, {1, 2, 3, 5}, {200, 0, 0, 0}};
	patricia_root in{}, pt{};
	patricia_root_init(&in, 0, 4, 4);
	patricia_root_init(&pt, 1, 3, 2);
	Inline io[4];
	Pointed po[4];
	uint8_t bufs[4][5];
	for (int i = 0; i < 4; i++) {
		memset(io[i].pad, 0xee, sizeof io[i].pad);   // never part of the key
		memcpy(io[i].key, keys[i], 4);
		patricia_node_init_length(&io[i].node, 0);
		ASSERT_EQ(patricia_add(&in, &io[i].node), 1) << i;
		bufs[i][0] = bufs[i][1] = 0xee;
		// Without their first byte the keys are 0.0.1, 2.3.4, 2.3.5 and 0.0.0, still distinct, so
		// add takes all four.
		memcpy(bufs[i] + 2, keys[i] + 1, 3);   // three bytes from offset 2
		po[i].kp = bufs[i];
		patricia_node_init_length(&po[i].node, 0);
		ASSERT_EQ(patricia_add(&pt, &po[i].node), 1) << i;
	}
	for (int i = 0; i < 4; i++) {
		EXPECT_EQ(patricia_get(&in, 0, keys[i]), &io[i].node) << i;
		// Search keys are passed bare: the root's offset applies to stored keys only.
		EXPECT_EQ(patricia_get(&pt, 0, keys[i] + 1), &po[i].node) << i;
	}
	// In key order: 1.2.3.4, 1.2.3.5, 9.0.0.1, 200.0.0.0.
	static const int order[] = {1, 2, 0, 3};
	struct patnode *n = nullptr;
	for (int i : order) {
		n = patricia_find_next(&in, n);
		EXPECT_EQ(n, &io[i].node);
	}
	EXPECT_EQ(patricia_find_next(&in, n), nullptr);
	static const uint8_t between[4] = {5, 0, 0, 0};
	EXPECT_EQ(patricia_getnext(&in, 4, between, 0), &io[0].node);
}

TEST(Patricia, RootsAndKeysTooLong)
{
	fake::reset();
	// A null root asks for an allocated one, which patricia_root_delete frees below. The flag 5 is
	// stored as 1.
	patricia_root *r = patricia_root_init(nullptr, 5, 0, 0);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->key_is_ptr, 1);
	static uint8_t big[300];
	Obj<struct patnode> o{};
	o.kp = big;
	patricia_node_init_length(&o.node, 257);
	EXPECT_EQ(patricia_add(r, &o.node), 0) << "a key over 256 bytes";
	// The refused node was never linked, so it can be set up again with another length.
	patricia_node_init_length(&o.node, 256);
	EXPECT_FALSE(patricia_node_in_tree(&o.node)) << "a node just set up is in no tree";
	EXPECT_EQ(o.node.length, 0xffff) << "256 bytes encode as 0xffff";
	EXPECT_EQ(patricia_add(r, &o.node), 1);
	EXPECT_TRUE(patricia_node_in_tree(&o.node));
	EXPECT_EQ(patricia_get(r, 256, big), &o.node);
	patricia_root_delete(r);
	patricia_root_delete(nullptr);
	// With allocation made to fail, init must return null. The budget goes back to -1 so that
	// later tests can allocate.
	fake::malloc_budget = 0;
	EXPECT_EQ(patricia_root_init(nullptr, 0, 4, 0), nullptr);
	fake::malloc_budget = -1;
}

} // namespace
