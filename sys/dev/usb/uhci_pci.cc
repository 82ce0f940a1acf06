// The "uhci" driver on PCI (and CardBus): which functions are UHCI
// controllers, their register window and interrupt, the "usb" child.
#include "dev/usb/uhcivar.h"

#include "dev/pci/pcivar.h"
#include "dev/qvthost/re_info.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/rman.h"
#include "sys/systm.h"

// Binds the UHCI code to PCI and CardBus devices through the method table at the end. Probe
// chooses a description by device ID or class code; attach maps the registers, adds the "usb"
// child, hooks the interrupt, starts the controller and lastly attaches the child. Once the ports
// are mapped, attach uses the detach routine as its error path, so detach tests each pointer and
// flag in the softc before undoing that step. Suspend and resume wrap uhci_power in the generic
// bus calls, in opposite order.
#define PCI_UHCI_BASE_REG 0x20
#define PCI_USBREV 0x60
// Configuration register written at attach and again at resume.
#define PCI_LEGSUP 0xc0
#define PCI_LEGSUP_USBPIRQDEN 0x2000

extern "C" {
const char uhci_device_esb_a[] = "Intel 6300ESB USB controller USB-A";
const char uhci_device_esb_b[] = "Intel 6300ESB USB controller USB-B";
const char uhci_device_piix3[] = "Intel 82371SB (PIIX3) USB controller";
const char uhci_device_piix4[] = "Intel 82371AB/EB (PIIX4) USB controller";
const char uhci_device_ich[] = "Intel 82801AA (ICH) USB controller";
const char uhci_device_ich0[] = "Intel 82801AB (ICH0) USB controller";
const char uhci_device_ich2_a[] = "Intel 82801BA/BAM (ICH2) USB controller USB-A";
const char uhci_device_ich2_b[] = "Intel 82801BA/BAM (ICH2) USB controller USB-B";
const char uhci_device_ich3_a[] = "Intel 82801CA/CAM (ICH3) USB controller USB-A";
const char uhci_device_ich3_b[] = "Intel 82801CA/CAM (ICH3) USB controller USB-B";
const char uhci_device_ich3_c[] = "Intel 82801CA/CAM (ICH3) USB controller USB-C";
const char uhci_device_ich4_a[] = "Intel 82801DB (ICH4) USB controller USB-A";
const char uhci_device_ich4_b[] = "Intel 82801DB (ICH4) USB controller USB-B";
const char uhci_device_ich4_c[] = "Intel 82801DB (ICH4) USB controller USB-C";
const char uhci_device_ich5_a[] = "Intel 82801EB (ICH5) USB controller USB-A";
const char uhci_device_ich5_b[] = "Intel 82801EB (ICH5) USB controller USB-B";
const char uhci_device_ich5_c[] = "Intel 82801EB (ICH5) USB controller USB-C";
const char uhci_device_ich5_d[] = "Intel 82801EB (ICH5) USB controller USB-D";
const char uhci_device_ich6_a[] = "Intel 82801FB/FR/FW/FRW (ICH6) USB controller USB-A";
const char uhci_device_ich6_b[] = "Intel 82801FB/FR/FW/FRW (ICH6) USB controller USB-B";
const char uhci_device_ich6_c[] = "Intel 82801FB/FR/FW/FRW (ICH6) USB controller USB-C";
const char uhci_device_ich6_d[] = "Intel 82801FB/FR/FW/FRW (ICH6) USB controller USB-D";
const char uhci_device_ibexpeak_a[] = "Intel Ibexpeak USB controller USB-A";
const char uhci_device_ibexpeak_b[] = "Intel Ibexpeak USB controller USB-B";
const char uhci_device_ibexpeak_c[] = "Intel Ibexpeak USB controller USB-C";
const char uhci_device_ibexpeak_d[] = "Intel Ibexpeak USB controller USB-D";
const char uhci_device_ibexpeak_e[] = "Intel Ibexpeak USB controller USB-E";
const char uhci_device_440mx[] = "Intel 82443MX USB controller";
const char uhci_device_460gx[] = "Intel 82372FB/82468GX USB controller";
const char uhci_device_vt83c572[] = "VIA 83C572 USB controller";
const char uhci_device_generic[] = "UHCI (generic) USB controller";
}

namespace {

// id holds the device ID in the upper 16 bits and the vendor ID in the lower: 0x70208086 is device
// 0x7020 of vendor 0x8086. This is the layout pci_get_devid returns.
struct uhci_pci_id {
	uint32_t id;
	const char *desc;
};

// Searched from the start, and the first equal id wins. A new entry needs only its id and a
// description string that lives as long as the driver.
const struct uhci_pci_id uhci_pci_ids[] = {
	{0x25a98086, uhci_device_esb_a},      {0x25aa8086, uhci_device_esb_b},
	{0x70208086, uhci_device_piix3},      {0x71128086, uhci_device_piix4},
	{0x24128086, uhci_device_ich},        {0x24228086, uhci_device_ich0},
	{0x24428086, uhci_device_ich2_a},     {0x24448086, uhci_device_ich2_b},
	{0x24828086, uhci_device_ich3_a},     {0x24848086, uhci_device_ich3_b},
	{0x24878086, uhci_device_ich3_c},     {0x24c28086, uhci_device_ich4_a},
	{0x24c48086, uhci_device_ich4_b},     {0x24c78086, uhci_device_ich4_c},
	{0x24d28086, uhci_device_ich5_a},     {0x24d48086, uhci_device_ich5_b},
	{0x24d78086, uhci_device_ich5_c},     {0x24de8086, uhci_device_ich5_d},
	{0x26588086, uhci_device_ich6_a},     {0x26598086, uhci_device_ich6_b},
	{0x265a8086, uhci_device_ich6_c},     {0x265b8086, uhci_device_ich6_d},
	{0x3b368086, uhci_device_ibexpeak_a}, {0x3b378086, uhci_device_ibexpeak_b},
	{0x3b388086, uhci_device_ibexpeak_c}, {0x3b398086, uhci_device_ibexpeak_d},
	{0x3b3a8086, uhci_device_ibexpeak_e}, {0x719a8086, uhci_device_440mx},
	{0x76028086, uhci_device_460gx},      {0x30381106, uhci_device_vt83c572},
};

struct uhci_controller *uhci_of(device_t self)
{
	return static_cast<struct uhci_controller *>(device_get_softc(self));
}

// Drops the int result of uhci_intr to fit the void handler type that bus_setup_intr takes.
void uhci_pci_intr(void *arg)
{
	(void)uhci_intr(arg);
}

void uhci_pci_intr_dummy(void *)
{
	(void)uhci_intr_dummy();
}

} // namespace

// Returns the description of a supported controller or null. Probe uses it to decide, and attach
// calls it again to describe the "usb" child, so it has to give the same answer both times.
extern "C" const char *uhci_pci_match(device_t self)
{
	uint32_t device_id = pci_get_devid(self);
	// Without a this_re record that has RE_F_UHCI set, no device matches, whatever its ID.
	if (this_re == nullptr || !(this_re->re_flags & RE_F_UHCI))
		return nullptr;
	// The table comes before the class test, so a listed ID matches without its class code being
	// read.
	for (const auto &e : uhci_pci_ids)
		if (e.id == device_id)
			return e.desc;
	// These IDs only switch the missed-connection recovery off. They go on to the class test and
	// get the generic description.
	if (device_id == 0x26888086 || device_id == 0x26898086 || device_id == 0x268a8086 ||
	    device_id == 0x268c8086)
		usb_want_missed_connections_workaround = 0;
	// Class 0x0c, subclass 0x03, interface 0x00 is the standard PCI code for a UHCI controller.
	if (pci_get_class(self) == 0x0c && pci_get_subclass(self) == 0x03 &&
	    pci_get_progif(self) == 0x00)
		return uhci_device_generic;
	return nullptr;
}

extern "C" int uhci_pci_probe(device_t self)
{
	const char *desc = uhci_pci_match(self);
	if (desc == nullptr)
		return ENXIO;
	device_set_desc(self, desc);
	// Newbus accepts zero or a negative value as a match and prefers the highest, so a driver that
	// returns a value closer to zero takes the device instead.
	return -20;
}

// Runs for a normal detach and for a failed attach, so each step is taken only if its resource
// exists, and pointers are cleared to make a second call harmless to them. It returns 0 even if an
// interrupt teardown fails.
extern "C" int uhci_pci_detach(device_t self)
{
	struct uhci_controller *sc = uhci_of(self);
	// The bus goes first, while the controller still runs: its hubs hand
	// their devices back through the USB core. Deleting the child alone
	// frees the hubs' children before the hubs detach, leaving them
	// stale device records, and uhci_detach gives back the TD/QH pools
	// the hubs' pipes still use.
	if (sc->sc_bus.bdev != nullptr)
		device_detach(sc->sc_bus.bdev);
	// Set only once uhci_init has succeeded. Clearing it keeps uhci_detach from running twice.
	if (sc->sc_flags & UHCI_SCFLG_DONEINIT) {
		uhci_detach(sc, 0);
		sc->sc_flags &= ~UHCI_SCFLG_DONEINIT;
	}
	// Handlers come off before the interrupt resource is released below, because the teardown
	// needs irq_res.
	void **handles[] = {&sc->ih, &sc->ih_tty, &sc->ih_net};
	for (void **h : handles) {
		if (*h == nullptr)
			continue;
		int err = bus_teardown_intr(self, sc->irq_res, *h);
		if (err != 0)
			device_printf(self, "Could not tear down irq, %d\n", err);
		*h = nullptr;
	}
	// uhci_reset and uhci_run print this device's name when they fail, so the child is deleted
	// only after the controller has been shut down.
	if (sc->sc_bus.bdev != nullptr) {
		device_delete_child(self, sc->sc_bus.bdev);
		sc->sc_bus.bdev = nullptr;
	}
	if (sc->irq_res != nullptr) {
		bus_release_resource(self, SYS_RES_IRQ, 0, sc->irq_res);
		sc->irq_res = nullptr;
	}
	// Released last of all, since every register access goes through iot and ioh, which come from
	// this resource.
	if (sc->io_res != nullptr) {
		bus_release_resource(self, SYS_RES_IOPORT, PCI_UHCI_BASE_REG, sc->io_res);
		sc->io_res = nullptr;
		sc->iot = 0;
		sc->ioh = 0;
	}
	return 0;
}

namespace {

// Error exit for attach: prints msg, which brings its own newline, releases what was taken so far
// and hands err back for the caller to return.
int uhci_pci_fail(device_t self, const char *msg, int err)
{
	device_printf(self, "%s", msg);
	uhci_pci_detach(self);
	return err;
}

// Fills in the vendor ID for the root hub's device descriptor and the name for its string
// descriptor 1.
void uhci_pci_vendor(struct uhci_controller *sc, device_t self)
{
	sc->sc_id_vendor = pci_get_vendor(self);
	switch (sc->sc_id_vendor) {
	case 0x8086:
		strlcpy(sc->sc_vendor, "Intel", sizeof(sc->sc_vendor));
		break;
	case 0x1106:
		strlcpy(sc->sc_vendor, "VIA", sizeof(sc->sc_vendor));
		break;
	default:
		if (bootverbose)
			device_printf(self, "(New UHCI DeviceId=0x%08x)\n", pci_get_devid(self));
		// The longest result, "(0xffff)", is 8 characters and a terminator, well within the 16
		// bytes of sc_vendor.
		snprintf(sc->sc_vendor, sizeof(sc->sc_vendor), "(0x%04x)", sc->sc_id_vendor);
		break;
	}
}

// Takes the single byte read from PCI_USBREV; a value other than 0x00 or 0x10 is reported as
// unknown and does not stop the attach.
int uhci_pci_usbrev(uint32_t rev)
{
	switch (rev) {
	case 0x00:
		return USBREV_PRE_1_0;
	case 0x10:
		return USBREV_1_0;
	default:
		return USBREV_UNKNOWN;
	}
}

} // namespace

extern "C" int uhci_pci_attach(device_t self)
{
	struct uhci_controller *sc = uhci_of(self);
	// The controller fetches its frame list and descriptors from memory by itself, which PCI
	// allows only with bus mastering on.
	pci_enable_busmaster(self);
	int rid = PCI_UHCI_BASE_REG;
	sc->io_res = bus_alloc_resource(self, SYS_RES_IOPORT, &rid, 0, ~0ul, 1, RF_ACTIVE);
	// Nothing has been taken yet, so this exit needs no detach.
	if (sc->io_res == nullptr) {
		device_printf(self, "Could not map ports\n");
		return ENXIO;
	}
	sc->iot = rman_get_bustag(sc->io_res);
	sc->ioh = rman_get_bushandle(sc->io_res);
	// Masks the controller's interrupts before a handler is hooked up, whatever state it was left
	// in. This is the first register access and needs iot and ioh set.
	UWRITE2(sc, UHCI_INTR, 0);
	rid = 0;
	sc->irq_res = bus_alloc_resource(self, SYS_RES_IRQ, &rid, 0, ~0ul, 1, RF_SHAREABLE | RF_ACTIVE);
	if (sc->irq_res == nullptr)
		return uhci_pci_fail(self, "Could not allocate irq\n", ENXIO);
	device_t usb = device_add_child(self, "usb", -1);
	if (usb == nullptr)
		return uhci_pci_fail(self, "Could not add USB device\n", ENOMEM);
	sc->sc_bus.bdev = usb;
	// Hands the bus record to the child, which has to be in place before device_probe_and_attach
	// below.
	device_set_ivars(usb, &sc->sc_bus);
	device_set_desc(usb, uhci_pci_match(self));
	uhci_pci_vendor(sc, self);
	sc->sc_bus.usbrev = uhci_pci_usbrev(pci_read_config(self, PCI_USBREV, 1));
	// Three registrations on the same interrupt, one per type. Only the BIO entry runs uhci_intr;
	// the other two call the dummy, and their handles are kept for detach.
	struct {
		int type;
		driver_intr_t *fn;
		void **handle;
		const char *name;
	} regs[] = {{INTR_TYPE_NET, uhci_pci_intr_dummy, &sc->ih_net, "NET"},
		    {INTR_TYPE_TTY, uhci_pci_intr_dummy, &sc->ih_tty, "TTY"},
		    {INTR_TYPE_BIO, uhci_pci_intr, &sc->ih, "BIO"}};
	for (auto &r : regs) {
		int err = bus_setup_intr(self, sc->irq_res, r.type, r.fn, sc, r.handle);
		if (err != 0) {
			*r.handle = nullptr;
			device_printf(self, "Could not setup irq for INTR_TYPE_%s, err %d\n", r.name, err);
			// Takes down the handlers already installed in earlier rounds along with everything
			// else.
			uhci_pci_detach(self);
			return ENXIO;
		}
	}
	pci_write_config(self, PCI_LEGSUP, PCI_LEGSUP_USBPIRQDEN, 2);
	usbd_status st = uhci_init(sc);
	if (st == USBD_NORMAL_COMPLETION) {
		// Set before the child is attached, so that a failure there makes uhci_pci_detach undo
		// uhci_init.
		sc->sc_flags |= UHCI_SCFLG_DONEINIT;
		if (device_probe_and_attach(usb) == 0)
			return 0;
	}
	return uhci_pci_fail(self, "USB init failed\n", EIO);
}

extern "C" int uhci_pci_suspend(device_t self)
{
	// Children are suspended first, while the controller still works. If one refuses, the
	// controller stays powered and the error is returned.
	int err = bus_generic_suspend(self);
	if (err == 0)
		uhci_power(1, uhci_of(self));
	return err;
}

extern "C" int uhci_pci_resume(device_t self)
{
	// Written again because configuration registers may have lost their contents during the sleep.
	// Children resume last, once the controller runs.
	pci_write_config(self, PCI_LEGSUP, PCI_LEGSUP_USBPIRQDEN, 2);
	uhci_power(0, uhci_of(self));
	bus_generic_resume(self);
	return 0;
}

namespace {

kobj_method_t uhci_methods[] = {KOBJMETHOD(device_probe, uhci_pci_probe),
				KOBJMETHOD(device_attach, uhci_pci_attach),
				KOBJMETHOD(device_detach, uhci_pci_detach),
				KOBJMETHOD(device_suspend, uhci_pci_suspend),
				KOBJMETHOD(device_resume, uhci_pci_resume),
				KOBJMETHOD(device_shutdown, bus_generic_shutdown),
				KOBJMETHOD(bus_print_child, bus_generic_print_child),
				{nullptr, nullptr}};

} // namespace

// The size given here makes newbus allocate a zero-filled uhci_controller per device, which is why
// detach may test pointers that attach never reached.
struct kobj_class uhci_driver = {"uhci", uhci_methods, sizeof(struct uhci_controller), nullptr, 0,
				 nullptr};
devclass_t uhci_devclass;

// Both registrations share one driver and one device class, so units on either bus are numbered
// together.
DRIVER_MODULE(uhci_pci, pci, uhci_driver, uhci_devclass, nullptr, nullptr);
DRIVER_MODULE(uhci_cardbus, cardbus, uhci_driver, uhci_devclass, nullptr, nullptr);
