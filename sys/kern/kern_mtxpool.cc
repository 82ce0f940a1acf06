// Mutex pools: arrays of mutexes handed out by address hash
// or round robin to objects too small or too many to carry their own.

#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/systm.h"

// Objects share the mutexes of a pool, so two of them may get the same lock. mtx_pool_find gives
// the same mutex for the same address each time, while mtx_pool_alloc takes the next in turn and
// leaves the caller to remember it. Two pools are made at start-up, one in static storage and one
// from malloc.
MALLOC_DEFINE(M_MTXPOOL, "mtx_pool", "mutex pool");

// The lockbuilder pool exists before malloc: it is static.
static struct {
	struct mtx_pool pool;
	struct mtx rest[MTX_POOL_LOCKBUILDER_SIZE - 1];
} lockbuilder_pool;
// mtx_pool_ary is indexed past its declared element into rest, so rest must follow it without a
// gap.
static_assert(__builtin_offsetof(decltype(lockbuilder_pool), rest) ==
	      __builtin_offsetof(struct mtx_pool, mtx_pool_ary) + sizeof(struct mtx));

#define POOLSIZE(n) (sizeof(struct mtx_pool) + ((n) - 1) * sizeof(struct mtx))

extern "C" {

struct mtx_pool *mtxpool_lockbuilder;
struct mtx_pool *mtxpool_sleep;

static void mtx_pool_initialize(struct mtx_pool *pool, const char *mtx_name,
				int pool_size, int opts)
{
	int i, maskbits;

	pool->mtx_pool_size = pool_size;
	pool->mtx_pool_mask = pool_size - 1;
	// Counts the index bits: a size of 128 gives 7 and a shift of 25.
	for (i = 1, maskbits = 0; (i & pool_size) == 0; i = i << 1)
		maskbits++;
	pool->mtx_pool_shift = 32 - maskbits;
	pool->mtx_pool_next = 0;
	for (i = 0; i < pool_size; ++i)
		mtx_init(&pool->mtx_pool_ary[i], mtx_name, nullptr, opts);
}

struct mtx_pool *mtx_pool_create(const char *mtx_name, int pool_size, int opts)
{
	struct mtx_pool *pool;

	if (pool_size <= 0 || (pool_size & (pool_size - 1)) != 0) {
		printf("WARNING: %s pool size is not a power of 2.\n", mtx_name);
		pool_size = 128;
	}
	pool = (struct mtx_pool *)malloc(POOLSIZE(pool_size), M_MTXPOOL,
					 M_WAITOK | M_ZERO);
	mtx_pool_initialize(pool, mtx_name, pool_size, opts);
	return pool;
}

// Only for pools from mtx_pool_create; the static one didn't come from malloc.
void mtx_pool_destroy(struct mtx_pool **poolp)
{
	struct mtx_pool *pool = *poolp;
	int i;

	for (i = pool->mtx_pool_size - 1; i >= 0; --i)
		mtx_destroy(&pool->mtx_pool_ary[i]);
	free(pool, M_MTXPOOL);
	*poolp = nullptr;
}

struct mtx *mtx_pool_find(struct mtx_pool *pool, void *ptr)
{
	// The top bits of the product pick the mutex, which spreads neighbouring addresses. In a pool
	// of 128, address 0x10 gives 0xE3779B90 and index 113, 0x20 gives 0xC6EF3720 and index 99.
	uint32_t h = (uint32_t)(uintptr_t)ptr * 0x9E3779B9u;
	int p;

	// A pool of one mutex has shift 32, which a shift cannot express.
	p = pool->mtx_pool_shift >= 32 ? 0 : (int)(h >> pool->mtx_pool_shift);
	return &pool->mtx_pool_ary[p & pool->mtx_pool_mask];
}

struct mtx *mtx_pool_alloc(struct mtx_pool *pool)
{
	int i = pool->mtx_pool_next;

	// The mask wraps 127 to 0 in a pool of 128, so the stored index stays in range.
	pool->mtx_pool_next = (i + 1) & pool->mtx_pool_mask;
	return &pool->mtx_pool_ary[i];
}

void mtx_pool_setup_static(void *dummy __unused)
{
	mtx_pool_initialize(&lockbuilder_pool.pool, "lockbuilder mtxpool",
			    MTX_POOL_LOCKBUILDER_SIZE, MTX_NOWITNESS | MTX_QUIET);
	mtxpool_lockbuilder = &lockbuilder_pool.pool;
}

void mtx_pool_setup_dynamic(void *dummy __unused)
{
	mtxpool_sleep = mtx_pool_create("sleep mtxpool", MTX_POOL_SLEEP_SIZE,
					MTX_DEF);
}

} // extern "C"

SYSINIT(mtxpooli1, SI_SUB_MTX_POOL_STATIC, SI_ORDER_FIRST, mtx_pool_setup_static,
	nullptr);
SYSINIT(mtxpooli2, SI_SUB_MTX_POOL_DYNAMIC, SI_ORDER_FIRST,
	mtx_pool_setup_dynamic, nullptr);
