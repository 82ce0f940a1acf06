// Soft-update block allocation: a new pointer may reach the disk only after
// the bitmap that allocates its block, a replaced run is freed only after
// the new pointer is on disk, and new pointers of an indirect block are held
// back in a private safe copy of that block until they are safe.

#include "sys/types.h"
#include "sys/systm.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/buf.h"
#include "sys/vnode.h"
#include "sys/lockmgr.h"
#include "ufs/ufs/dinode.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufsmount.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ffs/fs.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/softdep.h"

// The safe copy's lock belongs to the kernel: whichever thread completes
// the indirect block's write may release it.
static void safe_copy_kernproc(struct buf *bp)
{
	struct lock *l = &bp->b_lock;
	// The interlock covers the test and the change of holder together; a lock that nobody holds is
	// left alone.
	mtx_lock(l->lk_interlock);
	if (l->lk_lockholder != LK_NOPROC)
		l->lk_lockholder = LK_KERNPROC;
	mtx_unlock(l->lk_interlock);
}

static struct ufs_superblock *mp_fs(struct mount *mp)
{
	return VFSTOUFS(mp)->um_superblock;
}

extern "C" void softdep_setup_blkmapdep(struct buf *bp, struct mount *mp, int64_t newblkno)
{
	struct newblk *nb;
	mtx_lock(&lk);
	// Records the block as allocated in bitmap buffer bp but not yet claimed by a pointer;
	// setup_allocdirect or allocindir_attach looks it up later. Finding one already there means
	// the block was handed out again before its first claim, hence the panic.
	if (newblk_lookup(mp_fs(mp), newblkno, SD_LOOKUP_CREATE, &nb) != 0)
		panic("softdep_setup_blkmapdep: found block");
	struct bmsafemap *bms = bmsafemap_lookup(mp, bp);
	nb->nbk_bitmap = bms;
	LIST_INSERT_HEAD(&bms->bms_newblks, nb, nbk_bitmap_link);
	mtx_unlock(&lk);
}

extern "C" void softdep_setup_inomapdep(struct buf *bp, struct ufs_inode *ip, uint32_t newinum)
{
	struct mount *mp = ITOV(ip)->v_mount;
	struct inodedep *idp;
	mtx_lock(&lk);
	// The inode number is fresh, so an existing record is an error. SD_LOOKUP_NO_DELAY skips the
	// cleanup request even above the limit.
	if (inodedep_lookup(mp, newinum, SD_LOOKUP_CREATE | SD_LOOKUP_NO_DELAY, &idp) != 0)
		panic("softdep_setup_inomapdep: found inode");
	idp->ind_bitmap_buf = bp;
	// inodedep_init marks a record all done; clearing this bit makes the inode wait for bitmap bp.
	idp->ind_list.item_state &= ~SD_DEPS_DONE;
	struct bmsafemap *bms = bmsafemap_lookup(mp, bp);
	LIST_INSERT_HEAD(&bms->bms_inodedeps, idp, ind_bitmap_link);
	mtx_unlock(&lk);
}

extern "C" struct freefrag *newfreefrag(struct ufs_inode *ip, int64_t blkno, long size)
{
	// Block zero means the pointer was empty, so there is nothing to free and callers must accept
	// null.
	if (blkno == 0)
		return nullptr;
	struct ufs_superblock *fs = ip->i_superblock;
	// The run must lie within one block. With 8 fragments of 1024 bytes per block, fragment 805 is
	// at offset 5: 3072 bytes reach 8 and pass, 4096 bytes reach 9 and panic.
	if ((blkno % fs->fs_frags_per_block) + (size >> fs->fs_frag_shift) > fs->fs_frags_per_block)
		panic("newfreefrag: frag size");
	auto f = (struct freefrag *)malloc(sizeof(struct freefrag), M_FREEFRAG, SD_ALLOC_FLAGS);
	// Takes lk, so this function must be called without it.
	workitem_alloc(&f->ffr_list, D_FREEFRAG, ITOV(ip)->v_mount);
	f->ffr_blkno = blkno;
	f->ffr_size = (int32_t)size;
	f->ffr_ino = ip->i_inum;
	return f;
}

// The newblk of a block takes its leave once a pointer claims the block:
// the claim waits on the bitmap in its place, or is safe already.
static void claim_newblk(struct newblk *nb, struct worklist *wk, struct buf **bitmap_buf)
{
	// Once the bitmap is on disk the newblk is no longer on a bitmap's list, so only the other
	// branch unlinks it.
	if (nb->nbk_state == SD_DEPS_DONE) {
		wk->item_state |= SD_DEPS_DONE;
		*bitmap_buf = nullptr;
	} else {
		*bitmap_buf = nb->nbk_bitmap->bms_buf;
		LIST_REMOVE(nb, nbk_bitmap_link);
	}
	LIST_REMOVE(nb, nbk_hash_link);
	// After this nb is gone; callers must link their own record to nbk_bitmap before calling.
	free(nb, M_NEWBLK);
}

static void allocdirect_insert(struct allocdirectlst *list, struct allocdirect *adp,
			       const char *lost)
{
	struct allocdirect *last = TAILQ_LAST(list, allocdirectlst);
	// Keeps the list ordered by adr_lbn with one record per block. Appending is tried first; with
	// 0, 2 and 5 listed, 7 goes to the tail, while a second 2 is placed beside the first and
	// absorbs it.
	if (last == nullptr || last->adr_lbn <= adp->adr_lbn) {
		TAILQ_INSERT_TAIL(list, adp, adr_link);
		if (last != nullptr && last->adr_lbn == adp->adr_lbn)
			allocdirect_merge(list, adp, last);
		return;
	}
	struct allocdirect *o;
	TAILQ_FOREACH(o, list, adr_link) {
		if (o->adr_lbn >= adp->adr_lbn)
			break;
	}
	// The tail was larger than the new block number, so the search has to stop somewhere; null
	// means the list is out of order.
	if (o == nullptr)
		panic("%s", lost);
	TAILQ_INSERT_BEFORE(o, adp, adr_link);
	if (o->adr_lbn == adp->adr_lbn)
		allocdirect_merge(list, adp, o);
}

static void setup_allocdirect(struct ufs_inode *ip, int64_t lbn, int64_t newblkno,
			      int64_t oldblkno, long newsize, long oldsize, struct buf *bp,
			      bool ext)
{
	struct mount *mp = ITOV(ip)->v_mount;
	// Everything that can be allocated up front is, since malloc may sleep and workitem_alloc
	// takes lk.
	auto adp = (struct allocdirect *)malloc(sizeof(struct allocdirect), M_ALLOCDIRECT,
						SD_ALLOC_ZERO_FLAGS);
	workitem_alloc(&adp->adr_list, D_ALLOCDIRECT, mp);
	adp->adr_list.item_state = ATTACHED | (ext ? SD_EXT_DATA : 0);
	adp->adr_lbn = lbn;
	adp->adr_new_blkno = newblkno;
	adp->adr_old_blkno = oldblkno;
	adp->adr_new_size = (int32_t)newsize;
	adp->adr_old_size = (int32_t)oldsize;
	LIST_INIT(&adp->adr_newdirblks);
	// Equal block numbers mean the run grew in place, so no old run is given up.
	adp->adr_freefrag = newblkno == oldblkno ? nullptr : newfreefrag(ip, oldblkno, oldsize);
	mtx_lock(&lk);
	if (!ext) {
		// From UFS_NDADDR on, the pointer leads to an indirect block, which is only ever added
		// here, never replaced.
		if (lbn >= UFS_NDADDR) {
			if (oldblkno != 0)
				panic("softdep_setup_allocdirect: non-zero indir");
		} else if ((ip->i_file_mode & IFMT) == IFDIR) {
			struct pagedep *pd;
			// This may drop lk, so it comes before the newblk is fetched. A 0 means the pagedep is
			// on no buffer yet and goes on the one holding the directory block.
			if (pagedep_lookup(ITOV(ip), lbn, SD_LOOKUP_CREATE, &pd) == 0)
				worklist_insert(buf_deps(bp), &pd->pgd_list);
		}
	}
	struct newblk *nb;
	// Without SD_LOOKUP_CREATE the lookup never drops lk, so nb stays valid until claim_newblk
	// frees it. A miss means softdep_setup_blkmapdep was not called for this block first.
	if (newblk_lookup(ip->i_superblock, newblkno, 0, &nb) == 0)
		panic(ext ? "softdep_setup_allocext: lost block" : "softdep_setup_allocdirect: lost block");
	if (nb->nbk_state != SD_DEPS_DONE)
		LIST_INSERT_HEAD(&nb->nbk_bitmap->bms_allocdirects, adp, adr_bitmap_link);
	claim_newblk(nb, &adp->adr_list, &adp->adr_bitmap_buf);
	struct inodedep *idp;
	// The result is ignored because idp is set whether the record was found or created.
	inodedep_lookup(mp, ip->i_inum, SD_LOOKUP_CREATE | SD_LOOKUP_NO_DELAY, &idp);
	adp->adr_inodedep = idp;
	worklist_insert(buf_deps(bp), &adp->adr_list);
	if (ext && lbn >= UFS_NXADDR)
		panic("softdep_setup_allocext: lbn %lld > NXADDR", (long long)lbn);
	// The record goes on the list of new updates; merge_inode_lists can later fold such a list
	// into an older one.
	allocdirect_insert(ext ? &idp->ind_new_ext_updates : &idp->ind_new_blk_updates, adp,
			   ext ? "softdep_setup_allocext: lost entry"
			       : "softdep_setup_allocdirect: lost entry");
	mtx_unlock(&lk);
}

extern "C" void softdep_setup_allocdirect(struct ufs_inode *ip, int64_t lbn, int64_t newblkno,
					  int64_t oldblkno, long newsize, long oldsize,
					  struct buf *bp)
{
	setup_allocdirect(ip, lbn, newblkno, oldblkno, newsize, oldsize, bp, false);
}

extern "C" void softdep_setup_allocext(struct ufs_inode *ip, int64_t lbn, int64_t newblkno,
				       int64_t oldblkno, long newsize, long oldsize, struct buf *bp)
{
	setup_allocdirect(ip, lbn, newblkno, oldblkno, newsize, oldsize, bp, true);
}

extern "C" void allocdirect_merge(struct allocdirectlst *list, struct allocdirect *newadp,
				  struct allocdirect *oldadp)
{
	mtx_assert(&lk, MA_OWNED);
	// The two changes must form a chain, the newer starting at exactly the block and size where
	// the older ended. Pointers to indirect blocks are never replaced and so cannot be merged.
	if (newadp->adr_old_blkno != oldadp->adr_new_blkno ||
	    newadp->adr_old_size != oldadp->adr_new_size || newadp->adr_lbn >= UFS_NDADDR)
		panic("%s %jd != new %jd || old size %ld != new %ld",
		      "allocdirect_merge: old blkno", (intmax_t)newadp->adr_old_blkno,
		      (intmax_t)oldadp->adr_new_blkno, (long)newadp->adr_old_size,
		      (long)oldadp->adr_new_size);
	// Changes 100 to 200 and 200 to 300 become one from 100 to 300, as the disk may still hold
	// 100.
	newadp->adr_old_blkno = oldadp->adr_old_blkno;
	newadp->adr_old_size = oldadp->adr_old_size;
	// The new record now owns the run the disk may still point to; the run
	// in between never reached the disk as this pointer and goes with old.
	if (oldadp->adr_freefrag != nullptr || oldadp->adr_old_blkno == 0) {
		// In that example new takes over the freeing of 100, and old is left with 200, which
		// free_allocdirect queues at once. The swap is skipped when old grew 100 in place: new
		// already holds the freefrag for 100 and must keep it.
		struct freefrag *f = newadp->adr_freefrag;
		newadp->adr_freefrag = oldadp->adr_freefrag;
		oldadp->adr_freefrag = f;
	}
	struct worklist *wk = LIST_FIRST(&oldadp->adr_newdirblks);
	if (wk != nullptr) {
		worklist_remove(wk);
		if (!LIST_EMPTY(&oldadp->adr_newdirblks))
			panic("allocdirect_merge: extra newdirblk");
		worklist_insert(&newadp->adr_newdirblks, wk);
	}
	free_allocdirect(list, oldadp, 0);
}

extern "C" void merge_inode_lists(struct allocdirectlst *newlisthead,
				  struct allocdirectlst *oldlisthead)
{
	mtx_assert(&lk, MA_OWNED);
	// Both lists are sorted, so one forward pass is enough. New blocks 1 and 4 merged into 0, 1
	// and 6 give 0, 1, 4 and 6, where the new 1 has absorbed the old one. The new list ends up
	// empty.
	struct allocdirect *listadp = TAILQ_FIRST(oldlisthead);
	struct allocdirect *newadp;
	while ((newadp = TAILQ_FIRST(newlisthead)) != nullptr) {
		while (listadp != nullptr && listadp->adr_lbn < newadp->adr_lbn)
			listadp = TAILQ_NEXT(listadp, adr_link);
		// All that remains lies past the end of the old list and can be appended in order.
		if (listadp == nullptr) {
			while ((newadp = TAILQ_FIRST(newlisthead)) != nullptr) {
				TAILQ_REMOVE(newlisthead, newadp, adr_link);
				TAILQ_INSERT_TAIL(oldlisthead, newadp, adr_link);
			}
			return;
		}
		TAILQ_REMOVE(newlisthead, newadp, adr_link);
		TAILQ_INSERT_BEFORE(listadp, newadp, adr_link);
		if (listadp->adr_lbn == newadp->adr_lbn)
			allocdirect_merge(oldlisthead, newadp, listadp);
		// The merge may just have freed listadp, so the walk goes on from the record inserted in
		// its place.
		listadp = newadp;
	}
}

extern "C" void free_allocdirect(struct allocdirectlst *adphead, struct allocdirect *adp,
				 int delay)
{
	mtx_assert(&lk, MA_OWNED);
	// The state bits tell which lists the record is still on: without SD_DEPS_DONE it is on its
	// bitmap's list, without SD_WRITTEN on its buffer's.
	if (!(adp->adr_list.item_state & SD_DEPS_DONE))
		LIST_REMOVE(adp, adr_bitmap_link);
	TAILQ_REMOVE(adphead, adp, adr_link);
	if (!(adp->adr_list.item_state & SD_WRITTEN))
		worklist_remove(&adp->adr_list);
	struct inodedep *idp = adp->adr_inodedep;
	if (adp->adr_freefrag != nullptr) {
		// With delay set, the old run waits on the inodedep; otherwise it is queued for freeing at
		// once, as suits a run the disk never pointed to through this pointer.
		if (delay)
			worklist_insert(&idp->ind_after_buf_write, &adp->adr_freefrag->ffr_list);
		else
			add_to_worklist(&adp->adr_freefrag->ffr_list);
	}
	struct worklist *wk = LIST_FIRST(&adp->adr_newdirblks);
	if (wk != nullptr) {
		worklist_remove(wk);
		if (!LIST_EMPTY(&adp->adr_newdirblks))
			panic("free_allocdirect: extra newdirblk");
		if (delay)
			worklist_insert(&idp->ind_after_buf_write, wk);
		else
			free_newdirblk((struct newdirblk *)wk);
	}
	workitem_free(&adp->adr_list, D_ALLOCDIRECT);
}

static struct allocindir *newallocindir(struct ufs_inode *ip, int slot, int64_t newblkno,
					int64_t oldblkno)
{
	auto aip = (struct allocindir *)malloc(sizeof(struct allocindir), M_ALLOCINDIR,
					       SD_ALLOC_ZERO_FLAGS);
	workitem_alloc(&aip->ain_list, D_ALLOCINDIR, ITOV(ip)->v_mount);
	aip->ain_list.item_state = ATTACHED;
	aip->ain_slot = slot;
	aip->ain_new_blkno = newblkno;
	aip->ain_old_blkno = oldblkno;
	// Pointers in an indirect block always lead to full blocks, so the old run is one whole block.
	aip->ain_freefrag = newfreefrag(ip, oldblkno, ip->i_superblock->fs_block_size);
	return aip;
}

extern "C" void softdep_setup_allocindir_page(struct ufs_inode *ip, int64_t lbn, struct buf *bp,
					      int slot, int64_t newblkno, int64_t oldblkno,
					      struct buf *nbp)
{
	// Allocated before lk is taken, because newallocindir sleeps and takes lk itself.
	struct allocindir *aip = newallocindir(ip, slot, newblkno, oldblkno);
	mtx_lock(&lk);
	if ((ip->i_file_mode & IFMT) == IFDIR) {
		struct pagedep *pd;
		if (pagedep_lookup(ITOV(ip), lbn, SD_LOOKUP_CREATE, &pd) == 0)
			worklist_insert(buf_deps(nbp), &pd->pgd_list);
	}
	// The record hangs on the new block's own buffer nbp, while phase2 ties it to the indirect
	// block bp that holds the pointer.
	worklist_insert(buf_deps(nbp), &aip->ain_list);
	setup_allocindir_phase2(bp, ip, aip);
	mtx_unlock(&lk);
}

extern "C" void softdep_setup_allocindir_meta(struct buf *nbp, struct ufs_inode *ip,
					      struct buf *bp, int slot, int64_t newblkno)
{
	// The new block is itself an indirect block: it replaces nothing, so the old block is 0, and
	// it needs no pagedep.
	struct allocindir *aip = newallocindir(ip, slot, newblkno, 0);
	mtx_lock(&lk);
	worklist_insert(buf_deps(nbp), &aip->ain_list);
	setup_allocindir_phase2(bp, ip, aip);
	mtx_unlock(&lk);
}

static struct indirdep *buf_indirdep(struct buf *bp)
{
	struct worklist *wk;
	LIST_FOREACH(wk, buf_deps(bp), item_link) {
		if (wk->item_type == D_INDIRDEP)
			return (struct indirdep *)wk;
	}
	return nullptr;
}

static void safe_copy_set(struct indirdep *idp, int slot, int64_t blkno)
{
	// Pointers are 32 bits wide in the UFS1 format and 64 otherwise, so slot 3 is at byte 12 or at
	// byte 24.
	if (idp->idp_list.item_state & SD_UFS1_FORMAT)
		((int32_t *)idp->idp_safe_copy->b_data)[slot] = (int32_t)blkno;
	else
		((int64_t *)idp->idp_safe_copy->b_data)[slot] = blkno;
}

// Records aip in the indirdep of bp; with lk held. Returns the freefrag of a
// replaced pointer that never reached the disk, to be freed at once.
static struct freefrag *allocindir_attach(struct indirdep *idp, struct ufs_inode *ip,
					  struct allocindir *aip)
{
	struct newblk *nb;
	if (newblk_lookup(ip->i_superblock, aip->ain_new_blkno, 0, &nb) == 0)
		panic("setup_allocindir: lost block");
	if (nb->nbk_state != SD_DEPS_DONE)
		LIST_INSERT_HEAD(&nb->nbk_bitmap->bms_allocindirs, aip, ain_bitmap_link);
	claim_newblk(nb, &aip->ain_list, &aip->ain_bitmap_buf);
	aip->ain_indirdep = idp;
	struct freefrag *now = nullptr;
	// An old block of 0 means the slot was empty, so no earlier record for it needs to be
	// searched.
	if (aip->ain_old_blkno != 0) {
		struct allocindir *o;
		LIST_FOREACH(o, &idp->idp_allocindirs, ain_link) {
			if (o->ain_slot == aip->ain_slot)
				break;
		}
		if (o != nullptr) {
			if (o->ain_new_blkno != aip->ain_old_blkno)
				panic("setup_allocindir_phase2: blkno");
			// Say the disk holds 500 in this slot, 600 is pending and 700 now replaces it. The
			// record becomes 500 to 700 and takes over the freefrag for 500, while the one for 600
			// is returned.
			aip->ain_old_blkno = o->ain_old_blkno;
			now = aip->ain_freefrag;
			aip->ain_freefrag = o->ain_freefrag;
			// Cleared first, or free_allocindir would queue block 500 for freeing while the disk
			// still points to it.
			o->ain_freefrag = nullptr;
			free_allocindir(o, nullptr);
		}
	}
	LIST_INSERT_HEAD(&idp->idp_allocindirs, aip, ain_link);
	// The safe copy keeps the old pointer, 500 in the example, so writing it never exposes the new
	// block early.
	safe_copy_set(idp, aip->ain_slot, aip->ain_old_blkno);
	return now;
}

static struct indirdep *new_indirdep(struct buf *bp, struct ufs_inode *ip)
{
	struct mount *mp = ITOV(ip)->v_mount;
	auto idp = (struct indirdep *)malloc(sizeof(struct indirdep), M_INDIRDEP, SD_ALLOC_FLAGS);
	workitem_alloc(&idp->idp_list, D_INDIRDEP, mp);
	idp->idp_list.item_state = ATTACHED | (I_IS_UFS1(ip) ? SD_UFS1_FORMAT : 0);
	idp->idp_saved_data = nullptr;
	LIST_INIT(&idp->idp_done);
	LIST_INIT(&idp->idp_allocindirs);
	LIST_INIT(&idp->idp_write_wait);
	// Equal numbers mean the buffer has no disk address yet; the safe copy needs one because it is
	// a buffer of the device at that same address.
	if (bp->b_blkno == bp->b_lblkno) {
		int64_t blkno;
		ufs_bmaparray(bp->b_vp, bp->b_lblkno, &blkno, nullptr, nullptr, nullptr);
		bp->b_blkno = blkno;
	}
	idp->idp_safe_copy = getblk(ip->i_mount_rec->um_dev_vnode, bp->b_blkno, (int)bp->b_bcount,
				    0, 0, 0);
	safe_copy_kernproc(idp->idp_safe_copy);
	// The copy is taken whole; allocindir_attach then sets the slot being changed back to its old
	// pointer.
	memcpy(idp->idp_safe_copy->b_data, bp->b_data, (size_t)bp->b_bcount);
	return idp;
}

static void drop_indirdep(struct indirdep *idp)
{
	// The surplus copy must not stay in the cache as valid data for that disk address.
	idp->idp_safe_copy->b_flags |= B_INVAL | B_NOCACHE;
	brelse(idp->idp_safe_copy);
	// Returns with lk held, which the caller relies on.
	mtx_lock(&lk);
	workitem_free(&idp->idp_list, D_INDIRDEP);
}

extern "C" void setup_allocindir_phase2(struct buf *bp, struct ufs_inode *ip,
					struct allocindir *aip)
{
	mtx_assert(&lk, MA_OWNED);
	// Indirect blocks have negative logical numbers, so a number of zero or more is a data block.
	if (bp->b_lblkno >= 0)
		panic("setup_allocindir_phase2: not indir blk");
	struct indirdep *fresh = nullptr;
	for (;;) {
		// Takes at most two passes. The first uses an indirdep already on bp, or drops lk to build
		// one; the second searches again and attaches the new one only if none has appeared.
		struct indirdep *idp = buf_indirdep(bp);
		if (idp == nullptr && fresh != nullptr) {
			worklist_insert(buf_deps(bp), &fresh->idp_list);
			idp = fresh;
			fresh = nullptr;
		}
		bool done = idp != nullptr;
		if (done) {
			struct freefrag *now = allocindir_attach(idp, ip, aip);
			// handle_workitem_freefrag frees a block and takes lk itself, so lk must be released
			// first.
			mtx_unlock(&lk);
			if (now != nullptr)
				handle_workitem_freefrag(now);
		} else {
			mtx_unlock(&lk);
		}
		if (fresh != nullptr) {
			// Another thread attached one while lk was free.
			drop_indirdep(fresh);
			fresh = nullptr;
			if (done)
				return;
			mtx_unlock(&lk);
		}
		if (done) {
			// The callers entered with lk held and unlock it themselves.
			mtx_lock(&lk);
			return;
		}
		fresh = new_indirdep(bp, ip);
		mtx_lock(&lk);
	}
}

extern "C" void free_allocindir(struct allocindir *aip, struct inodedep *idp)
{
	mtx_assert(&lk, MA_OWNED);
	// Needs lk and a record still linked to its indirdep; the bitmap and buffer lists are left
	// only if the state shows the record is on them.
	if (!(aip->ain_list.item_state & SD_DEPS_DONE))
		LIST_REMOVE(aip, ain_bitmap_link);
	if (aip->ain_list.item_state & SD_ON_WORKLIST)
		worklist_remove(&aip->ain_list);
	LIST_REMOVE(aip, ain_link);
	struct freefrag *f = aip->ain_freefrag;
	if (f != nullptr) {
		// With an inodedep the old block waits there; with null it is queued for freeing at once.
		if (idp != nullptr)
			worklist_insert(&idp->ind_after_buf_write, &f->ffr_list);
		else
			add_to_worklist(&f->ffr_list);
	}
	workitem_free(&aip->ain_list, D_ALLOCINDIR);
}

extern "C" void handle_workitem_freefrag(struct freefrag *f)
{
	struct ufs_mount *ump = VFSTOUFS(f->ffr_list.item_mount);
	// Called without lk and with f on no list. The block is released first because its number,
	// size and inode are read from f, which workitem_free then destroys.
	ump->um_blkfree(ump, ump->um_superblock, ump->um_dev_vnode, f->ffr_blkno, f->ffr_size,
		    f->ffr_ino);
	mtx_lock(&lk);
	workitem_free(&f->ffr_list, D_FREEFRAG);
	mtx_unlock(&lk);
}
