// Rate-limit throttle. Elapsed time is measured in units of 1/1048.576 s
// (seconds scaled by 2^20, microseconds added, divided by 1000), on uptime
// so a step of the wall clock neither floods nor silences the log.

#include "sys/ratelimit.h"

namespace {

constexpr uint64_t SAT = ~(uint64_t)0;

uint64_t sat_add(uint64_t a, uint64_t b) { return a > SAT - b ? SAT : a + b; }

uint64_t sat_mul(uint64_t a, uint64_t b)
{
	if (a != 0 && b > SAT / a)
		return SAT;
	return a * b;
}

// Units between two uptimes, in 64 bits: the 32-bit form wraps after 4096 s
// (about 68 minutes) and would then report a long silence as almost none.
uint64_t elapsed_units(const struct timeval *then, const struct timeval *now)
{
	int64_t ds = (int64_t)now->tv_sec - then->tv_sec;
	int64_t dus = (int64_t)now->tv_usec - then->tv_usec;
	if (dus < 0) {
		ds--;
		dus += 1000000;
	}
	if (ds < 0)
		return 0; // uptime does not run backwards; be safe anyway
	return ((uint64_t)ds * (1u << 20) + (uint64_t)dus) / 1000;
}

} // namespace

extern "C" int qvt_ratelimit_throttle_allows(struct qvt_ratelimit_throttle *st)
{
	struct timeval now;
	microuptime(&now);
	uint64_t units = elapsed_units(&st->last, &now);

	if (st->threshold != 0) {
		st->activity = sat_add(st->activity, QVT_RATELIMIT_EVENT_COST);
		uint64_t drained = sat_mul(st->drain, units);
		st->activity = st->activity > drained ? st->activity - drained : 0;
	}

	bool first = st->last.tv_sec == 0 && st->last.tv_usec == 0;
	st->last = now;
	if (!first) {
		st->tokens = sat_add(st->tokens, sat_mul(st->rate, units));
		if (st->tokens > st->cap)
			st->tokens = st->cap;
		if (st->cap != 0) {
			if (st->tokens < QVT_RATELIMIT_EVENT_COST)
				return 0;
			st->tokens -= QVT_RATELIMIT_EVENT_COST;
		}
	}

	if (st->threshold != 0)
		return st->activity > st->threshold ? 1 : 0;
	return 1;
}
