// A test module for the CardBus system test: the register-level bridge
// model of the kernel tests (tests/kernel/cbb_model.h) put at slot 18 of
// bus 0 with a CardBus card in its socket, one function (vendor 0x1234,
// device 0xcb20, no driver) whose CIS in configuration space names one
// 4 KB memory BAR. The bridge attaches when the module loads; its event
// thread inserts the card. It stays loaded (unloading is refused). Slot
// 18 is clear of QEMU's devices and of the other models (gpiomodel at 21
// and 22, cbfpga at 24-30).

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/systm.h"
#include "dev/pci/pci_private.h"
#include "../../kernel/cbb_model.h"

static device_t cbbmodel_dev;

static void cbbmodel_insert(void)
{
	cbbm::install();
	cbbm::bridge *b = cbbm::add_bridge(18, 0xac1c104c);
	if (b == nullptr)
		return;
	b->card = cbbm::CARDBUS;
	b->volts |= CBB_STATE_33VCARD;
	cbbm::func &fn = cbbm::card_func(b, 0, 0xcb20);
	fn.barsize[0] = 0x1000;
	static const uint8_t cis[] = {0x13, 3, 'C', 'I', 'S', 0x07, 6, 0x01, 0,
				      0x00, 0x10, 0, 0, 0x20, 5, 0, 0x34, 0x12,
				      0x20, 0xcb, 0xff, 0};
	cbbm::cis(fn, 0x80, cis, (int)sizeof(cis));
	device_t bus = devclass_get_device(devclass_find("pci"), 0);
	if (bus == nullptr)
		return;
	struct pci_devinfo *dinfo = pci_read_device(device_get_parent(bus), 0,
						    18, 0,
						    sizeof(struct pci_devinfo));
	if (dinfo == nullptr)
		return;
	pci_add_child(bus, dinfo);
	cbbmodel_dev = dinfo->cfg.child;
	device_probe_and_attach(cbbmodel_dev);
}

static int cbbmodel_modevent(module_t, int what, void *)
{
	switch (what) {
	case MOD_LOAD:
		mtx_lock(&Giant);
		cbbmodel_insert();
		mtx_unlock(&Giant);
		return cbbmodel_dev != nullptr ? 0 : ENXIO;
	case MOD_UNLOAD:
		return EBUSY;
	default:
		return 0;
	}
}

static moduledata_t cbbmodel_mod = {"cbbmodel", cbbmodel_modevent, nullptr};
DECLARE_MODULE(cbbmodel, cbbmodel_mod, SI_SUB_DRIVERS, SI_ORDER_ANY);
