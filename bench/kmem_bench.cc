// malloc/free and uma_zalloc/uma_zfree of the kernel against the C
// library's malloc/free, in one process, for sizes 16 to 4096. Each round
// takes a batch of blocks and gives them back, which is how kernel code
// uses small objects; the ratio is C library time over kernel time, so
// above 1 means the kernel is faster.

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kmem_glue.h"

namespace {

constexpr int BATCH = 64;
constexpr int ROUNDS = 4000;

double now()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec * 1e-9;
}

volatile unsigned long sink;

template <typename A, typename F> double run(A alloc, F release)
{
	void *v[BATCH];
	// One warm-up round, then the timed ones; the best of three counts.
	for (int i = 0; i < BATCH; i++)
		v[i] = alloc();
	for (int i = 0; i < BATCH; i++)
		release(v[i]);
	double best = 1e9;
	for (int rep = 0; rep < 3; rep++) {
		double t0 = now();
		for (int r = 0; r < ROUNDS; r++) {
			for (int i = 0; i < BATCH; i++) {
				v[i] = alloc();
				*(volatile char *)v[i] = (char)i;
			}
			for (int i = BATCH - 1; i >= 0; i--)
				release(v[i]);
		}
		double t = (now() - t0) / (ROUNDS * BATCH) * 1e9;
		if (t < best)
			best = t;
	}
	return best;
}

} // namespace

int main()
{
	bench_kmem_start();
	static const unsigned long sizes[] = {16, 32, 64, 128, 256, 512, 1024, 2048, 4096};
	std::printf("%6s %10s %10s %10s %10s %10s\n", "size", "libc ns", "malloc ns",
		    "libc/mall", "zalloc ns", "libc/zone");
	for (unsigned long size : sizes) {
		double libc = run([&] { return std::malloc(size); }, [](void *p) { std::free(p); });
		double kmal = run([&] { return bench_malloc(size); }, [](void *p) { bench_free(p); });
		char name[16];
		std::snprintf(name, sizeof(name), "bench%lu", size);
		struct uma_zone *z = bench_zone(name, size);
		double zone = run([&] { return bench_zalloc(z); }, [&](void *p) { bench_zfree(z, p); });
		std::printf("%6lu %10.1f %10.1f %10.2f %10.1f %10.2f\n", size, libc, kmal,
			    libc / kmal, zone, libc / zone);
	}
	return 0;
}
