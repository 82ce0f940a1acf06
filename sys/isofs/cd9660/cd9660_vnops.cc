// The vnode operations of cd9660: read-only file access, directory
// listings (version merging, associated files, Joliet and Rock Ridge
// names), symbolic links, attributes, block mapping and buffer I/O.

#include "sys/systm.h"
#include "sys/errno.h"
#include "sys/buf.h"
#include "sys/dirent.h"
#include "sys/fcntl.h"
#include "sys/lockf.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "vm/uma.h"
#include "fs/fifofs/fifo.h"
#include "isofs/cd9660/iso.h"
#include "isofs/cd9660/cd9660_node.h"
#include "isofs/cd9660/cd9660_rrip.h"
#include "vm/vnode_pager.h"

extern "C" {

// The one ioctl: the logical block where the file's data begins.
#define FIOGETLBA 0x40046679

// pathconf names.
#define CD_PC_LINK_MAX 1
#define CD_PC_NAME_MAX 4
#define CD_PC_PATH_MAX 5
#define CD_PC_PIPE_BUF 6
#define CD_PC_CHOWN_RESTRICTED 7
#define CD_PC_NO_TRUNC 8

// The sequential-access count rides in the upper half of the I/O flags.
#define IO_SEQSHIFT 16

static int cd9660_open(struct vop_open_args *ap)
{
	vnode_create_vobject_off(ap->a_vp, VTOCD(ap->a_vp)->cdn_size, ap->a_td);
	return 0;
}

// Both operation tables at the end use this, so it also sees FIFOs. Asking for write access to a
// directory, link or regular file fails with EROFS whatever the credentials, before the mode bits
// are looked at. Other types, such as a FIFO, fall through to vaccess, because data written to
// them does not go to the disc.
static int cd9660_access(struct vop_access_args *ap)
{
	struct vnode *vp = ap->a_vp;
	struct cd9660_node *ip = VTOCD(vp);

	if (vp->v_type == VCHR || vp->v_type == VBLK)
		return EOPNOTSUPP;
	if (ap->a_mode & VWRITE) {
		switch (vp->v_type) {
		case VDIR:
		case VLNK:
		case VREG:
			return EROFS;
		default:
			break;
		}
	}
	return vaccess(vp->v_type, ip->cdn_mode, ip->cdn_uid, ip->cdn_gid, ap->a_mode,
		       ap->a_cred, nullptr);
}

static int cd9660_getattr(struct vop_getattr_args *ap)
{
	struct vnode *vp = ap->a_vp;
	struct vattr *vap = ap->a_vap;
	struct cd9660_node *ip = VTOCD(vp);
	struct cd9660_mount_data *imp = ip->cdn_mount_data;

	vap->va_fsid = imp->cdm_mount->mnt_stat.f_fsid.val[0];
	vap->va_fileid = ip->cdn_file_number;
	vap->va_mode = ip->cdn_mode;
	vap->va_nlink = (short)ip->cdn_links;
	vap->va_uid = ip->cdn_uid;
	vap->va_gid = ip->cdn_gid;
	vap->va_atime.tv_sec = ip->cdn_atime.tv_sec;
	vap->va_atime.tv_nsec = ip->cdn_atime.tv_nsec;
	vap->va_mtime.tv_sec = ip->cdn_mtime.tv_sec;
	vap->va_mtime.tv_nsec = ip->cdn_mtime.tv_nsec;
	vap->va_ctime.tv_sec = ip->cdn_ctime.tv_sec;
	vap->va_ctime.tv_nsec = ip->cdn_ctime.tv_nsec;
	vap->va_birthtime.tv_sec = 0;
	vap->va_birthtime.tv_nsec = 0;
	vap->va_rdev = ip->cdn_rdev;
	// The cast reads the 32-bit size as unsigned, so a file of 2 GiB or more does not turn
	// negative when widened.
	vap->va_size = (uint32_t)ip->cdn_size;
	if (ip->cdn_size == 0 && vp->v_type == VLNK) {
		// A link without a size reports its target's length.
		char *buf = (char *)malloc(MAXPATHLEN, M_TEMP, M_WAITOK);
		struct iovec aiov = {buf, MAXPATHLEN};
		struct uio auio = {};
		auio.uio_iov = &aiov;
		auio.uio_iovcnt = 1;
		auio.uio_offset = 0;
		auio.uio_rw = UIO_READ;
		auio.uio_segflg = UIO_SYSSPACE;
		auio.uio_td = ap->a_td;
		auio.uio_resid = MAXPATHLEN;
		// The one iovec is a kernel buffer of MAXPATHLEN bytes, so cd9660_readlink fills it in
		// place and takes the target's length off uio_resid. A 12-byte target leaves MAXPATHLEN -
		// 12, which gives a va_size of 12. If the call fails, va_size stays 0 and getattr still
		// succeeds.
		if (VOP_READLINK(vp, &auio, ap->a_cred) == 0)
			vap->va_size = MAXPATHLEN - auio.uio_resid;
		free(buf, M_TEMP);
	}
	vap->va_flags = 0;
	vap->va_gen = 1;
	vap->va_blocksize = (uint32_t)imp->cdm_block_size;
	// Taken from va_size after the link case above, so it includes a link's computed length. It is
	// the plain byte size, not rounded up to blocks.
	vap->va_bytes = (uint64_t)vap->va_size;
	vap->va_type = vp->v_type;
	vap->va_filerev = 0;
	return 0;
}

static int cd9660_setattr(struct vop_setattr_args *ap)
{
	struct vnode *vp = ap->a_vp;
	struct vattr *vap = ap->a_vap;

	// VA_UNSET marks a field the caller does not want changed. Each cast brings it to the width of
	// its field; without that, an unset narrow unsigned field would not compare equal and the call
	// would fail with EROFS.
	if (vap->va_flags != (uint32_t)VA_UNSET || vap->va_uid != (uid_t)VA_UNSET ||
	    vap->va_gid != (gid_t)VA_UNSET || vap->va_atime.tv_sec != VA_UNSET ||
	    vap->va_mtime.tv_sec != VA_UNSET || vap->va_mode != (u_short)VA_UNSET)
		return EROFS;
	if (vap->va_size != (int64_t)VA_UNSET) {
		switch (vp->v_type) {
		case VDIR:
			return EISDIR;
		case VLNK:
		case VREG:
			return EROFS;
		default:
			// Devices, FIFOs and sockets keep no size of their own.
			return 0;
		}
	}
	return 0;
}

static int cd9660_ioctl(struct vop_ioctl_args *ap)
{
	struct vnode *vp = ap->a_vp;

	if (vp->v_type == VCHR || vp->v_type == VBLK)
		return EOPNOTSUPP;
	switch (ap->a_command) {
	case FIOGETLBA:
		*(int *)ap->a_data = VTOCD(vp)->cdn_start_block;
		return 0;
	default:
		return ENOTTY;
	}
}

static int cd9660_read(struct vop_read_args *ap)
{
	struct vnode *vp = ap->a_vp;
	struct uio *uio = ap->a_uio;
	struct cd9660_node *ip = VTOCD(vp);
	struct cd9660_mount_data *imp = ip->cdn_mount_data;
	// Shifting as unsigned keeps a set top bit from being spread into the count.
	int seqcount = (int)((u_int)ap->a_ioflag >> IO_SEQSHIFT);
	int error = 0;
	long n = 0;

	if (vp->v_type == VCHR || vp->v_type == VBLK)
		return EOPNOTSUPP;
	if (uio->uio_resid == 0)
		return 0;
	if (uio->uio_offset < 0)
		return EINVAL;
	ip->cdn_flags |= CDN_ACCESSED;
	// Each pass copies from one block. With 2048-byte blocks, a 5000-byte file and a read of 4096
	// bytes at offset 4100, lbn is 2, on is 4 and n starts at 2044; only 900 bytes remain in the
	// file, so n becomes 900. The next pass finds diff 0 and returns 0, leaving the rest of
	// uio_resid as the sign of a short read.
	do {
		int64_t lbn = uio->uio_offset >> imp->cdm_block_shift;
		long on = (long)(uio->uio_offset & imp->cdm_block_mask);
		long size = imp->cdm_block_size;
		n = size - on;
		if (n > uio->uio_resid)
			n = uio->uio_resid;
		int64_t diff = (int64_t)(uint32_t)ip->cdn_size - uio->uio_offset;
		if (diff <= 0)
			return 0;
		if (diff < n)
			n = (long)diff;
		int64_t rablock = lbn + 1;
		bool next_inside =
		    (rablock << imp->cdm_block_shift) < (int64_t)(uint32_t)ip->cdn_size;
		struct buf *bp = nullptr;
		// Read-ahead is used only when the following block starts inside the file. With
		// clustering, cluster_read decides how much to fetch from seqcount and the remaining
		// request; on a MF_NOCLUSTERR mount one extra block is started, and only once seqcount
		// shows sequential access.
		if ((vp->v_mount->mnt_flag & MF_NOCLUSTERR) == 0) {
			if (next_inside)
				error = cluster_read(vp, (uint32_t)ip->cdn_size, lbn, size, NOCRED,
						     uio->uio_resid, seqcount, &bp);
			else
				error = bread(vp, lbn, (int)size, NOCRED, &bp);
		} else {
			if (seqcount > 1 && next_inside) {
				int rasize = (int)size;
				error = breadn(vp, lbn, (int)size, &rablock, &rasize, 1, NOCRED, &bp);
			} else {
				error = bread(vp, lbn, (int)size, NOCRED, &bp);
			}
		}
		if (error != 0) {
			if (bp != nullptr)
				brelse(bp);
			return error;
		}
		if (n > size - bp->b_resid)
			n = size - bp->b_resid;
		// When nothing of the block was transferred n is 0, and the loop's n != 0 test then ends
		// the read; otherwise the same offset would be read again without end.
		if (n < 0)
			n = 0;
		error = uiomove(bp->b_data + on, (int)n, uio);
		brelse(bp);
	} while (error == 0 && uio->uio_resid > 0 && n != 0);
	return error;
}

// ---- Directory listings ---------------------------------------------------

struct cd9660_readdir_state {
	// The saved and associated slots hold entries kept back by iso_shipdir until a different name
	// arrives. A d_namlen of 0 marks a slot as empty.
	struct dirent crd_saved;
	struct dirent crd_assoc;
	struct dirent crd_current;
	// These offsets point just past the record they belong to, so that a later call resuming there
	// starts with the next record.
	int64_t crd_saved_offset;
	int64_t crd_assoc_offset;
	int64_t crd_current_offset;
	struct uio *crd_uio;
	int64_t crd_uio_offset;
	int crd_eof;
	// Moves forward as entries are delivered; cd9660_readdir keeps the start of the array in its
	// own variable, to hand over or free.
	u_long *crd_cookies;
	int crd_cookie_count;
};

// Size of a delivered entry: header, name and its terminating 0, in
// 4-byte units.
static inline uint16_t cd9660_dirsiz(const struct dirent *dp)
{
	return (uint16_t)((dp->d_namlen / 4) * 4 + 12);
}

// Delivers one entry; -1 when the caller's buffer (or cookie array) is full.
static int iso_uiodir(struct cd9660_readdir_state *idp, struct dirent *dp, int64_t off)
{
	dp->d_reclen = cd9660_dirsiz(dp);
	// The NUL and the padding after it: the record is copied out whole,
	// and what the state buffer held before is not the reader's.
	bzero(dp->d_name + dp->d_namlen, (size_t)(dp->d_reclen - 8 - dp->d_namlen));
	// Nothing is copied for an entry that does not fit whole. Clearing crd_eof tells the reader
	// that more follows, and crd_uio_offset still names the end of the last delivered entry, so
	// the next call reads this one again.
	if (idp->crd_uio->uio_resid < dp->d_reclen) {
		idp->crd_eof = 0;
		return -1;
	}
	if (idp->crd_cookies != nullptr) {
		// A name of up to 3 bytes takes only 12 bytes, while the array has one cookie for every
		// 16, so cookies can run out before the buffer does. A 48-byte buffer gets 3 cookies
		// though four such entries would fit; the fourth waits for the next call.
		if (idp->crd_cookie_count <= 0) {
			idp->crd_eof = 0;
			return -1;
		}
		*idp->crd_cookies++ = (u_long)off;
		--idp->crd_cookie_count;
	}
	int error = uiomove(dp, dp->d_reclen, idp->crd_uio);
	if (error != 0)
		return error;
	idp->crd_uio_offset = off;
	return 0;
}

static inline bool is_assoc_name(const struct dirent *dp)
{
	return dp->d_namlen > 1 && dp->d_name[0] == '=';
}

// Version merging: of consecutive records whose names differ only in their
// versions, only the last is listed; an associated file stays apart from
// the ordinary file of the same name.
static int iso_shipdir(struct cd9660_readdir_state *idp)
{
	struct dirent *dp = &idp->crd_current;
	const char *cname = dp->d_name;
	int cl = dp->d_namlen;
	if (is_assoc_name(dp)) {
		cname++;
		cl--;
	}
	const char *sname;
	int sl;
	// Entries held at the same time share one base name, so either slot can supply it. The
	// associated slot needs its leading "=" skipped to compare alike.
	if (idp->crd_saved.d_namlen != 0) {
		sname = idp->crd_saved.d_name;
		sl = idp->crd_saved.d_namlen;
	} else {
		sname = idp->crd_assoc.d_name;
		sl = idp->crd_assoc.d_namlen;
		if (sl > 0) {
			sname++;
			sl--;
		}
	}
	if (sl > 0 && (sl != cl || memcmp(sname, cname, (size_t)sl) != 0)) {
		int error;
		if (idp->crd_assoc.d_namlen != 0) {
			error = iso_uiodir(idp, &idp->crd_assoc, idp->crd_assoc_offset);
			if (error != 0)
				return error;
			// Emptying the slot right after delivery keeps a later flush from listing the entry
			// twice. If the saved entry then does not fit, the resume offset is that of the
			// associated one.
			idp->crd_assoc.d_namlen = 0;
		}
		if (idp->crd_saved.d_namlen != 0) {
			error = iso_uiodir(idp, &idp->crd_saved, idp->crd_saved_offset);
			if (error != 0)
				return error;
			idp->crd_saved.d_namlen = 0;
		}
	}
	// Sets how much the memcpy below copies: the header and the used part of the name, not the
	// whole structure. iso_uiodir computes the length again and clears the padding on delivery.
	dp->d_reclen = cd9660_dirsiz(dp);
	if (is_assoc_name(dp)) {
		idp->crd_assoc_offset = idp->crd_current_offset;
		memcpy(&idp->crd_assoc, dp, dp->d_reclen);
	} else {
		idp->crd_saved_offset = idp->crd_current_offset;
		memcpy(&idp->crd_saved, dp, dp->d_reclen);
	}
	return 0;
}

static int cd9660_readdir(struct vop_readdir_args *ap)
{
	struct uio *uio = ap->a_uio;
	struct vnode *vdp = ap->a_vp;
	struct cd9660_node *dp = VTOCD(vdp);
	struct cd9660_mount_data *imp = dp->cdn_mount_data;
	int64_t bmask = imp->cdm_block_mask;
	struct buf *bp = nullptr;
	int error = 0;
	u_long *cookies = nullptr;
	int ncookies = 0;
	ssize_t resid0 = uio->uio_resid;

	auto *idp = (struct cd9660_readdir_state *)malloc(sizeof(struct cd9660_readdir_state),
							  M_TEMP, M_WAITOK);
	// The state comes from malloc without zeroing, so the slots must be marked empty before
	// iso_shipdir looks at them.
	idp->crd_saved.d_namlen = idp->crd_assoc.d_namlen = 0;
	idp->crd_current.d_namlen = 0;
	idp->crd_saved.d_type = idp->crd_assoc.d_type = idp->crd_current.d_type = DT_UNKNOWN;
	idp->crd_uio = uio;
	idp->crd_uio_offset = uio->uio_offset;
	idp->crd_cookies = nullptr;
	idp->crd_cookie_count = 0;
	if (ap->a_ncookies != nullptr) {
		// Each entry takes at least 16 bytes of the caller's buffer.
		ncookies = uio->uio_resid / 16;
		cookies = (u_long *)malloc((size_t)(ncookies > 0 ? ncookies : 1) * sizeof(u_long),
					   M_TEMP, M_WAITOK);
		idp->crd_cookies = cookies;
		idp->crd_cookie_count = ncookies;
	}
	idp->crd_eof = 1;
	idp->crd_current_offset = uio->uio_offset;
	idp->crd_saved_offset = idp->crd_assoc_offset = 0;

	int64_t entryoffsetinblock = idp->crd_current_offset & bmask;
	// The loop reads a block only at a block boundary. A call that resumes in the middle of one
	// must load it here, or the loop would have no buffer to take records from.
	if (entryoffsetinblock != 0) {
		error = cd9660_blkatoff(vdp, idp->crd_current_offset, nullptr, &bp);
		if (error != 0) {
			free(idp, M_TEMP);
			if (cookies != nullptr)
				free(cookies, M_TEMP);
			return error;
		}
	}

	int64_t endsearch = (uint32_t)dp->cdn_size;
	while (idp->crd_current_offset < endsearch) {
		// At each block boundary the next block is read.
		if ((idp->crd_current_offset & bmask) == 0) {
			if (bp != nullptr)
				brelse(bp);
			bp = nullptr;
			error = cd9660_blkatoff(vdp, idp->crd_current_offset, nullptr, &bp);
			if (error != 0)
				break;
		}
		entryoffsetinblock = idp->crd_current_offset & bmask;
		auto *ep = (struct iso_directory_record *)(bp->b_data + entryoffsetinblock);
		int reclen = isonum_711(ep->length);
		// Records do not cross blocks, so a zero length means the rest is filler. With 2048-byte
		// blocks, offset 2100 moves on to 4096; continue then tests endsearch before that block is
		// read.
		if (reclen == 0) {
			// Nothing more in this block.
			idp->crd_current_offset =
			    (idp->crd_current_offset & ~bmask) + imp->cdm_block_size;
			continue;
		}
		// The record must hold its fixed part and end within the block. This comes before name_len
		// and the other fields are used, since bp covers just this one block.
		if (reclen < ISO_DIRECTORY_RECORD_SIZE ||
		    entryoffsetinblock + reclen > imp->cdm_block_size) {
			error = EINVAL;
			break;
		}
		int namelen = isonum_711(ep->name_len);
		if (reclen < ISO_DIRECTORY_RECORD_SIZE + namelen) {
			error = EINVAL;
			break;
		}
		if (isonum_711(ep->flags) & ISO_FLAG_DIRECTORY)
			idp->crd_current.d_fileno = isodirino(ep, imp);
		else
			idp->crd_current.d_fileno =
			    (uint32_t)((bp->b_blkno << 9) + entryoffsetinblock);
		// Advanced before delivery because the cookie and the resume offset both stand for the
		// position after the entry, not its start.
		idp->crd_current_offset += reclen;

		switch (imp->cdm_file_type) {
		case CD9660_TYPE_ROCKRIDGE: {
			u_short len = 0;
			cd9660_rrip_getname(ep, idp->crd_current.d_name, &len,
					    &idp->crd_current.d_fileno, imp);
			idp->crd_current.d_namlen = (uint8_t)len;
			// An empty name means the entry is left out of the listing, and the scan goes on with
			// the next record.
			if (len != 0)
				error = iso_uiodir(idp, &idp->crd_current, idp->crd_current_offset);
			break;
		}
		default:
			// The one-byte names 0 and 1 stand for the directory itself and its parent. They are
			// delivered at once and do not pass through the merging slots, even for
			// CD9660_TYPE_PLAIN.
			if (namelen == 1 && (ep->name[0] == 0 || ep->name[0] == 1)) {
				int dots = ep->name[0] == 0 ? 1 : 2;
				strcpy(idp->crd_current.d_name, dots == 1 ? "." : "..");
				idp->crd_current.d_namlen = (uint8_t)dots;
				error = iso_uiodir(idp, &idp->crd_current, idp->crd_current_offset);
				break;
			}
			// "=" before a 255-byte name (two bytes a character with a
			// conversion module) may pass 255: translate apart, then cut.
			u_char name[2 * 256 + 2];
			u_short len = 0;
			isofntrans(ep->name, namelen, name, &len,
				   imp->cdm_file_type == CD9660_TYPE_ISO9660,
				   (isonum_711(ep->flags) & ISO_FLAG_ASSOCIATED) != 0,
				   imp->cdm_joliet_level, (int)imp->cdm_flags,
				   imp->cdm_conv_to_local);
			if (len > CD9660_NAME_MAX)
				len = CD9660_NAME_MAX;
			memcpy(idp->crd_current.d_name, name, len);
			// d_namlen is a single byte: without the cut above, a length of 256 would be stored as
			// 0, the mark of an empty slot.
			idp->crd_current.d_namlen = (uint8_t)len;
			if (imp->cdm_file_type == CD9660_TYPE_PLAIN)
				error = iso_shipdir(idp);
			else
				error = iso_uiodir(idp, &idp->crd_current, idp->crd_current_offset);
			break;
		}
		if (error != 0)
			break;
	}

	// The last name is still held when the scan ends. An empty current entry differs from every
	// held name, so iso_shipdir delivers what is left. After an error or a full buffer this is
	// skipped, and the held entries are read again by the next call.
	if (error == 0 && imp->cdm_file_type == CD9660_TYPE_PLAIN) {
		idp->crd_current.d_namlen = 0;
		error = iso_shipdir(idp);
	}
	// Full before the first entry: a buffer too small for it, which a
	// reader must not take for the end of the directory.
	if (error < 0)
		error = uio->uio_resid == resid0 ? EINVAL : 0;

	if (ap->a_ncookies != nullptr) {
		// On success the array passes to the caller, who must free it; on failure it is freed here
		// and the caller's pointers are left untouched.
		if (error != 0) {
			free(cookies, M_TEMP);
		} else {
			*ap->a_ncookies = ncookies - idp->crd_cookie_count;
			*ap->a_cookies = cookies;
		}
	}
	if (bp != nullptr)
		brelse(bp);
	// uiomove has advanced uio_offset by the bytes copied out, which is not a directory position.
	// It is replaced by the end of the last delivered record.
	uio->uio_offset = idp->crd_uio_offset;
	*ap->a_eofflag = idp->crd_eof;
	free(idp, M_TEMP);
	return error;
}

// ---- Symbolic links -------------------------------------------------------

static int cd9660_readlink(struct vop_readlink_args *ap)
{
	struct cd9660_node *ip = VTOCD(ap->a_vp);
	struct cd9660_mount_data *imp = ip->cdn_mount_data;
	struct uio *uio = ap->a_uio;
	struct buf *bp = nullptr;

	if (imp->cdm_file_type != CD9660_TYPE_ROCKRIDGE)
		return EINVAL;

	// The node's own directory record, from its file number.
	int64_t lbn = ip->cdn_file_number >> imp->cdm_block_shift;
	// A file number here is a byte address on the device. With 2048-byte blocks, 41160 gives block
	// 20 and offset 200, and bread, which counts in 512-byte units, is asked for block 80.
	int off = (int)(ip->cdn_file_number & (uint32_t)imp->cdm_block_mask);
	int error = bread(imp->cdm_device_vnode, lbn << (imp->cdm_block_shift - 9),
			  imp->cdm_block_size, NOCRED, &bp);
	if (error != 0) {
		if (bp != nullptr)
			brelse(bp);
		return EINVAL;
	}
	auto *dirp = (struct iso_directory_record *)(bp->b_data + off);
	// The first test must come first: it makes sure the fixed part of the record lies in the
	// buffer before the second reads its length.
	if (off + ISO_DIRECTORY_RECORD_SIZE > imp->cdm_block_size ||
	    off + (int)isonum_711(dirp->length) > imp->cdm_block_size) {
		brelse(bp);
		return EINVAL;
	}

	// A kernel buffer that can hold any target is filled in place.
	bool direct = uio->uio_segflg == UIO_SYSSPACE && uio->uio_iovcnt == 1 &&
		      uio->uio_iov->iov_len >= MAXPATHLEN;
	char *symname = direct ? (char *)uio->uio_iov->iov_base
			       : (char *)uma_zalloc(namei_zone, M_WAITOK);
	u_short symlen = 0;
	if (cd9660_rrip_getsymname(dirp, symname, &symlen, imp) == 0) {
		if (!direct)
			uma_zfree(namei_zone, symname);
		brelse(bp);
		return EINVAL;
	}
	brelse(bp);

	if (!direct) {
		error = uiomove(symname, symlen, uio);
		uma_zfree(namei_zone, symname);
		return error;
	}
	// The target was written straight into the caller's buffer, so the bookkeeping uiomove would
	// have done is done by hand. cd9660_getattr relies on uio_resid to learn the length.
	uio->uio_resid -= symlen;
	uio->uio_iov->iov_base = (char *)uio->uio_iov->iov_base + symlen;
	uio->uio_iov->iov_len -= symlen;
	uio->uio_offset += symlen;
	return 0;
}

// ---- Block mapping and I/O ------------------------------------------------

static int cd9660_bmap(struct vop_bmap_args *ap)
{
	struct cd9660_node *ip = VTOCD(ap->a_vp);
	struct cd9660_mount_data *imp = ip->cdn_mount_data;
	int bshift = imp->cdm_block_shift;

	if (ap->a_bop != nullptr)
		*ap->a_bop = &imp->cdm_device_vnode->v_bufobj;
	if (ap->a_bnp == nullptr)
		return 0;
	*ap->a_bnp = (ip->cdn_start_block + ap->a_bn) << (bshift - 9);
	if (ap->a_runp != nullptr) {
		// Counts the whole blocks after this one; a partial last block is not included. A
		// 20480-byte file with 2048-byte blocks has 10, so block 3 has 6 after it. The limit keeps
		// the run, this block included, within 65536 bytes: at most 31 further blocks of 2048.
		int64_t nblk = (int64_t)(((uint32_t)ip->cdn_size >> bshift) - ap->a_bn - 1);
		int64_t most = (65536 >> bshift) - 1;
		if (nblk <= 0)
			*ap->a_runp = 0;
		else if (nblk >= most)
			*ap->a_runp = (int)most;
		else
			*ap->a_runp = (int)nblk;
	}
	if (ap->a_runb != nullptr)
		*ap->a_runb = 0;
	return 0;
}

static int cd9660_strategy(struct vop_strategy_args *ap)
{
	struct buf *bp = ap->a_bp;
	struct vnode *vp = ap->a_vp;
	struct cd9660_node *ip = VTOCD(vp);
	struct cd9660_mount_data *imp = ip->cdn_mount_data;

	if (vp->v_type == VBLK || vp->v_type == VCHR)
		panic("cd9660_strategy: spec");
	// Equal numbers mean the buffer has not been mapped yet. The result is in 512-byte units, the
	// same mapping as cd9660_bmap makes.
	if (bp->b_blkno == bp->b_lblkno)
		bp->b_blkno = (ip->cdn_start_block + bp->b_lblkno) << (imp->cdm_block_shift - 9);
	// A block number of -1 has no place on the device: the buffer is cleared and completed here
	// without any I/O.
	if (bp->b_blkno == -1) {
		vfs_bio_clrbuf(bp);
		bufdone(bp);
		return 0;
	}
	bp->b_iooffset = bp->b_blkno * 512;
	struct bufobj *bo = imp->cdm_buffer_object;
	bo->bo_ops->bop_strategy(bo, bp);
	return 0;
}

static int cd9660_pathconf(struct vop_pathconf_args *ap)
{
	switch (ap->a_name) {
	case CD_PC_LINK_MAX:
		*ap->a_retval = 1;
		return 0;
	case CD_PC_NAME_MAX:
		if (VTOCD(ap->a_vp)->cdn_mount_data->cdm_file_type == CD9660_TYPE_ROCKRIDGE)
			*ap->a_retval = 255;
		else
			*ap->a_retval = 37;
		return 0;
	case CD_PC_PATH_MAX:
		*ap->a_retval = 1024;
		return 0;
	case CD_PC_PIPE_BUF:
		*ap->a_retval = 512;
		return 0;
	case CD_PC_CHOWN_RESTRICTED:
	case CD_PC_NO_TRUNC:
		*ap->a_retval = 1;
		return 0;
	default:
		return EINVAL;
	}
}

static int cd9660_advlock(struct vop_advlock_args *ap)
{
	struct cd9660_node *ip = VTOCD(ap->a_vp);
	// The file size lets lf_advlock resolve lock ranges given relative to the end of the file.
	return lf_advlock(ap, &ip->cdn_lock_list, (uint32_t)ip->cdn_size);
}

// Lookups go through the name cache first; vfs_cache_lookup calls the vop_cachedlookup entry when
// the cache has no answer. Operations without an entry fall to default_vnodeops.
struct vop_vector cd9660_vnodeops = {
	.vop_default = &default_vnodeops,
	.vop_lookup = vfs_cache_lookup,
	.vop_cachedlookup = cd9660_lookup,
	.vop_open = cd9660_open,
	.vop_access = cd9660_access,
	.vop_getattr = cd9660_getattr,
	.vop_setattr = cd9660_setattr,
	.vop_read = cd9660_read,
	.vop_ioctl = cd9660_ioctl,
	.vop_readdir = cd9660_readdir,
	.vop_readlink = cd9660_readlink,
	.vop_inactive = cd9660_inactive,
	.vop_reclaim = cd9660_reclaim,
	.vop_bmap = cd9660_bmap,
	.vop_strategy = cd9660_strategy,
	.vop_pathconf = cd9660_pathconf,
	.vop_advlock = cd9660_advlock,
};

// A FIFO takes its attributes, permissions and node lifetime from the disc, while opening, reading
// and writing fall to fifo_specops.
struct vop_vector cd9660_fifoops = {
	.vop_default = &fifo_specops,
	.vop_access = cd9660_access,
	.vop_getattr = cd9660_getattr,
	.vop_setattr = cd9660_setattr,
	.vop_inactive = cd9660_inactive,
	.vop_reclaim = cd9660_reclaim,
};

} // extern "C"
