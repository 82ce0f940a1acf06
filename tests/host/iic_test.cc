// The PCF8584 master and the kernel I2C pair over a register-level model of
// the chip (S0/S0'/S2 behind S1, PIN, LRB, BB) with a 24Cxx-type EEPROM at
// 0x50, every other address NAKing, and switches for a bus held busy and a
// stuck SDA line. Expected byte sequences are typed from the chip's
// protocol, not from the driver.

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "bus_fixture.h"
#include "fake_bios.h"
#include "fakes.h"
#include "kern_fixture.h"
#include "dev/ctlboard/iic.h"
#include "sys/errno.h"
#include "sys/systm.h"

namespace {

using Wr = std::pair<int, uint8_t>;

struct Pcf {
	bool bus_held = false, stuck = false;
	uint8_t eeprom[256] = {};
	uint8_t ptr = 0;
	int s0_target = 0; // 0 data, 1 own address, 2 clock
	uint8_t s0 = 0, own = 0, clock = 0;
	bool pin = true, lrb = false, busy = false, rstart = false, first = false;
	enum { IDLE, TX, RX } mode = IDLE;
	std::vector<Wr> log;
	std::vector<int> groups;
	int32_t max_delay = -1;

	uint8_t status() const { return (pin ? 0x80 : 0) | (lrb ? 0x08 : 0) | ((busy || bus_held) ? 0 : 0x01); }
	void address(uint8_t a)
	{
		busy = true;
		pin = stuck;
		if (stuck)
			return;
		bool ack = (a >> 1) == 0x50;
		lrb = !ack;
		mode = !ack ? IDLE : (a & 1) ? RX : TX;
		first = true;
	}
	void write(int reg, uint8_t v)
	{
		log.emplace_back(reg, v);
		if (reg == 1) {
			switch (v) {
			case 0x80: s0_target = 1; pin = true; break;
			case 0xA0: s0_target = 2; break;
			case 0xC1: s0_target = 0; pin = true; break;
			case 0xC5: address(s0); break;
			case 0x45: rstart = true; break;
			case 0xC3: busy = false; pin = true; mode = IDLE; break;
			}
			return;
		}
		if (s0_target != 0) {
			(s0_target == 1 ? own : clock) = v;
			s0_target = 0;
			return;
		}
		s0 = v;
		if (rstart) {
			rstart = false;
			address(v);
		} else if (mode == TX) {
			if (first)
				ptr = v;
			else
				eeprom[ptr++] = v;
			first = false;
			pin = false;
			lrb = false;
		}
	}
	uint8_t read(int reg)
	{
		if (iic_hw_delay_usec > max_delay)
			max_delay = iic_hw_delay_usec;
		if (reg == 1)
			return status();
		uint8_t r = s0;
		if (mode == RX) { // reading S0 starts the next reception
			s0 = eeprom[ptr++];
			pin = false;
			lrb = false;
		}
		return r;
	}
	// The writes since the last mark.
	std::vector<Wr> since(size_t mark) const { return {log.begin() + mark, log.end()}; }
};

Pcf *model;

struct Pcf8584 : ::testing::Test {
	Pcf m;
	int saved_level = configured_log_level;
	void SetUp() override
	{
		kfix::enter();
		configured_log_level = LOG_DEBUG;
		model = &m;
		iic_hw_read_vect = [](int r) { return model->read(r); };
		iic_hw_write_vect = [](int r, uint8_t v) { model->write(r, v); };
		iic_hw_group_select_vect = [](int g) { model->groups.push_back(g); };
		iic_hw_delay_usec = 10;
		iic_busy = 0;
		iic_stats = {};
		pcf8584_ctlr_init();
		m.groups.clear();
		for (int i = 0; i < 256; i++)
			m.eeprom[i] = (uint8_t)(i * 7 + 3);
		fake::console.clear();
	}
	void TearDown() override
	{
		configured_log_level = saved_level;
		iic_hw_read_vect = nullptr;
		iic_hw_write_vect = nullptr;
		iic_hw_group_select_vect = nullptr;
	}
	size_t count(const std::string &s) const
	{
		size_t n = 0;
		for (size_t p = fake::console.find(s); p != std::string::npos; p = fake::console.find(s, p + 1))
			n++;
		return n;
	}
};

TEST_F(Pcf8584, InitProgramsOwnAddressClockAndIdle)
{
	size_t mark = m.log.size();
	pcf8584_ctlr_init();
	EXPECT_EQ(m.since(mark), (std::vector<Wr>{{1, 0x80}, {0, 0x55}, {1, 0xA0}, {0, 0x10}, {1, 0xC1}}));
	EXPECT_EQ(m.own, 0x55);
	EXPECT_EQ(m.clock, 0x10);
}

// Kernel write then read back: group selected, pointer byte first, the
// chip's START/data/STOP and NAK-before-last sequences.
TEST_F(Pcf8584, KernelWriteAndReadBack)
{
	uint8_t out[3] = {0, 0xAA, 0xBB};
	size_t mark = m.log.size();
	ASSERT_EQ(iic_sys_write(2, 0x50, 0x10, 2, out), 0);
	EXPECT_EQ(m.since(mark),
		  (std::vector<Wr>{{0, 0xA0}, {1, 0xC5}, {0, 0x10}, {0, 0xAA}, {0, 0xBB}, {1, 0xC3}}));
	EXPECT_EQ(m.eeprom[0x10], 0xAA);
	EXPECT_EQ(m.eeprom[0x11], 0xBB);
	EXPECT_EQ(current_group, 2);
	EXPECT_EQ(iic_stats.write_bytes, 1u);
	EXPECT_EQ(iic_busy, 0);

	for (size_t len : {1u, 2u, 3u, 7u}) {
		uint8_t in[8] = {};
		mark = m.log.size();
		iic_stats.read_bytes = 0;
		ASSERT_EQ(iic_sys_read(2, 0x50, 0x10, len, in), 0) << len;
		for (size_t i = 0; i < len; i++)
			EXPECT_EQ(in[i], i == 0 ? 0xAA : i == 1 ? 0xBB : (uint8_t)((0x10 + i) * 7 + 3))
				<< "len " << len << " byte " << i;
		EXPECT_EQ(in[len], 0) << "wrote past the count";
		EXPECT_EQ(iic_stats.read_bytes, len);
		std::vector<Wr> want{{0, 0xA0}, {1, 0xC5}, {0, 0x10}, {1, 0xC3}, {0, 0xA1}, {1, 0xC5},
				     {1, 0x40}, {1, 0xC3}};
		EXPECT_EQ(m.since(mark), want) << len;
	}
}

// A repeated START leaves the bus claimed with the read address loaded;
// the read skips START, raises the poll delay to 150 us, and both
// transfers put the delay back. The slow flag polls at 50 us.
TEST_F(Pcf8584, RepeatedStartAndSlowDelays)
{
	uint8_t p = 0x20;
	size_t mark = m.log.size();
	ASSERT_EQ(pcf8584bus_write(0, 0x50, 1, &p, IIC_F_RSTART), 0);
	EXPECT_EQ(m.since(mark), (std::vector<Wr>{{0, 0xA0}, {1, 0xC5}, {0, 0x20}, {1, 0x45}, {0, 0xA1}}));
	uint8_t in[2];
	mark = m.log.size();
	m.max_delay = -1;
	ASSERT_EQ(pcf8584bus_read(0, 0x50, 2, in, IIC_F_RSTART), 0);
	EXPECT_EQ(m.since(mark), (std::vector<Wr>{{1, 0x40}, {1, 0xC3}}));
	EXPECT_EQ(in[0], (uint8_t)(0x20 * 7 + 3));
	EXPECT_EQ(in[1], (uint8_t)(0x21 * 7 + 3));
	EXPECT_EQ(m.max_delay, 150);
	EXPECT_EQ(iic_hw_delay_usec, 10);
	EXPECT_TRUE(m.groups.size() == 1) << "the read reselected the group";

	m.max_delay = -1;
	ASSERT_EQ(pcf8584bus_read(0, 0x50, 1, in, IIC_F_SLOW), 0);
	EXPECT_EQ(m.max_delay, 50);
	EXPECT_EQ(iic_hw_delay_usec, 10);

	iic_hw_delay_usec = 200; // already above 150: kept
	m.max_delay = -1;
	ASSERT_EQ(pcf8584bus_write(0, 0x50, 1, &p, IIC_F_RSTART), 0);
	ASSERT_EQ(pcf8584bus_read(0, 0x50, 1, in, IIC_F_RSTART), 0);
	EXPECT_EQ(m.max_delay, 200);
}

TEST_F(Pcf8584, ZeroLengthWriteProbesAndZeroLengthReadIsIdle)
{
	size_t mark = m.log.size();
	ASSERT_EQ(pcf8584bus_write(0, 0x50, 0, nullptr, 0), 0);
	EXPECT_EQ(m.since(mark), (std::vector<Wr>{{0, 0xA0}, {1, 0xC5}, {1, 0xC3}}));
	mark = m.log.size();
	EXPECT_EQ(pcf8584bus_read(0, 0x50, 0, nullptr, 0), 0);
	EXPECT_EQ(m.since(mark).size(), 0u);
	EXPECT_EQ(pcf8584bus_write(0, 0x30, 0, nullptr, 0), EIO) << "probe of an absent address";
}

// A bus that stays busy: three warnings each followed by a reset, then the
// error, EBUSY and one busy time-out; the poll high-water mark is 39.
TEST_F(Pcf8584, BusyBusThreeResetsThenEbusy)
{
	m.bus_held = true;
	uint8_t b[2] = {0, 1};
	size_t mark = m.log.size();
	EXPECT_EQ(pcf8584bus_write(1, 0x50, 1, b, 0), EBUSY);
	EXPECT_EQ(count("PCF8584(WR): busy at start, attempting to clear\n"), 3u) << fake::console;
	EXPECT_EQ(count("PCF8584(WR): busy timeout at start\n"), 1u);
	EXPECT_EQ(count("PCF8584(WR): (i2c_s1=0x80, group=0x1, device=0x50)\n"), 4u) << fake::console;
	int resets = 0;
	for (auto &w : m.since(mark))
		resets += w == Wr{1, 0x45};
	EXPECT_EQ(resets, 3);
	EXPECT_EQ(iic_stats.busy_timeouts, 1u);
	EXPECT_EQ(iic_stats.busy_loops, 39u);
	EXPECT_EQ(iic_stats.write_bytes, 0u);

	fake::console.clear();
	EXPECT_EQ(pcf8584bus_read(1, 0x50, 1, b, 0), EBUSY);
	EXPECT_EQ(count("PCF8584(RD): busy at start, attempting to clear\n"), 3u);
}

// Missing acknowledge and a byte that never completes: EIO, a STOP, the
// message with the byte index, and the matching counter.
TEST_F(Pcf8584, FailuresEndWithStopAndCount)
{
	uint8_t b[3] = {0x01, 0x02, 0x03};
	EXPECT_EQ(pcf8584bus_write(0, 0x30, 2, b, 0), EIO);
	EXPECT_EQ(m.log.back(), (Wr{1, 0xC3}));
	EXPECT_EQ(count("PCF8584(WR): target ack failure on byte 0\n"), 1u) << fake::console;
	EXPECT_EQ(count("PCF8584(WR): (i2c_s1=0x08, group=0, device=0x30)\n"), 1u) << fake::console;
	EXPECT_EQ(iic_stats.target_ack_timeouts, 1u);

	EXPECT_EQ(pcf8584bus_read(0, 0x30, 2, b, 0), EIO);
	EXPECT_EQ(m.log.back(), (Wr{1, 0xC3}));
	EXPECT_EQ(count("PCF8584(RD): target ack timeout\n"), 1u);
	EXPECT_EQ(iic_stats.target_ack_timeouts, 2u);

	m.stuck = true;
	EXPECT_EQ(pcf8584bus_write(0, 0x50, 2, b, 0), EIO);
	EXPECT_EQ(m.log.back(), (Wr{1, 0xC3}));
	EXPECT_EQ(count("PCF8584(WR): transmit failure on byte 0\n"), 1u);
	EXPECT_EQ(iic_stats.xmit_failures, 1u);
	EXPECT_EQ(pcf8584bus_read(0, 0x50, 2, b, 0), EIO);
	EXPECT_EQ(count("PCF8584(RD): target timeout\n"), 1u);
	EXPECT_EQ(iic_stats.target_timeouts, 1u);
	EXPECT_EQ(iic_stats.write_bytes, 0u);
	EXPECT_EQ(iic_stats.read_bytes, 0u);
}

TEST_F(Pcf8584, MissingVectorsAndKernelPairRules)
{
	uint8_t buf[600] = {};
	iic_busy = 1;
	EXPECT_EQ(iic_sys_write(0, 0x50, 0, 1, buf), EAGAIN);
	EXPECT_EQ(iic_sys_read(0, 0x50, 0, 1, buf), EAGAIN);
	EXPECT_EQ(iic_busy, 1) << "a refused kernel caller released someone else's bus";
	iic_busy = 0;

	// 600 data bytes: pointer plus 511 go out.
	size_t mark = m.log.size();
	ASSERT_EQ(iic_sys_write(0, 0x50, 0, 600, buf), 0);
	size_t s0 = 0;
	for (auto &w : m.since(mark))
		s0 += w.first == 0;
	EXPECT_EQ(s0, 1u + 1 + 511) << "address, pointer and data bytes";
	EXPECT_EQ(iic_busy, 0);

	iic_hw_read_vect = nullptr;
	EXPECT_EQ(pcf8584bus_write(0, 0x50, 1, buf, 0), ENOENT);
	EXPECT_EQ(pcf8584bus_read(0, 0x50, 1, buf, 0), ENOENT);
	EXPECT_EQ(iic_sys_read(0, 0x50, 0, 1, buf), ENOENT);
	EXPECT_EQ(iic_busy, 0);
}

} // namespace

namespace {

// PCA9665 in byte mode: I2CSTA follows the controller's state codes, CON
// writes drive the steps, and the EEPROM at 0x50 answers. A forced state
// stands for arbitration loss or a bus that never goes idle.
struct Pca {
	uint8_t ind[8] = {};
	uint8_t indptr = 0, dat = 0, con = 0, sta = 0xF8;
	int forced = -1, start_forced = -1;
	uint8_t eeprom[256] = {};
	uint8_t ptr = 0;
	bool first = false, read = false;
	int resets = 0;
	std::vector<Wr> log;
	std::vector<int> groups;

	bool no_si = false, nak_reads = false;
	void set(uint8_t s)
	{
		sta = s;
		if (!no_si)
			con |= 0x08;
	}
	void write(int reg, uint8_t v)
	{
		log.emplace_back(reg, v);
		switch (reg) {
		case 0: indptr = v & 7; return;
		case 1: dat = v; return;
		case 2:
			if (indptr == 5 && v == 0x5A && ind[5] == 0xA5) {
				resets++;
				sta = 0xF8;
				con = 0;
			}
			ind[indptr] = v;
			return;
		}
		con = v & ~0x30;
		if (v & 0x10) { // STOP
			sta = 0xF8;
			con &= ~0x08;
		} else if (v & 0x20) {
			if (start_forced >= 0)
				set((uint8_t)start_forced);
			else
				set(sta == 0xF8 ? 0x08 : 0x10);
		} else if (!(v & 0x08)) {
			advance(v);
		}
	}
	void advance(uint8_t v)
	{
		switch (sta) {
		case 0x08:
		case 0x10: {
			bool ack = (dat >> 1) == 0x50;
			read = dat & 1;
			first = true;
			set(read ? (ack ? 0x40 : 0x48) : (ack ? 0x18 : 0x20));
			return;
		}
		case 0x18:
		case 0x28:
			if (first)
				ptr = dat;
			else
				eeprom[ptr++] = dat;
			first = false;
			set(0x28);
			return;
		case 0x40:
		case 0x50:
			dat = eeprom[ptr++];
			set((v & 0x80) && !nak_reads ? 0x50 : 0x58);
			return;
		}
	}
	std::vector<Wr> since(size_t mark) const { return {log.begin() + mark, log.end()}; }
	uint8_t read_reg(int reg)
	{
		switch (reg) {
		case 0: return forced >= 0 ? (uint8_t)forced : sta;
		case 1: return dat;
		case 2: return ind[indptr];
		}
		return con;
	}
};

Pca *pca;

struct Pca9665 : ::testing::Test {
	Pca m;
	int saved_level = configured_log_level;
	void SetUp() override
	{
		kfix::enter();
		configured_log_level = LOG_DEBUG;
		pca = &m;
		iic_hw_read_vect = [](int r) { return pca->read_reg(r); };
		iic_hw_write_vect = [](int r, uint8_t v) { pca->write(r, v); };
		iic_hw_group_select_vect = [](int g) { pca->groups.push_back(g); };
		iic_hw_delay_usec = 0;
		iic_stats = {};
		ASSERT_EQ(pca9665_ctlr_probe(), 1);
		iic_ctlr_init();
		m.groups.clear();
		m.resets = 0;
		for (int i = 0; i < 256; i++)
			m.eeprom[i] = (uint8_t)(i ^ 0x5C);
		fake::console.clear();
	}
	void TearDown() override
	{
		configured_log_level = saved_level;
		iic_hw_read_vect = nullptr;
		iic_hw_write_vect = nullptr;
		iic_hw_group_select_vect = nullptr;
		iic_ctlr_init = pcf8584_ctlr_init;
		iicbus_reset = pcf8584_ctlr_reset;
		iicbus_read = pcf8584bus_read;
		iicbus_write = pcf8584bus_write;
	}
	bool logged(const std::string &s) const { return fake::console.find(s) != std::string::npos; }
};

TEST_F(Pca9665, ProbeSwitchesOperationsOnlyWhenTheChipAnswers)
{
	EXPECT_EQ(iicbus_read, pca9665bus_read);
	EXPECT_EQ(iicbus_write, pca9665bus_write);
	EXPECT_EQ(m.ind[6], 1);
	EXPECT_EQ(m.ind[2], 0x2C);
	EXPECT_EQ(m.ind[3], 0x14);
	EXPECT_EQ(m.con, 0x40);
	iicbus_read = pcf8584bus_read;
	iicbus_write = pcf8584bus_write;
	iic_hw_read_vect = [](int) -> uint8_t { return 0xFF; }; // a PCF8584 board
	EXPECT_EQ(pca9665_ctlr_probe(), 0);
	EXPECT_EQ(iicbus_read, pcf8584bus_read);
	EXPECT_EQ(iicbus_write, pcf8584bus_write);
}

TEST_F(Pca9665, WriteThenReadBackAnyLength)
{
	uint8_t out[4] = {0x30, 1, 2, 3};
	ASSERT_EQ(iicbus_write(3, 0x50, 4, out, 0), 0);
	EXPECT_EQ(current_group, 3);
	EXPECT_EQ(m.eeprom[0x30], 1);
	EXPECT_EQ(m.eeprom[0x32], 3);
	EXPECT_EQ(iic_stats.write_bytes, 4u);
	EXPECT_EQ(m.sta, 0xF8) << "no STOP";
	for (size_t len : {1u, 2u, 5u}) {
		uint8_t p = 0x31, in[8] = {};
		ASSERT_EQ(iicbus_write(3, 0x50, 1, &p, 0), 0);
		ASSERT_EQ(iicbus_read(3, 0x50, len, in, 0), 0) << len;
		for (size_t i = 0; i < len; i++)
			EXPECT_EQ(in[i], i == 0 ? 2 : i == 1 ? 3 : (uint8_t)((0x31 + i) ^ 0x5C)) << len << "/" << i;
		EXPECT_EQ(in[len], 0);
		EXPECT_EQ(m.sta, 0xF8);
	}
}

// One byte: 0x40 clears AA, the byte comes with 0x58, STOP, success.
TEST_F(Pca9665, OneByteReadIsNotAcknowledged)
{
	uint8_t in = 0;
	size_t mark = m.log.size();
	ASSERT_EQ(iicbus_read(0, 0x50, 1, &in, 0), 0);
	EXPECT_EQ(in, (uint8_t)(0 ^ 0x5C));
	bool aa_cleared = false;
	for (auto &w : m.since(mark))
		aa_cleared |= w.first == 3 && (w.second & 0x80) == 0 && (w.second & 0x30) == 0 && (w.second & 0x40);
	EXPECT_TRUE(aa_cleared);
	EXPECT_EQ(m.log.back().first, 3);
	EXPECT_TRUE(m.log.back().second & 0x10) << "ends with STOP";
}

// The write leaves the repeated START sent (0x10); the read takes that as
// idle, skips the group select and addresses at once with a 150 us delay.
TEST_F(Pca9665, RepeatedStartHandsTheBusToTheRead)
{
	uint8_t p = 0x40, in[2];
	iic_hw_delay_usec = 10;
	ASSERT_EQ(iicbus_write(1, 0x50, 1, &p, IIC_F_RSTART), 0);
	EXPECT_EQ(m.sta, 0x10);
	m.groups.clear();
	ASSERT_EQ(iicbus_read(1, 0x50, 2, in, IIC_F_RSTART), 0);
	EXPECT_TRUE(m.groups.empty());
	EXPECT_EQ(in[0], (uint8_t)(0x40 ^ 0x5C));
	EXPECT_EQ(in[1], (uint8_t)(0x41 ^ 0x5C));
	EXPECT_TRUE(logged("PCA9665(RD):: delay is changed from 10 to 150 usec\n")) << fake::console;
	EXPECT_EQ(iic_hw_delay_usec, 10);
	EXPECT_EQ(m.resets, 0);
}

TEST_F(Pca9665, FailuresReportAndRecover)
{
	uint8_t b[2] = {0, 0};
	EXPECT_EQ(iicbus_read(0, 0x30, 2, b, 0), EIO);
	EXPECT_TRUE(logged("PCA9665(RD): NACK received after SLA+R\n"));
	EXPECT_TRUE(logged("PCA9665: transfered 0 bytes. status 0xf8. control 0x40\n")) << fake::console;
	EXPECT_TRUE(logged("PCA9665(RD): (group=0x00, device=0x30, flag=0x00)\n"));
	EXPECT_EQ(m.resets, 0);
	fake::console.clear();
	EXPECT_EQ(iicbus_write(0, 0x30, 2, b, 0), EIO);
	EXPECT_TRUE(logged("PCA9665(WR): NACK received after SLA+W\n"));

	// Arbitration lost at START: re-initialised, EIO.
	m.start_forced = 0x38;
	fake::console.clear();
	EXPECT_EQ(iicbus_write(0, 0x50, 1, b, 0), EIO);
	EXPECT_TRUE(logged("PCA9665: Arbitration lost\n"));
	EXPECT_EQ(m.resets, 1);
	m.start_forced = 0x70;
	EXPECT_EQ(iicbus_write(0, 0x50, 1, b, 0), EIO);
	EXPECT_TRUE(logged("PCA9665: BUS ERROR - SDA Stuck low\n"));
	m.start_forced = 0xE0;
	EXPECT_EQ(iicbus_write(0, 0x50, 1, b, 0), EIO);
	EXPECT_TRUE(logged("PCA9665: unhandled state 0xe0\n"));
	m.start_forced = -1;

	// Never idle: ten re-initialisations, then EBUSY.
	m.forced = 0x08;
	m.resets = 0;
	fake::console.clear();
	EXPECT_EQ(iicbus_write(0, 0x50, 1, b, 0), EBUSY);
	EXPECT_EQ(m.resets, 10);
	EXPECT_TRUE(logged("PCA9665: bus is not idle. status 0008\n")) << fake::console;
	EXPECT_EQ(iic_stats.busy_loops, 9u);
}

// The states that end a transfer, each with its message and its recovery:
// a STOP after an acknowledge failure, a re-initialisation after a bus
// error.
TEST_F(Pca9665, EachFailureStateHasItsMessageAndRecovery)
{
	const struct {
		int state;
		const char *msg;
		bool reinit;
	} rows[] = {
		{0x30, "PCA9665(WR): NACK received after data byte\n", false},
		{0x78, "PCA9665: BUS ERROR - SCL Stuck low\n", true},
		{0x00, "PCA9665: BUS ERROR - Illegal START or STOP\n", true},
		{0x31, "PCA9665: unhandled state 0x31\n", true},
		{0x77, "PCA9665: unhandled state 0x77\n", true},
	};
	uint8_t b[1] = {0};
	for (const auto &r : rows) {
		m.start_forced = r.state;
		m.resets = 0;
		fake::console.clear();
		size_t mark = m.log.size();
		EXPECT_EQ(iicbus_write(0, 0x50, 1, b, 0), EIO) << r.state;
		EXPECT_TRUE(logged(r.msg)) << r.state << ": " << fake::console;
		EXPECT_EQ(m.resets, r.reinit ? 1 : 0) << r.state;
		bool stop = false;
		for (auto &w : m.since(mark))
			stop |= w.first == 3 && (w.second & 0x10);
		EXPECT_EQ(stop, !r.reinit) << r.state;
	}
	m.start_forced = -1;
}

// SI never comes: ten polls with the poll delay between them, the
// time-out counted and logged, EIO.
TEST_F(Pca9665, WaitForSiTimesOutAfterTenPolls)
{
	m.no_si = true;
	iic_hw_delay_usec = 7;
	fake::delayed_us = 0;
	uint8_t b[1] = {0};
	EXPECT_EQ(iicbus_write(0, 0x50, 1, b, 0), EIO);
	EXPECT_TRUE(logged("PCA9665: timed out waiting for CR_SI\n")) << fake::console;
	EXPECT_EQ(iic_stats.busy_timeouts, 1u);
	EXPECT_EQ(iic_stats.busy_loops, 9u);
	EXPECT_EQ(fake::delayed_us, 100u + 10u * 7u);   // the group's 100 us, then the polls
	m.no_si = false;
}

// A byte not acknowledged before the last: STOP and EIO, with the count.
TEST_F(Pca9665, EarlyNakOfAReadByteFails)
{
	m.nak_reads = true;
	uint8_t in[3] = {};
	size_t mark = m.log.size();
	EXPECT_EQ(iicbus_read(0, 0x50, 3, in, 0), EIO);
	EXPECT_TRUE(logged("PCA9665(RD): NAK received after data byte received bytes 0. len 3\n"))
	    << fake::console;
	bool stop = false;
	for (auto &w : m.since(mark))
		stop |= w.first == 3 && (w.second & 0x10);
	EXPECT_TRUE(stop);
	m.nak_reads = false;
}

// The probe clears the time-out register on the way; reset is the
// software-reset pair.
TEST_F(Pca9665, ProbeClearsTheTimeOutAndResetIsTheSoftwareReset)
{
	m.ind[4] = 0x77;
	ASSERT_EQ(pca9665_ctlr_probe(), 1);
	EXPECT_EQ(m.ind[4], 0);
	m.resets = 0;
	iicbus_reset();
	EXPECT_EQ(m.resets, 1);
}

TEST_F(Pca9665, ZeroLengthWriteOnlyChecksIdle)
{
	size_t mark = m.log.size();
	ASSERT_EQ(iicbus_write(0, 0x50, 0, nullptr, 0), 0);
	for (auto &w : m.since(mark))
		EXPECT_NE(w.first, 1) << "addressed the target";
	EXPECT_EQ(iicbus_read(0, 0x50, 0, nullptr, 0), 0);
}

} // namespace

#include "sys/conf.h"
#include "sys/proc.h"
#include "sys/uio.h"

namespace {

struct pidhashhead node_pids[32];

// The "iic" node over the PCF8584 model, called as 21 processes would.
struct IicNode : Pcf8584 {
	struct proc procs[21]{};
	struct cdev *dev = nullptr;
	void SetUp() override
	{
		busfix::enter();
		Pcf8584::SetUp();
		if (!mtx_initialized(&pid_hash_lock))
			mtx_init(&pid_hash_lock, "p_hash", nullptr, MTX_DEF);
		pidhashtbl = node_pids;
		pidhash = 31;
		for (auto &h : node_pids)
			LIST_INIT(&h);
		for (int i = 0; i < 21; i++) {
			procs[i].p_pid = 100 + i;
			procs[i].p_stat = PRS_NORMAL;
			mtx_init(&procs[i].p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
			LIST_INSERT_HEAD(&node_pids[(100 + i) & 31], &procs[i], p_hash);
		}
		iic_attach();
		dev = devfs_find("iic");
		ASSERT_NE(dev, nullptr);
		as(0);
		ASSERT_EQ(dev->si_devsw->d_open(dev, 3, 0, &kfix::thread()), 0);
	}
	void TearDown() override
	{
		kfix::thread().td_proc = nullptr;
		pidhashtbl = nullptr;
		Pcf8584::TearDown();
	}
	void as(int i) { kfix::thread().td_proc = &procs[i]; }
	int rw(enum uio_rw dir, off_t off, uint8_t *buf, int n, int *left = nullptr)
	{
		struct iovec iov = {buf, (size_t)n};
		struct uio u = {};
		u.uio_iov = &iov;
		u.uio_iovcnt = 1;
		u.uio_offset = off;
		u.uio_resid = n;
		u.uio_segflg = UIO_SYSSPACE;
		u.uio_rw = dir;
		u.uio_td = &kfix::thread();
		int e = dir == UIO_READ ? dev->si_devsw->d_read(dev, &u, 0) : dev->si_devsw->d_write(dev, &u, 0);
		if (left != nullptr)
			*left = u.uio_resid;
		return e;
	}
	int ioctl(u_long cmd, int v)
	{
		return dev->si_devsw->d_ioctl(dev, cmd, reinterpret_cast<caddr_t>(&v), 3, &kfix::thread());
	}
	// The data-register writes of the transfers since mark, address bytes included.
	std::vector<uint8_t> s0_since(size_t mark) const
	{
		std::vector<uint8_t> v;
		for (auto &w : m.since(mark))
			if (w.first == 0)
				v.push_back(w.second);
		return v;
	}
};

TEST_F(IicNode, TransferShapes)
{
	static uint8_t big[600];
	int left = 0;
	ASSERT_EQ(ioctl(0x80017a02, 0x50), 0);
	size_t mark = m.log.size();
	ASSERT_EQ(rw(UIO_READ, 0x1234, big, 600, &left), 0);
	EXPECT_EQ(left, 600 - 512) << "a read moves at most 512 bytes";
	EXPECT_EQ(s0_since(mark), (std::vector<uint8_t>{0xA0, 0x34, 0xA1})) << "pointer byte is the file offset's low byte";
	EXPECT_EQ(big[0], (uint8_t)(0x34 * 7 + 3));

	mark = m.log.size();
	ASSERT_EQ(rw(UIO_WRITE, 0x05, big, 600, &left), 0);
	EXPECT_EQ(left, 600 - 511);
	EXPECT_EQ(s0_since(mark).size(), 1u + 1 + 511) << "address, pointer and 511 data bytes";

	// The offset command applies once, then the file offset again.
	ASSERT_EQ(ioctl(0x80047a04, 0x177), 0);
	uint8_t b[2];
	mark = m.log.size();
	ASSERT_EQ(rw(UIO_READ, 0x10, b, 1), 0);
	EXPECT_EQ(s0_since(mark), (std::vector<uint8_t>{0xA0, 0x77, 0xA1})) << "one pointer byte";
	mark = m.log.size();
	ASSERT_EQ(rw(UIO_READ, 0x10, b, 1), 0);
	EXPECT_EQ(s0_since(mark)[1], 0x10);

	// Raw with repeated start: offset written, repeated START, read
	// without a new START; both flags gone for the next raw read.
	ASSERT_EQ(ioctl(0x80047a03, 1), 0);
	ASSERT_EQ(ioctl(0xc0047a0d, 0x42), 0);
	mark = m.log.size();
	ASSERT_EQ(rw(UIO_READ, 0, b, 2), 0);
	EXPECT_EQ(m.since(mark), (std::vector<Wr>{{0, 0xA0}, {1, 0xC5}, {0, 0x42}, {1, 0x45}, {0, 0xA1},
						   {1, 0x40}, {1, 0xC3}}));
	EXPECT_EQ(b[0], m.eeprom[0x42]);
	EXPECT_EQ(b[1], m.eeprom[0x43]);
	mark = m.log.size();
	ASSERT_EQ(rw(UIO_READ, 0, b, 1), 0);
	EXPECT_EQ(s0_since(mark), (std::vector<uint8_t>{0xA1})) << "raw read without pointer";
	mark = m.log.size();
	ASSERT_EQ(rw(UIO_WRITE, 0x99, b, 1), 0);
	EXPECT_EQ(s0_since(mark).size(), 2u) << "raw write has no prefix";
	EXPECT_EQ(iic_busy, 0);

	// A failed transfer still releases the bus.
	ASSERT_EQ(ioctl(0x80017a02, 0x30), 0);
	EXPECT_EQ(rw(UIO_READ, 0, b, 1), EIO);
	EXPECT_EQ(iic_busy, 0);
}

// The node's owner and mode; the group, slow and reset commands and the
// ID-memory hooks; the bus held by a slot and by the kernel pair while
// their transfers run, and given back only by its holder.
int hook_cmds[2];
u_long hook_last;
int busy_at_write;
TEST_F(IicNode, NodeCommandsHooksAndBusOwnership)
{
	EXPECT_EQ(dev->si_uid, 0u);
	EXPECT_EQ(dev->si_gid, 0u);
	EXPECT_EQ(dev->si_mode, 0600);

	uint8_t b[2];
	ASSERT_EQ(ioctl(0x80017a02, 0x50), 0);
	ASSERT_EQ(ioctl(0x80017a06, 3), 0);
	m.groups.clear();
	ASSERT_EQ(rw(UIO_READ, 0, b, 1), 0);
	EXPECT_EQ(m.groups, std::vector<int>({3, 3})) << "pointer write and read on group 3";

	// Slow for one read: polls 50 us apart, then the board's delay again.
	ASSERT_EQ(ioctl(0xc0047a10, 0), 0);
	m.max_delay = -1;
	ASSERT_EQ(rw(UIO_READ, 0, b, 1), 0);
	EXPECT_EQ(m.max_delay, 50);
	EXPECT_EQ(iic_hw_delay_usec, 10);
	m.max_delay = -1;
	ASSERT_EQ(rw(UIO_READ, 0, b, 1), 0);
	EXPECT_EQ(m.max_delay, 10);

	// The reset command runs whoever holds the bus.
	iic_busy = 1;
	size_t mark = m.log.size();
	EXPECT_EQ(ioctl(0xc0047a0c, 0), 0);
	EXPECT_EQ(m.since(mark), (std::vector<Wr>{{1, 0x80}, {0, 0x55}, {1, 0xA0}, {0, 0x10},
					       {1, 0xC1}, {1, 0x45}, {1, 0x80}, {0, 0x55},
					       {1, 0xA0}, {0, 0x10}, {1, 0xC1}}));
	EXPECT_EQ(iic_busy, 1);
	iic_busy = 0;

	// The hooks get their commands and answer for them.
	iic_ds2502_vect = [](struct cdev *, u_long cmd, caddr_t, int, struct thread *) {
		hook_cmds[0]++;
		hook_last = cmd;
		return 7;
	};
	iic_ds2432_vect = [](struct cdev *, u_long cmd, caddr_t, int, struct thread *) {
		hook_cmds[1]++;
		hook_last = cmd;
		return 9;
	};
	uint8_t rec[28] = {};
	for (u_long cmd : {0xc0047a07ul, 0xc0047a08ul, 0xc01c7a08ul}) {
		int want = cmd == 0xc01c7a08ul ? 9 : 7;
		EXPECT_EQ(dev->si_devsw->d_ioctl(dev, cmd, (caddr_t)rec, 3, &kfix::thread()), want)
		    << std::hex << cmd;
		EXPECT_EQ(hook_last, cmd);
	}
	EXPECT_EQ(hook_cmds[0], 2);
	EXPECT_EQ(hook_cmds[1], 1);
	iic_ds2502_vect = nullptr;
	iic_ds2432_vect = nullptr;

	// Held while a transfer runs, by the slot or by the kernel pair.
	auto saved = iic_hw_write_vect;
	iic_hw_write_vect = [](int r, uint8_t v) {
		busy_at_write = iic_busy;
		model->write(r, v);
	};
	for (int kernel = 0; kernel < 2; kernel++) {
		busy_at_write = -1;
		if (kernel)
			EXPECT_EQ(iic_sys_read(0, 0x50, 0, 1, b), 0);
		else
			EXPECT_EQ(rw(UIO_READ, 0, b, 1), 0);
		EXPECT_EQ(busy_at_write, 1) << "kernel pair " << kernel;
		EXPECT_EQ(iic_busy, 0);
	}
	iic_hw_write_vect = saved;
	struct iic_slot *s = iic_get_scp(&procs[0]);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(iic_release_bus(s), EACCES) << "not the holder";
	ASSERT_EQ(iic_request_bus(s), 0);
	EXPECT_EQ(iic_busy, 1);
	EXPECT_TRUE(s->flags & 0x01);
	EXPECT_EQ(iic_release_bus(s), 0);
	EXPECT_EQ(iic_busy, 0);
	EXPECT_FALSE(s->flags & 0x01);
	EXPECT_EQ(iic_release_bus(s), EACCES);
	EXPECT_EQ(iic_sys_write(0, 0x30, 0, 0, b), EIO) << "no target at 0x30";
	EXPECT_EQ(iic_busy, 0);
	// Just under the kernel write's cap: all of it, behind the pointer.
	static uint8_t kbuf[512];
	mark = m.log.size();
	ASSERT_EQ(iic_sys_write(0, 0x50, 0, 510, kbuf), 0);
	EXPECT_EQ(s0_since(mark).size(), 1u + 1 + 510);

	// Attaching again initialises the controller (no group select now).
	mark = m.log.size();
	m.groups.clear();
	EXPECT_EQ(iic_attach(), 0);
	EXPECT_EQ(m.since(mark), (std::vector<Wr>{{1, 0x80}, {0, 0x55}, {1, 0xA0}, {0, 0x10},
					       {1, 0xC1}}));
	EXPECT_TRUE(m.groups.empty());
}

TEST_F(IicNode, SlotsCommandsAndStatistics)
{
	for (int i = 1; i < 20; i++) {
		as(i);
		ASSERT_EQ(dev->si_devsw->d_open(dev, 3, 0, &kfix::thread()), 0) << i;
	}
	as(20);
	EXPECT_EQ(dev->si_devsw->d_open(dev, 3, 0, &kfix::thread()), EAGAIN);
	uint8_t b[1];
	EXPECT_EQ(rw(UIO_READ, 0, b, 1), EINVAL) << "no slot";
	EXPECT_EQ(rw(UIO_WRITE, 0, b, 1), EINVAL) << "no slot";
	EXPECT_EQ(ioctl(0x80047a01, 1), EINVAL);

	// Process 103 exits: its slot goes to the next opener, with nothing
	// of its settings but the offset byte; an owner's own second open
	// starts afresh too.
	as(3);
	ASSERT_EQ(ioctl(0x80017a06, 6), 0);
	ASSERT_EQ(ioctl(0x80017a02, 0x50), 0);
	ASSERT_EQ(ioctl(0x80047a03, 1), 0);
	ASSERT_EQ(ioctl(0x80047a04, 0x21), 0);
	as(20);
	LIST_REMOVE(&procs[3], p_hash);
	ASSERT_EQ(dev->si_devsw->d_open(dev, 3, 0, &kfix::thread()), 0);
	struct iic_slot *mine = iic_get_scp(&procs[20]);
	ASSERT_NE(mine, nullptr);
	EXPECT_EQ(mine->group, 0);
	EXPECT_EQ(mine->device, 0);
	EXPECT_EQ(mine->flags, 0u);
	EXPECT_EQ(mine->offset, 0x21);
	as(4);
	ASSERT_EQ(ioctl(0x80017a06, 2), 0);
	ASSERT_EQ(dev->si_devsw->d_open(dev, 3, 0, &kfix::thread()), 0);
	EXPECT_EQ(iic_get_scp(&procs[4])->group, 0);
	as(20);

	struct bus_stats st;
	memset(&st, 0xEE, sizeof(st));
	iic_stats.collisions = 0;
	LIST_REMOVE(&procs[5], p_hash);
	void *uaddr = &st;
	ASSERT_EQ(dev->si_devsw->d_ioctl(dev, 0xc0047a05, reinterpret_cast<caddr_t>(&uaddr), 3,
					 &kfix::thread()), 0);
	EXPECT_EQ(st.clients, 19u) << "live owners only";
	EXPECT_EQ(st.collisions, 0u);

	EXPECT_EQ(ioctl(0xc0047a07, 0), 0) << "absent ID-memory hook";
	EXPECT_EQ(ioctl(0xc0047a08, 0), 0);
	EXPECT_EQ(ioctl(0x12345678, 0), ENODEV);

	// The non-blocking slot is refused while the bus is owned.
	ASSERT_EQ(ioctl(0x80047a01, 1), 0);
	iic_busy = 1;
	EXPECT_EQ(rw(UIO_READ, 0, b, 1), EAGAIN);
	iic_busy = 0;

	EXPECT_EQ(dev->si_devsw->d_close(dev, 3, 0, &kfix::thread()), 0);
	EXPECT_EQ(ioctl(0x80017a02, 0x50), EINVAL) << "closed slot still answers";
}

} // namespace
