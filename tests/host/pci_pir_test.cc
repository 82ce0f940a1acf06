// The $PIR routing table over tables written by an independent encoder
// (pir_tables.py, Python's struct): finding and checking the table, the
// links and their bitmaps, the BIOS's IRQs read from a configuration-space
// model, the link tunables, the weighted choice and the BIOS routing call.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fake_bios.h"
#include "fake_pci.h"
#include "fake_ports.h"
#include "fakes.h"
#include "kern_fixture.h"
#include "pir_tables.h"

#include "sys/kernel.h"
#include "sys/systm.h"
#include "i386/include/bios.h"
#include "i386/include/pci_cfgreg.h"

extern "C" void pci_cfgreg_reset(void);
extern "C" void pci_pir_reset(void);

namespace {

constexpr uint32_t kTableAt = 0xf6000;

struct BiosCall {
	uint32_t eax, ebx, ecx;
};

class Pir : public ::testing::Test {
protected:
	fake::PciSpace space;
	kfix::EnvBlock env;
	std::vector<BiosCall> calls;
	int route_result = 0; // what the BIOS routing call answers (carry)

	void SetUp() override
	{
		kfix::enter();
		fake::reset();
		fake::ports.clear();
		fake::lowmem_reset();
		pci_cfgreg_reset();
		pci_pir_reset();
		bootverbose = 0;
		env.load({});
		space.attach();
		space.add(0, 0, 0, 0x8086, 0x1237, 0x060000);
		PCIbios.ventry = 0xf1000;
		fake::bios32_answer = [this](struct bios_regs *r, uint32_t) {
			calls.push_back({r->eax, r->ebx, r->ecx});
			return route_result;
		};
		ASSERT_EQ(pci_cfgregopen(), 1); // BIOS version 0: no table yet
		calls.clear();
	}
	void TearDown() override
	{
		fake::ports.clear();
		pci_pir_reset();
		pci_cfgreg_reset();
		bootverbose = 0;
		kfix::leave();
	}
	void open(const std::vector<uint8_t> &t, uint32_t pa = kTableAt)
	{
		fake::lowmem_put(pa, t.data(), (uint32_t)t.size());
		pci_pir_open();
	}
	// A function at bus 0 whose pin and line the BIOS programmed.
	void programmed(unsigned slot, unsigned func, uint8_t pin, uint8_t line,
			uint8_t hdr = 0)
	{
		fake::PciFunc &f = space.add(0, slot, func, 0x8086, 0x1229,
					     0x020000, hdr);
		f.put(PCIR_INTPIN, pin, 1);
		f.put(PCIR_INTLINE, line, 1);
	}
	bool said(const char *s) const
	{
		return fake::console.find(s) != std::string::npos;
	}
};

TEST_F(Pir, FindsAndChecksTheTable)
{
	struct {
		const std::vector<uint8_t> *t;
		bool found;
	} cases[] = {{&pir_basic, true},
		     {&pir_underscore, true},
		     {&pir_bad_sum, false},
		     {&pir_header_only, false}};
	for (const auto &c : cases) {
		pci_pir_reset();
		fake::lowmem_reset();
		open(*c.t);
		EXPECT_EQ(pci_route_table != nullptr, c.found);
		if (c.found) {
			EXPECT_EQ(pci_route_count, 4);
		}
	}
}

TEST_F(Pir, TableReachingPastTheBiosAreaIsRejected)
{
	// A valid table whose size runs 16 bytes past 0xfffff.
	std::vector<uint8_t> t = pir_basic;
	uint32_t pa = 0x100000 - (uint32_t)t.size() + 16;
	pa &= ~15u;
	t.resize(0x100000 - pa); // what fits: the tail is cut off
	t[6] = (uint8_t)(pir_basic.size());
	uint8_t sum = 0;
	for (size_t i = 0; i < t.size(); i++)
		sum += i == 31 ? 0 : t[i];
	t[31] = (uint8_t)-sum; // sums to 0 over what is in the area
	open(t, pa);
	EXPECT_EQ(pci_route_table, nullptr);
	// The same table inside the area is taken.
	pci_pir_reset();
	open(pir_basic);
	EXPECT_NE(pci_route_table, nullptr);
}

TEST_F(Pir, LinksMergeAndSingleIrqLinks)
{
	open(pir_basic);
	bootverbose = 1;
	pci_pir_parse();
	EXPECT_TRUE(said("$PIR: Entry 0.2.INTA has different mask for link 0x60, "
			 "merging\n"));
	// Link 0x60: two pins, bitmap 0xdef8 & 0x0e00; 0x61 has only IRQ 11.
	EXPECT_TRUE(said("0x60  255   N     2  9 10 11\n"));
	EXPECT_TRUE(said("0x61   11   N     1  11\n"));
	EXPECT_TRUE(pci_pir_probe(1, 1));
	EXPECT_FALSE(pci_pir_probe(2, 0));
}

TEST_F(Pir, BiosIrqsFromConfigurationSpace)
{
	programmed(1, 0, 1, 10);       // 0:1 INTA, link 0x60, IRQ 10 valid
	programmed(3, 0, 1, 5);        // 0:3 INTA, link 0x62 (10, 11): 5 invalid
	open(pir_basic);
	pci_pir_parse();
	EXPECT_TRUE(said("$PIR: Using invalid BIOS IRQ 5 from 0.3.INTA for link "
			 "0x62\n"));
	EXPECT_EQ(pir_bios_irqs, (1 << 10) | (1 << 11) | (1 << 5));
	EXPECT_EQ(pir_interrupt_weight[10], 2);
	// Routed by the BIOS already: no routing call, the BIOS's IRQ.
	EXPECT_EQ(pci_pir_route_interrupt(0, 1, 0, 1), 10);
	EXPECT_EQ(pci_pir_route_interrupt(0, 2, 0, 1), 10);
	EXPECT_TRUE(calls.empty());
}

// What the BIOS left in configuration space against the table's links
// (pir_basic: 0x60 on 0:1 INTA and 0:2 INTA, IRQs 9-11; 0x61 on 0:2 INTB,
// IRQ 11 only; 0x62 on 0:3 INTA, IRQs 10-11): the rules for a BIOS IRQ
// beside the link's, the functions searched, and the lines that mean none.
TEST_F(Pir, BiosIrqRules)
{
	struct Func {
		unsigned slot, func;
		uint8_t pin, line, hdr;
	};
	struct Case {
		const char *what;
		std::vector<Func> funcs;
		const char *link_line; // the link after discovery
		const char *said;      // a message that must be printed, or null
		unsigned slot;         // a pin on the link: slot, pin (1 = INTA)
		int pin;
		bool routed_call;      // routing it calls the BIOS
	};
	const Case cases[] = {
	    {"the link's own IRQ", {{2, 0, 2, 11, 0}}, "0x61   11   N     1  11\n", nullptr, 2, 2, true},
	    {"not valid for a link with an IRQ", {{2, 0, 2, 10, 0}}, "0x61   11   N     1  11\n",
	     "$PIR: BIOS IRQ 10 for 0.2.INTB is not valid for link 0x61\n", 2, 2, true},
	    {"two valid ones: the first kept", {{1, 0, 1, 10, 0}, {2, 0, 1, 9, 0}},
	     "0x60   10   Y     2  9 10 11\n",
	     "$PIR: BIOS IRQ 9 for 0.2.INTA does not match link 0x60 irq 10\n", 1, 1, false},
	    {"a valid one preferred", {{1, 0, 1, 5, 0}, {2, 0, 1, 11, 0}},
	     "0x60   11   Y     2  9 10 11\n",
	     "$PIR: Preferring valid BIOS IRQ 11 from 0.2.INTA for link 0x60 to IRQ 5\n", 1, 1, false},
	    {"above 15", {{3, 0, 1, 16, 0}}, "0x62  255   N     1  10 11\n",
	     "$PIR: Ignoring invalid BIOS IRQ 16 from 0.3.INTA for link 0x62\n", 3, 1, true},
	    {"line 0 is none", {{3, 0, 1, 0, 0}}, "0x62  255   N     1  10 11\n", nullptr, 3, 1, true},
	    {"line 128 is none", {{3, 0, 1, 128, 0}}, "0x62  255   N     1  10 11\n", nullptr, 3, 1, true},
	    {"a CardBus bridge header", {{3, 0, 1, 10, 2}}, "0x62   10   Y     1  10 11\n", nullptr, 3, 1,
	     false},
	    {"an unknown header type", {{3, 0, 1, 10, 3}}, "0x62  255   N     1  10 11\n", nullptr, 3, 1,
	     true},
	    {"function 7 of a multi-function device", {{3, 0, 0, 0, 0x80}, {3, 7, 1, 11, 0x80}},
	     "0x62   11   Y     1  10 11\n", nullptr, 3, 1, false},
	    {"function 1 of a single-function device", {{3, 0, 0, 0, 0}, {3, 1, 1, 11, 0}},
	     "0x62  255   N     1  10 11\n", nullptr, 3, 1, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		pci_pir_reset();
		fake::reset();
		space.funcs.clear();
		space.add(0, 0, 0, 0x8086, 0x1237, 0x060000);
		for (const Func &f : c.funcs)
			programmed(f.slot, f.func, f.pin, f.line, f.hdr);
		open(pir_basic);
		bootverbose = 1;
		pci_pir_parse();
		bootverbose = 0;
		const std::string &log = fake::console;
		size_t at = log.find("$PIR: Links after initial IRQ discovery:\n");
		ASSERT_NE(at, std::string::npos);
		size_t end = log.find("$PIR:", at + 5);
		std::string links = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
		EXPECT_NE(links.find(c.link_line), std::string::npos) << links;
		if (c.said != nullptr) {
			EXPECT_TRUE(said(c.said)) << log;
		} else {
			for (const char *m : {"$PIR: BIOS IRQ", "$PIR: Ignoring", "$PIR: Preferring",
					      "$PIR: Using invalid"})
				EXPECT_FALSE(said(m)) << log;
		}
		// A BIOS IRQ the link allows is not announced as invalid.
		EXPECT_FALSE(said("$PIR: Using invalid BIOS IRQ 10 ")) << log;
		EXPECT_FALSE(said("$PIR: Using invalid BIOS IRQ 11 ")) << log;
		EXPECT_FALSE(said("$PIR: Using invalid BIOS IRQ 0 ")) << log;
		calls.clear();
		EXPECT_NE(pci_pir_route_interrupt(0, (int)c.slot, 0, c.pin), 255);
		EXPECT_EQ(!calls.empty(), c.routed_call);
	}
}

// The verbose description of a table found, and which buses it covers
// before and after parsing.
TEST_F(Pir, AnnouncedTableAndCoveredBuses)
{
	EXPECT_EQ(pci_pir_probe(0, 0), 0); // no table
	bootverbose = 1;
	open(pir_basic);
	bootverbose = 0;
	EXPECT_TRUE(said("Found $PIR table, 4 entries at "));
	EXPECT_TRUE(said("PCI-Only Interrupts: 10 11\nLocation  Bus Device Pin  Link  IRQs\n"));
	EXPECT_TRUE(said("slot 1      0    1    A   0x60  3 4 5 6 7 9 10 11 12 14 15\n"));
	EXPECT_TRUE(said("slot 2      0    2    B   0x61  11\n"));
	EXPECT_TRUE(said("slot 4      1    4    A   0x63  9 10\n"));
	struct {
		int bus, parsed, want;
	} cases[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 0}, {0, 1, 0}, {1, 1, 0}};
	for (const auto &c : cases)
		EXPECT_EQ(pci_pir_probe(c.bus, c.parsed), c.want) << c.bus << " " << c.parsed;
	bootverbose = 1;
	pci_pir_parse();
	// What parsing ends with: the IRQs in use and every IRQ's weight
	// (link 0x61 holds IRQ 11 with its one pin).
	EXPECT_TRUE(said("$PIR: IRQs used by BIOS: 11\n"));
	EXPECT_TRUE(said("$PIR: Interrupt Weights:\n"
			 "[    0   1   2   3   4   5   6   7   8   9  10  11  12  13  14  15 ]\n"
			 "[    0   0   0   0   0   0   0   0   0   0   0   1   0   0   0   0 ]\n"));
	EXPECT_EQ(pci_pir_probe(0, 1), 1);
	EXPECT_EQ(pci_pir_probe(1, 1), 1);
	EXPECT_EQ(pci_pir_probe(2, 1), 0);
	// A choice and its route, announced.
	EXPECT_EQ(pci_pir_route_interrupt(0, 3, 0, 1), 10);
	EXPECT_TRUE(said("$PIR: Found IRQ 10 for link 0x62 from 10 11\n"));
	EXPECT_TRUE(said("$PIR: 0:3 INTA routed to irq 10\n"));
	bootverbose = 0;
	fake::console.clear();
	EXPECT_EQ(pci_pir_route_interrupt(0, 4, 0, 1), 255); // bus 0 has no slot 4
	EXPECT_EQ(fake::console, "$PIR: No matching entry for 0.4.INTA\n");
	// Quietly otherwise.
	fake::console.clear();
	EXPECT_NE(pci_pir_route_interrupt(0, 1, 0, 1), 255);
	EXPECT_EQ(fake::console, "");
}

// A table that ends on the last byte of the BIOS area is whole; what
// follows a table is not part of its sum.
TEST_F(Pir, TableEndingAtTheTopOfTheBiosArea)
{
	uint32_t pa = 0x100000 - (uint32_t)pir_basic.size();
	ASSERT_EQ(pa % 16, 0u);
	open(pir_basic, pa);
	EXPECT_NE(pci_route_table, nullptr);
	pci_pir_reset();
	std::vector<uint8_t> t = pir_basic;
	t.push_back(0x5a);
	open(t);
	EXPECT_NE(pci_route_table, nullptr);
}

TEST_F(Pir, MultifunctionSearchAndIgnoredIrq)
{
	// Slot 2 multi-function: function 3 holds INTB with IRQ 12, which
	// link 0x61 (IRQ 11 only) does not allow: the link keeps 11.
	programmed(2, 0, 0, 0, 0x80);
	programmed(2, 3, 2, 12, 0x80);
	open(pir_basic);
	bootverbose = 1;
	pci_pir_parse();
	EXPECT_TRUE(said("$PIR: Found matching pin for 0.2.INTB at func 3: 12\n"));
	EXPECT_TRUE(said("$PIR: BIOS IRQ 12 for 0.2.INTB is not valid for link "
			 "0x61\n"));
}

TEST_F(Pir, Tunables)
{
	struct {
		const char *env;
		int link60, link61;
		const char *line;
	} cases[] = {
	    {"hw.pci.link.0x60.irq=0", 255, 11, nullptr},
	    {"hw.pci.link.0x60.irq=3", 3, 11,
	     "$PIR: Warning, IRQ 3 for link 0x60 is not listed as valid\n"},
	    // Out of the ISA range: refused, the link keeps its IRQ.
	    {"hw.pci.link.0x61.irq=20", 255, 11,
	     "$PIR: Ignoring invalid IRQ 20 for link 0x61 from "
	     "hw.pci.link.0x61.irq\n"},
	    // Below what the field holds: the tunable table refuses it first.
	    {"hw.pci.link.0x61.irq=-2", 255, 11,
	     "WARNING: hw.pci.link.0x61.irq=-2 is out of range (0..255), ignored\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.env);
		pci_pir_reset();
		fake::reset();
		env.load({c.env});
		open(pir_basic);
		bootverbose = 1;
		pci_pir_parse();
		if (c.line != nullptr) {
			EXPECT_TRUE(said(c.line));
		}
		// Route each link's first pin; a link without IRQ picks one.
		int irq60 = pci_pir_route_interrupt(0, 1, 0, 1);
		int irq61 = pci_pir_route_interrupt(0, 2, 0, 2);
		if (c.link60 != 255) {
			EXPECT_EQ(irq60, c.link60);
		}
		EXPECT_EQ(irq61, c.link61);
		for (int w : pir_interrupt_weight)
			EXPECT_GE(w, 0);
	}
}

// The links as the tunables leave them (the verbose dump after them,
// printed only when one applied), and what routing a pin then does.
TEST_F(Pir, TunableOverridesAfterDiscovery)
{
	struct Case {
		const char *env;   // nullptr: none
		uint8_t bios_line; // what the BIOS left on 0:1 INTA (0: none)
		const char *link;  // the link's line after the overrides; nullptr: no dump
		const char *said, *not_said;
		unsigned slot;     // the pin routed: slot, pin
		int pin, irq;
		bool call;         // routing it calls the BIOS
	};
	const Case cases[] = {
	    {nullptr, 0, nullptr, nullptr, nullptr, 2, 2, 11, true},
	    {"hw.pci.link.0x60.irq=0", 0, "0x60  255   N     2  9 10 11\n", nullptr, nullptr, 1, 1,
	     10, true},
	    // An override of what the BIOS programmed: no longer routed.
	    {"hw.pci.link.0x60.irq=9", 10, "0x60    9   N     2  9 10 11\n", nullptr,
	     "$PIR: Warning", 1, 1, 9, true},
	    {"hw.pci.link.0x61.irq=16", 0, nullptr,
	     "$PIR: Ignoring invalid IRQ 16 for link 0x61 from hw.pci.link.0x61.irq\n", nullptr, 2,
	     2, 11, true},
	    // 255 is none too, without a warning.
	    {"hw.pci.link.0x61.irq=255", 0, "0x61  255   N     1  11\n", nullptr, "$PIR: Warning", 2,
	     2, 11, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.env != nullptr ? c.env : "no tunable");
		pci_pir_reset();
		fake::reset();
		space.funcs.clear();
		space.add(0, 0, 0, 0x8086, 0x1237, 0x060000);
		if (c.bios_line != 0)
			programmed(1, 0, 1, c.bios_line);
		env.load(c.env != nullptr ? std::vector<std::string>{c.env}
					  : std::vector<std::string>{});
		open(pir_basic);
		bootverbose = 1;
		pci_pir_parse();
		bootverbose = 0;
		const std::string &log = fake::console;
		size_t at = log.find("$PIR: Links after tunable overrides:\n");
		EXPECT_EQ(at != std::string::npos, c.link != nullptr) << log;
		if (c.link != nullptr && at != std::string::npos) {
			EXPECT_NE(log.find(c.link, at), std::string::npos) << log;
		}
		if (c.said != nullptr) {
			EXPECT_TRUE(said(c.said)) << log;
		}
		if (c.not_said != nullptr) {
			EXPECT_FALSE(said(c.not_said)) << log;
		}
		calls.clear();
		EXPECT_EQ(pci_pir_route_interrupt(0, (int)c.slot, 0, c.pin), c.irq);
		EXPECT_EQ(!calls.empty(), c.call);
		if (!calls.empty()) {
			EXPECT_EQ(calls[0].ecx >> 8, (uint32_t)c.irq);
		}
	}
}

TEST_F(Pir, ChoiceByWeightAndBiosCall)
{
	open(pir_basic);
	pci_pir_parse();
	// Link 0x62 allows 10 and 11, both PCI-only: the lighter one wins.
	pir_interrupt_weight[10] = 2;
	pir_interrupt_weight[11] = 1;
	EXPECT_EQ(pci_pir_route_interrupt(0, 3, 0, 1), 11);
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0].eax, 0xb10fu);
	EXPECT_EQ(calls[0].ebx, (uint32_t)(0 << 8 | 3 << 3 | 0));
	EXPECT_EQ(calls[0].ecx, (uint32_t)(11 << 8 | 0x0a));
	// Routed now: the same IRQ without another call.
	EXPECT_EQ(pci_pir_route_interrupt(0, 3, 0, 1), 11);
	EXPECT_EQ(calls.size(), 1u);

	// Equal weights: the lower IRQ. Link 0x60 allows 9 to 11; 9 is not a
	// candidate until the override mask.
	pir_interrupt_weight[10] = 1;
	EXPECT_EQ(pci_pir_route_interrupt(0, 1, 0, 1), 10);
	EXPECT_EQ(calls.back().ecx, (uint32_t)(10 << 8 | 0x0a));

	// A device on bus 1: the bus in the call's high byte.
	EXPECT_NE(pci_pir_route_interrupt(1, 4, 0, 1), 255);
	EXPECT_EQ(calls.back().ebx, (uint32_t)(1 << 8 | 4 << 3 | 0));
}

TEST_F(Pir, FailuresAndMissingEntries)
{
	open(pir_basic);
	pci_pir_parse();
	EXPECT_EQ(pci_pir_route_interrupt(0, 9, 0, 1), 255);
	EXPECT_TRUE(said("$PIR: No matching entry for 0.9.INTA\n"));
	EXPECT_EQ(pci_pir_route_interrupt(0, 1, 0, 0), 255);
	EXPECT_EQ(pci_pir_route_interrupt(0, 1, 0, 5), 255);

	// A failed routing call with a choice of IRQs gives no interrupt...
	route_result = 1;
	EXPECT_EQ(pci_pir_route_interrupt(0, 3, 0, 1), 255);
	EXPECT_TRUE(said("$PIR: ROUTE_INTERRUPT failed.\n"));
	// ...with only one allowed IRQ it is ignored.
	EXPECT_EQ(pci_pir_route_interrupt(0, 2, 0, 2), 11);

	// No table at all.
	pci_pir_reset();
	EXPECT_EQ(pci_pir_route_interrupt(0, 1, 0, 1), 255);
}

TEST_F(Pir, FirmwareTableOfQemu)
{
	// The NICs of the kernel tests' boots, in slots 3 and 4, with the
	// lines the firmware programmed there.
	programmed(3, 0, 1, 11);
	programmed(4, 0, 1, 11);
	open(pir_seabios, 0xf5c80);
	ASSERT_NE(pci_route_table, nullptr);
	EXPECT_EQ(pci_route_count, 6);
	bootverbose = 1;
	pci_pir_parse();
	EXPECT_TRUE(said("0x62   11   Y     6  3 4 5 6 7 9 10 11 12 14 15\n"));
	EXPECT_EQ(pci_pir_route_interrupt(0, 3, 0, 1), 11);
	EXPECT_EQ(pci_pir_route_interrupt(0, 4, 0, 1), 11);
	EXPECT_TRUE(calls.empty());
	// A link the firmware left unused: no PCI-only IRQs in this table,
	// so the IRQs the BIOS used come first, then the routing call.
	EXPECT_EQ(pir_interrupt_weight[11], 12);
	EXPECT_EQ(pci_pir_route_interrupt(0, 1, 0, 1), 11); // link 0x60
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0].ecx, (uint32_t)(11 << 8 | 0x0a));
	// INTD, the last pin (slot 3's is on link 0x61, unused so far).
	EXPECT_EQ(pci_pir_route_interrupt(0, 3, 0, 4), 11);
	ASSERT_EQ(calls.size(), 2u);
	EXPECT_EQ(calls[1].ecx, (uint32_t)(11 << 8 | 0x0d));
}

TEST_F(Pir, PrintedMask)
{
	pci_print_irqmask(0);
	pci_print_irqmask(0x8c01);
	EXPECT_EQ(fake::console, "none0 10 11 15");
}

} // namespace
