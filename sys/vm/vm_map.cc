// Address maps: the entry list and splay tree with free-space bookkeeping,
// insert/find/clip/merge/delete, locking, the fault lookup, the range
// operations (protection, inheritance, wiring, advice, sync, submaps,
// stacks, prefault) and the address spaces built on a user map.

#include "vm/vm_map.h"

#include "ddb/ddb.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/sysent.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "i386/include/atomic.h"
#include "vm/swap_pager.h"
#include "vm/uma.h"
#include "vm/vm_extern.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pager.h"

// The object flag that keeps an anonymous object whole at fork.
#ifndef OBJ_NOSPLIT
#define OBJ_NOSPLIT 0x0010
#endif
#ifndef P_SYSTEM
#define P_SYSTEM 0x00200
#endif

namespace {
constexpr int PRI_VM = 68;
// The two RLIMIT_ constants are the `which` argument handed to lim_cur. proc_limit also compares
// against RLIMIT_STACK_ to pick its fallback.
constexpr int RLIMIT_STACK_ = 3;
constexpr int RLIMIT_VMEM_ = 10;
} // namespace

// Resource limits belong to the process code; until it provides them the
// stack limit is maxssiz and address space is unlimited.
extern "C" uint64_t lim_cur(struct proc *p, int which) __attribute__((weak));

// Three things must hold before lim_cur is called: the weak symbol was linked in, there is a
// process, and the process has a limit record. Otherwise the stack gets maxssiz and everything
// else gets all ones, so that comparisons such as size + growth > limit don't trip.
static uint64_t proc_limit(struct proc *p, int which)
{
	if (&lim_cur != nullptr && p != nullptr && p->p_limit != nullptr)
		return lim_cur(p, which);
	return which == RLIMIT_STACK_ ? (uint64_t)maxssiz : ~(uint64_t)0;
}

extern "C" {
struct vmspace vmspace0;
int vm_mpsafe = 1;
struct mtx map_sleep_mtx;
}

SYSCTL_INT(_debug, OID_AUTO, mpsafevm, CTLFLAG_RD, &vm_mpsafe, 0,
    "Enable/disable MPSAFE virtual memory support");
// The value can be set from the boot environment, while the sysctl above is read-only. With it at
// zero, vm_map_delete and vm_map_sync take Giant around pmap_remove for the maps that need it.
TUNABLE_INT("debug.mpsafevm", &vm_mpsafe);

// ---------------------------------------------------------------------
// Records. The zone allocator hands these four out: "MAP ENTRY" (user
// maps, may sleep), "KMAP ENTRY" (system maps, never sleeps; once
// vm_init2 gives it its own object it takes pages without touching any
// map, so entry allocation cannot recurse into the kernel map), "MAP" and
// "VMSPACE".

MALLOC_DEFINE(M_VMMAP, "VM map", "address maps, entries and spaces");

// Entries set aside at start-up, so that system maps can be built before vm_init2 gives the zone
// its own object.
#define KMAP_ENTRIES_INIT 128

extern "C" {
uma_zone_t kmapentzone;
struct vm_object kmapentobj;
}
static uma_zone_t mapentzone, mapzone, vmspace_zone;

static vm_map_entry_t mapent_alloc(void)
{
	return (vm_map_entry_t)uma_zalloc(mapentzone, M_WAITOK);
}

static void mapent_release(vm_map_entry_t e) { uma_zfree(mapentzone, e); }

static vm_map_t map_item_alloc(void)
{
	return (vm_map_t)uma_zalloc(mapzone, M_WAITOK);
}

// The rest of the record is filled in by vmspace_alloc. extra_resident is cleared here because an
// item coming back from the zone still holds what its last user left.
static struct vmspace *vmspace_item_alloc(void)
{
	auto *vm = (struct vmspace *)uma_zalloc(vmspace_zone, M_WAITOK);
	vm->extra_resident = 0;
	return vm;
}

static void vmspace_item_release(struct vmspace *vm)
{
	uma_zfree(vmspace_zone, vm);
}

// Runs when the zone first makes an item, not on each allocation. The locks and the pmap set up
// here therefore outlive a single use, which is why vmspace_dofree has to hand the item back with
// an empty map and no translations.
static int vmspace_zinit(void *mem, int size, int flags)
{
	auto *vm = (struct vmspace *)mem;
	vm_map_zinit(&vm->map, size, flags);
	pmap_pinit(&vm->pmap);
	return 0;
}

// Undoes vmspace_zinit in reverse order: the pmap was set up last and goes first.
static void vmspace_zfini(void *mem, int size)
{
	auto *vm = (struct vmspace *)mem;
	pmap_release(&vm->pmap);
	vm_map_zfini(&vm->map, size);
}

// ---------------------------------------------------------------------
// Start-up, creation and locking.

extern "C" void vm_map_startup(void)
{
	// Every map that waits shares this one mutex. It guards no map data; it closes the gap between
	// unlocking a map and falling asleep on it.
	mtx_init(&map_sleep_mtx, "vm map sleep mutex", nullptr, MTX_DEF);
	mapzone = uma_zcreate("MAP", sizeof(struct vm_map), nullptr, nullptr,
	    vm_map_zinit, vm_map_zfini, UMA_ALIGN_PTR, UMA_ZONE_NOFREE);
	uma_prealloc(mapzone, 10);
	// No item constructor or initialiser is given, so an entry comes back with stale contents.
	// Whoever calls vm_map_entry_create must fill every field, as vm_map_insert does, or copy a
	// whole entry over it, as the clip and fork code does.
	kmapentzone = uma_zcreate("KMAP ENTRY", sizeof(struct vm_map_entry), nullptr,
	    nullptr, nullptr, nullptr, UMA_ALIGN_PTR, UMA_ZONE_MTXCLASS | UMA_ZONE_VM);
	uma_prealloc(kmapentzone, KMAP_ENTRIES_INIT);
	mapentzone = uma_zcreate("MAP ENTRY", sizeof(struct vm_map_entry), nullptr,
	    nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
	uma_prealloc(mapentzone, 128);
}

// Both locks are made for every map, because system_map, which decides which one is used, is set
// only after creation. The counters start at zero here and are not reset by _vm_map_init.
extern "C" int vm_map_zinit(void *mem, int size __unused, int flags __unused)
{
	auto *map = (vm_map_t)mem;
	map->nentries = 0;
	map->size = 0;
	map->accounted_size = 0;
	mtx_init(&map->system_mtx, "system map", nullptr, MTX_DEF | MTX_DUPOK);
	sx_init(&map->lock, "user map");
	return 0;
}

extern "C" void vm_map_zfini(void *mem, int size __unused)
{
	auto *map = (vm_map_t)mem;
	mtx_destroy(&map->system_mtx);
	sx_destroy(&map->lock);
}

// Makes the map empty and sets its bounds. The header is both the sentinel of the circular entry
// list and the holder of the range: header.start is the lowest address and header.end the first
// one past the top. The locks, nentries and the sizes are left alone, since a recycled map had its
// counts brought down as its entries were deleted. The pmap is left for the caller to set.
extern "C" void _vm_map_init(vm_map_t map, vm_offset_t min, vm_offset_t max)
{
	map->header.next = map->header.prev = &map->header;
	map->header.left = map->header.right = nullptr;
	map->header.entry_flags = 0;
	map->needs_wakeup = 0;
	map->system_map = 0;
	map->flags = 0;
	map->header.start = min;
	map->header.end = max;
	map->root = nullptr;
	map->version = 0;
}

// For a map that does not come from the zone, so the zone's initialiser has to be run by hand
// first. map->pmap still has to be set by the caller.
extern "C" void vm_map_init(vm_map_t map, vm_offset_t min, vm_offset_t max)
{
	vm_map_zinit(map, sizeof(*map), 0);
	_vm_map_init(map, min, max);
}

extern "C" vm_map_t vm_map_create(pmap_t pmap, vm_offset_t min, vm_offset_t max)
{
	vm_map_t map = map_item_alloc();
	_vm_map_init(map, min, max);
	map->pmap = pmap;
	return map;
}

// The "read" lock is exclusive too; only the write forms bump version.
extern "C" void _vm_map_lock(vm_map_t map, const char *file, int line)
{
	if (map->system_map)
		_mtx_lock_flags(&map->system_mtx, 0, file, line);
	else
		(void)_sx_xlock(&map->lock, 0, file, line);
	// Bumped after the lock is held, so version is covered by the lock. A thread that drops the
	// lock and takes it again compares: old version + 1 means nobody else wrote in between,
	// anything more means its entry pointers may be stale and must be looked up again.
	map->version++;
}

extern "C" void _vm_map_unlock(vm_map_t map, const char *file, int line)
{
	if (map->system_map)
		_mtx_unlock_flags(&map->system_mtx, 0, file, line);
	else
		_sx_xunlock(&map->lock, file, line);
}

// Leaves version unchanged, so a reader that lets go of the map can tell by an equal version that
// no writer came in, as vm_map_sync does.
extern "C" void _vm_map_lock_read(vm_map_t map, const char *file, int line)
{
	if (map->system_map)
		_mtx_lock_flags(&map->system_mtx, 0, file, line);
	else
		(void)_sx_xlock(&map->lock, 0, file, line);
}

// Both kinds of hold are the same exclusive lock, so the write unlock serves here too.
extern "C" void _vm_map_unlock_read(vm_map_t map, const char *file, int line)
{
	_vm_map_unlock(map, file, line);
}

// Version moves only when the lock was obtained; a failed try must not touch it, since the holder
// may be relying on the count.
extern "C" int _vm_map_trylock(vm_map_t map, const char *file, int line)
{
	int ok = map->system_map ? _mtx_trylock(&map->system_mtx, 0, file, line)
				 : _sx_try_xlock(&map->lock, file, line);
	if (ok)
		map->version++;
	return ok != 0;
}

extern "C" int _vm_map_trylock_read(vm_map_t map, const char *file, int line)
{
	int ok = map->system_map ? _mtx_trylock(&map->system_mtx, 0, file, line)
				 : _sx_try_xlock(&map->lock, file, line);
	return ok != 0;
}

// The reader already has the lock exclusively, so nothing is released and entries found before the
// call stay valid. Only the version has to move, to tell others that the map is about to change.
// The result is 0 in every case, meaning the upgrade succeeded.
extern "C" int _vm_map_lock_upgrade(vm_map_t map, const char *file __unused,
    int line __unused)
{
	map->version++;
	return 0;
}

// Nothing to do: read and write holds are the same lock, and the version bump of the upgrade
// stays.
extern "C" void _vm_map_lock_downgrade(vm_map_t map __unused,
    const char *file __unused, int line __unused)
{
}

// Called with the map locked, returns with it unlocked. The sleep mutex is taken before the map is
// released, so a waker that changes the map afterwards blocks in vm_map_wakeup until this thread
// is really asleep. In the other order the wakeup could fall between the unlock and the sleep and
// be lost. PDROP leaves the mutex released on return, so the caller retakes only the map lock.
extern "C" int vm_map_unlock_and_wait(vm_map_t map)
{
	mtx_lock(&map_sleep_mtx);
	vm_map_unlock(map);
	return msleep(&map->root, &map_sleep_mtx, PDROP | PRI_VM, "vmmaps", 0);
}

extern "C" void vm_map_wakeup(vm_map_t map)
{
	// Taking and dropping the mutex looks idle but orders this call after any thread that is
	// between its map unlock and its msleep. Once the mutex has been obtained, such a thread is on
	// the sleep queue and the wakeup reaches it.
	mtx_lock(&map_sleep_mtx);
	mtx_unlock(&map_sleep_mtx);
	wakeup(&map->root);
}

// The choice of zone follows map->system_map, and vm_map_entry_dispose makes the same choice, so
// system_map must not change while a map has entries. The result is not null: the system path
// panics instead, and the user path waits.
extern "C" vm_map_entry_t vm_map_entry_create(vm_map_t map)
{
	vm_map_entry_t e;

	if (map->system_map) {
		// A system map is locked with a mutex, under which sleeping is not allowed, hence
		// M_NOWAIT.
		e = (vm_map_entry_t)uma_zalloc(kmapentzone, M_NOWAIT);
		if (e == nullptr)
			panic("vm_map_entry_create: kernel resources exhausted");
	} else {
		e = mapent_alloc();
	}
	return e;
}

extern "C" void vm_map_entry_dispose(vm_map_t map, vm_map_entry_t entry)
{
	if (map->system_map)
		uma_zfree(kmapentzone, entry);
	else
		mapent_release(entry);
}

// ---------------------------------------------------------------------
// The splay tree. Every node's max_free is the largest gap_after in its
// subtree; whoever changes a node's children or gap recomputes it.

static inline vm_size_t subtree_free(vm_map_entry_t e)
{
	return e != nullptr ? e->max_free : 0;
}

static inline void entry_fix_free(vm_map_entry_t e)
{
	// For example, with a gap of 0x1000 after the entry itself, 0x3000 as the left subtree's
	// max_free and 0x2000 as the right's, the result is 0x3000. Both children must be correct
	// already, so callers fix nodes from the bottom up.
	vm_size_t m = e->gap_after;
	if (subtree_free(e->left) > m)
		m = subtree_free(e->left);
	if (subtree_free(e->right) > m)
		m = subtree_free(e->right);
	e->max_free = m;
}

// The next entry's start, or the map's end for the last entry.
static inline vm_offset_t next_start(vm_map_t map, vm_map_entry_t e)
{
	return e->next == &map->header ? map->header.end : e->next->start;
}

// Top-down splay: brings the entry holding addr to the root, or, if no entry holds it, a neighbour
// of the hole that addr lies in. The caller must store the result as the new root, or else know
// that the root it gets is a given entry. Only child links and max_free change; the list order and
// gap_after don't.
extern "C" vm_map_entry_t vm_map_entry_splay(vm_offset_t addr, vm_map_entry_t root)
{
	vm_map_entry_t x, y, llist = nullptr, rlist = nullptr;

	if ((x = root) == nullptr)
		return nullptr;
	// Nodes left of addr are chained through right, those right of it
	// through left; the chains are hung back on at the end.
	for (;;) {
		if (addr < x->start) {
			y = x->left;
			if (y == nullptr)
				break;
			// Two steps in the same direction rotate first. This is what halves the depth of long
			// one-sided paths and keeps the amortised cost logarithmic. The node that was rotated
			// down gets its max_free now, as it will not be visited again.
			if (addr < y->start && y->left != nullptr) {
				x->left = y->right;
				y->right = x;
				entry_fix_free(x);
				x = y;
				y = x->left;
			}
			// x and its right subtree lie above addr. x->left is borrowed as the chain link, so
			// x->max_free is wrong until the second loop below hangs the real subtree back on.
			x->left = rlist;
			rlist = x;
			x = y;
		} else if (addr >= x->end) {
			y = x->right;
			if (y == nullptr)
				break;
			if (addr >= y->end && y->right != nullptr) {
				x->right = y->left;
				y->left = x;
				entry_fix_free(x);
				x = y;
				y = x->right;
			}
			x->right = llist;
			llist = x;
			x = y;
		} else {
			break;
		}
	}
	// The final node's own subtrees become the innermost pieces. Each chain is then unwound from
	// its most recent node, which lies closest to addr, outwards; a node's max_free is computed
	// after its new child's, so the values are right all the way up.
	vm_map_entry_t ltree = x->left, rtree = x->right;
	while ((y = llist) != nullptr) {
		llist = y->right;
		y->right = ltree;
		entry_fix_free(y);
		ltree = y;
	}
	while ((y = rlist) != nullptr) {
		rlist = y->left;
		y->left = rtree;
		entry_fix_free(y);
		rtree = y;
	}
	x->left = ltree;
	x->right = rtree;
	entry_fix_free(x);
	return x;
}

// Puts entry into the list behind `after` and makes it the tree root. entry->start and end must be
// set and must fit in the gap, because the gaps of both neighbours are computed from them. It
// takes no object reference and does not touch the map's size.
extern "C" void vm_map_entry_link(vm_map_t map, vm_map_entry_t after,
    vm_map_entry_t entry)
{
	map->nentries++;
	entry->prev = after;
	entry->next = after->next;
	entry->next->prev = entry;
	after->next = entry;

	// With `after` splayed to the root, everything right of it lies above the new entry. So that
	// subtree moves over to entry, and `after` with its left subtree becomes entry's left child.
	// The splay result can be ignored: it is `after` itself, as its start address lies inside it.
	if (after != &map->header) {
		if (after != map->root)
			(void)vm_map_entry_splay(after->start, map->root);
		entry->right = after->right;
		entry->left = after;
		after->right = nullptr;
		// The old gap is split in two. If `after` ends at 0x3000 and the next entry starts at
		// 0x9000, linking 0x5000-0x6000 gives `after` a gap of 0x2000 and entry one of 0x3000.
		after->gap_after = entry->start - after->end;
		entry_fix_free(after);
	} else {
		entry->right = map->root;
		entry->left = nullptr;
	}
	entry->gap_after = next_start(map, entry) - entry->end;
	entry_fix_free(entry);
	map->root = entry;
}

// Takes the entry out of the list and tree but neither frees it nor adjusts the map's size. Its
// own prev, next, start and end stay readable, and vm_map_simplify_entry uses them after the call.
extern "C" void vm_map_entry_unlink(vm_map_t map, vm_map_entry_t entry)
{
	vm_map_entry_t root;

	if (entry != map->root)
		(void)vm_map_entry_splay(entry->start, map->root);
	if (entry->left != nullptr) {
		// Every address in the left subtree is below entry->start, so this splay brings up the
		// predecessor, which then has no right child. The right subtree can be hung there, and the
		// predecessor's gap now reaches to the start of the entry after the removed one.
		root = vm_map_entry_splay(entry->start, entry->left);
		root->right = entry->right;
		root->gap_after = next_start(map, entry) - root->end;
		entry_fix_free(root);
	} else {
		root = entry->right;
	}
	map->root = root;

	entry->prev->next = entry->next;
	entry->next->prev = entry->prev;
	map->nentries--;
}

// Must be called after an entry's end, or the start of the entry behind it, has moved. The entry
// is splayed to the root first, so that it has no ancestors whose max_free would go stale.
extern "C" void vm_map_entry_resize_free(vm_map_t map, vm_map_entry_t entry)
{
	if (entry != map->root)
		map->root = vm_map_entry_splay(entry->start, map->root);
	entry->gap_after = next_start(map, entry) - entry->end;
	entry_fix_free(entry);
}

// Returns 1 and the holding entry, or 0 and the entry just before address, which is the header
// when there is none. Callers use that predecessor as the insertion point and its next as the
// first entry above. Even a lookup reshapes the tree, so the map lock must be held exclusively,
// read hold included.
extern "C" int vm_map_lookup_entry(vm_map_t map, vm_offset_t address,
    vm_map_entry_t *entry)
{
	vm_map_entry_t cur = map->root;

	if (cur == nullptr) {
		*entry = &map->header;
		return 0;
	}
	cur = vm_map_entry_splay(address, cur);
	map->root = cur;
	// After the splay the root is the holder or one of the hole's two neighbours. If it starts at
	// or below address it is the holder or the predecessor; otherwise it is the successor and its
	// prev is wanted.
	if (address >= cur->start) {
		*entry = cur;
		return address < cur->end;
	}
	*entry = cur->prev;
	return 0;
}

// ---------------------------------------------------------------------
// Insert, find space, clip, merge, delete.

static u_int insert_flags_to_entry(int cow)
{
	u_int f = 0;
	if (cow & MI_COPY_ON_WRITE)
		f |= EF_COW | EF_NEEDS_COPY;
	if (cow & MI_NOFAULT)
		f |= EF_NOFAULT;
	if (cow & MI_DISABLE_SYNCER)
		f |= EF_NOSYNC;
	if (cow & MI_DISABLE_COREDUMP)
		f |= EF_NOCORE;
	if (cow & MI_ENABLE_COREDUMP)
		f |= EF_CORE;
	if (cow & MI_PHYS_CONTIG)
		f |= EF_PHYS_CONTIG;
	if (cow & MI_FAULT_NOP)
		f |= EF_FAULT_NOP;
	if (cow & MI_ACCOUNTED)
		f |= EF_ACCOUNTED;
	return f;
}

// The flag test must agree between adding and removing, so an entry's EF_ACCOUNTED may not change
// while it is in the map. Merging entries needs no call here, as the total stays the same.
static inline void map_account(vm_map_t map, vm_map_entry_t e, vm_size_t len,
    bool add)
{
	if (add) {
		map->size += len;
		if (e->entry_flags & EF_ACCOUNTED)
			map->accounted_size += len;
	} else {
		map->size -= len;
		if (e->entry_flags & EF_ACCOUNTED)
			map->accounted_size -= len;
	}
}

// Maps [start, end) with the map locked by the caller. On success the map takes over the caller's
// reference to a given object; on failure the caller still has it. With no object it first tries
// to stretch the entry that ends at start, so growing a heap piece by piece doesn't pile up
// entries. After success the range may therefore be part of a larger entry.
extern "C" int vm_map_insert(vm_map_t map, vm_object_t object, uint64_t offset,
    vm_offset_t start, vm_offset_t end, vm_prot_t prot, vm_prot_t max_prot,
    int cow)
{
	vm_map_entry_t new_entry, prev_entry, temp_entry;

	// start >= end turns down an empty range and also one whose end wrapped past the top of the
	// address space, which vm_map_find relies on because it adds the length unchecked.
	if (start < map->header.start || end > map->header.end || start >= end)
		return VMR_INVALID_ADDRESS;
	// When start is free, temp_entry is the entry below the hole. Only the entry after it can then
	// overlap the range, so one comparison settles the rest.
	if (vm_map_lookup_entry(map, start, &temp_entry))
		return VMR_NO_SPACE;
	prev_entry = temp_entry;
	if (prev_entry->next != &map->header && prev_entry->next->start < end)
		return VMR_NO_SPACE;

	u_int protoeflags = insert_flags_to_entry(cow);

	if (object != nullptr) {
		// An object that others hold or shadow can no longer be taken as mapped once. If the flag
		// stayed, vm_map_entry_delete could throw away pages that another mapping still shows.
		VM_OBJECT_LOCK(object);
		if (object->ref_count > 1 || object->shadow_count != 0)
			vm_object_clear_flag(object, OBJ_ONE_MAPPING);
		VM_OBJECT_UNLOCK(object);
	} else if (prev_entry != &map->header &&
	    prev_entry->entry_flags == protoeflags && prev_entry->end == start &&
	    prev_entry->wired_count == 0 &&
	    (prev_entry->object.vm_object == nullptr ||
		// An object another entry or process also holds (a shared
		// mapping after fork) would keep this private range's pages
		// alive, and charged to the other holder, after it goes.
		(prev_entry->object.vm_object->ref_count == 1 &&
		vm_object_coalesce(prev_entry->object.vm_object,
		    prev_entry->offset, (vm_size_t)(start - prev_entry->start),
		    (vm_size_t)(end - start))))) {
		// The object now covers the new range, but one entry can carry only one protection and
		// inheritance. When these match, the old entry is simply lengthened, and it may then touch
		// its successor, so a merge is tried.
		if (prev_entry->inheritance == VM_INHERIT_DEFAULT &&
		    prev_entry->prot == prot && prev_entry->max_prot == max_prot) {
			map_account(map, prev_entry, end - prev_entry->end, true);
			prev_entry->end = end;
			vm_map_entry_resize_free(map, prev_entry);
			vm_map_simplify_entry(map, prev_entry);
			return VMR_SUCCESS;
		}
		// Different attributes: share the extended object instead.
		object = prev_entry->object.vm_object;
		// The new range continues the object where the previous entry stops. If that entry spans
		// 0x4000 bytes from offset 0x1000, the new one begins at 0x5000. Two entries now point to
		// the object, hence the extra reference.
		offset = prev_entry->offset + (prev_entry->end - prev_entry->start);
		vm_object_reference(object);
	}

	new_entry = vm_map_entry_create(map);
	new_entry->start = start;
	new_entry->end = end;
	new_entry->entry_flags = protoeflags;
	new_entry->object.vm_object = object;
	new_entry->offset = offset;
	new_entry->grow_room = 0;
	new_entry->inheritance = VM_INHERIT_DEFAULT;
	new_entry->prot = prot;
	new_entry->max_prot = max_prot;
	new_entry->wired_count = 0;
	new_entry->last_read = 0;
	vm_map_entry_link(map, prev_entry, new_entry);
	map_account(map, new_entry, end - start, true);

	if (cow & (MI_PREFAULT | MI_PREFAULT_PARTIAL))
		vm_map_pmap_enter(map, start, prot, object, atop(offset),
		    end - start, cow & MI_PREFAULT_PARTIAL);
	return VMR_SUCCESS;
}

// First fit at or above start, in logarithmic time by way of max_free. Returns 0 and sets *addr,
// or returns 1 when nothing fits. The space is not reserved, so the map must stay locked until the
// insert.
extern "C" int vm_map_findspace(vm_map_t map, vm_offset_t start,
    vm_size_t length, vm_offset_t *addr)
{
	vm_map_entry_t entry;
	vm_offset_t st;

	if (start < map->header.start)
		start = map->header.start;
	// The second test catches a sum that wrapped to a small number and would pass the first.
	if (start + length > map->header.end || start + length < start)
		return 1;

	if (map->root == nullptr) {
		*addr = start;
		goto found;
	}
	// After the splay there are three places to look, in rising address order: before the root, in
	// the gap right after it, and in its right subtree. The left subtree lies wholly below start
	// and can be skipped.
	map->root = vm_map_entry_splay(start, map->root);
	if (start + length <= map->root->start) {
		*addr = start;
		goto found;
	}
	// start may lie inside the root entry or in the gap after it, so the search begins at the
	// later of start and the root's end. With a root ending at 0x3000, a gap of 0x1000 and a
	// length of 0x2000, the gap is too small and the search goes right.
	st = start > map->root->end ? start : map->root->end;
	if (map->root->end + map->root->gap_after >= st &&
	    map->root->end + map->root->gap_after - st >= length) {
		*addr = st;
		goto found;
	}
	entry = map->root->right;
	if (entry == nullptr || entry->max_free < length)
		return 1;
	// The loop keeps entry->max_free >= length. It prefers the left subtree, then the entry's own
	// gap, then the right, which yields the lowest address that fits. If none of the three has
	// room, the stored max_free contradicts the tree, hence the panic.
	for (;;) {
		if (entry->left != nullptr && entry->left->max_free >= length) {
			entry = entry->left;
		} else if (entry->gap_after >= length) {
			*addr = entry->end;
			goto found;
		} else if (entry->right != nullptr) {
			entry = entry->right;
		} else {
			panic("vm_map_findspace: max_free corrupt");
		}
	}
found:
	// Kernel page tables have to reach as far as the address handed out. Growing them here, before
	// the address is used, covers every caller that searches the kernel map.
	if (map == kernel_map) {
		vm_offset_t end = round_page(*addr + length);
		if (end > kernel_vm_end)
			pmap_growkernel(end);
	}
	return 0;
}

// Searching and inserting happen under one hold of the lock, so no other thread can take the hole
// in between. With find_space zero, *addr is used as it stands and an overlap gives VMR_NO_SPACE.
extern "C" int vm_map_find(vm_map_t map, vm_object_t object, uint64_t offset,
    vm_offset_t *addr, vm_size_t length, int find_space, vm_prot_t prot,
    vm_prot_t max_prot, int cow)
{
	vm_offset_t start = *addr;
	int rv;

	vm_map_lock(map);
	if (find_space) {
		if (vm_map_findspace(map, start, length, addr)) {
			vm_map_unlock(map);
			return VMR_NO_SPACE;
		}
		start = *addr;
	}
	rv = vm_map_insert(map, object, offset, start, start + length, prot,
	    max_prot, cow);
	vm_map_unlock(map);
	return rv;
}

// Joins entry with either neighbour when they are alike in every attribute and continue the same
// object. The entry passed in is the one that survives, so a caller walking the list may keep
// using its pointer, but pointers to its neighbours may be dead afterwards. Each of the joined
// entries held an object reference, so one is given back.
extern "C" void vm_map_simplify_entry(vm_map_t map, vm_map_entry_t entry)
{
	vm_map_entry_t next, prev;

	// An entry in transition belongs to a thread that may have dropped the lock and will look for
	// it again by address, so it must not be absorbed.
	if (entry->entry_flags & (EF_IN_TRANSITION | EF_SUBMAP))
		return;

	prev = entry->prev;
	if (prev != &map->header) {
		vm_size_t prevsize = prev->end - prev->start;
		if (prev->end == entry->start &&
		    prev->object.vm_object == entry->object.vm_object &&
		    (prev->object.vm_object == nullptr ||
			prev->offset + prevsize == entry->offset) &&
		    prev->entry_flags == entry->entry_flags &&
		    prev->prot == entry->prot &&
		    prev->max_prot == entry->max_prot &&
		    prev->inheritance == entry->inheritance &&
		    prev->wired_count == entry->wired_count) {
			// The predecessor leaves the tree before entry->start moves down over its range;
			// otherwise two entries would briefly cover the same addresses. The entry before it
			// then needs its gap recomputed, because unlinking widened that gap up to the old
			// start.
			vm_map_entry_unlink(map, prev);
			entry->start = prev->start;
			entry->offset = prev->offset;
			if (entry->prev != &map->header)
				vm_map_entry_resize_free(map, entry->prev);
			if (prev->object.vm_object != nullptr)
				vm_object_deallocate(prev->object.vm_object);
			vm_map_entry_dispose(map, prev);
		}
	}

	next = entry->next;
	if (next != &map->header) {
		vm_size_t esize = entry->end - entry->start;
		if (entry->end == next->start &&
		    next->object.vm_object == entry->object.vm_object &&
		    (entry->object.vm_object == nullptr ||
			entry->offset + esize == next->offset) &&
		    next->entry_flags == entry->entry_flags &&
		    next->prot == entry->prot &&
		    next->max_prot == entry->max_prot &&
		    next->inheritance == entry->inheritance &&
		    next->wired_count == entry->wired_count) {
			vm_map_entry_unlink(map, next);
			entry->end = next->end;
			vm_map_entry_resize_free(map, entry);
			if (next->object.vm_object != nullptr)
				vm_object_deallocate(next->object.vm_object);
			vm_map_entry_dispose(map, next);
		}
	}
}

// An object-less entry of a user map gets its object before a split, so
// both halves share one. A physically contiguous range keeps its object
// marked, as the fault path requires of such an entry's object.
static void clip_give_object(vm_map_t map, vm_map_entry_t entry)
{
	if (entry->object.vm_object == nullptr && !map->system_map) {
		vm_object_t object = vm_object_allocate(OBJTYPE_DEFAULT,
		    atop(entry->end - entry->start));
		if (entry->entry_flags & EF_PHYS_CONTIG) {
			VM_OBJECT_LOCK(object);
			vm_object_set_flag(object, OBJ_PHYS_CONTIG);
			VM_OBJECT_UNLOCK(object);
		}
		entry->object.vm_object = object;
		entry->offset = 0;
	}
}

// Splits entry so that the caller's pointer covers the upper part. Clipping 0x1000-0x5000 with
// offset 0 at 0x3000 makes a new entry 0x1000-0x3000 at offset 0, and leaves entry as
// 0x3000-0x5000 at offset 0x2000. start must lie strictly inside the entry.
extern "C" void _vm_map_clip_start(vm_map_t map, vm_map_entry_t entry,
    vm_offset_t start)
{
	vm_map_entry_t new_entry;

	// Merging first avoids splitting where a neighbour could have been joined. It must come before
	// the copy is made, since it may change the entry's start and offset.
	vm_map_simplify_entry(map, entry);
	clip_give_object(map, entry);
	new_entry = vm_map_entry_create(map);
	*new_entry = *entry;
	new_entry->end = start;
	entry->offset += (start - entry->start);
	entry->start = start;
	vm_map_entry_link(map, entry->prev, new_entry);
	if (!(entry->entry_flags & EF_SUBMAP))
		vm_object_reference(new_entry->object.vm_object);
}

// The mirror of _vm_map_clip_start: the caller's pointer keeps the lower part and the new entry
// gets the rest. For 0x1000-0x5000 at offset 0 clipped at 0x3000, the new entry is 0x3000-0x5000
// at offset 0x2000. Both halves carry the same flags and wire count, so a later unwire has to
// visit both.
extern "C" void _vm_map_clip_end(vm_map_t map, vm_map_entry_t entry,
    vm_offset_t end)
{
	vm_map_entry_t new_entry;

	clip_give_object(map, entry);
	new_entry = vm_map_entry_create(map);
	*new_entry = *entry;
	new_entry->start = entry->end = end;
	new_entry->offset += (end - entry->start);
	vm_map_entry_link(map, entry, new_entry);
	if (!(entry->entry_flags & EF_SUBMAP))
		vm_object_reference(new_entry->object.vm_object);
}

static inline bool entry_is_device(vm_map_entry_t e)
{
	return !(e->entry_flags & EF_SUBMAP) && e->object.vm_object != nullptr &&
	       e->object.vm_object->type == OBJTYPE_DEVICE;
}

// Wirings beyond the one user wiring.
static inline int entry_system_wired_count(vm_map_entry_t e)
{
	return e->wired_count - ((e->entry_flags & EF_USER_WIRED) ? 1 : 0);
}

static void vm_map_entry_unwire(vm_map_t map, vm_map_entry_t entry)
{
	// Undoes the fault-side wiring once for the range, whatever the entry's count was, and then
	// clears the count outright. This suits an entry that is about to be deleted.
	vm_fault_unwire(map, entry->start, entry->end, entry_is_device(entry));
	entry->wired_count = 0;
}

// The last step of removal: the caller has already unwired the entry and removed its translations.
// The order matters, since the pages may be freed here.
static void vm_map_entry_delete(vm_map_t map, vm_map_entry_t entry)
{
	vm_object_t object;

	vm_map_entry_unlink(map, entry);
	map_account(map, entry, entry->end - entry->start, false);

	if (!(entry->entry_flags & EF_SUBMAP) &&
	    (object = entry->object.vm_object) != nullptr) {
		vm_pindex_t count = atop(entry->end - entry->start);
		vm_pindex_t start = atop(entry->offset);
		vm_pindex_t end = start + count;
		VM_OBJECT_LOCK(object);
		// With a single reference the deallocation below disposes of the whole object, so nothing
		// special is needed. With more, the pages of this range would linger until the object
		// dies. They can go now if the object is mapped once, or if it is one of the two kernel
		// objects, whose ranges belong to one address each.
		if (object->ref_count != 1 &&
		    ((object->flags & (OBJ_NOSPLIT | OBJ_ONE_MAPPING)) ==
			    OBJ_ONE_MAPPING ||
			object == kernel_object || object == kmem_object) &&
		    (object->type == OBJTYPE_DEFAULT ||
			object->type == OBJTYPE_SWAP)) {
			vm_object_collapse(object);
			vm_object_page_remove(object, start, end, 0);
			if (object->type == OBJTYPE_SWAP)
				swap_pager_freespace(object, start, count);
			// If the removed range reaches the end of the object, the object shrinks. With size
			// 10, removing pages 6 to 9 leaves size 6; removing pages 2 to 4 leaves it at 10.
			if (end >= object->size && start < object->size)
				object->size = start;
		}
		VM_OBJECT_UNLOCK(object);
		vm_object_deallocate(object);
	}
	vm_map_entry_dispose(map, entry);
}

// Removes everything mapped in [start, end), splitting the entries at both ends; holes are skipped
// without complaint. The map must be write-locked, and the lock may be dropped and retaken on the
// way, so a caller's own entry pointers are not valid afterwards.
extern "C" int vm_map_delete(vm_map_t map, vm_offset_t start, vm_offset_t end)
{
	vm_map_entry_t entry, first_entry, tmp_entry;

	if (!vm_map_lookup_entry(map, start, &first_entry)) {
		entry = first_entry->next;
	} else {
		entry = first_entry;
		vm_map_clip_start(map, entry, start);
	}

	while (entry != &map->header && entry->start < end) {
		// An entry being wired or unwired by another thread can't be taken away under it. In a
		// user map, a wiring beyond the user's own means that the kernel is still using the pages,
		// so the removal waits for that to end. A plain mlock-style wiring does not block it.
		if ((entry->entry_flags & EF_IN_TRANSITION) ||
		    (map->pmap != kernel_pmap &&
			entry_system_wired_count(entry) != 0)) {
			vm_offset_t saved_start = entry->start;
			u_int last_version = map->version;
			entry->entry_flags |= EF_NEEDS_WAKEUP;
			(void)vm_map_unlock_and_wait(map);
			vm_map_lock(map);
			// The relock adds one to the version. Any further change means another writer ran and
			// entry may have been freed, so the place is found again by address. When nothing
			// changed, the loop just tests the same entry again.
			if (last_version + 1 != map->version) {
				if (!vm_map_lookup_entry(map, saved_start,
					&tmp_entry)) {
					entry = tmp_entry->next;
				} else {
					entry = tmp_entry;
					vm_map_clip_start(map, entry,
					    saved_start);
				}
			}
			continue;
		}
		vm_map_clip_end(map, entry, end);
		// Saved now because entry is freed below.
		vm_map_entry_t next = entry->next;
		// Unwiring comes before pmap_remove, as it works on the translations of the range.
		if (entry->wired_count != 0)
			vm_map_entry_unwire(map, entry);
		bool giant = !map->system_map && !vm_mpsafe;
		if (giant)
			mtx_lock(&Giant);
		pmap_remove(map->pmap, entry->start, entry->end);
		if (giant)
			mtx_unlock(&Giant);
		vm_map_entry_delete(map, entry);
		entry = next;
	}
	return VMR_SUCCESS;
}

// Clamps by reference. A range wholly outside the map collapses to an empty one instead of giving
// an error, and so does a reversed one, so the walks that follow find nothing to do.
static inline void range_check(vm_map_t map, vm_offset_t &start, vm_offset_t &end)
{
	if (start < map->header.start)
		start = map->header.start;
	if (end > map->header.end)
		end = map->header.end;
	if (start > end)
		start = end;
}

extern "C" int vm_map_remove(vm_map_t map, vm_offset_t start, vm_offset_t end)
{
	int rv;

	vm_map_lock(map);
	range_check(map, start, end);
	rv = vm_map_delete(map, start, end);
	vm_map_unlock(map);
	return rv;
}

// Walks the entries from start and fails at the first hole or missing right. For start 0x1000 and
// end 0x5000 with entries 0x1000-0x3000 and 0x4000-0x6000, the second round has start at 0x3000,
// below the next entry, and returns 0. The caller holds the lock.
extern "C" int vm_map_check_protection(vm_map_t map, vm_offset_t start,
    vm_offset_t end, vm_prot_t protection)
{
	vm_map_entry_t entry, tmp_entry;

	if (!vm_map_lookup_entry(map, start, &tmp_entry))
		return 0;
	entry = tmp_entry;
	while (start < end) {
		if (entry == &map->header || start < entry->start)
			return 0;
		if ((entry->prot & protection) != protection)
			return 0;
		start = entry->end;
		entry = entry->next;
	}
	return 1;
}

// ---------------------------------------------------------------------
// The fault lookup.

static int lookup_common(vm_map_t *var_map, vm_offset_t vaddr,
    vm_prot_t fault_typea, vm_map_entry_t *out_entry, vm_object_t *object,
    vm_pindex_t *pindex, vm_prot_t *out_prot, int *wired, bool locked)
{
	vm_map_entry_t entry;
	vm_map_t map = *var_map;
	vm_prot_t prot, fault_type = fault_typea & VM_PROT_ALL;

retry:
	if (!locked)
		vm_map_lock_read(map);
	// The last entry found sits at the root, so repeated faults in one entry skip the splay.
	entry = map->root;
	if (entry == nullptr || vaddr < entry->start || vaddr >= entry->end) {
		if (!vm_map_lookup_entry(map, vaddr, out_entry)) {
			if (!locked)
				vm_map_unlock_read(map);
			return VMR_INVALID_ADDRESS;
		}
		entry = *out_entry;
	}
	*out_entry = entry;

	// The lookup goes on in the submap with the same address. *var_map is changed as well, because
	// the caller has to release the lock of the map that the search ended in. The outer map is let
	// go before the inner one is locked.
	if (entry->entry_flags & EF_SUBMAP) {
		if (locked)
			return VMR_FAILURE;
		vm_map_t old_map = map;
		*var_map = map = entry->object.sub_map;
		vm_map_unlock_read(old_map);
		goto retry;
	}

	// An override write, as a debugger needs to plant a breakpoint in read-only text, is measured
	// against the maximum protection. The second half of the test below refuses an ordinary write
	// to a user-wired copy-on-write entry.
	prot = (fault_typea & VM_PROT_OVERRIDE_WRITE) ? entry->max_prot
						      : entry->prot;
	if ((fault_type & prot) != fault_type ||
	    ((entry->entry_flags & (EF_USER_WIRED | EF_COW)) ==
		    (EF_USER_WIRED | EF_COW) &&
		(fault_type & VM_PROT_WRITE) &&
		!(fault_typea & VM_PROT_OVERRIDE_WRITE))) {
		if (!locked)
			vm_map_unlock_read(map);
		return VMR_PROTECTION_FAILURE;
	}

	*wired = entry->wired_count != 0;
	// A wired entry must not fault again later, so it is treated as if every access it allows had
	// been asked for. A read fault on a writable, wired entry thus makes the private copy at once.
	if (*wired)
		fault_type = entry->prot;

	if (entry->entry_flags & EF_NEEDS_COPY) {
		if (fault_type & VM_PROT_WRITE) {
			if (locked)
				return VMR_FAILURE;
			if (vm_map_lock_upgrade(map))
				goto retry;
			// The delayed copy happens here: a new object is put in front of the shared one, and
			// pages are copied into it one by one as they are written. EF_COW stays set, only the
			// request for a shadow is cleared, so the next write fault skips this step.
			vm_object_shadow(&entry->object.vm_object,
			    &entry->offset, atop(entry->end - entry->start));
			entry->entry_flags &= ~EF_NEEDS_COPY;
			vm_map_lock_downgrade(map);
		} else {
			// A read may use the shared page, but it has to be mapped read-only. Otherwise a later
			// write would go straight into the shared object without a fault.
			prot &= ~VM_PROT_WRITE;
		}
	}

	// Anonymous memory gets its object at the first touch. System maps are passed through with a
	// null *object.
	if (entry->object.vm_object == nullptr && !map->system_map) {
		if (locked)
			return VMR_FAILURE;
		if (vm_map_lock_upgrade(map))
			goto retry;
		clip_give_object(map, entry);
		vm_map_lock_downgrade(map);
	}

	*pindex = (vm_pindex_t)((vaddr - entry->start + entry->offset) >>
	    PAGE_SHIFT);
	*object = entry->object.vm_object;
	*out_prot = prot;
	// On success the map is still locked, for both forms. The page index above is the distance
	// into the entry plus the entry's offset: for start 0x8000, offset 0x3000 and address 0x9abc
	// the sum is 0x4abc, page 4.
	return VMR_SUCCESS;
}

// Takes the lock itself and keeps it on success, until vm_map_lookup_done; on failure it is
// already released. *var_map may name a submap afterwards, and that is the map to pass to
// vm_map_lookup_done.
extern "C" int vm_map_lookup(vm_map_t *var_map, vm_offset_t vaddr,
    vm_prot_t fault_typea, vm_map_entry_t *out_entry, vm_object_t *object,
    vm_pindex_t *pindex, vm_prot_t *out_prot, int *wired)
{
	return lookup_common(var_map, vaddr, fault_typea, out_entry, object,
	    pindex, out_prot, wired, false);
}

// For a caller that holds the lock already. Anything that would need another map or a change to
// the entry, such as a submap, a pending copy on write or a missing object, gives VMR_FAILURE with
// the lock still held and the map unchanged apart from its splay order.
extern "C" int vm_map_lookup_locked(vm_map_t *var_map, vm_offset_t vaddr,
    vm_prot_t fault_typea, vm_map_entry_t *out_entry, vm_object_t *object,
    vm_pindex_t *pindex, vm_prot_t *out_prot, int *wired)
{
	return lookup_common(var_map, vaddr, fault_typea, out_entry, object,
	    pindex, out_prot, wired, true);
}

extern "C" void vm_map_lookup_done(vm_map_t map, vm_map_entry_t entry __unused)
{
	vm_map_unlock_read(map);
}

// ---------------------------------------------------------------------
// Range operations.

// The entry at start, clipped there, or the first one after it.
static vm_map_entry_t first_in_range(vm_map_t map, vm_offset_t start)
{
	vm_map_entry_t entry;

	if (vm_map_lookup_entry(map, start, &entry))
		vm_map_clip_start(map, entry, start);
	else
		entry = entry->next;
	return entry;
}

// Works in two passes, so that a submap or a forbidden right anywhere in the range is found before
// any protection changes. Holes are skipped. With set_max the maximum is lowered and the current
// protection cut to fit: read-write with a new maximum of read becomes read for both.
extern "C" int vm_map_protect(vm_map_t map, vm_offset_t start, vm_offset_t end,
    vm_prot_t new_prot, int set_max)
{
	vm_map_entry_t current, entry;

	vm_map_lock(map);
	range_check(map, start, end);
	entry = first_in_range(map, start);

	for (current = entry; current != &map->header && current->start < end;
	     current = current->next) {
		if (current->entry_flags & EF_SUBMAP) {
			vm_map_unlock(map);
			return VMR_INVALID_ARGUMENT;
		}
		if ((new_prot & current->max_prot) != new_prot) {
			vm_map_unlock(map);
			return VMR_PROTECTION_FAILURE;
		}
	}

	for (current = entry; current != &map->header && current->start < end;
	     current = current->next) {
		vm_map_clip_end(map, current, end);
		vm_prot_t old_prot = current->prot;
		if (set_max) {
			current->max_prot = new_prot;
			current->prot = new_prot & old_prot;
		} else {
			current->prot = new_prot;
		}
		if (current->prot != old_prot) {
			vm_prot_t p = current->prot;
			// The page behind a copy-on-write entry may still be the shared one. Write permission
			// is withheld from the translation so that the next write faults and gets its copy.
			if (current->entry_flags & EF_COW)
				p &= ~VM_PROT_WRITE;
			pmap_protect(map->pmap, current->start, current->end, p);
		}
		// Merging after each step keeps repeated protection changes from leaving the map in
		// fragments. current survives the merge, so the walk can continue from it.
		vm_map_simplify_entry(map, current);
	}
	vm_map_unlock(map);
	return VMR_SUCCESS;
}

// The value is checked before the lock is taken; only none, copy and share can be set. It takes
// effect at the next vmspace_fork, which is where inheritance is read.
extern "C" int vm_map_inherit(vm_map_t map, vm_offset_t start, vm_offset_t end,
    vm_inherit_t new_inheritance)
{
	vm_map_entry_t entry;

	switch (new_inheritance) {
	case VM_INHERIT_NONE:
	case VM_INHERIT_COPY:
	case VM_INHERIT_SHARE:
		break;
	default:
		return VMR_INVALID_ARGUMENT;
	}
	vm_map_lock(map);
	range_check(map, start, end);
	for (entry = first_in_range(map, start);
	     entry != &map->header && entry->start < end; entry = entry->next) {
		vm_map_clip_end(map, entry, end);
		entry->inheritance = new_inheritance;
		vm_map_simplify_entry(map, entry);
	}
	vm_map_unlock(map);
	return VMR_SUCCESS;
}

// The entry holding addr, else the next one when holes are allowed, else
// null.
static vm_map_entry_t relookup(vm_map_t map, vm_offset_t addr, bool holes)
{
	vm_map_entry_t e;

	if (vm_map_lookup_entry(map, addr, &e))
		return e;
	return holes ? e->next : nullptr;
}

// Wiring and unwiring walk a range the same way: wait for entries in
// transition, clip and mark the rest, and finish every marked entry.

// Sleeps until *entry leaves its transition and finds where to go on.
// False when the address to go on from is unmapped now (and holes are not
// allowed): the range then ends there, before anything when that is the
// start.
static bool wait_transition(vm_map_t map, vm_offset_t start, bool holes,
    vm_map_entry_t *entry, vm_map_entry_t *first_entry, u_int *last_version,
    vm_offset_t *end)
{
	vm_map_entry_t e = *entry;
	// The place to resume from, kept as an address because e may be freed during the sleep. It is
	// not below start, since an entry not yet clipped may begin earlier.
	vm_offset_t saved_start = start > e->start ? start : e->start;

	e->entry_flags |= EF_NEEDS_WAKEUP;
	(void)vm_map_unlock_and_wait(map);
	vm_map_lock(map);
	// The pointer is good only if nobody else wrote. After a new lookup, first_entry can be
	// carried over only if it was this very entry; otherwise it is set to null and
	// finish_transition looks it up from start.
	if (*last_version + 1 != map->version) {
		vm_map_entry_t tmp = relookup(map, saved_start, holes);
		if (tmp == nullptr) {
			if (saved_start == start)
				*first_entry = nullptr;
			*end = saved_start;
			return false;
		}
		*first_entry = e == *first_entry ? tmp : nullptr;
		*entry = tmp;
	}
	*last_version = map->version;
	return true;
}

// Whether the range goes on past e with a hole right after it.
static bool hole_follows(vm_map_t map, vm_map_entry_t e, vm_offset_t end)
{
	return e->end < end &&
	       (e->next == &map->header || e->next->start > e->end);
}

// The second pass: settle each entry of [start, end) with settle, end its
// transition, merge it again, unlock and wake whoever waited.
template <typename Settle>
static void finish_transition(vm_map_t map, vm_offset_t start,
    vm_offset_t end, vm_map_entry_t first_entry, Settle settle)
{
	vm_map_entry_t entry;
	bool need_wakeup = false;

	// Holes are allowed in this lookup whatever the caller asked for, since the range was checked
	// in the first pass and only the entries that exist need settling.
	if (first_entry == nullptr)
		first_entry = relookup(map, start, true);
	for (entry = first_entry; entry != &map->header && entry->start < end;
	     entry = entry->next) {
		settle(entry);
		entry->entry_flags &= ~EF_IN_TRANSITION;
		if (entry->entry_flags & EF_NEEDS_WAKEUP) {
			entry->entry_flags &= ~EF_NEEDS_WAKEUP;
			need_wakeup = true;
		}
		// Possible only now that the transition flag is cleared, as vm_map_simplify_entry leaves
		// marked entries alone. It joins again what the first pass had clipped, if both parts
		// ended up alike.
		vm_map_simplify_entry(map, entry);
	}
	vm_map_unlock(map);
	// Done after the unlock, so that the woken threads don't run straight into the held map lock.
	if (need_wakeup)
		vm_map_wakeup(map);
}

// Raises the wire count of every entry in the range and faults in those that had none. The first
// pass marks entries EF_IN_TRANSITION, which lets it drop the lock during the faults; the second
// either confirms the wiring or takes back what was done. On an error `end` is cut to the last
// entry touched, so the undo doesn't reach entries that were not counted.
extern "C" int vm_map_wire(vm_map_t map, vm_offset_t start, vm_offset_t end,
    int flags)
{
	vm_map_entry_t entry, first_entry, tmp_entry;
	vm_offset_t saved_start, saved_end;
	u_int last_version;
	int rv = VMR_SUCCESS;
	bool user_wire = flags & VM_MAP_WIRE_USER,
	     holes = flags & VM_MAP_WIRE_HOLESOK;

	vm_map_lock(map);
	range_check(map, start, end);
	// An empty range changes nothing; walking it would clip an entry to
	// nothing and leave it in transition for ever.
	if (start == end) {
		vm_map_unlock(map);
		return VMR_SUCCESS;
	}
	if ((first_entry = relookup(map, start, holes)) == nullptr) {
		vm_map_unlock(map);
		return VMR_INVALID_ADDRESS;
	}
	last_version = map->version;
	entry = first_entry;
	while (entry != &map->header && entry->start < end) {
		if (entry->entry_flags & EF_IN_TRANSITION) {
			if (!wait_transition(map, start, holes, &entry,
				&first_entry, &last_version, &end)) {
				rv = VMR_INVALID_ADDRESS;
				goto done;
			}
			continue;
		}
		vm_map_clip_start(map, entry, start);
		vm_map_clip_end(map, entry, end);
		entry->entry_flags |= EF_IN_TRANSITION;
		if (entry->wired_count == 0) {
			// Counted before the lock is dropped, so that the faults see the entry as wired and
			// vm_map_lookup asks for all the rights it allows.
			entry->wired_count++;
			saved_start = entry->start;
			saved_end = entry->end;
			bool fictitious = entry_is_device(entry);
			// Faulting may sleep and takes the map lock itself, so it can't be held here. The
			// transition mark holds off deletion, merging and other wirings of the entry
			// meanwhile.
			vm_map_unlock(map);
			rv = vm_fault_wire(map, saved_start, saved_end, user_wire,
			    fictitious);
			vm_map_lock(map);
			if (last_version + 1 != map->version) {
				// Ours stays in transition, so it was only
				// clipped: walk the pieces of the wired range.
				if (!vm_map_lookup_entry(map, saved_start,
					&tmp_entry))
					panic("vm_map_wire: lookup failed");
				first_entry = entry == first_entry ? tmp_entry
								   : nullptr;
				entry = tmp_entry;
				// Other threads may have split the entry, so each piece inside the saved range is
				// visited. The loop stops at the last piece, which the code after it handles like
				// an unsplit entry.
				while (entry->end < saved_end) {
					if (rv != VMR_SUCCESS)
						entry->wired_count = -1;
					entry = entry->next;
				}
			}
			last_version = map->version;
			if (rv != VMR_SUCCESS) {
				// -1 marks an entry whose faults failed. The second pass must only reset it to
				// zero, without a call to vm_fault_unwire for pages that were not wired.
				entry->wired_count = -1;
				end = entry->end;
				goto done;
			}
		} else if (!user_wire || !(entry->entry_flags & EF_USER_WIRED)) {
			entry->wired_count++;
		}
		if (!holes && hole_follows(map, entry, end)) {
			end = entry->end;
			rv = VMR_INVALID_ADDRESS;
			goto done;
		}
		entry = entry->next;
	}
	rv = VMR_SUCCESS;
done:
	// On success a user wiring gets its flag. On failure the entries counted in the first pass are
	// counted down, and those that fall to zero are unwired. The condition on EF_USER_WIRED is the
	// same as in the first pass, so an entry that was skipped there is skipped here.
	finish_transition(map, start, end, first_entry, [&](vm_map_entry_t e) {
		if (rv == VMR_SUCCESS) {
			if (user_wire)
				e->entry_flags |= EF_USER_WIRED;
		} else if (e->wired_count == -1) {
			e->wired_count = 0;
		} else if (!user_wire || !(e->entry_flags & EF_USER_WIRED)) {
			if (--e->wired_count == 0)
				vm_fault_unwire(map, e->start, e->end,
				    entry_is_device(e));
		}
	});
	return rv;
}

// The first pass only checks and marks, and changes no count. A hole or a missing wiring therefore
// leaves every wiring as it was, and the second pass just clears the marks.
extern "C" int vm_map_unwire(vm_map_t map, vm_offset_t start, vm_offset_t end,
    int flags)
{
	vm_map_entry_t entry, first_entry;
	u_int last_version;
	int rv = VMR_SUCCESS;
	bool user_unwire = flags & VM_MAP_WIRE_USER,
	     holes = flags & VM_MAP_WIRE_HOLESOK;

	vm_map_lock(map);
	range_check(map, start, end);
	// An empty range changes nothing; walking it would clip an entry to
	// nothing and leave it in transition for ever.
	if (start == end) {
		vm_map_unlock(map);
		return VMR_SUCCESS;
	}
	if ((first_entry = relookup(map, start, holes)) == nullptr) {
		vm_map_unlock(map);
		return VMR_INVALID_ADDRESS;
	}
	last_version = map->version;
	entry = first_entry;
	while (entry != &map->header && entry->start < end) {
		if (entry->entry_flags & EF_IN_TRANSITION) {
			if (!wait_transition(map, start, holes, &entry,
				&first_entry, &last_version, &end)) {
				rv = VMR_INVALID_ADDRESS;
				goto done;
			}
			continue;
		}
		vm_map_clip_start(map, entry, start);
		vm_map_clip_end(map, entry, end);
		entry->entry_flags |= EF_IN_TRANSITION;
		if (!holes && hole_follows(map, entry, end)) {
			end = entry->end;
			rv = VMR_INVALID_ADDRESS;
			goto done;
		}
		// A system unwire must not use up the user's wiring. With a count of 1 and EF_USER_WIRED
		// set, the system's share is 0 and the call fails.
		if (!user_unwire && entry_system_wired_count(entry) <= 0) {
			end = entry->end;
			rv = VMR_INVALID_ARGUMENT;
			goto done;
		}
		entry = entry->next;
	}
	rv = VMR_SUCCESS;
done:
	// A user unwire passes over entries without a user wiring, so unlocking a range twice does no
	// harm. The pages are unwired when the last count of either kind goes.
	finish_transition(map, start, end, first_entry, [&](vm_map_entry_t e) {
		if (rv != VMR_SUCCESS ||
		    (user_unwire && !(e->entry_flags & EF_USER_WIRED)))
			return;
		if (user_unwire)
			e->entry_flags &= ~EF_USER_WIRED;
		if (--e->wired_count == 0)
			vm_fault_unwire(map, e->start, e->end, entry_is_device(e));
	});
	return rv;
}

// Advice comes in two sorts. Lasting hints are stored in entry flags, which needs a write lock and
// clipping to the exact range. One-time requests go to the objects, leave the entries alone and
// need only a read hold.
extern "C" int vm_map_madvise(vm_map_t map, vm_offset_t start, vm_offset_t end,
    int behav)
{
	vm_map_entry_t current, entry;
	bool modify_map;

	switch (behav) {
	case MADV_NORMAL:
	case MADV_SEQUENTIAL:
	case MADV_RANDOM:
	case MADV_NOSYNC:
	case MADV_AUTOSYNC:
	case MADV_NOCORE:
	case MADV_CORE:
		modify_map = true;
		vm_map_lock(map);
		break;
	case MADV_WILLNEED:
	case MADV_DONTNEED:
	case MADV_FREE:
		modify_map = false;
		vm_map_lock_read(map);
		break;
	default:
		return VMR_INVALID_ARGUMENT;
	}
	range_check(map, start, end);

	if (modify_map) {
		for (current = first_in_range(map, start);
		     current != &map->header && current->start < end;
		     current = current->next) {
			if (current->entry_flags & EF_SUBMAP)
				continue;
			vm_map_clip_end(map, current, end);
			u_int &f = current->entry_flags;
			switch (behav) {
			case MADV_NORMAL:
				f &= ~EF_BEHAV_MASK;
				break;
			case MADV_SEQUENTIAL:
				// The access pattern is a field with one value at a time, so the old one is masked
				// out first. The NOSYNC, NOCORE and CORE bits are separate; NOCORE and CORE
				// exclude each other and each clears the other.
				f = (f & ~EF_BEHAV_MASK) | EF_BEHAV_SEQUENTIAL;
				break;
			case MADV_RANDOM:
				f = (f & ~EF_BEHAV_MASK) | EF_BEHAV_RANDOM;
				break;
			case MADV_NOSYNC:
				f |= EF_NOSYNC;
				break;
			case MADV_AUTOSYNC:
				f &= ~EF_NOSYNC;
				break;
			case MADV_NOCORE:
				f = (f | EF_NOCORE) & ~EF_CORE;
				break;
			case MADV_CORE:
				f = (f | EF_CORE) & ~EF_NOCORE;
				break;
			}
			vm_map_simplify_entry(map, current);
		}
		vm_map_unlock(map);
		return VMR_SUCCESS;
	}

	if (!vm_map_lookup_entry(map, start, &entry))
		entry = entry->next;
	for (current = entry; current != &map->header && current->start < end;
	     current = current->next) {
		if (current->entry_flags & EF_SUBMAP)
			continue;
		// Without clipping, the part of the entry inside the range is worked out by hand. For an
		// entry at 0x10000 with offset 0x4000 and a range that begins at 0x12000, the object page
		// is atop(0x4000 + 0x2000), which is 6.
		vm_offset_t useStart = current->start > start ? current->start : start;
		vm_offset_t useEnd = current->end < end ? current->end : end;
		vm_pindex_t pindex = atop(current->offset + (useStart - current->start));
		int count = (int)atop(useEnd - useStart);
		if (count <= 0)
			continue;
		vm_object_madvise(current->object.vm_object, pindex, count, behav);
		// The pages already in memory are mapped right away to save the coming faults.
		// MI_PREFAULT_MADVISE makes vm_map_pmap_enter stop when free pages run low.
		if (behav == MADV_WILLNEED)
			vm_map_pmap_enter(map, useStart, current->prot,
			    current->object.vm_object, pindex,
			    (vm_size_t)count << PAGE_SHIFT, MI_PREFAULT_MADVISE);
	}
	vm_map_unlock_read(map);
	return VMR_SUCCESS;
}

// Writes back, and with `invalidate` also drops, the object pages behind the range. The whole
// range is checked first, so a hole or a user-wired entry stops the call before anything is
// written. An empty range stands for the entire entry that holds start.
extern "C" int vm_map_sync(vm_map_t map, vm_offset_t start, vm_offset_t end,
    int syncio, int invalidate)
{
	vm_map_entry_t current, entry;

	vm_map_lock_read(map);
	range_check(map, start, end);
	if (!vm_map_lookup_entry(map, start, &entry)) {
		vm_map_unlock_read(map);
		return VMR_INVALID_ADDRESS;
	}
	if (start == end) {
		start = entry->start;
		end = entry->end;
	}
	for (current = entry; current != &map->header && current->start < end;
	     current = current->next) {
		if (invalidate && (current->entry_flags & EF_USER_WIRED)) {
			vm_map_unlock_read(map);
			return VMR_INVALID_ARGUMENT;
		}
		if (end > current->end && (current->next == &map->header ||
					      current->end != current->next->start)) {
			vm_map_unlock_read(map);
			return VMR_INVALID_ADDRESS;
		}
	}

	if (invalidate) {
		if (!vm_mpsafe)
			mtx_lock(&Giant);
		// Translations go before the objects are synced, so that programs don't keep using pages
		// that are about to be dropped and have to fault them in afresh.
		pmap_remove(map->pmap, start, end);
		if (!vm_mpsafe)
			mtx_unlock(&Giant);
	}

	// The map is let go while each object is written: a file's write-back
	// locks its vnode, and a thread of this process that holds that vnode
	// (writing the file from a buffer still to be faulted in) waits for
	// the map, whose read lock is exclusive. The object is referenced
	// meanwhile, and the walk goes on from the start address.
	current = entry;
	while (current != &map->header && current->start < end) {
		vm_offset_t offset = current->offset + (start - current->start);
		vm_size_t size = (end <= current->end ? end : current->end) - start;
		vm_object_t object;
		if (current->entry_flags & EF_SUBMAP) {
			// For a submap entry, `offset` is used as an address in the submap. Only one of its
			// entries is handled per round; size is cut to where that entry ends.
			vm_map_t smap = current->object.sub_map;
			vm_map_entry_t tentry;
			vm_map_lock_read(smap);
			(void)vm_map_lookup_entry(smap, offset, &tentry);
			vm_size_t tsize = tentry->end - offset;
			if (tsize < size)
				size = tsize;
			object = tentry->object.vm_object;
			offset = tentry->offset + (offset - tentry->start);
			vm_map_unlock_read(smap);
		} else {
			object = current->object.vm_object;
		}
		// Never touched, so there is nothing to write; only the position moves on.
		if (object == nullptr) {
			start += size;
			current = current->next;
			continue;
		}
		vm_object_reference(object);
		u_int last_version = map->version;
		vm_map_unlock_read(map);
		vm_object_sync(object, offset, size, syncio, invalidate);
		start += size;
		vm_object_deallocate(object);
		vm_map_lock_read(map);
		// An equal version means that no writer ran, so current is still valid and its successor
		// is next. Otherwise the entry is looked up at the new start; if that address is unmapped,
		// the lookup leaves the entry before it in current and the walk goes on behind that one.
		if (last_version == map->version ||
		    !vm_map_lookup_entry(map, start, &current))
			current = current->next;
	}
	vm_map_unlock_read(map);
	return VMR_SUCCESS;
}

// Turns a reserved range of the parent map into a window onto submap. The range must end up as
// exactly one entry, without an object and not copy-on-write; anything else gives
// VMR_INVALID_ARGUMENT. From then on, lookups in the range continue in the submap.
extern "C" int vm_map_submap(vm_map_t map, vm_offset_t start, vm_offset_t end,
    vm_map_t submap)
{
	vm_map_entry_t entry;
	int rv = VMR_INVALID_ARGUMENT;

	vm_map_lock(map);
	range_check(map, start, end);
	if (vm_map_lookup_entry(map, start, &entry))
		vm_map_clip_start(map, entry, start);
	else
		entry = entry->next;
	if (entry != &map->header) {
		vm_map_clip_end(map, entry, end);
		if (entry->start == start && entry->end == end &&
		    entry->object.vm_object == nullptr &&
		    !(entry->entry_flags & EF_COW)) {
			entry->object.sub_map = submap;
			entry->entry_flags |= EF_SUBMAP;
			rv = VMR_SUCCESS;
		}
	}
	vm_map_unlock(map);
	return rv;
}

// Reserves room for a stack of max_ssize bytes but maps only the first sgrowsiz of them. The
// remainder is noted in grow_room and is not entered in the map, so other mappings may later take
// it; vm_map_growstack checks for that.
extern "C" int vm_map_stack(vm_map_t map, vm_offset_t addrbos,
    vm_size_t max_ssize, vm_prot_t prot, vm_prot_t max, int cow)
{
	vm_map_entry_t new_entry, prev_entry;
	vm_offset_t bot, top;
	int orient = cow & (MI_STACK_GROWS_DOWN | MI_STACK_GROWS_UP), rv;

	if (addrbos < vm_map_min(map) || addrbos > vm_map_max(map) ||
	    addrbos + max_ssize < addrbos)
		return VMR_NO_SPACE;
	vm_size_t init_ssize = max_ssize < sgrowsiz ? max_ssize : (vm_size_t)sgrowsiz;

	struct thread *td = curthread;
	struct proc *p = td != nullptr ? td->td_proc : nullptr;
	if (p != nullptr)
		PROC_LOCK(p);
	uint64_t vmemlim = proc_limit(p, RLIMIT_VMEM_);
	if (p != nullptr)
		PROC_UNLOCK(p);

	vm_map_lock(map);
	// The full size must be free now, but only the part that is mapped at once counts against the
	// address space limit.
	if (vm_map_lookup_entry(map, addrbos, &prev_entry) ||
	    (uint64_t)map->size + init_ssize > vmemlim ||
	    (prev_entry->next != &map->header &&
		prev_entry->next->start < addrbos + max_ssize)) {
		vm_map_unlock(map);
		return VMR_NO_SPACE;
	}

	// The mapped part goes where the stack begins. With addrbos 0x100000, a maximum of 0x40000 and
	// 0x20000 mapped at first, a stack growing down gets 0x120000-0x140000 and one growing up
	// 0x100000-0x120000. With neither or both flags it sits in the middle, at 0x110000.
	if (orient == MI_STACK_GROWS_DOWN)
		bot = addrbos + max_ssize - init_ssize;
	else if (orient == MI_STACK_GROWS_UP)
		bot = addrbos;
	else
		bot = round_page(addrbos + max_ssize / 2 - init_ssize / 2);
	top = bot + init_ssize;

	rv = vm_map_insert(map, nullptr, 0, bot, top, prot, max, cow & ~orient);
	if (rv == VMR_SUCCESS) {
		// vm_map_insert may have lengthened the entry below instead of making a new one. Clipping
		// at bot separates the two again, so that the growth flag and grow_room land on the stack
		// alone. The panic guards that assumption.
		if (prev_entry != &map->header)
			vm_map_clip_end(map, prev_entry, bot);
		new_entry = prev_entry->next;
		if (new_entry->end != top || new_entry->start != bot)
			panic("Bad entry start/end for new stack entry");
		new_entry->grow_room = max_ssize - init_ssize;
		if (orient & MI_STACK_GROWS_DOWN)
			new_entry->entry_flags |= EF_GROWS_DOWN;
		if (orient & MI_STACK_GROWS_UP)
			new_entry->entry_flags |= EF_GROWS_UP;
	}
	vm_map_unlock(map);
	return rv;
}

// Extends the stack next to addr far enough to cover it. VMR_SUCCESS also means that there was
// nothing to do: the address is mapped by now, or no growable entry borders the hole. The caller
// must then find out by itself whether the address can be used.
extern "C" int vm_map_growstack(struct proc *p, vm_offset_t addr)
{
	vm_map_entry_t next_entry, prev_entry, new_entry, stack_entry;
	struct vmspace *vm = p->p_vmspace;
	vm_map_t map = &vm->map;
	vm_offset_t end, floor, limit, grow_start = 0, grow_end = 0;
	vm_size_t grow_amount, room;
	int rv;
	bool down, is_procstack;

retry:
	PROC_LOCK(p);
	uint64_t stacklim = proc_limit(p, RLIMIT_STACK_);
	uint64_t vmemlim = proc_limit(p, RLIMIT_VMEM_);
	// New stack pages take the protection the process's ABI names.
	vm_prot_t stackprot = p->p_sysent != nullptr
				  ? (vm_prot_t)p->p_sysent->sv_stackprot
				  : VM_PROT_ALL;
	PROC_UNLOCK(p);

	vm_map_lock_read(map);
	if (vm_map_lookup_entry(map, addr, &prev_entry)) {
		vm_map_unlock_read(map);
		return VMR_SUCCESS;
	}
	next_entry = prev_entry->next;
	bool prev_up = prev_entry != &map->header &&
		       (prev_entry->entry_flags & EF_GROWS_UP);
	bool next_down = next_entry != &map->header &&
			 (next_entry->entry_flags & EF_GROWS_DOWN);
	if (!prev_up) {
		if (!next_down) {
			vm_map_unlock_read(map);
			return VMR_SUCCESS;
		}
		stack_entry = next_entry;
	} else if (next_down &&
	    addr - prev_entry->end > next_entry->start - addr) {
		stack_entry = next_entry;
	} else {
		stack_entry = prev_entry;
	}
	down = stack_entry == next_entry;

	// end is the edge that moves, and room is the free space between it and the neighbour. With no
	// neighbour on that side, the entry's own grow_room sets the bound.
	if (down) {
		end = stack_entry->start;
		floor = prev_entry != &map->header
			    ? prev_entry->end
			    : stack_entry->start - stack_entry->grow_room;
		grow_amount = round_page(end - addr);
		room = end - floor;
		limit = 0;
	} else {
		end = stack_entry->end;
		limit = next_entry != &map->header
			    ? next_entry->start
			    : stack_entry->end + stack_entry->grow_room;
		// The +1 counts the byte at addr itself. With addr equal to end the need is one byte,
		// rounded up to a page; without it the amount would be zero.
		grow_amount = round_page(addr + 1 - end);
		room = limit - end;
		floor = 0;
	}

	if (grow_amount > stack_entry->grow_room) {
		vm_map_unlock_read(map);
		return VMR_NO_SPACE;
	}
	if (grow_amount > room) {
		if (vm_map_lock_upgrade(map))
			goto retry;
		// Something was mapped into the reserved part. grow_room is reduced to what is really
		// left, so that later calls fail at the first test.
		stack_entry->grow_room = room;
		vm_map_unlock(map);
		return VMR_NO_SPACE;
	}

	// Addresses at or above stack_bottom belong to the main stack, which is the one held to the
	// stack limit and counted in vm->stack. Other stacks are bound by grow_room and the address
	// space limit.
	is_procstack = addr >= vm->stack_bottom;
	uint64_t cur_stack = (uint64_t)vm->stack << PAGE_SHIFT;
	if (is_procstack && cur_stack + grow_amount > stacklim) {
		vm_map_unlock_read(map);
		return VMR_NO_SPACE;
	}

	// Growth goes in steps of sgrowsiz to save faults: with a step of 0x20000, a need of 0x1000
	// becomes 0x20000. The step is then cut back to grow_room and the stack limit. The plain need
	// has passed both tests already, so the cuts still leave addr covered.
	if (sgrowsiz != 0)
		grow_amount = (vm_size_t)((grow_amount + sgrowsiz - 1) / sgrowsiz *
		    sgrowsiz);
	if (grow_amount > stack_entry->grow_room)
		grow_amount = stack_entry->grow_room;
	if (is_procstack && cur_stack + grow_amount > stacklim)
		grow_amount = (vm_size_t)(stacklim - cur_stack);

	if ((uint64_t)map->size + grow_amount > vmemlim) {
		vm_map_unlock_read(map);
		return VMR_NO_SPACE;
	}

	if (vm_map_lock_upgrade(map))
		goto retry;

	if (down) {
		vm_offset_t start;
		if (grow_amount > stack_entry->start - floor) {
			start = floor;
			stack_entry->grow_room = room;
		} else {
			start = stack_entry->start - grow_amount;
		}
		// Computed again, as the start may have been moved up to floor. The stack counter and the
		// wiring below use the amount really added.
		grow_amount = stack_entry->start - start;
		grow_start = start;
		grow_end = stack_entry->start;
		// Growing down adds a new entry below the old one. The growth flag and the remaining
		// grow_room move to it, because it is now the lowest part and the next fault will border
		// on it.
		rv = vm_map_insert(map, nullptr, 0, start, stack_entry->start,
		    stackprot, VM_PROT_ALL, 0);
		if (rv == VMR_SUCCESS) {
			if (prev_entry != &map->header)
				vm_map_clip_end(map, prev_entry, start);
			new_entry = prev_entry->next;
			if (new_entry->end != stack_entry->start ||
			    new_entry->start != start)
				panic("vm_map_growstack: bad entry start/end for new stack entry");
			new_entry->grow_room = stack_entry->grow_room -
					       (new_entry->end - new_entry->start);
			stack_entry->entry_flags &= ~EF_GROWS_DOWN;
			new_entry->entry_flags |= EF_GROWS_DOWN;
		}
	} else {
		vm_offset_t new_end = end + grow_amount;
		if (grow_amount > limit - end) {
			new_end = limit;
			stack_entry->grow_room = room;
		}
		grow_amount = new_end - end;
		grow_start = end;
		grow_end = new_end;
		// Growing up lengthens the entry in place, which works only if its object can be extended
		// too. An entry with no object yet has nothing to extend.
		vm_object_t obj = stack_entry->object.vm_object;
		if (obj == nullptr ||
		    vm_object_coalesce(obj, stack_entry->offset,
			(vm_size_t)(stack_entry->end - stack_entry->start),
			grow_amount)) {
			map_account(map, stack_entry, grow_amount, true);
			stack_entry->end = new_end;
			stack_entry->grow_room -= grow_amount;
			vm_map_entry_resize_free(map, stack_entry);
			rv = VMR_SUCCESS;
			if (next_entry != &map->header)
				vm_map_clip_start(map, next_entry, new_end);
		} else {
			rv = VMR_FAILURE;
		}
	}

	if (rv == VMR_SUCCESS && is_procstack)
		vm->stack += (int32_t)atop(round_page(grow_amount));
	vm_map_unlock(map);

	// With MAP_WIREFUTURE set, new memory has to be wired as it appears. This comes after the
	// unlock because vm_map_wire takes the lock itself, and its result does not change the outcome
	// of the growth.
	if (rv == VMR_SUCCESS && (map->flags & MAP_WIREFUTURE))
		(void)vm_map_wire(map, grow_start, grow_end,
		    (p->p_flag & P_SYSTEM) ? VM_MAP_WIRE_SYSTEM
					   : VM_MAP_WIRE_USER);
	return rv;
}

// Enters translations for pages that are already in memory, to spare later faults. It is purely an
// optimisation: it reads nothing in, may stop early and reports nothing. Device objects go to
// pmap_object_init_pt, and apart from those only file-backed objects are handled.
extern "C" void vm_map_pmap_enter(vm_map_t map, vm_offset_t addr, vm_prot_t prot,
    vm_object_t object, vm_pindex_t pindex, vm_size_t size, int flags)
{
	constexpr vm_pindex_t MAX_INIT_PT = 96;
	vm_page_t p, mpte = nullptr;
	bool are_queues_locked = false;

	if ((prot & (VM_PROT_READ | VM_PROT_EXECUTE)) == 0 || object == nullptr)
		return;
	VM_OBJECT_LOCK(object);
	if (object->type == OBJTYPE_DEVICE) {
		pmap_object_init_pt(map->pmap, addr, object, pindex, size);
		goto unlock_return;
	}
	if (object->type != OBJTYPE_VNODE)
		goto unlock_return;
	{
		vm_pindex_t psize = atop(size);
		// A partial prefault gives up when both the range and the number of resident pages exceed
		// the limit, as the walk could then be long. A large range with few resident pages is
		// still done.
		if ((flags & MI_PREFAULT_PARTIAL) && psize > MAX_INIT_PT &&
		    (vm_pindex_t)object->resident_page_count > MAX_INIT_PT)
			goto unlock_return;
		// Cuts the range at the end of the object: with 10 pages, an index of 8 and a size of 5,
		// psize becomes 2. An index past the end is sorted out first, so the subtraction can't
		// wrap.
		if (psize + pindex > object->size) {
			if (object->size < pindex)
				goto unlock_return;
			psize = object->size - pindex;
		}
		if (psize == 0)
			goto unlock_return;
		// Finds the first resident page at or after pindex. The page list is sorted by index, so
		// if its head is too low, the splay brings up a page near pindex and at most one step
		// forward is needed.
		if ((p = TAILQ_FIRST(&object->page_list)) != nullptr &&
		    p->pindex < pindex) {
			p = vm_page_splay(pindex, object->root);
			object->root = p;
			if (p->pindex < pindex)
				p = TAILQ_NEXT(p, object_link);
		}
		for (; p != nullptr && p->pindex - pindex < psize;
		     p = TAILQ_NEXT(p, object_link)) {
			// Advice should not use up the last free pages on page tables and mapping records.
			if ((flags & MI_PREFAULT_MADVISE) &&
			    cnt.v_free_count < cnt.v_free_reserved)
				break;
			// Only pages that are completely valid and not in use by I/O can be mapped without
			// waiting.
			if (p->valid == VM_PAGE_BITS_ALL &&
			    !(p->flags & (PG_BUSY | PG_FAKE)) && p->busy == 0) {
				// The queue lock is taken at the first page that needs it and then kept for the
				// rest of the walk, so a range with nothing to map doesn't touch it.
				if (!are_queues_locked) {
					are_queues_locked = true;
					mtx_lock(&vm_page_queue_mtx);
				}
				// A page on the cache queue could be reused at any moment, so it is moved to the
				// inactive queue before it is mapped.
				if (VM_PAGE_INQUEUE1(p, PQ_CACHE) ||
				    VM_PAGE_INQUEUE2(p, PQ_CACHE))
					vm_page_deactivate(p);
				mpte = pmap_enter_quick(map->pmap,
				    addr + ptoa(p->pindex - pindex), p, mpte);
			}
		}
		if (are_queues_locked)
			mtx_unlock(&vm_page_queue_mtx);
	}
unlock_return:
	VM_OBJECT_UNLOCK(object);
}

// ---------------------------------------------------------------------
// Debugger output.

// Nesting depth of the listing (a submap prints inside its parent).
static void db_pad(void) { db_printf("%*s", db_indent, ""); }

// Indexed by entry->inheritance & 3; the mask keeps a damaged value inside the table.
static const char *const inheritance_name[] = {"share", "copy", "none",
    "donate_copy"};

// Walks the list and not the tree, and takes no lock, since it runs in the debugger. A nested map
// prints just its heading unless `full` is set.
extern "C" void vm_map_print(vm_map_t map, int full)
{
	vm_map_entry_t entry;
	void *prev_obj = nullptr;

	db_pad();
	db_printf("Task map %p: pmap=%p, nentries=%d, version=%u\n",
	    (void *)map, (void *)map->pmap, map->nentries, map->version);
	if (!full && db_indent)
		return;
	db_indent += 2;
	for (entry = map->header.next; entry != &map->header;
	     entry = entry->next) {
		db_pad();
		db_printf("map entry %p: start=%p, end=%p\n", (void *)entry,
		    (void *)entry->start, (void *)entry->end);
		db_pad();
		db_printf(" prot=%x/%x/%s", entry->prot, entry->max_prot,
		    inheritance_name[entry->inheritance & 3]);
		if (entry->wired_count != 0)
			db_printf(", wired");
		if (entry->entry_flags & EF_SUBMAP) {
			db_printf(", share=%p, offset=0x%jx\n",
			    (void *)entry->object.sub_map,
			    (uintmax_t)entry->offset);
			// Neighbouring entries often share one submap or object, so its details are printed
			// once for each run of them.
			if (prev_obj != entry->object.sub_map) {
				db_indent += 2;
				vm_map_print(entry->object.sub_map, full);
				db_indent -= 2;
			}
			prev_obj = entry->object.sub_map;
		} else {
			db_printf(", object=%p, offset=0x%jx",
			    (void *)entry->object.vm_object,
			    (uintmax_t)entry->offset);
			if (entry->entry_flags & EF_COW)
				db_printf(", copy (%s)",
				    (entry->entry_flags & EF_NEEDS_COPY)
					? "needed"
					: "done");
			db_printf("\n");
			if (entry->object.vm_object != nullptr &&
			    prev_obj != entry->object.vm_object) {
				db_indent += 2;
				vm_object_print(entry->object.vm_object, full);
				db_indent -= 2;
			}
			prev_obj = entry->object.vm_object;
		}
	}
	db_indent -= 2;
}

// ---------------------------------------------------------------------
// Address spaces.

extern "C" void vm_init2(void)
{
	u_int pages = cnt.v_page_count < 0x3ffff ? cnt.v_page_count : 0x3ffff;
	// The count bounds the number of kernel map entries: an eighth of the capped page count, two
	// for each possible process and one for each file. With 0x8000 pages the first part is 4096.
	uma_zone_set_obj(kmapentzone, &kmapentobj, (int)(pages / 8) + 2 * maxproc + maxfiles);
	vmspace_zone = uma_zcreate("VMSPACE", sizeof(struct vmspace), pmap_vmspace_zctor,
	    nullptr, vmspace_zinit, vmspace_zfini, UMA_ALIGN_PTR, UMA_ZONE_NOFREE);
	pmap_init2();
}

// Returns an empty space with one reference, which belongs to the caller. The pmap was set up by
// the zone and is only linked to the map here. vmspace_fork and vmspace_exec fill in the segment
// fields they need.
extern "C" struct vmspace *vmspace_alloc(vm_offset_t min, vm_offset_t max)
{
	struct vmspace *vm = vmspace_item_alloc();

	_vm_map_init(&vm->map, min, max);
	vm->map.pmap = &vm->pmap;
	vm->refs = 1;
	vm->shm = nullptr;
	vm->swrss = vm->text = vm->data = vm->stack = 0;
	vm->text_start = vm->data_start = vm->stack_bottom = 0;
	vm->exiting = 0;
	return vm;
}

extern "C" long vmspace_resident_count(struct vmspace *vmspace)
{
	return vmspace->pmap.pm_stats.resident_count + vmspace->extra_resident;
}

extern "C" long vmspace_wired_count(struct vmspace *vmspace)
{
	return vmspace->pmap.pm_stats.wired_count;
}

extern "C" void shmexit(struct vmspace *vm) __attribute__((weak));

// Runs once both counts are gone. Shared memory is detached first, while its entries are still in
// the map. The map is locked although nobody should use it any more, because vm_map_delete may
// drop and retake the lock.
static void vmspace_dofree(struct vmspace *vm)
{
	if (vm->shm != nullptr && &shmexit != nullptr)
		shmexit(vm);
	vm_map_lock(&vm->map);
	(void)vm_map_delete(&vm->map, vm_map_min(&vm->map), vm_map_max(&vm->map));
	vm_map_unlock(&vm->map);
	// Translations no entry covers (the kernel/user shared page) would
	// stay with the pmap into the next space made from this item.
	pmap_remove(vm_map_pmap(&vm->map), vm_map_min(&vm->map), vm_map_max(&vm->map));
	vmspace_item_release(vm);
}

extern "C" void vmspace_free(struct vmspace *vm)
{
	u_int refs;

	if (vm->refs == 0)
		panic("vmspace_free: attempt to free already freed vmspace");
	// Compare-and-swap loop: the old value is needed to see who dropped the last reference, and
	// the swap fails if another thread changed the count in between.
	do
		refs = (u_int)vm->refs;
	while (!atomic_cmpset_int((volatile u_int *)&vm->refs, refs, refs - 1));
	if (refs == 1 && vm->exiting == 0)
		vmspace_dofree(vm);
}

// The counterpart of vmspace_free for a process that has finished exiting. Going from 1 to 0 with
// refs at 0 tears the space down here; with refs still at 2, say, the space lives on and a later
// vmspace_free does it.
extern "C" void vmspace_exitfree(struct proc *p)
{
	struct vmspace *vm = p->p_vmspace;
	u_int exiting;

	p->p_vmspace = nullptr;
	do
		exiting = (u_int)vm->exiting;
	while (!atomic_cmpset_int((volatile u_int *)&vm->exiting, exiting,
	    exiting - 1));
	if (exiting == 1 && vm->refs == 0)
		vmspace_dofree(vm);
}

extern "C" struct vmspace *vmspace_acquire_ref(struct proc *p)
{
	struct vmspace *vm;
	int refs;

	PROC_LOCK(p);
	vm = p->p_vmspace;
	if (vm == nullptr) {
		PROC_UNLOCK(p);
		return nullptr;
	}
	// The count is raised only from a value above zero. A space at zero is on its way out, and
	// adding a reference would bring back something that another thread is about to free.
	do {
		refs = vm->refs;
		if (refs <= 0) {
			PROC_UNLOCK(p);
			return nullptr;
		}
	} while (!atomic_cmpset_int((volatile u_int *)&vm->refs, (u_int)refs,
	    (u_int)refs + 1));
	if (vm != p->p_vmspace) {
		PROC_UNLOCK(p);
		vmspace_free(vm);
		return nullptr;
	}
	PROC_UNLOCK(p);
	return vm;
}

// What a forked entry adds to the child's size and segment counters.
static void vmspace_map_entry_forked(const struct vmspace *vm1,
    struct vmspace *vm2, vm_map_entry_t entry)
{
	vm_size_t entrysize = entry->end - entry->start;
	vm_offset_t newend;

	vm2->map.size += entrysize;
	if (entry->entry_flags & EF_ACCOUNTED)
		vm2->map.accounted_size += entrysize;
	// The counters are in pages. Only an entry that begins inside a segment counts for it, cut at
	// the segment's end: with data at 0x8000 and 4 pages long, an entry 0xa000-0xe000 adds 2
	// pages.
	if (entry->entry_flags & (EF_GROWS_DOWN | EF_GROWS_UP)) {
		vm2->stack += (int32_t)atop(round_page(entrysize));
	} else if (entry->start >= vm1->data_start &&
	    entry->start < vm1->data_start + ptoa(vm1->data)) {
		newend = entry->end < vm1->data_start + ptoa(vm1->data)
			     ? entry->end
			     : vm1->data_start + ptoa(vm1->data);
		vm2->data += (int32_t)atop(newend - entry->start);
	} else if (entry->start >= vm1->text_start &&
	    entry->start < vm1->text_start + ptoa(vm1->text)) {
		newend = entry->end < vm1->text_start + ptoa(vm1->text)
			     ? entry->end
			     : vm1->text_start + ptoa(vm1->text);
		vm2->text += (int32_t)atop(newend - entry->start);
	}
}

// Sets up copy on write between the two entries, so that no page is copied now. The source entry
// changes too: both sides get EF_NEEDS_COPY, and whichever writes first makes its own shadow
// object in the fault lookup.
extern "C" void vm_map_copy_entry(vm_map_t src_map, vm_map_t dst_map,
    vm_map_entry_t src_entry, vm_map_entry_t dst_entry)
{
	vm_object_t src_object;

	if ((dst_entry->entry_flags | src_entry->entry_flags) & EF_SUBMAP)
		return;
	// Wired pages may not fault later, so they can't be write-protected and shared. They are
	// copied right away instead.
	if (src_entry->wired_count != 0) {
		vm_fault_copy_entry(dst_map, src_map, dst_entry, src_entry);
		return;
	}
	// Takes write access away from the parent's translations, so that its next write faults. An
	// entry that still needs its copy was protected earlier.
	if (!(src_entry->entry_flags & EF_NEEDS_COPY))
		pmap_protect(src_map->pmap, src_entry->start, src_entry->end,
		    src_entry->prot & ~VM_PROT_WRITE);
	if ((src_object = src_entry->object.vm_object) != nullptr) {
		VM_OBJECT_LOCK(src_object);
		if (src_object->handle == nullptr &&
		    (src_object->type == OBJTYPE_DEFAULT ||
			src_object->type == OBJTYPE_SWAP)) {
			vm_object_collapse(src_object);
			if ((src_object->flags & (OBJ_NOSPLIT | OBJ_ONE_MAPPING)) ==
			    OBJ_ONE_MAPPING) {
				VM_OBJECT_UNLOCK(src_object);
				// The entry may map just a small part of a large object. Splitting gives it an
				// object of its own, so the child does not keep the other pages alive. The split
				// replaces the entry's object, hence the reload and the new lock.
				vm_object_split(src_entry);
				src_object = src_entry->object.vm_object;
				VM_OBJECT_LOCK(src_object);
			}
		}
		VM_OBJECT_UNLOCK(src_object);
		// The child's reference. From here the object has two users, so it can no longer be marked
		// as mapped once.
		vm_object_reference(src_object);
		VM_OBJECT_LOCK(src_object);
		vm_object_clear_flag(src_object, OBJ_ONE_MAPPING);
		VM_OBJECT_UNLOCK(src_object);
		dst_entry->object.vm_object = src_object;
		dst_entry->offset = src_entry->offset;
		src_entry->entry_flags |= EF_COW | EF_NEEDS_COPY;
		dst_entry->entry_flags |= EF_COW | EF_NEEDS_COPY;
	} else {
		dst_entry->object.vm_object = nullptr;
		dst_entry->offset = 0;
	}
	pmap_copy(dst_map->pmap, src_map->pmap, dst_entry->start,
	    dst_entry->end - dst_entry->start, src_entry->start);
}

// Builds the child's space by copying entries in address order, each according to its inheritance.
// The parent's map stays write-locked throughout, since its entries and objects are changed as
// well. A submap is not expected in a user space and panics.
extern "C" struct vmspace *vmspace_fork(struct vmspace *vm1)
{
	struct vmspace *vm2;
	vm_map_t old_map = &vm1->map, new_map;
	vm_map_entry_t old_entry, new_entry;
	vm_object_t object;

	vm_map_lock(old_map);
	vm2 = vmspace_alloc(vm_map_min(old_map), vm_map_max(old_map));
	vm2->text_start = vm1->text_start;
	vm2->data_start = vm1->data_start;
	vm2->stack_bottom = vm1->stack_bottom;
	new_map = &vm2->map;
	new_map->version = 1;
	new_map->flags &= ~MAP_WIREFUTURE;

	for (old_entry = old_map->header.next; old_entry != &old_map->header;
	     old_entry = old_entry->next) {
		if (old_entry->entry_flags & EF_SUBMAP)
			panic("vm_map_fork: encountered a submap");

		switch (old_entry->inheritance) {
		case VM_INHERIT_SHARE:
			object = old_entry->object.vm_object;
			// Sharing needs a common object. If the range was never touched, it gets one now;
			// otherwise parent and child would each create their own at the first fault.
			if (object == nullptr) {
				object = vm_object_allocate(OBJTYPE_DEFAULT,
				    atop(old_entry->end - old_entry->start));
				old_entry->object.vm_object = object;
				old_entry->offset = 0;
			}
			// Taken before the shadow is made: it is the child's reference, and the second user
			// keeps the object from being treated as private.
			vm_object_reference(object);
			if (old_entry->entry_flags & EF_NEEDS_COPY) {
				vm_object_shadow(&old_entry->object.vm_object,
				    &old_entry->offset,
				    atop(old_entry->end - old_entry->start));
				old_entry->entry_flags &= ~EF_NEEDS_COPY;
				// The child shares the shadow, not the
				// object it replaced.
				vm_object_reference(old_entry->object.vm_object);
				vm_object_deallocate(object);
				object = old_entry->object.vm_object;
			}
			VM_OBJECT_LOCK(object);
			vm_object_clear_flag(object, OBJ_ONE_MAPPING);
			VM_OBJECT_UNLOCK(object);

			new_entry = vm_map_entry_create(new_map);
			*new_entry = *old_entry;
			new_entry->entry_flags &= ~EF_USER_WIRED;
			new_entry->wired_count = 0;
			// header.prev is the last entry so far, so each copy is appended and the child's list
			// is in order without a lookup.
			vm_map_entry_link(new_map, new_map->header.prev, new_entry);
			vmspace_map_entry_forked(vm1, vm2, new_entry);
			pmap_copy(new_map->pmap, old_map->pmap, new_entry->start,
			    old_entry->end - old_entry->start, old_entry->start);
			break;

		case VM_INHERIT_COPY:
			new_entry = vm_map_entry_create(new_map);
			*new_entry = *old_entry;
			new_entry->entry_flags &= ~EF_USER_WIRED;
			new_entry->wired_count = 0;
			// The struct copy brought the parent's object pointer without a reference for it. It
			// is cleared until vm_map_copy_entry sets the child's object properly. User wirings
			// are not inherited, hence the cleared flag and count.
			new_entry->object.vm_object = nullptr;
			vm_map_entry_link(new_map, new_map->header.prev, new_entry);
			vmspace_map_entry_forked(vm1, vm2, new_entry);
			vm_map_copy_entry(old_map, new_map, old_entry, new_entry);
			break;

		default:
			// none and donate copy: not carried over
			break;
		}
	}
	vm_map_unlock(old_map);
	return vm2;
}

// Gives the process a fresh, empty space; the old one may live on if others still refer to it.
extern "C" void vmspace_exec(struct proc *p, vm_offset_t minuser,
    vm_offset_t maxuser)
{
	struct vmspace *oldvmspace = p->p_vmspace, *newvmspace;

	newvmspace = vmspace_alloc(minuser, maxuser);
	newvmspace->swrss = oldvmspace->swrss;
	newvmspace->extra_resident = 0;
	PROC_LOCK(p);
	p->p_vmspace = newvmspace;
	PROC_UNLOCK(p);
	// The CPU is still using the old page tables. If the process is the running one, it must
	// switch to the new ones before the old space is released below.
	if (curthread != nullptr && p == curthread->td_proc)
		pmap_activate(curthread);
	vmspace_free(oldvmspace);
}

// Gives the process a private copy of a space it shares, for instance after a vfork-style fork.
// With a single reference it is private already.
extern "C" void vmspace_unshare(struct proc *p)
{
	struct vmspace *oldvmspace = p->p_vmspace, *newvmspace;

	if (oldvmspace->refs == 1)
		return;
	newvmspace = vmspace_fork(oldvmspace);
	PROC_LOCK(p);
	p->p_vmspace = newvmspace;
	PROC_UNLOCK(p);
	if (curthread != nullptr && p == curthread->td_proc)
		pmap_activate(curthread);
	vmspace_free(oldvmspace);
}

// The address is taken as a map without any check. The modifier 'f' prints nested maps and objects
// in full.
DB_SHOW_COMMAND(map, db_show_map)
{
	if (!have_addr) {
		db_printf("usage: show map <addr>\n");
		return;
	}
	vm_map_print((vm_map_t)addr, modif != nullptr && modif[0] == 'f');
}

// "show vms" prints one space and hands back the page counts it printed,
// which "show allvms" totals.
static void db_print_vmspace(struct vmspace *vm, u_long *rss, u_long *wired)
{
	*rss = (u_long)vmspace_resident_count(vm);
	*wired = (u_long)vmspace_wired_count(vm);
	db_printf("    vmspace=%p:\n", (void *)vm);
	db_printf("\tresident=%10lu (%6lu pages)\n", *rss * PAGE_SIZE, *rss);
	db_printf("\twired   =%10lu (%6lu pages)\n", *wired * PAGE_SIZE, *wired);
	db_printf("\ttext    =%10lu (%6ju pages); start =%p\n",
	    (u_long)vm->text * PAGE_SIZE, (uintmax_t)vm->text,
	    (void *)vm->text_start);
	db_printf("\tdata    =%10lu (%6ju pages); start =%p\n",
	    (u_long)vm->data * PAGE_SIZE, (uintmax_t)vm->data,
	    (void *)vm->data_start);
	db_printf("\tstack   =%10lu (%6ju pages); bottom=%p\n",
	    (u_long)vm->stack * PAGE_SIZE, (uintmax_t)vm->stack,
	    (void *)vm->stack_bottom);
}

static struct proc *db_curproc(void)
{
	return curthread != nullptr ? curthread->td_proc : nullptr;
}

// Prints the space at the given address, or that of the current process when there is none.
DB_SHOW_COMMAND(vms, db_show_vms)
{
	struct vmspace *vm = nullptr;
	u_long rss, wired;

	if (have_addr)
		vm = (struct vmspace *)(uintptr_t)addr;
	else if (db_curproc() != nullptr)
		vm = db_curproc()->p_vmspace;
	if (vm == nullptr) {
		db_printf("no vmspace\n");
		return;
	}
	db_print_vmspace(vm, &rss, &wired);
}

// The process list belongs to the process code; a weak reference keeps
// the debugger view linkable without it.
extern "C" struct proclist allproc __attribute__((weak));

// The empty asm below hides where the pointer came from; without it the compiler could take the
// address of a symbol as non-null and drop the test.
DB_SHOW_COMMAND(allvms, db_show_allvms)
{
	u_long rss, wired, total_rss = 0, total_wired = 0;
	struct proclist *procs = &allproc;
	struct proc *p;

	__asm__("" : "+r"(procs));   // a weak symbol's address may be 0
	if (procs == nullptr)
		return;
	LIST_FOREACH(p, procs, p_list) {
		// Processes on vmspace0 are left out, so the totals cover the spaces made by
		// vmspace_alloc.
		if (p->p_vmspace == nullptr || p->p_vmspace == &vmspace0)
			continue;
		db_printf("%d: %s\n", (int)p->p_pid, p->p_comm);
		db_print_vmspace(p->p_vmspace, &rss, &wired);
		total_rss += rss;
		total_wired += wired;
	}
	if (total_rss != 0 || total_wired != 0) {
		db_printf("Total resident=%10lu (%6lu pages)\n",
		    total_rss * PAGE_SIZE, total_rss);
		db_printf("Total wired   =%10lu (%6lu pages)\n",
		    total_wired * PAGE_SIZE, total_wired);
	}
}

// Unlike "show vms", the address is that of a process. The map is printed in full, entries and
// objects included.
DB_SHOW_COMMAND(procvm, db_show_procvm)
{
	struct proc *p = have_addr ? (struct proc *)(uintptr_t)addr
				   : db_curproc();

	if (p == nullptr || p->p_vmspace == nullptr) {
		db_printf("no vmspace\n");
		return;
	}
	struct vmspace *vm = p->p_vmspace;
	db_printf("p = %p, vmspace = %p, map = %p, pmap = %p\n", (void *)p,
	    (void *)vm, (void *)&vm->map, (void *)vm->map.pmap);
	vm_map_print(&vm->map, 1);
}
