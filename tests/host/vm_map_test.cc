// Address maps over the fake physical memory and the recording pmap: the
// entry tree and its free-space bookkeeping, findspace, protection and
// inheritance, wiring, stack growth, fork, and page faults (zero fill,
// copy on write, read-around) over a fake pager.

#include <gtest/gtest.h>

// The fault handler's host name (the trap tests have their own vm_fault).
#define vm_fault vm_fault_host

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fake_pmap_map.h"
#include "fake_threads.h"
#include "fakes.h"
#include "kern_fixture.h"
#include "vnode_fixture.h"

#include "ddb/ddb.h"
#include "sys/kernel.h"
#include "sys/resourcevar.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "vm/vm_extern.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pager.h"
#include "sys/sx.h"
#include "sys/uio.h"
#include "vm/vnode_pager.h"

namespace fake {
extern std::vector<unsigned char> physmem_bytes;
}

extern "C" db_cmdfcn_t db_show_vms, db_show_procvm;

namespace {

constexpr vm_offset_t MAP_MIN = 0x10000000;
constexpr vm_offset_t MAP_MAX = 0x20000000;
constexpr vm_offset_t PG = PAGE_SIZE;

// The bytes of a page of the fake physical memory.
unsigned char *page_bytes(vm_page_t m)
{
	return &fake::physmem_bytes.at(VM_PAGE_TO_PHYS(m));
}

// Every invariant of a map: the list is sorted, disjoint and aligned, the
// tree holds exactly the list in order, and each node's gap and max_free
// are right.
void check_tree(vm_map_entry_t e, std::vector<vm_map_entry_t> &inorder,
    std::string &err)
{
	if (e == nullptr)
		return;
	check_tree(e->left, inorder, err);
	inorder.push_back(e);
	check_tree(e->right, inorder, err);
	vm_size_t m = e->gap_after;
	if (e->left && e->left->max_free > m)
		m = e->left->max_free;
	if (e->right && e->right->max_free > m)
		m = e->right->max_free;
	if (e->max_free != m)
		err += "max_free wrong at " + std::to_string(e->start) + "\n";
}

std::string map_invariants(vm_map_t map)
{
	std::string err;
	std::vector<vm_map_entry_t> list;
	vm_size_t size = 0, accounted = 0;
	vm_offset_t prev_end = map->header.start;
	for (vm_map_entry_t e = map->header.next; e != &map->header; e = e->next) {
		if (e->next->prev != e)
			err += "broken list links\n";
		if (e->start < prev_end || e->start >= e->end)
			err += "unsorted or empty entry\n";
		if ((e->start | e->end) & PAGE_MASK)
			err += "unaligned entry\n";
		vm_offset_t next = e->next == &map->header ? map->header.end
							   : e->next->start;
		if (e->gap_after != next - e->end)
			err += "gap_after wrong at " + std::to_string(e->start) + "\n";
		size += e->end - e->start;
		if (e->entry_flags & EF_ACCOUNTED)
			accounted += e->end - e->start;
		prev_end = e->end;
		list.push_back(e);
	}
	if ((int)list.size() != map->nentries)
		err += "nentries " + std::to_string(map->nentries) + " for " +
		       std::to_string(list.size()) + " entries\n";
	if (size != map->size)
		err += "size wrong\n";
	if (accounted != map->accounted_size)
		err += "accounted_size wrong\n";
	std::vector<vm_map_entry_t> inorder;
	check_tree(map->root, inorder, err);
	if (inorder != list)
		err += "tree order differs from the list\n";
	return err;
}

// A fake pager in the physical pager's slot: pages are filled with a byte
// derived from their index, and the calls are recorded.
struct fake_pager {
	static inline int getpages_calls;
	static inline int last_count;
	static inline int last_reqpage;
	static inline int result = PAGER_OK;
	static inline int before = 7, after = 8;

	static int getpages(vm_object_t, vm_page_t *m, int count, int reqpage)
	{
		getpages_calls++;
		last_count = count;
		last_reqpage = reqpage;
		if (result != PAGER_OK) {
			// The pager gives back every page but the requested one.
			mtx_lock(&vm_page_queue_mtx);
			for (int i = 0; i < count; i++)
				if (i != reqpage)
					vm_page_free(m[i]);
			mtx_unlock(&vm_page_queue_mtx);
			return result;
		}
		for (int i = 0; i < count; i++) {
			memset(page_bytes(m[i]), 0x40 + (int)(m[i]->pindex & 0x3f),
			    PAGE_SIZE);
			m[i]->valid = VM_PAGE_BITS_ALL;
			m[i]->dirty = 0;
			if (i != reqpage)
				vm_page_wakeup(m[i]);
		}
		return PAGER_OK;
	}
	static void putpages(vm_object_t, vm_page_t *, int count, int, int *rt)
	{
		for (int i = 0; i < count; i++)
			rt[i] = PAGER_AGAIN;
	}
	static int haspage(vm_object_t, vm_pindex_t, int *b, int *a)
	{
		if (b)
			*b = before;
		if (a)
			*a = after;
		return 1;
	}
	static void dealloc(vm_object_t) {}
	static vm_object_t alloc(void *, uint64_t, vm_prot_t, uint64_t)
	{
		return nullptr;
	}
	static inline struct pagerops ops = {nullptr, alloc, dealloc, getpages,
	    putpages, haspage, nullptr};
};

class VmMap : public ::testing::Test {
protected:
	kfix::EnvBlock env;
	struct proc proc {};
	struct pmap upmap {};
	struct vm_map umap {};
	struct vm_map smap {};
	struct pagerops *saved_phys = nullptr;
	u_long saved_sgrowsiz = sgrowsiz, saved_maxssiz = maxssiz;

	void SetUp() override
	{
		fake::reset();
		kfix::enter();
		need_phys_contig_mem_pool = 0;
		std::fill(std::begin(phys_avail), std::end(phys_avail), 0);
		phys_avail[0] = 0x100000;
		phys_avail[1] = 0x900000;   // 2048 pages
		if (mtx_initialized(&vm_page_queue_mtx)) {
			mtx_destroy(&vm_page_queue_mtx);
			mtx_destroy(&vm_page_queue_free_mtx);
		}
		memset(&cnt, 0, sizeof(cnt));
		vm_page_zero_count = vm_pageout_deficit = vm_pages_needed = 0;
		vm_phys_contig_count = 0;
		vm_set_page_size();
		vm_page_startup(0xc1000000);
		cnt.v_free_severe = cnt.v_free_reserved = 8;
		// The object layer is set up again whenever another suite has
		// torn it down (its list and kernel object locks destroyed);
		// using it as left would meet a destroyed, "owned" mutex.
		if (!mtx_initialized(&vm_object_list_mtx))
			vm_object_init();
		static bool once;
		if (!once) {
			once = true;
			vm_map_startup();
			vm_init2();   // the "VMSPACE" zone
		}
		fake::pmap_mappings().clear();

		vm_map_init(&umap, MAP_MIN, MAP_MAX);
		umap.pmap = &upmap;
		vm_map_init(&smap, MAP_MIN, MAP_MAX);
		smap.system_map = 1;
		smap.pmap = &upmap;

		mtx_init(&proc.p_mtx, "process lock", nullptr, MTX_DEF);
		kfix::thread().td_proc = &proc;

		saved_phys = pagertab[OBJTYPE_PHYS];
		pagertab[OBJTYPE_PHYS] = &fake_pager::ops;
		fake_pager::getpages_calls = 0;
		fake_pager::result = PAGER_OK;
		fake_pager::before = 7;
		fake_pager::after = 8;
		sgrowsiz = 4 * PG;
		maxssiz = 64 * PG;
	}

	void TearDown() override
	{
		empty(&umap);
		empty(&smap);
		vm_map_zfini(&umap, sizeof(umap));
		vm_map_zfini(&smap, sizeof(smap));
		pagertab[OBJTYPE_PHYS] = saved_phys;
		kfix::thread().td_proc = nullptr;
		mtx_destroy(&proc.p_mtx);
		sgrowsiz = saved_sgrowsiz;
		maxssiz = saved_maxssiz;
		kfix::EnvBlock::drop_dynamic();
		kfix::leave();
		fake::reset();
	}

	static void empty(vm_map_t map)
	{
		vm_map_lock(map);
		vm_map_delete(map, vm_map_min(map), vm_map_max(map));
		vm_map_unlock(map);
	}

	static int insert(vm_map_t map, vm_offset_t start, vm_offset_t end,
	    vm_object_t obj = nullptr, uint64_t off = 0, int cow = 0,
	    vm_prot_t prot = VM_PROT_ALL, vm_prot_t max = VM_PROT_ALL)
	{
		vm_map_lock(map);
		int rv = vm_map_insert(map, obj, off, start, end, prot, max, cow);
		vm_map_unlock(map);
		return rv;
	}

	static vm_map_entry_t entry_at(vm_map_t map, vm_offset_t va)
	{
		vm_map_entry_t e;
		return vm_map_lookup_entry(map, va, &e) ? e : nullptr;
	}

	// Pages of an object that holds data, one byte value per page.
	vm_object_t filled_object(int pages, unsigned char byte)
	{
		vm_object_t obj = vm_object_allocate(OBJTYPE_DEFAULT, pages);
		VM_OBJECT_LOCK(obj);
		for (int i = 0; i < pages; i++) {
			vm_page_t m = vm_page_alloc(obj, i, VM_ALLOC_NORMAL);
			memset(page_bytes(m), byte, PAGE_SIZE);
			m->valid = VM_PAGE_BITS_ALL;
			vm_page_wakeup(m);
			mtx_lock(&vm_page_queue_mtx);
			vm_page_activate(m);
			mtx_unlock(&vm_page_queue_mtx);
		}
		VM_OBJECT_UNLOCK(obj);
		return obj;
	}
};

// --- The tree ----------------------------------------------------------

struct tree_op {
	char op;              // i insert, c clip at, d delete, p protect
	vm_offset_t a, b;     // page numbers relative to MAP_MIN
	int rv;
};

struct tree_case {
	const char *name;
	std::vector<tree_op> ops;
	int entries;          // at the end
};

const tree_case tree_cases[] = {
    {"disjoint inserts in random order",
     {{'i', 40, 42, 0}, {'i', 2, 3, 0}, {'i', 100, 120, 0}, {'i', 10, 11, 0},
      {'i', 60, 61, 0}, {'i', 0, 1, 0}, {'i', 200, 210, 0}}, 7},
    {"overlaps refused",
     {{'i', 10, 20, 0}, {'i', 15, 25, VMR_NO_SPACE}, {'i', 5, 11, VMR_NO_SPACE},
      {'i', 10, 20, VMR_NO_SPACE}, {'i', 0, 0, VMR_INVALID_ADDRESS}}, 1},
    {"adjacent inserts coalesce",
     {{'i', 10, 20, 0}, {'i', 20, 30, 0}, {'i', 30, 31, 0}}, 1},
    {"clips split and delete removes",
     {{'i', 0, 64, 0}, {'c', 16, 0, 0}, {'c', 48, 0, 0}, {'c', 32, 0, 0},
      {'d', 16, 32, 0}, {'d', 40, 44, 0}}, 3},
    {"protect splits then merges back",
     {{'i', 0, 64, 0}, {'p', 8, 16, VM_PROT_READ}, {'p', 40, 48, VM_PROT_READ},
      {'p', 8, 16, VM_PROT_ALL}, {'p', 40, 48, VM_PROT_ALL}}, 1},
    {"delete everything across holes",
     {{'i', 1, 2, 0}, {'i', 5, 9, 0}, {'i', 30, 31, 0}, {'i', 70, 80, 0},
      {'d', 0, 0x10000 - 1, 0}}, 0},
    {"many entries then every other deleted",
     {{'i', 0, 1, 0}, {'i', 2, 3, 0}, {'i', 4, 5, 0}, {'i', 6, 7, 0},
      {'i', 8, 9, 0}, {'i', 10, 11, 0}, {'i', 12, 13, 0}, {'i', 14, 15, 0},
      {'d', 2, 3, 0}, {'d', 6, 7, 0}, {'d', 10, 11, 0}, {'d', 14, 15, 0},
      {'i', 3, 4, 0}}, 5},
};

class VmMapTree : public VmMap, public ::testing::WithParamInterface<tree_case> {};

TEST_P(VmMapTree, InvariantsHoldAfterEveryOperation)
{
	for (vm_map_t map : {&smap, &umap}) {
		const tree_case &tc = GetParam();
		int step = 0;
		for (const tree_op &op : tc.ops) {
			vm_offset_t a = MAP_MIN + op.a * PG, b = MAP_MIN + op.b * PG;
			int rv = 0;
			vm_map_lock(map);
			switch (op.op) {
			case 'i':
				rv = vm_map_insert(map, nullptr, 0, a, b, VM_PROT_ALL,
				    VM_PROT_ALL, 0);
				break;
			case 'c': {
				vm_map_entry_t e;
				if (!vm_map_lookup_entry(map, a, &e)) {
					vm_map_unlock(map);
					FAIL() << tc.name << " step " << step
					       << ": nothing to clip";
				}
				vm_map_clip_start(map, e, a);
				break;
			}
			case 'd':
				rv = vm_map_delete(map, a, b);
				break;
			}
			vm_map_unlock(map);
			if (op.op == 'p')
				rv = vm_map_protect(map, a, b, (vm_prot_t)op.rv, 0);
			else
				EXPECT_EQ(rv, op.rv) << "step " << step;
			EXPECT_EQ(map_invariants(map), "") << tc.name << " step " << step;
			step++;
		}
		EXPECT_EQ(map->nentries, tc.entries) << tc.name;
		empty(map);
		EXPECT_EQ(map_invariants(map), "");
		EXPECT_EQ(map->nentries, 0);
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, VmMapTree, ::testing::ValuesIn(tree_cases));

TEST_F(VmMap, RandomInsertsAndDeletesKeepTheTreeExact)
{
	unsigned seed = 12345;
	auto rnd = [&seed](unsigned n) {
		seed = seed * 1103515245 + 12345;
		return (seed >> 8) % n;
	};
	for (int i = 0; i < 400; i++) {
		vm_offset_t a = MAP_MIN + rnd(512) * PG;
		vm_offset_t b = a + (1 + rnd(8)) * PG;
		vm_map_lock(&smap);
		if (rnd(3) != 0)
			(void)vm_map_insert(&smap, nullptr, 0, a, b, VM_PROT_ALL,
			    rnd(2) ? VM_PROT_ALL : VM_PROT_READ, 0);
		else
			(void)vm_map_delete(&smap, a, b);
		// Lookups splay; the bookkeeping must survive that too.
		vm_map_entry_t e;
		(void)vm_map_lookup_entry(&smap, MAP_MIN + rnd(600) * PG, &e);
		vm_map_unlock(&smap);
		ASSERT_EQ(map_invariants(&smap), "") << "iteration " << i;
	}
}

TEST_F(VmMap, LookupInAnEmptyMapAnswersTheHeader)
{
	vm_map_entry_t e = nullptr;
	EXPECT_EQ(vm_map_lookup_entry(&umap, MAP_MIN + PG, &e), 0);
	EXPECT_EQ(e, &umap.header);
}

TEST_F(VmMap, SplittingAnObjectlessUserEntrySharesOneNewObject)
{
	ASSERT_EQ(insert(&umap, MAP_MIN, MAP_MIN + 8 * PG), VMR_SUCCESS);
	vm_map_entry_t e = entry_at(&umap, MAP_MIN);
	vm_map_lock(&umap);
	vm_map_clip_end(&umap, e, MAP_MIN + 3 * PG);
	vm_map_unlock(&umap);
	vm_map_entry_t lo = entry_at(&umap, MAP_MIN), hi = entry_at(&umap, MAP_MIN + 5 * PG);
	ASSERT_NE(lo, hi);
	ASSERT_NE(lo->object.vm_object, nullptr);
	EXPECT_EQ(lo->object.vm_object, hi->object.vm_object);
	EXPECT_EQ(lo->object.vm_object->ref_count, 2);
	EXPECT_EQ(hi->offset, 3 * PG);
	// A system map never makes objects on demand.
	ASSERT_EQ(insert(&smap, MAP_MIN, MAP_MIN + 8 * PG), VMR_SUCCESS);
	e = entry_at(&smap, MAP_MIN);
	vm_map_lock(&smap);
	vm_map_clip_end(&smap, e, MAP_MIN + 3 * PG);
	vm_map_unlock(&smap);
	EXPECT_EQ(entry_at(&smap, MAP_MIN)->object.vm_object, nullptr);
}

// --- Finding space -----------------------------------------------------

TEST_F(VmMap, FindspaceTakesTheLowestGapThatFits)
{
	vm_offset_t addr;
	ASSERT_EQ(vm_map_findspace(&smap, 0, 4 * PG, &addr), 0);
	EXPECT_EQ(addr, MAP_MIN);

	insert(&smap, MAP_MIN, MAP_MIN + 2 * PG);
	insert(&smap, MAP_MIN + 4 * PG, MAP_MIN + 5 * PG, nullptr, 0, 0,
	    VM_PROT_READ);
	insert(&smap, MAP_MIN + 8 * PG, MAP_MIN + 9 * PG);
	insert(&smap, MAP_MIN + 20 * PG, MAP_MIN + 21 * PG, nullptr, 0, 0,
	    VM_PROT_READ);

	struct {
		vm_offset_t start;
		vm_size_t len;
		vm_offset_t want;
	} cases[] = {
	    {0, PG, MAP_MIN + 2 * PG},
	    {0, 2 * PG, MAP_MIN + 2 * PG},
	    {0, 3 * PG, MAP_MIN + 5 * PG},
	    {0, 4 * PG, MAP_MIN + 9 * PG},
	    {0, 11 * PG, MAP_MIN + 9 * PG},
	    {0, 12 * PG, MAP_MIN + 21 * PG},
	    {MAP_MIN + 6 * PG, PG, MAP_MIN + 6 * PG},
	    {MAP_MIN + 7 * PG, 2 * PG, MAP_MIN + 9 * PG},
	    {MAP_MIN + 30 * PG, PG, MAP_MIN + 30 * PG},
	};
	for (auto &c : cases) {
		ASSERT_EQ(vm_map_findspace(&smap, c.start, c.len, &addr), 0);
		EXPECT_EQ(addr, c.want) << "start " << c.start << " len " << c.len;
		EXPECT_EQ(map_invariants(&smap), "");
	}
}

TEST_F(VmMap, FindspaceFailsPastTheEndOrOnWrap)
{
	vm_offset_t addr = 0;
	EXPECT_EQ(vm_map_findspace(&smap, MAP_MAX - PG, 2 * PG, &addr), 1);
	EXPECT_EQ(vm_map_findspace(&smap, MAP_MIN, 0xfffff000, &addr), 1);
	EXPECT_EQ(vm_map_findspace(&smap, 0, MAP_MAX - MAP_MIN + PG, &addr), 1);
	EXPECT_EQ(vm_map_findspace(&smap, 0, MAP_MAX - MAP_MIN, &addr), 0);
	insert(&smap, MAP_MIN, MAP_MAX - PG);
	EXPECT_EQ(vm_map_findspace(&smap, 0, 2 * PG, &addr), 1);
	ASSERT_EQ(vm_map_findspace(&smap, 0, PG, &addr), 0);
	EXPECT_EQ(addr, MAP_MAX - PG);
}

// --- Protection and inheritance -----------------------------------------

TEST_F(VmMap, ProtectRefusesSubmapsAndExcessOverMaximum)
{
	struct vm_map sub {};
	vm_map_init(&sub, MAP_MIN + 8 * PG, MAP_MIN + 16 * PG);
	insert(&smap, MAP_MIN, MAP_MIN + 8 * PG);
	insert(&smap, MAP_MIN + 8 * PG, MAP_MIN + 16 * PG, nullptr, 0, 0,
	    VM_PROT_READ, VM_PROT_READ);
	ASSERT_EQ(vm_map_submap(&smap, MAP_MIN + 8 * PG, MAP_MIN + 16 * PG, &sub),
	    VMR_SUCCESS);
	EXPECT_EQ(vm_map_protect(&smap, MAP_MIN, MAP_MIN + 16 * PG, VM_PROT_READ, 0),
	    VMR_INVALID_ARGUMENT);
	EXPECT_EQ(entry_at(&smap, MAP_MIN)->prot, VM_PROT_ALL);
	smap.header.next->next->entry_flags &= ~EF_SUBMAP;
	smap.header.next->next->object.vm_object = nullptr;
	EXPECT_EQ(vm_map_protect(&smap, MAP_MIN, MAP_MIN + 16 * PG,
		      VM_PROT_READ | VM_PROT_WRITE, 0),
	    VMR_PROTECTION_FAILURE);
	EXPECT_EQ(entry_at(&smap, MAP_MIN)->prot, VM_PROT_ALL);
	vm_map_zfini(&sub, sizeof(sub));
}

TEST_F(VmMap, LoweringTheMaximumIntersectsTheCurrentProtection)
{
	insert(&smap, MAP_MIN, MAP_MIN + 8 * PG, nullptr, 0, 0,
	    VM_PROT_READ | VM_PROT_WRITE);
	ASSERT_EQ(vm_map_protect(&smap, MAP_MIN + 2 * PG, MAP_MIN + 4 * PG,
		      VM_PROT_READ | VM_PROT_EXECUTE, 1),
	    VMR_SUCCESS);
	vm_map_entry_t e = entry_at(&smap, MAP_MIN + 2 * PG);
	EXPECT_EQ(e->start, MAP_MIN + 2 * PG);
	EXPECT_EQ(e->end, MAP_MIN + 4 * PG);
	EXPECT_EQ(e->max_prot, VM_PROT_READ | VM_PROT_EXECUTE);
	EXPECT_EQ(e->prot, VM_PROT_READ);
	EXPECT_EQ(smap.nentries, 3);
	EXPECT_EQ(map_invariants(&smap), "");
}

// Only an object-less, not copy-on-write entry covering exactly the range
// becomes a submap; entry advice passes submaps by.
TEST_F(VmMap, SubmapNeedsABareEntryAndAdviceSkipsIt)
{
	struct vm_map sub {};
	vm_map_init(&sub, MAP_MIN + 8 * PG, MAP_MIN + 16 * PG);
	insert(&smap, MAP_MIN, MAP_MIN + 4 * PG, filled_object(4, 1));
	insert(&smap, MAP_MIN + 4 * PG, MAP_MIN + 8 * PG, nullptr, 0,
	    MI_COPY_ON_WRITE);
	insert(&smap, MAP_MIN + 8 * PG, MAP_MIN + 16 * PG, nullptr, 0, MI_NOFAULT);
	EXPECT_EQ(vm_map_submap(&smap, MAP_MIN, MAP_MIN + 4 * PG, &sub),
	    VMR_INVALID_ARGUMENT);
	EXPECT_EQ(vm_map_submap(&smap, MAP_MIN + 4 * PG, MAP_MIN + 8 * PG, &sub),
	    VMR_INVALID_ARGUMENT);
	EXPECT_FALSE(entry_at(&smap, MAP_MIN)->entry_flags & EF_SUBMAP);
	EXPECT_FALSE(entry_at(&smap, MAP_MIN + 4 * PG)->entry_flags & EF_SUBMAP);
	ASSERT_EQ(vm_map_submap(&smap, MAP_MIN + 8 * PG, MAP_MIN + 16 * PG, &sub),
	    VMR_SUCCESS);
	vm_map_entry_t se = entry_at(&smap, MAP_MIN + 8 * PG);
	EXPECT_TRUE(se->entry_flags & EF_SUBMAP);
	EXPECT_EQ(se->object.sub_map, &sub);
	u_int before = se->entry_flags;
	ASSERT_EQ(vm_map_madvise(&smap, MAP_MIN, MAP_MIN + 16 * PG, MADV_SEQUENTIAL),
	    VMR_SUCCESS);
	EXPECT_EQ(se->entry_flags, before);
	EXPECT_TRUE(entry_at(&smap, MAP_MIN)->entry_flags & EF_BEHAV_SEQUENTIAL);
	se->entry_flags &= ~EF_SUBMAP;
	se->object.vm_object = nullptr;
	vm_map_zfini(&sub, sizeof(sub));
}

// Write-back: an empty range means the whole entry at its start, a hole
// refuses the range, and a user-wired range cannot be invalidated.
namespace syncmap {
vm_map_t map;
int writes, map_held;
int vop_write(struct vop_write_args *ap)
{
	writes++;
	if (sx_xlocked(&map->lock) || mtx_owned(&map->system_mtx))
		map_held++;
	ap->a_uio->uio_resid = 0;
	return 0;
}
struct vop_vector ops = {
	.vop_default = &default_vnodeops,
	.vop_write = vop_write,
	.vop_reclaim = [](struct vop_reclaim_args *) { return 0; },
};
} // namespace syncmap

// msync writes a mapped file's pages with the map let go (the write locks
// the vnode, which a thread of the process may hold while it waits for the
// map) and the object kept referenced only for the write.
TEST_F(VmMap, SyncWritesFilesWithTheMapLetGo)
{
	// Each pool on its own: another suite may have set up only one.
	if (mtxpool_lockbuilder == nullptr)
		mtx_pool_setup_static(nullptr);
	if (mtxpool_sleep == nullptr)
		mtx_pool_setup_dynamic(nullptr);
	struct mount mnt {};
	mtx_init(&mnt.mnt_mtx, "struct mount mtx", nullptr, MTX_DEF);
	mnt.mnt_kern_flag = MKF_MPSAFE;
	mnt.mnt_stat.f_iosize = PAGE_SIZE;
	struct vnode *vp = test_vnode(VREG, &syncmap::ops);
	vp->v_mount = &mnt;
	ASSERT_EQ(vnode_create_vobject_off(vp, 4 * PG, curthread), 0);
	vm_object_t o = vp->v_object;
	ASSERT_NE(o, nullptr);
	vm_object_reference(o);   // the mapping's
	ASSERT_EQ(insert(&umap, MAP_MIN, MAP_MIN + 4 * PG, o, 0), VMR_SUCCESS);
	VM_OBJECT_LOCK(o);
	vm_page_t m = vm_page_alloc(o, 2, VM_ALLOC_NORMAL);
	ASSERT_NE(m, nullptr);
	m->valid = VM_PAGE_BITS_ALL;
	mtx_lock(&vm_page_queue_mtx);
	vm_page_wakeup(m);
	vm_page_dirty(m);
	mtx_unlock(&vm_page_queue_mtx);
	vm_object_set_writeable_dirty(o);
	VM_OBJECT_UNLOCK(o);
	syncmap::map = &umap;
	syncmap::writes = syncmap::map_held = 0;
	EXPECT_EQ(vm_map_sync(&umap, MAP_MIN, MAP_MIN + 4 * PG, 1, 0), VMR_SUCCESS);
	EXPECT_EQ(syncmap::writes, 1);
	EXPECT_EQ(syncmap::map_held, 0);
	EXPECT_EQ(m->dirty, 0);
	EXPECT_EQ(o->ref_count, 1);   // the sync's own reference went again
	EXPECT_NE(entry_at(&umap, MAP_MIN + PG), nullptr);
	empty(&umap);
	vnode_destroy_vobject(vp);
	vp->v_mount = nullptr;
	test_vnode_free(vp);
	mtx_destroy(&mnt.mnt_mtx);
}

// A thread holding a file's vnode exclusively (a write() copying in from
// a buffer mapped from that same file) faults on the mapping: the fault
// takes no vnode lock of its own, so the writer's exclusive hold is still
// exclusive afterwards. (A shared request by the holder itself would
// downgrade the hold, and the rest of the write would run unprotected.)
TEST_F(VmMap, FaultOnAFileMappingKeepsTheWritersExclusiveVnodeLock)
{
	// Each pool on its own: another suite may have set up only one.
	if (mtxpool_lockbuilder == nullptr)
		mtx_pool_setup_static(nullptr);
	if (mtxpool_sleep == nullptr)
		mtx_pool_setup_dynamic(nullptr);
	struct mount mnt {};
	mtx_init(&mnt.mnt_mtx, "struct mount mtx", nullptr, MTX_DEF);
	mnt.mnt_kern_flag = MKF_MPSAFE;
	mnt.mnt_stat.f_iosize = PAGE_SIZE;
	struct vnode *vp = test_vnode(VREG, &syncmap::ops);
	vp->v_mount = &mnt;
	// Locked as the disk file system locks its vnodes: shared requests
	// allowed, recursion too.
	vp->v_vnlock->lk_flags |= LK_CANRECURSE;
	vp->v_vnlock->lk_flags &= ~LK_NOSHARE;
	ASSERT_EQ(vnode_create_vobject_off(vp, 4 * PG, curthread), 0);
	vm_object_t o = vp->v_object;
	vm_object_reference(o);   // the mapping's
	ASSERT_EQ(insert(&umap, MAP_MIN, MAP_MIN + 4 * PG, o, 0, 0, VM_PROT_READ),
	    VMR_SUCCESS);
	VM_OBJECT_LOCK(o);
	vm_page_t m = vm_page_alloc(o, 1, VM_ALLOC_NORMAL);
	ASSERT_NE(m, nullptr);
	m->valid = VM_PAGE_BITS_ALL;
	mtx_lock(&vm_page_queue_mtx);
	vm_page_wakeup(m);
	mtx_unlock(&vm_page_queue_mtx);
	VM_OBJECT_UNLOCK(o);
	ASSERT_EQ(vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread), 0);
	ASSERT_EQ(VOP_ISLOCKED(vp, curthread), LK_EXCLUSIVE);
	EXPECT_EQ(vm_fault(&umap, MAP_MIN + PG, VM_PROT_READ, 0), VMR_SUCCESS);
	EXPECT_EQ(VOP_ISLOCKED(vp, curthread), LK_EXCLUSIVE);
	EXPECT_EQ(fake::pmap_lookup(&upmap, MAP_MIN + PG)->m, m);
	VOP_UNLOCK(vp, 0, curthread);
	EXPECT_EQ(VOP_ISLOCKED(vp, curthread), 0);
	empty(&umap);
	vnode_destroy_vobject(vp);
	vp->v_mount = nullptr;
	test_vnode_free(vp);
	mtx_destroy(&mnt.mnt_mtx);
}

TEST_F(VmMap, SyncRangesHolesAndWiredInvalidation)
{
	insert(&umap, MAP_MIN, MAP_MIN + 4 * PG, filled_object(4, 2));
	insert(&umap, MAP_MIN + 5 * PG, MAP_MIN + 6 * PG, filled_object(1, 3));
	auto fault_all = [&] {
		for (int i : {0, 1, 2, 3, 5})
			ASSERT_EQ(vm_fault(&umap, MAP_MIN + i * PG, VM_PROT_READ, 0),
			    VMR_SUCCESS);
	};
	auto mapped = [&](int i) {
		return fake::pmap_lookup(&upmap, MAP_MIN + i * PG) != nullptr;
	};
	fault_all();
	EXPECT_EQ(vm_map_sync(&umap, MAP_MIN + 2 * PG, MAP_MIN + 2 * PG, 1, 1),
	    VMR_SUCCESS);
	for (int i : {0, 1, 2, 3})
		EXPECT_FALSE(mapped(i)) << i;
	EXPECT_TRUE(mapped(5));

	fault_all();
	EXPECT_EQ(vm_map_sync(&umap, MAP_MIN, MAP_MIN + 6 * PG, 1, 1),
	    VMR_INVALID_ADDRESS);
	EXPECT_EQ(vm_map_sync(&umap, MAP_MIN + 4 * PG, MAP_MIN + 6 * PG, 1, 0),
	    VMR_INVALID_ADDRESS);
	for (int i : {0, 1, 2, 3, 5})
		EXPECT_TRUE(mapped(i)) << i;

	ASSERT_EQ(vm_map_wire(&umap, MAP_MIN, MAP_MIN + 2 * PG,
		      VM_MAP_WIRE_USER | VM_MAP_WIRE_NOHOLES), VMR_SUCCESS);
	EXPECT_EQ(vm_map_sync(&umap, MAP_MIN, MAP_MIN + 4 * PG, 1, 1),
	    VMR_INVALID_ARGUMENT);
	EXPECT_TRUE(mapped(3));
	EXPECT_EQ(vm_map_sync(&umap, MAP_MIN, MAP_MIN + 4 * PG, 1, 0), VMR_SUCCESS);
	ASSERT_EQ(vm_map_unwire(&umap, MAP_MIN, MAP_MIN + 2 * PG,
		      VM_MAP_WIRE_USER | VM_MAP_WIRE_NOHOLES), VMR_SUCCESS);
}

// Entering resident pages ahead of faults: only file objects' pages, not
// for a large range of a well-populated object when partial, not while
// free pages are short for advice; cached pages come back inactive.
TEST_F(VmMap, PmapEnterPrefaultsFilePagesWithinItsLimits)
{
	vm_object_t obj = vm_object_allocate(OBJTYPE_VNODE, 200);
	VM_OBJECT_LOCK(obj);
	for (int i = 0; i < 100; i++) {
		vm_page_t m = vm_page_alloc(obj, i, VM_ALLOC_NORMAL);
		m->valid = VM_PAGE_BITS_ALL;
		vm_page_wakeup(m);
		mtx_lock(&vm_page_queue_mtx);
		if (i == 3)
			vm_page_cache(m);
		else
			vm_page_activate(m);
		mtx_unlock(&vm_page_queue_mtx);
	}
	VM_OBJECT_UNLOCK(obj);
	auto &pm = fake::pmap_mappings()[&upmap];
	vm_map_pmap_enter(&umap, MAP_MIN, VM_PROT_READ, obj, 0, 100 * PG,
	    MI_PREFAULT_PARTIAL);
	EXPECT_EQ(pm.size(), 0u);
	vm_map_pmap_enter(&umap, MAP_MIN, VM_PROT_NONE, obj, 0, 10 * PG, 0);
	EXPECT_EQ(pm.size(), 0u);
	u_int reserved = cnt.v_free_reserved;
	cnt.v_free_reserved = cnt.v_free_count + 1;
	vm_map_pmap_enter(&umap, MAP_MIN, VM_PROT_READ, obj, 0, 10 * PG,
	    MI_PREFAULT_MADVISE);
	cnt.v_free_reserved = reserved;
	EXPECT_EQ(pm.size(), 0u);
	// From page 2 on, eight pages.
	vm_map_pmap_enter(&umap, MAP_MIN, VM_PROT_READ, obj, 2, 8 * PG,
	    MI_PREFAULT_PARTIAL);
	EXPECT_EQ(pm.size(), 8u);
	const fake::mapping *mp = fake::pmap_lookup(&upmap, MAP_MIN + PG);
	ASSERT_NE(mp, nullptr);
	EXPECT_EQ(mp->m->pindex, 3u);
	EXPECT_EQ(mp->m->queue, PQ_INACTIVE);
	EXPECT_EQ(fake::pmap_lookup(&upmap, MAP_MIN + 8 * PG), nullptr);
	// Anonymous memory is left to its faults.
	pm.clear();
	vm_object_t anon = filled_object(4, 5);
	vm_map_pmap_enter(&umap, MAP_MIN, VM_PROT_READ, anon, 0, 4 * PG, 0);
	EXPECT_EQ(pm.size(), 0u);
	vm_object_deallocate(anon);
	// No vnode behind it: let it go as anonymous memory.
	obj->type = OBJTYPE_DEFAULT;
	vm_object_deallocate(obj);
}

TEST_F(VmMap, ProtectKeepsCopyOnWriteTranslationsReadOnly)
{
	vm_object_t obj = filled_object(2, 0x11);
	insert(&umap, MAP_MIN, MAP_MIN + 2 * PG, obj, 0, MI_COPY_ON_WRITE,
	    VM_PROT_READ);
	ASSERT_EQ(vm_fault(&umap, MAP_MIN, VM_PROT_READ, 0), VMR_SUCCESS);
	ASSERT_EQ(vm_map_protect(&umap, MAP_MIN, MAP_MIN + 2 * PG,
		      VM_PROT_READ | VM_PROT_WRITE, 0),
	    VMR_SUCCESS);
	const fake::mapping *mp = fake::pmap_lookup(&upmap, MAP_MIN);
	ASSERT_NE(mp, nullptr);
	EXPECT_FALSE(mp->prot & VM_PROT_WRITE);
}

TEST_F(VmMap, InheritAcceptsShareCopyNoneOnly)
{
	insert(&smap, MAP_MIN, MAP_MIN + 8 * PG);
	EXPECT_EQ(vm_map_inherit(&smap, MAP_MIN, MAP_MIN + 8 * PG,
		      VM_INHERIT_DONATE_COPY),
	    VMR_INVALID_ARGUMENT);
	EXPECT_EQ(vm_map_inherit(&smap, MAP_MIN, MAP_MIN + 8 * PG, 7),
	    VMR_INVALID_ARGUMENT);
	EXPECT_EQ(smap.nentries, 1);
	ASSERT_EQ(vm_map_inherit(&smap, MAP_MIN + PG, MAP_MIN + 2 * PG,
		      VM_INHERIT_NONE),
	    VMR_SUCCESS);
	EXPECT_EQ(entry_at(&smap, MAP_MIN + PG)->inheritance, VM_INHERIT_NONE);
	EXPECT_EQ(entry_at(&smap, MAP_MIN)->inheritance, VM_INHERIT_COPY);
	EXPECT_EQ(smap.nentries, 3);
	ASSERT_EQ(vm_map_inherit(&smap, MAP_MIN + PG, MAP_MIN + 2 * PG,
		      VM_INHERIT_COPY),
	    VMR_SUCCESS);
	EXPECT_EQ(smap.nentries, 1);
	EXPECT_EQ(map_invariants(&smap), "");
}

TEST_F(VmMap, MadviseSetsBehaviourAndRejectsUnknownAdvice)
{
	insert(&smap, MAP_MIN, MAP_MIN + 8 * PG);
	EXPECT_EQ(vm_map_madvise(&smap, MAP_MIN, MAP_MIN + 8 * PG, 10),
	    VMR_INVALID_ARGUMENT);
	ASSERT_EQ(vm_map_madvise(&smap, MAP_MIN, MAP_MIN + 2 * PG, MADV_SEQUENTIAL),
	    VMR_SUCCESS);
	EXPECT_EQ(entry_at(&smap, MAP_MIN)->entry_flags & EF_BEHAV_MASK,
	    (u_int)EF_BEHAV_SEQUENTIAL);
	ASSERT_EQ(vm_map_madvise(&smap, MAP_MIN, MAP_MIN + 2 * PG, MADV_NOCORE),
	    VMR_SUCCESS);
	ASSERT_EQ(vm_map_madvise(&smap, MAP_MIN, MAP_MIN + 2 * PG, MADV_CORE),
	    VMR_SUCCESS);
	u_int f = entry_at(&smap, MAP_MIN)->entry_flags;
	EXPECT_TRUE(f & EF_CORE);
	EXPECT_FALSE(f & EF_NOCORE);
	EXPECT_EQ(entry_at(&smap, MAP_MIN + 4 * PG)->entry_flags, 0u);
}

// --- Faults --------------------------------------------------------------

TEST_F(VmMap, ZeroFillFaultMapsAFreshZeroedPage)
{
	insert(&umap, MAP_MIN, MAP_MIN + 4 * PG, nullptr, 0, 0,
	    VM_PROT_READ | VM_PROT_WRITE);
	u_int zfod = PCPU_GET(cnt).v_zfod, faults = PCPU_GET(cnt).v_vm_faults;
	ASSERT_EQ(vm_fault(&umap, MAP_MIN + PG + 12, VM_PROT_WRITE, FAULT_DIRTY),
	    VMR_SUCCESS);
	const fake::mapping *mp = fake::pmap_lookup(&upmap, MAP_MIN + PG);
	ASSERT_NE(mp, nullptr);
	EXPECT_EQ(mp->prot, VM_PROT_READ | VM_PROT_WRITE);
	EXPECT_FALSE(mp->wired);
	vm_page_t m = mp->m;
	EXPECT_EQ(m->valid, VM_PAGE_BITS_ALL);
	EXPECT_EQ(m->dirty, VM_PAGE_BITS_ALL);
	EXPECT_EQ(m->pindex, 1u);
	EXPECT_EQ(m->object, entry_at(&umap, MAP_MIN)->object.vm_object);
	EXPECT_FALSE(m->flags & PG_BUSY);
	EXPECT_EQ(m->queue, PQ_ACTIVE);
	EXPECT_TRUE(std::all_of(page_bytes(m), page_bytes(m) + PAGE_SIZE,
	    [](unsigned char c) { return c == 0; }));
	EXPECT_EQ(PCPU_GET(cnt).v_zfod, zfod + 1);
	EXPECT_EQ(PCPU_GET(cnt).v_vm_faults, faults + 1);
	// Faulting it again finds the same page.
	ASSERT_EQ(vm_fault(&umap, MAP_MIN + PG, VM_PROT_READ, 0), VMR_SUCCESS);
	EXPECT_EQ(fake::pmap_lookup(&upmap, MAP_MIN + PG)->m, m);
	EXPECT_EQ(PCPU_GET(cnt).v_zfod, zfod + 1);
}

// A zero-fill fault that gets a page the zeroing thread already cleared
// does not clear it again, and counts it among the pre-zeroed fills.
TEST_F(VmMap, ZeroFillFromAPrezeroedPageCountsIt)
{
	// Every free page pre-zeroed, as the zeroing thread leaves them.
	for (int q = 0; q < PQ_NUMCOLORS; q++) {
		vm_page_t m;
		TAILQ_FOREACH(m, &vm_page_queues[PQ_FREE + q].pl, queue_link) {
			memset(page_bytes(m), 0, PAGE_SIZE);
			m->flags |= PG_ZERO;
		}
	}
	insert(&umap, MAP_MIN, MAP_MIN + PG, nullptr, 0, 0, VM_PROT_READ | VM_PROT_WRITE);
	u_int zfod = PCPU_GET(cnt).v_zfod, ozfod = PCPU_GET(cnt).v_ozfod;
	ASSERT_EQ(vm_fault(&umap, MAP_MIN, VM_PROT_WRITE, 0), VMR_SUCCESS);
	EXPECT_EQ(PCPU_GET(cnt).v_zfod, zfod + 1);
	EXPECT_EQ(PCPU_GET(cnt).v_ozfod, ozfod + 1);
	const fake::mapping *mp = fake::pmap_lookup(&upmap, MAP_MIN);
	ASSERT_NE(mp, nullptr);
	EXPECT_EQ(mp->m->valid, VM_PAGE_BITS_ALL);
}

// No page table free for a process being killed: the fault gives up, and
// the page it made goes back to its object unbusied; the next fault maps
// that same page.
TEST_F(VmMap, FaultWithoutAPageTableGivesUpWhenKilledAndKeepsThePage)
{
	insert(&umap, MAP_MIN, MAP_MIN + 4 * PG, nullptr, 0, 0,
	    VM_PROT_READ | VM_PROT_WRITE);
	struct proc *p = curthread->td_proc;
	ASSERT_NE(p, nullptr);
	ASSERT_FALSE(p->p_flag & P_SYSTEM);
	u_int zfod = PCPU_GET(cnt).v_zfod;
	fake::pmap_shortages = 1;
	SIGADDSET(p->p_siglist, SIGKILL);
	EXPECT_EQ(vm_fault(&umap, MAP_MIN + 2 * PG, VM_PROT_WRITE, FAULT_DIRTY),
	    VMR_FAILURE);
	SIGDELSET(p->p_siglist, SIGKILL);
	EXPECT_EQ(fake::pmap_shortages, 0);
	EXPECT_EQ(fake::pmap_lookup(&upmap, MAP_MIN + 2 * PG), nullptr);
	vm_object_t obj = entry_at(&umap, MAP_MIN)->object.vm_object;
	ASSERT_NE(obj, nullptr);
	vm_page_t m = vm_page_lookup(obj, 2);
	ASSERT_NE(m, nullptr);
	EXPECT_FALSE(m->flags & PG_BUSY);
	EXPECT_EQ(obj->paging_in_progress, 0);
	ASSERT_EQ(vm_fault(&umap, MAP_MIN + 2 * PG, VM_PROT_WRITE, FAULT_DIRTY),
	    VMR_SUCCESS);
	const fake::mapping *mp = fake::pmap_lookup(&upmap, MAP_MIN + 2 * PG);
	ASSERT_NE(mp, nullptr);
	EXPECT_EQ(mp->m, m);
	EXPECT_EQ(obj->resident_page_count, 1);
	EXPECT_EQ(m->queue, PQ_ACTIVE);
	EXPECT_EQ(PCPU_GET(cnt).v_zfod, zfod + 1);
}

TEST_F(VmMap, FaultResultsForBadAccess)
{
	insert(&umap, MAP_MIN, MAP_MIN + 2 * PG, nullptr, 0, 0, VM_PROT_READ,
	    VM_PROT_READ);
	EXPECT_EQ(vm_fault(&umap, MAP_MIN, VM_PROT_WRITE, 0), VMR_PROTECTION_FAILURE);
	EXPECT_EQ(vm_fault(&umap, MAP_MIN + 5 * PG, VM_PROT_READ, 0),
	    VMR_INVALID_ADDRESS);
	EXPECT_EQ(fake::pmap_lookup(&upmap, MAP_MIN), nullptr);
	insert(&umap, MAP_MIN + 4 * PG, MAP_MIN + 5 * PG, nullptr, 0, MI_FAULT_NOP);
	EXPECT_EQ(vm_fault(&umap, MAP_MIN + 4 * PG, VM_PROT_WRITE, 0), VMR_SUCCESS);
	EXPECT_EQ(fake::pmap_lookup(&upmap, MAP_MIN + 4 * PG), nullptr);
}

TEST_F(VmMap, ReadFaultOnCopyOnWriteMapsTheBackingPageReadOnly)
{
	vm_object_t obj = filled_object(2, 0x5a);
	vm_page_t backing = vm_page_lookup(obj, 0);
	vm_object_reference(obj);   // the object stays shared
	insert(&umap, MAP_MIN, MAP_MIN + 2 * PG, obj, 0, MI_COPY_ON_WRITE,
	    VM_PROT_READ | VM_PROT_WRITE);
	u_int cow = PCPU_GET(cnt).v_cow_faults;
	ASSERT_EQ(vm_fault(&umap, MAP_MIN, VM_PROT_READ, 0), VMR_SUCCESS);
	const fake::mapping *mp = fake::pmap_lookup(&upmap, MAP_MIN);
	ASSERT_NE(mp, nullptr);
	EXPECT_EQ(mp->m, backing);
	EXPECT_FALSE(mp->prot & VM_PROT_WRITE);
	EXPECT_EQ(PCPU_GET(cnt).v_cow_faults, cow);
	EXPECT_TRUE(entry_at(&umap, MAP_MIN)->entry_flags & EF_NEEDS_COPY);

	// The write makes a private copy; the shared page keeps its data.
	ASSERT_EQ(vm_fault(&umap, MAP_MIN, VM_PROT_WRITE, 0), VMR_SUCCESS);
	mp = fake::pmap_lookup(&upmap, MAP_MIN);
	ASSERT_NE(mp->m, backing);
	EXPECT_TRUE(mp->prot & VM_PROT_WRITE);
	EXPECT_EQ(page_bytes(mp->m)[100], 0x5a);
	page_bytes(mp->m)[100] = 0x77;
	EXPECT_EQ(page_bytes(backing)[100], 0x5a);
	EXPECT_EQ(PCPU_GET(cnt).v_cow_faults, cow + 1);
	vm_map_entry_t e = entry_at(&umap, MAP_MIN);
	EXPECT_FALSE(e->entry_flags & EF_NEEDS_COPY);
	EXPECT_EQ(e->object.vm_object->backing_object, obj);
	vm_object_deallocate(obj);
}

TEST_F(VmMap, WriteFaultMovesAPageNobodyElseSees)
{
	// The map holds the only reference: the backing page moves up.
	vm_object_t obj = filled_object(1, 0x33);
	vm_page_t backing = vm_page_lookup(obj, 0);
	insert(&umap, MAP_MIN, MAP_MIN + PG, obj, 0, MI_COPY_ON_WRITE);
	vm_map_entry_t e = entry_at(&umap, MAP_MIN);
	// Shadow first with a read of the other kind, so that the backing
	// object is only the shadow's.
	vm_object_reference(obj);
	vm_map_lock(&umap);
	vm_object_shadow(&e->object.vm_object, &e->offset, 1);
	e->entry_flags &= ~EF_NEEDS_COPY;
	vm_map_unlock(&umap);
	// Our extra reference goes without the collapse that dropping it
	// through vm_object_deallocate would do (that would fold the
	// backing object into its one shadow before the fault is taken), as
	// when a collapse was held off.
	VM_OBJECT_LOCK(obj);
	obj->ref_count--;
	VM_OBJECT_UNLOCK(obj);
	ASSERT_EQ(obj->ref_count, 1);
	ASSERT_EQ(obj->shadow_count, 1);
	u_int optim = PCPU_GET(cnt).v_cow_optim;
	ASSERT_EQ(vm_fault(&umap, MAP_MIN, VM_PROT_WRITE, 0), VMR_SUCCESS);
	const fake::mapping *mp = fake::pmap_lookup(&upmap, MAP_MIN);
	ASSERT_NE(mp, nullptr);
	EXPECT_EQ(mp->m, backing);
	EXPECT_EQ(backing->object, e->object.vm_object);
	EXPECT_EQ(PCPU_GET(cnt).v_cow_optim, optim + 1);
}

TEST_F(VmMap, PagerFaultsReadAroundAndSequentialFaultsReadAhead)
{
	// The pager holds more than the window on either side, so the
	// fault's own limits (and, when sequential, its whole window ahead)
	// decide the count.
	fake_pager::after = 15;
	vm_object_t obj = vm_object_allocate(OBJTYPE_PHYS, 64);
	insert(&umap, MAP_MIN, MAP_MIN + 64 * PG, obj, 0, 0, VM_PROT_READ);
	ASSERT_EQ(vm_fault(&umap, MAP_MIN + 20 * PG, VM_PROT_READ, 0), VMR_SUCCESS);
	EXPECT_EQ(fake_pager::last_count, 16);   // 7 behind, 8 ahead
	EXPECT_EQ(fake_pager::last_reqpage, 7);
	const fake::mapping *mp = fake::pmap_lookup(&upmap, MAP_MIN + 20 * PG);
	ASSERT_NE(mp, nullptr);
	EXPECT_EQ(page_bytes(mp->m)[0], 0x40 + 20);
	vm_map_entry_t e = entry_at(&umap, MAP_MIN);
	EXPECT_EQ(e->last_read, 20u + 16 - 7);

	// Just past the last read: sequential, everything read ahead.
	ASSERT_EQ(vm_fault(&umap, MAP_MIN + 30 * PG, VM_PROT_READ, 0), VMR_SUCCESS);
	EXPECT_EQ(fake_pager::last_reqpage, 0);
	EXPECT_EQ(fake_pager::last_count, 16);   // the page and 15 ahead
	EXPECT_EQ(page_bytes(fake::pmap_lookup(&upmap, MAP_MIN + 30 * PG)->m)[5],
	    0x40 + 30);
	// Pages behind the sequential fault left the active queue.
	vm_page_t behind = vm_page_lookup(obj, 28);
	ASSERT_NE(behind, nullptr);
	EXPECT_NE(behind->queue, PQ_ACTIVE);

	// Random advice reads the page alone.
	vm_map_madvise(&umap, MAP_MIN, MAP_MIN + 64 * PG, MADV_RANDOM);
	ASSERT_EQ(vm_fault(&umap, MAP_MIN + 60 * PG, VM_PROT_READ, 0), VMR_SUCCESS);
	EXPECT_EQ(fake_pager::last_count, 1);
}

TEST_F(VmMap, PagerErrorFailsAUserFaultAndNamesTheProcess)
{
	vm_object_t obj = vm_object_allocate(OBJTYPE_PHYS, 4);
	insert(&umap, MAP_MIN, MAP_MIN + 4 * PG, obj, 0, 0, VM_PROT_READ);
	proc.p_pid = 42;
	strcpy(proc.p_comm, "victim");
	fake_pager::result = PAGER_ERROR;
	EXPECT_EQ(vm_fault(&umap, MAP_MIN, VM_PROT_READ, 0), VMR_FAILURE);
	EXPECT_NE(fake::console.find("vm_fault: pager read error, pid 42 (victim)\n"),
	    std::string::npos);
	EXPECT_EQ(vm_page_lookup(obj, 0), nullptr);
	fake_pager::result = PAGER_BAD;
	EXPECT_EQ(vm_fault(&umap, MAP_MIN, VM_PROT_READ, 0), VMR_PROTECTION_FAILURE);
	// Nothing to read: the first object's page is zero-filled.
	fake_pager::result = PAGER_FAIL;
	EXPECT_EQ(vm_fault(&umap, MAP_MIN, VM_PROT_READ, 0), VMR_SUCCESS);
	EXPECT_EQ(page_bytes(fake::pmap_lookup(&upmap, MAP_MIN)->m)[9], 0);
}

// In the kernel's own map a pager error does not fail the fault: the page
// is zero-filled instead.
TEST_F(VmMap, PagerErrorInTheKernelMapZeroFills)
{
	vm_object_t obj = vm_object_allocate(OBJTYPE_PHYS, 4);
	insert(&smap, MAP_MIN, MAP_MIN + 4 * PG, obj, 0, 0, VM_PROT_READ);
	vm_map_t saved = kernel_map;
	kernel_map = &smap;
	fake_pager::result = PAGER_ERROR;
	int rv = vm_fault(&smap, MAP_MIN + PG, VM_PROT_READ, 0);
	kernel_map = saved;
	EXPECT_EQ(rv, VMR_SUCCESS);
	EXPECT_NE(fake::console.find("vm_fault: pager read error"), std::string::npos);
	const fake::mapping *mp = fake::pmap_lookup(&upmap, MAP_MIN + PG);
	ASSERT_NE(mp, nullptr);
	EXPECT_EQ(page_bytes(mp->m)[7], 0);
	EXPECT_EQ(mp->m->valid, VM_PAGE_BITS_ALL);
}

// A dead object answers a protection failure; a no-fault entry panics.
TEST_F(VmMap, FaultsOnDeadObjectsAndNofaultEntries)
{
	vm_object_t obj = filled_object(2, 0x12);
	insert(&umap, MAP_MIN, MAP_MIN + 2 * PG, obj, 0, 0, VM_PROT_READ);
	VM_OBJECT_LOCK(obj);
	vm_object_set_flag(obj, OBJ_DEAD);
	VM_OBJECT_UNLOCK(obj);
	EXPECT_EQ(vm_fault(&umap, MAP_MIN, VM_PROT_READ, 0), VMR_PROTECTION_FAILURE);
	EXPECT_EQ(fake::pmap_lookup(&upmap, MAP_MIN), nullptr);
	EXPECT_EQ(obj->paging_in_progress, 0);
	VM_OBJECT_LOCK(obj);
	vm_object_clear_flag(obj, OBJ_DEAD);
	VM_OBJECT_UNLOCK(obj);

	insert(&smap, MAP_MIN, MAP_MIN + PG, nullptr, 0, MI_NOFAULT);
	try {
		vm_fault(&smap, MAP_MIN + 0x10, VM_PROT_READ, 0);
		ADD_FAILURE() << "no panic";
	} catch (const fake::Panic &p) {
		EXPECT_NE(std::string(p.what()).find(
			      "vm_fault: fault on nofault entry, addr: 10000010"),
		    std::string::npos) << p.what();
	}
	vm_map_unlock_read(&smap);
}

// A write marks the page and its object writeable; a range the syncer
// skips keeps a clean page out of the syncer's sight, any other range
// brings it back; FAULT_DIRTY tells the pager its copy is stale.
TEST_F(VmMap, WriteFaultsMarkObjectAndSyncerFlags)
{
	static int unswapped;
	unswapped = 0;
	fake_pager::ops.pgo_pageunswapped = [](vm_page_t) { unswapped++; };
	vm_object_t obj = vm_object_allocate(OBJTYPE_PHYS, 4);
	vm_object_reference(obj);
	insert(&umap, MAP_MIN, MAP_MIN + 4 * PG, obj, 0, MI_DISABLE_SYNCER);
	insert(&umap, MAP_MIN + 8 * PG, MAP_MIN + 12 * PG, obj, 0, 0);
	ASSERT_EQ(vm_fault(&umap, MAP_MIN, VM_PROT_WRITE, 0), VMR_SUCCESS);
	vm_page_t m = fake::pmap_lookup(&upmap, MAP_MIN)->m;
	EXPECT_TRUE(m->flags & PG_WRITEABLE);
	EXPECT_TRUE(m->flags & PG_NOSYNC);
	EXPECT_TRUE(obj->flags & OBJ_WRITEABLE);
	EXPECT_EQ(unswapped, 0);
	// The same page through the other range: no longer hidden.
	ASSERT_EQ(vm_fault(&umap, MAP_MIN + 8 * PG, VM_PROT_WRITE, FAULT_DIRTY),
	    VMR_SUCCESS);
	EXPECT_EQ(fake::pmap_lookup(&upmap, MAP_MIN + 8 * PG)->m, m);
	EXPECT_FALSE(m->flags & PG_NOSYNC);
	EXPECT_EQ(m->dirty, VM_PAGE_BITS_ALL);
	EXPECT_EQ(unswapped, 1);
	// A dirty page stays visible to the syncer through the skipping range.
	ASSERT_EQ(vm_fault(&umap, MAP_MIN, VM_PROT_WRITE, 0), VMR_SUCCESS);
	EXPECT_FALSE(m->flags & PG_NOSYNC);
	fake_pager::ops.pgo_pageunswapped = nullptr;
}

// Pages behind a sequential fault are pushed out only down to the first
// page that is not resident.
TEST_F(VmMap, SequentialFaultStopsPushingAtTheFirstMissingPage)
{
	vm_object_t obj = vm_object_allocate(OBJTYPE_PHYS, 64);
	VM_OBJECT_LOCK(obj);
	for (int i = 10; i < 20; i++) {
		if (i == 14)
			continue;
		vm_page_t m = vm_page_alloc(obj, i, VM_ALLOC_NORMAL);
		m->valid = VM_PAGE_BITS_ALL;
		vm_page_wakeup(m);
		mtx_lock(&vm_page_queue_mtx);
		vm_page_activate(m);
		mtx_unlock(&vm_page_queue_mtx);
	}
	VM_OBJECT_UNLOCK(obj);
	insert(&umap, MAP_MIN, MAP_MIN + 64 * PG, obj, 0, 0, VM_PROT_READ);
	vm_map_madvise(&umap, MAP_MIN, MAP_MIN + 64 * PG, MADV_SEQUENTIAL);
	ASSERT_EQ(vm_fault(&umap, MAP_MIN + 20 * PG, VM_PROT_READ, 0), VMR_SUCCESS);
	for (int i = 10; i < 20; i++) {
		if (i == 14)
			continue;
		vm_page_t m = vm_page_lookup(obj, i);
		ASSERT_NE(m, nullptr) << i;
		if (i > 14)
			EXPECT_NE(m->queue, PQ_ACTIVE) << i;
		else
			EXPECT_EQ(m->queue, PQ_ACTIVE) << i;
	}
}

// The read-around stays inside the entry: no more pages behind than the
// entry has before the fault, none past its end, even where the object
// holds more; and a fault counts as sequential from the last read up to
// 15 pages after it, not 16 and not just before it.
TEST_F(VmMap, ReadAroundStaysInsideTheEntryAndTheSequentialWindow)
{
	fake_pager::before = 15;
	fake_pager::after = 15;
	vm_object_t obj = vm_object_allocate(OBJTYPE_PHYS, 256);
	// The entry maps object pages 10 to 73.
	insert(&umap, MAP_MIN, MAP_MIN + 64 * PG, obj, 10 * PG, 0, VM_PROT_READ);
	vm_map_entry_t e = entry_at(&umap, MAP_MIN);
	e->last_read = 200;   // no sequential run yet
	ASSERT_EQ(vm_fault(&umap, MAP_MIN + 2 * PG, VM_PROT_READ, 0), VMR_SUCCESS);
	EXPECT_EQ(fake_pager::last_reqpage, 2);   // two pages before it in the entry
	EXPECT_EQ(fake_pager::last_count, 2 + 1 + 8);
	EXPECT_EQ(vm_page_lookup(obj, 9), nullptr);
	// The last page of the entry: nothing ahead (object page 74 is not
	// the entry's).
	ASSERT_EQ(vm_fault(&umap, MAP_MIN + 63 * PG, VM_PROT_READ, 0), VMR_SUCCESS);
	EXPECT_EQ(fake_pager::last_reqpage, 7);
	EXPECT_EQ(fake_pager::last_count, 7 + 1);
	EXPECT_EQ(vm_page_lookup(obj, 74), nullptr);

	const struct {
		int from_last_read;   // the fault's index less last_read
		bool sequential;
	} rows[] = {{15, true}, {16, false}, {-1, false}, {0, true}};
	for (const auto &r : rows) {
		vm_map_remove(&umap, MAP_MIN, MAP_MIN + 64 * PG);
		vm_object_t o = vm_object_allocate(OBJTYPE_PHYS, 256);
		insert(&umap, MAP_MIN, MAP_MIN + 64 * PG, o, 0, 0, VM_PROT_READ);
		e = entry_at(&umap, MAP_MIN);
		e->last_read = 30;
		int at = 30 + r.from_last_read;
		ASSERT_EQ(vm_fault(&umap, MAP_MIN + at * PG, VM_PROT_READ, 0), VMR_SUCCESS);
		// A sequential fault reads everything ahead, nothing behind.
		EXPECT_EQ(fake_pager::last_reqpage, r.sequential ? 0 : 7) << at;
		EXPECT_EQ(fake_pager::last_count, 16) << at;
	}
}

// A sequential fault pushes out the 32 resident pages just below it and
// leaves the 33rd.
TEST_F(VmMap, SequentialFaultPushesOutThirtyTwoPagesBehind)
{
	vm_object_t obj = vm_object_allocate(OBJTYPE_PHYS, 64);
	VM_OBJECT_LOCK(obj);
	for (int i = 0; i < 40; i++) {
		vm_page_t m = vm_page_alloc(obj, i, VM_ALLOC_NORMAL);
		m->valid = VM_PAGE_BITS_ALL;
		vm_page_wakeup(m);
		mtx_lock(&vm_page_queue_mtx);
		vm_page_activate(m);
		mtx_unlock(&vm_page_queue_mtx);
	}
	VM_OBJECT_UNLOCK(obj);
	insert(&umap, MAP_MIN, MAP_MIN + 64 * PG, obj, 0, 0, VM_PROT_READ);
	vm_map_madvise(&umap, MAP_MIN, MAP_MIN + 64 * PG, MADV_SEQUENTIAL);
	ASSERT_EQ(vm_fault(&umap, MAP_MIN + 40 * PG, VM_PROT_READ, 0), VMR_SUCCESS);
	for (int i = 0; i < 40; i++) {
		vm_page_t m = vm_page_lookup(obj, i);
		ASSERT_NE(m, nullptr) << i;
		if (i >= 8)
			EXPECT_NE(m->queue, PQ_ACTIVE) << i;
		else
			EXPECT_EQ(m->queue, PQ_ACTIVE) << i;
	}
}

// A normal fault in the current process's own space maps the resident
// neighbours within four pages, inside the entry; a missing page in an
// object with a pager ends the prefaulting.
TEST_F(VmMap, PrefaultMapsResidentNeighboursInsideTheEntry)
{
	struct vmspace *vm = vmspace_alloc(MAP_MIN, MAP_MAX);
	proc.p_vmspace = vm;
	vm_object_t obj = filled_object(16, 0x66);
	insert(&vm->map, MAP_MIN + 2 * PG, MAP_MIN + 12 * PG, obj, 0, 0,
	    VM_PROT_READ);
	ASSERT_EQ(vm_fault(&vm->map, MAP_MIN + 4 * PG, VM_PROT_READ, 0),
	    VMR_SUCCESS);
	for (int i = 0; i < 14; i++) {
		bool want = i >= 2 && i <= 8;   // the entry starts at 2
		EXPECT_EQ(fake::pmap_lookup(&vm->pmap, MAP_MIN + i * PG) != nullptr,
		    want) << i;
	}
	// With a pager: page 21 is missing, so nothing past it is tried.
	vm_object_t pobj = vm_object_allocate(OBJTYPE_PHYS, 32);
	VM_OBJECT_LOCK(pobj);
	for (int i : {19, 20, 22, 23}) {
		vm_page_t m = vm_page_alloc(pobj, i, VM_ALLOC_NORMAL);
		m->valid = VM_PAGE_BITS_ALL;
		vm_page_wakeup(m);
	}
	VM_OBJECT_UNLOCK(pobj);
	insert(&vm->map, MAP_MIN + 16 * PG, MAP_MIN + 48 * PG, pobj, 0, 0,
	    VM_PROT_READ);
	fake::pmap_mappings()[&vm->pmap].clear();
	ASSERT_EQ(vm_fault(&vm->map, MAP_MIN + 16 * PG + 20 * PG, VM_PROT_READ, 0),
	    VMR_SUCCESS);
	EXPECT_NE(fake::pmap_lookup(&vm->pmap, MAP_MIN + 16 * PG + 19 * PG), nullptr);
	EXPECT_EQ(fake::pmap_lookup(&vm->pmap, MAP_MIN + 16 * PG + 22 * PG), nullptr);
	proc.p_vmspace = nullptr;
	vmspace_free(vm);
}

// --- Wiring ----------------------------------------------------------------

TEST_F(VmMap, WiringFaultsPagesInAndUnwiringReleasesThem)
{
	insert(&umap, MAP_MIN, MAP_MIN + 4 * PG);
	ASSERT_EQ(vm_map_wire(&umap, MAP_MIN, MAP_MIN + 4 * PG, VM_MAP_WIRE_SYSTEM),
	    VMR_SUCCESS);
	vm_map_entry_t e = entry_at(&umap, MAP_MIN);
	EXPECT_EQ(e->wired_count, 1);
	for (int i = 0; i < 4; i++) {
		const fake::mapping *mp = fake::pmap_lookup(&upmap, MAP_MIN + i * PG);
		ASSERT_NE(mp, nullptr);
		EXPECT_TRUE(mp->wired);
		EXPECT_EQ(mp->m->wire_count, 1);
	}
	ASSERT_EQ(vm_map_unwire(&umap, MAP_MIN, MAP_MIN + 4 * PG, VM_MAP_WIRE_SYSTEM),
	    VMR_SUCCESS);
	EXPECT_EQ(e->wired_count, 0);
	const fake::mapping *mp = fake::pmap_lookup(&upmap, MAP_MIN);
	EXPECT_FALSE(mp->wired);
	EXPECT_EQ(mp->m->wire_count, 0);
	EXPECT_EQ(mp->m->queue, PQ_ACTIVE);
	// No system wiring left to undo.
	EXPECT_EQ(vm_map_unwire(&umap, MAP_MIN, MAP_MIN + 4 * PG, VM_MAP_WIRE_SYSTEM),
	    VMR_INVALID_ARGUMENT);
	EXPECT_EQ(e->wired_count, 0);
	EXPECT_FALSE(e->entry_flags & EF_IN_TRANSITION);
}

// Wiring the middle of a mapped range leaves three entries: the wired
// one is not merged back with its unwired neighbours (an unwiring of the
// merged entry would unwire their pages, never wired), and unwiring it
// leaves every page unwired.
TEST_F(VmMap, WiredEntryIsNotMergedWithUnwiredNeighbours)
{
	insert(&umap, MAP_MIN, MAP_MIN + 3 * PG);
	for (int i = 0; i < 3; i += 2)
		ASSERT_EQ(vm_fault(&umap, MAP_MIN + i * PG, VM_PROT_READ, 0), VMR_SUCCESS);
	ASSERT_EQ(vm_map_wire(&umap, MAP_MIN + PG, MAP_MIN + 2 * PG, VM_MAP_WIRE_SYSTEM),
	    VMR_SUCCESS);
	EXPECT_EQ(umap.nentries, 3);
	EXPECT_EQ(entry_at(&umap, MAP_MIN)->wired_count, 0);
	EXPECT_EQ(entry_at(&umap, MAP_MIN + PG)->wired_count, 1);
	EXPECT_EQ(entry_at(&umap, MAP_MIN + 2 * PG)->wired_count, 0);
	// Wiring a neighbour too does not merge what differs in count.
	ASSERT_EQ(vm_map_wire(&umap, MAP_MIN, MAP_MIN + 2 * PG, VM_MAP_WIRE_SYSTEM),
	    VMR_SUCCESS);
	EXPECT_EQ(entry_at(&umap, MAP_MIN)->wired_count, 1);
	EXPECT_EQ(entry_at(&umap, MAP_MIN + PG)->wired_count, 2);
	ASSERT_EQ(vm_map_unwire(&umap, MAP_MIN, MAP_MIN + 2 * PG, VM_MAP_WIRE_SYSTEM),
	    VMR_SUCCESS);
	ASSERT_EQ(vm_map_unwire(&umap, MAP_MIN + PG, MAP_MIN + 2 * PG, VM_MAP_WIRE_SYSTEM),
	    VMR_SUCCESS);
	for (int i = 0; i < 3; i++) {
		const fake::mapping *mp = fake::pmap_lookup(&upmap, MAP_MIN + i * PG);
		ASSERT_NE(mp, nullptr) << i;
		EXPECT_FALSE(mp->wired) << i;
		EXPECT_EQ(mp->m->wire_count, 0) << i;
		EXPECT_EQ(entry_at(&umap, MAP_MIN + i * PG)->wired_count, 0) << i;
	}
	EXPECT_EQ(map_invariants(&umap), "");
}

// A deletion that waits for an entry in transition finds its place again
// by address when the map changed meanwhile: here the entry it waited
// for was merged into its neighbour and is gone.
TEST_F(VmMap, DeleteWaitingOnATransitionLooksItsPlaceUpAgain)
{
	fake::locks_reset();
	mtx_unlock(&Giant);
	insert(&umap, MAP_MIN, MAP_MIN + PG, nullptr, 0, 0, VM_PROT_READ | VM_PROT_WRITE);
	insert(&umap, MAP_MIN + PG, MAP_MIN + 2 * PG);
	insert(&umap, MAP_MIN + 2 * PG, MAP_MIN + 3 * PG, nullptr, 0, 0, VM_PROT_READ);
	ASSERT_EQ(umap.nentries, 3);
	vm_map_entry_t b = entry_at(&umap, MAP_MIN + PG), c = entry_at(&umap, MAP_MIN + 2 * PG);
	b->entry_flags |= EF_IN_TRANSITION;
	vm_map_t map = &umap;
	fake::KThread *t = fake::spawn("deleter", 100, [map] {
		vm_map_lock(map);
		vm_map_delete(map, MAP_MIN, MAP_MIN + 3 * PG);
		vm_map_unlock(map);
	});
	EXPECT_EQ(fake::run(), 1);   // asleep on the entry in transition
	EXPECT_EQ(umap.nentries, 2);
	EXPECT_TRUE(b->entry_flags & EF_NEEDS_WAKEUP);
	// The transition ends with the entry merged into the next one.
	vm_map_lock(&umap);
	b->prot = VM_PROT_READ;
	b->entry_flags &= ~(EF_IN_TRANSITION | EF_NEEDS_WAKEUP);
	vm_map_simplify_entry(&umap, c);
	EXPECT_EQ(umap.nentries, 1);
	EXPECT_EQ(c->start, MAP_MIN + PG);
	vm_map_unlock(&umap);
	vm_map_wakeup(&umap);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_TRUE(fake::done(t));
	EXPECT_EQ(fake::panic_of(t), "");
	EXPECT_EQ(umap.nentries, 0);
	EXPECT_EQ(umap.size, 0u);
	EXPECT_EQ(map_invariants(&umap), "");
}

// Unmapping the tail of an anonymous range that another entry still
// maps (the object then has two references) frees the tail's pages and
// cuts the object to the pages still mapped; unmapping the head leaves
// the size alone.
TEST_F(VmMap, DeletingTheTailOfAnAnonymousRangeCutsItsObject)
{
	insert(&umap, MAP_MIN, MAP_MIN + 4 * PG);
	for (int i = 0; i < 4; i++)
		ASSERT_EQ(vm_fault(&umap, MAP_MIN + i * PG, VM_PROT_WRITE, 0), VMR_SUCCESS);
	vm_object_t obj = entry_at(&umap, MAP_MIN)->object.vm_object;
	ASSERT_NE(obj, nullptr);
	EXPECT_EQ(obj->size, 4u);
	// Dirty pages go too, not only clean ones.
	VM_OBJECT_LOCK(obj);
	mtx_lock(&vm_page_queue_mtx);
	vm_page_dirty(vm_page_lookup(obj, 3));
	mtx_unlock(&vm_page_queue_mtx);
	VM_OBJECT_UNLOCK(obj);
	ASSERT_EQ(vm_map_remove(&umap, MAP_MIN + 3 * PG, MAP_MIN + 4 * PG), VMR_SUCCESS);
	EXPECT_EQ(obj->size, 3u);
	EXPECT_EQ(obj->resident_page_count, 3);
	ASSERT_EQ(vm_map_remove(&umap, MAP_MIN, MAP_MIN + PG), VMR_SUCCESS);
	EXPECT_EQ(obj->size, 3u);
	EXPECT_EQ(obj->resident_page_count, 2);
	EXPECT_EQ(vm_page_lookup(obj, 0), nullptr);
	EXPECT_NE(vm_page_lookup(obj, 1), nullptr);
}

// An object-less insert right after an entry extends that entry only
// when it is unwired and inherits by copy with the same protections; a
// shared previous entry instead lends its object, at the offset just
// past its own range, to a new entry.
TEST_F(VmMap, InsertExtendsOnlyAnUnwiredCopyInheritedNeighbour)
{
	// Wired: a new entry.
	insert(&umap, MAP_MIN, MAP_MIN + PG);
	ASSERT_EQ(vm_map_wire(&umap, MAP_MIN, MAP_MIN + PG, VM_MAP_WIRE_SYSTEM), VMR_SUCCESS);
	insert(&umap, MAP_MIN + PG, MAP_MIN + 2 * PG);
	EXPECT_EQ(umap.nentries, 2);
	EXPECT_EQ(entry_at(&umap, MAP_MIN)->end, MAP_MIN + PG);
	ASSERT_EQ(vm_map_unwire(&umap, MAP_MIN, MAP_MIN + PG, VM_MAP_WIRE_SYSTEM), VMR_SUCCESS);
	empty(&umap);

	// Unwired, copy inherited, same protections: extended in place.
	insert(&umap, MAP_MIN, MAP_MIN + PG);
	insert(&umap, MAP_MIN + PG, MAP_MIN + 2 * PG);
	EXPECT_EQ(umap.nentries, 1);
	EXPECT_EQ(entry_at(&umap, MAP_MIN)->end, MAP_MIN + 2 * PG);
	empty(&umap);
	// A lower maximum protection: a new entry, which keeps it.
	const vm_prot_t rw = VM_PROT_READ | VM_PROT_WRITE;
	insert(&umap, MAP_MIN, MAP_MIN + PG, nullptr, 0, 0, rw, VM_PROT_ALL);
	insert(&umap, MAP_MIN + PG, MAP_MIN + 2 * PG, nullptr, 0, 0, rw, rw);
	EXPECT_EQ(umap.nentries, 2);
	EXPECT_EQ(entry_at(&umap, MAP_MIN + PG)->max_prot, rw);
	empty(&umap);

	// Shared: the new entry maps the same object just past it.
	vm_object_t obj = filled_object(2, 7);
	insert(&umap, MAP_MIN, MAP_MIN + 2 * PG, obj, 0);
	ASSERT_EQ(vm_map_inherit(&umap, MAP_MIN, MAP_MIN + 2 * PG, VM_INHERIT_SHARE), VMR_SUCCESS);
	insert(&umap, MAP_MIN + 2 * PG, MAP_MIN + 3 * PG);
	EXPECT_EQ(umap.nentries, 2);
	vm_map_entry_t e = entry_at(&umap, MAP_MIN + 2 * PG);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(e->start, MAP_MIN + 2 * PG);
	EXPECT_EQ(e->object.vm_object, obj);
	EXPECT_EQ(e->offset, 2 * PG);
	EXPECT_EQ(e->inheritance, VM_INHERIT_DEFAULT);
	EXPECT_EQ(obj->size, 3u);
	EXPECT_EQ(obj->ref_count, 2);
	// Its page is a fresh one, not the shared range's first.
	ASSERT_EQ(vm_fault(&umap, MAP_MIN + 2 * PG, VM_PROT_READ, 0), VMR_SUCCESS);
	EXPECT_EQ(fake::pmap_lookup(&upmap, MAP_MIN + 2 * PG)->m->pindex, 2u);
	EXPECT_EQ(map_invariants(&umap), "");
}

// An insert outside the map's bounds, or of an empty or reversed range,
// is refused.
TEST_F(VmMap, InsertOutsideTheBoundsOrEmptyIsRefused)
{
	EXPECT_EQ(insert(&umap, MAP_MIN - PG, MAP_MIN + PG), VMR_INVALID_ADDRESS);
	EXPECT_EQ(insert(&umap, MAP_MAX - PG, MAP_MAX + PG), VMR_INVALID_ADDRESS);
	EXPECT_EQ(insert(&umap, MAP_MIN + PG, MAP_MIN + PG), VMR_INVALID_ADDRESS);
	EXPECT_EQ(insert(&umap, MAP_MIN + 2 * PG, MAP_MIN + PG), VMR_INVALID_ADDRESS);
	EXPECT_EQ(umap.nentries, 0);
	// The bounds themselves are fine.
	EXPECT_EQ(insert(&umap, MAP_MIN, MAP_MIN + PG), VMR_SUCCESS);
	EXPECT_EQ(insert(&umap, MAP_MAX - PG, MAP_MAX), VMR_SUCCESS);
}

// An anonymous object mapped twice is no longer "one mapping": unmapping
// one of the ranges leaves the pages the other still maps.
TEST_F(VmMap, ObjectMappedTwiceKeepsItsPagesWhenOneRangeGoes)
{
	vm_object_t single = filled_object(1, 8);
	ASSERT_EQ(insert(&umap, MAP_MIN + 20 * PG, MAP_MIN + 21 * PG, single, 0), VMR_SUCCESS);
	EXPECT_TRUE(single->flags & OBJ_ONE_MAPPING);   // one reference, no shadow
	vm_object_t obj = filled_object(2, 9);
	ASSERT_TRUE(obj->flags & OBJ_ONE_MAPPING);
	vm_object_reference(obj);
	ASSERT_EQ(insert(&umap, MAP_MIN, MAP_MIN + 2 * PG, obj, 0), VMR_SUCCESS);
	ASSERT_EQ(insert(&umap, MAP_MIN + 8 * PG, MAP_MIN + 10 * PG, obj, 0), VMR_SUCCESS);
	EXPECT_FALSE(obj->flags & OBJ_ONE_MAPPING);
	ASSERT_EQ(vm_map_remove(&umap, MAP_MIN + 8 * PG, MAP_MIN + 10 * PG), VMR_SUCCESS);
	EXPECT_EQ(obj->ref_count, 1);   // the range's reference went with it
	EXPECT_EQ(obj->resident_page_count, 2);
	EXPECT_EQ(obj->size, 2u);
	ASSERT_EQ(vm_fault(&umap, MAP_MIN + PG, VM_PROT_READ, 0), VMR_SUCCESS);
	EXPECT_EQ(page_bytes(fake::pmap_lookup(&upmap, MAP_MIN + PG)->m)[0], 9);
}

// An extended entry that now meets its next neighbour merges with it;
// an insert asking for prefaulting maps the object's resident pages at
// once.
TEST_F(VmMap, InsertClosingAGapMergesAndPrefaultMapsResidentPages)
{
	insert(&umap, MAP_MIN, MAP_MIN + PG);
	insert(&umap, MAP_MIN + 2 * PG, MAP_MIN + 3 * PG);
	EXPECT_EQ(umap.nentries, 2);
	insert(&umap, MAP_MIN + PG, MAP_MIN + 2 * PG);
	EXPECT_EQ(umap.nentries, 1);
	EXPECT_EQ(entry_at(&umap, MAP_MIN)->end, MAP_MIN + 3 * PG);
	EXPECT_EQ(map_invariants(&umap), "");

	// Each pool on its own: another suite may have set up only one.
	if (mtxpool_lockbuilder == nullptr)
		mtx_pool_setup_static(nullptr);
	if (mtxpool_sleep == nullptr)
		mtx_pool_setup_dynamic(nullptr);
	struct mount mnt {};
	mtx_init(&mnt.mnt_mtx, "struct mount mtx", nullptr, MTX_DEF);
	mnt.mnt_kern_flag = MKF_MPSAFE;
	mnt.mnt_stat.f_iosize = PAGE_SIZE;
	struct vnode *vp = test_vnode(VREG, &syncmap::ops);
	vp->v_mount = &mnt;
	ASSERT_EQ(vnode_create_vobject_off(vp, 4 * PG, curthread), 0);
	vm_object_t obj = vp->v_object;
	vm_object_reference(obj);   // the mapping's
	VM_OBJECT_LOCK(obj);
	vm_page_t m = vm_page_alloc(obj, 1, VM_ALLOC_NORMAL);
	m->valid = VM_PAGE_BITS_ALL;
	vm_page_wakeup(m);
	mtx_lock(&vm_page_queue_mtx);
	vm_page_activate(m);
	mtx_unlock(&vm_page_queue_mtx);
	VM_OBJECT_UNLOCK(obj);
	ASSERT_EQ(insert(&umap, MAP_MIN + 8 * PG, MAP_MIN + 12 * PG, obj, 0, MI_PREFAULT,
		      VM_PROT_READ),
	    VMR_SUCCESS);
	const fake::mapping *mp = fake::pmap_lookup(&upmap, MAP_MIN + 9 * PG);
	ASSERT_NE(mp, nullptr);
	EXPECT_EQ(mp->m, m);
	EXPECT_EQ(fake::pmap_lookup(&upmap, MAP_MIN + 8 * PG), nullptr);
	empty(&umap);
	vnode_destroy_vobject(vp);
	vp->v_mount = nullptr;
	test_vnode_free(vp);
	mtx_destroy(&mnt.mnt_mtx);
}

// Two entries over one object at contiguous offsets merge once their
// attributes agree: the merged entry starts where the first did, at its
// offset, and the object loses the reference the first one held. Entries
// whose offsets do not follow each other stay apart.
TEST_F(VmMap, NeighboursOverContiguousOffsetsMergeIntoTheFirst)
{
	const vm_prot_t r = VM_PROT_READ;
	insert(&umap, MAP_MIN, MAP_MIN + PG);   // an entry before, with a gap
	vm_object_t obj = filled_object(4, 3);
	vm_object_reference(obj);
	insert(&umap, MAP_MIN + 2 * PG, MAP_MIN + 4 * PG, obj, 0, 0, r);
	insert(&umap, MAP_MIN + 4 * PG, MAP_MIN + 6 * PG, obj, 2 * PG, 0, VM_PROT_ALL);
	ASSERT_EQ(umap.nentries, 3);
	ASSERT_EQ(obj->ref_count, 2);
	ASSERT_EQ(vm_map_protect(&umap, MAP_MIN + 4 * PG, MAP_MIN + 6 * PG, r, 0), VMR_SUCCESS);
	EXPECT_EQ(umap.nentries, 2);
	vm_map_entry_t e = entry_at(&umap, MAP_MIN + 5 * PG);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(e->start, MAP_MIN + 2 * PG);
	EXPECT_EQ(e->end, MAP_MIN + 6 * PG);
	EXPECT_EQ(e->offset, 0u);
	EXPECT_EQ(obj->ref_count, 1);
	EXPECT_EQ(map_invariants(&umap), "");

	vm_object_t other = filled_object(8, 4);
	vm_object_reference(other);
	insert(&umap, MAP_MIN + 10 * PG, MAP_MIN + 11 * PG, other, 0, 0, r);
	insert(&umap, MAP_MIN + 11 * PG, MAP_MIN + 12 * PG, other, 3 * PG, 0, VM_PROT_ALL);
	ASSERT_EQ(vm_map_protect(&umap, MAP_MIN + 11 * PG, MAP_MIN + 12 * PG, r, 0), VMR_SUCCESS);
	EXPECT_EQ(umap.nentries, 4);
	EXPECT_EQ(entry_at(&umap, MAP_MIN + 11 * PG)->offset, 3 * PG);
	EXPECT_EQ(map_invariants(&umap), "");

	// The same from the first entry's side: it absorbs the next one.
	vm_object_t third = filled_object(4, 5);
	vm_object_reference(third);
	insert(&umap, MAP_MIN + 20 * PG, MAP_MIN + 21 * PG, third, 0, 0, VM_PROT_ALL);
	insert(&umap, MAP_MIN + 21 * PG, MAP_MIN + 23 * PG, third, PG, 0, r);
	ASSERT_EQ(vm_map_protect(&umap, MAP_MIN + 20 * PG, MAP_MIN + 21 * PG, r, 0), VMR_SUCCESS);
	EXPECT_EQ(umap.nentries, 5);
	e = entry_at(&umap, MAP_MIN + 20 * PG);
	EXPECT_EQ(e->end, MAP_MIN + 23 * PG);
	EXPECT_EQ(e->offset, 0u);
	EXPECT_EQ(third->ref_count, 1);
	vm_object_t fourth = filled_object(8, 6);
	vm_object_reference(fourth);
	insert(&umap, MAP_MIN + 30 * PG, MAP_MIN + 31 * PG, fourth, 0, 0, VM_PROT_ALL);
	insert(&umap, MAP_MIN + 31 * PG, MAP_MIN + 32 * PG, fourth, 5 * PG, 0, r);
	ASSERT_EQ(vm_map_protect(&umap, MAP_MIN + 30 * PG, MAP_MIN + 31 * PG, r, 0), VMR_SUCCESS);
	EXPECT_EQ(umap.nentries, 7);
	EXPECT_EQ(map_invariants(&umap), "");
}

// Unmapping takes the translations away, and a user-wired range's pages
// are unwired on the way.
TEST_F(VmMap, RemoveTakesTranslationsAndUserWiringAway)
{
	insert(&umap, MAP_MIN, MAP_MIN + 2 * PG);
	ASSERT_EQ(vm_map_wire(&umap, MAP_MIN, MAP_MIN + PG, VM_MAP_WIRE_USER), VMR_SUCCESS);
	ASSERT_EQ(vm_fault(&umap, MAP_MIN + PG, VM_PROT_WRITE, 0), VMR_SUCCESS);
	const fake::mapping *mp = fake::pmap_lookup(&upmap, MAP_MIN);
	ASSERT_NE(mp, nullptr);
	vm_page_t wired = mp->m;
	ASSERT_EQ(wired->wire_count, 1);
	vm_page_hold(wired);   // kept readable after the unmap frees it
	ASSERT_EQ(vm_map_remove(&umap, MAP_MIN, MAP_MIN + 2 * PG), VMR_SUCCESS);
	EXPECT_EQ(fake::pmap_lookup(&upmap, MAP_MIN), nullptr);
	EXPECT_EQ(fake::pmap_lookup(&upmap, MAP_MIN + PG), nullptr);
	EXPECT_EQ(wired->wire_count, 0);
	mtx_lock(&vm_page_queue_mtx);
	vm_page_unhold(wired);
	mtx_unlock(&vm_page_queue_mtx);
}

// Found again by address, the entry may now begin before the range (it
// was merged with one outside it while the deletion slept): it is cut at
// the range's start, and what lies before stays mapped.
TEST_F(VmMap, DeleteWaitingOnATransitionCutsAnEntryThatNowStartsBefore)
{
	fake::locks_reset();
	mtx_unlock(&Giant);
	insert(&umap, MAP_MIN, MAP_MIN + PG);
	insert(&umap, MAP_MIN + PG, MAP_MIN + 2 * PG, nullptr, 0, 0, VM_PROT_READ);
	ASSERT_EQ(umap.nentries, 2);
	vm_map_entry_t z = entry_at(&umap, MAP_MIN), b = entry_at(&umap, MAP_MIN + PG);
	b->entry_flags |= EF_IN_TRANSITION;
	vm_map_t map = &umap;
	fake::KThread *t = fake::spawn("deleter", 100, [map] {
		vm_map_lock(map);
		vm_map_delete(map, MAP_MIN + PG, MAP_MIN + 2 * PG);
		vm_map_unlock(map);
	});
	EXPECT_EQ(fake::run(), 1);
	vm_map_lock(&umap);
	b->prot = z->prot;
	b->entry_flags &= ~(EF_IN_TRANSITION | EF_NEEDS_WAKEUP);
	vm_map_simplify_entry(&umap, b);   // b absorbs z: it starts at MAP_MIN
	EXPECT_EQ(umap.nentries, 1);
	vm_map_unlock(&umap);
	vm_map_wakeup(&umap);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_TRUE(fake::done(t));
	ASSERT_EQ(umap.nentries, 1);
	vm_map_entry_t left = entry_at(&umap, MAP_MIN);
	ASSERT_NE(left, nullptr);
	EXPECT_EQ(left->end, MAP_MIN + PG);
	EXPECT_EQ(entry_at(&umap, MAP_MIN + PG), nullptr);
	EXPECT_EQ(map_invariants(&umap), "");
}

TEST_F(VmMap, UserWiringCountsOnceAndHolesAreRefused)
{
	insert(&umap, MAP_MIN, MAP_MIN + 2 * PG);
	insert(&umap, MAP_MIN + 3 * PG, MAP_MIN + 4 * PG, nullptr, 0, 0,
	    VM_PROT_READ | VM_PROT_WRITE);
	ASSERT_EQ(vm_map_wire(&umap, MAP_MIN, MAP_MIN + 2 * PG, VM_MAP_WIRE_USER),
	    VMR_SUCCESS);
	ASSERT_EQ(vm_map_wire(&umap, MAP_MIN, MAP_MIN + 2 * PG, VM_MAP_WIRE_USER),
	    VMR_SUCCESS);
	vm_map_entry_t e = entry_at(&umap, MAP_MIN);
	EXPECT_EQ(e->wired_count, 1);
	EXPECT_TRUE(e->entry_flags & EF_USER_WIRED);
	// A user unwiring of a never-wired entry leaves it alone.
	EXPECT_EQ(vm_map_unwire(&umap, MAP_MIN + 3 * PG, MAP_MIN + 4 * PG,
		      VM_MAP_WIRE_USER),
	    VMR_SUCCESS);
	EXPECT_EQ(entry_at(&umap, MAP_MIN + 3 * PG)->wired_count, 0);
	// The hole at page 2 ends the wiring and undoes it.
	EXPECT_EQ(vm_map_wire(&umap, MAP_MIN, MAP_MIN + 4 * PG, VM_MAP_WIRE_SYSTEM),
	    VMR_INVALID_ADDRESS);
	EXPECT_EQ(entry_at(&umap, MAP_MIN)->wired_count, 1);
	EXPECT_EQ(entry_at(&umap, MAP_MIN + 3 * PG)->wired_count, 0);
	// With holes allowed both pieces are wired.
	EXPECT_EQ(vm_map_wire(&umap, MAP_MIN, MAP_MIN + 4 * PG,
		      VM_MAP_WIRE_SYSTEM | VM_MAP_WIRE_HOLESOK),
	    VMR_SUCCESS);
	EXPECT_EQ(entry_at(&umap, MAP_MIN)->wired_count, 2);
	EXPECT_EQ(entry_at(&umap, MAP_MIN + 3 * PG)->wired_count, 1);
	EXPECT_EQ(map_invariants(&umap), "");
	// Deleting a user map's range waits out system wirings: undo them,
	// leaving the user wiring, before the map is emptied.
	EXPECT_EQ(vm_map_unwire(&umap, MAP_MIN, MAP_MIN + 4 * PG,
		      VM_MAP_WIRE_SYSTEM | VM_MAP_WIRE_HOLESOK),
	    VMR_SUCCESS);
	EXPECT_EQ(entry_at(&umap, MAP_MIN)->wired_count, 1);
	EXPECT_EQ(entry_at(&umap, MAP_MIN + 3 * PG)->wired_count, 0);
}

// A user wiring faults with read access. Where the entry grants it the
// maximum protection is left as it was; where it does not, the wiring is
// taken as a debugger write and write leaves the maximum for good. Either
// way the pages are wired without a private copy being made, on every
// page: once write has left the maximum the later pages are wired as
// reads under it.
TEST_F(VmMap, UserWiringOfCopyOnWriteRangesAndTheMaximumProtection)
{
	const struct {
		const char *name;
		vm_prot_t prot, max, max_after;
		int pages;
	} cases[] = {
	    {"read-only, no write in the maximum", VM_PROT_READ,
		VM_PROT_READ | VM_PROT_EXECUTE, VM_PROT_READ | VM_PROT_EXECUTE, 2},
	    {"read-only, write in the maximum", VM_PROT_READ, VM_PROT_ALL,
		VM_PROT_ALL, 2},
	    {"no access, write in the maximum", VM_PROT_NONE, VM_PROT_ALL,
		VM_PROT_READ | VM_PROT_EXECUTE, 2},
	};
	vm_offset_t va = MAP_MIN;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		vm_object_t obj = filled_object(2, 0x21);
		vm_page_t page = vm_page_lookup(obj, 0);
		insert(&umap, va, va + c.pages * PG, obj, 0, MI_COPY_ON_WRITE,
		    c.prot, c.max);
		ASSERT_EQ(vm_map_wire(&umap, va, va + c.pages * PG,
			      VM_MAP_WIRE_USER),
		    VMR_SUCCESS);
		vm_map_entry_t e = entry_at(&umap, va);
		EXPECT_EQ(e->max_prot, c.max_after);
		EXPECT_EQ(e->prot, c.prot);
		EXPECT_EQ(e->wired_count, 1);
		EXPECT_TRUE(e->entry_flags & EF_USER_WIRED);
		EXPECT_TRUE(e->entry_flags & EF_NEEDS_COPY);
		const fake::mapping *mp = fake::pmap_lookup(&upmap, va);
		ASSERT_NE(mp, nullptr);
		EXPECT_EQ(mp->m, page);
		EXPECT_TRUE(mp->wired);
		EXPECT_FALSE(mp->prot & VM_PROT_WRITE);
		EXPECT_EQ(page_bytes(mp->m)[0], 0x21);

		// A write through the user-wired copy-on-write range needs the
		// override even where the protection allows it.
		vm_map_t m = &umap;
		vm_map_entry_t out;
		vm_object_t o;
		vm_pindex_t pi;
		vm_prot_t p;
		int w;
		e->prot |= VM_PROT_WRITE;
		e->max_prot |= VM_PROT_WRITE;
		EXPECT_EQ(vm_map_lookup(&m, va, VM_PROT_WRITE, &out, &o, &pi, &p,
			      &w),
		    VMR_PROTECTION_FAILURE);
		ASSERT_EQ(vm_map_lookup(&m, va,
			      VM_PROT_WRITE | VM_PROT_OVERRIDE_WRITE, &out, &o,
			      &pi, &p, &w),
		    VMR_SUCCESS);
		vm_map_lookup_done(m, out);
		va += 4 * PG;
	}
	EXPECT_EQ(map_invariants(&umap), "");
}

// --- Stacks ----------------------------------------------------------------

class VmStack : public VmMap {
protected:
	struct vmspace *vm = nullptr;
	vm_offset_t base = 0;

	void SetUp() override
	{
		VmMap::SetUp();
		vm = vmspace_alloc(MAP_MIN, MAP_MAX);
		proc.p_vmspace = vm;
		// A 16-page reservation growing down, topped at page 100.
		base = MAP_MIN + 84 * PG;
		vm->stack_bottom = base;
		ASSERT_EQ(vm_map_stack(&vm->map, base, 16 * PG, VM_PROT_ALL,
			      VM_PROT_ALL, MI_STACK_GROWS_DOWN),
		    VMR_SUCCESS);
	}
	void TearDown() override
	{
		proc.p_vmspace = nullptr;
		vmspace_free(vm);
		VmMap::TearDown();
	}
	vm_map_entry_t stack_entry()
	{
		for (vm_map_entry_t e = vm->map.header.next; e != &vm->map.header;
		     e = e->next)
			if (e->entry_flags & EF_GROWS_DOWN)
				return e;
		return nullptr;
	}
};

TEST_F(VmStack, StackStartsAtTheTopOfItsReservation)
{
	vm_map_entry_t e = stack_entry();
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(e->end, base + 16 * PG);
	EXPECT_EQ(e->start, base + 12 * PG);   // sgrowsiz is 4 pages
	EXPECT_EQ(e->grow_room, 12 * PG);
	// Mapped already, or a reservation that runs into the next entry.
	EXPECT_EQ(vm_map_stack(&vm->map, base + 13 * PG, PG, VM_PROT_ALL,
		      VM_PROT_ALL, MI_STACK_GROWS_DOWN),
	    VMR_NO_SPACE);
	EXPECT_EQ(vm_map_stack(&vm->map, base + 8 * PG, 8 * PG, VM_PROT_ALL,
		      VM_PROT_ALL, MI_STACK_GROWS_DOWN),
	    VMR_NO_SPACE);
	EXPECT_EQ(vm_map_stack(&vm->map, MAP_MAX + PG, PG, VM_PROT_ALL,
		      VM_PROT_ALL, MI_STACK_GROWS_DOWN),
	    VMR_NO_SPACE);
}

TEST_F(VmStack, FaultJustBelowGrowsByTheGrowthStep)
{
	vm->stack = 4;
	// One page below the stack: grows by 4 pages (one sgrowsiz).
	ASSERT_EQ(vm_fault(&vm->map, base + 11 * PG, VM_PROT_WRITE, 0), VMR_SUCCESS);
	vm_map_entry_t e = stack_entry();
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(e->start, base + 8 * PG);
	EXPECT_EQ(e->end, base + 12 * PG);
	EXPECT_EQ(e->grow_room, 8 * PG);
	EXPECT_EQ(vm->stack, 8);
	EXPECT_NE(fake::pmap_lookup(&vm->pmap, base + 11 * PG), nullptr);
	EXPECT_EQ(map_invariants(&vm->map), "");
}

TEST_F(VmStack, GrowthIsCutToTheRoomAndToTheStackLimit)
{
	vm->stack = 4;
	maxssiz = 10 * PG;
	// Growth to page 9 needs 3 pages, rounded to 4; the limit allows 6
	// more pages in all, so the first growth takes 4 and the second 2.
	ASSERT_EQ(vm_map_growstack(&proc, base + 9 * PG), VMR_SUCCESS);
	EXPECT_EQ(stack_entry()->start, base + 8 * PG);
	ASSERT_EQ(vm_map_growstack(&proc, base + 7 * PG), VMR_SUCCESS);
	EXPECT_EQ(stack_entry()->start, base + 6 * PG);
	EXPECT_EQ(vm->stack, 10);
	EXPECT_EQ(vm_map_growstack(&proc, base + 5 * PG), VMR_NO_SPACE);
	EXPECT_EQ(map_invariants(&vm->map), "");
}

// Grown stack pages take the protection the process's ABI names; a
// changed stack limit re-protects the part of the area it gives up or
// takes back (the maximum protection stays).
TEST_F(VmStack, StackProtectionFollowsTheAbiAndTheLimit)
{
	static struct sysentvec sv;
	sv = null_sysvec;
	sv.sv_stackprot = VM_PROT_READ | VM_PROT_WRITE;
	sv.sv_usrstack = base + 16 * PG;
	proc.p_sysent = &sv;
	// Each pool on its own: another suite may have set up only one.
	if (mtxpool_lockbuilder == nullptr)
		mtx_pool_setup_static(nullptr);
	if (mtxpool_sleep == nullptr)
		mtx_pool_setup_dynamic(nullptr);
	proc.p_limit = lim_alloc();
	for (auto &l : proc.p_limit->pl_rlimit)
		l = {RLIM_INFINITY, RLIM_INFINITY};
	proc.p_limit->pl_rlimit[RLIMIT_STACK] = {16 * PG, 64 * PG};
	vm->stack = 4;
	ASSERT_EQ(vm_map_growstack(&proc, base + 9 * PG), VMR_SUCCESS);
	vm_map_entry_t e;
	ASSERT_TRUE(vm_map_lookup_entry(&vm->map, base + 9 * PG, &e));
	EXPECT_EQ(e->prot, VM_PROT_READ | VM_PROT_WRITE);
	EXPECT_EQ(e->max_prot, VM_PROT_ALL);

	struct rlimit rl = {6 * PG, 64 * PG};
	EXPECT_EQ(kern_setrlimit(&kfix::thread(), RLIMIT_STACK, &rl), 0);
	ASSERT_TRUE(vm_map_lookup_entry(&vm->map, base + 9 * PG, &e));
	EXPECT_EQ(e->prot, VM_PROT_NONE);
	EXPECT_EQ(e->max_prot, VM_PROT_ALL);
	ASSERT_TRUE(vm_map_lookup_entry(&vm->map, base + 10 * PG, &e));
	EXPECT_EQ(e->prot, VM_PROT_READ | VM_PROT_WRITE); // inside: untouched
	rl = {16 * PG, 64 * PG};
	EXPECT_EQ(kern_setrlimit(&kfix::thread(), RLIMIT_STACK, &rl), 0);
	ASSERT_TRUE(vm_map_lookup_entry(&vm->map, base + 9 * PG, &e));
	EXPECT_EQ(e->prot, VM_PROT_READ | VM_PROT_WRITE);
	EXPECT_EQ(map_invariants(&vm->map), "");
	lim_free(proc.p_limit);
	proc.p_limit = nullptr;
	proc.p_sysent = nullptr;
}

TEST_F(VmStack, GrowthBeyondTheReservationFails)
{
	// Below the whole reservation: more than grow_room.
	EXPECT_EQ(vm_map_growstack(&proc, base - PG), VMR_NO_SPACE);
	EXPECT_EQ(vm_fault(&vm->map, base - PG, VM_PROT_READ, 0), VMR_FAILURE);
	EXPECT_EQ(stack_entry()->start, base + 12 * PG);
}

TEST_F(VmStack, GapSmallerThanTheGrowthBecomesTheGrowRoom)
{
	// Something mapped inside the reservation, 2 pages below the stack.
	vm_map_lock(&vm->map);
	ASSERT_EQ(vm_map_insert(&vm->map, nullptr, 0, base + 6 * PG,
		      base + 10 * PG, VM_PROT_READ, VM_PROT_READ, 0),
	    VMR_SUCCESS);
	vm_map_unlock(&vm->map);
	EXPECT_EQ(vm_map_growstack(&proc, base + 9 * PG), VMR_SUCCESS);
	// Address 9 is mapped now by the other entry; aim below that one
	// and into the gap.
	EXPECT_EQ(vm_map_growstack(&proc, base + 10 * PG), VMR_SUCCESS);
	EXPECT_EQ(stack_entry()->start, base + 10 * PG);
	EXPECT_EQ(stack_entry()->grow_room, 0u);
}

// Between a stack growing up and one growing down, the nearer grows.
TEST_F(VmStack, TheNearerOfTwoFacingStacksGrows)
{
	ASSERT_EQ(vm_map_stack(&vm->map, MAP_MIN + 60 * PG, 16 * PG, VM_PROT_ALL,
		      VM_PROT_ALL, MI_STACK_GROWS_UP), VMR_SUCCESS);
	vm_map_entry_t up = entry_at(&vm->map, MAP_MIN + 60 * PG);
	ASSERT_NE(up, nullptr);
	ASSERT_EQ(up->end, MAP_MIN + 64 * PG);
	ASSERT_TRUE(up->entry_flags & EF_GROWS_UP);
	// Two pages below the downward stack (which starts at page 96).
	ASSERT_EQ(vm_map_growstack(&proc, MAP_MIN + 94 * PG), VMR_SUCCESS);
	EXPECT_LE(stack_entry()->start, MAP_MIN + 94 * PG);
	EXPECT_EQ(up->end, MAP_MIN + 64 * PG);
	// Two pages above the upward one.
	ASSERT_EQ(vm_map_growstack(&proc, MAP_MIN + 66 * PG), VMR_SUCCESS);
	EXPECT_GT(up->end, MAP_MIN + 66 * PG);
	EXPECT_EQ(map_invariants(&vm->map), "");
}

TEST_F(VmStack, WireFutureWiresGrownPages)
{
	vm->map.flags |= MAP_WIREFUTURE;
	ASSERT_EQ(vm_map_growstack(&proc, base + 11 * PG), VMR_SUCCESS);
	const fake::mapping *mp = fake::pmap_lookup(&vm->pmap, base + 11 * PG);
	ASSERT_NE(mp, nullptr);
	EXPECT_TRUE(mp->wired);
	EXPECT_EQ(mp->m->wire_count, 1);
	vm_map_unwire(&vm->map, vm_map_min(&vm->map), vm_map_max(&vm->map),
	    VM_MAP_WIRE_USER | VM_MAP_WIRE_HOLESOK);
}

// --- Fork ------------------------------------------------------------------

class VmFork : public VmMap {
protected:
	struct vmspace *parent = nullptr, *child = nullptr;

	void SetUp() override
	{
		VmMap::SetUp();
		parent = vmspace_alloc(MAP_MIN, MAP_MAX);
	}
	void TearDown() override
	{
		if (child)
			vmspace_free(child);
		vmspace_free(parent);
		VmMap::TearDown();
	}
	int at(struct vmspace *vm, vm_offset_t va, vm_prot_t type, unsigned char *out)
	{
		int rv = vm_fault(&vm->map, va, type, 0);
		if (rv == VMR_SUCCESS)
			*out = page_bytes(fake::pmap_lookup(&vm->pmap, va)->m)[va & PAGE_MASK];
		return rv;
	}
	void write(struct vmspace *vm, vm_offset_t va, unsigned char v)
	{
		ASSERT_EQ(vm_fault(&vm->map, va, VM_PROT_WRITE, 0), VMR_SUCCESS);
		page_bytes(fake::pmap_lookup(&vm->pmap, va)->m)[va & PAGE_MASK] = v;
	}
};

TEST_F(VmFork, InheritanceDecidesWhatTheChildGets)
{
	vm_map_t pm = &parent->map;
	vm_inherit_t inh[] = {VM_INHERIT_SHARE, VM_INHERIT_COPY, VM_INHERIT_NONE};
	for (int i = 0; i < 3; i++) {
		insert(pm, MAP_MIN + i * 4 * PG, MAP_MIN + (i * 4 + 2) * PG);
		vm_map_inherit(pm, MAP_MIN + i * 4 * PG, MAP_MIN + (i * 4 + 2) * PG,
		    inh[i]);
	}
	insert(pm, MAP_MIN + 12 * PG, MAP_MIN + 13 * PG);
	entry_at(pm, MAP_MIN + 12 * PG)->inheritance = VM_INHERIT_DONATE_COPY;
	insert(pm, MAP_MIN + 20 * PG, MAP_MIN + 21 * PG, nullptr, 0, MI_ACCOUNTED);
	parent->data_start = MAP_MIN + 4 * PG;
	parent->data = 2;

	child = vmspace_fork(parent);
	vm_map_t cm = &child->map;
	EXPECT_EQ(cm->nentries, 3);
	EXPECT_NE(entry_at(cm, MAP_MIN), nullptr);
	EXPECT_NE(entry_at(cm, MAP_MIN + 4 * PG), nullptr);
	EXPECT_EQ(entry_at(cm, MAP_MIN + 8 * PG), nullptr);
	EXPECT_EQ(entry_at(cm, MAP_MIN + 12 * PG), nullptr);
	EXPECT_EQ(cm->size, 5 * PG);
	EXPECT_EQ(cm->accounted_size, PG);
	EXPECT_EQ(child->data, 2);
	EXPECT_EQ(child->data_start, parent->data_start);
	EXPECT_EQ(cm->version, 1u);
	EXPECT_EQ(map_invariants(cm), "");
	// The shared range got an object, now referenced by both.
	vm_object_t so = entry_at(pm, MAP_MIN)->object.vm_object;
	ASSERT_NE(so, nullptr);
	EXPECT_EQ(entry_at(cm, MAP_MIN)->object.vm_object, so);
	EXPECT_FALSE(so->flags & OBJ_ONE_MAPPING);
}

// What each forked entry adds to the child's segment sizes: a stack entry
// its pages to the stack, one starting in the data or text segment the
// pages up to that segment's end; the child never inherits wiring of
// future mappings.
TEST_F(VmFork, ChildSegmentSizesAndNoWiringOfFutureMappings)
{
	vm_map_t pm = &parent->map;
	parent->text_start = MAP_MIN;
	parent->text = 3;                 // [0, 3) pages
	parent->data_start = MAP_MIN + 8 * PG;
	parent->data = 2;                 // [8, 10)
	insert(pm, MAP_MIN + 1 * PG, MAP_MIN + 5 * PG);    // text 1..3, then 2 more
	insert(pm, MAP_MIN + 9 * PG, MAP_MIN + 12 * PG);   // data 9, then 2 more
	insert(pm, MAP_MIN + 20 * PG, MAP_MIN + 23 * PG);  // stack
	entry_at(pm, MAP_MIN + 20 * PG)->entry_flags |= EF_GROWS_DOWN;
	insert(pm, MAP_MIN + 30 * PG, MAP_MIN + 31 * PG);  // outside every segment
	pm->flags |= MAP_WIREFUTURE;
	child = vmspace_fork(parent);
	EXPECT_EQ(child->text, 2);
	EXPECT_EQ(child->data, 1);
	EXPECT_EQ(child->stack, 3);
	EXPECT_EQ(child->text_start, parent->text_start);
	EXPECT_EQ(child->map.size, 11 * PG);
	EXPECT_FALSE(child->map.flags & MAP_WIREFUTURE);
	EXPECT_TRUE(pm->flags & MAP_WIREFUTURE);
	pm->flags &= ~MAP_WIREFUTURE;
}

// An entry that ends inside the data segment counts to its own end, one
// inside the text segment likewise.
TEST_F(VmFork, EntriesInsideTheSegmentsCountTheirOwnLength)
{
	vm_map_t pm = &parent->map;
	parent->text_start = MAP_MIN;
	parent->text = 6;                 // [0, 6) pages
	parent->data_start = MAP_MIN + 8 * PG;
	parent->data = 4;                 // [8, 12)
	insert(pm, MAP_MIN, MAP_MIN + 2 * PG);            // two text pages, from its start
	insert(pm, MAP_MIN + 9 * PG, MAP_MIN + 10 * PG);  // one data page
	child = vmspace_fork(parent);
	EXPECT_EQ(child->text, 2);
	EXPECT_EQ(child->data, 1);
}

TEST_F(VmFork, SharedRangeStaysSharedAndCopiedRangeGoesPrivate)
{
	vm_map_t pm = &parent->map;
	insert(pm, MAP_MIN, MAP_MIN + PG);                     // shared
	vm_map_inherit(pm, MAP_MIN, MAP_MIN + PG, VM_INHERIT_SHARE);
	insert(pm, MAP_MIN + 4 * PG, MAP_MIN + 5 * PG, nullptr, 0, 0,
	    VM_PROT_READ);                                     // copied
	write(parent, MAP_MIN + 3, 0x10);
	vm_map_protect(pm, MAP_MIN + 4 * PG, MAP_MIN + 5 * PG, VM_PROT_ALL, 0);
	write(parent, MAP_MIN + 4 * PG + 3, 0x20);

	child = vmspace_fork(parent);
	unsigned char v = 0;
	ASSERT_EQ(at(child, MAP_MIN + 3, VM_PROT_READ, &v), VMR_SUCCESS);
	EXPECT_EQ(v, 0x10);
	ASSERT_EQ(at(child, MAP_MIN + 4 * PG + 3, VM_PROT_READ, &v), VMR_SUCCESS);
	EXPECT_EQ(v, 0x20);
	EXPECT_TRUE(entry_at(&child->map, MAP_MIN + 4 * PG)->entry_flags & EF_COW);
	EXPECT_TRUE(entry_at(pm, MAP_MIN + 4 * PG)->entry_flags & EF_NEEDS_COPY);

	// Writes to the shared range are seen by both, to the copied one
	// only by the writer.
	write(child, MAP_MIN + 3, 0x11);
	ASSERT_EQ(at(parent, MAP_MIN + 3, VM_PROT_READ, &v), VMR_SUCCESS);
	EXPECT_EQ(v, 0x11);
	write(child, MAP_MIN + 4 * PG + 3, 0x21);
	ASSERT_EQ(at(parent, MAP_MIN + 4 * PG + 3, VM_PROT_READ, &v), VMR_SUCCESS);
	EXPECT_EQ(v, 0x20);
	write(parent, MAP_MIN + 4 * PG + 3, 0x22);
	ASSERT_EQ(at(child, MAP_MIN + 4 * PG + 3, VM_PROT_READ, &v), VMR_SUCCESS);
	EXPECT_EQ(v, 0x21);
}

// A private range mapped right after a range shared with another process
// gets an object of its own: in the shared one its pages would outlive
// the process that made them (the other sharer keeps that object).
TEST_F(VmFork, PrivateRangeAfterASharedOneDoesNotGrowTheSharedObject)
{
	vm_map_t pm = &parent->map;
	insert(pm, MAP_MIN, MAP_MIN + PG);
	vm_map_inherit(pm, MAP_MIN, MAP_MIN + PG, VM_INHERIT_SHARE);
	write(parent, MAP_MIN, 1);
	child = vmspace_fork(parent);
	vm_map_t cm = &child->map;
	vm_object_t shared = entry_at(cm, MAP_MIN)->object.vm_object;
	ASSERT_EQ(shared, entry_at(pm, MAP_MIN)->object.vm_object);
	vm_pindex_t size = shared->size;

	ASSERT_EQ(insert(cm, MAP_MIN + PG, MAP_MIN + 9 * PG), VMR_SUCCESS);
	for (int i = 1; i < 9; i++)
		write(child, MAP_MIN + i * PG, 2);
	vm_map_entry_t priv = entry_at(cm, MAP_MIN + PG);
	ASSERT_NE(priv, nullptr);
	EXPECT_NE(priv->object.vm_object, shared);
	EXPECT_EQ(shared->size, size);
	EXPECT_EQ(shared->resident_page_count, 1);
	EXPECT_EQ(map_invariants(cm), "");
	// Alone in its map, an object still grows in place.
	vm_map_t m = &parent->map;
	ASSERT_EQ(insert(m, MAP_MIN + 20 * PG, MAP_MIN + 21 * PG), VMR_SUCCESS);
	write(parent, MAP_MIN + 20 * PG, 3);
	vm_object_t own = entry_at(m, MAP_MIN + 20 * PG)->object.vm_object;
	ASSERT_EQ(insert(m, MAP_MIN + 21 * PG, MAP_MIN + 22 * PG), VMR_SUCCESS);
	EXPECT_EQ(entry_at(m, MAP_MIN + 21 * PG), entry_at(m, MAP_MIN + 20 * PG));
	EXPECT_EQ(own->size, 2u);
}

TEST_F(VmFork, SharedRangeNeedingACopyIsShadowedInTheParentFirst)
{
	vm_map_t pm = &parent->map;
	vm_object_t obj = filled_object(1, 0x44);
	vm_object_reference(obj);
	insert(pm, MAP_MIN, MAP_MIN + PG, obj, 0, MI_COPY_ON_WRITE);
	vm_map_inherit(pm, MAP_MIN, MAP_MIN + PG, VM_INHERIT_SHARE);
	child = vmspace_fork(parent);
	vm_map_entry_t pe = entry_at(pm, MAP_MIN), ce = entry_at(&child->map, MAP_MIN);
	EXPECT_FALSE(pe->entry_flags & EF_NEEDS_COPY);
	EXPECT_NE(pe->object.vm_object, obj);
	EXPECT_EQ(pe->object.vm_object, ce->object.vm_object);
	EXPECT_EQ(pe->object.vm_object->backing_object, obj);
	write(parent, MAP_MIN + 7, 0x45);
	unsigned char v = 0;
	ASSERT_EQ(at(child, MAP_MIN + 7, VM_PROT_READ, &v), VMR_SUCCESS);
	EXPECT_EQ(v, 0x45);
	vm_object_deallocate(obj);
}

TEST_F(VmFork, WiredRangeIsCopiedEagerlyAndNotWiredInTheChild)
{
	vm_map_t pm = &parent->map;
	insert(pm, MAP_MIN, MAP_MIN + 2 * PG);
	write(parent, MAP_MIN + PG + 1, 0x66);
	ASSERT_EQ(vm_map_wire(pm, MAP_MIN, MAP_MIN + 2 * PG, VM_MAP_WIRE_SYSTEM),
	    VMR_SUCCESS);
	child = vmspace_fork(parent);
	vm_map_entry_t ce = entry_at(&child->map, MAP_MIN);
	EXPECT_EQ(ce->wired_count, 0);
	ASSERT_NE(ce->object.vm_object, nullptr);
	EXPECT_EQ(ce->object.vm_object->resident_page_count, 2);
	const fake::mapping *mp = fake::pmap_lookup(&child->pmap, MAP_MIN + PG);
	ASSERT_NE(mp, nullptr);
	EXPECT_FALSE(mp->wired);
	EXPECT_EQ(page_bytes(mp->m)[1], 0x66);
	EXPECT_NE(mp->m, fake::pmap_lookup(&parent->pmap, MAP_MIN + PG)->m);
	vm_map_unwire(pm, MAP_MIN, MAP_MIN + 2 * PG, VM_MAP_WIRE_SYSTEM);
}

TEST_F(VmFork, ReferencesAndExitingDecideTeardown)
{
	int unowned = fake::unowned_unlocks;
	EXPECT_EQ(vmspace_acquire_ref(&proc), nullptr);   // no space yet
	EXPECT_TRUE(mtx_unowned(&proc.p_mtx));
	proc.p_vmspace = parent;
	struct vmspace *vm = vmspace_acquire_ref(&proc);
	EXPECT_EQ(vm, parent);
	EXPECT_EQ(parent->refs, 2);
	EXPECT_TRUE(mtx_unowned(&proc.p_mtx));
	vmspace_free(parent);
	// An exited, unreaped process keeps it past the last reference.
	parent->exiting = 1;
	struct vmspace *keep = parent;
	vmspace_free(keep);
	EXPECT_EQ(vmspace_acquire_ref(&proc), nullptr);
	EXPECT_TRUE(mtx_unowned(&proc.p_mtx));
	EXPECT_EQ(fake::unowned_unlocks, unowned);   // the process lock was its own
	vmspace_exitfree(&proc);   // frees it
	EXPECT_EQ(proc.p_vmspace, nullptr);
	parent = vmspace_alloc(MAP_MIN, MAP_MAX);
	// A single-reference space is not unshared.
	proc.p_vmspace = parent;
	vmspace_unshare(&proc);
	EXPECT_EQ(proc.p_vmspace, parent);
	proc.p_vmspace = nullptr;
}

// A space is torn down (its entries deleted, dropping their objects'
// references) exactly when the last of its references and of its exit
// counts goes, whichever goes last.
TEST_F(VmFork, TeardownWhenReferencesAndExitCountAreBothGone)
{
	struct Case {
		const char *name;
		int refs, exiting;
		bool exit_first;   // the reaping before the reference drops
	} cases[] = {
	    {"one reference", 1, 0, false},
	    {"two references", 2, 0, false},
	    {"exited, reaped last", 1, 1, false},
	    {"exited, reaped first", 2, 1, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		struct vmspace *vm = vmspace_alloc(MAP_MIN, MAP_MAX);
		vm_object_t o = vm_object_allocate(OBJTYPE_DEFAULT, 2);
		vm_object_reference(o);   // the test's own
		ASSERT_EQ(insert(&vm->map, MAP_MIN, MAP_MIN + 2 * PG, o), VMR_SUCCESS);
		vm->refs = c.refs;
		vm->exiting = c.exiting;
		struct proc p {};
		p.p_vmspace = vm;
		int drops = c.refs + c.exiting;   // teardown at the last of them
		for (int step = 1; step <= drops; step++) {
			bool reap = c.exiting != 0 && (c.exit_first ? step == 1 : step == drops);
			if (reap)
				vmspace_exitfree(&p);
			else
				vmspace_free(vm);
			EXPECT_EQ(o->ref_count, step == drops ? 1 : 2) << "after drop " << step;
		}
		EXPECT_EQ(p.p_vmspace, c.exiting ? nullptr : vm);
		vm_object_deallocate(o);
	}
}

TEST_F(VmFork, FreeingAFreedSpacePanics)
{
	struct vmspace *vm = vmspace_alloc(MAP_MIN, MAP_MAX);
	vm->exiting = 1;
	vmspace_free(vm);
	EXPECT_THROW(vmspace_free(vm), fake::Panic);
	vm->exiting = 0;
	vm->refs = 1;
	vmspace_free(vm);
}

// --- Debugger views ------------------------------------------------------------

std::string kfmt(const char *fmt, const void *p)
{
	char buf[128];
	snprintf(buf, sizeof(buf), fmt, p);   // the kernel's own %p
	return buf;
}

TEST_F(VmFork, ShowVmsAndProcvmPrintTheSpaceOfAnAddressOrOfTheCurrentProcess)
{
	insert(&parent->map, MAP_MIN, MAP_MIN + 2 * PG);
	parent->pmap.pm_stats.resident_count = 3;
	parent->pmap.pm_stats.wired_count = 1;
	parent->extra_resident = 2;
	parent->text = 4;
	parent->text_start = MAP_MIN;
	parent->data = 2;
	parent->data_start = MAP_MIN + 4 * PG;
	parent->stack = 16;
	parent->stack_bottom = MAP_MIN + 100 * PG;
	const std::string body = kfmt("    vmspace=%p:\n", parent) +
	    "\tresident=     20480 (     5 pages)\n"
	    "\twired   =      4096 (     1 pages)\n" +
	    kfmt("\ttext    =     16384 (     4 pages); start =%p\n",
		(void *)MAP_MIN) +
	    kfmt("\tdata    =      8192 (     2 pages); start =%p\n",
		(void *)(MAP_MIN + 4 * PG)) +
	    kfmt("\tstack   =     65536 (    16 pages); bottom=%p\n",
		(void *)(MAP_MIN + 100 * PG));

	fake::console.clear();
	db_show_vms((int)(uintptr_t)parent, 1, -1, "");
	EXPECT_EQ(fake::console, body);

	// Without an address: the current process's space.
	proc.p_vmspace = parent;
	fake::console.clear();
	db_show_vms(0, 0, -1, "");
	EXPECT_EQ(fake::console, body);

	fake::console.clear();
	db_show_procvm(0, 0, -1, "");
	std::string head = kfmt("p = %p, ", &proc) +
	    kfmt("vmspace = %p, ", parent) + kfmt("map = %p, ", &parent->map) +
	    kfmt("pmap = %p\n", &parent->pmap);
	EXPECT_EQ(fake::console.substr(0, head.size()), head);
	// The map follows in full, its entry and object included.
	EXPECT_EQ(fake::console.find(kfmt("Task map %p:", &parent->map)),
	    head.size());
	EXPECT_NE(fake::console.find(kfmt("  map entry %p: start=",
		      entry_at(&parent->map, MAP_MIN))),
	    std::string::npos);
	proc.p_vmspace = nullptr;
}

// --- Pagers and physical buffers -----------------------------------------------

// The pager result codes, typed again from the result table.
TEST(PagerResults, CodesAreTheTablesValues)
{
	const struct { int code, value; } table[] = {
		{PAGER_OK, 0}, {PAGER_BAD, 1}, {PAGER_FAIL, 2},
		{PAGER_PEND, 3}, {PAGER_ERROR, 4}, {PAGER_AGAIN, 5},
	};
	for (auto &r : table)
		EXPECT_EQ(r.code, r.value);
}

TEST_F(VmMap, DefaultAndDeadPagersAnswerAsEmptyStores)
{
	int before = 55, after = 66;
	EXPECT_FALSE(defaultpagerops.pgo_haspage(nullptr, 3, &before, &after));
	EXPECT_EQ(before, 55);
	EXPECT_EQ(after, 66);
	EXPECT_EQ(vm_pager_allocate(OBJTYPE_DEAD, nullptr, PG, VM_PROT_ALL, 0),
	    nullptr);
	int rt[3] = {0, 0, 0};
	deadpagerops.pgo_putpages(nullptr, nullptr, 3, 0, rt);
	EXPECT_EQ(rt[0], PAGER_AGAIN);
	EXPECT_EQ(rt[2], PAGER_AGAIN);
	// Neither store can supply a page: the fault handler zero-fills.
	EXPECT_EQ(deadpagerops.pgo_getpages(nullptr, nullptr, 1, 0), PAGER_FAIL);
	EXPECT_EQ(defaultpagerops.pgo_getpages(nullptr, nullptr, 1, 0), PAGER_FAIL);
	EXPECT_THROW(defaultpagerops.pgo_alloc((void *)1, PG, VM_PROT_ALL, 0),
	    fake::Panic);
	vm_object_t o = vm_pager_allocate(OBJTYPE_DEFAULT, nullptr, 3 * PG + 1,
	    VM_PROT_ALL, PG);
	ASSERT_NE(o, nullptr);
	EXPECT_EQ(o->size, 5u);
	vm_object_deallocate(o);
}

TEST_F(VmMap, PhysPagerReportsItsClusterAndSharesNamedObjects)
{
	pagertab[OBJTYPE_PHYS] = saved_phys;
	// The pager's list and its lock are set up by its init routine, as
	// the pager start-up does at boot.
	static bool phys_init;
	if (!phys_init) {
		phys_init = true;
		physpagerops.pgo_init();
	}
	int before, after;
	physpagerops.pgo_haspage(nullptr, 1024, &before, &after);
	EXPECT_EQ(before, 0);
	EXPECT_EQ(after, 1023);
	physpagerops.pgo_haspage(nullptr, 2047, &before, &after);
	EXPECT_EQ(before, 1023);
	EXPECT_EQ(after, 0);
	EXPECT_EQ(vm_pager_allocate(OBJTYPE_PHYS, nullptr, PG, VM_PROT_ALL, 1), nullptr);
	int handle;
	vm_object_t a = vm_pager_allocate(OBJTYPE_PHYS, &handle, 2 * PG, VM_PROT_ALL, 0);
	vm_object_t b = vm_pager_allocate(OBJTYPE_PHYS, &handle, 4 * PG, VM_PROT_ALL, 0);
	vm_object_t c = vm_pager_allocate(OBJTYPE_PHYS, &handle, PG, VM_PROT_ALL, 0);
	EXPECT_EQ(a, b);
	EXPECT_EQ(a, c);
	EXPECT_EQ(a->size, 4u);
	EXPECT_EQ(a->ref_count, 3);
	for (int i = 0; i < 3; i++)
		vm_object_deallocate(a);
	pagertab[OBJTYPE_PHYS] = &fake_pager::ops;
}

TEST_F(VmMap, PhysPagerZeroesOnlyInvalidPagesWithoutThePrezeroFlag)
{
	pagertab[OBJTYPE_PHYS] = saved_phys;
	vm_object_t obj = vm_object_allocate(OBJTYPE_PHYS, 4);
	vm_page_t m[3];
	VM_OBJECT_LOCK(obj);
	for (int i = 0; i < 3; i++) {
		m[i] = vm_page_alloc(obj, i, VM_ALLOC_NORMAL);
		memset(page_bytes(m[i]), 0xee, PAGE_SIZE);
	}
	m[1]->valid = VM_PAGE_BITS_ALL;     // already valid: kept
	m[2]->flags |= PG_ZERO;             // claims to be zeroed: trusted
	EXPECT_EQ(physpagerops.pgo_getpages(obj, m, 3, 0), PAGER_OK);
	EXPECT_EQ(page_bytes(m[0])[10], 0);
	EXPECT_EQ(page_bytes(m[1])[10], 0xee);
	EXPECT_EQ(page_bytes(m[2])[10], 0xee);
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(m[i]->valid, VM_PAGE_BITS_ALL);
		EXPECT_TRUE(m[i]->flags & PG_UNMANAGED);
	}
	EXPECT_TRUE(m[0]->flags & PG_BUSY);
	EXPECT_FALSE(m[1]->flags & PG_BUSY);
	VM_OBJECT_UNLOCK(obj);
	pagertab[OBJTYPE_PHYS] = &fake_pager::ops;
}


// --- Contiguous runs ---------------------------------------------------------

TEST_F(VmMap, ContigRunsRespectBoundsAlignmentAndBoundary)
{
	struct {
		uint64_t npages;
		vm_paddr_t low, high;
		vm_offset_t align, boundary;
	} cases[] = {
	    {4, 0, 0xffffffff, PAGE_SIZE, 0},
	    {16, 0x200000, 0x400000, 0x10000, 0},
	    {16, 0, 0xffffffff, PAGE_SIZE, 0x10000},
	    {3, 0x100000, 0x104000, PAGE_SIZE, 0},
	    // The highest run under the window's top is not aligned: the
	    // aligned one below it is taken.
	    {16, 0x200000, 0x3ff000, 0x10000, 0},
	    // No alignment at all.
	    {4, 0, 0xffffffff, 0, 0},
	};
	for (auto &c : cases) {
		u_int free_before = cnt.v_free_count;
		vm_page_t m = vm_page_alloc_contig(c.npages, c.low, c.high, c.align,
		    c.boundary);
		ASSERT_NE(m, nullptr) << c.npages << " pages below " << c.high;
		vm_paddr_t pa = VM_PAGE_TO_PHYS(m);
		EXPECT_GE(pa, c.low);
		EXPECT_LE((uint64_t)pa + c.npages * PG, c.high);
		if (c.align != 0)
			EXPECT_EQ(pa & (c.align - 1), 0u);
		if (c.high == 0x3ff000)
			EXPECT_EQ(pa, 0x3e0000u);
		if (c.boundary) {
			EXPECT_EQ(pa / c.boundary, (pa + c.npages * PG - 1) / c.boundary);
		}
		for (uint64_t i = 0; i < c.npages; i++) {
			EXPECT_EQ(VM_PAGE_TO_PHYS(&m[i]), pa + i * PG);
			EXPECT_EQ(m[i].queue, PQ_NONE);
			EXPECT_TRUE(m[i].flags & PG_UNMANAGED);
			EXPECT_EQ(m[i].valid, VM_PAGE_BITS_ALL);
		}
		EXPECT_EQ(cnt.v_free_count, free_before - c.npages);
		vm_page_release_contig(m, c.npages);
		EXPECT_EQ(cnt.v_free_count, free_before);
	}
}

TEST_F(VmMap, ContigWindowSmallerThanTheRunFindsNothing)
{
	u_int free_before = cnt.v_free_count;
	// Below the array's first index, and smaller than the run itself.
	EXPECT_EQ(vm_page_alloc_contig(8, 0, 4 * PG, PAGE_SIZE, 0), nullptr);
	EXPECT_EQ(vm_page_alloc_contig(4096, 0, 0xffffffff, PAGE_SIZE, 0), nullptr);
	EXPECT_EQ(cnt.v_free_count, free_before);
	EXPECT_THROW(vm_page_alloc_contig(0, 0, 0xffffffff, PAGE_SIZE, 0),
	    fake::Panic);
	EXPECT_THROW(vm_page_alloc_contig(1, 0, 0xffffffff, 3 * PAGE_SIZE, 0),
	    fake::Panic);
	EXPECT_THROW(vm_page_alloc_contig(1, 0, 0xffffffff, PAGE_SIZE, 3 * PAGE_SIZE),
	    fake::Panic);
}

TEST_F(VmMap, ContigSecondPassLaundersActivePages)
{
	// Every page of a small window is active and clean: the first pass
	// finds nothing, the second caches and takes them.
	vm_paddr_t low = 0x300000, high = low + 4 * PG;
	vm_object_t obj = vm_object_allocate(OBJTYPE_DEFAULT, 2048);
	std::vector<vm_page_t> active;
	VM_OBJECT_LOCK(obj);
	for (vm_pindex_t i = 0; i < 2048; i++) {
		vm_page_t m = vm_page_alloc(obj, i, VM_ALLOC_SYSTEM);
		if (m == nullptr)
			break;
		m->valid = VM_PAGE_BITS_ALL;
		vm_page_wakeup(m);
		mtx_lock(&vm_page_queue_mtx);
		vm_page_activate(m);
		mtx_unlock(&vm_page_queue_mtx);
		active.push_back(m);
	}
	VM_OBJECT_UNLOCK(obj);
	vm_page_t m = vm_page_alloc_contig(4, low, high, PAGE_SIZE, 0);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(VM_PAGE_TO_PHYS(m), low);
	EXPECT_EQ(m->object, nullptr);
	vm_page_release_contig(m, 4);
	vm_object_deallocate(obj);
}

} // namespace
