// Intel 8255x driver: the PCI side (probe, attach with its register window
// and interrupt, detach, shutdown, suspend, resume) and the late-attach
// start-up step. The "fxp%d" nodes are fxp_node.cc.

#include "dev/fxp/if_fxp.h"
#include "dev/pci/pcivar.h"
#include "i386/include/clock.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/hints.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/rman.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

extern "C" {
devclass_t fxp_devclass;
int fxp_shutdown_free_mbufs_on_panic = 0;
}

extern "C" int fxp_probe(device_t dev)
{
	const struct fxp_ident *id =
	    fxp_ident_lookup(pci_get_vendor(dev), pci_get_device(dev), pci_get_revid(dev));
	if (id == nullptr)
		return ENXIO;
	device_set_desc(dev, id->name);
	return -20;
}

namespace {

// The memory window first unless "prefer_iomap" asks for the ports.
int map_window(struct fxp_softc *sc)
{
	int prefer_io = 0;
	(void)resource_int_value("fxp", device_get_unit(sc->dev), "prefer_iomap", &prefer_io);
	int order[2][2] = {{SYS_RES_MEMORY, 0x10}, {SYS_RES_IOPORT, 0x14}};
	for (int k = 0; k < 2; k++) {
		int i = prefer_io ? 1 - k : k;
		sc->rtp = order[i][0];
		sc->rgd = order[i][1];
		sc->mem = bus_alloc_resource(sc->dev, sc->rtp, &sc->rgd, 0, ~0ul, 1, RF_ACTIVE);
		if (sc->mem != nullptr)
			break;
	}
	if (sc->mem == nullptr)
		return ENXIO;
	if (bootverbose)
		device_printf(sc->dev, "using %s space register mapping\n",
			      sc->rtp == SYS_RES_MEMORY ? "memory" : "I/O");
	sc->sc_st = rman_get_bustag(sc->mem);
	sc->sc_sh = rman_get_bushandle(sc->mem);
	return 0;
}

void release_bus(struct fxp_softc *sc)
{
	if (sc->ih != nullptr)
		bus_teardown_intr(sc->dev, sc->irq, sc->ih);
	sc->ih = nullptr;
	if (sc->irq != nullptr)
		bus_release_resource(sc->dev, SYS_RES_IRQ, 0, sc->irq);
	sc->irq = nullptr;
	if (sc->mem != nullptr)
		bus_release_resource(sc->dev, sc->rtp, sc->rgd, sc->mem);
	sc->mem = nullptr;
	bus_generic_detach(sc->dev);
}

// Every place a frame can be lost on its way in or out, readable as
// dev.fxp.N.<name>.
void add_drop_counters(struct fxp_softc *sc)
{
	struct sysctl_oid *tree = device_get_sysctl_tree(sc->dev);
	if (tree == nullptr)
		return;
	struct sysctl_ctx_list *ctx = device_get_sysctl_ctx(sc->dev);
	struct fxp_ifd_ext *x = &sc->ifx;
	SYSCTL_ADD_UINT(ctx, SYSCTL_CHILDREN(tree), OID_AUTO, "rx_nobuf", CTLFLAG_RD, &x->rx_nobuf,
			0, "frames dropped: no receive buffer to replace theirs");
	SYSCTL_ADD_UINT(ctx, SYSCTL_CHILDREN(tree), OID_AUTO, "rx_rnr", CTLFLAG_RD, &x->rx_rnr, 0,
			"receive unit restarts after receiver-not-ready");
	SYSCTL_ADD_UINT(ctx, SYSCTL_CHILDREN(tree), OID_AUTO, "rx_resource", CTLFLAG_RD,
			&x->rx_resource, 0, "frames the controller had no receive area for");
	SYSCTL_ADD_UINT(ctx, SYSCTL_CHILDREN(tree), OID_AUTO, "rx_overrun", CTLFLAG_RD,
			&x->rx_overrun, 0, "frames lost to receive FIFO overruns");
	SYSCTL_ADD_UINT(ctx, SYSCTL_CHILDREN(tree), OID_AUTO, "rx_throttled", CTLFLAG_RD,
			&x->rx_throttled, 0, "receive throttled under input overload");
	SYSCTL_ADD_INT(ctx, SYSCTL_CHILDREN(tree), OID_AUTO, "tx_qdrops", CTLFLAG_RD,
		       &x->snd.ifq_drops, 0, "packets dropped at the full send queue");
}

} // namespace

// The driver's entry points and records, reached by name.
extern "C" {

int fxp_attach(device_t dev)
{
	auto *sc = (struct fxp_softc *)device_get_softc(dev);
	sc->dev = dev;
	sc->unit = device_get_unit(dev);
	sc->pci_bus = (uint8_t)pci_get_bus(dev);
	sc->pci_slot = (uint8_t)pci_get_slot(dev);
	sc->pci_func = (uint8_t)pci_get_function(dev);
	pci_enable_busmaster(dev);
	struct fxp_pci_ids ids = {
	    pci_get_vendor(dev),
	    pci_get_device(dev),
	    pci_get_subvendor(dev),
	    pci_get_subdevice(dev),
	    pci_get_revid(dev),
	    (uint16_t)pci_read_config(dev, 0x04, 2),
	    (uint8_t)pci_read_config(dev, 0x0c, 1),
	};
	int error = map_window(sc);
	if (error == 0) {
		int rid = 0;
		sc->irq = bus_alloc_resource(dev, SYS_RES_IRQ, &rid, 0, ~0ul, 1,
					     RF_SHAREABLE | RF_ACTIVE);
		if (sc->irq == nullptr) {
			device_printf(dev, "could not map interrupt\n");
			error = ENXIO;
		}
	}
	if (error == 0)
		error = fxp_attach_core(sc, &ids);
	if (error == 0 && (error = bus_setup_intr(dev, sc->irq, INTR_TYPE_NET | INTR_MPSAFE,
						   fxp_intr, sc, &sc->ih)) != 0)
		device_printf(dev, "could not setup irq\n");
	if (error != 0) {
		release_bus(sc);
		fxp_release(sc);
		return error;
	}
	fxp_attach_finish(sc, sc->unit);
	add_drop_counters(sc);
	return 0;
}

int fxp_detach(device_t dev)
{
	auto *sc = (struct fxp_softc *)device_get_softc(dev);
	FXP_LOCK(sc);
	sc->suspended = 1;
	CSR_WRITE_1(sc, FXP_CSR_SCB_INTRCNTL, FXP_SCB_INTR_DISABLE);
	callout_stop(&sc->stat_ch);
	fxp_stop(sc);
	FXP_UNLOCK(sc);
	callout_drain(&sc->stat_ch);
	callout_drain(&sc->rx_poll);
	// The softc goes with the device: the timer list must not keep it. A
	// device detached before its late attach never joined it.
	if (sc->watchdog_listed)
		iftimer_remove(&sc->watchdog);
	sc->watchdog_listed = false;
	ether_ifdetach(&sc->ifd);
	release_bus(sc);
	fxp_release(sc);
	fxp_count--;
	return 0;
}

int fxp_shutdown(device_t dev)
{
	auto *sc = (struct fxp_softc *)device_get_softc(dev);
	FXP_LOCK(sc);
	callout_stop(&sc->stat_ch);
	if (panicstr != nullptr && fxp_shutdown_free_mbufs_on_panic == 0)
		fxp_stop_nofree(sc);
	else
		fxp_stop(sc);
	FXP_UNLOCK(sc);
	return 0;
}

int fxp_suspend(device_t dev)
{
	auto *sc = (struct fxp_softc *)device_get_softc(dev);
	FXP_LOCK(sc);
	fxp_stop(sc);
	sc->suspended = 1;
	FXP_UNLOCK(sc);
	return 0;
}

int fxp_resume(device_t dev)
{
	auto *sc = (struct fxp_softc *)device_get_softc(dev);
	FXP_LOCK(sc);
	CSR_WRITE_4(sc, FXP_CSR_PORT, FXP_PORT_SELECTIVE_RESET);
	DELAY(10);
	if (sc->ifd.ifd_flags & FXP_CFG_LINKDOWN)
		fxp_init_body(sc);
	sc->suspended = 0;
	FXP_UNLOCK(sc);
	return 0;
}

kobj_method_t fxp_methods[] = {
    KOBJMETHOD(device_probe, fxp_probe),
    KOBJMETHOD(device_attach, fxp_attach),
    KOBJMETHOD(device_detach, fxp_detach),
    KOBJMETHOD(device_shutdown, fxp_shutdown),
    KOBJMETHOD(device_suspend, fxp_suspend),
    KOBJMETHOD(device_resume, fxp_resume),
    {nullptr, nullptr}};

struct kobj_class fxp_driver = {"fxp", fxp_methods, sizeof(struct fxp_softc), nullptr, 0,
				nullptr};

} // extern "C"

DRIVER_MODULE(fxp, pci, fxp_driver, fxp_devclass, nullptr, nullptr);
DRIVER_MODULE(fxp, cardbus, fxp_driver, fxp_devclass, nullptr, nullptr);
MODULE_DEPEND(fxp, pci, 1, 1, 1);
MODULE_DEPEND(fxp, ether, 1, 1, 1);
MODULE_DEPEND(fxp, miibus, 1, 1, 1);
// The driver reaches its PHY itself (fxp_miibus_readreg/writereg), so
// the kernel file offers the "miibus" interface the dependency names.
MODULE_VERSION(miibus, 1);
// Late attach: after the model and platform properties are known, the
// last step of its stage, before the BCM5700 and switch-chip ones.
SYSINIT(fxp_late_attaches, (enum sysinit_sub_id)0x3900000, SI_ORDER_ANY, fxp_late_attaches,
	nullptr);
