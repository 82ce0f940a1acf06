// ISA children from the boot hints: the hints are put in the kernel
// environment here and read from it alone. The walk of the hints is seen
// through a stand-in bus that records what it is asked to add (unit 9, so
// "isa9" is its name); the resources, order, state and attributes of a
// hinted child are read from children added to the real ISA bus.

#include "sys/ktest.h"
#include "sys/bus.h"
#include "sys/hints.h"
#include "sys/libkern.h"
#include "sys/rman.h"
#include "sys/systm.h"
#include "isa/isavar.h"

extern "C" void isahint_identify(driver_t *driver, device_t parent);
extern "C" void isahint_add_device(device_t parent, const char *name,
				   int unit);

namespace {

struct added {
	char name[16];
	int unit;
	int order;
};
added seen[16];
int nseen;

// Records the child and refuses it, so nothing more is done with it.
device_t recbus_add_child(device_t, int order, const char *name, int unit)
{
	if (strncmp(name, "kth", 3) == 0 || strcmp(name, "atkbd") == 0) {
		if (nseen < (int)nitems(seen)) {
			strlcpy(seen[nseen].name, name, sizeof(seen[nseen].name));
			seen[nseen].unit = unit;
			seen[nseen].order = order;
		}
		nseen++;
	}
	return nullptr;
}

kobj_method_t recbus_methods[] = {
    KOBJMETHOD(bus_add_child, recbus_add_child),
    {nullptr, nullptr}};
struct kobj_class recbus_driver = {"kthrecbus", recbus_methods, 0, nullptr,
				   0, nullptr};

const char *const hints[][2] = {
    {"hint.kthb.0.at", "isa9"},  // this bus by its name
    {"hint.atkbd.5.at", "isa9"}, // never a child of the bus
    {"hint.atkbd.6.at", "isa"},
    {"hint.kthc.2.at", "isa3"},  // another bus
    {"hint.kthd.1.at", "isa"},   // any ISA bus
    {"hint.kthd.1.sensitive", "1"},
    // Children of the real bus: every resource, irq 0, drq 0.
    {"hint.kthr.0.port", "0x3a0"},
    {"hint.kthr.0.portsize", "8"},
    {"hint.kthr.0.maddr", "0xd4000"},
    {"hint.kthr.0.msize", "0x1000"},
    {"hint.kthr.0.irq", "0"},
    {"hint.kthr.0.drq", "0"},
    {"hint.kthr.-1.sensitive", "1"}, // every unit of kthr
    {"hint.kthr.1.sensitive", "0"},  // but this one says otherwise
    {"hint.kthr.1.port", "0x3a8"},   // a port with no size
    {"hint.kthr.1.msize", "0x800"},  // a size with no address
    {"hint.kthr.1.irq", "7"},
    {"hint.kthr.1.drq", "-1"},
    {"hint.kthr.1.disabled", "1"},
    {"hint.kths.0.port", "0"}, // nothing given
    // One is enough: the lowest positive values.
    {"hint.kthr.2.port", "1"},
    {"hint.kthr.2.msize", "1"},
    {"hint.kthr.2.irq", "1"},
    {"hint.kthr.3.portsize", "1"},
    {"hint.kthr.3.maddr", "1"},
};

void set_hints(bool on)
{
	for (const auto &h : hints) {
		if (on)
			setenv(h[0], h[1]);
		else
			unsetenv(h[0]);
	}
	hintmode = on ? HINTMODE_KENV : HINTMODE_STATIC;
	checkmethod = 1;
}

int find(const char *name, int unit)
{
	for (int i = 0; i < nseen && i < (int)nitems(seen); i++)
		if (strcmp(seen[i].name, name) == 0 && seen[i].unit == unit)
			return i;
	return -1;
}

struct want_res {
	int type;
	bool present;
	u_long start;
	u_long count;
};

} // namespace

KTEST(isahint_walks_the_hints_of_this_bus_and_of_any_isa)
{
	device_t root = root_bus;
	device_t bus = device_add_child(root, "kthrecbus", 9);
	KT_REQUIRE(bus != nullptr);
	KT_REQUIRE(device_set_driver(bus, &recbus_driver) == 0);
	KT_REQUIRE(device_get_unit(bus) == 9);
	set_hints(true);
	nseen = 0;

	isahint_identify(nullptr, bus);

	KT_CHECK_EQ(nseen, 2);
	int b = find("kthb", 0), d = find("kthd", 1);
	KT_CHECK(b >= 0);
	KT_CHECK(d >= 0);
	// This bus's own devices before those at any ISA bus.
	KT_CHECK(b >= 0 && d > b);
	if (b >= 0)
		KT_CHECK_EQ(seen[b].order, 30);
	if (d >= 0)
		KT_CHECK_EQ(seen[d].order, 20);
	KT_CHECK_EQ(find("atkbd", 5), -1);
	KT_CHECK_EQ(find("atkbd", 6), -1);
	KT_CHECK_EQ(find("kthc", 2), -1);

	set_hints(false);
	device_set_driver(bus, nullptr);
	device_delete_child(root, bus);
}

KTEST(isahint_child_takes_the_hinted_resources)
{
	KT_REQUIRE(isa_bus_device != nullptr);
	set_hints(true);

	static const struct {
		const char *name;
		int unit;
		int order;
		bool enabled;
		want_res res[4];
	} cases[] = {
	    {"kthr", 0, 20, true,
	     {{SYS_RES_IOPORT, true, 0x3a0, 8},
	      {SYS_RES_MEMORY, true, 0xd4000, 0x1000},
	      {SYS_RES_IRQ, false, 0, 0},
	      {SYS_RES_DRQ, true, 0, 1}}},
	    {"kthr", 1, 30, false,
	     {{SYS_RES_IOPORT, true, 0x3a8, 0},
	      {SYS_RES_MEMORY, true, 0, 0x800},
	      {SYS_RES_IRQ, true, 7, 1},
	      {SYS_RES_DRQ, false, 0, 0}}},
	    {"kthr", 2, 20, true,
	     {{SYS_RES_IOPORT, true, 1, 0},
	      {SYS_RES_MEMORY, true, 0, 1},
	      {SYS_RES_IRQ, true, 1, 1},
	      {SYS_RES_DRQ, false, 0, 0}}},
	    {"kthr", 3, 20, true,
	     {{SYS_RES_IOPORT, true, 0, 1},
	      {SYS_RES_MEMORY, true, 1, 0},
	      {SYS_RES_IRQ, false, 0, 0},
	      {SYS_RES_DRQ, false, 0, 0}}},
	    {"kths", 0, 30, true,
	     {{SYS_RES_IOPORT, false, 0, 0},
	      {SYS_RES_MEMORY, false, 0, 0},
	      {SYS_RES_IRQ, false, 0, 0},
	      {SYS_RES_DRQ, false, 0, 0}}},
	};
	for (const auto &c : cases) {
		isahint_add_device(isa_bus_device, c.name, c.unit);
		devclass_t dc = devclass_find(c.name);
		device_t dev = dc != nullptr ? devclass_get_device(dc, c.unit)
					     : nullptr;
		KT_CHECK(dev != nullptr);
		if (dev == nullptr)
			continue;
		printf("ktest: isahint %s%d\n", c.name, c.unit);
		KT_CHECK_EQ((int)dev->order, c.order);
		KT_CHECK_EQ(device_is_enabled(dev) != 0, c.enabled);
		KT_CHECK(isa_get_ivar(dev, ISA_IVAR_CONFIGATTR) &
			 ISACFGATTR_HINTS);
		for (const want_res &w : c.res) {
			u_long start = ~0ul, count = ~0ul;
			int error = bus_get_resource(dev, w.type, 0, &start, &count);
			KT_CHECK_EQ(error == 0, w.present);
			if (error == 0 && w.present) {
				KT_CHECK_EQ(start, w.start);
				KT_CHECK_EQ(count, w.count);
			}
		}
		device_delete_child(isa_bus_device, dev);
	}

	set_hints(false);
}
