// BCM5615 on PCI: probe and attach, the late start-up step that
// initialises the chip once the product type is known, the periodic
// counter task, shutdown, the "bcm56xx" node and the debug sysctls.

#include "dev/esw/esw.h"
#include "dev/pci/pcivar.h"
#include "dev/qvthost/qvthost.h"
#include "sys/bus.h"
#include "sys/callout.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/rman.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "vm/vm_extern.h"

extern "C" {
struct mtx bcm56xx_mtx;
}

// The driver's entry points and records are reached by name; the helpers
// stay file-local.
extern "C" {

static struct callout periodic_ch;
static struct cdev *bcm56xx_dev;

static constexpr unsigned long STATS_FE_BYTES = 24 * ESW_NCOUNTERS * sizeof(uint64_t);
static constexpr unsigned long STATS_GE_BYTES = 2 * ESW_NCOUNTERS * sizeof(uint64_t);
static constexpr unsigned long ARL_DMA_BYTES = ESW_ARL_DMA_ENTRIES * 16;

static void free_buffers(struct esw_softc *sc)
{
	if (sc->fe_stats != nullptr)
		free(sc->fe_stats, M_DEVBUF);
	if (sc->ge_stats != nullptr)
		free(sc->ge_stats, M_DEVBUF);
	if (sc->arl_dma_buf != nullptr)
		free(sc->arl_dma_buf, M_DEVBUF);
	if (sc->stat_dma_buf != nullptr)
		contigfree(sc->stat_dma_buf, ESW_STAT_DMA_BYTES, M_DEVBUF);
	sc->fe_stats = nullptr;
	sc->ge_stats = nullptr;
	sc->arl_dma_buf = sc->arl_dma_cur = sc->stat_dma_buf = nullptr;
}

static void release(struct esw_softc *sc)
{
	device_t dev = static_cast<device_t>(sc->dev);
	if (sc->intr_cookie != nullptr)
		bus_teardown_intr(dev, sc->irq, sc->intr_cookie);
	if (sc->irq != nullptr)
		bus_release_resource(dev, SYS_RES_IRQ, 0, sc->irq);
	if (sc->mem != nullptr)
		bus_release_resource(dev, SYS_RES_MEMORY, 0x10, sc->mem);
	sc->intr_cookie = nullptr;
	sc->irq = sc->mem = nullptr;
}

int bcm56xx_probe(device_t dev)
{
	if (pci_get_vendor(dev) != 0x14e4 || pci_get_device(dev) != 0x5615)
		return ENXIO;
	device_set_desc(dev, "Broadcom Strataswitch BCM5615 10/100/1000B Ethernet");
	return -20;
}

static int alloc_buffers(struct esw_softc *sc)
{
	sc->arl_dma_cnt = ESW_ARL_DMA_ENTRIES;
	sc->arl_dma_buf = malloc(ARL_DMA_BYTES, M_DEVBUF, M_NOWAIT | M_ZERO);
	sc->arl_dma_cur = sc->arl_dma_buf;
	sc->stat_dma_buf = contigmalloc(ESW_STAT_DMA_BYTES, M_DEVBUF, M_NOWAIT, 0, ~0ul, 4096, 0);
	sc->stats_state = 2;
	sc->fe_stats = static_cast<uint64_t(*)[ESW_NCOUNTERS]>(
		malloc(STATS_FE_BYTES, M_DEVBUF, M_NOWAIT | M_ZERO));
	sc->ge_stats = static_cast<uint64_t(*)[ESW_NCOUNTERS]>(
		malloc(STATS_GE_BYTES, M_DEVBUF, M_NOWAIT | M_ZERO));
	sc->stat_dma_mode = 0;
	if (sc->arl_dma_buf == nullptr || sc->stat_dma_buf == nullptr || sc->fe_stats == nullptr ||
	    sc->ge_stats == nullptr)
		return ENOMEM;
	return 0;
}

int bcm56xx_attach(device_t dev)
{
	auto *sc = static_cast<struct esw_softc *>(device_get_softc(dev));
	if (sc == nullptr) {
		printf("bcm56xx_attach : softc structure allocation failed\n");
		return ENOMEM;
	}
	memset(sc, 0, sizeof(*sc));
	sc->dev = dev;
	int rid = 0x10;
	sc->mem = bus_alloc_resource(dev, SYS_RES_MEMORY, &rid, 0, ~0ul, 1, RF_ACTIVE);
	if (sc->mem == nullptr) {
		printf("bcm56xx_attach : PCI map mem failed\n");
		return ENXIO;
	}
	sc->bst = (uintptr_t)rman_get_bustag(sc->mem);
	sc->bsh = (uintptr_t)rman_get_bushandle(sc->mem);
	sc->regs = reinterpret_cast<volatile uint8_t *>(sc->bsh);
	sc->mem_size = (uint32_t)rman_get_size(sc->mem);
	if (sc->mem_size > CMIC_WINDOW_BYTES)
		sc->mem_size = CMIC_WINDOW_BYTES;
	bcm56xx_scp = sc;
	if (bootverbose)
		printf("bcm56xx_attach : PCI map mem at 0x%p\n", (void *)sc->regs);
	cmic_pci_setreg(CMIC_IRQ_MASK, 0);
	rid = 0;
	int e = ENXIO;
	sc->irq = bus_alloc_resource(dev, SYS_RES_IRQ, &rid, 0, ~0ul, 1, RF_ACTIVE | RF_SHAREABLE);
	if (sc->irq == nullptr)
		printf("bcm56xx_attach: could not map interrupt resource\n");
	else if (bus_setup_intr(dev, sc->irq, INTR_TYPE_NET, bcm56xx_intr, sc, &sc->intr_cookie) != 0)
		printf("bcm56xx_attach: could not setup irq\n");
	else if (alloc_buffers(sc) == 0)
		e = 0;
	if (e != 0) {
		free_buffers(sc);
		bcm56xx_initialized = 0;
		release(sc);
		bcm56xx_scp = nullptr;
	}
	return e;
}

void bcm56xx_periodic(void *)
{
	mtx_lock(&bcm56xx_mtx);
	if (bcm56xx_stopped) {
		mtx_unlock(&bcm56xx_mtx);
		return;
	}
	bcm56xx_periodic_pass();
	callout_reset(&periodic_ch, hz, bcm56xx_periodic, nullptr);
	mtx_unlock(&bcm56xx_mtx);
}

int bcm56xx_shutdown(device_t)
{
	struct esw_softc *sc = bcm56xx_scp;
	if (sc == nullptr)
		return 0;
	if (mtx_initialized(&bcm56xx_mtx)) {
		mtx_lock(&bcm56xx_mtx);
		bcm56xx_stopped = 1;
		callout_stop(&periodic_ch);
		mtx_unlock(&bcm56xx_mtx);
	}
	bcm56xx_stopped = 1;
	bcm56xx_sdma_abort();
	bcm56xx_soc_counter_stop();
	free_buffers(sc);
	bcm56xx_initialized = 0;
	esw_mfg_diag_mode = 0;
	release(sc);
	return 0;
}

int bcm56xx_open(struct cdev *, int, int, struct thread *) { return bcm56xx_open_body(bcm56xx_scp); }

int bcm56xx_close(struct cdev *, int, int, struct thread *)
{
	return bcm56xx_close_body(bcm56xx_scp);
}

int bcm56xx_ioctl(struct cdev *, u_long cmd, caddr_t data, int fflag, struct thread *)
{
	return bcm56xx_ioctl_body(bcm56xx_scp, cmd, data, fflag);
}

struct cdevsw bcm56xx_cdevsw = [] {
	struct cdevsw c = {};
	c.d_version = 0x17032005;
	c.d_flags = D_NEEDGIANT;
	c.d_name = "bcm5615";
	c.d_open = bcm56xx_open;
	c.d_close = bcm56xx_close;
	c.d_ioctl = bcm56xx_ioctl;
	return c;
}();

static void bcm56xx_late_attach_step(void *) { bcm56xx_late_attach(); }

static int sysctl_unused(SYSCTL_HANDLER_ARGS)
{
	int v = bcm56xx_initialized ? esw_unused_ports_disabled_state : 0;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	return esw_sysctl_unused(v);
}

static int sysctl_mfg_diag(SYSCTL_HANDLER_ARGS)
{
	int v = bcm56xx_initialized ? esw_mfg_diag_mode : 0;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	return esw_sysctl_mfg_diag(v);
}

// Reads 0 while the chip is not initialised; a change then is refused.
static int sysctl_filter_enable(SYSCTL_HANDLER_ARGS)
{
	int v;
	if (esw_sysctl_filter_enable_get(&v) < 0)
		return EIO;
	int old = v;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	if (!bcm56xx_initialized)
		return ENXIO;
	if (v == old)
		return 0;
	return esw_port_filter(v != 0) < 0 ? EIO : 0;
}

// Driver codes (negative) become EIO; errno values pass.
static int filter_errno(int rv) { return rv < 0 ? EIO : rv; }

static int sysctl_filter_add(SYSCTL_HANDLER_ARGS)
{
	if (req->newptr == nullptr)
		return 0;
	if (!bcm56xx_initialized)
		return ENXIO;
	if (req->newlen != sizeof(struct esw_filter_rec))
		return EINVAL;
	struct esw_filter_rec rec;
	int e = SYSCTL_IN(req, &rec, sizeof(rec));
	if (e != 0)
		return e;
	return filter_errno(esw_mac_filter_add(&rec));
}

// The action nodes: any write runs the action with the value; reads give 0.
static int sysctl_filter_action(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	if (!bcm56xx_initialized)
		return ENXIO;
	switch (arg2) {
	case 0:
		kern_log(LOG_INFO, "esw_meter_cleanup: Index = %d\n", v);
		return filter_errno(esw_mac_meter_delete((uint32_t)v));
	case 1:
		kern_log(LOG_INFO, "esw_irule_cleanup: Index = %d\n", v);
		return filter_errno(esw_mac_irule_delete((uint32_t)v));
	case 2:
		kern_log(LOG_INFO, "%s: esw IMASK and IRULE table cleanup and initialization\n",
			 "esw_filter_init");
		return filter_errno(esw_imask_irule_init());
	case 3:
		return filter_errno(esw_mac_set_bucket_size((uint32_t)v));
	default:
		e = esw_mac_filter_dump();
		esw_dump_filter_index_table();
		return filter_errno(e);
	}
}

kobj_method_t bcm56xx_methods[] = {KOBJMETHOD(device_probe, bcm56xx_probe),
				   KOBJMETHOD(device_attach, bcm56xx_attach),
				   KOBJMETHOD(device_shutdown, bcm56xx_shutdown),
				   {nullptr, nullptr}};
struct kobj_class bcm56xx_driver = {"bcm5615", bcm56xx_methods, sizeof(struct esw_softc),
				    nullptr, 0, nullptr};
devclass_t bcm56xx_devclass;

void bcm56xx_late_attach(void)
{
	struct esw_softc *sc = bcm56xx_scp;
	if (sc == nullptr)
		return;
	sc->enabled_pbm = 0x3000fff;
	uint32_t p = qvt_product_type;
	if (!esw_product_supported(p)) {
		printf("ERROR: BCM56xx not supported on this platform (%d).\n", (int)p);
		return;
	}
	if (p == 7 || p == 8 || p == 10)
		printf("bcm5616: switch configured for Q-series\n");
	int rv = bcm56xx_bcm_init();
	if (rv < 0) {
		if (global_log_flag & ESW_DBG_ERR)
			printf("bcm56xx_bcm_init : error 0x%x\n", rv);
		return;
	}
	esw_port_filter(1);
	bcm56xx_unused_ports_disable(1);
	bcm56xx_initialized = 1;
	if (!mtx_initialized(&bcm56xx_mtx)) {
		mtx_init(&bcm56xx_mtx, device_get_nameunit(static_cast<device_t>(sc->dev)),
			 "network driver", MTX_DEF);
		// Under Giant, as the node, the sysctls and the interrupt
		// handler are: they all drive the one S-channel mailbox.
		callout_init(&periodic_ch, 0);
	}
	sc->periodic = &periodic_ch;
	bcm56xx_stopped = 0;
	callout_reset(&periodic_ch, hz, bcm56xx_periodic, nullptr);
	sc->flags |= ESW_F_OPENABLE;
	if (bcm56xx_dev == nullptr)
		bcm56xx_dev = make_dev(&bcm56xx_cdevsw, 0, 0, 0, 0644, "bcm56xx");
}

} // extern "C"

SYSCTL_UINT(_debug, OID_AUTO, global_log_flag, CTLFLAG_RW, &global_log_flag, 0,
	    "Debug log by BCM56xx driver");
SYSCTL_PROC(_debug, OID_AUTO, esw_unused_ports_disabled, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_unused, "I", "BCM56xx disable unused ports");
SYSCTL_PROC(_debug, OID_AUTO, esw_filter_enable, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_filter_enable, "I", "BCM56xx filters for Ternip");
SYSCTL_PROC(_debug, OID_AUTO, esw_filter_add, CTLTYPE_OPAQUE | CTLFLAG_WR, nullptr, 0,
	    sysctl_filter_add, "S", "BCM56xx Mac Filter Add");
SYSCTL_PROC(_debug, OID_AUTO, esw_meter_cleanup, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_filter_action, "I", "BCM56xx Mac filter cleanup");
SYSCTL_PROC(_debug, OID_AUTO, esw_irule_cleanup, CTLTYPE_INT | CTLFLAG_RW, nullptr, 1,
	    sysctl_filter_action, "I", "BCM56xx Mac filter cleanup");
SYSCTL_PROC(_debug, OID_AUTO, esw_filter_init, CTLTYPE_INT | CTLFLAG_RW, nullptr, 2,
	    sysctl_filter_action, "I", "BCM56xx Mac filter initialization");
SYSCTL_PROC(_debug, OID_AUTO, esw_set_bucket_size, CTLTYPE_INT | CTLFLAG_RW, nullptr, 3,
	    sysctl_filter_action, "I", "BCM56xx set Meter bucket size");
SYSCTL_PROC(_debug, OID_AUTO, esw_filter_dump, CTLTYPE_INT | CTLFLAG_RW, nullptr, 4,
	    sysctl_filter_action, "I", "BCM56xx Dump filter stats");
SYSCTL_PROC(_debug, OID_AUTO, esw_mfg_diag_mode_enable, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_mfg_diag, "I", "BCM56xx filters for Ternip");

DRIVER_MODULE(bcm56xx_pci, pci, bcm56xx_driver, bcm56xx_devclass, nullptr, nullptr);
SYSINIT(bcm56xx_late_attach, (enum sysinit_sub_id)0x3900000, (enum sysinit_elem_order)0xfffffff,
	bcm56xx_late_attach_step, nullptr);
