// The buffer cache's start-up: the header queues, their locks, the space
// and dirty-count limits and the bogus page. The headers themselves are
// laid out among the boot tables by kern_vfs_bio_buffer_alloc, which
// arrives with the rest of the buffer cache; until then there are none
// (nbuf 0) and the limits come out as 0.

#include "sys/buf.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/systm.h"
#include "vm/vm.h"
#include "vm/vm_page.h"

#define BUF_KVA 16384           // address space of one buffer
#define MAXBSIZE 65536

// b_qindex.
enum { QUEUE_NONE, QUEUE_CLEAN, QUEUE_DIRTY, QUEUE_EMPTYKVA, QUEUE_EMPTY,
       BUFFER_QUEUES };
#define B_INVAL 0x00002000

extern "C" {
struct buf *buf;                // the nbuf headers behind the pager's
vm_page_t bogus_page;
long maxbufspace, hibufspace, lobufspace, bufspace;
long maxbufmallocspace, bufmallocspace;
long runningbufspace, lorunningspace, hirunningspace;
int numdirtybuffers, lodirtybuffers, hidirtybuffers, dirtybufthresh;
int numfreebuffers, lofreebuffers, hifreebuffers;
struct mtx bqlock, rbreqlock, nblock, bdlock, bdonelock;
TAILQ_HEAD(bqueues, buf) bufqueues[BUFFER_QUEUES];
}

extern "C" void bufinit(void)
{
	mtx_init(&bqlock, "buf queue lock", nullptr, MTX_DEF);
	mtx_init(&rbreqlock, "runningbufspace lock", nullptr, MTX_DEF);
	mtx_init(&nblock, "needsbuffer lock", nullptr, MTX_DEF);
	mtx_init(&bdlock, "buffer daemon lock", nullptr, MTX_DEF);
	mtx_init(&bdonelock, "bdone lock", nullptr, MTX_DEF);
	for (auto &q : bufqueues)
		TAILQ_INIT(&q);

	for (int i = 0; i < nbuf; i++) {
		struct buf *bp = &buf[i];
		bzero(bp, sizeof(*bp));
		bp->b_flags = B_INVAL;
		bp->b_rcred = bp->b_wcred = nullptr;
		bp->b_qindex = QUEUE_EMPTY;
		LIST_INIT(&bp->b_dep);
		lockinit(&bp->b_lock, 80, buf_wmesg, 0, 0);
		TAILQ_INSERT_TAIL(&bufqueues[QUEUE_EMPTY], bp, b_freelist);
	}

	maxbufspace = (long)nbuf * BUF_KVA;
	hibufspace = 3 * maxbufspace / 4;
	if (maxbufspace - MAXBSIZE * 10 > hibufspace)
		hibufspace = maxbufspace - MAXBSIZE * 10;
	lobufspace = hibufspace - MAXBSIZE;
	lorunningspace = 512 * 1024;
	hirunningspace = 1024 * 1024;
	maxbufmallocspace = hibufspace / 20;

	hidirtybuffers = nbuf / 4 + 20;
	dirtybufthresh = hidirtybuffers * 9 / 10;
	numdirtybuffers = 0;
	while ((long)hidirtybuffers * BUF_KVA > 3 * hibufspace / 4)
		hidirtybuffers >>= 1;
	lodirtybuffers = hidirtybuffers / 2;

	lofreebuffers = nbuf / 18 + 5;
	hifreebuffers = 2 * lofreebuffers;
	numfreebuffers = nbuf;

	bogus_page = vm_page_alloc(nullptr, 0, VM_ALLOC_NO_OBJECT | VM_ALLOC_WIRED);
}

// Writers wait here while too many buffers are dirty; with no buffers
// there is nothing to wait for.
extern "C" void bwillwrite(void)
{
}

// Waiting for and completing I/O.

#include "sys/bio.h"
#include "sys/conf.h"
#include "sys/devicestat.h"
#include "sys/proc.h"
#include "sys/errno.h"
#include "vm/vm_extern.h"
#include "vm/vm_map.h"

#ifndef PRIBIO
#define PRIBIO 76
#endif

extern "C" struct bio *g_new_bio(void);
extern "C" void g_destroy_bio(struct bio *bp);

extern "C" void biodone(struct bio *bp)
{
	mtx_lock(&bdonelock);
	bp->bio_flags |= BIO_DONE;
	void (*done)(struct bio *) = bp->bio_done;
	if (done == nullptr)
		wakeup(bp);
	mtx_unlock(&bdonelock);
	if (done != nullptr)
		done(bp);
}

extern "C" int biowait(struct bio *bp, const char *wchan)
{
	mtx_lock(&bdonelock);
	while ((bp->bio_flags & BIO_DONE) == 0)
		msleep(bp, &bdonelock, PRIBIO, wchan, hz / 10);
	mtx_unlock(&bdonelock);
	if (bp->bio_error != 0)
		return bp->bio_error;
	if (!(bp->bio_flags & BIO_ERROR))
		return 0;
	return EIO;
}

extern "C" void biofinish(struct bio *bp, struct devstat *stat, int error)
{
	if (error) {
		bp->bio_error = error;
		bp->bio_flags |= BIO_ERROR;
	}
	if (stat != nullptr)
		devstat_end_transaction_bio(stat, bp);
	biodone(bp);
}

extern "C" void bdone(struct buf *bp)
{
	mtx_lock(&bdonelock);
	bp->b_flags |= B_DONE;
	wakeup(bp);
	mtx_unlock(&bdonelock);
}

extern "C" void bwait(struct buf *bp, u_char pri, const char *wchan)
{
	mtx_lock(&bdonelock);
	while ((bp->b_flags & B_DONE) == 0)
		msleep(bp, &bdonelock, pri, wchan, 0);
	mtx_unlock(&bdonelock);
}

// The end of a buffer's I/O. Only buffers with a completion routine of
// their own (raw and pager I/O) exist until the cache's headers arrive.
extern "C" void bufdone(struct buf *bp)
{
	if (bp->b_iodone != nullptr) {
		void (*biodone_)(struct buf *) = bp->b_iodone;
		bp->b_iodone = nullptr;
		biodone_(bp);
		return;
	}
	bdone(bp);
}

static void bufdonebio(struct bio *bip)
{
	auto *bp = (struct buf *)bip->bio_caller2;
	bp->b_resid = bip->bio_resid;
	bp->b_ioflags = bip->bio_flags;
	bp->b_error = bip->bio_error;
	if (bp->b_error)
		bp->b_ioflags |= BIO_ERROR;
	bufdone(bp);
	g_destroy_bio(bip);
}

extern "C" void dev_strategy(struct cdev *dev, struct buf *bp)
{
	struct bio *bip;

	if ((!bp->b_iocmd) || (bp->b_iocmd & (bp->b_iocmd - 1)))
		panic("b_iocmd botch");
	for (;;) {
		bip = g_new_bio();
		if (bip != nullptr)
			break;
		// Try again later.
		tsleep(&bp, PRIBIO, "dev_strat", hz / 10);
	}
	bip->bio_cmd = bp->b_iocmd;
	bip->bio_offset = bp->b_iooffset;
	bip->bio_length = bp->b_bcount;
	bip->bio_bcount = (int32_t)bp->b_bcount;
	bip->bio_data = bp->b_data;
	bip->bio_done = bufdonebio;
	bip->bio_caller2 = bp;
	bip->bio_dev = dev;
	struct cdevsw *csw = dev_refthread(dev);
	if (csw == nullptr) {
		g_destroy_bio(bip);
		bp->b_resid = bp->b_bcount; // nothing moved
		bp->b_error = ENXIO;
		bp->b_ioflags = BIO_ERROR;
		bufdone(bp);
		return;
	}
	(*csw->d_strategy)(bip);
	dev_relthread(dev);
}

// Raw transfers: the user pages mapped into the buffer's own range.
extern "C" int vmapbuf(struct buf *bp)
{
	vm_prot_t prot;
	struct vm_page *m;
	int pidx = 0;

	if (bp->b_bufsize < 0)
		return -1;
	prot = VM_PROT_READ;
	if (bp->b_iocmd == BIO_READ)
		prot |= VM_PROT_WRITE; // the device writes into user memory
	pmap_t pmap = &curthread->td_proc->p_vmspace->pmap;
	for (caddr_t addr = (caddr_t)trunc_page((vm_offset_t)bp->b_data);
	     addr < bp->b_data + bp->b_bufsize; addr += PAGE_SIZE, pidx++) {
		if (pidx >= (int)(sizeof(bp->b_pages) / sizeof(bp->b_pages[0])))
			panic("vmapbuf: mapped more than MAXPHYS");
	retry:
		if (vm_fault_quick(addr >= bp->b_data ? addr : bp->b_data, prot) < 0) {
			mtx_lock(&vm_page_queue_mtx);
			for (int i = 0; i < pidx; i++) {
				vm_page_unhold(bp->b_pages[i]);
				bp->b_pages[i] = nullptr;
			}
			mtx_unlock(&vm_page_queue_mtx);
			return -1;
		}
		m = pmap_extract_and_hold(pmap, (vm_offset_t)addr, prot);
		if (m == nullptr)
			goto retry;
		bp->b_pages[pidx] = m;
	}
	pmap_qenter((vm_offset_t)bp->b_saveaddr, bp->b_pages, pidx);
	caddr_t kva = (caddr_t)bp->b_saveaddr;
	bp->b_npages = pidx;
	bp->b_saveaddr = bp->b_data;
	bp->b_data = kva + (((vm_offset_t)bp->b_data) & PAGE_MASK);
	return 0;
}

extern "C" void vunmapbuf(struct buf *bp)
{
	int npages = bp->b_npages;
	pmap_qremove(trunc_page((vm_offset_t)bp->b_data), npages);
	mtx_lock(&vm_page_queue_mtx);
	for (int pidx = 0; pidx < npages; pidx++)
		vm_page_unhold(bp->b_pages[pidx]);
	mtx_unlock(&vm_page_queue_mtx);
	bp->b_data = (caddr_t)bp->b_saveaddr;
}
