// The VIA hardware back-end: bytes from the processor's random-number
// store, whitened by one pass of the processor's AES unit over them
// (keyed from the same store) and XORed with the input. read_random goes
// here too while it is the chosen back-end, so kernel consumers such as
// the ARC4 stream are keyed from the hardware, not from random().

#include "dev/random/randomdev.h"

#include "sys/libkern.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/random.h"
#include "sys/systm.h"

#define RANDOM_BLOCK_SIZE 256
#define CIPHER_BLOCK_SIZE 16

// The AES unit's control word: 16-byte aligned; rounds in bits 0-3.
struct via_cwd {
	u_int32_t cwd;
	u_int32_t pad[3];
} __attribute__((aligned(16)));

#ifndef HOST_TEST
// xstore with quality 0: up to 8 bytes; EAX bits 0-4 give how many.
static u_int VIA_RNG_store(void *buf)
{
	u_int32_t retval, rate = 0;
	__asm__ __volatile__(".byte 0x0f, 0xa7, 0xc0"
			     : "=a"(retval), "+d"(rate), "+D"(buf)
			     :
			     : "memory");
	return retval & 0x1f;
}

// rep xcryptecb over count 16-byte blocks.
static void VIA_ACE_ecb(void *in, void *out, u_int count, void *key,
			struct via_cwd *cw)
{
	__asm__ __volatile__("pushf; popf\n\t"
			     ".byte 0xf3, 0x0f, 0xa7, 0xc8"
			     : "+S"(in), "+D"(out), "+c"(count)
			     : "b"(cw), "d"(key)
			     : "memory", "cc");
}
#else
// Host tests stand in for the two instructions (tests/host/fake_cpuid.cc).
extern "C" u_int host_via_rng_store(void *buf);
extern "C" void host_via_ace_ecb(void *in, void *out, u_int count, void *key,
				 u_int32_t cwd);
static u_int VIA_RNG_store(void *buf) { return host_via_rng_store(buf); }
static void VIA_ACE_ecb(void *in, void *out, u_int count, void *key,
			struct via_cwd *cw)
{
	host_via_ace_ecb(in, out, count, key, cw->cwd);
}
#endif

extern "C" {

static void random_nehemiah_init(void);
static void random_nehemiah_deinit(void);
static int random_nehemiah_read(void *buf, int count);
// Written data has nowhere to go.
static void random_nehemiah_write(void *, int) {}

void random_null_func(void) {}

struct random_adaptor random_nehemiah = {
    {},
    "Hardware, VIA Nehemiah",
    1,
    random_nehemiah_init,
    random_nehemiah_deinit,
    nullptr,
    random_nehemiah_read,
    random_nehemiah_write,
    nullptr,
    random_null_func,
};

static struct mtx random_nehemiah_mtx;

// Fills len bytes from the store; only successful stores count.
static void random_nehemiah_fill(u_char *dst, size_t len)
{
	u_char tmp[8 + 8] __attribute__((aligned(8)));
	size_t done = 0;
	while (done < len) {
		u_int n = VIA_RNG_store(tmp);
		if (n == 0)
			continue;
		if (n > 8)
			n = 8;
		size_t take = len - done < n ? len - done : n;
		memcpy(dst + done, tmp, take);
		done += take;
	}
	memset(tmp, 0, sizeof(tmp));
}

static u_int random_nehemiah_reader(void *buf, u_int count)
{
	return (u_int)random_nehemiah_read(buf, (int)count);
}

static void random_nehemiah_init(void)
{
	mtx_init(&random_nehemiah_mtx, "random nehemiah", nullptr, MTX_DEF);
	// The kernel's own reads come here too; samples have nowhere to go.
	random_yarrow_init_harvester(nullptr, random_nehemiah_reader);
}

static void random_nehemiah_deinit(void)
{
	random_yarrow_deinit_harvester();
	mtx_destroy(&random_nehemiah_mtx);
}

static int random_nehemiah_read(void *buf, int count)
{
	static u_char key[CIPHER_BLOCK_SIZE] __attribute__((aligned(16)));
	static u_char iv[CIPHER_BLOCK_SIZE] __attribute__((aligned(16)));
	static u_char in[RANDOM_BLOCK_SIZE] __attribute__((aligned(16)));
	static u_char out[RANDOM_BLOCK_SIZE] __attribute__((aligned(16)));
	static struct via_cwd cw;

	if (count <= 0)
		return 0;
	mtx_lock(&random_nehemiah_mtx);
	random_nehemiah_fill(key, sizeof(key));
	random_nehemiah_fill(iv, sizeof(iv));
	random_nehemiah_fill(in, sizeof(in));
	cw.cwd = 12;
	VIA_ACE_ecb(in, out, RANDOM_BLOCK_SIZE / CIPHER_BLOCK_SIZE, key, &cw);
	for (int i = 0; i < RANDOM_BLOCK_SIZE; i++)
		out[i] ^= in[i];
	int n = count < RANDOM_BLOCK_SIZE ? count : RANDOM_BLOCK_SIZE;
	memcpy(buf, out, (size_t)n);
	memset(key, 0, sizeof(key));
	memset(in, 0, sizeof(in));
	memset(out, 0, sizeof(out));
	mtx_unlock(&random_nehemiah_mtx);
	return n;
}

} // extern "C"
