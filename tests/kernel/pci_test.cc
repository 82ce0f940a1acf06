// PCI configuration access, the host bridge and $PIR routing on QEMU's pc
// and q35 machines, each with two 8255x NICs: the mechanism chosen, the
// host bridge's name and device, the PCI BIOS version that opened $PIR,
// each NIC routed to the interrupt line the firmware programmed, and a
// link tunable ("ktest.pir_link"/"ktest.pir_irq" name it) overriding the
// firmware's IRQ, which routing then sets level-triggered in the ELCR.

#include "sys/bus.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/systm.h"
#include "i386/include/bios.h"
#include "i386/include/intr_machdep.h"
#include "i386/include/pci_cfgreg.h"
#include "i386/include/pci_ecc.h"
#include "dev/pci/pcib_if.h"

extern "C" int elcr_read_trigger(u_int irq);

namespace {

constexpr uint32_t kNicId = 0x12298086;

struct nic {
	int slot, pin, line, link;
};

int find_nics(struct nic *nics, int max)
{
	int n = 0;
	for (int slot = 0; slot < 32 && n < max; slot++) {
		if (pci_cfgregread(0, slot, 0, PCIR_DEVVENDOR, 4) != kNicId)
			continue;
		nics[n].slot = slot;
		nics[n].pin = (int)pci_cfgregread(0, slot, 0, PCIR_INTPIN, 1);
		nics[n].line = (int)pci_cfgregread(0, slot, 0, PCIR_INTLINE, 1);
		nics[n].link = 0;
		for (int i = 0; i < pci_route_count; i++) {
			const struct PIR_entry *e = &pci_route_table->pt_entry[i];
			if (e->pe_bus == 0 && (e->pe_device >> 3) == slot &&
			    nics[n].pin >= 1 && nics[n].pin <= 4)
				nics[n].link = e->pe_intpin[nics[n].pin - 1].link;
		}
		n++;
	}
	return n;
}

long env_long(const char *name, long dflt)
{
	const char *v = ktest_getenv(name);
	return v != nullptr ? strtol(v, nullptr, 0) : dflt;
}

} // namespace

KTEST(pci_mechanism_and_host_bridge)
{
	KT_CHECK_EQ(pci_cfgregopen(), 1);
	KT_CHECK_EQ(cfgmech, CFGMECH_1);
	KT_CHECK_EQ(devmax, 32);
	uint32_t id = pci_cfgregread(0, 0, 0, PCIR_DEVVENDOR, 4);
	KT_CHECK(id == 0x12378086 || id == 0x29c08086);
	uint8_t bus = 1;
	const char *desc = legacy_pcib_is_host_bridge(
	    0, 0, 0, id, (uint8_t)pci_cfgregread(0, 0, 0, PCIR_CLASS, 1),
	    (uint8_t)pci_cfgregread(0, 0, 0, PCIR_SUBCLASS, 1), &bus);
	KT_CHECK_STREQ(desc, "Host to PCI bridge");
	KT_CHECK_EQ(bus, 0);
	// The bridge the legacy bus added for bus 0, attached.
	device_t pcib0 = devclass_get_device(devclass_find("pcib"), 0);
	KT_REQUIRE(pcib0 != nullptr);
	KT_CHECK(device_is_attached(pcib0));
	KT_CHECK_STREQ(device_get_desc(pcib0), "Host to PCI bridge");
	KT_CHECK_STREQ(device_get_name(device_get_parent(pcib0)), "legacy");
	KT_CHECK_EQ(PCIB_MAXSLOTS(pcib0), 31);
	KT_CHECK_EQ(PCIB_READ_CONFIG(pcib0, 0, 0, 0, PCIR_DEVVENDOR, 4), id);
	device_t pci0 = device_find_child(pcib0, "pci", 0);
	KT_CHECK(pci0 != nullptr);
	// Invalid addresses read all ones and touch nothing.
	KT_CHECK_EQ(pci_cfgregread(0, 0, 0, 0x03, 2), 0xffffffffu);
	KT_CHECK_EQ(pci_cfgregread(0, 32, 0, 0, 4), 0xffffffffu);
}

KTEST(pci_pir_firmware_table)
{
	int v = pcibios_get_version();
	KT_CHECK(v >= 0x210);
	KT_REQUIRE(pci_route_table != nullptr);
	KT_CHECK(pci_route_count > 0);
	KT_CHECK(pir_parsed);
	device_t pir0 = devclass_get_device(devclass_find("pir"), 0);
	KT_REQUIRE(pir0 != nullptr);
	KT_CHECK(device_is_attached(pir0));
	char want[64];
	snprintf(want, sizeof(want), "PCI Interrupt Routing Table: %d Entries",
		 pci_route_count);
	KT_CHECK_STREQ(device_get_desc(pir0), want);
}

// A PCI BIOS routing entry that accepts every request (clc; lret):
// QEMU's firmware refuses the routing call.
extern "C" void ktest_pci_route_ok(void);
__asm__(".text\n.globl ktest_pci_route_ok\nktest_pci_route_ok:\n\tclc\n\tlret\n");

KTEST(pci_pir_routes_each_nic)
{
	KT_REQUIRE(pci_route_table != nullptr);
	struct nic nics[4];
	int n = find_nics(nics, 4);
	KT_CHECK_EQ(n, 2);
	long olink = env_long("ktest.pir_link", 0);
	long oirq = env_long("ktest.pir_irq", 0);
	int overridden = 0;
	for (int i = 0; i < n; i++) {
		KT_CHECK(nics[i].pin == 1);
		KT_CHECK(nics[i].link != 0);
		if (olink == 0 || nics[i].link != olink) {
			// The link the firmware routed: its IRQ, no call.
			int irq = pci_pir_route_interrupt(0, nics[i].slot, 0, 1);
			KT_CHECK_EQ(irq, nics[i].line);
			KT_CHECK_EQ(pci_pir_route_interrupt(0, nics[i].slot, 0, 1), irq);
			continue;
		}
		overridden++;
		KT_CHECK(oirq != nics[i].line);
		KT_CHECK_EQ(elcr_read_trigger((u_int)oirq), INTR_TRIGGER_EDGE);
		// The tunable's IRQ needs the router programmed: the firmware
		// refuses, and with several IRQs allowed there is no interrupt.
		KT_CHECK_EQ(pci_pir_route_interrupt(0, nics[i].slot, 0, 1), 255);
		// A routing entry that accepts: the tunable's IRQ, now level.
		vm_offset_t ventry = PCIbios.ventry;
		PCIbios.ventry = (vm_offset_t)ktest_pci_route_ok;
		int irq = pci_pir_route_interrupt(0, nics[i].slot, 0, 1);
		PCIbios.ventry = ventry;
		KT_CHECK_EQ(irq, oirq);
		KT_CHECK_EQ(elcr_read_trigger((u_int)oirq), INTR_TRIGGER_LEVEL);
		KT_CHECK_EQ(pci_pir_route_interrupt(0, nics[i].slot, 0, 1), oirq);
	}
	if (olink != 0)
		KT_CHECK_EQ(overridden, 1);
	// A slot with no entry.
	KT_CHECK_EQ(pci_pir_route_interrupt(0, 31, 0, 1), 255);
}

extern "C" int mptable_route_pci_pin(int bus, int slot, int pin);
extern "C" int mptable_pci_probe_table(int bus);

// With the APIC on, the MP table's host bridge wins the probe and routes
// each NIC's pin to an I/O APIC pin (the apic-pc and apic-q35 boots).
KTEST(pci_mptable_host_bridge_routes_nics)
{
	if (mptable_pci_probe_table(0) != 0)
		KT_SKIP("no MP-table PCI routing (APIC off)");
	device_t pcib0 = devclass_get_device(devclass_find("pcib"), 0);
	KT_REQUIRE(pcib0 != nullptr);
	KT_CHECK_STREQ(device_get_desc(pcib0), "MPTable Host-PCI bridge");
	KT_CHECK(device_find_child(pcib0, "pci", 0) != nullptr);
	struct nic nics[4];
	int n = find_nics(nics, 4);
	KT_CHECK_EQ(n, 2);
	for (int i = 0; i < n; i++) {
		int irq = mptable_route_pci_pin(0, nics[i].slot, nics[i].pin);
		// The firmware's table sends each link to the I/O APIC pin of
		// the ISA IRQ it programmed in the line register.
		KT_CHECK_EQ(irq, nics[i].line);
	}
}
