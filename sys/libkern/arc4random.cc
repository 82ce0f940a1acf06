// The kernel's ARC4 byte stream. It is stirred with 32 bytes from the
// entropy device at the first use, then every 65536 bytes or 300 seconds,
// or on demand; the stir continues the key schedule from the current
// permutation (j carries over) and throws away the first 1024 bytes, so
// the stream is not the textbook RC4 of any key.

#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mutex.h"
#include "sys/random.h"
#include "sys/systm.h"
#include "sys/time.h"

#define ARC4_RESEED_BYTES 65536
#define ARC4_RESEED_SECONDS 300
#define ARC4_KEYBYTES (256 / 8)
#define ARC4_DISCARD 1024

extern "C" {

u_int8_t arc4_i, arc4_j;
u_int arc4_numruns;             // bytes since the last stir
int32_t arc4_t_reseed;          // uptime second after which to stir
u_int8_t arc4_sbox[256];
struct mtx arc4_mtx;

static void wipe(void *p, size_t n)
{
	volatile u_int8_t *v = (volatile u_int8_t *)p;
	while (n-- > 0)
		*v++ = 0;
}

static inline u_int8_t arc4_randbyte(void)
{
	arc4_i++;
	u_int8_t si = arc4_sbox[arc4_i];
	arc4_j += si;
	u_int8_t sj = arc4_sbox[arc4_j];
	arc4_sbox[arc4_i] = sj;
	arc4_sbox[arc4_j] = si;
	return arc4_sbox[(u_int8_t)(si + sj)];
}

static void arc4_randomstir(void)
{
	// Zeroed, so a short read leaves no stack contents in the key.
	u_int8_t key[256] = {};
	struct timeval tv_now;

	int r = read_random(key, ARC4_KEYBYTES);
	getmicrouptime(&tv_now);
	mtx_lock(&arc4_mtx);
	if (r > 0 && r < 256) {
		for (int n = r; n < 256; n++)
			key[n] = key[n % r];
	}
	for (int n = 0; n < 256; n++) {
		arc4_j = (u_int8_t)(arc4_j + arc4_sbox[n] + key[n]);
		u_int8_t t = arc4_sbox[n];
		arc4_sbox[n] = arc4_sbox[arc4_j];
		arc4_sbox[arc4_j] = t;
	}
	arc4_t_reseed = tv_now.tv_sec + ARC4_RESEED_SECONDS;
	arc4_numruns = 0;
	for (int n = 0; n < ARC4_DISCARD; n++)
		arc4_randbyte();
	mtx_unlock(&arc4_mtx);
	wipe(key, sizeof(key));
}

void arc4_init(const void *dummy __unused)
{
	mtx_init(&arc4_mtx, "arc4_mtx", nullptr, MTX_DEF);
	arc4_i = arc4_j = 0;
	for (int n = 0; n < 256; n++)
		arc4_sbox[n] = (u_int8_t)n;
	arc4_t_reseed = 0;
}

// Fills len bytes at ptr (none when ptr is null); a non-zero reseed stirs
// first.
void arc4rand(void *ptr, u_int len, int reseed)
{
	struct timeval tv;

	getmicrouptime(&tv);
	// A stir sets arc4_t_reseed to 300 or more, so 0 means none yet: the
	// first use stirs also within the first second of uptime, where the
	// seconds do not exceed 0 and the stream would be the identity's.
	if (reseed || arc4_numruns > ARC4_RESEED_BYTES ||
	    tv.tv_sec > arc4_t_reseed || arc4_t_reseed == 0)
		arc4_randomstir();
	if (ptr == nullptr)
		return;
	mtx_lock(&arc4_mtx);
	arc4_numruns = arc4_numruns + len < arc4_numruns ? ~0U : arc4_numruns + len;
	u_char *p = (u_char *)ptr;
	while (len-- > 0)
		*p++ = arc4_randbyte();
	mtx_unlock(&arc4_mtx);
}

u_int32_t arc4random(void)
{
	u_int32_t ret;
	arc4rand(&ret, sizeof(ret), 0);
	return ret;
}

} // extern "C"

SYSINIT(arc4_init, SI_SUB_LOCK, SI_ORDER_ANY, arc4_init, nullptr);
