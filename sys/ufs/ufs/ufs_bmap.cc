// The block map: a file's logical block to its device block through the
// direct and indirect addresses of the inode, with the contiguous runs
// on either side for clustering. Every address read from an inode or an
// indirect block is checked against the volume's size before any I/O.

#include "sys/types.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"

extern "C" {

// The markers a snapshot keeps in place of an address.
#define SNAP_BLK_MAX(ump) ((int64_t)(ump)->um_seq_inc - 1)

// Remembers just the last mount reported, so repeated errors on one volume print a single line.
// The EIO result lets callers return the call directly.
int ufs_bad_address(struct ufs_mount *ump, uint32_t ino, int64_t addr)
{
	static struct ufs_mount *reported;
	if (reported != ump) {
		reported = ump;
		printf("%s: inode %u: block address %jd beyond the volume\n",
		       ump->um_superblock->fs_mount_path, ino, (intmax_t)addr);
	}
	return EIO;
}

// Lists the steps from the inode to block bn; *nump stays 0 for direct and external attribute
// blocks. Indirect blocks have negative logical numbers. With 12 direct addresses and 2048
// pointers per block, bn 2065 gives {-2061, 1}, {-2061, 0}, {-2060, 5}: inode slot 1, entry 0 of
// the double indirect block, entry 5 of the single one below it. A negative bn names an indirect
// block itself, and the chain then stops at its parent.
int ufs_getlbns(struct vnode *vp, int64_t bn, struct ufs_indir *ap, int *nump)
{
	struct ufs_mount *ump = VTOI(vp)->i_mount_rec;
	int64_t nindir = ump->um_ptrs_per_indir;
	*nump = 0;
	int numlevels = 0;
	int64_t realbn = bn;
	if (bn < 0)
		bn = -bn;
	if (bn < UFS_NDADDR)
		return 0;
	int i;
	int64_t blockcnt = 1, qblockcnt;
	for (blockcnt = 1, i = UFS_NIADDR, bn -= UFS_NDADDR;; i--, bn -= blockcnt) {
		// The block lies past the reach of the triple indirect tree.
		if (i == 0)
			return EFBIG;
		blockcnt *= nindir;
		if (bn < blockcnt)
			break;
	}
	int64_t metalbn;
	if (realbn >= 0)
		metalbn = -(realbn - bn + UFS_NIADDR - i);
	else
		metalbn = -(-realbn - bn + UFS_NIADDR - i);
	ap->in_lbn = metalbn;
	ap->in_off = UFS_NIADDR - i;
	ap->in_exists = 0;
	ap++;
	numlevels++;
	for (; i <= UFS_NIADDR; i++) {
		if (metalbn == realbn)
			break;
		qblockcnt = blockcnt / nindir;
		int64_t off = (bn / qblockcnt) % nindir;
		ap->in_lbn = metalbn;
		ap->in_off = (int32_t)off;
		ap->in_exists = 0;
		ap++;
		numlevels++;
		// A child's number is its parent's plus one, less the data blocks skipped: from -2061,
		// offset 0 gives -2060 and offset 1 gives -4108.
		metalbn -= -1 + off * qblockcnt;
		blockcnt = qblockcnt;
	}
	*nump = numlevels;
	return 0;
}

static int64_t ufs_addr_at(struct ufs_mount *ump, const void *base, int64_t i)
{
	// The 32-bit form is signed, so a stored value with its top bit set widens to a negative
	// address, which the range checks refuse.
	if (ump->um_fs_kind == UFS_KIND_1)
		return ((const int32_t *)base)[i];
	return ((const int64_t *)base)[i];
}

// Counts the entries after (dir 1) or before (dir -1) index i of base that
// continue the run of addresses, up to maxrun.
static int ufs_run(struct ufs_mount *ump, const void *base, int64_t i, int64_t limit, int dir,
		   int maxrun)
{
	int n = 0;
	for (int64_t j = i; n < maxrun; j += dir) {
		if (dir > 0 ? j + 1 >= limit : j <= 0)
			break;
		// Neighbouring blocks are um_seq_inc fragments apart. With 8 fragments per block,
		// addresses 800, 808, 816, 900 give a forward run of 2 from the first. A hole ends the
		// run.
		int64_t a = ufs_addr_at(ump, base, j), b = ufs_addr_at(ump, base, j + dir);
		if (a == 0 || b != a + dir * (int64_t)ump->um_seq_inc)
			break;
		n++;
	}
	return n;
}

// A stored address as a device block: -1 for holes and snapshot markers.
static int64_t ufs_final_blkno(struct ufs_inode *ip, int64_t daddr, int64_t bn)
{
	struct ufs_mount *ump = ip->i_mount_rec;
	bool snap = (ip->i_user_flags & FILE_SYS_SNAPSHOT) != 0;
	if (snap && daddr > 0 && daddr <= SNAP_BLK_MAX(ump))
		return -1;
	// A hole in a snapshot stands for a block not copied yet, so it maps to the same block of the
	// live volume; in an ordinary file it is a plain hole.
	if (daddr == 0)
		return snap ? (bn * (int64_t)ump->um_seq_inc) << ump->um_ptr_to_sector_shift : -1;
	return daddr << ump->um_ptr_to_sector_shift;
}

// Returns the buffer locked, and sets *bpp even on failure, so the caller must release it either
// way.
int ufs_read_meta(struct vnode *vp, int64_t lbn, int64_t daddr, struct buf **bpp)
{
	struct ufs_inode *ip = VTOI(vp);
	struct ufs_mount *ump = ip->i_mount_rec;
	struct buf *bp = getblk(vp, lbn, ump->um_superblock->fs_block_size, 0, 0, 0);
	*bpp = bp;
	// getblk clears B_DONE on every buffer it hands out: valid contents
	// show as B_CACHE, so a cached indirect block is not read again.
	if (bp->b_flags & (B_CACHE | B_DELWRI))
		return 0;
	// Address 0 is refused too: an indirect block without a disk address can be had from the cache
	// alone.
	if (daddr <= 0 || daddr >= ump->um_superblock->fs_total_frags)
		return ufs_bad_address(ump, ip->i_inum, daddr);
	bp->b_blkno = daddr << ump->um_ptr_to_sector_shift;
	bp->b_iocmd = BIO_READ;
	bp->b_flags &= ~B_INVAL;
	bp->b_ioflags &= ~BIO_ERROR;
	vfs_busy_pages(bp, 0);
	bp->b_iooffset = bp->b_blkno * 512;
	bp->b_bufobj->bo_ops->bop_strategy(bp->b_bufobj, bp);
	if (curthread != nullptr && curthread->td_proc != nullptr &&
	    curthread->td_proc->p_stats != nullptr)
		curthread->td_proc->p_stats->p_ru.ru_inblock++;
	return bufwait(bp);
}

static int ufs_read_indir(struct vnode *vp, struct ufs_indir *xap, int64_t daddr, struct buf **bpp)
{
	return ufs_read_meta(vp, xap->in_lbn, daddr, bpp);
}

static int ufs_bmap_direct(struct vnode *vp, int64_t bn, int64_t *bnp, struct buf *nbp,
			   int *runp, int *runb, int maxrun)
{
	struct ufs_inode *ip = VTOI(vp);
	struct ufs_mount *ump = ip->i_mount_rec;
	int64_t daddr;
	if (bn >= 0 && bn < UFS_NDADDR) {
		daddr = DIP(ip, di_direct[bn]);
	} else if (bn >= -UFS_NXADDR && bn < 0 && ump->um_fs_kind == UFS_KIND_2) {
		// Logical blocks -1 and -2 are the external attribute blocks, at indexes 0 and 1.
		daddr = ip->i_disk_inode.din2->di_ext_blocks[-1 - bn];
		if (daddr >= ump->um_superblock->fs_total_frags)
			return ufs_bad_address(ump, ip->i_inum, daddr);
		*bnp = daddr == 0 ? -1 : daddr << ump->um_ptr_to_sector_shift;
		if (nbp == nullptr)
			panic("ufs_bmaparray: mapping ext data");
		nbp->b_listflags |= BX_ALTDATA;
		return 0;
	} else {
		panic("ufs_bmaparray: blkno out of range");
	}
	if (daddr < 0 || daddr >= ump->um_superblock->fs_total_frags)
		return ufs_bad_address(ump, ip->i_inum, daddr);
	*bnp = ufs_final_blkno(ip, daddr, bn);
	// A snapshot hole has a mapped block but a zero address, so it needs the second test to skip
	// the run count.
	if (*bnp != -1 && daddr != 0) {
		const void *base = ump->um_fs_kind == UFS_KIND_1
				       ? (const void *)ip->i_disk_inode.din1->di_direct
				       : (const void *)ip->i_disk_inode.din2->di_direct;
		if (runp != nullptr)
			*runp = ufs_run(ump, base, bn, UFS_NDADDR, 1, maxrun);
		if (runb != nullptr && bn > 0)
			*runb = ufs_run(ump, base, bn, UFS_NDADDR, -1, maxrun);
	}
	return 0;
}

int ufs_bmaparray(struct vnode *vp, int64_t bn, int64_t *bnp, struct buf *nbp, int *runp,
		  int *runb)
{
	struct ufs_inode *ip = VTOI(vp);
	struct ufs_mount *ump = ip->i_mount_rec;
	struct mount *mp = vp->v_mount;
	struct ufs_indir a[UFS_NIADDR + 1];
	int num, maxrun = 0, error;
	if (runp != nullptr) {
		*runp = 0;
		// Counts the further blocks that fit in one transfer: 131072 / 16384 - 1 = 7. When runp is
		// null the limit stays 0, and so does any backward run.
		maxrun = (int)(mp->mnt_iosize_max / ump->um_superblock->fs_block_size) - 1;
		if (maxrun < 0)
			maxrun = 0;
	}
	if (runb != nullptr)
		*runb = 0;
	if ((error = ufs_getlbns(vp, bn, a, &num)) != 0)
		return error;
	if (num == 0)
		return ufs_bmap_direct(vp, bn, bnp, nbp, runp, runb, maxrun);

	int64_t daddr = DIP(ip, di_indirect[a[0].in_off]);
	int64_t nindir = ump->um_ptrs_per_indir;
	struct buf *bp = nullptr;
	for (int i = 1; i < num; i++) {
		struct ufs_indir *xap = &a[i];
		if (daddr < 0 || daddr >= ump->um_superblock->fs_total_frags)
			break;
		// A zero address ends the walk as a hole unless the indirect block is in the cache, where
		// it can exist before its address is set.
		if ((daddr == 0 && !incore(&vp->v_bufobj, xap->in_lbn)) || xap->in_lbn == bn)
			break;
		// The child's address is already in daddr, so the parent can go before the next read.
		if (bp != nullptr)
			bqrelse(bp);
		xap->in_exists = 1;
		if ((error = ufs_read_indir(vp, xap, daddr, &bp)) != 0) {
			brelse(bp);
			return error;
		}
		daddr = ufs_addr_at(ump, bp->b_data, xap->in_off);
		// Just the last level holds addresses of the wanted blocks, and a run stops at the edge of
		// this indirect block.
		if (daddr > 0 && daddr < ump->um_superblock->fs_total_frags && i + 1 == num) {
			if (runp != nullptr)
				*runp = ufs_run(ump, bp->b_data, xap->in_off, nindir, 1, maxrun);
			if (runb != nullptr && xap->in_off > 0)
				*runb = ufs_run(ump, bp->b_data, xap->in_off, nindir, -1, maxrun);
		}
	}
	// The loop leaves on a bad address with the block that held it still locked, so it is released
	// before the error.
	if (daddr < 0 || daddr >= ump->um_superblock->fs_total_frags) {
		if (bp != nullptr)
			bqrelse(bp);
		return ufs_bad_address(ump, ip->i_inum, daddr);
	}
	if (bp != nullptr)
		bqrelse(bp);
	*bnp = ufs_final_blkno(ip, daddr, bn);
	return 0;
}

} // extern "C"
