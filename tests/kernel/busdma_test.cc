// Bus DMA on the machine's own memory (64 MB): a tag that reaches only
// the first 16 MB bounces a buffer above it through pages below, syncs
// copy both ways, and a shortage of bounce pages fails a no-wait load
// and defers a waiting one until another map is unloaded, when the "vm"
// software interrupt completes it.

#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "vm/vm.h"
#include "vm/vm_extern.h"
#include "i386/include/bus_dma.h"
#include "i386/include/pmap.h"

namespace {

struct load_result {
	int calls;
	int error;
	int nseg;
	bus_dma_segment_t segs[8];
};

void record_load(void *arg, bus_dma_segment_t *segs, int nseg, int error)
{
	struct load_result *r = (struct load_result *)arg;
	r->calls++;
	r->error = error;
	r->nseg = nseg;
	for (int i = 0; i < nseg && i < 8; i++)
		r->segs[i] = segs[i];
	wakeup(r);
}

// Wired, contiguous pages above the tag's 16 MB reach.
void *high_buffer(u_long size)
{
	return contigmalloc(size, M_TEMP, M_NOWAIT, 0x1000000, 0x3ffffff,
			    PAGE_SIZE, 0);
}

struct mtx busdma_test_mtx;

} // namespace

KTEST(busdma_bounce_below_16m_and_sync)
{
	if (!mtx_initialized(&busdma_test_mtx))
		mtx_init(&busdma_test_mtx, "busdma test", nullptr, MTX_DEF);
	bus_dma_tag_t tag;
	KT_REQUIRE(bus_dma_tag_create(nullptr, 1, 0, BUS_SPACE_MAXADDR_24BIT,
				      BUS_SPACE_MAXADDR, nullptr, nullptr,
				      2 * PAGE_SIZE, 2, PAGE_SIZE, 0,
				      busdma_lock_mutex, &busdma_test_mtx,
				      &tag) == 0);
	KT_CHECK(tag->flags & BUS_DMA_COULD_BOUNCE);
	bus_dmamap_t map;
	KT_REQUIRE(bus_dmamap_create(tag, 0, &map) == 0);
	KT_REQUIRE(map != nullptr);
	struct bounce_zone *bz = tag->bounce_zone;
	KT_REQUIRE(bz != nullptr);
	KT_CHECK(bz->total_bpages >= 2);
	int free0 = bz->free_bpages, bounced0 = bz->total_bounced;

	u_char *buf = (u_char *)high_buffer(2 * PAGE_SIZE);
	KT_REQUIRE(buf != nullptr);
	KT_CHECK(pmap_kextract((vm_offset_t)buf) >= 0x1000000);
	for (int i = 0; i < 2 * PAGE_SIZE; i++)
		buf[i] = (u_char)(i * 7);

	struct load_result r = {};
	KT_CHECK_EQ(bus_dmamap_load(tag, map, buf, 2 * PAGE_SIZE, record_load,
				    &r, BUS_DMA_NOWAIT),
		    0);
	KT_CHECK_EQ(r.calls, 1);
	KT_CHECK_EQ(r.error, 0);
	KT_REQUIRE(r.nseg == 2);
	for (int i = 0; i < 2; i++) {
		KT_CHECK(r.segs[i].ds_addr + r.segs[i].ds_len <= 0x1000000);
		KT_CHECK_EQ(r.segs[i].ds_len, PAGE_SIZE);
	}
	KT_CHECK_EQ(bz->free_bpages, free0 - 2);
	KT_CHECK_EQ(bz->active_bpages, 2);

	// Before the device reads: the data moves to the bounce pages.
	bus_dmamap_sync(tag, map, BUS_DMASYNC_PREWRITE);
	struct bounce_page *bp = STAILQ_FIRST(&map->bpages);
	KT_REQUIRE(bp != nullptr);
	KT_CHECK_EQ(bp->busaddr, r.segs[0].ds_addr);
	KT_CHECK(memcmp((void *)bp->vaddr, buf, PAGE_SIZE) == 0);
	// The device "writes": after it, the data moves back.
	memset((void *)bp->vaddr, 0xa5, PAGE_SIZE);
	bus_dmamap_sync(tag, map, BUS_DMASYNC_POSTREAD);
	KT_CHECK_EQ(buf[0], 0xa5);
	KT_CHECK_EQ(buf[PAGE_SIZE - 1], 0xa5);
	KT_CHECK_EQ(buf[PAGE_SIZE], (u_char)(PAGE_SIZE * 7));
	KT_CHECK_EQ(bz->total_bounced, bounced0 + 2);

	bus_dmamap_unload(tag, map);
	KT_CHECK_EQ(bz->free_bpages, free0);
	KT_CHECK_EQ(bz->active_bpages, 0);
	KT_CHECK_EQ(bus_dma_tag_destroy(tag), EBUSY);
	KT_CHECK_EQ(bus_dmamap_destroy(tag, map), 0);
	KT_CHECK_EQ(bus_dma_tag_destroy(tag), 0);
	contigfree(buf, 2 * PAGE_SIZE, M_TEMP);
}

KTEST(busdma_reachable_memory_is_used_in_place)
{
	bus_dma_tag_t tag;
	KT_REQUIRE(bus_dma_tag_create(nullptr, 1, 0x10000, BUS_SPACE_MAXADDR,
				      BUS_SPACE_MAXADDR, nullptr, nullptr,
				      0x10000, 4, 0x10000, 0, nullptr, nullptr,
				      &tag) == 0);
	KT_CHECK(!(tag->flags & BUS_DMA_COULD_BOUNCE));
	bus_dmamap_t map = (bus_dmamap_t)1;
	KT_REQUIRE(bus_dmamap_create(tag, 0, &map) == 0);
	KT_CHECK(map == nullptr);
	// 16 KB straddling a 64 KB line: two segments split at the line.
	u_char *buf = (u_char *)contigmalloc(0x20000, M_TEMP, M_NOWAIT, 0,
					     0x3ffffff, 0x10000, 0);
	KT_REQUIRE(buf != nullptr);
	struct load_result r = {};
	KT_CHECK_EQ(bus_dmamap_load(tag, map, buf + 0x10000 - 0x2000, 0x4000,
				    record_load, &r, BUS_DMA_NOWAIT),
		    0);
	vm_paddr_t pa = pmap_kextract((vm_offset_t)buf);
	KT_REQUIRE(r.nseg == 2);
	KT_CHECK_EQ(r.segs[0].ds_addr, pa + 0x10000 - 0x2000);
	KT_CHECK_EQ(r.segs[0].ds_len, 0x2000);
	KT_CHECK_EQ(r.segs[1].ds_addr, pa + 0x10000);
	KT_CHECK_EQ(r.segs[1].ds_len, 0x2000);
	bus_dmamap_unload(tag, map);
	KT_CHECK_EQ(bus_dmamap_destroy(tag, map), 0);
	KT_CHECK_EQ(bus_dma_tag_destroy(tag), 0);
	contigfree(buf, 0x20000, M_TEMP);
}

KTEST(busdma_shortage_nowait_and_deferred)
{
	if (!mtx_initialized(&busdma_test_mtx))
		mtx_init(&busdma_test_mtx, "busdma test", nullptr, MTX_DEF);
	bus_dma_tag_t tag;
	// Its own zone: no other tag asks for this boundary and lowaddr.
	KT_REQUIRE(bus_dma_tag_create(nullptr, 1, 0x20000, 0xdfffff,
				      BUS_SPACE_MAXADDR, nullptr, nullptr,
				      PAGE_SIZE, 600, PAGE_SIZE, 0,
				      busdma_lock_mutex, &busdma_test_mtx,
				      &tag) == 0);
	bus_dmamap_t a, b;
	KT_REQUIRE(bus_dmamap_create(tag, 0, &a) == 0);
	KT_REQUIRE(bus_dmamap_create(tag, 0, &b) == 0);
	struct bounce_zone *bz = tag->bounce_zone;
	int n = bz->free_bpages;
	KT_REQUIRE(n >= 1 && n <= 600);

	// Map a takes every free page.
	u_char *big = (u_char *)high_buffer((u_long)n * PAGE_SIZE);
	u_char *small = (u_char *)high_buffer(PAGE_SIZE);
	KT_REQUIRE(big != nullptr && small != nullptr);
	struct load_result ra = {}, rb = {};
	KT_CHECK_EQ(bus_dmamap_load(tag, a, big, (bus_size_t)n * PAGE_SIZE,
				    record_load, &ra, BUS_DMA_NOWAIT),
		    0);
	KT_CHECK_EQ(ra.error, 0);
	KT_CHECK_EQ(bz->free_bpages, 0);

	// No wait: the callback reports ENOMEM, the call itself succeeds.
	KT_CHECK_EQ(bus_dmamap_load(tag, b, small, PAGE_SIZE, record_load, &rb,
				    BUS_DMA_NOWAIT),
		    0);
	KT_CHECK_EQ(rb.calls, 1);
	KT_CHECK_EQ(rb.error, ENOMEM);

	// Waiting allowed: deferred, completed once a page comes back.
	rb = {};
	int deferred0 = bz->total_deferred;
	mtx_lock(&busdma_test_mtx);
	KT_CHECK_EQ(bus_dmamap_load(tag, b, small, PAGE_SIZE, record_load, &rb,
				    BUS_DMA_WAITOK),
		    EINPROGRESS);
	KT_CHECK_EQ(rb.calls, 0);
	bus_dmamap_unload(tag, a);
	KT_CHECK_EQ(bz->total_deferred, deferred0 + 1);
	// The software interrupt runs the callback under our mutex.
	for (int i = 0; i < 1000 && rb.calls == 0; i++)
		msleep(&rb, &busdma_test_mtx, 0, "ktdma", 1);
	mtx_unlock(&busdma_test_mtx);
	KT_CHECK_EQ(rb.calls, 1);
	KT_CHECK_EQ(rb.error, 0);
	KT_CHECK_EQ(rb.nseg, 1);
	KT_CHECK(rb.segs[0].ds_addr < 0xe00000);

	bus_dmamap_unload(tag, b);
	KT_CHECK_EQ(bz->free_bpages, n);
	KT_CHECK_EQ(bus_dmamap_destroy(tag, a), 0);
	KT_CHECK_EQ(bus_dmamap_destroy(tag, b), 0);
	KT_CHECK_EQ(bus_dma_tag_destroy(tag), 0);
	contigfree(big, (u_long)n * PAGE_SIZE, M_TEMP);
	contigfree(small, PAGE_SIZE, M_TEMP);
}
