// The root file system mount: devfs first as a temporary root so device
// paths work, then the candidate root names ("type:device") in a fixed order, the
// operator's prompt, and the swap that leaves devfs on "/dev" of the real
// root.

#include "sys/systm.h"
#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/vnode.h"
#include "geom/geom.h"
#include "i386/include/clock.h"
#include "sys/sysproto.h"
#include "i386/include/pmap_consts.h"

#define PROOTHOLD 84

extern "C" {

// Two more candidates; the memory-disk driver sets the first when the
// loader preloaded a disk image.
char *rootdevnames[2];

static const char *const cdrom_rootdevnames[] = {"cd9660:cd0", "cd9660:acd0"};

// The root name ("type:device") of the device the system booted from, written
// by the platform.
char qvt_rootstr[32];

// The platform's answer; a platform that knows its boot device replaces
// this one.
__attribute__((weak)) int vemor_set_rootdev_to_bootdev(char *, int)
{
	return 0;
}

struct root_hold_token {
	const char *who;
	LIST_ENTRY(root_hold_token) list;
};
static LIST_HEAD(, root_hold_token) root_holds = LIST_HEAD_INITIALIZER(root_holds);

// devfs while it is the temporary root, until the fix-up moves it.
static struct mount *devfs_rootmp;

struct root_hold_token *root_mount_hold(const char *identifier)
{
	auto *h = static_cast<struct root_hold_token *>(
	    malloc(sizeof(struct root_hold_token), M_DEVBUF, M_WAITOK | M_ZERO));
	h->who = identifier;
	mtx_lock(&mountlist_mtx);
	LIST_INSERT_HEAD(&root_holds, h, list);
	mtx_unlock(&mountlist_mtx);
	return h;
}

void root_mount_rel(struct root_hold_token *h)
{
	mtx_lock(&mountlist_mtx);
	LIST_REMOVE(h, list);
	wakeup(&root_holds);
	mtx_unlock(&mountlist_mtx);
	free(h, M_DEVBUF);
}

void root_mount_wait(void)
{
	for (;;) {
		int giant = 0;
		while (mtx_owned(&Giant)) {
			mtx_unlock(&Giant);
			giant++;
		}
		g_waitidle();
		while (giant-- > 0)
			mtx_lock(&Giant);
		mtx_lock(&mountlist_mtx);
		if (LIST_EMPTY(&root_holds)) {
			mtx_unlock(&mountlist_mtx);
			return;
		}
		printf("Root mount waiting for:");
		struct root_hold_token *h;
		LIST_FOREACH(h, &root_holds, list)
			printf(" %s", h->who);
		printf("\n");
		msleep(&root_holds, &mountlist_mtx, PROOTHOLD | PDROP, "roothold", hz);
	}
}

// The root of the first mount becomes rootvnode and the thread's current
// and root directory.
static void set_rootvnode(struct thread *td)
{
	struct vnode *old = rootvnode;
	if (VFS_ROOT(TAILQ_FIRST(&mountlist), LK_EXCLUSIVE, &rootvnode, td) != 0)
		panic("Cannot find root vnode");
	struct filedesc *fdp = td->td_proc->p_fd;
	FILEDESC_LOCK(fdp);
	struct vnode *ocdir = fdp->fd_cdir, *ordir = fdp->fd_rdir;
	fdp->fd_cdir = rootvnode;
	vref(rootvnode);
	fdp->fd_rdir = rootvnode;
	vref(rootvnode);
	FILEDESC_UNLOCK(fdp);
	VOP_UNLOCK(rootvnode, 0, td);
	if (ocdir != nullptr)
		vrele(ocdir);
	if (ordir != nullptr)
		vrele(ordir);
	// The previous root's reference goes with it.
	if (old != nullptr)
		vrele(old);
}

static void devfs_first(void)
{
	struct thread *td = curthread;
	struct vfsconf *vfsp = vfs_byname("devfs");
	struct mount *mp;
	if (vfsp == nullptr)
		return;
	vfs_mount_alloc(nullptr, vfsp, "/dev", td, &mp);
	// An empty option list, seen by the mount operation as its request.
	mp->mnt_optnew = static_cast<struct vfsoptlist *>(
	    malloc(sizeof(struct vfsoptlist), M_MOUNT, M_WAITOK));
	TAILQ_INIT(mp->mnt_optnew);
	int error = mp->mnt_op->vfs_mount != nullptr ? VFS_MOUNT(mp, td) : EOPNOTSUPP;
	mp->mnt_opt = mp->mnt_optnew;
	mp->mnt_optnew = nullptr;
	if (error != 0) {
		vfs_mount_destroy(mp, td);
		return;
	}
	mtx_lock(&mountlist_mtx);
	TAILQ_INSERT_HEAD(&mountlist, mp, mnt_list);
	mtx_unlock(&mountlist_mtx);
	devfs_rootmp = mp;
	set_rootvnode(td);
	// "/dev/<node>" reaches the devfs node while devfs is the root.
	error = kern_symlink(td, "/", "dev", UIO_SYSSPACE);
	if (error != 0)
		printf("kern_symlink /dev -> / returns %d\n", error);
}

static void devfs_fixup(struct thread *td)
{
	struct mount *mp = devfs_rootmp;
	struct vnode *dvp, *vp;
	struct nameidata nd;
	int error;

	if (mp == nullptr || TAILQ_FIRST(&mountlist) != mp)
		return;
	devfs_rootmp = nullptr;
	mtx_lock(&mountlist_mtx);
	TAILQ_REMOVE(&mountlist, mp, mnt_list);
	mtx_unlock(&mountlist_mtx);
	cache_purgevfs(mp);

	if (VFS_ROOT(mp, LK_EXCLUSIVE, &dvp, td) != 0)
		panic("Cannot find root vnode");
	mtx_lock(&dvp->v_interlock);
	dvp->v_iflag &= ~VI_MOUNTING;
	dvp->v_mountedhere = nullptr;
	mtx_unlock(&dvp->v_interlock);

	TAILQ_FIRST(&mountlist)->mnt_vnodecovered = nullptr;
	set_rootvnode(td);
	cache_purgevfs(rootvnode->v_mount);

	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK | LOCKRESULT, UIO_SYSSPACE, "/dev", td);
	error = namei(&nd);
	if (error != 0) {
		printf("Lookup of /dev for devfs, error: %d\n", error);
		vput(dvp);
		return;
	}
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	vp = nd.ni_vp;
	// A "/dev" that is no directory, or whose buffers will not go, is let
	// go; devfs then stays off the mount list, as after a failed lookup.
	if (vp->v_type != VDIR || vinvalbuf(vp, V_SAVE, td->td_ucred, td, 0, 0) != 0) {
		printf("Lookup of /dev for devfs, error: %d\n", ENOTDIR);
		vput(vp);
		vput(dvp);
		return;
	}
	cache_purge(vp);
	mp->mnt_vnodecovered = vp;
	vp->v_mountedhere = mp;
	mtx_lock(&mountlist_mtx);
	TAILQ_INSERT_TAIL(&mountlist, mp, mnt_list);
	mtx_unlock(&mountlist_mtx);
	VOP_UNLOCK(vp, 0, td);
	vput(dvp);
	vfs_unbusy(mp, td);

	(void)kern_unlink(td, "/dev/dev", UIO_SYSSPACE);
}

int vfs_mountroot_try(const char *mountfrom)
{
	char patt[32];
	int error;

	if (mountfrom == nullptr)
		return EINVAL;
	printf("Trying to mount root from %s\n", mountfrom);
	auto *vfsname = static_cast<char *>(malloc(MFSNAMELEN, M_MOUNT, M_WAITOK | M_ZERO));
	auto *path = static_cast<char *>(malloc(MNAMELEN, M_MOUNT, M_WAITOK | M_ZERO));
	snprintf(patt, sizeof(patt), "%%%d[a-z0-9]:%%%ds", MFSNAMELEN - 1, MNAMELEN - 1);
	error = EINVAL;
	if (sscanf(mountfrom, patt, vfsname, path) >= 1) {
		if (path[0] == '\0')
			strlcpy(path, "root_device", MNAMELEN);
		error = kernel_vmount(MF_RDONLY | MF_ROOT, "fstype", vfsname, "fspath", "/",
				      "from", path, nullptr);
	}
	if (error == 0) {
		// The clock starts from the newest time any mounted file system
		// last wrote.
		int32_t timebase = 0;
		struct mount *mp;
		TAILQ_FOREACH(mp, &mountlist, mnt_list)
			if (mp->mnt_time > timebase)
				timebase = mp->mnt_time;
		inittodr(timebase);
		devfs_fixup(curthread);
	}
	free(path, M_MOUNT);
	free(vfsname, M_MOUNT);
	return error;
}

// Returns 0 when a root was mounted, 1 when the operator gave up.
int vfs_mountroot_ask(void)
{
	char name[128];
	for (;;) {
		printf("\nManual root filesystem specification:\n");
		printf("  <fstype>:<device>  Mount <device> using filesystem <fstype>\n");
		printf("                       eg. ufs:ad0s1a\n");
		printf("  ?                  List valid disk boot devices\n");
		printf("  <empty line>       Abort manual input\n");
		printf("\nmountroot> ");
		gets(name, sizeof(name), 1);
		if (name[0] == '\0')
			return 1;
		if (name[0] == '?') {
			printf("\nList of GEOM managed disk devices:\n  ");
			g_dev_print();
			continue;
		}
		if (vfs_mountroot_try(name) == 0)
			return 0;
	}
}

void vfs_mountroot(void)
{
	bool asked = false;
	char *cp;
	int error;

	root_mount_wait();
	devfs_first();
	if (boothowto & RB_ASKNAME) {
		if (vfs_mountroot_ask() == 0)
			return;
		asked = true;
	}
	if (boothowto & RB_CDROM) {
		for (const char *name : cdrom_rootdevnames)
			if (vfs_mountroot_try(name) == 0)
				return;
	}
	// A CD image in a memory disk comes before the boot device.
	if ((cp = tunable_getenv("vfs.root.mountfrom")) != nullptr) {
		error = strcmp(cp, "cd9660:/dev/md0") == 0 ? vfs_mountroot_try(cp) : EINVAL;
		freeenv(cp);
		if (error == 0)
			return;
	}
	if (vemor_set_rootdev_to_bootdev(qvt_rootstr, sizeof(qvt_rootstr)) != 0 &&
	    vfs_mountroot_try(qvt_rootstr) == 0)
		return;
	if ((cp = tunable_getenv("vfs.root.mountfrom")) != nullptr) {
		error = vfs_mountroot_try(cp);
		freeenv(cp);
		if (error == 0)
			return;
	}
	if (vfs_mountroot_try(rootdevnames[0]) == 0)
		return;
	if (vfs_mountroot_try(rootdevnames[1]) == 0)
		return;
	if (!asked && vfs_mountroot_ask() == 0)
		return;
	panic("Root mount failed, startup aborted.");
}

} // extern "C"
