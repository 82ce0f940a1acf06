// Syscons on the ISA bus: the "sc" driver's identify, probe, attach,
// suspend and resume. The PC's hooks the core calls are in syscons_md.cc.

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/module.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "dev/syscons/syscons.h"
#include "isa/isavar.h"

// A weak reference is null when nothing defines the function, so suspend and resume test it before
// calling.
extern "C" int sc_switch_scr(sc_softc_t *sc, u_int next_scr) __attribute__((weak));

extern devclass_t sc_devclass;
// Screen index saved by scsuspend for scresume.
static int sc_cur_scr;
// Set from the boot environment or at run time; suspend and resume each read it when called.
static int sc_no_suspend_vtswitch;
TUNABLE_INT("hw.syscons.sc_no_suspend_vtswitch", &sc_no_suspend_vtswitch);
SYSCTL_DECL(_hw_syscons);
SYSCTL_INT(_hw_syscons, OID_AUTO, sc_no_suspend_vtswitch, CTLFLAG_RW,
	   &sc_no_suspend_vtswitch, 0, "Disable VT switch before suspend.");

static void scidentify(driver_t *, device_t parent)
{
	// The hints driver may have added it already.
	if (device_find_child(parent, "sc", 0) == nullptr)
		BUS_ADD_CHILD(parent, 30, "sc", 0);
}

// Matches on name and on a zero vendor id, so the nameless Plug and Play children are refused.
static int scprobe(device_t dev)
{
	// Only its own node: a nameless one is some other device.
	if (isa_get_ivar(dev, ISA_IVAR_VENDORID) != 0 || device_get_name(dev) == nullptr ||
	    strcmp(device_get_name(dev), "sc") != 0)
		return ENXIO;
	device_set_desc(dev, "System console");
	return sc_probe_unit(device_get_unit(dev), (int)device_get_flags(dev));
}

static int scattach(device_t dev)
{
	return sc_attach_unit(device_get_unit(dev), (int)device_get_flags(dev));
}

// Switches to screen 0 before suspend and waits for the switch to end. It returns 0 even if the
// switch is still in progress after the last try, so suspend is never held up for good.
static int scsuspend(device_t)
{
	if (main_softc.cur_scp == nullptr)
		return 0;
	sc_cur_scr = main_softc.cur_scp->index;
	if (sc_no_suspend_vtswitch || sc_switch_scr == nullptr)
		return 0;
	// Only an address to sleep on: it is local and nothing here wakes it, so each sleep lasts its
	// full 100 ticks.
	static int chan;
	for (int retry = 0; retry < 11; retry++) {
		sc_switch_scr(&main_softc, 0);
		if (!main_softc.switch_in_progress)
			break;
		tsleep(&chan, 0, "scsuspend", 100);
	}
	return 0;
}

static int scresume(device_t)
{
	// Goes back to the saved screen under the same two conditions as the switch in scsuspend.
	if (!sc_no_suspend_vtswitch && sc_switch_scr != nullptr)
		sc_switch_scr(&main_softc, (u_int)sc_cur_scr);
	return 0;
}

static kobj_method_t sc_methods[] = {
    KOBJMETHOD(device_identify, scidentify),
    KOBJMETHOD(device_probe, scprobe),
    KOBJMETHOD(device_attach, scattach),
    KOBJMETHOD(device_suspend, scsuspend),
    KOBJMETHOD(device_resume, scresume),
    {nullptr, nullptr}};

// The size makes newbus allocate one sc_softc_t per unit.
static struct kobj_class sc_driver = {"sc", sc_methods, sizeof(sc_softc_t), nullptr, 0,
				      nullptr};

DRIVER_MODULE(sc, isa, sc_driver, sc_devclass, nullptr, nullptr);
