// Zone debugging aids: trash patterns that catch writes to freed items,
// and slab-level bookkeeping that catches double and foreign frees.

#include "sys/systm.h"
#include "sys/malloc.h"
#include "vm/uma.h"
#include "vm/uma_int.h"
#include "vm/uma_dbg.h"

namespace {

// Writes a known pattern over items when they are initialised or destroyed, and checks it when
// they are constructed or finalised, so a write in between shows up. The mtrash hooks differ from
// the trash hooks in sparing the item's last word, which names a malloc type. Separately,
// uma_dbg_alloc and uma_dbg_free keep a mark per item in its slab header: 0xff while allocated, 0
// once freed.
constexpr uint32_t uma_junk = 0xdeadc0de;

// Reports the first word that lost the pattern; false when one did.
bool trash_check(void *mem, int size, int words)
{
	auto p = (uint32_t *)mem;
	for (int i = 0; i < words; i++, p++) {
		if (*p != uma_junk) {
			printf("Memory modified after free %p(%d) val=%x @ %p\n", mem, size,
			       *p, p);
			return false;
		}
	}
	return true;
}

void trash_fill(void *mem, int words)
{
	auto p = (uint32_t *)mem;
	for (int i = 0; i < words; i++)
		p[i] = uma_junk;
}

// The last word of a malloc item names its last user's type.
void mtrash_check(void *mem, int size)
{
	// With 4-byte pointers, a 64-byte item has 15 pattern words, and word 15 holds the type
	// pointer.
	if (!trash_check(mem, size, size / 4 - 1)) {
		auto ksp = (struct malloc_type **)mem + (size / sizeof(struct malloc_type *)) - 1;
		struct malloc_type *ks = *ksp;
		panic("Most recently used by %s\n", ks ? ks->ks_shortdesc : "none");
	}
}

uint8_t *freelist_byte(uma_keg_t keg, uma_slab_t slab, int i)
{
	// Here the marks sit in 8-byte entries beside the reference counts, so item i's mark is not
	// simply byte i.
	if (keg->uk_flags & UMA_ZONE_REFCNT)
		return &slab_refs(slab)[i].us_item;
	return &slab->us_freelist[i];
}

} // namespace

extern "C" int trash_ctor(void *mem, int size, void *, int)
{
	// The result is dropped: damage is printed but construction still succeeds, whereas
	// mtrash_check panics.
	trash_check(mem, size, size / 4);
	return 0;
}

extern "C" void trash_dtor(void *mem, int size, void *)
{
	// The division rounds down, so a 10-byte item has two pattern words and its last 2 bytes go
	// unchecked.
	trash_fill(mem, size / 4);
}

extern "C" int trash_init(void *mem, int size, int)
{
	trash_fill(mem, size / 4);
	return 0;
}

extern "C" void trash_fini(void *mem, int size)
{
	trash_check(mem, size, size / 4);
}

extern "C" int mtrash_ctor(void *mem, int size, void *, int)
{
	mtrash_check(mem, size);
	return 0;
}

extern "C" void mtrash_dtor(void *mem, int size, void *)
{
	trash_fill(mem, size / 4 - 1);
}

extern "C" int mtrash_init(void *mem, int size, int)
{
	trash_fill(mem, size / 4 - 1);
	// A null type makes a failed check before first use report "none".
	auto ksp = (struct malloc_type **)mem + (size / sizeof(struct malloc_type *)) - 1;
	*ksp = nullptr;
	return 0;
}

extern "C" void mtrash_fini(void *mem, int size)
{
	mtrash_check(mem, size);
}

extern "C" uma_slab_t uma_dbg_getslab(uma_zone_t zone, void *item)
{
	uma_keg_t keg = zone->uz_keg;
	// Rounds down to the 4096-byte page: 0x45678 becomes 0x45000.
	auto mem = (uint8_t *)((uintptr_t)item & ~(uintptr_t)UMA_SLAB_MASK);
	if (keg->uk_flags & UMA_ZONE_MALLOC)
		return vtoslab((vm_offset_t)mem);
	if (keg->uk_flags & UMA_ZONE_HASH) {
		struct uma_hash *h = &keg->uk_hash;
		uma_slab_t slab;
		// With a mask of 31, page 0x45000 falls in chain 0x45 & 31 = 5.
		SLIST_FOREACH(slab, &h->uh_slab_hash[((uintptr_t)mem >> 12) & (u_int)h->uh_hashmask],
			      us_hlink)
			if (slab->us_data == mem)
				return slab;
		return nullptr;
	}
	return (uma_slab_t)(mem + keg->uk_pgoff);
}

extern "C" void uma_dbg_alloc(uma_zone_t zone, uma_slab_t slab, void *item)
{
	if (slab == nullptr) {
		slab = uma_dbg_getslab(zone, item);
		if (slab == nullptr)
			panic("uma: item %p did not belong to zone %s\n", item, zone->uz_name);
	}
	uma_keg_t keg = zone->uz_keg;
	int freei = (int)(((uint8_t *)item - slab->us_data) / keg->uk_rsize);
	*freelist_byte(keg, slab, freei) = 0xff;
}

extern "C" void uma_dbg_free(uma_zone_t zone, uma_slab_t slab, void *item)
{
	if (slab == nullptr) {
		slab = uma_dbg_getslab(zone, item);
		if (slab == nullptr)
			panic("uma: Freed item %p did not belong to zone %s\n", item,
			      zone->uz_name);
	}
	uma_keg_t keg = zone->uz_keg;
	int freei = (int)(((uint8_t *)item - slab->us_data) / keg->uk_rsize);
	// Must precede the mark lookup, which would otherwise index past the slab's entries.
	if (freei < 0 || freei >= keg->uk_ipers)
		panic("zone: %s(%p) slab %p freelist %d out of range 0-%d\n",
		      zone->uz_name, zone, slab, freei, keg->uk_ipers - 1);
	// The division hides interior pointers: with 64-byte items, offset 70 gives index 1, but 1 *
	// 64 is not 70.
	if ((uint8_t *)item != slab->us_data + freei * keg->uk_rsize) {
		printf("zone: %s(%p) slab %p freed address %p unaligned.\n", zone->uz_name,
		       zone, slab, item);
		panic("should be %p\n", slab->us_data + freei * keg->uk_rsize);
	}
	uint8_t *b = freelist_byte(keg, slab, freei);
	if (*b != 0xff) {
		printf("Slab at %p, freei %d = %d.\n", slab, freei, *b);
		panic("Duplicate free of item %p from zone %p(%s)\n", item, zone,
		      zone->uz_name);
	}
	*b = 0;
}
