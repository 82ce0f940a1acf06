// The APICs, the MP table and the firmware tables on QEMU's own machines.
// Boots with "ktest.hints=env" read their device hints from the
// environment, where "hint.apic.0.disabled=0" turns the APIC on; the
// other boots keep the compiled-in block and so the 8259A pair.

#include "sys/errno.h"
#include "sys/hints.h"
#include "sys/interrupt.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "ddb/ddb.h"
#include "dev/qvthost/re_info.h"
#include "i386/include/apicvar.h"
#include "i386/include/bios.h"
#include "i386/include/clock.h"
#include "i386/include/cpufunc.h"
#include "i386/include/intr_machdep.h"
#include "i386/include/psl.h"
#include "i386/include/segments.h"

extern "C" {
extern struct pic ioapic_template;
extern int checkmethod;
extern int using_lapic_timer;
extern int mptable_maxbusid, mptable_nioapics, pci0;
int mptable_pci_probe_table(int bus);
int mptable_route_pci_pin(int bus, int slot, int pin);
void db_show_apic(int, int, int, const char *);
void db_show_lapic(int, int, int, const char *);
}

// Before any hint is read (the APIC's at 0x2100000).
static void ktest_hint_source(void *)
{
	char *p = getenv("ktest.hints");
	if (p != nullptr) {
		if (strcmp(p, "env") == 0) {
			// The console's lookups settled on the block already.
			hintmode = HINTMODE_FALLBACK;
			checkmethod = 1;
		}
		freeenv(p);
	}
}
SYSINIT(ktest_hint_source, SI_SUB_TUNABLES, SI_ORDER_FIRST, ktest_hint_source, nullptr);

namespace {

bool is_ioapic(struct intsrc *isrc)
{
	return isrc != nullptr &&
	       isrc->is_pic->pic_enable_source == ioapic_template.pic_enable_source;
}

int intr_slot(const char *prefix)
{
	for (int i = 0; i < intrcnt_index; i++)
		if (strncmp(intrnames + i * INTRNAME_LEN, prefix, strlen(prefix)) == 0)
			return i;
	return -1;
}

// Waits about ms milliseconds with interrupts on.
u_long count_across(u_long *counter, int ms)
{
	u_int ef = read_eflags();
	enable_intr();
	u_long before = *counter;
	DELAY(ms * 1000);
	u_long after = *counter;
	if (!(ef & PSL_I))
		disable_intr();
	return after - before;
}

int env_int(const char *name, int dflt)
{
	const char *v = ktest_getenv(name);
	return v == nullptr ? dflt : (int)strtol(v, nullptr, 0);
}

// "_" stands for a blank in the expected strings of the environment.
bool env_str_eq(const char *name, const char *got)
{
	const char *want = ktest_getenv(name);
	if (want == nullptr || got == nullptr)
		return want == got;
	for (; *want != '\0' && *got != '\0'; want++, got++)
		if (*got != (*want == '_' ? ' ' : *want))
			return false;
	return *want == *got;
}

} // namespace

KTEST(apic_off_keeps_the_8259a)
{
	if (lapic != nullptr)
		KT_SKIP("this boot runs on the APIC");
	KT_CHECK_EQ(using_lapic_timer, 0);
	for (int irq = 0; irq < NUM_ISA_IRQS; irq++) {
		if (irq == ICU_SLAVEID)
			continue;
		struct intsrc *isrc = intr_lookup_source(irq);
		KT_CHECK(isrc != nullptr && !is_ioapic(isrc));
	}
	KT_CHECK(intr_lookup_source(16) == nullptr);
	KT_CHECK_EQ(intr_slot("cpu0: timer"), -1);
}

// Whether the APIC is used: the hint when there is one, else the running
// model's APIC-use flag (bit 0 of its record's word). A boot on the
// compiled-in hints hides their apic line for the model cases.
KTEST(apic_use_follows_hint_then_model)
{
	char *line = nullptr;
	if (hintmode == HINTMODE_STATIC)
		for (char *p = static_hints; *p != '\0'; p += strlen(p) + 1)
			if (strncmp(p, "hint.apic.0.disabled=", 21) == 0)
				line = p;
	int disabled;
	bool hinted = resource_int_value("apic", 0, "disabled", &disabled) == 0;
	if (hinted)
		KT_CHECK_EQ(apic_wanted(), disabled == 0);
	if (line != nullptr)
		line[5] = 'A';  // "hint.Apic..." names no device
	bool hidden = resource_int_value("apic", 0, "disabled", &disabled) != 0;

	// A model record of the test's own: the running one is never touched.
	static struct re_info_t model;
	model = this_re != nullptr ? *this_re : re_info_t{};
	static const struct {
		bool model;
		uint32_t flags;
		int want;
	} cases[] = {{false, 0, 0}, {true, 0, 0}, {true, 0x1, 1}, {true, 0xfffffffe, 0},
		     {true, 0x3, 1}};
	int got[5];
	for (int i = 0; i < 5; i++) {
		model.apic_quirk = cases[i].flags;
		got[i] = apic_wanted_on(cases[i].model ? &model : nullptr);
	}
	if (line != nullptr)
		line[5] = 'a';
	if (hidden)
		for (int i = 0; i < 5; i++)
			KT_CHECK_EQ(got[i], cases[i].want);
	else
		for (int i = 0; i < 5; i++)
			KT_CHECK_EQ(got[i], disabled == 0);  // the hint wins over every model
	KT_CHECK(resource_int_value("apic", 0, "disabled", &disabled) == 0 || !hinted);
	if (lapic != nullptr)
		KT_CHECK_EQ(apic_wanted(), 1);  // a boot on the APIC was allowed to
}

KTEST(apic_ioapic_sources_and_vectors)
{
	if (lapic == nullptr)
		KT_SKIP("the APIC is off in this boot");
	// 23 pin sources of the 24-pin controller: pin 0 (ExtINT) and the
	// pin IRQ 0 moved off are not sources, IRQ 0 lives on pin 2.
	int sources = 0;
	for (int irq = 0; irq < NUM_IO_INTS; irq++) {
		struct intsrc *isrc = intr_lookup_source(irq);
		if (isrc == nullptr)
			continue;
		KT_CHECK(is_ioapic(isrc));
		KT_CHECK(irq < 24);
		sources++;
	}
	KT_CHECK(sources >= 22 && sources <= 23);
	for (int irq = 1; irq < NUM_ISA_IRQS; irq++)
		if (irq != ICU_SLAVEID)
			KT_CHECK(intr_lookup_source(irq) != nullptr);
	// Every vector handed out serves an enabled source, and every enabled
	// source has exactly one vector.
	int vectors = 0;
	for (u_int v = APIC_IO_INTS; v < APIC_TIMER_INT; v++) {
		u_int irq = ioint_irqs[v - APIC_IO_INTS];
		if (irq == 0 || v == IDT_SYSCALL_VEC)
			continue;
		KT_REQUIRE(irq < NUM_IO_INTS);
		struct intsrc *isrc = intr_lookup_source(irq);
		KT_CHECK(isrc != nullptr && isrc->is_enabled);
		KT_CHECK_EQ(apic_idt_to_irq(v), irq);
		vectors++;
	}
	int enabled = 0;
	for (int irq = 0; irq < NUM_IO_INTS; irq++) {
		struct intsrc *isrc = intr_lookup_source(irq);
		if (isrc != nullptr && isrc->is_enabled)
			enabled++;
	}
	KT_CHECK(vectors > 0);
	KT_CHECK_EQ(vectors, enabled);
	KT_CHECK_EQ(ioint_irqs[APIC_TIMER_INT - APIC_IO_INTS], (u_int)IRQ_TIMER);
	KT_CHECK_EQ(ioint_irqs[IDT_SYSCALL_VEC - APIC_IO_INTS], (u_int)IRQ_SYSCALL);
	// The serial ports' interrupts arrive through the I/O APIC.
	struct intsrc *sio0 = intr_lookup_source(4);
	KT_REQUIRE(sio0 != nullptr);
	KT_CHECK(sio0->is_enabled);
	KT_CHECK_EQ(mptable_nioapics, 1);
}

KTEST(apic_timer_is_the_clock)
{
	if (lapic == nullptr)
		KT_SKIP("the APIC is off in this boot");
	KT_CHECK_EQ(using_lapic_timer, 1);
	KT_CHECK_EQ(hz, 1000);
	KT_CHECK_EQ(lapic_timer_hz, 2000ul);
	KT_CHECK_EQ(stathz, 133);
	KT_CHECK_EQ(profhz, 2000);
	KT_CHECK(lapic_timer_period > 0);
	int slot = intr_slot("cpu0: timer");
	KT_REQUIRE(slot > 0);
	// 200 ms at 2000 a second (generous for a loaded host), and hardclock
	// on every second timer interrupt.
	int t0 = ticks;
	u_long n = count_across(&intrcnt[slot], 200);
	int dt = ticks - t0;
	KT_CHECK(n >= 40 && n <= 1200);
	KT_CHECK((u_long)dt * 2 + 4 >= n && (u_long)dt * 2 <= n + 4);
	// The i8254 no longer interrupts.
	KT_CHECK(intr_lookup_source(0) == nullptr || !intr_lookup_source(0)->is_enabled);
}

KTEST(apic_mptable_pci_routing)
{
	if (lapic == nullptr)
		KT_SKIP("the APIC is off in this boot");
	KT_CHECK_EQ(mptable_pci_probe_table(-1), EINVAL);
	KT_CHECK_EQ(pci0, 0);
	KT_CHECK_EQ(mptable_pci_probe_table(0), 0);
	KT_CHECK_EQ(mptable_pci_probe_table(mptable_maxbusid + 1), ENXIO);
	// Each slot's pins route to a PCI-level pin of the controller or to 255.
	int routed = 0;
	for (int slot = 0; slot < 32; slot++) {
		for (int pin = 1; pin <= 4; pin++) {
			int irq = mptable_route_pci_pin(0, slot, pin);
			if (irq == 255)
				continue;
			KT_CHECK(irq >= 0 && irq < 24);
			KT_CHECK(intr_lookup_source(irq) != nullptr);
			routed++;
		}
	}
	KT_CHECK(routed > 0);
	KT_CHECK_EQ(mptable_route_pci_pin(0, 1, 0), 255);
	KT_CHECK_EQ(mptable_route_pci_pin(0, 1, 5), 255);
}

// run.py looks for the printed lines on the console.
KTEST(apic_show_commands)
{
	if (lapic == nullptr)
		KT_SKIP("the APIC is off in this boot");
	printf("apic_show: begin\n");
	db_show_apic(0, 0, 0, "");
	db_show_lapic(0, 0, 0, "");
	printf("apic_show: end\n");
	lapic_dump("ktest");
}

KTEST(smbios_matches_what_qemu_was_given)
{
	if (ktest_getenv("ktest.smbios") == nullptr)
		KT_SKIP("QEMU was given no SMBIOS strings in this boot");
	smbios_init();
	KT_REQUIRE(SMBIOStable != nullptr);
	KT_CHECK(env_str_eq("ktest.smbios_bios_version", smbios_biosversion()));
	KT_CHECK(env_str_eq("ktest.smbios_bios_date", smbios_biosdate()));
	KT_CHECK(env_str_eq("ktest.smbios_sys_manuf", smbios_get_sysinfo_manuf()));
	KT_CHECK(env_str_eq("ktest.smbios_sys_product", smbios_get_sysinfo_product()));
	KT_CHECK(env_str_eq("ktest.smbios_sys_serial", smbios_get_sysinfo_serial_number()));
	KT_CHECK(env_str_eq("ktest.smbios_bb_manuf", smbios_whomadeit()));
	KT_CHECK(env_str_eq("ktest.smbios_bb_serial", smbios_get_baseboardinfo_serial_number()));
	KT_CHECK(env_str_eq("ktest.smbios_bb_location", smbios_get_baseboardinfo_chassisloc()));
	KT_CHECK_EQ(smbios_oemstring_count(), 2);
	KT_CHECK(env_str_eq("ktest.smbios_oem1", smbios_get_oemstring(1)));
	KT_CHECK(env_str_eq("ktest.smbios_oem2", smbios_get_oemstring(2)));
	KT_CHECK(smbios_get_oemstring(3) == nullptr);
	KT_CHECK(smbios_get_oemstring(0) == nullptr);
	KT_CHECK(smbios_get_sysinfo_manuf_count() > 0);
	KT_CHECK(get_smbios_whomadeit_count() > 0);
	KT_CHECK(smbios_get_struct(127) != nullptr); // the end-of-table structure
	KT_CHECK(smbios_get_struct(200) == nullptr);
	KT_CHECK_EQ(smbios_mem_size(), (u_long)env_int("ktest.memsize", 0) / 1024);
}

KTEST(bios_bios32_and_pci_bios)
{
	KT_REQUIRE(bios32_SDCI != 0);
	if (ktest_getenv("ktest.nopcibios") != nullptr) {
		KT_CHECK_EQ(PCIbios.ventry, 0u);
		KT_CHECK_EQ(PCIbios.entry, 0u);
		return;
	}
	KT_REQUIRE(PCIbios.ventry != 0);
	KT_CHECK_EQ(PCIbios.ident.id, 0x49435024u);
	// PCI BIOS present: "PCI " in EDX, status 0 in AH, carry clear.
	struct bios_regs r = {};
	r.eax = 0xb101;
	int carry = bios32(&r, PCIbios.ventry, GSEL(GCODE_SEL, SEL_KPL));
	KT_CHECK_EQ(carry, 0);
	KT_CHECK_EQ(r.edx, 0x20494350u);
	KT_CHECK_EQ((r.eax >> 8) & 0xff, 0u);
	// An unknown service is refused by the directory.
	struct bios32_SDentry none = {};
	memcpy(none.ident.name, "$ZZZ", 4);
	KT_CHECK_EQ(bios32_SDlookup(&none), 1);
	KT_CHECK_EQ(bios_sigsearch(0xd0000, "_32_", 4, 16, 0), 0u);
	KT_CHECK(bios_sigsearch(0, "_32_", 4, 16, 0) != 0);
}

KTEST(bios_bios16_into_the_pnp_entry)
{
	KT_REQUIRE(PnPBIOStable != nullptr);
	// The call rewrites the BIOS slots; the boot's own values come back
	// after it, for the cases that check the table as start-up left it.
	struct segment_descriptor saved[5];
	memcpy(saved, &gdt[GBIOSCODE32_SEL], sizeof(saved));
	struct bios_args args = {};
	args.entry = PnPBIOStable->pmvc_off;
	args.seg.code16.base = BIOS_PADDRTOVADDR(PnPBIOStable->pmvc_seg);
	args.seg.code16.limit = 0xffff;
	args.seg.data.base = BIOS_PADDRTOVADDR(PnPBIOStable->pmds_seg);
	args.seg.data.limit = 0xffff;
	u_char nodes = 0xee;
	uint16_t size = 0xeeee;
	// Function 0: the number of device nodes and the largest node's size.
	int error = bios16(&args, "sppD", 0, &nodes, &size);
	int code = args.r.eax & 0xffff;
	printf("pnpbios: function 0 answered %#x (carry %d, %u nodes of %u)\n", code,
	       error, nodes, size);
	KT_CHECK(error == 0 || error == 1);
	KT_CHECK(code == 0 || code == 0x82);
	if (code == 0)
		KT_CHECK(nodes != 0xee);
	KT_CHECK_EQ(bios16(&args, "sx", 0), EINVAL);
	// The selectors the call used, as its segments gave them.
	struct soft_segment_descriptor ssd;
	sdtossd(&gdt[GBIOSCODE16_SEL], &ssd);
	KT_CHECK_EQ(ssd.ssd_base, args.seg.code16.base);
	KT_CHECK_EQ(ssd.ssd_type, (u_int)SDT_MEMERA);
	KT_CHECK_EQ(ssd.ssd_def32, 0u);
	sdtossd(&gdt[GBIOSCODE32_SEL], &ssd);
	KT_CHECK_EQ(ssd.ssd_def32, 1u);
	KT_CHECK_EQ(ssd.ssd_limit, 0xffffu);
	sdtossd(&gdt[GBIOSARGS_SEL], &ssd);
	KT_CHECK_EQ(ssd.ssd_type, (u_int)SDT_MEMRWA);
	memcpy(&gdt[GBIOSCODE32_SEL], saved, sizeof(saved));
}
