// Typed kernel memory. Until the virtual-memory system and the zone
// allocator exist, allocations come from a fixed arena inside the kernel
// with a first-fit free list; each type still keeps its accounting.

#include "sys/malloc.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_TEMP, "temp", "misc temporary data buffers");
MALLOC_DEFINE(M_DEVBUF, "devbuf", "device driver memory");

namespace {

constexpr size_t ARENA_SIZE = 1024 * 1024;
constexpr size_t ALIGN = 16;

// Every block, free or in use, starts with this header.
struct block {
	size_t size;           // bytes including the header
	struct block *next;    // next free block, by address
	struct malloc_type *type;
	size_t free;
};
static_assert(sizeof(block) == ALIGN);

alignas(ALIGN) char arena[ARENA_SIZE];
block *freelist;
bool arena_ready;

void arena_init()
{
	freelist = (block *)arena;
	freelist->size = ARENA_SIZE;
	freelist->next = nullptr;
	freelist->free = 1;
	arena_ready = true;
}

} // namespace

extern "C" void *malloc(unsigned long size, struct malloc_type *type, int flags)
{
	if (!arena_ready)
		arena_init();
	size_t need = ((size + ALIGN - 1) & ~(ALIGN - 1)) + sizeof(block);
	if (size > ARENA_SIZE)
		need = ARENA_SIZE + 1;
	for (block **bp = &freelist; *bp != nullptr; bp = &(*bp)->next) {
		block *b = *bp;
		if (b->size < need)
			continue;
		if (b->size - need >= sizeof(block) + ALIGN) {
			block *rest = (block *)((char *)b + need);
			rest->size = b->size - need;
			rest->next = b->next;
			rest->free = 1;
			b->size = need;
			*bp = rest;
		} else {
			*bp = b->next;
		}
		b->free = 0;
		b->type = type;
		type->ks_inuse += b->size;
		type->ks_calls++;
		if (type->ks_inuse > type->ks_maxused)
			type->ks_maxused = type->ks_inuse;
		void *p = b + 1;
		if (flags & M_ZERO)
			bzero(p, b->size - sizeof(block));
		return p;
	}
	if (flags & M_NOWAIT)
		return nullptr;
	panic("malloc: out of space in the early arena (%lu bytes, %s)", size,
	      type->ks_shortdesc);
}

extern "C" void free(void *addr, struct malloc_type *type)
{
	if (addr == nullptr)
		return;
	block *b = (block *)addr - 1;
	if ((char *)b < arena || (char *)b >= arena + ARENA_SIZE || b->free)
		panic("free: bad address %p (%s)", addr, type->ks_shortdesc);
	if (b->type != type)
		panic("free: %p of type %s freed as %s", addr,
		      b->type->ks_shortdesc, type->ks_shortdesc);
	type->ks_inuse -= b->size;
	b->free = 1;

	// Insert by address and merge with the neighbours.
	block **bp = &freelist;
	while (*bp != nullptr && *bp < b)
		bp = &(*bp)->next;
	b->next = *bp;
	*bp = b;
	if (b->next != nullptr && (char *)b + b->size == (char *)b->next) {
		b->size += b->next->size;
		b->next = b->next->next;
	}
	if (bp != &freelist) {
		block *prev = (block *)((char *)bp - __builtin_offsetof(block, next));
		if ((char *)prev + prev->size == (char *)b) {
			prev->size += b->size;
			prev->next = b->next;
		}
	}
}

extern "C" void *realloc(void *addr, unsigned long size, struct malloc_type *type,
			 int flags)
{
	if (addr == nullptr)
		return malloc(size, type, flags);
	block *b = (block *)addr - 1;
	size_t have = b->size - sizeof(block);
	if (size <= have)
		return addr;
	void *p = malloc(size, type, flags);
	if (p == nullptr)
		return nullptr;
	bcopy(addr, p, have);
	free(addr, type);
	return p;
}
