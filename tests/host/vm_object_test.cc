// VM objects over a fake physical memory: shadow chains and their
// collapse or bypass, split and coalesce, page removal ranges, the idle
// page zeroing and the object part of "vm.vmtotal".

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_threads.h"
#include "fakes.h"
#include "kern_fixture.h"

#include "sys/systm.h"
#include "sys/vmmeter.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pager.h"
#include "vm/uma.h"
#include "vm/uma_int.h"

namespace fake {
extern std::vector<struct vm_page *> pmap_removed_all, pmap_protected;
extern std::vector<unsigned char> physmem_bytes;
extern bool page_modified;
}

extern "C" {
extern uma_zone_t obj_zone;
extern int idlezero_enable, zero_state, wakeup_needed, free_rover, cnt_prezero;
int vm_page_zero_check(void);
int vm_page_zero_idle(void);
void vm_page_zero_idle_wakeup(void);
}

namespace {

class VmObject : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake::reset();
		kfix::enter();
		need_phys_contig_mem_pool = 0;
		std::fill(std::begin(phys_avail), std::end(phys_avail), 0);
		phys_avail[0] = 0x100000;
		phys_avail[1] = 0x800000;
		memset(&cnt, 0, sizeof(cnt));
		vm_page_zero_count = vm_pageout_deficit = vm_pages_needed = 0;
		vm_set_page_size();
		vm_page_startup(0xc1000000);
		vm_object_init();
		object_collapses = object_bypasses = 0;
		fake::pmap_removed_all.clear();
		fake::pmap_protected.clear();
		free_at_start = cnt.v_free_count;
	}
	void TearDown() override
	{
		mtx_destroy(&vm_page_queue_mtx);
		mtx_destroy(&vm_page_queue_free_mtx);
		mtx_destroy(&vm_object_list_mtx);
		mtx_destroy(&kernel_object->mtx);
		mtx_destroy(&kmem_object->mtx);
		kfix::leave();
		fake::reset();
	}

	u_int free_at_start = 0;

	// A resident, valid, idle page at pindex.
	static vm_page_t page(vm_object_t o, vm_pindex_t pindex)
	{
		vm_page_t m = vm_page_alloc(o, pindex, VM_ALLOC_NORMAL);
		EXPECT_NE(m, nullptr);
		m->valid = VM_PAGE_BITS_ALL;
		vm_page_wakeup(m);
		return m;
	}
	static std::vector<vm_pindex_t> indices(vm_object_t o)
	{
		std::vector<vm_pindex_t> v;
		vm_page_t m;
		TAILQ_FOREACH(m, &o->page_list, object_link)
			v.push_back(m->pindex);
		return v;
	}
	static bool on_list(vm_object_t o)
	{
		vm_object_t p;
		TAILQ_FOREACH(p, &vm_object_list, object_list)
			if (p == o)
				return true;
		return false;
	}
	// Source shadowed by a new object that takes over one of the source's
	// references. A source with only one gets a chain all the same, as if
	// a second holder had gone without folding the pair.
	static vm_object_t shadow_of(vm_object_t source, vm_ooffset_t offset, vm_size_t pages)
	{
		bool sole = source->ref_count == 1;
		if (sole)
			source->ref_count++;
		vm_object_t o = source;
		vm_ooffset_t off = offset;
		vm_object_shadow(&o, &off, pages);
		if (sole)
			source->ref_count--;
		EXPECT_NE(o, source);
		EXPECT_EQ(off, 0u);
		return o;
	}
	// Objects of pager types made here without their pager go as
	// anonymous ones.
	static void drop_unpaged(vm_object_t o)
	{
		o->type = OBJTYPE_DEFAULT;
		vm_object_deallocate(o);
	}
};

// An object whose operations need Giant is let go under Giant, released
// again on every way out; one that does not need it never takes it.
TEST_F(VmObject, DeallocationTakesGiantOnlyForObjectsThatNeedIt)
{
	static int giant_at_dealloc;
	static struct pagerops spy;
	struct pagerops *real = pagertab[OBJTYPE_DEFAULT];
	spy = *real;
	spy.pgo_dealloc = [](vm_object_t) { giant_at_dealloc = mtx_owned(&Giant) ? 1 : 0; };
	pagertab[OBJTYPE_DEFAULT] = &spy;
	while (mtx_owned(&Giant))
		mtx_unlock(&Giant);
	for (bool needs : {true, false}) {
		for (int refs : {3, 2, 1}) {
			SCOPED_TRACE(std::to_string(needs) + " " + std::to_string(refs));
			vm_object_t o = vm_object_allocate(OBJTYPE_DEFAULT, 4);
			if (needs)
				o->flags |= OBJ_NEEDS_GIANT;
			o->ref_count = refs;
			int unowned = fake::unowned_unlocks;
			giant_at_dealloc = -1;
			vm_object_deallocate(o);
			EXPECT_FALSE(mtx_owned(&Giant));
			while (giant_at_dealloc == -1 && o->ref_count > 0) {
				EXPECT_TRUE(mtx_unowned(&o->mtx));   // the object let go too
				vm_object_deallocate(o);
				EXPECT_FALSE(mtx_owned(&Giant));
			}
			EXPECT_EQ(giant_at_dealloc, needs ? 1 : 0);
			EXPECT_EQ(fake::unowned_unlocks, unowned);
		}
	}
	pagertab[OBJTYPE_DEFAULT] = real;
}

TEST_F(VmObject, AllocationAndColours)
{
	EXPECT_EQ(kernel_object->size, (vm_pindex_t)VM_KERNEL_OBJECT_PAGES);
	EXPECT_EQ(kernel_object->type, OBJTYPE_DEFAULT);
	EXPECT_TRUE(on_list(kernel_object));
	EXPECT_TRUE(on_list(kmem_object));
	// Colours step by the size, at most 19, modulo 32; the kernel objects
	// took the first two steps (19 each).
	struct {
		vm_pindex_t size;
		int color;
	} cases[] = {{5, 38 % 32}, {5, 11}, {30, 16}, {19, 35 % 32}, {1, 22}, {0, 23}, {7, 23}};
	for (auto &c : cases) {
		vm_object_t o = vm_object_allocate(OBJTYPE_DEFAULT, c.size);
		EXPECT_EQ(o->pg_color, c.color) << c.size;
		EXPECT_EQ(o->ref_count, 1);
		EXPECT_EQ(o->generation, 1);
		EXPECT_EQ(o->flags, OBJ_ONE_MAPPING);
		vm_object_deallocate(o);
	}
	vm_object_t dev = vm_object_allocate(OBJTYPE_DEVICE, 4);
	EXPECT_EQ(dev->flags, 0);
	EXPECT_TRUE(on_list(dev));
	drop_unpaged(dev);
	EXPECT_FALSE(on_list(dev));
}

TEST_F(VmObject, ShadowOfSoleAnonymousObjectIsItself)
{
	vm_object_t a = vm_object_allocate(OBJTYPE_DEFAULT, 8);
	vm_object_t o = a;
	vm_ooffset_t off = 0x3000;
	vm_object_shadow(&o, &off, 8);
	EXPECT_EQ(o, a);
	EXPECT_EQ(off, 0x3000u);
	EXPECT_EQ(a->shadow_count, 0);

	// A second reference makes a real shadow at the offset.
	vm_object_reference(a);
	vm_object_t b = shadow_of(a, 0x3000, 4);
	EXPECT_EQ(b->backing_object, a);
	EXPECT_EQ(b->backing_object_offset, 0x3000u);
	EXPECT_EQ(b->size, 4u);
	EXPECT_EQ(a->shadow_count, 1);
	EXPECT_EQ(LIST_FIRST(&a->shadow_head), b);
	EXPECT_EQ(a->generation, 2);
	// The step is capped at 19 once the source's generation passed 1,
	// which raising it for the new shadow always does.
	EXPECT_EQ(b->pg_color, (a->pg_color + 19 * 2) % 32);
	vm_object_deallocate(a);   // the second reference: collapses into b
	vm_object_deallocate(b);
	EXPECT_EQ(cnt.v_free_count, free_at_start);
}

// Dropping the second-last reference of an object with one shadow merges
// it into the shadow: useful pages move up, the rest are freed.
TEST_F(VmObject, DeallocationCollapsesIntoTheShadow)
{
	vm_object_t a = vm_object_allocate(OBJTYPE_DEFAULT, 8);
	for (vm_pindex_t i = 0; i < 6; i++)
		page(a, i);
	vm_page_t a2 = vm_page_lookup(a, 2);
	vm_object_reference(a);                  // another mapping of a
	vm_object_t b = shadow_of(a, 0x1000, 4); // sees a's pages 1..4
	vm_page_t own = page(b, 0);              // shadows a's page 1

	vm_object_deallocate(a);
	EXPECT_EQ(object_collapses, 1);
	EXPECT_EQ(b->backing_object, nullptr);
	EXPECT_EQ(b->backing_object_offset, 0x1000u);
	EXPECT_EQ(b->ref_count, 1);   // the reference taken for the merge went again
	EXPECT_FALSE(on_list(a));
	EXPECT_EQ(indices(b), (std::vector<vm_pindex_t>{0, 1, 2, 3}));
	EXPECT_EQ(vm_page_lookup(b, 0), own);
	EXPECT_EQ(vm_page_lookup(b, 1), a2);
	EXPECT_EQ(a2->dirty, VM_PAGE_BITS_ALL);   // moved pages are dirty
	// a's pages 0 and 5 were outside the window, page 1 was shadowed.
	EXPECT_EQ(cnt.v_free_count, free_at_start - 4);

	vm_object_deallocate(b);
	EXPECT_EQ(cnt.v_free_count, free_at_start);
	EXPECT_FALSE(on_list(b));
}

// Dropping to one reference with no shadow marks the object as mapped at
// most once again.
TEST_F(VmObject, LastButOneReferenceMarksTheObjectSingleMapped)
{
	vm_object_t a = vm_object_allocate(OBJTYPE_DEFAULT, 4);
	vm_object_reference(a);
	vm_object_clear_flag(a, OBJ_ONE_MAPPING);   // as a fork leaves it
	vm_object_deallocate(a);
	EXPECT_EQ(a->ref_count, 1);
	EXPECT_TRUE(a->flags & OBJ_ONE_MAPPING);
	vm_object_deallocate(a);
	EXPECT_FALSE(on_list(a));
}

// The fold into the shadow needs the shadow's lock against the usual
// order: when another thread holds it, the deallocation takes its
// reference back, lets the object go, waits a tick and tries again.
TEST_F(VmObject, DeallocationBacksOffWhileTheShadowIsLocked)
{
	fake::locks_reset();
	while (mtx_owned(&Giant))
		mtx_unlock(&Giant);
	vm_object_t a = vm_object_allocate(OBJTYPE_DEFAULT, 8);
	page(a, 2);
	vm_object_reference(a);
	vm_object_t b = shadow_of(a, 0, 8);
	vm_object_set_flag(a, OBJ_NEEDS_GIANT);
	VM_OBJECT_LOCK(b);   // held by this thread: the other must back off
	auto *k = fake::spawn("dealloc", 120, [a] { vm_object_deallocate(a); });
	EXPECT_EQ(fake::run(), 1);
	EXPECT_EQ(a->ref_count, 2);       // the reference was taken back
	EXPECT_TRUE(mtx_unowned(&a->mtx));  // and the object let go
	EXPECT_TRUE(mtx_unowned(&Giant));   // and Giant, for the wait
	EXPECT_EQ(object_collapses, 0);
	VM_OBJECT_UNLOCK(b);
	for (int i = 0; i < 10 && !fake::done(k); i++) {
		fake::tick();
		fake::run();
	}
	EXPECT_TRUE(fake::done(k));
	EXPECT_EQ(fake::panic_of(k), "");
	EXPECT_EQ(object_collapses, 1);
	EXPECT_EQ(b->backing_object, nullptr);
	EXPECT_NE(vm_page_lookup(b, 2), nullptr);
	EXPECT_TRUE(mtx_unowned(&b->mtx));
	vm_object_deallocate(b);
}

// Collapse leaves a chain alone when either object has a pager handle, is
// not anonymous or is dying; with none of these it folds the pair.
TEST_F(VmObject, CollapseStopsAtNamedForeignOrDyingObjects)
{
	enum What { NONE, HANDLE, TYPE, DEAD };
	struct Case {
		const char *name;
		bool on_backing;
		What what;
	} cases[] = {
	    {"backing has a handle", true, HANDLE}, {"backing is physical", true, TYPE},
	    {"backing is dying", true, DEAD},        {"object has a handle", false, HANDLE},
	    {"object is physical", false, TYPE},     {"object is dying", false, DEAD},
	    {"nothing in the way", false, NONE},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		object_collapses = 0;
		vm_object_t a = vm_object_allocate(OBJTYPE_DEFAULT, 8);
		page(a, 2);
		vm_object_t b = shadow_of(a, 0, 8);
		vm_object_t o = c.on_backing ? a : b;
		int handle_mark;
		objtype_t type = o->type;
		if (c.what == HANDLE)
			o->handle = &handle_mark;
		else if (c.what == TYPE)
			o->type = OBJTYPE_PHYS;
		else if (c.what == DEAD)
			vm_object_set_flag(o, OBJ_DEAD);
		int unowned = fake::unowned_unlocks;
		VM_OBJECT_LOCK(b);
		vm_object_collapse(b);
		VM_OBJECT_UNLOCK(b);
		EXPECT_EQ(fake::unowned_unlocks, unowned);
		if (c.what != NONE)
			EXPECT_TRUE(mtx_unowned(&a->mtx));
		EXPECT_EQ(object_collapses, c.what == NONE ? 1 : 0);
		EXPECT_EQ(b->backing_object, c.what == NONE ? nullptr : a);
		o->handle = nullptr;
		o->type = type;
		vm_object_clear_flag(o, OBJ_DEAD);
		vm_object_deallocate(b);
	}
	EXPECT_EQ(cnt.v_free_count, free_at_start);
}

// A collapse puts the object in its backing object's place: on the shadow
// list of the object further down (no longer on the backing object's),
// at the sum of both offsets, with every lock it took let go and the
// backing object back in its zone.
TEST_F(VmObject, CollapseRelinksTheChainUnderItsLocks)
{
	vm_object_t g = vm_object_allocate(OBJTYPE_DEFAULT, 16);
	page(g, 5);
	vm_object_reference(g);   // shared: g itself stays
	vm_object_t a = shadow_of(g, 0x2000, 8);
	page(a, 1);
	page(a, 2);
	vm_object_t b = shadow_of(a, 0x1000, 4);
	page(b, 0);
	ASSERT_EQ(a->ref_count, 1);
	u_int gen = g->generation;
	int cached, unowned = fake::unowned_unlocks;
	u_int64_t allocs, frees0, frees1;
	uma_zone_sumstat(obj_zone, &cached, &allocs, &frees0);
	VM_OBJECT_LOCK(b);
	vm_object_collapse(b);
	VM_OBJECT_UNLOCK(b);
	uma_zone_sumstat(obj_zone, &cached, &allocs, &frees1);
	EXPECT_EQ(object_collapses, 1);
	EXPECT_EQ(b->backing_object, g);
	EXPECT_EQ(b->backing_object_offset, 0x3000u);
	EXPECT_EQ(LIST_FIRST(&g->shadow_head), b);
	EXPECT_EQ(LIST_NEXT(b, shadow_list), nullptr);
	EXPECT_EQ(g->shadow_count, 1);
	EXPECT_EQ(g->generation, gen + 1);
	EXPECT_EQ(indices(b), (std::vector<vm_pindex_t>{0, 1}));
	EXPECT_FALSE(on_list(a));
	EXPECT_EQ(frees0 + 1, frees1);
	EXPECT_EQ(fake::unowned_unlocks, unowned);
	EXPECT_TRUE(mtx_unowned(&a->mtx));
	EXPECT_TRUE(mtx_unowned(&g->mtx));
	EXPECT_TRUE(mtx_unowned(&vm_object_list_mtx));
	vm_object_deallocate(b);
	EXPECT_EQ(g->shadow_count, 0);
	EXPECT_EQ(LIST_FIRST(&g->shadow_head), nullptr);
	vm_object_deallocate(g);
	EXPECT_EQ(cnt.v_free_count, free_at_start);
}

TEST_F(VmObject, LastReferenceTerminatesTheChain)
{
	vm_object_t a = vm_object_allocate(OBJTYPE_DEFAULT, 4);
	page(a, 0);
	vm_page_t wired = page(a, 1);
	vm_page_wire(wired);
	vm_object_t b = shadow_of(a, 0, 4);   // takes a's only reference
	page(b, 3);
	u_int pfree = cnt.v_pfree;
	vm_object_deallocate(b);
	EXPECT_FALSE(on_list(a));
	EXPECT_FALSE(on_list(b));
	EXPECT_EQ(cnt.v_pfree, pfree + 2);
	// The wired page outlives its object, off every list.
	EXPECT_EQ(wired->object, nullptr);
	EXPECT_EQ(cnt.v_free_count, free_at_start - 1);
	vm_page_unwire(wired, 0);
	mtx_lock(&vm_page_queue_mtx);
	vm_page_free(wired);
	mtx_unlock(&vm_page_queue_mtx);
	EXPECT_EQ(cnt.v_free_count, free_at_start);
}

// With paging in progress only idle valid pages move and the chain stays.
TEST_F(VmObject, CollapseDuringPagingMovesOnlyIdleValidPages)
{
	vm_object_t a = vm_object_allocate(OBJTYPE_DEFAULT, 4);
	page(a, 0);
	vm_page_t busy = page(a, 1);
	vm_page_busy(busy);
	vm_page_t invalid = page(a, 2);
	invalid->valid = 0;
	vm_page_t io = page(a, 3);
	vm_page_io_start(io);
	vm_object_t b = shadow_of(a, 0, 4);
	vm_object_pip_add(b, 1);

	VM_OBJECT_LOCK(b);
	vm_object_collapse(b);
	VM_OBJECT_UNLOCK(b);
	EXPECT_TRUE(mtx_unowned(&a->mtx));   // the backing object let go again
	EXPECT_EQ(b->backing_object, a);
	EXPECT_EQ(object_collapses, 0);
	EXPECT_EQ(indices(b), (std::vector<vm_pindex_t>{0}));
	EXPECT_EQ(indices(a), (std::vector<vm_pindex_t>{1, 2, 3}));

	vm_object_pip_wakeup(b);
	vm_page_io_finish(io);
	vm_page_wakeup(busy);
	vm_object_deallocate(b);
	EXPECT_EQ(cnt.v_free_count, free_at_start);
}

// A shared backing object is skipped when the shadow covers all it sees,
// and so is the next one down once the bypass has made it shared too.
TEST_F(VmObject, BypassOfSharedBackingObject)
{
	struct Case {
		const char *name;
		bool all_resident;    // the shadow has every page of its range
		bool a_page_hidden;   // a's only page in the window is shadowed
		long bypasses;
	} cases[] = {
	    {"every page resident", true, false, 2},
	    {"all of a's pages shadowed", false, true, 1},
	    {"a page of a still visible", false, false, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		vm_object_t g = vm_object_allocate(OBJTYPE_DEFAULT, 8);
		page(g, 2);   // seen through b at 0 unless b has its own there
		vm_object_t a = shadow_of(g, 0x2000, 4);   // a holds g's reference
		page(a, 1);
		vm_object_reference(a);
		vm_object_reference(a);   // a: shadow's plus two others
		vm_object_t b = shadow_of(a, 0, 4);
		if (c.all_resident)
			for (vm_pindex_t i = 0; i < 4; i++)
				page(b, i);
		else if (c.a_page_hidden)
			page(b, 1);
		long bypasses = object_bypasses, collapses = object_collapses;
		VM_OBJECT_LOCK(b);
		vm_object_collapse(b);
		VM_OBJECT_UNLOCK(b);
		EXPECT_EQ(object_bypasses - bypasses, c.bypasses);
		EXPECT_EQ(object_collapses - collapses, 0);
		if (c.bypasses == 2) {
			// g, shared by a and b after the first step, goes as well.
			EXPECT_EQ(b->backing_object, nullptr);
			EXPECT_EQ(g->shadow_count, 1);
			EXPECT_EQ(g->ref_count, 1);
		} else if (c.bypasses == 1) {
			// g's page stays visible to b: the chain stops at g.
			EXPECT_EQ(b->backing_object, g);
			EXPECT_EQ(b->backing_object_offset, 0x2000u);
			EXPECT_EQ(g->shadow_count, 2);
			EXPECT_EQ(g->ref_count, 2);
			EXPECT_EQ(LIST_FIRST(&g->shadow_head), b);   // hung on g's list
			EXPECT_EQ(LIST_FIRST(&a->shadow_head), nullptr);   // off a's
			EXPECT_TRUE(mtx_unowned(&g->mtx));
		} else {
			EXPECT_EQ(b->backing_object, a);
			EXPECT_EQ(a->ref_count, 3);
		}
		if (c.bypasses != 0) {
			EXPECT_EQ(a->ref_count, 2);
			EXPECT_EQ(a->shadow_count, 0);
			EXPECT_EQ(indices(a), (std::vector<vm_pindex_t>{1}));
		}
		vm_object_deallocate(b);
		vm_object_deallocate(a);
		vm_object_deallocate(a);
		EXPECT_FALSE(on_list(g));
		EXPECT_FALSE(on_list(a));
		EXPECT_FALSE(on_list(b));
		EXPECT_EQ(cnt.v_free_count, free_at_start);
	}
}

TEST_F(VmObject, SplitGivesTheEntryItsOwnWindow)
{
	struct Case {
		const char *name;
		objtype_t type;
		bool shared;
		bool backed;
		bool splits;
	} cases[] = {
	    {"shared anonymous", OBJTYPE_DEFAULT, true, false, true},
	    {"shared with a backing object", OBJTYPE_DEFAULT, true, true, true},
	    {"one reference", OBJTYPE_DEFAULT, false, false, false},
	    {"device object", OBJTYPE_DEVICE, true, false, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		vm_object_t g = nullptr;
		vm_object_t o;
		if (c.backed) {
			g = vm_object_allocate(OBJTYPE_DEFAULT, 16);
			o = shadow_of(g, 0x1000, 8);
		} else
			o = vm_object_allocate(c.type, 8);
		for (vm_pindex_t i = 0; i < 8; i++)
			page(o, i);
		if (c.shared)
			vm_object_reference(o);
		struct vm_map_entry entry {};
		entry.start = 0x10000;
		entry.end = 0x13000;
		entry.object.vm_object = o;
		entry.offset = 0x2000;   // pages 2..4
		int refs = o->ref_count;

		vm_object_split(&entry);
		if (!c.splits) {
			EXPECT_EQ(entry.object.vm_object, o);
			EXPECT_EQ(entry.offset, 0x2000u);
			EXPECT_EQ(o->ref_count, refs);
		} else {
			vm_object_t n = entry.object.vm_object;
			ASSERT_NE(n, o);
			EXPECT_EQ(entry.offset, 0u);
			EXPECT_EQ(n->size, 3u);
			EXPECT_EQ(o->ref_count, refs - 1);
			EXPECT_EQ(indices(n), (std::vector<vm_pindex_t>{0, 1, 2}));
			EXPECT_EQ(indices(o), (std::vector<vm_pindex_t>{0, 1, 5, 6, 7}));
			vm_page_t m;
			TAILQ_FOREACH(m, &n->page_list, object_link)
				EXPECT_FALSE(m->flags & PG_BUSY);
			if (c.backed) {
				EXPECT_EQ(n->backing_object, g);
				EXPECT_EQ(n->backing_object_offset, 0x3000u);
				EXPECT_EQ(g->shadow_count, 2);
				EXPECT_EQ(g->ref_count, 2);
				EXPECT_FALSE(g->flags & OBJ_ONE_MAPPING);
			} else
				EXPECT_EQ(n->backing_object, nullptr);
			vm_object_deallocate(n);
		}
		o->type = OBJTYPE_DEFAULT;
		while (on_list(o) && o->ref_count > 0) {
			bool last = o->ref_count == 1;
			vm_object_deallocate(o);
			if (last)
				break;
		}
		EXPECT_EQ(cnt.v_free_count, free_at_start);
	}
}

TEST_F(VmObject, CoalesceCases)
{
	struct Case {
		const char *name;
		objtype_t type;
		int refs;
		vm_pindex_t size;
		vm_ooffset_t prev_offset;
		vm_size_t prev_size, next_size;
		bool ok;
		vm_pindex_t new_size;
	} cases[] = {
	    {"unshared grows", OBJTYPE_DEFAULT, 1, 4, 0, 0x4000, 0x2000, true, 6},
	    {"shared ending at the next index grows", OBJTYPE_DEFAULT, 2, 4, 0, 0x4000,
		0x2000, true, 6},
	    {"shared ending elsewhere fails", OBJTYPE_DEFAULT, 2, 8, 0, 0x4000, 0x2000,
		false, 8},
	    {"unshared larger keeps size, drops pages", OBJTYPE_DEFAULT, 1, 8, 0x1000, 0x2000,
		0x2000, true, 8},
	    {"swap object", OBJTYPE_SWAP, 1, 4, 0, 0x4000, 0x1000, true, 5},
	    {"device object fails", OBJTYPE_DEVICE, 1, 4, 0, 0x4000, 0x1000, false, 4},
	    {"physical object fails", OBJTYPE_PHYS, 1, 4, 0, 0x4000, 0x1000, false, 4},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		vm_object_t o = vm_object_allocate(c.type, c.size);
		for (vm_pindex_t i = 0; i < c.size; i++)
			page(o, i);
		for (int i = 1; i < c.refs; i++)
			vm_object_reference(o);
		EXPECT_EQ(vm_object_coalesce(o, c.prev_offset, c.prev_size, c.next_size) != 0, c.ok);
		EXPECT_EQ(o->size, c.new_size);
		if (c.ok) {
			// Nothing stale is left where the object grows into.
			vm_pindex_t next = (c.prev_offset + c.prev_size) / PAGE_SIZE;
			for (vm_pindex_t i = next; i < next + c.next_size / PAGE_SIZE; i++)
				EXPECT_EQ(vm_page_lookup(o, i), nullptr) << i;
		}
		o->type = OBJTYPE_DEFAULT;
		for (int i = 0; i < c.refs; i++)
			vm_object_deallocate(o);
		EXPECT_EQ(cnt.v_free_count, free_at_start);
	}
	EXPECT_TRUE(vm_object_coalesce(nullptr, 0, 0x1000, 0x1000));

	// A backing object that cannot be folded in makes it fail.
	vm_object_t g = vm_object_allocate(OBJTYPE_DEFAULT, 4);
	vm_object_reference(g);
	vm_object_t b = shadow_of(g, 0, 4);
	page(g, 0);
	EXPECT_FALSE(vm_object_coalesce(b, 0, 0x4000, 0x1000));
	vm_object_deallocate(b);
	vm_object_deallocate(g);
}

// Advice on an object's pages: will-need activates, free advice (only for
// an anonymous object mapped once) forgets the contents; held, wired or
// partly valid pages are left alone, and a page missing from the object is
// looked for down its shadow chain.
TEST_F(VmObject, AdviceActivatesOrForgetsFullyValidIdlePages)
{
	vm_object_t o = vm_object_allocate(OBJTYPE_DEFAULT, 8);
	ASSERT_TRUE(o->flags & OBJ_ONE_MAPPING);
	VM_OBJECT_LOCK(o);
	vm_page_t m[5];
	for (int i = 0; i < 5; i++)
		m[i] = page(o, (vm_pindex_t)i);
	m[4]->valid = 0x0f;
	mtx_lock(&vm_page_queue_mtx);
	for (vm_page_t p : m) {
		vm_page_deactivate(p);
		p->dirty = VM_PAGE_BITS_ALL;
		p->act_count = 7;
	}
	vm_page_wire(m[2]);
	vm_page_hold(m[3]);
	mtx_unlock(&vm_page_queue_mtx);
	VM_OBJECT_UNLOCK(o);

	vm_object_madvise(o, 0, 5, MADV_WILLNEED);
	EXPECT_EQ(m[0]->queue, PQ_ACTIVE);
	EXPECT_EQ(m[1]->queue, PQ_ACTIVE);
	EXPECT_EQ(m[2]->queue, PQ_NONE);       // wired
	EXPECT_EQ(m[3]->queue, PQ_INACTIVE);   // held
	EXPECT_EQ(m[4]->queue, PQ_INACTIVE);   // partly valid

	// Free advice needs the one-mapping mark.
	vm_object_clear_flag(o, OBJ_ONE_MAPPING);
	vm_object_madvise(o, 0, 5, MADV_FREE);
	EXPECT_EQ(m[0]->dirty, VM_PAGE_BITS_ALL);
	vm_object_set_flag(o, OBJ_ONE_MAPPING);
	fake::page_modified = true;
	vm_object_madvise(o, 0, 5, MADV_FREE);
	fake::page_modified = false;
	for (int i = 0; i < 5; i++) {
		bool freed = i < 2;
		EXPECT_EQ(m[i]->dirty, freed ? 0 : VM_PAGE_BITS_ALL) << i;
		if (freed) {
			EXPECT_EQ(m[i]->act_count, 0) << i;
		}
	}

	// A shadow one page into o, with no pages of its own: its index 0 is
	// o's page 1.
	vm_object_t s = shadow_of(o, PAGE_SIZE, 4);
	mtx_lock(&vm_page_queue_mtx);
	vm_page_deactivate(m[1]);
	mtx_unlock(&vm_page_queue_mtx);
	vm_object_madvise(s, 0, 1, MADV_WILLNEED);   // o's page 1
	EXPECT_EQ(m[1]->queue, PQ_ACTIVE);

	VM_OBJECT_LOCK(o);
	mtx_lock(&vm_page_queue_mtx);
	vm_page_unwire(m[2], 0);
	vm_page_unhold(m[3]);
	mtx_unlock(&vm_page_queue_mtx);
	VM_OBJECT_UNLOCK(o);
	vm_object_deallocate(s);   // and o, whose reference it took over
}

TEST_F(VmObject, PageRemovalRanges)
{
	struct Case {
		const char *name;
		vm_pindex_t start, end;
		bool clean_only;
		std::vector<vm_pindex_t> left;
	} cases[] = {
	    {"middle", 2, 5, false, {0, 1, 5, 6, 7}},
	    {"end 0 means to the end", 3, 0, false, {0, 1, 2}},
	    {"start between pages", 4, 7, false, {0, 1, 2, 3, 7}},
	    {"nothing in range", 9, 12, false, {0, 1, 2, 3, 5, 6, 7}},
	    {"clean only keeps dirty", 0, 0, true, {1}},
	    {"dirty pages go too otherwise", 0, 2, false, {2, 3, 5, 6, 7}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		vm_object_t o = vm_object_allocate(OBJTYPE_DEFAULT, 8);
		for (vm_pindex_t i = 0; i < 8; i++)
			if (i != 4)
				page(o, i);
		vm_page_lookup(o, 1)->dirty = 0x01;
		fake::pmap_removed_all.clear();
		fake::pmap_protected.clear();
		int unowned = fake::unowned_unlocks;
		VM_OBJECT_LOCK(o);
		vm_object_page_remove(o, c.start, c.end, c.clean_only);
		VM_OBJECT_UNLOCK(o);
		EXPECT_EQ(fake::unowned_unlocks, unowned);   // the queue lock was its own
		EXPECT_TRUE(mtx_unowned(&vm_page_queue_mtx));
		EXPECT_EQ(indices(o), c.left);
		EXPECT_EQ(o->paging_in_progress, 0);
		// Every freed page lost its mappings first.
		EXPECT_EQ(fake::pmap_removed_all.size(), 7 - c.left.size());
		if (c.clean_only) {
			EXPECT_EQ(fake::pmap_protected.size(), 7u);
		}
		vm_object_deallocate(o);
	}
	EXPECT_EQ(cnt.v_free_count, free_at_start);
}

// A page under I/O is not freed from under its transfer: the removal
// sleeps until the I/O ends, then frees it.
TEST_F(VmObject, PageRemovalWaitsForPagesUnderIO)
{
	fake::locks_reset();
	while (mtx_owned(&Giant))
		mtx_unlock(&Giant);
	vm_object_t o = vm_object_allocate(OBJTYPE_DEFAULT, 4);
	vm_page_t m = page(o, 1);
	page(o, 2);
	vm_page_io_start(m);
	auto *k = fake::spawn("remover", 120, [o] {
		VM_OBJECT_LOCK(o);
		vm_object_page_remove(o, 0, 0, 0);
		VM_OBJECT_UNLOCK(o);
	});
	EXPECT_EQ(fake::run(), 1);
	EXPECT_EQ(vm_page_lookup(o, 1), m);   // still there, still busy
	VM_OBJECT_LOCK(o);
	mtx_lock(&vm_page_queue_mtx);
	vm_page_io_finish(m);
	mtx_unlock(&vm_page_queue_mtx);
	VM_OBJECT_UNLOCK(o);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(fake::panic_of(k), "");
	EXPECT_EQ(o->resident_page_count, 0);
	vm_object_deallocate(o);
	EXPECT_EQ(cnt.v_free_count, free_at_start);
}

TEST_F(VmObject, PageRemovalLeavesWiredPages)
{
	for (bool clean_only : {false, true}) {
		SCOPED_TRACE(clean_only);
		vm_object_t o = vm_object_allocate(OBJTYPE_DEFAULT, 2);
		vm_page_t w = page(o, 0);
		vm_page_wire(w);
		fake::pmap_removed_all.clear();
		VM_OBJECT_LOCK(o);
		vm_object_page_remove(o, 0, 0, clean_only);
		VM_OBJECT_UNLOCK(o);
		EXPECT_EQ(vm_page_lookup(o, 0), w);
		EXPECT_EQ(w->valid, clean_only ? VM_PAGE_BITS_ALL : 0);
		ASSERT_EQ(fake::pmap_removed_all.size(), 1u);
		EXPECT_EQ(fake::pmap_removed_all[0], w);
		vm_page_unwire(w, 0);
		vm_object_deallocate(o);
	}
	EXPECT_EQ(cnt.v_free_count, free_at_start);
}

TEST_F(VmObject, VmtotalObjectFields)
{
	vm_object_t a = vm_object_allocate(OBJTYPE_DEFAULT, 10);
	page(a, 0);
	page(a, 1);
	vm_object_reference(a);
	vm_object_reference(a);
	vm_object_t s1 = shadow_of(a, 0, 3);
	vm_object_t s2 = shadow_of(a, 0, 5);
	page(s2, 0);
	vm_object_set_flag(s2, OBJ_ACTIVE);
	vm_object_set_flag(a, OBJ_ACTIVE);
	vm_object_t dev = vm_object_allocate(OBJTYPE_DEVICE, 100);
	struct vmtotal t {};
	vmtotal_objects(&t);
	int32_t kernel = 2 * VM_KERNEL_OBJECT_PAGES;
	EXPECT_EQ(t.t_vm, kernel + 10 + 3 + 5);   // never the device object
	EXPECT_EQ(t.t_rm, 3);
	EXPECT_EQ(t.t_avm, 15);
	EXPECT_EQ(t.t_arm, 3);
	EXPECT_EQ(t.t_vmshr, 10);   // a has two shadows
	EXPECT_EQ(t.t_rmshr, 2);
	EXPECT_EQ(t.t_avmshr, 10);
	EXPECT_EQ(t.t_armshr, 2);
	EXPECT_EQ(t.t_free, (int32_t)(cnt.v_free_count + cnt.v_cache_count));
	EXPECT_EQ(t.t_rq + t.t_dw + t.t_pw + t.t_sl + t.t_sw, 0);
	drop_unpaged(dev);
	vm_object_deallocate(s1);
	vm_object_deallocate(s2);
	vm_object_deallocate(a);
}

// Idle zeroing against the marks: with 1000 free pages it stops at 800
// zeroed pages and resumes only below 666.
TEST_F(VmObject, ZeroCheckMarks)
{
	struct Case {
		int enable, state, zeroed;
		int want;
	} cases[] = {
	    {1, 0, 0, 1},   {1, 0, 799, 1}, {1, 0, 800, 0}, {1, 1, 700, 0},
	    {1, 1, 667, 0}, {1, 1, 666, 0}, {1, 1, 665, 1}, {0, 0, 0, 0},
	};
	u_int saved_free = cnt.v_free_count;
	int saved_zero = vm_page_zero_count;
	for (const Case &c : cases) {
		cnt.v_free_count = 1000;
		idlezero_enable = c.enable;
		zero_state = c.state;
		vm_page_zero_count = c.zeroed;
		EXPECT_EQ(vm_page_zero_check(), c.want)
		    << c.enable << " " << c.state << " " << c.zeroed;
	}
	cnt.v_free_count = saved_free;
	vm_page_zero_count = saved_zero;
	zero_state = 0;
}

TEST_F(VmObject, ZeroIdleZeroesOnePageAndMovesTheRover)
{
	free_rover = 3;
	vm_page_t head = TAILQ_FIRST(&vm_page_queues[PQ_FREE + 3].pl);
	ASSERT_NE(head, nullptr);
	ASSERT_FALSE(head->flags & PG_ZERO);
	memset(&fake::physmem_bytes.at(head->phys_addr), 0xaa, PAGE_SIZE);
	u_int free_before = cnt.v_free_count;
	int prezero = cnt_prezero;
	EXPECT_EQ(vm_page_zero_idle(), 1);
	EXPECT_EQ(free_rover, 8);
	EXPECT_TRUE(head->flags & PG_ZERO);
	const unsigned char *bytes = &fake::physmem_bytes.at(head->phys_addr);
	EXPECT_TRUE(std::all_of(bytes, bytes + PAGE_SIZE, [](unsigned char b) { return b == 0; }));
	EXPECT_EQ(TAILQ_LAST(&vm_page_queues[PQ_FREE + 3].pl, pglist), head);
	EXPECT_EQ(head->queue, PQ_FREE + 3);
	EXPECT_EQ(cnt.v_free_count, free_before);
	EXPECT_EQ(vm_page_zero_count, 1);
	EXPECT_EQ(cnt_prezero, prezero + 1);

	// A queue whose head is already zeroed gives no work.
	vm_page_t m;
	vm_page_t only = nullptr;
	while ((m = TAILQ_FIRST(&vm_page_queues[PQ_FREE + 8].pl)) != nullptr) {
		vm_pageq_remove_nowakeup(m);
		if (only == nullptr)
			only = m;
	}
	only->flags |= PG_ZERO;
	vm_pageq_enqueue(PQ_FREE + 8, only);
	prezero = cnt_prezero;
	EXPECT_EQ(vm_page_zero_idle(), 1);
	EXPECT_EQ(cnt_prezero, prezero);
	EXPECT_EQ(free_rover, 13);
	// The pages taken off queue 8 are not returned: the next test starts
	// from a fresh page array.
}

// The page that brings the zeroed count to the high mark sets the state
// that holds zeroing off; a freed page wakes the sleeping thread only when
// the check wants zeroing.
TEST_F(VmObject, ZeroStateAtTheHighMarkAndTheWakeupFollowsTheCheck)
{
	int saved_zero = vm_page_zero_count;
	int high = (int)(4 * cnt.v_free_count / 5);
	struct {
		int rover, before, state;
	} rows[] = {{3, high - 2, 0}, {8, high - 1, 1}};
	for (auto &r : rows) {
		free_rover = r.rover;
		zero_state = 0;
		vm_page_zero_count = r.before;
		ASSERT_EQ(vm_page_zero_idle(), 1);
		EXPECT_EQ(vm_page_zero_count, r.before + 1);
		EXPECT_EQ(zero_state, r.state) << r.before;
	}
	zero_state = 0;
	vm_page_zero_count = 0;
	struct {
		int enable, needed, left;
	} wake[] = {{1, 1, 0}, {0, 1, 1}, {1, 0, 0}};
	for (auto &w : wake) {
		idlezero_enable = w.enable;
		wakeup_needed = w.needed;
		vm_page_zero_idle_wakeup();
		EXPECT_EQ(wakeup_needed, w.left) << w.enable << " " << w.needed;
	}
	wakeup_needed = 0;
	vm_page_zero_count = saved_zero;
}

} // namespace

TEST_F(VmObject, ObjectsComeFromTheirZoneAndGoBack)
{
	ASSERT_NE(nullptr, obj_zone);
	EXPECT_STREQ("VM OBJECT", obj_zone->uz_name);
	uma_keg_t keg = obj_zone->uz_keg;
	EXPECT_EQ(UMA_ZONE_VM | UMA_ZONE_NOFREE | UMA_ZFLAG_CACHEONLY,
		  keg->uk_flags & (UMA_ZONE_VM | UMA_ZONE_NOFREE | UMA_ZFLAG_CACHEONLY));
	EXPECT_GE(keg->uk_pages * keg->uk_ipers, 256u);
	vm_object_t o = vm_object_allocate(OBJTYPE_SWAP, 3);
	// On-page slab of the zone's keg at the end of the item's page.
	auto slab = (uma_slab_t)(((uintptr_t)o & ~(uintptr_t)UMA_SLAB_MASK) + keg->uk_pgoff);
	EXPECT_EQ(keg, slab->us_keg);
	EXPECT_TRUE(mtx_initialized(&o->mtx));
	int cached;
	u_int64_t allocs, frees0, frees1;
	uma_zone_sumstat(obj_zone, &cached, &allocs, &frees0);
	vm_object_deallocate(o);
	uma_zone_sumstat(obj_zone, &cached, &allocs, &frees1);
	EXPECT_EQ(frees0 + 1, frees1);
	// A freed item keeps its lock set up for the next object.
	EXPECT_TRUE(mtx_initialized(&o->mtx));
}
