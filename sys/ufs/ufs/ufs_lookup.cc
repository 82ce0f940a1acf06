// Directory lookup of existing names: a scan of the directory's entries
// for one name, in the form that finds (creating, removing and renaming
// entries arrive with the directory writers). Entries whose record
// cannot hold their name are treated as the end of their chunk.

#include "sys/types.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/lockmgr.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "ufs/ufs/dir.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"

extern "C" {

// The name length of an entry, by the mount's entry format.
int ufs_dent_namlen(struct mount *mp, const struct ufs_dir_entry *ep)
{
	return mp->mnt_maxsymlinklen > 0 ? ep->dent_namlen : ep->dent_type;
}

int ufs_dent_ok(struct mount *mp, const struct ufs_dir_entry *ep, int64_t chunk_left)
{
	int namlen = ufs_dent_namlen(mp, ep);
	return ep->dent_reclen >= 8 && ep->dent_reclen <= chunk_left && (ep->dent_reclen & 3) == 0 &&
	       UFS_DIRSIZ(namlen) <= ep->dent_reclen;
}

// Scans directory vdp for the name; the inode number in *inop, or ENOENT.
static int ufs_scan(struct vnode *vdp, const char *name, int len, uint32_t *inop)
{
	struct ufs_inode *dp = VTOI(vdp);
	struct mount *mp = vdp->v_mount;
	struct buf *bp = nullptr;
	int64_t bsize = vdp->v_bufobj.bo_bsize;
	for (int64_t off = 0; off < (int64_t)dp->i_size;) {
		char *base;
		if (off % bsize == 0 || bp == nullptr) {
			if (bp != nullptr)
				brelse(bp);
			int error = dp->i_mount_rec->um_blkatoff(vdp, off, &base, &bp);
			if (error != 0)
				return error;
		}
		base = (char *)bp->b_data + off % bsize;
		auto *ep = (struct ufs_dir_entry *)base;
		int64_t chunk_left = DIRBLKSIZ - off % DIRBLKSIZ;
		if (!ufs_dent_ok(mp, ep, chunk_left)) {
			off += chunk_left;
			continue;
		}
		if (ep->dent_ino != 0 && ufs_dent_namlen(mp, ep) == len &&
		    bcmp(ep->dent_name, name, (size_t)len) == 0) {
			*inop = ep->dent_ino;
			dp->i_dir_off = (int32_t)off;
			brelse(bp);
			return 0;
		}
		off += ep->dent_reclen;
	}
	if (bp != nullptr)
		brelse(bp);
	return ENOENT;
}

int ufs_lookup(struct vop_cachedlookup_args *ap)
{
	struct vnode *vdp = ap->a_dvp;
	struct vnode **vpp = ap->a_vpp;
	struct componentname *cnp = ap->a_cnp;
	struct thread *td = cnp->cn_thread;
	u_long flags = cnp->cn_flags;
	u_long nameiop = cnp->cn_nameiop;
	*vpp = nullptr;
	uint32_t ino = 0;
	int error = ufs_scan(vdp, cnp->cn_nameptr, (int)cnp->cn_namelen, &ino);
	if (error == ENOENT) {
		if ((flags & LASTCOMPONENT) && (nameiop == NAMEI_CREATE || nameiop == NAMEI_RENAME))
			return (vdp->v_mount->mnt_flag & MF_RDONLY) ? EROFS : EOPNOTSUPP;
		if ((flags & CACHEENTRY) && nameiop != NAMEI_CREATE)
			cache_enter(vdp, nullptr, cnp);
		return ENOENT;
	}
	if (error != 0)
		return error;
	struct vnode *tdp;
	if (flags & DOTDOTNAME) {
		VOP_UNLOCK(vdp, 0, td);
		error = vdp->v_mount->mnt_op->vfs_vget(vdp->v_mount, ino, LK_EXCLUSIVE, &tdp);
		vn_lock(vdp, LK_EXCLUSIVE | LK_RETRY, td);
		if (error != 0)
			return error;
	} else if (VTOI(vdp)->i_inum == ino) {
		vref(vdp);
		tdp = vdp;
	} else if ((error = vdp->v_mount->mnt_op->vfs_vget(vdp->v_mount, ino, LK_EXCLUSIVE, &tdp)) != 0) {
		return error;
	}
	*vpp = tdp;
	if ((flags & CACHEENTRY) && nameiop == NAMEI_LOOKUP)
		cache_enter(vdp, tdp, cnp);
	return 0;
}

} // extern "C"
