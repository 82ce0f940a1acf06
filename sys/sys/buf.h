#pragma once
// I/O buffers. Only what the physical-buffer pool needs exists yet; the
// buffer cache adds the rest of the record when it arrives.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/lockmgr.h"

struct buf;
struct bufobj;
struct ucred;
struct vnode;
struct vm_page;

// b_flags.
#define B_ASYNC 0x00000004
#define B_DONE 0x00000200  // the I/O has completed
#define B_PAGING 0x04000000

// b_ioflags.
#define BIO_ERROR 0x01

// b_iocmd.
#define BIO_READ 1
#define BIO_WRITE 2

struct vm_object;
struct bufobj {
	struct mtx *bo_mtx;          // lock of the object's buffer lists
	struct vm_object *bo_object; // the vnode's VM object, or null
	void *bo_private;            // the owner (the vnode)
	long bo_bsize;               // block size of the owner's mount
};

struct buf {
	struct bufobj *b_bufobj;
	long b_bcount;
	caddr_t b_data;
	int b_error;
	uint8_t b_iocmd;
	uint8_t b_ioflags;
	int64_t b_iooffset;
	long b_resid;
	void (*b_iodone)(struct buf *);
	int64_t b_blkno;
	int64_t b_offset;
	TAILQ_ENTRY(buf) b_bobufs;   // link in the buffer object's list
	uint32_t b_flags;
	uint16_t b_qindex;
	uint8_t b_xflags;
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
	TAILQ_ENTRY(buf) b_freelist; // free list (pbufs: bswlist)
	LIST_HEAD(, worklist) b_dep;     // dependencies
	int b_npages;
	int b_pager_reqpage;         // position of the requested page
	struct vm_page *b_pages[32]; // MAXPHYS / PAGE_SIZE
};

#define BUF_LOCKINIT(bp) lockinit(&(bp)->b_lock, 80, "bufwait", 0, 0)
#define BUF_LOCK(bp, locktype) lockmgr(&(bp)->b_lock, (locktype), nullptr, curthread)
#define BUF_UNLOCK(bp) lockmgr(&(bp)->b_lock, LK_RELEASE, nullptr, curthread)

__BEGIN_DECLS
extern struct buf *swbuf;   // the physical-buffer pool
extern int nswbuf;
extern const char *buf_wmesg;
void bufinit(void);   // the buffer cache's start-up (vfs_bio.cc)
struct cdev;
void bdone(struct buf *bp);
void bwait(struct buf *bp, u_char pri, const char *wchan);
void bufdone(struct buf *bp);
int vmapbuf(struct buf *bp);
void vunmapbuf(struct buf *bp);
void dev_strategy(struct cdev *dev, struct buf *bp);
__END_DECLS
