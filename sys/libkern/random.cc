// The cheap 32-bit linear congruential generator: state = state *
// 797259821 + 1 on every call. No lock: concurrent callers may see the
// same value, which its users (jitter, spreading) do not mind.

#include "sys/libkern.h"

// The generator's starting state, and the mask srandom applies, so an
// unseeded generator runs as if srandom(0) had been called.
#define RANDSEED_MIX 0x2545f491U

extern "C" {

u_int32_t randseed = RANDSEED_MIX;

static inline u_int32_t rand_next(void)
{
	randseed = randseed * 797259821U + 1;
	return randseed;
}

void srandom(u_long seed)
{
	randseed = (u_int32_t)seed ^ RANDSEED_MIX;
}

// 31 bits.
u_long random(void)
{
	return rand_next() >> 1;
}

// The top n bits of the new state.
u_int32_t randlog2(int n)
{
	u_int32_t s = rand_next();
	if (n <= 0)
		return 0;
	if (n >= 32)
		return s;
	return s >> (32 - n);
}

// 0 to n - 1: the high word of state * n, so every value of the state maps
// evenly onto the range.
u_int32_t randval(u_int32_t n)
{
	u_int32_t s = rand_next();
	return (u_int32_t)(((u_int64_t)s * n) >> 32);
}

} // extern "C"
