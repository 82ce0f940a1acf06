// DMA memory for the USB host controllers. Requests above 64 bytes (or
// aligned above 64) take whole blocks; small ones share 4096-byte blocks cut
// into 64-byte fragments. Everything goes back on free lists, never to the
// system, so a controller's structures keep their bus addresses.
#include "dev/usb/usb_mem.h"
#include "dev/usb/usbdivar.h"

#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/systm.h"

// A free fragment keeps its own list entry in its first bytes.
struct usb_frag_dma {
	struct usb_dma_block *block;
	uint32_t offs;
	LIST_ENTRY(usb_frag_dma) next;
};
static_assert(sizeof(struct usb_frag_dma) <= USB_MEM_SMALL);

static LIST_HEAD(, usb_dma_block) usb_blk_freelist =
	LIST_HEAD_INITIALIZER(usb_blk_freelist);
static int usb_blk_nfree;
static LIST_HEAD(, usb_frag_dma) usb_frag_freelist =
	LIST_HEAD_INITIALIZER(usb_frag_freelist);

extern "C" int usb_mem_free_blocks(void)
{
	return usb_blk_nfree;
}

static void usbmem_callback(void *arg, bus_dma_segment_t *segs, int nseg,
			    int error)
{
	auto *p = static_cast<struct usb_dma_block *>(arg);
	if (error == EFBIG) {
		printf("usb: mapping to large\n");
		return;
	}
	if (error != 0 || nseg < 1)
		return;
	p->segs[0] = segs[0];
	p->nsegs = nseg;
}

static struct usb_dma_block *usb_block_reuse(bus_dma_tag_t tag, size_t size,
					     size_t align)
{
	struct usb_dma_block *p;
	LIST_FOREACH(p, &usb_blk_freelist, next)
	{
		if (p->tag == tag && p->size >= size && p->size < size * 2 &&
		    p->align >= align) {
			LIST_REMOVE(p, next);
			usb_blk_nfree--;
			return p;
		}
	}
	return nullptr;
}

// The block record's tag field first holds the parent while the block is
// made, so the reuse test above matches blocks of the same parent.
extern "C" int usb_block_allocmem(bus_dma_tag_t tag, size_t size, size_t align,
				  struct usb_dma_block **dmap)
{
	struct usb_dma_block *p = usb_block_reuse(tag, size, align);
	if (p != nullptr) {
		*dmap = p;
		return USBD_NORMAL_COMPLETION;
	}
	p = static_cast<struct usb_dma_block *>(
		malloc(sizeof(struct usb_dma_block), M_USB, M_NOWAIT | M_ZERO));
	if (p == nullptr)
		return USBD_NOMEM;
	bus_dma_tag_t dtag;
	if (bus_dma_tag_create(tag, align, 0, 0xffffffffu, 0xffffffffu, nullptr,
			       nullptr, size, 1, size, BUS_DMA_ALLOCNOW,
			       nullptr, nullptr, &dtag) == ENOMEM)
		goto free_rec;
	if (bus_dmamem_alloc(dtag, &p->kaddr, BUS_DMA_NOWAIT | BUS_DMA_COHERENT,
			     &p->map) != 0)
		goto free_tag;
	if (bus_dmamap_load(dtag, p->map, p->kaddr, size, usbmem_callback, p,
			    BUS_DMA_NOWAIT) != 0 ||
	    p->nsegs != 1)
		goto free_mem;
	p->size = size;
	p->align = align;
	p->tag = tag;
	p->dmatag_own = dtag;
	*dmap = p;
	return USBD_NORMAL_COMPLETION;
free_mem:
	bus_dmamem_free(dtag, p->kaddr, p->map);
free_tag:
	bus_dma_tag_destroy(dtag);
free_rec:
	free(p, M_USB);
	return USBD_NOMEM;
}

static bus_dma_tag_t usb_parent_tag(struct usbd_bus *bus)
{
	return bus != nullptr ? bus->parent_dmatag : nullptr;
}

extern "C" int usb_allocmem(struct usbd_bus *bus, size_t size, size_t align,
			    usb_dma_t *p)
{
	bus_dma_tag_t tag = usb_parent_tag(bus);
	if (align == 0)
		align = 1;
	if (size > USB_MEM_SMALL || align > USB_MEM_SMALL) {
		size = (size + USB_MEM_BLOCK - 1) & ~(size_t)(USB_MEM_BLOCK - 1);
		struct usb_dma_block *b;
		int err = usb_block_allocmem(tag, size, align, &b);
		if (err == 0) {
			b->fullblock = 1;
			p->block = b;
			p->offs = 0;
			p->len = (uint32_t)size;
		}
		return err;
	}
	struct usb_frag_dma *f;
	LIST_FOREACH(f, &usb_frag_freelist, next)
	{
		if (f->block->tag == tag)
			break;
	}
	if (f == nullptr) {
		struct usb_dma_block *b;
		int err = usb_block_allocmem(tag, USB_MEM_BLOCK, USB_MEM_SMALL, &b);
		if (err != 0)
			return err;
		b->fullblock = 0;
		for (uint32_t i = 0; i < USB_MEM_BLOCK; i += USB_MEM_SMALL) {
			auto *nf = reinterpret_cast<struct usb_frag_dma *>(
				(char *)b->kaddr + i);
			nf->block = b;
			nf->offs = i;
			LIST_INSERT_HEAD(&usb_frag_freelist, nf, next);
		}
		f = LIST_FIRST(&usb_frag_freelist);
	}
	p->block = f->block;
	p->offs = f->offs;
	p->len = USB_MEM_SMALL;
	LIST_REMOVE(f, next);
	return USBD_NORMAL_COMPLETION;
}

extern "C" void usb_freemem(struct usbd_bus *, usb_dma_t *p)
{
	if (p->block->fullblock) {
		LIST_INSERT_HEAD(&usb_blk_freelist, p->block, next);
		usb_blk_nfree++;
		return;
	}
	auto *f = static_cast<struct usb_frag_dma *>(KERNADDR(p));
	f->block = p->block;
	f->offs = p->offs;
	LIST_INSERT_HEAD(&usb_frag_freelist, f, next);
}
