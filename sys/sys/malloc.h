#pragma once
// Typed kernel memory allocation: every block is charged to a named type.

#include "sys/types.h"
#include "sys/kernel.h"

// Host tests keep a fake allocator under the kernel's names for the rest of
// the kernel; the real one, and the tests of it, use these.
#if defined(HOST_TEST) && defined(HOST_KMEM)
#undef malloc
#undef free
#undef realloc
#define malloc hk_malloc
#define free hk_free
#define realloc hk_realloc
#define reallocf hk_reallocf
#endif

#define M_NOWAIT 0x0001
#define M_WAITOK 0x0002
#define M_ZERO 0x0100

#define M_MAGIC 877983977

// Per-processor statistics of a type; this system has one processor.
struct malloc_type_stats {
	uint64_t mts_memalloced;   // bytes charged
	uint64_t mts_memfreed;     // bytes credited
	uint64_t mts_numallocs;
	uint64_t mts_numfrees;
	uint64_t mts_size;         // bit i: size class i served the type
	uint64_t _mts_reserved1;
	uint64_t _mts_reserved2;
	uint64_t _mts_reserved3;
};
static_assert(sizeof(struct malloc_type_stats) == 64);

struct malloc_type_internal {
	struct malloc_type_stats mti_stats[1];
};
static_assert(sizeof(struct malloc_type_internal) == 64);

struct malloc_type {
	struct malloc_type *ks_next;   // newest first
	u_long _ks_memuse;             // reserved
	u_long _ks_size;
	u_long _ks_inuse;
	uint64_t _ks_calls;
	u_long ks_maxused;             // high-water mark seen by the watchdog
	u_long ks_magic;               // M_MAGIC
	const char *ks_shortdesc;      // name printed in reports
	void *ks_handle;               // malloc_type_internal while registered
	u_long _lo_name;               // reserved
	u_long _lo_type;
	u_long _lo_flags;
	void *_lo_list_next;
	struct witness *_lo_witness;
	uintptr_t _mtx_lock;
	u_int _mtx_recurse;
	int ks_mtype_index;            // waste-meter slot, -1 until counted
};
static_assert(sizeof(void *) != 4 || sizeof(struct malloc_type) == 72);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct malloc_type, ks_maxused) == 24);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct malloc_type, ks_shortdesc) == 32);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct malloc_type, ks_mtype_index) == 68);

// kern.malloc_stats stream: a header, then per type its name and stats.
#define MALLOC_TYPE_STREAM_VERSION 0x00000001
#define MALLOC_MAX_NAME 32

struct malloc_type_stream_header {
	uint32_t mtsh_version;
	uint32_t mtsh_maxcpus;
	uint32_t mtsh_count;
	uint32_t _mtsh_pad;
};
static_assert(sizeof(struct malloc_type_stream_header) == 16);

struct malloc_type_header {
	char mth_name[MALLOC_MAX_NAME];
};

// The watchdog report every "watchdog_panic_event" handler appends to.
struct watchdog_msg {
	char wd_msg[256];
	uint32_t wd_len;
	uint32_t wd_count;
};
static_assert(sizeof(struct watchdog_msg) == 264);
typedef void (*watchdog_panic_fn)(void *arg, struct watchdog_msg *msg);

__BEGIN_DECLS
void malloc_init(void *data);
void malloc_uninit(void *data);
__END_DECLS

#define MALLOC_DEFINE(type, shortdesc, longdesc)                               \
	extern "C" {                                                           \
	struct malloc_type type[1] = {{nullptr, 0, 0, 0, 0, 0, M_MAGIC,         \
				       shortdesc, nullptr, 0, 0, 0, nullptr,    \
				       nullptr, 0, 0, -1}};                     \
	}                                                                      \
	SYSINIT(type##_init, SI_SUB_KMEM, SI_ORDER_SECOND, malloc_init, type); \
	SYSUNINIT(type##_uninit, SI_SUB_KMEM, SI_ORDER_ANY, malloc_uninit, type)

#define MALLOC_DECLARE(type) extern "C" struct malloc_type type[1]

MALLOC_DECLARE(M_TEMP);
MALLOC_DECLARE(M_DEVBUF);
MALLOC_DECLARE(M_CACHE);
MALLOC_DECLARE(M_UMAHASH);

__BEGIN_DECLS
extern u_long vm_kmem_size;
extern u_long vm_kmem_size_max;
extern u_int vm_kmem_size_scale;
extern u_long vm_mem_mt_max;
extern u_int vm_kmem_map_free;
extern u_int vm_kmem_des_free;
extern u_int vm_kmem_mt_used_max_percent;
extern int debug_redzone;      // start-up settings: after a later change,
extern int debug_bloatometer;  // call malloc_debug_sync
extern int kmemcount;
extern struct malloc_type *kmemstatistics;
extern uint8_t kmemsize[257];

void *malloc(unsigned long size, struct malloc_type *type, int flags);
void free(void *addr, struct malloc_type *type);
void malloc_debug_sync(void);
void *realloc(void *addr, unsigned long size, struct malloc_type *type, int flags);
void *reallocf(void *addr, unsigned long size, struct malloc_type *type, int flags);
void malloc_type_allocated(struct malloc_type *type, unsigned long size);
void malloc_type_freed(struct malloc_type *type, unsigned long size);
int malloc_last_fail(void);
unsigned long malloc_size_in_bucket(unsigned long size);
long malloc_type_mem_used(struct malloc_type *type);
int malloc_type_mem_severe(struct malloc_type *type);
void kmeminit(void *dummy);
void vm_kmemd(void);
void vm_watchdog_memory(void *arg, struct watchdog_msg *msg);
void malloc_check_kmem_types(void);
__END_DECLS
