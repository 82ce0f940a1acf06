#pragma once
// DMA memory for the host controllers: whole blocks and 64-byte fragments,
// both kept on global free lists and never given back to the system.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/bus_dma.h"

struct usb_dma_block {
	bus_dma_tag_t tag;        // the parent tag the block was made under
	bus_dma_tag_t dmatag_own; // the block's own tag
	bus_dmamap_t map;
	void *kaddr;
	bus_dma_segment_t segs[1];
	int nsegs;
	size_t size;
	size_t align;
	int fullblock;
	LIST_ENTRY(usb_dma_block) next;
};

struct usb_dma_t {
	struct usb_dma_block *block;
	uint32_t offs;
	uint32_t len;
};

#define USB_MEM_SMALL 64
#define USB_MEM_CHUNKS 64
#define USB_MEM_BLOCK (USB_MEM_SMALL * USB_MEM_CHUNKS)

static inline void *KERNADDR(const usb_dma_t *d, uint32_t off = 0)
{
	return (char *)d->block->kaddr + d->offs + off;
}
static inline bus_addr_t DMAADDR(const usb_dma_t *d, uint32_t off = 0)
{
	return d->block->segs[0].ds_addr + d->offs + off;
}

struct usbd_bus;
__BEGIN_DECLS
int usb_allocmem(struct usbd_bus *bus, size_t size, size_t align, usb_dma_t *p);
void usb_freemem(struct usbd_bus *bus, usb_dma_t *p);
int usb_block_allocmem(bus_dma_tag_t tag, size_t size, size_t align,
		       struct usb_dma_block **dmap);
// The free lists' state, for the tests.
int usb_mem_free_blocks(void);
__END_DECLS
