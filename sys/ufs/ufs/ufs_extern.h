#pragma once
// Entry points of the shared UFS layer (directories, vnode operations,
// inactive and reclaim, the block map, the mount-level helpers).

#include "sys/types.h"

struct vnode;
struct mount;
struct thread;
struct buf;
struct bufobj;
struct fid;
struct vop_vector;
struct vfsconf;
struct ufs_mount;
struct ufs_inode;
struct ufs_dir_entry;
struct ufs_dir_template;
struct componentname;
struct ucred;

// One step of an indirect chain.
struct ufs_indir {
	int64_t in_lbn;
	int32_t in_off;
	int32_t in_exists;
};
static_assert(sizeof(struct ufs_indir) == 16);

__BEGIN_DECLS
extern struct vop_vector ufs_vnodeops;
extern struct vop_vector ufs_fifoops;
extern int prtactive;

int ufs_getlbns(struct vnode *vp, int64_t bn, struct ufs_indir *ap, int *nump);
int ufs_bmaparray(struct vnode *vp, int64_t bn, int64_t *bnp, struct buf *nbp, int *runp,
		  int *runb);
// The indirect block lbn at fragment daddr, from the cache or the disk.
int ufs_read_meta(struct vnode *vp, int64_t lbn, int64_t daddr, struct buf **bpp);
int ufs_root(struct mount *mp, int flags, struct vnode **vpp, struct thread *td);
int ufs_quotactl(struct mount *mp, int cmds, uid_t uid, void *arg, struct thread *td);
int ufs_init(struct vfsconf *vfc);
int ufs_uninit(struct vfsconf *vfc);
int ufs_fhtovp(struct mount *mp, struct fid *fhp, struct vnode **vpp);
int ufs_vinit(struct mount *mp, struct vop_vector *fifoops, struct vnode **vpp);
// The marked times into the disk inode: the vnode operations and the
// inode write settle them through it.
void ufs_itimes(struct vnode *vp);
// ACLs (ufs_acl).
struct acl;
struct vop_getacl_args;
struct vop_setacl_args;
struct vop_aclcheck_args;
int ufs_getacl(struct vop_getacl_args *ap);
int ufs_setacl(struct vop_setacl_args *ap);
int ufs_aclcheck(struct vop_aclcheck_args *ap);
void ufs_sync_acl_from_inode(struct ufs_inode *ip, struct acl *acl);
void ufs_sync_inode_from_acl(struct acl *acl, struct ufs_inode *ip);
// Reports a block address beyond the volume once per mount; EIO.
int ufs_bad_address(struct ufs_mount *ump, uint32_t ino, int64_t addr);
// Directory entries (ufs_lookup.cc).
int ufs_direnter(struct vnode *dvp, struct vnode *tvp, struct ufs_dir_entry *dirp,
		 struct componentname *cnp, struct buf *newdirbp);
int ufs_dirremove(struct vnode *dvp, struct ufs_inode *ip, int flags, int isrmdir);
int ufs_dirrewrite(struct ufs_inode *dp, struct ufs_inode *oip, uint32_t newinum, int newtype,
		   int isrmdir);
void ufs_makedirentry(struct ufs_inode *ip, struct componentname *cnp,
		      struct ufs_dir_entry *newdirp);
int ufs_dirempty(struct ufs_inode *ip, uint32_t parentino, struct ucred *cred);
void ufs_dirbad(struct ufs_inode *ip, int64_t offset, const char *how);
int ufs_checkpath(struct ufs_inode *source, struct ufs_inode *target, struct ucred *cred);
extern const struct ufs_dir_template mastertemplate;
extern const struct ufs_dir_template omastertemplate;
__END_DECLS
