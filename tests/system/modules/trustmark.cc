// A test helper module: writing a path to the sysctl "debug.trustmark"
// marks that regular file's vnode as a trusted executable (VV_TRUSTED),
// keeping a reference so the mark lives as long as the module or until
// an empty path clears it. Reading gives 1 while a file is marked.
// Root only, and only at securelevel 0 or below: once the level is
// raised no process can make itself trusted through it.

#include "sys/types.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/lockmgr.h"
#include "sys/module.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vnode.h"

static struct vnode *trustmark_vp;

static void trustmark_clear(struct thread *td)
{
	struct vnode *vp = trustmark_vp;
	if (vp == nullptr)
		return;
	trustmark_vp = nullptr;
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	vp->v_vflag &= ~VV_TRUSTED;
	vput(vp);
}

static int trustmark_set(const char *path, struct thread *td)
{
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK | LOCKRESULT, UIO_SYSSPACE, path, td);
	int error = namei(&nd);
	if (error != 0)
		return error;
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	struct vnode *vp = nd.ni_vp;
	if (vp->v_type != VREG) {
		vput(vp);
		return EINVAL;
	}
	vp->v_vflag |= VV_TRUSTED;
	VOP_UNLOCK(vp, 0, td);
	trustmark_vp = vp;
	return 0;
}

static int sysctl_trustmark(SYSCTL_HANDLER_ARGS)
{
	int marked = trustmark_vp != nullptr;
	int error = SYSCTL_OUT(req, &marked, sizeof(marked));
	if (error != 0 || req->newptr == nullptr)
		return error;
	if ((error = securelevel_gt(req->td->td_ucred, 0)) != 0)
		return error;
	char path[MAXPATHLEN];
	if (req->newlen >= sizeof(path))
		return ENAMETOOLONG;
	size_t len = req->newlen;
	if ((error = SYSCTL_IN(req, path, len)) != 0)
		return error;
	path[len] = '\0';
	trustmark_clear(req->td);
	return path[0] == '\0' ? 0 : trustmark_set(path, req->td);
}
SYSCTL_PROC(_debug, OID_AUTO, trustmark, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0,
	    sysctl_trustmark, "I", "Mark the regular file written as a trusted executable");

static int trustmark_event(module_t, int what, void *)
{
	if (what == MOD_UNLOAD)
		trustmark_clear(curthread);
	return 0;
}

static moduledata_t trustmark_mod = {"trustmark", trustmark_event, nullptr};
DECLARE_MODULE(trustmark, trustmark_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
MODULE_VERSION(trustmark, 1);
