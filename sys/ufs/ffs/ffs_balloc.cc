// Block lookup for writes, in the form that writes only where blocks are
// already allocated: a request inside an allocated block (or fragment
// run large enough) gets the block's buffer; one that would need a new
// block, a longer fragment run or a new indirect block fails with ENOSPC.
// Truncation in the same form only moves the size where no block is
// freed.

#include "sys/types.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "vm/vnode_pager.h"
#include "ufs/ffs/fs.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"

extern "C" {

static int ffs_balloc_allocated(struct vnode *vp, int64_t startoffset, int size,
				struct ucred *cred, int flags, struct buf **bpp)
{
	struct ufs_inode *ip = VTOI(vp);
	struct ufs_superblock *fs = ip->i_superblock;
	int64_t lbn = lblkno(fs, startoffset);
	int64_t end = blkoff(fs, startoffset) + size;
	*bpp = nullptr;
	if (lbn < 0 || end > fs->fs_block_size)
		return EFBIG;
	// A last block held as a fragment run must grow to a whole block first.
	if (ip->i_size > 0) {
		int64_t last = lblkno(fs, ip->i_size - 1);
		if (last < lbn && last < UFS_NDADDR &&
		    blksize(fs, ip->i_size, last) < fs->fs_block_size)
			return ENOSPC;
	}
	int64_t daddr;
	int error = ufs_bmaparray(vp, lbn, &daddr, nullptr, nullptr, nullptr);
	if (error != 0)
		return error;
	if (daddr == -1)
		return ENOSPC;
	int64_t osize = blksize(fs, ip->i_size, lbn);
	int64_t nsize = osize;
	if (lbn < UFS_NDADDR && (uint64_t)lblktosize(fs, lbn) + (uint64_t)end > ip->i_size &&
	    osize < fs->fs_block_size) {
		nsize = fragroundup(fs, end);
		if (nsize < osize)
			nsize = osize;
	}
	if (osize == 0 || nsize > osize)
		return ENOSPC;
	struct buf *bp;
	if ((flags & BA_CLRBUF) || end < osize) {
		error = bread(vp, lbn, (int)osize, cred, &bp);
		if (error != 0) {
			brelse(bp);
			return error;
		}
	} else {
		bp = getblk(vp, lbn, (int)osize, 0, 0, 0);
		bp->b_blkno = daddr;
	}
	*bpp = bp;
	return 0;
}

int ffs_balloc_ufs1(struct vnode *vp, int64_t startoffset, int size, struct ucred *cred,
		    int flags, struct buf **bpp)
{
	return ffs_balloc_allocated(vp, startoffset, size, cred, flags, bpp);
}

int ffs_balloc_ufs2(struct vnode *vp, int64_t startoffset, int size, struct ucred *cred,
		    int flags, struct buf **bpp)
{
	return ffs_balloc_allocated(vp, startoffset, size, cred, flags, bpp);
}

int ffs_truncate(struct vnode *vp, int64_t length, int flags, struct ucred *, struct thread *)
{
	struct ufs_inode *ip = VTOI(vp);
	struct ufs_superblock *fs = ip->i_superblock;
	if (length < 0)
		return EINVAL;
	if (flags & IO_EXT)
		return ip->i_mount_rec->um_fs_kind == UFS_KIND_2 &&
			       ip->i_disk_inode.din2->di_ext_size != 0
			   ? EOPNOTSUPP
			   : 0;
	if ((uint64_t)length == ip->i_size) {
		ip->i_state |= INODE_CHANGED | INODE_UPDATED;
		return ffs_update(vp, 0);
	}
	// Only a shrink that keeps every block and fragment it had.
	int64_t oldblocks = howmany((int64_t)ip->i_size, fs->fs_block_size);
	int64_t newblocks = howmany(length, fs->fs_block_size);
	if ((uint64_t)length > ip->i_size || oldblocks != newblocks ||
	    (newblocks > 0 && blksize(fs, length, newblocks - 1) !=
				  blksize(fs, ip->i_size, newblocks - 1)))
		return EOPNOTSUPP;
	int64_t off = blkoff(fs, length);
	if (off != 0) {
		struct buf *bp;
		int error = bread(vp, lblkno(fs, length), (int)blksize(fs, ip->i_size,
								    lblkno(fs, length)),
				  NOCRED, &bp);
		if (error != 0) {
			brelse(bp);
			return error;
		}
		bzero(bp->b_data + off, (size_t)(bp->b_bcount - off));
		bdwrite(bp);
	}
	ip->i_size = (uint64_t)length;
	DIP_SET(ip, di_byte_size, (uint64_t)length);
	vnode_pager_setsize(vp, length);
	ip->i_state |= INODE_CHANGED | INODE_UPDATED;
	return ffs_update(vp, (flags & IO_SYNC) ? 1 : 0);
}

} // extern "C"
