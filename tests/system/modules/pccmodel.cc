// A test module for the PC Card system test: the kernel tests' bridge
// model (tests/kernel/cbb_model.h) at slot 19 of bus 0 with a 16-bit card
// in its socket (tests/kernel/pccard_model.h), whose attribute memory
// holds the "io_card" image of tests/kernel/pccard_cis.py. The bridge
// attaches when the module loads; its event thread inserts the card,
// whose function has no driver. The PC Card bus's unit is in
// debug.pccmodel_unit. It stays loaded (unloading is refused). Socket
// accesses of the other bridge model (cbbmodel at slot 18) go on to it
// whichever loads first (cbb_model.h).

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "dev/pci/pci_private.h"
#include "../../kernel/pccard_model.h"

static device_t pccmodel_dev;
static int pccmodel_unit = -1;
SYSCTL_INT(_debug, OID_AUTO, pccmodel_unit, CTLFLAG_RD, &pccmodel_unit, 0,
	   "Unit of the PC Card bus on the 16-bit card model");

static void pccmodel_insert(void)
{
	cbbm::install();
	cbbm::bridge *b = cbbm::add_bridge(19, 0xac1c104c);
	const struct pccis_image *img = pcm::find("io_card");
	if (b == nullptr || img == nullptr)
		return;
	b->card = cbbm::PCCARD16;
	b->volts |= CBB_STATE_5VCARD;
	pcm::install(b, img);
	device_t bus = devclass_get_device(devclass_find("pci"), 0);
	if (bus == nullptr)
		return;
	struct pci_devinfo *dinfo = pci_read_device(device_get_parent(bus), 0,
						    19, 0,
						    sizeof(struct pci_devinfo));
	if (dinfo == nullptr)
		return;
	pci_add_child(bus, dinfo);
	pccmodel_dev = dinfo->cfg.child;
	device_probe_and_attach(pccmodel_dev);
	auto *sc = (struct cbb_softc *)device_get_softc(pccmodel_dev);
	if (device_is_attached(pccmodel_dev) && sc->exca[0].pccarddev != nullptr)
		pccmodel_unit = device_get_unit(sc->exca[0].pccarddev);
}

static int pccmodel_modevent(module_t, int what, void *)
{
	switch (what) {
	case MOD_LOAD:
		mtx_lock(&Giant);
		pccmodel_insert();
		mtx_unlock(&Giant);
		return pccmodel_unit >= 0 ? 0 : ENXIO;
	case MOD_UNLOAD:
		return EBUSY;
	default:
		return 0;
	}
}

static moduledata_t pccmodel_mod = {"pccmodel", pccmodel_modevent, nullptr};
DECLARE_MODULE(pccmodel, pccmodel_mod, SI_SUB_DRIVERS, SI_ORDER_ANY);
