// The BIOS's PCI interrupt routing table ("$PIR"): slots' pins grouped into
// the router's links, the IRQs the BIOS programmed, and routing a pin to
// an ISA IRQ through the PCI BIOS, set level-triggered and active-low.

#include "sys/types.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/queue.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "i386/include/bios.h"
#include "i386/include/intr_machdep.h"
#include "i386/include/pci_cfgreg.h"
#include "i386/include/segments.h"

#define NUM_ISA_INTERRUPTS 16
#define PIR_ROUTE_INTERRUPT 0xb10f

MALLOC_DEFINE(M_PIR, "$PIR", "$PIR structures");

// One router interrupt link. Table pins with the same link byte share one record, so choosing an
// IRQ for one of them settles it for all. Records are made once during parsing and stay on
// pci_links. An IRQ in pl_irq is only an assignment; pl_routed tells whether the router is taken
// to be set to it already.
struct pci_link {
	TAILQ_ENTRY(pci_link) pl_links;
	uint8_t pl_id;
	uint8_t pl_irq;
	// Bit n set means IRQ n is allowed. It is the intersection of the masks of every pin on the
	// link, so it can shrink to 0.
	uint16_t pl_irqmask;
	// Number of table pins on this link, used as the link's share in pir_interrupt_weight.
	int pl_references;
	int pl_routed;
};

typedef void pir_entry_handler(struct PIR_entry *entry,
			       struct PIR_intpin *intpin, void *arg);

static TAILQ_HEAD(, pci_link) pci_links = TAILQ_HEAD_INITIALIZER(pci_links);

extern "C" {
struct PIR_table *pci_route_table;
int pci_route_count;
int pir_parsed;
// IRQs held by links at the end of parsing. That includes single-choice links and tunable
// overrides, not only values read from config space.
int pir_bios_irqs;
// For each IRQ, the sum of pl_references over the links assigned to it when the table was parsed.
int pir_interrupt_weight[NUM_ISA_INTERRUPTS];
// Last-resort candidates in pci_pir_route_interrupt. Bit n stands for IRQ n, so 0xdef8 offers 3 to
// 7, 9 to 12, 14 and 15, and leaves out 0, 1, 2, 8 and 13.
int pci_irq_override_mask = 0xdef8;
device_t pir_device;
}

TUNABLE_INT("hw.pci.irq_override_mask", &pci_irq_override_mask);

// "hw.pci" belongs to the PCI bus; the node is joined (or made) here.
static struct sysctl_ctx_list pir_sysctl_ctx;
static void pir_sysctl_init(void *)
{
	sysctl_ctx_init(&pir_sysctl_ctx);
	struct sysctl_oid *pci = SYSCTL_ADD_NODE(
	    &pir_sysctl_ctx, SYSCTL_STATIC_CHILDREN(_hw), OID_AUTO, "pci",
	    CTLFLAG_RD, nullptr, "PCI bus tuning parameters");
	if (pci == nullptr)
		return;
	SYSCTL_ADD_INT(&pir_sysctl_ctx, SYSCTL_CHILDREN(pci), OID_AUTO,
		       "irq_override_mask", CTLFLAG_RDTUN, &pci_irq_override_mask,
		       0,
		       "Mask of allowed irqs to try to route when it has no good "
		       "clue about\nwhich irqs it should use.");
}
SYSINIT(pir_sysctl, SI_SUB_DRIVERS, SI_ORDER_ANY, pir_sysctl_init, nullptr);

static int pci_pir_biosroute(int bus, int device, int func, int pin, int irq);

// Calls the handler for each connected pin in table order. A link byte of 0 marks a pin with no
// link, so handlers never see one and need not test for it.
static void pci_pir_walk_table(pir_entry_handler *handler, void *arg)
{
	struct PIR_entry *entry = &pci_route_table->pt_entry[0];
	for (int i = 0; i < pci_route_count; i++, entry++) {
		struct PIR_intpin *intpin = &entry->pe_intpin[0];
		for (int pin = 0; pin < 4; pin++, intpin++)
			if (intpin->link != 0)
				handler(entry, intpin, arg);
	}
}

// A table must lie wholly in the BIOS area, be longer than its header
// and sum to 0.
static int pci_pir_table_ok(const uint8_t *p)
{
	const struct PIR_header *ph = (const struct PIR_header *)p;
	uint32_t pa = (uint32_t)BIOS_VADDRTOPADDR(p);
	// A length equal to the header alone is refused too, so an accepted table has at least one
	// byte after the header.
	if (ph->ph_length <= sizeof(struct PIR_header))
		return 0;
	// Checked before the sum below, which reads ph_length bytes and must not run past the end of
	// the BIOS area.
	if (pa + ph->ph_length > BIOS_ROM_END)
		return 0;
	// The 8-bit sum wraps, so the test is for a total that is a multiple of 256.
	uint8_t ck = 0;
	for (u_int i = 0; i < ph->ph_length; i++)
		ck += p[i];
	return ck == 0;
}

static void pci_pir_print_intpin(struct PIR_entry *entry,
				 struct PIR_intpin *intpin, void *)
{
	if (entry->pe_slot == 0)
		printf("embedded ");
	else
		printf("slot %-3d ", entry->pe_slot);
	// pe_device holds the device number in its upper five bits, hence the shift: 0x38 is device 7.
	// The pin letter comes from the entry's position in pe_intpin, 0 to 3 giving A to D.
	printf(" %3d  %3d    %c   0x%02x  ", entry->pe_bus, entry->pe_device >> 3,
	       (int)(intpin - entry->pe_intpin) + 'A', intpin->link);
	pci_print_irqmask(intpin->irqs);
	printf("\n");
}

static void pci_pir_print_table(void)
{
	printf("PCI-Only Interrupts: ");
	pci_print_irqmask(pci_route_table->pt_header.ph_pci_irqs);
	printf("\nLocation  Bus Device Pin  Link  IRQs\n");
	pci_pir_walk_table(pci_pir_print_intpin, nullptr);
}

// Finds and adopts the table without building links; that waits for pci_pir_parse. Once a table is
// adopted, further calls return at once. If none is found or the check fails, pci_route_table
// stays null, which the probe and routing entry points test first.
extern "C" void pci_pir_open(void)
{
	if (pci_route_table != nullptr)
		return;
	uint32_t sigaddr = bios_sigsearch(0, "$PIR", 4, 16, 0);
	if (sigaddr == 0)
		sigaddr = bios_sigsearch(0, "_PIR", 4, 16, 0);
	if (sigaddr == 0)
		return;
	uint8_t *p = (uint8_t *)(uintptr_t)sigaddr;
	if (!pci_pir_table_ok(p))
		return;
	pci_route_table = (struct PIR_table *)p;
	// A trailing partial entry is dropped by the division. With a 32-byte header and 16-byte
	// entries, a length of 128 gives (128 - 32) / 16 = 6.
	pci_route_count =
	    (pci_route_table->pt_header.ph_length - (int)sizeof(struct PIR_header)) /
	    (int)sizeof(struct PIR_entry);
	if (bootverbose) {
		printf("Found $PIR table, %d entries at %p\n", pci_route_count,
		       (void *)pci_route_table);
		pci_pir_print_table();
	}
}

// Tells whether the table has an entry for this bus. With require_parse set it also answers 0
// until pci_pir_parse has finished, since there are no links to route through before then.
extern "C" int pci_pir_probe(int bus, int require_parse)
{
	if (pci_route_table == nullptr)
		return 0;
	if (require_parse && !pir_parsed)
		return 0;
	for (int i = 0; i < pci_route_count; i++)
		if (pci_route_table->pt_entry[i].pe_bus == bus)
			return 1;
	return 0;
}

static struct pci_link *pci_pir_find_link(uint8_t link_id)
{
	struct pci_link *pci_link;
	TAILQ_FOREACH(pci_link, &pci_links, pl_links) {
		if (pci_link->pl_id == link_id)
			return pci_link;
	}
	return nullptr;
}

// Walk handler that finds or creates the record for the pin's link. It must run over the whole
// table before any IRQ is assigned, because later pins can still narrow pl_irqmask.
static void pci_pir_create_links(struct PIR_entry *entry,
				 struct PIR_intpin *intpin, void *)
{
	struct pci_link *pci_link = pci_pir_find_link(intpin->link);
	if (pci_link != nullptr) {
		pci_link->pl_references++;
		if (intpin->irqs != pci_link->pl_irqmask) {
			if (bootverbose)
				printf("$PIR: Entry %d.%d.INT%c has different mask "
				       "for link %#x, merging\n",
				       entry->pe_bus, entry->pe_device >> 3,
				       (int)(intpin - entry->pe_intpin) + 'A',
				       pci_link->pl_id);
			// Only IRQs that every pin accepts remain: 0x0e20 (5, 9, 10, 11) merged with 0x0c00
			// (10, 11) leaves 0x0c00. If nothing is common the mask becomes 0 and
			// pci_pir_choose_irq finds no candidate.
			pci_link->pl_irqmask &= intpin->irqs;
		}
		return;
	}
	pci_link = (struct pci_link *)malloc(sizeof(*pci_link), M_PIR, M_WAITOK);
	pci_link->pl_id = intpin->link;
	pci_link->pl_irqmask = intpin->irqs;
	pci_link->pl_irq = PCI_INVALID_IRQ;
	pci_link->pl_references = 1;
	pci_link->pl_routed = 0;
	TAILQ_INSERT_TAIL(&pci_links, pci_link, pl_links);
}

// The IRQ the BIOS left in a function whose interrupt pin is this one.
static uint8_t pci_pir_search_irq(int bus, int device, int pin)
{
	uint8_t func, maxfunc;

	uint8_t hdr = (uint8_t)pci_cfgregread(bus, device, 0, PCIR_HDRTYPE, 1);
	if ((hdr & PCIM_HDRTYPE) > 2)
		return PCI_INVALID_IRQ;
	// Functions 1 to 7 are looked at only when the multi-function bit is set in function 0's
	// header type.
	maxfunc = (hdr & PCIM_MFDEV) ? 7 : 0;
	for (func = 0; func <= maxfunc; func++) {
		// An all-ones vendor and device ID is what a read of an absent function returns.
		uint32_t value = pci_cfgregread(bus, device, func, PCIR_DEVVENDOR, 4);
		if (value == 0xffffffffu)
			continue;
		value = pci_cfgregread(bus, device, func, PCIR_INTPIN, 1);
		// The interrupt pin register counts from 1 for INTA, with 0 for no pin, while pin here
		// counts from 0.
		if (value != (uint32_t)pin + 1)
			continue;
		uint8_t irq = (uint8_t)pci_cfgregread(bus, device, func, PCIR_INTLINE, 1);
		if (bootverbose)
			printf("$PIR: Found matching pin for %d.%d.INT%c at func "
			       "%d: %d\n",
			       bus, device, pin + 'A', func, irq);
		// A matching function without an IRQ does not end the search; a later function on the same
		// pin may have one.
		if (irq != PCI_INVALID_IRQ)
			return irq;
	}
	return PCI_INVALID_IRQ;
}

static inline int pci_pir_valid_irq(struct pci_link *link, int irq)
{
	// The range test comes first so that the shift is never done with a negative or oversized
	// count.
	return irq >= 0 && irq < NUM_ISA_INTERRUPTS &&
	       (link->pl_irqmask & (1 << irq)) != 0;
}

// Walk handler that takes over the IRQ the BIOS left for a pin. The links must exist by now, as
// the lookup result is used without a null test. When pins of one link disagree, the first IRQ
// found stays unless it is outside the link's mask and the new one is inside.
static void pci_pir_initial_irqs(struct PIR_entry *entry,
				 struct PIR_intpin *intpin, void *)
{
	struct pci_link *pci_link;
	uint8_t irq, pin;

	pin = (uint8_t)(intpin - entry->pe_intpin);
	pci_link = pci_pir_find_link(intpin->link);
	irq = pci_pir_search_irq(entry->pe_bus, entry->pe_device >> 3, pin);
	// A single-choice link that already holds this IRQ also leaves here, with pl_routed still 0,
	// so the BIOS is asked to route it on first use.
	if (irq == PCI_INVALID_IRQ || irq == pci_link->pl_irq)
		return;
	int bus = entry->pe_bus, dev = entry->pe_device >> 3;
	if (irq >= NUM_ISA_INTERRUPTS) {
		printf("$PIR: Ignoring invalid BIOS IRQ %d from %d.%d.INT%c for "
		       "link %#x\n",
		       irq, bus, dev, pin + 'A', pci_link->pl_id);
		return;
	}
	if (pci_link->pl_irq != PCI_INVALID_IRQ) {
		if (pci_pir_valid_irq(pci_link, irq) &&
		    pci_pir_valid_irq(pci_link, pci_link->pl_irq)) {
			printf("$PIR: BIOS IRQ %d for %d.%d.INT%c does not match "
			       "link %#x irq %d\n",
			       irq, bus, dev, pin + 'A', pci_link->pl_id,
			       pci_link->pl_irq);
		} else if (pci_pir_valid_irq(pci_link, irq)) {
			printf("$PIR: Preferring valid BIOS IRQ %d from "
			       "%d.%d.INT%c for link %#x to IRQ %d\n",
			       irq, bus, dev, pin + 'A', pci_link->pl_id,
			       pci_link->pl_irq);
			pci_link->pl_irq = irq;
			pci_link->pl_routed = 1;
		} else {
			printf("$PIR: BIOS IRQ %d for %d.%d.INT%c is not valid "
			       "for link %#x\n",
			       irq, bus, dev, pin + 'A', pci_link->pl_id);
		}
		return;
	}
	// With nothing assigned yet, the BIOS's choice is taken even if the table does not list it;
	// the mismatch is only reported.
	if (!pci_pir_valid_irq(pci_link, irq))
		printf("$PIR: Using invalid BIOS IRQ %d from %d.%d.INT%c for "
		       "link %#x\n",
		       irq, bus, dev, pin + 'A', pci_link->pl_id);
	pci_link->pl_irq = irq;
	pci_link->pl_routed = 1;
}

// Prints the set bits as decimal IRQ numbers separated by spaces: 0x0c20 gives "5 10 11".
extern "C" void pci_print_irqmask(u_int16_t irqs)
{
	if (irqs == 0) {
		printf("none");
		return;
	}
	int first = 1;
	for (int i = 0; i < NUM_ISA_INTERRUPTS; i++)
		if (irqs & (1 << i)) {
			printf(first ? "%d" : " %d", i);
			first = 0;
		}
}

static void pci_pir_dump_links(void)
{
	struct pci_link *pci_link;

	printf("Link  IRQ  Rtd  Ref  IRQs\n");
	TAILQ_FOREACH(pci_link, &pci_links, pl_links) {
		printf("%#4x  %3d   %c   %3d  ", pci_link->pl_id, pci_link->pl_irq,
		       pci_link->pl_routed ? 'Y' : 'N', pci_link->pl_references);
		pci_print_irqmask(pci_link->pl_irqmask);
		printf("\n");
	}
}

// A link tunable: 0 means no IRQ; a value the ISA IRQ space cannot hold
// is refused, like an out-of-range BIOS IRQ, and the link keeps its own.
static int pci_pir_apply_tunable(struct pci_link *pci_link)
{
	char tunable_buffer[64];
	int irq;

	// The link number goes into the name in hex with its prefix, so link 0x60 is read from
	// hw.pci.link.0x60.irq.
	snprintf(tunable_buffer, sizeof(tunable_buffer), "hw.pci.link.%#x.irq",
		 pci_link->pl_id);
	if (TUNABLE_INT_FETCH(tunable_buffer, &irq) == 0)
		return 0;
	if (irq == 0) {
		irq = PCI_INVALID_IRQ;
	} else if (irq != PCI_INVALID_IRQ &&
		   (irq < 0 || irq >= NUM_ISA_INTERRUPTS)) {
		printf("$PIR: Ignoring invalid IRQ %d for link %#x from %s\n",
		       irq, pci_link->pl_id, tunable_buffer);
		return 0;
	} else if (irq != PCI_INVALID_IRQ && !pci_pir_valid_irq(pci_link, irq)) {
		if (bootverbose)
			printf("$PIR: Warning, IRQ %d for link %#x is not listed "
			       "as valid\n",
			       irq, pci_link->pl_id);
	}
	// The router may still be set to another IRQ, so clearing the flag makes the next routing
	// request on this link go through the BIOS.
	pci_link->pl_routed = 0;
	pci_link->pl_irq = (uint8_t)irq;
	return 1;
}

// Builds the links and settles their starting IRQs, in an order that matters: merge the masks,
// assign single-choice links, take over BIOS settings, apply tunables, then count weights.
// Tunables come late so that they override the rest, and the weights then reflect the final
// assignments. It runs once; pir_parsed stops a repeat from counting references twice.
extern "C" void pci_pir_parse(void)
{
	struct pci_link *pci_link;
	int changed = 0;

	if (pir_parsed)
		return;
	pci_pir_walk_table(pci_pir_create_links, nullptr);
	if (bootverbose) {
		printf("$PIR: Links after initial probe:\n");
		pci_pir_dump_links();
	}

	// A link with exactly one allowed IRQ has it.
	TAILQ_FOREACH(pci_link, &pci_links, pl_links) {
		// Clearing the lowest set bit leaves 0 only for a one-bit mask. For 0x0800 the test passes
		// and ffs gives 12, so the IRQ is 11; 0x0c00 leaves 0x0800 and is skipped. pl_routed stays
		// 0.
		if (pci_link->pl_irqmask != 0 &&
		    (pci_link->pl_irqmask & (pci_link->pl_irqmask - 1)) == 0)
			pci_link->pl_irq = (uint8_t)(__builtin_ffs(pci_link->pl_irqmask) - 1);
	}

	pci_pir_walk_table(pci_pir_initial_irqs, nullptr);
	if (bootverbose) {
		printf("$PIR: Links after initial IRQ discovery:\n");
		pci_pir_dump_links();
	}

	TAILQ_FOREACH(pci_link, &pci_links, pl_links)
		changed |= pci_pir_apply_tunable(pci_link);
	if (changed && bootverbose) {
		printf("$PIR: Links after tunable overrides:\n");
		pci_pir_dump_links();
	}

	pir_bios_irqs = 0;
	TAILQ_FOREACH(pci_link, &pci_links, pl_links) {
		// Leaves out links without an IRQ and keeps the array index and the shift within the 16
		// ISA IRQs.
		if (pci_link->pl_irq < NUM_ISA_INTERRUPTS) {
			pir_interrupt_weight[pci_link->pl_irq] +=
			    pci_link->pl_references;
			pir_bios_irqs |= 1 << pci_link->pl_irq;
		}
	}
	if (bootverbose) {
		printf("$PIR: IRQs used by BIOS: ");
		pci_print_irqmask((u_int16_t)pir_bios_irqs);
		printf("\n");
		printf("$PIR: Interrupt Weights:\n[ ");
		for (int i = 0; i < NUM_ISA_INTERRUPTS; i++)
			printf(" %3d", i);
		printf(" ]\n[ ");
		for (int i = 0; i < NUM_ISA_INTERRUPTS; i++)
			printf(" %3d", pir_interrupt_weight[i]);
		printf(" ]\n");
	}
	pir_parsed = 1;
}

// The least used allowed IRQ among the candidates, the lowest on a tie.
static uint8_t pci_pir_choose_irq(struct pci_link *pci_link, int irqmask)
{
	int best_irq = PCI_INVALID_IRQ, best_weight = 0;

	for (int i = 0; i < NUM_ISA_INTERRUPTS; i++) {
		if (!(pci_link->pl_irqmask & irqmask & (1 << i)))
			continue;
		// The first candidate is taken whatever its weight. After that only a strictly lower
		// weight replaces it: with weights 3 for IRQ 10 and 1 for IRQ 11, mask 0x0c00 yields 11.
		if (best_irq == PCI_INVALID_IRQ ||
		    pir_interrupt_weight[i] < best_weight) {
			best_irq = i;
			best_weight = pir_interrupt_weight[i];
		}
	}
	if (bootverbose && best_irq != PCI_INVALID_IRQ) {
		printf("$PIR: Found IRQ %d for link %#x from ", best_irq,
		       pci_link->pl_id);
		pci_print_irqmask((u_int16_t)irqmask);
		printf("\n");
	}
	return (uint8_t)best_irq;
}

// The pin is an index from 0 to 3 and is not checked here; pci_pir_route_interrupt does that. An
// entry whose pin has no link is passed over.
static struct PIR_intpin *pci_pir_find_pin(int bus, int device, int pin)
{
	for (int i = 0; i < pci_route_count; i++) {
		struct PIR_entry *e = &pci_route_table->pt_entry[i];
		if (e->pe_bus == bus && (e->pe_device >> 3) == device &&
		    e->pe_intpin[pin].link != 0)
			return &e->pe_intpin[pin];
	}
	return nullptr;
}

// Returns the IRQ for a device's pin, numbered from 1 as in config space, or PCI_INVALID_IRQ. The
// first call for an unassigned link picks its IRQ, and later calls for any pin on that link get
// the same one. Before pci_pir_parse has run there are no links, so each lookup ends as no
// matching entry.
extern "C" int pci_pir_route_interrupt(int bus, int device, int func, int pin)
{
	if (pci_route_table == nullptr || pin < 1 || pin > 4)
		return PCI_INVALID_IRQ;
	pin--; // A to D as 0 to 3
	struct PIR_intpin *intpin = pci_pir_find_pin(bus, device, pin);
	struct pci_link *pci_link =
	    intpin != nullptr ? pci_pir_find_link(intpin->link) : nullptr;
	if (pci_link == nullptr) {
		printf("$PIR: No matching entry for %d.%d.INT%c\n", bus, device,
		       pin + 'A');
		return PCI_INVALID_IRQ;
	}

	if (pci_link->pl_irq == PCI_INVALID_IRQ) {
		// Candidates are tried from the best founded to the weakest: the IRQs the table reserves
		// for PCI, then those links already held after parsing, then the override mask. Each set
		// is still limited by the link's own mask.
		pci_link->pl_irq = pci_pir_choose_irq(
		    pci_link, pci_route_table->pt_header.ph_pci_irqs);
		if (pci_link->pl_irq == PCI_INVALID_IRQ)
			pci_link->pl_irq =
			    pci_pir_choose_irq(pci_link, pir_bios_irqs);
		if (pci_link->pl_irq == PCI_INVALID_IRQ)
			pci_link->pl_irq =
			    pci_pir_choose_irq(pci_link, pci_irq_override_mask);
		if (pci_link->pl_irq == PCI_INVALID_IRQ) {
			if (bootverbose)
				printf("$PIR: Failed to route interrupt for "
				       "%d:%d INT%c\n",
				       bus, device, pin + 'A');
			return PCI_INVALID_IRQ;
		}
	}

	if (!pci_link->pl_routed) {
		int error =
		    pci_pir_biosroute(bus, device, func, pin, pci_link->pl_irq);
		// With one allowed IRQ the router can only be set to it.
		if (error && (pci_link->pl_irqmask & (pci_link->pl_irqmask - 1))) {
			printf("$PIR: ROUTE_INTERRUPT failed.\n");
			// The chosen IRQ stays in pl_irq while pl_routed is 0, so a later call asks the BIOS
			// again for the same IRQ rather than choosing anew.
			return PCI_INVALID_IRQ;
		}
		pci_link->pl_routed = 1;
		// PCI interrupts are level-triggered and active-low, unlike the usual edge-triggered ISA
		// ones, so the interrupt controller has to be told.
		if (pir_device != nullptr)
			BUS_CONFIG_INTR(pir_device, pci_link->pl_irq,
					INTR_TRIGGER_LEVEL, INTR_POLARITY_LOW);
	}
	if (bootverbose)
		printf("$PIR: %d:%d INT%c routed to irq %d\n", bus, device,
		       pin + 'A', pci_link->pl_irq);
	return pci_link->pl_irq;
}

// Asks the PCI BIOS to connect a pin to an IRQ; callers take a nonzero result as failure. The pin
// is 0 to 3 and is passed as 0x0a to 0x0d. For bus 1, device 4, function 2, INTB and IRQ 11, ebx
// is 0x0122 and ecx is 0x0b0b.
static int pci_pir_biosroute(int bus, int device, int func, int pin, int irq)
{
	struct bios_regs args;

	args.eax = PIR_ROUTE_INTERRUPT;
	args.ebx = (uint32_t)((bus << 8) | (device << 3) | func);
	args.ecx = (uint32_t)((irq << 8) | (0xa + pin));
	return bios32(&args, PCIbios.ventry, GSEL(GCODE_SEL, SEL_KPL));
}

static int pir_probe(device_t dev)
{
	char buf[64];

	snprintf(buf, sizeof(buf), "PCI Interrupt Routing Table: %d Entries",
		 pci_route_count);
	device_set_desc_copy(dev, buf);
	return 0;
}

static int pir_attach(device_t dev)
{
	pci_pir_parse();
	pir_device = dev;
	return 0;
}

// Repeats the BIOS routing call for links that were routed before the suspend. One pin per link is
// enough, since its pins share the same router setting, so the inner loop stops at the first entry
// that uses the link. A failure is reported, but the other links are still tried and resume
// succeeds.
static int pir_resume(device_t dev)
{
	struct pci_link *pci_link;

	TAILQ_FOREACH(pci_link, &pci_links, pl_links) {
		if (pci_link->pl_irq == PCI_INVALID_IRQ || !pci_link->pl_routed)
			continue;
		for (int i = 0; i < pci_route_count; i++) {
			struct PIR_entry *e = &pci_route_table->pt_entry[i];
			int pin;
			for (pin = 0; pin < 4; pin++)
				if (e->pe_intpin[pin].link == pci_link->pl_id)
					break;
			if (pin == 4)
				continue;
			if (bootverbose)
				device_printf(dev,
					      "Using %d.%d.INT%c to route link "
					      "%#x to IRQ %d\n",
					      e->pe_bus, e->pe_device >> 3,
					      pin + 'A', pci_link->pl_id,
					      pci_link->pl_irq);
			// The table names devices, not functions, so function 0 stands in for the device.
			if (pci_pir_biosroute(e->pe_bus, e->pe_device >> 3, 0,
					      pin, pci_link->pl_irq) != 0)
				device_printf(dev,
					      "ROUTE_INTERRUPT on resume for link "
					      "%#x failed.\n",
					      pci_link->pl_id);
			break;
		}
	}
	return 0;
}

static kobj_method_t pir_methods[] = {
    KOBJMETHOD(device_probe, pir_probe),
    KOBJMETHOD(device_attach, pir_attach),
    KOBJMETHOD(device_resume, pir_resume),
    {nullptr, nullptr}};

static struct kobj_class pir_driver = {"pir", pir_methods, 1, nullptr, 0,
				       nullptr};
static devclass_t pir_devclass;

DRIVER_MODULE(pir, legacy, pir_driver, pir_devclass, nullptr, nullptr);

#ifdef HOST_TEST
// Host tests start each case without a table or links.
extern "C" void pci_pir_reset(void)
{
	while (!TAILQ_EMPTY(&pci_links)) {
		struct pci_link *l = TAILQ_FIRST(&pci_links);
		TAILQ_REMOVE(&pci_links, l, pl_links);
		free(l, M_PIR);
	}
	pci_route_table = nullptr;
	pci_route_count = 0;
	pir_parsed = 0;
	pir_bios_irqs = 0;
	// Parsing adds to the weights, so leftovers would distort the next case's choices.
	memset(pir_interrupt_weight, 0, sizeof(pir_interrupt_weight));
	pir_device = nullptr;
}
#endif
