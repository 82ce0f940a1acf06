#pragma once
// What the next-hop fuzzers share of the kernel: its allocator over the C
// library's, a silent log, panics that abort, the per-CPU area and the
// capability words (the replica bit among them). Include once, after the
// kernel headers, with libc_malloc and libc_free taken before them.

namespace rnhfuzz {
inline int32_t caps[32];
}

extern "C" {
struct pcpu __pcpu[MAXCPU];
int32_t *qvt_cap_p = rnhfuzz::caps;
struct malloc_type M_TEMP[1], M_RTNEXTHOP[1], M_IFSTATE[1];
int route_private_rnh;

void malloc_init(void *) {}
void malloc_uninit(void *) {}
void kern_log(int, const char *, ...) {}
void *malloc(unsigned long size, struct malloc_type *, int flags)
{
	void *p = libc_malloc(size ? size : 1);
	if (flags & M_ZERO)
		memset(p, 0, size ? size : 1);
	return p;
}
void free(void *p, struct malloc_type *)
{
	libc_free(p);
}
void panic(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	abort();
}
}
