// What a directory record gives a cd9660 node without Rock Ridge: its
// file number, block reads at an offset of its data, and the default
// attributes and times (from the extended attribute record when the mount
// reads them).

#include "sys/types.h"
#include "sys/buf.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "isofs/cd9660/cd9660_node.h"
#include "isofs/cd9660/iso.h"

extern "C" {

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
struct buf *cd9660_extattr_block(struct iso_directory_record *isodir, struct cd9660_node *ip)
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

} // extern "C"
