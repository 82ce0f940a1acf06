// devfs on the running kernel, mounted as the root mount mounts it
// (vfs_mount_alloc and the type's mount operation): the nodes GEOM and a
// memory disk made, found and listed; a clone handler that makes a node
// inside a lookup; the last-close rule with and without close tracking;
// reads through a descriptor after the node was revoked.

#include "fs/devfs/devfs.h"
#include "fs/devfs/devfs_int.h"
#include "geom/geom.h"
#include "geom/geom_vfs.h"
#include "sys/conf.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/mdioctl.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "vm/vm_object.h"

extern "C" int mdctlioctl(struct cdev *, u_long, caddr_t, int, struct thread *);
extern "C" int devfs_read_f(struct file *fp, struct uio *uio,
			    struct ucred *cred, int flags, struct thread *td);

namespace {

// A devfs mount that the process's root and current directory point at
// while it lives.
struct DevMount {
	struct mount *mp = nullptr;
	struct vnode *root = nullptr;
	struct vnode *saved[3];
	int error;

	DevMount()
	{
		struct thread *td = curthread;
		struct vfsconf *vfsp = vfs_byname("devfs");
		error = ENODEV;
		if (vfsp == nullptr)
			return;
		vfs_mount_alloc(nullptr, vfsp, "/dev", td, &mp);
		error = mp->mnt_op->vfs_mount(mp, td);
		if (error != 0) {
			vfs_mount_destroy(mp, td);
			mp = nullptr;
			return;
		}
		mtx_lock(&mountlist_mtx);
		TAILQ_INSERT_TAIL(&mountlist, mp, mnt_list);
		mtx_unlock(&mountlist_mtx);
		vfs_unbusy(mp, td);
		error = VFS_ROOT(mp, LK_EXCLUSIVE, &root, td);
		if (error != 0)
			return;
		VOP_UNLOCK(root, 0, td);
		struct filedesc *fdp = td->td_proc->p_fd;
		saved[0] = fdp->fd_cdir;
		saved[1] = fdp->fd_rdir;
		saved[2] = fdp->fd_jdir;
		fdp->fd_cdir = fdp->fd_rdir = root;
		fdp->fd_jdir = nullptr;
	}

	~DevMount()
	{
		struct thread *td = curthread;
		if (root != nullptr) {
			struct filedesc *fdp = td->td_proc->p_fd;
			fdp->fd_cdir = saved[0];
			fdp->fd_rdir = saved[1];
			fdp->fd_jdir = saved[2];
			vrele(root);
		}
		if (mp != nullptr && dounmount(mp, 0, td) != 0)
			printf("devfs test: unmount failed\n");
	}

	// The locked, referenced vnode of path.
	static int lookup(const char *path, struct vnode **vpp)
	{
		struct nameidata nd;
		NDINIT(&nd, NAMEI_LOOKUP, LOCKRESULT, UIO_SYSSPACE, path, curthread);
		int error = namei(&nd);
		*vpp = nd.ni_vp;
		NDFREE(&nd, NDFREE_ONLY_PATHBUF);
		return error;
	}

	// Whether the root directory lists name.
	bool lists(const char *name)
	{
		static char buf[8192];
		struct iovec iov = {buf, sizeof(buf)};
		struct uio uio = {&iov, 1, 0, (int)sizeof(buf), UIO_SYSSPACE, UIO_READ,
				  curthread};
		int eof = 0;
		if (VOP_READDIR(root, &uio, curthread->td_ucred, &eof, nullptr,
				nullptr) != 0)
			return false;
		size_t used = sizeof(buf) - (size_t)uio.uio_resid;
		for (size_t p = 0; p < used;) {
			auto *dp = (struct dirent *)(buf + p);
			if (strlen(name) == dp->d_namlen &&
			    memcmp(dp->d_name, name, dp->d_namlen) == 0)
				return true;
			p += dp->d_reclen;
		}
		return false;
	}
};

int md(u_long cmd, struct md_ioctl *m)
{
	return mdctlioctl(nullptr, cmd, (caddr_t)m, FREAD | FWRITE, curthread);
}

} // namespace

KTEST(devfs_shows_the_nodes_geom_and_md_made)
{
	DevMount m;
	KT_REQUIRE(m.error == 0);
	struct thread *td = curthread;
	KT_CHECK(m.root->v_vflag & VV_ROOT);
	KT_CHECK_EQ(m.root->v_type, VDIR);
	KT_CHECK_STREQ(m.mp->mnt_stat.f_mntfromname, "devfs");

	g_waitidle();
	struct md_ioctl a;
	memset(&a, 0, sizeof(a));
	a.md_type = MD_TYPE_MALLOC;
	a.md_mediasize = 4096;
	a.md_options = MD_AUTOUNIT;
	KT_REQUIRE(md(MDCTL_ATTACH, &a) == 0);
	g_waitidle();
	char name[16];
	snprintf(name, sizeof(name), "md%u", a.md_unit);

	// The control node and the new disk, by name and in the listing.
	const char *names[] = {"mdctl", name};
	for (const char *n : names) {
		char path[24];
		snprintf(path, sizeof(path), "/%s", n);
		struct vnode *vp;
		KT_CHECK_EQ(DevMount::lookup(path, &vp), 0);
		if (vp != nullptr) {
			KT_CHECK_EQ(vp->v_type, VCHR);
			KT_CHECK(vp->v_rdev != nullptr &&
				 strcmp(vp->v_rdev->si_name, n) == 0);
			struct vattr va;
			KT_CHECK_EQ(VOP_GETATTR(vp, &va, td->td_ucred, td), 0);
			KT_CHECK_EQ(va.va_rdev, dev2udev(vp->v_rdev));
			vput(vp);
		}
		KT_CHECK(m.lists(n));
	}
	struct vnode *vp;
	KT_CHECK_EQ(DevMount::lookup("/nosuchdev", &vp), ENOENT);

	// A file system opening the disk gives its node pages of the medium's
	// size; reclaiming the node destroys them.
	char dpath[24];
	snprintf(dpath, sizeof(dpath), "/%s", name);
	KT_REQUIRE(DevMount::lookup(dpath, &vp) == 0);
	struct g_consumer *cp = nullptr;
	g_topology_lock();
	int error = g_vfs_open(vp, &cp, "ktdevfs", 0);
	g_topology_unlock();
	KT_CHECK_EQ(error, 0);
	vm_object_t obj = vp->v_object;
	KT_CHECK(obj != nullptr && obj->size == 1 && obj->handle == vp);
	if (error == 0) {
		g_topology_lock();
		g_vfs_close(cp, td);
		g_topology_unlock();
	}
	g_waitidle();
	vgone(vp);
	KT_CHECK(vp->v_object == nullptr);
	vput(vp);

	// Detached: gone at the mount's next look.
	struct md_ioctl d;
	memset(&d, 0, sizeof(d));
	d.md_unit = a.md_unit;
	g_waitidle();
	KT_CHECK_EQ(md(MDCTL_DETACH, &d), 0);
	g_waitidle();
	KT_CHECK(!m.lists(name));
	char path[24];
	snprintf(path, sizeof(path), "/%s", name);
	KT_CHECK_EQ(DevMount::lookup(path, &vp), ENOENT);
}

namespace {

struct cdevsw clone_sw = {.d_version = D_VERSION, .d_name = "kclone"};
int clone_makes, clone_later_calls, clone_later_filled;

void clone_maker(void *, struct ucred *, char *name, int namelen,
		 struct cdev **dev)
{
	int unit;
	if (*dev != nullptr || namelen > 10 ||
	    dev_stdclone(name, nullptr, "kclone", &unit) != 1)
		return;
	*dev = make_dev(&clone_sw, unit2minor(unit), 0, 0, 0600, "kclone%d", unit);
	if (*dev != nullptr) {
		dev_ref(*dev);
		clone_makes++;
	}
}

// Registered after the maker: still called, and must leave the slot be.
void clone_later(void *, struct ucred *, char *, int, struct cdev **dev)
{
	clone_later_calls++;
	if (*dev != nullptr)
		clone_later_filled++;
}

} // namespace

KTEST(devfs_clone_handler_makes_a_node_inside_a_lookup)
{
	DevMount m;
	KT_REQUIRE(m.error == 0);
	eventhandler_tag t1 = EVENTHANDLER_REGISTER(dev_clone, clone_maker, nullptr, 1000);
	eventhandler_tag t2 = EVENTHANDLER_REGISTER(dev_clone, clone_later, nullptr, 2000);
	clone_makes = clone_later_calls = clone_later_filled = 0;

	struct vnode *vp;
	KT_CHECK_EQ(DevMount::lookup("/kclone7", &vp), 0);
	if (vp != nullptr) {
		KT_CHECK(vp->v_rdev != nullptr &&
			 strcmp(vp->v_rdev->si_name, "kclone7") == 0);
		vput(vp);
	}
	KT_CHECK_EQ(clone_makes, 1);
	KT_CHECK_EQ(clone_later_calls, 1);
	KT_CHECK_EQ(clone_later_filled, 1);
	KT_CHECK(m.lists("kclone7"));
	// Found now without asking the handlers.
	KT_CHECK_EQ(DevMount::lookup("/kclone7", &vp), 0);
	if (vp != nullptr)
		vput(vp);
	KT_CHECK_EQ(clone_later_calls, 1);

	// A name no handler knows, and one longer than a device name can be
	// (63 characters), which never reaches them.
	KT_CHECK_EQ(DevMount::lookup("/kclonex", &vp), ENOENT);
	KT_CHECK_EQ(clone_later_calls, 2);
	char longname[80];
	longname[0] = '/';
	memset(longname + 1, 'k', 64);
	longname[65] = '\0';
	KT_CHECK_EQ(DevMount::lookup(longname, &vp), ENOENT);
	KT_CHECK_EQ(clone_later_calls, 2);
	KT_CHECK_EQ(clone_makes, 1);

	EVENTHANDLER_DEREGISTER(dev_clone, t2);
	EVENTHANDLER_DEREGISTER(dev_clone, t1);
	struct cdev *dev = devfs_find("kclone7");
	KT_CHECK(dev != nullptr);
	if (dev != nullptr)
		destroy_dev(dev); // the lookup dropped the maker's reference
}

namespace {

int tr_opens, tr_closes, tr_reads;

int tr_open(struct cdev *, int, int, struct thread *)
{
	tr_opens++;
	return 0;
}
int tr_close(struct cdev *, int, int, struct thread *)
{
	tr_closes++;
	return 0;
}
int tr_read(struct cdev *, struct uio *uio, int)
{
	tr_reads++;
	return uiomove((void *)"dev", uio->uio_resid < 3 ? uio->uio_resid : 3, uio);
}

struct cdevsw tr_plain = {.d_version = D_VERSION, .d_name = "ktr",
			  .d_open = tr_open, .d_close = tr_close, .d_read = tr_read};
struct cdevsw tr_track = {.d_version = D_VERSION, .d_flags = D_TRACKCLOSE,
			  .d_name = "ktrk", .d_open = tr_open,
			  .d_close = tr_close, .d_read = tr_read};

int read_through(struct file *fp, char *buf, int len)
{
	struct iovec iov = {buf, (size_t)len};
	struct uio uio = {&iov, 1, 0, len, UIO_SYSSPACE, UIO_READ, curthread};
	return devfs_read_f(fp, &uio, curthread->td_ucred, 0, curthread);
}

} // namespace

// Two users of one node: the driver hears the last close only, unless it
// tracks closes; a revoked node always tells it.
KTEST(devfs_last_close_rule_and_revoke)
{
	DevMount m;
	KT_REQUIRE(m.error == 0);
	struct thread *td = curthread;
	struct {
		struct cdevsw *sw;
		const char *name;
		int closes_after_first;
	} rows[] = {{&tr_plain, "ktr0", 0}, {&tr_track, "ktrk0", 1}};
	for (auto &r : rows) {
		struct cdev *dev = make_dev(r.sw, 0, 0, 0, 0600, "%s", r.name);
		KT_REQUIRE(dev != nullptr);
		tr_opens = tr_closes = tr_reads = 0;
		char path[16];
		snprintf(path, sizeof(path), "/%s", r.name);
		struct vnode *vp;
		KT_REQUIRE(DevMount::lookup(path, &vp) == 0);
		KT_CHECK_EQ(VOP_OPEN(vp, FREAD, td->td_ucred, td, -1), 0);
		vref(vp); // the second user
		KT_CHECK_EQ(VOP_OPEN(vp, FREAD, td->td_ucred, td, -1), 0);
		KT_CHECK_EQ(tr_opens, 2);
		KT_CHECK_EQ(count_dev(dev), 2);
		KT_CHECK_EQ(VOP_CLOSE(vp, FREAD, td->td_ucred, td), 0);
		KT_CHECK_EQ(tr_closes, r.closes_after_first);
		vrele(vp);
		KT_CHECK_EQ(VOP_CLOSE(vp, FREAD, td->td_ucred, td), 0);
		KT_CHECK_EQ(tr_closes, r.closes_after_first + 1);

		// Open again, as a descriptor would hold it, then revoke.
		KT_CHECK_EQ(VOP_OPEN(vp, FREAD, td->td_ucred, td, -1), 0);
		struct file f;
		memset(&f, 0, sizeof(f));
		f.f_vnode = vp;
		f.f_data = dev;
		f.f_flag = FREAD;
		char buf[8];
		KT_CHECK_EQ(read_through(&f, buf, sizeof(buf)), 0);
		KT_CHECK_EQ(tr_reads, 1);
		KT_CHECK_EQ(f.f_offset, 3);
		int closes = tr_closes;
		KT_CHECK_EQ(VOP_REVOKE(vp, 0x1), 0);
		KT_CHECK_EQ(tr_closes, closes + 1);
		KT_CHECK(vp->v_iflag & VI_DOOMED);
		KT_CHECK_EQ(read_through(&f, buf, sizeof(buf)), ENXIO);
		KT_CHECK_EQ(tr_reads, 1);
		vput(vp);
		// The node itself lives on: a new lookup finds it again.
		KT_CHECK_EQ(DevMount::lookup(path, &vp), 0);
		if (vp != nullptr)
			vput(vp);
		destroy_dev(dev);
	}
}
