// Soft-update syncs: an fsync is complete only when every record holding
// back something the file depends on is cleared, so the bitmaps, inodes,
// directory entries and new directory bodies are pushed in dependency
// order. The first pass of a sync only starts writes; the second waits.
// Also the quiet test of suspension.

#include "sys/types.h"
#include "sys/errno.h"
#include "sys/systm.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/buf.h"
#include "sys/vnode.h"
#include "sys/proc.h"
#include "sys/lockmgr.h"
#include "ufs/ufs/dinode.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufsmount.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ffs/fs.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/softdep.h"


namespace {

// Writes a buffer taken by getdirtybuf with lk dropped: started with
// MNT_NOWAIT, waited for otherwise.
int push_buf(struct buf *bp, int waitfor)
{
	// lk is dropped because bwrite sleeps until the I/O is done. Records may change or be freed in
	// that window, so callers must look again at what they read earlier. A started write reports 0
	// here; its later failure is not seen.
	mtx_unlock(&lk);
	int error = 0;
	if (waitfor == MNT_NOWAIT)
		bawrite(bp);
	else
		error = bwrite(bp);
	mtx_lock(&lk);
	return error;
}

// Takes the first dirty buffer of vp after prev (or the first one) that
// getdirtybuf yields; with the interlock held.
struct buf *next_dirty(struct vnode *vp, struct buf *prev)
{
	// prev is the caller's place in the dirty list. After a refusal it still serves if BX_VNDIRTY
	// shows it on the list; otherwise its link leads nowhere useful and the search restarts at the
	// head.
	for (;;) {
		struct buf *bp = prev != nullptr ? TAILQ_NEXT(prev, b_bolink)
						 : TAILQ_FIRST(&vp->v_bufobj.bo_dirty.bv_hd);
		if (bp == nullptr)
			return nullptr;
		struct buf *got = getdirtybuf(bp, &vp->v_interlock, MNT_WAIT);
		if (got != nullptr)
			return got;
		// Refused: the list may have changed while the interlock was free.
		if (prev != nullptr && !(prev->b_listflags & BX_VNDIRTY))
			prev = nullptr;
	}
}

} // namespace

// Writes the bitmap buffers of the list's records; 1 when a write was made
// (the caller starts again), 0 when none was needed.
extern "C" int flush_deplist(struct allocdirectlst *listhead, int waitfor, int *errorp)
{
	mtx_assert(&lk, MA_OWNED);
	struct allocdirect *adp;
	TAILQ_FOREACH(adp, listhead, adr_link) {
		// This record's bitmap is already on disk, so it holds nothing back.
		if (adp->adr_list.item_state & SD_DEPS_DONE)
			continue;
		struct buf *bp = getdirtybuf(adp->adr_bitmap_buf, &lk, waitfor);
		if (bp == nullptr) {
			// The starting pass leaves a refused buffer to the waiting pass. The waiting pass
			// returns 1 even though nothing was written, because lk may have been released during
			// the wait and adp may be stale.
			if (waitfor == MNT_NOWAIT)
				continue;
			return 1;
		}
		int error = push_buf(bp, waitfor);
		// Set only on failure, so a good write does not wipe out an error the caller already
		// holds.
		if (error != 0)
			*errorp = error;
		return 1;
	}
	return 0;
}

// Pushes the bitmaps behind the inode's block updates, for both file data and extended attributes.
// Enter and leave with lk held, though it is released along the way, so pointers to records do not
// survive the call.
extern "C" int flush_inodedep_deps(struct mount *mp, uint32_t ino)
{
	mtx_assert(&lk, MA_OWNED);
	int error = 0;
	struct inodedep *idp;
	for (int waitfor = MNT_NOWAIT;; waitfor = MNT_WAIT) {
		for (;;) {
			if (error != 0)
				return error;
			// Briefly giving up lk lets other threads in between writes. The inodedep may be freed
			// meanwhile, hence the fresh lookup each round; finding none means nothing is left to
			// flush.
			mtx_unlock(&lk);
			mtx_lock(&lk);
			if (inodedep_lookup(mp, ino, 0, &idp) == 0)
				return 0;
			// The chain stops at the first list that returns 1, and the whole round starts over.
			// Only a round in which all four return 0 ends the pass.
			if (flush_deplist(&idp->ind_blk_updates, waitfor, &error) ||
			    flush_deplist(&idp->ind_new_blk_updates, waitfor, &error) ||
			    flush_deplist(&idp->ind_ext_updates, waitfor, &error) ||
			    flush_deplist(&idp->ind_new_ext_updates, waitfor, &error))
				continue;
			break;
		}
		if (waitfor == MNT_WAIT)
			break;
	}
	// The record may have lost its last dependency. The result is ignored because a record that is
	// still needed simply stays.
	if (inodedep_lookup(mp, ino, 0, &idp) != 0)
		(void)free_inodedep(idp);
	return 0;
}

namespace {

// A new directory's "." and ".." block goes out through two starting
// syncs and a drain of its writes.
int flush_new_dir_body(struct mount *mp, uint32_t ino)
{
	struct vnode *vp;
	int error = mp->mnt_op->vfs_vget(mp, ino, LK_EXCLUSIVE, &vp);
	if (error != 0)
		return error;
	error = VTOI(vp)->i_mount_rec->um_syncvnode(vp, MNT_NOWAIT);
	if (error == 0)
		error = VTOI(vp)->i_mount_rec->um_syncvnode(vp, MNT_NOWAIT);
	// The syncs only start writes, so their completion must be awaited before the caller tests
	// MKDIR_BODY again. After a failed sync the drain is skipped, but the vnode is still released.
	if (error == 0) {
		mtx_lock(&vp->v_interlock);
		drain_output(vp);
		mtx_unlock(&vp->v_interlock);
	}
	vput(vp);
	return error;
}

// Writes the inode block of ino synchronously.
int write_inode_block(struct mount *mp, uint32_t ino)
{
	struct ufs_mount *ump = VFSTOUFS(mp);
	struct ufs_superblock *fs = ump->um_superblock;
	struct buf *bp;
	int error = bread(ump->um_dev_vnode, fsbtodb(fs, ino_to_fsba(fs, ino)), fs->fs_block_size,
			  NOCRED, &bp);
	if (error != 0) {
		brelse(bp);
		return error;
	}
	// bwrite takes over the buffer and releases it, so only the failed read needs brelse.
	return bwrite(bp);
}

// One step for the first diradd of a list; -1 when the list changed and
// the loop looks again, else 0 or an error. With lk; returns with it.
int flush_first_diradd(struct vnode *pvp, struct mount *mp, struct diraddhd *diraddhdp)
{
	struct diradd *dap = LIST_FIRST(diraddhdp);
	int error;
	if (dap->dad_list.item_state & MKDIR_PARENT) {
		mtx_unlock(&lk);
		error = VTOI(pvp)->i_mount_rec->um_update(pvp, 1);
		mtx_lock(&lk);
		if (error != 0)
			return error;
		// dap may have been freed while lk was dropped, so its address is compared with the list
		// head before it is dereferenced.
		if (dap != LIST_FIRST(diraddhdp))
			return -1;
		// The parent's inode has just been written, which should have cleared the flag. Looping
		// again would make no progress, so this is fatal.
		if (dap->dad_list.item_state & MKDIR_PARENT)
			panic("flush_pagedep_deps: MKDIR_PARENT");
	}
	// Copied now because dap may be gone once lk is released below.
	uint32_t inum = dap->dad_new_ino;
	if (dap->dad_list.item_state & MKDIR_BODY) {
		mtx_unlock(&lk);
		error = flush_new_dir_body(mp, inum);
		mtx_lock(&lk);
		if (error != 0)
			return error;
		if (dap != LIST_FIRST(diraddhdp))
			return -1;
		if (dap->dad_list.item_state & MKDIR_BODY)
			panic("flush_pagedep_deps: MKDIR_BODY");
	}
	// The new inode's bitmap must reach disk before the inode block does. Each round looks the
	// inodedep up again, since both getdirtybuf and the write can let go of lk.
	for (;;) {
		struct inodedep *idp;
		if (inodedep_lookup(mp, inum, 0, &idp) == 0)
			panic("flush_pagedep_deps: lost inode");
		if (idp->ind_list.item_state & SD_DEPS_DONE)
			break;
		struct buf *bp = getdirtybuf(idp->ind_bitmap_buf, &lk, MNT_WAIT);
		if (bp == nullptr)
			continue;
		mtx_unlock(&lk);
		error = bwrite(bp);
		mtx_lock(&lk);
		if (error != 0)
			return error;
		if (dap != LIST_FIRST(diraddhdp))
			return -1;
	}
	// With the bitmap down, writing the inode itself removes the last thing the entry waits for,
	// so the diradd must have left the head of the list afterwards. The panic below stops an
	// endless loop if it has not.
	mtx_unlock(&lk);
	error = write_inode_block(mp, inum);
	mtx_lock(&lk);
	if (error != 0)
		return error;
	if (dap == LIST_FIRST(diraddhdp))
		panic("flush_pagedep_deps: flush failed");
	return 0;
}

} // namespace

// Empties one list of new directory entries by working on its head until none is left. Enter and
// leave with lk held, on errors too.
extern "C" int flush_pagedep_deps(struct vnode *pvp, struct mount *mp, struct diraddhd *diraddhdp)
{
	mtx_assert(&lk, MA_OWNED);
	while (!LIST_EMPTY(diraddhdp)) {
		int error = flush_first_diradd(pvp, mp, diraddhdp);
		// Error numbers are positive, so both 0 and -1 go round again and the list is tested
		// afresh.
		if (error > 0)
			return error;
	}
	return 0;
}

namespace {

// Clears what the records on bp wait for; with lk. 0, or an error with lk
// released.
int sync_buf_deps(struct vnode *vp, struct buf *bp, int waitfor)
{
	struct worklist *wk;
	int error = 0;
restart:
	LIST_FOREACH(wk, buf_deps(bp), item_link) {
		struct buf *wbp = nullptr;
		switch (wk->item_type) {
		case D_ALLOCDIRECT: {
			auto adp = (struct allocdirect *)wk;
			if (!(adp->adr_list.item_state & SD_DEPS_DONE))
				wbp = adp->adr_bitmap_buf;
			break;
		}
		case D_ALLOCINDIR: {
			auto aip = (struct allocindir *)wk;
			if (!(aip->ain_list.item_state & SD_DEPS_DONE))
				wbp = aip->ain_bitmap_buf;
			break;
		}
		case D_INDIRDEP: {
			struct allocindir *aip;
			LIST_FOREACH(aip, &((struct indirdep *)wk)->idp_allocindirs, ain_link) {
				if (aip->ain_list.item_state & SD_DEPS_DONE)
					continue;
				// This waits even in the starting pass. Every outcome but an error restarts the
				// scan, so a request that did not wait could spin on a busy buffer.
				struct buf *ibp = getdirtybuf(aip->ain_bitmap_buf, &lk, MNT_WAIT);
				if (ibp != nullptr && (error = push_buf(ibp, MNT_WAIT)) != 0) {
					mtx_unlock(&lk);
					return error;
				}
				// lk may have been released, so neither this list nor the outer one can be
				// continued from the current record.
				goto restart;
			}
			continue;
		}
		case D_INODEDEP: {
			auto idp = (struct inodedep *)wk;
			if ((error = flush_inodedep_deps(wk->item_mount, idp->ind_ino)) != 0) {
				mtx_unlock(&lk);
				return error;
			}
			continue;
		}
		case D_PAGEDEP:
			// A pagedep spreads its entries over several lists, and each must be emptied before
			// the directory block can go out complete.
			for (auto &h : ((struct pagedep *)wk)->pgd_adds) {
				if (LIST_EMPTY(&h))
					continue;
				if ((error = flush_pagedep_deps(vp, wk->item_mount, &h)) != 0) {
					mtx_unlock(&lk);
					return error;
				}
			}
			continue;
		case D_MKDIR:
			wbp = ((struct mkdir *)wk)->mkd_buf;
			break;
		case D_BMSAFEMAP:
			wbp = ((struct bmsafemap *)wk)->bms_buf;
			break;
		default:
			panic("softdep_sync_metadata: Unknown type %s", softdep_type_name(wk->item_type));
		}
		// The bitmap was already written, so this record needs no push.
		if (wbp == nullptr)
			continue;
		struct buf *got = getdirtybuf(wbp, &lk, waitfor);
		if (got != nullptr && (error = push_buf(got, waitfor)) != 0) {
			mtx_unlock(&lk);
			return error;
		}
	}
	return 0;
}

// Takes back the recursion permission before the write starts, since bawrite gives the buffer away
// and it must not be touched afterwards.
void start_write(struct buf *bp)
{
	bp->b_lock.lk_flags &= ~LK_CANRECURSE;
	bawrite(bp);
}

} // namespace

// Clears the inode's own block dependencies first, then walks the vnode's dirty buffers twice,
// clearing what each waits for before writing it. Call it without lk or the vnode interlock.
// Mounts without soft updates return 0 at once.
extern "C" int softdep_sync_metadata(struct vnode *vp)
{
	if (!(vp->v_mount->mnt_flag & MF_SOFT_UPDATES))
		return 0;
	mtx_lock(&lk);
	int error = flush_inodedep_deps(vp->v_mount, VTOI(vp)->i_inum);
	mtx_unlock(&lk);
	if (error != 0)
		return error;
	for (int waitfor = MNT_NOWAIT;; waitfor = MNT_WAIT) {
		mtx_lock(&vp->v_interlock);
		// Buffers with a write in progress may come back dirty, so they are waited for before the
		// list is read.
		drain_output(vp);
		struct buf *bp = next_dirty(vp, nullptr);
		mtx_unlock(&vp->v_interlock);
		while (bp != nullptr) {
			// Clearing dependencies may come back to this same buffer while this thread holds it;
			// without recursion it would deadlock on itself.
			bp->b_lock.lk_flags |= LK_CANRECURSE;
			mtx_lock(&lk);
			// On error lk has already been released by sync_buf_deps. The buffer is still held and
			// must be handed off before returning.
			if ((error = sync_buf_deps(vp, bp, waitfor)) != 0) {
				start_write(bp);
				return error;
			}
			mtx_unlock(&lk);
			mtx_lock(&vp->v_interlock);
			// The successor is taken while bp is still held and on the dirty list; once bp is
			// written, its link can no longer be followed.
			struct buf *next = next_dirty(vp, bp);
			mtx_unlock(&vp->v_interlock);
			start_write(bp);
			bp = next;
		}
		if (waitfor == MNT_WAIT)
			break;
	}
	// Even the second pass writes the vnode's own buffers asynchronously, so the sync is complete
	// only after this drain.
	mtx_lock(&vp->v_interlock);
	drain_output(vp);
	mtx_unlock(&vp->v_interlock);
	return 0;
}

namespace {

// True while the inode still has block updates or writes outstanding. softdep_fsync needs all six
// lists empty, so the file's data and inode must have been synced before it is called.
bool fsync_lists_busy(struct inodedep *idp)
{
	return !LIST_EMPTY(&idp->ind_after_inode_write) || !LIST_EMPTY(&idp->ind_after_buf_write) ||
	       !TAILQ_EMPTY(&idp->ind_ext_updates) || !TAILQ_EMPTY(&idp->ind_new_ext_updates) ||
	       !TAILQ_EMPTY(&idp->ind_blk_updates) || !TAILQ_EMPTY(&idp->ind_new_blk_updates);
}

// The parent's vnode, without waiting while holding the file's lock.
int get_parent(struct vnode *vp, uint32_t parent, struct vnode **pvpp)
{
	struct mount *mp = vp->v_mount;
	struct thread *td = curthread;
	int error = mp->mnt_op->vfs_vget(mp, parent, LK_EXCLUSIVE | LK_NOWAIT, pvpp);
	if (error == 0)
		return 0;
	// Directories are locked before their children, so waiting for the parent with vp locked could
	// deadlock against a lookup coming down. vp is unlocked for a while, so its state may change,
	// but it is locked again on every return.
	VOP_UNLOCK(vp, 0, td);
	error = mp->mnt_op->vfs_vget(mp, parent, LK_EXCLUSIVE, pvpp);
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	return error;
}

// Writes the directory block that names the file.
int write_parent_entry(struct vnode *pvp, int64_t lbn, bool flushparent, bool newblk)
{
	int error = 0;
	if (flushparent) {
		error = VTOI(pvp)->i_mount_rec->um_update(pvp, 1);
		// Updating the inode covers a new block it points to directly. A block reached through an
		// indirect block needs the whole directory synced.
		if (error == 0 && newblk)
			error = VTOI(pvp)->i_mount_rec->um_syncvnode(pvp, MNT_WAIT);
		if (error != 0)
			return error;
	}
	struct ufs_inode *pip = VTOI(pvp);
	struct buf *bp;
	// The last block of a directory may be shorter than a full block, so the size is worked out
	// for this lbn.
	int size = (int)blksize(pip->i_superblock, pip->i_size, lbn);
	error = bread(pvp, lbn, size, curthread->td_ucred, &bp);
	if (error != 0) {
		brelse(bp);
		return error;
	}
	return bwrite(bp);
}

} // namespace

// Makes the file's names durable: for each pending entry it writes the directory block holding it.
// vp must be locked, and may be unlocked and relocked on the way. Returns with lk released.
extern "C" int softdep_fsync(struct vnode *vp)
{
	struct ufs_inode *ip = VTOI(vp);
	struct mount *mp = vp->v_mount;
	mtx_lock(&lk);
	struct inodedep *idp;
	if (inodedep_lookup(mp, ip->i_inum, 0, &idp) == 0) {
		mtx_unlock(&lk);
		return 0;
	}
	if (fsync_lists_busy(idp))
		panic("softdep_fsync: pending ops");
	struct worklist *wk;
	// Writing the directory block takes the entry off this list, so the head is read anew each
	// round. A file linked under two new names takes one round for each, unless both sit in the
	// same block.
	while ((wk = LIST_FIRST(&idp->ind_pending_adds)) != nullptr) {
		if (wk->item_type != D_DIRADD)
			panic("softdep_fsync: Unexpected type %s", softdep_type_name(wk->item_type));
		auto dap = (struct diradd *)wk;
		struct pagedep *pd = diradd_pagedep(dap);
		// These values, and newblk below, are copied out while lk is held, as the pagedep may be
		// gone once it is dropped.
		uint32_t parent = pd->pgd_dir_ino;
		int64_t lbn = pd->pgd_lbn;
		// Only SD_WRITTEN alone passes. Both bits set means the new directory's body is not out
		// yet; neither means the inode is not on disk. Writing the name then would expose an
		// unfinished file.
		if ((dap->dad_list.item_state & (SD_WRITTEN | MKDIR_BODY)) != SD_WRITTEN)
			panic("softdep_fsync: dirty");
		bool newblk = pd->pgd_list.item_state & SD_NEW_DIR_BLOCK;
		bool flushparent = (dap->dad_list.item_state & MKDIR_PARENT) || newblk;
		// Being reclaimed: the entry goes out with the directory later.
		if (vp->v_iflag & VI_DOOMED)
			break;
		mtx_unlock(&lk);
		struct vnode *pvp;
		int error = get_parent(vp, parent, &pvp);
		if (error != 0)
			return error;
		error = write_parent_entry(pvp, lbn, flushparent, newblk);
		vput(pvp);
		if (error != 0)
			return error;
		mtx_lock(&lk);
		// The writes may have freed the inodedep, so it is looked up before the loop touches its
		// list again.
		if (inodedep_lookup(mp, ip->i_inum, 0, &idp) == 0)
			break;
	}
	mtx_unlock(&lk);
	return 0;
}

// Alternates between running deferred work and syncing the device, since finished work can dirty
// device buffers whose writes release more work. Ends when a round processes nothing; a failed
// sync stops it, with that round's items already in *countp.
extern "C" int softdep_flushworklist(struct mount *mp, int *countp, struct thread *td)
{
	struct vnode *devvp = VFSTOUFS(mp)->um_dev_vnode;
	*countp = 0;
	for (;;) {
		int n = softdep_process_worklist(mp, 1);
		if (n <= 0)
			return 0;
		*countp += n;
		vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY, td);
		int error = VOP_FSYNC(devvp, MNT_WAIT, td);
		VOP_UNLOCK(devvp, 0, td);
		if (error != 0)
			return error;
	}
}

// Reads both counters under one hold of lk, so they belong to the same moment and can later be
// handed to softdep_check_suspend.
extern "C" void softdep_get_depcounts(struct mount *mp, int *depcountp, int *deptotalp)
{
	struct ufs_mount *ump = VFSTOUFS(mp);
	mtx_lock(&lk);
	*depcountp = (int)ump->um_sd_dep_count;
	*deptotalp = (int)ump->um_sd_dep_total;
	mtx_unlock(&lk);
}

namespace {

// Takes lk and the mount interlock beside the held device interlock, in
// the order that cannot deadlock with either's other users.
void suspend_locks(struct mount *mp, struct vnode *devvp)
{
	for (;;) {
		// Blocking here with the device interlock held would reverse the lock order. Instead the
		// interlock is dropped, lk is taken and released just to wait out its holder, and
		// everything is tried again.
		if (!mtx_trylock(&lk)) {
			mtx_unlock(&devvp->v_interlock);
			mtx_lock(&lk);
			mtx_unlock(&lk);
			mtx_lock(&devvp->v_interlock);
			continue;
		}
		if (!mtx_trylock(&mp->mnt_mtx)) {
			mtx_unlock(&lk);
			mtx_unlock(&devvp->v_interlock);
			MNT_ILOCK(mp);
			MNT_IUNLOCK(mp);
			mtx_lock(&devvp->v_interlock);
			continue;
		}
		if (mp->mnt_secondary_writes != 0) {
			mtx_unlock(&lk);
			mtx_unlock(&devvp->v_interlock);
			// PDROP leaves the mount interlock released on waking, so every retry starts with just
			// the device interlock held.
			msleep(&mp->mnt_secondary_writes, &mp->mnt_mtx, (PUSER - 1) | PDROP, "secwr", 0);
			mtx_lock(&devvp->v_interlock);
			continue;
		}
		return;
	}
}

} // namespace

// Returns 0 only if the file system is idle and has stayed so since the caller took its counts;
// otherwise EAGAIN asks for another sync. Enter with the device interlock held.
extern "C" int softdep_check_suspend(struct mount *mp, struct vnode *devvp, int softdep_deps,
				     int softdep_accdeps, int secondary_writes,
				     int secondary_accwrites)
{
	struct ufs_mount *ump = VFSTOUFS(mp);
	suspend_locks(mp, devvp);
	struct bufobj *bo = &devvp->v_bufobj;
	int error = 0;
	// Comparing totals catches work that came and went between samples: outstanding counts can be
	// 0 both times while the total moved from 40 to 41. The cast undoes the int conversion, so a
	// 32-bit total of 3000000000, handed out as -1294967296, still matches.
	if (bo->bo_numoutput > 0 || bo->bo_dirty.bv_cnt > 0 || softdep_deps != 0 ||
	    ump->um_sd_dep_count != 0 || (uint32_t)softdep_accdeps != ump->um_sd_dep_total ||
	    secondary_writes != 0 || mp->mnt_secondary_writes != 0 ||
	    secondary_accwrites != mp->mnt_secondary_accwrites)
		error = EAGAIN;
	mtx_unlock(&lk);
	return error;
}

// Starts writes of the device's dirty bitmap buffers that carry dependencies, then waits for the
// device's output. Other dirty buffers are left alone.
extern "C" void softdep_fsync_mountdev(struct vnode *vp)
{
	if (!vn_isdisk(vp, nullptr))
		panic("softdep_fsync_mountdev: vnode not a disk");
	// lk comes before the interlock here, as everywhere both are held.
	mtx_lock(&lk);
	mtx_lock(&vp->v_interlock);
	struct buf *bp, *next;
	for (bp = TAILQ_FIRST(&vp->v_bufobj.bo_dirty.bv_hd); bp != nullptr; bp = next) {
		next = TAILQ_NEXT(bp, b_bolink);
		// A buffer locked by someone else is skipped rather than waited for, as sleeping here
		// would hold both mutexes.
		if (BUF_LOCK(bp, LK_EXCLUSIVE | LK_NOWAIT, nullptr) != 0)
			continue;
		if (!(bp->b_flags & B_DELWRI))
			panic("softdep_fsync_mountdev: not dirty");
		struct worklist *wk = LIST_FIRST(buf_deps(bp));
		if (wk == nullptr || wk->item_type != D_BMSAFEMAP ||
		    (bp->b_objflags & BV_BKGRDINPROG)) {
			BUF_UNLOCK(bp);
			continue;
		}
		mtx_unlock(&vp->v_interlock);
		mtx_unlock(&lk);
		// The buffer must come off its free list before it is written, as it was locked directly
		// rather than through getdirtybuf.
		bremfree(bp);
		bawrite(bp);
		mtx_lock(&lk);
		mtx_lock(&vp->v_interlock);
		// The list may have changed while unlocked, so the saved successor is dropped and the scan
		// restarts at the head. It still ends, because written buffers leave the dirty list.
		next = TAILQ_FIRST(&vp->v_bufobj.bo_dirty.bv_hd);
	}
	mtx_unlock(&lk);
	drain_output(vp);
	mtx_unlock(&vp->v_interlock);
}
