// Radix tree against a brute-force list of (prefix, instance) answering
// every query by scanning, with the structure invariants checked after each
// change and allocation failures injected; then the shapes of small trees.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "fakes.h"
#include "net/lookup/radix.h"

namespace {

// Keys are 16 bits wide and prefix lengths run from 0 to KBITS inclusive, which keeps the space
// small enough that random prefixes meet and nest often.
constexpr unsigned KBITS = 16;

// A caller's record: the key inline two bytes in, or through a pointer one
// byte into the record's own buffer.
struct Rec {
	// Must stay the first member: the shape checks cast a radix_node pointer straight back to Rec.
	radix_node n;
	union {
		uint8_t inl[8];
		const uint8_t *ptr;
	} st;
	uint8_t ext[8];
	uint32_t key; // the masked prefix bits, top aligned in 16 bits
};

// Keeps the top len bits of a 16-bit key, so mask(0x1234, 12) is 0x1230. A length above KBITS
// would wrap the shift count.
uint32_t mask(uint32_t k, unsigned len) { return len ? (k & (0xffffu << (KBITS - len))) & 0xffff : 0; }

void put_key(uint8_t *p, uint32_t k)
{
	// High byte first, so that bit 0 of the tree is the top bit of the key. The two trailing bytes
	// are cleared because radix_lookup is given no length.
	p[0] = k >> 8;
	p[1] = k & 0xff;
	p[2] = p[3] = 0;
}

// Prefix order: by bits, a prefix before its extensions; then instance.
int cmp_prefix(unsigned la, uint32_t ka, unsigned lb, uint32_t kb)
{
	// Only the bits both prefixes have can decide first; length breaks the tie. 0x1200/8 and
	// 0x1280/16 agree on 8 bits, so the /8 sorts first, while 0x1280/16 sorts before 0x1300/8 on
	// the bits alone.
	unsigned m = std::min(la, lb);
	uint32_t a = mask(ka, m), b = mask(kb, m);
	if (a != b)
		return a < b ? -1 : 1;
	return la < lb ? -1 : la > lb ? 1 : 0;
}

bool covers(unsigned la, uint32_t ka, unsigned lb, uint32_t kb)
{
	// Only kb is masked here, so ka must already be masked to la. A prefix covers itself.
	return la <= lb && mask(kb, la) == ka;
}

struct Fixture {
	radix_root root{};
	bool ptr;
	// Owns each record made, including those refused by the tree or deleted from it later. Growing
	// the vector moves just the smart pointers, so the addresses the tree links to stay put.
	std::vector<std::unique_ptr<Rec>> recs;
	std::vector<Rec *> stored; // kept sorted

	// The key offset given to the root has to match where make() writes the key: 1 into ext for
	// pointer keys, 2 into inl for inline ones.
	explicit Fixture(bool p) : ptr(p) { radix_init_root(&root, p, p ? 1 : 2); }

	// Builds a record but puts it in neither the tree nor the model; a caller that uses the model
	// adds it to stored once radix_add has accepted it.
	Rec *make(unsigned len, uint32_t k, uint16_t inst)
	{
		auto r = std::make_unique<Rec>();
		radix_node_init(&r->n, len, inst);
		r->key = mask(k, len);
		if (ptr) {
			r->st.ptr = r->ext;
			put_key(r->ext + 1, r->key);
		} else {
			put_key(r->st.inl + 2, r->key);
		}
		recs.push_back(std::move(r));
		return recs.back().get();
	}

	// A total order over what is stored, since the tree refuses a second entry with the same
	// prefix and instance; an unstable sort is therefore enough.
	static bool less(const Rec *a, const Rec *b)
	{
		int c = cmp_prefix(a->n.rn_len, a->key, b->n.rn_len, b->key);
		return c ? c < 0 : a->n.rn_instance < b->n.rn_instance;
	}
	void sort() { std::sort(stored.begin(), stored.end(), less); }

	bool same(const Rec *a, unsigned len, uint32_t k) const
	{
		return a->n.rn_len == len && a->key == mask(k, len);
	}
	// Head (lowest instance) of a stored prefix.
	Rec *head(unsigned len, uint32_t k) const
	{
		// stored is sorted by instance within a prefix, so the first hit is the lowest instance.
		for (Rec *r : stored)
			if (same(r, len, k))
				return r;
		return nullptr;
	}
	Rec *inst(unsigned len, uint32_t k, uint16_t i) const
	{
		for (Rec *r : stored)
			if (same(r, len, k) && r->n.rn_instance == i)
				return r;
		return nullptr;
	}
	// Longest stored prefix of at most len bits covering (len, k), with
	// instance i when i >= 0; strictly shorter when strict.
	Rec *cover(unsigned len, uint32_t k, int i, bool strict) const
	{
		// The signed counter matters: a strict search from length 0 starts at -1 and finds
		// nothing. With an instance given, a longer prefix that lacks it is passed over in favour
		// of a shorter one that has it.
		for (int l = strict ? (int)len - 1 : (int)len; l >= 0; l--) {
			Rec *r = i < 0 ? head(l, k) : inst(l, k, i);
			if (r)
				return r;
		}
		return nullptr;
	}
	// First prefix head after (len, k) passing a filter.
	template <class F>
	Rec *first_after(unsigned len, uint32_t k, F ok) const
	{
		// All instances of (len, k) compare equal to it and are skipped together, so the result is
		// always a different prefix. The starting prefix need not be stored.
		for (Rec *r : stored)
			if (cmp_prefix(r->n.rn_len, r->key, len, k) > 0 && ok(r))
				return head(r->n.rn_len, r->key);
		return nullptr;
	}
};

radix_node *N(Rec *r) { return r ? &r->n : nullptr; }

// Everything below inner node x, checking its shape on the way.
void check_node(Fixture &f, radix_inode *x, radix_inode *parent, std::vector<radix_node *> &out,
                unsigned &inodes, unsigned &anodes)
{
	SCOPED_TRACE(testing::Message() << "node bit " << x->ri_bit);
	inodes++;
	ASSERT_EQ(x->ri_parent, parent);
	if (parent) {
		ASSERT_GT(x->ri_bit, parent->ri_bit);
	}
	uint16_t fl = x->ri_flags;
	ASSERT_EQ(fl & ~0x1f, 0);
	bool att = fl & RADIX_ATTACHED;
	// The bits are 0x01 attached, 0x02 left leaf, 0x04 left self, 0x08 right leaf and 0x10 right
	// self. One side cannot be a leaf and point back at the attached entry at once.
	ASSERT_FALSE((fl & 0x06) == 0x06 || (fl & 0x18) == 0x18);
	ASSERT_FALSE((fl & 0x14) == 0x14) << "both sides empty";
	if (!att) {
		ASSERT_EQ(fl & 0x14, 0) << "empty side without attached entry";
	}
	size_t start = out.size();
	// Checks one instance chain and appends it to out: a common holder and prefix, and strictly
	// rising instances, which also rules out duplicates.
	auto chain = [&](radix_node *h) {
		ASSERT_NE(h, nullptr);
		for (radix_node *e = h; e; e = e->rn_next) {
			ASSERT_EQ(e->rn_holder, x);
			ASSERT_EQ(e->rn_len, h->rn_len);
			ASSERT_EQ(((Rec *)e)->key, ((Rec *)h)->key);
			if (e->rn_next) {
				ASSERT_LT(e->rn_instance, e->rn_next->rn_instance);
			}
			out.push_back(e);
		}
	};
	if (att) {
		anodes++;
		// The attached prefix ends just before the bit the node tests: a /8 sits at a node of bit
		// 8, the first bit it leaves open.
		ASSERT_EQ(x->ri_attached->rn_len, x->ri_bit);
		// The attached chain goes out before either side, and left before right. That is the order
		// of cmp_prefix, which lets check() compare the walk with the model position by position.
		chain(x->ri_attached);
	}
	for (int s = 0; s < 2; s++) {
		void *v = s ? x->ri_right : x->ri_left;
		uint16_t leaf = s ? RADIX_RIGHT_LEAF : RADIX_LEFT_LEAF;
		uint16_t self = s ? RADIX_RIGHT_SELF : RADIX_LEFT_SELF;
		// An empty side holds the attached entry again, so there is nothing new below it to
		// collect.
		if (fl & self) {
			ASSERT_EQ(v, x->ri_attached);
			continue;
		}
		size_t from = out.size();
		if (fl & leaf)
			chain((radix_node *)v);
		else
			check_node(f, (radix_inode *)v, x, out, inodes, anodes);
		for (size_t i = from; i < out.size(); i++) {
			Rec *r = (Rec *)out[i];
			// Tested before the shift below, which stays in range for 16-bit keys only while the
			// node's bit is less than the key length. At bit 5 the shift is 10, and 0x0400 lands
			// on side 1.
			ASSERT_GT(r->n.rn_len, x->ri_bit);
			ASSERT_EQ((r->key >> (KBITS - 1 - x->ri_bit)) & 1, (unsigned)s);
		}
	}
	// everything below agrees on the bits before this node's
	for (size_t i = start; i < out.size(); i++)
		ASSERT_EQ(mask(((Rec *)out[i])->key, x->ri_bit), mask(((Rec *)out[start])->key, x->ri_bit));
}

void check(Fixture &f)
{
	radix_root *r = &f.root;
	std::vector<radix_node *> got;
	unsigned inodes = 0, anodes = 0;
	// The root has three forms: empty, a single prefix whose chain hangs directly from rr_top
	// without a holder, or a tree of inner nodes. rr_inodes tells the last two apart and so
	// decides how rr_top may be cast.
	if (!r->rr_top) {
		ASSERT_EQ(r->rr_inodes, 0u);
	} else if (r->rr_inodes == 0) {
		for (radix_node *e = (radix_node *)r->rr_top; e; e = e->rn_next) {
			ASSERT_EQ(e->rn_holder, nullptr);
			got.push_back(e);
		}
	} else {
		check_node(f, (radix_inode *)r->rr_top, nullptr, got, inodes, anodes);
		// A fatal assertion returns only from the function it stands in, so a failure in
		// check_node has to be looked for here before its results are used.
		if (testing::Test::HasFatalFailure())
			return;
		ASSERT_EQ(inodes, r->rr_inodes);
	}
	ASSERT_LE(anodes, r->rr_anodes); // a node may have lost its flag only
	// Equal sizes are established first because the loop below indexes both lists with one
	// counter.
	ASSERT_EQ(got.size(), f.stored.size());
	ASSERT_EQ(r->rr_entries, f.stored.size());
	for (size_t i = 0; i < got.size(); i++)
		ASSERT_EQ(got[i], N(f.stored[i])) << "walk position " << i;
	// both instance walks give the model's order
	radix_node *e = radix_find_next_instance(r, nullptr);
	// A null entry starts the walk, and stepping from the last entry must give null again.
	for (Rec *m : f.stored) {
		ASSERT_EQ(e, N(m));
		e = radix_find_next_instance(r, e);
	}
	ASSERT_EQ(e, nullptr);
	e = radix_find_prev_instance(r, nullptr);
	for (auto it = f.stored.rbegin(); it != f.stored.rend(); ++it) {
		ASSERT_EQ(e, N(*it));
		e = radix_find_prev_instance(r, e);
	}
	ASSERT_EQ(e, nullptr);
}

// Queries on a search prefix against the model.
void query(Fixture &f, unsigned len, uint32_t k, uint16_t i)
{
	radix_root *r = &f.root;
	uint8_t key[4];
	// The key goes in unmasked, so the bits beyond len are often set and the tree has to ignore
	// them.
	put_key(key, k);
	uint32_t mk = mask(k, len);
	SCOPED_TRACE(testing::Message() << "query /" << len << " " << std::hex << mk << " inst " << i);
	EXPECT_EQ(radix_get(r, len, key), N(f.head(len, k)));
	EXPECT_EQ(radix_get_instance(r, len, key, i), N(f.inst(len, k, i)));
	// A lookup is a match at full key length with no regard to the instance.
	EXPECT_EQ(radix_lookup(r, key), N(f.cover(KBITS, k, -1, false)));
	EXPECT_EQ(radix_match(r, len, key), N(f.cover(len, k, -1, false)));
	EXPECT_EQ(radix_match_instance(r, len, key, i), N(f.cover(len, k, i, false)));
	EXPECT_EQ(radix_getnext(r, len, key), N(f.first_after(len, mk, [](Rec *) { return true; })));
	// The successor in (prefix, instance) order of a position that may not be stored. With
	// instances 2 and 5 of a prefix present, asking after 2 gives 5, and asking after 5 moves on
	// to the next prefix.
	Rec *gi = nullptr;
	for (Rec *m : f.stored) {
		int c = cmp_prefix(m->n.rn_len, m->key, len, mk);
		if (c > 0 || (c == 0 && m->n.rn_instance > i)) {
			gi = m;
			break;
		}
	}
	EXPECT_EQ(radix_getnext_instance(r, len, key, i), N(gi));
	// Only strictly longer prefixes count, so a stored entry equal to the query is not its own
	// subtree match.
	Rec *sm = nullptr;
	for (Rec *m : f.stored)
		if (m->n.rn_len > len && mask(m->key, len) == mk) {
			sm = m;
			break;
		}
	EXPECT_EQ(radix_subtree_match(r, len, key), N(sm));
}

// Walk and parent queries from a stored entry against the model.
void from_entry(Fixture &f, Rec *e, unsigned sublen, uint16_t i)
{
	radix_root *r = &f.root;
	unsigned l = e->n.rn_len;
	uint32_t k = e->key;
	SCOPED_TRACE(testing::Message() << "entry /" << l << " " << std::hex << k << " inst "
	                                << e->n.rn_instance << " sub " << std::dec << sublen);
	Rec *h = f.head(l, k);
	auto any = [](Rec *) { return true; };
	EXPECT_EQ(radix_find_next(r, &e->n), N(f.first_after(l, k, any)));
	// Scanning upwards leaves the last smaller prefix in prev; further instances of it are passed
	// over so that it stays on the head.
	Rec *prev = nullptr;
	for (Rec *m : f.stored)
		if (cmp_prefix(m->n.rn_len, m->key, l, k) < 0 && (!prev || !f.same(prev, m->n.rn_len, m->key)))
			prev = m;
	EXPECT_EQ(radix_find_prev(r, &e->n), N(prev ? f.head(prev->n.rn_len, prev->key) : nullptr));
	// An entry that is not the head has the head of its own chain as parent; a head has the
	// nearest shorter covering prefix.
	EXPECT_EQ(radix_find_parent(r, &e->n), N(h != e ? h : f.cover(l, k, -1, true)));
	// Another instance of the same prefix is preferred; asking for the entry's own instance goes
	// straight to shorter prefixes.
	Rec *pi = i != e->n.rn_instance ? f.inst(l, k, i) : nullptr;
	if (!pi)
		pi = f.cover(l, k, i, true);
	EXPECT_EQ(radix_find_parent_instance(r, &e->n, i), N(pi));
	EXPECT_EQ(radix_subtree_first(r, &e->n),
	          N(f.first_after(l, k, [&](Rec *m) { return covers(l, k, m->n.rn_len, m->key); })));
	// The bounded walks give null as soon as the next candidate leaves the first sublen bits of
	// the entry's key; they do not search on for a later one inside.
	auto in_sub = [&](Rec *m) { return m->n.rn_len >= sublen && mask(m->key, sublen) == mask(k, sublen); };
	Rec *nx = f.first_after(l, k, any);
	EXPECT_EQ(radix_subtree_next(r, &e->n, sublen), N(nx && in_sub(nx) ? nx : nullptr));
	// Skips all that the entry covers. With 0x1200/8, 0x1280/16 and 0x1300/8 stored, pruning at
	// the first reaches 0x1300/8 for a sublen of 7, as both share 7 bits, and null for 8.
	Rec *pr = f.first_after(l, k, [&](Rec *m) { return !covers(l, k, m->n.rn_len, m->key); });
	EXPECT_EQ(radix_subtree_prune(r, &e->n, sublen), N(pr && in_sub(pr) ? pr : nullptr));
}

// Keys from a few bases so prefixes nest and collide often.
uint32_t rand_key(std::mt19937 &g)
{
	static const uint32_t base[] = {0x0000, 0xffff, 0x8000, 0x5a5a, 0xa5c3, 0x1234};
	// Half the keys get one bit flipped, so they part from their base at a random depth.
	uint32_t k = base[g() % 6];
	if (g() % 2)
		k ^= 1u << (g() % KBITS);
	return k;
}

void random_run(bool ptr, unsigned seed, int steps)
{
	fake::reset();
	Fixture f(ptr);
	std::mt19937 g(seed);
	for (int step = 0; step < steps; step++) {
		SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step);
		// Out of ten, five values add, three delete, and the last two stock the spares half of the
		// time. An empty tree forces an add.
		unsigned op = g() % 10;
		if (op < 5 || f.stored.empty()) {
			unsigned len = g() % (KBITS + 1);
			uint16_t inst = g() % 4;
			Rec *e = f.make(len, rand_key(g), inst);
			// Worked out before the add, while the model still shows the state the tree will see.
			bool dup = f.inst(len, e->key, inst);
			bool starve = g() % 8 == 0;
			if (starve)
				fake::malloc_budget = 0;
			int rc = radix_add(&f.root, &e->n);
			fake::malloc_budget = -1;
			if (dup) {
				// A duplicate has to be reported as such even with the allocator starved.
				ASSERT_EQ(rc, EEXIST);
			} else if (rc == ENOMEM) {
				// Starving permits ENOMEM but does not demand it, since a spare may serve or no
				// node may be needed. The model is left alone, so the check below proves that a
				// failed add changed nothing.
				ASSERT_TRUE(starve);
			} else {
				// The first entry into an empty tree is announced with 1, later ones with 0.
				ASSERT_EQ(rc, f.stored.empty() ? 1 : 0);
				f.stored.push_back(e);
				f.sort();
			}
		} else if (op < 8) {
			size_t at = g() % f.stored.size();
			Rec *e = f.stored[at];
			if (g() % 4 == 0)
				fake::malloc_budget = 0;
			// Deletion returns no status, so it has to work with no memory to be had.
			radix_delete(&f.root, &e->n);
			fake::malloc_budget = -1;
			EXPECT_EQ(e->n.rn_holder, nullptr);
			f.stored.erase(f.stored.begin() + at);
		} else if (g() % 2) {
			ASSERT_EQ(radix_mem_alloc(&f.root, M_NOWAIT), 0);
		}
		check(f);
		// Stop at the first bad step; further queries would walk a tree already known to differ
		// from the model.
		if (testing::Test::HasFailure())
			return;
		for (int q = 0; q < 6; q++)
			query(f, g() % (KBITS + 1), rand_key(g), g() % 4);
		for (int q = 0; q < 4 && !f.stored.empty(); q++) {
			Rec *e = f.stored[g() % f.stored.size()];
			from_entry(f, e, g() % (e->n.rn_len + 1), g() % 4);
		}
		if (testing::Test::HasFailure())
			return;
	}
	// Draining from the end checks each smaller shape down to the empty root.
	while (!f.stored.empty()) {
		radix_delete(&f.root, &f.stored.back()->n);
		f.stored.pop_back();
		check(f);
	}
	EXPECT_EQ(f.root.rr_top, nullptr);
	EXPECT_EQ(f.root.rr_inodes, 0u);
	radix_mem_free(&f.root);
}

TEST(Radix, RandomAgainstModelInlineKeys)
{
	for (unsigned seed = 1; seed <= 12; seed++)
		random_run(false, seed, 400);
}

TEST(Radix, RandomAgainstModelPointerKeys)
{
	for (unsigned seed = 100; seed <= 106; seed++)
		random_run(true, seed, 400);
}

TEST(Radix, EmptyTree)
{
	fake::reset();
	Fixture f(false);
	uint8_t key[4] = {};
	EXPECT_EQ(radix_get(&f.root, 8, key), nullptr);
	EXPECT_EQ(radix_lookup(&f.root, key), nullptr);
	EXPECT_EQ(radix_match(&f.root, 8, key), nullptr);
	EXPECT_EQ(radix_getnext(&f.root, 0, key), nullptr);
	EXPECT_EQ(radix_subtree_match(&f.root, 0, key), nullptr);
	// Null asks for the start of a walk, and an empty tree has none.
	EXPECT_EQ(radix_find_next(&f.root, nullptr), nullptr);
	EXPECT_EQ(radix_find_prev(&f.root, nullptr), nullptr);
	EXPECT_EQ(radix_find_parent(&f.root, nullptr), nullptr);
	Rec *a = f.make(16, 0x1234, 0);
	EXPECT_EQ(radix_add(&f.root, &a->n), 1);
	// A sole prefix hangs from the root itself without an inner node.
	EXPECT_EQ(f.root.rr_top, &a->n);
	EXPECT_EQ(f.root.rr_inodes, 0u);
	radix_delete(&f.root, &a->n);
	EXPECT_EQ(f.root.rr_top, nullptr);
}

TEST(Radix, Shapes)
{
	fake::reset();
	Fixture f(false);
	radix_root *r = &f.root;
	// two keys parting at bit 5: one node, both sides leaves
	Rec *a = f.make(16, 0x0000, 0), *b = f.make(16, 0x0400, 0);
	ASSERT_EQ(radix_add(r, &a->n), 1);
	ASSERT_EQ(radix_add(r, &b->n), 0);
	radix_inode *top = (radix_inode *)r->rr_top;
	EXPECT_EQ(top->ri_bit, 5);
	// Left leaf 0x02 plus right leaf 0x08, with nothing attached.
	EXPECT_EQ(top->ri_flags, 0x0a);
	// Each shape needs an empty tree to start from, or the next first add would not return 1.
	radix_delete(r, &a->n);
	radix_delete(r, &b->n);

	// a /8 then a /16 below it, on either side
	for (uint32_t k16 : {0x1280u, 0x1200u}) {
		Rec *p8 = f.make(8, 0x1200, 0), *p16 = f.make(16, k16, 0);
		ASSERT_EQ(radix_add(r, &p8->n), 1);
		ASSERT_EQ(radix_add(r, &p16->n), 0);
		top = (radix_inode *)r->rr_top;
		EXPECT_EQ(top->ri_bit, 8);
		// Bit 8 of 0x1280 is set, so the /16 is the right leaf and the left side is empty: 0x01 +
		// 0x04 + 0x08 = 0x0d. For 0x1200 the sides swap: 0x01 + 0x02 + 0x10 = 0x13.
		EXPECT_EQ(top->ri_flags, k16 & 0x80 ? 0x0d : 0x13);
		EXPECT_EQ(r->rr_anodes, 1u);
		radix_delete(r, &p16->n);
		EXPECT_EQ(r->rr_top, &p8->n);
		EXPECT_EQ(r->rr_inodes, 0u);
		EXPECT_EQ(r->rr_anodes, 0u);
		radix_delete(r, &p8->n);
	}

	// the zero-length prefix hangs at a node of bit 0 and matches anything
	Rec *z = f.make(0, 0, 0), *c = f.make(16, 0xabcd, 0);
	ASSERT_EQ(radix_add(r, &c->n), 1);
	ASSERT_EQ(radix_add(r, &z->n), 0);
	top = (radix_inode *)r->rr_top;
	EXPECT_EQ(top->ri_bit, 0);
	EXPECT_EQ(top->ri_attached, &z->n);
	uint8_t key[4] = {0x12, 0x34};
	// 0x1234 has a clear top bit and 0xabcd a set one, so the search ends on the empty side and
	// falls back to the attached /0.
	EXPECT_EQ(radix_lookup(r, key), &z->n);
	radix_delete(r, &z->n);
	radix_delete(r, &c->n);
}

TEST(Radix, InstanceChains)
{
	fake::reset();
	Fixture f(false);
	radix_root *r = &f.root;
	Rec *i5 = f.make(8, 0x4200, 5), *i2 = f.make(8, 0x4200, 2), *i9 = f.make(8, 0x4200, 9);
	Rec *other = f.make(12, 0x4210, 0);
	// Added out of instance order on purpose; the chain must still come out as 2, 5, 9.
	for (Rec *e : {other, i5, i2, i9})
		radix_add(r, &e->n);
	uint8_t key[4] = {0x42, 0x00};
	EXPECT_EQ(radix_get(r, 8, key), &i2->n);
	EXPECT_EQ(i2->n.rn_next, &i5->n);
	EXPECT_EQ(i5->n.rn_next, &i9->n);
	EXPECT_EQ(radix_add(r, &f.make(8, 0x4200, 5)->n), EEXIST);
	EXPECT_EQ(radix_getnext(r, 8, key), &other->n) << "other instances are skipped";
	EXPECT_EQ(radix_getnext_instance(r, 8, key, 2), &i5->n);
	EXPECT_EQ(radix_getnext_instance(r, 8, key, 9), &other->n);
	EXPECT_EQ(radix_find_parent_instance(r, &other->n, 9), &i9->n);
	// a match bounded below every stored length finds nothing
	EXPECT_EQ(radix_match(r, 7, key), nullptr);
	radix_delete(r, &i2->n);
	radix_inode *top = (radix_inode *)r->rr_top;
	// Removing the head of an attached chain has to move the node's pointer on to the next
	// instance.
	EXPECT_EQ(top->ri_attached, &i5->n);
	EXPECT_EQ(radix_get(r, 8, key), &i5->n);
	for (Rec *e : {other, i5, i9})
		radix_delete(r, &e->n);
	EXPECT_EQ(r->rr_top, nullptr);
}

TEST(Radix, DeletingAttachedKeepsPlainNode)
{
	// Run once with memory for a replacement node and once without; the visible result must be the
	// same.
	for (int budget : {-1, 0}) {
		fake::reset();
		Fixture f(false);
		radix_root *r = &f.root;
		Rec *p8 = f.make(8, 0x1200, 0), *lo = f.make(16, 0x1200, 0), *hi = f.make(16, 0x12ff, 0);
		for (Rec *e : {p8, lo, hi})
			radix_add(r, &e->n);
		radix_inode *top = (radix_inode *)r->rr_top;
		ASSERT_EQ(top->ri_flags, 0x0b);
		fake::malloc_budget = budget;
		radix_delete(r, &p8->n);
		fake::malloc_budget = -1;
		// Read again because the delete may have put another node in place of the old one.
		top = (radix_inode *)r->rr_top;
		EXPECT_EQ(top->ri_bit, 8);
		// The two /16 entries still part at bit 8, so the node stays and loses only its attached
		// bit: 0x0b becomes 0x0a.
		EXPECT_EQ(top->ri_flags, 0x0a);
		EXPECT_EQ(r->rr_inodes, 1u);
		EXPECT_EQ(r->rr_anodes, 0u);
		EXPECT_EQ(lo->n.rn_holder, top);
		uint8_t key[4] = {0x12, 0x00};
		EXPECT_EQ(radix_lookup(r, key), &lo->n);
		radix_delete(r, &lo->n);
		radix_delete(r, &hi->n);
		radix_mem_free(r);
	}
}

TEST(Radix, RootsAndSpares)
{
	fake::reset();
	radix_root *r = radix_init_root(nullptr, 0, 0);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(radix_mem_alloc(r, M_WAITOK), 0);
	EXPECT_NE(r->rr_spare, nullptr);
	EXPECT_NE(r->rr_spare_attach, nullptr);
	// stocked spares let an add go through with the allocator dry
	Rec a{}, b{}, c{}, d{};
	radix_node_init(&a.n, 16, 0);
	radix_node_init(&b.n, 16, 0);
	radix_node_init(&c.n, 8, 0);
	radix_node_init(&d.n, 16, 0);
	a.st.inl[0] = 0x10;
	b.st.inl[0] = 0x20;
	c.st.inl[0] = 0x10;
	d.st.inl[0] = 0x30;
	ASSERT_EQ(radix_add(r, &a.n), 1);
	fake::malloc_budget = 0;
	// 0x10 and 0x20 part at bit 2, which takes the plain spare. The /8 above the first key then
	// takes the attached one, and the last key needs a node of its own.
	EXPECT_EQ(radix_add(r, &b.n), 0);
	EXPECT_EQ(radix_add(r, &c.n), 0);
	EXPECT_EQ(radix_add(r, &d.n), ENOMEM) << "no spare left";
	fake::malloc_budget = -1;
	// Deleting a root that still has entries panics, and must leave it usable for the deletes that
	// follow.
	EXPECT_THROW(radix_delete_root(r), fake::Panic);
	radix_delete(r, &a.n);
	radix_delete(r, &c.n);
	radix_delete(r, &b.n);
	radix_delete_root(r);
	radix_delete_root(nullptr);
	fake::malloc_budget = 0;
	EXPECT_EQ(radix_init_root(nullptr, 1, 0), nullptr);
	radix_root mine;
	// With storage supplied by the caller no allocation is needed, so this works on an empty
	// budget.
	EXPECT_EQ(radix_init_root(&mine, 1, 3), &mine);
	EXPECT_EQ(mine.rr_key_offset, 3);
	// Stocking fails at the first allocation that fails; a spare got
	// before it stays.
	EXPECT_EQ(radix_mem_alloc(&mine, M_NOWAIT), ENOMEM);
	EXPECT_EQ(mine.rr_spare, nullptr);
	fake::malloc_budget = 1;
	EXPECT_EQ(radix_mem_alloc(&mine, M_NOWAIT), ENOMEM);
	// The plain spare is stocked first, so it gets the single allocation allowed.
	EXPECT_NE(mine.rr_spare, nullptr);
	EXPECT_EQ(mine.rr_spare_attach, nullptr);
	fake::malloc_budget = -1;
	EXPECT_EQ(radix_mem_alloc(&mine, M_NOWAIT), 0);
	EXPECT_NE(mine.rr_spare_attach, nullptr);
	radix_mem_free(&mine);
	EXPECT_EQ(mine.rr_spare, nullptr);
	EXPECT_EQ(mine.rr_spare_attach, nullptr);
	// Releasing an empty but stocked root gives back its spares too.
	fake::malloc_calls = fake::free_calls = 0;
	r = radix_init_root(nullptr, 0, 0);
	ASSERT_EQ(radix_mem_alloc(r, M_WAITOK), 0);
	radix_delete_root(r);
	// The counts cover the root as well as both spares.
	EXPECT_EQ(fake::free_calls, fake::malloc_calls) << "spares left behind";
}

// Every allocation is charged to M_RNODE; those inside the tree's own
// operations never sleep, while stocking the spares takes the caller's
// flags so that a caller that may sleep can stock ahead of work that must
// not.
TEST(Radix, AllocationTypeAndFlags)
{
	struct Case {
		const char *what;
		int flags; // the caller's flags, or 0 for "must not sleep"
		void (*run)(Fixture &f);
	};
	static const Case cases[] = {
	        {"root", 0, [](Fixture &) { radix_delete_root(radix_init_root(nullptr, 0, 0)); }},
	        {"stock plain spare", M_WAITOK,
	         [](Fixture &f) {
		         // Filling the other slot first leaves one allocation to make, so the recorded
		         // flags belong to the spare under test. Resetting the count keeps this setup out
		         // of it.
		         f.root.rr_spare_attach = radix_attach_get(&f.root);
		         fake::malloc_calls = 0;
		         radix_mem_alloc(&f.root, M_WAITOK);
	         }},
	        {"stock attached spare", M_WAITOK | M_ZERO,
	         [](Fixture &f) {
		         f.root.rr_spare = radix_noattach_get(&f.root);
		         fake::malloc_calls = 0;
		         radix_mem_alloc(&f.root, M_WAITOK | M_ZERO);
	         }},
	        {"split", 0,
	         [](Fixture &f) {
		         radix_add(&f.root, &f.make(16, 0x1200, 0)->n);
		         radix_add(&f.root, &f.make(16, 0x1300, 0)->n);
	         }},
	        {"attach", 0,
	         [](Fixture &f) {
		         radix_add(&f.root, &f.make(8, 0x1200, 0)->n);
		         radix_add(&f.root, &f.make(16, 0x1234, 0)->n);
	         }},
	        {"delete attached", 0,
	         [](Fixture &f) {
		         Rec *p8 = f.make(8, 0x1200, 0);
		         for (Rec *e : {p8, f.make(16, 0x1200, 0), f.make(16, 0x12ff, 0)})
			         radix_add(&f.root, &e->n);
		         // Without spares the delete has to go to the allocator, which is what this case
		         // observes.
		         radix_mem_free(&f.root);
		         fake::malloc_calls = 0;
		         radix_delete(&f.root, &p8->n);
	         }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		fake::reset();
		Fixture f(false);
		// Cleared so that a type left by the previous case cannot satisfy the test.
		fake::last_malloc_type = nullptr;
		c.run(f);
		EXPECT_GT(fake::malloc_calls, 0);
		EXPECT_EQ(fake::last_malloc_type, M_RNODE);
		if (c.flags)
			EXPECT_EQ(fake::last_malloc_flags, c.flags);
		else
			EXPECT_EQ(fake::last_malloc_flags & (M_NOWAIT | M_WAITOK), M_NOWAIT);
		// The cases leave different entries behind, so take the first one until the walk has no
		// start.
		while (radix_node *n = radix_find_next(&f.root, nullptr))
			radix_delete(&f.root, n);
		radix_mem_free(&f.root);
	}
}

} // namespace
