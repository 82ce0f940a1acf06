// NMI decoding on the host: the ISA system-control and EISA status ports
// scripted, the writes that re-arm a check and the chipset hook recorded.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_ports.h"
#include "fakes.h"

#include "sys/types.h"
#include "i386/include/pci_ecc.h"

// The decoder itself under a name of its own: the trap tests stand in an
// isa_nmi of their own in this program.
#define isa_nmi nmi_decode
#include "../../sys/i386/isa/nmi.cc"
#undef isa_nmi

namespace {

int ecc_calls;
void ecc_probe() { ecc_calls++; }

std::vector<fake::PortOp> writes()
{
	std::vector<fake::PortOp> w;
	for (const auto &op : fake::ports.log)
		if (op.write)
			w.push_back(op);
	return w;
}

} // namespace

TEST(IsaNmi, DecodesBothPortsAndRearmsTheChecks)
{
	using fake::out;
	static const struct Row {
		uint8_t isa, eisa;
		int result;
		int ecc;
		std::vector<fake::PortOp> writes;
		std::vector<const char *> lines;
		std::vector<const char *> absent;
	} rows[] = {
	    // Nothing set, no EISA behind the port.
	    {0x00, 0xff, 0, 0, {}, {"NMI ISA 0, EISA ff\n"},
	     {"parity", "channel", "EISA watchdog"}},
	    // Memory parity: the chipset is asked, the parity check re-armed
	    // (bit 2 set over the low nibble, then bits 2 and 4-7 clear).
	    {0x80, 0xff, 1, 1, {out(0x61, 0x04), out(0x61, 0x00)},
	     {"NMI ISA 80, EISA ff\n", "RAM parity error, likely hardware failure.\n"},
	     {"channel"}},
	    // I/O channel check, speaker bits kept through the pulse of bit 3.
	    {0x4a, 0xff, 1, 0, {out(0x61, 0x0a), out(0x61, 0x02)},
	     {"I/O channel check, likely hardware failure.\n"}, {"parity"}},
	    // Both at once: two pulses, each from the port as first read.
	    {0xc3, 0xff, 1, 1, {out(0x61, 0x07), out(0x61, 0x03), out(0x61, 0x0b),
				out(0x61, 0x03)},
	     {"RAM parity error", "I/O channel check"}, {}},
	    // An EISA port with its three error bits.
	    {0x00, 0xe0, 1, 0, {},
	     {"EISA watchdog timer expired, likely hardware failure.\n",
	      "EISA bus timeout, likely hardware failure.\n", "EISA I/O port status error.\n"},
	     {"parity"}},
	    {0x00, 0x20, 1, 0, {}, {"EISA I/O port status error.\n"}, {"EISA watchdog", "timeout"}},
	    // EISA present, nothing wrong.
	    {0x00, 0x00, 0, 0, {}, {"NMI ISA 0, EISA 0\n"}, {"EISA watchdog", "timeout", "status"}},
	};
	void (*saved)(void) = ecc_mbe_check;
	for (const Row &r : rows) {
		SCOPED_TRACE(testing::Message() << std::hex << "isa 0x" << (int)r.isa
						<< " eisa 0x" << (int)r.eisa);
		fake::ports.clear();
		fake::console.clear();
		fake::ports.script[0x61] = {r.isa};
		fake::ports.script[0x461] = {r.eisa};
		ecc_calls = 0;
		ecc_mbe_check = ecc_probe;
		EXPECT_EQ(nmi_decode(0), r.result);
		EXPECT_EQ(ecc_calls, r.ecc);
		EXPECT_EQ(writes(), r.writes);
		for (const char *l : r.lines)
			EXPECT_NE(fake::console.find(l), std::string::npos) << l << fake::console;
		for (const char *l : r.absent)
			EXPECT_EQ(fake::console.find(l), std::string::npos) << l << fake::console;
	}
	// Without a chipset checker the parity NMI is still reported.
	fake::ports.clear();
	fake::ports.script[0x61] = {0x80};
	fake::ports.script[0x461] = {0xff};
	ecc_mbe_check = nullptr;
	EXPECT_EQ(nmi_decode(0), 1);
	ecc_mbe_check = saved;
	fake::ports.clear();
}
