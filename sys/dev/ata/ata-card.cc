// "ata" on the PC Card bus: a CompactFlash or IDE card as one ATA channel
// with a single task-file window, 16-bit PIO and no DMA.

#include "dev/ata/ata-all.h"

#include "dev/pccard/card_if.h"
#include "dev/pccard/pccardvar.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/module.h"
#include "sys/systm.h"

extern "C" {
int ata_pccard_probe(device_t dev);
int ata_pccard_attach(device_t dev);
int ata_pccard_detach(device_t dev);

// Cards that do not call themselves fixed disks; no entry has a name.
const struct pccard_product ata_pccard_products[] = {
    {nullptr, -1, -1, {"FREECOM", "PCCARD-IDE", nullptr, nullptr}},
    {nullptr, -1, -1, {"EXP   ", "PnPIDE", "F1", nullptr}},
    {nullptr, -1, -1, {"IO DATA", "CBIDE2      ", nullptr, nullptr}},
    {nullptr, -1, -1, {"PCMCIA", "CD-ROM", nullptr, nullptr}},
    {nullptr, -1, -1, {"PCMCIA", "IDE CARD", nullptr, nullptr}},
    {nullptr, 0x32, 0x2704, {nullptr, nullptr, nullptr, nullptr}},
    {nullptr, -1, -1, {nullptr, "NinjaATA-", nullptr, nullptr}},
    {nullptr, 0, 0, {nullptr, nullptr, nullptr, nullptr}},
};
}
static_assert(sizeof(struct pccard_product) == 28);

namespace {

void clear_registers(struct ata_channel *ch)
{
	for (int i = 0; i < ATA_MAX_RES; i++)
		ch->regs[i].res = nullptr;
}

} // namespace

extern "C" int ata_pccard_probe(device_t dev)
{
	uintptr_t fcn = 0;
	int error = BUS_READ_IVAR(device_get_parent(dev), dev, PCCARD_IVAR_FUNCTION, &fcn);
	if (error != 0)
		return error;
	if (fcn == PCCARD_FUNCTION_DISK)
		return 0;
	if (CARD_DO_PRODUCT_LOOKUP(device_get_parent(dev), dev, ata_pccard_products,
				   sizeof(ata_pccard_products[0]), nullptr) == nullptr)
		return ENXIO;
	return 0;
}

extern "C" int ata_pccard_attach(device_t dev)
{
	auto *ch = (struct ata_channel *)device_get_softc(dev);
	int rid = 0;
	struct resource *io = bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0, ~0ul, 8, RF_ACTIVE);
	if (io == nullptr)
		return ENXIO;
	for (int i = ATA_DATA; i <= ATA_COMMAND; i++)
		ch->regs[i] = {io, i};
	ch->regs[ATA_IDX_ADDR].res = io;
	if (rman_get_size(io) > 8) {
		ch->regs[ATA_CONTROL] = {io, 14};
	} else {
		rid = 1;
		struct resource *ctl =
		    bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0, ~0ul, 1, RF_ACTIVE);
		if (ctl == nullptr) {
			bus_release_resource(dev, SYS_RES_IOPORT, 0, io);
			clear_registers(ch);
			return ENXIO;
		}
		ch->regs[ATA_CONTROL] = {ctl, 0};
	}
	ata_default_registers(dev);
	ch->unit = 0;
	ch->flags |= ATA_CH_NO_SLAVE | ATA_CH_PIO16;
	if (ata_generic_hw != nullptr)
		ata_generic_hw(dev);
	ata_probe(dev);
	return ata_attach(dev);
}

extern "C" int ata_pccard_detach(device_t dev)
{
	auto *ch = (struct ata_channel *)device_get_softc(dev);
	ata_detach(dev);
	struct resource *io = ch->regs[ATA_IDX_ADDR].res;
	struct resource *ctl = ch->regs[ATA_CONTROL].res;
	if (ctl != nullptr && ctl != io)
		bus_release_resource(dev, SYS_RES_IOPORT, 1, ctl);
	if (io != nullptr)
		bus_release_resource(dev, SYS_RES_IOPORT, 0, io);
	clear_registers(ch);
	return 0;
}

namespace {

kobj_method_t ata_pccard_methods[] = {KOBJMETHOD(device_probe, ata_pccard_probe),
				      KOBJMETHOD(device_attach, ata_pccard_attach),
				      KOBJMETHOD(device_detach, ata_pccard_detach),
				      {nullptr, nullptr}};

} // namespace

extern "C" {
struct kobj_class ata_pccard_driver = {
    "ata", ata_pccard_methods, sizeof(struct ata_channel), nullptr, 0, nullptr};
}

DRIVER_MODULE(ata, pccard, ata_pccard_driver, ata_devclass, nullptr, nullptr);
MODULE_DEPEND(ata_pccard, ata, 1, 1, 1);
