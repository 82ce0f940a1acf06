#pragma once
// The zone allocator: named zones of fixed-size items over kegs of slabs,
// with per-CPU bucket caches in front.

#include "sys/types.h"
#include "sys/malloc.h"

struct uma_zone;
typedef struct uma_zone *uma_zone_t;
struct vm_object;

// Per-item hooks. Constructor and zone init may refuse with an errno.
typedef int (*uma_ctor)(void *mem, int size, void *arg, int flags);
typedef void (*uma_dtor)(void *mem, int size, void *arg);
typedef int (*uma_init)(void *mem, int size, int flags);
typedef void (*uma_fini)(void *mem, int size);
// Page supplier and releaser of a keg.
typedef void *(*uma_alloc)(uma_zone_t zone, int size, uint8_t *pflag, int wait);
typedef void (*uma_free)(void *item, int size, uint8_t pflag);

// Creation flags (low 16 bits are the caller's).
#define UMA_ZONE_ZINIT 0x0002      // items zeroed when their slab is made
#define UMA_ZONE_OFFPAGE 0x0008    // slab headers off the page
#define UMA_ZONE_MALLOC 0x0010     // serves malloc: slab found through the page
#define UMA_ZONE_NOFREE 0x0020     // slabs are never given back
#define UMA_ZONE_MTXCLASS 0x0040   // the lock's type name is the zone name
#define UMA_ZONE_VM 0x0080         // cache-only buckets
#define UMA_ZONE_HASH 0x0100       // slabs found through the keg's hash
#define UMA_ZONE_SECONDARY 0x0200  // zones share this keg
#define UMA_ZONE_REFCNT 0x0400     // per-item reference counters
#define UMA_ZONE_MAXBUCKET 0x0800  // largest buckets at once

// Alignment masks.
#define UMA_ALIGN_PTR (sizeof(void *) - 1)
#define UMA_ALIGN_LONG (sizeof(long) - 1)
#define UMA_ALIGN_INT (sizeof(int) - 1)
#define UMA_ALIGN_SHORT (sizeof(short) - 1)
#define UMA_ALIGN_CHAR (sizeof(char) - 1)
#define UMA_ALIGN_CACHE 31

// Allocation flag of zones only: take no new pages.
#define M_NOVM 0x0200
// Page supplier may dip into the reserve.
#define M_USE_RESERVE 0x0400

// Slab flags reported by page suppliers.
#define UMA_SLAB_BOOT 0x01
#define UMA_SLAB_KMEM 0x02
#define UMA_SLAB_PRIV 0x08
#define UMA_SLAB_MALLOC 0x20

// vm.zone_stats stream.
#define UMA_STREAM_VERSION 1
#define UTH_MAX_NAME 32
#define UTH_ZONE_SECONDARY 0x00000001

struct uma_stream_header {
	uint32_t ush_version;
	uint32_t ush_maxcpus;
	uint32_t ush_count;
	uint32_t _ush_pad;
};
static_assert(sizeof(struct uma_stream_header) == 16);

struct uma_type_header {
	char uth_name[UTH_MAX_NAME];
	uint32_t uth_align;
	uint32_t uth_size;
	uint32_t uth_rsize;
	uint32_t uth_maxpages;
	uint32_t uth_limit;
	uint32_t uth_pages;
	uint32_t uth_keg_free;
	uint32_t uth_zone_free;
	uint32_t uth_bucketsize;
	uint32_t uth_zone_flags;
	uint64_t uth_allocs;
	uint64_t uth_frees;
	uint64_t uth_fails;
	uint64_t _uth_reserved1[3];
} __packed;
static_assert(sizeof(struct uma_type_header) == 120);
static_assert(__builtin_offsetof(struct uma_type_header, uth_allocs) == 72);

struct uma_percpu_stat {
	uint64_t ups_allocs;
	uint64_t ups_frees;
	uint64_t ups_cache_free;
	uint64_t _ups_reserved[5];
};
static_assert(sizeof(struct uma_percpu_stat) == 64);

__BEGIN_DECLS
extern int nosleepwithlocks;

void uma_startup(void *bootmem, int boot_pages);
void uma_startup2(void);
void uma_startup3(void *dummy);

uma_zone_t uma_zcreate(const char *name, size_t size, uma_ctor ctor,
    uma_dtor dtor, uma_init uminit, uma_fini fini, int align, u_int32_t flags);
uma_zone_t uma_zsecond_create(const char *name, uma_ctor ctor, uma_dtor dtor,
    uma_init zinit, uma_fini zfini, uma_zone_t master);
void uma_zdestroy(uma_zone_t zone);

void *uma_zalloc_arg(uma_zone_t zone, void *udata, int flags);
void uma_zfree_arg(uma_zone_t zone, void *item, void *udata);

void uma_zone_set_max(uma_zone_t zone, int nitems);
void uma_zone_set_init(uma_zone_t zone, uma_init uminit);
void uma_zone_set_fini(uma_zone_t zone, uma_fini fini);
void uma_zone_set_zinit(uma_zone_t zone, uma_init zinit);
void uma_zone_set_zfini(uma_zone_t zone, uma_fini zfini);
void uma_zone_set_allocf(uma_zone_t zone, uma_alloc allocf);
void uma_zone_set_freef(uma_zone_t zone, uma_free freef);
int uma_zone_set_obj(uma_zone_t zone, struct vm_object *obj, int size);
void uma_prealloc(uma_zone_t zone, int itemcnt);
u_int32_t *uma_find_refcnt(uma_zone_t zone, void *item);

void uma_reclaim(void);
void uma_zone_drain_cache(uma_zone_t zone);
u_int32_t uma_zone_used(uma_zone_t zone);
int uma_zone_max_entries_in_cpu_caches(void);
void uma_print_stats(void);

int zero_init(void *mem, int size, int flags);
__END_DECLS

static inline void *uma_zalloc(uma_zone_t zone, int flags)
{
	return uma_zalloc_arg(zone, nullptr, flags);
}

static inline void uma_zfree(uma_zone_t zone, void *item)
{
	uma_zfree_arg(zone, item, nullptr);
}
