#pragma once
// The allocator benchmark's way into the kernel code (no kernel headers:
// the benchmark itself calls the C library's malloc by its own name).

struct uma_zone;

void bench_kmem_start();
void *bench_malloc(unsigned long size);
void bench_free(void *p);
struct uma_zone *bench_zone(const char *name, unsigned long size);
void *bench_zalloc(struct uma_zone *z);
void bench_zfree(struct uma_zone *z, void *p);
