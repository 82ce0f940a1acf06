// The zone allocator. Zones hand out fixed-size items through per-CPU
// buckets; kegs behind them carve pages into slabs. Start-up runs on a
// handful of pre-mapped boot pages until the kernel memory map exists.

#include "sys/kernel.h"
#include "sys/errno.h"
#include "sys/systm.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/pcpu.h"
#include "sys/smp.h"
#include "sys/sysctl.h"
#include "sys/callout.h"
#include "sys/vmmeter.h"
#include "ddb/ddb.h"
#include "vm/uma.h"
#include "vm/uma_int.h"
#include "vm/uma_dbg.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"

// Allocation takes an item from the current CPU's bucket, then swaps in a full bucket from the
// zone, then refills a bucket from slabs, and finally asks the keg's page supplier for a new slab;
// frees travel the opposite way. Buckets in a CPU's cache are normally used inside a critical
// section, while the bucket lists, slab lists and counters sit under the zone lock, which is the
// keg's own lock. uma_mtx guards the keg list and is taken before a zone lock. uma_startup must
// run first, uma_startup2 then ends boot mode, and uma_startup3 starts the periodic timer.
MALLOC_DEFINE(M_UMAHASH, "UMAHash", "UMA Hash Buckets");

extern "C" {
// Kegs are linked here through uk_link, and zones are reached only through their keg's uk_zones,
// so a walk over all zones is two nested loops under uma_mtx.
struct uma_keg_list uma_kegs = LIST_HEAD_INITIALIZER(uma_kegs);
struct mtx uma_mtx;
// While this is zero, startup_alloc panics once the boot pages run out; after uma_startup2 sets
// it, the same case falls over to page_alloc.
int booted;
// Starts at 1, so bucket_alloc returns null until uma_startup2; later bucket_enable sets it again
// whenever free pages drop below v_free_min.
int bucketdisable = 1;
int nosleepwithlocks;
// Largest item count of an off-page slab. The items of slabzone are sized from it, so a keg with
// more items per slab would run its free list past the end of the header.
int uma_max_ipers;
int uma_max_ipers_ref;
}

SYSCTL_INT(_debug, OID_AUTO, nosleepwithlocks, CTLFLAG_RW, &nosleepwithlocks, 0,
	   "Convert M_WAITOK to M_NOWAIT to avoid lock-held-across-sleep paths");

namespace {

// Static storage breaks a circle: a zone needs a keg from the kegs zone, and a keg needs a zone to
// belong to. uma_startup fills these three records by hand.
struct uma_keg masterkeg;
struct uma_zone masterzone_k;   // "UMA Kegs"
struct uma_zone masterzone_z;   // "UMA Zones"
uma_zone_t kegs = &masterzone_k;
uma_zone_t zones = &masterzone_z;
// Supplies off-page slab headers, and also the records that describe large malloc blocks. Kegs
// with reference counts use slabrefzone instead, because their per-item entries are larger.
uma_zone_t slabzone;
uma_zone_t slabrefzone;
// Holds tables of UMA_HASH_SIZE_INIT slots only. Bigger tables come from malloc, so hash_free
// tells the two apart by size.
uma_zone_t hashzone;

// Each free boot page carries its own slab header at its start, so this list needs no other
// memory.
LIST_HEAD(, uma_slab) uma_boot_pages = LIST_HEAD_INITIALIZER(uma_boot_pages);
struct mtx uma_boot_pages_mtx;
struct callout uma_callout;
SLIST_HEAD(slab_slist, uma_slab);

// Creation records handed to the zone and keg constructors.
struct uma_zctor_args {
	const char *name;
	size_t size;
	uma_ctor ctor;
	uma_dtor dtor;
	uma_init uminit;
	uma_fini fini;
	// Null means a keg is allocated from the kegs zone. With UMA_ZONE_SECONDARY it is a live keg
	// to share; otherwise it is raw memory in which the keg is built, as for masterkeg.
	uma_keg_t keg;
	// An alignment minus one, used as a bit mask: 7 asks for 8-byte alignment.
	int align;
	u_int32_t flags;
};

struct uma_kctor_args {
	// keg_ctor writes uz_keg and uz_lock into this zone, so the zone record must exist before its
	// keg is built.
	uma_zone_t zone;
	size_t size;
	uma_init uminit;
	uma_fini fini;
	int align;
	u_int32_t flags;
};

// One size class of buckets: the zone that supplies them and the number of item pointers each one
// holds.
struct uma_bucket_zone {
	uma_zone_t ubz_zone;
	const char *ubz_name;
	int ubz_entries;
};

#define BUCKET_SIZE(n) (((sizeof(void *) * (n)) - sizeof(struct uma_bucket)) / sizeof(void *))
// Entries must stay in ascending order, since bucket_init assigns request sizes to the first class
// that fits. The entry with zero ubz_entries ends the loops.
struct uma_bucket_zone bucket_zones[] = {
	{nullptr, "16 Bucket", 16},
	{nullptr, "32 Bucket", 32},
	{nullptr, "64 Bucket", 64},
	{nullptr, "128 Bucket", 128},
	{nullptr, nullptr, 0},
};
#define BUCKET_SHIFT 4
#define BUCKET_ZONES ((BUCKET_MAX >> BUCKET_SHIFT) + 1)
// Maps a request, counted in units of 16 entries, to an index in bucket_zones; bucket_init fills
// it.
uint8_t bucket_size[BUCKET_ZONES];

inline int curcpu_id() { return (int)PCPU_GET(cpuid); }

// CPU ids up to mp_maxid may have gaps, which callers skip with this test. CPU 0 counts as present
// even when its bit in all_cpus is not set.
inline bool cpu_present(int cpu) { return (all_cpus & (1u << cpu)) != 0 || cpu == 0; }

// --- Slab free lists --------------------------------------------------

inline uint8_t slab_next(uma_keg_t keg, uma_slab_t slab, int i)
{
	// A slab's free list is a chain of item indexes. In reference-counted slabs the link sits
	// beside the count in the slab_refs entry, so slab_next and slab_setnext must choose by the
	// same flag.
	if (keg->uk_flags & UMA_ZONE_REFCNT)
		return slab_refs(slab)[i].us_item;
	return slab->us_freelist[i];
}

inline void slab_setnext(uma_keg_t keg, uma_slab_t slab, int i, uint8_t next)
{
	if (keg->uk_flags & UMA_ZONE_REFCNT)
		slab_refs(slab)[i].us_item = next;
	else
		slab->us_freelist[i] = next;
}

// --- Hash tables ------------------------------------------------------

inline u_int hash_index(struct uma_hash *h, uint8_t *data)
{
	// Drops the 12 offset bits and masks the page number: data at 0xc1234000 gives 0xc1234, and
	// with 32 slots (mask 31) that is slot 20.
	return ((uintptr_t)data >> 12) & (u_int)h->uh_hashmask;
}

// A zero size asks for the first 32-slot table; otherwise a table of the
// size already in the record.
int hash_alloc(struct uma_hash *hash)
{
	size_t alloc;
	if (hash->uh_hashsize) {
		alloc = sizeof(hash->uh_slab_hash[0]) * hash->uh_hashsize;
		// May fail, as it does not sleep; the function then returns 0 and zone_timeout keeps the
		// table it has.
		hash->uh_slab_hash = (decltype(hash->uh_slab_hash))malloc(alloc, M_UMAHASH, M_NOWAIT);
	} else {
		alloc = sizeof(hash->uh_slab_hash[0]) * UMA_HASH_SIZE_INIT;
		hash->uh_slab_hash = (decltype(hash->uh_slab_hash))uma_zalloc_internal(hashzone, nullptr, M_WAITOK);
		hash->uh_hashsize = UMA_HASH_SIZE_INIT;
	}
	if (hash->uh_slab_hash) {
		bzero(hash->uh_slab_hash, alloc);
		// Masking works as a modulus only for power-of-two sizes. Doubling in zone_timeout keeps
		// that true for as long as the initial size is one.
		hash->uh_hashmask = hash->uh_hashsize - 1;
		return 1;
	}
	return 0;
}

// Moves each slab from the old table to the new one, leaving the old one empty for the caller to
// free. Returns 0 and moves nothing if the new table is missing or is not larger than the current
// one. The caller holds the zone lock.
int hash_expand(struct uma_hash *oldhash, struct uma_hash *newhash)
{
	if (!newhash->uh_slab_hash || newhash->uh_hashsize <= oldhash->uh_hashsize)
		return 0;
	for (int i = 0; i < oldhash->uh_hashsize; i++) {
		uma_slab_t slab;
		while ((slab = SLIST_FIRST(&oldhash->uh_slab_hash[i])) != nullptr) {
			SLIST_REMOVE_HEAD(&oldhash->uh_slab_hash[i], us_hlink);
			// The wider mask can change the slot: page number 0xc1234 sits in slot 20 of 32 but in
			// slot 52 of 64.
			u_int hval = hash_index(newhash, slab->us_data);
			SLIST_INSERT_HEAD(&newhash->uh_slab_hash[hval], slab, us_hlink);
		}
	}
	return 1;
}

// Frees only the table, not slabs linked in it. A null table is accepted, which covers a keg whose
// table was never set up.
void hash_free(struct uma_hash *hash)
{
	if (hash->uh_slab_hash == nullptr)
		return;
	if (hash->uh_hashsize == UMA_HASH_SIZE_INIT)
		uma_zfree_internal(hashzone, hash->uh_slab_hash, nullptr, SKIP_NONE,
				   ZFREE_STATFREE);
	else
		free(hash->uh_slab_hash, M_UMAHASH);
}

// Finds a slab by the exact start address of its memory, so the caller must round an item's
// address down first. Returns null when no slab starts there.
uma_slab_t hash_sfind(struct uma_hash *hash, uint8_t *data)
{
	uma_slab_t slab;
	SLIST_FOREACH(slab, &hash->uh_slab_hash[hash_index(hash, data)], us_hlink) {
		if (slab->us_data == data)
			return slab;
	}
	return nullptr;
}

// --- Page suppliers ---------------------------------------------------

void *startup_alloc(uma_zone_t zone, int bytes, uint8_t *pflag, int wait);

// Default supplier once boot is over. The UMA_SLAB_KMEM flag it reports ends up in us_flags, and
// page_free insists on seeing it there.
void *page_alloc(uma_zone_t, int bytes, uint8_t *pflag, int wait)
{
	*pflag = UMA_SLAB_KMEM;
	void *p = (void *)kmem_malloc(kmem_map, bytes, wait);
	if (p != nullptr)
		vm_kmem_map_free -= bytes;
	return p;
}

void page_free(void *mem, int size, uint8_t flags)
{
	// Memory from another supplier must not reach kmem_free, so anything without the kmem flag
	// stops the system.
	if ((flags & UMA_SLAB_KMEM) == 0)
		panic("UMA: page_free used with invalid flags %d\n", flags);
	kmem_free(kmem_map, (vm_offset_t)mem, size);
	vm_kmem_map_free += size;
}

// Supplier for single-page kegs created before uma_startup2. It ignores the byte count because a
// boot page is exactly one slab, and keg_ctor installs it only when uk_ppera is 1.
void *startup_alloc(uma_zone_t zone, int bytes, uint8_t *pflag, int wait)
{
	mtx_lock(&uma_boot_pages_mtx);
	uma_slab_t tmps = LIST_FIRST(&uma_boot_pages);
	if (tmps != nullptr) {
		LIST_REMOVE(tmps, us_link);
		mtx_unlock(&uma_boot_pages_mtx);
		*pflag = tmps->us_flags;
		// The list header lies inside the page being handed out, so the flags are read before the
		// caller overwrites it.
		return tmps->us_data;
	}
	mtx_unlock(&uma_boot_pages_mtx);
	if (booted == 0)
		panic("UMA: Increase vm.boot_pages");
	// The boot pages are used up, so later requests of this keg go straight to page_alloc without
	// taking the boot lock.
	zone->uz_keg->uk_allocf = page_alloc;
	return page_alloc(zone, bytes, pflag, wait);
}

// Pages from a keg's private object, entered at its reserved addresses.
void *obj_alloc(uma_zone_t zone, int bytes, uint8_t *flags, int)
{
	uma_keg_t keg = zone->uz_keg;
	vm_object_t object = keg->uk_obj;
	*flags = UMA_SLAB_PRIV;
	VM_OBJECT_LOCK(object);
	// The count of resident pages doubles as the index of the next page and its address: with 3
	// pages present, the next one is index 3 at uk_kva + 3 * PAGE_SIZE. This relies on pages being
	// added in order and not given back, which the UMA_ZONE_NOFREE flag set by uma_zone_set_obj
	// provides.
	int pages = object->resident_page_count;
	vm_offset_t retkva = 0, zkva = keg->uk_kva + (vm_offset_t)pages * PAGE_SIZE;
	int got = 0;
	while (got < howmany(bytes, PAGE_SIZE)) {
		vm_page_t p = vm_page_alloc(object, (vm_pindex_t)pages,
		    VM_ALLOC_INTERRUPT | VM_ALLOC_WIRED);
		if (p == nullptr) {
			// Undo the pages taken so far.
			mtx_lock(&vm_page_queue_mtx);
			// Walks backwards from the last page entered, removing each mapping before its page is
			// freed, so that a failed request leaves the object with the page count it started
			// with.
			while (got-- > 0) {
				zkva -= PAGE_SIZE;
				pmap_kremove(zkva);
				vm_page_t m = vm_page_lookup(object, (vm_pindex_t)--pages);
				if (m != nullptr) {
					vm_page_unwire(m, 0);
					vm_page_free(m);
				}
			}
			mtx_unlock(&vm_page_queue_mtx);
			retkva = 0;
			break;
		}
		// The first page's address is the result; zkva moves on with each page.
		if (retkva == 0)
			retkva = zkva;
		pmap_kenter(zkva, VM_PAGE_TO_PHYS(p));
		zkva += PAGE_SIZE;
		pages++;
		got++;
	}
	VM_OBJECT_UNLOCK(object);
	return (void *)retkva;
}

// --- Slabs ------------------------------------------------------------

// Called and returns with the zone lock held.
uma_slab_t slab_zalloc(uma_zone_t zone, int wait)
{
	uma_keg_t keg = zone->uz_keg;
	uma_slab_t slab = nullptr;
	uint8_t flags = 0;

	// Dropped because the page supplier, the slab header zone and the keg's init may sleep or take
	// other locks. Other threads can change the keg meanwhile, so callers must look at its state
	// afresh afterwards.
	ZONE_UNLOCK(zone);
	if (keg->uk_flags & UMA_ZONE_OFFPAGE) {
		slab = (uma_slab_t)uma_zalloc_internal(keg->uk_slabzone, nullptr, wait);
		if (slab == nullptr) {
			ZONE_LOCK(zone);
			return nullptr;
		}
	}
	// Malloc kegs leave zeroing to the allocation path, which clears an item when M_ZERO is asked
	// for; other kegs request zeroed pages here.
	if (keg->uk_flags & UMA_ZONE_MALLOC)
		wait &= ~M_ZERO;
	else
		wait |= M_ZERO;

	uint8_t *mem = (uint8_t *)keg->uk_allocf(zone, keg->uk_ppera * UMA_SLAB_SIZE,
						 &flags, wait);
	if (mem == nullptr) {
		if (keg->uk_flags & UMA_ZONE_OFFPAGE)
			uma_zfree_internal(keg->uk_slabzone, slab, nullptr, SKIP_NONE, 0);
		ZONE_LOCK(zone);
		return nullptr;
	}
	// An in-page header sits at uk_pgoff, at the end of the page, after the items.
	if (!(keg->uk_flags & UMA_ZONE_OFFPAGE))
		slab = (uma_slab_t)(mem + keg->uk_pgoff);

	// These kegs must get from an item to its slab through the page alone, so each page of the
	// slab is tagged with it. The failure path below has to remove the tags again.
	bool marked = keg->uk_flags & (UMA_ZONE_MALLOC | UMA_ZONE_REFCNT);
	if (marked)
		for (int i = 0; i < keg->uk_ppera; i++)
			vsetslab((vm_offset_t)mem + (i * PAGE_SIZE), slab);

	slab->us_keg = keg;
	slab->us_data = mem;
	slab->us_freecount = (uint8_t)keg->uk_ipers;
	slab->us_firstfree = 0;
	slab->us_flags = flags;
	for (int i = 0; i < keg->uk_ipers; i++) {
		// Chains the items in order: with 4 items the links are 0 to 1, 1 to 2, 2 to 3, and 3 to
		// 4. The final index is never followed, since us_freecount reaches zero first.
		slab_setnext(keg, slab, i, (uint8_t)(i + 1));
		if (keg->uk_flags & UMA_ZONE_REFCNT)
			slab_refs(slab)[i].us_refcnt = 0;
	}

	// The keg's init runs once per item when a slab is made, not on each allocation, so items keep
	// their initialised state while they stay in the slab.
	if (keg->uk_init != nullptr) {
		int i;
		for (i = 0; i < keg->uk_ipers; i++)
			if (keg->uk_init(slab->us_data + (keg->uk_rsize * i),
					 keg->uk_size, wait) != 0)
				break;
		// Item i failed its init, so fini runs only on items i-1 down to 0. Then the steps above
		// are undone: page tags, off-page header, pages.
		if (i != keg->uk_ipers) {
			if (keg->uk_fini != nullptr)
				for (i--; i > -1; i--)
					keg->uk_fini(slab->us_data + (keg->uk_rsize * i),
						     keg->uk_size);
			if (marked)
				for (int j = 0; j < keg->uk_ppera; j++)
					vclrslab((vm_offset_t)mem + (j * PAGE_SIZE),
						 flags & UMA_SLAB_KMEM);
			if (keg->uk_flags & UMA_ZONE_OFFPAGE)
				uma_zfree_internal(keg->uk_slabzone, slab, nullptr,
						   SKIP_NONE, 0);
			keg->uk_freef(mem, UMA_SLAB_SIZE * keg->uk_ppera, flags);
			ZONE_LOCK(zone);
			return nullptr;
		}
	}
	ZONE_LOCK(zone);

	// Hash table and counters change only after the lock is retaken and the slab is complete. The
	// slab is on no list yet; the caller links it.
	if (keg->uk_flags & UMA_ZONE_HASH)
		SLIST_INSERT_HEAD(&keg->uk_hash.uh_slab_hash[hash_index(&keg->uk_hash, mem)],
				  slab, us_hlink);
	keg->uk_pages += keg->uk_ppera;
	keg->uk_free += keg->uk_ipers;
	return slab;
}

// --- Keg sizing -------------------------------------------------------

void zone_small_init(uma_zone_t zone)
{
	// Settles item spacing, items per slab and header placement for items that fit in one page. It
	// first tries the header inside the page, and moves it off the page only if that wastes much
	// space and gains at least one item.
	uma_keg_t keg = zone->uz_keg;
	u_int rsize = keg->uk_size;
	if (rsize < UMA_SMALLEST_UNIT)
		rsize = UMA_SMALLEST_UNIT;
	// Rounds up to the next multiple of the alignment: size 20 with uk_align 7 becomes 16 + 8 =
	// 24, while 24 stays as it is.
	if (rsize & keg->uk_align)
		rsize = (rsize & ~keg->uk_align) + (keg->uk_align + 1);
	keg->uk_rsize = rsize;
	keg->uk_ppera = 1;

	bool ref = keg->uk_flags & UMA_ZONE_REFCNT;
	// Each item costs its own bytes plus a free-list entry in the header, so both count when
	// dividing up the page.
	u_int cost = rsize + (ref ? UMA_SLABREF_ITEM : UMA_SLAB_ITEM);
	u_int hdr = ref ? UMA_SLABREF_HDR : UMA_SLAB_HDR;
	keg->uk_ipers = (uint16_t)((UMA_SLAB_SIZE - hdr) / cost);

	// Internal and cache-only kegs keep the in-page header whatever the waste, so making one of
	// their slabs needs no second allocation from a slab header zone.
	if ((keg->uk_flags & (UMA_ZFLAG_INTERNAL | UMA_ZFLAG_CACHEONLY)) == 0) {
		u_int wastedspace = UMA_SLAB_SIZE - (hdr + keg->uk_ipers * cost);
		if (wastedspace >= UMA_MAX_WASTE &&
		    UMA_SLAB_SIZE / keg->uk_rsize > keg->uk_ipers) {
			keg->uk_ipers = (uint16_t)(UMA_SLAB_SIZE / keg->uk_rsize);
			// The off-page headers were sized for the maximum set in uma_startup; a larger count
			// would overrun them.
			KASSERT(keg->uk_ipers <= (ref ? uma_max_ipers_ref : uma_max_ipers),
				("zone_small_init: %s off-page slab too big", zone->uz_name));
			keg->uk_flags |= UMA_ZONE_OFFPAGE;
			// With the header off the page, an item's address no longer leads to it by arithmetic.
			// Malloc kegs use the page tag, others need the hash table.
			if ((keg->uk_flags & UMA_ZONE_MALLOC) == 0)
				keg->uk_flags |= UMA_ZONE_HASH;
		}
	}
}

// One item per slab, spanning as many pages as its size needs: 9000 bytes in 4096-byte slabs takes
// 3. The header always lives off the page.
void zone_large_init(uma_zone_t zone)
{
	uma_keg_t keg = zone->uz_keg;
	keg->uk_ppera = (uint16_t)howmany(keg->uk_size, UMA_SLAB_SIZE);
	keg->uk_ipers = 1;
	keg->uk_flags |= UMA_ZONE_OFFPAGE;
	if ((keg->uk_flags & UMA_ZONE_MALLOC) == 0)
		keg->uk_flags |= UMA_ZONE_HASH;
	keg->uk_rsize = keg->uk_size;
}

int keg_ctor(void *mem, int size, void *udata, int)
{
	auto arg = (struct uma_kctor_args *)udata;
	uma_keg_t keg = (uma_keg_t)mem;
	uma_zone_t zone = arg->zone;

	// Clears the whole record first, which leaves uk_hash with size zero and so makes hash_alloc
	// choose the initial table.
	bzero(keg, (size_t)size);
	keg->uk_size = (u_int32_t)arg->size;
	keg->uk_init = arg->uminit;
	keg->uk_fini = arg->fini;
	keg->uk_align = (u_int32_t)arg->align;
	keg->uk_flags = arg->flags;
	keg->uk_allocf = page_alloc;
	keg->uk_freef = page_free;
	zone->uz_keg = keg;

	if (arg->flags & UMA_ZONE_VM)
		keg->uk_flags |= UMA_ZFLAG_CACHEONLY;
	if (arg->flags & UMA_ZONE_ZINIT)
		keg->uk_init = zero_init;

	// Chooses the layout: an item that fits in one page together with the slab header and one
	// free-list entry is small, anything bigger is large.
	bool ref = keg->uk_flags & UMA_ZONE_REFCNT;
	if (ref ? keg->uk_size + UMA_SLABREF_ITEM <= UMA_SLAB_SIZE - UMA_SLABREF_HDR
		: keg->uk_size + UMA_SLAB_ITEM <= UMA_SLAB_SIZE - UMA_SLAB_HDR)
		zone_small_init(zone);
	else
		zone_large_init(zone);

	if (keg->uk_flags & UMA_ZONE_OFFPAGE)
		keg->uk_slabzone = ref ? slabrefzone : slabzone;

	// Before uma_startup2 only single boot pages can be handed out, so a multi-page keg keeps
	// page_alloc.
	if (keg->uk_ppera == 1 && booted == 0)
		keg->uk_allocf = startup_alloc;

	// MTX_DUPOK is needed because two keg locks of the same class can be held at once:
	// bucket_cache_drain returns buckets to their zone while holding the drained zone's lock.
	mtx_init(&keg->uk_lock, zone->uz_name,
		 (arg->flags & UMA_ZONE_MTXCLASS) ? zone->uz_name : "UMA zone",
		 MTX_DEF | MTX_DUPOK);
	zone->uz_lock = &keg->uk_lock;

	if (!(keg->uk_flags & UMA_ZONE_OFFPAGE)) {
		u_int totsize = ref ? UMA_SLABREF_HDR + UMA_SLABREF_ITEM * keg->uk_ipers
				    : UMA_SLAB_HDR + UMA_SLAB_ITEM * keg->uk_ipers;
		// The header is pushed to the very end of the page, and uma_zfree_internal adds the same
		// offset to a page address to find it.
		keg->uk_pgoff = (uint16_t)(UMA_SLAB_SIZE - totsize);
		if (keg->uk_pgoff + totsize > UMA_SLAB_SIZE) {
			printf("zone %s ipers %d rsize %d size %d\n", zone->uz_name,
			       keg->uk_ipers, keg->uk_rsize, keg->uk_size);
			panic("UMA slab won't fit.\n");
		}
	}

	if (keg->uk_flags & UMA_ZONE_HASH)
		hash_alloc(&keg->uk_hash);

	// Published last, so list walkers under uma_mtx meet only a keg whose lock and sizes are set.
	mtx_lock(&uma_mtx);
	LIST_INSERT_HEAD(&keg->uk_zones, zone, uz_link);
	LIST_INSERT_HEAD(&uma_kegs, keg, uk_link);
	mtx_unlock(&uma_mtx);
	return 0;
}

void keg_dtor(void *arg, int, void *)
{
	uma_keg_t keg = (uma_keg_t)arg;
	mtx_lock(&keg->uk_lock);
	// Items still out, or slabs that could not be released, leave pages behind; what can be
	// reclaimed must already have been drained by zone_dtor.
	if (keg->uk_free != 0)
		printf("Freed UMA keg was not empty (%d items).  Lost %d pages of memory.\n",
		       keg->uk_free, keg->uk_pages);
	mtx_unlock(&keg->uk_lock);
	if (keg->uk_flags & UMA_ZONE_HASH)
		hash_free(&keg->uk_hash);
	mtx_destroy(&keg->uk_lock);
}

// Allocates a keg from the kegs zone, whose constructor keg_ctor does the real work and ties the
// keg to the zone. Null means that failed.
uma_keg_t uma_kcreate(uma_zone_t zone, size_t size, uma_init uminit, uma_fini fini,
		      int align, u_int32_t flags)
{
	struct uma_kctor_args args = {zone, size, uminit, fini, align, flags};
	return (uma_keg_t)uma_zalloc_internal(kegs, &args, M_WAITOK);
}

// Builds a zone in one of three ways: attached to an existing keg, with a new keg from the kegs
// zone, or with a keg built in memory the caller supplies. An error return makes the allocator
// take the zone record back.
int zone_ctor(void *mem, int size, void *udata, int flags)
{
	auto arg = (struct uma_zctor_args *)udata;
	uma_zone_t zone = (uma_zone_t)mem;

	bzero(zone, (size_t)size);
	zone->uz_name = arg->name;
	zone->uz_ctor = arg->ctor;
	zone->uz_dtor = arg->dtor;

	if (arg->flags & UMA_ZONE_SECONDARY) {
		uma_keg_t keg = arg->keg;
		zone->uz_keg = keg;
		// A secondary zone keeps its own init and fini beside the keg's. The keg's run when slabs
		// are made and released, the zone's when items leave and re-enter slabs.
		zone->uz_init = arg->uminit;
		zone->uz_fini = arg->fini;
		zone->uz_lock = &keg->uk_lock;
		mtx_lock(&uma_mtx);
		ZONE_LOCK(zone);
		keg->uk_flags |= UMA_ZONE_SECONDARY;
		uma_zone_t z;
		// Appended at the tail so that the primary zone stays first. The statistics rely on that
		// to report the keg's free items once rather than for each zone.
		LIST_FOREACH(z, &keg->uk_zones, uz_link) {
			if (LIST_NEXT(z, uz_link) == nullptr) {
				LIST_INSERT_AFTER(z, zone, uz_link);
				break;
			}
		}
		ZONE_UNLOCK(zone);
		mtx_unlock(&uma_mtx);
	} else if (arg->keg == nullptr) {
		if (uma_kcreate(zone, arg->size, arg->uminit, arg->fini, arg->align,
				arg->flags) == nullptr)
			return ENOMEM;
	} else {
		struct uma_kctor_args karg = {zone, arg->size, arg->uminit, arg->fini,
					      arg->align, arg->flags};
		int error = keg_ctor(arg->keg, sizeof(struct uma_keg), &karg, flags);
		if (error)
			return error;
	}
	uma_keg_t keg = zone->uz_keg;
	zone->uz_lock = &keg->uk_lock;
	if (keg->uk_flags & UMA_ZFLAG_INTERNAL)
		return 0;
	// Initial target for bucket fills: one slab's worth of items, capped at BUCKET_MAX.
	// zalloc_slow raises it as the zone proves busy.
	if (keg->uk_flags & UMA_ZONE_MAXBUCKET)
		zone->uz_count = BUCKET_MAX;
	else
		zone->uz_count = keg->uk_ipers < BUCKET_MAX ? keg->uk_ipers : BUCKET_MAX;
	return 0;
}

// --- Buckets ----------------------------------------------------------

void bucket_init()
{
	int i = 0;
	for (struct uma_bucket_zone *ubz = &bucket_zones[0]; ubz->ubz_entries != 0; ubz++) {
		for (; i <= ubz->ubz_entries; i += (1 << BUCKET_SHIFT))
			bucket_size[i >> BUCKET_SHIFT] = (uint8_t)(ubz - bucket_zones);
		ubz->ubz_zone = uma_zcreate(ubz->ubz_name,
		    sizeof(struct uma_bucket) + ubz->ubz_entries * sizeof(void *),
		    nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, UMA_ZFLAG_INTERNAL);
	}
}

// Finds the smallest class that holds the request: 20 entries round up to 2 units, and slot 2 is
// the 32-entry class. Requests beyond the table use its last slot.
struct uma_bucket_zone *bucket_zone_lookup(int entries)
{
	int idx = howmany(entries, 1 << BUCKET_SHIFT);
	if (idx >= BUCKET_ZONES)
		idx = BUCKET_ZONES - 1;
	return &bucket_zones[bucket_size[idx]];
}

uma_bucket_t bucket_alloc(int entries, int bflags)
{
	if (bucketdisable)
		return nullptr;
	struct uma_bucket_zone *ubz = bucket_zone_lookup(entries);
	auto bucket = (uma_bucket_t)uma_zalloc_internal(ubz->ubz_zone, nullptr, bflags);
	if (bucket != nullptr) {
		bucket->ub_cnt = 0;
		// Records the class's full capacity rather than the size asked for, so that bucket_free
		// finds the same zone again: 32 entries lead back to the 32-entry class.
		bucket->ub_entries = (int16_t)ubz->ubz_entries;
	}
	return bucket;
}

// Returns only the bucket itself. Items left in it would be lost, so bucket_drain must come first
// unless it is empty.
void bucket_free(uma_bucket_t bucket)
{
	struct uma_bucket_zone *ubz = bucket_zone_lookup(bucket->ub_entries);
	uma_zfree_internal(ubz->ubz_zone, bucket, nullptr, SKIP_NONE, ZFREE_STATFREE);
}

void bucket_zone_drain()
{
	for (struct uma_bucket_zone *ubz = &bucket_zones[0]; ubz->ubz_entries != 0; ubz++)
		zone_drain(ubz->ubz_zone);
}

// Buckets are given up while free pages are short, so that no more memory is tied up in caches;
// allocations then go to slabs directly.
void bucket_enable()
{
	bucketdisable = cnt.v_free_count < cnt.v_free_min;
}

// Items of a malloc keg find their slab through their page.
inline uma_slab_t item_slab(uma_zone_t zone, void *item)
{
	if (zone->uz_keg->uk_flags & UMA_ZONE_MALLOC)
		return vtoslab((vm_offset_t)item & ~(vm_offset_t)UMA_SLAB_MASK);
	return nullptr;
}

// Returns each cached item to its slab. The destructor is skipped because it ran when the item was
// freed into the bucket, but the zone's fini still runs.
void bucket_drain(uma_zone_t zone, uma_bucket_t bucket)
{
	if (bucket == nullptr)
		return;
	while (bucket->ub_cnt > 0) {
		bucket->ub_cnt--;
		void *item = bucket->ub_bucket[bucket->ub_cnt];
		bucket->ub_bucket[bucket->ub_cnt] = nullptr;
		uma_zfree_internal(zone, item, item_slab(zone, item), SKIP_DTOR, 0);
	}
}

// Zone lock held.
void bucket_cache_drain(uma_zone_t zone)
{
	uma_bucket_t bucket;
	while ((bucket = LIST_FIRST(&zone->uz_full_bucket)) != nullptr) {
		LIST_REMOVE(bucket, ub_link);
		// Draining takes the zone lock for each item, so it is released here. The loop starts
		// again from the list head, since the list may have changed meanwhile.
		ZONE_UNLOCK(zone);
		bucket_drain(zone, bucket);
		bucket_free(bucket);
		ZONE_LOCK(zone);
	}
	while ((bucket = LIST_FIRST(&zone->uz_free_bucket)) != nullptr) {
		LIST_REMOVE(bucket, ub_link);
		bucket_free(bucket);
	}
}

// Only the zone destructor: the caches are touched without the section.
void cache_drain(uma_zone_t zone)
{
	for (int cpu = 0; cpu <= mp_maxid; cpu++) {
		if (!cpu_present(cpu))
			continue;
		uma_cache_t cache = &zone->uz_cpu[cpu];
		// Both buckets are emptied before either is freed, and the pointers are cleared so that
		// nothing refers to freed buckets.
		bucket_drain(zone, cache->uc_allocbucket);
		bucket_drain(zone, cache->uc_freebucket);
		if (cache->uc_allocbucket != nullptr)
			bucket_free(cache->uc_allocbucket);
		if (cache->uc_freebucket != nullptr)
			bucket_free(cache->uc_freebucket);
		cache->uc_allocbucket = cache->uc_freebucket = nullptr;
	}
	ZONE_LOCK(zone);
	bucket_cache_drain(zone);
	ZONE_UNLOCK(zone);
}

void zone_dtor(void *arg, int, void *)
{
	uma_zone_t zone = (uma_zone_t)arg;
	uma_keg_t keg = zone->uz_keg;

	// Internal zones are allocated from and freed to without the per-CPU caches, so they have none
	// to drain.
	if (!(keg->uk_flags & UMA_ZFLAG_INTERNAL))
		cache_drain(zone);
	mtx_lock(&uma_mtx);
	// Gives the empty slabs back before the keg is freed, as keg_dtor would report items still
	// counted in them.
	zone_drain(zone);
	// A keg marked secondary may still serve other zones, so only this zone is unlinked and the
	// keg is not freed here.
	if (keg->uk_flags & UMA_ZONE_SECONDARY) {
		LIST_REMOVE(zone, uz_link);
		if (LIST_EMPTY(&keg->uk_zones)) {
			ZONE_LOCK(zone);
			keg->uk_flags &= ~UMA_ZONE_SECONDARY;
			ZONE_UNLOCK(zone);
		}
		mtx_unlock(&uma_mtx);
	} else {
		LIST_REMOVE(keg, uk_link);
		LIST_REMOVE(zone, uz_link);
		mtx_unlock(&uma_mtx);
		uma_zfree_internal(kegs, keg, nullptr, SKIP_NONE, ZFREE_STATFREE);
	}
	zone->uz_keg = nullptr;
}

// --- Slab-level allocation ---------------------------------------------

// Zone lock held; may drop it to make a slab or to sleep at the limit.
uma_slab_t uma_zone_slab(uma_zone_t zone, int flags)
{
	uma_keg_t keg = zone->uz_keg;

	// Internal zones made while one of them is growing would recurse
	// forever; only the slab zones may feed themselves.
	if (keg->uk_flags & UMA_ZFLAG_INTERNAL && keg->uk_recurse != 0 &&
	    zone != slabzone && zone != slabrefzone)
		return nullptr;

	for (;;) {
		// uk_free counts items in partial and empty slabs alike, so when it is nonzero and the
		// partial list is empty, the empty list must hold a slab.
		if (keg->uk_free != 0) {
			uma_slab_t slab = LIST_FIRST(&keg->uk_part_slab);
			if (slab == nullptr) {
				slab = LIST_FIRST(&keg->uk_free_slab);
				LIST_REMOVE(slab, us_link);
				LIST_INSERT_HEAD(&keg->uk_part_slab, slab, us_link);
			}
			return slab;
		}
		if (flags & M_NOVM)
			break;
		// At the page limit. The FULL flag sends frees past the buckets to the slabs, where
		// uma_zfree_internal wakes a sleeper; without it, freed items could stay in a CPU's cache
		// while this thread waits.
		if (keg->uk_maxpages && keg->uk_pages >= keg->uk_maxpages) {
			keg->uk_flags |= UMA_ZFLAG_FULL;
			if (flags & M_NOWAIT)
				break;
			msleep(keg, &keg->uk_lock, PVM, "zonelimit", 0);
			continue;
		}
		// Marks the keg as growing while slab_zalloc runs unlocked, which is what the recursion
		// test at the top looks for.
		keg->uk_recurse++;
		uma_slab_t slab = slab_zalloc(zone, flags);
		keg->uk_recurse--;
		if (slab != nullptr) {
			LIST_INSERT_HEAD(&keg->uk_part_slab, slab, us_link);
			return slab;
		}
		// The lock was dropped, so another thread may have freed an item. A caller that cannot
		// sleep gets one more look at the slabs without growing; a sleeping caller keeps trying.
		if (flags & M_NOWAIT)
			flags |= M_NOVM;
	}
	return nullptr;
}

// Takes the first item on the slab's free list. With uk_rsize 64 and us_firstfree 3 the item is at
// us_data + 192. The zone lock is held and the slab must have a free item.
void *uma_slab_alloc(uma_zone_t zone, uma_slab_t slab)
{
	uma_keg_t keg = zone->uz_keg;
	void *item = slab->us_data + (keg->uk_rsize * slab->us_firstfree);
	slab->us_firstfree = slab_next(keg, slab, slab->us_firstfree);
	slab->us_freecount--;
	keg->uk_free--;
	// A slab with nothing left goes to the full list, so the partial list holds only slabs that
	// can serve.
	if (slab->us_freecount == 0) {
		LIST_REMOVE(slab, us_link);
		LIST_INSERT_HEAD(&keg->uk_full_slab, slab, us_link);
	}
	return item;
}

// Zone lock held; returns with it held.
int uma_zalloc_bucket(uma_zone_t zone, int flags)
{
	uma_keg_t keg = zone->uz_keg;
	uma_bucket_t bucket = LIST_FIRST(&zone->uz_free_bucket);
	if (bucket != nullptr) {
		LIST_REMOVE(bucket, ub_link);
	} else {
		// M_ZERO concerns the caller's item, not the bucket. The lock is released because the
		// bucket comes from another zone and may need new pages.
		int bflags = flags & ~M_ZERO;
		if (keg->uk_flags & UMA_ZFLAG_CACHEONLY)
			bflags |= M_NOVM;
		ZONE_UNLOCK(zone);
		bucket = bucket_alloc(zone->uz_count, bflags);
		ZONE_LOCK(zone);
	}
	if (bucket == nullptr)
		return 0;

	zone->uz_fills++;
	// Bounded by both the bucket's capacity and the zone's current target: a 32-entry bucket with
	// a target of 20 gets 20 items.
	int max = bucket->ub_entries < zone->uz_count ? bucket->ub_entries : zone->uz_count;
	int saved = bucket->ub_cnt;
	int origflags = flags;
	uma_slab_t slab;
	while (bucket->ub_cnt < max && (slab = uma_zone_slab(zone, flags)) != nullptr) {
		while (slab->us_freecount && bucket->ub_cnt < max)
			bucket->ub_bucket[bucket->ub_cnt++] = uma_slab_alloc(zone, slab);
		// Only the first slab is worth sleeping for. Once the bucket has items, a shortage simply
		// ends the fill.
		flags |= M_NOWAIT;
	}

	// The zone's init runs unlocked, on newly added items only; those present before the fill are
	// skipped through saved.
	if (zone->uz_init != nullptr) {
		ZONE_UNLOCK(zone);
		int i;
		for (i = saved; i < bucket->ub_cnt; i++)
			if (zone->uz_init(bucket->ub_bucket[i], keg->uk_size, origflags) != 0)
				break;
		// Items from the failed one onwards go back without fini, as their init did not complete.
		// The bucket keeps the i items that succeeded.
		if (i != bucket->ub_cnt) {
			for (int j = i; j < bucket->ub_cnt; j++) {
				void *item = bucket->ub_bucket[j];
				uma_zfree_internal(zone, item, item_slab(zone, item), SKIP_FINI, 0);
			}
			bucket->ub_cnt = (int16_t)i;
		}
		ZONE_LOCK(zone);
	}
	zone->uz_fills--;

	if (bucket->ub_cnt != 0) {
		LIST_INSERT_HEAD(&zone->uz_full_bucket, bucket, ub_link);
		return 1;
	}
	bucket_free(bucket);
	return 0;
}

// --- Timer and statistics -------------------------------------------

void uma_timeout(void *)
{
	bucket_enable();
	zone_foreach(zone_timeout);
	callout_reset(&uma_callout, UMA_TIMEOUT * hz, uma_timeout, nullptr);
}

int cache_items(uma_cache_t cache)
{
	int n = 0;
	if (cache->uc_allocbucket != nullptr)
		n += cache->uc_allocbucket->ub_cnt;
	if (cache->uc_freebucket != nullptr)
		n += cache->uc_freebucket->ub_cnt;
	return n;
}

int zone_full_bucket_items(uma_zone_t z)
{
	int n = 0;
	uma_bucket_t bucket;
	LIST_FOREACH(bucket, &z->uz_full_bucket, ub_link)
		n += bucket->ub_cnt;
	return n;
}

// The caller holds uma_mtx; the result may be out of date as soon as that is released.
int count_zones()
{
	int count = 0;
	uma_keg_t keg;
	uma_zone_t z;
	LIST_FOREACH(keg, &uma_kegs, uk_link)
		LIST_FOREACH(z, &keg->uk_zones, uz_link)
			count++;
	return count;
}

// Prints one text line per zone. The buffer is sized from a count taken earlier, because a
// sleeping malloc cannot be made under uma_mtx.
int sysctl_vm_zone(SYSCTL_HANDLER_ARGS)
{
	static const char hdr[] =
	    "\nITEM            SIZE     LIMIT     USED    FREE  REQUESTS\n\n";
	mtx_lock(&uma_mtx);
	int cnt = count_zones();
	mtx_unlock(&uma_mtx);
	int linesize = 128;
	int totalfree = cnt ? cnt * linesize : linesize;
	char *tmpbuf = (char *)malloc((unsigned long)totalfree, M_TEMP, M_WAITOK);

	int error;
	if (cnt == 0) {
		error = SYSCTL_OUT(req, hdr, sizeof(hdr) - 2);
		free(tmpbuf, M_TEMP);
		return error;
	}
	error = SYSCTL_OUT(req, hdr, sizeof(hdr) - 1);
	if (error) {
		free(tmpbuf, M_TEMP);
		return error;
	}

	int len = 0;
	char *offset = tmpbuf;
	mtx_lock(&uma_mtx);
	uma_keg_t zk;
	uma_zone_t z;
	LIST_FOREACH(zk, &uma_kegs, uk_link) {
		LIST_FOREACH(z, &zk->uk_zones, uz_link) {
			// Zones created since the count was taken are left out, which keeps the output inside
			// the buffer.
			if (cnt == 0)
				break;
			ZONE_LOCK(z);
			int cachefree = 0;
			u_int64_t allocs;
			if (!(zk->uk_flags & UMA_ZFLAG_INTERNAL)) {
				uma_zone_sumstat(z, &cachefree, &allocs, nullptr);
			} else {
				allocs = z->uz_allocs;
			}
			cachefree += zone_full_bucket_items(z);
			// Free items are those in slabs plus those cached in buckets. Used items are the total
			// slab capacity less this number.
			u_int totalfree2 = zk->uk_free + cachefree;
			int n = snprintf(offset, (size_t)linesize,
			    "%-12.12s  %6.6u, %8.8u, %6.6u, %6.6u, %8.8llu\n",
			    z->uz_name, zk->uk_size, zk->uk_maxpages * zk->uk_ipers,
			    (zk->uk_ipers * (zk->uk_pages / zk->uk_ppera)) - totalfree2,
			    totalfree2, (unsigned long long)allocs);
			ZONE_UNLOCK(z);
			// snprintf returns the length it wanted, so a cut line is counted as the characters
			// actually stored.
			if (n >= linesize)
				n = linesize - 1;
			// Close the name column with a colon.
			char *p;
			// Steps back over the padding: a 4-letter name leaves p at offset + 3, so the colon
			// goes to offset + 4. A name of 12 or more letters gets it at offset + 12.
			for (p = offset + 12; p > offset && *p == ' '; --p)
				;
			p++;
			*p = ':';
			len += n;
			offset += n;
			cnt--;
		}
	}
	mtx_unlock(&uma_mtx);
	*offset++ = '\0';
	len++;
	error = SYSCTL_OUT(req, tmpbuf, (size_t)len);
	free(tmpbuf, M_TEMP);
	return error;
}

int sysctl_vm_zone_count(SYSCTL_HANDLER_ARGS)
{
	mtx_lock(&uma_mtx);
	int count = count_zones();
	mtx_unlock(&uma_mtx);
	return sysctl_handle_int(oidp, &count, 0, req);
}

int sysctl_vm_zone_stats(SYSCTL_HANDLER_ARGS)
{
	size_t recsize = sizeof(struct uma_type_header) +
	    (size_t)(mp_maxid + 1) * sizeof(struct uma_percpu_stat);
	int count;
	size_t buflen;
	char *buffer;
retry:
	mtx_lock(&uma_mtx);
	count = count_zones();
	mtx_unlock(&uma_mtx);
	buflen = sizeof(struct uma_stream_header) + (size_t)count * recsize + 1;
	buffer = (char *)malloc((unsigned long)buflen, M_TEMP, M_WAITOK | M_ZERO);

	mtx_lock(&uma_mtx);
	int i = count_zones();
	// Zones were added while the buffer was allocated, so it is too small and the sizing starts
	// again. If there are fewer, the buffer is simply larger than needed.
	if (i > count) {
		mtx_unlock(&uma_mtx);
		free(buffer, M_TEMP);
		goto retry;
	}
	count = i;

	size_t off = 0;
	// Appends a record, or refuses and returns false rather than write past the buffer; the loops
	// then stop adding and the request ends with ENOMEM.
	auto put = [&](const void *p, size_t n) {
		if (off + n > buflen)
			return false;
		bcopy(p, buffer + off, n);
		off += n;
		return true;
	};
	struct uma_stream_header ush = {};
	ush.ush_version = UMA_STREAM_VERSION;
	ush.ush_maxcpus = (uint32_t)(mp_maxid + 1);
	ush.ush_count = (uint32_t)count;
	bool ok = put(&ush, sizeof(ush));

	uma_keg_t kz;
	uma_zone_t z;
	LIST_FOREACH(kz, &uma_kegs, uk_link) {
		LIST_FOREACH(z, &kz->uk_zones, uz_link) {
			if (!ok)
				break;
			struct uma_type_header uth = {};
			ZONE_LOCK(z);
			strlcpy(uth.uth_name, z->uz_name, UTH_MAX_NAME);
			uth.uth_align = kz->uk_align;
			uth.uth_size = kz->uk_size;
			uth.uth_rsize = kz->uk_rsize;
			uth.uth_maxpages = kz->uk_maxpages;
			if (kz->uk_ppera > 1)
				uth.uth_limit = kz->uk_maxpages / kz->uk_ppera;
			else
				uth.uth_limit = kz->uk_maxpages * kz->uk_ipers;
			uth.uth_pages = kz->uk_pages;
			uth.uth_keg_free = kz->uk_free;
			uth.uth_zone_free = (uint32_t)zone_full_bucket_items(z);
			// Only zones after the first on a shared keg are marked, so that readers can avoid
			// counting the keg's free items twice.
			if ((kz->uk_flags & UMA_ZONE_SECONDARY) &&
			    LIST_FIRST(&kz->uk_zones) != z)
				uth.uth_zone_flags = UTH_ZONE_SECONDARY;
			uth.uth_allocs = z->uz_allocs;
			uth.uth_frees = z->uz_frees;
			uth.uth_fails = z->uz_fails;
			ok = put(&uth, sizeof(uth));
			for (int cpu = 0; ok && cpu <= mp_maxid; cpu++) {
				struct uma_percpu_stat ups = {};
				// Absent CPUs and internal zones still produce a record of zeros, which keeps the
				// records per zone constant at mp_maxid + 1.
				if (!(kz->uk_flags & UMA_ZFLAG_INTERNAL) && cpu_present(cpu)) {
					uma_cache_t cache = &z->uz_cpu[cpu];
					ups.ups_cache_free = (uint64_t)cache_items(cache);
					ups.ups_allocs = cache->uc_allocs;
					ups.ups_frees = cache->uc_frees;
				}
				ok = put(&ups, sizeof(ups));
			}
			ZONE_UNLOCK(z);
		}
	}
	mtx_unlock(&uma_mtx);
	int error = ok ? SYSCTL_OUT(req, buffer, off) : ENOMEM;
	free(buffer, M_TEMP);
	return error;
}

void slab_print(uma_slab_t slab)
{
	printf("slab: keg %p, data %p, freecount %d, firstfree %d\n", slab->us_keg,
	       slab->us_data, slab->us_freecount, slab->us_firstfree);
}

void uma_print_zone(uma_zone_t zone)
{
	uma_keg_t keg = zone->uz_keg;
	// The out figure counts items that have left their slabs, and therefore includes those waiting
	// in buckets.
	printf("%s(%p) size %d(%d) flags %d ipers %d ppera %d out %d free %d\n",
	       zone->uz_name, zone, keg->uk_size, keg->uk_rsize, keg->uk_flags,
	       keg->uk_ipers, keg->uk_ppera,
	       (keg->uk_ipers * (keg->uk_pages / keg->uk_ppera)) - keg->uk_free,
	       keg->uk_free);
	struct slabhead *lists[] = {&keg->uk_part_slab, &keg->uk_free_slab,
				    &keg->uk_full_slab};
	const char *titles[] = {"Part slabs:\n", "Free slabs:\n", "Full slabs:\n"};
	for (int l = 0; l < 3; l++) {
		printf("%s", titles[l]);
		uma_slab_t slab;
		LIST_FOREACH(slab, lists[l], us_link)
			slab_print(slab);
	}
	for (int i = 0; i <= mp_maxid; i++) {
		if (!cpu_present(i))
			continue;
		uma_cache_t cache = &zone->uz_cpu[i];
		printf("CPU %d Cache:\n", i);
		printf("alloc: %p(%d), free: %p(%d)\n", cache->uc_allocbucket,
		       cache->uc_allocbucket ? cache->uc_allocbucket->ub_cnt : 0,
		       cache->uc_freebucket,
		       cache->uc_freebucket ? cache->uc_freebucket->ub_cnt : 0);
	}
}

} // namespace

extern "C" void zone_timeout(uma_zone_t zone)
{
	uma_keg_t keg = zone->uz_keg;
	ZONE_LOCK(zone);
	// The table grows when there are as many slabs as slots: a 32-slot table doubles to 64 at 32
	// slabs, which keeps the chains short.
	if ((keg->uk_flags & UMA_ZONE_HASH) &&
	    keg->uk_pages / keg->uk_ppera >= (u_int)keg->uk_hash.uh_hashsize) {
		struct uma_hash oldhash, newhash;
		newhash = keg->uk_hash;
		// The new table is allocated unlocked from a copy of the record, so the live table stays
		// usable meanwhile. hash_expand compares sizes again under the lock.
		ZONE_UNLOCK(zone);
		newhash.uh_hashsize *= 2;
		int ret = hash_alloc(&newhash);
		ZONE_LOCK(zone);
		if (ret) {
			if (hash_expand(&keg->uk_hash, &newhash)) {
				// After the swap oldhash is the emptied old table; otherwise it is the unwanted
				// new one. Either way exactly one table is freed, with the lock released.
				oldhash = keg->uk_hash;
				keg->uk_hash = newhash;
			} else {
				oldhash = newhash;
			}
			ZONE_UNLOCK(zone);
			hash_free(&oldhash);
			ZONE_LOCK(zone);
		}
	}
	ZONE_UNLOCK(zone);
}

SYSCTL_PROC(_vm, OID_AUTO, zone, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
	    sysctl_vm_zone, "A", "Zone Info");
SYSCTL_PROC(_vm, OID_AUTO, zone_count, CTLFLAG_RD | CTLTYPE_INT, nullptr, 0,
	    sysctl_vm_zone_count, "I", "Number of UMA zones");
SYSCTL_PROC(_vm, OID_AUTO, zone_stats, CTLFLAG_RD | CTLTYPE_STRUCT, nullptr, 0,
	    sysctl_vm_zone_stats, "s,struct uma_type_header", "Zone Stats");

// --- Start-up -----------------------------------------------------------

extern "C" void uma_startup(void *bootmem, int boot_pages)
{
	mtx_init(&uma_mtx, "UMA lock", nullptr, MTX_DEF);

	// The most items an off-page slab can hold: the smallest item size
	// at which an on-page slab would waste too much.
	int objects, i;
	// Raises the item size until the space left over in an on-page slab exceeds UMA_MAX_WASTE.
	// Smaller sizes pack well enough to keep their header in the page, so they do not set the
	// off-page maximum.
	for (i = UMA_SMALLEST_UNIT;; i++) {
		objects = (UMA_SLAB_SIZE - UMA_SLAB_HDR) / (i + UMA_SLAB_ITEM);
		if (objects * (i + UMA_SLAB_ITEM) <=
		    UMA_SLAB_SIZE - UMA_SLAB_HDR - (UMA_MAX_WASTE + 1))
			break;
	}
	uma_max_ipers = UMA_SLAB_SIZE / i;
	for (i = UMA_SMALLEST_UNIT;; i++) {
		objects = (UMA_SLAB_SIZE - UMA_SLABREF_HDR) / (i + UMA_SLABREF_ITEM);
		if (objects * (i + UMA_SLABREF_ITEM) <=
		    UMA_SLAB_SIZE - UMA_SLABREF_HDR - (UMA_MAX_WASTE + 1))
			break;
	}
	uma_max_ipers_ref = UMA_SLAB_SIZE / i;

	struct uma_zctor_args args = {"UMA Kegs", sizeof(struct uma_keg), keg_ctor,
				      keg_dtor, zero_init, nullptr, &masterkeg,
				      UMA_ALIGN_CACHE, UMA_ZFLAG_INTERNAL};
	// Built in place in masterkeg, because the zone that supplies kegs is the one being created.
	zone_ctor(kegs, sizeof(struct uma_zone), &args, M_WAITOK);

	// The pages must be listed before the next zone_ctor call, whose keg is the first allocation
	// to need a slab.
	for (i = 0; i < boot_pages; i++) {
		uint8_t *page = (uint8_t *)bootmem + i * UMA_SLAB_SIZE;
		uma_slab_t slab = (uma_slab_t)page;
		slab->us_data = page;
		slab->us_flags = UMA_SLAB_BOOT;
		LIST_INSERT_HEAD(&uma_boot_pages, slab, us_link);
	}
	mtx_init(&uma_boot_pages_mtx, "UMA boot pages", nullptr, MTX_DEF);

	// Zone records end in a per-CPU array indexed up to mp_maxid, so room for mp_maxid further
	// caches is added to the structure.
	args = {"UMA Zones",
		sizeof(struct uma_zone) + sizeof(struct uma_cache) * (size_t)mp_maxid,
		zone_ctor, zone_dtor, zero_init, nullptr, nullptr, UMA_ALIGN_CACHE,
		UMA_ZFLAG_INTERNAL};
	zone_ctor(zones, sizeof(struct uma_zone), &args, M_WAITOK);

	// Must follow the loops above, which supply the item size, and precede any keg with an
	// off-page header, since keg_ctor copies this pointer into uk_slabzone.
	slabzone = uma_zcreate("UMA Slabs",
	    UMA_SLAB_HDR + UMA_SLAB_ITEM * uma_max_ipers, nullptr, nullptr,
	    nullptr, nullptr, UMA_ALIGN_PTR, UMA_ZFLAG_INTERNAL);
	slabrefzone = uma_zcreate("UMA RCntSlabs",
	    UMA_SLABREF_HDR + UMA_SLABREF_ITEM * uma_max_ipers_ref, nullptr, nullptr,
	    nullptr, nullptr, UMA_ALIGN_PTR, UMA_ZFLAG_INTERNAL);
	hashzone = uma_zcreate("UMA Hash",
	    sizeof(struct slabhead *) * UMA_HASH_SIZE_INIT, nullptr, nullptr,
	    nullptr, nullptr, UMA_ALIGN_PTR, UMA_ZFLAG_INTERNAL);
	bucket_init();
}

extern "C" void uma_startup2(void)
{
	// From here on kegs may use page_alloc, so the kernel memory map must be ready before this
	// call.
	booted = 1;
	bucket_enable();
}

extern "C" void uma_startup3(void *)
{
	callout_init(&uma_callout, CALLOUT_MPSAFE);
	callout_reset(&uma_callout, UMA_TIMEOUT * hz, uma_timeout, nullptr);
}
SYSINIT(uma_startup3, SI_SUB_VM_CONF, SI_ORDER_SECOND, uma_startup3, nullptr);

// --- Zones ---------------------------------------------------------------

extern "C" uma_zone_t uma_zcreate(const char *name, size_t size, uma_ctor ctor,
    uma_dtor dtor, uma_init uminit, uma_fini fini, int align, u_int32_t flags)
{
	// Passes the parameters to zone_ctor through the zones zone. The null keg asks for a new one.
	struct uma_zctor_args args = {name, size, ctor, dtor, uminit, fini, nullptr,
				      align, flags};
	return (uma_zone_t)uma_zalloc_internal(zones, &args, M_WAITOK);
}

// Creates a zone that shares the master's keg, and so its slabs, lock and limit, but has its own
// buckets, constructor and init functions. Size, alignment and flags are taken from the keg.
extern "C" uma_zone_t uma_zsecond_create(const char *name, uma_ctor ctor,
    uma_dtor dtor, uma_init zinit, uma_fini zfini, uma_zone_t master)
{
	uma_keg_t keg = master->uz_keg;
	struct uma_zctor_args args = {name, keg->uk_size, ctor, dtor, zinit, zfini,
				      keg, (int)keg->uk_align,
				      keg->uk_flags | UMA_ZONE_SECONDARY};
	return (uma_zone_t)uma_zalloc_internal(zones, &args, M_WAITOK);
}

// Freeing the record runs zone_dtor, which drains the caches and removes the zone from its keg. No
// thread may still be using the zone, as the per-CPU caches are emptied without a critical
// section.
extern "C" void uma_zdestroy(uma_zone_t zone)
{
	uma_zfree_internal(zones, zone, nullptr, SKIP_NONE, ZFREE_STATFREE);
}

extern "C" int zero_init(void *mem, int size, int)
{
	bzero(mem, (size_t)size);
	return 0;
}

// Moves this CPU's counts into the zone's, under the zone lock.
static inline void cache_fold_stats(uma_zone_t zone, uma_cache_t cache)
{
	// The cache's counts are cleared once added, so that zone total plus cache counts stays the
	// true sum used by uma_zone_sumstat.
	zone->uz_allocs += cache->uc_allocs;
	cache->uc_allocs = 0;
	zone->uz_frees += cache->uc_frees;
	cache->uc_frees = 0;
}

// --- Allocation ------------------------------------------------------------

// The full allocation path, taken when this CPU's buckets are empty.
static __attribute__((noinline)) void *zalloc_slow(uma_zone_t zone, void *udata, int flags)
{
	if (!(flags & M_NOWAIT) && nosleepwithlocks) {
		flags &= ~M_WAITOK;
		flags |= M_NOWAIT;
	}

	struct thread *td;
	uma_cache_t cache;
	uma_bucket_t bucket;
	void *item;

zalloc_restart:
	// The critical section keeps the thread on this CPU, and keeps other threads off its cache,
	// while the buckets are used.
	td = uma_critical_enter();
	cache = uma_cpu_cache(zone);
zalloc_start:
	item = uma_cache_alloc(cache);
	if (item != nullptr) {
		uma_critical_exit(td);
		int size = (int)zone->uz_keg->uk_size;
		// The constructor runs outside the critical section, where it may sleep. If it fails the
		// destructor is skipped, and the item goes back to its slab rather than to a bucket.
		if (zone->uz_ctor != nullptr &&
		    zone->uz_ctor(item, size, udata, flags) != 0) {
			uma_zfree_internal(zone, item, item_slab(zone, item), SKIP_DTOR,
					   ZFREE_STATFAIL | ZFREE_STATFREE);
			return nullptr;
		}
		if (flags & M_ZERO)
			bzero(item, (size_t)size);
		return item;
	}

	// Both buckets are empty: go to the zone.
	uma_critical_exit(td);
	ZONE_LOCK(zone);
	td = uma_critical_enter();
	cache = uma_cpu_cache(zone);
	bucket = cache->uc_allocbucket;
	// The thread may have moved to another CPU, or this cache may have been refilled, while the
	// lock was awaited. The buckets are therefore checked again before the zone's lists are
	// touched.
	if ((bucket != nullptr && bucket->ub_cnt > 0) ||
	    (cache->uc_freebucket != nullptr && cache->uc_freebucket->ub_cnt > 0)) {
		ZONE_UNLOCK(zone);
		goto zalloc_start;
	}

	cache_fold_stats(zone, cache);
	if (bucket != nullptr) {
		cache->uc_allocbucket = nullptr;
		// The empty bucket is kept on the zone's list, where the next fill or free can reuse it
		// without another allocation.
		LIST_INSERT_HEAD(&zone->uz_free_bucket, bucket, ub_link);
	}

	if ((bucket = LIST_FIRST(&zone->uz_full_bucket)) != nullptr) {
		LIST_REMOVE(bucket, ub_link);
		cache->uc_allocbucket = bucket;
		ZONE_UNLOCK(zone);
		goto zalloc_start;
	}
	uma_critical_exit(td);

	// Reaching this point means the caches ran dry, so the target grows by one and later fills
	// bring more items per trip to the slabs.
	if (zone->uz_count < BUCKET_MAX)
		zone->uz_count++;

	// The fill can drop the lock and sleep, so success starts over with a fresh look at the
	// current CPU's cache instead of assuming the new bucket is still there.
	if (uma_zalloc_bucket(zone, flags)) {
		ZONE_UNLOCK(zone);
		goto zalloc_restart;
	}
	ZONE_UNLOCK(zone);
	// No bucket could be had or filled, so a single item is taken straight from a slab.
	return uma_zalloc_internal(zone, udata, flags);
}

// Leaves the critical section through critical_exit, where a switch is
// owed, and hands back the item: reached by a tail call, so that the fast
// paths keep nothing across a call and save no registers.
static __attribute__((noinline)) void *critical_exit_owed(void *item)
{
	critical_exit();
	return item;
}

// The fast paths' way out when their bucket cannot serve: the critical
// section is left here, so that they reach this by a tail call too.
static __attribute__((noinline)) void *zalloc_slow_critical(uma_zone_t zone, void *udata,
							    int flags)
{
	uma_critical_exit(curthread);
	return zalloc_slow(zone, udata, flags);
}

static void zfree_slow(uma_zone_t zone, void *item, void *udata, bool destructed = false);

static __attribute__((noinline)) void zfree_slow_critical(uma_zone_t zone, void *item,
							  void *udata, bool destructed)
{
	uma_critical_exit(curthread);
	zfree_slow(zone, item, udata, destructed);
}

// The constructor of an item the fast path took, outside the critical
// section, with the flags the slow path would give it; a failure gives
// the item back to its slab, as there.
static __attribute__((noinline)) void *zalloc_construct(uma_zone_t zone, void *item,
							void *udata, int flags)
{
	if (!(flags & M_NOWAIT) && nosleepwithlocks) {
		flags &= ~M_WAITOK;
		flags |= M_NOWAIT;
	}
	if (zone->uz_ctor(item, (int)zone->uz_keg->uk_size, udata, flags) != 0) {
		uma_zfree_internal(zone, item, item_slab(zone, item), SKIP_DTOR,
				   ZFREE_STATFAIL | ZFREE_STATFREE);
		return nullptr;
	}
	return item;
}

static __attribute__((noinline)) void *zalloc_owed(uma_zone_t zone, void *item, void *udata,
						   int flags)
{
	// critical_exit performs the switch that is owed, and the constructor runs only after it.
	critical_exit();
	return zone->uz_ctor != nullptr ? zalloc_construct(zone, item, udata, flags) : item;
}

// The common case inline: the top item of this CPU's alloc bucket, then
// the zone's constructor if it has one. Everything else (a bucket swap,
// zeroing, the zone itself) is zalloc_slow's.
extern "C" void *uma_zalloc_arg(uma_zone_t zone, void *udata, int flags)
{
	if (__builtin_expect(!(flags & M_ZERO), 1)) {
		struct thread *td = uma_critical_enter();
		uma_cache_t cache = uma_cpu_cache(zone);
		uma_bucket_t bucket = cache->uc_allocbucket;
		// Only the alloc bucket is tried here; an empty one leaves for the slow path even if the
		// free bucket has items.
		if (__builtin_expect(bucket != nullptr && bucket->ub_cnt > 0, 1)) {
			int n = bucket->ub_cnt - 1;
			// The bucket is a stack, so the item freed into it last is handed out first.
			bucket->ub_cnt = (int16_t)n;
			void *item = bucket->ub_bucket[n];
			uma_count_one(&cache->uc_allocs);
			if (__builtin_expect(td->td_owepreempt, 0))
				return zalloc_owed(zone, item, udata, flags);
			// With no switch owed, lowering the nesting count is all that leaving the critical
			// section takes.
			td->td_critnest--;
			if (zone->uz_ctor != nullptr)
				return zalloc_construct(zone, item, udata, flags);
			return item;
		}
		return zalloc_slow_critical(zone, udata, flags);
	}
	return zalloc_slow(zone, udata, flags);
}

// Takes one item directly from a slab, bypassing the per-CPU caches. The allocator's own zones use
// it, as does zalloc_slow when a bucket cannot be had. Returns null if there is no slab, or if
// init or the constructor fails.
extern "C" void *uma_zalloc_internal(uma_zone_t zone, void *udata, int flags)
{
	uma_keg_t keg = zone->uz_keg;
	ZONE_LOCK(zone);
	uma_slab_t slab = uma_zone_slab(zone, flags);
	if (slab == nullptr) {
		zone->uz_fails++;
		ZONE_UNLOCK(zone);
		return nullptr;
	}
	void *item = uma_slab_alloc(zone, slab);
	zone->uz_allocs++;
	ZONE_UNLOCK(zone);

	int size = (int)keg->uk_size;
	// For malloc kegs the free routine accepts the slab as its udata and so skips the page lookup;
	// other kegs find the slab themselves.
	uma_slab_t mslab = (keg->uk_flags & UMA_ZONE_MALLOC) ? slab : nullptr;
	// A failed init is undone without fini or destructor. A failed constructor, further down,
	// skips only the destructor, since init did succeed.
	if (zone->uz_init != nullptr && zone->uz_init(item, size, flags) != 0) {
		uma_zfree_internal(zone, item, mslab, SKIP_FINI,
				   ZFREE_STATFAIL | ZFREE_STATFREE);
		return nullptr;
	}
	if (zone->uz_ctor != nullptr && zone->uz_ctor(item, size, udata, flags) != 0) {
		uma_zfree_internal(zone, item, mslab, SKIP_DTOR,
				   ZFREE_STATFAIL | ZFREE_STATFREE);
		return nullptr;
	}
	// Cleared last, so M_ZERO also wipes whatever init and the constructor wrote.
	if (flags & M_ZERO)
		bzero(item, (size_t)size);
	return item;
}

// --- Free ------------------------------------------------------------------

// The full free path: destructor, a full keg, full buckets.
static __attribute__((noinline)) void zfree_slow(uma_zone_t zone, void *item, void *udata,
						 bool destructed)
{
	uma_keg_t keg = zone->uz_keg;
	if (zone->uz_dtor != nullptr && !destructed)
		zone->uz_dtor(item, (int)keg->uk_size, udata);

	// While the keg is at its limit, items go back to their slabs at once, so that a thread
	// waiting in uma_zone_slab can be woken.
	if (keg->uk_flags & UMA_ZFLAG_FULL)
		goto zfree_internal;

zfree_restart:
	{
		struct thread *td = uma_critical_enter();
		uma_cache_t cache = uma_cpu_cache(zone);
	zfree_start:
		if (uma_cache_free(cache, item)) {
			uma_critical_exit(td);
			return;
		}

		uma_critical_exit(td);
		ZONE_LOCK(zone);
		td = uma_critical_enter();
		cache = uma_cpu_cache(zone);
		uma_bucket_t bucket = cache->uc_freebucket;
		// Looks again after taking the lock. It retries if the free bucket now has room, or if the
		// alloc bucket holds fewer items than the free one.
		if (bucket != nullptr &&
		    (bucket->ub_cnt < bucket->ub_entries ||
		     (cache->uc_allocbucket != nullptr &&
		      cache->uc_allocbucket->ub_cnt < bucket->ub_cnt))) {
			ZONE_UNLOCK(zone);
			goto zfree_start;
		}

		cache_fold_stats(zone, cache);
		if (bucket != nullptr) {
			cache->uc_freebucket = nullptr;
			// The full bucket moves to the zone, where a CPU that has run dry can pick it up whole
			// in zalloc_slow.
			LIST_INSERT_HEAD(&zone->uz_full_bucket, bucket, ub_link);
		}
		if ((bucket = LIST_FIRST(&zone->uz_free_bucket)) != nullptr) {
			LIST_REMOVE(bucket, ub_link);
			ZONE_UNLOCK(zone);
			cache->uc_freebucket = bucket;
			goto zfree_start;
		}
		uma_critical_exit(td);
	}
	ZONE_UNLOCK(zone);
	{
		// A free must not sleep for a bucket, and cache-only zones must not cause new pages to be
		// taken for one either.
		int bflags = M_NOWAIT;
		if (keg->uk_flags & UMA_ZFLAG_CACHEONLY)
			bflags |= M_NOVM;
		uma_bucket_t bucket = bucket_alloc(zone->uz_count, bflags);
		if (bucket != nullptr) {
			ZONE_LOCK(zone);
			LIST_INSERT_HEAD(&zone->uz_free_bucket, bucket, ub_link);
			ZONE_UNLOCK(zone);
			// The new bucket was put on the zone's list, and the CPU may have changed, so the
			// whole attempt is repeated and takes it from there.
			goto zfree_restart;
		}
	}

zfree_internal:
	// No bucket was available or the keg is full. The destructor has run by now, so only the
	// zone's fini and the return to the slab remain.
	uma_zfree_internal(zone, item, udata, SKIP_DTOR, ZFREE_STATFREE);
}

// The common case: room in this CPU's free bucket of a zone whose keg is
// not full, the destructor (if any) already run; the rest is zfree_slow's.
static inline __attribute__((always_inline)) void zfree_fast(uma_zone_t zone, void *item,
							     void *udata, bool destructed)
{
	if (__builtin_expect(!(zone->uz_keg->uk_flags & UMA_ZFLAG_FULL), 1)) {
		struct thread *td = uma_critical_enter();
		uma_cache_t cache = uma_cpu_cache(zone);
		uma_bucket_t bucket = cache->uc_freebucket;
		int n;
		if (__builtin_expect(bucket != nullptr && (n = bucket->ub_cnt) < bucket->ub_entries,
				     1)) {
			// Slot first, then count: items occupy indexes 0 to ub_cnt - 1, and a bucket with
			// ub_cnt equal to ub_entries is turned away by the test above.
			bucket->ub_bucket[n] = item;
			bucket->ub_cnt = (int16_t)(n + 1);
			uma_count_one(&cache->uc_frees);
			if (__builtin_expect(td->td_owepreempt, 0)) {
				// critical_exit lowers the nesting count itself, so this branch must not reach the
				// decrement below.
				critical_exit_owed(nullptr);
				return;
			}
			td->td_critnest--;
			return;
		}
		zfree_slow_critical(zone, item, udata, destructed);
		return;
	}
	zfree_slow(zone, item, udata, destructed);
}

static __attribute__((noinline)) void zfree_destruct(uma_zone_t zone, void *item, void *udata)
{
	zone->uz_dtor(item, (int)zone->uz_keg->uk_size, udata);
	// The true flag tells the slow path that the destructor has run, so it is not called a second
	// time.
	zfree_fast(zone, item, udata, true);
}

// Zones without a destructor stay inline here and call nothing on the
// way; a destructor is run first, out of line.
extern "C" void uma_zfree_arg(uma_zone_t zone, void *item, void *udata)
{
	if (__builtin_expect(zone->uz_dtor == nullptr, 1)) {
		zfree_fast(zone, item, udata, false);
		return;
	}
	zfree_destruct(zone, item, udata);
}

// Puts an item back on its slab's free list. The skip level says how much teardown is already
// done: SKIP_NONE runs destructor and fini, SKIP_DTOR only fini, SKIP_FINI neither. When the keg
// is a malloc keg, a non-null udata is taken as the item's slab.
extern "C" void uma_zfree_internal(uma_zone_t zone, void *item, void *udata,
				   int skip, int flags)
{
	uma_keg_t keg = zone->uz_keg;
	if (skip < SKIP_DTOR && zone->uz_dtor)
		zone->uz_dtor(item, (int)keg->uk_size, udata);
	if (skip < SKIP_FINI && zone->uz_fini)
		zone->uz_fini(item, (int)keg->uk_size);

	ZONE_LOCK(zone);
	if (flags & ZFREE_STATFAIL)
		zone->uz_fails++;
	if (flags & ZFREE_STATFREE)
		zone->uz_frees++;

	uma_slab_t slab;
	uint8_t *mem = (uint8_t *)((uintptr_t)item & ~(uintptr_t)UMA_SLAB_MASK);
	if (keg->uk_flags & UMA_ZONE_MALLOC) {
		slab = udata != nullptr ? (uma_slab_t)udata : vtoslab((vm_offset_t)mem);
	} else if (keg->uk_flags & UMA_ZONE_HASH) {
		// The table is keyed by slab start. Rounding down to the page gives that, as a slab of
		// several pages holds one item, which begins at its start.
		slab = hash_sfind(&keg->uk_hash, mem);
	} else {
		slab = (uma_slab_t)(mem + keg->uk_pgoff);
	}
	if (slab == nullptr)
		panic("uma_zfree_internal: item %p not from zone %s", item, zone->uz_name);

	// Tested before the full-slab case because a slab with one item meets both: its free count
	// goes from 0 to 1, which equals uk_ipers, so it must go straight to the empty list.
	if (slab->us_freecount + 1 == keg->uk_ipers) {
		LIST_REMOVE(slab, us_link);
		LIST_INSERT_HEAD(&keg->uk_free_slab, slab, us_link);
	} else if (slab->us_freecount == 0) {
		LIST_REMOVE(slab, us_link);
		LIST_INSERT_HEAD(&keg->uk_part_slab, slab, us_link);
	}

	// Recovers the item's index: offset 192 with uk_rsize 64 is item 3. The index is pushed on the
	// front of the chain, so the slab hands that item out next.
	uint8_t freei = (uint8_t)(((uint8_t *)item - slab->us_data) / keg->uk_rsize);
	slab_setnext(keg, slab, freei, slab->us_firstfree);
	slab->us_firstfree = freei;
	slab->us_freecount++;
	keg->uk_free++;

	// The flag goes only when the keg is below its page limit, but one sleeper is woken in either
	// case, since the item just returned can serve it.
	if (keg->uk_flags & UMA_ZFLAG_FULL) {
		if (keg->uk_pages < keg->uk_maxpages)
			keg->uk_flags &= ~UMA_ZFLAG_FULL;
		wakeup_one(keg);
	}
	ZONE_UNLOCK(zone);
}

// --- Tuning -------------------------------------------------------------------

extern "C" void uma_zone_set_max(uma_zone_t zone, int nitems)
{
	// Converts an item limit to pages, rounding up: 100 items at 30 per page give 3, then 4
	// because 90 is too few, so 120 items are really allowed. With several pages per item, 10
	// items of 2 pages give 20.
	ZONE_LOCK(zone);
	uma_keg_t keg = zone->uz_keg;
	if (keg->uk_ppera > 1)
		keg->uk_maxpages = (u_int32_t)(nitems * keg->uk_ppera);
	else
		keg->uk_maxpages = (u_int32_t)(nitems / keg->uk_ipers);
	if (keg->uk_maxpages * keg->uk_ipers < (u_int)nitems)
		keg->uk_maxpages++;
	ZONE_UNLOCK(zone);
	malloc_memo_flush();   // free's memo holds only kegs without a limit
}

// Changes the init for slabs made from now on; items in existing slabs are not initialised again.
extern "C" void uma_zone_set_init(uma_zone_t zone, uma_init uminit)
{
	ZONE_LOCK(zone);
	zone->uz_keg->uk_init = uminit;
	ZONE_UNLOCK(zone);
}

extern "C" void uma_zone_set_fini(uma_zone_t zone, uma_fini fini)
{
	ZONE_LOCK(zone);
	zone->uz_keg->uk_fini = fini;
	ZONE_UNLOCK(zone);
}

// Sets the zone's own init, which runs as items leave their slabs for a bucket or a direct
// allocation, apart from the keg's per-slab init.
extern "C" void uma_zone_set_zinit(uma_zone_t zone, uma_init zinit)
{
	ZONE_LOCK(zone);
	zone->uz_init = zinit;
	ZONE_UNLOCK(zone);
}

extern "C" void uma_zone_set_zfini(uma_zone_t zone, uma_fini zfini)
{
	ZONE_LOCK(zone);
	zone->uz_fini = zfini;
	ZONE_UNLOCK(zone);
}

extern "C" void uma_zone_set_freef(uma_zone_t zone, uma_free freef)
{
	ZONE_LOCK(zone);
	zone->uz_keg->uk_freef = freef;
	ZONE_UNLOCK(zone);
}

extern "C" void uma_zone_set_allocf(uma_zone_t zone, uma_alloc allocf)
{
	ZONE_LOCK(zone);
	zone->uz_keg->uk_flags |= UMA_ZFLAG_PRIVALLOC;
	zone->uz_keg->uk_allocf = allocf;
	ZONE_UNLOCK(zone);
}

// Ties a keg to a VM object and a reserved range of addresses, from which obj_alloc supplies
// pages. Returns 0 if the range cannot be reserved, with the keg unchanged. A null obj means one
// is allocated here; otherwise the caller's object is initialised in place.
extern "C" int uma_zone_set_obj(uma_zone_t zone, struct vm_object *obj, int count)
{
	uma_keg_t keg = zone->uz_keg;
	// Rounds up to whole slabs: 100 items at 30 per slab need 4.
	int pages = count / keg->uk_ipers;
	if (pages * keg->uk_ipers < count)
		pages++;
	vm_offset_t kva = kmem_alloc_nofault(kernel_map, (vm_size_t)pages * UMA_SLAB_SIZE);
	if (kva == 0)
		return 0;
	if (obj == nullptr)
		obj = vm_object_allocate(OBJTYPE_DEFAULT, (vm_pindex_t)pages);
	else {
		mtx_init(&obj->mtx, "vm object", "uma object", MTX_DEF | MTX_DUPOK);
		_vm_object_allocate(OBJTYPE_DEFAULT, (vm_pindex_t)pages, obj);
	}
	ZONE_LOCK(zone);
	keg->uk_kva = kva;
	keg->uk_obj = obj;
	keg->uk_maxpages = (u_int32_t)pages;
	keg->uk_allocf = obj_alloc;
	// obj_alloc derives the next address from the number of resident pages, so slabs must not be
	// released; UMA_ZONE_NOFREE makes zone_drain leave this keg alone.
	keg->uk_flags |= UMA_ZONE_NOFREE | UMA_ZFLAG_PRIVALLOC;
	ZONE_UNLOCK(zone);
	malloc_memo_flush();
	return 1;
}

// Makes whole slabs ahead of need and parks them on the empty list. Existing free items are not
// deducted, and the loop ends early if a slab cannot be made.
extern "C" void uma_prealloc(uma_zone_t zone, int items)
{
	uma_keg_t keg = zone->uz_keg;
	ZONE_LOCK(zone);
	int slabs = items / keg->uk_ipers;
	if (slabs * keg->uk_ipers < items)
		slabs++;
	while (slabs > 0) {
		uma_slab_t slab = slab_zalloc(zone, M_WAITOK);
		if (slab == nullptr)
			break;
		LIST_INSERT_HEAD(&keg->uk_free_slab, slab, us_link);
		slabs--;
	}
	ZONE_UNLOCK(zone);
}

// Finds the count kept beside an item's free-list entry in its slab header. The slab comes from
// the page tag, so the keg must have been created with UMA_ZONE_REFCNT, and an address inside an
// item gives that item's count.
extern "C" u_int32_t *uma_find_refcnt(uma_zone_t zone, void *item)
{
	uma_slab_t slab = vtoslab((vm_offset_t)item & ~(vm_offset_t)UMA_SLAB_MASK);
	KASSERT(slab != nullptr, ("uma_find_refcnt: %p has no slab", item));
	uma_keg_t keg = slab->us_keg;
	KASSERT(keg->uk_flags & UMA_ZONE_REFCNT, ("uma_find_refcnt: zone %s is not counted",
						  zone->uz_name));
	int idx = (int)(((uint8_t *)item - slab->us_data) / keg->uk_rsize);
	return &slab_refs(slab)[idx].us_refcnt;
}

// --- Reclaim and statistics -----------------------------------------------------

extern "C" void zone_foreach(void (*zfunc)(uma_zone_t))
{
	uma_keg_t keg;
	uma_zone_t zone;
	mtx_lock(&uma_mtx);
	LIST_FOREACH(keg, &uma_kegs, uk_link)
		LIST_FOREACH(zone, &keg->uk_zones, uz_link)
			zfunc(zone);
	mtx_unlock(&uma_mtx);
}

extern "C" void zone_drain(uma_zone_t zone)
{
	uma_keg_t keg = zone->uz_keg;
	// Kegs whose slabs must stay, or that have no way to free pages, are left untouched, buckets
	// included.
	if (keg->uk_flags & UMA_ZONE_NOFREE || keg->uk_freef == nullptr)
		return;

	struct slab_slist freeslabs = SLIST_HEAD_INITIALIZER(freeslabs);
	ZONE_LOCK(zone);
	// Comes first, because items returned from buckets may be what makes a slab completely empty.
	bucket_cache_drain(zone);
	if (keg->uk_free != 0) {
		uma_slab_t slab = LIST_FIRST(&keg->uk_free_slab), n;
		while (slab != nullptr) {
			n = LIST_NEXT(slab, us_link);
			// Boot pages did not come from the kernel map and cannot be returned to it, so their
			// slabs stay on the empty list.
			if (!(slab->us_flags & UMA_SLAB_BOOT)) {
				LIST_REMOVE(slab, us_link);
				keg->uk_pages -= keg->uk_ppera;
				keg->uk_free -= keg->uk_ipers;
				if (keg->uk_flags & UMA_ZONE_HASH)
					SLIST_REMOVE(&keg->uk_hash.uh_slab_hash[hash_index(
							 &keg->uk_hash, slab->us_data)],
						     slab, uma_slab, us_hlink);
				// us_hlink can be reused for this private list because the slab has just left the
				// hash table. Releasing is put off until the zone lock is dropped.
				SLIST_INSERT_HEAD(&freeslabs, slab, us_hlink);
			}
			slab = n;
		}
	}
	ZONE_UNLOCK(zone);

	uma_slab_t slab;
	auto head = &freeslabs;
	while ((slab = SLIST_FIRST(head)) != nullptr) {
		SLIST_REMOVE_HEAD(head, us_hlink);
		if (keg->uk_fini)
			for (int i = 0; i < keg->uk_ipers; i++)
				keg->uk_fini(slab->us_data + (keg->uk_rsize * i), keg->uk_size);
		// Flags and data address are copied out first: an off-page header is freed before the
		// pages, and an in-page one vanishes with them.
		uint8_t flags = slab->us_flags;
		if (keg->uk_flags & (UMA_ZONE_MALLOC | UMA_ZONE_REFCNT))
			for (int i = 0; i < keg->uk_ppera; i++)
				vclrslab((vm_offset_t)slab->us_data + (i * PAGE_SIZE),
					 flags & UMA_SLAB_KMEM);
		uint8_t *mem = slab->us_data;
		if (keg->uk_flags & UMA_ZONE_OFFPAGE)
			uma_zfree_internal(keg->uk_slabzone, slab, nullptr, SKIP_NONE,
					   ZFREE_STATFREE);
		keg->uk_freef(mem, UMA_SLAB_SIZE * keg->uk_ppera, flags);
	}
}

// Releases what it can when memory is short. The slab header zones are drained again after the
// others, since releasing off-page slabs has just returned headers to them, and the bucket zones
// likewise after the buckets came back.
extern "C" void uma_reclaim(void)
{
	bucket_enable();
	zone_foreach(zone_drain);
	zone_drain(slabzone);
	zone_drain(slabrefzone);
	bucket_zone_drain();
}

// Empties the zone's shared bucket lists only. Buckets held by CPUs stay, and slabs that become
// empty are kept.
extern "C" void uma_zone_drain_cache(uma_zone_t zone)
{
	if (zone == nullptr)
		return;
	ZONE_LOCK(zone);
	bucket_cache_drain(zone);
	ZONE_UNLOCK(zone);
}

// Counts still held in per-CPU caches are not included until cache_fold_stats moves them over;
// uma_zone_sumstat adds them in.
extern "C" u_int32_t uma_zone_used(uma_zone_t zone)
{
	return (u_int32_t)(zone->uz_allocs - zone->uz_frees);
}

// Worst case of a full alloc and a full free bucket on each CPU: 4 CPUs with 128-entry buckets
// could hold 4 * 2 * 128 = 1024 items.
extern "C" int uma_zone_max_entries_in_cpu_caches(void)
{
	return (mp_maxid + 1) * 2 * BUCKET_MAX;
}

// Adds the per-CPU counts to the zone's totals. Other CPUs may be changing theirs meanwhile, so
// the result is a close estimate. A null pointer skips that output.
extern "C" void uma_zone_sumstat(uma_zone_t z, int *cachefreep, u_int64_t *allocsp,
				 u_int64_t *freesp)
{
	int cachefree = 0;
	u_int64_t allocs = 0, frees = 0;
	for (int cpu = 0; cpu <= mp_maxid; cpu++) {
		if (!cpu_present(cpu))
			continue;
		uma_cache_t cache = &z->uz_cpu[cpu];
		cachefree += cache_items(cache);
		allocs += cache->uc_allocs;
		frees += cache->uc_frees;
	}
	allocs += z->uz_allocs;
	frees += z->uz_frees;
	if (cachefreep != nullptr)
		*cachefreep = cachefree;
	if (allocsp != nullptr)
		*allocsp = allocs;
	if (freesp != nullptr)
		*freesp = frees;
}

// --- Large malloc blocks ----------------------------------------------------

extern "C" void *uma_large_malloc(int size, int wait)
{
	auto slab = (uma_slab_t)uma_zalloc_internal(slabzone, nullptr, wait);
	if (slab == nullptr)
		return nullptr;
	uint8_t flags;
	void *mem = page_alloc(nullptr, size, &flags, wait);
	if (mem != nullptr) {
		// Only the first page is tagged, so the block can be looked up by its start address but
		// not by one inside a later page.
		vsetslab((vm_offset_t)mem, slab);
		slab->us_data = (uint8_t *)mem;
		slab->us_flags = flags | UMA_SLAB_MALLOC;
		slab->us_size = (unsigned long)size;
	} else {
		uma_zfree_internal(slabzone, slab, nullptr, SKIP_NONE,
				   ZFREE_STATFAIL | ZFREE_STATFREE);
	}
	return mem;
}

// The tag is removed while the page still belongs to the block, and the header goes last because
// it holds the address, size and flags needed before that.
extern "C" void uma_large_free(uma_slab_t slab)
{
	vclrslab((vm_offset_t)slab->us_data, 1);
	page_free(slab->us_data, (int)slab->us_size, slab->us_flags);
	uma_zfree_internal(slabzone, slab, nullptr, SKIP_NONE, ZFREE_STATFREE);
}

extern "C" void uma_print_stats(void)
{
	zone_foreach(uma_print_zone);
}

DB_SHOW_COMMAND(uma, db_show_uma)
{
	db_printf("%18s %12s %12s %12s %8s\n", "Zone", "Allocs", "Frees", "Used", "Cache");
	uma_keg_t kz;
	uma_zone_t z;
	LIST_FOREACH(kz, &uma_kegs, uk_link) {
		LIST_FOREACH(z, &kz->uk_zones, uz_link) {
			u_int64_t allocs, frees;
			int cachefree;
			if (kz->uk_flags & UMA_ZFLAG_INTERNAL) {
				allocs = z->uz_allocs;
				frees = z->uz_frees;
				cachefree = 0;
			} else {
				uma_zone_sumstat(z, &cachefree, &allocs, &frees);
			}
			// The keg's free items are added only for the first zone on a shared keg, so that they
			// do not appear once per zone.
			if (!((kz->uk_flags & UMA_ZONE_SECONDARY) &&
			      LIST_FIRST(&kz->uk_zones) != z))
				cachefree += kz->uk_free;
			cachefree += zone_full_bucket_items(z);
			db_printf("%18s %12ju %12ju %12ju %8d\n", z->uz_name,
				  (uintmax_t)allocs, (uintmax_t)frees,
				  (uintmax_t)(allocs - frees), cachefree);
		}
	}
}

// --- Page records of slabs ----------------------------------------------

extern "C" uma_slab_t vtoslab(vm_offset_t va)
{
	vm_page_t p = kmem_page_of(va);
	if (p == nullptr || (p->flags & PG_SLAB) == 0)
		return nullptr;
	return (uma_slab_t)p->object;
}

// Borrows the page's object pointer to hold the slab, with PG_SLAB marking that meaning. vclrslab
// must undo this before the page is released.
extern "C" void vsetslab(vm_offset_t va, uma_slab_t slab)
{
	vm_page_t p = kmem_page_of(va);
	p->object = (vm_object_t)slab;
	p->flags |= PG_SLAB;
}

extern "C" void vclrslab(vm_offset_t va, int kmem)
{
	malloc_page_forget(va);   // free's memo of the page's zone
	vm_page_t p = kmem_page_of(va);
	// Pages from the kernel map get kmem_object back as their owner; pages from other suppliers
	// are left with none.
	p->object = kmem ? kmem_object : nullptr;
	p->flags &= ~PG_SLAB;
}
