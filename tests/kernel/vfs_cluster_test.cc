// Clustered transfers on the running kernel: a file of the test file
// system whose blocks lie end to end on the RAM device, so runs of blocks
// go out as one device transfer.

#include "sys/ktest.h"
#include "sys/malloc.h"
#include "sys/sysctl.h"
#include "sys/ucred.h"
#include "sys/vmmeter.h"
#include "vm/vm_pager.h"
#include "cluster_fixture.h"

using namespace biotest;

namespace {

constexpr int NBLK = 8;

// The cases' file: eight blocks.
struct SmallFile : ClusterFile {
	SmallFile() : ClusterFile(NBLK) {}
};

// Leaves blocks from..to - 1 as delayed writes, block i filled with seed 90 + i.
void dirty_blocks(SmallFile &f, int from, int to)
{
	for (int i = from; i < to; i++) {
		struct buf *bp = getblk(f.vp, i, BS, 0, 0, 0);
		fill(bp->b_data, BS, 90 + i);
		vfs_bio_set_validclean(bp, 0, BS);
		bp->b_flags |= B_CLUSTEROK;
		bdwrite(bp);
	}
}

} // namespace

// A random read (no sequential count) of four blocks the caller wants
// reads them in one transfer; the extra blocks are cached, unlocked.
KTEST(cluster_read_joins_contiguous_blocks)
{
	SmallFile f;
	fill(rd.store, NBLK * BS, 60);
	int reads = rd.reads;
	struct buf *bp;
	KT_CHECK_EQ(cluster_read(f.vp, NBLK * BS, 0, BS, NOCRED, 4 * BS, 0, &bp), 0);
	KT_CHECK(same(bp->b_data, BS, 60));
	brelse(bp);
	KT_CHECK(wait_for([&] { return f.idle(1) && f.idle(2) && f.idle(3); }));
	KT_CHECK_EQ(rd.reads - reads, 1);
	KT_CHECK(incore(f.bo(), 4) == nullptr);
	// Read-ahead marks: the block after the requested one and the last.
	for (int i = 1; i < 4; i++)
		KT_CHECK_EQ((incore(f.bo(), i)->b_flags & B_RAM) != 0, i != 2);
	reads = rd.reads;
	KT_CHECK_EQ(bread(f.vp, 3, BS, NOCRED, &bp), 0);
	KT_CHECK_EQ(rd.reads, reads);
	KT_CHECK(same(bp->b_data, BS, (char)(60 + 3 * BS * 13)));
	brelse(bp);
}

// A block with a valid page is never pulled into a read cluster: the
// cluster ends before it and its page keeps what it held.
KTEST(cluster_read_stops_before_a_partly_valid_block)
{
	SmallFile f;
	struct buf *bp = getblk(f.vp, 2, BS, 0, 0, 0);
	KT_REQUIRE(bp != nullptr && (bp->b_flags & B_VMIO));
	fill(bp->b_data, PAGE_SIZE, 5);
	vfs_bio_set_validclean(bp, 0, PAGE_SIZE);  // one page of four valid
	bp->b_flags |= B_INVAL;
	brelse(bp);
	fill(rd.store, NBLK * BS, 70);
	int reads = rd.reads;
	KT_CHECK_EQ(cluster_read(f.vp, NBLK * BS, 0, BS, NOCRED, 4 * BS, 0, &bp), 0);
	brelse(bp);
	KT_CHECK(wait_for([&] { return f.idle(1); }));
	KT_CHECK_EQ(rd.reads - reads, 1);
	struct buf *b2 = incore(f.bo(), 2);  // looked at, not read
	KT_CHECK(b2 == nullptr || !(b2->b_flags & B_CACHE));
	reads = rd.reads;
	KT_CHECK_EQ(bread(f.vp, 2, BS, NOCRED, &bp), 0);
	KT_CHECK_EQ(rd.reads - reads, 1);
	KT_CHECK(same(bp->b_data, PAGE_SIZE, 5));
	KT_CHECK(same(bp->b_data + PAGE_SIZE, BS - PAGE_SIZE, (char)(70 + (2 * BS + PAGE_SIZE) * 13)));
	brelse(bp);
}

// A sequential reader reads ahead a window of read_max blocks, cut at the
// end of the file; nothing past the last block is read.
KTEST(cluster_read_ahead_stops_at_the_end_of_the_file)
{
	SmallFile f;
	fill(rd.store, NBLK * BS, 20);
	struct buf *bp;
	uint64_t size = 6 * BS;  // the file ends at block 6
	KT_CHECK_EQ(cluster_read(f.vp, size, 0, BS, NOCRED, BS, 20, &bp), 0);
	brelse(bp);
	KT_CHECK(wait_for([&] {
		for (int i = 1; i < 6; i++)
			if (!f.idle(i))
				return false;
		return true;
	}));
	KT_CHECK(incore(f.bo(), 6) == nullptr);
	KT_CHECK(incore(f.bo(), 7) == nullptr);
	for (int i = 1; i < 6; i++) {
		KT_CHECK_EQ(bread(f.vp, i, BS, NOCRED, &bp), 0);
		KT_CHECK(same(bp->b_data, BS, (char)(20 + i * BS * 13)));
		brelse(bp);
	}
}

// Four delayed writes end to end go out as one transfer and are clean
// afterwards; a clean first block is passed over.
KTEST(cluster_wbuild_writes_a_run_in_one_transfer)
{
	SmallFile f;
	dirty_blocks(f, 1, 5);
	for (int i = 1; i < 5; i++) {
		incore(f.bo(), i)->b_dirtyoff = 100;
		incore(f.bo(), i)->b_dirtyend = 200;
	}
	int writes = rd.writes;
	KT_CHECK_EQ(cluster_wbuild(f.vp, BS, 0, 5), 4 * BS);
	KT_CHECK(wait_for([&] { return f.bo()->bo_numoutput == 0; }));
	KT_CHECK_EQ(rd.writes - writes, 1);
	for (int i = 1; i < 5; i++) {
		KT_CHECK(same(rd.store + i * BS, BS, 90 + i));
		struct buf *b = incore(f.bo(), i);
		KT_CHECK(b != nullptr && !(b->b_flags & B_DELWRI));
		KT_CHECK(b != nullptr && b->b_dirtyoff == 0 && b->b_dirtyend == 0);
	}
}

// A failed cluster write marks every component: all stay dirty.
KTEST(cluster_wbuild_failure_reaches_every_component)
{
	SmallFile f;
	dirty_blocks(f, 0, 4);
	mtx_lock(&rd.mtx);
	rd.fail_writes = 1;
	mtx_unlock(&rd.mtx);
	KT_CHECK_EQ(cluster_wbuild(f.vp, BS, 0, 4), 4 * BS);
	KT_CHECK(wait_for([&] { return f.bo()->bo_numoutput == 0; }));
	KT_CHECK_EQ(rd.fail_writes, 0);
	for (int i = 0; i < 4; i++) {
		struct buf *b = incore(f.bo(), i);
		KT_CHECK(b != nullptr && (b->b_flags & B_DELWRI));
	}
	int writes = rd.writes;
	KT_CHECK_EQ(cluster_wbuild(f.vp, BS, 0, 4), 4 * BS);  // the retry succeeds
	KT_CHECK(wait_for([&] { return f.bo()->bo_numoutput == 0; }));
	KT_CHECK_EQ(rd.writes - writes, 1);
	for (int i = 0; i < 4; i++)
		KT_CHECK(same(rd.store + i * BS, BS, 90 + i));
}

// write_behind 2 pushes the run one length behind; 0 pushes nothing.
KTEST(cluster_write_behind_modes)
{
	int saved = 0;
	size_t len = sizeof saved;
	KT_REQUIRE(kernel_sysctlbyname(curthread, "vfs.write_behind", &saved, &len, nullptr, 0,
				       nullptr, 0) == 0);
	KT_CHECK_EQ(saved, 1);
	struct Row {
		int mode;
		int written;
	} rows[] = {{0, 0}, {2, 0}, {1, 4 * BS}};
	for (const Row &r : rows) {
		SmallFile f;
		int mode = r.mode;
		KT_REQUIRE(kernel_sysctlbyname(curthread, "vfs.write_behind", nullptr, nullptr, &mode,
					       sizeof mode, nullptr, 0) == 0);
		// A sequential writer of blocks 0..3: the run closes at block 3.
		f.vp->v_mount->mnt_iosize_max = 4 * BS;
		int writes = rd.writes;
		for (int i = 0; i < 4; i++) {
			struct buf *bp = getblk(f.vp, i, BS, 0, 0, 0);
			fill(bp->b_data, BS, 30 + i);
			vfs_bio_set_validclean(bp, 0, BS);
			bp->b_flags |= B_CLUSTEROK;
			bp->b_blkno = i * (BS / DEV_BSIZE);
			cluster_write(f.vp, bp, (uint64_t)(i + 1) * BS, 8);
		}
		KT_CHECK(wait_for([&] { return f.bo()->bo_numoutput == 0; }));
		int dirty = 0;
		for (int i = 0; i < 4; i++) {
			struct buf *b = incore(f.bo(), i);
			dirty += b != nullptr && (b->b_flags & B_DELWRI);
		}
		KT_CHECK_EQ(dirty, r.written != 0 ? 0 : 4);
		KT_CHECK_EQ(rd.writes - writes, r.written != 0 ? 1 : 0);
		f.vp->v_mount->mnt_iosize_max = 65536;
	}
	KT_REQUIRE(kernel_sysctlbyname(curthread, "vfs.write_behind", nullptr, nullptr, &saved,
				       sizeof saved, nullptr, 0) == 0);
}

// Backed-off write-behind (2) pushes the run one length behind the one
// just finished: a writer of blocks 10..13 has 6..9 written (one
// transfer) and keeps its own run dirty; a writer of 2..5 has nothing
// behind it to push.
KTEST(cluster_write_behind_backed_off_pushes_the_run_behind)
{
	int saved = 0;
	size_t len = sizeof saved;
	KT_REQUIRE(kernel_sysctlbyname(curthread, "vfs.write_behind", &saved, &len, nullptr, 0,
				       nullptr, 0) == 0);
	int mode = 2;
	KT_REQUIRE(kernel_sysctlbyname(curthread, "vfs.write_behind", nullptr, nullptr, &mode,
				       sizeof mode, nullptr, 0) == 0);
	struct Row {
		int start;       // the writer's first block; blocks before it are dirty
		int first, n;    // the blocks pushed
	} rows[] = {{2, 0, 0}, {10, 6, 4}};
	for (const Row &r : rows) {
		ClusterFile f(16);
		f.vp->v_mount->mnt_iosize_max = 4 * BS;
		for (int i = 0; i < r.start; i++) {
			struct buf *bp = getblk(f.vp, i, BS, 0, 0, 0);
			fill(bp->b_data, BS, 50 + i);
			vfs_bio_set_validclean(bp, 0, BS);
			bp->b_flags |= B_CLUSTEROK;
			bp->b_blkno = i * (BS / DEV_BSIZE);
			bdwrite(bp);
		}
		int writes = rd.writes;
		for (int i = r.start; i < r.start + 4; i++) {
			struct buf *bp = getblk(f.vp, i, BS, 0, 0, 0);
			fill(bp->b_data, BS, 50 + i);
			vfs_bio_set_validclean(bp, 0, BS);
			bp->b_flags |= B_CLUSTEROK;
			bp->b_blkno = i * (BS / DEV_BSIZE);
			cluster_write(f.vp, bp, (uint64_t)(i + 1) * BS, 8);
		}
		KT_CHECK(wait_for([&] { return f.bo()->bo_numoutput == 0; }));
		KT_CHECK_EQ(rd.writes - writes, r.n != 0 ? 1 : 0);
		for (int i = 0; i < r.start + 4; i++) {
			struct buf *b = incore(f.bo(), i);
			bool pushed = i >= r.first && i < r.first + r.n;
			KT_CHECK(b != nullptr && ((b->b_flags & B_DELWRI) != 0) == !pushed);
			if (pushed)
				KT_CHECK(same(rd.store + i * BS, BS, 50 + i));
		}
		f.vp->v_mount->mnt_iosize_max = 65536;
	}
	KT_REQUIRE(kernel_sysctlbyname(curthread, "vfs.write_behind", nullptr, nullptr, &saved,
				       sizeof saved, nullptr, 0) == 0);
}

// A random reader (sequential count 0) that finds its block cached gets
// no read-ahead, even when the block carries the read-ahead mark.
KTEST(cluster_read_cached_random_reader_reads_nothing_ahead)
{
	SmallFile f;
	fill(rd.store, NBLK * BS, 15);
	struct buf *bp;
	KT_REQUIRE(bread(f.vp, 0, BS, NOCRED, &bp) == 0);
	bp->b_flags |= B_RAM;
	bqrelse(bp);
	int reads = rd.reads;
	KT_CHECK_EQ(cluster_read(f.vp, NBLK * BS, 0, BS, NOCRED, BS, 0, &bp), 0);
	KT_CHECK(same(bp->b_data, BS, 15));
	KT_CHECK(bp->b_flags & B_RAM);  // left for a sequential reader
	bqrelse(bp);
	KT_CHECK_EQ(rd.reads, reads);
	for (int i = 1; i < NBLK; i++)
		KT_CHECK(incore(f.bo(), i) == nullptr);
}

// The read-ahead window of a sequential reader is the least of its
// sequential count, vfs.read_max and an eighth of the buffers: with one
// block per transfer the blocks read by one cold read of block 0 are the
// window.
KTEST(cluster_read_ahead_window_follows_read_max_and_the_buffers)
{
	struct Row {
		int nbuf;      // 0: the kernel's own
		int seqcount, window;
		int read_max;  // 0: the default
	} rows[] = {{0, 20, 8, 0}, {64, 20, 8, 0}, {40, 20, 5, 0}, {0, 2, 2, 0}, {0, 20, 3, 3}};
	int saved = nbuf;
	KT_REQUIRE(saved / 8 >= 8);
	int saved_max = 0;
	size_t len = sizeof saved_max;
	KT_REQUIRE(kernel_sysctlbyname(curthread, "vfs.read_max", &saved_max, &len, nullptr, 0,
				       nullptr, 0) == 0);
	KT_CHECK_EQ(saved_max, 8);
	for (const Row &r : rows) {
		int max = r.read_max != 0 ? r.read_max : saved_max;
		KT_REQUIRE(kernel_sysctlbyname(curthread, "vfs.read_max", nullptr, nullptr, &max,
					       sizeof max, nullptr, 0) == 0);
		ClusterFile f(16);
		f.vp->v_mount->mnt_iosize_max = BS;
		fill(rd.store, 16 * BS, 25);
		int reads = rd.reads;
		struct rusage *ru = &curthread->td_proc->p_stats->p_ru;
		long inblock = ru->ru_inblock;
		nbuf = r.nbuf != 0 ? r.nbuf : saved;  // read by nothing else while the case runs
		struct buf *bp;
		int error = cluster_read(f.vp, 16 * BS, 0, BS, NOCRED, BS, r.seqcount, &bp);
		nbuf = saved;
		KT_CHECK_EQ(error, 0);
		brelse(bp);
		KT_CHECK(wait_for([&] {
			for (int i = 1; i < r.window; i++)
				if (!f.idle(i))
					return false;
			return true;
		}));
		KT_CHECK_EQ(rd.reads - reads, r.window);
		KT_CHECK_EQ(ru->ru_inblock - inblock, r.window);  // one block input per read started
		KT_CHECK(incore(f.bo(), r.window) == nullptr);
		f.vp->v_mount->mnt_iosize_max = 65536;
	}
	KT_REQUIRE(kernel_sysctlbyname(curthread, "vfs.read_max", nullptr, nullptr, &saved_max,
				       sizeof saved_max, nullptr, 0) == 0);
}

namespace {
// The reallocation the cases' file system is asked for: the blocks of
// each call, and the answer it gives (0: moved to device block 4000 on).
int realloc_calls, realloc_answer;
int64_t realloc_lbns[8];
int realloc_n;
int record_realloc(struct vop_reallocblks_args *a)
{
	realloc_calls++;
	realloc_n = a->a_buflist->bs_nchildren;
	for (int i = 0; i < realloc_n && i < 8; i++) {
		realloc_lbns[i] = a->a_buflist->bs_children[i]->b_lblkno;
		if (realloc_answer == 0)
			a->a_buflist->bs_children[i]->b_blkno = (4000 + i) * (BS / DEV_BSIZE);
	}
	return realloc_answer;
}
struct vop_vector realloc_vnodeops = {
    .vop_default = &contig_vnodeops,
    .vop_reallocblks = record_realloc,
};

void write_block(ClusterFile &f, int lbn, int64_t blkno)
{
	struct buf *bp = getblk(f.vp, lbn, BS, 0, 0, 0);
	fill(bp->b_data, BS, 70 + lbn);
	vfs_bio_set_validclean(bp, 0, BS);
	bp->b_flags |= B_CLUSTEROK;
	bp->b_blkno = blkno;
	cluster_write(f.vp, bp, (uint64_t)(lbn + 1) * BS, 8);
}
} // namespace

// A writer appending right behind its open run onto a block that is not
// contiguous with it has the file system reallocate the run with the new
// block: on success all three stay delayed writes at their new place;
// refused, the run so far is pushed in one transfer and a new run starts
// at the new block.
KTEST(cluster_write_reallocates_a_broken_run)
{
	struct Row {
		int answer;
		int writes;          // device transfers
		int64_t lastwaddr;   // of block 2
		int64_t runstart;
	} rows[] = {{0, 0, 4002 * (BS / DEV_BSIZE), 0}, {ENOSPC, 1, 1000 * (BS / DEV_BSIZE), 2}};
	for (const Row &r : rows) {
		ClusterFile f(16);
		f.vp->v_op = &realloc_vnodeops;
		f.vp->v_mount->mnt_iosize_max = 4 * BS;
		realloc_calls = 0;
		realloc_answer = r.answer;
		int writes = rd.writes;
		write_block(f, 0, 0);
		write_block(f, 1, BS / DEV_BSIZE);
		KT_CHECK_EQ(realloc_calls, 0);
		write_block(f, 2, 1000 * (BS / DEV_BSIZE));
		KT_CHECK_EQ(realloc_calls, 1);
		KT_CHECK_EQ(realloc_n, 3);
		for (int i = 0; i < 3; i++)
			KT_CHECK_EQ(realloc_lbns[i], (int64_t)i);
		KT_CHECK(wait_for([&] { return f.bo()->bo_numoutput == 0; }));
		KT_CHECK_EQ(rd.writes - writes, r.writes);
		for (int i = 0; i < 3; i++) {
			struct buf *b = incore(f.bo(), i);
			bool dirty = r.answer == 0 || i == 2;
			KT_CHECK(b != nullptr && ((b->b_flags & B_DELWRI) != 0) == dirty);
			if (!dirty)
				KT_CHECK(same(rd.store + i * BS, BS, 70 + i));
		}
		KT_CHECK_EQ(f.vp->v_lastwrite, 2);
		KT_CHECK_EQ(f.vp->v_lastwaddr, r.lastwaddr);
		KT_CHECK_EQ(f.vp->v_runstart, r.runstart);
		f.vp->v_mount->mnt_iosize_max = 65536;
		f.vp->v_op = &contig_vnodeops;
	}
}

// The requested block's all-valid page stays out of the cluster transfer:
// it keeps what it held and, written through a mapping, stays dirty when
// the cluster completes; the rest of the block and its neighbours are read.
KTEST(cluster_read_leaves_the_valid_pages_of_the_requested_block)
{
	SmallFile f;
	struct buf *bp = getblk(f.vp, 0, BS, 0, 0, 0);
	KT_REQUIRE(bp != nullptr && (bp->b_flags & B_VMIO));
	fill(bp->b_data, PAGE_SIZE, 9);
	vfs_bio_set_validclean(bp, 0, PAGE_SIZE);
	vm_page_t m = bp->b_pages[0];
	VM_OBJECT_LOCK(f.obj);
	vm_page_dirty(m);
	VM_OBJECT_UNLOCK(f.obj);
	bp->b_flags |= B_INVAL;
	brelse(bp);
	VM_OBJECT_LOCK(f.obj);
	bool kept = vm_page_lookup(f.obj, 0) == m && m->valid == VM_PAGE_BITS_ALL;
	VM_OBJECT_UNLOCK(f.obj);
	KT_REQUIRE(kept);
	fill(rd.store, NBLK * BS, 40);
	int reads = rd.reads;
	KT_CHECK_EQ(cluster_read(f.vp, NBLK * BS, 0, BS, NOCRED, 4 * BS, 0, &bp), 0);
	KT_CHECK_EQ(rd.reads - reads, 1);
	KT_CHECK(bp->b_pages[0] == m);
	KT_CHECK(same(bp->b_data, PAGE_SIZE, 9));
	KT_CHECK(same(bp->b_data + PAGE_SIZE, BS - PAGE_SIZE, (char)(40 + PAGE_SIZE * 13)));
	KT_CHECK_EQ(m->dirty, VM_PAGE_BITS_ALL);
	brelse(bp);
	KT_CHECK(wait_for([&] { return f.idle(1) && f.idle(2) && f.idle(3); }));
	KT_CHECK_EQ(bread(f.vp, 1, BS, NOCRED, &bp), 0);
	KT_CHECK_EQ(rd.reads - reads, 1);
	KT_CHECK(same(bp->b_data, BS, (char)(40 + BS * 13)));
	brelse(bp);
}

// A sequential reader that meets the read-ahead mark on a cached block
// clears it, marks the window's blocks at every cluster length and at its
// end, and reads ahead from the first block not cached; with the whole
// window cached nothing is read. Four blocks to a cluster, a window of 8.
KTEST(cluster_read_mark_moves_the_window_on)
{
	ClusterFile f(16);
	fill(rd.store, 16 * BS, 35);
	struct buf *bp;
	// Block 0 alone, then read ahead 1..4 and 5..8 (marks on 0, 1, 4, 5, 8).
	KT_REQUIRE(cluster_read(f.vp, 16 * BS, 0, BS, NOCRED, BS, 20, &bp) == 0);
	brelse(bp);
	auto idle = [&](int from, int to) {
		return wait_for([&] {
			for (int i = from; i < to; i++)
				if (!f.idle(i))
					return false;
			return true;
		});
	};
	KT_REQUIRE(idle(1, 9));
	KT_REQUIRE(incore(f.bo(), 9) == nullptr);
	KT_REQUIRE(!(incore(f.bo(), 7)->b_flags & B_RAM));
	int reads = rd.reads;
	KT_CHECK_EQ(cluster_read(f.vp, 16 * BS, 4, BS, NOCRED, BS, 20, &bp), 0);
	KT_CHECK(same(bp->b_data, BS, (char)(35 + 4 * BS * 13)));
	KT_CHECK(!(bp->b_flags & B_RAM));
	brelse(bp);
	KT_CHECK(idle(9, 13));
	KT_CHECK_EQ(rd.reads - reads, 1);  // 9..12 in one transfer
	KT_CHECK(incore(f.bo(), 13) == nullptr);
	KT_CHECK(incore(f.bo(), 7)->b_flags & B_RAM);
	for (int i = 9; i < 13; i++) {
		KT_CHECK_EQ(bread(f.vp, i, BS, NOCRED, &bp), 0);
		KT_CHECK(same(bp->b_data, BS, (char)(35 + i * BS * 13)));
		bqrelse(bp);
	}
	KT_CHECK_EQ(rd.reads - reads, 1);
	// Block 5: 6..12 are all cached; block 8 (three on) and 12 (the end) get marks.
	incore(f.bo(), 8)->b_flags &= ~B_RAM;
	incore(f.bo(), 12)->b_flags &= ~B_RAM;
	KT_CHECK_EQ(cluster_read(f.vp, 16 * BS, 5, BS, NOCRED, BS, 20, &bp), 0);
	brelse(bp);
	KT_CHECK_EQ(rd.reads - reads, 1);
	KT_CHECK(incore(f.bo(), 13) == nullptr);
	KT_CHECK(incore(f.bo(), 8)->b_flags & B_RAM);
	KT_CHECK(incore(f.bo(), 12)->b_flags & B_RAM);
}

// A write cluster ends before a block that cannot join it; that block and
// the rest go out on their own: blocks 0..3 dirty, block 2 unfit.
KTEST(cluster_wbuild_ends_before_an_unfit_block)
{
	struct Row {
		const char *what;
		int writes, written;
	} rows[] = {{"not clusterok", 3, 4 * BS}, {"elsewhere on the device", 3, 4 * BS},
		    {"clean", 2, 3 * BS}, {"another writer", 3, 4 * BS}};
	for (const Row &r : rows) {
		SmallFile f;
		bool clean = r.what[0] == 'c';
		dirty_blocks(f, 0, 2);
		if (!clean)
			dirty_blocks(f, 2, 3);
		dirty_blocks(f, 3, 4);
		struct buf *b2 = incore(f.bo(), 2);
		if (r.what[0] == 'n')
			b2->b_flags &= ~B_CLUSTEROK;
		if (r.what[0] == 'e')
			b2->b_blkno = 6 * (BS / DEV_BSIZE);
		if (r.what[0] == 'a')
			b2->b_wcred = crhold(curthread->td_ucred);  // the others have none
		int writes = rd.writes;
		KT_CHECK_EQ(cluster_wbuild(f.vp, BS, 0, 4), r.written);
		KT_CHECK(wait_for([&] { return f.bo()->bo_numoutput == 0; }));
		KT_CHECK_EQ(rd.writes - writes, r.writes);
		for (int i = 0; i < 4; i++) {
			struct buf *b = incore(f.bo(), i);
			KT_CHECK(b == nullptr || !(b->b_flags & B_DELWRI));
			if (i != 2)
				KT_CHECK(same(rd.store + i * BS, BS, 90 + i));
		}
		if (r.what[0] == 'e')
			KT_CHECK(same(rd.store + 6 * BS, BS, 92));
		if (r.what[0] == 'n')
			KT_CHECK(same(rd.store + 2 * BS, BS, 92));
	}
}

// Components wanting direct I/O are released once the cluster transfer
// ends instead of staying cached.
KTEST(cluster_wbuild_releases_direct_components)
{
	SmallFile f;
	dirty_blocks(f, 0, 4);
	for (int i = 0; i < 4; i++)
		incore(f.bo(), i)->b_flags |= B_DIRECT;
	int writes = rd.writes;
	KT_CHECK_EQ(cluster_wbuild(f.vp, BS, 0, 4), 4 * BS);
	KT_CHECK(wait_for([&] { return f.bo()->bo_numoutput == 0; }));
	KT_CHECK_EQ(rd.writes - writes, 1);
	for (int i = 0; i < 4; i++) {
		KT_CHECK(incore(f.bo(), i) == nullptr);
		KT_CHECK(same(rd.store + i * BS, BS, 90 + i));
	}
}

// Read-ahead passes over blocks already cached or dirty: neither is read
// again nor joined to a cluster, and the dirty one stays dirty.
KTEST(cluster_read_ahead_passes_over_cached_and_dirty_blocks)
{
	ClusterFile f(16);
	fill(rd.store, 16 * BS, 45);
	struct buf *bp;
	KT_REQUIRE(bread(f.vp, 2, BS, NOCRED, &bp) == 0);
	fill(bp->b_data, BS, 11);  // differs from the device: a second read would show
	bqrelse(bp);
	bp = getblk(f.vp, 4, BS, 0, 0, 0);
	fill(bp->b_data, BS, 94);
	vfs_bio_set_validclean(bp, 0, BS);
	bp->b_flags |= B_CLUSTEROK;
	bdwrite(bp);
	int reads = rd.reads;
	// Block 0, then read ahead 1, 3 and 5..8 around the two.
	KT_CHECK_EQ(cluster_read(f.vp, 16 * BS, 0, BS, NOCRED, BS, 20, &bp), 0);
	brelse(bp);
	KT_CHECK(wait_for([&] {
		return f.idle(1) && f.idle(3) && f.idle(5) && f.idle(6) && f.idle(7) && f.idle(8);
	}));
	KT_CHECK_EQ(rd.reads - reads, 4);
	KT_CHECK(incore(f.bo(), 4)->b_flags & B_DELWRI);
	int seeds[9] = {45, 45, 11, 45, 94, 45, 45, 45, 45};
	for (int i = 0; i < 9; i++) {
		KT_CHECK_EQ(bread(f.vp, i, BS, NOCRED, &bp), 0);
		int seed = seeds[i] == 45 ? 45 + i * BS * 13 : seeds[i];
		KT_CHECK(same(bp->b_data, BS, (char)seed));
		bqrelse(bp);
	}
	KT_CHECK_EQ(rd.reads - reads, 4);
}

// A read cluster ends before a neighbour that is busy, already cached or
// mapped to another device block than the run's: blocks 0 and 1 go in one
// transfer, block 2 is left as it was and 3 is not read.
KTEST(cluster_read_ends_before_an_unfit_neighbour)
{
	const char *rows[] = {"busy", "cached", "elsewhere on the device"};
	for (const char *what : rows) {
		SmallFile f;
		fill(rd.store, NBLK * BS, 55);
		struct buf *b2 = nullptr;
		if (what[0] == 'c') {
			KT_REQUIRE(bread(f.vp, 2, BS, NOCRED, &b2) == 0);
			bqrelse(b2);
		} else {
			b2 = getblk(f.vp, 2, BS, 0, 0, 0);
			KT_REQUIRE(b2 != nullptr && !(b2->b_flags & B_CACHE));
			if (what[0] == 'e') {
				b2->b_blkno = 6 * (BS / DEV_BSIZE);
				bqrelse(b2);
			}
		}
		int reads = rd.reads;
		struct buf *bp;
		KT_CHECK_EQ(cluster_read(f.vp, NBLK * BS, 0, BS, NOCRED, 4 * BS, 0, &bp), 0);
		KT_CHECK(same(bp->b_data, BS, 55));
		brelse(bp);
		KT_CHECK(wait_for([&] { return f.idle(1); }));
		KT_CHECK_EQ(rd.reads - reads, 1);
		struct buf *b3 = incore(f.bo(), 3);
		KT_CHECK(b3 == nullptr || !(b3->b_flags & B_CACHE));
		if (what[0] == 'b') {
			KT_CHECK(!(b2->b_flags & B_CACHE));
			b2->b_flags |= B_INVAL;
			brelse(b2);
		} else if (what[0] == 'e') {
			b2 = incore(f.bo(), 2);
			KT_CHECK(b2 == nullptr || !(b2->b_flags & B_CACHE));
		}
	}
}

namespace {
// The map the cases' file system gives while a run opens: this error and
// count of contiguous blocks, the block itself where the fixture has it.
int open_bmap_error, open_bmap_run;
int open_bmap(struct vop_bmap_args *a)
{
	if (a->a_bop != nullptr)
		*a->a_bop = &a->a_vp->v_bufobj;
	if (a->a_bnp != nullptr)
		*a->a_bnp = a->a_bn * (BS / DEV_BSIZE);
	if (a->a_runp != nullptr)
		*a->a_runp = open_bmap_run;
	if (a->a_runb != nullptr)
		*a->a_runb = 0;
	return open_bmap_error;
}
struct vop_vector open_vnodeops = {
    .vop_default = &contig_vnodeops,
    .vop_bmap = open_bmap,
};

void write_at(ClusterFile &f, int lbn, int64_t blkno, uint64_t filesize, int seqcount)
{
	struct buf *bp = getblk(f.vp, lbn, BS, 0, 0, 0);
	fill(bp->b_data, BS, 70 + lbn);
	vfs_bio_set_validclean(bp, 0, BS);
	bp->b_flags |= B_CLUSTEROK;
	if (blkno >= 0)
		bp->b_blkno = blkno;
	cluster_write(f.vp, bp, filesize, seqcount);
}
} // namespace

// A write inside the file whose block is not mapped yet opens a run as
// long as the file system's contiguous count: with none the block goes out
// at once, and a failed map writes it and opens no run. Block 0 forgets the
// state an earlier writer left.
KTEST(cluster_write_opens_a_run_from_the_block_map)
{
	struct Row {
		int lbn, error, run;
		int writes, runlen, runstart;
	} rows[] = {{0, 0, 15, 0, 15, 0}, {0, 0, 0, 1, 0, 1}, {1, EIO, 3, 1, 0, 2}};
	for (const Row &r : rows) {
		ClusterFile f(16);
		f.vp->v_op = &open_vnodeops;
		open_bmap_error = r.error;
		open_bmap_run = r.run;
		f.vp->v_runlen = 3;  // a run of blocks -3..0 at device block -32 on
		f.vp->v_runstart = -3;
		f.vp->v_lastwrite = -1;
		f.vp->v_lastwaddr = -(BS / DEV_BSIZE);
		int writes = rd.writes;
		write_at(f, r.lbn, -1, 16 * BS, 8);
		KT_CHECK(wait_for([&] { return f.bo()->bo_numoutput == 0; }));
		KT_CHECK_EQ(rd.writes - writes, r.writes);
		KT_CHECK_EQ(f.vp->v_runlen, r.runlen);
		KT_CHECK_EQ(f.vp->v_runstart, (int64_t)r.runstart);
		KT_CHECK_EQ(f.vp->v_lastwrite, (int64_t)r.lbn);
		KT_CHECK_EQ(f.vp->v_lastwaddr, (int64_t)r.lbn * (BS / DEV_BSIZE));
		struct buf *b = incore(f.bo(), r.lbn);
		KT_CHECK(b != nullptr && ((b->b_flags & B_DELWRI) != 0) == (r.writes == 0));
		if (r.writes != 0)
			KT_CHECK(same(rd.store + r.lbn * BS, BS, 70 + r.lbn));
		f.vp->v_op = &contig_vnodeops;
	}
}

// A writer jumping away from its open run pushes the run behind it in one
// transfer, unless the mount is asynchronous or the writer not sequential.
KTEST(cluster_write_pushes_the_run_it_leaves)
{
	struct Row {
		int seqcount;
		bool async, pushed;
	} rows[] = {{8, false, true}, {0, false, false}, {8, true, false}};
	for (const Row &r : rows) {
		ClusterFile f(16);
		if (r.async)
			f.vp->v_mount->mnt_flag |= MF_ASYNC;
		int writes = rd.writes;
		write_at(f, 0, 0, BS, r.seqcount);
		write_at(f, 1, BS / DEV_BSIZE, 2 * BS, r.seqcount);
		KT_CHECK_EQ(rd.writes, writes);
		write_at(f, 5, 5 * (BS / DEV_BSIZE), 6 * BS, r.seqcount);
		KT_CHECK(wait_for([&] { return f.bo()->bo_numoutput == 0; }));
		KT_CHECK_EQ(rd.writes - writes, r.pushed ? 1 : 0);
		for (int i = 0; i < 2; i++) {
			struct buf *b = incore(f.bo(), i);
			KT_CHECK(b != nullptr && ((b->b_flags & B_DELWRI) != 0) == !r.pushed);
			if (r.pushed)
				KT_CHECK(same(rd.store + i * BS, BS, 70 + i));
		}
		KT_CHECK(incore(f.bo(), 5)->b_flags & B_DELWRI);
		KT_CHECK_EQ(f.vp->v_runstart, 5);
		f.vp->v_mount->mnt_flag &= ~MF_ASYNC;
	}
}

// With every clustering buffer taken a read does not wait for one: the
// requested block is read alone at once.
KTEST(cluster_read_without_a_physical_buffer_reads_the_block_alone)
{
	SmallFile f;
	fill(rd.store, NBLK * BS, 65);
	int n = cluster_pbuf_freecnt > 0 ? cluster_pbuf_freecnt : 0;
	auto **held = static_cast<struct buf **>(
	    malloc((size_t)(n + 1) * sizeof(struct buf *), M_TEMP, M_WAITOK | M_ZERO));
	int taken = 0;
	while (taken < n && (held[taken] = trypbuf(&cluster_pbuf_freecnt)) != nullptr)
		taken++;
	int reads = rd.reads;
	struct buf *bp;
	int error = cluster_read(f.vp, NBLK * BS, 0, BS, NOCRED, 4 * BS, 0, &bp);
	while (taken > 0)
		relpbuf(held[--taken], &cluster_pbuf_freecnt);
	free(held, M_TEMP);
	KT_CHECK_EQ(error, 0);
	KT_CHECK(same(bp->b_data, BS, 65));
	KT_CHECK_EQ(rd.reads - reads, 1);
	brelse(bp);
	struct buf *b1 = incore(f.bo(), 1);
	KT_CHECK(b1 == nullptr || !(b1->b_flags & B_CACHE));
}

// In the middle of a run a writer does not wait for the rest of it while
// the VM system is severely short of pages: that block goes out at once.
KTEST(cluster_write_short_of_pages_writes_at_once)
{
	ClusterFile f(16);
	int writes = rd.writes;
	write_at(f, 0, 0, BS, 8);
	u_int severe = cnt.v_free_severe;
	cnt.v_free_severe = 0x7fffffff;  // across this one call only
	write_at(f, 1, BS / DEV_BSIZE, 2 * BS, 8);
	cnt.v_free_severe = severe;
	write_at(f, 2, 2 * (BS / DEV_BSIZE), 3 * BS, 8);
	KT_CHECK(wait_for([&] { return f.bo()->bo_numoutput == 0; }));
	KT_CHECK_EQ(rd.writes - writes, 1);
	KT_CHECK(same(rd.store + BS, BS, 71));
	for (int i = 0; i < 3; i++)
		KT_CHECK_EQ((incore(f.bo(), i)->b_flags & B_DELWRI) != 0, i != 1);
	KT_CHECK_EQ(f.vp->v_runstart, 0);
	KT_CHECK_EQ(f.vp->v_lastwrite, 2);
}
