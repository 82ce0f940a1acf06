// The Yarrow generator: samples alternate between a fast and a slow pool
// (running SHA-256 hashes with per-source entropy estimates); a pool whose
// sources pass their thresholds reseeds the AES-256 key, and output is the
// encrypted counter, with a generator gate rekeying every
// gengateinterval blocks.

#include "dev/random/yarrow.h"

#include "dev/random/randomdev.h"
#include "dev/random/randomdev_soft.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/selinfo.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

static_assert(sizeof(SHA256_CTX) == 104);
static_assert(sizeof(struct yarrowkey) >= 32);

extern "C" {

struct random_state random_state;
// The live back-end (randomdev.h) and the lock of its seeded state: kept
// here, below the node and the software back-end, as a reseed's end
// wakes the readers blocked on it.
struct random_adaptor random_systat;
struct mtx random_reseed_mtx;

// Large temporaries of a reseed: not on the stack.
static u_char v[16][SHA256_DIGEST_LENGTH];
static u_char hash[SHA256_DIGEST_LENGTH];

// Output and generator-gate state of the reader.
static int read_gate;
static int read_cur;
static u_char read_genval[2 * 16];

static void wipe(void *p, size_t n)
{
	volatile u_char *q = (volatile u_char *)p;
	while (n-- > 0)
		*q++ = 0;
}

static void yarrow_encrypt(struct yarrowkey *ctx, const void *in, void *out)
{
	rijndael_blockEncrypt(&ctx->cipher, &ctx->key, (const u_int8_t *)in,
			      32 * 8, (u_int8_t *)out);
}

static void yarrow_encrypt_init(struct yarrowkey *ctx, const void *keymaterial)
{
	rijndael_cipherInit(&ctx->cipher, MODE_CBC, nullptr);
	rijndael_makeKey(&ctx->key, DIR_ENCRYPT, 256, (const char *)keymaterial);
}

void random_yarrow_init_alg(struct sysctl_ctx_list *clist, struct sysctl_oid *in_o)
{
	if (clist != nullptr && in_o != nullptr) {
		struct sysctl_oid *o = SYSCTL_ADD_NODE(clist, SYSCTL_CHILDREN(in_o),
						       OID_AUTO, "yarrow", CTLFLAG_RW,
						       nullptr, "Yarrow Parameters");
		struct {
			const char *name;
			u_int *val;
			int range;
			const char *descr;
		} knobs[] = {
		    {"gengateinterval", &random_state.gengateinterval,
		     RANDOM_RANGE(4, 64), "Generation gate interval"},
		    {"bins", &random_state.bins, RANDOM_RANGE(2, 16),
		     "Execution time tuner"},
		    {"fastthresh", &random_state.pool[FAST].thresh,
		     RANDOM_RANGE(64, 256), "Fast reseed threshold"},
		    {"slowthresh", &random_state.pool[SLOW].thresh,
		     RANDOM_RANGE(64, 256), "Slow reseed threshold"},
		    {"slowoverthresh", &random_state.slowoverthresh,
		     RANDOM_RANGE(1, 5), "Slow over-threshold reseed"},
		};
		for (auto &k : knobs)
			SYSCTL_ADD_PROC(clist, SYSCTL_CHILDREN(o), OID_AUTO, k.name,
					CTLTYPE_INT | CTLFLAG_RW, k.val, k.range,
					random_check_int, "I", k.descr);
	}

	random_state.gengateinterval = 10;
	random_state.bins = 10;
	random_state.pool[FAST].thresh = 192;
	random_state.pool[SLOW].thresh = 256;
	random_state.slowoverthresh = 2;
	random_state.which = FAST;
	for (int i = 0; i < 2; i++) {
		for (int j = 0; j < ENTROPYSOURCE; j++) {
			random_state.pool[i].source[j].bits = 0;
			random_state.pool[i].source[j].frac = 0;
		}
		SHA256_Init(&random_state.pool[i].hash);
	}
	for (auto &w : random_state.counter)
		w = 0;
	read_gate = 1;
	read_cur = 0;

	// A key from nothing; the first reseed replaces it.
	wipe(hash, sizeof(hash));
	yarrow_encrypt_init(&random_state.key, hash);

	if (!mtx_initialized(&random_reseed_mtx))
		mtx_init(&random_reseed_mtx, "random reseed", nullptr, MTX_DEF);
}

void random_yarrow_deinit_alg(void)
{
	mtx_destroy(&random_reseed_mtx);
	wipe(&random_state, sizeof(random_state));
}

static void reseed(int fastslow)
{
	SHA256_CTX context;
	u_int i, j;

	mtx_lock(&random_reseed_mtx);

	// 1. v[0]: the pools' hash states, the slow one only for a slow reseed.
	SHA256_Init(&context);
	if (fastslow == SLOW)
		SHA256_Update(&context, (const u_int8_t *)&random_state.pool[SLOW].hash,
			      sizeof(random_state.pool[SLOW].hash));
	SHA256_Update(&context, (const u_int8_t *)&random_state.pool[FAST].hash,
		      sizeof(random_state.pool[FAST].hash));
	SHA256_Final(v[0], &context);

	// 2. v[i] = H(v[i-1] || v[0] || i).
	if (random_state.bins > 16)
		random_state.bins = 16;
	for (i = 1; i < random_state.bins; i++) {
		SHA256_Init(&context);
		SHA256_Update(&context, v[i - 1], sizeof(v[i - 1]));
		SHA256_Update(&context, v[0], sizeof(v[0]));
		u_int32_t n = i;
		SHA256_Update(&context, (const u_int8_t *)&n, sizeof(n));
		SHA256_Final(v[i], &context);
	}

	// 3. The new key: H(the old key record's first 32 bytes || v[1..]).
	SHA256_Init(&context);
	SHA256_Update(&context, (const u_int8_t *)&random_state.key, 32);
	for (i = 1; i < random_state.bins; i++)
		SHA256_Update(&context, v[i], sizeof(v[i]));
	SHA256_Final(hash, &context);
	yarrow_encrypt_init(&random_state.key, hash);

	// 4. The counter restarts as the encryption of zero.
	u_char block[32];
	for (auto &w : random_state.counter)
		w = 0;
	yarrow_encrypt(&random_state.key, random_state.counter, block);
	memcpy(random_state.counter, block, sizeof(block));
	wipe(block, sizeof(block));

	// 5. The reseeded pools start counting again.
	for (i = 0; i <= (u_int)fastslow; i++) {
		for (j = 0; j < ENTROPYSOURCE; j++) {
			random_state.pool[i].source[j].bits = 0;
			random_state.pool[i].source[j].frac = 0;
		}
	}

	// 6. Nothing of it stays behind.
	wipe(&context, sizeof(context));
	wipe(v, sizeof(v));
	wipe(hash, sizeof(hash));

	mtx_unlock(&random_reseed_mtx);

	random_yarrow_unblock();
}

void random_process_event(struct harvest *event)
{
	struct random_state::pool *p = &random_state.pool[random_state.which];
	SHA256_Update(&p->hash, event->entropy, sizeof(event->entropy));
	SHA256_Update(&p->hash, (const u_int8_t *)&event->somecounter,
		      sizeof(event->somecounter));
	struct random_state::pool::source *s = &p->source[event->source];
	s->frac += event->frac;
	s->bits += event->bits + (s->frac >> 10);
	s->frac &= 0x3ff;

	int over[2] = {0, 0};
	for (int i = FAST; i <= SLOW; i++)
		for (int j = 0; j < ENTROPYSOURCE; j++)
			if (random_state.pool[i].source[j].bits > random_state.pool[i].thresh)
				over[i]++;
	if (over[FAST])
		reseed(FAST);
	if (over[SLOW] >= (int)random_state.slowoverthresh)
		reseed(SLOW);

	random_state.which = !random_state.which;
}

static void generator_gate(void)
{
	u_char temp[32];
	random_state.counter[0]++;
	yarrow_encrypt(&random_state.key, random_state.counter, temp);
	yarrow_encrypt_init(&random_state.key, temp);
	wipe(temp, sizeof(temp));
}

// One output block: the next counter encrypted, gating when due.
static void yarrow_block(void)
{
	random_state.counter[0]++;
	yarrow_encrypt(&random_state.key, random_state.counter, read_genval);
	if (++random_state.outputblocks >= random_state.gengateinterval) {
		generator_gate();
		random_state.outputblocks = 0;
	}
}

int random_yarrow_read(void *buf, int count)
{
	u_char *out = (u_char *)buf;
	int retval;

	if (count <= 0)
		return 0;
	mtx_lock(&random_reseed_mtx);
	if (read_gate) {
		generator_gate();
		random_state.outputblocks = 0;
		read_gate = 0;
	}
	if (count >= (int)sizeof(read_genval)) {
		retval = 0;
		for (int i = 0; i < count; i += (int)sizeof(read_genval)) {
			yarrow_block();
			int tomove = count - i < (int)sizeof(read_genval)
					 ? count - i
					 : (int)sizeof(read_genval);
			memcpy(out + i, read_genval, (size_t)tomove);
			retval += tomove;
		}
		read_cur = 0;
	} else if (read_cur == 0) {
		yarrow_block();
		memcpy(out, read_genval, (size_t)count);
		read_cur = (int)sizeof(read_genval) - count;
		retval = count;
	} else {
		retval = count < read_cur ? count : read_cur;
		memcpy(out, &read_genval[sizeof(read_genval) - (size_t)read_cur],
		       (size_t)retval);
		read_cur -= retval;
	}
	mtx_unlock(&random_reseed_mtx);
	return retval;
}

void random_yarrow_reseed(void)
{
	reseed(SLOW);
}

// The range-checked integer sysctls of the generator and the harvester.
int random_check_int(SYSCTL_HANDLER_ARGS)
{
	int lo = arg2 >> 16, hi = arg2 & 0xffff;
	int *p = (int *)arg1;
	int v = *p;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (lo == 0 && hi == 1)
		v = v != 0;
	else if (v < lo)
		v = lo;
	else if (v > hi)
		v = hi;
	*p = v;
	return 0;
}

void random_yarrow_unblock(void)
{
	mtx_lock(&random_reseed_mtx);
	random_systat.seeded = 1;
	selwakeuppri(&random_systat.rsel, PUSER);
	wakeup(&random_systat);
	mtx_unlock(&random_reseed_mtx);
}

} // extern "C"
