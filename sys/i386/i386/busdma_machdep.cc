// Bus DMA: tags, maps and loads into physical segments; pages a device
// cannot reach are staged through bounce pages of a zone shared by tags
// with compatible limits, and a load that must wait for pages is redone
// from the "vm" software interrupt.

#include "sys/types.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "vm/vm.h"
#include "vm/vm_extern.h"
#include "vm/vm_map.h"
#include "i386/include/bus_dma.h"
#include "i386/include/md_var.h"
#include "i386/include/pmap.h"

// Turns buffers into lists of physical segments that respect a tag's limits, substituting bounce
// pages where a device cannot reach the memory. Tags carry the limits, and maps carry the state of
// one load. The load routines go through _bus_dmamap_load_buffer, which counts and reserves pages
// under bounce_lock and then builds segments; _bus_dmamap_sync copies data to or from the bounce
// pages, and _bus_dmamap_unload gives them back. A waiting load that finds too few pages is
// queued, completed by free_bounce_page and rerun by busdma_swi. init_bounce_pages must have run
// before the first zone or page is made.
#define MAX_BPAGES 512
#ifndef MIN
#define MIN(a, b) ((a) < (b) ? (a) : (b))
#define MAX(a, b) ((a) > (b) ? (a) : (b))
#endif

extern "C" {
int busdma_swi_pending;
int total_bpages;
int busdma_zonecount;
}

// bounce_lock guards the page lists, the page counters and the two map queues. A map moves from
// the waiting list to the callback list once its reservation is complete, and busdma_swi takes it
// from there.
static STAILQ_HEAD(, bounce_zone) bounce_zone_list;
static STAILQ_HEAD(, bus_dmamap) bounce_map_waitinglist;
static STAILQ_HEAD(, bus_dmamap) bounce_map_callbacklist;
static struct mtx bounce_lock;

// Loads of tags that never bounce go through this one map.
static struct bus_dmamap nobounce_dmamap;

SYSCTL_NODE(_hw, OID_AUTO, busdma, CTLFLAG_RD, nullptr, "Busdma parameters");
SYSCTL_INT(_hw_busdma, OID_AUTO, total_bpages, CTLFLAG_RD, &total_bpages, 0,
	   "Total bounce pages");

static int alloc_bounce_zone(bus_dma_tag_t dmat);
static int alloc_bounce_pages(bus_dma_tag_t dmat, int numpages);
static int reserve_bounce_pages(bus_dma_tag_t dmat, bus_dmamap_t map,
				int commit);
static bus_addr_t add_bounce_page(bus_dma_tag_t dmat, bus_dmamap_t map,
				  vm_offset_t vaddr, bus_size_t size);
static void free_bounce_page(bus_dma_tag_t dmat, struct bounce_page *bpage);

// The first physical address past the end of memory; a tag whose lowaddr lies below it may meet
// pages it cannot use.
static vm_paddr_t phys_end(void) { return ptoa((vm_paddr_t)Maxmem); }

// Must this page bounce? The first tag up the chain that demands it wins.
static int run_filter(bus_dma_tag_t dmat, bus_addr_t paddr)
{
	do {
		// The window above lowaddr up to highaddr is what the device cannot reach. With lowaddr
		// 0xffffff and highaddr 0xffffffff, 0xfff000 passes and 0x1000000 bounces. A filter can
		// still let an address through by returning 0; without one, each address caught here
		// bounces.
		if (((paddr > dmat->lowaddr && paddr <= dmat->highaddr) ||
		     (dmat->alignment > 1 && (paddr & (dmat->alignment - 1)) != 0)) &&
		    (dmat->filter == nullptr ||
		     dmat->filter(dmat->filterarg, paddr) != 0))
			return 1;
		dmat = dmat->parent;
	} while (dmat != nullptr);
	return 0;
}

// Ready-made lockfunc for drivers whose callback runs under a mutex; lockfuncarg must then be that
// mutex.
extern "C" void busdma_lock_mutex(void *arg, bus_dma_lock_op_t op)
{
	struct mtx *dmtx = (struct mtx *)arg;
	switch (op) {
	case BUS_DMA_LOCK:
		mtx_lock(dmtx);
		break;
	case BUS_DMA_UNLOCK:
		mtx_unlock(dmtx);
		break;
	default:
		panic("Unknown operation 0x%x for busdma_lock_mutex!", op);
	}
}

static void dflt_lock(void *, bus_dma_lock_op_t)
{
	// Stands in when a tag is created without a lockfunc. Only busdma_swi calls the lock function,
	// so such a tag must not have loads deferred, which means using BUS_DMA_NOWAIT or never
	// running short of pages.
	panic("driver error: busdma dflt_lock called");
}

extern "C" int bus_dma_tag_create(bus_dma_tag_t parent, bus_size_t alignment,
				  bus_size_t boundary, bus_addr_t lowaddr,
				  bus_addr_t highaddr, bus_dma_filter_t *filter,
				  void *filterarg, bus_size_t maxsize,
				  int nsegments, bus_size_t maxsegsz, int flags,
				  bus_dma_lock_t *lockfunc, void *lockfuncarg,
				  bus_dma_tag_t *dmat)
{
	*dmat = nullptr;
	bus_dma_tag_t newtag = (bus_dma_tag_t)malloc(sizeof(*newtag), M_DEVBUF,
						     M_NOWAIT | M_ZERO);
	if (newtag == nullptr)
		return ENOMEM;

	newtag->parent = parent;
	newtag->alignment = alignment;
	newtag->boundary = boundary;
	// Both limits move to the last byte of their page, since bouncing is decided for whole pages:
	// 0xffffff stays as it is and 0x1000000 becomes 0x1000fff.
	newtag->lowaddr = trunc_page((vm_paddr_t)lowaddr) + (PAGE_SIZE - 1);
	newtag->highaddr = trunc_page((vm_paddr_t)highaddr) + (PAGE_SIZE - 1);
	newtag->filter = filter;
	newtag->filterarg = filterarg;
	newtag->maxsize = maxsize;
	newtag->nsegments = (u_int)nsegments;
	newtag->maxsegsz = maxsegsz;
	newtag->flags = flags;
	// This reference is the creator's own; each child that hangs from the tag adds one more.
	newtag->ref_count = 1;
	newtag->map_count = 0;
	newtag->lockfunc = lockfunc != nullptr ? lockfunc : dflt_lock;
	newtag->lockfuncarg = lockfunc != nullptr ? lockfuncarg : nullptr;
	newtag->segments = nullptr;
	// A segment may not cross a boundary line, so it can never be longer than the distance between
	// two lines.
	if (boundary != 0 && boundary < maxsegsz)
		newtag->maxsegsz = boundary;

	// A child never reaches further than its parent.
	if (parent != nullptr) {
		// Limits combine towards the stricter side: the lower lowaddr and the higher highaddr
		// widen the unreachable window, and of two boundaries the smaller wins, with 0 meaning
		// none.
		newtag->lowaddr = MIN(parent->lowaddr, newtag->lowaddr);
		newtag->highaddr = MAX(parent->highaddr, newtag->highaddr);
		if (newtag->boundary == 0)
			newtag->boundary = parent->boundary;
		else if (parent->boundary != 0)
			newtag->boundary = MIN(parent->boundary, newtag->boundary);
		// With the parent's filter and limits copied, run_filter has nothing left to ask of the
		// parent, so the chain skips it.
		if (newtag->filter == nullptr) {
			newtag->filter = parent->filter;
			newtag->filterarg = parent->filterarg;
			newtag->parent = parent->parent;
		}
		// The reference goes to the tag the child hangs from: a
		// filterless child skips its parent, and destroying it drops
		// the reference of the one it points to.
		if (newtag->parent != nullptr)
			newtag->parent->ref_count++;
	}

	// An alignment above 1 counts as well, because a buffer can start at a misaligned address even
	// when all memory is within reach.
	if (newtag->lowaddr < phys_end() || newtag->alignment > 1)
		newtag->flags |= BUS_DMA_COULD_BOUNCE;

	if ((newtag->flags & BUS_DMA_COULD_BOUNCE) &&
	    (flags & BUS_DMA_ALLOCNOW) != 0) {
		if (alloc_bounce_zone(newtag) != 0) {
			free(newtag, M_DEVBUF);
			return ENOMEM;
		}
		struct bounce_zone *bz = newtag->bounce_zone;
		// Tops the zone up to one full-sized load: for a maxsize of 65536 and 4 pages already
		// there, 16 - 4 = 12 more are made. The zone may be shared, so its present pages count.
		if (ptoa((vm_paddr_t)bz->total_bpages) < maxsize) {
			int pages = (int)atop(maxsize) - bz->total_bpages;
			if (alloc_bounce_pages(newtag, pages) < pages) {
				free(newtag, M_DEVBUF);
				return ENOMEM;
			}
		}
		// Tells bus_dmamap_create that the minimum supply exists, so that failing to add more
		// there is not fatal.
		newtag->flags |= BUS_DMA_MIN_ALLOC_COMP;
	}
	*dmat = newtag;
	return 0;
}

extern "C" int bus_dma_tag_destroy(bus_dma_tag_t dmat)
{
	if (dmat == nullptr)
		return 0;
	// Maps refer to their tag's zone and limits, so they all have to be destroyed first.
	if (dmat->map_count != 0)
		return EBUSY;
	while (dmat != nullptr) {
		bus_dma_tag_t parent = dmat->parent;
		// Climbs the chain, as a freed tag gives up its reference on its parent. A parent with its
		// own reference and one child goes from 2 to 1 and stays; if its owner had already let go,
		// it would drop to 0 and be freed here too.
		if (--dmat->ref_count > 0)
			break;
		if (dmat->segments != nullptr)
			free(dmat->segments, M_DEVBUF);
		free(dmat, M_DEVBUF);
		dmat = parent;
	}
	return 0;
}

static int alloc_segments(bus_dma_tag_t dmat, int flags)
{
	// One segment array per tag, made on first use and shared by all its maps. A load overwrites
	// what the previous one left, so a callback must use or copy its segments before another load
	// on the tag.
	if (dmat->segments != nullptr)
		return 0;
	dmat->segments = (bus_dma_segment_t *)malloc(
	    sizeof(bus_dma_segment_t) * dmat->nsegments, M_DEVBUF, flags);
	return dmat->segments == nullptr ? ENOMEM : 0;
}

extern "C" int bus_dmamap_create(bus_dma_tag_t dmat, int, bus_dmamap_t *mapp)
{
	if (alloc_segments(dmat, M_NOWAIT) != 0)
		return ENOMEM;
	*mapp = nullptr;
	// A tag that cannot bounce gets a null map, which the load routines accept; it is still
	// counted in map_count and must be destroyed like any other.
	if (dmat->flags & BUS_DMA_COULD_BOUNCE) {
		if (dmat->bounce_zone == nullptr && alloc_bounce_zone(dmat) != 0)
			return ENOMEM;
		struct bounce_zone *bz = dmat->bounce_zone;
		*mapp = (bus_dmamap_t)malloc(sizeof(**mapp), M_DEVBUF,
					     M_NOWAIT | M_ZERO);
		if (*mapp == nullptr)
			return ENOMEM;
		STAILQ_INIT(&(*mapp)->bpages);

		int maxpages = MAX_BPAGES;
		// Without an alignment rule, only pages above lowaddr can ever need bouncing, so the zone
		// need not outgrow their number. With 4200 pages of memory and lowaddr 0xffffff that is
		// 4200 - 4095 = 105 instead of 512.
		if (dmat->alignment <= 1)
			maxpages = (int)MIN((long)MAX_BPAGES,
					    Maxmem - (long)atop(dmat->lowaddr));
		// The first map must bring in the minimum supply; later maps enlarge the zone while it is
		// below maxpages.
		if ((dmat->flags & BUS_DMA_MIN_ALLOC_COMP) == 0 ||
		    (dmat->map_count > 0 && bz->total_bpages < maxpages)) {
			int pages = MAX((int)atop(dmat->maxsize), 1);
			pages = MIN(maxpages - bz->total_bpages, pages);
			pages = MAX(pages, 1);
			// Falling short is an error just for that first supply. Afterwards the map is good
			// with fewer pages, and loads may have to wait for them.
			if (alloc_bounce_pages(dmat, pages) < pages &&
			    (dmat->flags & BUS_DMA_MIN_ALLOC_COMP) == 0) {
				free(*mapp, M_DEVBUF);
				*mapp = nullptr;
				return ENOMEM;
			}
			dmat->flags |= BUS_DMA_MIN_ALLOC_COMP;
		}
	}
	dmat->map_count++;
	return 0;
}

extern "C" int bus_dmamap_destroy(bus_dma_tag_t dmat, bus_dmamap_t map)
{
	if (map != nullptr && map != &nobounce_dmamap) {
		// Bounce pages still hanging on the map belong to the zone and would be lost with it, so
		// the map has to be unloaded first.
		if (!STAILQ_EMPTY(&map->bpages))
			return EBUSY;
		free(map, M_DEVBUF);
	}
	dmat->map_count--;
	return 0;
}

// Small buffers below the end of memory come from malloc, the rest from
// contigmalloc inside the tag's limits; free picks the same way.
static int dmamem_uses_malloc(bus_dma_tag_t dmat)
{
	return dmat->maxsize <= PAGE_SIZE && dmat->lowaddr >= phys_end();
}

extern "C" int bus_dmamem_alloc(bus_dma_tag_t dmat, void **vaddr, int flags,
				bus_dmamap_t *mapp)
{
	int mflags = (flags & BUS_DMA_NOWAIT) ? M_NOWAIT : M_WAITOK;
	if (flags & BUS_DMA_ZERO)
		mflags |= M_ZERO;
	*mapp = nullptr;
	// The segment array needs no zeroing, as a load writes each entry before reporting it; M_ZERO
	// is meant for the buffer.
	if (alloc_segments(dmat, mflags & ~M_ZERO) != 0)
		return ENOMEM;
	if (dmamem_uses_malloc(dmat))
		*vaddr = malloc(dmat->maxsize, M_DEVBUF, mflags);
	else
		*vaddr = contigmalloc(dmat->maxsize, M_DEVBUF, mflags, 0ul,
				      dmat->lowaddr,
				      dmat->alignment ? dmat->alignment : 1ul,
				      dmat->boundary);
	return *vaddr == nullptr ? ENOMEM : 0;
}

extern "C" void bus_dmamem_free(bus_dma_tag_t dmat, void *vaddr,
				bus_dmamap_t map)
{
	// bus_dmamem_alloc hands out a null map, so any other value here was not paired with this
	// memory.
	if (map != nullptr)
		panic("bus_dmamem_free: Invalid map freed\n");
	if (dmamem_uses_malloc(dmat))
		free(vaddr, M_DEVBUF);
	else
		contigfree(vaddr, dmat->maxsize, M_DEVBUF);
}

// The physical address behind a buffer address: the kernel's mapping,
// or a user process's when the buffer is user space.
static vm_paddr_t load_extract(pmap_t pmap, vm_offset_t va)
{
	return pmap != nullptr ? pmap_extract(pmap, va) : pmap_kextract(va);
}

// Count the pages of the buffer that must bounce.
static void count_bounce_pages(bus_dma_tag_t dmat, bus_dmamap_t map,
			       vm_offset_t vaddr, bus_size_t buflen,
			       pmap_t pmap)
{
	// Counting starts at the page's beginning because pages are what counts, not bytes: 0x20 bytes
	// at 0x1ff0 touch the pages at 0x1000 and 0x2000 and may need 2.
	vm_offset_t va = trunc_page(vaddr);
	vm_offset_t vendaddr = vaddr + buflen;
	while (va < vendaddr) {
		vm_paddr_t paddr = load_extract(pmap, va);
		if (run_filter(dmat, paddr) != 0)
			map->pagesneeded++;
		va += PAGE_SIZE;
	}
}

// Reserve the pages a load needs: no-wait loads take all or nothing,
// waiting loads queue the map for what is missing (EINPROGRESS).
static int reserve_for_load(bus_dma_tag_t dmat, bus_dmamap_t map, void *buf,
			    bus_size_t buflen, int flags)
{
	int error = 0;
	mtx_lock(&bounce_lock);
	if (flags & BUS_DMA_NOWAIT) {
		if (reserve_bounce_pages(dmat, map, 0) != 0)
			error = ENOMEM;
	} else if (reserve_bounce_pages(dmat, map, 1) != 0) {
		// The queued map keeps all that busdma_swi needs to repeat the load. The buffer must
		// therefore stay valid until the callback has run.
		map->dmat = dmat;
		map->buf = buf;
		map->buflen = buflen;
		STAILQ_INSERT_TAIL(&bounce_map_waitinglist, map, links);
		error = EINPROGRESS;
	}
	mtx_unlock(&bounce_lock);
	return error;
}

// Add one buffer to the segment list; *segp is the current segment
// (-1 before the first), *lastaddrp the end of the previous piece.
static int _bus_dmamap_load_buffer(bus_dma_tag_t dmat, bus_dmamap_t map,
				   void *buf, bus_size_t buflen, pmap_t pmap,
				   int flags, bus_addr_t *lastaddrp,
				   bus_dma_segment_t *segs, int *segp, int first)
{
	// A null map also turns bouncing off for a tag that could bounce, as with memory from
	// bus_dmamem_alloc. The shared map is not changed by a load, so its pagesneeded stays 0.
	if (map == nullptr)
		map = &nobounce_dmamap;

	int bounced = 0;
	// A load repeated by busdma_swi arrives with pagesneeded still set. It skips the count, and
	// the reservation below then finds nothing missing.
	if ((dmat->flags & BUS_DMA_COULD_BOUNCE) && map != &nobounce_dmamap &&
	    map->pagesneeded == 0) {
		count_bounce_pages(dmat, map, (vm_offset_t)buf, buflen, pmap);
		bounced = map->pagesneeded != 0;
	}
	if (map->pagesneeded != 0) {
		int error = reserve_for_load(dmat, map, buf, buflen, flags);
		if (error != 0)
			return error;
		bounced = 1;
	}

	vm_offset_t vaddr = (vm_offset_t)buf;
	bus_addr_t lastaddr = *lastaddrp;
	// Rounds down to a boundary line and requires a power of two. For a boundary of 0 the mask is
	// 0 too, but each use is guarded by a test of boundary.
	bus_size_t bmask = ~(dmat->boundary - 1);
	int seg = *segp;

	while (buflen > 0) {
		bus_addr_t curaddr = load_extract(pmap, vaddr);
		// Pieces end at a page's end, since the next virtual page may lie anywhere in physical
		// memory.
		bus_size_t sgsize = PAGE_SIZE - ((u_long)curaddr & PAGE_MASK);
		if (buflen < sgsize)
			sgsize = buflen;
		if (dmat->boundary > 0) {
			// baddr is the next boundary line above curaddr. With a boundary of 0x400, curaddr
			// 0x1300 gives 0x1700 & ~0x3ff = 0x1400, so at most 0x100 bytes go into this piece.
			bus_addr_t baddr = (curaddr + dmat->boundary) & bmask;
			if (sgsize > (baddr - curaddr))
				sgsize = baddr - curaddr;
		}
		if (map->pagesneeded != 0 && run_filter(dmat, curaddr))
			curaddr = add_bounce_page(dmat, map, vaddr, sgsize);

		if (first) {
			seg = 0;
			segs[seg].ds_addr = curaddr;
			segs[seg].ds_len = sgsize;
			first = 0;
		} else if (!bounced && curaddr == lastaddr &&
			   segs[seg].ds_len + sgsize <= dmat->maxsegsz &&
			   (dmat->boundary == 0 ||
			    (segs[seg].ds_addr & bmask) == (curaddr & bmask))) {
			// The piece continues the last segment only if it is physically adjacent, stays within
			// maxsegsz and lies between the same boundary lines. A load that bounced keeps its
			// pieces apart.
			segs[seg].ds_len += sgsize;
		} else {
			// Leaves with buflen still nonzero, which becomes EFBIG below.
			if (++seg >= (int)dmat->nsegments)
				break;
			segs[seg].ds_addr = curaddr;
			segs[seg].ds_len = sgsize;
		}
		lastaddr = curaddr + sgsize;
		vaddr += sgsize;
		buflen -= sgsize;
	}
	*segp = seg;
	*lastaddrp = lastaddr;
	return buflen != 0 ? EFBIG : 0;
}

// Loads one kernel buffer and reports through callback, errors included, so the return value is 0
// even for a failed load. EINPROGRESS means that the callback has not run yet and will be called
// from busdma_swi.
extern "C" int bus_dmamap_load(bus_dma_tag_t dmat, bus_dmamap_t map,
			       void *buf, bus_size_t buflen,
			       bus_dmamap_callback_t *callback,
			       void *callback_arg, int flags)
{
	bus_addr_t lastaddr = 0;
	int nsegs = 0;

	if (map != nullptr) {
		// Stored before the load starts, because a deferred load is repeated with these values.
		map->callback = callback;
		map->callback_arg = callback_arg;
	}
	int error = alloc_segments(dmat, M_NOWAIT);
	if (error == 0)
		error = _bus_dmamap_load_buffer(dmat, map, buf, buflen, nullptr,
					    flags, &lastaddr, dmat->segments,
					    &nsegs, 1);
	if (error == EINPROGRESS)
		return error;
	if (error)
		callback(callback_arg, dmat->segments, 0, error);
	else
		callback(callback_arg, dmat->segments, nsegs + 1, 0);
	return 0;
}

// Every mbuf of the chain into one segment list.
static int load_mbuf_segs(bus_dma_tag_t dmat, bus_dmamap_t map,
			  struct mbuf *m0, bus_dma_segment_t *segs, int *nsegs,
			  int flags)
{
	*nsegs = 0;
	// The packet's total is checked once here, as the buffer routine sees single mbufs and does
	// not look at maxsize.
	if (m0->m_pkthdr.len > (int)dmat->maxsize)
		return EINVAL;
	int first = 1, error = 0;
	bus_addr_t lastaddr = 0;
	for (struct mbuf *m = m0; m != nullptr && error == 0; m = m->m_next) {
		if (m->m_len <= 0)
			continue;
		error = _bus_dmamap_load_buffer(dmat, map, m->m_data,
						(bus_size_t)m->m_len, nullptr,
						flags, &lastaddr, segs, nsegs,
						first);
		// From the second buffer on, segments are appended; an mbuf that directly follows the
		// previous one in memory may still join its segment.
		first = 0;
	}
	if (first)
		*nsegs = -1; // an empty chain has no segment
	return error;
}

extern "C" int bus_dmamap_load_mbuf(bus_dma_tag_t dmat, bus_dmamap_t map,
				    struct mbuf *m0,
				    bus_dmamap_callback2_t *callback,
				    void *callback_arg, int flags)
{
	int nsegs = -1;
	// Forced because a deferred load can be repeated only from the one buffer saved in the map,
	// not from a chain.
	flags |= BUS_DMA_NOWAIT;
	int error = alloc_segments(dmat, M_NOWAIT);
	if (error == 0)
		error = load_mbuf_segs(dmat, map, m0, dmat->segments, &nsegs, flags);
	if (error)
		callback(callback_arg, dmat->segments, 0, 0, error);
	else
		callback(callback_arg, dmat->segments, nsegs + 1,
			 (bus_size_t)m0->m_pkthdr.len, 0);
	return error;
}

extern "C" int bus_dmamap_load_mbuf_sg(bus_dma_tag_t dmat, bus_dmamap_t map,
				       struct mbuf *m0, bus_dma_segment_t *segs,
				       int *nsegs, int flags)
{
	flags |= BUS_DMA_NOWAIT;
	// Fills the caller's own array instead of the tag's, which must have room for nsegments
	// entries.
	int error = load_mbuf_segs(dmat, map, m0, segs, nsegs, flags);
	++*nsegs;
	return error;
}

extern "C" int bus_dmamap_load_uio(bus_dma_tag_t dmat, bus_dmamap_t map,
				   struct uio *uio,
				   bus_dmamap_callback2_t *callback,
				   void *callback_arg, int flags)
{
	bus_addr_t lastaddr = 0;
	int nsegs = -1, error = 0, first = 1;
	pmap_t pmap = nullptr;

	// A request spread over several buffers cannot be resumed after a wait, so it must succeed or
	// fail at once.
	flags |= BUS_DMA_NOWAIT;
	if (alloc_segments(dmat, M_NOWAIT) != 0) {
		callback(callback_arg, nullptr, 0, 0, ENOMEM);
		return ENOMEM;
	}
	bus_size_t resid = (bus_size_t)uio->uio_resid;
	struct iovec *iov = uio->uio_iov;
	if (uio->uio_segflg == UIO_USERSPACE) {
		if (uio->uio_td == nullptr)
			panic("_bus_dmamap_load_uio: USERSPACE but no proc");
		// User addresses mean something only in their own process, so they are translated through
		// that process's pmap.
		pmap = &uio->uio_td->td_proc->p_vmspace->pmap;
	}
	for (int i = 0; i < uio->uio_iovcnt && resid != 0 && !error; i++) {
		// uio_resid limits the transfer, even if the vectors describe more; the last one used may
		// be taken in part.
		bus_size_t minlen = resid < iov[i].iov_len ? resid
							   : (bus_size_t)iov[i].iov_len;
		if (minlen > 0) {
			error = _bus_dmamap_load_buffer(
			    dmat, map, iov[i].iov_base, minlen, pmap, flags,
			    &lastaddr, dmat->segments, &nsegs, first);
			first = 0;
			resid -= minlen;
		}
	}
	if (error)
		callback(callback_arg, dmat->segments, 0, 0, error);
	else
		callback(callback_arg, dmat->segments, nsegs + 1,
			 (bus_size_t)uio->uio_resid, 0);
	return error;
}

extern "C" void _bus_dmamap_unload(bus_dma_tag_t dmat, bus_dmamap_t map)
{
	struct bounce_page *bpage;
	// Nothing is copied here, and free_bounce_page forgets where the data belonged. After a device
	// read, the BUS_DMASYNC_POSTREAD sync has to come before the unload.
	while ((bpage = STAILQ_FIRST(&map->bpages)) != nullptr) {
		STAILQ_REMOVE_HEAD(&map->bpages, links);
		free_bounce_page(dmat, bpage);
	}
}

extern "C" void _bus_dmamap_sync(bus_dma_tag_t dmat, bus_dmamap_t map,
				 bus_dmasync_op_t op)
{
	// Needs a non-null map. An empty list means that the device works on the buffer itself and
	// there is nothing to copy.
	struct bounce_page *bpage = STAILQ_FIRST(&map->bpages);
	if (bpage == nullptr)
		return;
	// One cursor for both directions: with both bits only the first
	// copy is made.
	if (op & BUS_DMASYNC_PREWRITE) {
		for (; bpage != nullptr; bpage = STAILQ_NEXT(bpage, links))
			bcopy((void *)bpage->datavaddr, (void *)bpage->vaddr,
			      bpage->datacount);
	}
	if (op & BUS_DMASYNC_POSTREAD) {
		for (; bpage != nullptr; bpage = STAILQ_NEXT(bpage, links))
			bcopy((void *)bpage->vaddr, (void *)bpage->datavaddr,
			      bpage->datacount);
	}
	// Counts sync calls on bounced maps, not pages.
	dmat->bounce_zone->total_bounced++;
}

static void init_bounce_pages(void *)
{
	total_bpages = 0;
	STAILQ_INIT(&bounce_zone_list);
	STAILQ_INIT(&bounce_map_waitinglist);
	STAILQ_INIT(&bounce_map_callbacklist);
	mtx_init(&bounce_lock, "bounce pages lock", nullptr, MTX_DEF);
}
SYSINIT(bpages, (enum sysinit_sub_id)0x1b00000, SI_ORDER_ANY,
	init_bounce_pages, nullptr);

static void zone_sysctl(struct bounce_zone *bz)
{
	sysctl_ctx_init(&bz->sysctl_tree);
	bz->sysctl_tree_top = SYSCTL_ADD_NODE(
	    &bz->sysctl_tree, SYSCTL_STATIC_CHILDREN(_hw_busdma), OID_AUTO,
	    bz->zoneid, CTLFLAG_RD, nullptr, "");
	if (bz->sysctl_tree_top == nullptr) {
		sysctl_ctx_free(&bz->sysctl_tree);
		return; // the zone works without its leaves
	}
	struct sysctl_oid_list *kids = SYSCTL_CHILDREN(bz->sysctl_tree_top);
	struct sysctl_ctx_list *ctx = &bz->sysctl_tree;
	// The leaves point straight at the zone's fields, so a zone must stay allocated as long as its
	// sysctl nodes exist.
	SYSCTL_ADD_INT(ctx, kids, OID_AUTO, "total_bpages", CTLFLAG_RD,
		       &bz->total_bpages, 0, "Total bounce pages");
	SYSCTL_ADD_INT(ctx, kids, OID_AUTO, "free_bpages", CTLFLAG_RD,
		       &bz->free_bpages, 0, "Free bounce pages");
	SYSCTL_ADD_INT(ctx, kids, OID_AUTO, "reserved_bpages", CTLFLAG_RD,
		       &bz->reserved_bpages, 0, "Reserved bounce pages");
	SYSCTL_ADD_INT(ctx, kids, OID_AUTO, "active_bpages", CTLFLAG_RD,
		       &bz->active_bpages, 0, "Active bounce pages");
	SYSCTL_ADD_INT(ctx, kids, OID_AUTO, "total_bounced", CTLFLAG_RD,
		       &bz->total_bounced, 0, "Total bounce requests");
	SYSCTL_ADD_INT(ctx, kids, OID_AUTO, "total_deferred", CTLFLAG_RD,
		       &bz->total_deferred, 0,
		       "Total bounce requests that were deferred");
	SYSCTL_ADD_STRING(ctx, kids, OID_AUTO, "lowaddr", CTLFLAG_RD,
			  bz->lowaddrid, 0, "");
	SYSCTL_ADD_INT(ctx, kids, OID_AUTO, "alignment", CTLFLAG_RD,
		       (int *)&bz->alignment, 0, "");
	SYSCTL_ADD_INT(ctx, kids, OID_AUTO, "boundary", CTLFLAG_RD,
		       (int *)&bz->boundary, 0, "");
}

static int alloc_bounce_zone(bus_dma_tag_t dmat)
{
	struct bounce_zone *bz;

	STAILQ_FOREACH(bz, &bounce_zone_list, links) {
		// First fit: an existing zone serves if its limits are at least as strict as the tag's in
		// reach and alignment. Pages at or below 0xffffff suit a tag with lowaddr 0xffffffff, but
		// not the other way round. A tag with a boundary does not match a zone whose boundary is
		// 0.
		if (dmat->alignment <= bz->alignment &&
		    dmat->boundary <= bz->boundary &&
		    dmat->lowaddr >= bz->lowaddr) {
			dmat->bounce_zone = bz;
			return 0;
		}
	}
	bz = (struct bounce_zone *)malloc(sizeof(*bz), M_DEVBUF,
					  M_NOWAIT | M_ZERO);
	if (bz == nullptr)
		return ENOMEM;
	STAILQ_INIT(&bz->bounce_page_list);
	bz->alignment = dmat->alignment;
	bz->boundary = dmat->boundary;
	bz->lowaddr = dmat->lowaddr;
	snprintf(bz->zoneid, sizeof(bz->zoneid), "zone%d", busdma_zonecount);
	busdma_zonecount++;
	snprintf(bz->lowaddrid, sizeof(bz->lowaddrid), "%#jx",
		 (uintmax_t)bz->lowaddr);
	STAILQ_INSERT_TAIL(&bounce_zone_list, bz, links);
	dmat->bounce_zone = bz;
	zone_sysctl(bz);
	return 0;
}

// Adds up to numpages pages to the tag's zone and returns how many it got. Pages obtained before a
// failure stay in the zone, so callers compare the count with what they need.
static int alloc_bounce_pages(bus_dma_tag_t dmat, int numpages)
{
	struct bounce_zone *bz = dmat->bounce_zone;
	int count = 0;
	while (numpages > 0) {
		struct bounce_page *bpage = (struct bounce_page *)malloc(
		    sizeof(*bpage), M_DEVBUF, M_NOWAIT | M_ZERO);
		if (bpage == nullptr)
			break;
		bpage->vaddr = (vm_offset_t)contigmalloc(
		    PAGE_SIZE, M_DEVBUF, M_NOWAIT, 0ul, bz->lowaddr, PAGE_SIZE,
		    bz->boundary);
		if (bpage->vaddr == 0) {
			free(bpage, M_DEVBUF);
			break;
		}
		bpage->busaddr = pmap_kextract(bpage->vaddr);
		// Taken for each page after the allocations, so contigmalloc does not run with bounce_lock
		// held.
		mtx_lock(&bounce_lock);
		STAILQ_INSERT_TAIL(&bz->bounce_page_list, bpage, links);
		total_bpages++;
		bz->total_bpages++;
		bz->free_bpages++;
		mtx_unlock(&bounce_lock);
		count++;
		numpages--;
	}
	return count;
}

static int reserve_bounce_pages(bus_dma_tag_t dmat, bus_dmamap_t map,
				int commit)
{
	// Returns how many pages are still missing, 0 when the map has all it needs. With 3 free and 5
	// needed, commit 0 takes none and returns 2, while commit 1 takes the 3 and also returns 2.
	struct bounce_zone *bz = dmat->bounce_zone;
	mtx_assert(&bounce_lock, MA_OWNED);
	int pages = MIN(bz->free_bpages, map->pagesneeded - map->pagesreserved);
	if (commit == 0 && map->pagesneeded > (map->pagesreserved + pages))
		return map->pagesneeded - (map->pagesreserved + pages);
	// Only the counters move; the pages stay on the zone's list until add_bounce_page takes them.
	// The list thus holds free plus reserved pages, and total_bpages is free, reserved and active
	// together.
	bz->free_bpages -= pages;
	bz->reserved_bpages += pages;
	map->pagesreserved += pages;
	return map->pagesneeded - map->pagesreserved;
}

static bus_addr_t add_bounce_page(bus_dma_tag_t dmat, bus_dmamap_t map,
				  vm_offset_t vaddr, bus_size_t size)
{
	// Uses up one reserved page for a piece of the buffer and returns the bus address to give the
	// device. That is the start of the bounce page, whatever offset the data had in its own page.
	// The panics catch a call without a reservation behind it.
	struct bounce_zone *bz = dmat->bounce_zone;
	if (map->pagesneeded == 0)
		panic("add_bounce_page: map doesn't need any pages");
	map->pagesneeded--;
	if (map->pagesreserved == 0)
		panic("add_bounce_page: map doesn't need any pages");
	map->pagesreserved--;

	mtx_lock(&bounce_lock);
	struct bounce_page *bpage = STAILQ_FIRST(&bz->bounce_page_list);
	if (bpage == nullptr)
		panic("add_bounce_page: free page list is empty");
	STAILQ_REMOVE_HEAD(&bz->bounce_page_list, links);
	bz->reserved_bpages--;
	bz->active_bpages++;
	mtx_unlock(&bounce_lock);

	// Recorded for _bus_dmamap_sync, which needs the original place and length to copy either way.
	bpage->datavaddr = vaddr;
	bpage->datacount = size;
	STAILQ_INSERT_TAIL(&map->bpages, bpage, links);
	return bpage->busaddr;
}

static void free_bounce_page(bus_dma_tag_t dmat, struct bounce_page *bpage)
{
	struct bounce_zone *bz = dmat->bounce_zone;

	bpage->datavaddr = 0;
	bpage->datacount = 0;
	mtx_lock(&bounce_lock);
	STAILQ_INSERT_HEAD(&bz->bounce_page_list, bpage, links);
	bz->free_bpages++;
	bz->active_bpages--;
	// The head of the queue alone is considered, so waiting loads are served in order. It may
	// collect its pages over several calls, and is moved on when the last one arrives.
	struct bus_dmamap *map = STAILQ_FIRST(&bounce_map_waitinglist);
	if (map != nullptr && reserve_bounce_pages(map->dmat, map, 1) == 0) {
		STAILQ_REMOVE_HEAD(&bounce_map_waitinglist, links);
		STAILQ_INSERT_TAIL(&bounce_map_callbacklist, map, links);
		busdma_swi_pending = 1;
		bz->total_deferred++;
		// The load is not rerun here, since bounce_lock is held and the driver's callback would
		// run inside someone else's unload.
		swi_sched(vm_ih, 0);
	}
	mtx_unlock(&bounce_lock);
}

extern "C" void busdma_swi(void)
{
	struct bus_dmamap *map;

	mtx_lock(&bounce_lock);
	while ((map = STAILQ_FIRST(&bounce_map_callbacklist)) != nullptr) {
		STAILQ_REMOVE_HEAD(&bounce_map_callbacklist, links);
		// Dropped because the load takes bounce_lock itself and the driver's lock and callback
		// must not run under it. The list may change meanwhile, so the loop looks at its head
		// afresh each time.
		mtx_unlock(&bounce_lock);
		bus_dma_tag_t dmat = map->dmat;
		// The driver's lock is held around the load because its callback runs inside, this time
		// not called from the driver's own code.
		dmat->lockfunc(dmat->lockfuncarg, BUS_DMA_LOCK);
		bus_dmamap_load(map->dmat, map, map->buf, map->buflen,
				map->callback, map->callback_arg, BUS_DMA_WAITOK);
		dmat->lockfunc(dmat->lockfuncarg, BUS_DMA_UNLOCK);
		mtx_lock(&bounce_lock);
	}
	mtx_unlock(&bounce_lock);
}

#ifdef HOST_TEST
// Host tests start from empty lists (zones are never freed otherwise).
// Once per test program, whichever suite asks first.
extern "C" void busdma_host_init(void)
{
	static bool done;
	// A second initialisation would empty the lists while zones and pages from earlier suites are
	// still in use.
	if (!done)
		init_bounce_pages(nullptr);
	done = true;
}
#endif
