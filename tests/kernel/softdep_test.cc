// Soft-update records and the flush process on the running kernel: the
// process is there and honours suspension, cleanup sleepers are let go by
// the timer, concurrent creators leave one record, and waiting for an idle
// mount gives up after ten ticks.

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/systm.h"
#include "sys/buf.h"
#include "sys/sysctl.h"
#include "ufs/ufs/ufsmount.h"
#include "ufs/ffs/fs.h"
#include "ufs/ffs/softdep.h"
#include "ufs/ffs/ffs_extern.h"
#include "bio_ramdev.h"

using biotest::start_thread;

namespace {

// A mount record of its own, on no mount list: nothing but these cases
// reaches it.
struct TestMount {
	struct mount mp {};
	struct ufs_mount ump {};
	struct ufs_superblock *fs;
	TestMount()
	{
		fs = (struct ufs_superblock *)malloc(sizeof(*fs), M_TEMP, M_WAITOK | M_ZERO);
		mp.mnt_data = &ump;
		ump.um_superblock = fs;
		LIST_INIT(&ump.um_sd_pending);
		ump.um_sd_dying_indirs = 0;
	}
	~TestMount() { free(fs, M_TEMP); }
};

struct Creator {
	TestMount *m;
	uint32_t first, count;
	volatile int done;
};

void creator_body(void *arg)
{
	auto *c = static_cast<Creator *>(arg);
	for (uint32_t i = 0; i < c->count; i++) {
		struct inodedep *p;
		mtx_lock(&lk);
		inodedep_lookup(&c->m->mp, c->first + i, SD_LOOKUP_CREATE | SD_LOOKUP_NO_DELAY, &p);
		mtx_unlock(&lk);
		if (i % 16 == 0)
			uio_yield();
	}
	c->done = 1;
	kthread_exit(0);
}

bool threads_ready()
{
	return softdepproc != nullptr;
}

} // namespace

// The flush process runs from boot, stops at a suspension request and
// goes on when resumed.
KTEST(softdep_flush_process_runs_and_suspends)
{
	if (!threads_ready())
		KT_SKIP("no flush process");
	KT_CHECK_STREQ(softdepproc->p_comm, "softdepflush");
	KT_CHECK_EQ(kthread_suspend(softdepproc, 10 * hz), 0);
	KT_CHECK_EQ(kthread_resume(softdepproc), 0);
}

// With the flush process held, a sleeper in request_cleanup is let go by
// the timer, which never fires sooner than two ticks whatever tickdelay
// says and counts each round against the request's kind.
KTEST(softdep_cleanup_sleeper_released_by_timer)
{
	if (!threads_ready())
		KT_SKIP("no flush process");
	TestMount m;
	int saved = tickdelay;
	KT_REQUIRE(kthread_suspend(softdepproc, 10 * hz) == 0);
	static const int delays[] = {0, 1, 2, 4};
	for (int td : delays) {
		tickdelay = td;
		// The timer re-arms once after letting the last sleeper go
		// (the sleeper counts itself out only when it runs): let that
		// round pass first.
		tsleep(&m, 0, "ktsdw", 10);
		int hits = stat_blk_limit_hit, pushes = stat_blk_limit_push;
		int t0 = ticks;
		mtx_lock(&lk);
		// The waiting kind sleeps even when the syncer could be hurried.
		int r = request_cleanup(&m.mp, SD_FLUSH_REMOVALS_WAIT);
		mtx_unlock(&lk);
		int waited = ticks - t0;
		KT_CHECK_EQ(r, 1);
		// A timeout of n ticks fires at the n-th tick from now.
		KT_CHECK(waited >= (td > 2 ? td : 2) - 1);
		KT_CHECK_EQ(stat_blk_limit_hit, hits + 1);
		KT_CHECK_EQ(stat_blk_limit_push, pushes + 1);
	}
	tickdelay = saved;
	// The requests are served once the process runs again.
	KT_CHECK_EQ(kthread_resume(softdepproc), 0);
	uio_yield();
}

// The flush process itself never sleeps for a cleanup; others do not
// either when the syncer could be hurried instead.
KTEST(softdep_cleanup_from_flush_context_returns_at_once)
{
	TestMount m;
	curthread->td_pflags |= THREAD_NO_RUNNING_BUF;
	mtx_lock(&lk);
	int r = request_cleanup(&m.mp, SD_FLUSH_REMOVALS);
	mtx_unlock(&lk);
	curthread->td_pflags &= ~THREAD_NO_RUNNING_BUF;
	KT_CHECK_EQ(r, 0);
	if (updateproc == nullptr)
		return;
	int pushes = stat_ino_limit_push;
	mtx_lock(&lk);
	r = request_cleanup(&m.mp, SD_FLUSH_INODES);
	mtx_unlock(&lk);
	KT_CHECK_EQ(r, 0);
	KT_CHECK_EQ(stat_ino_limit_push, pushes);
}

// Two threads creating the same inodedeps at once: one record per inode,
// and the mount counts exactly those.
KTEST(softdep_racing_creators_leave_one_record)
{
	if (!threads_ready())
		KT_SKIP("no flush process");
	TestMount m;
	Creator a{&m, 5000, 300, 0}, b{&m, 5000, 300, 0};
	start_thread(creator_body, &a, "ktsda", nullptr);
	start_thread(creator_body, &b, "ktsdb", nullptr);
	KT_REQUIRE(biotest::wait_for([&] { return a.done && b.done; }));
	mtx_lock(&lk);
	KT_CHECK_EQ(m.ump.um_sd_dep_count, 300u);
	int found = 0;
	for (u_long i = 0; i <= inodedep_hash; i++) {
		struct inodedep *p, *n;
		for (p = LIST_FIRST(&inodedep_hashtbl[i]); p != nullptr; p = n) {
			n = LIST_NEXT(p, ind_hash_link);
			if (p->ind_superblock != m.fs)
				continue;
			found++;
			KT_CHECK_EQ(free_inodedep(p), 1);
		}
	}
	KT_CHECK_EQ(found, 300);
	KT_CHECK_EQ(m.ump.um_sd_dep_count, 0u);
	mtx_unlock(&lk);
}

// Waiting for a mount that keeps a record gives up after ten ticks; one
// without records needs no sleep.
KTEST(softdep_waitidle_gives_up_after_ten_ticks)
{
	TestMount m;
	KT_CHECK_EQ(softdep_waitidle(&m.mp), 0);
	m.ump.um_sd_dep_count = 1;
	int t0 = ticks;
	KT_CHECK_EQ(softdep_waitidle(&m.mp), EBUSY);
	printf("\n"); // the give-up message has no line end
	KT_CHECK(ticks - t0 >= 9); // ten one-tick sleeps
	KT_CHECK_EQ(m.ump.um_sd_idle_wanted, 0u);
	m.ump.um_sd_dep_count = 0;
}

// The syncer sleeps on the once-a-second clock between passes and holds
// Giant while it works, so with Giant held here it cannot take up a
// speed-up: of 20 requests 15 are granted.
KTEST(syncer_speedup_grants_fifteen_of_twenty)
{
	if (updateproc == nullptr)
		KT_SKIP("no syncer");
	KT_CHECK_STREQ(updateproc->p_comm, "syncer");
	int before = 0;
	size_t len = sizeof(before);
	KT_REQUIRE(kernel_sysctlbyname(curthread, "debug.rush_requests", &before, &len, nullptr, 0,
				       nullptr, 0) == 0);
	mtx_lock(&Giant);
	int granted = 0;
	for (int i = 0; i < 20; i++)
		granted += speedup_syncer();
	mtx_unlock(&Giant);
	KT_CHECK_EQ(granted, 15);
	int after = 0;
	len = sizeof(after);
	KT_REQUIRE(kernel_sysctlbyname(curthread, "debug.rush_requests", &after, &len, nullptr, 0,
				       nullptr, 0) == 0);
	KT_CHECK_EQ(after - before, 15);
	// The syncer runs the rushed passes at once and asks for more again.
	KT_CHECK(biotest::wait_for([] {
		mtx_lock(&Giant);
		int r = speedup_syncer();
		mtx_unlock(&Giant);
		return r == 1;
	}));
	// That grant is a rush too: the passes left over would turn the wheel
	// ahead under the next test's timings. Back in its once-a-second
	// sleep, the syncer has none left.
	KT_CHECK(biotest::wait_for([] {
		struct thread *std = TAILQ_FIRST(&updateproc->p_threads);
		return std != nullptr && std->td_wmesg != nullptr &&
		       strcmp(std->td_wmesg, "syncer") == 0;
	}));
}

// ---- Background writes of busy buffers ---------------------------------------------

namespace {

struct buf_ops ffs_test_ops = {"ffsbg", ffs_bufwrite, bufstrategy, bufsync};

// A buffer of the test file written through the UFS write routine, with
// a bitmap record on it, marked as a group header is.
struct BgFile : biotest::File {
	TestMount m;
	BgFile() { vp->v_bufobj.bo_ops = &ffs_test_ops; }
	~BgFile()
	{
		biotest::rd.held = 0;
		biotest::rd.fail_writes = 0;
		ffs_dobkgrdwrite = 1;
		biotest::wait_for([&] { return vp->v_bufobj.bo_numoutput == 0; });
	}
	struct buf *get(int64_t lbn, bool record)
	{
		struct buf *bp = getblk(vp, lbn, biotest::BS, 0, 0, 0);
		if (bp == nullptr)
			return nullptr;
		bp->b_listflags |= BX_BKGRDWRITE;
		if (record) {
			mtx_lock(&lk);
			(void)bmsafemap_lookup(&m.mp, bp);
			mtx_unlock(&lk);
		}
		return bp;
	}
};

struct SyncWriter {
	BgFile *f;
	volatile int done;
	int error;
};

void sync_writer_body(void *arg)
{
	auto *w = static_cast<SyncWriter *>(arg);
	struct buf *bp = getblk(w->f->vp, 3, biotest::BS, 0, 0, 0);
	biotest::fill(bp->b_data, biotest::BS, 9);
	w->error = bwrite(bp);
	w->done = 1;
	kthread_exit(0);
}

} // namespace

// A copy goes to the disk with the buffer's soft-update records and the
// buffer itself stays free: it is taken and changed at once, a
// write-behind of it becomes a delayed write, and the copy's completion
// finishes the records and ends the background state.
KTEST(ffs_background_write_carries_the_records)
{
	using namespace biotest;
	BgFile f;
	struct buf *bp = f.get(3, true);
	KT_REQUIRE(bp != nullptr);
	fill(bp->b_data, BS, 5);
	KT_CHECK_EQ(f.m.ump.um_sd_dep_count, 1u);
	rd.held = 1;
	rd.allow = 0;
	int w = rd.writes;
	bawrite(bp);
	KT_CHECK(bp->b_objflags & BV_BKGRDINPROG);
	KT_CHECK(LIST_EMPTY(&bp->b_dep));
	// The buffer is free while its copy is on its way.
	struct buf *again = getblk(f.vp, 3, BS, 0, GB_NOCREAT | GB_LOCK_NOWAIT, 0);
	KT_REQUIRE(again == bp);
	fill(bp->b_data, BS, 6);
	bp->b_flags |= B_ASYNC;
	KT_CHECK_EQ(bwrite(bp), 0);
	KT_CHECK(bp->b_flags & B_DELWRI);
	KT_CHECK_EQ(f.m.ump.um_sd_dep_count, 1u);
	rd.allow = 1;
	KT_REQUIRE(wait_for([&] { return !(bp->b_objflags & BV_BKGRDINPROG); }));
	KT_CHECK_EQ(rd.writes - w, 1);
	KT_CHECK(same(rd.store + 3 * BS, BS, 5));
	KT_CHECK_EQ(f.m.ump.um_sd_dep_count, 0u);
	// Only the buffer, still dirty with the newer bytes, is left.
	KT_CHECK_EQ(f.bo()->bo_dirty.bv_cnt, 1);
	KT_CHECK_EQ(f.bo()->bo_clean.bv_cnt, 0);
	KT_CHECK(incore(f.bo(), 3) == bp);
	bp = getblk(f.vp, 3, BS, 0, 0, 0);
	KT_CHECK(same(bp->b_data, BS, 6));
	rd.held = 0;
	KT_CHECK_EQ(bwrite(bp), 0);
	KT_CHECK(same(rd.store + 3 * BS, BS, 6));
}

// A failed copy leaves no second buffer: its records go back to the
// buffer, which is dirty again and written by the next sync.
KTEST(ffs_background_write_failure_redirties_the_buffer)
{
	using namespace biotest;
	BgFile f;
	struct buf *bp = f.get(3, true);
	KT_REQUIRE(bp != nullptr);
	fill(bp->b_data, BS, 7);
	bzero(rd.store + 3 * BS, BS);
	rd.fail_writes = 1;
	bawrite(bp);
	KT_REQUIRE(wait_for([&] { return !(bp->b_objflags & BV_BKGRDINPROG); }));
	KT_REQUIRE(wait_for([&] { return f.bo()->bo_numoutput == 0; }));
	KT_CHECK_EQ(rd.fail_writes, 0);
	KT_CHECK(incore(f.bo(), 3) == bp);
	KT_CHECK(bp->b_flags & B_DELWRI);
	KT_CHECK(!LIST_EMPTY(&bp->b_dep));
	KT_CHECK_EQ(f.bo()->bo_dirty.bv_cnt, 1);
	KT_CHECK_EQ(f.bo()->bo_clean.bv_cnt, 0);
	KT_CHECK_EQ(f.m.ump.um_sd_dep_count, 1u);
	KT_CHECK(!same(rd.store + 3 * BS, BS, 7));
	KT_CHECK_EQ(VOP_FSYNC(f.vp, MNT_WAIT, curthread), 0);
	KT_CHECK(same(rd.store + 3 * BS, BS, 7));
	KT_CHECK_EQ(f.m.ump.um_sd_dep_count, 0u);
	KT_CHECK_EQ(f.bo()->bo_dirty.bv_cnt, 0);
}

// A synchronous write of a buffer whose copy is in flight waits ("bwrbg")
// for the copy; with debug.dobkgrdwrite at 0 no copy is made.
KTEST(ffs_background_write_waits_and_switch)
{
	using namespace biotest;
	BgFile f;
	struct buf *bp = f.get(3, false);
	KT_REQUIRE(bp != nullptr);
	fill(bp->b_data, BS, 8);
	rd.held = 1;
	rd.allow = 0;
	bawrite(bp);
	KT_REQUIRE(bp->b_objflags & BV_BKGRDINPROG);
	SyncWriter sw{&f, 0, -1};
	start_thread(sync_writer_body, &sw, "ktbgsync", nullptr);
	KT_REQUIRE(wait_for([&] { return (bp->b_objflags & BV_BKGRDWAIT) != 0; }));
	KT_CHECK(!sw.done);
	KT_CHECK_EQ(rd.queued, 1);           // the copy only
	rd.held = 0;
	KT_REQUIRE(wait_for([&] { return sw.done != 0; }));
	KT_CHECK_EQ(sw.error, 0);
	KT_CHECK(same(rd.store + 3 * BS, BS, 9));
	KT_CHECK(!(bp->b_objflags & (BV_BKGRDINPROG | BV_BKGRDWAIT)));

	size_t len = sizeof(int);
	int zero = 0;
	KT_REQUIRE(kernel_sysctlbyname(curthread, "debug.dobkgrdwrite", nullptr, nullptr, &zero, len,
				       nullptr, 0) == 0);
	KT_CHECK_EQ(ffs_dobkgrdwrite, 0);
	bp = f.get(4, false);
	KT_REQUIRE(bp != nullptr);
	fill(bp->b_data, BS, 10);
	rd.held = 1;
	rd.allow = 0;
	bawrite(bp);
	KT_CHECK(!(bp->b_objflags & BV_BKGRDINPROG));
	// The buffer itself is under way: it cannot be taken.
	KT_CHECK(getblk(f.vp, 4, BS, 0, GB_NOCREAT | GB_LOCK_NOWAIT, 0) == nullptr);
	rd.held = 0;
	KT_REQUIRE(wait_for([&] { return f.bo()->bo_numoutput == 0; }));
	KT_CHECK(same(rd.store + 4 * BS, BS, 10));
}
