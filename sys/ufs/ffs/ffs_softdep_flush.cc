// Soft-update pending work and throttling: the "softdepflush" process runs
// what waits on each mount's pending list, and threads that create records
// faster than it retires them help or sleep until it catches up.

#include "sys/types.h"
#include "sys/systm.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/buf.h"
#include "sys/vnode.h"
#include "sys/proc.h"
#include "sys/lockmgr.h"
#include "sys/callout.h"
#include "sys/sysctl.h"
#include "sys/timetc.h"
#include "sys/errno.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufsmount.h"
#include "ufs/ffs/fs.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/softdep.h"

extern "C" {
// Used in two units: clock ticks by the pause timer and whole seconds by the deadline in
// softdep_request_cleanup.
int tickdelay = 2;
// Once a mount's um_sd_dying_indirs reaches this number, softdep_slowdown reports overload.
int maxindirdeps = 50;
// The push counters rise when a thread helps or asks for a flush, the limit_hit ones when the
// pause timer fires.
int stat_worklist_push, stat_blk_limit_push, stat_ino_limit_push, stat_blk_limit_hit,
    stat_ino_limit_hit, stat_sync_limit_hit, stat_indir_blk_ptrs, stat_inode_bitmap,
    stat_direct_blk_ptrs, stat_dir_entry;
struct proc *softdepproc;
}

SYSCTL_INT(_debug, OID_AUTO, tickdelay, CTLFLAG_RW, &tickdelay, 0, "");
SYSCTL_INT(_debug, OID_AUTO, maxindirdeps, CTLFLAG_RW, &maxindirdeps, 0, "");
SYSCTL_INT(_debug, OID_AUTO, worklist_push, CTLFLAG_RW, &stat_worklist_push, 0, "");
SYSCTL_INT(_debug, OID_AUTO, blk_limit_push, CTLFLAG_RW, &stat_blk_limit_push, 0, "");
SYSCTL_INT(_debug, OID_AUTO, ino_limit_push, CTLFLAG_RW, &stat_ino_limit_push, 0, "");
SYSCTL_INT(_debug, OID_AUTO, blk_limit_hit, CTLFLAG_RW, &stat_blk_limit_hit, 0, "");
SYSCTL_INT(_debug, OID_AUTO, ino_limit_hit, CTLFLAG_RW, &stat_ino_limit_hit, 0, "");
SYSCTL_INT(_debug, OID_AUTO, sync_limit_hit, CTLFLAG_RW, &stat_sync_limit_hit, 0, "");
SYSCTL_INT(_debug, OID_AUTO, indir_blk_ptrs, CTLFLAG_RW, &stat_indir_blk_ptrs, 0, "");
SYSCTL_INT(_debug, OID_AUTO, inode_bitmap, CTLFLAG_RW, &stat_inode_bitmap, 0, "");
SYSCTL_INT(_debug, OID_AUTO, direct_blk_ptrs, CTLFLAG_RW, &stat_direct_blk_ptrs, 0, "");
SYSCTL_INT(_debug, OID_AUTO, dir_entry, CTLFLAG_RW, &stat_dir_entry, 0, "");

// All guarded by lk.
static int req_pending;
// A count, not a flag: each sleeper adds one and serve_requests takes off one per pass, so
// requests made while lk was dropped are kept.
static int req_clear_inodedeps;
static int req_clear_remove;
static int proc_waiting;
// Points at the hit counter of the latest request; pause_timer adds to it.
static int *stat_countp;
// Ensures that a single pause timer runs, however many threads sleep.
static bool timer_armed;
static struct callout_handle handle;

#define PRI_SDFLUSH 68
#define PRI_SDWAIT 104
// Tells process_worklist_item to pass over removals whose vnode cannot be locked at once.
#define LK_NOWAIT_FLAG 0x10

static struct kproc_desc softdep_kp = {"softdepflush", softdep_flush, &softdepproc};
SYSINIT(sdproc, (enum sysinit_sub_id)0xec00000, SI_ORDER_ANY, kproc_start, &softdep_kp);

// Serves the flush requests of sleepers in request_cleanup; with lk held.
static void serve_requests(void)
{
	if (req_clear_inodedeps) {
		clear_inodedeps();
		req_clear_inodedeps--;
		wakeup_one(&proc_waiting);
	}
	if (req_clear_remove) {
		clear_remove();
		req_clear_remove--;
		wakeup_one(&proc_waiting);
	}
}

// One round over the soft-update mounts; answers the work left.
static int flush_round(void)
{
	int left = 0;
	struct thread *td = curthread;
	mtx_lock(&mountlist_mtx);
	struct mount *mp, *nmp;
	for (mp = TAILQ_FIRST(&mountlist); mp != nullptr; mp = nmp) {
		nmp = TAILQ_NEXT(mp, mnt_list);
		if (!(mp->mnt_flag & MF_SOFT_UPDATES))
			continue;
		// On success vfs_busy has released mountlist_mtx, so it is taken again below; on failure
		// it is still held and the walk goes on.
		if (vfs_busy(mp, LK_NOWAIT, &mountlist_mtx, td) != 0)
			continue;
		bool giant = VFS_NEEDSGIANT(mp);
		if (giant)
			mtx_lock(&Giant);
		softdep_process_worklist(mp, 0);
		struct ufs_mount *ump = VFSTOUFS(mp);
		// Items marked busy are in another thread's hands. Counting them would keep softdep_flush
		// looping with nothing it can take.
		left += (int)(ump->um_sd_pending_count - ump->um_sd_busy_count);
		if (giant)
			mtx_unlock(&Giant);
		mtx_lock(&mountlist_mtx);
		// The list may have changed while its mutex was free, so the next mount is read again
		// before this one is released.
		nmp = TAILQ_NEXT(mp, mnt_list);
		vfs_unbusy(mp, td);
	}
	mtx_unlock(&mountlist_mtx);
	return left;
}

extern "C" void softdep_flush(void)
{
	struct thread *td = curthread;
	// With this flag request_cleanup returns at once, so the flusher never sleeps waiting for
	// itself.
	td->td_pflags |= THREAD_NO_RUNNING_BUF;
	for (;;) {
		kthread_suspend_check(softdepproc);
		mtx_lock(&lk);
		serve_requests();
		mtx_unlock(&lk);
		// Work is left, so the next round starts without a sleep.
		if (flush_round() != 0)
			continue;
		mtx_lock(&lk);
		// Tested under lk, as softdep_speedup sets it, so a request made just before the sleep is
		// not missed. Without one the sleep ends after hz ticks, one second.
		if (!req_pending)
			msleep(&req_pending, &lk, PRI_SDFLUSH, "sdflush", hz);
		req_pending = 0;
		mtx_unlock(&lk);
	}
}

// Runs pending items until none can be taken. Answers how many ran, or -1 if a run that is not
// full was cut short by the clock.
extern "C" int softdep_process_worklist(struct mount *mp, int full)
{
	struct ufs_mount *ump = VFSTOUFS(mp);
	int matchcnt = 0;
	mtx_lock(&lk);
	int32_t start = time_second;
	int rounds = 0;
	while (ump->um_sd_pending_count > 0) {
		if (process_worklist_item(mp, 0) == -1)
			break;
		matchcnt++;
		serve_requests();
		// After every 128 items lk is let go, so that bwillwrite can hold this thread back while
		// too many buffers are dirty.
		if (++rounds % 128 == 0) {
			mtx_unlock(&lk);
			bwillwrite();
			mtx_lock(&lk);
		}
		// Ends when the second changes, not after a full second: a run begun late in second 100
		// stops after the first item that finishes in 101.
		if (full == 0 && time_second != start) {
			matchcnt = -1;
			break;
		}
	}
	mtx_unlock(&lk);
	return matchcnt;
}

// A pending dirrem runs without waiting only when its inode's vnode can be
// had at once; answers the vnode or none.
static struct vnode *try_dirrem_vnode(struct mount *mp, struct ufs_mount *ump,
				      struct worklist *wk)
{
	// The mark stops other threads from picking the item while lk is free, which would run it
	// twice.
	wk->item_state |= SD_BUSY;
	ump->um_sd_busy_count++;
	mtx_unlock(&lk);
	struct vnode *vp = nullptr;
	if (mp->mnt_op->vfs_vget(mp, ((struct dirrem *)wk)->drm_old_ino, LK_EXCLUSIVE | LK_NOWAIT, &vp) != 0)
		vp = nullptr;
	mtx_lock(&lk);
	wk->item_state &= ~SD_BUSY;
	ump->um_sd_busy_count--;
	return vp;
}

// Returns an item still on the list, with lk held. A vnode found for a dirrem comes back locked
// and is passed to handle_workitem_remove, which releases it.
static struct worklist *pick_item(struct mount *mp, struct ufs_mount *ump, int flags,
				  struct vnode **vpp)
{
	*vpp = nullptr;
	struct worklist *wk;
	LIST_FOREACH(wk, &ump->um_sd_pending, item_link) {
		if (wk->item_state & SD_BUSY)
			continue;
		if (!(flags & LK_NOWAIT_FLAG) || wk->item_type != D_DIRREM)
			return wk;
		// SD_BUSY kept the item in place while lk was free.
		*vpp = try_dirrem_vnode(mp, ump, wk);
		if (*vpp != nullptr)
			return wk;
	}
	return nullptr;
}

static void pending_unlink(struct ufs_mount *ump, struct worklist *wk)
{
	worklist_remove(wk);
	// The list has no cheap way back from the tail, so when the last item goes the new tail is
	// found by a walk; an emptied list leaves it null.
	if (ump->um_sd_pending_tail == wk) {
		struct worklist *last = nullptr, *w;
		LIST_FOREACH(w, &ump->um_sd_pending, item_link)
			last = w;
		ump->um_sd_pending_tail = last;
	}
	ump->um_sd_pending_count--;
}

// Takes one item off the mount's list and runs it. lk is held on entry and on return but free
// while the handler works, so callers must look at the lists afresh. Answers 1, or -1 if nothing
// was run.
extern "C" int process_worklist_item(struct mount *mp, int flags)
{
	mtx_assert(&lk, MA_OWNED);
	// A thread in the middle of a snapshot copy must not start work that could write to the
	// filesystem again.
	if (curthread->td_pflags & THREAD_COW_IN_PROGRESS)
		return -1;
	struct ufs_mount *ump = VFSTOUFS(mp);
	struct vnode *vp;
	struct worklist *wk = pick_item(mp, ump, flags, &vp);
	if (wk == nullptr)
		return -1;
	pending_unlink(ump, wk);
	mtx_unlock(&lk);
	// A copy is passed because the call may change the pointer, and mp is needed for the matching
	// finish below.
	struct mount *wmp = mp;
	if (vn_start_secondary_write(nullptr, &wmp, VW_NOWAIT) != 0)
		panic("process_worklist_item: suspended filesystem");
	switch (wk->item_type) {
	case D_DIRREM:
		handle_workitem_remove((struct dirrem *)wk, vp);
		break;
	case D_FREEFRAG:
		handle_workitem_freefrag((struct freefrag *)wk);
		break;
	case D_FREEFILE:
		handle_workitem_freefile((struct freefile *)wk);
		break;
	case D_FREEBLKS:
		handle_workitem_freeblocks((struct freeblks *)wk, flags);
		break;
	default:
		panic("%s_process_worklist: Unknown type %s", "softdep",
		      softdep_type_name(wk->item_type));
	}
	vn_finished_secondary_write(mp);
	mtx_lock(&lk);
	return 1;
}

// Wakes the flusher and nudges the syncer, with lk held. Setting req_pending before the wakeup
// keeps a flusher that is not yet asleep from going to sleep.
extern "C" int softdep_speedup(void)
{
	mtx_assert(&lk, MA_OWNED);
	if (req_pending == 0) {
		req_pending = 1;
		wakeup(&req_pending);
	}
	return speedup_syncer();
}

// At least 2 ticks, even if tickdelay was set to 0 or 1.
static int timer_ticks(void)
{
	return tickdelay > 2 ? tickdelay : 2;
}

// Makes a thread that creates too many records help or wait. Called with lk held, which may be
// dropped before it returns 1; a 0 means that it neither helped nor slept.
extern "C" int request_cleanup(struct mount *mp, int resource)
{
	mtx_assert(&lk, MA_OWNED);
	struct thread *td = curthread;
	if (td->td_pflags & (THREAD_SOFTDEP_WORK | THREAD_NO_RUNNING_BUF))
		return 0;
	struct ufs_mount *ump = VFSTOUFS(mp);
	// With max_softdeps at 100000, more than 10000 pending items make the caller run up to two
	// itself.
	if (ump->um_sd_pending_count > (uint32_t)(max_softdeps / 10)) {
		// The handlers can come back here through newly made records; the flag makes that inner
		// call return 0 and not recurse.
		td->td_pflags |= THREAD_SOFTDEP_WORK;
		process_worklist_item(mp, LK_NOWAIT_FLAG);
		process_worklist_item(mp, LK_NOWAIT_FLAG);
		td->td_pflags &= ~THREAD_SOFTDEP_WORK;
		stat_worklist_push += 2;
		return 1;
	}
	// If the syncer could be sped up, that is help enough, except for a caller that asked to wait.
	if (softdep_speedup() && resource != SD_FLUSH_REMOVALS_WAIT)
		return 0;
	switch (resource) {
	case SD_FLUSH_INODES:
		stat_ino_limit_push++;
		req_clear_inodedeps++;
		stat_countp = &stat_ino_limit_hit;
		break;
	case SD_FLUSH_REMOVALS:
	case SD_FLUSH_REMOVALS_WAIT:
		stat_blk_limit_push++;
		req_clear_remove++;
		stat_countp = &stat_blk_limit_hit;
		break;
	default:
		panic("request_cleanup: unknown type");
	}
	proc_waiting++;
	if (!timer_armed) {
		timer_armed = true;
		handle = timeout(pause_timer, nullptr, timer_ticks());
	}
	// No timeout of its own: the sleeper is woken by serve_requests or by the pause timer, which
	// was armed above for that reason.
	msleep(&proc_waiting, &lk, PRI_SDWAIT, "softupdate", 0);
	proc_waiting--;
	return 1;
}

// Wakes one sleeper and rearms itself while any are counted. A woken thread leaves the count only
// when it has lk again, so with one sleeper the timer sees 1 and rearms, then normally sees 0 next
// time and stops.
extern "C" void pause_timer(void *)
{
	mtx_lock(&lk);
	if (stat_countp != nullptr)
		(*stat_countp)++;
	wakeup_one(&proc_waiting);
	if (proc_waiting > 0)
		handle = timeout(pause_timer, nullptr, timer_ticks());
	else
		timer_armed = false;
	mtx_unlock(&lk);
}

extern "C" int softdep_slowdown(struct vnode *vp)
{
	mtx_lock(&lk);
	// Ten percent above the normal limit: with max_softdeps at 100000 this is 110000, and removals
	// count as too many from 55000.
	int hard = max_softdeps * 11 / 10;
	struct ufs_mount *ump = VFSTOUFS(vp->v_mount);
	uint32_t dying = ump->um_sd_dying_indirs;
	if (num_dirrem < hard / 2 && num_inodedep < hard && dying < (uint32_t)maxindirdeps) {
		mtx_unlock(&lk);
		return 0;
	}
	if (dying >= (uint32_t)maxindirdeps)
		(void)softdep_speedup();
	stat_sync_limit_hit++;
	mtx_unlock(&lk);
	return 1;
}

// Tries to win back space from pending frees, with the UFS lock held on entry and on return.
// Answers 0 if the inode update fails or time runs out.
extern "C" int softdep_request_cleanup(struct ufs_superblock *fs, struct vnode *vp)
{
	struct ufs_mount *ump = VTOI(vp)->i_mount_rec;
	struct mount *mp = vp->v_mount;
	mtx_assert(&ump->um_fs_lock, MA_OWNED);
	// The goal is the present free count plus fs_cluster_sum_size: from 100 free blocks and a size
	// of 16, the loop goes on until 117 are free or no blocks are pending.
	int64_t needed = fs->fs_totals.cnt_free_blocks + fs->fs_cluster_sum_size;
	int32_t deadline = time_second + tickdelay;
	if (!(curthread->td_pflags & THREAD_COW_IN_PROGRESS)) {
		UFS_UNLOCK(ump);
		int error = ump->um_update(vp, 1);
		UFS_LOCK(ump);
		if (error != 0)
			return 0;
	}
	while (fs->fs_pending_blocks > 0 && fs->fs_totals.cnt_free_blocks <= needed) {
		if (time_second > deadline)
			return 0;
		// Released before lk is taken, because the work below takes the UFS lock itself when it
		// frees things.
		UFS_UNLOCK(ump);
		mtx_lock(&lk);
		if (!LIST_EMPTY(&ump->um_sd_pending) &&
		    process_worklist_item(mp, LK_NOWAIT_FLAG) != -1)
			stat_worklist_push++;
		else
			(void)request_cleanup(mp, SD_FLUSH_REMOVALS_WAIT);
		mtx_unlock(&lk);
		UFS_LOCK(ump);
	}
	return 1;
}

// Gives the mount's remaining records up to ten sleeps of one tick each to go away, then answers
// EBUSY.
extern "C" int softdep_waitidle(struct mount *mp)
{
	struct ufs_mount *ump = VFSTOUFS(mp);
	mtx_lock(&lk);
	int i;
	for (i = 0; i < 10 && ump->um_sd_dep_count != 0; i++) {
		ump->um_sd_idle_wanted = 1;
		if (ump->um_sd_pending_count != 0)
			panic("softdep_waitidle: work added after flush.");
		msleep(&ump->um_sd_dep_count, &lk, PRI_SDFLUSH, "softdeps", 1);
	}
	ump->um_sd_idle_wanted = 0;
	// Read under lk, since the count may change as soon as the lock is free.
	bool busy = ump->um_sd_dep_count != 0;
	mtx_unlock(&lk);
	if (busy) {
		printf("softdep_waitidle: Failed to flush worklist for %p", mp);
		return EBUSY;
	}
	return 0;
}

// Waits for the vnode's writes in progress to finish.
static void drain_vnode_output(struct vnode *vp)
{
	struct bufobj *bo = &vp->v_bufobj;
	BO_LOCK(bo);
	bufobj_wwait(bo, 0, 0);
	BO_UNLOCK(bo);
}

// Syncs one vnode of mp for a cleanup request, lk dropped meanwhile;
// answers 0, or -1 when the vnode could not be had (the request ends).
static int cleanup_sync(struct mount *mp, uint32_t ino, int waitfor, const char *vget_msg,
			const char *fsync_msg)
{
	struct mount *wmp = mp;
	// The answer is 1 while the filesystem is being suspended. lk has not been dropped in that
	// case, so the caller may continue its walk.
	if (vn_start_secondary_write(nullptr, &wmp, VW_NOWAIT) != 0)
		return 1;
	mtx_unlock(&lk);
	struct vnode *vp;
	int error = mp->mnt_op->vfs_vget(mp, ino, LK_EXCLUSIVE, &vp);
	if (error != 0) {
		softdep_error(vget_msg, error);
		vn_finished_secondary_write(mp);
		mtx_lock(&lk);
		return -1;
	}
	error = VTOI(vp)->i_mount_rec->um_syncvnode(vp, waitfor);
	if (error != 0)
		softdep_error(fsync_msg, error);
	// A sync that did not wait may have left writes running; they are finished before the vnode is
	// released.
	if (waitfor != MNT_WAIT)
		drain_vnode_output(vp);
	vput(vp);
	vn_finished_secondary_write(mp);
	mtx_lock(&lk);
	return 0;
}

// Syncs one directory that has removals waiting for its blocks, so that they can go ahead.
extern "C" void clear_remove(void)
{
	// Kept between calls, so each call starts at the bucket after the last one looked at and all
	// buckets get their turn.
	static u_long next;
	mtx_assert(&lk, MA_OWNED);
	// pagedep_hash is the highest index, not the size: with 7 there are 8 buckets, and after
	// bucket 7 the cursor returns to 0.
	for (u_long cnt = 0; cnt <= pagedep_hash; cnt++) {
		struct pagedep_hashhead *head = &pagedep_hashtbl[next++];
		if (next > pagedep_hash)
			next = 0;
		struct pagedep *pd;
		LIST_FOREACH(pd, head, pgd_hash_link) {
			if (LIST_EMPTY(&pd->pgd_removals))
				continue;
			int r = cleanup_sync(pd->pgd_list.item_mount, pd->pgd_dir_ino, MNT_NOWAIT,
					     "clear_remove: vget", "clear_remove: fsync");
			if (r == 1)
				continue; // the mount is being suspended: next one
			// lk was dropped during the sync, so pd and its bucket may have changed and the walk
			// cannot continue.
			return;
		}
	}
}

// Picks one inodedep and syncs the tracked inodes that share its inode block, which lets one block
// write serve many of them.
extern "C" void clear_inodedeps(void)
{
	static u_long next;
	mtx_assert(&lk, MA_OWNED);
	struct inodedep *idp = nullptr;
	for (u_long cnt = 0; cnt <= inodedep_hash; cnt++) {
		idp = LIST_FIRST(&inodedep_hashtbl[next++]);
		if (next > inodedep_hash)
			next = 0;
		if (idp != nullptr)
			break;
	}
	if (idp == nullptr)
		return;
	// Everything needed from idp is read now, because the syncs below drop lk and may free it.
	struct mount *mp = idp->ind_list.item_mount;
	struct ufs_superblock *fs = idp->ind_superblock;
	uint32_t per = (uint32_t)fs->fs_inodes_per_block;
	// With 16 inodes per block, inode 37 gives a first of 32, and the search runs down from 47. If
	// 40 is the highest one tracked, inodes 32 to 40 are visited.
	uint32_t first = idp->ind_ino - idp->ind_ino % per;
	uint32_t last = first;
	struct inodedep *o;
	for (uint32_t i = first + per - 1; i > first; i--) {
		if (inodedep_lookup(mp, i, 0, &o) != 0) {
			last = i;
			break;
		}
	}
	for (uint32_t ino = first; ino <= last; ino++) {
		// Looked up anew for each number, since an earlier sync may have retired the record.
		if (inodedep_lookup(mp, ino, 0, &o) == 0)
			continue;
		// Only the last inode is synced with MNT_WAIT, after the changes of the others have been
		// started.
		int r = ino == last ? cleanup_sync(mp, ino, MNT_WAIT, "clear_inodedeps: vget",
						   "clear_inodedeps: fsync1")
				    : cleanup_sync(mp, ino, MNT_NOWAIT, "clear_inodedeps: vget",
						   "clear_inodedeps: fsync2");
		if (r == -1)
			return;
	}
}
