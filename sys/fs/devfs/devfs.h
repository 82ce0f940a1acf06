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

// Vnodes (devfs_vnops.cc); the mount record's last hold frees it.
void devfs_unmount_final(struct devfs_mount_data *dm);
int devfs_allocv(struct devfs_dirent *de, struct mount *mp,
		 struct vnode **vpp, struct thread *td);
int devfs_allocv_drop_refs(int drop_dm_lock, struct devfs_mount_data *dm,
			   struct devfs_dirent *de);
struct componentname;
char *devfs_fqpn(char *buf, struct vnode *dvp, struct componentname *cnp);

// Rules (devfs_rules.cc).
void devfs_rules_apply(struct devfs_mount_data *dm, struct devfs_dirent *de);
void devfs_rules_cleanup(struct devfs_mount_data *dm);
int devfs_rules_ioctl(struct devfs_mount_data *dm, u_long cmd, caddr_t data,
		      struct thread *td);
__END_DECLS

// Rule records and their ioctls follow.

// ---- Rules and rulesets --------------------------------------------------

// A rule as user space passes it in and out (host byte order). The id
// holds the ruleset number in its upper 16 bits, the rule number in the
// lower 16.
typedef uint32_t devfs_rid;
typedef uint16_t devfs_rsnum;
typedef uint16_t devfs_rnum;

#define DEVFS_RULE_MAGIC 0xdb0a087a

#define DEVFS_RULE_COND_DSWFLAGS 0x1 // the device switch has a flag of dr_dswflags
#define DEVFS_RULE_COND_PATH 0x2     // the path matches dr_pathptrn

#define DEVFS_RULE_ACT_VISIBILITY 0x01
#define DEVFS_RULE_ACT_UID 0x02
#define DEVFS_RULE_ACT_GID 0x04
#define DEVFS_RULE_ACT_MODE 0x08
#define DEVFS_RULE_ACT_INCLUDE 0x10

#define DEVFS_RULE_HIDE 0x1
#define DEVFS_RULE_UNHIDE 0x2

#define DEVFS_MAXPTRNLEN 200

struct devfs_rule {
	uint32_t dr_magic;                  // DEVFS_RULE_MAGIC
	devfs_rid dr_id;
	uint32_t dr_icond;                  // DEVFS_RULE_COND_*
	uint32_t dr_dswflags;               // device switch flags to test
	char dr_pathptrn[DEVFS_MAXPTRNLEN]; // shell pattern, NUL-terminated
	uint32_t dr_iacts;                  // DEVFS_RULE_ACT_*
	uint32_t dr_bacts;                  // DEVFS_RULE_HIDE, DEVFS_RULE_UNHIDE
	uint32_t dr_uid;
	uint32_t dr_gid;
	uint16_t dr_mode;
	devfs_rsnum dr_incset;              // ruleset an include runs
};
static_assert(sizeof(struct devfs_rule) == 236);
static_assert(__builtin_offsetof(struct devfs_rule, dr_pathptrn) == 16);
static_assert(__builtin_offsetof(struct devfs_rule, dr_iacts) == 216);
static_assert(__builtin_offsetof(struct devfs_rule, dr_uid) == 224);
static_assert(__builtin_offsetof(struct devfs_rule, dr_mode) == 232);
static_assert(__builtin_offsetof(struct devfs_rule, dr_incset) == 234);

static inline devfs_rsnum rid2rsn(devfs_rid rid) { return (devfs_rsnum)(rid >> 16); }
static inline devfs_rnum rid2rn(devfs_rid rid) { return (devfs_rnum)(rid & 0xffff); }
static inline devfs_rid mkrid(devfs_rsnum rsn, devfs_rnum rn)
{
	return ((devfs_rid)rsn << 16) | rn;
}

// The rule ioctls, on any directory of a mount.
#define DEVFSIO_RULE_ADD 0xc0ec4400UL        // struct devfs_rule, in and out
#define DEVFSIO_RULE_DELETE 0x80044401UL     // devfs_rid
#define DEVFSIO_RULE_APPLY 0x80ec4402UL      // struct devfs_rule
#define DEVFSIO_RULE_APPLY_ID 0x80044403UL   // devfs_rid
#define DEVFSIO_RULE_GET_NEXT 0xc0ec4404UL   // struct devfs_rule, in and out
#define DEVFSIO_RULESET_USE 0x8002440aUL     // devfs_rsnum
#define DEVFSIO_RULESET_APPLY 0x8002440bUL   // devfs_rsnum
#define DEVFSIO_RULESET_GET_NEXT 0xc002440cUL // devfs_rsnum, in and out

MALLOC_DECLARE(M_DEVFSRULE);

__BEGIN_DECLS
extern u_int devfs_rule_depth;
__END_DECLS
