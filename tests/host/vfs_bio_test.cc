// The buffer cache on the host: a buffer object's lists against a model,
// the start-up sizing rows, a small buffer's memory moving from malloc to
// a page, and where brelse queues a buffer.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "fake_threads.h"
#include "fakes.h"
#include "kern_fixture.h"
#include "vnode_fixture.h"

#include "sys/buf.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/vmmeter.h"
#include "vm/vm.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"

extern "C" void db_show_buffer(int addr, int have_addr, int count, const char *modif);
extern "C" struct thread thread0;

namespace fake {
extern vm_offset_t qmap_window_lo, qmap_window_hi;
extern int qmap_entered;
extern bool page_modified; // what pmap_is_modified reports
}

namespace {

// ---- Lists ------------------------------------------------------------------

using Key = std::pair<int64_t, int>;   // block, background-copy bit

// In-order walk of a splay tree.
void inorder(struct buf *n, std::vector<struct buf *> &out)
{
	if (n == nullptr)
		return;
	inorder(n->b_left, out);
	out.push_back(n);
	inorder(n->b_right, out);
}

std::vector<struct buf *> queue_of(struct bufv *bv)
{
	std::vector<struct buf *> v;
	struct buf *bp;
	TAILQ_FOREACH(bp, &bv->bv_hd, b_bolink)
		v.push_back(bp);
	return v;
}

// Random inserts, removals and lookups over both lists, with copies and
// negative (metadata) blocks: each list's queue and tree hold the model's
// buffers in key order, and lookups find the regular buffer only.
TEST(BufLists, MatchAnOrderedModel)
{
	std::mt19937 rng(37);
	struct bufobj bo{};
	bufobj_init(&bo, nullptr);
	std::vector<struct buf> bufs(400);
	std::map<Key, struct buf *> model[2];   // clean, dirty
	std::vector<struct buf *> free_bufs;
	for (auto &b : bufs)
		free_bufs.push_back(&b);

	for (int op = 0; op < 20000; op++) {
		int r = (int)(rng() % 10);
		int64_t blk = (int64_t)(rng() % 120) - 40;
		int copy = (rng() % 4) == 0;
		int list = (int)(rng() % 2);
		if (r < 5 && !free_bufs.empty()) {
			if (model[0].count({blk, copy}) || model[1].count({blk, copy}))
				continue;
			struct buf *bp = free_bufs.back();
			free_bufs.pop_back();
			*bp = {};
			bp->b_lblkno = blk;
			bp->b_listflags = copy ? BX_BKGRDMARKER : 0;
			bp->b_bufobj = &bo;
			buf_vlist_add(bp, &bo, list ? BX_VNDIRTY : BX_VNCLEAN);
			model[list][{blk, copy}] = bp;
			ASSERT_EQ(list ? bo.bo_dirty.bv_root : bo.bo_clean.bv_root, bp);
		} else if (r < 8) {
			auto &m = model[list];
			if (m.empty())
				continue;
			auto it = m.begin();
			std::advance(it, rng() % m.size());
			struct buf *bp = it->second;
			buf_vlist_remove(bp);
			EXPECT_EQ(bp->b_listflags & (BX_VNDIRTY | BX_VNCLEAN), 0);
			m.erase(it);
			free_bufs.push_back(bp);
		} else {
			struct buf *want = nullptr;
			if (model[0].count({blk, 0}))
				want = model[0][{blk, 0}];
			else if (model[1].count({blk, 0}))
				want = model[1][{blk, 0}];
			ASSERT_EQ(gbincore(&bo, blk), want) << "block " << blk;
		}
		if (op % 97 == 0 || op == 19999) {
			for (int l = 0; l < 2; l++) {
				struct bufv *bv = l ? &bo.bo_dirty : &bo.bo_clean;
				std::vector<struct buf *> expect;
				for (auto &kv : model[l])
					expect.push_back(kv.second);
				ASSERT_EQ(queue_of(bv), expect);
				std::vector<struct buf *> tree;
				inorder(bv->bv_root, tree);
				ASSERT_EQ(tree, expect);
				ASSERT_EQ(bv->bv_cnt, (int)expect.size());
			}
		}
	}
}

extern "C" int syncer_worklist_len;

// A buffer object goes on the syncer's wheel with its first dirty buffer
// and leaves it with its last, whether that becomes clean or is detached;
// delays past the wheel are cut to its last slot but one.
TEST(BufLists, TheWheelFollowsTheDirtyBuffers)
{
	fake::reset();
	fake::locks_reset();
	while (mtx_owned(&Giant))
		mtx_unlock(&Giant);
	struct vnode *vp = test_vnode(VREG);
	struct bufobj *bo = &vp->v_bufobj;
	struct buf bp{};
	mtx_lock(&vp->v_interlock);
	bgetvp(vp, &bp);
	mtx_unlock(&vp->v_interlock);
	EXPECT_EQ(vp->v_holdcnt, 2);  // the buffer holds the vnode
	int len = syncer_worklist_len;
	EXPECT_FALSE(bo->bo_flag & BO_ONWORKLST);
	bp.b_flags |= B_DELWRI;
	reassignbuf(&bp);
	EXPECT_TRUE(bo->bo_flag & BO_ONWORKLST);
	EXPECT_EQ(syncer_worklist_len, len + 1);
	EXPECT_TRUE(bp.b_listflags & BX_VNDIRTY);
	bp.b_flags &= ~B_DELWRI;
	reassignbuf(&bp);
	EXPECT_FALSE(bo->bo_flag & BO_ONWORKLST);
	EXPECT_EQ(syncer_worklist_len, len);
	bp.b_flags |= B_DELWRI;
	reassignbuf(&bp);
	EXPECT_EQ(syncer_worklist_len, len + 1);
	brelvp(&bp);  // the last dirty buffer leaves with it
	EXPECT_FALSE(bo->bo_flag & BO_ONWORKLST);
	EXPECT_EQ(syncer_worklist_len, len);
	EXPECT_EQ(bp.b_vp, nullptr);
	EXPECT_EQ(bp.b_bufobj, nullptr);
	EXPECT_EQ(vp->v_holdcnt, 1);
	test_vnode_free(vp);

	struct bufobj a{}, b{};
	vn_syncer_add_to_worklist(&a, 30);
	vn_syncer_add_to_worklist(&b, 1000);  // cut to 30: the same slot, ahead of a
	EXPECT_EQ(LIST_NEXT(&b, bo_synclist), &a);
	EXPECT_EQ(syncer_worklist_len, len + 2);
	vn_syncer_add_to_worklist(&a, 3);     // moved, not counted again
	EXPECT_EQ(syncer_worklist_len, len + 2);
	EXPECT_EQ(LIST_NEXT(&b, bo_synclist), nullptr);
	vn_syncer_remove_from_worklist(&a);
	vn_syncer_remove_from_worklist(&b);
	EXPECT_EQ(syncer_worklist_len, len);
	EXPECT_FALSE((a.bo_flag | b.bo_flag) & BO_ONWORKLST);
}

TEST(BufLists, ACopyFollowsItsBufferAndIsNeverFound)
{
	struct bufobj bo{};
	bufobj_init(&bo, nullptr);
	struct buf reg{}, copy{}, other{};
	reg.b_lblkno = copy.b_lblkno = 7;
	other.b_lblkno = 8;
	copy.b_listflags = BX_BKGRDMARKER;
	for (struct buf *bp : {&copy, &other, &reg}) {
		bp->b_bufobj = &bo;
		buf_vlist_add(bp, &bo, BX_VNCLEAN);
	}
	EXPECT_EQ(queue_of(&bo.bo_clean), (std::vector<struct buf *>{&reg, &copy, &other}));
	EXPECT_EQ(gbincore(&bo, 7), &reg);
	buf_vlist_remove(&reg);
	EXPECT_EQ(gbincore(&bo, 7), nullptr);
	EXPECT_EQ(buf_splay(7, BX_BKGRDMARKER, bo.bo_clean.bv_root), &copy);
}

// ---- Sizing -----------------------------------------------------------------

struct BufCache : ::testing::Test {
	int sv_nbuf = nbuf, sv_nswbuf = nswbuf, sv_maxbcache = maxbcache;
	struct buf *sv_buf = buf, *sv_swbuf = swbuf;
	void SetUp() override
	{
		fake::reset();
		fake::locks_reset();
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
	}
	void TearDown() override
	{
		for (struct mtx *m : {&bqlock, &rbreqlock, &nblock, &bdlock, &bdonelock})
			if (mtx_initialized(m))
				mtx_destroy(m);
		mtx_destroy(&vm_page_queue_mtx);
		mtx_destroy(&vm_page_queue_free_mtx);
		mtx_destroy(&vm_object_list_mtx);
		mtx_destroy(&kernel_object->mtx);
		mtx_destroy(&kmem_object->mtx);
		nbuf = sv_nbuf;
		nswbuf = sv_nswbuf;
		maxbcache = sv_maxbcache;
		buf = sv_buf;
		swbuf = sv_swbuf;
		kfix::leave();
		fake::reset();
	}
};

TEST_F(BufCache, HeaderCountsFromMemory)
{
	// Memory in 4 KB pages.
	struct Row { long pages; int maxbcache; int nbuf, nswbuf; } rows[] = {
	    {64 * 256, 0, 1010, 252},
	    {256 * 256, 0, 2302, 256},
	    {256 * 256, 16 << 20, 1024, 256},
	    {4 * 256, 0, 50, 16},
	    // A buffer-cache limit below one buffer's space: the floor holds.
	    {64 * 256, 4096, 50, 16},
	    // 1023 steps of 64 KB above 4 MB, not yet the cap of 1024, and
	    // 4032 KB above 64 MB: 25 more.
	    {17392, 0, 1098, 256},
	    // 160 KB above 64 MB is the first that adds one.
	    {16424, 0, 1013, 253},
	};
	for (const Row &r : rows) {
		nbuf = 0;
		maxbcache = r.maxbcache;
		caddr_t base = (caddr_t)(uintptr_t)0x10000;
		caddr_t end = kern_vfs_bio_buffer_alloc(base, r.pages);
		EXPECT_EQ(nbuf, r.nbuf) << r.pages << " pages";
		EXPECT_EQ(nswbuf, r.nswbuf) << r.pages << " pages";
		EXPECT_EQ((caddr_t)swbuf, base);
		EXPECT_EQ(buf, swbuf + nswbuf);   // the pager's headers come first
		EXPECT_EQ(end, (caddr_t)(buf + nbuf));
	}
	// A tuned count is kept; the pager's share is a quarter of it below
	// 1024 headers, at least 16.
	struct Tuned { int nbuf, nswbuf; } tuned[] = {
	    {1023, 255}, {1024, 256}, {60, 16}, {68, 17}, {5000, 256}};
	for (const Tuned &t : tuned) {
		nbuf = t.nbuf;
		maxbcache = 0;
		kern_vfs_bio_buffer_alloc((caddr_t)(uintptr_t)0x10000, 64 * 256);
		EXPECT_EQ(nbuf, t.nbuf);
		EXPECT_EQ(nswbuf, t.nswbuf) << t.nbuf << " headers";
	}
}

TEST_F(BufCache, LimitsFromTheHeaderCount)
{
	struct Row {
		int nbuf;
		long maxspace, hispace, lospace, mallocspace;
		int hidirty, thresh, lodirty, lofree, hifree;
	} rows[] = {
	    {1010, 16547840, 15892480, 15826944, 794624, 272, 244, 136, 61, 122},
	    // Few buffers: the dirty limit halves until its buffers fit three
	    // quarters of hibufspace; the threshold keeps the first value.
	    {40, 655360, 491520, 425984, 24576, 15, 27, 7, 7, 14},
	    // Either side of where ten 64 KB blocks below the cache become
	    // less than a quarter of it (160 headers).
	    {150, 2457600, 1843200, 1777664, 92160, 57, 51, 28, 13, 26},
	    {170, 2785280, 2129920, 2064384, 106496, 62, 55, 31, 14, 28},
	    // Dirty buffers filling more than half but not three quarters of
	    // hibufspace: no halving.
	    {100, 1638400, 1228800, 1163264, 61440, 45, 40, 22, 10, 20},
	};
	for (const Row &r : rows) {
		std::vector<struct buf> hdrs((size_t)r.nbuf);
		// Headers start as whatever the memory held.
		memset((void *)hdrs.data(), 0xa5, hdrs.size() * sizeof(struct buf));
		nbuf = r.nbuf;
		buf = hdrs.data();
		numdirtybuffers = 7;
		for (struct mtx *m : {&bqlock, &rbreqlock, &nblock, &bdlock, &bdonelock})
			if (mtx_initialized(m))
				mtx_destroy(m);
		bufinit();
		EXPECT_EQ(maxbufspace, r.maxspace);
		EXPECT_EQ(hibufspace, r.hispace);
		EXPECT_EQ(lobufspace, r.lospace);
		EXPECT_EQ(maxbufmallocspace, r.mallocspace);
		EXPECT_EQ(hidirtybuffers, r.hidirty);
		EXPECT_EQ(dirtybufthresh, r.thresh);
		EXPECT_EQ(lodirtybuffers, r.lodirty);
		EXPECT_EQ(lofreebuffers, r.lofree);
		EXPECT_EQ(hifreebuffers, r.hifree);
		EXPECT_EQ(numfreebuffers, r.nbuf);
		EXPECT_EQ(numdirtybuffers, 0);
		EXPECT_EQ(lorunningspace, 524288);
		EXPECT_EQ(hirunningspace, 1048576);
		ASSERT_NE(bogus_page, nullptr);
		EXPECT_EQ(bogus_page->object, nullptr);
		int n = 0;
		struct buf *bp;
		TAILQ_FOREACH(bp, &bufqueues[QUEUE_EMPTY], b_freelist) {
			EXPECT_EQ(bp, &buf[n]) << "in header order";
			EXPECT_EQ(bp->b_flags, (uint32_t)B_INVAL);
			EXPECT_EQ(bp->b_qindex, QUEUE_EMPTY);
			EXPECT_EQ(bp->b_objflags, 0u);
			EXPECT_EQ(bp->b_listflags, 0);
			EXPECT_EQ(bp->b_rcred, nullptr);
			EXPECT_EQ(bp->b_wcred, nullptr);
			EXPECT_EQ(bp->b_bufobj, nullptr);
			EXPECT_EQ(bp->b_npages, 0);
			EXPECT_TRUE(LIST_EMPTY(&bp->b_dep));
			EXPECT_EQ(BUF_REFCNT(bp), 0);
			EXPECT_EQ(bp->b_lock.lk_wmesg, buf_wmesg);
			n++;
			if (n > r.nbuf)
				break;
		}
		EXPECT_EQ(n, r.nbuf);
		buf = nullptr;
	}
}

// ---- Memory and release ----------------------------------------------------

// Buffers whose address space is a window of host memory.
struct BufMem : BufCache {
	std::vector<char> window = std::vector<char>(BKVASIZE * 8 + PAGE_SIZE);
	std::vector<struct buf> hdrs = std::vector<struct buf>(8);
	long sv_max = maxbufmallocspace;

	void SetUp() override
	{
		BufCache::SetUp();
		nbuf = 0;
		bufinit();
		maxbufmallocspace = 1 << 20;
		bufmallocspace = 0;
		vm_offset_t lo = round_page((vm_offset_t)window.data());
		fake::qmap_window_lo = lo;
		fake::qmap_window_hi = lo + BKVASIZE * 8;
		fake::qmap_entered = 0;
		for (size_t i = 0; i < hdrs.size(); i++) {
			struct buf *bp = &hdrs[i];
			BUF_LOCKINIT(bp);
			LIST_INIT(&bp->b_dep);
			bp->b_kvabase = (caddr_t)(lo + i * BKVASIZE);
			bp->b_kvasize = BKVASIZE;
			bp->b_data = bp->b_kvabase;
			bp->b_saveaddr = bp->b_kvabase;
			bp->b_offset = -1;
			BUF_LOCK(bp, LK_EXCLUSIVE, nullptr);
		}
	}
	void TearDown() override
	{
		maxbufmallocspace = sv_max;
		fake::qmap_window_lo = fake::qmap_window_hi = 0;
		fake::qmap_entered = 0;   // re-entered pages count again: nothing for the next user
		BufCache::TearDown();
	}
};

TEST_F(BufMem, SmallBufferMovesFromMallocToAPage)
{
	struct buf *bp = &hdrs[0];
	allocbuf(bp, 1000);
	EXPECT_TRUE(bp->b_flags & B_MALLOC);
	EXPECT_EQ(bp->b_bufsize, 1024);
	EXPECT_EQ(bp->b_bcount, 1000);
	EXPECT_EQ(bufmallocspace, 1024);
	EXPECT_NE(bp->b_data, bp->b_kvabase);
	for (int i = 0; i < 1000; i++)
		bp->b_data[i] = (char)(i * 3);

	allocbuf(bp, 3000);
	EXPECT_FALSE(bp->b_flags & B_MALLOC);
	EXPECT_EQ(bp->b_data, bp->b_kvabase);
	EXPECT_EQ(bp->b_bufsize, PAGE_SIZE);
	EXPECT_EQ(bp->b_bcount, 3000);
	EXPECT_EQ(bp->b_npages, 1);
	EXPECT_EQ(bufmallocspace, 0);
	EXPECT_EQ(fake::qmap_entered, 1);
	bool kept = true;
	for (int i = 0; i < 1000; i++)
		kept &= bp->b_data[i] == (char)(i * 3);
	EXPECT_TRUE(kept);

	allocbuf(bp, 0);
	EXPECT_EQ(bp->b_npages, 0);
	EXPECT_EQ(bp->b_bufsize, 0);
	EXPECT_EQ(fake::qmap_entered, 0);
}

// Malloc'ed memory is for buffers of at most 2048 bytes, within its budget.
TEST_F(BufMem, OnlySmallBuffersWithinTheBudgetAreMalloced)
{
	struct buf *bp = &hdrs[0];
	struct Row {
		int size;
		bool full;  // the budget used up
		bool malloced;
		int bufsize;
	} rows[] = {
	    {2048, false, true, 2048},
	    {2000, false, true, 2048},      // rounded to 512
	    {2049, false, false, PAGE_SIZE},
	    {100, true, false, PAGE_SIZE},
	};
	long saved = bufmallocspace;
	for (const Row &r : rows) {
		bufmallocspace = r.full ? maxbufmallocspace : 0;
		allocbuf(bp, r.size);
		EXPECT_EQ((bp->b_flags & B_MALLOC) != 0, r.malloced) << r.size;
		EXPECT_EQ(bp->b_bufsize, r.bufsize) << r.size;
		allocbuf(bp, 0);
	}
	bufmallocspace = saved;
}

TEST_F(BufMem, MallocBufferShrunkToNothingGivesItsMemoryBack)
{
	struct buf *bp = &hdrs[1];
	allocbuf(bp, 600);
	caddr_t mem = bp->b_data;
	allocbuf(bp, 100);   // shrinking only changes the count
	EXPECT_EQ(bp->b_bufsize, 1024);
	EXPECT_EQ(bp->b_bcount, 100);
	// Growing again within the same 512-byte rounding keeps the memory.
	EXPECT_EQ(allocbuf(bp, 1000), 1);
	EXPECT_TRUE(bp->b_flags & B_MALLOC);
	EXPECT_EQ(bp->b_data, mem);
	EXPECT_EQ(bp->b_bufsize, 1024);
	EXPECT_EQ(bp->b_bcount, 1000);
	EXPECT_EQ(bufmallocspace, 1024);
	EXPECT_EQ(allocbuf(bp, 0), 1);
	EXPECT_EQ(bp->b_data, bp->b_kvabase);
	EXPECT_EQ(bp->b_saveaddr, bp->b_kvabase);
	EXPECT_EQ(bp->b_bufsize, 0);
	EXPECT_EQ(bp->b_bcount, 0);
	EXPECT_FALSE(bp->b_flags & B_MALLOC);
	EXPECT_EQ(bufmallocspace, 0);
}

// Memory of a buffer too big for malloc comes and goes in whole pages,
// up to the buffer's whole address range.
TEST_F(BufMem, PageBackedBufferGrowsAndShrinksByWholePages)
{
	struct buf *bp = &hdrs[2];
	struct Row {
		int size, pages;
	} rows[] = {
	    {3 * PAGE_SIZE, 3},
	    {PAGE_SIZE + 1, 2},      // the third page goes
	    {BKVASIZE, BKVASIZE / PAGE_SIZE}, // the whole range: not too small
	    {2 * PAGE_SIZE, 2},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.size);
		EXPECT_EQ(allocbuf(bp, r.size), 1);
		EXPECT_FALSE(bp->b_flags & B_MALLOC);
		EXPECT_EQ(bp->b_data, bp->b_kvabase);
		EXPECT_EQ(bp->b_npages, r.pages);
		EXPECT_EQ(bp->b_bufsize, r.pages * PAGE_SIZE);
		EXPECT_EQ(bp->b_bcount, r.size);
		EXPECT_EQ(fake::qmap_entered, r.pages);
		for (int i = 0; i < r.pages; i++)
			EXPECT_NE(bp->b_pages[i], nullptr) << i;
	}
	allocbuf(bp, 0);
	EXPECT_EQ(bp->b_npages, 0);
	EXPECT_EQ(fake::qmap_entered, 0);
}

TEST_F(BufMem, ReleaseQueuesByState)
{
	struct Row {
		const char *what;
		uint32_t flags;
		uint8_t iocmd, ioflags;
		int size;          // of the buffer's memory (0: none)
		bool kva;
		int queue;
		bool head;
		uint32_t after;    // flags the buffer then has
	} rows[] = {
	    {"clean", 0, BIO_READ, 0, 512, true, QUEUE_CLEAN, false, 0},
	    {"aged", B_AGE, BIO_READ, 0, 512, true, QUEUE_CLEAN, true, 0},
	    {"delayed write", B_DELWRI, BIO_WRITE, 0, 512, true, QUEUE_DIRTY, false, B_DELWRI},
	    {"failed write", 0, BIO_WRITE, BIO_ERROR, 512, true, QUEUE_DIRTY, false, B_DELWRI},
	    {"failed read", 0, BIO_READ, BIO_ERROR, 512, true, QUEUE_EMPTYKVA, true, B_INVAL},
	    {"invalid", B_INVAL, BIO_READ, 0, 512, true, QUEUE_EMPTYKVA, true, B_INVAL},
	    {"not to be cached", B_NOCACHE, BIO_READ, 0, 512, true, QUEUE_EMPTYKVA, true, B_INVAL},
	    {"pages to give back", B_RELBUF, BIO_READ, 0, 512, true, QUEUE_EMPTYKVA, true, B_INVAL},
	    {"no memory, reservation kept", 0, BIO_READ, 0, 0, true, QUEUE_EMPTYKVA, true, B_INVAL},
	    {"no memory, no reservation", 0, BIO_READ, 0, 0, false, QUEUE_EMPTY, true, B_INVAL},
	};
	struct buf other{};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		struct vnode *vp = test_vnode(VREG);
		struct buf *bp = &hdrs[2];
		// A buffer already on the target queue shows head or tail.
		for (auto &q : bufqueues)
			TAILQ_INIT(&q);
		other.b_qindex = (uint16_t)r.queue;
		TAILQ_INSERT_TAIL(&bufqueues[r.queue], &other, b_freelist);
		if (r.size) {
			allocbuf(bp, r.size);
			mtx_lock(&vp->v_interlock);
			bp->b_lblkno = 4;
			bgetvp(vp, bp);
			mtx_unlock(&vp->v_interlock);
			if (r.flags & B_DELWRI)
				bdirty(bp);
		}
		if (!r.kva)
			bp->b_kvasize = 0;
		bp->b_flags |= r.flags;
		bp->b_iocmd = r.iocmd;
		bp->b_ioflags = r.ioflags;
		brelse(bp);
		EXPECT_EQ(bp->b_qindex, r.queue);
		EXPECT_EQ(r.head ? TAILQ_FIRST(&bufqueues[r.queue]) : TAILQ_LAST(&bufqueues[r.queue], buflists), bp);
		EXPECT_EQ(bp->b_flags & (B_INVAL | B_DELWRI), r.after);
		EXPECT_EQ(lockcount(&bp->b_lock), 0);
		bool dirty = r.after & B_DELWRI;
		EXPECT_EQ(vp->v_bufobj.bo_dirty.bv_cnt, dirty ? 1 : 0);
		// A dirty buffer object is on the syncer's wheel, a clean one not.
		EXPECT_EQ((vp->v_bufobj.bo_flag & BO_ONWORKLST) != 0, dirty);
		EXPECT_EQ(bp->b_vp != nullptr, r.size != 0 && !(r.after & B_INVAL));

		// Take it back and leave it empty for the next row.
		BUF_LOCK(bp, LK_EXCLUSIVE, nullptr);
		mtx_lock(&bqlock);
		bremfreel(bp);
		mtx_unlock(&bqlock);
		if (bp->b_flags & B_DELWRI)
			bundirty(bp);
		if (bp->b_vp != nullptr)
			brelvp(bp);
		EXPECT_FALSE(vp->v_bufobj.bo_flag & BO_ONWORKLST);
		if (bp->b_bufsize)
			allocbuf(bp, 0);
		bp->b_flags = 0;
		bp->b_ioflags = 0;
		bp->b_kvasize = BKVASIZE;
		test_vnode_free(vp);
	}
	for (auto &q : bufqueues)
		TAILQ_INIT(&q);
}

// A buffer locked twice loses one level on release; while the system
// panics (the syncing of disks) it goes back on its queue all the same,
// as bqrelse does.
TEST_F(BufMem, RecursivelyLockedReleaseAndPanicking)
{
	for (bool panicking : {false, true}) {
		SCOPED_TRACE(panicking ? "panicking" : "running");
		for (auto &q : bufqueues)
			TAILQ_INIT(&q);
		struct buf *bp = &hdrs[3];
		ASSERT_EQ(BUF_LOCK(bp, LK_EXCLUSIVE | LK_CANRECURSE, nullptr), 0);
		ASSERT_EQ(lockcount(&bp->b_lock), 2);
		if (panicking)
			panicstr = "test";
		brelse(bp);
		panicstr = nullptr;
		EXPECT_EQ(bp->b_qindex != QUEUE_NONE, panicking);
		if (panicking) {
			// Lock requests do nothing while panicking: let go here.
			while (lockcount(&bp->b_lock) > 0)
				BUF_UNLOCK(bp);
		} else {
			EXPECT_EQ(lockcount(&bp->b_lock), 1);
			brelse(bp);
		}
		EXPECT_EQ(lockcount(&bp->b_lock), 0);
		EXPECT_NE(bp->b_qindex, QUEUE_NONE);
		BUF_LOCK(bp, LK_EXCLUSIVE, nullptr);
		mtx_lock(&bqlock);
		bremfreel(bp);
		mtx_unlock(&bqlock);
		bp->b_flags = 0;
	}
	for (auto &q : bufqueues)
		TAILQ_INIT(&q);
}

TEST_F(BufMem, WaitResults)
{
	struct Row { uint32_t flags; uint8_t ioflags; int error, want; uint32_t after; } rows[] = {
	    {B_DONE, 0, 0, 0, B_DONE},
	    {B_DONE | B_EINTR, 0, 0, EINTR, B_DONE},        // reported once
	    {B_DONE, BIO_ERROR, 0, EIO, B_DONE},
	    {B_DONE, BIO_ERROR, ENXIO, ENXIO, B_DONE},
	};
	struct buf *bp = &hdrs[4];
	for (const Row &r : rows) {
		bp->b_flags = r.flags;
		bp->b_ioflags = r.ioflags;
		bp->b_error = r.error;
		bp->b_iocmd = BIO_READ;
		EXPECT_EQ(bufwait(bp), r.want);
		EXPECT_EQ(bp->b_flags, r.after);
	}
	bp->b_flags = 0;
	bp->b_ioflags = 0;
	bp->b_error = 0;
}

TEST_F(BufMem, DelayedWriteOfAnInvalidBufferReleasesIt)
{
	struct vnode *vp = test_vnode(VREG);
	struct buf *bp = &hdrs[5];
	allocbuf(bp, 512);
	mtx_lock(&vp->v_interlock);
	bgetvp(vp, bp);
	mtx_unlock(&vp->v_interlock);
	bp->b_flags |= B_INVAL;
	int dirty = numdirtybuffers;
	bdwrite(bp);
	EXPECT_EQ(numdirtybuffers, dirty);
	EXPECT_FALSE(bp->b_flags & B_DELWRI);
	EXPECT_EQ(bp->b_qindex, QUEUE_EMPTYKVA);
	EXPECT_EQ(bp->b_vp, nullptr);
	EXPECT_EQ(lockcount(&bp->b_lock), 0);
	BUF_LOCK(bp, LK_EXCLUSIVE, nullptr);
	mtx_lock(&bqlock);
	bremfreel(bp);
	mtx_unlock(&bqlock);
	bp->b_flags = 0;
	test_vnode_free(vp);
}

// A writer held back by the dirty-buffer count goes on once the count
// comes down to the low mark: when a buffer is cleaned, and when a release
// invalidates a dirty buffer, also one that only drops one level of a
// buffer held twice (no other wakeup comes then). Above the low mark it
// keeps waiting. A braked writer wakes the buffer daemon.
TEST_F(BufMem, DirtyCountDownToTheLowMarkLetsBrakedWritersGo)
{
	enum How { CLEANED, INVALIDATED_TWICE_HELD };
	struct Row { const char *what; How how; int above_low; bool goes; } rows[] = {
	    {"cleaned, down to the low mark", CLEANED, 0, true},
	    {"cleaned, still above the low mark", CLEANED, 1, false},
	    {"invalidated, down to the low mark", INVALIDATED_TWICE_HELD, 0, true},
	    {"invalidated, still above the low mark", INVALIDATED_TWICE_HELD, 1, false},
	};
	buf = hdrs.data();   // the brake only acts once headers exist
	// The other threads are dispatched from the cooperative threads'
	// thread 0; the buffers stay locked by the fixture's thread.
	struct thread *me = curthread;
	auto run = [&] {
		PCPU_SET(curthread, &thread0);
		int left = fake::run();
		PCPU_SET(curthread, me);
		return left;
	};
	int sv_hi = hidirtybuffers, sv_lo = lodirtybuffers, sv_n = numdirtybuffers;
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		for (auto &q : bufqueues)
			TAILQ_INIT(&q);
		struct vnode *vp = test_vnode(VREG);
		struct buf *bp = &hdrs[6];
		allocbuf(bp, 512);
		mtx_lock(&vp->v_interlock);
		bgetvp(vp, bp);
		mtx_unlock(&vp->v_interlock);
		numdirtybuffers = 20;
		bdirty(bp);
		hidirtybuffers = numdirtybuffers;
		lodirtybuffers = numdirtybuffers - 1 - r.above_low;
		bool went = false;
		bd_request = 0;
		fake::spawn("writer", 150, [&] {
			bwillwrite();
			went = true;
		});
		EXPECT_EQ(run(), 1);
		ASSERT_FALSE(went) << "not braked";
		EXPECT_EQ(bd_request, 1) << "the braked writer wakes the daemon";

		if (r.how == CLEANED) {
			bundirty(bp);
		} else {
			ASSERT_EQ(BUF_LOCK(bp, LK_EXCLUSIVE | LK_CANRECURSE, nullptr), 0);
			bp->b_flags |= B_INVAL;
			brelse(bp);
		}
		EXPECT_EQ(lockcount(&bp->b_lock), 1);
		EXPECT_EQ(numdirtybuffers, lodirtybuffers + r.above_low);
		EXPECT_FALSE(bp->b_flags & B_DELWRI);
		run();
		EXPECT_EQ(went, r.goes);
		if (!went) {
			mtx_lock(&nblock);
			wakeup(&needsbuffer);
			mtx_unlock(&nblock);
			EXPECT_EQ(run(), 0);
		}
		bp->b_flags |= B_INVAL;
		brelse(bp);
		BUF_LOCK(bp, LK_EXCLUSIVE, nullptr);
		mtx_lock(&bqlock);
		bremfreel(bp);
		mtx_unlock(&bqlock);
		bp->b_flags = 0;
		needsbuffer = 0;
		test_vnode_free(vp);
	}
	hidirtybuffers = sv_hi;
	lodirtybuffers = sv_lo;
	numdirtybuffers = sv_n;
	for (auto &q : bufqueues)
		TAILQ_INIT(&q);
}

// Dirtying a buffer wakes the buffer daemon once the dirty count reaches
// halfway from the low to the high mark; so does a delayed write of a
// buffer that was dirty already.
TEST_F(BufMem, DirtyingWakesTheDaemonHalfwayUp)
{
	struct Row {
		const char *what;
		bool already_dirty;
		int below_half;    // the count after dirtying, below the level
		int request;       // bd_request after
	} rows[] = {
	    {"dirtied, at the level", false, 0, 1},
	    {"dirtied, below it", false, 1, 0},
	    {"written delayed again, at the level", true, 0, 1},
	    {"written delayed again, below it", true, 1, 0},
	};
	int sv_hi = hidirtybuffers, sv_lo = lodirtybuffers, sv_n = numdirtybuffers;
	int sv_req = bd_request;
	hidirtybuffers = 40;
	lodirtybuffers = 20;
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		for (auto &q : bufqueues)
			TAILQ_INIT(&q);
		struct vnode *vp = test_vnode(VREG);
		struct buf *bp = &hdrs[6];
		allocbuf(bp, 512);
		mtx_lock(&vp->v_interlock);
		bp->b_lblkno = 3;
		bgetvp(vp, bp);
		mtx_unlock(&vp->v_interlock);
		bp->b_blkno = 1000;   // mapped already
		int level = (20 + 40) / 2;
		numdirtybuffers = level - r.below_half - 1;
		if (r.already_dirty)
			bdirty(bp);
		bd_request = 0;
		if (r.already_dirty)
			bdwrite(bp);
		else
			bdirty(bp);
		EXPECT_EQ(numdirtybuffers, level - r.below_half);
		EXPECT_EQ(bd_request, r.request);
		if (!r.already_dirty)
			bqrelse(bp);
		BUF_LOCK(bp, LK_EXCLUSIVE, nullptr);
		mtx_lock(&bqlock);
		bremfreel(bp);
		mtx_unlock(&bqlock);
		bundirty(bp);
		brelvp(bp);
		allocbuf(bp, 0);
		bp->b_flags = 0;
		test_vnode_free(vp);
	}
	hidirtybuffers = sv_hi;
	lodirtybuffers = sv_lo;
	numdirtybuffers = sv_n;
	bd_request = sv_req;
	for (auto &q : bufqueues)
		TAILQ_INIT(&q);
}

// A VMIO buffer grown over pages already valid stays valid; a range with
// an invalid block does not.
TEST_F(BufMem, VmioBufferIsValidOnlyOverValidPages)
{
	vm_object_t obj = vm_object_allocate(OBJTYPE_DEFAULT, 8);
	struct vnode *vp = test_vnode(VREG);
	vp->v_object = obj;
	VM_OBJECT_LOCK(obj);
	for (vm_pindex_t i = 0; i < 4; i++) {
		vm_page_t m = vm_page_alloc(obj, i, VM_ALLOC_NORMAL | VM_ALLOC_NO_BUSY);
		ASSERT_NE(m, nullptr);
		m->valid = i == 3 ? 0x7f : VM_PAGE_BITS_ALL;  // one block missing
	}
	VM_OBJECT_UNLOCK(obj);
	struct { int64_t offset; bool cache; } rows[] = {{0, true}, {2 * PAGE_SIZE, false}};
	int i = 6;
	for (auto &r : rows) {
		struct buf *bp = &hdrs[(size_t)i++];
		bp->b_bufobj = &vp->v_bufobj;
		bp->b_offset = r.offset;
		bp->b_flags |= B_VMIO;
		allocbuf(bp, 2 * PAGE_SIZE);
		EXPECT_EQ(bp->b_npages, 2);
		EXPECT_EQ((bp->b_flags & B_CACHE) != 0, r.cache) << r.offset;
		EXPECT_EQ(bp->b_pages[0]->wire_count, 1);
		allocbuf(bp, 0);
		EXPECT_EQ(bp->b_npages, 0);
		bp->b_flags = 0;
		bp->b_bufobj = nullptr;
	}
	EXPECT_EQ(fake::qmap_entered, 0);   // every page entered was removed again
	vp->v_object = nullptr;
	VM_OBJECT_LOCK(obj);
	vm_object_page_remove(obj, 0, 0, 0);
	VM_OBJECT_UNLOCK(obj);
	vm_object_deallocate(obj);
	test_vnode_free(vp);
}

// Under a severe page shortage the cheap release gives a clean buffer's
// memory back as brelse does; otherwise it keeps it on the clean queue.
// Around a transfer the pages' valid bits follow the bytes the buffer
// covers: a read makes exactly its blocks valid (an already valid page
// stands aside as bogus_page meanwhile), a write marks its blocks valid
// and clean before it starts; nothing outside the buffer changes.
TEST_F(BufMem, PageValidityFollowsTheBytesOfTheTransfer)
{
	vm_object_t obj = vm_object_allocate(OBJTYPE_DEFAULT, 8);
	struct vnode *vp = test_vnode(VREG);
	vp->v_object = obj;
	vp->v_bufobj.bo_object = obj;
	struct Row {
		const char *what;
		int64_t offset;
		int size;
		bool read;
		uint8_t valid0, valid1;   // the two pages before
		uint8_t want0, want1;     // and after
		bool bogus1;              // page 1 stands aside during the read
	} rows[] = {
	    {"read of two blocks", 0, 1024, true, 0, 0, 0x03, 0, false},
	    {"read inside a page", 512, 1024, true, 0, 0, 0x06, 0, false},
	    {"read over a valid page", 0, 2 * PAGE_SIZE, true, 0, 0xff, 0xff, 0xff, true},
	    {"read ending in the next page", 3584, 1024, true, 0, 0, 0x80, 0x01, false},
	    {"write inside a page", 512, 1536, false, 0x01, 0, 0x0f, 0, false},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		vm_page_t pg[2];
		VM_OBJECT_LOCK(obj);
		for (vm_pindex_t i = 0; i < 2; i++) {
			pg[i] = vm_page_alloc(obj, i, VM_ALLOC_NORMAL | VM_ALLOC_NO_BUSY);
			ASSERT_NE(pg[i], nullptr);
		}
		pg[0]->valid = r.valid0;
		pg[1]->valid = r.valid1;
		VM_OBJECT_UNLOCK(obj);
		struct buf *bp = &hdrs[5];
		bp->b_bufobj = &vp->v_bufobj;
		bp->b_vp = vp;
		bp->b_offset = r.offset;
		bp->b_flags = B_VMIO;
		bp->b_ioflags = 0;
		allocbuf(bp, r.size);
		EXPECT_FALSE(bp->b_flags & B_CACHE);
		bp->b_iocmd = r.read ? BIO_READ : BIO_WRITE;
		vfs_busy_pages(bp, r.read ? 0 : 1);
		if (bp->b_npages > 1) {
			EXPECT_EQ(bp->b_pages[1] == bogus_page, r.bogus1);
		}
		if (r.read) {
			bp->b_resid = 0;
			bufdone(bp);    // synchronous: completes with bdone
			EXPECT_TRUE(bp->b_flags & B_DONE);
			EXPECT_TRUE(bp->b_flags & B_CACHE);
		} else {
			EXPECT_EQ(pg[0]->dirty & 0x0e, 0);
			vfs_unbusy_pages(bp);   // not started after all
		}
		for (int i = 0; i < bp->b_npages; i++) {
			EXPECT_EQ(bp->b_pages[i], pg[i]) << i;
			EXPECT_EQ(pg[i]->busy, 0) << i;
		}
		EXPECT_EQ(obj->paging_in_progress, 0);
		EXPECT_EQ(pg[0]->valid, r.want0);
		EXPECT_EQ(pg[1]->valid, r.want1);
		allocbuf(bp, 0);
		bp->b_flags = 0;
		bp->b_bufobj = nullptr;
		bp->b_vp = nullptr;
		VM_OBJECT_LOCK(obj);
		vm_object_page_remove(obj, 0, 0, 0);
		VM_OBJECT_UNLOCK(obj);
	}
	vp->v_object = nullptr;
	vp->v_bufobj.bo_object = nullptr;
	vm_object_deallocate(obj);
	test_vnode_free(vp);
}

// Pages dirtied through a mapping widen the buffer's dirty range to the
// whole pages holding them (clipped at the buffer's end), when the object
// says it may hold such pages.
TEST_F(BufMem, MappedDirtyPagesWidenTheDirtyRange)
{
	vm_object_t obj = vm_object_allocate(OBJTYPE_DEFAULT, 8);
	struct vnode *vp = test_vnode(VREG);
	vp->v_object = obj;
	vp->v_bufobj.bo_object = obj;
	struct Row {
		const char *what;
		int objflags;
		int size;
		uint8_t dirty[3];
		int off, end;         // before
		int want_off, want_end;
	} rows[] = {
	    {"middle page", OBJ_MAYBE_DIRTY | OBJ_WRITEABLE, 3 * PAGE_SIZE, {0, 0x0f, 0}, 9000, 9100,
	     PAGE_SIZE, 9100},
	    {"first and last pages", OBJ_MAYBE_DIRTY | OBJ_WRITEABLE, 3 * PAGE_SIZE, {0x80, 0, 1},
	     5000, 5100, 0, 3 * PAGE_SIZE},
	    {"clipped at the end", OBJ_MAYBE_DIRTY | OBJ_WRITEABLE, 2 * PAGE_SIZE + 100, {0, 0, 1},
	     100, 200, 100, 2 * PAGE_SIZE + 100},
	    {"a clean pass running", OBJ_CLEANING, 3 * PAGE_SIZE, {0, 0x0f, 0}, 9000, 9100,
	     PAGE_SIZE, 9100},
	    {"object never written", 0, 3 * PAGE_SIZE, {0, 0x0f, 0}, 9000, 9100, 9000, 9100},
	    {"nothing dirty", OBJ_MAYBE_DIRTY | OBJ_WRITEABLE, 3 * PAGE_SIZE, {0, 0, 0}, 9000, 9100,
	     9000, 9100},
	};
	fake::page_modified = false;
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		struct buf *bp = &hdrs[4];
		bp->b_bufobj = &vp->v_bufobj;
		bp->b_vp = vp;
		bp->b_offset = 0;
		bp->b_flags = B_VMIO;
		allocbuf(bp, r.size);
		ASSERT_EQ(bp->b_npages, 3);
		for (int i = 0; i < 3; i++)
			bp->b_pages[i]->dirty = r.dirty[i];
		obj->flags = (obj->flags & ~(OBJ_MAYBE_DIRTY | OBJ_WRITEABLE | OBJ_CLEANING)) | r.objflags;
		bp->b_dirtyoff = r.off;
		bp->b_dirtyend = r.end;
		vfs_setdirty(bp);
		EXPECT_EQ(bp->b_dirtyoff, r.want_off);
		EXPECT_EQ(bp->b_dirtyend, r.want_end);
		for (int i = 0; i < 3; i++)
			bp->b_pages[i]->dirty = 0;
		allocbuf(bp, 0);
		bp->b_flags = 0;
		bp->b_bufobj = nullptr;
		bp->b_vp = nullptr;
	}
	obj->flags &= ~(OBJ_MAYBE_DIRTY | OBJ_WRITEABLE | OBJ_CLEANING);
	VM_OBJECT_LOCK(obj);
	vm_object_page_remove(obj, 0, 0, 0);
	VM_OBJECT_UNLOCK(obj);
	vp->v_object = nullptr;
	vp->v_bufobj.bo_object = nullptr;
	vm_object_deallocate(obj);
	test_vnode_free(vp);
}

TEST_F(BufMem, QuickReleaseUnderPageShortage)
{
	struct { u_int severe; int queue; bool kept; } rows[] = {
	    {0, QUEUE_CLEAN, true},
	    {1u << 30, QUEUE_EMPTYKVA, false},
	};
	u_int saved = cnt.v_free_severe;
	for (auto &r : rows) {
		struct vnode *vp = test_vnode(VREG);
		struct buf *bp = &hdrs[7];
		allocbuf(bp, 512);
		mtx_lock(&vp->v_interlock);
		bgetvp(vp, bp);
		mtx_unlock(&vp->v_interlock);
		cnt.v_free_severe = r.severe;
		bqrelse(bp);
		cnt.v_free_severe = saved;
		EXPECT_EQ(bp->b_qindex, r.queue) << r.severe;
		EXPECT_EQ(bp->b_bufsize != 0, r.kept);
		EXPECT_EQ(bp->b_vp != nullptr, r.kept);
		BUF_LOCK(bp, LK_EXCLUSIVE, nullptr);
		mtx_lock(&bqlock);
		bremfreel(bp);
		mtx_unlock(&bqlock);
		if (bp->b_vp != nullptr)
			brelvp(bp);
		if (bp->b_bufsize)
			allocbuf(bp, 0);
		bp->b_flags = 0;
		test_vnode_free(vp);
	}
}

TEST_F(BufMem, ShowBuffer)
{
	fake::console.clear();
	db_show_buffer(0, 0, 0, "");
	EXPECT_EQ(fake::console, "usage: show buffer <addr>\n");

	struct buf *bp = &hdrs[3];
	allocbuf(bp, 1000);
	bp->b_flags |= B_DELWRI | B_CACHE;
	bp->b_blkno = 12;
	fake::console.clear();
	db_show_buffer((int)(uintptr_t)bp, 1, 0, "");
	char want[512];
	snprintf(want, sizeof(want),
		 "buf at %p\nb_flags = 0x100a0<malloc,delwri,cache>\n"
		 "b_error = 0, b_bufsize = 1024, b_bcount = 1000, b_resid = 0\n"
		 "b_bufobj = (%p), b_data = %p, b_blkno = 12\n",
		 (void *)bp, (void *)nullptr, (void *)bp->b_data);
	EXPECT_EQ(fake::console.substr(0, strlen(want)), want);
	EXPECT_NE(fake::console.find("lock type bufwait: EXCL"), std::string::npos);
	bp->b_flags &= ~(B_DELWRI | B_CACHE);
	allocbuf(bp, 0);
}

} // namespace
