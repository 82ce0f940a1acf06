// The buffer cache on the running kernel: files of the test file system
// whose blocks go through a character device backed by a RAM store.

#include "sys/eventhandler.h"
#include "sys/ktest.h"
#include "sys/reboot.h"
#include "sys/sysctl.h"
#include "sys/vmmeter.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "bio_ramdev.h"

using namespace biotest;

namespace {

// Two threads creating one block.
struct Creator {
	struct vnode *vp;
	struct proc *kp;
	struct buf *bp;
	volatile int got, hold, done;
};

void creator_body(void *arg)
{
	auto *c = static_cast<Creator *>(arg);
	c->bp = getblk(c->vp, 9, 3 * BS, 0, 0, 0);
	c->got = 1;
	while (c->hold)
		tsleep((void *)&c->hold, 0, "kthold", 1);
	brelse(c->bp);
	c->done = 1;
	kthread_exit(0);
}

struct thread *first_thread(struct proc *p) { return TAILQ_FIRST(&p->p_threads); }

} // namespace

// Both threads miss and take a new buffer while the buffer map is held;
// whoever enters its buffer second finds the winner's, throws its own away
// and gets the winner's once that is released.
KTEST(vfs_bio_two_threads_create_one_block)
{
	File file;
	Creator a{file.vp, nullptr, nullptr, 0, 1, 0}, b{file.vp, nullptr, nullptr, 0, 1, 0};
	int calls = getnewbufcalls;
	vm_map_lock(buffer_map);
	start_thread(creator_body, &a, "ktbioa", &a.kp);
	start_thread(creator_body, &b, "ktbiob", &b.kp);
	for (int i = 0; i < 1000 && (first_thread(a.kp)->td_blocked == nullptr ||
				     first_thread(b.kp)->td_blocked == nullptr); i++)
		uio_yield();
	bool both_blocked = first_thread(a.kp)->td_blocked != nullptr &&
	    first_thread(b.kp)->td_blocked != nullptr;
	vm_map_unlock(buffer_map);
	KT_CHECK(both_blocked);
	KT_REQUIRE(wait_for([&] { return a.got || b.got; }));
	Creator &win = a.got ? a : b, &lose = a.got ? b : a;
	tsleep(&rd, 0, "ktbiow", hz / 10);
	KT_CHECK(!lose.got);                  // waits for the winner's buffer
	win.hold = 0;
	KT_REQUIRE(wait_for([&] { return lose.got != 0; }));
	KT_CHECK(lose.bp == win.bp);
	KT_CHECK_EQ(getnewbufcalls - calls, 2);
	lose.hold = 0;
	KT_REQUIRE(wait_for([&] { return a.done && b.done; }));
	KT_CHECK_EQ(file.bo()->bo_clean.bv_cnt, 1);
	KT_CHECK(incore(file.bo(), 9) == win.bp);
}

// A failed write is kept dirty and goes out again on the next write.
KTEST(vfs_bio_failed_write_stays_dirty)
{
	File file;
	struct buf *bp = getblk(file.vp, 3, BS, 0, 0, 0);
	KT_REQUIRE(bp != nullptr);
	fill(bp->b_data, BS, 5);
	bzero(rd.store + 3 * BS, BS);
	rd.fail_writes = 1;
	KT_CHECK_EQ(bwrite(bp), EIO);
	struct buf *again = incore(file.bo(), 3);
	KT_REQUIRE(again == bp);
	KT_CHECK(bp->b_flags & B_DELWRI);
	KT_CHECK(bp->b_listflags & BX_VNDIRTY);
	KT_CHECK_EQ(bp->b_qindex, QUEUE_DIRTY);
	KT_CHECK_EQ(file.bo()->bo_dirty.bv_cnt, 1);
	KT_CHECK(!same(rd.store + 3 * BS, BS, 5));
	// A waiting sync meets the failure again and gives up at once.
	rd.fail_writes = 1;
	int w = rd.writes;
	KT_CHECK_EQ(VOP_FSYNC(file.vp, 1, curthread), EAGAIN);
	KT_CHECK_EQ(rd.fail_writes, 0);
	KT_CHECK_EQ(rd.writes, w);
	KT_CHECK_EQ(file.bo()->bo_dirty.bv_cnt, 1);

	bp = getblk(file.vp, 3, BS, 0, 0, 0);
	KT_REQUIRE(bp == again);
	KT_CHECK(same(bp->b_data, BS, 5));    // the data survived
	KT_CHECK_EQ(bwrite(bp), 0);
	KT_CHECK(same(rd.store + 3 * BS, BS, 5));
	KT_CHECK_EQ(file.bo()->bo_dirty.bv_cnt, 0);
}

// What a write returns, what it counts against the writing process and
// what it leaves: a started write (waited for or not) counts one block
// output and leaves the buffer released and clean; a write of an invalid
// buffer only releases it.
KTEST(vfs_bio_write_results_and_accounting)
{
	struct Row {
		const char *what;
		bool async, invalid;
		int writes;
	} rows[] = {
	    {"synchronous", false, false, 1},
	    {"asynchronous", true, false, 1},
	    {"invalid", false, true, 0},
	};
	struct rusage *ru = &curthread->td_proc->p_stats->p_ru;
	for (const Row &r : rows) {
		File file(512);
		struct buf *bp = getblk(file.vp, 7, 512, 0, 0, 0);
		KT_REQUIRE(bp != nullptr);
		fill(bp->b_data, 512, 3);
		bdirty(bp);
		if (r.invalid)
			bp->b_flags |= B_INVAL;
		long out = ru->ru_oublock;
		int w = rd.writes;
		int got = r.async ? bawrite(bp) : bwrite(bp);
		KT_CHECK_EQ(got, 0);
		KT_CHECK(wait_for([&] { return file.bo()->bo_numoutput == 0; }));
		KT_CHECK_EQ(rd.writes - w, r.writes);
		KT_CHECK_EQ(ru->ru_oublock - out, r.writes);
		KT_CHECK_EQ(file.bo()->bo_dirty.bv_cnt, 0);
		struct buf *found = incore(file.bo(), 7);
		if (r.invalid)
			KT_CHECK(found == nullptr);
		else
			KT_CHECK(found == bp && lockcount(&bp->b_lock) == 0);
		if (got != 0 || rd.writes - w != r.writes)
			printf("  in row \"%s\"\n", r.what);
	}
}

// Writing one dirty buffer of a file writes its dirty neighbours with it
// when they sit next to it on the disk, have its size and may be
// clustered: forward and backward from it, up to 128 KB in all; a
// neighbour that breaks a condition ends the run on its side. What was not
// taken stays dirty.
KTEST(vfs_bio_write_gathers_dirty_neighbours)
{
	enum Odd { NONE, MOVED, NOT_CLUSTEROK, HALF_SIZE };
	struct Row {
		const char *what;
		int first, n;        // dirty blocks first .. first + n - 1
		int target;          // the one written
		int odd;             // a block made odd (-1: none)
		Odd how;
		int blocks;          // blocks the write started
		int writes;          // device transfers (the device takes 64 KB)
		uint32_t left;       // blocks still dirty, bit k: first + k
	} rows[] = {
	    {"five in a row go as one", 10, 5, 12, -1, NONE, 5, 2, 0},
	    {"two in a row", 70, 2, 70, -1, NONE, 2, 1, 0},
	    {"the block just before elsewhere on the disk", 10, 5, 12, 11, MOVED, 3, 1, 0x3},
	    {"backward down to block 0", 0, 3, 1, -1, NONE, 3, 1, 0},
	    {"a neighbour elsewhere on the disk ends the run", 10, 5, 11, 13, MOVED, 3, 1, 0x18},
	    {"a neighbour that may not be clustered", 10, 5, 13, 11, NOT_CLUSTEROK, 3, 1, 0x3},
	    {"a neighbour of another size", 10, 3, 10, 11, HALF_SIZE, 1, 1, 0x6},
	    {"forward at most 128 KB", 20, 10, 20, -1, NONE, 8, 2, 0x300},
	    {"backward within 128 KB in all", 30, 10, 37, -1, NONE, 8, 2, 0x3},
	    {"alone", 50, 1, 50, -1, NONE, 1, 1, 0},
	    {"the buffer itself may not be clustered", 60, 2, 60, 60, NOT_CLUSTEROK, 1, 1, 0x2},
	};
	for (const Row &r : rows) {
		File file;
		vm_object_t obj = vm_object_allocate(OBJTYPE_DEFAULT, 256);
		file.vp->v_object = obj;
		for (int b = r.first; b < r.first + r.n; b++) {
			int size = b == r.odd && r.how == HALF_SIZE ? BS / 2 : BS;
			struct buf *bp = getblk(file.vp, b, size, 0, 0, 0);
			KT_REQUIRE(bp != nullptr);
			// Mapped: every block in its place, past a 32 KB gap.
			bp->b_blkno = (int64_t)b * (BS / DEV_BSIZE) + 64;
			if (b == r.odd && r.how == MOVED)
				bp->b_blkno += 1;
			if (!(b == r.odd && r.how == NOT_CLUSTEROK))
				bp->b_flags |= B_CLUSTEROK;
			fill(bp->b_data, size, b);
			bdwrite(bp);
		}
		// Locked off the dirty list, as the cache's own flushes take it.
		struct buf *bp = incore(file.bo(), r.target);
		KT_REQUIRE(bp != nullptr && (bp->b_flags & B_DELWRI));
		KT_REQUIRE(BUF_LOCK(bp, LK_EXCLUSIVE | LK_NOWAIT, nullptr) == 0);
		int w = rd.writes;
		int started = vfs_bio_awrite(bp);
		KT_CHECK(wait_for([&] { return file.bo()->bo_numoutput == 0; }));
		KT_CHECK_EQ(started, r.blocks * BS);
		KT_CHECK_EQ(rd.writes - w, r.writes);
		uint32_t left = 0;
		for (int k = 0; k < r.n; k++) {
			struct buf *o = incore(file.bo(), r.first + k);
			if (o != nullptr && (o->b_flags & B_DELWRI))
				left |= 1u << k;
		}
		KT_CHECK_EQ(left, r.left);
		if (started != r.blocks * BS || left != r.left || rd.writes - w != r.writes)
			printf("  in row \"%s\": started %d, left %#x, writes %d\n", r.what, started, left,
			       rd.writes - w);
		vinvalbuf(file.vp, V_SAVE, NOCRED, curthread, 0, 0);
		KT_CHECK(wait_for([&] { return file.bo()->bo_numoutput == 0; }));
		vinvalbuf(file.vp, 0, NOCRED, curthread, 0, 0);
		file.vp->v_object = nullptr;
		VM_OBJECT_LOCK(obj);
		vm_object_page_remove(obj, 0, 0, 0);
		VM_OBJECT_UNLOCK(obj);
		vm_object_deallocate(obj);
	}
}

// A delayed write of a file block maps it to its disk block at once and
// leaves its pages valid in the file's VM object (a page-in finds the
// written bytes); writing it out sends its own pages, never the stand-in
// page reads use.
KTEST(vfs_bio_delayed_write_of_a_file_block)
{
	File file;
	vm_object_t obj = vm_object_allocate(OBJTYPE_DEFAULT, 64);
	file.vp->v_object = obj;
	struct buf *bp = getblk(file.vp, 5, BS, 0, 0, 0);
	KT_REQUIRE(bp != nullptr && (bp->b_flags & B_VMIO));
	fill(bp->b_data, BS, 33);
	bdwrite(bp);
	bp = incore(file.bo(), 5);
	KT_REQUIRE(bp != nullptr);
	KT_CHECK_EQ(bp->b_blkno, (int64_t)5 * (BS / DEV_BSIZE));
	bool valid = true;
	VM_OBJECT_LOCK(obj);
	for (int i = 0; i < BS / PAGE_SIZE; i++) {
		vm_page_t m = vm_page_lookup(obj, (vm_pindex_t)(5 * (BS / PAGE_SIZE) + i));
		if (m == nullptr || m->valid != VM_PAGE_BITS_ALL)
			valid = false;
	}
	VM_OBJECT_UNLOCK(obj);
	KT_CHECK(valid);
	bzero(rd.store + 5 * BS, BS);
	int seen = rd.bogus_seen;
	bp = getblk(file.vp, 5, BS, 0, 0, 0);
	KT_REQUIRE(bp != nullptr && (bp->b_flags & (B_DELWRI | B_CACHE)) == (B_DELWRI | B_CACHE));
	KT_CHECK_EQ(bwrite(bp), 0);
	KT_CHECK_EQ(rd.bogus_seen, seen);
	KT_CHECK(same(rd.store + 5 * BS, BS, 33));
	vinvalbuf(file.vp, 0, NOCRED, curthread, 0, 0);
	file.vp->v_object = nullptr;
	VM_OBJECT_LOCK(obj);
	vm_object_page_remove(obj, 0, 0, 0);
	VM_OBJECT_UNLOCK(obj);
	vm_object_deallocate(obj);
}

// Above dirtybufthresh dirty buffers a delayed write starts one write of
// another buffer of the vnode (a clustered one through the cluster write);
// above dirtybufthresh + 10 it syncs the vnode without waiting.
KTEST(vfs_bio_per_vnode_dirty_thresholds)
{
	struct { int extra, flushes, altflushes; bool clusterok; } rows[] = {
	    {0, 0, 0, false}, {1, 1, 0, false}, {1, 1, 0, true}, {10, 1, 0, false}, {11, 0, 1, false}};
	for (auto &row : rows) {
		File file(512);
		int n = dirtybufthresh + row.extra;
		for (int i = 0; i < n; i++) {
			struct buf *bp = getblk(file.vp, i, 512, 0, 0, 0);
			if (row.clusterok)
				bp->b_flags |= B_CLUSTEROK;
			bdirty(bp);
			bqrelse(bp);
		}
		KT_REQUIRE(file.bo()->bo_dirty.bv_cnt == n);
		int fl = dirtybufferflushes, alt = altbufferflushes, w = rd.writes;
		struct buf *bp = getblk(file.vp, n, 512, 0, 0, 0);
		bdwrite(bp);
		KT_CHECK_EQ(dirtybufferflushes - fl, row.flushes);
		KT_CHECK_EQ(altbufferflushes - alt, row.altflushes);
		// A sync leaves only the new one, a flush one fewer than there were.
		int left = row.altflushes ? 1 : row.flushes ? n : n + 1;
		KT_CHECK(wait_for([&] { return file.bo()->bo_numoutput == 0; }));
		KT_CHECK_EQ(file.bo()->bo_dirty.bv_cnt, left);
		KT_CHECK_EQ(rd.writes - w, n + 1 - left);
	}
}

// Writers wait in "wdrain" once more than hirunningspace bytes are being
// written, and go on only when completions bring it to lorunningspace.
namespace {
struct Writer {
	struct vnode *vp;
	int count;
	volatile int started, done;
};

void writer_body(void *arg)
{
	auto *w = static_cast<Writer *>(arg);
	for (int i = 0; i < w->count; i++) {
		struct buf *bp = getblk(w->vp, 100 + i, BS, 0, 0, 0);
		fill(bp->b_data, BS, i);
		bawrite(bp);
		w->started = i + 1;
	}
	w->done = 1;
	kthread_exit(0);
}
// The same, from a thread exempt from the running-space brake (as the
// buffer daemon is).
void exempt_writer_body(void *arg)
{
	curthread->td_pflags |= THREAD_NO_RUNNING_BUF;
	writer_body(arg);
}
} // namespace

KTEST(vfs_bio_running_space_brake)
{
	File file;
	KT_REQUIRE(wait_for([] { return runningbufspace == 0; }));
	int per = (int)(hirunningspace / BS) + 1;   // the write that crosses
	Writer w{file.vp, per, 0, 0};
	mtx_lock(&rd.mtx);
	rd.held = 1;
	rd.allow = 0;
	mtx_unlock(&rd.mtx);
	start_thread(writer_body, &w, "ktbiowr", nullptr);
	KT_CHECK(wait_for([] { return runningbufreq > 0; }));
	KT_CHECK_EQ(w.started, per - 1);        // inside the write that crossed
	KT_CHECK(runningbufspace > hirunningspace);
	bool early = false;
	long woke_at = -1;
	while (w.started < per && runningbufspace > 0) {
		long before = runningbufspace;
		mtx_lock(&rd.mtx);
		rd.allow++;
		wakeup(&rd.q);
		mtx_unlock(&rd.mtx);
		if (!wait_for([&] { return runningbufspace < before; }))
			break;
		if (w.started >= per) {
			woke_at = runningbufspace;
			break;
		}
		// Still held: wait a little to see it stays asleep.
		tsleep(&rd, 0, "ktbiow", 1);
		if (w.started >= per) {
			woke_at = runningbufspace;
			break;
		}
		if (runningbufspace > lorunningspace && runningbufreq == 0)
			early = true;
	}
	KT_CHECK(!early);
	KT_CHECK(woke_at >= 0 && woke_at <= lorunningspace);
	KT_CHECK(woke_at > lorunningspace - BS);
	mtx_lock(&rd.mtx);
	rd.held = 0;
	wakeup(&rd.q);
	mtx_unlock(&rd.mtx);
	KT_CHECK(wait_for([&] { return w.done && runningbufspace == 0; }));
	for (int i = 0; i < per; i++)
		KT_CHECK(same(rd.store + (100 + i) * BS, BS, i));
}

// A thread exempt from the brake starts its asynchronous writes however
// much is in flight; it waits for running space itself when it chooses.
KTEST(vfs_bio_exempt_writer_passes_the_brake)
{
	File file;
	KT_REQUIRE(wait_for([] { return runningbufspace == 0; }));
	int n = (int)(hirunningspace / BS) + 3;   // past the crossing write
	Writer w{file.vp, n, 0, 0};
	mtx_lock(&rd.mtx);
	rd.held = 1;
	rd.allow = 0;
	mtx_unlock(&rd.mtx);
	start_thread(exempt_writer_body, &w, "ktbiowx", nullptr);
	KT_CHECK(wait_for([&] { return w.done != 0; }));
	KT_CHECK_EQ(w.started, n);
	KT_CHECK(runningbufspace > hirunningspace);
	mtx_lock(&rd.mtx);
	rd.held = 0;
	wakeup(&rd.q);
	mtx_unlock(&rd.mtx);
	KT_CHECK(wait_for([&] { return runningbufspace == 0; }));
	for (int i = 0; i < n; i++)
		KT_CHECK(same(rd.store + (100 + i) * BS, BS, i));
}

// With the cache sized down to 1 MB of space, delayed writes of more than
// twice that go through without a deadlock (the daemon and the per-vnode
// flushes clean buffers while writers wait) and every byte arrives.
KTEST(vfs_bio_delayed_writes_beyond_buffer_space)
{
	File file;
	long sv_hi = hibufspace, sv_lo = lobufspace;
	int sv_hid = hidirtybuffers, sv_lod = lodirtybuffers, sv_th = dirtybufthresh;
	hibufspace = 1 << 20;
	lobufspace = hibufspace - MAXBSIZE;
	hidirtybuffers = (int)(hibufspace * 3 / 4 / BKVASIZE);
	dirtybufthresh = hidirtybuffers * 9 / 10;
	lodirtybuffers = hidirtybuffers / 2;
	VOP_UNLOCK(file.vp, 0, curthread);   // the daemon may lock it

	int nblocks = (int)(2 * hibufspace / BS) + 16;
	for (int i = 0; i < nblocks; i++) {
		bwillwrite();
		struct buf *bp = getblk(file.vp, i, BS, 0, 0, 0);
		KT_CHECK(bp != nullptr);
		if (bp == nullptr)
			break;
		fill(bp->b_data, BS, i * 3);
		bdwrite(bp);
	}
	long space = bufspace, lo = lobufspace;
	vn_lock(file.vp, LK_EXCLUSIVE | LK_RETRY, curthread);
	KT_CHECK_EQ(VOP_FSYNC(file.vp, 1, curthread), 0);
	hibufspace = sv_hi;
	lobufspace = sv_lo;
	hidirtybuffers = sv_hid;
	lodirtybuffers = sv_lod;
	dirtybufthresh = sv_th;
	KT_CHECK(space < lo + 2 * MAXBSIZE);  // the cache kept to its size
	int bad = 0;
	for (int i = 0; i < nblocks; i++)
		if (!same(rd.store + (size_t)i * BS, BS, i * 3))
			bad++;
	KT_CHECK_EQ(bad, 0);
	KT_CHECK_EQ(file.bo()->bo_dirty.bv_cnt, 0);
}

// A read over a page that is already valid puts the bogus page in its
// place for the transfer and ends with the real page and its own bytes.
KTEST(vfs_bio_read_over_valid_page_uses_bogus_page)
{
	File file;
	vm_object_t obj = vm_object_allocate(OBJTYPE_DEFAULT, 16);
	file.vp->v_object = obj;
	struct buf *bp = getblk(file.vp, 0, BS, 0, 0, 0);
	KT_REQUIRE(bp != nullptr && (bp->b_flags & B_VMIO) && bp->b_npages == 4);
	KT_CHECK((bp->b_flags & B_CACHE) == 0);
	fill(bp->b_data, BS, 77);
	vm_page_t m1 = bp->b_pages[1];
	VM_OBJECT_LOCK(obj);
	mtx_lock(&vm_page_queue_mtx);
	vm_page_set_validclean(m1, 0, PAGE_SIZE);
	mtx_unlock(&vm_page_queue_mtx);
	VM_OBJECT_UNLOCK(obj);
	bp->b_flags |= B_INVAL;
	brelse(bp);                               // page 1 stays in the object

	fill(rd.store, BS, 11);
	int seen = rd.bogus_seen;
	KT_CHECK_EQ(bread(file.vp, 0, BS, NOCRED, &bp), 0);
	KT_CHECK_EQ(rd.bogus_seen - seen, 1);
	KT_CHECK(bp->b_pages[1] == m1);
	for (int i = 0; i < bp->b_npages; i++)
		KT_CHECK(bp->b_pages[i] != bogus_page && bp->b_pages[i]->valid == VM_PAGE_BITS_ALL);
	KT_CHECK(bp->b_flags & B_CACHE);
	KT_CHECK(same(bp->b_data, PAGE_SIZE, 11));
	bool kept = true;
	for (int i = PAGE_SIZE; i < 2 * PAGE_SIZE; i++)
		if (bp->b_data[i] != (char)(i * 13 + 77))
			kept = false;
	KT_CHECK(kept);                           // not overwritten by the read
	KT_CHECK(same(bp->b_data + 2 * PAGE_SIZE, 2 * PAGE_SIZE, 11 + 2 * PAGE_SIZE * 13));
	bp->b_flags |= B_INVAL | B_NOCACHE;
	brelse(bp);
	vinvalbuf(file.vp, 0, NOCRED, curthread, 0, 0);
	file.vp->v_object = nullptr;
	VM_OBJECT_LOCK(obj);
	vm_object_page_remove(obj, 0, 0, 0);
	VM_OBJECT_UNLOCK(obj);
	vm_object_deallocate(obj);
}

// A device that went away completes the buffer with ENXIO.
KTEST(vfs_bio_dev_strategy_on_vanished_device)
{
	rd_init();
	struct cdev *dev = make_dev(&rd_cdevsw, 1, 0, 0, 0600, "bioram1");
	dev_ref(dev);
	destroy_dev(dev);
	struct buf *bp = geteblk(512);
	bp->b_iocmd = BIO_READ;
	bp->b_iooffset = 0;
	int reads = rd.reads;
	dev_strategy(dev, bp);
	KT_CHECK_EQ(bufwait(bp), ENXIO);
	KT_CHECK_EQ(bp->b_error, ENXIO);
	KT_CHECK(bp->b_ioflags & BIO_ERROR);
	KT_CHECK_EQ(rd.reads, reads);
	brelse(bp);
	dev_rel(dev);
}

// Sizes from disk beyond any buffer are refused with no buffer.
KTEST(vfs_bio_block_sizes_beyond_a_buffer)
{
	File file;
	int free0 = numfreebuffers;
	KT_CHECK(getblk(file.vp, 1, MAXBSIZE + 1, 0, 0, 0) == nullptr);
	KT_CHECK(getblk(file.vp, 1, -1, 0, 0, 0) == nullptr);
	struct buf *bp = reinterpret_cast<struct buf *>(1);
	KT_CHECK_EQ(bread(file.vp, 1, 98304, NOCRED, &bp), EINVAL);
	KT_CHECK(bp == nullptr);
	KT_CHECK_EQ(numfreebuffers, free0);
	bzero(rd.store + MAXBSIZE, MAXBSIZE);
	KT_CHECK_EQ(bread(file.vp, 1, MAXBSIZE, NOCRED, &bp), 0);
	KT_REQUIRE(bp != nullptr);
	KT_CHECK_EQ(bp->b_bcount, MAXBSIZE);
	brelse(bp);
}

// Truncation discards the blocks past the new end (indirect blocks, below
// 0, stay) and with data left writes the dirty blocks of 0 and below;
// invalidation writes dirty buffers first only when asked to save them.
KTEST(vfs_bio_truncate_and_invalidate)
{
	struct Row {
		const char *what;
		int64_t length;      // truncate to; -1: invalidate
		int save;            // invalidation flags
		const int64_t *left; // blocks still cached, ascending
		int nleft, writes;
	};
	static const int64_t keep0[] = {-2, -1};
	static const int64_t keep3[] = {-2, -1, 0, 1};
	const Row rows[] = {
	    {"truncate to 0", 0, 0, keep0, 2, 0},
	    {"truncate into block 2", 2 * 512 + 1, 0, keep3, 4, 2},
	    {"invalidate, saving", -1, V_SAVE, nullptr, 0, 3},
	    {"invalidate", -1, 0, nullptr, 0, 0},
	};
	for (const Row &r : rows) {
		File file(512);
		const int64_t blocks[] = {-2, -1, 0, 1, 3, 5};
		for (int64_t blk : blocks) {
			struct buf *bp = getblk(file.vp, blk, 512, 0, 0, 0);
			bp->b_blkno = blk < 0 ? 1000 - blk : blk;   // mapped
			if (blk == -2 || blk == 0 || blk == 3) {
				bdirty(bp);
				bp->b_flags |= B_CACHE;
			}
			bqrelse(bp);
		}
		int w = rd.writes;
		if (r.length >= 0)
			KT_CHECK_EQ(vtruncbuf(file.vp, NOCRED, curthread, r.length, 512), 0);
		else
			KT_CHECK_EQ(vinvalbuf(file.vp, r.save, NOCRED, curthread, 0, 0), 0);
		KT_CHECK(wait_for([&] { return file.bo()->bo_numoutput == 0; }));
		KT_CHECK_EQ(rd.writes - w, r.writes);
		int n = 0;
		bool match = true;
		struct bufobj *bo = file.bo();
		for (int64_t blk = -3; blk < 8; blk++) {
			struct buf *bp = incore(bo, blk);
			if (bp == nullptr)
				continue;
			if (n >= r.nleft || r.left[n] != blk)
				match = false;
			n++;
		}
		KT_CHECK(match);
		KT_CHECK_EQ(n, r.nleft);
		if (r.length > 0)
			KT_CHECK_EQ(bo->bo_dirty.bv_cnt, 0);
		if (!match || n != r.nleft)
			printf("  in row \"%s\"\n", r.what);
	}
}

// Truncating within the file writes only the indirect blocks (0 and
// below): a dirty data block before the new end stays dirty and cached.
KTEST(vfs_bio_truncate_keeps_dirty_data_before_the_end)
{
	File file(512);
	const int64_t blocks[] = {-1, 1, 2};
	for (int64_t blk : blocks) {
		struct buf *bp = getblk(file.vp, blk, 512, 0, 0, 0);
		bp->b_blkno = blk < 0 ? 1000 - blk : blk;   // mapped
		if (blk != 2) {
			bdirty(bp);
			bp->b_flags |= B_CACHE;
		}
		bqrelse(bp);
	}
	int w = rd.writes;
	KT_CHECK_EQ(vtruncbuf(file.vp, NOCRED, curthread, 3 * 512, 512), 0);
	KT_CHECK(wait_for([&] { return file.bo()->bo_numoutput == 0; }));
	KT_CHECK_EQ(rd.writes - w, 1);  // block -1 only
	KT_CHECK_EQ(file.bo()->bo_dirty.bv_cnt, 1);
	struct buf *bp = incore(file.bo(), 1);
	KT_CHECK(bp != nullptr && (bp->b_flags & B_DELWRI));
	for (int64_t blk : blocks)
		KT_CHECK(incore(file.bo(), blk) != nullptr);
}

// The daemon runs and the knobs read the cache's variables.
KTEST(vfs_bio_daemon_and_knobs)
{
	KT_REQUIRE(bufdaemonproc != nullptr);
	KT_CHECK_STREQ(bufdaemonproc->p_comm, "bufdaemon");
	// It is stopped before the disks are synced, after everything else
	// (it registers so once it runs: wait for its first sleep).
	KT_REQUIRE(wait_for([] {
		return TAILQ_FIRST(&bufdaemonproc->p_threads)->td_wchan == (void *)&bd_request;
	}));
	struct eventhandler_list *list = eventhandler_find_list("shutdown_pre_sync");
	KT_REQUIRE(list != nullptr);
	int stop_priority = -1;
	struct eventhandler_entry *ep;
	TAILQ_FOREACH(ep, &list->el_entries, ee_link) {
		auto *g = reinterpret_cast<struct eventhandler_entry_generic *>(ep);
		if (ep->ee_arg == bufdaemonproc && g->func == (void (*)(void))kproc_shutdown)
			stop_priority = ep->ee_priority;
	}
	EHL_UNLOCK(list);
	KT_CHECK_EQ(stop_priority, SHUTDOWN_PRI_LAST);
	struct { const char *name; long value; } knobs[] = {
	    {"vfs.hibufspace", hibufspace}, {"vfs.lobufspace", lobufspace},
	    {"vfs.maxbufspace", maxbufspace}, {"vfs.bufspace", bufspace},
	    {"vfs.hirunningspace", hirunningspace}, {"vfs.lorunningspace", lorunningspace},
	    {"vfs.hidirtybuffers", hidirtybuffers}, {"vfs.lodirtybuffers", lodirtybuffers},
	    {"vfs.dirtybufthresh", dirtybufthresh}, {"vfs.numfreebuffers", numfreebuffers},
	    {"vfs.maxmallocbufspace", maxbufmallocspace}, {"vfs.vmiodirenable", 1},
	};
	for (auto &k : knobs) {
		union { int i; long l; } v{};
		size_t len = sizeof(v);
		KT_CHECK_EQ(kernel_sysctlbyname(curthread, k.name, &v, &len, nullptr, 0, nullptr, 0), 0);
		long got = len == sizeof(int) ? (long)v.i : v.l;
		if (got != k.value)
			printf("  %s: %ld, not %ld\n", k.name, got, k.value);
		KT_CHECK_EQ(got, k.value);
	}
}

// A lookup that may not create finds nothing and takes no buffer; growing
// a dirty buffer that cannot be resized writes it first and hands out a
// fresh buffer of the new size.
KTEST(vfs_bio_lookup_flags_and_growing_a_dirty_buffer)
{
	File file(4096);
	int calls = getnewbufcalls;
	KT_CHECK(getblk(file.vp, 2, 512, 0, 0, GB_NOCREAT) == nullptr);
	KT_CHECK_EQ(getnewbufcalls, calls);

	struct buf *bp = getblk(file.vp, 2, 512, 0, 0, 0);
	KT_REQUIRE(bp != nullptr && (bp->b_flags & B_MALLOC));
	fill(bp->b_data, 512, 9);
	bzero(rd.store + 2 * 4096, 4096);
	bdwrite(bp);
	int w = rd.writes;
	bp = getblk(file.vp, 2, 1024, 0, 0, 0);
	KT_REQUIRE(bp != nullptr);
	KT_CHECK_EQ(rd.writes - w, 1);
	KT_CHECK(same(rd.store + 2 * 4096, 512, 9));
	KT_CHECK_EQ(bp->b_bcount, 1024);
	KT_CHECK((bp->b_flags & (B_DELWRI | B_CACHE)) == 0);   // to be read anew
	KT_CHECK_EQ(file.bo()->bo_clean.bv_cnt + file.bo()->bo_dirty.bv_cnt, 1);
	bp->b_flags |= B_INVAL;
	brelse(bp);
}

// A dirty VMIO buffer that is not wholly valid (dirtied without its pages
// ever being read): the lookup writes it before handing it back, so the
// read that follows brings back the written bytes and does not read the
// old disk contents over them.
KTEST(vfs_bio_lookup_writes_a_dirty_buffer_before_it_is_read_over)
{
	File file(512);
	vm_object_t obj = vm_object_allocate(OBJTYPE_DEFAULT, 16);
	file.vp->v_object = obj;
	fill(rd.store, 512, 60);                  // the old contents
	struct buf *bp = getblk(file.vp, 0, 512, 0, 0, 0);
	KT_REQUIRE(bp != nullptr && (bp->b_flags & B_VMIO));
	KT_CHECK((bp->b_flags & B_CACHE) == 0);
	fill(bp->b_data, 512, 21);
	bdirty(bp);
	bqrelse(bp);
	int w = rd.writes;
	KT_CHECK_EQ(bread(file.vp, 0, 512, NOCRED, &bp), 0);
	KT_CHECK_EQ(rd.writes - w, 1);
	KT_CHECK(same(rd.store, 512, 21));
	KT_CHECK(same(bp->b_data, 512, 21));      // the new bytes, not the old
	KT_CHECK((bp->b_flags & B_DELWRI) == 0);
	bp->b_flags |= B_INVAL | B_NOCACHE;
	brelse(bp);
	vinvalbuf(file.vp, 0, NOCRED, curthread, 0, 0);
	file.vp->v_object = nullptr;
	VM_OBJECT_LOCK(obj);
	vm_object_page_remove(obj, 0, 0, 0);
	VM_OBJECT_UNLOCK(obj);
	vm_object_deallocate(obj);
}

// Read-ahead skips a block whose pages are all valid in the file's VM
// object and reads an absent one asynchronously into the cache.
KTEST(vfs_bio_read_ahead)
{
	File file;
	vm_object_t obj = vm_object_allocate(OBJTYPE_DEFAULT, 16);
	file.vp->v_object = obj;
	// Block 1 in memory: its pages valid, no buffer.
	struct buf *bp = getblk(file.vp, 1, BS, 0, 0, 0);
	KT_REQUIRE(bp != nullptr);
	fill(bp->b_data, BS, 40);
	vfs_bio_set_validclean(bp, 0, BS);
	bp->b_flags |= B_INVAL;
	brelse(bp);
	KT_REQUIRE(incore(file.bo(), 1) == nullptr);
	KT_CHECK(inmem(file.vp, 1));
	KT_CHECK(!inmem(file.vp, 2));

	fill(rd.store, 3 * BS, 50);
	int reads = rd.reads;
	int64_t ra[] = {1, 2};
	int rasz[] = {BS, BS};
	KT_CHECK_EQ(breadn(file.vp, 0, BS, ra, rasz, 2, NOCRED, &bp), 0);
	KT_CHECK(same(bp->b_data, BS, 50));
	brelse(bp);
	KT_CHECK(incore(file.bo(), 1) == nullptr);      // not read ahead
	KT_CHECK(wait_for([&] {
		struct buf *r = incore(file.bo(), 2);
		return r != nullptr && (r->b_flags & B_CACHE) && lockcount(&r->b_lock) == 0;
	}));
	KT_CHECK_EQ(rd.reads - reads, 2);
	reads = rd.reads;
	KT_CHECK_EQ(bread(file.vp, 2, BS, NOCRED, &bp), 0);
	KT_CHECK_EQ(rd.reads, reads);                  // found in the cache
	KT_CHECK(same(bp->b_data, BS, 50 + 2 * BS * 13));
	brelse(bp);
	vinvalbuf(file.vp, 0, NOCRED, curthread, 0, 0);
	file.vp->v_object = nullptr;
	VM_OBJECT_LOCK(obj);
	vm_object_page_remove(obj, 0, 0, 0);
	VM_OBJECT_UNLOCK(obj);
	vm_object_deallocate(obj);
}

// Buffers whose dependencies would force a rollback: a delayed write's
// flush passes them by, and the daemon writes them only in its second
// pass, counting them in flushwithdeps.
namespace {
int countdeps_calls;
int count_all_deps(struct buf *, int)
{
	countdeps_calls++;
	return 1;
}
} // namespace

KTEST(vfs_bio_buffers_with_dependencies)
{
	File file(512);
	static char fake_dep[64];   // never followed: only makes the list non-empty
	int n = lodirtybuffers + 4;
	for (int i = 0; i < n; i++) {
		struct buf *bp = getblk(file.vp, i, 512, 0, 0, 0);
		LIST_FIRST(&bp->b_dep) = reinterpret_cast<struct worklist *>(fake_dep);
		bdirty(bp);
		bqrelse(bp);
	}
	// Only the count may look at the fake entries: soft updates' own
	// write hooks would follow them.
	struct bio_ops saved = bioops;
	bioops = {};
	bioops.count_dependencies = count_all_deps;
	int withdeps = flushwithdeps, w = rd.writes;
	// Past the threshold a delayed write finds only dependent buffers.
	int sv_th = dirtybufthresh;
	dirtybufthresh = n - 1;
	struct buf *bp = getblk(file.vp, n, 512, 0, 0, 0);
	int fl = dirtybufferflushes;
	bdwrite(bp);
	dirtybufthresh = sv_th;
	KT_CHECK_EQ(dirtybufferflushes, fl);
	KT_CHECK(countdeps_calls >= n);
	VOP_UNLOCK(file.vp, 0, curthread);   // the daemon may lock it now
	mtx_lock(&bdlock);
	bd_request = 1;
	wakeup(&bd_request);
	mtx_unlock(&bdlock);
	KT_CHECK(wait_for([&] { return flushwithdeps > withdeps; }, 5));
	KT_CHECK(rd.writes > w);
	vn_lock(file.vp, LK_EXCLUSIVE | LK_RETRY, curthread);
	bioops.count_dependencies = nullptr;
	KT_CHECK(wait_for([&] { return file.bo()->bo_numoutput == 0; }));
	for (int i = 0; i < n; i++) {
		bp = getblk(file.vp, i, 512, 0, 0, 0);
		LIST_INIT(&bp->b_dep);
		bqrelse(bp);
	}
	bioops = saved;
}

// One pass of the daemon's flush over the dirty queue, with the daemon
// itself held: it disposes of as many buffers as the dirty count stands
// above its low mark (half of that, when more than 2, with dependencies
// allowed), releases invalid ones without writing them, passes over
// buffers with dependencies unless they are allowed (counting those it
// writes in flushwithdeps) and buffers whose vnode is busy.
KTEST(vfs_bio_flush_pass)
{
	struct Row {
		const char *what;
		int n;             // dirty buffers of the file
		int above_low;     // the dirty count above the low mark
		int flushdeps;
		bool deps, invalid, vnode_busy;
		int flushed, writes, withdeps;
	} rows[] = {
	    {"down to the low mark", 6, 4, 0, false, false, false, 4, 4, 0},
	    {"dependencies allowed: half", 6, 3, 1, false, false, false, 1, 1, 0},
	    {"dependencies allowed, 2 above: all", 6, 2, 1, false, false, false, 2, 2, 0},
	    {"with dependencies: passed over", 6, 4, 0, true, false, false, 0, 0, 0},
	    {"with dependencies allowed", 6, 4, 1, true, false, false, 2, 2, 2},
	    {"invalid: released, not written", 3, 3, 0, false, true, false, 3, 0, 0},
	    {"vnode busy: passed over", 6, 4, 0, false, false, true, 0, 0, 0},
	};
	static char fake_dep[64];   // never followed: only makes the list non-empty
	KT_REQUIRE(kthread_suspend(bufdaemonproc, 0) == 0);
	int sv_lo = lodirtybuffers;
	struct bio_ops saved = bioops;
	for (const Row &r : rows) {
		File file(512);
		for (int i = 0; i < r.n; i++) {
			struct buf *bp = getblk(file.vp, i, 512, 0, 0, 0);
			fill(bp->b_data, 512, i);
			if (r.deps)
				LIST_FIRST(&bp->b_dep) = reinterpret_cast<struct worklist *>(fake_dep);
			bdirty(bp);
			if (r.invalid)
				bp->b_flags |= B_INVAL;
			bqrelse(bp);
		}
		if (r.deps) {
			bioops = {};
			bioops.count_dependencies = count_all_deps;
		}
		if (!r.vnode_busy)
			VOP_UNLOCK(file.vp, 0, curthread);
		int dirty = numdirtybuffers, w = rd.writes, wd = flushwithdeps;
		lodirtybuffers = numdirtybuffers - r.above_low;
		int flushed = flushbufqueues(r.flushdeps);
		lodirtybuffers = sv_lo;
		if (!r.vnode_busy)
			vn_lock(file.vp, LK_EXCLUSIVE | LK_RETRY, curthread);
		KT_CHECK(wait_for([&] { return file.bo()->bo_numoutput == 0; }));
		KT_CHECK_EQ(flushed, r.flushed);
		KT_CHECK_EQ(rd.writes - w, r.writes);
		KT_CHECK_EQ(flushwithdeps - wd, r.withdeps);
		KT_CHECK_EQ(dirty - numdirtybuffers, r.flushed);
		KT_CHECK_EQ(file.bo()->bo_dirty.bv_cnt, r.n - r.flushed);
		if (flushed != r.flushed || rd.writes - w != r.writes)
			printf("  in row \"%s\": flushed %d, writes %d\n", r.what, flushed,
			       rd.writes - w);
		if (r.deps) {
			bioops.count_dependencies = nullptr;
			for (int i = 0; i < r.n; i++) {
				struct buf *bp = getblk(file.vp, i, 512, 0, 0, 0);
				LIST_INIT(&bp->b_dep);
				bqrelse(bp);
			}
			bioops = saved;
		}
	}
	kthread_resume(bufdaemonproc);
}

// The daemon's writes pass the running-space brake inside each write, but
// its flush waits for running space itself after each buffer it writes.
namespace {
struct Flusher {
	volatile int done;
	int flushed;
};

void flusher_body(void *arg)
{
	auto *f = static_cast<Flusher *>(arg);
	curthread->td_pflags |= THREAD_NO_RUNNING_BUF;
	f->flushed = flushbufqueues(0);
	f->done = 1;
	kthread_exit(0);
}
} // namespace

KTEST(vfs_bio_flush_waits_for_running_space_after_each_write)
{
	KT_REQUIRE(wait_for([] { return runningbufspace == 0; }));
	KT_REQUIRE(kthread_suspend(bufdaemonproc, 0) == 0);
	File file(512);
	for (int i = 0; i < 3; i++) {
		struct buf *bp = getblk(file.vp, i, 512, 0, 0, 0);
		fill(bp->b_data, 512, i);
		bdirty(bp);
		bqrelse(bp);
	}
	VOP_UNLOCK(file.vp, 0, curthread);
	long sv_hi = hirunningspace, sv_lo = lorunningspace;
	int sv_lod = lodirtybuffers;
	mtx_lock(&rd.mtx);
	rd.held = 1;
	rd.allow = 0;
	mtx_unlock(&rd.mtx);
	hirunningspace = lorunningspace = 0;
	lodirtybuffers = numdirtybuffers - 3;
	Flusher f{0, 0};
	start_thread(flusher_body, &f, "ktbiofl", nullptr);
	KT_CHECK(wait_for([] { return runningbufreq > 0; }));
	KT_CHECK_EQ(rd.queued, 1);               // one write, then the wait
	KT_CHECK(!f.done);
	mtx_lock(&rd.mtx);
	rd.held = 0;
	wakeup(&rd.q);
	mtx_unlock(&rd.mtx);
	KT_CHECK(wait_for([&] { return f.done != 0; }));
	KT_CHECK_EQ(f.flushed, 3);
	hirunningspace = sv_hi;
	lorunningspace = sv_lo;
	lodirtybuffers = sv_lod;
	KT_CHECK(wait_for([&] { return file.bo()->bo_numoutput == 0; }));
	KT_CHECK_EQ(file.bo()->bo_dirty.bv_cnt, 0);
	vn_lock(file.vp, LK_EXCLUSIVE | LK_RETRY, curthread);
	kthread_resume(bufdaemonproc);
}
