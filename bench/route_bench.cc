// The route lookup structure on Internet-like prefix sets (prefix counts
// as arguments, default 100k and 500k: about 60 % /24, most of the rest
// /16-/23, clustered): forwarding lookups per second through the
// forwarding index, through the tree's descent with and without the
// first-byte cache, beside a plain DIR-24-8 table (the practical limit of
// a software lookup); bytes per route of the tree and of the index (the C
// library's in-use count, mallinfo2); adds per second, index upkeep
// included and without it, beside inserting the same prefixes into a
// std::map. Ratios are the tree's rate over the other's.

// The kernel's headers first, then its names for C library functions go.
// The native 64-bit program has no IPv4 code (its headers are i386's).
#ifndef ROUTE_BENCH_NATIVE64
#include "net/if/if_local.h"
#include "net/if/if_var.h"
#include "net/lookup/itable32.h"
#include "netinet/ip_var.h"
#include "sys/mbuf.h"
#endif
#include "net/route/route.h"
#include "vm/uma.h"
#include "libc_names.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "bench.h"
#include "prefix_set.h"
#include "route_stubs.h"


#ifndef ROUTE_BENCH_NATIVE64
constexpr bool WITH_IP = true;
// What the IPv4 lookups reach beyond the table they are handed: units and
// tables by index, which these lookups never ask for.
extern "C" {
struct itable32 *iftable[IF_AF_MAX];
void *itable32_lookup(struct itable32 *, uint32_t)
{
	return nullptr;
}
iff_t *iff_find(ifl_t *, int)
{
	return nullptr;
}
ifl_t *local_ifl_find(uint16_t)
{
	return nullptr;
}
rtb_t *rt_table_get(int, uint16_t)
{
	return nullptr;
}
rtb_t *lr_get_default_rtb(uint8_t, int)
{
	return nullptr;
}
struct m_tag *m_tag_locate(struct mbuf *, uint32_t, int, struct m_tag *)
{
	return nullptr;
}
}
#else
constexpr bool WITH_IP = false;
#define IP_RTLOOKUP_KEY_BITS 104
rtentry_t *ip_rtkey_match(rtb_t *, int, const uint8_t *, unsigned, uint32_t)
{
	return nullptr;
}
rtentry_t *ip_rtlookup(int, const uint8_t *, uint32_t, int, rtb_t *)
{
	return nullptr;
}
#endif

namespace {

using bench::internet;
using bench::mask;
using bench::Prefix;

size_t mismatches;

rtentry_t *make_route(const Prefix &p, uint8_t type)
{
	auto *rt = (rtentry_t *)std::calloc(1, sizeof(rtentry_t));
	rt->rt_plen = p.plen;
	rt->rt_type = type;
	uint8_t *k = (uint8_t *)rt->rt_prefix;
	for (int i = 0; i < 4; i++)
		k[i] = (uint8_t)(p.addr >> (24 - 8 * i));
	return rt;
}

// The C library's bytes in use, the large blocks it maps apart included.
size_t in_use()
{
	struct mallinfo2 mi = mallinfo2();
	return mi.uordblks + mi.hblkhd;
}

struct Tree {
	rtb_t rtb{};
	struct route_procs procs{};
	std::vector<rtentry_t *> routes;
	Tree(bool cache)
	{
		procs.rp_addrbits = 32;
		rtb.rtb_procs = &procs;
		rn_init(&rtb, cache ? RN_INIT_CACHE : 0, make_route({0, 0}, RTT_PERM));
	}
	~Tree()
	{
		rn_table_ops.rn_free(&rtb, [](void *, rtentry_t *rt) { std::free(rt); }, nullptr);
	}
	Tree(const Tree &) = delete;
	Tree &operator=(const Tree &) = delete;
};

// DIR-24-8: 2^24 32-bit entries for the first 24 bits (the width the
// practical ones use: a million prefixes need more than 2^15 blocks); an
// entry with the top bit set names a 256-entry block for the last 8.
struct Dir248 {
	static constexpr uint32_t BLOCK = 0x80000000u;
	std::vector<uint32_t> tbl24 = std::vector<uint32_t>(1u << 24, 0);
	std::vector<uint32_t> tbl8;
	std::vector<uint8_t> len24 = std::vector<uint8_t>(1u << 24, 0);
	std::vector<uint8_t> len8;
	void add(const Prefix &p, uint32_t nh)
	{
		if (p.plen <= 24) {
			uint32_t first = p.addr >> 8, count = 1u << (24 - p.plen);
			for (uint32_t i = first; i < first + count; i++) {
				if (tbl24[i] & BLOCK) {
					uint32_t b = (tbl24[i] & ~BLOCK) * 256u;
					for (uint32_t j = 0; j < 256; j++)
						if (len8[b + j] <= p.plen) {
							tbl8[b + j] = nh;
							len8[b + j] = p.plen;
						}
				} else if (len24[i] <= p.plen) {
					tbl24[i] = nh;
					len24[i] = p.plen;
				}
			}
			return;
		}
		uint32_t i = p.addr >> 8;
		if (!(tbl24[i] & BLOCK)) {
			uint32_t blk = (uint32_t)(tbl8.size() / 256);
			tbl8.resize(tbl8.size() + 256, tbl24[i]);
			len8.resize(len8.size() + 256, len24[i]);
			tbl24[i] = BLOCK | blk;
		}
		uint32_t b = (tbl24[i] & ~BLOCK) * 256u;
		uint32_t first = p.addr & 0xff, count = 1u << (32 - p.plen);
		for (uint32_t j = first; j < first + count; j++)
			if (len8[b + j] <= p.plen) {
				tbl8[b + j] = nh;
				len8[b + j] = p.plen;
			}
	}
	// The length of the prefix that lookup matched (0: none).
	uint8_t length(uint32_t a) const
	{
		uint32_t e = tbl24[a >> 8];
		if (e & BLOCK)
			return len8[(e & ~BLOCK) * 256u + (a & 0xff)];
		return len24[a >> 8];
	}
	uint32_t lookup(uint32_t a) const
	{
		uint32_t e = tbl24[a >> 8];
		if (e & BLOCK)
			return tbl8[(e & ~BLOCK) * 256u + (a & 0xff)];
		return e;
	}
};

// Where a lookup's time goes: the nodes it visits on the way down (from
// where the table lets it start) and the route records it reads, walked
// here over the tree's nodes as the lookup walks them.
struct Visits {
	double nodes = 0, records = 0;
};
Visits visits(Tree *t, const std::vector<std::array<uint8_t, 4>> &kb)
{
	Visits v;
	for (const auto &k : kb) {
		auto *x = (rnode *)t->rtb.rtb_root;
		if (t->rtb.rtb_rcache != nullptr)
			x = rcache_wide(t->rtb.rtb_rcache)[k[0] << 8 | k[1]];
		rtentry_t *leaf = nullptr;
		for (;;) {
			v.nodes++;
			int s = (k[x->rn_bit >> 3] >> (7 - (x->rn_bit & 7))) & 1;
			if (x->rn_bit >= 32 || (x->rn_flags & (s ? RNF_REMPTY : RNF_LEMPTY)))
				break;
			if (x->rn_flags & (s ? RNF_RLEAF : RNF_LLEAF)) {
				leaf = (rtentry_t *)x->rn_child[s];
				break;
			}
			x = (rnode *)x->rn_child[s];
		}
		rtentry_t *cand = leaf != nullptr ? leaf : (x->rn_flags & RNF_OWN) ? x->rn_list : nullptr;
		v.records++;
		unsigned agreed = cand->rt_plen;
		const auto *p = (const uint8_t *)cand->rt_prefix;
		for (unsigned i = 0; i * 8 < cand->rt_plen; i++)
			if (uint8_t d = p[i] ^ k[i]) {
				agreed = std::min<unsigned>(agreed, i * 8 + __builtin_clz(d) - 24);
				break;
			}
		(void)agreed;
		// The own lists above are judged by their nodes' bits and
		// odd-head flags: no record is read on the way back up.
	}
	v.nodes /= (double)kb.size();
	v.records /= (double)kb.size();
	return v;
}

// Lookups through the index while the table changes: 10,000 changes a
// second (a random route deleted, or one deleted before added again,
// alternately, one every 100 us) against the same lookups with the table
// still, in interleaved phases; the lookup rate kept is the ratio.
void churn(Tree *t, const std::vector<std::array<uint8_t, 4>> &kb, std::mt19937 &rng)
{
	constexpr int PHASES = 5;
	constexpr double PHASE_S = 0.3, SLOT_S = 100e-6;
	std::vector<rtentry_t *> out;
	std::vector<double> quiet, busy;
	double change_s = 0;
	unsigned changes = 0, bad = 0;
	size_t ki = 0;
	volatile uintptr_t sink = 0;
	auto lookups_until = [&](double end) {
		uint64_t n = 0;
		uintptr_t s = 0;
		do {
			for (int j = 0; j < 64; j++) {
				s += (uintptr_t)rn_table_ops.rn_lookup(&t->rtb, kb[ki].data());
				ki = ki + 1 == kb.size() ? 0 : ki + 1;
			}
			n += 64;
		} while (bench::now() < end);
		sink = s;
		return n;
	};
	for (int ph = 0; ph < PHASES; ph++) {
		double t0 = bench::now();
		quiet.push_back((double)lookups_until(t0 + PHASE_S) / (bench::now() - t0));
		t0 = bench::now();
		uint64_t n = 0;
		for (double slot = t0; slot < t0 + PHASE_S; slot += SLOT_S) {
			double c0 = bench::now();
			if (changes % 2 == 0 || out.empty()) {
				size_t i = rng() % t->routes.size();
				rtentry_t *rt = t->routes[i];
				t->routes[i] = t->routes.back();
				t->routes.pop_back();
				rn_table_ops.rn_delete(&t->rtb, rt);
				out.push_back(rt);
			} else {
				size_t i = rng() % out.size();
				rtentry_t *rt = out[i];
				out[i] = out.back();
				out.pop_back();
				bad += rn_table_ops.rn_add(&t->rtb, rt) != 0;
				t->routes.push_back(rt);
			}
			changes++;
			change_s += bench::now() - c0;
			n += lookups_until(slot + SLOT_S);
		}
		busy.push_back((double)n / (bench::now() - t0));
	}
	for (rtentry_t *rt : out)
		std::free(rt);
	// The index still answers as the tree does.
	for (const auto &k : kb)
		bad += rn_table_ops.rn_lookup(&t->rtb, k.data()) != rn_lookup_descent(&t->rtb, k.data());
	mismatches += bad;
	std::sort(quiet.begin(), quiet.end());
	std::sort(busy.begin(), busy.end());
	double q = quiet[PHASES / 2], b = busy[PHASES / 2];
	std::printf("  churn, %u adds and deletes at 10,000 a second over %zu routes: lookups/s "
		    "through the index %.3g while it changes, %.3g still (medians of %d phases); "
		    "rate kept %.2f; %.1f us a change\n",
		    changes, t->routes.size(), b, q, PHASES, b / q, change_s / changes * 1e6);
	(void)sink;
}

void run(size_t n)
{
	std::mt19937 rng(2026 + (unsigned)n);
	std::vector<Prefix> set = internet(n, rng);
	std::printf("%zu Internet-like prefixes\n", n);

	// Bytes: what one filled table holds.
	size_t m0 = in_use();
	auto *tree = new Tree(true);
	tree->routes.reserve(set.size());
	for (const Prefix &p : set) {
		tree->routes.push_back(make_route(p, RTT_USER));
		rn_table_ops.rn_add(&tree->rtb, tree->routes.back());
	}
	size_t bytes_cache = in_use() - m0 - tree->routes.capacity() * sizeof(rtentry_t *);
	struct rn_fwd_stats fst;
	rn_fwd_info(&tree->rtb, &fst);
	size_t bytes_index = fst.fs_bytes;
	unsigned top_bits = fst.fs_top_bits, blocks_index = fst.fs_blocks;
	bytes_cache -= bytes_index;
	if (!fst.fs_active) {
		std::printf("  the forwarding index gave up\n");
		mismatches++;
	}

	// Adds: fills of a fresh tree against fills of a std::map of the same
	// prefixes, in interleaved rounds; the tree's records made in the fill
	// (as a route add makes them) or beforehand. Only the fills are timed.
	constexpr int FILLS = 5;
	std::vector<rtentry_t *> recs;
	for (const Prefix &p : set)
		recs.push_back(make_route(p, RTT_USER));
	std::vector<double> t_with, t_bare, t_map, t_noidx;
	for (int r = 0; r < FILLS; r++) {
		auto *a = new Tree(true);
		double t0 = bench::now();
		for (const Prefix &p : set)
			rn_table_ops.rn_add(&a->rtb, make_route(p, RTT_USER));
		t_with.push_back(bench::now() - t0);
		delete a;
		uint32_t min_routes = rn_fwd_min_routes;
		rn_fwd_min_routes = UINT32_MAX;
		a = new Tree(true);
		t0 = bench::now();
		for (const Prefix &p : set)
			rn_table_ops.rn_add(&a->rtb, make_route(p, RTT_USER));
		t_noidx.push_back(bench::now() - t0);
		delete a;
		rn_fwd_min_routes = min_routes;
		auto *b = new Tree(true);
		t0 = bench::now();
		for (rtentry_t *rt : recs)
			rn_table_ops.rn_add(&b->rtb, rt);
		t_bare.push_back(bench::now() - t0);
		rn_table_ops.rn_free(&b->rtb, nullptr, nullptr);   // the records stay
		delete b;
		auto *map = new std::map<Prefix, int>;
		t0 = bench::now();
		for (size_t i = 0; i < set.size(); i++)
			map->emplace(set[i], (int)i);
		t_map.push_back(bench::now() - t0);
		delete map;
	}
	for (rtentry_t *rt : recs)
		std::free(rt);
	auto med = [](std::vector<double> &v) {
		std::sort(v.begin(), v.end());
		return v[v.size() / 2];
	};
	double w = med(t_with), b = med(t_bare), m = med(t_map), ni = med(t_noidx);
	std::printf("  adds/s, median of %d interleaved fills: tree and index %.0f (records made "
		    "beforehand %.0f; without the index %.0f), std::map %.0f; ratios %.2f (%.2f; %.2f)\n",
		    FILLS, n / w, n / b, n / ni, n / m, m / w, m / b, m / ni);

	size_t m1 = in_use();
	auto *plain = new Tree(false);
	for (const Prefix &p : set)
		rn_table_ops.rn_add(&plain->rtb, make_route(p, RTT_USER));
	rn_fwd_info(&plain->rtb, &fst);
	size_t bytes_plain = in_use() - m1 - fst.fs_bytes;
	std::printf("  bytes per route (route record included): tree with cache %.1f, without %.1f; "
		    "route record %zu; forwarding index %.1f (top level of %u bits, %u blocks), %.2f "
		    "of the tree's\n",
		    (double)bytes_cache / n, (double)bytes_plain / n, sizeof(rtentry_t),
		    (double)bytes_index / n, top_bits, blocks_index,
		    (double)bytes_index / (double)bytes_cache);

	Dir248 dir;
	std::vector<Prefix> by_len = set;
	std::sort(by_len.begin(), by_len.end());
	for (size_t i = 0; i < by_len.size(); i++)
		dir.add(by_len[i], (uint32_t)(1 + i));

	// Keys: three quarters inside the set's prefixes, the rest anywhere.
	std::vector<uint32_t> keys = bench::keys_for(set, 1u << 16, rng);
	std::vector<std::array<uint8_t, 4>> kb(keys.size());
	for (size_t i = 0; i < keys.size(); i++)
		for (int j = 0; j < 4; j++)
			kb[i][j] = (uint8_t)(keys[i] >> (24 - 8 * j));
	volatile uintptr_t sink = 0;
	auto index_side = [&](Tree *t) {
		return [&, t] {
			uintptr_t s = 0;
			for (auto &k : kb)
				s += (uintptr_t)rn_table_ops.rn_lookup(&t->rtb, k.data());
			sink = s;
		};
	};
	auto tree_side = [&](Tree *t) {
		return [&, t] {
			uintptr_t s = 0;
			for (auto &k : kb)
				s += (uintptr_t)rn_lookup_descent(&t->rtb, k.data());
			sink = s;
		};
	};
	// The floor of this structure's lookups: the wide index entry, the
	// node it names and the route record that node's slot (or own list)
	// holds, whose prefix is checked against the key; what every lookup
	// of the table with the cache reads at the least, one read after the
	// other, as if every descent ended at its start node.
	rnode **wide = rcache_wide(tree->rtb.rtb_rcache);
	auto floor_side = [&] {
		uintptr_t s = 0;
		for (auto &k : kb) {
			const rnode *x = wide[k[0] << 8 | k[1]];
			int b = (k[x->rn_bit >> 3] >> (7 - (x->rn_bit & 7))) & 1;
			uint16_t leafb = b ? RNF_RLEAF : RNF_LLEAF;
			const rtentry_t *r = (x->rn_flags & leafb) ? (const rtentry_t *)x->rn_child[b]
				: (x->rn_flags & RNF_OWN)	 ? x->rn_list
								 : nullptr;
			if (r != nullptr && std::memcmp(r->rt_prefix, k.data(), 2) == 0)
				s += (uintptr_t)r;
		}
		sink = s;
	};
	// The same with the descent the lookup makes: the nodes down from the
	// start node to where the key leaves the tree (only the bit, the
	// flags and the child on the key's side of each), then the record's
	// prefix. What is left of rn_lookup beyond this is its instructions:
	// the agreement count and the walk back up.
	auto descent_side = [&] {
		uintptr_t s = 0;
		for (auto &k : kb) {
			const rnode *x = wide[k[0] << 8 | k[1]];
			const rtentry_t *r;
			for (;;) {
				unsigned bit = x->rn_bit;
				int b = bit < 32 ? (k[bit >> 3] >> (7 - (bit & 7))) & 1 : 0;
				uint16_t f = x->rn_flags;
				if (bit >= 32 || (f & (b ? RNF_REMPTY : RNF_LEMPTY))) {
					r = (f & RNF_OWN) ? x->rn_list : nullptr;
					break;
				}
				if (f & (b ? RNF_RLEAF : RNF_LLEAF)) {
					r = (const rtentry_t *)x->rn_child[b];
					break;
				}
				x = (const rnode *)x->rn_child[b];
			}
			if (r != nullptr && std::memcmp(r->rt_prefix, k.data(), 2) == 0)
				s += (uintptr_t)r;
		}
		sink = s;
	};
	// The lookups the IPv4 code makes: forwarding a received packet asks
	// for kind 1 over its route key (the destination at byte 12, 104 bits,
	// as ip_input's route_for), sending over the header (as ip_output).
	// Key and header are each packet's own, in the cache as a packet
	// just handled is: one buffer each, the destination written in.
	alignas(8) uint8_t rkey[32] = {}, hdr[24] = {0x45};
	hdr[9] = 17;
	auto dir_side = [&] {
		uintptr_t s = 0;
		for (uint32_t k : keys)
			s += dir.lookup(k);
		sink = s;
	};
	auto inline_side = [&] {
		uintptr_t s = 0;
		for (auto &k : kb)
			s += (uintptr_t)rtb_fwd_lookup(&tree->rtb, k.data());
		sink = s;
	};
	// ip_input's route_for reads the index inline before it would call
	// ip_rtkey_match; this is its lookup, statement for statement.
	auto forward_side = [&] {
		uintptr_t s = 0;
		rtb_t *t = &tree->rtb;
		for (auto &k : kb) {
			std::memcpy(rkey + 12, k.data(), 4);
			const uint8_t *key = rkey + 12 + t->rtb_dstoff;
			const void *top = rtb_fwd_index_match(t, 104);
			s += (uintptr_t)(top != nullptr ? rn_fwd_answer(top, key)
							: ip_rtkey_match(t, 1, key, 104, 0));
		}
		sink = s;
	};
	auto match_side = [&] {
		uintptr_t s = 0;
		rtb_t *t = &tree->rtb;
		for (auto &k : kb) {
			std::memcpy(rkey + 12, k.data(), 4);
			s += (uintptr_t)ip_rtkey_match(t, 1, rkey + 12 + t->rtb_dstoff, 104, 0);
		}
		sink = s;
	};
	// ip_output's lookup, statement for statement: the index read inline,
	// ip_rtlookup called without one.
	auto send_side = [&] {
		uintptr_t s = 0;
		rtb_t *t = &tree->rtb;
		for (auto &k : kb) {
			std::memcpy(hdr + 16, k.data(), 4);
			const void *top = rtb_fwd_index_match(t, IP_RTLOOKUP_KEY_BITS);
			s += (uintptr_t)(top != nullptr ? rn_fwd_answer(top, hdr + 16)
							: ip_rtlookup(1, hdr, 0, 0, t));
		}
		sink = s;
	};
	// Every side timed after a pass of its own (the steady state of
	// lookups back to back), so none runs on what the side before it left
	// in the caches.
	std::vector<std::function<void()>> sides = {tree_side(tree), tree_side(plain), dir_side,
						      floor_side, descent_side, index_side(tree),
						      inline_side, forward_side, send_side, match_side};
	auto figs = bench::interleaved(sides, {}, nullptr, 0.02, [&](size_t s) { sides[s](); });
	// The same after 64 MB of other reads: the caches hold none of it.
	// One pass a turn (round_s 0): further passes would run on what the
	// first left in the caches, and how many there were would follow the
	// slowest side's rate, not the row's.
	std::vector<uint32_t> other(16u << 20, 1);
	auto evict = [&](size_t) {
		uint32_t x = 0;
		for (size_t i = 0; i < other.size(); i += 16)
			x += other[i];
		sink = x;
	};
	std::vector<std::function<void()>> cold_sides = {dir_side, forward_side, send_side,
							 index_side(tree), inline_side, match_side};
	auto cold = bench::interleaved(cold_sides, {}, nullptr, 0, evict);
	// Both trees must find, for every key, a prefix that covers it and is
	// as long as the one DIR-24-8 matched (0: the default route).
	for (Tree *t : {tree, plain})
		for (size_t i = 0; i < 2 * keys.size(); i++) {
			size_t j = i / 2;
			auto *rt = i % 2 ? rn_lookup_descent(&t->rtb, kb[j].data())
					 : (rtentry_t *)rn_table_ops.rn_lookup(&t->rtb, kb[j].data());
			if (rt == nullptr) {
				mismatches++;
				continue;
			}
			const uint8_t *k = (const uint8_t *)rt->rt_prefix;
			uint32_t a = (uint32_t)k[0] << 24 | k[1] << 16 | k[2] << 8 | k[3];
			if (rt->rt_plen != dir.length(keys[j]) || (keys[j] & mask(rt->rt_plen)) != a)
				mismatches++;
		}
	double per = (double)keys.size();
	double r_cache = per / figs[0].median, r_plain = per / figs[1].median,
	       r_dir = per / figs[2].median;
	double sp = 0;
	for (const auto &f : figs)
		sp = std::max(sp, bench::spread(f));
	auto lookup_line = [&](const char *how, const std::vector<bench::Figure> &f, size_t dir_i,
			       std::array<size_t, 5> at) {
		double d = per / f[dir_i].median;
		std::printf("  lookups/s %s, median (best) of %d interleaved rounds: DIR-24-8 "
			    "%.3g (%.3g);\n    ", how, bench::ROUNDS, d, per / f[dir_i].min);
		const char *names[5] = {"forwarding (the index inline, as ip_input's route_for)",
					"sending (the index inline, as ip_output)",
					"rn_lookup through the table's operations",
					"rtb_fwd_lookup inline (as rt_lookup_internal)",
					"ip_rtkey_match kind 1, called"};
		for (int i = WITH_IP ? 0 : 2; i < (WITH_IP ? 5 : 4); i++)
			std::printf("%s%s %.3g (%.3g), ratio %.3f", i == (WITH_IP ? 0 : 2) ? "" : ";\n    ",
				    names[i], per / f[at[i]].median, per / f[at[i]].min,
				    (per / f[at[i]].median) / d);
		std::printf("\n");
	};
	lookup_line("after a pass of their own", figs, 2, {7, 8, 5, 6, 9});
	lookup_line("after 64 MB of other reads", cold, 0, {1, 2, 3, 4, 5});
	// Every path the figures name gives the tree's answer.
	for (size_t i = 0; i < kb.size(); i++) {
		rtentry_t *want = rn_lookup_descent(&tree->rtb, kb[i].data());
		if (WITH_IP) {
			std::memcpy(rkey + 12, kb[i].data(), 4);
			std::memcpy(hdr + 16, kb[i].data(), 4);
			mismatches += ip_rtkey_match(&tree->rtb, 1, rkey + 12, 104, 0) != want;
			mismatches += ip_rtlookup(1, hdr, 0, 0, &tree->rtb) != want;
		}
		mismatches += rtb_fwd_lookup(&tree->rtb, kb[i].data()) != want;
	}
	std::printf("  the tree's descent: cache %.3g (%.3g), no cache %.3g (%.3g); ratios to "
		    "DIR-24-8 %.3f and %.3f, spread %.0f%%\n",
		    r_cache, per / figs[0].min, r_plain, per / figs[1].min, r_cache / r_dir,
		    r_plain / r_dir, sp);
	double r_floor = per / figs[3].median;
	std::printf("  floor (index entry, its node, that node's route record, no further): "
		    "%.3g (%.3g) lookups/s; ratio to DIR-24-8 %.3f\n",
		    r_floor, per / figs[3].min, r_floor / r_dir);
	double r_desc = per / figs[4].median;
	std::printf("  bare descent (index entry, the nodes down, the record): %.3g (%.3g) "
		    "lookups/s; ratio to DIR-24-8 %.3f\n",
		    r_desc, per / figs[4].min, r_desc / r_dir);
	Visits vc = visits(tree, kb), vp = visits(plain, kb);
	std::printf("  per lookup: nodes visited %.1f, route records read %.2f (no cache: %.1f, "
		    "%.2f)\n",
		    vc.nodes, vc.records, vp.nodes, vp.records);
	// The same work with everything it touches in the processor's caches:
	// 64 of the keys over and over.
	std::vector<std::array<uint8_t, 4>> hot_kb(kb.begin(), kb.begin() + 64);
	std::vector<uint32_t> hot_keys(keys.begin(), keys.begin() + 64);
	auto hot = bench::interleaved({[&] {
					       uintptr_t s = 0;
					       for (int r = 0; r < 16; r++)
						       for (auto &k : hot_kb)
							       s += (uintptr_t)rn_lookup_descent(
								       &tree->rtb, k.data());
					       sink = s;
				       },
				       [&] {
					       uintptr_t s = 0;
					       for (int r = 0; r < 16; r++)
						       for (uint32_t k : hot_keys)
							       s += dir.lookup(k);
					       sink = s;
				       }});
	std::printf("  64 keys over and over (all in cache): cache %.3g, DIR-24-8 %.3g lookups/s; "
		    "ratio %.3f\n",
		    1024 / hot[0].median, 1024 / hot[1].median, hot[1].median / hot[0].median);
	churn(tree, kb, rng);
	delete tree;
	delete plain;
	(void)sink;
}

} // namespace

// The prefix counts to run, as arguments (default 100000 and 500000).
int main(int argc, char **argv)
{
	std::vector<size_t> sizes;
	for (int i = 1; i < argc; i++) {
		char *end = nullptr;
		unsigned long n = std::strtoul(argv[i], &end, 10);
		if (end == argv[i] || *end != 0 || n == 0 || n > 4000000) {
			std::fprintf(stderr, "usage: route_bench [prefixes ...] (1 to 4000000 each)\n");
			return 2;
		}
		sizes.push_back(n);
	}
	if (sizes.empty())
		sizes = {100000, 500000};
	for (size_t n : sizes)
		run(n);
	if (mismatches != 0)
		std::printf("%zu lookups disagreed with DIR-24-8\n", mismatches);
	return mismatches == 0 ? 0 : 1;
}
