// The IPMI driver's PCI attachments on a small PCI bus: the board known by
// its ids (attached with the SMBIOS description, its interface in BAR 0)
// and any function of the IPMI class (the programming interface chooses,
// KCS with its register spacing probed), both against the register-level
// BMCs of ipmi_model.h.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "fake_bus_space.h"
#include "fakes.h"
#include "ipmi_model.h"
#include "dev/ctlboard/ipmi.h"
#include "dev/pci/pcivar.h"
#include "i386/include/bus.h"
#include "kern/bus_if.h"
#include "dev/pci/pci_if.h"
#include "sys/errno.h"
#include "sys/rman.h"

// SetUp sets this kernel flag to 1 around each test and TearDown puts the saved value back, so the
// other tests of the program find it as it was.
extern "C" int cold;

// What the firmware describes (the SMBIOS reader is tested on its own).
static struct ipmi_get_info described;
extern "C" int ipmi_smbios_identify(struct ipmi_get_info *info)
{
	*info = described;
	// A zeroed description counts as none found. SetUp leaves it that way, and the "no
	// description" row relies on it.
	return info->iface_type != 0;
}

namespace {

using ipmimodel::KcsBmc;
using ipmimodel::SmicBmc;

// The BMC models sit at this same base. Its low four bits are clear, so dropping a BAR's flag bits
// gives it back unchanged.
constexpr uint32_t BAR_PORT = 0xe800;

struct Fn {
	uint16_t vendor = 0, device = 0;
	uint8_t cls = 0, subcls = 0, progif = 0;
	uint32_t bar = BAR_PORT | 1;   // configuration dword 0x10
	bool bar_allocates = true;
	// Held by pointer, so a resource given to the driver stays at its address when the vector
	// grows.
	std::vector<std::unique_ptr<struct resource>> res;
	std::vector<std::pair<int, int>> allocs;   // (type, rid) asked
	// Counts calls without noting which resource came back; the tests compare it with res.size().
	int released = 0;
};

// The ivars must be set before any bus method runs on the child, since every method below reaches
// its Fn through here.
Fn *fn_of(device_t child) { return static_cast<Fn *>(device_get_ivars(child)); }

int read_ivar(device_t, device_t child, int index, uintptr_t *result)
{
	Fn *f = fn_of(child);
	switch (index) {
	case PCI_IVAR_VENDOR: *result = f->vendor; return 0;
	case PCI_IVAR_DEVICE: *result = f->device; return 0;
	case PCI_IVAR_CLASS: *result = f->cls; return 0;
	case PCI_IVAR_SUBCLASS: *result = f->subcls; return 0;
	case PCI_IVAR_PROGIF: *result = f->progif; return 0;
	default: return ENOENT;
	}
}

uint32_t read_config(device_t, device_t child, int reg, int)
{
	// The other configuration registers read 0, and the access width is ignored.
	return reg == 0x10 ? fn_of(child)->bar : 0;
}

// BAR 0 of either type at its base; no interrupt to be had.
struct resource *alloc_resource(device_t, device_t child, int type, int *rid, u_long, u_long,
				u_long, u_int)
{
	Fn *f = fn_of(child);
	// Noted before any refusal, so a request that gets nothing still counts: the row whose BAR is
	// refused expects one entry here and no resource.
	f->allocs.emplace_back(type, *rid);
	if (type == SYS_RES_IRQ || *rid != 0x10 || !f->bar_allocates)
		return nullptr;
	f->res.push_back(std::make_unique<struct resource>());
	struct resource *r = f->res.back().get();
	*r = {};
	// The tag follows the type asked for, not bit 0 of the BAR, so a driver asking for the wrong
	// type reaches the wrong space.
	r->r_bustag = type == SYS_RES_IOPORT ? I386_BUS_SPACE_IO : I386_BUS_SPACE_MEM;
	// Drops the BAR's flag bits: 0xe801 becomes 0xe800.
	r->r_bushandle = f->bar & ~0xfu;
	r->r_start = f->bar & ~0xfu;
	return r;
}

int release_resource(device_t, device_t child, int, int, struct resource *)
{
	// The resource itself stays in res until the test clears it, so counting is all that happens
	// here.
	fn_of(child)->released++;
	return 0;
}

kobj_method_t bus_methods[] = {KOBJMETHOD(bus_read_ivar, read_ivar),
			       KOBJMETHOD(bus_alloc_resource, alloc_resource),
			       KOBJMETHOD(bus_release_resource, release_resource),
			       KOBJMETHOD(pci_read_config, read_config),
			       {nullptr, nullptr}};
struct kobj_class bus_driver = {"pci", bus_methods, 0, nullptr, 0, nullptr};

int count(const std::string &s, const std::string &what)
{
	int n = 0;
	for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
		n++;
	return n;
}

struct IpmiPci : ::testing::Test {
	device_t bus = nullptr, dev = nullptr;
	Fn fn;
	struct ipmi_softc sc{};
	int saved_cold = 0;

	void SetUp() override
	{
		busfix::enter();
		fake::console.clear();
		bus = device_add_child(root_bus, "pci", -1);
		ASSERT_EQ(device_set_driver(bus, &bus_driver), 0);
		// Set by hand: the bus has only the methods above and goes through no probe or attach of
		// its own.
		bus->state = DS_ATTACHED;
		// No name and no driver, because the tests call the probe and attach functions on it
		// directly.
		dev = device_add_child(bus, nullptr, -1);
		device_set_ivars(dev, &fn);
		device_set_softc(dev, &sc);
		described = {};
		ipmi_attached = 0;
		// The start-up waits for the configuration hooks' turn.
		saved_cold = cold;
		cold = 1;
	}
	void TearDown() override
	{
		// A refused attach can leave the softc without its lock, and then there is nothing to
		// undo. Otherwise the hook goes first: it lies inside sc, which ends with the fixture, and
		// must not stay on the kernel's list.
		if (sc.ipmi_lock_inited) {
			config_intrhook_disestablish(&sc.ipmi_ich);
			cv_destroy(&sc.ipmi_request_added);
			mtx_destroy(&sc.ipmi_lock);
		}
		cold = saved_cold;
		ipmi_attached = 0;
		// The test's BMC model is already destroyed here, while the access hooks it installed
		// still point to it.
		fake::bus_space.clear();
		// sc belongs to the fixture, so the device lets go of it before it is deleted.
		device_set_softc(dev, nullptr);
		// Takes back the state forced in SetUp. Deleting an attached device would detach it first,
		// and bus_driver has no detach method.
		bus->state = DS_NOTPRESENT;
		EXPECT_EQ(device_delete_child(root_bus, bus), 0);
	}
	std::string desc() const
	{
		const char *d = device_get_desc(dev);
		return d ? d : "";
	}
};

TEST_F(IpmiPci, Probes)
{
	struct {
		const char *name;
		uint16_t vendor, device;
		uint8_t cls, subcls;
		int attached;
		// Newbus prefers the probe result nearest to 0 from below, so a match by identifier (0)
		// wins over one by class (-100). Only the first depends on ipmi_attached.
		int by_id, by_class;   // the two probes' results
		const char *desc;
	} rows[] = {
		{"the known board", 0x1028, 0x000d, 0x08, 0x80, 0, 0, ENXIO, "Dell PE2650 SMIC interface"},
		{"the known board, a controller attached", 0x1028, 0x000d, 0x08, 0x80, 1, ENXIO, ENXIO, ""},
		{"another Dell function", 0x1028, 0x000c, 0x08, 0x80, 0, ENXIO, ENXIO, ""},
		{"the IPMI class", 0x8086, 0x1234, 0x0c, 0x07, 0, ENXIO, -100, "IPMI System Interface"},
		{"the IPMI class, a controller attached", 0x8086, 0x1234, 0x0c, 0x07, 1, ENXIO, -100,
		 "IPMI System Interface"},
		{"SMBus class", 0x8086, 0x1234, 0x0c, 0x05, 0, ENXIO, ENXIO, ""},
	};
	for (auto &row : rows) {
		SCOPED_TRACE(row.name);
		fn.vendor = row.vendor;
		fn.device = row.device;
		fn.cls = row.cls;
		fn.subcls = row.subcls;
		ipmi_attached = row.attached;
		// Cleared before each probe, so that a description found afterwards was set by that probe
		// and not by the one before.
		device_set_desc(dev, nullptr);
		EXPECT_EQ(ipmi_pci_probe(dev), row.by_id);
		if (row.by_id == 0) {
			EXPECT_EQ(desc(), row.desc);
		}
		device_set_desc(dev, nullptr);
		EXPECT_EQ(ipmi2_pci_probe(dev), row.by_class);
		if (row.by_class != ENXIO) {
			EXPECT_EQ(desc(), row.desc);
		}
	}
	EXPECT_STREQ(ipmi_pci_match(0x1028, 0x000d), "Dell PE2650 SMIC interface");
	EXPECT_EQ(ipmi_pci_match(0, 0), nullptr);
}

// The by-identifier attach refusing what it cannot drive: nothing
// allocated, or all of it given back.
TEST_F(IpmiPci, ByIdRefusals)
{
	struct {
		const char *name;
		int type;
		bool bar_allocates;
		const char *message;
		// Requests made, refused ones included.
		size_t allocs;
	} rows[] = {
		{"no description", 0, true, nullptr, 0},
		{"BT", BT_MODE, true, "BT mode is unsupported\n", 0},
		{"SSIF", SSIF_MODE, true, "No IPMI interface found\n", 0},
		{"KCS, BAR not to be had", KCS_MODE, false, "couldn't configure pci io res\n", 1},
		{"SMIC, nothing in the BAR", SMIC_MODE, true, "couldn't find it\n", 2},
	};
	for (auto &row : rows) {
		SCOPED_TRACE(row.name);
		fake::console.clear();
		fn.allocs.clear();
		fn.released = 0;
		fn.bar_allocates = row.bar_allocates;
		// Every register reads 0xff, as where no device answers, so a SMIC attach that gets its
		// BAR still finds no chip.
		fake::bus_space.read = [](uint32_t, uint32_t, int) -> uint32_t { return 0xff; };
		sc = {};
		// Type, address, register spacing, I/O (1) or memory (0), and interrupt, with 0 for none.
		described = {row.type, 0xca8, 4, 1, 0};
		EXPECT_EQ(ipmi_pci_attach(dev), ENXIO);
		if (row.message != nullptr)
			EXPECT_EQ(count(fake::console, row.message), 1) << fake::console;
		else
			EXPECT_EQ(fake::console, "");
		EXPECT_EQ(fn.allocs.size(), row.allocs);
		// Whatever was handed out must have come back by the time attach fails. Clearing res next
		// lets the following row count from zero.
		EXPECT_EQ(fn.released, (int)fn.res.size());
		fn.res.clear();
		EXPECT_EQ(ipmi_attached, 0);
	}
}

// The known board with a SMIC described at spacing 4: BAR 0 as I/O, the
// interface found there, the controller attached.
TEST_F(IpmiPci, ByIdAttachesTheDescribedInterface)
{
	SmicBmc bmc;
	// The chip answers at the BAR, not at the described 0xca8, which shows up only in the console
	// message.
	bmc.base = BAR_PORT;
	// Puts the three registers at 0xe800, 0xe804 and 0xe808. With another spacing the driver's
	// writes would miss them and land in bmc.faults.
	bmc.spacing = 4;
	bmc.install();
	described = {SMIC_MODE, 0xca8, 4, 1, 0};
	EXPECT_EQ(ipmi_pci_attach(dev), 0);
	EXPECT_EQ(count(fake::console, "SMIC mode found at io 0xca8 alignment 0x4 on pci\n"), 1)
	    << fake::console;
	ASSERT_GE(fn.allocs.size(), 1u);
	EXPECT_EQ(fn.allocs[0], std::make_pair((int)SYS_RES_IOPORT, 0x10));
	EXPECT_EQ(sc.ipmi_io_spacing, 4);
	EXPECT_EQ(sc.ipmi_io_rid, 0x10);
	EXPECT_EQ(ipmi_attached, 1);
	EXPECT_EQ(fn.released, 0);
	EXPECT_EQ(bmc.faults, std::vector<std::string>{});
	// A memory-mode description asks for BAR 0 as memory.
	Fn other;
	device_t d2 = device_add_child(bus, nullptr, -1);
	struct ipmi_softc sc2{};
	device_set_ivars(d2, &other);
	device_set_softc(d2, &sc2);
	// Refusing the BAR ends this attach right after its first request, whose type is all that is
	// checked.
	other.bar_allocates = false;
	described = {KCS_MODE, 0xfed00000, 1, 0, 0};
	EXPECT_EQ(ipmi_pci_attach(d2), ENXIO);
	ASSERT_EQ(other.allocs.size(), 1u);
	EXPECT_EQ(other.allocs[0], std::make_pair((int)SYS_RES_MEMORY, 0x10));
	// sc2 ends with this body, but d2 lives until TearDown deletes the bus and its children.
	device_set_softc(d2, nullptr);
}

TEST_F(IpmiPci, ByClassRefusals)
{
	struct {
		const char *name;
		// The programming interface byte picks the transport: 1 is KCS and 2 is BT, while 5 is
		// none the driver knows and is printed back in its message.
		uint8_t progif;
		const char *message;
	} rows[] = {
		{"BT", 2, "BT interface unsupported\n"},
		{"unknown", 5, "Unsupported interface: 5\n"},
		{"KCS, no register found", 1, "Unable to determine alignment\n"},
	};
	for (auto &row : rows) {
		SCOPED_TRACE(row.name);
		fake::console.clear();
		fn.released = 0;
		fn.progif = row.progif;
		// Here registers read 0 instead of 0xff, so the KCS row gets a BAR in which no spacing
		// shows a status register that responds.
		fake::bus_space.read = [](uint32_t, uint32_t, int) -> uint32_t { return 0; };
		sc = {};
		EXPECT_EQ(ipmi2_pci_attach(dev), ENXIO);
		EXPECT_EQ(count(fake::console, row.message), 1) << fake::console;
		EXPECT_EQ(fn.released, (int)fn.res.size());
		fn.res.clear();
		EXPECT_EQ(ipmi_attached, 0);
	}
}

// A KCS function whose registers sit 4 bytes apart in an I/O BAR: the
// probe finds the spacing and the controller attaches.
TEST_F(IpmiPci, ByClassKcsFindsItsSpacing)
{
	KcsBmc bmc;
	bmc.base = BAR_PORT;
	bmc.spacing = 4;
	// Each eighth read of the status register moves the clock one tick, which lets waits measured
	// in ticks run out.
	bmc.reads_per_tick = 8;
	bmc.install();
	fn.progif = 1;
	EXPECT_EQ(ipmi2_pci_attach(dev), 0);
	EXPECT_EQ(count(fake::console, "using KSC interface\n"), 1) << fake::console;
	// With this spacing the data register is at 0xe800 and command/status at 0xe804.
	EXPECT_EQ(sc.ipmi_io_spacing, 4);
	EXPECT_EQ(sc.ipmi_io_type, SYS_RES_IOPORT);
	EXPECT_EQ(ipmi_attached, 1);
	// 0 means idle with IBF and OBF both clear, so the probe has left no byte behind in the BMC.
	EXPECT_EQ(bmc.status(), 0);
	EXPECT_EQ(bmc.faults, std::vector<std::string>{});
}

} // namespace
