#pragma once
// The pseudo-file-system framework: a client describes a static tree of
// nodes whose contents its callbacks make on demand; the framework gives
// it vnodes, file numbers, mounts and every vnode operation.

#include "sys/types.h"
#include "sys/lock.h"
#include "sys/mutex.h"

struct thread;
struct proc;
struct sbuf;
struct uio;
struct vattr;
struct ucred;
struct mount;
struct vnode;
struct vfsconf;
struct statfs;
struct unrhdr;
struct vop_vector;

#define PFS_NAMELEN 24
// Files reached through a process directory are numbered node * this + pid.
#define PFS_NO_PID 100000

enum pfs_type {
	pfstype_none = 0,
	PFS_NODE_ROOT = 1,
	PFS_NODE_DIR = 2,
	PFS_NODE_THIS = 3,
	PFS_NODE_PARENT = 4,
	PFS_NODE_FILE = 5,
	PFS_NODE_SYMLINK = 6,
	PFS_NODE_PROCDIR = 7,
};

#define PFS_FLAG_READ 0x0001
#define PFS_FLAG_WRITE 0x0002
#define PFS_FLAG_RAW_READ 0x0004
#define PFS_FLAG_RAW_WRITE 0x0008
#define PFS_FLAG_RAW (PFS_FLAG_RAW_READ | PFS_FLAG_RAW_WRITE)
#define PFS_FLAG_PROCDEP 0x0010
#define PFS_FLAG_DISABLED 0x8000

struct pfs_info;
struct pfs_node;

typedef int (*pfs_init_t)(struct pfs_info *pi, struct vfsconf *vfc);
typedef int (*pfs_fill_t)(struct thread *td, struct proc *p, struct pfs_node *pn,
			  struct sbuf *sb, struct uio *uio);
typedef int (*pfs_attr_t)(struct thread *td, struct proc *p, struct pfs_node *pn,
			  struct vattr *vap);
typedef int (*pfs_vis_t)(struct thread *td, struct proc *p, struct pfs_node *pn);
typedef int (*pfs_ioctl_t)(struct thread *td, struct proc *p, struct pfs_node *pn,
			   unsigned long cmd, void *data);
typedef int (*pfs_close_t)(struct thread *td, struct proc *p, struct pfs_node *pn);
typedef int (*pfs_getextattr_t)(struct thread *td, struct proc *p, struct pfs_node *pn,
				int attrnamespace, const char *name, struct uio *uio,
				size_t *size, struct ucred *cred);

struct pfs_info {
	char pi_name[16];
	pfs_init_t pi_init;
	pfs_init_t pi_uninit;
	struct pfs_node *pi_root;
	struct mtx pi_mutex;         // the tree and the allocator pointer
	struct unrhdr *pi_unrhdr;    // file numbers
	struct vop_vector *pi_vnodeops; // set by pfs_init; the cache's vnodes get it
};

struct pfs_node {
	char pn_name[PFS_NAMELEN];
	int32_t pn_type;             // enum pfs_type
	union {
		void *_pn_dummy;
		pfs_fill_t _pn_func;         // files and links
		struct pfs_node *_pn_nodes;  // directories: first child
	} u1;
#define pn_func u1._pn_func
#define pn_nodes u1._pn_nodes
	pfs_ioctl_t pn_ioctl;
	pfs_close_t pn_close;
	pfs_attr_t pn_attr;
	pfs_vis_t pn_vis;
	pfs_getextattr_t pn_getextattr;
	uint32_t pn_flags;
	struct pfs_info *pn_info;
	struct pfs_node *pn_parent;
	struct pfs_node *pn_next;
	uint32_t pn_fileno;
};
static_assert(sizeof(void *) != 4 || sizeof(struct pfs_node) == 72);
static_assert(sizeof(((struct pfs_node *)nullptr)->pn_name) == 24);
static_assert(sizeof(((struct pfs_info *)nullptr)->pi_name) == 16);

// A cached vnode: one per node, process and mount.
struct pfs_vdata {
	struct pfs_node *pvd_pn;
	pid_t pvd_pid;
	struct vnode *pvd_vnode;
	struct pfs_vdata *pvd_prev, *pvd_next;
};
#define pfs_vncache_entry pfs_vdata

__BEGIN_DECLS
// Tree building.
struct pfs_node *pfs_create_dir(struct pfs_node *parent, const char *name,
				pfs_attr_t attr, pfs_vis_t vis, int flags);
struct pfs_node *pfs_create_file(struct pfs_node *parent, const char *name,
				 pfs_fill_t fill, pfs_attr_t attr, pfs_vis_t vis, int flags);
struct pfs_node *pfs_create_link(struct pfs_node *parent, const char *name,
				 pfs_fill_t fill, pfs_attr_t attr, pfs_vis_t vis, int flags);
struct pfs_node *pfs_find_node(struct pfs_node *parent, const char *name);
int _pfs_add_node(struct pfs_node *parent, struct pfs_node *pn);
int _pfs_fixup_dir(struct pfs_node *parent);
int pfs_destroy(struct pfs_node *pn);
int pfs_disable(struct pfs_node *pn);
int pfs_enable(struct pfs_node *pn);

// File numbers.
void pfs_fileno_init(struct pfs_info *pi);
void pfs_fileno_uninit(struct pfs_info *pi);
void pfs_fileno_alloc(struct pfs_info *pi, struct pfs_node *pn);
void pfs_fileno_free(struct pfs_info *pi, struct pfs_node *pn);

// File-system glue.
int pfs_init(struct pfs_info *pi, struct vfsconf *vfc);
int pfs_uninit(struct pfs_info *pi, struct vfsconf *vfc);
int pfs_mount(struct pfs_info *pi, struct mount *mp, struct thread *td);
int pfs_unmount(struct mount *mp, int mntflags, struct thread *td);
int pfs_root(struct mount *mp, int flags, struct vnode **vpp, struct thread *td);
int pfs_statfs(struct mount *mp, struct statfs *sbp, struct thread *td);

// Visibility and listing order.
int pfs_visible(struct thread *td, struct pfs_node *pn, pid_t pid, struct proc **p);
int pfs_iterate(struct thread *td, pid_t pid, struct pfs_node *pd,
		struct pfs_node **pn, struct proc **p);

// The vnode cache.
void pfs_vncache_load(void);
void pfs_vncache_unload(void);
int pfs_vncache_alloc(struct mount *mp, struct vnode **vpp, struct pfs_node *pn,
		      pid_t pid);
int pfs_vncache_free(struct vnode *vp);
void pfs_purge(struct pfs_node *pn);
extern int pfs_vncache_entries, pfs_vncache_maxentries, pfs_vncache_hits,
    pfs_vncache_misses;

// A process kept resident and alive while callbacks sleep.
void pfs_hold(struct proc *p);
void pfs_rele(struct proc *p);

extern struct vop_vector pfs_vnodeops;
__END_DECLS
