// Path lookup on the running kernel: two mounted instances of the test
// file system, resolved through namei and the name cache, and the current
// directory named back by __getcwd.

#include "sys/filedesc.h"
#include "sys/ktest.h"
#include "sys/sysctl.h"
#include "testfs.h"

KTEST(vfs_lookup_across_mounts_and_the_cache)
{
	struct thread *td = curthread;
	struct filedesc *fdp = td->td_proc->p_fd;
	KT_REQUIRE(fdp != nullptr);
	struct vnode *saved[3] = {fdp->fd_cdir, fdp->fd_rdir, fdp->fd_jdir};

	testfs::fs *A = testfs::newfs(), *B = testfs::newfs();
	testfs::node *a = testfs::mkdir(A, A->root, "a");
	testfs::node *mnt = testfs::mkdir(A, a, "mnt");
	testfs::mklink(A, A->root, "toa", "/a");
	testfs::node *x = testfs::mkfile(B, B->root, "x");
	testfs::mount_fs(A, nullptr, 0, "/");
	struct vnode *root, *mv;
	KT_CHECK_EQ(VFS_ROOT(A->mp, LK_EXCLUSIVE, &root, td), 0);
	VOP_UNLOCK(root, 0, td);
	KT_CHECK_EQ(testfs::vget(A->mp, mnt, &mv), 0);
	VOP_UNLOCK(mv, 0, td);
	testfs::mount_fs(B, mv, 0, "/a/mnt");
	vrele(mv);
	fdp->fd_cdir = fdp->fd_rdir = root;
	fdp->fd_jdir = nullptr;

	struct {
		const char *path;
		int error;
		testfs::node *want;
	} rows[] = {
	    {"/toa/mnt/x", 0, x},  {"a/mnt/x/", ENOTDIR, nullptr},
	    {"a/mnt/../mnt/x", 0, x}, {"a/mnt/..", 0, a},
	    {"toa/mnt/x", 0, x},
	};
	int searches = A->lookups + B->lookups;
	for (int pass = 0; pass < 2; pass++) {
		for (auto &r : rows) {
			struct nameidata nd;
			NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK, UIO_SYSSPACE, r.path, td);
			int error = namei(&nd);
			KT_CHECK_EQ(error, r.error);
			if (error == 0) {
				KT_CHECK(nd.ni_vp->v_data == r.want);
				vrele(nd.ni_vp);
			}
		}
		if (pass == 0)
			searches = A->lookups + B->lookups;
	}
	// The second pass was answered by the cache.
	KT_CHECK_EQ(A->lookups + B->lookups, searches);

	// A failing lookup gives back every reference and lock it took, also
	// when the root of the mount it crosses into cannot be had: checked
	// here, before the forced unmounts would hide a leak.
	struct vnode *av;
	KT_CHECK_EQ(testfs::vget(A->mp, a, &av), 0);
	VOP_UNLOCK(av, 0, td);
	struct {
		const char *path;
		struct vnode *cwd;
		int root_error;  // of B
		int error;
	} failing[] = {
	    {"a/mnt/x/", root, 0, ENOTDIR}, {"a/none", root, 0, ENOENT},
	    {"a/mnt/x", root, EIO, EIO},    {"/a/mnt", root, EIO, EIO},
	    {"mnt", av, EIO, EIO},          {".", mv, EIO, EIO},
	    {"./.", mv, EIO, EIO},          {"..", mv, 0, 0},
	};
	struct vnode *watched[] = {root, av, mv};
	for (auto &r : failing) {
		int refs[3];
		for (int i = 0; i < 3; i++)
			refs[i] = vrefcnt(watched[i]);
		fdp->fd_cdir = r.cwd;
		B->root_error = r.root_error;
		struct nameidata nd;
		NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK, UIO_SYSSPACE, r.path, td);
		int error = namei(&nd);
		KT_CHECK_EQ(error, r.error);
		if (error == 0)
			vrele(nd.ni_vp);
		for (int i = 0; i < 3; i++) {
			KT_CHECK_EQ(vrefcnt(watched[i]), refs[i]);
			KT_CHECK_EQ(VOP_ISLOCKED(watched[i], nullptr), 0);
			if (vrefcnt(watched[i]) != refs[i] || VOP_ISLOCKED(watched[i], nullptr))
				printf("  %s: vnode %d has %d uses (was %d), lock %d\n", r.path,
				       i, vrefcnt(watched[i]), refs[i],
				       VOP_ISLOCKED(watched[i], nullptr));
		}
	}
	B->root_error = 0;
	fdp->fd_cdir = root;
	vrele(av);

	struct vnode *bv;
	KT_CHECK_EQ(VFS_ROOT(B->mp, LK_EXCLUSIVE, &bv, td), 0);
	VOP_UNLOCK(bv, 0, td);
	fdp->fd_cdir = bv;
	char buf[64];
	KT_CHECK_EQ(kern___getcwd(td, (u_char *)buf, UIO_SYSSPACE, sizeof(buf)), 0);
	KT_CHECK_STREQ(buf, "/a/mnt");
	vrele(bv);

	fdp->fd_cdir = saved[0];
	fdp->fd_rdir = saved[1];
	fdp->fd_jdir = saved[2];
	vrele(root);
	testfs::destroy(B);
	testfs::destroy(A);
}

KTEST(vfs_lookup_and_cache_knobs)
{
	struct thread *td = curthread;
	struct {
		const char *name;
		long want;  // -1: only present
		size_t size;
	} rows[] = {
	    {"debug.mpsafevfs", 1, sizeof(int)},     {"vfs.lookup_shared", 0, sizeof(int)},
	    {"debug.vfscache", 1, sizeof(int)},      {"debug.ncnegfactor", 16, sizeof(u_long)},
	    {"debug.busyprt", 0, sizeof(int)},       {"debug.disablecwd", 0, sizeof(int)},
	    {"debug.vnsize", (long)sizeof(struct vnode), sizeof(int)},
	    {"debug.hashstat.nchash", -1, 4 * sizeof(int)},
	    {"vfs.cache.nchstats", -1, 32},
	};
	for (auto &r : rows) {
		long buf[8] = {};
		size_t len = sizeof(buf);
		KT_CHECK_EQ(kernel_sysctlbyname(td, r.name, buf, &len, nullptr, 0, &len, 0), 0);
		KT_CHECK_EQ(len, r.size);
		if (r.want >= 0)
			KT_CHECK_EQ(r.size == sizeof(int) ? (long)*(int *)buf : buf[0], r.want);
	}
	// The chain lengths: one int per bucket, buckets a power of two.
	int st[4];
	size_t len = sizeof(st);
	KT_CHECK_EQ(kernel_sysctlbyname(td, "debug.hashstat.nchash", st, &len, nullptr, 0,
					nullptr, 0), 0);
	KT_CHECK(st[0] > 0 && (st[0] & (st[0] - 1)) == 0);
	KT_CHECK(st[1] <= st[0]);
}

KTEST(vfs_type_lookup_with_loading)
{
	struct thread *td = curthread;
	int error = -1;
	testfs::registered();
	KT_CHECK(vfs_byname_kld("testfs", td, &error) == &testfs::conf);
	// Nothing to load it from: no such type.
	KT_CHECK(vfs_byname_kld("nosuchfs", td, &error) == nullptr);
	KT_CHECK_EQ(error, ENODEV);
}
