/*
 * Splits an index into a block number and a low part, and finds the block's lower table through
 * the upper one. Insertions, references, replacements and allocations create a missing lower table
 * through one routine, which cuts the table-wide areas down to that block; lookups and walks leave
 * a missing block missing. The table record carries the state shared by the operations: limit,
 * ranges, packing, the high-water mark and the block where packed allocation starts. Changes to
 * these settings are pushed into existing lower tables where they matter, and tables created later
 * read them from the record.
 */
#pragma once
// The one implementation of the 32-, 48- and 64-bit index tables: an
// upper table whose slots hold lower tables, one per block of the index
// space. A traits class supplies the lower and upper operations.

#include "net/lookup/itable32.h"

#include "sys/errno.h"
#include "sys/systm.h"

namespace itable_wide {

// Has static functions and no state of its own. Tr names the types and supplies the top_ and
// lower_ calls, which lets the same code serve itable16 and itable32 at either level.
template <class Tr>
struct Wide {
	using T = typename Tr::table;
	using U = typename Tr::index;        // index type of the table
	using L = typename Tr::lower;        // lower table type
	using LI = typename Tr::lower_index; // index type inside a lower table
	using B = typename Tr::block;        // block number type
	using R = typename Tr::range;
	static constexpr unsigned SHIFT = Tr::shift;
	// 0xffff for a shift of 16. With a shift of 32 the type U is 64 bits wide, so the shift is
	// defined.
	static constexpr U LMASK = (U)(((U)1 << SHIFT) - 1);
	// The order is that of the areas in a range, so area k ends where area k + 1 starts.
	enum { K_RES, K_PRIV, K_LOCAL, K_PUB };

	static B block(U i) { return (B)(i >> SHIFT); }
	static U base(B b) { return (U)b << SHIFT; }
	static LI low(U i) { return (LI)(i & LMASK); }
	static B last_block(T *t) { return block(t->maxindex); }

	// Adds up the sizes in front of area k. For start 0 and sizes 16, 100 and 8 the results are 0,
	// 16, 116 and 124.
	static U area_start(const R &r, int k)
	{
		U s = r.start;
		if (k > K_RES)
			s += r.nres;
		if (k > K_PRIV)
			s += r.npriv;
		if (k > K_LOCAL)
			s += r.nlocal;
		return s;
	}

	// Range index of the last range that has an end.
	static int last_range(T *t) { return t->range[1].end != 0 ? 1 : 0; }

	static B private_min_low_table(T *t)
	{
		return block(area_start(t->range[0], K_PRIV));
	}
	static B chassis_local_min_low_table(T *t)
	{
		return block(area_start(t->range[0], K_LOCAL));
	}
	// Block of the last index of area k in the last range in use. With 10 reserved and 70000
	// private indexes, private ends at 70009, which is block 1 of a 32-bit table.
	static B kind_max_low_table(T *t, int k)
	{
		U e = area_start(t->range[last_range(t)], k + 1);
		// Keeps e - 1 from wrapping when the area ends at 0.
		return e == 0 ? 0 : block(e - 1);
	}
	static B private_max_low_table(T *t) { return kind_max_low_table(t, K_PRIV); }
	static B chassis_local_max_low_table(T *t)
	{
		return kind_max_low_table(t, K_LOCAL);
	}

	static L *lower_of(T *t, B b)
	{
		if (t == nullptr || t->top == nullptr)
			return nullptr;
		return (L *)Tr::top_lookup(t->top, b);
	}

	// The part of range r's non-public areas that falls into block b:
	// the offset in the block and the three sizes; false when none.
	static bool part_in_block(const R &r, B b, LI *off, U sz[3])
	{
		// An inclusive end is used because one past the top block would wrap to 0: block 0xffff of
		// a 32-bit table ends at 0xffffffff.
		U lo = base(b), hi = base(b) + LMASK;   // inclusive
		bool any = false;
		for (int k = K_RES; k <= K_LOCAL; k++) {
			U a0 = area_start(r, k), a1 = area_start(r, k + 1);
			sz[k] = 0;
			if (a1 <= a0 || a1 - 1 < lo || a0 > hi)
				continue;
			// Clips the area to the block. Private indexes 10 to 70009 seen from block 1 give
			// 65536 to 70009, a size of 4474.
			U s = a0 > lo ? a0 : lo, e = a1 - 1 < hi ? a1 - 1 : hi;
			sz[k] = e - s + 1;
			any = true;
		}
		if (!any)
			return false;
		*off = r.start > lo ? low(r.start) : 0;
		return true;
	}

	static void lower_set_top_maxindex(T *t, L *lower, B b)
	{
		// Blocks below the last one are used in full, so this one alone gets a limit.
		if (b == last_block(t))
			Tr::lower_set_maxindex(lower, low(t->maxindex));
	}

	// Returns the block's lower table, creating it if needed. Null means no table, a block past
	// maxindex, or failed memory.
	static L *alloc_lower(T *t, B b)
	{
		L *lower = lower_of(t, b);
		if (lower != nullptr || t == nullptr || t->top == nullptr)
			return lower;
		if (b > last_block(t))
			return nullptr;
		lower = nullptr;
		for (int r = 0; r < 2; r++) {
			if (t->range[r].end == 0)
				continue;
			LI off;
			U sz[3];
			if (!part_in_block(t->range[r], b, &off, sz))
				continue;
			// A creation record has no start field, so sizes can be handed over at creation just
			// for a part that begins at offset 0.
			if (lower == nullptr && off == 0) {
				lower = Tr::lower_create(sz[0], sz[1], sz[2], t->invalid_mask);
				if (lower == nullptr)
					return nullptr;
				continue;
			}
			if (lower == nullptr) {
				// The part starts inside the block, so the table is created without areas and the
				// part is added at its offset.
				lower = Tr::lower_create(0, 0, 0, t->invalid_mask);
				if (lower == nullptr)
					return nullptr;
			}
			Tr::lower_add_range(lower, off, sz[0], sz[1], sz[2]);
		}
		if (lower == nullptr) {
			lower = Tr::lower_create(0, 0, 0, t->invalid_mask);
			if (lower == nullptr)
				return nullptr;
		}
		// Packing and limit are set before the table is entered in the upper one, so a table found
		// there is already configured.
		Tr::lower_set_packed(lower, t->packed);
		lower_set_top_maxindex(t, lower, b);
		// The upper table did not take the pointer, so the new table is freed here or it would
		// leak.
		if (Tr::top_insert(t->top, lower, b) != 0) {
			Tr::lower_destroy(lower);
			return nullptr;
		}
		return lower;
	}

	static T *create(typename Tr::params *p)
	{
		if (p == nullptr)
			panic("Assertion %s (file %s, line %d) failed!", "p", Tr::file,
			      __LINE__);
		// Comparisons with the marker must cover the upper 24 bits at least.
		if ((p->invalid_mask & 0xffffff00u) != 0xffffff00u)
			return nullptr;
		// M_NOWAIT can fail, hence the test below. M_ZERO matters too: it leaves range[1].end at
		// 0, which means unused, and max_entry and low_block at 0.
		T *t = (T *)malloc(sizeof(T), Tr::mtype, M_NOWAIT | M_ZERO);
		if (t == nullptr)
			return nullptr;
		t->invalid_mask = p->invalid_mask;
		t->top = Tr::top_create(p->invalid_mask);
		if (t->top == nullptr) {
			free(t, Tr::mtype);
			return nullptr;
		}
		t->maxindex = Tr::maxindex_default;
		t->range[0].start = 0;
		t->range[0].nres = p->nres;
		t->range[0].npriv = p->npriv;
		t->range[0].nlocal = p->nlocal;
		t->range[0].end = Tr::maxindex_default;
		return t;
	}

	// Calls f(block, lower) for every lower table in block order.
	template <class F>
	static void for_each_lower(T *t, F f)
	{
		B b, nb;
		L *lower = (L *)Tr::top_getnext(t->top, nullptr, &b);
		while (lower != nullptr) {
			f(b, lower);
			// The walk continues from the block number, not from the lower table, so f may free
			// the table it was given, as destroy does.
			lower = (L *)Tr::top_getnext(t->top, &b, &nb);
			b = nb;
		}
	}

	static int destroy(T *t)
	{
		if (t == nullptr)
			return 0;
		int n = 0;
		if (t->top != nullptr) {
			for_each_lower(t, [&](B, L *lower) { n += Tr::lower_destroy(lower); });
			// Its own count is dropped, since the entries of the upper table are lower tables and
			// not values.
			Tr::top_destroy(t->top);
		}
		free(t, Tr::mtype);
		return n;
	}

	// One past the highest index in use. A 32-bit table whose last index
	// is in use holds 0 in its 32-bit max_entry (the count wraps); the
	// slot itself tells that table from an empty one.
	static uint64_t high_water(T *t)
	{
		uint64_t m = t->max_entry;
		if constexpr (sizeof(U) == 4) {
			// Markers are included because a marked slot is still in use.
			if (m == 0 && lookup_including_invalid(t, (U)~(U)0) != nullptr)
				m = (uint64_t)1 << 32;
		}
		return m;
	}

	static void raise_max_entry(T *t, U i, uint64_t before)
	{
		// Compared in 64 bits: once the last index of a 32-bit table is in use, before is 2^32, no
		// i reaches it, and the wrapped 0 stays in place.
		if ((uint64_t)i >= before)
			t->max_entry = (U)(i + 1);
	}

	// A table of its own refuses the last index of the type, so that its
	// max_entry, which others read, never wraps. A lower table of a wider
	// table takes it (whole): that index is a plain index one level up.
	static bool beyond(T *t, U i, bool whole)
	{
		return i > t->maxindex || (!whole && (U)(i + 1) == 0);
	}

	static int insert(T *t, void *v, U i, bool whole = false)
	{
		// Tested before alloc_lower, so a refused index creates no lower table.
		if (beyond(t, i, whole))
			return EINVAL;
		L *lower = alloc_lower(t, block(i));
		if (lower == nullptr)
			return ENOMEM;
		uint64_t before = high_water(t);
		int error = Tr::lower_insert(lower, v, low(i));
		if (error == 0)
			raise_max_entry(t, i, before);
		return error;
	}

	static void *lookup(T *t, U i)
	{
		L *lower = lower_of(t, block(i));
		return lower != nullptr ? Tr::lower_lookup(lower, low(i)) : nullptr;
	}

	static void *lookup_including_invalid(T *t, U i)
	{
		L *lower = lower_of(t, block(i));
		return lower != nullptr ? Tr::lower_lookup_incl(lower, low(i)) : nullptr;
	}

	static void remove(T *t, U i)
	{
		B b = block(i);
		L *lower = lower_of(t, b);
		if (lower == nullptr)
			return;
		uint64_t before = high_water(t);
		Tr::lower_remove(lower, low(i));
		// Without this a packed public allocation would start above the freed index.
		if (t->low_block > b)
			t->low_block = b;
		// The high-water mark changes just when the topmost index goes away; otherwise the work is
		// done.
		if ((uint64_t)i + 1 != before)
			return;
		// Walks down to the next block still in use and frees empty lower tables on the way. With
		// 5 and 0x20007 in a 32-bit table, removing the latter frees block 2, goes on to block 0,
		// whose own mark is 6, and sets max_entry to 6.
		for (;;) {
			lower = lower_of(t, b);
			if (lower != nullptr) {
				uint64_t lm = Tr::lower_max_entry(lower);
				if (lm != 0) {
					t->max_entry = (U)(base(b) + lm);
					return;
				}
				Tr::lower_destroy(lower);
				Tr::top_remove(t->top, b);
				// Stands if no lower block is found, which leaves the table marked empty.
				t->max_entry = 0;
			}
			if (b == 0)
				return;
			int64_t p = Tr::top_prev_used(t->top, b - 1);
			if (p < 0)
				return;
			b = (B)p;
		}
	}

	static int64_t prev_used(T *t, U i)
	{
		B b = block(i);
		LI li = low(i);
		for (;;) {
			L *lower = lower_of(t, b);
			if (lower != nullptr) {
				int64_t p = Tr::lower_prev_used(lower, li);
				if (p >= 0)
					return (int64_t)(base(b) + (U)p);
			}
			if (b == 0)
				return -1;
			int64_t pb = Tr::top_prev_used(t->top, b - 1);
			if (pb < 0)
				return -1;
			b = (B)pb;
			// In blocks below the first one the whole block qualifies, so the search starts at its
			// last slot.
			li = (LI)LMASK;
		}
	}

	static void *replace(T *t, U i, void *v)
	{
		L *lower = alloc_lower(t, block(i));
		return lower != nullptr ? Tr::lower_replace(lower, low(i), v) : nullptr;
	}

	static int invalidate(T *t, U i)
	{
		L *lower = lower_of(t, block(i));
		return lower != nullptr ? Tr::lower_invalidate(lower, low(i)) : 0;
	}

	// A reference in a block without a lower table creates the table: a
	// count that is not kept would let a referenced index be reissued.
	static int reference_dep(T *t, U i, bool whole = false)
	{
		if (t == nullptr || t->top == nullptr)
			return ENOENT;
		if (beyond(t, i, whole))
			return EINVAL;
		L *lower = alloc_lower(t, block(i));
		if (lower == nullptr)
			return ENOMEM;
		uint64_t before = high_water(t);
		int error = Tr::lower_reference(lower, low(i));
		if (error == 0)
			raise_max_entry(t, i, before);
		return error;
	}

	static int dereference_dep(T *t, U i)
	{
		if (t == nullptr || t->top == nullptr)
			return ENOENT;
		L *lower = lower_of(t, block(i));
		if (lower == nullptr)
			return 0;
		return Tr::lower_dereference(lower, low(i));
	}

	static int kind_of(int code)
	{
		switch (code) {
		case ITABLE_PRIVATE: return K_PRIV;
		case ITABLE_CHASSIS_LOCAL: return K_LOCAL;
		case ITABLE_PUBLIC: return K_PUB;
		}
		// Reserved indexes are not handed out by alloc, which turns this into EINVAL.
		return -1;
	}

	static B next_block(T *t, B b) { return b >= last_block(t) ? 0 : b + 1; }

	// Picks a start block for the kind, tries the lower tables present from there on, then goes on
	// creating them. ENOMEM from a lower table means that the block has no room and moves the
	// search on; other errors end it.
	static int alloc(T *t, T *dep, void *v, U *out, int code)
	{
		int k = kind_of(code);
		if (k < 0)
			return EINVAL;
		B sb;
		if (k == K_PRIV)
			sb = dep != nullptr ? 0 : private_min_low_table(t);
		else if (k == K_LOCAL)
			sb = chassis_local_min_low_table(t);
		else if (t->packed)
			sb = t->low_block;
		else if (Tr::wide_public_from_zero)
			sb = 0;
		else {
			// Past the last block (the table is used up to its last
			// index) the walk starts over at block 0.
			uint64_t top = high_water(t) >> SHIFT;
			sb = top > last_block(t) ? 0 : (B)top;
		}
		// low_block, for one, may lie past the last block after the limit was lowered.
		if (sb > last_block(t))
			sb = 0;
		LI li;
		B b = sb;
		// Existing lower tables first.
		for (;;) {
			L *lower = lower_of(t, b);
			if (lower == nullptr)
				break;
			L *dl = nullptr;
			// The dependency table gets a lower table for the same block, so that the lower
			// allocation has one to consult.
			if (dep != nullptr && (dl = alloc_lower(dep, b)) == nullptr)
				return ENOMEM;
			int error = Tr::lower_alloc(lower, dl, v, &li, code);
			if (error == 0)
				return done(t, b, li, out, k);
			if (error != ENOMEM)
				return error;
			b = next_block(t, b);
			// Back at the start block: the walk wraps from the last block to 0, so this is what
			// ends it when the blocks are full.
			if (b == sb)
				return ENOMEM;
		}
		// Then new ones. Blocks past the kind's last index cannot hold
		// it: the walk stops there, with or without a dependency table,
		// instead of creating a lower table for every block of the space.
		B kind_last = k == K_PUB ? last_block(t) : kind_max_low_table(t, k);
		for (;;) {
			if (k != K_PUB && b > kind_last)
				return ENOMEM;
			L *lower = alloc_lower(t, b);
			if (lower == nullptr)
				return ENOMEM;
			L *dl = nullptr;
			if (dep != nullptr && (dl = alloc_lower(dep, b)) == nullptr)
				return ENOMEM;
			int error = Tr::lower_alloc(lower, dl, v, &li, code);
			if (error == 0)
				return done(t, b, li, out, k);
			// The traits of the 48- and 64-bit tables stop after one new lower table, which spans
			// 2^32 indexes; the 32-bit table tries further blocks.
			if (error != ENOMEM || Tr::single_new_lower)
				return error;
			b = next_block(t, b);
			if (b == sb)
				return ENOMEM;
		}
	}

	static int done(T *t, B b, LI li, U *out, int k)
	{
		U i = base(b) + (U)li;
		if (t->packed && k == K_PUB)
			t->low_block = b;
		// The slot is stored already: an empty table that was given its
		// last index reads as used up to the top, which is right.
		raise_max_entry(t, i, high_water(t));
		*out = i;
		return 0;
	}

	// Finds the next value after key, first in the key's block and then in later ones. *key is
	// read before *out is written, so both may point to the same variable.
	static void *getnext(T *t, U *key, U *out, int sel)
	{
		if (sel != ITABLE_WALK_ALL && sel != ITABLE_WALK_RES_PRIV &&
		    sel != ITABLE_WALK_RES_LOCAL)
			return nullptr;
		if (t == nullptr || t->top == nullptr)
			return nullptr;
		// Restricted walks end at the block where the private or chassis-local area of the last
		// range ends.
		B stop = sel == ITABLE_WALK_RES_PRIV	? private_max_low_table(t)
			 : sel == ITABLE_WALK_RES_LOCAL ? chassis_local_max_low_table(t)
							: (B)~(B)0;
		LI lo;
		B b;
		L *lower;
		if (key != nullptr) {
			b = block(*key);
			if (b > stop)
				return nullptr;
			lower = lower_of(t, b);
			if (lower != nullptr) {
				LI lk = low(*key);
				void *v = Tr::lower_getnext(lower, &lk, &lo, sel);
				if (v != nullptr) {
					if (out != nullptr)
						*out = base(b) + (U)lo;
					return v;
				}
			}
			B nb;
			// Also right when the key's block has no lower table: the upper walk moves to the next
			// block that has one.
			lower = (L *)Tr::top_getnext(t->top, &b, &nb);
			b = nb;
		} else {
			lower = (L *)Tr::top_getnext(t->top, nullptr, &b);
		}
		// A lower table may hold nothing that sel accepts, so a null result moves on to the next
		// block.
		while (lower != nullptr && b <= stop) {
			void *v = Tr::lower_getnext(lower, nullptr, &lo, sel);
			if (v != nullptr) {
				if (out != nullptr)
					*out = base(b) + (U)lo;
				return v;
			}
			if (b == stop)
				break;
			B nb;
			lower = (L *)Tr::top_getnext(t->top, &b, &nb);
			b = nb;
		}
		return nullptr;
	}

	static void set_packed(T *t, int flag)
	{
		if (t == nullptr || t->packed == (uint16_t)flag)
			return;
		t->packed = (uint16_t)flag;
		for_each_lower(t, [&](B, L *lower) { Tr::lower_set_packed(lower, flag); });
	}

	static void set_maxindex(T *t, U n)
	{
		if (t == nullptr || n == 0)
			return;
		// The old last block was cut short and gets its full size back. Going from 0x100ff to
		// 0x300ff in a 32-bit table restores block 1 to 65536 slots and limits block 3 to 256.
		if (t->maxindex != Tr::maxindex_default) {
			L *old = lower_of(t, block(t->maxindex));
			if (old != nullptr)
				Tr::lower_reset_maxindex(old);
		}
		t->maxindex = n;
		L *lower = lower_of(t, block(n));
		if (lower != nullptr)
			Tr::lower_set_maxindex(lower, low(n));
		t->range[last_range(t)].end = n;
	}

	// Changes the end of the last range in use; maxindex and the lower tables stay as they are.
	static void set_max_public_index(T *t, U n)
	{
		if (t->range[1].end != 0)
			t->range[1].end = n;
		else if (t->range[0].end != 0)
			t->range[0].end = n;
	}

	// Pushes range r's areas into the lower tables that already exist.
	static void add_lower_range(T *t, int r)
	{
		const auto &rg = t->range[r];
		U last = area_start(rg, K_PUB);
		if (last == rg.start)
			return;
		B first = block(rg.start), lastb = block(last - 1);
		// The exit test sits before the increment, because b would wrap to 0 after the highest
		// block number and a bound in the loop head would not stop it.
		for (B b = first;; b++) {
			L *lower = lower_of(t, b);
			LI off;
			U sz[3];
			if (lower != nullptr && part_in_block(rg, b, &off, sz))
				Tr::lower_add_range(lower, off, sz[0], sz[1], sz[2]);
			if (b == lastb)
				break;
		}
	}

	static int add_range(T *t, U s, U nres, U npriv, U nlocal)
	{
		if (nres == 0 && npriv == 0 && nlocal == 0)
			return 1;
		// A range cannot be laid under indexes already in use: s must be at or above the
		// high-water mark.
		if (high_water(t) > s)
			return EINVAL;
		auto &r0 = t->range[0];
		auto &r1 = t->range[1];
		int r;
		if (s == 0 || s == r0.start) {
			// A range that has reserved or private indexes keeps its sizes.
			if (r0.nres != 0 || r0.npriv != 0)
				return EINVAL;
			r0.start = s;
			r = 0;
		} else if (s == r1.start) {
			if (r1.nres != 0 || r1.npriv != 0)
				return EINVAL;
			r = 1;
		} else {
			if (r1.end != 0)
				return 1;
			if (s <= r0.start || s >= r0.end)
				return EINVAL;
			// Splits range 0 at s. With an end of 0xffffffff and s = 1000, range 0 now ends at
			// 1000 and range 1 runs from 1000 to 0xffffffff.
			r1.start = s;
			r1.end = r0.end;
			r0.end = s;
			r = 1;
		}
		t->range[r].nres = nres;
		t->range[r].npriv = npriv;
		t->range[r].nlocal = nlocal;
		// Blocks without a lower table are skipped here and pick up the sizes in alloc_lower.
		add_lower_range(t, r);
		return 0;
	}
};

// An itable16 as the upper table.
struct Top16 {
	using block = uint16_t;
	static void *top_lookup(struct itable16 *t, block b) { return itable16_lookup(t, &b); }
	static int top_insert(struct itable16 *t, void *v, block b)
	{
		return itable16_insert(t, v, &b);
	}
	static void top_remove(struct itable16 *t, block b) { itable16_remove(t, &b); }
	static void *top_getnext(struct itable16 *t, block *key, block *out)
	{
		return itable16_getnext(t, key, out, ITABLE_WALK_ALL);
	}
	static int64_t top_prev_used(struct itable16 *t, block b)
	{
		return itable16_prev_used(t, b);
	}
	static struct itable16 *top_create(uint32_t mask)
	{
		// The upper table has no areas, since its slots are filled by insert at a known block
		// number and not by alloc.
		struct itable16_params p = {0, 0, 0, 0, mask};
		return itable16_create_with_invalid_mask(&p);
	}
	static void top_destroy(struct itable16 *t) { itable16_destroy(t); }
};

// An itable32 as the upper table.
struct Top32 {
	using block = uint32_t;
	static void *top_lookup(struct itable32 *t, block b) { return itable32_lookup(t, b); }
	static int top_insert(struct itable32 *t, void *v, block b)
	{
		return itable32_insert(t, v, b);
	}
	static void top_remove(struct itable32 *t, block b) { itable32_remove(t, b); }
	static void *top_getnext(struct itable32 *t, block *key, block *out)
	{
		return itable32_getnext(t, key, out, ITABLE_WALK_ALL);
	}
	static int64_t top_prev_used(struct itable32 *t, block b)
	{
		return itable32_prev_used(t, b);
	}
	static struct itable32 *top_create(uint32_t mask)
	{
		struct itable32_params p = {0, 0, 0, mask};
		return itable32_create_with_invalid_mask(&p);
	}
	static void top_destroy(struct itable32 *t) { itable32_destroy(t); }
};

// itable32 lower tables of the 48- and 64-bit tables.
struct Lower32 {
	using lower = struct itable32;
	using lower_index = uint32_t;
	static constexpr unsigned shift = 32;
	// An unpacked public allocation searches from block 0, so space in the first 2^32 indexes is
	// tried before later blocks.
	static constexpr bool wide_public_from_zero = true;
	static constexpr bool single_new_lower = true;
	static lower *lower_create(uint64_t nres, uint64_t npriv, uint64_t nlocal,
				   uint32_t mask)
	{
		struct itable32_params p = {(uint32_t)nres, (uint32_t)npriv,
					    (uint32_t)nlocal, mask};
		return itable32_create_with_invalid_mask(&p);
	}
	static int lower_destroy(lower *l) { return itable32_destroy(l); }
	static void lower_add_range(lower *l, uint32_t off, uint64_t a, uint64_t b,
				    uint64_t c)
	{
		itable32_add_range(l, off, (uint32_t)a, (uint32_t)b, (uint32_t)c);
	}
	static void lower_set_packed(lower *l, int f) { itable32_set_packed(l, f); }
	// Both levels use inclusive limits, so low is passed on without the + 1 that an itable16
	// needs.
	static void lower_set_maxindex(lower *l, uint32_t low) { itable32_set_maxindex(l, low); }
	static void lower_reset_maxindex(lower *l) { itable32_set_maxindex(l, ITABLE32_MAXINDEX); }
	// The plain max_entry would read 0 with the last index in use, and remove would then free the
	// table as empty.
	static uint64_t lower_max_entry(lower *l) { return itable32_high_water(l); }
	static int lower_insert(lower *l, void *v, uint32_t i)
	{
		// Index 0xffffffff of a lower table is ordinary one level up, for example 0x1ffffffff in
		// block 1, so the variant that accepts it is used.
		return itable32_insert_whole(l, v, i);
	}
	static void *lower_lookup(lower *l, uint32_t i) { return itable32_lookup(l, i); }
	static void *lower_lookup_incl(lower *l, uint32_t i)
	{
		return itable32_lookup_including_invalid(l, i);
	}
	static void lower_remove(lower *l, uint32_t i) { itable32_remove(l, i); }
	static void *lower_replace(lower *l, uint32_t i, void *v)
	{
		return itable32_replace(l, i, v);
	}
	static int lower_invalidate(lower *l, uint32_t i) { return itable32_invalidate(l, i); }
	static int lower_reference(lower *l, uint32_t i)
	{
		return itable32_reference_whole(l, i);
	}
	static int lower_dereference(lower *l, uint32_t i)
	{
		return itable32_dereference_dep(l, i);
	}
	static int lower_alloc(lower *l, lower *dep, void *v, uint32_t *out, int code)
	{
		return dep != nullptr ? itable32_alloc_with_dep(l, dep, v, out, code)
				      : itable32_alloc(l, v, out, code);
	}
	static void *lower_getnext(lower *l, uint32_t *key, uint32_t *out, int sel)
	{
		return itable32_getnext(l, key, out, sel);
	}
	static int64_t lower_prev_used(lower *l, uint32_t i) { return itable32_prev_used(l, i); }
};

} // namespace itable_wide
