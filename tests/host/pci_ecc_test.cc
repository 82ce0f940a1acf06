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

} // namespace
