// The BCM5615 switch driver against the register-level chip model
// (tests/system/modules/esw_model.h): CMIC S-channel and MIIM, link scan,
// names and error texts, PHY rules, MAC registers and counters, GBP sizing,
// MMU writes, initialisation per product type, address table, interrupt
// order and the node's ioctl checks. Tables come from esw_ref.py.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <algorithm>

#include "esw_ref.h"
#include "fakes.h"

#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/qvthost.h"
#include "dev/esw/esw.h"
#include "sys/errno.h"
#include "sys/file.h"

#include "../system/modules/esw_model.h"

namespace {

// Borrowed pointer to the chip of the running test. The register hooks and the delay hook are
// plain functions and cannot reach the fixture, so SetUp stores the pointer here before it
// installs model_io.
eswm::chip *model;
// Words 0 and 8 of configuration space are kept apart from cfg_other, so a driver write cannot
// change them. GbpSizingRows replaces both per row to pose as other devices and revisions.
uint32_t cfg_id = 0x561514e4, cfg_rev = 0x02000001;
uint32_t cfg_other[64];      // the rest of configuration space, by word
// Counts esw_delay_us calls over the whole process. SetUp does not zero it, so a test that needs
// an exact number has to take a difference.
int delays;

uint32_t model_rd(uint32_t off) { return model->rd(off); }
void model_wr(uint32_t off, uint32_t v) { model->wr(off, v); }
const struct esw_regio model_io = {model_rd, model_wr};

} // namespace

extern "C" {
uint32_t esw_pci_cfg_read(int offset)
{
	// The byte offset becomes a word index, so 0x40 selects word 16. The mask keeps the index
	// inside the 64 words whatever the driver passes: 0x100 would fold back to word 0.
	return offset == 0 ? cfg_id : offset == 8 ? cfg_rev : cfg_other[(offset / 4) & 63];
}
void esw_pci_cfg_write(int offset, uint32_t v)
{
	// Writes to the two identity words are dropped, as on read-only registers, while the other
	// words read back what was written. The configuration round trip at 0x40 in
	// IoctlChecksBeforeChipAccess depends on that.
	if (offset != 0 && offset != 8)
		cfg_other[(offset / 4) & 63] = v;
}
void esw_delay_us(int us)
{
	delays++;
	// The wait goes into the same log as the register writes, which lets ResetSequence check that
	// the 10 ms wait falls between two particular writes. The null test covers a call made before
	// the first SetUp has set the pointer.
	if (model != nullptr)
		model->note(eswm::chip::WIN_DELAY, (uint32_t)us);
}
}

namespace {

// Gives each test its own chip model and driver state and points the driver's globals at them.
// GoogleTest builds a new object per test, so the counters and the softc start at zero;
// process-wide globals do not, and SetUp and TearDown have to set and restore them.
struct Esw : ::testing::Test {
	std::unique_ptr<eswm::chip> chip{new eswm::chip};
	esw_softc sc{};
	// Counter totals by port and counter index, handed to the driver through sc. The Gigabit rows
	// are indexed from port 24, so port 25's totals are in ge[1].
	uint64_t fe[24][ESW_NCOUNTERS]{};
	uint64_t ge[2][ESW_NCOUNTERS]{};
	// These initialisers run when the fixture is constructed, before SetUp overwrites the globals,
	// and so hold the values that TearDown puts back.
	uint32_t keep_product = qvt_product_type, keep_chassis = tnp_chassis_id;
	uint32_t keep_flag = global_log_flag;

	void SetUp() override
	{
		fake::reset();
		chip->reset();
		model = chip.get();
		// From here on the driver's register accesses reach the model, so the chip must already be
		// reset and the model pointer set.
		esw_regio = &model_io;
		sc.fe_stats = fe;
		sc.ge_stats = ge;
		bcm56xx_scp = &sc;
		qvt_product_type = 8;
		tnp_chassis_id = 0;
		cfg_id = 0x561514e4;
		cfg_rev = 0x02000001;
		memset(cfg_other, 0, sizeof cfg_other);
		global_log_flag = 0x08200000;
		// The state before start-up: the interrupt handler returns without a command and the ioctl
		// body answers ENXIO until this becomes 1. Tests that need a running driver call init_ok.
		bcm56xx_initialized = 0;
		esw_mfg_diag_mode = 0;
	}
	void TearDown() override
	{
		fake::reset(); // the assertion cases leave panicstr set
		// The chip and the softc die with the fixture, so the driver's pointers to them are
		// cleared before the next test builds new ones.
		esw_regio = nullptr;
		bcm56xx_scp = nullptr;
		bcm56xx_initialized = 0;
		qvt_product_type = keep_product;
		tnp_chassis_id = keep_chassis;
		global_log_flag = keep_flag;
	}
	eswm::phy &phy(int n) { return chip->phys[n]; }
	// These four split the last S-channel header into its fields. The address lookup's header, 25
	// << 26 | 5 << 14 | 8 << 7, gives opcode 25, source 5, length 8 and destination 0. The opcode
	// needs no mask because it is the top six bits.
	uint32_t hdr_len() const { return chip->last_hdr >> 7 & 0x7f; }
	uint32_t hdr_src() const { return chip->last_hdr >> 14 & 0x3f; }
	uint32_t hdr_dst() const { return chip->last_hdr >> 20 & 0x3f; }
	uint32_t hdr_op() const { return chip->last_hdr >> 26; }
	// Runs the full chip initialisation, then sets by hand what the tests need of a started
	// driver: ports 0-11, 24 and 25 enabled (0x3000fff) and the initialised flag. ASSERT_EQ
	// requires a void function and returns from this helper alone, so the calling test carries on
	// after a failure here.
	void init_ok()
	{
		ASSERT_EQ(bcm56xx_bcm_init(), 0) << fake::console;
		sc.enabled_pbm = 0x3000fff;
		bcm56xx_initialized = 1;
	}
};

using EswCmic = Esw;

TEST_F(EswCmic, SchanHeadersWordsAndLen)
{
	struct Row {
		const char *what;
		int (*op)();
		uint32_t opcode, len, src, dst, words;
	};
	// Static so that the lambdas below can use it without a capture; a capturing lambda would not
	// convert to the plain function pointer in Row.
	static uint32_t words[21];
	// A memory write's length counts the address and the data in bytes: 19 words give 4 + 76 = 80.
	// Its message adds the header word, so it is 19 + 2 = 21 words long. A register write has
	// length 4 and three words, and INIT_SFAP is a header alone.
	const Row rows[] = {
		{"read reg", [] { uint32_t v; return cmic_read_reg(0x80001, &v); }, 11, 0, 5, 0, 2},
		{"write reg", [] { return cmic_write_reg(0x80001, 7); }, 13, 4, 5, 0, 3},
		{"read mem 6", [] { return cmic_read_memory(0x3000001, 6, words); }, 7, 0, 5, 0, 2},
		{"write mem 19", [] { return cmic_write_memory(0x7000000, 19, words); }, 9, 80, 5, 0, 21},
		{"write mem 20", [] { return cmic_write_memory(0x7000000, 20, words); }, 9, 84, 5, 0, 22},
		{"write mem 1", [] { return cmic_write_memory(0x7000000, 1, words); }, 9, 8, 5, 0, 3},
		{"init sfap", [] { return cmic_init_sfap(); }, 22, 0, 5, 6, 1},
	};
	for (const Row &r : rows) {
		EXPECT_EQ(r.op(), 0) << r.what;
		EXPECT_EQ(hdr_op(), r.opcode) << r.what;
		EXPECT_EQ(hdr_len(), r.len) << r.what;
		EXPECT_EQ(hdr_src(), r.src) << r.what;
		EXPECT_EQ(hdr_dst(), r.dst) << r.what;
		EXPECT_EQ(chip->last_words, r.words) << r.what;
	}
	EXPECT_GE(delays, 1); // the wait after INIT_SFAP
}

TEST_F(EswCmic, RegisterAndMemoryRoundTrips)
{
	uint32_t v = 0;
	ASSERT_EQ(cmic_write_reg(0x680001, 0xdeadbeef), 0);
	ASSERT_EQ(cmic_read_reg(0x680001, &v), 0);
	EXPECT_EQ(v, 0xdeadbeefu);
	// A different value in each word makes a swapped or shifted word show up in the comparison.
	// The output starts at zero, so a read that stores nothing fails too.
	uint32_t in[19], out[19] = {};
	for (int i = 0; i < 19; i++)
		in[i] = 0x1000u + (uint32_t)i;
	ASSERT_EQ(cmic_write_memory(0x7020005, 19, in), 0);
	ASSERT_EQ(cmic_read_memory(0x7020005, 19, out), 0);
	EXPECT_EQ(memcmp(in, out, sizeof(in)), 0);
}

TEST_F(EswCmic, TimeoutResetsAndCounts)
{
	// One operation goes unanswered. The driver polls the control register 100 times, counts the
	// time-out, pulses the chip's S-channel reset and reports the error, after which the next
	// operation must work without further help.
	chip->schan_silent = 1;
	uint32_t v;
	uint32_t reads = chip->ctrl_reads;
	EXPECT_EQ(cmic_read_reg(0x80000, &v), SOC_E_TIMEOUT);
	EXPECT_EQ(chip->ctrl_reads - reads, 100u);
	EXPECT_EQ(sc.schan_timeouts, 1u);
	EXPECT_EQ(chip->schan_resets, 1u);
	EXPECT_EQ(chip->cmic[CMIC_CONFIG / 4] & 0x80, 0u); // the pulse ends
	EXPECT_NE(fake::console.find("cmic_schan_op ERROR: operation timed out"), std::string::npos);
	EXPECT_EQ(cmic_read_reg(0x80000, &v), 0); // the next one goes through
}

TEST_F(EswCmic, WrongReplyOpcodes)
{
	uint32_t w[4];
	// The model answers with opcode 12 instead of the expected acknowledgement, and the driver has
	// to refuse the reply although the transfer itself finished.
	chip->wrong_op = 12;
	EXPECT_EQ(cmic_read_memory(0x3000000, 4, w), SOC_E_INTERNAL);
	EXPECT_NE(fake::console.find("cmic_read_memory ERROR: invalid S-Channel reply, expected "
				     "READ_MEMORY_ACK:\n"),
		  std::string::npos);
	// The reply to a four-word read is a header and four data words, so the dump runs from index 0
	// to 4 and has no line for 5.
	EXPECT_NE(fake::console.find("DW[ 4]"), std::string::npos);
	EXPECT_EQ(fake::console.find("DW[ 5]"), std::string::npos);
	// Cleared so that the text of the first failure cannot satisfy the search after the second.
	fake::console.clear();
	chip->wrong_op = 8;
	uint32_t v;
	EXPECT_EQ(cmic_read_reg(0x80000, &v), SOC_E_INTERNAL);
	EXPECT_NE(fake::console.find("expected READ_REG_ACK"), std::string::npos);
}

TEST_F(EswCmic, WordLimitsAreAssertions)
{
	// Two words larger than the limit, so that the 23-word calls below stay inside the array even
	// if an assertion did not stop them.
	uint32_t msg[CMIC_SCHAN_WORDS + 2] = {};
	EXPECT_EQ(cmic_schan_op(msg, 22, 22), 0);
	// Caught by hand because the assertion's text is checked too, which EXPECT_THROW cannot do.
	// ADD_FAILURE is reached when the call returns without a panic.
	try {
		cmic_schan_op(msg, 23, 0);
		ADD_FAILURE() << "no panic";
	} catch (const fake::Panic &p) {
		EXPECT_NE(std::string(p.what()).find("dwc_write <= CMIC_SCHAN_WORDS"), std::string::npos);
	}
	EXPECT_THROW(cmic_schan_op(msg, 1, 23), fake::Panic);
	EXPECT_THROW(cmic_dump_schan_msg(msg, 23), fake::Panic);
}

// Pauses are counted. Two pauses need two continues, and the scan restarts, seen as a 0x93 in the
// control log, on the one that brings the count back to zero. A continue without a pause is an
// assertion.
TEST_F(EswCmic, NestedLinkScanPauses)
{
	sc.flags |= ESW_F_LINKSCAN;
	cmic_link_scan_pause();
	cmic_link_scan_pause();
	EXPECT_EQ(sc.soc_link_pause, 2);
	int restarts = 0;
	auto count93 = [&] {
		int n = 0;
		for (uint32_t i = 0; i < chip->nctrl; i++)
			n += chip->ctrl_log[i] == 0x93;
		return n;
	};
	cmic_link_scan_continue();
	restarts = count93();
	EXPECT_EQ(restarts, 0);
	cmic_link_scan_continue();
	EXPECT_EQ(count93(), 1);
	// In the layout that MiimCycles checks, with the register number from bit 24 and the PHY id
	// from bit 16, this is register 1 of PHY 0.
	EXPECT_EQ(chip->cmic[CMIC_MIIM_PARAM / 4], 0x01000000u);
	EXPECT_THROW(cmic_link_scan_continue(), fake::Panic);
	// A scan that stays busy after the stop counts as an MIIM time-out.
	sc.soc_link_pause = 0;
	chip->scan_stuck = true;
	cmic_link_scan_pause();
	EXPECT_EQ(sc.miim_timeouts, 1u);
	cmic_link_scan_continue();
}

TEST_F(EswCmic, LinkScanConfiguration)
{
	ASSERT_EQ(cmic_link_scan(0, 0), 0);
	EXPECT_TRUE(sc.flags & ESW_F_LINKSCAN);
	// An empty port set leaves one pause standing, so the count does not come back to zero around
	// the MIIM read below and no restart is logged.
	EXPECT_EQ(sc.soc_link_pause, 1);
	EXPECT_EQ(chip->cmic[CMIC_SCAN_PORTS / 4], 0u);
	uint16_t v;
	ASSERT_EQ(cmic_read_miim(3, 1, &v), 0);
	int n93 = 0;
	for (uint32_t i = 0; i < chip->nctrl; i++)
		n93 += chip->ctrl_log[i] == 0x93;
	EXPECT_EQ(n93, 0); // paused for good
	// The two refused masks must leave the write count as it was, which shows that the check comes
	// before the chip is touched. Masks that share a port, like 0x3 and 0x1, are an assertion
	// instead of an error code.
	uint32_t w = chip->writes;
	EXPECT_EQ(cmic_link_scan(0, 0x1), SOC_E_UNAVAIL);
	EXPECT_EQ(cmic_link_scan(0x1000000, 0x2000000), SOC_E_UNAVAIL);
	EXPECT_EQ(chip->writes, w);
	EXPECT_THROW(cmic_link_scan(0x3, 0x1), fake::Panic);
	// Drops the pause that the empty scan left standing, so the next configuration starts from a
	// running scan.
	sc.soc_link_pause = 0;
	ASSERT_EQ(cmic_link_scan(0xffffff, 0), 0);
	uint32_t cfg = chip->cmic[CMIC_CONFIG / 4];
	// Of the three bits looked at, 23 and 4 are set and 12 is clear for the ports 0-23. After port
	// 24 is passed in the second mask, bit 12 must be set as well.
	EXPECT_EQ(cfg & 0x801010, 0x800010u);
	EXPECT_EQ(chip->cmic[CMIC_SCAN_PORTS / 4], 0xffffffu);
	ASSERT_EQ(cmic_link_scan(0, 0x1000000), 0);
	EXPECT_EQ(chip->cmic[CMIC_CONFIG / 4] & 0x1010, 0x1010u);
}

TEST_F(EswCmic, MiimCycles)
{
	ASSERT_EQ(cmic_write_miim(7, 4, 0x0de1), 0);
	uint16_t v = 0;
	ASSERT_EQ(cmic_read_miim(7, 4, &v), 0);
	EXPECT_EQ(v, 0x0de1);
	// Register 4 in the top byte and PHY id 7 in the next one, with the data half zero for a read.
	EXPECT_EQ(chip->cmic[CMIC_MIIM_PARAM / 4], 0x04070000u);
	ASSERT_EQ(cmic_read_miim(0x107, 0x101, &v), 0); // 8-bit id and register
	EXPECT_EQ(v, 0x7809 | 0x4);                      // link, no autonegotiation yet
	// Two silent cycles: the read below uses up the first and the write the second, so the
	// time-out counter ends at 2.
	chip->miim_silent = 2;
	uint32_t reads = chip->ctrl_reads;
	EXPECT_EQ(cmic_read_miim(7, 2, &v), SOC_E_MII_TIMEOUT);
	// One poll more than the 100 of an S-channel time-out.
	EXPECT_EQ(chip->ctrl_reads - reads, 101u);
	EXPECT_EQ(cmic_write_miim(7, 0, 0), SOC_E_MII_TIMEOUT);
	EXPECT_EQ(sc.miim_timeouts, 2u);
	EXPECT_NE(fake::console.find("cmic_read_miim timeout(phy_id:0x7, addr:0x2\n"), std::string::npos);
	EXPECT_NE(fake::console.find("cmic_write_miim ERROR: timeout (addr=0x00 id=0x07 data=0x0000)"),
		  std::string::npos);
	// A cycle that times out must still give back its link scan pause; otherwise the count would
	// stay above zero and the scan would not restart.
	EXPECT_EQ(sc.soc_link_pause, 0);
}

TEST_F(EswCmic, NamesAndErrorTexts)
{
	for (int op = 0; op < 26; op++)
		EXPECT_STREQ(cmic_schan_op_name(op), esw_ref_ops[op]) << op;
	// The table has 26 names, so 26 is the first index past it and -1 the one before it. Both must
	// get the fallback text and not index the table, whereas an unknown register offset is an
	// assertion.
	EXPECT_STREQ(cmic_schan_op_name(26), "UNKNOWN_OPCODE");
	EXPECT_STREQ(cmic_schan_op_name(-1), "UNKNOWN_OPCODE");
	for (int i = 0; i < esw_ref_nregs; i++)
		EXPECT_STREQ(cmic_off2name(esw_ref_regs[i].key), esw_ref_regs[i].name)
			<< std::hex << esw_ref_regs[i].key;
	EXPECT_THROW(cmic_off2name(0x52), fake::Panic);
	for (int i = 0; i < esw_ref_ntexts; i++) {
		EXPECT_STREQ(soc_errmsg(esw_ref_texts[i].code), esw_ref_texts[i].soc)
			<< esw_ref_texts[i].code;
		EXPECT_STREQ(bcm_errmsg(esw_ref_texts[i].code), esw_ref_texts[i].bcm)
			<< esw_ref_texts[i].code;
	}
}

TEST_F(EswCmic, InterruptMaskHelpers)
{
	// Both helpers return the mask from before the change: 0x8 becomes 0x8 | 0x30 = 0x38, and 0x38
	// & ~0x18 leaves 0x20.
	chip->cmic[CMIC_IRQ_MASK / 4] = 0x8;
	EXPECT_EQ(cmic_irq_enable(0x30), 0x8u);
	EXPECT_EQ(cmic_irq_disable(0x18), 0x38u);
	EXPECT_EQ(chip->cmic[CMIC_IRQ_MASK / 4], 0x20u);
}

TEST_F(EswCmic, TraceFlags)
{
	// Assigned and not ORed in, so the trace bits replace the default flags. The decoded header
	// line shows the same length 4, source 5 and opcode 13 that SchanHeadersWordsAndLen expects of
	// a register write.
	global_log_flag = ESW_DBG_REG | ESW_DBG_REGW | ESW_DBG_SCHAN;
	cmic_write_reg(0x80004, 0x3ffffff);
	EXPECT_NE(fake::console.find("Writing 0x03ffffff to 0x00080004\n"), std::string::npos);
	EXPECT_NE(fake::console.find("S-CHANNEL WRITE_REG_CMD:\n"), std::string::npos);
	EXPECT_NE(fake::console.find("  HEADER <CPU=0 COS=0 ECODE=0 EBIT=0 LEN=4 SRC=5 DST=0 "
				     "OP=13=WRITE_REG_CMD>"),
		  std::string::npos);
	EXPECT_NE(fake::console.find("PCI memW(0x800)=0x"), std::string::npos);
	EXPECT_NE(fake::console.find("PCI memR(0x50)=0x"), std::string::npos);
}

using EswPhy = Esw;

// Fills both advertisement registers with a marker. A row whose w4 or w9 is 0 then expects 0xbeef,
// which proves that the driver left that register alone.
void preset_adv(eswm::phy &p)
{
	p.r[4] = 0xbeef;
	p.r[9] = 0xbeef;
}

TEST_F(EswPhy, AdvertisementSetRules)
{
	for (int i = 0; i < esw_ref_nadv_set; i++) {
		const EswAdvSet &r = esw_ref_adv_set[i];
		int port = r.ge ? 25 : 3;
		const esw_phy_drv *d = r.ge ? &bcm56xx_phy_5401drv_ge : &phy_522xdrv_fe;
		preset_adv(phy(port));
		EXPECT_EQ(d->adv_local_set(port, r.ability), r.rv) << i;
		EXPECT_EQ(phy(port).r[4], r.w4 ? r.r4 : 0xbeef) << "row " << i << " ability "
								 << std::hex << r.ability;
		EXPECT_EQ(phy(port).r[9], r.w9 ? r.r9 : 0xbeef) << "row " << i;
	}
}

TEST_F(EswPhy, AdvertisementGetRules)
{
	for (int i = 0; i < esw_ref_nadv_get; i++) {
		const EswAdvGet &r = esw_ref_adv_get[i];
		int port = r.ge ? 25 : 3;
		const esw_phy_drv *d = r.ge ? &bcm56xx_phy_5401drv_ge : &phy_522xdrv_fe;
		phy(port).r[4] = (uint16_t)r.r4;
		phy(port).r[9] = (uint16_t)r.r9;
		// Starts with the low 16 bits set, so a driver that merely ORed its result in, or stored
		// nothing, would fail.
		uint32_t a = 0xffff;
		ASSERT_EQ(d->adv_local_get(port, &a), 0);
		EXPECT_EQ(a, r.ability) << "row " << i;
	}
}

TEST_F(EswPhy, AutonegotiationResolutionOrder)
{
	const esw_phy_drv *d = &bcm56xx_phy_5401drv_ge;
	for (int i = 0; i < esw_ref_nan; i++) {
		const EswAn &r = esw_ref_an[i];
		eswm::phy &p = phy(25);
		// PHY 25 keeps its registers from row to row, so each row sets the full group again.
		// 0x1000 is autonegotiation enable in the standard MII control register, without which
		// there would be nothing to resolve.
		p.r[0] = 0x1000;
		p.r[1] = (uint16_t)r.r1;
		p.r[4] = (uint16_t)r.r4;
		p.r[5] = (uint16_t)r.r5;
		p.r[9] = (uint16_t)r.r9;
		p.r[10] = (uint16_t)r.r10;
		p.r[15] = (uint16_t)r.r15;
		int speed = -1, duplex = -1;
		EXPECT_EQ(d->speed_get(25, &speed), r.rv) << "row " << i;
		EXPECT_EQ(d->duplex_get(25, &duplex), r.rv) << "row " << i;
		// On an error row the return codes alone are compared, and the stored speed and duplex are
		// left open.
		if (r.rv == 0) {
			EXPECT_EQ(speed, r.speed) << "row " << i;
			EXPECT_EQ(duplex, r.duplex) << "row " << i;
		}
	}
}

// The Gigabit link partner's abilities, typed from the register rules:
// register 5 bits 5-8 the four speeds, bit 10 with bit 11 one pause
// direction, bit 10 alone both; register 10 bits 11 and 10 the two 1000 Mb/s
// modes.
TEST_F(EswPhy, GigabitPartnerAbilities)
{
	const esw_phy_drv *ge = &bcm56xx_phy_5401drv_ge;
	struct Row {
		uint16_t r0, r5, r10;
		int rv;
		uint32_t ability;
	};
	// Last row traced: in 0x0d81 bits 7 and 8 give 0x4 and 0x8, and bits 10 and 11 together give
	// 0x40; both bits of register 10 give 0x10 and 0x20, in sum 0x7c. The first row fails because
	// autonegotiation is off, the second because register 5 is empty, although register 10 is not.
	const Row rows[] = {
		{0x0000, 0x01e1, 0x0000, SOC_E_DISABLED, 0}, {0x1000, 0x0000, 0x0c00, SOC_E_BUSY, 0},
		{0x1000, 0x01e1, 0x0000, 0, 0x0f},           {0x1000, 0x0021, 0x0800, 0, 0x21},
		{0x1000, 0x0041, 0x0400, 0, 0x12},           {0x1000, 0x0c01, 0x0000, 0, 0x40},
		{0x1000, 0x0401, 0x0000, 0, 0xc0},           {0x1000, 0x0801, 0x0000, 0, 0x00},
		{0x1000, 0x0d81, 0x0c00, 0, 0x7c},
	};
	for (const Row &r : rows) {
		eswm::phy &p = phy(25);
		p.r[0] = r.r0;
		p.r[5] = r.r5;
		p.r[10] = r.r10;
		uint32_t a = 0xdead;
		EXPECT_EQ(ge->adv_remote_get(25, &a), r.rv) << std::hex << r.r0 << "/" << r.r5;
		if (r.rv == 0)
			EXPECT_EQ(a, r.ability) << std::hex << r.r5 << "/" << r.r10;
	}
}

TEST_F(EswPhy, OperationEdges)
{
	const esw_phy_drv *fe = &phy_522xdrv_fe;
	phy(4).r[0] = 0;
	// The 10/100 driver accepts 1000 and sets bit 6, the high speed-select bit of the control
	// register. A speed with no code, such as 55, is refused.
	ASSERT_EQ(fe->speed_set(4, 1000), 0);
	EXPECT_EQ(phy(4).r[0], 0x40);
	EXPECT_EQ(fe->speed_set(4, 55), SOC_E_UNAVAIL);
	// Not complete: speed 0 and -6; duplex 0.
	phy(6).link = false;
	phy(6).r[0] = 0x1000;
	phy(6).r[5] = 0;
	int speed = 9, duplex = 9;
	EXPECT_EQ(fe->speed_get(6, &speed), SOC_E_BUSY);
	EXPECT_EQ(speed, 0);
	EXPECT_EQ(fe->duplex_get(6, &duplex), 0);
	EXPECT_EQ(duplex, 0);
	uint32_t a;
	EXPECT_EQ(fe->adv_remote_get(6, &a), SOC_E_BUSY);
	phy(6).r[0] = 0;
	EXPECT_EQ(fe->adv_remote_get(6, &a), SOC_E_DISABLED);
	// Forced speeds.
	const uint16_t forced[][2] = {{0, 10}, {0x40, 1000}, {0x2000, 100}};
	for (auto f : forced) {
		phy(6).r[0] = f[0];
		ASSERT_EQ(fe->speed_get(6, &speed), 0);
		EXPECT_EQ(speed, f[1]);
	}
	// Bits 13 and 6 together are the reserved speed code, so there is no speed to report.
	phy(6).r[0] = 0x2040;
	EXPECT_EQ(fe->speed_get(6, &speed), SOC_E_UNAVAIL);
	// On the 10/100 PHY the master mode is answered in software: setting 1 succeeds, reading gives
	// 2, and the unchanged cycle count shows that the PHY was not accessed.
	uint32_t cycles = chip->miim_cycles;
	int mode = 0;
	EXPECT_EQ(fe->master_set(5, 1), 0);
	EXPECT_EQ(fe->master_get(5, &mode), 0);
	EXPECT_EQ(mode, 2);
	EXPECT_EQ(chip->miim_cycles, cycles);
	// Master modes on the Gigabit PHY.
	const esw_phy_drv *ge = &bcm56xx_phy_5401drv_ge;
	// The 1000BASE-T registers count from extended status 0x1000 on.
	for (uint16_t r15 : {0x1000, 0x0fff}) {
		eswm::phy &p = phy(25);
		// Both sides offer 1000 Mb/s half duplex (register 9 bit 8, register 10 bit 10) and
		// nothing in registers 4 and 5 matches. With extended status 0x1000 that mode counts and
		// gives 1000 and duplex 0; with 0x0fff it is ignored and no common mode is left.
		p.r[0] = 0x1000;
		p.r[1] = 0x0120;
		p.r[4] = 0;
		p.r[5] = 0x0001;   // a partner, no mode in common
		p.r[9] = 0x0100;
		p.r[10] = 0x0400;
		p.r[15] = r15;
		int speed = -1, duplex = -1;
		EXPECT_EQ(ge->speed_get(25, &speed), r15 == 0x1000 ? 0 : SOC_E_FAIL) << r15;
		EXPECT_EQ(ge->duplex_get(25, &duplex), r15 == 0x1000 ? 0 : SOC_E_FAIL) << r15;
		if (r15 == 0x1000) {
			EXPECT_EQ(speed, 1000);
			EXPECT_EQ(duplex, 0);
		}
	}
	// Bit 12 selects a manual role and bit 11 makes it master. Mode 1 sets both (0x1800), mode 0
	// keeps bit 12 and clears bit 11, and bit 0, set in between, must survive the change.
	phy(25).r[9] = 0;
	ge->master_set(25, 1);
	EXPECT_EQ(phy(25).r[9], 0x1800);
	ge->master_get(25, &mode);
	EXPECT_EQ(mode, 1);
	phy(25).r[9] |= 0x1;
	ge->master_set(25, 0);
	EXPECT_EQ(phy(25).r[9], 0x1001);
	phy(25).r[9] = 0x1fff;
	EXPECT_EQ(ge->master_set(25, 2), 0);
	EXPECT_EQ(phy(25).r[9], 0x17ff);          // only bit 11 goes
	phy(25).r[9] = 0x1a34;
	EXPECT_EQ(ge->master_set(25, 3), 0);
	EXPECT_EQ(phy(25).r[9], 0x1a34);          // another mode writes it back as it was
	ge->master_set(25, 2);
	// With no manual role set, the result comes from register 10, where bit 14 says that this side
	// resolved to master.
	phy(25).r[9] = 0;
	phy(25).r[10] = 0x4000;
	ge->master_get(25, &mode);
	EXPECT_EQ(mode, 1);
	// Loopback and isolate.
	phy(2).r[0] = 0x1000;
	fe->lb_set(2, 1);
	EXPECT_EQ(phy(2).r[0], 0x4000);
	fe->lb_set(2, 0);
	EXPECT_EQ(phy(2).r[0], 0x1000);
	// Disabling a port sets bit 10, isolate, in the PHY's control register. Many later tests look
	// at this 0x400 to tell whether a port is off.
	fe->enable_set(2, 0);
	int en = 1;
	fe->enable_get(2, &en);
	EXPECT_EQ(en, 0);
	EXPECT_EQ(phy(2).r[0] & 0x400, 0x400);
	// Abilities from the status and extended status registers.
	phy(25).r[1] = 0x6000;
	phy(25).r[15] = 0x2000;
	ASSERT_EQ(ge->ability_get(25, &a), 0);
	EXPECT_EQ(a, 0x900u | 0x8 | 0x4 | 0x20);
	// Interface modes.
	EXPECT_EQ(fe->interface_set(2, 3), SOC_E_UNAVAIL);
	EXPECT_EQ(ge->interface_set(25, 4), 0);
	ge->interface_get(25, &mode);
	EXPECT_EQ(mode, 4);
	// Mode 2 is accepted but reads back as 3, since the two share one setting. Mode 4 reads back
	// as itself.
	EXPECT_EQ(ge->interface_set(25, 2), 0);
	ge->interface_get(25, &mode);
	EXPECT_EQ(mode, 3);
	EXPECT_EQ(ge->interface_set(25, 5), SOC_E_UNAVAIL);
}

TEST_F(EswPhy, InitAndLinkDownSequences)
{
	ASSERT_EQ(phy_522xdrv_fe.init(3), 0);
	// Each log row is the PHY id and register in one number, then the value: 0x304 is register 4
	// of PHY 3, and 0x1909 further down is register 9 of PHY 25.
	const uint32_t fe_seq[][2] = {{0x300, 0x3300}, {0x304, 0x1e1}, {0x316, 2},
				      {0x31f, 0x80}, {0x31a, 0x100}, {0x31f, 0}};
	// Checked with ASSERT so that the loop below does not compare log rows which the driver did
	// not write.
	ASSERT_EQ(chip->nmiim, 6u);
	for (int i = 0; i < 6; i++) {
		EXPECT_EQ(chip->miim_log[i][0], fe_seq[i][0]) << i;
		EXPECT_EQ(chip->miim_log[i][1], fe_seq[i][1]) << i;
	}
	// Products 7 and 8 share one pair of values. The unknown product 99 gets the same pair as
	// product 10, so an unknown model is still set up.
	struct { uint32_t product; uint16_t r9, r0; } const ge_rows[] = {
		{7, 0x400, 0x3100}, {8, 0x400, 0x3100}, {10, 0x600, 0x1340}, {99, 0x600, 0x1340}};
	for (auto r : ge_rows) {
		qvt_product_type = r.product;
		chip->nmiim = 0;
		ASSERT_EQ(bcm56xx_phy_5401drv_ge.init(25), 0);
		ASSERT_EQ(chip->nmiim, 2u) << r.product;
		EXPECT_EQ(chip->miim_log[0][0], 0x1909u);
		EXPECT_EQ(chip->miim_log[0][1], r.r9);
		EXPECT_EQ(chip->miim_log[1][1], r.r0);
	}
	// Product 12 has no PHY on this port: the call succeeds without a single MIIM write.
	qvt_product_type = 12;
	chip->nmiim = 0;
	EXPECT_EQ(bcm56xx_phy_5401drv_ge.init(25), 0);
	EXPECT_EQ(chip->nmiim, 0u);
	// The link-down hook: reset, the vendor sequence, then 0, 4, 9 restored.
	qvt_product_type = 8;
	// Distinct contents for registers 0, 4 and 9. The reset at the start of the hook would lose
	// them, so the driver has to read them first; they return as the last three rows of the
	// expected list.
	phy(25).r[0] = 0x1140;
	phy(25).r[4] = 0x0de1;
	phy(25).r[9] = 0x0300;
	chip->nmiim = 0;
	ASSERT_EQ(bcm5401_phy_5401_linkdown(25), 0);
	const uint32_t ld[][2] = {{0x1900, 0x8000}, {0x1918, 0x0c20}, {0x1917, 0x0012},
				  {0x1915, 0x1804}, {0x1917, 0x0013}, {0x1915, 0x1204},
				  {0x1917, 0x8006}, {0x1915, 0x0132}, {0x1917, 0x8006},
				  {0x1915, 0x0232}, {0x1917, 0x201f}, {0x1915, 0x0a20},
				  {0x1900, 0x1140}, {0x1904, 0x0de1}, {0x1909, 0x0300}};
	// The log counts writes, so the reads that save registers 0, 4 and 9 are not among the 15.
	ASSERT_EQ(chip->nmiim, 15u);
	for (int i = 0; i < 15; i++) {
		EXPECT_EQ(chip->miim_log[i][0], ld[i][0]) << i;
		EXPECT_EQ(chip->miim_log[i][1], ld[i][1]) << i;
	}
}

using EswMac = Esw;

TEST_F(EswMac, CounterMapAndAddresses)
{
	for (int j = 0; j < 42; j++) {
		EXPECT_STREQ(bcm56xx_counter_map[j].name, esw_ref_counters[j].name) << j;
		EXPECT_EQ(bcm56xx_counter_map[j].reg, esw_ref_counters[j].key) << j;
	}
	EXPECT_EQ(mac_get_num_counters(), 42);
	// A port's block sits above bit 20 and, for 10/100 ports, its place in the block above bit 12.
	// Port 11 is the fourth port of block 1, so its first counter is 0x100000 + 3 * 0x1000 + 0x20.
	// Ports 24 and 25 have blocks 3 and 4 to themselves.
	EXPECT_EQ(esw_counter_addr(11, 0), 0x103020u);
	EXPECT_EQ(esw_counter_addr(24, 41), 0x300058u);
	EXPECT_EQ(esw_counter_addr(25, 22), 0x400055u);
}

TEST_F(EswMac, FastEthernetRegisters)
{
	const uint32_t g = 0x3000; // port 3
	// The registers start with ones so that each expectation shows both halves of the update: the
	// first operand holds the bits that init must leave alone, the second the field values it
	// writes. Starting from zero would hide a neighbour bit cleared by mistake.
	chip->set_reg(g + 1, 0xffffffff);
	chip->set_reg(g + 3, 0xffffffff);
	chip->set_reg(g + 4, 0xffffffff);
	chip->set_reg(g, 0xffff);
	ASSERT_EQ(mac_fe.init(3), 0);
	EXPECT_EQ(chip->reg(g + 1), 0xffff0400u | 0xc801);
	EXPECT_EQ(chip->reg(g + 4), 0xffffc0f0u | 0x370f);
	EXPECT_EQ(chip->reg(g + 3), 0xffff8080u | 0xc12);
	EXPECT_EQ(chip->reg(g + 2), 21u);
	EXPECT_EQ(chip->reg(g + 5), 1522u);
	// From 0xffff the bits 15 and 0 are gone. Bit 0 is the MAC's run bit, so init leaves the MAC
	// stopped.
	EXPECT_EQ(chip->reg(g), 0x7ffeu);
	// The two directions have one bit each, 3 and 2. Setting just one and reading both back
	// catches a swap.
	ASSERT_EQ(mac_fe.pause_set(3, 1, 0), 0);
	EXPECT_EQ(chip->reg(g) & 0xc, 0x8u);
	int a = 9, b = 9;
	mac_fe.pause_get(3, &a, &b);
	EXPECT_EQ(a, 1);
	EXPECT_EQ(b, 0);
	const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
	uint8_t back[6] = {};
	mac_fe.pause_addr_set(3, mac);
	// The 10/100 MAC holds the address in three 16-bit registers with the last bytes first. The
	// Gigabit MAC below uses two registers with the first four bytes in the first one.
	EXPECT_EQ(chip->reg(g + 16), 0x4455u);
	EXPECT_EQ(chip->reg(g + 17), 0x2233u);
	EXPECT_EQ(chip->reg(g + 18), 0x0011u);
	mac_fe.pause_addr_get(3, back);
	EXPECT_EQ(memcmp(mac, back, 6), 0);
	mac_fe.duplex_set(3, 0);
	EXPECT_EQ(chip->reg(g + 2), 18u);
	uint32_t ab;
	EXPECT_EQ(mac_fe.ability_get(3, &ab), 0);
	EXPECT_EQ(ab, 0x5cfu);
	// Port 24 is a Gigabit port, which the 10/100 driver refuses.
	EXPECT_EQ(mac_fe.ability_get(24, &ab), SOC_E_UNAVAIL);
	// Disabling port 9's MAC clears bit 9 in every block's link register.
	for (int blk = 0; blk < 5; blk++)
		chip->set_reg(esw_link_reg(blk), 0x3ffffff);
	ASSERT_EQ(mac_fe.enable_set(9, 0), 0);
	for (int blk = 0; blk < 5; blk++)
		EXPECT_EQ(chip->reg(esw_link_reg(blk)), 0x3ffffffu & ~(1u << 9)) << blk;
	// Port 9 is the second port of block 1, hence 0x100000 + 0x1000. Its run bit has to go
	// together with its bit in the five link registers.
	EXPECT_EQ(chip->reg(0x101000) & 1, 0u);
}

TEST_F(EswMac, GigabitRegisters)
{
	const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
	uint8_t back[6] = {};
	ASSERT_EQ(mac_ge.pause_addr_set(24, mac), 0);
	EXPECT_EQ(chip->reg(0x300004), 0x00112233u);
	EXPECT_EQ(chip->reg(0x300005), 0x4455u);
	mac_ge.pause_addr_get(24, back);
	EXPECT_EQ(memcmp(mac, back, 6), 0);
	// Ones again, so that kept and replaced bits can be told apart. In the first register bits 31
	// and 0-9 must end up clear, which gives 0x7ffffc00.
	chip->set_reg(0x300000, 0xffffffff);
	chip->set_reg(0x300001, 0xffffffff);
	chip->set_reg(0x300002, 0xffffffff);
	ASSERT_EQ(mac_ge.init(24), 0);
	EXPECT_EQ(chip->reg(0x300008), 1522u);
	EXPECT_EQ(chip->reg(0x300002), 0xfff8ffc0u | 0x1000c);
	EXPECT_EQ(chip->reg(0x300001), 0x0ff0e9feu | 0xa00a0601);
	EXPECT_EQ(chip->reg(0x300000), 0x7ffffc00u);
	// The Gigabit MAC takes no speed but 1000 here; 100 is a parameter error.
	EXPECT_EQ(mac_ge.speed_set(24, 100), SOC_E_PARAM);
	EXPECT_EQ(mac_ge.speed_set(24, 1000), 0);
	mac_ge.interface_set(24, 4);
	int mode;
	mac_ge.interface_get(24, &mode);
	EXPECT_EQ(mode, 4);
	EXPECT_EQ(chip->reg(0x300003) & 4, 0u);
	mac_ge.interface_set(24, 2);
	mac_ge.interface_get(24, &mode);
	EXPECT_EQ(mode, 3);
	EXPECT_EQ(mac_ge.interface_set(24, 1), SOC_E_UNAVAIL);
	// The inter-RE port on product 8 runs through the 10/100 group.
	qvt_product_type = 8;
	ASSERT_EQ(mac_ge.init(25), 0);
	// Bit 31 here selects the 10/100 path, which products 7 and 8 use for port 25. The group at
	// 0x400100 then has the layout seen in FastEthernetRegisters, with the same 1522 at +5.
	EXPECT_EQ(chip->reg(0x480000) >> 31, 1u);
	EXPECT_EQ(chip->reg(0x400100) & 1, 0u); // the 10/100 init clears bit 0 again
	EXPECT_EQ(chip->reg(0x400101) & 0x8801, 0x8801u);
	EXPECT_EQ(chip->reg(0x400105), 1522u);
	// Loopback is set in both groups, bit 4 of the 10/100 one and bits 8 and 9 of the Gigabit one.
	mac_ge.loopback_set(25, 1);
	EXPECT_EQ(chip->reg(0x400100) & 0x10, 0x10u);
	EXPECT_EQ(chip->reg(0x400000) & 0x300, 0x300u);
	mac_ge.enable_set(25, 1);
	EXPECT_EQ(chip->reg(0x400100) & 1, 1u);
	// On product 12 enabling port 25 answers 0 and writes nothing. On product 10 the same call
	// reaches the Gigabit group, so the zero before it is not an accident of the address.
	qvt_product_type = 12;
	chip->set_reg(0x400001, 0);
	EXPECT_EQ(mac_ge.enable_set(25, 1), 0);
	EXPECT_EQ(chip->reg(0x400001), 0u);
	qvt_product_type = 10;
	mac_ge.enable_set(25, 1);
	EXPECT_EQ(chip->reg(0x400001), 0x50000000u);
}

TEST_F(EswMac, CountersAccumulate)
{
	// Two full 32-bit readings on one counter make the sum 0x1fffffffe, which needs 33 bits. The
	// count on port 12 is there to be ignored.
	chip->count(esw_counter_addr(5, 0), 0xffffffff);
	chip->count(esw_counter_addr(12, 0), 5);
	chip->count(esw_counter_addr(25, 41), 7);
	mac_stats_collect();
	chip->count(esw_counter_addr(5, 0), 0xffffffff);
	mac_stats_collect();
	EXPECT_EQ(fe[5][0], 0x1fffffffeull); // 64-bit sums of clear-on-read values
	EXPECT_EQ(fe[12][0], 0u);            // ports 12-23 are not collected
	chip->count(esw_counter_addr(11, 3), 9);
	mac_stats_collect();
	EXPECT_EQ(fe[11][3], 9u);            // the last one that is
	EXPECT_EQ(ge[1][41], 7u);
	// The request is honoured at the next collection: the old total is dropped first and the fresh
	// count of 3 added after it, so the result is 3 and not 0. The flag is then taken back.
	// mac_stat_clear, below, zeroes the totals at once.
	sc.port[5].clear_req = 1;
	chip->count(esw_counter_addr(5, 0), 3);
	mac_stats_collect();
	EXPECT_EQ(fe[5][0], 3u);
	EXPECT_EQ(sc.port[5].clear_req, 0);
	mac_stat_clear(25);
	EXPECT_EQ(ge[1][41], 0u);
	// Six pairs of digits, five colons and the terminating zero make exactly 18 bytes.
	char text[18];
	const uint8_t m[6] = {0x00, 0x0a, 0xff, 0x10, 0x20, 0x30};
	mactoa(m, text);
	EXPECT_STREQ(text, "00:0a:ff:10:20:30");
}

using EswInit = Esw;

TEST_F(EswInit, GbpSizingRows)
{
	for (int i = 0; i < esw_ref_ngbp; i++) {
		const EswGbp &r = esw_ref_gbp[i];
		// The device id goes in the upper half of word 0, above the vendor id.
		cfg_id = r.dev << 16 | 0x14e4;
		cfg_rev = r.rev;
		chip->set_reg(0x680001, r.before);
		// A marker, so that a size left over from the previous row cannot pass as this row's
		// result.
		sc.gbp_size = 0xdead;
		EXPECT_EQ(bcm56xx_soc_gbpsize_force(r.size, (uint32_t)r.banks, 0, (uint32_t)r.width),
			  r.rv)
			<< "row " << i;
		// A refused geometry must leave the register as it was, as must an accepted one that needs
		// no write.
		EXPECT_EQ(chip->reg(0x680001), r.written ? r.after : r.before) << "row " << i;
		if (r.rv == 0) {
			EXPECT_EQ(sc.gbp_size, r.size);
			// The row gives the width in bits and the driver keeps bytes: 128 becomes 16.
			EXPECT_EQ(sc.gbp_width, (uint32_t)r.width / 8);
		}
	}
}

TEST_F(EswInit, MmuWrites)
{
	chip->set_reg(0x680005, 0x12345678);
	ASSERT_EQ(bcm56xx_soc_mmu_init(), 0);
	// The last value written to each address (0x680005 twice).
	for (int i = 0; i < esw_ref_nmmu; i++) {
		// A value that a later row overwrites cannot be seen in the register any more, so rows
		// whose address comes up again are skipped. Without this the first write to 0x680005 would
		// be compared with the second one's result.
		bool later = false;
		for (int k = i + 1; k < esw_ref_nmmu; k++)
			later |= esw_ref_mmu[k].addr == esw_ref_mmu[i].addr;
		if (!later) {
			EXPECT_EQ(chip->reg(esw_ref_mmu[i].addr), esw_ref_mmu[i].value)
				<< std::hex << esw_ref_mmu[i].addr;
		}
	}
	// Nothing lands on chip registers 0-4.
	for (uint32_t a = 0; a < 5; a++)
		EXPECT_EQ(chip->find(a, false), nullptr) << a;
}

TEST_F(EswInit, EachProductType)
{
	struct { uint32_t product; bool phy25; } const rows[] = {
		{7, true}, {8, true}, {10, true}, {12, false}, {13, false}};
	for (auto r : rows) {
		// Chip and softc start afresh for each product, or entries and drivers from the previous
		// one would hide a step that was left out. Replacing the softc also drops the counter
		// pointers, so they are set again.
		chip->reset();
		sc = esw_softc{};
		sc.fe_stats = fe;
		sc.ge_stats = ge;
		qvt_product_type = r.product;
		ASSERT_EQ(bcm56xx_bcm_init(), 0) << r.product << fake::console;
		EXPECT_EQ(sc.stats_state, 1);
		EXPECT_EQ(sc.gbp_size, 0x2000000u);
		EXPECT_EQ(sc.gbp_width, 16u);
		EXPECT_EQ(sc.port[25].phy != nullptr, r.phy25) << r.product;
		EXPECT_EQ(sc.port[24].phy, nullptr);
		EXPECT_EQ(sc.port[24].mac, &mac_ge);
		EXPECT_EQ(sc.port[3].phy, &phy_522xdrv_fe);
		EXPECT_EQ(sc.probed_pbm, 0x3ffffffu);
		// Indexed by S-channel opcode, so this says that the command was sent exactly once.
		EXPECT_EQ(chip->ops[22], 1u); // INIT_SFAP
		// The reserved entry.
		ASSERT_EQ(chip->narl, 1);
		EXPECT_EQ(chip->arl[0][0], 0xffffffffu);
		EXPECT_EQ(chip->arl[0][1], 0x0fffffffu);
		EXPECT_EQ(chip->arl[0][2], 0x8u);
		// Port table entries: forwarding state on the ports set up.
		uint32_t e3 = chip->find(0x3000003, false)->w[0];
		EXPECT_EQ(e3 >> 12 & 3, 3u);
		EXPECT_EQ(e3 >> 29 & 3, 1u);
		// The port table has three copies 0x100000 apart, with the port number in the low bits:
		// 0x3200019 is port 25 in the third copy and 0x320001b is port 27, the CPU port.
		EXPECT_EQ(chip->find(0x3200019, false)->w[0] >> 29 & 3, 2u);
		EXPECT_EQ(chip->find(0x320001b, false)->w[0] >> 29 & 3, 3u);
		EXPECT_EQ(chip->find(0x3000010, false)->w[0] >> 12 & 3, 0u); // port 16 not set up
		EXPECT_EQ(chip->find(0x5200005, false)->w[1], 0xbffffffu);
		// Bits 3, 15, 16 and 17, which the interrupt tests below raise for a full packet buffer,
		// PCI parity error, PCI fatal error and S-channel error.
		EXPECT_EQ(chip->cmic[CMIC_IRQ_MASK / 4], 0x38008u);
	}
}

TEST_F(EswInit, ReinitClearsCountersAndMessageModes)
{
	init_ok();
	// Planted totals and changed log flags between two runs: the second run must zero the first
	// and act on the second, which turns address messages on and sets the scanned ports.
	fe[3][7] = 99;
	ge[0][1] = 5;
	global_log_flag |= 0x100 | ESW_DBG_LINKSCAN;
	ASSERT_EQ(bcm56xx_bcm_init(), 0);
	EXPECT_EQ(fe[3][7], 0u);
	EXPECT_EQ(ge[0][1], 0u);
	EXPECT_EQ(sc.arl_mode, 2);
	EXPECT_EQ(chip->cmic[CMIC_IRQ_MASK / 4] & 0x1e, 0x1eu);
	EXPECT_EQ(chip->cmic[CMIC_SCAN_PORTS / 4], 0xffffffu);
}

TEST_F(EswInit, SpanningTreeAndEgress)
{
	init_ok();
	// States run from 0 to 4. A state past the end is an error code, whereas port 26 is an
	// assertion.
	EXPECT_EQ(_bcm_port_stp_set(3, 5), BCM_E_PARAM);
	EXPECT_THROW(_bcm_port_stp_set(26, 1), fake::Panic);
	// The state number is not the code in the table. State 2 is stored as 1 in bits 12 and 13,
	// state 4 as 3 and state 0 as 0. State 2 also takes the port out of every block's link
	// register, and state 4 puts it back.
	ASSERT_EQ(_bcm_port_stp_set(3, 2), 0);
	EXPECT_EQ(chip->find(0x3100003, false)->w[0] >> 12 & 3, 1u);
	for (int b = 0; b < 5; b++)
		EXPECT_EQ(chip->reg(esw_link_reg(b)) & 0x8, 0u);
	ASSERT_EQ(_bcm_port_stp_set(3, 4), 0);
	EXPECT_EQ(chip->reg(esw_link_reg(4)) & 0x8, 0x8u);
	EXPECT_EQ(chip->reg(0x3000) & 1, 1u);             // forwarding: the MAC runs
	// Disabled: code 0, the MAC stopped, word 1's top bits cleared in every copy.
	for (uint32_t c = 0; c < 3; c++)
		chip->find(0x3000003u + c * 0x100000u, false)->w[1] |= 0xc0000000u;
	ASSERT_EQ(_bcm_port_stp_set(3, 0), 0);
	for (uint32_t c = 0; c < 3; c++) {
		auto *pt = chip->find(0x3000003u + c * 0x100000u, false);
		EXPECT_EQ(pt->w[0] >> 12 & 3, 0u) << c;
		EXPECT_EQ(pt->w[1] & 0xc0000000u, 0u) << c;
	}
	EXPECT_EQ(chip->reg(0x3000) & 1, 0u);
	EXPECT_EQ(bcm_port_egress_enable_set(26, 1), BCM_E_PARAM);
	// Besides the port's own control bit, bit 24 has to go from the registers +33 to +35 of all
	// five blocks.
	ASSERT_EQ(bcm_port_egress_enable_set(24, 0), 0);
	EXPECT_EQ(chip->reg(0x380001) & 1, 0u);
	for (int b = 0; b < 5; b++)
		for (uint32_t r = 33; r <= 35; r++)
			EXPECT_EQ(chip->reg(0x80000u + (uint32_t)b * 0x100000u + r) & (1u << 24), 0u);
	EXPECT_EQ(bcm_port_autoforward_set(3, 1), 0);
	EXPECT_EQ(sc.autofwd_pbm, 0x8u);
	// The flag stands for a finished port set-up; without it the call is refused before the bitmap
	// matters.
	sc.port_init_done = 0;
	EXPECT_EQ(bcm_port_autoforward_set(3, 1), BCM_E_INIT);
}

// A port-table write that fails still leaves the MAC in the state's
// setting; the table's error is returned.
TEST_F(EswInit, SpanningTreeTableFailureStillSetsTheMac)
{
	init_ok();
	ASSERT_EQ(_bcm_port_stp_set(3, 0), 0);
	// Makes sure that the MAC is really stopped, since the check after the failing call looks for
	// the run bit coming back.
	ASSERT_EQ(chip->reg(0x3000) & 1, 0u);
	// With an address given, the silence hits the operation on that entry and not just the next
	// one. The fault is used up once it has struck, so it is armed again for the second call.
	chip->fault_addr = 0x3100003; // the second copy of port 3's entry
	chip->schan_silent = 1;
	EXPECT_EQ(_bcm_port_stp_set(3, 4), SOC_E_TIMEOUT);
	EXPECT_EQ(chip->reg(0x3000) & 1, 1u);
	chip->fault_addr = 0x3100003;
	chip->schan_silent = 1;
	EXPECT_EQ(_bcm_port_stp_set(3, 0), SOC_E_TIMEOUT);
	EXPECT_EQ(chip->reg(0x3000) & 1, 0u);
	chip->fault_addr = 0;
}

// The reset's register writes in order, typed from the reset sequence:
// endianness pulse, the four DMA aborts, the counter stop, the
// configuration bits around the 10 ms wait; then the interrupt enables,
// the S-channel control commands and the blocks' control registers.
TEST_F(EswInit, ResetSequence)
{
	// Start values that show what the reset keeps: 0x00010000 must survive in the DMA writes, the
	// counter DMA set-up must lose its top two bits and become 5, and the interrupt mask must lose
	// 0x100000.
	chip->cmic[CMIC_DMA_CTRL / 4] = 0x00010000;
	chip->cmic[CMIC_STAT_DMA_SETUP / 4] = 0xc0000005;
	chip->cmic[CMIC_IRQ_MASK / 4] = 0x100000;
	for (uint32_t b = 0; b < 5; b++)
		for (uint32_t r : {1u, 2u, 4u, 5u, 7u, 8u, 10u})
			chip->set_reg(0x80000 + b * 0x100000 + r, 0x5a5a5a5a);
	// Empties the write log after the preparations, so that the log starts with the reset's own
	// first write.
	chip->nwin = 0;
	sc.arl_mode = 2;
	ASSERT_EQ(bcm56xx_soc_reset_init(), 0);
	EXPECT_EQ(sc.arl_mode, 0);
	std::vector<std::pair<uint32_t, uint32_t>> want = {{0x174, 0x7000007}, {0x174, 0}};
	// Each channel has one byte in the DMA control register, and the abort bit is bit 2 of it. For
	// channel 1 that is 0x400, written together with the kept 0x00010000 and then taken back.
	for (uint32_t ch = 0; ch < 4; ch++) {
		want.push_back({0x104, ch});
		want.push_back({0x100, 0x00010000 | 4u << (8 * ch)});
		want.push_back({0x100, 0x00010000});
		want.push_back({0x104, ch + 8});
		want.push_back({0x104, ch + 4});
	}
	want.push_back({0x168, 0x00000005});
	want.push_back({0x16c, 0});
	want.push_back({0x10c, 0x20});
	want.push_back({eswm::chip::WIN_DELAY, 10000});
	want.push_back({0x174, 0});
	want.push_back({0x10c, 0x20 | 0x000c2003});
	std::vector<std::pair<uint32_t, uint32_t>> got;
	// The loops below index the log by this count, so it must not run past the log's 512 rows.
	ASSERT_LE(chip->nwin, 512u);
	for (uint32_t i = 0; i < chip->nwin; i++) {
		uint32_t off = chip->win_log[i][0], v = chip->win_log[i][1];
		// Keeps just the registers in the expected list and the 10 ms wait. Other writes and
		// shorter waits may come in between without breaking the comparison, but the order of the
		// kept ones is fixed.
		bool kept = off == 0x174 || off == 0x100 || off == 0x104 || off == 0x168 ||
			    off == 0x16c || off == 0x10c || (off == eswm::chip::WIN_DELAY && v == 10000);
		if (kept)
			got.push_back({off, v});
	}
	EXPECT_EQ(got, want);
	// After the address-table mode: 0x01, 0x13, 0x12 in a row to the
	// S-channel control.
	std::vector<uint32_t> ctrl;
	for (uint32_t i = 0; i < chip->nwin; i++)
		if (chip->win_log[i][0] == CMIC_SCHAN_CTRL)
			ctrl.push_back(chip->win_log[i][1]);
	bool triple = false;
	// Written as i + 2 < size because size - 2 would wrap around to a huge number if fewer than
	// two commands were logged.
	for (size_t i = 0; i + 2 < ctrl.size(); i++)
		triple |= ctrl[i] == 0x01 && ctrl[i + 1] == 0x13 && ctrl[i + 2] == 0x12;
	EXPECT_TRUE(triple);
	uint32_t mask = chip->cmic[CMIC_IRQ_MASK / 4];
	EXPECT_EQ(mask & 0x100000, 0u);
	EXPECT_EQ(mask & 0x38008, 0x38008u);
	// Each of these registers held 0x5a5a5a5a before the reset, so an expected zero proves a
	// write. Register +1 has one bit per port of the block: 255 for the eight ports of blocks 0-2
	// and 1 for the single Gigabit port of blocks 3 and 4.
	for (uint32_t b = 0; b < 5; b++) {
		uint32_t c = 0x80000 + b * 0x100000;
		EXPECT_EQ(chip->reg(c + 1), b < 3 ? 255u : 1u) << b;
		EXPECT_EQ(chip->reg(c + 2), 0u) << b;
		EXPECT_EQ(chip->reg(c + 4), 0x3ffffffu) << b;
		EXPECT_EQ(chip->reg(c + 5), 0u) << b;
		EXPECT_EQ(chip->reg(c + 7), 0u) << b;
		EXPECT_EQ(chip->reg(c + 8), 0u) << b;
		EXPECT_EQ(chip->reg(c + 10), 0xffffffffu) << b;
	}
}

// The port set-up for forwarding, traced with the port-debug bit: every
// forwarding port of the probe runs its steps (no warnings on a healthy
// chip), and only those get their egress bit back in +33..+35.
TEST_F(EswInit, PortSetupTraceAndEgress)
{
	global_log_flag |= ESW_DBG_MEM | ESW_DBG_COUNTER;
	fake::console.clear();
	ASSERT_EQ(bcm56xx_soc_gbpsize_probe(), 0);
	ASSERT_EQ(bcm56xx_soc_counter_stop(), 0);
	for (const char *line : {"soc_gbpsize_force: size=0x02000000 banks=4 ddr=0 width=128\n",
				 "soc_gbpsize_probe: rv=0 size=32 MB banks=4 DDR=0\n",
				 "soc_counter_stop: waiting for idle\n"})
		EXPECT_NE(fake::console.find(line), std::string::npos) << line << fake::console;
	global_log_flag = 0x08200000 | ESW_DBG_PORT;
	fake::console.clear();
	init_ok();
	EXPECT_NE(fake::console.find("Probed ports okay:  3ffffff of 3ffffff\n"), std::string::npos);
	// The first and last 10/100 port in use and the two Gigabit ports. Port 12 is the first that
	// must not be set up, and the egress masks below say the same: 0x3000fff is ports 0-11, 24 and
	// 25.
	for (int p : {0, 11, 24, 25}) {
		std::string line = "Setup p=" + std::to_string(p) + " stp, mode, egress.\n";
		EXPECT_NE(fake::console.find(line), std::string::npos) << p;
	}
	EXPECT_EQ(fake::console.find("Setup p=12 "), std::string::npos);
	EXPECT_EQ(fake::console.find("Warning: Port"), std::string::npos);
	for (uint32_t b = 0; b < 5; b++)
		for (uint32_t r = 33; r <= 35; r++) {
			uint32_t v = chip->reg(0x80000 + b * 0x100000 + r);
			EXPECT_EQ(v, 0x3000fffu) << b << " +" << r;
		}
}

// Edges of the port layer: the drivers the software init hands out before
// the probe, the unknown-model line per Gigabit port, the CPU port's
// spanning-tree state with the link scan running again after it, no
// warnings on a healthy chip, and the messages of a failing table init.
TEST_F(EswInit, PortLayerEdgesAndFailures)
{
	// Counts the places where the text occurs. Searching on from one past the last hit makes the
	// loop move forward and end.
	auto count = [](const std::string &text) {
		int n = 0;
		for (size_t at = fake::console.find(text); at != std::string::npos;
		     at = fake::console.find(text, at + 1))
			n++;
		return n;
	};
	ASSERT_EQ(bcm_port_software_init(), 0);
	EXPECT_EQ(sc.port[24].phy, nullptr);
	EXPECT_EQ(sc.port[25].phy, &bcm56xx_phy_5401drv_ge);
	qvt_product_type = 99;
	ASSERT_EQ(bcm_port_software_init(), 0);
	// One line for each of the two Gigabit ports. The count is still 2 after the loop over
	// products 7, 10, 12 and 13, so the known models add none.
	EXPECT_EQ(count("bcm_port_software_init: Unknown model 99\n"), 2);
	EXPECT_EQ(sc.port[25].phy, nullptr);
	for (uint32_t p : {7u, 10u, 12u, 13u}) {
		qvt_product_type = p;
		ASSERT_EQ(bcm_port_software_init(), 0);
	}
	EXPECT_EQ(count("Unknown model"), 2);
	qvt_product_type = 8;
	init_ok();
	EXPECT_EQ(count("bcm_init: Could not"), 0);
	EXPECT_EQ(count("Warning: Port"), 0);
	EXPECT_EQ(count("Error :"), 0);
	// Marks the link scan as running, so the call has to pause it and let it go again; the count
	// must be back at zero afterwards.
	sc.flags |= ESW_F_LINKSCAN;
	EXPECT_EQ(_bcm_port_stp_set(27, 4), 0);
	EXPECT_EQ(sc.soc_link_pause, 0);
	EXPECT_EQ(chip->find(0x320001b, false)->w[0] >> 12 & 3, 3u);
	// Faults the first entry of one table at a time. The table's own message and the general one
	// must each appear once, which also shows that the error travels up to the top-level init.
	struct {
		uint32_t addr;
		const char *msg;
	} const rows[] = {{0x5000000, "bcm_vtable_init :  Failed init: "},
			  {0x3000000, "bcm_ptable_init :  Failed init: "}};
	for (const auto &r : rows) {
		fake::console.clear();
		chip->fault_addr = r.addr;
		chip->schan_silent = 1;
		EXPECT_LT(bcm56xx_bcm_init(), 0) << r.msg;
		EXPECT_EQ(count(r.msg), 1) << fake::console;
		EXPECT_EQ(count("bcm_init: Failed to initialize BCM driver layer\n"), 1);
	}
	chip->fault_addr = 0;
	chip->schan_silent = 0;
}

// The initialisation's last S-channel command sets the address-table
// message reporting: on (0x0b) with the message bits, else off (0x8b).
TEST_F(EswInit, AddressTableMessagesLast)
{
	// Either of the two message bits is enough to switch reporting on; the third round has
	// neither.
	for (uint32_t flag : {0x100u, 0x80u, 0u}) {
		global_log_flag = 0x08200000 | flag;
		ASSERT_EQ(bcm56xx_bcm_init(), 0) << flag;
		// The log of recent commands is a ring of 16, so the latest is at (nctrl - 1) % 16. The on
		// and off commands differ in bit 7 alone.
		EXPECT_EQ(chip->ctrl_last[(chip->nctrl - 1) % 16], flag ? 0x0b : 0x8b) << flag;
		if (flag)
			EXPECT_EQ(chip->cmic[CMIC_IRQ_MASK / 4] & 0x6, 0x6u);
	}
}

TEST_F(EswInit, DmaAbortAndCounterStop)
{
	global_log_flag |= ESW_DBG_DMA | ESW_DBG_COUNTER;
	EXPECT_EQ(bcm56xx_sdma_abort(), 0);
	EXPECT_NE(fake::console.find("Channel 3 Abort: Completed OK"), std::string::npos);
	// Keeps channel 1 and the counter engine from going idle. The abort of channel 1 fails while
	// channel 0 still succeeds, so the driver judges a channel by its own state.
	chip->dma_busy = 1u << 19 | 0x20000;
	EXPECT_EQ(bcm56xx_sdma_abort_channel(1), SOC_E_DMA);
	EXPECT_EQ(bcm56xx_sdma_abort_channel(0), 0);
	// A time-out here is no failure to the caller: the result is 0, and just the counter and the
	// console line tell of it.
	EXPECT_EQ(bcm56xx_soc_counter_stop(), 0);
	EXPECT_EQ(sc.counter_stop_timeouts, 1u);
	EXPECT_NE(fake::console.find("soc_counter_stop: stopped  *** Timed-out *** "),
		  std::string::npos);
}

using EswArl = Esw;

TEST_F(EswArl, LookupFoundReservedAndRetry)
{
	ASSERT_EQ(bcm56xx_soc_arl_init(), 0);
	const uint8_t mac[6] = {0x00, 0x10, 0x20, 0x30, 0x40, 0x50};
	arl_entry e, key, out;
	arl_entry_make(&e, mac, 1, 9, 0);
	ASSERT_EQ(arl_insert(&e), 0);
	// The key carries the address with VLAN 0 and port 0, and the lookup still finds the entry
	// stored with VLAN 1 and port 9.
	arl_entry_make(&key, mac, 0, 0, 0);
	EXPECT_EQ(arl_lookup(&key, &out), 1);
	// The port number is in bits 15 to 20 of the third word.
	EXPECT_EQ(out.w[2] >> 15 & 0x3f, 9u);
	// The request: opcode 25, LEN 8, SRC 5, DST 0, in four words.
	EXPECT_EQ(chip->last_hdr, 25u << 26 | 5u << 14 | 8u << 7);
	EXPECT_EQ(chip->last_words, 4u);
	const uint8_t other[6] = {2, 2, 2, 2, 2, 2};
	arl_entry_make(&key, other, 0, 0, 0);
	EXPECT_EQ(arl_lookup(&key, &out), 0); // the chip answers the reserved entry
	// An entry of zeros is neither a match nor the reserved entry that means "not found", so the
	// driver reports an internal error.
	chip->lookup_zero = true;
	EXPECT_EQ(arl_lookup(&key, &out), SOC_E_INTERNAL);
	EXPECT_EQ(chip->ops[25], 3u); // one attempt each
	chip->wrong_op = 12;
	EXPECT_EQ(arl_lookup(&key, &out), SOC_E_INTERNAL);
	// With no attempts allowed the lookup fails without sending anything: the request count stays
	// at the 4 that the wrong-opcode lookup brought it to.
	_arl_lookup_tries = 0;
	EXPECT_EQ(arl_lookup(&key, &out), SOC_E_INTERNAL);
	EXPECT_EQ(chip->ops[25], 4u);
	// This global is not restored by the fixture, so the test puts back the value 1 itself;
	// otherwise later lookups would fail unsent.
	_arl_lookup_tries = 1;
	chip->wrong_op = 0;
	chip->lookup_zero = false;
	{
		// An entry learned on VLAN 0 (the node's lookups ask for VLAN 0).
		const uint8_t mac0[6] = {0x00, 0x10, 0x20, 0x30, 0x40, 0x51};
		arl_entry f, k0;
		arl_entry_make(&f, mac0, 0, 4, 0);
		ASSERT_EQ(arl_insert(&f), 0);
		arl_entry_make(&k0, mac0, 0, 0, 0);
		EXPECT_EQ(arl_lookup(&k0, &out), 1);
		EXPECT_EQ(out.w[2] >> 15 & 0x3f, 4u);
	}
	// An entry compares equal to itself, and the same address with VLAN 1 sorts before VLAN 2.
	EXPECT_EQ(smc_arl(&e, &e), 0);
	arl_entry_make(&key, mac, 2, 0, 0);
	EXPECT_LT(smc_arl(&e, &key), 0);
}

TEST_F(EswArl, DeleteAllAndModes)
{
	ASSERT_EQ(bcm56xx_soc_arl_init(), 0);
	// The reserved entry is invalid (VLAN 0xfff): the walk ends at once.
	EXPECT_EQ(arl_delete_all(0), 0);
	EXPECT_EQ(chip->narl, 1);
	// Takes the reserved entry away, since the walk would stop at it and delete nothing.
	chip->narl = 0;
	const uint8_t a[6] = {1, 0, 0, 0, 0, 1}, b[6] = {1, 0, 0, 0, 0, 2}, c[6] = {1, 0, 0, 0, 0, 3};
	arl_entry e;
	// The last argument marks the entry static. One static and two dynamic entries show that a
	// delete with 0 passes over the first and a delete with 1 takes it as well.
	arl_entry_make(&e, a, 1, 1, 1);
	arl_insert(&e);
	arl_entry_make(&e, b, 1, 2, 0);
	arl_insert(&e);
	arl_entry_make(&e, c, 1, 3, 0);
	arl_insert(&e);
	EXPECT_EQ(arl_delete_all(0), 0);
	EXPECT_EQ(chip->narl, 1); // the static one stays
	EXPECT_EQ(arl_delete_all(1), 0);
	EXPECT_EQ(chip->narl, 0);
	chip->cmic[CMIC_IRQ_MASK / 4] |= 0x66;      // every message source was on
	ASSERT_EQ(arl_mode(1), 0);
	EXPECT_EQ(chip->cmic[CMIC_IRQ_MASK / 4] & 0x66, 0u);
	EXPECT_EQ(chip->ctrl & 0x800, 0u);
	// Mode 2 brings back the bits 0x6 but not 0x60, although both pairs were on at the start. Mode
	// 3 is refused with an error, while mode 4 is an assertion.
	ASSERT_EQ(arl_mode(2), 0);
	EXPECT_EQ(chip->cmic[CMIC_IRQ_MASK / 4] & 0x66, 0x6u);
	EXPECT_EQ(arl_mode(3), SOC_E_UNAVAIL);
	EXPECT_THROW(arl_mode(4), fake::Panic);
}

using EswCore = Esw;

TEST_F(EswCore, InterruptBitOrder)
{
	init_ok();
	global_log_flag |= ESW_DBG_ARLMSG;
	for (int blk = 0; blk < 5; blk++)
		chip->set_reg(esw_link_reg(blk), 0);
	// A message as the chip posts it: the kind in the top six bits, 15 for an added and 17 for a
	// deleted address; the low four address bytes; the high two with the VLAN above them; the port
	// from bit 15. It must print as VLAN 0x001, address 0x554433221100 and port 0x3.
	const uint32_t m0[4] = {15u << 26, 0x33221100, 0x00015544, 3u << 15};
	const uint32_t m2[4] = {17u << 26, 0x33221100, 0x00015544, 3u << 15};
	chip->post_arl(0, m0);
	chip->post_arl(2, m2);
	chip->irq_stat |= 0x10000 | 0x8000 | 0x1 | 0x10 | 0x8 | 0x4 | 0x20000;
	// Bit 31 marks the report as valid. The fields below it are destination port 3, source port 4,
	// opcode 9 and error 2, the numbers of the console line expected further down.
	chip->cmic[CMIC_SCHAN_ERR / 4] = 0x80000000u | 3u << 23 | 4u << 15 | 9u << 8 | 2;
	// Forgets the commands and operations of the initialisation, so the counts below belong to the
	// interrupt alone.
	chip->nctrl = 0;
	memset(chip->ops, 0, sizeof(chip->ops));
	bcm56xx_intr(nullptr);
	// The S-channel operations of the link step (start 0x80, then 0x01)
	// are taken out; what is left are the handler's own commands.
	std::string got;
	for (uint32_t i = 0; i < chip->nctrl && i < 256; i++) {
		// The pair has to go as a whole: its second half, 0x01, has the same value as the
		// handler's own link command and would look like a second one.
		if (chip->ctrl_log[i] == 0x80) {
			i++;
			continue;
		}
		got += std::to_string(chip->ctrl_log[i]) + " ";
	}
	// One command per source in the order served: 9 PCI fatal, 10 PCI parity, 1 link change, 8 for
	// bit 0x10, 2 and 4 for the two posted messages, 12 for bit 0x4. The full buffer and the
	// S-channel error send no command, so the counters and the console order cover them.
	EXPECT_EQ(got, "9 10 1 8 2 4 12 ") << fake::console;
	EXPECT_EQ(chip->ops[11], 26u); // a read of each port's link register
	EXPECT_EQ(chip->ops[13], 26u); // and a write
	for (int blk = 0; blk < 5; blk++)
		EXPECT_EQ(chip->reg(esw_link_reg(blk)), 0x3ffffffu);
	EXPECT_EQ(sc.pci_fatal, 1u);
	EXPECT_EQ(sc.pci_parity, 1u);
	EXPECT_EQ(sc.gbp_full, 1u);
	EXPECT_EQ(sc.schan_errors, 1u);
	EXPECT_EQ(sc.schan_err_code[2], 1u);
	const std::string &con = fake::console;
	size_t f = con.find("PCI Fatal 1 (0x"), add = con.find("arl_l2tab_add : "),
	       del = con.find("arl_l2tab_del : "), full = con.find("GBP Full : Need tune-up\n"),
	       err = con.find("CMIC schannel error: DstPort 3 SrcPort 4 Op 9 Err 2\n");
	ASSERT_NE(f, std::string::npos);
	ASSERT_NE(add, std::string::npos);
	ASSERT_NE(del, std::string::npos);
	ASSERT_NE(full, std::string::npos);
	ASSERT_NE(err, std::string::npos);
	EXPECT_LT(f, add);
	EXPECT_LT(add, del);
	EXPECT_LT(del, full);
	EXPECT_LT(full, err);
	EXPECT_NE(con.find(" VLAN=0x001 MAC=0x554433221100 PORT=0x3\n"), std::string::npos);
	// Nothing while not initialised.
	bcm56xx_initialized = 0;
	chip->nctrl = 0;
	bcm56xx_intr(nullptr);
	EXPECT_EQ(chip->nctrl, 0u);
}

// Each source alone: only its own commands and counter.
TEST_F(EswCore, EachInterruptSourceAlone)
{
	init_ok();
	const uint32_t msg[4] = {15u << 26, 0x33221100, 0x00015544, 3u << 15};
	// An error report stands in the error register all along: only the
	// S-channel error source reads it, and only with bit 31 it counts.
	const struct {
		uint32_t bit, err;
		const char *cmds;
		int fatal, parity, full, errors;
	} rows[] = {
		{0x10000, 0x80000001u, "9 ", 1, 0, 0, 0}, {0x8000, 0x80000001u, "10 ", 0, 1, 0, 0},
		{0x1, 0x80000001u, "1 ", 0, 0, 0, 0},     {0x10, 0x80000001u, "8 ", 0, 0, 0, 0},
		{0x2, 0x80000001u, "3 ", 0, 0, 0, 0},     {0x8, 0x80000001u, "", 0, 0, 1, 0},
		{0x4, 0x80000001u, "12 ", 0, 0, 0, 0},    {0x20000, 0x80000001u, "", 0, 0, 0, 1},
		{0x20000, 0x80000003u, "", 0, 0, 0, 1},   {0x20000, 0x7fffffffu, "", 0, 0, 0, 0},
	};
	for (const auto &r : rows) {
		// Clears what the previous row left pending in the status and control words.
		chip->irq_stat = 0;
		chip->ctrl = 0;
		chip->cmic[CMIC_SCHAN_ERR / 4] = r.err;
		uint32_t code = sc.schan_err_code[r.err & 3];
		if (r.bit == 0x2)
			chip->post_arl(1, msg);
		// Assigned after the message is posted and not ORed in, so that this row's bit is the one
		// pending source.
		chip->irq_stat = r.bit;
		chip->nctrl = 0;
		// The counters run on from row to row, so each row compares differences.
		uint32_t fatal = sc.pci_fatal, parity = sc.pci_parity, full = sc.gbp_full,
			 errors = sc.schan_errors;
		bcm56xx_intr(nullptr);
		std::string got;
		for (uint32_t i = 0; i < chip->nctrl && i < 256; i++) {
			if (chip->ctrl_log[i] == 0x80) {
				i++;
				continue;
			}
			got += std::to_string(chip->ctrl_log[i]) + " ";
		}
		EXPECT_EQ(got, r.cmds) << std::hex << r.bit;
		EXPECT_EQ(sc.pci_fatal - fatal, (uint32_t)r.fatal) << std::hex << r.bit;
		EXPECT_EQ(sc.pci_parity - parity, (uint32_t)r.parity) << std::hex << r.bit;
		EXPECT_EQ(sc.gbp_full - full, (uint32_t)r.full) << std::hex << r.bit;
		EXPECT_EQ(sc.schan_errors - errors, (uint32_t)r.errors) << std::hex << r.bit;
		// The low two bits of the report select the error-code counter. The row with 0x7fffffff
		// has code 3 but lacks bit 31, so neither counter may move.
		EXPECT_EQ(sc.schan_err_code[r.err & 3] - code, (uint32_t)r.errors) << std::hex << r.err;
	}
}

// Records of the commands (layouts typed apart from the driver's).
struct Reg { uint32_t offset, unused, value, zero; };
// Two words and 20 data words are 88 bytes, 0x58, which is the size field in the memory commands
// 0xc0586d..; the four words of Reg are the 0x10 in 0xc0106d... A changed layout would no longer
// fit the command numbers.
struct Mem { uint32_t address, count, data[20]; };

TEST_F(EswCore, IoctlChecksBeforeChipAccess)
{
	init_ok();
	Reg r{};
	Mem m{};
	// Each group tries the ends of a range. Configuration offsets must be below 0x100 and
	// divisible by 4, so 0xfc passes while 0x100 and 0x11 do not; the CMIC window ends the same
	// way at 0xffc. Commands that change something need FWRITE and answer EPERM without it.
	struct { unsigned long cmd; void *data; uint32_t off; int fflag; int err; } const rows[] = {
		{0xc0106d08, &r, 0x100, FREAD, EINVAL},
		{0xc0106d08, &r, 0x102, FREAD, EINVAL},
		{0xc0106d08, &r, 0xfc, FREAD, 0},
		{0xc0106d08, &r, 0x11, FREAD, EINVAL},
		{0xc0106d0a, &r, 0x51, FREAD, EINVAL},
		{0xc0106d09, &r, 0x10, FREAD, EPERM},
		{0xc0106d0a, &r, 0x52, FREAD, EINVAL},
		{0xc0106d0a, &r, 0x1000, FREAD, EINVAL},
		{0xc0106d0a, &r, 0xffc, FREAD, 0},
		{0xc0106d0b, &r, 0x148, FREAD, EPERM},
		{0xc0106d0b, &r, 0x1002, FREAD | FWRITE, EINVAL},
		{0xc0106d0d, &r, 0x80000, FREAD, EPERM},
		{0x20006d14, &r, 0, FREAD, EPERM},
		{0x20006d12, &r, 0, FREAD, EPERM},
		{0xc0586d19, &m, 0, FREAD, EPERM},
		{0xdeadbeef, &r, 0, FREAD | FWRITE, EINVAL},
	};
	for (const auto &row : rows) {
		r = Reg{row.off, 0, 0, 0};
		uint32_t w = chip->writes;
		EXPECT_EQ(bcm56xx_ioctl_body(&sc, row.cmd, row.data, row.fflag), row.err)
			<< std::hex << row.cmd << " " << row.off;
		// The write count is the proof that a refused command was stopped before it changed the
		// chip.
		if (row.err != 0) {
			EXPECT_EQ(chip->writes, w) << std::hex << row.cmd;
		}
	}
	// Round trips: configuration space and the CMIC window; every read
	// answers 0 in its last word.
	const struct { unsigned long wr, rd; uint32_t off; } trips[] = {
		{0xc0106d09, 0xc0106d08, 0x40},
		{0xc0106d0b, 0xc0106d0a, CMIC_ARL_DMA_ADDR},
		{0xc0106d0d, 0xc0106d0c, 0x80004},
	};
	for (const auto &t : trips) {
		// The offset is mixed into the value so that each trip has its own. Before the read the
		// value is 0 and the last word 0xffffffff, so both results must come from the driver.
		r = Reg{t.off, 0, 0x5a5a0000u | t.off, 0};
		ASSERT_EQ(bcm56xx_ioctl_body(&sc, t.wr, &r, FREAD | FWRITE), 0) << std::hex << t.wr;
		r = Reg{t.off, 0, 0, 0xffffffffu};
		ASSERT_EQ(bcm56xx_ioctl_body(&sc, t.rd, &r, FREAD), 0) << std::hex << t.rd;
		EXPECT_EQ(r.value, 0x5a5a0000u | t.off) << std::hex << t.rd;
		EXPECT_EQ(r.zero, 0u) << std::hex << t.rd;
	}
	// The data area has 20 words, so 21 is the first count too large. 0xffffffff catches a check
	// that treats the count as signed or multiplies it first.
	for (uint32_t count : {0u, 21u, 0xffffffffu}) {
		for (unsigned long cmd : {0xc0586d18ul, 0xc0586d19ul, 0xc0586d10ul, 0xc0586d11ul}) {
			m = Mem{0x3000000, count, {}};
			uint32_t w = chip->writes;
			EXPECT_EQ(bcm56xx_ioctl_body(&sc, cmd, &m, FREAD | FWRITE), EINVAL);
			EXPECT_EQ(chip->writes, w);
		}
	}
	// A GBP geometry of width 0 refuses lines instead of dividing by it.
	sc.flags |= ESW_F_DEBUG_MODE;
	sc.gbp_width = 0;
	m = Mem{0, 1, {}};
	EXPECT_EQ(bcm56xx_ioctl_body(&sc, 0xc0586d10, &m, FREAD), EINVAL);
	sc.gbp_width = 16;
	EXPECT_EQ(bcm56xx_ioctl_body(&sc, 0xc0586d10, &m, FREAD), 0);
	// The buffer of 0x2000000 bytes divided by 16-byte lines gives 0x200000. That number itself is
	// accepted, and the next one is refused.
	m.address = 0x200000;                      // the last line: size / width
	EXPECT_EQ(bcm56xx_ioctl_body(&sc, 0xc0586d10, &m, FREAD), 0);
	m.address = 0x200001;
	EXPECT_EQ(bcm56xx_ioctl_body(&sc, 0xc0586d10, &m, FREAD), EINVAL);
	sc.flags &= ~ESW_F_DEBUG_MODE;
	m = Mem{0x3000000, 20, {}};                // the whole data area
	EXPECT_EQ(bcm56xx_ioctl_body(&sc, 0xc0586d18, &m, FREAD), 0);
	EXPECT_EQ(bcm56xx_ioctl_body(&sc, 0xc0586d18, nullptr, FREAD), EINVAL);
	bcm56xx_initialized = 0;
	EXPECT_EQ(bcm56xx_ioctl_body(&sc, 0xc0106d08, &r, FREAD), ENXIO);
}

// Port enable keeps the enabled-ports bitmap; steering keeps its flag;
// the MMU byte is sign-extended; the Gigabit MAC's abilities.
TEST_F(EswCore, PortIoctlsKeepTheirState)
{
	init_ok();
	// Twelve bytes, matching the 0x0c in the command number; the padding after the one-byte flag
	// is spelled out.
	struct { int32_t type, index; uint8_t enable, pad[3]; } en = {0, 3, 0, {}};
	ASSERT_EQ(bcm56xx_ioctl_body(&sc, 0xc00c6d1b, &en, FREAD | FWRITE), 0);
	EXPECT_EQ(sc.enabled_pbm & 0x8, 0u);
	EXPECT_EQ(phy(3).r[0] & 0x400, 0x400);
	en.enable = 1;
	ASSERT_EQ(bcm56xx_ioctl_body(&sc, 0xc00c6d1b, &en, FREAD | FWRITE), 0);
	EXPECT_EQ(sc.enabled_pbm & 0x8, 0x8u);
	EXPECT_EQ(phy(3).r[0] & 0x400, 0);
	// A PHY that does not answer: EIO, the warning names the port as
	// given, and the bitmap keeps the port.
	chip->miim_silent = 1;
	fake::console.clear();
	en.enable = 0;
	EXPECT_EQ(bcm56xx_ioctl_body(&sc, 0xc00c6d1b, &en, FREAD | FWRITE), EIO);
	chip->miim_silent = 0;
	EXPECT_EQ(sc.enabled_pbm & 0x8, 0x8u);
	EXPECT_NE(fake::console.find("Warning: Port 3: disable failed: MII register access timed "
				     "out\n"),
		  std::string::npos)
		<< fake::console;
	struct { int32_t t, i, pt, pi, flag; } steer = {0, 2, 0, 5, 1};
	ASSERT_EQ(bcm56xx_ioctl_body(&sc, 0xc0146d17, &steer, FREAD | FWRITE), 0);
	EXPECT_EQ(sc.port_steer_flag, 1);
	// Port 30 must be refused before the flag is stored, so the 1 from the call above has to
	// survive a request that carries 0.
	steer.pi = 30;                               // no such port: the flag stays
	steer.flag = 0;
	EXPECT_EQ(bcm56xx_ioctl_body(&sc, 0xc0146d17, &steer, FREAD | FWRITE), EINVAL);
	EXPECT_EQ(sc.port_steer_flag, 1);
	// The byte 0xfe must arrive as 0xfffffffe; zero extension would leave 0xfe in the register.
	int8_t mmu = -2;
	ASSERT_EQ(bcm56xx_ioctl_body(&sc, 0xc0046d16, &mmu, FREAD | FWRITE), 0);
	EXPECT_EQ(chip->reg(0x68000c), 0xfffffffeu);
	uint32_t a = 0;
	ASSERT_EQ(mac_ge.ability_get(24, &a), 0);
	EXPECT_EQ(a, 0x7e0u);
}

TEST_F(EswCore, UnusedPortsByProduct)
{
	// The sets are port bitmaps: 0xc00 is ports 10 and 11, 0x800 is port 11 alone and 0xc0f adds
	// ports 0-3. The chassis makes a difference in the rows of product 7 but not in those of
	// product 8.
	struct { uint32_t product, chassis, set; } const rows[] = {
		{7, 0, 0xc00}, {7, 3, 0x800}, {8, 0, 0xc00}, {8, 5, 0xc00}, {10, 0, 0xc0f},
		{12, 0, 0}, {13, 1, 0}, {9, 0, 0}, {11, 0, 0}};
	for (auto r : rows) {
		fake::console.clear();
		EXPECT_EQ(esw_unused_ports(r.product, r.chassis), r.set) << r.product << "/" << r.chassis;
		bool unknown = r.product == 9 || r.product == 11;
		// Compares two truth values, so it checks both ways: the exact line for an unknown model,
		// and not that line for a known one.
		EXPECT_EQ(fake::console == "bcm_port_block_unused: Unknown model " +
						   std::to_string(r.product) + "\n",
			  unknown)
			<< fake::console;
	}
	init_ok();
	fake::console.clear();
	ASSERT_EQ(bcm56xx_unused_ports_disable(1), 0);
	// Success says nothing under the default flags (warnings and errors).
	EXPECT_EQ(fake::console.find("Warning"), std::string::npos) << fake::console;
	EXPECT_EQ(fake::console.find("esw: port"), std::string::npos) << fake::console;
	EXPECT_EQ(phy(10).r[0] & 0x400, 0x400);
	EXPECT_EQ(phy(11).r[0] & 0x400, 0x400);
	// Port 9 is the neighbour just below the unused pair and must stay on.
	EXPECT_EQ(phy(9).r[0] & 0x400, 0);
	ASSERT_EQ(esw_sysctl_unused(0), 0);
	EXPECT_EQ(phy(10).r[0] & 0x400, 0);
	EXPECT_EQ(esw_unused_ports_disabled_state, 0);
	// Only ports of the enabled bitmap are touched: port 10 turned off
	// through the node stays off when the unused ports come back.
	struct { int32_t type, index; uint8_t enable, pad[3]; } en = {0, 10, 0, {}};
	ASSERT_EQ(bcm56xx_ioctl_body(&sc, 0xc00c6d1b, &en, FREAD | FWRITE), 0);
	ASSERT_EQ(esw_sysctl_unused(1), 0);
	EXPECT_EQ(phy(11).r[0] & 0x400, 0x400);
	ASSERT_EQ(esw_sysctl_unused(0), 0);
	EXPECT_EQ(phy(10).r[0] & 0x400, 0x400);
	EXPECT_EQ(phy(11).r[0] & 0x400, 0);
}

} // namespace

namespace {

TEST_F(EswInit, PortWithFailedPhyInitIsStillProbed)
{
	chip->miim_silent = 3; // port 0's identifier reads and its first init write
	ASSERT_EQ(bcm56xx_bcm_init(), 0);
	EXPECT_TRUE(sc.probed_pbm & 1);
	// This warning numbers ports from 1, so port 0 appears as Port 1.
	EXPECT_NE(fake::console.find("Warning: Port 1: Failed to initialize PHY: MII register "
				     "access timed out\n"),
		  std::string::npos);
	EXPECT_EQ(sc.miim_timeouts, 3u);
}

TEST_F(EswCore, SteeringAndPortFilters)
{
	init_ok();
	// Steer ports 2 and 5: their table bitmaps hold the pair, every other
	// enabled port is off, the pair on; filtering runs in every block.
	ASSERT_EQ(mac_set_port_steer(2, 5, 1), 0);
	// Ports 2 and 5 give 1 << 2 | 1 << 5 = 0x24, expected in all three copies of both entries. The
	// mask leaves out the top three bits of the word, which are not part of the port bitmap.
	for (int p : {2, 5})
		for (uint32_t c = 0; c < 3; c++)
			EXPECT_EQ(chip->find(0x3000000u + c * 0x100000u + (uint32_t)p, false)->w[1] &
					  0x1fffffff,
				  0x24u) << p;
	EXPECT_EQ(phy(3).r[0] & 0x400, 0x400);
	EXPECT_EQ(phy(2).r[0] & 0x400, 0);
	EXPECT_EQ(phy(5).r[0] & 0x400, 0);
	for (int b = 0; b < 5; b++)
		EXPECT_EQ(chip->reg(0x80000u + (uint32_t)b * 0x100000u) & 0x8, 0x8u);
	ASSERT_EQ(mac_set_port_steer(2, 5, 0), 0);
	// With steering off the entry again allows all 26 ports.
	EXPECT_EQ(chip->find(0x3100002, false)->w[1] & 0x1fffffff, 0x3ffffffu);
	for (int b = 0; b < 5; b++)
		EXPECT_EQ(chip->reg(0x80000u + (uint32_t)b * 0x100000u) & 0x8, 0u);
	EXPECT_EQ(mac_set_port_steer(2, 26, 1), BCM_E_PARAM);
	// Port filters by product type.
	struct { uint32_t product; int rv, on; } const rows[] = {
		{8, 0, 0}, {12, 0, 0}, {7, 0, 1}, {10, 0, 1}, {9, SOC_E_UNAVAIL, 0}};
	for (auto r : rows) {
		qvt_product_type = r.product;
		EXPECT_EQ(esw_port_filter(1), r.rv) << r.product;
		int v = -1;
		ASSERT_EQ(esw_sysctl_filter_enable_get(&v), 0);
		EXPECT_EQ(v, r.on) << r.product;
	}
}

TEST_F(EswCore, DiagnosticModeAndMessages)
{
	init_ok();
	ASSERT_EQ(esw_sysctl_mfg_diag(1), 0);
	EXPECT_EQ(esw_mfg_diag_mode, 1);
	EXPECT_EQ(esw_sysctl_mfg_diag(1), 0);       // the same value: nothing
	for (int p = 0; p < 12; p++)
		EXPECT_EQ(phy(p).r[0] & 0x400, 0x400) << p;
	// A chip that does not answer cannot be initialised again: EINVAL,
	// and the mode stays on.
	chip->schan_silent = 1 << 20;
	EXPECT_EQ(esw_sysctl_mfg_diag(0), EINVAL);
	chip->schan_silent = 0;
	EXPECT_EQ(esw_mfg_diag_mode, 1);
	// Planted to show that leaving the mode runs the chip initialisation again, which zeroes the
	// totals.
	fe[1][0] = 4;
	ASSERT_EQ(esw_sysctl_mfg_diag(0), 0);
	EXPECT_EQ(esw_mfg_diag_mode, 0);
	EXPECT_EQ(fe[1][0], 0u);
	EXPECT_EQ(phy(1).r[0] & 0x400, 0);
	// Kind 7 is neither the 15 of an added nor the 17 of a deleted address.
	const uint32_t odd[4] = {7u << 26, 1, 2, 3};
	arl_process_msg(odd);
	EXPECT_NE(fake::console.find("Unexpected ARL message :\n"), std::string::npos);
	// The reply is a header and the data, so 21 words fill the S-channel's limit of 22 exactly.
	uint32_t big[21];
	EXPECT_EQ(cmic_read_memory(0x7000000, 21, big), 0); // the largest read
	bcm56xx_initialized = 0;
	EXPECT_EQ(esw_sysctl_mfg_diag(1), ENXIO);
	EXPECT_EQ(esw_sysctl_unused(0), ENXIO);
}

TEST_F(EswCore, OpenRules)
{
	// Before the late start-up step: not initialised, not openable.
	EXPECT_EQ(bcm56xx_open_body(&sc), ENXIO);
	EXPECT_EQ(bcm56xx_close_body(&sc), ENXIO);
	// Opening needs both the initialised flag and the openable flag. After that there is one
	// opener at a time, and a close makes room for the next.
	bcm56xx_initialized = 1;
	EXPECT_EQ(bcm56xx_open_body(&sc), ENXIO); // not yet marked openable
	sc.flags |= ESW_F_OPENABLE;
	EXPECT_EQ(bcm56xx_open_body(&sc), 0);
	EXPECT_EQ(bcm56xx_open_body(&sc), EBUSY);
	EXPECT_EQ(bcm56xx_close_body(&sc), 0);
	EXPECT_EQ(bcm56xx_open_body(&sc), 0);
	EXPECT_EQ(bcm56xx_open_body(nullptr), ENXIO);
}

// The filter processor: rule, mask and meter words against esw_ref.py,
// the MAC-ordered list, table states on the chip after each operation and
// filtering paused around every table write.
struct EswFilter : Esw {
	// Saved at construction like the globals of the base fixture, because SetUp overwrites it.
	int keep_sd = sctl_sd_mode;
	void SetUp() override
	{
		// The base comes first, since it resets the fakes and the chip; TearDown goes the other
		// way round. Clearing the initialised flag makes the first filter operation set the tables
		// up on the new chip.
		Esw::SetUp();
		sctl_sd_mode = 1;
		esw_imask_irule_table_initialised = 0;
	}
	void TearDown() override
	{
		sctl_sd_mode = keep_sd;
		esw_imask_irule_table_initialised = 0;
		Esw::TearDown();
	}
	// Returns the words of a table entry, or zeros if nothing was stored there. The lookup does
	// not create the entry, so looking leaves the model unchanged.
	const uint32_t *entry(uint32_t addr)
	{
		static const uint32_t zero[eswm::ENTRY_WORDS] = {};
		eswm::ent *e = chip->find(addr, false);
		return e != nullptr ? e->w : zero;
	}
	// Names the words that differ, as index, value found and value wanted, for the failure
	// message; equal entries give an empty text.
	static std::string diff(const uint32_t *got, const uint32_t *want)
	{
		std::string out;
		for (int i = 0; i < 19; i++)
			if (got[i] != want[i])
				out += " w" + std::to_string(i) + "=" + std::to_string(got[i]) + "/" +
				       std::to_string(want[i]);
		return out;
	}
	uint32_t irule(int b, int i) { return bcm56xx_irule_addr[b] + (uint32_t)i; }
	// Meters and rules have a base address per block, with the index added to it. A meter is a
	// single word.
	uint32_t meter(int b, int i) { return entry(bcm56xx_metering_addr[b] + (uint32_t)i)[0]; }
	// Bit 3 of a block's first control register turns its filtering on. Table writes are expected
	// while it is off, and fp_live_writes counts those that were not.
	bool filtering(int b) { return (chip->reg(0x80000u + (uint32_t)b * 0x100000u) & 8) != 0; }
	static esw_filter_rec rec(uint32_t psd, const uint8_t *mac, uint16_t bw, uint32_t m)
	{
		esw_filter_rec r{};
		memcpy(r.mac, mac, 6);
		r.percentage_bw = bw;
		r.meter_index = m;
		r.psd_id = psd;
		return r;
	}
	// The filter ids in list order, up to but without the end mark 255.
	std::vector<uint32_t> sorted()
	{
		std::vector<uint32_t> v;
		for (int i = 0; i < esw_size_of_sorted_filter_index_table(); i++)
			v.push_back(esw_sorted_filter_index_table[i]);
		return v;
	}
};

TEST_F(EswFilter, RuleMaskAndMeterWords)
{
	for (int i = 0; i < esw_ref_nmac_rules; i++) {
		const EswFpRule &r = esw_ref_mac_rules[i];
		esw_filter_rec f = rec(0, r.mac, 50, r.meter);
		uint32_t w[19];
		esw_mac_rule_make(w, &f, r.pos);
		EXPECT_EQ(memcmp(w, r.w, sizeof(w)), 0) << "row " << i << diff(w, r.w);
	}
	for (int g = 0; g < 2; g++)
		for (int a = 0; a < 8; a++) {
			uint32_t w[19];
			esw_port_rule_make(w, g, a);
			EXPECT_EQ(memcmp(w, esw_ref_port_rules[g][a], sizeof(w)), 0)
				<< g << "/" << a << diff(w, esw_ref_port_rules[g][a]);
		}
	// The two columns are the meter words for the two kinds of block: the first, made with 0, for
	// blocks 0-2, the second, made with 4, for blocks 3 and 4.
	for (uint32_t p = 0; p <= 100; p++) {
		EXPECT_EQ(esw_refresh_count(p), esw_ref_refresh[p]) << p;
		EXPECT_EQ(esw_meter_word(esw_refresh_count(p), 0), esw_ref_meter_words[p][0]) << p;
		EXPECT_EQ(esw_meter_word(esw_refresh_count(p), 4), esw_ref_meter_words[p][1]) << p;
	}
}

TEST_F(EswFilter, InitialisedTablesPerBlock)
{
	for (int sd = 0; sd < 2; sd++) {
		chip->reset();
		sctl_sd_mode = sd;
		// One block already filters, so the init has to pause it before writing; otherwise the
		// live-write count below would not be zero.
		chip->set_reg(0x180000, 0x8); // block 1 filtering before
		for (int b = 0; b < 5; b++)
			chip->set_reg(irule(b, 5), 0); // nothing else stored
		ASSERT_EQ(esw_imask_irule_init(), 0);
		// The total expected next is 5 * 79 for masks and meters plus 768 + 256 rules, 1419 in
		// all, and one write more per block, 1424, in system-domain mode.
		EXPECT_EQ(chip->fp_live_writes, 0u);
		// 16 masks, every rule and 63 meters in each block.
		EXPECT_EQ(chip->fp_writes, 5u * (16 + 63) + 3 * 256 + 2 * 128 + (sd ? 5 : 0));
		for (int b = 0; b < 5; b++) {
			EXPECT_TRUE(filtering(b)) << b;
			const uint32_t *m2 = entry(bcm56xx_imask_addr[b] + 2);
			static const uint32_t zero[19] = {};
			EXPECT_EQ(memcmp(m2, sd ? esw_ref_mask_mac : zero, 19 * 4), 0) << b;
			EXPECT_EQ(memcmp(entry(irule(b, 1)), esw_ref_catch_all, 19 * 4), 0) << b;
		}
		EXPECT_EQ(esw_sorted_filter_index_table[0], 255u);
		EXPECT_EQ(esw_imask_irule_table_initialised, 1);
	}
}

TEST_F(EswFilter, FiltersTakeTheLastPositionsInMacOrder)
{
	const uint8_t macs[3][6] = {{2, 0, 0, 0, 0, 9}, {0, 0xaa, 0, 0, 0, 1}, {1, 0, 0, 0, 0, 5}};
	const uint16_t bws[3] = {100, 3, 12};
	// The ids are 10, 11 and 12 and the meters 5, 6 and 7, added in an order that is not the order
	// of their addresses.
	for (uint32_t i = 0; i < 3; i++) {
		esw_filter_rec f = rec(10 + i, macs[i], bws[i], 5 + i);
		ASSERT_EQ(esw_mac_filter_add(&f), 0) << i;
	}
	EXPECT_EQ(sorted(), (std::vector<uint32_t>{11, 12, 10}));
	EXPECT_EQ(chip->fp_live_writes, 0u);
	// 00:aa.. at 125, 01:.. at 126, 02:.. at 127.
	const struct { uint32_t psd; int pos; } want[] = {{11, 125}, {12, 126}, {10, 127}};
	for (const auto &w : want) {
		const esw_filter_rec &f = esw_filter_table[w.psd];
		EXPECT_EQ((int)f.position, w.pos);
		uint32_t r[19];
		esw_mac_rule_make(r, &f, w.pos);
		for (int b = 0; b < 5; b++) {
			// Blocks 0-2 hold 256 rules and blocks 3 and 4 hold 128. The filters take the last
			// places of either, so position 125 is rule 253 in the larger tables.
			const uint32_t *got = entry(irule(b, b < 3 ? w.pos + 128 : w.pos));
			EXPECT_EQ(memcmp(got, r, sizeof(r)), 0) << w.psd << " block " << b;
			EXPECT_EQ(got[3] >> 24, f.mac[0]);
			EXPECT_EQ(meter(b, (int)f.meter_index),
				  esw_ref_meter_words[f.percentage_bw][b < 3 ? 0 : 1]);
		}
	}
	// Bits 16 to 22 hold the refresh count. In blocks 0-2 it is eight times that of blocks 3 and
	// 4: 12 * 8 = 96.
	EXPECT_EQ(meter(0, 5) >> 16 & 0x7f, 96u); // 100 %: refresh 12
	EXPECT_EQ(meter(3, 5) >> 16 & 0x7f, 12u);
	EXPECT_EQ(meter(3, 6) >> 16 & 0x7f, 1u);  // 3 %
	EXPECT_EQ(meter(3, 7) >> 16 & 0x7f, 2u);  // 12 %
	for (int b = 0; b < 5; b++)
		EXPECT_TRUE(filtering(b));
	// The same psd_id again: one entry, the newer record.
	esw_filter_rec again = rec(10, macs[1], 4, 9);
	// With its last byte 0 this address sorts just before filter 11's, so id 10 moves from the end
	// of the list to the front.
	again.mac[5] = 0;
	ASSERT_EQ(esw_mac_filter_add(&again), 0);
	EXPECT_EQ(sorted(), (std::vector<uint32_t>{10, 11, 12}));
	EXPECT_EQ(meter(3, 9) >> 16 & 0x7f, 1u);
	EXPECT_EQ(meter(3, 5), 0u); // its old meter cleared by the reprogramming
	// Delete the middle one: the tail moves up and positions shift.
	ASSERT_EQ(esw_mac_irule_delete(11), 0);
	EXPECT_EQ(sorted(), (std::vector<uint32_t>{10, 12}));
	EXPECT_EQ(esw_sorted_filter_index_table[2], 255u);
	EXPECT_EQ(esw_sorted_filter_index_table[3], 0u);
	EXPECT_EQ(esw_filter_table[11].psd_id, 0u);
	// Two filters are left, so they occupy 126 and 127, and the rule at 125 must be emptied;
	// otherwise the old copy would go on matching.
	EXPECT_EQ(esw_irule_action(entry(irule(3, 125))), 0u);
	EXPECT_EQ(entry(irule(3, 126))[3] >> 24, 0u);
	EXPECT_EQ(entry(irule(3, 127))[3] >> 24, 1u);
	EXPECT_EQ(esw_mac_irule_delete(11), ENOENT);
	EXPECT_EQ(esw_mac_irule_delete(200), ENOENT);
	EXPECT_EQ(chip->fp_live_writes, 0u);
}

// Before any filter was added the list is the zeroed table the kernel
// boots with, no end mark in it: a delete finds nothing and stays inside.
TEST_F(EswFilter, DeleteBeforeTheListIsSetUp)
{
	memset(esw_filter_table, 0, sizeof(esw_filter_table));
	memset(esw_sorted_filter_index_table, 0, sizeof(esw_sorted_filter_index_table));
	for (uint32_t id : {0u, 5u, 127u})
		EXPECT_EQ(esw_mac_irule_delete(id), ENOENT) << id;
	// A delete that finds nothing must not set the tables up as a side effect.
	EXPECT_EQ(esw_imask_irule_table_initialised, 0);
}

TEST_F(EswFilter, RefusedRecordsChangeNothing)
{
	const uint8_t mac[6] = {0, 1, 2, 3, 4, 5};
	// The limits are id 127, 100 percent and meter 62. Each refused row breaks one of them, and
	// the last row sits on all three at once.
	const struct { uint32_t psd; uint16_t bw; uint32_t meter; int err; } rows[] = {
		{128, 10, 1, EINVAL}, {0xffffffff, 10, 1, EINVAL}, {1, 101, 1, EINVAL},
		{1, 0xffff, 1, EINVAL}, {1, 10, 63, EINVAL}, {1, 10, 0x80000000u, EINVAL},
		{127, 100, 62, 0},
	};
	for (const auto &r : rows) {
		esw_filter_rec f = rec(r.psd, mac, r.bw, r.meter);
		EXPECT_EQ(esw_mac_filter_add(&f), r.err) << r.psd << "/" << r.bw << "/" << r.meter;
	}
	EXPECT_EQ(sorted(), (std::vector<uint32_t>{127}));
	// 127 filters fit; a 128th distinct one would leave no end mark.
	for (uint32_t i = 0; i < 126; i++) {
		// Distinct ascending addresses for ids 0 to 125. They go straight into the table and the
		// list without programming the chip; with id 127 from above that makes 127 entries and
		// leaves 126 as the one free id.
		uint8_t m[6] = {0, 0, 0, 0, (uint8_t)(i >> 8), (uint8_t)i};
		esw_filter_table[i] = rec(i, m, 50, i % 63);
		ASSERT_EQ(esw_insert_filter(i), 0);
	}
	EXPECT_EQ(esw_size_of_sorted_filter_index_table(), 127);
	esw_filter_rec f = rec(126, mac, 50, 1);
	EXPECT_EQ(esw_mac_filter_add(&f), ENOSPC);
	EXPECT_EQ(esw_size_of_sorted_filter_index_table(), 127);
	EXPECT_EQ(esw_sorted_filter_index_table[127], 255u);
	// The refused record must not be left behind in the table either.
	EXPECT_EQ(esw_filter_table[126].percentage_bw, 0u);
	// One already listed is replaced.
	esw_filter_rec again = rec(5, mac, 50, 1);
	EXPECT_EQ(esw_mac_filter_add(&again), 0);
	EXPECT_EQ(esw_size_of_sorted_filter_index_table(), 127);
	EXPECT_EQ(esw_sorted_filter_index_table[0], 0u);
	EXPECT_EQ(esw_filter_table[5].mac[5], 5u);
}

// The ends of the ranges: meter 62 is programmed, products 12 and 13 and a
// missing system-domain mode program nothing and answer 0, the filter first
// in MAC order can be deleted, port 0 can be a steering peer.
TEST_F(EswFilter, EdgesOfProgrammingDeletingAndSteering)
{
	const uint8_t a[6] = {0, 0, 0, 0, 0, 1}, b[6] = {0, 0, 0, 0, 0, 2}, c[6] = {0, 0, 0, 0, 0, 3};
	esw_filter_rec fb = rec(7, b, 100, 62), fa = rec(9, a, 50, 5), fc = rec(4, c, 50, 6);
	ASSERT_EQ(esw_mac_filter_add(&fb), 0);
	// Traced for blocks 0-2: the low 16 bits full, the refresh count 96 from bit 16 and bucket
	// size 7 from bit 23.
	for (int bl = 0; bl < 5; bl++)
		EXPECT_EQ(meter(bl, 62), 0xffffu | (bl < 3 ? 96u : 12u) << 16 | 7u << 23) << bl;
	ASSERT_EQ(esw_mac_filter_add(&fa), 0);
	ASSERT_EQ(esw_mac_filter_add(&fc), 0);
	EXPECT_EQ(sorted(), (std::vector<uint32_t>{9, 7, 4}));
	EXPECT_EQ(esw_mac_irule_delete(9), 0);
	EXPECT_EQ(sorted(), (std::vector<uint32_t>{7, 4}));
	EXPECT_EQ(esw_mac_irule_delete(9), ENOENT);

	esw_filter_rec f = rec(1, a, 50, 20);
	// Set by hand because this record goes straight to the programming step and not through the
	// list, which would assign a position.
	f.position = 100;
	for (uint32_t p : {12u, 13u}) {
		qvt_product_type = p;
		fake::console.clear();
		EXPECT_EQ(esw_mac_filter_program(&f), 0) << p;
		EXPECT_EQ(meter(0, 20), 0u) << p;
		EXPECT_EQ(fake::console, "") << p;
	}
	qvt_product_type = 8;
	sctl_sd_mode = 0;
	EXPECT_EQ(esw_mac_filter_program(&f), 0);
	sctl_sd_mode = 1;
	f.meter_index = 63;
	EXPECT_EQ(esw_mac_filter_program(&f), 0);
	EXPECT_EQ(meter(0, 20), 0u);

	init_ok();
	qvt_product_type = 10;
	fake::console.clear();
	ASSERT_EQ(mac_set_port_steer(1, 0, 1), 0);
	EXPECT_NE(fake::console.find("Port steer for port 1 should be done only in diagnostic mode\n"),
		  std::string::npos);
	// Ports 1 and 0 give 0x3. The steering is carried out although the message was printed, so the
	// message is a warning and not a refusal.
	for (int cp = 0; cp < 3; cp++)
		EXPECT_EQ(entry(bcm56xx_ptable_addr(cp, 0))[1] & 0x1fffffff, 0x3u);
	esw_mfg_diag_mode = 1;
	fake::console.clear();
	ASSERT_EQ(mac_set_port_steer(1, 0, 1), 0);
	EXPECT_EQ(fake::console.find("Port steer"), std::string::npos);
}

TEST_F(EswFilter, SortingIsAscendingMacOrder)
{
	// A fixed seed makes each run test the same lists. The generator drops the low eight bits,
	// which repeat quickly in this kind of sequence.
	uint32_t seed = 12345;
	auto rnd = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
	for (int round = 0; round < 20; round++) {
		memset(esw_filter_table, 0, sizeof(esw_filter_table));
		// An end mark in the first slot is an empty list; what stands after it does not matter.
		esw_sorted_filter_index_table[0] = 255;
		int n = 1 + (int)(rnd() % 127);
		std::vector<uint64_t> want;
		for (int i = 0; i < n; i++) {
			// 37 is odd, so up to 128 successive values differ modulo 128, and no id comes up
			// twice among the at most 127 filters.
			uint32_t psd = (uint32_t)((i * 37 + round) % 128);
			uint64_t v = 0;
			for (int k = 0; k < 6; k++) {
				// In odd rounds the first two bytes are just 0 or 1. Many addresses then agree at
				// the start, and the sort has to look at the later bytes.
				uint8_t b = (uint8_t)(k < 2 && round % 2 ? rnd() % 2 : rnd());
				esw_filter_table[psd].mac[k] = b;
				// Packs the address into one number with the first byte on top, so that numeric
				// order is address order and std::sort can provide the expected list.
				v = v << 8 | b;
			}
			ASSERT_EQ(esw_insert_filter(psd), 0);
			want.push_back(v);
		}
		std::sort(want.begin(), want.end());
		esw_sort_filter_index_table_by_mac();
		ASSERT_EQ(esw_size_of_sorted_filter_index_table(), n);
		for (int i = 0; i < n; i++) {
			uint64_t v = 0;
			for (int k = 0; k < 6; k++)
				v = v << 8 | esw_filter_table[esw_sorted_filter_index_table[i]].mac[k];
			EXPECT_EQ(v, want[(size_t)i]) << round << "/" << i;
		}
	}
}

TEST_F(EswFilter, MetersBucketSizeCountersAndDumps)
{
	const uint8_t mac[6] = {0x02, 0x10, 0x20, 0x30, 0x40, 0x50};
	esw_filter_rec f = rec(4, mac, 50, 7);
	ASSERT_EQ(esw_mac_filter_add(&f), 0);
	// The field has three bits, so 11 is stored as 11 & 7 = 3. Meter 1 changes too although no
	// filter uses it, while meter 0 is left out.
	ASSERT_EQ(esw_mac_set_bucket_size(11), 0);
	for (int b = 0; b < 5; b++) {
		EXPECT_EQ(meter(b, 7) >> 23 & 7, 3u) << b;
		EXPECT_EQ(meter(b, 1) >> 23 & 7, 3u) << b;
		EXPECT_EQ(meter(b, 0), 0u) << b; // meter 0 untouched
		EXPECT_EQ(meter(b, 7) & 0xffff, 0xffffu) << b;
	}
	// Counters of the rule (block 3 position 127) then cleared.
	chip->find(bcm56xx_ffpcounter_addr[3] + 1, true)->w[0] = 0x1234567;
	chip->find(bcm56xx_ffppktctr_addr[3] + 7, true)->w[0] = 0x54321;
	fake::console.clear();
	ASSERT_EQ(esw_mac_filter_dump(), 0);
	esw_dump_filter_index_table();
	const char *lines[] = {
		"\n==========DUMP START================ \n\n", "=============BLOCK : 4=========\n",
		("\n MAC ADDR = 02:10:20:30:40:50 ,\n Irule indx: 127,\n Meter index = 7,\n  percent bw "
		 "= 48,     \n ## In-profile counter = 2311527,\n ## Out-of-profile counter = 17185\n"),
		" \nBlock[2] imask.fmask[0] = 0xffffffff, imask.fmask[1]= 0xffff0000 ",
		"\n02:10:20:30:40:50 \npercentage_bw = 50, psd_id = 4, meter index = 7\n",
		" END OF TABLE REACHED\n",
	};
	for (const char *l : lines)
		EXPECT_NE(fake::console.find(l), std::string::npos) << l << fake::console;
	ASSERT_EQ(esw_mac_meter_stats_clear(), 0);
	EXPECT_EQ(entry(bcm56xx_ffpcounter_addr[3] + 1)[0], 0u);
	EXPECT_EQ(entry(bcm56xx_ffppktctr_addr[3] + 7)[0], 0u);
	// Meter delete: index 63 only logs; 7 clears in every block.
	fake::console.clear();
	EXPECT_EQ(esw_mac_meter_delete(63), 0);
	EXPECT_NE(fake::console.find("esw_mac_meter_delete: Index greater than MAX_PSD_FILTER_INDEX.\n"),
		  std::string::npos);
	EXPECT_NE(meter(0, 7), 0u);
	EXPECT_EQ(esw_mac_meter_delete(7), 0);
	for (int b = 0; b < 5; b++)
		EXPECT_EQ(meter(b, 7), 0u);
	EXPECT_EQ(chip->fp_live_writes, 0u);
	// Without the system-domain mode: logged, nothing written.
	sctl_sd_mode = 0;
	// The count of table writes is taken here so that the two refused calls can be shown to add
	// none, even though they answer 0.
	uint32_t writes = chip->fp_writes;
	fake::console.clear();
	EXPECT_EQ(esw_mac_set_bucket_size(2), 0);
	EXPECT_EQ(esw_mac_meter_delete(1), 0);
	EXPECT_EQ(chip->fp_writes, writes);
	EXPECT_NE(fake::console.find("esw_mac_set_bucket_size: Not supported in non Vembar platforms\n"),
		  std::string::npos);
	EXPECT_NE(fake::console.find("esw_mac_meter_delete: Not supported in non Vembar platforms\n"),
		  std::string::npos);
	// Product types: 12 answers 0, 9 is an unknown model.
	qvt_product_type = 12;
	EXPECT_EQ(esw_mac_meter_delete(1), 0);
	EXPECT_EQ(esw_mac_filter_program(&f), 0);
	qvt_product_type = 9;
	fake::console.clear();
	EXPECT_EQ(esw_mac_meter_delete(1), SOC_E_UNAVAIL);
	EXPECT_EQ(esw_mac_filter_program(&f), SOC_E_UNAVAIL);
	EXPECT_NE(fake::console.find("esw_mac_filter_program: unknown model 9\n"), std::string::npos);
}

TEST_F(EswFilter, PortRulesOfProductTen)
{
	qvt_product_type = 10;
	ASSERT_EQ(esw_port_filter(1), 0);
	EXPECT_EQ(chip->fp_live_writes, 0u);
	for (int b = 0; b < 5; b++) {
		EXPECT_TRUE(filtering(b));
		EXPECT_EQ(memcmp(entry(bcm56xx_imask_addr[b] + 14), esw_ref_mask_port14, 76), 0) << b;
		EXPECT_EQ(memcmp(entry(bcm56xx_imask_addr[b] + 15), esw_ref_mask_port15, 76), 0) << b;
		for (int g = 0; g < 2; g++)
			for (int a = 0; a < 8; a++) {
				// Two groups of eight rules start at entry 2, so group 1 rule 7 is entry 17 and
				// entry 18 must be empty. The 76 in the comparison is 19 words of four bytes.
				const uint32_t *got = entry(irule(b, 2 + 8 * g + a));
				EXPECT_EQ(memcmp(got, esw_ref_port_rules[g][a], 76), 0)
					<< b << "/" << g << "/" << a << diff(got, esw_ref_port_rules[g][a]);
			}
		EXPECT_EQ(esw_irule_action(entry(irule(b, 18))), 0u);
	}
	// Enable 0: the tables initialised, no port rules.
	ASSERT_EQ(esw_port_filter(0), 0);
	EXPECT_EQ(esw_irule_action(entry(irule(0, 2))), 0u);
	// Product 8 leaves filtering paused; 9 is unknown.
	qvt_product_type = 8;
	ASSERT_EQ(esw_port_filter(1), 0);
	for (int b = 0; b < 5; b++)
		EXPECT_FALSE(filtering(b));
	qvt_product_type = 9;
	EXPECT_EQ(esw_port_filter(1), SOC_E_UNAVAIL);
	EXPECT_NE(fake::console.find("esw_port_filter: unknown model 9\n"), std::string::npos);
}

TEST_F(EswFilter, SteeringRulesMasksAndPortTables)
{
	init_ok();
	for (int i = 0; i < esw_ref_nsteer; i++) {
		const EswSteer &s = esw_ref_steer[i];
		// The reference row for the opposite direction, which is not there for every pair; the
		// checks that need it are skipped then.
		const EswSteer *back = nullptr;
		for (int k = 0; k < esw_ref_nsteer; k++)
			if (esw_ref_steer[k].port == s.peer && esw_ref_steer[k].peer == s.port)
				back = &esw_ref_steer[k];
		chip->fp_live_writes = 0;
		ASSERT_EQ(mac_set_port_steer(s.port, s.peer, 1), 0) << i;
		EXPECT_EQ(chip->fp_live_writes, 0u);
		// The peer's block gets the rule for this direction at entry 2, and the port's block the
		// one for the way back. If both ports share a block, the two rules compete for the same
		// entry.
		int pb = esw_port_block(s.peer), ob = esw_port_block(s.port);
		if (pb != ob) {
			EXPECT_EQ(memcmp(entry(irule(pb, 2)), s.w, 76), 0) << i;
			if (back != nullptr) {
				EXPECT_EQ(memcmp(entry(irule(ob, 2)), back->w, 76), 0) << i;
			}
		} else if (back != nullptr) {
			// One block: the port's side, written last, holds entry 2.
			EXPECT_EQ(memcmp(entry(irule(ob, 2)), back->w, 76), 0) << i;
		}
		EXPECT_EQ(memcmp(entry(bcm56xx_imask_addr[pb] + 1), esw_ref_mask_steer, 76), 0);
		EXPECT_EQ(memcmp(entry(bcm56xx_imask_addr[ob] + 1), esw_ref_mask_steer, 76), 0);
		for (int c = 0; c < 3; c++) {
			EXPECT_EQ(entry(bcm56xx_ptable_addr(c, s.peer))[1] & 0x1fffffff,
				  1u << s.port | 1u << s.peer);
			EXPECT_EQ(entry(bcm56xx_ptable_addr(c, s.port))[1] & 0x1fffffff,
				  1u << s.port | 1u << s.peer);
		}
		for (int b = 0; b < 5; b++) {
			EXPECT_TRUE(filtering(b));
			EXPECT_EQ(memcmp(entry(irule(b, 1)), esw_ref_catch_all, 76), 0);
		}
	}
	// Switching off one pair ends steering as a whole: the rule, its mask and the filtering go in
	// each block, and both ports get the full bitmap back.
	ASSERT_EQ(mac_set_port_steer(3, 12, 0), 0);
	for (int b = 0; b < 5; b++) {
		EXPECT_FALSE(filtering(b));
		EXPECT_EQ(esw_irule_action(entry(irule(b, 2))), 0u);
	}
	static const uint32_t zero[19] = {};
	EXPECT_EQ(memcmp(entry(bcm56xx_imask_addr[0] + 1), zero, 76), 0);
	for (int port : {3, 12})
		EXPECT_EQ(entry(bcm56xx_ptable_addr(0, port))[1] & 0x1fffffff, 0x3ffffffu);
	EXPECT_EQ(mac_set_port_steer(26, 1, 1), BCM_E_PARAM);
}

// Port 25's Gigabit sequence on block 4 by product: run on 7, 8, 10 and
// unknown ones (with the message), never on 12 and 13; interface modes 2-4
// and the register bits each leaves.
TEST_F(EswMac, GigabitPortTwentyFiveByProductAndInterfaceModes)
{
	struct Row {
		uint32_t product;
		bool runs, message;
	};
	const Row rows[] = {{7, true, false},   {8, true, false},  {10, true, false},
			    {12, false, false}, {13, false, false}, {99, true, true}};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.product);
		qvt_product_type = r.product;
		// Zeroed before each product, so that a 1522 left by the previous one cannot pass for a
		// new write.
		chip->set_reg(0x400008, 0);
		chip->set_reg(0x480000, 0);
		fake::console.clear();
		EXPECT_EQ(mac_ge.init(25), 0);
		EXPECT_EQ(chip->reg(0x400008), r.runs ? 1522u : 0u);
		EXPECT_EQ(fake::console.find("mac_ge_init: unknown model") != std::string::npos,
			  r.message);
		if (r.message)
			EXPECT_NE(fake::console.find("mac_ge_init: unknown model 99\n"), std::string::npos);
		EXPECT_EQ(chip->reg(0x480000) >> 31, r.product == 7 || r.product == 8 ? 1u : 0u);
	}
	qvt_product_type = 10;
	struct Mode {
		int mode, rv;
		uint32_t r0, r3;
	};
	// Mode 4 clears the low byte of the first register and bit 2 of the other. Modes 3 and 2 put 1
	// in the low byte and set bit 2. The upper three bytes stay as they were.
	const Mode modes[] = {{1, SOC_E_UNAVAIL, 0xabcdef55, 0xf0},
			      {5, SOC_E_UNAVAIL, 0xabcdef55, 0xf0},
			      {4, 0, 0xabcdef00, 0xf0},
			      {3, 0, 0xabcdef01, 0xf4},
			      {2, 0, 0xabcdef01, 0xf4}};
	for (const Mode &m : modes) {
		SCOPED_TRACE(m.mode);
		chip->set_reg(0x400000, 0xabcdef55);
		// Bit 2 starts opposite to what an accepted mode should leave, so the driver has to change
		// it; for the refused modes the start value must remain.
		chip->set_reg(0x400003, m.mode == 4 ? 0xf4 : 0xf0);
		EXPECT_EQ(mac_ge.interface_set(25, m.mode), m.rv);
		EXPECT_EQ(chip->reg(0x400000), m.rv == 0 ? m.r0 : 0xabcdef55u);
		EXPECT_EQ(chip->reg(0x400003), m.rv == 0 ? m.r3 : 0xf0u);
	}
}

TEST_F(EswMac, InitSequencesAndCounterAddresses)
{
	for (int port = 0; port < 26; port++)
		for (int j = 0; j < 42; j++)
			EXPECT_EQ(esw_counter_addr(port, j), esw_ref_counter_addrs[port][j])
				<< port << "/" << j;
	qvt_product_type = 10; // port 25 on its Gigabit group
	for (int i = 0; i < esw_ref_nmac_init; i++) {
		const EswMacInit &r = esw_ref_mac_init[i];
		chip->reset();
		// A row uses the first n of its nine register slots, and both loops stop there.
		for (int k = 0; k < r.n; k++)
			chip->set_reg(r.base + r.off[k], r.before[k]);
		const esw_mac_drv *d = r.port < 24 ? &mac_fe : &mac_ge;
		ASSERT_EQ(d->init(r.port), 0) << "row " << i;
		for (int k = 0; k < r.n; k++)
			EXPECT_EQ(chip->reg(r.base + r.off[k]), r.after[k])
				<< "row " << i << " +" << r.off[k];
	}
}

} // namespace
