// What the route benchmarks' kernel objects call that the benchmark does
// not run: one copy for every program that links them (include once, in
// the program's own file).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/route/route.h"
#include "vm/uma.h"

extern "C" {
struct wek_t *wek = nullptr;
void kern_log(int, const char *, ...) {}
[[noreturn]] void k_panic(const char *fmt, ...)
{
	std::fprintf(stderr, "panic: %s\n", fmt);
	std::abort();
}
int rt_clone_change(rtb_t *, rtentry_t *, rnh_t *)
{
	return 0;
}
}

// The kernel's zones as its slab allocator lays them out: items of the
// size rounded to the alignment (16 at least) carved from page-sized,
// page-aligned slabs, each slab's header and per-item free-list entry
// taking their share of the page, as the allocator's sizing counts them
// (28 bytes and 4 an item). The pages come from the C library, so its
// in-use count sees every slab; a slab whose items are all free goes back
// at once, so the count is what the items in use hold.
namespace zone_model {
constexpr size_t PAGE = 4096, SLAB_HDR = 28, SLAB_ITEM = 4;
struct Slab;
}
struct uma_zone {
	size_t rsize;
	unsigned ipers;
	zone_model::Slab *partial;   // slabs with free items
};
namespace zone_model {
struct Slab {
	uma_zone *zone;
	Slab *prev, *next;
	void *free;
	unsigned nfree;
};
inline Slab *slab_of(void *item)
{
	uintptr_t page = (uintptr_t)item & ~(uintptr_t)(PAGE - 1);
	return (Slab *)(page + PAGE - sizeof(Slab));
}
inline void unlink(uma_zone *z, Slab *s)
{
	(s->prev != nullptr ? s->prev->next : z->partial) = s->next;
	if (s->next != nullptr)
		s->next->prev = s->prev;
}
inline void push(uma_zone *z, Slab *s)
{
	s->prev = nullptr;
	s->next = z->partial;
	if (z->partial != nullptr)
		z->partial->prev = s;
	z->partial = s;
}
inline Slab *new_slab(uma_zone *z)
{
	auto *page = (uint8_t *)std::aligned_alloc(PAGE, PAGE);
	if (page == nullptr)
		return nullptr;
	Slab *s = slab_of(page);
	*s = {z, nullptr, nullptr, nullptr, z->ipers};
	for (unsigned i = z->ipers; i-- > 0;) {
		void *item = page + i * z->rsize;
		*(void **)item = s->free;
		s->free = item;
	}
	push(z, s);
	return s;
}
} // namespace zone_model

extern "C" {
uma_zone_t uma_zcreate(const char *, size_t size, uma_ctor, uma_dtor, uma_init, uma_fini,
		       int align, u_int32_t)
{
	using namespace zone_model;
	auto *z = new uma_zone{};
	z->rsize = size < 16 ? 16 : (size + (size_t)align) & ~(size_t)align;
	size_t hdr = SLAB_HDR > sizeof(Slab) ? SLAB_HDR : sizeof(Slab);
	z->ipers = (unsigned)((PAGE - hdr) / (z->rsize + SLAB_ITEM));
	return z;
}
void *uma_zalloc_arg(uma_zone_t z, void *, int flags)
{
	using namespace zone_model;
	Slab *s = z->partial != nullptr ? z->partial : new_slab(z);
	if (s == nullptr)
		return nullptr;
	void *item = s->free;
	s->free = *(void **)item;
	if (--s->nfree == 0)
		unlink(z, s);
	if (flags & M_ZERO)
		std::memset(item, 0, z->rsize);
	return item;
}
void uma_zfree_arg(uma_zone_t z, void *item, void *)
{
	using namespace zone_model;
	Slab *s = slab_of(item);
	if (s->nfree == 0)
		push(z, s);
	*(void **)item = s->free;
	s->free = item;
	if (++s->nfree == z->ipers) {
		unlink(z, s);
		std::free((uint8_t *)s + sizeof(Slab) - PAGE);
	}
}
}
