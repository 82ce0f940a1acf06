#pragma once
// A cd9660 mount of a preloaded image (md0, ...) on the running kernel: a
// test file system stands in as "/" holding the disk's node, and the volume is
// mounted through vfs_mount_alloc and the type's mount operation with the
// options a mount request would carry. Used by the tests and the benchmark.

#include "geom/geom.h"
#include "sys/conf.h"
#include "sys/filedesc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "testfs.h"


namespace cdfix {

struct Mounted {
	testfs::fs *top = nullptr;
	struct mount *mp = nullptr;
	struct vnode *root = nullptr;  // referenced, unlocked
	struct vnode *saved[3] = {};
	int error = 0;
};

// Mounts the disk unit ("md0") read-only (or writable) as the given type
// with n extra strings, (name, value) option pairs; error is set on failure.
inline Mounted mount_md(const char *unit = "md0", const char *const *extra = nullptr,
			int nextra = 0, const char *type = "cd9660", bool writable = false)
{
	Mounted m;
	struct thread *td = curthread;
	struct filedesc *fdp = td->td_proc->p_fd;
	g_waitidle();
	struct cdev *dev = devfs_find(unit);
	if (dev == nullptr) {
		m.error = ENXIO;
		return m;
	}
	m.top = testfs::newfs();
	testfs::node *d = testfs::mkdir(m.top, m.top->root, "dev");
	testfs::node *n = testfs::add(m.top, d, unit, VCHR);
	n->rdev = dev;
	testfs::mount_fs(m.top, nullptr, 0, "/");
	struct vnode *top;
	VFS_ROOT(m.top->mp, LK_EXCLUSIVE, &top, td);
	VOP_UNLOCK(top, 0, td);
	m.saved[0] = fdp->fd_cdir;
	m.saved[1] = fdp->fd_rdir;
	m.saved[2] = fdp->fd_jdir;
	fdp->fd_cdir = fdp->fd_rdir = top;
	fdp->fd_jdir = nullptr;

	char from[32];
	snprintf(from, sizeof(from), "/dev/%s", unit);
	const char *names[16] = {"from", from, "fstype", type, "fspath", "/cdrom"};
	int cnt = 6;
	for (int i = 0; i < nextra && cnt < 16; i++)
		names[cnt++] = extra[i];
	struct iovec iov[16];
	for (int i = 0; i < cnt; i++)
		iov[i] = {const_cast<char *>(names[i]), names[i][0] ? strlen(names[i]) + 1 : 0};
	struct uio uio = {iov, cnt, 0, 0, UIO_SYSSPACE, UIO_READ, td};

	struct vfsconf *vfc = vfs_byname(type);
	if (vfc == nullptr) {
		m.error = ENODEV;
		return m;
	}
	struct mount *mp;
	vfs_mount_alloc(nullptr, vfc, "/cdrom", td, &mp);
	if (!writable)
		mp->mnt_flag |= MF_RDONLY;
	m.error = vfs_buildopts(&uio, &mp->mnt_optnew);
	if (m.error == 0)
		m.error = mp->mnt_op->vfs_mount(mp, td);
	// As a mount request does: the I/O block size is known from here on.
	if (m.error == 0)
		(void)VFS_STATFS(mp, &mp->mnt_stat, td);
	if (m.error != 0) {
		vfs_unbusy(mp, td);
		vfs_mount_destroy(mp, td);
		return m;
	}
	mtx_lock(&mountlist_mtx);
	TAILQ_INSERT_TAIL(&mountlist, mp, mnt_list);
	mtx_unlock(&mountlist_mtx);
	vfs_unbusy(mp, td);
	m.mp = mp;
	m.error = VFS_ROOT(mp, LK_EXCLUSIVE, &m.root, td);
	if (m.error == 0)
		VOP_UNLOCK(m.root, 0, td);
	// Relative names resolve inside the volume.
	fdp->fd_cdir = m.root != nullptr ? m.root : top;
	return m;
}

inline void unmount(Mounted &m)
{
	struct thread *td = curthread;
	struct filedesc *fdp = td->td_proc->p_fd;
	struct vnode *top = fdp->fd_rdir;
	fdp->fd_cdir = m.saved[0];
	fdp->fd_rdir = m.saved[1];
	fdp->fd_jdir = m.saved[2];
	if (m.root != nullptr)
		vrele(m.root);
	if (m.mp != nullptr)
		dounmount(m.mp, MF_FORCE, td);
	if (m.top != nullptr) {
		vrele(top);
		testfs::destroy(m.top);
	}
}

// The vnode of a path inside the volume (referenced, unlocked), or null.
inline struct vnode *lookup(const char *path, int *errorp = nullptr, bool follow = false)
{
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, follow ? FOLLOWLINK : 0, UIO_SYSSPACE, path, curthread);
	int error = namei(&nd);
	if (errorp != nullptr)
		*errorp = error;
	if (error != 0)
		return nullptr;
	return nd.ni_vp;
}

// Reads len bytes at off through the read operation (as a sequential
// reader with the given count would); returns the error.
inline int read(struct vnode *vp, void *buf, int len, off_t off, int *resid, int seq = 1)
{
	struct iovec iov = {buf, (size_t)len};
	struct uio uio = {&iov, 1, off, len, UIO_SYSSPACE, UIO_READ, curthread};
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
	int error = VOP_READ(vp, &uio, seq << 16, NOCRED);
	VOP_UNLOCK(vp, 0, curthread);
	if (resid != nullptr)
		*resid = uio.uio_resid;
	return error;
}

} // namespace cdfix
