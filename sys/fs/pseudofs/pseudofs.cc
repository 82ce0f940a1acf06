// The framework's node tree, file numbers, registration and mounts, and
// the module "pseudofs".

#include "sys/types.h"
#include "sys/systm.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/unr.h"
#include "sys/vnode.h"

#include "fs/pseudofs/pseudofs.h"

MALLOC_DEFINE(M_PFSNODES, "pfs_nodes", "pseudofs nodes");

namespace {

struct pfs_node *pfs_alloc_node(const char *name, int type)
{
	auto pn = static_cast<struct pfs_node *>(
	    malloc(sizeof(struct pfs_node), M_PFSNODES, M_WAITOK | M_ZERO));
	strlcpy(pn->pn_name, name, sizeof(pn->pn_name));
	pn->pn_type = type;
	return pn;
}

struct pfs_node *pfs_add_or_free(struct pfs_node *parent, struct pfs_node *pn)
{
	if (_pfs_add_node(parent, pn) != 0) {
		free(pn, M_PFSNODES);
		return nullptr;
	}
	return pn;
}

struct pfs_node *pfs_new_file(struct pfs_node *parent, const char *name, int type,
			      pfs_fill_t fill, pfs_attr_t attr, pfs_vis_t vis, int flags)
{
	struct pfs_node *pn = pfs_alloc_node(name, type);
	pn->pn_func = fill;
	pn->pn_attr = attr;
	pn->pn_vis = vis;
	pn->pn_flags = (uint32_t)flags;
	return pfs_add_or_free(parent, pn);
}

bool pfs_is_dir(const struct pfs_node *pn)
{
	return pn->pn_type == PFS_NODE_ROOT || pn->pn_type == PFS_NODE_DIR ||
	       pn->pn_type == PFS_NODE_PROCDIR;
}

} // namespace

extern "C" {

int _pfs_add_node(struct pfs_node *parent, struct pfs_node *pn)
{
	if (parent == nullptr || pn == nullptr || !pfs_is_dir(parent))
		return EINVAL;
	struct pfs_info *pi = parent->pn_info;
	if (pi != nullptr)
		mtx_lock(&pi->pi_mutex);
	pn->pn_info = pi;
	pn->pn_parent = parent;
	pn->pn_next = parent->pn_nodes;
	parent->pn_nodes = pn;
	if (parent->pn_flags & PFS_FLAG_PROCDEP)
		pn->pn_flags |= PFS_FLAG_PROCDEP;
	if (pi != nullptr)
		mtx_unlock(&pi->pi_mutex);
	return 0;
}

int _pfs_fixup_dir(struct pfs_node *parent)
{
	if (pfs_add_or_free(parent, pfs_alloc_node(".", PFS_NODE_THIS)) == nullptr)
		return -1;
	if (pfs_add_or_free(parent, pfs_alloc_node("..", PFS_NODE_PARENT)) == nullptr)
		return -1;
	return 0;
}

struct pfs_node *pfs_create_dir(struct pfs_node *parent, const char *name,
				pfs_attr_t attr, pfs_vis_t vis, int flags)
{
	int type = (flags & PFS_FLAG_PROCDEP) ? PFS_NODE_PROCDIR : PFS_NODE_DIR;
	struct pfs_node *pn = pfs_alloc_node(name, type);
	pn->pn_attr = attr;
	pn->pn_vis = vis;
	pn->pn_flags = (uint32_t)flags;
	if (pfs_add_or_free(parent, pn) == nullptr)
		return nullptr;
	if (_pfs_fixup_dir(pn) != 0) {
		pfs_destroy(pn);
		return nullptr;
	}
	return pn;
}

struct pfs_node *pfs_create_file(struct pfs_node *parent, const char *name,
				 pfs_fill_t fill, pfs_attr_t attr, pfs_vis_t vis, int flags)
{
	return pfs_new_file(parent, name, PFS_NODE_FILE, fill, attr, vis, flags);
}

struct pfs_node *pfs_create_link(struct pfs_node *parent, const char *name,
				 pfs_fill_t fill, pfs_attr_t attr, pfs_vis_t vis, int flags)
{
	return pfs_new_file(parent, name, PFS_NODE_SYMLINK, fill, attr, vis, flags);
}

struct pfs_node *pfs_find_node(struct pfs_node *parent, const char *name)
{
	for (struct pfs_node *pn = parent->pn_nodes; pn != nullptr; pn = pn->pn_next)
		if (strcmp(pn->pn_name, name) == 0)
			return pn;
	return nullptr;
}

// Children first; the node is unlinked, its vnodes reclaimed, then freed.
int pfs_destroy(struct pfs_node *pn)
{
	if (pfs_is_dir(pn))
		while (pn->pn_nodes != nullptr)
			pfs_destroy(pn->pn_nodes);
	struct pfs_node *parent = pn->pn_parent;
	struct pfs_info *pi = pn->pn_info;
	if (parent != nullptr) {
		if (pi != nullptr)
			mtx_lock(&pi->pi_mutex);
		struct pfs_node **link = &parent->pn_nodes;
		while (*link != nullptr && *link != pn)
			link = &(*link)->pn_next;
		if (*link == pn)
			*link = pn->pn_next;
		if (pi != nullptr)
			mtx_unlock(&pi->pi_mutex);
	}
	pfs_disable(pn);
	if (pi != nullptr && pi->pi_unrhdr != nullptr)
		pfs_fileno_free(pi, pn);
	free(pn, M_PFSNODES);
	return 0;
}

int pfs_enable(struct pfs_node *pn)
{
	pn->pn_flags &= ~PFS_FLAG_DISABLED;
	return 0;
}

int pfs_init(struct pfs_info *pi, struct vfsconf *vfc)
{
	mtx_init(&pi->pi_mutex, "pseudofs", nullptr, MTX_DEF);
	struct pfs_node *root = pfs_alloc_node("/", PFS_NODE_ROOT);
	root->pn_info = pi;
	if (_pfs_fixup_dir(root) != 0) {
		pfs_destroy(root);
		mtx_destroy(&pi->pi_mutex);
		return ENODEV;
	}
	pi->pi_root = root;
	int error = pi->pi_init != nullptr ? pi->pi_init(pi, vfc) : 0;
	if (error != 0) {
		pfs_destroy(root);
		pi->pi_root = nullptr;
		mtx_destroy(&pi->pi_mutex);
		return error;
	}
	pfs_fileno_init(pi);
	pi->pi_vnodeops = &pfs_vnodeops;
	if (bootverbose)
		printf("%s registered\n", pi->pi_name);
	return 0;
}

int pfs_uninit(struct pfs_info *pi, struct vfsconf *vfc)
{
	// Numbers go back to the allocator before it goes away.
	if (pi->pi_root != nullptr)
		pfs_destroy(pi->pi_root);
	pi->pi_root = nullptr;
	pfs_fileno_uninit(pi);
	mtx_destroy(&pi->pi_mutex);
	if (bootverbose)
		printf("%s unregistered\n", pi->pi_name);
	return pi->pi_uninit != nullptr ? pi->pi_uninit(pi, vfc) : 0;
}

int pfs_mount(struct pfs_info *pi, struct mount *mp, struct thread *)
{
	if (mp->mnt_flag & MF_UPDATE)
		return EOPNOTSUPP;
	MNT_ILOCK(mp);
	mp->mnt_flag |= MF_LOCAL;
	MNT_IUNLOCK(mp);
	mp->mnt_data = pi;
	vfs_getnewfsid(mp);
	struct statfs *sbp = &mp->mnt_stat;
	vfs_mountedfrom(mp, pi->pi_name);
	sbp->f_bsize = 4096;
	sbp->f_iosize = 4096;
	sbp->f_blocks = 1;
	sbp->f_bfree = 0;
	sbp->f_bavail = 0;
	sbp->f_files = 1;
	sbp->f_ffree = 0;
	return 0;
}

int pfs_unmount(struct mount *mp, int mntflags, struct thread *td)
{
	return vflush(mp, 0, (mntflags & MF_FORCE) ? FLUSH_FORCE : 0, td);
}

int pfs_root(struct mount *mp, int, struct vnode **vpp, struct thread *)
{
	auto pi = static_cast<struct pfs_info *>(mp->mnt_data);
	return pfs_vncache_alloc(mp, vpp, pi->pi_root, PFS_NO_PID);
}

int pfs_statfs(struct mount *, struct statfs *, struct thread *)
{
	return 0;
}

static int pfs_modevent(module_t, int evt, void *)
{
	switch (evt) {
	case MOD_LOAD:
		pfs_vncache_load();
		return 0;
	case MOD_UNLOAD:
	case MOD_SHUTDOWN:
		pfs_vncache_unload();
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

} // extern "C"

static moduledata_t pseudofs_data = {"pseudofs", pfs_modevent, nullptr};
// Step 0x7400000 (shared with the image activators), first in it.
DECLARE_MODULE(pseudofs, pseudofs_data, SI_SUB_EXEC, SI_ORDER_FIRST);
