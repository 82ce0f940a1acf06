// The UFS2 extended-attribute area: its blocks read and written through
// the buffer cache under logical blocks -1 and -2, and the attribute
// operations over an in-memory copy of the whole area. Changes reach the
// disk when the copy is closed with commit, so an explicit open and close
// make one transaction; the first failure inside it is remembered and
// makes the commit fail.

#include "sys/types.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "ufs/ffs/ffs_earecord.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"

extern "C" {

// Reads and lists attributes from an in-memory copy of the area, and changes them by building a
// new area and swapping it in. The shared state is on the inode: i_extattr_area, i_extattr_len and
// i_extattr_error, where a non-null area pointer marks a copy as open. A set or delete runs
// ea_begin, ea_rebuild and ea_finish in that order; if the caller had already opened the copy, the
// result stays in memory until ffs_close_ea, otherwise the call commits it itself. Loading goes
// through ffs_extread and committing through ffs_extwrite.
extern struct vop_vector ufs_vnodeops, ufs_fifoops;

// Upper bound in bytes for the area, applied to the size found on disk, to a write's range, to a
// new value and to a rebuilt area. With 16384-byte blocks it is 32768.
static int ea_limit(struct ufs_inode *ip)
{
	return 2 * ip->i_superblock->fs_block_size;
}

// Buffer size of one block of the area: whole when the area covers it, else the tail rounded up to
// fragments. With 16384-byte blocks, 2048-byte fragments and an area of 18000 bytes, block 0 gives
// 16384 and block 1 holds 1616 bytes, giving 2048.
static int ext_blksize(struct ufs_superblock *fs, int64_t extsize, int64_t lbn)
{
	if ((lbn + 1) * fs->fs_block_size <= extsize)
		return fs->fs_block_size;
	return (int)fragroundup(fs, blkoff(fs, extsize));
}

static void ext_release(struct buf *bp, int ioflag)
{
	// Cached contents are given up only when nothing hangs on b_dep; a buffer with dependencies
	// must stay, so it takes the ordinary release.
	if ((ioflag & (IO_VMIO | IO_DIRECT)) && LIST_EMPTY(&bp->b_dep)) {
		bp->b_flags |= B_RELBUF;
		brelse(bp);
	} else {
		bqrelse(bp);
	}
}

int ffs_extread(struct vnode *vp, struct uio *uio, int ioflag)
{
	struct ufs_inode *ip = VTOI(vp);
	struct ufs_superblock *fs = ip->i_superblock;
	int64_t extsize = ip->i_disk_inode.din2->di_ext_size;
	int64_t orig_resid = uio->uio_resid;
	int error = 0;
	if (uio->uio_offset < 0)
		return EINVAL;
	// Each pass moves at most one block, cut down to what the caller wants, what the area still
	// holds and what the device delivered. Reaching the end of the area ends the loop without an
	// error.
	while (uio->uio_resid > 0) {
		int64_t bytesinfile = extsize - uio->uio_offset;
		if (bytesinfile <= 0)
			break;
		int64_t lbn = lblkno(fs, uio->uio_offset), nextlbn = lbn + 1;
		if (lbn >= UFS_NXADDR)
			break;
		int size = ext_blksize(fs, extsize, lbn);
		long blkoffset = (long)blkoff(fs, uio->uio_offset);
		long xfersize = fs->fs_block_size - blkoffset;
		if (uio->uio_resid < xfersize)
			xfersize = (long)uio->uio_resid;
		if (bytesinfile < xfersize)
			xfersize = (long)bytesinfile;
		struct buf *bp = nullptr;
		// Read-ahead is asked for only when the area continues into another allowed block. Area
		// block 0 is logical block -1 and block 1 is -2, so the numbers fall as the offset grows.
		if (lblktosize(fs, nextlbn) >= extsize || nextlbn >= UFS_NXADDR) {
			error = bread(vp, -1 - lbn, size, NOCRED, &bp);
		} else {
			int64_t nextblk = -1 - nextlbn;
			int nextsize = ext_blksize(fs, extsize, nextlbn);
			error = breadn(vp, -1 - lbn, size, &nextblk, &nextsize, 1, NOCRED, &bp);
		}
		if (error != 0) {
			brelse(bp);
			break;
		}
		if (ioflag & IO_DIRECT)
			bp->b_flags |= B_DIRECT;
		// b_resid is the part the device did not deliver. A short read shrinks the copy, and if
		// nothing is left the loop ends with no error and the caller sees the remaining uio_resid.
		long valid = size - bp->b_resid;
		if (valid < xfersize)
			xfersize = valid;
		if (xfersize <= 0) {
			ext_release(bp, ioflag);
			break;
		}
		error = uiomove((char *)bp->b_data + blkoffset, (int)xfersize, uio);
		ext_release(bp, ioflag);
		if (error != 0)
			break;
	}
	// An error after some bytes were moved is still returned, but the inode is then marked
	// accessed as well.
	if (error != 0 && uio->uio_resid == orig_resid)
		return error;
	if (!(vp->v_mount->mnt_flag & MF_NOATIME))
		ip->i_state |= INODE_ACCESSED;
	return error;
}

// Hands the buffer off in each branch, so the caller must not touch it afterwards. uio_off is the
// offset after the copy: zero within a block means the write reached the block's end, so the write
// is started at once, while a partly filled block is normally delayed in case more follows.
static void ext_write_out(struct vnode *vp, struct buf *bp, int ioflag, int64_t uio_off)
{
	struct ufs_superblock *fs = VTOI(vp)->i_superblock;
	if (ioflag & IO_SYNC)
		(void)bwrite(bp);
	else if (ffs_pages_short() || buf_dirty_count_severe() || blkoff(fs, uio_off) == 0 ||
		 (ioflag & (IO_ASYNC | IO_DIRECT)))
		bawrite(bp);
	else
		bdwrite(bp);
}

int ffs_extwrite(struct vnode *vp, struct uio *uio, int ioflag, struct ucred *ucred)
{
	struct ufs_inode *ip = VTOI(vp);
	struct ufs_superblock *fs = ip->i_superblock;
	struct ufs2_disk_inode *dp = ip->i_disk_inode.din2;
	if (ioflag & IO_APPEND)
		uio->uio_offset = dp->di_ext_size;
	// Checked before any block is allocated, so a write that would pass the limit changes nothing.
	if (uio->uio_offset < 0 || uio->uio_offset + uio->uio_resid > ea_limit(ip))
		return EFBIG;
	// The starting residual and area size are kept to tell whether anything was written and to
	// undo a failed IO_UNIT write.
	int64_t resid = uio->uio_resid;
	int32_t osize = dp->di_ext_size;
	int flags = IO_EXT;
	if ((ioflag & IO_SYNC) && !(vp->v_mount->mnt_flag & MF_ASYNC))
		flags |= BA_SYNC;
	int error = 0;
	while (uio->uio_resid > 0) {
		int64_t lbn = lblkno(fs, uio->uio_offset);
		long blkoffset = (long)blkoff(fs, uio->uio_offset);
		long xfersize = fs->fs_block_size - blkoffset;
		if (uio->uio_resid < xfersize)
			xfersize = (long)uio->uio_resid;
		int bflags = flags | (xfersize < fs->fs_block_size ? BA_ZEROFILL : 0);
		struct buf *bp;
		// Allocation has to come before di_ext_size grows: ffs_balloc_ext takes that field as the
		// old size when it decides whether a fragment run must be extended.
		error = ip->i_mount_rec->um_balloc(vp, uio->uio_offset, (int)xfersize, ucred, bflags,
						   &bp);
		if (error != 0)
			break;
		// The copy may stop partway through a whole block, and the buffer is written out even
		// then. Zeroing an uncached one first keeps old memory contents off the disk.
		if (!(bp->b_flags & B_CACHE) && xfersize == fs->fs_block_size)
			bzero(bp->b_data, (size_t)bp->b_bufsize);
		if (ioflag & IO_DIRECT)
			bp->b_flags |= B_DIRECT;
		if (uio->uio_offset + xfersize > dp->di_ext_size)
			dp->di_ext_size = (int32_t)(uio->uio_offset + xfersize);
		// Uses the size just raised above, so a block that has grown is measured at its new
		// length.
		long size = ext_blksize(fs, dp->di_ext_size, lbn) - bp->b_resid;
		if (size < xfersize)
			xfersize = size;
		error = uiomove((char *)bp->b_data + blkoffset, (int)xfersize, uio);
		if ((ioflag & (IO_VMIO | IO_DIRECT)) && LIST_EMPTY(&bp->b_dep))
			bp->b_flags |= B_RELBUF;
		// Comes before the error test because the buffer must be handed off even when the copy
		// failed.
		ext_write_out(vp, bp, ioflag, uio->uio_offset);
		if (error != 0 || xfersize == 0)
			break;
		ip->i_state |= INODE_CHANGED | INODE_UPDATED;
	}
	// A write that moved data clears the set-id bits unless the credential is privileged; a null
	// credential skips this. The mode is held both in the inode and in its disk form, so both are
	// changed.
	if (resid > uio->uio_resid && ucred != nullptr && priv_check_cred(ucred, PRIV_ROOT, 1) != 0) {
		ip->i_file_mode &= (uint16_t)~(ISUID | ISGID);
		dp->di_file_mode = ip->i_file_mode;
	}
	if (error != 0) {
		// IO_UNIT means all or nothing: the area goes back to its old size and the uio is rewound,
		// so the caller sees no progress. Without the flag, the part already written stays.
		if (ioflag & IO_UNIT) {
			(void)ffs_truncate(vp, osize, IO_EXT | (ioflag & IO_SYNC), ucred,
					   uio->uio_td);
			uio->uio_offset -= resid - uio->uio_resid;
			uio->uio_resid = resid;
		}
	} else if (resid > uio->uio_resid && (ioflag & IO_SYNC)) {
		error = ffs_update(vp, 1);
	}
	return error;
}

// Describes one kernel buffer as a transfer from offset 0. The uio keeps a pointer to iov, so the
// caller must keep both alive until the transfer is over.
static void kernel_uio(struct uio *uio, struct iovec *iov, void *buf, int len, enum uio_rw rw,
		       struct thread *td)
{
	iov->iov_base = buf;
	iov->iov_len = (size_t)len;
	*uio = {};
	uio->uio_iov = iov;
	uio->uio_iovcnt = 1;
	uio->uio_offset = 0;
	uio->uio_resid = len;
	uio->uio_segflg = UIO_SYSSPACE;
	uio->uio_rw = rw;
	uio->uio_td = td;
}

// A copy of the whole area with extra bytes of room. An area larger than
// two blocks is corrupt: its size came from disk.
int ffs_rdextattr(u_char **p, struct vnode *vp, struct thread *td, int extra)
{
	struct ufs_inode *ip = VTOI(vp);
	int32_t easize = ip->i_disk_inode.din2->di_ext_size;
	// Must precede the allocation: a negative size would turn into a huge unsigned length there.
	if (easize < 0 || easize > ea_limit(ip))
		return EIO;
	auto *eae = static_cast<u_char *>(malloc((u_long)easize + (u_long)extra, M_TEMP, M_WAITOK));
	struct iovec iov;
	struct uio uio;
	kernel_uio(&uio, &iov, eae, easize, UIO_READ, td);
	int error = ffs_extread(vp, &uio, IO_EXT | IO_SYNC);
	if (error != 0) {
		free(eae, M_TEMP);
		return error;
	}
	*p = eae;
	return 0;
}

int ffs_open_ea(struct vnode *vp, struct ucred *cred, struct thread *td)
{
	(void)cred;
	struct ufs_inode *ip = VTOI(vp);
	// One copy per inode; a second open would lose the changes held in the first.
	if (ip->i_extattr_area != nullptr)
		return EBUSY;
	u_char *eae;
	int error = ffs_rdextattr(&eae, vp, td, 0);
	if (error != 0)
		return error;
	ip->i_extattr_len = (uint32_t)ip->i_disk_inode.din2->di_ext_size;
	ip->i_extattr_error = 0;
	ip->i_extattr_area = eae;
	return 0;
}

// Ends the transaction in every case: the copy is freed and the state reset even when the commit
// fails, so unsaved changes are gone and a second close gets EINVAL. A remembered error blocks the
// writing and is returned, with or without commit.
int ffs_close_ea(struct vnode *vp, int commit, struct ucred *cred, struct thread *td)
{
	struct ufs_inode *ip = VTOI(vp);
	if (ip->i_extattr_area == nullptr)
		return EINVAL;
	int error = ip->i_extattr_error;
	if (commit && error == 0) {
		if (cred == NOCRED)
			cred = vp->v_mount->mnt_cred;
		// ffs_extwrite only ever raises di_ext_size, so a shorter area first needs the old one cut
		// to zero. Going from 64 bytes to 40 without this would leave 24 bytes of old records at
		// the end. An area that became empty needs only the truncation.
		if (ip->i_extattr_len < (uint32_t)ip->i_disk_inode.din2->di_ext_size)
			error = ffs_truncate(vp, 0, IO_EXT, cred, td);
		if (error == 0 && ip->i_extattr_len != 0) {
			struct iovec iov;
			struct uio uio;
			kernel_uio(&uio, &iov, ip->i_extattr_area, (int)ip->i_extattr_len, UIO_WRITE,
				   td);
			error = ffs_extwrite(vp, &uio, IO_EXT | IO_SYNC, cred);
		}
	}
	free(ip->i_extattr_area, M_TEMP);
	ip->i_extattr_area = nullptr;
	ip->i_extattr_len = 0;
	ip->i_extattr_error = 0;
	return error;
}

// The first failure inside an explicit transaction sticks to it.
static void ea_note_error(struct ufs_inode *ip, int error)
{
	// Callers reach this either before ea_begin or when ea_begin opened nothing, so a non-null
	// area here belongs to an explicit open.
	if (ip->i_extattr_area != nullptr && ip->i_extattr_error == 0)
		ip->i_extattr_error = error;
}

int ffs_openextattr(struct vop_openextattr_args *ap)
{
	if (ap->a_vp->v_type == VCHR)
		return EOPNOTSUPP;
	return ffs_open_ea(ap->a_vp, ap->a_cred, ap->a_td);
}

int ffs_closeextattr(struct vop_closeextattr_args *ap)
{
	if (ap->a_vp->v_type == VCHR)
		return EOPNOTSUPP;
	return ffs_close_ea(ap->a_vp, ap->a_commit, ap->a_cred, ap->a_td);
}

// Opens a copy for one call when none is open; *opened says so.
static int ea_begin(struct vnode *vp, struct ucred *cred, struct thread *td, bool *opened)
{
	*opened = false;
	if (VTOI(vp)->i_extattr_area != nullptr)
		return 0;
	int error = ffs_open_ea(vp, cred, td);
	if (error == 0)
		*opened = true;
	return error;
}

int ffs_getextattr(struct vop_getextattr_args *ap)
{
	struct vnode *vp = ap->a_vp;
	struct ufs_inode *ip = VTOI(vp);
	if (vp->v_type == VCHR)
		return EOPNOTSUPP;
	int error = extattr_check_cred(vp, ap->a_attrnamespace, ap->a_cred, ap->a_td, VREAD);
	if (error != 0)
		return error;
	bool opened;
	if ((error = ea_begin(vp, ap->a_cred, ap->a_td, &opened)) != 0)
		return error;
	u_char *p;
	int ealen = ffs_findextattr(static_cast<u_char *>(ip->i_extattr_area), ip->i_extattr_len,
				    ap->a_attrnamespace, ap->a_name, nullptr, &p);
	if (ealen < 0)
		error = ENOATTR;
	else if (ap->a_size != nullptr)
		*ap->a_size = (size_t)ealen;
	else if (ap->a_uio != nullptr)
		error = uiomove(p, ealen, ap->a_uio);
	if (opened)
		(void)ffs_close_ea(vp, 0, ap->a_cred, ap->a_td);
	return error;
}

int ffs_listextattr(struct vop_listextattr_args *ap)
{
	struct vnode *vp = ap->a_vp;
	struct ufs_inode *ip = VTOI(vp);
	if (vp->v_type == VCHR)
		return EOPNOTSUPP;
	int error = extattr_check_cred(vp, ap->a_attrnamespace, ap->a_cred, ap->a_td, VREAD);
	if (error != 0)
		return error;
	bool opened;
	if ((error = ea_begin(vp, ap->a_cred, ap->a_td, &opened)) != 0)
		return error;
	if (ap->a_size != nullptr)
		*ap->a_size = 0;
	auto *area = static_cast<u_char *>(ip->i_extattr_area);
	u_int off = 0, rl, vo, vl;
	// The offset moves on before the namespace test, so skipped records advance the walk too. Each
	// accepted record is at least 8 bytes long, which guarantees progress.
	while (error == 0 && ffs_ea_record(area, ip->i_extattr_len, off, &rl, &vo, &vl)) {
		u_char *p = area + off;
		off += rl;
		if (p[4] != (u_char)ap->a_attrnamespace)
			continue;
		if (ap->a_size != nullptr)
			*ap->a_size += (size_t)p[6] + 1;
		else if (ap->a_uio != nullptr)
			error = uiomove(p + 6, p[6] + 1, ap->a_uio);
	}
	if (opened)
		(void)ffs_close_ea(vp, 0, ap->a_cred, ap->a_td);
	return error;
}

// The area with the record of name replaced by one of vallen bytes (or
// removed when vallen < 0), in a new allocation; the value's place in it.
static u_char *ea_rebuild(struct ufs_inode *ip, int nspace, const char *name, int vallen,
			  u_int *newlen, u_char **valp, bool *found)
{
	u_int nlen = (u_int)strlen(name), p1, p2;
	u_int reclen = vallen < 0 ? 0 : ffs_ea_reclen(nlen, (u_int)vallen, &p1, &p2);
	u_int len = ip->i_extattr_len;
	// Room for the old area plus the new record covers both appending and replacing, since
	// replacing also drops the old record.
	auto *eae = static_cast<u_char *>(malloc((u_long)len + reclen, M_TEMP, M_WAITOK));
	bcopy(ip->i_extattr_area, eae, len);
	u_char *p;
	*found = ffs_findextattr(eae, len, nspace, name, &p, nullptr) >= 0;
	if (!*found) {
		p = eae + len;
		len += reclen;
	} else {
		uint32_t old;
		bcopy(p, &old, sizeof(old));
		// The tail is measured with the old length, before len changes. Take a 48-byte area whose
		// 16-byte record at offset 16 becomes 24 bytes: the tail is 48 - 32 = 16 bytes, it moves
		// from offset 32 to 40, and the new length is 56. On removal reclen is 0 and the tail
		// closes the gap.
		u_int tail = (u_int)(eae + len - (p + old));
		bcopy(p + old, p + reclen, tail);
		len = len - old + reclen;
	}
	*newlen = len;
	// Only the header, name and paddings are filled here; the caller copies the value to *valp.
	// The paddings are zeroed because the allocation is not, and these bytes go to disk.
	if (vallen >= 0) {
		uint32_t rl = reclen;
		bcopy(&rl, p, sizeof(rl));
		p[4] = (u_char)nspace;
		p[5] = (u_char)p2;
		p[6] = (u_char)nlen;
		bcopy(name, p + EA_HEADER, nlen);
		bzero(p + EA_HEADER + nlen, p1);
		*valp = p + EA_HEADER + nlen + p1;
		bzero(*valp + vallen, p2);
	}
	return eae;
}

// Installs a rebuilt area, or drops it with error; the copy opened for
// this call is closed with commit when all went well.
static int ea_finish(struct vnode *vp, u_char *eae, u_int len, int error, bool opened,
		     struct ucred *cred, struct thread *td)
{
	struct ufs_inode *ip = VTOI(vp);
	if (error == 0 && len > (u_int)ea_limit(ip))
		error = ENOSPC;
	// The installed area is untouched on failure. Inside an explicit transaction the error is
	// remembered, so a later commit fails too.
	if (error != 0) {
		free(eae, M_TEMP);
		if (opened)
			(void)ffs_close_ea(vp, 0, cred, td);
		else
			ea_note_error(ip, error);
		return error;
	}
	free(ip->i_extattr_area, M_TEMP);
	ip->i_extattr_area = eae;
	ip->i_extattr_len = len;
	return opened ? ffs_close_ea(vp, 1, cred, td) : 0;
}

static int ea_write_check(struct vnode *vp, int nspace, const char *name, struct ucred *cred,
			  struct thread *td)
{
	if (name == nullptr || name[0] == '\0')
		return EINVAL;
	// The name length is stored in one byte of the record, so 255 is the most it can hold.
	if (strlen(name) > EXTATTR_MAXNAMELEN)
		return EINVAL;
	int error = extattr_check_cred(vp, nspace, cred, td, VWRITE);
	if (error != 0)
		ea_note_error(VTOI(vp), error);
	return error;
}

int ffs_setextattr(struct vop_setextattr_args *ap)
{
	struct vnode *vp = ap->a_vp;
	struct ufs_inode *ip = VTOI(vp);
	if (vp->v_type == VCHR)
		return EOPNOTSUPP;
	if (ap->a_name == nullptr || ap->a_name[0] == '\0')
		return EINVAL;
	if (ap->a_uio == nullptr)
		return EOPNOTSUPP;
	int error = ea_write_check(vp, ap->a_attrnamespace, ap->a_name, ap->a_cred, ap->a_td);
	if (error != 0)
		return error;
	// Bounds the value before it is narrowed to int and used to size an allocation.
	if (ap->a_uio->uio_resid < 0 || ap->a_uio->uio_resid > ea_limit(ip)) {
		ea_note_error(ip, ENOSPC);
		return ENOSPC;
	}
	bool opened;
	if ((error = ea_begin(vp, ap->a_cred, ap->a_td, &opened)) != 0)
		return error;
	int vallen = (int)ap->a_uio->uio_resid;
	u_int len;
	u_char *val;
	bool found;
	u_char *eae = ea_rebuild(ip, ap->a_attrnamespace, ap->a_name, vallen, &len, &val, &found);
	// A value can fit the limit while the whole area does not. The copy is then skipped, leaving
	// the caller's data unread, and ea_finish turns the length into ENOSPC.
	if (len <= (u_int)ea_limit(ip))
		error = uiomove(val, vallen, ap->a_uio);
	return ea_finish(vp, eae, len, error, opened, ap->a_cred, ap->a_td);
}

int ffs_deleteextattr(struct vop_deleteextattr_args *ap)
{
	struct vnode *vp = ap->a_vp;
	struct ufs_inode *ip = VTOI(vp);
	if (vp->v_type == VCHR)
		return EOPNOTSUPP;
	int error = ea_write_check(vp, ap->a_attrnamespace, ap->a_name, ap->a_cred, ap->a_td);
	if (error != 0)
		return error;
	bool opened;
	if ((error = ea_begin(vp, ap->a_cred, ap->a_td, &opened)) != 0)
		return error;
	u_int len;
	bool found;
	u_char *eae = ea_rebuild(ip, ap->a_attrnamespace, ap->a_name, -1, &len, nullptr, &found);
	// A missing attribute is not remembered as a transaction error, so an explicit transaction can
	// still commit after it.
	if (!found) {
		free(eae, M_TEMP);
		if (opened)
			(void)ffs_close_ea(vp, 0, ap->a_cred, ap->a_td);
		return ENOATTR;
	}
	return ea_finish(vp, eae, len, 0, opened, ap->a_cred, ap->a_td);
}

// Attribute blocks of a UFS2 FIFO go to the UFS strategy, its data to
// the FIFO's.
int ffsext_strategy(struct vop_strategy_args *ap)
{
	struct vnode *vp = ap->a_vp;
	int64_t lbn = ap->a_bp->b_lblkno;
	// The range covers logical blocks -1 and -2, the attribute blocks, and must be tested before
	// the FIFO case, which would otherwise take them.
	if (I_IS_UFS2(VTOI(vp)) && lbn < 0 && lbn >= -UFS_NXADDR)
		return VOP_STRATEGY_APV(&ufs_vnodeops, ap);
	if (vp->v_type == VFIFO)
		return VOP_STRATEGY_APV(&ufs_fifoops, ap);
	panic("spec nodes went here");
}

} // extern "C"
