/*
 * Predicts, call by call, what an index table should answer, so that results and hints can be
 * compared exactly. M16 divides its indexes into at most two ranges, each cut into four
 * consecutive areas by kind, and allocates either from a per-kind hint upwards or from a per-kind
 * high-water mark. MW adds a level: the high bits of an index pick a block, the low bits go to
 * that block's lower model, which is built on first use from the parts of the ranges that fall
 * inside the block. An empty slot reads as 0, while a marker value occupies its slot but is hidden
 * from lookups and walks. Ranges have to be added in ascending order and before entries are stored
 * above their start.
 */
#pragma once
// Reference models of the index tables: slots in a std::map, every derived
// value (high-water marks, walks, searches) found by brute force, and the
// hint rules kept as the tables keep them, so allocations compare exactly.

#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

namespace itmodel {

constexpr int ENOMEM_ = 12, EINVAL_ = 22, EEXIST_ = 17, ENOSPC_ = 28;
// The order is the layout: areas lie in this sequence inside a range, and astart() and aend() do
// arithmetic on these values.
enum { RES, PRIV, LOCAL, PUB };

// Accepts exactly one of the bits 1, 2, 4 and 8; a combination such as 3 gives -1, which
// M16::alloc reports as ENOMEM_.
inline int kind_of(int code)
{
	switch (code) {
	case 1: return RES;
	case 2: return PRIV;
	case 4: return LOCAL;
	case 8: return PUB;
	}
	return -1;
}

// One range of indexes. Just the sizes are stored and the area limits follow from them: start 0,
// nres 16, npriv 100, nlocal 0 and end 65536 put RES at 0-15, PRIV at 16-115, nothing in LOCAL,
// and PUB from 116 on. An end of 0 means the range is not in use.
struct R {
	uint64_t start = 0, nres = 0, npriv = 0, nlocal = 0, end = 0;
	uint64_t astart(int k) const
	{
		uint64_t s = start;
		if (k > RES) s += nres;
		if (k > PRIV) s += npriv;
		if (k > LOCAL) s += nlocal;
		return s;
	}
	// Exclusive limit. PUB has no size of its own, so it runs to the end of the range.
	uint64_t aend(int k) const { return k == PUB ? end : astart(k + 1); }
};

struct Hit {
	uint64_t v = 0, idx = 0;
};

// The 16-bit table.
struct M16 {
	uint32_t mask = 0xffffffff;
	// maxindex is exclusive here, whereas MW keeps the last valid index under the same name;
	// lower_set_max converts between them.
	uint64_t max_entry = 0, maxindex = 65536;
	R r[2];
	// maxk is one past the highest index taken for a kind, 0 meaning none yet; next is where the
	// search for a free slot of that kind begins.
	uint64_t maxk[4] = {}, next[4] = {};
	// packed makes alloc fill gaps before going past the mark; head_grow lets the gap search
	// create leaf arrays that do not exist yet.
	uint32_t packed = 0, head_grow = 0;
	std::map<uint64_t, uint32_t> s;
	// Leaves are added but never dropped, even when their last slot is cleared, because replace
	// and head_search behave differently where no leaf exists.
	std::set<uint64_t> leaves;   // leaf arrays that exist (index >> 6)

	void init(uint64_t nres, uint64_t npriv, uint64_t nlocal, uint32_t hg, uint32_t m)
	{
		mask = m;
		head_grow = hg;
		r[0] = {0, nres, npriv, nlocal, 65536};
		next[RES] = 0, next[PRIV] = nres, next[LOCAL] = nres + npriv;
		next[PUB] = nres + npriv + nlocal;
	}
	// Bits outside the mask are ignored: with mask 0xffffff00, 0x3fffff12 is a marker as well as
	// 0x3fffffff.
	bool marker(uint32_t v) const { return (v & mask) == (mask & 0x3fffffff); }
	uint32_t get(uint64_t i) const
	{
		auto it = s.find(i);
		return it == s.end() ? 0 : it->second;
	}
	// An unused second range has every area end at 0 and so claims no index. Indexes past the last
	// range end give -1, and callers then leave the per-kind state alone.
	int area(uint64_t i) const
	{
		for (const R &rg : r) {
			if (rg.start > i)
				continue;
			for (int k = RES; k <= PUB; k++)
				if (i < rg.aend(k))
					return k;
		}
		return -1;
	}
	uint64_t nonpublic_end() const
	{
		uint64_t e = r[1].astart(PUB);
		return e ? e : r[0].astart(PUB);
	}
	// Raw store that leaves marks and hints untouched. Zero erases the key, so s holds occupied
	// slots only and its ordering can be used directly for searches.
	void put(uint64_t i, uint32_t v)
	{
		leaves.insert(i >> 6);
		if (v)
			s[i] = v;
		else
			s.erase(i);
	}
	void raise(uint64_t i)
	{
		if (i >= max_entry)
			max_entry = i + 1;
		int k = area(i);
		if (k >= 0 && maxk[k] <= i)
			maxk[k] = i + 1;
	}
	// The leaf is created before the slot is examined, so even a refused insert makes it visible
	// to replace and head_search.
	int insert(uint32_t v, uint64_t i)
	{
		if (i >= maxindex)
			return EINVAL_;
		leaves.insert(i >> 6);
		uint32_t old = get(i);
		// A marked slot is locked against every insert, including another marker; remove is what
		// frees it.
		if (old && marker(old))
			return ENOMEM_;
		// Marking an empty slot succeeds but stores nothing, so a marker can only take the place
		// of a live value.
		if (marker(v) && !old)
			return 0;
		put(i, v);
		raise(i);
		return 0;
	}
	uint32_t lookup(uint64_t i) const
	{
		uint32_t v = get(i);
		return v && !marker(v) ? v : 0;
	}
	uint32_t lookup_incl(uint64_t i) const { return get(i); }
	// One past the highest occupied index of kind k, or 0.
	uint64_t kind_high(int k) const
	{
		for (auto it = s.rbegin(); it != s.rend(); ++it)
			if (area(it->first) == k)
				return it->first + 1;
		return 0;
	}
	// A kind's new high-water mark after its top was removed: the highest
	// slot at or below c in the kind's area, second range first, bounded
	// by max_entry (entries left outside the areas by a lowered maxindex
	// are not looked for).
	void update_kind(int k, uint64_t c)
	{
		for (int ri = 1; ri >= 0; ri--) {
			const R &rg = r[ri];
			if (!rg.end)
				continue;
			uint64_t lo = rg.astart(k), hi = rg.aend(k);
			// Cleared first, so that a kind with nothing left ends up with mark 0.
			maxk[k] = 0;
			if (!hi)
				return;
			uint64_t cc = std::min(c, hi - 1);
			if (lo <= max_entry && cc > max_entry)
				cc = max_entry;
			// The removed index lies below this range's area, so the search goes on in the first
			// range.
			if (cc < lo)
				continue;
			// Stepping back from upper_bound gives the greatest key at or below cc: with keys 20
			// and 35 and cc 30 it lands on 20, making the mark 21.
			auto it = s.upper_bound(cc);
			if (it != s.begin() && (--it)->first >= lo) {
				maxk[k] = it->first + 1;
				return;
			}
			if (lo == 0)
				return;
		}
	}
	void remove(uint64_t i)
	{
		if (!get(i))
			return;
		s.erase(i);
		int k = area(i);
		// Pull the hint back, or head_search would start above the freed slot and miss it.
		if (k >= 0 && i < next[k])
			next[k] = i;
		if (i == max_entry - 1)
			max_entry = s.empty() ? 0 : s.rbegin()->first + 1;
		if (max_entry == 0) {
			for (auto &m : maxk)
				m = 0;
			return;
		}
		// A mark of 0 wraps to the largest uint64_t here and therefore matches no index.
		for (int kk = PUB; kk >= RES; kk--)
			if (maxk[kk] - 1 == i) {
				update_kind(kk, i + 1);
				break;
			}
	}
	// Swaps without regard to markers and without moving marks or hints; storing 0 empties the
	// slot but leaves max_entry as it was. A missing leaf or an index at or past max_entry gives 0
	// and stores nothing.
	uint32_t replace(uint64_t i, uint32_t v)
	{
		if (i >= max_entry || !leaves.count(i >> 6))
			return 0;
		uint32_t old = get(i);
		put(i, v);
		return old;
	}
	int invalidate(uint64_t i) { return insert(0x3fffffff, i); }
	// A slot counts as taken in the other table when it holds a live value; a marker there does
	// not block.
	template <class D>
	static bool dep_taken(const D *dep, uint64_t i)
	{
		if (!dep)
			return false;
		uint32_t v = dep->get(i);
		return v && !dep->marker(v);
	}
	// Takes the first slot free in both tables. The hint stops at the first slot blocked by dep
	// alone, since dep may release it later: with hint 10, slot 10 taken in dep and 11 free, 11 is
	// handed out and next stays 10. With nothing blocked, next becomes one past the slot used.
	int head_search(const M16 *dep, uint32_t v, uint64_t *out, int k, uint64_t hint,
			uint64_t limit)
	{
		bool met = false;
		for (uint64_t i = hint; i < limit; i++) {
			// Without head_grow the search ends at the first missing leaf, even if later leaves
			// have room.
			if (!leaves.count(i >> 6)) {
				if (!head_grow)
					return ENOMEM_;
				leaves.insert(i >> 6);
			}
			if (get(i))
				continue;
			if (dep_taken(dep, i)) {
				if (!met)
					next[k] = i;
				met = true;
				continue;
			}
			if (!met)
				next[k] = i + 1;
			put(i, v);
			*out = i;
			if (max_entry < i + 1)
				max_entry = i + 1;
			if (maxk[k] < i + 1)
				maxk[k] = i + 1;
			return 0;
		}
		return ENOMEM_;
	}
	int head(const M16 *dep, uint32_t v, uint64_t *out, int k)
	{
		uint64_t limit = r[0].aend(k), hint = next[k];
		if (hint < limit)
			return head_search(dep, v, out, k, hint, limit);
		if (!r[1].start)
			return ENOMEM_;
		// Only a hint exactly at the first area's end moves on; a larger one already points into
		// the second range and must keep its place.
		if (hint == limit)
			next[k] = r[1].astart(k);
		limit = r[1].aend(k), hint = next[k];
		if (hint < limit)
			return head_search(dep, v, out, k, hint, limit);
		return ENOMEM_;
	}
	int tail_at(const M16 *dep, uint32_t v, uint64_t *out, int k, uint64_t start,
		    uint64_t limit)
	{
		// A replace can fill an empty slot behind the tables' bookkeeping:
		// an occupied start is passed over, never overwritten.
		uint64_t i = start;
		while (i < limit && (dep_taken(dep, i) || get(i)))
			i++;
		if (i == limit)
			return ENOMEM_;
		put(i, v);
		*out = i;
		if (max_entry < i + 1)
			max_entry = i + 1;
		// The search began at or above the old mark, so this cannot lower it.
		maxk[k] = i + 1;
		return 0;
	}
	int tail(const M16 *dep, uint32_t v, uint64_t *out, int k)
	{
		// Gaps below the mark are not considered here. When the mark reaches the end of the first
		// range's area, or that area is empty, it jumps to the same kind's area in the second
		// range.
		for (int ri = 0; ri < 2; ri++) {
			uint64_t start = maxk[k] ? maxk[k] : r[ri].astart(k);
			uint64_t limit = r[ri].aend(k);
			if (start < limit)
				return tail_at(dep, v, out, k, start, limit);
			if (ri == 0 && r[1].start) {
				if (start == limit)
					maxk[k] = r[1].astart(k);
				continue;
			}
			break;
		}
		return ENOMEM_;
	}
	int alloc(const M16 *dep, uint32_t v, uint64_t *out, int code)
	{
		int k = kind_of(code);
		if (k < 0)
			return ENOMEM_;
		if (packed) {
			int e = head(dep, v, out, k);
			return e ? tail(dep, v, out, k) : 0;
		}
		int e = tail(dep, v, out, k);
		return e ? head(dep, v, out, k) : 0;
	}
	bool in_walk(uint64_t i, int sel) const
	{
		// The selector is the sum of the kind codes: 15 is everything, 3 is RES with PRIV, 5 is
		// RES with LOCAL. RES and PRIV are adjacent and need one comparison; RES and LOCAL need
		// two.
		if (sel == 15)
			return i < max_entry;
		for (int ri = 0; ri < 2; ri++) {
			if (ri == 1 && !r[1].start)
				break;
			const R &rg = r[ri];
			if (sel == 3 && i >= rg.start && i < rg.astart(LOCAL))
				return true;
			if (sel == 5 && ((i >= rg.start && i < rg.astart(PRIV)) ||
					 (i >= rg.astart(LOCAL) && i < rg.astart(PUB))))
				return true;
		}
		return false;
	}
	bool getnext(const uint64_t *key, int sel, Hit *h) const
	{
		if (sel != 15 && sel != 3 && sel != 5)
			return false;
		// A key continues strictly after itself, so feeding back the last index found visits each
		// live slot once.
		auto it = key ? s.upper_bound(*key) : s.begin();
		for (; it != s.end(); ++it)
			if (!marker(it->second) && in_walk(it->first, sel)) {
				*h = {it->second, it->first};
				return true;
			}
		return false;
	}
	// The slot value is the reference count. A marker counts as 0, but insert still refuses the
	// slot with ENOMEM_.
	int ref(uint64_t i)
	{
		uint32_t v = get(i);
		if (marker(v))
			v = 0;
		return insert(v + 1, i);
	}
	int deref(uint64_t i)
	{
		uint32_t v = get(i);
		if (!v)
			return 0;
		// The last reference goes through remove, so marks and hints follow; storing 0 would leave
		// them behind.
		if (v == 1) {
			remove(i);
			return 0;
		}
		return insert(v - 1, i);
	}
	void set_packed(int f) { packed = (uint32_t)f; }
	void set_maxindex(uint64_t n)
	{
		if (n < 1 || n > 65536)
			return;
		// The limit cannot cut into the non-public areas: if they end at 200, asking for 100 gives
		// 200.
		uint64_t e = nonpublic_end();
		maxindex = n > e ? n : e;
		(r[1].end ? r[1].end : r[0].end) = maxindex;
	}
	// Moves the end of the public area alone; maxindex, and with it what insert accepts, stays
	// unchanged.
	void set_max_public(uint64_t n)
	{
		if (n < 1 || n > 65536)
			return;
		if (r[1].end)
			r[1].end = n;
		else if (r[0].end)
			r[0].end = n;
	}
	int set_chassis_local(uint64_t n)
	{
		if (r[0].nlocal)
			return EEXIST_;
		uint64_t np = r[0].nres + r[0].npriv;
		// Nothing may be stored past RES and PRIV yet, because the new area takes over the start
		// of PUB.
		if (np < max_entry || np + n > maxindex)
			return ENOSPC_;
		r[0].nlocal = n;
		next[LOCAL] = np;
		if (next[PUB] < np + n)
			next[PUB] = np + n;
		return 0;
	}
	int add_range(uint64_t st, uint64_t a, uint64_t b, uint64_t c, bool wide_refill = false)
	{
		if (!a && !b && !c)
			return 1;
		if (max_entry && max_entry > st)
			return EINVAL_;
		if (st + a + b + c > 65536)
			return EINVAL_;
		auto full = [&](const R &x) {
			return wide_refill ? (x.nres || x.npriv) : (x.nres || x.npriv || x.nlocal);
		};
		if (st == 0 || st == r[0].start) {
			if (full(r[0]))
				return EINVAL_;
			r[0].start = st, r[0].nres = a, r[0].npriv = b, r[0].nlocal = c;
			return 0;
		}
		// st is non-zero by now, so an unused second range, whose start is 0, cannot match.
		if (st == r[1].start) {
			if (full(r[1]))
				return EINVAL_;
			r[1].nres = a, r[1].npriv = b, r[1].nlocal = c;
			return 0;
		}
		if (r[1].end)
			return 1;
		if (st <= r[0].start || st >= r[0].end)
			return EINVAL_;
		// The new range takes the tail of the first: adding one at 1000 to 0-65535 leaves 0-999
		// and 1000-65535.
		r[1] = {st, a, b, c, r[0].end};
		r[0].end = st;
		return 0;
	}
	int count() const { return (int)s.size(); }
};

// Two-level wide table over lower models Lw (M16 for 32 bits, a 32-bit
// MW for 48 and 64 bits).
template <class Lw, unsigned SHIFT, bool WIDE_LOWER>
struct MW {
	static constexpr uint64_t BS = 1ull << SHIFT;
	uint32_t mask = 0xffffffff;
	uint64_t max_entry = 0, maxindex, maxdefault;
	R r[2];
	uint32_t packed = 0;
	// Block where a packed public allocation starts looking; remove lowers it and done sets it.
	uint64_t low_block = 0;
	uint64_t nblocks;   // number of blocks the upper table can hold
	// Map elements stay put when others are added, so a pointer from get_lower survives the
	// creation of further blocks.
	std::map<uint64_t, Lw> lw;

	MW(uint64_t maxdef, uint64_t nb) : maxindex(maxdef), maxdefault(maxdef), nblocks(nb) {}
	void init(uint64_t nres, uint64_t npriv, uint64_t nlocal, uint32_t m)
	{
		mask = m;
		r[0] = {0, nres, npriv, nlocal, maxdefault};
	}
	static uint64_t blk(uint64_t i) { return i >> SHIFT; }
	uint64_t lastb() const { return blk(maxindex); }
	Lw *find(uint64_t b)
	{
		auto it = lw.find(b);
		return it == lw.end() ? nullptr : &it->second;
	}
	const Lw *find(uint64_t b) const
	{
		auto it = lw.find(b);
		return it == lw.end() ? nullptr : &it->second;
	}
	Lw make_lower(uint64_t a, uint64_t b, uint64_t c)
	{
		if constexpr (WIDE_LOWER) {
			Lw l(0xffffffffull, 65536);
			l.init(a, b, c, mask);
			return l;
		} else {
			Lw l;
			l.init(a, b, c, 0, mask);
			return l;
		}
	}
	static void lower_set_max(Lw &l, uint64_t lowmax)
	{
		if constexpr (WIDE_LOWER)
			l.set_maxindex(lowmax);
		else
			l.set_maxindex(lowmax + 1);
	}
	static void lower_reset_max(Lw &l)
	{
		if constexpr (WIDE_LOWER)
			l.set_maxindex(0xffffffffull);
		else
			l.set_maxindex(65536);
	}
	static void lower_add_range(Lw &l, uint64_t off, uint64_t a, uint64_t b, uint64_t c)
	{
		if constexpr (WIDE_LOWER)
			l.add_range(off, a, b, c);
		else
			l.add_range(off, a, b, c, false);
	}
	// Intersects the three non-public areas with block b and returns false if none reaches into
	// it. With 65536 per block, nres 16 and npriv 70000 from 0, block 0 gets sizes 16 and 65520,
	// block 1 gets 4480 of PRIV.
	bool part(const R &rg, uint64_t b, uint64_t *off, uint64_t sz[3]) const
	{
		uint64_t lo = b * BS, hi = lo + BS;   // hi exclusive (no overflow in tests)
		bool any = false;
		for (int k = RES; k <= LOCAL; k++) {
			uint64_t a0 = std::max(rg.astart(k), lo), a1 = std::min(rg.astart(k + 1), hi);
			sz[k] = a1 > a0 ? a1 - a0 : 0;
			any |= sz[k] != 0;
		}
		*off = rg.start > lo ? rg.start - lo : 0;
		return any;
	}
	Lw *get_lower(uint64_t b)
	{
		if (Lw *l = find(b))
			return l;
		if (b > lastb())
			return nullptr;
		bool have = false;
		// Without any non-public part the whole block is public.
		Lw l = make_lower(0, 0, 0);
		for (const R &rg : r) {
			if (!rg.end)
				continue;
			uint64_t off, sz[3];
			if (!part(rg, b, &off, sz))
				continue;
			if (!have && off == 0)
				l = make_lower(sz[0], sz[1], sz[2]);
			else
				lower_add_range(l, off, sz[0], sz[1], sz[2]);
			have = true;
		}
		l.set_packed(packed);
		// Has to follow the ranges: the lower limit is checked against the non-public areas and
		// becomes the end of the last range.
		if (b == lastb())
			lower_set_max(l, maxindex & (BS - 1));
		return &lw.emplace(b, std::move(l)).first->second;
	}
	int insert(uint32_t v, uint64_t i)
	{
		if (i > maxindex)
			return EINVAL_;
		// Cannot be null, as the check above keeps the block at or below lastb().
		Lw *l = get_lower(blk(i));
		int e = l->insert(v, i & (BS - 1));
		if (!e && i >= max_entry)
			max_entry = i + 1;
		return e;
	}
	uint32_t lookup(uint64_t i) const
	{
		const Lw *l = find(blk(i));
		return l ? l->lookup(i & (BS - 1)) : 0;
	}
	uint32_t lookup_incl(uint64_t i) const
	{
		const Lw *l = find(blk(i));
		return l ? l->lookup_incl(i & (BS - 1)) : 0;
	}
	uint32_t get(uint64_t i) const { return lookup_incl(i); }
	bool marker(uint32_t v) const { return (v & mask) == (mask & 0x3fffffff); }
	void remove(uint64_t i)
	{
		uint64_t b = blk(i);
		Lw *l = find(b);
		if (!l)
			return;
		l->remove(i & (BS - 1));
		if (low_block > b)
			low_block = b;
		if (i + 1 != max_entry)
			return;
		// Walk down the existing lower tables.
		auto it = lw.upper_bound(b);
		// Goes down from the removed entry's block, erasing lower models that are empty, until one
		// still has entries. Block 2 with a lower max_entry of 5 gives 2 * 65536 + 5 = 131077.
		while (it != lw.begin()) {
			--it;
			if (it->second.max_entry) {
				max_entry = it->first * BS + it->second.max_entry;
				return;
			}
			max_entry = 0;
			it = lw.erase(it);
		}
	}
	uint32_t replace(uint64_t i, uint32_t v)
	{
		Lw *l = get_lower(blk(i));
		return l ? l->replace(i & (BS - 1), v) : 0;
	}
	int invalidate(uint64_t i)
	{
		Lw *l = find(blk(i));
		return l ? l->invalidate(i & (BS - 1)) : 0;
	}
	int ref(uint64_t i)
	{
		if (i > maxindex)
			return EINVAL_;
		Lw *l = get_lower(blk(i));
		int e = l->ref(i & (BS - 1));
		if (!e && i >= max_entry)
			max_entry = i + 1;
		return e;
	}
	int deref(uint64_t i)
	{
		Lw *l = find(blk(i));
		return l ? l->deref(i & (BS - 1)) : 0;
	}
	// Looks at the last range in use. The area end is exclusive, hence e - 1: a PRIV area ending
	// at 70016 has its last index, 70015, in block 1.
	uint64_t kind_last_block(int k) const
	{
		const R &rg = r[r[1].end ? 1 : 0];
		uint64_t e = rg.astart(k + 1);
		return e ? blk(e - 1) : 0;
	}
	uint64_t nextb(uint64_t b) const { return b >= lastb() ? 0 : b + 1; }
	int lower_alloc(Lw &l, Lw *dl, uint32_t v, uint64_t *lo, int code)
	{
		if constexpr (WIDE_LOWER)
			return l.alloc(dl, v, lo, code);
		else
			return l.alloc(dl, v, lo, code);
	}
	int alloc(MW *dep, uint32_t v, uint64_t *out, int code)
	{
		// RES cannot be allocated at this level, and an unknown code is EINVAL_ here, not ENOMEM_
		// as in M16.
		int k = code == 2 ? PRIV : code == 4 ? LOCAL : code == 8 ? PUB : -1;
		if (k < 0)
			return EINVAL_;
		uint64_t sb;
		if (k == PRIV)
			sb = dep ? 0 : blk(r[0].astart(PRIV));
		else if (k == LOCAL)
			sb = blk(r[0].astart(LOCAL));
		else if (packed)
			sb = low_block;
		else
			sb = WIDE_LOWER ? 0 : blk(max_entry);
		// A full last block puts max_entry one block too far, so the search wraps to block 0.
		if (sb > lastb())
			sb = 0;
		uint64_t b = sb, lo;
		// First pass: existing blocks only, wrapping after the last one. It stops at the first
		// block without a lower model, where the second pass takes over, or fails once it is back
		// at sb.
		for (;;) {
			Lw *l = find(b);
			if (!l)
				break;
			Lw *dl = dep ? dep->get_lower(b) : nullptr;
			int e = lower_alloc(*l, dl, v, &lo, code);
			if (!e)
				return done(b, lo, out, k);
			if (e != ENOMEM_)
				return e;
			b = nextb(b);
			if (b == sb)
				return ENOMEM_;
		}
		uint64_t kl = k == PUB ? lastb() : kind_last_block(k);
		for (;;) {
			// Private and local allocations must not create blocks beyond the one where their area
			// ends.
			if (k != PUB && b > kl)
				return ENOMEM_;
			Lw *l = get_lower(b);
			if (!l)
				return ENOMEM_;
			Lw *dl = dep ? dep->get_lower(b) : nullptr;
			int e = lower_alloc(*l, dl, v, &lo, code);
			if (!e)
				return done(b, lo, out, k);
			// With M16 below, a full block leads on to the next; with a wide lower model the first
			// failure in this pass is final.
			if (e != ENOMEM_ || WIDE_LOWER)
				return e;
			b = nextb(b);
			if (b == sb)
				return ENOMEM_;
		}
	}
	int done(uint64_t b, uint64_t lo, uint64_t *out, int k)
	{
		uint64_t i = b * BS + lo;
		if (packed && k == PUB)
			low_block = b;
		if (i >= max_entry)
			max_entry = i + 1;
		*out = i;
		return 0;
	}
	bool getnext(const uint64_t *key, int sel, Hit *h) const
	{
		if (sel != 15 && sel != 3 && sel != 5)
			return false;
		// Blocks past the selected kinds hold nothing to report, so restricted walks end early.
		uint64_t stop = sel == 3 ? kind_last_block(PRIV) : sel == 5 ? kind_last_block(LOCAL)
									     : ~0ull;
		for (auto it = key ? lw.lower_bound(blk(*key)) : lw.begin(); it != lw.end(); ++it) {
			auto &[b, l] = *it;
			if (b > stop)
				break;
			uint64_t lk = key ? (*key & (BS - 1)) : 0;
			// The low part of the key applies to its own block only; later blocks are walked from
			// their first slot.
			bool ok = key && b == blk(*key) ? l.getnext(&lk, sel, h) : l.getnext(nullptr, sel, h);
			if (ok) {
				h->idx += b * BS;
				return true;
			}
		}
		return false;
	}
	void set_packed(int f)
	{
		if (packed == (uint32_t)f)
			return;
		packed = (uint32_t)f;
		for (auto &[b, l] : lw)
			l.set_packed(f);
	}
	void set_maxindex(uint64_t n)
	{
		if (!n)
			return;
		// lastb() depends on maxindex, so the old last block must get its full size back before
		// the limit moves and the new last block is shortened.
		if (maxindex != maxdefault)
			if (Lw *l = find(lastb()))
				lower_reset_max(*l);
		maxindex = n;
		if (Lw *l = find(lastb()))
			lower_set_max(*l, n & (BS - 1));
		r[r[1].end ? 1 : 0].end = n;
	}
	int add_range(uint64_t st, uint64_t a, uint64_t b, uint64_t c)
	{
		if (!a && !b && !c)
			return 1;
		if (max_entry && max_entry > st)
			return EINVAL_;
		int ri;
		if (st == 0 || st == r[0].start) {
			// Chassis-local indexes alone do not make a range count as filled at this level.
			if (r[0].nres || r[0].npriv)
				return EINVAL_;
			r[0].start = st;
			ri = 0;
		} else if (st == r[1].start) {
			if (r[1].nres || r[1].npriv)
				return EINVAL_;
			ri = 1;
		} else {
			if (r[1].end)
				return 1;
			if (st <= r[0].start || st >= r[0].end)
				return EINVAL_;
			r[1].start = st, r[1].end = r[0].end, r[0].end = st;
			ri = 1;
		}
		r[ri].nres = a, r[ri].npriv = b, r[ri].nlocal = c;
		const R &rg = r[ri];
		uint64_t last = rg.astart(PUB);
		// Lower models that already exist need their share pushed down; blocks created later
		// derive it from r in get_lower.
		if (last != rg.start)
			for (auto &[bk, l] : lw) {
				if (bk < blk(rg.start) || bk > blk(last - 1))
					continue;
				uint64_t off, sz[3];
				if (part(rg, bk, &off, sz))
					lower_add_range(l, off, sz[0], sz[1], sz[2]);
			}
		return 0;
	}
	int set_chassis_local(uint64_t n)
	{
		if (r[0].nlocal)
			return EEXIST_;
		uint64_t np = r[0].nres + r[0].npriv;
		// The last condition keeps all non-public indexes of the first range within the first
		// 65536.
		if (np < max_entry || np + n > maxindex || np + n > 65536)
			return ENOSPC_;
		if constexpr (!WIDE_LOWER) {
			if (Lw *l = find(0)) {
				// Block 0 may be shorter than a full block, so its share is cut to the room left.
				// It is updated before r[0], so an error leaves this level unchanged.
				uint64_t used = l->r[0].nres + l->r[0].npriv;
				uint64_t room = l->maxindex > used ? l->maxindex - used : 0;
				int e = l->set_chassis_local(n < room ? n : room);
				if (e)
					return e;
			}
		}
		r[0].nlocal = n;
		return 0;
	}
	int count() const
	{
		int n = 0;
		for (auto &[b, l] : lw)
			n += l.count();
		return n;
	}
};

using M32 = MW<M16, 16, false>;
using M64 = MW<M32, 32, true>;

} // namespace itmodel
