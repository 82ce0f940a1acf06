#pragma once
// Bus DMA: tags describe what a device's DMA engine can reach, maps turn
// kernel buffers, mbuf chains and uio requests into physical segments,
// staging through bounce pages what the device cannot reach.

#include "sys/types.h"
#include "i386/include/bus.h"

struct mbuf;
struct uio;
struct mtx;

// Flags of tag creation, map creation, loads and bus_dmamem_alloc.
#define BUS_DMA_WAITOK 0x00
#define BUS_DMA_NOWAIT 0x01
#define BUS_DMA_ALLOCNOW 0x02
#define BUS_DMA_COHERENT 0x04
#define BUS_DMA_ZERO 0x08
#define BUS_DMA_BUS1 0x10
#define BUS_DMA_BUS2 0x20
#define BUS_DMA_BUS3 0x40
#define BUS_DMA_BUS4 0x80
#define BUS_DMA_COULD_BOUNCE BUS_DMA_BUS3
#define BUS_DMA_MIN_ALLOC_COMP BUS_DMA_BUS4

// Sync operations: only PREWRITE (the device is about to read memory) and
// POSTREAD (the device has written memory) move data.
#define BUS_DMASYNC_PREREAD 0x01
#define BUS_DMASYNC_POSTREAD 0x02
#define BUS_DMASYNC_PREWRITE 0x04
#define BUS_DMASYNC_POSTWRITE 0x08
typedef int bus_dmasync_op_t;

typedef struct bus_dma_tag *bus_dma_tag_t;
typedef struct bus_dmamap *bus_dmamap_t;

typedef struct bus_dma_segment {
	bus_addr_t ds_addr;
	bus_size_t ds_len;
} bus_dma_segment_t;
static_assert(sizeof(bus_dma_segment_t) == 8);

// Non-zero: the page at this bus address must bounce.
typedef int bus_dma_filter_t(void *arg, bus_addr_t paddr);

typedef enum { BUS_DMA_LOCK = 0x01, BUS_DMA_UNLOCK = 0x02 } bus_dma_lock_op_t;
typedef void bus_dma_lock_t(void *arg, bus_dma_lock_op_t op);

typedef void bus_dmamap_callback_t(void *arg, bus_dma_segment_t *segs,
				   int nseg, int error);
typedef void bus_dmamap_callback2_t(void *arg, bus_dma_segment_t *segs,
				    int nseg, bus_size_t mapsize, int error);

extern "C" {
void busdma_lock_mutex(void *arg, bus_dma_lock_op_t op);

int bus_dma_tag_create(bus_dma_tag_t parent, bus_size_t alignment,
		       bus_size_t boundary, bus_addr_t lowaddr,
		       bus_addr_t highaddr, bus_dma_filter_t *filtfunc,
		       void *filtfuncarg, bus_size_t maxsize, int nsegments,
		       bus_size_t maxsegsz, int flags, bus_dma_lock_t *lockfunc,
		       void *lockfuncarg, bus_dma_tag_t *dmat);
int bus_dma_tag_destroy(bus_dma_tag_t dmat);

int bus_dmamap_create(bus_dma_tag_t dmat, int flags, bus_dmamap_t *mapp);
int bus_dmamap_destroy(bus_dma_tag_t dmat, bus_dmamap_t map);

int bus_dmamem_alloc(bus_dma_tag_t dmat, void **vaddr, int flags,
		     bus_dmamap_t *mapp);
void bus_dmamem_free(bus_dma_tag_t dmat, void *vaddr, bus_dmamap_t map);

int bus_dmamap_load(bus_dma_tag_t dmat, bus_dmamap_t map, void *buf,
		    bus_size_t buflen, bus_dmamap_callback_t *callback,
		    void *callback_arg, int flags);
int bus_dmamap_load_mbuf(bus_dma_tag_t dmat, bus_dmamap_t map,
			 struct mbuf *m0, bus_dmamap_callback2_t *callback,
			 void *callback_arg, int flags);
int bus_dmamap_load_mbuf_sg(bus_dma_tag_t dmat, bus_dmamap_t map,
			    struct mbuf *m0, bus_dma_segment_t *segs,
			    int *nsegs, int flags);
int bus_dmamap_load_uio(bus_dma_tag_t dmat, bus_dmamap_t map, struct uio *uio,
			bus_dmamap_callback2_t *callback, void *callback_arg,
			int flags);

void _bus_dmamap_unload(bus_dma_tag_t dmat, bus_dmamap_t map);
void _bus_dmamap_sync(bus_dma_tag_t dmat, bus_dmamap_t map,
		      bus_dmasync_op_t op);

// Run from the virtual-memory software interrupt: redo deferred loads.
void busdma_swi(void);
}

// Maps of tags that never bounce are null: nothing to undo or copy.
static inline void bus_dmamap_unload(bus_dma_tag_t dmat, bus_dmamap_t map)
{
	if (map != nullptr)
		_bus_dmamap_unload(dmat, map);
}
static inline void bus_dmamap_sync(bus_dma_tag_t dmat, bus_dmamap_t map,
				   bus_dmasync_op_t op)
{
	if (map != nullptr)
		_bus_dmamap_sync(dmat, map, op);
}
