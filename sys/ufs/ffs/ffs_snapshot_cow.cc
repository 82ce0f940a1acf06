// Keeping snapshots true: copy-on-write of every disk write, claims and
// copies of freed blocks, activation at mount, removal and unmount.

#include "sys/types.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/lockmgr.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "ufs/ffs/fs.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/ffs_snapshot.h"
#include "ufs/ffs/ffs_snapshot_int.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"

MALLOC_DECLARE(M_UFSMNT);

extern "C" {

// snapdebug turns on the messages of the copy, claim and removal paths; dopersistence makes
// snap_write_copy flush the snapshot after a copy.
int snapdebug, collectsnapstats, dopersistence;
SYSCTL_INT(_debug, OID_AUTO, snapdebug, CTLFLAG_RW, &snapdebug, 0, "");
SYSCTL_INT(_debug, OID_AUTO, collectsnapstats, CTLFLAG_RW, &collectsnapstats, 0, "");
SYSCTL_INT(_debug, OID_AUTO, dopersistence, CTLFLAG_RW, &dopersistence, 0, "");

// Takes the disk's shared lock; 0 when the disk has no snapshots left.
// Entered with devvp's interlock, which is given up.
static struct ufs_snap_device *snap_lock_device(struct vnode *devvp, bool needlist)
{
	// With LK_SLEEPFAIL lockmgr fails after it had to sleep, even if the lock came free. The
	// record may have been freed meanwhile by snap_unlist, so each round reads it again from the
	// device under the interlock instead of trusting the old pointer.
	for (;;) {
		struct ufs_snap_device *sn = devvp->v_rdev->cdev_snap_device;
		if (sn == nullptr || (needlist && TAILQ_EMPTY(&sn->sn_snapshots))) {
			mtx_unlock(&devvp->v_interlock);
			return nullptr;
		}
		// LK_INTERLOCK hands the interlock to lockmgr, which drops it; a failed try must therefore
		// take it again before looping.
		if (lockmgr(&sn->sn_shared_lock, LK_EXCLUSIVE | LK_INTERLOCK | LK_SLEEPFAIL,
			    &devvp->v_interlock, curthread) == 0)
			return sn;
		mtx_lock(&devvp->v_interlock);
	}
}

static void snap_unlock_device(struct ufs_snap_device *sn)
{
	lockmgr(&sn->sn_shared_lock, LK_RELEASE, nullptr, curthread);
}

// A copy written into snapshot ip: async, then the flush persistence asks.
// 1 when it went out without a synchronous flush.
static int snap_write_copy(struct ufs_inode *ip, struct buf *cbp)
{
	bawrite(cbp);
	// A snapshot with no links left is going away, so its copies are not worth a synchronous
	// flush.
	if (dopersistence && ip->i_eff_links > 0) {
		(void)ip->i_mount_rec->um_syncvnode(ITOV(ip), MNT_WAIT);
		return 0;
	}
	return 1;
}

// A hit means that no snapshot needs a copy of the block, so ffs_copyonwrite can skip the walk.
// Without a list nothing hits. The caller holds the disk's interlock, under which the list is
// installed and taken away.
static bool snap_hint_hit(struct ufs_snap_device *sn, int64_t lbn)
{
	return sn->sn_hint_list != nullptr && ffs_snap_hint_find(sn->sn_hint_list, sn->sn_hint_count, lbn);
}

// A copy whose read failed goes back: its pointer is 0 again, so the
// block stays owed to the snapshot instead of reading as zeros for good.
static void snap_give_back(struct ufs_inode *ip, int64_t lbn, struct buf *cbp)
{
	struct ufs_superblock *fs = ip->i_superblock;
	struct snap_slot s;
	// The buffer never received the block's contents, so it must neither be written nor stay in
	// the cache.
	cbp->b_flags |= B_INVAL | B_NOCACHE;
	brelse(cbp);
	if (snap_lookup(ITOV(ip), lbn, 0, &s) != 0)
		return;
	// The address is taken before the pointer is cleared, so the block is freed only once the
	// snapshot no longer refers to it. The count goes down in 512-byte units: 32 for a 16384-byte
	// block.
	int64_t at = snap_get(&s);
	snap_set(&s, 0);
	DIP_SET(ip, di_block_count, DIP(ip, di_block_count) - fs->fs_block_size / 512);
	if (at > SNAP_BLK_SNAPFILE)
		ip->i_mount_rec->um_blkfree(ip->i_mount_rec, fs, ip->i_mount_rec->um_dev_vnode, at, fs->fs_block_size,
			    ip->i_inum);
}

// The walk of copy-on-write over every snapshot; returns the error and
// whether copies went out without a flush.
static int cow_walk(struct ufs_snap_device *sn, struct buf *bp, int64_t lbn, int *launched)
{
	// The first snapshot that needs the block reads it from the disk, where the old contents still
	// are because bp is not written yet. That copy is held in saved as the source for the others,
	// and is written only after the loop, since writing gives the buffer up.
	struct ufs_inode *ip;
	struct buf *saved = nullptr;
	struct ufs_inode *savedip = nullptr;
	int error = 0;
	TAILQ_FOREACH(ip, &sn->sn_snapshots, i_snap_link) {
		struct vnode *vp = ITOV(ip);
		struct ufs_superblock *fs = ip->i_superblock;
		// The write is to this snapshot's own file, which does not keep copies of itself.
		if (bp->b_vp == vp)
			continue;
		struct snap_slot s;
		if ((error = snap_lookup(vp, lbn, 0, &s)) != 0)
			break;
		// Anything but 0 means the block is settled here: copied, claimed or marked as not needed.
		// The slot is released first because snap_alloc_copy goes through the same indirect block.
		int64_t cur = snap_get(&s);
		snap_release(&s);
		if (cur != 0)
			continue;
		struct buf *cbp;
		if ((error = snap_alloc_copy(vp, lbn, &cbp)) != 0)
			break;
		if (snapdebug) {
			printf("Copyonwrite: snapino %d lbn %jd for ", (int)ip->i_inum, (intmax_t)lbn);
			if (bp->b_vp == ip->i_mount_rec->um_dev_vnode)
				printf("fs metadata");
			else
				printf("inum %d", (int)VTOI(bp->b_vp)->i_inum);
			printf(" lblkno %jd to blkno %jd\n", (intmax_t)bp->b_lblkno,
			       (intmax_t)cbp->b_blkno);
		}
		if (saved != nullptr) {
			bcopy(saved->b_data, cbp->b_data, (size_t)fs->fs_block_size);
			*launched |= snap_write_copy(ip, cbp);
			continue;
		}
		if ((error = readblock(vp, cbp, lbn)) != 0) {
			snap_give_back(ip, lbn, cbp);
			break;
		}
		saved = cbp;
		savedip = ip;
	}
	// Runs after an error too: a copy that was read properly is still written, and its buffer must
	// not stay held.
	if (saved != nullptr)
		*launched |= snap_write_copy(savedip, saved);
	return error;
}

// Called before bp goes to the disk: gives each snapshot that still lacks the block a copy of its
// old contents. 0 lets the write go on; an error means that some snapshot may have no copy.
int ffs_copyonwrite(struct vnode *devvp, struct buf *bp)
{
	struct thread *td = curthread;
	struct vnode *bvp = bp->b_vp;
	// Writes to a snapshot's own file need no copies.
	if (bvp != nullptr && bvp != devvp && bvp->v_data != nullptr &&
	    (VTOI(bvp)->i_user_flags & FILE_SYS_SNAPSHOT))
		return 0;
	if (td->td_pflags & THREAD_COW_IN_PROGRESS)
		panic("ffs_copyonwrite: recursive call");
	mtx_lock(&devvp->v_interlock);
	struct ufs_snap_device *sn = devvp->v_rdev->cdev_snap_device;
	if (sn == nullptr || TAILQ_EMPTY(&sn->sn_snapshots)) {
		mtx_unlock(&devvp->v_interlock);
		return 0;
	}
	struct ufs_superblock *fs = TAILQ_FIRST(&sn->sn_snapshots)->i_superblock;
	// From sector to fragment to block: at 8 sectors per fragment and 8 fragments per block,
	// sector 640 is fragment 80, block 10.
	int64_t lbn = dbtofsb(fs, bp->b_blkno) >> fs->fs_frags_per_block_shift;
	if (snap_hint_hit(sn, lbn)) {
		mtx_unlock(&devvp->v_interlock);
		return 0;
	}
	// bp is already counted as running output though it has not started. Its share is given back
	// while this thread sleeps for the lock and makes copies, and every later way out must add it
	// again.
	int prev = td->td_pflags & THREAD_NO_RUNNING_BUF;
	long space = bp->b_runningbufspace;
	if (space != 0)
		runningbufwakeup(bp);
	// The last snapshot may have gone between the check above and getting the lock; then there is
	// nothing to copy and only the space is restored.
	if ((sn = snap_lock_device(devvp, true)) == nullptr) {
		if (space != 0) {
			bp->b_runningbufspace = space;
			runningbufspace += space;
		}
		return 0;
	}
	// Keeps the thread from being throttled on running output while it holds the lock all
	// snapshots share. The wait is made up for below, once the lock is released, unless the caller
	// had set the flag itself.
	td->td_pflags |= THREAD_NO_RUNNING_BUF;
	int launched = 0;
	int error = cow_walk(sn, bp, lbn, &launched);
	snap_unlock_device(sn);
	td->td_pflags = (td->td_pflags & ~THREAD_NO_RUNNING_BUF) | prev;
	if (launched && prev == 0)
		waitrunningbufspace();
	if (space != 0) {
		bp->b_runningbufspace = space;
		runningbufspace += space;
	}
	return error;
}

// A copy of a freed fragment run for snapshot ip (the first read from
// the disk, the others from it).
static int snapblkfree_copy(struct ufs_inode *ip, int64_t lbn, long size, uint32_t inum,
			    struct buf **savedp, struct ufs_inode **savedip)
{
	struct vnode *vp = ITOV(ip);
	struct ufs_superblock *fs = ip->i_superblock;
	struct buf *cbp;
	// The whole block is copied even when the freed run is shorter, because the snapshot keeps one
	// pointer per block. size serves only the message.
	int error = snap_alloc_copy(vp, lbn, &cbp);
	if (error != 0)
		return error;
	if (snapdebug)
		printf("%s%d lbn %jd %s %d size %ld to blkno %jd\n", "Copyonremove: snapino ",
		       (int)ip->i_inum, (intmax_t)lbn, "for inum", (int)inum, size,
		       (intmax_t)cbp->b_blkno);
	if (*savedp != nullptr) {
		bcopy((*savedp)->b_data, cbp->b_data, (size_t)fs->fs_block_size);
		(void)snap_write_copy(ip, cbp);
		return 0;
	}
	// The first good copy is not written here: it goes back through savedp as the source for later
	// snapshots, and ffs_snapblkfree writes it after its walk.
	if ((error = readblock(vp, cbp, lbn)) != 0) {
		snap_give_back(ip, lbn, cbp);
		return error;
	}
	*savedp = cbp;
	*savedip = ip;
	return 0;
}

// Offers a block about to be freed to the snapshots. Returns 1 when one of them took the block
// over, so the caller must not free it; 0 when freeing may go on; or an error.
int ffs_snapblkfree(struct ufs_superblock *fs, struct vnode *devvp, int64_t bno, long size,
		    uint32_t inum)
{
	int64_t lbn = bno >> fs->fs_frags_per_block_shift;
	mtx_lock(&devvp->v_interlock);
	// Passing false accepts a record with an empty list; the walk below then does nothing.
	struct ufs_snap_device *sn = snap_lock_device(devvp, false);
	if (sn == nullptr)
		return 0;
	struct buf *saved = nullptr;
	struct ufs_inode *ip, *savedip = nullptr;
	bool copied = false;
	int error = 0;
	TAILQ_FOREACH(ip, &sn->sn_snapshots, i_snap_link) {
		struct snap_slot s;
		if ((error = snap_lookup(ITOV(ip), lbn, 0, &s)) != 0)
			break;
		int64_t cur = snap_get(&s);
		// A whole block is claimed instead of copied: the snapshot's pointer is set to the block
		// itself. Its address and contents do not change, so nothing is read and the walk can end.
		// A shorter run cannot be claimed, as the rest of the block may belong to others, and is
		// copied.
		if (cur == 0 && size == fs->fs_block_size) {
			if (snapdebug)
				printf("%s %d lbn %jd from inum %d\n", "Grabonremove: snapino",
				       (int)ip->i_inum, (intmax_t)lbn, (int)inum);
			snap_set(&s, bno);
			// The claimed block now counts as the snapshot's own space, in 512-byte units.
			DIP_SET(ip, di_block_count, DIP(ip, di_block_count) + size / 512);
			ip->i_state |= INODE_CHANGED | INODE_UPDATED;
			snap_unlock_device(sn);
			return 1;
		}
		if (cur == 0) {
			snap_release(&s);
			if ((error = snapblkfree_copy(ip, lbn, size, inum, &saved, &savedip)) != 0)
				break;
			copied = true;
		} else if (cur == SNAP_BLK_SNAPFILE) {
			// A snapshot's own block that an older snapshot still
			// needs as part of a file: the pointers on disk are
			// damaged. The run stays allocated.
			if (copied) {
				snap_release(&s);
				ffs_fs_damaged(ip->i_mount_rec, inum,
					       "snapblkfree: inconsistent block type");
				error = EIO;
				break;
			}
			// The block stops being part of a snapshot file once freed, so the marker changes to
			// plain no-copy.
			snap_set(&s, SNAP_BLK_NOCOPY);
		} else {
			snap_release(&s);
		}
	}
	// Writes the copy that served as the source, also when a later snapshot failed.
	if (saved != nullptr)
		(void)snap_write_copy(savedip, saved);
	snap_unlock_device(sn);
	return error;
}

// A block pointer of a snapshot being removed (block n, pointer p): the
// markers become holes, claimed blocks go to the other snapshots.
extern "C++" {
template <typename Addr>
static void snapremove_ptr(struct ufs_inode *ip, struct vnode *devvp, int64_t n, Addr *p)
{
	struct ufs_superblock *fs = ip->i_superblock;
	int64_t v = *p;
	if (v == 0)
		return;
	if (v == SNAP_BLK_NOCOPY || v == SNAP_BLK_SNAPFILE) {
		*p = 0;
		return;
	}
	// A claimed block sits at its own place in the image, a copy elsewhere. With 8 fragments per
	// block, pointer 80 for block 10 is a claim; another address there is a private copy and stays
	// with the inode.
	if (v != n * fs->fs_frags_per_block)
		return;
	// Another snapshot may still need the claimed block. If one takes it, this inode must drop the
	// pointer and the space, or the block would have two owners; otherwise the pointer stays.
	if (ffs_snapblkfree(fs, devvp, v, fs->fs_block_size, ip->i_inum) == 1) {
		DIP_SET(ip, di_block_count, DIP(ip, di_block_count) - fs->fs_block_size / 512);
		*p = 0;
	}
}

template <typename Addr>
static void snapremove_blocks(struct vnode *vp, Addr *direct)
{
	struct ufs_inode *ip = VTOI(vp);
	struct ufs_superblock *fs = ip->i_superblock;
	struct vnode *devvp = ip->i_mount_rec->um_dev_vnode;
	// Block 0 cannot be a claim: its own address would be 0, which means a hole.
	for (int n = 1; n < UFS_NDADDR; n++)
		snapremove_ptr<Addr>(ip, devvp, n, &direct[n]);
	// Only the image's blocks can be claims; a damaged size reaches no
	// further than the volume.
	int64_t numblks = howmany(ip->i_size, (uint64_t)fs->fs_block_size);
	if (numblks > howmany(fs->fs_total_frags, fs->fs_frags_per_block))
		numblks = howmany(fs->fs_total_frags, fs->fs_frags_per_block);
	// Each step covers one lowest-level indirect block. A run whose indirect block cannot be had
	// is passed over, and the removal goes on with the next.
	for (int64_t m = UFS_NDADDR; m < numblks; m += fs->fs_ptrs_per_indir) {
		struct buf *ibp;
		if (ip->i_mount_rec->um_balloc(vp, lblktosize(fs, m), fs->fs_block_size, KERNCRED,
					       BA_METAONLY, &ibp) != 0)
			continue;
		int64_t last = fs->fs_total_frags - m <= fs->fs_ptrs_per_indir
				   ? fs->fs_total_frags - m
				   : fs->fs_ptrs_per_indir;
		for (int64_t loc = 0; loc < last; loc++)
			snapremove_ptr<Addr>(ip, devvp, m + loc, (Addr *)ibp->b_data + loc);
		// Writes the cleared pointers back and gives the buffer up.
		bawrite(ibp);
	}
}

} // extern "C++"

// Takes snapshot ip off the disk's list; frees the record with the last.
static void snap_unlist(struct ufs_inode *ip, struct vnode *devvp)
{
	// vp is held through the shared lock on entry and through its own lock on return. The own lock
	// is taken before the shared one is released, so vp is never unlocked in between.
	struct vnode *vp = ITOV(ip);
	struct thread *td = curthread;
	lockmgr(&vp->v_lock, LK_EXCLUSIVE, nullptr, td);
	mtx_lock(&devvp->v_interlock);
	struct ufs_snap_device *sn = devvp->v_rdev->cdev_snap_device;
	TAILQ_REMOVE(&sn->sn_snapshots, ip, i_snap_link);
	// TAILQ_REMOVE leaves the link as it was; a null tqe_prev is how ffs_snapremove and the mount
	// code tell that an inode is not listed.
	ip->i_snap_link.tqe_prev = nullptr;
	mtx_lock(&vp->v_interlock);
	vp->v_vnlock = &vp->v_lock;
	mtx_unlock(&vp->v_interlock);
	lockmgr(&sn->sn_shared_lock, LK_RELEASE, nullptr, td);
	if (!TAILQ_EMPTY(&sn->sn_snapshots)) {
		mtx_unlock(&devvp->v_interlock);
		return;
	}
	// The record is unhooked from the device under the interlock, so no new user can find it,
	// before it is taken apart.
	int64_t *list = sn->sn_hint_list;
	sn->sn_hint_list = nullptr;
	sn->sn_hint_count = 0;
	devvp->v_rdev->cdev_snap_device = nullptr;
	devvp->v_vflag &= ~VV_SNAPSHOT_COW;
	// Draining waits for the threads still holding or awaiting the lock. Those in snap_lock_device
	// then loop, find no record and leave, so the lock can be destroyed and the memory freed.
	lockmgr(&sn->sn_shared_lock, LK_DRAIN | LK_INTERLOCK, &devvp->v_interlock, td);
	lockmgr(&sn->sn_shared_lock, LK_RELEASE, nullptr, td);
	lockdestroy(&sn->sn_shared_lock);
	free(sn, M_UFSMNT);
	if (list != nullptr)
		free(list, M_UFSMNT);
}

void ffs_snapremove(struct vnode *vp)
{
	struct ufs_inode *ip = VTOI(vp);
	struct vnode *devvp = ip->i_mount_rec->um_dev_vnode;
	// Taken off the list before its blocks are offered, so that the walk in ffs_snapblkfree meets
	// only the other snapshots.
	if (ip->i_snap_link.tqe_prev != nullptr)
		snap_unlist(ip, devvp);
	if (I_IS_UFS1(ip))
		snapremove_blocks<int32_t>(vp, ip->i_disk_inode.din1->di_direct);
	else
		snapremove_blocks<int64_t>(vp, ip->i_disk_inode.din2->di_direct);
	// The flag is cleared in the inode and in its disk form, and the inode marked for writing;
	// from here it is an ordinary file.
	ip->i_user_flags &= ~FILE_SYS_SNAPSHOT;
	DIP_SET(ip, di_user_flags, ip->i_user_flags);
	ip->i_state |= INODE_CHANGED | INODE_UPDATED;
}

void ffs_snapgone(struct ufs_inode *ip)
{
	struct ufs_mount *ump = ip->i_mount_rec;
	struct vnode *devvp = ump->um_dev_vnode;
	struct ufs_snap_device *sn = devvp->v_rdev->cdev_snap_device;
	bool listed = false;
	if (sn != nullptr) {
		struct ufs_inode *xp;
		TAILQ_FOREACH(xp, &sn->sn_snapshots, i_snap_link)
			if (xp == ip)
				listed = true;
	}
	// The list holds a reference on each snapshot's vnode, taken at mount; it is dropped here only
	// if the inode is really listed.
	if (listed)
		vrele(ITOV(ip));
	else if (snapdebug)
		printf("ffs_snapgone: lost snapshot vnode %d\n", (int)ip->i_inum);
	// The mount's lock covers the slot array and the modified mark, which gets the changed
	// superblock written.
	UFS_LOCK(ump);
	snap_slot_remove(ip->i_superblock, ip->i_inum);
	ump->um_superblock->fs_modified = 1;
	UFS_UNLOCK(ump);
}

// The disk's record, made when missing, and vp switched to its lock
// (held exclusively on return). *fresh tells whether it was made here or
// had no snapshots.
struct ufs_snap_device *snap_attach(struct vnode *devvp, struct vnode *vp, bool *fresh)
{
	struct thread *td = curthread;
	mtx_lock(&devvp->v_interlock);
	struct ufs_snap_device *sn = devvp->v_rdev->cdev_snap_device;
	*fresh = sn == nullptr || TAILQ_EMPTY(&sn->sn_snapshots);
	mtx_unlock(&devvp->v_interlock);
	bool made = false;
	if (sn == nullptr) {
		// The allocation may sleep, so the interlock was given up before it.
		sn = (struct ufs_snap_device *)malloc(sizeof(*sn), M_UFSMNT, M_WAITOK | M_ZERO);
		TAILQ_INIT(&sn->sn_snapshots);
		// All snapshot vnodes of the disk share this lock, so a thread locking a second snapshot
		// takes it again; hence LK_CANRECURSE.
		lockinit(&sn->sn_shared_lock, PRI_MIN_KERN + 16, "snaplk", hz / 20 + 1, LK_CANRECURSE | LK_NOSHARE);
		made = true;
	}
	mtx_lock(&vp->v_interlock);
	vp->v_vnlock = &sn->sn_shared_lock;
	if (made) {
		mtx_lock(&devvp->v_interlock);
		devvp->v_rdev->cdev_snap_device = sn;
		mtx_unlock(&devvp->v_interlock);
	}
	// The new lock is taken while the old one is still held, then the threads waiting on the old
	// lock are moved over, and only then is it released. In another order a waiter could get vp
	// through a lock that no longer protects it.
	lockmgr(vp->v_vnlock, LK_EXCLUSIVE | LK_INTERLOCK, &vp->v_interlock, td);
	transferlockers(&vp->v_lock, vp->v_vnlock);
	lockmgr(&vp->v_lock, LK_RELEASE, nullptr, td);
	return sn;
}

// Reads and checks the newest snapshot's hints list; 0 with the list.
static int snap_read_hints(struct vnode *vp, int64_t **listp, int64_t *countp)
{
	struct ufs_inode *ip = VTOI(vp);
	struct ufs_superblock *fs = ip->i_superblock;
	struct thread *td = curthread;
	int64_t numblks = howmany(fs->fs_total_frags, fs->fs_frags_per_block);
	// The list lies right behind the image, whose size is rounded up to whole blocks: 1003
	// fragments at 8 per block make 126 blocks, so it starts at byte 126 times the block size.
	off_t at = (off_t)lblktosize(fs, numblks);
	int64_t count = 0;
	int resid;
	int error = vn_rdwr(UIO_READ, vp, &count, sizeof(count), at, UIO_SYSSPACE, IO_NODELOCKED | IO_UNIT,
			    td->td_ucred, NOCRED, &resid, td);
	if (error == 0 && resid != 0)
		error = EIO;
	int64_t room = (int64_t)ip->i_size - at;
	// The count comes from the disk and sizes the allocation, so it must fit in the part of the
	// file behind the image. At least 1 is needed because the count itself is entry 0.
	if (error == 0 && (count < 1 || count > room / 8))
		error = EINVAL;
	if (error != 0) {
		printf("ffs_snapshot_mount: read_1 failed %d\n", error);
		return error;
	}
	auto *list = (int64_t *)malloc((size_t)count * 8, M_UFSMNT, M_WAITOK);
	// Reads from the same offset again, so list[0] is the count and the block numbers start at
	// list[1].
	error = vn_rdwr(UIO_READ, vp, list, (int)(count * 8), at, UIO_SYSSPACE,
			IO_NODELOCKED | IO_UNIT, td->td_ucred, NOCRED, &resid, td);
	if (error == 0 && (resid != 0 || !ffs_snap_hints_ok(list, count, room)))
		error = EINVAL;
	if (error != 0) {
		printf("ffs_snapshot_mount: read_2 failed %d\n", error);
		free(list, M_UFSMNT);
		return error;
	}
	*listp = list;
	*countp = count;
	return 0;
}

// Slot i of the superblock: 1 when kept on the disk's list (vp returned
// unlocked with the list's reference), 0 when dropped, -1 when skipped.
static int snap_mount_one(struct mount *mp, int slot, struct vnode **vpp)
{
	struct ufs_mount *ump = VFSTOUFS(mp);
	struct ufs_superblock *fs = ump->um_superblock;
	struct vnode *devvp = ump->um_dev_vnode, *vp;
	struct thread *td = curthread;
	int error = mp->mnt_op->vfs_vget(mp, fs->fs_snapshot_inodes[slot], LK_EXCLUSIVE, &vp);
	if (error != 0) {
		printf("ffs_snapshot_mount: vget failed %d\n", error);
		return -1;
	}
	struct ufs_inode *ip = VTOI(vp);
	int64_t numblks = howmany(fs->fs_total_frags, fs->fs_frags_per_block);
	// A file that ends exactly with the image has no room for the hints list behind it.
	bool oldfmt = vp->v_type == VREG && ip->i_size == (uint64_t)lblktosize(fs, numblks);
	// Only a regular file can be one: a damaged volume may flag anything.
	if (!(ip->i_user_flags & FILE_SYS_SNAPSHOT) || vp->v_type != VREG || oldfmt) {
		if (oldfmt) {
			(void)VTOI(vp)->i_mount_rec->um_truncate(vp, 0, 0, NOCRED, td);
			(void)VTOI(vp)->i_mount_rec->um_syncvnode(vp, MNT_WAIT);
		}
		printf("ffs_snapshot_mount: %s inode %d\n", oldfmt ? "old format snapshot" : "non-snapshot",
		       (int)ip->i_inum);
		vput(vp);
		// Removing the slot moves the later ones down, so the caller must look at the same index
		// again.
		snap_slot_remove(fs, fs->fs_snapshot_inodes[slot]);
		fs->fs_modified = 1;
		return 0;
	}
	bool fresh;
	struct ufs_snap_device *sn = snap_attach(devvp, vp, &fresh);
	mtx_lock(&devvp->v_interlock);
	if (ip->i_snap_link.tqe_prev != nullptr)
		panic("ffs_snapshot_mount: %d already on list", (int)ip->i_inum);
	// Added at the tail, so the list keeps the order of the superblock's slots.
	TAILQ_INSERT_TAIL(&sn->sn_snapshots, ip, i_snap_link);
	vp->v_vflag |= VV_SYSTEM;
	mtx_unlock(&devvp->v_interlock);
	// Only the lock is given up; the reference from vfs_vget stays with the list until
	// ffs_snapgone or unmount drops it.
	VOP_UNLOCK(vp, 0, td);
	*vpp = vp;
	return 1;
}

void ffs_snapshot_mount(struct mount *mp)
{
	struct ufs_mount *ump = VFSTOUFS(mp);
	struct ufs_superblock *fs = ump->um_superblock;
	struct vnode *devvp = ump->um_dev_vnode, *last = nullptr;
	struct thread *td = curthread;
	mp->mnt_stat.f_iosize = (uint64_t)fs->fs_block_size;
	// A dropped slot (0) does not advance the index, since the next entry has moved into it; a
	// skipped one (-1) does, or the loop would try it for ever.
	for (int slot = 0; slot < UFS_MAXSNAP && fs->fs_snapshot_inodes[slot] != 0;) {
		struct vnode *vp;
		int r = snap_mount_one(mp, slot, &vp);
		if (r == 0)
			continue;
		if (r == 1)
			last = vp;
		slot++;
	}
	if (last == nullptr)
		return;
	// Only the last snapshot kept supplies the hints list, and it must be locked for the reads,
	// which are done with IO_NODELOCKED.
	vn_lock(last, LK_EXCLUSIVE | LK_RETRY, td);
	int64_t *list = nullptr, count = 0;
	int error = snap_read_hints(last, &list, &count);
	VOP_UNLOCK(last, 0, td);
	mtx_lock(&devvp->v_interlock);
	struct ufs_snap_device *sn = devvp->v_rdev->cdev_snap_device;
	// The record now owns the list; snap_unlist or the unmount frees it.
	if (error == 0) {
		sn->sn_hint_count = count;
		sn->sn_hint_list = list;
	}
	// Without hints every write is still checked against the snapshots.
	devvp->v_vflag |= VV_SNAPSHOT_COW;
	mtx_unlock(&devvp->v_interlock);
}

void ffs_snapshot_unmount(struct mount *mp)
{
	struct ufs_mount *ump = VFSTOUFS(mp);
	struct vnode *devvp = ump->um_dev_vnode;
	mtx_lock(&devvp->v_interlock);
	struct ufs_snap_device *sn = devvp->v_rdev->cdev_snap_device;
	if (sn == nullptr) {
		devvp->v_vflag &= ~VV_SNAPSHOT_COW;
		mtx_unlock(&devvp->v_interlock);
		return;
	}
	struct ufs_inode *xp;
	// Takes the first entry afresh each round, because the interlock is dropped inside the loop
	// and the list may change.
	while ((xp = TAILQ_FIRST(&sn->sn_snapshots)) != nullptr) {
		struct vnode *vp = ITOV(xp);
		mtx_lock(&vp->v_interlock);
		// The vnode outlives the record, so it must go back to its own lock before the shared one
		// is destroyed.
		vp->v_vnlock = &vp->v_lock;
		mtx_unlock(&vp->v_interlock);
		TAILQ_REMOVE(&sn->sn_snapshots, xp, i_snap_link);
		xp->i_snap_link.tqe_prev = nullptr;
		// vrele may sleep, so it is called without the interlock. For a snapshot with no links
		// left the list's reference is not dropped here; ffs_snapgone does that.
		if (xp->i_eff_links > 0) {
			mtx_unlock(&devvp->v_interlock);
			vrele(vp);
			mtx_lock(&devvp->v_interlock);
		}
	}
	// Unhooked under the interlock first, so later writes find no record before its memory is
	// freed.
	devvp->v_rdev->cdev_snap_device = nullptr;
	devvp->v_vflag &= ~VV_SNAPSHOT_COW;
	mtx_unlock(&devvp->v_interlock);
	if (sn->sn_hint_list != nullptr)
		free(sn->sn_hint_list, M_UFSMNT);
	sn->sn_hint_list = nullptr;
	sn->sn_hint_count = 0;
	lockdestroy(&sn->sn_shared_lock);
	free(sn, M_UFSMNT);
}

} // extern "C"
