// Block allocation on write: the disk space behind a byte range of one
// logical block is made to exist (data blocks, fragment runs, indirect
// blocks) and the block's buffer returned ready to be written. UFS1 and
// UFS2 run one algorithm over 32-bit or 64-bit addresses; UFS2 adds the
// two-block attribute area.
//
// Without soft updates a new indirect block reaches the disk before the
// pointer to it, so no indirect block ever points at garbage; a failure
// on the indirect path takes back everything the call allocated, and when
// the pointer to a taken-back block cannot be cleared on disk the blocks
// are leaked rather than freed.

#include "sys/types.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "vm/vnode_pager.h"
#include "ufs/ffs/fs.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"

extern "C++" {
namespace {

template <typename Addr> struct form;
template <> struct form<int32_t> {
	static constexpr const char *too_big = "ffs_balloc_ufs1: blk too big";
	static constexpr const char *meta_direct = "ffs_balloc_ufs1: BA_METAONLY for direct block";
	static int32_t *direct(struct ufs_inode *ip) { return ip->i_disk_inode.din1->di_direct; }
	static int32_t *indirect(struct ufs_inode *ip) { return ip->i_disk_inode.din1->di_indirect; }
	static int64_t pref(struct ufs_inode *ip, int64_t lbn, int indx, int32_t *bap)
	{
		return ffs_blkpref_ufs1(ip, lbn, indx, bap);
	}
};
template <> struct form<int64_t> {
	static constexpr const char *too_big = "ffs_balloc_ufs2: blk too big";
	static constexpr const char *meta_direct = "ffs_balloc_ufs2: BA_METAONLY for direct block";
	static int64_t *direct(struct ufs_inode *ip) { return ip->i_disk_inode.din2->di_direct; }
	static int64_t *indirect(struct ufs_inode *ip) { return ip->i_disk_inode.din2->di_indirect; }
	static int64_t pref(struct ufs_inode *ip, int64_t lbn, int indx, int64_t *bap)
	{
		return ffs_blkpref_ufs2(ip, lbn, indx, bap);
	}
};

bool ffs_async_mount(struct vnode *vp)
{
	return (vp->v_mount->mnt_flag & MF_ASYNC) != 0;
}

// A new or grown run named by the inode, recorded with soft updates.
static void ffs_softdep_direct(struct vnode *vp, bool ext, int64_t lbn, int64_t newb, int64_t oldb,
			       long nsize, long osize, struct buf *bp)
{
	if (!DOINGSOFTDEP(vp))
		return;
	if (ext)
		softdep_setup_allocext(VTOI(vp), lbn, newb, oldb, nsize, osize, bp);
	else
		softdep_setup_allocdirect(VTOI(vp), lbn, newb, oldb, nsize, osize, bp);
}

// Writes a changed map block: now with the synchronous flag, else delayed.
int ffs_write_map(struct buf *bp, int flags, struct ufs_superblock *fs)
{
	if (flags & BA_SYNC)
		return bwrite(bp);
	if (bp->b_bufsize == fs->fs_block_size)
		bp->b_flags |= B_CLUSTEROK;
	bdwrite(bp);
	return 0;
}

// The last block of the area grows from a fragment run to a whole block
// before a later block is written (a file has fragments only at its end).
template <typename Addr>
int ffs_grow_last(struct vnode *vp, Addr *addrs, uint64_t *sizep, int64_t lbn, int64_t buflbn_base,
		  struct ucred *cred, int flags, bool ext)
{
	struct ufs_inode *ip = VTOI(vp);
	struct ufs_superblock *fs = ip->i_superblock;
	// A size from a damaged inode may be past any block number.
	if (*sizep > fs->fs_max_file_size)
		return 0;
	int64_t nb = lblkno(fs, *sizep);
	if (nb >= (ext ? UFS_NXADDR : UFS_NDADDR) || nb >= lbn)
		return 0;
	int64_t osize = blksize(fs, *sizep, nb);
	if (osize >= fs->fs_block_size || osize <= 0)
		return 0;
	// A damaged inode may end in a hole: no run to grow, and a hole
	// before the written block needs no space.
	if (addrs[nb] == 0)
		return 0;
	struct buf *bp;
	UFS_LOCK(ip->i_mount_rec);
	int error = ffs_realloccg(ip, buflbn_base == 0 ? nb : -1 - nb, addrs[nb],
				  form<Addr>::pref(ip, nb, (int)nb, addrs), (int)osize,
				  fs->fs_block_size, cred, &bp);
	if (error != 0)
		return error;
	if (ext)
		bp->b_listflags |= BX_ALTDATA;
	ffs_softdep_direct(vp, ext, nb, dbtofsb(fs, bp->b_blkno), addrs[nb], fs->fs_block_size, osize,
			   bp);
	*sizep = (uint64_t)lblktosize(fs, nb + 1);
	addrs[nb] = (Addr)dbtofsb(fs, bp->b_blkno);
	ip->i_state |= INODE_CHANGED | INODE_UPDATED;
	if (flags & BA_SYNC)
		bwrite(bp);
	else
		bawrite(bp);
	return 0;
}

// Steps 1-4 of a block named by the inode itself (a direct or attribute block).
template <typename Addr>
int ffs_balloc_inode_block(struct vnode *vp, Addr *addrs, uint64_t filesize, int64_t lbn,
			   int64_t buflbn, int size, struct ucred *cred, int flags, bool ext,
			   struct buf **bpp)
{
	struct ufs_inode *ip = VTOI(vp);
	struct ufs_superblock *fs = ip->i_superblock;
	int64_t nb = addrs[lbn];
	struct buf *bp;
	int error;
	if (nb != 0 && filesize >= (uint64_t)lblktosize(fs, lbn + 1)) {
		if ((error = bread(vp, buflbn, fs->fs_block_size, NOCRED, &bp)) != 0) {
			brelse(bp);
			return error;
		}
		bp->b_blkno = fsbtodb(fs, nb);
		if (ext)
			bp->b_listflags |= BX_ALTDATA;
		*bpp = bp;
		return 0;
	}
	if (nb != 0) {
		int osize = (int)fragroundup(fs, blkoff(fs, filesize));
		int nsize = (int)fragroundup(fs, size);
		if (nsize <= osize) {
			if ((error = bread(vp, buflbn, osize, NOCRED, &bp)) != 0) {
				brelse(bp);
				return error;
			}
			bp->b_blkno = fsbtodb(fs, nb);
		} else {
			UFS_LOCK(ip->i_mount_rec);
			error = ffs_realloccg(ip, buflbn, nb, form<Addr>::pref(ip, lbn, (int)lbn, addrs),
					      osize, nsize, cred, &bp);
			if (error != 0)
				return error;
			ffs_softdep_direct(vp, ext, lbn, dbtofsb(fs, bp->b_blkno), nb, nsize, osize, bp);
		}
	} else {
		int nsize = filesize < (uint64_t)lblktosize(fs, lbn + 1) ? (int)fragroundup(fs, size)
									 : fs->fs_block_size;
		int64_t newb;
		UFS_LOCK(ip->i_mount_rec);
		error = ffs_alloc(ip, lbn, form<Addr>::pref(ip, lbn, (int)lbn, addrs), nsize, cred, &newb);
		if (error != 0)
			return error;
		bp = getblk(vp, buflbn, nsize, 0, 0, 0);
		bp->b_blkno = fsbtodb(fs, newb);
		if (flags & BA_CLRBUF)
			vfs_bio_clrbuf(bp);
		ffs_softdep_direct(vp, ext, lbn, newb, 0, nsize, 0, bp);
	}
	if (ext)
		bp->b_listflags |= BX_ALTDATA;
	addrs[lbn] = (Addr)dbtofsb(fs, bp->b_blkno);
	ip->i_state |= INODE_CHANGED | INODE_UPDATED;
	*bpp = bp;
	return 0;
}

// What one call allocated on the indirect path, for taking it back.
struct balloc_undo {
	int64_t blk[UFS_NIADDR + 1];
	int64_t lbn[UFS_NIADDR + 1];
	int n = 0;
	int top = -1;            // di_indirect slot this call filled
	int64_t parent_lbn = 0;  // first parent changed when no top block was made
	int parent_off = -1;
	void add(int64_t b, int64_t l)
	{
		blk[n] = b;
		lbn[n++] = l;
	}
};

template <typename Addr>
int ffs_balloc_unwind(struct vnode *vp, balloc_undo &u, int error)
{
	struct ufs_inode *ip = VTOI(vp);
	struct ufs_superblock *fs = ip->i_superblock;
	struct ufs_mount *ump = ip->i_mount_rec;
	if (u.n == 0 && u.top < 0 && u.parent_off < 0)
		return error;
	(void)ffs_syncvnode(vp, MNT_WAIT);
	int64_t freed = 0;
	for (int i = 0; i < u.n; i++) {
		struct buf *bp = getblk(vp, u.lbn[i], fs->fs_block_size, 0, 0, GB_NOCREAT);
		if (bp != nullptr) {
			bp->b_flags |= B_INVAL | B_RELBUF;
			bp->b_flags &= ~B_ASYNC;
			brelse(bp);
		}
		freed += fs->fs_block_size;
	}
	bool cleared = true;
	if (u.top >= 0) {
		form<Addr>::indirect(ip)[u.top] = 0;
	} else if (u.parent_off >= 0) {
		struct buf *bp;
		int rerr = bread(vp, u.parent_lbn, fs->fs_block_size, NOCRED, &bp);
		if (rerr != 0) {
			brelse(bp);
			printf("Could not unwind indirect block, error %d\n", rerr);
			cleared = false;
		} else {
			((Addr *)bp->b_data)[u.parent_off] = 0;
			if (bwrite(bp) != 0)
				cleared = false;
		}
	}
	if (!cleared) {
		// The parent still points at them on disk: leak, never reuse.
		ip->i_state |= INODE_CHANGED | INODE_UPDATED;
		return error;
	}
	int64_t count = DIP(ip, di_block_count) - freed / 512;
	DIP_SET(ip, di_block_count, count < 0 ? 0 : count);
	ip->i_state |= INODE_CHANGED | INODE_UPDATED;
	(void)ffs_syncvnode(vp, MNT_WAIT);
	for (int i = 0; i < u.n; i++)
		ffs_blkfree(ump, fs, ump->um_dev_vnode, u.blk[i], fs->fs_block_size, ip->i_inum);
	return error;
}

template <typename Addr>
int ffs_balloc_indirect(struct vnode *vp, int64_t lbn, struct ucred *cred, int flags,
			struct buf **bpp)
{
	struct ufs_inode *ip = VTOI(vp);
	struct ufs_superblock *fs = ip->i_superblock;
	struct ufs_mount *ump = ip->i_mount_rec;
	struct ufs_indir indirs[UFS_NIADDR + 2];
	int num, error;
	if ((error = ufs_getlbns(vp, lbn, indirs, &num)) != 0)
		return error;
	num--; // indirs[num] holds the data block's slot
	struct thread *td = curthread;
	int saved = td != nullptr ? (td->td_pflags & THREAD_IN_BLOCK_ALLOC) : 0;
	if (td != nullptr)
		td->td_pflags |= THREAD_IN_BLOCK_ALLOC;
	auto restore = [&]() {
		if (td != nullptr)
			td->td_pflags = (td->td_pflags & ~THREAD_IN_BLOCK_ALLOC) | saved;
	};
	balloc_undo u;
	bool async = ffs_async_mount(vp);
	int64_t pref = 0;
	struct buf *bp, *nbp;
	Addr *top = form<Addr>::indirect(ip);
	int64_t nb = top[indirs[0].in_off];
	if (nb == 0) {
		UFS_LOCK(ump);
		pref = form<Addr>::pref(ip, lbn, 0, (Addr *)nullptr);
		int64_t newb;
		if ((error = ffs_alloc(ip, lbn, pref, fs->fs_block_size, cred, &newb)) != 0) {
			restore();
			return error;
		}
		nb = newb;
		u.add(nb, indirs[1].in_lbn);
		bp = getblk(vp, indirs[1].in_lbn, fs->fs_block_size, 0, 0, 0);
		bp->b_blkno = fsbtodb(fs, nb);
		vfs_bio_clrbuf(bp);
		if (DOINGSOFTDEP(vp)) {
			softdep_setup_allocdirect(ip, UFS_NDADDR + indirs[0].in_off, nb, 0,
						  fs->fs_block_size, 0, bp);
			bdwrite(bp);
		} else if (async) {
			bdwrite(bp);
		} else if ((error = bwrite(bp)) != 0) {
			restore();
			return ffs_balloc_unwind<Addr>(vp, u, error);
		}
		top[indirs[0].in_off] = (Addr)nb;
		u.top = indirs[0].in_off;
		ip->i_state |= INODE_CHANGED | INODE_UPDATED;
	}
	// Walk down the chain, filling missing indirect blocks.
	for (int i = 1;;) {
		if ((error = bread(vp, indirs[i].in_lbn, fs->fs_block_size, NOCRED, &bp)) != 0) {
			brelse(bp);
			restore();
			return ffs_balloc_unwind<Addr>(vp, u, error);
		}
		Addr *bap = (Addr *)bp->b_data;
		nb = bap[indirs[i].in_off];
		if (i == num)
			break;
		i++;
		if (nb != 0) {
			bqrelse(bp);
			continue;
		}
		UFS_LOCK(ump);
		if (pref == 0)
			pref = form<Addr>::pref(ip, lbn, 0, (Addr *)nullptr);
		int64_t newb;
		if ((error = ffs_alloc(ip, lbn, pref, fs->fs_block_size, cred, &newb)) != 0) {
			brelse(bp);
			restore();
			return ffs_balloc_unwind<Addr>(vp, u, error);
		}
		nb = newb;
		u.add(nb, indirs[i].in_lbn);
		nbp = getblk(vp, indirs[i].in_lbn, fs->fs_block_size, 0, 0, 0);
		nbp->b_blkno = fsbtodb(fs, nb);
		vfs_bio_clrbuf(nbp);
		if (DOINGSOFTDEP(vp)) {
			softdep_setup_allocindir_meta(nbp, ip, bp, indirs[i - 1].in_off, nb);
			bdwrite(nbp);
		} else if ((error = bwrite(nbp)) != 0) {
			brelse(bp);
			restore();
			return ffs_balloc_unwind<Addr>(vp, u, error);
		}
		bap[indirs[i - 1].in_off] = (Addr)nb;
		if (u.top < 0 && u.parent_off < 0) {
			u.parent_lbn = indirs[i - 1].in_lbn;
			u.parent_off = indirs[i - 1].in_off;
		}
		if ((error = ffs_write_map(bp, flags, fs)) != 0) {
			restore();
			return ffs_balloc_unwind<Addr>(vp, u, error);
		}
	}
	if (flags & BA_METAONLY) {
		restore();
		*bpp = bp;
		return 0;
	}
	Addr *bap = (Addr *)bp->b_data;
	if (nb == 0) {
		UFS_LOCK(ump);
		pref = form<Addr>::pref(ip, lbn, indirs[num].in_off, bap);
		int64_t newb;
		if ((error = ffs_alloc(ip, lbn, pref, fs->fs_block_size, cred, &newb)) != 0) {
			brelse(bp);
			restore();
			return ffs_balloc_unwind<Addr>(vp, u, error);
		}
		nb = newb;
		u.add(nb, lbn);
		nbp = getblk(vp, lbn, fs->fs_block_size, 0, 0, 0);
		nbp->b_blkno = fsbtodb(fs, nb);
		if (flags & BA_CLRBUF)
			vfs_bio_clrbuf(nbp);
		if (DOINGSOFTDEP(vp))
			softdep_setup_allocindir_page(ip, lbn, bp, indirs[num].in_off, nb, 0, nbp);
		bap[indirs[num].in_off] = (Addr)nb;
		if (u.top < 0 && u.parent_off < 0) {
			u.parent_lbn = indirs[num].in_lbn;
			u.parent_off = indirs[num].in_off;
		}
		if ((error = ffs_write_map(bp, flags, fs)) != 0) {
			nbp->b_flags |= B_INVAL;
			brelse(nbp);
			restore();
			return ffs_balloc_unwind<Addr>(vp, u, error);
		}
		restore();
		*bpp = nbp;
		return 0;
	}
	brelse(bp);
	if (flags & BA_CLRBUF) {
		int seqcount = (flags & BA_SEQMASK) >> BA_SEQSHIFT;
		if (seqcount != 0 && !(vp->v_mount->mnt_flag & MF_NOCLUSTERR))
			error = cluster_read(vp, ip->i_size, lbn, fs->fs_block_size, NOCRED,
					     65536, seqcount, &nbp);
		else
			error = bread(vp, lbn, fs->fs_block_size, NOCRED, &nbp);
		if (error != 0) {
			brelse(nbp);
			restore();
			return ffs_balloc_unwind<Addr>(vp, u, error);
		}
	} else {
		nbp = getblk(vp, lbn, fs->fs_block_size, 0, 0, 0);
		nbp->b_blkno = fsbtodb(fs, nb);
	}
	restore();
	*bpp = nbp;
	return 0;
}

template <typename Addr>
int ffs_balloc(struct vnode *vp, int64_t startoffset, int size, struct ucred *cred, int flags,
	       struct buf **bpp)
{
	struct ufs_inode *ip = VTOI(vp);
	struct ufs_superblock *fs = ip->i_superblock;
	int64_t lbn = lblkno(fs, startoffset);
	size = (int)blkoff(fs, startoffset) + size;
	*bpp = nullptr;
	if (size > fs->fs_block_size)
		panic("%s", form<Addr>::too_big);
	if (lbn < 0)
		return EFBIG;
	Addr *direct = form<Addr>::direct(ip);
	int error = ffs_grow_last<Addr>(vp, direct, &ip->i_size, lbn, 0, cred, flags, false);
	if (ip->i_size != (uint64_t)DIP(ip, di_byte_size))
		DIP_SET(ip, di_byte_size, ip->i_size);
	if (error != 0)
		return error;
	if (lbn < UFS_NDADDR) {
		if (flags & BA_METAONLY)
			panic("%s", form<Addr>::meta_direct);
		return ffs_balloc_inode_block<Addr>(vp, direct, ip->i_size, lbn, lbn, size, cred,
						    flags, false, bpp);
	}
	return ffs_balloc_indirect<Addr>(vp, lbn, cred, flags, bpp);
}

// The UFS2 attribute area: blocks -1 and -2, sized by di_ext_size.
int ffs_balloc_ext(struct vnode *vp, int64_t startoffset, int size, struct ucred *cred,
		   int flags, struct buf **bpp)
{
	struct ufs_inode *ip = VTOI(vp);
	struct ufs_superblock *fs = ip->i_superblock;
	struct ufs2_disk_inode *dp = ip->i_disk_inode.din2;
	int64_t lbn = lblkno(fs, startoffset);
	size = (int)blkoff(fs, startoffset) + size;
	if (lbn >= UFS_NXADDR)
		return EFBIG;
	uint64_t extsize = (uint32_t)dp->di_ext_size;
	int error = ffs_grow_last<int64_t>(vp, dp->di_ext_blocks, &extsize, lbn, -1, cred, flags, true);
	dp->di_ext_size = (int32_t)extsize;
	if (error != 0)
		return error;
	if (flags & BA_METAONLY)
		panic("ffs_balloc_ufs2: BA_METAONLY for ext block");
	return ffs_balloc_inode_block<int64_t>(vp, dp->di_ext_blocks, extsize, lbn, -1 - lbn, size,
					       cred, flags, true, bpp);
}

} // namespace
} // extern "C++"

extern "C" {

int ffs_balloc_ufs1(struct vnode *vp, int64_t startoffset, int size, struct ucred *cred,
		    int flags, struct buf **bpp)
{
	*bpp = nullptr;
	if (flags & IO_EXT)
		return EOPNOTSUPP;
	return ffs_balloc<int32_t>(vp, startoffset, size, cred, flags, bpp);
}

int ffs_balloc_ufs2(struct vnode *vp, int64_t startoffset, int size, struct ucred *cred,
		    int flags, struct buf **bpp)
{
	*bpp = nullptr;
	if (lblkno(VTOI(vp)->i_superblock, startoffset) < 0)
		return EFBIG;
	if (flags & IO_EXT)
		return ffs_balloc_ext(vp, startoffset, size, cred, flags, bpp);
	return ffs_balloc<int64_t>(vp, startoffset, size, cred, flags, bpp);
}

} // extern "C"
