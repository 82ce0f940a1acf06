// File-system types: the registry of vfsconf records, lookups by name and
// the defaults put into the empty slots of a type's operations.

#include "sys/systm.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/linker.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/vnode.h"

extern "C" {

// Registered types, in order of registration. vfs_register appends a record, numbers it and fills
// the empty operations; vfs_byname is the one search that registering, unregistering and mounting
// go through. A type missing here may be brought in by vfs_byname_kld, whose module is expected to
// add its record while it loads.
struct vfsconfhead vfsconf = TAILQ_HEAD_INITIALIZER(vfsconf);
// The number the next type gets, so numbers start at 1.
int maxvfsconf = 1;
static bool va_null_ready;

struct vfsconf *vfs_byname(const char *name)
{
	// "ffs" is another name for "ufs". As vfs_register checks through here too, a type called
	// "ffs" is refused with EEXIST once "ufs" is registered.
	if (strcmp(name, "ffs") == 0)
		name = "ufs";
	struct vfsconf *vfsp;
	TAILQ_FOREACH(vfsp, &vfsconf, vfc_list)
		if (strcmp(name, vfsp->vfc_name) == 0)
			return vfsp;
	return nullptr;
}

// The kernel linker; host builds of this file have none, and there no
// type can be loaded.
int linker_load_module(const char *kldname, const char *modname, linker_file_t parent,
		       struct mod_depend *verinfo, linker_file_t *lfpp) __attribute__((weak));
int linker_file_unload(linker_file_t file, int flags) __attribute__((weak));

// A type not registered yet is loaded as a module of its name.
struct vfsconf *vfs_byname_kld(const char *name, struct thread *td, int *error)
{
	struct vfsconf *vfsp = vfs_byname(name);
	// *error is not written on this path, so a caller that reads it sets it first.
	if (vfsp != nullptr)
		return vfsp;
	*error = suser(td);
	if (*error != 0)
		return nullptr;
	*error = securelevel_gt(td->td_ucred, 0);
	if (*error != 0)
		return nullptr;
	linker_file_t lf = nullptr;
	*error = linker_load_module != nullptr
		     ? linker_load_module(nullptr, name, nullptr, nullptr, &lf)
		     : ENODEV;
	// No file means ENODEV, whatever the linker itself reported.
	if (lf == nullptr)
		*error = ENODEV;
	if (*error != 0)
		return nullptr;
	// The file counts as in use from here on; the count is given back below when the load did not
	// bring the type.
	lf->userrefs++;
	vfsp = vfs_byname(name);
	if (vfsp == nullptr) {
		// The file held no such type.
		lf->userrefs--;
		linker_file_unload(lf, LINKER_UNLOAD_FORCE);
		*error = ENODEV;
	}
	return vfsp;
}

// These stand in for operations a type leaves out. Optional features answer EOPNOTSUPP, while
// sync, init and uninit answer 0, since having nothing to do there is no failure.
int vfs_stdroot(struct mount *, int, struct vnode **, struct thread *) { return EOPNOTSUPP; }
int vfs_stdquotactl(struct mount *, int, uid_t, void *, struct thread *) { return EOPNOTSUPP; }
int vfs_stdstatfs(struct mount *, struct statfs *, struct thread *) { return EOPNOTSUPP; }
int vfs_stdnosync(struct mount *, int, struct thread *) { return 0; }
int vfs_stdvget(struct mount *, uint32_t, int, struct vnode **) { return EOPNOTSUPP; }
int vfs_stdfhtovp(struct mount *, struct fid *, struct vnode **) { return EOPNOTSUPP; }
int vfs_stdvptofh(struct vnode *, struct fid *) { return EOPNOTSUPP; }
int vfs_stdinit(struct vfsconf *) { return 0; }
int vfs_stduninit(struct vfsconf *) { return 0; }
int vfs_stdextattrctl(struct mount *, int, struct vnode *filename_vp, int, const char *,
		      struct thread *td)
{
	// The vnode comes in locked and the operation has to unlock it even when it does nothing else.
	if (filename_vp != nullptr)
		VOP_UNLOCK(filename_vp, 0, td);
	return EOPNOTSUPP;
}
int vfs_stdsysctl(struct mount *, int, struct sysctl_req *) { return EOPNOTSUPP; }

int vfs_register(struct vfsconf *vfc)
{
	// The first registration fills the shared va_null; later ones find it ready.
	if (!va_null_ready) {
		vattr_null(&va_null);
		va_null_ready = true;
	}
	if (vfc->vfc_version != VFS_VERSION) {
		printf("ERROR: filesystem %s, unsupported ABI version %x\n", vfc->vfc_name,
		       vfc->vfc_version);
		return EINVAL;
	}
	if (vfs_byname(vfc->vfc_name) != nullptr)
		return EEXIST;
	vfc->vfc_typenum = maxvfsconf++;
	TAILQ_INSERT_TAIL(&vfsconf, vfc, vfc_list);

	// A node vfs.<name> carries the type number.
	struct sysctl_oid *oidp, *next;
	for (oidp = SLIST_FIRST(SYSCTL_STATIC_CHILDREN(_vfs)); oidp != nullptr; oidp = next) {
		next = SLIST_NEXT(oidp, oid_link);
		if (strcmp(oidp->oid_name, vfc->vfc_name) == 0) {
			// Sibling nodes are linked in order of number, so the node is taken out while its
			// number changes and put back in its new place.
			sysctl_unregister_oid(oidp);
			oidp->oid_number = vfc->vfc_typenum;
			sysctl_register_oid(oidp);
			break;
		}
	}

	struct vfsops *ops = vfc->vfc_vfsops;
	// The defaults are written into the type's own table, so callers need no null test for these
	// slots. vfs_mount and vfs_cmount get no default, and the mount code tests them before
	// calling.
	if (ops->vfs_root == nullptr) ops->vfs_root = vfs_stdroot;
	if (ops->vfs_quotactl == nullptr) ops->vfs_quotactl = vfs_stdquotactl;
	if (ops->vfs_statfs == nullptr) ops->vfs_statfs = vfs_stdstatfs;
	if (ops->vfs_sync == nullptr) ops->vfs_sync = vfs_stdnosync;
	if (ops->vfs_vget == nullptr) ops->vfs_vget = vfs_stdvget;
	if (ops->vfs_fhtovp == nullptr) ops->vfs_fhtovp = vfs_stdfhtovp;
	if (ops->vfs_checkexp == nullptr) ops->vfs_checkexp = vfs_stdcheckexp;
	if (ops->vfs_vptofh == nullptr) ops->vfs_vptofh = vfs_stdvptofh;
	if (ops->vfs_init == nullptr) ops->vfs_init = vfs_stdinit;
	if (ops->vfs_uninit == nullptr) ops->vfs_uninit = vfs_stduninit;
	if (ops->vfs_extattrctl == nullptr) ops->vfs_extattrctl = vfs_stdextattrctl;
	if (ops->vfs_sysctl == nullptr) ops->vfs_sysctl = vfs_stdsysctl;
	(void)ops->vfs_init(vfc);
	return 0;
}

int vfs_unregister(struct vfsconf *vfc)
{
	struct vfsconf *vfsp = vfs_byname(vfc->vfc_name);
	if (vfsp == nullptr)
		return EINVAL;
	// vfs_mount_alloc raises this count and vfs_mount_destroy lowers it, so a type with mounts
	// stays registered.
	if (vfsp->vfc_refcount > 0)
		return EBUSY;
	if (vfc->vfc_vfsops->vfs_uninit != nullptr) {
		// A nonzero answer vetoes the removal and the type stays on the list.
		int error = vfc->vfc_vfsops->vfs_uninit(vfsp);
		if (error != 0)
			return error;
	}
	TAILQ_REMOVE(&vfsconf, vfsp, vfc_list);
	int maxtypenum = 0;
	TAILQ_FOREACH(vfsp, &vfsconf, vfc_list)
		if (vfsp->vfc_typenum > maxtypenum)
			maxtypenum = vfsp->vfc_typenum;
	// Numbers freed at the top are used again. Of types 1, 2 and 3, removing 3 makes the next
	// number 3; removing 2 instead leaves it at 4.
	maxvfsconf = maxtypenum + 1;
	return 0;
}

int vfs_modevent(void *, int type, void *data)
{
	auto *vfc = static_cast<struct vfsconf *>(data);
	switch (type) {
	case 0: // load
		// A module without a record is accepted and nothing is registered.
		return vfc != nullptr ? vfs_register(vfc) : 0;
	case 1: // unload
		return vfc != nullptr ? vfs_unregister(vfc) : 0;
	default:
		return EOPNOTSUPP;
	}
}

} // extern "C"
