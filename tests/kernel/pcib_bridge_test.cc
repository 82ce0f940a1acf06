// Which driver takes a PCI-PCI bridge: the generic one while no firmware
// table covers its secondary bus (QEMU's $PIR and MP table describe bus 0
// only), the $PIR bridge ("pcibus-" boots) or the MP-table bridge (APIC
// boots) once the test adds entries for the bus behind it and probes the
// bridge again. Each then routes the NIC behind it through its own table,
// and the bridges nest below the right buses.

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "dev/pci/pci_private.h"
#include "dev/pci/pcib_private.h"
#include "dev/pci/pcireg.h"
#include "i386/include/pci_cfgreg.h"

extern "C" {
extern struct PIR_table *pci_route_table;
extern int pci_route_count;
extern int pir_parsed;
extern uint8_t *mpct; // the MP configuration table, read as bytes here
extern int pci0;
extern int mptable_maxbusid;
struct mp_busrec {
	int bus_id;
	int bus_type;
};
extern struct mp_busrec *busses;
int mptable_pci_probe_table(int bus);
int mptable_route_pci_pin(int bus, int slot, int pin);
int pci_pir_route_interrupt(int bus, int device, int func, int pin);
}

namespace {

bool pcibus_boot()
{
	const char *v = ktest_getenv("ktest.pcibus");
	return v != nullptr && v[0] == '1';
}

struct pci_devinfo *function_on(int bus, bool bridge)
{
	struct pci_devinfo *d;
	STAILQ_FOREACH(d, &pci_devq, next) {
		bool is_bridge = d->cfg.baseclass == PCIC_BRIDGE &&
				 d->cfg.subclass == PCIS_BRIDGE_PCI;
		if (d->cfg.bus == bus && is_bridge == bridge &&
		    (bridge || d->cfg.intpin != 0))
			return d;
	}
	return nullptr;
}

// Detaches the bridge, forgets the bus behind it and probes it again, so
// the drivers compete over the firmware tables as they are now.
int reprobe(device_t br)
{
	int error = device_detach(br);
	if (error != 0)
		return error;
	device_t *kids;
	int n;
	if ((error = device_get_children(br, &kids, &n)) != 0)
		return error;
	for (int i = 0; i < n && error == 0; i++) {
		error = pci_delete_children(kids[i]);
		if (error == 0)
			error = device_delete_child(br, kids[i]);
	}
	free(kids, M_TEMP);
	return error != 0 ? error : device_probe_and_attach(br);
}

struct outcome {
	device_t br;	// the bridge on bus 0
	int secbus;	// the bus behind it
	int slot;	// its slot on bus 0
	int nic_irq;	// the IRQ of the function behind it with a pin
	bool ok;	// every requirement met
};

// The bridge on bus 0, the driver it has now, where it and the buses
// behind it hang.
void check_tree(struct ktest_case *kt__, struct outcome *o, const char *desc)
{
	o->ok = false;
	device_t pci0dev = devclass_get_device(devclass_find("pci"), 0);
	struct pci_devinfo *b = function_on(0, true);
	KT_REQUIRE(b != nullptr && pci0dev != nullptr);
	o->br = b->cfg.child;
	o->slot = b->cfg.slot;
	o->secbus = (int)pci_read_config(o->br, PCIR_SECBUS_1, 1);
	KT_CHECK_STREQ(device_get_name(o->br), "pcib");
	KT_CHECK_STREQ(device_get_desc(o->br), desc);
	KT_CHECK(device_get_parent(o->br) == pci0dev);
	device_t bus = device_find_child(o->br, "pci", o->secbus);
	KT_REQUIRE(bus != nullptr);
	KT_CHECK(device_is_attached(bus));
	// The inner bridge on the bus behind: the generic driver (no table
	// covers its bus), below that bus.
	struct pci_devinfo *inner = function_on(o->secbus, true);
	if (inner != nullptr) {
		KT_CHECK_STREQ(device_get_desc(inner->cfg.child), "PCI-PCI bridge");
		KT_CHECK(device_get_parent(inner->cfg.child) == bus);
	}
	struct pci_devinfo *nic = function_on(o->secbus, false);
	KT_REQUIRE(nic != nullptr);
	KT_CHECK(device_get_parent(nic->cfg.child) == bus);
	o->nic_irq = nic->cfg.irq;
	o->ok = true;
}

// Probes the bridge again with the extended tables in place, then (after
// `restore` put the firmware's back) once more: first the tables' driver
// routing the function behind to `want`, then the generic driver and the
// function's first IRQ again.
template <typename F>
void probe_with_and_without(struct ktest_case *kt__, const struct outcome &gen, const char *desc,
			    int want, F restore)
{
	KT_CHECK_EQ(reprobe(gen.br), 0);
	struct outcome with;
	check_tree(kt__, &with, desc);
	restore();
	KT_REQUIRE(with.ok);
	KT_CHECK_EQ(with.secbus, gen.secbus);
	KT_CHECK_EQ(with.nic_irq, want);
	// A pin no table routes keeps its line register's IRQ, which the
	// routing above rewrote.
	pci_cfgregwrite(gen.secbus, 1, 0, PCIR_INTLINE, (uint32_t)gen.nic_irq, 1);
	KT_CHECK_EQ(reprobe(gen.br), 0);
	struct outcome back;
	check_tree(kt__, &back, "PCI-PCI bridge");
	KT_REQUIRE(back.ok);
	KT_CHECK_EQ(back.nic_irq, gen.nic_irq);
}

} // namespace

KTEST(pcibus_bridge_drivers_follow_the_pir_table)
{
	if (!pcibus_boot())
		KT_SKIP("not a PCI boot");
	if (pci_route_table == nullptr || !pir_parsed)
		KT_SKIP("no parsed $PIR table");
	struct outcome gen;
	check_tree(kt__, &gen, "PCI-PCI bridge");
	KT_REQUIRE(gen.ok);
	KT_REQUIRE(gen.nic_irq != 255);
	KT_CHECK(pci_pir_route_interrupt(gen.secbus, 1, 0, 1) == 255);
	// A copy of the table with the bus behind the bridge: the function
	// in slot 1 pin A on a link whose IRQ differs from the one the pin
	// swizzle gave it.
	int count = pci_route_count;
	const struct PIR_entry *pick = nullptr;
	int pick_pin = 0, want = -1;
	for (int i = 0; i < count && pick == nullptr; i++) {
		const struct PIR_entry *e = &pci_route_table->pt_entry[i];
		for (int p = 0; p < 4 && pick == nullptr; p++) {
			int irq = pci_pir_route_interrupt(e->pe_bus, e->pe_device >> 3,
							  0, p + 1);
			if (e->pe_intpin[p].link != 0 && irq != 255 &&
			    irq != gen.nic_irq) {
				pick = e;
				pick_pin = p;
				want = irq;
			}
		}
	}
	if (pick == nullptr)
		KT_SKIP("every link routes to the NIC's IRQ");
	size_t size = sizeof(struct PIR_header) + (count + 1) * sizeof(struct PIR_entry);
	struct PIR_table *t = (struct PIR_table *)malloc(size, M_TEMP, M_WAITOK | M_ZERO);
	memcpy(t, pci_route_table, size - sizeof(struct PIR_entry));
	struct PIR_entry *e = &t->pt_entry[count];
	e->pe_bus = (uint8_t)gen.secbus;
	e->pe_device = 1 << 3;
	e->pe_intpin[0] = pick->pe_intpin[pick_pin];
	struct PIR_table *saved = pci_route_table;
	pci_route_table = t;
	pci_route_count = count + 1;
	probe_with_and_without(kt__, gen, "PCIBIOS PCI-PCI bridge", want, [&] {
		pci_route_table = saved;
		pci_route_count = count;
	});
	free(t, M_TEMP);
}

namespace {

// Entry sizes of the MP configuration table: processors 20, others 8.
int mp_entry_len(const uint8_t *e) { return e[0] == 0 ? 20 : 8; }

constexpr int MP_BUS_PCI = 13;

} // namespace

KTEST(pci_mptable_bridge_driver_follows_the_table)
{
	if (mptable_pci_probe_table(0) != 0)
		KT_SKIP("no MP-table PCI routing (APIC off)");
	struct outcome gen;
	check_tree(kt__, &gen, "PCI-PCI bridge");
	KT_REQUIRE(gen.ok);
	int id = pci0 + gen.secbus;
	KT_REQUIRE(id <= mptable_maxbusid + 1);
	// A copy of the table as firmware with two PCI buses writes it: the
	// bus behind the bridge takes the id after PCI bus 0 (QEMU gives it
	// to ISA, which moves past the last id) and one more I/O interrupt
	// entry puts its slot 1 pin A on a bus-0 entry's I/O APIC pin whose
	// IRQ differs from the one the swizzle gave.
	uint16_t len = (uint16_t)(mpct[4] | mpct[5] << 8);
	uint16_t entries = (uint16_t)(mpct[34] | mpct[35] << 8);
	const uint8_t *pick = nullptr;
	int want = -1;
	const uint8_t *p = mpct + 44;
	for (int i = 0; i < entries; i++, p += mp_entry_len(p)) {
		if (p[0] != 3 || p[4] != pci0 || pick != nullptr)
			continue;
		int irq = mptable_route_pci_pin(0, p[5] >> 2, (p[5] & 3) + 1);
		if (irq != 255 && irq != gen.nic_irq) {
			pick = p;
			want = irq;
		}
	}
	if (pick == nullptr)
		KT_SKIP("every entry routes to the function's IRQ");
	uint8_t *t = (uint8_t *)malloc(len + 8u, M_TEMP, M_WAITOK);
	memcpy(t, mpct, len);
	int moved = mptable_maxbusid + 1;
	uint8_t *e = t + 44;
	for (int i = 0; i < entries; i++, e += mp_entry_len(e)) {
		int at = e[0] == 1 ? 1 : (e[0] == 3 || e[0] == 4) ? 4 : -1;
		if (at > 0 && e[at] == id)
			e[at] = (uint8_t)moved;
	}
	memmove(e + 8, e, len - (size_t)(e - t));
	memcpy(e, pick, 8);
	e[4] = (uint8_t)id;
	e[5] = 1 << 2;
	t[4] = (uint8_t)(len + 8);
	t[5] = (uint8_t)((len + 8) >> 8);
	t[34] = (uint8_t)(entries + 1);
	t[35] = (uint8_t)((entries + 1) >> 8);
	auto *b = (struct mp_busrec *)malloc((moved + 1) * sizeof(struct mp_busrec), M_TEMP,
					     M_WAITOK | M_ZERO);
	memcpy(b, busses, moved * sizeof(struct mp_busrec));
	b[moved] = b[id];
	b[moved].bus_id = moved;
	b[id].bus_id = id;
	b[id].bus_type = MP_BUS_PCI;
	uint8_t *saved = mpct;
	struct mp_busrec *saved_buses = busses;
	mpct = t;
	busses = b;
	mptable_maxbusid = moved;
	KT_CHECK_EQ(mptable_pci_probe_table(gen.secbus), 0);
	probe_with_and_without(kt__, gen, "MPTable PCI-PCI bridge", want, [&] {
		mpct = saved;
		busses = saved_buses;
		mptable_maxbusid = moved - 1;
	});
	free(b, M_TEMP);
	free(t, M_TEMP);
}
