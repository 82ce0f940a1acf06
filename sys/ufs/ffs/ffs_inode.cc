// FFS inodes in memory: creating the vnode and in-core inode of an inode
// number, loading and writing back the inode copy, writing a file's
// buffers out, file handles, and freeing the pair.

#include "sys/types.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/lockmgr.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "vm/uma.h"
#include "vm/vnode_pager.h"
#include "ufs/ffs/fs.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/ffs_snapshot.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"
#include "ufs/ffs/softdep.h"

extern "C" {

// In-core inodes and their disk copies; the first mount makes the zones.
uma_zone_t uma_inode, uma_ufs1, uma_ufs2;
static bool ffs_memory_severe(void)
{
	return ffs_pages_short() || buf_dirty_count_severe();
}

void ffs_load_inode(struct buf *bp, struct ufs_inode *ip, struct ufs_superblock *fs,
		    uint32_t ino)
{
	uint32_t slot = ino_to_fsbo(fs, ino);
	if (I_IS_UFS1(ip)) {
		struct ufs1_disk_inode *d = ip->i_disk_inode.din1;
		*d = ((struct ufs1_disk_inode *)bp->b_data)[slot];
		ip->i_file_mode = d->di_file_mode;
		ip->i_link_count = d->di_link_count;
		ip->i_size = d->di_byte_size;
		ip->i_user_flags = d->di_user_flags;
		ip->i_generation = d->di_generation;
		ip->i_owner_uid = d->di_owner_uid;
		ip->i_owner_gid = d->di_owner_gid;
	} else {
		struct ufs2_disk_inode *d = ip->i_disk_inode.din2;
		*d = ((struct ufs2_disk_inode *)bp->b_data)[slot];
		ip->i_file_mode = d->di_file_mode;
		ip->i_link_count = d->di_link_count;
		ip->i_size = d->di_byte_size;
		ip->i_user_flags = d->di_user_flags;
		ip->i_generation = d->di_generation;
		ip->i_owner_uid = d->di_owner_uid;
		ip->i_owner_gid = d->di_owner_gid;
	}
}

int ffs_vget(struct mount *mp, uint32_t ino, int flags, struct vnode **vpp)
{
	struct ufs_mount *ump = VFSTOUFS(mp);
	struct ufs_superblock *fs = ump->um_superblock;
	struct thread *td = curthread;
	struct vnode *vp;
	*vpp = nullptr;
	// Directory entries supply the numbers: one past the volume reads nothing.
	if ((uint64_t)ino >= ufs_total_inodes(fs))
		return EINVAL;
	int error = vfs_hash_get(mp, ino, flags, td, vpp, nullptr, nullptr);
	if (error != 0 || *vpp != nullptr)
		return error;
	if ((flags & LK_TYPE_MASK) == LK_SHARED) {
		flags &= ~LK_TYPE_MASK;
		flags |= LK_EXCLUSIVE;
	}
	auto *ip = (struct ufs_inode *)uma_zalloc(uma_inode, M_WAITOK | M_ZERO);
	if ((error = getnewvnode("ufs", mp, ump->um_vnodeops, &vp)) != 0) {
		uma_zfree(uma_inode, ip);
		return error;
	}
	vp->v_vnlock->lk_flags |= LK_CANRECURSE;
	vp->v_vnlock->lk_flags &= ~LK_NOSHARE;
	vp->v_data = ip;
	vp->v_bufobj.bo_bsize = fs->fs_block_size;
	ip->i_owner_vnode = vp;
	ip->i_mount_rec = ump;
	ip->i_superblock = fs;
	ip->i_device = ump->um_device;
	ip->i_inum = ino;
	error = vfs_hash_insert(vp, ino, flags, td, vpp, nullptr, nullptr);
	if (error != 0 || *vpp != nullptr)
		return error;

	struct buf *bp;
	error = bread(ump->um_dev_vnode, fsbtodb(fs, ino_to_fsba(fs, ino)), fs->fs_block_size,
		      NOCRED, &bp);
	if (error != 0) {
		brelse(bp);
		vput(vp);
		*vpp = nullptr;
		return error;
	}
	if (ump->um_fs_kind == UFS_KIND_1)
		ip->i_disk_inode.din1 = (struct ufs1_disk_inode *)uma_zalloc(uma_ufs1, M_WAITOK);
	else
		ip->i_disk_inode.din2 = (struct ufs2_disk_inode *)uma_zalloc(uma_ufs2, M_WAITOK);
	ffs_load_inode(bp, ip, fs, ino);
	if (DOINGSOFTDEP(vp))
		softdep_load_inodeblock(ip);
	else
		ip->i_eff_links = ip->i_link_count;
	bqrelse(bp);

	if ((error = ufs_vinit(mp, ump->um_fifoops, &vp)) != 0) {
		vput(vp);
		*vpp = nullptr;
		return error;
	}
	if (ip->i_generation == 0) {
		ip->i_generation = arc4random() / 2 + 1;
		if (!(mp->mnt_flag & MF_RDONLY)) {
			DIP_SET(ip, di_generation, (int32_t)ip->i_generation);
			ip->i_state |= INODE_MODIFIED;
		}
	}
	if (ump->um_fs_kind == UFS_KIND_1 && fs->fs_old_inode_format < 2) {
		ip->i_owner_uid = ip->i_disk_inode.din1->di_old_uid16;
		ip->i_owner_gid = ip->i_disk_inode.din1->di_old_gid16;
	}
	*vpp = vp;
	return 0;
}

int ffs_update(struct vnode *vp, int waitfor)
{
	struct ufs_inode *ip = VTOI(vp);
	// Settled as the vnode operations settle them: a device node's times
	// stay owed (written at reclaim) unless soft updates order the write.
	ufs_itimes(vp);
	if (waitfor == 0 && !(ip->i_state & INODE_MODIFIED))
		return 0;
	ip->i_state &= ~(INODE_MODIFIED | INODE_LAZY_MODIFIED);
	struct ufs_superblock *fs = ip->i_superblock;
	if (fs->fs_read_only)
		return 0;
	if (I_IS_UFS1(ip) && fs->fs_old_inode_format < 2) {
		ip->i_disk_inode.din1->di_old_uid16 = (uint16_t)ip->i_owner_uid;
		ip->i_disk_inode.din1->di_old_gid16 = (uint16_t)ip->i_owner_gid;
	}
	struct ufs_mount *ump = ip->i_mount_rec;
	struct buf *bp;
	int error = bread(ump->um_dev_vnode, fsbtodb(fs, ino_to_fsba(fs, ip->i_inum)),
			  fs->fs_block_size, NOCRED, &bp);
	if (error != 0) {
		brelse(bp);
		return error;
	}
	if (DOINGSOFTDEP(vp))
		softdep_update_inodeblock(ip, bp, waitfor);
	else if (ip->i_eff_links != ip->i_link_count)
		panic("ffs_update: bad link cnt");
	uint32_t slot = ino_to_fsbo(fs, ip->i_inum);
	if (I_IS_UFS1(ip))
		((struct ufs1_disk_inode *)bp->b_data)[slot] = *ip->i_disk_inode.din1;
	else
		((struct ufs2_disk_inode *)bp->b_data)[slot] = *ip->i_disk_inode.din2;
	if (waitfor != 0 && !(vp->v_mount->mnt_flag & MF_ASYNC))
		return bwrite(bp);
	if (ffs_memory_severe())
		return bwrite(bp);
	if (bp->b_bufsize == fs->fs_block_size)
		bp->b_flags |= B_CLUSTEROK;
	bdwrite(bp);
	return 0;
}

void ffs_ifree(struct ufs_mount *ump, struct ufs_inode *ip)
{
	if (ip->i_disk_inode.din1 != nullptr) {
		if (ump->um_fs_kind == UFS_KIND_1)
			uma_zfree(uma_ufs1, ip->i_disk_inode.din1);
		else
			uma_zfree(uma_ufs2, ip->i_disk_inode.din2);
	}
	uma_zfree(uma_inode, ip);
}

int ffs_fhtovp(struct mount *mp, struct fid *fhp, struct vnode **vpp)
{
	auto *ufhp = (struct ufs_fid *)fhp;
	struct ufs_superblock *fs = VFSTOUFS(mp)->um_superblock;
	if (ufhp->ufid_ino < UFS_ROOTINO || (uint64_t)ufhp->ufid_ino >= ufs_total_inodes(fs)) {
		*vpp = nullptr;
		return ESTALE;
	}
	return ufs_fhtovp(mp, fhp, vpp);
}

int ffs_vptofh(struct vnode *vp, struct fid *fhp)
{
	struct ufs_inode *ip = VTOI(vp);
	auto *ufhp = (struct ufs_fid *)fhp;
	ufhp->ufid_len = sizeof(struct ufs_fid);
	ufhp->ufid_pad = 0;
	ufhp->ufid_ino = ip->i_inum;
	ufhp->ufid_gen = (int32_t)ip->i_generation;
	return 0;
}

// ---- Writing a file out --------------------------------------------------------------
// Its dirty buffers in rounds, then the inode: fsync, and the inode, snapshot
// and soft-update code that needs a file on disk before it goes on.

// One round over the dirty buffers; returns 1 when a write was started
// (the walk restarts), 0 when the list was walked through, or an error
// in errp.
static int ffs_sync_round(struct vnode *vp, bool wait, bool skipmeta, int passes,
			  int64_t lastlbn, int *errp)
{
	struct bufobj *bo = &vp->v_bufobj;
	struct buf *bp, *nbp;
	TAILQ_FOREACH_SAFE(bp, &bo->bo_dirty.bv_hd, b_bolink, nbp) {
		if (bp->b_objflags & BV_SCANNED)
			continue;
		bp->b_objflags |= BV_SCANNED;
		if (skipmeta && bp->b_lblkno < 0)
			continue;
		if (BUF_LOCK(bp, LK_EXCLUSIVE | LK_NOWAIT, nullptr) != 0)
			continue;
		// A buffer that would go out rolled back waits for one pass.
		if (!wait && !LIST_EMPTY(&bp->b_dep) && !(bp->b_flags & B_DEFERRED) &&
		    softdep_count_dependencies(bp, 0) != 0) {
			bp->b_flags |= B_DEFERRED;
			BUF_UNLOCK(bp);
			continue;
		}
		mtx_unlock(&vp->v_interlock);
		if (!(bp->b_flags & B_DELWRI))
			panic("ffs_fsync: not dirty");
		// vfs_bio_awrite takes the buffer off its queue itself.
		if (wait || (vp->v_type != VREG && vp->v_type != VBLK)) {
			if (passes > 0 || !wait) {
				if ((bp->b_flags & B_CLUSTEROK) && !wait) {
					(void)vfs_bio_awrite(bp);
				} else {
					bremfree(bp);
					(void)bawrite(bp);
				}
			} else {
				bremfree(bp);
				int error = bwrite(bp);
				if (error != 0) {
					*errp = error;
					mtx_lock(&vp->v_interlock);
					return 1;
				}
			}
		} else if (vp->v_type == VREG && bp->b_lblkno >= lastlbn) {
			bremfree(bp);
			bp->b_flags |= B_INVAL | B_NOCACHE;
			brelse(bp);
		} else {
			(void)vfs_bio_awrite(bp);
		}
		mtx_lock(&vp->v_interlock);
		return 1;
	}
	return 0;
}

int ffs_syncvnode(struct vnode *vp, int waitfor)
{
	struct ufs_inode *ip = VTOI(vp);
	struct bufobj *bo = &vp->v_bufobj;
	bool wait = waitfor == MNT_WAIT;
	int64_t bsize = ip->i_superblock->fs_block_size;
	int64_t lastlbn = ((int64_t)ip->i_size + bsize - 1) / bsize;
	int passes = 4, error = 0;
	bool skipmeta = wait;
	mtx_lock(&vp->v_interlock);
	for (;;) {
		struct buf *bp;
		TAILQ_FOREACH(bp, &bo->bo_dirty.bv_hd, b_bolink)
			bp->b_objflags &= ~BV_SCANNED;
		while (ffs_sync_round(vp, wait, skipmeta, passes, lastlbn, &error) != 0) {
			if (error != 0) {
				mtx_unlock(&vp->v_interlock);
				return error;
			}
		}
		if (skipmeta) {
			skipmeta = false;
			continue;
		}
		if (!wait)
			break;
		// The wait sleeps on the buffer object's lock, the interlock we
		// hold: called without it, the sleep would come back owning it
		// once more and the interlock would stay held past our return.
		bufobj_wwait(bo, 3, 0);
		if (DOINGSOFTDEP(vp)) {
			mtx_unlock(&vp->v_interlock);
			if ((error = softdep_sync_metadata(vp)) != 0)
				return error;
			mtx_lock(&vp->v_interlock);
		}
		if (bo->bo_dirty.bv_cnt > 0) {
			if (passes > 0) {
				passes--;
				continue;
			}
			if (!vn_isdisk(vp, nullptr))
				vn_printf(vp, "ffs_fsync: dirty");
		}
		break;
	}
	mtx_unlock(&vp->v_interlock);
	return ffs_update(vp, wait ? 1 : 0);
}

} // extern "C"

// ---- Truncation ----------------------------------------------------------------------
// The inode reaches the disk in its new shape before any block is freed,
// so a crash can only leak blocks, never leave a pointer to a freed one.

extern "C" {

#define btodb(bytes) ((int64_t)(bytes) >> 9)

extern "C++" {
namespace {

template <typename Addr> Addr *ffs_direct(struct ufs_inode *ip);
template <> int32_t *ffs_direct<int32_t>(struct ufs_inode *ip) { return ip->i_disk_inode.din1->di_direct; }
template <> int64_t *ffs_direct<int64_t>(struct ufs_inode *ip) { return ip->i_disk_inode.din2->di_direct; }
template <typename Addr> Addr *ffs_indirect(struct ufs_inode *ip) { return ffs_direct<Addr>(ip) + UFS_NDADDR; }

template <typename Addr>
int ffs_indirtrunc_form(struct ufs_inode *ip, int64_t lbn, int64_t dbn, int64_t lastbn, int level,
			int64_t *countp)
{
	struct ufs_superblock *fs = ip->i_superblock;
	struct ufs_mount *ump = ip->i_mount_rec;
	struct vnode *vp = ITOV(ip);
	int64_t nindir = fs->fs_ptrs_per_indir, factor = 1;
	for (int i = 0; i < level; i++)
		factor *= nindir;
	int64_t last = lastbn > 0 ? lastbn / factor : lastbn;
	*countp = 0;
	struct buf *bp;
	int error = ufs_read_meta(vp, lbn, dbtofsb(fs, dbn), &bp);
	if (error != 0) {
		brelse(bp);
		return error;
	}
	Addr *bap = (Addr *)bp->b_data, *copy = nullptr;
	int allerror = 0;
	if (lastbn != -1) {
		copy = (Addr *)malloc((size_t)fs->fs_block_size, M_TEMP, M_WAITOK);
		bcopy(bp->b_data, copy, (size_t)fs->fs_block_size);
		for (int64_t i = last + 1; i < nindir; i++)
			bap[i] = 0;
		if (DOINGSOFTDEP(vp))
			softdep_truncate_indir(bp, (int)(last + 1));
		if (ITOV(ip)->v_mount->mnt_flag & MF_ASYNC)
			bawrite(bp);
		else if ((error = bwrite(bp)) != 0)
			allerror = error;
		bap = copy;
	}
	int64_t released = 0, count, i, nlbn;
	for (i = nindir - 1, nlbn = lbn + 1 - i * factor; i > last; i--, nlbn += factor) {
		int64_t nb = bap[i];
		if (nb == 0)
			continue;
		if (level > 0) {
			if ((error = ffs_indirtrunc_form<Addr>(ip, nlbn, fsbtodb(fs, nb), -1, level - 1,
							       &count)) != 0)
				allerror = error;
			released += count;
		}
		ffs_blkfree(ump, fs, ump->um_dev_vnode, nb, fs->fs_block_size, ip->i_inum);
		released += btodb(fs->fs_block_size);
	}
	if (level > 0 && lastbn >= 0) {
		int64_t nb = bap[i];
		if (nb != 0) {
			if ((error = ffs_indirtrunc_form<Addr>(ip, nlbn, fsbtodb(fs, nb), lastbn % factor,
							       level - 1, &count)) != 0)
				allerror = error;
			released += count;
		}
	}
	if (copy != nullptr) {
		free(copy, M_TEMP);
	} else {
		bp->b_flags |= B_INVAL | B_NOCACHE;
		brelse(bp);
	}
	*countp = released;
	return allerror;
}

// Drops the buffers of the attribute area.
void ffs_drop_ext_buffers(struct vnode *vp, struct ufs_superblock *fs)
{
	for (int i = 0; i < UFS_NXADDR; i++) {
		struct buf *bp = getblk(vp, -1 - i, fs->fs_block_size, 0, 0, GB_NOCREAT);
		if (bp == nullptr)
			continue;
		bp->b_flags |= B_INVAL | B_NOCACHE | B_RELBUF;
		bp->b_flags &= ~B_ASYNC;
		brelse(bp);
	}
}

int ffs_truncate_ext(struct vnode *vp, int64_t length)
{
	struct ufs_inode *ip = VTOI(vp);
	struct ufs_superblock *fs = ip->i_superblock;
	struct ufs_mount *ump = ip->i_mount_rec;
	struct ufs2_disk_inode *dp = ip->i_disk_inode.din2;
	if (length != 0)
		panic("ffs_truncate: partial trunc of extdata");
	int error = ffs_syncvnode(vp, MNT_WAIT);
	if (error != 0)
		return error;
	uint64_t extsize = (uint32_t)dp->di_ext_size;
	int64_t extblocks = btodb(fragroundup(fs, (int64_t)extsize));
	int64_t count = (int64_t)dp->di_block_count - extblocks;
	dp->di_block_count = (uint64_t)(count < 0 ? 0 : count);
	ffs_drop_ext_buffers(vp, fs);
	int64_t old[UFS_NXADDR];
	for (int i = 0; i < UFS_NXADDR; i++) {
		old[i] = dp->di_ext_blocks[i];
		dp->di_ext_blocks[i] = 0;
	}
	dp->di_ext_size = 0;
	ip->i_state |= INODE_CHANGED | INODE_UPDATED;
	if ((error = ffs_update(vp, 1)) != 0)
		return error;
	for (int i = 0; i < UFS_NXADDR; i++)
		if (old[i] != 0)
			ffs_blkfree(ump, fs, ump->um_dev_vnode, old[i], (long)blksize(fs, extsize, i),
				    ip->i_inum);
	return 0;
}

// A link held in the inode: its target is zeroed in place. Only a size
// that fits the address area is such a link; a larger one without
// blocks is damage (EIO), not a length to zero.
int ffs_truncate_short_link(struct vnode *vp)
{
	struct ufs_inode *ip = VTOI(vp);
	int most = I_IS_UFS1(ip) ? (UFS_NDADDR + UFS_NIADDR) * 4 : (UFS_NDADDR + UFS_NIADDR) * 8;
	if (ip->i_size > (uint64_t)most) {
		printf("%s: short link ino %lu has size %ju\n", ip->i_superblock->fs_mount_path,
		       (unsigned long)ip->i_inum, (uintmax_t)ip->i_size);
		return EIO;
	}
	char *area = I_IS_UFS1(ip) ? (char *)ip->i_disk_inode.din1->di_direct
				   : (char *)ip->i_disk_inode.din2->di_direct;
	bzero(area, (size_t)ip->i_size);
	ip->i_size = 0;
	DIP_SET(ip, di_byte_size, 0);
	ip->i_state |= INODE_CHANGED | INODE_UPDATED;
	return ffs_update(vp, 1);
}

void ffs_set_size(struct ufs_inode *ip, int64_t length)
{
	ip->i_size = (uint64_t)length;
	DIP_SET(ip, di_byte_size, (uint64_t)length);
}

// The block holding the new last byte, through the allocator; the file's
// size set; a shrinking file's tail of that block zeroed and cut.
int ffs_truncate_edge(struct vnode *vp, int64_t length, int flags, struct ucred *cred, bool grow)
{
	struct ufs_inode *ip = VTOI(vp);
	struct ufs_superblock *fs = ip->i_superblock;
	int aflags = BA_CLRBUF | (flags & IO_SYNC ? BA_SYNC : 0);
	if (grow)
		vnode_pager_setsize(vp, length);
	struct buf *bp;
	int error = ip->i_mount_rec->um_balloc(vp, length - 1, 1, cred, aflags, &bp);
	if (error != 0) {
		if (grow)
			vnode_pager_setsize(vp, (int64_t)ip->i_size);
		return error;
	}
	// A hole filled above with a whole block is cut to a fragment run
	// below: its allocation record must be on its way out first, or it
	// outlives the cut still claiming the whole block, and growing the
	// run again merges with a record that disagrees with the file.
	if (!grow && DOINGSOFTDEP(vp) && lblkno(fs, length) < UFS_NDADDR &&
	    fragroundup(fs, blkoff(fs, length)) < fs->fs_block_size &&
	    (error = ffs_syncvnode(vp, MNT_WAIT)) != 0) {
		// Nothing cut yet: the filled block stays, whole and zeroed.
		bawrite(bp);
		return error;
	}
	ffs_set_size(ip, length);
	if (!grow) {
		int64_t offset = blkoff(fs, length);
		int64_t size = blksize(fs, length, lblkno(fs, length));
		if (vp->v_type != VDIR)
			bzero((char *)bp->b_data + offset, (size_t)(size - offset));
		allocbuf(bp, (int)size);
	}
	if (bp->b_bufsize == fs->fs_block_size)
		bp->b_flags |= B_CLUSTEROK;
	if (aflags & BA_SYNC)
		bwrite(bp);
	else
		bawrite(bp);
	ip->i_state |= INODE_CHANGED | INODE_UPDATED;
	return 0;
}

template <typename Addr>
int ffs_truncate_blocks(struct vnode *vp, uint64_t osize, int64_t length, struct ucred *cred,
			struct thread *td)
{
	struct ufs_inode *ip = VTOI(vp);
	struct ufs_superblock *fs = ip->i_superblock;
	struct ufs_mount *ump = ip->i_mount_rec;
	int64_t nindir = fs->fs_ptrs_per_indir;
	Addr *direct = ffs_direct<Addr>(ip), *indirect = ffs_indirect<Addr>(ip);
	int64_t lastblock = lblkno(fs, length + fs->fs_block_size - 1) - 1;
	int64_t lastiblock[UFS_NIADDR];
	lastiblock[0] = lastblock - UFS_NDADDR;
	lastiblock[1] = lastiblock[0] - nindir;
	lastiblock[2] = lastiblock[1] - nindir * nindir;
	// The new pointers reach the disk first.
	Addr oldblks[UFS_NDADDR + UFS_NIADDR];
	bcopy(direct, oldblks, sizeof(oldblks));
	for (int level = 2; level >= 0; level--)
		if (lastiblock[level] < 0) {
			indirect[level] = 0;
			lastiblock[level] = -1;
		}
	for (int64_t i = UFS_NDADDR - 1; i > lastblock; i--)
		direct[i] = 0;
	ip->i_state |= INODE_CHANGED | INODE_UPDATED;
	int allerror = ffs_update(vp, 1);
	// Free from the old tree.
	bcopy(oldblks, direct, sizeof(oldblks));
	ffs_set_size(ip, (int64_t)osize);
	int error = vtruncbuf(vp, cred, td, length, fs->fs_block_size);
	if (error != 0 && allerror == 0)
		allerror = error;
	int64_t indir_lbn[UFS_NIADDR];
	indir_lbn[0] = -UFS_NDADDR;
	indir_lbn[1] = indir_lbn[0] - nindir - 1;
	indir_lbn[2] = indir_lbn[1] - nindir * nindir - 1;
	int64_t released = 0, count;
	for (int level = 2; level >= 0; level--) {
		int64_t bn = indirect[level];
		if (bn != 0) {
			error = ffs_indirtrunc(ip, indir_lbn[level], fsbtodb(fs, bn), lastiblock[level],
					       level, &count);
			if (error != 0)
				allerror = error;
			released += count;
			if (lastiblock[level] < 0) {
				indirect[level] = 0;
				ffs_blkfree(ump, fs, ump->um_dev_vnode, bn, fs->fs_block_size, ip->i_inum);
				released += btodb(fs->fs_block_size);
			}
		}
		if (lastiblock[level] >= 0)
			goto done;
	}
	for (int64_t i = UFS_NDADDR - 1; i > lastblock; i--) {
		int64_t bn = direct[i];
		if (bn == 0)
			continue;
		direct[i] = 0;
		int64_t bsize = blksize(fs, ip->i_size, i);
		ffs_blkfree(ump, fs, ump->um_dev_vnode, bn, (long)bsize, ip->i_inum);
		released += btodb(bsize);
	}
	if (lastblock >= 0 && direct[lastblock] != 0) {
		int64_t bn = direct[lastblock];
		int64_t oldspace = blksize(fs, ip->i_size, lastblock);
		ffs_set_size(ip, length);
		int64_t newspace = blksize(fs, ip->i_size, lastblock);
		if (newspace == 0)
			panic("ffs_truncate: newspace");
		if (oldspace > newspace) {
			ffs_blkfree(ump, fs, ump->um_dev_vnode, bn + numfrags(fs, newspace),
				    (long)(oldspace - newspace), ip->i_inum);
			released += btodb(oldspace - newspace);
		}
	}
done:
	ffs_set_size(ip, length);
	int64_t left = DIP(ip, di_block_count) - released;
	DIP_SET(ip, di_block_count, left < 0 ? 0 : left);
	ip->i_state |= INODE_CHANGED;
	return allerror;
}

} // namespace
} // extern "C++"

int ffs_indirtrunc(struct ufs_inode *ip, int64_t lbn, int64_t dbn, int64_t lastbn, int level,
		   int64_t *countp)
{
	if (I_IS_UFS1(ip))
		return ffs_indirtrunc_form<int32_t>(ip, lbn, dbn, lastbn, level, countp);
	return ffs_indirtrunc_form<int64_t>(ip, lbn, dbn, lastbn, level, countp);
}

// Soft updates free the blocks once the inode without them is on disk,
// the attribute area's with them when it goes too; only the buffers of
// what goes are thrown away.
static int ffs_truncate_softdep(struct vnode *vp, bool withext, struct ucred *cred,
				struct thread *td)
{
	struct ufs_inode *ip = VTOI(vp);
	softdep_setup_freeblocks(ip, 0, withext ? IO_EXT | IO_NORMAL_DATA : IO_NORMAL_DATA);
	(void)vinvalbuf(vp, withext ? 0 : VINVAL_NORMAL, cred, td, 0, 0);
	vnode_pager_setsize(vp, 0);
	ip->i_state |= INODE_CHANGED | INODE_UPDATED;
	return ffs_update(vp, 0);
}

int ffs_truncate(struct vnode *vp, int64_t length, int flags, struct ucred *cred, struct thread *td)
{
	struct ufs_inode *ip = VTOI(vp);
	struct ufs_superblock *fs = ip->i_superblock;
	if (length < 0)
		return EINVAL;
	if ((flags & (IO_EXT | IO_NORMAL_DATA)) == 0)
		flags |= IO_NORMAL_DATA;
	bool softdep = DOINGSOFTDEP(vp), slow = softdep && softdep_slowdown(vp);
	// With soft updates an attribute area cut to nothing is freed after
	// the inode is written, alone or later together with the data.
	bool needextclean = false;
	if (I_IS_UFS2(ip) && ip->i_disk_inode.din2->di_ext_size != 0 && (flags & IO_EXT)) {
		if (softdep && !slow && length == 0) {
			if (!(flags & IO_NORMAL_DATA)) {
				softdep_setup_freeblocks(ip, 0, IO_EXT);
				return 0;
			}
			needextclean = true;
		} else {
			int error = ffs_truncate_ext(vp, length);
			if (error != 0)
				return error;
		}
	}
	if (!(flags & IO_NORMAL_DATA))
		return 0;
	if ((uint64_t)length > fs->fs_max_file_size)
		return EFBIG;
	if (vp->v_type == VLNK &&
	    ((int64_t)ip->i_size < vp->v_mount->mnt_maxsymlinklen || DIP(ip, di_block_count) == 0)) {
		if (needextclean)
			softdep_setup_freeblocks(ip, 0, IO_EXT);
		return ffs_truncate_short_link(vp);
	}
	if ((uint64_t)length == ip->i_size) {
		ip->i_state |= INODE_CHANGED | INODE_UPDATED;
		if (needextclean)
			softdep_setup_freeblocks(ip, 0, IO_EXT);
		return ffs_update(vp, 0);
	}
	if (fs->fs_read_only)
		panic("ffs_truncate: read-only filesystem");
	if (ip->i_user_flags & FILE_SYS_SNAPSHOT)
		ffs_snapremove(vp);
	vp->v_lastwaddr = vp->v_runstart = vp->v_lastwrite = 0;
	vp->v_runlen = 0;
	if (softdep) {
		// To zero the blocks wait for the inode with the cleared
		// pointers; any other length leaves no dependency behind first.
		if (length == 0 && !slow)
			return ffs_truncate_softdep(vp, needextclean, cred, td);
		int error = ffs_syncvnode(vp, MNT_WAIT);
		if (error != 0)
			return error;
		if (ip->i_state & INODE_SPACE_COUNTED) {
			UFS_LOCK(ip->i_mount_rec);
			fs->fs_pending_blocks -= DIP(ip, di_block_count);
			UFS_UNLOCK(ip->i_mount_rec);
		}
	}
	uint64_t osize = ip->i_size;
	if ((uint64_t)length > osize) {
		int error = ffs_truncate_edge(vp, length, flags, cred, true);
		return error != 0 ? error : ffs_update(vp, 1);
	}
	if (blkoff(fs, length) == 0) {
		ffs_set_size(ip, length);
	} else {
		int error = ffs_truncate_edge(vp, length, flags, cred, false);
		if (error != 0)
			return error;
	}
	if (I_IS_UFS1(ip))
		return ffs_truncate_blocks<int32_t>(vp, osize, length, cred, td);
	return ffs_truncate_blocks<int64_t>(vp, osize, length, cred, td);
}

} // extern "C"
