// File handles: the superuser names a file by its file system's id and
// the file system's own identifier of it, and opens, stats or statfs-es
// it later without a path. Translation is the file system's (vptofh,
// fhtovp); every call here is refused to anyone but the superuser.

#include "sys/types.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/jail.h"
#include "sys/kernel.h"
#include "sys/lockmgr.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/stat.h"
#include "sys/sysproto.h"
#include "sys/systm.h"
#include "sys/vnode.h"

extern "C" {

// Turns a path into a handle with getfh_common and a handle back into a locked, referenced vnode
// with fh_to_vnode. The open, stat and statfs calls check for the superuser, copy the handle in,
// and only then take Giant, which they hold across the translation and all use of the vnode. Each
// exit has to give back the vnode lock, its reference and Giant. Stat and statfs results are built
// in kernel copies and copied out after everything is released, whereas fhopen passes its vnode
// reference on to a new file.
int statfs_prepare(struct mount *mp, struct statfs *sbp, struct thread *td, bool ask);

static constexpr int LEASE_WRITE = 2;
static constexpr int O_ACCMODE_ = 0x3, O_SHLOCK_ = 0x10, O_EXLOCK_ = 0x20, O_CREAT_ = 0x200,
		     O_TRUNC_ = 0x400;
static constexpr u_int FMASK = 0x100cf;

struct getfh_args { const char *fname; struct fhandle *fhp; };
struct fhopen_args { const struct fhandle *u_fhp; int flags; };
struct fhstat_args { const struct fhandle *u_fhp; struct stat *sb; };
struct fhstatfs_args { const struct fhandle *u_fhp; struct statfs *buf; };

static int getfh_common(struct thread *td, void *v, u_long follow)
{
	auto uap = static_cast<struct getfh_args *>(v);
	int error = suser(td);
	if (error != 0)
		return error;
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, LOCKRESULT | CALLERMPSAFE | follow, UIO_USERSPACE, uap->fname,
	       td);
	if ((error = namei(&nd)) != 0)
		return error;
	bool giant = (nd.ni_cnd.cn_flags & GIANTTAKEN) != 0;
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	struct vnode *vp = nd.ni_vp;
	struct fhandle fh;
	// The whole structure is copied out below, so bytes of the identifier that the file system
	// does not fill in must already be zero.
	bzero(&fh, sizeof(fh));
	fh.fh_fsid = vp->v_mount->mnt_stat.f_fsid;
	error = VFS_VPTOFH(vp, &fh.fh_fid);
	// LOCKRESULT made namei return the vnode locked as well as referenced, and vput gives up both,
	// still under Giant.
	vput(vp);
	if (giant)
		mtx_unlock(&Giant);
	if (error != 0)
		return error;
	return copyout(&fh, uap->fhp, sizeof(fh));
}

int getfh(struct thread *td, void *v) { return getfh_common(td, v, FOLLOWLINK); }
int lgetfh(struct thread *td, void *v) { return getfh_common(td, v, 0); }

// The locked, referenced vnode a handle names; called with Giant held.
static int fh_to_vnode(struct fhandle *fh, struct vnode **vpp)
{
	struct mount *mp = vfs_getvfs(&fh->fh_fsid);
	// The handle may outlive the mount it was made on; an id that no longer matches a mount gives
	// ESTALE.
	if (mp == nullptr)
		return ESTALE;
	return mp->mnt_op->vfs_fhtovp(mp, &fh->fh_fid, vpp);
}

// The checks of an open by handle; the access mode asked of the file system.
static int fhopen_checks(struct vnode *vp, int fmode, struct thread *td)
{
	if (vp->v_type == VLNK)
		return EMLINK;
	if (vp->v_type == VSOCK)
		return EOPNOTSUPP;
	int mode = 0, error;
	// Truncation counts as writing even when the file is opened for reading only, so it meets the
	// same directory, vn_writechk and VWRITE checks.
	if (fmode & (FWRITE | O_TRUNC_)) {
		if (vp->v_type == VDIR)
			return EISDIR;
		if ((error = vn_writechk(vp)) != 0)
			return error;
		mode |= VWRITE;
	}
	if (fmode & FREAD)
		mode |= VREAD;
	if (fmode & FAPPEND)
		mode |= VAPPEND;
	if (mode != 0)
		return VOP_ACCESS(vp, mode, td->td_ucred, td);
	return 0;
}

// Entered and left with the vnode locked. The lock is dropped because vn_start_write may sleep;
// with a null vnode it works from the mount in mp. The lock is taken again before the error is
// looked at, since the caller's vput expects it even on failure.
static int fhopen_truncate(struct vnode *vp, struct thread *td)
{
	VOP_UNLOCK(vp, 0, td);
	struct mount *mp = vp->v_mount;
	int error = vn_start_write(nullptr, &mp, VW_WAIT | VW_CATCH);
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	if (error != 0)
		return error;
	VOP_LEASE(vp, td, td->td_ucred, LEASE_WRITE);
	// va_null marks every attribute as not to be changed, so the size is the only one set.
	struct vattr vat = va_null;
	vat.va_size = 0;
	error = VOP_SETATTR(vp, &vat, td->td_ucred, td);
	vn_finished_write(mp);
	return error;
}

// Takes the whole-file lock asked for at open; if both lock flags are given, the exclusive one
// wins. The vnode is unlocked meanwhile because F_WAIT can sleep until another holder lets go;
// FNONBLOCK leaves F_WAIT out.
static int fhopen_lock(struct vnode *vp, struct file *fp, int fmode, struct thread *td)
{
	struct flock lf = {};
	lf.l_whence = SEEK_SET;
	lf.l_type = (fmode & O_EXLOCK_) ? F_WRLCK : F_RDLCK;
	int type = F_FLOCK;
	if (!(fmode & FNONBLOCK))
		type |= F_WAIT;
	VOP_UNLOCK(vp, 0, td);
	int error = VOP_ADVLOCK(vp, fp, F_SETLK, &lf, type);
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	if (error == 0)
		fp->f_flag |= FHASLOCK;
	return error;
}

int fhopen(struct thread *td, void *v)
{
	auto uap = static_cast<struct fhopen_args *>(v);
	int error = suser(td);
	if (error != 0)
		return error;
	// FFLAGS adds one to turn open modes into FREAD and FWRITE bits: 0 becomes 1 (read) and 2
	// becomes 3 (both). Mode 3 would carry into the next bit and leave neither, hence its refusal
	// below. O_CREAT_ is refused because a handle names an existing file.
	int fmode = FFLAGS(uap->flags);
	if ((uap->flags & O_ACCMODE_) == O_ACCMODE_ || (fmode & O_CREAT_))
		return EINVAL;
	struct fhandle fh;
	if ((error = copyin(uap->u_fhp, &fh, sizeof(fh))) != 0)
		return error;
	mtx_lock(&Giant);
	struct vnode *vp;
	if ((error = fh_to_vnode(&fh, &vp)) != 0) {
		mtx_unlock(&Giant);
		return error;
	}
	// The order matters: access is checked before the truncation changes anything, and the open
	// comes last. Each step leaves the vnode locked on failure, as the shared vput requires.
	if ((error = fhopen_checks(vp, fmode, td)) != 0 ||
	    ((fmode & O_TRUNC_) && (error = fhopen_truncate(vp, td)) != 0) ||
	    (error = VOP_OPEN(vp, fmode, td->td_ucred, td, -1)) != 0) {
		vput(vp);
		mtx_unlock(&Giant);
		return error;
	}
	// Counted only after VOP_OPEN has succeeded, so the failure above has no count to undo; if
	// falloc fails, no file exists yet whose close would take it back.
	if (fmode & FWRITE)
		vp->v_writecount++;
	struct file *fp;
	int indx;
	if ((error = falloc(td, &fp, &indx)) != 0) {
		if (fmode & FWRITE)
			vp->v_writecount--;
		vput(vp);
		mtx_unlock(&Giant);
		return error;
	}
	fp->f_vnode = vp;
	fp->f_data = vp;
	// Only the bits in FMASK are kept in the file; the rest of fmode served this open alone.
	fp->f_flag = fmode & FMASK;
	fp->f_ops = &vnops;
	fp->f_seqcount = 1;
	fp->f_type = DTYPE_VNODE;
	if ((fmode & (O_SHLOCK_ | O_EXLOCK_)) && (error = fhopen_lock(vp, fp, fmode, td)) != 0) {
		// The close of the descriptor closes the vnode and drops its use.
		VOP_UNLOCK(vp, 0, td);
		// fdclose empties the descriptor slot and drops the table's reference; fdrop then drops
		// the one falloc gave this function.
		fdclose(td->td_proc->p_fd, fp, indx, td);
		fdrop(fp, td);
		mtx_unlock(&Giant);
		return error;
	}
	VOP_UNLOCK(vp, 0, td);
	// The descriptor table keeps its own reference, so the file stays open after this one is
	// dropped.
	fdrop(fp, td);
	mtx_unlock(&Giant);
	td->td_retval[0] = indx;
	return 0;
}

int fhstat(struct thread *td, void *v)
{
	auto uap = static_cast<struct fhstat_args *>(v);
	int error = suser(td);
	if (error != 0)
		return error;
	struct fhandle fh;
	if ((error = copyin(uap->u_fhp, &fh, sizeof(fh))) != 0)
		return error;
	mtx_lock(&Giant);
	struct vnode *vp;
	if ((error = fh_to_vnode(&fh, &vp)) != 0) {
		mtx_unlock(&Giant);
		return error;
	}
	struct stat sb;
	error = vn_stat(vp, &sb, td->td_ucred, NOCRED, td);
	vput(vp);
	mtx_unlock(&Giant);
	if (error != 0)
		return error;
	return copyout(&sb, uap->sb, sizeof(sb));
}

int kern_fhstatfs(struct thread *td, struct fhandle fh, struct statfs *buf)
{
	int error = suser(td);
	if (error != 0)
		return error;
	mtx_lock(&Giant);
	struct vnode *vp;
	if ((error = fh_to_vnode(&fh, &vp)) != 0) {
		mtx_unlock(&Giant);
		return error;
	}
	// The mount gets its own reference before vput, because once the vnode is released nothing
	// else here would keep mp in place for the statfs.
	struct mount *mp = vp->v_mount;
	if (mp != nullptr)
		vfs_ref(mp);
	vput(vp);
	if (mp == nullptr) {
		mtx_unlock(&Giant);
		return EBADF;
	}
	struct statfs sb;
	// A mount that the caller's jail may not see ends with that check's error, and *buf is written
	// only on success.
	if ((error = prison_canseemount(td->td_ucred, mp)) == 0)
		error = statfs_prepare(mp, &sb, td, true);
	vfs_rel(mp);
	mtx_unlock(&Giant);
	if (error == 0)
		*buf = sb;
	return error;
}

// The superuser check comes before copyin, so another user gets that error even with a bad
// address. kern_fhstatfs repeats the check for those who call it directly.
static int fhstatfs_in(struct thread *td, const struct fhandle *u_fhp, struct statfs *sb)
{
	struct fhandle fh;
	int error = suser(td);
	if (error == 0)
		error = copyin(u_fhp, &fh, sizeof(fh));
	if (error == 0)
		error = kern_fhstatfs(td, fh, sb);
	return error;
}

int fhstatfs(struct thread *td, void *v)
{
	auto uap = static_cast<struct fhstatfs_args *>(v);
	struct statfs sb;
	int error = fhstatfs_in(td, uap->u_fhp, &sb);
	if (error != 0)
		return error;
	return copyout(&sb, uap->buf, sizeof(sb));
}

int kestova4_fhstatfs(struct thread *td, void *v)
{
	auto uap = static_cast<struct fhstatfs_args *>(v);
	struct statfs sb;
	int error = fhstatfs_in(td, uap->u_fhp, &sb);
	if (error != 0)
		return error;
	// The caller of this variant expects the ostatfs layout, so the result is converted and only
	// sizeof(osb) bytes are written to buf, whatever its declared type.
	struct ostatfs osb;
	cvtstatfs(&sb, &osb);
	return copyout(&osb, uap->buf, sizeof(osb));
}

} // extern "C"

#ifndef HOST_TEST
#include "sys/sysent.h"
#include "sys/syscall.h"
// The 2 joined to SYF_MPSAFE is the argument count and matches the two fields of each argument
// structure above.
static void fhandle_sysent(void *dummy __unused)
{
	sysent[SYS_getfh] = {SYF_MPSAFE | 2, getfh, 0, 0, 0, 0};
	sysent[SYS_lgetfh] = {SYF_MPSAFE | 2, lgetfh, 0, 0, 0, 0};
	sysent[SYS_fhopen] = {SYF_MPSAFE | 2, fhopen, 0, 0, 0, 0};
	sysent[SYS_fhstat] = {SYF_MPSAFE | 2, fhstat, 0, 0, 0, 0};
	sysent[SYS_fhstatfs] = {SYF_MPSAFE | 2, fhstatfs, 0, 0, 0, 0};
	sysent[SYS_kestova4_fhstatfs] = {SYF_MPSAFE | 2, kestova4_fhstatfs, 0, 0, 0, 0};
}
SYSINIT(fhandle_sysent, SI_SUB_INTRINSIC, SI_ORDER_ANY, fhandle_sysent, nullptr);
#endif
