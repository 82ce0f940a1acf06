// The file calls on the machine, in process 0's descriptor table: opening
// and creating files, links, renames and removal over the test file
// system mounted as a temporary root, with a read-only instance on /ro
// and a file-rooted one on /fmnt.

#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/ktest.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/sysproto.h"
#include "sys/systm.h"
#include "testfs.h"

namespace {

constexpr int O_RDONLY_ = 0, O_WRONLY_ = 1, O_RDWR_ = 2, O_NONBLOCK_ = 0x4,
	      O_EXLOCK_ = 0x20, O_NOFOLLOW_ = 0x100, O_CREAT_ = 0x200, O_TRUNC_ = 0x400,
	      O_EXCL_ = 0x800;

// The test file systems as the process's root and current directory for
// one case; everything is put back and freed by the destructor.
struct Tree {
	struct thread *td = curthread;
	struct filedesc *fdp = td->td_proc->p_fd;
	struct vnode *saved[3];
	u_short saved_mask;
	testfs::fs *A, *R, *F;
	struct vnode *root;
	testfs::node *f, *d, *l, *ro_x;

	Tree()
	{
		saved[0] = fdp->fd_cdir;
		saved[1] = fdp->fd_rdir;
		saved[2] = fdp->fd_jdir;
		saved_mask = fdp->fd_cmask;
		A = testfs::newfs();
		R = testfs::newfs();
		F = testfs::newfs();
		f = testfs::mkfile(A, A->root, "f");
		d = testfs::mkdir(A, A->root, "d");
		l = testfs::mklink(A, A->root, "l", "f");
		testfs::node *ro = testfs::mkdir(A, A->root, "ro");
		testfs::node *fmnt = testfs::mkdir(A, A->root, "fmnt");
		ro_x = testfs::mkfile(R, R->root, "x");
		F->root->type = VREG;   // a mount whose root is a file
		bcopy("0123456789", f->data, 10);
		f->size = 10;
		testfs::mount_fs(A, nullptr, 0, "/");
		VFS_ROOT(A->mp, LK_EXCLUSIVE, &root, td);
		VOP_UNLOCK(root, 0, td);
		struct vnode *vp;
		testfs::vget(A->mp, ro, &vp);
		VOP_UNLOCK(vp, 0, td);
		testfs::mount_fs(R, vp, MF_RDONLY, "/ro");
		vrele(vp);
		testfs::vget(A->mp, fmnt, &vp);
		VOP_UNLOCK(vp, 0, td);
		testfs::mount_fs(F, vp, 0, "/fmnt");
		vrele(vp);
		fdp->fd_cdir = fdp->fd_rdir = root;
		fdp->fd_jdir = nullptr;
		fdp->fd_cmask = 022;
	}
	~Tree()
	{
		fdp->fd_cdir = saved[0];
		fdp->fd_rdir = saved[1];
		fdp->fd_jdir = saved[2];
		fdp->fd_cmask = saved_mask;
		vrele(root);
		testfs::destroy(F);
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
	// kern_open's descriptor, or -errno.
	int open(const char *path, int flags, int mode = 0)
	{
		int error = kern_open(td, path, UIO_SYSSPACE, flags, mode);
		return error != 0 ? -error : (int)td->td_retval[0];
	}
	int close(int fd)
	{
		struct { int fd; } a = {fd};
		return sysent[6].sy_call(td, &a);
	}
	struct file *file(int fd) { return fdp->fd_ofiles[fd]; }
};

} // namespace

KTEST(vfs_calls_table)
{
	struct {
		int number;
		int (*call)(struct thread *, void *);
		int narg;
	} rows[] = {
	    {5, open, 3},     {8, ocreat, 2},     {9, link, 2},     {10, unlink, 1},
	    {14, mknod, 3},   {57, symlink, 2},   {58, readlink, 3}, {128, rename, 2},
	    {132, mkfifo, 2}, {205, undelete, 1}, {36, sync, 0},
	};
	for (auto &r : rows) {
		KT_CHECK(sysent[r.number].sy_call == r.call);
		KT_CHECK_EQ(sysent[r.number].sy_narg, SYF_MPSAFE | r.narg);
	}
	const char *knobs[] = {"security.bsd.hardlink_check_uid",
			       "security.bsd.hardlink_check_gid"};
	for (const char *knob : knobs) {
		int v = -1;
		size_t len = sizeof(v);
		KT_CHECK_EQ(kernel_sysctlbyname(curthread, knob, &v, &len, nullptr, 0, nullptr, 0), 0);
		KT_CHECK_EQ(v, 0);
	}
}

// sync flushes every writable mount without waiting, with MF_ASYNC off
// for the flush and back after it; read-only, suspended and unmounting
// mounts are passed over; it always answers 0.
KTEST(vfs_calls_sync)
{
	Tree t;
	bool giant = mtx_owned(&Giant);
	struct mount *a = t.A->mp, *f = t.F->mp;
	a->mnt_flag |= MF_ASYNC;
	int na = t.A->syncs, nr = t.R->syncs, nf = t.F->syncs;
	KT_CHECK_EQ(sysent[36].sy_call(t.td, nullptr), 0);
	KT_CHECK_EQ(t.A->syncs, na + 1);
	KT_CHECK_EQ(t.F->syncs, nf + 1);
	KT_CHECK_EQ(t.R->syncs, nr);
	KT_CHECK_EQ(t.A->sync_wait, MNT_NOWAIT);
	KT_CHECK(!t.A->sync_async);
	KT_CHECK(a->mnt_flag & MF_ASYNC);
	KT_CHECK_EQ(a->mnt_writeopcount, 0);
	KT_CHECK_EQ(mtx_owned(&Giant), giant);

	struct {
		int kflag;
	} skips[] = {{MKF_SUSPEND}, {MKF_UNMOUNTING}};
	for (auto &k : skips) {
		MNT_ILOCK(f);
		f->mnt_kern_flag |= k.kflag;
		MNT_IUNLOCK(f);
		na = t.A->syncs;
		nf = t.F->syncs;
		KT_CHECK_EQ(sysent[36].sy_call(t.td, nullptr), 0);
		KT_CHECK_EQ(t.A->syncs, na + 1);
		KT_CHECK_EQ(t.F->syncs, nf);
		MNT_ILOCK(f);
		f->mnt_kern_flag &= ~k.kflag;
		MNT_IUNLOCK(f);
	}
	a->mnt_flag &= ~MF_ASYNC;
}

KTEST(vfs_calls_open)
{
	Tree t;
	int start = openfiles;
	bool giant = mtx_owned(&Giant);   // as the runner left it
	// Created with the mask applied and never the sticky bit.
	int fd = t.open("/new", O_WRONLY_ | O_CREAT_ | O_TRUNC_, 01777);
	KT_REQUIRE(fd >= 0);
	testfs::node *n = t.node("/new");
	KT_REQUIRE(n != nullptr);
	KT_CHECK_EQ(n->mode, 0755);
	struct file *fp = t.file(fd);
	KT_CHECK(fp->f_ops == &vnops);
	KT_CHECK_EQ(fp->f_type, DTYPE_VNODE);
	KT_CHECK_EQ(fp->f_flag, FWRITE);
	KT_CHECK_EQ(fp->f_seqcount, 1);
	KT_CHECK(fp->f_vnode->v_data == n);
	KT_CHECK_EQ(fp->f_vnode->v_writecount, 1);
	// Written through the file's operations.
	char text[] = "abc";
	struct iovec iov = {text, 3};
	struct uio uio = {&iov, 1, 0, 3, UIO_SYSSPACE, UIO_WRITE, t.td};
	KT_CHECK_EQ(fo_write(fp, &uio, t.td->td_ucred, 0, t.td), 0);
	KT_CHECK_EQ(n->size, 3);
	KT_CHECK_EQ(fp->f_offset, 3);
	KT_CHECK_EQ(t.close(fd), 0);
	KT_CHECK_EQ(openfiles, start);

	// An existing file truncated on a read-only open.
	fd = t.open("/f", O_RDONLY_ | O_TRUNC_);
	KT_REQUIRE(fd >= 0);
	KT_CHECK_EQ(t.f->size, 0);
	KT_CHECK_EQ(t.file(fd)->f_flag, FREAD);
	KT_CHECK_EQ(t.close(fd), 0);

	struct {
		const char *path;
		int flags;
		int error;
	} rows[] = {
	    {"/f", 3, EINVAL},                             // no such access mode
	    {"/f", O_WRONLY_ | O_CREAT_ | O_EXCL_, EEXIST},
	    {"/l", O_RDONLY_ | O_NOFOLLOW_, EMLINK},
	    {"/d", O_RDWR_, EISDIR},
	    {"/none", O_RDONLY_, ENOENT},
	    {"/ro/new", O_WRONLY_ | O_CREAT_, EROFS},      // the lookup refuses
	    {"/ro/x", O_WRONLY_, EROFS},                   // the file system does
	    {"/ro/x", O_RDONLY_ | O_TRUNC_, EROFS},
	};
	for (auto &r : rows) {
		KT_CHECK_EQ(t.open(r.path, r.flags, 0644), -r.error);
		KT_CHECK_EQ(openfiles, start);   // no descriptor left behind
		KT_CHECK_EQ(mtx_owned(&Giant), giant);
	}
	fd = t.open("/ro/x", O_RDONLY_);
	KT_CHECK(fd >= 0);
	if (fd >= 0)
		KT_CHECK_EQ(t.close(fd), 0);
}

KTEST(vfs_calls_open_locks)
{
	Tree t;
	int start = openfiles;
	int a = t.open("/f", O_RDONLY_ | O_EXLOCK_ | O_NONBLOCK_);
	KT_REQUIRE(a >= 0);
	KT_CHECK(t.file(a)->f_flag & FHASLOCK);
	// A second exclusive opener does not wait: refused, its descriptor gone.
	KT_CHECK_EQ(t.open("/f", O_RDONLY_ | O_EXLOCK_ | O_NONBLOCK_), -EAGAIN);
	KT_CHECK_EQ(openfiles, start + 1);
	// The last close lets the lock go.
	KT_CHECK_EQ(t.close(a), 0);
	int b = t.open("/f", O_RDONLY_ | O_EXLOCK_ | O_NONBLOCK_);
	KT_CHECK(b >= 0);
	if (b >= 0)
		KT_CHECK_EQ(t.close(b), 0);
	KT_CHECK(t.f->lockf == nullptr);
}

KTEST(vfs_calls_names)
{
	Tree t;
	struct thread *td = t.td;
	bool giant = mtx_owned(&Giant);   // as the runner left it
	// Success paths.
	KT_CHECK_EQ(kern_link(td, "/f", "/d/g", UIO_SYSSPACE), 0);
	KT_CHECK(t.node("/d/g") == t.f);
	KT_CHECK_EQ(t.f->nlink, 2);
	KT_CHECK_EQ(kern_rename(td, "/d/g", "/h", UIO_SYSSPACE), 0);
	KT_CHECK(t.node("/d/g") == nullptr);
	KT_CHECK(t.node("/h") == t.f);
	KT_CHECK_EQ(kern_unlink(td, "/h", UIO_SYSSPACE), 0);
	KT_CHECK(t.node("/h") == nullptr);
	KT_CHECK_EQ(t.f->nlink, 1);
	KT_CHECK_EQ(kern_mkfifo(td, "/p", UIO_SYSSPACE, 01666), 0);
	KT_CHECK(t.node("/p") != nullptr && t.node("/p")->mode == 01644);
	KT_CHECK_EQ(kern_symlink(td, "f", "/s", UIO_SYSSPACE), 0);
	char buf[8] = {};
	KT_CHECK_EQ(kern_readlink(td, "/s", UIO_SYSSPACE, buf, UIO_SYSSPACE, sizeof(buf)), 0);
	KT_CHECK_EQ(td->td_retval[0], 1);
	KT_CHECK_STREQ(buf, "f");

	// Error cases.
	struct {
		int op;   // 0 link, 1 rename, 2 unlink, 3 mkfifo, 4 symlink
		const char *a, *b;
		int error;
	} rows[] = {
	    {0, "/ro/x", "/ro/y", EROFS},
	    {1, "/ro/x", "/ro/y", EROFS},
	    {2, "/ro/x", nullptr, EROFS},
	    {3, "/ro/p", nullptr, EROFS},
	    {4, "x", "/ro/s", EROFS},
	    {0, "/f", "/d", EEXIST},
	    {3, "/f", nullptr, EEXIST},
	    {4, "x", "/f", EEXIST},
	    {0, "/d", "/d2", EPERM},
	    {1, "/f", "/d", EISDIR},
	    {1, "/d", "/f", ENOTDIR},
	    {1, "/d", "/d/x", EINVAL},
	    {2, "/d", nullptr, EPERM},
	    {2, "/fmnt", nullptr, EBUSY},
	    {0, "/f", "/fmnt/x", ENOTDIR},
	};
	for (auto &r : rows) {
		int error = -1;
		switch (r.op) {
		case 0: error = kern_link(td, r.a, r.b, UIO_SYSSPACE); break;
		case 1: error = kern_rename(td, r.a, r.b, UIO_SYSSPACE); break;
		case 2: error = kern_unlink(td, r.a, UIO_SYSSPACE); break;
		case 3: error = kern_mkfifo(td, r.a, UIO_SYSSPACE, 0600); break;
		case 4: error = kern_symlink(td, r.a, r.b, UIO_SYSSPACE); break;
		}
		KT_CHECK_EQ(error, r.error);
		KT_CHECK_EQ(mtx_owned(&Giant), giant);
	}
	KT_CHECK(t.node("/ro/x") == t.ro_x);
	KT_CHECK_EQ(t.ro_x->nlink, 1);
	KT_CHECK(t.node("/d") == t.d);
}
