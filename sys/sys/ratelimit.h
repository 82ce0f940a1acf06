#pragma once
// Rate-limit throttle: a token bucket with a burst cap, and optionally a
// leaking activity counter, in a 48-byte state the caller owns.

#include "sys/types.h"
#include "sys/time.h"

struct qvt_ratelimit_throttle {
	struct timeval last;  // uptime of the previous call; zero before the first
	uint64_t tokens;      // available; an allowed event costs 1000
	uint64_t cap;         // most tokens that accumulate; 0: no token check
	uint32_t rate;        // tokens added per elapsed unit
	uint64_t activity;    // + 1000 per call, - drain per elapsed unit
	uint64_t threshold;   // 0: no activity check
	uint32_t drain;       // activity drained per elapsed unit
};
static_assert(sizeof(struct qvt_ratelimit_throttle) == 48);
static_assert(offsetof(struct qvt_ratelimit_throttle, tokens) == 8);
static_assert(offsetof(struct qvt_ratelimit_throttle, cap) == 16);
static_assert(offsetof(struct qvt_ratelimit_throttle, rate) == 24);
static_assert(offsetof(struct qvt_ratelimit_throttle, activity) == 28);
static_assert(offsetof(struct qvt_ratelimit_throttle, threshold) == 36);
static_assert(offsetof(struct qvt_ratelimit_throttle, drain) == 44);

#define QVT_RATELIMIT_EVENT_COST 1000

// The configuration every throttle here uses: bursts of ten, then about one
// event per second.
#define QVT_RATELIMIT_THROTTLE_INITIALIZER                                     \
	{{0, 0}, 0, 10000, 1, 0, 0, 1}

__BEGIN_DECLS
int qvt_ratelimit_throttle_allows(struct qvt_ratelimit_throttle *state);
__END_DECLS
