// The root mount on the running kernel, in the configurations run.py boots
// for it (ktest.mountroot=1): the root comes from the candidates, the
// prompt or "vfs.root.mountfrom", devfs ends on "/dev"; then the unmount
// rules on mounts below the new root, and an unmount that meets a held
// reference. The test root type "ktroot" makes an instance of the test
// file system with "dev" and "mnt" directories; where devfs is not in the
// kernel a stand-in of the same kind with the memory disks' nodes takes
// its name.

#include "sys/filedesc.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/ktest.h"
#include "sys/linker.h"
#include "sys/callout.h"
#include "sys/conf.h"
#include "testfs.h"

namespace {

char root_from[MNAMELEN];

int kr_mount(struct mount *mp, struct thread *)
{
	if (mp->mnt_flag & MF_UPDATE)
		return 0;
	int error;
	const char *from = mp->mnt_optnew != nullptr ? vfs_getopts(mp->mnt_optnew, "from", &error)
						     : nullptr;
	if (mp->mnt_flag & MF_ROOT)
		strlcpy(root_from, from != nullptr ? from : "", sizeof(root_from));
	testfs::fs *f = testfs::newfs();
	testfs::mkdir(f, f->root, "dev");
	testfs::mkdir(f, f->root, "mnt");
	f->mp = mp;
	mp->mnt_data = f;
	vfs_getnewfsid(mp);
	if (from != nullptr)
		vfs_mountedfrom(mp, from);
	return 0;
}

int kr_unmount(struct mount *mp, int flags, struct thread *td)
{
	int error = vflush(mp, 0, (flags & MF_FORCE) ? FLUSH_FORCE : 0, td);
	if (error == 0)
		static_cast<testfs::fs *>(mp->mnt_data)->mp = nullptr;
	return error;
}

struct vfsops kr_ops = {
    .vfs_mount = kr_mount,
    .vfs_unmount = kr_unmount,
    .vfs_root = testfs::vfs_root,
    .vfs_statfs = testfs::vfs_statfs,
};
struct vfsconf kr_conf = {VFS_VERSION, "ktroot", &kr_ops, -1, 0, 0, nullptr, {}};
// The stand-in devfs: the memory disks' nodes, and the "dev" -> "/" link
// the root mount would make (the test file system makes no links itself).
int dv_mount(struct mount *mp, struct thread *)
{
	testfs::fs *f = testfs::newfs();
	static const char *const units[] = {"md0", "md1"};
	for (const char *unit : units) {
		struct cdev *dev = devfs_find(unit);
		if (dev != nullptr)
			testfs::add(f, f->root, unit, VCHR)->rdev = dev;
	}
	testfs::mklink(f, f->root, "dev", "/");
	f->mp = mp;
	mp->mnt_data = f;
	vfs_getnewfsid(mp);
	return 0;
}

// Its own table: registration fills the empty slots of each.
struct vfsops dv_ops = {
    .vfs_mount = dv_mount,
    .vfs_unmount = kr_unmount,
    .vfs_root = testfs::vfs_root,
    .vfs_statfs = testfs::vfs_statfs,
};
struct vfsconf dv_conf = {VFS_VERSION, "devfs", &dv_ops, -1, 0, 0, nullptr, {}};

void register_types()
{
	if (vfs_byname("ktroot") == nullptr)
		vfs_register(&kr_conf);
	if (vfs_byname("devfs") == nullptr)
		vfs_register(&dv_conf);
}

// The root is mounted once, by whichever case of this file runs first.
bool root_configuration()
{
	static bool mounted;
	const char *v = ktest_getenv("ktest.mountroot");
	if (v == nullptr) {
		ktest_skip("runs only in the root-mount configurations (ktest.mountroot)");
		return false;
	}
	if (!mounted) {
		mounted = true;
		register_types();
		vfs_mountroot();
	}
	return true;
}

struct mount *root_mount()
{
	struct mount *mp;
	TAILQ_FOREACH(mp, &mountlist, mnt_list)
		if (mp->mnt_flag & MF_ROOT)
			return mp;
	return nullptr;
}

// The referenced, unlocked result of looking path up, or none.
struct vnode *look(const char *path, int *errorp = nullptr)
{
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK, UIO_SYSSPACE, path, curthread);
	int error = namei(&nd);
	if (errorp != nullptr)
		*errorp = error;
	if (error != 0)
		return nullptr;
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	return nd.ni_vp;
}

struct mount *mount_on(const char *path)
{
	if (kernel_vmount(0, "fstype", "ktroot", "fspath", path, "from", "ktest", nullptr) != 0)
		return nullptr;
	return TAILQ_LAST(&mountlist, mntlist);
}

// The mount whose root path names, or none.
struct mount *mount_at(const char *path)
{
	struct vnode *vp = look(path);
	if (vp == nullptr)
		return nullptr;
	struct mount *mp = vp->v_mount;
	vrele(vp);
	return mp;
}

} // namespace

// Mounts the root as the configuration asks and checks where everything
// ended: the root first on mountlist and the process's directories on it,
// devfs last and covering "/dev", the temporary "/dev/dev" link gone.
KTEST(mountroot_mounts_the_root)
{
	if (!root_configuration())
		return;
	struct mount *mp = root_mount();
	KT_REQUIRE(mp != nullptr);
	KT_REQUIRE(rootvnode != nullptr);
	KT_CHECK(rootvnode->v_mount == mp);
	KT_CHECK(TAILQ_FIRST(&mountlist) == mp);
	KT_CHECK(mp->mnt_vnodecovered == nullptr);
	KT_CHECK_EQ(mp->mnt_flag & (MF_RDONLY | MF_ROOT | MF_NOATIME),
		    MF_RDONLY | MF_ROOT | MF_NOATIME);
	KT_CHECK_STREQ(mp->mnt_stat.f_mntonname, "/");
	printf("mountroot: root is %s from %s\n", mp->mnt_stat.f_fstypename,
	       mp->mnt_stat.f_mntfromname);
	struct filedesc *fdp = curthread->td_proc->p_fd;
	KT_CHECK(fdp->fd_cdir == rootvnode);
	KT_CHECK(fdp->fd_rdir == rootvnode);
	if (strcmp(mp->mnt_stat.f_fstypename, "ktroot") == 0) {
		const char *want = ktest_getenv("ktest.rootfrom");
		if (want != nullptr)
			KT_CHECK_STREQ(root_from, want);
	}

	struct mount *dev;
	TAILQ_FOREACH(dev, &mountlist, mnt_list)
		if (strcmp(dev->mnt_stat.f_fstypename, "devfs") == 0)
			break;
	KT_REQUIRE(dev != nullptr);
	KT_CHECK_STREQ(dev->mnt_stat.f_mntonname, "/dev");
	KT_REQUIRE(dev->mnt_vnodecovered != nullptr);
	KT_CHECK(dev->mnt_vnodecovered->v_mount == mp);
	KT_CHECK(dev->mnt_vnodecovered->v_mountedhere == dev);
	struct vnode *vp = look("/dev");
	KT_REQUIRE(vp != nullptr);
	KT_CHECK(vp->v_mount == dev);
	KT_CHECK(vp->v_vflag & VV_ROOT);
	vrele(vp);
	// The temporary link is gone (the stand-in keeps its own).
	if (dev->mnt_vfc != &dv_conf) {
		int error;
		KT_CHECK(look("/dev/dev", &error) == nullptr);
		KT_CHECK_EQ(error, ENOENT);
	}
}

// A loadable module read from the root image through the linker's file
// path: linked, its start-up steps run, and unloaded again.
extern "C" int kld_test_seq[32];
extern "C" int kld_test_nseq;
KTEST(mountroot_module_from_the_root_image)
{
	if (!root_configuration())
		return;
	const char *path = ktest_getenv("ktest.rootmodule");
	struct mount *root = root_mount();
	if (path == nullptr || root == nullptr ||
	    strcmp(root->mnt_stat.f_fstypename, "cd9660") != 0) {
		ktest_skip("the root is not the image with a module (ktest.rootmodule)");
		return;
	}
	struct thread *td = curthread;
	int seq = kld_test_nseq, fileid = -1;
	KT_REQUIRE(kern_kldload(td, path, &fileid) == 0);
	KT_CHECK_EQ(kld_test_nseq, seq + 1);
	KT_CHECK_EQ(kld_test_seq[seq], 2);
	KT_CHECK_EQ(kern_kldunload(td, fileid, 0), 0);
	KT_CHECK_EQ(kld_test_nseq, seq + 2);
	KT_CHECK_EQ(kld_test_seq[seq + 1], -2);
}

namespace {
struct busy_hold {
	struct mount *mp;
	volatile int held, release, done;
};

void busy_body(void *arg)
{
	auto *h = static_cast<busy_hold *>(arg);
	vfs_busy(h->mp, 0, nullptr, curthread);
	h->held = 1;
	while (!h->release)
		tsleep((void *)&h->release, PRI_MIN_KERN, "kthold", hz / 50);
	tsleep((void *)&h->done, PRI_MIN_KERN, "kthold", hz / 5);
	h->done = 1;
	vfs_unbusy(h->mp, curthread);
	kthread_exit(0);
}
} // namespace

// Unmounts below the root: a mount with another on top of it stays, the
// top one goes; a busy mount is refused unless forced, and a forced
// unmount waits for the busy holder.
KTEST(mountroot_unmount_rules)
{
	if (!root_configuration())
		return;
	KT_REQUIRE(root_mount() != nullptr);
	struct mount *first = mount_on("/mnt");
	KT_REQUIRE(first != nullptr);
	auto *f = static_cast<testfs::fs *>(first->mnt_data);
	struct mount *second = mount_on("/mnt");
	KT_CHECK(second != nullptr && second != first);
	if (second != nullptr) {
		KT_CHECK(second->mnt_vnodecovered->v_mount == first);
		KT_CHECK(mount_at("/mnt") == second);
		auto *f2 = static_cast<testfs::fs *>(second->mnt_data);
		// The lower one holds the upper one up.
		KT_CHECK_EQ(dounmount(first, 0, curthread), EBUSY);
		KT_CHECK_EQ(dounmount(second, 0, curthread), 0);
		testfs::destroy(f2);
	}
	KT_CHECK(mount_at("/mnt") == first);

	// Busy: an unforced unmount does not wait and leaves the mount live.
	busy_hold h = {first, 0, 0, 0};
	struct proc *p;
	KT_REQUIRE(kthread_create(busy_body, &h, &p, 0, 0, "ktbusy") == 0);
	for (int i = 0; i < 100 && !h.held; i++)
		tsleep(&h, PRI_MIN_KERN, "ktwait", hz / 50);
	KT_CHECK(h.held);
	KT_CHECK_EQ(dounmount(first, 0, curthread), EBUSY);
	KT_CHECK(!(first->mnt_kern_flag & (MKF_UNMOUNTING | MKF_UNMOUNT_FORCED)));
	KT_CHECK(mount_at("/mnt") == first);
	// Forced: it waits for the holder to let go.
	h.release = 1;
	wakeup((void *)&h.release);
	KT_CHECK_EQ(dounmount(first, MF_FORCE, curthread), 0);
	KT_CHECK(h.done);
	testfs::destroy(f);
	KT_CHECK(mount_at("/mnt") == root_mount());
}

namespace {
struct ref_drop {
	struct mount *mp;
	volatile int dropped;
};

void drop_ref(void *arg)
{
	auto *d = static_cast<ref_drop *>(arg);
	d->dropped = 1;
	vfs_rel(d->mp);
}
} // namespace

// An unmount that meets a reference someone still holds: the record is
// not freed under it; its destruction waits until the reference goes.
KTEST(mountroot_unmount_waits_for_a_held_reference)
{
	if (!root_configuration())
		return;
	KT_REQUIRE(root_mount() != nullptr);
	struct mount *mp = mount_on("/mnt");
	KT_REQUIRE(mp != nullptr);
	auto *f = static_cast<testfs::fs *>(mp->mnt_data);
	ref_drop d = {mp, 0};
	vfs_ref(mp);
	struct callout c;
	callout_init(&c, 1);
	callout_reset(&c, hz / 4, drop_ref, &d);
	KT_CHECK_EQ(dounmount(mp, 0, curthread), 0);
	KT_CHECK(d.dropped);
	callout_drain(&c);
	testfs::destroy(f);
	KT_CHECK(mount_at("/mnt") == root_mount());
}
