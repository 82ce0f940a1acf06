// The chipset table and the memory controllers' ECC set-ups and NMI-time
// checkers against a configuration-space model of each chipset: what the
// set-up turns on (and leaves alone), and what each checker reports,
// counts and clears for a multi-bit error.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fake_pci.h"
#include "fake_ports.h"
#include "fakes.h"
#include "kern_fixture.h"

#include "sys/kernel.h"
#include "sys/systm.h"
#include "i386/include/bios.h"
#include "i386/include/pci_cfgreg.h"
#include "i386/include/pci_ecc.h"

extern "C" void pci_cfgreg_reset(void);
extern "C" {
extern char qvt_re_eccmbe_buf[160];
extern int qvt_re_eccmbe_nmi;
}

namespace {

class PciEcc : public ::testing::Test {
protected:
	fake::PciSpace space;
	void SetUp() override
	{
		kfix::enter();
		fake::reset();
		fake::ports.clear();
		pci_cfgreg_reset();
		PCIbios.ventry = 0;
		bootverbose = 0;
		space.attach();
		ecc_mbe_check = nullptr;
		qvt_re_eccmbecount = 0;
		qvt_re_eccmbe_nmi = 0;
		fake::ports.latch[0x61] = 0x04; // NMI on SERR# masked
	}
	void TearDown() override
	{
		fake::ports.clear();
		pci_cfgreg_reset();
		ecc_mbe_check = nullptr;
		qvt_re_eccmbe_nmi = 0;
		kfix::leave();
	}
	fake::PciFunc &mc(uint16_t device, unsigned slot = 0, unsigned func = 0)
	{
		fake::PciFunc &f = space.add(0, slot, func, 0x8086, device, 0x060000);
		if (space.funcs.size() == 1) {
			EXPECT_EQ(pci_cfgregopen(), 1);
		}
		return f;
	}
	const char *identify(uint16_t device, uint16_t vendor = 0x8086,
			     unsigned slot = 0, unsigned func = 0,
			     uint8_t *busnum = nullptr)
	{
		uint8_t b;
		return legacy_pcib_is_host_bridge(0, (int)slot, (int)func,
						  (uint32_t)device << 16 | vendor, 6,
						  0, busnum ? busnum : &b);
	}
};

TEST_F(PciEcc, Intel440BxWithAndWithoutAgp)
{
	mc(0x7190);
	EXPECT_STREQ(identify(0x7190), "Intel 82443BX (440 BX) host to PCI bridge");
	EXPECT_EQ(ecc_mbe_check, nullptr);

	fake::PciFunc &f = mc(0x7192, 1);
	f.put(0x50, 2u << 7, 4); // NBXCFG: ECC mode
	f.put(0x04, 0x0006, 2);
	EXPECT_STREQ(identify(0x7192, 0x8086, 1),
		     "Intel 82443BX host to PCI bridge (AGP disabled)");
	EXPECT_EQ(ecc_mbe_check, intel82443bx_check);
	EXPECT_EQ(slot_save, 1);
	EXPECT_EQ(f.get(0x90, 1) & 0x2, 0x2u);     // MBE reporting on
	EXPECT_EQ(f.get(0x04, 2) & 0x100, 0x100u); // SERR# enabled
	EXPECT_EQ(fake::ports.latch[0x61] & 0x04, 0); // NMI on SERR# unmasked
	EXPECT_NE(fake::console.find("DRAM Data Integrity Mode: ECC Mode\n"),
		  std::string::npos);

	// A multi-bit error in row 3.
	f.put(0x91, 0x10 | 3 << 5, 1);
	f.put(0x80, 0x12345678, 4);
	ecc_mbe_check();
	EXPECT_STREQ(qvt_re_eccmbe_buf,
		     "\nECC: MBE detected in DRAM row 3, memory block 0x12345000\n");
	EXPECT_EQ(qvt_re_eccmbe_nmi, 1);
	EXPECT_EQ(qvt_re_eccmbecount, 1);
	EXPECT_EQ(f.get(0x91, 1), 0x11u); // the status written back
	EXPECT_EQ(f.get(0x80, 1), 0x03u);
	// Identification clears the report buffer.
	identify(0x7190);
	EXPECT_EQ(qvt_re_eccmbe_buf[0], 0);
}

TEST_F(PciEcc, Intel82845NonEccLeavesErrcmd)
{
	fake::PciFunc &f = mc(0x1a30);
	f.put(0x7c, 0, 4);          // DRC: non-ECC
	f.put(0xcc, 0x0003, 2);     // SMI on single and multi-bit errors
	EXPECT_STREQ(identify(0x1a30), "Intel 82845 Memory Controller Hub (MCH) for DDR");
	EXPECT_EQ(ecc_mbe_check, intel82845_check);
	EXPECT_EQ(f.get(0xcc, 2), 0x0001u);         // SMI on MBE off
	EXPECT_EQ(f.get(0x04, 2) & 0x100, 0x100u);
	EXPECT_EQ(f.get(0xca, 1) & 0x2, 0u);        // ERRCMD untouched
	// ECC mode: ERRCMD gets its MBE bit.
	f.put(0x7c, 2u << 20, 4);
	identify(0x1a30);
	EXPECT_EQ(f.get(0xca, 1) & 0x2, 0x2u);

	f.put(0xc8, 0x0002, 2);
	f.put(0x80, 0x00000100, 4);
	ecc_mbe_check();
	EXPECT_STREQ(qvt_re_eccmbe_buf, "\nECC: MBE detected at address 0x1000 memory\n");
	EXPECT_EQ(qvt_re_eccmbecount, 1);
	// No error: the log line only.
	qvt_re_eccmbe_nmi = 0;
	f.put(0xc8, 0, 2);
	ecc_mbe_check();
	EXPECT_EQ(qvt_re_eccmbe_nmi, 0);
	EXPECT_EQ(qvt_re_eccmbecount, 1);
}

TEST_F(PciEcc, E7221LikeThe82845WithoutModeOrErrcmd)
{
	fake::PciFunc &f = mc(0x2588);
	f.put(0x7c, 2u << 20, 4);   // a DRC it must not read as a mode
	f.put(0xcc, 0x0002, 2);
	bootverbose = 1;
	EXPECT_STREQ(identify(0x2588), "Intel E7221 Memory Controller Hub (MCH) for DDR2");
	EXPECT_EQ(ecc_mbe_check, intelE7221_check);
	EXPECT_EQ(f.get(0xcc, 2), 0u);
	EXPECT_EQ(f.get(0xca, 1) & 0x2, 0u); // ERRCMD untouched
	EXPECT_NE(fake::console.find("ERRCMD 0x 0 DRC 0x0 SMICMD 0x2\n"), std::string::npos);
	EXPECT_NE(fake::console.find("DEAP"), std::string::npos);
	EXPECT_EQ(fake::console.find("DRAM Data Integrity Mode"), std::string::npos);
	f.put(0xc8, 0x0002, 2);
	f.put(0x80, 0x2, 4);
	ecc_mbe_check();
	EXPECT_STREQ(qvt_re_eccmbe_buf, "\nECC: MBE detected at address 0x20 memory\n");
}

TEST_F(PciEcc, E7501ErrorFunctionCountsBoth)
{
	mc(0x254c);
	fake::PciFunc &f = mc(0x2541, 0, 1);
	EXPECT_EQ(identify(0x2541, 0x8086, 0, 1), nullptr);
	EXPECT_EQ(ecc_mbe_check, intel2541_check);
	f.put(0x80, 0x02, 1);
	f.put(0x82, 0x02, 1);
	f.put(0xb0, 0x00040000, 4);
	ecc_mbe_check();
	EXPECT_STREQ(qvt_re_eccmbe_buf,
		     "\nECC: Multiple MBE detected, one address is 0x1000000 memory\n");
	EXPECT_EQ(qvt_re_eccmbecount, 2);
	// Only the first register: a single error.
	f.put(0x80, 0x02, 1);
	f.put(0x82, 0x00, 1);
	ecc_mbe_check();
	EXPECT_STREQ(qvt_re_eccmbe_buf,
		     "\nECC: Single MBE detected at address 0x1000000 memory\n");
	EXPECT_EQ(qvt_re_eccmbecount, 3);
}

TEST_F(PciEcc, E7320ErrorFunctionMask)
{
	mc(0x3592);
	fake::PciFunc &f = mc(0x3593, 0, 1);
	f.put(0x8a, 0x01, 1); // SMI on memory error
	identify(0x3593, 0x8086, 0, 1);
	EXPECT_EQ(ecc_mbe_check, intel3593_check);
	EXPECT_EQ(f.get(0x8c, 1) & 0x2, 0x2u);
	EXPECT_EQ(f.get(0x8a, 1), 0u);
	f.put(0x82, 0x0200, 2);
	f.put(0xa4, 0x100, 4);
	ecc_mbe_check();
	EXPECT_STREQ(qvt_re_eccmbe_buf,
		     "\nECC: Single MBE detected at address 0x1000 memory\n");
	EXPECT_EQ(f.get(0x82, 2), 0x0200u); // the masked value written back
}

TEST_F(PciEcc, ServerWorksBusNumbers)
{
	fake::PciFunc &f = mc(0x0009);
	space.find(0, 0, 0)->put(0, 0x1166, 2);
	uint8_t bus = 0;
	f.put(0x44, 1, 1);
	EXPECT_STREQ(identify(0x0009, 0x1166, 0, 0, &bus),
		     "ServerWorks NB6635 3.0LE host to PCI bridge");
	EXPECT_EQ(bus, 1);
	EXPECT_EQ(ecc_mbe_check, nullptr);
	f.put(0x44, 0, 1);
	f.put(0xe0, 0x04, 1);
	f.put(0x92, 0x0001, 2);
	identify(0x0009, 0x1166, 0, 0, &bus);
	EXPECT_EQ(ecc_mbe_check, serverworksle_check);
	EXPECT_NE(fake::console.find("DRAM Data Integrity Mode: ECC Mode with h/w "
				     "scrubbing\n"),
		  std::string::npos);
	f.put(0x47, 0x04, 1);
	f.put(0x94, 5u << 29 | 0x123u << 15 | 0x45, 4);
	ecc_mbe_check();
	EXPECT_STREQ(qvt_re_eccmbe_buf, "\nECC: MBE detected in DRAM row 5, row address "
					"0x45 ,column address 0x123\n");
	EXPECT_EQ(f.get(0x47, 1), 0x06u);
}

TEST_F(PciEcc, GenericAndUnknownRows)
{
	mc(0x1237);
	uint8_t bus = 9;
	EXPECT_STREQ(legacy_pcib_is_host_bridge(0, 0, 0, 0x12378086, 6, 0, &bus),
		     "Host to PCI bridge");
	EXPECT_EQ(bus, 0);
	EXPECT_EQ(legacy_pcib_is_host_bridge(0, 0, 0, 0x70008086, 6, 1, &bus), nullptr);
	EXPECT_STREQ(legacy_pcib_is_host_bridge(3, 0, 0, 0x12258086, 6, 0, &bus),
		     "Intel 824?? host to PCI bridge");
	EXPECT_EQ(bus, 3);
}

// Every row of the chipset table, typed again from the bridge list: the
// description, and the register (with its value plus any offset) the bus
// number comes from. A memory controller sits at 0:0.0 with register
// 0x44 = 5, 0x4a = 6 and 0xc8 = 7 so that each source is told apart.
TEST_F(PciEcc, ChipsetTableAgainstTranscription)
{
	static const struct Row {
		uint32_t id;  // device << 16 | vendor
		const char *desc;
		int bus;      // -1: the bus being scanned (0 here)
	} rows[] = {
	    {0x12258086, "Intel 824?? host to PCI bridge", -1},
	    {0x84c48086, "Intel 82454KX/GX (Orion) host to PCI bridge", 6},
	    {0x71808086, "Intel 82443LX (440 LX) host to PCI bridge", 0},
	    {0x71908086, "Intel 82443BX (440 BX) host to PCI bridge", 0},
	    {0x71928086, "Intel 82443BX host to PCI bridge (AGP disabled)", 0},
	    {0x71948086, "Intel 82443MX host to PCI bridge", 0},
	    {0x71a08086, "Intel 82443GX host to PCI bridge", 0},
	    {0x71a18086, "Intel 82443GX host to AGP bridge", 0},
	    {0x71a28086, "Intel 82443GX host to PCI bridge (AGP disabled)", 0},
	    {0x71208086, "Intel 82810 (i810 GMCH) Host To Hub bridge", 0},
	    {0x71228086, "Intel 82810-DC100 (i810-DC100 GMCH) Host To Hub bridge", 0},
	    {0x71248086, "Intel 82810E (i810E GMCH) Host To Hub bridge", 0},
	    {0x11308086, "Intel 82815 (i815 GMCH) Host To Hub bridge", 0},
	    {0x1a308086, "Intel 82845 Memory Controller Hub (MCH) for DDR", 0},
	    {0x1a318086, "Intel 82845 Host to AGP bridge", 0},
	    {0x25608086, "Intel 845GL Graphics and Memory Controller Hub", 0},
	    {0x25628086, "Intel 845GL Host to AGP bridge", 0},
	    {0x25888086, "Intel E7221 Memory Controller Hub (MCH) for DDR2", 0},
	    {0x254c8086, "Intel E7501 (MCH D0:F0) Host to PCI bridge", 0},
	    {0x25418086, nullptr, 0},
	    {0x25438086, "Intel E7501 (MCH D2:F0) Hub Interface_B PCI to PCI bridge", 0},
	    {0x35928086, "Intel E7320 (MCH D0:F0) Host to PCI bridge", 0},
	    {0x35938086, nullptr, 0},
	    {0x84ca8086, nullptr, 0},
	    {0x30001022, "AMD Elan SC520 host to PCI bridge", 0},
	    {0x70061022, "AMD-751 host to PCI bridge", 0},
	    {0x700e1022, "AMD-761 host to PCI bridge", 0},
	    {0x00011039, "SiS 5591 host to AGP bridge", 0},
	    {0x04061039, "SiS 85c501", 0},
	    {0x04961039, "SiS 85c496", 0},
	    {0x06011039, "SiS 85c601", 0},
	    {0x55911039, "SiS 5591 host to PCI bridge", 0},
	    {0x00051004, "VLSI 82C592 Host to PCI bridge", 0},
	    {0x05981106, "VIA 82C598MVP (Apollo MVP3) host bridge", 0},
	    {0x154110b9, "AcerLabs M1541 (Aladdin-V) PCI host bridge", 0},
	    {0xc7011045, "OPTi 82C700 host to PCI bridge", 0},
	    {0xc8221045, "OPTi 82C822 host to PCI Bridge", 0},
	    {0x884910e0, "Integrated Micro Solutions VL Bridge", 0},
	    {0x00051166, "ServerWorks NB6536 2.0HE host to PCI bridge", 5},
	    {0x00061166, "ServerWorks host to PCI bridge", 5},
	    {0x00081166, "ServerWorks host to PCI bridge", 5},
	    {0x02011166, "ServerWorks host to PCI bridge", 5},
	    {0x010f1014, "ServerWorks host to PCI bridge", 5},
	    {0x00091166, "ServerWorks NB6635 3.0LE host to PCI bridge", 5},
	    {0x00101166, "ServerWorks CIOB30 host to PCI bridge", 5},
	    {0x00111166, "ServerWorks CMIC-HE host to PCI-X bridge", 5},
	    {0x03021014, "ServerWorks CMIC-HE host to PCI-X bridge", 5},
	    {0x00171166, "ServerWorks host to PCI bridge(unknown chipset)", 5},
	    {0x01011166, "ServerWorks host to PCI bridge(unknown chipset)", 5},
	    {0x60100e11, "Compaq/HP Model 6010 HotPlug PCI Bridge", 7},
	};
	fake::PciFunc &f = mc(0x1237);
	f.put(0x44, 5, 1);
	f.put(0x4a, 6, 1);
	f.put(0xc8, 7, 1);
	for (const Row &r : rows) {
		SCOPED_TRACE(testing::Message() << std::hex << "id 0x" << r.id);
		// The function answers with the id the row names.
		f.put(0, r.id, 4);
		uint8_t bus = 99;
		const char *desc = legacy_pcib_is_host_bridge(0, 0, 0, r.id, 6, 0, &bus);
		if (r.desc == nullptr)
			EXPECT_EQ(desc, nullptr);
		else
			EXPECT_STREQ(desc, r.desc);
		EXPECT_EQ(bus, r.bus < 0 ? 0 : r.bus);
		// The register values stay the test's: set-ups only touch others.
		f.put(0x44, 5, 1);
		f.put(0x4a, 6, 1);
		f.put(0xc8, 7, 1);
	}
	// The 82454NX expansion bridges: named by slot after the memory
	// controller gave their bus numbers (0xd0, 0xd1 + 1, 0xd3, 0xd4 + 1).
	f.put(0xd0, 0x10, 1);
	f.put(0xd1, 0x20, 1);
	f.put(0xd3, 0x30, 1);
	f.put(0xd4, 0x40, 1);
	uint8_t bus = 99;
	EXPECT_EQ(legacy_pcib_is_host_bridge(0, 0, 0, 0x84ca8086, 6, 0, &bus), nullptr);
	static const struct {
		int slot;
		const char *desc;
		int bus;
	} pxb[] = {{0x12, "Intel 82454NX PXB#0, Bus#A", 0x10},
		   {0x13, "Intel 82454NX PXB#0, Bus#B", 0x21},
		   {0x14, "Intel 82454NX PXB#1, Bus#A", 0x30},
		   {0x15, "Intel 82454NX PXB#1, Bus#B", 0x41},
		   {0x16, nullptr, 0}};
	for (const auto &p : pxb) {
		SCOPED_TRACE(p.slot);
		bus = 99;
		const char *desc = legacy_pcib_is_host_bridge(0, p.slot, 0, 0x84cb8086, 6, 0, &bus);
		if (p.desc == nullptr)
			EXPECT_EQ(desc, nullptr);
		else
			EXPECT_STREQ(desc, p.desc);
		EXPECT_EQ(bus, p.bus);
	}
	// Unknown ids: by class and subclass only.
	EXPECT_STREQ(legacy_pcib_is_host_bridge(0, 0, 0, 0x12341234, 6, 0, &bus),
		     "Host to PCI bridge");
	EXPECT_EQ(legacy_pcib_is_host_bridge(0, 0, 0, 0x12341234, 6, 4, &bus), nullptr);
	EXPECT_EQ(legacy_pcib_is_host_bridge(0, 0, 0, 0x12341234, 3, 0, &bus), nullptr);
}

} // namespace
