// cd9660 nodes: a directory record becomes a vnode found again by its
// file number (the byte address of the record, or of a directory's
// data), default attributes and times for volumes without Rock Ridge,
// directory block reads, deactivation and reclaim.

#include "sys/types.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/lockmgr.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vnode.h"
#include "isofs/cd9660/cd9660_node.h"
#include "isofs/cd9660/iso.h"
#include "vm/vnode_pager.h"

MALLOC_DEFINE(M_ISOFSNODE, "ISOFS node", "ISO 9660 file-system nodes");

extern "C" {

__attribute__((weak)) int prtactive;

// The vnode types of the file-type bits (mode >> 12).
static const enum vtype cd9660_iftovt[16] = {
    VNON, VFIFO, VCHR, VNON, VDIR, VNON, VBLK, VNON,
    VREG, VNON, VLNK, VNON, VSOCK, VNON, VNON, VBAD,
};

uint32_t isodirino(struct iso_directory_record *isodir, struct cd9660_mount_data *imp)
{
	return (isonum_733(isodir->extent) + isonum_711(isodir->ext_attr_length))
	       << imp->cdm_block_shift;
}

int cd9660_blkatoff(struct vnode *vp, int64_t offset, char **res, struct buf **bpp)
{
	struct cd9660_node *ip = VTOCD(vp);
	struct cd9660_mount_data *imp = ip->cdn_mount_data;
	int64_t lbn = offset >> imp->cdm_block_shift;
	struct buf *bp;
	int error = bread(vp, lbn, imp->cdm_block_size, NOCRED, &bp);
	if (error != 0) {
		brelse(bp);
		*bpp = nullptr;
		return error;
	}
	// Later users of the buffer see where it lies on the device.
	if (bp->b_blkno == bp->b_lblkno)
		bp->b_blkno = (ip->cdn_start_block + lbn) << (imp->cdm_block_shift - 9);
	if (res != nullptr)
		*res = (char *)bp->b_data + (offset & imp->cdm_block_mask);
	*bpp = bp;
	return 0;
}

// The extended attribute record of a node, when the mount reads them and
// the record has one (its block is released by the caller).
static struct buf *cd9660_extattr_block(struct iso_directory_record *isodir,
					struct cd9660_node *ip)
{
	struct cd9660_mount_data *imp = ip->cdn_mount_data;
	int off = (int)isonum_711(isodir->ext_attr_length);
	if (!(imp->cdm_flags & CD9660_MNT_EXTATT) || off == 0)
		return nullptr;
	struct buf *bp;
	if (cd9660_blkatoff(ip->cdn_vnode, -((int64_t)off << imp->cdm_block_shift), nullptr,
			    &bp) != 0)
		return nullptr;
	return bp;
}

static struct iso_extended_attributes *cd9660_extattr_of(struct buf *bp)
{
	if (bp == nullptr)
		return nullptr;
	auto *ap = (struct iso_extended_attributes *)bp->b_data;
	return isonum_711(ap->version) == 1 ? ap : nullptr;
}

void cd9660_defattr(struct iso_directory_record *isodir, struct cd9660_node *inop,
		    struct buf *bp)
{
	struct buf *bp2 = nullptr;
	if (isonum_711(isodir->flags) & ISO_FLAG_DIRECTORY)
		inop->cdn_mode = 0040000;
	else
		inop->cdn_mode = 0100000;
	inop->cdn_links = 1;
	if (bp == nullptr)
		bp = bp2 = cd9660_extattr_block(isodir, inop);
	struct iso_extended_attributes *ap = cd9660_extattr_of(bp);
	if (ap != nullptr) {
		// A clear permission bit grants the access.
		u_int p0 = ap->perm[0], p1 = ap->perm[1];
		u_short mode = 0;
		if (!(p0 & 0x40))
			mode |= 0001;
		if (!(p0 & 0x10))
			mode |= 0004;
		if (!(p0 & 0x04))
			mode |= 0010;
		if (!(p0 & 0x01))
			mode |= 0040;
		if (!(p1 & 0x40))
			mode |= 0100;
		if (!(p1 & 0x10))
			mode |= 0400;
		inop->cdn_mode |= mode;
		inop->cdn_uid = isonum_723(ap->owner);
		inop->cdn_gid = isonum_723(ap->group);
	} else {
		inop->cdn_mode |= 0555;
		inop->cdn_uid = 0;
		inop->cdn_gid = 0;
	}
	if (bp2 != nullptr)
		brelse(bp2);
}

static int conv7(const u_char *p, struct cd9660_timespec *t)
{
	struct timespec ts;
	int r = cd9660_tstamp_conv7(p, &ts);
	t->tv_sec = (int32_t)ts.tv_sec;
	t->tv_nsec = (int32_t)ts.tv_nsec;
	return r;
}

static int conv17(const u_char *p, struct cd9660_timespec *t)
{
	struct timespec ts;
	int r = cd9660_tstamp_conv17(p, &ts);
	t->tv_sec = (int32_t)ts.tv_sec;
	t->tv_nsec = (int32_t)ts.tv_nsec;
	return r;
}

void cd9660_deftstamp(struct iso_directory_record *isodir, struct cd9660_node *inop,
		      struct buf *bp)
{
	struct buf *bp2 = nullptr;
	if (bp == nullptr)
		bp = bp2 = cd9660_extattr_block(isodir, inop);
	struct iso_extended_attributes *ap = cd9660_extattr_of(bp);
	if (ap != nullptr) {
		if (!conv17(ap->ftime, &inop->cdn_atime))
			conv17(ap->ctime, &inop->cdn_atime);
		if (!conv17(ap->ctime, &inop->cdn_ctime))
			inop->cdn_ctime = inop->cdn_atime;
		if (!conv17(ap->mtime, &inop->cdn_mtime))
			inop->cdn_mtime = inop->cdn_ctime;
	} else {
		conv7(isodir->date, &inop->cdn_ctime);
		inop->cdn_atime = inop->cdn_ctime;
		inop->cdn_mtime = inop->cdn_ctime;
	}
	if (bp2 != nullptr)
		brelse(bp2);
}

int cd9660_vget_internal(struct mount *mp, uint32_t ino, int flags, struct vnode **vpp,
			 int relocated, struct iso_directory_record *isodir)
{
	struct cd9660_mount_data *imp = VFSTOCD9660(mp);
	struct thread *td = curthread;
	struct vnode *vp;
	int error = vfs_hash_get(mp, ino, flags, td, vpp, nullptr, nullptr);
	if (error != 0 || *vpp != nullptr)
		return error;

	error = getnewvnode("isofs", mp, &cd9660_vnodeops, &vp);
	if (error != 0) {
		*vpp = nullptr;
		return error;
	}
	auto *ip = (struct cd9660_node *)malloc(sizeof(struct cd9660_node), M_ISOFSNODE,
						M_WAITOK | M_ZERO);
	vp->v_data = ip;
	ip->cdn_vnode = vp;
	ip->cdn_file_number = ino;
	error = vfs_hash_insert(vp, ino, flags, td, vpp, nullptr, nullptr);
	if (error != 0 || *vpp != nullptr)
		return error;

	struct buf *bp = nullptr;
	if (isodir == nullptr && !relocated) {
		int lbn = (int)(ino >> imp->cdm_block_shift);
		int off = (int)(ino & (uint32_t)imp->cdm_block_mask);
		if (lbn >= imp->cdm_volume_blocks) {
			vput(vp);
			printf("fhtovp: lbn exceed volume space %d\n", lbn);
			*vpp = nullptr;
			return ESTALE;
		}
		if (off + ISO_DIRECTORY_RECORD_SIZE > imp->cdm_block_size) {
			vput(vp);
			printf("fhtovp: crosses block boundary %d\n", off + ISO_DIRECTORY_RECORD_SIZE);
			*vpp = nullptr;
			return ESTALE;
		}
		error = bread(imp->cdm_device_vnode,
			      (int64_t)lbn << (imp->cdm_block_shift - 9), imp->cdm_block_size,
			      NOCRED, &bp);
		if (error != 0) {
			vput(vp);
			brelse(bp);
			printf("fhtovp: bread error %d\n", error);
			*vpp = nullptr;
			return error;
		}
		isodir = (struct iso_directory_record *)((char *)bp->b_data + off);
		int len = (int)isonum_711(isodir->length);
		if (off + len > imp->cdm_block_size) {
			vput(vp);
			brelse(bp);
			printf("fhtovp: directory crosses block boundary %d[off=%d/len=%d]\n",
			       off + len, off, len);
			*vpp = nullptr;
			return ESTALE;
		}
	}

	ip->cdn_mount_data = imp;
	vref(imp->cdm_device_vnode);

	if (relocated) {
		// The directory's own "." record carries its attributes.
		ip->cdn_start_block = (int32_t)(ino >> imp->cdm_block_shift);
		if (bp != nullptr)
			brelse(bp);
		error = cd9660_blkatoff(vp, 0, nullptr, &bp);
		if (error != 0) {
			vput(vp);
			*vpp = nullptr;
			return error;
		}
		isodir = (struct iso_directory_record *)bp->b_data;
	}

	ip->cdn_extent = (int32_t)isonum_733(isodir->extent);
	ip->cdn_size = (int32_t)isonum_733(isodir->size);
	ip->cdn_start_block = ip->cdn_extent + (int32_t)isonum_711(isodir->ext_attr_length);
	vp->v_type = VNON;

	if (imp->cdm_file_type == CD9660_TYPE_ROCKRIDGE) {
		cd9660_rrip_analyze(isodir, ip, imp);
	} else {
		struct buf *bp2 = cd9660_extattr_block(isodir, ip);
		cd9660_defattr(isodir, ip, bp2);
		cd9660_deftstamp(isodir, ip, bp2);
		if (bp2 != nullptr)
			brelse(bp2);
	}
	if (bp != nullptr)
		brelse(bp);
	if (imp->cdm_flags & CD9660_MNT_UID)
		ip->cdn_uid = imp->cdm_owner_uid;
	if (imp->cdm_flags & CD9660_MNT_GID)
		ip->cdn_gid = imp->cdm_owner_gid;

	vp->v_type = cd9660_iftovt[(ip->cdn_mode >> 12) & 0xf];
	if (vp->v_type == VFIFO)
		vp->v_op = &cd9660_fifoops;
	if (ip->cdn_extent == imp->cdm_root_extent)
		vp->v_vflag |= VV_ROOT;
	*vpp = vp;
	return 0;
}

int cd9660_inactive(struct vop_inactive_args *ap)
{
	struct vnode *vp = ap->a_vp;
	struct cd9660_node *ip = VTOCD(vp);
	if (prtactive && vp->v_usecount != 0)
		vn_printf(vp, "cd9660_inactive: pushing active");
	if (ip == nullptr)
		return 0;
	ip->cdn_flags = 0;
	// A node that never got its attributes goes at once.
	if (ip->cdn_mode == 0)
		vrecycle(vp, ap->a_td);
	return 0;
}

int cd9660_reclaim(struct vop_reclaim_args *ap)
{
	struct vnode *vp = ap->a_vp;
	struct cd9660_node *ip = VTOCD(vp);
	if (prtactive && vp->v_usecount != 0)
		vn_printf(vp, "cd9660_reclaim: pushing active");
	vnode_destroy_vobject(vp);
	vfs_hash_remove(vp);
	if (ip != nullptr) {
		if (ip->cdn_mount_data != nullptr)
			vrele(ip->cdn_mount_data->cdm_device_vnode);
		free(ip, M_ISOFSNODE);
	}
	vp->v_data = nullptr;
	return 0;
}

} // extern "C"
