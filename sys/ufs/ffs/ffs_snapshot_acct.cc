// Snapshot block accounting: the expunge walk that takes an inode out of a
// snapshot's view with its accounting callbacks.

#include "sys/types.h"
#include "sys/bio.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "geom/geom.h"
#include "ufs/ffs/fs.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/ffs_snapshot.h"
#include "ufs/ffs/ffs_snapshot_int.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"

extern "C" {

// ---- Callbacks ---------------------------------------------------------------------

extern "C++" {
// Marks the blocks of a pointer range with expungetype in the pointers of the snapshot vp. An
// address is a fragment number; shifted down it gives the volume's block number, which is also the
// snapshot's logical block: with 8 fragments per block, 83 gives 10. Holes and both markers (0, 1
// and 2) are skipped. Blocks marked before an error stay marked.
template <typename Addr>
static int snapacct(struct vnode *vp, void *first, void *end, struct ufs_superblock *fs, int64_t,
		    int expungetype)
{
	const char *bad = sizeof(Addr) == 4 ? "snapacct_ufs1: bad block" : "snapacct_ufs2: bad block";
	struct ufs_inode *sip = VTOI(vp);
	for (Addr *bp = (Addr *)first; bp < (Addr *)end; bp++) {
		int64_t p = *bp;
		if (p <= SNAP_BLK_SNAPFILE)
			continue;
		// The pointers come from the disk: one past the volume, or one
		// to a block already accounted for (a block two files claim),
		// is a damaged volume, not a reason to stop the machine.
		if (p >= fs->fs_total_frags) {
			ffs_fs_damaged(sip->i_mount_rec, sip->i_inum, bad);
			return EIO;
		}
		int64_t lbn = p >> fs->fs_frags_per_block_shift;
		struct snap_slot s;
		int error = snap_lookup(vp, lbn, 0, &s);
		if (error != 0)
			return error;
		int64_t cur = snap_get(&s);
		// A block already marked no-copy keeps that marker when a snapshot file is expunged and
		// does not count as claimed twice. Only the indirect buffer, if the slot has one, must be
		// given up.
		if (expungetype == SNAP_BLK_SNAPFILE && cur == SNAP_BLK_NOCOPY) {
			if (s.ibp != nullptr)
				brelse(s.ibp);
			continue;
		}
		if (cur != 0) {
			snap_release(&s);
			ffs_fs_damaged(sip->i_mount_rec, sip->i_inum, bad);
			return EIO;
		}
		// snap_set also gives up the slot's buffer, so no release follows it.
		snap_set(&s, expungetype);
	}
	return 0;
}

} // extern "C++"

extern "C++" {
// Frees the blocks of a pointer range through ffs_blkfree, which is handed the snapshot's vnode
// rather than the disk's. lblkno is the file block of the first pointer, or -1 when the range
// points to indirect blocks, which have no file block to record.
template <typename Addr>
static int mapacct(struct vnode *vp, void *first, void *end, struct ufs_superblock *fs,
		   int64_t lblkno, int expungetype)
{
	struct ufs_inode *ip = VTOI(vp);
	uint32_t inum = ip->i_inum;
	bool recording = lblkno != -1;
	for (Addr *bp = (Addr *)first; bp < (Addr *)end; bp++, lblkno++) {
		int64_t p = *bp;
		if (p == 0 || p == SNAP_BLK_NOCOPY)
			continue;
		if (recording && expungetype == SNAP_BLK_SNAPFILE && p != SNAP_BLK_SNAPFILE) {
			// i_snap_blocklist serves as a moving cursor: each recorded file block is stored and
			// the advanced pointer put back, so the next range continues where this one ended.
			// Whoever starts the walk must have pointed it at enough room.
			auto *cursor = (int64_t *)ip->i_snap_blocklist;
			*cursor++ = lblkno;
			ip->i_snap_blocklist = cursor;
		}
		// The marker replaced the address, but such a block sits at its own place in the image, so
		// the address comes from the file block: block 40 with 8 fragments per block is fragment
		// 320.
		if (p == SNAP_BLK_SNAPFILE)
			p = lblkno * fs->fs_frags_per_block;
		ffs_blkfree(ip->i_mount_rec, fs, vp, p, fs->fs_block_size, inum);
	}
	return 0;
}

} // extern "C++"

// The wrappers fix the pointer width, which the void pointers of snap_acct_fn do not carry. The
// callback must match the volume's format, or the range would be split into wrong addresses.
int snapacct_ufs1(struct vnode *vp, void *f, void *e, struct ufs_superblock *fs, int64_t l, int t)
{
	return snapacct<int32_t>(vp, f, e, fs, l, t);
}

int snapacct_ufs2(struct vnode *vp, void *f, void *e, struct ufs_superblock *fs, int64_t l, int t)
{
	return snapacct<int64_t>(vp, f, e, fs, l, t);
}

int mapacct_ufs1(struct vnode *vp, void *f, void *e, struct ufs_superblock *fs, int64_t l, int t)
{
	return mapacct<int32_t>(vp, f, e, fs, l, t);
}

int mapacct_ufs2(struct vnode *vp, void *f, void *e, struct ufs_superblock *fs, int64_t l, int t)
{
	return mapacct<int64_t>(vp, f, e, fs, l, t);
}

// Marks the whole range before freeing it, so a damaged pointer found by snapacct stops the work
// before a block of this range is freed.
int fullacct_ufs1(struct vnode *vp, void *f, void *e, struct ufs_superblock *fs, int64_t l, int t)
{
	int error = snapacct_ufs1(vp, f, e, fs, l, t);
	return error != 0 ? error : mapacct_ufs1(vp, f, e, fs, l, t);
}

int fullacct_ufs2(struct vnode *vp, void *f, void *e, struct ufs_superblock *fs, int64_t l, int t)
{
	int error = snapacct_ufs2(vp, f, e, fs, l, t);
	return error != 0 ? error : mapacct_ufs2(vp, f, e, fs, l, t);
}

// ---- The indirect walk -----------------------------------------------------------------

extern "C++" {
// Accounts for what one indirect block of cancelvp maps, then recurses. level is 0 when its
// pointers lead to data; lbn is its own negative block number, rlbn the first file block it maps,
// remblks the file blocks left from there, and blksperindir the file blocks behind each of its
// pointers.
template <typename Addr>
static int indiracct(struct vnode *snapvp, struct vnode *cancelvp, int level, int64_t blkno,
		     int64_t lbn, int64_t rlbn, int64_t remblks, int64_t blksperindir,
		     struct ufs_superblock *fs, snap_acct_fn acctfunc, int expungetype)
{
	const bool one = sizeof(Addr) == 4;
	// A hole is normal in an ordinary file and covers its whole subtree; for a snapshot file it
	// falls through to the damage report.
	if (blkno == 0 && expungetype == SNAP_BLK_NOCOPY)
		return 0;
	// An older snapshot without the indirect block its size needs, or an
	// indirect pointer past the volume: the disk is damaged.
	if (blkno <= 0 || blkno >= fs->fs_total_frags) {
		struct ufs_inode *sip = VTOI(snapvp);
		ffs_fs_damaged(sip->i_mount_rec, sip->i_inum,
			       blkno == 0 ? (one ? "indiracct_ufs1: missing indir"
						 : "indiracct_ufs2: missing indir")
					  : (one ? "indiracct_ufs1: bad block" : "indiracct_ufs2: bad block"));
		return EIO;
	}
	struct ufs_indir indirs[UFS_NIADDR + 2];
	int num;
	// Cross-checks the caller's arithmetic: the path to rlbn must pass through lbn at this level,
	// or the wrong block would be expunged.
	int error = ufs_getlbns(cancelvp, rlbn, indirs, &num);
	if (error != 0)
		return error;
	if (num < 2 || indirs[num - 1 - level].in_lbn != lbn)
		panic(one ? "indiracct_ufs1: botched params" : "indiracct_ufs2: botched params");
	struct buf *bp = getblk(cancelvp, lbn, fs->fs_block_size, 0, 0, 0);
	if (bp == nullptr)
		return EIO;
	// A buffer fresh from getblk does not know its disk address yet. The read is needed only when
	// the cache holds neither valid nor dirty contents, which may be newer than the disk.
	bp->b_blkno = fsbtodb(fs, blkno);
	if ((bp->b_flags & (B_DONE | B_DELWRI)) == 0 &&
	    (error = readblock(cancelvp, bp, blkno >> fs->fs_frags_per_block_shift)) != 0) {
		brelse(bp);
		return error;
	}
	// Only pointers within the file's size count: 5000 blocks left at 2048 per pointer gives 3
	// pointers.
	int64_t last = howmany(remblks, blksperindir);
	if (last > fs->fs_ptrs_per_indir)
		last = fs->fs_ptrs_per_indir;
	// The pointers are copied so the buffer can be released before the callback and the deeper
	// levels take buffers of their own.
	auto *bap = (Addr *)malloc((size_t)fs->fs_block_size, M_DEVBUF, M_WAITOK);
	bcopy(bp->b_data, bap, (size_t)fs->fs_block_size);
	bqrelse(bp);
	error = acctfunc(snapvp, &bap[0], &bap[last], fs, level == 0 ? rlbn : -1, expungetype);
	if (error == 0 && level != 0) {
		// The first child is numbered one above its parent and later ones step down by the blocks
		// each covers. With 12 direct pointers and 2048 per indirect block, the double indirect
		// block is -2061 and its children are -2060, -4108 and so on, each the negative of the
		// first file block it maps.
		int64_t subblksperindir = blksperindir / fs->fs_ptrs_per_indir;
		lbn++;
		for (int64_t i = 0; i < last; i++) {
			error = indiracct<Addr>(snapvp, cancelvp, level - 1, bap[i], lbn, rlbn, remblks,
						subblksperindir, fs, acctfunc, expungetype);
			if (error != 0)
				break;
			rlbn += blksperindir;
			lbn -= blksperindir;
			remblks -= blksperindir;
		}
	}
	free(bap, M_DEVBUF);
	return error;
}

} // extern "C++"

int indiracct_ufs1(struct vnode *snapvp, struct vnode *cancelvp, int level, int32_t blkno,
		   int64_t lbn, int64_t rlbn, int64_t remblks, int64_t blksperindir,
		   struct ufs_superblock *fs, snap_acct_fn acctfunc, int expungetype)
{
	return indiracct<int32_t>(snapvp, cancelvp, level, blkno, lbn, rlbn, remblks, blksperindir,
				  fs, acctfunc, expungetype);
}

int indiracct_ufs2(struct vnode *snapvp, struct vnode *cancelvp, int level, int64_t blkno,
		   int64_t lbn, int64_t rlbn, int64_t remblks, int64_t blksperindir,
		   struct ufs_superblock *fs, snap_acct_fn acctfunc, int expungetype)
{
	return indiracct<int64_t>(snapvp, cancelvp, level, blkno, lbn, rlbn, remblks, blksperindir,
				  fs, acctfunc, expungetype);
}

// ---- Expunge ---------------------------------------------------------------------------

// The snapshot's copy of the inode block holding cancelip, read or made.
static int expunge_inode_block(struct vnode *snapvp, struct ufs_inode *cancelip,
			       struct ufs_superblock *fs, struct buf **bpp)
{
	struct ufs_inode *sip = VTOI(snapvp);
	int64_t lbn = ino_to_fsba(fs, cancelip->i_inum) >> fs->fs_frags_per_block_shift;
	struct snap_slot s;
	int error = snap_lookup(snapvp, lbn, 0, &s);
	if (error != 0)
		return error;
	int64_t blkno = snap_get(&s);
	snap_release(&s);
	if (blkno != 0) {
		error = bread(snapvp, lbn, fs->fs_block_size, KERNCRED, bpp);
	} else {
		error = snap_alloc_copy(snapvp, lbn, bpp);
		if (error == 0)
			error = readblock(snapvp, *bpp, lbn);
	}
	(void)sip;
	// Relies on the caller having set *bpp to null, since a failed allocation may not have stored
	// a buffer there.
	if (error != 0 && *bpp != nullptr) {
		brelse(*bpp);
		*bpp = nullptr;
	}
	return error;
}

extern "C++" {
// Empties cancelip's inode in the snapshot's copy, then walks the live inode's pointers with
// acctfunc: direct, indirect, and what the indirect blocks map. An error on the way does not undo
// the steps already taken.
template <typename Dinode, typename Addr>
static int expunge(struct vnode *snapvp, struct ufs_inode *cancelip, struct ufs_superblock *fs,
		   snap_acct_fn acctfunc, int expungetype, Dinode *live)
{
	const bool one = sizeof(Addr) == 4;
	struct buf *bp = nullptr;
	struct thread *td = curthread;
	// The earlier state of the flag is saved and put back, not just cleared, because a caller may
	// already have set it.
	int saved = td->td_pflags & THREAD_COW_IN_PROGRESS;
	td->td_pflags |= THREAD_COW_IN_PROGRESS;
	int error = expunge_inode_block(snapvp, cancelip, fs, &bp);
	td->td_pflags = (td->td_pflags & ~THREAD_COW_IN_PROGRESS) | saved;
	if (error != 0)
		return error;
	Dinode *dip = (Dinode *)bp->b_data + ino_to_fsbo(fs, cancelip->i_inum);
	// With mode 0 the inode reads as unallocated in the snapshot. An expunged snapshot file keeps
	// its mode and becomes an empty file without the snapshot flag.
	if (expungetype == SNAP_BLK_NOCOPY)
		dip->di_file_mode = 0;
	dip->di_byte_size = 0;
	dip->di_block_count = 0;
	dip->di_user_flags &= ~FILE_SYS_SNAPSHOT;
	// One clear covers both arrays, so di_indirect must directly follow di_direct in the disk
	// inode.
	bzero(&dip->di_direct[0], (UFS_NDADDR + UFS_NIADDR) * sizeof(Addr));
	// Gives the buffer up; dip must not be used after this.
	bdwrite(bp);
	error = acctfunc(snapvp, &live->di_direct[0], &live->di_direct[UFS_NDADDR], fs, 0,
			 expungetype);
	if (error != 0)
		return error;
	error = acctfunc(snapvp, &live->di_indirect[0], &live->di_indirect[UFS_NIADDR], fs, -1,
			 expungetype);
	if (error != 0)
		return error;
	// Counts file blocks beyond the direct ones: 100 blocks with 12 direct pointers leaves 88.
	// Zero or less skips the indirect walk.
	int64_t remblks = (int64_t)howmany(cancelip->i_size, (uint64_t)fs->fs_block_size) -
			  UFS_NDADDR;
	int64_t lbn = -UFS_NDADDR, rlbn = UFS_NDADDR, blksperindir = 1;
	for (int i = 0; i < UFS_NIADDR && remblks > 0; i++) {
		error = indiracct<Addr>(snapvp, ITOV(cancelip), i, live->di_indirect[i], lbn, rlbn,
					remblks, blksperindir, fs, acctfunc, expungetype);
		if (error != 0)
			return error;
		// Moves on to the next deeper tree: from -12 and file block 12, with 2048 pointers per
		// block, to -2061 and file block 2060.
		blksperindir *= fs->fs_ptrs_per_indir;
		remblks -= blksperindir;
		lbn -= blksperindir + 1;
		rlbn += blksperindir;
	}
	(void)one;
	return 0;
}

} // extern "C++"

int expunge_ufs1(struct vnode *snapvp, struct ufs_inode *cancelip, struct ufs_superblock *fs,
		 snap_acct_fn acctfunc, int expungetype)
{
	return expunge<struct ufs1_disk_inode, int32_t>(snapvp, cancelip, fs, acctfunc, expungetype,
							 cancelip->i_disk_inode.din1);
}

int expunge_ufs2(struct vnode *snapvp, struct ufs_inode *cancelip, struct ufs_superblock *fs,
		 snap_acct_fn acctfunc, int expungetype)
{
	return expunge<struct ufs2_disk_inode, int64_t>(snapvp, cancelip, fs, acctfunc, expungetype,
							 cancelip->i_disk_inode.din2);
}

} // extern "C"
