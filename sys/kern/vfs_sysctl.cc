// The file-system type list in its two exported forms (vfs.conflist and
// the old vfs.generic interface), control requests addressed by file
// system id (vfs.ctl), and the debugger's list of locked vnodes.

#include "sys/types.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vnode.h"

extern "C" {

// Reports the registered file-system types to user space and routes control requests to one
// mounted file system. The list handlers walk the shared vfsconf queue and copy each entry into a
// zeroed, fixed-layout record that goes out through SYSCTL_OUT, stopping at the first copy error.
// vfs_sysctl serves the old interface and picks its answer from the remaining name components: the
// whole list, maxvfsconf or a single type. sysctl_vfs_ctl works in the other direction, reading a
// request, finding its mount and passing the rest to that file system's own handler.
extern struct vfsconfhead vfsconf;
extern int maxvfsconf;

// The exported type record; the pointer words are always 0.
struct xvfsconf {
	uint32_t vfc_vfsops;
	char vfc_name[MFSNAMELEN];
	int32_t vfc_typenum;
	int32_t vfc_refcount;
	int32_t vfc_flags;
	uint32_t vfc_next;
};
// Readers parse these bytes directly, so the layout is fixed: 4 + 16 + 4 * 4 = 36, with
// vfc_typenum right after the pointer word and the name, at 4 + 16 = 20.
static_assert(sizeof(struct xvfsconf) == 36);
static_assert(__builtin_offsetof(struct xvfsconf, vfc_typenum) == 20);

// The old record of vfs.generic.
struct ovfsconf {
	uint32_t vfc_vfsops;
	char vfc_name[32];
	int32_t vfc_index;
	int32_t vfc_refcount;
	int32_t vfc_flags;
};
static_assert(sizeof(struct ovfsconf) == 48);

// A control request written to vfs.ctl.
struct vfsidctl {
	int32_t vc_vers;
	fsid_t vc_fsid;
	char vc_fstypename[MFSNAMELEN];
	int32_t vc_op;
	uint32_t vc_ptr;
	uint32_t vc_len;
	uint32_t vc_spare[12];
};
// Version, id and name take 4 + 8 + 16 = 28 bytes, which puts vc_op at 28; three more words and 48
// spare bytes bring the total to 88.
static_assert(sizeof(struct vfsidctl) == 88);
static_assert(__builtin_offsetof(struct vfsidctl, vc_op) == 28);

static void vfsconf2x(const struct vfsconf *vfsp, struct xvfsconf *xvfsp)
{
	// Clears the name's tail as well, so no stack contents reach user space, and leaves the two
	// pointer words at 0.
	bzero(xvfsp, sizeof(*xvfsp));
	strlcpy(xvfsp->vfc_name, vfsp->vfc_name, sizeof(xvfsp->vfc_name));
	xvfsp->vfc_typenum = vfsp->vfc_typenum;
	xvfsp->vfc_refcount = vfsp->vfc_refcount;
	xvfsp->vfc_flags = vfsp->vfc_flags;
}

static int sysctl_vfs_conflist(SYSCTL_HANDLER_ARGS)
{
	int error = 0;
	struct vfsconf *vfsp;
	TAILQ_FOREACH(vfsp, &vfsconf, vfc_list) {
		struct xvfsconf xvfsp;
		vfsconf2x(vfsp, &xvfsp);
		if ((error = SYSCTL_OUT(req, &xvfsp, sizeof(xvfsp))) != 0)
			break;
	}
	return error;
}
SYSCTL_PROC(_vfs, OID_AUTO, conflist, CTLFLAG_RD, nullptr, 0, sysctl_vfs_conflist,
	    "S,xvfsconf", "List of all configured filesystems");

static int sysctl_ovfs_conf(struct sysctl_req *req)
{
	struct vfsconf *vfsp;
	TAILQ_FOREACH(vfsp, &vfsconf, vfc_list) {
		struct ovfsconf ovfs;
		bzero(&ovfs, sizeof(ovfs));
		ovfs.vfc_vfsops = (uint32_t)(uintptr_t)vfsp->vfc_vfsops;
		strlcpy(ovfs.vfc_name, vfsp->vfc_name, sizeof(ovfs.vfc_name));
		ovfs.vfc_index = vfsp->vfc_typenum;
		ovfs.vfc_refcount = vfsp->vfc_refcount;
		ovfs.vfc_flags = vfsp->vfc_flags;
		int error = SYSCTL_OUT(req, &ovfs, sizeof(ovfs));
		if (error != 0)
			return error;
	}
	return 0;
}

static int vfs_sysctl(SYSCTL_HANDLER_ARGS)
{
	int *name = static_cast<int *>(arg1);
	u_int namelen = (u_int)arg2;
	printf("WARNING: userland calling deprecated sysctl, please rebuild world\n");
	if (namelen == 0)
		return sysctl_ovfs_conf(req);
	switch (name[0]) {
	case 1:
		if (namelen != 1)
			return ENOTDIR;
		return SYSCTL_OUT(req, &maxvfsconf, sizeof(int));
	case 2: {
		if (namelen != 2)
			return ENOTDIR;
		struct vfsconf *vfsp;
		TAILQ_FOREACH(vfsp, &vfsconf, vfc_list) {
			if (vfsp->vfc_typenum == name[1])
				break;
		}
		// TAILQ_FOREACH ends with a null vfsp when no entry has the requested type number.
		if (vfsp == nullptr)
			return EOPNOTSUPP;
		struct xvfsconf xvfsp;
		vfsconf2x(vfsp, &xvfsp);
		return SYSCTL_OUT(req, &xvfsp, sizeof(xvfsp));
	}
	default:
		return EOPNOTSUPP;
	}
}
SYSCTL_NODE(_vfs, 0, generic, CTLFLAG_RD | CTLFLAG_SKIP, vfs_sysctl, "Generic filesystem");

static int sysctl_vfs_ctl(SYSCTL_HANDLER_ARGS)
{
	struct vfsidctl vc;
	int error = SYSCTL_IN(req, &vc, sizeof(vc));
	if (error != 0)
		return error;
	if (vc.vc_vers != 1)
		return EINVAL;
	struct mount *mp = vfs_getvfs(&vc.vc_fsid);
	if (mp == nullptr)
		return ENOENT;
	// The name came from the caller and may lack a terminator; strcmp below needs one.
	vc.vc_fstypename[sizeof(vc.vc_fstypename) - 1] = 0;
	if (strcmp(vc.vc_fstypename, "*") != 0 &&
	    strcmp(vc.vc_fstypename, mp->mnt_vfc->vfc_name) != 0)
		return EINVAL;
	// Points the request at the caller's inner buffer and rewinds it, so that the file system's
	// handler reads its own argument from the start instead of the vfsidctl already consumed.
	req->newptr = (const void *)(uintptr_t)vc.vc_ptr;
	req->newlen = vc.vc_len;
	req->newidx = 0;
	return mp->mnt_op->vfs_sysctl(mp, vc.vc_op, req);
}
SYSCTL_PROC(_vfs, OID_AUTO, ctl, CTLFLAG_WR, nullptr, 0, sysctl_vfs_ctl, "",
	    "Sysctl by fsid");

} // extern "C"

#ifndef HOST_TEST
#include "ddb/ddb.h"

DB_SHOW_COMMAND(lockedvnods, lockedvnodes)
{
	db_printf("Locked vnodes\n");
	struct mount *mp;
	TAILQ_FOREACH(mp, &mountlist, mnt_list) {
		struct vnode *vp;
		TAILQ_FOREACH(vp, &mp->mnt_nvnodelist, v_nmntvnodes) {
			if (vp->v_type != VMARKER && VOP_ISLOCKED(vp, nullptr))
				vn_printf(vp, "%s\n", "");
		}
	}
}
#endif
