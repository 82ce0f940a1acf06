// The vnode pager over a scripted vnode: block-map answers, reads and
// writes come from the test, and pages live in the fake physical memory.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "fake_threads.h"
#include "fakes.h"
#include "kern_fixture.h"
#include "vnode_fixture.h"

#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/uio.h"
#include "sys/vmmeter.h"
#include "vm/vm_extern.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pager.h"
#include "vm/vm_pageout.h"
#include "vm/vnode_pager.h"

namespace fake {
extern std::vector<unsigned char> physmem_bytes;
}

namespace {

// What the scripted file system answers.
struct Script {
	struct Map { int err; daddr_t pbn; int runa, runb; };
	std::map<daddr_t, Map> bmap;   // logical block -> answer; absent: hole
	bool no_bmap = false;          // VOP_BMAP fails for every block
	int bmap_calls = 0;
	bool bmap_object_locked = false;   // a block-map call saw the object locked
	std::vector<unsigned char> file; // VOP_READ's data
	int read_err = 0;
	int write_err = 0, write_resid = 0;
	off_t write_off = -1;
	int write_len = -1, write_ioflag = -1;
	int write_locked = -1, write_ops = -1;   // vnode lock, mount's writers
	std::vector<std::pair<off_t, int>> writes;   // every write: offset, length
	int64_t attr_size = 0;
	struct bufobj bo{};
};
Script *S;

int fake_bmap(struct vop_bmap_args *ap)
{
	S->bmap_calls++;
	if (ap->a_vp->v_object != nullptr && !mtx_unowned(&ap->a_vp->v_object->mtx))
		S->bmap_object_locked = true;
	if (ap->a_bop != nullptr)
		*ap->a_bop = &S->bo;
	if (S->no_bmap)
		return EOPNOTSUPP;
	auto it = S->bmap.find(ap->a_bn);
	Script::Map m = it != S->bmap.end() ? it->second : Script::Map{0, -1, 0, 0};
	if (ap->a_bnp != nullptr)
		*ap->a_bnp = m.pbn;
	if (ap->a_runp != nullptr)
		*ap->a_runp = m.runa;
	if (ap->a_runb != nullptr)
		*ap->a_runb = m.runb;
	return m.err;
}

int fake_read(struct vop_read_args *ap)
{
	if (S->read_err)
		return S->read_err;
	struct uio *uio = ap->a_uio;
	off_t off = uio->uio_offset;
	int n = std::min<int64_t>(uio->uio_resid, (int64_t)S->file.size() - off);
	if (n > 0) {
		memcpy(uio->uio_iov->iov_base, &S->file[off], n);
		uio->uio_resid -= n;
	}
	return 0;
}

int fake_write(struct vop_write_args *ap)
{
	S->write_off = ap->a_uio->uio_offset;
	S->write_len = ap->a_uio->uio_resid;
	S->writes.emplace_back(S->write_off, S->write_len);
	S->write_ioflag = ap->a_ioflag;
	S->write_locked = VOP_ISLOCKED(ap->a_vp, curthread);
	S->write_ops = ap->a_vp->v_mount ? ap->a_vp->v_mount->mnt_writeopcount : -1;
	EXPECT_EQ(ap->a_uio->uio_segflg, UIO_NOCOPY);
	ap->a_uio->uio_resid = S->write_resid;
	return S->write_err;
}

int fake_getattr(struct vop_getattr_args *ap)
{
	ap->a_vap->va_size = S->attr_size;
	return 0;
}

struct vop_vector pager_vnodeops = {
	.vop_default = &default_vnodeops,
	.vop_getattr = fake_getattr,
	.vop_read = fake_read,
	.vop_write = fake_write,
	.vop_reclaim = [](struct vop_reclaim_args *) { return 0; },
	.vop_bmap = fake_bmap,
};

class VnodePager : public ::testing::Test {
protected:
	Script script;
	struct mount mnt{};
	struct vnode *vp = nullptr;

	void SetUp() override
	{
		fake::reset();
		kfix::enter();
		need_phys_contig_mem_pool = 0;
		std::fill(std::begin(phys_avail), std::end(phys_avail), 0);
		phys_avail[0] = 0x100000;
		phys_avail[1] = 0x400000;
		memset(&cnt, 0, sizeof(cnt));
		vm_set_page_size();
		vm_page_startup(0xc1000000);
		vm_object_init();
		S = &script;
		// Each pool on its own: another suite may have set up only one.
		if (mtxpool_lockbuilder == nullptr)
			mtx_pool_setup_static(nullptr);
		if (mtxpool_sleep == nullptr)
			mtx_pool_setup_dynamic(nullptr);
		vp = test_vnode(VREG, &pager_vnodeops);
		mnt.mnt_kern_flag = MKF_MPSAFE;
		vp->v_mount = &mnt;
	}
	void TearDown() override
	{
		if (vp->v_object != nullptr)
			vnode_destroy_vobject(vp);
		vp->v_mount = nullptr;
		test_vnode_free(vp);
		mtx_destroy(&vm_page_queue_mtx);
		mtx_destroy(&vm_page_queue_free_mtx);
		mtx_destroy(&vm_object_list_mtx);
		mtx_destroy(&kernel_object->mtx);
		mtx_destroy(&kmem_object->mtx);
		kfix::leave();
		fake::reset();
	}

	vm_object_t file(int64_t size, int iosize)
	{
		mnt.mnt_stat.f_iosize = iosize;
		EXPECT_EQ(vnode_create_vobject_off(vp, size, curthread), 0);
		return vp->v_object;
	}
	// A busy page at pindex filled with byte b.
	vm_page_t page(vm_pindex_t pindex, unsigned char b, int valid = 0)
	{
		vm_object_t o = vp->v_object;
		VM_OBJECT_LOCK(o);
		vm_page_t m = vm_page_alloc(o, pindex, VM_ALLOC_NORMAL);
		VM_OBJECT_UNLOCK(o);
		EXPECT_NE(m, nullptr);
		memset(bytes(m), b, PAGE_SIZE);
		m->valid = valid;
		return m;
	}
	static unsigned char *bytes(vm_page_t m)
	{
		return &fake::physmem_bytes.at(m->phys_addr);
	}
	void unbusy(vm_page_t m)
	{
		VM_OBJECT_LOCK(vp->v_object);
		vm_page_wakeup(m);
		VM_OBJECT_UNLOCK(vp->v_object);
	}
};

// A file system that needs Giant makes its vnode objects take it for their
// paging and for the drop of a reference, which lets it go again.
TEST_F(VnodePager, ReferenceDropOfAGiantObjectBalancesGiant)
{
	while (mtx_owned(&Giant))
		mtx_unlock(&Giant);
	mnt.mnt_kern_flag = 0;   // not MP-safe
	vm_object_t o = file(4 * PAGE_SIZE, PAGE_SIZE);
	ASSERT_NE(o, nullptr);
	EXPECT_TRUE(o->flags & OBJ_NEEDS_GIANT);
	int uses = vp->v_usecount;
	vm_object_reference(o);
	EXPECT_EQ(vp->v_usecount, uses + 1);
	EXPECT_FALSE(mtx_owned(&Giant));
	int unowned = fake::unowned_unlocks;
	vm_object_deallocate(o);
	EXPECT_EQ(vp->v_usecount, uses);
	EXPECT_FALSE(mtx_owned(&Giant));
	EXPECT_EQ(fake::unowned_unlocks, unowned);
	mnt.mnt_kern_flag = MKF_MPSAFE;
	vnode_destroy_vobject(vp);
}

TEST_F(VnodePager, ObjectFollowsTheVnode)
{
	int uses = vp->v_usecount;
	script.attr_size = 5000;
	vm_object_t o = file(0, PAGE_SIZE);   // size from the attributes
	ASSERT_NE(o, nullptr);
	EXPECT_EQ(o->type, OBJTYPE_VNODE);
	EXPECT_EQ(o->handle, vp);
	EXPECT_EQ(o->un_pager.vnp.vnp_size, 5000u);
	EXPECT_EQ(o->size, 2u);
	EXPECT_EQ(vp->v_usecount, uses);  // the object pointer is the only link
	EXPECT_EQ(vnode_create_vobject_off(vp, 99999, curthread), 0);
	EXPECT_EQ(vp->v_object, o);       // a live object stays
	vnode_destroy_vobject(vp);
	EXPECT_EQ(vp->v_object, nullptr);

	// Only regular files, disks and (when enabled) directories get one.
	int sv = vmiodirenable;
	vmiodirenable = 0;
	vp->v_type = VDIR;
	EXPECT_EQ(vnode_create_vobject(vp, 4096, curthread), 0);
	EXPECT_EQ(vp->v_object, nullptr);
	vp->v_type = VREG;
	vmiodirenable = sv;
}

// exec references the object of a vnode it holds locked: the reference
// must neither relock the vnode nor give up the caller's exclusive hold.
TEST_F(VnodePager, ReferenceUnderTheCallersVnodeLock)
{
	vm_object_t o = file(5000, PAGE_SIZE);
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
	int uses = vp->v_usecount;
	vm_object_reference(o);
	EXPECT_EQ(VOP_ISLOCKED(vp, curthread), LK_EXCLUSIVE);
	EXPECT_EQ(vp->v_usecount, uses + 1);
	EXPECT_EQ(o->ref_count, 1);
	vm_object_deallocate(o);
	EXPECT_EQ(vp->v_usecount, uses);
	EXPECT_EQ(o->ref_count, 0);
	EXPECT_EQ(VOP_ISLOCKED(vp, curthread), LK_EXCLUSIVE);
	VOP_UNLOCK(vp, 0, curthread);
}

TEST_F(VnodePager, HaspageCountsNeighboursInPages)
{
	struct Row {
		int64_t size;
		vm_pindex_t pindex;
		Script::Map map;       // for the block holding pindex
		int ok, before, after;
		bool bmap_called;
	} rows[] = {
		{20 * PAGE_SIZE, 5, {0, 64, 2, 1}, true, 5, 10, true},
		{26000, 5, {0, 64, 0, 0}, true, 1, 1, true},   // page 6 ends the file
		{26000, 7, {0, 64, 0, 0}, false, 0, 0, false}, // past the end
		{20 * PAGE_SIZE, 5, {0, -1, 0, 0}, false, 0, 0, true},  // a hole
		{20 * PAGE_SIZE, 5, {EIO, 64, 0, 0}, true, 0, 0, true},
	};
	for (const Row &r : rows) {
		vm_object_t o = file(r.size, 16384);
		script.bmap = {{1, r.map}};
		script.bmap_calls = 0;
		int before = 0, after = 0;
		VM_OBJECT_LOCK(o);
		int ok = vm_pager_has_page(o, r.pindex, &before, &after);
		VM_OBJECT_UNLOCK(o);
		EXPECT_EQ(ok, r.ok) << r.size << " " << r.pindex;
		if (ok && !r.map.err) {
			EXPECT_EQ(before, r.before) << r.size;
			EXPECT_EQ(after, r.after) << r.size;
		}
		EXPECT_EQ(script.bmap_calls > 0, r.bmap_called) << r.pindex;
		vnode_destroy_vobject(vp);
	}
}

// On a file system whose block is a quarter page the neighbour counts
// come in blocks and are turned into pages; a page starting at the file's
// end, or any page of a doomed vnode, is not there, and the file system
// is not asked; the block map is asked with the object let go.
TEST_F(VnodePager, HaspageOnSmallBlocksAtTheEndAndWhenDoomed)
{
	vm_object_t o = file(2 * PAGE_SIZE, 1024);
	script.bmap = {{4, {0, 64, 12, 8}}};   // page 1 starts at block 4
	script.bmap_calls = 0;
	script.bmap_object_locked = false;
	int before = -1, after = -1;
	VM_OBJECT_LOCK(o);
	EXPECT_TRUE(vm_pager_has_page(o, 1, &before, &after));
	EXPECT_EQ(before, 2);
	EXPECT_EQ(after, 3);
	EXPECT_EQ(script.bmap_calls, 1);
	EXPECT_FALSE(script.bmap_object_locked);
	EXPECT_TRUE(mtx_owned(&o->mtx));   // and locked again after
	EXPECT_FALSE(vm_pager_has_page(o, 2, nullptr, nullptr));   // at the end
	vp->v_iflag |= VI_DOOMED;
	EXPECT_FALSE(vm_pager_has_page(o, 1, nullptr, nullptr));
	vp->v_iflag &= ~VI_DOOMED;
	VM_OBJECT_UNLOCK(o);
	EXPECT_EQ(script.bmap_calls, 1);
	vnode_destroy_vobject(vp);

	// A block of exactly one page: the counts are pages already.
	o = file(20 * PAGE_SIZE, PAGE_SIZE);
	script.bmap = {{5, {0, 64, 2, 1}}};
	before = after = -1;
	VM_OBJECT_LOCK(o);
	EXPECT_TRUE(vm_pager_has_page(o, 5, &before, &after));
	VM_OBJECT_UNLOCK(o);
	EXPECT_EQ(before, 1);
	EXPECT_EQ(after, 2);
	vnode_destroy_vobject(vp);
}

TEST_F(VnodePager, AddrOfAnOffsetInsideABlock)
{
	file(20 * PAGE_SIZE, 16384);
	script.bmap = {{1, {0, 1000, 2, 0}}, {2, {EIO, 7, 0, 0}}};
	int run = 0;
	// 5 pages + 100 bytes: 4196 bytes into block 1.
	EXPECT_EQ(vnode_pager_addr(vp, 5 * PAGE_SIZE + 100, &run), 1000 + 8);
	EXPECT_EQ(run, 3 * 4 - 1);
	EXPECT_EQ(vnode_pager_addr(vp, 0, nullptr), -1);      // a hole
	EXPECT_EQ(vnode_pager_addr(vp, 2 * 16384, nullptr), -1);  // an error
	EXPECT_EQ(vnode_pager_addr(vp, (vm_ooffset_t)-1, nullptr), -1);
}

TEST_F(VnodePager, ShrinkingZeroesTheTailAndDropsLaterPages)
{
	vm_object_t o = file(3 * PAGE_SIZE, PAGE_SIZE);
	vm_page_t p0 = page(0, 0x11, VM_PAGE_BITS_ALL);
	vm_page_t p1 = page(1, 0xAA, VM_PAGE_BITS_ALL);
	vm_page_t p2 = page(2, 0x22, VM_PAGE_BITS_ALL);
	p1->dirty = 0x1;   // only its first 512 bytes
	for (vm_page_t m : {p0, p1, p2})
		unbusy(m);
	(void)p2;

	vnode_pager_setsize(vp, 6000);
	EXPECT_EQ(o->size, 2u);
	EXPECT_EQ(o->un_pager.vnp.vnp_size, 6000u);
	VM_OBJECT_LOCK(o);
	EXPECT_EQ(vm_page_lookup(o, 2), nullptr);
	EXPECT_EQ(vm_page_lookup(o, 1), p1);
	VM_OBJECT_UNLOCK(o);
	unsigned char *b = bytes(p1);
	EXPECT_EQ(b[1903], 0xAA);
	EXPECT_TRUE(std::all_of(b + 1904, b + PAGE_SIZE, [](unsigned char c) { return c == 0; }));
	EXPECT_EQ(p1->dirty, VM_PAGE_BITS_ALL);  // kept dirty as a whole
	EXPECT_EQ(p1->valid, VM_PAGE_BITS_ALL);

	b[2000] = 0x55;
	vnode_pager_setsize(vp, 6000);   // the same size: nothing happens
	EXPECT_EQ(b[2000], 0x55);
	vnode_pager_setsize(vp, 40000);  // growing keeps the pages
	EXPECT_EQ(o->size, 10u);
	p1->dirty = 0;
}

TEST_F(VnodePager, GenericWriteResults)
{
	struct Row {
		int64_t size;
		vm_pindex_t first;
		int count, flags, err, resid;
		int off, len, ioflag;
		std::vector<int> results;
	} rows[] = {
		// 3 pages at 8192 of a 10000-byte file: 1808 bytes go.
		{10000, 2, 3, 0, 0, 0, 8192, 1808, 0x7f0030,
		 {PAGER_OK, PAGER_BAD, PAGER_BAD}},
		{4 * PAGE_SIZE, 0, 2, PAGER_PUT_SYNC, 0, 0, 0, 8192, 0x7f00a0,
		 {PAGER_OK, PAGER_OK}},
		{4 * PAGE_SIZE, 0, 2, PAGER_CLUSTER_OK, 0, 0, 0, 8192, 0x7f0020,
		 {PAGER_OK, PAGER_OK}},
		{4 * PAGE_SIZE, 0, 2, PAGER_PUT_INVAL, 0, 0, 0, 8192, 0x7f00e0,
		 {PAGER_OK, PAGER_OK}},
		// A failed write and a short one leave the unwritten pages dirty.
		{4 * PAGE_SIZE, 0, 2, 0, EIO, 8192, 0, 8192, 0x7f0030,
		 {PAGER_ERROR, PAGER_ERROR}},
		{4 * PAGE_SIZE, 1, 3, 0, 0, 5000, 4096, 12288, 0x7f0030,
		 {PAGER_OK, PAGER_ERROR, PAGER_ERROR}},
		{10000, 3, 1, 0, 0, 0, 12288, 0, 0x7f0030, {PAGER_BAD}},
	};
	for (const Row &r : rows) {
		file(r.size, PAGE_SIZE);
		std::vector<vm_page_t> m;
		for (int i = 0; i < r.count; i++)
			m.push_back(page(r.first + i, 0x33, VM_PAGE_BITS_ALL));
		script.write_err = r.err;
		script.write_resid = r.resid;
		script.write_len = -1;
		std::vector<int> rt(r.count, -1);
		int first = vnode_pager_generic_putpages(vp, m.data(),
		    r.count * PAGE_SIZE, r.flags, rt.data());
		EXPECT_EQ(rt, r.results) << r.size << " " << r.first;
		EXPECT_EQ(first, r.results[0]);
		if (r.len > 0) {
			EXPECT_EQ(script.write_off, r.off);
			EXPECT_EQ(script.write_len, r.len);
			EXPECT_EQ(script.write_ioflag, r.ioflag) << r.flags;
		}
		for (vm_page_t p : m) {
			p->dirty = 0;
			unbusy(p);
		}
		vnode_destroy_vobject(vp);
	}
}

// msync writes a file's dirty pages with the vnode locked exclusively and
// the write counted on its file system (a suspension waits for it), and
// lets both go afterwards.
TEST_F(VnodePager, SyncWritesUnderTheVnodeLockAndAWriteCount)
{
	mtx_init(&mnt.mnt_mtx, "struct mount mtx", nullptr, MTX_DEF);
	vm_object_t o = file(4 * PAGE_SIZE, PAGE_SIZE);
	vm_page_t m = page(1, 0x55, VM_PAGE_BITS_ALL);
	unbusy(m);
	VM_OBJECT_LOCK(o);
	mtx_lock(&vm_page_queue_mtx);
	vm_page_dirty(m);
	mtx_unlock(&vm_page_queue_mtx);
	vm_object_set_writeable_dirty(o);
	VM_OBJECT_UNLOCK(o);
	script.write_len = -1;
	vm_object_sync(o, 0, 4 * PAGE_SIZE, 1, 0);
	EXPECT_EQ(script.write_off, PAGE_SIZE);
	EXPECT_EQ(script.write_len, PAGE_SIZE);
	EXPECT_EQ(script.write_locked, LK_EXCLUSIVE);
	EXPECT_EQ(script.write_ops, 1);
	EXPECT_EQ(m->dirty, 0);
	EXPECT_EQ(VOP_ISLOCKED(vp, curthread), 0);
	EXPECT_EQ(mnt.mnt_writeopcount, 0);
	vnode_destroy_vobject(vp);
	mtx_destroy(&mnt.mnt_mtx);
}

// A clean pass writes runs of dirty pages as large as the page daemon's
// cluster size, which depends on the machine's memory: a fixed cluster
// would write a large machine's file in twice as many writes.
TEST_F(VnodePager, CleanClustersFollowThePageoutClusterSize)
{
	const int saved = vm_pageout_page_count;
	for (int cluster : {8, 16}) {
		vm_pageout_page_count = cluster;
		vm_object_t o = file(20 * PAGE_SIZE, PAGE_SIZE);
		for (int i = 0; i < 20; i++) {
			vm_page_t m = page(i, (unsigned char)i, VM_PAGE_BITS_ALL);
			unbusy(m);
			VM_OBJECT_LOCK(o);
			mtx_lock(&vm_page_queue_mtx);
			vm_page_dirty(m);
			mtx_unlock(&vm_page_queue_mtx);
			VM_OBJECT_UNLOCK(o);
		}
		VM_OBJECT_LOCK(o);
		vm_object_set_writeable_dirty(o);
		script.writes.clear();
		vm_object_page_clean(o, 0, 0, CLEAN_SYNC);
		VM_OBJECT_UNLOCK(o);
		std::vector<std::pair<off_t, int>> want;
		for (int first = 0; first < 20; first += cluster)
			want.emplace_back((off_t)first * PAGE_SIZE,
			    std::min(cluster, 20 - first) * PAGE_SIZE);
		EXPECT_EQ(script.writes, want) << "cluster " << cluster;
		vnode_destroy_vobject(vp);
	}
	vm_pageout_page_count = saved;
}

// Laundering a dirty file page for a contiguous run writes the whole
// object under the vnode lock and a write count, and gives the page-queue
// lock back held.
TEST_F(VnodePager, ContigLaunderWritesTheFileUnderItsVnodeLock)
{
	mtx_init(&mnt.mnt_mtx, "struct mount mtx", nullptr, MTX_DEF);
	vm_object_t o = file(4 * PAGE_SIZE, PAGE_SIZE);
	vm_page_t m = page(2, 0x66, VM_PAGE_BITS_ALL);
	unbusy(m);
	VM_OBJECT_LOCK(o);
	mtx_lock(&vm_page_queue_mtx);
	vm_page_dirty(m);
	vm_page_activate(m);
	mtx_unlock(&vm_page_queue_mtx);
	vm_object_set_writeable_dirty(o);
	VM_OBJECT_UNLOCK(o);
	int uses = vp->v_usecount;
	script.write_len = -1;
	mtx_lock(&vm_page_queue_mtx);
	EXPECT_EQ(vm_contig_launder_page(m), 0);
	EXPECT_TRUE(mtx_owned(&vm_page_queue_mtx));
	mtx_unlock(&vm_page_queue_mtx);
	EXPECT_EQ(script.write_off, 2 * PAGE_SIZE);
	EXPECT_EQ(script.write_locked, LK_EXCLUSIVE);
	EXPECT_EQ(script.write_ops, 1);
	EXPECT_EQ(m->dirty, 0);
	EXPECT_EQ(VOP_ISLOCKED(vp, curthread), 0);
	EXPECT_EQ(mnt.mnt_writeopcount, 0);
	EXPECT_EQ(vp->v_usecount, uses);
	vnode_destroy_vobject(vp);
	mtx_destroy(&mnt.mnt_mtx);
}

// Short of memory, every write-back through the pager is synchronous.
TEST_F(VnodePager, PutsGoSynchronousWhenMemoryIsShort)
{
	struct Row { u_int free, cache, min; int ioflag; } rows[] = {
		{100, 0, 50, 0x7f0030},   // asynchronous
		{20, 10, 50, 0x7f00a0},   // 30 < 50: synchronous
		{40, 10, 50, 0x7f0030},   // 50 is enough
	};
	for (const Row &r : rows) {
		vm_object_t o = file(4 * PAGE_SIZE, PAGE_SIZE);
		vm_page_t m = page(0, 0x44, VM_PAGE_BITS_ALL);
		cnt.v_free_count = r.free;
		cnt.v_cache_count = r.cache;
		cnt.v_pageout_free_min = r.min;
		script.write_err = 0;
		script.write_resid = 0;
		int rt = -1;
		VM_OBJECT_LOCK(o);
		vm_pager_put_pages(o, &m, 1, 0, &rt);
		VM_OBJECT_UNLOCK(o);
		EXPECT_EQ(rt, PAGER_OK);
		EXPECT_EQ(script.write_ioflag, r.ioflag) << r.free << "+" << r.cache;
		unbusy(m);
		vnode_destroy_vobject(vp);
	}
	cnt.v_free_count = cnt.v_cache_count = cnt.v_pageout_free_min = 0;
}

TEST_F(VnodePager, ReadWithoutABlockMapUsesVopRead)
{
	vm_object_t o = file(5000, PAGE_SIZE);
	script.no_bmap = true;
	script.file.assign(5000, 0);
	for (int i = 0; i < 5000; i++)
		script.file[i] = (unsigned char)(i * 7 + 1);
	vm_page_t m0 = page(0, 0xEE), m1 = page(1, 0xEE);
	vm_page_t pages[] = {m0, m1};
	EXPECT_EQ(vnode_pager_generic_getpages(vp, pages, 2 * PAGE_SIZE, 1), PAGER_OK);
	VM_OBJECT_LOCK(o);
	EXPECT_EQ(vm_page_lookup(o, 0), nullptr);   // the other page went
	VM_OBJECT_UNLOCK(o);
	unsigned char *b = bytes(m1);
	EXPECT_EQ(memcmp(b, &script.file[4096], 904), 0);
	EXPECT_TRUE(std::all_of(b + 904, b + PAGE_SIZE, [](unsigned char c) { return c == 0; }));
	EXPECT_EQ(m1->valid, VM_PAGE_BITS_ALL);
	EXPECT_EQ(m1->dirty, 0);

	unbusy(m1);
}

TEST_F(VnodePager, ReadErrorsAndHoles)
{
	vm_object_t o = file(5000, PAGE_SIZE);
	script.no_bmap = true;
	script.read_err = EIO;
	vm_page_t m = page(0, 0xEE);
	EXPECT_EQ(vnode_pager_generic_getpages(vp, &m, PAGE_SIZE, 0), PAGER_ERROR);
	EXPECT_EQ(m->valid, 0);

	// A hole inside the file reads as a clean page of zeros; a block-map
	// failure for the page is an error.
	script.no_bmap = false;
	script.read_err = 0;
	script.bmap = {{0, {0, 100, 0, 0}}};   // block 0 mapped, block 1 a hole
	vm_page_t h = page(1, 0xEE);
	vm_page_t pg[] = {m, h};
	EXPECT_EQ(vnode_pager_generic_getpages(vp, pg, 2 * PAGE_SIZE, 1), PAGER_OK);
	EXPECT_EQ(h->valid, VM_PAGE_BITS_ALL);
	EXPECT_EQ(h->dirty, 0);
	EXPECT_TRUE(std::all_of(bytes(h), bytes(h) + PAGE_SIZE, [](unsigned char c) { return c == 0; }));
	VM_OBJECT_LOCK(o);
	EXPECT_EQ(vm_page_lookup(o, 0), nullptr);
	VM_OBJECT_UNLOCK(o);
	h->valid = 0;
	script.bmap = {{0, {0, 100, 0, 0}}, {1, {EIO, 0, 0, 0}}};
	EXPECT_EQ(vnode_pager_generic_getpages(vp, &h, PAGE_SIZE, 0), PAGER_ERROR);
	EXPECT_EQ(h->valid, 0);
	unbusy(h);

	// A doomed vnode answers BAD.
	vm_page_t d = page(0, 0);
	vp->v_iflag |= VI_DOOMED;
	EXPECT_EQ(vnode_pager_generic_getpages(vp, &d, PAGE_SIZE, 0), PAGER_BAD);
	vp->v_iflag &= ~VI_DOOMED;
	unbusy(d);
}

TEST_F(VnodePager, SmallBlocksPastTheEndOrInHolesAreZeroed)
{
	vm_object_t o = file(1500, 1024);   // four 1 KB blocks a page
	script.bmap = {{0, {0, -1, 0, 0}}};  // every block a hole
	vm_page_t m = page(0, 0xEE);
	m->valid = vm_page_bits(1024, 1024);   // block 1 already valid: kept
	EXPECT_EQ(vnode_pager_generic_getpages(vp, &m, PAGE_SIZE, 0), PAGER_OK);
	EXPECT_EQ(m->valid, VM_PAGE_BITS_ALL);
	unsigned char *b = bytes(m);
	EXPECT_TRUE(std::all_of(b, b + 1024, [](unsigned char c) { return c == 0; }));
	EXPECT_EQ(b[1024], 0xEE);
	EXPECT_EQ(b[2047], 0xEE);
	EXPECT_TRUE(std::all_of(b + 2048, b + PAGE_SIZE, [](unsigned char c) { return c == 0; }));
	unbusy(m);

	// A block the map cannot answer for is a read error, not zeros.
	VM_OBJECT_LOCK(o);
	vm_page_busy(m);
	VM_OBJECT_UNLOCK(o);
	m->valid = 0;
	script.bmap = {{1, {EIO, 0, 0, 0}}};
	EXPECT_EQ(vnode_pager_generic_getpages(vp, &m, PAGE_SIZE, 0), PAGER_ERROR);
	EXPECT_NE(m->valid, VM_PAGE_BITS_ALL);
	unbusy(m);
}

TEST_F(VnodePager, LockFindsTheVnodeBehindAShadowChain)
{
	vm_object_t o = file(5000, PAGE_SIZE);
	vm_object_t mid = vm_object_allocate(OBJTYPE_DEFAULT, 2);
	vm_object_t top = vm_object_allocate(OBJTYPE_DEFAULT, 2);
	top->backing_object = mid;
	mid->backing_object = o;
	int uses = vp->v_usecount;
	VM_OBJECT_LOCK(top);
	EXPECT_EQ(vnode_pager_lock(top), vp);
	EXPECT_TRUE(mtx_owned(&top->mtx));   // the first object stays locked
	EXPECT_FALSE(mtx_owned(&mid->mtx));
	EXPECT_FALSE(mtx_owned(&o->mtx));
	EXPECT_NE(VOP_ISLOCKED(vp, curthread), 0);
	EXPECT_EQ(vp->v_usecount, uses + 1);
	VM_OBJECT_UNLOCK(top);
	vput(vp);

	// A chain without a vnode, and a dying vnode object, give none.
	mid->backing_object = nullptr;
	VM_OBJECT_LOCK(top);
	EXPECT_EQ(vnode_pager_lock(top), nullptr);
	EXPECT_TRUE(mtx_owned(&top->mtx));
	EXPECT_FALSE(mtx_owned(&mid->mtx));
	VM_OBJECT_UNLOCK(top);
	EXPECT_EQ(vnode_pager_lock(nullptr), nullptr);
	VM_OBJECT_LOCK(o);
	vm_object_set_flag(o, OBJ_DEAD);
	EXPECT_EQ(vnode_pager_lock(o), nullptr);
	vm_object_clear_flag(o, OBJ_DEAD);
	VM_OBJECT_UNLOCK(o);
	EXPECT_EQ(vp->v_usecount, uses);
	top->backing_object = nullptr;
	vm_object_deallocate(top);
	vm_object_deallocate(mid);
}

// A dying object makes both ways to a new one wait until it is gone.
// The vnode's object-dirty mark lives in a flag word the VFS changes under
// the vnode interlock: setting and clearing it waits for the interlock.
TEST_F(VnodePager, ObjectDirtyMarkTakesTheInterlock)
{
	fake::locks_reset();
	while (mtx_owned(&Giant))
		mtx_unlock(&Giant);
	vm_object_t o = file(4 * PAGE_SIZE, PAGE_SIZE);
	mtx_lock(&vp->v_interlock);
	auto *k = fake::spawn("writer", 120, [&] {
		VM_OBJECT_LOCK(o);
		vm_object_set_writeable_dirty(o);
		VM_OBJECT_UNLOCK(o);
	});
	EXPECT_EQ(fake::run(), 1);   // blocked on the interlock
	EXPECT_FALSE(vp->v_iflag & VI_OBJDIRTY);
	mtx_unlock(&vp->v_interlock);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_TRUE(fake::done(k));
	EXPECT_EQ(fake::panic_of(k), "");
	EXPECT_TRUE(vp->v_iflag & VI_OBJDIRTY);
	EXPECT_TRUE(o->flags & OBJ_MAYBE_DIRTY);

	// A clean pass over the whole object takes the mark away the same way.
	mtx_lock(&vp->v_interlock);
	k = fake::spawn("cleaner", 120, [&] {
		VM_OBJECT_LOCK(o);
		vm_object_page_clean(o, 0, 0, 0);
		VM_OBJECT_UNLOCK(o);
	});
	EXPECT_EQ(fake::run(), 1);
	EXPECT_TRUE(vp->v_iflag & VI_OBJDIRTY);
	mtx_unlock(&vp->v_interlock);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(fake::panic_of(k), "");
	EXPECT_FALSE(vp->v_iflag & VI_OBJDIRTY);
	vnode_destroy_vobject(vp);
}

TEST_F(VnodePager, NewObjectWaitsForTheDyingOne)
{
	for (bool through_alloc : {false, true}) {
		fake::locks_reset();
		while (mtx_owned(&Giant))
			mtx_unlock(&Giant);
		vm_object_t o = file(5000, PAGE_SIZE);
		VM_OBJECT_LOCK(o);
		vm_object_set_flag(o, OBJ_DEAD);
		VM_OBJECT_UNLOCK(o);
		vm_object_t got = nullptr;
		auto *k = fake::spawn("opener", 120, [&] {
			if (through_alloc) {
				vref(vp);
				got = vm_pager_allocate(OBJTYPE_VNODE, vp, 8192, 0, 0);
				return;
			}
			vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
			EXPECT_EQ(vnode_create_vobject_off(vp, 8192, curthread), 0);
			got = vp->v_object;
			VOP_UNLOCK(vp, 0, curthread);
		});
		EXPECT_EQ(fake::run(), 1);
		EXPECT_FALSE(fake::done(k));
		EXPECT_TRUE(o->flags & OBJ_DEADWAIT);
		if (!through_alloc) {  // the vnode is not held while it sleeps
			EXPECT_EQ(VOP_ISLOCKED(vp, fake::td(k)), 0);
		}
		VM_OBJECT_LOCK(o);
		vm_object_terminate(o);
		EXPECT_EQ(vp->v_object, nullptr);
		EXPECT_EQ(fake::run(), 0);
		EXPECT_EQ(fake::panic_of(k), "");
		ASSERT_NE(got, nullptr);
		EXPECT_EQ(vp->v_object, got);
		EXPECT_EQ(got->un_pager.vnp.vnp_size, 8192u);
		if (through_alloc) {
			vm_object_deallocate(got);  // its reference and the vnode's
			vrele(vp);
		}
		vnode_destroy_vobject(vp);
	}
}

}  // namespace
