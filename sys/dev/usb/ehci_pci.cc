// The "ehci" driver on PCI (and CardBus): which functions are EHCI
// controllers, their register window and interrupt, the BIOS hand-off,
// the companion controllers of the same slot, the "usb" child.
#include "dev/usb/ehcivar.h"

#include "dev/pci/pcivar.h"
#include "dev/usb/usb_bus.h"
#include "i386/include/clock.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/hints.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/rman.h"
#include "sys/systm.h"

// The memory base register in configuration space that maps the controller's registers.
#define PCI_CBMEM 0x10
// One byte holding the USB release the controller supports; attach refuses those before 2.0.
#define PCI_USBREV 0x60
#define PCI_USBREV_PRE_1_0 0x00
#define PCI_USBREV_1_0 0x10
#define PCI_USBREV_1_1 0x11
#define PCI_USBREV_2_0 0x20
#define EHCI_EC_LEGSUP 1
// The two semaphores are separate bytes of the capability's first word, so writing the system's
// does not disturb the BIOS's.
#define EHCI_LEGSUP_BIOS_SEM 0x02
#define EHCI_LEGSUP_OS_SEM 0x03

extern "C" {
const char ehci_device_ich4[] = "Intel 82801DB/L/M (ICH4) USB 2.0 controller";
const char ehci_device_ich5[] = "Intel 82801EB/R (ICH5) USB 2.0 controller";
const char ehci_device_ich6[] = "Intel 82801FB (ICH6) USB 2.0 controller";
const char ehci_device_ich7[] = "Intel 82801GB/R (ICH7) USB 2.0 controller";
const char ehci_device_6300[] = "Intel 6300ESB USB 2.0 controller";
const char ehci_device_m5239[] = "ALi M5239 USB 2.0 controller";
const char ehci_device_8111[] = "AMD 8111 USB 2.0 controller";
const char ehci_device_sb200[] = "ATI SB200 USB 2.0 controller";
const char ehci_device_sb400[] = "ATI SB400 USB 2.0 controller";
const char ehci_device_nec[] = "NEC uPD 72010x USB 2.0 controller";
const char ehci_device_nf2[] = "NVIDIA nForce2 USB 2.0 controller";
const char ehci_device_nf2_400[] = "NVIDIA nForce2 Ultra 400 USB 2.0 controller";
const char ehci_device_nf3[] = "NVIDIA nForce3 USB 2.0 controller";
const char ehci_device_nf3_250[] = "NVIDIA nForce3 250 USB 2.0 controller";
const char ehci_device_nf4[] = "NVIDIA nForce4 USB 2.0 controller";
const char ehci_device_isp156x[] = "Philips ISP156x USB 2.0 controller";
const char ehci_device_via[] = "VIA VT6202 USB 2.0 controller";
const char ehci_device_generic[] = "EHCI (generic) USB 2.0 controller";
}

namespace {

// The device id is in the upper half and the vendor id in the lower, as pci_get_devid returns
// them: 0x24cd8086 is device 0x24cd of vendor 0x8086.
struct ehci_pci_id {
	uint32_t id;
	const char *desc;
};

const struct ehci_pci_id ehci_pci_ids[] = {
	{0x24cd8086, ehci_device_ich4},    {0x24dd8086, ehci_device_ich5},
	{0x265c8086, ehci_device_ich6},    {0x27cc8086, ehci_device_ich7},
	{0x25ad8086, ehci_device_6300},    {0x523910b9, ehci_device_m5239},
	{0x74631022, ehci_device_8111},    {0x43451002, ehci_device_sb200},
	{0x43731002, ehci_device_sb400},   {0x00e01033, ehci_device_nec},
	{0x006810de, ehci_device_nf2},     {0x008810de, ehci_device_nf2_400},
	{0x00d810de, ehci_device_nf3},     {0x00e810de, ehci_device_nf3_250},
	{0x005b10de, ehci_device_nf4},     {0x15621131, ehci_device_isp156x},
	{0x31041106, ehci_device_via},
};

// Short names for sc_vendor, which the root hub returns as string 1. Two vendor ids may share a
// name.
const struct {
	uint16_t vendor;
	const char *name;
} ehci_vendors[] = {
	{0x10b9, "AcerLabs"}, {0x1022, "AMD"},     {0x106b, "Apple"},   {0x1002, "ATI"},
	{0x1095, "CMDTECH"},  {0x1033, "NEC"},     {0x1045, "OPTi"},    {0x1106, "VIA"},
	{0x10de, "nVidia"},   {0x12d2, "nVidia"},  {0x8086, "Intel"},   {0x1131, "Philips"},
	{0x1039, "SiS"},
};

struct ehci_controller *ehci_of(device_t self)
{
	return static_cast<struct ehci_controller *>(device_get_softc(self));
}

void ehci_pci_intr(void *arg)
{
	(void)ehci_intr(arg);
}

} // namespace

extern "C" const char *ehci_pci_match(device_t self)
{
	// Exact ids come first so that known chips get their own description; the class test then
	// takes any other function that declares itself serial bus, USB, EHCI. Attach calls this again
	// to name the "usb" child.
	uint32_t device_id = pci_get_devid(self);
	for (const auto &e : ehci_pci_ids)
		if (e.id == device_id)
			return e.desc;
	if (pci_get_class(self) == 0x0c && pci_get_subclass(self) == 0x03 &&
	    pci_get_progif(self) == 0x20)
		return ehci_device_generic;
	return nullptr;
}

extern "C" int ehci_pci_probe(device_t self)
{
	if (resource_disabled("ehci", device_get_unit(self)))
		return ENXIO;
	const char *desc = ehci_pci_match(self);
	if (desc == nullptr)
		return ENXIO;
	device_set_desc(self, desc);
	// A negative value is a bid, not an error: another driver can still win the device with one
	// closer to zero.
	return -20;
}

extern "C" int ehci_pci_detach(device_t self)
{
	// Also the clean-up path for a failed attach, so each step tests whether its resource exists
	// and clears the pointer or flag afterwards. Running it on a half-attached controller, or
	// twice, undoes only what is there.
	struct ehci_controller *sc = ehci_of(self);
	// The bus goes first: closing its pipes takes their queue heads off
	// the running controller, whose descriptor memory detach gives back.
	if (sc->sc_bus.bdev != nullptr) {
		device_delete_child(self, sc->sc_bus.bdev);
		sc->sc_bus.bdev = nullptr;
	}
	// Set only once ehci_init has succeeded, so a controller that was never initialised is not
	// passed to ehci_detach.
	if (sc->sc_flags & EHCI_SCFLG_DONEINIT) {
		ehci_detach(sc, 0);
		sc->sc_flags &= ~EHCI_SCFLG_DONEINIT;
	}
	if (sc->io_res != nullptr)
		bus_space_write_4(sc->iot, sc->ioh, sc->sc_offs + EHCI_USBINTR, 0);
	// The handler is removed before its interrupt is released, and a null ih means none was
	// installed.
	if (sc->irq_res != nullptr && sc->ih != nullptr) {
		int err = bus_teardown_intr(self, sc->irq_res, sc->ih);
		if (err != 0)
			device_printf(self, "Could not tear down irq, %d\n", err);
		sc->ih = nullptr;
	}
	if (sc->irq_res != nullptr) {
		bus_release_resource(self, SYS_RES_IRQ, 0, sc->irq_res);
		sc->irq_res = nullptr;
	}
	// Released last, because the interrupt mask write above still goes through this window.
	if (sc->io_res != nullptr) {
		bus_release_resource(self, SYS_RES_MEMORY, PCI_CBMEM, sc->io_res);
		sc->io_res = nullptr;
		sc->iot = 0;
		sc->ioh = 0;
	}
	return 0;
}

// Asks the BIOS through the legacy-support capability to give the
// controller up, waiting up to 5 s.
extern "C" void ehci_pci_takecontroller(device_t self)
{
	// sc_bus.bdev must already be set, since its name is used in the messages; attach adds the
	// child before calling this.
	struct ehci_controller *sc = ehci_of(self);
	uint32_t cparams = EREAD4(sc, EHCI_HCCPARAMS);
	// A capability list that loops is cut after as many steps as it can hold.
	int steps = 0;
	// The capability list lives in PCI configuration space and a zero offset ends it. 64 steps is
	// 256 bytes at 4 bytes an entry.
	for (uint32_t eec = EHCI_HCC_EECP(cparams); eec != 0 && steps < 64; steps++) {
		uint32_t w = pci_read_config(self, (int)eec, 4);
		uint32_t next = (w >> 8) & 0xff;
		// A BIOS byte of 0 means the BIOS holds no claim, so there is nothing to ask for or wait
		// on.
		if ((w & 0xff) == EHCI_EC_LEGSUP &&
		    pci_read_config(self, (int)eec + EHCI_LEGSUP_BIOS_SEM, 1) != 0) {
			const char *name = device_get_nameunit(sc->sc_bus.bdev);
			pci_write_config(self, (int)eec + EHCI_LEGSUP_OS_SEM, 1, 1);
			printf("%s: waiting for BIOS to give up control\n", name);
			int i;
			// 5000 polls 1000 microseconds apart. A timeout is only reported: the walk continues
			// and the caller goes on to use the controller.
			for (i = 0; i < 5000; i++) {
				if (pci_read_config(self, (int)eec + EHCI_LEGSUP_BIOS_SEM, 1) == 0)
					break;
				DELAY(1000);
			}
			if (i == 5000)
				printf("%s: timed out waiting for BIOS\n", name);
		}
		eec = next;
	}
}

// Handing the controller back is never needed here.
extern "C" void ehci_pci_givecontroller(device_t self)
{
	(void)self;
}

namespace {

// For failures after the register window is mapped; returns err so that callers can clean up and
// return in one statement.
int ehci_pci_fail(device_t self, int err)
{
	ehci_pci_detach(self);
	return err;
}

void ehci_pci_vendor(struct ehci_controller *sc, device_t self)
{
	uint16_t v = pci_get_vendor(self);
	for (const auto &e : ehci_vendors) {
		if (e.vendor == v) {
			strlcpy(sc->sc_vendor, e.name, sizeof(sc->sc_vendor));
			return;
		}
	}
	if (bootverbose)
		device_printf(self, "(New EHCI DeviceId=0x%08x)\n", pci_get_devid(self));
	// An unlisted vendor 0x1234 becomes "(0x1234)", so sc_vendor is filled in either way.
	snprintf(sc->sc_vendor, sizeof(sc->sc_vendor), "(0x%04x)", v);
}

// The USB buses of the lower functions of this slot that have exactly one child.
int ehci_pci_companions(struct ehci_controller *sc, device_t self)
{
	// device_get_children allocates the array, so both this list and the inner one have to be
	// freed here.
	device_t *kids;
	int nkids;
	if (device_get_children(device_get_parent(self), &kids, &nkids) != 0)
		return ENXIO;
	int ncomp = 0;
	for (int i = 0; i < nkids && ncomp < EHCI_COMPANION_MAX; i++) {
		device_t bsc = kids[i];
		// A controller at function 7 looks at functions 0 to 6 of its slot; one at function 0
		// finds none, which is not an error.
		if (pci_get_slot(bsc) != pci_get_slot(self) ||
		    pci_get_function(bsc) >= pci_get_function(self))
			continue;
		device_t *ckids;
		int nckids;
		if (device_get_children(bsc, &ckids, &nckids) != 0)
			continue;
		// The single child is taken to be the companion's "usb" device, so its softc is used as a
		// usb_softc. A companion that has not attached yet has no child and is passed over, so the
		// lower functions need to attach first.
		if (nckids == 1)
			sc->sc_comps[ncomp++] =
			    static_cast<struct usb_softc *>(device_get_softc(ckids[0]));
		free(ckids, M_TEMP);
	}
	free(kids, M_TEMP);
	sc->sc_ncomp = ncomp;
	return 0;
}

} // namespace

extern "C" int ehci_pci_attach(device_t self)
{
	struct ehci_controller *sc = ehci_of(self);
	// Checked before anything is allocated, so a refusal here can return directly without
	// ehci_pci_fail.
	switch (pci_read_config(self, PCI_USBREV, 1) & 0xff) {
	case PCI_USBREV_PRE_1_0:
	case PCI_USBREV_1_0:
	case PCI_USBREV_1_1:
		printf("pre-2.0 USB rev\n");
		return ENXIO;
	case PCI_USBREV_2_0:
		sc->sc_bus.usbrev = USBREV_2_0;
		break;
	default:
		sc->sc_bus.usbrev = USBREV_UNKNOWN;
		break;
	}
	// The controller fetches its schedules and moves data by DMA, which needs bus mastering.
	pci_enable_busmaster(self);
	int rid = PCI_CBMEM;
	sc->io_res = bus_alloc_resource(self, SYS_RES_MEMORY, &rid, 0, ~0ul, 1, RF_ACTIVE);
	if (sc->io_res == nullptr) {
		device_printf(self, "Could not map memory\n");
		return ENXIO;
	}
	sc->iot = rman_get_bustag(sc->io_res);
	sc->ioh = rman_get_bushandle(sc->io_res);
	rid = 0;
	// Shareable because PCI interrupt lines are commonly shared, with the companions among others.
	sc->irq_res = bus_alloc_resource(self, SYS_RES_IRQ, &rid, 0, ~0ul, 1, RF_SHAREABLE | RF_ACTIVE);
	if (sc->irq_res == nullptr) {
		device_printf(self, "Could not allocate irq\n");
		return ehci_pci_fail(self, ENXIO);
	}
	device_t usb = device_add_child(self, "usb", -1);
	if (usb == nullptr) {
		device_printf(self, "Could not add USB device\n");
		return ehci_pci_fail(self, ENOMEM);
	}
	// From here on detach deletes the child, so later failures need no separate clean-up for it.
	sc->sc_bus.bdev = usb;
	device_set_ivars(usb, &sc->sc_bus);
	device_set_desc(usb, ehci_pci_match(self));
	ehci_pci_vendor(sc, self);
	int err = bus_setup_intr(self, sc->irq_res, INTR_TYPE_BIO | INTR_ENTROPY, ehci_pci_intr, sc,
				 &sc->ih);
	if (err != 0) {
		// Keeps detach from tearing down a handler that was not installed.
		sc->ih = nullptr;
		device_printf(self, "Could not setup irq, %d\n", err);
		return ehci_pci_fail(self, ENXIO);
	}
	uint16_t vendor = pci_get_vendor(self);
	// The ATI and VIA ids from the vendor table.
	if (vendor == 0x1002 || vendor == 0x1106) {
		sc->sc_flags |= EHCI_SCFLG_LOSTINTRBUG;
		if (bootverbose)
			device_printf(self, "Dropped interrupts workaround enabled\n");
	}
	// The companion list is filled in before ehci_init starts the controller.
	if (ehci_pci_companions(sc, self) != 0) {
		device_printf(self, "Error finding companion busses\n");
		return ehci_pci_fail(self, ENXIO);
	}
	// The BIOS has to let go before ehci_init takes over the hardware, or both would drive it at
	// once.
	ehci_pci_takecontroller(self);
	usbd_status st = ehci_init(sc);
	if (st == USBD_NORMAL_COMPLETION) {
		sc->sc_flags |= EHCI_SCFLG_DONEINIT;
		// The child is attached only on a working controller. Its errno is stored as a
		// usbd_status: 0 equals USBD_NORMAL_COMPLETION, and any other value ends in EIO.
		st = (usbd_status)device_probe_and_attach(usb);
	}
	if (st != USBD_NORMAL_COMPLETION) {
		device_printf(self, "USB init failed err=%d\n", (int)st);
		return ehci_pci_fail(self, EIO);
	}
	return 0;
}

extern "C" int ehci_pci_suspend(device_t self)
{
	// Children are suspended while the controller still runs. If one refuses, the controller is
	// left running and the error is returned.
	int err = bus_generic_suspend(self);
	if (err == 0)
		ehci_power(1, ehci_of(self));
	return err;
}

extern "C" int ehci_pci_resume(device_t self)
{
	// The reverse of suspend: the controller is running again before the children resume.
	// Ownership is asked for first, since the BIOS may have taken the controller back during the
	// sleep.
	ehci_pci_takecontroller(self);
	ehci_power(0, ehci_of(self));
	bus_generic_resume(self);
	return 0;
}

extern "C" int ehci_pci_shutdown(device_t self)
{
	// The controller is shut down only after the children have agreed.
	int err = bus_generic_shutdown(self);
	if (err == 0)
		ehci_shutdown(ehci_of(self));
	return err;
}

namespace {

kobj_method_t ehci_methods[] = {KOBJMETHOD(device_probe, ehci_pci_probe),
				KOBJMETHOD(device_attach, ehci_pci_attach),
				KOBJMETHOD(device_detach, ehci_pci_detach),
				KOBJMETHOD(device_suspend, ehci_pci_suspend),
				KOBJMETHOD(device_resume, ehci_pci_resume),
				KOBJMETHOD(device_shutdown, ehci_pci_shutdown),
				KOBJMETHOD(bus_print_child, bus_generic_print_child),
				{nullptr, nullptr}};

} // namespace

// The size makes the bus code allocate a zeroed ehci_controller per device; the null tests in
// detach rely on that zeroing.
struct kobj_class ehci_driver = {"ehci", ehci_methods, sizeof(struct ehci_controller), nullptr,
				 0, nullptr};
devclass_t ehci_devclass;

// Both registrations share one driver and one devclass, so PCI and CardBus controllers are
// numbered in a single "ehci" sequence.
DRIVER_MODULE(ehci_pci, pci, ehci_driver, ehci_devclass, nullptr, nullptr);
DRIVER_MODULE(ehci_cardbus, cardbus, ehci_driver, ehci_devclass, nullptr, nullptr);
