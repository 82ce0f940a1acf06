#pragma once
// devfs mounts over fake character devices: a process whose directories
// are a devfs root, mounts made the way the root mount makes them
// (vfs_mount_alloc, then the type's mount operation), and helpers that
// look names up, list directories and read the trees back.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fake_threads.h"
#include "fakes.h"
#include "vnode_fixture.h"

#include "sys/conf.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/sx.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"

#include "fs/devfs/devfs.h"
#include "fs/devfs/devfs_int.h"

extern "C" struct vfsconf devfs_vfsconf;
extern "C" struct mtx unitmtx;

namespace devfix {

// Marks the entries of other tests' devices (a bit devfs leaves alone).
#define DEVFS_FOREIGN 0x80000000u

// A driver that counts what it is asked.
struct Counts {
	int opens, closes, reads;
};
inline Counts counts;

inline int drv_open(struct cdev *, int, int, struct thread *)
{
	counts.opens++;
	return 0;
}
inline int drv_close(struct cdev *, int, int, struct thread *)
{
	counts.closes++;
	return 0;
}
inline int drv_read(struct cdev *, struct uio *uio, int)
{
	counts.reads++;
	static const char data[] = "devdata";
	return uiomove((void *)data, uio->uio_resid < 7 ? uio->uio_resid : 7, uio);
}

inline struct cdevsw make_sw(const char *name, u_int flags = 0)
{
	struct cdevsw sw{};
	sw.d_version = D_VERSION;
	sw.d_flags = flags;
	sw.d_name = name;
	sw.d_open = drv_open;
	sw.d_close = drv_close;
	sw.d_read = drv_read;
	return sw;
}

struct Devfs : ::testing::Test {
	struct thread *td = nullptr;
	struct filedesc fd{};
	std::vector<struct mount *> mounts;
	// Top-level names of devices other tests left behind: hidden in
	// every mount made here, so listings show only this test's devices.
	std::set<std::string> foreign;

	void SetUp() override
	{
		fake::reset();
		fake::locks_reset();
		while (mtx_owned(&Giant))
			mtx_unlock(&Giant);
		vfs_core_once();
		desiredvnodes = 1000000;
		wantfreevnodes = 1000000;
		if (!mtx_initialized(&unitmtx))
			mtx_init(&unitmtx, "unit# allocation", nullptr, MTX_DEF);
		if (!mtx_initialized(&devfs_de_interlock))
			mtx_init(&devfs_de_interlock, "devfs interlock", nullptr,
				 MTX_DEF);
		if (!(proctree_lock.lock_object.lo_flags & LO_INITIALIZED))
			sx_init(&proctree_lock, "proctree");
		// The type is registered for the test only: other tests use the
		// name "devfs" for stand-ins of their own.
		struct vfsconf *other = vfs_byname("devfs");
		if (other != nullptr && other != &devfs_vfsconf) {
			EXPECT_EQ(vfs_unregister(other), 0);
		}
		if (vfs_byname("devfs") == nullptr) {
			EXPECT_EQ(vfs_register(&devfs_vfsconf), 0);
		}
		td = curthread;
		td->td_ucred = crget();
		mtx_init(&fd.fd_mtx, "filedesc structure", nullptr, MTX_DEF);
		td->td_proc->p_fd = &fd;
		counts = {};
		struct cdev_priv *cdp;
		dev_lock();
		TAILQ_FOREACH(cdp, &cdevp_list, list_link) {
			if (!(cdp->flags & CDEVP_ACTIVE))
				continue;
			std::string n = cdp->cdp_c.si_name;
			foreign.insert(n.substr(0, n.find('/')));
		}
		dev_unlock();
	}

	void TearDown() override
	{
		set_root(nullptr);
		for (auto it = mounts.rbegin(); it != mounts.rend(); ++it)
			EXPECT_EQ(unmount(*it), 0);
		mounts.clear();
		EXPECT_EQ(vfs_unregister(&devfs_vfsconf), 0);
		td->td_proc->p_fd = nullptr;
		mtx_destroy(&fd.fd_mtx);
		crfree(td->td_ucred);
		td->td_ucred = nullptr;
		EXPECT_FALSE(mtx_owned(&Giant));
	}

	// A mount as the root mount makes one, on mountlist.
	struct mount *mount(const char *path = "/dev")
	{
		struct mount *mp;
		EXPECT_EQ(vfs_mount_alloc(nullptr, &devfs_vfsconf, path, td, &mp), 0);
		EXPECT_EQ(mp->mnt_op->vfs_mount(mp, td), 0);
		mtx_lock(&mountlist_mtx);
		TAILQ_INSERT_TAIL(&mountlist, mp, mnt_list);
		mtx_unlock(&mountlist_mtx);
		vfs_unbusy(mp, td);
		mounts.push_back(mp);
		populate(mp);
		struct devfs_dirent *de;
		TAILQ_FOREACH(de, &dm(mp)->root_dir->children, sibling_link)
			if (foreign.count(std::string(de->dirent->d_name,
						      de->dirent->d_namlen)))
				de->flags |= DEVFS_DE_HIDDEN | DEVFS_FOREIGN;
		return mp;
	}

	int unmount(struct mount *mp, int flags = 0)
	{
		int error = dounmount(mp, flags, td);
		if (error == 0)
			std::erase(mounts, mp);
		return error;
	}

	static struct devfs_mount_data *dm(struct mount *mp) { return VFSTODEVFS(mp); }

	static void populate(struct mount *mp)
	{
		sx_xlock(&dm(mp)->lock);
		devfs_populate(dm(mp));
		sx_xunlock(&dm(mp)->lock);
	}

	// Root and current directory of the process: mp's root.
	void set_root(struct mount *mp)
	{
		for (struct vnode **slot : {&fd.fd_cdir, &fd.fd_rdir}) {
			if (*slot != nullptr)
				vrele(*slot);
			*slot = nullptr;
		}
		fd.fd_jdir = nullptr;
		if (mp == nullptr)
			return;
		struct vnode *vp;
		EXPECT_EQ(VFS_ROOT(mp, LK_EXCLUSIVE, &vp, td), 0);
		VOP_UNLOCK(vp, 0, td);
		fd.fd_cdir = vp;
		vref(vp);
		fd.fd_rdir = vp;
	}

	// The locked, referenced vnode of path, or the error.
	int lookup(const char *path, struct vnode **vpp, u_long op = NAMEI_LOOKUP,
		   u_long flags = LOCKRESULT)
	{
		struct nameidata nd;
		NDINIT(&nd, op, flags, UIO_SYSSPACE, path, td);
		int error = namei(&nd);
		*vpp = nd.ni_vp;
		if (error == 0 && (flags & LOCKDIR) && nd.ni_dvp != nullptr) {
			if (nd.ni_dvp == nd.ni_vp)
				vrele(nd.ni_dvp);
			else
				vput(nd.ni_dvp);
		}
		NDFREE(&nd, NDFREE_ONLY_PATHBUF);
		return error;
	}

	int exists(const char *path)
	{
		struct vnode *vp;
		int error = lookup(path, &vp);
		if (error == 0)
			vput(vp);
		return error;
	}

	struct Entry {
		std::string name;
		uint32_t fileno;
		uint8_t type;
		off_t off;   // offset of the entry
	};

	// Directory entries of vp from offset off, and the offset after them.
	std::vector<Entry> readdir(struct vnode *vp, off_t off = 0,
				   off_t *end = nullptr, int room = 4096)
	{
		std::vector<char> buf((size_t)room);
		struct iovec iov = {buf.data(), buf.size()};
		struct uio uio{};
		uio.uio_iov = &iov;
		uio.uio_iovcnt = 1;
		uio.uio_offset = off;
		uio.uio_resid = room;
		uio.uio_segflg = UIO_SYSSPACE;
		uio.uio_rw = UIO_READ;
		uio.uio_td = td;
		int eof = 0;
		EXPECT_EQ(VOP_READDIR(vp, &uio, td->td_ucred, &eof, nullptr, nullptr), 0);
		std::vector<Entry> out;
		size_t used = buf.size() - (size_t)uio.uio_resid;
		off_t at = off;
		for (size_t p = 0; p < used;) {
			auto *dp = (struct dirent *)(buf.data() + p);
			out.push_back({std::string(dp->d_name, dp->d_namlen), dp->d_fileno,
				       dp->d_type, at});
			p += dp->d_reclen;
			at += dp->d_reclen;
		}
		if (end != nullptr)
			*end = uio.uio_offset;
		return out;
	}

	static std::string names(const std::vector<Entry> &es)
	{
		std::string s;
		for (auto &e : es)
			s += (s.empty() ? "" : " ") + e.name;
		return s;
	}

	// The tree of a mount as text: "name" for devices, "name/" with its
	// children in braces for directories, "name@" for links.
	static std::string tree(struct devfs_dirent *dd)
	{
		std::string s;
		struct devfs_dirent *de;
		TAILQ_FOREACH(de, &dd->children, sibling_link) {
			if (de->flags & (DEVFS_DE_DOT | DEVFS_DE_DOTDOT | DEVFS_FOREIGN))
				continue;
			if (!s.empty())
				s += " ";
			s += std::string(de->dirent->d_name, de->dirent->d_namlen);
			if (de->flags & DEVFS_DE_HIDDEN)
				s += "(hidden)";
			if (de->dirent->d_type == DEVFS_DT_DIR)
				s += "/{" + tree(de) + "}";
			else if (de->dirent->d_type == DEVFS_DT_LNK)
				s += "@";
		}
		return s;
	}
	static std::string tree(struct mount *mp) { return tree(dm(mp)->root_dir); }

	static struct devfs_dirent *child(struct devfs_dirent *dd, const char *name)
	{
		return devfs_find(dd, name, (int)strlen(name));
	}

	static bool listed(struct cdev *dev)
	{
		struct cdev_priv *cdp;
		dev_lock();
		bool found = false;
		TAILQ_FOREACH(cdp, &cdevp_list, list_link)
			found |= &cdp->cdp_c == dev;
		dev_unlock();
		return found;
	}
};

} // namespace devfix
