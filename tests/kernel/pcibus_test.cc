// The PCI bus on QEMU's machines (run.py's "pcibus-pc" and "pcibus-q35" boots:
// two i82557b, a pci-bridge holding a NIC and a second bridge, an edu
// function): the listing run.py compares with QMP's query-pci, lazy BAR
// allocation, deleting and re-adding a bus's children, re-initialising a
// reset function, power states, upstream bridges, the Natoma correction,
// descriptions from a preloaded vendor file, and MSI on edu through a test
// host bridge (the machine's own host bridges offer no MSI).

#include "sys/bus.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/malloc.h"
#include "sys/rman.h"
#include "sys/systm.h"
#include "dev/pci/pci_private.h"
#include "dev/pci/pcireg.h"
#include "i386/include/pci_cfgreg.h"

namespace {

bool pci_boot()
{
	const char *v = ktest_getenv("ktest.pcibus");
	return v != nullptr && v[0] == '1';
}

struct pci_devinfo *first_with(uint16_t vendor, uint16_t device, int bus)
{
	struct pci_devinfo *d;
	STAILQ_FOREACH(d, &pci_devq, next) {
		if (d->cfg.vendor == vendor && d->cfg.device == device &&
		    (bus < 0 || d->cfg.bus == bus))
			return d;
	}
	return nullptr;
}

void print_function(struct pci_devinfo *d)
{
	struct pci_cfg *c = &d->cfg;
	printf("pcifn %d:%d:%d %04x:%04x class %02x%02x pin %d irq %d bars",
	       c->bus, c->slot, c->func, c->vendor, c->device, c->baseclass,
	       c->subclass, c->intpin, c->irq);
	for (int i = 0; i < c->bar_count; i++) {
		int rid = PCIR_BAR(i);
		struct resource_list_entry *rle =
		    resource_list_find(&d->resources, SYS_RES_MEMORY, rid);
		char t = 'm';
		if (rle == nullptr) {
			rle = resource_list_find(&d->resources, SYS_RES_IOPORT, rid);
			t = 'i';
		}
		if (rle != nullptr)
			printf(" %d=%c:%lx:%lx", i, t, rle->start, rle->count);
	}
	printf("\n");
}

} // namespace

KTEST(pcibus_lazy_bar_and_decode)
{
	if (!pci_boot())
		KT_SKIP("not a PCI boot");
	struct pci_devinfo *d = first_with(0x1234, 0x11e8, -1);   // edu
	KT_REQUIRE(d != nullptr);
	device_t child = d->cfg.child;
	struct resource_list_entry *rle =
	    resource_list_find(&d->resources, SYS_RES_MEMORY, PCIR_BAR(0));
	KT_REQUIRE(rle != nullptr && rle->res != nullptr);
	u_long count = rle->count;
	// Give the reservation back and forget the entry: the BAR is zeroed.
	KT_CHECK_EQ(bus_release_resource(child, SYS_RES_MEMORY, PCIR_BAR(0),
					 rle->res),
		    0);
	bus_delete_resource(child, SYS_RES_MEMORY, PCIR_BAR(0));
	KT_CHECK(resource_list_find(&d->resources, SYS_RES_MEMORY,
				    PCIR_BAR(0)) == nullptr);
	KT_CHECK_EQ(pci_read_config(child, PCIR_BAR(0), 4), 0);
	pci_write_config(child, PCIR_COMMAND,
			 pci_read_config(child, PCIR_COMMAND, 2) & ~PCIM_CMD_MEMEN,
			 2);
	int rid = PCIR_BAR(0);
	struct resource *r = bus_alloc_resource(child, SYS_RES_MEMORY, &rid, 0,
						~0ul, 1, RF_ACTIVE);
	KT_REQUIRE(r != nullptr);
	KT_CHECK_EQ(rman_get_size(r), count);
	KT_CHECK_EQ(rman_get_start(r) & (count - 1), 0);
	KT_CHECK_EQ(pci_read_config(child, PCIR_BAR(0), 4) & ~0xfu,
		    rman_get_start(r));
	KT_CHECK(pci_read_config(child, PCIR_COMMAND, 2) & PCIM_CMD_MEMEN);
	KT_CHECK(resource_list_find(&d->resources, SYS_RES_MEMORY,
				    PCIR_BAR(0)) != nullptr);
	// Asked for as an I/O port, the memory BAR gives nothing.
	bus_release_resource(child, SYS_RES_MEMORY, PCIR_BAR(0), r);
	bus_delete_resource(child, SYS_RES_MEMORY, PCIR_BAR(0));
	rid = PCIR_BAR(0);
	KT_CHECK(bus_alloc_resource(child, SYS_RES_IOPORT, &rid, 0, ~0ul, 1, 0) ==
		 nullptr);
	// Left allocated and decoded, as enumeration would have left it.
	rid = PCIR_BAR(0);
	KT_CHECK(bus_alloc_resource(child, SYS_RES_MEMORY, &rid, 0, ~0ul, 1, 0) !=
		 nullptr);
}

KTEST(pcibus_confreinit_after_reset)
{
	if (!pci_boot())
		KT_SKIP("not a PCI boot");
	struct pci_devinfo *d = first_with(0x8086, 0x1229, 0);
	KT_REQUIRE(d != nullptr);
	struct pci_cfg *c = &d->cfg;
	device_t child = c->child;
	uint32_t bar0 = pci_read_config(child, PCIR_BAR(0), 4);
	uint32_t bar1 = pci_read_config(child, PCIR_BAR(1), 4);
	struct pcisel sel = {c->bus, c->slot, c->func};
	// Decoding still on: nothing to do.
	KT_CHECK_EQ(pci_confreinit(&sel), 0);
	c->cmdreg = (uint16_t)pci_read_config(child, PCIR_COMMAND, 2);
	// What a reset leaves.
	pci_write_config(child, PCIR_COMMAND, 0, 2);
	pci_write_config(child, PCIR_BAR(0), 0, 4);
	pci_write_config(child, PCIR_BAR(1), 0, 4);
	KT_CHECK_EQ(pci_confreinit(&sel), 0);
	KT_CHECK_EQ(pci_read_config(child, PCIR_BAR(0), 4), bar0);
	KT_CHECK_EQ(pci_read_config(child, PCIR_BAR(1), 4), bar1);
	KT_CHECK_EQ(pci_read_config(child, PCIR_COMMAND, 2), c->cmdreg);
	struct pcisel none = {0, 30, 7};
	KT_CHECK_EQ(pci_confreinit(&none), ENODEV);
}

KTEST(pcibus_power_states)
{
	if (!pci_boot())
		KT_SKIP("not a PCI boot");
	struct pci_devinfo *d = first_with(0x8086, 0x10d3, -1);   // e1000e
	KT_REQUIRE(d != nullptr);
	KT_REQUIRE(d->cfg.pm_caps != 0);
	device_t child = d->cfg.child;
	KT_CHECK_EQ(pci_get_powerstate(child), PCI_POWERSTATE_D0);
	for (int s = PCI_POWERSTATE_D0; s <= PCI_POWERSTATE_D3; s++) {
		int error = pci_set_powerstate(child, s);
		bool supported = s == 0 || s == 3 ||
				 (s == 1 && (d->cfg.pm_caps & PCIM_PCAP_D1SUPP)) ||
				 (s == 2 && (d->cfg.pm_caps & PCIM_PCAP_D2SUPP));
		KT_CHECK_EQ(error, supported ? 0 : EOPNOTSUPP);
		if (supported)
			KT_CHECK_EQ(pci_get_powerstate(child), s);
	}
	// A network function without a driver goes to D3 under every
	// policy from 1 on, and comes back to D0 on restore.
	pci_set_powerstate(child, PCI_POWERSTATE_D0);
	int saved = pci_do_power_nodriver;
	for (int policy = 1; policy <= 3; policy++) {
		pci_do_power_nodriver = policy;
		pci_cfg_save(child, d, 1);
		KT_CHECK_EQ(pci_get_powerstate(child), PCI_POWERSTATE_D3);
		pci_cfg_restore(child, d);
		KT_CHECK_EQ(pci_get_powerstate(child), PCI_POWERSTATE_D0);
	}
	pci_do_power_nodriver = saved;
}

KTEST(pcibus_upstream_bridges)
{
	if (!pci_boot())
		KT_SKIP("not a PCI boot");
	// The inner bridge's bus: its parent is the inner bridge, whose
	// parent is the outer one, whose parent is the host bridge.
	int inner_bus = -1;
	struct pci_devinfo *d;
	STAILQ_FOREACH(d, &pci_devq, next) {
		if (d->cfg.baseclass == PCIC_BRIDGE &&
		    d->cfg.subclass == PCIS_BRIDGE_PCI && d->cfg.bus != 0)
			inner_bus = (int)pci_read_config(d->cfg.child,
							 PCIR_SECBUS_1, 1);
	}
	KT_REQUIRE(inner_bus > 1);
	struct pci_cfg probe = {};
	probe.bus = (uint8_t)inner_bus;
	struct pci_cfg *p = pci_devlist_get_parent(&probe);
	KT_REQUIRE(p != nullptr);
	KT_CHECK_EQ(p->subclass, PCIS_BRIDGE_PCI);
	KT_CHECK(p->bus != 0);
	p = pci_devlist_get_parent(p);
	KT_REQUIRE(p != nullptr);
	KT_CHECK_EQ(p->subclass, PCIS_BRIDGE_PCI);
	KT_CHECK_EQ(p->bus, 0);
	p = pci_devlist_get_parent(p);
	KT_REQUIRE(p != nullptr);
	KT_CHECK_EQ(p->subclass, PCIS_BRIDGE_HOST);
}

KTEST(pcibus_delete_and_readd_children)
{
	if (!pci_boot())
		KT_SKIP("not a PCI boot");
	device_t bus1 = devclass_get_device(devclass_find("pci"), 1);
	KT_REQUIRE(bus1 != nullptr);
	int before = 0;
	struct pci_devinfo *d;
	STAILQ_FOREACH(d, &pci_devq, next) before += d->cfg.bus == 1;
	KT_REQUIRE(before > 0);
	uint32_t gen = pci_generation, n = pci_numdevs;
	KT_CHECK_EQ(bus_generic_detach(bus1), 0);
	KT_CHECK_EQ(pci_delete_children(bus1), 0);
	KT_CHECK_EQ(pci_numdevs, n - before);
	KT_CHECK_EQ(pci_generation, gen + before);
	STAILQ_FOREACH(d, &pci_devq, next) KT_CHECK(d->cfg.bus != 1);
	pci_add_children(bus1, 1, sizeof(struct pci_devinfo));
	bus_generic_attach(bus1);
	KT_CHECK_EQ(pci_numdevs, n);
	KT_CHECK_EQ(pci_generation, gen + 2 * before);
	// Re-read from the hardware: the NIC behind keeps its address.
	d = first_with(0x8086, 0x1229, 1);
	KT_REQUIRE(d != nullptr);
	KT_CHECK(resource_list_find(&d->resources, SYS_RES_MEMORY,
				    PCIR_BAR(0)) != nullptr);
}

KTEST(pcibus_natoma_correction)
{
	if (!pci_boot())
		KT_SKIP("not a PCI boot");
	struct pci_devinfo *d = first_with(0x8086, 0x1237, 0);
	if (d == nullptr)
		KT_SKIP("no 82440FX host bridge (q35)");
	KT_CHECK(pci_read_config(d->cfg.child, 0x50, 2) & 0x8000);
}

KTEST(pcibus_vendor_descriptions)
{
	if (!pci_boot())
		KT_SKIP("not a PCI boot");
	KT_REQUIRE(pci_vendordata != nullptr);
	struct pci_devinfo *d = first_with(0x1234, 0x11e8, -1);
	KT_REQUIRE(d != nullptr);
	char *s = pci_describe_device(d->cfg.child);
	KT_CHECK_STREQ(s, "QEMU test devices, edu");
	free(s, M_DEVBUF);
	d = first_with(0x8086, 0x1229, 0);
	KT_REQUIRE(d != nullptr);
	s = pci_describe_device(d->cfg.child);
	KT_CHECK_STREQ(s, "Intel Corporation, 0x1229");
	free(s, M_DEVBUF);
}

// A test host bridge for MSI: configuration through the platform, IRQs
// from 48 on, message addresses of its own; memory and I/O it refuses,
// so the real bus keeps the function's BARs.
namespace {

struct tb_state {
	int allocs, releases, released[4];
	struct rman irqs;
	bool rman_ready;
} tb;

int tb_maxslots(device_t)
{
	return PCI_SLOTMAX;
}
uint32_t tb_read(device_t, u_int b, u_int s, u_int f, u_int reg, int w)
{
	return pci_cfgregread((int)b, (int)s, (int)f, (int)reg, w);
}
void tb_write(device_t, u_int b, u_int s, u_int f, u_int reg, uint32_t v, int w)
{
	pci_cfgregwrite((int)b, (int)s, (int)f, (int)reg, v, w);
}
int tb_read_ivar(device_t, device_t, int which, uintptr_t *r)
{
	if (which != PCIB_IVAR_BUS)
		return ENOENT;
	*r = 0;
	return 0;
}
struct resource *tb_alloc(device_t, device_t child, int type, int *rid,
			  u_long start, u_long end, u_long count, u_int flags)
{
	if (type != SYS_RES_IRQ)
		return nullptr;
	struct resource *r = rman_reserve_resource(&tb.irqs, start, end, count,
						   flags & ~RF_ACTIVE, child);
	if (r != nullptr) {
		rman_set_rid(r, *rid);
		if (flags & RF_ACTIVE)
			rman_activate_resource(r);
	}
	return r;
}
int tb_release(device_t, device_t, int, int, struct resource *r)
{
	return rman_release_resource(r);
}
int tb_activate(device_t, device_t, int, int, struct resource *r)
{
	return rman_activate_resource(r);
}
int tb_deactivate(device_t, device_t, int, int, struct resource *r)
{
	return rman_deactivate_resource(r);
}
int tb_setup_intr(device_t, device_t, struct resource *, int, driver_intr_t *,
		  void *, void **cookiep)
{
	*cookiep = &tb;
	return 0;
}
int tb_teardown_intr(device_t, device_t, struct resource *, void *)
{
	return 0;
}
int tb_alloc_msi(device_t, device_t, int count, int, int *irqs)
{
	tb.allocs++;
	for (int i = 0; i < count; i++)
		irqs[i] = 48 + i;
	return 0;
}
int tb_release_msi(device_t, device_t, int count, int *irqs)
{
	tb.releases++;
	for (int i = 0; i < count && i < 4; i++)
		tb.released[i] = irqs[i];
	return 0;
}
int tb_map_msi(device_t, device_t, int irq, uint64_t *addr, uint32_t *data)
{
	*addr = 0xfee00000u;
	*data = 0x4000u | (uint32_t)irq;
	return 0;
}

kobj_method_t tb_methods[] = {
    KOBJMETHOD(bus_read_ivar, tb_read_ivar),
    KOBJMETHOD(bus_alloc_resource, tb_alloc),
    KOBJMETHOD(bus_release_resource, tb_release),
    KOBJMETHOD(bus_activate_resource, tb_activate),
    KOBJMETHOD(bus_deactivate_resource, tb_deactivate),
    KOBJMETHOD(bus_setup_intr, tb_setup_intr),
    KOBJMETHOD(bus_teardown_intr, tb_teardown_intr),
    KOBJMETHOD(pcib_maxslots, tb_maxslots),
    KOBJMETHOD(pcib_read_config, tb_read),
    KOBJMETHOD(pcib_write_config, tb_write),
    KOBJMETHOD(pcib_alloc_msi, tb_alloc_msi),
    KOBJMETHOD(pcib_release_msi, tb_release_msi),
    KOBJMETHOD(pcib_map_msi, tb_map_msi),
    {nullptr, nullptr}};
struct kobj_class tb_driver = {"pcibtest", tb_methods, 0, nullptr, 0, nullptr};

void tb_intr(void *)
{
}

} // namespace

KTEST(pcibus_msi_on_edu_through_a_test_bridge)
{
	if (!pci_boot())
		KT_SKIP("not a PCI boot");
	struct pci_devinfo *real = first_with(0x1234, 0x11e8, -1);
	KT_REQUIRE(real != nullptr);
	int slot = real->cfg.slot;
	uint16_t cmd = (uint16_t)pci_read_config(real->cfg.child, PCIR_COMMAND, 2);
	if (!tb.rman_ready) {
		tb.irqs.rm_type = RMAN_ARRAY;
		tb.irqs.rm_descr = "test bridge IRQs";
		KT_REQUIRE(rman_init(&tb.irqs) == 0);
		rman_manage_region(&tb.irqs, 0, 255);
		tb.rman_ready = true;
	}
	device_t bridge = device_add_child(root_bus, "pcibtest", -1);
	KT_REQUIRE(bridge != nullptr);
	KT_REQUIRE(device_set_driver(bridge, &tb_driver) == 0);
	// A bus of the PCI driver, never attached: only edu is added to it.
	device_t bus = device_add_child(bridge, "pci", -1);
	KT_REQUIRE(bus != nullptr && device_set_driver(bus, &pci_driver) == 0);
	struct pci_devinfo *d = pci_read_device(bridge, 0, slot, 0,
						sizeof(struct pci_devinfo));
	KT_REQUIRE(d != nullptr);
	pci_add_child(bus, d);
	device_t c = d->cfg.child;
	int cap = d->cfg.msi_cap_offset;
	KT_REQUIRE(cap != 0);
	KT_CHECK_EQ(pci_msi_count(c), 1);
	int count = 4;
	KT_CHECK_EQ(pci_alloc_msi(c, &count), 0);
	KT_CHECK_EQ(count, 1);
	KT_CHECK_EQ(tb.allocs, 1);
	KT_CHECK_EQ((pci_read_config(c, cap + 2, 2) >> 4) & 7, 0);   // 2^0
	int rid = 1;
	struct resource *irq = bus_alloc_resource(c, SYS_RES_IRQ, &rid, 0, ~0ul,
						  1, RF_ACTIVE);
	KT_REQUIRE(irq != nullptr);
	KT_CHECK_EQ(rman_get_start(irq), 48);
	void *cookie = nullptr;
	KT_CHECK_EQ(bus_setup_intr(c, irq, INTR_TYPE_NET, tb_intr, nullptr,
				   &cookie),
		    0);
	// Mapped and enabled, INTx off.
	KT_CHECK_EQ(pci_read_config(c, cap + 4, 4), 0xfee00000u);
	KT_CHECK_EQ(pci_read_config(c, cap + 12, 2), 0x4030u);
	KT_CHECK(pci_read_config(c, cap + 2, 2) & PCIM_MSICTRL_MSI_ENABLE);
	KT_CHECK(pci_read_config(c, PCIR_COMMAND, 2) & PCIM_CMD_INTxDIS);
	KT_CHECK_EQ(pci_release_msi(c), EBUSY);
	KT_CHECK_EQ(bus_teardown_intr(c, irq, cookie), 0);
	KT_CHECK(!(pci_read_config(c, cap + 2, 2) & PCIM_MSICTRL_MSI_ENABLE));
	KT_CHECK_EQ(bus_release_resource(c, SYS_RES_IRQ, 1, irq), 0);
	KT_CHECK_EQ(pci_release_msi(c), 0);
	KT_CHECK_EQ(tb.releases, 1);
	KT_CHECK_EQ(tb.released[0], 48);
	KT_CHECK_EQ(pci_release_msi(c), ENODEV);
	KT_CHECK_EQ(pci_delete_child(bus, c), 0);
	device_delete_child(root_bus, bridge);
	pci_write_config(real->cfg.child, PCIR_COMMAND, cmd, 2);
}

// The set runs from its end: this last case runs first, and QEMU is asked
// for its view while it waits.
KTEST(pcibus_listing_for_qmp)
{
	if (!pci_boot())
		KT_SKIP("not a PCI boot");
	KT_CHECK(pci_numdevs > 0);
	uint32_t n = 0;
	struct pci_devinfo *d;
	STAILQ_FOREACH(d, &pci_devq, next) {
		print_function(d);
		n++;
	}
	KT_CHECK_EQ(n, pci_numdevs);
	printf("pcilist end %u\n", n);
	// run.py answers once it has QEMU's list.
	int c = cngetc();
	KT_CHECK(c >= 0);
}
