// Broadcom BCM5700 driver: the PCI side (probe, attach with its register
// window and interrupt, detach, shutdown, suspend, resume), the "bcm" node
// and the late-attach start-up step.

#include "dev/bcm/if_bcmvar.h"
#include "dev/pci/pcivar.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/rman.h"
#include "sys/systm.h"

// The driver's entry points and records, reached by name.
extern "C" {
devclass_t b5700_devclass;

int b5700_probe(device_t dev)
{
	auto *sc = (struct b5700_softc *)device_get_softc(dev);
	memset(sc, 0, sizeof *sc);
	sc->dev = dev;
	if (pci_get_vendor(dev) != 0x14e4 || pci_get_device(dev) != 0x1644)
		return ENXIO;
	device_set_desc(dev, "Broadcom BCM5700 Gigabit Ethernet");
	return 0;
}

static void b5700_release_resources(struct b5700_softc *sc)
{
	if (sc->ih != nullptr)
		bus_teardown_intr(sc->dev, sc->irq, sc->ih);
	sc->ih = nullptr;
	if (sc->irq != nullptr)
		bus_release_resource(sc->dev, SYS_RES_IRQ, 0, sc->irq);
	sc->irq = nullptr;
	if (sc->mem != nullptr)
		bus_release_resource(sc->dev, SYS_RES_MEMORY, 0x10, sc->mem);
	sc->mem = nullptr;
	sc->regs = nullptr;
	b5700_free_dma(sc);
	if (sc->mtx_ready)
		mtx_destroy(&sc->sc_mtx);
	sc->mtx_ready = false;
}

static int attach_fail(struct b5700_softc *sc, const char *why)
{
	device_printf(sc->dev, "%s", why);
	b5700_release_resources(sc);
	return ENXIO;
}

int b5700_attach(device_t dev)
{
	auto *sc = (struct b5700_softc *)device_get_softc(dev);
	sc->dev = dev;
	sc->node_init = b5700_drvinit;
	pci_enable_busmaster(dev);
	int rid = 0x10;
	sc->mem = bus_alloc_resource(dev, SYS_RES_MEMORY, &rid, 0, ~0ul, 1, RF_ACTIVE | 0x10000);
	if (sc->mem == nullptr)
		return attach_fail(sc, "couldn't map memory\n");
	sc->sc_st = rman_get_bustag(sc->mem);
	sc->sc_sh = rman_get_bushandle(sc->mem);
	sc->regs = (volatile uint8_t *)(uintptr_t)sc->sc_sh;
	rid = 0;
	sc->irq = bus_alloc_resource(dev, SYS_RES_IRQ, &rid, 0, ~0ul, 1, RF_SHAREABLE | RF_ACTIVE);
	if (sc->irq == nullptr)
		return attach_fail(sc, "couldn't map interrupt\n");
	b5700_ifd_fill(sc, device_get_unit(dev));
	mtx_init(&sc->sc_mtx, device_get_nameunit(dev), "network driver", MTX_DEF | MTX_RECURSE);
	sc->mtx_ready = true;
	if (b5700_init(sc) != 0)
		return attach_fail(sc, "attach failed\n");
	if (bus_setup_intr(dev, sc->irq, INTR_TYPE_MISC | INTR_MPSAFE, b5700_intr, sc, &sc->ih) !=
	    0) {
		sc->ih = nullptr;
		return attach_fail(sc, "couldn't set up irq\n");
	}
	g_sc = sc;
	return 0;
}

int b5700_detach(device_t dev)
{
	auto *sc = (struct b5700_softc *)device_get_softc(dev);
	if (sc->mtx_ready) {
		B5700_LOCK(sc);
		b5700_abort(sc);
		(void)b5700_reset(sc);
		b5700_abort(sc);
		B5700_UNLOCK(sc);
	}
	if (sc->watchdog_listed)
		iftimer_remove(&sc->watchdog);
	sc->watchdog_listed = false;
	ether_ifdetach(&sc->ifd);
	if (sc->cdev != nullptr) {
		destroy_dev(sc->cdev);
		sc->cdev = nullptr;
	}
	if (g_sc == sc)
		g_sc = nullptr;
	b5700_release_resources(sc);
	return 0;
}

int b5700_stop_locked(device_t dev)
{
	auto *sc = (struct b5700_softc *)device_get_softc(dev);
	if (!sc->mtx_ready)
		return 0;
	B5700_LOCK(sc);
	b5700_abort(sc);
	B5700_UNLOCK(sc);
	return 0;
}

int b5700_shutdown(device_t dev)
{
	return b5700_stop_locked(dev);
}

int b5700_suspend(device_t dev)
{
	return b5700_stop_locked(dev);
}

int b5700_resume(device_t dev)
{
	auto *sc = (struct b5700_softc *)device_get_softc(dev);
	if (!sc->mtx_ready)
		return 0;
	B5700_LOCK(sc);
	if (!(sc->ifd.ifd_flags & FXP_CFG_DISABLED) && b5700_reset(sc) == 0)
		b5700_process_xmit(&sc->ifd);
	B5700_UNLOCK(sc);
	return 0;
}

int b5700_open(struct cdev *dev, int, int, struct thread *)
{
	return dev->si_drv1 == nullptr ? ENXIO : 0;
}

int b5700_ioctl(struct cdev *dev, u_long cmd, caddr_t data, int fflag, struct thread *)
{
	return b5700_ioctl_body((struct b5700_softc *)dev->si_drv1, cmd, data, fflag);
}

struct cdevsw b5700_cdevsw = [] {
	struct cdevsw c = {};
	c.d_version = D_VERSION;
	c.d_flags = D_NEEDGIANT;
	c.d_name = "bcm";
	c.d_open = b5700_open;
	c.d_ioctl = b5700_ioctl;
	return c;
}();

kobj_method_t b5700_methods[] = {
    KOBJMETHOD(device_probe, b5700_probe),
    KOBJMETHOD(device_attach, b5700_attach),
    KOBJMETHOD(device_detach, b5700_detach),
    KOBJMETHOD(device_shutdown, b5700_shutdown),
    KOBJMETHOD(device_suspend, b5700_suspend),
    KOBJMETHOD(device_resume, b5700_resume),
    {nullptr, nullptr}};

struct kobj_class b5700_driver = {"bcm", b5700_methods, sizeof(struct b5700_softc), nullptr, 0,
				  nullptr};

void b5700_drvinit(struct b5700_softc *sc)
{
	if (sc->cdev != nullptr)
		return;
	sc->cdev = make_dev(&b5700_cdevsw, 0, 0, 0, 0640, "%s", "bcm");
	if (sc->cdev != nullptr)
		sc->cdev->si_drv1 = sc;
}

} // extern "C"

DRIVER_MODULE(bcm, pci, b5700_driver, b5700_devclass, nullptr, nullptr);
MODULE_DEPEND(bcm, pci, 1, 1, 1);
MODULE_DEPEND(bcm, ether, 1, 1, 1);
MODULE_DEPEND(bcm, miibus, 1, 1, 1);
// After the Intel 8255x late attach (the same stage and order: this file
// links after if_fxp_pci.cc) and before
// the switch chip's.
SYSINIT(b5700_late_attach, (enum sysinit_sub_id)0x3900000, SI_ORDER_ANY,
	b5700_late_attach, nullptr);
