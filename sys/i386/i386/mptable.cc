// The "MPTable" APIC enumerator: the BIOS's MultiProcessor tables give
// the local APICs, the I/O APICs with the routing of every pin, the local
// interrupt pins, and the routing of PCI interrupts.

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "i386/include/apicvar.h"
#include "i386/include/bios.h"
#include "i386/include/cpufunc.h"
#include "i386/include/intr_machdep.h"
#include "i386/include/md_var.h"

// MP floating pointer structure.
struct mpfps {
	char signature[4];
	// Physical address of the configuration table. It is read only when config_type is zero.
	uint32_t pap;
	uint8_t length;
	uint8_t spec_rev;
	uint8_t checksum;
	// Zero means a configuration table exists at pap. A nonzero value names a default
	// configuration, and there is then no table to read.
	uint8_t config_type;
	uint8_t mpfb2;
	uint8_t mpfb3;
	uint8_t mpfb4;
	uint8_t mpfb5;
} __packed;
// These structures are laid directly over firmware memory, so sizes and offsets must match it byte
// for byte. The assertions stop the build if a field change moves anything.
static_assert(sizeof(struct mpfps) == 16);
static_assert(__builtin_offsetof(struct mpfps, config_type) == 11);

// MP configuration table header.
struct mpct {
	char signature[4];
	// Length in bytes of the header and the entries together, which is why the walk starts its
	// offset at the header's size and compares it with this value.
	uint16_t base_table_length;
	uint8_t spec_rev;
	uint8_t checksum;
	// Fixed-width text with no guaranteed terminating NUL, like product_id, so it must be printed
	// with an explicit precision.
	char oem_id[8];
	char product_id[12];
	uint32_t oem_table_pointer;
	uint16_t oem_table_size;
	uint16_t entry_count;
	uint32_t apic_address;
	uint16_t extended_table_length;
	uint8_t extended_table_checksum;
	uint8_t reserved;
} __packed;
static_assert(sizeof(struct mpct) == 44);
static_assert(__builtin_offsetof(struct mpct, entry_count) == 34);
static_assert(__builtin_offsetof(struct mpct, apic_address) == 36);

struct proc_entry {
	uint8_t type, apic_id, apic_version, cpu_flags;
	uint32_t cpu_signature, feature_flags, reserved1, reserved2;
} __packed;
static_assert(sizeof(struct proc_entry) == 20);

struct bus_entry {
	uint8_t type, bus_id;
	char bus_type[6];
} __packed;
static_assert(sizeof(struct bus_entry) == 8);

struct io_apic_entry {
	uint8_t type, apic_id, apic_version, apic_flags;
	uint32_t apic_address;
} __packed;
static_assert(sizeof(struct io_apic_entry) == 8);

struct int_entry {
	uint8_t type, int_type;
	// Two 2-bit fields: polarity in bits 0-1 and trigger mode in bits 2-3. A value of 0xf, for
	// example, means active low and level triggered, and 0 means that both conform to the source
	// bus.
	uint16_t int_flags;
	// For a PCI source bus, src_bus_irq is not an IRQ number: it packs the slot in the bits from 2
	// up and the pin, counted from zero, in bits 0-1.
	uint8_t src_bus_id, src_bus_irq, dst_apic_id, dst_apic_int;
} __packed;
static_assert(sizeof(struct int_entry) == 8);

#define MPCT_ENTRY_PROCESSOR 0
#define MPCT_ENTRY_BUS 1
#define MPCT_ENTRY_IOAPIC 2
#define MPCT_ENTRY_INT 3
#define MPCT_ENTRY_LOCAL_INT 4

#define PROCENTRY_FLAG_EN 0x01
#define PROCENTRY_FLAG_BP 0x02
#define IOAPICENTRY_FLAG_EN 0x01

#define INTENTRY_TYPE_INT 0
#define INTENTRY_TYPE_NMI 1
#define INTENTRY_TYPE_SMI 2
#define INTENTRY_TYPE_EXTINT 3
#define INTENTRY_FLAGS_POLARITY 0x3
#define INTENTRY_FLAGS_POLARITY_CONFORM 0x0
#define INTENTRY_FLAGS_POLARITY_ACTIVEHI 0x1
#define INTENTRY_FLAGS_POLARITY_ACTIVELO 0x3
#define INTENTRY_FLAGS_TRIGGER 0xc
#define INTENTRY_FLAGS_TRIGGER_CONFORM 0x0
#define INTENTRY_FLAGS_TRIGGER_EDGE 0x4
#define INTENTRY_FLAGS_TRIGGER_LEVEL 0xc

#define MPFPS_MPFB2_IMCR_PRESENT 0x80
// The signatures are compared as little-endian words, so the first character is the low byte: '_'
// (0x5f), 'M' (0x4d), 'P' (0x50), '_' (0x5f) read as 0x5f504d5f.
#define MP_SIG 0x5f504d5f  // "_MP_"
#define PCMP_SIG 0x504d4350 // "PCMP"

// Bus type codes of the bus table.
#define NOBUS 0
#define EISA 3
#define ISA 6
#define MCA 9
#define PCI 13
#define UNKNOWN_BUSTYPE 0xff
// Highest index into ioapics, so it has to stay one below NAPICID.
#define MAX_LAPIC_ID 31
#define NAPICID 32
#define DEFAULT_APIC_BASE 0xfee00000
#define DEFAULT_IO_APIC_BASE 0xfec00000
#define BIOS_BASE 0xf0000
#define BIOS_SIZE 0x10000
#define ONE_KBYTE 1024
#define PCI_INVALID_IRQ_VALUE 255

// The name holds six blank-padded characters and a NUL. A type of -1 marks a name that is
// recognised but has no bus type code here.
struct bus_type_name {
	char name[7];
	int type;
};

static const struct bus_type_name bus_type_table[] = {
	{"CBUS  ", -1}, {"CBUSII", -1}, {"EISA  ", EISA}, {"FUTURE", -1},
	{"INTERN", -1}, {"ISA   ", ISA}, {"MBI   ", -1}, {"MBII  ", -1},
	{"MCA   ", MCA}, {"MPI   ", -1}, {"MPSA  ", -1}, {"NUBUS ", -1},
	{"PCI   ", PCI}, {"PCMCIA", -1}, {"TC    ", -1}, {"VL    ", -1},
	{"VME   ", -1}, {"XPRESS", -1},
};

// Entry lengths by type.
static const struct {
	// Size of an entry in bytes, indexed by the MPCT_ENTRY_ codes. The rows must stay in the order
	// of those codes and agree with the packed structures, since the walk steps by this length.
	int length;
	const char *name;
} basetable_entry_types[] = {
	{20, "Processor"}, {8, "Bus"}, {8, "I/O APIC"}, {8, "I/O INT"}, {8, "Local INT"},
};

// Records are stored at the index equal to their bus id. Ids may have gaps, and a gap is
// recognised by a bus_type of NOBUS, in which case bus_id holds nothing meaningful.
struct busrec {
	int bus_id;
	int bus_type;
};

// Bus types of the default configurations 1 to 7.
static const int default_data[7][2] = {
	{ISA, 0}, {EISA, 0}, {EISA, 0}, {MCA, 0}, {ISA, PCI}, {EISA, PCI}, {MCA, PCI},
};

MALLOC_DEFINE(M_MPTABLE, "MP Table", "MP Table Items");

extern "C" {
// Set by the probe and read by the later stages. A null mpct after a successful probe means a
// default configuration is in use, and the setup code branches on that.
struct mpfps *mpfps;
struct mpct *mpct;
struct busrec *busses;
int mptable_nioapics, mptable_nbusses, mptable_maxbusid;
// Controller handles indexed by APIC ID. Null means that no enabled I/O APIC with that ID was
// found.
void *ioapics[NAPICID];
// Bus id of the lowest numbered PCI bus, or -1 while none is known. Callers' PCI bus numbers are
// relative to it. It stays -1 until the I/O setup has run, which also keeps the PCI functions away
// from busses before it is allocated.
int pci0 = -1;
}

static int mptable_probe(void);
static int mptable_probe_cpus(void);
static int mptable_setup_local(void);
static int mptable_setup_io(void);

extern "C" struct apic_enumerator mptable_enumerator;
struct apic_enumerator mptable_enumerator = {
	"MPTable", mptable_probe, mptable_probe_cpus, mptable_setup_local,
	mptable_setup_io, {nullptr},
};

typedef void mptable_entry_handler(const uint8_t *entry, void *arg);

// Looks for the signature every 16 bytes of [base, base + length).
static struct mpfps *search_for_sig(uint32_t base, uint32_t length)
{
	// The whole structure must fit in the range: for a length of 1024 the last offset tried is
	// 1008.
	for (uint32_t off = 0; off + sizeof(struct mpfps) <= length; off += 16) {
		struct mpfps *p = (struct mpfps *)BIOS_PADDRTOVADDR(base + off);
		uint32_t sig;
		memcpy(&sig, p->signature, 4);
		if (sig == MP_SIG)
			return p;
	}
	return nullptr;
}

// Tries the first kilobyte of the extended BIOS data area, or the last kilobyte of base memory if
// no such area is recorded, and then the BIOS ROM range. The first match wins.
static struct mpfps *mptable_find(void)
{
	struct mpfps *p;
	uint16_t ebda;
	memcpy(&ebda, (void *)BIOS_PADDRTOVADDR(0x40e), 2);
	// The word at 0x40e is a real-mode segment, so shifting it left by 4 gives the physical
	// address: 0x9fc0 becomes 0x9fc00.
	uint32_t x = (uint32_t)ebda << 4;
	if (x != 0) {
		if ((p = search_for_sig(x, ONE_KBYTE)) != nullptr)
			return p;
	} else if (basemem > 0) {
		// basemem counts kilobytes. With 640 the search starts at 654336 (0x9fc00), one kilobyte
		// below the end of base memory.
		x = (uint32_t)basemem * 1024 - 1024;
		if ((p = search_for_sig(x, ONE_KBYTE)) != nullptr)
			return p;
	}
	return search_for_sig(BIOS_BASE, BIOS_SIZE);
}

// Finds the floating pointer and decides between a default configuration and a table. Failures
// return the positive ENXIO, while both accepted cases return -100. The other stages rely on the
// mpfps and mpct left behind here.
static int mptable_probe(void)
{
	mpfps = mptable_find();
	if (mpfps == nullptr)
		return ENXIO;

	if (mpfps->config_type != 0) {
		if (bootverbose)
			printf("MP Table version 1.%d found using Default Configuration %d\n",
			       mpfps->spec_rev, mpfps->config_type);
		if (mpfps->config_type != 5 && mpfps->config_type != 6) {
			printf("MP Table Default Configuration %d is unsupported\n",
			       mpfps->config_type);
			return ENXIO;
		}
		// Null is the mark of a default configuration for the later stages, so it must not keep an
		// older value.
		mpct = nullptr;
		return -100;
	}
	// The header itself must lie below 1 MB before its length is read.
	if (mpfps->pap >= BIOS_ROM_END ||
	    mpfps->pap + sizeof(struct mpct) > BIOS_ROM_END) {
		printf("%s: Unable to map MP Configuration Table\n", __func__);
		return ENXIO;
	}
	struct mpct *ct = (struct mpct *)BIOS_PADDRTOVADDR(mpfps->pap);
	// The length may be read only now that the header is known to be in range. The check covers
	// the whole base table, so the walk can stay inside it by comparing offsets with the length.
	if (mpfps->pap + ct->base_table_length > BIOS_ROM_END) {
		printf("%s: Unable to map end of MP Config Table\n", __func__);
		return ENXIO;
	}
	uint32_t sig;
	memcpy(&sig, ct->signature, 4);
	if (sig != PCMP_SIG) {
		printf("%s: MP Config Table has bad signature: %c%c%c%c\n", __func__,
		       ct->signature[0], ct->signature[1], ct->signature[2],
		       ct->signature[3]);
		return ENXIO;
	}
	// Published only after the range and signature checks, so a rejected table is never walked.
	mpct = ct;
	if (bootverbose)
		printf("MP Configuration Table version 1.%d found at %p\n",
		       ct->spec_rev, ct);
	return -100;
}

// Visits the entries, each within the base table's length: a count that
// overstates the length does not lead past the table's end.
extern "C" void mptable_walk_table(mptable_entry_handler *handler, void *arg)
{
	const uint8_t *base = (const uint8_t *)mpct;
	// The first entry follows the header, at offset 44. With a length of 72 and a count of 3, a
	// processor entry at 44 and a bus entry at 64 are visited. The third would start at 72, so the
	// walk reports 1 of 3 and stops.
	u_int off = sizeof(struct mpct), len = mpct->base_table_length;
	for (u_int i = 0; i < mpct->entry_count; i++) {
		if (off >= len) {
			printf("MPTable: %u of %u entries lie past the table's length %u\n",
			       mpct->entry_count - i, mpct->entry_count, len);
			return;
		}
		// The type has to be checked before it indexes the length table. An unknown type also
		// leaves no way to find the next entry, since entries differ in size, so the walk cannot
		// skip it.
		u_int type = base[off];
		if (type > MPCT_ENTRY_LOCAL_INT)
			panic("%s: Unknown MP Config Entry %d\n", "mptable_walk_table", type);
		if (off + basetable_entry_types[type].length > len) {
			printf("MPTable: %u of %u entries lie past the table's length %u\n",
			       mpct->entry_count - i, mpct->entry_count, len);
			return;
		}
		handler(base + off, arg);
		off += basetable_entry_types[type].length;
	}
}

static void mptable_probe_cpus_handler(const uint8_t *entry, void *)
{
	if (entry[0] != MPCT_ENTRY_PROCESSOR)
		return;
	const struct proc_entry *proc = (const struct proc_entry *)entry;
	// Processors the firmware marks as disabled get no local APIC. The second argument tells
	// whether this is the boot processor.
	if (proc->cpu_flags & PROCENTRY_FLAG_EN)
		lapic_create(proc->apic_id, (proc->cpu_flags & PROCENTRY_FLAG_BP) != 0);
}

static int mptable_probe_cpus(void)
{
	if (mpct == nullptr) {
		// A default configuration has no processor entries, so two processors are assumed: ID 0 as
		// the boot processor and ID 1 as the other.
		lapic_create(0, 1);
		lapic_create(1, 0);
	} else {
		mptable_walk_table(mptable_probe_cpus_handler, nullptr);
	}
	return 0;
}

static int mptable_setup_local(void)
{
	printf("MPTable: <");
	if (mpct == nullptr) {
		printf("Default Configuration %d", mpfps->config_type);
		lapic_init(DEFAULT_APIC_BASE);
	} else {
		// The precision bounds both strings, because a name that fills its field has no NUL to
		// stop at.
		printf("%.*s %.*s", (int)sizeof(mpct->oem_id), mpct->oem_id,
		       (int)sizeof(mpct->product_id), mpct->product_id);
		lapic_init(mpct->apic_address);
	}
	printf(">\n");
	return 0;
}

// First pass over the table. It only collects totals, because the bus array must be sized before
// the second pass can fill it.
static void mptable_count_items_handler(const uint8_t *entry, void *)
{
	switch (entry[0]) {
	case MPCT_ENTRY_BUS: {
		const struct bus_entry *bus = (const struct bus_entry *)entry;
		mptable_nbusses++;
		// The array is sized by the highest id and not by the count, since ids may have gaps:
		// buses 0, 1 and 7 give a count of 3 but need eight records.
		if (bus->bus_id > mptable_maxbusid)
			mptable_maxbusid = bus->bus_id;
		break;
	}
	case MPCT_ENTRY_IOAPIC: {
		const struct io_apic_entry *apic = (const struct io_apic_entry *)entry;
		// Disabled controllers are left out here and in the second pass alike, so the count agrees
		// with the filled slots of ioapics. The handling of global interrupt entries depends on
		// that count.
		if (apic->apic_flags & IOAPICENTRY_FLAG_EN)
			mptable_nioapics++;
		break;
	}
	}
}

static void mptable_count_items(void)
{
	if (mpct == nullptr) {
		switch (mpfps->config_type) {
		case 1: case 2: case 3: case 4:
			mptable_nbusses = 1;
			break;
		case 5: case 6: case 7:
			mptable_nbusses = 2;
			break;
		default:
			panic("Unknown pre-defined MP Table config type %d",
			      mpfps->config_type);
		}
		// Default buses are numbered from zero without gaps. Configuration 5 has two, so the
		// highest id is 1.
		mptable_maxbusid = mptable_nbusses - 1;
		mptable_nioapics = 1;
		return;
	}
	mptable_walk_table(mptable_count_items_handler, nullptr);
}

// Compares exactly six characters, since the table's field is blank-padded and has no NUL. The
// result is -1 for a listed name without a type code and UNKNOWN_BUSTYPE for a name that is not
// listed.
static int lookup_bus_type(const char *name)
{
	for (const auto &b : bus_type_table)
		if (strncmp(b.name, name, 6) == 0)
			return b.type;
	return UNKNOWN_BUSTYPE;
}

static void mptable_parse_apics_and_busses_handler(const uint8_t *entry, void *)
{
	switch (entry[0]) {
	case MPCT_ENTRY_BUS: {
		const struct bus_entry *bus = (const struct bus_entry *)entry;
		int type = lookup_bus_type(bus->bus_type);
		if (type == UNKNOWN_BUSTYPE || type == -1) {
			printf("MPTable: Unknown bus %d type \"", bus->bus_id);
			for (int i = 0; i < 6; i++)
				printf("%c", bus->bus_type[i]);
			printf("\"\n");
			// Both kinds of unusable bus become one nonzero code. The bus therefore still counts
			// as present, and an interrupt from it is not taken for one from a missing bus.
			type = UNKNOWN_BUSTYPE;
		}
		busses[bus->bus_id].bus_id = bus->bus_id;
		busses[bus->bus_id].bus_type = type;
		break;
	}
	case MPCT_ENTRY_IOAPIC: {
		const struct io_apic_entry *apic = (const struct io_apic_entry *)entry;
		if (!(apic->apic_flags & IOAPICENTRY_FLAG_EN))
			break;
		// Guards the ioapics index, which has room for IDs 0 to 31.
		if (apic->apic_id > MAX_LAPIC_ID)
			panic("%s: I/O APIC ID %d too high",
			      "mptable_parse_apics_and_busses_handler", apic->apic_id);
		// A second controller with the same ID would overwrite the first one's handle, and
		// interrupt entries could no longer tell the two apart.
		if (ioapics[apic->apic_id] != nullptr)
			panic("%s: Double APIC ID %d",
			      "mptable_parse_apics_and_busses_handler", apic->apic_id);
		ioapics[apic->apic_id] = ioapic_create(apic->apic_address, apic->apic_id, -1);
		break;
	}
	}
}

static void mptable_parse_apics_and_busses(void)
{
	if (mpct == nullptr) {
		ioapics[2] = ioapic_create(DEFAULT_IO_APIC_BASE, 2, 0);
		for (int i = 0; i < mptable_nbusses; i++) {
			busses[i].bus_id = i;
			// The rows start at configuration 1, hence the subtraction. Configuration 5 reads row
			// 4, which makes bus 0 ISA and bus 1 PCI.
			busses[i].bus_type = default_data[mpfps->config_type - 1][i];
		}
		return;
	}
	mptable_walk_table(mptable_parse_apics_and_busses_handler, nullptr);
}

// The bus record of a source bus id; null when no bus has that id.
static const struct busrec *source_bus(u_int bus_id)
{
	// The bound is tested first because it protects the array access after it.
	if ((int)bus_id > mptable_maxbusid || busses[bus_id].bus_type == NOBUS)
		return nullptr;
	return &busses[bus_id];
}

// Polarity for entries that leave it to the bus: active high for ISA and EISA, active low for PCI.
// Other bus types have no default here and panic.
static int conforming_polarity(u_char src_bus)
{
	const struct busrec *bus = source_bus(src_bus);
	int type = bus == nullptr ? NOBUS : bus->bus_type;
	switch (type) {
	case ISA:
	case EISA:
		return INTR_POLARITY_HIGH;
	case PCI:
		return INTR_POLARITY_LOW;
	}
	panic("%s: unknown bus type %d", "conforming_polarity", type);
}

// Trigger mode for entries that leave it to the bus: level for PCI, and for ISA and EISA what the
// ELCR says, or edge where the ELCR does not apply.
static int conforming_trigger(u_char src_bus, u_char src_bus_irq)
{
	const struct busrec *bus = source_bus(src_bus);
	int type = bus == nullptr ? NOBUS : bus->bus_type;
	switch (type) {
	case ISA:
	case EISA:
		// The ELCR describes IRQs 0 to 15 only, when there is one.
		if (elcr_found && src_bus_irq < NUM_ISA_IRQS)
			return elcr_read_trigger(src_bus_irq);
		return INTR_TRIGGER_EDGE;
	case PCI:
		return INTR_TRIGGER_LEVEL;
	}
	panic("%s: unknown bus type %d", "conforming_trigger", type);
}

// Turns the trigger bits into an INTR_TRIGGER_ value, asking the source bus only when they say
// conform. The remaining encoding, 0x8, has no case and panics.
static int intentry_trigger(const struct int_entry *intr)
{
	switch (intr->int_flags & INTENTRY_FLAGS_TRIGGER) {
	case INTENTRY_FLAGS_TRIGGER_CONFORM:
		return conforming_trigger(intr->src_bus_id, intr->src_bus_irq);
	case INTENTRY_FLAGS_TRIGGER_EDGE:
		return INTR_TRIGGER_EDGE;
	case INTENTRY_FLAGS_TRIGGER_LEVEL:
		return INTR_TRIGGER_LEVEL;
	}
	panic("Bogus interrupt flags");
}

// The polarity counterpart of intentry_trigger. Here the encoding without a case is 0x2.
static int intentry_polarity(const struct int_entry *intr)
{
	switch (intr->int_flags & INTENTRY_FLAGS_POLARITY) {
	case INTENTRY_FLAGS_POLARITY_CONFORM:
		return conforming_polarity(intr->src_bus_id);
	case INTENTRY_FLAGS_POLARITY_ACTIVEHI:
		return INTR_POLARITY_HIGH;
	case INTENTRY_FLAGS_POLARITY_ACTIVELO:
		return INTR_POLARITY_LOW;
	}
	panic("Bogus interrupt flags");
}

// The controller an entry's destination names, or null (printed) to skip.
static void *int_entry_ioapic(const struct int_entry *intr)
{
	u_int apic_id = intr->dst_apic_id;
	// Destination 0xff addresses every I/O APIC. That is unambiguous only if there is exactly one,
	// so with any other count the entry is skipped.
	if (apic_id == 0xff) {
		if (mptable_nioapics != 1) {
			printf("MPTable: Ignoring global interrupt entry for pin %d\n",
			       intr->dst_apic_int);
			return nullptr;
		}
		// The single controller may have any ID, so its slot has to be searched for.
		for (apic_id = 0; apic_id < NAPICID; apic_id++)
			if (ioapics[apic_id] != nullptr)
				return ioapics[apic_id];
		return nullptr;
	}
	if (apic_id > MAX_LAPIC_ID) {
		printf("MPTable: Ignoring interrupt entry for ioapic%d\n", apic_id);
		return nullptr;
	}
	if (ioapics[apic_id] == nullptr) {
		printf("MPTable: Ignoring interrupt entry for missing ioapic%d\n", apic_id);
		return nullptr;
	}
	return ioapics[apic_id];
}

// Applies one I/O interrupt entry to its controller's pin: the kind of delivery first, then
// trigger mode and polarity. The default configuration passes made-up entries through the same
// path.
static void mptable_parse_io_int(const struct int_entry *intr)
{
	void *ioapic = int_entry_ioapic(intr);
	if (ioapic == nullptr)
		return;
	u_int pin = intr->dst_apic_int;
	switch (intr->int_type) {
	case INTENTRY_TYPE_INT: {
		// An id above the highest bus is a bus the table never named.
		const struct busrec *bus = source_bus(intr->src_bus_id);
		if (bus == nullptr)
			panic("interrupt from missing bus");
		if (bus->bus_type == ISA || bus->bus_type == EISA) {
			ioapic_set_bus(ioapic, pin, bus->bus_type == ISA ? APIC_BUS_ISA
									 : APIC_BUS_EISA);
			// Pin and IRQ may differ on ISA and EISA. With IRQ 0 wired to pin 2, pin 2 is given
			// vector 0, and pin 0 is disabled if it still reports vector 0, so that two pins do
			// not both claim the IRQ.
			if (intr->src_bus_irq != pin) {
				ioapic_remap_vector(ioapic, pin, intr->src_bus_irq);
				if (ioapic_get_vector(ioapic, intr->src_bus_irq) ==
				    intr->src_bus_irq)
					ioapic_disable_pin(ioapic, intr->src_bus_irq);
			}
		} else if (bus->bus_type == PCI) {
			ioapic_set_bus(ioapic, pin, APIC_BUS_PCI);
		} else {
			ioapic_set_bus(ioapic, pin, APIC_BUS_UNKNOWN);
		}
		break;
	}
	case INTENTRY_TYPE_NMI:
		ioapic_set_nmi(ioapic, pin);
		break;
	case INTENTRY_TYPE_SMI:
		ioapic_set_smi(ioapic, pin);
		break;
	case INTENTRY_TYPE_EXTINT:
		ioapic_set_extint(ioapic, pin);
		break;
	default:
		panic("%s: invalid interrupt entry type %d\n", "mptable_parse_io_int",
		      intr->int_type);
	}
	// Ordinary interrupts always get a mode, from the bus if need be. NMI, SMI and ExtINT pins
	// change only when the flags are explicit, which also avoids a bus lookup that may panic for
	// them.
	if (intr->int_type == INTENTRY_TYPE_INT ||
	    (intr->int_flags & INTENTRY_FLAGS_TRIGGER) != INTENTRY_FLAGS_TRIGGER_CONFORM)
		ioapic_set_triggermode(ioapic, pin, intentry_trigger(intr));
	if (intr->int_type == INTENTRY_TYPE_INT ||
	    (intr->int_flags & INTENTRY_FLAGS_POLARITY) != INTENTRY_FLAGS_POLARITY_CONFORM)
		ioapic_set_polarity(ioapic, pin, intentry_polarity(intr));
}

static void mptable_parse_local_int(const struct int_entry *intr)
{
	// Any nonzero pin number selects LINT1. Destination 0xff is translated to APIC_ID_ALL, so the
	// setting is meant for all local APICs.
	u_int pin = intr->dst_apic_int ? LVT_LINT1 : LVT_LINT0;
	u_int apic_id = intr->dst_apic_id == 0xff ? APIC_ID_ALL : intr->dst_apic_id;
	uint32_t mode;

	switch (intr->int_type) {
	// Ordinary vectored interrupts are not supported on the local pins, so the entry returns
	// before any LVT setting is touched.
	case INTENTRY_TYPE_INT:
		printf("MPTable: Ignoring vectored local interrupt for LINTIN%d vector %d\n",
		       intr->dst_apic_int, intr->src_bus_irq);
		return;
	case INTENTRY_TYPE_NMI:
		mode = APIC_LVT_DM_NMI;
		break;
	case INTENTRY_TYPE_SMI:
		mode = APIC_LVT_DM_SMI;
		break;
	case INTENTRY_TYPE_EXTINT:
		mode = APIC_LVT_DM_EXTINT;
		break;
	default:
		panic("%s: invalid interrupt entry type %d\n", "mptable_parse_local_int",
		      intr->int_type);
	}
	lapic_set_lvt_mode(apic_id, pin, mode);
	// Conforming flags leave the trigger and polarity settings alone and need no source bus.
	if ((intr->int_flags & INTENTRY_FLAGS_TRIGGER) != INTENTRY_FLAGS_TRIGGER_CONFORM)
		lapic_set_lvt_triggermode(apic_id, pin, intentry_trigger(intr));
	if ((intr->int_flags & INTENTRY_FLAGS_POLARITY) != INTENTRY_FLAGS_POLARITY_CONFORM)
		lapic_set_lvt_polarity(apic_id, pin, intentry_polarity(intr));
}

static void mptable_parse_ints_handler(const uint8_t *entry, void *)
{
	const struct int_entry *intr = (const struct int_entry *)entry;
	if (entry[0] == MPCT_ENTRY_INT)
		mptable_parse_io_int(intr);
	else if (entry[0] == MPCT_ENTRY_LOCAL_INT)
		mptable_parse_local_int(intr);
}

// Stands in for the missing interrupt entries: LINT0 takes ExtINT, LINT1 takes NMI, and 16 entries
// are built for the I/O APIC with ID 2. Bus records and controller must exist already, because the
// entries refer to both.
static void mptable_parse_default_config_ints(void)
{
	struct int_entry entry = {};

	lapic_set_lvt_mode(APIC_ID_ALL, LVT_LINT0, APIC_LVT_DM_EXTINT);
	lapic_set_lvt_mode(APIC_ID_ALL, LVT_LINT1, APIC_LVT_DM_NMI);

	entry.type = MPCT_ENTRY_INT;
	entry.int_flags = INTENTRY_FLAGS_POLARITY_CONFORM | INTENTRY_FLAGS_TRIGGER_CONFORM;
	entry.src_bus_id = 0;
	entry.dst_apic_id = 2;
	for (int pin = 0; pin < 16; pin++) {
		entry.dst_apic_int = pin;
		if (pin == 0) {
			entry.int_type = INTENTRY_TYPE_EXTINT;
			entry.src_bus_irq = 0;
		} else {
			entry.int_type = INTENTRY_TYPE_INT;
			// Pin 0 carries ExtINT, so IRQ 0 arrives on pin 2. The other pins carry the IRQ of
			// their own number.
			entry.src_bus_irq = pin == 2 ? 0 : pin;
		}
		mptable_parse_io_int(&entry);
	}
	if (mpfps->config_type == 7)
		ioapic_disable_pin(ioapics[2], 0);
	if (mpfps->config_type == 2) {
		ioapic_disable_pin(ioapics[2], 2);
		ioapic_disable_pin(ioapics[2], 13);
	}
}

// Takes the lowest PCI bus id as the base for callers' bus numbers. A single PCI bus may have any
// id: if it is 2, the caller's bus 0 means id 2. Several PCI buses are accepted only if the lowest
// id is 0.
static void mptable_find_pci0(void)
{
	pci0 = -1;
	for (int i = 0; i <= mptable_maxbusid; i++) {
		if (busses[i].bus_type != PCI)
			continue;
		if (pci0 == -1)
			pci0 = busses[i].bus_id;
		else if (pci0 != 0)
			panic("MPTable contains multiple PCI busses but no PCI bus 0");
	}
}

// The order matters: totals size the bus array, buses and controllers are recorded before the
// interrupt entries that refer to them, and controllers are registered once their pins are
// configured.
static int mptable_setup_io(void)
{
	mptable_nbusses = mptable_nioapics = mptable_maxbusid = 0;
	mptable_count_items();
	busses = (struct busrec *)malloc(sizeof(struct busrec) * (mptable_maxbusid + 1),
					 M_MPTABLE, M_WAITOK);
	// The allocation is not zeroed, and source_bus depends on NOBUS to recognise ids the table
	// never lists.
	for (int i = 0; i <= mptable_maxbusid; i++)
		busses[i].bus_type = NOBUS;

	mptable_parse_apics_and_busses();
	if (mpct == nullptr)
		mptable_parse_default_config_ints();
	else
		mptable_walk_table(mptable_parse_ints_handler, nullptr);

	for (int i = 0; i < NAPICID; i++)
		if (ioapics[i] != nullptr)
			ioapic_register(ioapics[i]);

	mptable_find_pci0();

	// Send interrupts through the APIC rather than to the processor.
	if (mpfps->mpfb2 & MPFPS_MPFB2_IMCR_PRESENT) {
		// Writing 0x70 to port 0x22 selects the IMCR, which port 0x23 then reads and writes, so
		// the select must come first. Only bit 0 is changed.
		outb(0x22, 0x70);
		outb(0x23, inb(0x23) | 0x1);
	}
	return 0;
}

static void mptable_register(void *dummy __unused)
{
	apic_register_enumerator(&mptable_enumerator);
}
// One step before SI_SUB_CPU, so the enumerator is already registered when that stage runs.
SYSINIT(mptable_register, SI_SUB_CPU - 1, SI_ORDER_FIRST, mptable_register, nullptr);

struct pci_probe_arg {
	int bus;
	int found;
};

static void mptable_pci_probe_table_handler(const uint8_t *entry, void *arg)
{
	struct pci_probe_arg *args = (struct pci_probe_arg *)arg;
	if (entry[0] != MPCT_ENTRY_INT)
		return;
	const struct int_entry *intr = (const struct int_entry *)entry;
	if (intr->src_bus_id == args->bus)
		args->found = 1;
}

// Returns 0 if at least one I/O interrupt entry has the given PCI bus as its source, and ENXIO if
// none has. The bus number is relative to pci0.
extern "C" int mptable_pci_probe_table(int bus)
{
	if (bus < 0)
		return EINVAL;
	// These tests protect the busses access below. A default configuration is refused as well,
	// since it has no entries to search.
	if (mpct == nullptr || pci0 == -1 || pci0 + bus > mptable_maxbusid)
		return ENXIO;
	if (busses[pci0 + bus].bus_type != PCI)
		return ENXIO;
	struct pci_probe_arg args = {pci0 + bus, 0};
	mptable_walk_table(mptable_pci_probe_table_handler, &args);
	return args.found ? 0 : ENXIO;
}

struct pci_route_interrupt_arg {
	u_char bus;
	u_char irq;
	u_int vector;
};

static void mptable_pci_route_interrupt_handler(const uint8_t *entry, void *arg)
{
	struct pci_route_interrupt_arg *args = (struct pci_route_interrupt_arg *)arg;
	if (entry[0] != MPCT_ENTRY_INT)
		return;
	const struct int_entry *intr = (const struct int_entry *)entry;
	if (intr->src_bus_id != args->bus || intr->src_bus_irq != args->irq)
		return;
	// Entries for destination 0xff or for a controller that was not recorded cannot be looked up,
	// so they do not contribute a route.
	if (intr->dst_apic_id > MAX_LAPIC_ID || ioapics[intr->dst_apic_id] == nullptr)
		return;
	int vector = ioapic_get_vector(ioapics[intr->dst_apic_id], intr->dst_apic_int);
	// A negative vector leaves the result as it was. The walk does not stop at a match, so if
	// several entries match, the last one with a valid vector decides.
	if (vector >= 0)
		args->vector = vector;
}

// The IRQ of a PCI device's pin (1 to 4 for INTA to INTD), or 255.
extern "C" int mptable_route_pci_pin(int bus, int slot, int pin)
{
	if (pin < 1 || pin > 4 || mpct == nullptr || pci0 == -1)
		return PCI_INVALID_IRQ_VALUE;
	// Builds the source IRQ in the table's form: slot 3 with INTB (pin 2) gives (3 << 2) | 1 = 13.
	// The vector starts as the invalid value, which is what the caller gets when nothing matches.
	struct pci_route_interrupt_arg args = {(u_char)(pci0 + bus),
					       (u_char)((slot << 2) | (pin - 1)),
					       PCI_INVALID_IRQ_VALUE};
	mptable_walk_table(mptable_pci_route_interrupt_handler, &args);
	return (int)args.vector;
}

// The PCI instance variables the routing reads (bus number, slot).
#define PCI_IVAR_BUS 11
#define PCI_IVAR_SLOT 12

extern "C" int mptable_pci_route_interrupt(device_t pcib, device_t dev, int pin)
{
	uintptr_t bus = 0, slot = 0;
	device_t parent = device_get_parent(dev);
	// Bus and slot are instance variables kept by the device's parent, so the parent is the one to
	// ask.
	BUS_READ_IVAR(parent, dev, PCI_IVAR_BUS, &bus);
	BUS_READ_IVAR(parent, dev, PCI_IVAR_SLOT, &slot);
	int irq = mptable_route_pci_pin((int)bus, (int)slot, pin);
	if (irq == PCI_INVALID_IRQ_VALUE) {
		// Pins count from 1, so pin 2 prints as INTB.
		device_printf(pcib, "unable to route slot %d INT%c\n", (int)slot,
			      'A' + pin - 1);
		return PCI_INVALID_IRQ_VALUE;
	}
	if (bootverbose)
		device_printf(pcib, "slot %d INT%c routed to irq %d\n", (int)slot,
			      'A' + pin - 1, irq);
	return irq;
}
