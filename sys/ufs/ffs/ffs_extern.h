/*
 * Declares the calls through which the FFS code allocates, loads, syncs, truncates and repairs
 * files. An inode enters memory through ffs_vget, which fills it with ffs_load_inode, and its
 * changes go back through ffs_update. Truncation and repair both end in ffs_blkfree, so they
 * settle beforehand which pointers or map bits allow a block to go.
 */
#pragma once
// Entry points of the FFS format layer.

#include "sys/types.h"

struct vnode;
struct mount;
struct thread;
struct buf;
struct bufobj;
struct fid;
struct ucred;
struct vop_vector;
struct ufs_mount;
struct ufs_inode;
struct ufs_superblock;
struct buf_ops;
struct ufs_cg_header;

// Allocation flags of um_balloc.
#define BA_CLRBUF 0x00010000
#define BA_ZEROFILL BA_CLRBUF
// Seven bits starting at BA_SEQSHIFT, so the field holds 0 to 127; a value of 3 is stored as
// 0x03000000.
#define BA_SEQMASK 0x7f000000
#define BA_SEQSHIFT 24
#define BA_SYNC 0x80
#define BA_METAONLY 0x00020000

// I/O flags of the attribute area and of normal data.
#define IO_EXT 0x0400
// ffs_truncate assumes this flag when neither area is named; with IO_EXT alone it leaves the
// file's data untouched.
#define IO_NORMAL_DATA 0x0800
#define IO_ASYNC 0x0010
#define IO_VMIO 0x0020
#define IO_INVAL 0x0040

struct vop_reallocblks_args;

__BEGIN_DECLS
extern int doreallocblks, doasyncfree;
int64_t ffs_blkpref_ufs1(struct ufs_inode *ip, int64_t lbn, int indx, int32_t *bap);
int64_t ffs_blkpref_ufs2(struct ufs_inode *ip, int64_t lbn, int indx, int64_t *bap);
// Called with um_fs_lock held; return with it released.
int ffs_alloc(struct ufs_inode *ip, int64_t lbn, int64_t bpref, int size, struct ucred *cred,
	      int64_t *bnp);
int ffs_realloccg(struct ufs_inode *ip, int64_t lbprev, int64_t bprev, int64_t bpref, int osize,
		  int nsize, struct ucred *cred, struct buf **bpp);
int64_t ffs_mapsearch(struct ufs_superblock *fs, struct ufs_cg_header *cgp, int64_t bpref,
		      int allocsiz);
void ffs_clusteracct(struct ufs_mount *ump, struct ufs_superblock *fs, struct ufs_cg_header *cgp,
		     int64_t blkno, int cnt);
int ffs_reallocblks(struct vop_reallocblks_args *ap);
// 1 when a group header read from the disk is fit to use for group cg.
int ffs_cg_header_ok(struct ufs_superblock *fs, const struct ufs_cg_header *cgp, int cg);
uint32_t ffs_dirpref(struct ufs_inode *pip);
int ffs_valloc(struct vnode *pvp, int mode, struct ucred *cred, struct vnode **vpp);
int ffs_vfree(struct vnode *pvp, uint32_t ino, int mode);
int ffs_freefile(struct ufs_mount *ump, struct ufs_superblock *fs, struct vnode *devvp,
		 uint32_t ino, int mode);
// bno counts fragments but size counts bytes. fsck_freeblks splits its range at block boundaries:
// with 8 fragments per block, 10 fragments from 13 become 3 at 13 and 7 at 16.
void ffs_blkfree(struct ufs_mount *ump, struct ufs_superblock *fs, struct vnode *devvp,
		 int64_t bno, long size, uint32_t inum);
int ffs_checkfreefile(struct ufs_superblock *fs, struct vnode *devvp, uint32_t ino);
int ffs_checkfreeblks(struct ufs_superblock *fs, struct vnode *devvp, int64_t bno, int64_t nfrags);
int ffs_isfreeblock(struct ufs_superblock *fs, u_char *cp, int64_t h);
void ffs_fserr(struct ufs_superblock *fs, uint32_t inum, const char *cp);
void ffs_fs_damaged(struct ufs_mount *ump, uint32_t inum, const char *what);
// The meaning of value depends on op: an inode number, a first fragment, flag bits or, for the
// summary totals, the signed change itself, with size ignored.
int ffs_fsck_record(struct mount *mp, int op, int64_t value, int64_t size);
// A lastbn of -1 frees everything below the block; the block itself is left to the caller. With
// 4096 pointers per block, level 1 and lastbn 5000, entries above 1 go and entry 1 is cut at 904.
// countp receives 512-byte units.
int ffs_indirtrunc(struct ufs_inode *ip, int64_t lbn, int64_t dbn, int64_t lastbn, int level,
		   int64_t *countp);
extern struct vop_vector ffs_vnodeops1, ffs_vnodeops2, ffs_fifoops1, ffs_fifoops2;
extern struct buf_ops ffs_ops;
extern int ffs_bigcgs, ffs_dobkgrdwrite;

// A shared request that misses the hash turns exclusive, because the new vnode is inserted before
// its inode is read.
int ffs_vget(struct mount *mp, uint32_t ino, int flags, struct vnode **vpp);
// The disk copy must already be allocated in ip; i_eff_links is left for the caller to set.
void ffs_load_inode(struct buf *bp, struct ufs_inode *ip, struct ufs_superblock *fs,
		    uint32_t ino);
// With waitfor 0 an unmodified inode is not written. Without soft updates, differing link counts
// panic here.
int ffs_update(struct vnode *vp, int waitfor);
void ffs_ifree(struct ufs_mount *ump, struct ufs_inode *ip);
int ffs_fhtovp(struct mount *mp, struct fid *fhp, struct vnode **vpp);
int ffs_vptofh(struct vnode *vp, struct fid *fhp);
int ffs_blkatoff(struct vnode *vp, int64_t offset, char **res, struct buf **bpp);
int ffs_balloc_ufs1(struct vnode *vp, int64_t startoffset, int size, struct ucred *cred,
		    int flags, struct buf **bpp);
int ffs_balloc_ufs2(struct vnode *vp, int64_t startoffset, int size, struct ucred *cred,
		    int flags, struct buf **bpp);
// When shrinking without soft updates, the cleared pointers are written first, then the old ones
// are restored in memory to find what to free.
int ffs_truncate(struct vnode *vp, int64_t length, int flags, struct ucred *cred,
		 struct thread *td);
// Waiting writes data before metadata, which has negative block numbers, and retries while buffers
// stay dirty; the inode goes last.
int ffs_syncvnode(struct vnode *vp, int waitfor);
int ffs_sbupdate(struct ufs_mount *ump, int waitfor, int suspended);
int ffs_bufwrite(struct buf *bp);
void ffs_geom_strategy(struct bufobj *bo, struct buf *bp);
void ffs_backgroundwritedone(struct buf *bp);
void ffs_checkoverlap(struct buf *bp, struct ufs_inode *ip);
void ffs_oldfscompat_read(struct ufs_superblock *fs, struct ufs_mount *ump, int64_t sblockloc);
void ffs_oldfscompat_write(struct ufs_superblock *fs, struct ufs_mount *ump);
// Corrects fs_sblockloc before a superblock write.
void ffs_fix_sblockloc(struct ufs_superblock *fs);
// Free plus cached pages below the severe threshold.
int ffs_pages_short(void);
// Reads the summary area of fs into its in-core array (0 or the error).
int ffs_read_summary(struct vnode *devvp, struct ufs_superblock *fs);
// The UFS2 attribute area (ffs_extattr).
struct vop_openextattr_args;
struct vop_closeextattr_args;
struct vop_getextattr_args;
struct vop_listextattr_args;
struct vop_setextattr_args;
struct vop_deleteextattr_args;
struct vop_strategy_args;
int ffs_openextattr(struct vop_openextattr_args *ap);
int ffs_closeextattr(struct vop_closeextattr_args *ap);
int ffs_getextattr(struct vop_getextattr_args *ap);
int ffs_listextattr(struct vop_listextattr_args *ap);
int ffs_setextattr(struct vop_setextattr_args *ap);
int ffs_deleteextattr(struct vop_deleteextattr_args *ap);
int ffsext_strategy(struct vop_strategy_args *ap);
int ffs_extread(struct vnode *vp, struct uio *uio, int ioflag);
int ffs_extwrite(struct vnode *vp, struct uio *uio, int ioflag, struct ucred *ucred);
int ffs_rdextattr(u_char **p, struct vnode *vp, struct thread *td, int extra);
int ffs_open_ea(struct vnode *vp, struct ucred *cred, struct thread *td);
int ffs_close_ea(struct vnode *vp, int commit, struct ucred *cred, struct thread *td);
__END_DECLS
