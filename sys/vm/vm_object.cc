// VM objects: allocation and reference counting, shadow chains and their
// collapse, splitting and coalescing, page removal, termination, writing
// back dirty pages of file-backed objects, and the debugger views.

#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/cons.h"
#include "ddb/ddb.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pager.h"
#include "vm/vm_pageout.h"
#include "vm/swap_pager.h"
#include "vm/uma.h"

// Manages the objects that hold the pages behind memory mappings, from creation to release.
// Objects form chains through backing_object: a page missing in one is sought in the next, at an
// index shifted by backing_object_offset. Dropping references drives most of the life cycle:
// vm_object_deallocate either folds an object into its one shadow through vm_object_collapse or
// ends it in vm_object_terminate, then goes on down the chain. Locks go from shadow to backing
// object, then to the page queues. Code that sleeps gives these locks up, so it must look pages
// and links up again afterwards.
static_assert(PQ_NUMCOLORS == 32);

namespace {
constexpr int VM_SLEEP_PRI = 68;        // sleep priority of VM waits
constexpr int SLEEP_DROP = 0x200;       // leave the interlock released
// Integer division makes this 32 / 3 = 10, plus 9 = 19, which holds for the colour count asserted
// above.
constexpr int COLOR_STEP_MAX = 19;      // PQ_NUMCOLORS / 3 + 9
}

// The pager table and the swap pager are linked in by their own layers;
// until they are, no object has pages in a backing store, swap metadata
// or pager data to release.
extern "C" struct pagerops *pagertab[NPAGERTAB] __attribute__((weak));
extern "C" void vm_pager_deallocate(struct vm_object *object) __attribute__((weak));
extern "C" void swap_pager_freespace(struct vm_object *object, vm_pindex_t start,
    vm_pindex_t size) __attribute__((weak));
extern "C" void swap_pager_copy(struct vm_object *srcobject, struct vm_object *dstobject,
    vm_pindex_t offset, int destroysource) __attribute__((weak));

// The empty asm passes the address through a register, so the compiler cannot assume that an
// array's address is nonzero and fold the test to true.
static inline bool pagers_linked(void)
{
	struct pagerops **tab = pagertab;
	__asm__("" : "+r"(tab));   // a weak symbol's address may be 0
	return tab != nullptr;
}

extern "C" {
struct object_q vm_object_list = TAILQ_HEAD_INITIALIZER(vm_object_list);
struct mtx vm_object_list_mtx;
struct vm_object kernel_object_store;
struct vm_object kmem_object_store;
long object_collapses;
long object_bypasses;
}

// Starting each object at another colour keeps the first pages of many small objects from
// competing for the same cache lines.
static int next_index;   // colour of the next new object

// Bit 0 turns on the index-order pass of vm_object_page_clean; bit 1 makes its later list pass
// jump to the page right after each written run. The two are tested separately, so 3 enables both.
static int msync_flush_flags = 1;   // hard sequential only
SYSCTL_INT(_vm, OID_AUTO, msync_flush_flags, CTLFLAG_RW, &msync_flush_flags, 0, "");
// When set, an invalidating vm_object_sync on a vnode object drops dirty pages too, instead of
// only clean ones.
static int old_msync;
SYSCTL_INT(_vm, OID_AUTO, old_msync, CTLFLAG_RW, &old_msync, 0,
    "Use old (insecure) msync behavior");

static inline bool anonymous_type(objtype_t type)
{
	return type == OBJTYPE_DEFAULT || type == OBJTYPE_SWAP;
}

// With no pager table linked this answers false, so the scans below count only resident pages as
// present.
static inline int pager_has_page(vm_object_t object, vm_pindex_t pindex)
{
	return pagers_linked() && vm_pager_has_page(object, pindex, nullptr, nullptr);
}

// Only swap objects have slots to give back, so callers may pass an object of another type and
// nothing happens.
static inline void swap_free(vm_object_t object, vm_pindex_t start, vm_pindex_t size)
{
	if (object->type == OBJTYPE_SWAP && swap_pager_freespace != nullptr)
		swap_pager_freespace(object, start, size);
}

// --- The "VM OBJECT" zone -------------------------------------------------
// Objects are never given back to the system; the lock is set up once per
// item, when its slab is made.

#define VM_OBJECTS_INIT 256

extern "C" uma_zone_t obj_zone;
uma_zone_t obj_zone;

// Serves both the zone's items and the two statically stored kernel objects. MTX_DUPOK is needed
// because an object and its backing object, whose locks are of the same kind, are often held
// together.
static void vm_object_zinit(vm_object_t object, const char *type)
{
	bzero(object, sizeof(*object));
	mtx_init(&object->mtx, "vm object", type, MTX_DEF | MTX_DUPOK);
	// _vm_object_allocate does not reset these three counters. An object must therefore go back to
	// the zone with all of them at zero, or its next user inherits a wrong count.
	object->paging_in_progress = 0;
	object->resident_page_count = 0;
	object->shadow_count = 0;
}

static int obj_zone_init(void *mem, int size __unused, int flags __unused)
{
	vm_object_zinit((vm_object_t)mem, "standard object");
	return 0;
}

static vm_object_t obj_zalloc(void)
{
	auto object = (vm_object_t)uma_zalloc(obj_zone, M_WAITOK);
	if (object == nullptr)
		panic("vm_object_allocate: no memory for objects");
	return object;
}

static void obj_zfree(vm_object_t object) { uma_zfree(obj_zone, object); }

// --- Allocation -----------------------------------------------------------

extern "C" void _vm_object_allocate(objtype_t type, vm_pindex_t size, vm_object_t object)
{
	// Gives an item its first state for a new life but leaves the lock alone, since that stays
	// initialised while the item is in the zone.
	TAILQ_INIT(&object->page_list);
	object->root = nullptr;
	LIST_INIT(&object->shadow_head);
	object->type = type;
	object->size = size;
	// The generation rises when shadows are linked or unlinked. Code that sleeps compares it with
	// a saved value to learn whether the object changed meanwhile.
	object->generation = 1;
	object->ref_count = 1;
	// A new anonymous object has a single user. MADV_FREE acts only while this flag is set;
	// vm_object_split clears it on a source that gains another shadow, and vm_object_deallocate
	// sets it again when one reference and no shadow remain.
	object->flags = anonymous_type(type) ? OBJ_ONE_MAPPING : 0;
	object->handle = nullptr;
	object->backing_object = nullptr;
	object->backing_object_offset = 0;
	// Items come back from a never-freed zone: no pager state (a swap
	// object's block count, say) may outlive the object that set it.
	memset(&object->un_pager, 0, sizeof(object->un_pager));
	object->pg_color = (u_short)next_index;
	// The step is the object's size in pages, capped at 19, so the next object starts about where
	// this one's colours end. With a mask of 31, a 100-page object at colour 20 moves next_index
	// to 39 & 31 = 7. The size is compared before the cast, so a huge one cannot become a negative
	// step.
	int incr = size < COLOR_STEP_MAX + 1 ? (int)size : COLOR_STEP_MAX;
	next_index = (next_index + incr) & PQ_COLORMASK;

	// The object joins the global list last, when its fields are set, so that a walk of the list
	// does not meet a half-built one.
	mtx_lock(&vm_object_list_mtx);
	TAILQ_INSERT_TAIL(&vm_object_list, object, object_list);
	mtx_unlock(&vm_object_list_mtx);
}

extern "C" void vm_object_init(void)
{
	TAILQ_INIT(&vm_object_list);
	mtx_init(&vm_object_list_mtx, "vm object_list", nullptr, MTX_DEF);
	next_index = 0;
	// The kernel objects are set up by hand in static storage and do not depend on the zone, which
	// is created only afterwards.
	vm_object_zinit(kernel_object, "kernel object");
	_vm_object_allocate(OBJTYPE_DEFAULT, VM_KERNEL_OBJECT_PAGES, kernel_object);
	vm_object_zinit(kmem_object, "kmem object");
	_vm_object_allocate(OBJTYPE_DEFAULT, VM_KERNEL_OBJECT_PAGES, kmem_object);
	// Start-up runs once; host tests set the layer up again and keep
	// the zone they made first.
	if (obj_zone == nullptr) {
		obj_zone = uma_zcreate("VM OBJECT", sizeof(struct vm_object), nullptr,
		    nullptr, obj_zone_init, nullptr, UMA_ALIGN_PTR,
		    UMA_ZONE_VM | UMA_ZONE_NOFREE);
		uma_prealloc(obj_zone, VM_OBJECTS_INIT);
	}
}

// Returns an unlocked object that is already on the global list, with one reference that belongs
// to the caller.
extern "C" vm_object_t vm_object_allocate(objtype_t type, vm_pindex_t size)
{
	vm_object_t object = obj_zalloc();
	_vm_object_allocate(type, size, object);
	return object;
}

// --- Flags and paging counts ----------------------------------------------

extern "C" void vm_object_set_flag(vm_object_t object, u_short bits)
{
	// A plain read-modify-write without a lock of its own: once an object is shared, the caller
	// must hold its lock or a concurrent change of another bit can be lost.
	object->flags |= bits;
}

extern "C" void vm_object_clear_flag(vm_object_t object, u_short bits)
{
	object->flags &= ~bits;
}

extern "C" void vm_object_pip_add(vm_object_t object, short i)
{
	object->paging_in_progress += i;
}

// Unlike the wakeup variants below, this does not wake a thread sleeping in vm_object_pip_wait,
// even when the count reaches zero.
extern "C" void vm_object_pip_subtract(vm_object_t object, short i)
{
	object->paging_in_progress -= i;
}

extern "C" void vm_object_pip_wakeup(vm_object_t object)
{
	object->paging_in_progress--;
	// Sleepers are woken only at zero. The flag is cleared first, and a sleeper that finds new
	// paging under way sets it again before it goes back to sleep.
	if ((object->flags & OBJ_PIP_WAITER) && object->paging_in_progress == 0) {
		vm_object_clear_flag(object, OBJ_PIP_WAITER);
		wakeup(object);
	}
}

// With i == 0 the count stays as it is and only the check for waiters runs.
extern "C" void vm_object_pip_wakeupn(vm_object_t object, short i)
{
	if (i != 0)
		object->paging_in_progress -= i;
	if ((object->flags & OBJ_PIP_WAITER) && object->paging_in_progress == 0) {
		vm_object_clear_flag(object, OBJ_PIP_WAITER);
		wakeup(object);
	}
}

// The caller holds the object lock, which msleep releases while asleep and takes again. Anything
// read from the object before the call may be stale afterwards. The loop is needed because new
// paging can start before the sleeper runs.
extern "C" void vm_object_pip_wait(vm_object_t object, const char *waitid)
{
	while (object->paging_in_progress) {
		object->flags |= OBJ_PIP_WAITER;
		msleep(object, VM_OBJECT_MTX(object), VM_SLEEP_PRI, waitid, 0);
	}
}

// The vnode's flag word is shared with the VFS, which changes it under the
// interlock: an unlocked update could lose one of its bits.
static void vnode_objdirty(vm_object_t object, bool dirty)
{
	// Returning early here lets callers pass any object without checking its type first.
	if (object->type != OBJTYPE_VNODE || object->handle == nullptr)
		return;
	auto *vp = (struct vnode *)object->handle;
	mtx_lock(&vp->v_interlock);
	if (dirty)
		vp->v_iflag |= VI_OBJDIRTY;
	else
		vp->v_iflag &= ~VI_OBJDIRTY;
	mtx_unlock(&vp->v_interlock);
}

extern "C" void vm_object_set_writeable_dirty(vm_object_t object)
{
	// Both bits must be set for the shortcut, which saves taking the vnode interlock on repeated
	// calls. A vm_object_page_clean over the whole object clears both, so the next call marks the
	// vnode again.
	if ((object->flags & (OBJ_MAYBE_DIRTY | OBJ_WRITEABLE)) ==
	    (OBJ_MAYBE_DIRTY | OBJ_WRITEABLE))
		return;
	vm_object_set_flag(object, OBJ_WRITEABLE | OBJ_MAYBE_DIRTY);
	vnode_objdirty(object, true);
}

// --- References -----------------------------------------------------------

extern "C" void vm_object_reference(vm_object_t object)
{
	if (object == nullptr)
		return;
	VM_OBJECT_LOCK(object);
	object->ref_count++;
	if (object->type == OBJTYPE_VNODE) {
		// Each reference to a vnode object is paired with one on its vnode, which
		// vm_object_vndeallocate gives back with vrele. The object lock is dropped before Giant
		// and vget because both may block.
		struct vnode *vp = (struct vnode *)object->handle;
		bool giant = VFS_NEEDSGIANT(vp->v_mount);
		VM_OBJECT_UNLOCK(object);
		if (giant)
			mtx_lock(&Giant);
		// A reference only: callers such as exec hold the vnode locked.
		if (vget(vp, 0, curthread) != 0) {
			// Doomed: the reference is still owed to the deallocation.
			printf("vm_object_reference: delay in vget\n");
			vref(vp);
		}
		if (giant)
			mtx_unlock(&Giant);
		return;
	}
	VM_OBJECT_UNLOCK(object);
}

// For callers that already hold the object lock, such as collapse and split. It uses vref, which
// takes the vnode reference without locking the vnode.
extern "C" void vm_object_reference_locked(vm_object_t object)
{
	object->ref_count++;
	if (object->type == OBJTYPE_VNODE)
		vref((struct vnode *)object->handle);
}

// A vnode object's last reference goes with its vnode's; the vnode owns
// the object's lifetime. Called with the object locked; unlocks it.
static void vm_object_vndeallocate(vm_object_t object)
{
	struct vnode *vp = (struct vnode *)object->handle;
	KASSERT(object->type == OBJTYPE_VNODE,
	    ("vm_object_vndeallocate: not a vnode object"));
	KASSERT(vp != nullptr, ("vm_object_vndeallocate: missing vp"));
	if (object->ref_count == 0) {
		VM_OBJECT_UNLOCK(object);
		panic("vm_object_vndeallocate: bad object reference count");
	}
	object->ref_count--;
	if (object->ref_count == 0)
		vp->v_vflag &= ~VV_TEXT;
	// vrele can sleep and, on the last use, tear down the vnode together with its object. It
	// therefore runs unlocked on the saved vp, and the object must not be touched after it.
	VM_OBJECT_UNLOCK(object);
	vrele(vp);
}

// Each turn of the loop drops one reference. If that ends the object, the reference it held on its
// backing object is dropped by the next turn, so a chain A, B, C whose members have one reference
// each is freed from A to C without recursion.
extern "C" void vm_object_deallocate(vm_object_t object)
{
	while (object != nullptr) {
		// Giant comes before object locks in the lock order, so the flag has to be read before the
		// object is locked.
		bool giant = (object->flags & OBJ_NEEDS_GIANT) != 0;
		if (giant)
			mtx_lock(&Giant);
		VM_OBJECT_LOCK(object);
		if (object->type == OBJTYPE_VNODE) {
			vm_object_vndeallocate(object);
			if (giant)
				mtx_unlock(&Giant);
			return;
		}
		KASSERT(object->ref_count != 0,
		    ("vm_object_deallocate: object deallocated too many times: %d",
			object->type));

		object->ref_count--;
		if (object->ref_count > 1) {
			VM_OBJECT_UNLOCK(object);
			if (giant)
				mtx_unlock(&Giant);
			return;
		}
		if (object->ref_count == 1) {
			if (object->shadow_count == 0) {
				// One reference and no shadows means a single direct user is left, so MADV_FREE
				// may discard pages again.
				vm_object_set_flag(object, OBJ_ONE_MAPPING);
			} else if (object->shadow_count == 1 && object->handle == nullptr &&
			    anonymous_type(object->type)) {
				// The last reference is the one shadow's: fold this
				// object into that shadow.
				vm_object_t robject = LIST_FIRST(&object->shadow_head);
				KASSERT(robject != nullptr,
				    ("vm_object_deallocate: ref_count: %d, shadow_count: %d",
					object->ref_count, object->shadow_count));
				if ((robject->flags & OBJ_DEAD) == 0 &&
				    robject->handle == nullptr &&
				    anonymous_type(robject->type)) {
					// Shadows are locked before their backing objects, and here the backing object
					// is already held, so robject may only be tried. On failure the decrement is
					// undone, and the next turn starts from scratch after one tick.
					if (!VM_OBJECT_TRYLOCK(robject)) {
						// Wrong lock order: back off a tick.
						object->ref_count++;
						VM_OBJECT_UNLOCK(object);
						if (giant)
							mtx_unlock(&Giant);
						pause("vmo_de", 1);
						continue;
					}
					// This reference keeps robject alive while the loop below sleeps without its
					// lock.
					robject->ref_count++;
					bool object_locked = true;
					// Waits until neither object has paging in progress. Each wait gives up both
					// locks, so the link between the two must be checked again before object is
					// used.
					for (;;) {
						if (robject->paging_in_progress) {
							VM_OBJECT_UNLOCK(object);
							vm_object_pip_wait(robject, "objde1");
							// While the lock was dropped, another thread may have collapsed object
							// away and freed it. Its address is only compared here; it is locked
							// again only once the link proves it is still there.
							if (robject->backing_object == object) {
								VM_OBJECT_LOCK(object);
								continue;
							}
							object_locked = false;
						} else if (object->paging_in_progress) {
							VM_OBJECT_UNLOCK(robject);
							object->flags |= OBJ_PIP_WAITER;
							// SLEEP_DROP returns without the object lock, so the two locks can be
							// taken again in the normal order, robject first.
							msleep(object, VM_OBJECT_MTX(object),
							    SLEEP_DROP | VM_SLEEP_PRI, "objde2", 0);
							VM_OBJECT_LOCK(robject);
							if (robject->backing_object == object) {
								VM_OBJECT_LOCK(object);
								continue;
							}
							object_locked = false;
						}
						break;
					}
					if (object_locked)
						VM_OBJECT_UNLOCK(object);
					// Only the reference taken above is left, so robject has no other user. It is
					// ended here while still locked, and its reference on the original object is
					// dropped by the next turn of the loop.
					if (robject->ref_count == 1) {
						robject->ref_count--;
						object = robject;
						goto doterm;
					}
					// Collapse merges object into robject; then the
					// reference just taken on robject goes again.
					object = robject;
					vm_object_collapse(object);
					VM_OBJECT_UNLOCK(object);
					if (giant)
						mtx_unlock(&Giant);
					continue;
				}
			}
			VM_OBJECT_UNLOCK(object);
			if (giant)
				mtx_unlock(&Giant);
			return;
		}
doterm:
		{
			vm_object_t temp = object->backing_object;
			if (temp != nullptr) {
				// The shadow list and count belong to the backing object, so its lock is needed to
				// unlink. The reference on temp is not dropped here: it passes to the next turn
				// through object = temp.
				VM_OBJECT_LOCK(temp);
				LIST_REMOVE(object, shadow_list);
				temp->shadow_count--;
				temp->generation++;
				VM_OBJECT_UNLOCK(temp);
				object->backing_object = nullptr;
			}
			// A dead object is already being taken apart elsewhere, and terminating it twice would
			// free it twice.
			if ((object->flags & OBJ_DEAD) == 0)
				vm_object_terminate(object);
			else
				VM_OBJECT_UNLOCK(object);
			if (giant)
				mtx_unlock(&Giant);
			object = temp;
		}
	}
}

// Called with the object locked and unreferenced; frees it.
extern "C" void vm_object_terminate(vm_object_t object)
{
	VM_OBJECT_LOCK_ASSERT(object, MA_OWNED);
	// The flag goes up before the wait because the wait can drop the lock: from then on collapse
	// and deallocation leave this object alone.
	vm_object_set_flag(object, OBJ_DEAD);
	vm_object_pip_wait(object, "objtrm");
	KASSERT(object->paging_in_progress == 0,
	    ("vm_object_terminate: pageout in progress"));

	if (object->type == OBJTYPE_VNODE) {
		struct vnode *vp = (struct vnode *)object->handle;
		// Dirty pages are written first, which may leave their data in file system buffers;
		// vinvalbuf with V_SAVE then writes those out. It runs without the object lock because it
		// can sleep and needs to work on the object itself.
		vm_object_page_clean(object, 0, 0, CLEAN_SYNC);
		VM_OBJECT_UNLOCK(object);
		vinvalbuf(vp, V_SAVE, NOCRED, nullptr, 0, 0);
		VM_OBJECT_LOCK(object);
	}
	KASSERT(object->ref_count == 0,
	    ("vm_object_terminate: object with references, ref_count=%d",
		object->ref_count));

	mtx_lock(&vm_page_queue_mtx);
	vm_page_t p;
	while ((p = TAILQ_FIRST(&object->page_list)) != nullptr) {
		KASSERT(!p->busy && (p->flags & PG_BUSY) == 0,
		    ("vm_object_terminate: freeing busy page %p p->busy = %d, p->flags %x\n",
			p, p->busy, p->flags));
		// A wired page is still in use by whoever wired it, so it is only detached and stays
		// allocated. Either branch takes the page off the list, so the loop can keep reading the
		// first entry.
		if (p->wire_count == 0) {
			vm_page_free(p);
			cnt.v_pfree++;
		} else
			vm_page_remove(p);
	}
	mtx_unlock(&vm_page_queue_mtx);

	if (vm_pager_deallocate != nullptr)
		vm_pager_deallocate(object);
	VM_OBJECT_UNLOCK(object);

	// The object must leave the global list before it returns to the zone, or a walk of the list
	// would follow an item that may already have another use.
	mtx_lock(&vm_object_list_mtx);
	TAILQ_REMOVE(&vm_object_list, object, object_list);
	mtx_unlock(&vm_object_list_mtx);
	obj_zfree(object);
}

// --- Shadowing and collapse -----------------------------------------------

extern "C" void vm_object_shadow(vm_object_t *object, vm_ooffset_t *offset,
    vm_size_t length)
{
	// Puts a new, empty object in front of *object. The caller's reference on the source becomes
	// the new object's, so no count changes. length is in pages, while *offset is in bytes.
	vm_object_t source = *object;
	// Nobody else can see the source: it can be written in place.
	if (source != nullptr && source->ref_count == 1 && source->handle == nullptr &&
	    anonymous_type(source->type))
		return;

	vm_object_t result = vm_object_allocate(OBJTYPE_DEFAULT, length);
	result->backing_object = source;
	if (source != nullptr) {
		VM_OBJECT_LOCK(source);
		LIST_INSERT_HEAD(&source->shadow_head, result, shadow_list);
		source->shadow_count++;
		source->generation++;
		vm_pindex_t len = length;
		if (len < source->size)
			len = source->size;
		if (len > COLOR_STEP_MAX || source->generation > 1)
			len = COLOR_STEP_MAX;
		// A source of colour 4 at generation 2 gives 4 + 19 * 2 = 42, which a mask of 31 turns
		// into 10; next_index then becomes 29. Since the generation rises with each shadow,
		// sibling shadows tend to start at different colours.
		result->pg_color = (u_short)((source->pg_color + len * source->generation) &
		    PQ_COLORMASK);
		// vm_object_deallocate looks only at the flag of the object in hand, so a shadow has to
		// carry it itself.
		result->flags |= source->flags & OBJ_NEEDS_GIANT;
		VM_OBJECT_UNLOCK(source);
		next_index = (result->pg_color + COLOR_STEP_MAX) & PQ_COLORMASK;
	}
	// The window's start moves into the object, so the caller's own offset restarts at 0.
	result->backing_object_offset = *offset;
	*offset = 0;
	*object = result;
}

// Free p, or only take it out of its object while it is wired.
static void free_or_remove(vm_page_t p)
{
	mtx_lock(&vm_page_queue_mtx);
	if (p->wire_count == 0)
		vm_page_free(p);
	else
		vm_page_remove(p);
	mtx_unlock(&vm_page_queue_mtx);
}

// Both objects locked.
static int vm_object_backing_scan(vm_object_t object, int op)
{
	// One walk serves three modes. The test mode changes nothing and returns 0 if some backing
	// page may still show through. The two collapse modes move useful pages up and release the
	// rest, either skipping or waiting for busy pages.
	vm_object_t backing_object = object->backing_object;
	// Where this object's window starts in its backing object.
	vm_pindex_t backing_offset_index = object->backing_object_offset >> PAGE_SHIFT;

	if (op & BSCAN_TEST_ALL_SHADOWED) {
		// Pages a swap object keeps outside memory cannot be seen here.
		if (backing_object->type != OBJTYPE_DEFAULT)
			return 0;
	}
	if (op & BSCAN_COLLAPSE_WAIT)
		vm_object_set_flag(backing_object, OBJ_DEAD);

	vm_page_t p = TAILQ_FIRST(&backing_object->page_list);
	while (p != nullptr) {
		vm_page_t next = TAILQ_NEXT(p, object_link);
		// With a window starting at index 4 and an object of 8 pages, backing page 6 becomes page
		// 2 and page 12 becomes 8, which is outside. Page 2 would wrap to a huge unsigned value;
		// the first comparison catches it.
		vm_pindex_t new_pindex = p->pindex - backing_offset_index;
		bool outside = p->pindex < backing_offset_index || new_pindex >= object->size;

		if (op & BSCAN_TEST_ALL_SHADOWED) {
			if (outside) {
				p = next;
				continue;
			}
			// A page hides the one behind it only if it holds valid data or the pager has a copy.
			// An invalid resident page alone does not count.
			vm_page_t pp = vm_page_lookup(object, new_pindex);
			if ((pp == nullptr || pp->valid == 0) &&
			    !pager_has_page(object, new_pindex))
				return 0;
		}

		if (op & BSCAN_COLLAPSE_NOWAIT) {
			if ((p->flags & PG_BUSY) || p->valid == 0 || p->busy) {
				p = next;
				continue;
			}
		} else if (op & BSCAN_COLLAPSE_WAIT) {
			if ((p->flags & PG_BUSY) || p->busy) {
				mtx_lock(&vm_page_queue_mtx);
				// PG_WANTED asks for a wakeup when the page is released. Both objects are unlocked
				// during the sleep, so p may be gone and the scan restarts at the head. Pages
				// handled so far have left the list, so no work is repeated.
				vm_page_flag_set(p, PG_WANTED | PG_REFERENCED);
				VM_OBJECT_UNLOCK(backing_object);
				VM_OBJECT_UNLOCK(object);
				msleep(p, &vm_page_queue_mtx, SLEEP_DROP | VM_SLEEP_PRI, "vmocol", 0);
				VM_OBJECT_LOCK(object);
				VM_OBJECT_LOCK(backing_object);
				p = TAILQ_FIRST(&backing_object->page_list);
				continue;
			}
		}

		if (op & (BSCAN_COLLAPSE_NOWAIT | BSCAN_COLLAPSE_WAIT)) {
			KASSERT(p->object == backing_object,
			    ("vm_object_backing_scan: object mismatch"));
			// Whichever way the page goes below, it leaves the backing object, so its swap slot
			// there is given up.
			swap_free(backing_object, p->pindex, 1);
			if (outside) {
				free_or_remove(p);
				p = next;
				continue;
			}
			vm_page_t pp = vm_page_lookup(object, new_pindex);
			if (pp != nullptr || pager_has_page(object, new_pindex)) {
				// The parent's own copy wins.
				free_or_remove(p);
				p = next;
				continue;
			}
			mtx_lock(&vm_page_queue_mtx);
			// Renaming moves the page itself to the new object and index; its contents are not
			// copied.
			vm_page_rename(p, object, new_pindex);
			mtx_unlock(&vm_page_queue_mtx);
		}
		p = next;
	}
	return 1;
}

// Collapse without sleeping, for when paging is in progress.
static void vm_object_qcollapse(vm_object_t object)
{
	vm_object_t backing_object = object->backing_object;
	// With other users, pages pulled up would vanish from their view. With one reference, busy or
	// invalid pages are left behind and the chain keeps its shape for a later full collapse.
	if (backing_object->ref_count != 1)
		return;
	vm_object_backing_scan(object, BSCAN_COLLAPSE_NOWAIT);
}

// Shortens the chain behind object until nothing more can be merged or skipped. The object is
// locked on entry and on return, but the lock may be released in between while the scan waits for
// a busy page.
extern "C" void vm_object_collapse(vm_object_t object)
{
	VM_OBJECT_LOCK_ASSERT(object, MA_OWNED);
	for (;;) {
		vm_object_t backing_object = object->backing_object;
		if (backing_object == nullptr)
			break;
		VM_OBJECT_LOCK(backing_object);
		if (backing_object->handle != nullptr ||
		    !anonymous_type(backing_object->type) ||
		    (backing_object->flags & OBJ_DEAD) || object->handle != nullptr ||
		    !anonymous_type(object->type) || (object->flags & OBJ_DEAD)) {
			VM_OBJECT_UNLOCK(backing_object);
			break;
		}
		if (object->paging_in_progress != 0 ||
		    backing_object->paging_in_progress != 0) {
			// Pages in transit cannot be waited for here, so only the idle ones move. The loop
			// then ends, since another turn would meet the same counts.
			vm_object_qcollapse(object);
			VM_OBJECT_UNLOCK(backing_object);
			break;
		}

		if (backing_object->ref_count == 1) {
			// Only this object uses its backing object: pull every
			// useful page up and take the backing object's place.
			vm_object_backing_scan(object, BSCAN_COLLAPSE_WAIT);
			// Resident pages have moved up already; those that exist only on swap follow here,
			// starting at the window's first index.
			if (backing_object->type == OBJTYPE_SWAP && swap_pager_copy != nullptr)
				swap_pager_copy(backing_object, object,
				    object->backing_object_offset >> PAGE_SHIFT, 1);
			LIST_REMOVE(object, shadow_list);
			backing_object->shadow_count--;
			backing_object->generation++;
			vm_object_t grand = backing_object->backing_object;
			if (grand != nullptr) {
				VM_OBJECT_LOCK(grand);
				LIST_REMOVE(backing_object, shadow_list);
				// object takes the place of backing_object among the shadows of grand, and also
				// takes over its reference. One shadow replaces another, so neither count changes.
				LIST_INSERT_HEAD(&grand->shadow_head, object, shadow_list);
				grand->generation++;
				VM_OBJECT_UNLOCK(grand);
			}
			object->backing_object = grand;
			// The offsets add up: a window at 0x3000 in an object that itself starts at 0x5000 in
			// grand now starts at 0x8000 there.
			object->backing_object_offset += backing_object->backing_object_offset;
			KASSERT(backing_object->ref_count == 1,
			    ("backing_object %p was somehow re-referenced during collapse!",
				backing_object));
			KASSERT(backing_object->resident_page_count == 0,
			    ("vm_object_collapse: %d pages left behind",
				backing_object->resident_page_count));
			VM_OBJECT_UNLOCK(backing_object);

			mtx_lock(&vm_object_list_mtx);
			TAILQ_REMOVE(&vm_object_list, backing_object, object_list);
			mtx_unlock(&vm_object_list_mtx);
			// Freed directly, as no pages are left and the last reference was this object's. The
			// stale ref_count is harmless because the next allocation sets it again; shadow_count,
			// which allocation does not set, was brought down above.
			obj_zfree(backing_object);
			object_collapses++;
		} else {
			// Shared backing object: skip over it when this object
			// shadows every page of it that it could see.
			if (object->resident_page_count != (int)object->size &&
			    vm_object_backing_scan(object, BSCAN_TEST_ALL_SHADOWED) == 0) {
				// Some page behind may still be visible through this object, so the link has to
				// stay.
				VM_OBJECT_UNLOCK(backing_object);
				break;
			}
			// Reached when every page of the window is resident here, which needs no scan, or when
			// the scan found each backing page in the window hidden.
			LIST_REMOVE(object, shadow_list);
			backing_object->shadow_count--;
			backing_object->generation++;
			vm_object_t grand = backing_object->backing_object;
			object->backing_object = grand;
			if (grand != nullptr) {
				VM_OBJECT_LOCK(grand);
				LIST_INSERT_HEAD(&grand->shadow_head, object, shadow_list);
				// Unlike in the merge above, backing_object lives on with its own link to grand,
				// so grand gains both a shadow and a reference.
				grand->shadow_count++;
				grand->generation++;
				vm_object_reference_locked(grand);
				VM_OBJECT_UNLOCK(grand);
				object->backing_object_offset += backing_object->backing_object_offset;
			}
			// It had two or more references: it cannot vanish here.
			backing_object->ref_count--;
			VM_OBJECT_UNLOCK(backing_object);
			object_bypasses++;
		}
	}
}

// --- Split and coalesce ---------------------------------------------------

// Give a map entry its own object for its window of a shared anonymous one.
extern "C" void vm_object_split(struct vm_map_entry *entry)
{
	// Moves the pages of the entry's window out of the shared object rather than copying them. An
	// object with a single reference is already private and is left as it is.
	vm_object_t orig_object = entry->object.vm_object;
	if (orig_object == nullptr || !anonymous_type(orig_object->type))
		return;
	if (orig_object->ref_count <= 1)
		return;

	vm_pindex_t offidxstart = entry->offset >> PAGE_SHIFT;
	vm_pindex_t size = atop(entry->end - entry->start);
	vm_object_t new_object = vm_object_allocate(OBJTYPE_DEFAULT, size);

	VM_OBJECT_LOCK(new_object);
	VM_OBJECT_LOCK(orig_object);
	vm_object_t source = orig_object->backing_object;
	if (source != nullptr) {
		VM_OBJECT_LOCK(source);
		LIST_INSERT_HEAD(&source->shadow_head, new_object, shadow_list);
		source->shadow_count++;
		source->generation++;
		// orig_object keeps its own reference on the source, so the new shadow needs one of its
		// own.
		vm_object_reference_locked(source);
		vm_object_clear_flag(source, OBJ_ONE_MAPPING);
		VM_OBJECT_UNLOCK(source);
		// If the original starts at 0x2000 in the source and the entry at 0x3000 in the original,
		// the new object starts at 0x5000 in the source.
		new_object->backing_object_offset =
		    orig_object->backing_object_offset + entry->offset;
		new_object->backing_object = source;
	}
	new_object->flags |= orig_object->flags & OBJ_NEEDS_GIANT;

	mtx_lock(&vm_page_queue_mtx);
	for (vm_pindex_t idx = 0; idx < size; idx++) {
		vm_page_t m;
		while ((m = vm_page_lookup(orig_object, offidxstart + idx)) != nullptr &&
		    ((m->flags & PG_BUSY) || m->busy)) {
			// The sleep releases the page queue lock and both objects, so the page may be freed or
			// replaced meanwhile. The loop condition looks it up again instead of trusting m.
			vm_page_flag_set(m, PG_WANTED | PG_REFERENCED);
			VM_OBJECT_UNLOCK(new_object);
			VM_OBJECT_UNLOCK(orig_object);
			msleep(m, &vm_page_queue_mtx, SLEEP_DROP | VM_SLEEP_PRI, "spltwt", 0);
			VM_OBJECT_LOCK(new_object);
			VM_OBJECT_LOCK(orig_object);
			mtx_lock(&vm_page_queue_mtx);
		}
		if (m == nullptr)
			continue;
		vm_page_rename(m, new_object, idx);
		// Moved pages stay busy until the swap slots have followed, so that other threads wait for
		// them rather than use a half-moved range. The wakeups below release them.
		vm_page_busy(m);
	}
	mtx_unlock(&vm_page_queue_mtx);

	if (orig_object->type == OBJTYPE_SWAP && swap_pager_copy != nullptr) {
		// The raised paging count holds off a full collapse or termination of new_object while the
		// swap slots move.
		vm_object_pip_add(new_object, 1);
		swap_pager_copy(orig_object, new_object, offidxstart, 0);
		vm_object_pip_wakeup(new_object);
	}
	VM_OBJECT_UNLOCK(orig_object);

	mtx_lock(&vm_page_queue_mtx);
	vm_page_t m;
	TAILQ_FOREACH(m, &new_object->page_list, object_link)
		vm_page_wakeup(m);
	mtx_unlock(&vm_page_queue_mtx);
	VM_OBJECT_UNLOCK(new_object);

	// The entry must point to the new object before its reference on the old one is dropped, since
	// that drop can free the old object.
	entry->object.vm_object = new_object;
	entry->offset = 0;
	vm_object_deallocate(orig_object);
}

// Whether prev_object can grow to cover next_size more bytes right after
// [prev_offset, prev_offset + prev_size); grows it when so.
extern "C" boolean_t vm_object_coalesce(vm_object_t prev_object, vm_ooffset_t prev_offset,
    vm_size_t prev_size, vm_size_t next_size)
{
	// With no object yet there is nothing to grow, so the caller may simply extend its range.
	if (prev_object == nullptr)
		return 1;
	VM_OBJECT_LOCK(prev_object);
	if (!anonymous_type(prev_object->type)) {
		VM_OBJECT_UNLOCK(prev_object);
		return 0;
	}
	// Collapsing first gives an object with a removable backing object the chance to pass the test
	// below. If one remains, its pages could show through in the added range.
	vm_object_collapse(prev_object);
	if (prev_object->backing_object != nullptr) {
		VM_OBJECT_UNLOCK(prev_object);
		return 0;
	}

	// With prev_offset 0x2000, prev_size 0x3000 and next_size 0x1000, the new range starts at page
	// 2 + 3 = 5 and an object of 5 pages grows to 6. An object that is already larger keeps its
	// size.
	vm_pindex_t prev_pages = prev_size >> PAGE_SHIFT;
	vm_pindex_t next_pages = next_size >> PAGE_SHIFT;
	vm_pindex_t next_pindex = (prev_offset >> PAGE_SHIFT) + prev_pages;

	// Someone else may see the range after the end: only an object that
	// ends exactly there can grow.
	if (prev_object->ref_count > 1 && prev_object->size != next_pindex) {
		VM_OBJECT_UNLOCK(prev_object);
		return 0;
	}
	// Whatever is left past the old end belongs to nothing any more.
	if (next_pindex < prev_object->size) {
		vm_object_page_remove(prev_object, next_pindex, next_pindex + next_pages, 0);
		swap_free(prev_object, next_pindex, next_pages);
	}
	if (next_pindex + next_pages > prev_object->size)
		prev_object->size = next_pindex + next_pages;
	VM_OBJECT_UNLOCK(prev_object);
	return 1;
}

// --- Page removal -----------------------------------------------------------

extern "C" void vm_object_page_remove(vm_object_t object, vm_pindex_t start,
    vm_pindex_t end, boolean_t clean_only)
{
	VM_OBJECT_LOCK_ASSERT(object, MA_OWNED);
	if (object->resident_page_count == 0)
		return;
	// An end of 0 means no upper bound; start still applies.
	bool all = end == 0;
	// The count keeps the object from being terminated while a wait for a busy page has its lock
	// released.
	vm_object_pip_add(object, 1);
again:
	mtx_lock(&vm_page_queue_mtx);
	vm_page_t p = TAILQ_FIRST(&object->page_list);
	if (p != nullptr && p->pindex < start) {
		// The page list is in index order, and the splay returns a page next to start, on either
		// side. With pages 2, 5 and 9 and start 4 it may return 2, so one step forward gives 5.
		p = vm_page_splay(start, object->root);
		object->root = p;
		if (p->pindex < start)
			p = TAILQ_NEXT(p, object_link);
	}
	vm_page_t next;
	for (; p != nullptr && (all || p->pindex < end); p = next) {
		next = TAILQ_NEXT(p, object_link);
		if (p->wire_count != 0) {
			// A wired page cannot be freed, so it only loses its mappings. Unless just clean pages
			// were asked for, its contents are also marked invalid.
			pmap_remove_all(p);
			if (!clean_only)
				p->valid = 0;
			continue;
		}
		// The wait gives up the page queue lock, and the list may change meanwhile, so the walk
		// starts over and takes the lock again.
		if (vm_page_sleep_if_busy(p, 1, "vmopar"))
			goto again;
		if (clean_only && p->valid) {
			// Write access is taken away before the dirty test, so no mapping can dirty the page
			// between the test and the free.
			pmap_page_protect(p, VM_PROT_READ | VM_PROT_EXECUTE);
			if (p->valid & p->dirty)
				continue;
		}
		pmap_remove_all(p);
		vm_page_free(p);
	}
	mtx_unlock(&vm_page_queue_mtx);
	vm_object_pip_wakeup(object);
}

// --- Writing back dirty pages -----------------------------------------------

// Pages written together, at most: the page daemon's cluster size (set at
// its start by the machine's size), bounded by what one flush takes.
static constexpr int CLUSTER_MAX = 32;
static int cluster_pages(void)
{
	// The result also bounds the fixed arrays in object_flush and the collecting function, so it
	// must stay within 1 to CLUSTER_MAX: 0 gives 1, 16 stays 16, and 64 gives 32.
	int n = vm_pageout_page_count;
	return n < 1 ? 1 : (n > CLUSTER_MAX ? CLUSTER_MAX : n);
}

static bool page_skips_clean(vm_page_t p, int flags)
{
	return p->valid == 0 || VM_PAGE_INQUEUE2(p, PQ_CACHE) ||
	    ((flags & CLEAN_NOSYNC) && (p->flags & PG_NOSYNC));
}

// The pages collected are busy and write-protected while the pager writes
// them; a page that stays dirty is made ready for the next pass.
static void object_flush(vm_object_t object, vm_page_t *ma, int count, int pagerflags)
{
	int rtvals[CLUSTER_MAX];
	for (int i = 0; i < count; i++) {
		vm_page_io_start(ma[i]);
		pmap_page_protect(ma[i], VM_PROT_READ);
		// PAGER_AGAIN is the result for pages the pager does not report on, or when no pager is
		// linked: they stay dirty but do not count as failed.
		rtvals[i] = PAGER_AGAIN;
	}
	// One count per page, each matched by a wakeup below. The busy marks set above hold the pages
	// while the queue lock is dropped for the write.
	vm_object_pip_add(object, count);
	mtx_unlock(&vm_page_queue_mtx);
	if (pagers_linked())
		vm_pager_put_pages(object, ma, count, pagerflags, rtvals);
	mtx_lock(&vm_page_queue_mtx);
	for (int i = 0; i < count; i++) {
		vm_page_t m = ma[i];
		if (rtvals[i] == PAGER_OK) {
			m->dirty = 0;
		} else if (rtvals[i] == PAGER_ERROR && m->dirty != 0) {
			// Not written: the next clean of the object must see it.
			vm_object_set_flag(object, OBJ_MAYBE_DIRTY);
			vnode_objdirty(object, true);
		}
		// A pending page is still being written, so its paging count and busy mark are left for
		// the pager to release when the write completes.
		if (rtvals[i] != PAGER_PEND) {
			vm_object_pip_wakeup(object);
			vm_page_io_finish(m);
		}
	}
}

// Returns 0 when the object changed while p was busy, else 1 + the number
// of following pages written before the first that stayed dirty.
static int vm_object_page_collect_flush(vm_object_t object, vm_page_t p, int curgeneration,
    int pagerflags, bool ignore_pending)
{
	// Both results are returned with the page queue lock held. It is taken again after each sleep,
	// and a changed generation means that p may no longer belong to the object.
	while (vm_page_sleep_if_busy(p, 1, "vpcwai")) {
		mtx_lock(&vm_page_queue_mtx);
		if (object->generation != curgeneration)
			return 0;
	}
	vm_pindex_t pi = p->pindex;
	// Decides whether a neighbour can join the write. ignore_pending is set by the sequential
	// pass, which runs before pages are marked. Cached and clean pages lose their mark here, so
	// the list pass will not return to them.
	auto usable = [&](vm_page_t tp) {
		if (tp == nullptr || (tp->flags & PG_BUSY) || tp->busy)
			return false;
		if (!ignore_pending && (tp->flags & PG_CLEAN_PENDING) == 0)
			return false;
		if (VM_PAGE_INQUEUE2(tp, PQ_CACHE)) {
			vm_page_flag_clear(tp, PG_CLEAN_PENDING);
			return false;
		}
		vm_page_test_dirty(tp);
		if ((tp->dirty & tp->valid) == 0) {
			vm_page_flag_clear(tp, PG_CLEAN_PENDING);
			return false;
		}
		return true;
	};
	const int maxpages = cluster_pages();
	vm_page_t ma[CLUSTER_MAX];
	vm_page_t after[CLUSTER_MAX], before[CLUSTER_MAX];
	int nafter = 0, nbefore = 0;
	// Following pages get the budget first, and preceding ones fill what is left: with a limit of
	// 16 and 10 pages after p, at most 5 before it are taken.
	while (nafter < maxpages - 1) {
		vm_page_t tp = vm_page_lookup(object, pi + nafter + 1);
		if (!usable(tp))
			break;
		after[nafter++] = tp;
	}
	// The second condition stops at index 0: for pi = 3 the lookups are 2, 1 and 0, and then
	// nbefore equals pi.
	while (nbefore < maxpages - 1 - nafter && pi > (vm_pindex_t)nbefore) {
		vm_page_t tp = vm_page_lookup(object, pi - nbefore - 1);
		if (!usable(tp))
			break;
		before[nbefore++] = tp;
	}
	int count = 0;
	// The preceding pages were gathered nearest first, so they are reversed to hand the pager one
	// run of rising indexes.
	for (int i = nbefore - 1; i >= 0; i--)
		ma[count++] = before[i];
	int ppos = count;
	ma[count++] = p;
	for (int i = 0; i < nafter; i++)
		ma[count++] = after[i];
	for (int i = 0; i < count; i++)
		vm_page_flag_clear(ma[i], PG_CLEAN_PENDING);

	object_flush(object, ma, count, pagerflags);

	// Page p counts even if it stayed dirty, so the caller moves on. With p at 5, pages 6 to 8
	// after it and 7 still dirty, the result is 2 and the next look is at 7.
	int runlen = 1;
	bool stopped = false;
	for (int i = 0; i < count; i++) {
		vm_page_t m = ma[i];
		if (m->dirty) {
			pmap_page_protect(m, VM_PROT_READ | VM_PROT_EXECUTE);
			vm_page_flag_set(m, PG_CLEAN_PENDING);
			if (i > ppos)
				stopped = true;
		} else if (i > ppos && !stopped)
			runlen++;
	}
	return runlen;
}

extern "C" void vm_object_page_clean(vm_object_t object, vm_pindex_t start,
    vm_pindex_t end, int flags)
{
	VM_OBJECT_LOCK_ASSERT(object, MA_OWNED);
	if (object->type != OBJTYPE_VNODE || (object->flags & OBJ_MAYBE_DIRTY) == 0)
		return;

	// A synchronous or invalidating clean takes precedence over clustering, which is allowed only
	// for plain asynchronous writes.
	int pagerflags = (flags & (CLEAN_SYNC | CLEAN_INVAL)) ? PAGER_PUT_SYNC :
	    ((flags & CLEAN_NOCLUSTER) ? 0 : PAGER_CLUSTER_OK);
	if (flags & CLEAN_INVAL)
		pagerflags |= PAGER_PUT_INVAL;
	vm_object_set_flag(object, OBJ_CLEANING);
	vm_pindex_t tstart = start;
	vm_pindex_t tend = end == 0 ? object->size : end;
	bool whole = start == 0 && tend >= object->size;

	mtx_lock(&vm_page_queue_mtx);
	// Hard sequential pass: while the range is dense with dirty pages,
	// write it in index order.
	if (msync_flush_flags & 1) {
		// The pass gives up after this many pages in a row with nothing to write: with 400
		// resident pages, after 50. Each written run restores the limit, so only sparse ranges
		// fall through to the list pass.
		int scanlimit = object->resident_page_count / 8;
		if (scanlimit < 16)
			scanlimit = 16;
		int scanreset = scanlimit;
		bool finished = true;
		for (vm_pindex_t pi = tstart; pi < tend;) {
			vm_page_t p = vm_page_lookup(object, pi);
			if (p != nullptr && !page_skips_clean(p, flags))
				vm_page_test_dirty(p);
			if (p == nullptr || page_skips_clean(p, flags) ||
			    (p->dirty & p->valid) == 0) {
				if (--scanlimit == 0) {
					finished = false;
					break;
				}
				++pi;
				continue;
			}
			int n = vm_object_page_collect_flush(object, p, object->generation,
			    pagerflags, true);
			if (n == 0)
				continue;   // the object changed: look again
			pi += n;
			scanlimit = scanreset;
		}
		// A range covered to its end is done, but pages outside it may still be dirty, so the
		// object's flags stay. A clean of the whole object goes on, in order to clear them.
		if (finished && !whole) {
			mtx_unlock(&vm_page_queue_mtx);
			vm_object_clear_flag(object, OBJ_CLEANING);
			return;
		}
	}

	// Mark every page that may need writing, write-protecting it so that
	// later writes through mappings show up again.
	bool clearobjflags = true;
	vm_page_t p;
	TAILQ_FOREACH(p, &object->page_list, object_link) {
		if ((flags & CLEAN_NOSYNC) && (p->flags & PG_NOSYNC)) {
			// A page left out here may be dirty, so the object must go on counting as possibly
			// dirty.
			clearobjflags = false;
			continue;
		}
		vm_page_flag_set(p, PG_CLEAN_PENDING);
		pmap_page_protect(p, VM_PROT_READ | VM_PROT_EXECUTE);
	}
	if (clearobjflags && whole) {
		// The flags are cleared before the writes, not after: a page dirtied meanwhile, or a
		// failed write in object_flush, can then set them again without being wiped out.
		vm_object_clear_flag(object, OBJ_WRITEABLE | OBJ_MAYBE_DIRTY);
		vnode_objdirty(object, false);
	}

rescan:
	// A changed generation means np may be stale, so the walk restarts from the head. Pages
	// already written have lost their mark unless they stayed dirty, so the new walk passes over
	// them.
	int curgeneration = object->generation;
	vm_page_t np;
	for (p = TAILQ_FIRST(&object->page_list); p != nullptr; p = np) {
		np = TAILQ_NEXT(p, object_link);
		vm_pindex_t pi = p->pindex;
		if ((p->flags & PG_CLEAN_PENDING) == 0 || pi < tstart || pi >= tend ||
		    page_skips_clean(p, flags)) {
			vm_page_flag_clear(p, PG_CLEAN_PENDING);
			continue;
		}
		vm_page_test_dirty(p);
		if ((p->dirty & p->valid) == 0) {
			vm_page_flag_clear(p, PG_CLEAN_PENDING);
			continue;
		}
		int n = vm_object_page_collect_flush(object, p, curgeneration, pagerflags,
		    false);
		if (n == 0 || object->generation != curgeneration)
			goto rescan;
		// Soft sequential: go on right after the run just written.
		if ((msync_flush_flags & 2) != 0) {
			// A run of 4 pages written from index 10 continues at 14; if that page is not
			// resident, the walk keeps to the list order.
			vm_page_t q = vm_page_lookup(object, pi + n);
			if (q != nullptr)
				np = q;
		}
	}
	mtx_unlock(&vm_page_queue_mtx);
	vm_object_clear_flag(object, OBJ_CLEANING);
}

extern "C" void vm_object_sync(vm_object_t object, vm_ooffset_t offset, vm_size_t size,
    boolean_t syncio, boolean_t invalidate)
{
	if (object == nullptr)
		return;
	VM_OBJECT_LOCK(object);
	vm_object_t backing;
	// Walks hand over hand to the bottom of the chain, where file pages live. An offset of 0x1000
	// behind a backing offset of 0x4000 becomes 0x5000; if that object has 6 pages, the limit is
	// 0x6000 and a size of 0x3000 is cut to 0x1000.
	while ((backing = object->backing_object) != nullptr) {
		VM_OBJECT_LOCK(backing);
		offset += object->backing_object_offset;
		VM_OBJECT_UNLOCK(object);
		object = backing;
		vm_ooffset_t limit = ptoa((vm_ooffset_t)object->size);
		if (offset >= limit)
			size = 0;
		else if (size > limit - offset)
			size = (vm_size_t)(limit - offset);
	}
	vm_pindex_t first = offset >> PAGE_SHIFT;
	vm_pindex_t last = (offset + size + PAGE_MASK) >> PAGE_SHIFT;
	if (object->type == OBJTYPE_VNODE && (object->flags & OBJ_MAYBE_DIRTY)) {
		// The pager writes through the file system, which wants the
		// vnode locked and the write counted against a suspension.
		struct vnode *vp = (struct vnode *)object->handle;
		struct thread *td = curthread;
		struct mount *mp = nullptr;
		bool giant = VFS_NEEDSGIANT(vp->v_mount);
		// Starting the write, Giant and the vnode lock can all block and come before the object
		// lock in order, so it is released here and taken again inside them.
		VM_OBJECT_UNLOCK(object);
		(void)vn_start_write(vp, &mp, VW_WAIT);
		if (giant)
			mtx_lock(&Giant);
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		int flags = (syncio || invalidate) ? CLEAN_SYNC : 0;
		if (invalidate)
			flags |= CLEAN_INVAL;
		VM_OBJECT_LOCK(object);
		vm_object_page_clean(object, first, last, flags);
		VM_OBJECT_UNLOCK(object);
		// A write() since the stores took them into a delayed write and
		// left the pages clean: a synchronous sync ends with that on the
		// disk too, not when the syncer gets to it.
		if (syncio)
			(void)VOP_FSYNC(vp, MNT_WAIT, td);
		VOP_UNLOCK(vp, 0, td);
		if (giant)
			mtx_unlock(&Giant);
		vn_finished_write(mp);
		VM_OBJECT_LOCK(object);
	}
	if ((object->type == OBJTYPE_VNODE || object->type == OBJTYPE_DEVICE) && invalidate) {
		// Device pages are all dropped. For a vnode, pages that are dirty again or could not be
		// written survive, unless old_msync is set.
		bool purge = old_msync || object->type == OBJTYPE_DEVICE;
		vm_object_page_remove(object, first, last, purge ? 0 : 1);
	}
	VM_OBJECT_UNLOCK(object);
}

// --- Advice -----------------------------------------------------------------

extern "C" void vm_object_madvise(vm_object_t object, vm_pindex_t pindex, int count,
    int advise)
{
	if (object == nullptr)
		return;
	if (advise != MADV_WILLNEED && advise != MADV_DONTNEED && advise != MADV_FREE)
		return;
	vm_pindex_t end = pindex + count;
	VM_OBJECT_LOCK(object);
	for (; pindex < end; pindex++) {
relookup:
		// Each index starts again at the top object and walks down the chain until some object has
		// the page.
		vm_object_t tobject = object;
		vm_pindex_t tpindex = pindex;
		vm_page_t m;
shadowlookup:
		// MADV_FREE throws contents away, so it is limited to anonymous objects that no one else
		// maps.
		if (advise == MADV_FREE &&
		    (!anonymous_type(tobject->type) || (tobject->flags & OBJ_ONE_MAPPING) == 0))
			goto unlock_tobject;
		m = vm_page_lookup(tobject, tpindex);
		if (m == nullptr) {
			if (advise == MADV_FREE)
				swap_free(tobject, tpindex, 1);
			vm_object_t backing = tobject->backing_object;
			if (backing == nullptr)
				goto unlock_tobject;
			VM_OBJECT_LOCK(backing);
			tpindex += tobject->backing_object_offset >> PAGE_SHIFT;
			// The top object stays locked for the whole loop; only the objects passed on the way
			// down are released.
			if (tobject != object)
				VM_OBJECT_UNLOCK(tobject);
			tobject = backing;
			goto shadowlookup;
		}
		mtx_lock(&vm_page_queue_mtx);
		// Pages that are held, wired, unmanaged or only partly valid are left alone, as their
		// state belongs to someone else or is incomplete.
		if (m->hold_count || m->wire_count || (m->flags & PG_UNMANAGED) ||
		    m->valid != VM_PAGE_BITS_ALL) {
			mtx_unlock(&vm_page_queue_mtx);
			goto unlock_tobject;
		}
		if ((m->flags & PG_BUSY) || m->busy) {
			vm_page_flag_set(m, PG_WANTED | PG_REFERENCED);
			if (object != tobject)
				VM_OBJECT_UNLOCK(object);
			VM_OBJECT_UNLOCK(tobject);
			msleep(m, &vm_page_queue_mtx, SLEEP_DROP | VM_SLEEP_PRI, "madvpo", 0);
			VM_OBJECT_LOCK(object);
			// With all locks dropped the chain may have changed, so the same index is looked up
			// again from the top.
			goto relookup;
		}
		if (advise == MADV_WILLNEED) {
			vm_page_activate(m);
		} else if (advise == MADV_DONTNEED) {
			vm_page_dontneed(m);
		} else {
			// Clearing both the hardware and software dirty state lets the page be reclaimed
			// without being written out, which is what discards its contents.
			pmap_clear_modify(m);
			m->dirty = 0;
			m->act_count = 0;
			vm_page_dontneed(m);
		}
		mtx_unlock(&vm_page_queue_mtx);
		// The slot goes too, so that an older copy on swap does not return after the page is
		// reclaimed.
		if (advise == MADV_FREE)
			swap_free(tobject, tpindex, 1);
unlock_tobject:
		if (tobject != object)
			VM_OBJECT_UNLOCK(tobject);
	}
	VM_OBJECT_UNLOCK(object);
}

// --- Debugger views ----------------------------------------------------------

extern "C" void vm_object_print(vm_object_t object, int full)
{
	if (object == nullptr)
		return;
	db_printf("Object %p: type=%d, size=0x%jx, res=%d, ref=%d, flags=0x%x\n",
	    object, (int)object->type, (uintmax_t)object->size,
	    object->resident_page_count, object->ref_count, object->flags);
	db_printf(" sref=%d, backing_object(%d)=(%p)+0x%jx\n", object->shadow_count,
	    object->backing_object ? object->backing_object->ref_count : 0,
	    object->backing_object, (uintmax_t)object->backing_object_offset);
	if (!full)
		return;
	db_printf("  ");
	int count = 0;
	vm_page_t p;
	TAILQ_FOREACH(p, &object->page_list, object_link) {
		if (count == 0)
			db_printf("memory:=");
		else if (count == 6) {
			// The count restarts at 0 and is raised again below, so the page that opens the new
			// line is its first.
			db_printf("\n  ");
			db_printf(" ...");
			count = 0;
		} else
			db_printf(",");
		count++;
		db_printf("(off=0x%jx,page=0x%jx)", (uintmax_t)p->pindex,
		    (uintmax_t)VM_PAGE_TO_PHYS(p));
	}
	if (count != 0)
		db_printf("\n");
}

DB_SHOW_COMMAND(object, vm_object_print_static)
{
	// The full view when the modifier asks for it.
	int full = modif != nullptr && modif[0] == 'f';
	if (have_addr)
		vm_object_print((vm_object_t)(uintptr_t)addr, full);
}

// Whether some map entry's object chain leads to object. Sub-maps are
// searched recursively.
static bool map_reaches(vm_map_t map, vm_object_t object, int depth)
{
	// The depth limit keeps a damaged or circular nesting of maps from recursing without end in
	// the debugger.
	if (map == nullptr || depth > 8)
		return false;
	// The entries form a ring through the map's header, which marks both the start and the end of
	// the walk.
	for (vm_map_entry_t e = map->header.next; e != &map->header; e = e->next) {
		if (e->entry_flags & EF_SUBMAP) {
			if (map_reaches(e->object.sub_map, object, depth + 1))
				return true;
			continue;
		}
		for (vm_object_t o = e->object.vm_object; o != nullptr; o = o->backing_object)
			if (o == object)
				return true;
	}
	return false;
}

// The process list, where processes are linked in.
extern "C" struct proclist allproc __attribute__((weak));

static bool object_in_some_map(vm_object_t object)
{
	// The kmem, pager and buffer maps are sub-maps of the kernel map.
	if (map_reaches(kernel_map, object, 0))
		return true;
	struct proclist *procs = &allproc;
	__asm__("" : "+r"(procs));   // a weak symbol's address may be 0
	if (procs == nullptr)
		return false;
	struct proc *p;
	LIST_FOREACH(p, procs, p_list) {
		if (p->p_vmspace == nullptr)
			continue;
		if (map_reaches(&p->p_vmspace->map, object, 0))
			return true;
	}
	return false;
}

DB_SHOW_COMMAND(vmochk, vm_object_check)
{
	vm_object_t object;
	TAILQ_FOREACH(object, &vm_object_list, object_list) {
		// Only anonymous objects without a handle are expected to be reachable from a map, so
		// others are not checked.
		if (object->handle != nullptr || !anonymous_type(object->type))
			continue;
		if (object->ref_count == 0)
			db_printf("vmochk: internal obj has zero ref count: %ld\n",
			    (long)object->size);
		if (!object_in_some_map(object))
			db_printf("vmochk: internal obj is not in a map: ref: %d, size: %lu: 0x%lx, "
				  "backing_object: %p\n",
			    object->ref_count, (u_long)object->size, (u_long)object->size,
			    object->backing_object);
	}
}

DB_SHOW_COMMAND(vmopag, vm_object_print_pages)
{
	vm_object_t object;
	int nl = 0;
	TAILQ_FOREACH(object, &vm_object_list, object_list) {
		// At most the first 128 pages of each object are listed, joined into runs of physically
		// adjacent pages.
		vm_pindex_t osize = object->size;
		if (osize > 128)
			osize = 128;
		int rcount = 0;
		vm_pindex_t fidx = 0;
		vm_paddr_t pa = (vm_paddr_t)-1;
		db_printf("new object: %p\n", (void *)object);
		if (nl > 18) {
			// Page the listing by hand: any key but space stops.
			if (cngetc() != ' ')
				return;
			nl = 0;
		}
		nl++;
		for (vm_pindex_t idx = 0; idx < osize; idx++) {
			vm_page_t m = vm_page_lookup(object, idx);
			if (m == nullptr) {
				if (rcount) {
					db_printf(" index(%ld)run(%d)pa(0x%lx)\n", (long)fidx,
					    rcount, (long)pa);
					if (nl > 18) {
						if (cngetc() != ' ')
							return;
						nl = 0;
					}
					nl++;
					rcount = 0;
				}
				continue;
			}
			// A run of 3 pages from 0x10000 expects the next one at 0x13000.
			if (rcount && (VM_PAGE_TO_PHYS(m) == pa + rcount * PAGE_SIZE)) {
				++rcount;
				continue;
			}
			if (rcount) {
				// A gap that is a multiple of the colour count keeps the run going. With pa
				// 0x100000 and 2 pages, 0x102000 is expected; a page at 0x122000 is 32 pages away,
				// so the difference masks to 0. pa is then rebased to 0x120000, and the next
				// expected address is 0x123000.
				vm_paddr_t padiff = pa + rcount * PAGE_SIZE - VM_PAGE_TO_PHYS(m);
				padiff >>= PAGE_SHIFT;
				padiff &= PQ_COLORMASK;
				if (padiff == 0) {
					pa = VM_PAGE_TO_PHYS(m) - rcount * PAGE_SIZE;
					++rcount;
					continue;
				}
				db_printf(" index(%ld)run(%d)pa(0x%lx)", (long)fidx, rcount,
				    (long)pa);
				db_printf("pd(%ld)\n", (long)padiff);
				if (nl > 18) {
					if (cngetc() != ' ')
						return;
					nl = 0;
				}
				nl++;
			}
			fidx = idx;
			pa = VM_PAGE_TO_PHYS(m);
			rcount = 1;
		}
		// A run that reaches the last index has no gap after it to trigger the printing, so it is
		// printed here.
		if (rcount) {
			db_printf(" index(%ld)run(%d)pa(0x%lx)\n", (long)fidx, rcount, (long)pa);
			if (nl > 18) {
				if (cngetc() != ' ')
					return;
				nl = 0;
			}
			nl++;
		}
	}
}
