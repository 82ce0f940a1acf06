#pragma once
// The device file system: per-mount directory trees built from the device
// registry (devfs_int.h), the mount record, and the vnode and file
// operations' shared declarations.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/time.h"
#include "sys/sx.h"
#include "sys/malloc.h"
#include "sys/sysctl.h"

struct cdev;
struct cdev_priv;
struct dirent;
struct mount;
struct thread;
struct vnode;

#define DEVFS_ROOT_INODE 2 // the root of every mount; never allocated

// Entry flags.
#define DEVFS_DE_HIDDEN 0x0001 // hidden, kept to be shown again
#define DEVFS_DE_DOT 0x0002
#define DEVFS_DE_DOTDOT 0x0004
#define DEVFS_DE_DOOMED 0x0008 // being deleted

// Kinds of entry, the type byte of the embedded directory record.
#define DEVFS_DT_CHR 2
#define DEVFS_DT_DIR 4
#define DEVFS_DT_LNK 10

struct devfs_dirent {
	struct cdev_priv *cdp;       // device or alias entries only
	uint32_t inode;
	uint32_t flags;              // DEVFS_DE_*
	int32_t hold_count;          // freed when it falls to 0
	struct dirent *dirent;       // the record right behind this one
	TAILQ_ENTRY(devfs_dirent) sibling_link;
	TAILQ_HEAD(, devfs_dirent) children; // "." and ".." first
	struct devfs_dirent *dir;    // see devfs_vmkdir
	int32_t link_count;
	uint16_t mode;
	uint32_t uid;
	uint32_t gid;
	struct timespec atime;
	struct timespec mtime;
	struct timespec ctime;
	struct vnode *vnode;         // under devfs_de_interlock
	char *symlink_target;        // M_DEVFS
};

struct devfs_mount_data {
	uint32_t mount_index;        // slot in every cdev_priv's dirents
	struct mount *mount;         // null once unmounted
	struct devfs_dirent *root_dir;
	uint32_t generation;         // devfs_generation last caught up with
	int32_t hold_count;          // 1 while mounted + operations in progress
	struct sx lock;              // "devfsmount"
	uint16_t ruleset;            // 0: none
};

#define VFSTODEVFS(mp) ((struct devfs_mount_data *)((mp)->mnt_data))

MALLOC_DECLARE(M_DEVFS);
MALLOC_DECLARE(M_DEVFS2);
MALLOC_DECLARE(M_DEVFS3);

SYSCTL_DECL(_vfs_devfs);

__BEGIN_DECLS
extern struct mtx devfs_de_interlock;
extern struct vop_vector devfs_vnodeops;
extern struct vop_vector devfs_specops;
extern struct fileops devfs_ops_f;

// The tree (devfs_devs.cc).
void devfs_populate(struct devfs_mount_data *dm);
int devfs_populate_loop(struct devfs_mount_data *dm, int cleanup);
void devfs_cleanup(struct devfs_mount_data *dm);
struct devfs_dirent *devfs_newdirent(const char *name, int namelen);
struct devfs_dirent *devfs_vmkdir(struct devfs_mount_data *dm,
				  const char *name, int namelen,
				  struct devfs_dirent *dotdot, u_int inode);
struct devfs_dirent *devfs_find(struct devfs_dirent *dd, const char *name,
				int namelen);
void devfs_delete(struct devfs_mount_data *dm, struct devfs_dirent *de,
		  int vp_locked);
void devfs_purge(struct devfs_mount_data *dm, struct devfs_dirent *dd);
void devfs_dirent_free(struct devfs_dirent *de);
void devfs_metoo(struct cdev_priv *cdp, struct devfs_mount_data *dm);

// The mount (devfs_vfsops.cc).
void devfs_unmount_final(struct devfs_mount_data *dm);

// Vnodes (devfs_vnops.cc).
int devfs_allocv(struct devfs_dirent *de, struct mount *mp,
		 struct vnode **vpp, struct thread *td);
int devfs_allocv_drop_refs(int drop_dm_lock, struct devfs_mount_data *dm,
			   struct devfs_dirent *de);
struct componentname;
char *devfs_fqpn(char *buf, struct vnode *dvp, struct componentname *cnp);

// Rules (devfs_rules.cc). Until they are built the weak references in
// devfs_devs.cc and devfs_vfsops.cc leave every entry as populate made it.
void devfs_rules_apply(struct devfs_mount_data *dm, struct devfs_dirent *de);
void devfs_rules_cleanup(struct devfs_mount_data *dm);
int devfs_rules_ioctl(struct devfs_mount_data *dm, u_long cmd, caddr_t data,
		      struct thread *td);
__END_DECLS

// Rule records and their ioctls follow.
