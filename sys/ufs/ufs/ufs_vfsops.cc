// Mount-level operations shared by the UFS formats: the root vnode, the
// quota-control answer, start-up, file handles and the set-up of a newly
// loaded inode's vnode.

#include "sys/types.h"
#include "sys/errno.h"
#include "sys/lockmgr.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/vnode.h"
#include "vm/vnode_pager.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"

extern "C" {

// The vnode of a newly loaded inode: its type, FIFO operations, root flag.
int ufs_vinit(struct mount *mp, struct vop_vector *fifoops, struct vnode **vpp)
{
	struct vnode *vp = *vpp;
	struct ufs_inode *ip = VTOI(vp);
	vp->v_type = iftovt_tab[(ip->i_file_mode & IFMT) >> 12];
	if (vp->v_type == VFIFO)
		vp->v_op = fifoops;
	if (ip->i_inum == UFS_ROOTINO)
		vp->v_vflag |= VV_ROOT;
	// Revisions of a newly loaded inode start from the clock, so they
	// never repeat those of its earlier life in core.
	ip->i_mod_revision = init_va_filerev();
	(void)mp;
	return 0;
}

int ufs_root(struct mount *mp, int flags, struct vnode **vpp, struct thread *)
{
	struct vnode *nvp;
	int error = mp->mnt_op->vfs_vget(mp, UFS_ROOTINO, flags, &nvp);
	if (error != 0)
		return error;
	*vpp = nvp;
	return 0;
}

int ufs_quotactl(struct mount *, int, uid_t, void *, struct thread *)
{
	return EOPNOTSUPP;
}

int ufs_init(struct vfsconf *)
{
	return 0;
}

int ufs_uninit(struct vfsconf *)
{
	return 0;
}

int ufs_fhtovp(struct mount *mp, struct fid *fhp, struct vnode **vpp)
{
	auto *ufhp = (struct ufs_fid *)fhp;
	struct vnode *nvp;
	int error = mp->mnt_op->vfs_vget(mp, ufhp->ufid_ino, LK_EXCLUSIVE, &nvp);
	if (error != 0) {
		*vpp = nullptr;
		return error;
	}
	struct ufs_inode *ip = VTOI(nvp);
	if (ip->i_file_mode == 0 || ip->i_generation != (int64_t)ufhp->ufid_gen ||
	    ip->i_eff_links <= 0) {
		vput(nvp);
		*vpp = nullptr;
		return ESTALE;
	}
	vnode_create_vobject_off(nvp, DIP(ip, di_byte_size), curthread);
	*vpp = nvp;
	return 0;
}

} // extern "C"
