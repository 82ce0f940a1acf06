// The vnode side of open files (the vnops table), opening and closing by
// path, kernel reads and writes of vnodes, the vnode lock, status records
// and kernel-buffer extended attributes.

#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filio.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"

extern "C" {

// File systems whose mounts say so run without Giant (debug.mpsafevfs).
int mpsafe_vfs = 1;

} // extern "C"

namespace {

// The open flags vn_open reads (their file form, whatever the host's
// C library calls them).
constexpr int VN_O_APPEND = 0x8, VN_O_NOFOLLOW = 0x100, VN_O_CREAT = 0x200,
	      VN_O_TRUNC = 0x400, VN_O_EXCL = 0x800;
constexpr int VA_EXCLUSIVE = 0x02;   // va_vaflags: an exclusive create
constexpr int FOF_OFFSET = 0x1;      // fo_read/fo_write: the uio's own offset
constexpr int LEASE_READ = 1, LEASE_WRITE = 2;
constexpr int SEQ_BLOCK = 16384;     // the block size the heuristic assumes
constexpr int SEQ_MAX = 127;

// Giant for the file system of vp, as the mount asks; returns whether it
// was taken.
bool giant_for(struct vnode *vp)
{
	// Giant has to come before the vnode lock, so callers use this ahead of vn_lock and call
	// giant_drop after the unlock.
	if (vp != nullptr && VFS_NEEDSGIANT(vp->v_mount)) {
		mtx_lock(&Giant);
		return true;
	}
	return false;
}

// Takes the result of giant_for, so a path that never took Giant does not release it.
void giant_drop(bool taken)
{
	if (taken)
		mtx_unlock(&Giant);
}

} // namespace

extern "C" {

// Locks vp as flags ask. A doomed vnode is refused with ENOENT, unless
// LK_RETRY is given: then it is still handed back locked (callers test
// for doom where it matters). No lock type asks only whether it is doomed.
int vn_lock(struct vnode *vp, int flags, struct thread *td)
{
	int error;
	do {
		// With LK_INTERLOCK the caller already holds the interlock and hands it over; it is not
		// held on return.
		if (!(flags & LK_INTERLOCK))
			mtx_lock(&vp->v_interlock);
		// For LK_NOWAIT and for a pure doom query the test is made under the interlock, before any
		// lock attempt; LK_RETRY does not waive it.
		if ((flags & LK_NOWAIT) || (flags & LK_TYPE_MASK) == 0) {
			if (vp->v_iflag & VI_DOOMED) {
				mtx_unlock(&vp->v_interlock);
				return ENOENT;
			}
			if ((flags & LK_TYPE_MASK) == 0) {
				mtx_unlock(&vp->v_interlock);
				return 0;
			}
		}
		// VOP_LOCK releases the interlock, so the flag is cleared afterwards and another pass of
		// the loop takes the interlock afresh.
		error = VOP_LOCK(vp, (flags & ~LK_RETRY) | LK_INTERLOCK, td);
		flags &= ~LK_INTERLOCK;
		// The vnode can be doomed while this thread sleeps for the lock, hence a second test once
		// it is held.
		if (error == 0 && (vp->v_iflag & VI_DOOMED) && !(flags & LK_RETRY)) {
			VOP_UNLOCK(vp, 0, td);
			error = ENOENT;
		}
	} while ((flags & LK_RETRY) && error != 0);
	return error;
}

// A vnode marked VV_TEXT is being executed, and opening it for writing is refused with ETXTBSY.
int vn_writechk(struct vnode *vp)
{
	return (vp->v_vflag & VV_TEXT) ? ETXTBSY : 0;
}

// Resolves ndp's path and opens the file: creates a missing regular file
// with O_CREAT (refusing an existing one with O_EXCL), checks the access
// the flags ask for and calls the file system's open. The vnode comes
// back referenced and locked in the request.
int vn_open_cred(struct nameidata *ndp, int *flagp, int cmode,
		 struct ucred *cred, int fdidx)
{
	struct thread *td = ndp->ni_cnd.cn_thread;
	struct vnode *vp;
	struct mount *mp;
	struct vattr vat;
	bool vfslocked;
	int fmode, error;

// Each pass starts again from the caller's flags and a fresh lookup, since everything found before
// the sleep below has been released and may have changed.
restart:
	fmode = *flagp;
	if (fmode & VN_O_CREAT) {
		ndp->ni_cnd.cn_nameiop = NAMEI_CREATE;
		ndp->ni_cnd.cn_flags = LOCKRESULT | LOCKDIR | OPENING | CALLERMPSAFE;
		// With O_EXCL a final symbolic link must count as an existing name, so it is not followed,
		// just as with O_NOFOLLOW.
		if (!(fmode & (VN_O_EXCL | VN_O_NOFOLLOW)))
			ndp->ni_cnd.cn_flags |= FOLLOWLINK;
		// May sleep until dirty buffers drain, so it runs before namei locks the directory.
		bwillwrite();
		error = namei(ndp);
		if (error != 0)
			return error;
		vfslocked = (ndp->ni_cnd.cn_flags & GIANTTAKEN) != 0;
		ndp->ni_cnd.cn_flags &= ~(CALLERMPSAFE | GIANTTAKEN);
		if (ndp->ni_vp == nullptr) {
			vat = va_null;
			vat.va_type = VREG;
			vat.va_mode = (u_short)cmode;
			if (fmode & VN_O_EXCL)
				vat.va_vaflags |= VA_EXCLUSIVE;
			mp = nullptr;
			// Writers normally register before locking a vnode, but here the directory is already
			// locked. Sleeping now could block a suspender that needs that lock, so the attempt
			// does not wait; on refusal the directory, path buffer and Giant are given up first.
			if (vn_start_write(ndp->ni_dvp, &mp, VW_NOWAIT) != 0) {
				NDFREE(ndp, NDFREE_ONLY_PATHBUF);
				vput(ndp->ni_dvp);
				giant_drop(vfslocked);
				// Waits on the mount that the failed attempt left in mp. VW_SLEEP_ONLY registers
				// nothing, so no vn_finished_write is owed before the restart.
				error = vn_start_write(nullptr, &mp, VW_SLEEP_ONLY | VW_CATCH);
				if (error != 0)
					return error;
				goto restart;
			}
			VOP_LEASE(ndp->ni_dvp, td, cred, LEASE_WRITE);
			error = VOP_CREATE(ndp->ni_dvp, &ndp->ni_vp, &ndp->ni_cnd, &vat);
			vput(ndp->ni_dvp);
			vn_finished_write(mp);
			if (error != 0) {
				giant_drop(vfslocked);
				NDFREE(ndp, NDFREE_ONLY_PATHBUF);
				ndp->ni_vp = nullptr;
				return error;
			}
			// A new file is already empty. VN_O_CREAT stays set, which tells the checks below, and
			// the caller through *flagp, that this call made the file.
			fmode &= ~VN_O_TRUNC;
			vp = ndp->ni_vp;
		} else {
			// For a path such as "." parent and result are the same vnode, held by two references
			// but one lock. Only the extra reference is dropped then; vput would also unlock the
			// vnode being returned.
			if (ndp->ni_dvp == ndp->ni_vp)
				vrele(ndp->ni_dvp);
			else
				vput(ndp->ni_dvp);
			ndp->ni_dvp = nullptr;
			vp = ndp->ni_vp;
			if (fmode & VN_O_EXCL) {
				error = EEXIST;
				goto bad;
			}
			// The file existed, so it is treated as a plain open and gets the full access checks.
			fmode &= ~VN_O_CREAT;
		}
	} else {
		ndp->ni_cnd.cn_nameiop = NAMEI_LOOKUP;
		ndp->ni_cnd.cn_flags = LOCKRESULT | SHAREDOK | OPENING | CALLERMPSAFE |
				       ((fmode & VN_O_NOFOLLOW) ? 0 : FOLLOWLINK);
		error = namei(ndp);
		if (error != 0)
			return error;
		vfslocked = (ndp->ni_cnd.cn_flags & GIANTTAKEN) != 0;
		ndp->ni_cnd.cn_flags &= ~(CALLERMPSAFE | GIANTTAKEN);
		vp = ndp->ni_vp;
	}
	// A link can only get here when it was not followed, and it cannot itself be opened.
	if (vp->v_type == VLNK) {
		error = EMLINK;
		goto bad;
	}
	if (vp->v_type == VSOCK) {
		error = EOPNOTSUPP;
		goto bad;
	}
	{
		int mode = 0;
		// Truncation changes the file, so it needs write permission even when the open is
		// read-only. The truncation itself is left to the caller, which finds VN_O_TRUNC still set
		// in *flagp.
		if (fmode & (FWRITE | VN_O_TRUNC)) {
			if (vp->v_type == VDIR) {
				error = EISDIR;
				goto bad;
			}
			mode |= VWRITE;
		}
		if (fmode & FREAD)
			mode |= VREAD;
		if (fmode & VN_O_APPEND)
			mode |= VAPPEND;
		// A file created by this call skips the permission checks: creating one with mode 0444 and
		// opening it for writing succeeds, although a later open for writing would be judged by
		// that mode.
		if (!(fmode & VN_O_CREAT)) {
			if ((mode & VWRITE) && (error = vn_writechk(vp)) != 0)
				goto bad;
			if (mode != 0 && (error = VOP_ACCESS(vp, mode, cred, td)) != 0)
				goto bad;
		}
	}
	error = VOP_OPEN(vp, fmode, cred, td, fdidx);
	if (error != 0)
		goto bad;
	// Counted only after a successful open; vn_close takes it back when its flags contain FWRITE,
	// so the caller must close with the flags returned here.
	if (fmode & FWRITE)
		vp->v_writecount++;
	*flagp = fmode;
	// Without a descriptor slot Giant is released here. With one it stays held, and GIANTTAKEN in
	// cn_flags tells the caller to release it.
	if (vfslocked) {
		if (fdidx == -1)
			mtx_unlock(&Giant);
		else
			ndp->ni_cnd.cn_flags |= GIANTTAKEN;
	}
	return 0;
// Every failure after the lookup ends here with the vnode still locked and referenced. On success
// the path buffer is not freed; that is the caller's task.
bad:
	NDFREE(ndp, NDFREE_ONLY_PATHBUF);
	vput(vp);
	giant_drop(vfslocked);
	*flagp = fmode;
	ndp->ni_vp = nullptr;
	return error;
}

// Opens with the credentials of the thread recorded in the lookup request.
int vn_open(struct nameidata *ndp, int *flagp, int cmode, int fdidx)
{
	return vn_open_cred(ndp, flagp, cmode, ndp->ni_cnd.cn_thread->td_ucred,
			    fdidx);
}

#ifndef HOST_TEST
// "/dev/null" read and write for the descriptor slot fd, unlocked: the
// standard descriptors a set-id program is started without (fdcheckstd).
extern "C" int vn_open_devnull(struct thread *td, int fd, struct vnode **vpp)
{
	struct nameidata nd;
	int flags = FREAD | FWRITE;
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK, UIO_SYSSPACE, "/dev/null", td);
	int error = vn_open(&nd, &flags, 0, fd);
	if (error != 0)
		return error;
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	VOP_UNLOCK(nd.ni_vp, 0, td);
	*vpp = nd.ni_vp;
	return 0;
}
#endif

// Consumes the caller's reference: vput both unlocks and releases vp. The vnode must come in
// unlocked, because the write registration has to precede the lock. That wait cannot be
// interrupted, so a signal does not stop the close.
int vn_close(struct vnode *vp, int flags, struct ucred *file_cred,
	     struct thread *td)
{
	struct mount *mp = nullptr;
	(void)vn_start_write(vp, &mp, VW_WAIT);
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	if (flags & FWRITE)
		vp->v_writecount--;
	int error = VOP_CLOSE(vp, flags, file_cred, td);
	vput(vp);
	vn_finished_write(mp);
	return error;
}

// How sequential the file's accesses have been: a run of transfers each
// starting where the last ended grows the count (in 16 KB blocks, at most
// 127), anything else collapses it. The count goes to the file system in
// the I/O flags' upper half for its read-ahead.
int sequential_heuristic(struct uio *uio, struct file *fp)
{
	// Going back to offset 0 does not break an established run, so rereading a file from the start
	// keeps its read-ahead.
	if ((uio->uio_offset == 0 && fp->f_seqcount > 0) ||
	    uio->uio_offset == fp->f_nextoff) {
		// The transfer is rounded up to whole blocks: with a count of 3, a request of 40000 bytes
		// adds (40000 + 16383) / 16384 = 3 and gives 6. The sum is 64 bits wide so that a huge
		// request cannot wrap before the cap.
		int64_t n = fp->f_seqcount +
			    ((int64_t)uio->uio_resid + SEQ_BLOCK - 1) / SEQ_BLOCK;
		fp->f_seqcount = n > SEQ_MAX ? SEQ_MAX : (int)n;
		return fp->f_seqcount << IOF_SEQ_SHIFT;
	}
	// A long run falls to 1 at the first jump and to 0 at the second.
	fp->f_seqcount = fp->f_seqcount > 1 ? 1 : 0;
	return 0;
}

// Performs one transfer through a single-segment uio. Without IOF_LOCKED it registers the write
// and locks vp itself; with it, the caller must hold the lock and have done any registration
// already.
int vn_rdwr(enum uio_rw rw, struct vnode *vp, void *base, int len,
	    off_t offset, enum uio_seg segflg, int ioflg,
	    struct ucred *active_cred, struct ucred *file_cred, int *aresid,
	    struct thread *td)
{
	if (vp == nullptr || len < 0)
		return EINVAL;
	struct mount *mp = nullptr;
	int error;
	if (!(ioflg & IOF_LOCKED)) {
		// Character devices are left out of write suspension; mp then stays null and
		// vn_finished_write ignores it.
		if (rw == UIO_WRITE && vp->v_type != VCHR &&
		    (error = vn_start_write(vp, &mp, VW_WAIT | VW_CATCH)) != 0)
			return error;
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	}
	struct iovec aiov = {base, (size_t)len};
	struct uio auio;
	auio.uio_iov = &aiov;
	auio.uio_iovcnt = 1;
	auio.uio_offset = offset;
	auio.uio_resid = len;
	auio.uio_segflg = segflg;
	auio.uio_rw = rw;
	auio.uio_td = td;
	// The credentials the file was opened with take precedence; the active ones serve only when
	// there are none.
	struct ucred *cred = file_cred != NOCRED ? file_cred : active_cred;
	error = rw == UIO_READ ? VOP_READ(vp, &auio, ioflg, cred)
			       : VOP_WRITE(vp, &auio, ioflg, cred);
	// A caller that passes aresid must check it, since a short transfer then returns 0. Without
	// aresid the shortfall becomes EIO.
	if (aresid != nullptr)
		*aresid = auio.uio_resid;
	else if (auio.uio_resid != 0 && error == 0)
		error = EIO;
	if (!(ioflg & IOF_LOCKED)) {
		if (rw == UIO_WRITE)
			vn_finished_write(mp);
		VOP_UNLOCK(vp, 0, td);
	}
	return error;
}

// vn_rdwr in pieces that never cross a 64 KB boundary, yielding between
// them. A short piece ends the transfer: going on past it would leave a
// hole the residual count does not show.
int vn_rdwr_inchunks(enum uio_rw rw, struct vnode *vp, void *base, size_t len,
		     off_t offset, enum uio_seg segflg, int ioflg,
		     struct ucred *active_cred, struct ucred *file_cred,
		     size_t *aresid, struct thread *td)
{
	int error = 0;
	int iaresid = 0;
	char *p = (char *)base;

	while (len > 0) {
		// The first piece runs up to the next boundary: at offset 70000 it is 65536 - 4464 = 61072
		// bytes and ends at 131072, and later pieces are full size until the last.
		size_t chunk = MAXBSIZE - (size_t)((uint64_t)offset & (MAXBSIZE - 1));
		if (chunk > len)
			chunk = len;
		if (rw == UIO_WRITE && vp->v_type == VREG)
			bwillwrite();
		iaresid = 0;
		error = vn_rdwr(rw, vp, p, (int)chunk, offset, segflg, ioflg,
				active_cred, file_cred, &iaresid, td);
		len -= chunk;
		if (error != 0 || iaresid != 0)
			break;
		offset += chunk;
		p += chunk;
		if (len > 0)
			uio_yield();
	}
	// Adds the unfinished part of a short piece to the bytes never tried: for 100000 bytes from
	// offset 0, a first piece that leaves 1000 gives 34464 + 1000 = 35464.
	len += (size_t)iaresid;
	if (aresid != nullptr)
		*aresid = len;
	else if (len != 0 && error == 0)
		error = EIO;
	return error;
}

// Translates the vnode's attributes into a stat record. The callers shown lock vp first; a vnode
// type without a file mode gives EBADF.
int vn_stat(struct vnode *vp, struct stat *sb, struct ucred *active_cred,
	    struct ucred *file_cred __unused, struct thread *td)
{
	struct vattr va;
	int error = VOP_GETATTR(vp, &va, active_cred, td);
	if (error != 0)
		return error;
	// Clears padding and fields not set below, so the record carries no old memory contents.
	bzero(sb, sizeof(*sb));
	// A file system that reports no device number of its own gets the first word of its mount's
	// id.
	if (va.va_fsid != (uint32_t)VA_UNSET)
		sb->st_dev = va.va_fsid;
	else if (vp->v_mount != nullptr)
		sb->st_dev = (uint32_t)vp->v_mount->mnt_stat.f_fsid.val[0];
	sb->st_ino = va.va_fileid;
	u_int mode = va.va_mode;
	switch (vp->v_type) {
	case VREG: mode |= 0x8000; break;
	case VDIR: mode |= 0x4000; break;
	case VBLK: mode |= 0x6000; break;
	case VCHR: mode |= 0x2000; break;
	case VLNK:
		mode |= 0xa000;
		// A link's own permissions mean nothing: all, or none where
		// the mount does not follow links.
		if (vp->v_mount != nullptr && (vp->v_mount->mnt_flag & MF_NOSYMFOLLOW))
			mode &= ~0777u;
		else
			mode |= 0777;
		break;
	case VSOCK: mode |= 0xc000; break;
	case VFIFO: mode |= 0x1000; break;
	default: return EBADF;
	}
	sb->st_mode = (uint16_t)mode;
	sb->st_nlink = (uint16_t)va.va_nlink;
	sb->st_uid = va.va_uid;
	sb->st_gid = va.va_gid;
	sb->st_rdev = va.va_rdev;
	// A negative size cannot be reported. The record is partly filled by now and must not be used
	// after the error.
	if (va.va_size < 0)
		return EOVERFLOW;
	sb->st_size = va.va_size;
	sb->st_atimespec.tv_sec = va.va_atime.tv_sec;
	sb->st_atimespec.tv_nsec = va.va_atime.tv_nsec;
	sb->st_mtimespec.tv_sec = va.va_mtime.tv_sec;
	sb->st_mtimespec.tv_nsec = va.va_mtime.tv_nsec;
	sb->st_ctimespec.tv_sec = va.va_ctime.tv_sec;
	sb->st_ctimespec.tv_nsec = va.va_ctime.tv_nsec;
	sb->st_birthtimespec.tv_sec = va.va_birthtime.tv_sec;
	sb->st_birthtimespec.tv_nsec = va.va_birthtime.tv_nsec;
	sb->st_blksize = 4096;
	sb->st_flags = va.va_flags;
	// The generation number is shown to the superuser only; others read 0.
	sb->st_gen = suser(td) == 0 ? va.va_gen : 0;
	// Counted in units of 512 bytes whatever st_blksize says, so 8192 allocated bytes are 16
	// blocks.
	sb->st_blocks = (int64_t)(va.va_bytes / 512);
	return 0;
}

// ---- The file operations of vnodes ---------------------------------------

static int vn_read(struct file *fp, struct uio *uio, struct ucred *active_cred __unused,
		   int flags, struct thread *td)
{
	struct vnode *vp = fp->f_vnode;
	int ioflag = 0;
	if (fp->f_flag & FNONBLOCK)
		ioflag |= IOF_NONBLOCK;
	if (fp->f_flag & FDIRECT)
		ioflag |= IOF_DIRECT;
	bool vfslocked = giant_for(vp);
	VOP_LEASE(vp, td, fp->f_cred, LEASE_READ);
	// With its own offset a read leaves f_offset alone and can share the lock. Otherwise the
	// exclusive lock also keeps the load and store of f_offset together, so two readers of one
	// file do not get the same bytes.
	if (flags & FOF_OFFSET)
		vn_lock(vp, LK_SHARED | LK_RETRY, td);
	else {
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		uio->uio_offset = fp->f_offset;
	}
	// Must follow the choice of offset, which it compares with the end of the previous transfer.
	ioflag |= sequential_heuristic(uio, fp);
	int error = VOP_READ(vp, uio, ioflag, fp->f_cred);
	if (!(flags & FOF_OFFSET))
		fp->f_offset = uio->uio_offset;
	fp->f_nextoff = uio->uio_offset;
	VOP_UNLOCK(vp, 0, td);
	giant_drop(vfslocked);
	return error;
}

static int vn_write(struct file *fp, struct uio *uio, struct ucred *active_cred __unused,
		    int flags, struct thread *td)
{
	struct vnode *vp = fp->f_vnode;
	bool vfslocked = giant_for(vp);
	// Throttles on dirty buffers before the write registration and the vnode lock, so that neither
	// is held during that sleep.
	if (vp->v_type == VREG)
		bwillwrite();
	int ioflag = IOF_UNIT;
	if (vp->v_type == VREG && (fp->f_flag & FAPPEND))
		ioflag |= IOF_APPEND;
	if (fp->f_flag & FNONBLOCK)
		ioflag |= IOF_NONBLOCK;
	if (fp->f_flag & FDIRECT)
		ioflag |= IOF_DIRECT;
	if ((fp->f_flag & FFSYNC) ||
	    (vp->v_mount != nullptr && (vp->v_mount->mnt_flag & MF_SYNC)))
		ioflag |= IOF_SYNC;
	struct mount *mp = nullptr;
	int error;
	// Registration comes before the vnode lock: a writer asleep on a suspended mount must not hold
	// a lock the suspender may need. VW_CATCH lets a signal end the wait, with nothing yet to undo
	// but Giant.
	if (vp->v_type != VCHR &&
	    (error = vn_start_write(vp, &mp, VW_WAIT | VW_CATCH)) != 0) {
		giant_drop(vfslocked);
		return error;
	}
	VOP_LEASE(vp, td, fp->f_cred, LEASE_WRITE);
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	// Read only under the exclusive lock, so that concurrent writers through the same file take
	// turns at f_offset.
	if (!(flags & FOF_OFFSET))
		uio->uio_offset = fp->f_offset;
	ioflag |= sequential_heuristic(uio, fp);
	error = VOP_WRITE(vp, uio, ioflag, fp->f_cred);
	if (!(flags & FOF_OFFSET))
		fp->f_offset = uio->uio_offset;
	fp->f_nextoff = uio->uio_offset;
	VOP_UNLOCK(vp, 0, td);
	vn_finished_write(mp);
	giant_drop(vfslocked);
	return error;
}

static int vn_ioctl(struct file *fp, u_long com, void *data, struct ucred *active_cred,
		    struct thread *td)
{
	struct vnode *vp = fp->f_vnode;
	if (vp->v_type != VREG && vp->v_type != VDIR)
		return ENOTTY;
	bool vfslocked = giant_for(vp);
	int error;
	// The bytes left after the file position: size 1000 and offset 300 give 700.
	if (com == FIONREAD) {
		struct vattr va;
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		error = VOP_GETATTR(vp, &va, active_cred, td);
		VOP_UNLOCK(vp, 0, td);
		if (error == 0)
			*(int *)data = (int)(va.va_size - fp->f_offset);
	} else if (com == FIONBIO || com == FIOASYNC)
		error = 0;
	else
		error = VOP_IOCTL(vp, com, data, (int)fp->f_flag, active_cred, td);
	giant_drop(vfslocked);
	return error;
}

static int vn_poll(struct file *fp, int events, struct ucred *active_cred __unused,
		   struct thread *td)
{
	// Taken whatever the mount says, unlike the read and write paths, which ask giant_for.
	mtx_lock(&Giant);
	int error = VOP_POLL(fp->f_vnode, events, fp->f_cred, td);
	mtx_unlock(&Giant);
	return error;
}

static int vn_kqfilter(struct file *fp, struct knote *kn)
{
	mtx_lock(&Giant);
	int error = VOP_KQFILTER(fp->f_vnode, kn);
	mtx_unlock(&Giant);
	return error;
}

// Also the stat and close of FIFO files.
int vn_statfile(struct file *fp, struct stat *sb, struct ucred *active_cred,
		struct thread *td)
{
	struct vnode *vp = fp->f_vnode;
	bool vfslocked = giant_for(vp);
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	int error = vn_stat(vp, sb, active_cred, fp->f_cred, td);
	VOP_UNLOCK(vp, 0, td);
	giant_drop(vfslocked);
	return error;
}

int vn_closefile(struct file *fp, struct thread *td)
{
	struct vnode *vp = fp->f_vnode;
	bool vfslocked = giant_for(vp);
	// Drops the whole-file lock owned by this file. The zeroed start and length cover everything
	// to the end, and fp is the owner, so locks taken through other files stay.
	if (fp->f_type == DTYPE_VNODE && (fp->f_flag & FHASLOCK)) {
		struct flock lf = {};
		lf.l_whence = SEEK_SET;
		lf.l_type = F_UNLCK;
		(void)VOP_ADVLOCK(vp, fp, F_UNLCK, &lf, F_FLOCK);
	}
	// Set before the vnode reference goes away, so that later operations on fp no longer reach
	// this vnode.
	fp->f_ops = &badfileops;
	int error = vn_close(vp, (int)fp->f_flag, fp->f_cred, td);
	giant_drop(vfslocked);
	return error;
}

struct fileops vnops = {
	.fo_read = vn_read,
	.fo_write = vn_write,
	.fo_ioctl = vn_ioctl,
	.fo_poll = vn_poll,
	.fo_kqfilter = vn_kqfilter,
	.fo_stat = vn_statfile,
	.fo_close = vn_closefile,
	.fo_flags = DFLAG_PASSABLE | DFLAG_SEEKABLE,
};

// ---- Extended attributes from kernel buffers -------------------------------

int vn_extattr_get(struct vnode *vp, int ioflg, int attrnamespace,
		   const char *attrname, int *buflen, char *buf, struct thread *td)
{
	struct iovec iov = {buf, (size_t)*buflen};
	struct uio auio = {};
	auio.uio_iov = &iov;
	auio.uio_iovcnt = 1;
	auio.uio_rw = UIO_READ;
	auio.uio_segflg = UIO_SYSSPACE;
	auio.uio_td = td;
	auio.uio_offset = 0;
	auio.uio_resid = *buflen;
	if (!(ioflg & IOF_LOCKED))
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	int error = VOP_GETEXTATTR(vp, attrnamespace, attrname, &auio, nullptr,
				   NOCRED, td);
	if (!(ioflg & IOF_LOCKED))
		VOP_UNLOCK(vp, 0, td);
	// On entry *buflen is the buffer's size and on success the bytes stored: 100 with 80 left over
	// gives 20. An error leaves it unchanged.
	if (error == 0)
		*buflen = *buflen - auio.uio_resid;
	return error;
}

int vn_extattr_set(struct vnode *vp, int ioflg, int attrnamespace,
		   const char *attrname, int buflen, char *buf, struct thread *td)
{
	struct iovec iov = {buf, (size_t)buflen};
	struct uio auio = {};
	auio.uio_iov = &iov;
	auio.uio_iovcnt = 1;
	auio.uio_rw = UIO_WRITE;
	auio.uio_segflg = UIO_SYSSPACE;
	auio.uio_td = td;
	auio.uio_offset = 0;
	auio.uio_resid = buflen;
	struct mount *mp = nullptr;
	int error;
	// With IOF_LOCKED the caller already holds the vnode lock, so starting a write here would
	// reverse the order; registration is then the caller's duty.
	if (!(ioflg & IOF_LOCKED)) {
		if ((error = vn_start_write(vp, &mp, VW_WAIT)) != 0)
			return error;
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	}
	error = VOP_SETEXTATTR(vp, attrnamespace, attrname, &auio, NOCRED, td);
	if (!(ioflg & IOF_LOCKED)) {
		VOP_UNLOCK(vp, 0, td);
		vn_finished_write(mp);
	}
	return error;
}

int vn_extattr_rm(struct vnode *vp, int ioflg, int attrnamespace,
		  const char *attrname, struct thread *td)
{
	struct mount *mp = nullptr;
	int error;
	if (!(ioflg & IOF_LOCKED)) {
		if ((error = vn_start_write(vp, &mp, VW_WAIT)) != 0)
			return error;
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	}
	error = VOP_DELETEEXTATTR(vp, attrnamespace, attrname, NOCRED, td);
	// File systems without the delete operation take a set without data.
	if (error == EOPNOTSUPP)
		error = VOP_SETEXTATTR(vp, attrnamespace, attrname, nullptr, NOCRED, td);
	if (!(ioflg & IOF_LOCKED)) {
		VOP_UNLOCK(vp, 0, td);
		vn_finished_write(mp);
	}
	return error;
}

} // extern "C"

// ---- Write suspension -----------------------------------------------------
// Writers register on the mount before taking any vnode lock; a suspender
// makes new writers wait and waits for the registered ones to leave.

#define PSUSP 159

extern "C" {

// The mount writes to vp go to; 0 with *mpp none when there is nothing to
// register on.
static int write_mount(struct vnode *vp, struct mount **mpp)
{
	// Without a vnode the mount the caller put in *mpp is used as it stands.
	if (vp == nullptr)
		return 0;
	int error = VOP_GETWRITEMOUNT(vp, mpp);
	// EOPNOTSUPP means the vnode has no mount to account for, and the write goes ahead
	// unregistered; other errors are passed on. In both cases *mpp is null, so a later finish call
	// does nothing.
	if (error != 0) {
		*mpp = nullptr;
		if (error != EOPNOTSUPP)
			return error;
	}
	return 0;
}

// Registers a writer and leaves its mount in *mpp, which must go to vn_finished_write once the
// write is done. Waits while a suspension is in force, unless VW_NOWAIT asks for EWOULDBLOCK.
int vn_start_write(struct vnode *vp, struct mount **mpp, int flags)
{
	int error = write_mount(vp, mpp);
	if (error != 0)
		return error;
	struct mount *mp = *mpp;
	if (mp == nullptr)
		return 0;
	MNT_ILOCK(mp);
	// msleep returns with the mount mutex held again, so the flag is retested and the count raised
	// under one hold of it; no suspension can slip in between.
	while (mp->mnt_kern_flag & MKF_SUSPEND) {
		if (flags & VW_NOWAIT) {
			MNT_IUNLOCK(mp);
			return EWOULDBLOCK;
		}
		error = msleep(&mp->mnt_flag, &mp->mnt_mtx,
			       PSUSP | ((flags & VW_CATCH) ? PCATCH : 0), "suspfs", 0);
		if (error != 0) {
			MNT_IUNLOCK(mp);
			return error;
		}
	}
	if (!(flags & VW_SLEEP_ONLY))
		mp->mnt_writeopcount++;
	MNT_IUNLOCK(mp);
	return 0;
}

void vn_finished_write(struct mount *mp)
{
	if (mp == nullptr)
		return;
	MNT_ILOCK(mp);
	mp->mnt_writeopcount--;
	if (mp->mnt_writeopcount < 0)
		panic("vn_finished_write: neg cnt");
	// The last writer out wakes the suspender sleeping in vfs_write_suspend.
	if ((mp->mnt_kern_flag & MKF_SUSPEND) && mp->mnt_writeopcount <= 0)
		wakeup(&mp->mnt_writeopcount);
	MNT_IUNLOCK(mp);
}

// Registers a write that must still proceed while a suspension is being set up. MKF_SUSPEND alone
// does not stop it, though it already stops vn_start_write; only the later MKF_SUSPEND2 and
// MKF_SUSPENDED stages do.
int vn_start_secondary_write(struct vnode *vp, struct mount **mpp, int flags)
{
	for (;;) {
		int error = write_mount(vp, mpp);
		if (error != 0)
			return error;
		struct mount *mp = *mpp;
		if (mp == nullptr)
			return 0;
		MNT_ILOCK(mp);
		if (!(mp->mnt_kern_flag & (MKF_SUSPENDED | MKF_SUSPEND2))) {
			mp->mnt_secondary_writes++;
			// Only ever raised here, while mnt_secondary_writes falls again at the finish; a
			// change in it therefore shows that secondary writes took place in the meantime.
			mp->mnt_secondary_accwrites++;
			MNT_IUNLOCK(mp);
			return 0;
		}
		if (flags & VW_NOWAIT) {
			MNT_IUNLOCK(mp);
			return EWOULDBLOCK;
		}
		// PDROP leaves the mutex released, so the loop starts over and looks up the write mount
		// again.
		error = msleep(&mp->mnt_flag, &mp->mnt_mtx,
			       PSUSP | PDROP | ((flags & VW_CATCH) ? PCATCH : 0), "suspfs", 0);
		if (error != 0)
			return error;
	}
}

void vn_finished_secondary_write(struct mount *mp)
{
	if (mp == nullptr)
		return;
	MNT_ILOCK(mp);
	mp->mnt_secondary_writes--;
	if (mp->mnt_secondary_writes < 0)
		panic("vn_finished_secondary_write: neg cnt");
	if ((mp->mnt_kern_flag & MKF_SUSPEND) && mp->mnt_secondary_writes <= 0)
		wakeup(&mp->mnt_secondary_writes);
	MNT_IUNLOCK(mp);
}

// Waits out a completed suspension without registering anything, so no finish call is owed. It
// sleeps at most once, and PDROP means the mount mutex is not held on return.
int vn_write_suspend_wait(struct vnode *vp, struct mount *mp, int flags)
{
	if (vp != nullptr) {
		int error = write_mount(vp, &mp);
		if (error != 0)
			return error;
	}
	if (mp == nullptr)
		return 0;
	MNT_ILOCK(mp);
	if (!(mp->mnt_kern_flag & MKF_SUSPENDED)) {
		MNT_IUNLOCK(mp);
		return 0;
	}
	if (flags & VW_NOWAIT) {
		MNT_IUNLOCK(mp);
		return EWOULDBLOCK;
	}
	return msleep(&mp->mnt_flag, &mp->mnt_mtx,
		      PSUSP | PDROP | ((flags & VW_CATCH) ? PCATCH : 0), "suspfs", 0);
}

// Stops new writers, drains the registered ones and syncs the mount. After success the suspension
// lasts until vfs_write_resume. A mount already marked returns 0 at once, without waiting or
// syncing.
int vfs_write_suspend(struct mount *mp)
{
	struct thread *td = curthread;
	MNT_ILOCK(mp);
	if (mp->mnt_kern_flag & MKF_SUSPEND) {
		MNT_IUNLOCK(mp);
		return 0;
	}
	// Set before the count is examined: from here on no writer can register, so the count can only
	// fall.
	mp->mnt_kern_flag |= MKF_SUSPEND;
	if (mp->mnt_writeopcount > 0)
		(void)msleep(&mp->mnt_writeopcount, &mp->mnt_mtx, PSUSP | PDROP, "suspwt", 0);
	else
		MNT_IUNLOCK(mp);
	int error = VFS_SYNC(mp, MNT_SUSPEND, td);
	// A failed sync withdraws the suspension, which also releases the writers that have queued up
	// meanwhile.
	if (error != 0)
		vfs_write_resume(mp);
	return error;
}

void vfs_write_resume(struct mount *mp)
{
	MNT_ILOCK(mp);
	if (mp->mnt_kern_flag & MKF_SUSPEND) {
		// All stages are cleared together before the wakeups, so woken writers find the mount open
		// when they retest. Both channels are needed: writers sleep on mnt_flag, a suspender on
		// mnt_writeopcount.
		mp->mnt_kern_flag &= ~(MKF_SUSPEND | MKF_SUSPEND2 | MKF_SUSPENDED);
		wakeup(&mp->mnt_writeopcount);
		wakeup(&mp->mnt_flag);
	}
	MNT_IUNLOCK(mp);
}

} // extern "C"
