// Mount records: their life cycle and references, the marker walk over a
// mount's vnodes, the statistics copy, mount-option lists and the kernel's
// mount-argument vectors.

#include "sys/systm.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/filedesc.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/sbuf.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"

#include <stdarg.h>
#include "sys/syscall.h"

// Carries a mount from an option list to a live record and back to freed memory. nmount and
// kernel_mount turn name and value pairs into an option list, from which vfs_donmount derives
// flags before vfs_domount either updates a mount or creates one. dounmount_common drains the
// record's lock, flushes and detaches the file system, and hands the record to vfs_mount_destroy.
// References, holds and the busy lock each delay destruction in their own way; the record's
// interlock guards the counts and mountlist_mtx the list of mounts.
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
// Null while there is no root. A forced unmount of the root clears it, and namei then answers
// ENOENT to absolute paths of processes without a root of their own.
struct vnode *rootvnode;

// Names that vfs_filteropt accepts for each file system. It strips a leading "no" first, so "suid"
// also admits "nosuid".
const char *const global_opts[] = {"errmsg", "fstype", "fspath", "rdonly", "ro",
				   "rw",     "suid",   "exec",   "update", nullptr};

// Runs without the interlock and after the last reference, called either by vfs_mount_destroy or
// by the final vfs_rel_locked.
static void mount_free(struct mount *mp)
{
	mtx_destroy(&mp->mnt_mtx);
	if (mp->mnt_opt != nullptr)
		vfs_freeopts(mp->mnt_opt);
	// An export record goes with its mount.
	if (mp->mnt_export != nullptr) {
		vfs_free_addrlist(mp->mnt_export);
		free(mp->mnt_export, M_MOUNT);
	}
	if (mp->mnt_cred != nullptr)
		crfree(mp->mnt_cred);
	free(mp, M_MOUNT);
}

// The caller must already know that the record is alive, as unmount does by holding mountlist_mtx.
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
		// vfs_mount_destroy sleeps on this address.
		wakeup(mp);
		if (mp->mnt_kern_flag & MKF_FREEATREL) {
			// The mutex is part of the record, so it is released before the record is freed.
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

// Returns the new record busy, so the caller ends with vfs_unbusy or vfs_mount_destroy. The
// reference on vp stays the caller's business: none is taken here.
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
	// Keeps vfs_unregister from removing the type while this mount exists.
	vfsp->vfc_refcount++;
	mp->mnt_stat.f_type = (uint32_t)vfsp->vfc_typenum;
	mp->mnt_flag |= (int)(vfsp->vfc_flags & MF_VISIBLE_MASK);
	strlcpy(mp->mnt_stat.f_fstypename, vfsp->vfc_name, MFSNAMELEN);
	mp->mnt_vnodecovered = vp;
	mp->mnt_cred = crdup(td->td_ucred);
	mp->mnt_stat.f_owner = td->td_ucred->cr_uid;
	strlcpy(mp->mnt_stat.f_mntonname, fspath, MNAMELEN);
	mp->mnt_iosize_max = 65536;
	// Mixed into the vnode hash by vfs_hash_index, so equal file numbers of two mounts tend to
	// fall in different chains.
	arc4rand(&mp->mnt_hashseed, sizeof(mp->mnt_hashseed), 0);
	*mpp = mp;
	return 0;
}

void vfs_mount_destroy(struct mount *mp, struct thread *td)
{
	vfs_unbusy(mp, td);
	MNT_ILOCK(mp);
	// Sleeps at most three times for a second each and then goes on. References still left are
	// dealt with at the end.
	for (int i = 0; mp->mnt_ref != 0 && i < 3; i++)
		msleep(mp, &mp->mnt_mtx, PVFS, "mntref", hz);
	if (mp->mnt_ref != 0 && (!rebooting || bootverbose))
		printf("Mount point %s had %d dangling refs\n", mp->mnt_stat.f_mntonname,
		       mp->mnt_ref);
	if (mp->mnt_holdcnt != 0) {
		printf("Waiting for mount point to be unheld\n");
		// Unlike the wait for references, this one has no limit: a walk over the vnodes still has
		// its marker in the list.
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
	// From here on the type may be unregistered, so the file system's operations are not called
	// any more.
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

// ---- The marker walk ------------------------------------------------------

static struct vnode *first_real(struct vnode *vp)
{
	// Several walks can run over one mount, and each has to step over the others' markers.
	while (vp != nullptr && vp->v_type == VMARKER)
		vp = TAILQ_NEXT(vp, v_nmntvnodes);
	return vp;
}

// Called with the interlock held; the last hold wakes a waiting vfs_mount_destroy.
static void mnt_unhold(struct mount *mp)
{
	if (--mp->mnt_holdcnt == 0 && mp->mnt_holdcntwaiters != 0)
		wakeup(&mp->mnt_holdcnt);
}

// Starts a walk; the interlock is held on entry and on return. A marker put behind the returned
// vnode keeps the place while the caller drops the interlock. Over A, B, C the list becomes A M B
// C, then A B M C, then A B C M, and the next call ends the walk.
struct vnode *__mnt_vnode_first(struct vnode **mvp, struct mount *mp)
{
	struct vnode *vp = first_real(TAILQ_FIRST(&mp->mnt_nvnodelist));
	if (vp == nullptr) {
		*mvp = nullptr;
		return nullptr;
	}
	// The allocation may sleep, so the interlock has to go. The hold keeps the record from being
	// destroyed meanwhile, and the first vnode is looked up again because the list may have
	// changed.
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
		// The end of the walk frees the marker and clears *mvp. A caller that stops earlier has to
		// call __mnt_vnode_markerfree itself.
		__mnt_vnode_markerfree(mvp, mp);
		return nullptr;
	}
	TAILQ_REMOVE(&mp->mnt_nvnodelist, *mvp, v_nmntvnodes);
	TAILQ_INSERT_AFTER(&mp->mnt_nvnodelist, vp, *mvp, v_nmntvnodes);
	return vp;
}

void __mnt_vnode_markerfree(struct vnode **mvp, struct mount *mp)
{
	// A walk that ended by itself leaves null here, so the call does no harm after it.
	if (*mvp == nullptr)
		return;
	struct vnode *marker = *mvp;
	TAILQ_REMOVE(&mp->mnt_nvnodelist, marker, v_nmntvnodes);
	MNT_IUNLOCK(mp);
	free(marker, M_VNODE_MARKER);
	MNT_ILOCK(mp);
	*mvp = nullptr;
	mp->mnt_markercnt--;
	// The hold is given up last, since the interlock was dropped above and the record must survive
	// that.
	mnt_unhold(mp);
}

// ---- Statistics -----------------------------------------------------------

int __vfs_statfs(struct mount *mp, struct statfs *sbp, struct thread *td)
{
	int error = VFS_STATFS(mp, &mp->mnt_stat, td);
	// vfs_domount passes the record's own copy, which needs no copying. Other callers get the
	// record's current figures even when the call fails.
	if (sbp != &mp->mnt_stat)
		bcopy(&mp->mnt_stat, sbp, sizeof(*sbp));
	return error;
}

void vfs_mountedfrom(struct mount *mp, const char *from)
{
	// strlcpy stops at its NUL, so without this the tail of a longer earlier name would stay in
	// the structure that is copied out.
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

// "ro" equals "noro" in either order, but "ro" and "rw" are different names here; undone_by
// handles that pair when lists are merged.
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
	// Goes from the end, and each option removes its equals in front of it: "ro", "noatime",
	// "noro" becomes "noatime", "noro". The previous link is read before the entry is freed.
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

// Each even entry is a name and the next its value. On success the caller owns *options; on
// failure all is freed and *options is not written.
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
		// Made complete before it goes on the list, so vfs_freeopts can clean up from any failure
		// further on.
		opt->value = nullptr;
		opt->len = 0;
		TAILQ_INSERT_TAIL(opts, opt, link);
		// The structure is counted too, which bounds a request of many tiny options. Both lengths
		// were limited above, so the sum cannot overflow.
		totalsize += sizeof(struct vfsopt) + namelen + optlen;
		if (totalsize > VFS_MOUNTARG_SIZE_MAX) {
			error = EINVAL;
			goto bad;
		}
		// An empty name is refused before its (possibly null) base is read.
		if (namelen == 0) {
			error = EINVAL;
			goto bad;
		}
		if (auio->uio_segflg == UIO_SYSSPACE)
			bcopy(auio->uio_iov[i].iov_base, opt->name, namelen);
		else if ((error = copyin(auio->uio_iov[i].iov_base, opt->name, namelen)) != 0)
			goto bad;
		// Later code uses strcmp and strlen on names. Values may be binary and are tested for a
		// NUL only where text is needed.
		if (opt->name[namelen - 1] != '\0') {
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

// "rw" and "ro" (or "rdonly") undo each other as "noro" and "ro" do: an
// update asking for "rw" must not keep the old "ro", which the file
// system would read as still read-only while the update succeeded.
static bool undone_by(const char *old_name, const char *new_name)
{
	bool old_ro = strcmp(old_name, "ro") == 0 || strcmp(old_name, "rdonly") == 0;
	bool new_ro = strcmp(new_name, "ro") == 0 || strcmp(new_name, "rdonly") == 0;
	return (old_ro && strcmp(new_name, "rw") == 0) || (new_ro && strcmp(old_name, "rw") == 0);
}

// Adds to toopts, the new request, those old options it says nothing about. A new "rw" over the
// old "ro" and "async" gives "rw" and "async".
void vfs_mergeopts(struct vfsoptlist *toopts, struct vfsoptlist *opts)
{
	struct vfsopt *opt, *opt2;
	TAILQ_FOREACH(opt, opts, link) {
		bool found = false;
		TAILQ_FOREACH(opt2, toopts, link) {
			if (strcmp(opt->name, opt2->name) == 0 || undone_by(opt->name, opt2->name)) {
				found = true;
				break;
			}
			if (strncmp(opt2->name, "no", 2) == 0 &&
			    strcmp(opt2->name + 2, opt->name) == 0) {
				// A new "noasync" against an old "async" cancels out: neither stays in the list.
				// vfs_donmount derived the flags before merging, so the request itself has already
				// been counted.
				vfs_freeopt(toopts, opt2);
				found = true;
				break;
			}
		}
		if (found)
			continue;
		auto *n = static_cast<struct vfsopt *>(malloc(sizeof(struct vfsopt), M_MOUNT, M_WAITOK));
		// Name and value are copied, because the old list is freed once the update succeeds.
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
	// The length is tested first, as an empty value is a null pointer.
	return opt->len > 0 && static_cast<const char *>(opt->value)[opt->len - 1] == '\0';
}

int vfs_getopt(struct vfsoptlist *opts, const char *name, void **buf, int *len)
{
	struct vfsopt *opt = findopt(opts, name);
	if (opt == nullptr)
		return ENOENT;
	if (len != nullptr)
		*len = opt->len;
	// This points into the list and is valid only as long as the option is. Passing null for both
	// results just asks whether the name is there.
	if (buf != nullptr)
		*buf = opt->value;
	return 0;
}

// Null with *error 0 means the option is absent; null with EINVAL means its value is not a string.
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
	// An absent option clears the bits, so *w must not carry a default that should survive.
	if (w != nullptr)
		*w &= ~val;
	return 0;
}

// Returns the number of converted fields; 0 also covers an absent option and a value without a NUL
// at its end.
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
	// The length has to match exactly; nothing is cut or padded.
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
		// The legal list therefore holds names without the prefix: "noatime" is looked up as
		// "atime".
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
	// Header of a block whose text follows directly after it, so one free releases both.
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
	// Room for one more pair: a vector of 4 entries grows to 6. With no vector yet, realloc acts
	// as malloc.
	ma->v = static_cast<struct iovec *>(
	    realloc(ma->v, sizeof(*ma->v) * (size_t)(ma->len + 2), M_MOUNT, M_WAITOK));
}

// Stores the pointers only, so name and val must live until the vector is freed. A negative len
// needs a string in val and measures it with its NUL. After an error in ma, further arguments are
// ignored.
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
	// The name is given with its two-letter prefix: "noro" is passed on as "ro" when flag is set
	// and as "noro" when it is not.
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
	// Linked before the copy, so free_mntarg releases the block even when the copy fails.
	SLIST_INSERT_HEAD(&ma->list, maa, next);
	char *tbuf = reinterpret_cast<char *>(maa + 1);
	// The failure stays in ma. mount_arg then adds nothing, and kernel_mount returns the error
	// without mounting, so callers can chain these calls unchecked.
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
	// The text is moved to a block the vector owns, since the sbuf is deleted before the mount
	// reads it.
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

// Frees the vector and the blocks linked to it; names and values passed by pointer stay with their
// owners.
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

// ---- Mounting and unmounting ---------------------------------------------

// The syncer vnode and the page flush belong to the syncer (vfs_subr); a
// build without it leaves a writable mount without a syncer vnode.
int mnt_alloc_syncvnode(struct mount *mp) __asm__("vfs_allocate_syncvnode")
    __attribute__((weak));
void mnt_msync(struct mount *mp, int flags) __asm__("vfs_msync") __attribute__((weak));

extern "C" void vfs_event_signal(void *fsid, uint32_t event, intptr_t data);

#define VQ_MOUNT 0x0008
#define VQ_UNMOUNT 0x0010

static int syncvnode(struct mount *mp)
{
	return mnt_alloc_syncvnode != nullptr ? mnt_alloc_syncvnode(mp) : 0;
}

extern "C" {

// At 0 only the superuser may mount or unmount. At 1 others may too, within the ownership checks
// below.
int usermount = 0;
SYSCTL_INT(_vfs, OID_AUTO, usermount, CTLFLAG_RW, &usermount, 0,
	   "Unprivileged users may mount and unmount file systems");

// The option words of a mount request, in the order they apply.
const struct mount_word mount_words[] = {
    {"update", MF_UPDATE, 0},
    {"async", MF_ASYNC, 0},
    {"force", MF_FORCE, 0},
    {"multilabel", MF_MULTILABEL, 0},
    {"noasync", 0, MF_ASYNC},
    {"noatime", MF_NOATIME, 0},
    {"noclusterr", MF_NOCLUSTERR, 0},
    {"noclusterw", (int)MF_NOCLUSTERW, 0},
    {"noexec", MF_NOEXEC, 0},
    {"nosuid", MF_NOSUID, 0},
    {"nosymfollow", MF_NOSYMFOLLOW, 0},
    {"noro", 0, MF_RDONLY},
    {"ro", MF_RDONLY, 0},
    {"rdonly", MF_RDONLY, 0},
    {"rw", 0, MF_RDONLY},
    {"snapshot", MF_SNAPSHOT, 0},
    {"suiddir", MF_SUIDDIR, 0},
    {"sync", MF_SYNC, 0},
    {"union", MF_UNION, 0},
    {nullptr, 0, 0},
};

// A string option: present with a value that ends in NUL.
static char *string_opt(struct vfsoptlist *opts, const char *name, int *lenp)
{
	void *val;
	int len;
	if (vfs_getopt(opts, name, &val, &len) != 0 || len <= 0 ||
	    static_cast<char *>(val)[len - 1] != '\0')
		return nullptr;
	*lenp = len;
	return static_cast<char *>(val);
}

int vfs_donmount(struct thread *td, int fsflags, struct uio *fsoptions)
{
	struct vfsoptlist *optlist;
	int error = vfs_buildopts(fsoptions, &optlist);
	if (error != 0)
		return error;
	int fstypelen = 0, fspathlen = 0;
	char *fstype = string_opt(optlist, "fstype", &fstypelen);
	char *fspath = string_opt(optlist, "fspath", &fspathlen);
	if (fstype == nullptr || fspath == nullptr) {
		error = EINVAL;
		goto bail;
	}
	// Applied in the order of the table, not of the request: with both "ro" and "rw" present, "rw"
	// comes later and clears MF_RDONLY.
	for (const struct mount_word *w = mount_words; w->name != nullptr; w++) {
		if (vfs_getopt(optlist, w->name, nullptr, nullptr) != 0)
			continue;
		fsflags |= w->set;
		fsflags &= ~w->clear;
	}
	// Both lengths include the NUL.
	if (fstypelen >= MFSNAMELEN - 1 || fspathlen >= MNAMELEN - 1) {
		error = ENAMETOOLONG;
		goto bail;
	}
	mtx_lock(&Giant);
	error = vfs_domount(td, fstype, fspath, fsflags, optlist);
	mtx_unlock(&Giant);
bail:
	if (error != 0)
		vfs_freeopts(optlist);
	return error;
}

static void clear_mounting(struct vnode *vp)
{
	mtx_lock(&vp->v_interlock);
	vp->v_iflag &= ~VI_MOUNTING;
	mtx_unlock(&vp->v_interlock);
}

// Marks vp as being mounted on; EBUSY when it already is or something is
// mounted there.
static int set_mounting(struct vnode *vp)
{
	// Test and set happen under one hold of the interlock, so of two mounts on the same directory
	// only one gets through.
	mtx_lock(&vp->v_interlock);
	if ((vp->v_iflag & VI_MOUNTING) || vp->v_mountedhere != nullptr) {
		mtx_unlock(&vp->v_interlock);
		return EBUSY;
	}
	vp->v_iflag |= VI_MOUNTING;
	mtx_unlock(&vp->v_interlock);
	return 0;
}

#define MF_REQUEST_BITS (MF_UPDATE | MF_RELOAD | MF_FORCE | MF_SNAPSHOT)

// Either updates the mount whose root fspath names or puts a new one on that directory. The checks
// run with the vnode locked; VI_MOUNTING then keeps other mounts away while the lock is dropped
// for VFS_MOUNT.
int vfs_domount(struct thread *td, const char *fstype, char *fspath, int fsflags,
		void *fsdata)
{
	auto *optlist = static_cast<struct vfsoptlist *>(fsdata);
	struct vfsconf *vfsp = nullptr;
	struct mount *mp;
	struct vnode *vp;
	struct nameidata nd;
	int error, flag = 0, kern_flag = 0;

	if (strlen(fstype) > MFSNAMELEN - 1 || strlen(fspath) > MNAMELEN - 1)
		return ENAMETOOLONG;
	if (jailed(td->td_ucred))
		return EPERM;
	if (usermount == 0 && (error = suser(td)) != 0)
		return error;
	if ((fsflags & (MF_EXPORTED | MF_SUIDDIR)) && (error = suser(td)) != 0)
		return error;
	// Without superuser rights the mount is allowed but loses set-id programs, whatever the
	// options said.
	if (suser(td) != 0)
		fsflags |= MF_NOSUID | MF_USER_MOUNTED;

	if (!(fsflags & MF_UPDATE)) {
		error = 0;
		// A root mount takes only types already registered; other mounts may load a module. A
		// missing type is ENODEV in both cases.
		vfsp = (fsflags & MF_ROOT) ? vfs_byname(fstype) : vfs_byname_kld(fstype, td, &error);
		if (vfsp == nullptr)
			return ENODEV;
	}
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK | LOCKRESULT, UIO_SYSSPACE, fspath, td);
	if ((error = namei(&nd)) != 0)
		return error;
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	vp = nd.ni_vp;

	if (fsflags & MF_UPDATE) {
		// The lookup crosses into mounts, so the path of an existing mount yields its root;
		// another vnode is no mount point to update.
		if (!(vp->v_vflag & VV_ROOT)) {
			vput(vp);
			return EINVAL;
		}
		mp = vp->v_mount;
		// Kept so that a failed update can put the old flags back.
		flag = mp->mnt_flag;
		kern_flag = mp->mnt_kern_flag;
		if ((fsflags & MF_RELOAD) && !(mp->mnt_flag & MF_RDONLY)) {
			vput(vp);
			return EOPNOTSUPP;
		}
		if ((error = vfs_suser(mp, td)) != 0) {
			vput(vp);
			return error;
		}
		// Keeps the mount from being unmounted during the update. It must not wait, since the root
		// vnode is locked.
		if (vfs_busy(mp, LK_NOWAIT, nullptr, td) != 0) {
			vput(vp);
			return EBUSY;
		}
		if ((error = set_mounting(vp)) != 0) {
			vfs_unbusy(mp, td);
			vput(vp);
			return error;
		}
		mp->mnt_flag |= fsflags & (MF_REQUEST_BITS | MF_ROOT);
		VOP_UNLOCK(vp, 0, td);
		mp->mnt_optnew = optlist;
		// The file system sees the full set of options, the new ones together with the old ones
		// that still hold.
		vfs_mergeopts(mp->mnt_optnew, mp->mnt_opt);
	} else {
		struct vattr va;
		// The directory has to belong to the caller unless it is the superuser. Its buffers are
		// then written out and dropped, as the mount is about to hide it.
		if ((error = VOP_GETATTR(vp, &va, td->td_ucred, td)) != 0 ||
		    (va.va_uid != td->td_ucred->cr_uid && (error = suser(td)) != 0) ||
		    (error = vinvalbuf(vp, V_SAVE, td->td_ucred, td, 0, 0)) != 0) {
			vput(vp);
			return error;
		}
		if (vp->v_type != VDIR) {
			vput(vp);
			return ENOTDIR;
		}
		if ((error = set_mounting(vp)) != 0) {
			vput(vp);
			return error;
		}
		vfs_mount_alloc(vp, vfsp, fspath, td, &mp);
		VOP_UNLOCK(vp, 0, td);
		mp->mnt_optnew = optlist;
	}

	if (fsflags & MF_RDONLY)
		mp->mnt_flag |= MF_RDONLY;
	// Bits in the mask are replaced as a whole, so one that the request does not name is turned
	// off by an update.
	mp->mnt_flag &= ~(int)MF_UPDATE_MASK;
	mp->mnt_flag |= fsflags & ((int)MF_UPDATE_MASK | MF_FORCE | MF_ROOT);
	// Set for each mount and update, whether or not "noatime" was asked for.
	mp->mnt_flag |= MF_NOATIME;

	// This slot gets no default at registration, hence the null test.
	error = mp->mnt_op->vfs_mount != nullptr ? VFS_MOUNT(mp, td) : EOPNOTSUPP;
	// A medium that refuses writing is mounted read-only.
	if (error == EROFS && !(mp->mnt_flag & MF_RDONLY)) {
		mp->mnt_flag |= MF_RDONLY;
		error = VFS_MOUNT(mp, td);
	}
	if (error == 0) {
		// The merge made copies, so nothing in the new list points into the old one.
		if (mp->mnt_opt != nullptr)
			vfs_freeopts(mp->mnt_opt);
		mp->mnt_opt = mp->mnt_optnew;
		(void)__vfs_statfs(mp, &mp->mnt_stat, td);
	}
	mp->mnt_optnew = nullptr;
	// The request bits are not the mount's state, on a new mount either.
	mp->mnt_flag &= ~MF_REQUEST_BITS;

	if (fsflags & MF_UPDATE) {
		if (error != 0) {
			mp->mnt_flag = flag;
			mp->mnt_kern_flag = kern_flag;
		}
		// The syncer vnode follows the final state: a mount that became writable gets one, and one
		// that became read-only loses it.
		if (!(mp->mnt_flag & MF_RDONLY)) {
			if (mp->mnt_syncer == nullptr) {
				int e = syncvnode(mp);
				if (error == 0)
					error = e;
			}
		} else if (mp->mnt_syncer != nullptr) {
			struct vnode *svp = mp->mnt_syncer;
			mp->mnt_syncer = nullptr;
			vrele(svp);
		}
		vfs_unbusy(mp, td);
		clear_mounting(vp);
		vrele(vp);
		return error;
	}

	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	cache_purge(vp);
	if (error != 0) {
		clear_mounting(vp);
		// This also gives up the busy lock taken by vfs_mount_alloc; the vput after it drops the
		// lookup's reference, as no mount keeps it.
		vfs_mount_destroy(mp, td);
		vput(vp);
		return error;
	}
	struct vnode *newdp;
	clear_mounting(vp);
	// The lookup's reference on vp is the one the mount keeps.
	vp->v_mountedhere = mp;
	mtx_lock(&mountlist_mtx);
	TAILQ_INSERT_TAIL(&mountlist, mp, mnt_list);
	mtx_unlock(&mountlist_mtx);
	vfs_event_signal(nullptr, VQ_MOUNT, 0);
	if (VFS_ROOT(mp, LK_EXCLUSIVE, &newdp, td) != 0)
		panic("mount: lost mount");
	VOP_UNLOCK(vp, 0, td);
	// Processes whose current or root directory is the covered vnode are moved to the root of the
	// new mount.
	mountcheckdirs(vp, newdp);
	vput(newdp);
	if (!(mp->mnt_flag & MF_RDONLY))
		error = syncvnode(mp);
	vfs_unbusy(mp, td);
	return error;
}

// Consumes ma whether or not the mount succeeds, and reports an error stored while the vector was
// built.
int kernel_mount(struct mntarg *ma, int flags)
{
	if (ma == nullptr)
		return EINVAL;
	int error = ma->error;
	if (error == 0) {
		struct uio auio = {};
		auio.uio_iov = ma->v;
		auio.uio_iovcnt = ma->len;
		auio.uio_segflg = UIO_SYSSPACE;
		error = vfs_donmount(curthread, flags, &auio);
	}
	free_mntarg(ma);
	return error;
}

int kernel_vmount(int flags, ...)
{
	struct mntarg *ma = nullptr;
	va_list ap;
	va_start(ap, flags);
	for (;;) {
		// Pairs of strings ended by a null name. Each value is measured with strlen, so it must
		// not be null.
		const char *name = va_arg(ap, const char *);
		if (name == nullptr)
			break;
		const char *value = va_arg(ap, const char *);
		ma = mount_arg(ma, name, value, -1);
	}
	va_end(ap);
	if (ma == nullptr)
		return EINVAL;
	return kernel_mount(ma, flags);
}

// held: the caller found mp on mountlist and took a reference on it and a
// hold on its covered vnode there, since another unmount may end and free
// both while this one waits for the covered vnode's lock; both are given
// back here once the mount is known to be still there, and its covered
// vnode locked keeps it there.
static int dounmount_common(struct mount *mp, struct vnode *coveredvp, bool held, int flags,
			    struct thread *td)
{
	struct vnode *fsrootvp;
	bool dropped_root = false;
	int error;

	if (coveredvp != nullptr) {
		vn_lock(coveredvp, LK_EXCLUSIVE | LK_RETRY, td);
		if (held && coveredvp->v_mountedhere != mp) {
			VOP_UNLOCK(coveredvp, 0, td);
			vdrop(coveredvp);
			vfs_rel(mp);
			return EINVAL;   // unmounted meanwhile: no longer a mount point
		}
		if (held)
			vdrop(coveredvp);   // the mount's own reference stays
	}
	MNT_ILOCK(mp);
	if (mp->mnt_kern_flag & MKF_UNMOUNTING) {
		MNT_IUNLOCK(mp);
		if (coveredvp != nullptr)
			VOP_UNLOCK(coveredvp, 0, td);
		if (held)
			vfs_rel(mp);
		return EBUSY;
	}
	// Given back before the teardown, or vfs_mount_destroy would wait for this thread's own
	// reference. vfs_rel_locked would release the interlock, which is still needed here.
	if (held && --mp->mnt_ref == 0)
		wakeup(mp);
	mp->mnt_kern_flag |= MKF_UNMOUNTING;
	if (flags & MF_FORCE)
		mp->mnt_kern_flag |= MKF_UNMOUNT_FORCED;
	// Draining waits until no one has the mount busy; without MF_FORCE it fails at once instead.
	// LK_INTERLOCK makes lockmgr release the interlock, so the error path takes it again.
	error = lockmgr(&mp->mnt_lock,
			LK_DRAIN | LK_INTERLOCK | ((flags & MF_FORCE) ? 0 : LK_NOWAIT),
			&mp->mnt_mtx, td);
	if (error != 0) {
		MNT_ILOCK(mp);
		mp->mnt_kern_flag &= ~(MKF_UNMOUNTING | MKF_UNMOUNT_FORCED);
		if (mp->mnt_kern_flag & MKF_WAITER) {
			mp->mnt_kern_flag &= ~MKF_WAITER;
			wakeup(mp);
		}
		MNT_IUNLOCK(mp);
		if (coveredvp != nullptr)
			VOP_UNLOCK(coveredvp, 0, td);
		return error;
	}
	vn_start_write(nullptr, &mp, VW_WAIT);
	if (nfs_pub.np_valid && nfs_pub.np_mount == mp)
		(void)vfs_setpublicfs(nullptr, nullptr, nullptr);
	if (mnt_msync != nullptr)
		mnt_msync(mp, MNT_WAIT);
	int async_flag = mp->mnt_flag & MF_ASYNC;
	// Asynchronous writing is off for the final flush; the saved bit returns if the unmount fails.
	mp->mnt_flag &= ~MF_ASYNC;
	cache_purgevfs(mp);
	// A failed unmount gives back only the syncer vnode it took: a mount
	// made without one (devfs, the boot mounts) must not gain one.
	bool had_syncer = mp->mnt_syncer != nullptr;
	if (had_syncer)
		vrele(mp->mnt_syncer);
	// Processes inside the mount are moved to the covered directory, so their references do not
	// keep its root in use.
	if ((flags & MF_FORCE) && VFS_ROOT(mp, LK_EXCLUSIVE, &fsrootvp, td) == 0) {
		if (coveredvp != nullptr)
			mountcheckdirs(fsrootvp, coveredvp);
		if (fsrootvp == rootvnode) {
			vrele(rootvnode);
			rootvnode = nullptr;
			dropped_root = true;
		}
		vput(fsrootvp);
	}
	error = 0;
	if (!(mp->mnt_flag & MF_RDONLY))
		error = VFS_SYNC(mp, MNT_WAIT, td);
	// A forced unmount goes on after a failed sync, and the result is then that of VFS_UNMOUNT
	// alone.
	if (error == 0 || (flags & MF_FORCE))
		error = VFS_UNMOUNT(mp, flags, td);
	vn_finished_write(mp);

	if (error != 0) {
		// Undoes the move above, with the two vnodes in the opposite order.
		if ((flags & MF_FORCE) && VFS_ROOT(mp, LK_EXCLUSIVE, &fsrootvp, td) == 0) {
			if (coveredvp != nullptr)
				mountcheckdirs(coveredvp, fsrootvp);
			// Only a root this unmount let go of comes back: a
			// mount that was never the root must not become it.
			if (dropped_root && rootvnode == nullptr) {
				rootvnode = fsrootvp;
				vref(rootvnode);
			}
			vput(fsrootvp);
		}
		if (had_syncer && !(mp->mnt_flag & MF_RDONLY) && mp->mnt_syncer == nullptr)
			(void)syncvnode(mp);
		MNT_ILOCK(mp);
		mp->mnt_kern_flag &= ~(MKF_UNMOUNTING | MKF_UNMOUNT_FORCED);
		mp->mnt_flag |= async_flag;
		MNT_IUNLOCK(mp);
		// Releases the drained lock after the unmounting flags are cleared, so that threads woken
		// below find a normal mount.
		lockmgr(&mp->mnt_lock, LK_RELEASE, nullptr, td);
		MNT_ILOCK(mp);
		if (mp->mnt_kern_flag & MKF_WAITER) {
			mp->mnt_kern_flag &= ~MKF_WAITER;
			wakeup(mp);
		}
		MNT_IUNLOCK(mp);
		if (coveredvp != nullptr)
			VOP_UNLOCK(coveredvp, 0, td);
		return error;
	}
	mtx_lock(&mountlist_mtx);
	// Off the list first, so unmount can no longer find the record and take a new reference on it.
	TAILQ_REMOVE(&mountlist, mp, mnt_list);
	mtx_unlock(&mountlist_mtx);
	EVENTHANDLER_INVOKE(vfs_unmounted, mp, td);
	if (coveredvp != nullptr) {
		coveredvp->v_mountedhere = nullptr;
		// Drops the lock and with it the reference the mount has held on its covered directory.
		vput(coveredvp);
	}
	vfs_event_signal(nullptr, VQ_UNMOUNT, 0);
	vfs_mount_destroy(mp, td);
	return 0;
}

// For callers that keep mp alive themselves; no reference or hold is given back.
int dounmount(struct mount *mp, int flags, struct thread *td)
{
	return dounmount_common(mp, mp->mnt_vnodecovered, false, flags, td);
}

// ---- The system calls -------------------------------------------------------

int nmount(struct thread *td, void *v)
{
	auto uap = static_cast<struct nmount_args *>(v);
	u_int iovcnt = uap->iovcnt;
	// At least two pairs are needed, as "fstype" and "fspath" are required. MF_ROOT is refused
	// here, while mount only masks it off.
	if ((uap->flags & MF_ROOT) || (iovcnt & 1) || iovcnt < 4)
		return EINVAL;
	struct uio *auio;
	int error = copyinuio(uap->iovp, iovcnt, &auio);
	if (error != 0)
		return error;
	for (u_int i = 0; i < iovcnt; i++) {
		if (auio->uio_iov[i].iov_len > VFS_MOUNTARG_SIZE_MAX) {
			free(auio, M_IOV);
			return EINVAL;
		}
	}
	error = vfs_donmount(td, uap->flags, auio);
	free(auio, M_IOV);
	return error;
}

int mount(struct thread *td, void *v)
{
	auto uap = static_cast<struct mount_args *>(v);
	int flags = uap->flags & ~MF_ROOT;
	char fstype[MFSNAMELEN];
	if (uap->data == nullptr)
		return EINVAL;
	int error = copyinstr(uap->type, fstype, MFSNAMELEN, nullptr);
	if (error != 0)
		return error;
	mtx_lock(&Giant);
	struct vfsconf *vfsp = vfs_byname_kld(fstype, td, &error);
	if (vfsp == nullptr) {
		mtx_unlock(&Giant);
		return error != 0 ? error : ENOENT;
	}
	if (vfsp->vfc_vfsops->vfs_cmount == nullptr) {
		mtx_unlock(&Giant);
		return EOPNOTSUPP;
	}
	struct mntarg *ma = mount_argsu(nullptr, "fstype", uap->type, MNAMELEN);
	ma = mount_argsu(ma, "fspath", uap->path, MNAMELEN);
	// MF_RDONLY turns "noro" into "ro". The other two are negated: with MF_NOSUID set the flag is
	// 0 and "nosuid" stays whole, otherwise it becomes "suid".
	ma = mount_argb(ma, flags & MF_RDONLY, "noro");
	ma = mount_argb(ma, !(flags & MF_NOSUID), "nosuid");
	ma = mount_argb(ma, !(flags & MF_NOEXEC), "noexec");
	error = vfsp->vfc_vfsops->vfs_cmount(ma, uap->data, flags, td);
	mtx_unlock(&Giant);
	return error;
}

int unmount(struct thread *td, void *v)
{
	auto uap = static_cast<struct unmount_args *>(v);
	struct mount *mp;
	int error;

	if (jailed(td->td_ucred))
		return EPERM;
	if (usermount == 0 && (error = suser(td)) != 0)
		return error;
	auto *pathbuf = static_cast<char *>(malloc(MNAMELEN, M_TEMP, M_WAITOK));
	error = copyinstr(uap->path, pathbuf, MNAMELEN, nullptr);
	if (error != 0) {
		free(pathbuf, M_TEMP);
		return error;
	}
	int32_t id0 = 0, id1 = 0;
	// Both numbers must be present: "FSID:7:3" gives 7 and 3.
	if ((uap->flags & UNMOUNT_BY_FSID) && sscanf(pathbuf, "FSID:%d:%d", &id0, &id1) != 2) {
		free(pathbuf, M_TEMP);
		return EINVAL;
	}
	// The mount and its covered vnode are kept while this call looks at
	// them: a concurrent unmount may free both meanwhile.
	struct vnode *coveredvp = nullptr;
	mtx_lock(&mountlist_mtx);
	// Searched from the newest, so of several mounts on one path the top one goes first.
	TAILQ_FOREACH_REVERSE(mp, &mountlist, mntlist, mnt_list) {
		if ((uap->flags & UNMOUNT_BY_FSID)
			? mp->mnt_stat.f_fsid.val[0] == id0 && mp->mnt_stat.f_fsid.val[1] == id1
			: strcmp(mp->mnt_stat.f_mntonname, pathbuf) == 0)
			break;
	}
	if (mp != nullptr) {
		// Taken under mountlist_mtx: a record still on the list has not reached vfs_mount_destroy.
		vfs_ref(mp);
		if ((coveredvp = mp->mnt_vnodecovered) != nullptr)
			vhold(coveredvp);
	}
	mtx_unlock(&mountlist_mtx);
	free(pathbuf, M_TEMP);
	if (mp == nullptr)
		return (uap->flags & UNMOUNT_BY_FSID) ? ENOENT : EINVAL;
	if ((error = vfs_suser(mp, td)) == 0 && (mp->mnt_flag & MF_ROOT))
		error = EINVAL;
	if (error != 0) {
		if (coveredvp != nullptr)
			vdrop(coveredvp);
		vfs_rel(mp);
		return error;
	}
	mtx_lock(&Giant);
	// The reference and the hold pass to this call, which gives both back on success and on
	// failure.
	error = dounmount_common(mp, coveredvp, true, uap->flags, td);
	mtx_unlock(&Giant);
	return error;
}

} // extern "C"

#ifndef HOST_TEST
// The mount calls run under Giant.
static void mount_sysent(void *dummy __unused)
{
	// The leading number is the count of argument words the call takes, so it has to match the
	// call's argument structure.
	sysent[SYS_mount] = {4, mount, 0, 0, 0, 0};
	sysent[SYS_unmount] = {2, unmount, 0, 0, 0, 0};
	sysent[SYS_nmount] = {3, nmount, 0, 0, 0, 0};
}
SYSINIT(mount_sysent, SI_SUB_INTRINSIC, SI_ORDER_ANY, mount_sysent, nullptr);
#endif
