// The few kernel services the benchmarked kernel code calls, over the C
// library. Deliberately includes no kernel header: these are the names the
// kernel's routines take in a host build.

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

struct malloc_type {
	void *ks_next;
	unsigned long ks_magic;
	const char *ks_shortdesc;
	unsigned long ks_inuse, ks_calls, ks_maxused;
};

extern "C" {
void *k_malloc(unsigned long size, struct malloc_type *, int flags)
{
	void *p = std::malloc(size ? size : 1);
	if (p != nullptr && (flags & 0x100))
		std::memset(p, 0, size);
	return p;
}

void k_free(void *p, struct malloc_type *) { std::free(p); }

int k_printf(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = std::vfprintf(stderr, fmt, ap);
	va_end(ap);
	return n;
}
}

// A malloc type's registration hooks; the host build keeps no statistics.
extern "C" {
void malloc_init(void *) {}
void malloc_uninit(void *) {}
}
