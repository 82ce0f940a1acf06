// The file-system type "devfs": a mount is a view of the device registry
// with its own tree, hidden entries and rule set, selected in every
// device's entry array by the mount's index.

#include "sys/types.h"
#include "sys/systm.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/sx.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/vnode.h"
#include "sys/unr.h"
#include "sys/proc.h"

#include "fs/devfs/devfs.h"
#include "fs/devfs/devfs_int.h"

// Pool of mount indexes. An index picks the mount's slot in each device's dirents array, so it
// must be unique among live mounts; freed ones may be handed out again.
static struct unrhdr *devfs_unr;

extern "C" {

int devfs_root(struct mount *mp, int flags, struct vnode **vpp,
	       struct thread *td);

int devfs_mount(struct mount *mp, struct thread *td)
{
	if (mp->mnt_flag & (MF_UPDATE | MF_ROOT))
		return EOPNOTSUPP;

	if (devfs_unr == nullptr)
		devfs_unr = new_unrhdr(0, 0x7fffffff, nullptr);

	struct devfs_mount_data *fmp = (struct devfs_mount_data *)malloc(
	    sizeof(*fmp), M_DEVFS, M_WAITOK | M_ZERO);
	fmp->mount_index = (uint32_t)alloc_unr(devfs_unr);
	sx_init(&fmp->lock, "devfsmount");
	// The mount's own hold, dropped in devfs_unmount.
	fmp->hold_count = 1;

	MNT_ILOCK(mp);
	mp->mnt_flag |= MF_LOCAL;
	mp->mnt_kern_flag |= MKF_MPSAFE;
	MNT_IUNLOCK(mp);
	fmp->mount = mp;
	// Must be set before devfs_root runs, which finds the record through it.
	mp->mnt_data = fmp;
	vfs_getnewfsid(mp);

	fmp->root_dir = devfs_vmkdir(fmp, nullptr, 0, nullptr,
				     DEVFS_ROOT_INODE);

	struct vnode *rvp;
	int error = devfs_root(mp, LK_EXCLUSIVE, &rvp, td);
	if (error != 0) {
		// devfs_root has already released the lock on failure, so it is taken again to tear down
		// the tree. The index goes back only after the purge, so a new mount cannot get it while
		// old entries still occupy its slots.
		sx_xlock(&fmp->lock);
		devfs_purge(fmp, fmp->root_dir);
		sx_xunlock(&fmp->lock);
		sx_destroy(&fmp->lock);
		free_unr(devfs_unr, fmp->mount_index);
		free(fmp, M_DEVFS);
		mp->mnt_data = nullptr;
		return error;
	}
	VOP_UNLOCK(rvp, 0, td); // its reference lasts as long as the mount
	vfs_mountedfrom(mp, "devfs");
	return 0;
}

// A busy vnode stops the unmount, forced or not.
int devfs_unmount(struct mount *mp, int mntflags __unused, struct thread *td)
{
	struct devfs_mount_data *fmp = VFSTODEVFS(mp);
	// The 1 stands for the reference on the root vnode that devfs_mount kept.
	int error = vflush(mp, 1, 0, td);
	if (error != 0)
		return error;
	sx_xlock(&fmp->lock);
	devfs_cleanup(fmp);
	devfs_rules_cleanup(fmp);
	fmp->mount = nullptr;
	// Zero means no operation still holds the record and it is freed below; otherwise the last
	// holder frees it.
	int hold = --fmp->hold_count;
	mp->mnt_data = nullptr;
	sx_xunlock(&fmp->lock);
	free_unr(devfs_unr, fmp->mount_index);
	if (hold == 0)
		devfs_unmount_final(fmp);
	return 0;
}

int devfs_root(struct mount *mp, int flags __unused, struct vnode **vpp,
	       struct thread *td)
{
	struct devfs_mount_data *dmp = VFSTODEVFS(mp);
	struct vnode *vp;
	// Not released here: devfs_allocv drops it whether it succeeds or fails, and the vnode comes
	// back exclusively locked whatever flags asks.
	sx_xlock(&dmp->lock);
	int error = devfs_allocv(dmp->root_dir, mp, &vp, td);
	if (error != 0)
		return error;
	vp->v_vflag |= VV_ROOT;
	*vpp = vp;
	return 0;
}

int devfs_statfs(struct mount *mp __unused, struct statfs *sbp,
		 struct thread *td __unused)
{
	// Fixed figures: 2 blocks of 512 bytes, 1024 in all, with none free, so the file system
	// reports as full.
	sbp->f_flags = 0;
	sbp->f_bsize = 512;
	sbp->f_iosize = 512;
	sbp->f_blocks = 2;
	sbp->f_bfree = 0;
	sbp->f_bavail = 0;
	sbp->f_files = 0;
	sbp->f_ffree = 0;
	return 0;
}

} // extern "C"

static struct vfsops devfs_vfsops = {
	.vfs_mount = devfs_mount,
	.vfs_unmount = devfs_unmount,
	.vfs_root = devfs_root,
	.vfs_statfs = devfs_statfs,
};

struct vfsconf devfs_vfsconf = {VFS_VERSION, "devfs", &devfs_vfsops, -1, 0,
				0x80000, nullptr, {}};

static moduledata_t devfs_mod = {"devfs", (modeventhand_t)vfs_modevent,
				 &devfs_vfsconf};
DECLARE_MODULE(devfs, devfs_mod, SI_SUB_VFS, SI_ORDER_MIDDLE);
MODULE_VERSION(devfs, 1);
