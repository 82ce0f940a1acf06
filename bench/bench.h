#pragma once
// Timing shared by the benchmarks: every side of a comparison runs in the
// same process, in interleaved rounds (A, B, A, B, ...), so that a change
// of load or clock hits all sides alike; each side's minimum and median
// over the rounds are reported.

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace bench {

constexpr int ROUNDS = 11;

inline double now()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec * 1e-9;
}

struct Figure {
	double min, median;  // seconds per call
};

// Times each of the sides over ROUNDS interleaved rounds; a round calls
// every side reps times, reps chosen so that the slowest side takes about
// round_s per round. After each side's turn its check, if any, looks at
// what the side produced, outside the timing; a failed check is counted in
// *failures. Before each timed turn, `before` (if given) runs untimed with
// the side's number: to put every side in the same state of the caches
// rather than in whatever the side before it left.
inline std::vector<Figure> interleaved(const std::vector<std::function<void()>> &sides,
				       const std::vector<std::function<bool()>> &checks = {},
				       unsigned *failures = nullptr, double round_s = 0.02,
				       const std::function<void(size_t)> &before = {})
{
	// One warm-up call each, then a calibration of the slowest.
	double slowest = 0;
	for (const auto &f : sides) {
		double t0 = now();
		f();
		double t = now() - t0;
		unsigned n = 1;
		while (t < 1e-3) {
			t0 = now();
			for (unsigned i = 0; i < n; i++)
				f();
			t = (now() - t0) / n;
			if (t * n >= 1e-3)
				break;
			n *= 4;
		}
		slowest = std::max(slowest, t);
	}
	unsigned reps = slowest > 0 ? std::max(1u, (unsigned)(round_s / slowest)) : 1000;
	std::vector<std::vector<double>> times(sides.size());
	for (auto &t : times)
		t.reserve(ROUNDS);   // nothing allocates inside the rounds
	for (int r = 0; r < ROUNDS; r++) {
		for (size_t s = 0; s < sides.size(); s++) {
			if (before)
				before(s);
			double t0 = now();
			for (unsigned i = 0; i < reps; i++)
				sides[s]();
			times[s].push_back((now() - t0) / reps);
			if (s < checks.size() && checks[s] && !checks[s]() && failures)
				++*failures;
		}
	}
	std::vector<Figure> out;
	for (auto &t : times) {
		std::sort(t.begin(), t.end());
		out.push_back({t.front(), t[t.size() / 2]});
	}
	return out;
}

// Spread over the rounds, as a percentage of the minimum.
inline double spread(const Figure &f) { return (f.median / f.min - 1) * 100; }

} // namespace bench
