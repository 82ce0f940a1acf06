// The "mpt" driver on PCI: which functions are Fusion-MPT controllers,
// their hints, the register windows, the interrupt, the DMA areas and the
// request pool, then the hand-over to the core.
#include "dev/mpt/mpt.h"
#include "dev/mpt/mpt_raid.h"

#include "dev/pci/pcivar.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/hints.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/rman.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

#define MPT_VENDOR_LSI 0x1000
#define MPT_PCI_IO_RID 0x10
#define MPT_PCI_MEM_RID 0x14
#define MPT_PCI_CMD_ADD 0x154
#define MPT_PCI_PMCSR 0x44
#define MPT_PORT_SPI 0
#define MPT_PORT_SAS 1
#define MPT_PORT_FC 2

extern "C" {
devclass_t mpt_devclass;
}

// Names a controller from its PCI device number, or gives null for one the driver doesn't handle.
// mpt_pci_probe and mpt_pci_port_type both rest on that null, so a number added here also becomes
// a number the driver claims.
extern "C" const char *mpt_pci_desc(uint16_t device)
{
	// These two are compared whole, ahead of the masked switch: they differ only in bit 0 and
	// carry different names, which the mask would merge.
	if (device == 0x0620)
		return "LSILogic FC909 FC Adapter";
	if (device == 0x0621)
		return "LSILogic FC909A FC Adapter";
	// Dropping bit 0 folds an even number and the odd one after it into one case, so 0x0031
	// becomes 0x0030 and gets the 1030's name.
	switch (device & ~1) {
	case 0x0030:
		return "LSILogic 1030 Ultra4 Adapter";
	case 0x0050:
	case 0x0054:
	case 0x0056:
	case 0x0058:
	case 0x005A:
	case 0x005C:
	case 0x005E:
	case 0x0060:
		return "LSILogic SAS/SATA Adapter";
	case 0x0622:
		return "Dual LSILogic FC929 FC Adapter";
	case 0x0624:
		return "LSILogic FC919 FC Adapter";
	case 0x0626:
		return "Dual LSILogic FC929X 2Gb/s FC PCI-X Adapter";
	case 0x0628:
		return "LSILogic FC919 FC PCI-X Adapter";
	case 0x0640:
		return "Dual LSILogic FC7X04X 4Gb/s FC PCI-X Adapter";
	case 0x0646:
		return "Dual LSILogic FC7X04X 4Gb/s FC PCI-Express Adapter";
	default:
		return nullptr;
	}
}

extern "C" int mpt_pci_port_type(uint16_t device)
{
	// Having a name is part of the test because the range has gaps: 0x0055 masks to 0x0054, is
	// named and counts as SAS, while 0x0052 lies between the bounds but has no name.
	if (mpt_pci_desc(device) != nullptr && (device & ~1) >= 0x0050 && (device & ~1) <= 0x0060)
		return MPT_PORT_SAS;
	switch (device) {
	case 0x0620:
	case 0x0621:
	case 0x0622:
	case 0x0623:
	case 0x0624:
	case 0x0625:
	case 0x0628:
	case 0x0629:
	case 0x0640:
	case 0x0641:
	case 0x0646:
	case 0x0647:
		return MPT_PORT_FC;
	default:
		return MPT_PORT_SPI;
	}
}

extern "C" int mpt_pci_probe(device_t dev)
{
	if (pci_get_vendor(dev) != MPT_VENDOR_LSI)
		return ENXIO;
	const char *desc = mpt_pci_desc(pci_get_device(dev));
	if (desc == nullptr)
		return ENXIO;
	device_set_desc(dev, desc);
	return 0;
}

namespace {

struct mpt_softc *mpt_of(device_t dev)
{
	return static_cast<struct mpt_softc *>(device_get_softc(dev));
}

// Reads the per-unit hints into the softc. A hint that is absent or fails its test leaves the
// field as it was, so attach has to store its presets before this runs.
void mpt_set_options(struct mpt_softc *mpt)
{
	int tval = 0;
	if (resource_int_value("mpt", device_get_unit(mpt->dev), "disable", &tval) == 0 &&
	    tval != 0)
		mpt->disabled = 1;
	tval = 0;
	if (resource_int_value("mpt", device_get_unit(mpt->dev), "debug", &tval) == 0 && tval != 0)
		mpt->verbose = (uint32_t)tval;
	// Role 0 is a valid choice, so the test is a range of 0 to 3 instead of nonzero, and
	// use_cfg_role records that a role was given at all.
	tval = -1;
	if (resource_int_value("mpt", device_get_unit(mpt->dev), "role", &tval) == 0 && tval >= 0 &&
	    tval <= 3) {
		mpt->cfg_role = (uint32_t)tval;
		mpt->use_cfg_role = 1;
	}
}

// Pairs two functions of the same kind. Only the unit just below is looked at, so the higher unit
// makes the link and stores it on both sides; unit 0 has nothing below it.
void mpt_link_peer(struct mpt_softc *mpt)
{
	if (mpt->unit == 0)
		return;
	struct mpt_softc *mpt2 =
	    static_cast<struct mpt_softc *>(devclass_get_softc(mpt_devclass, mpt->unit - 1));
	if (mpt2 == nullptr || mpt2->dev == nullptr)
		return;
	if (pci_get_vendor(mpt2->dev) != pci_get_vendor(mpt->dev) ||
	    pci_get_device(mpt2->dev) != pci_get_device(mpt->dev))
		return;
	mpt->mpt2 = mpt2;
	mpt2->mpt2 = mpt;
	mpt_lprt(mpt, MPT_PRT_DEBUG, "linking with peer (mpt%d)\n", device_get_unit(mpt2->dev));
}

void mpt_unlink_peer(struct mpt_softc *mpt)
{
	if (mpt->mpt2 != nullptr) {
		// The other side is cleared only if it still points back here. With units 0, 1 and 2 all
		// alike, unit 2's link replaces unit 1's pointer to unit 0, and unlinking unit 0 must then
		// leave unit 1 alone.
		if (mpt->mpt2->mpt2 == mpt)
			mpt->mpt2->mpt2 = nullptr;
		mpt->mpt2 = nullptr;
	}
}

// Gives back whatever map_registers and hook_interrupt obtained. Each step tests and then clears
// its pointer, so this works after a partial setup and may run twice, as when attach has undone
// its work and detach follows.
void mpt_free_bus_resources(struct mpt_softc *mpt)
{
	// The handler goes before the interrupt resource it is hooked to, and both go before the
	// register windows.
	if (mpt->ih != nullptr) {
		bus_teardown_intr(mpt->dev, mpt->pci_irq, mpt->ih);
		mpt->ih = nullptr;
	}
	if (mpt->pci_irq != nullptr) {
		bus_release_resource(mpt->dev, SYS_RES_IRQ, 0, mpt->pci_irq);
		mpt->pci_irq = nullptr;
	}
	if (mpt->pci_pio_reg != nullptr) {
		bus_release_resource(mpt->dev, SYS_RES_IOPORT, mpt->pci_pio_rid, mpt->pci_pio_reg);
		mpt->pci_pio_reg = nullptr;
	}
	if (mpt->pci_reg != nullptr) {
		bus_release_resource(mpt->dev, SYS_RES_MEMORY, mpt->pci_mem_rid, mpt->pci_reg);
		mpt->pci_reg = nullptr;
	}
	// In the PIO fallback pci_st and pci_sh are copies of the port window's values, so both pairs
	// are cleared with the resources.
	mpt->pci_st = mpt->pci_pio_st = 0;
	mpt->pci_sh = mpt->pci_pio_sh = 0;
}

// Everything from the register windows on goes; the device stays attached.
int mpt_pci_undo(struct mpt_softc *mpt)
{
	// The zero returned below becomes attach's own result. Detach later recognises such a device
	// by its two null register resources and skips the core.
	mpt_dma_mem_free(mpt);
	mpt_free_bus_resources(mpt);
	mpt_unlink_peer(mpt);
	return 0;
}

// Maps the port window and then the memory window. pci_st and pci_sh end up describing the memory
// window if it could be mapped, otherwise the ports, a fallback that SAS controllers are refused.
int map_registers(struct mpt_softc *mpt, bool sas)
{
	device_t dev = mpt->dev;
	mpt->pci_pio_rid = MPT_PCI_IO_RID;
	mpt->pci_pio_reg =
	    bus_alloc_resource(dev, SYS_RES_IOPORT, &mpt->pci_pio_rid, 0, ~0ul, 1, RF_ACTIVE);
	if (mpt->pci_pio_reg == nullptr) {
		device_printf(dev, "unable to map registers in PIO mode\n");
		return ENXIO;
	}
	mpt->pci_pio_st = rman_get_bustag(mpt->pci_pio_reg);
	mpt->pci_pio_sh = rman_get_bushandle(mpt->pci_pio_reg);
	mpt->pci_mem_rid = MPT_PCI_MEM_RID;
	mpt->pci_reg =
	    bus_alloc_resource(dev, SYS_RES_MEMORY, &mpt->pci_mem_rid, 0, ~0ul, 1, RF_ACTIVE);
	if (mpt->pci_reg == nullptr) {
		device_printf(dev, "Unable to memory map registers.\n");
		// Ports are no substitute on SAS, since attach switches port decoding off for those
		// controllers later on.
		if (sas) {
			device_printf(dev, "Giving Up.\n");
			return ENXIO;
		}
		device_printf(dev, "Falling back to PIO mode.\n");
		mpt->pci_st = mpt->pci_pio_st;
		mpt->pci_sh = mpt->pci_pio_sh;
	} else {
		mpt->pci_st = rman_get_bustag(mpt->pci_reg);
		mpt->pci_sh = rman_get_bushandle(mpt->pci_reg);
	}
	return 0;
}

int hook_interrupt(struct mpt_softc *mpt)
{
	device_t dev = mpt->dev;
	int rid = 0;
	mpt->pci_irq = bus_alloc_resource(dev, SYS_RES_IRQ, &rid, 0, ~0ul, 1, RF_ACTIVE | RF_SHAREABLE);
	if (mpt->pci_irq == nullptr) {
		device_printf(dev, "could not allocate interrupt\n");
		return ENXIO;
	}
	// Interrupts are turned off at the controller before the handler is hooked, because the DMA
	// areas and the request pool don't exist yet at this point in attach.
	mpt_disable_ints(mpt);
	if (bus_setup_intr(dev, mpt->pci_irq, INTR_TYPE_CAM | INTR_ENTROPY, mpt_pci_intr, mpt,
			   &mpt->ih) != 0) {
		mpt->ih = nullptr;
		device_printf(dev, "could not setup interrupt\n");
		return ENXIO;
	}
	return 0;
}

} // namespace

extern "C" void mpt_pci_intr(void *arg)
{
	struct mpt_softc *mpt = static_cast<struct mpt_softc *>(arg);
	// mpt_locked is a plain flag saying that the driver's code owns the softc, not a lock. Entry
	// points set it around calls into the core, and the RAID code clears it while it calls CAM or
	// sleeps.
	mpt->mpt_locked = 1;
	mpt_intr(mpt);
	mpt->mpt_locked = 0;
}

extern "C" int mpt_pci_shutdown(device_t dev)
{
	struct mpt_softc *mpt = mpt_of(dev);
	if (mpt != nullptr) {
		mpt->mpt_locked = 1;
		mpt_shutdown(mpt);
		mpt->mpt_locked = 0;
	}
	return 0;
}

namespace {

void mpt_pci_shutdown_event(void *arg, int)
{
	// Reaches the same shutdown as the device method in mpt_methods, this time from the
	// shutdown_post_sync event, so mpt_pci_shutdown can be entered by both routes.
	mpt_pci_shutdown(static_cast<device_t>(arg));
}

} // namespace

extern "C" int mpt_pci_attach(device_t dev)
{
	struct mpt_softc *mpt = mpt_of(dev);
	if (mpt == nullptr) {
		device_printf(dev, "cannot allocate softc\n");
		return ENOMEM;
	}
	// Null pointers and zero addresses stand for "not obtained" from here on, which the release
	// functions rely on when attach stops halfway.
	memset(mpt, 0, sizeof(*mpt));
	uint16_t devid = pci_get_device(dev);
	int port = mpt_pci_port_type(devid);
	mpt->is_sas = port == MPT_PORT_SAS;
	mpt->is_fc = port == MPT_PORT_FC;
	mpt->is_spi = port == MPT_PORT_SPI;
	mpt->dev = dev;
	mpt->unit = (uint8_t)device_get_unit(dev);
	// A resync rate of 0 and write-cache setting 3, "NC" in the RAID code's name table, leave the
	// volumes' own settings alone until the administrator chooses others.
	mpt->raid_resync_rate = 0;
	mpt->raid_mwce_setting = 3;
	mpt->raid_queue_depth = 128;
	mpt->verbose = MPT_PRT_NONE;
	mpt->role = MPT_ROLE_NONE;
	mpt_set_options(mpt);
	// A level from the debug hint has priority; without one the boot verbosity picks between
	// informational messages and warnings.
	if (mpt->verbose == MPT_PRT_NONE)
		mpt->verbose = bootverbose ? MPT_PRT_INFO : MPT_PRT_WARN;

	uint16_t cmd = (uint16_t)pci_read_config(dev, PCIR_COMMAND, 2);
	if (!(cmd & PCIM_CMD_MEMEN)) {
		device_printf(dev, "Memory accesses disabled");
		return ENXIO;
	}
	pci_write_config(dev, PCIR_COMMAND, cmd | MPT_PCI_CMD_ADD, 2);
	uint32_t rom = pci_read_config(dev, PCIR_BIOS, 4);
	// Bit 0 of the expansion ROM register enables its address decoding; clearing it turns the ROM
	// off and keeps its base address.
	pci_write_config(dev, PCIR_BIOS, rom & ~1u, 4);

	u_int pair = devid & ~1u;
	// Linking comes before any resource is claimed, so the failures after this point go through
	// mpt_pci_undo, which also unlinks.
	if (pair == 0x0622 || pair == 0x0646 || pair == 0x0640 || pair == 0x0030)
		mpt_link_peer(mpt);

	if (map_registers(mpt, mpt->is_sas) != 0 || hook_interrupt(mpt) != 0)
		return mpt_pci_undo(mpt);
	if (mpt_dma_mem_alloc(mpt) != 0) {
		mpt_prt(mpt, "Could not allocate DMA memory\n");
		return mpt_pci_undo(mpt);
	}
	// Taken after the command and ROM registers were adjusted above, so the copy that
	// mpt_set_config_regs writes back contains those changes.
	mpt_read_config_regs(mpt);
	if (mpt->is_sas)
		pci_disable_io(dev, SYS_RES_IOPORT);
	if (mpt->disabled) {
		mpt_prt(mpt, "device disabled at user request\n");
		return mpt_pci_undo(mpt);
	}
	mpt->mpt_locked = 1;
	int error = mpt_attach(mpt);
	mpt->mpt_locked = 0;
	if (error != 0)
		return mpt_pci_undo(mpt);
	mpt->eh = (struct eventhandler_entry *)EVENTHANDLER_REGISTER(shutdown_post_sync, mpt_pci_shutdown_event, dev, 10000);
	// By now the core is attached, so this failure has to detach it before mpt_pci_undo takes away
	// the DMA memory and the registers.
	if (mpt->eh == nullptr) {
		mpt_prt(mpt, "shutdown event registration failed\n");
		mpt->mpt_locked = 1;
		mpt_detach(mpt);
		mpt->mpt_locked = 0;
		return mpt_pci_undo(mpt);
	}
	return 0;
}

extern "C" int mpt_pci_detach(device_t dev)
{
	struct mpt_softc *mpt = mpt_of(dev);
	if (mpt == nullptr)
		return 0;
	mpt->mpt_locked = 1;
	// With neither window present attach ended in mpt_pci_undo, and there are no registers through
	// which to quiet or reset the controller.
	if (mpt->pci_reg != nullptr || mpt->pci_pio_reg != nullptr) {
		mpt_disable_ints(mpt);
		mpt_detach(mpt);
		// A nonzero reply_phys means the reply area is mapped, so the controller is reset before
		// the memory it may write to is freed below.
		if (mpt->reply_phys != 0)
			mpt_reset(mpt, 0);
	}
	mpt_dma_mem_free(mpt);
	mpt_free_bus_resources(mpt);
	mpt_raid_free_mem(mpt);
	mpt_unlink_peer(mpt);
	if (mpt->eh != nullptr) {
		EVENTHANDLER_DEREGISTER(shutdown_post_sync, mpt->eh);
		mpt->eh = nullptr;
	}
	mpt->mpt_locked = 0;
	return 0;
}

// DMA memory.
namespace {

int make_tag(struct mpt_softc *mpt, bus_dma_tag_t parent, bus_size_t align, bus_size_t maxsize,
	     int nseg, bus_dma_tag_t *tag, const char *what)
{
	if (bus_dma_tag_create(parent, align, 0, BUS_SPACE_MAXADDR_32BIT, BUS_SPACE_MAXADDR,
			       nullptr, nullptr, maxsize, nseg, BUS_SPACE_MAXSIZE_32BIT, 0,
			       busdma_lock_mutex, &Giant, tag) != 0) {
		mpt_prt(mpt, "%s", what);
		return 1;
	}
	return 0;
}

// Returns 0, -1 when no memory could be had, or the load's own error; callers choose their message
// by the sign. The virtual address is stored before the load, so after a failed load it is set
// while the bus address is still 0, and mpt_dma_mem_free then frees the area without unloading it.
int alloc_area(struct mpt_softc *mpt, bus_dma_tag_t tag, bus_dmamap_t *map, uint8_t **va,
	       bus_addr_t *pa, bus_size_t size)
{
	void *v = nullptr;
	if (bus_dmamem_alloc(tag, &v, BUS_DMA_NOWAIT, map) != 0)
		return -1;
	*va = static_cast<uint8_t *>(v);
	struct mpt_map_info mi = {mpt, 0, 0};
	bus_dmamap_load(tag, *map, v, size, mpt_map_rquest, &mi, 0);
	if (mi.error != 0)
		return mi.error;
	*pa = mi.phys;
	return 0;
}

} // namespace

extern "C" int mpt_dma_mem_alloc(struct mpt_softc *mpt)
{
	// reply_phys doubles as the mark that the areas already exist, which makes a second call do
	// nothing.
	if (mpt->reply_phys != 0)
		return 0;
	mpt->request_pool = static_cast<struct mpt_request *>(
	    malloc(sizeof(struct mpt_request) * MPT_MAX_REQUESTS, M_DEVBUF, M_WAITOK | M_ZERO));
	if (mpt->request_pool == nullptr) {
		mpt_prt(mpt, "cannot allocate request pool\n");
		return 1;
	}
	if (make_tag(mpt, nullptr, 1, BUS_SPACE_MAXSIZE_32BIT, (int)BUS_SPACE_UNRESTRICTED,
		     &mpt->parent_dmat, "cannot create parent dma tag\n") ||
	    make_tag(mpt, mpt->parent_dmat, 4096, MPT_REPLY_AREA, 1, &mpt->reply_dmat,
		     "cannot create a dma tag for replies\n")) {
		mpt_dma_mem_free(mpt);
		return 1;
	}
	int error = alloc_area(mpt, mpt->reply_dmat, &mpt->reply_dmap, &mpt->reply,
			       &mpt->reply_phys, MPT_REPLY_AREA);
	if (error != 0) {
		if (error < 0)
			mpt_prt(mpt, "cannot allocate %lu bytes of reply memory\n",
				(unsigned long)MPT_REPLY_AREA);
		else
			mpt_prt(mpt, "error %d loading dma map for DMA reply queue\n", error);
		mpt_dma_mem_free(mpt);
		return 1;
	}
	// A data buffer of up to 65536 bytes may be scattered over 33 segments, whereas the reply and
	// request areas are limited to one, because a single base address plus an offset has to reach
	// every byte of them.
	if (make_tag(mpt, mpt->parent_dmat, 1, 65536, 33, &mpt->buffer_dmat,
		     "cannot create a dma tag for data buffers\n") ||
	    make_tag(mpt, mpt->parent_dmat, 4096, MPT_REQ_MEM_SIZE, 1, &mpt->request_dmat,
		     "cannot create a dma tag for requests\n")) {
		mpt_dma_mem_free(mpt);
		return 1;
	}
	error = alloc_area(mpt, mpt->request_dmat, &mpt->request_dmap, &mpt->request,
			   &mpt->request_phys, MPT_REQ_MEM_SIZE);
	if (error != 0) {
		if (error < 0)
			mpt_prt(mpt, "cannot allocate %d bytes of request memory\n", MPT_REQ_MEM_SIZE);
		else
			mpt_prt(mpt, "error %d loading dma map for DMA request queue\n", error);
		mpt_dma_mem_free(mpt);
		return 1;
	}
	// Cuts the request area into equal slots, with the same offset for the bus and the virtual
	// address: request 2 begins at 2 * MPT_REQUEST_AREA in both, and its sense data lies
	// MPT_SENSE_OFFSET further on.
	for (int i = 0; i < MPT_MAX_REQUESTS; i++) {
		struct mpt_request *req = &mpt->request_pool[i];
		req->index = (uint16_t)i;
		req->req_pbuf = mpt->request_phys + (bus_addr_t)i * MPT_REQUEST_AREA;
		req->req_vbuf = mpt->request + (size_t)i * MPT_REQUEST_AREA;
		req->sense_pbuf = req->req_pbuf + MPT_SENSE_OFFSET;
		req->sense_vbuf = static_cast<uint8_t *>(req->req_vbuf) + MPT_SENSE_OFFSET;
		error = bus_dmamap_create(mpt->buffer_dmat, 0, &req->dmap);
		if (error != 0) {
			mpt_prt(mpt, "error %d creating per-cmd DMA maps\n", error);
			mpt_dma_mem_free(mpt);
			return 1;
		}
	}
	return 0;
}

extern "C" void mpt_dma_mem_free(struct mpt_softc *mpt)
{
	// A missing reply tag means that setup got no further than the parent tag and the pool, or
	// that everything was freed before, so just those two are left to release.
	if (mpt->reply_dmat == nullptr) {
		mpt_lprt(mpt, MPT_PRT_DEBUG, "already released dma memory\n");
		if (mpt->parent_dmat != nullptr) {
			bus_dma_tag_destroy(mpt->parent_dmat);
			mpt->parent_dmat = nullptr;
		}
		free(mpt->request_pool, M_DEVBUF);
		mpt->request_pool = nullptr;
		return;
	}
	// The pool was zeroed, so if creating the maps stopped halfway the remaining dmap fields are
	// null and skipped. The maps must go while buffer_dmat, the tag that made them, still exists.
	if (mpt->request_pool != nullptr && mpt->buffer_dmat != nullptr) {
		for (int i = 0; i < MPT_MAX_REQUESTS; i++) {
			if (mpt->request_pool[i].dmap != nullptr) {
				bus_dmamap_destroy(mpt->buffer_dmat, mpt->request_pool[i].dmap);
				mpt->request_pool[i].dmap = nullptr;
			}
		}
	}
	if (mpt->request != nullptr) {
		if (mpt->request_phys != 0)
			bus_dmamap_unload(mpt->request_dmat, mpt->request_dmap);
		bus_dmamem_free(mpt->request_dmat, mpt->request, mpt->request_dmap);
		mpt->request = nullptr;
		mpt->request_phys = 0;
	}
	if (mpt->request_dmat != nullptr)
		bus_dma_tag_destroy(mpt->request_dmat);
	mpt->request_dmat = nullptr;
	if (mpt->buffer_dmat != nullptr)
		bus_dma_tag_destroy(mpt->buffer_dmat);
	mpt->buffer_dmat = nullptr;
	if (mpt->reply != nullptr) {
		if (mpt->reply_phys != 0)
			bus_dmamap_unload(mpt->reply_dmat, mpt->reply_dmap);
		bus_dmamem_free(mpt->reply_dmat, mpt->reply, mpt->reply_dmap);
		mpt->reply = nullptr;
		mpt->reply_phys = 0;
	}
	bus_dma_tag_destroy(mpt->reply_dmat);
	mpt->reply_dmat = nullptr;
	// The parent goes last, after the tags derived from it.
	if (mpt->parent_dmat != nullptr)
		bus_dma_tag_destroy(mpt->parent_dmat);
	mpt->parent_dmat = nullptr;
	free(mpt->request_pool, M_DEVBUF);
	mpt->request_pool = nullptr;
}

// Configuration registers.
extern "C" void mpt_read_config_regs(struct mpt_softc *mpt)
{
	// Offsets and widths here have to agree with the table in mpt_set_config_regs, which writes
	// these saved values back.
	device_t dev = mpt->dev;
	struct mpt_pci_cfg *c = &mpt->pci_cfg;
	c->Command = (uint16_t)pci_read_config(dev, 0x04, 2);
	c->LatencyTimer_LineSize = (uint16_t)pci_read_config(dev, 0x0C, 2);
	c->IO_BAR = pci_read_config(dev, 0x10, 4);
	c->Mem0_BAR[0] = pci_read_config(dev, 0x14, 4);
	c->Mem0_BAR[1] = pci_read_config(dev, 0x18, 4);
	c->Mem1_BAR[0] = pci_read_config(dev, 0x1C, 4);
	c->Mem1_BAR[1] = pci_read_config(dev, 0x20, 4);
	c->ROM_BAR = pci_read_config(dev, 0x30, 4);
	c->IntLine = (uint8_t)pci_read_config(dev, 0x3C, 1);
	c->PMCSR = pci_read_config(dev, MPT_PCI_PMCSR, 4);
}

extern "C" void mpt_set_config_regs(struct mpt_softc *mpt)
{
	device_t dev = mpt->dev;
	struct mpt_pci_cfg *c = &mpt->pci_cfg;
	const struct {
		const char *name;
		int reg;
		int width;
		uint32_t saved;
	} regs[] = {
	    {"Command", 0x04, 2, c->Command},
	    {"LatencyTimer_LineSize", 0x0C, 2, c->LatencyTimer_LineSize},
	    {"IO_BAR", 0x10, 4, c->IO_BAR},
	    {"Mem0_BAR[0]", 0x14, 4, c->Mem0_BAR[0]},
	    {"Mem0_BAR[1]", 0x18, 4, c->Mem0_BAR[1]},
	    {"Mem1_BAR[0]", 0x1C, 4, c->Mem1_BAR[0]},
	    {"Mem1_BAR[1]", 0x20, 4, c->Mem1_BAR[1]},
	    {"ROM_BAR", 0x30, 4, c->ROM_BAR},
	    {"IntLine", 0x3C, 1, c->IntLine},
	    {"PMCSR", MPT_PCI_PMCSR, 4, c->PMCSR},
	};
	// The whole table is compared before anything is written, so each "from" value printed is what
	// the register held before the restore. The extra reads are spared below debug verbosity.
	if (mpt->verbose >= MPT_PRT_DEBUG) {
		for (const auto &r : regs) {
			uint32_t now = pci_read_config(dev, r.reg, r.width);
			if (now != r.saved)
				mpt_prt(mpt, "Restoring %s to 0x%X from 0x%X\n", r.name, r.saved, now);
		}
	}
	for (const auto &r : regs)
		pci_write_config(dev, r.reg, r.saved, r.width);
}

namespace {

kobj_method_t mpt_methods[] = {KOBJMETHOD(device_probe, mpt_pci_probe),
			       KOBJMETHOD(device_attach, mpt_pci_attach),
			       KOBJMETHOD(device_detach, mpt_pci_detach),
			       KOBJMETHOD(device_shutdown, mpt_pci_shutdown),
			       {nullptr, nullptr}};

} // namespace

// The softc size given here is what the bus code allocates per unit and mpt_of hands out.
struct kobj_class mpt_driver = {"mpt", mpt_methods, sizeof(struct mpt_softc), nullptr, 0,
				nullptr};

DRIVER_MODULE(mpt_pci, pci, mpt_driver, mpt_devclass, nullptr, nullptr);
MODULE_DEPEND(mpt_pci, pci, 1, 1, 1);

// The personalities come before the PCI driver: core, CAM, RAID in that order.
// Their versions (and "mpt"'s) are declared with the kernel's own modules.
namespace {
moduledata_t mpt_core_mod = {"mpt_core", mpt_modevent, &mpt_core_personality};
moduledata_t mpt_cam_mod = {"mpt_cam", mpt_modevent, &mpt_cam_personality};
moduledata_t mpt_raid_mod = {"mpt_raid", mpt_modevent, &mpt_raid_personality};
} // namespace
DECLARE_MODULE(mpt_core, mpt_core_mod, SI_SUB_DRIVERS, SI_ORDER_FIRST);
DECLARE_MODULE(mpt_cam, mpt_cam_mod, SI_SUB_DRIVERS, SI_ORDER_SECOND);
MODULE_DEPEND(mpt_cam, mpt_core, 1, 1, 1);
MODULE_DEPEND(mpt_cam, cam, 1, 1, 1);
DECLARE_MODULE(mpt_raid, mpt_raid_mod, SI_SUB_DRIVERS, SI_ORDER_THIRD);
MODULE_DEPEND(mpt_raid, mpt_core, 1, 1, 1);
MODULE_DEPEND(mpt_raid, mpt_cam, 1, 1, 1);
// Runs at SI_SUB_CONFIGURE, a later startup stage than the SI_SUB_DRIVERS at which the three
// personalities above are declared.
SYSINIT(mpt_postattach, SI_SUB_CONFIGURE, SI_ORDER_MIDDLE, mpt_postattach, nullptr);
