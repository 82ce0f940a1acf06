#pragma once
// The bus-space and bus-DMA interface the driver is written against. The
// machine layer's header takes over once it is in the tree; until then
// these are its declarations, and the host tests supply a double.

#include "sys/types.h"

#if __has_include("i386/include/bus_dma.h")
#include "i386/include/bus.h"
#include "i386/include/bus_dma.h"
#else
struct mbuf;

typedef uint32_t bus_addr_t;
typedef uint32_t bus_size_t;
typedef int bus_space_tag_t;
typedef uint32_t bus_space_handle_t;
typedef struct bus_dma_tag *bus_dma_tag_t;
typedef struct bus_dmamap *bus_dmamap_t;
typedef int bus_dmasync_op_t;
typedef struct bus_dma_segment {
	bus_addr_t ds_addr;
	bus_size_t ds_len;
} bus_dma_segment_t;
typedef int bus_dma_filter_t(void *, bus_addr_t);
typedef void bus_dma_lock_t(void *, int);
typedef void bus_dmamap_callback_t(void *, bus_dma_segment_t *, int, int);
typedef void bus_dmamap_callback2_t(void *, bus_dma_segment_t *, int, bus_size_t, int);

#define I386_BUS_SPACE_IO 0
#define I386_BUS_SPACE_MEM 1
#define BUS_SPACE_MAXADDR 0xffffffffu
#define BUS_SPACE_MAXADDR_32BIT 0xffffffffu
#define BUS_DMA_WAITOK 0x00
#define BUS_DMA_NOWAIT 0x01
#define BUS_DMA_ALLOCNOW 0x02
#define BUS_DMA_COHERENT 0x04
#define BUS_DMA_ZERO 0x08
#define BUS_DMASYNC_PREREAD 1
#define BUS_DMASYNC_POSTREAD 2
#define BUS_DMASYNC_PREWRITE 4
#define BUS_DMASYNC_POSTWRITE 8

__BEGIN_DECLS
uint8_t bus_space_read_1(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o);
uint16_t bus_space_read_2(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o);
uint32_t bus_space_read_4(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o);
void bus_space_write_1(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o, uint8_t v);
void bus_space_write_2(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o, uint16_t v);
void bus_space_write_4(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o, uint32_t v);

int bus_dma_tag_create(bus_dma_tag_t parent, bus_size_t alignment, bus_size_t boundary,
		       bus_addr_t lowaddr, bus_addr_t highaddr, bus_dma_filter_t *filter,
		       void *filterarg, bus_size_t maxsize, int nsegments, bus_size_t maxsegsz,
		       int flags, bus_dma_lock_t *lockfunc, void *lockfuncarg,
		       bus_dma_tag_t *dmat);
int bus_dma_tag_destroy(bus_dma_tag_t dmat);
int bus_dmamap_create(bus_dma_tag_t dmat, int flags, bus_dmamap_t *mapp);
int bus_dmamap_destroy(bus_dma_tag_t dmat, bus_dmamap_t map);
int bus_dmamem_alloc(bus_dma_tag_t dmat, void **vaddr, int flags, bus_dmamap_t *mapp);
void bus_dmamem_free(bus_dma_tag_t dmat, void *vaddr, bus_dmamap_t map);
int bus_dmamap_load(bus_dma_tag_t dmat, bus_dmamap_t map, void *buf, bus_size_t buflen,
		    bus_dmamap_callback_t *callback, void *arg, int flags);
int bus_dmamap_load_mbuf(bus_dma_tag_t dmat, bus_dmamap_t map, struct mbuf *m,
			 bus_dmamap_callback2_t *callback, void *arg, int flags);
void bus_dmamap_unload(bus_dma_tag_t dmat, bus_dmamap_t map);
void bus_dmamap_sync(bus_dma_tag_t dmat, bus_dmamap_t map, bus_dmasync_op_t op);
void busdma_lock_mutex(void *arg, int op);
__END_DECLS
#endif
