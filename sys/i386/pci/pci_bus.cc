// Host-PCI bridges: found by scanning configuration space, named from the
// chipset table, one "pcib" per PCI bus root below legacy with its "pci"
// child; the memory controllers' multi-bit ECC reporting and the NMI-time
// checkers; the quiet drivers for host bridges, the E7501 error function
// and the PnP "PCI Bus" node.

#include "sys/types.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/rman.h"
#include "sys/systm.h"
#include "i386/include/cpufunc.h"
#include "i386/include/pci_cfgreg.h"
#include "i386/include/pci_ecc.h"
#include "dev/pci/pcib_private.h"
#include "isa/isavar.h"

extern "C" {
// ecc_report fills this text and legacy_pcib_is_host_bridge zeroes it at the start of each call.
// Its 160 bytes bound the message; vsnprintf cuts longer text and still terminates it.
extern char qvt_re_eccmbe_buf[160];
extern int qvt_re_eccmbe_nmi;
// Running total kept by the checkers. The 82443, 82845, E7221 and ServerWorks ones add 1 per call
// that finds an error; the first/next-error ones can add 2.
int qvt_re_eccmbecount;
// Checker for the memory controller that was found. It stays null until ecc_install runs, and a
// later matching controller replaces an earlier one, so a single checker is active at a time.
void (*ecc_mbe_check)(void);
// Configuration address behind rd and wr. There is one set for the whole kernel, shared by the
// set-up routines and the installed checker, so changing it redirects both.
int bus_save, slot_save, func_save;
// Lower bound that legacy_pcib_alloc_resource gives to memory requests that accept any address.
// The tunable can replace the default from the boot environment.
u_long legacy_host_mem_start = 0x80000000;
TUNABLE_ULONG("hw.pci.host_mem_start", &legacy_host_mem_start);
}

// Indexed by slot minus 0x12. The entries are zero until the HB_PXB_REC function has been visited,
// so that function must come up in the scan before slots 0x12 to 0x15.
static int pxb[4]; // 82454NX PXB#0 bus A, B, PXB#1 bus A, B

// The index is the two-bit mode value that the set-up routines take from chipset registers, so the
// order of the strings is fixed by the hardware. Some callers pick an entry by constant index.
static const char *const dram_mode[] = {"Non-ECC", "EC-only", "ECC Mode",
					"ECC Mode with h/w scrubbing"};
static const char *const mem_type_82443[] = {"BANK_EDO", "BANK_SDR",
					     "BANK_RDR", "BANK_RESERVED"};

// Must run before the first rd or wr for a controller; ecc_install does it for the set-up
// routines.
static void cfg_save(int bus, int slot, int func)
{
	bus_save = bus;
	slot_save = slot;
	func_save = func;
}

static uint32_t rd(int reg, int w)
{
	return pci_cfgregread(bus_save, slot_save, func_save, reg, w);
}

static void wr(int reg, uint32_t v, int w)
{
	pci_cfgregwrite(bus_save, slot_save, func_save, reg, v, w);
}

// One multi-bit error found: count it, keep the report for the panic.
static void ecc_report(const char *fmt, ...) __printflike(1, 2);
static void ecc_report(const char *fmt, ...)
{
	// The text is finished before the flag is raised, so code that sees qvt_re_eccmbe_nmi set
	// finds a complete message in the buffer. A second report overwrites the first.
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(qvt_re_eccmbe_buf, sizeof(qvt_re_eccmbe_buf), fmt, ap);
	va_end(ap);
	qvt_re_eccmbe_nmi = 1;
	kern_log(LOG_CRIT, "%s", qvt_re_eccmbe_buf);
}

static const char no_mbe[] = "\nECC: Error status register doesn't indicate MBE\n";

extern "C" void intel82443bx_check(void)
{
	uint8_t errsts = (uint8_t)rd(0x91, 1);
	// Bit 4 marks a multi-bit error and bits 5 to 7 hold the row. A status of 0x50 has bit 4 set
	// and gives row 0x50 >> 5 = 2. The address register is cut to a 4 KB block by dropping its low
	// 12 bits.
	if (errsts & 0x10) {
		qvt_re_eccmbecount++;
		ecc_report("\nECC: MBE detected in DRAM row %d, memory block 0x%x\n",
			   (errsts >> 5) & 7, rd(0x80, 4) & ~0xfffu);
		// These writes acknowledge the error to the chip, so they come after the row and address
		// have been read for the report.
		wr(0x91, 0x11, 1);
		wr(0x80, 3, 1);
	} else {
		kern_log(LOG_CRIT, "%s", no_mbe);
	}
}

// The 82845 and the E7221 share the error status layout.
static void intel_errsts_check(void)
{
	uint16_t errsts = (uint16_t)rd(0xc8, 2);
	// Bit 1 is the multi-bit flag here, the same bit position that intel_mch_setup turns on in the
	// error command register.
	if (errsts & 0x2) {
		qvt_re_eccmbecount++;
		ecc_report("\nECC: MBE detected at address 0x%x memory\n",
			   (rd(0x80, 4) >> 1) << 5);
		wr(0xc8, errsts | 0x2, 2);
	} else {
		kern_log(LOG_CRIT, "%s", no_mbe);
	}
}

extern "C" void intel82845_check(void) { intel_errsts_check(); }
extern "C" void intelE7221_check(void) { intel_errsts_check(); }

extern "C" void serverworksle_check(void)
{
	uint8_t errsts = (uint8_t)rd(0x47, 1);
	if (errsts & 0x4) {
		// One 32-bit register packs the location: 15 bits of row address, 14 bits of column
		// address, then 3 bits of DRAM row. For example 0x40018005 splits into DRAM row 2, row
		// address 0x5 and column address 0x3.
		uint32_t mesr = rd(0x94, 4);
		qvt_re_eccmbecount++;
		ecc_report("\nECC: MBE detected in DRAM row %d, row address 0x%x "
			   ",column address 0x%x\n",
			   mesr >> 29, mesr & 0x7fff, (mesr >> 15) & 0x3fff);
		wr(0x47, 6, 1);
	} else {
		kern_log(LOG_CRIT, "%s", no_mbe);
	}
}

// First- and next-error registers: each set bit is one error, cleared by
// writing its mask back.
static void intel_ferr_nerr_check(int width, uint32_t mask, int addr_reg,
				  int shift)
{
	// Counts registers with a masked bit, not single bits: 0x202 in one register adds 1. The
	// result is therefore 0, 1 or 2, and 2 selects the "Multiple MBE" wording.
	int errors = 0;
	static const int regs[] = {0x80, 0x82};
	for (int reg : regs) {
		uint32_t v = rd(reg, width);
		if (v & mask) {
			errors++;
			// Just the masked bits that were seen set are written as ones, so other errors latched
			// in the same register are not acknowledged unread.
			wr(reg, width == 1 ? mask : (v & mask), width);
		}
	}
	// With nothing latched this returns silently, whereas the other checkers log no_mbe.
	if (errors == 0)
		return;
	qvt_re_eccmbecount += errors;
	// The register holds the address in units of 1 << shift bytes. With shift 6 a value of 0x1000
	// is reported as 0x40000, with shift 4 as 0x10000.
	uint32_t addr = rd(addr_reg, 4) << shift;
	if (errors == 1)
		ecc_report("\nECC: Single MBE detected at address 0x%x memory\n",
			   addr);
	else
		ecc_report("\nECC: Multiple MBE detected, one address is 0x%x "
			   "memory\n",
			   addr);
}

// The two controllers differ in register width, error mask, address register and address unit; the
// procedure is the same. The 0x202 mask takes in one flag in each byte of the 16-bit register.
extern "C" void intel2541_check(void) { intel_ferr_nerr_check(1, 0x2, 0xb0, 6); }
extern "C" void intel3593_check(void) { intel_ferr_nerr_check(2, 0x202, 0xa4, 4); }

// The address is saved before the checker is published, because an NMI may call the checker at
// once and it reads through bus_save, slot_save and func_save. The set-up routines call this first
// for the same reason: their own rd and wr depend on it.
static void ecc_install(int bus, int slot, int func, void (*check)(void))
{
	cfg_save(bus, slot, func);
	ecc_mbe_check = check;
}

// NMI on SERR# through port 0x61 bit 2 (set means masked).
static void nmi_serr_enable(const char *found, const char *now)
{
	// Nothing is written when the mask bit is already clear. Otherwise the port is read back, so
	// the "now" message appears only if the change took hold. Both format strings must take
	// exactly one integer.
	uint8_t v = inb(0x61);
	if ((v & 0x04) == 0)
		return;
	if (bootverbose)
		printf(found, v);
	outb(0x61, v & ~0x04);
	v = inb(0x61);
	if (bootverbose && (v & 0x04) == 0)
		printf(now, v);
}

// Takes the command register value the caller has already read and sets bit 8, SERR# Enable,
// keeping the other bits. It writes through wr, so ecc_install must have run for this function.
static void serr_enable(uint16_t cmd, const char *found, const char *now)
{
	if (cmd & 0x100)
		return;
	if (bootverbose)
		printf(found, cmd);
	wr(0x04, cmd | 0x100, 2);
	cmd = (uint16_t)rd(0x04, 2);
	if (bootverbose && (cmd & 0x100))
		printf(now, cmd);
}

// Reporting needs the whole chain: the chip must flag multi-bit errors (ERRCMD bit 1), its command
// register must allow SERR#, and port 0x61 must let SERR# raise an NMI. Each link is changed only
// if it is found off.
static void intel82443_setup(int bus, int slot, int func)
{
	ecc_install(bus, slot, func, intel82443bx_check);
	uint32_t nbxcfg = rd(0x50, 4);
	uint8_t dramc = (uint8_t)rd(0x57, 1);
	uint8_t errcmd = (uint8_t)rd(0x90, 1);
	uint16_t cmd = (uint16_t)rd(0x04, 2);
	if (bootverbose) {
		uint8_t errsts = (uint8_t)rd(0x91, 1);
		uint32_t eap = rd(0x80, 4);
		printf("Memory type = %s ERRCMD 0x%2x NBXCFG 0x%x\n",
		       mem_type_82443[(dramc >> 3) & 3], errcmd, nbxcfg);
		printf("ERRSTS 0x%2x EAP 0x%x\n", errsts, eap);
		// Row boundaries are in units of 8 MB, hence the shift by 23: a register value of 0x10
		// prints as 0x8000000, or 128 MB. Bits 24 to 31 of NBXCFG are per-row flags where a set
		// bit means ECC is off.
		for (int row = 0; row < 8; row++)
			printf("Bank %d endaddr 0x%lx ecc %s\n", row,
			       (u_long)rd(0x60 + row, 1) << 23,
			       (nbxcfg & (1u << (24 + row))) ? "off" : "on");
	}
	printf("DRAM Data Integrity Mode: %s\n", dram_mode[(nbxcfg >> 7) & 3]);
	nmi_serr_enable("NMI on PCI SERR# is disabled (0x%2x)\n",
			"NMI on PCI SERR# is enabled now (0x%2x)\n");
	serr_enable(cmd, "SERR# Enable is unset (0x%4x)\n",
		    "SERR# Enable is set now (0x%4x)\n");
	if ((errcmd & 0x2) == 0) {
		if (bootverbose)
			printf("Multiple-Bit ECC/Parity error reporting is off\n");
		wr(0x90, errcmd | 0x2, 1);
		if (bootverbose && (rd(0x90, 1) & 0x2))
			printf("Multiple-Bit ECC/Parity error reporting has been "
			       "turned on\n");
	}
}

// The 82845 and the E7221: the E7221 has no DRC, no banks, no mode and
// leaves ERRCMD alone.
static void intel_mch_setup(int bus, int slot, int func, bool e7221)
{
	ecc_install(bus, slot, func, e7221 ? intelE7221_check : intel82845_check);
	uint16_t errcmd = (uint16_t)rd(0xca, 2);
	uint16_t cmd = (uint16_t)rd(0x04, 2);
	// With drc forced to 0 the E7221 gets mode 0 below. The mode line and the ERRCMD change are
	// also guarded by e7221 itself.
	uint32_t drc = e7221 ? 0 : rd(0x7c, 4);
	uint16_t smicmd = (uint16_t)rd(0xcc, 2);
	if (bootverbose) {
		uint16_t errsts = (uint16_t)rd(0xc8, 2);
		printf("ERRCMD 0x%2x DRC 0x%x SMICMD 0x%x\n", errcmd, drc, smicmd);
		if (e7221) {
			printf("ERRSTS 0x%2x DEAP 0x%x\n", errsts, rd(0x58, 4));
		} else {
			printf("ERRSTS 0x%2x EAP 0x%x\n", errsts, rd(0x8c, 4));
			// The unit is 32 MB here, not the 8 MB of the 82443: a value of 0x04 shifted by 25
			// gives 0x8000000, or 128 MB.
			for (int row = 0; row < 4; row++)
				printf("Bank %d endaddr 0x%lx\n", row,
				       (u_long)rd(0x60 + row, 1) << 25);
		}
	}
	// Bits 20 and 21 of DRC select the dram_mode entry; a DRC of 0x00200000 gives 2, "ECC Mode".
	int mode = (drc >> 20) & 3;
	if (!e7221)
		printf("DRAM Data Integrity Mode: %s\n", dram_mode[mode]);
	nmi_serr_enable("Found NMI on PCI SERR# disabled (0x%2x)\n",
			"NMI on PCI SERR# has been enabled now (0x%2x)\n");
	if (bootverbose)
		printf("Found SMI %s on single bit ECC errors\n",
		       (smicmd & 1) ? "enabled" : "disabled");
	// Bit 1 routes multi-bit errors to an SMI, which the kernel does not see. It is cleared so
	// that they are left to the SERR# and NMI route set up around it; the single-bit setting in
	// bit 0 is reported but kept.
	if (smicmd & 0x2) {
		if (bootverbose)
			printf("Disabling SMI on multibit error\n");
		wr(0xcc, smicmd & ~0x2, 2);
	}
	serr_enable(cmd, "Found SERR# Enable unset (0x%4x)\n",
		    "SERR# Enable is set now (0x%4x)\n");
	// Error reporting is turned on only when the DRAM mode is not "Non-ECC". The register was read
	// as 16 bits, but just its low byte is written back, so the byte at 0xcb is left alone.
	if (!e7221 && mode != 0 && (errcmd & 0x2) == 0) {
		if (bootverbose)
			printf("Found Multiple-Bit ECC/Parity error reporting "
			       "disabled\n");
		wr(0xca, (errcmd | 0x2) & 0xff, 1);
		if (bootverbose && (rd(0xca, 1) & 0x2))
			printf("Multiple-Bit ECC/Parity error reporting has been "
			       "enabled\n");
	}
}

// The E7501's and E7320's DRAM mode; the E7320 takes bit 0 of its index
// from register 0x52 as the E7501 does.
static void intel_dram_mode(int bus, int slot, int func)
{
	// Reads by explicit address instead of rd, because no checker is installed for this function
	// and the saved address may belong to another one.
	uint32_t drc = pci_cfgregread(bus, slot, func, 0x7c, 4);
	if (bootverbose)
		printf("DRAM Controller Mode = 0x%08x\n", drc);
	// Bit 21 of DRC supplies the upper index bit and register 0x52 the lower. DRC 0x00200000 with
	// bit 0 of 0x52 set gives 2 | 1 = 3, "ECC Mode with h/w scrubbing".
	int mode = (int)((drc >> 20) & 2) |
		   (int)(pci_cfgregread(bus, slot, func, 0x52, 2) & 1);
	printf("DRAM Data Integrity Mode: %s\n", dram_mode[mode]);
}

// Installs the checker and reports the SERR setting, but does not change it, unlike
// intel3593_setup, which turns its bit on.
static void intel2541_setup(int bus, int slot, int func)
{
	ecc_install(bus, slot, func, intel2541_check);
	uint8_t v = (uint8_t)rd(0x8c, 1);
	if (bootverbose)
		printf("SERR on Multi-bit DRAM ECC Error: %s\n",
		       (v & 0x2) ? "Enabled" : "Disabled");
}

static void intel3593_setup(int bus, int slot, int func)
{
	ecc_install(bus, slot, func, intel3593_check);
	uint8_t v = (uint8_t)rd(0x8c, 1);
	if ((v & 0x2) == 0) {
		if (bootverbose)
			printf("Multi-Bit ECC error reporting is off\n");
		wr(0x8c, v | 0x2, 1);
		if (bootverbose && (rd(0x8c, 1) & 0x2))
			printf("Multi-Bit ECC error reporting has been turned on\n");
	}
	// Any enabled SMI source in this byte is switched off by writing zero, so memory errors are
	// not diverted from the kernel's own checker.
	if (rd(0x8a, 1) != 0) {
		wr(0x8a, 0, 1);
		if (bootverbose)
			printf("SMI on memory error is disabled\n");
	}
}

static void nb6635_setup(int bus, int slot, int func)
{
	ecc_install(bus, slot, func, serverworksle_check);
	uint8_t errcmd = (uint8_t)rd(0x46, 1);
	uint8_t efcr = (uint8_t)rd(0xe0, 1);
	uint16_t mccr = (uint16_t)rd(0x92, 2);
	if (bootverbose) {
		printf("EFCR = 0x%x MCCR = 0x%x ERRCMD 0x%2x \n", efcr, mccr,
		       errcmd);
		printf("ERRSTS = 0x%x MESR = 0x%x\n", rd(0x47, 1), rd(0x94, 4));
	}
	// EFCR bit 2 says whether ECC is on at all, and MCCR bit 0 matters only then. EFCR 0x4 with
	// MCCR 0x1 gives the scrubbing entry, and EFCR 0 gives "Non-ECC" whatever MCCR holds.
	const char *mode = !(efcr & 0x4)  ? dram_mode[0]
			   : (mccr & 0x1) ? dram_mode[3]
					  : dram_mode[2];
	printf("DRAM Data Integrity Mode: %s\n", mode);
}

// What a chipset row does besides naming the bridge.
enum hb_kind {
	HB_PLAIN,
	HB_SCANBUS,   // bus number = the bus being scanned
	HB_REG44,     // bus number = register 0x44
	HB_NB6635,    // register 0x44, and error set-up on bus 0
	HB_ORION,     // bus number = register 0x4a
	HB_COMPAQ,    // bus number = register 0xc8
	HB_PXB_REC,   // records the PXB bus numbers, no bridge
	HB_PXB,       // one of the PXB buses by slot
	HB_443ERR,    // 82443 error set-up
	HB_845ERR,
	HB_E7221ERR,
	HB_845GL,
	HB_DRAMMODE,  // E7501/E7320 memory controller
	HB_2541,
	HB_3593,
	HB_ELAN,
};

// The id is the 32-bit register at offset 0 as read: device in the upper half, vendor in the
// lower, so 0x71908086 is device 0x7190 of vendor 0x8086. A null desc means the function gets no
// "pcib" of its own unless the kind supplies a name.
struct hb_row {
	uint32_t id;
	const char *desc;
	enum hb_kind kind;
};

// Searched from the top, with the first match taken. Ids that are not listed still count as host
// bridges if their class says so.
static const struct hb_row hb_table[] = {
    {0x12258086, "Intel 824?? host to PCI bridge", HB_SCANBUS},
    {0x84c48086, "Intel 82454KX/GX (Orion) host to PCI bridge", HB_ORION},
    {0x84ca8086, nullptr, HB_PXB_REC},
    {0x84cb8086, nullptr, HB_PXB},
    {0x71808086, "Intel 82443LX (440 LX) host to PCI bridge", HB_PLAIN},
    {0x71908086, "Intel 82443BX (440 BX) host to PCI bridge", HB_PLAIN},
    {0x71928086, "Intel 82443BX host to PCI bridge (AGP disabled)", HB_443ERR},
    {0x71948086, "Intel 82443MX host to PCI bridge", HB_PLAIN},
    {0x71a08086, "Intel 82443GX host to PCI bridge", HB_PLAIN},
    {0x71a18086, "Intel 82443GX host to AGP bridge", HB_PLAIN},
    {0x71a28086, "Intel 82443GX host to PCI bridge (AGP disabled)", HB_443ERR},
    {0x71208086, "Intel 82810 (i810 GMCH) Host To Hub bridge", HB_PLAIN},
    {0x71228086, "Intel 82810-DC100 (i810-DC100 GMCH) Host To Hub bridge",
     HB_PLAIN},
    {0x71248086, "Intel 82810E (i810E GMCH) Host To Hub bridge", HB_PLAIN},
    {0x11308086, "Intel 82815 (i815 GMCH) Host To Hub bridge", HB_PLAIN},
    {0x1a308086, "Intel 82845 Memory Controller Hub (MCH) for DDR", HB_845ERR},
    {0x1a318086, "Intel 82845 Host to AGP bridge", HB_PLAIN},
    {0x25608086, "Intel 845GL Graphics and Memory Controller Hub", HB_845GL},
    {0x25628086, "Intel 845GL Host to AGP bridge", HB_PLAIN},
    {0x25888086, "Intel E7221 Memory Controller Hub (MCH) for DDR2",
     HB_E7221ERR},
    {0x254c8086, "Intel E7501 (MCH D0:F0) Host to PCI bridge", HB_DRAMMODE},
    {0x25418086, nullptr, HB_2541},
    {0x25438086, "Intel E7501 (MCH D2:F0) Hub Interface_B PCI to PCI bridge",
     HB_PLAIN},
    {0x35928086, "Intel E7320 (MCH D0:F0) Host to PCI bridge", HB_DRAMMODE},
    {0x35938086, nullptr, HB_3593},
    {0x30001022, "AMD Elan SC520 host to PCI bridge", HB_ELAN},
    {0x70061022, "AMD-751 host to PCI bridge", HB_PLAIN},
    {0x700e1022, "AMD-761 host to PCI bridge", HB_PLAIN},
    {0x00011039, "SiS 5591 host to AGP bridge", HB_PLAIN},
    {0x04061039, "SiS 85c501", HB_PLAIN},
    {0x04961039, "SiS 85c496", HB_PLAIN},
    {0x06011039, "SiS 85c601", HB_PLAIN},
    {0x55911039, "SiS 5591 host to PCI bridge", HB_PLAIN},
    {0x00051004, "VLSI 82C592 Host to PCI bridge", HB_PLAIN},
    {0x05981106, "VIA 82C598MVP (Apollo MVP3) host bridge", HB_PLAIN},
    {0x154110b9, "AcerLabs M1541 (Aladdin-V) PCI host bridge", HB_PLAIN},
    {0xc7011045, "OPTi 82C700 host to PCI bridge", HB_PLAIN},
    {0xc8221045, "OPTi 82C822 host to PCI Bridge", HB_PLAIN},
    {0x884910e0, "Integrated Micro Solutions VL Bridge", HB_PLAIN},
    {0x00051166, "ServerWorks NB6536 2.0HE host to PCI bridge", HB_REG44},
    {0x00061166, "ServerWorks host to PCI bridge", HB_REG44},
    {0x00081166, "ServerWorks host to PCI bridge", HB_REG44},
    {0x02011166, "ServerWorks host to PCI bridge", HB_REG44},
    {0x010f1014, "ServerWorks host to PCI bridge", HB_REG44},
    {0x00091166, "ServerWorks NB6635 3.0LE host to PCI bridge", HB_NB6635},
    {0x00101166, "ServerWorks CIOB30 host to PCI bridge", HB_REG44},
    {0x00111166, "ServerWorks CMIC-HE host to PCI-X bridge", HB_REG44},
    {0x03021014, "ServerWorks CMIC-HE host to PCI-X bridge", HB_REG44},
    {0x00171166, "ServerWorks host to PCI bridge(unknown chipset)", HB_REG44},
    {0x01011166, "ServerWorks host to PCI bridge(unknown chipset)", HB_REG44},
    {0x60100e11, "Compaq/HP Model 6010 HotPlug PCI Bridge", HB_COMPAQ},
};

// Slots 0x12 to 0x15 map to entries 0 to 3 of pxb. For any other slot the result is null and
// *busnum is left as the caller set it.
static const char *pxb_desc(int slot, int *busnum)
{
	static const char *const names[] = {
	    "Intel 82454NX PXB#0, Bus#A", "Intel 82454NX PXB#0, Bus#B",
	    "Intel 82454NX PXB#1, Bus#A", "Intel 82454NX PXB#1, Bus#B"};
	if (slot < 0x12 || slot > 0x15)
		return nullptr;
	*busnum = pxb[slot - 0x12];
	return names[slot - 0x12];
}

static void hb_845gl_banks(int bus, int slot, int func)
{
	printf("DRAM Data Integrity Mode: %s\n", dram_mode[0]);
	if (!bootverbose)
		return;
	for (int row = 0; row < 4; row++)
		printf("Bank %d endaddr 0x%lx\n", row,
		       (u_long)pci_cfgregread(bus, slot, func, 0x60 + row, 1) << 25);
}

// Returns the bridge's description, or null if the function is no host bridge, and stores the bus
// number behind it. It is more than a lookup: matching rows also install ECC checkers, reprogram
// error registers and record the PXB buses, so calling it again repeats those effects.
extern "C" const char *legacy_pcib_is_host_bridge(int bus, int slot, int func,
						  uint32_t id, uint8_t cls,
						  uint8_t subclass,
						  uint8_t *busnum)
{
	*busnum = 0;
	memset(qvt_re_eccmbe_buf, 0, sizeof(qvt_re_eccmbe_buf));

	const struct hb_row *row = nullptr;
	for (const auto &r : hb_table)
		if (r.id == id) {
			row = &r;
			break;
		}
	// An id outside the table is accepted by class 6, subclass 0, with bus number 0, as nothing
	// tells where its bus number is kept.
	if (row == nullptr)
		return (cls == 6 && subclass == 0) ? "Host to PCI bridge" : nullptr;

	const char *s = row->desc;
	int pxbbus = 0;
	switch (row->kind) {
	case HB_PLAIN:
		break;
	case HB_SCANBUS:
		*busnum = (uint8_t)bus;
		break;
	// Error set-up is done only for the function whose register 0x44 reads 0, so a further
	// function with this id that leads to another bus does not take over the checker.
	case HB_NB6635:
		*busnum = (uint8_t)pci_cfgregread(bus, slot, func, 0x44, 1);
		if (*busnum == 0)
			nb6635_setup(bus, slot, func);
		break;
	case HB_REG44:
		*busnum = (uint8_t)pci_cfgregread(bus, slot, func, 0x44, 1);
		break;
	case HB_ORION:
		*busnum = (uint8_t)pci_cfgregread(bus, slot, func, 0x4a, 1);
		break;
	case HB_COMPAQ:
		*busnum = (uint8_t)pci_cfgregread(bus, slot, func, 0xc8, 1);
		break;
	// Bus B of each PXB starts one above the number read for it. If 0xd0 reads 0 and 0xd1 reads 1,
	// bus A is 0 and bus B is 2. The row has no description, so s stays null and no bridge is
	// added.
	case HB_PXB_REC:
		pxb[0] = (int)pci_cfgregread(bus, slot, func, 0xd0, 1);
		pxb[1] = (int)pci_cfgregread(bus, slot, func, 0xd1, 1) + 1;
		pxb[2] = (int)pci_cfgregread(bus, slot, func, 0xd3, 1);
		pxb[3] = (int)pci_cfgregread(bus, slot, func, 0xd4, 1) + 1;
		break;
	case HB_PXB:
		s = pxb_desc(slot, &pxbbus);
		*busnum = (uint8_t)pxbbus;
		break;
	case HB_443ERR:
		intel82443_setup(bus, slot, func);
		break;
	case HB_845ERR:
		intel_mch_setup(bus, slot, func, false);
		break;
	case HB_E7221ERR:
		intel_mch_setup(bus, slot, func, true);
		break;
	case HB_845GL:
		hb_845gl_banks(bus, slot, func);
		break;
	case HB_DRAMMODE:
		intel_dram_mode(bus, slot, func);
		break;
	case HB_2541:
		intel2541_setup(bus, slot, func);
		break;
	case HB_3593:
		intel3593_setup(bus, slot, func);
		break;
	case HB_ELAN:
		printf("*** WARNING: missing CPU_ELAN -- timekeeping may be wrong\n");
		break;
	}
	return s;
}

// The bus number is kept by the parent as instance variable 0 of the "pcib" device. A failed read
// gives 0 and so looks the same as bus 0.
static int legacy_get_pcibus(device_t dev)
{
	uintptr_t v = 0;
	if (BUS_READ_IVAR(device_get_parent(dev), dev, 0, &v) != 0)
		return 0;
	return (int)v;
}

static void legacy_set_pcibus(device_t dev, int bus)
{
	BUS_WRITE_IVAR(device_get_parent(dev), dev, 0, (uintptr_t)bus);
}

// Is a "pcib" for this bus number there already?
static int legacy_pcib_exists(device_t parent, int busnum)
{
	device_t *children;
	int n, found = 0;
	// On success the array belongs to the caller and is freed below. If the list cannot be had,
	// the answer is "not there" and the caller goes on to add the bridge.
	if (device_get_children(parent, &children, &n) != 0)
		return 0;
	for (int i = 0; i < n && !found; i++)
		if (strcmp(device_get_name(children[i]), "pcib") == 0 &&
		    legacy_get_pcibus(children[i]) == busnum)
			found = 1;
	free(children, M_TEMP);
	return found;
}

// Carried through the scans of bus 0 and, where needed, bus 1, so what was learned on the first
// still holds on the second.
struct pcib_scan {
	device_t parent;
	int found;
	int found824xx;
	int found_orion;
};

static void legacy_pcib_add(struct pcib_scan *sc, const char *s, int busnum,
			    uint32_t id)
{
	// Set before the duplicate check and before the child is created, so found means that a bridge
	// was recognised, not that a device was added. It keeps legacy_pcib_identify from adding its
	// fallback.
	sc->found = 1;
	if (id == 0x12258086)
		sc->found824xx = 1;
	if (id == 0x84c48086)
		sc->found_orion = 1;
	// Several chipset functions report bus 0, for instance a host bridge and its AGP bridge. The
	// first one scanned gets the "pcib" and supplies the description; the later ones stop here.
	if (legacy_pcib_exists(sc->parent, busnum))
		return;
	device_t child = BUS_ADD_CHILD(sc->parent, 100, "pcib", busnum);
	if (child == nullptr)
		return;
	device_set_desc(child, s);
	legacy_set_pcibus(child, busnum);
}

// Slots and functions are visited in ascending order, and that matters: the PXB bus numbers and
// the Orion flag are set by one function and used for later ones.
static void legacy_pcib_scan_bus(struct pcib_scan *sc, int bus)
{
	for (int slot = 0; slot <= 31; slot++) {
		int func = 0;
		uint8_t hdrtype = (uint8_t)pci_cfgregread(bus, slot, func,
							  PCIR_HDRTYPE, 1);
		// An Orion answers all ones for absent functions.
		if (hdrtype == 0xff && sc->found_orion)
			hdrtype = 0;
		// An empty slot reads 0xff, which leaves 0x7f after the mask and is skipped here. With the
		// Orion rule above, empty slots get past this test and are dropped by the id check
		// instead.
		if ((hdrtype & PCIM_HDRTYPE) > 2)
			continue;
		int maxfunc = (hdrtype & PCIM_MFDEV) ? 7 : 0;
		for (; func <= maxfunc; func++) {
			uint32_t id = pci_cfgregread(bus, slot, func,
						     PCIR_DEVVENDOR, 4);
			if (id == 0xffffffffu)
				continue;
			if (id == 0x254c8086) {
				// Make the E7501's error function visible.
				uint32_t v = pci_cfgregread(bus, slot, func, 0xe0, 2);
				// Clearing bit 0 can turn the device into a multi-function one, so the header type
				// is read again. Raising maxfunc inside the loop makes the same pass go on to
				// function 1 and up, where the HB_2541 row can match.
				pci_cfgregwrite(bus, slot, func, 0xe0, v & ~1u, 2);
				hdrtype = (uint8_t)pci_cfgregread(bus, slot, func,
								  PCIR_HDRTYPE, 1);
				if (hdrtype & PCIM_MFDEV)
					maxfunc = 7;
			}
			uint8_t cls = (uint8_t)pci_cfgregread(bus, slot, func,
							      PCIR_CLASS, 1);
			uint8_t sub = (uint8_t)pci_cfgregread(bus, slot, func,
							      PCIR_SUBCLASS, 1);
			uint8_t busnum;
			const char *s = legacy_pcib_is_host_bridge(
			    bus, slot, func, id, cls, sub, &busnum);
			if (s != nullptr)
				legacy_pcib_add(sc, s, busnum, id);
		}
	}
}

extern "C" void legacy_pcib_identify(driver_t *, device_t parent)
{
	if (pci_cfgregopen() == 0)
		return;
	// If a first "pci" bus already exists, something else has enumerated PCI and adding bridges
	// here would duplicate it.
	if (devclass_get_device(devclass_find("pci"), 0) != nullptr)
		return;
	struct pcib_scan sc = {parent, 0, 0, 0};
	legacy_pcib_scan_bus(&sc, 0);
	// Bus 1 is scanned only when an 0x12258086 bridge turned up; its HB_SCANBUS row takes the bus
	// being scanned as its bus number, so a second one there becomes bus 1.
	if (sc.found824xx)
		legacy_pcib_scan_bus(&sc, 1);
	if (!sc.found) {
		if (bootverbose)
			printf("legacy_pcib_identify: no bridge found, adding "
			       "pcib0 anyway\n");
		// Configuration access works, so a PCI bus is assumed even though no bridge was
		// recognised.
		device_t child = BUS_ADD_CHILD(parent, 100, "pcib", 0);
		if (child != nullptr)
			legacy_set_pcibus(child, 0);
	}
}

static int legacy_pcib_probe(device_t)
{
	// A negative result is a match with low priority, so a driver that returns a value closer to
	// zero wins the device.
	return pci_cfgregopen() == 0 ? ENXIO : -100;
}

extern "C" int legacy_pcib_attach(device_t dev)
{
	int bus = legacy_get_pcibus(dev);
	// The routing table device is added beside this bridge, under the same parent, and probed
	// before bus_generic_attach brings up the "pci" child. A null result is ignored and the attach
	// goes on.
	if (pci_pir_probe(bus, 0)) {
		device_t parent = device_get_parent(dev);
		device_t pir = BUS_ADD_CHILD(parent, 0, "pir", 0);
		if (pir != nullptr)
			device_probe_and_attach(pir);
	}
	// The unit number of the "pci" child equals its bus number.
	device_add_child(dev, "pci", bus);
	return bus_generic_attach(dev);
}

// Variable 0 is the one known here. The child's question is answered with the bridge's own bus
// number; a write in the method below likewise changes the bridge's number, not something stored
// per child.
extern "C" int legacy_pcib_read_ivar(device_t dev, device_t, int which,
				     uintptr_t *result)
{
	if (which != 0)
		return ENOENT;
	*result = (uintptr_t)legacy_get_pcibus(dev);
	return 0;
}

extern "C" int legacy_pcib_write_ivar(device_t dev, device_t, int which,
				      uintptr_t value)
{
	if (which != 0)
		return ENOENT;
	legacy_set_pcibus(dev, (int)value);
	return 0;
}

extern "C" struct resource *legacy_pcib_alloc_resource(device_t dev,
						       device_t child, int type,
						       int *rid, u_long start,
						       u_long end, u_long count,
						       u_int flags)
{
	// A request for any address lands above the usual firmware ranges.
	if (start == 0UL && end == ~0UL) {
		// Only the lower bound moves and the end stays open. With the default setting, a memory
		// request for any address becomes 0x80000000 and up, and a port request 0x1000 and up.
		// Requests with their own range and other resource types pass unchanged.
		if (type == SYS_RES_MEMORY)
			start = legacy_host_mem_start;
		else if (type == SYS_RES_IOPORT)
			start = 0x1000;
	}
	return bus_generic_alloc_resource(dev, child, type, rid, start, end,
					  count, flags);
}

// The highest slot number, not a count: slots 0 to 31 are valid.
extern "C" int legacy_pcib_maxslots(device_t) { return 31; }

// The bus number comes from the caller, not from the bridge device, which is ignored; one global
// access routine serves all buses.
extern "C" uint32_t legacy_pcib_read_config(device_t, u_int bus, u_int slot,
					    u_int func, u_int reg, int bytes)
{
	return pci_cfgregread((int)bus, (int)slot, (int)func, (int)reg, bytes);
}

extern "C" void legacy_pcib_write_config(device_t, u_int bus, u_int slot,
					 u_int func, u_int reg, uint32_t data,
					 int bytes)
{
	pci_cfgregwrite((int)bus, (int)slot, (int)func, (int)reg, data, bytes);
}

// Used by both "pcib" drivers in this file. The lookup goes by the bus, slot and function of the
// device that needs the interrupt; the bridge argument plays no part.
extern "C" int pcibios_pcib_route_interrupt(device_t, device_t dev, int pin)
{
	return pci_pir_route_interrupt((int)pci_get_bus(dev),
				       (int)pci_get_slot(dev),
				       (int)pci_get_function(dev), pin);
}

static int pir_covers(int bus) { return pci_pir_probe(bus, 1); }

// A PCI-PCI bridge whose secondary bus the parsed $PIR table covers.
extern "C" int pcibios_pcib_probe(device_t dev)
{
	return pcib_probe_covered(dev, pir_covers, "PCIBIOS PCI-PCI bridge",
				  -2000);
}

static kobj_method_t pcibios_pcib_methods[] = {
    KOBJMETHOD(device_probe, pcibios_pcib_probe),
    KOBJMETHOD(pcib_route_interrupt, pcibios_pcib_route_interrupt),
    PCIB_BRIDGE_METHODS,
    {nullptr, nullptr}};

static struct kobj_class pcibios_pcib_driver = {
    "pcib", pcibios_pcib_methods, sizeof(struct pcib_softc), nullptr, 0,
    nullptr};
DRIVER_MODULE(pcibios_pcib, pci, pcibios_pcib_driver, pcib_devclass, nullptr,
	      nullptr);

static kobj_method_t legacy_pcib_methods[] = {
    KOBJMETHOD(device_identify, legacy_pcib_identify),
    KOBJMETHOD(device_probe, legacy_pcib_probe),
    KOBJMETHOD(device_attach, legacy_pcib_attach),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, bus_generic_suspend),
    KOBJMETHOD(device_resume, bus_generic_resume),
    KOBJMETHOD(bus_print_child, bus_generic_print_child),
    KOBJMETHOD(bus_read_ivar, legacy_pcib_read_ivar),
    KOBJMETHOD(bus_write_ivar, legacy_pcib_write_ivar),
    KOBJMETHOD(bus_alloc_resource, legacy_pcib_alloc_resource),
    KOBJMETHOD(bus_release_resource, bus_generic_release_resource),
    KOBJMETHOD(bus_activate_resource, bus_generic_activate_resource),
    KOBJMETHOD(bus_deactivate_resource, bus_generic_deactivate_resource),
    KOBJMETHOD(bus_setup_intr, bus_generic_setup_intr),
    KOBJMETHOD(bus_teardown_intr, bus_generic_teardown_intr),
    KOBJMETHOD(pcib_maxslots, legacy_pcib_maxslots),
    KOBJMETHOD(pcib_read_config, legacy_pcib_read_config),
    KOBJMETHOD(pcib_write_config, legacy_pcib_write_config),
    KOBJMETHOD(pcib_route_interrupt, pcibios_pcib_route_interrupt),
    {nullptr, nullptr}};

// The drivers here with size 1 keep no per-device state; the bridge's bus number lives with its
// parent.
static struct kobj_class legacy_pcib_driver = {"pcib", legacy_pcib_methods, 1,
					       nullptr, 0, nullptr};
// Holds the "pcib" class despite its name, because newbus fills it by the driver's name; the
// "hostb" class is in pci_hostb_devclass.
static devclass_t hostb_devclass;
DRIVER_MODULE(pcib, legacy, legacy_pcib_driver, hostb_devclass, nullptr,
	      nullptr);

// Host bridges the PCI bus finds are claimed quietly.
extern "C" int pci_hostb_probe(device_t dev)
{
	uint32_t id = pci_get_devid(dev);
	if (id == 0x30501106) // a VIA part that is no host bridge
		return ENXIO;
	if (pci_get_class(dev) == 6 && pci_get_subclass(dev) == 0) {
		device_set_desc(dev, "Host to PCI bridge");
		device_quiet(dev);
		// A very low priority, so nearly any other driver that matches the same bridge is
		// preferred over this placeholder.
		return -10000;
	}
	return ENXIO;
}

// Claims the device without touching it. The rasum driver uses it too, since its error checker was
// already installed during the bridge scan.
static int pci_hostb_attach(device_t) { return 0; }

static kobj_method_t pci_hostb_methods[] = {
    KOBJMETHOD(device_probe, pci_hostb_probe),
    KOBJMETHOD(device_attach, pci_hostb_attach),
    {nullptr, nullptr}};
static struct kobj_class pci_hostb_driver = {"hostb", pci_hostb_methods, 1,
					     nullptr, 0, nullptr};
static devclass_t pci_hostb_devclass;
DRIVER_MODULE(hostb, pci, pci_hostb_driver, pci_hostb_devclass, nullptr,
	      nullptr);

// The E7501's error-reporting function.
extern "C" int pci_rasum_probe(device_t dev)
{
	// Zero is the strongest probe result, so no other driver displaces this one. The match is by
	// id alone, whatever the class.
	return pci_get_devid(dev) == 0x25418086 ? 0 : ENXIO;
}

static kobj_method_t pci_rasum_methods[] = {
    KOBJMETHOD(device_probe, pci_rasum_probe),
    KOBJMETHOD(device_attach, pci_hostb_attach),
    {nullptr, nullptr}};
static struct kobj_class pci_rasum_driver = {"rasum", pci_rasum_methods, 1,
					     nullptr, 0, nullptr};
static devclass_t pci_rasum_devclass;
DRIVER_MODULE(rasum, pci, pci_rasum_driver, pci_rasum_devclass, nullptr,
	      nullptr);

// The PnP "PCI Bus" node: nothing to do but keep it quiet.
static struct isa_pnp_id pcibus_pnp_ids[] = {
    {isa_pnp_eisaid("PNP0A03"), "PCI Bus"}, {0, nullptr}};

static int pcibus_pnp_probe(device_t dev)
{
	int result = ISA_PNP_PROBE(device_get_parent(dev), dev, pcibus_pnp_ids);
	// Zero or a negative value means the id matched; a positive one is an error, and the device
	// must not be silenced for whichever driver takes it.
	if (result <= 0)
		device_quiet(dev);
	return result;
}

static int pcibus_pnp_attach(device_t) { return 0; }

static kobj_method_t pcibus_pnp_methods[] = {
    KOBJMETHOD(device_probe, pcibus_pnp_probe),
    KOBJMETHOD(device_attach, pcibus_pnp_attach),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, bus_generic_suspend),
    KOBJMETHOD(device_resume, bus_generic_resume),
    {nullptr, nullptr}};
static struct kobj_class pcibus_pnp_driver = {
    "pcibus_pnp", pcibus_pnp_methods, 1, nullptr, 0, nullptr};
static devclass_t pcibus_pnp_devclass;
DRIVER_MODULE(pcibus_pnp, isa, pcibus_pnp_driver, pcibus_pnp_devclass, nullptr,
	      nullptr);
