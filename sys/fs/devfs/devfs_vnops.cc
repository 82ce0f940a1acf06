// devfs vnodes and device files. Directories and links use
// devfs_vnodeops, device nodes devfs_specops; a descriptor opened on a
// device node gets devfs_ops_f, which calls the device switch directly.

#include "sys/types.h"
#include "sys/systm.h"
#include "sys/errno.h"
#include "sys/conf.h"
#include "sys/dirent.h"
#include "sys/eventhandler.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/filio.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/sx.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/poll.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/stat.h"
#include "sys/timetc.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/unr.h"
#include "sys/vnode.h"

#include "fs/devfs/devfs.h"
#include "fs/devfs/devfs_int.h"
#include "vm/vnode_pager.h"

#define TIOCSCTTY 0x20007461    // make this terminal the controlling one
#define PC_MAC_PRESENT 63
#define DEVFS_IO_NDELAY 0x0004
#define DEVFS_IO_SYNC 0x0080
#define DEVFS_IO_DIRECT 0x0100
// DEVFS_O_FSYNC and DEVFS_IO_SYNC share the value 0x0080, so devfs_write_f hands that file flag on
// unchanged, while FDIRECT has to be translated into DEVFS_IO_DIRECT.
#define DEVFS_O_FSYNC 0x0080
#define DEVFS_S_IFCHR 0x2000    // the device type drivers' open and close get
#define D_TYPEMASK 0xffff
#define FOF_OFFSET 1

// Guards the two-way link between an entry's vnode and a vnode's v_data. It is taken after the
// mount's lock and before a vnode interlock or devmtx; holding it until the vnode interlock is
// taken keeps a vnode found through an entry from being reclaimed in between.
struct mtx devfs_de_interlock;
MTX_SYSINIT(devfs_de, &devfs_de_interlock, "devfs interlock", MTX_DEF);

// The mount record goes with its last hold: the unmount's or the last
// operation's that outlived it.
extern "C" void devfs_unmount_final(struct devfs_mount_data *fmp)
{
	sx_destroy(&fmp->lock);
	free(fmp, M_DEVFS);
}

// Operations in progress that may drop the mount's lock hold its record.
static inline void devfs_dmp_hold(struct devfs_mount_data *dmp)
{
	dmp->hold_count++;
}

// True when the record was unmounted meanwhile; the lock is then released
// and the record freed.
static inline bool devfs_dmp_drop(struct devfs_mount_data *dmp)
{
	if (--dmp->hold_count != 0)
		return false;
	sx_xunlock(&dmp->lock);
	devfs_unmount_final(dmp);
	return true;
}

static struct proc *devfs_curproc(struct thread *td)
{
	return td != nullptr ? td->td_proc : nullptr;
}

static struct session *devfs_session(struct proc *p)
{
	if (p == nullptr || p->p_pgrp == nullptr)
		return nullptr;
	return p->p_pgrp->pg_session;
}

extern "C" {

int devfs_fp_check(struct file *fp, struct cdev **devp, struct cdevsw **dswp)
{
	*dswp = devvn_refthread(fp->f_vnode, devp);
	// f_data was set to the device at open. A revoked vnode no longer leads to that device, so the
	// pointers differ and the descriptor is refused. On success the caller owns a thread reference
	// and must give it back with dev_relthread; on failure none is left.
	if (*devp != (struct cdev *)fp->f_data) {
		if (*dswp != nullptr)
			dev_relthread(*devp);
		return ENXIO;
	}
	if (*dswp == nullptr)
		return ENXIO;
	return 0;
}

// Drops the holds devfs_allocv took: 2 when the mount record was freed
// (no lock left), 1 when the entry was doomed (lock released), else 0
// (lock released only when asked).
int devfs_allocv_drop_refs(int drop_dm_lock, struct devfs_mount_data *dmp,
			   struct devfs_dirent *de)
{
	// The flag is read first because the next step may free the entry. The entry goes before the
	// mount record, whose lock covers it.
	int not_found = 0;
	if (de->flags & DEVFS_DE_DOOMED)
		not_found = 1;
	if (--de->hold_count == 0) {
		KASSERT(not_found == 1, ("DEVFS de dropped but not doomed"));
		devfs_dirent_free(de);
	}
	if (--dmp->hold_count == 0) {
		sx_xunlock(&dmp->lock);
		devfs_unmount_final(dmp);
		return 2;
	}
	if (not_found == 1 || drop_dm_lock)
		sx_xunlock(&dmp->lock);
	return not_found;
}

// The mount's lock is held on entry and released on return, whatever the
// result.
int devfs_allocv(struct devfs_dirent *de, struct mount *mp,
		 struct vnode **vpp, struct thread *td)
{
	struct devfs_mount_data *dmp = VFSTODEVFS(mp);
	struct vnode *vp;
	int error;

	if (de->flags & DEVFS_DE_DOOMED) {
		sx_xunlock(&dmp->lock);
		return ENOENT;
	}
	// Each pass takes a hold on the entry and on the mount record, since the mount's lock is
	// dropped while waiting for the vnode; without them either could be freed meanwhile.
	for (;;) {
		de->hold_count++;
		devfs_dmp_hold(dmp);
		mtx_lock(&devfs_de_interlock);
		vp = de->vnode;
		if (vp == nullptr)
			break;
		mtx_lock(&vp->v_interlock);
		mtx_unlock(&devfs_de_interlock);
		// A vnode lock comes before the mount's lock, as lookups hold the directory's vnode when
		// they take the mount's. So the mount's lock is released before vget can sleep.
		sx_xunlock(&dmp->lock);
		error = vget(vp, LK_EXCLUSIVE | LK_INTERLOCK, td);
		sx_xlock(&dmp->lock);
		if (devfs_allocv_drop_refs(0, dmp, de) != 0) {
			if (error == 0)
				vput(vp);
			return ENOENT;
		}
		// The vnode was lost to a reclaim before it could be locked. devfs_reclaim clears the
		// entry's vnode, so a later pass finds none and makes a new one.
		if (error != 0)
			continue;
		sx_xunlock(&dmp->lock);
		*vpp = vp;
		return 0;
	}
	mtx_unlock(&devfs_de_interlock);

	struct cdev *dev = nullptr;
	if (de->dirent->d_type == DEVFS_DT_CHR) {
		if (de->cdp == nullptr || !(de->cdp->flags & CDEVP_ACTIVE)) {
			devfs_allocv_drop_refs(1, dmp, de);
			return ENOENT;
		}
		dev = &de->cdp->cdp_c;
	}
	error = getnewvnode("devfs", mp, &devfs_vnodeops, &vp);
	if (error != 0) {
		devfs_allocv_drop_refs(1, dmp, de);
		printf("devfs_allocv: failed to allocate new vnode\n");
		return error;
	}
	switch (de->dirent->d_type) {
	case DEVFS_DT_CHR:
		vp->v_type = VCHR;
		mtx_lock(&vp->v_interlock);
		dev_lock();
		// The vnode takes a reference on the device and adds its use count to the device's, which
		// sums the uses over the vnodes in all mounts. devfs_reclaim undoes both.
		dev_refl(dev);
		vp->v_rdev = dev;
		dev->si_usecount += (u_long)vp->v_usecount;
		dev_unlock();
		mtx_unlock(&vp->v_interlock);
		vp->v_op = &devfs_specops;
		break;
	case DEVFS_DT_DIR:
		vp->v_type = VDIR;
		break;
	case DEVFS_DT_LNK:
		vp->v_type = VLNK;
		break;
	default:
		vp->v_type = VBAD;
		break;
	}
	// The mount's lock has been held since the entry was seen without a vnode, so no other thread
	// can have attached one.
	mtx_lock(&devfs_de_interlock);
	vp->v_data = de;
	de->vnode = vp;
	mtx_unlock(&devfs_de_interlock);
	sx_xunlock(&dmp->lock);
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	// The entry may have been doomed while the vnode lock was awaited, so the drop's answer is
	// checked before the vnode is given out.
	sx_xlock(&dmp->lock);
	if (devfs_allocv_drop_refs(0, dmp, de) != 0) {
		vput(vp);
		return ENOENT;
	}
	sx_xunlock(&dmp->lock);
	*vpp = vp;
	return 0;
}

// The path of the component below dvp relative to the mount's root, built
// backwards from byte 63 of a 64-byte buffer; null when it does not fit.
char *devfs_fqpn(char *buf, struct vnode *dvp, struct componentname *cnp)
{
	struct devfs_mount_data *dmp = VFSTODEVFS(dvp->v_mount);
	// For b in directory a, i starts at 62: b goes to byte 62, the slash to 61 and a to 60, and
	// the result is buf + 60, which reads a/b.
	int i = SPECNAMELEN - (int)cnp->cn_namelen;
	buf[SPECNAMELEN] = '\0';
	if (i < 0)
		return nullptr;
	bcopy(cnp->cn_nameptr, buf + i, (size_t)cnp->cn_namelen);
	struct devfs_dirent *de = (struct devfs_dirent *)dvp->v_data;
	while (de != dmp->root_dir) {
		i--;
		if (i < 0)
			return nullptr;
		buf[i] = '/';
		i -= de->dirent->d_namlen;
		if (i < 0)
			return nullptr;
		bcopy(de->dirent->d_name, buf + i, de->dirent->d_namlen);
		// The second child of a directory is its .. entry, whose dir field is the parent. This
		// order of the children must hold for the walk to reach the root.
		de = TAILQ_FIRST(&de->children);          // "."
		de = TAILQ_NEXT(de, sibling_link);        // ".."
		de = de->dir;
	}
	return buf + i;
}

} // extern "C"

// The mount's lock is held; *dm_unlock is cleared when the lock is gone.
static int devfs_lookupx(struct vop_lookup_args *ap, int *dm_unlock)
{
	struct componentname *cnp = ap->a_cnp;
	struct vnode *dvp = ap->a_dvp;
	struct vnode **vpp = ap->a_vpp;
	struct thread *td = cnp->cn_thread;
	u_long flags = cnp->cn_flags;
	u_long nameiop = cnp->cn_nameiop;
	struct mount *mp = dvp->v_mount;
	struct devfs_mount_data *dmp = VFSTODEVFS(mp);
	struct devfs_dirent *dd = (struct devfs_dirent *)dvp->v_data;
	struct devfs_dirent *de;
	char specname[SPECNAMELEN + 1];
	int error;

	*vpp = nullptr;
	if ((flags & LASTCOMPONENT) && nameiop == NAMEI_RENAME)
		return EOPNOTSUPP;
	if (dvp->v_type != VDIR)
		return ENOTDIR;
	if ((flags & DOTDOTNAME) && (dvp->v_vflag & VV_ROOT))
		return EIO;
	error = VOP_ACCESS(dvp, VEXEC, cnp->cn_cred, td);
	if (error != 0)
		return error;

	if (cnp->cn_namelen == 1 && cnp->cn_nameptr[0] == '.') {
		if ((flags & LASTCOMPONENT) && nameiop != NAMEI_LOOKUP)
			return EINVAL;
		*vpp = dvp;
		vref(dvp);
		return 0;
	}

	if (flags & DOTDOTNAME) {
		if ((flags & LASTCOMPONENT) && nameiop != NAMEI_LOOKUP)
			return EINVAL;
		// Vnodes are locked parent before child, so the child is let go before the parent is
		// locked and taken back afterwards, on failure too. devfs_allocv uses up the mount's lock,
		// hence the cleared flag.
		VOP_UNLOCK(dvp, 0, td);
		de = TAILQ_FIRST(&dd->children);   // "."
		de = TAILQ_NEXT(de, sibling_link); // ".."
		de = de->dir;
		error = devfs_allocv(de, mp, vpp, td);
		*dm_unlock = 0;
		vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY, td);
		return error;
	}

	// Brings in devices created since the last populate. The mount's lock may be dropped on the
	// way, so the record is held across it, and if the mount went away meanwhile the lock is gone
	// with it.
	devfs_dmp_hold(dmp);
	devfs_populate(dmp);
	if (devfs_dmp_drop(dmp)) {
		*dm_unlock = 0;
		return ENOENT;
	}
	de = devfs_find(dd, cnp->cn_nameptr, (int)cnp->cn_namelen);
	if (de == nullptr) {
		if (nameiop == NAMEI_DELETE)
			return ENOENT;
		char *pname = devfs_fqpn(specname, dvp, cnp);
		if (pname == nullptr)
			goto notfound;
		// dev_clone handlers get the path from the mount's root and may create a device on demand,
		// returning it in cdev with a reference. dev_rel gives that back once the slot has been
		// read.
		struct cdev *cdev = nullptr;
		EVENTHANDLER_INVOKE(dev_clone, td->td_ucred, pname,
				    (int)strlen(pname), &cdev);
		if (cdev == nullptr)
			goto notfound;
		devfs_dmp_hold(dmp);
		devfs_populate(dmp);
		if (devfs_dmp_drop(dmp)) {
			*dm_unlock = 0;
			dev_rel(cdev);
			return ENOENT;
		}
		struct cdev_priv *cdp = cdev2priv(cdev);
		dev_lock();
		// The second populate gave the new device its chance of an entry in this mount. An index
		// above max_dirent means the array has no slot for the mount; devmtx covers the array,
		// which can be replaced when it grows.
		if (dmp->mount_index <= cdp->max_dirent)
			de = cdp->dirents[dmp->mount_index];
		dev_unlock();
		dev_rel(cdev);
		if (de == nullptr)
			goto notfound;
	}
	// A hidden entry is answered exactly like a missing one, which also lets a create request go
	// on to devfs_mknod to bring it back.
	if (de->flags & DEVFS_DE_HIDDEN)
		goto notfound;
	if (nameiop == NAMEI_DELETE && (flags & LASTCOMPONENT)) {
		error = VOP_ACCESS(dvp, VWRITE, cnp->cn_cred, td);
		if (error != 0)
			return error;
	}
	error = devfs_allocv(de, mp, vpp, td);
	*dm_unlock = 0;
	return error;

notfound:
	// ERR_JUST_RETURN tells the caller that the name is free and the directory usable, so
	// devfs_mknod or devfs_symlink can follow; KEEPNAME keeps the name buffer for that call.
	if ((nameiop == NAMEI_CREATE || nameiop == NAMEI_RENAME) &&
	    (flags & (LOCKDIR | WANTDIR)) && (flags & LASTCOMPONENT)) {
		cnp->cn_flags |= KEEPNAME;
		return ERR_JUST_RETURN;
	}
	return ENOENT;
}

extern "C" {

int devfs_lookup(struct vop_lookup_args *ap)
{
	struct devfs_mount_data *dmp = VFSTODEVFS(ap->a_dvp->v_mount);
	int dm_unlock = 1;
	sx_xlock(&dmp->lock);
	int error = devfs_lookupx(ap, &dm_unlock);
	// devfs_lookupx clears dm_unlock on the paths where the lock has been released, or freed with
	// the record; unlocking then would touch a lock not held.
	if (dm_unlock == 1)
		sx_xunlock(&dmp->lock);
	return error;
}

int devfs_access(struct vop_access_args *ap)
{
	struct vnode *vp = ap->a_vp;
	struct devfs_dirent *de = (struct devfs_dirent *)vp->v_data;
	if (ap->a_cred == NOCRED)
		return 0; // the kernel's own request
	// A directory's owner and mode are read through its dir field; devfs_getattr and devfs_setattr
	// take the same step, and the three must agree.
	if (vp->v_type == VDIR)
		de = de->dir;
	int error = vaccess(vp->v_type, de->mode, de->uid, de->gid, ap->a_mode,
			    ap->a_cred, nullptr);
	if (error != EACCES)
		return error;
	// A process may always reach its own controlling terminal.
	struct proc *p = devfs_curproc(ap->a_td);
	struct session *s = devfs_session(p);
	if (p == nullptr || !(p->p_flag & P_CONTROLT) || s == nullptr)
		return error;
	if (s->s_ttyvp == de->vnode)
		return 0;
	return error;
}

int devfs_advlock(struct vop_advlock_args *ap)
{
	return (ap->a_flags & F_FLOCK) ? EOPNOTSUPP : EINVAL;
}

int devfs_close(struct vop_close_args *ap)
{
	struct vnode *vp = ap->a_vp;
	struct thread *td = ap->a_td;
	struct cdev *dev = vp->v_rdev;
	struct vnode *oldvp = nullptr;

	if (dev == nullptr)
		return ENXIO;
	// The session lets go of its terminal at the last close but its own.
	struct proc *p = devfs_curproc(td);
	sx_xlock(&proctree_lock);
	struct session *s = devfs_session(p);
	if (s != nullptr && vp == s->s_ttyvp) {
		SESS_LOCK(s);
		mtx_lock(&vp->v_interlock);
		// Two uses left are this close and the session's own reference, so no one else has the
		// terminal open. A doomed vnode is left alone. The reference is dropped after the locks,
		// as vrele may sleep.
		if (count_dev(dev) == 2 && !(vp->v_iflag & VI_DOOMED)) {
			s->s_ttyvp = nullptr;
			oldvp = vp;
		}
		mtx_unlock(&vp->v_interlock);
		SESS_UNLOCK(s);
	}
	sx_xunlock(&proctree_lock);
	if (oldvp != nullptr)
		vrele(oldvp);

	struct cdevsw *dsw = dev_refthread(dev);
	if (dsw == nullptr)
		return ENXIO;
	mtx_lock(&vp->v_interlock);
	// The driver normally hears only of the last close: with a count of 3 this returns 0 without
	// calling it. A driver with D_TRACKCLOSE hears of each one, and a doomed vnode is closed
	// whatever the count.
	if (!(vp->v_iflag & VI_DOOMED) && !(dsw->d_flags & D_TRACKCLOSE) &&
	    count_dev(dev) > 1) {
		mtx_unlock(&vp->v_interlock);
		dev_relthread(dev);
		return 0;
	}
	// The hold keeps the vnode's memory while its lock is down for the driver, whose close may
	// sleep. locked remembers the mode to take back, or 0 when this thread held none.
	vholdl(vp);
	mtx_unlock(&vp->v_interlock);
	int locked = VOP_ISLOCKED(vp, td);
	if (locked == LK_STATUS_EXCLUSIVE || locked == LK_STATUS_SHARED)
		VOP_UNLOCK(vp, 0, td);
	else
		locked = 0;
	int error;
	if (dsw->d_flags & D_NEEDGIANT) {
		error = dsw->d_close(dev, ap->a_fflag, DEVFS_S_IFCHR, td);
	} else {
		DROP_GIANT();
		error = dsw->d_close(dev, ap->a_fflag, DEVFS_S_IFCHR, td);
		PICKUP_GIANT();
	}
	dev_relthread(dev);
	if (locked != 0)
		vn_lock(vp, locked | LK_RETRY, td);
	vdrop(vp);
	return error;
}

int devfs_fsync(struct vop_fsync_args *ap)
{
	int error;
	if (!vn_isdisk(ap->a_vp, &error)) {
		// A disk that went away leaves its dirty buffers unwritable:
		// saying so lets the caller discard them rather than count
		// them written.
		if (error == ENXIO && ap->a_vp->v_bufobj.bo_dirty.bv_cnt > 0)
			return ENXIO;
		return 0;
	}
	return vop_stdfsync(ap);
}

int devfs_getattr(struct vop_getattr_args *ap)
{
	struct vnode *vp = ap->a_vp;
	struct vattr *vap = ap->a_vap;
	struct devfs_dirent *de = (struct devfs_dirent *)vp->v_data;
	if (vp->v_type == VDIR)
		de = de->dir;

	vattr_null(vap);
	vap->va_uid = de->uid;
	vap->va_gid = de->gid;
	vap->va_mode = de->mode;
	// The terminator is not counted: a link whose target is null has size 4.
	if (vp->v_type == VLNK)
		vap->va_size = (int64_t)strlen(de->symlink_target);
	else if (vp->v_type == VDIR)
		vap->va_size = vap->va_bytes = 512;
	else
		vap->va_size = 0;
	if (vp->v_type != VDIR)
		vap->va_bytes = 0;
	vap->va_blocksize = 512;
	vap->va_type = vp->v_type;

	// A time never stamped shows the boot time, and keeps it.
	auto fix = [](struct timespec *ts) {
		if (ts->tv_sec == 0) {
			ts->tv_sec = boottime.tv_sec;
			ts->tv_nsec = boottime.tv_usec * 1000;
		}
	};
	struct timespec *at, *mt, *ct;
	// Device times live in the cdev and so are shared by all mounts; other entries keep their own.
	// A device node whose device was taken away falls back to the entry's times and device number
	// 0.
	if (vp->v_type == VCHR && vp->v_rdev != nullptr) {
		struct cdev *dev = vp->v_rdev;
		at = &dev->si_atime;
		mt = &dev->si_mtime;
		ct = &dev->si_ctime;
		vap->va_rdev = cdev2priv(dev)->inode;
	} else {
		at = &de->atime;
		mt = &de->mtime;
		ct = &de->ctime;
		vap->va_rdev = 0;
	}
	fix(at);
	fix(mt);
	fix(ct);
	vap->va_atime.tv_sec = at->tv_sec;
	vap->va_atime.tv_nsec = at->tv_nsec;
	vap->va_mtime.tv_sec = mt->tv_sec;
	vap->va_mtime.tv_nsec = mt->tv_nsec;
	vap->va_ctime.tv_sec = ct->tv_sec;
	vap->va_ctime.tv_nsec = ct->tv_nsec;
	vap->va_gen = 0;
	vap->va_flags = 0;
	vap->va_filerev = 0;
	vap->va_nlink = (short)de->link_count;
	vap->va_fileid = de->inode;
	if (vp->v_mount != nullptr)
		vap->va_fsid = (uint32_t)vp->v_mount->mnt_stat.f_fsid.val[0];
	return 0;
}

int devfs_mknod(struct vop_mknod_args *ap)
{
	if (ap->a_vap->va_type != VCHR)
		return EOPNOTSUPP;
	// No device is made here: the call only brings back an entry that is hidden in this mount, for
	// instance after devfs_remove. A visible or unknown name gives ENOENT, and the requested
	// device number is not looked at.
	struct vnode *dvp = ap->a_dvp;
	struct componentname *cnp = ap->a_cnp;
	struct devfs_mount_data *dmp = VFSTODEVFS(dvp->v_mount);
	struct devfs_dirent *dd = (struct devfs_dirent *)dvp->v_data;
	struct devfs_dirent *de;

	sx_xlock(&dmp->lock);
	TAILQ_FOREACH(de, &dd->children, sibling_link) {
		if (cnp->cn_namelen != de->dirent->d_namlen)
			continue;
		if (bcmp(cnp->cn_nameptr, de->dirent->d_name,
			 (size_t)de->dirent->d_namlen) != 0)
			continue;
		break;
	}
	if (de == nullptr || !(de->flags & DEVFS_DE_HIDDEN)) {
		sx_xunlock(&dmp->lock);
		return ENOENT;
	}
	de->flags &= ~DEVFS_DE_HIDDEN;
	return devfs_allocv(de, dvp->v_mount, ap->a_vpp, cnp->cn_thread);
}

int devfs_open(struct vop_open_args *ap)
{
	struct vnode *vp = ap->a_vp;
	struct thread *td = ap->a_td;
	struct cdev *dev = vp->v_rdev;
	int error;

	if (vp->v_type == VBLK || dev == nullptr)
		return ENXIO;
	if (dev->si_iosize_max == 0)
		dev->si_iosize_max = 65536;
	// At securelevel 2 or higher disks cannot be opened for writing; the kernel's own opens, made
	// with NOCRED, are exempt.
	if (vn_isdisk(vp, nullptr) && ap->a_cred != NOCRED &&
	    (ap->a_mode & FWRITE)) {
		error = securelevel_ge(ap->a_cred, 2);
		if (error != 0)
			return error;
	}
	// Held across the driver's open so that the driver stays while the vnode is unlocked.
	struct cdevsw *dsw = dev_refthread(dev);
	if (dsw == nullptr)
		return ENXIO;
	if (dsw->d_flags & D_TTY)
		vp->v_vflag |= 0x0002; // a terminal

	// The driver may sleep in its open, and other users of the node must not wait for that on the
	// vnode lock.
	VOP_UNLOCK(vp, 0, td);
	if (dsw->d_flags & D_NEEDGIANT) {
		if (dsw->d_fdopen != nullptr)
			error = dsw->d_fdopen(dev, ap->a_mode, td, ap->a_fdidx);
		else
			error = dsw->d_open(dev, ap->a_mode, DEVFS_S_IFCHR, td);
	} else {
		DROP_GIANT();
		if (dsw->d_fdopen != nullptr)
			error = dsw->d_fdopen(dev, ap->a_mode, td, ap->a_fdidx);
		else
			error = dsw->d_open(dev, ap->a_mode, DEVFS_S_IFCHR, td);
		PICKUP_GIANT();
	}
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	dev_relthread(dev);
	if (error != 0)
		return error;

	// Later I/O on the new descriptor goes to the switch directly.
	if (ap->a_fdidx >= 0 && td != nullptr && td->td_proc != nullptr &&
	    td->td_proc->p_fd != nullptr) {
		// The file being opened: while the driver's open ran, another
		// thread may have closed the slot and put another file there.
		struct file *fp = td->td_openfile;
		if (fp == nullptr)
			fp = td->td_proc->p_fd->fd_ofiles[ap->a_fdidx];
		if (fp != nullptr) {
			FILE_LOCK(fp);
			// devfs_fp_check compares this pointer with the vnode's device on later calls, so data
			// and operations are switched together under the file's lock.
			fp->f_data = dev;
			fp->f_ops = &devfs_ops_f;
			FILE_UNLOCK(fp);
		}
	}
	return 0;
}

int devfs_pathconf(struct vop_pathconf_args *ap)
{
	if (ap->a_name == PC_MAC_PRESENT) {
		*ap->a_retval = 0;
		return 0;
	}
	return vop_stdpathconf(ap);
}

int devfs_print(struct vop_print_args *ap)
{
	printf("\tdev %s\n", devtoname(ap->a_vp->v_rdev));
	return 0;
}

int devfs_readdir(struct vop_readdir_args *ap)
{
	struct uio *uio = ap->a_uio;
	if (ap->a_vp->v_type != VDIR)
		return ENOTDIR;
	if (uio->uio_offset < 0)
		return EINVAL;

	// No cookies: the count is 0 and kept out of the copy.
	int *tmp_ncookies = nullptr;
	if (ap->a_ncookies != nullptr) {
		tmp_ncookies = ap->a_ncookies;
		*ap->a_ncookies = 0;
		ap->a_ncookies = nullptr;
	}

	struct devfs_mount_data *dmp = VFSTODEVFS(ap->a_vp->v_mount);
	sx_xlock(&dmp->lock);
	devfs_dmp_hold(dmp);
	devfs_populate(dmp);
	if (devfs_dmp_drop(dmp)) {
		if (tmp_ncookies != nullptr)
			ap->a_ncookies = tmp_ncookies;
		return EIO;
	}
	int error = 0;
	struct devfs_dirent *dir = (struct devfs_dirent *)ap->a_vp->v_data;
	struct devfs_dirent *dd;
	// Positions are sums of the record lengths of the visible entries. With lengths 16, 16 and 24,
	// offset 32 resumes at the third; entries below the offset are counted and not copied.
	off_t off = 0;
	ssize_t resid0 = uio->uio_resid;
	bool full = false;
	TAILQ_FOREACH(dd, &dir->children, sibling_link) {
		if (dd->flags & DEVFS_DE_HIDDEN)
			continue;
		struct devfs_dirent *de =
		    dd->dirent->d_type == DEVFS_DT_DIR ? dd->dir : dd;
		struct dirent *dp = dd->dirent;
		if (dp->d_reclen > uio->uio_resid) {
			full = true;
			break;
		}
		dp->d_fileno = de->inode;
		if (off >= uio->uio_offset) {
			error = vfs_read_dirent(ap, dp, off);
			if (error != 0)
				break;
		}
		off += dp->d_reclen;
	}
	sx_xunlock(&dmp->lock);
	// Full before the first entry: a buffer too small for it, which a
	// reader must not take for the end of the directory; the position
	// stays.
	if (error == 0 && full && uio->uio_resid == resid0)
		error = EINVAL;
	else
		uio->uio_offset = off;
	if (tmp_ncookies != nullptr)
		ap->a_ncookies = tmp_ncookies;
	return error;
}

int devfs_readlink(struct vop_readlink_args *ap)
{
	struct devfs_dirent *de = (struct devfs_dirent *)ap->a_vp->v_data;
	return uiomove(de->symlink_target, (int)strlen(de->symlink_target),
		       ap->a_uio);
}

int devfs_reclaim(struct vop_reclaim_args *ap)
{
	struct vnode *vp = ap->a_vp;
	// Both directions of the link are cut under the interlock, so devfs_allocv sees either a vnode
	// it can still try or none. The entry may already have let go, leaving v_data null.
	mtx_lock(&devfs_de_interlock);
	struct devfs_dirent *de = (struct devfs_dirent *)vp->v_data;
	if (de != nullptr) {
		de->vnode = nullptr;
		vp->v_data = nullptr;
	}
	mtx_unlock(&devfs_de_interlock);
	vnode_destroy_vobject(vp);

	if (vp->v_type != VCHR)
		return 0;
	dev_lock();
	struct cdev *dev = vp->v_rdev;
	// Mirror of devfs_allocv: the vnode's uses leave the device's count while devmtx still guards
	// it, and the reference goes last, after the unlock, since it may free the device.
	vp->v_rdev = nullptr;
	if (dev == nullptr) {
		dev_unlock();
		return 0;
	}
	dev->si_usecount -= (u_long)vp->v_usecount;
	dev_unlock();
	dev_rel(dev);
	return 0;
}

int devfs_remove(struct vop_remove_args *ap)
{
	struct vnode *vp = ap->a_vp;
	struct devfs_mount_data *dmp = VFSTODEVFS(vp->v_mount);
	sx_xlock(&dmp->lock);
	struct devfs_dirent *de = (struct devfs_dirent *)vp->v_data;
	// An entry without a device, such as a link, is really deleted. A device's entry is only
	// hidden, in this mount alone, and devfs_mknod can bring it back.
	if (de->cdp == nullptr) {
		TAILQ_REMOVE(&de->dir->children, de, sibling_link);
		devfs_dmp_hold(dmp);
		devfs_delete(dmp, de, 1);
		if (devfs_dmp_drop(dmp))
			return 0;
	} else {
		de->flags |= DEVFS_DE_HIDDEN;
	}
	sx_xunlock(&dmp->lock);
	return 0;
}

// Reclaims every vnode of the device in every mount; the caller's vnode is
// locked on entry and again on return.
int devfs_revoke(struct vop_revoke_args *ap)
{
	struct vnode *vp = ap->a_vp;
	struct thread *td = curthread;
	// Only device nodes have users to cut off (a directory's device
	// field is its mounted-here pointer).
	if (vp->v_type != VCHR || vp->v_rdev == nullptr)
		return 0;
	struct cdev *dev = vp->v_rdev;
	struct cdev_priv *cdp = cdev2priv(dev);

	dev_lock();
	// Counts as a user of the record, so it cannot be unlisted and freed while the loop below
	// walks its entries with locks dropped in between.
	cdp->in_use++;
	dev_unlock();

	// vgone runs devfs_reclaim, which detaches the entry; the hold keeps the vnode's memory until
	// vgone has returned.
	vhold(vp);
	vgone(vp);
	vdrop(vp);
	VOP_UNLOCK(vp, 0, td);

	for (;;) {
		mtx_lock(&devfs_de_interlock);
		dev_lock();
		struct vnode *vp2 = nullptr;
		// The scan starts over from index 0 after each vnode because the locks were dropped. It
		// ends because reclaiming a vnode clears its entry's pointer; a failed vget means another
		// thread is reclaiming it, and the next scan looks again.
		for (u_int i = 0; i <= cdp->max_dirent; i++) {
			struct devfs_dirent *de = cdp->dirents[i];
			if (de == nullptr || de->vnode == nullptr)
				continue;
			vp2 = de->vnode;
			break;
		}
		if (vp2 == nullptr) {
			dev_unlock();
			mtx_unlock(&devfs_de_interlock);
			break;
		}
		dev_unlock();
		mtx_lock(&vp2->v_interlock);
		mtx_unlock(&devfs_de_interlock);
		if (vget(vp2, LK_EXCLUSIVE | LK_INTERLOCK, td) == 0) {
			vhold(vp2);
			vgone(vp2);
			vdrop(vp2);
			vput(vp2);
		}
	}

	dev_lock();
	cdp->in_use--;
	// devfs_unlist_unused releases devmtx itself when it returns nonzero.
	if (!devfs_unlist_unused(cdp))
		dev_unlock();
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	return 0;
}

int devfs_rioctl(struct vop_ioctl_args *ap)
{
	struct devfs_mount_data *dmp = VFSTODEVFS(ap->a_vp->v_mount);
	sx_xlock(&dmp->lock);
	devfs_dmp_hold(dmp);
	// Populated first, so that rules applied by the command also reach devices created since the
	// last populate.
	devfs_populate(dmp);
	if (devfs_dmp_drop(dmp))
		return ENOENT;
	int error = devfs_rules_ioctl(dmp, ap->a_command, (caddr_t)ap->a_data,
				      ap->a_td);
	sx_xunlock(&dmp->lock);
	return error;
}

int devfs_rread(struct vop_read_args *ap)
{
	if (ap->a_vp->v_type != VDIR)
		return EINVAL;
	return VOP_READDIR(ap->a_vp, ap->a_uio, ap->a_cred, nullptr, nullptr,
			   nullptr);
}

int devfs_setattr(struct vop_setattr_args *ap)
{
	struct vnode *vp = ap->a_vp;
	struct vattr *vap = ap->a_vap;
	struct thread *td = ap->a_td != nullptr ? ap->a_td : curthread;

	// Only owner, group, mode and times can change, so these other attributes are refused when
	// set, apart from flags of 0. The size is not tested: a truncating open passes and changes
	// nothing.
	if (vap->va_type != VNON || vap->va_nlink != (short)VA_UNSET ||
	    vap->va_fsid != (uint32_t)VA_UNSET ||
	    vap->va_fileid != (uint32_t)VA_UNSET ||
	    vap->va_blocksize != (uint32_t)VA_UNSET ||
	    (vap->va_flags != (uint32_t)VA_UNSET && vap->va_flags != 0) ||
	    vap->va_rdev != (uint32_t)VA_UNSET ||
	    vap->va_bytes != (uint64_t)(int64_t)VA_UNSET ||
	    vap->va_gen != (uint32_t)VA_UNSET)
		return EINVAL;

	struct devfs_dirent *de = (struct devfs_dirent *)vp->v_data;
	if (vp->v_type == VDIR)
		de = de->dir;

	int error;
	bool changed = false;
	uid_t uid = vap->va_uid == (uid_t)VA_UNSET ? de->uid : vap->va_uid;
	gid_t gid = vap->va_gid == (gid_t)VA_UNSET ? de->gid : vap->va_gid;
	if (uid != de->uid || gid != de->gid) {
		// The owner may give the entry to a group of their own without privilege; a new owner, a
		// foreign group or a caller who is not the owner needs it. PRIV_ALLOWJAIL admits a jailed
		// root here, while the mode check below does not pass it.
		if (ap->a_cred->cr_uid != de->uid || uid != de->uid ||
		    (gid != de->gid && !groupmember(gid, ap->a_cred))) {
			error = priv_check_cred(td->td_ucred, PRIV_VFS_ADMIN,
						PRIV_ALLOWJAIL);
			if (error != 0)
				return error;
		}
		de->uid = uid;
		de->gid = gid;
		changed = true;
	}
	if (vap->va_mode != (u_short)VA_UNSET) {
		if (ap->a_cred->cr_uid != de->uid) {
			error = priv_check_cred(td->td_ucred, PRIV_VFS_ADMIN, 0);
			if (error != 0)
				return error;
		}
		de->mode = vap->va_mode;
		changed = true;
	}
	if (vap->va_atime.tv_sec != VA_UNSET || vap->va_mtime.tv_sec != VA_UNSET) {
		error = VOP_ACCESS(vp, VADMIN, ap->a_cred, td);
		if (error != 0) {
			// VA_NULLTIMES marks a request to set the times to now, for which write access is
			// enough; chosen times need ownership or privilege.
			if (!(vap->va_vaflags & VA_NULLTIMES))
				return error;
			error = VOP_ACCESS(vp, VWRITE, ap->a_cred, td);
			if (error != 0)
				return error;
		}
		struct timespec *at, *mt;
		if (vp->v_type == VCHR) {
			at = &vp->v_rdev->si_atime;
			mt = &vp->v_rdev->si_mtime;
		} else {
			at = &de->atime;
			mt = &de->mtime;
		}
		if (vap->va_atime.tv_sec != VA_UNSET) {
			at->tv_sec = vap->va_atime.tv_sec;
			at->tv_nsec = vap->va_atime.tv_nsec;
		}
		if (vap->va_mtime.tv_sec != VA_UNSET) {
			mt->tv_sec = vap->va_mtime.tv_sec;
			mt->tv_nsec = vap->va_mtime.tv_nsec;
		}
		changed = true;
	}
	if (changed) {
		if (vp->v_type == VCHR)
			vfs_timestamp(&vp->v_rdev->si_ctime);
		else
			vfs_timestamp(&de->mtime);
	}
	return 0;
}

int devfs_symlink(struct vop_symlink_args *ap)
{
	struct componentname *cnp = ap->a_cnp;
	struct thread *td = cnp->cn_thread;
	int error = priv_check(td, PRIV_ROOT);
	if (error != 0)
		return error;
	struct devfs_mount_data *dmp = VFSTODEVFS(ap->a_dvp->v_mount);
	struct devfs_dirent *dd = (struct devfs_dirent *)ap->a_dvp->v_data;
	// Built complete before the lock is taken: no one can see the entry until it is in the
	// children list, and the sleeping allocations stay outside the lock.
	struct devfs_dirent *de =
	    devfs_newdirent(cnp->cn_nameptr, (int)cnp->cn_namelen);
	de->uid = 0;
	de->gid = 0;
	de->mode = 0755;
	de->inode = (uint32_t)alloc_unr(devfs_inos);
	de->dirent->d_type = DEVFS_DT_LNK;
	size_t len = strlen(ap->a_target) + 1;
	de->symlink_target = (char *)malloc(len, M_DEVFS, M_WAITOK);
	bcopy(ap->a_target, de->symlink_target, len);
	sx_xlock(&dmp->lock);
	de->dir = dd;
	TAILQ_INSERT_TAIL(&dd->children, de, sibling_link);
	return devfs_allocv(de, ap->a_dvp->v_mount, ap->a_vpp, td);
}

// ---- Descriptor operations ----

int devfs_read_f(struct file *fp, struct uio *uio, struct ucred *,
		 int flags, struct thread *)
{
	struct cdev *dev;
	struct cdevsw *dsw;
	int error = devfs_fp_check(fp, &dev, &dsw);
	if (error != 0)
		return error;
	int ioflag = (int)(fp->f_flag & (FNONBLOCK | FDIRECT));
	if (ioflag & FDIRECT)
		ioflag |= DEVFS_IO_DIRECT;
	// With FOF_OFFSET the caller brings its own position, and f_offset is neither read nor moved.
	if (!(flags & FOF_OFFSET))
		uio->uio_offset = fp->f_offset;
	ssize_t resid = uio->uio_resid;
	error = dsw->d_read(dev, uio, ioflag);
	// Stamped when bytes moved, even if an error followed, and when a nonzero request succeeded
	// with none; a zero-length read leaves the time alone. The thread reference is still held, so
	// dev is valid here.
	if (uio->uio_resid != resid || (error == 0 && resid != 0))
		vfs_timestamp(&dev->si_atime);
	dev_relthread(dev);
	if (!(flags & FOF_OFFSET))
		fp->f_offset = uio->uio_offset;
	fp->f_nextoff = uio->uio_offset;
	return error;
}

int devfs_write_f(struct file *fp, struct uio *uio, struct ucred *,
		  int flags, struct thread *)
{
	struct cdev *dev;
	struct cdevsw *dsw;
	int error = devfs_fp_check(fp, &dev, &dsw);
	if (error != 0)
		return error;
	int ioflag = (int)(fp->f_flag & (FNONBLOCK | DEVFS_O_FSYNC | FDIRECT));
	if (ioflag & FDIRECT)
		ioflag |= DEVFS_IO_DIRECT;
	if (!(flags & FOF_OFFSET))
		uio->uio_offset = fp->f_offset;
	ssize_t resid = uio->uio_resid;
	error = dsw->d_write(dev, uio, ioflag);
	if (uio->uio_resid != resid || (error == 0 && resid != 0)) {
		vfs_timestamp(&dev->si_ctime);
		dev->si_mtime = dev->si_ctime;
	}
	dev_relthread(dev);
	if (!(flags & FOF_OFFSET))
		fp->f_offset = uio->uio_offset;
	fp->f_nextoff = uio->uio_offset;
	return error;
}

int devfs_ioctl_f(struct file *fp, u_long com, void *data, struct ucred *,
		  struct thread *td)
{
	struct cdev *dev;
	struct cdevsw *dsw;
	int error = devfs_fp_check(fp, &dev, &dsw);
	if (error != 0)
		return error;
	if (com == FIODTYPE) {
		*(int *)data = (int)(dsw->d_flags & D_TYPEMASK);
		dev_relthread(dev);
		return 0;
	}
	if (com == FIODGNAME) {
		struct fiodgname_arg *fgn = (struct fiodgname_arg *)data;
		const char *p = devtoname(dev);
		// The name null needs 5 bytes with its terminator, so a buffer of 4 gets EINVAL rather
		// than a cut name.
		int i = (int)strlen(p) + 1;
		error = i > fgn->len ? EINVAL : copyout(p, fgn->buf, (size_t)i);
		dev_relthread(dev);
		return error;
	}
	error = dsw->d_ioctl(dev, com, (caddr_t)data, (int)fp->f_flag, td);
	dev_relthread(dev);
	// ENOIOCTL stays inside the kernel; user programs expect ENOTTY for a command the device does
	// not know.
	if (error == ENOIOCTL)
		error = ENOTTY;
	// The driver accepted the terminal, so the session is pointed at its vnode. devfs_access and
	// devfs_close look at that pointer.
	if (error == 0 && com == TIOCSCTTY) {
		struct vnode *vp = fp->f_vnode;
		sx_slock(&proctree_lock);
		struct session *s = devfs_session(devfs_curproc(td));
		// Setting the same terminal again must not take a second reference, as devfs_close drops
		// just one.
		if (s == nullptr || s->s_ttyvp == vp) {
			sx_sunlock(&proctree_lock);
			return 0;
		}
		mtx_lock(&Giant);
		struct vnode *vpold = s->s_ttyvp;
		// Referenced before the session shows it; the old terminal is released only after the
		// session and process-tree locks are down.
		vref(vp);
		SESS_LOCK(s);
		s->s_ttyvp = vp;
		SESS_UNLOCK(s);
		sx_sunlock(&proctree_lock);
		if (vpold != nullptr)
			vrele(vpold);
		mtx_unlock(&Giant);
	}
	return error;
}

int devfs_poll_f(struct file *fp, int events, struct ucred *,
		 struct thread *td)
{
	struct cdev *dev;
	struct cdevsw *dsw;
	// A device gone answers as one without poll: the I/O then fails.
	if (devfs_fp_check(fp, &dev, &dsw) != 0)
		return events & (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM);
	int error = dsw->d_poll(dev, events, td);
	dev_relthread(dev);
	return error;
}

int devfs_kqfilter_f(struct file *fp, struct knote *kn)
{
	struct cdev *dev;
	struct cdevsw *dsw;
	int error = devfs_fp_check(fp, &dev, &dsw);
	if (error != 0)
		return error;
	error = dsw->d_kqfilter(dev, kn);
	dev_relthread(dev);
	return error;
}

// The generic vnode stat and close belong to the vnode file operations;
// while those are absent, the same work is done here.
int devfs_stat_f(struct file *fp, struct stat *sb, struct ucred *active_cred,
		 struct thread *td)
{
	if (&vnops != nullptr && vnops.fo_stat != nullptr)
		return vnops.fo_stat(fp, sb, active_cred, td);
	struct vnode *vp = fp->f_vnode;
	struct vattr va;
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	int error = VOP_GETATTR(vp, &va, active_cred, td);
	VOP_UNLOCK(vp, 0, td);
	if (error != 0)
		return error;
	bzero(sb, sizeof(*sb));
	sb->st_dev = va.va_fsid;
	sb->st_ino = va.va_fileid;
	// The type bits join the permissions: a device with mode 0600 shows 0020600. Types other than
	// these three get none.
	sb->st_mode = (uint16_t)(va.va_mode | (vp->v_type == VCHR ? 0020000
					       : vp->v_type == VDIR ? 0040000
					       : vp->v_type == VLNK ? 0120000 : 0));
	sb->st_nlink = (uint16_t)va.va_nlink;
	sb->st_uid = va.va_uid;
	sb->st_gid = va.va_gid;
	sb->st_rdev = va.va_rdev;
	sb->st_atimespec.tv_sec = va.va_atime.tv_sec;
	sb->st_atimespec.tv_nsec = va.va_atime.tv_nsec;
	sb->st_mtimespec.tv_sec = va.va_mtime.tv_sec;
	sb->st_mtimespec.tv_nsec = va.va_mtime.tv_nsec;
	sb->st_ctimespec.tv_sec = va.va_ctime.tv_sec;
	sb->st_ctimespec.tv_nsec = va.va_ctime.tv_nsec;
	sb->st_size = va.va_size;
	sb->st_blksize = va.va_blocksize;
	sb->st_blocks = (int64_t)(va.va_bytes / 512);
	return 0;
}

int devfs_close_f(struct file *fp, struct thread *td)
{
	if (&vnops != nullptr && vnops.fo_close != nullptr)
		return vnops.fo_close(fp, td);
	struct vnode *vp = fp->f_vnode;
	// Disarms the file first, so an operation arriving during the close fails instead of reaching
	// the device.
	fp->f_ops = &badfileops;
	return vn_close(vp, (int)fp->f_flag, fp->f_cred, td);
}

} // extern "C"

// Put on a file by devfs_open. Read, write, ioctl, poll and kqfilter enter through devfs_fp_check,
// while stat and close go to the vnode layer.
struct fileops devfs_ops_f = {
	.fo_read = devfs_read_f,
	.fo_write = devfs_write_f,
	.fo_ioctl = devfs_ioctl_f,
	.fo_poll = devfs_poll_f,
	.fo_kqfilter = devfs_kqfilter_f,
	.fo_stat = devfs_stat_f,
	.fo_close = devfs_close_f,
	.fo_flags = DFLAG_PASSABLE | DFLAG_SEEKABLE,
};

// Operations not named here fall to default_vnodeops. devfs_allocv gives a new vnode this table
// first and switches device nodes to devfs_specops.
struct vop_vector devfs_vnodeops = {
	.vop_default = &default_vnodeops,
	.vop_lookup = devfs_lookup,
	.vop_mknod = devfs_mknod,
	.vop_access = devfs_access,
	.vop_getattr = devfs_getattr,
	.vop_setattr = devfs_setattr,
	.vop_read = devfs_rread,
	.vop_ioctl = devfs_rioctl,
	.vop_revoke = devfs_revoke,
	.vop_remove = devfs_remove,
	.vop_symlink = devfs_symlink,
	.vop_readdir = devfs_readdir,
	.vop_readlink = devfs_readlink,
	.vop_reclaim = devfs_reclaim,
	.vop_pathconf = devfs_pathconf,
};

// Reads and writes of device nodes go through devfs_ops_f or the switch.
struct vop_vector devfs_specops = {
	.vop_default = &default_vnodeops,
	.vop_create = [](struct vop_create_args *a) { return vop_panic(&a->a_gen); },
	.vop_mknod = [](struct vop_mknod_args *a) { return vop_panic(&a->a_gen); },
	.vop_open = devfs_open,
	.vop_close = devfs_close,
	.vop_access = devfs_access,
	.vop_getattr = devfs_getattr,
	.vop_setattr = devfs_setattr,
	.vop_read = [](struct vop_read_args *a) { return vop_panic(&a->a_gen); },
	.vop_write = [](struct vop_write_args *a) { return vop_panic(&a->a_gen); },
	.vop_lease = [](struct vop_lease_args *a) { return vop_null(&a->a_gen); },
	.vop_revoke = devfs_revoke,
	.vop_fsync = devfs_fsync,
	.vop_remove = devfs_remove,
	.vop_link = [](struct vop_link_args *a) { return vop_panic(&a->a_gen); },
	.vop_rename = [](struct vop_rename_args *a) { return vop_panic(&a->a_gen); },
	.vop_mkdir = [](struct vop_mkdir_args *a) { return vop_panic(&a->a_gen); },
	.vop_rmdir = [](struct vop_rmdir_args *a) { return vop_panic(&a->a_gen); },
	.vop_symlink = [](struct vop_symlink_args *a) { return vop_panic(&a->a_gen); },
	.vop_readdir = [](struct vop_readdir_args *a) { return vop_panic(&a->a_gen); },
	.vop_readlink = [](struct vop_readlink_args *a) { return vop_panic(&a->a_gen); },
	.vop_reclaim = devfs_reclaim,
	.vop_bmap = [](struct vop_bmap_args *a) { return vop_panic(&a->a_gen); },
	.vop_strategy = [](struct vop_strategy_args *a) { return vop_panic(&a->a_gen); },
	.vop_print = devfs_print,
	.vop_pathconf = devfs_pathconf,
	.vop_advlock = devfs_advlock,
	.vop_reallocblks = [](struct vop_reallocblks_args *a) { return vop_panic(&a->a_gen); },
};
