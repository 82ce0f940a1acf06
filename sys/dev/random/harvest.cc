// The entropy device's kernel entry: random_harvest hands samples to the
// registered collector, and read_random goes to the registered back-end's
// reader, or, before one registers and after it leaves, to a fallback that
// only repeats random().

#include "dev/random/randomdev_soft.h"
#include "sys/libkern.h"
#include "sys/random.h"
#include "sys/systm.h"
#include "sys/time.h"
#ifndef HOST_TEST
#include "i386/include/clock.h"
#include "i386/include/cpufunc.h"
#endif

extern "C" {

struct harvest_select harvest = {1, 1, 1, 0};

// 4 bytes of random() per call, the last ones cut to fit.
static u_int read_random_phony(void *buf, u_int count)
{
	u_char *p = (u_char *)buf;
	for (u_int i = 0; i < count; i += sizeof(u_int32_t)) {
		u_int32_t r = (u_int32_t)random();
		u_int n = count - i < sizeof(r) ? count - i : sizeof(r);
		memcpy(p + i, &r, n);
	}
	return count;
}

random_reap_t *reap_func;
random_read_t *read_func = read_random_phony;

void random_yarrow_init_harvester(random_reap_t *reaper, random_read_t *reader)
{
	reap_func = reaper;
	read_func = reader != nullptr ? reader : read_random_phony;
}

void random_yarrow_deinit_harvester(void)
{
	reap_func = nullptr;
	read_func = read_random_phony;
}

// The processor's cycle counter where there is one, else the uptime.
u_int64_t random_harvest_stamp(void)
{
#ifndef HOST_TEST
	if (tsc_present)
		return rdtsc();
#endif
	struct bintime bt;
	binuptime(&bt);
	return (u_int64_t)bt.sec ^ bt.frac;
}

void random_harvest(const void *entropy, u_int count, u_int bits, u_int frac,
		    enum esource origin)
{
	random_reap_t *reap = reap_func;
	if (reap != nullptr)
		(*reap)(random_harvest_stamp(), entropy, count, bits, frac, origin);
}

int read_random(void *buf, int count)
{
	if (buf == nullptr || count <= 0)
		return 0;
	return (int)(*read_func)(buf, (u_int)count);
}

} // extern "C"
