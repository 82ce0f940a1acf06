// The modules' radix tree beside the route lookup structure: radix_lookup
// and rn_lookup (first-byte cache on) over the same 100k Internet-like
// prefixes and keys, in one run: nanoseconds per lookup (interleaved
// rounds) and instructions per lookup, counted exactly by single-stepping
// a child process through a sample of the lookups. Every key must find a
// prefix of the same length in both.

// The kernel's headers first, then its names for C library functions go.
#include "net/lookup/radix.h"
#include "net/route/route.h"
#include "vm/uma.h"
#include "libc_names.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "bench.h"
#include "prefix_set.h"
#include "route_stubs.h"


namespace {

using bench::Prefix;

struct Entry {
	struct radix_node n;
	uint8_t key[4];
};

void key_bytes(uint32_t a, uint8_t *k)
{
	for (int i = 0; i < 4; i++)
		k[i] = (uint8_t)(a >> (24 - 8 * i));
}

rtentry_t *make_route(const Prefix &p, uint8_t type)
{
	auto *rt = (rtentry_t *)std::calloc(1, sizeof(rtentry_t));
	rt->rt_plen = p.plen;
	rt->rt_type = type;
	key_bytes(p.addr, (uint8_t *)rt->rt_prefix);
	return rt;
}

// Instructions the child runs in fn, less those of an empty run: it stops
// itself before and after, and the parent single-steps it in between.
long steps_of(const std::function<void()> &fn)
{
	pid_t p = fork();
	if (p < 0)
		return -1;
	if (p == 0) {
		ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
		raise(SIGSTOP);
		fn();
		raise(SIGSTOP);
		_exit(0);
	}
	int st = 0;
	if (waitpid(p, &st, 0) != p || !WIFSTOPPED(st))
		return -1;
	long n = 0;
	for (;;) {
		if (ptrace(PTRACE_SINGLESTEP, p, nullptr, nullptr) != 0) {
			n = -1;
			break;
		}
		if (waitpid(p, &st, 0) != p || !WIFSTOPPED(st)) {
			n = -1;
			break;
		}
		if (WSTOPSIG(st) == SIGSTOP)
			break;
		n++;
	}
	kill(p, SIGKILL);
	waitpid(p, &st, 0);
	return n;
}

} // namespace

int main()
{
	constexpr size_t N = 100000, KEYS = 1u << 16, STEP_KEYS = 400;
	std::mt19937 rng(2026 + (unsigned)N);
	std::vector<Prefix> set = bench::internet(N, rng);
	std::vector<uint32_t> keys = bench::keys_for(set, KEYS, rng);
	std::vector<std::array<uint8_t, 4>> kb(KEYS);
	for (size_t i = 0; i < KEYS; i++)
		key_bytes(keys[i], kb[i].data());

	// The route lookup structure with its default route, as a table has.
	rtb_t rtb{};
	struct route_procs procs{};
	procs.rp_addrbits = 32;
	rtb.rtb_procs = &procs;
	rn_init(&rtb, RN_INIT_CACHE, make_route({0, 0}, RTT_PERM));
	for (const Prefix &p : set)
		rn_table_ops.rn_add(&rtb, make_route(p, RTT_USER));

	// The radix tree with the same prefixes and a zero-length one.
	struct radix_root *root = radix_init_root(nullptr, 0, 0);
	std::vector<Entry> entries(N + 1);
	unsigned bad = 0;
	for (size_t i = 0; i <= N; i++) {
		Entry &e = entries[i];
		Prefix p = i < N ? set[i] : Prefix{0, 0};
		key_bytes(p.addr, e.key);
		radix_node_init(&e.n, p.plen, 0);
		int rc = radix_add(root, &e.n);
		bad += rc != 0 && rc != 1;
	}

	for (size_t i = 0; i < KEYS; i++) {
		auto *rt = (rtentry_t *)rn_table_ops.rn_lookup(&rtb, kb[i].data());
		struct radix_node *n = radix_lookup(root, kb[i].data());
		bad += rt == nullptr || n == nullptr || rt->rt_plen != n->rn_len;
	}

	volatile uintptr_t sink = 0;
	auto radix_side = [&](size_t count) {
		return [&, count] {
			uintptr_t s = 0;
			for (size_t i = 0; i < count; i++)
				s += (uintptr_t)radix_lookup(root, kb[i].data());
			sink = s;
		};
	};
	auto rn_side = [&](size_t count) {
		return [&, count] {
			uintptr_t s = 0;
			for (size_t i = 0; i < count; i++)
				s += (uintptr_t)rn_table_ops.rn_lookup(&rtb, kb[i].data());
			sink = s;
		};
	};
	auto figs = bench::interleaved({radix_side(KEYS), rn_side(KEYS)});
	long base = steps_of([&] {
		uintptr_t s = 0;
		for (size_t i = 0; i < STEP_KEYS; i++)
			s += (uintptr_t)kb[i][0];
		sink = s;
	});
	long sr = steps_of(radix_side(STEP_KEYS)), sn = steps_of(rn_side(STEP_KEYS));
	double per = (double)KEYS;
	std::printf("%zu Internet-like prefixes, %zu keys (three quarters inside them)\n", N, KEYS);
	std::printf("  ns per lookup, median (best) of %d interleaved rounds: radix_lookup %.1f "
		    "(%.1f), rn_lookup %.1f (%.1f); radix over rn %.2f, spread %.0f%%\n",
		    bench::ROUNDS, figs[0].median / per * 1e9, figs[0].min / per * 1e9,
		    figs[1].median / per * 1e9, figs[1].min / per * 1e9,
		    figs[0].median / figs[1].median,
		    std::max(bench::spread(figs[0]), bench::spread(figs[1])));
	if (base >= 0 && sr >= 0 && sn >= 0)
		std::printf("  instructions per lookup over %zu of the keys (single-stepped, loop "
			    "less): radix_lookup %.1f, rn_lookup %.1f\n",
			    STEP_KEYS, (double)(sr - base) / STEP_KEYS,
			    (double)(sn - base) / STEP_KEYS);
	else
		std::printf("  instructions per lookup: not counted (no ptrace here)\n");
	if (bad != 0)
		std::printf("  %u adds failed or lookups disagreed\n", bad);
	(void)sink;
	return bad == 0 ? 0 : 1;
}
