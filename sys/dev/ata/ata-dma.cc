// Bus-master DMA of an ATA channel: the channel's DMA record with its tags,
// the one-page descriptor table and the work area, and loading a request's
// buffer into the table before a transfer.

#include "dev/ata/ata-pci.h"

#include "dev/qvthost/re_info.h"
#include "i386/include/pmap_consts.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/systm.h"

// Builds the DMA side of an ATA channel and maps one request buffer at a time. ata_dmainit hangs a
// zeroed record with limits and hooks on the channel, and ata_dmaalloc then creates the tags, the
// descriptor page and the work area under one parent tag. For each transfer ata_dmaload maps the
// buffer, its callback fills the table, and ata_dmaunload undoes the mapping. ATA_DMA_LOADED ties
// these together: it refuses a second load, makes a repeated unload do nothing and tells
// ata_dmafree that a mapping is live.
MALLOC_DEFINE(M_ATADMA, "ata_dma", "ATA driver DMA");

namespace {

constexpr uint32_t RE_ATA_DMA_TAG_FLAG = 0x04; // ATA flag byte: tags get 0x1000

struct ata_channel *chan_of(device_t dev)
{
	return (struct ata_channel *)device_get_softc(dev);
}

int tag_flags()
{
	return (this_re != nullptr && (this_re->storage_flags & RE_ATA_DMA_TAG_FLAG)) ? 0x1000 : 0;
}

struct setupc_args {
	bus_addr_t addr;
	int error;
};

// One page-aligned, single-segment block of DMA memory and its bus address.
int alloc_block(struct ata_dma *dma, bus_dma_tag_t *tag, bus_dmamap_t *map, void **va,
		bus_addr_t *bus, bus_size_t size, bus_size_t boundary)
{
	// One segment of the full size keeps the block contiguous on the bus, so a single address
	// describes it. A later failure leaves the tag set for free_block to destroy.
	if (bus_dma_tag_create(dma->dmatag, PAGE_SIZE, boundary, BUS_SPACE_MAXADDR,
			       BUS_SPACE_MAXADDR, nullptr, nullptr, size, 1, size, tag_flags(),
			       nullptr, nullptr, tag))
		return ENOMEM;
	if (bus_dmamem_alloc(*tag, va, BUS_DMA_NOWAIT | BUS_DMA_ZERO, map))
		return ENOMEM;
	setupc_args args = {0, 0};
	int error = bus_dmamap_load(*tag, *map, *va, size, ata_dmasetupc_cb, &args, BUS_DMA_NOWAIT);
	// Both the load's own return and the error handed to the callback count; clearing *va tells
	// free_block that nothing is mapped.
	if (error || args.error) {
		bus_dmamem_free(*tag, *va, *map);
		*va = nullptr;
		return error ? error : args.error;
	}
	*bus = args.addr;
	return 0;
}

void free_block(bus_dma_tag_t *tag, bus_dmamap_t map, void **va, bus_addr_t *bus)
{
	// A non-null pointer stands for memory that is both allocated and loaded; the tag is tested
	// apart because it can exist without memory.
	if (*va != nullptr) {
		bus_dmamap_unload(*tag, map);
		bus_dmamem_free(*tag, *va, map);
		*va = nullptr;
		*bus = 0;
	}
	if (*tag != nullptr) {
		bus_dma_tag_destroy(*tag);
		*tag = nullptr;
	}
}

} // namespace

extern "C" void ata_dmasetupc_cb(void *xsc, bus_dma_segment_t *segs, int nsegs, int error)
{
	auto *args = (setupc_args *)xsc;
	if ((args->error = error) == 0 && nsegs > 0)
		args->addr = segs[0].ds_addr;
}

extern "C" void ata_dmainit(device_t dev)
{
	struct ata_channel *ch = chan_of(dev);
	auto *dma = (struct ata_dma *)malloc(sizeof(struct ata_dma), M_ATADMA, M_NOWAIT | M_ZERO);
	if ((ch->dma = dma) == nullptr)
		return;
	dma->alloc = ata_dmaalloc;
	dma->free = ata_dmafree;
	dma->fill_table = ata_dmasetprd;
	dma->load = ata_dmaload;
	dma->unload = ata_dmaunload;
	dma->alignment = 2;
	// Keeps a segment from crossing a 64 KB line: 0x20 bytes at bus address 0x1fff0 become two
	// segments of 0x10 each.
	dma->boundary = 0x10000;
	dma->segsize = 0x10000;
	dma->max_iosize = 0x10000;
}

extern "C" int ata_dmaalloc(device_t dev)
{
	struct ata_channel *ch = chan_of(dev);
	struct ata_dma *dma = ch->dma;
	if (dma == nullptr)
		return ENXIO;
	int error = ENOMEM;
	if (bus_dma_tag_create(nullptr, dma->alignment, 0, BUS_SPACE_MAXADDR, BUS_SPACE_MAXADDR,
			       nullptr, nullptr, dma->max_iosize, ATA_DMA_ENTRIES, dma->segsize,
			       tag_flags(), nullptr, nullptr, &dma->dmatag))
		goto fail;
	if ((error = alloc_block(dma, &dma->sg_tag, &dma->sg_map, &dma->sg, &dma->sg_bus, PAGE_SIZE,
				 PAGE_SIZE)) != 0)
		goto fail;
	error = ENOMEM;
	if (bus_dma_tag_create(dma->dmatag, dma->alignment, dma->boundary, BUS_SPACE_MAXADDR,
			       BUS_SPACE_MAXADDR, nullptr, nullptr, dma->max_iosize, ATA_DMA_ENTRIES,
			       dma->segsize, tag_flags(), nullptr, nullptr, &dma->data_tag))
		goto fail;
	if (bus_dmamap_create(dma->data_tag, 0, &dma->data_map))
		goto fail;
	if ((error = alloc_block(dma, &dma->work_tag, &dma->work_map, &dma->work, &dma->work_bus,
				 ATA_DMA_WORK_BYTES, 0x10000)) != 0)
		goto fail;
	return 0;
// The record came zeroed, so ata_dmafree can tear down whatever part was built. It must run while
// ch->dma is still set, as it finds the record there.
fail:
	device_printf(dev, "WARNING - DMA allocation failed, disabling DMA\n");
	ata_dmafree(dev);
	free(dma, M_ATADMA);
	ch->dma = nullptr;
	return error;
}

extern "C" void ata_dmafree(device_t dev)
{
	struct ata_channel *ch = chan_of(dev);
	struct ata_dma *dma = ch->dma;
	if (dma == nullptr)
		return;
	// Child tags go before dmatag, their parent, and each map goes before its tag.
	free_block(&dma->work_tag, dma->work_map, &dma->work, &dma->work_bus);
	if (dma->data_tag != nullptr) {
		if (dma->flags & ATA_DMA_LOADED)
			bus_dmamap_unload(dma->data_tag, dma->data_map);
		if (dma->data_map != nullptr)
			bus_dmamap_destroy(dma->data_tag, dma->data_map);
		dma->data_map = nullptr;
		bus_dma_tag_destroy(dma->data_tag);
		dma->data_tag = nullptr;
	}
	free_block(&dma->sg_tag, dma->sg_map, &dma->sg, &dma->sg_bus);
	if (dma->dmatag != nullptr) {
		bus_dma_tag_destroy(dma->dmatag);
		dma->dmatag = nullptr;
	}
	dma->flags = 0;
	dma->cur_iosize = 0;
}

extern "C" void ata_dmasetprd(void *xsc, bus_dma_segment_t *segs, int nsegs, int error)
{
	auto *args = (struct ata_dmasetprd_args *)xsc;
	if ((args->error = error) != 0)
		return;
	if (nsegs > ATA_DMA_ENTRIES) {
		args->error = EFBIG;
		return;
	}
	auto *prd = (uint32_t *)args->dmatab;
	for (int i = 0; i < nsegs; i++) {
		prd[2 * i] = (uint32_t)segs[i].ds_addr;
		prd[2 * i + 1] = (uint32_t)segs[i].ds_len;
	}
	// Marks the end of the table in the last length word: with three segments the flag lands in
	// word 5.
	if (nsegs > 0)
		prd[2 * (nsegs - 1) + 1] |= (uint32_t)ATA_DMA_EOT;
	args->nsegs = nsegs;
}

extern "C" int ata_dmaload(device_t dev, void *addr, uint32_t count, int dir, void *dmatab,
			   int *nsegs)
{
	struct ata_channel *ch = chan_of(dev);
	struct ata_dma *dma = ch->dma;
	if (dma->flags & ATA_DMA_LOADED) {
		device_printf(dev, "FAILURE - already active DMA on this device\n");
		return EIO;
	}
	if (count == 0) {
		device_printf(dev, "FAILURE - zero length DMA transfer attempted\n");
		return EIO;
	}
	// Works as a mask because the alignment is a power of two: with 2 the mask is 1, so an odd
	// address or length is refused.
	if (((uintptr_t)addr & (dma->alignment - 1)) || (count & (dma->alignment - 1))) {
		device_printf(dev, "FAILURE - non aligned DMA transfer attempted\n");
		return EIO;
	}
	if (count > dma->max_iosize) {
		device_printf(dev, "FAILURE - oversized DMA transfer attempt %d > %d\n", count,
			      dma->max_iosize);
		return EIO;
	}
	struct ata_dmasetprd_args args = {dmatab, 0, 0};
	int error = bus_dmamap_load(dma->data_tag, dma->data_map, addr, count, dma->fill_table, &args,
				    BUS_DMA_NOWAIT);
	if (error == 0)
		error = args.error;
	if (error)
		return error;
	if (nsegs != nullptr)
		*nsegs = args.nsegs;
	// The CPU has just written the table and the device will read it, so its sync is a write
	// whatever direction the data takes.
	bus_dmamap_sync(dma->sg_tag, dma->sg_map, BUS_DMASYNC_PREWRITE);
	bus_dmamap_sync(dma->data_tag, dma->data_map,
			dir ? BUS_DMASYNC_PREREAD : BUS_DMASYNC_PREWRITE);
	dma->cur_iosize = count;
	dma->flags = dir ? (ATA_DMA_READ | ATA_DMA_LOADED) : ATA_DMA_LOADED;
	return 0;
}

extern "C" int ata_dmaunload(device_t dev)
{
	struct ata_channel *ch = chan_of(dev);
	struct ata_dma *dma = ch->dma;
	if (dma == nullptr || !(dma->flags & ATA_DMA_LOADED))
		return 0;
	bus_dmamap_sync(dma->sg_tag, dma->sg_map, BUS_DMASYNC_POSTWRITE);
	// The direction comes from the flag saved at load time, so this sync must precede the clearing
	// of the flags.
	bus_dmamap_sync(dma->data_tag, dma->data_map,
			(dma->flags & ATA_DMA_READ) ? BUS_DMASYNC_POSTREAD : BUS_DMASYNC_POSTWRITE);
	bus_dmamap_unload(dma->data_tag, dma->data_map);
	dma->cur_iosize = 0;
	dma->flags &= ~(ATA_DMA_LOADED | ATA_DMA_READ);
	return 0;
}
