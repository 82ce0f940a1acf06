// The remote-debugger stub over a scripted debug port: what goes out on
// the wire is framed, checksummed and run-length decoded here the way the
// remote debugger does it, and the packet table runs against the stopped
// machine of fake_kdb.

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_kdb.h"
#include "sys/kdb.h"
#include "fakes.h"

#include "gdb/gdb.h"
#include "gdb/gdb_int.h"
#include "sys/errno.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "i386/include/psl.h"

namespace {

std::string port_in;
size_t port_pos;
std::string port_out;

struct PortDry : std::runtime_error {
	PortDry() : std::runtime_error("debug port ran dry") {}
};

int fake_getc(void)
{
	if (port_pos >= port_in.size())
		throw PortDry();
	return (unsigned char)port_in[port_pos++];
}

void fake_putc(int c)
{
	port_out += (char)c;
}

struct gdb_dbgport fake_port = {"fake", nullptr, fake_getc, nullptr, nullptr,
				fake_putc, nullptr, 0};

std::string hex2(unsigned v)
{
	static const char d[] = "0123456789abcdef";
	return std::string(1, d[(v >> 4) & 0xf]) + d[v & 0xf];
}

// A packet as the remote debugger frames it.
std::string frame(const std::string &body)
{
	unsigned sum = 0;
	for (unsigned char c : body)
		sum += c;
	return "$" + body + "#" + hex2(sum & 0xff);
}

// What the stub put on the wire, taken apart: acknowledgements it sent,
// and each reply's body decoded. Throws on a bad frame or checksum, or on
// a count character the protocol reserves.
struct Wire {
	std::string acks;
	std::vector<std::string> raw;     // bodies as sent
	std::vector<std::string> replies; // bodies decoded
};

Wire parse(const std::string &out)
{
	Wire w;
	size_t i = 0;
	while (i < out.size()) {
		char c = out[i];
		if (c == '+' || c == '-') {
			w.acks += c;
			i++;
			continue;
		}
		if (out.compare(i, 5, "||||$") != 0)
			throw std::runtime_error("stray output at " + std::to_string(i) +
						 ": " + out.substr(i));
		i += 5;
		size_t end = out.find('#', i);
		if (end == std::string::npos || end + 2 >= out.size() + 0 ||
		    end + 3 > out.size())
			throw std::runtime_error("unterminated packet");
		std::string body = out.substr(i, end - i);
		unsigned sum = 0;
		for (unsigned char b : body)
			sum += b;
		if (out.substr(end + 1, 2) != hex2(sum & 0xff))
			throw std::runtime_error("bad checksum on " + body);
		std::string dec;
		for (size_t k = 0; k < body.size(); k++) {
			if (body[k] == '*' && !dec.empty() && k + 1 < body.size()) {
				char n = body[++k];
				if (strchr("#$+-", n) != nullptr)
					throw std::runtime_error("reserved count character");
				dec.append((size_t)(n - 29), dec.back());
			} else {
				dec += body[k];
			}
		}
		w.raw.push_back(body);
		w.replies.push_back(dec);
		i = end + 3;
	}
	return w;
}

struct GdbPort : ::testing::Test {
	struct gdb_dbgport *saved_cur;
	void SetUp() override
	{
		fake::reset();
		port_in.clear();
		port_out.clear();
		port_pos = 0;
		saved_cur = gdb_cur;
		gdb_cur = &fake_port;
	}
	void TearDown() override { gdb_cur = saved_cur; }

	// One reply sent through the encoder, acknowledged at once.
	Wire send(const std::string &reply)
	{
		port_in = "+";
		port_pos = 0;
		port_out.clear();
		gdb_tx_begin(0);
		for (char c : reply)
			gdb_tx_char(c);
		gdb_tx_end();
		return parse(port_out);
	}
};

TEST_F(GdbPort, RunsAreEncodedAsTheProtocolCountsThem)
{
	struct {
		std::string reply, wire;
	} cases[] = {
		{"abc", "abc"},
		{"aa", "aa"},
		{std::string(3, 'a'), "a*\x1f"},        // 2 repeats
		{std::string(7, 'a'), "aa*\""},          // not '#': twice and 5
		{std::string(8, 'a'), "aaa*\""},         // not '$'
		{std::string(100, 'a'), "a*~aa"},        // 97 at most per count
		{"x" + std::string(15, '0') + "y", "x00**y"}, // 14 would be '+'
		{"x" + std::string(17, '0') + "y", "x00*,y"}, // 16 would be '-'
		{std::string(105, 'b'), "b*~bb*\""},     // 97, 1, then 6: 1 and 5
	};
	for (auto &c : cases) {
		Wire w = send(c.reply);
		ASSERT_EQ(w.raw.size(), 1u) << c.reply;
		EXPECT_EQ(w.raw[0], c.wire) << c.reply.size() << " of " << c.reply[0];
		EXPECT_EQ(w.replies[0], c.reply);
	}
	// Every length a reply can hold decodes back whole, with no reserved
	// count character (parse throws on one).
	for (size_t n = 1; n <= GDB_BUFSZ; n++) {
		std::string r = "z" + std::string(n - 1, '5');
		Wire w = send(r.substr(0, n));
		ASSERT_EQ(w.replies.size(), 1u);
		EXPECT_EQ(w.replies[0], r.substr(0, n)) << n;
	}
}

TEST_F(GdbPort, ReplyIsSentAgainUntilAcknowledged)
{
	port_in = "-x+";
	gdb_tx_begin('O');
	gdb_tx_char('K');
	gdb_tx_end();
	EXPECT_EQ(port_pos, 3u);
	Wire w = parse(port_out);
	EXPECT_EQ(w.replies, (std::vector<std::string>{"OK", "OK", "OK"}));
}

TEST_F(GdbPort, ReceiveChecksumsAndLimits)
{
	// A bad checksum is refused and the next packet taken; either case of
	// hex digit is accepted; junk before '$' is skipped.
	std::string good = frame("m10,4");
	good[good.size() - 1] = (char)toupper(good[good.size() - 1]);
	port_in = "junk$m10,4#00" + good;
	ASSERT_EQ(gdb_rx_begin(), 0);
	EXPECT_EQ(std::string(gdb_rxp, gdb_rxsz), "m10,4");
	EXPECT_EQ(port_out, "-+");
	EXPECT_NE(fake::console.find("GDB: packet has invalid checksum\n"), std::string::npos);

	// 398 characters fit; the 399th is refused with '-'.
	port_in = frame(std::string(398, 'q'));
	port_pos = 0;
	port_out.clear();
	ASSERT_EQ(gdb_rx_begin(), 0);
	EXPECT_EQ(gdb_rxsz, 398u);
	EXPECT_EQ(port_out, "+");
	port_in = frame(std::string(399, 'q'));
	port_pos = 0;
	port_out.clear();
	EXPECT_EQ(gdb_rx_begin(), ENOSPC);
	EXPECT_EQ(port_out, "-");
}

TEST_F(GdbPort, HexFieldsOfAPacket)
{
	auto load = [](const char *s) {
		strcpy(gdb_rxbuf, s);
		gdb_rxp = gdb_rxbuf;
		gdb_rxsz = strlen(s);
	};
	uintmax_t v = 0;
	load("-1aF,");
	EXPECT_EQ(gdb_rx_varhex(&v), 0);
	EXPECT_EQ((intmax_t)v, -0x1af);
	EXPECT_EQ(gdb_rx_char(), ',');
	load("-,");
	EXPECT_NE(gdb_rx_varhex(&v), 0);
	EXPECT_EQ(gdb_rxsz, 2u); // nothing consumed
	EXPECT_EQ(gdb_rx_char(), '-');

	unsigned char mem[4] = {1, 2, 3, 4};
	for (const char *bad : {"a0b", "a0b1c2d", "a0b1c2d3e4", "a0b1c2zz"}) {
		load(bad);
		EXPECT_EQ(gdb_rx_mem(mem, 4), -1) << bad;
		EXPECT_EQ(mem[0], 1) << bad;
	}
	load("A0b1C2d3");
	EXPECT_EQ(gdb_rx_mem(mem, 4), 1);
	EXPECT_EQ(mem[0], 0xa0);
	EXPECT_EQ(mem[3], 0xd3);
	EXPECT_EQ(gdb_rxsz, 0u);

	load("qfThreadInfo");
	EXPECT_EQ(gdb_rx_equal("qs"), 0);
	EXPECT_EQ(gdb_rx_equal("qf"), 1);
	EXPECT_EQ(std::string(gdb_rxp, gdb_rxsz), "ThreadInfo");
}

TEST_F(GdbPort, PunctuationPastTheBufferIsDroppedAndReported)
{
	gdb_tx_begin(0);
	for (int i = 0; i < GDB_BUFSZ; i++)
		gdb_tx_char('a' + i % 26);
	EXPECT_EQ(fake::console, "");
	gdb_tx_char(';');
	EXPECT_EQ(gdb_txp, gdb_txbuf + GDB_BUFSZ);
	EXPECT_NE(fake::console.find("gdb_tx_char: gdb_txbuf over flow!!!\n"), std::string::npos);
	EXPECT_NE(fake::console.find("&gdb_txbuf[399]:"), std::string::npos);
	gdb_tx_hex(0xabcd, 4); // digits stop at the end as well
	EXPECT_EQ(gdb_txp, gdb_txbuf + GDB_BUFSZ);
}

// gdb_trap against fake_kdb's stopped machine. Each packet is followed by
// the acknowledgement of its reply unless it resumes.
struct GdbTrap : GdbPort {
	int saved_securelevel, saved_secureconsole;
	unsigned char target[16];

	void SetUp() override
	{
		GdbPort::SetUp();
		fake_kdb::stop();
		saved_securelevel = securelevel;
		saved_secureconsole = secureconsole;
		for (int i = 0; i < 16; i++)
			target[i] = (unsigned char)(0x40 + i);
	}
	void TearDown() override
	{
		securelevel = saved_securelevel;
		secureconsole = saved_secureconsole;
		fake_kdb::resume();
		GdbPort::TearDown();
	}

	// Runs one stop over the packets, the last of which resumes (or
	// fails); returns gdb_trap's answer, the stop reply first among the
	// replies.
	int run(const std::vector<std::string> &packets, Wire *w, int type = 3)
	{
		port_in = "+";
		for (size_t i = 0; i < packets.size(); i++) {
			port_in += frame(packets[i]);
			if (i + 1 < packets.size() || packets[i] == "D")
				port_in += "+";
		}
		port_pos = 0;
		port_out.clear();
		int r = gdb_trap(type, 0);
		*w = parse(port_out);
		return r;
	}

	std::string addr(const void *p) const
	{
		char buf[32];
		snprintf(buf, sizeof(buf), "%lx", (unsigned long)(uintptr_t)p);
		return buf;
	}
};

std::string le32(uint32_t v)
{
	std::string s;
	for (int i = 0; i < 4; i++)
		s += hex2((v >> (8 * i)) & 0xff);
	return s;
}

TEST_F(GdbTrap, StopReplyAndResume)
{
	fake_kdb::frame.tf_eflags |= PSL_T;
	Wire w;
	EXPECT_EQ(run({"?", "", "vMustReplyEmpty", "qSupported:xmlRegisters=i386", "c"}, &w), 1);
	ASSERT_EQ(w.replies.size(), 5u);
	EXPECT_EQ(w.replies[0], "T058:" + le32(0xc0100000) + ";thread:186a0;");
	EXPECT_EQ(w.replies[1], "S05");
	EXPECT_EQ(w.replies[2], "");
	EXPECT_EQ(w.replies[3], "");
	EXPECT_EQ(w.replies[4], "");
	EXPECT_EQ(w.acks, "+++++");
	EXPECT_EQ(fake_kdb::frame.tf_eflags & PSL_T, 0); // the stop clears it

	// A page fault stops with SIGSEGV, resumed at an address with C.
	EXPECT_EQ(run({"?", "C0b;c0200000"}, &w, 12), 1);
	EXPECT_EQ(w.replies[1], "S0b");
	EXPECT_EQ((uint32_t)fake_kdb::frame.tf_eip, 0xc0200000u);
	EXPECT_EQ((uint32_t)fake_kdb::ctx[0].pcb_eip, 0xc0200000u);

	// s steps: the trace flag goes into the frame.
	EXPECT_EQ(run({"s"}, &w), 1);
	EXPECT_NE(fake_kdb::frame.tf_eflags & PSL_T, 0);
	EXPECT_EQ(run({"S05;c0300000"}, &w), 1);
	EXPECT_NE(fake_kdb::frame.tf_eflags & PSL_T, 0);
	EXPECT_EQ((uint32_t)fake_kdb::frame.tf_eip, 0xc0300000u);
	EXPECT_EQ(run({"c c0100010"}, &w), 1); // not an address: plain resume
	EXPECT_EQ((uint32_t)fake_kdb::frame.tf_eip, 0xc0300000u);

	// D answers OK and hands the next stop to the in-kernel debugger.
	EXPECT_EQ(run({"D"}, &w), 1);
	EXPECT_EQ(w.replies.back(), "OK");
	EXPECT_EQ(fake_kdb::selected, "ddb");

	// A packet that overflows the buffer ends the stop unhandled.
	EXPECT_EQ(run({std::string(399, 'm')}, &w), 0);
	EXPECT_EQ(w.acks, "-");
}

TEST_F(GdbTrap, Registers)
{
	Wire w;
	std::string all_0 = le32(0x11223344) + le32(0x0c) + le32(0x0d) + le32(0x0b000000) +
			    le32(0x05000000) + le32(0x0e000000) + le32(0x051000) +
			    le32(0x0d1000) + le32(0xc0100000) + std::string(5 * 8, 'x');
	std::string all_2 = std::string(3 * 8, 'x') + le32(0x0b000002) + le32(0x05000002) +
			    le32(0x0e000002) + le32(0x051002) + le32(0x0d1002) +
			    le32(0xc0100002) + std::string(5 * 8, 'x');
	run({"g", "G" + std::string(112, '0'), "Hg186a2", "g", "Hg0", "g", "Hg-1", "Hc186a9",
	     "Hgzz", "c"},
	    &w);
	ASSERT_EQ(w.replies.size(), 10u);
	EXPECT_EQ(w.replies[1], all_0);
	EXPECT_EQ(w.replies[2], "E00");
	EXPECT_EQ(w.replies[3], "OK");
	EXPECT_EQ(w.replies[4], all_2);
	EXPECT_EQ(w.replies[5], "OK"); // 0 and -1 leave the selection alone
	EXPECT_EQ(w.replies[6], all_2);
	EXPECT_EQ(w.replies[7], "OK");
	EXPECT_EQ(w.replies[8], "E02");
	EXPECT_EQ(w.replies[9], "E16");
	EXPECT_EQ(fake_kdb::frame.tf_eax, 0x11223344); // G wrote nothing

	// P honours %eip alone, in the thread's context and, for the thread
	// that stopped, the frame.
	fake_kdb::stop();
	run({"P3=01020304", "P8=10002000", "P8=1000", "P=10002000", "c"}, &w);
	EXPECT_EQ(w.replies[1], "OK");
	EXPECT_EQ(w.replies[2], "OK");
	EXPECT_EQ(w.replies[3], "E16");
	EXPECT_EQ(w.replies[4], "E16");
	EXPECT_EQ(fake_kdb::ctx[0].pcb_ebx, 0x0b000000);
	EXPECT_EQ((uint32_t)fake_kdb::frame.tf_eip, 0x00200010u);
	EXPECT_EQ((uint32_t)fake_kdb::ctx[0].pcb_eip, 0x00200010u);

	fake_kdb::stop();
	run({"Hg186a1", "P8=10002000", "c"}, &w);
	EXPECT_EQ((uint32_t)fake_kdb::ctx[1].pcb_eip, 0x00200010u);
	EXPECT_EQ((uint32_t)fake_kdb::frame.tf_eip, 0xc0100000u);
}

TEST_F(GdbTrap, Memory)
{
	Wire w;
	std::string a = addr(target);
	run({"m" + a + ",4", "M" + a + ",2:a1b2", "m" + a + ",3", "M" + a + ",2:a1b2c3",
	     "M" + a + ",2:a1", "M" + a + ",2a1b2", "mzz,4", "m" + a, "M" + a + ",2;ffee", "c"},
	    &w);
	ASSERT_EQ(w.replies.size(), 10u);
	EXPECT_EQ(w.replies[1], "40414243");
	EXPECT_EQ(w.replies[2], "OK");
	EXPECT_EQ(w.replies[3], "a1b242");
	EXPECT_EQ(w.replies[4], "E16"); // wrong payload lengths write nothing
	EXPECT_EQ(w.replies[5], "E16");
	EXPECT_EQ(w.replies[6], "E16");
	EXPECT_EQ(w.replies[7], "E16");
	EXPECT_EQ(w.replies[8], "E16");
	EXPECT_EQ(w.replies[9], "E16"); // no ':' before the payload
	EXPECT_EQ(target[0], 0xa1);
	EXPECT_EQ(target[1], 0xb2);
	EXPECT_EQ(target[2], 0x42);

	// A read larger than the reply buffer answers what fits.
	static unsigned char big[300];
	for (int i = 0; i < 300; i++)
		big[i] = (unsigned char)i;
	run({"m" + addr(big) + ",12c", "c"}, &w);
	ASSERT_EQ(w.replies.size(), 2u);
	ASSERT_EQ(w.replies[1].size(), (size_t)GDB_BUFSZ);
	EXPECT_EQ(w.replies[1].substr(0, 6), "000102");
	EXPECT_EQ(w.replies[1].substr(GDB_BUFSZ - 2), hex2(GDB_BUFSZ / 2 - 1));
	EXPECT_EQ(fake::console.find("over flow"), std::string::npos);
}

// A step at an iret back to user or vm86 mode leaves the trace flag out
// (it would trap in the user program); one that stays in the kernel, and
// any other instruction, is stepped.
TEST_F(GdbTrap, AStepNeverTakesTheTraceFlagOutOfTheKernel)
{
	static const unsigned char iret[] = {0xcf}, nop[] = {0x90};
	// The stopped kernel frame and the stack it continues on: the
	// iret's %eip, %cs and %eflags.
	struct {
		struct trapframe tf;
		uint32_t above[4];
	} stack = {};
	static_assert(offsetof(decltype(stack), above) == offsetof(struct trapframe, tf_ss) + 4);
	const struct {
		const char *what;
		const unsigned char *insn;
		uint32_t cs, eflags;
		bool stepped;
	} rows[] = {
		{"iret to user", iret, 0x1b, 0x202, false},
		{"iret to vm86", iret, 0x1000, 0x20202, false},
		{"iret in the kernel", iret, 0x20, 0x202, true},
		{"nop before an iret to user", nop, 0x1b, 0x202, true},
	};
	struct trapframe *saved = kdb_frame;
	for (const auto &r : rows) {
		for (const char *pkt : {"s", "S05"}) {
			SCOPED_TRACE(std::string(r.what) + " " + pkt);
			stack.tf = fake_kdb::frame;
			stack.tf.tf_cs = 0x20;
			stack.tf.tf_eflags = 0x202;
			stack.tf.tf_eip = (int)(uintptr_t)r.insn;
			stack.tf.tf_ss = (int)r.cs;  // the stack's second word
			stack.above[0] = r.eflags;
			kdb_frame = &stack.tf;
			Wire w;
			EXPECT_EQ(run({pkt}, &w), 1);
			EXPECT_EQ((stack.tf.tf_eflags & PSL_T) != 0, r.stepped);
		}
	}
	// A kernel frame's %eip that cannot be read is stepped as before.
	stack.tf.tf_eip = 0;
	Wire w;
	EXPECT_EQ(run({"s"}, &w), 1);
	EXPECT_NE(stack.tf.tf_eflags & PSL_T, 0);
	kdb_frame = saved;
}

TEST_F(GdbTrap, SecureLevelRefusesWritesAndJumps)
{
	securelevel = 1;
	secureconsole = 0;
	Wire w;
	std::string a = addr(target);
	EXPECT_EQ(run({"M" + a + ",1:ff", "P8=10002000", "cc0200000", "sc0200000",
		       "C05;c0200000", "S05;c0200000", "m" + a + ",1", "c"},
		      &w),
		  1);
	ASSERT_EQ(w.replies.size(), 8u);
	for (int i = 1; i <= 6; i++)
		EXPECT_EQ(w.replies[i], "E01") << i;
	EXPECT_EQ(w.replies[7], "40"); // reading stays
	EXPECT_EQ(target[0], 0x40);
	EXPECT_EQ((uint32_t)fake_kdb::frame.tf_eip, 0xc0100000u);
	EXPECT_EQ(fake_kdb::frame.tf_eflags & PSL_T, 0);

	// With the secure console, or at level 0, they are honoured.
	secureconsole = 1;
	run({"M" + a + ",1:ff", "c"}, &w);
	EXPECT_EQ(w.replies[1], "OK");
	secureconsole = 0;
	securelevel = 0;
	run({"M" + a + ",1:fe", "cc0200000"}, &w);
	EXPECT_EQ(w.replies[1], "OK");
	EXPECT_EQ(target[0], 0xfe);
	EXPECT_EQ((uint32_t)fake_kdb::frame.tf_eip, 0xc0200000u);
}

TEST_F(GdbTrap, Threads)
{
	Wire w;
	run({"qsThreadInfo", "qfThreadInfo", "qsThreadInfo", "qsThreadInfo", "qsThreadInfo",
	     "qsThreadInfo", "qfThreadInfo", "qC", "T186a1", "T186a9", "Tq", "qOffsets", "c"},
	    &w);
	std::vector<std::string> want = {"E06", "m000186a0", "m000186a1", "m000186a2", "l",
					 "E06", "m000186a0", "QC186a0", "OK", "E02", "E16", ""};
	ASSERT_EQ(w.replies.size(), want.size() + 1);
	for (size_t i = 0; i < want.size(); i++)
		EXPECT_EQ(w.replies[i + 1], want[i]) << i;
}

TEST(GdbCpu, SignalOfTheTrapType)
{
	struct {
		int type, sig;
	} cases[] = {{0, 8},  {7, 8},   {1, 5},   {3, 5},   {10, 5}, {3 | 0x100, 5},
		     {4, 16}, {5, 16},  {6, 4},   {9, 11},  {11, 11}, {12, 11},
		     {13, 11}, {14, 11}, {12 | 0x100, 11}, {2, 7}, {18, 7}, {30, 7}};
	for (auto &c : cases)
		EXPECT_EQ(gdb_cpu_signal(c.type, 99), c.sig) << c.type;
}

} // namespace
