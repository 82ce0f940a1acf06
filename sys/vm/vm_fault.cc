// Page faults: find the entry and object, walk the shadow chain for the
// page, read it from the pager with read-around, copy on write or zero
// fill, enter the translation; and the wiring companions.

// Host tests of the trap path have their own vm_fault; these get theirs
// under another name.
#ifdef HOST_TEST
#define vm_fault vm_fault_host
#endif

#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "vm/vm_extern.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pager.h"

namespace {

constexpr int VM_FAULT_READ_BEHIND = 7;
constexpr int VM_FAULT_READ_AHEAD = 8;
constexpr int VM_FAULT_READ_MAX = 1 + VM_FAULT_READ_AHEAD + VM_FAULT_READ_BEHIND;
constexpr vm_pindex_t VM_FAULT_SEQ_WINDOW = 16;
constexpr vm_pindex_t VM_FAULT_CACHE_BEHIND = 32;
constexpr int PFBAK = 4;
constexpr int PFFOR = 4;
constexpr int PAGEORDER_SIZE = PFBAK + PFFOR;

const int prefault_pageorder[PAGEORDER_SIZE] = {
    -1 * PAGE_SIZE, +1 * PAGE_SIZE, -2 * PAGE_SIZE, +2 * PAGE_SIZE,
    -3 * PAGE_SIZE, +3 * PAGE_SIZE, -4 * PAGE_SIZE, +4 * PAGE_SIZE,
};

struct faultstate {
	vm_page_t m;
	vm_object_t object;
	vm_pindex_t pindex;
	vm_page_t first_m;
	vm_object_t first_object;
	vm_pindex_t first_pindex;
	vm_map_t map;
	vm_map_entry_t entry;
	int lookup_still_valid;
	struct vnode *vp;
	bool giant;          // Giant taken for an object that needs it
	// The fault itself, as its steps share it.
	vm_offset_t vaddr;
	vm_prot_t fault_type;   // the lookup's protection once wired
	int fault_flags;
	vm_prot_t prot;         // what the translation will allow
	int wired;
	u_int map_generation;   // the map's version at the lookup
	int hardfault;          // pages read from a pager, over every retry
};

inline void lock_queues() { mtx_lock(&vm_page_queue_mtx); }
inline void unlock_queues() { mtx_unlock(&vm_page_queue_mtx); }

inline bool page_count_severe()
{
	return cnt.v_free_severe > cnt.v_free_count + cnt.v_cache_count;
}

void release_page(struct faultstate *fs)
{
	vm_page_wakeup(fs->m);
	lock_queues();
	vm_page_deactivate(fs->m);
	unlock_queues();
	fs->m = nullptr;
}

void unlock_map(struct faultstate *fs)
{
	if (fs->lookup_still_valid) {
		vm_map_lookup_done(fs->map, fs->entry);
		fs->lookup_still_valid = 0;
	}
}

void unlock_and_deallocate(struct faultstate *fs)
{
	vm_object_pip_wakeup(fs->object);
	VM_OBJECT_UNLOCK(fs->object);
	if (fs->object != fs->first_object) {
		VM_OBJECT_LOCK(fs->first_object);
		if (fs->first_m != nullptr) {
			lock_queues();
			vm_page_free(fs->first_m);
			unlock_queues();
		}
		vm_object_pip_wakeup(fs->first_object);
		VM_OBJECT_UNLOCK(fs->first_object);
		fs->first_m = nullptr;
	}
	vm_object_deallocate(fs->first_object);
	unlock_map(fs);
	// No vnode is held through a fault (vnode_pager_lock is not taken):
	// a write() faulting on a buffer mapped from its own file holds the
	// vnode exclusively, and this lock code would turn the pager's shared
	// request into a downgrade of that hold.
	fs->vp = nullptr;
	if (fs->giant) {
		mtx_unlock(&Giant);
		fs->giant = false;
	}
}

inline bool trypager(const struct faultstate *fs, int fault_flags, int wired)
{
	return fs->object->type != OBJTYPE_DEFAULT &&
	       ((fault_flags & FAULT_WIRE_MASK) == 0 || wired);
}

} // namespace

extern "C" int vm_fault_additional_pages(vm_page_t m, int rbehind, int rahead,
    vm_page_t *marray, int *reqpage);
extern "C" void vm_fault_prefault(pmap_t pmap, vm_offset_t addra,
    vm_map_entry_t entry);

// A user process being killed stops waiting for a free page.
static bool fault_cancelled(void) { return vm_wait_cancelled(); }

// What a step of the fault leaves to do.
enum fault_next {
	FN_GO_ON,	// on to the next step
	FN_READ,	// a resident page still to be filled by the pager
	FN_FOUND,	// the page is in hand: out of the object chain
	FN_RETRY,	// everything let go: fault again from the lookup
	FN_DONE,	// everything let go: return *rv
};

// Waits for a free page after letting everything go, then faults again
// unless the process is being killed.
static fault_next fault_wait_page(int *rv)
{
	vm_waitpfault();
	if (fault_cancelled()) {
		*rv = VMR_FAILURE;
		return FN_DONE;
	}
	return FN_RETRY;
}

// Looks the address up in the map. A wiring of a read-only copy-on-write
// range is taken as a debugger's write; a miss just below a stack grows
// it, once per fault.
static fault_next fault_lookup(struct faultstate *fs, vm_map_t map,
			       bool *growstack, int *rv)
{
	int result;

	fs->map = map;
	result = vm_map_lookup(&fs->map, fs->vaddr, fs->fault_type, &fs->entry,
	    &fs->first_object, &fs->first_pindex, &fs->prot, &fs->wired);
	if (result == VMR_SUCCESS)
		return FN_GO_ON;
	if (result == VMR_PROTECTION_FAILURE && (fs->fault_flags & FAULT_USER_WIRE)) {
		// Wiring a read-only copy-on-write range: take it as a
		// debugger write and never allow write later.
		result = vm_map_lookup(&fs->map, fs->vaddr,
		    VM_PROT_READ | VM_PROT_WRITE | VM_PROT_OVERRIDE_WRITE,
		    &fs->entry, &fs->first_object, &fs->first_pindex, &fs->prot,
		    &fs->wired);
		// An earlier page of the same wiring has already taken write
		// out of the maximum: wire the rest as a read under it, or a
		// range longer than a page could never be wired.
		if (result == VMR_PROTECTION_FAILURE)
			result = vm_map_lookup(&fs->map, fs->vaddr,
			    VM_PROT_READ | VM_PROT_OVERRIDE_WRITE, &fs->entry,
			    &fs->first_object, &fs->first_pindex, &fs->prot,
			    &fs->wired);
		if (result != VMR_SUCCESS) {
			*rv = result;
			return FN_DONE;
		}
		if (!(fs->entry->prot & VM_PROT_WRITE))
			fs->entry->max_prot &= ~VM_PROT_WRITE;
		return FN_GO_ON;
	}
	if (result == VMR_INVALID_ADDRESS && *growstack &&
	    map != kernel_map && curthread != nullptr &&
	    curthread->td_proc != nullptr &&
	    curthread->td_proc->p_vmspace != nullptr) {
		result = vm_map_growstack(curthread->td_proc, fs->vaddr);
		if (result != VMR_SUCCESS) {
			*rv = VMR_FAILURE;
			return FN_DONE;
		}
		*growstack = false;
		return FN_RETRY;
	}
	*rv = result;
	return FN_DONE;
}

// Checks the entry can be faulted on and takes a reference and a paging
// hold on its first object (under Giant where the object needs it), the
// walk of the chain starting there.
static fault_next fault_take_object(struct faultstate *fs, int *rv)
{
	fs->map_generation = fs->map->version;

	if (fs->entry->entry_flags & EF_NOFAULT)
		panic("vm_fault: fault on nofault entry, addr: %lx", (u_long)fs->vaddr);
	if (fs->entry->entry_flags & EF_FAULT_NOP) {
		vm_map_lookup_done(fs->map, fs->entry);
		*rv = VMR_SUCCESS;
		return FN_DONE;
	}
	// An object-less range of a kernel map has nothing to fault from.
	if (fs->first_object == nullptr) {
		vm_map_lookup_done(fs->map, fs->entry);
		*rv = VMR_FAILURE;
		return FN_DONE;
	}
	if ((fs->entry->entry_flags & EF_PHYS_CONTIG) &&
	    !(fs->first_object->flags & OBJ_PHYS_CONTIG))
		panic("Assertion %s (file %s, line %d) failed!",
		    "fs.first_object->flags & OBJ_PHYS_CONTIG", "vm_fault.c", 319);

	if (fs->first_object->flags & OBJ_NEEDS_GIANT) {
		mtx_lock(&Giant);
		fs->giant = true;
	}
	VM_OBJECT_LOCK(fs->first_object);
	vm_object_reference_locked(fs->first_object);
	vm_object_pip_add(fs->first_object, 1);
	if (fs->giant && vm_mpsafe) {
		mtx_unlock(&Giant);
		fs->giant = false;
	}

	fs->lookup_still_valid = 1;
	if (fs->wired)
		fs->fault_type = fs->prot;
	fs->first_m = nullptr;
	fs->object = fs->first_object;
	fs->pindex = fs->first_pindex;
	return FN_GO_ON;
}

// A page of the current object is resident. Copy-on-write sharing is
// broken first; a busy page is waited for with nothing else held; a page
// taken from the cache while memory is short waits for memory. A valid
// page is busied and in hand; a partly valid one goes to the pager.
// FN_GO_ON when the object has no page at the index.
static fault_next fault_resident_page(struct faultstate *fs, int *rv)
{
	fs->m = vm_page_lookup(fs->object, fs->pindex);
	if (fs->m == nullptr)
		return FN_GO_ON;
	lock_queues();
	if (fs->m->cow_count != 0 && (fs->fault_type & VM_PROT_WRITE) &&
	    fs->object == fs->first_object) {
		vm_page_cowfault(fs->m);
		unlock_queues();
		unlock_and_deallocate(fs);
		return FN_RETRY;
	}
	if ((fs->m->flags & PG_BUSY) || fs->m->busy) {
		// Never wait holding the map or other objects.
		unlock_queues();
		VM_OBJECT_UNLOCK(fs->object);
		if (fs->object != fs->first_object) {
			VM_OBJECT_LOCK(fs->first_object);
			lock_queues();
			vm_page_free(fs->first_m);
			unlock_queues();
			vm_object_pip_wakeup(fs->first_object);
			VM_OBJECT_UNLOCK(fs->first_object);
			fs->first_m = nullptr;
		}
		unlock_map(fs);
		VM_OBJECT_LOCK(fs->object);
		if (fs->m == vm_page_lookup(fs->object, fs->pindex)) {
			lock_queues();
			if (!vm_page_sleep_if_busy(fs->m, 1, "vmpfw"))
				unlock_queues();
		}
		vm_object_pip_wakeup(fs->object);
		VM_OBJECT_UNLOCK(fs->object);
		PCPU_GET(cnt).v_intrans++;
		vm_object_deallocate(fs->first_object);
		if (fs->giant) {
			mtx_unlock(&Giant);
			fs->giant = false;
		}
		return FN_RETRY;
	}
	int queue = fs->m->queue;
	int was_cache = queue - fs->m->color == PQ_CACHE;
	vm_pageq_remove_nowakeup(fs->m);
	if (was_cache && page_count_severe()) {
		vm_page_activate(fs->m);
		unlock_queues();
		unlock_and_deallocate(fs);
		return fault_wait_page(rv);
	}
	unlock_queues();
	vm_page_busy(fs->m);
	if (fs->m->valid != VM_PAGE_BITS_ALL &&
	    fs->m->object != kernel_object &&
	    fs->m->object != kmem_object)
		return FN_READ;
	return FN_FOUND;
}

// No resident page: the first object, or one with a pager to ask, gets a
// new page at the index (zeroed where nothing will be read into it); an
// index past the object's end is a protection failure.
static fault_next fault_alloc_page(struct faultstate *fs, int *rv)
{
	if (!trypager(fs, fs->fault_flags, fs->wired) &&
	    fs->object != fs->first_object)
		return FN_GO_ON;
	if (fs->pindex >= fs->object->size) {
		unlock_and_deallocate(fs);
		*rv = VMR_PROTECTION_FAILURE;
		return FN_DONE;
	}
	fs->m = nullptr;
	if (!page_count_severe() || (fs->object->flags & OBJ_PHYS_CONTIG))
		fs->m = vm_page_alloc(fs->object, fs->pindex,
		    (fs->vp != nullptr || fs->object->backing_object)
			? VM_ALLOC_NORMAL
			: VM_ALLOC_ZERO);
	if (fs->m == nullptr) {
		bool contig = fs->object->flags & OBJ_PHYS_CONTIG;
		unlock_and_deallocate(fs);
		if (contig) {
			*rv = VMR_FAILURE;
			return FN_DONE;
		}
		return fault_wait_page(rv);
	}
	return FN_GO_ON;
}

// How many pages to read around the fault, from the entry's advice: none
// for random access, else up to the limits behind and ahead within the
// entry. A sequential run reads all of it ahead, and the clean pages it
// left behind go to the cache (the dirty ones to the inactive queue).
static void fault_readaround(struct faultstate *fs, int *aheadp, int *behindp)
{
	int ahead, behind, is_first_object_locked;
	u_int behavior = fs->entry->entry_flags & EF_BEHAV_MASK;

	if (behavior == EF_BEHAV_RANDOM) {
		ahead = 0;
		behind = 0;
	} else {
		behind = (int)((fs->vaddr - fs->entry->start) >> PAGE_SHIFT);
		if (behind > VM_FAULT_READ_BEHIND)
			behind = VM_FAULT_READ_BEHIND;
		ahead = (int)((fs->entry->end - fs->vaddr) >> PAGE_SHIFT) - 1;
		if (ahead > VM_FAULT_READ_AHEAD)
			ahead = VM_FAULT_READ_AHEAD;
	}
	is_first_object_locked = 0;
	if ((behavior == EF_BEHAV_SEQUENTIAL ||
		(fs->pindex >= fs->entry->last_read &&
		    fs->pindex < fs->entry->last_read + VM_FAULT_SEQ_WINDOW)) &&
	    (fs->first_object == fs->object ||
		(is_first_object_locked = VM_OBJECT_TRYLOCK(fs->first_object))) &&
	    fs->first_object->type != OBJTYPE_DEVICE) {
		// Sequential: what lies behind will not be needed soon.
		vm_pindex_t first = fs->first_pindex > VM_FAULT_CACHE_BEHIND
					? fs->first_pindex - VM_FAULT_CACHE_BEHIND
					: 0;
		lock_queues();
		for (vm_pindex_t t = fs->first_pindex; t > first;) {
			--t;
			vm_page_t mt = vm_page_lookup(fs->first_object, t);
			if (mt == nullptr || mt->valid != VM_PAGE_BITS_ALL)
				break;
			if (mt->busy ||
			    (mt->flags & (PG_BUSY | PG_FAKE | PG_UNMANAGED)) ||
			    mt->hold_count || mt->wire_count)
				continue;
			pmap_remove_all(mt);
			if (mt->dirty)
				vm_page_deactivate(mt);
			else
				vm_page_cache(mt);
		}
		unlock_queues();
		ahead += behind;
		behind = 0;
	}
	if (is_first_object_locked)
		VM_OBJECT_UNLOCK(fs->first_object);
	*aheadp = ahead;
	*behindp = behind;
}

// Asks the object's pager for the page and its neighbours, with the map
// let go meanwhile. A page read is in hand; a read error or a bad index
// ends the fault (a kernel map's read error falls through to zero fill);
// a page with nothing behind it stays to be filled in the first object
// and is dropped in a backing one.
static fault_next fault_read_pager(struct faultstate *fs, int *rv)
{
	vm_page_t marray[VM_FAULT_READ_MAX];
	int faultcount, reqpage, pv, ahead, behind;

	if (!trypager(fs, fs->fault_flags, fs->wired))
		return FN_GO_ON;
	fault_readaround(fs, &ahead, &behind);

	faultcount = vm_fault_additional_pages(fs->m, behind, ahead, marray, &reqpage);
	fs->entry->last_read = fs->pindex + faultcount - behind;

	unlock_map(fs);

	pv = faultcount ? vm_pager_get_pages(fs->object, marray, faultcount, reqpage)
			: PAGER_FAIL;
	if (pv == PAGER_OK) {
		fs->m = vm_page_lookup(fs->object, fs->pindex);
		if (fs->m == nullptr) {
			unlock_and_deallocate(fs);
			return FN_RETRY;
		}
		if (fs->m->valid != VM_PAGE_BITS_ALL)
			vm_page_zero_invalid(fs->m, 1);
		fs->hardfault++;
		return FN_FOUND;
	}
	if (pv == PAGER_ERROR) {
		struct proc *p = curthread != nullptr ? curthread->td_proc : nullptr;
		printf("vm_fault: pager read error, pid %d (%s)\n",
		    p != nullptr ? p->p_pid : 0,
		    p != nullptr ? p->p_comm : "");
	}
	if (pv == PAGER_BAD || (pv == PAGER_ERROR && fs->map != kernel_map)) {
		lock_queues();
		vm_page_free(fs->m);
		unlock_queues();
		fs->m = nullptr;
		unlock_and_deallocate(fs);
		*rv = pv == PAGER_ERROR ? VMR_FAILURE : VMR_PROTECTION_FAILURE;
		return FN_DONE;
	}
	// Nothing there: a backing object's page goes, the first object's
	// stays to be filled.
	if (fs->object != fs->first_object) {
		lock_queues();
		vm_page_free(fs->m);
		unlock_queues();
		fs->m = nullptr;
	}
	return FN_GO_ON;
}

// On down the shadow chain; at its end the first object's page is
// zero-filled (FN_FOUND).
static fault_next fault_next_object(struct faultstate *fs)
{
	if (fs->object == fs->first_object)
		fs->first_m = fs->m;

	vm_object_t next_object = fs->object->backing_object;
	if (next_object == nullptr) {
		if (fs->object != fs->first_object) {
			vm_object_pip_wakeup(fs->object);
			VM_OBJECT_UNLOCK(fs->object);
			fs->object = fs->first_object;
			fs->pindex = fs->first_pindex;
			fs->m = fs->first_m;
			VM_OBJECT_LOCK(fs->object);
		}
		fs->first_m = nullptr;
		if (!(fs->m->flags & PG_ZERO))
			pmap_zero_page(fs->m);
		else
			PCPU_GET(cnt).v_ozfod++;
		PCPU_GET(cnt).v_zfod++;
		fs->m->valid = VM_PAGE_BITS_ALL;
		return FN_FOUND;
	}
	VM_OBJECT_LOCK(next_object);
	vm_object_pip_add(next_object, 1);
	if (fs->object != fs->first_object)
		vm_object_pip_wakeup(fs->object);
	fs->pindex += fs->object->backing_object_offset >> PAGE_SHIFT;
	VM_OBJECT_UNLOCK(fs->object);
	fs->object = next_object;
	return FN_GO_ON;
}

// The page came from a backing object. A write copies it into the first
// object's page, or moves it up when nobody else can see it; a read maps
// it without write.
static void fault_copy_on_write(struct faultstate *fs)
{
	int is_first_object_locked;

	if (!(fs->fault_type & VM_PROT_WRITE)) {
		fs->prot &= ~VM_PROT_WRITE;
		return;
	}
	is_first_object_locked = 0;
	if (fs->object->shadow_count == 1 &&
	    fs->object->ref_count == 1 &&
	    fs->object->handle == nullptr &&
	    (fs->object->type == OBJTYPE_DEFAULT ||
		fs->object->type == OBJTYPE_SWAP) &&
	    (is_first_object_locked = VM_OBJECT_TRYLOCK(fs->first_object)) &&
	    fs->object == fs->first_object->backing_object) {
		// Nobody else can see the backing page: move it up instead of
		// copying.
		lock_queues();
		pmap_remove_all(fs->first_m);
		vm_page_free(fs->first_m);
		vm_page_rename(fs->m, fs->first_object, fs->first_pindex);
		unlock_queues();
		fs->first_m = fs->m;
		fs->m = nullptr;
		PCPU_GET(cnt).v_cow_optim++;
	} else {
		pmap_copy_page(fs->m, fs->first_m);
		fs->first_m->valid = VM_PAGE_BITS_ALL;
	}
	if (fs->m != nullptr) {
		lock_queues();
		vm_page_deactivate(fs->m);
		unlock_queues();
		vm_page_wakeup(fs->m);
	}
	vm_object_pip_wakeup(fs->object);
	VM_OBJECT_UNLOCK(fs->object);
	fs->object = fs->first_object;
	fs->pindex = fs->first_pindex;
	fs->m = fs->first_m;
	if (!is_first_object_locked)
		VM_OBJECT_LOCK(fs->object);
	PCPU_GET(cnt).v_cow_faults++;
}

// The lookup was dropped for the pager: the map must still be the same,
// or the address must still lead to the same object and index (the
// protection narrowed to the new lookup's); else the fault starts over.
static fault_next fault_recheck_map(struct faultstate *fs, int *rv)
{
	if (fs->lookup_still_valid)
		return FN_GO_ON;
	if (!vm_map_trylock_read(fs->map)) {
		release_page(fs);
		unlock_and_deallocate(fs);
		return FN_RETRY;
	}
	fs->lookup_still_valid = 1;
	if (fs->map->version == fs->map_generation)
		return FN_GO_ON;

	vm_object_t retry_object;
	vm_pindex_t retry_pindex;
	vm_prot_t retry_prot;
	int result = vm_map_lookup_locked(&fs->map, fs->vaddr, fs->fault_type,
	    &fs->entry, &retry_object, &retry_pindex, &retry_prot, &fs->wired);
	if (result != VMR_SUCCESS) {
		release_page(fs);
		unlock_and_deallocate(fs);
		if (result == VMR_FAILURE)
			return FN_RETRY;
		*rv = result;
		return FN_DONE;
	}
	if (retry_object != fs->first_object || retry_pindex != fs->first_pindex) {
		release_page(fs);
		unlock_and_deallocate(fs);
		return FN_RETRY;
	}
	fs->prot &= retry_prot;
	return FN_GO_ON;
}

// A page mapped writable: its object may be dirty, it keeps or loses the
// entry's no-sync mark, and a fault that dirties marks it dirty at once
// (its swap copy is stale then).
static void fault_mark_writeable(struct faultstate *fs)
{
	lock_queues();
	vm_page_flag_set(fs->m, PG_WRITEABLE);
	unlock_queues();
	vm_object_set_writeable_dirty(fs->m->object);
	if (fs->entry->entry_flags & EF_NOSYNC) {
		if (fs->m->dirty == 0)
			vm_page_flag_set(fs->m, PG_NOSYNC);
	} else {
		vm_page_flag_clear(fs->m, PG_NOSYNC);
	}
	if (fs->fault_flags & FAULT_DIRTY) {
		vm_page_dirty(fs->m);
		vm_pager_page_unswapped(fs->m);
	}
}

// Enters the translation, and around an ordinary fault the neighbours
// already resident. With no page table to be had the page goes back to
// its object, and the fault waits for memory (a kill ends it) and starts
// over. Called with the object locked; returns with it unlocked.
static fault_next fault_enter(struct faultstate *fs, int *rv)
{
	if (fs->m->valid != VM_PAGE_BITS_ALL) {
		vm_page_zero_invalid(fs->m, 1);
		printf("Warning: page %p partially invalid on fault\n", (void *)fs->m);
	}
	VM_OBJECT_UNLOCK(fs->object);

	if (pmap_enter_try(fs->map->pmap, fs->vaddr, fs->m, fs->prot, fs->wired) !=
	    KERN_SUCCESS) {
		VM_OBJECT_LOCK(fs->object);
		release_page(fs);
		unlock_and_deallocate(fs);
		if (!vm_wait_killable()) {
			*rv = VMR_FAILURE;
			return FN_DONE;
		}
		return FN_RETRY;
	}
	if ((fs->fault_flags & FAULT_WIRE_MASK) == 0 && fs->wired == 0)
		vm_fault_prefault(fs->map->pmap, fs->vaddr, fs->entry);
	return FN_GO_ON;
}

// The page is referenced, wired or unwired as the fault asks (else made
// active) and let go with everything else; the process's fault counts
// say whether the pager was read.
static void fault_finish(struct faultstate *fs)
{
	VM_OBJECT_LOCK(fs->object);
	lock_queues();
	vm_page_flag_set(fs->m, PG_REFERENCED);
	if (fs->fault_flags & FAULT_WIRE_MASK) {
		if (fs->wired)
			vm_page_wire(fs->m);
		else
			vm_page_unwire(fs->m, 1);
	} else {
		vm_page_activate(fs->m);
	}
	unlock_queues();
	vm_page_wakeup(fs->m);

	unlock_and_deallocate(fs);
	struct proc *p = curthread != nullptr ? curthread->td_proc : nullptr;
	if (p != nullptr && (p->p_sflag & PS_INMEM) && p->p_stats != nullptr) {
		if (fs->hardfault)
			p->p_stats->p_ru.ru_majflt++;
		else
			p->p_stats->p_ru.ru_minflt++;
	}
}

extern "C" int vm_fault(vm_map_t map, vm_offset_t vaddr, vm_prot_t fault_type,
    int fault_flags)
{
	struct faultstate fs;
	bool growstack = true;
	fault_next next;
	int rv = VMR_SUCCESS;

	PCPU_GET(cnt).v_vm_faults++;
	fs.vp = nullptr;
	fs.giant = false;
	fs.vaddr = vaddr;
	fs.fault_type = fault_type;
	fs.fault_flags = fault_flags;
	fs.hardfault = 0;

RetryFault:
	next = fault_lookup(&fs, map, &growstack, &rv);
	if (next == FN_GO_ON)
		next = fault_take_object(&fs, &rv);
	if (next == FN_RETRY)
		goto RetryFault;
	if (next == FN_DONE)
		return rv;

	// Down the shadow chain until a page is in hand.
	for (;;) {
		if (fs.object->flags & OBJ_DEAD) {
			unlock_and_deallocate(&fs);
			return VMR_PROTECTION_FAILURE;
		}
		next = fault_resident_page(&fs, &rv);
		if (next == FN_GO_ON)
			next = fault_alloc_page(&fs, &rv);
		if (next == FN_GO_ON || next == FN_READ)
			next = fault_read_pager(&fs, &rv);
		if (next == FN_GO_ON)
			next = fault_next_object(&fs);
		if (next == FN_FOUND)
			break;
		if (next == FN_RETRY)
			goto RetryFault;
		if (next == FN_DONE)
			return rv;
	}

	if (fs.object != fs.first_object)
		fault_copy_on_write(&fs);
	next = fault_recheck_map(&fs, &rv);
	if (next == FN_RETRY)
		goto RetryFault;
	if (next == FN_DONE)
		return rv;
	if (fs.prot & VM_PROT_WRITE)
		fault_mark_writeable(&fs);
	next = fault_enter(&fs, &rv);
	if (next == FN_RETRY)
		goto RetryFault;
	if (next == FN_DONE)
		return rv;
	fault_finish(&fs);
	return VMR_SUCCESS;
}

extern "C" void vm_fault_prefault(pmap_t pmap, vm_offset_t addra,
    vm_map_entry_t entry)
{
	struct thread *td = curthread;
	vm_offset_t addr, starta;
	vm_page_t m, mpte = nullptr;
	vm_object_t object, lobject, backing_object;

	if (td == nullptr || td->td_proc == nullptr ||
	    td->td_proc->p_vmspace == nullptr ||
	    pmap != &td->td_proc->p_vmspace->pmap)
		return;
	object = entry->object.vm_object;
	if (object == nullptr)
		return;

	starta = addra - PFBAK * PAGE_SIZE;
	if (starta < entry->start || starta > addra)
		starta = entry->start;

	for (int i = 0; i < PAGEORDER_SIZE; i++) {
		addr = addra + prefault_pageorder[i];
		if (addr > addra + PFFOR * PAGE_SIZE)
			addr = 0;
		if (addr < starta || addr >= entry->end)
			continue;
		if (!pmap_is_prefaultable(pmap, addr))
			continue;

		vm_pindex_t pindex = ((addr - entry->start) + entry->offset) >>
				     PAGE_SHIFT;
		lobject = object;
		VM_OBJECT_LOCK(lobject);
		while ((m = vm_page_lookup(lobject, pindex)) == nullptr &&
		    lobject->type == OBJTYPE_DEFAULT &&
		    (backing_object = lobject->backing_object) != nullptr) {
			if (lobject->backing_object_offset & PAGE_MASK)
				break;
			pindex += lobject->backing_object_offset >> PAGE_SHIFT;
			VM_OBJECT_LOCK(backing_object);
			VM_OBJECT_UNLOCK(lobject);
			lobject = backing_object;
		}
		if (m == nullptr) {
			VM_OBJECT_UNLOCK(lobject);
			break;
		}
		if (m->valid == VM_PAGE_BITS_ALL &&
		    !(m->flags & (PG_BUSY | PG_FAKE)) && m->busy == 0) {
			lock_queues();
			if (VM_PAGE_INQUEUE2(m, PQ_CACHE))
				vm_page_deactivate(m);
			mpte = pmap_enter_quick(pmap, addr, m, mpte);
			unlock_queues();
		}
		VM_OBJECT_UNLOCK(lobject);
	}
}

extern "C" int vm_fault_quick(caddr_t v, int prot)
{
	int r = fubyte(v);

	// A failed read has nothing to write back.
	if (r == -1)
		return -1;
	if (prot & VM_PROT_WRITE)
		r = subyte(v, r);
	return r == -1 ? -1 : 0;
}

extern "C" int vm_fault_wire(vm_map_t map, vm_offset_t start, vm_offset_t end,
    int user_wire, int fictitious)
{
	int rv;

	for (vm_offset_t va = start; va < end; va += PAGE_SIZE) {
		rv = user_wire ? vm_fault(map, va, VM_PROT_READ, FAULT_USER_WIRE)
			       : vm_fault(map, va, VM_PROT_READ | VM_PROT_WRITE,
				     FAULT_CHANGE_WIRING);
		if (rv != VMR_SUCCESS) {
			if (va != start)
				vm_fault_unwire(map, start, va, fictitious);
			return rv;
		}
	}
	return VMR_SUCCESS;
}

extern "C" void vm_fault_unwire(vm_map_t map, vm_offset_t start,
    vm_offset_t end, int fictitious)
{
	pmap_t pmap = vm_map_pmap(map);

	for (vm_offset_t va = start; va < end; va += PAGE_SIZE) {
		vm_paddr_t pa = pmap_extract(pmap, va);
		if (pa == 0)
			continue;
		pmap_change_wiring(pmap, va, 0);
		if (!fictitious) {
			lock_queues();
			vm_page_unwire(PHYS_TO_VM_PAGE(pa), 1);
			unlock_queues();
		}
	}
}

extern "C" void vm_fault_copy_entry(vm_map_t dst_map, vm_map_t src_map __unused,
    vm_map_entry_t dst_entry, vm_map_entry_t src_entry)
{
	vm_object_t backing_object, dst_object, object, src_object;
	vm_page_t dst_m, src_m;
	vm_prot_t prot;

	src_object = src_entry->object.vm_object;
	dst_object = vm_object_allocate(OBJTYPE_DEFAULT,
	    atop(dst_entry->end - dst_entry->start));
	dst_entry->object.vm_object = dst_object;
	dst_entry->offset = 0;
	prot = dst_entry->max_prot;

	vm_pindex_t dst_pindex = 0;
	for (vm_offset_t vaddr = dst_entry->start; vaddr < dst_entry->end;
	     vaddr += PAGE_SIZE, dst_pindex++) {
		VM_OBJECT_LOCK(dst_object);
		while ((dst_m = vm_page_alloc(dst_object, dst_pindex,
			    VM_ALLOC_NORMAL)) == nullptr) {
			VM_OBJECT_UNLOCK(dst_object);
			vm_wait();
			VM_OBJECT_LOCK(dst_object);
		}
		VM_OBJECT_UNLOCK(dst_object);

		vm_pindex_t pindex = atop(src_entry->offset) + dst_pindex;
		object = src_object;
		VM_OBJECT_LOCK(object);
		while ((src_m = vm_page_lookup(object, pindex)) == nullptr &&
		    !(src_entry->prot & VM_PROT_WRITE) &&
		    (backing_object = object->backing_object) != nullptr) {
			VM_OBJECT_LOCK(backing_object);
			pindex += object->backing_object_offset >> PAGE_SHIFT;
			VM_OBJECT_UNLOCK(object);
			object = backing_object;
		}
		if (src_m == nullptr)
			panic("vm_fault_copy_wired: page missing");
		pmap_copy_page(src_m, dst_m);
		VM_OBJECT_UNLOCK(object);
		dst_m->valid = VM_PAGE_BITS_ALL;
		// The child's only copy, in an object with no pager: left clean,
		// the page daemon would drop it and it would come back zeroed.
		vm_page_dirty(dst_m);

		pmap_enter(dst_map->pmap, vaddr, dst_m, prot, 0);
		VM_OBJECT_LOCK(dst_object);
		lock_queues();
		if (prot & VM_PROT_WRITE)
			vm_page_flag_set(dst_m, PG_WRITEABLE);
		vm_page_activate(dst_m);
		unlock_queues();
		vm_page_wakeup(dst_m);
		VM_OBJECT_UNLOCK(dst_object);
	}
}

extern "C" int vm_fault_additional_pages(vm_page_t m, int rbehind, int rahead,
    vm_page_t *marray, int *reqpage)
{
	vm_object_t object = m->object;
	vm_pindex_t pindex = m->pindex, startpindex, endpindex, tpindex;
	int cbehind, cahead, i;
	vm_page_t rtm;

	if (object->type == OBJTYPE_DEVICE) {
		*reqpage = 0;
		marray[0] = m;
		return 1;
	}
	if (!vm_pager_has_page(object, pindex, &cbehind, &cahead))
		return 0;
	if (cbehind == 0 && cahead == 0) {
		*reqpage = 0;
		marray[0] = m;
		return 1;
	}
	if (rahead > cahead)
		rahead = cahead;
	if (rbehind > cbehind)
		rbehind = cbehind;

	if ((int)(cnt.v_free_count + cnt.v_cache_count) -
		(int)cnt.v_free_reserved < rbehind + rahead) {
		pagedaemon_wakeup();
		marray[0] = m;
		*reqpage = 0;
		return 1;
	}

	startpindex = pindex > (vm_pindex_t)rbehind ? pindex - rbehind : 0;
	for (tpindex = pindex; tpindex > startpindex;) {
		--tpindex;
		if (vm_page_lookup(object, tpindex) != nullptr) {
			startpindex = tpindex + 1;
			break;
		}
	}
	i = 0;
	for (tpindex = startpindex; tpindex < pindex; i++, tpindex++) {
		rtm = vm_page_alloc(object, tpindex, VM_ALLOC_NORMAL);
		if (rtm == nullptr) {
			lock_queues();
			for (int j = 0; j < i; j++)
				vm_page_free(marray[j]);
			unlock_queues();
			marray[0] = m;
			*reqpage = 0;
			return 1;
		}
		marray[i] = rtm;
	}
	marray[i] = m;
	*reqpage = i;
	i++;

	endpindex = pindex + rahead + 1;
	if (endpindex > object->size)
		endpindex = object->size;
	for (tpindex = pindex + 1; tpindex < endpindex; i++, tpindex++) {
		if (vm_page_lookup(object, tpindex) != nullptr)
			break;
		rtm = vm_page_alloc(object, tpindex, VM_ALLOC_NORMAL);
		if (rtm == nullptr)
			break;
		marray[i] = rtm;
	}
	return i;
}
