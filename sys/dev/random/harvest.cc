// The entropy device's kernel entry: read_random goes to the registered
// back-end's reader, or, before one registers and after it leaves, to a
// fallback that only repeats random().

#include "sys/libkern.h"
#include "sys/random.h"
#include "sys/systm.h"

extern "C" {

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
	read_func = reader;
}

void random_yarrow_deinit_harvester(void)
{
	reap_func = nullptr;
	read_func = read_random_phony;
}

int read_random(void *buf, int count)
{
	if (buf == nullptr || count <= 0)
		return 0;
	return (int)(*read_func)(buf, (u_int)count);
}

} // extern "C"
