// Mbuf allocate/free (plain, header, with a cluster) against the C
// library's malloc/free of 256 and 2048 bytes, and m_copydata of 1500
// bytes from a two-mbuf chain against the kernel's memcpy of the same bytes,
// in interleaved rounds, with every block and copy checked. The ratio
// is the C library's time over the kernel's, so above 1 means the kernel
// is faster.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench.h"
#include "kmem_glue.h"
#include "mbuf_glue.h"

namespace {

constexpr int BATCH = 64;
constexpr int CALLS = 512;   // blocks taken and given back per timed call

unsigned bad;

// Each block gets its first data byte written as it is taken; that is
// checked before it is given back.
template <typename A, typename D, typename F> void cycle(A alloc, D data, F release)
{
	decltype(alloc()) v[BATCH];
	for (int done = 0; done < CALLS; done += BATCH) {
		for (int i = 0; i < BATCH; i++) {
			v[i] = alloc();
			*data(v[i]) = (char)i;
		}
		for (int i = BATCH - 1; i >= 0; i--) {
			if (*data(v[i]) != (char)i)
				bad++;
			release(v[i]);
		}
	}
}

// The kernel's memcpy (sys/libkern/mem.cc, linked here), called as a
// function: the same copy m_copydata makes, without the chain walk.
extern "C" void *memcpy(void *, const void *, size_t);
void *(*volatile kernel_memcpy)(void *, const void *, size_t) = memcpy;

} // namespace

int main()
{
	bench_mbuf_start();
	struct {
		const char *name;
		struct mbuf *(*get)();
		unsigned long libc_size;
	} kinds[] = {{"plain mbuf", bench_m_get, 256},
		     {"header mbuf", bench_m_gethdr, 256},
		     {"packet (mbuf+cluster)", bench_m_getcl, 2048}};
	std::printf("mbufs (32-bit, kernel code generation): ns per operation, median of %d\n"
		    "interleaved rounds (min in brackets); ratio: peer over kernel, medians\n",
		    bench::ROUNDS);
	std::printf("%-24s | %15s | %15s | %6s %6s\n", "operation", "kernel", "peer", "ratio",
		    "spread");
	auto ns = [](double t, double n) { return t / n * 1e9; };
	auto line = [&](const char *name, const std::vector<bench::Figure> &f, double n) {
		std::printf("%-24s | %6.1f (%6.1f) | %6.1f (%6.1f) | %6.2f %5.0f%%\n", name,
			    ns(f[0].median, n), ns(f[0].min, n), ns(f[1].median, n), ns(f[1].min, n),
			    f[1].median / f[0].median,
			    std::max(bench::spread(f[0]), bench::spread(f[1])));
	};
	for (auto &k : kinds) {
		unsigned long sz = k.libc_size;
		auto f = bench::interleaved({
		    [&] {
			    cycle(k.get, bench_m_data, bench_m_free);
		    },
		    [&] {
			    cycle([&] { return (char *)std::malloc(sz); }, [](char *p) { return p; },
				  [](char *p) { std::free(p); });
		    },
		});
		line(k.name, f, CALLS);
	}
	struct mbuf *m = bench_two_mbuf_chain();
	// Word-aligned, as the mbufs' data is: the kernel's copy goes a word at a
	// time only between aligned addresses.
	alignas(16) static char flat[1500], out[1500], out2[1500];
	bench_copydata(m, 1500, flat);   // the chain's bytes, flat
	auto f = bench::interleaved(
	    {[&] { bench_copydata(m, 1500, out); }, [&] { kernel_memcpy(out2, flat, 1500); }},
	    {[&] {
		     bool same = std::memcmp(out, flat, 1500) == 0;
		     std::memset(out, 0, sizeof(out));
		     return same;
	     },
	     [&] {
		     bool same = std::memcmp(out2, flat, 1500) == 0;
		     std::memset(out2, 0, sizeof(out2));
		     return same;
	     }},
	    &bad);
	line("m_copydata 1500 bytes", f, 1);
	bench_m_free(m);
	std::printf("(peer: the C library's malloc/free of the same storage; for m_copydata the\n"
		    " kernel's memcpy of the same bytes from one flat buffer. spread: median over\n"
		    " minimum, the worse side. Under qemu-i386 the same code placed elsewhere in\n"
		    " the binary varies by about 40%%: compare ratios within one run only.)\n");
	if (bad != 0)
		std::printf("%u blocks or copies came back wrong\n", bad);
	return bad == 0 ? 0 : 1;
}
