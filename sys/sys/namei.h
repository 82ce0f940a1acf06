#pragma once
// Path lookup requests: a nameidata carries one path through namei, a
// componentname the component under lookup to the file systems.

#include "sys/types.h"
#include "sys/uio.h"

struct thread;
struct ucred;
struct vnode;

struct componentname {
	u_long cn_nameiop;           // NAMEI_*
	u_long cn_flags;             // the flags below
	struct thread *cn_thread;
	struct ucred *cn_cred;
	int cn_lkflags;              // LK_SHARED or LK_EXCLUSIVE during the walk
	char *cn_pnbuf;              // the kernel copy of the path
	char *cn_nameptr;            // the current component
	long cn_namelen;
	long cn_consume;             // extra characters a file system claimed
};
static_assert(sizeof(void *) != 4 || sizeof(struct componentname) == 36);

struct nameidata {
	const char *ni_dirp;         // the path (user or kernel address)
	enum uio_seg ni_segflg;
	struct vnode *ni_startdir;
	struct vnode *ni_rootdir;    // ".." never climbs above these two
	struct vnode *ni_topdir;     // the jail's root
	struct vnode *ni_vp;         // the result
	struct vnode *ni_dvp;        // the directory of the last component
	u_int ni_pathlen;            // characters left, the NUL included
	char *ni_next;
	u_int ni_loopcnt;            // links followed
	struct componentname ni_cnd;
};
static_assert(sizeof(void *) != 4 || sizeof(struct nameidata) == 76);

// Operations.
#define NAMEI_LOOKUP 0
#define NAMEI_CREATE 1
#define NAMEI_DELETE 2
#define NAMEI_RENAME 3

// Flags the caller sets.
#define LOCKRESULT 0x00000004
#define LOCKDIR 0x00000008
#define WANTDIR 0x00000010
#define DONTCACHE 0x00000020
#define FOLLOWLINK 0x00000040
#define SHAREDOK 0x00000100
#define READONLYLOOKUP 0x00000200
#define OWNSBUF 0x00000400
#define KEEPNAME 0x00000800
#define SAVESTART 0x00001000
// Flags lookup and the name cache set.
#define DOTDOTNAME 0x00002000
#define CACHEENTRY 0x00004000
#define LASTCOMPONENT 0x00008000
#define LINKFOUND 0x00010000
#define WHITEOUTFOUND 0x00020000
// More caller flags.
#define FINDWHITEOUT 0x00040000
#define WILLBEDIRECTORY 0x00080000
#define OPENING 0x00200000
#define STAYONMOUNT 0x00400000
#define CALLERMPSAFE 0x01000000
#define GIANTTAKEN 0x02000000

// A file system's lookup: the name may be created here.
#define ERR_JUST_RETURN (-2)

// What NDFREE keeps.
#define NDFREE_KEEP_DIR_REF 0x01
#define NDFREE_KEEP_DIR_LOCK 0x02
#define NDFREE_KEEP_RESULT_REF 0x04
#define NDFREE_KEEP_RESULT_LOCK 0x08
#define NDFREE_KEEP_START_REF 0x10
#define NDFREE_KEEP_PATHBUF 0x20
#define NDFREE_ONLY_PATHBUF (~NDFREE_KEEP_PATHBUF)
static_assert((u_int)NDFREE_ONLY_PATHBUF == 0xffffffdfu);

// The longest path, its NUL included, and the longest component.
#define MAXPATHLEN 1024
#define NAME_MAX 255
#define MAXSYMLINKS 32

inline void NDINIT(struct nameidata *ndp, u_long op, u_long flags, enum uio_seg segflg,
		   const char *namep, struct thread *td)
{
	ndp->ni_cnd.cn_nameiop = op;
	ndp->ni_cnd.cn_flags = flags;
	ndp->ni_segflg = segflg;
	ndp->ni_dirp = namep;
	ndp->ni_cnd.cn_thread = td;
}

struct uma_zone;
__BEGIN_DECLS
extern struct uma_zone *namei_zone;
extern int lookup_shared;
int namei(struct nameidata *ndp);
int lookup(struct nameidata *ndp);
int relookup(struct vnode *dvp, struct vnode **vpp, struct componentname *cnp);
void NDFREE(struct nameidata *ndp, const u_int flags);
int kern_alternate_path(struct thread *td, const char *prefix, const char *path,
			enum uio_seg pathseg, char **pathbuf, int create);
void nameiinit(void *dummy);

// The name cache (vfs_cache).
int cache_lookup(struct vnode *dvp, struct vnode **vpp, struct componentname *cnp);
void cache_enter(struct vnode *dvp, struct vnode *vp, struct componentname *cnp);
void cache_purge(struct vnode *vp);
void cache_purgevfs(struct mount *mp);
int cache_leaf_test(struct vnode *vp);
struct vop_lookup_args;
int vfs_cache_lookup(struct vop_lookup_args *ap);
int vn_fullpath(struct thread *td, struct vnode *vn, char **retbuf, char **freebuf);
int kern___getcwd(struct thread *td, u_char *buf, enum uio_seg bufseg, u_int buflen);
void nchinit(void *dummy);
__END_DECLS
