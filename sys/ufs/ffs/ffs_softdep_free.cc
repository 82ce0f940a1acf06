// Soft-update truncation to length zero: the inode loses its pointers at
// once, but the blocks are freed only after the inode with the cleared
// pointers is on disk (or at once while the inode's bitmap is not, since
// the disk then holds a free-looking inode anyway).

#include "sys/types.h"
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

// Moves the file's pointers, sizes and block count into fb and clears
// them in the inode.
void take_pointers(struct ufs_inode *ip, struct freeblks *fb, int flags)
{
	struct ufs_superblock *fs = ip->i_superblock;
	int64_t ext = 0;
	if (I_IS_UFS2(ip))
		ext = fragroundup(fs, (int64_t)ip->i_disk_inode.din2->di_ext_size) >> 9;
	int64_t data = (int64_t)DIP(ip, di_block_count) - ext;
	if (flags & IO_NORMAL_DATA) {
		fb->fbk_old_size = (int64_t)ip->i_size;
		ip->i_size = 0;
		DIP_SET(ip, di_byte_size, 0);
		fb->fbk_block_count = data;
		for (int i = 0; i < UFS_NDADDR; i++) {
			fb->fbk_direct[i] = DIP(ip, di_direct[i]);
			DIP_SET(ip, di_direct[i], 0);
		}
		for (int i = 0; i < UFS_NIADDR; i++) {
			fb->fbk_indirect[i] = DIP(ip, di_indirect[i]);
			DIP_SET(ip, di_indirect[i], 0);
		}
		if (!(ip->i_state & INODE_SPACE_COUNTED)) {
			UFS_LOCK(ip->i_mount_rec);
			fs->fs_pending_blocks += data;
			UFS_UNLOCK(ip->i_mount_rec);
		}
	}
	if ((flags & IO_EXT) && I_IS_UFS2(ip)) {
		struct ufs2_disk_inode *dp = ip->i_disk_inode.din2;
		fb->fbk_old_ext_size = dp->di_ext_size;
		dp->di_ext_size = 0;
		fb->fbk_block_count += ext;
		for (int i = 0; i < UFS_NXADDR; i++) {
			fb->fbk_ext[i] = dp->di_ext_blocks[i];
			dp->di_ext_blocks[i] = 0;
		}
	}
	DIP_SET(ip, di_block_count, DIP(ip, di_block_count) - fb->fbk_block_count);
}

// Copies the in-core inode into its disk block; false when the block
// cannot be read.
bool copy_inode_block(struct ufs_inode *ip, struct buf **bpp)
{
	struct ufs_superblock *fs = ip->i_superblock;
	struct buf *bp;
	int error = bread(ip->i_mount_rec->um_dev_vnode, fsbtodb(fs, ino_to_fsba(fs, ip->i_inum)),
			  fs->fs_block_size, NOCRED, &bp);
	if (error != 0) {
		brelse(bp);
		softdep_error("softdep_setup_freeblocks", error);
		return false;
	}
	size_t sz = I_IS_UFS1(ip) ? sizeof(struct ufs1_disk_inode) : sizeof(struct ufs2_disk_inode);
	memcpy(bp->b_data + ino_to_fsbo(fs, ip->i_inum) * sz, ip->i_disk_inode.din1, sz);
	*bpp = bp;
	return true;
}

void drop_allocdirects(struct allocdirectlst *newl, struct allocdirectlst *l, int delay)
{
	merge_inode_lists(newl, l);
	struct allocdirect *adp;
	while ((adp = TAILQ_FIRST(l)) != nullptr)
		free_allocdirect(l, adp, delay);
}

bool buf_matches(struct buf *bp, int flags)
{
	if (bp->b_listflags & BX_ALTDATA)
		return flags & IO_EXT;
	return flags & IO_NORMAL_DATA;
}

// Throws away the file's dirty buffers of the truncated kind with their
// records, from the first one again after each.
void discard_dirty_bufs(struct vnode *vp, struct mount *mp, uint32_t ino, int flags)
{
	mtx_lock(&vp->v_interlock);
	drain_output(vp);
	for (;;) {
		struct buf *bp;
		TAILQ_FOREACH(bp, &vp->v_bufobj.bo_dirty.bv_hd, b_bolink) {
			if (buf_matches(bp, flags))
				break;
		}
		if (bp == nullptr)
			break;
		bp = getdirtybuf(bp, &vp->v_interlock, MNT_WAIT);
		if (bp == nullptr)
			continue;
		mtx_unlock(&vp->v_interlock);
		mtx_lock(&lk);
		struct inodedep *idp;
		(void)inodedep_lookup(mp, ino, 0, &idp);
		deallocate_dependencies(bp, idp);
		mtx_unlock(&lk);
		bp->b_flags |= B_INVAL | B_NOCACHE;
		brelse(bp);
		mtx_lock(&vp->v_interlock);
	}
	mtx_unlock(&vp->v_interlock);
}

} // namespace

extern "C" void softdep_setup_freeblocks(struct ufs_inode *ip, int64_t length, int flags)
{
	if (length != 0)
		panic("softdep_setup_freeblocks: non-zero length");
	struct vnode *vp = ITOV(ip);
	struct mount *mp = vp->v_mount;
	auto fb = (struct freeblks *)malloc(sizeof(struct freeblks), M_FREEBLKS, SD_ALLOC_ZERO_FLAGS);
	workitem_alloc(&fb->fbk_list, D_FREEBLKS, mp);
	fb->fbk_list.item_state = ATTACHED;
	fb->fbk_uid = ip->i_owner_uid;
	fb->fbk_ino = ip->i_inum;
	fb->fbk_dev_vnode = ip->i_mount_rec->um_dev_vnode;
	take_pointers(ip, fb, flags);
	struct buf *ibp = nullptr;
	bool have_block = copy_inode_block(ip, &ibp);
	mtx_lock(&lk);
	struct inodedep *idp;
	(void)inodedep_lookup(mp, ip->i_inum, SD_LOOKUP_CREATE, &idp);
	if (idp->ind_list.item_state & SD_WRITE_STARTED)
		panic("softdep_setup_freeblocks: inode busy");
	// Without the block in hand the disk inode may still hold the old
	// pointers: the blocks wait for the inode's next write, which the
	// changed mark makes happen.
	bool delay = (idp->ind_list.item_state & SD_DEPS_DONE) || !have_block;
	if (delay)
		worklist_insert(&idp->ind_after_buf_write, &fb->fbk_list);
	int recdelay = (idp->ind_list.item_state & SD_DEPS_DONE) ? 1 : 0;
	if (flags & IO_NORMAL_DATA)
		drop_allocdirects(&idp->ind_new_blk_updates, &idp->ind_blk_updates, recdelay);
	if (flags & IO_EXT)
		drop_allocdirects(&idp->ind_new_ext_updates, &idp->ind_ext_updates, recdelay);
	mtx_unlock(&lk);
	if (have_block)
		bdwrite(ibp);
	else
		ip->i_state |= INODE_CHANGED;
	discard_dirty_bufs(vp, mp, ip->i_inum, flags);
	mtx_lock(&lk);
	if (inodedep_lookup(mp, ip->i_inum, 0, &idp) != 0)
		(void)free_inodedep(idp);
	if (delay) {
		fb->fbk_list.item_state |= SD_DEPS_DONE;
		if ((fb->fbk_list.item_state & SD_ALL_DONE) == SD_ALL_DONE)
			add_to_worklist(&fb->fbk_list);
	}
	mtx_unlock(&lk);
	if (!delay)
		handle_workitem_freeblocks(fb, 0);
}

// A truncation drops the pointers of the indirect block bp from slot
// first on. A dropped pointer may reach the disk at any time, so they
// leave the safe copy too, or its next write would name the blocks the
// truncation frees; the records of dropped pointers still waiting go,
// the runs they replaced freed once the block has gone out without them.
extern "C" void softdep_truncate_indir(struct buf *bp, int first)
{
	mtx_lock(&lk);
	struct worklist *wk;
	LIST_FOREACH(wk, buf_deps(bp), item_link) {
		if (wk->item_type == D_INDIRDEP)
			break;
	}
	if (wk == nullptr) {
		mtx_unlock(&lk);
		return;
	}
	auto idp = (struct indirdep *)wk;
	bool ufs1 = idp->idp_list.item_state & SD_UFS1_FORMAT;
	int n = bp->b_bcount / (ufs1 ? 4 : 8);
	char *safe = idp->idp_safe_copy->b_data;
	for (int i = first; i < n; i++) {
		if (ufs1)
			((int32_t *)safe)[i] = 0;
		else
			((int64_t *)safe)[i] = 0;
	}
	struct allocindir *aip, *next;
	for (aip = LIST_FIRST(&idp->idp_allocindirs); aip != nullptr; aip = next) {
		next = LIST_NEXT(aip, ain_link);
		if (aip->ain_slot < first)
			continue;
		if (aip->ain_freefrag != nullptr) {
			worklist_insert(&idp->idp_write_wait, &aip->ain_freefrag->ffr_list);
			aip->ain_freefrag = nullptr;
		}
		free_allocindir(aip, nullptr);
	}
	mtx_unlock(&lk);
}

namespace {

void deallocate_indirdep(struct indirdep *idp, struct buf *bp, struct inodedep *inodedep)
{
	if (idp->idp_list.item_state & SD_GOING_AWAY)
		panic("deallocate_dependencies: already gone");
	idp->idp_list.item_state |= SD_GOING_AWAY;
	VFSTOUFS(idp->idp_list.item_mount)->um_sd_dying_indirs++;
	struct allocindir *aip;
	while ((aip = LIST_FIRST(&idp->idp_allocindirs)) != nullptr)
		free_allocindir(aip, inodedep);
	// Runs the disk's copy may still name go with what the block's
	// inode releases.
	struct worklist *wk;
	while ((wk = LIST_FIRST(&idp->idp_write_wait)) != nullptr) {
		worklist_remove(wk);
		if (inodedep != nullptr)
			worklist_insert(&inodedep->ind_after_buf_write, wk);
		else
			add_to_worklist(wk);
	}
	struct buf *sbp = idp->idp_safe_copy;
	if (bp->b_lblkno >= 0 || bp->b_blkno != sbp->b_lblkno)
		panic("deallocate_dependencies: not indir");
	memcpy(sbp->b_data, bp->b_data, (size_t)bp->b_bcount);
	worklist_remove(&idp->idp_list);
	worklist_insert(buf_deps(sbp), &idp->idp_list);
}

void deallocate_pagedep(struct pagedep *pd, struct inodedep *inodedep)
{
	for (auto &h : pd->pgd_adds) {
		while (!LIST_EMPTY(&h))
			free_diradd(LIST_FIRST(&h));
	}
	while (!LIST_EMPTY(&pd->pgd_pending_adds))
		free_diradd(LIST_FIRST(&pd->pgd_pending_adds));
	struct dirrem *drm;
	while ((drm = LIST_FIRST(&pd->pgd_removals)) != nullptr) {
		LIST_REMOVE(drm, drm_page_link);
		drm->drm_page_or_dir_ino = pd->pgd_dir_ino;
		if (inodedep == nullptr ||
		    (inodedep->ind_list.item_state & SD_ALL_DONE) == SD_ALL_DONE)
			add_to_worklist(&drm->drm_list);
		else
			worklist_insert(&inodedep->ind_after_buf_write, &drm->drm_list);
	}
	if (pd->pgd_list.item_state & SD_NEW_DIR_BLOCK) {
		struct worklist *wk = nullptr;
		if (inodedep != nullptr) {
			LIST_FOREACH(wk, &inodedep->ind_after_buf_write, item_link) {
				if (wk->item_type == D_NEWDIRBLK &&
				    ((struct newdirblk *)wk)->ndb_pagedep == pd)
					break;
			}
		}
		if (wk == nullptr)
			panic("deallocate_dependencies: lost pagedep");
		worklist_remove(wk);
		// The pagedep is still on the buffer, so this leaves it alone.
		free_newdirblk((struct newdirblk *)wk);
	}
	if (pd->pgd_list.item_state & SD_ON_WORKLIST)
		worklist_remove(&pd->pgd_list);
	LIST_REMOVE(pd, pgd_hash_link);
	workitem_free(&pd->pgd_list, D_PAGEDEP);
}

} // namespace

extern "C" void deallocate_dependencies(struct buf *bp, struct inodedep *inodedep)
{
	mtx_assert(&lk, MA_OWNED);
	struct worklist *wk;
	while ((wk = LIST_FIRST(buf_deps(bp))) != nullptr) {
		switch (wk->item_type) {
		case D_INDIRDEP:
			deallocate_indirdep((struct indirdep *)wk, bp, inodedep);
			break;
		case D_PAGEDEP:
			deallocate_pagedep((struct pagedep *)wk, inodedep);
			break;
		case D_ALLOCINDIR:
			free_allocindir((struct allocindir *)wk, inodedep);
			break;
		case D_INODEDEP:
		case D_ALLOCDIRECT:
			panic("deallocate_dependencies: Unexpected type %s",
			      softdep_type_name(wk->item_type));
		default:
			panic("deallocate_dependencies: Unknown type %s",
			      softdep_type_name(wk->item_type));
		}
	}
}

namespace {

// Size of the run at slot lbn of a file of the given old size.
long run_size(struct ufs_superblock *fs, int64_t oldsize, int64_t lbn)
{
	return (long)blksize(fs, oldsize, lbn);
}

} // namespace

extern "C" int indir_trunc(struct freeblks *fb, int64_t dbn, int level, int64_t lbn,
			   int64_t *countp)
{
	struct ufs_mount *ump = VFSTOUFS(fb->fbk_list.item_mount);
	struct ufs_superblock *fs = ump->um_superblock;
	int64_t per = 1;
	for (int i = 0; i < level; i++)
		per *= fs->fs_ptrs_per_indir;
	struct buf *bp;
	mtx_lock(&lk);
	bp = incore(&fb->fbk_dev_vnode->v_bufobj, dbn);
	struct worklist *wk = bp != nullptr ? LIST_FIRST(buf_deps(bp)) : nullptr;
	if (wk != nullptr) {
		// The safe copy of a freed indirect block holds what the disk may.
		auto idp = (struct indirdep *)wk;
		if (wk->item_type != D_INDIRDEP || idp->idp_safe_copy != bp ||
		    !(wk->item_state & SD_GOING_AWAY))
			panic("indir_trunc: lost indirdep");
		worklist_remove(wk);
		workitem_free(wk, D_INDIRDEP);
		if (!LIST_EMPTY(buf_deps(bp)))
			panic("indir_trunc: dangling dep");
		ump->um_sd_dying_indirs--;
		mtx_unlock(&lk);
	} else {
		mtx_unlock(&lk);
		int error = bread(fb->fbk_dev_vnode, dbn, fs->fs_block_size, NOCRED, &bp);
		if (error != 0) {
			brelse(bp);
			return error;
		}
	}
	bool ufs1 = ump->um_fs_kind == UFS_KIND_1;
	int error = 0;
	int64_t total = 0;
	for (int i = fs->fs_ptrs_per_indir - 1; i >= 0; i--) {
		int64_t nb = ufs1 ? ((int32_t *)bp->b_data)[i] : ((int64_t *)bp->b_data)[i];
		if (nb == 0)
			continue;
		if (level != 0) {
			int e = indir_trunc(fb, fsbtodb(fs, nb), level - 1, lbn + i * per, countp);
			if (e != 0)
				error = e;
		}
		ump->um_blkfree(ump, fs, fb->fbk_dev_vnode, nb, fs->fs_block_size, fb->fbk_ino);
		int64_t n = fs->fs_block_size >> 9;
		*countp += n;
		total += n;
	}
	UFS_LOCK(ump);
	fs->fs_pending_blocks -= total;
	UFS_UNLOCK(ump);
	bp->b_flags |= B_INVAL | B_NOCACHE;
	brelse(bp);
	return error;
}

namespace {

// The count the inode held disagrees with what was freed on an unclean
// volume: the difference goes back to the inode.
void fix_block_count(struct freeblks *fb, int64_t released, int flags)
{
	struct mount *mp = fb->fbk_list.item_mount;
	struct vnode *vp;
	int lkflags = LK_EXCLUSIVE | ((flags & 0x10) ? LK_NOWAIT : 0);
	if (mp->mnt_op->vfs_vget(mp, fb->fbk_ino, lkflags, &vp) != 0)
		return;
	struct ufs_inode *ip = VTOI(vp);
	DIP_SET(ip, di_block_count, DIP(ip, di_block_count) + fb->fbk_block_count - released);
	ip->i_state |= INODE_CHANGED;
	vput(vp);
}

} // namespace

extern "C" void handle_workitem_freeblocks(struct freeblks *fb, int flags)
{
	struct ufs_mount *ump = VFSTOUFS(fb->fbk_list.item_mount);
	struct ufs_superblock *fs = ump->um_superblock;
	int64_t n = fs->fs_ptrs_per_indir;
	int64_t base[UFS_NIADDR] = {UFS_NDADDR, UFS_NDADDR + n, UFS_NDADDR + n + n * n};
	int64_t released = 0, counted = 0;
	struct vnode *devvp = fb->fbk_dev_vnode;
	if (fb->fbk_old_ext_size > 0) {
		for (int i = UFS_NXADDR - 1; i >= 0; i--) {
			if (fb->fbk_ext[i] == 0)
				continue;
			long sz = run_size(fs, fb->fbk_old_ext_size, i);
			ump->um_blkfree(ump, fs, devvp, fb->fbk_ext[i], sz, fb->fbk_ino);
			released += sz >> 9;
		}
	}
	if (fb->fbk_old_size > 0) {
		for (int level = UFS_NIADDR - 1; level >= 0; level--) {
			int64_t bn = fb->fbk_indirect[level];
			if (bn == 0)
				continue;
			(void)indir_trunc(fb, fsbtodb(fs, bn), level, base[level], &released);
			ump->um_blkfree(ump, fs, devvp, bn, fs->fs_block_size, fb->fbk_ino);
			counted += fs->fs_block_size >> 9;
			released += fs->fs_block_size >> 9;
		}
		for (int i = UFS_NDADDR - 1; i >= 0; i--) {
			if (fb->fbk_direct[i] == 0)
				continue;
			long sz = run_size(fs, fb->fbk_old_size, i);
			ump->um_blkfree(ump, fs, devvp, fb->fbk_direct[i], sz, fb->fbk_ino);
			counted += sz >> 9;
			released += sz >> 9;
		}
	}
	UFS_LOCK(ump);
	fs->fs_pending_blocks -= counted;
	UFS_UNLOCK(ump);
	if (released != fb->fbk_block_count && (fs->fs_flag_word & SBF_UNCLEAN))
		fix_block_count(fb, released, flags);
	mtx_lock(&lk);
	workitem_free(&fb->fbk_list, D_FREEBLKS);
	mtx_unlock(&lk);
}
