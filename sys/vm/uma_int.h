#pragma once
// The zone allocator's own records: kegs, zones, slabs, buckets and the
// per-CPU caches. Only the allocator and its debugging aids look inside.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "vm/uma.h"

#ifndef howmany
#define howmany(x, y) (((x) + ((y) - 1)) / (y))
#endif

#define UMA_SLAB_SIZE 4096
#define UMA_SLAB_MASK (UMA_SLAB_SIZE - 1)
#define UMA_SMALLEST_UNIT 16
#define UMA_MAX_WASTE (UMA_SLAB_SIZE / 10)   // 409 bytes
#define UMA_BOOT_PAGES 48
#define UMA_HASH_SIZE_INIT 32
#define BUCKET_MAX 128
#define UMA_TIMEOUT 20   // seconds between zone timer runs

// Sizing figures of slab headers (what the layout rules count, not the
// record's real size, which is smaller).
#define UMA_SLAB_HDR 28
#define UMA_SLAB_ITEM 4
#define UMA_SLABREF_HDR 32
#define UMA_SLABREF_ITEM 8

// Internal keg flags.
#define UMA_ZFLAG_PRIVALLOC 0x10000000
#define UMA_ZFLAG_INTERNAL 0x20000000
#define UMA_ZFLAG_FULL 0x40000000
#define UMA_ZFLAG_CACHEONLY 0x80000000

// Page flag: the page belongs to a slab; its object field names the slab.
#ifndef PG_SLAB
#define PG_SLAB 0x8000
#endif

struct uma_keg;
struct uma_slab;
typedef struct uma_keg *uma_keg_t;
typedef struct uma_slab *uma_slab_t;

struct uma_bucket {
	LIST_ENTRY(uma_bucket) ub_link;
	int16_t ub_cnt;      // items held
	int16_t ub_entries;  // capacity
	void *ub_bucket[];
};
typedef struct uma_bucket *uma_bucket_t;
static_assert(sizeof(void *) != 4 || sizeof(struct uma_bucket) == 12);

struct uma_cache {
	uma_bucket_t uc_freebucket;
	uma_bucket_t uc_allocbucket;
	uint64_t uc_allocs;
	uint64_t uc_frees;
};
typedef struct uma_cache *uma_cache_t;

struct uma_hash {
	SLIST_HEAD(, uma_slab) *uh_slab_hash;
	int uh_hashsize;
	int uh_hashmask;
};

// Slab header: on the page at the keg's header offset, or an item of a
// slab zone.
struct uma_slab {
	uma_keg_t us_keg;
	union {
		LIST_ENTRY(uma_slab) _us_list;
		unsigned long _us_size;   // large malloc blocks: their size
	} us_type;
	SLIST_ENTRY(uma_slab) us_hlink;
	uint8_t *us_data;
	uint8_t us_flags;
	uint8_t us_freecount;
	uint8_t us_firstfree;
	uint8_t us_freelist[];   // or uma_slab_refcnt entries
};
#define us_link us_type._us_list
#define us_size us_type._us_size
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct uma_slab, us_freelist) <= UMA_SLAB_HDR);

struct uma_slab_refcnt_entry {
	uint8_t us_item;
	uint32_t us_refcnt;
};
static_assert(sizeof(struct uma_slab_refcnt_entry) == UMA_SLABREF_ITEM);

static inline struct uma_slab_refcnt_entry *slab_refs(uma_slab_t slab)
{
	// Entries follow the header, aligned for their counter.
	uintptr_t p = (uintptr_t)slab->us_freelist;
	return (struct uma_slab_refcnt_entry *)((p + 3) & ~(uintptr_t)3);
}

LIST_HEAD(slabhead, uma_slab);

struct uma_keg {
	LIST_ENTRY(uma_keg) uk_link;
	struct mtx uk_lock;
	struct uma_hash uk_hash;
	LIST_HEAD(, uma_zone) uk_zones;
	struct slabhead uk_part_slab;
	struct slabhead uk_free_slab;
	struct slabhead uk_full_slab;
	u_int32_t uk_recurse;
	u_int32_t uk_align;
	u_int32_t uk_pages;
	u_int32_t uk_free;
	u_int32_t uk_size;
	u_int32_t uk_rsize;
	u_int32_t uk_maxpages;
	uma_init uk_init;
	uma_fini uk_fini;
	uma_alloc uk_allocf;
	uma_free uk_freef;
	struct vm_object *uk_obj;
	vm_offset_t uk_kva;
	uma_zone_t uk_slabzone;
	u_int16_t uk_pgoff;
	u_int16_t uk_ppera;
	u_int16_t uk_ipers;
	u_int32_t uk_flags;
};

struct uma_zone {
	const char *uz_name;
	struct mtx *uz_lock;
	uma_keg_t uz_keg;
	LIST_ENTRY(uma_zone) uz_link;
	LIST_HEAD(, uma_bucket) uz_full_bucket;
	LIST_HEAD(, uma_bucket) uz_free_bucket;
	uma_ctor uz_ctor;
	uma_dtor uz_dtor;
	uma_init uz_init;
	uma_fini uz_fini;
	u_int64_t uz_allocs;
	u_int64_t uz_frees;
	u_int64_t uz_fails;
	uint16_t uz_fills;
	uint16_t uz_count;
	struct uma_cache uz_cpu[1];   // one per CPU id up to mp_maxid
};

#define ZONE_LOCK(z) mtx_lock((z)->uz_lock)
#define ZONE_UNLOCK(z) mtx_unlock((z)->uz_lock)

__BEGIN_DECLS
extern LIST_HEAD(uma_keg_list, uma_keg) uma_kegs;
extern struct mtx uma_mtx;
extern int booted;
extern int bucketdisable;

void *uma_large_malloc(int size, int wait);
void uma_large_free(uma_slab_t slab);
void zone_foreach(void (*zfunc)(uma_zone_t));
void zone_drain(uma_zone_t zone);
// The 20-second timer's work on one zone: a hash keg's table doubles once
// it holds as many slabs as the table has slots.
void zone_timeout(uma_zone_t zone);
void uma_zone_sumstat(uma_zone_t zone, int *cachefreep, u_int64_t *allocsp,
    u_int64_t *freesp);
void *uma_zalloc_internal(uma_zone_t zone, void *udata, int flags);
void uma_zfree_internal(uma_zone_t zone, void *item, void *udata, int skip,
    int flags);

// Slab of the page holding an address, through the page's record;
// null unless the page carries PG_SLAB.
uma_slab_t vtoslab(vm_offset_t va);
void vsetslab(vm_offset_t va, uma_slab_t slab);
void vclrslab(vm_offset_t va, int kmem);
// Typed malloc's hooks: the page at va no longer belongs to a slab; a keg
// has been given a page limit.
void malloc_page_forget(vm_offset_t va);
void malloc_memo_flush(void);
__END_DECLS

// --- Per-CPU fast paths ----------------------------------------------------
// A critical section without the calls: the same bookkeeping as
// critical_enter/critical_exit, which are left only when preemption may
// be owed, so the owed switch still happens there.
static inline struct thread *uma_critical_enter(void)
{
	struct thread *td = curthread;
	td->td_critnest++;
	return td;
}

static inline void uma_critical_exit(struct thread *td)
{
	// critical_exit itself only switches when the count reaches zero.
	if (__builtin_expect(td->td_owepreempt, 0))
		critical_exit();
	else
		td->td_critnest--;
}

static inline uma_cache_t uma_cpu_cache(uma_zone_t zone, u_int cpu)
{
	return &zone->uz_cpu[cpu];
}

static inline uma_cache_t uma_cpu_cache(uma_zone_t zone)
{
	return uma_cpu_cache(zone, PCPU_GET(cpuid));
}

// Bumps a 64-bit per-CPU count: the carry into the high half is rare, so
// one add and a branch rather than two dependent adds on a 32-bit machine.
static inline void uma_count_one(uint64_t *c)
{
	if constexpr (sizeof(void *) == 4 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
		auto w = (uint32_t *)c;
		if (__builtin_expect(++w[0] == 0, 0))
			w[1]++;
	} else {
		++*c;
	}
}

// Inside a critical section: an item from this CPU's buckets (swapping
// them when only the free bucket holds items), or null when both are
// empty and the caller must go to the zone.
static inline void *uma_cache_alloc(uma_cache_t cache)
{
	uma_bucket_t bucket = cache->uc_allocbucket;
	// A missing alloc bucket counts as empty, so that items freed into
	// the free bucket meanwhile are found.
	if (__builtin_expect(bucket == nullptr || bucket->ub_cnt <= 0, 0)) {
		uma_bucket_t other = cache->uc_freebucket;
		if (other == nullptr || other->ub_cnt <= 0)
			return nullptr;
		cache->uc_allocbucket = other;
		cache->uc_freebucket = bucket;
		bucket = other;
	}
	uma_count_one(&cache->uc_allocs);
	return bucket->ub_bucket[--bucket->ub_cnt];
}

// Inside a critical section: stores the item in this CPU's free bucket
// (swapping in the alloc bucket when it holds fewer items); false when
// neither has room.
static inline bool uma_cache_free(uma_cache_t cache, void *item)
{
	uma_bucket_t bucket = cache->uc_freebucket;
	if (__builtin_expect(bucket == nullptr, 0))
		return false;
	while (__builtin_expect(bucket->ub_cnt >= bucket->ub_entries, 0)) {
		uma_bucket_t other = cache->uc_allocbucket;
		if (other == nullptr || other->ub_cnt >= bucket->ub_cnt)
			return false;
		cache->uc_freebucket = other;
		cache->uc_allocbucket = bucket;
		bucket = other;
	}
	bucket->ub_bucket[bucket->ub_cnt++] = item;
	uma_count_one(&cache->uc_frees);
	return true;
}

// Statistics options of uma_zfree_internal.
#define ZFREE_STATFAIL 0x01
#define ZFREE_STATFREE 0x02
// Skip levels.
#define SKIP_NONE 0
#define SKIP_DTOR 1
#define SKIP_FINI 2
