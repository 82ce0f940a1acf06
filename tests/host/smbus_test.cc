// SMBus hosts without the hardware: the ICH status handler over a scripted
// status register (expected and unexpected bits, errors, the SMBALERT#
// budget, a device that reports more block bytes than asked), and the
// channel multiplexer's group masks and cache over a scripted bus.

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "bus_fixture.h"
#include "fake_bus_space.h"
#include "fakes.h"
#include "kern_fixture.h"
#include "dev/ctlboard/ichsmb.h"
#include "dev/ctlboard/smb.h"
#include "dev/qvthost/re_info.h"
#include "sys/errno.h"

extern "C" int configured_log_level;

namespace {

constexpr uint32_t BASE = 0x400;

// The controller's registers: HST_STS answers from a script (then 0),
// the data registers hold what the test put there; writes are recorded.
struct IchModel {
	std::deque<uint8_t> sts;
	uint8_t d0 = 0, d1 = 0, block = 0;
	std::vector<std::pair<uint8_t, uint8_t>> writes;

	void install()
	{
		fake::bus_space.read = [this](uint32_t, uint32_t a, int) -> uint32_t {
			switch (a - BASE) {
			case 0: {
				if (sts.empty())
					return 0;
				uint8_t v = sts.front();
				sts.pop_front();
				return v;
			}
			case 5: return d0;
			case 6: return d1;
			case 7: return block++;
			default: return 0;
			}
		};
		fake::bus_space.write = [this](uint32_t, uint32_t a, int, uint32_t v) {
			writes.emplace_back((uint8_t)(a - BASE), (uint8_t)v);
		};
	}
	int count_writes(uint8_t reg, uint8_t v) const
	{
		int n = 0;
		for (auto &w : writes)
			n += w.first == reg && w.second == v;
		return n;
	}
};

struct IchHandler : ::testing::Test {
	IchModel m;
	ichsmb_softc sc{};
	void SetUp() override
	{
		busfix::enter();
		m.install();
		sc.st = I386_BUS_SPACE_IO;
		sc.sh = BASE;
		sc.dev = device_add_child(root_bus, "ichsmb", -1);
		sc.ich_cmd = -1;
		sc.polled = true; // no wakeup: the test is the waiter
		ich_poll.alert_budget = 16;
		fake::console.clear();
	}
	void TearDown() override
	{
		device_delete_child(root_bus, sc.dev);
		fake::bus_space.clear();
	}
};

// Byte and word commands capture their data; completion ends the command.
TEST_F(IchHandler, CompletionCapturesData)
{
	struct Row {
		int cmd;
		uint8_t status;
		int err;
	} rows[] = {
		{0x08, 0x42, 0}, // byte data, INUSE dropped, INTR
		{0x0C, 0x02, 0}, // word data
		{0x08, 0x04, 4}, // device error
		{0x04, 0x08, 8}, // bus error
	};
	for (const auto &r : rows) {
		m.sts = {r.status};
		m.d0 = 0x5A;
		m.d1 = 0xA5;
		m.writes.clear();
		sc.ich_cmd = r.cmd;
		sc.smb_error = -7;
		ichsmb_status(&sc);
		EXPECT_EQ(sc.ich_cmd, -1) << r.cmd;
		EXPECT_EQ(sc.smb_error, r.err) << r.cmd;
		EXPECT_EQ(m.count_writes(0, r.status & 0xBE), 1) << "status cleared";
		if (r.err == 0) {
			EXPECT_EQ(sc.block_data[0], 0x5A);
			if (r.cmd == 0x0C) {
				EXPECT_EQ(sc.block_data[1], 0xA5);
			}
		}
	}
}

// A bit the command cannot produce is logged and cleared; the handler
// goes on to the real completion.
TEST_F(IchHandler, UnexpectedBitsLoggedAndCleared)
{
	sc.ich_cmd = 0x08;
	m.sts = {0x80, 0x02};
	ichsmb_status(&sc);
	EXPECT_NE(fake::console.find("irq 0x80 during 0x2"), std::string::npos) << fake::console;
	EXPECT_EQ(m.count_writes(0, 0x80), 1);
	EXPECT_EQ(sc.ich_cmd, -1);
	EXPECT_EQ(sc.smb_error, 0);
}

// Sixteen SMBALERT# lines, the last followed by the end of logging; the
// seventeenth is silent.
TEST_F(IchHandler, AlertBudget)
{
	auto count = [](const std::string &s, const char *what) {
		int n = 0;
		for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
			n++;
		return n;
	};
	int level = configured_log_level;
	configured_log_level = LOG_WARNING; // the alert lines are warnings
	for (int i = 0; i < 17; i++) {
		m.sts = {0x20};
		ichsmb_status(&sc);
		if (i == 15) {
			EXPECT_EQ(count(fake::console, "not logging anymore"), 1);
		}
	}
	configured_log_level = level;
	EXPECT_EQ(count(fake::console, "SMBALERT# rec'd"), 16);
	EXPECT_EQ(count(fake::console, "not logging anymore"), 1);
}

// A device that claims 200 block bytes fills no more than the caller's
// four, and never past the 32-byte block.
TEST_F(IchHandler, BlockReadStopsAtTheCallersCount)
{
	for (int asked : {4, 32}) {
		memset(sc.block_data, 0xEE, sizeof(sc.block_data));
		sc.ich_cmd = 0x14;
		sc.block_write = 0;
		sc.block_index = 0;
		sc.block_count = asked;
		m.d0 = 200;
		m.block = 1;
		m.sts.clear();
		for (int i = 0; i < 40; i++)
			m.sts.push_back(0x80);
		for (int i = 0; i < 3; i++)
			ichsmb_status(&sc);
		EXPECT_LE(sc.block_index, asked);
		EXPECT_LE(sc.block_count, asked);
		for (int i = 0; i < sc.block_index; i++)
			EXPECT_EQ(sc.block_data[i], i + 1);
	}
}

// The byte after LAST_BYTE may come with INTR alone: it is kept when the
// block still lacks it, and never once the count is reached.
TEST_F(IchHandler, BlockReadLastByteWithCompletion)
{
	struct Row {
		int dev_count, asked, want;
	} rows[] = {{4, 32, 4}, {4, 2, 2}, {1, 32, 1}, {3, 3, 3}};
	for (const Row &r : rows) {
		memset(sc.block_data, 0xEE, sizeof(sc.block_data));
		sc.ich_cmd = 0x14;
		sc.block_write = 0;
		sc.block_index = 0;
		sc.block_count = r.asked;
		m.d0 = (uint8_t)r.dev_count;
		m.block = 1;
		m.sts.clear();
		// BYTE_DONE until LAST_BYTE is asked for, then completion.
		int done = r.dev_count < r.asked ? r.dev_count : r.asked;
		for (int i = 0; i < done - 1; i++)
			m.sts.push_back(0x80);
		if (done == 1)
			m.sts.push_back(0x80);
		m.sts.push_back(0x02);
		for (int i = 0; i < 4 && sc.ich_cmd != -1; i++)
			ichsmb_status(&sc);
		EXPECT_EQ(sc.ich_cmd, -1);
		EXPECT_EQ(sc.block_index, r.want) << r.dev_count << "/" << r.asked;
		for (int i = 0; i < sc.block_index; i++)
			EXPECT_EQ(sc.block_data[i], i + 1);
		EXPECT_EQ(sc.block_data[sc.block_index < 32 ? sc.block_index : 31],
			  sc.block_index < 32 ? 0xEE : 32);
	}
}

// The multiplexer over a scripted bus: what was read once and written.
struct MuxBus {
	static std::vector<uint8_t> written;
	static int reads, fail_reads, fail_writes;
	static uint8_t power_on;
	static int rd(int addr, int, int flags, int len, uint8_t *buf)
	{
		EXPECT_EQ(addr, 0x77);
		EXPECT_EQ(flags, SMB_F_BYTE);
		EXPECT_EQ(len, 1);
		reads++;
		if (fail_reads > 0) {
			fail_reads--;
			return 4;
		}
		*buf = power_on;
		return 0;
	}
	static int wr(int addr, int, int flags, int, uint8_t *buf)
	{
		EXPECT_EQ(addr, 0x77);
		EXPECT_EQ(flags, SMB_F_BYTE);
		written.push_back(*buf);
		if (fail_writes > 0) {
			fail_writes--;
			return 5;
		}
		return 0;
	}
};
std::vector<uint8_t> MuxBus::written;
int MuxBus::reads, MuxBus::fail_reads, MuxBus::fail_writes;
uint8_t MuxBus::power_on;

extern "C" int fenwald_mux_read;

} // namespace

// Masks per model typed from the board tables; the cache makes a repeat
// of the current group silent; group 7 has no mask on the seven-entry
// tables.
TEST(SmbMux, GroupMasksAndCache)
{
	struct Row {
		uint16_t model;
		uint8_t masks[8];
		int groups;
	} rows[] = {
		{447, {0x80, 0x10, 0x04, 0x01, 0x20, 0x08, 0x02}, 7},
		{449, {0x80, 0x10, 0x04, 0x01, 0x20, 0x08, 0x02}, 7},
		{496, {0x20, 0x01, 0x02, 0x04, 0x08, 0x10, 0x40}, 7},
		{497, {0x20, 0x01, 0x02, 0x04, 0x08, 0x10, 0x40}, 7},
		{1, {0x80, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40}, 8},
	};
	smb_xfer_fn *saved_rd = smb_ctlr_read_vec, *saved_wr = smb_ctlr_write_vec;
	const re_info_t *saved_re = this_re;
	smb_ctlr_read_vec = MuxBus::rd;
	smb_ctlr_write_vec = MuxBus::wr;
	re_info_t model{};
	for (const auto &r : rows) {
		model.model_id = r.model;
		this_re = &model;
		fenwald_mux_read = 0;
		MuxBus::written.clear();
		MuxBus::reads = 0;
		MuxBus::power_on = r.masks[0];
		EXPECT_EQ(fenwald_set_group(0), 0);
		EXPECT_TRUE(MuxBus::written.empty()) << "group 0 is what the mux holds";
		for (int g = 1; g < r.groups; g++) {
			EXPECT_EQ(fenwald_set_group(g), 0);
			EXPECT_EQ(fenwald_set_group(g), 0);
		}
		EXPECT_EQ(MuxBus::reads, 1);
		ASSERT_EQ((int)MuxBus::written.size(), r.groups - 1) << r.model;
		for (int g = 1; g < r.groups; g++)
			EXPECT_EQ(MuxBus::written[g - 1], r.masks[g]) << r.model << " group " << g;
		EXPECT_EQ(fenwald_set_group(8), EINVAL);
		EXPECT_EQ(fenwald_set_group(r.groups == 7 ? 7 : 8), EINVAL) << r.model;
	}
	// A failed first read is reported and tried again next time.
	fenwald_mux_read = 0;
	fake::console.clear();
	MuxBus::fail_reads = 1;
	MuxBus::reads = 0;
	EXPECT_EQ(fenwald_set_group(2), 4);
	EXPECT_NE(fake::console.find("SMB MUX read failed"), std::string::npos);
	EXPECT_EQ(fenwald_set_group(2), 0);
	EXPECT_EQ(MuxBus::reads, 2);
	// A write the mux did not take is reported and leaves the cache on the
	// old group: selecting the same group again writes again instead of
	// steering transfers to the wrong channel.
	fake::console.clear();
	MuxBus::written.clear();
	MuxBus::fail_writes = 1;
	EXPECT_EQ(fenwald_set_group(3), 5);
	EXPECT_NE(fake::console.find("SMB MUX set group failed 0x3"), std::string::npos);
	EXPECT_EQ(fenwald_set_group(3), 0);
	EXPECT_EQ(MuxBus::written, (std::vector<uint8_t>{0x04, 0x04}));
	this_re = saved_re;
	smb_ctlr_read_vec = saved_rd;
	smb_ctlr_write_vec = saved_wr;
}
