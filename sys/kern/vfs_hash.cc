// The vnode hash: file systems that find their nodes by number share one
// table keyed by mount and hash value. Creators race safely: the loser's
// vnode goes on the side list and is thrown away.

#include "sys/systm.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/vnode.h"

// Finds vnodes by mount and number through hash chains guarded by one mutex. A lookup walks a
// chain under that mutex, takes the found vnode's interlock before letting the mutex go, and
// leaves the reference and lock to vget. An insert makes the same search first, then either links
// the new vnode or gives way to the one already there. Removal and rehashing share one unlink
// step, which also serves vnodes on the side list.
MALLOC_DEFINE(M_VFS_HASH, "VFS hash", "VFS hash table");

extern "C" {

static LIST_HEAD(vfs_hash_head, vnode) * vfs_hash_tbl;
static struct vfs_hash_head vfs_hash_side;
static u_long vfs_hash_mask;
static struct mtx vfs_hash_mtx;

void vfs_hashinit(void *)
{
	vfs_hash_tbl = static_cast<vfs_hash_head *>(
	    hashinit(desiredvnodes, M_VFS_HASH, &vfs_hash_mask));
	mtx_init(&vfs_hash_mtx, "vfs hash", nullptr, MTX_DEF);
	LIST_INIT(&vfs_hash_side);
}
SYSINIT(vfs_hash, SI_SUB_VFS, SI_ORDER_SECOND, vfs_hashinit, nullptr);

static struct vfs_hash_head *vfs_hash_index(const struct mount *mp, u_int hash)
{
	// The per-mount seed spreads equal numbers of different mounts over the chains. With a mask of
	// 0xff, hash 0x1fe and seed 5 give 0x203, so chain 3.
	return &vfs_hash_tbl[(hash + mp->mnt_hashseed) & vfs_hash_mask];
}

static struct vnode *vfs_hash_find(const struct mount *mp, u_int hash,
				   vfs_hash_cmp_t *fn, void *arg)
{
	struct vnode *vp;
	LIST_FOREACH(vp, vfs_hash_index(mp, hash), v_hashlist) {
		if (vp->v_hash != hash || vp->v_mount != mp)
			continue;
		// A nonzero result from fn means "not this one"; without fn, mount and full hash are
		// enough for a match.
		if (fn != nullptr && fn(vp, arg) != 0)
			continue;
		return vp;
	}
	return nullptr;
}

int vfs_hash_get(const struct mount *mp, u_int hash, int flags, struct thread *td,
		 struct vnode **vpp, vfs_hash_cmp_t *fn, void *arg)
{
	for (;;) {
		mtx_lock(&vfs_hash_mtx);
		struct vnode *vp = vfs_hash_find(mp, hash, fn, arg);
		if (vp == nullptr) {
			mtx_unlock(&vfs_hash_mtx);
			*vpp = nullptr;
			return 0;
		}
		mtx_lock(&vp->v_interlock);
		mtx_unlock(&vfs_hash_mtx);
		int error = vget(vp, flags | LK_INTERLOCK, td);
		// With LK_NOWAIT, ENOENT goes back to the caller instead of starting a new search.
		if (error == ENOENT && !(flags & LK_NOWAIT))
			continue;  // reclaimed meanwhile
		if (error != 0)
			return error;
		*vpp = vp;
		return 0;
	}
}

int vfs_hash_insert(struct vnode *vp, u_int hash, int flags, struct thread *td,
		    struct vnode **vpp, vfs_hash_cmp_t *fn, void *arg)
{
	// Locked before it is linked, so a thread that finds it and asks for its lock waits for the
	// creator. Return 0 with *vpp null means vp was entered; with *vpp set, vp has been put and
	// *vpp is the vnode to use.
	lockmgr(vp->v_vnlock, flags & LK_TYPE_MASK, nullptr, td);
	*vpp = nullptr;
	for (;;) {
		mtx_lock(&vfs_hash_mtx);
		struct vnode *vp2 = vfs_hash_find(vp->v_mount, hash, fn, arg);
		if (vp2 == nullptr) {
			vp->v_hash = hash;
			LIST_INSERT_HEAD(vfs_hash_index(vp->v_mount, hash), vp, v_hashlist);
			mtx_unlock(&vfs_hash_mtx);
			return 0;
		}
		mtx_lock(&vp2->v_interlock);
		mtx_unlock(&vfs_hash_mtx);
		int error = vget(vp2, flags | LK_INTERLOCK, td);
		if (error == ENOENT && !(flags & LK_NOWAIT))
			continue;
		// The loser: its reclaim finds it on the side list.
		mtx_lock(&vfs_hash_mtx);
		LIST_INSERT_HEAD(&vfs_hash_side, vp, v_hashlist);
		mtx_unlock(&vfs_hash_mtx);
		// Outside the table mutex, because reclaim comes back through vfs_hash_remove, which takes
		// it.
		vput(vp);
		if (error == 0)
			*vpp = vp2;
		return error;
	}
}

// A vnode that was never hashed is on no list.
static void vfs_hash_unlink(struct vnode *vp)
{
	if (vp->v_hashlist.le_prev != nullptr) {
		LIST_REMOVE(vp, v_hashlist);
		// LIST_REMOVE leaves the link as it was; the null makes a second unlink do nothing.
		vp->v_hashlist.le_prev = nullptr;
	}
}

void vfs_hash_remove(struct vnode *vp)
{
	mtx_lock(&vfs_hash_mtx);
	vfs_hash_unlink(vp);
	mtx_unlock(&vfs_hash_mtx);
}

void vfs_hash_rehash(struct vnode *vp, u_int hash)
{
	mtx_lock(&vfs_hash_mtx);
	vfs_hash_unlink(vp);
	LIST_INSERT_HEAD(vfs_hash_index(vp->v_mount, hash), vp, v_hashlist);
	vp->v_hash = hash;
	mtx_unlock(&vfs_hash_mtx);
}

} // extern "C"
