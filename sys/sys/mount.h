#pragma once
// Mounted file systems: the mount record, its flags and options, the
// file-system types and their operations.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/mutex.h"

#include "sys/lockmgr.h"

struct vnode;
struct ucred;
struct vfsops;
struct vfsconf;
struct netexport;

#ifdef HOST_TEST
// The host C library has an fsid_t of its own: it comes first, ours is
// renamed.
#include <sys/types.h>
#define fsid_t kfsid_t
#endif
typedef struct fsid { int32_t val[2]; } fsid_t;

// File-system statistics as user space receives them; also the statistics
// copy inside every mount.
#define STATFS_VERSION 0x20030518
#define MNAMELEN 88
#define MFSNAMELEN 16
struct statfs {
	uint32_t f_version;
	uint32_t f_type;
	uint64_t f_flags;
	uint64_t f_bsize;
	uint64_t f_iosize;
	uint64_t f_blocks;
	uint64_t f_bfree;
	int64_t f_bavail;
	uint64_t f_files;
	int64_t f_ffree;
	uint64_t f_syncwrites;
	uint64_t f_asyncwrites;
	uint64_t f_syncreads;
	uint64_t f_asyncreads;
	uint64_t f_spare[10];
	uint32_t f_namemax;
	uid_t f_owner;
	fsid_t f_fsid;
	char f_charspare[80];
	char f_fstypename[MFSNAMELEN];
	char f_mntfromname[MNAMELEN];
	char f_mntonname[MNAMELEN];
};
static_assert(sizeof(struct statfs) == 472);
static_assert(__builtin_offsetof(struct statfs, f_namemax) == 184);
static_assert(__builtin_offsetof(struct statfs, f_fsid) == 192);
static_assert(__builtin_offsetof(struct statfs, f_fstypename) == 280);
static_assert(__builtin_offsetof(struct statfs, f_mntonname) == 384);

// The older 256-byte statistics record (counts clamped to 2^31 - 1).
struct ostatfs {
	int32_t f_spare2;
	int32_t f_bsize;
	int32_t f_iosize;
	int32_t f_blocks;
	int32_t f_bfree;
	int32_t f_bavail;
	int32_t f_files;
	int32_t f_ffree;
	fsid_t f_fsid;
	uid_t f_owner;
	int32_t f_type;
	int32_t f_flags;
	int32_t f_syncwrites;
	int32_t f_asyncwrites;
	char f_fstypename[16];
	char f_mntonname[80];
	int32_t f_syncreads;
	int32_t f_asyncreads;
	int16_t f_spares1;
	char f_mntfromname[80];
	int16_t f_spares2;
	int32_t f_spare[2];
};
static_assert(sizeof(struct ostatfs) == 256);
static_assert(__builtin_offsetof(struct ostatfs, f_fsid) == 32);
static_assert(__builtin_offsetof(struct ostatfs, f_owner) == 40);
static_assert(__builtin_offsetof(struct ostatfs, f_fstypename) == 60);
static_assert(__builtin_offsetof(struct ostatfs, f_mntonname) == 76);
static_assert(__builtin_offsetof(struct ostatfs, f_syncreads) == 156);
static_assert(__builtin_offsetof(struct ostatfs, f_mntfromname) == 166);

// One mount option: a name and an optional value.
struct vfsopt {
	TAILQ_ENTRY(vfsopt) link;
	char *name;
	void *value;
	int len;
};
TAILQ_HEAD(vfsoptlist, vfsopt);
static_assert(sizeof(void *) != 4 || sizeof(struct vfsopt) == 20);

TAILQ_HEAD(vnodelst, vnode);

// One mounted file system.
struct mount {
	TAILQ_ENTRY(mount) mnt_list;      // on mountlist, in mount order
	struct vfsops *mnt_op;
	struct vfsconf *mnt_vfc;          // its type
	struct vnode *mnt_vnodecovered;   // the directory it hides
	struct vnode *mnt_syncer;
	struct vnodelst mnt_nvnodelist;   // its vnodes (and walk markers)
	struct lock mnt_lock;             // the busy lock "vfslock"
	struct mtx mnt_mtx;               // the mount interlock
	int mnt_writeopcount;             // writes in progress
	int mnt_flag;                     // MF_*
	struct vfsoptlist *mnt_opt;
	struct vfsoptlist *mnt_optnew;    // options of a mount in progress
	int mnt_kern_flag;                // MKF_*
	int mnt_maxsymlinklen;            // the file system's own word
	struct statfs mnt_stat;
	struct ucred *mnt_cred;           // the mounter's credentials
	void *mnt_data;                   // file-system private
	int32_t mnt_time;                 // last-write time hint
	int mnt_iosize_max;
	struct netexport *mnt_export;
	void *mnt_spare[2];
	int mnt_nvnodelistsize;
	u_int mnt_hashseed;               // mixed into the vnode hash
	int mnt_markercnt;
	int mnt_holdcnt;                  // marker walks in progress
	int mnt_holdcntwaiters;
	int mnt_secondary_writes;
	int mnt_secondary_accwrites;
	int mnt_ref;                      // references; one per listed vnode
};

// Mount flags.
#define MF_RDONLY 0x00000001
#define MF_SYNC 0x00000002
#define MF_NOEXEC 0x00000004
#define MF_NOSUID 0x00000008
#define MF_UNION 0x00000020
#define MF_ASYNC 0x00000040
#define MF_EXPORTED 0x00000100
#define MF_DEFAULT_EXPORT 0x00000200
#define MF_LOCAL 0x00001000
#define MF_ROOT 0x00004000
#define MF_USER_MOUNTED 0x00008000
#define MF_UPDATE 0x00010000
#define MF_UNEXPORT 0x00020000
#define MF_RELOAD 0x00040000
#define MF_FORCE 0x00080000
#define MF_SUIDDIR 0x00100000
#define MF_SOFT_UPDATES 0x00200000
#define MF_NOSYMFOLLOW 0x00400000
#define MF_SNAPSHOT 0x01000000
#define MF_MULTILABEL 0x04000000
#define MF_NOATIME 0x10000000
#define MF_PUBLIC_EXPORT 0x20000000
#define MF_NOCLUSTERR 0x40000000
#define MF_NOCLUSTERW 0x80000000
#define MF_UPDATE_MASK 0xdad0806e
#define MF_VISIBLE_MASK 0xfef0ffff
static_assert((MF_SYNC | MF_NOEXEC | MF_NOSUID | MF_UNION | MF_ASYNC | MF_USER_MOUNTED |
	       MF_SUIDDIR | MF_NOSYMFOLLOW | MF_NOATIME | MF_NOCLUSTERR | MF_NOCLUSTERW |
	       0x800000u | 0x2000000u | 0x8000000u) == MF_UPDATE_MASK);
static_assert((0xffffffffu & ~(MF_UPDATE | MF_UNEXPORT | MF_RELOAD | MF_FORCE |
			       MF_SNAPSHOT)) == MF_VISIBLE_MASK);

// Kernel flags.
#define MKF_UNMOUNT_FORCED 0x00000001
#define MKF_UNMOUNTING 0x01000000
#define MKF_WAITER 0x02000000
#define MKF_SUSPEND2 0x04000000
#define MKF_SUSPEND 0x08000000
#define MKF_SUSPENDED 0x10000000
#define MKF_MPSAFE 0x20000000        // its vnode operations need no Giant
#define MKF_NOEVENTS 0x80000000      // no kqueue events on its vnodes
#define MNTK_MPSAFE MKF_MPSAFE

// vflush flags.
#define FLUSH_SKIPSYSTEM 0x0001
#define FLUSH_FORCE 0x0002
#define FLUSH_WRITERS 0x0004

// Write-suspension request flags.
#define VW_WAIT 0x0001
#define VW_NOWAIT 0x0002
#define VW_SLEEP_ONLY 0x0004
#define VW_CATCH 0x0100

// The sync operation's suspend mode.
#define MNT_SUSPEND 4

struct thread;
struct sockaddr;
struct fid;
struct sysctl_req;
struct mntarg;

// File-system operations of a type; registration fills empty slots from
// mount's on with the defaults (a table names only the slots it fills).
struct vfsops {
	int (*vfs_mount)(struct mount *mp, struct thread *td) = nullptr;
	int (*vfs_cmount)(struct mntarg *ma, void *data, int flags, struct thread *td) = nullptr;
	int (*vfs_unmount)(struct mount *mp, int mntflags, struct thread *td) = nullptr;
	int (*vfs_root)(struct mount *mp, int flags, struct vnode **vpp, struct thread *td) = nullptr;
	int (*vfs_quotactl)(struct mount *mp, int cmds, uid_t uid, void *arg,
			    struct thread *td) = nullptr;
	int (*vfs_statfs)(struct mount *mp, struct statfs *sbp, struct thread *td) = nullptr;
	int (*vfs_sync)(struct mount *mp, int waitfor, struct thread *td) = nullptr;
	int (*vfs_vget)(struct mount *mp, uint32_t ino, int flags, struct vnode **vpp) = nullptr;
	int (*vfs_fhtovp)(struct mount *mp, struct fid *fhp, struct vnode **vpp) = nullptr;
	int (*vfs_checkexp)(struct mount *mp, struct sockaddr *nam, int *extflagsp,
			    struct ucred **credanonp) = nullptr;
	int (*vfs_vptofh)(struct vnode *vp, struct fid *fhp) = nullptr;
	int (*vfs_init)(struct vfsconf *vfc) = nullptr;
	int (*vfs_uninit)(struct vfsconf *vfc) = nullptr;
	int (*vfs_extattrctl)(struct mount *mp, int cmd, struct vnode *filename_vp,
			      int attrnamespace, const char *attrname, struct thread *td) = nullptr;
	int (*vfs_sysctl)(struct mount *mp, int op, struct sysctl_req *req) = nullptr;
};
static_assert(sizeof(struct vfsops) == 15 * sizeof(void *));

#define VFS_VERSION 0x19660120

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

#define MNT_ILOCK(mp) mtx_lock(&(mp)->mnt_mtx)
#define MNT_IUNLOCK(mp) mtx_unlock(&(mp)->mnt_mtx)

__BEGIN_DECLS
// With this set, file systems whose mount is MKF_MPSAFE run without Giant.
extern int mpsafe_vfs;
__END_DECLS

// Whether calls on a vnode of mp must hold Giant: a vnode without a mount
// needs none once the layer is MP-safe.
#define VFS_NEEDSGIANT(mp)                                                     \
	(!mpsafe_vfs || ((mp) != nullptr && !((mp)->mnt_kern_flag & MKF_MPSAFE)))

// Calls through a mount's operations.
#define VFS_ROOT(mp, flags, vpp, td) (*(mp)->mnt_op->vfs_root)((mp), (flags), (vpp), (td))
#define VFS_STATFS(mp, sbp, td) (*(mp)->mnt_op->vfs_statfs)((mp), (sbp), (td))
#define VFS_SYNC(mp, wait, td) (*(mp)->mnt_op->vfs_sync)((mp), (wait), (td))
#define VFS_UNMOUNT(mp, force, td) (*(mp)->mnt_op->vfs_unmount)((mp), (force), (td))
#define VFS_MOUNT(mp, td) (*(mp)->mnt_op->vfs_mount)((mp), (td))
#define VFS_VPTOFH(vp, fhp) (*(vp)->v_mount->mnt_op->vfs_vptofh)((vp), (fhp))
#define VFS_CHECKEXP(mp, nam, extflagsp, credanonp)                            \
	(*(mp)->mnt_op->vfs_checkexp)((mp), (nam), (extflagsp), (credanonp))

// A kernel mount request: (address, length) pairs and the copies it owns.
struct mntaarg;
struct mntarg {
	struct iovec *v;
	int len;
	int error;
	SLIST_HEAD(, mntaarg) list;
};

TAILQ_HEAD(mntlist, mount);

#include "sys/malloc.h"
MALLOC_DECLARE(M_MOUNT);

__BEGIN_DECLS
extern struct mntlist mountlist;
extern struct mtx mountlist_mtx;
extern struct vnode *rootvnode;
extern const char *const global_opts[];

// Mount records (vfs_mount).
int vfs_mount_alloc(struct vnode *vp, struct vfsconf *vfsp, const char *fspath,
		    struct thread *td, struct mount **mpp);
void vfs_mount_destroy(struct mount *mp, struct thread *td);
void vfs_ref(struct mount *mp);
void vfs_rel(struct mount *mp);
void vfs_rel_locked(struct mount *mp);  // entered with the interlock, releases it
struct vnode *__mnt_vnode_first(struct vnode **mvp, struct mount *mp);
struct vnode *__mnt_vnode_next(struct vnode **mvp, struct mount *mp);
void __mnt_vnode_markerfree(struct vnode **mvp, struct mount *mp);
int __vfs_statfs(struct mount *mp, struct statfs *sbp, struct thread *td);
void vfs_mountedfrom(struct mount *mp, const char *from);

// Mount options.
struct uio;
int vfs_buildopts(struct uio *auio, struct vfsoptlist **options);
void vfs_freeopts(struct vfsoptlist *opts);
void vfs_freeopt(struct vfsoptlist *opts, struct vfsopt *opt);
void vfs_mergeopts(struct vfsoptlist *toopts, struct vfsoptlist *opts);
void vfs_sanitizeopts(struct vfsoptlist *opts);
int vfs_equalopts(const char *opt1, const char *opt2);
int vfs_getopt(struct vfsoptlist *opts, const char *name, void **buf, int *len);
char *vfs_getopts(struct vfsoptlist *opts, const char *name, int *error);
int vfs_flagopt(struct vfsoptlist *opts, const char *name, int *w, int val);
int vfs_scanopt(struct vfsoptlist *opts, const char *name, const char *fmt, ...);
int vfs_copyopt(struct vfsoptlist *opts, const char *name, void *dest, int len);
int vfs_filteropt(struct vfsoptlist *opts, const char **legal);
struct mntarg *mount_arg(struct mntarg *ma, const char *name, const void *val, int len);
struct mntarg *mount_argb(struct mntarg *ma, int flag, const char *name);
struct mntarg *mount_argsu(struct mntarg *ma, const char *name, const void *val, int len);
struct mntarg *mount_argf(struct mntarg *ma, const char *name, const char *fmt, ...);
void free_mntarg(struct mntarg *ma);

// Busying, flushing and ids (vfs_subr).
int vfs_busy(struct mount *mp, int flags, struct mtx *interlkp, struct thread *td);
void vfs_unbusy(struct mount *mp, struct thread *td);
int vflush(struct mount *mp, int rootrefs, int flags, struct thread *td);
void vfs_getnewfsid(struct mount *mp);
struct mount *vfs_getvfs(fsid_t *fsid);
void vfs_unmountall(void);
int vfs_suser(struct mount *mp, struct thread *td);
int vfs_stdsync(struct mount *mp, int waitfor, struct thread *td);
int dounmount(struct mount *mp, int flags, struct thread *td);

// Write suspension (vfs_vnops).
int vn_start_write(struct vnode *vp, struct mount **mpp, int flags);
void vn_finished_write(struct mount *mp);
int vn_start_secondary_write(struct vnode *vp, struct mount **mpp, int flags);
void vn_finished_secondary_write(struct mount *mp);
int vn_write_suspend_wait(struct vnode *vp, struct mount *mp, int flags);
int vfs_write_suspend(struct mount *mp);
void vfs_write_resume(struct mount *mp);
__END_DECLS

// ---- Mount and unmount calls (vfs_mount) ----------------------------------

// The sync operation's wait flags.
#define MNT_WAIT 1
#define MNT_NOWAIT 2
#define MNT_LAZY 3

// unmount: the path is "FSID:%d:%d", the file-system id of the mount.
#define UNMOUNT_BY_FSID 0x8000000

// One option word of a mount request and the flags it sets and clears.
struct mount_word {
	const char *name;
	int set;
	int clear;
};

// Announced after a mount left mountlist, before its record is destroyed.
typedef void (*vfs_unmounted_fn)(void *arg, struct mount *mp, struct thread *td);
#include "sys/eventhandler.h"
EVENTHANDLER_DECLARE(vfs_unmounted, vfs_unmounted_fn);

struct iovec;
struct nmount_args {
	struct iovec *iovp;
	u_int iovcnt;
	int flags;
};
struct mount_args {
	char *type;
	char *path;
	int flags;
	void *data;
};
struct unmount_args {
	char *path;
	int flags;
};

__BEGIN_DECLS
extern int usermount;
extern const struct mount_word mount_words[];
int vfs_donmount(struct thread *td, int fsflags, struct uio *fsoptions);
int vfs_domount(struct thread *td, const char *fstype, char *fspath, int fsflags,
		void *fsdata);
int kernel_mount(struct mntarg *ma, int flags);
int kernel_vmount(int flags, ...);
int nmount(struct thread *td, void *args);
int mount(struct thread *td, void *args);
int unmount(struct thread *td, void *args);
__END_DECLS

// ---- File identifiers and exports (vfs_export) ----------------------------

// A file system's identifier of a file: a length, then its own bytes.
#define MAXFIDSZ 16
struct fid {
	u_short fid_len;
	u_short fid_reserved;
	char fid_data[MAXFIDSZ];
};
static_assert(sizeof(struct fid) == 20);

// A file handle: the file system's id and the file's identifier.
struct fhandle {
	fsid_t fh_fsid;
	struct fid fh_fid;
};
typedef struct fhandle fhandle_t;
static_assert(sizeof(struct fhandle) == 28);

#include "sys/ucred.h"

// The export request a file system's mount update passes on (user-space
// layout).
struct export_args {
	int ex_flags;                // MF_EXPORTED, MF_UNEXPORT, MF_PUBLIC_EXPORT
	uid_t ex_root;               // root mapping (not used)
	struct xucred ex_anon;       // anonymous credentials
	struct sockaddr *ex_addr;
	u_char ex_addrlen;
	u_char ex_pad0[3];
	struct sockaddr *ex_mask;
	u_char ex_masklen;
	u_char ex_pad1[3];
	char *ex_indexfile;          // user space, or none
};
#if !defined(HOST_TEST) || defined(__i386__)
static_assert(sizeof(struct export_args) == 108);
static_assert(__builtin_offsetof(struct export_args, ex_anon) == 8);
static_assert(__builtin_offsetof(struct export_args, ex_addr) == 88);
static_assert(__builtin_offsetof(struct export_args, ex_addrlen) == 92);
static_assert(__builtin_offsetof(struct export_args, ex_mask) == 96);
static_assert(__builtin_offsetof(struct export_args, ex_masklen) == 100);
static_assert(__builtin_offsetof(struct export_args, ex_indexfile) == 104);
#endif

// The default export entry of a mount.
struct netcred {
	void *netc_rnodes[12];       // tree linkage, not used here
	int netc_exflags;
	struct ucred netc_anon;
};

// A mount's export record: the default entry, then per-family tables
// that are not used here.
#define EXPORT_AF_MAX 33
struct netexport {
	struct netcred ne_defexported;
	void *ne_rtable[EXPORT_AF_MAX + 1];
};

// The public export.
struct nfs_public {
	int np_valid;
	fhandle_t np_handle;
	struct mount *np_mount;
	char *np_index;              // 256-byte buffer, or none
};

__BEGIN_DECLS
extern struct nfs_public nfs_pub;
// The request as the file systems hand it on: the bytes of their export
// option, an export_args.
int vfs_export(struct mount *mp, struct export_args *argp);
int vfs_setpublicfs(struct mount *mp, struct netexport *nep, struct export_args *argp);
struct netcred *vfs_export_lookup(struct mount *mp, struct sockaddr *nam);
void vfs_free_addrlist(struct netexport *nep);
__END_DECLS

// ---- The root mount (vfs_mountroot) ----------------------------------------

struct root_hold_token;
__BEGIN_DECLS
extern char qvt_rootstr[32];
extern char *rootdevnames[2];
void vfs_mountroot(void);
struct root_hold_token *root_mount_hold(const char *identifier);
void root_mount_rel(struct root_hold_token *h);
void root_mount_wait(void);
int vfs_mountroot_try(const char *mountfrom);
int vfs_mountroot_ask(void);
int vemor_set_rootdev_to_bootdev(char *buf, int size);
__END_DECLS
