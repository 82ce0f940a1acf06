#pragma once
// The Yarrow generator's state.

#include "sys/types.h"
#include "sys/random.h"
#include "crypto/rijndael/rijndael-api-fst.h"
#include "crypto/sha2/sha2.h"

#define FAST 0
#define SLOW 1

struct yarrowkey {
	keyInstance key;
	cipherInstance cipher;
};

struct random_state {
	u_int64_t counter[4];   // 256 bits; only the first word counts up
	struct yarrowkey key;
	u_int gengateinterval;  // output blocks between generator gates
	u_int bins;             // hash iterations of a reseed
	u_int outputblocks;     // blocks since the last gate
	u_int slowoverthresh;   // slow sources over threshold for a reseed
	struct pool {
		struct source {
			u_int bits;
			u_int frac;     // 1/1024 bit
		} source[ENTROPYSOURCE];
		u_int thresh;
		SHA256_CTX hash;
	} pool[2];
	int which;              // the pool the next sample goes to
};

__BEGIN_DECLS
extern struct random_state random_state;
__END_DECLS
