// The buffer cache: the fixed array of buffer headers laid out at start-up,
// their free queues and limits, lookup and release, delayed and
// asynchronous writes with their two brakes and the buffer daemon, the
// memory behind a buffer (malloc'ed, wired kernel pages or the file's own
// VM pages) and the completion of buffer and bio I/O.

#include "sys/buf.h"
#include "sys/bio.h"
#include "sys/conf.h"
#include "sys/devicestat.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/resource.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vmmeter.h"
#include "sys/vnode.h"
#include "ddb/ddb.h"
#include "vm/vm.h"
#include "vm/vm_extern.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"

// Hands out locked buffers and moves them between queues as they are read, written and released. A
// read goes from getblk through the bufobj's strategy routine and ends in bufdone, which either
// wakes the waiter or, for asynchronous I/O, releases the buffer. A delayed write only marks the
// buffer dirty and queues it; the daemon or a heavy writer pushes it out later. A buffer must be
// locked while it is used, and taken off its free queue before it is written or released again.
// Sleepers are woken through the needsbuffer bits, the running-space counter and bd_request.
MALLOC_DEFINE(M_BIOBUF, "BIO buffer", "BIO buffer");

extern "C" struct bio *g_new_bio(void);
extern "C" void g_destroy_bio(struct bio *bp);
extern "C" void crfree(struct ucred *cr) __attribute__((weak));
extern "C" struct ucred *crhold(struct ucred *cr) __attribute__((weak));

#define PRIBUF (PRIBIO + 4)   // 80: buffer locks and buffer waits

extern "C" {
struct buf *buf;                // the nbuf headers behind the pager's
// One wired page that belongs to no object. During a read, vfs_busy_pages puts it in place of
// buffer pages that are already wholly valid, so the device data lands here and not over good
// contents. The real page is looked up again by object and index when the I/O ends.
struct vm_page *bogus_page;
struct bio_ops bioops;
// bufspace counts the kernel address range reserved by buffers (b_kvasize), not the memory behind
// them. getnewbuf adds to it and bfreekva subtracts.
long maxbufspace, hibufspace, lobufspace, bufspace;
long maxbufmallocspace, bufmallocspace;
// Bytes of writes in flight. bufwrite adds b_bufsize and runningbufwakeup takes the same amount
// off again, using the copy kept in b_runningbufspace.
long runningbufspace, lorunningspace, hirunningspace;
// numdirtybuffers follows B_DELWRI: bdirty raises it when the flag is first set, and bundirty or
// brelse lowers it when the flag goes. A change that touches the flag must keep the count in step.
int numdirtybuffers, lodirtybuffers, hidirtybuffers, dirtybufthresh;
int numfreebuffers, lofreebuffers, hifreebuffers;
// needsbuffer is a bit mask under nblock, runningbufreq belongs to rbreqlock and bd_request to
// bdlock. flushingbufs is getnewbuf's memory of having hit hibufspace; it stays set until usage
// falls below lobufspace.
int needsbuffer, runningbufreq, bd_request, flushingbufs;
int vmiodirenable = 1;
int bufreusecnt, buffreekvacnt, bufdefragcnt, getnewbufcalls,
    getnewbufrestarts, dirtybufferflushes, altbufferflushes,
    recursiveflushes, flushwithdeps;
// Lock order as used below: bqlock comes before a bufobj lock or nblock, nblock before bdlock, and
// a VM object lock before vm_page_queue_mtx.
struct mtx bqlock, rbreqlock, nblock, bdlock, bdonelock;
struct buflists bufqueues[BUFFER_QUEUES];
struct proc *bufdaemonproc;
// Default operations, reached through bo_ops, so a bufobj with another table can replace the write
// or strategy step. The initialiser is positional and must match the field order of struct
// buf_ops.
struct buf_ops buf_ops_bio = {"buf_ops_bio", bufwrite, bufstrategy, bufsync};
}

// needsbuffer bits.
#define VFS_BIO_NEED_ANY 0x01
#define VFS_BIO_NEED_DIRTYFLUSH 0x02
#define VFS_BIO_NEED_BUFSPACE 0x08

// Thread-private bits the cache looks at.
#define TDP_COWINPROGRESS 0x00000010  // a snapshot copy
// The buffer daemon sets this for itself: bufwrite then does not put it to sleep, and
// flushbufqueues applies the brake once the vnode lock is released.
#define TDP_NORUNNINGBUF 0x00040000   // exempt from the running-space brake
#define TDP_INBDFLUSH 0x00100000      // inside bdwrite's own flush

SYSCTL_INT(_vfs, OID_AUTO, vmiodirenable, CTLFLAG_RW, &vmiodirenable, 0,
	   "Use the VM system for directory writes");
SYSCTL_LONG(_vfs, OID_AUTO, runningbufspace, CTLFLAG_RD, &runningbufspace, 0,
	    "Amount of presently outstanding async buffer io");
SYSCTL_LONG(_vfs, OID_AUTO, bufspace, CTLFLAG_RD, &bufspace, 0,
	    "KVA memory used for bufs");
SYSCTL_LONG(_vfs, OID_AUTO, maxbufspace, CTLFLAG_RD, &maxbufspace, 0,
	    "Maximum allowed value of bufspace (including buf_daemon)");
SYSCTL_LONG(_vfs, OID_AUTO, bufmallocspace, CTLFLAG_RD, &bufmallocspace, 0,
	    "Amount of malloced memory for buffers");
SYSCTL_LONG(_vfs, OID_AUTO, maxmallocbufspace, CTLFLAG_RW, &maxbufmallocspace, 0,
	    "Maximum amount of malloced memory for buffers");
SYSCTL_LONG(_vfs, OID_AUTO, lobufspace, CTLFLAG_RD, &lobufspace, 0,
	    "Minimum amount of buffers we want to have");
SYSCTL_LONG(_vfs, OID_AUTO, hibufspace, CTLFLAG_RD, &hibufspace, 0,
	    "Maximum allowed value of bufspace (excluding buf_daemon)");
SYSCTL_INT(_vfs, OID_AUTO, bufreusecnt, CTLFLAG_RW, &bufreusecnt, 0,
	   "Number of times we have reused a buffer");
SYSCTL_INT(_vfs, OID_AUTO, buffreekvacnt, CTLFLAG_RW, &buffreekvacnt, 0,
	   "Number of times we have freed the KVA space from some buffer");
SYSCTL_INT(_vfs, OID_AUTO, bufdefragcnt, CTLFLAG_RW, &bufdefragcnt, 0,
	   "Number of times we have had to repeat buffer allocation to defragment");
SYSCTL_LONG(_vfs, OID_AUTO, lorunningspace, CTLFLAG_RW, &lorunningspace, 0,
	    "Minimum preferred space used for in-progress I/O");
SYSCTL_LONG(_vfs, OID_AUTO, hirunningspace, CTLFLAG_RW, &hirunningspace, 0,
	    "Maximum amount of space to use for in-progress I/O");
SYSCTL_INT(_vfs, OID_AUTO, dirtybufferflushes, CTLFLAG_RW, &dirtybufferflushes, 0,
	   "Number of bdwrite to bawrite conversions to limit dirty buffers");
SYSCTL_INT(_vfs, OID_AUTO, altbufferflushes, CTLFLAG_RW, &altbufferflushes, 0,
	   "Number of fsync flushes to limit dirty buffers");
SYSCTL_INT(_vfs, OID_AUTO, recursiveflushes, CTLFLAG_RW, &recursiveflushes, 0,
	   "Number of flushes skipped due to being recursive");
SYSCTL_INT(_vfs, OID_AUTO, numdirtybuffers, CTLFLAG_RD, &numdirtybuffers, 0,
	   "Number of buffers that are dirty (has unwritten changes) at the moment");
SYSCTL_INT(_vfs, OID_AUTO, lodirtybuffers, CTLFLAG_RW, &lodirtybuffers, 0,
	   "How many buffers we want to have free before bufdaemon can sleep");
SYSCTL_INT(_vfs, OID_AUTO, hidirtybuffers, CTLFLAG_RW, &hidirtybuffers, 0,
	   "When the number of dirty buffers is considered severe");
SYSCTL_INT(_vfs, OID_AUTO, dirtybufthresh, CTLFLAG_RW, &dirtybufthresh, 0,
	   "Number of bdwrite to bawrite conversions to clear dirty buffers");
SYSCTL_INT(_vfs, OID_AUTO, numfreebuffers, CTLFLAG_RD, &numfreebuffers, 0,
	   "Number of free buffers");
SYSCTL_INT(_vfs, OID_AUTO, lofreebuffers, CTLFLAG_RW, &lofreebuffers, 0,
	   "XXX Unused");
SYSCTL_INT(_vfs, OID_AUTO, hifreebuffers, CTLFLAG_RW, &hifreebuffers, 0,
	   "XXX Complicatedly unused");
SYSCTL_INT(_vfs, OID_AUTO, getnewbufcalls, CTLFLAG_RW, &getnewbufcalls, 0,
	   "Number of calls to getnewbuf");
SYSCTL_INT(_vfs, OID_AUTO, getnewbufrestarts, CTLFLAG_RW, &getnewbufrestarts, 0,
	   "Number of times getnewbuf has had to restart a buffer aquisition");
SYSCTL_INT(_vfs, OID_AUTO, flushwithdeps, CTLFLAG_RW, &flushwithdeps, 0,
	   "Number of buffers flushed with dependecies that require rollbacks");

namespace {

inline bool bogus(vm_page_t m) { return m == bogus_page; }

inline int page_off(int64_t off) { return (int)(off & PAGE_MASK); }

bool panicking() { return panicstr != nullptr; }

// Callers ask this because the idle thread must not sleep: getblk returns null for it where
// another thread would go on and wait.
bool on_idle_thread()
{
#ifdef HOST_TEST
	return false;
#else
	return curthread == PCPU_GET(idlethread);
#endif
}

void count_io(bool input)
{
	// Transfers are charged to the process that starts them. Those started with no thread, process
	// or statistics are left uncounted.
	if (on_idle_thread())
		return;
	struct thread *td = curthread;
	if (td == nullptr || td->td_proc == nullptr || td->td_proc->p_stats == nullptr)
		return;
	if (input)
		td->td_proc->p_stats->p_ru.ru_inblock++;
	else
		td->td_proc->p_stats->p_ru.ru_oublock++;
}

// Severe page shortage: free plus cached pages below the severe level.
bool vm_page_count_severe()
{
	return cnt.v_free_severe > cnt.v_free_count + cnt.v_cache_count;
}

void release_creds(struct buf *bp)
{
	if (bp->b_rcred != nullptr) {
		// crfree is a weak symbol, so its address is null when no credential code is linked in.
		// The pointer is cleared either way, so a recycled buffer does not carry the old
		// credential.
		if (&crfree != nullptr)
			crfree(bp->b_rcred);
		bp->b_rcred = nullptr;
	}
	if (bp->b_wcred != nullptr) {
		if (&crfree != nullptr)
			crfree(bp->b_wcred);
		bp->b_wcred = nullptr;
	}
}

// The buffer lock hand-over to the kernel: whoever completes the I/O
// may release it.
void buf_kernproc(struct buf *bp)
{
	struct lock *lk = &bp->b_lock;
	mtx_lock(lk->lk_interlock);
	// A lock nobody holds keeps LK_NOPROC; naming the kernel as holder then would invent an owner.
	if (lk->lk_lockholder != LK_NOPROC)
		lk->lk_lockholder = LK_KERNPROC;
	mtx_unlock(lk->lk_interlock);
}

// A buffer lock request with a sleep flag and timeout of the caller's.
int buf_timelock(struct buf *bp, int locktype, struct mtx *interlock,
		 const char *wmesg, int catch_, int timo)
{
	struct lock *lk = &bp->b_lock;
	mtx_lock(lk->lk_interlock);
	// Wait message, priority and timeout travel in the lock itself, and LK_TIMELOCK tells lockmgr
	// to use them. The defaults are put back afterwards so that later sleepers do not inherit this
	// caller's timeout or signal setting.
	lk->lk_wmesg = wmesg;
	lk->lk_prio = (short)(PRIBUF | catch_);
	lk->lk_timo = timo;
	mtx_unlock(lk->lk_interlock);
	int error = lockmgr(lk, (u_int)(locktype | LK_TIMELOCK), interlock, curthread);
	mtx_lock(lk->lk_interlock);
	lk->lk_wmesg = buf_wmesg;
	lk->lk_prio = PRIBUF;
	lk->lk_timo = 0;
	mtx_unlock(lk->lk_interlock);
	return error;
}

// Returns 0 when the lock was obtained. Queue scans use it while holding a mutex, where sleeping
// for a buffer lock is not possible, and simply pass over a busy buffer.
int buf_trylock(struct buf *bp)
{
	return lockmgr(&bp->b_lock, LK_EXCLUSIVE | LK_NOWAIT, nullptr, curthread);
}

void wake_needsbuffer(int bits)
{
	mtx_lock(&nblock);
	// The bits are cleared before the wakeup because getnewbuf sleeps for as long as its own bit
	// is still set. Everyone shares one channel, so a sleeper waiting for another bit wakes, finds
	// it set and sleeps again.
	if (needsbuffer & bits) {
		needsbuffer &= ~bits;
		wakeup(&needsbuffer);
	}
	mtx_unlock(&nblock);
}

void bufspacewakeup() { wake_needsbuffer(VFS_BIO_NEED_BUFSPACE); }

// The dirty-count drain wakes writers waiting in bwillwrite.
void numdirtywakeup(int level)
{
	if (numdirtybuffers <= level)
		wake_needsbuffer(VFS_BIO_NEED_DIRTYFLUSH);
}

void bd_wakeup(int dirtybuflevel)
{
	mtx_lock(&bdlock);
	// bd_request stays 1 until the daemon clears it, so repeated calls cost one wakeup. The level
	// is the caller's: getnewbuf passes 1, meaning that a single dirty buffer is reason enough,
	// while bdirty passes the midpoint of the dirty limits.
	if (bd_request == 0 && numdirtybuffers >= dirtybuflevel) {
		bd_request = 1;
		wakeup(&bd_request);
	}
	mtx_unlock(&bdlock);
}

void bufcountwakeup()
{
	mtx_lock(&nblock);
	// Sleepers are woken if any bit is set, though only the ANY bit is cleared. The others test
	// their condition again and go back to sleep.
	if (needsbuffer) {
		needsbuffer &= ~VFS_BIO_NEED_ANY;
		wakeup(&needsbuffer);
	}
	mtx_unlock(&nblock);
}

// Reached when a buffer about to lose its contents or identity still has entries on b_dep. Does
// not return.
[[noreturn]] void deps_fatal(struct buf *bp)
{
	if (bioops.deallocate_dependencies != nullptr)
		bioops.deallocate_dependencies(bp);
	panic("free locked buf");
}

} // namespace

// The hand-over for the cluster code, whose components complete elsewhere.
extern "C" void BUF_KERNPROC(struct buf *bp)
{
	buf_kernproc(bp);
}

// ---- Sizing and start-up --------------------------------------------------

#define NBUF_MIN 50

extern "C" caddr_t kern_vfs_bio_buffer_alloc(caddr_t v, long physmem_est)
{
	// Nothing is written through v; the code only computes sizes and advances the pointer, and a
	// later call keeps the nbuf found by the first. Example with 4 KB pages and no maxbcache
	// limit: 32768 pages are 131072 KB, giving 50, plus 1984 capped to 1024, plus 65536 * 2 / 320
	// = 409, so 1483 buffers.
	if (nbuf == 0) {
		long kbytes = physmem_est * (PAGE_SIZE / 1024);
		nbuf = 50;
		if (kbytes > 4096) {
			long add = (kbytes - 4096) / 64;
			nbuf += (int)(add < 1024 ? add : 1024);
		}
		if (kbytes > 65536)
			nbuf += (int)((kbytes - 65536) * 2 / (5 * 64));
		if (maxbcache && nbuf > maxbcache / BKVASIZE)
			nbuf = maxbcache / BKVASIZE;
	}
	// Fewer buffers than the smallest sizing leaves a file system's
	// metadata waiting for buffers no one frees: the boot hangs.
	if (nbuf < NBUF_MIN)
		nbuf = NBUF_MIN;
	// A quarter of nbuf, held between 16 and 256: 50 buffers give 12, raised to 16; 400 give 100;
	// 1483 give 256.
	nswbuf = nbuf >= 1024 ? 256 : nbuf / 4;
	if (nswbuf < 16)
		nswbuf = 16;
	swbuf = (struct buf *)(void *)v;
	v = (caddr_t)(swbuf + nswbuf);
	buf = (struct buf *)(void *)v;
	v = (caddr_t)(buf + nbuf);
	return v;
}

// Must run after kern_vfs_bio_buffer_alloc has placed the headers and before any buffer is
// requested, since the locks, queues and limits used elsewhere are set here.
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
		// Each header starts invalid, with no memory and no address range, which is what
		// QUEUE_EMPTY stands for. getnewbuf gives it a range on first use.
		bp->b_flags = B_INVAL;
		bp->b_rcred = bp->b_wcred = nullptr;
		bp->b_qindex = QUEUE_EMPTY;
		bp->b_objflags = 0;
		bp->b_listflags = 0;
		LIST_INIT(&bp->b_dep);
		BUF_LOCKINIT(bp);
		TAILQ_INSERT_TAIL(&bufqueues[QUEUE_EMPTY], bp, b_freelist);
	}

	maxbufspace = (long)nbuf * BKVASIZE;
	// Normal use stops at hibufspace. What stays in reserve above it is the smaller of a quarter
	// of the space and ten blocks of MAXBSIZE. lobufspace lies one such block lower, which gives
	// getnewbuf a band between starting and stopping its flushing.
	hibufspace = 3 * maxbufspace / 4;
	if (maxbufspace - MAXBSIZE * 10 > hibufspace)
		hibufspace = maxbufspace - MAXBSIZE * 10;
	lobufspace = hibufspace - MAXBSIZE;
	lorunningspace = 512 * 1024;
	hirunningspace = 1024 * 1024;
	maxbufmallocspace = hibufspace / 20;

	// With 1483 buffers this is 370 + 20 = 390, and dirtybufthresh is 351. The threshold is taken
	// before the loop below, which halves hidirtybuffers until that many buffers of BKVASIZE fit
	// in three quarters of hibufspace.
	hidirtybuffers = nbuf / 4 + 20;
	dirtybufthresh = hidirtybuffers * 9 / 10;
	numdirtybuffers = 0;
	while ((long)hidirtybuffers * BKVASIZE > 3 * hibufspace / 4)
		hidirtybuffers >>= 1;
	lodirtybuffers = hidirtybuffers / 2;

	lofreebuffers = nbuf / 18 + 5;
	hifreebuffers = 2 * lofreebuffers;
	numfreebuffers = nbuf;

	bogus_page = vm_page_alloc(nullptr, 0, VM_ALLOC_NO_OBJECT | VM_ALLOC_WIRED);
}

// ---- Queues ---------------------------------------------------------------

extern "C" void bremfree(struct buf *bp)
{
	KASSERT((bp->b_flags & B_REMFREE) == 0, ("bremfree: buffer %p already marked", bp));
	// Only a mark: the caller holds the buffer lock but not bqlock, so the actual unlinking waits
	// for bremfreel at release time. The free count is lowered now.
	bp->b_flags |= B_REMFREE;
	// A buffer counts as free unless it holds valid delayed-write data. The release side uses the
	// matching test when it adds the buffer back.
	if ((bp->b_flags & B_INVAL) || (bp->b_flags & B_DELWRI) == 0)
		numfreebuffers--;
}

extern "C" void bremfreel(struct buf *bp)
{
	// Needs bqlock held. A buffer on no queue is accepted and merely has its accounting done.
	if (bp->b_qindex != QUEUE_NONE) {
		TAILQ_REMOVE(&bufqueues[bp->b_qindex], bp, b_freelist);
		bp->b_qindex = QUEUE_NONE;
	}
	// bremfree has already lowered numfreebuffers for a marked buffer, so counting it again here
	// would make the number drift down.
	if (bp->b_flags & B_REMFREE) {
		bp->b_flags &= ~B_REMFREE;
		return;
	}
	if ((bp->b_flags & B_INVAL) || (bp->b_flags & B_DELWRI) == 0)
		numfreebuffers--;
}

extern "C" void bremfreef(struct buf *bp)
{
	mtx_lock(&bqlock);
	bremfreel(bp);
	mtx_unlock(&bqlock);
}

extern "C" int buf_dirty_count_severe(void)
{
	return numdirtybuffers >= hidirtybuffers;
}

extern "C" void bufstrategy(struct bufobj *bo, struct buf *bp)
{
	struct vnode *vp = bp->b_vp;
	KASSERT(vp == bo->bo_private, ("bufstrategy: buffer of another vnode"));
	(void)bo;
	int i = VOP_STRATEGY(vp, bp);
	// The return value has to be zero: an I/O error is reported through the buffer when it
	// completes, not from here.
	KASSERT(i == 0, ("VOP_STRATEGY failed bp=%p vp=%p", bp, vp));
	(void)i;
}

extern "C" int bufsync(struct bufobj *bo, int waitfor, struct thread *td)
{
	return VOP_FSYNC(bo->bo_vnode, waitfor, td);
}

// ---- Address space -------------------------------------------------------

extern "C" void bfreekva(struct buf *bp)
{
	// A buffer without an address range is left alone, so callers need not test first. Otherwise
	// the range goes back to buffer_map and sleepers short of buffer space are woken.
	if (bp->b_kvasize == 0)
		return;
	buffreekvacnt++;
	bufspace -= bp->b_kvasize;
	if (buffer_map != nullptr) {
		vm_map_lock(buffer_map);
		vm_map_delete(buffer_map, (vm_offset_t)bp->b_kvabase,
		    (vm_offset_t)bp->b_kvabase + (vm_offset_t)bp->b_kvasize);
		vm_map_unlock(buffer_map);
	}
	bp->b_kvasize = 0;
	bufspacewakeup();
}

// ---- Pages behind non-VMIO buffers ----------------------------------------

static void vm_hold_load_pages(struct buf *bp, vm_offset_t from, vm_offset_t to)
{
	to = round_page(to);
	// Rounding the start up skips a page that is already partly in use. With a page-aligned
	// b_data, growing from 4096 to 12288 bytes loads indexes 1 and 2 and leaves b_npages at 3.
	from = round_page(from);
	int index = (int)((from - trunc_page((vm_offset_t)bp->b_data)) >> PAGE_SHIFT);

	VM_OBJECT_LOCK(kernel_object);
	for (vm_offset_t pg = from; pg < to; pg += PAGE_SIZE, index++) {
	tryagain:
		vm_page_t p = vm_page_alloc(kernel_object,
		    (vm_pindex_t)atop(pg - VM_KERNEL_MAP_START),
		    VM_ALLOC_NORMAL | VM_ALLOC_WIRED | VM_ALLOC_NO_BUSY);
		if (p == nullptr) {
			// The shortfall is reported to the pageout code, and the object lock is dropped
			// because vm_wait sleeps. The retry asks for the same page again, so pages already
			// entered are kept.
			vm_pageout_deficit += (int)((to - pg) >> PAGE_SHIFT);
			VM_OBJECT_UNLOCK(kernel_object);
			vm_wait();
			VM_OBJECT_LOCK(kernel_object);
			goto tryagain;
		}
		p->valid = VM_PAGE_BITS_ALL;
		pmap_qenter(pg, &p, 1);
		bp->b_pages[index] = p;
	}
	VM_OBJECT_UNLOCK(kernel_object);
	bp->b_npages = index;
}

static void vm_hold_free_pages(struct buf *bp, vm_offset_t from, vm_offset_t to)
{
	from = round_page(from);
	to = round_page(to);
	int newnpages, index;
	// The mirror of loading: a page still partly used below the new end is kept. Shrinking from
	// 12288 to 4096 bytes frees indexes 1 and 2 and leaves one page.
	newnpages = index = (int)((from - trunc_page((vm_offset_t)bp->b_data)) >> PAGE_SHIFT);

	VM_OBJECT_LOCK(kernel_object);
	for (vm_offset_t pg = from; pg < to; pg += PAGE_SIZE, index++) {
		vm_page_t p = bp->b_pages[index];
		if (p != nullptr && index < bp->b_npages) {
			if (p->busy)
				printf("vm_hold_free_pages: blkno: %jd, lblkno: %jd\n",
				       (intmax_t)bp->b_blkno, (intmax_t)bp->b_lblkno);
			bp->b_pages[index] = nullptr;
			// The mapping goes before the page is freed; otherwise the buffer's address range
			// would still reach a page someone else may be given.
			pmap_qremove(pg, 1);
			mtx_lock(&vm_page_queue_mtx);
			vm_page_unwire(p, 0);
			vm_page_free(p);
			mtx_unlock(&vm_page_queue_mtx);
		}
	}
	VM_OBJECT_UNLOCK(kernel_object);
	bp->b_npages = newnpages;
}

// ---- Sizing a buffer's memory ---------------------------------------------

extern "C" int allocbuf(struct buf *bp, int size)
{
	// Three kinds of memory are handled: malloc'ed blocks, wired kernel pages, and for B_VMIO
	// buffers the pages of the file's object. The buffer must be locked and its address range
	// large enough. b_bufsize becomes the rounded size and b_bcount the exact one.
	int newbsize, mbsize;

	if (BUF_REFCNT(bp) == 0 && !panicking())
		panic("allocbuf: buffer not busy");
	if (bp->b_kvasize < size)
		panic("allocbuf: buffer too small");

	if ((bp->b_flags & B_VMIO) == 0) {
		caddr_t origbuf;
		int origbufsize;
		// With 512-byte sectors, a size of 1000 rounds to 1024 for malloc'ed memory, but to a full
		// 4096-byte page for wired kernel pages.
		mbsize = (size + DEV_BSIZE - 1) & ~(DEV_BSIZE - 1);
		if (bp->b_flags & B_MALLOC)
			newbsize = mbsize;
		else
			newbsize = round_page(size);

		if (newbsize < bp->b_bufsize) {
			if (bp->b_flags & B_MALLOC) {
				if (newbsize) {
					// A malloc'ed block is not cut down. b_bufsize keeps the allocated amount,
					// which the budget must get back later, and only the byte count shrinks.
					bp->b_bcount = size;
				} else {
					free(bp->b_data, M_BIOBUF);
					if (bp->b_bufsize) {
						bufmallocspace -= bp->b_bufsize;
						bufspacewakeup();
						bp->b_bufsize = 0;
					}
					// With the block gone the data pointer returns to the reserved address range,
					// so a later growth can map pages there.
					bp->b_saveaddr = bp->b_kvabase;
					bp->b_data = (caddr_t)bp->b_saveaddr;
					bp->b_bcount = 0;
					bp->b_flags &= ~B_MALLOC;
				}
				return 1;
			}
			vm_hold_free_pages(bp, (vm_offset_t)bp->b_data + newbsize,
			    (vm_offset_t)bp->b_data + bp->b_bufsize);
		} else if (newbsize > bp->b_bufsize) {
			// Small buffers live in malloc'ed memory, within a budget.
			if (bp->b_bufsize == 0 && mbsize <= PAGE_SIZE / 2 &&
			    bufmallocspace < maxbufmallocspace) {
				// The address range stays reserved but unused. If the buffer outgrows the block,
				// the branch below moves it into pages.
				bp->b_data = (caddr_t)malloc((u_long)mbsize, M_BIOBUF, M_WAITOK);
				bp->b_bufsize = mbsize;
				bp->b_bcount = size;
				bp->b_flags |= B_MALLOC;
				bufmallocspace += mbsize;
				return 1;
			}
			origbuf = nullptr;
			origbufsize = 0;
			// Growth from malloc'ed memory to pages. A 1024-byte block asked to hold 3000 bytes
			// gets 3072, rounded to 4096; b_bufsize is zeroed so that loading starts at the first
			// page, then the 1024 old bytes are copied and the block is freed.
			if (bp->b_flags & B_MALLOC) {
				origbuf = bp->b_data;
				origbufsize = (int)bp->b_bufsize;
				bp->b_data = bp->b_kvabase;
				if (bp->b_bufsize) {
					bufmallocspace -= bp->b_bufsize;
					bufspacewakeup();
					bp->b_bufsize = 0;
				}
				bp->b_flags &= ~B_MALLOC;
				newbsize = round_page(newbsize);
			}
			vm_hold_load_pages(bp, (vm_offset_t)bp->b_data + bp->b_bufsize,
			    (vm_offset_t)bp->b_data + newbsize);
			if (origbuf != nullptr) {
				bcopy(origbuf, bp->b_data, (size_t)origbufsize);
				free(origbuf, M_BIOBUF);
			}
		}
	} else {
		int desiredpages;
		newbsize = (size + DEV_BSIZE - 1) & ~(DEV_BSIZE - 1);
		// Counts the pages touched, including the lead-in before an unaligned start. Offset 2048
		// within a page and 4096 bytes give (2048 + 4096 + 4095) >> 12 = 2 pages.
		desiredpages = size == 0 ? 0 :
		    (int)((page_off(bp->b_offset) + newbsize + PAGE_MASK) >> PAGE_SHIFT);
		if (bp->b_flags & B_MALLOC)
			panic("allocbuf: VMIO buffer can't be malloced");
		// An empty buffer is trivially valid.
		if (size == 0 || bp->b_bufsize == 0)
			bp->b_flags |= B_CACHE;

		vm_object_t obj = bp->b_bufobj->bo_object;
		if (newbsize < bp->b_bufsize) {
			if (desiredpages < bp->b_npages) {
				VM_OBJECT_LOCK(obj);
				mtx_lock(&vm_page_queue_mtx);
				for (int i = desiredpages; i < bp->b_npages; i++) {
					vm_page_t m = bp->b_pages[i];
					KASSERT(m != bogus_page, ("allocbuf: bogus page found"));
					while (vm_page_sleep_if_busy(m, 1, "biodep"))
						;
					bp->b_pages[i] = nullptr;
					vm_page_unwire(m, 0);
				}
				mtx_unlock(&vm_page_queue_mtx);
				VM_OBJECT_UNLOCK(obj);
				pmap_qremove((vm_offset_t)trunc_page((vm_offset_t)bp->b_data) +
				    ((vm_offset_t)desiredpages << PAGE_SHIFT),
				    bp->b_npages - desiredpages);
				bp->b_npages = desiredpages;
			}
		} else if (size > bp->b_bcount) {
			int64_t toff;
			int tinc;

			VM_OBJECT_LOCK(obj);
			while (bp->b_npages < desiredpages) {
				// The page index follows from the file offset, so the buffer shares the very pages
				// that mappings of the file use.
				vm_pindex_t pi = (vm_pindex_t)(bp->b_offset >> PAGE_SHIFT) +
				    (vm_pindex_t)bp->b_npages;
				vm_page_t m = vm_page_lookup(obj, pi);
				if (m == nullptr) {
					m = vm_page_alloc(obj, pi, VM_ALLOC_SYSTEM | VM_ALLOC_WIRED |
					    VM_ALLOC_NO_BUSY);
					if (m == nullptr) {
						vm_pageout_deficit += desiredpages - bp->b_npages;
						VM_OBJECT_UNLOCK(obj);
						vm_wait();
						VM_OBJECT_LOCK(obj);
					} else {
						// A page just allocated holds no file data, so the buffer cannot count as
						// valid and has to be read.
						bp->b_flags &= ~B_CACHE;
						bp->b_pages[bp->b_npages] = m;
						++bp->b_npages;
					}
					continue;
				}
				mtx_lock(&vm_page_queue_mtx);
				if (vm_page_sleep_if_busy(m, 0, "pgtblk"))
					continue;   // the queue lock was given back
				// Taking a cached page while free plus cached pages are under the minimum wakes
				// the page daemon, unless this is the page daemon itself.
				if (curthread->td_proc != pageproc && (m->queue - m->color) == PQ_CACHE &&
				    cnt.v_free_count + cnt.v_cache_count <
				    cnt.v_free_min + cnt.v_cache_min)
					pagedaemon_wakeup();
				vm_page_wire(m);
				mtx_unlock(&vm_page_queue_mtx);
				bp->b_pages[bp->b_npages] = m;
				++bp->b_npages;
			}
			// Only the new range decides whether the buffer stays valid.
			toff = bp->b_bcount;
			// The first step runs only to the end of the current page. Growing a page-aligned
			// buffer from 1024 to 8192 bytes checks 3072 bytes of page 0, then 4096 bytes of page
			// 1. The scan stops at the first invalid piece.
			tinc = PAGE_SIZE - page_off(bp->b_offset + toff);
			while ((bp->b_flags & B_CACHE) && toff < size) {
				if (tinc > (size - toff))
					tinc = (int)(size - toff);
				int pi = (int)((page_off(bp->b_offset) + toff) >> PAGE_SHIFT);
				vm_page_t m = bp->b_pages[pi];
				if (!bogus(m) &&
				    !vm_page_is_valid(m, page_off(bp->b_offset + toff), tinc))
					bp->b_flags &= ~B_CACHE;
				toff += tinc;
				tinc = PAGE_SIZE;
			}
			VM_OBJECT_UNLOCK(obj);

			// Whole pages are mapped from b_kvabase, and the data pointer then adds the offset
			// within the first page: a file offset of 0x2800 gives b_kvabase + 0x800.
			pmap_qenter((vm_offset_t)bp->b_kvabase, bp->b_pages, bp->b_npages);
			bp->b_data = (caddr_t)((vm_offset_t)bp->b_kvabase |
			    (vm_offset_t)page_off(bp->b_offset));
		}
	}
	if (newbsize < bp->b_bufsize)
		bufspacewakeup();
	bp->b_bufsize = newbsize;
	bp->b_bcount = size;
	return 1;
}

// ---- Page work around I/O -------------------------------------------------

static void vfs_page_set_valid(struct buf *bp, int64_t off, int pageno, vm_page_t m)
{
	(void)pageno;
	int64_t soff = off;
	// The range ends at the next page boundary or at the end of the buffer, whichever comes first.
	// For a buffer at offset 0 with 6000 bytes, the second page gets bytes 4096 to 5999, so 1904
	// bytes are marked. A page wholly past the end is not touched.
	int64_t eoff = (off + PAGE_SIZE) & ~(int64_t)PAGE_MASK;
	if (eoff > bp->b_offset + bp->b_bcount)
		eoff = bp->b_offset + bp->b_bcount;
	if (eoff > soff)
		vm_page_set_validclean(m, page_off(soff), (int)(eoff - soff));
}

extern "C" void vfs_setdirty(struct buf *bp)
{
	// Widens b_dirtyoff and b_dirtyend to cover pages dirtied through mappings. It must run before
	// the pages are marked clean, because that erases the evidence read here.
	if ((bp->b_flags & B_VMIO) == 0 || bp->b_npages == 0)
		return;
	vm_object_t object = bp->b_pages[0]->object;
	if (object == nullptr)
		return;
	VM_OBJECT_LOCK(object);
	if ((object->flags & OBJ_WRITEABLE) && !(object->flags & OBJ_MAYBE_DIRTY))
		printf("Warning: object %p writeable but not mightbedirty\n", object);
	if (!(object->flags & OBJ_WRITEABLE) && (object->flags & OBJ_MAYBE_DIRTY))
		printf("Warning: object %p mightbedirty but not writeable\n", object);

	if (object->flags & (OBJ_MAYBE_DIRTY | OBJ_CLEANING)) {
		int i;
		mtx_lock(&vm_page_queue_mtx);
		for (i = 0; i < bp->b_npages; i++)
			if (!bogus(bp->b_pages[i]))
				vm_page_test_dirty(bp->b_pages[i]);
		for (i = 0; i < bp->b_npages; i++)
			if (!bogus(bp->b_pages[i]) && bp->b_pages[i]->dirty)
				break;
		// With four aligned pages of which 1 and 2 are dirty, the range is 4096 to 12288. If none
		// is dirty the first loop ends at 4, giving a start of 16384 and an end of 0, and the test
		// below discards it.
		int boffset = (i << PAGE_SHIFT) - page_off(bp->b_offset);
		for (i = bp->b_npages - 1; i >= 0; --i)
			if (!bogus(bp->b_pages[i]) && bp->b_pages[i]->dirty)
				break;
		int eoffset = ((i + 1) << PAGE_SHIFT) - page_off(bp->b_offset);
		mtx_unlock(&vm_page_queue_mtx);
		if (eoffset > bp->b_bcount)
			eoffset = (int)bp->b_bcount;
		if (boffset < eoffset) {
			if (bp->b_dirtyoff > boffset)
				bp->b_dirtyoff = boffset;
			if (bp->b_dirtyend < eoffset)
				bp->b_dirtyend = eoffset;
		}
	}
	VM_OBJECT_UNLOCK(object);
}

extern "C" void vfs_busy_pages(struct buf *bp, int clear_modify)
{
	// Prepares the pages for a transfer: clear_modify is 1 for a write and 0 for a read.
	// bufdone_pages or vfs_unbusy_pages must later undo the busy marks and the paging count.
	if ((bp->b_flags & B_VMIO) == 0)
		return;
	vm_object_t obj = bp->b_bufobj->bo_object;
	int64_t foff = bp->b_offset;
	KASSERT(foff != -1, ("vfs_busy_pages: no buffer offset"));
	vfs_setdirty(bp);
	VM_OBJECT_LOCK(obj);
	mtx_lock(&vm_page_queue_mtx);
retry:
	for (int i = 0; i < bp->b_npages; i++) {
		vm_page_t m = bp->b_pages[i];
		if (vm_page_sleep_if_busy(m, 0, "vbpage"))
			goto retry;
	}
	bool bogus_ = false;
	for (int i = 0; i < bp->b_npages; i++) {
		vm_page_t m = bp->b_pages[i];
		if ((bp->b_flags & B_CLUSTER) == 0) {
			vm_object_pip_add(obj, 1);
			vm_page_io_start(m);
		}
		// Mappings are removed so that a later access has to fault first and cannot change the
		// page unnoticed while the I/O runs.
		pmap_remove_all(m);
		if (clear_modify) {
			// For a write the pages are marked clean before the I/O starts. A store made during
			// the transfer then dirties the page again instead of being wiped out at completion.
			vfs_page_set_valid(bp, foff, i, m);
		} else if (m->valid == VM_PAGE_BITS_ALL &&
			   (bp->b_flags & B_CACHE) == 0) {
			// A read must not overwrite a wholly valid page, since it may hold changes newer than
			// the disk.
			bp->b_pages[i] = bogus_page;
			bogus_ = true;
		}
		// The first step only reaches the page boundary, 0x2800 to 0x3000; the later ones advance
		// by a full page.
		foff = (foff + PAGE_SIZE) & ~(int64_t)PAGE_MASK;
	}
	mtx_unlock(&vm_page_queue_mtx);
	VM_OBJECT_UNLOCK(obj);
	// The kernel mapping is entered again, because replacing entries in b_pages alone would still
	// send the data to the old pages.
	if (bogus_)
		pmap_qenter(trunc_page((vm_offset_t)bp->b_data), bp->b_pages, bp->b_npages);
}

extern "C" void vfs_clean_pages(struct buf *bp)
{
	if ((bp->b_flags & B_VMIO) == 0)
		return;
	// In bdwrite this follows vfs_setdirty: the buffer now carries the dirty state, so the pages
	// are marked valid and clean.
	int64_t foff = bp->b_offset;
	VM_OBJECT_LOCK(bp->b_bufobj->bo_object);
	mtx_lock(&vm_page_queue_mtx);
	for (int i = 0; i < bp->b_npages; i++) {
		vm_page_t m = bp->b_pages[i];
		if (!bogus(m))
			vfs_page_set_valid(bp, foff, i, m);
		foff = (foff + PAGE_SIZE) & ~(int64_t)PAGE_MASK;
	}
	mtx_unlock(&vm_page_queue_mtx);
	VM_OBJECT_UNLOCK(bp->b_bufobj->bo_object);
}

extern "C" void vfs_unbusy_pages(struct buf *bp)
{
	// Backs out of a transfer that vfs_busy_pages prepared. The space charged for a running write
	// is returned even when the buffer has no file pages.
	runningbufwakeup(bp);
	if ((bp->b_flags & B_VMIO) == 0)
		return;
	vm_object_t obj = bp->b_bufobj->bo_object;
	VM_OBJECT_LOCK(obj);
	mtx_lock(&vm_page_queue_mtx);
	for (int i = 0; i < bp->b_npages; i++) {
		vm_page_t m = bp->b_pages[i];
		// Swaps the real page back in. It must still exist in the object: the buffer has kept it
		// wired, so a failed lookup is fatal.
		if (bogus(m)) {
			m = vm_page_lookup(obj, (vm_pindex_t)(bp->b_offset >> PAGE_SHIFT) +
			    (vm_pindex_t)i);
			if (m == nullptr)
				panic("vfs_unbusy_pages: page missing\n");
			bp->b_pages[i] = m;
			pmap_qenter(trunc_page((vm_offset_t)bp->b_data), bp->b_pages,
			    bp->b_npages);
		}
		vm_object_pip_subtract(obj, 1);
		vm_page_io_finish(m);
	}
	mtx_unlock(&vm_page_queue_mtx);
	vm_object_pip_wakeupn(obj, 0);
	VM_OBJECT_UNLOCK(obj);
}

extern "C" void vfs_bio_set_validclean(struct buf *bp, int base, int size)
{
	if ((bp->b_flags & B_VMIO) == 0)
		return;
	// base is relative to the buffer and is turned into an offset from the start of its first
	// page. With an aligned buffer, base 3000 and size 3000 mark 1096 bytes in page 0 and 1904 in
	// page 1.
	base += page_off(bp->b_offset);
	int n = PAGE_SIZE - (base & PAGE_MASK);
	VM_OBJECT_LOCK(bp->b_bufobj->bo_object);
	mtx_lock(&vm_page_queue_mtx);
	for (int i = base / PAGE_SIZE; size > 0 && i < bp->b_npages; ++i) {
		vm_page_t m = bp->b_pages[i];
		if (n > size)
			n = size;
		vm_page_set_validclean(m, base & PAGE_MASK, n);
		base += n;
		size -= n;
		n = PAGE_SIZE;
	}
	mtx_unlock(&vm_page_queue_mtx);
	VM_OBJECT_UNLOCK(bp->b_bufobj->bo_object);
}

extern "C" void vfs_bio_clrbuf(struct buf *bp)
{
	// Without file pages there is no per-sector validity to respect, so the whole byte count is
	// zeroed.
	if ((bp->b_flags & (B_VMIO | B_MALLOC)) != B_VMIO) {
		bzero(bp->b_data, (size_t)bp->b_bcount);
		bp->b_resid = 0;
		return;
	}
	bp->b_flags &= ~B_INVAL;
	bp->b_ioflags &= ~BIO_ERROR;
	VM_OBJECT_LOCK(bp->b_bufobj->bo_object);
	if (bp->b_npages == 1 && bp->b_bufsize < PAGE_SIZE && page_off(bp->b_offset) == 0) {
		vm_page_t m = bp->b_pages[0];
		if (bogus(m))
			goto unlock;
		// One bit per sector: 2048 bytes make four sectors and a mask of 0x0f. This short path
		// settles a wholly valid or wholly invalid single page; a mixed one falls through to the
		// loop.
		int mask = (1 << (bp->b_bufsize / DEV_BSIZE)) - 1;
		if ((m->valid & mask) == mask)
			goto unlock;
		if ((m->valid & mask) == 0 && (m->flags & PG_ZERO) == 0) {
			bzero(bp->b_data, (size_t)bp->b_bufsize);
			m->valid |= (uint8_t)mask;
			goto unlock;
		}
	}
	{
		caddr_t sa = bp->b_data;
		for (int i = 0; i < bp->b_npages; i++, sa = reinterpret_cast<caddr_t>(
		    trunc_page(reinterpret_cast<vm_offset_t>(sa)) + PAGE_SIZE)) {
			caddr_t ea = (caddr_t)(trunc_page((vm_offset_t)sa) + PAGE_SIZE);
			if (ea > bp->b_data + bp->b_bufsize)
				ea = bp->b_data + bp->b_bufsize;
			vm_page_t m = bp->b_pages[i];
			if (bogus(m))
				continue;
			int j = (int)(((vm_offset_t)sa & PAGE_MASK) / DEV_BSIZE);
			// The mask is shifted to the place of the data within the page. Data starting at 2048
			// and running to the end of the page gives j = 4 and a mask of 0xf0.
			int mask = ((1 << (int)((ea - sa) / DEV_BSIZE)) - 1) << j;
			if ((m->valid & mask) == mask)
				continue;
			if ((m->valid & mask) == 0) {
				if ((m->flags & PG_ZERO) == 0)
					bzero(sa, (size_t)(ea - sa));
			} else {
				// Only invalid sectors are cleared, because the valid ones may hold file data that
				// exists nowhere else yet. A page flagged PG_ZERO needs no clearing.
				for (; sa < ea; sa += DEV_BSIZE, j++)
					if ((m->flags & PG_ZERO) == 0 && (m->valid & (1 << j)) == 0)
						bzero(sa, DEV_BSIZE);
			}
			m->valid |= (uint8_t)mask;
		}
	}
unlock:
	VM_OBJECT_UNLOCK(bp->b_bufobj->bo_object);
	bp->b_resid = 0;
}

// ---- Releasing pages and buffers ------------------------------------------

extern "C" void vfs_vmio_release(struct buf *bp)
{
	// Gives up the buffer's hold on its file pages, then its vnode. The pages may stay in the
	// object, so a later getblk for the same block can find them and need no read.
	VM_OBJECT_LOCK(bp->b_bufobj->bo_object);
	mtx_lock(&vm_page_queue_mtx);
	for (int i = 0; i < bp->b_npages; i++) {
		vm_page_t m = bp->b_pages[i];
		bp->b_pages[i] = nullptr;
		vm_page_unwire(m, 0);
		// A page that is busy or still wired by someone else is only unwired and otherwise left
		// alone.
		if ((m->flags & PG_BUSY) || m->busy != 0 || m->wire_count != 0)
			continue;
		// Pages without valid data are of no use to a later lookup and are freed at once. The rest
		// are offered to the cache, or for B_DIRECT buffers to the free list.
		if ((bp->b_flags & B_ASYNC) == 0 && m->valid == 0 && m->hold_count == 0) {
			pmap_remove_all(m);
			vm_page_free(m);
		} else if (bp->b_flags & B_DIRECT) {
			vm_page_try_to_free(m);
		} else {
			vm_page_try_to_cache(m);
		}
	}
	mtx_unlock(&vm_page_queue_mtx);
	VM_OBJECT_UNLOCK(bp->b_bufobj->bo_object);
	pmap_qremove(trunc_page((vm_offset_t)bp->b_data), bp->b_npages);
	if (bp->b_bufsize) {
		bufspacewakeup();
		bp->b_bufsize = 0;
	}
	bp->b_npages = 0;
	bp->b_flags &= ~B_VMIO;
	if (bp->b_vp)
		brelvp(bp);
}

extern "C" void brelse(struct buf *bp)
{
	// Works in three steps: decide whether the contents survive, give back memory and vnode if
	// they do not, then place the header on the matching queue and unlock it. The caller must not
	// touch the buffer afterwards.
	KASSERT(!(bp->b_flags & (B_CLUSTER | B_PAGING)),
	    ("brelse: inappropriate B_PAGING or B_CLUSTER bp %p", bp));

	if (bp->b_iocmd == BIO_WRITE && (bp->b_ioflags & BIO_ERROR) &&
	    !(bp->b_flags & B_INVAL)) {
		// A failed write is kept and written again later.
		bp->b_ioflags &= ~BIO_ERROR;
		bdirty(bp);
	} else if ((bp->b_flags & (B_NOCACHE | B_INVAL)) ||
		   (bp->b_ioflags & BIO_ERROR) || (bp->b_bufsize <= 0)) {
		bp->b_flags |= B_INVAL;
		if (!LIST_EMPTY(&bp->b_dep))
			deps_fatal(bp);
		if (bp->b_flags & B_DELWRI) {
			// The delayed write is abandoned together with the contents, so the count drops here
			// and writers held up by the dirty limit may be let go.
			--numdirtybuffers;
			numdirtywakeup(lodirtybuffers);
		}
		bp->b_flags &= ~(B_DELWRI | B_CACHE);
		if ((bp->b_flags & B_VMIO) == 0) {
			if (bp->b_bufsize)
				allocbuf(bp, 0);
			if (bp->b_vp)
				brelvp(bp);
		}
	}

	if (bp->b_flags & B_DELWRI) {
		// Dirty data exists only in this buffer, so its memory must not be given up whatever the
		// caller asked for.
		bp->b_flags &= ~B_RELBUF;
	} else if (vm_page_count_severe()) {
		struct bufobj *bo = bp->b_bufobj;
		if (bo != nullptr)
			BO_LOCK(bo);
		// During a severe shortage clean buffers give their pages back, except while a background
		// write is still using them.
		if (bp->b_vp == nullptr || !(bp->b_objflags & BV_BKGRDINPROG))
			bp->b_flags |= B_RELBUF;
		if (bo != nullptr)
			BO_UNLOCK(bo);
	}

	struct vnode *vp = bp->b_vp;
	// True for delayed writes on non-disk vnodes whose file system type carries this flag. Their
	// pages then skip the restoring and invalidating below.
	bool fs_keeps = vp != nullptr && vp->v_mount != nullptr &&
	    vp->v_mount->mnt_vfc != nullptr &&
	    (vp->v_mount->mnt_vfc->vfc_flags & 0x20000) && !vn_isdisk(vp, nullptr) &&
	    (bp->b_flags & B_DELWRI);
	if ((bp->b_flags & B_VMIO) && !fs_keeps) {
		vm_object_t obj = bp->b_bufobj->bo_object;
		int resid = (int)bp->b_bufsize;
		int foff = page_off(bp->b_offset);
		VM_OBJECT_LOCK(obj);
		for (int i = 0; i < bp->b_npages; i++) {
			vm_page_t m = bp->b_pages[i];
			bool had_bogus = false;
			if (bogus(m)) {
				had_bogus = true;
				vm_pindex_t poff = (vm_pindex_t)(bp->b_offset >> PAGE_SHIFT);
				// Every placeholder from here on is replaced in one pass, so the mapping is
				// entered once and the later rounds of the outer loop find real pages.
				for (int j = i; j < bp->b_npages; j++) {
					vm_page_t mtmp = bp->b_pages[j];
					if (bogus(mtmp)) {
						mtmp = vm_page_lookup(obj, poff + (vm_pindex_t)j);
						if (mtmp == nullptr)
							panic("brelse: page missing\n");
						bp->b_pages[j] = mtmp;
					}
				}
				if ((bp->b_flags & B_INVAL) == 0)
					pmap_qenter(trunc_page((vm_offset_t)bp->b_data),
					    bp->b_pages, bp->b_npages);
				m = bp->b_pages[i];
			}
			// After an error or with B_NOCACHE the pages must not look valid to others either. For
			// 4096 bytes starting at offset 2048 of a page, this invalidates 2048 bytes in the
			// first page and 2048 in the second.
			if ((bp->b_flags & B_NOCACHE) || (bp->b_ioflags & BIO_ERROR)) {
				int poffset = foff & PAGE_MASK;
				int presid = resid > (PAGE_SIZE - poffset) ?
				    (PAGE_SIZE - poffset) : resid;
				mtx_lock(&vm_page_queue_mtx);
				vm_page_set_invalid(m, poffset, presid);
				mtx_unlock(&vm_page_queue_mtx);
				if (had_bogus)
					printf("avoided corruption bug in bogus_page/brelse code\n");
			}
			resid -= PAGE_SIZE - (foff & PAGE_MASK);
			foff = (foff + PAGE_SIZE) & ~PAGE_MASK;
		}
		VM_OBJECT_UNLOCK(obj);
		if (bp->b_flags & (B_INVAL | B_RELBUF))
			vfs_vmio_release(bp);
	} else if (bp->b_flags & B_VMIO) {
		if (bp->b_flags & (B_INVAL | B_RELBUF))
			vfs_vmio_release(bp);
	} else if (bp->b_flags & (B_INVAL | B_RELBUF)) {
		if (bp->b_bufsize != 0)
			allocbuf(bp, 0);
		if (bp->b_vp != nullptr)
			brelvp(bp);
	}

	if (BUF_REFCNT(bp) > 1 && !panicking()) {
		// Recursively held: drop one level only (while panicking the
		// buffer goes back whole, as in bqrelse).
		BUF_UNLOCK(bp);
		return;
	}

	mtx_lock(&bqlock);
	// A removal requested earlier through bremfree is carried out now; with the buffer still
	// linked, the queue check below would panic.
	if (bp->b_flags & B_REMFREE)
		bremfreel(bp);
	if (bp->b_qindex != QUEUE_NONE)
		panic("brelse: free buffer onto another queue???");

	if (bp->b_bufsize == 0) {
		bp->b_flags |= B_INVAL;
		bp->b_listflags &= ~(BX_BKGRDWRITE | BX_ALTDATA);
		if (bp->b_objflags & BV_BKGRDINPROG)
			panic("losing buffer 1");
		// No memory is left, so the header is sorted by whether it still owns an address range.
		// Those that do are the first that getnewbuf looks for.
		if (bp->b_kvasize) {
			bp->b_qindex = QUEUE_EMPTYKVA;
		} else {
			bp->b_qindex = QUEUE_EMPTY;
		}
		TAILQ_INSERT_HEAD(&bufqueues[bp->b_qindex], bp, b_freelist);
	} else if ((bp->b_flags & (B_INVAL | B_NOCACHE | B_RELBUF)) ||
		   (bp->b_ioflags & BIO_ERROR)) {
		bp->b_flags |= B_INVAL;
		bp->b_listflags &= ~(BX_BKGRDWRITE | BX_ALTDATA);
		if (bp->b_objflags & BV_BKGRDINPROG)
			panic("losing buffer 2");
		bp->b_qindex = QUEUE_CLEAN;
		// Invalid contents go to the head, where getnewbuf takes them before any buffer that still
		// caches something.
		TAILQ_INSERT_HEAD(&bufqueues[QUEUE_CLEAN], bp, b_freelist);
	} else {
		bp->b_qindex = (bp->b_flags & B_DELWRI) ? QUEUE_DIRTY : QUEUE_CLEAN;
		// Tail insertion keeps the queue in order of last release. B_AGE puts the buffer at the
		// head, to be reused or written early.
		if (bp->b_flags & B_AGE)
			TAILQ_INSERT_HEAD(&bufqueues[bp->b_qindex], bp, b_freelist);
		else
			TAILQ_INSERT_TAIL(&bufqueues[bp->b_qindex], bp, b_freelist);
	}
	mtx_unlock(&bqlock);

	if ((bp->b_flags & B_INVAL) && (bp->b_flags & B_DELWRI))
		bundirty(bp);
	if ((bp->b_flags & B_INVAL) && bp->b_vp != nullptr)
		brelvp(bp);

	if (!(bp->b_flags & B_DELWRI)) {
		numfreebuffers++;
		bufcountwakeup();
	}
	if (bp->b_bufsize || bp->b_kvasize)
		bufspacewakeup();

	// These flags describe one use of the buffer and must be gone before the unlock, when another
	// thread may take it.
	bp->b_flags &= ~(B_ASYNC | B_NOCACHE | B_AGE | B_RELBUF | B_DIRECT);
	if ((bp->b_flags & B_DELWRI) == 0 && (bp->b_listflags & BX_VNDIRTY))
		panic("brelse: not dirty");
	BUF_UNLOCK(bp);
}

extern "C" void bqrelse(struct buf *bp)
{
	// The light release: contents, pages and vnode stay with the buffer so that it can be found
	// again. Only a severe page shortage turns it into a full brelse.
	KASSERT(!(bp->b_flags & (B_CLUSTER | B_PAGING)),
	    ("bqrelse: inappropriate B_PAGING or B_CLUSTER bp %p", bp));
	if (BUF_REFCNT(bp) > 1 && !panicking()) {
		BUF_UNLOCK(bp);
		return;
	}
	mtx_lock(&bqlock);
	if (bp->b_flags & B_REMFREE)
		bremfreel(bp);
	if (bp->b_qindex != QUEUE_NONE)
		panic("bqrelse: free buffer onto another queue???");
	if (bp->b_flags & B_DELWRI) {
		bp->b_qindex = QUEUE_DIRTY;
		TAILQ_INSERT_TAIL(&bufqueues[QUEUE_DIRTY], bp, b_freelist);
	} else {
		struct bufobj *bo = bp->b_bufobj;
		if (bo != nullptr)
			BO_LOCK(bo);
		if (vm_page_count_severe() && !(bp->b_objflags & BV_BKGRDINPROG)) {
			if (bo != nullptr)
				BO_UNLOCK(bo);
			// brelse takes bqlock itself, so it must be dropped before the call.
			mtx_unlock(&bqlock);
			brelse(bp);
			return;
		}
		if (bo != nullptr)
			BO_UNLOCK(bo);
		bp->b_qindex = QUEUE_CLEAN;
		TAILQ_INSERT_TAIL(&bufqueues[QUEUE_CLEAN], bp, b_freelist);
	}
	mtx_unlock(&bqlock);

	if ((bp->b_flags & B_INVAL) || !(bp->b_flags & B_DELWRI)) {
		numfreebuffers++;
		bufcountwakeup();
	}
	if (bp->b_bufsize && !(bp->b_flags & B_DELWRI))
		bufspacewakeup();

	bp->b_flags &= ~(B_ASYNC | B_NOCACHE | B_AGE | B_RELBUF);
	if ((bp->b_flags & B_DELWRI) == 0 && (bp->b_listflags & BX_VNDIRTY))
		panic("bqrelse: not dirty");
	BUF_UNLOCK(bp);
}

// ---- Finding and recycling buffers -----------------------------------------

static struct buf *getnewbuf(int slpflag, int slptimeo, int size, int maxsize)
{
	struct buf *bp, *nbp;
	int defrag = 0;
	int nqindex;

	++getnewbufcalls;
	// The decrement cancels the increment on the first pass, so only real restarts are counted.
	--getnewbufrestarts;
restart:
	++getnewbufrestarts;

	mtx_lock(&bqlock);
	// Order of preference: headers that still own an address range, then clean buffers once
	// bufspace has reached lobufspace, then bare headers if another maxsize bytes stay under
	// hibufspace.
	nqindex = QUEUE_EMPTYKVA;
	nbp = TAILQ_FIRST(&bufqueues[QUEUE_EMPTYKVA]);
	if (nbp == nullptr) {
		if (defrag || bufspace >= lobufspace) {
			nqindex = QUEUE_CLEAN;
			nbp = TAILQ_FIRST(&bufqueues[QUEUE_CLEAN]);
		}
		if (nbp == nullptr && defrag == 0 && bufspace + maxsize < hibufspace) {
			nqindex = QUEUE_EMPTY;
			nbp = TAILQ_FIRST(&bufqueues[QUEUE_EMPTY]);
		}
	}

	while ((bp = nbp) != nullptr) {
		int qindex = nqindex;

		// The successor is chosen now, because bp may leave its queue below. At the end of one
		// queue the search moves on from EMPTY to EMPTYKVA to CLEAN; qindex remembers where bp
		// itself came from.
		if ((nbp = TAILQ_NEXT(bp, b_freelist)) == nullptr) {
			switch (qindex) {
			case QUEUE_EMPTY:
				nqindex = QUEUE_EMPTYKVA;
				if ((nbp = TAILQ_FIRST(&bufqueues[QUEUE_EMPTYKVA])))
					break;
				[[fallthrough]];
			case QUEUE_EMPTYKVA:
				nqindex = QUEUE_CLEAN;
				if ((nbp = TAILQ_FIRST(&bufqueues[QUEUE_CLEAN])))
					break;
				[[fallthrough]];
			case QUEUE_CLEAN:
				break;
			}
		}
		if (defrag > 0 && bp->b_kvasize == 0) {
			printf("Warning: defrag empty buffer %p\n", bp);
			continue;
		}
		if (buf_trylock(bp) != 0)
			continue;
		if (bp->b_vp != nullptr) {
			BO_LOCK(bp->b_bufobj);
			if (bp->b_objflags & BV_BKGRDINPROG) {
				BO_UNLOCK(bp->b_bufobj);
				BUF_UNLOCK(bp);
				continue;
			}
			BO_UNLOCK(bp->b_bufobj);
		}
		bremfreel(bp);
		mtx_unlock(&bqlock);

		if (qindex == QUEUE_CLEAN) {
			if (bp->b_flags & B_VMIO) {
				// With B_ASYNC clear, vfs_vmio_release may free invalid pages straight away.
				bp->b_flags &= ~B_ASYNC;
				vfs_vmio_release(bp);
			}
			if (bp->b_vp != nullptr)
				brelvp(bp);
		}
		release_creds(bp);
		if (!LIST_EMPTY(&bp->b_dep))
			deps_fatal(bp);
		if (bp->b_objflags & BV_BKGRDINPROG)
			panic("losing buffer 3");

		if (bp->b_bufsize)
			allocbuf(bp, 0);

		// The buffer is locked, off the queues and has no vnode, so its old identity can be wiped.
		// b_kvabase and b_kvasize are kept, since the range may be reused.
		bp->b_flags = 0;
		bp->b_ioflags = 0;
		bp->b_listflags = 0;
		bp->b_objflags = 0;
		bp->b_vp = nullptr;
		bp->b_blkno = bp->b_lblkno = 0;
		bp->b_offset = -1;
		bp->b_iodone = nullptr;
		bp->b_error = 0;
		bp->b_resid = 0;
		bp->b_bcount = 0;
		bp->b_npages = 0;
		bp->b_dirtyoff = bp->b_dirtyend = 0;
		bp->b_bufobj = nullptr;
		LIST_INIT(&bp->b_dep);

		// After a failed search for address space, each buffer met gives its range back. It
		// returns to QUEUE_EMPTY, and the scan starts over with more free space in the map.
		if (defrag) {
			bp->b_flags |= B_INVAL;
			bfreekva(bp);
			brelse(bp);
			defrag = 0;
			goto restart;
		}
		// Waiters on the old identity must see that it changed.
		if (qindex == QUEUE_CLEAN && lockwaiters(&bp->b_lock) > 0) {
			bp->b_flags |= B_INVAL;
			bfreekva(bp);
			brelse(bp);
			goto restart;
		}
		// Reaching hibufspace starts the flushing, and it stops only below lobufspace. In between,
		// buffers that own a range surrender it, which keeps usage from hovering at the limit.
		if (bufspace >= hibufspace)
			flushingbufs = 1;
		if (flushingbufs && bp->b_kvasize != 0) {
			bp->b_flags |= B_INVAL;
			bfreekva(bp);
			brelse(bp);
			goto restart;
		}
		if (bufspace < lobufspace)
			flushingbufs = 0;

		maxsize = (maxsize + BKVASIZE - 1) & ~(BKVASIZE - 1);
		// A range of exactly the right size is reused as it is. Otherwise the old one is freed
		// first, so that its space can serve the new search.
		if (maxsize != bp->b_kvasize) {
			vm_offset_t addr = 0;
			bfreekva(bp);
			vm_map_lock(buffer_map);
			if (vm_map_findspace(buffer_map, vm_map_min(buffer_map),
			    (vm_size_t)maxsize, &addr)) {
				// No contiguous range: free some and try again.
				vm_map_unlock(buffer_map);
				bufdefragcnt++;
				defrag = 1;
				bp->b_flags |= B_INVAL;
				brelse(bp);
				goto restart;
			}
			vm_map_insert(buffer_map, nullptr, 0, addr, addr + (vm_offset_t)maxsize,
			    VM_PROT_ALL, VM_PROT_ALL, MI_NOFAULT);
			vm_map_unlock(buffer_map);
			bp->b_kvabase = (caddr_t)addr;
			bp->b_kvasize = maxsize;
			bufspace += bp->b_kvasize;
			++bufreusecnt;
		}
		bp->b_saveaddr = bp->b_kvabase;
		bp->b_data = (caddr_t)bp->b_saveaddr;
		(void)size;
		return bp;
	}

	// Nothing to take: wait, and let the caller retry.
	int flags;
	const char *waitmsg;
	if (defrag) {
		flags = VFS_BIO_NEED_BUFSPACE;
		waitmsg = "nbufkv";
	} else if (bufspace >= hibufspace) {
		waitmsg = "nbufbs";
		flags = VFS_BIO_NEED_BUFSPACE;
	} else {
		waitmsg = "newbuf";
		flags = VFS_BIO_NEED_ANY;
	}
	mtx_lock(&nblock);
	// The bit is set before bqlock is dropped. A buffer released in the gap then clears it, and
	// the loop below does not sleep through that wakeup.
	needsbuffer |= flags;
	mtx_unlock(&nblock);
	mtx_unlock(&bqlock);
	bd_wakeup(1);
	mtx_lock(&nblock);
	while (needsbuffer & flags) {
		if (msleep(&needsbuffer, &nblock, PRIBUF | slpflag, waitmsg, slptimeo))
			break;
	}
	mtx_unlock(&nblock);
	return nullptr;
}

extern "C" struct buf *incore(struct bufobj *bo, int64_t blkno)
{
	BO_LOCK(bo);
	// The buffer is returned unlocked, so the pointer only says that the block was cached at that
	// moment; it may be recycled at once.
	struct buf *bp = gbincore(bo, blkno);
	BO_UNLOCK(bo);
	return bp;
}

extern "C" int inmem(struct vnode *vp, int64_t blkno)
{
	if (incore(&vp->v_bufobj, blkno))
		return 1;
	if (vp->v_mount == nullptr)
		return 0;
	vm_object_t obj = vp->v_object;
	if (obj == nullptr)
		return 0;
	int size = (int)vp->v_mount->mnt_stat.f_iosize;
	// Without a buffer, the block still counts as in memory if valid pages of the file cover it.
	// For block 3 with 16384-byte blocks the loop checks four pages from offset 49152.
	int tinc = size > PAGE_SIZE ? PAGE_SIZE : size;
	VM_OBJECT_LOCK(obj);
	for (int toff = 0; toff < size; toff += tinc) {
		int64_t off = blkno * size + toff;
		vm_page_t m = vm_page_lookup(obj, (vm_pindex_t)(off >> PAGE_SHIFT));
		if (m == nullptr)
			goto notinmem;
		int t = tinc;
		if (t > PAGE_SIZE - page_off(off))
			t = PAGE_SIZE - page_off(off);
		if (!vm_page_is_valid(m, page_off(off), t))
			goto notinmem;
	}
	VM_OBJECT_UNLOCK(obj);
	return 1;
notinmem:
	VM_OBJECT_UNLOCK(obj);
	return 0;
}

extern "C" struct buf *getblk(struct vnode *vp, int64_t blkno, int size, int slpflag,
			      int slptimeo, int flags)
{
	// Returns the block's buffer locked, with B_CACHE telling whether its contents are valid. Null
	// means an impossible size, a miss under GB_NOCREAT, a lock or wait that failed, or the idle
	// thread finding no free buffers.
	struct buf *bp;
	struct bufobj *bo = &vp->v_bufobj;
	int error;

	// Sizes come from disk: refuse what no buffer can hold.
	if (size > MAXBSIZE) {
		printf("getblk: size(%d) > MAXBSIZE(%d)\n", size, MAXBSIZE);
		return nullptr;
	}
	if (size < 0) {
		printf("getblk: size(%d) < 0\n", size);
		return nullptr;
	}
loop:
	if (numfreebuffers == 0) {
		if (on_idle_thread())
			return nullptr;
		mtx_lock(&nblock);
		needsbuffer |= VFS_BIO_NEED_ANY;
		mtx_unlock(&nblock);
	}

	BO_LOCK(bo);
	bp = gbincore(bo, blkno);
	if (bp != nullptr) {
		// LK_SLEEPFAIL makes the request fail with ENOLCK if it had to sleep, since the buffer may
		// belong to another block by then and must be looked up again. LK_INTERLOCK lets lockmgr
		// drop the bufobj lock.
		int lockflags = LK_EXCLUSIVE | LK_SLEEPFAIL | LK_INTERLOCK;
		if (flags & GB_LOCK_NOWAIT)
			lockflags |= LK_NOWAIT;
		error = buf_timelock(bp, lockflags, bo->bo_mtx, "getblk", slpflag, slptimeo);
		if (error == ENOLCK)
			goto loop;
		if (error)
			return nullptr;

		if (bp->b_flags & B_INVAL)
			bp->b_flags &= ~B_CACHE;
		else if ((bp->b_flags & (B_VMIO | B_INVAL)) == 0)
			bp->b_flags |= B_CACHE;
		bremfree(bp);

		if (bp->b_bcount != size) {
			// File pages can be resized in place while the address range is large enough. Any
			// other mismatch gets rid of the buffer and builds a new one in the next round.
			if ((bp->b_flags & B_VMIO) == 0 || size > bp->b_kvasize) {
				if (bp->b_flags & B_DELWRI) {
					// B_NOCACHE makes the release after the write throw the buffer away, so the
					// lookup that follows does not find the old size again.
					bp->b_flags |= B_NOCACHE;
					bp->b_bufobj->bo_ops->bop_write(bp);
				} else if (LIST_EMPTY(&bp->b_dep)) {
					bp->b_flags |= B_RELBUF;
					brelse(bp);
				} else {
					bp->b_flags |= B_NOCACHE;
					bp->b_bufobj->bo_ops->bop_write(bp);
				}
				goto loop;
			}
			allocbuf(bp, size);
		}
		if ((bp->b_flags & (B_DELWRI | B_CACHE)) == B_DELWRI) {
			// Dirty but not wholly valid: write it before reading over it.
			bp->b_flags |= B_NOCACHE;
			bp->b_bufobj->bo_ops->bop_write(bp);
			goto loop;
		}
		bp->b_flags &= ~B_DONE;
		return bp;
	}

	BO_UNLOCK(bo);
	if (flags & GB_NOCREAT)
		return nullptr;
	int bsize = bo->bo_bsize;
	int64_t offset = blkno * bsize;
	bool vmio = vp->v_object != nullptr;
	// The range must also hold the lead-in before an unaligned start: block 5 of 512 bytes lies at
	// 2560, so an 8192-byte buffer needs 10752.
	int maxsize = size + (vmio ? page_off(offset) : 0);
	if (maxsize < bsize)
		maxsize = bsize;

	bp = getnewbuf(slpflag, slptimeo, size, maxsize);
	if (bp == nullptr) {
		// A caller that gave a timeout or signal flag gets null back and decides for itself; the
		// others keep trying.
		if (slpflag || slptimeo)
			return nullptr;
		goto loop;
	}

	// Another thread may have made the block while we slept.
	BO_LOCK(bo);
	if (gbincore(bo, blkno)) {
		BO_UNLOCK(bo);
		bp->b_flags |= B_INVAL;
		brelse(bp);
		goto loop;
	}
	bp->b_blkno = bp->b_lblkno = blkno;
	bp->b_offset = offset;
	// The buffer is entered under the same hold of the bufobj lock as the check above, which keeps
	// two buffers from being made for one block.
	bgetvp(vp, bp);
	BO_UNLOCK(bo);

	if (vmio) {
		bp->b_flags |= B_VMIO;
	} else {
		bp->b_flags &= ~B_VMIO;
	}
	// A new buffer can come back already valid: for file pages, allocbuf sets B_CACHE if the pages
	// it finds cover the whole size.
	allocbuf(bp, size);
	bp->b_flags &= ~B_DONE;
	return bp;
}

extern "C" struct buf *geteblk(int size)
{
	struct buf *bp;
	int maxsize = (size + BKVASIZE - 1) & ~(BKVASIZE - 1);
	// Insists until a buffer turns up. It belongs to no vnode and is marked B_INVAL, so releasing
	// it discards the contents.
	while ((bp = getnewbuf(0, 0, size, maxsize)) == nullptr)
		continue;
	allocbuf(bp, size);
	bp->b_flags |= B_INVAL;
	return bp;
}

static void start_read(struct buf *bp, struct ucred *cred, bool async)
{
	count_io(true);
	if (async)
		bp->b_flags |= B_ASYNC;
	bp->b_iocmd = BIO_READ;
	bp->b_flags &= ~B_INVAL;
	bp->b_ioflags &= ~BIO_ERROR;
	if (bp->b_rcred == nullptr && cred != NOCRED && &crhold != nullptr)
		bp->b_rcred = crhold(cred);
	vfs_busy_pages(bp, 0);
	// The lock is handed over before the I/O starts, because completion may run in another thread
	// and release the buffer before the strategy call returns.
	if (async)
		buf_kernproc(bp);
	bp->b_iooffset = bp->b_blkno * DEV_BSIZE;
	bp->b_bufobj->bo_ops->bop_strategy(bp->b_bufobj, bp);
}

extern "C" int breadn(struct vnode *vp, int64_t blkno, int size, int64_t *rablkno,
		      int *rabsize, int cnt, struct ucred *cred, struct buf **bpp)
{
	// Starts the wanted block first, then the read-ahead blocks, and only then waits, so the
	// transfers overlap. On an I/O error the locked buffer is still in *bpp for the caller to
	// release.
	struct buf *bp = getblk(vp, blkno, size, 0, 0, 0);
	*bpp = bp;
	if (bp == nullptr)
		return EINVAL;   // a size no buffer can hold

	bool readwait = false;
	if ((bp->b_flags & B_CACHE) == 0) {
		start_read(bp, cred, false);
		readwait = true;
	}
	for (int i = 0; i < cnt; i++, rablkno++, rabsize++) {
		if (inmem(vp, *rablkno))
			continue;
		struct buf *rabp = getblk(vp, *rablkno, *rabsize, 0, 0, 0);
		// Read-ahead is optional: a block that gets no buffer is skipped without an error. Those
		// started are released by bufdone.
		if (rabp == nullptr)
			continue;
		if ((rabp->b_flags & B_CACHE) == 0)
			start_read(rabp, cred, true);
		else
			brelse(rabp);
	}
	if (readwait)
		return bufwait(bp);
	return 0;
}

extern "C" int bread(struct vnode *vp, int64_t blkno, int size, struct ucred *cred,
		     struct buf **bpp)
{
	return breadn(vp, blkno, size, nullptr, nullptr, 0, cred, bpp);
}

// ---- Writes ---------------------------------------------------------------

extern "C" int bufwrite(struct buf *bp)
{
	if (bp->b_flags & B_INVAL) {
		// An invalid buffer has nothing worth writing, so it is released and success is returned.
		brelse(bp);
		return 0;
	}
	uint32_t oldflags = bp->b_flags;
	if (BUF_REFCNT(bp) == 0 && !panicking())
		panic("bufwrite: buffer is not busy???");

	// The buffer becomes clean before the I/O starts. A failed write is made dirty again by
	// brelse.
	bundirty(bp);
	bp->b_flags &= ~B_DONE;
	bp->b_ioflags &= ~BIO_ERROR;
	bp->b_flags |= B_CACHE;
	bp->b_iocmd = BIO_WRITE;

	// Counts a write in progress on the bufobj; bufdone drops it. bufobj_wwait depends on the two
	// staying paired.
	bufobj_wref(bp->b_bufobj);
	vfs_busy_pages(bp, 1);

	bp->b_runningbufspace = bp->b_bufsize;
	runningbufspace += bp->b_runningbufspace;
	count_io(false);

	if (oldflags & B_ASYNC) {
		buf_kernproc(bp);
		bp->b_iooffset = bp->b_blkno * DEV_BSIZE;
		bp->b_bufobj->bo_ops->bop_strategy(bp->b_bufobj, bp);
		// Nothing reads bp after the strategy call here, since an asynchronous write may already
		// have finished and released it.
		if (curthread == nullptr || (curthread->td_pflags & TDP_NORUNNINGBUF) == 0)
			waitrunningbufspace();
		return 0;
	}
	bp->b_iooffset = bp->b_blkno * DEV_BSIZE;
	bp->b_bufobj->bo_ops->bop_strategy(bp->b_bufobj, bp);
	int rtval = bufwait(bp);
	brelse(bp);
	return rtval;
}

extern "C" int bwrite(struct buf *bp)
{
	return bp->b_bufobj->bo_ops->bop_write(bp);
}

extern "C" int bawrite(struct buf *bp)
{
	bp->b_flags |= B_ASYNC;
	return bp->b_bufobj->bo_ops->bop_write(bp);
}

extern "C" void bdirty(struct buf *bp)
{
	bp->b_flags &= ~B_RELBUF;
	bp->b_iocmd = BIO_WRITE;
	// Only the change from clean to dirty moves the buffer between the vnode's lists and raises
	// the count, so repeated calls are harmless.
	if ((bp->b_flags & B_DELWRI) == 0) {
		bp->b_flags |= B_DELWRI;
		reassignbuf(bp);
		++numdirtybuffers;
		bd_wakeup((lodirtybuffers + hidirtybuffers) / 2);
	}
}

extern "C" void bundirty(struct buf *bp)
{
	if (bp->b_flags & B_DELWRI) {
		bp->b_flags &= ~B_DELWRI;
		reassignbuf(bp);
		--numdirtybuffers;
		numdirtywakeup(lodirtybuffers);
	}
	bp->b_flags &= ~B_DEFERRED;
}

extern "C" void bdwrite(struct buf *bp)
{
	struct thread *td = curthread;
	if (bp->b_flags & B_INVAL) {
		brelse(bp);
		return;
	}

	// A heavy writer flushes its own dirty buffers.
	struct bufobj *bo = bp->b_bufobj;
	// The flush below can write buffers and so come back into bdwrite. The thread flag stops that
	// from nesting.
	if (td->td_pflags & (TDP_COWINPROGRESS | TDP_INBDFLUSH)) {
		recursiveflushes++;
	} else {
		td->td_pflags |= TDP_INBDFLUSH;
		BO_LOCK(bo);
		// With dirtybufthresh at 351, a vnode with more than 361 dirty buffers is synced as a
		// whole, while one with 352 to 361 has a single buffer pushed out.
		if (bo->bo_dirty.bv_cnt > dirtybufthresh + 10) {
			BO_UNLOCK(bo);
			(void)VOP_FSYNC(bp->b_vp, 2, td);
			altbufferflushes++;
		} else if (bo->bo_dirty.bv_cnt > dirtybufthresh) {
			struct buf *nbp;
			TAILQ_FOREACH(nbp, &bo->bo_dirty.bv_hd, b_bolink) {
				if ((nbp->b_objflags & BV_BKGRDINPROG) || buf_trylock(nbp) != 0)
					continue;
				if (bp == nbp)
					panic("bdwrite: found ourselves");
				BO_UNLOCK(bo);
				if (bioops.count_dependencies == nullptr || bioops.count_dependencies(nbp, 0) == 0) {
					if (nbp->b_flags & B_CLUSTEROK) {
						vfs_bio_awrite(nbp);
					} else {
						bremfree(nbp);
						bawrite(nbp);
					}
					dirtybufferflushes++;
					BO_LOCK(bo);
					// One write per call is enough, and the list may have changed while its lock
					// was dropped, so the walk cannot go on.
					break;
				}
				BO_LOCK(bo);
				BUF_UNLOCK(nbp);
			}
			BO_UNLOCK(bo);
		} else {
			BO_UNLOCK(bo);
		}
		td->td_pflags &= ~TDP_INBDFLUSH;
	}

	bdirty(bp);
	bp->b_flags |= B_CACHE;

	// Map the block now, so later cluster writes need not.
	if (bp->b_vp->v_type != VCHR && bp->b_lblkno == bp->b_blkno)
		(void)VOP_BMAP(bp->b_vp, bp->b_lblkno, nullptr, &bp->b_blkno, nullptr, nullptr);

	// Order matters: the dirty range is gathered from the pages first, then the pages are marked
	// clean, and only then is the buffer released. After bqrelse it belongs to others.
	vfs_setdirty(bp);
	vfs_clean_pages(bp);
	bqrelse(bp);

	bd_wakeup((lodirtybuffers + hidirtybuffers) / 2);
}

static int vfs_bio_clcheck(struct vnode *vp, int size, int64_t lblkno, int64_t blkno)
{
	struct buf *bpa = gbincore(&vp->v_bufobj, lblkno);
	int match = 0;
	if (bpa == nullptr || buf_trylock(bpa) != 0)
		return 0;
	// A neighbour joins a cluster only if it is dirty, valid, allowed to cluster, of full block
	// size, already mapped to a disk address, and at exactly the address expected. One locked by
	// somebody else does not match.
	if ((bpa->b_flags & (B_DELWRI | B_CLUSTEROK | B_INVAL)) == (B_DELWRI | B_CLUSTEROK) &&
	    bpa->b_bufsize == size && bpa->b_blkno != bpa->b_lblkno &&
	    bpa->b_blkno == blkno)
		match = 1;
	BUF_UNLOCK(bpa);
	return match;
}

extern "C" int vfs_bio_awrite(struct buf *bp)
{
	struct vnode *vp = bp->b_vp;
	int64_t lblkno = bp->b_lblkno;

	if (vp->v_type == VREG && vp->v_mount != nullptr &&
	    (bp->b_flags & (B_CLUSTEROK | B_INVAL)) == B_CLUSTEROK) {
		int size = (int)vp->v_mount->mnt_stat.f_iosize;
		int maxcl = MAXPHYS / size;
		int i, j;
		mtx_lock(&vp->v_interlock);
		// i counts this buffer plus the matches after it, and j the matches before it. With two
		// after and one before, i is 3 and j is 1, so four blocks starting at lblkno - 1 are
		// written. On disk, neighbours of 16384 bytes are 32 sectors of 512 apart.
		for (i = 1; i < maxcl; i++)
			if (vfs_bio_clcheck(vp, size, lblkno + i,
			    bp->b_blkno + ((int64_t)i * size) / DEV_BSIZE) == 0)
				break;
		for (j = 1; i + j <= maxcl && j <= lblkno; j++)
			if (vfs_bio_clcheck(vp, size, lblkno - j,
			    bp->b_blkno - ((int64_t)j * size) / DEV_BSIZE) == 0)
				break;
		mtx_unlock(&vp->v_interlock);
		--j;
		int ncl = i + j;
		if (ncl != 1) {
			// cluster_wbuild is given block numbers rather than this buffer, so the lock is let go
			// first.
			BUF_UNLOCK(bp);
			return cluster_wbuild(vp, size, lblkno - j, ncl);
		}
	}
	bremfree(bp);
	bp->b_flags |= B_ASYNC;
	int nwritten = (int)bp->b_bufsize;
	(void)bp->b_bufobj->bo_ops->bop_write(bp);
	return nwritten;
}

extern "C" void waitrunningbufspace(void)
{
	mtx_lock(&rbreqlock);
	// Writers stop above hirunningspace and are woken only once the total is down to
	// lorunningspace, by default from 1 MB to 512 KB. The gap avoids a wakeup for each finished
	// write.
	while (runningbufspace > hirunningspace) {
		++runningbufreq;
		msleep(&runningbufreq, &rbreqlock, PVM, "wdrain", 0);
	}
	mtx_unlock(&rbreqlock);
}

extern "C" void runningbufwakeup(struct buf *bp)
{
	if (bp->b_runningbufspace) {
		runningbufspace -= bp->b_runningbufspace;
		// Zeroing the charge makes a second call for the same write do nothing.
		bp->b_runningbufspace = 0;
		mtx_lock(&rbreqlock);
		if (runningbufreq && runningbufspace <= lorunningspace) {
			runningbufreq = 0;
			wakeup(&runningbufreq);
		}
		mtx_unlock(&rbreqlock);
	}
}

extern "C" void bwillwrite(void)
{
	// Before the headers exist nothing is dirty to wait for.
	if (buf != nullptr && numdirtybuffers >= hidirtybuffers) {
		mtx_lock(&nblock);
		// Holding nblock from the test to the sleep keeps the wakeup from slipping in between, as
		// the waking side takes the same lock. The count is tested again after each wakeup.
		while (numdirtybuffers >= hidirtybuffers) {
			bd_wakeup(1);
			needsbuffer |= VFS_BIO_NEED_DIRTYFLUSH;
			msleep(&needsbuffer, &nblock, PRIBUF, "flswai", 0);
		}
		mtx_unlock(&nblock);
	}
}

extern "C" void bufobj_wrefl(struct bufobj *bo)
{
	// For callers that already hold the bufobj lock; bufobj_wref takes it itself.
	bo->bo_numoutput++;
}

extern "C" void bufobj_wref(struct bufobj *bo)
{
	BO_LOCK(bo);
	bo->bo_numoutput++;
	BO_UNLOCK(bo);
}

extern "C" void bufobj_wdrop(struct bufobj *bo)
{
	BO_LOCK(bo);
	KASSERT(bo->bo_numoutput > 0, ("bufobj_wdrop non-positive count"));
	if ((--bo->bo_numoutput == 0) && (bo->bo_flag & BO_WWAIT)) {
		bo->bo_flag &= ~BO_WWAIT;
		wakeup(&bo->bo_numoutput);
	}
	BO_UNLOCK(bo);
}

extern "C" int bufobj_wwait(struct bufobj *bo, int slpflag, int timeo)
{
	int error = 0;
	// The caller holds the bufobj lock, which msleep gives up while sleeping. A signal or timeout
	// ends the wait with an error and writes still in progress.
	while (bo->bo_numoutput) {
		bo->bo_flag |= BO_WWAIT;
		error = msleep(&bo->bo_numoutput, bo->bo_mtx, slpflag | (PRIBIO + 1),
		    "bo_wwait", timeo);
		if (error)
			break;
	}
	return error;
}

// ---- The buffer daemon ------------------------------------------------------

extern "C" int flushbufqueues(int flushdeps)
{
	struct thread *td = curthread;
	struct buf sentinel;
	struct buf *bp;
	int hasdeps;
	int flushed = 0;
	// Aims to bring the count down to lodirtybuffers: 300 dirty with a low mark of 195 gives 105
	// writes, or 52 in the pass for buffers with dependencies.
	int target = numdirtybuffers - lodirtybuffers;
	if (flushdeps && target > 2)
		target /= 2;

	bzero(&sentinel, sizeof(sentinel));
	// A dummy buffer marks the end of the pass. Each buffer examined is moved behind it, so once
	// it reaches the head the whole queue has been seen. It lives on this stack and must be
	// unlinked before returning.
	sentinel.b_qindex = QUEUE_DIRTY;
	mtx_lock(&bqlock);
	TAILQ_INSERT_TAIL(&bufqueues[QUEUE_DIRTY], &sentinel, b_freelist);
	while (flushed < target) {
		bp = TAILQ_FIRST(&bufqueues[QUEUE_DIRTY]);
		if (bp == &sentinel)
			break;
		TAILQ_REMOVE(&bufqueues[QUEUE_DIRTY], bp, b_freelist);
		TAILQ_INSERT_TAIL(&bufqueues[QUEUE_DIRTY], bp, b_freelist);

		if (buf_trylock(bp) != 0)
			continue;
		BO_LOCK(bp->b_bufobj);
		if ((bp->b_objflags & BV_BKGRDINPROG) || (bp->b_flags & B_DELWRI) == 0) {
			BO_UNLOCK(bp->b_bufobj);
			BUF_UNLOCK(bp);
			continue;
		}
		BO_UNLOCK(bp->b_bufobj);
		if (bp->b_flags & B_INVAL) {
			bremfreel(bp);
			mtx_unlock(&bqlock);
			brelse(bp);
			flushed++;
			numdirtywakeup((lodirtybuffers + hidirtybuffers) / 2);
			mtx_lock(&bqlock);
			continue;
		}
		hasdeps = 0;
		if (!LIST_EMPTY(&bp->b_dep) && bioops.count_dependencies != nullptr &&
		    bioops.count_dependencies(bp, 0)) {
			// The first pass leaves these alone, since writing them may need changes rolled back.
			// buf_daemon asks for them only when nothing else could be flushed.
			if (flushdeps == 0) {
				BUF_UNLOCK(bp);
				continue;
			}
			hasdeps = 1;
		}
		struct vnode *vp = bp->b_vp;
		struct mount *mp;
		// Neither this call nor the vnode lock below may sleep, because bqlock and a buffer lock
		// are held. A buffer that cannot be had now is passed over.
		if (vn_start_write(vp, &mp, VW_NOWAIT) != 0) {
			BUF_UNLOCK(bp);
			continue;
		}
		if (vn_lock(vp, LK_EXCLUSIVE | LK_NOWAIT, td) == 0) {
			mtx_unlock(&bqlock);
			vfs_bio_awrite(bp);
			vn_finished_write(mp);
			VOP_UNLOCK(vp, 0, td);
			flushwithdeps += hasdeps;
			flushed++;
			// The brake is applied only after the vnode is unlocked, so the daemon does not sleep
			// on it while holding up others.
			waitrunningbufspace();
			numdirtywakeup((lodirtybuffers + hidirtybuffers) / 2);
			mtx_lock(&bqlock);
			continue;
		}
		vn_finished_write(mp);
		BUF_UNLOCK(bp);
	}
	TAILQ_REMOVE(&bufqueues[QUEUE_DIRTY], &sentinel, b_freelist);
	mtx_unlock(&bqlock);
	return flushed;
}

extern "C" void buf_daemon(void)
{
	mtx_lock(&Giant);
	EVENTHANDLER_REGISTER(shutdown_pre_sync, kproc_shutdown, bufdaemonproc,
	    SHUTDOWN_PRI_LAST);
	curthread->td_pflags |= TDP_NORUNNINGBUF;
	mtx_lock(&bdlock);
	for (;;) {
		bd_request = 0;
		mtx_unlock(&bdlock);
		kthread_suspend_check(bufdaemonproc);
		while (numdirtybuffers > lodirtybuffers) {
			if (flushbufqueues(0) == 0) {
				// Only buffers with dependencies are left.
				flushbufqueues(1);
				break;
			}
			uio_yield();
		}
		mtx_lock(&bdlock);
		// The count is tested under bdlock, which bd_wakeup also takes, so a request made in
		// between is not lost. With the target met the daemon sleeps up to a second, otherwise a
		// tenth.
		if (numdirtybuffers <= lodirtybuffers) {
			bd_request = 0;
			msleep(&bd_request, &bdlock, PVM, "psleep", hz);
		} else {
			msleep(&bd_request, &bdlock, PVM, "qsleep", hz / 10);
		}
	}
}

#ifndef HOST_TEST
static struct kproc_desc buf_kp = {"bufdaemon", buf_daemon, &bufdaemonproc};
SYSINIT(bufdaemon, (enum sysinit_sub_id)0xea00000, SI_ORDER_FIRST, kproc_start, &buf_kp);
#endif

// ---- Waiting for and completing I/O ----------------------------------------

extern "C" void biodone(struct bio *bp)
{
	mtx_lock(&bdonelock);
	bp->bio_flags |= BIO_DONE;
	// The callback is fetched under the lock and called after it is dropped. It may destroy the
	// bio, so nothing may touch bp once it has run. Without a callback, a sleeper in biowait is
	// woken instead.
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
	// A specific error code wins over the bare error flag, which is reported as EIO.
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
	// Statistics are closed before biodone, since the bio may be gone once that returns.
	if (stat != nullptr)
		devstat_end_transaction_bio(stat, bp);
	biodone(bp);
}

extern "C" void bdone(struct buf *bp)
{
	mtx_lock(&bdonelock);
	// The flag is set under the lock bwait holds while testing it, so a waiter cannot miss the
	// wakeup.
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

extern "C" int bufwait(struct buf *bp)
{
	if (bp->b_iocmd == BIO_READ)
		bwait(bp, PRIBIO, "biord");
	else
		bwait(bp, PRIBIO, "biowr");
	// The interruption is reported once: the flag is cleared as it is returned.
	if (bp->b_flags & B_EINTR) {
		bp->b_flags &= ~B_EINTR;
		return EINTR;
	}
	if (bp->b_ioflags & BIO_ERROR)
		return bp->b_error ? bp->b_error : EIO;
	return 0;
}

static void bufdone_pages(struct buf *bp)
{
	vm_object_t obj = bp->b_bufobj->bo_object;
	struct vnode *vp = bp->b_vp;
	int64_t foff = bp->b_offset;
	KASSERT(foff != -1, ("bufdone: no buffer offset"));
	VM_OBJECT_LOCK(obj);
	// Only bytes really transferred make pages valid. With a count of 8192 and 4096 left over, the
	// first page is marked and the second, with resid 0, is not.
	int iosize = (int)(bp->b_bcount - bp->b_resid);
	if (bp->b_iocmd == BIO_READ && !(bp->b_flags & (B_INVAL | B_NOCACHE)) &&
	    !(bp->b_ioflags & BIO_ERROR))
		bp->b_flags |= B_CACHE;
	mtx_lock(&vm_page_queue_mtx);
	for (int i = 0; i < bp->b_npages; i++) {
		int resid = (int)(((foff + PAGE_SIZE) & ~(int64_t)PAGE_MASK) - foff);
		if (resid > iosize)
			resid = iosize;
		vm_page_t m = bp->b_pages[i];
		if (bogus(m)) {
			m = vm_page_lookup(obj, (vm_pindex_t)(foff >> PAGE_SHIFT));
			if (m == nullptr)
				panic("biodone: page disappeared!");
			bp->b_pages[i] = m;
			// This page was valid before the read and its data went to the placeholder, so it is
			// only mapped back and its validity left as it was.
			pmap_qenter(trunc_page((vm_offset_t)bp->b_data), bp->b_pages,
			    bp->b_npages);
		} else if (bp->b_iocmd == BIO_READ && resid > 0) {
			vfs_page_set_valid(bp, foff, i, m);
		}
		// Each page must still carry the busy mark set when the I/O started. Without it the count
		// would drop below zero, so the state is printed and the system stops.
		if (m->busy == 0) {
			printf("biodone: page busy < 0, pindex: %d, foff: 0x(%x,%x), "
			       "resid: %d, index: %d\n", (int)m->pindex,
			       (int)(foff >> 32), (int)(foff & 0xffffffff), resid, i);
			if (!vn_isdisk(vp, nullptr))
				printf(" iosize: %jd, lblkno: %jd, flags: 0x%x, npages: %d\n",
				       (intmax_t)vp->v_mount->mnt_stat.f_iosize,
				       (intmax_t)bp->b_lblkno, (int)bp->b_flags, bp->b_npages);
			else
				printf(" VDEV, lblkno: %jd, flags: 0x%x, npages: %d\n",
				       (intmax_t)bp->b_lblkno, (int)bp->b_flags, bp->b_npages);
			printf(" valid: 0x%lx, dirty: 0x%lx, wired: %d\n", (u_long)m->valid,
			       (u_long)m->dirty, m->wire_count);
			panic("biodone: page busy < 0\n");
		}
		vm_page_io_finish(m);
		vm_object_pip_subtract(obj, 1);
		foff = (foff + PAGE_SIZE) & ~(int64_t)PAGE_MASK;
		iosize -= resid;
	}
	mtx_unlock(&vm_page_queue_mtx);
	vm_object_pip_wakeupn(obj, 0);
	VM_OBJECT_UNLOCK(obj);
}

extern "C" void bufdone(struct buf *bp)
{
	struct bufobj *dropobj = nullptr;

	runningbufwakeup(bp);
	// Saved now because the buffer may be released and given a new identity before the write
	// reference is dropped.
	if (bp->b_iocmd == BIO_WRITE)
		dropobj = bp->b_bufobj;
	if (bp->b_iodone != nullptr) {
		void (*biodone_)(struct buf *) = bp->b_iodone;
		// The callback is used once and is cleared before the call, so it may install another. It
		// takes over the rest of the completion, so page work and release are skipped here.
		bp->b_iodone = nullptr;
		biodone_(bp);
		if (dropobj != nullptr)
			bufobj_wdrop(dropobj);
		return;
	}
	if (!LIST_EMPTY(&bp->b_dep) && bioops.write_complete != nullptr)
		bioops.write_complete(bp);
	if (bp->b_flags & B_VMIO)
		bufdone_pages(bp);

	// Nobody waits for an asynchronous buffer, so it is released here, fully if its contents are
	// unwanted. A synchronous one is only marked done, and the waiter releases it.
	if (bp->b_flags & B_ASYNC) {
		if ((bp->b_flags & (B_NOCACHE | B_INVAL | B_RELBUF)) ||
		    (bp->b_ioflags & BIO_ERROR))
			brelse(bp);
		else
			bqrelse(bp);
	} else {
		bdone(bp);
	}
	if (dropobj != nullptr)
		bufobj_wdrop(dropobj);
}

static void bufdonebio(struct bio *bip)
{
	auto *bp = (struct buf *)bip->bio_caller2;
	// Results are copied out before bufdone, which may wake the waiter or release the buffer at
	// once.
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

	// Exactly one command bit must be set: 2 & 1 is 0 and passes, while 3 & 2 is 2 and panics.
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
	// The reference keeps the driver in place during the call. Null means the device is gone; the
	// buffer is then completed with ENXIO through bufdone, so waiters and write counts are still
	// settled.
	struct cdevsw *csw = dev_refthread(dev);
	if (csw == nullptr) {
		g_destroy_bio(bip);
		bp->b_error = ENXIO;
		bp->b_ioflags = BIO_ERROR;
		bufdone(bp);
		return;
	}
	(*csw->d_strategy)(bip);
	// Uses dev only: the bio and the buffer may both be finished by now.
	dev_relthread(dev);
}

// ---- Raw transfers: the user pages mapped into the buffer's own range -------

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
		// The first page is touched at b_data itself rather than at the start of its page, so the
		// probe stays inside the range the caller gave.
		if (vm_fault_quick(addr >= bp->b_data ? addr : bp->b_data, prot) < 0) {
			mtx_lock(&vm_page_queue_mtx);
			// On a bad address the pages held so far are let go, so a failed call leaves no holds
			// behind.
			for (int i = 0; i < pidx; i++) {
				vm_page_unhold(bp->b_pages[i]);
				bp->b_pages[i] = nullptr;
			}
			mtx_unlock(&vm_page_queue_mtx);
			return -1;
		}
		m = pmap_extract_and_hold(pmap, (vm_offset_t)addr, prot);
		// The page can vanish between the fault and the lookup; faulting it in again is the
		// remedy.
		if (m == nullptr)
			goto retry;
		bp->b_pages[pidx] = m;
	}
	pmap_qenter((vm_offset_t)bp->b_saveaddr, bp->b_pages, pidx);
	caddr_t kva = (caddr_t)bp->b_saveaddr;
	bp->b_npages = pidx;
	// The two pointers trade roles: b_saveaddr held the kernel range and now keeps the user
	// address for vunmapbuf. b_data points into the kernel range at the same offset, so 0x8049234
	// becomes kva + 0x234.
	bp->b_saveaddr = bp->b_data;
	bp->b_data = kva + (((vm_offset_t)bp->b_data) & PAGE_MASK);
	return 0;
}

extern "C" void vunmapbuf(struct buf *bp)
{
	int npages = bp->b_npages;
	// The mapping is removed before the holds are dropped, so it never refers to pages already let
	// go.
	pmap_qremove(trunc_page((vm_offset_t)bp->b_data), npages);
	mtx_lock(&vm_page_queue_mtx);
	for (int pidx = 0; pidx < npages; pidx++)
		vm_page_unhold(bp->b_pages[pidx]);
	mtx_unlock(&vm_page_queue_mtx);
	bp->b_data = (caddr_t)bp->b_saveaddr;
}

// ---- Debugger ---------------------------------------------------------------

static void db_print_buf(struct buf *bp)
{
	db_printf("buf at %p\n", bp);
	db_printf("b_flags = 0x%b\n", (u_int)bp->b_flags, PRINT_BUF_FLAGS);
	db_printf("b_error = %d, b_bufsize = %ld, b_bcount = %ld, b_resid = %ld\n"
		  "b_bufobj = (%p), b_data = %p, b_blkno = %jd\n",
		  bp->b_error, bp->b_bufsize, bp->b_bcount, bp->b_resid,
		  bp->b_bufobj, bp->b_data, (intmax_t)bp->b_blkno);
	if (bp->b_npages) {
		db_printf("b_npages = %d, pages(OBJ, IDX, PA): ", bp->b_npages);
		for (int i = 0; i < bp->b_npages; i++) {
			vm_page_t m = bp->b_pages[i];
			db_printf("(%p, 0x%lx, 0x%lx)", (void *)m->object, (u_long)m->pindex,
				  (u_long)m->phys_addr);
			if ((i + 1) < bp->b_npages)
				db_printf(",");
		}
		db_printf("\n");
	}
	lockmgr_printinfo(&bp->b_lock);
}

DB_SHOW_COMMAND(buffer, db_show_buffer)
{
	if (!have_addr) {
		db_printf("usage: show buffer <addr>\n");
		return;
	}
	db_print_buf((struct buf *)(uintptr_t)(u_int)addr);
}

DB_SHOW_COMMAND(lockedbufs, lockedbufs)
{
	// Walks the header array rather than the queues, because a locked buffer may be on no queue at
	// all.
	for (int i = 0; i < nbuf; i++) {
		struct buf *bp = &buf[i];
		if (lockcount(&bp->b_lock)) {
			db_print_buf(bp);
			db_printf("\n");
		}
	}
}
