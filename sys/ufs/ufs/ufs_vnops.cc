// The vnode operations shared by the UFS formats, in the set the file
// I/O needs: open, close, access, attributes, directory listing, links,
// block mapping and strategy, inactive and reclaim, and the vnode set-up
// by file type.

#include "sys/types.h"
#include "sys/acl.h"
#include "sys/buf.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/conf.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/lockf.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "vm/uma.h"
#include "vm/vnode_pager.h"
#include "fs/fifofs/fifo.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ufs/dir.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {

static constexpr int MOUNT_ACLS = 0x08000000;

int ufs_lookup(struct vop_cachedlookup_args *ap);
int ufs_inactive(struct vop_inactive_args *ap);
int ufs_reclaim(struct vop_reclaim_args *ap);
int ufs_dent_namlen(struct mount *mp, const struct ufs_dir_entry *ep);
int ufs_dent_ok(struct mount *mp, const struct ufs_dir_entry *ep, int64_t chunk_left);

static int ufs_open(struct vop_open_args *ap)
{
	struct ufs_inode *ip = VTOI(ap->a_vp);
	if (ap->a_vp->v_type == VBLK || ap->a_vp->v_type == VCHR)
		return EOPNOTSUPP;
	if ((ip->i_user_flags & (FILE_USER_APPEND | FILE_SYS_APPEND)) &&
	    (ap->a_mode & (FWRITE | FAPPEND)) == FWRITE)
		return EPERM;
	vnode_create_vobject_off(ap->a_vp, (int64_t)ip->i_size, ap->a_td);
	return 0;
}

// Another user keeps the vnode: its times are taken now, not at inactive.
static int ufs_close(struct vop_close_args *ap)
{
	struct vnode *vp = ap->a_vp;
	mtx_lock(&vp->v_interlock);
	if (vp->v_usecount > 1)
		ufs_itimes(vp);
	mtx_unlock(&vp->v_interlock);
	return 0;
}

int ufs_untrusted_immutable_check(uint32_t flags, struct thread *td, struct ucred *cred);

// Mode bits decide, or the access ACL on a mount that carries them.
static int ufs_access(struct vop_access_args *ap)
{
	struct vnode *vp = ap->a_vp;
	struct ufs_inode *ip = VTOI(vp);
	if (ap->a_mode & VWRITE) {
		if ((vp->v_mount->mnt_flag & MF_RDONLY) &&
		    (vp->v_type == VDIR || vp->v_type == VLNK || vp->v_type == VREG))
			return EROFS;
		if (ip->i_user_flags & (FILE_USER_IMMUTABLE | FILE_SYS_IMMUTABLE | FILE_SYS_SNAPSHOT))
			return EPERM;
		if (ufs_untrusted_immutable_check(ip->i_user_flags, ap->a_td, ap->a_cred) != 0)
			return EPERM;
	}
	if (!(vp->v_mount->mnt_flag & MOUNT_ACLS))
		return vaccess(vp->v_type, ip->i_file_mode & 07777, ip->i_owner_uid,
			       ip->i_owner_gid, ap->a_mode, ap->a_cred, nullptr);
	auto *acl = static_cast<struct acl *>(uma_zalloc(acl_zone, M_WAITOK));
	int error = VOP_GETACL(vp, ACL_TYPE_ACCESS, acl, ap->a_cred, ap->a_td);
	if (error == 0) {
		error = vaccess_acl_posix1e(vp->v_type, ip->i_owner_uid, ip->i_owner_gid, acl,
					    ap->a_mode, ap->a_cred, nullptr);
	} else {
		if (error != EOPNOTSUPP)
			printf("ufs_access(): Error retrieving ACL on object (%d).\n", error);
		error = vaccess(vp->v_type, ip->i_file_mode & 07777, ip->i_owner_uid,
				ip->i_owner_gid, ap->a_mode, ap->a_cred, nullptr);
	}
	uma_zfree(acl_zone, acl);
	return error;
}

static int ufs_getattr(struct vop_getattr_args *ap)
{
	struct vnode *vp = ap->a_vp;
	struct ufs_inode *ip = VTOI(vp);
	struct vattr *vap = ap->a_vap;
	ufs_itimes(vp);
	// The disk's own number: the mount's id may come from the superblock.
	vap->va_fsid = ip->i_device != nullptr ? dev2udev(ip->i_device)
					      : vp->v_mount->mnt_stat.f_fsid.val[0];
	vap->va_fileid = ip->i_inum;
	vap->va_mode = ip->i_file_mode & ~IFMT;
	vap->va_nlink = ip->i_eff_links;
	vap->va_uid = ip->i_owner_uid;
	vap->va_gid = ip->i_owner_gid;
	vap->va_rdev = (uint32_t)DIP(ip, di_direct[0]);
	vap->va_size = (int64_t)ip->i_size;
	vap->va_atime.tv_sec = DIP(ip, di_access_sec);
	vap->va_atime.tv_nsec = DIP(ip, di_access_nsec);
	vap->va_mtime.tv_sec = DIP(ip, di_modify_sec);
	vap->va_mtime.tv_nsec = DIP(ip, di_modify_nsec);
	vap->va_ctime.tv_sec = DIP(ip, di_change_sec);
	vap->va_ctime.tv_nsec = DIP(ip, di_change_nsec);
	if (I_IS_UFS2(ip)) {
		vap->va_birthtime.tv_sec = ip->i_disk_inode.din2->di_birth_sec;
		vap->va_birthtime.tv_nsec = ip->i_disk_inode.din2->di_birth_nsec;
	} else {
		vap->va_birthtime.tv_sec = 0;
		vap->va_birthtime.tv_nsec = 0;
	}
	vap->va_bytes = (uint64_t)DIP(ip, di_block_count) * 512;
	vap->va_flags = ip->i_user_flags;
	vap->va_gen = (uint32_t)ip->i_generation;
	vap->va_blocksize = (uint32_t)vp->v_mount->mnt_stat.f_iosize;
	vap->va_type = iftovt_tab[(ip->i_file_mode & IFMT) >> 12];
	vap->va_filerev = ip->i_mod_revision;
	return 0;
}

static int ufs_dirent_out(struct vop_readdir_args *ap, const struct ufs_dir_entry *ep,
			  int namlen, int64_t next, u_long **cookiep, int *left)
{
	struct dirent d;
	d.d_fileno = ep->dent_ino;
	d.d_type = ap->a_vp->v_mount->mnt_maxsymlinklen > 0 ? ep->dent_type : DT_UNKNOWN;
	d.d_namlen = (uint8_t)namlen;
	bcopy(ep->dent_name, d.d_name, (size_t)namlen);
	d.d_reclen = (uint16_t)((8 + namlen + 1 + 3) & ~3);
	// The NUL and the padding after it: the record is copied out whole,
	// and the stack's bytes are not the reader's.
	bzero(d.d_name + namlen, (size_t)(d.d_reclen - 8 - namlen));
	if (ap->a_uio->uio_resid < d.d_reclen || (cookiep != nullptr && *left <= 0))
		return -1;
	int error = uiomove(&d, d.d_reclen, ap->a_uio);
	if (error != 0)
		return error;
	if (cookiep != nullptr) {
		*(*cookiep)++ = (u_long)next;
		--*left;
	}
	return 0;
}

static int ufs_readdir(struct vop_readdir_args *ap)
{
	struct vnode *vp = ap->a_vp;
	struct ufs_inode *ip = VTOI(vp);
	struct uio *uio = ap->a_uio;
	int64_t bsize = vp->v_bufobj.bo_bsize;
	if (uio->uio_offset < 0 || (uio->uio_offset & (4 - 1)) != 0)
		return EINVAL;
	if (ap->a_ncookies != nullptr)
		uio->uio_offset &= ~(int64_t)(DIRBLKSIZ - 1);
	// Whole chunks only: the part of the request that would end inside
	// a chunk is not read.
	int64_t cut = (uio->uio_offset + uio->uio_resid) & (DIRBLKSIZ - 1);
	if (uio->uio_resid <= cut)
		return EINVAL;
	int64_t amount = uio->uio_resid - cut;
	u_long *cookies = nullptr, *cp = nullptr;
	int ncookies = 0, left = 0;
	if (ap->a_ncookies != nullptr) {
		ncookies = (int)(uio->uio_resid / 12) + 1;
		cookies = cp = (u_long *)malloc((size_t)ncookies * sizeof(u_long), M_TEMP, M_WAITOK);
		left = ncookies;
	}
	struct buf *bp = nullptr;
	int error = 0;
	int64_t off = uio->uio_offset;
	// Entries go out validated and never longer than on the disk, so the
	// chunks the request covers fit it; damaged stretches cost their
	// length and no more.
	int64_t end = off + amount;
	if (end > (int64_t)ip->i_size)
		end = (int64_t)ip->i_size;
	while (off < end) {
		if (bp == nullptr || off % bsize == 0) {
			if (bp != nullptr)
				brelse(bp);
			bp = nullptr;
			if ((error = ip->i_mount_rec->um_blkatoff(vp, off, nullptr, &bp)) != 0)
				break;
		}
		auto *ep = (struct ufs_dir_entry *)((char *)bp->b_data + off % bsize);
		int64_t chunk_left = DIRBLKSIZ - off % DIRBLKSIZ;
		bool ok = ufs_dent_ok(vp->v_mount, ep, chunk_left);
		// Said as a lookup says it: a listing that skips names must not
		// do so quietly.
		if (!ok)
			ufs_dirbad(ip, off, "mangled entry");
		int64_t next = ok ? off + ep->dent_reclen : off + chunk_left;
		if (ok && ep->dent_ino != 0) {
			int r = ufs_dirent_out(ap, ep, ufs_dent_namlen(vp->v_mount, ep), next,
					       cookies != nullptr ? &cp : nullptr, &left);
			if (r == -1)
				break;
			if (r != 0) {
				error = r;
				break;
			}
		}
		off = next;
	}
	if (bp != nullptr)
		brelse(bp);
	uio->uio_offset = off;
	if (ap->a_eofflag != nullptr)
		*ap->a_eofflag = off >= (int64_t)ip->i_size;
	if (cookies != nullptr) {
		if (error != 0 || cp == cookies) {
			free(cookies, M_TEMP);
			*ap->a_ncookies = 0;
			*ap->a_cookies = nullptr;
		} else {
			*ap->a_ncookies = (int)(cp - cookies);
			*ap->a_cookies = cookies;
		}
	}
	return error;
}

// A short link lives in the block-address area of the inode. Only a size
// that fits the area is read from there: a larger link without blocks
// is damage, and copying its size would hand out the memory behind the
// inode copy.
static int ufs_readlink(struct vop_readlink_args *ap)
{
	struct vnode *vp = ap->a_vp;
	struct ufs_inode *ip = VTOI(vp);
	int64_t isize = (int64_t)ip->i_size;
	if (isize < vp->v_mount->mnt_maxsymlinklen || DIP(ip, di_block_count) == 0) {
		int most = I_IS_UFS1(ip) ? (UFS_NDADDR + UFS_NIADDR) * 4 : (UFS_NDADDR + UFS_NIADDR) * 8;
		if (isize > most) {
			printf("%s: link ino %lu of size %jd has no blocks\n",
			       vp->v_mount->mnt_stat.f_mntonname, (unsigned long)ip->i_inum,
			       (intmax_t)isize);
			return EIO;
		}
		char *p = I_IS_UFS1(ip) ? (char *)ip->i_disk_inode.din1->di_direct
					: (char *)ip->i_disk_inode.din2->di_direct;
		return uiomove(p, (int)isize, ap->a_uio);
	}
	return VOP_READ(vp, ap->a_uio, 0, ap->a_cred);
}

static int ufs_bmap(struct vop_bmap_args *ap)
{
	struct ufs_inode *ip = VTOI(ap->a_vp);
	if (ap->a_bop != nullptr)
		*ap->a_bop = &ip->i_mount_rec->um_dev_vnode->v_bufobj;
	if (ap->a_bnp == nullptr)
		return 0;
	int64_t bn = -1;
	int error = ufs_bmaparray(ap->a_vp, ap->a_bn, &bn, nullptr, ap->a_runp, ap->a_runb);
	*ap->a_bnp = bn;
	return error;
}

static int ufs_strategy(struct vop_strategy_args *ap)
{
	struct buf *bp = ap->a_bp;
	struct vnode *vp = ap->a_vp;
	struct ufs_inode *ip = VTOI(vp);
	if (bp->b_blkno == bp->b_lblkno) {
		int64_t blkno;
		int error = ufs_bmaparray(vp, bp->b_lblkno, &blkno, bp, nullptr, nullptr);
		bp->b_blkno = blkno;
		if (error != 0) {
			bp->b_error = error;
			bp->b_ioflags |= BIO_ERROR;
			bufdone(bp);
			return 0;
		}
		if (blkno == -1)
			vfs_bio_clrbuf(bp);
	}
	if (bp->b_blkno == -1) {
		bufdone(bp);
		return 0;
	}
	bp->b_iooffset = bp->b_blkno * 512;
	struct bufobj *bo = ip->i_mount_rec->um_bufobj;
	bo->bo_ops->bop_strategy(bo, bp);
	return 0;
}

static int ufs_print(struct vop_print_args *ap)
{
	struct ufs_inode *ip = VTOI(ap->a_vp);
	printf("\tino %u, on dev %s", ip->i_inum,
	       ip->i_device != nullptr ? devtoname(ip->i_device) : "?");
	if (ap->a_vp->v_type == VFIFO)
		fifo_printinfo(ap->a_vp);
	printf("\n");
	return 0;
}

// The marked times into the disk inode, on a writable mount.
void ufs_itimes(struct vnode *vp)
{
	struct ufs_inode *ip = VTOI(vp);
	if (!(ip->i_state & (INODE_ACCESSED | INODE_CHANGED | INODE_UPDATED)))
		return;
	// A device node's times go out lazily, unless soft updates order the
	// inode's writes.
	bool lazy = (vp->v_type == VBLK || vp->v_type == VCHR) && !DOINGSOFTDEP(vp);
	ip->i_state |= lazy ? INODE_LAZY_MODIFIED : INODE_MODIFIED;
	if (!(vp->v_mount->mnt_flag & MF_RDONLY)) {
		struct timespec ts;
		vfs_timestamp(&ts);
		if (ip->i_state & INODE_ACCESSED) {
			DIP_SET(ip, di_access_sec, ts.tv_sec);
			DIP_SET(ip, di_access_nsec, ts.tv_nsec);
		}
		if (ip->i_state & INODE_UPDATED) {
			DIP_SET(ip, di_modify_sec, ts.tv_sec);
			DIP_SET(ip, di_modify_nsec, ts.tv_nsec);
			ip->i_mod_revision++;
		}
		if (ip->i_state & INODE_CHANGED) {
			DIP_SET(ip, di_change_sec, ts.tv_sec);
			DIP_SET(ip, di_change_nsec, ts.tv_nsec);
		}
	}
	ip->i_state &= ~(INODE_ACCESSED | INODE_CHANGED | INODE_UPDATED);
}

static bool ufs_rdonly(struct vnode *vp)
{
	return (vp->v_mount->mnt_flag & MF_RDONLY) != 0;
}

static int ufs_chown(struct vnode *vp, uid_t uid, gid_t gid, struct ucred *cred, struct thread *td)
{
	struct ufs_inode *ip = VTOI(vp);
	if (uid == (uid_t)VA_UNSET)
		uid = ip->i_owner_uid;
	if (gid == (gid_t)VA_UNSET)
		gid = ip->i_owner_gid;
	int error = VOP_ACCESS(vp, VADMIN, cred, td);
	if (error != 0)
		return error;
	bool priv = priv_check_cred(cred, PRIV_ROOT, 1) == 0;
	if ((uid != ip->i_owner_uid || (gid != ip->i_owner_gid && !groupmember(gid, cred))) && !priv)
		return EPERM;
	bool changed = uid != ip->i_owner_uid || gid != ip->i_owner_gid;
	ip->i_owner_gid = gid;
	DIP_SET(ip, di_owner_gid, gid);
	ip->i_owner_uid = uid;
	DIP_SET(ip, di_owner_uid, uid);
	ip->i_state |= INODE_CHANGED;
	if (changed && !priv) {
		ip->i_file_mode &= (uint16_t)~(ISUID | ISGID);
		DIP_SET(ip, di_file_mode, ip->i_file_mode);
	}
	return 0;
}

static int ufs_chmod(struct vnode *vp, int mode, struct ucred *cred, struct thread *td)
{
	struct ufs_inode *ip = VTOI(vp);
	int error = VOP_ACCESS(vp, VADMIN, cred, td);
	if (error != 0)
		return error;
	bool priv = priv_check_cred(cred, PRIV_ROOT, 1) == 0;
	if (!priv && vp->v_type != VDIR && (mode & 01000))
		return EFTYPE;
	if (!priv && !groupmember(ip->i_owner_gid, cred) && (mode & ISGID))
		return EPERM;
	ip->i_file_mode = (uint16_t)((ip->i_file_mode & ~07777) | (mode & 07777));
	DIP_SET(ip, di_file_mode, ip->i_file_mode);
	ip->i_state |= INODE_CHANGED;
	return 0;
}

// The flags of a setattr request; 1 in *done when nothing more applies.
static int ufs_setflags(struct vnode *vp, uint32_t flags, struct ucred *cred, struct thread *td,
			bool *done)
{
	struct ufs_inode *ip = VTOI(vp);
	if (ufs_rdonly(vp))
		return EROFS;
	int error = VOP_ACCESS(vp, VADMIN, cred, td);
	if (error != 0)
		return error;
	// A jailed superuser only where its jail may change flags.
	if (cred == nullptr || priv_check_cred(cred, PRIV_VFS_SYSFLAGS, 0) == 0) {
		if ((ip->i_user_flags & FILE_SYS_RESTRICT) && (error = securelevel_gt(cred, 1)) != 0)
			return error;
		if (((flags ^ ip->i_user_flags) & FILE_TRUSTED_ONLY) &&
		    ufs_untrusted_immutable_check(FILE_TRUSTED_ONLY, td, cred) != 0)
			return EPERM;
		if ((flags ^ ip->i_user_flags) & FILE_SYS_SNAPSHOT)
			return EPERM;
		ip->i_user_flags = flags;
	} else {
		if ((ip->i_user_flags & FILE_SYS_RESTRICT) ||
		    ufs_untrusted_immutable_check(ip->i_user_flags, td, cred) != 0 ||
		    (flags & ~FILE_FLAGS_USER))
			return EPERM;
		ip->i_user_flags = (ip->i_user_flags & ~FILE_FLAGS_USER) | flags;
	}
	DIP_SET(ip, di_user_flags, ip->i_user_flags);
	ip->i_state |= INODE_CHANGED;
	*done = (flags & (FILE_IMMUTABLE_OR_APPEND | FILE_TRUSTED_ONLY)) != 0;
	return 0;
}

static int ufs_settimes(struct vnode *vp, struct vattr *vap, struct ucred *cred, struct thread *td)
{
	struct ufs_inode *ip = VTOI(vp);
	if (ufs_rdonly(vp))
		return EROFS;
	if (ip->i_user_flags & FILE_SYS_SNAPSHOT)
		return EPERM;
	int error = VOP_ACCESS(vp, VADMIN, cred, td);
	if (error != 0 && (!(vap->va_vaflags & VA_NULLTIMES) ||
			   (error = VOP_ACCESS(vp, VWRITE, cred, td)) != 0))
		return error;
	if (vap->va_atime.tv_sec != VA_UNSET)
		ip->i_state |= INODE_ACCESSED;
	if (vap->va_mtime.tv_sec != VA_UNSET)
		ip->i_state |= INODE_CHANGED | INODE_UPDATED;
	bool birth = vap->va_birthtime.tv_sec != VA_UNSET && I_IS_UFS2(ip);
	if (birth)
		ip->i_state |= INODE_MODIFIED;
	ufs_itimes(vp);
	if (vap->va_atime.tv_sec != VA_UNSET) {
		DIP_SET(ip, di_access_sec, vap->va_atime.tv_sec);
		DIP_SET(ip, di_access_nsec, vap->va_atime.tv_nsec);
	}
	if (vap->va_mtime.tv_sec != VA_UNSET) {
		DIP_SET(ip, di_modify_sec, vap->va_mtime.tv_sec);
		DIP_SET(ip, di_modify_nsec, vap->va_mtime.tv_nsec);
	}
	if (birth) {
		ip->i_disk_inode.din2->di_birth_sec = vap->va_birthtime.tv_sec;
		ip->i_disk_inode.din2->di_birth_nsec = vap->va_birthtime.tv_nsec;
	}
	return ip->i_mount_rec->um_update(vp, 0);
}

static int ufs_setattr(struct vop_setattr_args *ap)
{
	struct vnode *vp = ap->a_vp;
	struct ufs_inode *ip = VTOI(vp);
	struct vattr *vap = ap->a_vap;
	struct ucred *cred = ap->a_cred;
	struct thread *td = ap->a_td;
	int error;
	if (vap->va_type != VNON || vap->va_nlink != VA_UNSET || vap->va_fsid != (uint32_t)VA_UNSET ||
	    vap->va_fileid != (uint32_t)VA_UNSET || vap->va_blocksize != (uint32_t)VA_UNSET ||
	    vap->va_rdev != (uint32_t)VA_UNSET || vap->va_bytes != (uint64_t)VA_UNSET ||
	    vap->va_gen != (uint32_t)VA_UNSET)
		return EINVAL;
	if (vap->va_vaflags & VA_TOUCHATIME) {
		ip->i_state |= INODE_ACCESSED;
		return 0;
	}
	if (vap->va_flags != (uint32_t)VA_UNSET) {
		bool done = false;
		if ((error = ufs_setflags(vp, vap->va_flags, cred, td, &done)) != 0 || done)
			return error;
	}
	if ((ip->i_user_flags & FILE_IMMUTABLE_OR_APPEND) ||
	    ufs_untrusted_immutable_check(ip->i_user_flags, td, cred) != 0)
		return EPERM;
	if (vap->va_uid != (uid_t)VA_UNSET || vap->va_gid != (gid_t)VA_UNSET) {
		if (ufs_rdonly(vp))
			return EROFS;
		if ((error = ufs_chown(vp, vap->va_uid, vap->va_gid, cred, td)) != 0)
			return error;
	}
	if (vap->va_size != (int64_t)VA_UNSET) {
		switch (vp->v_type) {
		case VDIR:
			return EISDIR;
		case VLNK:
		case VREG:
			if (ufs_rdonly(vp))
				return EROFS;
			if (ip->i_user_flags & FILE_SYS_SNAPSHOT)
				return EPERM;
			if ((error = ip->i_mount_rec->um_truncate(vp, vap->va_size, IO_NORMAL_DATA,
								   cred, td)) != 0)
				return error;
			break;
		default:
			return 0;
		}
	}
	if (vap->va_atime.tv_sec != VA_UNSET || vap->va_mtime.tv_sec != VA_UNSET ||
	    vap->va_birthtime.tv_sec != VA_UNSET) {
		if ((error = ufs_settimes(vp, vap, cred, td)) != 0)
			return error;
	}
	if (vap->va_mode != (u_short)VA_UNSET) {
		if (ufs_rdonly(vp))
			return EROFS;
		if ((ip->i_user_flags & FILE_SYS_SNAPSHOT) && (vap->va_mode & 0333))
			return EPERM;
		error = ufs_chmod(vp, vap->va_mode, cred, td);
	}
	return error;
}

// Byte-range locks live on the in-core inode.
static int ufs_advlock(struct vop_advlock_args *ap)
{
	struct ufs_inode *ip = VTOI(ap->a_vp);
	return lf_advlock(ap, &ip->i_lock_list, ip->i_size);
}

static int ufs_pathconf(struct vop_pathconf_args *ap)
{
	struct mount *mp = ap->a_vp->v_mount;
	bool acls = (mp->mnt_flag & 0x08000000) != 0;
	register_t v;
	switch (ap->a_name) {
	case 1: v = 32767; break;                               // _PC_LINK_MAX
	case 4: v = 255; break;                                 // _PC_NAME_MAX
	case 5: v = 1024; break;                                // _PC_PATH_MAX
	case 6: v = 512; break;                                 // _PC_PIPE_BUF
	case 7: v = 1; break;                                   // _PC_CHOWN_RESTRICTED
	case 8: v = 1; break;                                   // _PC_NO_TRUNC
	case 10: v = (register_t)mp->mnt_stat.f_bsize; break;   // _PC_ALLOC_SIZE_MIN
	case 12: v = 64; break;                                 // _PC_FILESIZEBITS
	case 14: v = (register_t)mp->mnt_stat.f_iosize; break;  // _PC_REC_INCR_XFER_SIZE
	case 15: v = -1; break;                                 // _PC_REC_MAX_XFER_SIZE
	case 16: v = (register_t)mp->mnt_stat.f_iosize; break;  // _PC_REC_MIN_XFER_SIZE
	case 17: v = 4096; break;                               // _PC_REC_XFER_ALIGN
	case 18: v = 1024; break;                               // _PC_SYMLINK_MAX
	case 54: case 55: v = 0; break;                         // _PC_PRIO_IO, _PC_SYNC_IO
	case 59: v = acls ? 1 : 0; break;                       // _PC_ACL_EXTENDED
	case 60: v = acls ? 32 : 3; break;                      // _PC_ACL_PATH_MAX
	case 63: v = 0; break;                                  // _PC_MAC_PRESENT
	default: return EINVAL;
	}
	*ap->a_retval = v;
	return 0;
}

static int ufsfifo_close(struct vop_close_args *ap)
{
	struct vnode *vp = ap->a_vp;
	mtx_lock(&vp->v_interlock);
	if (vp->v_usecount > 1)
		ufs_itimes(vp);
	mtx_unlock(&vp->v_interlock);
	return fifo_specops.vop_close(ap);
}

static int ufsfifo_kqfilter(struct vop_kqfilter_args *ap)
{
	int error = fifo_specops.vop_kqfilter(ap);
	if (error != 0)
		error = vop_stdkqfilter(ap);
	return error;
}

// ---- Name-space operations ------------------------------------------------------

// The first 24 bytes of a new directory, new and old entry formats ("."
// and the head of ".." covering the rest of the first chunk).
const struct ufs_dir_template mastertemplate = {
    0, 12, DT_DIR, 1, ".", 0, DIRBLKSIZ - 12, DT_DIR, 2, "..",
};
const struct ufs_dir_template omastertemplate = {
    0, 12, 1, 0, ".", 0, DIRBLKSIZ - 12, 2, 0, "..",
};

#define UFS_LINK_MAX 32767
// No-unlink, immutable or append (user and system); append alone.
#define FILE_NOUNLINK_IMMUTABLE_APPEND 0x00160016
#define FILE_APPEND_ANY (FILE_USER_APPEND | FILE_SYS_APPEND)

static bool ufs_async_mount(struct vnode *vp)
{
	return (vp->v_mount->mnt_flag & MF_ASYNC) != 0;
}

// Writes the inode, waiting unless the mount is asynchronous or runs soft
// updates (which order the writes themselves).
static int ufs_update_wait(struct vnode *vp)
{
	bool wait = !ufs_async_mount(vp) && !DOINGSOFTDEP(vp);
	return VTOI(vp)->i_mount_rec->um_update(vp, wait ? 1 : 0);
}

// Sets the link count of a new inode (with the effective count), in core
// and on disk.
static void ufs_setlinks(struct ufs_inode *ip, int n)
{
	ip->i_eff_links = n;
	ip->i_link_count = (int16_t)n;
	DIP_SET(ip, di_link_count, (int16_t)n);
	ip->i_state |= INODE_CHANGED;
	if (DOINGSOFTDEP(ITOV(ip)))
		softdep_change_linkcnt(ip);
}

// Moves the link count by d. With soft updates the effective count moves
// alike, so a drop still waiting for the disk stays pending; without them
// both become the new count.
static void ufs_addlinks(struct ufs_inode *ip, int d)
{
	int n = ip->i_link_count + d;
	if (!DOINGSOFTDEP(ITOV(ip))) {
		ufs_setlinks(ip, n);
		return;
	}
	ip->i_eff_links += d;
	ip->i_link_count = (int16_t)n;
	DIP_SET(ip, di_link_count, (int16_t)n);
	ip->i_state |= INODE_CHANGED;
	softdep_change_linkcnt(ip);
}

// Lowers the effective count only; soft updates lower the disk's later.
static void ufs_dropeff(struct ufs_inode *ip)
{
	ip->i_eff_links--;
	softdep_change_linkcnt(ip);
}

static void ufs_setmode(struct ufs_inode *ip, int mode)
{
	ip->i_file_mode = (uint16_t)mode;
	DIP_SET(ip, di_file_mode, (uint16_t)mode);
}

static void ufs_setowner(struct ufs_inode *ip, uid_t uid, gid_t gid)
{
	ip->i_owner_uid = uid;
	DIP_SET(ip, di_owner_uid, uid);
	ip->i_owner_gid = gid;
	DIP_SET(ip, di_owner_gid, gid);
}

static bool ufs_untrusted(struct ufs_inode *ip, struct componentname *cnp)
{
	return ufs_untrusted_immutable_check(ip->i_user_flags, cnp->cn_thread, cnp->cn_cred) != 0;
}

// A new node's mode from its parent's default ACL on a mount with ACLs:
// *aclp (and *dfltp for a directory) come back from the ACL zone to be
// set once the inode is written, or null when the parent has none.
static int ufs_inherit_acl(struct vnode *dvp, struct ufs_inode *ip, struct acl **aclp,
			   struct acl **dfltp, struct componentname *cnp)
{
	*aclp = nullptr;
	if (dfltp != nullptr)
		*dfltp = nullptr;
	if (!(dvp->v_mount->mnt_flag & MOUNT_ACLS))
		return 0;
	auto *acl = static_cast<struct acl *>(uma_zalloc(acl_zone, M_WAITOK));
	int error = VOP_GETACL(dvp, ACL_TYPE_DEFAULT, acl, cnp->cn_cred, cnp->cn_thread);
	if (error != 0 || acl->acl_count == 0) {
		uma_zfree(acl_zone, acl);
		return error == EOPNOTSUPP ? 0 : error;
	}
	if (dfltp != nullptr) {
		*dfltp = static_cast<struct acl *>(uma_zalloc(acl_zone, M_WAITOK));
		bcopy(acl, *dfltp, sizeof(*acl));
	}
	ufs_setmode(ip, (int)acl_posix1e_newfilemode(ip->i_file_mode, acl));
	ufs_sync_acl_from_inode(ip, acl);
	*aclp = acl;
	return 0;
}

// Sets the inherited ACLs on the written inode and returns them to the zone.
// A prior error only returns them.
static int ufs_set_inherited(struct vnode *tvp, struct acl *acl, struct acl *dflt,
			     struct componentname *cnp, const char *who, int error)
{
	if (error == 0 && acl != nullptr)
		error = VOP_SETACL(tvp, ACL_TYPE_ACCESS, acl, cnp->cn_cred, cnp->cn_thread);
	if (error == 0 && dflt != nullptr)
		error = VOP_SETACL(tvp, ACL_TYPE_DEFAULT, dflt, cnp->cn_cred, cnp->cn_thread);
	if (error == EOPNOTSUPP) {
		printf("%s: VOP_GETACL() but no VOP_SETACL()\n", who);
		error = 0;
	}
	if (acl != nullptr)
		uma_zfree(acl_zone, acl);
	if (dflt != nullptr)
		uma_zfree(acl_zone, dflt);
	return error;
}

// A new inode of the given mode entered under cnp in dvp; the new vnode
// comes back locked. A failure after the inode was written drops its link
// count to 0, so it is freed when the vnode goes inactive.
static int ufs_makeinode(int mode, struct vnode *dvp, struct vnode **vpp, struct componentname *cnp)
{
	struct ufs_inode *pdir = VTOI(dvp);
	*vpp = nullptr;
	if ((mode & IFMT) == 0)
		mode |= IFREG;
	struct vnode *tvp;
	int error = pdir->i_mount_rec->um_valloc(dvp, mode, cnp->cn_cred, &tvp);
	if (error != 0)
		return error;
	struct ufs_inode *ip = VTOI(tvp);
	ufs_setowner(ip, cnp->cn_cred->cr_uid, pdir->i_owner_gid);
	ip->i_state |= INODE_ACCESSED | INODE_CHANGED | INODE_UPDATED;
	ufs_setmode(ip, mode);
	struct acl *acl = nullptr;
	if ((error = ufs_inherit_acl(dvp, ip, &acl, nullptr, cnp)) != 0) {
		ufs_setlinks(ip, 0);
		vput(tvp);
		return error;
	}
	tvp->v_type = iftovt_tab[(mode & IFMT) >> 12];
	ufs_setlinks(ip, 1);
	if ((ip->i_file_mode & ISGID) && !groupmember(ip->i_owner_gid, cnp->cn_cred) &&
	    suser_cred(cnp->cn_cred, 1) != 0)
		ufs_setmode(ip, ip->i_file_mode & ~ISGID);
	if (cnp->cn_flags & WHITEOUTFOUND) {
		ip->i_user_flags |= FILE_USER_OPAQUE;
		DIP_SET(ip, di_user_flags, ip->i_user_flags);
	}
	error = ufs_set_inherited(tvp, acl, nullptr, cnp, "ufs_makeinode", ufs_update_wait(tvp));
	if (error == 0) {
		struct ufs_dir_entry newdir;
		ufs_makedirentry(ip, cnp, &newdir);
		if ((error = ufs_direnter(dvp, tvp, &newdir, cnp, nullptr)) == 0) {
			*vpp = tvp;
			return 0;
		}
	}
	ufs_setlinks(ip, 0);
	vput(tvp);
	return error;
}

static int ufs_create(struct vop_create_args *ap)
{
	int mode = vttoif_tab[ap->a_vap->va_type] | ap->a_vap->va_mode;
	return ufs_makeinode(mode, ap->a_dvp, ap->a_vpp, ap->a_cnp);
}

// A device number lives in the first block address; the vnode is made
// again from the inode so that it takes the node's type.
static int ufs_mknod(struct vop_mknod_args *ap)
{
	struct vattr *vap = ap->a_vap;
	struct vnode **vpp = ap->a_vpp;
	int error = ufs_makeinode(vttoif_tab[vap->va_type] | vap->va_mode, ap->a_dvp, vpp,
				  ap->a_cnp);
	if (error != 0)
		return error;
	struct ufs_inode *ip = VTOI(*vpp);
	ip->i_state |= INODE_ACCESSED | INODE_CHANGED | INODE_UPDATED;
	if (vap->va_rdev != (uint32_t)VA_UNSET) {
		if (I_IS_UFS1(ip))
			ip->i_disk_inode.din1->di_direct[0] = (int32_t)vap->va_rdev;
		else
			ip->i_disk_inode.din2->di_direct[0] = (int64_t)(uint64_t)vap->va_rdev;
	}
	(*vpp)->v_type = VNON;
	uint32_t ino = ip->i_inum;
	vgone(*vpp);
	vput(*vpp);
	struct vnode *nvp;
	struct mount *mp = ap->a_dvp->v_mount;
	error = (*mp->mnt_op->vfs_vget)(mp, ino, LK_EXCLUSIVE, &nvp);
	if (error != 0) {
		*vpp = nullptr;
		return error;
	}
	*vpp = nvp;
	return 0;
}

// Short targets live in the block-address area, longer ones as file data.
static int ufs_symlink(struct vop_symlink_args *ap)
{
	struct vnode **vpp = ap->a_vpp;
	int error = ufs_makeinode(IFLNK | ap->a_vap->va_mode, ap->a_dvp, vpp, ap->a_cnp);
	if (error != 0)
		return error;
	struct vnode *vp = *vpp;
	struct ufs_inode *ip = VTOI(vp);
	int len = (int)strlen(ap->a_target);
	if (len < vp->v_mount->mnt_maxsymlinklen) {
		char *area = I_IS_UFS1(ip) ? (char *)ip->i_disk_inode.din1->di_direct
					   : (char *)ip->i_disk_inode.din2->di_direct;
		bcopy(ap->a_target, area, (size_t)len);
		ip->i_size = (uint64_t)len;
		DIP_SET(ip, di_byte_size, (uint64_t)len);
		ip->i_state |= INODE_CHANGED | INODE_UPDATED;
		return 0;
	}
	error = vn_rdwr(UIO_WRITE, vp, ap->a_target, len, 0, UIO_SYSSPACE, IO_NODELOCKED,
			ap->a_cnp->cn_cred, NOCRED, nullptr, nullptr);
	if (error != 0) {
		vput(vp);
		*vpp = nullptr;
	}
	return error;
}

// The first chunk of a new directory, written unless the mount is
// asynchronous; with soft updates it comes back in *newdirbp for the
// entry's records.
static int ufs_mkdir_contents(struct vnode *tvp, struct ufs_inode *dp, struct componentname *cnp,
			      struct buf **newdirbp)
{
	struct ufs_inode *ip = VTOI(tvp);
	struct ufs_dir_template dirtemplate =
	    tvp->v_mount->mnt_maxsymlinklen > 0 ? mastertemplate : omastertemplate;
	dirtemplate.dot_ino = ip->i_inum;
	dirtemplate.dotdot_ino = dp->i_inum;
	struct buf *bp;
	int error = ip->i_mount_rec->um_balloc(tvp, 0, DIRBLKSIZ, cnp->cn_cred, BA_CLRBUF, &bp);
	if (error != 0)
		return error;
	ip->i_size = DIRBLKSIZ;
	DIP_SET(ip, di_byte_size, DIRBLKSIZ);
	ip->i_state |= INODE_CHANGED | INODE_UPDATED;
	vnode_pager_setsize(tvp, DIRBLKSIZ);
	bcopy(&dirtemplate, bp->b_data, sizeof(dirtemplate));
	bool softdep = DOINGSOFTDEP(tvp);
	if (softdep) {
		for (long off = DIRBLKSIZ; off < bp->b_bcount; off += DIRBLKSIZ)
			((struct ufs_dir_entry *)(bp->b_data + off))->dent_reclen = DIRBLKSIZ;
	}
	if ((error = ufs_update_wait(tvp)) != 0) {
		(void)bwrite(bp);
		return error;
	}
	if (softdep) {
		*newdirbp = bp;
		return 0;
	}
	if (ufs_async_mount(tvp)) {
		bdwrite(bp);
		return 0;
	}
	return bwrite(bp);
}

static int ufs_mkdir(struct vop_mkdir_args *ap)
{
	struct vnode *dvp = ap->a_dvp;
	struct componentname *cnp = ap->a_cnp;
	struct ufs_inode *dp = VTOI(dvp);
	if (dp->i_link_count >= UFS_LINK_MAX)
		return EMLINK;
	int dmode = (ap->a_vap->va_mode & 0777) | IFDIR;
	struct vnode *tvp;
	int error = dp->i_mount_rec->um_valloc(dvp, dmode, cnp->cn_cred, &tvp);
	if (error != 0)
		return error;
	struct ufs_inode *ip = VTOI(tvp);
	ufs_setowner(ip, cnp->cn_cred->cr_uid, dp->i_owner_gid);
	ip->i_state |= INODE_ACCESSED | INODE_CHANGED | INODE_UPDATED;
	ufs_setmode(ip, dmode);
	struct acl *acl, *dflt;
	if ((error = ufs_inherit_acl(dvp, ip, &acl, &dflt, cnp)) != 0) {
		ufs_setlinks(ip, 0);
		vput(tvp);
		return error;
	}
	tvp->v_type = VDIR;
	ufs_setlinks(ip, 2);
	if (cnp->cn_flags & WHITEOUTFOUND) {
		ip->i_user_flags |= FILE_USER_OPAQUE;
		DIP_SET(ip, di_user_flags, ip->i_user_flags);
	}
	// The parent's link for ".." comes before the entry that needs it.
	ufs_addlinks(dp, 1);
	struct buf *newdirbp = nullptr;
	error = ufs_set_inherited(tvp, acl, dflt, cnp, "ufs_mkdir", ufs_update_wait(tvp));
	if (error == 0 && (error = ufs_mkdir_contents(tvp, dp, cnp, &newdirbp)) == 0) {
		struct ufs_dir_entry newdir;
		ufs_makedirentry(ip, cnp, &newdir);
		if ((error = ufs_direnter(dvp, tvp, &newdir, cnp, newdirbp)) == 0) {
			*ap->a_vpp = tvp;
			return 0;
		}
	}
	ufs_addlinks(dp, -1);
	ufs_setlinks(ip, 0);
	vput(tvp);
	return error;
}

static int ufs_link(struct vop_link_args *ap)
{
	struct vnode *vp = ap->a_vp, *tdvp = ap->a_tdvp;
	struct componentname *cnp = ap->a_cnp;
	if (tdvp->v_mount != vp->v_mount)
		return EXDEV;
	struct ufs_inode *ip = VTOI(vp);
	if (ip->i_link_count >= UFS_LINK_MAX)
		return EMLINK;
	if ((ip->i_user_flags & FILE_IMMUTABLE_OR_APPEND) || ufs_untrusted(ip, cnp))
		return EPERM;
	ufs_addlinks(ip, 1);
	int error = ufs_update_wait(vp);
	if (error == 0) {
		struct ufs_dir_entry newdir;
		ufs_makedirentry(ip, cnp, &newdir);
		error = ufs_direnter(tdvp, vp, &newdir, cnp, nullptr);
	}
	if (error != 0)
		ufs_addlinks(ip, -1);
	return error;
}

static int ufs_remove(struct vop_remove_args *ap)
{
	struct vnode *vp = ap->a_vp, *dvp = ap->a_dvp;
	struct ufs_inode *ip = VTOI(vp);
	if ((ip->i_user_flags & FILE_NOUNLINK_IMMUTABLE_APPEND) || ufs_untrusted(ip, ap->a_cnp) ||
	    (VTOI(dvp)->i_user_flags & FILE_APPEND_ANY))
		return EPERM;
	int error = ufs_dirremove(dvp, ip, (int)ap->a_cnp->cn_flags, 0);
	if (ip->i_link_count <= 0)
		vp->v_vflag |= VV_NOPAGEFLUSH;
	if (ip->i_user_flags & FILE_SYS_SNAPSHOT) {
		struct thread *td = ap->a_cnp->cn_thread;
		VOP_UNLOCK(vp, 0, td);
		(void)VOP_FSYNC(dvp, MNT_WAIT, td);
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	}
	return error;
}

// A directory loses its entry, then "." and its parent's "..", and its
// blocks.
static int ufs_rmdir(struct vop_rmdir_args *ap)
{
	struct vnode *vp = ap->a_vp, *dvp = ap->a_dvp;
	struct componentname *cnp = ap->a_cnp;
	struct ufs_inode *ip = VTOI(vp), *dp = VTOI(dvp);
	if ((ip->i_state & INODE_RENAMING) || ip->i_eff_links < 2)
		return EINVAL;
	if (!ufs_dirempty(ip, dp->i_inum, cnp->cn_cred))
		return ENOTEMPTY;
	if ((dp->i_user_flags & FILE_APPEND_ANY) ||
	    (ip->i_user_flags & FILE_NOUNLINK_IMMUTABLE_APPEND) || ufs_untrusted(ip, cnp))
		return EPERM;
	if (vp->v_mountedhere != nullptr)
		return EINVAL;
	bool softdep = DOINGSOFTDEP(vp);
	dp->i_eff_links--;
	ip->i_eff_links--;
	if (softdep) {
		softdep_change_linkcnt(dp);
		softdep_change_linkcnt(ip);
	}
	int error = ufs_dirremove(dvp, ip, (int)cnp->cn_flags, 1);
	if (error != 0) {
		dp->i_eff_links++;
		ip->i_eff_links++;
		if (softdep) {
			softdep_change_linkcnt(dp);
			softdep_change_linkcnt(ip);
		}
		return error;
	}
	cache_purge(dvp);
	// With soft updates the counts and blocks go once the entry is off
	// the disk.
	if (!softdep) {
		ufs_addlinks(dp, -1);
		ufs_addlinks(ip, -1);
		int ioflag = IO_NORMAL_DATA | (ufs_async_mount(vp) ? 0 : IO_SYNC);
		error = ip->i_mount_rec->um_truncate(vp, 0, ioflag, cnp->cn_cred, cnp->cn_thread);
	}
	cache_purge(vp);
	return error;
}

// The checks of a rename that need no lock on the source; EPERM, EXDEV or
// 0, and -1 for a rename onto the same file.
static int ufs_rename_precheck(struct vop_rename_args *ap)
{
	struct vnode *fvp = ap->a_fvp, *tdvp = ap->a_tdvp, *tvp = ap->a_tvp;
	if (fvp->v_mount != tdvp->v_mount || (tvp != nullptr && fvp->v_mount != tvp->v_mount))
		return EXDEV;
	if (tvp != nullptr &&
	    ((VTOI(tvp)->i_user_flags & FILE_NOUNLINK_IMMUTABLE_APPEND) ||
	     ufs_untrusted(VTOI(tvp), ap->a_tcnp) || (VTOI(tdvp)->i_user_flags & FILE_APPEND_ANY)))
		return EPERM;
	if (fvp == tvp) {
		printf("ufs_rename: fvp == tvp (can't happen)\n");
		return -1;
	}
	return 0;
}

// Checks on the locked source; marks a directory as being renamed.
static int ufs_rename_source(struct vop_rename_args *ap, bool *isdir)
{
	struct ufs_inode *ip = VTOI(ap->a_fvp), *dp = VTOI(ap->a_fdvp);
	struct componentname *fcnp = ap->a_fcnp;
	if (ip->i_link_count == UFS_LINK_MAX)
		return EMLINK;
	if ((ip->i_user_flags & FILE_NOUNLINK_IMMUTABLE_APPEND) || ufs_untrusted(ip, fcnp) ||
	    (dp->i_user_flags & FILE_APPEND_ANY))
		return EPERM;
	*isdir = (ip->i_file_mode & IFMT) == IFDIR;
	if (!*isdir)
		return 0;
	if ((fcnp->cn_namelen == 1 && fcnp->cn_nameptr[0] == '.') || dp == ip ||
	    ((fcnp->cn_flags | ap->a_tcnp->cn_flags) & DOTDOTNAME) || (ip->i_state & INODE_RENAMING))
		return EINVAL;
	ip->i_state |= INODE_RENAMING;
	return 0;
}

// Points the existing target name xp in dp at the source ip.
static int ufs_rename_over(struct ufs_inode *dp, struct ufs_inode *xp, struct ufs_inode *ip,
			   bool isdir, uint32_t newparent, struct componentname *tcnp)
{
	struct vnode *tdvp = ITOV(dp), *tvp = ITOV(xp);
	if (xp->i_device != dp->i_device || xp->i_device != ip->i_device)
		panic("ufs_rename: EXDEV");
	if (xp->i_inum == ip->i_inum)
		panic("ufs_rename: same file");
	struct thread *td = tcnp->cn_thread;
	if ((dp->i_file_mode & ISVTX) && VOP_ACCESS(tdvp, VADMIN, tcnp->cn_cred, td) != 0 &&
	    VOP_ACCESS(tvp, VADMIN, tcnp->cn_cred, td) != 0)
		return EPERM;
	if ((xp->i_file_mode & IFMT) == IFDIR) {
		if (xp->i_eff_links > 2 || !ufs_dirempty(xp, dp->i_inum, tcnp->cn_cred))
			return ENOTEMPTY;
		if (!isdir)
			return ENOTDIR;
		cache_purge(tdvp);
	} else if (isdir) {
		return EISDIR;
	}
	int error = ufs_dirrewrite(dp, xp, ip->i_inum, ip->i_file_mode >> 12,
				   (isdir && newparent != 0) ? (int)newparent : isdir);
	if (error != 0)
		return error;
	if (!isdir)
		return 0;
	// The replaced directory loses "." and its parent's ".." entry.
	if (DOINGSOFTDEP(tvp)) {
		if (newparent == 0)
			ufs_dropeff(dp);
		ufs_dropeff(xp);
		return 0;
	}
	if (newparent == 0)
		ufs_addlinks(dp, -1);
	ufs_addlinks(xp, -1);
	int ioflag = IO_NORMAL_DATA | (ufs_async_mount(tvp) ? 0 : IO_SYNC);
	return xp->i_mount_rec->um_truncate(tvp, 0, ioflag, tcnp->cn_cred, td);
}

// A new name for ip in dp; a directory moving to a new parent raises the
// parent's link count for its "..".
static int ufs_rename_new(struct ufs_inode *dp, struct ufs_inode *ip, bool isdir, uint32_t newparent,
			  struct componentname *tcnp)
{
	struct vnode *tdvp = ITOV(dp);
	if (dp->i_device != ip->i_device)
		panic("ufs_rename: EXDEV");
	bool raise = isdir && newparent != 0;
	int error;
	if (raise) {
		if (dp->i_link_count >= UFS_LINK_MAX)
			return EMLINK;
		ufs_addlinks(dp, 1);
		if ((error = ufs_update_wait(tdvp)) != 0)
			return error;
	}
	struct ufs_dir_entry newdir;
	ufs_makedirentry(ip, tcnp, &newdir);
	error = ufs_direnter(tdvp, nullptr, &newdir, tcnp, nullptr);
	if (error != 0 && raise) {
		ufs_addlinks(dp, -1);
		(void)dp->i_mount_rec->um_update(tdvp, 1);
	}
	return error;
}

// Takes the source name away once the target names the source: looked up
// again, it is removed only while it still names the source inode.
static int ufs_rename_unlink_source(struct vop_rename_args *ap, struct ufs_inode *ip, bool isdir,
				    uint32_t newparent)
{
	struct vnode *fdvp = ap->a_fdvp, *fvp;
	struct componentname *fcnp = ap->a_fcnp;
	fcnp->cn_flags &= ~0x1fcu;
	fcnp->cn_flags |= LOCKRESULT | LOCKDIR;
	if (!(fcnp->cn_flags & SAVESTART))
		panic("ufs_rename: lost from startdir");
	vref(fdvp);
	int error = relookup(fdvp, &fvp, fcnp);
	if (error == 0)
		vrele(fdvp);
	if (fvp == nullptr) {
		// The name went meanwhile.
		ip->i_state &= ~INODE_RENAMING;
		vrele(ap->a_fvp);
		return 0;
	}
	struct ufs_inode *xp = VTOI(fvp), *dp = VTOI(fdvp);
	error = 0;
	if (xp == ip) {
		if (isdir && newparent != 0) {
			xp->i_dir_off = mastertemplate.dot_reclen;
			(void)ufs_dirrewrite(xp, dp, newparent, DT_DIR, 0);
			cache_purge(fdvp);
		}
		error = ufs_dirremove(fdvp, xp, (int)fcnp->cn_flags, 0);
		xp->i_state &= ~INODE_RENAMING;
	}
	vput(fdvp);
	vput(fvp);
	ip->i_state &= ~INODE_RENAMING;
	vrele(ap->a_fvp);
	return error;
}

static void ufs_rename_abort(struct vop_rename_args *ap)
{
	struct vnode *tdvp = ap->a_tdvp, *tvp = ap->a_tvp;
	if (tdvp == tvp)
		vrele(tdvp);
	else
		vput(tdvp);
	if (tvp != nullptr)
		vput(tvp);
	vrele(ap->a_fdvp);
	vrele(ap->a_fvp);
}

// The source directory and source come referenced, the target directory
// and any target locked; everything is released on return.
static int ufs_rename(struct vop_rename_args *ap)
{
	struct vnode *fvp = ap->a_fvp, *tdvp = ap->a_tdvp, *tvp = ap->a_tvp;
	struct componentname *tcnp = ap->a_tcnp;
	struct thread *td = tcnp->cn_thread;
	bool isdir = false;
	int error = ufs_rename_precheck(ap);
	if (error == 0)
		error = vn_lock(fvp, LK_EXCLUSIVE, td);
	if (error == 0 && (error = ufs_rename_source(ap, &isdir)) != 0)
		VOP_UNLOCK(fvp, 0, td);
	if (error != 0) {
		ufs_rename_abort(ap);
		return error == -1 ? 0 : error;
	}
	struct ufs_inode *ip = VTOI(fvp);
	uint32_t oldparent = VTOI(ap->a_fdvp)->i_inum;
	vrele(ap->a_fdvp);
	struct ufs_inode *dp = VTOI(tdvp);
	struct ufs_inode *xp = tvp != nullptr ? VTOI(tvp) : nullptr;
	// The source keeps an extra link while it has two names.
	ufs_addlinks(ip, 1);
	uint32_t newparent = 0;
	if ((error = ufs_update_wait(fvp)) != 0) {
		VOP_UNLOCK(fvp, 0, td);
		goto bad;
	}
	// Changing ".." needs write access to the source.
	error = VOP_ACCESS(fvp, VWRITE, tcnp->cn_cred, td);
	VOP_UNLOCK(fvp, 0, td);
	if (oldparent != dp->i_inum)
		newparent = dp->i_inum;
	if (isdir && newparent != 0) {
		if (error != 0)
			goto bad;
		if (xp != nullptr)
			vput(tvp);
		xp = nullptr;
		// No directory may move below itself; the target directory is
		// released by the check and looked up again.
		error = ufs_checkpath(ip, dp, tcnp->cn_cred);
		dp = nullptr;
		if (error != 0)
			goto out;
		if (!(tcnp->cn_flags & SAVESTART))
			panic("ufs_rename: lost to startdir");
		vref(tdvp);
		if ((error = relookup(tdvp, &tvp, tcnp)) != 0)
			goto out;
		vrele(tdvp);
		dp = VTOI(tdvp);
		xp = tvp != nullptr ? VTOI(tvp) : nullptr;
	}
	error = 0;
	if (xp == nullptr) {
		if ((error = ufs_rename_new(dp, ip, isdir, newparent, tcnp)) != 0)
			goto bad;
		vput(tdvp);
	} else {
		if ((error = ufs_rename_over(dp, xp, ip, isdir, newparent, tcnp)) != 0)
			goto bad;
		vput(tdvp);
		vput(tvp);
	}
	return ufs_rename_unlink_source(ap, ip, isdir, newparent);
bad:
	if (xp != nullptr)
		vput(ITOV(xp));
	if (dp != nullptr)
		vput(ITOV(dp));
out:
	ip->i_state &= ~INODE_RENAMING;
	if (vn_lock(fvp, LK_EXCLUSIVE, td) == 0) {
		ufs_addlinks(ip, -1);
		vput(fvp);
	} else {
		vrele(fvp);
	}
	return error;
}

static int ufs_whiteout(struct vop_whiteout_args *ap)
{
	struct vnode *dvp = ap->a_dvp;
	struct componentname *cnp = ap->a_cnp;
	bool newfmt = dvp->v_mount->mnt_maxsymlinklen > 0;
	switch (ap->a_flags) {
	case 0:   // lookup
		return newfmt ? 0 : EOPNOTSUPP;
	case 1: { // create
		// The old format has no type byte to mark the entry with.
		if (!newfmt)
			return EOPNOTSUPP;
		struct ufs_dir_entry newdir;
		newdir.dent_ino = UFS_WHITEOUT_INO;
		newdir.dent_namlen = (uint8_t)cnp->cn_namelen;
		bcopy(cnp->cn_nameptr, newdir.dent_name, (size_t)cnp->cn_namelen);
		newdir.dent_name[cnp->cn_namelen] = '\0';
		newdir.dent_type = DT_WHT;
		return ufs_direnter(dvp, nullptr, &newdir, cnp, nullptr);
	}
	case 2:   // delete
		cnp->cn_flags &= ~FINDWHITEOUT;
		return ufs_dirremove(dvp, nullptr, (int)cnp->cn_flags, 0);
	default:
		panic("ufs_whiteout: unknown op");
	}
}

// Slots the FFS vectors fill; reaching them here is a kernel bug.
#define UFS_PANIC(op) [](struct vop_##op##_args *a) { return vop_panic(&a->a_gen); }

struct vop_vector ufs_vnodeops = {
    .vop_default = &default_vnodeops,
    .vop_lookup = vfs_cache_lookup,
    .vop_cachedlookup = ufs_lookup,
    .vop_create = ufs_create,
    .vop_whiteout = ufs_whiteout,
    .vop_mknod = ufs_mknod,
    .vop_open = ufs_open,
    .vop_close = ufs_close,
    .vop_access = ufs_access,
    .vop_getattr = ufs_getattr,
    .vop_setattr = ufs_setattr,
    .vop_read = UFS_PANIC(read),
    .vop_write = UFS_PANIC(write),
    .vop_poll = vop_stdpoll,
    .vop_fsync = UFS_PANIC(fsync),
    .vop_remove = ufs_remove,
    .vop_link = ufs_link,
    .vop_rename = ufs_rename,
    .vop_mkdir = ufs_mkdir,
    .vop_rmdir = ufs_rmdir,
    .vop_symlink = ufs_symlink,
    .vop_readdir = ufs_readdir,
    .vop_readlink = ufs_readlink,
    .vop_inactive = ufs_inactive,
    .vop_reclaim = ufs_reclaim,
    .vop_bmap = ufs_bmap,
    .vop_strategy = ufs_strategy,
    .vop_print = ufs_print,
    .vop_pathconf = ufs_pathconf,
    .vop_advlock = ufs_advlock,
    .vop_reallocblks = UFS_PANIC(reallocblks),
    .vop_getacl = ufs_getacl,
    .vop_setacl = ufs_setacl,
    .vop_aclcheck = ufs_aclcheck,
};

struct vop_vector ufs_fifoops = {
    .vop_default = &fifo_specops,
    .vop_close = ufsfifo_close,
    .vop_access = ufs_access,
    .vop_getattr = ufs_getattr,
    .vop_setattr = ufs_setattr,
    .vop_read = UFS_PANIC(read),
    .vop_write = UFS_PANIC(write),
    .vop_kqfilter = ufsfifo_kqfilter,
    .vop_fsync = UFS_PANIC(fsync),
    .vop_inactive = ufs_inactive,
    .vop_reclaim = ufs_reclaim,
    .vop_print = ufs_print,
    .vop_getacl = ufs_getacl,
    .vop_setacl = ufs_setacl,
    .vop_aclcheck = ufs_aclcheck,
};

} // extern "C"
