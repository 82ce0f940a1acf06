// PCI configuration access against a configuration-space model behind the
// recording ports: the mechanism choice, the exact port sequences of
// mechanisms 1 and 2, the address checks, the interrupt-line rule, the
// BIOS version and the memory-mapped windows.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "fake_bios.h"
#include "fake_pci.h"
#include "fake_ports.h"
#include "fakes.h"
#include "kern_fixture.h"

#include "sys/kernel.h"
#include "sys/systm.h"
#include "i386/include/bios.h"
#include "i386/include/pci_cfgreg.h"

extern "C" void pci_cfgreg_reset(void);
extern "C" void pci_pir_reset(void);

using fake::WideOp;

namespace {

class PciCfg : public ::testing::Test {
protected:
	fake::PciSpace space;
	void SetUp() override
	{
		kfix::enter();
		fake::reset();
		fake::ports.clear();
		fake::lowmem_reset();
		fake::pcie = fake::PcieWindows{};
		pci_cfgreg_reset();
		pci_pir_reset();
		PCIbios.ventry = 0;
		bootverbose = 0;
		space.attach();
	}
	void TearDown() override
	{
		fake::ports.clear();
		fake::pcie = fake::PcieWindows{};
		pci_cfgreg_reset();
		pci_pir_reset();
		bootverbose = 0;
		kfix::leave();
	}
	// A PIIX-like machine: host bridge at 0:0.0, a NIC at 0:3.0.
	void machine()
	{
		space.add(0, 0, 0, 0x8086, 0x1237, 0x060000);
		fake::PciFunc &nic = space.add(0, 3, 0, 0x8086, 0x1229, 0x020000);
		nic.put(PCIR_INTLINE, 11, 1);
		nic.put(PCIR_INTPIN, 1, 1);
	}
	void open_ok()
	{
		ASSERT_EQ(pci_cfgregopen(), 1);
		fake::ports.wlog.clear();
		fake::ports.log.clear();
	}
};

TEST_F(PciCfg, Mechanism1ChosenAndAddressSequence)
{
	machine();
	space.add(2, 3, 1, 0x1234, 0x5678, 0x020000).put(0x3e, 0xbeef, 2);
	bootverbose = 1;
	open_ok();
	EXPECT_EQ(cfgmech, CFGMECH_1);
	EXPECT_EQ(devmax, 32);
	EXPECT_NE(fake::console.find("pci_open(1a):\tmode1res=0x80000000 "
				     "(0x80000000)\n"),
		  std::string::npos);
	EXPECT_NE(fake::console.find("is there (id=12378086)\n"), std::string::npos);

	EXPECT_EQ(pci_cfgregread(2, 3, 1, 0x3e, 2), 0xbeefu);
	std::vector<WideOp> want = {{true, 0xcf8, 4, 0x8002193c},
				    {false, 0xcfe, 2, 0xbeef},
				    {true, 0xcf8, 4, 0}};
	EXPECT_EQ(fake::ports.wlog, want);

	fake::ports.wlog.clear();
	pci_cfgregwrite(2, 3, 1, 0x3e, 0x1234, 2);
	want = {{true, 0xcf8, 4, 0x8002193c}, {true, 0xcfe, 2, 0x1234},
		{true, 0xcf8, 4, 0}};
	EXPECT_EQ(fake::ports.wlog, want);
	EXPECT_EQ(space.find(2, 3, 1)->get(0x3e, 2), 0x1234u);
}

TEST_F(PciCfg, Mechanism2WhenOnlyItDecodes)
{
	space.mech = 2;
	machine();
	space.add(1, 5, 2, 0x1111, 0x2222, 0x020000).put(0x10, 0xabcd1234, 4);
	open_ok();
	EXPECT_EQ(cfgmech, CFGMECH_2);
	EXPECT_EQ(devmax, 16);

	EXPECT_EQ(pci_cfgregread(1, 5, 2, 0x10, 4), 0xabcd1234u);
	std::vector<fake::PortOp> bytes = {fake::out(0xcf8, 0xf4),
					   fake::out(0xcfa, 1),
					   fake::out(0xcf8, 0), fake::out(0xcfa, 0)};
	EXPECT_EQ(fake::ports.log, bytes);
	std::vector<WideOp> want = {{false, 0xc510, 4, 0xabcd1234}};
	EXPECT_EQ(fake::ports.wlog, want);

	// Slot 16 is beyond what mechanism 2 addresses: no access at all.
	fake::ports.log.clear();
	fake::ports.wlog.clear();
	EXPECT_EQ(pci_cfgregread(0, 16, 0, 0, 4), 0xffffffffu);
	EXPECT_TRUE(fake::ports.log.empty());
	EXPECT_TRUE(fake::ports.wlog.empty());
}

TEST_F(PciCfg, NoMechanism)
{
	space.mech = 0;
	EXPECT_EQ(pci_cfgregopen(), 0);
	EXPECT_EQ(cfgmech, CFGMECH_NONE);
	EXPECT_EQ(devmax, 0);
	fake::ports.wlog.clear();
	EXPECT_EQ(pci_cfgregread(0, 0, 0, 0, 4), 0xffffffffu);
	EXPECT_TRUE(fake::ports.wlog.empty());
}

TEST_F(PciCfg, NoPlausibleDeviceMeansNoMechanism1)
{
	// Bus 0 holds only a function of class 0: the check fails.
	space.add(0, 0, 0, 0x8086, 0x1237, 0x000000);
	EXPECT_EQ(pci_cfgregopen(), 0);
}

TEST_F(PciCfg, RefusedAddressesTouchNoPort)
{
	machine();
	open_ok();
	struct Case {
		int bus, slot, func, reg, width;
	} cases[] = {
	    {0, 3, 0, 0x03, 2},  // unaligned
	    {0, 3, 0, 0x02, 4},  // unaligned
	    {0, 3, 0, 0x00, 3},  // no such width
	    {256, 0, 0, 0, 4},   // bus
	    {0, 32, 0, 0, 4},    // slot
	    {0, 3, 8, 0, 4},     // function
	    {0, 3, 0, 256, 1},   // register
	    {0, 3, 0, -4, 4},    // negative register
	    {-1, 3, 0, 0, 4},    // negative bus
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.bus << ":" << c.slot << "."
						<< c.func << " reg " << c.reg
						<< " width " << c.width);
		fake::ports.wlog.clear();
		fake::ports.log.clear();
		EXPECT_EQ(pci_cfgregread(c.bus, c.slot, c.func, c.reg, c.width),
			  0xffffffffu);
		pci_cfgregwrite(c.bus, c.slot, c.func, c.reg, 0, c.width);
		EXPECT_TRUE(fake::ports.wlog.empty());
		EXPECT_TRUE(fake::ports.log.empty());
	}
}

// The last bus, slot, function and register each mechanism can address
// are reached, with the address words worked out by hand from the
// mechanisms' layouts.
TEST_F(PciCfg, HighestAddressesAreReached)
{
	struct Case {
		int mech, bus, slot, func, reg, width;
		uint32_t value;
		uint32_t addr; // mechanism 1: the word at 0xcf8
		uint8_t enable, forward; // mechanism 2: 0xcf8 and 0xcfa
		uint16_t port;
	} cases[] = {
	    {1, 255, 31, 7, 0xfc, 4, 0x89abcdef, 0x80fffffc, 0, 0, 0xcfc},
	    {1, 254, 31, 7, 0xff, 1, 0x5a, 0x80fefffc, 0, 0, 0xcff},
	    {1, 0, 0, 7, 0xfe, 2, 0x1234, 0x800007fc, 0, 0, 0xcfe},
	    {1, 128, 16, 4, 0x40, 4, 0x01020304, 0x80808440, 0, 0, 0xcfc},
	    {2, 255, 15, 7, 0xfc, 4, 0x89abcdef, 0, 0xfe, 0xff, 0xcffc},
	    {2, 0, 15, 7, 0xff, 1, 0xa5, 0, 0xfe, 0x00, 0xcfff},
	    {2, 7, 0, 0, 0x02, 2, 0x4321, 0, 0xf0, 0x07, 0xc002},
	};
	for (int mech : {1, 2}) {
		pci_cfgreg_reset();
		space = fake::PciSpace{};
		space.mech = mech;
		space.attach();
		machine();
		for (const auto &c : cases)
			if (c.mech == mech)
				space.add((unsigned)c.bus, (unsigned)c.slot, (unsigned)c.func,
					  0x1111, 0x2222, 0x020000)
				    .put(c.reg, c.value, c.width);
		open_ok();
		ASSERT_EQ(cfgmech, mech);
		for (const auto &c : cases) {
			if (c.mech != mech)
				continue;
			SCOPED_TRACE(testing::Message() << "mechanism " << mech << " " << c.bus
							<< ":" << c.slot << "." << c.func
							<< " reg " << c.reg);
			fake::ports.wlog.clear();
			fake::ports.log.clear();
			EXPECT_EQ(pci_cfgregread(c.bus, c.slot, c.func, c.reg, c.width), c.value);
			pci_cfgregwrite(c.bus, c.slot, c.func, c.reg, c.value ^ 0x1, c.width);
			EXPECT_EQ(space.find((unsigned)c.bus, (unsigned)c.slot, (unsigned)c.func)
				      ->get(c.reg, c.width),
				  c.value ^ 0x1);
			// Byte accesses are in the byte log, wider ones in the wide log.
			bool byte = c.width == 1;
			std::vector<WideOp> wide;
			std::vector<fake::PortOp> bytes;
			for (int write = 0; write < 2; write++) {
				uint32_t v = write ? c.value ^ 0x1 : c.value;
				if (mech == 1)
					wide.push_back({true, 0xcf8, 4, c.addr});
				else
					bytes.insert(bytes.end(), {fake::out(0xcf8, c.enable),
								   fake::out(0xcfa, c.forward)});
				if (byte)
					bytes.push_back({write != 0, c.port, (uint8_t)v});
				else
					wide.push_back({write != 0, c.port, (unsigned)c.width, v});
				if (mech == 1)
					wide.push_back({true, 0xcf8, 4, 0});
				else
					bytes.insert(bytes.end(), {fake::out(0xcf8, 0), fake::out(0xcfa, 0)});
			}
			EXPECT_EQ(fake::ports.wlog, wide);
			EXPECT_EQ(fake::ports.log, bytes);
		}
	}
}

// The device check at the choice of the mechanism: a slot of bus 0 is
// taken as a device only with a real id, a class other than 0 whose
// reserved bits are clear, and a header type of 0 or 1 (the
// multi-function bit aside). Each row is the only device on bus 0.
TEST_F(PciCfg, DeviceCheckDecidesTheMechanism)
{
	struct Row {
		int mech;
		unsigned slot;
		uint32_t id, classcode;
		uint8_t hdr;
		bool chosen;
	} rows[] = {
	    {1, 0, 0x12378086, 0x060000, 0x00, true},
	    {1, 31, 0x12378086, 0x060000, 0x00, true},   // the last slot
	    {1, 5, 0x12378086, 0x060000, 0x80, true},    // multi-function
	    {1, 5, 0x12378086, 0x060400, 0x01, true},    // a bridge's header
	    {1, 5, 0x12378086, 0x078000, 0x00, true},    // subclass 0x80
	    {1, 5, 0x12378086, 0x060001, 0x00, false},   // programming interface
	    {1, 5, 0x12378086, 0x061000, 0x00, false},   // subclass 0x10
	    {1, 5, 0x12378086, 0x080000, 0x00, false},   // class 8
	    {1, 5, 0x12378086, 0x000000, 0x00, false},
	    {1, 5, 0x12378086, 0x060000, 0x02, false},   // header type 2
	    {1, 5, 0x12378086, 0x060000, 0x40, false},
	    {1, 5, 0xfffffffe, 0x060000, 0x00, false},   // no such id
	    {2, 15, 0x12378086, 0x060000, 0x00, true},   // mechanism 2's last slot
	    {2, 0, 0x12378086, 0x060001, 0x00, false},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(testing::Message() << "mechanism " << r.mech << " slot " << r.slot
						<< std::hex << " id " << r.id << " class "
						<< r.classcode << " hdr " << (int)r.hdr);
		pci_cfgreg_reset();
		space = fake::PciSpace{};
		space.mech = r.mech;
		space.attach();
		fake::PciFunc &fn = space.add(0, r.slot, 0, 0, 0, r.classcode, r.hdr);
		fn.put(0, r.id, 4);
		space.conf1 = 0x00001234;
		fake::ports.wlog.clear();
		EXPECT_EQ(pci_cfgregopen(), r.chosen ? 1 : 0);
		EXPECT_EQ(cfgmech, r.chosen ? r.mech : CFGMECH_NONE);
		if (r.mech == 1 && !r.chosen) {
			// A check that found nothing also turns access off.
			auto &log = fake::ports.wlog;
			auto last = std::find_if(log.rbegin(), log.rend(), [](const WideOp &op) {
				return !op.write && op.port >= 0xcfc && op.port <= 0xcff;
			});
			ASSERT_NE(last, log.rend());
			ASSERT_NE(last, log.rbegin());
			EXPECT_EQ(*(last - 1), (WideOp{true, 0xcf8, 4, 0}));
		}
	}
}

// Probing leaves the address port as it found it, and the device check
// turns configuration access off again when it is done.
TEST_F(PciCfg, ProbingRestoresTheAddressPort)
{
	machine();
	space.conf1 = 0x00001234; // whatever the firmware left there
	ASSERT_EQ(pci_cfgregopen(), 1);
	ASSERT_GE(fake::ports.wlog.size(), 4u);
	std::vector<WideOp> start(fake::ports.wlog.begin(), fake::ports.wlog.begin() + 4);
	std::vector<WideOp> want = {{false, 0xcf8, 4, 0x00001234},
				    {true, 0xcf8, 4, 0x80000000},
				    {false, 0xcf8, 4, 0x80000000},
				    {true, 0xcf8, 4, 0x00001234}};
	EXPECT_EQ(start, want);
	// The check found the host bridge at slot 0 and switched access off.
	want = {{false, 0xcf8, 4, 0x00001234}, {true, 0xcf8, 4, 0x80000000},
		{false, 0xcf8, 4, 0x80000000}, {true, 0xcf8, 4, 0x00001234},
		{true, 0xcf8, 4, 0x80000000}, {false, 0xcfc, 4, 0x12378086},
		{true, 0xcf8, 4, 0x80000008}, {false, 0xcfc, 4, 0x06000000},
		{true, 0xcf8, 4, 0x8000000c}, {true, 0xcf8, 4, 0}};
	ASSERT_GE(fake::ports.wlog.size(), want.size());
	EXPECT_EQ(std::vector<WideOp>(fake::ports.wlog.begin(),
				      fake::ports.wlog.begin() + (long)want.size()),
		  want);

	// Mechanism 2: the enable port gets its old value back.
	pci_cfgreg_reset();
	fake::ports.log.clear();
	fake::ports.wlog.clear();
	space = fake::PciSpace{};
	space.mech = 2;
	space.attach();
	machine();
	space.conf2_enable = 0x01;
	ASSERT_EQ(pci_cfgregopen(), 1);
	auto at = std::find(fake::ports.log.begin(), fake::ports.log.end(),
			    fake::out(0xcf8, 0x0e));
	ASSERT_NE(at, fake::ports.log.end());
	ASSERT_LT(at + 2, fake::ports.log.end());
	EXPECT_EQ(at[1], fake::in(0xcf8, 0x0e));
	EXPECT_EQ(at[2], fake::out(0xcf8, 0x01));
	EXPECT_EQ(fake::ports.log.back(), fake::out(0xcfa, 0));

	// An enable port whose high nibble is set means no mechanism 2.
	pci_cfgreg_reset();
	space = fake::PciSpace{};
	space.mech = 2;
	space.attach();
	machine();
	space.conf2_enable = 0x10;
	EXPECT_EQ(pci_cfgregopen(), 0);
}

// A chipset that gives back nothing for the first probe word but keeps
// bit 31 of the second is taken on the second probe.
TEST_F(PciCfg, SecondMechanism1Probe)
{
	machine();
	uint32_t latch = 0;
	fake::ports.model_read = [&](unsigned p, unsigned w) -> uint32_t {
		if (p == 0xcf8 && w == 4)
			return latch == 0x80000000u ? 0 : latch & 0x80fffffcu;
		return space.read(p, w);
	};
	fake::ports.model_write = [&](unsigned p, unsigned w, uint32_t v) {
		if (p == 0xcf8 && w == 4)
			latch = v;
		space.write(p, w, v);
	};
	bootverbose = 1;
	ASSERT_EQ(pci_cfgregopen(), 1);
	EXPECT_EQ(cfgmech, CFGMECH_1);
	EXPECT_NE(fake::console.find("pci_open(1b):\tmode1res=0x80000000 (0xff000001)\n"),
		  std::string::npos);
	EXPECT_EQ(pci_cfgregread(0, 3, 0, PCIR_INTLINE, 1), 11u);
}

TEST_F(PciCfg, InterruptLineRule)
{
	machine();
	open_ok();
	struct {
		uint8_t line;
		uint32_t want;
	} cases[] = {{0, 255}, {0x80, 255}, {0xff, 255}, {11, 11}, {127, 127}};
	for (const auto &c : cases) {
		space.find(0, 3, 0)->put(PCIR_INTLINE, c.line, 1);
		EXPECT_EQ(pci_cfgregread(0, 3, 0, PCIR_INTLINE, 1), c.want)
		    << "line " << (int)c.line;
	}
	// Only the 1-byte read of the register is translated.
	space.find(0, 3, 0)->put(PCIR_INTLINE, 0, 1);
	EXPECT_EQ(pci_cfgregread(0, 3, 0, PCIR_INTLINE, 2), 0x0100u);
}

// A BIOS whose PCI service answers "PCI " with a version.
static void pci_bios(uint16_t version)
{
	PCIbios.ventry = 0xf1000;
	fake::bios32_answer = [version](struct bios_regs *r, uint32_t) {
		if ((r->eax & 0xffff) != 0xb101)
			return 1;
		r->edx = 0x20494350;
		r->ebx = version;
		return 0;
	};
}

static void put_pir(uint32_t pa)
{
	// The smallest valid table: a header and one entry, summing to 0.
	uint8_t t[48] = {'$', 'P', 'I', 'R', 0, 1, 48, 0};
	t[32 + 2] = 0x60;
	t[32 + 3] = 0x00;
	t[32 + 4] = 0x0e;
	uint8_t sum = 0;
	for (uint8_t b : t)
		sum += b;
	t[31] = (uint8_t)-sum;
	fake::lowmem_put(pa, t, sizeof(t));
}

TEST_F(PciCfg, BiosVersionOpensPir)
{
	struct {
		uint16_t version;
		bool opened;
	} cases[] = {{0x210, true}, {0x200, false}, {0x20f, false}};
	for (const auto &c : cases) {
		SetUp();
		machine();
		put_pir(0xf5000);
		pci_bios(c.version);
		bootverbose = 1;
		ASSERT_EQ(pci_cfgregopen(), 1);
		EXPECT_EQ(pci_route_table != nullptr, c.opened)
		    << std::hex << c.version;
		char line[64];
		snprintf(line, sizeof(line), "pcibios: BIOS version %x.%02x\n",
			 c.version >> 8, c.version & 0xff);
		EXPECT_NE(fake::console.find(line), std::string::npos);
	}
}

// The choice is made once: a later open answers 1 without touching a
// port. The BIOS version line is printed only for a version, and only
// when booting verbosely.
TEST_F(PciCfg, OpenedOnceAndQuietUnlessVerbose)
{
	struct {
		uint16_t version; // 0: no PCI BIOS
		int verbose;
		bool line;
	} cases[] = {{0x210, 1, true}, {0x210, 0, false}, {0, 1, false}};
	for (const auto &c : cases) {
		SetUp();
		machine();
		if (c.version != 0)
			pci_bios(c.version);
		bootverbose = c.verbose;
		fake::console.clear();
		ASSERT_EQ(pci_cfgregopen(), 1);
		EXPECT_EQ(fake::console.find("pcibios: BIOS version") != std::string::npos, c.line)
		    << std::hex << c.version << " verbose " << c.verbose;
		if (!c.verbose)
			EXPECT_EQ(fake::console, "");
		fake::ports.log.clear();
		fake::ports.wlog.clear();
		EXPECT_EQ(pci_cfgregopen(), 1);
		EXPECT_TRUE(fake::ports.log.empty());
		EXPECT_TRUE(fake::ports.wlog.empty());
	}
}

TEST_F(PciCfg, BiosWithoutSignatureGivesVersion0)
{
	machine();
	PCIbios.ventry = 0xf1000;
	fake::bios32_answer = [](struct bios_regs *r, uint32_t) {
		r->edx = 0x12345678;
		r->ebx = 0x210;
		return 0;
	};
	bootverbose = 1;
	EXPECT_EQ(pcibios_get_version(), 0);
	EXPECT_NE(fake::console.find("pcibios: BIOS_PRESENT didn't return 'PCI ' "
				     "in edx\n"),
		  std::string::npos);
	fake::bios32_answer = nullptr; // carry set
	EXPECT_EQ(pcibios_get_version(), 0);
	EXPECT_NE(fake::console.find("pcibios: BIOS_PRESENT call failed\n"),
		  std::string::npos);
	PCIbios.ventry = 0;
	EXPECT_EQ(pcibios_get_version(), 0);
	EXPECT_NE(fake::console.find("pcibios: No call entry point\n"),
		  std::string::npos);
}

class PciCfgMmio : public PciCfg {
protected:
	void SetUp() override
	{
		PciCfg::SetUp();
		// A 945-class controller whose register 0x48 holds the base.
		space.add(0, 0, 0, 0x8086, 0x2580, 0x060000).put(0x48, 0xe0000000, 4);
		fake::pcie.space = &space;
		fake::pcie.base = 0xe0000000;
		open_ok();
	}
};

TEST_F(PciCfgMmio, SwitchesToMemoryMappedAccess)
{
	EXPECT_EQ(cfgmech, CFGMECH_PCIE);
	EXPECT_EQ(pciebar, 0xe0000000u);
	space.add(3, 4, 5, 0xaaaa, 0xbbbb, 0x020000).put(0x104, 0x11223344, 4);
	EXPECT_EQ(pci_cfgregread(3, 4, 5, 0x104, 4), 0x11223344u);
	EXPECT_EQ(pci_cfgregread(3, 4, 5, 0x106, 2), 0x1122u);
	EXPECT_EQ(fake::pcie.mapped.begin()->second,
		  0xe0000000u | 3 << 20 | 4 << 15 | 5 << 12);
	EXPECT_TRUE(fake::ports.wlog.empty()); // no port access any more

	// Writes go to the mapped space too, on the last slot as well.
	space.add(0, 31, 7, 0xaaaa, 0xcccc, 0x020000);
	pci_cfgregwrite(3, 4, 5, 0x104, 0x55667788, 4);
	pci_cfgregwrite(0, 31, 7, 0x40, 0xa5, 1);
	EXPECT_EQ(pci_cfgregread(3, 4, 5, 0x104, 4), 0x55667788u);
	EXPECT_EQ(pci_cfgregread(0, 31, 7, 0x40, 1), 0xa5u);
	EXPECT_EQ(pci_cfgregread(0, 31, 7, 0, 2), 0xaaaau);
}

// The other controller keeps the base's top 16 bits in its register 0xce.
TEST_F(PciCfg, SecondControllerGivesTheBaseInRegister0xce)
{
	space.add(0, 0, 0, 0x8086, 0x3590, 0x060000).put(0xce, 0xe000, 2);
	space.find(0, 0, 0)->put(0xcc, 0x1111, 2);
	space.find(0, 0, 0)->put(0xd0, 0x2222, 2);
	space.add(2, 1, 3, 0xaaaa, 0xbbbb, 0x020000).put(0x40, 0x76543210, 4);
	fake::pcie.space = &space;
	fake::pcie.base = 0xe0000000;
	open_ok();
	EXPECT_EQ(cfgmech, CFGMECH_PCIE);
	EXPECT_EQ(pciebar, 0xe0000000u);
	EXPECT_EQ(pci_cfgregread(2, 1, 3, 0x40, 4), 0x76543210u);
	EXPECT_TRUE(fake::ports.wlog.empty());
}

TEST_F(PciCfgMmio, NinthDeviceReusesFirstWindow)
{
	for (int slot = 0; slot < 9; slot++)
		space.add(1, (unsigned)slot, 0, 0x1000, (uint16_t)slot, 0x020000);
	for (int slot = 0; slot < 9; slot++)
		EXPECT_EQ(pci_cfgregread(1, slot, 0, 2, 2), (uint32_t)slot);
	ASSERT_EQ(fake::pcie.kenter_va.size(), 9u);
	EXPECT_EQ(fake::pcie.kenter_va[8], fake::pcie.kenter_va[0]);
	EXPECT_EQ(fake::pcie.kremoves, 1);
	// Devices 1 to 8 are still mapped: no new mapping for them.
	for (int slot = 1; slot < 9; slot++)
		pci_cfgregread(1, slot, 0, 0, 4);
	EXPECT_EQ(fake::pcie.kenters, 9);
}

TEST_F(PciCfgMmio, CheckedLikeThePortPath)
{
	space.add(0, 1, 0, 0x1000, 0x1, 0x020000);
	int before = fake::pcie.kenters;
	// Would cross into the next page: refused before mapping.
	EXPECT_EQ(pci_cfgregread(0, 1, 0, 0xffe, 4), 0xffffffffu);
	EXPECT_EQ(pci_cfgregread(0, 1, 0, 0x1000, 1), 0xffffffffu);
	EXPECT_EQ(pci_cfgregread(0, 32, 0, 0, 4), 0xffffffffu);
	EXPECT_EQ(pci_cfgregread(0, 1, 8, 0, 4), 0xffffffffu);
	EXPECT_EQ(pci_cfgregread(0, 1, 0, -4, 4), 0xffffffffu);
	pci_cfgregwrite(0, 1, 0, 0xffe, 0, 4);
	EXPECT_EQ(fake::pcie.kenters, before);
	EXPECT_THROW(pci_cfgregread(0, 1, 0, 0, 3), fake::Panic);
	// The last register of the page is still reachable.
	space.find(0, 1, 0)->put(0xffc, 0xcafe, 4);
	EXPECT_EQ(pci_cfgregread(0, 1, 0, 0xffc, 4), 0xcafeu);
}

} // namespace
