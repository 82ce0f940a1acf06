// The KCS and SMIC transports against register-level BMCs, each request
// run by the core's polled worker on a thread of its own: the codes of a
// whole transaction, replies of every size, steps the BMC refuses, replies
// that do not match, a BMC that never takes a byte, the attach checks and
// the KCS register-spacing probe.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus_fixture.h"
#include "fake_threads.h"
#include "fakes.h"
#include "ipmi_model.h"
#include "dev/ctlboard/ipmi.h"
#include "i386/include/bus.h"
#include "sys/errno.h"
#include "sys/rman.h"
#include "sys/watchdog.h"

namespace {

using ipmimodel::answer;
using ipmimodel::Bytes;
using ipmimodel::KcsBmc;
using ipmimodel::SmicBmc;

constexpr uint32_t BASE = 0xca2;

int count(const std::string &s, const std::string &what)
{
	int n = 0;
	for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
		n++;
	return n;
}

bool smic_transact(struct ipmi_softc *sc, struct ipmi_request *req)
{
	return smic_polled_request(sc, req) != 0;
}

bool kcs_transact(struct ipmi_softc *sc, struct ipmi_request *req)
{
	return kcs_polled_request(sc, req) != 0;
}

struct IpmiTransport : ::testing::Test {
	struct ipmi_softc sc{};
	struct resource res{};

	void SetUp() override
	{
		busfix::enter();
		fake::locks_reset();
		mtx_unlock(&Giant);
		fake::console.clear();
		sc.ipmi_dev = device_add_child(root_bus, "ipmi", -1);
		rman_set_bustag(&res, I386_BUS_SPACE_IO);
		rman_set_bushandle(&res, BASE);
		sc.ipmi_io_res[0] = &res;
		sc.ipmi_io_spacing = 1;
		TAILQ_INIT(&sc.ipmi_pending_requests);
		sc.ipmi_enqueue_request = ipmi_polled_enqueue_request;
		init_locks();
	}
	void init_locks()
	{
		bzero(&sc.ipmi_lock, sizeof(sc.ipmi_lock));
		bzero(&sc.ipmi_request_added, sizeof(sc.ipmi_request_added));
		mtx_init(&sc.ipmi_lock, "ipmi0", "ipmi", MTX_DEF);
		cv_init(&sc.ipmi_request_added, "ipmireq");
	}
	// A new lock world for the next row (the last row's worker is left
	// waiting for work and forgotten).
	void fresh()
	{
		fake::locks_reset();
		mtx_unlock(&Giant);
		init_locks();
	}
	void TearDown() override
	{
		fake::bus_space.clear();
		device_delete_child(root_bus, sc.ipmi_dev);
	}

	// Starts the worker with this transport; it then waits for requests.
	void worker(bool (*transact)(struct ipmi_softc *, struct ipmi_request *))
	{
		fake::spawn("ipmi0: worker", 120,
			    [this, transact] { ipmi_polled_worker(&sc, transact); });
	}

	// A driver request through the worker: its error.
	int submit(struct ipmi_request *req) { return ipmi_submit_driver_request(&sc, req, 0); }

	struct ipmi_request *request(uint8_t cmd, const Bytes &data, size_t replybuf)
	{
		struct ipmi_request *req = ipmi_alloc_request(
		    nullptr, 0, IPMI_ADDR(IPMI_APP_REQUEST, 0), cmd, data.size(), replybuf);
		for (size_t i = 0; i < data.size(); i++)
			req->ir_request[i] = data[i];
		return req;
	}
};

Bytes message(const struct ipmi_request *req)
{
	Bytes m = {req->ir_addr, req->ir_command};
	m.insert(m.end(), req->ir_request, req->ir_request + req->ir_requestlen);
	return m;
}

// One transaction's reply as the driver should leave it.
struct ReplyRow {
	const char *name;
	Bytes data;           // request data
	uint8_t cc;
	Bytes reply;          // reply data behind the completion code
	size_t replybuf;
	const char *message;  // logged, transport prefix left out; null for none
};

const ReplyRow reply_rows[] = {
	{"no data, completion code only", {}, 0xc1, {}, 15, nullptr},
	{"data both ways", {0x05}, 0, {1, 2, 3, 4, 5, 6}, 15, nullptr},
	{"three request bytes", {0x44, 0x01, 0x00}, 0, {0x9a}, 1, nullptr},
	{"20 bytes into 15", {}, 0, Bytes(20, 0x5a), 15, "Read short: 15 buffer, 20 actual\n"},
	{"no buffer", {0x07}, 0, {1, 2, 3}, 0, nullptr},
};

void check_reply(const ReplyRow &row, const struct ipmi_request *req)
{
	EXPECT_EQ(req->ir_compcode, row.cc);
	EXPECT_EQ(req->ir_replylen, (int)row.reply.size());
	size_t kept = std::min(row.replybuf, row.reply.size());
	EXPECT_EQ(Bytes(req->ir_reply, req->ir_reply + kept),
		  Bytes(row.reply.begin(), row.reply.begin() + kept));
}

// The codes a SMIC transaction hands over for a message and a reply of
// these lengths.
std::vector<uint8_t> smic_codes(size_t msglen, size_t replylen)
{
	std::vector<uint8_t> c = {SmicBmc::WR_START};
	c.insert(c.end(), msglen - 2, SmicBmc::WR_NEXT);
	c.push_back(SmicBmc::WR_END);
	c.push_back(SmicBmc::RD_START);
	c.insert(c.end(), replylen - 1, SmicBmc::RD_NEXT);
	c.push_back(SmicBmc::RD_END);
	return c;
}

TEST_F(IpmiTransport, SmicTransactions)
{
	for (const ReplyRow &row : reply_rows) {
		SCOPED_TRACE(row.name);
		SmicBmc bmc;
		bmc.base = BASE;
		bmc.respond = [&](const Bytes &m) { return answer(m, row.cc, row.reply); };
		bmc.install();
		fresh();
		worker(smic_transact);
		fake::console.clear();
		struct ipmi_request *req = request(0x42, row.data, row.replybuf);
		EXPECT_EQ(submit(req), 0);
		ASSERT_EQ(bmc.requests.size(), 1u);
		EXPECT_EQ(bmc.requests[0], message(req));
		EXPECT_EQ(bmc.codes, smic_codes(message(req).size(), row.reply.size() + 3));
		EXPECT_EQ(bmc.faults, std::vector<std::string>{});
		check_reply(row, req);
		if (row.message != nullptr)
			EXPECT_EQ(count(fake::console, std::string("SMIC: ") + row.message), 1)
			    << fake::console;
		else
			EXPECT_EQ(fake::console, "");
		ipmi_free_request(req);
	}
}

// A step refused once (or a reply that does not match once): the step's
// message with the BMC's data byte, then a second transaction that works.
struct RefusalRow {
	const char *name;
	SmicBmc::Refusal refusal;
	const char *message;
	size_t messages_taken;   // requests the BMC saw through WR_END
};

TEST_F(IpmiTransport, SmicRefusedStepIsLoggedAndRetried)
{
	const RefusalRow rows[] = {
		{"start", {SmicBmc::WR_START, 1, 0xc7, 0x81}, "SMIC: Write did not start 81\n", 1},
		{"next", {SmicBmc::WR_NEXT, 2, 0xc8, 0x82}, "SMIC: Write did not next 82\n", 1},
		{"end", {SmicBmc::WR_END, 1, 0xc0, 0x83}, "SMIC: Write did not end 83\n", 1},
		{"read start", {SmicBmc::RD_START, 1, 0xc9, 0x84}, "SMIC: Read did not start 84\n", 2},
		{"read next", {SmicBmc::RD_NEXT, 3, 0xca, 0x85}, "SMIC: Read did not next 85\n", 2},
		{"read end", {SmicBmc::RD_END, 1, 0xc6, 0x86}, "SMIC: Read did not end 86\n", 2},
	};
	for (const RefusalRow &row : rows) {
		SCOPED_TRACE(row.name);
		SmicBmc bmc;
		bmc.base = BASE;
		bmc.refusals = {row.refusal};
		bmc.respond = [](const Bytes &m) { return answer(m, 0, {0x11, 0x22}); };
		bmc.install();
		fresh();
		worker(smic_transact);
		fake::console.clear();
		struct ipmi_request *req = request(0x24, {1, 2, 3}, 4);
		EXPECT_EQ(submit(req), 0);
		EXPECT_EQ(count(fake::console, row.message), 1) << fake::console;
		EXPECT_EQ(bmc.steps[SmicBmc::WR_START], 2);
		EXPECT_EQ(bmc.requests.size(), row.messages_taken);
		EXPECT_EQ(bmc.requests.back(), message(req));
		EXPECT_EQ(req->ir_replylen, 2);
		EXPECT_EQ(req->ir_reply[1], 0x22);
		EXPECT_EQ(bmc.faults, std::vector<std::string>{});
		ipmi_free_request(req);
	}
}

TEST_F(IpmiTransport, SmicMismatchedReplyIsRetried)
{
	struct Row {
		const char *name;
		Bytes first;   // the first reply
		const char *message;
	} rows[] = {
		{"address", {0x18, 0x01, 0}, "SMIC: Reply address mismatch\n"},
		{"command", {0x1c, 0x02, 0}, "SMIC: Command mismatch\n"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		SmicBmc bmc;
		bmc.base = BASE;
		int calls = 0;
		bmc.respond = [&](const Bytes &m) { return calls++ ? answer(m, 0, {7}) : row.first; };
		bmc.install();
		fresh();
		worker(smic_transact);
		fake::console.clear();
		struct ipmi_request *req = request(0x01, {}, 15);
		EXPECT_EQ(submit(req), 0);
		EXPECT_EQ(count(fake::console, row.message), 1) << fake::console;
		EXPECT_EQ(calls, 2);
		EXPECT_EQ(req->ir_replylen, 1);
		EXPECT_EQ(req->ir_reply[0], 7);
		ipmi_free_request(req);
	}
}

TEST_F(IpmiTransport, SmicThreeFailuresEndInEio)
{
	SmicBmc bmc;
	bmc.base = BASE;
	bmc.refusals = {{SmicBmc::WR_START, 0, 0xc7, 0x90}};
	bmc.install();
	worker(smic_transact);
	struct ipmi_request *req = request(0x01, {}, 15);
	EXPECT_EQ(submit(req), EIO);
	EXPECT_EQ(count(fake::console, "SMIC: Write did not start 90\n"), 3) << fake::console;
	EXPECT_EQ(bmc.steps[SmicBmc::WR_START], 3);
	EXPECT_TRUE(bmc.requests.empty());
	ipmi_free_request(req);
}

// A BMC that never clears BUSY costs bounded waits, then EIO.
TEST_F(IpmiTransport, SmicBusyForeverEndsInEio)
{
	SmicBmc bmc;
	bmc.base = BASE;
	bmc.busy_stuck = true;
	bmc.reads_per_tick = 8;
	bmc.install();
	worker(smic_transact);
	struct ipmi_request *req = request(0x01, {}, 15);
	EXPECT_EQ(submit(req), EIO);
	EXPECT_EQ(count(fake::console, "SMIC: Write did not start"), 3) << fake::console;
	ipmi_free_request(req);
}

TEST_F(IpmiTransport, SmicAttach)
{
	fake::bus_space.read = [](uint32_t, uint32_t, int) -> uint32_t { return 0xff; };
	EXPECT_EQ(ipmi_smic_attach(&sc), ENXIO);
	EXPECT_EQ(count(fake::console, "couldn't find it\n"), 1);
	EXPECT_EQ(sc.ipmi_enqueue_request, ipmi_polled_enqueue_request);
	EXPECT_NE(sc.ipmi_startup, nullptr);
	SmicBmc bmc;
	bmc.base = BASE;
	bmc.install();
	EXPECT_EQ(ipmi_smic_attach(&sc), 0);
}

TEST_F(IpmiTransport, KcsTransactions)
{
	for (const ReplyRow &row : reply_rows) {
		SCOPED_TRACE(row.name);
		KcsBmc bmc;
		bmc.base = BASE;
		bmc.respond = [&](const Bytes &m) { return answer(m, row.cc, row.reply); };
		bmc.install();
		fresh();
		worker(kcs_transact);
		fake::console.clear();
		struct ipmi_request *req = request(0x42, row.data, row.replybuf);
		EXPECT_EQ(submit(req), 0);
		ASSERT_EQ(bmc.requests.size(), 1u);
		EXPECT_EQ(bmc.requests[0], message(req));
		EXPECT_EQ(bmc.faults, std::vector<std::string>{});
		EXPECT_EQ(bmc.aborts, 0);
		EXPECT_EQ(bmc.status(), 0) << "the BMC is left idle, nothing to read";
		check_reply(row, req);
		if (row.message != nullptr)
			EXPECT_EQ(count(fake::console, std::string("KCS: ") + row.message), 1)
			    << fake::console;
		else
			EXPECT_EQ(fake::console, "");
		ipmi_free_request(req);
	}
}

// A BMC that takes each byte a few status reads after it was written and
// shows its own bytes as late: every byte waits for IBF to clear and every
// read for OBF, so the transaction comes out as with a quick one.
TEST_F(IpmiTransport, KcsSlowBmcEveryStepWaited)
{
	for (int slow : {1, 5}) {
		for (const ReplyRow &row : reply_rows) {
			SCOPED_TRACE(std::string(row.name) + ", slow " + std::to_string(slow));
			KcsBmc bmc;
			bmc.base = BASE;
			bmc.slow = slow;
			bmc.respond = [&](const Bytes &m) { return answer(m, row.cc, row.reply); };
			bmc.install();
			fresh();
			worker(kcs_transact);
			fake::console.clear();
			struct ipmi_request *req = request(0x42, row.data, row.replybuf);
			EXPECT_EQ(submit(req), 0);
			ASSERT_EQ(bmc.requests.size(), 1u);
			EXPECT_EQ(bmc.requests[0], message(req));
			EXPECT_EQ(bmc.faults, std::vector<std::string>{});
			EXPECT_EQ(bmc.aborts, 0);
			check_reply(row, req);
			ipmi_free_request(req);
		}
	}
}

// The BMC drops to its error state in the middle of a message: the byte
// that found it is named, the error recovery runs, and the next try goes
// through whole.
TEST_F(IpmiTransport, KcsErrorStateMidMessageRecoversAndRetries)
{
	struct Row {
		size_t after;
		Bytes data;
		const char *message;
	} rows[] = {
		{2, {1, 2, 3}, "KCS: Failed to write command\n"},
		{3, {1, 2, 3}, "KCS: Failed to write data byte 1\n"},
		{4, {1, 2, 3}, "KCS: Failed to write data byte 2\n"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.message);
		KcsBmc bmc;
		bmc.base = BASE;
		bmc.error_after = (int)row.after;
		bmc.respond = [&](const Bytes &m) { return answer(m, 0, {5}); };
		bmc.install();
		fresh();
		worker(kcs_transact);
		fake::console.clear();
		struct ipmi_request *req = request(0x42, row.data, 15);
		EXPECT_EQ(submit(req), 0);
		EXPECT_EQ(count(fake::console, row.message), 1) << fake::console;
		EXPECT_EQ(bmc.aborts, 1);
		ASSERT_EQ(bmc.requests.size(), 1u);
		EXPECT_EQ(bmc.requests[0], message(req));
		EXPECT_EQ(bmc.faults, std::vector<std::string>{});
		EXPECT_EQ(req->ir_replylen, 1);
		ipmi_free_request(req);
	}
}

// A reply not matching the request: the message, the error recovery
// (which leaves the BMC idle), then a transaction that works.
TEST_F(IpmiTransport, KcsMismatchedReplyRecoversAndRetries)
{
	struct Row {
		const char *name;
		Bytes first;
		const char *message;
	} rows[] = {
		{"address", {0x20, 0x01, 0, 9}, "KCS: Reply address mismatch\n"},
		{"command", {0x1c, 0x03, 0, 9}, "KCS: Command mismatch\n"},
		{"no completion code", {0x1c, 0x01}, "KCS: Failed to read completion code\n"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		KcsBmc bmc;
		bmc.base = BASE;
		bmc.error_status = 0x82;
		int calls = 0;
		bmc.respond = [&](const Bytes &m) { return calls++ ? answer(m, 0, {7, 8}) : row.first; };
		bmc.install();
		fresh();
		worker(kcs_transact);
		fake::console.clear();
		struct ipmi_request *req = request(0x01, {}, 15);
		EXPECT_EQ(submit(req), 0);
		EXPECT_EQ(count(fake::console, row.message), 1) << fake::console;
		EXPECT_EQ(count(fake::console, "KCS error: 82\n"), 1) << fake::console;
		EXPECT_EQ(bmc.aborts, 1);
		EXPECT_EQ(calls, 2);
		EXPECT_EQ(bmc.faults, std::vector<std::string>{});
		EXPECT_EQ(req->ir_replylen, 2);
		EXPECT_EQ(req->ir_reply[1], 8);
		ipmi_free_request(req);
	}
}

// IBF never clears: every wait is bounded, each try fails to start the
// write, and the request ends in EIO with nothing delivered.
TEST_F(IpmiTransport, KcsStuckInIbfEndsInEio)
{
	KcsBmc bmc;
	bmc.base = BASE;
	bmc.ibf_stuck = true;
	bmc.reads_per_tick = 8;
	bmc.install();
	worker(kcs_transact);
	struct ipmi_request *req = request(0x01, {}, 15);
	EXPECT_EQ(submit(req), EIO);
	EXPECT_EQ(count(fake::console, "KCS: Failed to start write\n"), 3) << fake::console;
	EXPECT_TRUE(bmc.requests.empty());
	ipmi_free_request(req);
}

TEST_F(IpmiTransport, KcsAttach)
{
	fake::bus_space.read = [](uint32_t, uint32_t, int) -> uint32_t { return 0xff; };
	EXPECT_EQ(ipmi_kcs_attach(&sc), ENXIO);
	EXPECT_EQ(count(fake::console, "couldn't find it\n"), 1);
	EXPECT_EQ(sc.ipmi_enqueue_request, ipmi_polled_enqueue_request);
	EXPECT_NE(sc.ipmi_startup, nullptr);
	// Idle and empty: nothing to recover. A byte left waiting, or a
	// state other than idle: the error recovery runs and leaves it idle.
	struct {
		int state;
		bool full;
		int aborts;
	} rows[] = {{KcsBmc::IDLE, false, 0}, {KcsBmc::IDLE, true, 1}, {KcsBmc::READ, false, 1}};
	for (auto &row : rows) {
		KcsBmc bmc;
		bmc.base = BASE;
		bmc.set_state(row.state, row.full);
		bmc.install();
		EXPECT_EQ(ipmi_kcs_attach(&sc), 0);
		EXPECT_EQ(bmc.aborts, row.aborts);
		EXPECT_EQ(bmc.status(), 0);
		EXPECT_EQ(bmc.faults, std::vector<std::string>{});
	}
}

// The register spacing found by the GET_STATUS probe of a BAR whose
// unused bytes read 0; none within 4 bytes: 0.
TEST_F(IpmiTransport, KcsProbeFindsTheSpacing)
{
	for (int spacing : {1, 2, 4, 8}) {
		SCOPED_TRACE(spacing);
		KcsBmc bmc;
		bmc.base = BASE;
		bmc.spacing = spacing;
		bmc.reads_per_tick = 8;
		bmc.install();
		fake::console.clear();
		int found = ipmi_kcs_probe_align(&sc);
		EXPECT_EQ(found, spacing <= 4);
		if (spacing <= 4) {
			EXPECT_EQ(sc.ipmi_io_spacing, spacing);
			EXPECT_EQ(bmc.aborts, 1);
			EXPECT_EQ(bmc.status(), 0);
			EXPECT_EQ(fake::console, "");
		}
		EXPECT_EQ(bmc.faults, std::vector<std::string>{});
	}
}

} // namespace

namespace {

// The kernel watchdog's pat word through the KCS BMC: the Set Watchdog
// Timer and Reset Watchdog Timer messages it sends and the error it
// leaves. n = 30 rounds to 0 seconds and disarms while still taking the
// pat; 0 and anything above 63 disarm and leave the error alone.
TEST_F(IpmiTransport, WatchdogPatWord)
{
	const Bytes disarm = {0x18, 0x24, 0x04, 0, 0, 0, 0, 0};
	const Bytes reset = {0x18, 0x22};
	struct {
		u_int cmd;
		int error;  // after the event, from -1
		std::vector<Bytes> sent;
	} rows[] = {
	    {34, 0, {{0x18, 0x24, 0x44, 0x01, 0, 0, 90, 0}, reset}},
	    {WD_ACTIVE | 34, 0, {{0x18, 0x24, 0x44, 0x01, 0, 0, 90, 0}, reset}},
	    {31, 0, {{0x18, 0x24, 0x44, 0x01, 0, 0, 10, 0}, reset}},
	    {30, 0, {disarm}},
	    {1, 0, {disarm}},
	    {0, -1, {disarm}},
	    {64, -1, {disarm}},
	    {63, 0, {{0x18, 0x24, 0x44, 0x01, 0, 0, 0xff, 0xff}, reset}},
	};
	for (auto &row : rows) {
		SCOPED_TRACE(row.cmd);
		KcsBmc bmc;
		bmc.base = BASE;
		bmc.install();
		fresh();
		worker(kcs_transact);
		int error = -1;
		ipmi_wd_event(&sc, row.cmd, &error);
		EXPECT_EQ(error, row.error);
		EXPECT_EQ(bmc.requests, row.sent);
		EXPECT_EQ(bmc.faults, std::vector<std::string>{});
	}
}

} // namespace
