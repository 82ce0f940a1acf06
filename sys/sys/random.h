#pragma once
// Kernel access to the entropy device: read_random and the hooks through
// which its software back-end takes over collecting and reading.

#include "sys/types.h"

// Where a sample came from.
enum esource {
	RANDOM_WRITE = 0,   // written to the device
	RANDOM_KEYBOARD,
	RANDOM_MOUSE,
	RANDOM_NET,
	RANDOM_INTERRUPT,
	RANDOM_PURE,        // a hardware source
	ENTROPYSOURCE
};

typedef void random_reap_t(u_int64_t stamp, const void *sample, u_int size,
			   u_int bits, u_int frac, enum esource source);
typedef u_int random_read_t(void *buf, u_int count);

__BEGIN_DECLS
// Returns the number of bytes delivered. Until a back-end registers its
// reader, the bytes come from random() (not unpredictable).
int read_random(void *buf, int count);
void random_yarrow_init_harvester(random_reap_t *reaper, random_read_t *reader);
void random_yarrow_deinit_harvester(void);
__END_DECLS
