// Soft-update records, their hash tables and work lists. One mutex, lk,
// guards all of it; it is dropped around every sleeping allocation and
// each lookup searches again after retaking it.
// Also taking a dirty buffer under lk and waiting out a vnode's writes.

#include "sys/types.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/systm.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/buf.h"
#include "sys/vnode.h"
#include "sys/proc.h"
#include "sys/lockmgr.h"
#include "sys/sysctl.h"
#include "ufs/ufs/ufsmount.h"
#include "ufs/ufs/inode.h"
#include "ufs/ffs/fs.h"
#include "ufs/ffs/softdep.h"

// The code here keeps the records that order soft-update writes. A record starts as a work item
// counted against its mount, is found again through a hash chain or a buffer's dependency list,
// and is uncounted when workitem_free releases it. The lookups search under lk, allocate with it
// dropped when creation is asked for, and hand back the record through a pointer. Work that is due
// goes to the tail of the mount's pending list, which softdep_mount must set up before
// add_to_worklist can run. The same code locks dirty buffers for flushing and recounts the free
// totals of an unclean volume.
MALLOC_DEFINE(M_PAGEDEP, "pagedep", "File page dependencies");
MALLOC_DEFINE(M_INODEDEP, "inodedep", "Inode dependencies");
MALLOC_DEFINE(M_NEWBLK, "newblk", "New block allocation");
MALLOC_DEFINE(M_BMSAFEMAP, "bmsafemap", "Block or frag allocated from cyl group map");
MALLOC_DEFINE(M_ALLOCDIRECT, "allocdirect", "Block or frag dependency for an inode");
MALLOC_DEFINE(M_INDIRDEP, "indirdep", "Indirect block dependencies");
MALLOC_DEFINE(M_ALLOCINDIR, "allocindir", "Block dependency for an indirect block");
MALLOC_DEFINE(M_FREEFRAG, "freefrag", "Previously used frag for an inode");
MALLOC_DEFINE(M_FREEBLKS, "freeblks", "Blocks freed from an inode");
MALLOC_DEFINE(M_FREEFILE, "freefile", "Inode deallocated");
MALLOC_DEFINE(M_DIRADD, "diradd", "New directory entry");
MALLOC_DEFINE(M_MKDIR, "mkdir", "New directory");
MALLOC_DEFINE(M_DIRREM, "dirrem", "Directory entry deleted");
MALLOC_DEFINE(M_NEWDIRBLK, "newdirblk", "Unclaimed new directory block");
MALLOC_DEFINE(M_SAVEDINO, "savedino", "Saved inodes");

extern "C" {
// Indexed by item type, so the order must follow the D_ constants: workitem_free passes
// memtype[type] to free(), and that must be the malloc type the record was allocated with.
struct malloc_type *memtype[D_LAST + 1] = {
    M_PAGEDEP, M_INODEDEP, M_NEWBLK, M_BMSAFEMAP, M_ALLOCDIRECT, M_INDIRDEP, M_ALLOCINDIR,
    M_FREEFRAG, M_FREEBLKS, M_FREEFILE, M_DIRADD, M_MKDIR, M_DIRREM, M_NEWDIRBLK};
struct mtx lk;
struct mkdirlist mkdirlisthd;
struct pagedep_hashhead *pagedep_hashtbl;
struct inodedep_hashhead *inodedep_hashtbl;
struct newblk_hashhead *newblk_hashtbl;
// These are masks, not sizes: the chain functions AND a key with them, which reaches every chain
// only when the table size is a power of two and the mask is one less.
u_long pagedep_hash, inodedep_hash, newblk_hash;
long num_inodedep, num_dirrem;
// Writable through sysctl while the system runs; inodedep_lookup compares num_inodedep with it
// each time it is about to create a record.
int max_softdeps;
}
MTX_SYSINIT(softdep_lock, &lk, "Softdep Lock", MTX_DEF);
SYSCTL_INT(_debug, OID_AUTO, max_softdeps, CTLFLAG_RW, &max_softdeps, 0, "");

extern "C" const char *softdep_type_name(int type)
{
	// D_LAST itself is a valid type, since memtype has D_LAST + 1 entries.
	if (type < 0 || type > D_LAST)
		return "???";
	return memtype[type]->ks_shortdesc;
}

extern "C" void workitem_alloc(struct worklist *item, int type, struct mount *mp)
{
	// Takes lk itself, so it must be called with lk free. The lookups therefore call it between
	// their unlock and relock.
	item->item_type = (uint16_t)type;
	item->item_mount = mp;
	item->item_state = 0;
	struct ufs_mount *ump = VFSTOUFS(mp);
	mtx_lock(&lk);
	ump->um_sd_dep_count++;
	ump->um_sd_dep_total++;
	mtx_unlock(&lk);
}

extern "C" void workitem_free(struct worklist *item, int type)
{
	mtx_assert(&lk, MA_OWNED);
	// A record still linked somewhere would leave the list pointing at freed memory, so the caller
	// has to unlink it first.
	if (item->item_state & SD_ON_WORKLIST)
		panic("workitem_free: still on list");
	if (item->item_type != type)
		panic("workitem_free: type mismatch");
	struct ufs_mount *ump = VFSTOUFS(item->item_mount);
	// The last record to go wakes whoever sleeps on the count, but only if um_sd_idle_wanted says
	// somebody does.
	if (--ump->um_sd_dep_count == 0 && ump->um_sd_idle_wanted)
		wakeup(&ump->um_sd_dep_count);
	// The address of the worklist header is passed to free() as the address of the whole record,
	// so the header must stay the first member of each record type.
	free(item, memtype[type]);
}

extern "C" void add_to_worklist(struct worklist *item)
{
	mtx_assert(&lk, MA_OWNED);
	if (item->item_state & SD_ON_WORKLIST)
		panic("add_to_worklist: already on list");
	item->item_state |= SD_ON_WORKLIST;
	struct ufs_mount *ump = VFSTOUFS(item->item_mount);
	// The tail pointer means something only while the list has entries, so an empty list takes the
	// head path and the stale tail is never followed.
	if (LIST_EMPTY(&ump->um_sd_pending))
		LIST_INSERT_HEAD(&ump->um_sd_pending, item, item_link);
	else
		LIST_INSERT_AFTER(ump->um_sd_pending_tail, item, item_link);
	ump->um_sd_pending_tail = item;
	ump->um_sd_pending_count++;
}

extern "C" void worklist_insert(struct workhead *head, struct worklist *item)
{
	mtx_assert(&lk, MA_OWNED);
	// One item_link serves every list, so an item can be on one list at a time; SD_ON_WORKLIST
	// records that.
	if (item->item_state & SD_ON_WORKLIST)
		panic("worklist_insert: already on list");
	item->item_state |= SD_ON_WORKLIST;
	LIST_INSERT_HEAD(head, item, item_link);
}

extern "C" void worklist_remove(struct worklist *item)
{
	mtx_assert(&lk, MA_OWNED);
	if (!(item->item_state & SD_ON_WORKLIST))
		panic("worklist_remove: not on list");
	// Only the flag and the link change here. An item taken off a mount's pending list also needs
	// um_sd_pending_tail and um_sd_pending_count brought up to date separately.
	item->item_state &= ~SD_ON_WORKLIST;
	LIST_REMOVE(item, item_link);
}

// A buffer's dependency list has the work list's layout.
extern "C" struct workhead *buf_deps(struct buf *bp)
{
	// The cast below holds only while both list heads have the same size, so a change to either
	// one stops the build.
	static_assert(sizeof(bp->b_dep) == sizeof(struct workhead));
	return reinterpret_cast<struct workhead *>(&bp->b_dep);
}

static u_long addr_key(const void *p)
{
	// Drops the low 13 bits, so addresses 0x4000 to 0x5fff all give key 2.
	return (u_long)((intptr_t)p >> 13);
}

static struct pagedep_hashhead *pagedep_chain(struct mount *mp, uint32_t ino, int64_t lbn)
{
	// With a mask of 255, a mount key of 1000, inode 5 and block 3 add up to 1008, which selects
	// chain 240.
	return &pagedep_hashtbl[(addr_key(mp) + ino + (uint32_t)lbn) & pagedep_hash];
}

static struct inodedep_hashhead *inodedep_chain(struct ufs_superblock *fs, uint32_t ino)
{
	return &inodedep_hashtbl[(addr_key(fs) + ino) & inodedep_hash];
}

static struct newblk_hashhead *newblk_chain(struct ufs_superblock *fs, int64_t blkno)
{
	return &newblk_hashtbl[(addr_key(fs) + (uint32_t)blkno) & newblk_hash];
}

extern "C" int pagedep_find(struct pagedep_hashhead *head, uint32_t ino, int64_t lbn,
			    struct mount *mp, struct pagedep **pp)
{
	struct pagedep *p;
	LIST_FOREACH(p, head, pgd_hash_link) {
		// Different keys can share a chain: inode 5 block 3 and inode 6 block 2 of one mount have
		// the same sum. All three fields must therefore match.
		if (p->pgd_dir_ino == ino && p->pgd_lbn == lbn && p->pgd_list.item_mount == mp) {
			*pp = p;
			return 1;
		}
	}
	*pp = nullptr;
	return 0;
}

extern "C" int inodedep_find(struct inodedep_hashhead *head, struct ufs_superblock *fs,
			     uint32_t ino, struct inodedep **ip)
{
	struct inodedep *p;
	LIST_FOREACH(p, head, ind_hash_link) {
		// The superblock is compared too, because one table serves all mounts and inode numbers
		// repeat between them.
		if (p->ind_ino == ino && p->ind_superblock == fs) {
			*ip = p;
			return 1;
		}
	}
	*ip = nullptr;
	return 0;
}

extern "C" int newblk_find(struct newblk_hashhead *head, struct ufs_superblock *fs,
			   int64_t blkno, struct newblk **np)
{
	struct newblk *p;
	LIST_FOREACH(p, head, nbk_hash_link) {
		if (p->nbk_blkno == blkno && p->nbk_superblock == fs) {
			*np = p;
			return 1;
		}
	}
	*np = nullptr;
	return 0;
}

// With SD_LOOKUP_CREATE a found pagedep answers 1 only when it is already on
// a buffer: 0 tells the caller to attach it to the buffer it changes.
static int pagedep_found(struct pagedep *p, int flags)
{
	if (flags & SD_LOOKUP_CREATE)
		return (p->pgd_list.item_state & SD_ON_WORKLIST) ? 1 : 0;
	return 1;
}

extern "C" int pagedep_lookup(struct vnode *dvp, int64_t lbn, int flags, struct pagedep **pp)
{
	// Enters and returns with lk held, but a creating call that misses drops it in between, so
	// pointers the caller read earlier under lk may be stale afterwards.
	mtx_assert(&lk, MA_OWNED);
	struct ufs_inode *ip = VTOI(dvp);
	struct mount *mp = dvp->v_mount;
	struct pagedep_hashhead *head = pagedep_chain(mp, ip->i_inum, lbn);
	if (pagedep_find(head, ip->i_inum, lbn, mp, pp))
		return pagedep_found(*pp, flags);
	if (!(flags & SD_LOOKUP_CREATE))
		return 0;
	mtx_unlock(&lk);
	auto p = (struct pagedep *)malloc(sizeof(struct pagedep), M_PAGEDEP, SD_ALLOC_ZERO_FLAGS);
	workitem_alloc(&p->pgd_list, D_PAGEDEP, mp);
	mtx_lock(&lk);
	// Another thread may have added the same page while lk was free. Its record wins and the new
	// one, not yet on any list, is released; without this search the chain could hold duplicates.
	if (pagedep_find(head, ip->i_inum, lbn, mp, pp)) {
		workitem_free(&p->pgd_list, D_PAGEDEP);
		return pagedep_found(*pp, flags);
	}
	p->pgd_dir_ino = ip->i_inum;
	p->pgd_lbn = lbn;
	LIST_INIT(&p->pgd_removals);
	for (auto &h : p->pgd_adds)
		LIST_INIT(&h);
	LIST_INIT(&p->pgd_pending_adds);
	LIST_INSERT_HEAD(head, p, pgd_hash_link);
	*pp = p;
	// The new record is on no buffer yet, so 0 has the same meaning as in pagedep_found: the
	// caller must attach it.
	return 0;
}

static void inodedep_init(struct inodedep *p, struct ufs_superblock *fs, uint32_t ino)
{
	// A new record waits for nothing, so it starts with everything done; softdep_setup_inomapdep
	// clears SD_DEPS_DONE when the inode's bitmap still has to be written. This must follow
	// workitem_alloc, which zeroes the state.
	p->ind_list.item_state = SD_ALL_DONE;
	p->ind_superblock = fs;
	p->ind_ino = ino;
	p->ind_link_delta = 0;
	p->ind_bitmap_buf = nullptr;
	// Minus one cannot be confused with a real size, as zero could.
	p->ind_saved_ext_size = -1;
	p->ind_saved_size = -1;
	p->ind_saved_inode = nullptr;
	LIST_INIT(&p->ind_pending_adds);
	LIST_INIT(&p->ind_after_buf_write);
	LIST_INIT(&p->ind_after_inode_write);
	TAILQ_INIT(&p->ind_blk_updates);
	TAILQ_INIT(&p->ind_new_blk_updates);
	TAILQ_INIT(&p->ind_ext_updates);
	TAILQ_INIT(&p->ind_new_ext_updates);
}

extern "C" int inodedep_lookup(struct mount *mp, uint32_t ino, int flags, struct inodedep **ip)
{
	// Returns 1 for a record that was there and 0 for a new one or a miss without
	// SD_LOOKUP_CREATE. Unlike pagedep_lookup, the result says nothing about attachment.
	mtx_assert(&lk, MA_OWNED);
	struct ufs_superblock *fs = VFSTOUFS(mp)->um_superblock;
	struct inodedep_hashhead *head = inodedep_chain(fs, ino);
	if (inodedep_find(head, fs, ino, ip))
		return 1;
	if (!(flags & SD_LOOKUP_CREATE))
		return 0;
	// Over the limit, help flush first (the flusher sits above the records:
	// through the mount); the search after the allocation covers whatever
	// happened while lk was free.
	if (num_inodedep > max_softdeps && !(flags & SD_LOOKUP_NO_DELAY))
		(void)VFSTOUFS(mp)->um_request_cleanup(mp, SD_FLUSH_INODES);
	mtx_unlock(&lk);
	auto p = (struct inodedep *)malloc(sizeof(struct inodedep), M_INODEDEP, SD_ALLOC_FLAGS);
	workitem_alloc(&p->ind_list, D_INODEDEP, mp);
	mtx_lock(&lk);
	if (inodedep_find(head, fs, ino, ip)) {
		workitem_free(&p->ind_list, D_INODEDEP);
		return 1;
	}
	inodedep_init(p, fs, ino);
	// Counted only once the second search has missed, so a record that loses the race never shows
	// up in num_inodedep.
	num_inodedep++;
	LIST_INSERT_HEAD(head, p, ind_hash_link);
	*ip = p;
	return 0;
}

extern "C" int newblk_lookup(struct ufs_superblock *fs, int64_t blkno, int flags,
			     struct newblk **np)
{
	mtx_assert(&lk, MA_OWNED);
	struct newblk_hashhead *head = newblk_chain(fs, blkno);
	if (newblk_find(head, fs, blkno, np))
		return 1;
	if (!(flags & SD_LOOKUP_CREATE))
		return 0;
	mtx_unlock(&lk);
	// A newblk is no work item: it has no worklist header, is not counted on the mount, and goes
	// back through plain free().
	auto p = (struct newblk *)malloc(sizeof(struct newblk), M_NEWBLK, SD_ALLOC_FLAGS);
	mtx_lock(&lk);
	if (newblk_find(head, fs, blkno, np)) {
		free(p, M_NEWBLK);
		return 1;
	}
	p->nbk_superblock = fs;
	p->nbk_state = 0;
	p->nbk_blkno = blkno;
	p->nbk_bitmap = nullptr;
	LIST_INSERT_HEAD(head, p, nbk_hash_link);
	*np = p;
	return 0;
}

extern "C" struct bmsafemap *bmsafemap_lookup(struct mount *mp, struct buf *bp)
{
	// Keeps one map per bitmap buffer by looking for an existing one first. A hit holds lk
	// throughout; a miss drops it to allocate.
	mtx_assert(&lk, MA_OWNED);
	struct worklist *wk;
	LIST_FOREACH(wk, buf_deps(bp), item_link) {
		if (wk->item_type == D_BMSAFEMAP)
			return (struct bmsafemap *)wk;
	}
	mtx_unlock(&lk);
	auto b = (struct bmsafemap *)malloc(sizeof(struct bmsafemap), M_BMSAFEMAP, SD_ALLOC_FLAGS);
	workitem_alloc(&b->bms_list, D_BMSAFEMAP, mp);
	b->bms_buf = bp;
	LIST_INIT(&b->bms_allocdirects);
	LIST_INIT(&b->bms_allocindirs);
	LIST_INIT(&b->bms_inodedeps);
	LIST_INIT(&b->bms_newblks);
	mtx_lock(&lk);
	worklist_insert(buf_deps(bp), &b->bms_list);
	return b;
}

// A dirty buffer taken for writing under lk, and a vnode's writes waited
// out: the flush, sync and free code share them.
extern "C" struct buf *getdirtybuf(struct buf *bp, struct mtx *mtx, int waitfor)
{
	if (bp == nullptr)
		return nullptr;
	// The first try never sleeps, because lk or another mutex is held.
	if (BUF_LOCK(bp, LK_EXCLUSIVE | LK_NOWAIT, nullptr) != 0) {
		if (waitfor != MNT_WAIT)
			return nullptr;
		// LK_INTERLOCK releases mtx as part of the wait, and LK_SLEEPFAIL makes the lock fail with
		// ENOLCK after a sleep. The buffer may have changed meanwhile, so even a lock won here is
		// given back and the caller gets null and must look again.
		int error = BUF_LOCK(bp, LK_EXCLUSIVE | LK_SLEEPFAIL | LK_INTERLOCK, mtx);
		if (error == 0)
			BUF_UNLOCK(bp);
		else if (error != ENOLCK)
			panic("getdirtybuf: inconsistent lock: %d", error);
		mtx_lock(mtx);
		return nullptr;
	}
	if (bp->b_objflags & BV_BKGRDINPROG) {
		if (mtx == &lk && waitfor == MNT_WAIT) {
			mtx_unlock(&lk);
			// The background-write flags are waited on under the buffer object's lock, not lk, so
			// lk is swapped for it and the flag tested again: the write may have ended in between,
			// and then no wakeup would come.
			BO_LOCK(bp->b_bufobj);
			BUF_UNLOCK(bp);
			if (bp->b_objflags & BV_BKGRDINPROG) {
				bp->b_objflags |= BV_BKGRDWAIT;
				// PDROP leaves the buffer object's lock released on return, which is why only the
				// other branch unlocks it.
				msleep(&bp->b_objflags, bp->b_bufobj->bo_mtx, PRIBIO | PDROP, "getbuf", 0);
			} else {
				BO_UNLOCK(bp->b_bufobj);
			}
			mtx_lock(&lk);
			return nullptr;
		}
		BUF_UNLOCK(bp);
		if (waitfor != MNT_WAIT)
			return nullptr;
		bp->b_objflags |= BV_BKGRDWAIT;
		msleep(&bp->b_objflags, mtx, PRIBIO, "getbuf", 0);
		return nullptr;
	}
	// A clean buffer has nothing to write, so null here means there is no work rather than a need
	// to retry.
	if (!(bp->b_flags & B_DELWRI)) {
		BUF_UNLOCK(bp);
		return nullptr;
	}
	// The caller receives the buffer locked and off the free list, ready to be written.
	bremfree(bp);
	return bp;
}

extern "C" void drain_output(struct vnode *vp)
{
	mtx_assert(&vp->v_interlock, MA_OWNED);
	struct bufobj *bo = &vp->v_bufobj;
	// msleep gives up the interlock while waiting, so new writes can start; the count is tested
	// again after each wakeup. Returns with the interlock held.
	while (bo->bo_numoutput != 0) {
		bo->bo_flag |= BO_WWAIT;
		msleep(&bo->bo_numoutput, &vp->v_interlock, PRIBIO + 1, "drainvp", 0);
	}
}

extern "C" void softdep_error(const char *func, int error)
{
	printf("%s: got error %d while accessing filesystem\n", func, error);
}

extern "C" int compute_summary_at_mount;
int compute_summary_at_mount = 0;
SYSCTL_DECL(_vfs_ffs);
SYSCTL_INT(_vfs_ffs, OID_AUTO, compute_summary_at_mount, CTLFLAG_RW, &compute_summary_at_mount,
	   0, "Recompute summary at mount");

// The totals of an unclean volume are recounted from its groups.
static int softdep_recount(struct vnode *devvp, struct ufs_superblock *fs, struct ucred *cred)
{
	struct ufs_summary_totals t;
	// Cleared as a whole because the memcmp below compares every byte, including any the loop does
	// not add to.
	memset(&t, 0, sizeof(t));
	for (int cg = 0; cg < fs->fs_cg_count; cg++) {
		struct buf *bp;
		int error = bread(devvp, fsbtodb(fs, cgtod(fs, cg)), fs->fs_cg_size, cred, &bp);
		if (error != 0) {
			// Groups already read have their new counts in the summary area by now, but fs_totals
			// stays untouched when a read fails.
			brelse(bp);
			return error;
		}
		auto cgp = (struct ufs_cg_header *)bp->b_data;
		t.cnt_free_frags += cgp->cg_counts.cnt_free_frags;
		t.cnt_free_blocks += cgp->cg_counts.cnt_free_blocks;
		t.cnt_free_inodes += cgp->cg_counts.cnt_free_inodes;
		t.cnt_dirs += cgp->cg_counts.cnt_dirs;
		// The per-group summary is refreshed along with the sum: groups with 10 and 32 free blocks
		// keep those counts and give a total of 42.
		FS_CSP(fs)[cg] = cgp->cg_counts;
		brelse(bp);
	}
	if (memcmp(&t, &fs->fs_totals, sizeof(t)) != 0)
		printf("%s: superblock summary recomputed\n", fs->fs_mount_path);
	fs->fs_totals = t;
	return 0;
}

extern "C" int softdep_mount(struct vnode *devvp, struct mount *mp, struct ufs_superblock *fs,
			     struct ucred *cred)
{
	struct ufs_mount *ump = VFSTOUFS(mp);
	MNT_ILOCK(mp);
	// Asynchronous mode is switched off as soft updates go on, in one store under the mount's
	// interlock.
	mp->mnt_flag = (mp->mnt_flag & ~MF_ASYNC) | MF_SOFT_UPDATES;
	MNT_IUNLOCK(mp);
	LIST_INIT(&ump->um_sd_pending);
	ump->um_sd_pending_tail = nullptr;
	ump->um_sd_pending_count = 0;
	ump->um_sd_dep_count = 0;
	// The recount reads every cylinder group, so it runs only when the sysctl asks for it and the
	// volume was not marked clean.
	if (compute_summary_at_mount == 0 || fs->fs_clean_flag != 0)
		return 0;
	return softdep_recount(devvp, fs, cred);
}
