// POSIX.1e access control lists: the ACL zone and the twelve system calls
// that read, set, delete and validate an ACL by path or descriptor.
// Storing an ACL is the file system's business (VOP_GETACL, VOP_SETACL,
// VOP_ACLCHECK); the rules file systems apply are in subr_acl_posix1e.

#include "sys/types.h"
#include "sys/acl.h"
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
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "vm/uma.h"

extern "C" {

// Serves the ACL system calls through two entry paths, one that looks up a path name and one that
// takes a file descriptor. Both settle Giant, keep the vnode referenced and hand it to acl_apply,
// which picks the worker for the operation. The workers copy the ACL between user and kernel
// memory while the vnode is unlocked, and set and delete share one routine that brackets the
// change with a mount write reference. Macros generate the system call functions, which start-up
// code enters in the sysent table.
uma_zone_t acl_zone;

void aclinit(void *dummy __unused)
{
	acl_zone = uma_zcreate("ACL UMA zone", sizeof(struct acl), nullptr, nullptr, nullptr,
			       nullptr, UMA_ALIGN_PTR, 0);
}
SYSINIT(acls, SI_SUB_ACL, SI_ORDER_FIRST, aclinit, nullptr);

// ---- Workers ---------------------------------------------------------------

static constexpr int LEASE_WRITE = 2;

static int vacl_get_acl(struct thread *td, struct vnode *vp, int type, struct acl *aclp)
{
	struct acl inkernelacl;
	VOP_LEASE(vp, td, td->td_ucred, LEASE_WRITE);
	// LK_RETRY is why the result goes unchecked: the call keeps trying until it has the lock.
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	int error = VOP_GETACL(vp, type, &inkernelacl, td->td_ucred, td);
	VOP_UNLOCK(vp, 0, td);
	// Copied out only after the unlock, since touching a user page can fault and sleep. If
	// VOP_GETACL fails, the user's buffer is left alone.
	if (error == 0)
		error = copyout(&inkernelacl, aclp, sizeof(struct acl));
	return error;
}

// Set (aclp given) or delete (null) under a mount write reference.
static int vacl_change(struct thread *td, struct vnode *vp, int type, struct acl *inkernelacl)
{
	struct mount *mp;
	// Comes before the vnode lock: waiting here for a suspended file system with the vnode locked
	// could block the work the suspension is waiting for. VW_CATCH lets a signal end the wait, and
	// the error then returns with nothing to undo.
	int error = vn_start_write(vp, &mp, VW_WAIT | VW_CATCH);
	if (error != 0)
		return error;
	VOP_LEASE(vp, td, td->td_ucred, LEASE_WRITE);
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	error = VOP_SETACL(vp, type, inkernelacl, td->td_ucred, td);
	VOP_UNLOCK(vp, 0, td);
	vn_finished_write(mp);
	return error;
}

// The ACL is copied in first, so a bad user address fails before the write reference and the vnode
// lock are taken.
static int vacl_set_acl(struct thread *td, struct vnode *vp, int type, struct acl *aclp)
{
	struct acl inkernelacl;
	int error = copyin(aclp, &inkernelacl, sizeof(struct acl));
	if (error != 0)
		return error;
	return vacl_change(td, vp, type, &inkernelacl);
}

static int vacl_delete(struct thread *td, struct vnode *vp, int type)
{
	return vacl_change(td, vp, type, nullptr);
}

// Changes nothing on disk, so unlike the set path it takes no write reference, lease or vnode
// lock.
static int vacl_aclcheck(struct thread *td, struct vnode *vp, int type, struct acl *aclp)
{
	struct acl inkernelacl;
	int error = copyin(aclp, &inkernelacl, sizeof(struct acl));
	if (error != 0)
		return error;
	return VOP_ACLCHECK(vp, type, &inkernelacl, td->td_ucred, td);
}

// ---- System calls ------------------------------------------------------------

enum acl_op { ACL_OP_GET, ACL_OP_SET, ACL_OP_DELETE, ACL_OP_CHECK };

// aclp is still a user address here; the workers do the copying. Delete ignores it, and
// ACL_OP_CHECK is served by the default case.
static int acl_apply(struct thread *td, struct vnode *vp, enum acl_op op, int type,
		     struct acl *aclp)
{
	switch (op) {
	case ACL_OP_GET: return vacl_get_acl(td, vp, type, aclp);
	case ACL_OP_SET: return vacl_set_acl(td, vp, type, aclp);
	case ACL_OP_DELETE: return vacl_delete(td, vp, type);
	default: return vacl_aclcheck(td, vp, type, aclp);
	}
}

static int acl_by_path(struct thread *td, const char *path, u_long follow, enum acl_op op,
		       int type, struct acl *aclp)
{
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, CALLERMPSAFE | follow, UIO_USERSPACE, path, td);
	int error = namei(&nd);
	if (error != 0)
		return error;
	// CALLERMPSAFE leaves Giant to namei, which takes it if the file system needs it and says so
	// in GIANTTAKEN. Dropping it is then up to this function.
	bool giant = (nd.ni_cnd.cn_flags & GIANTTAKEN) != 0;
	error = acl_apply(td, nd.ni_vp, op, type, aclp);
	// Drops the vnode reference as well as the path buffer. Giant stays held across it because
	// releasing a last reference can enter the file system.
	NDFREE(&nd, 0);
	if (giant)
		mtx_unlock(&Giant);
	return error;
}

static int acl_by_fd(struct thread *td, int fd, enum acl_op op, int type, struct acl *aclp)
{
	struct file *fp;
	// getvnode returns the file with a hold on it, which keeps the vnode valid until fdrop.
	int error = getvnode(td->td_proc->p_fd, fd, &fp);
	if (error != 0)
		return error;
	struct vnode *vp = fp->f_vnode;
	bool giant = VFS_NEEDSGIANT(vp->v_mount);
	if (giant)
		mtx_lock(&Giant);
	error = acl_apply(td, vp, op, type, aclp);
	fdrop(fp, td);
	if (giant)
		mtx_unlock(&Giant);
	return error;
}

struct acl_file_args { const char *path; int type; struct acl *aclp; };
struct acl_fd_args { int filedes; int type; struct acl *aclp; };

// With follow 0, as in the _link calls, a symbolic link at the end of the path is itself the
// target.
#define ACL_PATH_CALL(name, follow, op)                                            \
	int name(struct thread *td, void *v)                                       \
	{                                                                          \
		auto uap = static_cast<struct acl_file_args *>(v);                 \
		return acl_by_path(td, uap->path, follow, op, uap->type, uap->aclp); \
	}
#define ACL_FD_CALL(name, op)                                                      \
	int name(struct thread *td, void *v)                                       \
	{                                                                          \
		auto uap = static_cast<struct acl_fd_args *>(v);                   \
		return acl_by_fd(td, uap->filedes, op, uap->type, uap->aclp);      \
	}

ACL_PATH_CALL(__acl_get_file, FOLLOWLINK, ACL_OP_GET)
ACL_PATH_CALL(__acl_set_file, FOLLOWLINK, ACL_OP_SET)
ACL_PATH_CALL(__acl_delete_file, FOLLOWLINK, ACL_OP_DELETE)
ACL_PATH_CALL(__acl_aclcheck_file, FOLLOWLINK, ACL_OP_CHECK)
ACL_PATH_CALL(__acl_get_link, 0, ACL_OP_GET)
ACL_PATH_CALL(__acl_set_link, 0, ACL_OP_SET)
ACL_PATH_CALL(__acl_delete_link, 0, ACL_OP_DELETE)
ACL_PATH_CALL(__acl_aclcheck_link, 0, ACL_OP_CHECK)
ACL_FD_CALL(__acl_get_fd, ACL_OP_GET)
ACL_FD_CALL(__acl_set_fd, ACL_OP_SET)
ACL_FD_CALL(__acl_delete_fd, ACL_OP_DELETE)
ACL_FD_CALL(__acl_aclcheck_fd, ACL_OP_CHECK)

} // extern "C"

#ifndef HOST_TEST
#include "sys/sysent.h"
#include "sys/syscall.h"
// None of them needs Giant from the dispatcher.
static void acl_sysent(void *dummy __unused)
{
	sysent[SYS___acl_get_file] = {SYF_MPSAFE | 3, __acl_get_file, 0, 0, 0, 0};
	sysent[SYS___acl_set_file] = {SYF_MPSAFE | 3, __acl_set_file, 0, 0, 0, 0};
	sysent[SYS___acl_get_fd] = {SYF_MPSAFE | 3, __acl_get_fd, 0, 0, 0, 0};
	sysent[SYS___acl_set_fd] = {SYF_MPSAFE | 3, __acl_set_fd, 0, 0, 0, 0};
	// Delete takes two arguments, so the aclp slot in the shared argument struct is not filled by
	// the caller; acl_apply does not pass it on to vacl_delete.
	sysent[SYS___acl_delete_file] = {SYF_MPSAFE | 2, __acl_delete_file, 0, 0, 0, 0};
	sysent[SYS___acl_delete_fd] = {SYF_MPSAFE | 2, __acl_delete_fd, 0, 0, 0, 0};
	sysent[SYS___acl_aclcheck_file] = {SYF_MPSAFE | 3, __acl_aclcheck_file, 0, 0, 0, 0};
	sysent[SYS___acl_aclcheck_fd] = {SYF_MPSAFE | 3, __acl_aclcheck_fd, 0, 0, 0, 0};
	sysent[SYS___acl_get_link] = {SYF_MPSAFE | 3, __acl_get_link, 0, 0, 0, 0};
	sysent[SYS___acl_set_link] = {SYF_MPSAFE | 3, __acl_set_link, 0, 0, 0, 0};
	sysent[SYS___acl_delete_link] = {SYF_MPSAFE | 2, __acl_delete_link, 0, 0, 0, 0};
	sysent[SYS___acl_aclcheck_link] = {SYF_MPSAFE | 3, __acl_aclcheck_link, 0, 0, 0, 0};
}
SYSINIT(acl_sysent, SI_SUB_INTRINSIC, SI_ORDER_ANY, acl_sysent, nullptr);
#endif
