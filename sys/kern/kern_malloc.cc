// Typed kernel memory. Requests up to a page come from 19 size-class zones,
// larger ones take whole pages; every block is charged to its type. A
// watchdog process warns about types near the per-type soft limit and asks
// the zones to give memory back when the kernel memory map runs low.

#ifdef HOST_TEST
#define HOST_KMEM 1
#endif

#include "sys/malloc.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/systm.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/pcpu.h"
#include "sys/sbuf.h"
#include "sys/sysctl.h"
#include "sys/time.h"
#include "sys/eventhandler.h"
#include "sys/kthread.h"
#include "sys/mbuf.h"
#include "ddb/ddb.h"
#include "vm/uma.h"
#include "vm/uma_int.h"
#include "vm/redzone.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"
#include "vm/vm_page.h"

#ifndef HOST_TEST
MALLOC_DEFINE(M_TEMP, "temp", "misc temporary data buffers");
MALLOC_DEFINE(M_DEVBUF, "devbuf", "device driver memory");
MALLOC_DEFINE(M_CACHE, "cache", "Various Dynamically allocated caches");
MALLOC_DEFINE(M_FREE, "free", "should be on free list");
// Registered for the memory reports; this kernel has no tracing facility.
MALLOC_DEFINE(M_KTRACE, "KTRACE", "KTRACE");
#endif

#define KMEM_ZSHIFT 4
#define KMEM_ZBASE 16
#define KMEM_ZMASK (KMEM_ZBASE - 1)
#define KMEM_ZMAX 4096
#define KMEM_ZSIZE (KMEM_ZMAX >> KMEM_ZSHIFT)
#define KMEM_NZONES 19
#define BLOAT_TYPES 300

extern "C" {
u_long vm_kmem_size;
u_long vm_kmem_size_max = 681574400;
u_int vm_kmem_size_scale = 3;
u_long vm_mem_mt_max;
u_int vm_kmem_map_free;
u_int vm_kmem_des_free;
u_int vm_kmem_mt_used_max_percent;
int t_malloc_fail;
int kmemcount;
struct malloc_type *kmemstatistics;
int debug_redzone;
int debug_bloatometer;
int t_qvt_kmem_reclaim_called;
int qvt_kmem_reclaim_count;
uint8_t kmemsize[KMEM_ZSIZE + 1];
int vm_kmemd_needed;
int mtype_index;
}
TUNABLE_INT("debug.redzone", &debug_redzone);
TUNABLE_INT("debug.bloatometer", &debug_bloatometer);

struct kmemzone {
	int kz_size;
	const char *kz_name;
	uma_zone_t kz_zone;
};

extern "C" struct kmemzone kmemzones[];
struct kmemzone kmemzones[] = {
	{16, "16", nullptr},   {32, "32", nullptr},   {48, "48", nullptr},
	{64, "64", nullptr},   {80, "80", nullptr},   {96, "96", nullptr},
	{116, "116", nullptr}, {128, "128", nullptr}, {160, "160", nullptr},
	{176, "176", nullptr}, {208, "208", nullptr}, {228, "228", nullptr},
	{240, "240", nullptr}, {256, "256", nullptr}, {292, "292", nullptr},
	{512, "512", nullptr}, {1024, "1024", nullptr}, {2048, "2048", nullptr},
	{4096, "4096", nullptr}, {0, nullptr, nullptr},
};
static_assert(sizeof(kmemzones) / sizeof(kmemzones[0]) == KMEM_NZONES + 1);

// Waste meter: per counted type, one cell per size class.
struct bloat_cell {
	u_int requests;
	u_int live;
	u_int badfits;
	u_int wasted;
};
static_assert(sizeof(struct bloat_cell) == 16);
struct bloat_stats {
	struct bloat_cell cell[KMEM_NZONES];
	const char *shortdesc;
};
extern "C" struct bloat_stats stats[BLOAT_TYPES];
struct bloat_stats stats[BLOAT_TYPES];

namespace {

// What the fast path needs of a request size, in one record per 16 bytes
// of size: the class zone's cache (there is one processor), the class
// size and the class's bit in the size-class mask.
struct kmem_class {
	uma_cache_t cache;
	u_int size;
	uint32_t bit;
	u_int pad;   // a power-of-two stride
};
static_assert(sizeof(void *) != 4 || sizeof(struct kmem_class) == 16);
struct kmem_class kmem_classes[KMEM_ZSIZE + 1];
static_assert(MAXCPU == 1, "the fast path's caches are those of processor 0");

struct mtx malloc_mtx;
struct mtx bloat_mtx;
uma_zone_t mt_zone;
int kmem_type_candidates;
struct timeval kmem_last_report;

constexpr uint32_t BLOAT_GUARD = 0xcafe0000;
constexpr uint32_t BLOAT_FILL = 0xc01dc0fe;

int uptime_sec()
{
	struct timeval tv;
	getmicrouptime(&tv);
	return (int)tv.tv_sec;
}

inline struct malloc_type_stats *type_stats(struct malloc_type *mtp)
{
	auto mtip = (struct malloc_type_internal *)mtp->ks_handle;
	if (mtip == nullptr)
		panic("malloc: type %s used before it was registered", mtp->ks_shortdesc);
	return &mtip->mti_stats[PCPU_GET(cpuid)];
}

void malloc_type_zone_allocated(struct malloc_type *mtp, unsigned long size, int zindx)
{
	critical_enter();
	struct malloc_type_stats *mtsp = type_stats(mtp);
	if (size > 0) {
		mtsp->mts_memalloced += size;
		mtsp->mts_numallocs++;
	}
	if (zindx != -1)
		mtsp->mts_size |= 1ull << zindx;
	critical_exit();
}

void bloatm_stat(struct malloc_type *mtp, void *addr, int indx, unsigned long req,
		 u_int size, u_int smaller)
{
	if (mtp->ks_mtype_index < 0) {
		mtx_lock_spin(&bloat_mtx);
		// The table has room for a fixed number of types; the rest are
		// left uncounted.
		if (mtp->ks_mtype_index < 0 && mtype_index < BLOAT_TYPES) {
			mtp->ks_mtype_index = mtype_index++;
			stats[mtp->ks_mtype_index].shortdesc = mtp->ks_shortdesc;
		}
		mtx_unlock_spin(&bloat_mtx);
		if (mtp->ks_mtype_index < 0)
			return;
	}
	struct bloat_cell *c = &stats[mtp->ks_mtype_index].cell[indx];
	c->requests++;
	c->live++;
	if (indx == 0)
		return;
	u_int r = (u_int)((req + 3) & ~3ul);
	auto words = (uint32_t *)addr;
	if (r < size) {
		c->wasted += size - r;
		u_int d = size - smaller;
		if (r <= smaller + d / 4 + d / 16)
			c->badfits++;
		uint32_t guard = BLOAT_GUARD | (r & 0xffff);
		u_int last = size / 4 - 1;
		words[r / 4] = guard;
		for (u_int i = r / 4 + 1; i < last; i++)
			words[i] = BLOAT_FILL;
		words[last] = guard;
	} else {
		words[size / 4 - 1] = 0;
	}
}

void bloatf_stat(void *addr, u_int size, int indx, int slot)
{
	if (slot < 0)
		return;
	struct bloat_cell *c = &stats[slot].cell[indx];
	c->live--;
	if (indx == 0)
		return;
	auto words = (uint32_t *)addr;
	uint32_t last = words[size / 4 - 1];
	if ((last >> 16) != (BLOAT_GUARD >> 16))
		return;
	u_int off = last & 0xffff;
	// A corrupted offset must not lead the check outside the item.
	if (off > size - 4) {
		kern_log(LOG_CRIT, "\nBloat-o-Meter: Overflow Detected. size %lx \n", (u_long)size);
		return;
	}
	uint32_t at;
	memcpy(&at, (char *)addr + off, sizeof(at));
	if (at != last)
		kern_log(LOG_CRIT, "\nBloat-o-Meter: Overflow Detected. size %lx \n", (u_long)size);
	c->wasted -= size - off;
}

// The slab of an allocated address, or a panic.
uma_slab_t slab_of(void *addr)
{
	auto page = (void *)((uintptr_t)addr & ~(uintptr_t)UMA_SLAB_MASK);
	struct vm_page *p = kmem_page_of((vm_offset_t)page);
	uma_slab_t slab = p != nullptr && (p->flags & PG_SLAB) ? (uma_slab_t)p->object : nullptr;
	if (slab == nullptr)
		panic("free: address %p(%p) has not been allocated.\n", addr, page);
	return slab;
}

unsigned long alloc_size(void *addr)
{
	if (debug_redzone)
		return redzone_get_size(addr);
	uma_slab_t slab = slab_of(addr);
	if (slab->us_flags & UMA_SLAB_MALLOC)
		return slab->us_size;
	return slab->us_keg->uk_size;
}

} // namespace

extern "C" void malloc_type_allocated(struct malloc_type *mtp, unsigned long size)
{
	if (size > 0)
		malloc_type_zone_allocated(mtp, size, -1);
}

extern "C" void malloc_type_freed(struct malloc_type *mtp, unsigned long size)
{
	critical_enter();
	struct malloc_type_stats *mtsp = type_stats(mtp);
	mtsp->mts_memfreed += size;
	mtsp->mts_numfrees++;
	critical_exit();
}

extern "C" int malloc_last_fail(void)
{
	return uptime_sec() - t_malloc_fail;
}

namespace {

// Everything but the per-CPU buckets: red zones, the waste meter, large
// blocks and bucket refills.
__attribute__((noinline)) void *malloc_slow(unsigned long size, struct malloc_type *mtp,
					     int flags)
{
	unsigned long osize = size;
	void *va = nullptr;

	if (debug_redzone)
		size = redzone_size_ntor(size);   // 0 when it would not fit
	if (size == 0 && debug_redzone) {
		va = nullptr;
	} else if (size > KMEM_ZMAX) {
		// Sizes within a page of the top of the address space cannot be
		// rounded up; they fail.
		if (size <= ~0ul - PAGE_MASK) {
			size = round_page(size);
			va = uma_large_malloc((int)size, flags);
			if (va != nullptr)
				malloc_type_allocated(mtp, size);
		}
	} else {
		int indx = kmemsize[(size + KMEM_ZMASK) >> KMEM_ZSHIFT];
		uma_zone_t zone = kmemzones[indx].kz_zone;
		if (zone == nullptr)
			panic("malloc: called before kmeminit");
		va = uma_zalloc(zone, flags);
		if (va != nullptr) {
			u_int isize = zone->uz_keg->uk_size;
			if (debug_bloatometer)
				bloatm_stat(mtp, va, indx, size, isize,
					    indx > 0 ? (u_int)kmemzones[indx - 1].kz_size : 0);
			size = isize;
		} else {
			size = 0;
		}
		malloc_type_zone_allocated(mtp, size, indx);
	}
	if (!(flags & M_WAITOK) && va == nullptr)
		t_malloc_fail = uptime_sec();
	if (debug_redzone && va != nullptr) {
		va = redzone_setup(va, osize);
		redzone_mem_add(va);
		if (!(flags & M_ZERO))
			memset(va, 0x77, osize);
	}
	return va;
}

__attribute__((noinline)) void free_slow(void *addr, struct malloc_type *mtp)
{
	if (debug_redzone) {
		redzone_check(addr);
		redzone_mem_free(addr);
		addr = redzone_addr_ntor(addr);
	}
	uma_slab_t slab = slab_of(addr);
	unsigned long size;
	if (slab->us_flags & UMA_SLAB_MALLOC) {
		size = slab->us_size;
		if (debug_redzone)
			memset(addr, 0x55, size);
		uma_large_free(slab);
	} else {
		size = slab->us_keg->uk_size;
		if (debug_redzone)
			memset(addr, 0x55, size);
		if (debug_bloatometer && size <= KMEM_ZMAX)
			bloatf_stat(addr, (u_int)size, kmemsize[size >> KMEM_ZSHIFT],
				    mtp->ks_mtype_index);
		uma_zfree_arg(LIST_FIRST(&slab->us_keg->uk_zones), addr, slab);
	}
	malloc_type_freed(mtp, size);
}

} // namespace

namespace {

// A 64-bit counter bumped by a 32-bit amount: the carry into the high word
// is rare, so one add and a branch instead of two dependent adds.
inline void count64(uint64_t *c, uint32_t v)
{
	if constexpr (sizeof(void *) == 4 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
		auto w = (uint32_t *)c;
		uint32_t lo;
		if (__builtin_expect(__builtin_add_overflow(w[0], v, &lo), 0))
			w[1]++;
		w[0] = lo;
	} else {
		*c += v;
	}
}

// Pages of the class zones that free met lately, with what its fast path
// needs of them: the page record, slab, keg and zone are not walked again
// for every block. Read and written inside critical sections, as the
// buckets are; an entry goes when its page leaves its slab, so that it
// never names a page that now serves another zone. Only kegs without a
// page limit are kept (all go when a keg is given one), so that a
// remembered keg is never full: its frees may always stay in the bucket.
struct kmem_page_memo {
	uintptr_t tag;    // the page's address plus 1; 0: none
	uma_cache_t cache;
	u_int size;
	u_int pad;        // a power-of-two stride
};
constexpr unsigned MEMO_SLOTS = 1024;   // 4 MB of pages before two share a slot
struct kmem_page_memo kmem_memo[MEMO_SLOTS];

// Never 0, nor the tag of a null address's page: free need not test for
// null before looking.
inline uintptr_t memo_tag(uintptr_t page) { return page | 1; }

inline struct kmem_page_memo *memo_slot(uintptr_t page)
{
	return &kmem_memo[(page / UMA_SLAB_SIZE) & (MEMO_SLOTS - 1)];
}

} // namespace

extern "C" void malloc_memo_flush(void)
{
	struct thread *td = uma_critical_enter();
	for (auto &m : kmem_memo)
		m.tag = 0;
	uma_critical_exit(td);
}

// Opens or closes the fast paths after debug.redzone or debug.bloatometer
// changed (they are start-up settings; kmeminit reads them).
extern "C" void malloc_debug_sync(void)
{
	bool open = !(debug_redzone | debug_bloatometer);
	struct thread *td = uma_critical_enter();
	for (int i = 0; i <= KMEM_ZSIZE; i++) {
		uma_zone_t zone = kmemzones[kmemsize[i]].kz_zone;
		kmem_classes[i].cache = open && zone != nullptr ? uma_cpu_cache(zone, 0) : nullptr;
	}
	uma_critical_exit(td);
	malloc_memo_flush();
}

// The zone allocator tells us when a page stops belonging to a slab.
extern "C" void malloc_page_forget(vm_offset_t va)
{
	uintptr_t page = (uintptr_t)va & ~(uintptr_t)UMA_SLAB_MASK;
	struct thread *td = uma_critical_enter();
	struct kmem_page_memo *m = memo_slot(page);
	if (m->tag == memo_tag(page))
		m->tag = 0;
	uma_critical_exit(td);
}

namespace {

// Zero-filled blocks, and past the top of the alloc bucket: a bucket swap
// in the zone's per-CPU path, else the zone itself.
__attribute__((noinline)) void *malloc_other(unsigned long size, struct malloc_type *mtp,
					      int flags)
{
	if (size <= KMEM_ZMAX && !(debug_redzone | debug_bloatometer)) {
		const struct kmem_class *c = &kmem_classes[(size + KMEM_ZMASK) >> KMEM_ZSHIFT];
		auto mtip = (struct malloc_type_internal *)mtp->ks_handle;
		if (c->cache != nullptr && mtip != nullptr) {
			struct thread *td = uma_critical_enter();
			void *va = uma_cache_alloc(c->cache);
			if (va != nullptr) {
				struct malloc_type_stats *mtsp = &mtip->mti_stats[0];
				count64(&mtsp->mts_memalloced, c->size);
				count64(&mtsp->mts_numallocs, 1);
				*(uint32_t *)&mtsp->mts_size |= c->bit;
				uma_critical_exit(td);
				if (flags & M_ZERO)
					bzero(va, c->size);
				return va;
			}
			uma_critical_exit(td);
		}
	}
	return malloc_slow(size, mtp, flags);
}

// A page free has not met lately, or a full free bucket: the page record
// leads to the slab and its zone (and into the memo), else the zone
// itself takes the block.
__attribute__((noinline)) void free_other(void *addr, struct malloc_type *mtp)
{
	if (addr == nullptr)
		return;
	auto mtip = (struct malloc_type_internal *)mtp->ks_handle;
	if (!(debug_redzone | debug_bloatometer) && mtip != nullptr) {
		uma_slab_t slab = slab_of(addr);
		uma_keg_t keg = slab->us_keg;
		if (!(slab->us_flags & UMA_SLAB_MALLOC) && !(keg->uk_flags & UMA_ZFLAG_FULL)) {
			uintptr_t page = (uintptr_t)addr & ~(uintptr_t)UMA_SLAB_MASK;
			struct thread *td = uma_critical_enter();
			uma_cache_t cache = uma_cpu_cache(LIST_FIRST(&keg->uk_zones), 0);
			if (keg->uk_maxpages == 0)
				*memo_slot(page) = {memo_tag(page), cache, keg->uk_size, 0};
			if (uma_cache_free(cache, addr)) {
				struct malloc_type_stats *mtsp = &mtip->mti_stats[0];
				count64(&mtsp->mts_memfreed, keg->uk_size);
				count64(&mtsp->mts_numfrees, 1);
				uma_critical_exit(td);
				return;
			}
			uma_critical_exit(td);
		}
	}
	free_slow(addr, mtp);
}

// The fast paths' ways out, each reached by a tail call, so that those
// paths keep nothing across a call and save no registers: leaving the
// critical section where a switch is owed, and leaving it on the way to
// the other paths.
__attribute__((noinline)) void *critical_exit_owed(void *va)
{
	critical_exit();
	return va;
}

__attribute__((noinline)) void *malloc_other_critical(unsigned long size,
						       struct malloc_type *mtp, int flags)
{
	uma_critical_exit(curthread);
	return malloc_other(size, mtp, flags);
}

__attribute__((noinline)) void free_other_critical(void *addr, struct malloc_type *mtp)
{
	uma_critical_exit(curthread);
	free_other(addr, mtp);
}

} // namespace

// The common case stays here: the top item of this CPU's alloc bucket of
// the class zone, charged to the type in the same critical section. The
// class zones have no constructor or destructor, so nothing else is owed.
extern "C" void *malloc(unsigned long size, struct malloc_type *mtp, int flags)
{
	auto mtip = (struct malloc_type_internal *)mtp->ks_handle;
	// With red zones or the waste meter on, the class table holds no
	// caches and the memo no pages: both fast paths are closed.
	if (__builtin_expect(size <= KMEM_ZMAX && !(flags & M_ZERO) && mtip != nullptr, 1)) {
		const struct kmem_class *c = &kmem_classes[(size + KMEM_ZMASK) >> KMEM_ZSHIFT];
		uma_cache_t cache = c->cache;
		const u_int csize = c->size;
		const uint32_t cbit = c->bit;
		struct thread *td = uma_critical_enter();
		uma_bucket_t bucket;
		if (__builtin_expect(cache != nullptr && (bucket = cache->uc_allocbucket) != nullptr &&
				     bucket->ub_cnt > 0, 1)) {
			int n = bucket->ub_cnt - 1;
			bucket->ub_cnt = (int16_t)n;
			void *va = bucket->ub_bucket[n];
			uma_count_one(&cache->uc_allocs);
			struct malloc_type_stats *mtsp = &mtip->mti_stats[0];
			count64(&mtsp->mts_memalloced, csize);
			count64(&mtsp->mts_numallocs, 1);
			// The class mask is all but always set already: no store
			// then. Classes below 32 are in its low half.
			uint32_t *mask = (uint32_t *)&mtsp->mts_size;
			if (__builtin_expect(!(*mask & cbit), 0))
				*mask |= cbit;
			if (__builtin_expect(td->td_owepreempt, 0))
				return critical_exit_owed(va);
			td->td_critnest--;
			return va;
		}
		return malloc_other_critical(size, mtp, flags);
	}
	return malloc_other(size, mtp, flags);
}
static_assert(KMEM_NZONES <= 32 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

// The common case: a page free met lately and room in the free bucket.
extern "C" void free(void *addr, struct malloc_type *mtp)
{
	auto mtip = (struct malloc_type_internal *)mtp->ks_handle;
	if (__builtin_expect(mtip != nullptr, 1)) {
		// A null address is on page 0, whose tag no entry holds.
		uintptr_t page = (uintptr_t)addr & ~(uintptr_t)UMA_SLAB_MASK;
		struct thread *td = uma_critical_enter();
		const struct kmem_page_memo *m = memo_slot(page);
		if (__builtin_expect(m->tag == memo_tag(page), 1)) {
			uma_cache_t cache = m->cache;
			u_int size = m->size;
			uma_bucket_t bucket = cache->uc_freebucket;
			int n;
			if (__builtin_expect(bucket != nullptr &&
					     (n = bucket->ub_cnt) < bucket->ub_entries, 1)) {
				bucket->ub_bucket[n] = addr;
				bucket->ub_cnt = (int16_t)(n + 1);
				uma_count_one(&cache->uc_frees);
				struct malloc_type_stats *mtsp = &mtip->mti_stats[0];
				count64(&mtsp->mts_memfreed, size);
				count64(&mtsp->mts_numfrees, 1);
				if (__builtin_expect(td->td_owepreempt, 0)) {
					critical_exit_owed(nullptr);
					return;
				}
				td->td_critnest--;
				return;
			}
		}
		free_other_critical(addr, mtp);
		return;
	}
	free_other(addr, mtp);
}

extern "C" void *realloc(void *addr, unsigned long size, struct malloc_type *mtp,
			 int flags)
{
	if (addr == nullptr)
		return malloc(size, mtp, flags);
	unsigned long alloc = alloc_size(addr);
	if (!debug_redzone && size <= alloc &&
	    (size > (alloc >> 1) || alloc == KMEM_ZBASE))
		return addr;
	void *newaddr = malloc(size, mtp, flags);
	if (newaddr == nullptr)
		return nullptr;
	bcopy(addr, newaddr, size < alloc ? size : alloc);
	free(addr, mtp);
	return newaddr;
}

extern "C" void *reallocf(void *addr, unsigned long size, struct malloc_type *mtp,
			  int flags)
{
	void *mem = realloc(addr, size, mtp, flags);
	if (mem == nullptr)
		free(addr, mtp);
	return mem;
}

extern "C" unsigned long malloc_size_in_bucket(unsigned long size)
{
	if (size > KMEM_ZMAX)
		return size <= ~0ul - PAGE_MASK ? round_page(size) : 0;
	return (unsigned long)kmemzones[kmemsize[(size + KMEM_ZMASK) >> KMEM_ZSHIFT]].kz_size;
}

extern "C" long malloc_type_mem_used(struct malloc_type *mtp)
{
	auto mtip = (struct malloc_type_internal *)mtp->ks_handle;
	if (mtip == nullptr)
		return 0;
	uint32_t alloced = 0, freed = 0;
	for (auto &mts : mtip->mti_stats) {
		alloced += (uint32_t)mts.mts_memalloced;
		freed += (uint32_t)mts.mts_memfreed;
	}
	int32_t used = (int32_t)(alloced - freed);
	return used > 0 ? used : 0;
}

extern "C" int malloc_type_mem_severe(struct malloc_type *mtp)
{
	return (u_long)malloc_type_mem_used(mtp) > vm_mem_mt_max;
}

// --- Start-up -----------------------------------------------------------

extern "C" void kmeminit(void *)
{
	mtx_init(&malloc_mtx, "malloc", nullptr, MTX_DEF);
	mtx_init(&redzone_mem_history_lock, "redzone_mem_history_lock", nullptr, MTX_SPIN);
	mtx_init(&bloat_mtx, "Bloat_o_Meter_lock", nullptr, MTX_SPIN);

	// Sized without wrapping from whatever the cluster count was tuned to;
	// the cap at twice physical memory below bounds it.
	uint64_t want = (uint64_t)(nmbclusters > 0 ? nmbclusters : 0) * PAGE_SIZE + 0xc00000;
	vm_kmem_size = want > 0xffffffffULL ? 0xffffffffUL : (u_long)want;
	TUNABLE_INT_FETCH("vm.kmem_size_scale", (int *)&vm_kmem_size_scale);
	u_long pages = cnt.v_page_count;
	if (vm_kmem_size_scale > 0 && pages / vm_kmem_size_scale > vm_kmem_size / PAGE_SIZE)
		vm_kmem_size = (pages / vm_kmem_size_scale) * PAGE_SIZE;
	// A kmem map smaller than the 12 MB every default starts from cannot
	// hold start-up's own allocations; a size past 32 bits would wrap.
	constexpr quad_t kmem_min = 0xc00000, kmem_top = 0xffffffffLL;
	quad_t v;
	if (testenv("vm.kmem_size_max") &&
	    tunable_fetch_range("vm.kmem_size_max", &v, 0, kmem_top)) {
		if (v != 0 && v < kmem_min)
			printf("WARNING: vm.kmem_size_max=%llu is below %llu, ignored\n",
			       (unsigned long long)v, (unsigned long long)kmem_min);
		else
			vm_kmem_size_max = (u_long)v;
	}
	if (vm_kmem_size_max > 0 && vm_kmem_size >= vm_kmem_size_max)
		vm_kmem_size = vm_kmem_size_max;
	if (testenv("kern.vm.kmem.size")) {
		if (tunable_fetch_range("kern.vm.kmem.size", &v, kmem_min, kmem_top))
			vm_kmem_size = (u_long)v;
		printf("kern.vm.kmem.size is now called vm.kmem_size!\n");
	}
	if (tunable_fetch_range("vm.kmem_size", &v, kmem_min, kmem_top))
		vm_kmem_size = (u_long)v;
	// Never more than twice physical memory.
	if ((u_long)vm_kmem_size / 2 / PAGE_SIZE > pages)
		vm_kmem_size = 2 * pages * PAGE_SIZE;

	vm_mem_mt_max = vm_kmem_size / 2;
	vm_kmem_map_free = (u_int)vm_kmem_size;
	vm_kmem_des_free = (u_int)(vm_kmem_size / 5);
	init_param3((long)(vm_kmem_size / PAGE_SIZE));

	vm_offset_t kmembase, kmemlimit;
	kmem_map = kmem_suballoc(kernel_map, &kmembase, &kmemlimit, vm_kmem_size);
	kmem_map->system_map = 1;
	uma_startup2();

	mt_zone = uma_zcreate("mt_zone", sizeof(struct malloc_type_internal), nullptr,
			      nullptr, nullptr, nullptr, UMA_ALIGN_PTR, UMA_ZONE_MALLOC);
	int i = 0;
	for (int indx = 0; kmemzones[indx].kz_size != 0; indx++) {
		int size = kmemzones[indx].kz_size;
		kmemzones[indx].kz_zone = uma_zcreate(kmemzones[indx].kz_name, (size_t)size,
		    nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, UMA_ZONE_MALLOC);
		for (; i <= size; i += KMEM_ZBASE) {
			kmemsize[i >> KMEM_ZSHIFT] = (uint8_t)indx;
			struct kmem_class *c = &kmem_classes[i >> KMEM_ZSHIFT];
			c->size = (u_int)size;
			c->bit = 1u << indx;
		}
	}
	malloc_debug_sync();
}
SYSINIT(kmem, SI_SUB_KMEM, SI_ORDER_FIRST, kmeminit, nullptr);

extern "C" void malloc_init(void *data)
{
	auto mtp = (struct malloc_type *)data;
	auto mtip = (struct malloc_type_internal *)uma_zalloc(mt_zone, M_WAITOK | M_ZERO);
	mtp->ks_handle = mtip;
	mtx_lock(&malloc_mtx);
	mtp->ks_next = kmemstatistics;
	kmemstatistics = mtp;
	kmemcount++;
	mtx_unlock(&malloc_mtx);
}

extern "C" void malloc_uninit(void *data)
{
	auto mtp = (struct malloc_type *)data;
	auto mtip = (struct malloc_type_internal *)mtp->ks_handle;
	mtx_lock(&malloc_mtx);
	mtp->ks_handle = nullptr;
	if (mtp != kmemstatistics) {
		for (struct malloc_type *t = kmemstatistics; t != nullptr; t = t->ks_next) {
			if (t->ks_next == mtp) {
				t->ks_next = mtp->ks_next;
				break;
			}
		}
	} else {
		kmemstatistics = mtp->ks_next;
	}
	kmemcount--;
	mtx_unlock(&malloc_mtx);

	if (mtip == nullptr)
		return;
	uint32_t allocs = 0, frees = 0, alloced = 0, freed = 0;
	for (auto &mts : mtip->mti_stats) {
		allocs += (uint32_t)mts.mts_numallocs;
		frees += (uint32_t)mts.mts_numfrees;
		alloced += (uint32_t)mts.mts_memalloced;
		freed += (uint32_t)mts.mts_memfreed;
	}
	long nleaks = (int32_t)(allocs - frees), bleaks = (int32_t)(alloced - freed);
	if (nleaks > 0 || bleaks > 0)
		printf("Warning: memory type %s leaked memory on destroy "
		       "(%ld allocations, %ld bytes leaked).\n",
		       mtp->ks_shortdesc, nleaks, bleaks);
	uma_zfree(mt_zone, mtip);
}

// --- The memory watchdog ------------------------------------------------------

extern "C" void malloc_check_kmem_types(void)
{
	long warn = (long)((vm_mem_mt_max / 100) * 80);
	long largest = 0;
	mtx_lock(&malloc_mtx);
	for (struct malloc_type *mtp = kmemstatistics; mtp != nullptr; mtp = mtp->ks_next) {
		long used = (int32_t)malloc_type_mem_used(mtp);
		if (used > (long)mtp->ks_maxused)
			mtp->ks_maxused = (u_long)used;
		if (used > warn) {
			struct timeval now;
			getmicrouptime(&now);
			kmem_type_candidates++;
			if (kmem_type_candidates == 1 ||
			    now.tv_sec - kmem_last_report.tv_sec >= 60) {
				kern_log(LOG_NOTICE, "kmem type %s using %jdK, %s limit %luK\n",
					 mtp->ks_shortdesc, (intmax_t)((int64_t)used / 1024),
					 (u_long)used >= vm_mem_mt_max ? "exceeding" : "approaching",
					 vm_mem_mt_max / 1024);
				kmem_last_report = now;
			}
		}
		if (used > largest)
			largest = used;
	}
	mtx_unlock(&malloc_mtx);
	vm_kmem_mt_used_max_percent =
	    (u_int)(((uint64_t)largest / 1024) * 100 / ((uint64_t)vm_mem_mt_max / 1024));
}

extern "C" void vm_watchdog_memory(void *, struct watchdog_msg *msg)
{
	static const char cause[] = " MEMORY";
	if (vm_kmem_map_free > vm_kmem_des_free)
		return;
	printf("WATCHDOG_TIMER : %s\n", cause);
	if (msg->wd_len + (sizeof(cause) - 1) <= 255) {
		int n = snprintf(msg->wd_msg + msg->wd_len, sizeof(msg->wd_msg) - msg->wd_len,
				 "%s", cause);
		msg->wd_len += (uint32_t)n;
	}
	msg->wd_count++;
}

// One pass of the watchdog: the type check, then a reclaim when the map
// is low.
extern "C" void vm_kmemd_pass(void)
{
	malloc_check_kmem_types();
	if (vm_kmem_map_free <= vm_kmem_des_free) {
		t_qvt_kmem_reclaim_called = uptime_sec();
		qvt_kmem_reclaim_count++;
		mtx_lock(&Giant);
		uma_reclaim();
		mtx_unlock(&Giant);
	}
}

extern "C" void vm_kmemd(void)
{
	EVENTHANDLER_REGISTER(watchdog_panic_event, vm_watchdog_memory, nullptr,
			      EVENTHANDLER_PRI_ANY);
	for (;;) {
		vm_kmemd_pass();
		tsleep(&vm_kmemd_needed, PVM, "psleep", hz);
	}
}

#ifndef HOST_TEST
static struct proc *kmemdproc;
static struct kproc_desc vmkmemd_kp = {"vmkmemdaemon", vm_kmemd, &kmemdproc};
SYSINIT(vmkmemdaemon, (enum sysinit_sub_id)0xed00000, SI_ORDER_ANY, kproc_start,
	&vmkmemd_kp);
#endif

// --- Reports ------------------------------------------------------------------

namespace {

// The type check divides by vm_mem_mt_max / 1024: smaller limits are refused.
int sysctl_vm_mem_mt_max(SYSCTL_HANDLER_ARGS)
{
	u_long val = vm_mem_mt_max;
	int error = sysctl_handle_long(oidp, &val, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (val < 1024)
		return EINVAL;
	vm_mem_mt_max = val;
	return 0;
}

int sysctl_kern_malloc(SYSCTL_HANDLER_ARGS)
{
	mtx_lock(&malloc_mtx);
	int cnt = kmemcount;
	mtx_unlock(&malloc_mtx);
	int bufsize = 128 * (cnt + 1);
	char *buf = (char *)malloc((unsigned long)bufsize, M_TEMP, M_WAITOK | M_ZERO);
	struct sbuf sbuf;
	sbuf_new(&sbuf, buf, bufsize, SBUF_FIXEDLEN);

	mtx_lock(&malloc_mtx);
	sbuf_printf(&sbuf, "\n        Type  InUse MemUse HighUse Requests  Size(s)\n");
	int i = 0;
	for (struct malloc_type *mtp = kmemstatistics; i < cnt && mtp != nullptr;
	     mtp = mtp->ks_next, i++) {
		auto mtip = (struct malloc_type_internal *)mtp->ks_handle;
		if (mtip == nullptr)
			continue;
		uint64_t allocs = 0, frees = 0, alloced = 0, freed = 0, mask = 0;
		for (auto &mts : mtip->mti_stats) {
			allocs += mts.mts_numallocs;
			frees += mts.mts_numfrees;
			alloced += mts.mts_memalloced;
			freed += mts.mts_memfreed;
			mask |= mts.mts_size;
		}
		if (allocs == 0)
			continue;
		u_long inuse = allocs > frees ? (u_long)(allocs - frees) : 0;
		u_long memuse = alloced > freed ? (u_long)(alloced - freed) : 0;
		sbuf_printf(&sbuf, "%13s%6lu%6luK       -%9llu", mtp->ks_shortdesc, inuse,
			    (memuse + 1023) / 1024, (unsigned long long)allocs);
		bool first = true;
		for (int j = 0; j < KMEM_NZONES; j++) {
			if (mask & (1ull << j)) {
				sbuf_printf(&sbuf, "%s%s", first ? "  " : ",", kmemzones[j].kz_name);
				first = false;
			}
		}
		sbuf_printf(&sbuf, "\n");
	}
	sbuf_finish(&sbuf);
	mtx_unlock(&malloc_mtx);
	int error = SYSCTL_OUT(req, sbuf_data(&sbuf), (size_t)sbuf_len(&sbuf) + 1);
	sbuf_delete(&sbuf);
	free(buf, M_TEMP);
	return error;
}

int sysctl_kern_malloc_stats(SYSCTL_HANDLER_ARGS)
{
	const size_t rec = sizeof(struct malloc_type_header) + sizeof(struct malloc_type_stats);
	static_assert(sizeof(struct malloc_type_header) + sizeof(struct malloc_type_stats) == 96);
	int cnt;
	size_t buflen;
	char *buffer;
restart:
	mtx_lock(&malloc_mtx);
	cnt = kmemcount;
	mtx_unlock(&malloc_mtx);
	buflen = sizeof(struct malloc_type_stream_header) + (size_t)cnt * rec + 1;
	buffer = (char *)malloc((unsigned long)buflen, M_TEMP, M_WAITOK | M_ZERO);
	mtx_lock(&malloc_mtx);
	if (cnt < kmemcount) {
		mtx_unlock(&malloc_mtx);
		free(buffer, M_TEMP);
		goto restart;
	}
	size_t off = 0;
	auto put = [&](const void *p, size_t n) {
		if (off + n > buflen)
			return false;
		bcopy(p, buffer + off, n);
		off += n;
		return true;
	};
	struct malloc_type_stream_header mtsh = {MALLOC_TYPE_STREAM_VERSION, 1,
						 (uint32_t)kmemcount, 0};
	bool ok = put(&mtsh, sizeof(mtsh));
	for (struct malloc_type *mtp = kmemstatistics; ok && mtp != nullptr;
	     mtp = mtp->ks_next) {
		struct malloc_type_header mth = {};
		strlcpy(mth.mth_name, mtp->ks_shortdesc, sizeof(mth.mth_name));
		ok = put(&mth, sizeof(mth));
		struct malloc_type_stats mts = {};
		if (mtp->ks_handle != nullptr)
			mts = ((struct malloc_type_internal *)mtp->ks_handle)->mti_stats[0];
		ok = ok && put(&mts, sizeof(mts));
	}
	mtx_unlock(&malloc_mtx);
	int error = ok ? SYSCTL_OUT(req, buffer, off) : ENOMEM;
	free(buffer, M_TEMP);
	return error;
}

} // namespace

SYSCTL_ULONG(_vm, OID_AUTO, kmem_size, CTLFLAG_RD, &vm_kmem_size, 0,
	     "Size of kernel memory");
SYSCTL_ULONG(_vm, OID_AUTO, kmem_size_max, CTLFLAG_RD, &vm_kmem_size_max, 0,
	     "Maximum size of kernel memory");
SYSCTL_UINT(_vm, OID_AUTO, kmem_size_scale, CTLFLAG_RD, &vm_kmem_size_scale, 0,
	    "Scale factor for kernel memory size");
SYSCTL_UINT(_vm, OID_AUTO, kmem_map_free, CTLFLAG_RD, &vm_kmem_map_free, 0,
	    "Size of free kernel memory ");
SYSCTL_PROC(_vm, OID_AUTO, vm_mem_mt_max, CTLTYPE_ULONG | CTLFLAG_RW, nullptr, 0,
	    sysctl_vm_mem_mt_max, "LU", "Max size possible for each malloc type ");
SYSCTL_UINT(_vm, OID_AUTO, kmem_mt_used_max_percent, CTLFLAG_RD,
	    &vm_kmem_mt_used_max_percent, 0, "max percent usage of kmem by a memory type");
// Host builds rename malloc; the node and the command keep their names.
#ifdef HOST_TEST
#pragma push_macro("malloc")
#undef malloc
#endif
SYSCTL_PROC(_kern, OID_AUTO, malloc, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
	    sysctl_kern_malloc, "A", "Malloc Stats");
SYSCTL_PROC(_kern, OID_AUTO, malloc_stats, CTLFLAG_RD | CTLTYPE_STRUCT, nullptr, 0,
	    sysctl_kern_malloc_stats, "s,malloc_type_ustats", "Return malloc types");
SYSCTL_INT(_kern, OID_AUTO, malloc_count, CTLFLAG_RD, &kmemcount, 0,
	   "Count of kernel malloc types");

DB_SHOW_COMMAND(malloc, db_show_malloc)
{
	db_printf("%18s %12s %12s %12s\n", "Type", "Allocs", "Frees", "Used");
	for (struct malloc_type *mtp = kmemstatistics; mtp != nullptr; mtp = mtp->ks_next) {
		auto mtip = (struct malloc_type_internal *)mtp->ks_handle;
		uintmax_t allocs = 0, frees = 0;
		if (mtip != nullptr)
			for (auto &mts : mtip->mti_stats) {
				allocs += mts.mts_numallocs;
				frees += mts.mts_numfrees;
			}
		db_printf("%18s %12ju %12ju %12ju\n", mtp->ks_shortdesc, allocs, frees,
			  allocs - frees);
	}
}
#ifdef HOST_TEST
#pragma pop_macro("malloc")
#endif
