// Newer switch chips on PCI ("besw"): probe by the device table, attach
// with the register window, the unit record and the statistics areas,
// one node per chip, detach and shutdown, and debug.bcm_global_log_flag.

#include "dev/esw/besw.h"
#include "dev/pci/pcivar.h"
#include "dev/qvthost/qvthost.h"
#include "sys/bus.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/rman.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "vm/vm_extern.h"

// The driver's entry points and records, reached by name.
extern "C" {

int bcm_open(struct cdev *dev, int, int, struct thread *)
{
	return bcm_open_body(static_cast<struct bcm_softc *>(dev->si_drv1));
}

int bcm_close(struct cdev *dev, int, int, struct thread *)
{
	return bcm_close_body(static_cast<struct bcm_softc *>(dev->si_drv1));
}

int bcm_ioctl(struct cdev *dev, u_long cmd, caddr_t data, int fflag, struct thread *)
{
	return bcm_ioctl_body(static_cast<struct bcm_softc *>(dev->si_drv1), cmd, data, fflag);
}

struct cdevsw bcm_cdevsw = [] {
	struct cdevsw c = {};
	c.d_version = 0x17032005;
	c.d_flags = D_NEEDGIANT;
	c.d_name = "besw";
	c.d_open = bcm_open;
	c.d_close = bcm_close;
	c.d_ioctl = bcm_ioctl;
	return c;
}();

int bcm_probe(device_t dev)
{
	if (pci_get_vendor(dev) != 0x14e4)
		return ENXIO;
	const struct bcm_device_row *r = bcm_find_device(pci_get_device(dev));
	if (r == nullptr)
		return ENXIO;
	device_set_desc(dev, r->desc);
	return -20;
}

static void free_areas(struct bcm_softc *sc)
{
	if (sc->ge_stats != nullptr)
		free(sc->ge_stats, M_DEVBUF);
	if (sc->xe_stats != nullptr)
		free(sc->xe_stats, M_DEVBUF);
	if (sc->dma_buf != nullptr)
		contigfree(sc->dma_buf, sc->dma_bytes, M_DEVBUF);
	sc->ge_stats = sc->xe_stats = nullptr;
	sc->dma_buf = nullptr;
	sc->ge_bytes = sc->xe_bytes = sc->dma_bytes = 0;
}

static uint64_t *area(uint32_t devid, int kind, uint32_t *bytes)
{
	int n = bcm_mac_get_num_counters(devid, kind), ports = bcm_get_max_ports(devid, kind);
	*bytes = 0;
	if (n < 0 || ports <= 0)
		return nullptr;
	*bytes = (uint32_t)n * (uint32_t)ports * 8;
	return static_cast<uint64_t *>(malloc(*bytes, M_DEVBUF, M_NOWAIT | M_ZERO));
}

static int alloc_areas(struct bcm_softc *sc)
{
	bcm_set_buf_alloc_fptr(sc->devid);
	if (bcm_alloc_buffer_fptr != nullptr)
		return bcm_alloc_buffer_fptr(sc->devid, sc) == 0 ? 0 : -1;
	sc->dma_bytes = 6144;
	sc->dma_buf = contigmalloc(sc->dma_bytes, M_DEVBUF, M_NOWAIT, 0, ~0ul, 4096, 0);
	if (sc->dma_buf == nullptr || bcm_mac_get_num_counters(sc->devid, BCM_PORT_GE) < 0)
		return -1;
	sc->ge_stats = area(sc->devid, BCM_PORT_GE, &sc->ge_bytes);
	if (sc->ge_stats == nullptr)
		return -1;
	if (bcm_get_max_ports(sc->devid, BCM_PORT_XE) > 0) {
		sc->xe_stats = area(sc->devid, BCM_PORT_XE, &sc->xe_bytes);
		if (sc->xe_stats == nullptr)
			return -1;
	}
	return 0;
}

static struct wek_ops_t *ops() { return wek != nullptr ? wek->wek_ops : nullptr; }

// The node's name: the platform's when it names switch chips, else the
// chip's table name and the unit.
static void dev_get_file(device_t dev, const struct bcm_softc *sc, char *name, int size)
{
	const struct bcm_device_row *r = bcm_find_device(sc->devid);
	name[0] = 0;
	if (ops() != nullptr && ops()->dev_file_hook != nullptr)
		ops()->dev_file_hook(dev, name, r->name, size);
	else
		snprintf(name, (size_t)size, "%s.%d", r->name, sc->unit);
	name[size - 1] = 0;
}

static void make_node(device_t dev, struct bcm_softc *sc)
{
	char name[64];
	dev_get_file(dev, sc, name, sizeof(name));
	sc->node = make_dev(&bcm_cdevsw, sc->unit, 0, 0, 0600, "%s", name);
	if (sc->node != nullptr)
		sc->node->si_drv1 = sc;
	sc->attached = 1;
}

int bcm_detach(device_t dev)
{
	auto *sc = static_cast<struct bcm_softc *>(device_get_softc(dev));
	if (qvt_product_type == 93 && bcm_sdk_clean_fptr != nullptr && sc != nullptr)
		bcm_sdk_clean_fptr(sc->unit);
	if (sc == nullptr)
		return ENXIO;
	if (sc->node != nullptr)
		destroy_dev(sc->node);
	sc->node = nullptr;
	int u = bcm_dev_get_index(sc->devid);
	if (u < 0)
		printf("%s %d : Invalid devId: %x\n", "bcm_detach", __LINE__, sc->devid);
	else
		bcm_drv_info[u] = {};
	free_areas(sc);
	if (sc->mem != nullptr)
		bus_release_resource(dev, SYS_RES_MEMORY, 0x10, sc->mem);
	sc->mem = nullptr;
	sc->flags &= ~BCM_F_ATTACHED;
	sc->attached = 0;
	return 0;
}

// Boards of product 93 bring the fabric up as the chip attaches.
static int product93_start(struct bcm_softc *sc)
{
	if (qvt_product_type != 93 || (sc->devid != 0xb334 && sc->devid != 0xb321) ||
	    bcm_sdk_init_fptr == nullptr)
		return 0;
	bcm_product_set_pbmp(sc->devid);
	if (bcm_sdk_init_fptr(sc->devid) != 0) {
		printf("SDK init failed for 0x%x\n", sc->devid);
		return EINVAL;
	}
	bcm_linkscan_interval_set(sc->devid, 0);
	bcm_init_dcf_fc_config(sc->devid);
	bcm_linkscan_interval_set(sc->devid, 30000000);
	return 0;
}

static int attach_steps(device_t dev, struct bcm_softc *sc)
{
	sc->unit = bcm_dev_get_index(sc->devid);
	if (sc->unit < 0) {
		printf("%s %d : Invalid devId: %x\n", "bcm_attach", __LINE__, sc->devid);
		return ENXIO;
	}
	int rid = 0x10;
	sc->mem = bus_alloc_resource(dev, SYS_RES_MEMORY, &rid, 0, ~0ul, 1, RF_ACTIVE);
	if (sc->mem == nullptr) {
		printf("bcm_attach : PCI map mem failed\n");
		return ENXIO;
	}
	sc->bst = (uintptr_t)rman_get_bustag(sc->mem);
	sc->bsh = (uintptr_t)rman_get_bushandle(sc->mem);
	sc->regs = reinterpret_cast<volatile uint8_t *>(sc->bsh);
	sc->phys = (uintptr_t)rman_get_start(sc->mem);
	sc->mem_size = (uint32_t)rman_get_size(sc->mem);
	if (bootverbose)
		printf("bcm_attach : PCI map mem at 0x%p and dev_idx is %d\n", (void *)sc->regs,
		       sc->unit);
	bcm_drv_info[sc->unit] = {sc->devid, sc->phys, sc->regs, sc};
	if (alloc_areas(sc) != 0) {
		printf("bcm attach failure: %s %d \n", "bcm_attach", __LINE__);
		return ENXIO;
	}
	sc->counter_dma = 0;
	sc->flags |= BCM_F_ATTACHED;
	make_node(dev, sc);
	return 0;
}

int bcm_attach(device_t dev)
{
	auto *sc = static_cast<struct bcm_softc *>(device_get_softc(dev));
	memset(sc, 0, sizeof(*sc));
	sc->dev = dev;
	sc->devid = pci_get_device(dev);
	if (attach_steps(dev, sc) != 0) {
		printf("\n bcm_attach : with errors\n");
		bcm_detach(dev);
		return ENXIO;
	}
	if (ops() != nullptr && ops()->switch_chip_attach != nullptr)
		ops()->switch_chip_attach(sc->devid, sc->unit);
	int error = product93_start(sc);
	// A failed attach loses its softc: the node, the unit record, the
	// areas and the window go with it.
	if (error != 0)
		bcm_detach(dev);
	return error;
}

int bcm_shutdown(device_t dev) { return bcm_detach(dev); }

kobj_method_t bcm_methods[] = {KOBJMETHOD(device_probe, bcm_probe),
			       KOBJMETHOD(device_attach, bcm_attach),
			       KOBJMETHOD(device_detach, bcm_detach),
			       KOBJMETHOD(device_shutdown, bcm_shutdown),
			       {nullptr, nullptr}};
struct kobj_class bcm_driver = {"besw", bcm_methods, sizeof(struct bcm_softc), nullptr, 0,
				nullptr};
devclass_t bcm_devclass;

} // extern "C"

SYSCTL_UINT(_debug, OID_AUTO, bcm_global_log_flag, CTLFLAG_RW, &bcm_global_log_flag, 0,
	    "Debug log by BCM driver");

// Its version record "besw" is among the kernel file's own (kern_module.cc).
DRIVER_MODULE(besw_pci, pci, bcm_driver, bcm_devclass, nullptr, nullptr);
