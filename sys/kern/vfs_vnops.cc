// Kernel reads and writes of vnodes.

#include "sys/errno.h"
#include "sys/file.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vnode.h"

extern "C" {

// File systems whose mounts say so run without Giant (debug.mpsafevfs).
int mpsafe_vfs = 1;

// The open flags vn_open reads (their file form, whatever the host's
// C library calls them).
constexpr int VN_O_APPEND = 0x8, VN_O_NOFOLLOW = 0x100, VN_O_CREAT = 0x200,
	      VN_O_TRUNC = 0x400;

// Opens an existing file: looks the path up (following a final link
// unless told not to), checks the access the flags ask for and calls the
// file system's open; the vnode comes back referenced and locked in the
// request. Creating a missing file arrives with the file-system calls:
// until then O_CREAT is refused.
int vn_open_cred(struct nameidata *ndp, int *flagp, int cmode __unused,
		 struct ucred *cred, int fdidx)
{
	struct thread *td = ndp->ni_cnd.cn_thread;
	int fmode = *flagp;

	if (fmode & VN_O_CREAT)
		return EOPNOTSUPP;
	ndp->ni_cnd.cn_nameiop = NAMEI_LOOKUP;
	ndp->ni_cnd.cn_flags = LOCKRESULT | SHAREDOK | OPENING | CALLERMPSAFE |
			       ((fmode & VN_O_NOFOLLOW) ? 0 : FOLLOWLINK);
	int error = namei(ndp);
	if (error != 0)
		return error;
	bool vfslocked = (ndp->ni_cnd.cn_flags & GIANTTAKEN) != 0;
	ndp->ni_cnd.cn_flags &= ~(CALLERMPSAFE | GIANTTAKEN);
	struct vnode *vp = ndp->ni_vp;

	int mode = 0;
	if (vp->v_type == VLNK)
		error = EMLINK;
	else if (vp->v_type == VSOCK)
		error = EOPNOTSUPP;
	if (error == 0 && (fmode & (FWRITE | VN_O_TRUNC))) {
		if (vp->v_type == VDIR)
			error = EISDIR;
		mode |= VWRITE;
	}
	if (fmode & FREAD)
		mode |= VREAD;
	if (fmode & VN_O_APPEND)
		mode |= VAPPEND;
	if (error == 0 && mode != 0)
		error = VOP_ACCESS(vp, mode, cred, td);
	if (error == 0)
		error = VOP_OPEN(vp, fmode, cred, td, fdidx);
	if (error != 0) {
		NDFREE(ndp, NDFREE_ONLY_PATHBUF);
		vput(vp);
		if (vfslocked)
			mtx_unlock(&Giant);
		*flagp = fmode;
		ndp->ni_vp = nullptr;
		return error;
	}
	if (fmode & FWRITE)
		vp->v_writecount++;
	*flagp = fmode;
	if (vfslocked) {
		if (fdidx == -1)
			mtx_unlock(&Giant);
		else
			ndp->ni_cnd.cn_flags |= GIANTTAKEN;
	}
	return 0;
}

int vn_open(struct nameidata *ndp, int *flagp, int cmode, int fdidx)
{
	return vn_open_cred(ndp, flagp, cmode, ndp->ni_cnd.cn_thread->td_ucred,
			    fdidx);
}

int vn_close(struct vnode *vp, int flags, struct ucred *file_cred,
	     struct thread *td)
{
	struct mount *mp = nullptr;
	vn_start_write(vp, &mp, VW_WAIT);
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	if (flags & FWRITE)
		vp->v_writecount--;
	int error = VOP_CLOSE(vp, flags, file_cred, td);
	vput(vp);
	vn_finished_write(mp);
	return error;
}

int vn_rdwr(enum uio_rw rw, struct vnode *vp, void *base, int len,
	    off_t offset, enum uio_seg segflg, int ioflg,
	    struct ucred *active_cred, struct ucred *file_cred, int *aresid,
	    struct thread *td)
{
	if (vp == nullptr || len < 0)
		return EINVAL;
	struct iovec aiov = {base, (size_t)len};
	struct uio auio;
	auio.uio_iov = &aiov;
	auio.uio_iovcnt = 1;
	auio.uio_offset = offset;
	auio.uio_resid = len;
	auio.uio_segflg = segflg;
	auio.uio_rw = rw;
	auio.uio_td = td;
	struct ucred *cred = file_cred != NOCRED ? file_cred : active_cred;
	int error = rw == UIO_READ ? VOP_READ(vp, &auio, ioflg, cred)
				   : VOP_WRITE(vp, &auio, ioflg, cred);
	if (aresid != nullptr)
		*aresid = auio.uio_resid;
	else if (auio.uio_resid != 0 && error == 0)
		error = EIO;
	return error;
}

int vn_rdwr_inchunks(enum uio_rw rw, struct vnode *vp, void *base, size_t len,
		     off_t offset, enum uio_seg segflg, int ioflg,
		     struct ucred *active_cred, struct ucred *file_cred,
		     size_t *aresid, struct thread *td)
{
	int error = 0;
	int iaresid = 0;
	char *p = (char *)base;

	while (len > 0) {
		int chunk = len > MAXBSIZE ? MAXBSIZE : (int)len;
		error = vn_rdwr(rw, vp, p, chunk, offset, segflg, ioflg,
				active_cred, file_cred, &iaresid, td);
		int done = chunk - iaresid;
		len -= done;
		if (error != 0 || iaresid != 0)
			break;
		offset += done;
		p += done;
	}
	if (aresid != nullptr)
		*aresid = len;
	else if (len != 0 && error == 0)
		error = EIO;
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
	if (vp == nullptr)
		return 0;
	int error = VOP_GETWRITEMOUNT(vp, mpp);
	if (error != 0) {
		*mpp = nullptr;
		if (error != EOPNOTSUPP)
			return error;
	}
	return 0;
}

int vn_start_write(struct vnode *vp, struct mount **mpp, int flags)
{
	int error = write_mount(vp, mpp);
	if (error != 0)
		return error;
	struct mount *mp = *mpp;
	if (mp == nullptr)
		return 0;
	MNT_ILOCK(mp);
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
	if ((mp->mnt_kern_flag & MKF_SUSPEND) && mp->mnt_writeopcount <= 0)
		wakeup(&mp->mnt_writeopcount);
	MNT_IUNLOCK(mp);
}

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
			mp->mnt_secondary_accwrites++;
			MNT_IUNLOCK(mp);
			return 0;
		}
		if (flags & VW_NOWAIT) {
			MNT_IUNLOCK(mp);
			return EWOULDBLOCK;
		}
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

int vfs_write_suspend(struct mount *mp)
{
	struct thread *td = curthread;
	MNT_ILOCK(mp);
	if (mp->mnt_kern_flag & MKF_SUSPEND) {
		MNT_IUNLOCK(mp);
		return 0;
	}
	mp->mnt_kern_flag |= MKF_SUSPEND;
	if (mp->mnt_writeopcount > 0)
		(void)msleep(&mp->mnt_writeopcount, &mp->mnt_mtx, PSUSP | PDROP, "suspwt", 0);
	else
		MNT_IUNLOCK(mp);
	int error = VFS_SYNC(mp, MNT_SUSPEND, td);
	if (error != 0)
		vfs_write_resume(mp);
	return error;
}

void vfs_write_resume(struct mount *mp)
{
	MNT_ILOCK(mp);
	if (mp->mnt_kern_flag & MKF_SUSPEND) {
		mp->mnt_kern_flag &= ~(MKF_SUSPEND | MKF_SUSPEND2 | MKF_SUSPENDED);
		wakeup(&mp->mnt_writeopcount);
		wakeup(&mp->mnt_flag);
	}
	MNT_IUNLOCK(mp);
}

} // extern "C"
