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
