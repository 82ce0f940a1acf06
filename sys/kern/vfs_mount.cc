// Mount records: their life cycle and references, the marker walk over a
// mount's vnodes, the statistics copy, mount-option lists and the kernel's
// mount-argument vectors.

#include "sys/systm.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/sbuf.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"

#include <stdarg.h>

MALLOC_DEFINE(M_MOUNT, "mount", "vfs mount structure");
MALLOC_DEFINE(M_VNODE_MARKER, "vnodemarker", "vnode marker");

#define PVFS 80
#define PMNTWAIT 84

// The record is freed by the vfs_rel that drops the last reference: its
// destruction stopped waiting for them.
#define MKF_FREEATREL 0x40000000

extern "C" {

struct mntlist mountlist = TAILQ_HEAD_INITIALIZER(mountlist);
struct mtx mountlist_mtx;
MTX_SYSINIT(mountlist, &mountlist_mtx, "mountlist", MTX_DEF);
struct vnode *rootvnode;

const char *const global_opts[] = {"errmsg", "fstype", "fspath", "rdonly", "ro",
				   "rw",     "suid",   "exec",   "update", nullptr};

static void mount_free(struct mount *mp)
{
	mtx_destroy(&mp->mnt_mtx);
	if (mp->mnt_opt != nullptr)
		vfs_freeopts(mp->mnt_opt);
	if (mp->mnt_cred != nullptr)
		crfree(mp->mnt_cred);
	free(mp, M_MOUNT);
}

void vfs_ref(struct mount *mp)
{
	MNT_ILOCK(mp);
	mp->mnt_ref++;
	MNT_IUNLOCK(mp);
}

// Drops a reference with the interlock held; releases it. At 0 the
// sleepers on the record wake, and a record whose destruction gave up
// waiting is freed here.
void vfs_rel_locked(struct mount *mp)
{
	if (mp->mnt_ref <= 0)
		panic("vfs_rel: negative mount refcount");
	if (--mp->mnt_ref == 0) {
		wakeup(mp);
		if (mp->mnt_kern_flag & MKF_FREEATREL) {
			MNT_IUNLOCK(mp);
			mount_free(mp);
			return;
		}
	}
	MNT_IUNLOCK(mp);
}

void vfs_rel(struct mount *mp)
{
	MNT_ILOCK(mp);
	vfs_rel_locked(mp);
}

int vfs_mount_alloc(struct vnode *vp, struct vfsconf *vfsp, const char *fspath,
		    struct thread *td, struct mount **mpp)
{
	auto *mp = static_cast<struct mount *>(malloc(sizeof(struct mount), M_MOUNT, M_WAITOK | M_ZERO));
	TAILQ_INIT(&mp->mnt_nvnodelist);
	mp->mnt_nvnodelistsize = 0;
	mtx_init(&mp->mnt_mtx, "struct mount mtx", nullptr, MTX_DEF);
	lockinit(&mp->mnt_lock, PVFS, "vfslock", 0, 0);
	(void)vfs_busy(mp, LK_NOWAIT, nullptr, td);
	mp->mnt_ref = 0;
	mp->mnt_op = vfsp->vfc_vfsops;
	mp->mnt_vfc = vfsp;
	vfsp->vfc_refcount++;
	mp->mnt_stat.f_type = (uint32_t)vfsp->vfc_typenum;
	mp->mnt_flag |= (int)(vfsp->vfc_flags & MF_VISIBLE_MASK);
	strlcpy(mp->mnt_stat.f_fstypename, vfsp->vfc_name, MFSNAMELEN);
	mp->mnt_vnodecovered = vp;
	mp->mnt_cred = crdup(td->td_ucred);
	mp->mnt_stat.f_owner = td->td_ucred->cr_uid;
	strlcpy(mp->mnt_stat.f_mntonname, fspath, MNAMELEN);
	mp->mnt_iosize_max = 65536;
	arc4rand(&mp->mnt_hashseed, sizeof(mp->mnt_hashseed), 0);
	*mpp = mp;
	return 0;
}

void vfs_mount_destroy(struct mount *mp, struct thread *td)
{
	vfs_unbusy(mp, td);
	MNT_ILOCK(mp);
	for (int i = 0; mp->mnt_ref != 0 && i < 3; i++)
		msleep(mp, &mp->mnt_mtx, PVFS, "mntref", hz);
	if (mp->mnt_ref != 0 && (!rebooting || bootverbose))
		printf("Mount point %s had %d dangling refs\n", mp->mnt_stat.f_mntonname,
		       mp->mnt_ref);
	if (mp->mnt_holdcnt != 0) {
		printf("Waiting for mount point to be unheld\n");
		while (mp->mnt_holdcnt != 0) {
			mp->mnt_holdcntwaiters++;
			msleep(&mp->mnt_holdcnt, &mp->mnt_mtx, PMNTWAIT, "mntdestroy", 0);
			mp->mnt_holdcntwaiters--;
		}
		printf("mount point unheld\n");
	}
	if (mp->mnt_writeopcount > 0) {
		printf("Waiting for mount point write ops\n");
		while (mp->mnt_writeopcount > 0) {
			mp->mnt_kern_flag |= MKF_SUSPEND;
			msleep(&mp->mnt_writeopcount, &mp->mnt_mtx, PMNTWAIT, "mntdestroy2", 0);
		}
		printf("mount point write ops completed\n");
	}
	if (mp->mnt_secondary_writes > 0) {
		printf("Waiting for mount point secondary write ops\n");
		while (mp->mnt_secondary_writes > 0) {
			mp->mnt_kern_flag |= MKF_SUSPEND;
			msleep(&mp->mnt_secondary_writes, &mp->mnt_mtx, PMNTWAIT, "mntdestroy3",
			       0);
		}
		printf("mount point secondary write ops completed\n");
	}
	MNT_IUNLOCK(mp);
	mp->mnt_vfc->vfc_refcount--;
	if (!TAILQ_EMPTY(&mp->mnt_nvnodelist))
		panic("unmount: dangling vnode");
	lockdestroy(&mp->mnt_lock);
	MNT_ILOCK(mp);
	if (mp->mnt_kern_flag & MKF_WAITER)
		wakeup(mp);
	if (mp->mnt_writeopcount != 0)
		panic("vfs_mount_destroy: nonzero writeopcount");
	if (mp->mnt_secondary_writes != 0)
		panic("vfs_mount_destroy: nonzero secondary_writes");
	if (mp->mnt_nvnodelistsize != 0)
		panic("vfs_mount_destroy: nonzero nvnodelistsize");
	// Freeing under late references would let their vfs_rel write freed
	// memory; the last of them frees the record instead.
	if (mp->mnt_ref != 0) {
		mp->mnt_kern_flag |= MKF_FREEATREL;
		MNT_IUNLOCK(mp);
		return;
	}
	MNT_IUNLOCK(mp);
	mount_free(mp);
}

// ---- Unmounting ----------------------------------------------------------

// The core of an unmount: drain the busy lock, let the file system let go,
// and take the mount out of the name space. Users of the mount calls come
// with them; shutdown's vfs_unmountall calls it already.
int dounmount(struct mount *mp, int flags, struct thread *td)
{
	MNT_ILOCK(mp);
	if (mp->mnt_kern_flag & MKF_UNMOUNTING) {
		MNT_IUNLOCK(mp);
		return EBUSY;
	}
	mp->mnt_kern_flag |= MKF_UNMOUNTING;
	if (flags & MF_FORCE)
		mp->mnt_kern_flag |= MKF_UNMOUNT_FORCED;
	int error = lockmgr(&mp->mnt_lock, LK_DRAIN | LK_INTERLOCK, &mp->mnt_mtx, td);
	if (error == 0) {
		cache_purgevfs(mp);
		error = VFS_UNMOUNT(mp, flags, td);
		if (error != 0)
			lockmgr(&mp->mnt_lock, LK_RELEASE, nullptr, td);
	}
	if (error != 0) {
		MNT_ILOCK(mp);
		mp->mnt_kern_flag &= ~(MKF_UNMOUNTING | MKF_UNMOUNT_FORCED);
		if (mp->mnt_kern_flag & MKF_WAITER) {
			mp->mnt_kern_flag &= ~MKF_WAITER;
			wakeup(mp);
		}
		MNT_IUNLOCK(mp);
		return error;
	}
	mtx_lock(&mountlist_mtx);
	TAILQ_REMOVE(&mountlist, mp, mnt_list);
	mtx_unlock(&mountlist_mtx);
	struct vnode *coveredvp = mp->mnt_vnodecovered;
	if (coveredvp != nullptr) {
		coveredvp->v_mountedhere = nullptr;
		vrele(coveredvp);
	}
	vfs_mount_destroy(mp, td);
	return 0;
}

// ---- The marker walk ------------------------------------------------------

static struct vnode *first_real(struct vnode *vp)
{
	while (vp != nullptr && vp->v_type == VMARKER)
		vp = TAILQ_NEXT(vp, v_nmntvnodes);
	return vp;
}

static void mnt_unhold(struct mount *mp)
{
	if (--mp->mnt_holdcnt == 0 && mp->mnt_holdcntwaiters != 0)
		wakeup(&mp->mnt_holdcnt);
}

struct vnode *__mnt_vnode_first(struct vnode **mvp, struct mount *mp)
{
	struct vnode *vp = first_real(TAILQ_FIRST(&mp->mnt_nvnodelist));
	if (vp == nullptr) {
		*mvp = nullptr;
		return nullptr;
	}
	mp->mnt_holdcnt++;
	MNT_IUNLOCK(mp);
	auto *marker = static_cast<struct vnode *>(
	    malloc(sizeof(struct vnode), M_VNODE_MARKER, M_WAITOK | M_ZERO));
	MNT_ILOCK(mp);
	marker->v_type = VMARKER;
	vp = first_real(TAILQ_FIRST(&mp->mnt_nvnodelist));
	if (vp == nullptr) {
		MNT_IUNLOCK(mp);
		free(marker, M_VNODE_MARKER);
		MNT_ILOCK(mp);
		*mvp = nullptr;
		mnt_unhold(mp);
		return nullptr;
	}
	mp->mnt_markercnt++;
	marker->v_mount = mp;
	TAILQ_INSERT_AFTER(&mp->mnt_nvnodelist, vp, marker, v_nmntvnodes);
	*mvp = marker;
	return vp;
}

struct vnode *__mnt_vnode_next(struct vnode **mvp, struct mount *mp)
{
	struct vnode *vp = first_real(TAILQ_NEXT(*mvp, v_nmntvnodes));
	if (vp == nullptr) {
		__mnt_vnode_markerfree(mvp, mp);
		return nullptr;
	}
	TAILQ_REMOVE(&mp->mnt_nvnodelist, *mvp, v_nmntvnodes);
	TAILQ_INSERT_AFTER(&mp->mnt_nvnodelist, vp, *mvp, v_nmntvnodes);
	return vp;
}

void __mnt_vnode_markerfree(struct vnode **mvp, struct mount *mp)
{
	if (*mvp == nullptr)
		return;
	struct vnode *marker = *mvp;
	TAILQ_REMOVE(&mp->mnt_nvnodelist, marker, v_nmntvnodes);
	MNT_IUNLOCK(mp);
	free(marker, M_VNODE_MARKER);
	MNT_ILOCK(mp);
	*mvp = nullptr;
	mp->mnt_markercnt--;
	mnt_unhold(mp);
}

// ---- Statistics -----------------------------------------------------------

int __vfs_statfs(struct mount *mp, struct statfs *sbp, struct thread *td)
{
	int error = VFS_STATFS(mp, &mp->mnt_stat, td);
	if (sbp != &mp->mnt_stat)
		bcopy(&mp->mnt_stat, sbp, sizeof(*sbp));
	return error;
}

void vfs_mountedfrom(struct mount *mp, const char *from)
{
	bzero(mp->mnt_stat.f_mntfromname, sizeof(mp->mnt_stat.f_mntfromname));
	strlcpy(mp->mnt_stat.f_mntfromname, from, sizeof(mp->mnt_stat.f_mntfromname));
}

} // extern "C"

// ---- Mount options --------------------------------------------------------

#define VFS_MOUNTARG_SIZE_MAX (1024 * 64)

extern "C" {

void vfs_freeopt(struct vfsoptlist *opts, struct vfsopt *opt)
{
	TAILQ_REMOVE(opts, opt, link);
	free(opt->name, M_MOUNT);
	if (opt->value != nullptr)
		free(opt->value, M_MOUNT);
	free(opt, M_MOUNT);
}

void vfs_freeopts(struct vfsoptlist *opts)
{
	struct vfsopt *opt;
	while ((opt = TAILQ_FIRST(opts)) != nullptr)
		vfs_freeopt(opts, opt);
	free(opts, M_MOUNT);
}

int vfs_equalopts(const char *opt1, const char *opt2)
{
	if (strcmp(opt1, opt2) == 0)
		return 1;
	if (strncmp(opt1, "no", 2) == 0 && strcmp(opt1 + 2, opt2) == 0)
		return 1;
	if (strncmp(opt2, "no", 2) == 0 && strcmp(opt1, opt2 + 2) == 0)
		return 1;
	return 0;
}

// Of a name and the same name with or without "no", the later one wins.
void vfs_sanitizeopts(struct vfsoptlist *opts)
{
	struct vfsopt *opt, *opt2, *tmp;
	TAILQ_FOREACH_REVERSE(opt, opts, vfsoptlist, link) {
		opt2 = TAILQ_PREV(opt, vfsoptlist, link);
		while (opt2 != nullptr) {
			if (vfs_equalopts(opt->name, opt2->name)) {
				tmp = TAILQ_PREV(opt2, vfsoptlist, link);
				vfs_freeopt(opts, opt2);
				opt2 = tmp;
			} else
				opt2 = TAILQ_PREV(opt2, vfsoptlist, link);
		}
	}
}

int vfs_buildopts(struct uio *auio, struct vfsoptlist **options)
{
	int error = 0;
	auto *opts = static_cast<struct vfsoptlist *>(malloc(sizeof(struct vfsoptlist), M_MOUNT, M_WAITOK));
	TAILQ_INIT(opts);
	size_t totalsize = 0;
	u_int iovcnt = (u_int)auio->uio_iovcnt;
	// Names and values come in pairs: a name without its value is malformed.
	if (iovcnt % 2 != 0) {
		error = EINVAL;
		goto bad;
	}
	for (u_int i = 0; i < iovcnt; i += 2) {
		size_t namelen = auio->uio_iov[i].iov_len;
		size_t optlen = auio->uio_iov[i + 1].iov_len;
		// Sizes are checked before anything of them is allocated.
		if (namelen > VFS_MOUNTARG_SIZE_MAX || optlen > VFS_MOUNTARG_SIZE_MAX) {
			error = EINVAL;
			goto bad;
		}
		auto *opt = static_cast<struct vfsopt *>(malloc(sizeof(struct vfsopt), M_MOUNT, M_WAITOK));
		opt->name = static_cast<char *>(malloc(namelen > 0 ? namelen : 1, M_MOUNT, M_WAITOK));
		opt->value = nullptr;
		opt->len = 0;
		TAILQ_INSERT_TAIL(opts, opt, link);
		totalsize += sizeof(struct vfsopt) + namelen + optlen;
		if (totalsize > VFS_MOUNTARG_SIZE_MAX) {
			error = EINVAL;
			goto bad;
		}
		if (auio->uio_segflg == UIO_SYSSPACE)
			bcopy(auio->uio_iov[i].iov_base, opt->name, namelen);
		else if ((error = copyin(auio->uio_iov[i].iov_base, opt->name, namelen)) != 0)
			goto bad;
		if (namelen == 0 || opt->name[namelen - 1] != '\0') {
			error = EINVAL;
			goto bad;
		}
		if (optlen != 0) {
			opt->len = (int)optlen;
			opt->value = malloc(optlen, M_MOUNT, M_WAITOK);
			if (auio->uio_segflg == UIO_SYSSPACE)
				bcopy(auio->uio_iov[i + 1].iov_base, opt->value, optlen);
			else if ((error = copyin(auio->uio_iov[i + 1].iov_base, opt->value,
						 optlen)) != 0)
				goto bad;
		}
	}
	vfs_sanitizeopts(opts);
	*options = opts;
	return 0;
bad:
	vfs_freeopts(opts);
	return error;
}

void vfs_mergeopts(struct vfsoptlist *toopts, struct vfsoptlist *opts)
{
	struct vfsopt *opt, *opt2;
	TAILQ_FOREACH(opt, opts, link) {
		bool found = false;
		TAILQ_FOREACH(opt2, toopts, link) {
			if (strcmp(opt->name, opt2->name) == 0) {
				found = true;
				break;
			}
			if (strncmp(opt2->name, "no", 2) == 0 &&
			    strcmp(opt2->name + 2, opt->name) == 0) {
				vfs_freeopt(toopts, opt2);
				found = true;
				break;
			}
		}
		if (found)
			continue;
		auto *n = static_cast<struct vfsopt *>(malloc(sizeof(struct vfsopt), M_MOUNT, M_WAITOK));
		size_t namelen = strlen(opt->name) + 1;
		n->name = static_cast<char *>(malloc(namelen, M_MOUNT, M_WAITOK));
		bcopy(opt->name, n->name, namelen);
		n->len = opt->len;
		n->value = nullptr;
		if (opt->len != 0) {
			n->value = malloc((size_t)opt->len, M_MOUNT, M_WAITOK);
			bcopy(opt->value, n->value, (size_t)opt->len);
		}
		TAILQ_INSERT_TAIL(toopts, n, link);
	}
}

static struct vfsopt *findopt(struct vfsoptlist *opts, const char *name)
{
	struct vfsopt *opt;
	TAILQ_FOREACH(opt, opts, link)
		if (strcmp(name, opt->name) == 0)
			return opt;
	return nullptr;
}

static bool is_string(const struct vfsopt *opt)
{
	return opt->len > 0 && static_cast<const char *>(opt->value)[opt->len - 1] == '\0';
}

int vfs_getopt(struct vfsoptlist *opts, const char *name, void **buf, int *len)
{
	struct vfsopt *opt = findopt(opts, name);
	if (opt == nullptr)
		return ENOENT;
	if (len != nullptr)
		*len = opt->len;
	if (buf != nullptr)
		*buf = opt->value;
	return 0;
}

char *vfs_getopts(struct vfsoptlist *opts, const char *name, int *error)
{
	*error = 0;
	struct vfsopt *opt = findopt(opts, name);
	if (opt == nullptr)
		return nullptr;
	if (!is_string(opt)) {
		*error = EINVAL;
		return nullptr;
	}
	return static_cast<char *>(opt->value);
}

int vfs_flagopt(struct vfsoptlist *opts, const char *name, int *w, int val)
{
	if (findopt(opts, name) != nullptr) {
		if (w != nullptr)
			*w |= val;
		return 1;
	}
	if (w != nullptr)
		*w &= ~val;
	return 0;
}

int vfs_scanopt(struct vfsoptlist *opts, const char *name, const char *fmt, ...)
{
	struct vfsopt *opt = findopt(opts, name);
	if (opt == nullptr || !is_string(opt))
		return 0;
	va_list ap;
	va_start(ap, fmt);
	int ret = vsscanf(static_cast<const char *>(opt->value), fmt, ap);
	va_end(ap);
	return ret;
}

int vfs_copyopt(struct vfsoptlist *opts, const char *name, void *dest, int len)
{
	struct vfsopt *opt = findopt(opts, name);
	if (opt == nullptr)
		return ENOENT;
	if (len != opt->len)
		return EINVAL;
	bcopy(opt->value, dest, (size_t)len);
	return 0;
}

int vfs_filteropt(struct vfsoptlist *opts, const char **legal)
{
	struct vfsopt *opt;
	TAILQ_FOREACH(opt, opts, link) {
		const char *p = opt->name;
		if (p[0] == 'n' && p[1] == 'o')
			p += 2;
		bool ok = false;
		for (const char *const *t = global_opts; *t != nullptr && !ok; t++)
			ok = strcmp(*t, p) == 0;
		for (const char **t = legal; *t != nullptr && !ok; t++)
			ok = strcmp(*t, p) == 0;
		if (!ok) {
			printf("mount option <%s> is unknown\n", p);
			return EINVAL;
		}
	}
	return 0;
}

// ---- Kernel mount-argument vectors ----------------------------------------

struct mntaarg {
	SLIST_ENTRY(mntaarg) next;
};

static struct mntarg *mntarg_new(struct mntarg *ma)
{
	if (ma == nullptr) {
		ma = static_cast<struct mntarg *>(malloc(sizeof(*ma), M_MOUNT, M_WAITOK | M_ZERO));
		SLIST_INIT(&ma->list);
	}
	return ma;
}

static void mntarg_grow(struct mntarg *ma)
{
	ma->v = static_cast<struct iovec *>(
	    realloc(ma->v, sizeof(*ma->v) * (size_t)(ma->len + 2), M_MOUNT, M_WAITOK));
}

struct mntarg *mount_arg(struct mntarg *ma, const char *name, const void *val, int len)
{
	ma = mntarg_new(ma);
	if (ma->error != 0)
		return ma;
	mntarg_grow(ma);
	ma->v[ma->len].iov_base = const_cast<char *>(name);
	ma->v[ma->len].iov_len = strlen(name) + 1;
	ma->v[ma->len + 1].iov_base = const_cast<void *>(val);
	ma->v[ma->len + 1].iov_len =
	    len < 0 ? strlen(static_cast<const char *>(val)) + 1 : (size_t)len;
	ma->len += 2;
	return ma;
}

struct mntarg *mount_argb(struct mntarg *ma, int flag, const char *name)
{
	return mount_arg(ma, name + (flag ? 2 : 0), nullptr, 0);
}

struct mntarg *mount_argsu(struct mntarg *ma, const char *name, const void *val, int len)
{
	if (val == nullptr)
		return ma;
	ma = mntarg_new(ma);
	if (ma->error != 0)
		return ma;
	auto *maa = static_cast<struct mntaarg *>(
	    malloc(sizeof(struct mntaarg) + (size_t)len, M_MOUNT, M_WAITOK | M_ZERO));
	SLIST_INSERT_HEAD(&ma->list, maa, next);
	char *tbuf = reinterpret_cast<char *>(maa + 1);
	ma->error = copyinstr(val, tbuf, (size_t)len, nullptr);
	return mount_arg(ma, name, tbuf, -1);
}

struct mntarg *mount_argf(struct mntarg *ma, const char *name, const char *fmt, ...)
{
	ma = mntarg_new(ma);
	if (ma->error != 0)
		return ma;
	struct sbuf *sb = sbuf_new(nullptr, nullptr, 128, SBUF_AUTOEXTEND);
	va_list ap;
	va_start(ap, fmt);
	sbuf_vprintf(sb, fmt, ap);
	va_end(ap);
	sbuf_finish(sb);
	size_t len = (size_t)sbuf_len(sb) + 1;
	auto *maa = static_cast<struct mntaarg *>(
	    malloc(sizeof(struct mntaarg) + len, M_MOUNT, M_WAITOK | M_ZERO));
	SLIST_INSERT_HEAD(&ma->list, maa, next);
	bcopy(sbuf_data(sb), maa + 1, len);
	sbuf_delete(sb);
	mntarg_grow(ma);
	ma->v[ma->len].iov_base = const_cast<char *>(name);
	ma->v[ma->len].iov_len = strlen(name) + 1;
	ma->v[ma->len + 1].iov_base = maa + 1;
	ma->v[ma->len + 1].iov_len = len;
	ma->len += 2;
	return ma;
}

void free_mntarg(struct mntarg *ma)
{
	struct mntaarg *maa;
	while ((maa = SLIST_FIRST(&ma->list)) != nullptr) {
		SLIST_REMOVE_HEAD(&ma->list, next);
		free(maa, M_MOUNT);
	}
	if (ma->v != nullptr)
		free(ma->v, M_MOUNT);
	free(ma, M_MOUNT);
}

} // extern "C"
