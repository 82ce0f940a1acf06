// The threaded AVL tree: after every insertion and deletion the tree is
// checked independently of the library (order, heights, signs, threads,
// iteration) against a std::set of the keys it should hold.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "fakes.h"
#include "sys/hbtree.h"

namespace {

struct rec {
	struct hbt_node node;  // first, as the tree requires
	int key;
};

int cmp(const void *a, const struct hbt_node *n)
{
	int ka = ((const rec *)a)->key, kn = ((const rec *)n)->key;
	return ka < kn ? -1 : ka > kn;
}

int key(const struct hbt_node *n) { return ((const rec *)n)->key; }

struct Tree {
	struct hbt_node *root = nullptr;
	std::map<int, rec *> recs;  // every record, in or out of the tree

	~Tree()
	{
		for (auto &kv : recs)
			delete kv.second;
	}
	rec *get(int k)
	{
		rec *&r = recs[k];
		if (r == nullptr) {
			r = new rec();
			r->key = k;
		}
		return r;
	}
	std::set<int> in;  // keys whose records are in the tree

	// A key already in the tree is offered as a fresh duplicate record.
	int insert(int k)
	{
		if (in.count(k)) {
			rec dup{};
			dup.key = k;
			return hbt_insert(&root, &dup.node, cmp);
		}
		rec *r = get(k);
		r->node.hbt_left = r->node.hbt_right = 0;
		int done = hbt_insert(&root, &r->node, cmp);
		if (done)
			in.insert(k);
		return done;
	}
	void remove(int k)
	{
		hbt_delete(&root, &get(k)->node, cmp);
		in.erase(k);
	}
	struct hbt_node *find(int k)
	{
		rec probe{};
		probe.key = k;
		return hbt_lookup(root, &probe, cmp);
	}
};

// Walks the tree by its child links only, collecting keys in order and
// checking heights and signs; returns the height.
int walk(const struct hbt_node *n, std::vector<const struct hbt_node *> &out,
	 std::string &err)
{
	if (n == nullptr)
		return 0;
	if ((n->hbt_left & 3) == 2)
		err += "sign 2 at " + std::to_string(key(n)) + "\n";
	int hl = walk(hbt_left_child(n), out, err);
	out.push_back(n);
	int hr = walk(hbt_right_child(n), out, err);
	int want = hl == hr ? HBT_EQUAL : hr == hl + 1 ? HBT_PLUS
				   : hl == hr + 1 ? HBT_MINUS : -1;
	if (want < 0)
		err += "unbalanced at " + std::to_string(key(n)) + "\n";
	else if (hbt_sign(n) != want)
		err += "wrong sign at " + std::to_string(key(n)) + "\n";
	return std::max(hl, hr) + 1;
}

::testing::AssertionResult tree_ok(const Tree &t, const std::set<int> &keys)
{
	// Reused between calls: the checks run after every step.
	static std::vector<const struct hbt_node *> order;
	static std::string err;
	order.clear();
	err.clear();
	walk(t.root, order, err);
	if (!err.empty())
		return ::testing::AssertionFailure() << err;
	if (order.size() != keys.size())
		return ::testing::AssertionFailure() << "node count differs";
	auto kit = keys.begin();
	for (auto *n : order)
		if (key(n) != *kit++)
			return ::testing::AssertionFailure() << "keys differ from the model";
	// Every empty right link threads to the in-order successor; the last
	// node's is 0.
	for (size_t i = 0; i < order.size(); i++) {
		const struct hbt_node *n = order[i];
		if (hbt_right_child(n) != nullptr)
			continue;
		uintptr_t want = i + 1 < order.size() ? ((uintptr_t)order[i + 1] | 1) : 0;
		if (n->hbt_right != want)
			return ::testing::AssertionFailure()
			       << "bad thread at " << key(n);
	}
	// Iteration from nothing visits the same sequence, then ends.
	size_t i = 0;
	for (struct hbt_node *n = hbt_iterate_next(t.root, nullptr); n != nullptr;
	     n = hbt_iterate_next(t.root, n), i++) {
		if (i >= order.size() || n != order[i])
			return ::testing::AssertionFailure() << "iteration step " << i;
	}
	if (i != order.size())
		return ::testing::AssertionFailure() << "iteration ended early";
	if (hbt_max_element(t.root) != (order.empty() ? nullptr : order.back()))
		return ::testing::AssertionFailure() << "max element";
	if (t.root != nullptr)
		hbt_validate(t.root);  // panics on a bad sign
	return ::testing::AssertionSuccess();
}

TEST(Hbtree, AscendingSevenIsPerfect)
{
	Tree t;
	std::set<int> keys;
	for (int k = 1; k <= 7; k++) {
		EXPECT_EQ(t.insert(k), 1);
		keys.insert(k);
		ASSERT_TRUE(tree_ok(t, keys));
	}
	EXPECT_EQ(hbt_validate(t.root), 3);
	for (int k = 1; k <= 7; k++)
		EXPECT_EQ(hbt_sign(t.find(k)), HBT_EQUAL) << k;
	EXPECT_EQ(key(t.root), 4);
}

TEST(Hbtree, DuplicatesAreRefused)
{
	Tree t;
	for (int k : {10, 5, 15})
		t.insert(k);
	struct hbt_node *root = t.root;
	rec dup{};
	dup.key = 10;
	EXPECT_EQ(hbt_insert(&t.root, &dup.node, cmp), 0);
	EXPECT_EQ(t.root, root);
	rec dup5{};
	dup5.key = 5;
	EXPECT_EQ(hbt_insert(&t.root, &dup5.node, cmp), 0);
	EXPECT_EQ(t.find(5), &t.get(5)->node);
	EXPECT_TRUE(tree_ok(t, {5, 10, 15}));
}

// A duplicate found after the descent restructured the tree leaves it a
// valid tree with the same keys.
TEST(Hbtree, DuplicateAfterRestructuringLeavesAValidTree)
{
	std::mt19937 rng(5);
	for (int round = 0; round < 300; round++) {
		Tree t;
		std::set<int> keys;
		for (int i = 0; i < 40; i++) {
			int k = rng() % 60;
			if (keys.insert(k).second)
				t.insert(k);
		}
		for (int k : std::vector<int>(keys.begin(), keys.end())) {
			rec dup{};
			dup.key = k;
			ASSERT_EQ(hbt_insert(&t.root, &dup.node, cmp), 0);
			ASSERT_TRUE(tree_ok(t, keys));
			ASSERT_EQ(t.find(k), &t.get(k)->node);
		}
	}
}

TEST(Hbtree, SearchesFindEqualAndNext)
{
	Tree t;
	for (int k = 10; k <= 100; k += 10)
		t.insert(k);
	struct {
		int probe;
		int lookup, next, next_or_equal;  // -1: none
	} cases[] = {
	    {5, -1, 10, 10},    {10, 10, 20, 10},   {15, -1, 20, 20},
	    {50, 50, 60, 50},   {55, -1, 60, 60},   {90, 90, 100, 90},
	    {100, 100, -1, 100}, {101, -1, -1, -1},
	};
	auto k_or = [](struct hbt_node *n) { return n ? key(n) : -1; };
	for (auto c : cases) {
		rec probe{};
		probe.key = c.probe;
		EXPECT_EQ(k_or(hbt_lookup(t.root, &probe, cmp)), c.lookup) << c.probe;
		EXPECT_EQ(k_or(hbt_getnext(t.root, &probe, cmp)), c.next) << c.probe;
		EXPECT_EQ(k_or(hbt_getnext_or_equal(t.root, &probe, cmp)),
			  c.next_or_equal) << c.probe;
	}
	rec probe{};
	EXPECT_EQ(hbt_lookup(nullptr, &probe, cmp), nullptr);
	EXPECT_EQ(hbt_getnext(nullptr, &probe, cmp), nullptr);
	EXPECT_EQ(hbt_iterate_next(nullptr, nullptr), nullptr);
	EXPECT_EQ(hbt_max_element(nullptr), nullptr);
}

TEST(Hbtree, DeletingTheRootOfTwo)
{
	for (int other : {5, 15}) {
		Tree t;
		t.insert(10);
		t.insert(other);
		t.remove(10);
		ASSERT_EQ(t.root, &t.get(other)->node);
		EXPECT_EQ(t.root->hbt_left, 0u);  // no child, sign equal
		EXPECT_EQ(t.root->hbt_right, 0u);
		EXPECT_EQ(t.get(10)->node.hbt_left, 0u);
		EXPECT_EQ(t.get(10)->node.hbt_right, 0u);
		t.remove(other);
		EXPECT_EQ(t.root, nullptr);
	}
}

TEST(Hbtree, DeletingInnerNodesKeepsThreads)
{
	Tree t;
	std::set<int> keys;
	for (int k = 1; k <= 31; k++) {
		t.insert(k);
		keys.insert(k);
	}
	// Nodes with two children, the root among them.
	for (int k : {16, 8, 24, 4, 12, 20, 28}) {
		t.remove(k);
		keys.erase(k);
		ASSERT_TRUE(tree_ok(t, keys)) << "after deleting " << k;
	}
}

// Every insertion order of six keys, then deletion in two orders, with the
// whole tree checked after each step: all rotation cases at small sizes.
TEST(Hbtree, AllInsertionOrdersOfSix)
{
	std::vector<int> perm{1, 2, 3, 4, 5, 6};
	do {
		for (int variant = 0; variant < 2; variant++) {
			Tree t;
			std::set<int> keys;
			for (int k : perm) {
				ASSERT_EQ(t.insert(k), 1);
				keys.insert(k);
				ASSERT_TRUE(tree_ok(t, keys));
			}
			std::vector<int> del = perm;
			if (variant)
				std::reverse(del.begin(), del.end());
			else
				std::rotate(del.begin(), del.begin() + 2, del.end());
			for (int k : del) {
				t.remove(k);
				keys.erase(k);
				ASSERT_TRUE(tree_ok(t, keys));
			}
			ASSERT_EQ(t.root, nullptr);
		}
	} while (std::next_permutation(perm.begin(), perm.end()));
}

TEST(HbtreeProperty, RandomOperationsKeepEveryInvariant)
{
	struct {
		unsigned seed;
		int range, steps;
	} cases[] = {{1, 64, 6000}, {2, 600, 12000}, {3, 5000, 8000}};
	for (auto c : cases) {
		SCOPED_TRACE(c.seed);
		std::mt19937 rng(c.seed);
		Tree t;
		std::set<int> keys;
		for (int step = 0; step < c.steps; step++) {
			// Grow for the first half, then shrink.
			bool grow = step < c.steps / 2 ? rng() % 10 < 7 : rng() % 10 < 3;
			int k = rng() % c.range;
			if (grow) {
				bool fresh = keys.insert(k).second;
				ASSERT_EQ(t.insert(k), fresh ? 1 : 0) << step;
			} else if (!keys.empty()) {
				auto it = keys.lower_bound(k);
				if (it == keys.end())
					it = keys.begin();
				int victim = *it;
				t.remove(victim);
				keys.erase(it);
				EXPECT_EQ(t.find(victim), nullptr);
			}
			ASSERT_TRUE(tree_ok(t, keys)) << "step " << step;
		}
	}
}

TEST(Hbtree, DeletingWhatIsNotThereFindsNoPath)
{
	Tree t;
	for (int k : {10, 5, 15})
		t.insert(k);
	rec stranger{};
	stranger.key = 7;
	try {
		hbt_delete(&t.root, &stranger.node, cmp);
		FAIL() << "no panic";
	} catch (const fake::Panic &p) {
		EXPECT_EQ(std::string(p.what()).rfind("Assertion desc (file ", 0), 0u)
		    << p.what();
	}
	// A different record with a key already in the tree.
	rec twin{};
	twin.key = 15;
	try {
		hbt_delete(&t.root, &twin.node, cmp);
		FAIL() << "no panic";
	} catch (const fake::Panic &p) {
		EXPECT_EQ(std::string(p.what()).rfind("Assertion res (file ", 0), 0u)
		    << p.what();
	}
	struct hbt_node *empty = nullptr;
	EXPECT_THROW(hbt_delete(&empty, &stranger.node, cmp), fake::Panic);
	fake::reset();
}

TEST(Hbtree, ValidateNamesTheBrokenSign)
{
	Tree t;
	for (int k : {10, 5, 15, 20})
		t.insert(k);
	struct {
		int node, sign;
		const char *expr;
	} cases[] = {{15, HBT_EQUAL, "hbt_sign(node) == HBT_PLUS"},
		     {20, HBT_MINUS, "hbt_sign(node) == HBT_EQUAL"},
		     {10, HBT_MINUS, "hbt_sign(node) == HBT_PLUS"}};
	for (auto c : cases) {
		struct hbt_node *n = &t.get(c.node)->node;
		uintptr_t saved = n->hbt_left;
		n->hbt_left = (saved & ~(uintptr_t)3) | c.sign;
		try {
			hbt_validate(t.root);
			ADD_FAILURE() << "no panic for " << c.node;
		} catch (const fake::Panic &p) {
			EXPECT_NE(std::string(p.what()).find(c.expr), std::string::npos)
			    << p.what();
		}
		n->hbt_left = saved;
	}
	EXPECT_EQ(hbt_validate(t.root), 3);
	fake::reset();
}

} // namespace
