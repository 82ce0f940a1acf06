// Device statistics records and drivers' sorted request queues: listing by
// priority, page carving and reuse, busy periods, kinds, the listing
// sysctl and the page mapping; the elevator's insertion point; failing a
// whole queue; the error line; bio completion and waiting.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "fake_threads.h"
#include "fakes.h"
#include "sys/bio.h"
#include "sys/conf.h"
#include "sys/devicestat.h"
#include "sys/disk.h"
#include "sys/sysctl.h"
#include "vm/vm.h"
#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/systm.h"

extern "C" struct mtx bdonelock;
extern "C" struct sysctl_oid sysctl__kern_devstat_all;
extern "C" int devstat_mmap(struct cdev *, vm_offset_t, vm_paddr_t *, int);

namespace {

class Devstat : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake::reset();
		fake::locks_reset();
		mtx_unlock(&Giant);
		mtx_init(&bdonelock, "bdone lock", nullptr, MTX_DEF);
	}
	void TearDown() override
	{
		for (struct devstat *ds : made_)
			devstat_remove_entry(ds);
	}
	struct devstat *make(const char *name, int unit, uint32_t prio)
	{
		struct devstat *ds = devstat_new_entry(name, unit, 512, 0, 0, prio);
		made_.push_back(ds);
		return ds;
	}
	std::vector<struct devstat *> made_;
};

TEST_F(Devstat, ListedByPriorityEqualOnesInArrivalOrder)
{
	int n = devstat_num_devs;
	long gen = devstat_generation;
	struct devstat *a = make("da", 0, 10), *b = make("da", 1, 20), *c = make("da", 2, 10);
	EXPECT_EQ(devstat_num_devs, n + 3);
	EXPECT_EQ(devstat_generation, gen + 3);
	std::vector<struct devstat *> order;
	struct devstat *ds;
	STAILQ_FOREACH(ds, &device_statq, dev_links)
		if (ds == a || ds == b || ds == c)
			order.push_back(ds);
	EXPECT_EQ(order, (std::vector<struct devstat *>{b, a, c}));
	EXPECT_EQ(c->device_number, b->device_number + 1);
	EXPECT_EQ(a->unit_number, 0);

	// A long name is cut to 15 characters; an unlisted record is known
	// by the address it was given.
	struct devstat *l = make("averyveryverylongname", 3, 5);
	EXPECT_STREQ(l->device_name, "averyveryverylo");
	int key;
	struct devstat *u = make((const char *)&key, -1, 5);
	EXPECT_EQ(u->id, &key);
	EXPECT_EQ(devstat_num_devs, n + 4);
}

TEST_F(Devstat, SeventeenToAPageAndFreedRecordsAreReused)
{
	// Fill whatever page is partly used, then count a fresh one.
	std::vector<struct devstat *> v;
	for (int i = 0; i < 40; i++)
		v.push_back(make("p", i, 1));
	// Records of one page lie 240 bytes apart.
	int adjacent = 0;
	for (size_t i = 1; i < v.size(); i++)
		adjacent += (char *)v[i] - (char *)v[i - 1] == 240;
	EXPECT_GE(adjacent, 30);
	struct devstat *victim = v[20];
	devstat_remove_entry(victim);
	made_.erase(std::find(made_.begin(), made_.end(), victim));
	EXPECT_EQ(victim->allocated, 0);
	struct devstat *again = make("q", 0, 1);
	EXPECT_EQ(again, victim);
}

TEST_F(Devstat, TransactionsKeepTheDeviceBusyUntilAllHaveEnded)
{
	struct devstat *ds = make("ad", 0, 1);
	struct bintime t0 = {10, 0}, t1 = {11, 0}, t2 = {13, 1ull << 63};
	devstat_start_transaction(ds, &t0);
	devstat_start_transaction(ds, &t1); // busy since t0 still
	EXPECT_EQ(ds->busy_from.sec, 10);
	devstat_end_transaction(ds, 4096, DEVSTAT_TAG_SIMPLE, DEVSTAT_READ, &t2, &t0);
	EXPECT_EQ(ds->start_count, 2u);
	EXPECT_EQ(ds->end_count, 1u);
	EXPECT_EQ(ds->bytes[DEVSTAT_READ], 4096u);
	EXPECT_EQ(ds->operations[DEVSTAT_READ], 1u);
	EXPECT_EQ(ds->duration[DEVSTAT_READ].sec, 3);
	EXPECT_EQ(ds->duration[DEVSTAT_READ].frac, 1ull << 63);
	EXPECT_EQ(ds->busy_time.sec, 3);
	EXPECT_EQ(ds->busy_from.sec, 13);
	EXPECT_EQ(ds->tag_types[DEVSTAT_TAG_SIMPLE], 1u);
	EXPECT_EQ(ds->sequence0, ds->sequence1);
	EXPECT_EQ(ds->sequence0, 3u);

	// No tag counted for "none" or when the device says so.
	devstat_end_transaction(ds, 0, DEVSTAT_TAG_NONE, DEVSTAT_NO_DATA, &t2, nullptr);
	EXPECT_EQ(ds->tag_types[0] + ds->tag_types[1] + ds->tag_types[2], 1u);

	struct {
		int cmd;
		int kind;
	} kinds[] = {{BIO_READ, DEVSTAT_READ}, {BIO_WRITE, DEVSTAT_WRITE},
		     {BIO_DELETE, DEVSTAT_FREE}, {BIO_GETATTR, DEVSTAT_NO_DATA}};
	for (auto &k : kinds) {
		struct bio bp = {};
		bp.bio_cmd = (uint8_t)k.cmd;
		bp.bio_bcount = 1024;
		bp.bio_resid = 512;
		uint64_t before = ds->bytes[k.kind];
		devstat_start_transaction_bio(ds, &bp);
		devstat_end_transaction_bio(ds, &bp);
		EXPECT_EQ(ds->bytes[k.kind], before + 512) << k.cmd;
	}
	devstat_start_transaction(nullptr, nullptr); // no record: nothing
	devstat_remove_entry(nullptr);
}

// The page a mapping offset selects, or null past the last one.
struct devstat *mapped_page(vm_offset_t off)
{
	vm_paddr_t pa = 0;
	if (devstat_mmap(nullptr, off, &pa, VM_PROT_READ) != 0)
		return nullptr;
	return (struct devstat *)(uintptr_t)pa;
}

TEST_F(Devstat, TheEighteenthRecordOpensAPageThatMappingsReach)
{
	int pages = 0;
	while (mapped_page((vm_offset_t)pages * 4096) != nullptr)
		pages++;
	// Use up the free records of the existing pages, then the next
	// record starts a new page at its first slot.
	struct devstat *first = nullptr;
	for (int i = 0; i < 17 * (pages + 1) && first == nullptr; i++) {
		struct devstat *ds = make("m", i, 1);
		if (mapped_page((vm_offset_t)pages * 4096) != nullptr)
			first = ds;
	}
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(mapped_page((vm_offset_t)pages * 4096), first);
	std::vector<struct devstat *> rest;
	for (int i = 0; i < 16; i++)
		rest.push_back(make("m", 100 + i, 1));
	EXPECT_EQ(rest.back(), first + 16);
	EXPECT_EQ(mapped_page((vm_offset_t)(pages + 1) * 4096), nullptr);
	struct devstat *next = make("m", 200, 1);  // the 18th of this page run
	EXPECT_EQ(mapped_page((vm_offset_t)(pages + 1) * 4096), next);

	// Only a read-only mapping of a whole page is offered.
	vm_paddr_t pa;
	EXPECT_EQ(devstat_mmap(nullptr, 0, &pa, VM_PROT_READ | VM_PROT_WRITE), -1);
	EXPECT_EQ(devstat_mmap(nullptr, 0, &pa, 0), -1);
	EXPECT_EQ(devstat_mmap(nullptr, 100, &pa, VM_PROT_READ), -1);
}

// A listing request into a host vector; a hook may run after each copy.
struct Listing {
	struct sysctl_req req = {};
	std::vector<char> out;
	std::function<void(int)> after;
	int copies = 0;
	Listing()
	{
		req.oldfunc = [](struct sysctl_req *r, const void *p, size_t l) {
			Listing *self = (Listing *)r->oldptr;
			const char *c = (const char *)p;
			self->out.insert(self->out.end(), c, c + l);
			if (self->after)
				self->after(self->copies);
			self->copies++;
			return 0;
		};
		req.oldptr = this;
	}
	int run()
	{
		struct sysctl_oid *oid = &sysctl__kern_devstat_all;
		return oid->oid_handler(oid, oid->oid_arg1, oid->oid_arg2, &req);
	}
};

TEST_F(Devstat, ListingGivesTheGenerationThenEveryRecordOrEbusy)
{
	// Other suites may have left records listed; with none, the
	// generation alone.
	if (devstat_num_devs == 0) {
		Listing l;
		EXPECT_EQ(l.run(), 0);
		ASSERT_EQ(l.out.size(), sizeof(long));
		EXPECT_EQ(*(long *)l.out.data(), devstat_generation);
	}
	struct devstat *a = make("da", 0, 0), *b = make("da", 1, 0xfff0);
	{
		Listing l;
		EXPECT_EQ(l.run(), 0);
		size_t n = (size_t)devstat_num_devs;
		ASSERT_EQ(l.out.size(), sizeof(long) + n * 240);
		EXPECT_EQ(*(long *)l.out.data(), devstat_generation);
		// Highest priority first, lowest last.
		EXPECT_EQ(memcmp(l.out.data() + sizeof(long), b, 240), 0);
		EXPECT_EQ(memcmp(l.out.data() + sizeof(long) + (n - 1) * 240, a, 240), 0);
	}
	// A record added while the list is copied spoils the copy.
	for (int when : {0, 1}) {
		Listing l;
		l.after = [&](int copy) {
			if (copy == when)
				make("late", copy, 5);
		};
		EXPECT_EQ(l.run(), EBUSY) << when;
	}
}

TEST_F(Devstat, DiskErrLines)
{
	struct disk dk = {};
	dk.d_name = "ad";
	dk.d_unit = 1;
	struct cdev node = {};
	node.si_name = (char *)"da0s1";
	struct {
		struct cdev *dev;
		struct disk *disk;
		int cmd, bcount, blkdone, nl;
		const char *line;
	} cases[] = {
	    {nullptr, &dk, BIO_READ, 512, -1, 1, "ad1: hard error cmd=read fsbn 8\n"},
	    {nullptr, &dk, BIO_READ, 4096, 2, 1, "ad1: hard error cmd=read fsbn 10 of 8-15\n"},
	    {nullptr, &dk, BIO_WRITE, 4096, -1, 0, "ad1: hard error cmd=write 8-15"},
	    {&node, &dk, BIO_DELETE, 1024, 0, 1, "da0s1: hard error cmd=delete fsbn 8 of 8-9\n"},
	    {nullptr, nullptr, BIO_GETATTR, 0, -1, 0, "disk??: hard error cmd=getattr fsbn 8"},
	    {nullptr, nullptr, 0x20, 100, -1, 1, "disk??: hard error cmd=20 fsbn 8\n"},
	};
	for (auto &c : cases) {
		struct bio bp = {};
		bp.bio_dev = c.dev;
		bp.bio_disk = c.disk;
		bp.bio_cmd = (uint8_t)c.cmd;
		bp.bio_bcount = c.bcount;
		bp.bio_block = 8;
		fake::console.clear();
		disk_err(&bp, "hard error", c.blkdone, c.nl);
		EXPECT_EQ(fake::console, c.line);
	}
}

// Sorted queues.
struct Q {
	struct bio_queue_head q;
	std::vector<struct bio> pool = std::vector<struct bio>(16);
	int used = 0;
	Q() { bioq_init(&q); }
	struct bio *add(off_t off)
	{
		struct bio *bp = &pool[(size_t)used++];
		*bp = {};
		bp->bio_offset = off;
		bioq_disksort(&q, bp);
		return bp;
	}
	std::vector<off_t> offsets()
	{
		std::vector<off_t> v;
		struct bio *bp;
		TAILQ_FOREACH(bp, &q.queue, bio_queue)
			v.push_back(bp->bio_offset);
		return v;
	}
};

TEST_F(Devstat, DisksortFollowsTheInsertionPoint)
{
	Q q;
	struct bio *first = q.add(100);
	q.add(300);
	EXPECT_EQ(q.q.insert_point, first);
	q.add(200);
	EXPECT_EQ(q.offsets(), (std::vector<off_t>{100, 200, 300}));
	EXPECT_EQ(bioq_takefirst(&q.q), first);
	EXPECT_EQ(q.q.last_offset, 100);
	EXPECT_EQ(q.q.insert_point->bio_offset, 200);
	q.add(50);
	EXPECT_EQ(q.offsets(), (std::vector<off_t>{50, 200, 300}));
	struct bio *b150 = q.add(150);
	EXPECT_EQ(q.offsets(), (std::vector<off_t>{50, 150, 200, 300}));
	EXPECT_EQ(q.q.insert_point, b150);
	// Larger than the tail: appended whatever the insertion point.
	q.add(1000);
	EXPECT_EQ(q.offsets().back(), 1000);
	// Equal offsets keep arrival order.
	struct bio *e1 = q.add(200);
	std::vector<off_t> v = q.offsets();
	EXPECT_EQ(v, (std::vector<off_t>{50, 150, 200, 200, 300, 1000}));
	struct bio *bp = TAILQ_FIRST(&q.q.queue);
	while (bp != nullptr && bp->bio_offset != 200)
		bp = TAILQ_NEXT(bp, bio_queue);
	EXPECT_NE(bp, e1);
	EXPECT_EQ(TAILQ_NEXT(bp, bio_queue), e1);
}

// A request equal to the insertion point's offset, or (below the last
// offset) to the head's, goes behind it: equal offsets in arrival order.
TEST_F(Devstat, EqualOffsetsQueueBehindTheInsertionPointAndTheHead)
{
	{
		Q q;
		struct bio *a = q.add(100);
		struct bio *b = q.add(100);
		EXPECT_EQ(TAILQ_FIRST(&q.q.queue), a);
		EXPECT_EQ(TAILQ_NEXT(a, bio_queue), b);
	}
	{
		Q q;
		q.add(100);
		q.add(300);
		bioq_takefirst(&q.q); // last offset 100, insertion point 300
		struct bio *a = q.add(50);
		struct bio *b = q.add(50);
		EXPECT_EQ(q.offsets(), (std::vector<off_t>{50, 50, 300}));
		EXPECT_EQ(TAILQ_FIRST(&q.q.queue), a);
		EXPECT_EQ(TAILQ_NEXT(a, bio_queue), b);
	}
}

TEST_F(Devstat, TakingTheOnlyRequestLeavesLastOffsetZero)
{
	Q q;
	q.add(4096);
	bioq_takefirst(&q.q);
	EXPECT_EQ(q.q.last_offset, 0);
	EXPECT_EQ(q.q.insert_point, nullptr);
	EXPECT_EQ(bioq_takefirst(&q.q), nullptr);
	struct bio a = {}, b = {};
	bioq_insert_tail(&q.q, &a);
	bioq_insert_head(&q.q, &b);
	EXPECT_EQ(q.q.insert_point, &a);
	EXPECT_EQ(bioq_first(&q.q), &b);
	bioq_remove(&q.q, &a);
	EXPECT_EQ(q.q.insert_point, &b);
}

TEST_F(Devstat, FlushFailsEveryQueuedRequestInOrder)
{
	static std::vector<struct bio *> done;
	done.clear();
	Q q;
	struct devstat *ds = make("ad", 9, 1);
	struct bio *x = q.add(0), *y = q.add(512);
	for (struct bio *bp : {x, y}) {
		bp->bio_cmd = BIO_WRITE;
		bp->bio_bcount = 512;
		bp->bio_resid = 512;
		bp->bio_done = [](struct bio *b) { done.push_back(b); };
		devstat_start_transaction_bio(ds, bp);
	}
	bioq_flush(&q.q, ds, ENXIO);
	EXPECT_EQ(done, (std::vector<struct bio *>{x, y}));
	EXPECT_EQ(x->bio_error, ENXIO);
	EXPECT_TRUE(x->bio_flags & BIO_ERROR);
	EXPECT_TRUE(x->bio_flags & BIO_DONE);
	EXPECT_EQ(ds->end_count, 2u);
	EXPECT_EQ(ds->operations[DEVSTAT_WRITE], 2u);
}

TEST_F(Devstat, BiowaitGivesTheErrorOrEioForABareErrorFlag)
{
	struct {
		int error;
		int flags;
		int want;
	} cases[] = {{0, 0, 0}, {EINVAL, BIO_ERROR, EINVAL}, {0, BIO_ERROR, EIO}};
	for (auto &k : cases) {
		struct bio bp = {};
		bp.bio_error = k.error;
		bp.bio_flags = (uint8_t)k.flags;
		biodone(&bp);
		EXPECT_EQ(biowait(&bp, "t"), k.want);
	}
	// A waiter is woken by the completion.
	static struct bio bp;
	bp = {};
	static int got = -1;
	fake::KThread *k = fake::spawn("waiter", 90, [] { got = biowait(&bp, "t"); });
	fake::run();
	EXPECT_FALSE(fake::done(k));
	biofinish(&bp, nullptr, EIO);
	fake::run();
	EXPECT_TRUE(fake::done(k));
	EXPECT_EQ(got, EIO);
}

} // namespace
