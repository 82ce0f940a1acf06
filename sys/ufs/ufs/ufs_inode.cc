// The end of an in-core inode: inactive (freeing a file that has no
// links left, writing back changed times) and reclaim.

#include "sys/types.h"
#include "sys/errno.h"
#include "sys/lock.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "vm/vnode_pager.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"

extern "C" {

__attribute__((weak)) int prtactive;

// Frees a file that has no links left; 1 when the freeing must wait for
// a suspension to end (the vnode then owes inactivation).
static int ufs_free_unlinked(struct vnode *vp, struct thread *td, struct mount **mpp, int *errp)
{
	struct ufs_inode *ip = VTOI(vp);
	for (;;) {
		// The freeing must run as a secondary write. If that is refused, a doomed vnode waits,
		// since it cannot be deferred; a suspended mount gets VI_INACTIVEDUE and a return of 1;
		// otherwise the suspension ended in between and the loop tries again.
		if (vn_start_secondary_write(vp, mpp, VW_NOWAIT) == 0)
			break;
		if (vp->v_iflag & VI_DOOMED) {
			(void)vn_start_secondary_write(vp, mpp, VW_WAIT);
			break;
		}
		MNT_ILOCK(vp->v_mount);
		bool suspending = (vp->v_mount->mnt_kern_flag & (MKF_SUSPEND2 | MKF_SUSPENDED)) != 0;
		MNT_IUNLOCK(vp->v_mount);
		if (suspending) {
			mtx_lock(&vp->v_interlock);
			vp->v_iflag |= VI_INACTIVEDUE;
			mtx_unlock(&vp->v_interlock);
			*mpp = nullptr;
			return 1;
		}
	}
	struct ufs_mount *ump = ip->i_mount_rec;
	*errp = ump->um_truncate(vp, 0, IO_EXT | IO_NORMAL_DATA, NOCRED, td);
	DIP_SET(ip, di_direct[0], 0);
	// um_vfree needs the old mode, which is zeroed in both copies before the inode number is given
	// back.
	uint16_t mode = ip->i_file_mode;
	ip->i_file_mode = 0;
	DIP_SET(ip, di_file_mode, 0);
	ip->i_state |= INODE_CHANGED | INODE_UPDATED;
	if (DOINGSOFTDEP(vp))
		softdep_change_linkcnt(ip);
	if (ump->um_vfree != nullptr)
		ump->um_vfree(vp, ip->i_inum, mode);
	return 0;
}

int ufs_inactive(struct vop_inactive_args *ap)
{
	struct vnode *vp = ap->a_vp;
	struct ufs_inode *ip = VTOI(vp);
	struct thread *td = ap->a_td;
	struct mount *mp = nullptr;
	int error = 0;
	if (prtactive && vrefcnt(vp) != 0)
		vn_printf(vp, "ufs_inactive: pushing active");
	// Mode 0 marks an inode already freed, with nothing left to release or write.
	if (ip->i_file_mode != 0) {
		if (DOINGSOFTDEP(vp) && ip->i_eff_links == 0)
			softdep_releasefile(ip);
		if (ip->i_link_count <= 0 && !(vp->v_mount->mnt_flag & MF_RDONLY) &&
		    ufs_free_unlinked(vp, td, &mp, &error) != 0)
			return 0;
		if (ip->i_state & (INODE_ACCESSED | INODE_CHANGED | INODE_UPDATED | INODE_MODIFIED)) {
			bool atime_only = (ip->i_state & (INODE_CHANGED | INODE_UPDATED |
							  INODE_MODIFIED)) == 0;
			// An access time alone is not worth waiting out a suspension, so it is dropped. Other
			// changes wait, and a write already begun by the freeing above is reused.
			if (mp == nullptr && atime_only &&
			    vn_start_secondary_write(vp, &mp, VW_NOWAIT) != 0) {
				ip->i_state &= ~INODE_ACCESSED;
				mp = nullptr;
			} else {
				if (mp == nullptr)
					(void)vn_start_secondary_write(vp, &mp, VW_WAIT);
				ip->i_mount_rec->um_update(vp, 0);
			}
		}
	}
	// A freed inode has nothing worth caching, so its vnode is recycled at once.
	if (ip->i_file_mode == 0)
		vrecycle(vp, td);
	if (mp != nullptr)
		vn_finished_secondary_write(mp);
	return error;
}

int ufs_reclaim(struct vop_reclaim_args *ap)
{
	struct vnode *vp = ap->a_vp;
	struct ufs_inode *ip = VTOI(vp);
	struct ufs_mount *ump = ip->i_mount_rec;
	if (prtactive && vrefcnt(vp) != 0)
		vn_printf(vp, "ufs_reclaim: pushing active");
	vnode_destroy_vobject(vp);
	// Last chance to write a lazily marked inode, as um_update needs v_data, which is cleared
	// below.
	if (ip->i_state & INODE_LAZY_MODIFIED) {
		ip->i_state |= INODE_MODIFIED;
		ump->um_update(vp, 0);
	}
	// The vnode leaves the hash before v_data is cleared, so a lookup by inode number cannot find
	// it without its inode. The inode memory goes last, once the vnode no longer points to it.
	vfs_hash_remove(vp);
	mtx_lock(&vp->v_interlock);
	vp->v_data = nullptr;
	mtx_unlock(&vp->v_interlock);
	ump->um_ifree(ump, ip);
	return 0;
}

} // extern "C"
