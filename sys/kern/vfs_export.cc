// Exports: the bookkeeping of exported mounts (the default entry with its
// anonymous credentials), the public export and the default export check.
// There is no network file service here, so address-specific entries are
// accepted and not kept.

#include "sys/systm.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/ucred.h"
#include "sys/vnode.h"

MALLOC_DEFINE(M_NETADDR, "Export Host", "export host address lists");

#define EXPORT_ADDR_MAX 232
#define PUB_INDEX_LEN 256

extern "C" {

struct nfs_public nfs_pub;

// The default entry takes the request's flags and anonymous credentials;
// an address-specific entry is checked and dropped.
static int vfs_hang_addrlist(struct mount *mp, struct netexport *nep,
			     struct export_args *argp)
{
	if (argp->ex_anon.cr_version != XUCRED_VERSION)
		return EINVAL;
	if (argp->ex_addrlen == 0) {
		// Only NGROUPS groups are stored: more would run past them.
		if (argp->ex_anon.cr_ngroups < 0 || argp->ex_anon.cr_ngroups > NGROUPS)
			return EINVAL;
		struct netcred *np = &nep->ne_defexported;
		np->netc_exflags = argp->ex_flags;
		bzero(&np->netc_anon, sizeof(np->netc_anon));
		np->netc_anon.cr_uid = argp->ex_anon.cr_uid;
		np->netc_anon.cr_ngroups = argp->ex_anon.cr_ngroups;
		bcopy(argp->ex_anon.cr_groups, np->netc_anon.cr_groups,
		      sizeof(np->netc_anon.cr_groups));
		np->netc_anon.cr_ref = 1;
		mp->mnt_flag |= MF_DEFAULT_EXPORT;
		return 0;
	}
	if (argp->ex_addrlen > EXPORT_ADDR_MAX)
		return EINVAL;
	return 0;
}

void vfs_free_addrlist(struct netexport *)
{
}

int vfs_export(struct mount *mp, struct export_args *argp)
{
	struct netexport *nep = mp->mnt_export;
	int error = 0;

	if (argp->ex_flags & MF_UNEXPORT) {
		if (nep == nullptr)
			return ENOENT;
		if (mp->mnt_flag & MF_PUBLIC_EXPORT) {
			(void)vfs_setpublicfs(nullptr, nullptr, nullptr);
			mp->mnt_flag &= ~MF_PUBLIC_EXPORT;
		}
		vfs_free_addrlist(nep);
		mp->mnt_export = nullptr;
		free(nep, M_MOUNT);
		nep = nullptr;
		mp->mnt_flag &= ~(MF_EXPORTED | MF_DEFAULT_EXPORT);
	}
	if (argp->ex_flags & MF_EXPORTED) {
		if (nep == nullptr) {
			nep = static_cast<struct netexport *>(
			    malloc(sizeof(*nep), M_MOUNT, M_WAITOK | M_ZERO));
			mp->mnt_export = nep;
		}
		if (argp->ex_flags & MF_PUBLIC_EXPORT) {
			if ((error = vfs_setpublicfs(mp, nep, argp)) != 0)
				return error;
			mp->mnt_flag |= MF_PUBLIC_EXPORT;
		}
		if ((error = vfs_hang_addrlist(mp, nep, argp)) != 0)
			return error;
		mp->mnt_flag |= MF_EXPORTED;
	}
	return error;
}

static void forget_index()
{
	if (nfs_pub.np_index != nullptr) {
		free(nfs_pub.np_index, M_TEMP);
		nfs_pub.np_index = nullptr;
	}
}

int vfs_setpublicfs(struct mount *mp, struct netexport *, struct export_args *argp)
{
	struct thread *td = curthread;
	struct vnode *rvp;
	int error;

	if (mp == nullptr) {
		if (nfs_pub.np_valid) {
			nfs_pub.np_valid = 0;
			forget_index();
		}
		return 0;
	}
	if (nfs_pub.np_valid && nfs_pub.np_mount != mp)
		return EBUSY;
	bzero(&nfs_pub.np_handle, sizeof(nfs_pub.np_handle));
	nfs_pub.np_handle.fh_fsid = mp->mnt_stat.f_fsid;
	if ((error = VFS_ROOT(mp, LK_EXCLUSIVE, &rvp, td)) != 0)
		return error;
	error = VFS_VPTOFH(rvp, &nfs_pub.np_handle.fh_fid);
	vput(rvp);
	if (error != 0)
		return error;
	// A public export made again forgets the index name it had.
	forget_index();
	if (argp->ex_indexfile != nullptr) {
		// Up to 255 characters and their NUL.
		nfs_pub.np_index = static_cast<char *>(malloc(PUB_INDEX_LEN, M_TEMP, M_WAITOK));
		error = copyinstr(argp->ex_indexfile, nfs_pub.np_index, PUB_INDEX_LEN, nullptr);
		if (error == 0 && strchr(nfs_pub.np_index, '/') != nullptr)
			error = EINVAL;
		if (error != 0) {
			forget_index();
			return error;
		}
	}
	nfs_pub.np_mount = mp;
	nfs_pub.np_valid = 1;
	return 0;
}

struct netcred *vfs_export_lookup(struct mount *mp, struct sockaddr *)
{
	struct netexport *nep = mp->mnt_export;
	if (nep == nullptr || (mp->mnt_flag & (MF_EXPORTED | MF_DEFAULT_EXPORT)) !=
				  (MF_EXPORTED | MF_DEFAULT_EXPORT))
		return nullptr;
	return &nep->ne_defexported;
}

int vfs_stdcheckexp(struct mount *mp, struct sockaddr *nam, int *extflagsp,
		    struct ucred **credanonp)
{
	struct netcred *np = vfs_export_lookup(mp, nam);
	if (np == nullptr)
		return EACCES;
	*extflagsp = np->netc_exflags;
	*credanonp = &np->netc_anon;
	return 0;
}

} // extern "C"
