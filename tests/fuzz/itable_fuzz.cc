// The index tables under libFuzzer: the first byte picks the table (16,
// 32, 48 or 64 bits), the next ones its configuration, and the rest the
// same operation sequences the host tests draw at random, each compared
// with the std::map model; any difference aborts.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The C library's allocator, taken before the kernel headers rename it.
static void *(*const libc_calloc)(size_t, size_t) = calloc;
static void (*const libc_free)(void *) = free;

#define ITOPS_FUZZ 1
#include "itable_ops.h"
#include "sys/malloc.h"
#include "sys/systm.h"

// The few kernel services the tables use.
extern "C" {
void malloc_init(void *) {}
void malloc_uninit(void *) {}
void *malloc(unsigned long size, struct malloc_type *, int flags)
{
	void *p = libc_calloc(1, size ? size : 1);
	(void)flags;
	return p;
}
void free(void *p, struct malloc_type *)
{
	libc_free(p);
}
void kern_log(int, const char *, ...) {}
void panic(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	abort();
}
}

namespace {

template <class Impl, class Model>
void run(const uint8_t *data, size_t n)
{
	itops::Src s;
	s.p = data, s.n = n;
	itops::Cfg cfg = Impl::config(s);
	itops::Pair<Impl, Model> p(cfg), dep(cfg.dep_cfg());
	itops::Driver<Impl, Model> d(p, dep, cfg, s.p, s.n);
	for (int i = 0; i < 4000 && d.step(); i++)
		;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t n)
{
	if (n < 1)
		return 0;
	switch (data[0] % 4) {
	case 0: run<itops::Impl16, itmodel::M16>(data + 1, n - 1); break;
	case 1: run<itops::Impl32, itmodel::M32>(data + 1, n - 1); break;
	case 2: run<itops::Impl48, itops::M48>(data + 1, n - 1); break;
	case 3: run<itops::Impl64, itops::M64x>(data + 1, n - 1); break;
	}
	return 0;
}
