// The framework's file numbers: a unit allocator per file system, numbers
// given to nodes lazily when a listing first shows them.

#include "sys/types.h"
#include "sys/systm.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/unr.h"

#include "fs/pseudofs/pseudofs.h"

extern "C" {

// File numbers 3..0x7fffffff; the root is 2.
void pfs_fileno_init(struct pfs_info *pi)
{
	struct unrhdr *up = new_unrhdr(3, 0x7fffffff, &pi->pi_mutex);
	mtx_lock(&pi->pi_mutex);
	pi->pi_unrhdr = up;
	mtx_unlock(&pi->pi_mutex);
}

void pfs_fileno_uninit(struct pfs_info *pi)
{
	mtx_lock(&pi->pi_mutex);
	struct unrhdr *up = pi->pi_unrhdr;
	pi->pi_unrhdr = nullptr;
	mtx_unlock(&pi->pi_mutex);
	if (up != nullptr)
		delete_unrhdr(up);
}

static void pfs_fileno_alloc_locked(struct pfs_info *pi, struct pfs_node *pn)
{
	if (pn->pn_fileno != 0)
		return;
	if (pn->pn_parent != nullptr && pn->pn_parent->pn_fileno == 0)
		pfs_fileno_alloc_locked(pi, pn->pn_parent);
	switch (pn->pn_type) {
	case PFS_NODE_ROOT:
		pn->pn_fileno = 2;
		break;
	case PFS_NODE_DIR:
	case PFS_NODE_PROCDIR:
	case PFS_NODE_FILE:
	case PFS_NODE_SYMLINK:
		pn->pn_fileno = (uint32_t)alloc_unrl(pi->pi_unrhdr);
		break;
	case PFS_NODE_THIS:
		pn->pn_fileno = pn->pn_parent->pn_fileno;
		break;
	case PFS_NODE_PARENT: {
		struct pfs_node *dir = pn->pn_parent;
		if (dir->pn_type == PFS_NODE_ROOT || dir->pn_parent == nullptr)
			pn->pn_fileno = dir->pn_fileno;
		else {
			if (dir->pn_parent->pn_fileno == 0)
				pfs_fileno_alloc_locked(pi, dir->pn_parent);
			pn->pn_fileno = dir->pn_parent->pn_fileno;
		}
		break;
	}
	default:
		panic("%s has unexpected type: %d", pn->pn_name, pn->pn_type);
	}
}

// Under the info mutex, so two listings never number one node twice.
void pfs_fileno_alloc(struct pfs_info *pi, struct pfs_node *pn)
{
	mtx_lock(&pi->pi_mutex);
	pfs_fileno_alloc_locked(pi, pn);
	mtx_unlock(&pi->pi_mutex);
}

void pfs_fileno_free(struct pfs_info *pi, struct pfs_node *pn)
{
	if (pn->pn_fileno == 0)
		return;
	switch (pn->pn_type) {
	case PFS_NODE_DIR:
	case PFS_NODE_PROCDIR:
	case PFS_NODE_FILE:
	case PFS_NODE_SYMLINK:
		// alloc_unr's range starts at 3: never give back the root's 2.
		if (pn->pn_fileno >= 3)
			free_unr(pi->pi_unrhdr, pn->pn_fileno);
		break;
	default:
		break;
	}
	pn->pn_fileno = 0;
}

} // extern "C"
