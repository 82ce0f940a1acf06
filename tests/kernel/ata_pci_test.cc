// The PCI ATA controller's probe over a stand-in bus that answers the
// function's identifiers: the class must be mass storage, a vendor's
// chip table decides (a ServerWorks chip also sets the select delay for
// every channel), two controllers are known by fixed descriptions, and an
// IDE function no table knows is taken as the generic controller.

#include "dev/ata/ata-pci.h"
#include "dev/pci/pcivar.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/systm.h"

namespace {

// Identity the fake bus reports for the device being probed. There is one shared instance, so it
// has to be filled in before the probe reads it.
struct Ids {
	uint32_t devid;
	uint8_t cls, subcls, revid;
} ids;

// Ignores both device arguments, so whichever child asks gets the identity now in ids.
int fake_read_ivar(device_t, device_t, int which, uintptr_t *r)
{
	switch (which) {
	// The combined identifier holds the vendor in its low half and the device in its high half:
	// 0x02111166 reads as vendor 0x1166, device 0x0211.
	case PCI_IVAR_VENDOR:
		*r = ids.devid & 0xffff;
		return 0;
	case PCI_IVAR_DEVICE:
		*r = ids.devid >> 16;
		return 0;
	case PCI_IVAR_DEVID:
		*r = ids.devid;
		return 0;
	case PCI_IVAR_CLASS:
		*r = ids.cls;
		return 0;
	case PCI_IVAR_SUBCLASS:
		*r = ids.subcls;
		return 0;
	case PCI_IVAR_REVID:
		*r = ids.revid;
		return 0;
	// Any other variable reads as zero with success, so the probe sees no error from the bus.
	default:
		*r = 0;
		return 0;
	}
}

kobj_method_t fakepci_methods[] = {KOBJMETHOD(bus_read_ivar, fake_read_ivar), {nullptr, nullptr}};
struct kobj_class fakepci_driver = {"atapcitestbus", fakepci_methods, 0, nullptr, 0, nullptr};

} // namespace

KTEST(ata_pci_probe_by_class_vendor_and_table)
{
	const struct {
		const char *what;
		Ids ids;
		// A negative value is a successful probe's priority; ENXIO is a refusal.
		int result;
		// Null for refused cases, which skips the description and chipinit checks.
		const char *desc;
		int delay;
	} cases[] = {
	    {"ServerWorks ROSB4", {0x02111166, 1, 1, 0}, -10, "ServerWorks ROSB4 WDMA2 controller", 4},
	    {"ServerWorks CSB5 by revision", {0x02121166, 1, 1, 0x93}, -10,
	     "ServerWorks CSB5 UDMA100 controller", 4},
	    {"RZ 100x", {0x10011042, 1, 1, 0}, -10,
	     "RZ 100? ATA controller !WARNING! data loss/corruption risk", 0},
	    {"Cenatek, not IDE", {0x000116ca, 1, 0x80, 0}, -10, "Cenatek Rocket Drive controller", 0},
	    {"an Intel chip no table knows", {0xffff8086, 1, 1, 0}, -10, "GENERIC ATA controller", 0},
	    {"an unknown vendor's IDE", {0x12345678, 1, 1, 0}, -10, "GENERIC ATA controller", 0},
	    {"an unknown vendor's RAID", {0x12345678, 1, 4, 0}, ENXIO, nullptr, 0},
	    {"a ServerWorks chip no table knows", {0xffff1166, 1, 4, 0}, ENXIO, nullptr, 0},
	    {"not mass storage", {0x70108086, 3, 1, 0}, ENXIO, nullptr, 0},
	};
	int saved_delay = ata_delay_select;
	device_t bus = device_add_child(root_bus, nullptr, -1);
	KT_REQUIRE(bus != nullptr);
	KT_REQUIRE(device_set_driver(bus, &fakepci_driver) == 0);
	static struct ata_pci_controller ctlr;
	for (const auto &c : cases) {
		ids = c.ids;
		// Cleared each round along with ctlr, so a delay of 4 or a set chipinit can't be left over
		// from an earlier case.
		ata_delay_select = 0;
		bzero(&ctlr, sizeof(ctlr));
		device_t dev = device_add_child(bus, nullptr, -1);
		KT_REQUIRE(dev != nullptr);
		device_set_softc(dev, &ctlr);
		int r = ata_pci_probe(dev);
		if (r != c.result)
			printf("probe case %s: %d\n", c.what, r);
		KT_CHECK_EQ(r, c.result);
		if (c.desc != nullptr) {
			KT_CHECK(device_get_desc(dev) != nullptr);
			// Tested again so that a missing description never reaches the string comparison.
			if (device_get_desc(dev) != nullptr)
				KT_CHECK_STREQ(device_get_desc(dev), c.desc);
			KT_CHECK(ctlr.chipinit != nullptr);
		}
		// Checked for refusals too: the unlisted ServerWorks chip 0xffff1166 must leave the delay
		// at 0.
		KT_CHECK_EQ(ata_delay_select, c.delay);
		// The softc is the test's own static storage, so it is unhooked before the child is
		// deleted.
		device_set_softc(dev, nullptr);
		device_delete_child(bus, dev);
	}
	ata_delay_select = saved_delay;
	device_delete_child(root_bus, bus);
}
