// The ISA "ata" channel: a legacy or Plug-and-Play task-file controller
// without bus-master DMA, 16-bit PIO only.

#include "dev/ata/ata-all.h"

#include "isa/isavar.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/systm.h"

namespace {

// Probes an ISA ATA channel and hands it to the generic task-file code. ata_isa_probe filters by
// Plug-and-Play id, claims the ports, maps the registers and installs the generic hooks before
// calling ata_probe; attach, suspend and resume are the shared routines.
struct isa_pnp_id ata_isa_ids[] = {
    {isa_pnp_eisaid("PNP0600"), "Generic ESDI/IDE/ATA controller"},
    {isa_pnp_eisaid("PNP0601"), "Plus Hardcard II"},
    {isa_pnp_eisaid("PNP0602"), "Plus Hardcard IIXL/EZ"},
    {isa_pnp_eisaid("PNP0603"), "Generic ATA"},
    {isa_pnp_eisaid("PNP0680"), "Standard bus mastering IDE hard disk controller"},
    {0, nullptr},
};
// The letters pack as five bits each into bytes 41 d0, and 0600 follows as 06 00; read
// little-endian this is 0x0006d041.
static_assert(isa_pnp_eisaid("PNP0600") == 0x0006d041);

} // namespace

extern "C" int ata_isa_probe(device_t dev)
{
	// Only ENXIO rejects; a legacy device without an id gets ENOENT and goes on.
	if (ISA_PNP_PROBE(device_get_parent(dev), dev, ata_isa_ids) == ENXIO)
		return ENXIO;
	auto *ch = (struct ata_channel *)device_get_softc(dev);
	int rid = 0;
	struct resource *io = bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0, ~0ul, 8, RF_ACTIVE);
	if (io == nullptr)
		return ENXIO;
	u_long start, count;
	// Without a second port range the control port is derived: base 0x1f0 gives 0x3f6.
	if (bus_get_resource(dev, SYS_RES_IOPORT, 1, &start, &count) != 0)
		bus_set_resource(dev, SYS_RES_IOPORT, 1, rman_get_start(io) + 0x206, 1);
	if (ata_taskfile_registers(dev, io, 0) != 0)
		return ENXIO;
	ch->unit = 0;
	ch->flags |= ATA_CH_PIO16;
	ata_generic_hw(dev);
	return ata_probe(dev);
}

namespace {

kobj_method_t ata_isa_methods[] = {
    KOBJMETHOD(device_probe, ata_isa_probe),
    KOBJMETHOD(device_attach, ata_attach),
    KOBJMETHOD(device_suspend, ata_suspend),
    KOBJMETHOD(device_resume, ata_resume),
    {nullptr, nullptr}};

struct kobj_class ata_isa_driver = {"ata", ata_isa_methods, sizeof(struct ata_channel), nullptr,
				    0, nullptr};

} // namespace

DRIVER_MODULE(ata, isa, ata_isa_driver, ata_devclass, nullptr, nullptr);
