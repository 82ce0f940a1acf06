// Option ROMs in the upper memory area: an ISA child "orm" holding the
// memory of every ROM image found between 0xa0000 and 0x100000, so that
// nothing else is placed there.

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/rman.h"
#include "sys/systm.h"
#include "i386/include/bus.h"
#include "isa/isavar.h"

#define IOMEM_START 0x0a0000
#define IOMEM_STEP 0x000800
#define IOMEM_END 0x100000
#define ORM_ID 0x00004d3e
#define MAX_ROMS 16
#define ISA_ORDER_SENSITIVE 20

namespace {

struct orm_softc {
	int rnum;
	int rid[MAX_ROMS];
	struct resource *res[MAX_ROMS];
};

struct isa_pnp_id orm_ids[] = {
    {ORM_ID, nullptr},
    {0, nullptr}};

// The 3 header bytes at an address, or false when its memory cannot be
// had.
bool read_header(device_t child, int rnum, u_long chunk, uint8_t buf[3])
{
	bus_set_resource(child, SYS_RES_MEMORY, rnum, chunk, IOMEM_STEP);
	int rid = rnum;
	struct resource *res = bus_alloc_resource(child, SYS_RES_MEMORY, &rid, 0,
						  ~0ul, 1, RF_ACTIVE);
	if (res == nullptr) {
		bus_delete_resource(child, SYS_RES_MEMORY, rnum);
		return false;
	}
	bus_space_tag_t bt = rman_get_bustag(res);
	bus_space_handle_t bh = rman_get_bushandle(res);
	for (int i = 0; i < 3; i++)
		buf[i] = bus_space_read_1(bt, bh, i);
	bus_release_resource(child, SYS_RES_MEMORY, rid, res);
	bus_delete_resource(child, SYS_RES_MEMORY, rnum);
	return true;
}

// Claims a ROM of the given size at chunk; false when it cannot be had.
bool claim(device_t child, struct orm_softc *sc, u_long chunk, u_long size)
{
	bus_set_resource(child, SYS_RES_MEMORY, sc->rnum, chunk, size);
	int rid = sc->rnum;
	struct resource *res = bus_alloc_resource(child, SYS_RES_MEMORY, &rid, 0,
						  ~0ul, 1, 0);
	if (res == nullptr) {
		bus_delete_resource(child, SYS_RES_MEMORY, sc->rnum);
		return false;
	}
	sc->rid[sc->rnum] = rid;
	sc->res[sc->rnum] = res;
	sc->rnum++;
	return true;
}

} // namespace

extern "C" void orm_identify(driver_t *driver, device_t parent)
{
	device_t child = BUS_ADD_CHILD(parent, ISA_ORDER_SENSITIVE, "orm", -1);
	if (child == nullptr)
		return;
	device_set_driver(child, driver);
	isa_set_ivar(child, ISA_IVAR_LOGICALID, ORM_ID);
	isa_set_ivar(child, ISA_IVAR_VENDORID, ORM_ID);
	auto *sc = (struct orm_softc *)device_get_softc(child);
	sc->rnum = 0;
	u_long chunk = IOMEM_START;
	// The table holds 16 ROMs; a header with size byte 0 is no ROM, and
	// every step moves on by at least 2 KB, so the scan ends.
	while (chunk < IOMEM_END && sc->rnum < MAX_ROMS) {
		uint8_t buf[3];
		if (!read_header(child, sc->rnum, chunk, buf) || buf[0] != 0x55 ||
		    buf[1] != 0xaa || (buf[2] & 0x03) != 0 || buf[2] == 0) {
			chunk += IOMEM_STEP;
			continue;
		}
		u_long rom_size = (u_long)buf[2] << 9;
		if (!claim(child, sc, chunk, rom_size)) {
			chunk += IOMEM_STEP;
			continue;
		}
		chunk += (rom_size + IOMEM_STEP - 1) & ~(u_long)(IOMEM_STEP - 1);
	}
	if (sc->rnum == 0)
		device_delete_child(parent, child);
	else if (sc->rnum == 1)
		device_set_desc(child, "ISA Option ROM");
	else
		device_set_desc(child, "ISA Option ROMs");
}

extern "C" int orm_probe(device_t dev)
{
	return ISA_PNP_PROBE(device_get_parent(dev), dev, orm_ids);
}

extern "C" int orm_attach(device_t)
{
	return 0;
}

extern "C" int orm_detach(device_t dev)
{
	auto *sc = (struct orm_softc *)device_get_softc(dev);
	for (int i = 0; i < sc->rnum; i++)
		bus_release_resource(dev, SYS_RES_MEMORY, sc->rid[i], sc->res[i]);
	sc->rnum = 0;
	return 0;
}

static kobj_method_t orm_methods[] = {
    KOBJMETHOD(device_identify, orm_identify),
    KOBJMETHOD(device_probe, orm_probe),
    KOBJMETHOD(device_attach, orm_attach),
    KOBJMETHOD(device_detach, orm_detach),
    {nullptr, nullptr}};

static struct kobj_class orm_driver = {"orm", orm_methods,
				       sizeof(struct orm_softc), nullptr, 0,
				       nullptr};
static devclass_t orm_devclass;

DRIVER_MODULE(orm, isa, orm_driver, orm_devclass, nullptr, nullptr);
