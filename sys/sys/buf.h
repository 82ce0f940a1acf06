#pragma once
// I/O buffers: the buffer-cache header (also the pager's physical buffers),
// the buffer object every vnode embeds, their operation tables and the
// soft-update hooks.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/lockmgr.h"

struct buf;
struct bufobj;
struct ucred;
struct vnode;
struct vm_page;
struct vm_object;
struct thread;
struct mtx;
struct worklist;

// b_flags.
#define B_AGE 0x00000001
#define B_NEEDCOMMIT 0x00000002
#define B_ASYNC 0x00000004
#define B_DIRECT 0x00000008
#define B_DEFERRED 0x00000010
#define B_CACHE 0x00000020
#define B_VALIDSUSPWRT 0x00000040
#define B_DELWRI 0x00000080
#define B_PERSISTENT 0x00000100
#define B_DONE 0x00000200  // the I/O has completed
#define B_EINTR 0x00000400
#define B_SCANNED 0x00001000 // the standard fsync's pass mark
#define B_INVAL 0x00002000
#define B_NOCACHE 0x00008000
#define B_MALLOC 0x00010000
#define B_CLUSTEROK 0x00020000
#define B_DIRTY 0x00200000
#define B_RELBUF 0x00400000
#define B_PAGING 0x04000000
#define B_RAM 0x10000000
#define B_VMIO 0x20000000
#define B_CLUSTER 0x40000000
#define B_REMFREE 0x80000000

// The debugger's %b names of b_flags.
#define PRINT_BUF_FLAGS "\20\40remfree\37cluster\36vmio\35ram\34b27" \
	"\33paging\32b25\31b24\30b23\27relbuf\26dirty\25b20\24b19\23b18" \
	"\22clusterok\21malloc\20nocache\17b14\16inval\15b12\14b11\13eintr" \
	"\12done\11persist\10delwri\7validsuspwrt\6cache\5deferred\4direct" \
	"\3async\2needcommit\1age"

// b_listflags.
#define BX_VNDIRTY 0x01   // on the buffer object's dirty list
#define BX_VNCLEAN 0x02   // on its clean list
#define BX_BKGRDWRITE 0x10 // a background write is allowed
#define BX_BKGRDMARKER 0x20 // a background-write copy
#define BX_ALTDATA 0x40   // a block of the alternate data area

// b_objflags.
#define BV_SCANNED 0x01      // the FFS fsync's pass mark
#define BV_BKGRDINPROG 0x02
#define BV_BKGRDWAIT 0x04

// b_ioflags.
#define BIO_ERROR 0x01

// b_iocmd.
#define BIO_READ 1
#define BIO_WRITE 2

// b_qindex.
#define QUEUE_NONE 0
#define QUEUE_CLEAN 1
#define QUEUE_DIRTY 2
#define QUEUE_EMPTYKVA 3
#define QUEUE_EMPTY 4
#define BUFFER_QUEUES 5

#define MAXBSIZE 65536     // largest buffer
#define BKVASIZE 16384     // address-space unit of one buffer
#define MAXPHYS (128 * 1024)

// Invalidation flags.
#define VINVAL_SAVE 0x1
#define VINVAL_ALTDATA 0x2
#define VINVAL_NORMAL 0x4

// getblk flags.
#define GB_LOCK_NOWAIT 0x0001
#define GB_NOCREAT 0x0002

// bo_flag.
#define BO_ONWORKLST 0x0001
#define BO_WWAIT 0x0002

TAILQ_HEAD(buflists, buf);

// One list of a buffer object: key-ordered queue, splay tree and count.
struct bufv {
	struct buflists bv_hd;
	struct buf *bv_root;
	int bv_cnt;
};
static_assert(sizeof(void *) != 4 || sizeof(struct bufv) == 16);

struct buf_ops {
	const char *bop_name;
	int (*bop_write)(struct buf *);
	void (*bop_strategy)(struct bufobj *, struct buf *);
	int (*bop_sync)(struct bufobj *, int waitfor, struct thread *td);
};
static_assert(sizeof(void *) != 4 || sizeof(struct buf_ops) == 16);

struct bufobj {
	struct mtx *bo_mtx;          // the owner's interlock
	struct bufv bo_clean;
	struct bufv bo_dirty;
	int bo_numoutput;            // writes in progress
	u_int bo_flag;               // BO_*
	struct buf_ops *bo_ops;
	int bo_bsize;                // block size of the owner's mount
	struct vm_object *bo_object; // the vnode's VM object, or null
	LIST_ENTRY(bufobj) bo_synclist; // the syncer's wheel
	void *bo_private;            // the owner (the vnode, or a consumer)
	struct vnode *bo_vnode;
};
static_assert(sizeof(void *) != 4 || sizeof(struct bufobj) == 72);
#define bo_lock bo_mtx

struct buf {
	struct bufobj *b_bufobj;
	long b_bcount;
	void *b_caller1;             // never touched by the cache
	caddr_t b_data;
	int b_error;
	uint8_t b_iocmd;
	uint8_t b_ioflags;
	int64_t b_iooffset;
	long b_resid;
	void (*b_iodone)(struct buf *);
	int64_t b_blkno;
	int64_t b_offset;
	TAILQ_ENTRY(buf) b_bolink;   // the buffer object's clean or dirty list
	struct buf *b_left;
	struct buf *b_right;
	uint32_t b_objflags;
	TAILQ_ENTRY(buf) b_freelist; // free queue (pbufs: bswlist)
	uint16_t b_qindex;
	uint32_t b_flags;
	uint8_t b_listflags;
	struct lock b_lock;
	long b_bufsize;
	long b_runningbufspace;
	caddr_t b_kvabase;
	int b_kvasize;
	int64_t b_lblkno;
	struct vnode *b_vp;
	int b_dirtyoff;
	int b_dirtyend;
	struct ucred *b_rcred;
	struct ucred *b_wcred;
	void *b_saveaddr;
	int b_pager_reqpage;         // the pager's requested page
	union cluster_info {
		TAILQ_HEAD(cluster_list_head, buf) cluster_head; // a cluster's components
		TAILQ_ENTRY(buf) cluster_entry;                  // a component's link
	} b_cluster;
	struct vm_page *b_pages[32]; // MAXPHYS / PAGE_SIZE
	int b_npages;
	LIST_HEAD(, worklist) b_dep; // dependencies
};
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct buf, b_iooffset) == 24);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct buf, b_lock) == 96);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct buf, b_lblkno) == 148);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct buf, b_pages) == 192);
static_assert(sizeof(void *) != 4 || sizeof(struct buf) == 328);

// Soft-update hooks, filled by the file system that has them.
struct bio_ops {
	void (*io_initiation)(struct buf *);
	void (*write_complete)(struct buf *);
	void (*deallocate_dependencies)(struct buf *);
	int (*count_dependencies)(struct buf *, int);
};

#define BUF_LOCKINIT(bp) lockinit(&(bp)->b_lock, 80, buf_wmesg, 0, 0)
#define BUF_LOCK(bp, locktype, interlock) \
	lockmgr(&(bp)->b_lock, (locktype), (interlock), curthread)
#define BUF_UNLOCK(bp) lockmgr(&(bp)->b_lock, LK_RELEASE, nullptr, curthread)
#define BUF_REFCNT(bp) lockcount(&(bp)->b_lock)

__BEGIN_DECLS
extern struct bio_ops bioops;
extern struct buf_ops buf_ops_bio;
extern struct buf *swbuf;   // the physical-buffer pool
extern struct buf *buf;     // the buffer headers
extern int nswbuf;
extern const char *buf_wmesg;
extern struct vm_page *bogus_page;
extern long maxbufspace, hibufspace, lobufspace, bufspace;
extern long maxbufmallocspace, bufmallocspace;
extern long runningbufspace, lorunningspace, hirunningspace;
extern int numdirtybuffers, lodirtybuffers, hidirtybuffers, dirtybufthresh;
extern int numfreebuffers, lofreebuffers, hifreebuffers;
extern int needsbuffer, runningbufreq, bd_request, flushingbufs;
extern int vmiodirenable;
extern struct buflists bufqueues[BUFFER_QUEUES];
extern struct mtx bqlock, rbreqlock, nblock, bdlock, bdonelock;
extern struct proc *bufdaemonproc;
extern int bufreusecnt, buffreekvacnt, bufdefragcnt, getnewbufcalls,
    getnewbufrestarts, dirtybufferflushes, altbufferflushes,
    recursiveflushes, flushwithdeps, reassignbufcalls;

caddr_t kern_vfs_bio_buffer_alloc(caddr_t v, long physmem_est);
void bufinit(void);   // the buffer cache's start-up (vfs_bio.cc)
void bremfree(struct buf *bp);
void bremfreef(struct buf *bp);
void bremfreel(struct buf *bp);
int buf_dirty_count_severe(void);
void bufstrategy(struct bufobj *bo, struct buf *bp);
int bufsync(struct bufobj *bo, int waitfor, struct thread *td);

// A run of buffers handed to a file system's reallocblks operation.
struct cluster_save {
	long bs_bcount;
	int64_t bs_blkno;
	int bs_nchildren;
	struct buf **bs_children;
};

struct buf *getblk(struct vnode *vp, int64_t blkno, int size, int slpflag,
		   int slptimeo, int flags);
struct buf *geteblk(int size);
struct buf *incore(struct bufobj *bo, int64_t blkno);
int inmem(struct vnode *vp, int64_t blkno);
int bread(struct vnode *vp, int64_t blkno, int size, struct ucred *cred,
	  struct buf **bpp);
int breadn(struct vnode *vp, int64_t blkno, int size, int64_t *rablkno,
	   int *rabsize, int cnt, struct ucred *cred, struct buf **bpp);
void brelse(struct buf *bp);
void bqrelse(struct buf *bp);
void bfreekva(struct buf *bp);
void vfs_vmio_release(struct buf *bp);

int bufwrite(struct buf *bp);
int bwrite(struct buf *bp);
int bawrite(struct buf *bp);
void bdwrite(struct buf *bp);
void bdirty(struct buf *bp);
void bundirty(struct buf *bp);
int vfs_bio_awrite(struct buf *bp);
void waitrunningbufspace(void);
void runningbufwakeup(struct buf *bp);
void bwillwrite(void);
void bufobj_wrefl(struct bufobj *bo);
void bufobj_wref(struct bufobj *bo);
void bufobj_wdrop(struct bufobj *bo);
int bufobj_wwait(struct bufobj *bo, int slpflag, int timeo);
int flushbufqueues(int flushdeps);
void buf_daemon(void);
// Reads a block with read-ahead behind it for a sequential reader.
int cluster_read(struct vnode *vp, uint64_t filesize, int64_t lblkno, long size,
		 struct ucred *cred, long totread, int seqcount, struct buf **bpp);
void cluster_write(struct vnode *vp, struct buf *bp, uint64_t filesize, int seqcount);
int cluster_wbuild(struct vnode *vp, long size, int64_t start_lbn, int len);
struct buf *cluster_rbuild(struct vnode *vp, uint64_t filesize, int64_t lbn, int64_t blkno,
			   long size, int run, struct buf *fbp);
void cluster_callback(struct buf *bp);
struct cluster_save *cluster_collectbufs(struct vnode *vp, struct buf *last_bp);

int allocbuf(struct buf *bp, int size);
// Hands a locked buffer's lock to the kernel: whoever completes its I/O
// releases it.
void BUF_KERNPROC(struct buf *bp);
void vfs_busy_pages(struct buf *bp, int clear_modify);
void vfs_unbusy_pages(struct buf *bp);
void vfs_clean_pages(struct buf *bp);
void vfs_setdirty(struct buf *bp);
void vfs_bio_clrbuf(struct buf *bp);
void vfs_bio_set_validclean(struct buf *bp, int base, int size);
struct cdev;
void bdone(struct buf *bp);
void bwait(struct buf *bp, u_char pri, const char *wchan);
int bufwait(struct buf *bp);
void bufdone(struct buf *bp);
int vmapbuf(struct buf *bp);
void vunmapbuf(struct buf *bp);
void dev_strategy(struct cdev *dev, struct buf *bp);

// The buffer lists of a buffer object (vfs_subr.cc).
struct buf *buf_splay(int64_t lblkno, uint8_t xflags, struct buf *root);
void buf_vlist_add(struct buf *bp, struct bufobj *bo, uint8_t xflags);
void buf_vlist_remove(struct buf *bp);
struct buf *gbincore(struct bufobj *bo, int64_t lblkno);
void bgetvp(struct vnode *vp, struct buf *bp);
void brelvp(struct buf *bp);
void reassignbuf(struct buf *bp);
int bufobj_invalbuf(struct bufobj *bo, int flags, struct thread *td,
		    int slpflag, int slptimeo);
void bufobj_init(struct bufobj *bo, void *priv);
// The syncer's wheel.
void vn_syncer_add_to_worklist(struct bufobj *bo, int delay);
void vn_syncer_remove_from_worklist(struct bufobj *bo);
int speedup_syncer(void);
int vfs_allocate_syncvnode(struct mount *mp);
void vfs_msync(struct mount *mp, int flags);
extern struct proc *updateproc;
extern int syncer_worklist_len, syncer_maxdelay, filedelay, dirdelay,
    metadelay;
extern struct mtx sync_mtx;
__END_DECLS

#define BO_LOCK(bo) mtx_lock((bo)->bo_mtx)
#define BO_UNLOCK(bo) mtx_unlock((bo)->bo_mtx)
