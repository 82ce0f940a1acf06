#pragma once
// Kernel access to the entropy device: read_random, random_harvest for
// drivers, the harvest switches, and the hooks through which a back-end
// takes over collecting and reading.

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

// Which sources the drivers harvest (kern.random.sys.harvest.*).
struct harvest_select {
	int ethernet;
	int point_to_point;
	int interrupt;
	int swi;
};

typedef void random_reap_t(u_int64_t stamp, const void *sample, u_int size,
			   u_int bits, u_int frac, enum esource source);
typedef u_int random_read_t(void *buf, u_int count);

__BEGIN_DECLS
extern struct harvest_select harvest;
extern random_reap_t *reap_func;
extern random_read_t *read_func;
// Returns the number of bytes delivered. Until a back-end registers its
// reader, the bytes come from random() (not unpredictable).
int read_random(void *buf, int count);
// A sample for the software back-end; dropped while none collects.
void random_harvest(const void *entropy, u_int count, u_int bits, u_int frac,
		    enum esource origin);
// The collector (null: samples are dropped) and the reader (null: the
// fallback) of the back-end in use.
void random_yarrow_init_harvester(random_reap_t *reaper, random_read_t *reader);
void random_yarrow_deinit_harvester(void);
__END_DECLS
