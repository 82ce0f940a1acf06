#pragma once
// One ExCA slot as its controller embeds it, and the operations on it.

#include "sys/bus.h"
#include "i386/include/bus.h"
#include "dev/exca/excareg.h"

struct exca_softc;
typedef uint8_t exca_getb_fn(struct exca_softc *, int);
typedef void exca_putb_fn(struct exca_softc *, int, uint8_t);

struct mem_handle {
	bus_space_tag_t memt;
	bus_space_handle_t memh;
	bus_addr_t addr;
	bus_size_t size;
	bus_size_t realsize;   // rounded to pages, grown by the card delta
	bus_addr_t cardaddr;   // page aligned
	int kind;              // EXCA_MAP_COMMON or EXCA_MAP_ATTRMEM
};

struct io_handle {
	bus_space_tag_t iot;
	bus_space_handle_t ioh;
	bus_addr_t addr;
	bus_size_t size;
	int flags;
	int width;             // EXCA_IO_WIDTH_*
};

#define EXCA_MAP_COMMON 0
#define EXCA_MAP_ATTRMEM 1

#define EXCA_IO_WIDTH_AUTO 0
#define EXCA_IO_WIDTH_8 1
#define EXCA_IO_WIDTH_16 2

#define EXCA_HAS_MEMREG_WIN 0x2

struct exca_softc {
	device_t dev;
	int memalloc;
	struct mem_handle mem[EXCA_MEM_WINS];
	int ioalloc;
	struct io_handle io[EXCA_IO_WINS];
	bus_space_tag_t bst;
	bus_space_handle_t bsh;
	uint32_t flags;
	uint32_t offset;
	int chipset;
	exca_getb_fn *getb;
	exca_putb_fn *putb;
	device_t pccarddev;
};

static inline uint8_t exca_getb(struct exca_softc *sc, int reg)
{
	return sc->getb(sc, reg);
}
static inline void exca_putb(struct exca_softc *sc, int reg, uint8_t v)
{
	sc->putb(sc, reg, v);
}
static inline void exca_setb(struct exca_softc *sc, int reg, uint8_t m)
{
	exca_putb(sc, reg, exca_getb(sc, reg) | m);
}
static inline void exca_clrb(struct exca_softc *sc, int reg, uint8_t m)
{
	exca_putb(sc, reg, exca_getb(sc, reg) & ~m);
}

__BEGIN_DECLS
uint8_t exca_mem_getb(struct exca_softc *sc, int reg);
void exca_mem_putb(struct exca_softc *sc, int reg, uint8_t val);
uint8_t exca_io_getb(struct exca_softc *sc, int reg);
void exca_io_putb(struct exca_softc *sc, int reg, uint8_t val);

void exca_init(struct exca_softc *sc, device_t dev, bus_space_tag_t bst,
	       bus_space_handle_t bsh, uint32_t offset);
int exca_probe_slots(device_t dev, struct exca_softc *exca,
		     bus_space_tag_t iot, bus_space_handle_t ioh);
int exca_valid_slot(struct exca_softc *sc);
void exca_insert(struct exca_softc *sc);
void exca_removal(struct exca_softc *sc);
void exca_reset(struct exca_softc *sc, device_t child);
int exca_activate_resource(struct exca_softc *sc, device_t child, int type,
			   int rid, struct resource *res);
int exca_deactivate_resource(struct exca_softc *sc, device_t child, int type,
			     int rid, struct resource *res);
int exca_mem_map(struct exca_softc *sc, int kind, struct resource *res);
int exca_mem_unmap_res(struct exca_softc *sc, struct resource *res);
int exca_mem_set_flags(struct exca_softc *sc, struct resource *res,
		       uint32_t flags);
int exca_mem_set_offset(struct exca_softc *sc, struct resource *res,
			uint32_t cardaddr, uint32_t *deltap);
int exca_io_map(struct exca_softc *sc, int width, struct resource *res);
int exca_io_unmap_res(struct exca_softc *sc, struct resource *res);
__END_DECLS
