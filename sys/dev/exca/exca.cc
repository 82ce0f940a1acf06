// The ExCA slot controller: windows of host memory and I/O onto a 16-bit
// card, card reset, chip detection on ISA controllers, and insertion and
// removal handed on to the slot's PC Card bus. All state lives in the slot
// record its controller embeds.

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/rman.h"
#include "sys/systm.h"
#include "i386/include/clock.h"
#include "dev/exca/excavar.h"
#include "dev/pccard/card_if.h"

namespace {

struct mem_regs {
	uint8_t sysmem_start_lsb, sysmem_start_msb;
	uint8_t sysmem_stop_lsb, sysmem_stop_msb;
	uint8_t sysmem_win;
	uint8_t cardmem_lsb, cardmem_msb;
	uint8_t memenable;
};

struct io_regs {
	uint8_t start_lsb, start_msb, stop_lsb, stop_msb;
	uint8_t ioenable;
	uint8_t ioctlmask;
	uint8_t ioctlbits[3];   // auto, 8-bit, 16-bit
};

} // namespace

extern "C" {
const struct mem_regs mem_map_index[EXCA_MEM_WINS] = {
    {0x10, 0x11, 0x12, 0x13, 0x40, 0x14, 0x15, 0x01},
    {0x18, 0x19, 0x1A, 0x1B, 0x41, 0x1C, 0x1D, 0x02},
    {0x20, 0x21, 0x22, 0x23, 0x42, 0x24, 0x25, 0x04},
    {0x28, 0x29, 0x2A, 0x2B, 0x43, 0x2C, 0x2D, 0x08},
    {0x30, 0x31, 0x32, 0x33, 0x44, 0x34, 0x35, 0x10},
};
const struct io_regs io_map_index[EXCA_IO_WINS] = {
    {0x08, 0x09, 0x0A, 0x0B, 0x40, 0x0F, {0x02, 0x00, 0x01}},
    {0x0C, 0x0D, 0x0E, 0x0F, 0x80, 0xF0, {0x20, 0x00, 0x10}},
};
}
static_assert(sizeof(struct mem_regs) == 8);
static_assert(sizeof(struct io_regs) == 9);

extern "C" uint8_t exca_mem_getb(struct exca_softc *sc, int reg)
{
	return bus_space_read_1(sc->bst, sc->bsh, sc->offset + reg);
}

extern "C" void exca_mem_putb(struct exca_softc *sc, int reg, uint8_t val)
{
	bus_space_write_1(sc->bst, sc->bsh, sc->offset + reg, val);
}

extern "C" uint8_t exca_io_getb(struct exca_softc *sc, int reg)
{
	bus_space_write_1(sc->bst, sc->bsh, 0, sc->offset + reg);
	return bus_space_read_1(sc->bst, sc->bsh, 1);
}

extern "C" void exca_io_putb(struct exca_softc *sc, int reg, uint8_t val)
{
	bus_space_write_1(sc->bst, sc->bsh, 0, sc->offset + reg);
	bus_space_write_1(sc->bst, sc->bsh, 1, val);
}

static void exca_do_mem_map(struct exca_softc *sc, int win)
{
	const struct mem_regs *map = &mem_map_index[win];
	const struct mem_handle *mem = &sc->mem[win];
	uint32_t start = mem->addr;
	uint32_t stop = mem->addr + mem->realsize - 1;
	uint32_t offset = ((mem->cardaddr >> EXCA_MEM_SHIFT) -
			   (mem->addr >> EXCA_MEM_SHIFT)) & 0x3fff;

	exca_putb(sc, map->sysmem_start_lsb, (start >> 12) & 0xff);
	exca_putb(sc, map->sysmem_start_msb, (start >> 20) & 0x0f);
	exca_putb(sc, map->sysmem_stop_lsb, (stop >> 12) & 0xff);
	exca_putb(sc, map->sysmem_stop_msb,
		  ((stop >> 20) & 0x0f) | EXCA_MEM_STOP_WAIT2);
	exca_putb(sc, map->sysmem_win, (start >> 24) & 0xff);
	exca_putb(sc, map->cardmem_lsb, offset & 0xff);
	exca_putb(sc, map->cardmem_msb,
		  (((offset >> 8) & EXCA_CARDMEM_ADDR_HI_MASK) |
		   (mem->kind == EXCA_MAP_ATTRMEM ? EXCA_CARDMEM_REGACTIVE : 0)) &
		      0x7f);
	exca_setb(sc, EXCA_ADDRWIN_ENABLE,
		  map->memenable | EXCA_ADDRWIN_ENABLE_MEMCS16);
	DELAY(100);
}

extern "C" int exca_mem_map(struct exca_softc *sc, int kind,
			    struct resource *res)
{
	int win;
	for (win = 0; win < EXCA_MEM_WINS; win++)
		if ((sc->memalloc & (1 << win)) == 0)
			break;
	if (win >= EXCA_MEM_WINS)
		return 1;
	if (rman_get_start(res) >= 0x1000000 &&
	    (sc->flags & EXCA_HAS_MEMREG_WIN) == 0) {
		device_printf(sc->dev, "Does not support mapping above 24M.");
		return 1;
	}
	sc->memalloc |= 1 << win;
	struct mem_handle *mem = &sc->mem[win];
	mem->memt = rman_get_bustag(res);
	mem->memh = rman_get_bushandle(res);
	mem->addr = rman_get_start(res);
	mem->size = rman_get_end(res) - mem->addr + 1;
	mem->realsize = (mem->size + EXCA_MEM_PAGESIZE - 1) &
			~(EXCA_MEM_PAGESIZE - 1);
	mem->cardaddr = 0;
	mem->kind = kind;
	exca_do_mem_map(sc, win);
	return 0;
}

static void exca_mem_unmap(struct exca_softc *sc, int win)
{
	if (win < 0 || win >= EXCA_MEM_WINS)
		panic("exca_mem_unmap: window out of range");
	exca_clrb(sc, EXCA_ADDRWIN_ENABLE, mem_map_index[win].memenable);
	sc->memalloc &= ~(1 << win);
}

static int exca_mem_findmap(struct exca_softc *sc, struct resource *res)
{
	for (int win = 0; win < EXCA_MEM_WINS; win++) {
		const struct mem_handle *m = &sc->mem[win];
		if (m->memt == rman_get_bustag(res) &&
		    m->addr == rman_get_start(res) &&
		    m->size == rman_get_size(res))
			return win;
	}
	return -1;
}

extern "C" int exca_mem_set_flags(struct exca_softc *sc, struct resource *res,
				  uint32_t flags)
{
	int win = exca_mem_findmap(sc, res);
	if (win < 0) {
		device_printf(sc->dev,
			      "set_res_flags: specified resource not active\n");
		return ENOENT;
	}
	sc->mem[win].kind = flags;
	exca_do_mem_map(sc, win);
	return 0;
}

extern "C" int exca_mem_set_offset(struct exca_softc *sc, struct resource *res,
				   uint32_t cardaddr, uint32_t *deltap)
{
	int win = exca_mem_findmap(sc, res);
	if (win < 0) {
		device_printf(sc->dev,
			      "set_memory_offset: specified resource not active\n");
		return ENOENT;
	}
	uint32_t delta = cardaddr % EXCA_MEM_PAGESIZE;
	if (deltap != nullptr)
		*deltap = delta;
	struct mem_handle *mem = &sc->mem[win];
	mem->cardaddr = cardaddr - delta;
	mem->realsize = (mem->size + delta + EXCA_MEM_PAGESIZE - 1) &
			~(EXCA_MEM_PAGESIZE - 1);
	exca_do_mem_map(sc, win);
	return 0;
}

extern "C" int exca_mem_unmap_res(struct exca_softc *sc, struct resource *res)
{
	int win = exca_mem_findmap(sc, res);
	if (win < 0)
		return ENOENT;
	exca_mem_unmap(sc, win);
	return 0;
}

static void exca_do_io_map(struct exca_softc *sc, int win)
{
	const struct io_regs *map = &io_map_index[win];
	const struct io_handle *io = &sc->io[win];
	uint32_t stop = io->addr + io->size - 1;

	exca_putb(sc, map->start_lsb, io->addr & 0xff);
	exca_putb(sc, map->start_msb, (io->addr >> 8) & 0xff);
	exca_putb(sc, map->stop_lsb, stop & 0xff);
	exca_putb(sc, map->stop_msb, (stop >> 8) & 0xff);
	exca_putb(sc, EXCA_IOCTL,
		  (exca_getb(sc, EXCA_IOCTL) & ~map->ioctlmask) |
		      map->ioctlbits[io->width]);
	exca_setb(sc, EXCA_ADDRWIN_ENABLE, map->ioenable);
}

extern "C" int exca_io_map(struct exca_softc *sc, int width,
			   struct resource *res)
{
	int win;
	if ((sc->ioalloc & 1) == 0)
		win = 0;
	else if ((sc->ioalloc & 2) == 0)
		win = 1;
	else
		return 1;
	if (width < EXCA_IO_WIDTH_AUTO || width > EXCA_IO_WIDTH_16)
		return 1;
	sc->ioalloc |= 1 << win;
	struct io_handle *io = &sc->io[win];
	io->iot = rman_get_bustag(res);
	io->ioh = rman_get_bushandle(res);
	io->addr = rman_get_start(res);
	io->size = rman_get_end(res) - io->addr + 1;
	io->flags = 0;
	io->width = width;
	exca_do_io_map(sc, win);
	return 0;
}

static void exca_io_unmap(struct exca_softc *sc, int win)
{
	if (win < 0 || win >= EXCA_IO_WINS)
		panic("exca_io_unmap: window out of range");
	exca_clrb(sc, EXCA_ADDRWIN_ENABLE, io_map_index[win].ioenable);
	sc->ioalloc &= ~(1 << win);
	sc->io[win] = io_handle{};
}

static int exca_io_findmap(struct exca_softc *sc, struct resource *res)
{
	for (int win = 0; win < EXCA_IO_WINS; win++) {
		const struct io_handle *io = &sc->io[win];
		if (io->iot == rman_get_bustag(res) &&
		    io->addr == rman_get_start(res) &&
		    io->size == rman_get_size(res))
			return win;
	}
	return -1;
}

extern "C" int exca_io_unmap_res(struct exca_softc *sc, struct resource *res)
{
	int win = exca_io_findmap(sc, res);
	if (win < 0)
		return ENOENT;
	exca_io_unmap(sc, win);
	return 0;
}

static void exca_wait_ready(struct exca_softc *sc)
{
	for (int i = 0; i < 10000; i++) {
		if (exca_getb(sc, EXCA_IF_STATUS) & EXCA_IF_STATUS_READY)
			return;
		DELAY(500);
	}
	device_printf(sc->dev, "ready never happened, status = %02x\n",
		      exca_getb(sc, EXCA_IF_STATUS));
}

extern "C" void exca_reset(struct exca_softc *sc, device_t)
{
	exca_setb(sc, EXCA_PWRCTL, EXCA_PWRCTL_OE);
	exca_putb(sc, EXCA_INTR, EXCA_INTR_ENABLE);
	DELAY(30 * 1000);
	exca_setb(sc, EXCA_INTR, EXCA_INTR_RESET);
	DELAY(20 * 1000);
	exca_wait_ready(sc);
	exca_putb(sc, EXCA_ADDRWIN_ENABLE, 0);
	exca_setb(sc, EXCA_INTR, EXCA_INTR_CARDTYPE_IO);
	for (int win = 0; win < EXCA_MEM_WINS; win++)
		if (sc->memalloc & (1 << win))
			exca_do_mem_map(sc, win);
	for (int win = 0; win < EXCA_IO_WINS; win++)
		if (sc->ioalloc & (1 << win))
			exca_do_io_map(sc, win);
}

extern "C" void exca_init(struct exca_softc *sc, device_t dev,
			  bus_space_tag_t bst, bus_space_handle_t bsh,
			  uint32_t offset)
{
	sc->dev = dev;
	sc->memalloc = 0;
	sc->ioalloc = 0;
	sc->bst = bst;
	sc->bsh = bsh;
	sc->offset = offset;
	sc->flags = 0;
	sc->getb = exca_mem_getb;
	sc->putb = exca_mem_putb;
}

// Revisions 2 and 3: an Intel-type register set, told apart by its
// vendor extensions.
static void exca_detect_intel_like(struct exca_softc *sc)
{
	sc->chipset = EXCA_I82365;
	bus_space_write_1(sc->bst, sc->bsh, 0, EXCA_INTEL_UNLOCK_A);
	bus_space_write_1(sc->bst, sc->bsh, 0, EXCA_INTEL_UNLOCK_B);
	exca_setb(sc, EXCA_VENDOR, EXCA_VENDOR_ID_UNLOCK);
	uint8_t c = exca_getb(sc, EXCA_IDENT);
	if (c & EXCA_CIRRUS_ID_FLAG) {
		switch (c & EXCA_CIRRUS_ID_MASK) {
		case 1: sc->chipset = EXCA_PD6710; break;
		case 2: sc->chipset = EXCA_PD6722; break;
		case 3: sc->chipset = EXCA_PD6729; break;
		default: sc->chipset = EXCA_PD6XXX; break;
		}
		exca_clrb(sc, EXCA_VENDOR, EXCA_VENDOR_ID_UNLOCK);
		return;
	}
	c = exca_getb(sc, EXCA_VENDOR);
	if (c == EXCA_RICOH_396) {
		sc->chipset = EXCA_RF5C396;
		return;
	}
	if (c == EXCA_RICOH_296) {
		sc->chipset = EXCA_RF5C296;
		return;
	}
	// IBM parts toggle the top bits of the chip information register.
	exca_putb(sc, EXCA_CHIP_INFO, 0);
	c = exca_getb(sc, EXCA_CHIP_INFO);
	if ((c & EXCA_CHIP_INFO_TOGGLE) == EXCA_CHIP_INFO_TOGGLE) {
		c = exca_getb(sc, EXCA_CHIP_INFO);
		if ((c & EXCA_CHIP_INFO_TOGGLE) == 0)
			sc->chipset = (c & EXCA_CHIP_INFO_SLOTS) ? EXCA_IBM_KING
								 : EXCA_IBM;
	}
}

extern "C" int exca_valid_slot(struct exca_softc *sc)
{
	sc->chipset = EXCA_BOGUS;
	uint8_t c = exca_getb(sc, EXCA_IDENT);
	if ((c & EXCA_IDENT_IFTYPE_MASK) != EXCA_IDENT_IFTYPE_IO_AND_MEM ||
	    (c & EXCA_IDENT_ZERO) != 0)
		return 0;
	switch (c & EXCA_IDENT_REV_MASK) {
	case 2:
	case 3:
		exca_detect_intel_like(sc);
		return 1;
	case 4:
		sc->chipset = EXCA_I82365SL_DF;
		return 1;
	case 8:
	case 9:
		sc->chipset = EXCA_VG365;
		return 1;
	case 10:
		sc->chipset = EXCA_VG468;
		return 1;
	default:
		return 0;
	}
}

extern "C" int exca_probe_slots(device_t dev, struct exca_softc *exca,
				bus_space_tag_t iot, bus_space_handle_t ioh)
{
	int err = ENXIO;
	for (int i = 0; i < 4; i++) {
		exca_init(&exca[i], dev, iot, ioh, i * EXCA_REG_SIZE);
		exca[i].getb = exca_io_getb;
		exca[i].putb = exca_io_putb;
		if (exca_valid_slot(&exca[i]))
			err = 0;
	}
	return err;
}

extern "C" void exca_insert(struct exca_softc *sc)
{
	if (sc->pccarddev == nullptr) {
		device_printf(sc->dev, "PC Card inserted, but no pccard bus.\n");
		return;
	}
	if (CARD_ATTACH_CARD(sc->pccarddev) != 0)
		device_printf(sc->dev, "PC Card card activation failed\n");
}

extern "C" void exca_removal(struct exca_softc *sc)
{
	if (sc->pccarddev != nullptr)
		CARD_DETACH_CARD(sc->pccarddev);
}

extern "C" int exca_activate_resource(struct exca_softc *sc, device_t child,
				      int type, int rid, struct resource *res)
{
	if ((rman_get_flags(res) & RF_ACTIVE) == 0) {
		int err = 0;
		if (type == SYS_RES_MEMORY)
			err = exca_mem_map(sc, EXCA_MAP_COMMON, res);
		else if (type == SYS_RES_IOPORT)
			err = exca_io_map(sc, EXCA_IO_WIDTH_AUTO, res);
		if (err)
			return err;
	}
	return BUS_ACTIVATE_RESOURCE(device_get_parent(sc->dev), child, type,
				     rid, res);
}

extern "C" int exca_deactivate_resource(struct exca_softc *sc, device_t child,
					int type, int rid, struct resource *res)
{
	if (rman_get_flags(res) & RF_ACTIVE) {
		int err = 0;
		if (type == SYS_RES_MEMORY)
			err = exca_mem_unmap_res(sc, res);
		else if (type == SYS_RES_IOPORT)
			err = exca_io_unmap_res(sc, res);
		if (err)
			return err;
	}
	return BUS_DEACTIVATE_RESOURCE(device_get_parent(sc->dev), child, type,
				       rid, res);
}

extern "C" int exca_modevent(module_t, int, void *)
{
	return 0;
}

// Its version is among the kernel file's own (kern_module.cc).
static moduledata_t exca_mod = {"exca", exca_modevent, nullptr};
DECLARE_MODULE(exca, exca_mod, SI_SUB_DRIVERS, SI_ORDER_FIRST);
