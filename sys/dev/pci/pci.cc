// The PCI bus: enumeration of the functions behind a bridge, their
// records on one global list, instance variables, configuration access,
// resources (BAR sizing, lazy allocation, the legacy interrupt), power
// states, configuration save and restore, MSI and the operations the
// chassis code and the debugger use. All hardware access goes through the
// parent bridge's pcib_if methods, except pci_confreinit's.

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/linker.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/rman.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "i386/include/clock.h"
#include "dev/pci/pci_private.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"

#ifndef HOST_TEST
#include "ddb/ddb.h"
#endif

// Finds the functions on a PCI bus and serves them to their drivers. pci_attach runs
// pci_add_children, which goes slot by slot; pci_read_device turns a responding function into a
// record on the global pci_devq, and pci_add_child creates a device whose ivars point back to that
// record. Only then does bus_generic_attach let drivers probe. Later calls from children arrive
// through pci_methods, find the record with DINFO and address the parent bridge by the bus, slot
// and function stored in it. The list must be initialised by the module's load event before a bus
// attaches.
SYSCTL_NODE(_hw, OID_AUTO, pci, CTLFLAG_RD, 0, "PCI bus tuning parameters");
// The settings are bound twice: TUNABLE_INT loads the variable from the kernel environment at
// boot, SYSCTL_INT exposes the same variable at run time. The number after the pointer is not the
// default, since sysctl ignores it when a pointer is given; the defaults are the initialisers in
// pci_devlist.cc.
TUNABLE_INT("hw.pci.enable_io_modes", &pci_enable_io_modes);
SYSCTL_INT(_hw_pci, OID_AUTO, enable_io_modes, CTLFLAG_RW, &pci_enable_io_modes,
	   1,
	   "Enable I/O and memory bits in the config register.  Some BIOSes do "
	   "not\nenable these bits correctly.  We'd like to do this all the "
	   "time, but there\nare some peripherals that this causes problems "
	   "with.");
TUNABLE_INT("hw.pci.do_power_nodriver", &pci_do_power_nodriver);
SYSCTL_INT(_hw_pci, OID_AUTO, do_power_nodriver, CTLFLAG_RW,
	   &pci_do_power_nodriver, 0,
	   "Place a function into D3 state when no driver attaches to it.  0 "
	   "means\ndisable.  1 means conservatively place devices into D3 "
	   "state.  2 means\nagressively place devices into D3 state.  3 means "
	   "put absolutely everything\nin D3 state.");
TUNABLE_INT("hw.pci.do_power_resume", &pci_do_power_resume);
SYSCTL_INT(_hw_pci, OID_AUTO, do_power_resume, CTLFLAG_RW, &pci_do_power_resume,
	   1, "Transition from D3 -> D0 on resume.");
// Read at the time of an MSI allocation or count, so a change affects later requests and leaves
// messages already allocated alone.
TUNABLE_INT("hw.pci.enable_msi", &pci_do_msi);
SYSCTL_INT(_hw_pci, OID_AUTO, enable_msi, CTLFLAG_RW, &pci_do_msi, 1,
	   "Enable support for MSI interrupts");

// Works only once pci_add_child has set the ivars, and the pointer dies with the record in
// pci_freecfg.
#define DINFO(child) ((struct pci_devinfo *)device_get_ivars(child))

// ---- configuration access through the bridge ----

struct pcib_reader_arg {
	device_t pcib;
	int b, s, f;
};

// Adapts the bridge's configuration read to the callback that pci_walk_extcap expects, so the walk
// itself needs no device and can run over other readers.
static uint32_t pcib_reader(void *arg, int reg, int width)
{
	auto *a = (struct pcib_reader_arg *)arg;
	return PCIB_READ_CONFIG(a->pcib, a->b, a->s, a->f, reg, width);
}

// Expects pcib, b, s and f in the scope of the caller, hence the #undef after the last user.
#define REG(n, w) PCIB_READ_CONFIG(pcib, b, s, f, n, w)

extern "C" void pci_read_extcap(device_t pcib, struct pci_cfg *cfg)
{
	// The reader and its argument may live on the stack because the walk finishes before this
	// function returns.
	struct pcib_reader_arg a = {pcib, cfg->bus, cfg->slot, cfg->func};
	struct pci_cfgreader rd = {pcib_reader, &a};
	pci_walk_extcap(&rd, cfg);
}

// Fills the copy that pci_dump_list prints. It is a snapshot, so it has to run after the header
// type and the subsystem IDs in cfg are final.
static void pci_fill_conf(struct pci_devinfo *dinfo)
{
	struct pci_cfg *cfg = &dinfo->cfg;
	struct pci_conf *c = &dinfo->conf;
	c->pc_sel.pc_bus = cfg->bus;
	c->pc_sel.pc_dev = cfg->slot;
	c->pc_sel.pc_func = cfg->func;
	c->pc_hdr = cfg->hdrtype;
	c->pc_subvendor = cfg->subvendor;
	c->pc_subdevice = cfg->subdevice;
	c->pc_vendor = cfg->vendor;
	c->pc_device = cfg->device;
	c->pc_class = cfg->baseclass;
	c->pc_subclass = cfg->subclass;
	c->pc_progif = cfg->prog_if;
	c->pc_revid = cfg->revid;
}

static void pci_hdrtypedata(device_t pcib, int b, int s, int f,
			    struct pci_cfg *cfg)
{
	// Indexed by header type: a type 1 header, for example, takes its subsystem IDs from the _1
	// registers and has 2 BARs, where type 0 has 6.
	static const struct {
		int subvend, subdev, nbars;
	} tab[3] = {{PCIR_SUBVEND_0, PCIR_SUBDEV_0, 6},
		    {PCIR_SUBVEND_1, PCIR_SUBDEV_1, 2},
		    {PCIR_SUBVEND_2, PCIR_SUBDEV_2, 1}};
	// Keeps the index inside the table. For other types the subsystem IDs and bar_count stay 0
	// from the zeroed allocation, so loops over the BARs do nothing.
	if (cfg->hdrtype > 2)
		return;
	cfg->subvendor = (uint16_t)REG(tab[cfg->hdrtype].subvend, 2);
	cfg->subdevice = (uint16_t)REG(tab[cfg->hdrtype].subdev, 2);
	cfg->bar_count = (uint8_t)tab[cfg->hdrtype].nbars;
}

// Returns a linked and counted record, or nullptr if no function answers. size is the allocation
// for the whole record, so a caller may ask for extra space behind struct pci_devinfo but never
// for less than that struct.
extern "C" struct pci_devinfo *pci_read_device(device_t pcib, int b, int s,
					       int f, size_t size)
{
	// A read that no function claims comes back as all ones. Testing this first means that an
	// absent function costs no allocation and leaves the list untouched.
	if (REG(PCIR_DEVVENDOR, 4) == 0xffffffff)
		return nullptr;
	if (bootverbose)
		printf("%s: %x.%x.%x, found device %x %x\n", "pci_read_device",
		       b, s, f, REG(PCIR_VENDOR, 2), REG(PCIR_DEVICE, 2));
	auto *dinfo = (struct pci_devinfo *)malloc(size, M_DEVBUF,
						   M_WAITOK | M_ZERO);
	if (dinfo == nullptr)
		return nullptr;
	struct pci_cfg *cfg = &dinfo->cfg;
	cfg->bus = (uint8_t)b;
	cfg->slot = (uint8_t)s;
	cfg->func = (uint8_t)f;
	cfg->vendor = (uint16_t)REG(PCIR_VENDOR, 2);
	cfg->device = (uint16_t)REG(PCIR_DEVICE, 2);
	cfg->cmdreg = (uint16_t)REG(PCIR_COMMAND, 2);
	cfg->statreg = (uint16_t)REG(PCIR_STATUS, 2);
	cfg->baseclass = (uint8_t)REG(PCIR_CLASS, 1);
	cfg->subclass = (uint8_t)REG(PCIR_SUBCLASS, 1);
	cfg->prog_if = (uint8_t)REG(PCIR_PROGIF, 1);
	cfg->revid = (uint8_t)REG(PCIR_REVID, 1);
	uint8_t hdr = (uint8_t)REG(PCIR_HDRTYPE, 1);
	cfg->cachelnsz = (uint8_t)REG(PCIR_CACHELNSZ, 1);
	cfg->lattimer = (uint8_t)REG(PCIR_LATTIMER, 1);
	cfg->intpin = (uint8_t)REG(PCIR_INTPIN, 1);
	cfg->irq = (uint8_t)REG(PCIR_INTLINE, 1);
	cfg->mingnt = (uint8_t)REG(PCIR_MINGNT, 1);
	cfg->maxlat = (uint8_t)REG(PCIR_MAXLAT, 1);
	// The header type byte holds two things: bit 7 says multi-function, the low seven bits give
	// the layout. 0x81 thus becomes mfdev 1 and hdrtype 1.
	cfg->mfdev = (hdr & PCIM_MFDEV) != 0;
	cfg->hdrtype = hdr & PCIM_HDRTYPE;
	// A PCI-PCI bridge that reports layout 0 is treated as type 1. This must precede
	// pci_hdrtypedata and the capability walk, which both choose their registers by hdrtype.
	if (cfg->hdrtype == 0 && cfg->baseclass == PCIC_BRIDGE &&
	    cfg->subclass == PCIS_BRIDGE_PCI)
		cfg->hdrtype = 1;
	pci_hdrtypedata(pcib, b, s, f, cfg);
	// The capability pointer is meaningful only when the status register announces a list.
	if (REG(PCIR_STATUS, 2) & PCIM_STATUS_CAPPRESENT)
		pci_read_extcap(pcib, cfg);
	// Appending keeps the list in enumeration order, which decides the match that pci_find_device
	// returns. The count and the generation must change together with the list.
	STAILQ_INSERT_TAIL(&pci_devq, dinfo, next);
	pci_fill_conf(dinfo);
	pci_numdevs++;
	pci_generation++;
	return dinfo;
}

#undef REG

// ---- enumeration ----

extern "C" void pci_add_child(device_t bus, struct pci_devinfo *dinfo)
{
	// No name and unit -1 leave the choice of driver and unit number to the probe.
	dinfo->cfg.child = device_add_child(bus, nullptr, -1);
	// Without a device nothing would ever own the record, so it is unlinked and freed here; dinfo
	// must not be used by the caller afterwards.
	if (dinfo->cfg.child == nullptr) {
		pci_freecfg(dinfo);
		return;
	}
	// Has to come before the calls below: pci_print_verbose reads the power status through the
	// child, and that read comes back to this bus and looks up DINFO(child).
	device_set_ivars(dinfo->cfg.child, dinfo);
	resource_list_init(&dinfo->resources);
	pci_cfg_save(dinfo->cfg.child, dinfo, 0);
	pci_cfg_restore(dinfo->cfg.child, dinfo);
	pci_print_verbose(dinfo);
	pci_add_resources(bus, dinfo->cfg.child, 0, 0);
}

// Adds devices for the functions found but attaches no drivers; dinfo_size is passed on to
// pci_read_device.
extern "C" void pci_add_children(device_t dev, int busno, size_t dinfo_size)
{
	device_t pcib = device_get_parent(dev);
	int maxslots = PCIB_MAXSLOTS(pcib);
	// The bound is inclusive: PCIB_MAXSLOTS gives the highest slot number, not the number of
	// slots.
	for (int s = 0; s <= maxslots; s++) {
		DELAY(1);
		uint8_t hdr = (uint8_t)PCIB_READ_CONFIG(pcib, busno, s, 0,
							PCIR_HDRTYPE, 1);
		// An empty slot reads 0xff, which leaves layout 0x7f after masking and is skipped here
		// together with unknown layouts. Function 0 thus decides for the whole slot.
		if ((hdr & PCIM_HDRTYPE) > PCI_MAXHDRTYPE)
			continue;
		// The other functions are tried only if function 0 says multi-function, because a
		// single-function device may ignore the function number and would then show up several
		// times.
		int pcifunchigh = (hdr & PCIM_MFDEV) ? PCI_FUNCMAX : 0;
		for (int f = 0; f <= pcifunchigh; f++) {
			struct pci_devinfo *dinfo =
			    pci_read_device(pcib, busno, s, f, dinfo_size);
			if (dinfo != nullptr)
				pci_add_child(dev, dinfo);
		}
	}
}

static int pci_probe(device_t dev)
{
	device_set_desc(dev, "PCI bus");
	// A negative value is a successful probe with low priority, so a more specific bus driver that
	// returns something nearer to 0 wins.
	return -1000;
}

static int pci_attach(device_t dev)
{
	if (dev == nullptr) {
		printf("%s %d: null busdev\n", "pci_attach", __LINE__);
		return -1;
	}
	int busno = (int)pcib_get_bus(dev);
	if (bootverbose)
		device_printf(dev, "%s: attaching bus=0x%x\n", "pci_attach",
			      busno);
	// The functions of the bus are on the list before the first driver attaches, so a driver can
	// look up its neighbours with pci_find_device or pci_find_bsf.
	pci_add_children(dev, busno, sizeof(struct pci_devinfo));
	return bus_generic_attach(dev);
}

// ---- children's view: ivars, printing, strings, lookups ----

static int pci_print_child(device_t dev, device_t child)
{
	struct pci_devinfo *dinfo = DINFO(child);
	struct resource_list *rl = &dinfo->resources;
	// retval adds up the characters printed by the parts, which is what the method returns.
	int retval = bus_print_child_header(dev, child);
	retval += resource_list_print_type(rl, "port", SYS_RES_IOPORT, "%#lx");
	retval += resource_list_print_type(rl, "mem", SYS_RES_MEMORY, "%#lx");
	retval += resource_list_print_type(rl, "irq", SYS_RES_IRQ, "%ld");
	if (device_get_flags(child) != 0)
		retval += printf(" flags %#x", device_get_flags(child));
	retval += printf(" at device %d.%d", pci_get_slot(child),
			 pci_get_function(child));
	retval += bus_print_child_footer(dev, child);
	return retval;
}

// Answers from the record without a configuration read, so a value such as the command register
// can differ from what the hardware holds now.
extern "C" int pci_read_ivar(device_t, device_t child, int which,
			     uintptr_t *result)
{
	struct pci_cfg *cfg = &DINFO(child)->cfg;
	switch (which) {
	// No Ethernet address is known at this level. EINVAL says that the variable exists without a
	// value, while ENOENT below means an unknown variable.
	case PCI_IVAR_ETHADDR:
		*result = 0;
		return EINVAL;
	case PCI_IVAR_SUBVENDOR: *result = cfg->subvendor; break;
	case PCI_IVAR_SUBDEVICE: *result = cfg->subdevice; break;
	case PCI_IVAR_VENDOR: *result = cfg->vendor; break;
	case PCI_IVAR_DEVICE: *result = cfg->device; break;
	// Device in the high half, vendor in the low half, as in the register itself: device 0x1234
	// with vendor 0xabcd gives 0x1234abcd.
	case PCI_IVAR_DEVID:
		*result = (uint32_t)cfg->device << 16 | cfg->vendor;
		break;
	case PCI_IVAR_CLASS: *result = cfg->baseclass; break;
	case PCI_IVAR_SUBCLASS: *result = cfg->subclass; break;
	case PCI_IVAR_PROGIF: *result = cfg->prog_if; break;
	case PCI_IVAR_REVID: *result = cfg->revid; break;
	case PCI_IVAR_INTPIN: *result = cfg->intpin; break;
	case PCI_IVAR_IRQ: *result = cfg->irq; break;
	case PCI_IVAR_BUS: *result = cfg->bus; break;
	case PCI_IVAR_SLOT: *result = cfg->slot; break;
	case PCI_IVAR_FUNCTION: *result = cfg->func; break;
	case PCI_IVAR_CMDREG: *result = cfg->cmdreg; break;
	case PCI_IVAR_CACHELNSZ: *result = cfg->cachelnsz; break;
	case PCI_IVAR_MINGNT: *result = cfg->mingnt; break;
	case PCI_IVAR_MAXLAT: *result = cfg->maxlat; break;
	case PCI_IVAR_LATTIMER: *result = cfg->lattimer; break;
	default:
		return ENOENT;
	}
	return 0;
}

// Changes only the record, not the hardware.
extern "C" int pci_write_ivar(device_t, device_t child, int which,
			      uintptr_t value)
{
	struct pci_cfg *cfg = &DINFO(child)->cfg;
	switch (which) {
	case PCI_IVAR_INTPIN:
		cfg->intpin = (uint8_t)value;
		return 0;
	// Later configuration accesses for this child go to the new function number, since the
	// accessors below take it from the record.
	case PCI_IVAR_FUNCTION:
		cfg->func = (uint8_t)value;
		return 0;
	}
	// The error depends on the numeric order of the PCI_IVAR constants: numbers up to
	// PCI_IVAR_ETHADDR get EINVAL, larger ones ENOENT.
	return which <= PCI_IVAR_ETHADDR ? EINVAL : ENOENT;
}

static int pci_child_pnpinfo_str_method(device_t, device_t child, char *buf,
					size_t buflen)
{
	struct pci_cfg *cfg = &DINFO(child)->cfg;
	snprintf(buf, buflen,
		 "vendor=0x%04x device=0x%04x subvendor=0x%04x "
		 "subdevice=0x%04x class=0x%02x%02x%02x",
		 cfg->vendor, cfg->device, cfg->subvendor, cfg->subdevice,
		 cfg->baseclass, cfg->subclass, cfg->prog_if);
	return 0;
}

static int pci_child_location_str_method(device_t, device_t child, char *buf,
					 size_t buflen)
{
	snprintf(buf, buflen, "slot=%d function=%d", pci_get_slot(child),
		 pci_get_function(child));
	return 0;
}

// The bus_generic_rl_* entries in pci_methods reach a child's resources through this pointer into
// its record.
static struct resource_list *pci_get_resource_list(device_t, device_t child)
{
	return &DINFO(child)->resources;
}

// ---- pci_if: configuration, decode and bus mastering ----

static uint32_t pci_read_config_method(device_t dev, device_t child, int reg,
				       int width)
{
	// The address comes from the record, so a child can name only a register of its own function.
	// dev is the bus, and its parent is the bridge that performs the access.
	struct pci_cfg *cfg = &DINFO(child)->cfg;
	return PCIB_READ_CONFIG(device_get_parent(dev), cfg->bus, cfg->slot,
				cfg->func, reg, width);
}

static void pci_write_config_method(device_t dev, device_t child, int reg,
				    uint32_t val, int width)
{
	struct pci_cfg *cfg = &DINFO(child)->cfg;
	PCIB_WRITE_CONFIG(device_get_parent(dev), cfg->bus, cfg->slot, cfg->func,
			  reg, val, width);
}

// Reads, changes and writes back the live register so that its other bits survive: 0x0003 with bit
// 0x0004 switched on becomes 0x0007. The cmdreg in the record is not updated.
static void pci_set_command_bit(device_t dev, device_t child, uint16_t bit,
				bool on)
{
	uint16_t cmd = (uint16_t)PCI_READ_CONFIG(dev, child, PCIR_COMMAND, 2);
	cmd = on ? (cmd | bit) : (cmd & ~bit);
	PCI_WRITE_CONFIG(dev, child, PCIR_COMMAND, cmd, 2);
}

static int pci_enable_busmaster_method(device_t dev, device_t child)
{
	pci_set_command_bit(dev, child, PCIM_CMD_BUSMASTEREN, true);
	return 0;
}

static int pci_disable_busmaster_method(device_t dev, device_t child)
{
	pci_set_command_bit(dev, child, PCIM_CMD_BUSMASTEREN, false);
	return 0;
}

// Switches decoding of one address space and reports whether the function really followed; spaces
// other than memory and ports get EINVAL before any access.
static int pci_switch_io(device_t dev, device_t child, int space, bool on)
{
	uint16_t bit;
	const char *what;
	switch (space) {
	case SYS_RES_MEMORY:
		bit = PCIM_CMD_MEMEN;
		what = "memory";
		break;
	case SYS_RES_IOPORT:
		bit = PCIM_CMD_PORTEN;
		what = "port";
		break;
	default:
		return EINVAL;
	}
	pci_set_command_bit(dev, child, bit, on);
	// A function may hardwire the bit of a space it does not implement, so the write alone proves
	// nothing. If memory bit 0x2 was requested and 0x0005 reads back, the result is ENXIO.
	uint16_t cmd = (uint16_t)PCI_READ_CONFIG(dev, child, PCIR_COMMAND, 2);
	if (((cmd & bit) != 0) != on) {
		device_printf(child, "failed to %s %s mapping!\n",
			      on ? "enable" : "disable", what);
		return ENXIO;
	}
	return 0;
}

static int pci_enable_io_method(device_t dev, device_t child, int space)
{
	return pci_switch_io(dev, child, space, true);
}

static int pci_disable_io_method(device_t dev, device_t child, int space)
{
	return pci_switch_io(dev, child, space, false);
}

static int pci_find_extcap_method(device_t, device_t child, int capability,
				  int *capreg)
{
	struct pci_cfg *cfg = &DINFO(child)->cfg;
	// Answers from what the capability walk recorded, for power management and MSI only. The walk
	// stores the power status register, which lies 4 past the start of the capability, so 0x54
	// leads back to 0x50.
	int reg = capability == PCIY_PMG   ? (cfg->pm_caps ? cfg->pm_csr_reg - 4 : 0)
		  : capability == PCIY_MSI ? cfg->msi_cap_offset
					   : 0;
	// 0 can stand for "not found" because the walk accepts no capability below 0x40.
	if (reg == 0)
		return ENOENT;
	// A caller that only wants to know whether the capability exists may pass nullptr.
	if (capreg != nullptr)
		*capreg = reg;
	return 0;
}

// ---- the driver ----

static kobj_method_t pci_methods[] = {
    KOBJMETHOD(device_probe, pci_probe),
    KOBJMETHOD(device_attach, pci_attach),
    KOBJMETHOD(device_detach, pci_detach),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, pci_suspend),
    KOBJMETHOD(device_resume, pci_resume),
    KOBJMETHOD(bus_print_child, pci_print_child),
    KOBJMETHOD(bus_probe_nomatch, pci_probe_nomatch),
    KOBJMETHOD(bus_read_ivar, pci_read_ivar),
    KOBJMETHOD(bus_write_ivar, pci_write_ivar),
    KOBJMETHOD(bus_driver_added, pci_driver_added),
    KOBJMETHOD(bus_setup_intr, pci_setup_intr),
    KOBJMETHOD(bus_teardown_intr, pci_teardown_intr),
    KOBJMETHOD(bus_get_resource_list, pci_get_resource_list),
    KOBJMETHOD(bus_set_resource, bus_generic_rl_set_resource),
    KOBJMETHOD(bus_get_resource, bus_generic_rl_get_resource),
    KOBJMETHOD(bus_delete_resource, pci_delete_resource),
    KOBJMETHOD(bus_alloc_resource, pci_alloc_resource),
    KOBJMETHOD(bus_release_resource, bus_generic_rl_release_resource),
    KOBJMETHOD(bus_activate_resource, bus_generic_activate_resource),
    KOBJMETHOD(bus_deactivate_resource, bus_generic_deactivate_resource),
    KOBJMETHOD(bus_child_pnpinfo_str, pci_child_pnpinfo_str_method),
    KOBJMETHOD(bus_child_location_str, pci_child_location_str_method),
    KOBJMETHOD(pci_read_config, pci_read_config_method),
    KOBJMETHOD(pci_write_config, pci_write_config_method),
    KOBJMETHOD(pci_enable_busmaster, pci_enable_busmaster_method),
    KOBJMETHOD(pci_disable_busmaster, pci_disable_busmaster_method),
    KOBJMETHOD(pci_enable_io, pci_enable_io_method),
    KOBJMETHOD(pci_disable_io, pci_disable_io_method),
    KOBJMETHOD(pci_get_powerstate, pci_get_powerstate_method),
    KOBJMETHOD(pci_set_powerstate, pci_set_powerstate_method),
    KOBJMETHOD(pci_assign_interrupt, pci_assign_interrupt_method),
    KOBJMETHOD(pci_find_extcap, pci_find_extcap_method),
    KOBJMETHOD(pci_alloc_msi, pci_alloc_msi_method),
    KOBJMETHOD(pci_release_msi, pci_release_msi_method),
    KOBJMETHOD(pci_msi_count, pci_msi_count_method),
    {nullptr, nullptr}};

// The 0 after the methods is the softc size: the bus keeps no state of its own, only the global
// list and the records behind its children.
struct kobj_class pci_driver = {"pci", pci_methods, 0, nullptr, 0,
					   nullptr};
devclass_t pci_devclass;

static int pci_modevent(module_t, int what, void *)
{
	switch (what) {
	case MOD_LOAD:
		// Drops whatever the list held without freeing it, so this must run before the first
		// record is linked.
		STAILQ_INIT(&pci_devq);
		pci_generation = 0;
		pci_numdevs = 0;
		pci_user_init();
		pci_load_vendor_data();
		return 0;
	case MOD_UNLOAD:
		pci_user_fini();
		return 0;
	}
	return 0;
}

// Names pcib as the parent, so a bus attaches below a bridge and device_get_parent of the bus is
// the target for the pcib_if calls.
DRIVER_MODULE(pci, pcib, pci_driver, pci_devclass, pci_modevent, nullptr);
