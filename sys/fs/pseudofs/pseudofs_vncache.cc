// The framework's vnode cache: one vnode per node, process and mount,
// reclaimed when the process exits or the node is disabled.

#include "sys/types.h"
#include "sys/systm.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/vnode.h"

#include "fs/pseudofs/pseudofs.h"

MALLOC_DEFINE(M_PFSVNCACHE, "pfs_vncache", "pseudofs vnode cache");

typedef void (*proc_exit_fn)(void *arg, struct proc *p);
EVENTHANDLER_DECLARE(process_exit, proc_exit_fn);

static struct mtx pfs_vncache_mutex;
static struct pfs_vdata *pfs_vncache;
static eventhandler_tag pfs_exit_tag;

extern "C" {

int pfs_vncache_entries, pfs_vncache_maxentries, pfs_vncache_hits,
    pfs_vncache_misses;

SYSCTL_DECL(_vfs);
SYSCTL_NODE(_vfs, OID_AUTO, pfs, CTLFLAG_RW, 0, "pseudofs");
SYSCTL_NODE(_vfs_pfs, OID_AUTO, vncache, CTLFLAG_RW, 0, "pseudofs vnode cache");
SYSCTL_INT(_vfs_pfs_vncache, OID_AUTO, entries, CTLFLAG_RD, &pfs_vncache_entries, 0,
	   "number of entries in the vnode cache");
SYSCTL_INT(_vfs_pfs_vncache, OID_AUTO, maxentries, CTLFLAG_RD, &pfs_vncache_maxentries,
	   0, "highest number of entries in the vnode cache");
SYSCTL_INT(_vfs_pfs_vncache, OID_AUTO, hits, CTLFLAG_RD, &pfs_vncache_hits, 0,
	   "number of cache hits since initialization");
SYSCTL_INT(_vfs_pfs_vncache, OID_AUTO, misses, CTLFLAG_RD, &pfs_vncache_misses, 0,
	   "number of cache misses since initialization");

} // extern "C"

namespace {

void pfs_lock_excl(struct vnode *vp, struct thread *td)
{
	while (vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td) != 0)
		;
}

enum vtype pfs_vtype(const struct pfs_node *pn)
{
	switch (pn->pn_type) {
	case PFS_NODE_ROOT:
	case PFS_NODE_DIR:
	case PFS_NODE_THIS:
	case PFS_NODE_PARENT:
	case PFS_NODE_PROCDIR:
		return VDIR;
	case PFS_NODE_FILE:
		return VREG;
	case PFS_NODE_SYMLINK:
		return VLNK;
	default:
		panic("%s has unexpected type: %d", pn->pn_name, pn->pn_type);
	}
}

void pfs_unlink(struct pfs_vdata *pvd)
{
	if (pvd->pvd_prev != nullptr)
		pvd->pvd_prev->pvd_next = pvd->pvd_next;
	else if (pfs_vncache == pvd)
		pfs_vncache = pvd->pvd_next;
	if (pvd->pvd_next != nullptr)
		pvd->pvd_next->pvd_prev = pvd->pvd_prev;
	pvd->pvd_prev = pvd->pvd_next = nullptr;
}

// Reclaims every cached vnode the predicate selects; the cache mutex is
// dropped around each reclaim and the scan starts over from the head.
template <typename Pred> void pfs_reclaim_matching(Pred match)
{
	struct thread *td = curthread;
	mtx_lock(&pfs_vncache_mutex);
	for (struct pfs_vdata *pvd = pfs_vncache; pvd != nullptr;) {
		if (!match(pvd)) {
			pvd = pvd->pvd_next;
			continue;
		}
		struct vnode *vp = pvd->pvd_vnode;
		vhold(vp);
		mtx_unlock(&pfs_vncache_mutex);
		pfs_lock_excl(vp, td);
		vgone(vp);
		VOP_UNLOCK(vp, 0, td);
		vdrop(vp);
		mtx_lock(&pfs_vncache_mutex);
		pvd = pfs_vncache;
	}
	mtx_unlock(&pfs_vncache_mutex);
}

void pfs_exit(void *, struct proc *p)
{
	if (pfs_vncache == nullptr)
		return;
	pid_t pid = p->p_pid;
	mtx_lock(&Giant);
	pfs_reclaim_matching([pid](struct pfs_vdata *pvd) { return pvd->pvd_pid == pid; });
	mtx_unlock(&Giant);
}

} // namespace

extern "C" {

void pfs_vncache_load(void)
{
	mtx_init(&pfs_vncache_mutex, "pseudofs_vncache", nullptr, MTX_DEF);
	pfs_exit_tag = EVENTHANDLER_REGISTER(process_exit, pfs_exit, nullptr, 10000);
}

void pfs_vncache_unload(void)
{
	if (!mtx_initialized(&pfs_vncache_mutex))
		return;
	EVENTHANDLER_DEREGISTER(process_exit, pfs_exit_tag);
	if (pfs_vncache_entries != 0)
		printf("pfs_vncache_unload(): %d entries remaining\n", pfs_vncache_entries);
	mtx_destroy(&pfs_vncache_mutex);
}

int pfs_vncache_alloc(struct mount *mp, struct vnode **vpp, struct pfs_node *pn, pid_t pid)
{
	struct thread *td = curthread;
	mtx_lock(&pfs_vncache_mutex);
	for (struct pfs_vdata *pvd = pfs_vncache; pvd != nullptr; pvd = pvd->pvd_next) {
		if (pvd->pvd_pn != pn || pvd->pvd_pid != pid || pvd->pvd_vnode->v_mount != mp)
			continue;
		struct vnode *vp = pvd->pvd_vnode;
		mtx_lock(&vp->v_interlock);
		mtx_unlock(&pfs_vncache_mutex);
		if (vget(vp, LK_INTERLOCK, td) == 0) {
			++pfs_vncache_hits;
			*vpp = vp;
			cache_purge(vp);
			pfs_lock_excl(vp, td);
			return 0;
		}
		// Being reclaimed: make a new one.
		mtx_lock(&pfs_vncache_mutex);
		break;
	}
	mtx_unlock(&pfs_vncache_mutex);
	++pfs_vncache_misses;

	auto pvd = static_cast<struct pfs_vdata *>(
	    malloc(sizeof(struct pfs_vdata), M_PFSVNCACHE, M_WAITOK | M_ZERO));
	auto pi = static_cast<struct pfs_info *>(mp->mnt_data);
	int error = getnewvnode("pseudofs", mp, pi->pi_vnodeops, vpp);
	if (error != 0) {
		free(pvd, M_PFSVNCACHE);
		return error;
	}
	struct vnode *vp = *vpp;
	pvd->pvd_pn = pn;
	pvd->pvd_pid = pid;
	pvd->pvd_vnode = vp;
	vp->v_data = pvd;
	vp->v_type = pfs_vtype(pn);
	if (pn->pn_type == PFS_NODE_ROOT)
		vp->v_vflag |= VV_ROOT;
	if (pn->pn_flags & PFS_FLAG_PROCDEP)
		vp->v_vflag |= VV_PROCDEP;

	mtx_lock(&pfs_vncache_mutex);
	if (++pfs_vncache_entries > pfs_vncache_maxentries)
		pfs_vncache_maxentries = pfs_vncache_entries;
	pvd->pvd_prev = nullptr;
	pvd->pvd_next = pfs_vncache;
	if (pfs_vncache != nullptr)
		pfs_vncache->pvd_prev = pvd;
	pfs_vncache = pvd;
	mtx_unlock(&pfs_vncache_mutex);
	vp->v_vnlock->lk_flags |= LK_CANRECURSE;
	pfs_lock_excl(vp, td);
	return 0;
}

int pfs_vncache_free(struct vnode *vp)
{
	auto pvd = static_cast<struct pfs_vdata *>(vp->v_data);
	if (pvd == nullptr)
		return 0;
	mtx_lock(&pfs_vncache_mutex);
	pfs_unlink(pvd);
	--pfs_vncache_entries;
	mtx_unlock(&pfs_vncache_mutex);
	free(pvd, M_PFSVNCACHE);
	vp->v_data = nullptr;
	return 0;
}

// Reclaims the node's vnodes (all processes, all mounts).
void pfs_purge(struct pfs_node *pn)
{
	if (!mtx_initialized(&pfs_vncache_mutex) || pfs_vncache == nullptr)
		return;
	pfs_reclaim_matching([pn](struct pfs_vdata *pvd) { return pvd->pvd_pn == pn; });
}

int pfs_disable(struct pfs_node *pn)
{
	if (pn->pn_flags & PFS_FLAG_DISABLED)
		return 0;
	pn->pn_flags |= PFS_FLAG_DISABLED;
	pfs_purge(pn);
	return 0;
}

} // extern "C"
