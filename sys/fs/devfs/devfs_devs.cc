// The device registry and each mount's directory tree. Creating or
// destroying a device only bumps devfs_generation; a mount catches up at
// its next lookup, directory read or rule ioctl (devfs_populate).

#include "sys/types.h"
#include "sys/systm.h"
#include "sys/errno.h"
#include "sys/conf.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/sx.h"
#include "sys/malloc.h"
#include "sys/dirent.h"
#include "sys/sysctl.h"
#include "sys/ucred.h"
#include "sys/unr.h"
#include "sys/vnode.h"
#include "sys/mount.h"
#include "sys/proc.h"

#include "fs/devfs/devfs.h"
#include "fs/devfs/devfs_int.h"

MALLOC_DEFINE(M_DEVFS, "DEVFS", "DEVFS data");
MALLOC_DEFINE(M_CDEVP, "DEVFS1", "DEVFS cdev_priv storage");
MALLOC_DEFINE(M_DEVFS2, "DEVFS2", "DEVFS data 2");
MALLOC_DEFINE(M_DEVFS3, "DEVFS3", "DEVFS data 3");

#define NODEV ((uint32_t)-1)

struct cdev_priv_list cdevp_list = TAILQ_HEAD_INITIALIZER(cdevp_list);
struct unrhdr *devfs_inos;
static struct mtx devfs_inos_mtx;
volatile u_int devfs_generation;

SYSCTL_NODE(_vfs, OID_AUTO, devfs, CTLFLAG_RW, 0, "DEVFS filesystem");
SYSCTL_UINT(_vfs_devfs, OID_AUTO, generation, CTLFLAG_RD,
	    (u_int *)&devfs_generation, 0, "DEVFS generation number");
SYSCTL_INT(_debug_sizeof, OID_AUTO, cdev_priv, CTLFLAG_RD, nullptr,
	   sizeof(struct cdev_priv), "sizeof(struct cdev_priv)");

extern "C" void devfs_devs_init(void *)
{
	// The numbers have a lock of their own (taken inside devmtx), so a
	// block can be freed with devmtx held.
	if (devfs_inos == nullptr) {
		mtx_init(&devfs_inos_mtx, "devfs inodes", nullptr, MTX_DEF);
		devfs_inos = new_unrhdr(DEVFS_ROOT_INODE + 1, 0x7fffffff,
					&devfs_inos_mtx);
	}
}
SYSINIT(devfs_devs, SI_SUB_DEVFS, SI_ORDER_FIRST, devfs_devs_init, nullptr);

extern "C" {

// ---- The registry: calls of the device-node code ----

struct cdev *devfs_alloc(void)
{
	struct cdev_priv *cdp = (struct cdev_priv *)malloc(
	    sizeof(*cdp), M_CDEVP, M_WAITOK | M_ZERO);
	cdp->dirents = &cdp->dirent0;
	cdp->max_dirent = 0;
	struct cdev *dev = &cdp->cdp_c;
	dev->si_priv = cdp;
	dev->si_name = dev->__si_namebuf;
	LIST_INIT(&dev->si_children);
	return dev;
}

void devfs_create(struct cdev *dev)
{
	mtx_assert(&devmtx, MA_OWNED);
	struct cdev_priv *cdp = cdev2priv(dev);
	if (devfs_inos == nullptr)
		devfs_devs_init(nullptr); // a node made before start-up got here
	cdp->flags |= CDEVP_ACTIVE;
	cdp->inode = (uint32_t)alloc_unr(devfs_inos);
	dev_refl(dev);
	TAILQ_INSERT_TAIL(&cdevp_list, cdp, list_link);
	devfs_generation = devfs_generation + 1;
}

void devfs_destroy(struct cdev *dev)
{
	mtx_assert(&devmtx, MA_OWNED);
	struct cdev_priv *cdp = cdev2priv(dev);
	bool listed = cdp->flags & CDEVP_ACTIVE; // devfs_create saw it
	cdp->flags &= ~CDEVP_ACTIVE;
	devfs_generation = devfs_generation + 1;
	// No mount shows it and none is working on it: unlisted now, as the
	// next populate would, rather than kept until some mount looks (with
	// no devfs mounted, never).
	if (listed && cdp->in_use == 0) {
		TAILQ_REMOVE(&cdevp_list, cdp, list_link);
		dev->si_refcount--; // devfs's own; destroy_devl frees the rest
	}
}

void devfs_free(struct cdev *dev)
{
	struct cdev_priv *cdp = cdev2priv(dev);
	if (dev->si_cred != nullptr)
		crfree(dev->si_cred);
	if (cdp->inode > DEVFS_ROOT_INODE)
		free_unr(devfs_inos, cdp->inode);
	if (cdp->max_dirent > 0)
		free(cdp->dirents, M_DEVFS2);
	free(cdp, M_CDEVP);
}

uint32_t dev2udev(struct cdev *dev)
{
	if (dev == nullptr)
		return NODEV;
	return cdev2priv(dev)->inode;
}

struct cdev *devfs_dev_exists(const char *name)
{
	mtx_assert(&devmtx, MA_OWNED);
	struct cdev_priv *cdp;
	TAILQ_FOREACH(cdp, &cdevp_list, list_link) {
		if ((cdp->flags & CDEVP_ACTIVE) &&
		    strcmp(cdp->cdp_c.si_name, name) == 0)
			return &cdp->cdp_c;
	}
	return nullptr;
}

// devmtx held. Unlists a destroyed record no mount holds any more and
// drops devfs's reference; then devmtx is released and 1 returned.
int devfs_unlist_unused(struct cdev_priv *cdp)
{
	mtx_assert(&devmtx, MA_OWNED);
	if ((cdp->flags & CDEVP_ACTIVE) || cdp->in_use != 0)
		return 0;
	TAILQ_REMOVE(&cdevp_list, cdp, list_link);
	dev_unlock();
	dev_rel(&cdp->cdp_c);
	return 1;
}

} // extern "C"

struct cdev *devfs_find(const char *name)
{
	dev_lock();
	struct cdev *dev = devfs_dev_exists(name);
	dev_unlock();
	return dev;
}

// kern.devname: a device number in, the name of the device with that
// devfs inode number out.
static int sysctl_devname(SYSCTL_HANDLER_ARGS)
{
	uint32_t ud = NODEV;
	int error = SYSCTL_IN(req, &ud, sizeof(ud));
	if (error != 0)
		return error;
	if (ud == NODEV)
		return EINVAL;
	char name[SPECNAMELEN + 1];
	bool found = false;
	dev_lock();
	struct cdev_priv *cdp;
	TAILQ_FOREACH(cdp, &cdevp_list, list_link) {
		if (cdp->inode == ud) {
			strlcpy(name, cdp->cdp_c.si_name, sizeof(name));
			found = true;
			break;
		}
	}
	dev_unlock();
	if (!found)
		return ENOENT;
	return SYSCTL_OUT(req, name, strlen(name) + 1);
}
SYSCTL_PROC(_kern, OID_AUTO, devname,
	    CTLTYPE_OPAQUE | CTLFLAG_RW | CTLFLAG_ANYBODY, nullptr, 0,
	    sysctl_devname, "", "devname(3) handler");

// ---- Entries ----

extern "C" {

struct devfs_dirent *devfs_newdirent(const char *name, int namelen)
{
	int reclen = 8 + ((namelen + 4) & ~3);
	struct devfs_dirent *de = (struct devfs_dirent *)malloc(
	    sizeof(*de) + (size_t)reclen, M_DEVFS3, M_WAITOK | M_ZERO);
	de->dirent = (struct dirent *)(de + 1);
	de->dirent->d_namlen = (uint8_t)namelen;
	de->dirent->d_reclen = (uint16_t)reclen;
	if (namelen > 0)
		memcpy(de->dirent->d_name, name, (size_t)namelen);
	de->dirent->d_name[namelen] = '\0';
	vfs_timestamp(&de->ctime);
	de->mtime = de->atime = de->ctime;
	de->link_count = 1;
	de->hold_count = 1;
	return de;
}

void devfs_dirent_free(struct devfs_dirent *de)
{
	free(de, M_DEVFS3);
}

struct devfs_dirent *devfs_vmkdir(struct devfs_mount_data *dm __unused,
				  const char *name, int namelen,
				  struct devfs_dirent *dotdot, u_int inode)
{
	struct devfs_dirent *dd = devfs_newdirent(name, namelen);
	TAILQ_INIT(&dd->children);
	dd->dirent->d_type = DEVFS_DT_DIR;
	dd->mode = 0555;
	dd->link_count = 2;
	dd->dir = dd;
	if (inode == 0)
		inode = (u_int)alloc_unr(devfs_inos);
	dd->inode = inode;

	struct devfs_dirent *de = devfs_newdirent(".", 1);
	de->dirent->d_type = DEVFS_DT_DIR;
	de->flags |= DEVFS_DE_DOT;
	de->dir = dd;
	TAILQ_INSERT_TAIL(&dd->children, de, sibling_link);

	de = devfs_newdirent("..", 2);
	de->dirent->d_type = DEVFS_DT_DIR;
	de->flags |= DEVFS_DE_DOTDOT;
	de->dir = dotdot != nullptr ? dotdot : dd;
	TAILQ_INSERT_TAIL(&dd->children, de, sibling_link);

	if (dotdot != nullptr) {
		TAILQ_INSERT_TAIL(&dotdot->children, dd, sibling_link);
		dotdot->link_count++;
	}
	return dd;
}

struct devfs_dirent *devfs_find(struct devfs_dirent *dd, const char *name,
				int namelen)
{
	struct devfs_dirent *de;
	TAILQ_FOREACH(de, &dd->children, sibling_link) {
		if (de->dirent->d_namlen != namelen)
			continue;
		if (memcmp(de->dirent->d_name, name, (size_t)namelen) != 0)
			continue;
		return de;
	}
	return nullptr;
}

// The mount's lock is released around reclaiming the vnode: callers hold
// the mount record.
void devfs_delete(struct devfs_mount_data *dm, struct devfs_dirent *de,
		  int vp_locked)
{
	struct thread *td = curthread;
	de->flags |= DEVFS_DE_DOOMED;
	mtx_lock(&devfs_de_interlock);
	struct vnode *vp = de->vnode;
	if (vp != nullptr) {
		mtx_lock(&vp->v_interlock);
		mtx_unlock(&devfs_de_interlock);
		vholdl(vp);
		sx_unlock(&dm->lock);
		if (!vp_locked) {
			while (vn_lock(vp, LK_EXCLUSIVE | LK_INTERLOCK | LK_RETRY,
				       td) != 0)
				mtx_lock(&vp->v_interlock);
		} else {
			mtx_unlock(&vp->v_interlock);
		}
		vgone(vp);
		if (!vp_locked)
			VOP_UNLOCK(vp, 0, td);
		vdrop(vp);
		sx_xlock(&dm->lock);
	} else {
		mtx_unlock(&devfs_de_interlock);
	}
	if (de->symlink_target != nullptr) {
		free(de->symlink_target, M_DEVFS);
		de->symlink_target = nullptr;
	}
	if (de->inode > DEVFS_ROOT_INODE) {
		free_unr(devfs_inos, de->inode);
		de->inode = 0;
	}
	if (--de->hold_count == 0)
		devfs_dirent_free(de);
}

void devfs_purge(struct devfs_mount_data *dm, struct devfs_dirent *dd)
{
	struct devfs_dirent *de;
	sx_assert(&dm->lock, SA_XLOCKED);
	while ((de = TAILQ_FIRST(&dd->children)) != nullptr) {
		TAILQ_REMOVE(&dd->children, de, sibling_link);
		if (de->flags & (DEVFS_DE_DOT | DEVFS_DE_DOTDOT))
			devfs_delete(dm, de, 0);
		else if (de->dirent->d_type == DEVFS_DT_DIR)
			devfs_purge(dm, de);
		else
			devfs_delete(dm, de, 0);
	}
	devfs_delete(dm, dd, 0);
}

void devfs_metoo(struct cdev_priv *cdp, struct devfs_mount_data *dm)
{
	u_int idx = dm->mount_index;
	struct devfs_dirent **dep = (struct devfs_dirent **)malloc(
	    sizeof(*dep) * (idx + 1), M_DEVFS2, M_WAITOK | M_ZERO);
	struct devfs_dirent **old = nullptr;
	dev_lock();
	if (idx > cdp->max_dirent) {
		memcpy(dep, cdp->dirents, sizeof(*dep) * (cdp->max_dirent + 1));
		if (cdp->max_dirent > 0)
			old = cdp->dirents;
		cdp->dirents = dep;
		cdp->max_dirent = idx;
		dep = nullptr;
	}
	dev_unlock();
	free(old, M_DEVFS2);
	free(dep, M_DEVFS2);
}

// Builds the entry of one device in a mount: the directories of a/b/c
// first, then the leaf. Null when the name descends through an entry that
// is not a directory (a device "x" and later "x/y"): that device is left
// out of this mount.
static struct devfs_dirent *devfs_make_entry(struct devfs_mount_data *dm,
					     struct cdev_priv *cdp)
{
	struct cdev *dev = &cdp->cdp_c;
	struct devfs_dirent *dd = dm->root_dir;
	const char *s = dev->si_name;
	for (;;) {
		const char *q = s;
		while (*q != '/' && *q != '\0')
			q++;
		if (*q != '/')
			break;
		struct devfs_dirent *de = devfs_find(dd, s, (int)(q - s));
		if (de == nullptr)
			de = devfs_vmkdir(dm, s, (int)(q - s), dd, 0);
		else if (de->dirent->d_type != DEVFS_DT_DIR ||
			 (de->flags & (DEVFS_DE_DOT | DEVFS_DE_DOTDOT)))
			return nullptr;
		s = q + 1;
		dd = de;
	}

	struct devfs_dirent *de = devfs_newdirent(s, (int)strlen(s));
	if (dev->si_flags & SI_ALIAS) {
		de->uid = 0;
		de->gid = 0;
		de->mode = 0755;
		de->dirent->d_type = DEVFS_DT_LNK;
		const char *target =
		    dev->si_parent != nullptr ? dev->si_parent->si_name : "";
		size_t len = strlen(target) + 1;
		de->symlink_target = (char *)malloc(len, M_DEVFS, M_WAITOK);
		memcpy(de->symlink_target, target, len);
	} else {
		de->uid = dev->si_uid;
		de->gid = dev->si_gid;
		de->mode = dev->si_mode;
		de->dirent->d_type = DEVFS_DT_CHR;
	}
	de->inode = cdp->inode;
	de->cdp = cdp;
	de->dir = dd;
	TAILQ_INSERT_TAIL(&dd->children, de, sibling_link);
	devfs_rules_apply(dm, de);
	return de;
}

// One change at most; 1 when it made one.
int devfs_populate_loop(struct devfs_mount_data *dm, int cleanup)
{
	sx_assert(&dm->lock, SA_XLOCKED);
	u_int idx = dm->mount_index;
	struct cdev_priv *cdp;
	dev_lock();
	TAILQ_FOREACH(cdp, &cdevp_list, list_link) {
		if (cleanup || !(cdp->flags & CDEVP_ACTIVE)) {
			if (idx <= cdp->max_dirent &&
			    cdp->dirents[idx] != nullptr) {
				struct devfs_dirent *de = cdp->dirents[idx];
				cdp->dirents[idx] = nullptr;
				dev_unlock();
				TAILQ_REMOVE(&de->dir->children, de,
					     sibling_link);
				de->cdp = nullptr;
				de->inode = 0; // the device keeps its number
				devfs_delete(dm, de, 0);
				dev_lock();
				cdp->in_use--;
				dev_unlock();
				return 1;
			}
			if (!(cdp->flags & CDEVP_ACTIVE)) {
				if (devfs_unlist_unused(cdp))
					return 1;
				continue;
			}
			continue;
		}
		if (idx <= cdp->max_dirent && cdp->dirents[idx] != nullptr)
			continue;
		cdp->in_use++;
		dev_unlock();
		if (idx > cdp->max_dirent)
			devfs_metoo(cdp, dm);
		struct devfs_dirent *de = devfs_make_entry(dm, cdp);
		dev_lock();
		if (de == nullptr) {
			// Left out of this mount; in_use kept the record
			// listed, so the walk goes on from it.
			cdp->in_use--;
			continue;
		}
		cdp->dirents[idx] = de;
		dev_unlock();
		return 1;
	}
	dev_unlock();
	return 0;
}

void devfs_populate(struct devfs_mount_data *dm)
{
	sx_assert(&dm->lock, SA_XLOCKED);
	if (dm->generation == devfs_generation)
		return;
	while (devfs_populate_loop(dm, 0))
		continue;
	dm->generation = devfs_generation;
}

void devfs_cleanup(struct devfs_mount_data *dm)
{
	sx_assert(&dm->lock, SA_XLOCKED);
	while (devfs_populate_loop(dm, 1))
		continue;
	devfs_purge(dm, dm->root_dir);
}

} // extern "C"
