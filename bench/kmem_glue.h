#pragma once
// The allocator benchmark's way into the kernel code (no kernel headers:
// the benchmark itself calls the C library's malloc by its own name). The
// kernel's entry points are declared here under the names they take in a
// host build, so the benchmark calls them directly, one call per
// operation, as it calls the C library's.

struct uma_zone;
struct malloc_type;

void bench_kmem_start();
struct uma_zone *bench_zone(const char *name, unsigned long size);

extern "C" {
extern struct malloc_type M_TEMP[1];
void *hk_malloc(unsigned long size, struct malloc_type *type, int flags);
void hk_free(void *addr, struct malloc_type *type);
void *uma_zalloc_arg(struct uma_zone *zone, void *udata, int flags);
void uma_zfree_arg(struct uma_zone *zone, void *item, void *udata);
}

constexpr int BENCH_M_WAITOK = 0x0002;
