// Vnode references and holds. Vnodes are not yet recycled, so dropping
// the last reference leaves the vnode with its owner; the counts are
// still kept exactly, and going below zero is a broken invariant.

#include "sys/systm.h"
#include "sys/vnode.h"

extern "C" {

void vref(struct vnode *vp)
{
	vp->v_usecount++;
}

void vrele(struct vnode *vp)
{
	KASSERT(vp != nullptr, ("vrele: null vp"));
	if (vp->v_usecount <= 0)
		panic("vrele: negative ref cnt");
	vp->v_usecount--;
}

int vrefcnt(struct vnode *vp)
{
	return vp->v_usecount;
}

// No vnode locks exist yet: the reference is all there is to take.
int vget(struct vnode *vp, int flags __unused, struct thread *td __unused)
{
	vref(vp);
	return 0;
}

void vhold(struct vnode *vp)
{
	vp->v_holdcnt++;
}

void vdrop(struct vnode *vp)
{
	if (vp->v_holdcnt <= 0)
		panic("vdrop: holdcnt %d", vp->v_holdcnt);
	vp->v_holdcnt--;
}

int vinvalbuf(struct vnode *vp __unused, int flags __unused,
	      struct ucred *cred __unused, struct thread *td __unused,
	      int slpflag __unused, int slptimeo __unused)
{
	return 0;
}

} // extern "C"
