// Blob stores behind one operations table: the in-kernel store (one block
// of exactly the data's length) and the physical-page store (whole pages
// of one VM object plus one size-classed slot for the remainder, so small
// blobs share pages and no large contiguous allocation is ever needed).

#include "netrtsock/core/rtsock_blobstore.h"

#include "i386/include/md_var.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mutex.h"
#include "sys/sf_buf.h"
#include "sys/systm.h"
#include "vm/vm.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_map.h"
#include "vm/vm_pager.h"

// Keeps configuration blobs behind two interchangeable sets of functions that share one calling
// order: write yields a handle, read_init turns it into a cookie, read copies the data out, and
// del takes the handle with the length it was written with. The physical side cuts a blob into a
// chain of chunks, each naming a slot in a page of one VM object. Pages in use hang on the free or
// full list of their size class; emptied ones go to a cached list with their memory, or to a
// released list with just their index. Start-up has to build the class tables before a chunk can
// be placed.
MALLOC_DEFINE(M_GENCFG, "gencfg", "generic configuration blobs");

#define PM_PAGE 4096u
#define PM_WHOLE (PHYS_MEM_CLASSES - 1) // the class of whole pages
#define PM_ALLOC_FLAGS 0xe0             // wired, zero-filled

enum { PM_WRITE = 0, PM_READ = 1, PM_CLEAR = 2 };

extern "C" {

struct gencfg_mem_mgr default_mem_mgr = {default_mem_write, default_mem_delete,
					 default_mem_read_init, default_mem_read, default_mem_size};
struct gencfg_mem_mgr phys_mem_mgr = {phys_mem_write, phys_mem_delete, phys_mem_read_cookie_init,
				      phys_mem_read, phys_mem_size};
// The order fixes the numbers gencfg_mem_mgr_index gives out: 0 for the in-kernel store, 1 for the
// physical-page store.
struct gencfg_mem_mgr *const mem_mgr[GENCFG_MEM_MGRS] = {&default_mem_mgr, &phys_mem_mgr};

struct phys_mem_allocator_t phys_mem_allocator;
struct phys_mem_class page_array[PHYS_MEM_CLASSES];
int page_array_count;
// Maps a length in 16-byte steps to its class. Both ends, 0 and 4096, have an entry, hence 4096 /
// 16 + 1 = 257.
uint8_t page_size[257];

int gencfg_mem_mgr_index(const struct gencfg_mem_mgr *m)
{
	for (int i = 0; i < GENCFG_MEM_MGRS; i++)
		if (mem_mgr[i] == m)
			return i;
	return -1;
}

// --- In-kernel store ---------------------------------------------------

int default_mem_write(const void *src, void **handle, uint32_t len, struct malloc_type *mt)
{
	*handle = nullptr;
	// An empty blob succeeds with a null handle, which the delete and read functions below accept.
	if (len == 0)
		return 0;
	void *p = malloc(len, mt, M_NOWAIT | M_ZERO);
	if (p == nullptr)
		return ENOMEM;
	// Without a source the block stays zeroed, so a caller can reserve space this way.
	if (src != nullptr)
		memcpy(p, src, len);
	*handle = p;
	return 0;
}

int default_mem_delete(void *handle, uint32_t, struct malloc_type *mt)
{
	if (handle != nullptr)
		free(handle, mt);
	return 0;
}

// The handle itself serves as the cookie, so nothing is allocated and nothing has to be released
// after reading.
void *default_mem_read_init(void *handle) { return handle; }

int default_mem_read(void **cookie, void *dst, uint32_t len)
{
	if (dst == nullptr)
		return EINVAL;
	if (*cookie != nullptr && len != 0) {
		// The cookie moves on by len, so a blob can be read in pieces. No length is stored with
		// the block: the caller keeps the sum of its reads within what was written.
		memcpy(dst, *cookie, len);
		*cookie = (char *)*cookie + len;
	}
	return 0;
}

uint32_t default_mem_size(uint32_t len) { return len; }

} // extern "C"

// --- Physical-page store -------------------------------------------------

namespace {

// rem must lie in 1 to 4096. It is rounded up to a 16-byte step: 65 gives (65 + 15) / 16 = 5, and
// entry 5 holds class 1, the 128-byte slots.
int class_of(uint32_t rem) { return page_size[(rem + 15) / 16]; }

// One set bit per slot, which is the value of pe_map when the whole page is free. The 1312-byte
// class has 4096 / 1312 = 3 slots and gives 0x7; the tail of the page stays unused.
uint64_t full_map(int c)
{
	uint32_t n = PM_PAGE / page_array[c].pa_size;
	// The 64-byte class has 64 slots and needs the whole map; shifting by 64 would be undefined.
	return n >= 64 ? ~0ull : (1ull << n) - 1;
}

vm_page_t page_lookup(uint32_t index)
{
	vm_object_t o = phys_mem_allocator.pm_obj;
	VM_OBJECT_LOCK(o);
	vm_page_t m = vm_page_lookup(o, index);
	VM_OBJECT_UNLOCK(o);
	return m;
}

// Copies between a buffer and a page through a temporary mapping; the
// page is held busy for the copy.
int phys_mem_page_access(vm_page_t m, void *buf, uint32_t len, uint32_t off, int kind)
{
	if (m == nullptr || (buf == nullptr && kind != PM_CLEAR))
		return -1;
	// Taken before the object lock because sf_buf_alloc may sleep when no mapping is free.
	struct sf_buf *sf = sf_buf_alloc(m, 0);
	vm_object_t o = phys_mem_allocator.pm_obj;
	VM_OBJECT_LOCK(o);
	// A page that is already busy keeps the mark of whoever set it: it is neither marked again
	// here nor woken at the end.
	bool busied = (m->flags & PG_BUSY) == 0;
	if (busied)
		vm_page_busy(m);
	char *kva = (char *)sf_buf_kva(sf) + off;
	if (kind == PM_WRITE)
		memcpy(kva, buf, len);
	else if (kind == PM_READ)
		memcpy(buf, kva, len);
	else
		memset(kva, 0, len);
	if (kind != PM_READ)
		vm_page_dirty(m);
	if (busied)
		vm_page_wakeup(m);
	VM_OBJECT_UNLOCK(o);
	sf_buf_free(sf);
	return 0;
}

vm_page_t phys_mem_page_alloc(uint32_t index)
{
	vm_object_t o = phys_mem_allocator.pm_obj;
	VM_OBJECT_LOCK(o);
	vm_page_t m = vm_page_alloc(o, index, PM_ALLOC_FLAGS);
	if (m != nullptr) {
		// Asking for a zeroed page is just a preference to vm_page_alloc; PG_ZERO tells whether
		// the page really came zeroed.
		if ((m->flags & PG_ZERO) == 0)
			pmap_zero_page(m);
		m->valid = VM_PAGE_BITS_ALL;
		// vm_page_alloc hands the page over busy; this clears the mark so that others can use it.
		vm_page_wakeup(m);
	}
	VM_OBJECT_UNLOCK(o);
	return m;
}

void elem_reuse(struct phys_mem_elem *e, int c)
{
	// The element must be off its former list by now, since pe_link is shared by all of them.
	e->pe_map = full_map(c);
	TAILQ_INSERT_HEAD(&page_array[c].pa_free, e, pe_link);
}

struct phys_mem_elem *phys_mem_get_free_page(int c)
{
	struct phys_mem_allocator_t &a = phys_mem_allocator;
	// Cached pages are still resident and cost no allocation, so they go first. Released indexes
	// come next, and pm_next grows last, which keeps the used part of the object small.
	if (struct phys_mem_elem *e = TAILQ_FIRST(&a.pm_cached)) {
		if (page_lookup(e->pe_index) == nullptr)
			return nullptr;
		TAILQ_REMOVE(&a.pm_cached, e, pe_link);
		a.pm_ncached--;
		elem_reuse(e, c);
		return e;
	}
	if (struct phys_mem_elem *e = TAILQ_FIRST(&a.pm_released)) {
		if (phys_mem_page_alloc(e->pe_index) == nullptr)
			return nullptr;
		TAILQ_REMOVE(&a.pm_released, e, pe_link);
		elem_reuse(e, c);
		return e;
	}
	vm_page_t m = phys_mem_page_alloc(a.pm_next);
	if (m == nullptr)
		return nullptr;
	auto *e = (struct phys_mem_elem *)malloc(sizeof(struct phys_mem_elem), M_TEMP, M_NOWAIT | M_ZERO);
	if (e == nullptr) {
		// The page was allocated wired and has to be unwired before it is freed. pm_next has not
		// moved yet, so the next attempt uses the same index.
		VM_OBJECT_LOCK(a.pm_obj);
		mtx_lock(&vm_page_queue_mtx);
		vm_page_unwire(m, 0);
		vm_page_free(m);
		mtx_unlock(&vm_page_queue_mtx);
		VM_OBJECT_UNLOCK(a.pm_obj);
		return nullptr;
	}
	e->pe_index = a.pm_next++;
	elem_reuse(e, c);
	return e;
}

// Lowest free slot of the class's first element with room; a full element
// moves to the head of the full list.
uint16_t take_slot(int c, struct phys_mem_elem *e)
{
	// The map must not be zero, which holds for elements on a free list. With map 0x6 in the
	// 1312-byte class, slot 1 is taken and the offset is 1312.
	int slot = __builtin_ctzll(e->pe_map);
	e->pe_map &= ~(1ull << slot);
	if (e->pe_map == 0) {
		TAILQ_REMOVE(&page_array[c].pa_free, e, pe_link);
		TAILQ_INSERT_HEAD(&page_array[c].pa_full, e, pe_link);
	}
	return (uint16_t)(slot * page_array[c].pa_size);
}

void phys_mem_free_page(struct phys_mem_elem *e, uint32_t len, uint32_t off)
{
	struct phys_mem_allocator_t &a = phys_mem_allocator;
	uint32_t index = e->pe_index;
	// This wipes pe_link too, so the caller takes the element off its class list first.
	memset(e, 0, sizeof(*e));
	e->pe_index = index;
	// 2559 cached pages make 10481664 bytes, within the limit, so one more is kept. At 2560 the
	// product is 10485760 and the page goes back to the VM system.
	if (a.pm_ncached * PM_PAGE <= PHYS_MEM_CACHE_MAX_BYTES) {
		TAILQ_INSERT_HEAD(&a.pm_cached, e, pe_link);
		a.pm_ncached++;
		return;
	}
	vm_page_t m = page_lookup(index);
	if (m == nullptr)
		panic("%s: page with index %d not found\n", "phys_mem_free_page", (int)index);
	phys_mem_page_access(m, nullptr, len, off, PM_CLEAR);
	VM_OBJECT_LOCK(a.pm_obj);
	mtx_lock(&vm_page_queue_mtx);
	vm_page_unwire(m, 0);
	vm_page_free(m);
	mtx_unlock(&vm_page_queue_mtx);
	VM_OBJECT_UNLOCK(a.pm_obj);
	// The element lives on with its index, so that phys_mem_get_free_page can later put a new page
	// in the same place.
	TAILQ_INSERT_HEAD(&a.pm_released, e, pe_link);
}

// Gives back one chunk's slot; rem is the chunk's length (4096 for a
// whole page).
void release_chunk(struct phys_mem_chunk *ch, uint32_t rem)
{
	struct phys_mem_elem *e = ch->pc_elem;
	int c = rem == PM_PAGE ? PM_WHOLE : class_of(rem);
	uint32_t s = page_array[c].pa_size;
	// Read before the bit is set, because it tells which list holds the element. TAILQ_REMOVE
	// needs the right head: removing the last element rewrites that head's tail pointer.
	bool was_full = e->pe_map == 0;
	e->pe_map |= 1ull << (ch->pc_offset / s);
	struct phys_mem_class &k = page_array[c];
	if (e->pe_map == full_map(c)) {
		TAILQ_REMOVE(was_full ? &k.pa_full : &k.pa_free, e, pe_link);
		phys_mem_free_page(e, s, ch->pc_offset);
	} else if (was_full) {
		TAILQ_REMOVE(&k.pa_full, e, pe_link);
		// Joining at the tail lets add_chunk go on filling the pages ahead of it first.
		TAILQ_INSERT_TAIL(&k.pa_free, e, pe_link);
	}
}

// One chunk of the class for rem bytes, appended to the handle.
int add_chunk(struct phys_mem_handle *h, const char *src, uint32_t rem, struct malloc_type *mt)
{
	int c = rem == PM_PAGE ? PM_WHOLE : class_of(rem);
	auto *ch = (struct phys_mem_chunk *)malloc(sizeof(struct phys_mem_chunk), mt, M_NOWAIT | M_ZERO);
	if (ch == nullptr)
		return ENOMEM;
	struct phys_mem_elem *e = TAILQ_FIRST(&page_array[c].pa_free);
	vm_page_t m = nullptr;
	if (e != nullptr)
		m = page_lookup(e->pe_index);
	else if ((e = phys_mem_get_free_page(c)) != nullptr)
		m = page_lookup(e->pe_index);
	if (m == nullptr) {
		free(ch, mt);
		return ENOMEM;
	}
	ch->pc_elem = e;
	// The chunk is linked before the copy, so when the copy fails phys_mem_write finds it on the
	// handle and gives the slot back.
	ch->pc_offset = take_slot(c, e);
	*h->ph_last = ch;
	h->ph_last = &ch->pc_next;
	return phys_mem_page_access(m, (void *)src, rem, ch->pc_offset, PM_WRITE) == 0 ? 0 : ENOMEM;
}

} // namespace

extern "C" {

int phys_mem_delete(void *handle, uint32_t len, struct malloc_type *mt)
{
	auto *h = (struct phys_mem_handle *)handle;
	if (h == nullptr)
		return -1;
	struct phys_mem_chunk *ch = h->ph_first;
	// Chunks do not record their length, so len must be the length written: it decides each slot's
	// class. 5000 releases a whole page, then 904 bytes from the 1024-byte class.
	for (uint32_t left = len; ch != nullptr; left -= left >= PM_PAGE ? PM_PAGE : left) {
		struct phys_mem_chunk *next = ch->pc_next;
		release_chunk(ch, left >= PM_PAGE ? PM_PAGE : left);
		free(ch, mt);
		ch = next;
	}
	free(h, mt);
	return 0;
}

int phys_mem_write(const void *src, void **handle, uint32_t len, struct malloc_type *mt)
{
	*handle = nullptr;
	// Unlike the in-kernel store, a missing source stores nothing here and leaves a null handle.
	if (len == 0 || src == nullptr)
		return 0;
	vm_object_t o = phys_mem_allocator.pm_obj;
	// Without an object nothing fits: the caller falls back.
	if (o == nullptr || len / PM_PAGE + (uint32_t)o->resident_page_count > o->size)
		return EDQUOT;
	auto *h = (struct phys_mem_handle *)malloc(sizeof(struct phys_mem_handle), mt, M_NOWAIT | M_ZERO);
	if (h == nullptr)
		return ENOMEM;
	h->ph_last = &h->ph_first;
	const char *p = (const char *)src;
	uint32_t done = 0;
	int error = 0;
	while (error == 0 && done < len) {
		// 9000 bytes become chunks of 4096, 4096 and 808, the last one in a 1024-byte slot.
		uint32_t n = len - done >= PM_PAGE ? PM_PAGE : len - done;
		error = add_chunk(h, p + done, n, mt);
		done += n;
	}
	if (error != 0) {
		// Only the chunks taken are released: the length covers them.
		uint32_t taken = 0;
		// If the third chunk of 9000 bytes was never linked, the two before it add up to 8192.
		// Passing the full length would not match the chain.
		for (struct phys_mem_chunk *ch = h->ph_first; ch != nullptr; ch = ch->pc_next)
			taken += len - taken >= PM_PAGE ? PM_PAGE : len - taken;
		phys_mem_delete(h, taken, mt);
		return ENOMEM;
	}
	*handle = h;
	return 0;
}

void *phys_mem_read_cookie_init(void *handle)
{
	// May sleep, so the caller must not hold a mutex.
	auto *k = (struct phys_mem_cookie *)malloc(sizeof(struct phys_mem_cookie), M_TEMP, M_WAITOK | M_ZERO);
	k->pk_pos = handle;
	k->pk_flags = PHYS_MEM_COOKIE_HANDLE;
	return k;
}

static void cookie_release(void **cookie)
{
	free(*cookie, M_TEMP);
	*cookie = nullptr;
}

int phys_mem_read(void **cookie, void *dst, uint32_t len)
{
	auto *k = cookie != nullptr ? (struct phys_mem_cookie *)*cookie : nullptr;
	// Callers read the whole data in one call: the cookie goes whatever
	// the outcome.
	int error = 0;
	// These cases still fall through to the release below. A second read with the same cookie ends
	// here too, since the first one set it to null.
	if (len == 0 || dst == nullptr || k == nullptr || k->pk_pos == nullptr)
		error = EINVAL;
	struct phys_mem_chunk *ch = error == 0 ? ((struct phys_mem_handle *)k->pk_pos)->ph_first : nullptr;
	char *d = (char *)dst;
	for (uint32_t done = 0; done < len && ch != nullptr && error == 0; ch = ch->pc_next) {
		uint32_t n = len - done >= PM_PAGE ? PM_PAGE : len - done;
		vm_page_t m = page_lookup(ch->pc_elem->pe_index);
		if (phys_mem_page_access(m, d + done, n, ch->pc_offset, PM_READ) != 0)
			error = -1;
		done += n;
	}
	if (k != nullptr)
		cookie_release(cookie);
	return error;
}

uint32_t phys_mem_size(uint32_t len)
{
	// An exact multiple of the page has no remainder chunk, and class 0 must not be charged for
	// it. 5000 gives 4096 + 1024 = 5120.
	uint32_t rem = len % PM_PAGE;
	return len / PM_PAGE * PM_PAGE + (rem != 0 ? page_array[class_of(rem)].pa_size : 0);
}

void phys_mem_set_page_array(uint16_t slot)
{
	if (page_array_count >= PHYS_MEM_CLASSES)
		return;
	struct phys_mem_class &k = page_array[page_array_count++];
	k.pa_size = slot;
	TAILQ_INIT(&k.pa_free);
	TAILQ_INIT(&k.pa_full);
}

void phys_mem_alloc_init_pages(uint32_t pages)
{
	struct phys_mem_allocator_t &a = phys_mem_allocator;
	a.pm_obj = vm_pager_allocate(OBJTYPE_PHYS, nullptr, (uint64_t)pages * PAGE_SIZE,
	    VM_PROT_ALL, 0);
	// Start-up goes on without the object; phys_mem_write then answers EDQUOT to non-empty blobs.
	if (a.pm_obj == nullptr)
		kern_log(LOG_ERR, "Failed to create vm object\n");
	a.pm_next = 0;
	a.pm_ncached = 0;
	memset(page_array, 0, sizeof(page_array));
	page_array_count = 0;
	static const uint16_t sizes[PHYS_MEM_CLASSES] = {64, 128, 256, 512, 1024, 1312, 2048, 4096};
	for (uint16_t s : sizes)
		phys_mem_set_page_array(s);
	// off runs on from class to class, so the sizes must ascend. Class 0 fills entries 0 to 4,
	// class 1 entries 5 to 8, and 4096 ends at entry 256.
	uint32_t off = 0;
	for (int c = 0; c < page_array_count; c++)
		for (; off <= page_array[c].pa_size; off += 16)
			page_size[off / 16] = (uint8_t)c;
	TAILQ_INIT(&a.pm_cached);
	TAILQ_INIT(&a.pm_released);
}

void phys_mem_alloc_init(const void *)
{
	// Widened first, because the byte count of 4 GB does not fit 32 bits.
	uint64_t bytes = (uint64_t)physmem * PAGE_SIZE;
	uint32_t mb = bytes >= (3ull << 30) ? 256 : bytes >= (2ull << 30) ? 128 : 64;
	// A megabyte holds 256 pages of 4096 bytes, so 64 MB become 16384 pages. This is the object's
	// size; pages are allocated as blobs need them.
	phys_mem_alloc_init_pages(mb << 8);
}

} // extern "C"

// Until this has run pm_obj is null, and phys_mem_write refuses data with EDQUOT.
SYSINIT(phys_mem_alloc, (enum sysinit_sub_id)0x3900000, SI_ORDER_ANY, phys_mem_alloc_init, nullptr);
