#pragma once
// Timing for the benchmarks linked into the test kernel, the in-kernel
// counterpart of bench.h: the two sides of a comparison run in interleaved
// rounds (A, B, A, B, ...), so that a change of load on the host hits both
// alike, each side's output is checked after its turn, outside the timing,
// and each side's minimum and median over the rounds are reported. Integer
// arithmetic only: the kernel keeps no floating-point state.

#include "sys/ktest.h"
#include "sys/time.h"

namespace kbench {

constexpr int ROUNDS = 11;

inline int64_t now_ns()
{
	struct timespec ts;
	nanouptime(&ts);
	return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

struct Figure {
	int64_t min, median;  // nanoseconds per pass
};

// The minimum and median of n pass times (sorted in place).
inline Figure figure(int64_t *t, int n = ROUNDS)
{
	for (int i = 1; i < n; i++)
		for (int j = i; j > 0 && t[j - 1] > t[j]; j--) {
			int64_t x = t[j];
			t[j] = t[j - 1];
			t[j - 1] = x;
		}
	return Figure{t[0], t[n / 2]};
}

// A pass of each side is timed alone (passes cost milliseconds, far above
// the clock's resolution); round r times a pass of a, then of b. check_a
// and check_b look at what the side's pass produced; a failed check counts
// in *failures.
template <class A, class CA, class B, class CB>
void interleaved(A a, CA check_a, B b, CB check_b, Figure *fa, Figure *fb, int *failures)
{
	int64_t ta[ROUNDS], tb[ROUNDS];
	a();   // warm-up
	b();
	for (int r = 0; r < ROUNDS; r++) {
		int64_t t0 = now_ns();
		a();
		ta[r] = now_ns() - t0;
		if (!check_a())
			++*failures;
		t0 = now_ns();
		b();
		tb[r] = now_ns() - t0;
		if (!check_b())
			++*failures;
	}
	*fa = figure(ta);
	*fb = figure(tb);
}

// MB/s of one pass over bytes taking ns.
inline int mbps(int64_t bytes, int64_t ns)
{
	return ns > 0 ? (int)(bytes * 1000000000 / ns >> 20) : 0;
}

// "name: A best/median MB/s, B best/median MB/s, the ratio of the medians (A's
// rate over B's), spread (median over minimum, the worse side)".
inline void report(const char *name, const char *a, const char *b, int64_t bytes,
		   const Figure &fa, const Figure &fb)
{
	int64_t ratio100 = fa.median > 0 ? fb.median * 100 / fa.median : 0;
	int64_t sa = fa.min > 0 ? (fa.median - fa.min) * 100 / fa.min : 0;
	int64_t sb = fb.min > 0 ? (fb.median - fb.min) * 100 / fb.min : 0;
	printf("bench: %s: %s %d/%d MB/s, %s %d/%d MB/s (best/median of %d interleaved "
	       "rounds), ratio %d.%02d, spread %d%%\n",
	       name, a, mbps(bytes, fa.min), mbps(bytes, fa.median), b, mbps(bytes, fb.min),
	       mbps(bytes, fb.median), ROUNDS, (int)(ratio100 / 100), (int)(ratio100 % 100),
	       (int)(sa > sb ? sa : sb));
}

} // namespace kbench
