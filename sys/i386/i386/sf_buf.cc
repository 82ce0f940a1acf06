// Send-file buffers: a pool of one-page kernel windows, each mapping one
// physical page at a time, found again by page through a hash table.

#include "sys/sf_buf.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "vm/vm.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"
#include "vm/vm_page.h"
#include "i386/include/md_var.h"
#include "i386/include/pmap.h"
#include "i386/include/pmap_consts.h"

extern "C" {
int nsfbufs;
int nsfbufsused;
int nsfbufspeak;
}

// Chains link buffers by page through list_entry. A buffer whose last reference is gone stays on
// its chain with its mapping in place, so it can be on a chain and on the free list at once. Being
// on the free list means ref_count is 0.
static LIST_HEAD(sf_head, sf_buf) *sf_buf_active;
static u_long sf_buf_hashmask;
static TAILQ_HEAD(, sf_buf) sf_buf_freelist;
// Number of threads asleep in sf_buf_alloc; sf_buf_free skips the wakeup when it is 0.
static u_int sf_buf_alloc_want;
static struct mtx sf_buf_lock;

SYSCTL_DECL(_kern_ipc);
SYSCTL_INT(_kern_ipc, OID_AUTO, nsfbufs, CTLFLAG_RDTUN, &nsfbufs, 0,
	   "Maximum number of sendfile(2) sf_bufs available");
SYSCTL_INT(_kern_ipc, OID_AUTO, nsfbufspeak, CTLFLAG_RD, &nsfbufspeak, 0,
	   "Number of sendfile(2) sf_bufs at peak usage");
SYSCTL_INT(_kern_ipc, OID_AUTO, nsfbufsused, CTLFLAG_RD, &nsfbufsused, 0,
	   "Number of sendfile(2) sf_bufs in use");

extern "C" void sf_buf_init(void *)
{
	// With maxusers at 32 the default is 512 + 512 = 1024 buffers; a kern.ipc.nsfbufs tunable
	// replaces it.
	nsfbufs = 512 + 16 * maxusers;
	TUNABLE_INT_FETCH("kern.ipc.nsfbufs", &nsfbufs);
	sf_buf_active = (struct sf_head *)hashinit(nsfbufs, M_TEMP, &sf_buf_hashmask);
	TAILQ_INIT(&sf_buf_freelist);
	vm_offset_t kva = kmem_alloc_nofault(kernel_map, (vm_size_t)nsfbufs * PAGE_SIZE);
	// M_ZERO matters: a null m marks a buffer that has never been on a hash chain.
	auto bufs = (struct sf_buf *)malloc((size_t)nsfbufs * sizeof(struct sf_buf), M_TEMP,
					    M_NOWAIT | M_ZERO);
	// Without the space or the array the pool stays empty: allocators
	// that may not sleep get none.
	if (kva == 0 || bufs == nullptr) {
		printf("sf_buf_init: no space for %d send-file buffers\n", nsfbufs);
		nsfbufs = 0;
	} else {
		for (int i = 0; i < nsfbufs; i++) {
			bufs[i].kva = kva + (vm_offset_t)i * PAGE_SIZE;
			TAILQ_INSERT_TAIL(&sf_buf_freelist, &bufs[i], free_entry);
		}
	}
	sf_buf_alloc_want = 0;
	mtx_init(&sf_buf_lock, "sf_buf", nullptr, MTX_DEF);
}
SYSINIT(sock_sf, SI_SUB_MBUF, SI_ORDER_ANY, sf_buf_init, nullptr);

extern "C" struct sf_buf *sf_buf_alloc(struct vm_page *m, int flags)
{
	// The page's index in vm_page_array picks the chain: with a mask of 1023, page 5000 goes to
	// chain 904.
	struct sf_head *hash_list = &sf_buf_active[(m - vm_page_array) & sf_buf_hashmask];
	struct sf_buf *sf;

	mtx_lock(&sf_buf_lock);
	LIST_FOREACH(sf, hash_list, list_entry) {
		if (sf->m == m) {
			sf->ref_count++;
			// The page was still mapped in an idle buffer, so it is taken off the free list and
			// reused without touching the page table.
			if (sf->ref_count == 1) {
				TAILQ_REMOVE(&sf_buf_freelist, sf, free_entry);
				nsfbufsused++;
				if (nsfbufsused > nsfbufspeak)
					nsfbufspeak = nsfbufsused;
			}
			goto done;
		}
	}
	while ((sf = TAILQ_FIRST(&sf_buf_freelist)) == nullptr) {
		if (flags & SFB_NOWAIT)
			goto done;
		sf_buf_alloc_want++;
		mbstat.sf_allocwait++;
		int error = msleep(&sf_buf_freelist, &sf_buf_lock,
				   (flags & SFB_CATCH) ? PCATCH | PVM : PVM, "sfbufa", 0);
		sf_buf_alloc_want--;
		// The loop condition left sf null, so an interrupted sleep returns null just as SFB_NOWAIT
		// does.
		if (error)
			goto done;
	}
	TAILQ_REMOVE(&sf_buf_freelist, sf, free_entry);
	// The buffer may still be chained under its former page and must leave that chain before m
	// changes.
	if (sf->m != nullptr)
		LIST_REMOVE(sf, list_entry);
	LIST_INSERT_HEAD(hash_list, sf, list_entry);
	sf->ref_count = 1;
	sf->m = m;
	nsfbufsused++;
	if (nsfbufsused > nsfbufspeak)
		nsfbufspeak = nsfbufsused;
	{
		pt_entry_t *ptep = vtopte(sf->kva);
		pt_entry_t opte = *ptep;
		*ptep = (pt_entry_t)VM_PAGE_TO_PHYS(m) | PG_V | PG_RW | (pt_entry_t)pgeflag;
		// The processor can hold a cached translation only if the old entry was valid and
		// accessed; otherwise the flush is skipped.
		if ((opte & (PG_V | PG_A)) == (PG_V | PG_A))
			pmap_invalidate_page(kernel_pmap, sf->kva);
	}
done:
	mtx_unlock(&sf_buf_lock);
	return sf;
}

extern "C" void sf_buf_free(struct sf_buf *sf)
{
	mtx_lock(&sf_buf_lock);
	sf->ref_count--;
	if (sf->ref_count == 0) {
		// Freed buffers join at the tail and are taken from the head, so the longest idle mapping
		// is the first to be replaced.
		TAILQ_INSERT_TAIL(&sf_buf_freelist, sf, free_entry);
		nsfbufsused--;
		if (sf_buf_alloc_want > 0)
			wakeup_one(&sf_buf_freelist);
	}
	mtx_unlock(&sf_buf_lock);
}
