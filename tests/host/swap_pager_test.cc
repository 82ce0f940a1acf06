// Swap metadata and swap space over a fake physical memory and devices
// whose transfers must never start: the 32-page records, haspage's runs,
// the space states and their messages, device ranges and the size cap,
// round robin, reservations and the move of blocks between objects.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "fake_threads.h"
#include "fakes.h"
#include "kern_fixture.h"

#include "sys/buf.h"
#include "sys/systm.h"
#include "sys/vmmeter.h"
#include "vm/swap_pager.h"
#include "vm/uma.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pager.h"

extern "C" struct mtx bdonelock, rbreqlock;

namespace fake {
extern std::vector<unsigned char> physmem_bytes;
extern vm_offset_t qmap_window_lo, qmap_window_hi;
extern int qmap_entered;
}

namespace {

void no_strategy(struct buf *, struct swdevt *)
{
	ADD_FAILURE() << "no transfer may start here";
}
void no_close(struct thread *, struct swdevt *) {}

class SwapPager : public ::testing::Test {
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
		static bool once;
		if (!once) {
			once = true;
			swap_pager_init();
		}
		// A small hash and a zone of ordinary slabs for each case.
		swap_zone = uma_zcreate("SWAPMETA", sizeof(struct swblock), nullptr, nullptr,
		    nullptr, nullptr, UMA_ALIGN_PTR, 0);
		swhash = (struct swblock **)malloc(sizeof(struct swblock *) * 16, M_VMPGDATA,
		    M_WAITOK | M_ZERO);
		swhash_mask = 15;
		swap_pager_avail = cur_swap_used = peak_swap_used = nswapdev = 0;
		swap_pager_full = 2;
		swap_pager_almost_full = 1;
		TAILQ_INIT(&swtailq);
		swdevhd = nullptr;
		fake::console.clear();
		unowned_at_start = fake::unowned_unlocks;
	}
	void TearDown() override
	{
		// Every lock the pager took it also let go, and none it did not take.
		EXPECT_EQ(fake::unowned_unlocks, unowned_at_start);
		EXPECT_TRUE(mtx_unowned(&swhash_mtx));
		EXPECT_TRUE(mtx_unowned(&sw_dev_mtx));
		EXPECT_TRUE(mtx_unowned(&vm_page_queue_mtx));
		if (mtx_initialized(&pbuf_mtx))
			EXPECT_TRUE(mtx_unowned(&pbuf_mtx));
		for (vm_object_t o : objects) {
			VM_OBJECT_LOCK(o);
			swp_pager_meta_free_all(o);
			VM_OBJECT_UNLOCK(o);
			o->type = OBJTYPE_DEFAULT;
			vm_object_deallocate(o);
		}
		struct swdevt *sp;
		while ((sp = TAILQ_FIRST(&swtailq)) != nullptr) {
			TAILQ_REMOVE(&swtailq, sp, sw_list);
			blist_destroy(sp->sw_blist);
			free(sp, M_VMPGDATA);
		}
		free(swhash, M_VMPGDATA);
		swhash = nullptr;
		swap_zone = nullptr;
		mtx_destroy(&vm_page_queue_mtx);
		mtx_destroy(&vm_page_queue_free_mtx);
		mtx_destroy(&vm_object_list_mtx);
		mtx_destroy(&kernel_object->mtx);
		mtx_destroy(&kmem_object->mtx);
		kfix::leave();
		fake::reset();
	}

	std::vector<vm_object_t> objects;
	int unowned_at_start = 0;

	vm_object_t object(vm_pindex_t pages = 64)
	{
		vm_object_t o = vm_object_allocate(OBJTYPE_DEFAULT, pages);
		objects.push_back(o);
		return o;
	}
	static struct swdevt *device(u_long pages, sw_strategy_t *strategy = no_strategy)
	{
		EXPECT_EQ(swaponsomething(nullptr, nullptr, pages * 8, strategy, no_close,
					  (uint32_t)-1), 0);
		return TAILQ_LAST(&swtailq, swdevhead);
	}
	static void build(vm_object_t o, vm_pindex_t p, daddr_t blk)
	{
		VM_OBJECT_LOCK(o);
		swp_pager_meta_build(o, p, blk);
		VM_OBJECT_UNLOCK(o);
	}
	static daddr_t block(vm_object_t o, vm_pindex_t p, int flags = 0)
	{
		VM_OBJECT_LOCK(o);
		daddr_t b = swp_pager_meta_ctl(o, p, flags);
		VM_OBJECT_UNLOCK(o);
		return b;
	}
	static size_t count(const std::string &text, const std::string &what)
	{
		size_t n = 0;
		for (size_t at = text.find(what); at != std::string::npos;
		     at = text.find(what, at + 1))
			n++;
		return n;
	}
};

TEST_F(SwapPager, RecordsComeAndGoWithTheirBlocks)
{
	device(256);
	vm_object_t o = object();
	// A no-block store makes a swap object without a record.
	build(o, 3, SWAP_NOBLOCK);
	EXPECT_EQ(o->type, OBJTYPE_SWAP);
	EXPECT_EQ(o->un_pager.swp.swp_bcount, 0);

	daddr_t b = swp_pager_getswapspace(2);
	ASSERT_NE(b, SWAP_NOBLOCK);
	build(o, 40, b);
	EXPECT_EQ(o->un_pager.swp.swp_bcount, 1);
	struct swblock *r = *swp_pager_hash(o, 40);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->swb_base, 32u);
	EXPECT_EQ(r->swb_count, 1);
	EXPECT_EQ(*swp_pager_hash(o, 63), r);
	EXPECT_EQ(*swp_pager_hash(o, 64), nullptr);

	// Rewriting a page frees its old block.
	build(o, 40, b + 1);
	EXPECT_EQ(cur_swap_used, 1);
	EXPECT_EQ(block(o, 40), b + 1);
	// A pop hands the block over; the record goes with its last block.
	EXPECT_EQ(block(o, 40, SWAP_META_POP), b + 1);
	EXPECT_EQ(o->un_pager.swp.swp_bcount, 0);
	EXPECT_EQ(cur_swap_used, 1);
	build(o, 40, b + 1);
	EXPECT_EQ(block(o, 40, SWAP_META_FREE), SWAP_NOBLOCK);
	EXPECT_EQ(o->un_pager.swp.swp_bcount, 0);
	EXPECT_EQ(cur_swap_used, 0);
	EXPECT_EQ(block(o, 40), SWAP_NOBLOCK);
}

// With the record zone empty, storing a block lets its locks go, waits for
// memory and starts over once a record is back.
TEST_F(SwapPager, RecordStoreWaitsForAnEmptyZone)
{
	fake::locks_reset();
	while (mtx_owned(&Giant))
		mtx_unlock(&Giant);
	unowned_at_start = fake::unowned_unlocks;
	device(1024);
	vm_object_t o = object(32 * 64);
	uma_zone_set_max(swap_zone, 1);
	int records = 0;
	for (;; records++) {
		struct swblock *r = (struct swblock *)uma_zalloc(swap_zone, M_NOWAIT);
		if (r == nullptr)
			break;
		uma_zfree(swap_zone, r);
		build(o, (vm_pindex_t)records * 32, swp_pager_getswapspace(1));
		ASSERT_LT(records, 60);
	}
	ASSERT_GT(records, 0);
	vm_pindex_t next = (vm_pindex_t)records * 32;
	daddr_t blk = swp_pager_getswapspace(1);
	auto *k = fake::spawn("writer", 120, [o, next, blk] { build(o, next, blk); });
	EXPECT_EQ(fake::run(), 1);   // waiting for memory, no lock held
	EXPECT_EQ(vm_pages_needed, 1);
	EXPECT_TRUE(mtx_unowned(&o->mtx));
	EXPECT_TRUE(mtx_unowned(&swhash_mtx));
	EXPECT_EQ(block(o, 0, SWAP_META_FREE), SWAP_NOBLOCK);   // a record goes
	vm_page_t m = vm_page_alloc(nullptr, 0, VM_ALLOC_NORMAL | VM_ALLOC_NO_OBJECT);
	ASSERT_NE(m, nullptr);
	mtx_lock(&vm_page_queue_mtx);
	vm_page_free(m);   // memory is back: the writer is woken
	mtx_unlock(&vm_page_queue_mtx);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(fake::panic_of(k), "");
	EXPECT_EQ(block(o, next), blk);
	EXPECT_EQ(o->un_pager.swp.swp_bcount, records);
}

TEST_F(SwapPager, HasPageCountsContiguousNeighbours)
{
	device(256);
	vm_object_t o = object();
	daddr_t b = swp_pager_getswapspace(32);
	// Pages 5, 6, 7 at b .. b + 2; page 4 none; page 8 out of sequence;
	// pages 20 .. 39 one run; page 0 a block of its own.
	for (int p = 5; p <= 7; p++)
		build(o, p, b + p - 5);
	build(o, 8, b + 20);
	for (int p = 20; p < 40 && p - 20 + 3 < 20; p++)
		build(o, p, b + 3 + (p - 20));
	build(o, 0, b + 30);
	struct {
		vm_pindex_t pindex;
		int has, before, after;
	} rows[] = {
	    {6, 1, 1, 1}, {5, 1, 0, 2}, {7, 1, 2, 0}, {4, 0, 0, 0},
	    {0, 1, 0, 0}, {20, 1, 0, 7}, {30, 1, 7, 6}, {36, 1, 7, 0},
	};
	for (auto &r : rows) {
		int before = -1, after = -1;
		VM_OBJECT_LOCK(o);
		int has = swap_pager_haspage(o, r.pindex, &before, &after);
		VM_OBJECT_UNLOCK(o);
		EXPECT_EQ(has, r.has) << r.pindex;
		EXPECT_EQ(before, r.before) << r.pindex;
		EXPECT_EQ(after, r.after) << r.pindex;
	}
	// A run that starts at page 0 counts page 0 among the pages before.
	vm_object_t z = object();
	daddr_t c = swp_pager_getswapspace(3);
	for (int p = 0; p < 3; p++)
		build(z, p, c + p);
	int before = -1, after = -1;
	VM_OBJECT_LOCK(z);
	EXPECT_EQ(swap_pager_haspage(z, 2, &before, &after), 1);
	VM_OBJECT_UNLOCK(z);
	EXPECT_EQ(before, 2);
	EXPECT_EQ(after, 0);
}

TEST_F(SwapPager, SpaceStatesAndTheirMessages)
{
	device(1000);
	EXPECT_EQ(swap_pager_avail, 1000);
	EXPECT_EQ(swap_pager_full, 0);
	EXPECT_EQ(swap_pager_almost_full, 0);
	std::vector<daddr_t> taken;
	while (swap_pager_avail - 32 >= 130)
		taken.push_back(swp_pager_getswapspace(32));
	while (swap_pager_avail > 130)
		taken.push_back(swp_pager_getswapspace(1));
	EXPECT_EQ(fake::console, "");
	daddr_t three = swp_pager_getswapspace(3);   // 127 left
	EXPECT_EQ(swap_pager_almost_full, 1);
	EXPECT_EQ(count(fake::console, "swap_pager: out of swap space\n"), 1u);
	swp_pager_getswapspace(1);
	EXPECT_EQ(count(fake::console, "swap_pager: out of swap space\n"), 1u);
	swp_pager_freeswapspace(three, 3);
	swp_pager_freeswapspace(taken[0], 32);
	EXPECT_EQ(swap_pager_avail, 161);
	EXPECT_EQ(swap_pager_almost_full, 1);
	for (int i = 1; i <= 10; i++)
		swp_pager_freeswapspace(taken[i], 32);   // 481
	EXPECT_EQ(swap_pager_almost_full, 1);
	swp_pager_freeswapspace(taken[11], 31);      // 512: not above the mark
	EXPECT_EQ(swap_pager_avail, 512);
	EXPECT_EQ(swap_pager_almost_full, 1);
	swp_pager_freeswapspace(taken[11] + 31, 1);  // 513
	EXPECT_EQ(swap_pager_almost_full, 0);
	swp_pager_freeswapspace(taken[12], 32);      // 545
	EXPECT_EQ(swap_pager_almost_full, 0);
	EXPECT_EQ(swap_pager_full, 0);

	// Exhausted: one message per exhaustion, and full until 128 are free.
	fake::console.clear();
	std::vector<daddr_t> rest;
	daddr_t b;
	while ((b = swp_pager_getswapspace(1)) != SWAP_NOBLOCK)
		rest.push_back(b);
	EXPECT_EQ(swap_pager_avail, 2);   // the two pages never handed out
	EXPECT_EQ(swap_pager_full, 2);
	EXPECT_EQ(swp_pager_getswapspace(1), SWAP_NOBLOCK);
	EXPECT_EQ(count(fake::console, "swap_pager_getswapspace(1): failed\n"), 1u);
	for (int i = 0; i < 125; i++)
		swp_pager_freeswapspace(rest[i], 1);
	EXPECT_EQ(swap_pager_full, 2);
	swp_pager_freeswapspace(rest[125], 1);   // 128
	EXPECT_EQ(swap_pager_full, 0);
	EXPECT_EQ(peak_swap_used, 998);
}

// A request no device can serve marks swap full and almost full at once,
// even with plenty of scattered free blocks; with no device at all it
// fails without a message.
TEST_F(SwapPager, FailedRequestMarksFullAndAlmostFull)
{
	swap_pager_full = 0;   // as if swap had been there: only the devices are gone
	EXPECT_EQ(swp_pager_getswapspace(1), SWAP_NOBLOCK);
	EXPECT_EQ(fake::console, "");
	EXPECT_EQ(swap_pager_full, 2);
	device(2000);
	std::vector<daddr_t> taken;
	daddr_t b;
	while ((b = swp_pager_getswapspace(1)) != SWAP_NOBLOCK)
		taken.push_back(b);
	for (size_t i = 0; i < taken.size(); i += 2)
		swp_pager_freeswapspace(taken[i], 1);   // every other block free
	ASSERT_GT(swap_pager_avail, 512);
	EXPECT_EQ(swap_pager_almost_full, 0);
	EXPECT_EQ(swap_pager_full, 0);
	fake::console.clear();
	EXPECT_EQ(swp_pager_getswapspace(2), SWAP_NOBLOCK);   // no two in a row
	EXPECT_EQ(swap_pager_full, 2);
	EXPECT_EQ(swap_pager_almost_full, 1);
	EXPECT_EQ(count(fake::console, "swap_pager_getswapspace(2): failed\n"), 1u);
	for (size_t i = 1; i < taken.size(); i += 2)
		swp_pager_freeswapspace(taken[i], 1);
}

TEST_F(SwapPager, DevicesRangesCapAndRoundRobin)
{
	struct swdevt *a = device(262144), *b = device(262144);
	EXPECT_EQ(a->sw_first, 0);
	EXPECT_EQ(a->sw_end, 262144);
	EXPECT_EQ(b->sw_first, 262145);
	EXPECT_EQ(swap_pager_avail, 524288);
	EXPECT_EQ(nswapdev, 2);
	// Turns alternate between the devices.
	daddr_t x = swp_pager_getswapspace(1), y = swp_pager_getswapspace(1),
		z = swp_pager_getswapspace(1);
	EXPECT_TRUE(swp_pager_isondev(x, a));
	EXPECT_TRUE(swp_pager_isondev(y, b));
	EXPECT_TRUE(swp_pager_isondev(z, a));
	EXPECT_EQ(a->sw_used, 2);
	EXPECT_EQ(b->sw_used, 1);
	int total, used;
	swap_pager_status(&total, &used);
	EXPECT_EQ(total, 524288);
	EXPECT_EQ(used, 3);

	// A small device: every block but its first two.
	struct swdevt *c = device(40);
	std::vector<daddr_t> got;
	for (daddr_t blk; (blk = blist_alloc(c->sw_blist, 1)) != SWAPBLK_NONE;)
		got.push_back(blk);
	EXPECT_EQ(got.size(), 38u);
	EXPECT_EQ(*std::min_element(got.begin(), got.end()), 2);
	for (daddr_t blk : got)
		blist_free(c->sw_blist, blk, 1);

	// 40 GB is used as 32 GB; a device of two pages has nothing to give.
	fake::console.clear();
	EXPECT_EQ(swaponsomething(nullptr, nullptr, 40ul << 21, no_strategy, no_close, 7), 0);
	EXPECT_EQ(fake::console,
		  "WARNING: reducing size to maximum of 67108864 blocks per swap unit\n");
	EXPECT_EQ(TAILQ_LAST(&swtailq, swdevhead)->sw_nblks, 8388608);
	EXPECT_EQ(swaponsomething(nullptr, nullptr, 16, no_strategy, no_close, 7), ENXIO);
	for (daddr_t blk : {x, y, z})
		swp_pager_freeswapspace(blk, 1);
	EXPECT_EQ(cur_swap_used, 0);
}

TEST_F(SwapPager, ReserveTakesOnlyItsRange)
{
	device(200);
	vm_object_t o = object(128);
	// Another range's swap data just past the reservation.
	ASSERT_EQ(swap_pager_reserve(o, 45, 2), 0);
	daddr_t kept45 = block(o, 45);
	ASSERT_NE(kept45, SWAP_NOBLOCK);
	EXPECT_EQ(cur_swap_used, 2);

	// 40 pages: two chunks of 32, 8 of the second used, 24 given back.
	ASSERT_EQ(swap_pager_reserve(o, 0, 40), 0);
	EXPECT_EQ(cur_swap_used, 42);
	for (vm_pindex_t p = 0; p < 40; p++)
		EXPECT_NE(block(o, p), SWAP_NOBLOCK) << p;
	EXPECT_EQ(block(o, 40), SWAP_NOBLOCK);
	EXPECT_EQ(block(o, 45), kept45);
	EXPECT_EQ(block(o, 46), kept45 + 1);

	// Not enough left for 200 more: nothing of the attempt stays.
	vm_object_t big = object(256);
	EXPECT_EQ(swap_pager_reserve(big, 0, 200), -1);
	EXPECT_EQ(big->un_pager.swp.swp_bcount, 0);
	EXPECT_EQ(cur_swap_used, 42);
}

TEST_F(SwapPager, CopyMovesBlocksToTheShadow)
{
	device(200);
	vm_object_t src = object(32), dst = object(4);
	daddr_t b = swp_pager_getswapspace(5);
	for (int p = 10; p < 14; p++)
		build(src, p, b + p - 10);
	build(dst, 1, b + 4);
	VM_OBJECT_LOCK(src);
	VM_OBJECT_LOCK(dst);
	swap_pager_copy(src, dst, 10, 1);
	VM_OBJECT_UNLOCK(dst);
	VM_OBJECT_UNLOCK(src);
	EXPECT_EQ(block(dst, 0), b);
	EXPECT_EQ(block(dst, 1), b + 4);   // the shadow's own wins
	EXPECT_EQ(block(dst, 2), b + 2);
	EXPECT_EQ(block(dst, 3), b + 3);
	EXPECT_EQ(src->type, OBJTYPE_DEFAULT);
	EXPECT_EQ(src->un_pager.swp.swp_bcount, 0);
	EXPECT_EQ(cur_swap_used, 4);       // the source's page 11 went
	VM_OBJECT_LOCK(dst);
	swap_pager_freespace(dst, 0, 2);
	VM_OBJECT_UNLOCK(dst);
	EXPECT_EQ(cur_swap_used, 2);
	EXPECT_EQ(block(dst, 1), SWAP_NOBLOCK);
}

// Collapsing a shadow into a swap-backed object it alone uses moves the
// blocks inside its window up to it and frees the rest with the object.
TEST_F(SwapPager, CollapseMovesTheBackingObjectsBlocks)
{
	device(256);
	vm_object_t a = vm_object_allocate(OBJTYPE_DEFAULT, 8);
	daddr_t inside = swp_pager_getswapspace(1), outside = swp_pager_getswapspace(1);
	build(a, 3, inside);    // seen by the shadow at page 2
	build(a, 0, outside);   // before the shadow's window
	ASSERT_EQ(a->type, OBJTYPE_SWAP);
	a->ref_count++;
	vm_object_t b = a;
	vm_ooffset_t off = PAGE_SIZE;
	vm_object_shadow(&b, &off, 4);
	a->ref_count--;   // the shadow's reference is the only one
	ASSERT_NE(b, a);
	objects.push_back(b);
	long collapses = object_collapses;
	VM_OBJECT_LOCK(b);
	vm_object_collapse(b);
	VM_OBJECT_UNLOCK(b);
	EXPECT_EQ(object_collapses, collapses + 1);
	EXPECT_EQ(b->backing_object, nullptr);
	EXPECT_EQ(block(b, 2), inside);
	EXPECT_EQ(cur_swap_used, 1);   // the block outside went with a
}

TEST_F(SwapPager, OnlyBlocksOfTheDeviceCount)
{
	struct swdevt *a = device(64), *b = device(64);
	vm_object_t o = object();
	daddr_t x = swp_pager_getswapspace(1);   // on a
	ASSERT_TRUE(swp_pager_isondev(x, a));
	build(o, 33, x);
	EXPECT_EQ(swap_pager_isswapped(o, a), 1);
	EXPECT_EQ(swap_pager_isswapped(o, b), 0);
	EXPECT_EQ(swap_pager_isswapped(object(), a), 0);
}


// --- Paging I/O ------------------------------------------------------------

// A swap disk in host memory: transfers complete at once, through the
// buffer's pages; one can be told to fail.
struct Transfer {
	int cmd;
	daddr_t blkno;
	int npages;
	bool async;
};
std::vector<Transfer> transfers;
std::map<daddr_t, std::vector<unsigned char>> disk;
int fail_with;

void disk_strategy(struct buf *bp, struct swdevt *)
{
	transfers.push_back({bp->b_iocmd, bp->b_blkno, bp->b_npages,
			     (bp->b_flags & B_ASYNC) != 0});
	if (fail_with != 0) {
		bp->b_error = fail_with;
		bp->b_ioflags |= BIO_ERROR;
	} else {
		for (int i = 0; i < bp->b_npages; i++) {
			unsigned char *page = &fake::physmem_bytes.at(bp->b_pages[i]->phys_addr);
			auto &blk = disk[bp->b_blkno + i];
			if (bp->b_iocmd == BIO_WRITE)
				blk.assign(page, page + PAGE_SIZE);
			else if (blk.size() == PAGE_SIZE)
				std::copy(blk.begin(), blk.end(), page);
		}
		bp->b_resid = 0;
	}
	bufdone(bp);
}

// A swap disk whose transfers complete only when the test says so.
std::vector<struct buf *> held;
bool held_object_locked;   // a transfer started with its object locked
void held_strategy(struct buf *bp, struct swdevt *sp)
{
	transfers.push_back({bp->b_iocmd, bp->b_blkno, bp->b_npages,
			     (bp->b_flags & B_ASYNC) != 0});
	if (bp->b_npages > 0 && !mtx_unowned(&bp->b_pages[0]->object->mtx))
		held_object_locked = true;
	held.push_back(bp);
	(void)sp;
}
void complete_held()
{
	std::vector<struct buf *> v;
	v.swap(held);
	for (struct buf *bp : v) {
		bp->b_resid = 0;
		bufdone(bp);
	}
}

class SwapPagerIO : public SwapPager {
protected:
	static constexpr int NBUF = 256;
	struct buf *bufs = nullptr;
	struct buf *sv_swbuf = nullptr;
	int sv_nswbuf = 0;
	vm_offset_t sv_swapbkva = 0;
	struct proc daemon {};

	void SetUp() override
	{
		SwapPager::SetUp();
		transfers.clear();
		disk.clear();
		fail_with = 0;
		// A pbuf pool over a window of addresses nothing reads.
		if (mtxpool_lockbuilder == nullptr)
			mtx_pool_setup_static(nullptr);   // the pbufs' lock interlocks
		vm_pager_init();
		if (!mtx_initialized(&bdonelock))
			mtx_init(&bdonelock, "bdone lock", nullptr, MTX_DEF);
		if (!mtx_initialized(&rbreqlock))
			mtx_init(&rbreqlock, "runningbufspace lock", nullptr, MTX_DEF);
		if (!mtx_initialized(&pbuf_mtx))
			mtx_init(&pbuf_mtx, "pbuf mutex", nullptr, MTX_DEF);
		sv_swbuf = swbuf;
		sv_nswbuf = nswbuf;
		sv_swapbkva = swapbkva;
		bufs = new struct buf[NBUF]();
		swbuf = bufs;
		nswbuf = NBUF;
		swapbkva = 0x40000000;
		fake::qmap_window_lo = swapbkva;
		fake::qmap_window_hi = swapbkva + (vm_offset_t)NBUF * MAXPHYS;
		for (int i = 0; i < NBUF; i++) {
			BUF_LOCKINIT(&bufs[i]);
			LIST_INIT(&bufs[i].b_dep);
			lockmgr(&bufs[i].b_lock, LK_EXCLUSIVE, nullptr, curthread);
			relpbuf(&bufs[i], nullptr);
		}
		nsw_cluster_max = 16;
		nsw_rcount = (nswbuf + 1) / 2;
		nsw_wcount_sync = (nswbuf + 3) / 4;
		nsw_wcount_async = nsw_wcount_async_max = swap_async_max = 4;
	}
	void TearDown() override
	{
		EXPECT_EQ(fake::qmap_entered, 0);
		fake::qmap_window_lo = fake::qmap_window_hi = 0;
		fake::qmap_entered = 0;
		kfix::thread().td_proc = nullptr;
		pageproc = nullptr;
		SwapPager::TearDown();
		vm_pager_init();   // the pool is ours no more
		swbuf = sv_swbuf;
		nswbuf = sv_nswbuf;
		swapbkva = sv_swapbkva;
		delete[] bufs;
	}

	void be_pagedaemon()
	{
		kfix::thread().td_proc = &daemon;
		pageproc = &daemon;
	}
	// Resident, valid, dirty pages first .. first + n - 1, each filled
	// with its index; busy for I/O as the flush leaves them.
	std::vector<vm_page_t> dirty_pages(vm_object_t o, int first, int n)
	{
		std::vector<vm_page_t> v;
		for (int p = first; p < first + n; p++) {
			vm_page_t m = vm_page_alloc(o, p, VM_ALLOC_NORMAL);
			memset(&fake::physmem_bytes.at(m->phys_addr), p + 1, PAGE_SIZE);
			m->valid = VM_PAGE_BITS_ALL;
			m->dirty = VM_PAGE_BITS_ALL;
			vm_page_wakeup(m);
			vm_page_io_start(m);
			v.push_back(m);
		}
		return v;
	}
	void put(vm_object_t o, std::vector<vm_page_t> &v, int flags, std::vector<int> &rt)
	{
		rt.assign(v.size(), PAGER_AGAIN);
		VM_OBJECT_LOCK(o);
		vm_object_pip_add(o, (short)v.size());
		swap_pager_putpages(o, v.data(), (int)v.size(), flags, rt.data());
		VM_OBJECT_UNLOCK(o);
	}
	// Takes the given global block out of its device as an allocation would.
	static void take(daddr_t blk)
	{
		struct swdevt *sp;
		TAILQ_FOREACH(sp, &swtailq, sw_list) {
			if (!swp_pager_isondev(blk, sp))
				continue;
			ASSERT_EQ(blist_fill(sp->sw_blist, blk - sp->sw_first, 1), 1);
			sp->sw_used++;
			cur_swap_used++;
			swap_pager_avail--;
		}
	}
};

TEST_F(SwapPagerIO, PageDaemonWritesRunsAsynchronously)
{
	device(200, disk_strategy);
	be_pagedaemon();
	vm_object_t o = object();
	auto v = dirty_pages(o, 0, 20);
	std::vector<int> rt;
	put(o, v, 0, rt);
	ASSERT_EQ(transfers.size(), 2u);
	EXPECT_EQ(transfers[0].npages, 16);
	EXPECT_EQ(transfers[1].npages, 4);
	EXPECT_TRUE(transfers[0].async && transfers[1].async);
	for (int r : rt)
		EXPECT_EQ(r, PAGER_PEND);
	for (int p = 0; p < 20; p++) {
		EXPECT_EQ(block(o, p), (p < 16 ? transfers[0].blkno + p
					       : transfers[1].blkno + p - 16)) << p;
		EXPECT_EQ(v[p]->dirty, 0) << p;
		EXPECT_EQ(v[p]->busy, 0) << p;
		EXPECT_FALSE(v[p]->flags & PG_SWAPPING_IN) << p;
	}
	EXPECT_EQ(o->paging_in_progress, 0);
	EXPECT_EQ(cur_swap_used, 20);
	EXPECT_EQ(nsw_wcount_async, 4);   // every pbuf came back
	EXPECT_EQ(cnt.v_swapout, 2u);
	EXPECT_EQ(cnt.v_swappgsout, 20u);
}

// The page daemon's writes run on without waiting: its put returns with
// the pages still in transit, and the completion finishes them.
TEST_F(SwapPagerIO, ThePageDaemonDoesNotWaitForItsWrites)
{
	device(200, held_strategy);
	held.clear();
	held_object_locked = false;
	vm_object_t o = object();

	be_pagedaemon();
	auto v = dirty_pages(o, 0, 3);
	std::vector<int> rt;
	put(o, v, 0, rt);
	ASSERT_EQ(held.size(), 1u);   // returned with the write under way
	EXPECT_TRUE(transfers.back().async);
	EXPECT_FALSE(held_object_locked);   // the object was let go for it
	for (int r : rt)
		EXPECT_EQ(r, PAGER_PEND);
	EXPECT_TRUE(v[0]->flags & PG_SWAPPING_IN);
	EXPECT_EQ(v[0]->busy, 1);
	complete_held();
	EXPECT_FALSE(v[0]->flags & PG_SWAPPING_IN);
	EXPECT_EQ(v[0]->busy, 0);
	kfix::thread().td_proc = nullptr;
	pageproc = nullptr;

	EXPECT_EQ(o->paging_in_progress, 0);
}

TEST_F(SwapPagerIO, OtherWritersWaitAndRewritesFreeTheOldBlocks)
{
	device(200, disk_strategy);
	vm_object_t o = object();
	auto v = dirty_pages(o, 0, 3);
	for (vm_page_t m : v)
		vm_page_busy(m);   // kept out of the cache queue for the rewrite
	std::vector<int> rt;
	put(o, v, 0, rt);   // asked asynchronous, written synchronously
	ASSERT_EQ(transfers.size(), 1u);
	EXPECT_FALSE(transfers[0].async);
	EXPECT_EQ(rt, std::vector<int>(3, PAGER_PEND));
	EXPECT_EQ(v[0]->dirty, 0);
	EXPECT_EQ(nsw_wcount_sync, (NBUF + 3) / 4);
	daddr_t first = block(o, 0);
	for (vm_page_t m : v) {
		m->dirty = VM_PAGE_BITS_ALL;
		vm_page_io_start(m);
	}
	put(o, v, PAGER_PUT_SYNC, rt);
	EXPECT_NE(block(o, 0), first);
	EXPECT_EQ(cur_swap_used, 3);
	for (vm_page_t m : v)
		vm_page_wakeup(m);
}

TEST_F(SwapPagerIO, NoSpaceFailsThePagesOnce)
{
	device(200, disk_strategy);
	while (swap_pager_avail > 5)
		swp_pager_getswapspace(1);   // three usable blocks left
	int used = cur_swap_used;
	fake::console.clear();
	be_pagedaemon();
	vm_object_t o = object();
	auto v = dirty_pages(o, 0, 8);
	std::vector<int> rt;
	put(o, v, 0, rt);
	EXPECT_TRUE(transfers.empty());
	EXPECT_EQ(rt, std::vector<int>(8, PAGER_FAIL));
	EXPECT_EQ(o->type, OBJTYPE_SWAP);   // made a swap object all the same
	EXPECT_EQ(count(fake::console, "swap_pager_getswapspace(8): failed\n"), 1u);
	EXPECT_EQ(count(fake::console, "failed\n"), 1u);
	EXPECT_EQ(swap_pager_full, 2);
	EXPECT_EQ(cur_swap_used, used);
	// The caller still holds them, dirty; it ends their I/O.
	for (vm_page_t m : v) {
		EXPECT_EQ(m->dirty, VM_PAGE_BITS_ALL);
		vm_page_io_finish(m);
	}
	VM_OBJECT_LOCK(o);
	vm_object_pip_subtract(o, 8);
	VM_OBJECT_UNLOCK(o);
}

// A run of five that finds no room is halved to two, which fit: those two
// are written, the three after them fail (three is no longer halved).
TEST_F(SwapPagerIO, ShortSpaceHalvesARunOfFive)
{
	device(200, disk_strategy);
	while (swap_pager_avail > 5)
		swp_pager_getswapspace(1);   // three usable blocks left
	be_pagedaemon();
	vm_object_t o = object();
	auto v = dirty_pages(o, 0, 5);
	std::vector<int> rt;
	put(o, v, 0, rt);
	ASSERT_EQ(transfers.size(), 1u);
	EXPECT_EQ(transfers[0].npages, 2);
	EXPECT_EQ(rt, (std::vector<int>{PAGER_PEND, PAGER_PEND, PAGER_FAIL, PAGER_FAIL,
			   PAGER_FAIL}));
	for (int i = 2; i < 5; i++)
		vm_page_io_finish(v[(size_t)i]);
	VM_OBJECT_LOCK(o);
	vm_object_pip_subtract(o, 3);
	VM_OBJECT_UNLOCK(o);
}

// Pages of another object handed to an object's put are a caller's fault.
TEST_F(SwapPagerIO, PutOfAnotherObjectsPagePanics)
{
	device(200, disk_strategy);
	vm_object_t o = object(), other = object();
	auto v = dirty_pages(other, 0, 1);
	std::vector<int> rt(1, PAGER_AGAIN);
	VM_OBJECT_LOCK(o);
	try {
		swap_pager_putpages(o, v.data(), 1, 0, rt.data());
		ADD_FAILURE();
	} catch (const fake::Panic &p) {
		EXPECT_NE(std::string(p.what()).find("swap_pager_getpages: object mismatch"),
		    std::string::npos) << p.what();
	}
	VM_OBJECT_UNLOCK(o);
	EXPECT_TRUE(transfers.empty());
	vm_page_io_finish(v[0]);
}

// The physical-buffer pool: a caller class with no pbufs left gets none
// from trypbuf and the list is left alone; a pbuf given back is the next
// one taken, with the same window; counters go down and up with them.
TEST_F(SwapPagerIO, PbufPoolTakesAndReturnsAtTheHead)
{
	int none = 0;
	EXPECT_EQ(trypbuf(&none), nullptr);
	EXPECT_EQ(none, 0);
	int count = 2;
	struct buf *a = trypbuf(&count);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(count, 1);
	EXPECT_EQ(a->b_data, (caddr_t)(swapbkva + (vm_offset_t)(a - swbuf) * MAXPHYS));
	EXPECT_EQ(a->b_kvabase, a->b_data);
	EXPECT_EQ(a->b_kvasize, MAXPHYS);
	EXPECT_EQ(a->b_flags, 0);
	caddr_t window = a->b_data;
	a->b_flags = B_PAGING;
	relpbuf(a, &count);
	EXPECT_EQ(count, 2);
	struct buf *b = getpbuf(&count);
	EXPECT_EQ(b, a);   // head in, head out
	EXPECT_EQ(b->b_data, window);
	EXPECT_EQ(b->b_flags, 0);   // set up afresh
	EXPECT_EQ(count, 1);
	struct buf *c = getpbuf(nullptr);   // no class limit
	EXPECT_NE(c, b);
	relpbuf(c, nullptr);
	relpbuf(b, &count);
	EXPECT_EQ(count, 2);
}

TEST_F(SwapPagerIO, AsyncLimitChangesAtTheNextWrite)
{
	device(200, disk_strategy);
	vm_object_t o = object();
	struct { int set, after, async; } rows[] = {
	    {1000, NBUF / 2, NBUF / 2}, {0, 1, 1}, {4, 4, 4},
	    {200, NBUF / 2, NBUF / 2}, {100, 100, 100},
	};
	for (auto &r : rows) {
		swap_async_max = r.set;
		EXPECT_EQ(swap_async_max, r.set);
		auto v = dirty_pages(o, 0, 1);
		std::vector<int> rt;
		put(o, v, 0, rt);
		EXPECT_EQ(swap_async_max, r.after);
		EXPECT_EQ(nsw_wcount_async_max, r.async);
		EXPECT_EQ(nsw_wcount_async, r.async);
		VM_OBJECT_LOCK(o);
		mtx_lock(&vm_page_queue_mtx);
		vm_page_free(v[0]);
		mtx_unlock(&vm_page_queue_mtx);
		VM_OBJECT_UNLOCK(o);
	}
}

TEST_F(SwapPagerIO, ReadsTheContiguousRunAroundTheFault)
{
	device(600, disk_strategy);
	vm_object_t o = object();
	for (auto [p, b] : {std::pair{8, 300}, {9, 500}, {10, 501}, {11, 502}}) {
		take(b);
		build(o, p, b);
		disk[b].assign(PAGE_SIZE, (unsigned char)(0x40 + p));
	}
	struct {
		const char *what;
		int error;
		int result;
	} rows[] = {{"read", 0, PAGER_OK}, {"failed read", EIO, PAGER_ERROR}};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		transfers.clear();
		fake::console.clear();
		fail_with = r.error;
		vm_page_t ma[5];
		VM_OBJECT_LOCK(o);
		for (int i = 0; i < 5; i++)
			ma[i] = vm_page_alloc(o, 8 + i, VM_ALLOC_NORMAL);
		int rv = swap_pager_getpages(o, ma, 5, 2);
		EXPECT_EQ(rv, r.result);
		ASSERT_EQ(transfers.size(), 1u);
		EXPECT_EQ(transfers[0].blkno, 500);
		EXPECT_EQ(transfers[0].npages, 3);
		EXPECT_EQ(vm_page_lookup(o, 8), nullptr);   // outside the run
		EXPECT_EQ(vm_page_lookup(o, 12), nullptr);
		vm_page_t req = vm_page_lookup(o, 10);
		ASSERT_EQ(req, ma[2]);
		EXPECT_TRUE(req->flags & PG_BUSY);          // still the caller's
		EXPECT_FALSE(req->flags & PG_SWAPPING_IN);
		EXPECT_EQ(o->paging_in_progress, 0);
		if (r.error == 0) {
			EXPECT_EQ(req->valid, VM_PAGE_BITS_ALL);
			EXPECT_EQ(req->dirty, 0);
			EXPECT_EQ(fake::physmem_bytes.at(req->phys_addr + 100), 0x4a);
			vm_page_t nb = vm_page_lookup(o, 11);
			ASSERT_NE(nb, nullptr);
			EXPECT_EQ(nb->valid, VM_PAGE_BITS_ALL);
			EXPECT_FALSE(nb->flags & PG_BUSY);
			EXPECT_EQ(nb->queue, PQ_INACTIVE);
			EXPECT_EQ(fake::physmem_bytes.at(nb->phys_addr), 0x4b);
		} else {
			EXPECT_EQ(req->valid, 0);
			EXPECT_EQ(vm_page_lookup(o, 9), nullptr);
			EXPECT_EQ(fake::console,
				  "swap_pager: I/O error - pagein failed; blkno 500,size 12288, error 5\n");
		}
		// Every page goes again before the next row.
		mtx_lock(&vm_page_queue_mtx);
		for (vm_pindex_t p = 8; p <= 12; p++)
			if (vm_page_t m = vm_page_lookup(o, p))
				vm_page_free(m);
		mtx_unlock(&vm_page_queue_mtx);
		VM_OBJECT_UNLOCK(o);
	}
	// A page without a block: nothing is read, the others go.
	VM_OBJECT_LOCK(o);
	vm_page_t ma[2] = {vm_page_alloc(o, 11, VM_ALLOC_NORMAL),
			   vm_page_alloc(o, 20, VM_ALLOC_NORMAL)};
	transfers.clear();
	EXPECT_EQ(swap_pager_getpages(o, ma, 2, 1), PAGER_FAIL);
	EXPECT_TRUE(transfers.empty());
	EXPECT_EQ(vm_page_lookup(o, 11), nullptr);
	mtx_lock(&vm_page_queue_mtx);
	vm_page_free(ma[1]);
	mtx_unlock(&vm_page_queue_mtx);
	VM_OBJECT_UNLOCK(o);
}

TEST_F(SwapPagerIO, FailedWriteKeepsThePagesDirty)
{
	device(200, disk_strategy);
	vm_object_t o = object();
	auto v = dirty_pages(o, 0, 2);
	fail_with = EIO;
	std::vector<int> rt;
	put(o, v, PAGER_PUT_SYNC, rt);
	EXPECT_EQ(rt, std::vector<int>(2, PAGER_PEND));
	for (vm_page_t m : v) {
		EXPECT_EQ(m->dirty, VM_PAGE_BITS_ALL);
		EXPECT_EQ(m->queue, PQ_ACTIVE);
		EXPECT_EQ(m->busy, 0);
	}
	EXPECT_NE(block(o, 0), SWAP_NOBLOCK);   // the blocks stay recorded
	EXPECT_NE(fake::console.find("swap_pager: I/O error - pageout failed; blkno "),
		  std::string::npos);
}

} // namespace
