// The ISA front end of the bridge driver: it recognises the PC Card
// controllers by Plug and Play id, but reserves no ports for them, so it
// never attaches; the slot scan behind a successful activation is kept
// for the day it does.

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/rman.h"
#include "dev/exca/excavar.h"
#include "dev/pccard/card_if.h"
#include "dev/pccard/power_if.h"
#include "dev/pccbb/pccbbvar.h"
#include "isa/isavar.h"

extern "C" {
struct isa_pnp_id pcic_ids[] = {
    {isa_pnp_eisaid("AEI0218"), nullptr},
    {isa_pnp_eisaid("IBM3765"), nullptr},
    {isa_pnp_eisaid("PNP0E00"), nullptr},
    {isa_pnp_eisaid("PNP0E01"), nullptr},
    {isa_pnp_eisaid("PNP0E02"), nullptr},
    {isa_pnp_eisaid("PNP0E03"), nullptr},
    {isa_pnp_eisaid("SCM0469"), nullptr},
    {0, nullptr},
};
}
static_assert(isa_pnp_eisaid("PNP0E00") == 0x000ed041);

static int cbb_isa_activate(device_t)
{
	return ENOMEM;
}

static void cbb_isa_deactivate(device_t)
{
}

extern "C" int cbb_isa_probe(device_t dev)
{
	int error = ISA_PNP_PROBE(device_get_parent(dev), dev, pcic_ids);
	if (error != 0 && error != ENOENT)
		return error;
	error = cbb_isa_activate(dev);
	if (error != 0)
		return error;
	auto *sc = (struct cbb_softc *)device_get_softc(dev);
	error = exca_probe_slots(dev, &sc->exca[0], sc->bst, sc->bsh);
	cbb_isa_deactivate(dev);
	return error;
}

extern "C" int cbb_isa_attach(device_t)
{
	return ENOMEM;
}

static kobj_method_t cbb_isa_methods[] = {
    KOBJMETHOD(device_probe, cbb_isa_probe),
    KOBJMETHOD(device_attach, cbb_isa_attach),
    KOBJMETHOD(device_detach, cbb_detach),
    KOBJMETHOD(device_shutdown, cbb_shutdown),
    KOBJMETHOD(device_suspend, cbb_suspend),
    KOBJMETHOD(device_resume, cbb_resume),
    KOBJMETHOD(bus_print_child, bus_generic_print_child),
    KOBJMETHOD(bus_read_ivar, cbb_read_ivar),
    KOBJMETHOD(bus_write_ivar, cbb_write_ivar),
    KOBJMETHOD(bus_alloc_resource, cbb_alloc_resource),
    KOBJMETHOD(bus_release_resource, cbb_release_resource),
    KOBJMETHOD(bus_activate_resource, cbb_activate_resource),
    KOBJMETHOD(bus_deactivate_resource, cbb_deactivate_resource),
    KOBJMETHOD(bus_driver_added, cbb_driver_added),
    KOBJMETHOD(bus_child_detached, cbb_child_detached),
    KOBJMETHOD(bus_setup_intr, cbb_setup_intr),
    KOBJMETHOD(bus_teardown_intr, cbb_teardown_intr),
    KOBJMETHOD(bus_child_present, cbb_child_present),
    KOBJMETHOD(card_set_res_flags, cbb_pcic_set_res_flags),
    KOBJMETHOD(card_set_memory_offset, cbb_pcic_set_memory_offset),
    KOBJMETHOD(power_enable_socket, cbb_power_enable_socket),
    KOBJMETHOD(power_disable_socket, cbb_power_disable_socket),
    {nullptr, nullptr}};

static struct kobj_class cbb_isa_driver = {
    "cbb", cbb_isa_methods, sizeof(struct cbb_softc), nullptr, 0, nullptr};

DRIVER_MODULE(cbb, isa, cbb_isa_driver, cbb_devclass, nullptr, nullptr);
MODULE_DEPEND(cbb, exca, 1, 1, 1);
