// A snapshot's pointer for a block and the direct disk read that fills
// copies: below the copy-on-write and the accounting walks that use them.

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

// Finds the snapshot's pointer for block lbn: in the inode for direct blocks, else in an indirect
// buffer from um_balloc. On success exactly one of p32 and p64 is set, and the caller must end
// with snap_set or snap_release so that buffer is given up.
int snap_lookup(struct vnode *vp, int64_t lbn, int flags, struct snap_slot *s)
{
	struct ufs_inode *ip = VTOI(vp);
	struct ufs_superblock *fs = ip->i_superblock;
	s->ibp = nullptr;
	s->ip = ip;
	s->p32 = nullptr;
	s->p64 = nullptr;
	if (lbn < UFS_NDADDR) {
		if (I_IS_UFS1(ip))
			s->p32 = &ip->i_disk_inode.din1->di_direct[lbn];
		else
			s->p64 = &ip->i_disk_inode.din2->di_direct[lbn];
		return 0;
	}
	struct thread *td = curthread;
	// ffs_copyonwrite panics when entered with this flag set; the old state is restored so nested
	// users keep theirs.
	int saved = td->td_pflags & THREAD_COW_IN_PROGRESS;
	td->td_pflags |= THREAD_COW_IN_PROGRESS;
	int error = ip->i_mount_rec->um_balloc(vp, lblktosize(fs, lbn), fs->fs_block_size, KERNCRED,
					       flags | BA_METAONLY, &s->ibp);
	td->td_pflags = (td->td_pflags & ~THREAD_COW_IN_PROGRESS) | saved;
	if (error != 0)
		return error;
	// Indirect blocks cover equal runs counted from the first non-direct block: with 12 direct and
	// 2048 per block, lbn 5000 is index 4988 % 2048 = 892.
	int64_t idx = (lbn - UFS_NDADDR) % fs->fs_ptrs_per_indir;
	if (I_IS_UFS1(ip))
		s->p32 = (int32_t *)s->ibp->b_data + idx;
	else
		s->p64 = (int64_t *)s->ibp->b_data + idx;
	return 0;
}

int64_t snap_get(const struct snap_slot *s)
{
	return s->p32 != nullptr ? (int64_t)*s->p32 : *s->p64;
}

// Sets the pointer; a direct one marks the inode, an indirect buffer is
// written delayed.
void snap_set(struct snap_slot *s, int64_t v)
{
	if (s->p32 != nullptr)
		*s->p32 = (int32_t)v;
	else
		*s->p64 = v;
	if (s->ibp == nullptr) {
		s->ip->i_state |= INODE_CHANGED | INODE_UPDATED;
	} else {
		// The delayed write gives the buffer up, so ibp is cleared and a later snap_release does
		// nothing.
		bdwrite(s->ibp);
		s->ibp = nullptr;
	}
}

void snap_release(struct snap_slot *s)
{
	if (s->ibp != nullptr)
		bqrelse(s->ibp);
	s->ibp = nullptr;
}

// Allocates the snapshot's block lbn. The buffer does not hold the copy yet; the caller fills it
// with readblock or from another copy.
int snap_alloc_copy(struct vnode *vp, int64_t lbn, struct buf **bpp)
{
	struct ufs_inode *ip = VTOI(vp);
	struct ufs_superblock *fs = ip->i_superblock;
	struct thread *td = curthread;
	int saved = td->td_pflags & THREAD_COW_IN_PROGRESS;
	td->td_pflags |= THREAD_COW_IN_PROGRESS;
	int error = ip->i_mount_rec->um_balloc(vp, lblktosize(fs, lbn), fs->fs_block_size, KERNCRED,
					       0, bpp);
	td->td_pflags = (td->td_pflags & ~THREAD_COW_IN_PROGRESS) | saved;
	return error;
}

// A read fault the host cases inject (0: none).
int snap_readblock_fault;

// Reads volume block lbn into bp straight from the disk, past the snapshot's own pointers. The
// caller keeps the buffer, also on error.
int readblock(struct vnode *vp, struct buf *bp, int64_t lbn)
{
	struct ufs_inode *ip = VTOI(vp);
	struct ufs_superblock *fs = ip->i_superblock;
	if (snap_readblock_fault != 0) {
		bp->b_error = snap_readblock_fault;
		return bp->b_error;
	}
	struct bio *bip = g_alloc_bio();
	bip->bio_cmd = BIO_READ;
	// With 8 fragments of 4096 bytes per block, lbn 10 is fragment 80, sector 640, byte 327680.
	bip->bio_offset = (off_t)fsbtodb(fs, lbn << fs->fs_frags_per_block_shift) * 512;
	bip->bio_data = bp->b_data;
	bip->bio_length = bp->b_bcount;
	bip->bio_done = nullptr;
	g_io_request(bip, (struct g_consumer *)ip->i_mount_rec->um_dev_vnode->v_bufobj.bo_private);
	int error = biowait(bip, "snaprdb");
	bp->b_error = error;
	g_destroy_bio(bip);
	return error;
}

} // extern "C"
