// The ISA bus below the legacy bus, and the drivers that claim the PnP
// nodes of the interrupt controllers, the timer and the real-time clock.
// Nothing in this machine enumerates PnP nodes yet, so the test adds them
// as a PnP BIOS reports them on a PC and lets the bus probe them.

#include "sys/ktest.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/rman.h"
#include "sys/systm.h"
#include "isa/isavar.h"
#include "i386/include/intr_machdep.h"

namespace {

struct pnp_res {
	int type;
	int rid;
	u_long start;
	u_long count;
};

struct pnp_node {
	uint32_t logical;    // 0: not a PnP device
	uint32_t compat;
	pnp_res res[3];
};

device_t add_node(device_t isa, const pnp_node &n)
{
	device_t dev = BUS_ADD_CHILD(isa, 0, nullptr, -1);
	if (dev == nullptr)
		return nullptr;
	if (n.logical != 0) {
		isa_set_ivar(dev, ISA_IVAR_VENDORID, n.logical);
		isa_set_ivar(dev, ISA_IVAR_LOGICALID, n.logical);
		isa_set_ivar(dev, ISA_IVAR_COMPATID, n.compat);
	}
	for (const pnp_res &r : n.res)
		if (r.count != 0)
			bus_set_resource(dev, r.type, r.rid, r.start, r.count);
	return dev;
}

} // namespace

// Below the PCI-ISA bridge when the machine has one (QEMU's pc and q35
// do), else below legacy.
KTEST(isa_bus_below_the_bridge)
{
	device_t isab = devclass_get_device(devclass_find("isab"), 0);
	device_t parent = isab != nullptr
			      ? isab
			      : devclass_get_device(devclass_find("legacy"), 0);
	KT_REQUIRE(parent != nullptr);
	device_t isa = device_find_child(parent, "isa", 0);
	KT_REQUIRE(isa != nullptr);
	if (isab != nullptr)
		KT_CHECK_STREQ(device_get_name(device_get_parent(isab)), "pci");
	KT_CHECK_EQ(device_get_state(isa), DS_ATTACHED);
	KT_CHECK(isa_bus_device == isa);
	KT_CHECK(isa_running);
	KT_CHECK_STREQ(device_get_desc(isa), "ISA bus");

	device_t dev = BUS_ADD_CHILD(isa, 0, "ktisa", -1);
	KT_REQUIRE(dev != nullptr);
	// Resource numbers and types beyond the bus's range are refused.
	KT_CHECK_EQ(bus_set_resource(dev, SYS_RES_IOPORT, 50, 0x300, 4), EINVAL);
	KT_CHECK_EQ(bus_set_resource(dev, 5, 0, 0x300, 4), EINVAL);
	int rid = 50;
	KT_CHECK(bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0x300, 0x303, 4,
				    0) == nullptr);
	// Instance variables: absent resources, read-only resource slots.
	uintptr_t v = 0;
	KT_CHECK_EQ(BUS_READ_IVAR(isa, dev, ISA_IVAR_IRQ_1, &v), 0);
	KT_CHECK_EQ(v, (uintptr_t)-1);
	KT_CHECK_EQ(BUS_READ_IVAR(isa, dev, ISA_IVAR_PORTSIZE_0, &v), 0);
	KT_CHECK_EQ(v, 0u);
	KT_CHECK_EQ(BUS_READ_IVAR(isa, dev, 17, &v), ENOENT);
	KT_CHECK_EQ(BUS_WRITE_IVAR(isa, dev, ISA_IVAR_PORT_0, 0x300), EINVAL);
	KT_CHECK_EQ(BUS_WRITE_IVAR(isa, dev, 17, 0), ENOENT);
	// An explicit range under a new rid makes its entry.
	rid = 1;
	struct resource *r = bus_alloc_resource(dev, SYS_RES_IOPORT, &rid,
						0x300, 0x303, 4, RF_ACTIVE);
	KT_REQUIRE(r != nullptr);
	KT_CHECK_EQ(BUS_READ_IVAR(isa, dev, ISA_IVAR_PORT_1, &v), 0);
	KT_CHECK_EQ(v, 0x300u);
	KT_CHECK_EQ(bus_release_resource(dev, SYS_RES_IOPORT, rid, r), 0);
	// Not a PnP device: the PnP match says so.
	struct isa_pnp_id ids[] = {{isa_pnp_eisaid("PNP0000"), "x"}, {0, nullptr}};
	KT_CHECK_EQ(ISA_PNP_PROBE(isa, dev, ids), ENOENT);
	KT_CHECK_EQ(device_delete_child(isa, dev), 0);
}

KTEST(isa_atpic_and_attimer_claim_their_nodes)
{
	device_t isa = isa_bus_device;
	KT_REQUIRE(isa != nullptr);

	static const struct {
		pnp_node node;
		const char *nameunit;  // null: nobody claims it
		const char *desc;
	} cases[] = {
	    {{isa_pnp_eisaid("PNP0000"), 0,
	      {{SYS_RES_IOPORT, 0, 0x20, 2}, {SYS_RES_IOPORT, 1, 0xa0, 2},
	       {SYS_RES_IRQ, 0, 2, 1}}},
	     "atpic0", "AT interrupt controller"},
	    {{isa_pnp_eisaid("PNP0100"), 0,
	      {{SYS_RES_IOPORT, 0, 0x40, 4}, {SYS_RES_IRQ, 0, 0, 1}}},
	     "attimer0", "AT timer"},
	    // Matched by its compatible id.
	    {{isa_pnp_eisaid("PNP0F13"), isa_pnp_eisaid("PNP0B00"),
	      {{SYS_RES_IOPORT, 0, 0x70, 2}, {SYS_RES_IRQ, 0, 8, 1}}},
	     "attimer1", "AT realtime clock"},
	    // A controller node known by its compatible id, on a line with a
	    // source: reserved and given back at attach.
	    {{isa_pnp_eisaid("PNP0F13"), isa_pnp_eisaid("PNP0000"),
	      {{SYS_RES_IRQ, 0, 9, 1}}},
	     "atpic1", "AT interrupt controller"},
	    // Hinted-style device with the timer's ports but no PnP id, and a
	    // PnP node of something else: both stay unclaimed.
	    {{0, 0, {{SYS_RES_IOPORT, 0, 0x40, 4}}}, nullptr, nullptr},
	    {{isa_pnp_eisaid("PNP0303"), 0, {{SYS_RES_IOPORT, 0, 0x60, 1}}},
	     nullptr, nullptr},
	};

	for (const auto &c : cases) {
		device_t dev = add_node(isa, c.node);
		KT_REQUIRE(dev != nullptr);
		int error = device_probe_and_attach(dev);
		if (c.nameunit == nullptr) {
			KT_CHECK(error != 0);
			KT_CHECK_EQ(device_get_state(dev), DS_NOTPRESENT);
			KT_CHECK_EQ(device_delete_child(isa, dev), 0);
			continue;
		}
		KT_CHECK_EQ(error, 0);
		KT_CHECK_EQ(device_get_state(dev), DS_ATTACHED);
		KT_CHECK_STREQ(device_get_nameunit(dev), c.nameunit);
		KT_CHECK_STREQ(device_get_desc(dev), c.desc);
		KT_CHECK(device_is_quiet(dev));
		KT_CHECK(device_get_parent(dev) == isa);
		// The node's resources stay listed, and none is held after
		// attach: the controllers are driven without the tree.
		for (const pnp_res &r : c.node.res) {
			if (r.count == 0)
				continue;
			u_long start = 0, count = 0;
			KT_CHECK_EQ(bus_get_resource(dev, r.type, r.rid, &start,
						     &count), 0);
			KT_CHECK_EQ(start, r.start);
			KT_CHECK_EQ(count, r.count);
			struct resource_list_entry *rle = resource_list_find(
			    BUS_GET_RESOURCE_LIST(isa, dev), r.type, r.rid);
			KT_REQUIRE(rle != nullptr);
			KT_CHECK(rle->res == nullptr);
		}
	}

	// The motherboard's system-resource nodes, by logical or compatible
	// id: claimed quietly, their ranges left to the rest of the machine.
	static const struct {
		pnp_node node;
		const char *desc;
	} sysres[] = {
	    {{isa_pnp_eisaid("PNP0C01"), 0, {{SYS_RES_MEMORY, 0, 0xe0000, 0x20000}}},
	     "System Memory"},
	    {{isa_pnp_eisaid("PNP0F13"), isa_pnp_eisaid("PNP0C02"),
	      {{SYS_RES_IOPORT, 0, 0x4d0, 2}}},
	     "System Resource"},
	};
	for (const auto &c : sysres) {
		device_t dev = add_node(isa, c.node);
		KT_REQUIRE(dev != nullptr);
		KT_CHECK_EQ(device_probe_and_attach(dev), 0);
		KT_CHECK_EQ(device_get_state(dev), DS_ATTACHED);
		KT_CHECK_STREQ(device_get_name(dev), "sysresource");
		KT_CHECK_STREQ(device_get_desc(dev), c.desc);
		KT_CHECK(device_is_quiet(dev));
		const pnp_res &r = c.node.res[0];
		struct resource_list_entry *rle = resource_list_find(
		    BUS_GET_RESOURCE_LIST(isa, dev), r.type, r.rid);
		KT_REQUIRE(rle != nullptr);
		KT_CHECK(rle->res == nullptr);
		KT_CHECK_EQ(rle->start, r.start);
	}

	// The timer node's interrupt is line 0, which has a source: another
	// device can still take it after attimer0 attached.
	device_t timer = devclass_get_device(devclass_find("attimer"), 0);
	KT_REQUIRE(timer != nullptr);
	if (intr_lookup_source(0) != nullptr) {
		int rid = 0;
		struct resource *r = bus_alloc_resource(timer, SYS_RES_IRQ, &rid,
							0, ~0ul, 1, 0);
		KT_REQUIRE(r != nullptr);
		KT_CHECK_EQ(rman_get_start(r), 0u);
		KT_CHECK_EQ(bus_release_resource(timer, SYS_RES_IRQ, rid, r), 0);
	}
	// Detaching and re-attaching keeps the same unit.
	KT_CHECK_EQ(device_detach(timer), 0);
	KT_CHECK_EQ(device_probe_and_attach(timer), 0);
	KT_CHECK_STREQ(device_get_nameunit(timer), "attimer0");
}
