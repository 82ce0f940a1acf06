// itable32 lookups and allocations per second and bytes per entry beside
// std::map and std::unordered_map, for 1k to 1M entries: dense (indexes
// handed out by the table itself, tail-first) and random (indexes drawn
// from a range eight times the entry count, inserted at the given index).
// Memory is the C library's in-use count before and after filling
// (mallinfo2). Lookups: medians of interleaved rounds over the three
// tables, every round's results checked; inserts: one timed fill each
// (a table is filled once). Ratios are itable32 rate over the container's rate, so
// above 1 means itable32 is faster.

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <unordered_map>
#include <vector>

#include "bench.h"
#include "net/lookup/itable32.h"

// The few kernel services the tables use (bench_glue.cc has the allocator).
extern "C" {
void kern_log(int, const char *, ...) {}
[[noreturn]] void k_panic(const char *fmt, ...)
{
	(void)fmt;
	__builtin_trap();
}
}

namespace {

double now()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec * 1e-9;
}

size_t in_use()
{
	return mallinfo2().uordblks;
}

bool failed;

struct Result {
	double alloc_rate, lookup_rate, bytes;
	double spread;   // of the lookups, median over minimum
};

// Fills once (timed, with the memory it took); the lookups are timed
// afterwards, all three tables in interleaved rounds.
template <class Fill> Result measure(size_t n, Fill fill)
{
	size_t m0 = in_use();
	double t0 = now();
	fill();
	double t1 = now();
	size_t m1 = in_use();
	return {n / (t1 - t0), 0, (double)(m1 - m0) / n, 0};
}

void row(const char *pattern, size_t n, const Result &it, const Result &mp, const Result &um)
{
	fprintf(stdout, "%-6s %8zu | %7.1f %7.1f %7.1f M/s %5.2f %5.2f | %7.1f %7.1f %7.1f M/s %5.2f %5.2f "
	       "| %6.1f %6.1f %6.1f B | %3.0f%%\n",
	       pattern, n, it.lookup_rate / 1e6, mp.lookup_rate / 1e6, um.lookup_rate / 1e6,
	       it.lookup_rate / mp.lookup_rate, it.lookup_rate / um.lookup_rate,
	       it.alloc_rate / 1e6, mp.alloc_rate / 1e6, um.alloc_rate / 1e6,
	       it.alloc_rate / mp.alloc_rate, it.alloc_rate / um.alloc_rate, it.bytes, mp.bytes,
	       um.bytes, std::max(it.spread, std::max(mp.spread, um.spread)));
}

void run(size_t n, bool dense)
{
	std::mt19937 rng(42);
	std::vector<uint32_t> keys;
	if (dense) {
		// The indexes a fresh tail-first table hands out.
		for (size_t k = 0; k < n; k++)
			keys.push_back((uint32_t)k);
	} else {
		std::uniform_int_distribution<uint32_t> d(0, (uint32_t)(8 * n));
		std::unordered_map<uint32_t, bool> seen;
		while (keys.size() < n) {
			uint32_t k = d(rng);
			if (seen.emplace(k, true).second)
				keys.push_back(k);
		}
	}
	// Up to 100 000 of the keys in random order, each probe a hit.
	std::vector<uint32_t> order(n);
	for (size_t k = 0; k < n; k++)
		order[k] = (uint32_t)k;
	std::shuffle(order.begin(), order.end(), rng);
	order.resize(std::min(n, (size_t)100000));
	std::vector<uint32_t> probe;
	uintptr_t want = 0;   // the sum of the values the probes find
	for (uint32_t k : order) {
		probe.push_back(keys[k]);
		want += k + 1;
	}

	struct itable32_params p = {0, 0, 0, 0};
	struct itable32 *t = itable32_create(&p);
	Result it = measure(n, [&]() {
		uint32_t i;
		for (size_t k = 0; k < n; k++) {
			if (dense)
				itable32_alloc(t, (void *)(uintptr_t)(k + 1), &i, ITABLE_PUBLIC);
			else
				itable32_insert(t, (void *)(uintptr_t)(k + 1), keys[k]);
		}
	});
	std::map<uint32_t, void *> mp;
	Result rm = measure(n, [&]() {
		for (size_t k = 0; k < n; k++)
			mp.emplace(keys[k], (void *)(uintptr_t)(k + 1));
	});
	std::unordered_map<uint32_t, void *> um;
	Result ru = measure(n, [&]() {
		for (size_t k = 0; k < n; k++)
			um.emplace(keys[k], (void *)(uintptr_t)(k + 1));
	});
	uintptr_t sum[3];
	auto side = [&](int i, auto look) {
		return [&, i, look] {
			uintptr_t s = 0;
			for (uint32_t k : probe)
				s += look(k);
			sum[i] = s;
		};
	};
	auto check = [&](int i) {
		return [&, i] {
			bool ok = sum[i] == want;
			sum[i] = 0;
			return ok;
		};
	};
	unsigned bad = 0;
	auto f = bench::interleaved(
	    {side(0, [&](uint32_t k) { return (uintptr_t)itable32_lookup(t, k); }),
	     side(1, [&](uint32_t k) { return (uintptr_t)mp.find(k)->second; }),
	     side(2, [&](uint32_t k) { return (uintptr_t)um.find(k)->second; })},
	    {check(0), check(1), check(2)}, &bad);
	itable32_destroy(t);
	if (bad != 0) {
		fprintf(stdout, "%s %zu: a lookup found the wrong value\n", dense ? "dense" : "random", n);
		failed = true;
		return;
	}
	it.lookup_rate = probe.size() / f[0].median;
	rm.lookup_rate = probe.size() / f[1].median;
	ru.lookup_rate = probe.size() / f[2].median;
	it.spread = bench::spread(f[0]);
	rm.spread = bench::spread(f[1]);
	ru.spread = bench::spread(f[2]);
	row(dense ? "dense" : "random", n, it, rm, ru);
}

} // namespace

int main()
{
	fprintf(stdout, "itable32 against std::map and std::unordered_map (-m32)\n");
	fprintf(stdout, "%-6s %8s | %-23s %-11s | %-23s %-11s | %-26s | %s\n", "", "entries",
	       "lookups it/map/umap", "ratio", "inserts it/map/umap", "ratio",
	       "bytes per entry it/map/umap", "spread");
	for (bool dense : {true, false})
		for (size_t n : {1000u, 10000u, 100000u, 1000000u})
			run(n, dense);
	fprintf(stdout, "(lookups: medians of %d interleaved rounds, spread: median over minimum,\n"
		" the worst of the three; inserts: one fill each.)\n", bench::ROUNDS);
	return failed ? 1 : 0;
}
