// Physical page records: the array built at start-up, allocation and free
// against the free-page thresholds, object membership through a splay
// tree, busy/hold/wire state, the paging-state moves and the per-block
// valid and dirty bits.

#include "sys/libkern.h"
#include "ddb/ddb.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pageout.h"
#include "i386/include/md_var.h"

extern "C" {
// Guards the paging queues, wiring and busy waits. It is a sleepable mutex, so it cannot be taken
// while the spin mutex below is held; vm_page_alloc drops that one before it locks this one.
struct mtx vm_page_queue_mtx;
struct mtx vm_page_queue_free_mtx;
vm_page_t vm_page_array;
int vm_page_array_size;
// Frame number described by vm_page_array[0]. The array spans holes between memory ranges too, so
// an entry's index is its frame number minus first_page.
long first_page;
// Pages on the free queues that carry PG_ZERO: raised in vm_page_free_toq, lowered in
// vm_page_alloc. Pages of the contiguous pool are left out on both sides.
int vm_page_zero_count;
// Set by the first thread that has to wait for memory and cleared by vm_page_free_wakeup once free
// plus cached pages reach v_free_min. Later waiters see it set and skip the extra wakeup.
int vm_pages_needed;
// The page daemon's own version of that flag, with its own sleep channel and the threshold
// v_pageout_free_min.
int vm_pageout_pages_needed;
int vm_pageout_deficit;
int boot_pages = VM_BOOT_PAGES;
TUNABLE_INT("vm.boot_pages", &boot_pages);
vm_offset_t vm_boot_pages_va;
uint8_t *vm_page_dump;
int vm_page_dump_size;
int so_zerocp_fullpage;
}

SYSCTL_INT(_vm, OID_AUTO, boot_pages, CTLFLAG_RD, &boot_pages, 0,
	   "number of pages allocated for bootstrapping the VM system");
SYSCTL_INT(_kern, OID_AUTO, tarno_usermempressure, CTLFLAG_RD, &vm_pages_needed,
	   0, "User memory under pressure");

// Call counter of vm_page_dontneed; its bits decide how strongly each call treats its page.
static int dnweight;

extern "C" void vm_set_page_size(void)
{
	if (cnt.v_page_size == 0)
		cnt.v_page_size = PAGE_SIZE;
	// A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 6144 & 6143
	// leaves 4096 and panics.
	if (((cnt.v_page_size - 1) & cnt.v_page_size) != 0)
		panic("vm_set_page_size: page size not a power of two");
}

// Pool size by memory size; a product past 2 GB counts as the largest.
static int phys_contig_pool_pages(void)
{
	static const struct {
		uint32_t limit_mb;
		int pages;
	} sizes[] = {{128, 5792},  {256, 22176}, {384, 38560},
		     {512, 54944}, {640, 61728}, {768, 68512},
		     {896, 75296}, {1024, 110240}};
	uint32_t bytes = (uint32_t)Maxmem * PAGE_SIZE;
	// The first limit that holds the size wins, so the table must stay in ascending order: 200 MB
	// is over the 128 MB row and gets 22176 pages from the 256 MB row.
	if ((bytes & 0x80000000u) == 0)
		for (const auto &s : sizes)
			if (bytes <= s.limit_mb * 1024u * 1024u)
				return s.pages;
	return 147616;
}

// Map [pa, pa + size) at *vaddr and zero it; *vaddr moves past it.
static vm_offset_t map_and_zero(vm_offset_t *vaddr, vm_paddr_t pa, vm_size_t size)
{
#ifndef HOST_TEST
	// Mapping needs page table pages that already exist this early, so running past the nkpt
	// tables has to stop here, with one page to spare, rather than fault inside bzero.
	if (*vaddr + round_page(size) + PAGE_SIZE > KERNBASE + (vm_offset_t)nkpt * NBPDR)
		panic("vm_page_startup: kernel page tables exhausted");
#endif
	vm_offset_t va = pmap_map(vaddr, pa, pa + size, VM_PROT_READ | VM_PROT_WRITE);
	bzero((void *)va, size);
	return va;
}

// Sizes memory, carves the boot pages, dump bitmap and page array off the top of the largest
// range, then hands the remaining frames to the page queues. Returns the first kernel virtual
// address still unused. The ranges in phys_avail are start/end pairs closed by a zero end.
extern "C" vm_offset_t vm_page_startup(vm_offset_t vaddr)
{
	vm_paddr_t total = 0;
	int biggestone = 0;
	vm_paddr_t biggestsize = 0;
	int nranges = 0;

	for (int i = 0; phys_avail[i + 1] != 0; i += 2) {
		// Starts round up and ends round down, so partly available frames are dropped. A range
		// smaller than a page can end up with its end below its start; the next loop counts such a
		// range as size 0.
		phys_avail[i] = round_page(phys_avail[i]);
		phys_avail[i + 1] = trunc_page(phys_avail[i + 1]);
	}
	for (int i = 0; phys_avail[i + 1] != 0; i += 2) {
		vm_paddr_t size = phys_avail[i + 1] > phys_avail[i] ?
		    phys_avail[i + 1] - phys_avail[i] : 0;
		if (size > biggestsize) {
			biggestone = i;
			biggestsize = size;
		}
		total += size;
		nranges = i + 2;
	}
	if (nranges == 0)
		return vaddr;
	vm_paddr_t end = phys_avail[nranges - 1];

	// Recursion is needed: vm_page_cowfault calls vm_page_alloc with this mutex held, and
	// vm_page_alloc locks it again when it has to recycle a cached page.
	mtx_init(&vm_page_queue_mtx, "vm page queue mutex", nullptr, MTX_DEF | MTX_RECURSE);
	mtx_init(&vm_page_queue_free_mtx, "vm page queue free mutex", nullptr, MTX_SPIN);
	vm_pageq_init();

	// The zone allocator starts from pages at the top of the largest range.
	vm_size_t bootsize = (vm_size_t)boot_pages * PAGE_SIZE;
	// Everything is checked before anything is carved, since the three areas must all come out of
	// the one largest range. The bitmap takes a bit per frame from frame 0 to the end of memory,
	// the array a record per frame from the first available one.
	vm_size_t carved = bootsize + round_page((atop(end) + 7) / 8) +
	    round_page((atop(end) - atop(phys_avail[0])) * sizeof(struct vm_page));
	if (carved > biggestsize)
		panic("vm_page_startup: no room for the page array");
	vm_paddr_t new_end = phys_avail[biggestone + 1] - bootsize;
	vm_boot_pages_va = map_and_zero(&vaddr, new_end, bootsize);

	// The minidump bitmap below them: one bit per frame up to the end.
	vm_page_dump_size = round_page((atop(end) + 7) / 8);
	new_end -= vm_page_dump_size;
	vm_page_dump = (uint8_t *)map_and_zero(&vaddr, new_end, vm_page_dump_size);

	// The page array below the bitmap, one page of virtual space apart.
	first_page = atop(phys_avail[0]);
	int page_range = atop(end) - first_page;
	vm_size_t array_size = page_range * sizeof(struct vm_page);
	new_end = trunc_page(new_end - array_size);
	vaddr += PAGE_SIZE;
	vm_page_array = (vm_page_t)map_and_zero(&vaddr, new_end, round_page(array_size));
	vm_page_array_size = page_range;
	// Lowering the end of the range keeps the loop below from handing out the frames that now hold
	// the array, the bitmap and the boot pages.
	phys_avail[biggestone + 1] = new_end;

	cnt.v_page_count = 0;
	cnt.v_free_count = 0;
	vm_paddr_t taken = round_page(array_size) + bootsize + vm_page_dump_size;
	if (total <= taken)
		return vaddr;
	long npages = (long)((total - taken) / PAGE_SIZE);

	int pool_owed = 0;
	for (int i = 0; phys_avail[i + 1] != 0 && npages > 0; i += 2) {
		// The pool is filled from the bottom of the largest range, one frame after another, which
		// is what makes it physically contiguous. If the range ends early, the debt is logged and
		// dropped at the next range, as frames from there would not adjoin.
		if (i == biggestone && need_phys_contig_mem_pool)
			pool_owed = phys_contig_pool_pages();
		else if (pool_owed > 0) {
			kern_log(3, "vm_page_startup: physically contiguous chunk short of %d pages\n",
			    pool_owed);
			pool_owed = 0;
		}
		for (vm_paddr_t pa = phys_avail[i];
		     pa < phys_avail[i + 1] && npages > 0; pa += PAGE_SIZE, --npages) {
			if (pool_owed > 0) {
				vm_add_phys_contig_page(pa);
				--pool_owed;
			} else
				vm_pageq_add_new_page(pa);
		}
	}
	return vaddr;
}

// --- Object membership -------------------------------------------------

extern "C" vm_page_t vm_page_splay(vm_pindex_t pindex, vm_page_t root)
{
	if (root == nullptr)
		return nullptr;
	struct vm_page dummy;
	dummy.left = dummy.right = nullptr;
	vm_page_t lefttreemax = &dummy, righttreemin = &dummy;
	for (;;) {
		if (pindex < root->pindex) {
			vm_page_t y = root->left;
			if (y == nullptr)
				break;
			if (pindex < y->pindex) {
				root->left = y->right;   // rotate right
				y->right = root;
				root = y;
				if (root->left == nullptr)
					break;
			}
			righttreemin->left = root;   // link right
			righttreemin = root;
			root = root->left;
		} else if (pindex > root->pindex) {
			vm_page_t y = root->right;
			if (y == nullptr)
				break;
			if (pindex > y->pindex) {
				root->right = y->left;   // rotate left
				y->left = root;
				root = y;
				if (root->right == nullptr)
					break;
			}
			lefttreemax->right = root;   // link left
			lefttreemax = root;
			root = root->right;
		} else
			break;
	}
	// The left tree grew through dummy.right and the right tree through dummy.left, hence the
	// crossed names. The root's old children must be attached first: if a side tree is empty, its
	// tail pointer is still &dummy and this store fills the field read two lines later.
	lefttreemax->right = root->left;
	righttreemin->left = root->right;
	root->left = dummy.right;
	root->right = dummy.left;
	return root;
}

// Splays the tree around pindex and makes m the new root, with the old root as one child. That old
// root is a neighbour of pindex, so placing m directly before or after it keeps page_list in index
// order without a list walk. The page must not belong to an object yet.
extern "C" void vm_page_insert(vm_page_t m, vm_object_t object, vm_pindex_t pindex)
{
	if (m->object != nullptr)
		panic("vm_page_insert: page already inserted");
	m->object = object;
	m->pindex = pindex;
	vm_page_t root = object->root;
	if (root == nullptr) {
		m->left = m->right = nullptr;
		TAILQ_INSERT_TAIL(&object->page_list, m, object_link);
	} else {
		root = vm_page_splay(pindex, root);
		if (pindex < root->pindex) {
			m->left = root->left;
			m->right = root;
			root->left = nullptr;
			TAILQ_INSERT_BEFORE(root, m, object_link);
		} else if (pindex == root->pindex) {
			// The splay has already reshaped the tree, so the new root is saved and m detached
			// again before the panic; otherwise object->root would point into the middle of the
			// tree.
			object->root = root;
			m->object = nullptr;
			panic("vm_page_insert: offset already allocated");
		} else {
			m->right = root->right;
			m->left = root;
			root->right = nullptr;
			TAILQ_INSERT_AFTER(&object->page_list, root, m, object_link);
		}
	}
	object->root = m;
	object->generation++;
	object->resident_page_count++;
	// No vnode hold per resident page: a recycled vnode ends its object,
	// which writes the dirty pages first; only clean cached pages go.
	if (m->flags & PG_WRITEABLE)
		vm_object_set_writeable_dirty(object);
}

// Takes m out of its object's tree and list; a page without an object is left alone. PG_BUSY is
// dropped and sleepers are woken, so callers such as vm_page_rename get the page back unbusied.
extern "C" void vm_page_remove(vm_page_t m)
{
	vm_object_t object = m->object;
	if (object == nullptr)
		return;
	if (m->flags & PG_BUSY) {
		vm_page_flag_clear(m, PG_BUSY);
		vm_page_flash(m);
	}
	vm_page_t root;
	// The result can be ignored: m is in this tree, so it ends up as the root, and object->root is
	// overwritten below.
	if (m != object->root)
		vm_page_splay(m->pindex, object->root);   // brings m to the root
	if (m->left == nullptr)
		root = m->right;
	else {
		// Every index in the left subtree is below m's, so this brings its largest page to the top
		// with no right child, leaving room for m's right subtree.
		root = vm_page_splay(m->pindex, m->left);
		root->right = m->right;
	}
	object->root = root;
	TAILQ_REMOVE(&object->page_list, m, object_link);
	object->resident_page_count--;
	object->generation++;
	m->object = nullptr;
}

// Even a lookup rewrites the tree, and the new root is stored on a miss too. Concurrent lookups on
// one object therefore need exclusive locking, not shared.
extern "C" vm_page_t vm_page_lookup(vm_object_t object, vm_pindex_t pindex)
{
	vm_page_t m = object->root;
	if (m != nullptr && m->pindex != pindex) {
		m = vm_page_splay(pindex, m);
		object->root = m;
		if (m->pindex != pindex)
			m = nullptr;
	}
	return m;
}

extern "C" void vm_page_rename(vm_page_t m, vm_object_t new_object, vm_pindex_t new_pindex)
{
	vm_page_remove(m);
	vm_page_insert(m, new_object, new_pindex);
	// A cached page has to leave the cache queue first, because vm_page_dirty asserts that it is
	// not there. Dirtying the page keeps it from being discarded as clean under its new identity.
	if (VM_PAGE_INQUEUE2(m, PQ_CACHE))
		vm_page_deactivate(m);
	vm_page_dirty(m);
}

// --- Flags, busy and hold ---------------------------------------------

extern "C" void vm_page_flag_set(vm_page_t m, unsigned short bits) { m->flags |= bits; }
extern "C" void vm_page_flag_clear(vm_page_t m, unsigned short bits) { m->flags &= ~bits; }

extern "C" void vm_page_busy(vm_page_t m)
{
	KASSERT((m->flags & PG_BUSY) == 0, ("vm_page_busy: page already busy!!!"));
	vm_page_flag_set(m, PG_BUSY);
}

extern "C" void vm_page_flash(vm_page_t m)
{
	if (m->flags & PG_WANTED) {
		vm_page_flag_clear(m, PG_WANTED);
		wakeup(m);
	}
}

extern "C" void vm_page_wakeup(vm_page_t m)
{
	vm_page_flag_clear(m, PG_BUSY);
	vm_page_flash(m);
}

extern "C" void vm_page_io_start(vm_page_t m) { m->busy++; }

extern "C" void vm_page_io_finish(vm_page_t m)
{
	KASSERT(m->busy > 0, ("vm_page_io_finish: page not busy"));
	// The count tracks I/O in progress, apart from the exclusive PG_BUSY flag. Sleepers are woken
	// when the last operation ends.
	m->busy--;
	if (m->busy == 0)
		vm_page_flash(m);
}

extern "C" void vm_page_hold(vm_page_t m) { m->hold_count++; }

extern "C" void vm_page_unhold(vm_page_t m)
{
	KASSERT(m->hold_count > 0, ("vm_page_unhold: hold count zero"));
	--m->hold_count;
	// A page freed while held was parked on PQ_HOLD by vm_page_free_toq; dropping the last hold
	// completes that free.
	if (m->hold_count == 0 && m->queue == PQ_HOLD)
		vm_page_free_toq(m);
}

// Returns 1 after sleeping and 0 if there was nothing to wait for. The object lock is dropped
// during the sleep, so after a 1 the page may have been freed or moved and the caller must look it
// up again.
extern "C" int vm_page_sleep_if_busy(vm_page_t m, int also_io_busy, const char *wmesg)
{
	if ((m->flags & PG_BUSY) || (also_io_busy && m->busy)) {
		// Remembered before the sleep, because m->object may have changed by the time the same
		// lock is to be retaken.
		vm_object_t object = m->object;
		vm_page_flag_set(m, PG_WANTED | PG_REFERENCED);
		if (object != nullptr)
			VM_OBJECT_UNLOCK(object);
		msleep(m, &vm_page_queue_mtx, 0x200 | 68, wmesg, 0);
		if (object != nullptr)
			VM_OBJECT_LOCK(object);
		return 1;
	}
	return 0;
}

// --- Allocation and free ----------------------------------------------

static bool caller_is_pagedaemon(void)
{
	return pageproc != nullptr && curthread != nullptr &&
	    curthread->td_proc == pageproc;
}

// Takes a page from the free queues, or recycles a cached one and tries again, then resets its
// state and inserts it at pindex unless VM_ALLOC_NO_OBJECT is given. Returns null rather than
// sleeping; callers wait with vm_wait or its relatives and retry. The new page has no valid
// contents.
extern "C" vm_page_t vm_page_alloc(vm_object_t object, vm_pindex_t pindex, int req)
{
	int color = (req & VM_ALLOC_NO_OBJECT) ?
	    (int)(pindex & PQ_COLORMASK) :
	    (int)((pindex + object->pg_color) & PQ_COLORMASK);
	KASSERT(object != nullptr || (req & VM_ALLOC_NO_OBJECT),
	    ("vm_page_alloc: no object for page index %ju", (uintmax_t)pindex));
	int page_req = req & VM_ALLOC_CLASS_MASK;
	if (page_req == 3)
		page_req = VM_ALLOC_NORMAL;
	// The page daemon may dig into the reserve, since it needs pages itself in order to free
	// others.
	if (caller_is_pagedaemon() && page_req != VM_ALLOC_INTERRUPT)
		page_req = VM_ALLOC_SYSTEM;

	vm_page_t m;
	bool contig = false;
	for (;;) {
		mtx_lock_spin(&vm_page_queue_free_mtx);
		if (object != nullptr && (req & VM_ALLOC_NO_OBJECT) == 0 &&
		    (object->flags & OBJ_PHYS_CONTIG)) {
			// Objects of this kind take pages from the contiguous pool alone; an empty pool fails
			// the request instead of falling back to ordinary pages.
			if (vm_phys_contig_count < 1) {
				mtx_unlock_spin(&vm_page_queue_free_mtx);
				return nullptr;
			}
			m = TAILQ_FIRST(&vm_page_queues[PQ_PHYS_CONTIG].pl);
			contig = true;
			break;
		}
		// Ordinary requests stop at the reserve, system requests may go down to
		// v_interrupt_free_min once the cache is empty, and interrupt requests may take the last
		// page. With 5 free, a reserve of 10, an interrupt minimum of 2 and no cached pages, a
		// system request succeeds and a normal one fails.
		if (cnt.v_free_count > cnt.v_free_reserved ||
		    (page_req == VM_ALLOC_SYSTEM && cnt.v_cache_count == 0 &&
			cnt.v_free_count > cnt.v_interrupt_free_min) ||
		    (page_req == VM_ALLOC_INTERRUPT && cnt.v_free_count > 0)) {
			m = vm_pageq_find(PQ_FREE, color, (req & VM_ALLOC_ZERO) != 0);
			if (m != nullptr)
				break;
		}
		mtx_unlock_spin(&vm_page_queue_free_mtx);
		if (page_req == VM_ALLOC_INTERRUPT) {
			vmuncachedaemon_wakeup();
			vm_pageout_deficit++;
			pagedaemon_wakeup();
			return nullptr;
		}
		mtx_lock(&vm_page_queue_mtx);
		// The page found has already been freed, so the result serves just as a sign of progress.
		// The loop picks again under the free mutex, as another thread may have taken that page
		// meanwhile.
		m = vm_page_select_cache(color);
		mtx_unlock(&vm_page_queue_mtx);
		if (m == nullptr) {
			vm_pageout_deficit++;
			pagedaemon_wakeup();
			return nullptr;
		}
	}

	vm_pageq_remove_nowakeup(m);
	// The flags are rebuilt from scratch so nothing leaks from the page's previous use. PG_ZERO is
	// passed on just when the caller asked for a zeroed page, though the count drops either way.
	u_short flags = PG_BUSY;
	if ((m->flags & PG_ZERO) && !contig) {
		vm_page_zero_count--;
		if (req & VM_ALLOC_ZERO)
			flags = PG_ZERO | PG_BUSY;
	}
	if (req & (VM_ALLOC_NO_BUSY | VM_ALLOC_NO_OBJECT))
		flags &= ~PG_BUSY;
	if (contig)
		flags |= PG_PHYS_CONTIG;
	m->flags = flags;
	if (req & VM_ALLOC_WIRED) {
		cnt.v_wire_count++;
		m->wire_count = 1;
	} else
		m->wire_count = 0;
	m->hold_count = 0;
	m->act_count = 0;
	m->busy = 0;
	m->valid = 0;
	KASSERT(m->dirty == 0, ("vm_page_alloc: free/cache page %p was dirty", m));
	mtx_unlock_spin(&vm_page_queue_free_mtx);

	if ((req & VM_ALLOC_NO_OBJECT) == 0)
		vm_page_insert(m, object, pindex);
	else
		m->pindex = pindex;

	// Starts the page daemon before memory runs out, even though this allocation succeeded.
	if (cnt.v_free_count + cnt.v_cache_count < cnt.v_free_reserved + cnt.v_cache_min)
		pagedaemon_wakeup();
	return m;
}

static void vm_page_free_wakeup(void)
{
	if (vm_pageout_pages_needed &&
	    cnt.v_cache_count + cnt.v_free_count >= cnt.v_pageout_free_min) {
		wakeup(&vm_pageout_pages_needed);
		vm_pageout_pages_needed = 0;
	}
	if (vm_pages_needed && cnt.v_cache_count + cnt.v_free_count >= cnt.v_free_min) {
		vm_pages_needed = 0;
		wakeup(&cnt.v_free_count);
	}
}

// Detaches the page from its queue and object, then puts it on the free queue of its colour, the
// contiguous pool, or PQ_HOLD while someone still holds it. PG_ZERO must be right on entry:
// vm_page_free clears it, and vm_page_free_zero is for callers that know the page is zeroed.
extern "C" void vm_page_free_toq(vm_page_t m)
{
	cnt.v_tfree++;
	bool contig = (m->flags & PG_PHYS_CONTIG) != 0;
	int target = contig ? PQ_PHYS_CONTIG : PQ_FREE + m->color;

	if (m->busy || m->queue == target) {
		printf("vm_page_free: pindex(%lu), busy(%d), PG_BUSY(%d), hold(%d)\n",
		    (u_long)m->pindex, m->busy, (m->flags & PG_BUSY) ? 1 : 0,
		    m->hold_count);
		if (m->queue == target)
			panic("vm_page_free: freeing free page");
		else
			panic("vm_page_free: freeing busy page");
	}

	vm_pageq_remove_nowakeup(m);
	vm_page_remove(m);
	// Fake pages have no place on the free queues; they end here, detached.
	if (m->flags & PG_FAKE)
		return;

	m->valid = 0;
	m->dirty = 0;
	if (m->wire_count != 0) {
		if (m->wire_count > 1)
			panic("vm_page_free: invalid wire count (%d), pindex: 0x%lx",
			    m->wire_count, (long)m->pindex);
		panic("vm_page_free: freeing wired page");
	}
	vm_page_flag_clear(m, PG_UNMANAGED);

	if (m->hold_count != 0) {
		vm_page_flag_clear(m, PG_ZERO);
		target = PQ_HOLD;
	}

	mtx_lock_spin(&vm_page_queue_free_mtx);
	struct vpgqueues *pq = &vm_page_queues[target];
	m->queue = (uint16_t)target;
	pq->lcnt++;
	++*pq->cnt;
	if (contig || target == PQ_HOLD)
		TAILQ_INSERT_TAIL(&pq->pl, m, queue_link);
	else if (m->flags & PG_ZERO) {
		TAILQ_INSERT_TAIL(&pq->pl, m, queue_link);
		++vm_page_zero_count;
	} else
		TAILQ_INSERT_HEAD(&pq->pl, m, queue_link);
	mtx_unlock_spin(&vm_page_queue_free_mtx);
	if (!contig)
		vm_page_free_wakeup();
}

extern "C" void vm_page_free(vm_page_t m)
{
	vm_page_flag_clear(m, PG_ZERO);
	vm_page_free_toq(m);
	vm_page_zero_idle_wakeup();
}

extern "C" void vm_page_free_zero(vm_page_t m)
{
	vm_page_flag_set(m, PG_ZERO);
	vm_page_free_toq(m);
}

// Returns the page at pindex, allocating it if absent. Called with the object locked, it returns
// with it locked, but may drop the lock to sleep. Without VM_ALLOC_RETRY one sleep ends in null,
// and the caller must check its state and call again.
extern "C" vm_page_t vm_page_grab(vm_object_t object, vm_pindex_t pindex, int allocflags)
{
	vm_page_t m;
	for (;;) {
		if ((m = vm_page_lookup(object, pindex)) != nullptr) {
			mtx_lock(&vm_page_queue_mtx);
			if ((m->flags & PG_BUSY) || m->busy) {
				vm_page_flag_set(m, PG_WANTED | PG_REFERENCED);
				VM_OBJECT_UNLOCK(object);
				msleep(m, &vm_page_queue_mtx, 0x200 | 68, "pgrbwt", 0);
				VM_OBJECT_LOCK(object);
				if ((allocflags & VM_ALLOC_RETRY) == 0)
					return nullptr;
				continue;
			}
			if (allocflags & VM_ALLOC_WIRED)
				vm_page_wire(m);
			if ((allocflags & VM_ALLOC_NO_BUSY) == 0)
				vm_page_busy(m);
			mtx_unlock(&vm_page_queue_mtx);
			return m;
		}
		m = vm_page_alloc(object, pindex, allocflags & ~VM_ALLOC_RETRY);
		if (m == nullptr) {
			VM_OBJECT_UNLOCK(object);
			vm_wait();
			VM_OBJECT_LOCK(object);
			if ((allocflags & VM_ALLOC_RETRY) == 0)
				return nullptr;
			continue;
		}
		break;
	}
	// Zeroing applies to a newly allocated page; one that was already resident is returned above
	// with its contents untouched.
	if ((allocflags & VM_ALLOC_ZERO) && (m->flags & PG_ZERO) == 0)
		pmap_zero_page(m);
	return m;
}

// --- Wiring and state moves -------------------------------------------

extern "C" void vm_page_wire(vm_page_t m)
{
	if (m->flags & PG_FAKE)
		return;
	// The first wiring takes the page off its paging queue and the last vm_page_unwire puts it
	// back. v_wire_count therefore counts wired pages, not wirings.
	if (m->wire_count == 0) {
		if ((m->flags & PG_UNMANAGED) == 0)
			vm_pageq_remove(m);
		cnt.v_wire_count++;
	}
	m->wire_count++;
	KASSERT(m->wire_count != 0, ("vm_page_wire: wire_count overflow m=%p", m));
}

extern "C" void vm_page_unwire(vm_page_t m, int activate)
{
	if (m->flags & PG_FAKE)
		return;
	if (m->wire_count == 0)
		panic("vm_page_unwire: invalid wire count: %d", m->wire_count);
	m->wire_count--;
	if (m->wire_count == 0) {
		cnt.v_wire_count--;
		if (m->flags & PG_UNMANAGED)
			;
		else if (activate)
			vm_pageq_enqueue(PQ_ACTIVE, m);
		else {
			vm_page_flag_clear(m, PG_PASSED_ONCE);
			vm_pageq_enqueue(PQ_INACTIVE, m);
		}
	}
}

extern "C" void vm_page_unmanage(vm_page_t m)
{
	if ((m->flags & PG_UNMANAGED) == 0 && m->wire_count == 0)
		vm_pageq_remove(m);
	vm_page_flag_set(m, PG_UNMANAGED);
}

extern "C" void vm_page_activate(vm_page_t m)
{
	if (m->queue == PQ_ACTIVE) {
		if (m->act_count < VM_PAGE_ACT_INIT)
			m->act_count = VM_PAGE_ACT_INIT;
		return;
	}
	if (VM_PAGE_INQUEUE2(m, PQ_CACHE))
		cnt.v_reactivated++;
	vm_pageq_remove(m);
	if (m->wire_count == 0 && (m->flags & PG_UNMANAGED) == 0) {
		if (m->act_count < VM_PAGE_ACT_INIT)
			m->act_count = VM_PAGE_ACT_INIT;
		vm_pageq_enqueue(PQ_ACTIVE, m);
	}
}

static void _vm_page_deactivate(vm_page_t m, bool athead)
{
	if (m->queue == PQ_INACTIVE)
		return;
	if (m->wire_count != 0 || (m->flags & PG_UNMANAGED))
		return;
	if (VM_PAGE_INQUEUE2(m, PQ_CACHE))
		cnt.v_reactivated++;
	vm_page_flag_clear(m, PG_PASSED_ONCE);
	vm_pageq_remove(m);
	struct vpgqueues *pq = &vm_page_queues[PQ_INACTIVE];
	if (athead) {
		m->queue = PQ_INACTIVE;
		TAILQ_INSERT_HEAD(&pq->pl, m, queue_link);
		++*pq->cnt;
		++pq->lcnt;
	} else
		vm_pageq_enqueue(PQ_INACTIVE, m);
}

// Moves the page to the tail of the inactive queue. Wired and unmanaged pages stay where they are.
extern "C" void vm_page_deactivate(vm_page_t m) { _vm_page_deactivate(m, false); }

extern "C" void vm_page_dontneed(vm_page_t m)
{
	int dnw = ++dnweight;
	// Of 512 successive calls, the 16 with these bits clear leave the page alone. Another 48 send
	// it to the inactive tail, and the other 448 to the head if it is clean. Call 133 (0x85)
	// passes this test but has 0x85 & 0x70 equal to 0, so it uses the tail; call 37 (0x25) uses
	// the head.
	if ((dnw & 0x01f0) == 0 || m->queue == PQ_INACTIVE ||
	    VM_PAGE_INQUEUE2(m, PQ_CACHE)) {
		if (m->act_count >= VM_PAGE_ACT_INIT)
			--m->act_count;
		return;
	}
	// Writes through a mapping show up first in the pmap's modified bit, so m->dirty alone could
	// make a modified page look clean.
	if (m->dirty == 0)
		vm_page_test_dirty(m);
	_vm_page_deactivate(m, m->dirty == 0 && (dnw & 0x70) != 0);
}

extern "C" void vm_page_cache(vm_page_t m)
{
	if ((m->flags & (PG_BUSY | PG_UNMANAGED)) || m->busy || m->hold_count ||
	    m->wire_count) {
		printf("vm_page_cache: attempting to cache busy page\n");
		return;
	}
	if (VM_PAGE_INQUEUE2(m, PQ_CACHE))
		return;
	pmap_remove_all(m);
	if (m->dirty != 0)
		panic("vm_page_cache: caching a dirty page, pindex: %ld", (long)m->pindex);
	vm_pageq_remove_nowakeup(m);
	vm_pageq_enqueue(PQ_CACHE + m->color, m);
	// Cached pages count towards the wakeup thresholds like free ones, so this move can release
	// waiting threads.
	vm_page_free_wakeup();
}

static bool vm_page_can_let_go(vm_page_t m)
{
	return m->dirty == 0 && m->hold_count == 0 && m->busy == 0 &&
	    m->wire_count == 0 && (m->flags & (PG_BUSY | PG_UNMANAGED)) == 0;
}

extern "C" int vm_page_try_to_cache(vm_page_t m)
{
	if (!vm_page_can_let_go(m))
		return 0;
	// Unmapping can turn up writes that m->dirty did not show yet. The second test must follow it,
	// or a modified page would be dropped or make vm_page_cache panic.
	pmap_remove_all(m);
	if (m->dirty)
		return 0;
	vm_page_cache(m);
	return 1;
}

extern "C" int vm_page_try_to_free(vm_page_t m)
{
	if (!vm_page_can_let_go(m))
		return 0;
	pmap_remove_all(m);
	if (m->dirty)
		return 0;
	vm_page_free(m);
	return 1;
}

extern "C" vm_page_t vm_page_select_cache(int color)
{
	vm_page_t m;
	while ((m = vm_pageq_find(PQ_CACHE, color, 0)) != nullptr) {
		vm_object_t object = m->object;
		// The caller may already hold this object's lock, as vm_page_alloc's callers do for their
		// own object; it is then neither taken again nor released here. Other objects are just
		// tried, because blocking on one with the queue mutex held could deadlock.
		bool was_locked = object != nullptr && VM_OBJECT_LOCKED(object);
		if (m->hold_count == 0 &&
		    (object == nullptr || was_locked || VM_OBJECT_TRYLOCK(object))) {
			vm_page_free(m);
			if (object != nullptr && !was_locked)
				VM_OBJECT_UNLOCK(object);
			return m;
		}
		// Held pages and pages of locked objects move to the inactive queue, so the next search
		// does not find them again.
		vm_page_deactivate(m);
	}
	return nullptr;
}

// --- Copy on write ------------------------------------------------------

extern "C" void vm_page_cowsetup(vm_page_t m)
{
	// Each user adds one count, and write access is withdrawn so that the next write faults and
	// can be given a copy.
	m->cow_count++;
	pmap_page_protect(m, VM_PROT_READ);
}

extern "C" void vm_page_cowclear(vm_page_t m)
{
	if (m->cow_count)
		m->cow_count--;
}

// Puts a private copy in m's place in the object, leaving m to its copy-on-write users. Entered
// with the object lock and the page queue mutex held, both of which are dropped while waiting for
// memory.
extern "C" void vm_page_cowfault(vm_page_t m)
{
	vm_object_t object = m->object;
	vm_pindex_t pindex = m->pindex;
	for (;;) {
		pmap_remove_all(m);
		// The index must be vacant before allocation, since vm_page_insert panics on a duplicate.
		// For the same reason both paths that keep m put it back at this index.
		vm_page_remove(m);
		vm_page_t mnew = vm_page_alloc(object, pindex, VM_ALLOC_NORMAL);
		if (mnew == nullptr) {
			vm_page_insert(m, object, pindex);
			mtx_unlock(&vm_page_queue_mtx);
			VM_OBJECT_UNLOCK(object);
			vm_wait();
			VM_OBJECT_LOCK(object);
			mtx_lock(&vm_page_queue_mtx);
			continue;
		}
		if (m->cow_count == 0) {
			// The last copy-on-write user went away meanwhile.
			vm_page_free(mnew);
			vm_page_insert(m, object, pindex);
		} else {
			if (!so_zerocp_fullpage)
				pmap_copy_page(m, mnew);
			mnew->valid = VM_PAGE_BITS_ALL;
			vm_page_dirty(mnew);
			// The wirings are split: m keeps one per copy-on-write user and the copy gets the
			// rest. With 3 wirings and 2 such users, the copy gets 1 and m keeps 2.
			mnew->wire_count = m->wire_count - m->cow_count;
			m->wire_count = m->cow_count;
			vm_page_flag_clear(mnew, PG_BUSY);
		}
		return;
	}
}

// --- Valid and dirty bits -----------------------------------------------

extern "C" int vm_page_bits(int base, int size)
{
	if (size == 0)
		return 0;
	// One bit stands for 512 bytes, and a partly covered block counts in full. Base 512 with size
	// 1024 touches blocks 1 and 2: (2 << 2) - (1 << 1) = 6.
	int first = base >> 9;
	int last = (base + size - 1) >> 9;
	return (2 << last) - (1 << first);
}

extern "C" int vm_page_is_valid(vm_page_t m, int base, int size)
{
	int bits = vm_page_bits(base, size);
	return m->valid && (m->valid & bits) == bits && bits != 0;
}

extern "C" void vm_page_set_invalid(vm_page_t m, int base, int size)
{
	int bits = vm_page_bits(base, size);
	m->valid &= ~bits;
	m->dirty &= ~bits;
	if (m->object != nullptr)
		m->object->generation++;
}

extern "C" void vm_page_clear_dirty(vm_page_t m, int base, int size)
{
	m->dirty &= ~vm_page_bits(base, size);
}

extern "C" void vm_page_set_validclean(vm_page_t m, int base, int size)
{
	if (size == 0)
		return;
	// Partial blocks at either end become valid: zero what the caller
	// did not fill.
	int frag = base & ~(DEV_BSIZE - 1);
	// For base 700 and size 100 in an invalid block, bytes 512 to 699 are zeroed here and 800 to
	// 1023 below. Blocks already valid keep their data, so these tests must come before the valid
	// bits are set.
	if (base != frag && (m->valid & (1 << (base >> 9))) == 0)
		pmap_zero_page_area(m, frag, base - frag);
	int endoff = base + size;
	frag = endoff & ~(DEV_BSIZE - 1);
	if (endoff != frag && (m->valid & (1 << (endoff >> 9))) == 0)
		pmap_zero_page_area(m, endoff, DEV_BSIZE - (endoff & (DEV_BSIZE - 1)));
	int pagebits = vm_page_bits(base, size);
	m->valid |= pagebits;
	m->dirty &= ~pagebits;
	// The pmap's modified bit covers the whole page, so it may be cleared just when the whole page
	// is now clean.
	if (base == 0 && size == PAGE_SIZE) {
		pmap_clear_modify(m);
		vm_page_flag_clear(m, PG_NOSYNC);
	}
}

extern "C" void vm_page_zero_invalid(vm_page_t m, int setvalid)
{
	int b = 0;
	// Runs one step past the last block so that a trailing invalid run is flushed as well. With 8
	// blocks and valid bits 0x0c, blocks 0 and 1 are zeroed at i = 2, and blocks 4 to 7 at i = 8.
	for (int i = 0; i <= PAGE_SIZE / DEV_BSIZE; i++) {
		if (i == PAGE_SIZE / DEV_BSIZE || (m->valid & (1 << i))) {
			if (i > b)
				pmap_zero_page_area(m, b * DEV_BSIZE, (i - b) * DEV_BSIZE);
			b = i + 1;
		}
	}
	if (setvalid)
		m->valid = VM_PAGE_BITS_ALL;
}

extern "C" void vm_page_dirty(vm_page_t m)
{
	KASSERT(!VM_PAGE_INQUEUE2(m, PQ_CACHE), ("vm_page_dirty: page in cache!"));
	m->dirty = VM_PAGE_BITS_ALL;
}

extern "C" void vm_page_test_dirty(vm_page_t m)
{
	if (m->dirty != VM_PAGE_BITS_ALL && pmap_is_modified(m))
		vm_page_dirty(m);
}

// --- Waiting for memory -------------------------------------------------

extern "C" void vm_wait(void)
{
	mtx_lock(&vm_page_queue_mtx);
	// The page daemon sleeps on its own channel: the other waiters depend on it to free pages, so
	// it must not wait for the threshold meant for them.
	if (caller_is_pagedaemon()) {
		vm_pageout_pages_needed = 1;
		msleep(&vm_pageout_pages_needed, &vm_page_queue_mtx, 0x200 | 64, "VMWait", 0);
	} else {
		if (!vm_pages_needed) {
			vm_pages_needed = 1;
			wakeup(&vm_pages_needed);
		}
		msleep(&cnt.v_free_count, &vm_page_queue_mtx, 0x200 | 68, "vmwait", 0);
	}
}

extern "C" void vm_waitpfault(void)
{
	// Nothing is reported back: the sleep may end by wakeup, signal or after a second, so the
	// caller has to retry the fault. PDROP releases the mutex taken here.
	mtx_lock(&vm_page_queue_mtx);
	if (!vm_pages_needed) {
		vm_pages_needed = 1;
		wakeup(&vm_pages_needed);
	}
	// Bounded and interruptible: without swap the pages may never come,
	// and a process being killed must get out of its fault (vm_fault).
	msleep(&cnt.v_free_count, &vm_page_queue_mtx, PDROP | PCATCH | 160, "pfault", hz);
}

static bool caller_is_user(void)
{
	struct thread *td = curthread;
	return td != nullptr && td->td_proc != nullptr &&
	    (td->td_proc->p_flag & P_SYSTEM) == 0;
}

// A user process being killed (or exiting) stops waiting for a free page:
// its exit gives back what it holds, where the wait might never end
// without swap. Kernel threads are never cancelled.
extern "C" bool vm_wait_cancelled(void)
{
	if (!caller_is_user())
		return false;
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	PROC_LOCK(p);
	// A kill can be pending on the process or on this thread, so both sets are examined. The
	// signal is just looked at and stays pending for normal delivery.
	bool killed = SIGISMEMBER(p->p_siglist, SIGKILL) ||
		      SIGISMEMBER(td->td_siglist, SIGKILL) || (p->p_flag & P_WEXIT);
	PROC_UNLOCK(p);
	return killed;
}

// The wait for memory of a user request: a second at a time, and false
// once the caller is being killed (it should give up); a kernel thread
// waits as vm_wait does. Signals do not end the sleep, so one pending but
// not yet delivered cannot turn the caller's retries into a spin.
extern "C" bool vm_wait_killable(void)
{
	if (!caller_is_user()) {
		vm_wait();
		return true;
	}
	if (vm_wait_cancelled())
		return false;
	mtx_lock(&vm_page_queue_mtx);
	if (!vm_pages_needed) {
		vm_pages_needed = 1;
		wakeup(&vm_pages_needed);
	}
	msleep(&cnt.v_free_count, &vm_page_queue_mtx, PDROP | 160, "pfault", hz);
	// True does not promise a free page, since the sleep may simply have timed out; the caller
	// retries its allocation. Checking again catches a kill that arrived during the sleep.
	return !vm_wait_cancelled();
}

// --- Debugger -----------------------------------------------------------

extern "C" void vm_page_db_show_page(void)
{
	// The counters are read without locks, so the figures may not add up exactly on a running
	// system.
	db_printf("cnt.v_free_count: %d\n", cnt.v_free_count);
	db_printf("cnt.v_cache_count: %d\n", cnt.v_cache_count);
	db_printf("cnt.v_inactive_count: %d\n", cnt.v_inactive_count);
	db_printf("cnt.v_active_count: %d\n", cnt.v_active_count);
	db_printf("cnt.v_wire_count: %d\n", cnt.v_wire_count);
	db_printf("cnt.v_free_reserved: %d\n", cnt.v_free_reserved);
	db_printf("cnt.v_free_min: %d\n", cnt.v_free_min);
	db_printf("cnt.v_free_target: %d\n", cnt.v_free_target);
	db_printf("cnt.v_cache_min: %d\n", cnt.v_cache_min);
	db_printf("cnt.v_inactive_target: %d\n", cnt.v_inactive_target);
	db_printf("vm_uncache_interval: %d\n", vm_uncache_interval);
	db_printf("vm_uncache_freepg: %d\n", vm_uncache_freepg);
	if (need_phys_contig_mem_pool)
		db_printf("vm_phys_contig_count: %d\n", vm_phys_contig_count);
}

extern "C" void vm_page_db_show_pageq(void)
{
	db_printf("PQ_FREE:");
	for (int i = 0; i < PQ_NUMCOLORS; i++)
		db_printf(" %d", vm_page_queues[PQ_FREE + i].lcnt);
	db_printf("\n");
	db_printf("PQ_CACHE:");
	for (int i = 0; i < PQ_NUMCOLORS; i++)
		db_printf(" %d", vm_page_queues[PQ_CACHE + i].lcnt);
	db_printf("\n");
	db_printf("PQ_ACTIVE: %d, PQ_INACTIVE: %d\n", vm_page_queues[PQ_ACTIVE].lcnt,
	    vm_page_queues[PQ_INACTIVE].lcnt);
	if (need_phys_contig_mem_pool)
		db_printf("PQ_PHYS_CONTIG: %d\n", vm_page_queues[PQ_PHYS_CONTIG].lcnt);
}

DB_SHOW_COMMAND(page, vm_page_print_page_info)
{
	vm_page_db_show_page();
}

DB_SHOW_COMMAND(pageq, vm_page_print_pageq_info)
{
	vm_page_db_show_pageq();
}
