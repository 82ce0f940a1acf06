// The forwarding lookup over IPv4 routes on 8-member unilists (100k, or
// the route counts given, the table grown from one to the next):
// rt_lookup_internal plus rt_get_final_nexthop (the route, its counters,
// the member chosen by the prefix hash) beside the bare rn_lookup of the
// same table (its forwarding index) and the tree's own descent, then
// adds, changes and deletes of a batch beside std::map, in one run. The
// routing code is the host tests' sources, built without their
// sanitizers at -O2 (rt_lookup_bench); the checked build CI links
// (rt_lookup_bench_checked) runs them sanitized, and its rates say
// nothing of the kernel's.

#include "ifstate_fixture.h"
#include "dev/qvthost/qvthost.h"
#include "net/if/if_gen.h"
#include "net/if/if_local.h"
#include "net/nexthop/rnh_list.h"
#include "net/route/route.h"
#include "net/route/rt_table.h"
#include "netinet/ip_rttable.h"
#include "i386/include/segments.h"
#include "sys/pcpu.h"
// The kernel's names for C library functions go.
#include "libc_names.h"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "bench.h"

struct pcpu __pcpu[MAXCPU];
// What the host tests' own files define for the library's BIOS calls.
__attribute__((weak)) struct segment_descriptor gdt[NGDT];
extern "C" void cpu_pcpu_init(struct pcpu *, int, size_t) {}
extern "C" void userret(struct thread *, struct trapframe *, uint64_t) {}

namespace {

constexpr int MEMBERS = 8, LISTS = 16, KEYS = 4096;

int count_output(rnh_t *, struct mbuf *, int)
{
	return 0;
}

constexpr int BATCH = 2000;
// The batch's /24s lie in 200.0.0.0/8 and nowhere else; the table's own
// routes stay below it (first bytes 10 to 26 at the largest size).
constexpr uint8_t BATCH_BYTE = 200;
constexpr int MAX_ROUTES = 1000000;

// A prefix and its length, as std::map's key.
struct Pfx {
	uint8_t b[5];
	bool operator<(const Pfx &o) const { return std::memcmp(b, o.b, 5) < 0; }
};

// Adds then deletes of one batch of /24 routes beside the table's, in
// interleaved rounds: through rt_request (the request's checks, the next
// hop by kind, the record, the reports), through rt_add and rt_delete (the
// record, the platform hook, the reports), through the tree alone (records
// made beforehand) and as std::map inserts and erases of the same prefixes
// into a map holding the table's own routes, so that both add into a table
// of the same size. Every round ends with the table and the map as they
// began, which is checked.
void adds_and_deletes(rtb_t *t, const std::vector<Pfx> &table)
{
	std::vector<Pfx> batch(BATCH);
	for (int i = 0; i < BATCH; i++)
		batch[i] = {{BATCH_BYTE, (uint8_t)(i >> 8), (uint8_t)i, 0, 24}};
	std::vector<rtentry_t *> made(BATCH), recs(BATCH);
	for (int i = 0; i < BATCH; i++)
		recs[i] = rt_alloc(24, batch[i].b, RTT_USER, 0, 0, t->rtb_discard_nh, nullptr);
	std::map<Pfx, rtentry_t *> map;
	for (const Pfx &p : table)
		map.emplace(p, nullptr);
	const size_t map_base = map.size();
	uint32_t routes = t->rtb_counts.rc_routes;
	unsigned bad = 0;
	// The requests are built beforehand, as the map's keys are: the
	// rounds time the request, not the filling in of its record.
	std::vector<struct rt_req> reqs(BATCH), rej_reqs(BATCH);
	for (int i = 0; i < BATCH; i++) {
		struct rt_req q = {};
		q.rq_plen = 24;
		q.rq_prefix = batch[i].b;
		q.rq_type = RTT_USER;
		q.rq_nh_type = RNH_DISCARD;
		reqs[i] = q;
		q.rq_nh_type = RNH_REJECT;
		rej_reqs[i] = q;
	}
	const char *names[] = {"rt_request", "rt_add, rt_delete", "tree alone", "std::map"};
	// Changes: every route of the batch to another next hop and back.
	auto change_all = [&] {
		for (int pass = 0; pass < 2; pass++)
			for (int i = 0; i < BATCH; i++) {
				rtentry_t *rt = nullptr;
				bad += rt_request(t, 2, pass == 0 ? &rej_reqs[i] : &reqs[i], nullptr, &rt,
						  nullptr, nullptr, nullptr) != 0;
			}
	};
	auto map_change_all = [&] {
		for (int pass = 0; pass < 2; pass++)
			for (int i = 0; i < BATCH; i++)
				map[batch[i]] = recs[(i + pass) % BATCH];
	};
	std::vector<std::function<void()>> add = {
		[&] {
			for (int i = 0; i < BATCH; i++)
				bad += rt_request(t, 1, &reqs[i], nullptr, &made[i], nullptr, nullptr,
						  nullptr) != 0;
		},
		[&] {
			for (int i = 0; i < BATCH; i++)
				bad += (made[i] = rt_add(t, 24, batch[i].b, 0, RTT_USER, 0, 0,
							 t->rtb_discard_nh, nullptr)) == nullptr;
		},
		[&] {
			for (int i = 0; i < BATCH; i++)
				bad += rtb_rn_ops(t)->rn_add(t, recs[i]) != 0;
		},
		[&] {
			for (int i = 0; i < BATCH; i++)
				map.emplace(batch[i], recs[i]);
		},
	};
	std::vector<std::function<void()>> del = {
		[&] {
			for (int i = 0; i < BATCH; i++) {
				rtentry_t *rt = nullptr;
				bad += rt_request(t, 3, &reqs[i], nullptr, &rt, nullptr, nullptr,
						  nullptr) != 0;
			}
		},
		[&] {
			for (int i = 0; i < BATCH; i++)
				bad += rt_delete(t, made[i]) != 0;
		},
		[&] {
			for (int i = 0; i < BATCH; i++)
				(void)rtb_rn_ops(t)->rn_delete(t, recs[i]);
		},
		[&] {
			for (int i = 0; i < BATCH; i++)
				map.erase(batch[i]);
		},
	};
	std::vector<std::vector<double>> ta(add.size()), td(add.size()), tc(2);
	for (int r = 0; r < bench::ROUNDS + 1; r++)
		for (size_t s = 0; s < add.size(); s++) {
			double t0 = bench::now();
			add[s]();
			double t1 = bench::now();
			del[s]();
			double t2 = bench::now();
			bad += t->rtb_counts.rc_routes != routes || map.size() != map_base;
			if (r > 0) {   // the first round warms up
				ta[s].push_back((t1 - t0) / BATCH);
				td[s].push_back((t2 - t1) / BATCH);
			}
		}
	// Changes in rounds of their own, on the batch added beforehand.
	for (int r = 0; r < bench::ROUNDS + 1; r++)
		for (int s : {0, 3}) {
			add[s]();
			double t0 = bench::now();
			if (s == 0)
				change_all();
			else
				map_change_all();
			double t1 = bench::now();
			if (r > 0)
				tc[s == 0 ? 0 : 1].push_back((t1 - t0) / (2 * BATCH));
			del[s]();
			bad += t->rtb_counts.rc_routes != routes || map.size() != map_base;
		}
	auto med = [](std::vector<double> &v) {
		std::sort(v.begin(), v.end());
		return v[v.size() / 2];
	};
	std::printf("adds and deletes of %d /24 routes beside them (std::map holding the "
		    "table's %zu routes besides); microseconds per route, median (best) of %d "
		    "interleaved rounds:\n",
		    BATCH, map_base, bench::ROUNDS);
	double map_add = med(ta[3]), map_del = med(td[3]);
	for (size_t s = 0; s < add.size(); s++) {
		double a = med(ta[s]), d = med(td[s]);
		std::printf("  %-18s add %6.2f (%6.2f)  delete %6.2f (%6.2f)  std::map over it: "
			    "%.2f, %.2f\n",
			    names[s], a * 1e6, ta[s][0] * 1e6, d * 1e6, td[s][0] * 1e6, map_add / a,
			    map_del / d);
	}
	double c = med(tc[0]), mc = med(tc[1]);
	std::printf("changes of the batch's routes to another next hop and back, in rounds of "
		    "their own:\n");
	std::printf("  through rt_request %6.2f (%6.2f), std::map "
		    "assignments %6.2f (%6.2f); std::map over it: %.2f\n",
		    c * 1e6, tc[0][0] * 1e6, mc * 1e6, tc[1][0] * 1e6, mc / c);
	std::printf("rt_request's add, delete and change, each against std::map's add (its time "
		    "over theirs): %.2f, %.2f, %.2f\n",
		    map_add / med(ta[0]), map_add / med(td[0]), map_add / c);
	if (bad != 0)
		std::printf("  %u adds, changes or deletes failed or left the table changed\n", bad);
	for (rtentry_t *rt : recs)
		rt_free(rt);
	if (bad != 0)
		std::exit(1);
}

} // namespace

// Route counts as arguments (1 to 1000000 each, growing), or
// RT_LOOKUP_ROUTES for one; 100000 by default.
int main(int argc, char **argv)
{
	std::vector<int> sizes;
	for (int a = 1; a < argc; a++)
		sizes.push_back(std::atoi(argv[a]));
	if (sizes.empty()) {
		const char *env = std::getenv("RT_LOOKUP_ROUTES");
		sizes.push_back(env != nullptr ? std::atoi(env) : 100000);
	}
	for (size_t a = 0; a < sizes.size(); a++)
		if (sizes[a] < 1 || sizes[a] > MAX_ROUTES || (a > 0 && sizes[a] <= sizes[a - 1])) {
			std::fprintf(stderr, "route counts: 1 to %d, each above the one before\n",
				     MAX_ROUTES);
			return 2;
		}
#ifdef RT_LOOKUP_BENCH_PLAIN
	std::printf("routing code built without sanitizers, -O2\n");
#else
	std::printf("routing code built with the host tests' sanitizers: the rates are not "
		    "the kernel's\n");
#endif
	fake::reset();
	ifstest::start_library();   // the replication library the next hops report to
	kfix::enter();
	platform_properties_defaults();
	if_generations_reset();
	if (ifinit_tables() != 0)
		return 1;
	ip_rttable_init();
	rtb_t *t = rt_table_get(2, 0);
	if (t == nullptr)
		return 1;
	// Lists over a pool of unicast next hops, each of eight members.
	std::vector<rnh_t *> pool;
	for (int i = 0; i < LISTS + MEMBERS; i++) {
		rnh_t *m = rnh_alloc2(sizeof(rnh_t), 0, RNH_SCOPE_REGULAR);
		m->rnh_type = RNH_UNICAST;
		m->rnh_output = count_output;
		pool.push_back(m);
	}
	std::vector<rnh_t *> lists;
	for (int l = 0; l < LISTS; l++) {
		std::vector<rnh_nh_desc> d(MEMBERS);
		for (int k = 0; k < MEMBERS; k++) {
			d[k] = {};
			d[k].nd_len = RNH_NH_DESC_LEN;
			d[k].nd_nh_index = pool[l + k]->rnh_index;
		}
		rnh_t *nh = nullptr;
		if (rnhlist_request(t, RNH_UNILIST, (uint16_t)(MEMBERS * RNH_NH_DESC_LEN), d.data(), 0,
				    2, 0, &nh, 0, 0, 0, 0) != 0)
			return 1;
		lists.push_back(nh);
	}
	std::mt19937 rng(7);
	std::vector<std::array<uint8_t, 4>> added_pfx;
	std::vector<Pfx> table_pfx;
	int added = 0, i = 0;
	unsigned misses = 0;
	for (int routes : sizes) {
		// /24 routes from 10.0.0.0/8 up (65,536 a first byte), a few /16
		// and /20 among them.
		for (; added < routes; i++) {
			if (10 + (i >> 16) >= BATCH_BYTE)
				return 1;   // cannot happen below MAX_ROUTES: the batch's block stays apart
			uint8_t p[4] = {(uint8_t)(10 + (i >> 16)), (uint8_t)(i >> 8), (uint8_t)i, 0};
			uint16_t plen = i % 97 == 0 ? 16 : i % 13 == 0 ? 20 : 24;
			if (plen == 16)
				p[2] = 0;
			if (plen == 20)
				p[2] &= 0xf0;
			if (rt_add(t, plen, p, 0, RTT_USER, 0, 0, lists[(unsigned)i % LISTS],
				   nullptr) == nullptr)
				continue;
			added++;
			added_pfx.push_back({p[0], p[1], p[2], p[3]});
			table_pfx.push_back({{p[0], p[1], p[2], p[3], (uint8_t)plen}});
		}
		// Route keys as IPv4 builds them: the destination at byte 12,
		// inside routes drawn from the whole table.
		std::vector<std::array<uint8_t, 24>> keys;
		for (int k = 0; k < KEYS; k++) {
			const auto &d = added_pfx[rng() % added_pfx.size()];
			std::array<uint8_t, 24> key{};
			key[3] = 100;
			key[12] = d[0];
			key[13] = d[1];
			key[14] = (uint8_t)(d[2] | (rng() & 0x0f));
			key[15] = (uint8_t)rng();
			keys.push_back(key);
		}
		unsigned n = 0;
		auto full = [&] {
			rtentry_t *rt = nullptr;
			(void)rt_lookup_internal(t, keys[n++ % keys.size()].data(), &rt);
			if (rt == nullptr || rt_get_final_nexthop(rt, 1, 0, t, 0) == nullptr)
				misses++;
		};
		auto bare = [&] {
			if (rtb_rn_ops(t)->rn_lookup(t, keys[n++ % keys.size()].data() + 12) == nullptr)
				misses++;
		};
		auto descent = [&] {
			if (rn_lookup_descent(t, keys[n++ % keys.size()].data() + 12) == nullptr)
				misses++;
		};
		for (auto &k : keys)
			misses += rtb_rn_ops(t)->rn_lookup(t, k.data() + 12) !=
				  rn_lookup_descent(t, k.data() + 12);
		auto f = bench::interleaved({full, bare, descent});
		struct rn_fwd_stats st;
		rn_fwd_info(t, &st);
		std::printf("forwarding lookup, %d routes on %d-member unilists; median (best) of %d "
			    "interleaved rounds:\n",
			    added, MEMBERS, bench::ROUNDS);
		std::printf("  rt_lookup_internal + rt_get_final_nexthop %10.0f (%.0f) lookups/s\n",
			    1 / f[0].median, 1 / f[0].min);
		std::printf("  rn_lookup alone (the index)               %10.0f (%.0f) lookups/s\n",
			    1 / f[1].median, 1 / f[1].min);
		std::printf("  the tree's descent                        %10.0f (%.0f) lookups/s\n",
			    1 / f[2].median, 1 / f[2].min);
		std::printf("  ratios: full over rn_lookup %.2f; index over descent %.2f\n",
			    f[0].median / f[1].median, f[2].median / f[1].median);
		std::printf("  index %s, %.1f bytes a route, %u blocks\n",
			    st.fs_active ? "answering" : "NOT answering",
			    (double)st.fs_bytes / added, st.fs_blocks);
		std::printf("  misses and disagreements                  %10u\n", misses);
		if (!st.fs_active)
			misses++;
		adds_and_deletes(t, table_pfx);
	}
	return misses == 0 ? 0 : 1;
}
