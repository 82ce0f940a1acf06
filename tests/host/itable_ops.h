/*
 * Applies one call at a time to a real index table and to its model, then compares return values,
 * output indexes and bookkeeping. A Cfg sizes both sides of a Pair, and the Driver works on two
 * pairs: the table under test and a dependency table whose entries act as reference counts.
 * Operations, indexes and values are drawn through Src::pick(), so the same configuration and
 * seed, or the same bytes, replay the same sequence. The pairs and the configuration must outlive
 * the driver, which applies the remaining settings in its constructor before the first step().
 * Differences go through two macros that record a gtest failure or, with ITOPS_FUZZ, abort.
 */
#pragma once
// Operation sequences over an index table and its model, shared by the
// random host tests and the fuzzer: adapters that give the four tables one
// 64-bit-index interface, a configuration, and a driver that draws each
// operation from a source of choices and compares the two sides.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "itable_model.h"
#include "net/lookup/itable32.h"

#ifndef ITOPS_FUZZ
#include <gtest/gtest.h>
#endif

namespace itops {

// A comparison's outcome with the reason it failed.
struct Verdict {
	bool ok = true;
	std::string why;
	static Verdict pass() { return {}; }
	static Verdict fail() { return {false, {}}; }
	// Appends v's text to why and leaves ok alone, so a chain returned from fail() stays a failure
	// whatever is streamed into it.
	template <class T>
	Verdict &operator<<(const T &v)
	{
		std::ostringstream o;
		o << v;
		why += o.str();
		return *this;
	}
};

#ifdef ITOPS_FUZZ
// Under the fuzzer a mismatch ends the run: the message is printed when
// the temporary dies.
struct Abort {
	std::ostringstream o;
	explicit Abort(const char *what) { o << what << ": "; }
	template <class T>
	Abort &operator<<(const T &v)
	{
		o << v;
		return *this;
	}
	// The temporary lives until the end of the caller's full expression, so text streamed after
	// the macro is already in o here.
	~Abort()
	{
		fprintf(stderr, "%s\n", o.str().c_str());
		abort();
	}
};
// The switch keeps an else that follows an unbraced use from binding to the inner if. The operands
// are evaluated once, which matters because they are calls that change the tables; their relative
// order is open, which is harmless as one side touches the table and the other the model. The
// trailing else lets callers stream more text, evaluated only on a mismatch.
#define IT_EXPECT_EQ(a, b)                                                     \
	switch (0)                                                             \
	case 0:                                                                \
	default:                                                               \
		if ((a) == (b)) {                                              \
		} else                                                         \
			itops::Abort(#a " == " #b)
// The loop serves as an if that can declare a variable: v is evaluated once, and the body runs
// only for a failed verdict.
#define IT_EXPECT_OK(v)                                                        \
	for (itops::Verdict v__ = (v); !v__.ok; v__.ok = true)                 \
	itops::Abort(#v) << v__.why
#else
// Non-fatal, so the step carries on after a mismatch and the caller has to look for failures
// itself.
#define IT_EXPECT_EQ(a, b) EXPECT_EQ(a, b)
// Setting ok in the loop's last clause ends it after one reported failure.
#define IT_EXPECT_OK(v)                                                        \
	for (itops::Verdict v__ = (v); !v__.ok; v__.ok = true)                 \
	ADD_FAILURE() << #v << ": " << v__.why
#endif

// 65536 is the number of 16-bit indexes, the key type of this width's top table in same_lowers();
// the 64-bit table below has a 32-bit key there, hence 1ull << 32.
struct M48 : itmodel::M64 {
	M48() : itmodel::M64(ITABLE48_MAXINDEX, 65536) {}
};
struct M64x : itmodel::M64 {
	M64x() : itmodel::M64(ITABLE64_MAXINDEX, 1ull << 32) {}
};

// Where the choices come from: a seeded generator, or fuzzer bytes.
struct Src {
	// When set, it takes precedence over the bytes in p and n. Neither source is owned.
	std::mt19937 *rng = nullptr;
	const uint8_t *p = nullptr;
	size_t n = 0;
	// Set once pick() wants a byte and none is left; the generator never sets it.
	bool out = false;
	// Returns a value in 0..bound-1. A bound of 0 or 1 gives 0 without consuming input.
	uint32_t pick(uint32_t bound)
	{
		if (bound <= 1)
			return 0;
		if (rng != nullptr)
			return (uint32_t)((*rng)() % bound);
		uint32_t v = 0;
		// Reads only as many bytes as bound - 1 needs, lowest first: bound 256 takes one byte,
		// bound 366 takes two, and bytes 0x10 0x02 give 528 % 366 = 162. Testing b < 4 first keeps
		// the shift below 32 bits.
		for (int b = 0; b < 4 && (bound - 1) >> (8 * b); b++) {
			// On short input the bits read so far still give a value within the bound, so a step
			// under way can finish.
			if (n == 0) {
				out = true;
				break;
			}
			v |= (uint32_t)*p++ << (8 * b);
			n--;
		}
		return v % bound;
	}
	bool chance(uint32_t pct) { return pick(100) < pct; }
};

struct Cfg {
	uint64_t nres = 0, npriv = 0, nlocal = 0;
	uint32_t head_grow = 1, mask = 0xffffffff, packed = 0;
	uint64_t maxindex = 0;            // 0: the default
	uint64_t r1_start = 0, r1[3] = {};
	uint64_t chassis_local = 0;       // 16 and 32 bits: sized after creation
	// Half-open: second itself is not drawn.
	std::vector<std::pair<uint64_t, uint64_t>> pool;   // index intervals

	// Everything but the pool stays at its default, so the dependency table has no sized areas and
	// a full mask whatever the main table drew.
	Cfg dep_cfg() const
	{
		Cfg d;
		d.pool = pool;
		return d;
	}
	template <class Impl>
	static Cfg random(uint32_t seed)
	{
		std::mt19937 rng(seed);
		Src s;
		s.rng = &rng;
		return Impl::config(s);
	}
};

// The 16-bit functions take the index by address, so the methods narrow it into a local first.
// Values travel as pointers, which makes a null pointer and the value 0 the same thing: absent.
struct Impl16 {
	struct itable16 *t = nullptr;
	static Cfg config(Src &s)
	{
		Cfg c;
		// The comma operator fixes the order of the draws, which a replay depends on. The local
		// area is left at 0 in two of three draws.
		c.nres = s.pick(20), c.npriv = s.pick(20), c.nlocal = s.pick(3) ? 0 : s.pick(20);
		c.head_grow = s.pick(2);
		c.mask = s.pick(2) ? 0xffffffff : 0xffffff00;
		c.packed = s.pick(2);
		uint32_t m = s.pick(4);
		// Gives 64..213, 330 or the default. The 16-bit limit is exclusive, so 330 just admits the
		// first pool interval and puts the second one out of reach.
		c.maxindex = m == 0 ? 64 + s.pick(150) : m == 1 ? 330 : 0;
		if (s.chance(40)) {
			// Starts at 100..249 with areas of 0..7 indexes; all three may be 0, in which case the
			// two sides must agree on the refusal.
			c.r1_start = 100 + s.pick(150);
			c.r1[0] = s.pick(8), c.r1[1] = s.pick(8), c.r1[2] = s.pick(8);
		}
		// Drawn only for tables created without a local area, since this call gives them one
		// later.
		if (c.nlocal == 0 && s.chance(30))
			c.chassis_local = 1 + s.pick(15);
		// Covers both ends of the index space; the highest index drawn is 65535, so x() loses no
		// bits.
		c.pool = {{0, 330}, {65500, 65536}};
		return c;
	}
	void create(const Cfg &c)
	{
		struct itable16_params p = {(uint32_t)c.nres, (uint32_t)c.npriv,
					    (uint32_t)c.nlocal, c.head_grow, c.mask};
		t = itable16_create_with_invalid_mask(&p);
	}
	int destroy() { return itable16_destroy(t); }
	static uint16_t x(uint64_t i) { return (uint16_t)i; }
	int insert(uint32_t v, uint64_t i)
	{
		uint16_t k = x(i);
		return itable16_insert(t, (void *)(uintptr_t)v, &k);
	}
	void remove(uint64_t i)
	{
		uint16_t k = x(i);
		itable16_remove(t, &k);
	}
	int invalidate(uint64_t i)
	{
		uint16_t k = x(i);
		return itable16_invalidate(t, &k);
	}
	uint32_t replace(uint64_t i, uint32_t v)
	{
		uint16_t k = x(i);
		return (uint32_t)(uintptr_t)itable16_replace(t, &k, (void *)(uintptr_t)v);
	}
	int alloc(Impl16 *dep, uint32_t v, uint64_t *out, int code)
	{
		// Gives *out a defined value when the call fails without writing o; the driver compares
		// indexes only if both sides succeed.
		uint16_t o = 0xdead;
		int e = itable16_alloc_with_dep(t, dep ? dep->t : nullptr, (void *)(uintptr_t)v,
						&o, code);
		*out = o;
		return e;
	}
	int ref(uint64_t i)
	{
		uint16_t k = x(i);
		return itable16_reference_dep(t, &k);
	}
	int deref(uint64_t i)
	{
		uint16_t k = x(i);
		return itable16_dereference_dep(t, &k);
	}
	// A null key starts the walk from the beginning. On false, *h is left untouched.
	bool getnext(const uint64_t *key, int sel, itmodel::Hit *h)
	{
		uint16_t k = key ? x(*key) : 0, o = 0;
		void *v = itable16_getnext(t, key ? &k : nullptr, &o, sel);
		if (v == nullptr)
			return false;
		*h = {(uint32_t)(uintptr_t)v, o};
		return true;
	}
	uint32_t lookup(uint64_t i)
	{
		uint16_t k = x(i);
		return (uint32_t)(uintptr_t)itable16_lookup(t, &k);
	}
	uint32_t lookup_incl(uint64_t i)
	{
		uint16_t k = x(i);
		return (uint32_t)(uintptr_t)itable16_lookup_including_invalid(t, &k);
	}
	void set_packed(int f) { itable16_set_packed(t, f); }
	void set_maxindex(uint64_t n) { itable16_set_maxindex(t, (uint32_t)n); }
	int set_chassis_local(uint64_t n) { return itable16_set_chassis_local(t, (uint16_t)n); }
	int add_range(uint64_t s, uint64_t a, uint64_t b, uint64_t c)
	{
		struct itable16_range_sizes r = {(uint32_t)a, (uint32_t)b, (uint32_t)c};
		return itable16_add_range(t, (uint32_t)s, &r);
	}
	static constexpr bool has_chassis_local = true;
	static constexpr bool has_incl = true;
	// Compares limits, hints and ranges, not the stored entries; those are checked by lookups and
	// by full_walk().
	Verdict same(const itmodel::M16 &m) const
	{
		auto f = Verdict::fail();
		if (t->max_entry != m.max_entry)
			return f << "max_entry " << t->max_entry << " model " << m.max_entry;
		// The order reserved, private, local, public must match the model's maxk and next arrays.
		const uint32_t mk[4] = {t->max_res_entry, t->max_priv_entry, t->max_local_entry,
					t->max_public_entry};
		const uint32_t nx[4] = {t->next_res, t->next_priv, t->next_local, t->next_public};
		for (int k = 0; k < 4; k++) {
			if (mk[k] != m.maxk[k])
				return f << "kind " << k << " max entry " << mk[k] << " model " << m.maxk[k]
					 << " r0 " << t->range[0].start << "/" << t->range[0].nres << "/"
					 << t->range[0].npriv << "/" << t->range[0].nlocal << "/" << t->range[0].end
					 << " r1 " << t->range[1].start << "/" << t->range[1].nres << "/"
					 << t->range[1].npriv << "/" << t->range[1].nlocal << "/" << t->range[1].end
					 << " max_entry " << t->max_entry;
			if (nx[k] != m.next[k])
				return f << "kind " << k << " hint " << nx[k] << " model " << m.next[k];
		}
		for (int r = 0; r < 2; r++) {
			const auto &a = t->range[r];
			const auto &b = m.r[r];
			if (a.start != b.start || a.nres != b.nres || a.npriv != b.npriv ||
			    a.nlocal != b.nlocal || a.end != b.end)
				return f << "range " << r;
		}
		if (t->maxindex != m.maxindex)
			return f << "maxindex";
		return Verdict::pass();
	}
};

// The wide tables share an adapter.
template <class Tab, class Idx, int W>
struct ImplW {
	Tab *t = nullptr;
	// These flags steer the driver away from operations that only some widths have.
	static constexpr bool has_chassis_local = W == 32;
	static constexpr bool has_incl = W == 32;
	static Cfg config(Src &s)
	{
		Cfg c;
		c.mask = s.pick(2) ? 0xffffffff : 0xffffff00;
		c.packed = s.pick(2);
		if (W == 32) {
			uint32_t shape = s.pick(3);
			if (shape == 0)
				c.nres = 65530, c.npriv = 20, c.nlocal = 0;
			else
				c.nres = s.pick(20), c.npriv = s.pick(20), c.nlocal = s.pick(2) ? 0 : s.pick(20);
			uint32_t m = s.pick(3);
			// Both limits fall inside a block: 196658 is 50 into block 3, and 131070 is inclusive
			// here, cutting off just the last index of block 1.
			c.maxindex = m == 0 ? 3 * 65536 + 50 : m == 1 ? 131070 : 0;
			if (shape != 0 && s.chance(40)) {
				// Either the first index of block 2 or a start in the middle of block 0.
				c.r1_start = s.pick(2) ? 0x20000 : 36735;
				c.r1[0] = s.pick(8), c.r1[1] = s.pick(8), c.r1[2] = s.pick(8);
			}
			if (c.nlocal == 0 && shape != 0 && s.chance(30))
				c.chassis_local = 1 + s.pick(15);
			// The last three intervals straddle the block edges at 65536, 131072 and 196608.
			c.pool = {{0, 200}, {65500, 65600}, {131000, 131100}, {196600, 196700}};
		} else {
			c.nres = s.pick(20), c.npriv = s.pick(20), c.nlocal = s.pick(20);
			// Size of one lower block in the 48-bit and 64-bit tables. The pool has indexes on
			// both sides of the first edge; {g - 40, g - 1} ends at g - 2.
			uint64_t g = 1ull << 32;
			if (s.chance(40)) {
				c.r1_start = g + 100;
				c.r1[0] = s.pick(8), c.r1[1] = s.pick(8), c.r1[2] = s.pick(8);
			}
			c.pool = {{0, 120}, {g - 40, g - 1}, {g, g + 160}, {2 * g, 2 * g + 50}, {(1ull << 40), (1ull << 40) + 30}};
			// Bit 63 does not fit a 48-bit index.
			if (W == 64)
				c.pool.push_back({1ull << 63, (1ull << 63) + 30});
		}
		return c;
	}
	void create(const Cfg &c)
	{
		// The wide parameter structs have no head_grow, so that setting is not used here.
		if constexpr (W == 32) {
			struct itable32_params p = {(uint32_t)c.nres, (uint32_t)c.npriv,
						    (uint32_t)c.nlocal, c.mask};
			t = itable32_create_with_invalid_mask(&p);
		} else if constexpr (W == 48) {
			itable48_params p = {c.nres, c.npriv, c.nlocal, c.mask};
			t = itable48_create_with_invalid_mask(&p);
		} else {
			struct itable64_params p = {c.nres, c.npriv, c.nlocal, c.mask};
			t = itable64_create_with_invalid_mask(&p);
		}
	}
// A lambda called on the spot, so the macro can stand inside an expression. Within this template
// if constexpr drops the branches for other widths, whose argument types would not match Tab and
// Idx.
#define IT_CALL(name, ...)                                                     \
	[&]() {                                                                \
		if constexpr (W == 32)                                         \
			return itable32_##name(__VA_ARGS__);                   \
		else if constexpr (W == 48)                                    \
			return itable48_##name(__VA_ARGS__);                   \
		else                                                           \
			return itable64_##name(__VA_ARGS__);                   \
	}()
	// 32-bit tables take indexes by value, the others by pointer.
	static auto ix(Idx &i)
	{
		// Taking i by reference makes &i point at the caller's local, which outlives the call; a
		// by-value parameter would leave a dangling pointer.
		if constexpr (W == 32)
			return i;
		else
			return &i;
	}
	int destroy() { return IT_CALL(destroy, t); }
	int insert(uint32_t v, uint64_t i)
	{
		Idx k = (Idx)i;
		return IT_CALL(insert, t, (void *)(uintptr_t)v, ix(k));
	}
	void remove(uint64_t i)
	{
		Idx k = (Idx)i;
		IT_CALL(remove, t, ix(k));
	}
	int invalidate(uint64_t i)
	{
		Idx k = (Idx)i;
		return IT_CALL(invalidate, t, ix(k));
	}
	uint32_t replace(uint64_t i, uint32_t v)
	{
		Idx k = (Idx)i;
		return (uint32_t)(uintptr_t)IT_CALL(replace, t, ix(k), (void *)(uintptr_t)v);
	}
	int alloc(ImplW *dep, uint32_t v, uint64_t *out, int code)
	{
		// Unlike the 16-bit adapter, a missing dependency table selects the plain alloc function,
		// so both entry points get exercised.
		Idx o = 0;
		int e = dep ? IT_CALL(alloc_with_dep, t, dep->t, (void *)(uintptr_t)v, &o, code)
			    : IT_CALL(alloc, t, (void *)(uintptr_t)v, &o, code);
		*out = o;
		return e;
	}
	int ref(uint64_t i)
	{
		Idx k = (Idx)i;
		return IT_CALL(reference_dep, t, ix(k));
	}
	int deref(uint64_t i)
	{
		Idx k = (Idx)i;
		return IT_CALL(dereference_dep, t, ix(k));
	}
	bool getnext(const uint64_t *key, int sel, itmodel::Hit *h)
	{
		Idx k = key ? (Idx)*key : 0, o = 0;
		// getnext takes its key by address in all three widths, so ix() is not used, and null can
		// mean the start.
		void *v = IT_CALL(getnext, t, key ? &k : nullptr, &o, sel);
		if (v == nullptr)
			return false;
		*h = {(uint32_t)(uintptr_t)v, o};
		return true;
	}
	uint32_t lookup(uint64_t i)
	{
		Idx k = (Idx)i;
		return (uint32_t)(uintptr_t)IT_CALL(lookup, t, ix(k));
	}
	// The fallback is there so that the driver compiles for each width; has_incl keeps its result
	// from being compared.
	uint32_t lookup_incl(uint64_t i)
	{
		if constexpr (W == 32)
			return (uint32_t)(uintptr_t)itable32_lookup_including_invalid(t, (uint32_t)i);
		else
			return lookup(i);
	}
	void set_packed(int f) { IT_CALL(set_packed, t, f); }
	void set_maxindex(uint64_t n)
	{
		Idx k = (Idx)n;
		IT_CALL(set_maxindex, t, ix(k));
	}
	int set_chassis_local(uint64_t n)
	{
		// The 0 is not reached from the driver for wider tables: has_chassis_local is false and
		// config() sets chassis_local only for W == 32.
		if constexpr (W == 32)
			return itable32_set_chassis_local(t, (uint32_t)n);
		else
			return 0;
	}
	int add_range(uint64_t s, uint64_t a, uint64_t b, uint64_t c)
	{
		Idx k = (Idx)s;
		return IT_CALL(add_range, t, ix(k), (Idx)a, (Idx)b, (Idx)c);
	}
#undef IT_CALL
	// Cheap enough for each step; the set of lower tables is compared separately in same_lowers().
	template <class M>
	Verdict same(const M &m) const
	{
		auto f = Verdict::fail();
		if (t->max_entry != m.max_entry)
			return f << "max_entry " << t->max_entry << " model " << m.max_entry;
		if (t->low_block != m.low_block)
			return f << "low_block " << t->low_block << " model " << m.low_block;
		return Verdict::pass();
	}
	template <class M>
	Verdict same_lowers(const M &m) const
	{
		auto f = Verdict::fail();
		// The same lower tables exist.
		std::vector<uint64_t> blocks;
		// The top table maps block numbers to lower tables. It is a 32-bit table in the 64-bit
		// case and a 16-bit one otherwise, which decides the type of the key.
		if constexpr (W == 64) {
			uint32_t b, nb;
			void *l = itable32_getnext(t->top, nullptr, &b, ITABLE_WALK_ALL);
			while (l != nullptr) {
				blocks.push_back(b);
				l = itable32_getnext(t->top, &b, &nb, ITABLE_WALK_ALL);
				b = nb;
			}
		} else {
			uint16_t b, nb;
			void *l = itable16_getnext(t->top, nullptr, &b, ITABLE_WALK_ALL);
			while (l != nullptr) {
				blocks.push_back(b);
				l = itable16_getnext(t->top, &b, &nb, ITABLE_WALK_ALL);
				b = nb;
			}
		}
		std::vector<uint64_t> mb;
		for (auto &[b, l] : m.lw)
			mb.push_back(b);
		// Order counts as well as membership. The message gives sizes only, so equal sizes mean
		// that the block numbers differ.
		if (blocks != mb)
			return f << "lower tables differ: " << blocks.size() << " vs " << mb.size();
		return Verdict::pass();
	}
};

using Impl32 = ImplW<struct itable32, uint32_t, 32>;
using Impl48 = ImplW<struct itable48, uint64_t, 48>;
using Impl64 = ImplW<struct itable64, uint64_t, 64>;

// Owns one table and its model, created from the same sizes so that they start out equal.
template <class Impl, class Model>
struct Pair {
	Impl impl;
	Model m;
	template <class X>
	static void init_model(X &m, const Cfg &c)
	{
		// Only the 16-bit model takes head_grow.
		if constexpr (std::is_same_v<X, itmodel::M16>)
			m.init(c.nres, c.npriv, c.nlocal, c.head_grow, c.mask);
		else
			m.init(c.nres, c.npriv, c.nlocal, c.mask);
	}
	static Model fresh()
	{
		if constexpr (std::is_same_v<Model, itmodel::M32>)
			return Model(0xffffffffull, 65536);
		else
			return Model();
	}
	explicit Pair(const Cfg &c) : m(fresh())
	{
		impl.create(c);
		init_model(m, c);
	}
	~Pair()
	{
		// destroy() returns the number of slots still set, markers included, which gives a last
		// check of the whole contents.
		if (impl.t != nullptr) {
			IT_EXPECT_EQ(impl.destroy(), m.count());
		}
	}
};

template <class Impl, class Model>
struct Driver {
	// p is the table under test; d is passed to allocations as the dependency table and changed
	// only by ref and deref.
	Pair<Impl, Model> &p, &d;
	const Cfg &cfg;
	std::mt19937 rng;
	Src src;
	// Counting up gives each stored value a distinct, non-zero number, so an entry that lands in
	// the wrong slot shows up.
	uint32_t next_value = 0x1000;
	int steps = 0;
	std::string last;
	bool trace = false;

	Driver(Pair<Impl, Model> &p_, Pair<Impl, Model> &d_, const Cfg &c, uint32_t seed)
	    : p(p_), d(d_), cfg(c), rng(seed)
	{
		src.rng = &rng;
		setup();
	}
	Driver(Pair<Impl, Model> &p_, Pair<Impl, Model> &d_, const Cfg &c, const uint8_t *data,
	       size_t n)
	    : p(p_), d(d_), cfg(c), rng(0)
	{
		// src.rng stays null, so pick() reads the bytes. They are not copied and must outlive the
		// driver.
		src.p = data, src.n = n;
		setup();
	}
	// Runs while the tables are still empty, because entries can make add_range and
	// set_chassis_local refuse. Only p is configured.
	void setup()
	{
		if (cfg.r1_start) {
			IT_EXPECT_EQ(p.impl.add_range(cfg.r1_start, cfg.r1[0], cfg.r1[1], cfg.r1[2]),
				     p.m.add_range(cfg.r1_start, cfg.r1[0], cfg.r1[1], cfg.r1[2]));
		}
		if (cfg.maxindex) {
			p.impl.set_maxindex(cfg.maxindex);
			p.m.set_maxindex(cfg.maxindex);
		}
		if (cfg.chassis_local) {
			IT_EXPECT_EQ(p.impl.set_chassis_local(cfg.chassis_local),
				     p.m.set_chassis_local(cfg.chassis_local));
		}
		if (cfg.packed) {
			p.impl.set_packed(1);
			p.m.set_packed(1);
		}
	}
	uint64_t index()
	{
		uint64_t span = 0;
		for (auto &iv : cfg.pool)
			span += iv.second - iv.first;
		// Picks an offset into the intervals laid end to end. With the 16-bit pool (330 + 36
		// indexes), 340 skips the first interval, leaves 10 and gives 65510. An empty pool gives
		// 0.
		uint64_t k = src.pick((uint32_t)span);
		for (auto &iv : cfg.pool) {
			if (k < iv.second - iv.first)
				return iv.first + k;
			k -= iv.second - iv.first;
		}
		return 0;
	}
	uint32_t value()
	{
		// One draw in twenty stores a value that the table itself reads as an invalid marker under
		// the configured mask.
		if (src.chance(5))
			return cfg.mask == 0xffffff00 ? 0x3fffff00u | src.pick(256) : 0x3fffffffu;
		return next_value++;
	}
	int code()
	{
		// 8 fills three of the seven places, so it comes up three times as often as each other
		// kind.
		static const int codes[] = {8, 8, 8, 2, 4, 1, 3};
		return codes[src.pick(7)];
	}
	bool step()
	{
		uint32_t op = src.pick(16);
		// Input that ends later in a step yields zeros for the remaining draws; the step completes
		// and the next one stops here.
		if (src.out)
			return false;
		steps++;
		// Drawn for each operation, even those that ignore it, so the input layout does not depend
		// on op.
		uint64_t i = index();
		last = std::to_string(op) + " @" + std::to_string(i);
		if (trace)
			fprintf(stderr, "%s\n", last.c_str());
		switch (op) {
		case 0:
		case 1: {
			uint32_t v = value();
			IT_EXPECT_EQ(p.impl.insert(v, i), p.m.insert(v, i));
			break;
		}
		case 2:
		case 3:
			// remove() returns nothing; a difference shows in the comparison after the switch.
			p.impl.remove(i);
			p.m.remove(i);
			break;
		case 4:
			IT_EXPECT_EQ(p.impl.invalidate(i), p.m.invalidate(i));
			break;
		case 5: {
			// Callers replace only indexes in use; filling an empty slot
			// behind the bookkeeping is covered on its own.
			if (p.m.lookup_incl(i) == 0)
				break;
			uint32_t v = next_value++;
			IT_EXPECT_EQ(p.impl.replace(i, v), p.m.replace(i, v));
			break;
		}
		case 6:
		case 7:
		case 8: {
			// Kind 8 operations pass the dependency pair, whose non-zero counts must keep an index
			// from being handed out.
			bool with_dep = op == 8;
			int c = code();
			uint32_t v = next_value++;
			uint64_t a = 0, b = 0;
			int ea = p.impl.alloc(with_dep ? &d.impl : nullptr, v, &a, c);
			int eb = p.m.alloc(with_dep ? &d.m : nullptr, v, &b, c);
			IT_EXPECT_EQ(ea, eb) << "alloc kind " << c;
			if (ea == 0 && eb == 0) {
				IT_EXPECT_EQ(a, b) << "alloc kind " << c;
			}
			last += " alloc kind " + std::to_string(c);
			break;
		}
		case 9:
			IT_EXPECT_EQ(d.impl.ref(i), d.m.ref(i));
			break;
		case 10:
			IT_EXPECT_EQ(d.impl.deref(i), d.m.deref(i));
			break;
		case 11: {
			// 15 walks all areas, 3 reserved and private, 5 reserved and local; 1 selects none of
			// the entries.
			static const int sels[] = {15, 3, 5, 1};
			int sel = sels[src.pick(4)];
			bool nokey = src.chance(20);
			itmodel::Hit ha, hb;
			bool a = p.impl.getnext(nokey ? nullptr : &i, sel, &ha);
			bool b = p.m.getnext(nokey ? nullptr : &i, sel, &hb);
			IT_EXPECT_EQ(a, b) << "walk sel " << sel;
			if (a && b) {
				IT_EXPECT_EQ(ha.idx, hb.idx) << "walk sel " << sel;
				IT_EXPECT_EQ(ha.v, hb.v);
			}
			break;
		}
		case 12:
			IT_EXPECT_EQ(p.impl.lookup(i), p.m.lookup(i));
			if (Impl::has_incl) {
				IT_EXPECT_EQ(p.impl.lookup_incl(i), p.m.lookup_incl(i));
			}
			break;
		case 13:
			// About one step in 80 gets past this, so a mode lasts over many allocations.
			if (src.chance(20)) {
				int f = (int)src.pick(2);
				p.impl.set_packed(f);
				p.m.set_packed(f);
			}
			break;
		case 14:
			if (src.chance(10)) {
				// Adding 1 keeps the limit above 0.
				uint64_t n = index() + 1;
				p.impl.set_maxindex(n);
				p.m.set_maxindex(n);
			}
			break;
		case 15:
			// Ranges are added above the first range's own areas (the
			// tables do not check that areas stay apart).
			if (src.chance(10) && i >= p.m.r[0].astart(itmodel::PUB)) {
				uint64_t s = i, a = src.pick(6), b = src.pick(6), c = src.pick(6);
				IT_EXPECT_EQ(p.impl.add_range(s, a, b, c), p.m.add_range(s, a, b, c));
			} else if (Impl::has_chassis_local && src.chance(10)) {
				uint64_t n = src.pick(40);
				IT_EXPECT_EQ(p.impl.set_chassis_local(n), p.m.set_chassis_local(n));
			}
			break;
		}
		IT_EXPECT_OK(p.impl.same(p.m));
		// A walk costs time in proportion to the entries, so it runs only every 64th step.
		if (steps % 64 == 0)
			full_walk();
		return true;
	}
	void full_walk()
	{
		// The 16-bit table has no lower tables to compare.
		if constexpr (!std::is_same_v<Impl, Impl16>)
			IT_EXPECT_OK(p.impl.same_lowers(p.m));
		itmodel::Hit ha, hb;
		bool a = p.impl.getnext(nullptr, 15, &ha), b = p.m.getnext(nullptr, 15, &hb);
		while (a && b) {
			IT_EXPECT_EQ(ha.idx, hb.idx);
			IT_EXPECT_EQ(ha.v, hb.v);
			// Both sides continue from the table's index, so they stay in step even after a
			// reported difference.
			uint64_t k = ha.idx;
			a = p.impl.getnext(&k, 15, &ha);
			b = p.m.getnext(&k, 15, &hb);
		}
		// The loop stops when either side runs out; unequal flags mean that one has entries left.
		IT_EXPECT_EQ(a, b) << "full walk lengths";
	}
};

} // namespace itops
