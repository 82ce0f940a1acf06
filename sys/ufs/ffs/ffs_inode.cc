// FFS inodes in memory: creating the vnode and in-core inode of an inode
// number, loading and writing back the inode copy, file handles, and
// freeing the pair.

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
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"

extern "C" {

extern uma_zone_t uma_inode, uma_ufs1, uma_ufs2;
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
	struct vop_vector *ops = ump->um_fs_kind == UFS_KIND_1 ? &ffs_vnodeops1 : &ffs_vnodeops2;
	if ((error = getnewvnode("ufs", mp, ops, &vp)) != 0) {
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
	ip->i_eff_links = ip->i_link_count;
	bqrelse(bp);

	struct vop_vector *fifo = ump->um_fs_kind == UFS_KIND_1 ? &ffs_fifoops1 : &ffs_fifoops2;
	if ((error = ufs_vinit(mp, fifo, &vp)) != 0) {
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

// The time stamps a file asked for, settled into the inode copy.
static void ffs_settle_times(struct ufs_inode *ip)
{
	if (!(ip->i_state & (INODE_ACCESSED | INODE_CHANGED | INODE_UPDATED)))
		return;
	struct timespec ts;
	vfs_timestamp(&ts);
	if (!(ITOV(ip)->v_mount->mnt_flag & MF_RDONLY)) {
		if (ip->i_state & INODE_ACCESSED) {
			DIP_SET(ip, di_access_sec, ts.tv_sec);
			DIP_SET(ip, di_access_nsec, (int32_t)ts.tv_nsec);
		}
		if (ip->i_state & INODE_UPDATED) {
			DIP_SET(ip, di_modify_sec, ts.tv_sec);
			DIP_SET(ip, di_modify_nsec, (int32_t)ts.tv_nsec);
			ip->i_mod_revision++;
		}
		if (ip->i_state & INODE_CHANGED) {
			DIP_SET(ip, di_change_sec, ts.tv_sec);
			DIP_SET(ip, di_change_nsec, (int32_t)ts.tv_nsec);
		}
		ip->i_state |= INODE_MODIFIED;
	}
	ip->i_state &= ~(INODE_ACCESSED | INODE_CHANGED | INODE_UPDATED);
}

int ffs_update(struct vnode *vp, int waitfor)
{
	struct ufs_inode *ip = VTOI(vp);
	ffs_settle_times(ip);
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
	if (ip->i_eff_links != ip->i_link_count)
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

} // extern "C"
