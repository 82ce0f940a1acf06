// cd9660 lookup: a scan of the directory's records for one name, starting
// where the last lookup in the directory ended (and wrapping round), with
// ISO 9660 version and case rules, associated files ("=" names) and Rock
// Ridge names.

#include "sys/types.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/lockmgr.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "isofs/cd9660/cd9660_node.h"
#include "isofs/cd9660/iso.h"

// The name cache's counters; the directory searches count their passes.
struct cd9660_nchstats {
	uint32_t ncs_goodhits, ncs_neghits, ncs_badhits, ncs_falsehits, ncs_miss, ncs_long;
	uint32_t ncs_pass2;    // found in the second pass
	uint32_t ncs_2passes;  // searches made in two passes
};
extern "C" struct cd9660_nchstats nchstats;

extern "C" int cd9660_lookup(struct vop_cachedlookup_args *ap)
{
	struct vnode *vdp = ap->a_dvp;
	struct vnode **vpp = ap->a_vpp;
	struct componentname *cnp = ap->a_cnp;
	struct cd9660_node *dp = VTOCD(vdp);
	struct cd9660_mount_data *imp = dp->cdn_mount_data;
	struct thread *td = cnp->cn_thread;
	u_long flags = cnp->cn_flags;
	u_long nameiop = cnp->cn_nameiop;
	const int bmask = imp->cdm_block_mask;
	const char *name = cnp->cn_nameptr;
	int len = (int)cnp->cn_namelen;
	struct buf *bp = nullptr;
	struct iso_directory_record *ep = nullptr;
	int entryoffsetinblock = 0, saveoffset = 0, numdirpasses, endsearch;
	uint32_t ino = 0;
	int error;
	int assoc = 0;
	bool second_pass = false;
	char altname[CD9660_NAME_MAX + 1];

	*vpp = nullptr;
	if (imp->cdm_file_type != CD9660_TYPE_ROCKRIDGE && len > 0 && *name == '=') {
		name++;
		len--;
		assoc = 1;
	}
	const bool dotdot = (flags & DOTDOTNAME) != 0;
	const bool dot = len == 1 && name[0] == '.';

	if (nameiop != NAMEI_LOOKUP || dp->cdn_dir_cache_offset == 0 ||
	    dp->cdn_dir_cache_offset > dp->cdn_size) {
		entryoffsetinblock = 0;
		dp->cdn_dir_offset = 0;
		numdirpasses = 1;
	} else {
		dp->cdn_dir_offset = dp->cdn_dir_cache_offset;
		entryoffsetinblock = dp->cdn_dir_offset & bmask;
		if (entryoffsetinblock != 0 &&
		    (error = cd9660_blkatoff(vdp, dp->cdn_dir_offset, nullptr, &bp)) != 0)
			return error;
		numdirpasses = 2;
		nchstats.ncs_2passes++;
	}
	endsearch = dp->cdn_size;

searchloop:
	while (dp->cdn_dir_offset < endsearch) {
		if ((dp->cdn_dir_offset & bmask) == 0) {
			if (bp != nullptr)
				brelse(bp);
			bp = nullptr;
			if ((error = cd9660_blkatoff(vdp, dp->cdn_dir_offset, nullptr, &bp)) != 0)
				return error;
			entryoffsetinblock = 0;
		}
		ep = (struct iso_directory_record *)((char *)bp->b_data + entryoffsetinblock);
		int reclen = (int)isonum_711(ep->length);
		if (reclen == 0) {
			// Records never span blocks: go on with the next one.
			dp->cdn_dir_offset = (dp->cdn_dir_offset & ~bmask) + imp->cdm_block_size;
			continue;
		}
		if (reclen < ISO_DIRECTORY_RECORD_SIZE ||
		    entryoffsetinblock + reclen > imp->cdm_block_size)
			break;
		int namelen = (int)isonum_711(ep->name_len);
		if (reclen < ISO_DIRECTORY_RECORD_SIZE + namelen)
			break;
		int isoflags = (int)isonum_711(imp->cdm_file_type == CD9660_TYPE_HIGHSIERRA
						       ? (const u_char *)ep + HS_DIRREC_FLAGS
						       : ep->flags);

		if (imp->cdm_file_type == CD9660_TYPE_ROCKRIDGE) {
			if (isonum_711(ep->flags) & ISO_FLAG_DIRECTORY)
				ino = isodirino(ep, imp);
			else
				ino = (uint32_t)(bp->b_blkno << 9) + (uint32_t)entryoffsetinblock;
			dp->cdn_found_file_number = ino;
			u_short altlen = 0;
			cd9660_rrip_getname(ep, altname, &altlen, &dp->cdn_found_file_number, imp);
			if (altlen == len && bcmp(name, altname, (size_t)len) == 0)
				goto found;
			ino = 0;
		} else if (!(isoflags & ISO_FLAG_ASSOCIATED) == !assoc) {
			if (dot || dotdot) {
				if (namelen == 1 && ep->name[0] == (dotdot ? 1 : 0)) {
					dp->cdn_found_file_number = isodirino(ep, imp);
					goto found;
				}
				if (namelen != 1 || ep->name[0] != 0)
					goto notfound;
			} else if (isofncmp((const u_char *)name, len, ep->name, namelen,
					    imp->cdm_joliet_level, (int)imp->cdm_flags,
					    imp->cdm_conv_to_local, imp->cdm_conv_to_disk) == 0) {
				if (isoflags & ISO_FLAG_DIRECTORY)
					ino = isodirino(ep, imp);
				else
					ino = (uint32_t)(bp->b_blkno << 9) +
					      (uint32_t)entryoffsetinblock;
				saveoffset = dp->cdn_dir_offset;
			} else if (ino != 0)
				goto foundino;
		}
		dp->cdn_dir_offset += reclen;
		entryoffsetinblock += reclen;
	}
	if (ino != 0) {
	foundino:
		// Of consecutive matching records the last one is the file.
		dp->cdn_found_file_number = ino;
		if (saveoffset != dp->cdn_dir_offset) {
			if ((dp->cdn_dir_offset >> imp->cdm_block_shift) !=
			    (saveoffset >> imp->cdm_block_shift)) {
				if (bp != nullptr)
					brelse(bp);
				bp = nullptr;
				if ((error = cd9660_blkatoff(vdp, saveoffset, nullptr, &bp)) != 0)
					return error;
			}
			entryoffsetinblock = saveoffset & bmask;
			ep = (struct iso_directory_record *)((char *)bp->b_data +
							     entryoffsetinblock);
			dp->cdn_dir_offset = saveoffset;
		}
		goto found;
	}
notfound:
	if (numdirpasses == 2) {
		numdirpasses--;
		second_pass = true;
		endsearch = dp->cdn_dir_cache_offset;
		dp->cdn_dir_offset = 0;
		entryoffsetinblock = 0;
		goto searchloop;
	}
	if (bp != nullptr)
		brelse(bp);
	if (flags & CACHEENTRY)
		cache_enter(vdp, *vpp, cnp);
	if (nameiop == NAMEI_CREATE || nameiop == NAMEI_RENAME)
		return EROFS;
	return ENOENT;

found:
	if (second_pass)
		nchstats.ncs_pass2++;
	if ((flags & LASTCOMPONENT) && nameiop == NAMEI_LOOKUP)
		dp->cdn_dir_cache_offset = dp->cdn_dir_offset;

	struct vnode *tdp;
	if (dp->cdn_file_number == dp->cdn_found_file_number) {
		// "." and a damaged ".." that names this directory itself: a
		// second lock on it would deadlock.
		brelse(bp);
		vref(vdp);
		*vpp = vdp;
	} else if (dotdot) {
		// Never hold the parent locked while the child is.
		VOP_UNLOCK(vdp, 0, td);
		error = cd9660_vget_internal(vdp->v_mount, dp->cdn_found_file_number,
					     LK_EXCLUSIVE, &tdp,
					     dp->cdn_found_file_number != ino, ep);
		brelse(bp);
		vn_lock(vdp, LK_EXCLUSIVE | LK_RETRY, td);
		if (error != 0)
			return error;
		*vpp = tdp;
	} else {
		error = cd9660_vget_internal(vdp->v_mount, dp->cdn_found_file_number,
					     LK_EXCLUSIVE, &tdp,
					     dp->cdn_found_file_number != ino, ep);
		brelse(bp);
		if (error != 0)
			return error;
		*vpp = tdp;
	}
	if (flags & CACHEENTRY)
		cache_enter(vdp, *vpp, cnp);
	return 0;
}
