// Directories made, removed and entered, and status by path, on the
// machine: the calls in process 0's descriptor table over the test file
// system mounted as a temporary root, with a read-only instance on /ro.

#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/ktest.h"
#include "sys/proc.h"
#include "sys/stat.h"
#include "sys/syscall.h"
#include "sys/sysent.h"
#include "sys/sysproto.h"
#include "sys/systm.h"
#include "testfs.h"

namespace {

struct DirTree {
	struct thread *td = curthread;
	struct filedesc *fdp = td->td_proc->p_fd;
	struct vnode *saved[3];
	u_short saved_mask;
	testfs::fs *A, *R;
	struct vnode *root;
	testfs::node *f, *d;

	DirTree()
	{
		saved[0] = fdp->fd_cdir;
		saved[1] = fdp->fd_rdir;
		saved[2] = fdp->fd_jdir;
		saved_mask = fdp->fd_cmask;
		A = testfs::newfs();
		R = testfs::newfs();
		f = testfs::mkfile(A, A->root, "f");
		d = testfs::mkdir(A, A->root, "d");
		d->mode = 0755;
		A->root->mode = 0755;
		testfs::mklink(A, A->root, "l", "d");
		testfs::node *ro = testfs::mkdir(A, A->root, "ro");
		testfs::mkdir(R, R->root, "x");
		testfs::mount_fs(A, nullptr, 0, "/");
		VFS_ROOT(A->mp, LK_EXCLUSIVE, &root, td);
		VOP_UNLOCK(root, 0, td);
		struct vnode *vp;
		testfs::vget(A->mp, ro, &vp);
		VOP_UNLOCK(vp, 0, td);
		testfs::mount_fs(R, vp, MF_RDONLY, "/ro");
		vrele(vp);
		vref(root);
		fdp->fd_cdir = root;
		fdp->fd_rdir = root;
		fdp->fd_jdir = nullptr;
		fdp->fd_cmask = 022;
	}
	~DirTree()
	{
		// The current directory may have moved: its reference goes.
		vrele(fdp->fd_cdir);
		fdp->fd_cdir = saved[0];
		fdp->fd_rdir = saved[1];
		fdp->fd_jdir = saved[2];
		fdp->fd_cmask = saved_mask;
		vrele(root);
		testfs::destroy(R);
		testfs::destroy(A);
	}
	testfs::node *node(const char *path)
	{
		struct nameidata nd;
		NDINIT(&nd, NAMEI_LOOKUP, 0, UIO_SYSSPACE, path, td);
		if (namei(&nd) != 0)
			return nullptr;
		auto *n = static_cast<testfs::node *>(nd.ni_vp->v_data);
		vrele(nd.ni_vp);
		return n;
	}
	testfs::node *cwd() { return static_cast<testfs::node *>(fdp->fd_cdir->v_data); }
};

} // namespace

KTEST(vfs_dirs_table)
{
	struct {
		int number;
		int narg;
	} rows[] = {
	    {SYS_stat, 2},  {SYS_lstat, 2}, {SYS_mkdir, 2},         {SYS_rmdir, 1},
	    {SYS_chdir, 1}, {SYS_fchdir, 1}, {SYS_getdirentries, 4}, {SYS_getdents, 3},
	};
	for (auto &r : rows) {
		KT_CHECK(sysent[r.number].sy_call != (sy_call_t *)nosys);
		KT_CHECK_EQ(sysent[r.number].sy_narg, SYF_MPSAFE | r.narg);
	}
	KT_CHECK(sysent[SYS_mkdir].sy_call == mkdir);
	KT_CHECK(sysent[SYS_chdir].sy_call == chdir);
}

KTEST(vfs_dirs_mkdir_rmdir)
{
	DirTree t;
	struct thread *td = t.td;
	bool giant = mtx_owned(&Giant);
	// The mask applies and set-id and sticky bits never do.
	KT_CHECK_EQ(kern_mkdir(td, "/n", UIO_SYSSPACE, 07777), 0);
	testfs::node *n = t.node("/n");
	KT_REQUIRE(n != nullptr);
	KT_CHECK_EQ(n->type, VDIR);
	KT_CHECK_EQ(n->mode, 0755);
	// A trailing slash names the directory without it.
	KT_CHECK_EQ(kern_mkdir(td, "/d/m/", UIO_SYSSPACE, 0700), 0);
	KT_CHECK(t.node("/d/m") != nullptr && t.node("/d/m")->mode == 0700);
	struct {
		int op;   // 0 mkdir, 1 rmdir
		const char *path;
		int error;
	} rows[] = {
	    {0, "/n", EEXIST},       {0, "/f", EEXIST},      {0, "/ro/y", EROFS},
	    {0, "/none/y", ENOENT},  {1, "/f", ENOTDIR},     {1, "/d/.", EINVAL},
	    {1, "/ro", EBUSY},       {1, "/ro/x", EROFS},    {1, "/none", ENOENT},
	    {1, "/d", ENOTEMPTY},
	};
	for (auto &r : rows) {
		int error = r.op == 0 ? kern_mkdir(td, r.path, UIO_SYSSPACE, 0755)
				      : kern_rmdir(td, r.path, UIO_SYSSPACE);
		KT_CHECK_EQ(error, r.error);
		KT_CHECK_EQ(mtx_owned(&Giant), giant);
	}
	KT_CHECK_EQ(kern_rmdir(td, "/d/m", UIO_SYSSPACE), 0);
	KT_CHECK(t.node("/d/m") == nullptr);
	KT_CHECK_EQ(kern_rmdir(td, "/n", UIO_SYSSPACE), 0);
	KT_CHECK(t.node("/n") == nullptr);
	KT_CHECK_EQ(kern_rmdir(td, "/n", UIO_SYSSPACE), ENOENT);
}

KTEST(vfs_dirs_chdir_and_stat)
{
	DirTree t;
	struct thread *td = t.td;
	KT_CHECK_EQ(kern_chdir(td, "/d", UIO_SYSSPACE), 0);
	KT_CHECK(t.cwd() == t.d);
	// Relative names start there now.
	struct stat sb;
	KT_CHECK_EQ(kern_stat(td, "../f", UIO_SYSSPACE, &sb), 0);
	KT_CHECK_EQ(sb.st_ino, t.f->ino);
	KT_CHECK_EQ(kern_chdir(td, "..", UIO_SYSSPACE), 0);
	KT_CHECK(t.cwd() == t.A->root);
	// Through a link; failures leave the directory alone.
	KT_CHECK_EQ(kern_chdir(td, "l", UIO_SYSSPACE), 0);
	KT_CHECK(t.cwd() == t.d);
	KT_CHECK_EQ(kern_chdir(td, "/f", UIO_SYSSPACE), ENOTDIR);
	KT_CHECK_EQ(kern_chdir(td, "/none", UIO_SYSSPACE), ENOENT);
	KT_CHECK(t.cwd() == t.d);
	// A directory without search permission for an ordinary user.
	t.d->mode = 0700;
	struct ucred *saved = td->td_ucred;
	td->td_ucred = crdup(saved);
	td->td_ucred->cr_uid = 1001;
	KT_CHECK_EQ(kern_chdir(td, "/d", UIO_SYSSPACE), EACCES);
	crfree(td->td_ucred);
	td->td_ucred = saved;
	// stat follows the link, lstat does not.
	KT_CHECK_EQ(kern_stat(td, "/l", UIO_SYSSPACE, &sb), 0);
	KT_CHECK_EQ(sb.st_ino, t.d->ino);
	KT_CHECK_EQ(sb.st_mode & 0170000, 0040000);
	KT_CHECK_EQ(kern_lstat(td, "/l", UIO_SYSSPACE, &sb), 0);
	KT_CHECK_EQ(sb.st_mode & 0170000, 0120000);
	memset(&sb, 0x5a, sizeof(sb));
	KT_CHECK_EQ(kern_stat(td, "/none", UIO_SYSSPACE, &sb), ENOENT);
	KT_CHECK_EQ(sb.st_ino, 0x5a5a5a5au);   // untouched on failure
}
