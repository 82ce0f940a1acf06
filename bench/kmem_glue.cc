// What the allocator benchmark's kernel code needs around it: one thread,
// locks that are never contended, and a page supplier over an arena whose
// page records form one flat array, as the kernel's page array does.

#define HOST_KMEM 1

#include <sys/mman.h>
#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sys/malloc.h"
#include "sys/kernel.h"
#include "sys/linker_ddb.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/time.h"
#include "sys/vmmeter.h"
#include "vm/uma.h"
#include "vm/uma_int.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"

#include "sys/smp.h"

#include "kmem_glue.h"

// Supplies the environment the kernel's memory allocator needs to run as an ordinary host process.
// bench_kmem_start maps the arena, sets up the one thread and starts the allocator, and has to run
// before any zone or allocation call. From then on the allocator gets its pages through
// kmem_malloc, returns them through kmem_free, and finds a page's record with kmem_page_of. Most
// other functions are stubs that do nothing, report nothing found, or abort where a single thread
// would wait forever. The assertion ties the header's copied flag to the kernel's, since the
// header includes no kernel headers.
static_assert(BENCH_M_WAITOK == M_WAITOK);

// The C library's own.
#undef vsnprintf

namespace {
// 512 MiB of address space, which is 131072 pages of 4 KiB. MAP_NORESERVE leaves it without
// backing until a page is touched.
constexpr size_t ARENA = 512u << 20;
char *arena;
size_t arena_next;
struct vm_page *records;
struct vm_page **free_runs[8];   // freed page runs of 1 .. 8 pages
struct thread td0;
struct vm_map kmem_map_store;
} // namespace

MALLOC_DEFINE(M_TEMP, "temp", "misc temporary data buffers");

extern "C" {
// The checksum routines' hook: no checksum code here.
struct mbuf;
void (*tarno_cksum_debug_hook)(struct mbuf *m, int len, int shortfall);
struct pcpu __pcpu[MAXCPU];
struct mtx Giant;
struct mtx vm_page_queue_mtx;
struct vmmeter cnt;
struct vm_object kmem_object_store;
// Only CPU 0 exists: its bit is set here, and mp_maxid stays 0.
cpumask_t all_cpus = 1;
int mp_maxid;
int hz = 100;
#ifndef BENCH_MBUF // the mbuf benchmark links the mbuf code, which has its own
int nmbclusters = 1024;
#endif
vm_map_t kernel_map, kmem_map;
struct sysctl_oid_list sysctl__children, sysctl__vm_children, sysctl__kern_children,
    sysctl__debug_children;

void critical_enter(void) { curthread->td_critnest++; }
void critical_exit(void) { curthread->td_critnest--; }
void mtx_init(struct mtx *m, const char *, const char *, int) { m->mtx_lock = MTX_UNOWNED; }
void mtx_destroy(struct mtx *m) { m->mtx_lock = MTX_DESTROYED; }
// Reached when the lock is already held. With one thread nobody else could release it, so waiting
// would hang; abort shows the error at once.
void _mtx_lock_sleep(struct mtx *, uintptr_t, int, const char *, int) { abort(); }
void _mtx_unlock_sleep(struct mtx *, int, const char *, int) { abort(); }
// Spin locks only raise the critical nesting count; the mutex itself is not marked as held.
void _mtx_lock_spin_flags(struct mtx *, int, const char *, int) { critical_enter(); }
void _mtx_unlock_spin_flags(struct mtx *, int, const char *, int) { critical_exit(); }
int msleep(void *, struct mtx *, int, const char *, int) { abort(); }
void wakeup_one(void *) {}
void callout_init(struct callout *, int) {}
// Nothing is ever scheduled, so periodic allocator work does not disturb the timings.
int callout_reset(struct callout *, int, void (*)(void *), void *) { return 0; }
void getmicrouptime(struct timeval *tv)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	tv->tv_sec = ts.tv_sec;
	tv->tv_usec = ts.tv_nsec / 1000;
}
// 0 means the variable is not set. The output argument is left alone, so callers keep their
// built-in defaults.
int getenv_int(const char *, int *) { return 0; }
int tunable_int_fetch(const char *, int *) { return 0; }
int getenv_ulong(const char *, u_long *) { return 0; }
int testenv(const char *) { return 0; }
int tunable_fetch_range(const char *, quad_t *, quad_t, quad_t) { return 0; }
void tunable_int_init(void *) {}
void init_param3(long) {}
void *eventhandler_register(struct eventhandler_list *, const char *, void *, void *, int)
{
	return nullptr;
}
// Goes to stderr, which keeps kernel messages apart from results on stdout.
int k_printf(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vfprintf(stderr, fmt, ap);
	va_end(ap);
	return n;
}
int k_snprintf(char *buf, size_t n, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int r = vsnprintf(buf, n, fmt, ap);
	va_end(ap);
	return r;
}
void kern_log(int, const char *, ...) {}
int db_printf(const char *, ...) { return 0; }
// No symbol table here: stack traces print bare addresses.
int linker_ddb_search_symbol(vm_offset_t, c_linker_sym_t *, long *) { return 2; }   // ENOENT
int linker_ddb_symbol_values(c_linker_sym_t, linker_symval_t *) { return 2; }   // ENOENT
void k_panic(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	abort();
}
// Returns the full length of s, so a result of n or more means truncation. With "abcdef" and n =
// 4, c is 3, d gets "abc" and a terminator, and 6 is returned. With n = 0 nothing is written.
size_t strlcpy(char *d, const char *s, size_t n)
{
	size_t l = strlen(s);
	if (n) {
		size_t c = l < n - 1 ? l : n - 1;
		memcpy(d, s, c);
		d[c] = 0;
	}
	return l;
}
int sysctl_handle_int(SYSCTL_HANDLER_ARGS) { return 0; }
int sysctl_handle_long(SYSCTL_HANDLER_ARGS) { return 0; }
struct sbuf *sbuf_new(struct sbuf *, char *, int, int) { return nullptr; }
void sbuf_delete(struct sbuf *) {}
void sbuf_finish(struct sbuf *) {}
char *sbuf_data(struct sbuf *) { return nullptr; }
int sbuf_len(struct sbuf *) { return 0; }
int sbuf_printf(struct sbuf *, const char *, ...) { return 0; }
vm_offset_t kmem_alloc_nofault(vm_map_t, vm_size_t) { return 0; }
void pmap_kenter(vm_offset_t, vm_paddr_t) {}
void pmap_kremove(vm_offset_t) {}
vm_object_t vm_object_allocate(objtype_t, vm_pindex_t) { return nullptr; }
void _vm_object_allocate(objtype_t, vm_pindex_t, vm_object_t) {}
vm_page_t vm_page_alloc(vm_object_t, vm_pindex_t, int) { return nullptr; }
vm_page_t vm_page_lookup(vm_object_t, vm_pindex_t) { return nullptr; }
void vm_page_free(vm_page_t) {}
void vm_page_unwire(vm_page_t, int) {}

// Pages come from the arena; freed runs are kept for reuse by length.
vm_offset_t kmem_malloc(vm_map_t, vm_size_t size, int flags)
{
	size = round_page(size);
	size_t pages = size / PAGE_SIZE;
	char *p = nullptr;
	// Only an exact length matches: a 2-page request never splits a freed 3-page run, it takes
	// fresh arena space.
	if (pages <= 8 && free_runs[pages - 1] != nullptr) {
		p = (char *)free_runs[pages - 1];
		free_runs[pages - 1] = *(struct vm_page ***)p;
	} else {
		if (arena_next + size > ARENA)
			return 0;
		p = arena + arena_next;
		arena_next += size;
	}
	// Fresh arena pages are zero already, but a reused run holds old data and the list link in its
	// first word.
	if (flags & M_ZERO)
		memset(p, 0, size);
	return (vm_offset_t)p;
}

// The first word of a freed run links to the next run of the same length, so the lists need no
// storage of their own. The size must be the one allocated, as it picks the list: 3 pages go to
// free_runs[2]. Runs over 8 pages are not kept for reuse.
void kmem_free(vm_map_t, vm_offset_t addr, vm_size_t size)
{
	size_t pages = round_page(size) / PAGE_SIZE;
	if (pages <= 8) {
		*(struct vm_page ***)addr = free_runs[pages - 1];
		free_runs[pages - 1] = (struct vm_page **)addr;
	}
}

vm_map_t kmem_suballoc(vm_map_t, vm_offset_t *min, vm_offset_t *max, vm_size_t size)
{
	*min = 0;
	*max = size;
	return &kmem_map_store;
}

// Any address within a page gives the same record: arena + 0x5010 gives records[5] with 4 KiB
// pages. Addresses below the arena are tested separately because the subtraction wraps.
struct vm_page *kmem_page_of(vm_offset_t va)
{
	size_t off = va - (vm_offset_t)arena;
	if (va < (vm_offset_t)arena || off >= ARENA)
		return nullptr;
	return &records[off / PAGE_SIZE];
}
}

void bench_kmem_start()
{
	arena = (char *)mmap(nullptr, ARENA, PROT_READ | PROT_WRITE,
			     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (arena == MAP_FAILED)
		abort();
	// Page-aligned already; the first pages are the boot pages.
	records = (struct vm_page *)calloc(ARENA / PAGE_SIZE, sizeof(struct vm_page));
	// Critical sections count in curthread, so it must be set before the allocator starts.
	__pcpu[0].pc_curthread = &td0;
	mtx_init(&Giant, "Giant", nullptr, MTX_DEF);
	cnt.v_page_count = 65536;
	// The first 48 pages belong to uma_startup; kmem_malloc must hand out only what follows them.
	arena_next = 48 * PAGE_SIZE;
	uma_startup(arena, 48);
	kmeminit(nullptr);
	malloc_init(M_TEMP);
}

// No constructor, destructor, init or fini hooks, so a timed call measures the allocator alone.
uma_zone_t bench_zone(const char *name, unsigned long size)
{
	return uma_zcreate(name, size, nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
}
