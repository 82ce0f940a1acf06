#pragma once
// Mounted file systems. Only what the file-write path reads so far; the
// record grows with the virtual file system layer.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/mutex.h"

struct vnode;

#define MNTK_MPSAFE 0x20000000  // its vnode operations need no Giant

struct mount {
	int mnt_kern_flag;           // MNTK_* and MKF_* bits
	struct mtx mnt_mtx;          // the mount interlock
	int mnt_ref;                 // references, one per vnode on the list
	TAILQ_HEAD(, vnode) mnt_nvnodelist; // its vnodes
	int mnt_nvnodelistsize;
	u_int mnt_hashseed;          // mixed into the vnode hash
	struct {
		long f_iosize;       // optimal transfer size
	} mnt_stat;
};

struct thread;
struct vfsconf;
struct statfs;
struct sockaddr;
struct ucred;
struct fid;
struct sysctl_req;
struct mntarg;

// File-system operations of a type; registration fills empty slots from
// mount's on with the defaults.
struct vfsops {
	int (*vfs_mount)(struct mount *mp, struct thread *td);
	int (*vfs_cmount)(struct mntarg *ma, void *data, int flags, struct thread *td);
	int (*vfs_unmount)(struct mount *mp, int mntflags, struct thread *td);
	int (*vfs_root)(struct mount *mp, int flags, struct vnode **vpp, struct thread *td);
	int (*vfs_quotactl)(struct mount *mp, int cmds, uid_t uid, void *arg,
			    struct thread *td);
	int (*vfs_statfs)(struct mount *mp, struct statfs *sbp, struct thread *td);
	int (*vfs_sync)(struct mount *mp, int waitfor, struct thread *td);
	int (*vfs_vget)(struct mount *mp, uint32_t ino, int flags, struct vnode **vpp);
	int (*vfs_fhtovp)(struct mount *mp, struct fid *fhp, struct vnode **vpp);
	int (*vfs_checkexp)(struct mount *mp, struct sockaddr *nam, int *extflagsp,
			    struct ucred **credanonp);
	int (*vfs_vptofh)(struct vnode *vp, struct fid *fhp);
	int (*vfs_init)(struct vfsconf *vfc);
	int (*vfs_uninit)(struct vfsconf *vfc);
	int (*vfs_extattrctl)(struct mount *mp, int cmd, struct vnode *filename_vp,
			      int attrnamespace, const char *attrname, struct thread *td);
	int (*vfs_sysctl)(struct mount *mp, int op, struct sysctl_req *req);
};
static_assert(sizeof(struct vfsops) == 15 * sizeof(void *));

#define VFS_VERSION 0x19660120
#define MFSNAMELEN 16

// One file-system type.
struct vfsconf {
	u_int vfc_version;
	char vfc_name[MFSNAMELEN];
	struct vfsops *vfc_vfsops;
	int vfc_typenum;             // -1 until registered
	int vfc_refcount;            // mounts of this type
	int vfc_flags;
	void *vfc_opts;
	TAILQ_ENTRY(vfsconf) vfc_list;
};
static_assert(sizeof(void *) != 4 || sizeof(struct vfsconf) == 48);

TAILQ_HEAD(vfsconfhead, vfsconf);

__BEGIN_DECLS
extern struct vfsconfhead vfsconf;
extern int maxvfsconf;
int vfs_register(struct vfsconf *vfc);
int vfs_unregister(struct vfsconf *vfc);
int vfs_modevent(void *mod, int type, void *data);
struct vfsconf *vfs_byname(const char *name);
struct vfsconf *vfs_byname_kld(const char *name, struct thread *td, int *error);

int vfs_stdroot(struct mount *mp, int flags, struct vnode **vpp, struct thread *td);
int vfs_stdquotactl(struct mount *mp, int cmds, uid_t uid, void *arg, struct thread *td);
int vfs_stdstatfs(struct mount *mp, struct statfs *sbp, struct thread *td);
int vfs_stdnosync(struct mount *mp, int waitfor, struct thread *td);
int vfs_stdvget(struct mount *mp, uint32_t ino, int flags, struct vnode **vpp);
int vfs_stdfhtovp(struct mount *mp, struct fid *fhp, struct vnode **vpp);
int vfs_stdcheckexp(struct mount *mp, struct sockaddr *nam, int *extflagsp,
		    struct ucred **credanonp);
int vfs_stdvptofh(struct vnode *vp, struct fid *fhp);
int vfs_stdinit(struct vfsconf *vfc);
int vfs_stduninit(struct vfsconf *vfc);
int vfs_stdextattrctl(struct mount *mp, int cmd, struct vnode *filename_vp,
		      int attrnamespace, const char *attrname, struct thread *td);
int vfs_stdsysctl(struct mount *mp, int op, struct sysctl_req *req);

// The vnode hash.
typedef int vfs_hash_cmp_t(struct vnode *vp, void *arg);
int vfs_hash_get(const struct mount *mp, u_int hash, int flags, struct thread *td,
		 struct vnode **vpp, vfs_hash_cmp_t *fn, void *arg);
int vfs_hash_insert(struct vnode *vp, u_int hash, int flags, struct thread *td,
		    struct vnode **vpp, vfs_hash_cmp_t *fn, void *arg);
void vfs_hash_remove(struct vnode *vp);
void vfs_hash_rehash(struct vnode *vp, u_int hash);
void vfs_hashinit(void *dummy);
__END_DECLS

#define MKF_NOEVENTS 0x80000000  // no kqueue events on its vnodes
#define MNT_ILOCK(mp) mtx_lock(&(mp)->mnt_mtx)
#define MNT_IUNLOCK(mp) mtx_unlock(&(mp)->mnt_mtx)

__BEGIN_DECLS
// With this set, file systems whose mount is MNTK_MPSAFE run without Giant.
extern int mpsafe_vfs;
__END_DECLS

// Whether calls on a vnode of mp must hold Giant.
#define VFS_NEEDSGIANT(mp)                                                     \
	(!mpsafe_vfs || (mp) == nullptr || !((mp)->mnt_kern_flag & MNTK_MPSAFE))
