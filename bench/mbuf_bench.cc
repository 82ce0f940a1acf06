// Mbuf allocate/free (plain, header, with a cluster) against the C
// library's malloc/free of 256 and 2048 bytes, and m_copydata of 1500
// bytes from a two-mbuf chain against memcpy of the same bytes. The ratio
// is the C library's time over the kernel's, so above 1 means the kernel
// is faster.

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kmem_glue.h"
#include "mbuf_glue.h"

namespace {

constexpr int BATCH = 64;
constexpr int ROUNDS = 4000;

double now()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec * 1e-9;
}

template <typename A, typename F> double run(A alloc, F release)
{
	void *v[BATCH];
	for (int i = 0; i < BATCH; i++)
		v[i] = alloc();
	for (int i = 0; i < BATCH; i++)
		release(v[i]);
	double best = 1e9;
	for (int rep = 0; rep < 3; rep++) {
		double t0 = now();
		for (int r = 0; r < ROUNDS; r++) {
			for (int i = 0; i < BATCH; i++) {
				v[i] = alloc(); // each allocator touches its own data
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

template <typename F> double run_copy(F copy)
{
	double best = 1e9;
	for (int rep = 0; rep < 3; rep++) {
		double t0 = now();
		for (int r = 0; r < ROUNDS * 16; r++)
			copy();
		double t = (now() - t0) / (ROUNDS * 16) * 1e9;
		if (t < best)
			best = t;
	}
	return best;
}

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
	printf("%-24s %12s %12s %8s\n", "allocate/free", "kernel ns", "libc ns", "ratio");
	for (auto &k : kinds) {
		double kt = run(
		    [&] {
			    struct mbuf *m = k.get();
			    bench_m_touch(m);
			    return (void *)m;
		    },
		    [](void *p) { bench_m_free((struct mbuf *)p); });
		unsigned long sz = k.libc_size;
		double lt = run(
		    [&] {
			    void *p = malloc(sz);
			    *(volatile char *)p = 1;
			    return p;
		    },
		    [](void *p) { free(p); });
		printf("%-24s %12.1f %12.1f %8.2f\n", k.name, kt, lt, lt / kt);
	}
	struct mbuf *m = bench_two_mbuf_chain();
	static char flat[1500], out[1500];
	for (int i = 0; i < 1500; i++)
		flat[i] = (char)i;
	double kt = run_copy([&] {
		bench_copydata(m, 1500, out);
		__asm__ __volatile__("" ::: "memory");
	});
	double lt = run_copy([&] {
		memcpy(out, flat, 1500);
		__asm__ __volatile__("" ::: "memory");
	});
	printf("%-24s %12.1f %12.1f %8.2f\n", "m_copydata 1500 bytes", kt, lt, lt / kt);
	bench_m_free(m);
	return 0;
}
