// ISA Plug and Play on a set of card models behind the fake ports
// (pnp_model.h): the initiation key and serial checksums against the
// independent transcription of tests/host/pnp_ref.py, isolation of one to
// eight cards, the read ports tried without a card, dependent sets and
// priorities, quirks, the registers a chosen configuration writes, and
// resource data that are endless or shorter than their items.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes.h"
#include "fake_ports.h"
#include "pnp_model.h"
#include "pnp_ref.h"

#include "sys/malloc.h"
#include "isa/pnpvar.h"

// The ISA interface's descriptors are defined in atpic_test.cc.

extern int bootverbose;

namespace {

using pnpmodel::Bytes;
using namespace pnpmodel;

const uint32_t kLogical = 0x0100d041;

class Pnp : public ::testing::Test {
protected:
	Set set;
	Bus isa;

	void SetUp() override
	{
		busfix::enter();
		fake::ports.clear();
		fake::console.clear();
		bus_up(&isa);
		set.install();
		pnp_rd_port = 0x80;
		// Another suite of the same program may have left it on.
		bootverbose = 0;
	}
	void TearDown() override
	{
		bus_down(&isa);
		fake::ports.clear();
		fake::console.clear();
		pnp_rd_port = 0;
		bootverbose = 0;
	}
	// A card with the i-th reference identity (or a wrong checksum).
	void add_card(int i, Bytes res, int checksum_delta = 0)
	{
		const auto &id = pnp_ref::idents[i];
		set.cards.emplace_back(id.vendor, id.serial,
				       (uint8_t)(id.checksum + checksum_delta), res);
	}
	std::vector<device_t> children()
	{
		device_t *kids;
		int n = 0;
		std::vector<device_t> out;
		if (device_get_children(isa.dev, &kids, &n) == 0) {
			out.assign(kids, kids + n);
			free(kids, M_TEMP);
		}
		return out;
	}
	uint32_t ivar(device_t d, int which) { return isa.ivars[d][which]; }
	// Values written to the PnP data port after selecting reg.
	std::vector<int> data_writes(int reg)
	{
		std::vector<int> out;
		int sel = -1;
		for (const auto &op : fake::ports.log) {
			if (!op.write)
				continue;
			if (op.port == _PNP_ADDRESS)
				sel = op.value;
			else if (op.port == _PNP_WRITE_DATA && sel == reg)
				out.push_back(op.value);
		}
		return out;
	}
};

Bytes one_device(uint32_t logical = kLogical, Bytes items = {})
{
	Bytes b = cat({small(PNP_TAG_VERSION, {0x10, 0}), logdev(logical)});
	b.insert(b.end(), items.begin(), items.end());
	Bytes e = end();
	b.insert(b.end(), e.begin(), e.end());
	return b;
}

TEST_F(Pnp, InitiationKeyIsThePublishedSequence)
{
	pnp_send_initiation_key();
	std::vector<int> got;
	for (const auto &op : fake::ports.log)
		if (op.write && op.port == _PNP_ADDRESS)
			got.push_back(op.value);
	ASSERT_EQ(got.size(), 34u);
	EXPECT_EQ(got[0], 0);
	EXPECT_EQ(got[1], 0);
	for (int i = 0; i < 32; i++)
		EXPECT_EQ(got[2 + i], pnp_ref::key[i]) << i;
}

// Every reference identity isolates with its checksum; one off does not.
TEST_F(Pnp, SerialChecksumsDecideValidity)
{
	for (size_t i = 0; i < sizeof(pnp_ref::idents) / sizeof(pnp_ref::idents[0]);
	     i++) {
		for (int delta : {0, 1}) {
			set.cards.clear();
			add_card((int)i, one_device(), delta);
			EXPECT_EQ(pnp_isolation_protocol(isa.dev), delta == 0 ? 1 : 0)
			    << i << " " << delta;
		}
	}
	auto kids = children();
	ASSERT_EQ(kids.size(), sizeof(pnp_ref::idents) / sizeof(pnp_ref::idents[0]));
	EXPECT_EQ(ivar(kids[0], ISA_IVAR_VENDORID), pnp_ref::idents[0].vendor);
	EXPECT_EQ(ivar(kids[0], ISA_IVAR_SERIAL), pnp_ref::idents[0].serial);
	EXPECT_EQ(ivar(kids[0], ISA_IVAR_LOGICALID), kLogical);
	EXPECT_EQ(ivar(kids[0], ISA_IVAR_CONFIGATTR), 0x03u);
}

// One to eight cards: select numbers 1 to 7, the eighth never isolated.
TEST_F(Pnp, IsolatesUpToSevenCards)
{
	for (int n : {1, 2, 7, 8}) {
		TearDown();
		set = Set{};
		SetUp();
		for (int i = 0; i < n; i++)
			add_card(i, one_device(kLogical + (uint32_t)(i << 24)));
		EXPECT_EQ(pnp_isolation_protocol(isa.dev), n < 8 ? n : 7) << n;
		EXPECT_EQ(children().size(), (size_t)(n < 8 ? n : 7));
		std::vector<int> csns;
		int unnumbered = 0;
		for (const Card &c : set.cards) {
			if (c.csn == 0)
				unnumbered++;
			else
				csns.push_back(c.csn);
			EXPECT_EQ(c.st, Card::WAIT_KEY);   // all sent back
		}
		std::sort(csns.begin(), csns.end());
		for (size_t i = 0; i < csns.size(); i++)
			EXPECT_EQ(csns[i], (int)i + 1);
		EXPECT_EQ(unnumbered, n == 8 ? 1 : 0);
		for (int order : isa.orders)
			EXPECT_EQ(order, 40);
	}
}

TEST_F(Pnp, NoCardTriesAllEightReadPorts)
{
	bootverbose = 1;
	pnp_identify(nullptr, isa.dev);
	std::vector<int> ports = data_writes(PNP_SET_RD_DATA);
	ASSERT_EQ(ports.size(), 8u);
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(ports[i], 0x80 + 0x10 * i);
	EXPECT_TRUE(children().empty());
	for (int p = 0x203; p <= 0x3c3; p += 0x40) {
		char want[64];
		snprintf(want, sizeof(want), "pnp_identify: Trying Read_Port at %x\n", p);
		EXPECT_NE(fake::console.find(want), std::string::npos) << want;
	}
	EXPECT_NE(fake::console.find("PNP Identify complete\n"), std::string::npos);
}

// A card found at the second read port stops the search there.
TEST_F(Pnp, SearchStopsAtTheFirstPortWithACard)
{
	add_card(0, one_device());
	pnp_identify(nullptr, isa.dev);
	EXPECT_EQ(data_writes(PNP_SET_RD_DATA), std::vector<int>({0x80}));
	EXPECT_EQ(children().size(), 1u);
}

TEST_F(Pnp, TwoDependentSetsShareTheCommonIrq)
{
	add_card(0, one_device(kLogical, cat({irq(1 << 5), dep_start(0),
					       io(0x220, 0x280, 0x20, 0x10),
					       dep_start(2),
					       io(0x300, 0x300, 1, 8), dep_end()})));
	ASSERT_EQ(pnp_isolation_protocol(isa.dev), 1);
	ASSERT_EQ(isa.configs.size(), 2u);
	const int prios[2] = {0, 2};
	const uint32_t starts[2] = {0x220, 0x300};
	for (int i = 0; i < 2; i++) {
		const struct isa_config &c = isa.configs[i].config;
		EXPECT_EQ(isa.configs[i].priority, prios[i]);
		ASSERT_EQ(c.ic_nirq, 1);
		EXPECT_EQ(c.ic_irqmask[0], 1u << 5);
		ASSERT_EQ(c.ic_nport, 1);
		EXPECT_EQ(c.ic_port[0].ir_start, starts[i]);
	}
	EXPECT_EQ(isa.configs[0].config.ic_port[0].ir_end, 0x280u + 0x10 - 1);
	EXPECT_EQ(isa.configs[0].config.ic_port[0].ir_align, 0x20u);
	EXPECT_EQ(isa.configs[1].config.ic_port[0].ir_size, 8u);
}

TEST_F(Pnp, NinthDependentSetIsRefused)
{
	Bytes items;
	for (int i = 0; i < 9; i++) {
		Bytes s = cat({dep_start(), io((uint16_t)(0x200 + 0x10 * i),
					      (uint16_t)(0x200 + 0x10 * i), 1, 8)});
		items.insert(items.end(), s.begin(), s.end());
	}
	add_card(0, one_device(kLogical, items));
	ASSERT_EQ(pnp_isolation_protocol(isa.dev), 1);
	EXPECT_NE(fake::console.find("too many dependant configs (8)\n"),
		  std::string::npos);
	ASSERT_EQ(isa.configs.size(), 8u);
	for (const Added &a : isa.configs)
		EXPECT_EQ(a.priority, 1);   // no priority byte
	EXPECT_EQ(isa.configs[7].config.ic_port[0].ir_start, 0x270u);
}

TEST_F(Pnp, ExtraIoQuirkAddsMovedCopies)
{
	// pnp_ref idents[1] is vendor 0x26008c0e.
	add_card(1, one_device(0x21008c0e, {io(0x220, 0x260, 0x20, 0x10)}));
	ASSERT_EQ(pnp_isolation_protocol(isa.dev), 1);
	ASSERT_EQ(isa.configs.size(), 1u);
	const struct isa_config &c = isa.configs[0].config;
	ASSERT_EQ(c.ic_nport, 3);
	EXPECT_EQ(c.ic_port[1].ir_start, 0x620u);
	EXPECT_EQ(c.ic_port[1].ir_end, 0x26fu + 0x400);
	EXPECT_EQ(c.ic_port[2].ir_start, 0xa20u);
	EXPECT_EQ(c.ic_port[2].ir_size, 0x10u);
}

TEST_F(Pnp, WriteRegisterQuirkReachesTheLogicalDevice)
{
	// pnp_ref idents[0] is vendor 0x0100561e: register 0xf2 := 0xff.
	add_card(0, cat({logdev(kLogical), logdev(kLogical + 1), end()}));
	ASSERT_EQ(pnp_isolation_protocol(isa.dev), 1);
	EXPECT_EQ(set.cards[0].regs[0][0xf2], 0xff);
	EXPECT_EQ(set.cards[0].regs[1][0xf2], 0xff);
	EXPECT_EQ(children().size(), 2u);
}

TEST_F(Pnp, SetConfigWritesTheCardRegisters)
{
	add_card(2, cat({logdev(kLogical), logdev(kLogical + 1), end()}));
	ASSERT_EQ(pnp_isolation_protocol(isa.dev), 1);
	auto kids = children();
	ASSERT_EQ(kids.size(), 2u);
	auto cb = isa.callbacks[kids[1]];
	ASSERT_EQ(cb.first, pnp_set_config);
	struct isa_config c = {};
	c.ic_nmem = 1;
	c.ic_mem[0] = {0xd0000, 0xd3fff, 0x4000, 0x4000};
	c.ic_nport = 2;
	c.ic_port[0] = {0x220, 0x22f, 0x10, 1};
	c.ic_port[1] = {0x330, 0x331, 2, 1};
	c.ic_nirq = 1;
	c.ic_irqmask[0] = 1 << 5;
	c.ic_ndrq = 1;
	c.ic_drqmask[0] = 1 << 1;
	cb.first(cb.second, &c, 1);
	Card &card = set.cards[0];
	EXPECT_EQ(card.st, Card::WAIT_KEY);
	std::map<int, uint8_t> &r = card.regs[1];
	const std::pair<int, int> want[] = {
	    {0x40, 0x0d}, {0x41, 0x00}, {0x43, 0x00}, {0x44, 0x40}, {0x48, 0},
	    {0x49, 0},    {0x4b, 0},    {0x4c, 0},    {0x60, 0x02}, {0x61, 0x20},
	    {0x62, 0x03}, {0x63, 0x30}, {0x64, 0},    {0x6f, 0},    {0x70, 5},
	    {0x71, 2},    {0x72, 0},    {0x73, 2},    {0x74, 1},    {0x75, 4},
	    {0x30, 1}};
	for (const auto &w : want) {
		ASSERT_TRUE(r.count(w.first)) << std::hex << w.first;
		EXPECT_EQ(r[w.first], w.second) << std::hex << w.first;
	}
	EXPECT_TRUE(card.regs[0].count(0x30) == 0);   // the other device untouched
	// Disabling writes activate 0.
	cb.first(cb.second, &c, 0);
	EXPECT_EQ(r[0x30], 0);
	// A memory start the registers cannot hold leaves the card inactive.
	cb.first(cb.second, &c, 1);
	EXPECT_EQ(r[0x30], 1);
	c.ic_mem[0].ir_start = 0xd0080;
	cb.first(cb.second, &c, 1);
	EXPECT_EQ(r[0x30], 0);
	EXPECT_EQ(r[0x40], 0);
	EXPECT_EQ(r[0x41], 0);
	EXPECT_NE(fake::console.find("not on a 256-byte boundary"), std::string::npos);
}

TEST_F(Pnp, SetConfigClampsTheCounts)
{
	add_card(0, one_device());
	ASSERT_EQ(pnp_isolation_protocol(isa.dev), 1);
	auto cb = isa.callbacks[children()[0]];
	struct isa_config c = {};
	c.ic_nport = 9;
	for (int i = 0; i < 9; i++)
		c.ic_port[i] = {(uint32_t)(0x200 + 8 * i), 0, 8, 1};
	c.ic_nirq = 3;
	c.ic_irqmask[0] = c.ic_irqmask[1] = c.ic_irqmask[2] = 1 << 7;
	cb.first(cb.second, &c, 1);
	EXPECT_NE(fake::console.find("too many ISA I/O ranges (9 > 8)\n"),
		  std::string::npos);
	EXPECT_NE(fake::console.find("too many ISA IRQs (3 > 2)\n"), std::string::npos);
	EXPECT_EQ(set.cards[0].regs[0][0x6f], 0x38);
	EXPECT_EQ(set.cards[0].regs[0][0x72], 7);
}

TEST_F(Pnp, EisaTextsMatchTheTranscription)
{
	for (const auto &t : pnp_ref::texts)
		EXPECT_STREQ(pnp_eisaformat(t.id), t.eisa) << std::hex << t.id;
	EXPECT_STREQ(pnp_eisaformat(0x00004d3e), "ORM0000");
}

// The card's name from its ANSI string, trailing spaces gone; without one
// the EISA text of the logical id; a compatible id kept once.
TEST_F(Pnp, DescriptionsAndCompatibleIds)
{
	Bytes name = large(PNP_TAG_ID_ANSI, Bytes{'S', 'o', 'u', 'n', 'd', ' ', ' '});
	add_card(3, cat({name, logdev(kLogical), small(PNP_TAG_COMPAT_DEVICE, le32(0x11223344)),
			 small(PNP_TAG_COMPAT_DEVICE, le32(0x55667788)), end()}));
	add_card(4, one_device(0x030cd041));
	ASSERT_EQ(pnp_isolation_protocol(isa.dev), 2);
	std::vector<std::string> descs;
	for (device_t d : children())
		descs.push_back(device_get_desc(d));
	EXPECT_NE(std::find(descs.begin(), descs.end(), "Sound"), descs.end());
	EXPECT_NE(std::find(descs.begin(), descs.end(), "PNP0c03"), descs.end());
	for (device_t d : children()) {
		if (ivar(d, ISA_IVAR_LOGICALID) == kLogical) {
			EXPECT_EQ(ivar(d, ISA_IVAR_COMPATID), 0x11223344u);
		}
	}
}

// Resource data without an end tag stop at the cap: the card ends the
// isolation and nothing is created for it.
Bytes le16b(uint16_t v) { return {(uint8_t)v, (uint8_t)(v >> 8)}; }

// The three memory items: 24-bit ranges in units of 256 bytes with a
// default alignment of 64 KB, 32-bit ranges, fixed 32-bit ranges; a
// zero length holds an empty entry; verbose boots name each one.
TEST_F(Pnp, MemoryItemsBecomeRanges)
{
	struct Row {
		Bytes item;
		uint32_t start, end, size, align;
		const char *said;
	} rows[] = {
	    {large(1, cat({{1}, le16b(0xc8), le16b(0xd0), le16b(0x800), le16b(0x10)})),
	     0xc800, 0xdfff, 0x1000, 0x800, "adding memory range 0xc800-0xdfff, size=0x1000, align=0x800\n"},
	    {large(1, cat({{1}, le16b(0xc8), le16b(0xc8), le16b(0), le16b(0x4)})),
	     0xc800, 0xcbff, 0x400, 0x10000, "adding memory range 0xc800-0xcbff, size=0x400, align=0x10000\n"},
	    {large(1, cat({{1}, le16b(0xc8), le16b(0xd0), le16b(0x800), le16b(0)})),
	     0, 0, 0, 0, nullptr},
	    {large(5, cat({{1}, le32(0xd0000), le32(0xd8000), le32(0x4000), le32(0x8000)})),
	     0xd0000, 0xdffff, 0x8000, 0x4000, "adding memory32 range 0xd0000-0xdffff, size=0x8000, align=0x4000\n"},
	    {large(6, cat({{1}, le32(0xe0000), le32(0x1000)})),
	     0xe0000, 0xe0fff, 0x1000, 1, "adding fixed memory32 range 0xe0000-0xe0fff, size=0x1000\n"},
	};
	bootverbose = 1;
	for (const Row &r : rows) {
		SCOPED_TRACE(r.start);
		set.cards.clear();
		isa.configs.clear();
		fake::console.clear();
		add_card(0, one_device(kLogical, r.item));
		ASSERT_EQ(pnp_isolation_protocol(isa.dev), 1);
		ASSERT_EQ(isa.configs.size(), 1u);
		const struct isa_config &c = isa.configs[0].config;
		ASSERT_EQ(c.ic_nmem, 1);
		EXPECT_EQ(c.ic_mem[0].ir_start, r.start);
		EXPECT_EQ(c.ic_mem[0].ir_end, r.end);
		EXPECT_EQ(c.ic_mem[0].ir_size, r.size);
		EXPECT_EQ(c.ic_mem[0].ir_align, r.align);
		if (r.said != nullptr) {
			EXPECT_NE(fake::console.find(r.said), std::string::npos) << fake::console;
		} else {
			EXPECT_EQ(fake::console.find("adding memory"), std::string::npos) << fake::console;
		}
	}
}

// The two I/O items: a range's alignment byte, 0 read as 1; a fixed
// range always aligned on 1; a zero length holds an empty entry.
TEST_F(Pnp, IoItemsBecomeRanges)
{
	struct Row {
		Bytes item;
		uint32_t start, end, size, align;
		const char *said;
	} rows[] = {
	    {io(0x220, 0x280, 0x20, 0x10), 0x220, 0x28f, 0x10, 0x20,
	     "adding io range 0x220-0x28f, size=0x10, align=0x20\n"},
	    {io(0x300, 0x330, 0, 8), 0x300, 0x337, 8, 1,
	     "adding io range 0x300-0x337, size=0x8, align=0x1\n"},
	    {io(0x300, 0x330, 4, 0), 0, 0, 0, 0, nullptr},
	    {small(PNP_TAG_IO_FIXED, {0x78, 0x03, 3}), 0x378, 0x37a, 3, 1,
	     "adding fixed io range 0x378-0x37a, size=0x3, align=0x1\n"},
	};
	bootverbose = 1;
	for (const Row &r : rows) {
		SCOPED_TRACE(r.start);
		set.cards.clear();
		isa.configs.clear();
		fake::console.clear();
		add_card(0, one_device(kLogical, r.item));
		ASSERT_EQ(pnp_isolation_protocol(isa.dev), 1);
		ASSERT_EQ(isa.configs.size(), 1u);
		const struct isa_config &c = isa.configs[0].config;
		ASSERT_EQ(c.ic_nport, 1);
		EXPECT_EQ(c.ic_port[0].ir_start, r.start);
		EXPECT_EQ(c.ic_port[0].ir_end, r.end);
		EXPECT_EQ(c.ic_port[0].ir_size, r.size);
		EXPECT_EQ(c.ic_port[0].ir_align, r.align);
		if (r.said != nullptr) {
			EXPECT_NE(fake::console.find(r.said), std::string::npos) << fake::console;
		} else {
			EXPECT_EQ(fake::console.find("adding "), std::string::npos) << fake::console;
		}
	}
}

// A zero-length range or an empty mask holds an empty entry and the parse
// goes on to the next item; an empty mask is not announced.
TEST_F(Pnp, EmptyEntriesKeepTheParseGoing)
{
	add_card(0, one_device(kLogical,
			       cat({io(0x300, 0x330, 4, 0), io(0x220, 0x220, 1, 8),
				    large(1, cat({{1}, le16b(0xc8), le16b(0xd0), le16b(0x800), le16b(0)})),
				    large(1, cat({{1}, le16b(0xd0), le16b(0xd0), le16b(0x800), le16b(0x4)})),
				    irq(0), irq(1 << 7)})));
	bootverbose = 1;
	fake::console.clear();
	ASSERT_EQ(pnp_isolation_protocol(isa.dev), 1);
	ASSERT_EQ(isa.configs.size(), 1u);
	const struct isa_config &c = isa.configs[0].config;
	ASSERT_EQ(c.ic_nport, 2);
	EXPECT_EQ(c.ic_port[0].ir_size, 0u);
	EXPECT_EQ(c.ic_port[1].ir_start, 0x220u);
	ASSERT_EQ(c.ic_nmem, 2);
	EXPECT_EQ(c.ic_mem[0].ir_size, 0u);
	EXPECT_EQ(c.ic_mem[1].ir_start, 0xd000u);
	ASSERT_EQ(c.ic_nirq, 2);
	EXPECT_EQ(c.ic_irqmask[0], 0u);
	EXPECT_EQ(c.ic_irqmask[1], 1u << 7);
	EXPECT_EQ(fake::console.find("adding irq mask 0\n"), std::string::npos) << fake::console;
	EXPECT_NE(fake::console.find("adding irq mask 0x80"), std::string::npos) << fake::console;
}

// Each list holds 50: the 51st item of a kind is refused with its message
// and ends the parse; a dependent set that cannot take the common entries
// says which list is full.
TEST_F(Pnp, FullListsRefuseTheNextEntry)
{
	struct Row {
		Bytes one;
		const char *said;
	} rows[] = {
	    {irq(1 << 3), "too many irqs\n"},
	    {dma(1 << 1), "too many drqs\n"},
	    {io(0x300, 0x300, 1, 8), "too many ports\n"},
	    {small(PNP_TAG_IO_FIXED, {0x10, 0x03, 4}), "too many ports\n"},
	    {large(6, cat({{1}, le32(0xe0000), le32(0x1000)})), "too many memory ranges\n"},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.said);
		set.cards.clear();
		isa.configs.clear();
		fake::console.clear();
		Bytes items;
		for (int i = 0; i < 51; i++)
			items.insert(items.end(), r.one.begin(), r.one.end());
		// Past the refusal nothing more is read: this IRQ never arrives.
		Bytes tail = irq(1 << 15);
		items.insert(items.end(), tail.begin(), tail.end());
		add_card(0, one_device(kLogical, items));
		ASSERT_EQ(pnp_isolation_protocol(isa.dev), 1);
		ASSERT_EQ(isa.configs.size(), 1u);
		const struct isa_config &c = isa.configs[0].config;
		EXPECT_EQ(c.ic_nirq + c.ic_ndrq + c.ic_nport + c.ic_nmem, 50);
		for (int i = 0; i < c.ic_nirq; i++)
			EXPECT_NE(c.ic_irqmask[i], 1u << 15);
		EXPECT_NE(fake::console.find(r.said), std::string::npos) << fake::console;
	}

	struct Merge {
		Bytes one;
		const char *said;
	} merges[] = {
	    {irq(1 << 3), "too many irq ranges\n"},
	    {dma(1 << 1), "too many drq ranges\n"},
	    {io(0x300, 0x300, 1, 8), "too many port ranges\n"},
	    {large(6, cat({{1}, le32(0xe0000), le32(0x1000)})), "too many memory ranges\n"},
	};
	for (const Merge &m : merges) {
		SCOPED_TRACE(m.said);
		set.cards.clear();
		isa.configs.clear();
		fake::console.clear();
		// A set of 30 entries, then 30 common ones after it, which are
		// merged into the set at the end: 60 will not fit.
		Bytes items = dep_start(0);
		for (int i = 0; i < 30; i++)
			items.insert(items.end(), m.one.begin(), m.one.end());
		Bytes e = dep_end();
		items.insert(items.end(), e.begin(), e.end());
		for (int i = 0; i < 30; i++)
			items.insert(items.end(), m.one.begin(), m.one.end());
		add_card(0, one_device(kLogical, items));
		ASSERT_EQ(pnp_isolation_protocol(isa.dev), 1);
		ASSERT_EQ(isa.configs.size(), 1u);
		const struct isa_config &c = isa.configs[0].config;
		EXPECT_EQ(c.ic_nirq + c.ic_ndrq + c.ic_nport + c.ic_nmem, 50);
		EXPECT_NE(fake::console.find(m.said), std::string::npos) << fake::console;
		// Said on the bus, not as a parse message of the device.
		EXPECT_EQ(fake::console.find("PNP"), std::string::npos) << fake::console;
	}
}

// A card whose data stop short ends the isolation at that card, with its
// message; what earlier cards made remains, and every card goes back to
// waiting for the key.
TEST_F(Pnp, ACardThatStopsReportingEndsTheIsolation)
{
	Bytes cut = cat({small(PNP_TAG_VERSION, {0x10, 0}), logdev(kLogical)});
	add_card(0, cut);
	set.cards[0].dry = true;
	EXPECT_EQ(pnp_isolation_protocol(isa.dev), 0);
	EXPECT_NE(fake::console.find("PnP device failed to report resource data\n"),
		  std::string::npos) << fake::console;
	EXPECT_TRUE(children().empty());
	EXPECT_EQ(set.cards[0].st, Card::WAIT_KEY);

	TearDown();
	set = Set{};
	SetUp();
	add_card(0, cut);
	set.cards[0].dry = true;
	add_card(1, one_device(kLogical + (1u << 24)));
	int found = pnp_isolation_protocol(isa.dev);
	EXPECT_NE(fake::console.find("PnP device failed to report resource data\n"),
		  std::string::npos) << fake::console;
	// The good card counts when it was isolated first; its device stays.
	bool good_first = set.cards[1].csn == 1;
	EXPECT_EQ(found, good_first ? 1 : 0);
	EXPECT_EQ(children().size(), (size_t)found);
	if (!good_first) {
		EXPECT_EQ(set.cards[1].csn, 0) << "no card after the one that failed";
	}
	for (const Card &c : set.cards)
		EXPECT_EQ(c.st, Card::WAIT_KEY);
}

// Unknown items are told and passed over, verbose or not; the dependent
// sets are told only when booting verbosely.
TEST_F(Pnp, UnknownItemsAndDependentSetMessages)
{
	for (int verbose : {0, 1}) {
		SCOPED_TRACE(verbose);
		set.cards.clear();
		isa.configs.clear();
		fake::console.clear();
		bootverbose = verbose;
		add_card(0, one_device(kLogical, cat({small(10, {1, 2}), large(0x7f, {9}), irq(1 << 4),
						      dep_start(2), io(0x300, 0x300, 1, 8), dep_end()})));
		ASSERT_EQ(pnp_isolation_protocol(isa.dev), 1);
		EXPECT_NE(fake::console.find("unexpected small tag 10\n"), std::string::npos) << fake::console;
		EXPECT_NE(fake::console.find("unexpected large tag 127\n"), std::string::npos) << fake::console;
		ASSERT_EQ(isa.configs.size(), 1u);
		EXPECT_EQ(isa.configs[0].priority, 2);
		EXPECT_EQ(isa.configs[0].config.ic_nirq, 1) << "parsing went on past them";
		EXPECT_EQ(isa.configs[0].config.ic_nport, 1);
		for (const char *m : {"start dependent (2)\n", "end dependent\n"})
			EXPECT_EQ(fake::console.find(m) != std::string::npos, verbose == 1) << m;
	}
}

TEST_F(Pnp, EndlessResourceDataStopAtTheCap)
{
	add_card(0, {});
	set.cards[0].endless = true;
	EXPECT_EQ(pnp_isolation_protocol(isa.dev), 0);
	EXPECT_TRUE(children().empty());
	EXPECT_LE(set.cards[0].resreads, PNP_MAX_RESOURCES);
	EXPECT_GE(set.cards[0].resreads, PNP_MAX_RESOURCES - 2);
}

// Items shorter than the fields their decoder reads are skipped; an item
// that runs past the data ends the walk.
TEST_F(Pnp, ShortItemsAreSkipped)
{
	Bytes items = cat({small(PNP_TAG_IO_RANGE, {1, 0x20, 0x02}), small(PNP_TAG_IRQ_FORMAT, {0x20}),
			   large(PNP_TAG_MEMORY_RANGE, {1, 2, 3}), io(0x300, 0x300, 1, 8)});
	add_card(0, one_device(kLogical, items));
	ASSERT_EQ(pnp_isolation_protocol(isa.dev), 1);
	ASSERT_EQ(isa.configs.size(), 1u);
	const struct isa_config &c = isa.configs[0].config;
	EXPECT_EQ(c.ic_nirq, 0);
	EXPECT_EQ(c.ic_nmem, 0);
	ASSERT_EQ(c.ic_nport, 1);
	EXPECT_EQ(c.ic_port[0].ir_start, 0x300u);

	// Straight into the parser: a large item whose length passes the data.
	isa.configs.clear();
	device_t d = children()[0];
	Bytes cut = cat({irq(1 << 3), Bytes{0x81, 0x40, 0x00, 1, 2}});
	pnp_parse_resources(d, cut.data(), (int)cut.size(), 0);
	ASSERT_EQ(isa.configs.size(), 1u);
	EXPECT_EQ(isa.configs[0].config.ic_nirq, 1);
	EXPECT_EQ(isa.configs[0].config.ic_nmem, 0);
}

TEST_F(Pnp, MalformedDataWithoutALogicalDevice)
{
	Bytes data = cat({small(PNP_TAG_VERSION, {0x10, 0}), end()});
	struct pnp_id id = {1, 2, 3};
	EXPECT_EQ(pnp_create_devices(isa.dev, &id, 1, data.data(), (int)data.size()), 0);
	EXPECT_NE(fake::console.find("malformed resources\n"), std::string::npos);
	EXPECT_TRUE(children().empty());
}

} // namespace
