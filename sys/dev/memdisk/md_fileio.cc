// Reads of a file-backed unit's backing file, and Giant around them for a
// file system that is not MP-safe. Below both the unit code and the
// compressed-image reader, which read the file through here.

#include "dev/memdisk/md_var.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"

extern "C" {
int md_debug;
}
SYSCTL_INT(_debug, OID_AUTO, mddebug, CTLFLAG_RW, &md_debug, 0, "");

extern "C" bool md_vfs_giant(struct vnode *vp)
{
	if (vp == nullptr || !VFS_NEEDSGIANT(vp->v_mount) || mtx_owned(&Giant))
		return false;
	mtx_lock(&Giant);
	return true;
}

extern "C" void md_vfs_drop(bool taken)
{
	if (taken)
		mtx_unlock(&Giant);
}

extern "C" int vnread_file(struct md_s *sc, void *buf, int64_t off, size_t len, int *residp)
{
	struct thread *td = curthread;
	struct vnode *vp = sc->vnode;
	bool giant = md_vfs_giant(vp);
	int locked = VOP_ISLOCKED(vp, td) == LK_EXCLUSIVE;
	if (!locked)
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	int error = vn_rdwr(UIO_READ, vp, buf, (int)len, (off_t)off, UIO_SYSSPACE,
			    IO_NODELOCKED, sc->cred, NOCRED, residp, td);
	if (!locked)
		VOP_UNLOCK(vp, 0, td);
	md_vfs_drop(giant);
	return error;
}

// What the compressed-image reader asks for must all be there.
extern "C" int vnread_data(struct md_s *sc, void *buf, int64_t off, size_t len)
{
	int resid = 0;
	int error = vnread_file(sc, buf, off, len, &resid);
	if (error == 0 && resid != 0)
		error = EIO;
	return error;
}
