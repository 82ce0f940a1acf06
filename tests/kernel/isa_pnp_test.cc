// ISA PnP resource assignment on the running ISA bus with the machine's
// own resource managers: configurations tried in priority order, a line
// taken elsewhere skipped, a device that cannot be placed disabled with
// its reason, an alignment of 0 stepping by one, and the bus's resource
// and instance-variable refusals.

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/rman.h"
#include "sys/systm.h"
#include "isa/isavar.h"
#include "msglog.h"

namespace {

struct cb_record {
	int calls;
	int enable;
	struct isa_config cfg;
};

void record_cb(void *arg, struct isa_config *cfg, int enable)
{
	struct cb_record *r = (struct cb_record *)arg;
	r->calls++;
	r->enable = enable;
	r->cfg = *cfg;
}

// A PnP child of the ISA bus with a callback, and no driver.
device_t pnp_child(int unit, struct cb_record *rec)
{
	device_t child = BUS_ADD_CHILD(isa_bus_device, 0, "ktpnp", unit);
	if (child == nullptr)
		return nullptr;
	isa_set_ivar(child, ISA_IVAR_VENDORID, 0x1234);
	isa_set_ivar(child, ISA_IVAR_LOGICALID, 0x5678);
	ISA_SET_CONFIG_CALLBACK(isa_bus_device, child, record_cb, rec);
	return child;
}

struct isa_config port_config(uint32_t start, uint32_t end, uint32_t size,
			      uint32_t align)
{
	struct isa_config c = {};
	c.ic_nport = 1;
	c.ic_port[0] = {start, end, size, align};
	return c;
}

// Hold a resource for another child so the search must skip it.
struct resource *hold(device_t holder, int type, int rid, u_long start,
		      u_long count)
{
	bus_set_resource(holder, type, rid, start, count);
	int r = rid;
	return bus_alloc_resource(holder, type, &r, 0, ~0ul, 1, 0);
}

} // namespace

KTEST(isa_pnp_priority_order_and_attr)
{
	KT_REQUIRE(isa_bus_device != nullptr);
	struct cb_record rec = {};
	device_t child = pnp_child(100, &rec);
	KT_REQUIRE(child != nullptr);
	struct isa_config lo = port_config(0x2a0, 0x2a7, 8, 8);
	struct isa_config hi = port_config(0x2b0, 0x2b7, 8, 8);
	KT_CHECK_EQ(ISA_ADD_CONFIG(isa_bus_device, child, 1, &lo), 0);
	// One fixed configuration: no choice.
	KT_CHECK_EQ(isa_get_ivar(child, ISA_IVAR_CONFIGATTR) & ISACFGATTR_MULTI, 0);
	KT_CHECK_EQ(ISA_ADD_CONFIG(isa_bus_device, child, 0, &hi), 0);
	KT_CHECK(isa_get_ivar(child, ISA_IVAR_CONFIGATTR) & ISACFGATTR_MULTI);

	KT_CHECK_EQ(isa_assign_resources(child), 1);
	KT_CHECK_EQ(rec.calls, 1);
	KT_CHECK_EQ(rec.enable, 1);
	KT_CHECK_EQ(rec.cfg.ic_nport, 1);
	KT_CHECK_EQ(rec.cfg.ic_port[0].ir_start, 0x2b0); // priority 0 first
	KT_CHECK_EQ(rec.cfg.ic_port[0].ir_end, 0x2b7);
	KT_CHECK_EQ(isa_get_ivar(child, ISA_IVAR_PORT_0), 0x2b0);
	KT_CHECK_EQ(isa_get_ivar(child, ISA_IVAR_PORTSIZE_0), 8);
	// The search gave back what it took: the driver's allocation succeeds.
	int rid = 0;
	struct resource *port = bus_alloc_resource(child, SYS_RES_IOPORT, &rid, 0,
						   ~0ul, 1, 0);
	KT_CHECK(port != nullptr);
	if (port != nullptr)
		bus_release_resource(child, SYS_RES_IOPORT, rid, port);
	KT_CHECK_EQ(isa_get_ivar(child, ISA_IVAR_IRQ_1), (uint32_t)-1);
	device_delete_child(isa_bus_device, child);

	// Equal priorities keep their order of arrival.
	rec = {};
	child = pnp_child(103, &rec);
	KT_REQUIRE(child != nullptr);
	struct isa_config first = port_config(0x2d0, 0x2d7, 8, 8);
	struct isa_config second = port_config(0x2e0, 0x2e7, 8, 8);
	KT_CHECK_EQ(ISA_ADD_CONFIG(isa_bus_device, child, 2, &first), 0);
	KT_CHECK_EQ(ISA_ADD_CONFIG(isa_bus_device, child, 2, &second), 0);
	KT_CHECK_EQ(isa_assign_resources(child), 1);
	KT_CHECK_EQ(rec.cfg.ic_port[0].ir_start, 0x2d0);
	device_delete_child(isa_bus_device, child);
}

KTEST(isa_pnp_irq_taken_and_unplaceable)
{
	KT_REQUIRE(isa_bus_device != nullptr);
	struct cb_record rec = {};
	device_t holder = BUS_ADD_CHILD(isa_bus_device, 0, "ktpnphold", 0);
	device_t child = pnp_child(101, &rec);
	KT_REQUIRE(holder != nullptr && child != nullptr);
	// Line 3 is taken (by sio1 or by the holder here).
	struct resource *irq3 = hold(holder, SYS_RES_IRQ, 0, 3, 1);
	struct isa_config c = {};
	c.ic_nirq = 1;
	c.ic_irqmask[0] = 0x0028;
	KT_CHECK_EQ(ISA_ADD_CONFIG(isa_bus_device, child, 0, &c), 0);
	KT_CHECK_EQ(isa_assign_resources(child), 1);
	KT_CHECK_EQ(rec.cfg.ic_irqmask[0], 1u << 5);
	KT_CHECK_EQ(isa_get_ivar(child, ISA_IVAR_IRQ_0), 5);

	// Both lines taken: reported, the callback disables, the device too.
	struct resource *irq5 = hold(holder, SYS_RES_IRQ, 1, 5, 1);
	KT_REQUIRE(irq5 != nullptr);
	rec = {};
	u_int mark = msglog::mark();
	KT_CHECK_EQ(isa_assign_resources(child), 0);
	// The child's header (no description: its name alone), then the reason.
	KT_CHECK(msglog::since(mark, "ktpnp101 can't assign resources (irq)\n"));
	KT_CHECK_EQ(rec.calls, 1);
	KT_CHECK_EQ(rec.enable, 0);
	KT_CHECK_EQ(rec.cfg.ic_nirq, 0); // disabled with a cleared configuration
	KT_CHECK_EQ(rec.cfg.ic_irqmask[0], 0);
	KT_CHECK(!device_is_enabled(child));
	if (irq3 != nullptr)
		bus_release_resource(holder, SYS_RES_IRQ, 0, irq3);
	bus_release_resource(holder, SYS_RES_IRQ, 1, irq5);
	device_delete_child(isa_bus_device, child);
	device_delete_child(isa_bus_device, holder);
}

// Masks are searched from their lowest bit, DMA channel 0 included; a
// placement with fewer lines than the last one leaves none of the old
// lines behind.
KTEST(isa_pnp_masks_from_bit_zero_and_old_lines_dropped)
{
	KT_REQUIRE(isa_bus_device != nullptr);
	struct cb_record rec = {};
	device_t child = pnp_child(104, &rec);
	KT_REQUIRE(child != nullptr);
	struct isa_config two = {};
	two.ic_nirq = 2;
	two.ic_irqmask[0] = 0x0020;  // 5
	two.ic_irqmask[1] = 0x1c00;  // 10, 11 or 12
	two.ic_ndrq = 1;
	two.ic_drqmask[0] = 0x01;
	KT_CHECK_EQ(ISA_ADD_CONFIG(isa_bus_device, child, 1, &two), 0);
	KT_CHECK_EQ(isa_assign_resources(child), 1);
	KT_CHECK_EQ(rec.cfg.ic_drqmask[0], 1u);
	KT_CHECK_EQ(isa_get_ivar(child, ISA_IVAR_DRQ_0), 0);
	KT_CHECK_EQ(isa_get_ivar(child, ISA_IVAR_IRQ_0), 5);
	uintptr_t second = isa_get_ivar(child, ISA_IVAR_IRQ_1);
	KT_CHECK(second >= 10 && second <= 12);

	struct isa_config one = {};
	one.ic_nirq = 1;
	one.ic_irqmask[0] = 0x0020;
	KT_CHECK_EQ(ISA_ADD_CONFIG(isa_bus_device, child, 0, &one), 0);
	rec = {};
	KT_CHECK_EQ(isa_assign_resources(child), 1);
	KT_CHECK_EQ(rec.cfg.ic_nirq, 1);
	KT_CHECK_EQ(isa_get_ivar(child, ISA_IVAR_IRQ_0), 5);
	KT_CHECK_EQ(isa_get_ivar(child, ISA_IVAR_IRQ_1), (uintptr_t)-1);
	KT_CHECK_EQ(isa_get_ivar(child, ISA_IVAR_DRQ_0), (uintptr_t)-1);
	device_delete_child(isa_bus_device, child);
}

KTEST(isa_pnp_alignment_zero_steps_by_one)
{
	KT_REQUIRE(isa_bus_device != nullptr);
	struct cb_record rec = {};
	device_t holder = BUS_ADD_CHILD(isa_bus_device, 0, "ktpnphold", 1);
	device_t child = pnp_child(102, &rec);
	KT_REQUIRE(holder != nullptr && child != nullptr);
	struct resource *r = hold(holder, SYS_RES_IOPORT, 0, 0x2c0, 3);
	KT_REQUIRE(r != nullptr);
	struct isa_config c = port_config(0x2c0, 0x2cf, 4, 0);
	KT_CHECK_EQ(ISA_ADD_CONFIG(isa_bus_device, child, 0, &c), 0);
	KT_CHECK_EQ(isa_assign_resources(child), 1);
	KT_CHECK_EQ(rec.cfg.ic_port[0].ir_start, 0x2c3);
	KT_CHECK_EQ(rec.cfg.ic_port[0].ir_align, 1);
	bus_release_resource(holder, SYS_RES_IOPORT, 0, r);
	device_delete_child(isa_bus_device, child);
	device_delete_child(isa_bus_device, holder);
}

KTEST(isa_set_resource_refusals)
{
	KT_REQUIRE(isa_bus_device != nullptr);
	device_t child = BUS_ADD_CHILD(isa_bus_device, 0, "ktpnphold", 2);
	KT_REQUIRE(child != nullptr);
	KT_CHECK_EQ(bus_set_resource(child, SYS_RES_IOPORT, 50, 0x300, 8), EINVAL);
	KT_CHECK_EQ(bus_set_resource(child, 5, 0, 0x300, 8), EINVAL);
	KT_CHECK_EQ(bus_set_resource(child, SYS_RES_IOPORT, 49, 0x300, 8), 0);
	// The entry spans exactly the count from the start.
	struct resource_list_entry *rle = resource_list_find(
	    BUS_GET_RESOURCE_LIST(isa_bus_device, child), SYS_RES_IOPORT, 49);
	KT_REQUIRE(rle != nullptr);
	KT_CHECK_EQ(rle->start, 0x300);
	KT_CHECK_EQ(rle->end, 0x307);
	KT_CHECK_EQ(rle->count, 8);
	uintptr_t v = 0;
	KT_CHECK_EQ(BUS_WRITE_IVAR(isa_bus_device, child, ISA_IVAR_PORT_0, 1), EINVAL);
	KT_CHECK_EQ(BUS_READ_IVAR(isa_bus_device, child, 17, &v), ENOENT);
	// No PnP ids: the PnP probe says so.
	struct isa_pnp_id ids[] = {{0x5678, "x"}, {0, nullptr}};
	KT_CHECK_EQ(ISA_PNP_PROBE(isa_bus_device, child, ids), ENOENT);
	device_delete_child(isa_bus_device, child);
}

// The ISA bus attaches below the legacy bus and below PCI-ISA and EISA
// bridges alike.
KTEST(isa_bus_parents)
{
	static const char *const parents[] = {"legacy", "isab", "eisab"};
	for (const char *p : parents) {
		devclass_t dc = devclass_find(p);
		KT_CHECK(dc != nullptr && devclass_find_driver(dc, "isa") != nullptr);
	}
}

// Instance variables: the resource ones read from the list and refuse
// writes, the PnP ones are stored; an explicit range under a new rid adds
// its entry, within the four types and rids 0-49 only.
KTEST(isa_ivars_and_explicit_allocation)
{
	KT_REQUIRE(isa_bus_device != nullptr);
	device_t child = BUS_ADD_CHILD(isa_bus_device, 0, "ktpnphold", 3);
	KT_REQUIRE(child != nullptr);
	static const struct {
		int ivar;
		uintptr_t absent;
	} reads[] = {
	    {ISA_IVAR_PORT_0, (uintptr_t)-1},  {ISA_IVAR_PORT_1, (uintptr_t)-1},
	    {ISA_IVAR_PORTSIZE_0, 0},          {ISA_IVAR_PORTSIZE_1, 0},
	    {ISA_IVAR_MADDR_0, (uintptr_t)-1}, {ISA_IVAR_MADDR_1, (uintptr_t)-1},
	    {ISA_IVAR_MEMSIZE_0, 0},           {ISA_IVAR_MEMSIZE_1, 0},
	    {ISA_IVAR_IRQ_0, (uintptr_t)-1},   {ISA_IVAR_IRQ_1, (uintptr_t)-1},
	    {ISA_IVAR_DRQ_0, (uintptr_t)-1},   {ISA_IVAR_DRQ_1, (uintptr_t)-1},
	};
	for (const auto &r : reads) {
		uintptr_t v = 12345;
		KT_CHECK_EQ(BUS_READ_IVAR(isa_bus_device, child, r.ivar, &v), 0);
		KT_CHECK_EQ(v, r.absent);
		KT_CHECK_EQ(BUS_WRITE_IVAR(isa_bus_device, child, r.ivar, 7), EINVAL);
	}
	static const int stored[] = {ISA_IVAR_VENDORID, ISA_IVAR_SERIAL,
				     ISA_IVAR_LOGICALID, ISA_IVAR_COMPATID,
				     ISA_IVAR_CONFIGATTR};
	for (int iv : stored) {
		uintptr_t v = 0;
		KT_CHECK_EQ(BUS_WRITE_IVAR(isa_bus_device, child, iv, 0x100 + iv), 0);
		KT_CHECK_EQ(BUS_READ_IVAR(isa_bus_device, child, iv, &v), 0);
		KT_CHECK_EQ(v, (uintptr_t)(0x100 + iv));
	}
	KT_CHECK_EQ(BUS_WRITE_IVAR(isa_bus_device, child, 17, 1), ENOENT);

	static const struct {
		int type, rid;
		bool given;
	} allocs[] = {
	    {SYS_RES_IOPORT, 3, true},
	    {SYS_RES_IOPORT, 50, false},
	    {5, 0, false},
	};
	for (const auto &a : allocs) {
		int rid = a.rid;
		struct resource *r =
		    bus_alloc_resource(child, a.type, &rid, 0x318, 0x31f, 8, 0);
		KT_CHECK_EQ(r != nullptr, a.given);
		if (r == nullptr)
			continue;
		KT_CHECK_EQ(rman_get_start(r), 0x318);
		KT_CHECK_EQ(isa_get_ivar(child, ISA_IVAR_PORT_0), (uintptr_t)-1);
		KT_CHECK_EQ(bus_get_resource_start(child, a.type, a.rid), 0x318);
		bus_release_resource(child, a.type, rid, r);
	}
	// One bound given is an explicit request too: the entry is added and
	// the range taken from where it says.
	int rid = 5;
	struct resource *open_end =
	    bus_alloc_resource(child, SYS_RES_IOPORT, &rid, 0x318, ~0ul, 8, 0);
	KT_CHECK(open_end != nullptr);
	if (open_end != nullptr) {
		KT_CHECK(rman_get_start(open_end) >= 0x318);
		bus_release_resource(child, SYS_RES_IOPORT, rid, open_end);
	}
	// A default request under a rid without an entry has nothing to take.
	rid = 4;
	KT_CHECK(bus_alloc_resource(child, SYS_RES_IOPORT, &rid, 0, ~0ul, 8, 0) ==
		 nullptr);
	device_delete_child(isa_bus_device, child);
}

// The "more than one choice" attribute after the configurations are
// added: clear only for a single configuration whose ranges each have one
// place (or no size) and whose masks each have at most one bit.
KTEST(isa_pnp_choice_attribute)
{
	KT_REQUIRE(isa_bus_device != nullptr);
	enum Kind { PORT, MEM, IRQ, DRQ };
	static const struct {
		const char *what;
		Kind kind;
		struct isa_range range;
		uint32_t mask;
		int configs;
		bool multi;
	} rows[] = {
	    {"fixed port range", PORT, {0x2a0, 0x2a7, 8, 8}, 0, 1, false},
	    {"movable port range", PORT, {0x2a0, 0x2af, 8, 8}, 0, 1, true},
	    {"range of size 0", PORT, {0x200, 0x3ff, 0, 1}, 0, 1, false},
	    {"fixed memory range", MEM, {0xd0000, 0xd0fff, 0x1000, 0x1000}, 0, 1, false},
	    {"movable memory range", MEM, {0xd0000, 0xd3fff, 0x1000, 0x1000}, 0, 1, true},
	    {"one interrupt line", IRQ, {}, 0x0020, 1, false},
	    {"line 0 alone", IRQ, {}, 0x0001, 1, false},
	    {"no interrupt line", IRQ, {}, 0, 1, false},
	    {"two interrupt lines", IRQ, {}, 0x0028, 1, true},
	    {"two DMA channels", DRQ, {}, 0x0003, 1, true},
	    {"one DMA channel", DRQ, {}, 0x0002, 1, false},
	    {"two fixed configurations", PORT, {0x2a0, 0x2a7, 8, 8}, 0, 2, true},
	};
	int unit = 110;
	for (const auto &r : rows) {
		struct cb_record rec = {};
		device_t child = pnp_child(unit++, &rec);
		KT_REQUIRE(child != nullptr);
		struct isa_config c = {};
		switch (r.kind) {
		case PORT: c.ic_nport = 1; c.ic_port[0] = r.range; break;
		case MEM: c.ic_nmem = 1; c.ic_mem[0] = r.range; break;
		case IRQ: c.ic_nirq = 1; c.ic_irqmask[0] = r.mask; break;
		case DRQ: c.ic_ndrq = 1; c.ic_drqmask[0] = r.mask; break;
		}
		for (int i = 0; i < r.configs; i++)
			KT_CHECK_EQ(ISA_ADD_CONFIG(isa_bus_device, child, i, &c), 0);
		bool multi = (isa_get_ivar(child, ISA_IVAR_CONFIGATTR) & ISACFGATTR_MULTI) != 0;
		if (multi != r.multi)
			printf("ktest: %s: multi %d\n", r.what, multi);
		KT_CHECK_EQ(multi, r.multi);
		device_delete_child(isa_bus_device, child);
	}
}

// A block may not run past its range's end; a configuration that failed
// leaves none of its entries behind; a range of size 0 comes back empty.
KTEST(isa_pnp_range_end_and_leftovers)
{
	KT_REQUIRE(isa_bus_device != nullptr);
	struct cb_record rec = {};
	device_t holder = BUS_ADD_CHILD(isa_bus_device, 0, "ktpnphold", 4);
	device_t child = pnp_child(130, &rec);
	KT_REQUIRE(holder != nullptr && child != nullptr);
	struct resource *r = hold(holder, SYS_RES_IOPORT, 0, 0x288, 1);
	KT_REQUIRE(r != nullptr);
	struct isa_config a = {};
	a.ic_nport = 2;
	a.ic_port[0] = {0x270, 0x277, 8, 8};
	a.ic_port[1] = {0x288, 0x28f, 8, 1}; // its one place is taken
	struct isa_config b = {};
	b.ic_nport = 1;
	b.ic_port[0] = {0x300, 0x3ff, 0, 1};
	b.ic_nirq = 1; // an empty mask
	KT_CHECK_EQ(ISA_ADD_CONFIG(isa_bus_device, child, 0, &a), 0);
	KT_CHECK_EQ(ISA_ADD_CONFIG(isa_bus_device, child, 1, &b), 0);
	KT_CHECK_EQ(isa_assign_resources(child), 1);
	KT_CHECK_EQ(rec.cfg.ic_nport, 1);
	KT_CHECK_EQ(rec.cfg.ic_port[0].ir_start, 0);
	KT_CHECK_EQ(rec.cfg.ic_port[0].ir_end, 0);
	KT_CHECK_EQ(rec.cfg.ic_port[0].ir_size, 0);
	KT_CHECK_EQ(rec.cfg.ic_port[0].ir_align, 0);
	KT_CHECK_EQ(rec.cfg.ic_nirq, 1);
	KT_CHECK_EQ(rec.cfg.ic_irqmask[0], 0);
	KT_CHECK_EQ(isa_get_ivar(child, ISA_IVAR_PORT_0), (uintptr_t)-1);
	KT_CHECK_EQ(isa_get_ivar(child, ISA_IVAR_PORT_1), (uintptr_t)-1);
	bus_release_resource(holder, SYS_RES_IOPORT, 0, r);
	device_delete_child(isa_bus_device, child);
	device_delete_child(isa_bus_device, holder);
}
