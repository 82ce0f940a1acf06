#pragma once
// Real vnodes for host tests: made by getnewvnode on a vector that only
// reclaims, and destroyed again by test_vnode_free.

#include "sys/proc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/vnode.h"

inline struct vop_vector test_vnodeops = {
	.vop_default = &default_vnodeops,
	.vop_reclaim = [](struct vop_reclaim_args *) { return 0; },
};

// A vnode of type t holding the caller's one use reference.
inline struct vnode *test_vnode(enum vtype t, struct vop_vector *ops = &test_vnodeops,
				struct mount *mp = nullptr)
{
	static bool ready;
	if (!ready) {
		vntblinit(nullptr);
		ready = true;
	}
	desiredvnodes = 1000000;  // never wait for the reclaimer here
	wantfreevnodes = 1000000;
	struct vnode *vp;
	getnewvnode("test", mp, ops, &vp);
	vp->v_type = t;
	return vp;
}

// Reclaims vp and drops the caller's last use: the vnode is destroyed.
inline void test_vnode_free(struct vnode *vp)
{
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
	vgone(vp);
	VOP_UNLOCK(vp, 0, curthread);
	vrele(vp);
}

extern "C" struct mtx mntid_mtx, cache_lock, arc4_mtx, knlist_lock;
extern "C" void arc4_init(const void *dummy);
extern "C" void vfs_event_init(void *dummy);

// The vnode core, the vnode hash, the path buffers and the name cache,
// set up once per process (their tables live for the whole run), and the
// statically declared mutexes of the mount layer.
inline void vfs_core_once()
{
	static bool ready;
	if (!mtx_initialized(&arc4_mtx))
		arc4_init(nullptr);  // mount records draw their hash seed
	for (struct mtx *m : {&mountlist_mtx, &mntid_mtx, &cache_lock, &knlist_lock})
		if (!mtx_initialized(m))
			mtx_init(m, m == &cache_lock ? "Name Cache" : "vfs", nullptr, MTX_DEF);
	if (ready)
		return;
	test_vnode(VNON)->v_type = VREG;  // sizes the vnode core
	desiredvnodes = 64;
	vfs_hashinit(nullptr);
	nameiinit(nullptr);
	nchinit(nullptr);
	vfs_event_init(nullptr);  // mounts and unmounts signal the watchers
	ready = true;
}
