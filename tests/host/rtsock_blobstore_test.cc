// Both blob stores over a fake physical memory: random writes, reads and
// deletes against a byte model, the size classes and their slot sharing,
// the bound of the emptied-page cache and the full object's answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "fakes.h"
#include "kern_fixture.h"

#include "i386/include/md_var.h"
#include "netrtsock/core/rtsock_blobstore.h"
#include "sys/errno.h"
#include "sys/vmmeter.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_map.h"
#include "vm/vm_pager.h"

namespace fake {
extern std::vector<unsigned char> physmem_bytes;
}

namespace {

class BlobStore : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake::reset();
		kfix::enter();
		need_phys_contig_mem_pool = 0;
		std::fill(std::begin(phys_avail), std::end(phys_avail), 0);
		phys_avail[0] = 0x100000;
		phys_avail[1] = 0x1600000;
		memset(&cnt, 0, sizeof(cnt));
		vm_page_zero_count = vm_pageout_deficit = vm_pages_needed = 0;
		vm_set_page_size();
		vm_page_startup(0xc1000000);
		vm_object_init();
	}
	// The store's element records live as long as the kernel: a case
	// that starts the store again gives back the previous ones.
	static void drop_elements(struct phys_mem_elist *l)
	{
		while (struct phys_mem_elem *e = TAILQ_FIRST(l)) {
			TAILQ_REMOVE(l, e, pe_link);
			free(e, M_TEMP);
		}
	}
	void TearDown() override
	{
		for (int c = 0; c < page_array_count; c++) {
			drop_elements(&page_array[c].pa_free);
			drop_elements(&page_array[c].pa_full);
		}
		drop_elements(&phys_mem_allocator.pm_cached);
		drop_elements(&phys_mem_allocator.pm_released);
		page_array_count = 0;
		mtx_destroy(&vm_page_queue_mtx);
		mtx_destroy(&vm_page_queue_free_mtx);
		mtx_destroy(&vm_object_list_mtx);
		mtx_destroy(&kernel_object->mtx);
		mtx_destroy(&kmem_object->mtx);
		kfix::leave();
		fake::reset();
	}
	static std::vector<uint8_t> pattern(uint32_t len, uint32_t seed)
	{
		std::vector<uint8_t> v(len);
		for (uint32_t i = 0; i < len; i++)
			v[i] = uint8_t(seed * 131 + i * 7 + (i >> 8));
		return v;
	}
	static std::vector<uint8_t> read_back(gencfg_mem_mgr *s, void *h, uint32_t len)
	{
		std::vector<uint8_t> out(len);
		void *cookie = s->read_init(h);
		EXPECT_EQ(s->read(&cookie, out.data(), len), 0);
		return out;
	}
	static int resident() { return phys_mem_allocator.pm_obj->resident_page_count; }
	static uint32_t elems(const phys_mem_elist &l)
	{
		uint32_t n = 0;
		phys_mem_elem *e;
		TAILQ_FOREACH(e, &l, pe_link)
			n++;
		return n;
	}
};

// Random blobs of 1 byte to 64 KiB, kept alive in both stores at once
// and checked against their bytes after every step: slots shared by
// blobs of one class must never overlap.
TEST_F(BlobStore, RandomWritesReadsDeletesMatchTheModel)
{
	phys_mem_alloc_init_pages(16384);
	struct Blob {
		gencfg_mem_mgr *store;
		void *handle;
		std::vector<uint8_t> bytes;
	};
	std::map<int, Blob> live;
	std::mt19937 rng(87);
	int next = 0;
	for (int step = 0; step < 300; step++) {
		if (live.size() < 40 && (rng() % 3 != 0 || live.empty())) {
			uint32_t len = rng() % 4 == 0 ? 1 + rng() % 65536 : 1 + rng() % 5000;
			gencfg_mem_mgr *s = mem_mgr[rng() % 2];
			Blob b{s, nullptr, pattern(len, uint32_t(next))};
			ASSERT_EQ(s->write(b.bytes.data(), &b.handle, len, M_GENCFG), 0) << len;
			ASSERT_NE(b.handle, nullptr);
			live[next++] = std::move(b);
		} else {
			auto it = live.begin();
			std::advance(it, rng() % live.size());
			EXPECT_EQ(it->second.store->del(it->second.handle, uint32_t(it->second.bytes.size()),
							 M_GENCFG),
				  0);
			live.erase(it);
		}
		for (auto &[k, b] : live)
			ASSERT_EQ(read_back(b.store, b.handle, uint32_t(b.bytes.size())), b.bytes)
			    << "blob " << k << " of " << b.bytes.size() << " bytes, step " << step;
	}
	for (auto &[k, b] : live)
		b.store->del(b.handle, uint32_t(b.bytes.size()), M_GENCFG);
}

// The store's object is asked of the physical pager (no name, the whole
// size in bytes, every access): a pager that has none to give leaves the
// store without an object, and the real one gives a physical-memory object
// of that many pages.
TEST_F(BlobStore, ObjectComesFromThePhysicalPager)
{
	struct Seen {
		void *handle;
		uint64_t size;
		int prot;
		uint64_t off;
		int calls;
	};
	static Seen seen;
	static struct pagerops spy;
	struct pagerops *real = pagertab[OBJTYPE_PHYS];
	spy = *real;
	spy.pgo_alloc = [](void *h, uint64_t size, vm_prot_t prot, uint64_t off) -> vm_object_t {
		seen = {h, size, prot, off, seen.calls + 1};
		return nullptr;
	};
	seen = {};
	pagertab[OBJTYPE_PHYS] = &spy;
	phys_mem_alloc_init_pages(2048);
	pagertab[OBJTYPE_PHYS] = real;
	EXPECT_EQ(seen.calls, 1);
	EXPECT_EQ(seen.handle, nullptr);
	EXPECT_EQ(seen.size, 2048ull * PAGE_SIZE);
	EXPECT_EQ(seen.prot, VM_PROT_ALL);
	EXPECT_EQ(seen.off, 0u);
	EXPECT_EQ(phys_mem_allocator.pm_obj, nullptr);

	phys_mem_alloc_init_pages(2048);
	ASSERT_NE(phys_mem_allocator.pm_obj, nullptr);
	EXPECT_EQ(phys_mem_allocator.pm_obj->type, OBJTYPE_PHYS);
	EXPECT_EQ(phys_mem_allocator.pm_obj->size, 2048u);
}

// Sizes and slot use by length, from the store's own description of
// its classes: whole pages for each 4096 bytes, the best slot for the rest.
TEST_F(BlobStore, SizeByLength)
{
	phys_mem_alloc_init_pages(16384);
	struct {
		uint32_t len, phys;
	} const cases[] = {{128, 128},    {129, 256},   {256, 256},   {257, 512},   {512, 512},
			   {513, 1024},   {1024, 1024}, {2048, 2048}, {4095, 4096}, {4160, 4160},
			   {1, 64},       {64, 64},     {65, 128},    {1000, 1024}, {1025, 1312},
			   {1300, 1312},  {1312, 1312}, {1313, 2048}, {2049, 4096}, {4096, 4096},
			   {4097, 4160},  {8192, 8192}, {9000, 9216}, {65536, 65536}};
	for (auto &c : cases) {
		EXPECT_EQ(phys_mem_size(c.len), c.phys) << c.len;
		EXPECT_EQ(default_mem_size(c.len), c.len);
	}
}

TEST_F(BlobStore, WholePageAndRemainderSlots)
{
	phys_mem_alloc_init_pages(16384);
	auto d = pattern(4097, 1);
	void *h4096 = nullptr, *h4097 = nullptr;
	ASSERT_EQ(phys_mem_write(d.data(), &h4096, 4096, M_GENCFG), 0);
	EXPECT_EQ(resident(), 1);
	auto *ph = (phys_mem_handle *)h4096;
	ASSERT_NE(ph->ph_first, nullptr);
	EXPECT_EQ(ph->ph_first->pc_next, nullptr);
	ASSERT_EQ(phys_mem_write(d.data(), &h4097, 4097, M_GENCFG), 0);
	EXPECT_EQ(resident(), 3);
	EXPECT_EQ(elems(page_array[0].pa_free), 1u); // the 64-byte class's page
	EXPECT_EQ(read_back(&phys_mem_mgr, h4097, 4097), d);
	phys_mem_delete(h4096, 4096, M_GENCFG);
	phys_mem_delete(h4097, 4097, M_GENCFG);
	EXPECT_EQ(elems(page_array[0].pa_free), 0u);
	EXPECT_EQ(phys_mem_allocator.pm_ncached, 3u);
	EXPECT_EQ(resident(), 3); // emptied pages stay for reuse
}

// Three 1300-byte blobs fill one 1312-byte-slot page; the fourth opens a
// new one. Freeing one slot of the full page puts it at the tail of the
// class's list with room; freeing all of a page caches it.
TEST_F(BlobStore, ThreeSlotClassFillsAndEmpties)
{
	phys_mem_alloc_init_pages(16384);
	const int c1312 = 5;
	ASSERT_EQ(page_array[c1312].pa_size, 1312);
	auto d = pattern(1300, 2);
	void *h[4] = {};
	for (auto &x : h)
		ASSERT_EQ(phys_mem_write(d.data(), &x, 1300, M_GENCFG), 0);
	auto *first = ((phys_mem_handle *)h[0])->ph_first->pc_elem;
	auto *fourth = ((phys_mem_handle *)h[3])->ph_first->pc_elem;
	EXPECT_NE(first, fourth);
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(((phys_mem_handle *)h[i])->ph_first->pc_elem, first);
		EXPECT_EQ(((phys_mem_handle *)h[i])->ph_first->pc_offset, 1312 * i);
	}
	EXPECT_EQ(TAILQ_FIRST(&page_array[c1312].pa_full), first);
	EXPECT_EQ(resident(), 2);
	phys_mem_delete(h[1], 1300, M_GENCFG);
	EXPECT_EQ(TAILQ_LAST(&page_array[c1312].pa_free, phys_mem_elist), first);
	EXPECT_EQ(elems(page_array[c1312].pa_full), 0u);
	// The freed slot is the one handed out next.
	void *again = nullptr;
	ASSERT_EQ(phys_mem_write(d.data(), &again, 1300, M_GENCFG), 0);
	EXPECT_EQ(((phys_mem_handle *)again)->ph_first->pc_elem, fourth);
	phys_mem_delete(again, 1300, M_GENCFG);
	phys_mem_delete(h[3], 1300, M_GENCFG);
	EXPECT_EQ(phys_mem_allocator.pm_ncached, 1u);
	phys_mem_delete(h[0], 1300, M_GENCFG);
	phys_mem_delete(h[2], 1300, M_GENCFG);
	EXPECT_EQ(phys_mem_allocator.pm_ncached, 2u);
}

// At most 2560 emptied pages stay resident; later ones go back to the
// system and their elements are reused, with cleared pages, for new data.
TEST_F(BlobStore, PageCacheBound)
{
	phys_mem_alloc_init_pages(16384);
	const int n = 2565;
	std::vector<void *> h(n);
	auto d = pattern(4096, 3);
	for (auto &x : h)
		ASSERT_EQ(phys_mem_write(d.data(), &x, 4096, M_GENCFG), 0);
	EXPECT_EQ(resident(), n);
	u_int free_before = cnt.v_free_count;
	for (auto x : h)
		phys_mem_delete(x, 4096, M_GENCFG);
	EXPECT_EQ(phys_mem_allocator.pm_ncached, 2560u);
	EXPECT_EQ(elems(phys_mem_allocator.pm_released), uint32_t(n - 2560));
	EXPECT_EQ(resident(), 2560);
	EXPECT_EQ(cnt.v_free_count, free_before + (n - 2560));
	// Cached pages are taken first, then released indexes get new pages.
	for (int i = 0; i < 2562; i++)
		ASSERT_EQ(phys_mem_write(d.data(), &h[i], 4096, M_GENCFG), 0);
	EXPECT_EQ(phys_mem_allocator.pm_ncached, 0u);
	EXPECT_EQ(elems(phys_mem_allocator.pm_released), uint32_t(n - 2562));
	EXPECT_EQ(phys_mem_allocator.pm_next, uint32_t(n));
	for (int i = 0; i < 2562; i++)
		phys_mem_delete(h[i], 4096, M_GENCFG);
}

TEST_F(BlobStore, FullObjectAnswersDiskQuotaAndTakesNothing)
{
	phys_mem_alloc_init_pages(4);
	auto d = pattern(5 * 4096, 4);
	void *h = &h;
	EXPECT_EQ(phys_mem_write(d.data(), &h, 5 * 4096, M_GENCFG), EDQUOT);
	EXPECT_EQ(h, nullptr);
	EXPECT_EQ(resident(), 0);
	void *a = nullptr;
	ASSERT_EQ(phys_mem_write(d.data(), &a, 3 * 4096, M_GENCFG), 0);
	EXPECT_EQ(phys_mem_write(d.data(), &h, 2 * 4096, M_GENCFG), EDQUOT);
	// Data of less than a page needs no whole page of the quota.
	void *b = nullptr;
	EXPECT_EQ(phys_mem_write(d.data(), &b, 100, M_GENCFG), 0);
	phys_mem_delete(a, 3 * 4096, M_GENCFG);
	phys_mem_delete(b, 100, M_GENCFG);
}

// The table holds eight classes: a ninth is ignored.
TEST_F(BlobStore, NoNinthClass)
{
	phys_mem_alloc_init_pages(16);
	phys_mem_set_page_array(3000);
	EXPECT_EQ(page_array_count, 8);
	EXPECT_EQ(page_array[7].pa_size, 4096);
	EXPECT_EQ(phys_mem_size(3000), 4096u);
}

// Whole pages exactly filling the object fit; one more does not.
TEST_F(BlobStore, WholePagesFillTheObjectExactly)
{
	phys_mem_alloc_init_pages(4);
	auto d = pattern(4 * 4096, 9);
	void *h = nullptr;
	ASSERT_EQ(phys_mem_write(d.data(), &h, 4 * 4096, M_GENCFG), 0);
	EXPECT_EQ(resident(), 4);
	EXPECT_EQ(read_back(&phys_mem_mgr, h, 4 * 4096), d);
	void *more = nullptr;
	EXPECT_EQ(phys_mem_write(d.data(), &more, 4096, M_GENCFG), EDQUOT);
	EXPECT_EQ(more, nullptr);
	phys_mem_delete(h, 4 * 4096, M_GENCFG);
}

TEST_F(BlobStore, EmptyDataAndBadArguments)
{
	phys_mem_alloc_init_pages(16);
	for (gencfg_mem_mgr *s : mem_mgr) {
		void *h = &h;
		EXPECT_EQ(s->write("x", &h, 0, M_GENCFG), 0);
		EXPECT_EQ(h, nullptr);
		ASSERT_EQ(s->write("abc", &h, 3, M_GENCFG), 0);
		void *cookie = s->read_init(h);
		EXPECT_EQ(s->read(&cookie, nullptr, 3), EINVAL);
		EXPECT_EQ(s->del(h, 3, M_GENCFG), 0);
	}
	EXPECT_EQ(phys_mem_delete(nullptr, 3, M_GENCFG), -1);
	void *h = &h;
	EXPECT_EQ(phys_mem_write(nullptr, &h, 3, M_GENCFG), 0);
	EXPECT_EQ(h, nullptr);
	EXPECT_EQ(gencfg_mem_mgr_index(&default_mem_mgr), 0);
	EXPECT_EQ(gencfg_mem_mgr_index(&phys_mem_mgr), 1);
	static struct gencfg_mem_mgr stranger = default_mem_mgr;
	EXPECT_EQ(gencfg_mem_mgr_index(&stranger), -1);
}

// The smallest class: 64 slots a page, handed out from offset 0; the 65th
// small blob opens a second page. One-byte blobs read back from both stores.
TEST_F(BlobStore, SixtyFourSlotClassFromOffsetZero)
{
	phys_mem_alloc_init_pages(16384);
	ASSERT_EQ(page_array[0].pa_size, 64);
	std::vector<void *> h(65);
	std::vector<std::vector<uint8_t>> d;
	for (int i = 0; i < 65; i++) {
		d.push_back(pattern(1 + i % 64, uint32_t(i)));
		ASSERT_EQ(phys_mem_write(d[i].data(), &h[i], uint32_t(d[i].size()), M_GENCFG), 0);
	}
	auto chunk = [&](int i) { return ((phys_mem_handle *)h[i])->ph_first; };
	for (int i = 0; i < 64; i++) {
		EXPECT_EQ(chunk(i)->pc_elem, chunk(0)->pc_elem) << i;
		EXPECT_EQ(chunk(i)->pc_offset, 64 * i) << i;
	}
	EXPECT_NE(chunk(64)->pc_elem, chunk(0)->pc_elem);
	EXPECT_EQ(chunk(64)->pc_offset, 0);
	EXPECT_EQ(resident(), 2);
	for (int i = 0; i < 65; i++)
		EXPECT_EQ(read_back(&phys_mem_mgr, h[i], uint32_t(d[i].size())), d[i]) << i;
	for (int i = 0; i < 65; i++)
		phys_mem_delete(h[i], uint32_t(d[i].size()), M_GENCFG);
	EXPECT_EQ(phys_mem_allocator.pm_ncached, 2u);
	for (gencfg_mem_mgr *st : mem_mgr) {
		const uint8_t one = 0x5a;
		void *x = nullptr;
		ASSERT_EQ(st->write(&one, &x, 1, M_GENCFG), 0);
		EXPECT_EQ(read_back(st, x, 1), std::vector<uint8_t>{0x5a});
		st->del(x, 1, M_GENCFG);
	}
}

// Pages as the copies leave them: not busy, wholly dirty, wired; a page
// given back to the system (the cache full) has its used range cleared
// first; a page taken again is zero-filled, whatever its memory held.
TEST_F(BlobStore, PageStateAfterCopiesAndFrees)
{
	phys_mem_alloc_init_pages(16384);
	auto d = pattern(4096 + 100, 7);
	void *h = nullptr;
	ASSERT_EQ(phys_mem_write(d.data(), &h, uint32_t(d.size()), M_GENCFG), 0);
	auto page_of = [](const phys_mem_chunk *c) {
		VM_OBJECT_LOCK(phys_mem_allocator.pm_obj);
		struct vm_page *m = vm_page_lookup(phys_mem_allocator.pm_obj, c->pc_elem->pe_index);
		VM_OBJECT_UNLOCK(phys_mem_allocator.pm_obj);
		return m;
	};
	auto *ch = ((phys_mem_handle *)h)->ph_first;
	ASSERT_NE(ch->pc_next, nullptr);
	struct vm_page *pg[2] = {page_of(ch), page_of(ch->pc_next)};
	for (int i = 0; i < 2; i++) {
		ASSERT_NE(pg[i], nullptr);
		EXPECT_EQ(pg[i]->flags & PG_BUSY, 0) << i;
		EXPECT_EQ(pg[i]->dirty, VM_PAGE_BITS_ALL) << i;
		EXPECT_GT(pg[i]->wire_count, 0) << i;
	}
	EXPECT_EQ(read_back(&phys_mem_mgr, h, uint32_t(d.size())), d);
	EXPECT_EQ(pg[1]->flags & PG_BUSY, 0) << "after a read";
	uint32_t at = ch->pc_next->pc_offset;
	// With the cache full both pages go back to the system, cleared where
	// the blob lay.
	phys_mem_allocator.pm_ncached = 2560;
	phys_mem_delete(h, uint32_t(d.size()), M_GENCFG);
	phys_mem_allocator.pm_ncached = 0;
	EXPECT_EQ(elems(phys_mem_allocator.pm_released), 2u);
	EXPECT_EQ(resident(), 0);
	for (int i = 0; i < 2; i++) {
		uint8_t *b = &fake::physmem_bytes.at(pg[i]->phys_addr);
		uint32_t from = i == 0 ? 0 : at, len = i == 0 ? 4096 : 128;
		for (uint32_t k = from; k < from + len; k++)
			ASSERT_EQ(b[k], 0) << "page " << i << " byte " << k;
		memset(b, 0xee, 4096); // what the next user of the memory may find
	}
	// A small blob now takes a released index and a fresh page.
	auto small = pattern(100, 8);
	ASSERT_EQ(phys_mem_write(small.data(), &h, 100, M_GENCFG), 0);
	ch = ((phys_mem_handle *)h)->ph_first;
	struct vm_page *m = page_of(ch);
	ASSERT_NE(m, nullptr);
	const uint8_t *b = &fake::physmem_bytes.at(m->phys_addr);
	for (uint32_t k = 0; k < 4096; k++)
		if (k < ch->pc_offset || k >= ch->pc_offset + 100u)
			ASSERT_EQ(b[k], 0) << "byte " << k << " of a page taken again";
	EXPECT_EQ(read_back(&phys_mem_mgr, h, 100), small);
	phys_mem_delete(h, 100, M_GENCFG);
}

// The start-up sizes the object by the machine's memory: 256 MB from 3 GB
// up, 128 MB from 2 GB, else 64 MB (in 4 KB pages).
TEST_F(BlobStore, ObjectSizeFollowsPhysicalMemory)
{
	const long gb = 1L << 18; // pages in 1 GB
	struct {
		long pages;
		vm_pindex_t want;
	} const rows[] = {{gb / 2, 16384},      {2 * gb - 1, 16384}, {2 * gb, 32768},
			  {3 * gb - 1, 32768},   {3 * gb, 65536},     {4 * gb - 1, 65536}};
	long saved = physmem;
	for (auto &r : rows) {
		physmem = r.pages;
		phys_mem_alloc_init(nullptr);
		ASSERT_NE(phys_mem_allocator.pm_obj, nullptr);
		EXPECT_EQ(phys_mem_allocator.pm_obj->size, r.want) << r.pages;
		EXPECT_EQ(page_array_count, 8);
		vm_object_deallocate(phys_mem_allocator.pm_obj);
		phys_mem_allocator.pm_obj = nullptr;
	}
	physmem = saved;
}

// Without memory a write leaves no handle and nothing taken: 12 from
// either store.
TEST_F(BlobStore, WriteWithoutMemoryTakesNothing)
{
	phys_mem_alloc_init_pages(16384);
	auto d = pattern(5000, 6);
	for (gencfg_mem_mgr *s : mem_mgr) {
		for (int budget = 0; budget < 4; budget++) {
			SCOPED_TRACE(budget);
			int before = resident();
			uint32_t cached = phys_mem_allocator.pm_ncached;
			void *h = &h;
			fake::malloc_budget = budget;
			int e = s->write(d.data(), &h, 5000, M_GENCFG);
			fake::malloc_budget = -1;
			if (e == 0) {
				EXPECT_EQ(read_back(s, h, 5000), d);
				EXPECT_EQ(s->del(h, 5000, M_GENCFG), 0);
				continue;
			}
			EXPECT_EQ(e, ENOMEM);
			EXPECT_EQ(h, nullptr);
			// Pages taken on the way are emptied back into the cache.
			EXPECT_EQ(resident(), before + int(phys_mem_allocator.pm_ncached - cached));
			for (int c = 0; c < page_array_count; c++)
				EXPECT_EQ(elems(page_array[c].pa_full) + elems(page_array[c].pa_free), 0u) << c;
		}
	}
}

} // namespace
