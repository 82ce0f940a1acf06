#pragma once
// A process with a descriptor table whose directories lie on in-memory
// test file systems, for the path-lookup and name-cache tests.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fake_threads.h"
#include "fakes.h"
#include "vnode_fixture.h"
#include "../kernel/testfs.h"

#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/ucred.h"

struct NameiFixture : ::testing::Test {
	struct thread *td = nullptr;
	struct filedesc fd{};
	std::vector<testfs::fs *> instances;  // in mount order
	testfs::fs *A = nullptr;              // the top file system
	struct vnode *rootA = nullptr;        // its root, referenced

	void SetUp() override
	{
		fake::reset();
		fake::locks_reset();
		while (mtx_owned(&Giant))
			mtx_unlock(&Giant);
		vfs_core_once();
		desiredvnodes = 1000000;  // never wait for the reclaimer here
		wantfreevnodes = 1000000;
		td = curthread;
		td->td_ucred = crget();
		mtx_init(&fd.fd_mtx, "filedesc structure", nullptr, MTX_DEF);
		td->td_proc->p_fd = &fd;
		A = fresh();
		testfs::mount_fs(A, nullptr, 0, "/");
		rootA = root_of(A);
		set_dirs(rootA, rootA, nullptr);
	}

	void TearDown() override
	{
		set_dirs(nullptr, nullptr, nullptr);
		rootvnode = nullptr;
		if (rootA != nullptr)
			vrele(rootA);
		for (auto it = instances.rbegin(); it != instances.rend(); ++it)
			testfs::destroy(*it);
		td->td_proc->p_fd = nullptr;
		mtx_destroy(&fd.fd_mtx);
		crfree(td->td_ucred);
		td->td_ucred = nullptr;
		EXPECT_FALSE(mtx_owned(&Giant));
	}

	testfs::fs *fresh()
	{
		testfs::fs *f = testfs::newfs();
		instances.push_back(f);
		return f;
	}

	// The referenced, unlocked root vnode of a mounted instance.
	struct vnode *root_of(testfs::fs *f)
	{
		struct vnode *vp;
		EXPECT_EQ(VFS_ROOT(f->mp, LK_EXCLUSIVE, &vp, td), 0);
		VOP_UNLOCK(vp, 0, td);
		return vp;
	}

	// The referenced, unlocked vnode of node n of instance f.
	struct vnode *vnode_of(testfs::fs *f, testfs::node *n)
	{
		struct vnode *vp;
		EXPECT_EQ(testfs::vget(f->mp, n, &vp), 0);
		VOP_UNLOCK(vp, 0, td);
		return vp;
	}

	// Current, root and jail directories; each slot holds one reference.
	void set_dirs(struct vnode *cdir, struct vnode *rdir, struct vnode *jdir)
	{
		for (struct vnode **slot : {&fd.fd_cdir, &fd.fd_rdir, &fd.fd_jdir}) {
			if (*slot != nullptr)
				vrele(*slot);
		}
		fd.fd_cdir = cdir;
		fd.fd_rdir = rdir;
		fd.fd_jdir = jdir;
		for (struct vnode *vp : {cdir, rdir, jdir})
			if (vp != nullptr)
				vref(vp);
	}

	// Looks path up; on success *found is the result's node (none for a
	// name that may be created) and *dir the parent's when one was asked
	// for. Everything namei handed out is released again.
	int resolve(const char *path, u_long op, u_long flags, testfs::node **found,
		    testfs::node **dir = nullptr)
	{
		struct nameidata nd;
		NDINIT(&nd, op, flags, UIO_SYSSPACE, path, td);
		int error = namei(&nd);
		EXPECT_FALSE(mtx_owned(&Giant)) << path;
		*found = nullptr;
		if (dir != nullptr)
			*dir = nullptr;
		if (error != 0) {
			EXPECT_EQ(nd.ni_vp, nullptr);
			return error;
		}
		if (nd.ni_vp != nullptr)
			*found = static_cast<testfs::node *>(nd.ni_vp->v_data);
		if (dir != nullptr && nd.ni_dvp != nullptr)
			*dir = static_cast<testfs::node *>(nd.ni_dvp->v_data);
		NDFREE(&nd, 0);
		return 0;
	}
};
