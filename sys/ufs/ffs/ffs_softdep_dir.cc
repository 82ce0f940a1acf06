// Soft-update names and inodes: a new entry reaches the disk only after
// the inode it names, a link count drops on disk only after the entry is
// gone from the disk, and an inode is freed in its bitmap only after its
// zeroed copy is written.

#include "sys/types.h"
#include "sys/systm.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/buf.h"
#include "sys/vnode.h"
#include "sys/proc.h"
#include "sys/lockmgr.h"
#include "ufs/ufs/dinode.h"
#include "ufs/ufs/dir.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufsmount.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ffs/fs.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/ffs_snapshot.h"
#include "ufs/ffs/softdep.h"

// Keeps the records that tie a directory block to the inodes its entries name. Adding, replacing
// or removing a name creates diradd and dirrem records, which hang off the block's pagedep and the
// named inode's inodedep until the writes they wait for are done. The handle_workitem routines
// then lower link counts, truncate removed directories and free inodes. A removal that meets an
// add still held by the pagedep cancels it in newdirrem. The shared lists and the num_ counters
// are guarded by lk, which newdirrem returns still holding, while the fs_pending counts are
// guarded by the UFS lock.
static int64_t dir_lbn(struct ufs_superblock *fs, int32_t off)
{
	return off / fs->fs_block_size;
}

// The remainder that pairs with dir_lbn: with 16384-byte blocks, directory offset 20000 lies in
// block 1 at offset 3616.
static int32_t dir_blkoff(struct ufs_superblock *fs, int32_t off)
{
	return off % fs->fs_block_size;
}

// The record's state is exactly the one bit it stands for, so free_diradd can clear that bit in
// the diradd by masking with the mkdir's state.
static struct mkdir *new_mkdir(struct mount *mp, int bit, struct diradd *dap)
{
	auto m = (struct mkdir *)malloc(sizeof(struct mkdir), M_MKDIR, SD_ALLOC_FLAGS);
	workitem_alloc(&m->mkd_list, D_MKDIR, mp);
	m->mkd_list.item_state = (uint16_t)bit;
	m->mkd_diradd = dap;
	m->mkd_buf = nullptr;
	return m;
}

// The pagedep of a diradd: its own, or through the dirrem it replaces.
extern "C" struct pagedep *diradd_pagedep(struct diradd *dap)
{
	// SD_NAME_CHANGE tells which type dad_page_or_prev points to, so the flag and the field must
	// change together under lk.
	if (dap->dad_list.item_state & SD_NAME_CHANGE)
		return (struct pagedep *)((struct dirrem *)dap->dad_page_or_prev)->drm_page_or_dir_ino;
	return (struct pagedep *)dap->dad_page_or_prev;
}

// Called with lk held once the named inode is on disk. The diradd must already be linked on one of
// its pagedep's lists, because it is unlinked from there when it moves to pgd_pending_adds.
extern "C" void diradd_inode_written(struct diradd *dap, struct inodedep *idp)
{
	mtx_assert(&lk, MA_OWNED);
	dap->dad_list.item_state |= SD_WRITTEN;
	if ((dap->dad_list.item_state & SD_ALL_DONE) == SD_ALL_DONE) {
		LIST_REMOVE(dap, dad_page_link);
		LIST_INSERT_HEAD(&diradd_pagedep(dap)->pgd_pending_adds, dap, dad_page_link);
	}
	// Being on ind_pending_adds keeps inodedep_lists_empty false, so the inodedep cannot be freed
	// while this diradd still refers to it.
	worklist_insert(&idp->ind_pending_adds, &dap->dad_list);
}

// A new directory's name also waits for its first block and, while the
// parent's raised link count is not on disk, for the parent inode.
static void mkdir_waits(struct mount *mp, struct ufs_inode *dp, struct diradd *dap,
			struct buf *newdirbp)
{
	// Both bits are set before either mkdir can be found through a list, so a completed wait
	// always has a bit to clear. SD_DEPS_DONE stays off meanwhile.
	dap->dad_list.item_state |= MKDIR_BODY | MKDIR_PARENT;
	struct mkdir *body = new_mkdir(mp, MKDIR_BODY, dap);
	body->mkd_buf = newdirbp;
	struct mkdir *parent = new_mkdir(mp, MKDIR_PARENT, dap);
	mtx_lock(&lk);
	LIST_INSERT_HEAD(&mkdirlisthd, body, mkd_list_link);
	// The body record has to be on the buffer before bdwrite gives the buffer up; afterwards this
	// thread no longer owns it.
	worklist_insert(buf_deps(newdirbp), &body->mkd_list);
	mtx_unlock(&lk);
	bdwrite(newdirbp);
	// Taken again and kept: the function returns with lk held, and softdep_setup_directory_add
	// goes on under it.
	mtx_lock(&lk);
	struct inodedep *pidp;
	// With no inodedep, or a finished one, the parent inode has nothing left to write, so the
	// second wait is dropped at once and its unlinked record freed.
	if (inodedep_lookup(mp, dp->i_inum, 0, &pidp) == 0 ||
	    (pidp->ind_list.item_state & SD_ALL_DONE) == SD_ALL_DONE) {
		dap->dad_list.item_state &= ~MKDIR_PARENT;
		workitem_free(&parent->mkd_list, D_MKDIR);
	} else {
		LIST_INSERT_HEAD(&mkdirlisthd, parent, mkd_list_link);
		worklist_insert(&pidp->ind_after_buf_write, &parent->mkd_list);
	}
}

// The new block's entry counts once the directory inode claims the block.
static int claim_new_dir_block(struct ufs_inode *dp, struct pagedep *pd, int64_t lbn,
			       int32_t diroffset, struct newdirblk *ndb)
{
	struct ufs_superblock *fs = dp->i_superblock;
	// Past the direct blocks no newdirblk exists. The answer is 1 just for an entry at the very
	// start of a block, and the caller passes it on as its own result.
	if (lbn >= UFS_NDADDR)
		return dir_blkoff(fs, diroffset) == 0 ? 1 : 0;
	if (ndb == nullptr)
		return 0;
	// One newdirblk per pagedep is enough. If the block is already being waited for, the spare
	// record is freed.
	if (pd->pgd_list.item_state & SD_NEW_DIR_BLOCK) {
		workitem_free(&ndb->ndb_list, D_NEWDIRBLK);
		return 0;
	}
	struct inodedep *idp;
	if (inodedep_lookup(ITOV(dp)->v_mount, dp->i_inum, 0, &idp) == 0)
		panic("softdep_setup_directory_add: lost inodedep");
	// The block was only just allocated, so its allocdirect must be the last one on the
	// directory's list of new block updates. Any other block number there means the records are
	// out of step.
	struct allocdirect *adp = TAILQ_LAST(&idp->ind_new_blk_updates, allocdirectlst);
	if (adp == nullptr || adp->adr_lbn != lbn)
		panic("softdep_setup_directory_add: lost entry");
	pd->pgd_list.item_state |= SD_NEW_DIR_BLOCK;
	ndb->ndb_pagedep = pd;
	// The newdirblk now hangs on the allocdirect, and SD_NEW_DIR_BLOCK stays set on the pagedep
	// until free_newdirblk clears it.
	worklist_insert(&adp->adr_newdirblks, &ndb->ndb_list);
	return 0;
}

extern "C" int softdep_setup_directory_add(struct buf *bp, struct ufs_inode *dp,
					   int32_t diroffset, uint32_t newinum,
					   struct buf *newdirbp, int isnewblk)
{
	// A whiteout names no inode, so there is nothing to order; a supplied directory buffer is
	// still handed to bdwrite, as on the normal path.
	if (newinum == UFS_WHITEOUT_INO) {
		if (newdirbp != nullptr)
			bdwrite(newdirbp);
		return 0;
	}
	struct mount *mp = ITOV(dp)->v_mount;
	struct ufs_superblock *fs = dp->i_superblock;
	int64_t lbn = dir_lbn(fs, diroffset);
	int32_t offset = dir_blkoff(fs, diroffset);
	auto dap = (struct diradd *)malloc(sizeof(struct diradd), M_DIRADD, SD_ALLOC_ZERO_FLAGS);
	workitem_alloc(&dap->dad_list, D_DIRADD, mp);
	dap->dad_offset = (uint32_t)offset;
	dap->dad_new_ino = newinum;
	dap->dad_list.item_state = ATTACHED;
	// The mask works because fragment sizes are powers of two: with 2048-byte fragments, offset
	// 4096 gives 0 and starts a fragment, while 4608 gives 512 and does not.
	bool fragstart = (diroffset & (fs->fs_frag_size - 1)) == 0;
	struct newdirblk *ndb = nullptr;
	if (isnewblk && lbn < UFS_NDADDR && fragstart) {
		// Allocated before lk is taken; claim_new_dir_block later either links it or frees it.
		ndb = (struct newdirblk *)malloc(sizeof(struct newdirblk), M_NEWDIRBLK, SD_ALLOC_FLAGS);
		workitem_alloc(&ndb->ndb_list, D_NEWDIRBLK, mp);
	}
	if (newdirbp == nullptr) {
		// An ordinary entry waits only for its inode. Both branches leave lk held: this one takes
		// it here, the other inside mkdir_waits.
		dap->dad_list.item_state |= SD_DEPS_DONE;
		mtx_lock(&lk);
	} else {
		mkdir_waits(mp, dp, dap, newdirbp);
	}
	struct pagedep *pd;
	// A result of 0 means the pagedep was created just now, so it still has to be attached to the
	// directory buffer. An existing one is already in use and is left where it is.
	if (pagedep_lookup(ITOV(dp), lbn, SD_LOOKUP_CREATE, &pd) == 0)
		worklist_insert(buf_deps(bp), &pd->pgd_list);
	dap->dad_page_or_prev = pd;
	// Must come before the inode test below, since diradd_inode_written may take the diradd off
	// this list again.
	LIST_INSERT_HEAD(&pd->pgd_adds[PGD_ADD_LIST(offset)], dap, dad_page_link);
	struct inodedep *idp;
	inodedep_lookup(mp, newinum, SD_LOOKUP_CREATE, &idp);
	// An inode with nothing left to write counts as written right away; otherwise the diradd waits
	// on the inodedep for the inode's buffer write.
	if ((idp->ind_list.item_state & SD_ALL_DONE) == SD_ALL_DONE)
		diradd_inode_written(dap, idp);
	else
		worklist_insert(&idp->ind_after_buf_write, &dap->dad_list);
	int r = isnewblk ? claim_new_dir_block(dp, pd, lbn, diroffset, ndb) : 0;
	mtx_unlock(&lk);
	return r;
}

// Finds the add for one entry offset; call with lk held. Unwritten adds are hashed by offset,
// while pending ones share a single list, so the caller is told through pending which kind it got.
static struct diradd *diradd_at(struct pagedep *pd, uint32_t off, bool *pending)
{
	struct diradd *dap;
	*pending = false;
	LIST_FOREACH(dap, &pd->pgd_adds[PGD_ADD_LIST(off)], dad_page_link) {
		if (dap->dad_offset == off)
			return dap;
	}
	LIST_FOREACH(dap, &pd->pgd_pending_adds, dad_page_link) {
		if (dap->dad_offset == off) {
			*pending = true;
			return dap;
		}
	}
	return nullptr;
}

// Called when an entry slides within its block as the directory is compacted. The record's offset
// and the entry's bytes change under one hold of lk, so nobody holding lk sees a record pointing
// at the old place.
extern "C" void softdep_change_directoryentry_offset(struct ufs_inode *dp, caddr_t base,
						     caddr_t oldloc, caddr_t newloc,
						     int entrysize)
{
	struct ufs_superblock *fs = dp->i_superblock;
	int64_t lbn = dir_lbn(fs, dp->i_dir_off);
	int32_t blk = dir_blkoff(fs, dp->i_dir_off);
	mtx_lock(&lk);
	struct pagedep *pd;
	if (pagedep_lookup(ITOV(dp), lbn, 0, &pd) != 0) {
		// The pointers are relative to base, which stands for the block offset of i_dir_off: with
		// that offset at 1024 and oldloc 40 bytes past base, the entry is at 1064.
		uint32_t oldoff = (uint32_t)(blk + (oldloc - base));
		uint32_t newoff = (uint32_t)(blk + (newloc - base));
		bool pending;
		struct diradd *dap = diradd_at(pd, oldoff, &pending);
		if (dap != nullptr) {
			dap->dad_offset = newoff;
			// Only a hashed add may need another bucket. Rehashing a pending one would put it back
			// among the unwritten adds.
			if (!pending && PGD_ADD_LIST(newoff) != PGD_ADD_LIST(oldoff)) {
				LIST_REMOVE(dap, dad_page_link);
				LIST_INSERT_HEAD(&pd->pgd_adds[PGD_ADD_LIST(newoff)], dap,
						 dad_page_link);
			}
		}
	}
	// The old and new places may overlap, which memmove allows and memcpy does not.
	memmove(newloc, oldloc, (size_t)entrysize);
	mtx_unlock(&lk);
}

// Builds the dirrem for the entry at i_dir_off and returns with lk held, which the caller must
// release. SD_WRITTEN in the result means the name never reached the disk, so the link may drop at
// once. Without it the caller must put the record on pgd_removals or tie it to a replacing diradd.
extern "C" struct dirrem *newdirrem(struct buf *bp, struct ufs_inode *dp, struct ufs_inode *ip,
				    int isrmdir, struct dirrem **prevdirremp)
{
	if (ip == nullptr)
		panic("newdirrem: whiteout");
	struct mount *mp = ITOV(dp)->v_mount;
	mtx_lock(&lk);
	// The flusher sits above the directory code: through the mount.
	if (num_dirrem > max_softdeps / 2)
		(void)VFSTOUFS(mp)->um_request_cleanup(mp, SD_FLUSH_REMOVALS);
	// Balanced by dirrem_done, the place where a dirrem is freed.
	num_dirrem++;
	mtx_unlock(&lk);
	auto drm = (struct dirrem *)malloc(sizeof(struct dirrem), M_DIRREM, SD_ALLOC_ZERO_FLAGS);
	workitem_alloc(&drm->drm_list, D_DIRREM, mp);
	drm->drm_list.item_state = isrmdir ? SD_REMOVE_DIR : 0;
	drm->drm_old_ino = ip->i_inum;
	*prevdirremp = nullptr;
	struct ufs_superblock *fs = dp->i_superblock;
	uint32_t offset = (uint32_t)dir_blkoff(fs, dp->i_dir_off);
	mtx_lock(&lk);
	struct pagedep *pd;
	if (pagedep_lookup(ITOV(dp), dir_lbn(fs, dp->i_dir_off), SD_LOOKUP_CREATE, &pd) == 0)
		worklist_insert(buf_deps(bp), &pd->pgd_list);
	// The field has two uses: the pagedep while the record is tied to the directory block, and the
	// directory's inode number once it is ready to run. Each caller switches it before handing the
	// record on.
	drm->drm_page_or_dir_ino = (uintptr_t)pd;
	bool pending;
	struct diradd *dap = diradd_at(pd, offset, &pending);
	if (dap == nullptr)
		return drm;
	// The name being removed never reached the disk: both records cancel.
	if (!(dap->dad_list.item_state & ATTACHED))
		panic("newdirrem: not ATTACHED");
	if (dap->dad_new_ino != ip->i_inum)
		panic("newdirrem: inum %d should be %d", (int)ip->i_inum, (int)dap->dad_new_ino);
	if (dap->dad_list.item_state & SD_NAME_CHANGE) {
		*prevdirremp = (struct dirrem *)dap->dad_page_or_prev;
		// The older dirrem goes to the caller. Were the flag left set, free_diradd would also
		// queue that dirrem, though the disk still holds the name it removes.
		dap->dad_list.item_state &= ~SD_NAME_CHANGE;
		dap->dad_page_or_prev = pd;
	}
	drm->drm_list.item_state |= SD_WRITTEN;
	free_diradd(dap);
	return drm;
}

extern "C" void softdep_setup_remove(struct buf *bp, struct ufs_inode *dp, struct ufs_inode *ip,
				     int isrmdir)
{
	struct dirrem *prev;
	struct dirrem *drm = newdirrem(bp, dp, ip, isrmdir, &prev);
	auto pd = (struct pagedep *)drm->drm_page_or_dir_ino;
	// The name may be on disk, so the link count must wait until the block is written without it.
	if (!(drm->drm_list.item_state & SD_WRITTEN)) {
		LIST_INSERT_HEAD(&pd->pgd_removals, drm, drm_page_link);
		mtx_unlock(&lk);
		return;
	}
	// The entry had replaced an older name that the disk still shows. That older removal now waits
	// for this block in its own right.
	if (prev != nullptr)
		LIST_INSERT_HEAD(&pd->pgd_removals, prev, drm_page_link);
	drm->drm_page_or_dir_ino = dp->i_inum;
	// lk is released first because handle_workitem_remove fetches the vnode and takes lk itself.
	mtx_unlock(&lk);
	handle_workitem_remove(drm, nullptr);
}

extern "C" void softdep_setup_directory_change(struct buf *bp, struct ufs_inode *dp,
					       struct ufs_inode *ip, uint32_t newinum,
					       int isrmdir)
{
	struct mount *mp = ITOV(dp)->v_mount;
	uint32_t offset = (uint32_t)dir_blkoff(dp->i_superblock, dp->i_dir_off);
	struct diradd *dap = nullptr;
	if (newinum != UFS_WHITEOUT_INO) {
		// Allocated before newdirrem, which returns with lk held.
		dap = (struct diradd *)malloc(sizeof(struct diradd), M_DIRADD, SD_ALLOC_ZERO_FLAGS);
		workitem_alloc(&dap->dad_list, D_DIRADD, mp);
		dap->dad_list.item_state = SD_NAME_CHANGE | ATTACHED | SD_DEPS_DONE;
		dap->dad_offset = offset;
		dap->dad_new_ino = newinum;
	}
	struct dirrem *prev;
	struct dirrem *drm = newdirrem(bp, dp, ip, isrmdir, &prev);
	auto pd = (struct pagedep *)drm->drm_page_or_dir_ino;
	// A directory moved to another parent: the old parent's count is the
	// rename's to lower, not the dirrem's.
	if (isrmdir > 1)
		drm->drm_list.item_state |= SD_NAME_CHANGE;
	// Set when the replaced name was itself an add that never got to the disk.
	bool written = drm->drm_list.item_state & SD_WRITTEN;
	if (dap == nullptr) {
		if (!written) {
			LIST_INSERT_HEAD(&pd->pgd_removals, drm, drm_page_link);
		} else {
			drm->drm_page_or_dir_ino = dp->i_inum;
			add_to_worklist(&drm->drm_list);
		}
		mtx_unlock(&lk);
		return;
	}
	if (!written) {
		// The diradd keeps the dirrem and reaches the pagedep through it. When the diradd is
		// freed, free_diradd queues the dirrem, so the old link drops only after the new name is
		// in place.
		dap->dad_page_or_prev = drm; // the disk still names ip
	} else {
		if (prev != nullptr) {
			dap->dad_page_or_prev = prev; // the inode still on disk
		} else {
			// The slot had no older name on disk, so the diradd becomes a plain add that points
			// straight at its pagedep.
			dap->dad_list.item_state &= ~SD_NAME_CHANGE;
			dap->dad_page_or_prev = pd;
		}
		// The cancelled name has nothing to wait for, so its dirrem is queued now, with the
		// directory's number in place of the pagedep.
		drm->drm_page_or_dir_ino = dp->i_inum;
		add_to_worklist(&drm->drm_list);
	}
	struct inodedep *idp;
	// The new inode needs no further write, so the diradd skips the hashed lists and goes directly
	// to the pending ones.
	if (inodedep_lookup(mp, newinum, SD_LOOKUP_CREATE, &idp) == 0 ||
	    (idp->ind_list.item_state & SD_ALL_DONE) == SD_ALL_DONE) {
		dap->dad_list.item_state |= SD_WRITTEN;
		LIST_INSERT_HEAD(&pd->pgd_pending_adds, dap, dad_page_link);
		worklist_insert(&idp->ind_pending_adds, &dap->dad_list);
	} else {
		LIST_INSERT_HEAD(&pd->pgd_adds[PGD_ADD_LIST(offset)], dap, dad_page_link);
		worklist_insert(&idp->ind_after_buf_write, &dap->dad_list);
	}
	mtx_unlock(&lk);
}

// Records how far the stored link count is ahead of the effective one: 3 links with 2 effective
// give a delta of 1. While it is not 0, neither free_inodedep nor check_inode_unwritten lets the
// inodedep go.
extern "C" void softdep_change_linkcnt(struct ufs_inode *ip)
{
	mtx_lock(&lk);
	struct inodedep *idp;
	inodedep_lookup(ITOV(ip)->v_mount, ip->i_inum, SD_LOOKUP_CREATE, &idp);
	if (ip->i_link_count < ip->i_eff_links)
		panic("softdep_change_linkcnt: bad delta");
	idp->ind_link_delta = (uint16_t)(ip->i_link_count - ip->i_eff_links);
	mtx_unlock(&lk);
}

// Lowers the on-disk link count by n; with lk held.
static void drop_links(struct ufs_inode *ip, struct inodedep *idp, int n, const char *bad)
{
	ip->i_link_count = (int16_t)(ip->i_link_count - n);
	DIP_SET(ip, di_link_count, ip->i_link_count);
	ip->i_state |= INODE_CHANGED;
	// The stored count may equal the effective one but never fall below it; that would mean a link
	// was dropped twice.
	if (ip->i_link_count < ip->i_eff_links)
		panic("%s", bad);
	idp->ind_link_delta = (uint16_t)(ip->i_link_count - ip->i_eff_links);
}

static void dirrem_done(struct dirrem *drm)
{
	num_dirrem--;
	workitem_free(&drm->drm_list, D_DIRREM);
}

// Runs one removal, called without lk. A vnode passed in must be locked, and it is released here;
// with none given it is fetched by number.
extern "C" void handle_workitem_remove(struct dirrem *drm, struct vnode *xp)
{
	struct mount *mp = drm->drm_list.item_mount;
	struct vnode *vp = xp;
	if (vp == nullptr) {
		int error = mp->mnt_op->vfs_vget(mp, drm->drm_old_ino, LK_EXCLUSIVE, &vp);
		if (error != 0) {
			softdep_error("handle_workitem_remove: vget", error);
			return;
		}
	}
	struct ufs_inode *ip = VTOI(vp);
	mtx_lock(&lk);
	struct inodedep *idp;
	if (inodedep_lookup(mp, drm->drm_old_ino, 0, &idp) == 0)
		panic("handle_workitem_remove: lost inodedep");
	if (!(drm->drm_list.item_state & SD_REMOVE_DIR)) {
		drop_links(ip, idp, 1, "handle_workitem_remove: bad file delta");
		dirrem_done(drm);
		mtx_unlock(&lk);
		vput(vp);
		return;
	}
	// A directory loses two links, for its name in the parent and for its own ".": a count of 2
	// with 0 effective links ends at 0.
	drop_links(ip, idp, 2, "handle_workitem_remove: bad dir delta");
	// lk must not be held across the truncate, which does its own I/O and may sleep.
	mtx_unlock(&lk);
	int error = VTOI(vp)->i_mount_rec->um_truncate(vp, 0, 0, curthread->td_ucred, curthread);
	if (error != 0)
		softdep_error("handle_workitem_remove: truncate", error);
	mtx_lock(&lk);
	if (drm->drm_list.item_state & SD_NAME_CHANGE) {
		dirrem_done(drm);
		mtx_unlock(&lk);
		vput(vp);
		return;
	}
	// The same record now drops the parent's link for "..".
	drm->drm_list.item_state = 0;
	// The parent's number becomes the record's target, and with the state cleared the second run
	// takes the plain-file path, dropping one link and ending there.
	drm->drm_old_ino = (uint32_t)drm->drm_page_or_dir_ino;
	// If the removed directory has no inodedep, or its inode never reached the disk, no write
	// needs awaiting. The child's vnode is released before the parent's is fetched.
	if (inodedep_lookup(mp, ip->i_inum, 0, &idp) == 0 || check_inode_unwritten(idp)) {
		mtx_unlock(&lk);
		vput(vp);
		handle_workitem_remove(drm, nullptr);
		return;
	}
	// Otherwise the parent's link waits until the emptied directory inode has been written.
	// Marking the inode changed gives the update below something to write.
	worklist_insert(&idp->ind_after_inode_write, &drm->drm_list);
	mtx_unlock(&lk);
	ip->i_state |= INODE_CHANGED;
	ip->i_mount_rec->um_update(vp, 0);
	vput(vp);
}

// Queues the freeing of an inode's bitmap bit, or does it at once when the inode never reached the
// disk and so has no stale copy to clear.
extern "C" void softdep_freefile(struct vnode *pvp, uint32_t ino, int mode)
{
	struct ufs_inode *pip = VTOI(pvp);
	struct ufs_mount *ump = pip->i_mount_rec;
	struct mount *mp = pvp->v_mount;
	auto ff = (struct freefile *)malloc(sizeof(struct freefile), M_FREEFILE, SD_ALLOC_FLAGS);
	workitem_alloc(&ff->ffi_list, D_FREEFILE, mp);
	ff->ffi_mode = (uint16_t)mode;
	ff->ffi_ino = ino;
	ff->ffi_dev_vnode = ump->um_dev_vnode;
	// Counted already when the inode's space went pending at release.
	if (!(pip->i_state & INODE_SPACE_COUNTED)) {
		UFS_LOCK(ump);
		ump->um_superblock->fs_pending_inodes += 1;
		UFS_UNLOCK(ump);
	}
	mtx_lock(&lk);
	struct inodedep *idp;
	if (inodedep_lookup(mp, ino, 0, &idp) == 0 || check_inode_unwritten(idp)) {
		mtx_unlock(&lk);
		handle_workitem_freefile(ff);
		return;
	}
	worklist_insert(&idp->ind_after_inode_write, &ff->ffi_list);
	mtx_unlock(&lk);
}

// Frees the inode in the bitmap, called without lk. It takes back the one that softdep_freefile or
// softdep_releasefile added to fs_pending_inodes.
extern "C" void handle_workitem_freefile(struct freefile *ff)
{
	struct mount *mp = ff->ffi_list.item_mount;
	struct ufs_mount *ump = VFSTOUFS(mp);
	struct ufs_superblock *fs = ump->um_superblock;
	mtx_lock(&lk);
	struct inodedep *idp;
	// An inodedep still present would mean that updates to this inode are outstanding while its
	// number is about to become free for reuse.
	if (inodedep_lookup(mp, ff->ffi_ino, 0, &idp) != 0)
		panic("handle_workitem_freefile: inodedep survived");
	mtx_unlock(&lk);
	UFS_LOCK(ump);
	fs->fs_pending_inodes -= 1;
	UFS_UNLOCK(ump);
	int error = ump->um_freefile(ump, fs, ff->ffi_dev_vnode, ff->ffi_ino, ff->ffi_mode);
	if (error != 0)
		softdep_error("handle_workitem_freefile", error);
	mtx_lock(&lk);
	workitem_free(&ff->ffi_list, D_FREEFILE);
	mtx_unlock(&lk);
}

// Adds a file with no effective links to the pending space counts. INODE_SPACE_COUNTED makes a
// second call do nothing and keeps softdep_freefile from counting the inode again.
extern "C" void softdep_releasefile(struct ufs_inode *ip)
{
	if (ip->i_eff_links > 0)
		panic("softdep_filerelease: file still referenced");
	if (ip->i_state & INODE_SPACE_COUNTED)
		return;
	// A snapshot becomes a plain file first, so that no copy adds blocks
	// after they were counted.
	if (ip->i_user_flags & FILE_SYS_SNAPSHOT)
		ip->i_mount_rec->um_snapremove(ITOV(ip));
	mtx_lock(&lk);
	struct inodedep *idp;
	if (inodedep_lookup(ITOV(ip)->v_mount, ip->i_inum, 0, &idp) != 0)
		idp->ind_list.item_state |= SD_SPACE_COUNTED;
	mtx_unlock(&lk);
	struct ufs_superblock *fs = ip->i_superblock;
	// UFS2 extended attribute blocks are left out of the count. Sizes are in 512-byte units: with
	// 2048-byte fragments, 3000 bytes round up to 4096, or 8 units, so a block count of 40 adds
	// 32.
	int64_t ext = 0;
	if (I_IS_UFS2(ip))
		ext = fragroundup(fs, (int64_t)ip->i_disk_inode.din2->di_ext_size) >> 9;
	struct ufs_mount *ump = ip->i_mount_rec;
	UFS_LOCK(ump);
	fs->fs_pending_blocks += DIP(ip, di_block_count) - ext;
	fs->fs_pending_inodes += 1;
	UFS_UNLOCK(ump);
	ip->i_state |= INODE_SPACE_COUNTED;
}

// Retires an add, either finished or cancelled, with lk held. The diradd is gone on return.
extern "C" void free_diradd(struct diradd *dap)
{
	mtx_assert(&lk, MA_OWNED);
	if (dap->dad_list.item_state & SD_ON_WORKLIST)
		worklist_remove(&dap->dad_list);
	LIST_REMOVE(dap, dad_page_link);
	if (dap->dad_list.item_state & SD_NAME_CHANGE) {
		auto prev = (struct dirrem *)dap->dad_page_or_prev;
		// The pagedep must be read before the next line, which overwrites the same field with the
		// directory's inode number.
		auto pd = (struct pagedep *)prev->drm_page_or_dir_ino;
		prev->drm_page_or_dir_ino = pd->pgd_dir_ino;
		add_to_worklist(&prev->drm_list);
	}
	struct inodedep *idp;
	// Tried only after the diradd has left the inodedep's list, since a non-empty list makes
	// free_inodedep refuse. A refusal is fine: something else still needs it.
	if (inodedep_lookup(dap->dad_list.item_mount, dap->dad_new_ino, 0, &idp) != 0)
		(void)free_inodedep(idp);
	if (dap->dad_list.item_state & (MKDIR_PARENT | MKDIR_BODY)) {
		struct mkdir *m, *next;
		for (m = LIST_FIRST(&mkdirlisthd); m != nullptr; m = next) {
			// Saved first because m may be freed in this pass.
			next = LIST_NEXT(m, mkd_list_link);
			if (m->mkd_diradd != dap)
				continue;
			dap->dad_list.item_state &= (uint16_t)~m->mkd_list.item_state;
			worklist_remove(&m->mkd_list);
			LIST_REMOVE(m, mkd_list_link);
			workitem_free(&m->mkd_list, D_MKDIR);
		}
		// Each remaining bit must have had a mkdir on the list; a leftover bit means a record was
		// lost.
		if (dap->dad_list.item_state & (MKDIR_PARENT | MKDIR_BODY))
			panic("free_diradd: unfound ref");
	}
	workitem_free(&dap->dad_list, D_DIRADD);
}

static bool pagedep_idle(struct pagedep *pd)
{
	if (pd->pgd_list.item_state & SD_ON_WORKLIST)
		return false;
	for (auto &h : pd->pgd_adds) {
		if (!LIST_EMPTY(&h))
			return false;
	}
	return true;
}

// The directory inode now claims the block, so the pagedep stops waiting for it; call with lk
// held.
extern "C" void free_newdirblk(struct newdirblk *ndb)
{
	mtx_assert(&lk, MA_OWNED);
	struct pagedep *pd = ndb->ndb_pagedep;
	pd->pgd_list.item_state &= ~SD_NEW_DIR_BLOCK;
	// A pagedep still on a worklist has a block write to come, so its adds stay. Otherwise they
	// are finished; free_diradd unlinks the head each time, which ends the loop.
	if (!(pd->pgd_list.item_state & SD_ON_WORKLIST)) {
		struct diradd *dap;
		while ((dap = LIST_FIRST(&pd->pgd_pending_adds)) != nullptr)
			free_diradd(dap);
	}
	if (pagedep_idle(pd)) {
		LIST_REMOVE(pd, pgd_hash_link);
		workitem_free(&pd->pgd_list, D_PAGEDEP);
	}
	workitem_free(&ndb->ndb_list, D_NEWDIRBLK);
}

static bool inodedep_lists_empty(struct inodedep *idp)
{
	return LIST_EMPTY(&idp->ind_pending_adds) && LIST_EMPTY(&idp->ind_after_buf_write) &&
	       LIST_EMPTY(&idp->ind_after_inode_write) && TAILQ_EMPTY(&idp->ind_blk_updates) &&
	       TAILQ_EMPTY(&idp->ind_new_blk_updates) && TAILQ_EMPTY(&idp->ind_ext_updates) &&
	       TAILQ_EMPTY(&idp->ind_new_ext_updates);
}

// Frees the inodedep only if nothing uses it, and answers 1 if it did. Callers may try it freely
// under lk, but must not touch the pointer after a 1.
extern "C" int free_inodedep(struct inodedep *idp)
{
	mtx_assert(&lk, MA_OWNED);
	if ((idp->ind_list.item_state & SD_ON_WORKLIST) ||
	    (idp->ind_list.item_state & SD_ALL_DONE) != SD_ALL_DONE || !inodedep_lists_empty(idp) ||
	    idp->ind_link_delta != 0 || idp->ind_saved_inode != nullptr)
		return 0;
	LIST_REMOVE(idp, ind_hash_link);
	num_inodedep--;
	workitem_free(&idp->ind_list, D_INODEDEP);
	return 1;
}

// Answers 1 and frees the inodedep if the inode has never been written, so that its caller need
// not wait for a write.
extern "C" int check_inode_unwritten(struct inodedep *idp)
{
	mtx_assert(&lk, MA_OWNED);
	uint16_t st = idp->ind_list.item_state;
	// A write already started with no saved copy may be carrying this inode to the disk, so it
	// counts as written.
	if ((st & SD_DEPS_DONE) || !inodedep_lists_empty(idp) || idp->ind_link_delta != 0 ||
	    ((st & SD_WRITE_STARTED) && idp->ind_saved_inode == nullptr))
		return 0;
	// From here each condition that free_inodedep tests is brought about in turn: the state bits,
	// the worklist and the saved inode. Its refusal would therefore be an internal error.
	idp->ind_list.item_state |= SD_ALL_DONE;
	if (idp->ind_bitmap_buf != nullptr) {
		LIST_REMOVE(idp, ind_bitmap_link);
		idp->ind_bitmap_buf = nullptr;
	}
	if (idp->ind_list.item_state & SD_ON_WORKLIST)
		worklist_remove(&idp->ind_list);
	if (idp->ind_saved_inode != nullptr) {
		free(idp->ind_saved_inode, M_SAVEDINO);
		idp->ind_saved_inode = nullptr;
	}
	if (free_inodedep(idp) == 0)
		panic("check_inode_unwritten: busy inode");
	return 1;
}
