// Swap metadata and swap space over a fake physical memory and devices
// whose transfers must never start: the 32-page records, haspage's runs,
// the space states and their messages, device ranges and the size cap,
// round robin, reservations and the move of blocks between objects.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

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
	}
	void TearDown() override
	{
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

	vm_object_t object(vm_pindex_t pages = 64)
	{
		vm_object_t o = vm_object_allocate(OBJTYPE_DEFAULT, pages);
		objects.push_back(o);
		return o;
	}
	static struct swdevt *device(u_long pages)
	{
		EXPECT_EQ(swaponsomething(nullptr, nullptr, pages * 8, no_strategy, no_close,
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
	swp_pager_freeswapspace(taken[11], 32);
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

} // namespace
