// malloc/free and uma_zalloc/uma_zfree of the kernel against the C
// library's malloc/free, in one process, for sizes 16 to 4096 and batches
// of 1, 7 and 64 blocks taken and given back (the C library keeps 7 blocks
// of a size per thread in a cache of its own, so batches of 1 and 7 stay
// in it and 64 goes past it). All three run in interleaved rounds. Each
// block gets its first and last byte written, and those are checked before
// it is freed. The ratio is C library time over kernel time, so above 1
// means the kernel is faster.

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench.h"
#include "kmem_glue.h"

namespace {

constexpr int MAX_BATCH = 64;
constexpr int CALLS = 512;   // blocks taken and given back per timed call

unsigned bad;

template <typename A, typename F> void cycle(int batch, unsigned long size, A alloc, F release)
{
	void *v[MAX_BATCH];
	for (int done = 0; done < CALLS; done += batch) {
		for (int i = 0; i < batch; i++) {
			char *p = (char *)alloc();
			p[0] = (char)i;
			p[size - 1] = (char)~i;
			v[i] = p;
		}
		for (int i = batch - 1; i >= 0; i--) {
			char *p = (char *)v[i];
			if (p[0] != (char)i || p[size - 1] != (char)~i)
				bad++;
			release(p);
		}
	}
}

} // namespace

int main()
{
	bench_kmem_start();
	static const unsigned long sizes[] = {16, 32, 64, 128, 256, 512, 1024, 2048, 4096};
	std::printf("allocators (32-bit, kernel code generation): ns per block taken and given\n"
		    "back, median of %d interleaved rounds (min in brackets)\n", bench::ROUNDS);
	std::printf("%5s %5s | %15s | %15s %9s %5s | %15s %9s %5s | %6s\n", "batch", "size",
		    "libc", "malloc", "libc/mall", "min", "zalloc", "libc/zone", "min", "spread");
	std::vector<struct uma_zone *> zones;
	for (unsigned long size : sizes) {
		char name[16];
		std::snprintf(name, sizeof(name), "bench%lu", size);
		zones.push_back(bench_zone(name, size));
	}
	for (int batch : {1, 7, 64}) {
		for (size_t s = 0; s < sizeof(sizes) / sizeof(sizes[0]); s++) {
			unsigned long size = sizes[s];
			struct uma_zone *z = zones[s];
			auto f = bench::interleaved({
			    [&] {
				    cycle(batch, size, [&] { return std::malloc(size); },
					  [](void *p) { std::free(p); });
			    },
			    [&] {
				    cycle(batch, size, [&] { return hk_malloc(size, M_TEMP, BENCH_M_WAITOK); },
					  [](void *p) { hk_free(p, M_TEMP); });
			    },
			    [&] {
				    cycle(batch, size, [&] { return uma_zalloc_arg(z, nullptr, BENCH_M_WAITOK); },
					  [&](void *p) { uma_zfree_arg(z, p, nullptr); });
			    },
			});
			auto ns = [](double t) { return t / CALLS * 1e9; };
			double sp = 0;
			for (const auto &x : f)
				sp = std::max(sp, bench::spread(x));
			std::printf("%5d %5lu | %6.1f (%6.1f) | %6.1f (%6.1f) %9.2f %5.2f | %6.1f (%6.1f) "
				    "%9.2f %5.2f | %5.0f%%\n",
				    batch, size, ns(f[0].median), ns(f[0].min), ns(f[1].median),
				    ns(f[1].min), f[0].median / f[1].median, f[0].min / f[1].min,
				    ns(f[2].median), ns(f[2].min), f[0].median / f[2].median,
				    f[0].min / f[2].min, sp);
		}
	}
	std::printf("(ratios: of the medians, then of the minima, the rounds least disturbed\n"
		    " by other load; spread: median over minimum, the worst of the three. Under qemu-i386 the\n"
		    " same code placed elsewhere in the binary varies by about 40%%: compare\n"
		    " ratios within one run only.)\n");
	if (bad != 0)
		std::printf("%u blocks came back changed\n", bad);
	return bad == 0 ? 0 : 1;
}
