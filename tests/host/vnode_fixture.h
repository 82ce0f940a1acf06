#pragma once
// Real vnodes for host tests: made by getnewvnode on a vector that only
// reclaims, and destroyed again by test_vnode_free.

#include "sys/proc.h"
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
