// Soft-update buffer writes: the start hook puts into a buffer only what
// the disk may hold now, the completion hook puts the newest contents back,
// records what became durable and re-dirties the buffer while rolled-back
// changes remain. A failed write undoes the rollback without marking
// anything written, so the retry starts from the newest contents.
// The tables and these hooks are set up here too.

#include "sys/types.h"
#include "sys/systm.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/buf.h"
#include "sys/vnode.h"
#include "sys/proc.h"
#include "ufs/ufs/dinode.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufsmount.h"
#include "ufs/ffs/fs.h"
#include "ufs/ffs/softdep.h"

// The walk's place holder on a buffer's list; never a record type.
#define D_MARKER (D_LAST + 1)

namespace {

bool fs_ufs1(struct ufs_superblock *fs)
{
	return fs->fs_magic_number == UFS1_MAGIC;
}

bool all_done(uint16_t st)
{
	return (st & SD_ALL_DONE) == SD_ALL_DONE;
}

void roll_back(struct worklist *wk)
{
	wk->item_state = (uint16_t)((wk->item_state & ~ATTACHED) | SD_ROLLED_BACK);
}

void roll_forward(struct worklist *wk)
{
	wk->item_state = (uint16_t)((wk->item_state & ~SD_ROLLED_BACK) | ATTACHED);
}

template <class D> D *inode_slot(struct inodedep *idp, struct buf *bp)
{
	return reinterpret_cast<D *>(bp->b_data) + ino_to_fsbo(idp->ind_superblock, idp->ind_ino);
}

uint32_t *entry_ino(struct buf *bp, struct diradd *dap)
{
	return reinterpret_cast<uint32_t *>(bp->b_data + dap->dad_offset);
}

// Counts an extra write caused by a rollback, unless one is due anyway.
void count_rewrite(int *stat, struct buf *bp)
{
	if (!(bp->b_flags & B_DELWRI))
		(*stat)++;
}

void proc_hold(struct proc *p)
{
	PROC_LOCK(p);
	p->p_lock++;
	PROC_UNLOCK(p);
}

void proc_release(struct proc *p)
{
	PROC_LOCK(p);
	p->p_lock--;
	if ((p->p_flag & P_WEXIT) && p->p_lock == 0)
		wakeup(&p->p_lock);
	PROC_UNLOCK(p);
}

} // namespace

extern "C" void initiate_write_filepage(struct pagedep *pd, struct buf *bp)
{
	if (pd->pgd_list.item_state & SD_WRITE_STARTED) {
		printf("initiate_write_filepage: already started\n");
		return;
	}
	pd->pgd_list.item_state |= SD_WRITE_STARTED;
	for (auto &h : pd->pgd_adds) {
		struct diradd *dap;
		LIST_FOREACH(dap, &h, dad_page_link) {
			uint32_t *ep = entry_ino(bp, dap);
			if (*ep != dap->dad_new_ino)
				panic("%s: dir inum %d != new %d", "initiate_write_filepage", (int)*ep,
				      (int)dap->dad_new_ino);
			if (dap->dad_list.item_state & SD_NAME_CHANGE)
				*ep = ((struct dirrem *)dap->dad_page_or_prev)->drm_old_ino;
			else
				*ep = 0;
			roll_back(&dap->dad_list);
		}
	}
}

namespace {

// The highest slot at or below lbn with a pointer, or -1.
template <class P> int highest_set(const P *ptrs, int64_t lbn)
{
	int i = (int)lbn;
	while (i >= 0 && ptrs[i] == 0)
		i--;
	return i;
}

// Rolls back the pointers of list into ptrs (nslots of them); returns the
// last record walked and sets *frag when a fragment run's extension was
// rolled back (the size then ends inside the old run).
template <class D, class P>
struct allocdirect *roll_back_ptrs(struct allocdirectlst *list, P *ptrs, int nslots, D *dp,
				   bool ext, bool *frag)
{
	struct ufs_superblock *fs = nullptr;
	struct allocdirect *adp, *last = nullptr;
	*frag = false;
	TAILQ_FOREACH(adp, list, adr_link) {
		if (adp->adr_lbn >= nslots)
			break;
		fs = adp->adr_inodedep->ind_superblock;
		last = adp;
		ptrs[adp->adr_lbn] = (P)adp->adr_old_blkno;
		if (adp->adr_old_size == 0 || adp->adr_old_size == fs->fs_block_size)
			continue;
		int64_t size = (int64_t)fs->fs_block_size * adp->adr_lbn + adp->adr_old_size;
		for (int i = (int)adp->adr_lbn + 1; i < nslots; i++)
			ptrs[i] = 0;
		if constexpr (requires { dp->di_ext_size; }) {
			if (ext) {
				dp->di_ext_size = (int32_t)size;
				*frag = true;
				return last;
			}
		}
		dp->di_byte_size = (uint64_t)size;
		for (auto &p : dp->di_indirect)
			p = 0;
		*frag = true;
		return last;
	}
	return last;
}

// The size shrinks to the end of the highest block still set.
template <class S, class P>
void lower_size(S *size, const P *ptrs, struct allocdirect *last)
{
	int64_t bsize = last->adr_inodedep->ind_superblock->fs_block_size;
	if ((int64_t)*size > (last->adr_lbn + 1) * bsize)
		return;
	int i = highest_set(ptrs, last->adr_lbn);
	int64_t to = (int64_t)(i + 1) * bsize;
	if (to < (int64_t)*size)
		*size = (S)to;
}

template <class D>
void initiate_write_inodeblock(struct inodedep *idp, struct buf *bp, const char *name)
{
	if (idp->ind_list.item_state & SD_WRITE_STARTED)
		panic("%s: already started", name);
	idp->ind_list.item_state |= SD_WRITE_STARTED;
	D *dp = inode_slot<D>(idp, bp);
	if (!(idp->ind_list.item_state & SD_DEPS_DONE)) {
		if (idp->ind_saved_inode != nullptr)
			panic("%s: I/O underway", name);
		mtx_unlock(&lk);
		void *saved = malloc(sizeof(D), M_SAVEDINO, SD_ALLOC_FLAGS);
		mtx_lock(&lk);
		idp->ind_saved_inode = saved;
		memcpy(saved, dp, sizeof(D));
		memset(dp, 0, sizeof(D));
		dp->di_generation = static_cast<D *>(saved)->di_generation;
		return;
	}
	idp->ind_saved_size = (int64_t)dp->di_byte_size;
	idp->ind_saved_ext_size = 0;
	if constexpr (requires { dp->di_ext_size; })
		idp->ind_saved_ext_size = dp->di_ext_size;
	if (TAILQ_EMPTY(&idp->ind_blk_updates) && TAILQ_EMPTY(&idp->ind_ext_updates))
		return;
	struct allocdirect *adp;
	bool frag;
	if constexpr (requires { dp->di_ext_size; }) {
		TAILQ_FOREACH(adp, &idp->ind_ext_updates, adr_link)
			roll_back(&adp->adr_list);
		struct allocdirect *last = roll_back_ptrs(&idp->ind_ext_updates, dp->di_ext_blocks,
							  UFS_NXADDR, dp, true, &frag);
		if (!frag && last != nullptr)
			lower_size(&dp->di_ext_size, dp->di_ext_blocks, last);
	}
	TAILQ_FOREACH(adp, &idp->ind_blk_updates, adr_link)
		roll_back(&adp->adr_list);
	struct allocdirect *last =
	    roll_back_ptrs(&idp->ind_blk_updates, dp->di_direct, UFS_NDADDR, dp, false, &frag);
	if (frag)
		return;
	if (last != nullptr)
		lower_size(&dp->di_byte_size, dp->di_direct, last);
	// Indirect roots point at nothing on disk until their block is safe.
	adp = last != nullptr ? TAILQ_NEXT(last, adr_link) : TAILQ_FIRST(&idp->ind_blk_updates);
	for (; adp != nullptr; adp = TAILQ_NEXT(adp, adr_link))
		dp->di_indirect[adp->adr_lbn - UFS_NDADDR] = 0;
}

} // namespace

extern "C" void initiate_write_inodeblock_ufs1(struct inodedep *idp, struct buf *bp)
{
	initiate_write_inodeblock<struct ufs1_disk_inode>(idp, bp, "initiate_write_inodeblock_ufs1");
}

extern "C" void initiate_write_inodeblock_ufs2(struct inodedep *idp, struct buf *bp)
{
	initiate_write_inodeblock<struct ufs2_disk_inode>(idp, bp, "initiate_write_inodeblock_ufs2");
}

namespace {

void initiate_write_indirdep(struct indirdep *idp, struct buf *bp)
{
	if (idp->idp_list.item_state & SD_GOING_AWAY)
		panic("disk_io_initiation: indirdep gone");
	if (LIST_EMPTY(&idp->idp_allocindirs)) {
		// Every pointer is safe: the buffer goes out as it is, and with
		// runs waiting for that write the record stays to free them.
		if (!LIST_EMPTY(&idp->idp_write_wait))
			return;
		struct buf *sbp = idp->idp_safe_copy;
		sbp->b_flags |= B_INVAL | B_NOCACHE;
		worklist_remove(&idp->idp_list);
		workitem_free(&idp->idp_list, D_INDIRDEP);
		mtx_unlock(&lk);
		brelse(sbp);
		mtx_lock(&lk);
		return;
	}
	mtx_unlock(&lk);
	void *saved = malloc((size_t)bp->b_bcount, M_INDIRDEP, SD_ALLOC_FLAGS);
	mtx_lock(&lk);
	idp->idp_saved_data = saved;
	roll_back(&idp->idp_list);
	memcpy(saved, bp->b_data, (size_t)bp->b_bcount);
	memcpy(bp->b_data, idp->idp_safe_copy->b_data, (size_t)bp->b_bcount);
}

void initiate_item(struct worklist *wk, struct buf *bp)
{
	switch (wk->item_type) {
	case D_PAGEDEP:
		initiate_write_filepage((struct pagedep *)wk, bp);
		break;
	case D_INODEDEP: {
		auto idp = (struct inodedep *)wk;
		if (fs_ufs1(idp->ind_superblock))
			initiate_write_inodeblock_ufs1(idp, bp);
		else
			initiate_write_inodeblock_ufs2(idp, bp);
		break;
	}
	case D_INDIRDEP:
		initiate_write_indirdep((struct indirdep *)wk, bp);
		break;
	case D_BMSAFEMAP:
	case D_ALLOCDIRECT:
	case D_ALLOCINDIR:
	case D_MKDIR:
		break;
	default:
		panic("handle_disk_io_initiation: Unexpected type %s",
		      softdep_type_name(wk->item_type));
	}
}

} // namespace

extern "C" void softdep_disk_io_initiation(struct buf *bp)
{
	if (bp->b_iocmd != BIO_WRITE)
		panic("softdep_disk_io_initiation: not write");
	struct proc *p = curthread->td_proc;
	proc_hold(p);
	struct worklist marker = {};
	marker.item_type = D_MARKER;
	mtx_lock(&lk);
	struct worklist *wk = LIST_FIRST(buf_deps(bp));
	while (wk != nullptr) {
		// lk may be dropped inside: the marker keeps the place.
		LIST_INSERT_AFTER(wk, &marker, item_link);
		initiate_item(wk, bp);
		wk = LIST_NEXT(&marker, item_link);
		LIST_REMOVE(&marker, item_link);
	}
	mtx_unlock(&lk);
	proc_release(p);
}

extern "C" void handle_allocdirect_partdone(struct allocdirect *adp)
{
	mtx_assert(&lk, MA_OWNED);
	if (!all_done(adp->adr_list.item_state))
		return;
	if (adp->adr_bitmap_buf != nullptr)
		panic("handle_allocdirect_partdone: dangling dep");
	struct inodedep *idp = adp->adr_inodedep;
	int32_t bsize = idp->ind_superblock->fs_block_size;
	bool ext = adp->adr_list.item_state & SD_EXT_DATA;
	struct allocdirectlst *list = ext ? &idp->ind_ext_updates : &idp->ind_blk_updates;
	struct allocdirect *l;
	TAILQ_FOREACH(l, list, adr_link) {
		if (l == adp)
			break;
		// An earlier fragment extension must reach the disk first.
		if (l->adr_old_size != 0 && l->adr_old_size != bsize)
			return;
	}
	if (l == nullptr) {
		struct allocdirectlst *nl = ext ? &idp->ind_new_ext_updates : &idp->ind_new_blk_updates;
		TAILQ_FOREACH(l, nl, adr_link) {
			if (l == adp)
				return;
		}
		panic("handle_allocdirect_partdone: lost dep");
	}
	int delay = (idp->ind_list.item_state & SD_DEPS_DONE) ? 1 : 0;
	while (adp != nullptr) {
		struct allocdirect *next = TAILQ_NEXT(adp, adr_link);
		free_allocdirect(list, adp, delay);
		adp = next;
		if (adp != nullptr && !all_done(adp->adr_list.item_state))
			break;
	}
}

namespace {

void safe_copy_store(struct indirdep *idp, int slot, int64_t blkno)
{
	if (idp->idp_list.item_state & SD_UFS1_FORMAT)
		((int32_t *)idp->idp_safe_copy->b_data)[slot] = (int32_t)blkno;
	else
		((int64_t *)idp->idp_safe_copy->b_data)[slot] = blkno;
}

} // namespace

extern "C" void handle_allocindir_partdone(struct allocindir *aip)
{
	mtx_assert(&lk, MA_OWNED);
	if (!all_done(aip->ain_list.item_state))
		return;
	if (aip->ain_bitmap_buf != nullptr)
		panic("handle_allocindir_partdone: dangling dependency");
	struct indirdep *idp = aip->ain_indirdep;
	LIST_REMOVE(aip, ain_link);
	if (idp->idp_list.item_state & SD_ROLLED_BACK) {
		// The block is going out with its safe image: finish after it.
		LIST_INSERT_HEAD(&idp->idp_done, aip, ain_link);
		return;
	}
	safe_copy_store(idp, aip->ain_slot, aip->ain_new_blkno);
	// The disk's copy of the block names the old run until the block's
	// next write.
	if (aip->ain_freefrag != nullptr)
		worklist_insert(&idp->idp_write_wait, &aip->ain_freefrag->ffr_list);
	workitem_free(&aip->ain_list, D_ALLOCINDIR);
}

extern "C" void handle_written_mkdir(struct mkdir *m, int bit)
{
	mtx_assert(&lk, MA_OWNED);
	if ((m->mkd_list.item_state & ~SD_ON_WORKLIST) != bit)
		panic("handle_written_mkdir: bad type");
	struct diradd *dap = m->mkd_diradd;
	dap->dad_list.item_state &= (uint16_t)~bit;
	if (!(dap->dad_list.item_state & (MKDIR_PARENT | MKDIR_BODY)))
		dap->dad_list.item_state |= SD_DEPS_DONE;
	if (all_done(dap->dad_list.item_state)) {
		LIST_REMOVE(dap, dad_page_link);
		LIST_INSERT_HEAD(&diradd_pagedep(dap)->pgd_pending_adds, dap, dad_page_link);
	}
	LIST_REMOVE(m, mkd_list_link);
	if (m->mkd_list.item_state & SD_ON_WORKLIST)
		worklist_remove(&m->mkd_list);
	workitem_free(&m->mkd_list, D_MKDIR);
}

namespace {

// Puts the new inode numbers back into the rolled-back entries; with
// commit, entries that are now complete become pending additions.
bool restore_entries(struct pagedep *pd, struct buf *bp, bool commit)
{
	bool restored = false;
	for (auto &h : pd->pgd_adds) {
		struct diradd *dap, *next;
		for (dap = LIST_FIRST(&h); dap != nullptr; dap = next) {
			next = LIST_NEXT(dap, dad_page_link);
			if (!(dap->dad_list.item_state & SD_ROLLED_BACK)) {
				if (commit)
					panic("handle_written_filepage: attached");
				continue;
			}
			*entry_ino(bp, dap) = dap->dad_new_ino;
			roll_forward(&dap->dad_list);
			restored = true;
			if (commit && all_done(dap->dad_list.item_state)) {
				LIST_REMOVE(dap, dad_page_link);
				LIST_INSERT_HEAD(&pd->pgd_pending_adds, dap, dad_page_link);
			}
		}
	}
	return restored;
}

} // namespace

extern "C" int handle_written_filepage(struct pagedep *pd, struct buf *bp)
{
	mtx_assert(&lk, MA_OWNED);
	if (!(pd->pgd_list.item_state & SD_WRITE_STARTED))
		panic("handle_written_filepage: not started");
	pd->pgd_list.item_state &= ~SD_WRITE_STARTED;
	struct dirrem *drm;
	while ((drm = LIST_FIRST(&pd->pgd_removals)) != nullptr) {
		LIST_REMOVE(drm, drm_page_link);
		drm->drm_page_or_dir_ino = pd->pgd_dir_ino;
		add_to_worklist(&drm->drm_list);
	}
	if (!(pd->pgd_list.item_state & SD_NEW_DIR_BLOCK)) {
		struct diradd *dap;
		while ((dap = LIST_FIRST(&pd->pgd_pending_adds)) != nullptr)
			free_diradd(dap);
	}
	if (restore_entries(pd, bp, true)) {
		count_rewrite(&stat_dir_entry, bp);
		bdirty(bp);
		return 1;
	}
	if (!(pd->pgd_list.item_state & SD_NEW_DIR_BLOCK)) {
		LIST_REMOVE(pd, pgd_hash_link);
		workitem_free(&pd->pgd_list, D_PAGEDEP);
	}
	return 0;
}

namespace {

template <class D> bool ufs1_layout()
{
	return sizeof(D) == sizeof(struct ufs1_disk_inode);
}

// Puts the new pointers back into dp; with check, the pointers must be
// the rolled-back ones the start hook wrote.
template <class D> bool restore_blk_ptrs(struct inodedep *idp, D *dp, bool check)
{
	bool changed = false;
	struct allocdirect *adp;
	TAILQ_FOREACH(adp, &idp->ind_blk_updates, adr_link) {
		if (!(adp->adr_list.item_state & SD_ROLLED_BACK)) {
			if (check)
				panic("handle_written_inodeblock: new entry");
			continue;
		}
		int64_t lbn = adp->adr_lbn;
		if (lbn < UFS_NDADDR) {
			if (check && dp->di_direct[lbn] != adp->adr_old_blkno) {
				if (ufs1_layout<D>())
					panic("%s %s #%jd mismatch %d != %jd", "handle_written_inodeblock:",
					      "direct pointer", (intmax_t)lbn, (int)dp->di_direct[lbn],
					      (intmax_t)adp->adr_old_blkno);
				panic("%s: %s #%jd %s %jd != %jd", "handle_written_inodeblock",
				      "direct pointer", (intmax_t)lbn, "mismatch",
				      (intmax_t)dp->di_direct[lbn], (intmax_t)adp->adr_old_blkno);
			}
			dp->di_direct[lbn] = adp->adr_new_blkno;
		} else {
			auto &ind = dp->di_indirect[lbn - UFS_NDADDR];
			if (check && ind != 0) {
				if (ufs1_layout<D>())
					panic("%s: %s #%jd allocated as %d", "handle_written_inodeblock",
					      "indirect pointer", (intmax_t)(lbn - UFS_NDADDR), (int)ind);
				panic("%s: %s #%jd allocated as %jd", "handle_written_inodeblock",
				      "indirect pointer", (intmax_t)(lbn - UFS_NDADDR), (intmax_t)ind);
			}
			ind = adp->adr_new_blkno;
		}
		roll_forward(&adp->adr_list);
		changed = true;
	}
	return changed;
}

template <class D> bool restore_ext_ptrs(struct inodedep *idp, D *dp, bool check)
{
	bool changed = false;
	if constexpr (requires { dp->di_ext_blocks; }) {
		struct allocdirect *adp;
		TAILQ_FOREACH(adp, &idp->ind_ext_updates, adr_link) {
			if (!(adp->adr_list.item_state & SD_ROLLED_BACK)) {
				if (check)
					panic("handle_written_inodeblock: new entry");
				continue;
			}
			int64_t lbn = adp->adr_lbn;
			if (check && dp->di_ext_blocks[lbn] != adp->adr_old_blkno)
				panic("%s: direct pointers #%jd %s %jd != %jd",
				      "handle_written_inodeblock", (intmax_t)lbn, "mismatch",
				      (intmax_t)dp->di_ext_blocks[lbn], (intmax_t)adp->adr_old_blkno);
			dp->di_ext_blocks[lbn] = adp->adr_new_blkno;
			roll_forward(&adp->adr_list);
			changed = true;
		}
	}
	return changed;
}

// Puts the saved sizes back; true when either differed from the buffer.
template <class D> bool restore_sizes(struct inodedep *idp, D *dp)
{
	if (idp->ind_saved_size == -1 || idp->ind_saved_ext_size == -1)
		panic("handle_written_inodeblock: bad size");
	bool changed = (int64_t)dp->di_byte_size != idp->ind_saved_size;
	dp->di_byte_size = (uint64_t)idp->ind_saved_size;
	if constexpr (requires { dp->di_ext_size; }) {
		changed |= dp->di_ext_size != idp->ind_saved_ext_size;
		dp->di_ext_size = idp->ind_saved_ext_size;
	}
	idp->ind_saved_size = -1;
	idp->ind_saved_ext_size = -1;
	return changed;
}

// The never-written inode goes back into the buffer; true when there was one.
template <class D> bool restore_saved_inode(struct inodedep *idp, D *dp)
{
	if (idp->ind_saved_inode == nullptr)
		return false;
	memcpy(dp, idp->ind_saved_inode, sizeof(D));
	free(idp->ind_saved_inode, M_SAVEDINO);
	idp->ind_saved_inode = nullptr;
	return true;
}

// What may go on once the inode block is on disk: the items of list,
// which waited for this write.
void inode_written_items(struct inodedep *idp, struct workhead *list)
{
	struct worklist *wk, *freefile = nullptr;
	while ((wk = LIST_FIRST(list)) != nullptr) {
		worklist_remove(wk);
		switch (wk->item_type) {
		case D_FREEFILE:
			if (freefile != nullptr)
				panic("handle_written_inodeblock: filefree");
			freefile = wk;
			break;
		case D_MKDIR:
			handle_written_mkdir((struct mkdir *)wk, MKDIR_PARENT);
			break;
		case D_DIRADD:
			diradd_inode_written((struct diradd *)wk, idp);
			break;
		case D_FREEBLKS:
			wk->item_state |= SD_WRITTEN;
			if (all_done(wk->item_state))
				add_to_worklist(wk);
			break;
		case D_FREEFRAG:
		case D_DIRREM:
			add_to_worklist(wk);
			break;
		case D_NEWDIRBLK:
			free_newdirblk((struct newdirblk *)wk);
			break;
		default:
			panic("handle_written_inodeblock: Unknown type %s",
			      softdep_type_name(wk->item_type));
		}
	}
	if (freefile == nullptr)
		return;
	if (free_inodedep(idp) == 0)
		panic("handle_written_inodeblock: live inodedep");
	add_to_worklist(freefile);
}

template <class D> int written_inodeblock(struct inodedep *idp, struct buf *bp)
{
	if (!(idp->ind_list.item_state & SD_WRITE_STARTED))
		panic("handle_written_inodeblock: not started");
	idp->ind_list.item_state &= ~SD_WRITE_STARTED;
	D *dp = inode_slot<D>(idp, bp);
	if (restore_saved_inode(idp, dp)) {
		count_rewrite(&stat_inode_bitmap, bp);
		bdirty(bp);
		return 1;
	}
	idp->ind_list.item_state |= SD_WRITTEN;
	bool changed = restore_blk_ptrs(idp, dp, true);
	changed |= restore_ext_ptrs(idp, dp, true);
	if (changed)
		count_rewrite(&stat_direct_blk_ptrs, bp);
	if (restore_sizes(idp, dp))
		changed = true;
	if (changed)
		bdirty(bp);
	// What waited for this write goes on. Records that finish only now
	// went out rolled back in it: the runs they replace and the new
	// directory blocks they carry wait for the next write, which holds
	// their pointers. An inode on its way to the free list went out
	// cleared, so then nothing on disk names what they release.
	struct workhead waited;
	LIST_INIT(&waited);
	bool had_freefile = false;
	struct worklist *wk, *tail = nullptr;
	while ((wk = LIST_FIRST(&idp->ind_after_buf_write)) != nullptr) {
		had_freefile |= wk->item_type == D_FREEFILE;
		LIST_REMOVE(wk, item_link);
		if (tail == nullptr)
			LIST_INSERT_HEAD(&waited, wk, item_link);
		else
			LIST_INSERT_AFTER(tail, wk, item_link);
		tail = wk;
	}
	if (struct allocdirect *a = TAILQ_FIRST(&idp->ind_blk_updates))
		handle_allocdirect_partdone(a);
	if (struct allocdirect *a = TAILQ_FIRST(&idp->ind_ext_updates))
		handle_allocdirect_partdone(a);
	if (had_freefile) {
		while ((wk = LIST_FIRST(&idp->ind_after_buf_write)) != nullptr) {
			LIST_REMOVE(wk, item_link);
			if (tail == nullptr)
				LIST_INSERT_HEAD(&waited, wk, item_link);
			else
				LIST_INSERT_AFTER(tail, wk, item_link);
			tail = wk;
		}
	}
	inode_written_items(idp, &waited);
	if (had_freefile || free_inodedep(idp) != 0)
		return 0;
	// The buffer goes out again with the pointers, and what they released
	// proceeds then.
	if (!LIST_EMPTY(&idp->ind_after_buf_write)) {
		if (!changed)
			bdirty(bp);
		return 1;
	}
	if (TAILQ_EMPTY(&idp->ind_blk_updates) && TAILQ_EMPTY(&idp->ind_ext_updates))
		return 0;
	return changed ? 1 : 0;
}

// After a failed write: the newest contents go back, nothing is marked
// written, and the records wait for the retry.
template <class D> void failed_inodeblock(struct inodedep *idp, struct buf *bp)
{
	if (!(idp->ind_list.item_state & SD_WRITE_STARTED))
		return;
	idp->ind_list.item_state &= ~SD_WRITE_STARTED;
	D *dp = inode_slot<D>(idp, bp);
	if (restore_saved_inode(idp, dp))
		return;
	restore_blk_ptrs(idp, dp, false);
	restore_ext_ptrs(idp, dp, false);
	restore_sizes(idp, dp);
}

} // namespace

extern "C" int handle_written_inodeblock(struct inodedep *idp, struct buf *bp)
{
	mtx_assert(&lk, MA_OWNED);
	if (fs_ufs1(idp->ind_superblock))
		return written_inodeblock<struct ufs1_disk_inode>(idp, bp);
	return written_inodeblock<struct ufs2_disk_inode>(idp, bp);
}

namespace {

void bitmap_written(struct bmsafemap *bms)
{
	struct newblk *nb;
	while ((nb = LIST_FIRST(&bms->bms_newblks)) != nullptr) {
		nb->nbk_state |= SD_DEPS_DONE;
		nb->nbk_bitmap = nullptr;
		LIST_REMOVE(nb, nbk_bitmap_link);
	}
	struct allocdirect *adp;
	while ((adp = LIST_FIRST(&bms->bms_allocdirects)) != nullptr) {
		adp->adr_list.item_state |= SD_DEPS_DONE;
		adp->adr_bitmap_buf = nullptr;
		LIST_REMOVE(adp, adr_bitmap_link);
		handle_allocdirect_partdone(adp);
	}
	struct allocindir *aip;
	while ((aip = LIST_FIRST(&bms->bms_allocindirs)) != nullptr) {
		aip->ain_list.item_state |= SD_DEPS_DONE;
		aip->ain_bitmap_buf = nullptr;
		LIST_REMOVE(aip, ain_bitmap_link);
		handle_allocindir_partdone(aip);
	}
	struct inodedep *idp;
	while ((idp = LIST_FIRST(&bms->bms_inodedeps)) != nullptr) {
		idp->ind_list.item_state |= SD_DEPS_DONE;
		LIST_REMOVE(idp, ind_bitmap_link);
		idp->ind_bitmap_buf = nullptr;
	}
	workitem_free(&bms->bms_list, D_BMSAFEMAP);
}

// The safe image (or the block as it is) is on disk: the newest contents
// go back, the pointers that finished meanwhile enter the safe copy, and
// with a good write the runs replaced by pointers it carried are freed
// (those finishing now wait for the next).
void indirdep_written(struct indirdep *idp, struct buf *bp, bool good)
{
	if (idp->idp_list.item_state & SD_GOING_AWAY)
		panic("disk_write_complete: indirdep gone");
	struct workhead carried;
	LIST_INIT(&carried);
	struct worklist *wk, *tail = nullptr;
	while (good && (wk = LIST_FIRST(&idp->idp_write_wait)) != nullptr) {
		LIST_REMOVE(wk, item_link);
		if (tail == nullptr)
			LIST_INSERT_HEAD(&carried, wk, item_link);
		else
			LIST_INSERT_AFTER(tail, wk, item_link);
		tail = wk;
	}
	if (idp->idp_saved_data != nullptr) {
		memcpy(bp->b_data, idp->idp_saved_data, (size_t)bp->b_bcount);
		free(idp->idp_saved_data, M_INDIRDEP);
		idp->idp_saved_data = nullptr;
	}
	roll_forward(&idp->idp_list);
	struct allocindir *aip;
	while ((aip = LIST_FIRST(&idp->idp_done)) != nullptr) {
		handle_allocindir_partdone(aip);
		if (aip == LIST_FIRST(&idp->idp_done))
			panic("disk_write_complete: not gone");
	}
	while ((wk = LIST_FIRST(&carried)) != nullptr) {
		worklist_remove(wk);
		add_to_worklist(wk);
	}
}

// Completion of a good write; true when the record stays on the buffer.
bool complete_item(struct worklist *wk, struct buf *bp)
{
	switch (wk->item_type) {
	case D_PAGEDEP:
		return handle_written_filepage((struct pagedep *)wk, bp) != 0;
	case D_INODEDEP:
		return handle_written_inodeblock((struct inodedep *)wk, bp) != 0;
	case D_BMSAFEMAP:
		bitmap_written((struct bmsafemap *)wk);
		return false;
	case D_MKDIR:
		handle_written_mkdir((struct mkdir *)wk, MKDIR_BODY);
		return false;
	case D_ALLOCDIRECT:
		wk->item_state |= SD_WRITTEN;
		handle_allocdirect_partdone((struct allocdirect *)wk);
		return false;
	case D_ALLOCINDIR:
		wk->item_state |= SD_WRITTEN;
		handle_allocindir_partdone((struct allocindir *)wk);
		return false;
	case D_INDIRDEP:
		indirdep_written((struct indirdep *)wk, bp, true);
		count_rewrite(&stat_indir_blk_ptrs, bp);
		bdirty(bp);
		return true;
	default:
		panic("handle_disk_write_complete: Unknown type %s",
		      softdep_type_name(wk->item_type));
	}
}

// Undo of the start hook after a failed write; every record stays.
void fail_item(struct worklist *wk, struct buf *bp)
{
	switch (wk->item_type) {
	case D_PAGEDEP: {
		auto pd = (struct pagedep *)wk;
		if (pd->pgd_list.item_state & SD_WRITE_STARTED) {
			pd->pgd_list.item_state &= ~SD_WRITE_STARTED;
			restore_entries(pd, bp, false);
		}
		break;
	}
	case D_INODEDEP: {
		auto idp = (struct inodedep *)wk;
		if (fs_ufs1(idp->ind_superblock))
			failed_inodeblock<struct ufs1_disk_inode>(idp, bp);
		else
			failed_inodeblock<struct ufs2_disk_inode>(idp, bp);
		break;
	}
	case D_INDIRDEP:
		if (wk->item_state & SD_ROLLED_BACK)
			indirdep_written((struct indirdep *)wk, bp, false);
		break;
	default:
		break;
	}
}

} // namespace

extern "C" void softdep_disk_write_complete(struct buf *bp)
{
	bool failed = (bp->b_ioflags & BIO_ERROR) != 0;
	struct workhead keep;
	LIST_INIT(&keep);
	struct worklist *wk, *last = nullptr, *tail = nullptr;
	mtx_lock(&lk);
	while ((wk = LIST_FIRST(buf_deps(bp))) != nullptr) {
		if (wk == last)
			panic("duplicate worklist: %p\n", wk);
		last = wk;
		worklist_remove(wk);
		if (failed)
			fail_item(wk, bp);
		else if (!complete_item(wk, bp))
			continue;
		wk->item_state |= SD_ON_WORKLIST;
		if (tail == nullptr)
			LIST_INSERT_HEAD(&keep, wk, item_link);
		else
			LIST_INSERT_AFTER(tail, wk, item_link);
		tail = wk;
	}
	// Back in their order, ahead of anything added meanwhile.
	struct worklist *after = nullptr;
	while ((wk = LIST_FIRST(&keep)) != nullptr) {
		LIST_REMOVE(wk, item_link);
		if (after == nullptr)
			LIST_INSERT_HEAD(buf_deps(bp), wk, item_link);
		else
			LIST_INSERT_AFTER(after, wk, item_link);
		after = wk;
	}
	mtx_unlock(&lk);
	// The write is retried from the restored contents.
	if (failed && !LIST_EMPTY(buf_deps(bp)))
		bdirty(bp);
}

extern "C" void softdep_move_dependencies(struct buf *oldbp, struct buf *newbp)
{
	if (!LIST_EMPTY(buf_deps(newbp)))
		panic("softdep_move_dependencies: need merge code");
	mtx_lock(&lk);
	struct worklist *wk, *after = nullptr;
	while ((wk = LIST_FIRST(buf_deps(oldbp))) != nullptr) {
		LIST_REMOVE(wk, item_link);
		if (after == nullptr)
			LIST_INSERT_HEAD(buf_deps(newbp), wk, item_link);
		else
			LIST_INSERT_AFTER(after, wk, item_link);
		after = wk;
	}
	mtx_unlock(&lk);
}

// A background copy's records the write left, back to the buffer it
// copied, ahead of any the buffer gained meanwhile (a group header keeps
// taking allocations while its copy is written): theirs are the older.
extern "C" void softdep_return_dependencies(struct buf *copy, struct buf *bp)
{
	mtx_lock(&lk);
	struct worklist *wk, *after = nullptr;
	while ((wk = LIST_FIRST(buf_deps(copy))) != nullptr) {
		LIST_REMOVE(wk, item_link);
		if (after == nullptr)
			LIST_INSERT_HEAD(buf_deps(bp), wk, item_link);
		else
			LIST_INSERT_AFTER(after, wk, item_link);
		after = wk;
	}
	mtx_unlock(&lk);
}

extern "C" void softdep_load_inodeblock(struct ufs_inode *ip)
{
	ip->i_eff_links = ip->i_link_count;
	mtx_lock(&lk);
	struct inodedep *idp;
	if (inodedep_lookup(ITOV(ip)->v_mount, ip->i_inum, 0, &idp) != 0) {
		ip->i_eff_links = (int16_t)(ip->i_eff_links - idp->ind_link_delta);
		if (idp->ind_list.item_state & SD_SPACE_COUNTED)
			ip->i_state |= INODE_SPACE_COUNTED;
	}
	mtx_unlock(&lk);
}

extern "C" void softdep_update_inodeblock(struct ufs_inode *ip, struct buf *bp, int waitfor)
{
	struct mount *mp = ITOV(ip)->v_mount;
	mtx_lock(&lk);
	struct inodedep *idp;
	if (inodedep_lookup(mp, ip->i_inum, 0, &idp) == 0) {
		mtx_unlock(&lk);
		if (ip->i_eff_links != ip->i_link_count)
			panic("softdep_update_inodeblock: bad link count");
		return;
	}
	if (idp->ind_link_delta + ip->i_eff_links != ip->i_link_count)
		panic("softdep_update_inodeblock: bad delta");
	idp->ind_list.item_state &= ~SD_WRITTEN;
	if (!(idp->ind_list.item_state & SD_ON_WORKLIST))
		worklist_insert(buf_deps(bp), &idp->ind_list);
	merge_inode_lists(&idp->ind_new_blk_updates, &idp->ind_blk_updates);
	if (struct allocdirect *a = TAILQ_FIRST(&idp->ind_blk_updates))
		handle_allocdirect_partdone(a);
	merge_inode_lists(&idp->ind_new_ext_updates, &idp->ind_ext_updates);
	if (struct allocdirect *a = TAILQ_FIRST(&idp->ind_ext_updates))
		handle_allocdirect_partdone(a);
	struct worklist *wk;
	while ((wk = LIST_FIRST(&idp->ind_after_inode_write)) != nullptr) {
		worklist_remove(wk);
		worklist_insert(&idp->ind_after_buf_write, wk);
	}
	if (waitfor == 0) {
		mtx_unlock(&lk);
		return;
	}
	// A waiting update also needs the inode's bitmap on disk.
	while (!(idp->ind_list.item_state & SD_DEPS_DONE)) {
		struct buf *ibp = getdirtybuf(idp->ind_bitmap_buf, &lk, MNT_WAIT);
		if (ibp != nullptr) {
			mtx_unlock(&lk);
			int error = bwrite(ibp);
			if (error != 0)
				softdep_error("softdep_update_inodeblock: bwrite", error);
			return;
		}
		if (inodedep_lookup(mp, ip->i_inum, 0, &idp) == 0)
			break;
	}
	mtx_unlock(&lk);
}

extern "C" int softdep_count_dependencies(struct buf *bp, int wantcount)
{
	int n = 0;
	mtx_lock(&lk);
	struct worklist *wk;
	LIST_FOREACH(wk, buf_deps(bp), item_link) {
		switch (wk->item_type) {
		case D_INODEDEP: {
			auto idp = (struct inodedep *)wk;
			n += !(idp->ind_list.item_state & SD_DEPS_DONE);
			n += !TAILQ_EMPTY(&idp->ind_blk_updates);
			n += !TAILQ_EMPTY(&idp->ind_ext_updates);
			break;
		}
		case D_INDIRDEP: {
			struct allocindir *aip;
			LIST_FOREACH(aip, &((struct indirdep *)wk)->idp_allocindirs, ain_link)
				n++;
			break;
		}
		case D_PAGEDEP:
			for (auto &h : ((struct pagedep *)wk)->pgd_adds) {
				struct diradd *dap;
				LIST_FOREACH(dap, &h, dad_page_link)
					n++;
			}
			break;
		case D_BMSAFEMAP:
		case D_ALLOCDIRECT:
		case D_ALLOCINDIR:
		case D_MKDIR:
		case D_MARKER:
			break;
		default:
			panic("softdep_check_for_rollback: Unexpected type %s",
			      softdep_type_name(wk->item_type));
		}
		if (n != 0 && wantcount == 0) {
			n = 1;
			break;
		}
	}
	mtx_unlock(&lk);
	return n;
}

extern "C" void softdep_deallocate_dependencies(struct buf *bp)
{
	if (!(bp->b_ioflags & BIO_ERROR))
		panic("softdep_deallocate_dependencies: dangling deps");
	const char *name = "???";
	if (bp->b_vp != nullptr && bp->b_vp->v_mount != nullptr)
		name = bp->b_vp->v_mount->mnt_stat.f_mntonname;
	softdep_error(name, bp->b_error);
	panic("softdep_deallocate_dependencies: unrecovered I/O error");
}

// The tables, and the buffer hooks above, set up for the first soft-update
// mount and taken down with the type.
extern "C" void softdep_initialize(void)
{
	LIST_INIT(&mkdirlisthd);
	max_softdeps = (int)desiredvnodes * 4;
	pagedep_hashtbl = (struct pagedep_hashhead *)hashinit((int)desiredvnodes / 5, M_PAGEDEP,
							      &pagedep_hash);
	inodedep_hashtbl = (struct inodedep_hashhead *)hashinit((int)desiredvnodes, M_INODEDEP,
								&inodedep_hash);
	newblk_hashtbl = (struct newblk_hashhead *)hashinit(64, M_NEWBLK, &newblk_hash);
	bioops.io_initiation = softdep_disk_io_initiation;
	bioops.write_complete = softdep_disk_write_complete;
	bioops.deallocate_dependencies = softdep_deallocate_dependencies;
	bioops.count_dependencies = softdep_count_dependencies;
}

extern "C" void softdep_uninitialize(void)
{
	bioops = {};
	hashdestroy(pagedep_hashtbl, M_PAGEDEP, pagedep_hash);
	hashdestroy(inodedep_hashtbl, M_INODEDEP, inodedep_hash);
	hashdestroy(newblk_hashtbl, M_NEWBLK, newblk_hash);
}
