#pragma once
// A small in-memory file system for tests: numbered nodes (files,
// directories, links and device nodes) found through the vnode hash, with
// its own vector, registered as the type "testfs" and mounted on a mount
// record the test owns. Its vnodes are recycled when the last use goes
// and the node has no links left.

#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"

namespace testfs {

struct node {
	uint32_t ino;
	enum vtype type;
	int nlink;
	char data[256];
	int64_t size;
	struct cdev *rdev;
};

inline int reclaims, inactives;

inline int read(struct vop_read_args *a)
{
	auto *n = static_cast<node *>(a->a_vp->v_data);
	int64_t off = a->a_uio->uio_offset;
	if (off >= n->size)
		return 0;
	int64_t left = n->size - off;
	int len = left < a->a_uio->uio_resid ? (int)left : (int)a->a_uio->uio_resid;
	return uiomove(n->data + off, len, a->a_uio);
}

inline int write(struct vop_write_args *a)
{
	auto *n = static_cast<node *>(a->a_vp->v_data);
	int64_t off = a->a_uio->uio_offset;
	if (off + a->a_uio->uio_resid > (int64_t)sizeof(n->data))
		return EFBIG;
	int error = uiomove(n->data + off, (int)a->a_uio->uio_resid, a->a_uio);
	if (a->a_uio->uio_offset > n->size)
		n->size = a->a_uio->uio_offset;
	return error;
}

inline int getattr(struct vop_getattr_args *a)
{
	auto *n = static_cast<node *>(a->a_vp->v_data);
	vattr_null(a->a_vap);
	a->a_vap->va_type = n->type;
	a->a_vap->va_size = n->size;
	a->a_vap->va_nlink = (short)n->nlink;
	a->a_vap->va_fileid = n->ino;
	return 0;
}

inline int inactive(struct vop_inactive_args *a)
{
	inactives++;
	auto *n = static_cast<node *>(a->a_vp->v_data);
	if (n != nullptr && n->nlink == 0)
		vrecycle(a->a_vp, a->a_td);
	return 0;
}

inline int reclaim(struct vop_reclaim_args *a)
{
	reclaims++;
	vfs_hash_remove(a->a_vp);
	auto *n = static_cast<node *>(a->a_vp->v_data);
	if (n != nullptr && n->nlink == 0)
		free(n, M_TEMP);
	a->a_vp->v_data = nullptr;
	return 0;
}

inline struct vop_vector vnodeops = {
	.vop_default = &default_vnodeops,
	.vop_getattr = getattr,
	.vop_read = read,
	.vop_write = write,
	.vop_inactive = inactive,
	.vop_reclaim = reclaim,
};

inline struct vfsops ops = {};
inline struct vfsconf conf = {VFS_VERSION, "testfs", &ops, -1, 0, 0, nullptr, {}};

// A mount of the type, the caller's own record.
inline void mount(struct mount *mp)
{
	if (vfs_byname("testfs") == nullptr)
		vfs_register(&conf);
	*mp = {};
	mtx_init(&mp->mnt_mtx, "struct mount mtx", nullptr, MTX_DEF);
	TAILQ_INIT(&mp->mnt_nvnodelist);
	mp->mnt_stat.f_iosize = 4096;
	conf.vfc_refcount++;
}

inline void unmount(struct mount *mp)
{
	conf.vfc_refcount--;
	mtx_destroy(&mp->mnt_mtx);
}

// The vnode of node n, made on first use; returned locked and referenced.
inline int vget(struct mount *mp, node *n, struct vnode **vpp)
{
	struct thread *td = curthread;
	int error = vfs_hash_get(mp, n->ino, LK_EXCLUSIVE, td, vpp, nullptr, nullptr);
	if (error != 0 || *vpp != nullptr)
		return error;
	struct vnode *vp;
	getnewvnode("testfs", mp, &vnodeops, &vp);
	vp->v_data = n;
	vp->v_type = n->type;
	if (n->type == VCHR)
		vp->v_rdev = n->rdev;
	error = vfs_hash_insert(vp, n->ino, LK_EXCLUSIVE, td, vpp, nullptr, nullptr);
	if (error != 0 || *vpp != nullptr)
		return error;
	*vpp = vp;
	return 0;
}

inline node *mknode(uint32_t ino, enum vtype type)
{
	auto *n = static_cast<node *>(malloc(sizeof(node), M_TEMP, M_WAITOK | M_ZERO));
	n->ino = ino;
	n->type = type;
	n->nlink = 1;
	return n;
}

} // namespace testfs
