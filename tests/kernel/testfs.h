#pragma once
// A small in-memory file system for tests, used by the kernel and the host
// tests alike: numbered nodes (files, directories, symbolic links and
// device nodes) found through the vnode hash, with its own vector,
// registered as the type "testfs". Directories answer lookups through the
// name cache (vfs_cache_lookup over their own search). An instance (fs)
// owns its nodes and is mounted with mount_fs, on a covered vnode or as a
// top; its vnodes are recycled when the last use goes and the node has no
// links left. The older form, mount on a record the test owns and
// free-standing nodes from mknode, is kept for the vnode tests.

#include "sys/errno.h"
#include "sys/lockf.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "vm/vnode_pager.h"

namespace testfs {

struct fs;
struct dent;

struct node {
	uint32_t ino;
	enum vtype type;
	int nlink;
	char data[8192];             // file contents or link text
	int64_t size;
	struct cdev *rdev;
	u_short mode;
	uid_t uid;
	gid_t gid;
	fs *owner;                   // none: a free-standing node
	node *parent;                // directories
	dent *ents;
	node *next;                  // the instance's list
	struct lockf *lockf;         // advisory locks
};

struct dent {
	char name[NAME_MAX + 1];
	node *n;
	dent *next;
};

struct fs {
	struct mount *mp;
	node *root;
	node *nodes;
	uint32_t next_ino;
	int lookups;                 // directory searches (cache misses)
	int syncs;                   // calls of the sync operation
	int sync_wait;               // the last one's wait flag
	bool sync_async;             // MF_ASYNC was set during it
	int root_error;              // the root operation fails with it when set
	bool paged;                  // regular files get VM objects when opened
};

inline int reclaims, inactives;

// The instance a vnode belongs to (none for a mount of the caller's own).
inline fs *owner_fs(struct vnode *vp)
{
	return vp->v_mount != nullptr ? static_cast<fs *>(vp->v_mount->mnt_data) : nullptr;
}

// A paged instance's files are paged through their read operation (the
// vnode pager's fallback when there is no block map), as a file system
// without a disk does; the others map blocks one to one.
inline int open(struct vop_open_args *a)
{
	struct vnode *vp = a->a_vp;
	fs *f = owner_fs(vp);
	if (f != nullptr && f->paged && vp->v_type == VREG && vp->v_data != nullptr)
		vnode_create_vobject_off(vp, static_cast<node *>(vp->v_data)->size, a->a_td);
	return 0;
}

inline int bmap(struct vop_bmap_args *a)
{
	fs *f = owner_fs(a->a_vp);
	if (f != nullptr && f->paged)
		return EOPNOTSUPP;
	return vop_stdbmap(a);
}

inline int read(struct vop_read_args *a)
{
	auto *n = static_cast<node *>(a->a_vp->v_data);
	int64_t off = a->a_uio->uio_offset;
	if (off >= n->size)
		return 0;
	int64_t left = n->size - off;
	int len = left < a->a_uio->uio_resid ? (int)left : (int)a->a_uio->uio_resid;
	return uiomove(n->data + off, len, a->a_uio);
}

inline int write(struct vop_write_args *a)
{
	auto *n = static_cast<node *>(a->a_vp->v_data);
	int64_t off = a->a_uio->uio_offset;
	if (off + a->a_uio->uio_resid > (int64_t)sizeof(n->data))
		return EFBIG;
	int error = uiomove(n->data + off, (int)a->a_uio->uio_resid, a->a_uio);
	if (a->a_uio->uio_offset > n->size)
		n->size = a->a_uio->uio_offset;
	return error;
}

inline int readlink(struct vop_readlink_args *a)
{
	auto *n = static_cast<node *>(a->a_vp->v_data);
	if (n->type != VLNK)
		return EINVAL;
	int len = n->size < a->a_uio->uio_resid ? (int)n->size : (int)a->a_uio->uio_resid;
	return uiomove(n->data, len, a->a_uio);
}

inline int getattr(struct vop_getattr_args *a)
{
	auto *n = static_cast<node *>(a->a_vp->v_data);
	vattr_null(a->a_vap);
	a->a_vap->va_type = n->type;
	a->a_vap->va_size = n->size;
	a->a_vap->va_nlink = (short)n->nlink;
	a->a_vap->va_fileid = n->ino;
	a->a_vap->va_mode = n->mode;
	a->a_vap->va_uid = n->uid;
	a->a_vap->va_gid = n->gid;
	return 0;
}

inline int access(struct vop_access_args *a)
{
	auto *n = static_cast<node *>(a->a_vp->v_data);
	struct mount *mp = a->a_vp->v_mount;
	if ((a->a_mode & VWRITE) && mp != nullptr && (mp->mnt_flag & MF_RDONLY) &&
	    (n->type == VREG || n->type == VDIR || n->type == VLNK))
		return EROFS;
	if (a->a_cred == NOCRED)
		return 0;
	return vaccess(n->type, n->mode, n->uid, n->gid, a->a_mode, a->a_cred, nullptr);
}

inline int inactive(struct vop_inactive_args *a)
{
	inactives++;
	auto *n = static_cast<node *>(a->a_vp->v_data);
	if (n != nullptr && n->nlink == 0)
		vrecycle(a->a_vp, a->a_td);
	return 0;
}

inline int reclaim(struct vop_reclaim_args *a)
{
	reclaims++;
	vnode_destroy_vobject(a->a_vp);  // a device node a file system used
	vfs_hash_remove(a->a_vp);
	auto *n = static_cast<node *>(a->a_vp->v_data);
	if (n != nullptr && n->nlink == 0 && n->owner == nullptr)
		free(n, M_TEMP);
	a->a_vp->v_data = nullptr;
	return 0;
}

int cachedlookup(struct vop_cachedlookup_args *a);
int create(struct vop_create_args *a);
int mknod(struct vop_mknod_args *a);
int symlink(struct vop_symlink_args *a);
int link(struct vop_link_args *a);
int remove(struct vop_remove_args *a);
int rename(struct vop_rename_args *a);
int mkdir_op(struct vop_mkdir_args *a);
int rmdir_op(struct vop_rmdir_args *a);
int setattr(struct vop_setattr_args *a);
inline int advlock(struct vop_advlock_args *a)
{
	auto *n = static_cast<node *>(a->a_vp->v_data);
	return lf_advlock(a, &n->lockf, (u_quad_t)n->size);
}

inline struct vop_vector vnodeops = {
	.vop_default = &default_vnodeops,
	.vop_lookup = vfs_cache_lookup,
	.vop_cachedlookup = cachedlookup,
	.vop_create = create,
	.vop_mknod = mknod,
	.vop_open = open,
	.vop_access = access,
	.vop_getattr = getattr,
	.vop_setattr = setattr,
	.vop_read = read,
	.vop_write = write,
	// A device node's buffers (a file system mounted from it) are
	// written like a disk's, so unmount's sync empties them.
	.vop_fsync = vop_stdfsync,
	.vop_remove = remove,
	.vop_link = link,
	.vop_rename = rename,
	.vop_mkdir = mkdir_op,
	.vop_rmdir = rmdir_op,
	.vop_symlink = symlink,
	.vop_readlink = readlink,
	.vop_inactive = inactive,
	.vop_reclaim = reclaim,
	.vop_bmap = bmap,
	.vop_advlock = advlock,
};

// The vnode of node n, made on first use; returned referenced and locked
// as flags ask (exclusive: the vnode lock does not share).
inline int vget(struct mount *mp, node *n, struct vnode **vpp, int flags = LK_EXCLUSIVE)
{
	struct thread *td = curthread;
	int error = vfs_hash_get(mp, n->ino, flags, td, vpp, nullptr, nullptr);
	if (error != 0 || *vpp != nullptr)
		return error;
	struct vnode *vp;
	getnewvnode("testfs", mp, &vnodeops, &vp);
	vp->v_data = n;
	vp->v_type = n->type;
	if (n->type == VCHR)
		vp->v_rdev = n->rdev;
	if (n->owner != nullptr && n == n->owner->root)
		vp->v_vflag |= VV_ROOT;
	error = vfs_hash_insert(vp, n->ino, flags, td, vpp, nullptr, nullptr);
	if (error != 0 || *vpp != nullptr)
		return error;
	*vpp = vp;
	return 0;
}

inline dent *find(node *d, const char *name, long len)
{
	for (dent *e = d->ents; e != nullptr; e = e->next)
		if ((long)strlen(e->name) == len && bcmp(e->name, name, (size_t)len) == 0)
			return e;
	return nullptr;
}

inline int cachedlookup(struct vop_cachedlookup_args *a)
{
	struct vnode *dvp = a->a_dvp;
	struct componentname *cnp = a->a_cnp;
	auto *d = static_cast<node *>(dvp->v_data);
	u_long flags = cnp->cn_flags;
	int error;

	if (d->owner != nullptr)
		d->owner->lookups++;
	if (cnp->cn_namelen == 1 && cnp->cn_nameptr[0] == '.') {
		vref(dvp);
		*a->a_vpp = dvp;
		return 0;
	}
	if (flags & DOTDOTNAME) {
		node *p = d->parent != nullptr ? d->parent : d;
		if (p == d) {
			vref(dvp);
			*a->a_vpp = dvp;
			return 0;
		}
		VOP_UNLOCK(dvp, 0, cnp->cn_thread);
		error = vget(dvp->v_mount, p, a->a_vpp, cnp->cn_lkflags);
		vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY, cnp->cn_thread);
		if (error == 0 && (flags & CACHEENTRY))
			cache_enter(dvp, *a->a_vpp, cnp);
		return error;
	}
	dent *e = find(d, cnp->cn_nameptr, cnp->cn_namelen);
	if (e == nullptr) {
		if ((flags & LASTCOMPONENT) &&
		    (cnp->cn_nameiop == NAMEI_CREATE || cnp->cn_nameiop == NAMEI_RENAME)) {
			// A new name on a read-only mount: refused here, as
			// disk file systems do.
			if (dvp->v_mount != nullptr && (dvp->v_mount->mnt_flag & MF_RDONLY))
				return EROFS;
			return ERR_JUST_RETURN;
		}
		if ((flags & CACHEENTRY) && cnp->cn_nameiop != NAMEI_CREATE)
			cache_enter(dvp, nullptr, cnp);
		return ENOENT;
	}
	error = vget(dvp->v_mount, e->n, a->a_vpp, cnp->cn_lkflags);
	if (error == 0 && (flags & CACHEENTRY))
		cache_enter(dvp, *a->a_vpp, cnp);
	return error;
}

inline node *mknode(uint32_t ino, enum vtype type)
{
	auto *n = static_cast<node *>(malloc(sizeof(node), M_TEMP, M_WAITOK | M_ZERO));
	n->ino = ino;
	n->type = type;
	n->nlink = 1;
	n->mode = type == VDIR ? 0755 : 0644;
	return n;
}

// ---- Instances --------------------------------------------------------------

inline int vfs_root(struct mount *mp, int flags, struct vnode **vpp, struct thread *)
{
	auto *f = static_cast<fs *>(mp->mnt_data);
	if (f->root_error != 0)
		return f->root_error;
	return vget(mp, f->root, vpp, flags);
}

inline int vfs_unmount(struct mount *mp, int mntflags, struct thread *td)
{
	return vflush(mp, 0, (mntflags & MF_FORCE) ? FLUSH_FORCE : 0, td);
}

inline int vfs_statfs(struct mount *mp, struct statfs *sbp, struct thread *)
{
	sbp->f_version = STATFS_VERSION;
	sbp->f_bsize = 512;
	sbp->f_iosize = 4096;
	sbp->f_namemax = NAME_MAX;
	auto *f = static_cast<fs *>(mp->mnt_data);
	uint64_t n = 0;
	for (node *p = f != nullptr ? f->nodes : nullptr; p != nullptr; p = p->next)
		n++;
	sbp->f_files = n;
	return 0;
}

inline int vfs_sync(struct mount *mp, int waitfor, struct thread *)
{
	auto *f = static_cast<fs *>(mp->mnt_data);
	if (f != nullptr) {
		f->syncs++;
		f->sync_wait = waitfor;
		f->sync_async = (mp->mnt_flag & MF_ASYNC) != 0;
	}
	return 0;
}

inline struct vfsops ops = {
	.vfs_unmount = vfs_unmount,
	.vfs_root = vfs_root,
	.vfs_statfs = vfs_statfs,
	.vfs_sync = vfs_sync,
};
inline struct vfsconf conf = {VFS_VERSION, "testfs", &ops, -1, 0, 0, nullptr, {}};

inline void registered()
{
	if (vfs_byname("testfs") == nullptr)
		vfs_register(&conf);
}

inline fs *newfs()
{
	auto *f = static_cast<fs *>(malloc(sizeof(fs), M_TEMP, M_WAITOK | M_ZERO));
	f->next_ino = 2;
	f->root = mknode(f->next_ino++, VDIR);
	f->root->owner = f;
	f->root->nlink = 2;
	f->nodes = f->root;
	return f;
}

// A new entry name in directory d (none: only the node).
inline node *add(fs *f, node *d, const char *name, enum vtype type)
{
	node *n = mknode(f->next_ino++, type);
	n->owner = f;
	n->next = f->nodes;
	f->nodes = n;
	if (type == VDIR)
		n->parent = d;
	if (d != nullptr) {
		auto *e = static_cast<dent *>(malloc(sizeof(dent), M_TEMP, M_WAITOK | M_ZERO));
		strlcpy(e->name, name, sizeof(e->name));
		e->n = n;
		e->next = d->ents;
		d->ents = e;
	}
	return n;
}

inline node *mkdir(fs *f, node *d, const char *name) { return add(f, d, name, VDIR); }
inline node *mkfile(fs *f, node *d, const char *name) { return add(f, d, name, VREG); }
inline node *mklink(fs *f, node *d, const char *name, const char *text)
{
	node *n = add(f, d, name, VLNK);
	size_t len = strlen(text);
	bcopy(text, n->data, len);
	n->size = (int64_t)len;
	return n;
}

// ---- Name changes -----------------------------------------------------------

// Entries made and removed through the vnode operations: the component
// names a new entry of the (locked) directory dvp.
inline int newent(struct vnode *dvp, struct componentname *cnp, enum vtype type,
		  struct vattr *vap, node **np)
{
	auto *d = static_cast<node *>(dvp->v_data);
	if (d->owner == nullptr)
		return EOPNOTSUPP;
	if (cnp->cn_namelen > NAME_MAX)
		return ENAMETOOLONG;
	char name[NAME_MAX + 1];
	bcopy(cnp->cn_nameptr, name, (size_t)cnp->cn_namelen);
	name[cnp->cn_namelen] = '\0';
	node *n = add(d->owner, d, name, type);
	n->mode = vap->va_mode;
	n->uid = cnp->cn_cred != nullptr ? cnp->cn_cred->cr_uid : 0;
	n->gid = d->gid;
	cache_purge(dvp);   // no negative entry may hide it
	*np = n;
	return 0;
}

inline int create(struct vop_create_args *a)
{
	node *n;
	// Regular files, and the socket nodes that binding a local socket makes.
	enum vtype type = a->a_vap->va_type == VSOCK ? VSOCK : VREG;
	int error = newent(a->a_dvp, a->a_cnp, type, a->a_vap, &n);
	return error != 0 ? error : vget(a->a_dvp->v_mount, n, a->a_vpp);
}

inline int mknod(struct vop_mknod_args *a)
{
	node *n;
	int error = newent(a->a_dvp, a->a_cnp, a->a_vap->va_type, a->a_vap, &n);
	return error != 0 ? error : vget(a->a_dvp->v_mount, n, a->a_vpp);
}

inline int symlink(struct vop_symlink_args *a)
{
	size_t len = strlen(a->a_target);
	if (len >= sizeof(node::data))
		return ENAMETOOLONG;
	node *n;
	int error = newent(a->a_dvp, a->a_cnp, VLNK, a->a_vap, &n);
	if (error != 0)
		return error;
	bcopy(a->a_target, n->data, len);
	n->size = (int64_t)len;
	return vget(a->a_dvp->v_mount, n, a->a_vpp);
}

inline void unent(node *d, dent *e)
{
	for (dent **pp = &d->ents; *pp != nullptr; pp = &(*pp)->next)
		if (*pp == e) {
			*pp = e->next;
			break;
		}
	free(e, M_TEMP);
}

inline dent *entof(node *d, node *n)
{
	for (dent *e = d->ents; e != nullptr; e = e->next)
		if (e->n == n)
			return e;
	return nullptr;
}

inline int link(struct vop_link_args *a)
{
	auto *d = static_cast<node *>(a->a_tdvp->v_data);
	auto *n = static_cast<node *>(a->a_vp->v_data);
	if (a->a_tdvp->v_mount != a->a_vp->v_mount)
		return EXDEV;
	node *tmp;
	struct vattr va = va_null;
	va.va_mode = n->mode;
	int error = newent(a->a_tdvp, a->a_cnp, VNON, &va, &tmp);
	if (error != 0)
		return error;
	// newent made a node of its own: the entry takes n instead.
	dent *e = entof(d, tmp);
	e->n = n;
	tmp->nlink = 0;
	n->nlink++;
	return 0;
}

inline int remove(struct vop_remove_args *a)
{
	auto *d = static_cast<node *>(a->a_dvp->v_data);
	auto *n = static_cast<node *>(a->a_vp->v_data);
	dent *e = find(d, a->a_cnp->cn_nameptr, a->a_cnp->cn_namelen);
	if (e == nullptr || e->n != n)
		return ENOENT;
	unent(d, e);
	n->nlink--;
	cache_purge(a->a_vp);
	return 0;
}

// Consumes every reference and lock it is given, whatever the result.
inline int rename(struct vop_rename_args *a)
{
	auto *fd = static_cast<node *>(a->a_fdvp->v_data);
	auto *fn = static_cast<node *>(a->a_fvp->v_data);
	auto *td = static_cast<node *>(a->a_tdvp->v_data);
	int error = 0;
	dent *e = find(fd, a->a_fcnp->cn_nameptr, a->a_fcnp->cn_namelen);
	if (e == nullptr || e->n != fn)
		error = ENOENT;
	else if (a->a_fvp->v_mount != a->a_tdvp->v_mount)
		error = EXDEV;
	else if (a->a_tcnp->cn_namelen > NAME_MAX)
		error = ENAMETOOLONG;
	else if (a->a_tvp != nullptr) {
		auto *tn = static_cast<node *>(a->a_tvp->v_data);
		if (tn->type == VDIR && tn->ents != nullptr)
			error = ENOTEMPTY;
		else {
			dent *te = find(td, a->a_tcnp->cn_nameptr, a->a_tcnp->cn_namelen);
			if (te != nullptr)
				unent(td, te);
			tn->nlink--;
		}
	}
	if (error == 0) {
		unent(fd, e);
		auto *ne = static_cast<dent *>(malloc(sizeof(dent), M_TEMP, M_WAITOK | M_ZERO));
		bcopy(a->a_tcnp->cn_nameptr, ne->name, (size_t)a->a_tcnp->cn_namelen);
		ne->n = fn;
		ne->next = td->ents;
		td->ents = ne;
		if (fn->type == VDIR)
			fn->parent = td;
		cache_purge(a->a_fdvp);
		cache_purge(a->a_fvp);
		cache_purge(a->a_tdvp);
		if (a->a_tvp != nullptr)
			cache_purge(a->a_tvp);
	}
	vrele(a->a_fdvp);
	vrele(a->a_fvp);
	if (a->a_tvp != nullptr) {
		if (a->a_tvp == a->a_tdvp)
			vrele(a->a_tvp);
		else
			vput(a->a_tvp);
	}
	vput(a->a_tdvp);
	return error;
}

inline int mkdir_op(struct vop_mkdir_args *a)
{
	node *n;
	int error = newent(a->a_dvp, a->a_cnp, VDIR, a->a_vap, &n);
	if (error != 0)
		return error;
	n->nlink = 2;
	n->parent = static_cast<node *>(a->a_dvp->v_data);
	n->parent->nlink++;
	return vget(a->a_dvp->v_mount, n, a->a_vpp);
}

// Only an empty directory goes; the caller keeps its references.
inline int rmdir_op(struct vop_rmdir_args *a)
{
	auto *d = static_cast<node *>(a->a_dvp->v_data);
	auto *n = static_cast<node *>(a->a_vp->v_data);
	if (n->ents != nullptr)
		return ENOTEMPTY;
	dent *e = find(d, a->a_cnp->cn_nameptr, a->a_cnp->cn_namelen);
	if (e == nullptr || e->n != n)
		return ENOENT;
	unent(d, e);
	n->nlink = 0;
	d->nlink--;
	cache_purge(a->a_dvp);
	cache_purge(a->a_vp);
	return 0;
}

inline int setattr(struct vop_setattr_args *a)
{
	auto *n = static_cast<node *>(a->a_vp->v_data);
	struct vattr *va = a->a_vap;
	struct mount *mp = a->a_vp->v_mount;
	if (mp != nullptr && (mp->mnt_flag & MF_RDONLY))
		return EROFS;
	if (va->va_size != VA_UNSET) {
		if (n->type == VDIR)
			return EISDIR;
		if (va->va_size > (int64_t)sizeof(n->data) || va->va_size < 0)
			return EFBIG;
		n->size = va->va_size;
	}
	if (va->va_mode != (u_short)VA_UNSET)
		n->mode = va->va_mode & 07777;
	return 0;
}

// Mounts instance f on covered (referenced here, released by unmount), or
// as a top of its own with covered none; on mountlist.
inline struct mount *mount_fs(fs *f, struct vnode *covered, int flags = 0,
			      const char *path = "/testfs")
{
	struct thread *td = curthread;
	registered();
	struct mount *mp;
	vfs_mount_alloc(covered, &conf, path, td, &mp);
	mp->mnt_data = f;
	mp->mnt_flag |= flags;
	mp->mnt_stat.f_iosize = 4096;
	f->mp = mp;
	vfs_getnewfsid(mp);
	if (covered != nullptr) {
		vref(covered);
		covered->v_mountedhere = mp;
	}
	mtx_lock(&mountlist_mtx);
	TAILQ_INSERT_TAIL(&mountlist, mp, mnt_list);
	mtx_unlock(&mountlist_mtx);
	vfs_unbusy(mp, td);
	return mp;
}

// Unmounts (forcibly) when mounted, then frees every node.
inline void destroy(fs *f)
{
	if (f->mp != nullptr)
		dounmount(f->mp, MF_FORCE, curthread);
	for (node *n = f->nodes, *nx; n != nullptr; n = nx) {
		nx = n->next;
		for (dent *e = n->ents, *ex; e != nullptr; e = ex) {
			ex = e->next;
			free(e, M_TEMP);
		}
		free(n, M_TEMP);
	}
	free(f, M_TEMP);
}

// A mount of the type on the caller's own record.
inline void mount(struct mount *mp)
{
	registered();
	*mp = {};
	mtx_init(&mp->mnt_mtx, "struct mount mtx", nullptr, MTX_DEF);
	TAILQ_INIT(&mp->mnt_nvnodelist);
	mp->mnt_stat.f_iosize = 4096;
	conf.vfc_refcount++;
}

inline void unmount(struct mount *mp)
{
	conf.vfc_refcount--;
	mtx_destroy(&mp->mnt_mtx);
}

} // namespace testfs
