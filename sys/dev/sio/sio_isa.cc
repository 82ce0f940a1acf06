// The serial driver on the ISA bus (hinted ports and ISA PnP ids) and on
// ACPI through the same methods.

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/systm.h"
#include "dev/sio/siovar.h"
#include "dev/qvthost/re_info.h"
#include "isa/isavar.h"

// Serial ports, IrDA ports, then the modems (no descriptions).
static struct isa_pnp_id sio_ids[] = {
    {isa_pnp_eisaid("PNP0500"), "Standard PC COM port"},
    {isa_pnp_eisaid("PNP0501"), "16550A-compatible COM port"},
    {isa_pnp_eisaid("PNP0502"), "Multiport serial device (non-intelligent 16550)"},
    {isa_pnp_eisaid("PNP0510"), "Generic IRDA-compatible device"},
    {isa_pnp_eisaid("PNP0511"), "Generic IRDA-compatible device"},
    {isa_pnp_eisaid("ACH2012"), nullptr},
    {isa_pnp_eisaid("AEI0276"), nullptr},
    {isa_pnp_eisaid("AKY0000"), nullptr},
    {isa_pnp_eisaid("AKY1021"), nullptr},
    {isa_pnp_eisaid("AZT4001"), nullptr},
    {isa_pnp_eisaid("BDP0356"), nullptr},
    {isa_pnp_eisaid("BDP1556"), nullptr},
    {isa_pnp_eisaid("BDP3336"), nullptr},
    {isa_pnp_eisaid("BRI1400"), nullptr},
    {isa_pnp_eisaid("BRI1500"), nullptr},
    {isa_pnp_eisaid("BRI3400"), nullptr},
    {isa_pnp_eisaid("BRI9400"), nullptr},
    {isa_pnp_eisaid("BRIB400"), nullptr},
    {isa_pnp_eisaid("CIR3000"), nullptr},
    {isa_pnp_eisaid("CRD0001"), nullptr},
    {isa_pnp_eisaid("CTL3001"), nullptr},
    {isa_pnp_eisaid("DAV0336"), nullptr},
    {isa_pnp_eisaid("ETT0001"), nullptr},
    {isa_pnp_eisaid("FUJ0000"), nullptr},
    {isa_pnp_eisaid("GVC0012"), nullptr},
    {isa_pnp_eisaid("GVC0303"), nullptr},
    {isa_pnp_eisaid("GVC0505"), nullptr},
    {isa_pnp_eisaid("GVC1601"), nullptr},
    {isa_pnp_eisaid("GVC5000"), nullptr},
    {isa_pnp_eisaid("GWY0038"), nullptr},
    {isa_pnp_eisaid("GWY6290"), nullptr},
    {isa_pnp_eisaid("IOD0081"), nullptr},
    {isa_pnp_eisaid("IBM0071"), nullptr},
    {isa_pnp_eisaid("MAE0021"), nullptr},
    {isa_pnp_eisaid("MOT0000"), nullptr},
    {isa_pnp_eisaid("MOT1550"), nullptr},
    {isa_pnp_eisaid("MOT15F0"), nullptr},
    {isa_pnp_eisaid("MOT4560"), nullptr},
    {isa_pnp_eisaid("NECE761"), nullptr},
    {isa_pnp_eisaid("NSC6001"), nullptr},
    {isa_pnp_eisaid("OZO8008"), nullptr},
    {isa_pnp_eisaid("OZO800F"), nullptr},
    {isa_pnp_eisaid("OZO8039"), nullptr},
    {isa_pnp_eisaid("OZO9100"), nullptr},
    {isa_pnp_eisaid("PMC2430"), nullptr},
    {isa_pnp_eisaid("ROK0010"), nullptr},
    {isa_pnp_eisaid("OMR0012"), nullptr},
    {isa_pnp_eisaid("RSS0250"), nullptr},
    {isa_pnp_eisaid("RSS0262"), nullptr},
    {isa_pnp_eisaid("SHP1010"), nullptr},
    {isa_pnp_eisaid("SMCF010"), nullptr},
    {isa_pnp_eisaid("SMM00C1"), nullptr},
    {isa_pnp_eisaid("SUP1290"), nullptr},
    {isa_pnp_eisaid("SUP1310"), nullptr},
    {isa_pnp_eisaid("SUP1380"), nullptr},
    {isa_pnp_eisaid("SUP1381"), nullptr},
    {isa_pnp_eisaid("SUP1650"), nullptr},
    {isa_pnp_eisaid("SUP1670"), nullptr},
    {isa_pnp_eisaid("SUP2074"), nullptr},
    {isa_pnp_eisaid("SUP2080"), nullptr},
    {isa_pnp_eisaid("SUP2084"), nullptr},
    {isa_pnp_eisaid("SUP2171"), nullptr},
    {isa_pnp_eisaid("SUP2480"), nullptr},
    {isa_pnp_eisaid("USR0001"), nullptr},
    {isa_pnp_eisaid("USR0002"), nullptr},
    {isa_pnp_eisaid("USR0004"), nullptr},
    {isa_pnp_eisaid("USR0006"), nullptr},
    {isa_pnp_eisaid("USR0011"), nullptr},
    {isa_pnp_eisaid("USR0101"), nullptr},
    {isa_pnp_eisaid("USR2030"), nullptr},
    {isa_pnp_eisaid("USR2050"), nullptr},
    {isa_pnp_eisaid("USR2070"), nullptr},
    {isa_pnp_eisaid("USR3030"), nullptr},
    {isa_pnp_eisaid("USR3031"), nullptr},
    {isa_pnp_eisaid("USR3050"), nullptr},
    {isa_pnp_eisaid("USR3070"), nullptr},
    {isa_pnp_eisaid("USR3090"), nullptr},
    {isa_pnp_eisaid("USR9170"), nullptr},
    {isa_pnp_eisaid("USR9190"), nullptr},
    {isa_pnp_eisaid("WACF004"), nullptr},
    {isa_pnp_eisaid("WCI0003"), nullptr},
    {isa_pnp_eisaid("ZTIA001"), nullptr},
    {isa_pnp_eisaid("ZTIF761"), nullptr},
    {0, nullptr},
};
// The id packs three letters at five bits each, then four hex digits, high byte first, and is read
// as a little-endian word: P, N, P (16, 14, 16) give 0x41d0 and the digits 0x0501, hence
// 0x0105d041. A helper with another byte order would spoil the whole table above, so the build
// stops instead.
static_assert(isa_pnp_eisaid("PNP0501") == 0x0105d041);

// Models whose record carries this flag wire the ports of units 1 and 2
// the other way round; the swap is done once, before any is probed.
#define RE_F_SIO_SWAP 0x00000008u

int switched;

// Each device that passes the id checks in sio_isa_probe calls this, so the guard matters:
// exchanging units 1 and 2 a second time would undo the swap.
extern "C" void sio_isa_swap_units(void)
{
	if (switched)
		return;
	// Set before the model is looked at, so a machine with no record or without the flag is
	// settled here too, and later calls return at once.
	switched = 1;
	if (this_re != nullptr && (this_re->re_flags & RE_F_SIO_SWAP))
		switch_devices(sio_devclass, 1, 2);
}

static int sio_isa_probe(device_t dev)
{
	// A hinted device without a PnP id passes; one that is neither PnP
	// nor hinted is not ours to poke at.
	int error = ISA_PNP_PROBE(device_get_parent(dev), dev, sio_ids);
	// The device has a PnP id that the table lacks. This comes before the hint test, so being
	// hinted does not let such a device through.
	if (error == ENXIO)
		return ENXIO;
	if (error == ENOENT &&
	    !(isa_get_ivar(dev, ISA_IVAR_CONFIGATTR) & ISACFGATTR_HINTS))
		return ENXIO;
	// Has to precede sioprobe, or units 1 and 2 could be tested under each other's number. Devices
	// refused above do not reach it.
	sio_isa_swap_units();
	// The first 0 is the resource id of the port; the last asks for the full register tests, where
	// the PC Card front-end passes 1.
	return sioprobe(dev, 0, 0ul, 0);
}

static int sio_isa_attach(device_t dev)
{
	// The resource id must be the one sio_isa_probe used, or attach would work on a different port
	// from the one tested.
	return sioattach(dev, 0, 0ul);
}

// siodetach needs only the device, so it goes in without a wrapper. The null pair ends the table;
// new methods belong before it.
static kobj_method_t sio_isa_methods[] = {
    KOBJMETHOD(device_probe, sio_isa_probe),
    KOBJMETHOD(device_attach, sio_isa_attach),
    KOBJMETHOD(device_detach, siodetach),
    {nullptr, nullptr}};

static struct kobj_class sio_isa_driver = {"sio", sio_isa_methods, 0, nullptr,
					   0, nullptr};

// Both buses register the same class and share sio_devclass with the PCI and PC Card front-ends,
// so unit numbers come from one space; swapping or moving a unit depends on that.
DRIVER_MODULE(sio, isa, sio_isa_driver, sio_devclass, nullptr, nullptr);
DRIVER_MODULE(sio, acpi, sio_isa_driver, sio_devclass, nullptr, nullptr);
