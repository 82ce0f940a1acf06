// The extended-attribute calls: set, get, delete and list by path (with
// or without following a final symbolic link) or descriptor, and the
// administrative extattrctl. The file system stores the values and checks
// access per namespace; these calls move names and data.

#include "sys/types.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kernel.h"
#include "sys/lockmgr.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/sysproto.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"

extern "C" {

// Every call is reduced to one request (operation, namespace, name, buffer) that is applied to a
// single vnode. The entry points unpack the system call arguments, ea_named copies the attribute
// name in where there is one, and ea_by_path or ea_by_fd finds the vnode and holds it, with Giant
// where its file system needs that. ea_apply then picks the extattr_*_vp function, which takes the
// vnode lock itself, so vnodes arrive there referenced but unlocked. Changes are bracketed by
// vn_start_write and vn_finished_write, reads are not. extattrctl stands apart: it acts on a mount
// and may carry a second, locked vnode.
static constexpr int EXTATTR_NAME_BUF = 255;  // at most 254 characters
static constexpr int LEASE_READ = 1, LEASE_WRITE = 2;

// A one-segment transfer of len bytes at the caller's address.
static void user_uio(struct uio *uio, struct iovec *iov, void *data, size_t len,
		     enum uio_rw rw, struct thread *td)
{
	iov->iov_base = data;
	iov->iov_len = len;
	*uio = {};
	uio->uio_iov = iov;
	uio->uio_iovcnt = 1;
	uio->uio_offset = 0;
	uio->uio_resid = (int)len;
	uio->uio_segflg = UIO_USERSPACE;
	uio->uio_rw = rw;
	uio->uio_td = td;
}

int extattr_set_vp(struct vnode *vp, int attrnamespace, const char *attrname, void *data,
			  size_t nbytes, struct thread *td)
{
	struct mount *mp;
	// Write permission comes before the vnode lock: this may sleep while the file system is
	// suspended, and sleeping with the vnode locked could block the very work the suspension waits
	// for. VW_CATCH lets a signal end the wait, at which point nothing is held yet.
	int error = vn_start_write(vp, &mp, VW_WAIT | VW_CATCH);
	if (error != 0)
		return error;
	VOP_LEASE(vp, td, td->td_ucred, LEASE_WRITE);
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	if ((ssize_t)nbytes < 0) {
		error = EINVAL;
	} else {
		struct iovec iov;
		struct uio uio;
		user_uio(&uio, &iov, data, nbytes, UIO_WRITE, td);
		error = VOP_SETEXTATTR(vp, attrnamespace, attrname, &uio, td->td_ucred, td);
		// The return value is the number of bytes consumed: 100 requested with 40 left in
		// uio_resid gives 60. It is set even when the operation fails.
		td->td_retval[0] = (int)(nbytes - (size_t)uio.uio_resid);
	}
	VOP_UNLOCK(vp, 0, td);
	// Pairs with vn_start_write on every path after it succeeded; a missed call would leave a
	// later suspension waiting for this write.
	vn_finished_write(mp);
	return error;
}

// A get (name given) or a list (null name) into data, or the size alone
// when data is null.
static int extattr_read_vp(struct vnode *vp, int attrnamespace, const char *attrname, void *data,
			   size_t nbytes, struct thread *td)
{
	VOP_LEASE(vp, td, td->td_ucred, LEASE_READ);
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	int error;
	// nbytes matters only when there is a buffer; a size query ignores it.
	if (data != nullptr && (ssize_t)nbytes < 0) {
		error = EINVAL;
	} else if (data != nullptr) {
		struct iovec iov;
		struct uio uio;
		user_uio(&uio, &iov, data, nbytes, UIO_READ, td);
		// The null name is what turns a get into a list. The null argument after the uio says that
		// no separate size is wanted.
		error = attrname != nullptr
			    ? VOP_GETEXTATTR(vp, attrnamespace, attrname, &uio, nullptr,
					     td->td_ucred, td)
			    : VOP_LISTEXTATTR(vp, attrnamespace, &uio, nullptr, td->td_ucred, td);
		td->td_retval[0] = (int)(nbytes - (size_t)uio.uio_resid);
	} else {
		// With a null uio the file system reports the size through the pointer instead of moving
		// data. Starting at 0 gives a defined return value even if it fails before storing one.
		size_t size = 0;
		error = attrname != nullptr
			    ? VOP_GETEXTATTR(vp, attrnamespace, attrname, nullptr, &size,
					     td->td_ucred, td)
			    : VOP_LISTEXTATTR(vp, attrnamespace, nullptr, &size, td->td_ucred, td);
		td->td_retval[0] = (int)size;
	}
	VOP_UNLOCK(vp, 0, td);
	return error;
}

int extattr_get_vp(struct vnode *vp, int attrnamespace, const char *attrname, void *data,
			  size_t nbytes, struct thread *td)
{
	return extattr_read_vp(vp, attrnamespace, attrname, data, nbytes, td);
}

int extattr_list_vp(struct vnode *vp, int attrnamespace, void *data, size_t nbytes,
			   struct thread *td)
{
	return extattr_read_vp(vp, attrnamespace, nullptr, data, nbytes, td);
}

int extattr_delete_vp(struct vnode *vp, int attrnamespace, const char *attrname,
			     struct thread *td)
{
	struct mount *mp;
	int error = vn_start_write(vp, &mp, VW_WAIT | VW_CATCH);
	if (error != 0)
		return error;
	VOP_LEASE(vp, td, td->td_ucred, LEASE_WRITE);
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	error = VOP_DELETEEXTATTR(vp, attrnamespace, attrname, td->td_ucred, td);
	// A file system without a delete operation is asked through the set operation, where a null
	// uio stands for removal. Only EOPNOTSUPP leads there, so a refusal for another reason reaches
	// the caller unchanged.
	if (error == EOPNOTSUPP)
		error = VOP_SETEXTATTR(vp, attrnamespace, attrname, nullptr, td->td_ucred, td);
	VOP_UNLOCK(vp, 0, td);
	vn_finished_write(mp);
	return error;
}

// ---- The call forms ----------------------------------------------------------

enum ea_op { EA_SET, EA_GET, EA_DELETE, EA_LIST };

// The request does not own its pointers: name points into ea_named's stack buffer and data is
// still the caller's user address, so a request must not outlive the system call.
struct ea_request {
	enum ea_op op;
	int attrnamespace;
	const char *name;  // kernel copy, null for a list
	void *data;
	size_t nbytes;
};

static int ea_apply(struct vnode *vp, const struct ea_request *r, struct thread *td)
{
	switch (r->op) {
	case EA_SET: return extattr_set_vp(vp, r->attrnamespace, r->name, r->data, r->nbytes, td);
	case EA_GET: return extattr_get_vp(vp, r->attrnamespace, r->name, r->data, r->nbytes, td);
	case EA_DELETE: return extattr_delete_vp(vp, r->attrnamespace, r->name, td);
	// Only EA_LIST is left for the default; a new operation needs its own case or it would run as
	// a list.
	default: return extattr_list_vp(vp, r->attrnamespace, r->data, r->nbytes, td);
	}
}

// follow is FOLLOWLINK or 0 and decides whether a final symbolic link is resolved or is itself the
// target.
static int ea_by_path(struct thread *td, const char *path, u_long follow, struct ea_request *r)
{
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, CALLERMPSAFE | follow, UIO_USERSPACE, path, td);
	int error = namei(&nd);
	if (error != 0)
		return error;
	// With CALLERMPSAFE, namei takes Giant only if the file system needs it and returns with it
	// held, so the flag has to be remembered for the unlock below.
	bool giant = (nd.ni_cnd.cn_flags & GIANTTAKEN) != 0;
	// Frees only the path buffer; the reference on ni_vp stays until the vrele below.
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	error = ea_apply(nd.ni_vp, r, td);
	// Released before Giant is dropped, because letting go of the last reference can call into the
	// file system.
	vrele(nd.ni_vp);
	if (giant)
		mtx_unlock(&Giant);
	return error;
}

static int ea_by_fd(struct thread *td, int fd, struct ea_request *r)
{
	struct file *fp;
	// getvnode returns the file with a reference, which keeps f_vnode in place until fdrop even if
	// another thread closes the descriptor. A descriptor without a vnode fails here.
	int error = getvnode(td->td_proc->p_fd, fd, &fp);
	if (error != 0)
		return error;
	bool giant = VFS_NEEDSGIANT(fp->f_vnode->v_mount);
	if (giant)
		mtx_lock(&Giant);
	error = ea_apply(fp->f_vnode, r, td);
	if (giant)
		mtx_unlock(&Giant);
	fdrop(fp, td);
	return error;
}

// The argument structures are laid over the raw system call arguments, so the order of their
// fields must follow the order of the call's parameters.
struct extattr_file_args {
	const char *path;
	int attrnamespace;
	const char *attrname;
	void *data;
	size_t nbytes;
};
struct extattr_fd_args {
	int fd;
	int attrnamespace;
	const char *attrname;
	void *data;
	size_t nbytes;
};
struct extattr_list_file_args { const char *path; int attrnamespace; void *data; size_t nbytes; };
struct extattr_list_fd_args { int fd; int attrnamespace; void *data; size_t nbytes; };

// The name is copied in before the path is looked up.
static int ea_named(struct thread *td, const char *upath, int fd, u_long follow, enum ea_op op,
		    int ns, const char *uname, void *data, size_t nbytes)
{
	char attrname[EXTATTR_NAME_BUF];
	// The buffer size counts the NUL: 254 characters fit, and a longer name fails in copyinstr
	// before any vnode is touched.
	int error = copyinstr(uname, attrname, sizeof(attrname), nullptr);
	if (error != 0)
		return error;
	struct ea_request r = {op, ns, attrname, data, nbytes};
	// A null upath selects the descriptor form, which is why the descriptor calls pass nullptr and
	// the path calls pass -1 as the descriptor.
	return upath != nullptr ? ea_by_path(td, upath, follow, &r) : ea_by_fd(td, fd, &r);
}

// Set, get and delete share one argument structure. The delete calls pass data and nbytes along
// too, but ea_apply does not use them for EA_DELETE.
#define EA_FILE_CALL(name, follow, op)                                                  \
	int name(struct thread *td, void *v)                                            \
	{                                                                               \
		auto uap = static_cast<struct extattr_file_args *>(v);                  \
		return ea_named(td, uap->path, -1, follow, op, uap->attrnamespace,       \
				uap->attrname, uap->data, uap->nbytes);                  \
	}
#define EA_FD_CALL(name, op)                                                            \
	int name(struct thread *td, void *v)                                            \
	{                                                                               \
		auto uap = static_cast<struct extattr_fd_args *>(v);                    \
		return ea_named(td, nullptr, uap->fd, 0, op, uap->attrnamespace,         \
				uap->attrname, uap->data, uap->nbytes);                  \
	}

EA_FILE_CALL(extattr_set_file, FOLLOWLINK, EA_SET)
EA_FILE_CALL(extattr_get_file, FOLLOWLINK, EA_GET)
EA_FILE_CALL(extattr_delete_file, FOLLOWLINK, EA_DELETE)
EA_FILE_CALL(extattr_set_link, 0, EA_SET)
EA_FILE_CALL(extattr_get_link, 0, EA_GET)
EA_FILE_CALL(extattr_delete_link, 0, EA_DELETE)
EA_FD_CALL(extattr_set_fd, EA_SET)
EA_FD_CALL(extattr_get_fd, EA_GET)
EA_FD_CALL(extattr_delete_fd, EA_DELETE)

int extattr_list_file(struct thread *td, void *v)
{
	auto uap = static_cast<struct extattr_list_file_args *>(v);
	// Lists skip ea_named because there is no name to copy in, and build the request directly with
	// the null name that extattr_read_vp takes as a list.
	struct ea_request r = {EA_LIST, uap->attrnamespace, nullptr, uap->data, uap->nbytes};
	return ea_by_path(td, uap->path, FOLLOWLINK, &r);
}

int extattr_list_link(struct thread *td, void *v)
{
	auto uap = static_cast<struct extattr_list_file_args *>(v);
	struct ea_request r = {EA_LIST, uap->attrnamespace, nullptr, uap->data, uap->nbytes};
	return ea_by_path(td, uap->path, 0, &r);
}

int extattr_list_fd(struct thread *td, void *v)
{
	auto uap = static_cast<struct extattr_list_fd_args *>(v);
	struct ea_request r = {EA_LIST, uap->attrnamespace, nullptr, uap->data, uap->nbytes};
	return ea_by_fd(td, uap->fd, &r);
}

struct extattrctl_args {
	const char *path;
	int cmd;
	const char *filename;
	int attrnamespace;
	const char *attrname;
};

// Passes an administrative command to the file system that holds path. Both filename and attrname
// are optional and reach it as null when absent.
int extattrctl(struct thread *td, void *v)
{
	auto uap = static_cast<struct extattrctl_args *>(v);
	char attrname[EXTATTR_NAME_BUF];
	int error;
	if (uap->attrname != nullptr &&
	    (error = copyinstr(uap->attrname, attrname, sizeof(attrname), nullptr)) != 0)
		return error;
	struct vnode *filename_vp = nullptr;
	bool fgiant = false;
	struct nameidata nd;
	if (uap->filename != nullptr) {
		// This vnode comes back locked and referenced, unlike the one for path, so the early exits
		// below give it up with vput.
		NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK | LOCKRESULT | CALLERMPSAFE, UIO_USERSPACE,
		       uap->filename, td);
		if ((error = namei(&nd)) != 0)
			return error;
		fgiant = (nd.ni_cnd.cn_flags & GIANTTAKEN) != 0;
		filename_vp = nd.ni_vp;
		// The path buffer is freed while the vnode's lock and reference are kept; nd can then be
		// reused for the second lookup.
		NDFREE(&nd, NDFREE_KEEP_RESULT_REF | NDFREE_KEEP_RESULT_LOCK);
	}
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK | CALLERMPSAFE, UIO_USERSPACE, uap->path, td);
	bool giant = false;
	if ((error = namei(&nd)) != 0) {
		if (filename_vp != nullptr)
			vput(filename_vp);
		goto out;
	}
	giant = (nd.ni_cnd.cn_flags & GIANTTAKEN) != 0;
	{
		// The mount is read before NDFREE, which with flags 0 also drops the reference on ni_vp;
		// the vnode must not be used after that.
		struct mount *mp = nd.ni_vp->v_mount, *wmp;
		error = vn_start_write(nd.ni_vp, &wmp, VW_WAIT | VW_CATCH);
		NDFREE(&nd, 0);
		if (error != 0) {
			if (filename_vp != nullptr)
				vput(filename_vp);
			goto out;
		}
		error = mp->mnt_op->vfs_extattrctl(mp, uap->cmd, filename_vp, uap->attrnamespace,
						   uap->attrname != nullptr ? attrname : nullptr,
						   td);
		vn_finished_write(wmp);
		// Only the reference is dropped here, where the failure paths use vput: this code relies
		// on vfs_extattrctl to have released the lock on filename_vp.
		if (filename_vp != nullptr)
			vrele(filename_vp);
	}
out:
	// Each lookup may have taken Giant on its own, and it can be held recursively. If both did,
	// two unlocks are needed; if the second lookup failed, giant is still false and only fgiant
	// counts.
	if (giant)
		mtx_unlock(&Giant);
	if (fgiant)
		mtx_unlock(&Giant);
	return error;
}

} // extern "C"

#ifndef HOST_TEST
#include "sys/sysent.h"
#include "sys/syscall.h"
// Fills the system call slots at boot. The number joined to SYF_MPSAFE is the argument count: 5
// for a set or get (target, namespace, name, data, size), 3 for a delete, 4 for a list, which has
// no name.
static void extattr_sysent(void *dummy __unused)
{
	sysent[SYS_extattrctl] = {SYF_MPSAFE | 5, extattrctl, 0, 0, 0, 0};
	sysent[SYS_extattr_set_file] = {SYF_MPSAFE | 5, extattr_set_file, 0, 0, 0, 0};
	sysent[SYS_extattr_get_file] = {SYF_MPSAFE | 5, extattr_get_file, 0, 0, 0, 0};
	sysent[SYS_extattr_delete_file] = {SYF_MPSAFE | 3, extattr_delete_file, 0, 0, 0, 0};
	sysent[SYS_extattr_set_link] = {SYF_MPSAFE | 5, extattr_set_link, 0, 0, 0, 0};
	sysent[SYS_extattr_get_link] = {SYF_MPSAFE | 5, extattr_get_link, 0, 0, 0, 0};
	sysent[SYS_extattr_delete_link] = {SYF_MPSAFE | 3, extattr_delete_link, 0, 0, 0, 0};
	sysent[SYS_extattr_set_fd] = {SYF_MPSAFE | 5, extattr_set_fd, 0, 0, 0, 0};
	sysent[SYS_extattr_get_fd] = {SYF_MPSAFE | 5, extattr_get_fd, 0, 0, 0, 0};
	sysent[SYS_extattr_delete_fd] = {SYF_MPSAFE | 3, extattr_delete_fd, 0, 0, 0, 0};
	sysent[SYS_extattr_list_file] = {SYF_MPSAFE | 4, extattr_list_file, 0, 0, 0, 0};
	sysent[SYS_extattr_list_link] = {SYF_MPSAFE | 4, extattr_list_link, 0, 0, 0, 0};
	sysent[SYS_extattr_list_fd] = {SYF_MPSAFE | 4, extattr_list_fd, 0, 0, 0, 0};
}
SYSINIT(extattr_sysent, SI_SUB_INTRINSIC, SI_ORDER_ANY, extattr_sysent, nullptr);
#endif
