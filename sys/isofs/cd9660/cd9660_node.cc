// cd9660 nodes: a directory record becomes a vnode found again by its
// file number (the byte address of the record, or of a directory's
// data), deactivation and reclaim.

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

int cd9660_vget_internal(struct mount *mp, uint32_t ino, int flags, struct vnode **vpp,
			 int relocated, struct iso_directory_record *isodir)
{
	struct cd9660_mount_data *imp = VFSTOCD9660(mp);
	struct thread *td = curthread;
	struct vnode *vp;
	int error = vfs_hash_get(mp, ino, flags, td, vpp, nullptr, nullptr);
	if (error != 0 || *vpp != nullptr)
		return error;

	error = getnewvnode("isofs", mp, imp->cdm_vnodeops, &vp);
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

	vp->v_type = iftovt_tab[(ip->cdn_mode >> 12) & 0xf];
	if (vp->v_type == VFIFO)
		vp->v_op = imp->cdm_fifoops;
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
