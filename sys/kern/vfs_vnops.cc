// Kernel reads and writes of vnodes.

#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/systm.h"
#include "sys/vnode.h"

extern "C" {

// No file system is known to be safe without Giant yet.
int mpsafe_vfs = 0;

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
