// CMIC access: window registers, the S-channel mailbox, MIIM cycles, the
// hardware link scan, interrupt mask helpers, names and error texts.

#include "dev/esw/esw.h"
#include "i386/include/clock.h"
#include "sys/systm.h"

extern "C" {

// ESW_DBG_WARN and ESW_DBG_ERR are on from the start; the tracing bits are off.
uint32_t global_log_flag = 0x08200000;
struct esw_softc *bcm56xx_scp;
const struct esw_regio *esw_regio;

// The opcode is the index, so the order must follow the SCHAN_ values: entry 7 is READ_MEM_CMD and
// entry 25 is ARL_LOOKUP_CMD.
const char *const cmic_schan_op_names[] = {
	"UNKNOWN_OPCODE", "BP_WARN_STATUS", "BP_DISCARD_STATUS", "COS_QSTAT_NOTIFY",
	"HOL_STAT_NOTIFY", "GBP_FULL_NOTIFY", "GBP_AVAIL_NOTIFY", "READ_MEM_CMD",
	"READ_MEM_ACK", "WRITE_MEM_CMD", "WRITE_MEM_ACK", "READ_REG_CMD",
	"READ_REG_ACK", "WRITE_REG_CMD", "WRITE_REG_ACK", "ARL_INSERT_CMD",
	"ARL_INSERT_DONE", "ARL_DELETE_CMD", "ARL_DELETE_DONE", "LINKSTAT_NOTIFY",
	"MEM_FAIL_NOTIFY", "INIT_CFAP", "INIT_SFAP", "ENTER_DEBUG_MODE",
	"EXIT_DEBUG_MODE", "ARL_LOOKUP_CMD",
};
const int cmic_schan_op_cnt = 26;
static_assert(sizeof(cmic_schan_op_names) / sizeof(cmic_schan_op_names[0]) == 26);

// One slot per word from 0x50; empty slots have no name.
const char *const cmic_reg_names[] = {
	"CMIC_SCHAN_CTRL", "CMIC_ARL_DMA_ADDR", "CMIC_ARL_DMA_CNT", "CMIC_SCHAN_ERR",
	"CMIC_COS_ENABLE_COS0", "CMIC_COS_ENABLE_COS1", "CMIC_COS_ENABLE_COS2",
	"CMIC_COS_ENABLE_COS3",
	nullptr, nullptr, nullptr, nullptr,
	"CMIC_ARL_MBUF00", "CMIC_ARL_MBUF01", "CMIC_ARL_MBUF02", "CMIC_ARL_MBUF03",
	nullptr, nullptr, nullptr, nullptr,
	"CMIC_ARL_MBUF10", "CMIC_ARL_MBUF11", "CMIC_ARL_MBUF12", "CMIC_ARL_MBUF13",
	nullptr, nullptr, nullptr, nullptr,
	"CMIC_ARL_MBUF20", "CMIC_ARL_MBUF21", "CMIC_ARL_MBUF22", "CMIC_ARL_MBUF23",
	nullptr, nullptr, nullptr, nullptr,
	"CMIC_ARL_MBUF30", "CMIC_ARL_MBUF31", "CMIC_ARL_MBUF32", "CMIC_ARL_MBUF33",
	nullptr, nullptr, nullptr, nullptr,
	"CMIC_DMA_CTRL", "CMIC_DMA_STAT", "CMIC_HOL_STAT", "CMIC_CONFIG",
	"CMIC_DMA_DESC0", "CMIC_DMA_DESC1", "CMIC_DMA_DESC2", "CMIC_DMA_DESC3",
	"CMIC_I2C_SLAVE_ADDR", "CMIC_I2C_DATA", "CMIC_I2C_CTRL", "CMIC_I2C_STAT",
	"CMIC_I2C_SLAVE_XADDR", "CMIC_I2C_GP0", "CMIC_I2C_GP1", "CMIC_I2C_RESET",
	"CMIC_LINK_STAT", "CMIC_IRQ_STAT", "CMIC_IRQ_MASK", "CMIC_MEM_FAIL",
	"CMIC_IGBP_WARN", "CMIC_IGBP_DISCARD", "CMIC_MIIM_PARAM", "CMIC_MIIM_READ_DATA",
	"CMIC_SCAN_PORTS", "CMIC_STAT_DMA_ADDR", "CMIC_STAT_DMA_SETUP",
	"CMIC_STAT_DMA_PORTS", "CMIC_STAT_DMA_CURRENT", "CMIC_ENDIAN_SELECT",
};
// The slot of a register is (offset - 0x50) / 4: CMIC_DMA_CTRL at 0x100 is slot 44, and the last
// slot, 73, is CMIC_ENDIAN_SELECT at 0x174. The empty slots must stay, or every later name would
// shift.
const int cmic_reg_cnt = 74;
static_assert(sizeof(cmic_reg_names) / sizeof(cmic_reg_names[0]) == 74);

} // extern "C"

namespace {

// The do/while wrapper makes the macro a single statement, so it can stand in an unbraced if. The
// check is present in every build.
#define ESW_ASSERT(cond)                                                              \
	do {                                                                          \
		if (!(cond))                                                          \
			panic("Assertion %s (file %s, line %d) failed!", #cond, __FILE__, \
			      __LINE__);                                              \
	} while (0)

bool dbg(uint32_t bit) { return (global_log_flag & bit) != 0; }

const char *const soc_texts[] = {
	"No error",
	"Internal register or memory access timed out",
	"MII register access timed out",
	"Unexpected chip or driver state",
	"Feature unimplemented or unavailable",
	"Autonegotiation disabled",
	"Autonegotiation in progress",
	"Autonegotiation error or remote fault",
	"Handler already registered",
	"Out of memory",
	"Entry not found",
	"SW ARL entry not found",
	"ARL table full",
	"Unit not attached or out of range",
	"Unknown error",
	"DMA operation failed or timed out",
	"DMA operation busy",
	"DMA vector has no available DCBs",
	"Bad parameter",
	"Operation should be retried",
	"I2C device timed out",
	"I2C Bus error",
	"I2C Bus or device busy",
	"I2C Device does not exist",
	"I2C Bus attach error",
};
// One text for each code from 0 to -24. The assertion ties the table to the range test in
// soc_errmsg, which guards the index.
static_assert(sizeof(soc_texts) / sizeof(soc_texts[0]) == 25);

// Codes -25 .. -64.
const char *const bcm_texts[] = {
	"Module not initialized",
	"Illegal parameter",
	"Illegal port",
	"Port not found",
	"Port already exists",
	"Illegal VLAN ID",
	"Undefined VLAN ID",
	"VLAN ID already exists",
	"Maximum number of VLANs already defined",
	"Conflict detected with VLAN port bitmaps",
	"VLAN contains ports with conflicting ingress filter mode",
	"Illegal trunk ID",
	"Trunk already contains max ports",
	"Trunk port not found",
	"Trunk port exists",
	"L2 address not found",
	"L3 address not found",
	"Maximum filter masks allocated",
	"S/W handler not found",
	"S/W handler busy",
	"Untagged ports must be subset of ports",
	"Invalid module or mask table index",
	"Duplicated insertion",
	"Multicast entry not found",
	"Filter mask table full",
	"Filter rule table full",
	"Filter too complex for hardware",
	"Conflicting filter parameters",
	"Filter not found",
	"L3 interface table full",
	"L3 interface table empty",
	"L3 table full",
	"L3 table empty",
	"Default ip table full",
	"Default ip table empty",
	"IPMC not supported in this ASIC",
	"IPMC entry not found",
	"IPMC entry already exist",
	"Trunk ID has been assigned",
	"Trunk ID has not been created yet",
};
// Forty texts cover -25 to -64, the bounds tested in bcm_errmsg.
static_assert(sizeof(bcm_texts) / sizeof(bcm_texts[0]) == 40);

// Shared by all calls of cmic_off2name that have to build a name.
char off2name_buf[32];

// Waits on the SCHAN_CTRL status bit; budget reads without it fail.
bool schan_ctrl_wait(uint32_t bit, int budget)
{
	// The status is read before the budget is looked at, so even a budget of 0 gets one read.
	// There is no delay between reads: the limit is a number of register accesses, not a time.
	for (;;) {
		if (cmic_pci_getreg(CMIC_SCHAN_CTRL) & bit)
			return true;
		if (budget-- <= 0)
			return false;
	}
}

} // namespace

extern "C" {

int cmic_pci_setreg(uint32_t offset, uint32_t value)
{
	if (dbg(ESW_DBG_REG))
		printf("PCI memW(0x%x)=0x%x\n", offset, value);
	// The simulated chip is checked first, so bcm56xx_scp need not be valid for a register access
	// while a vector is installed.
	if (esw_regio != nullptr)
		esw_regio->wr(offset, value);
	else
		*reinterpret_cast<volatile uint32_t *>(bcm56xx_scp->regs + offset) = value;
	return 0;
}

uint32_t cmic_pci_getreg(uint32_t offset)
{
	// The register is read once and the value kept for both the log and the caller. A second read
	// just for the log could return something else or disturb the status.
	uint32_t v = esw_regio != nullptr
			     ? esw_regio->rd(offset)
			     : *reinterpret_cast<volatile uint32_t *>(bcm56xx_scp->regs + offset);
	if (dbg(ESW_DBG_REG))
		printf("PCI memR(0x%x)=0x%x\n", offset, v);
	return v;
}

const char *cmic_schan_op_name(int op)
{
	if (op < 0 || op >= cmic_schan_op_cnt)
		return "UNKNOWN_OPCODE";
	return cmic_schan_op_names[op];
}

void cmic_dump_schan_msg(const uint32_t *msg, int dwc)
{
	// Undoes the packing of schan_header and also shows the low bits that function leaves at zero,
	// since replies from the chip may have them set.
	uint32_t h = msg[0];
	printf("  HEADER <CPU=%d COS=%d ECODE=%d EBIT=%d ", (int)(h & 1), (int)(h >> 1 & 7),
	       (int)(h >> 4 & 3), (int)(h >> 6 & 1));
	printf("LEN=%d SRC=%d DST=%d OP=%d=%s>", (int)(h >> 7 & 0x7f), (int)(h >> 14 & 0x3f),
	       (int)(h >> 20 & 0x3f), (int)(h >> 26), cmic_schan_op_name((int)(h >> 26)));
	if (dwc > CMIC_SCHAN_WORDS)
		panic("Assertion %s (file %s, line %d) failed!", "dwc <= CMIC_SCHAN_WORDS",
		      __FILE__, __LINE__);
	for (int i = 0; i < dwc; i++) {
		if (i % 4 == 0)
			printf("\n ");
		printf(" DW[%2d]=0x%08x", i, msg[i]);
	}
	printf("\n");
}

int cmic_schan_op(uint32_t *msg, int dwc_write, int dwc_read)
{
	// Both counts are checked before any register is touched, so an oversized request cannot write
	// beyond the mailbox or read back past a full-size message buffer.
	ESW_ASSERT(dwc_write <= CMIC_SCHAN_WORDS);
	ESW_ASSERT(dwc_read <= CMIC_SCHAN_WORDS);
	struct esw_softc *sc = bcm56xx_scp;
	if (dbg(ESW_DBG_SCHAN)) {
		printf("S-CHANNEL %s:\n", cmic_schan_op_name((int)(msg[0] >> 26)));
		cmic_dump_schan_msg(msg, dwc_write);
	}
	// The whole message has to be in the mailbox before the control write below starts the
	// operation.
	for (int i = 0; i < dwc_write; i++)
		cmic_pci_setreg(CMIC_SCHAN_MSG + 4 * i, msg[i]);
	sc->schan_budget = 100;
	cmic_pci_setreg(CMIC_SCHAN_CTRL, 0x80);
	int rv = 0;
	for (;;) {
		// Bit 0x2 signals completion. The 0x01 write follows on this path and on the timeout path,
		// so neither leaves the operation open for the next caller.
		if (cmic_pci_getreg(CMIC_SCHAN_CTRL) & 0x2) {
			cmic_pci_setreg(CMIC_SCHAN_CTRL, 0x01);
			break;
		}
		// Decremented before the test, so the hundredth poll without the completion bit ends the
		// wait.
		if (--sc->schan_budget <= 0) {
			cmic_pci_setreg(CMIC_SCHAN_CTRL, 0x01);
			if (dbg(ESW_DBG_ERR))
				printf("cmic_schan_op ERROR: operation timed out 0x%08x\n",
				       cmic_pci_getreg(CMIC_IRQ_STAT));
			// Dumped here because the reply copy at the end overwrites the request. This dump does
			// not depend on the debug flags.
			cmic_dump_schan_msg(msg, dwc_write);
			sc->schan_timeouts++;
			// The configuration is read first so that only bit 0x80 is pulsed: it is set with one
			// write, then the earlier value is put back.
			uint32_t cfg = cmic_pci_getreg(CMIC_CONFIG);
			cmic_pci_setreg(CMIC_CONFIG, cfg | 0x80);
			cmic_pci_setreg(CMIC_CONFIG, cfg);
			rv = SOC_E_TIMEOUT;
			break;
		}
	}
	// This copy also runs after a timeout, so the buffer then holds whatever the mailbox
	// contained. Callers must look at the return value before they trust the message.
	for (int i = 0; i < dwc_read; i++)
		msg[i] = cmic_pci_getreg(CMIC_SCHAN_MSG + 4 * i);
	return rv;
}

int cmic_read_reg(uint32_t address, uint32_t *value)
{
	uint32_t msg[CMIC_SCHAN_WORDS] = {schan_header(SCHAN_READ_REG_CMD, 0, 5, 0), address};
	int rv = cmic_schan_op(msg, 2, 2);
	if (rv != 0)
		return rv;
	// Completion alone does not prove success; only a READ_REG_ACK header means that word 1 holds
	// the register. On any failure *value is left untouched.
	if (schan_opcode(msg[0]) != SCHAN_READ_REG_ACK) {
		if (dbg(ESW_DBG_ERR))
			printf("cmic_read_reg ERROR: invalid S-Channel reply, expected "
			       "READ_REG_ACK:\n");
		cmic_dump_schan_msg(msg, 2);
		return SOC_E_INTERNAL;
	}
	*value = msg[1];
	return 0;
}

int cmic_write_reg(uint32_t address, uint32_t value)
{
	if (dbg(ESW_DBG_REGW))
		printf("Writing 0x%08x to 0x%08x\n", value, address);
	// The length field counts bytes: 4 for the single data word. No reply is read back, so a
	// result of 0 says only that the operation completed.
	uint32_t msg[CMIC_SCHAN_WORDS] = {schan_header(SCHAN_WRITE_REG_CMD, 0, 5, 4), address,
					  value};
	return cmic_schan_op(msg, 3, 0);
}

int cmic_read_memory(uint32_t address, int count, uint32_t *words)
{
	uint32_t msg[CMIC_SCHAN_WORDS] = {schan_header(SCHAN_READ_MEM_CMD, 0, 5, 0), address};
	// The reply is a header followed by the data, hence one word more than count.
	int rv = cmic_schan_op(msg, 2, count + 1);
	if (rv != 0)
		return rv;
	if (schan_opcode(msg[0]) != SCHAN_READ_MEM_ACK) {
		if (dbg(ESW_DBG_ERR))
			printf("cmic_read_memory ERROR: invalid S-Channel reply, expected "
			       "READ_MEMORY_ACK:\n");
		cmic_dump_schan_msg(msg, count + 1);
		return SOC_E_INTERNAL;
	}
	for (int i = 0; i < count; i++)
		words[i] = msg[1 + i];
	return 0;
}

int cmic_write_memory(uint32_t address, int count, const uint32_t *words)
{
	// Length in bytes of the data plus one more word: an entry of 3 words gives 4 * 3 + 4 = 16.
	// The mask keeps it a multiple of four within the seven-bit header field.
	uint32_t len = (4 * (uint32_t)count + 4) & 0x7c;
	uint32_t msg[CMIC_SCHAN_WORDS] = {schan_header(SCHAN_WRITE_MEM_CMD, 0, 5, len), address};
	if (dbg(ESW_DBG_MEM))
		printf("addr 0x%x, entry_dw %d, opcode 0x%x, datalen %d\n", address, count,
		       SCHAN_WRITE_MEM_CMD, len);
	// The second condition keeps the copy inside msg when count is above 20. Such a call then
	// panics in cmic_schan_op, where count + 2 exceeds 22.
	for (int i = 0; i < count && i + 2 < CMIC_SCHAN_WORDS; i++)
		msg[2 + i] = words[i];
	return cmic_schan_op(msg, count + 2, 0);
}

int cmic_init_sfap(void)
{
	uint32_t msg[CMIC_SCHAN_WORDS] = {schan_header(SCHAN_INIT_SFAP, 6, 5, 0)};
	int rv = cmic_schan_op(msg, 1, 0);
	// The 100 ms wait is spent only when the command completed; after a failure the caller gets
	// the error at once.
	if (rv == 0)
		esw_delay_us(100000);
	return rv;
}

void cmic_link_scan_pause(void)
{
	struct esw_softc *sc = bcm56xx_scp;
	// Only the outermost pause stops the hardware; inner ones just raise the count. If the 0x4000
	// bit is still set after 10 ms, that is counted but the pause goes ahead.
	if ((sc->flags & ESW_F_LINKSCAN) && sc->soc_link_pause == 0) {
		cmic_pci_setreg(CMIC_SCHAN_CTRL, 0x13);
		esw_delay_us(10000);
		if (cmic_pci_getreg(CMIC_SCHAN_CTRL) & 0x4000)
			sc->miim_timeouts++;
	}
	// Raised even when link scanning is off, so that each pause can be matched by a
	// cmic_link_scan_continue, which panics at a count of 0.
	sc->soc_link_pause++;
}

void cmic_link_scan_continue(void)
{
	struct esw_softc *sc = bcm56xx_scp;
	if (sc->soc_link_pause <= 0)
		panic("Assertion %s (file %s, line %d) failed!", "SOFTC.soc_link_pause > 0",
		      __FILE__, __LINE__);
	// The decrement comes first in the condition so that it happens whether or not scanning is
	// enabled.
	if (--sc->soc_link_pause == 0 && (sc->flags & ESW_F_LINKSCAN)) {
		// MIIM cycles leave their own PHY and register numbers in this register, so the scan value
		// has to be restored before the scan is started again.
		cmic_pci_setreg(CMIC_MIIM_PARAM, 0x01000000);
		cmic_pci_setreg(CMIC_SCHAN_CTRL, 0x93);
	}
}

int cmic_read_miim(uint32_t phy_id, uint32_t reg, uint16_t *value)
{
	phy_id &= 0xff;
	reg &= 0xff;
	// The scan and single MIIM cycles share CMIC_MIIM_PARAM, so the scan has to be stopped before
	// the register is loaded.
	cmic_link_scan_pause();
	// The register number goes in the top byte and the PHY in the next: PHY 3, register 1 gives
	// 0x01030000. The masks above keep an oversized PHY number out of the register field.
	cmic_pci_setreg(CMIC_MIIM_PARAM, reg << 24 | phy_id << 16);
	cmic_pci_setreg(CMIC_SCHAN_CTRL, 0x90);
	int rv = 0;
	if (schan_ctrl_wait(0x40000, 100)) {
		// The 0x12 write is issued on success and on timeout alike, so each cycle is closed before
		// the next one begins.
		cmic_pci_setreg(CMIC_SCHAN_CTRL, 0x12);
		*value = (uint16_t)cmic_pci_getreg(CMIC_MIIM_READ_DATA);
	} else {
		if (dbg(ESW_DBG_ERR))
			printf("cmic_read_miim timeout(phy_id:0x%x, addr:0x%x\n", phy_id, reg);
		cmic_pci_setreg(CMIC_SCHAN_CTRL, 0x12);
		if (dbg(ESW_DBG_ERR))
			printf("cmic_read_miim ERROR: timeout (addr=0x%02x id=0x%02x)\n", reg,
			       phy_id);
		bcm56xx_scp->miim_timeouts++;
		rv = SOC_E_MII_TIMEOUT;
	}
	// Reached on both paths; returning early from the timeout branch would leave the scan paused
	// for good. *value is set only when the cycle succeeded.
	cmic_link_scan_continue();
	return rv;
}

int cmic_write_miim(uint32_t phy_id, uint32_t reg, uint16_t value)
{
	phy_id &= 0xff;
	reg &= 0xff;
	cmic_link_scan_pause();
	// Same layout as a read, with the data in the low 16 bits: PHY 2, register 0, value 0x8000
	// gives 0x00028000.
	cmic_pci_setreg(CMIC_MIIM_PARAM, reg << 24 | phy_id << 16 | value);
	cmic_pci_setreg(CMIC_SCHAN_CTRL, 0x91);
	int rv = 0;
	if (schan_ctrl_wait(0x40000, 100)) {
		cmic_pci_setreg(CMIC_SCHAN_CTRL, 0x12);
	} else {
		cmic_pci_setreg(CMIC_SCHAN_CTRL, 0x12);
		if (dbg(ESW_DBG_ERR))
			printf("cmic_write_miim ERROR: timeout (addr=0x%02x id=0x%02x "
			       "data=0x%04x)\n",
			       reg, phy_id, value);
		bcm56xx_scp->miim_timeouts++;
		rv = SOC_E_MII_TIMEOUT;
	}
	cmic_link_scan_continue();
	return rv;
}

int cmic_link_scan(uint32_t mii_pbm, uint32_t direct_pbm)
{
	struct esw_softc *sc = bcm56xx_scp;
	const uint32_t ge = 0x3000000;
	if (mii_pbm & direct_pbm)
		panic("Assertion %s (file %s, line %d) failed!", "!(mii_pbm & direct_pbm)",
		      __FILE__, __LINE__);
	// Direct scanning is refused for ports 0 to 23, and ports 24 and 25 must both use the same
	// method. Thus mii 0x1000000 with direct 0x2000000 is unavailable. The check comes before any
	// state changes, so a refusal leaves the running scan as it was.
	if ((direct_pbm & 0xffffff) || ((mii_pbm & ge) && (direct_pbm & ge)))
		return SOC_E_UNAVAIL;
	// Both scan bits are cleared first and then set again as needed, so nothing survives from an
	// earlier port selection.
	uint32_t cfg = cmic_pci_getreg(CMIC_CONFIG) & ~0x1010u;
	sc->flags &= ~ESW_F_LINKSCAN;
	if (mii_pbm | direct_pbm) {
		cfg |= 0x10;
		sc->flags |= ESW_F_LINKSCAN;
	}
	if ((mii_pbm | direct_pbm) & ge)
		cfg |= 0x1000;
	if (!(sc->flags & ESW_F_LINKSCAN)) {
		// Flagged on but paused for good: MIIM cycles never restart it.
		sc->flags |= ESW_F_LINKSCAN;
		// A pause around a MIIM cycle now goes from 1 to 2 and back to 1, so the restart in
		// cmic_link_scan_continue is never reached.
		sc->soc_link_pause = 1;
		cfg |= 0x10;
	}
	// The port set is written before the configuration that enables the scan. Direct ports are not
	// listed here; they count only in the configuration bits.
	cmic_pci_setreg(CMIC_SCAN_PORTS, mii_pbm);
	cmic_pci_setreg(CMIC_CONFIG, cfg | 0x800000);
	return 0;
}

uint32_t cmic_irq_enable(uint32_t bits)
{
	uint32_t old = cmic_pci_getreg(CMIC_IRQ_MASK);
	// Only the given bits are added; interrupts that are already enabled stay on.
	cmic_pci_setreg(CMIC_IRQ_MASK, old | bits);
	return old;
}

uint32_t cmic_irq_disable(uint32_t bits)
{
	uint32_t old = cmic_pci_getreg(CMIC_IRQ_MASK);
	cmic_pci_setreg(CMIC_IRQ_MASK, old & ~bits);
	return old;
}

const char *cmic_off2name(uint32_t offset)
{
	// The name slots are whole words, so an unaligned offset is treated as a programming error.
	if (offset & 3)
		panic("Assertion %s (file %s, line %d) failed!", "(offset & 3) == 0", __FILE__,
		      __LINE__);
	// Message words have two windows with the same names: 0x04 and 0x804 both give CMIC_SCHAN_D01.
	// Other offsets use the name table, and an empty slot such as 0x70 becomes CMIC_UNUSED_0x0070.
	if (offset < 0x50)
		snprintf(off2name_buf, sizeof(off2name_buf), "CMIC_SCHAN_D%02d", offset / 4);
	else if (offset >= 0x800 && offset < 0x858)
		snprintf(off2name_buf, sizeof(off2name_buf), "CMIC_SCHAN_D%02d",
			 (offset - 0x800) / 4);
	else if (offset < 0x50 + 4u * cmic_reg_cnt && cmic_reg_names[(offset - 0x50) / 4])
		return cmic_reg_names[(offset - 0x50) / 4];
	else
		snprintf(off2name_buf, sizeof(off2name_buf), "CMIC_UNUSED_0x%04x", offset);
	return off2name_buf;
}

// The driver's table updates run under Giant.
void cmic_lock_memory(int) {}
// Does nothing, just like the lock. Callers still pair the two, so a real lock could be put here
// without changing them.
void cmic_unlock_memory(int) {}

const char *soc_errmsg(int code)
{
	// Positive values are rejected as well, so results such as the 1 from arl_lookup cannot index
	// outside the table.
	if (code > 0 || code < -24)
		return "Unknown error";
	return soc_texts[-code];
}

const char *bcm_errmsg(int code)
{
	// -25 maps to index 0 and -64 to index 39. Everything else goes to soc_errmsg, so this
	// function accepts both kinds of code.
	if (code <= -25 && code >= -64)
		return bcm_texts[-25 - code];
	return soc_errmsg(code);
}

// Weak, so a program that defines its own esw_delay_us replaces this one at link time without a
// conflict.
__attribute__((weak)) void esw_delay_us(int us)
{
	DELAY(us);
}

} // extern "C"
