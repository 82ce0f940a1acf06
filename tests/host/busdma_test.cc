// Bus DMA segment lists against a model of the segments a load must give
// (pages laid out at chosen physical addresses: contiguous runs, gaps,
// pages above a tag's reach), for buffers, mbuf chains and uio requests;
// tag inheritance; bounce accounting with a contigmalloc that runs out.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fake_physmem.h"
#include "fakes.h"
#include "kern_fixture.h"
#include "libc_ref.h"

#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "i386/include/bus_dma.h"
#include "i386/include/pmap.h"

extern "C" void busdma_host_init(void);

namespace {

struct Seg {
	uint32_t addr, len;
	bool operator==(const Seg &o) const { return addr == o.addr && len == o.len; }
};
std::ostream &operator<<(std::ostream &os, const Seg &s)
{
	return os << std::hex << "{0x" << s.addr << ", 0x" << s.len << "}" << std::dec;
}

struct Result {
	int calls = 0, error = -1;
	bus_size_t mapsize = 0;
	std::vector<Seg> segs;
};

void cb(void *arg, bus_dma_segment_t *s, int n, int error)
{
	Result *r = (Result *)arg;
	r->calls++;
	r->error = error;
	r->segs.clear();
	for (int i = 0; i < n; i++)
		r->segs.push_back({s[i].ds_addr, s[i].ds_len});
}

void cb2(void *arg, bus_dma_segment_t *s, int n, bus_size_t size, int error)
{
	cb(arg, s, n, error);
	((Result *)arg)->mapsize = size;
}

// The segments a load must give: pieces at page and boundary lines,
// joined while physically contiguous, within maxsegsz and one boundary
// block; EFBIG past nsegments.
int model(const std::vector<std::pair<uint32_t, uint32_t>> &pieces_in,
	  uint32_t maxsegsz, uint32_t boundary, int nsegments,
	  std::vector<Seg> *out)
{
	out->clear();
	for (auto [pa, len] : pieces_in) {
		while (len > 0) {
			uint32_t sz = 0x1000 - (pa & 0xfff);
			if (sz > len)
				sz = len;
			if (boundary && ((pa + boundary) & ~(boundary - 1)) - pa < sz)
				sz = ((pa + boundary) & ~(boundary - 1)) - pa;
			if (!out->empty() && out->back().addr + out->back().len == pa &&
			    out->back().len + sz <= maxsegsz &&
			    (!boundary || (out->back().addr & ~(boundary - 1)) ==
					      (pa & ~(boundary - 1)))) {
				out->back().len += sz;
			} else {
				if ((int)out->size() == nsegments)
					return EFBIG;
				out->push_back({pa, sz});
			}
			pa += sz;
			len -= sz;
		}
	}
	return 0;
}

class BusDma : public ::testing::Test {
protected:
	std::vector<void *> bufs;
	void SetUp() override
	{
		static bool once;
		kfix::enter();
		fake::reset();
		fake::physmem.clear();
		fake::physmem.active = true;
		if (!once) {
			busdma_host_init();
			once = true;
		}
	}
	void TearDown() override
	{
		for (void *p : bufs)
			libc::release(p);
		fake::physmem.clear();
		kfix::leave();
	}
	// n host pages, laid out at the given physical pages.
	uint8_t *pages(const std::vector<uint32_t> &pa)
	{
		uint8_t *p = (uint8_t *)libc::alloc_aligned(0x1000, 0x1000 * pa.size());
		bufs.push_back(p);
		for (size_t i = 0; i < pa.size(); i++)
			fake::physmem.place(p + 0x1000 * i, pa[i]);
		return p;
	}
	bus_dma_tag_t tag(uint32_t boundary, uint32_t lowaddr, uint32_t maxsize,
			  int nseg, uint32_t maxsegsz, uint32_t align = 1)
	{
		bus_dma_tag_t t = nullptr;
		EXPECT_EQ(bus_dma_tag_create(nullptr, align, boundary, lowaddr,
					     BUS_SPACE_MAXADDR, nullptr, nullptr,
					     maxsize, nseg, maxsegsz, 0, nullptr,
					     nullptr, &t),
			  0);
		return t;
	}
};

TEST_F(BusDma, BufferSegmentsAgainstModel)
{
	// Physical pages: a run of three, a gap, a run of two across 64 KB.
	uint8_t *p = pages({0x20000, 0x21000, 0x22000, 0x40000, 0x4f000, 0x50000});
	struct Case {
		uint32_t off, len, boundary, maxsegsz;
		int nseg;
	} cases[] = {
	    {0, 0x6000, 0, 0x10000, 8},       // runs join
	    {0x800, 0x5000, 0, 0x10000, 8},   // unaligned start
	    {0, 0x3000, 0, 0x1800, 8},        // maxsegsz splits a run
	    {0x4000, 0x2000, 0x10000, 0x10000, 8}, // boundary at 0x50000
	    {0, 0x6000, 0, 0x10000, 2},       // too many segments
	    {0x100, 0x10, 0, 0x10000, 1},     // a small piece
	    {0, 0x2000, 0x800, 0x10000, 8},   // a boundary inside each page
	    {0x400, 0x1800, 0x800, 0x10000, 8},
	    {0, 0x3000, 0x4000, 0x10000, 8},  // a run inside one boundary block
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << std::hex << "off 0x" << c.off
						<< " len 0x" << c.len);
		bus_dma_tag_t t = tag(c.boundary, BUS_SPACE_MAXADDR, 0x10000, c.nseg,
				      c.maxsegsz);
		bus_dmamap_t map;
		ASSERT_EQ(bus_dmamap_create(t, 0, &map), 0);
		EXPECT_EQ(map, nullptr);
		// The model's pieces: the physical address of each page part.
		std::vector<std::pair<uint32_t, uint32_t>> pieces;
		for (uint32_t o = c.off; o < c.off + c.len;) {
			uint32_t end = std::min((o | 0xfff) + 1, c.off + c.len);
			pieces.push_back({pmap_kextract((vm_offset_t)(p + o)), end - o});
			o = end;
		}
		std::vector<Seg> want;
		int werr = model(pieces, t->maxsegsz, c.boundary, c.nseg, &want);
		Result r;
		EXPECT_EQ(bus_dmamap_load(t, map, p + c.off, c.len, cb, &r, 0), 0);
		EXPECT_EQ(r.calls, 1);
		EXPECT_EQ(r.error, werr);
		if (werr == 0)
			EXPECT_EQ(r.segs, want);
		else
			EXPECT_TRUE(r.segs.empty());
		bus_dmamap_unload(t, map);
		EXPECT_EQ(bus_dmamap_destroy(t, map), 0);
		EXPECT_EQ(bus_dma_tag_destroy(t), 0);
	}
}

TEST_F(BusDma, MbufChainAndUio)
{
	uint8_t *p = pages({0x30000, 0x31000, 0x60000});
	bus_dma_tag_t t = tag(0, BUS_SPACE_MAXADDR, 0x3000, 4, 0x3000);
	// Two mbufs whose data are physically contiguous: one segment; a
	// third after a gap opens another; an empty one in between is skipped.
	struct mbuf m[4] = {};
	m[0].m_next = &m[1];
	m[0].m_data = (caddr_t)p + 0x800;
	m[0].m_len = 0x800;
	m[1].m_next = &m[2];
	m[1].m_data = (caddr_t)p + 0x1000;
	m[1].m_len = 0;
	m[2].m_next = &m[3];
	m[2].m_data = (caddr_t)p + 0x1000;
	m[2].m_len = 0x1000;
	m[3].m_data = (caddr_t)p + 0x2000;
	m[3].m_len = 0x100;
	m[0].m_pkthdr.len = 0x1900;
	Result r;
	EXPECT_EQ(bus_dmamap_load_mbuf(t, nullptr, &m[0], cb2, &r, 0), 0);
	std::vector<Seg> want = {{0x30800, 0x1800}, {0x60000, 0x100}};
	EXPECT_EQ(r.segs, want);
	EXPECT_EQ(r.mapsize, 0x1900u);

	// An empty mbuf at the head opens no segment.
	struct mbuf head = {};
	head.m_next = &m[0];
	head.m_data = (caddr_t)p + 0x2000;
	head.m_len = 0;
	head.m_pkthdr.len = 0x1900;
	r = Result();
	EXPECT_EQ(bus_dmamap_load_mbuf(t, nullptr, &head, cb2, &r, 0), 0);
	EXPECT_EQ(r.segs, want);

	bus_dma_segment_t segs[4];
	int n = -1;
	EXPECT_EQ(bus_dmamap_load_mbuf_sg(t, nullptr, &m[0], segs, &n, 0), 0);
	EXPECT_EQ(n, 2);
	EXPECT_EQ(segs[1].ds_addr, 0x60000u);

	// Longer than maxsize: EINVAL through the callback and the result.
	m[0].m_pkthdr.len = 0x3001;
	EXPECT_EQ(bus_dmamap_load_mbuf(t, nullptr, &m[0], cb2, &r, 0), EINVAL);
	EXPECT_EQ(r.error, EINVAL);
	EXPECT_TRUE(r.segs.empty());

	// A uio: each iovec up to the residual count.
	struct iovec iov[3] = {{p, 0x400}, {p + 0x2000, 0x800}, {p + 0x1000, 0x800}};
	struct uio uio = {};
	uio.uio_iov = iov;
	uio.uio_iovcnt = 3;
	uio.uio_resid = 0x600;
	uio.uio_segflg = UIO_SYSSPACE;
	EXPECT_EQ(bus_dmamap_load_uio(t, nullptr, &uio, cb2, &r, 0), 0);
	want = {{0x30000, 0x400}, {0x60000, 0x200}};
	EXPECT_EQ(r.segs, want);
	EXPECT_EQ(r.mapsize, 0x600u);
	EXPECT_EQ(bus_dma_tag_destroy(t), 0);
}

TEST_F(BusDma, TagInheritance)
{
	bus_dma_tag_t parent, child, grandchild;
	ASSERT_EQ(bus_dma_tag_create(nullptr, 1, 0x10000, 0x00ffffff,
				     BUS_SPACE_MAXADDR, nullptr, nullptr, 0x10000,
				     4, 0x20000, 0, nullptr, nullptr, &parent),
		  0);
	EXPECT_EQ(parent->maxsegsz, 0x10000u); // capped by the boundary
	EXPECT_EQ(parent->lowaddr, 0x00ffffffu);
	ASSERT_EQ(bus_dma_tag_create(parent, 1, 0x20000, 0x3fffffff, 0x12345,
				     nullptr, nullptr, 0x1000, 1, 0x1000, 0,
				     nullptr, nullptr, &child),
		  0);
	EXPECT_EQ(child->lowaddr, 0x00ffffffu);
	EXPECT_EQ(child->highaddr, 0xffffffffu);
	EXPECT_EQ(child->boundary, 0x10000u);
	// Without a filter a child hangs from the parent's parent (none).
	EXPECT_EQ(child->parent, nullptr);
	EXPECT_EQ(parent->ref_count, 1);
	EXPECT_TRUE(child->flags & BUS_DMA_COULD_BOUNCE);

	// With a filter the parent stays, counted.
	auto filt = [](void *, bus_addr_t) { return 0; };
	ASSERT_EQ(bus_dma_tag_create(parent, 1, 0, 0x00ffffff, BUS_SPACE_MAXADDR,
				     filt, nullptr, 0x1000, 1, 0x1000, 0, nullptr,
				     nullptr, &grandchild),
		  0);
	EXPECT_EQ(grandchild->parent, parent);
	EXPECT_EQ(parent->ref_count, 2);
	EXPECT_EQ(bus_dma_tag_destroy(grandchild), 0);
	EXPECT_EQ(parent->ref_count, 1);
	EXPECT_EQ(bus_dma_tag_destroy(child), 0);
	EXPECT_EQ(bus_dma_tag_destroy(parent), 0);
}

// A filterless child of a filtered tag hangs from the filtered tag's
// parent: that tag is the one counted, so the chain can be destroyed leaf
// first and each tag goes when its last child has gone.
TEST_F(BusDma, SkippedParentKeepsCounts)
{
	bus_dma_tag_t root, filtered, leaf;
	auto filt = [](void *, bus_addr_t) { return 1; };
	ASSERT_EQ(bus_dma_tag_create(nullptr, 1, 0, BUS_SPACE_MAXADDR,
				     BUS_SPACE_MAXADDR, nullptr, nullptr, 0x1000,
				     1, 0x1000, 0, nullptr, nullptr, &root),
		  0);
	ASSERT_EQ(bus_dma_tag_create(root, 1, 0, BUS_SPACE_MAXADDR,
				     BUS_SPACE_MAXADDR, filt, nullptr, 0x1000, 1,
				     0x1000, 0, nullptr, nullptr, &filtered),
		  0);
	ASSERT_EQ(filtered->parent, root);
	EXPECT_EQ(root->ref_count, 2);
	ASSERT_EQ(bus_dma_tag_create(filtered, 1, 0, BUS_SPACE_MAXADDR,
				     BUS_SPACE_MAXADDR, nullptr, nullptr, 0x1000,
				     1, 0x1000, 0, nullptr, nullptr, &leaf),
		  0);
	// The leaf takes the filtered tag's filter and hangs from the root.
	ASSERT_EQ(leaf->parent, root);
	EXPECT_EQ(root->ref_count, 3);
	EXPECT_EQ(filtered->ref_count, 1);

	EXPECT_EQ(bus_dma_tag_destroy(leaf), 0);
	EXPECT_EQ(root->ref_count, 2);
	EXPECT_EQ(filtered->ref_count, 1);
	// The filtered tag still walks up to a live root.
	EXPECT_EQ(bus_dma_tag_destroy(filtered), 0);
	EXPECT_EQ(root->ref_count, 1);
	EXPECT_EQ(bus_dma_tag_destroy(root), 0);
}

TEST_F(BusDma, BounceAccountingAndShortage)
{
	// Pages above 16 MB bounce; the zone's pages come from contigmalloc.
	bus_dma_tag_t t = tag(0, 0x00ffffff, 0x2000, 4, 0x1000);
	bus_dmamap_t map;
	ASSERT_EQ(bus_dmamap_create(t, 0, &map), 0);
	ASSERT_NE(map, nullptr);
	struct bounce_zone *bz = t->bounce_zone;
	ASSERT_NE(bz, nullptr);
	int free0 = bz->free_bpages;
	EXPECT_GE(free0, 2);

	uint8_t *p = pages({0x2000000, 0x00800000});
	memset(p, 0x11, 0x2000);
	Result r;
	EXPECT_EQ(bus_dmamap_load(t, map, p, 0x2000, cb, &r, BUS_DMA_NOWAIT), 0);
	ASSERT_EQ(r.error, 0);
	ASSERT_EQ(r.segs.size(), 2u);
	EXPECT_LE(r.segs[0].addr, 0x00ffffffu); // bounced below 16 MB
	EXPECT_EQ(r.segs[1].addr, 0x00800000u); // reachable: used in place
	EXPECT_EQ(bz->free_bpages, free0 - 1);
	EXPECT_EQ(bz->active_bpages, 1);
	int bounced0 = bz->total_bounced;
	bus_dmamap_sync(t, map, BUS_DMASYNC_PREWRITE | BUS_DMASYNC_POSTREAD);
	struct bounce_page *bp = STAILQ_FIRST(&map->bpages);
	ASSERT_NE(bp, nullptr);
	EXPECT_EQ(((uint8_t *)bp->vaddr)[0], 0x11);
	EXPECT_EQ(bz->total_bounced, bounced0 + 1);  // one per sync with pages
	// After the device wrote: the bounce page's bytes go back to the
	// client's page, for the count recorded; the reachable page is the
	// device's own.
	memset((void *)bp->vaddr, 0x22, 0x1000);
	bus_dmamap_sync(t, map, BUS_DMASYNC_POSTREAD);
	EXPECT_EQ(p[0], 0x22);
	EXPECT_EQ(p[0xfff], 0x22);
	EXPECT_EQ(p[0x1000], 0x11);
	EXPECT_EQ(bz->total_bounced, bounced0 + 2);
	// Other operation bits copy nothing but still count.
	memset((void *)bp->vaddr, 0x33, 0x1000);
	bus_dmamap_sync(t, map, BUS_DMASYNC_POSTWRITE);
	EXPECT_EQ(p[0], 0x22);
	EXPECT_EQ(bus_dmamap_destroy(t, map), EBUSY);
	bus_dmamap_unload(t, map);
	EXPECT_EQ(bz->free_bpages, free0);
	EXPECT_EQ(bus_dmamap_destroy(t, map), 0);

	// A first map whose pages cannot be had: ENOMEM, nothing counted.
	bus_dma_tag_t t2 = tag(0x40000, 0x00efffff, 0x2000, 4, 0x1000);
	fake::physmem.contig_budget = 0;
	bus_dmamap_t m2 = nullptr;
	EXPECT_EQ(bus_dmamap_create(t2, 0, &m2), ENOMEM);
	EXPECT_EQ(t2->map_count, 0);
	EXPECT_EQ(bus_dma_tag_destroy(t2), 0);
	EXPECT_EQ(bus_dma_tag_destroy(t), 0);
}

TEST_F(BusDma, LockFunctions)
{
	struct mtx m;
	mtx_init(&m, "busdma test", nullptr, MTX_DEF);
	busdma_lock_mutex(&m, BUS_DMA_LOCK);
	EXPECT_TRUE(mtx_owned(&m));
	busdma_lock_mutex(&m, BUS_DMA_UNLOCK);
	EXPECT_FALSE(mtx_owned(&m));
	EXPECT_THROW(busdma_lock_mutex(&m, (bus_dma_lock_op_t)3), fake::Panic);
	mtx_destroy(&m);
}

} // namespace
