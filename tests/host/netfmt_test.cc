// The network tools' argument parsing and text (user/lib/netfmt.c): one
// table of cases per tool, and the statistics tables sysctl and netstat -s
// print checked against the kernel's own structures.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "../../user/include/netfmt.h"
#include "netinet/in_mgroup.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_var.h"
#include "netinet/tcp_var.h"
#include "netinet/udp_var.h"
#include "sys/mbuf.h"

namespace {

// Serves as the line callback of nf_struct_lines and nf_ping_summary. Their last argument comes
// back here as arg and must be a std::string. Adding the newline here lets a test write several
// expected lines as one string. It appends, so a string used for a second run has to be cleared
// first.
void collect(void *arg, const char *line)
{
	auto *s = static_cast<std::string *>(arg);
	*s += line;
	*s += "\n";
}

// Builds an argv for the parsers from pointers into the strings of words. The caller must keep
// words alive and unchanged while the result is in use, since growing the vector or a string could
// leave the pointers dangling.
std::vector<char *> args(std::vector<std::string> &words)
{
	std::vector<char *> v;
	for (auto &w : words)
		v.push_back(w.data());
	// Closes the array as main's argv is closed. Callers pass words.size() as argc, so this entry
	// is not counted.
	v.push_back(nullptr);
	return v;
}

// --- Statistics tables ---------------------------------------------------------

// Sample fields by the compiler's offsets in the kernel's structures.
struct sample {
	const char *st, *field;
	// Both are in bytes, while the tables under test count in 4-byte words.
	size_t offset, size;
};
// One spelling of the field yields both the name to look up and the compiler's offset, so a field
// renamed in the kernel header stops this file from compiling instead of being skipped.
#define SAMPLE(st, f) {#st, #f, offsetof(struct st, f), sizeof(struct st)}
const sample samples[] = {
	SAMPLE(ipstat, ips_total),	    SAMPLE(ipstat, ips_odropped),
	SAMPLE(ipstat, ips_noroute),	    SAMPLE(ipstat, ips_opt),
	SAMPLE(ipstat, ips_ttp),	    SAMPLE(ipstat, ips_rawin),
	SAMPLE(icmpstat, icps_outhist),	    SAMPLE(icmpstat, icps_badcode),
	SAMPLE(icmpstat, icps_inhist),	    SAMPLE(icmpstat, icps_hookdrop),
	SAMPLE(tcpstat, snd_rexmit_pack),   SAMPLE(tcpstat, rcv_mem_drop),
	SAMPLE(tcpstat, listen_drop),	    SAMPLE(tcpstat, sc_recv_cookie),
	SAMPLE(tcpstat, sack_rexmits),	    SAMPLE(tcpstat, out_err85),
	SAMPLE(udpstat, udps_fullsock),	    SAMPLE(udpstat, udps_opackets),
	SAMPLE(udpstat, udps_w11),	    SAMPLE(igmpstat, igps_rcv_queries),
	SAMPLE(igmpstat, igps_snd_reports), SAMPLE(mbstat, m_ether),
	SAMPLE(mbstat, m_numtypes),	    SAMPLE(mbstat, sf_iocnt),
	SAMPLE(mbstat, m_pack_drained),
};

// Checks the tables in two ways. The samples tie chosen names to the compiler's offsets, which
// catches swapped or shifted names. The second loop then shows that the fields of each listed
// table cover its whole size without a gap or an overlap.
TEST(NetfmtStructs, TablesMatchTheKernelStructures)
{
	for (const sample &s : samples) {
		const nf_struct *t = nf_struct_find(s.st);
		// Has to be an ASSERT, because the lines below dereference t.
		ASSERT_NE(t, nullptr) << s.st;
		EXPECT_EQ(t->size, s.size) << s.st;
		const nf_field *f = nullptr;
		for (int i = 0; i < t->nfields; i++)
			if (strcmp(t->fields[i].name, s.field) == 0)
				f = &t->fields[i];
		ASSERT_NE(f, nullptr) << s.st << "." << s.field;
		// A field at byte offset 8 must be listed as word 2.
		EXPECT_EQ(f->word * 4u, s.offset) << s.st << "." << s.field;
	}
	// Every word of each table described once, in order.
	for (const char *name : {"ipstat", "icmpstat", "tcpstat", "udpstat", "igmpstat",
				 "mbstat", "timeval", "clockinfo"}) {
		const nf_struct *t = nf_struct_find(name);
		ASSERT_NE(t, nullptr) << name;
		// The word at which the following field has to start. In timeval, tv_sec is word 0 and
		// tv_usec word 1, so next goes 0, 1, 2 and ends at 2 * 4 = 8 bytes. An array field moves
		// it on by its count.
		uint32_t next = 0;
		for (int i = 0; i < t->nfields; i++) {
			EXPECT_EQ(t->fields[i].word, next) << name << "." << t->fields[i].name;
			next = t->fields[i].word + t->fields[i].count;
		}
		// Catches fields missing at the end of a table, which the check inside the loop cannot
		// see.
		EXPECT_EQ(next * 4, t->size) << name;
	}
	// An unknown name gives null, not an empty table.
	EXPECT_EQ(nf_struct_find("xbpf_d"), nullptr);
}

TEST(NetfmtStructs, Lines)
{
	struct row {
		const char *st;
		std::vector<uint32_t> words;
		// Style 0 prints "name: value" for each word. Style 1 prints a tab, the value and a
		// description, and leaves out words that have none: in the udpstat row the values 4, 9, 10
		// and 12 do not appear.
		int style;
		const char *want;
	} const rows[] = {
		{"timeval", {7, 9}, 0, "tv_sec: 7\ntv_usec: 9\n"},
		{"timeval", {7, 9}, 1, "\t7 seconds\n\t9 microseconds\n"},
		// netstat -s: the unwritten words left out.
		{"udpstat", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 1,
		 "\t1 datagrams received\n\t2 header too short\n\t3 bad checksums\n"
		 "\t5 bad length\n\t6 no socket\n\t7 broadcast or multicast with no socket\n"
		 "\t8 dropped: socket buffer full\n\t11 datagrams sent\n"},
		// Shorter than the table: what is there.
		{"timeval", {7}, 0, "tv_sec: 7\n"},
		// Longer (a newer kernel's): the words past it by number.
		{"timeval", {7, 9, 11}, 0, "tv_sec: 7\ntv_usec: 9\nword 2: 11\n"},
		{"igmpstat", {1, 0, 0, 0, 0, 0, 0, 0, 4}, 0,
		 "igps_rcv_total: 1\nigps_rcv_tooshort: 0\nigps_rcv_badsum: 0\n"
		 "igps_rcv_queries: 0\nigps_rcv_badqueries: 0\nigps_rcv_reports: 0\n"
		 "igps_rcv_badreports: 0\nigps_rcv_ourreports: 0\nigps_snd_reports: 4\n"},
	};
	for (const row &r : rows) {
		std::string got;
		// The length is in bytes, hence the factor 4. It decides how much is printed: {7} passes 4
		// bytes and gives one line, {7, 9, 11} passes 12 and adds "word 2: 11" after timeval's two
		// fields.
		nf_struct_lines(nf_struct_find(r.st), r.words.data(), 4 * r.words.size(), r.style,
				collect, &got);
		EXPECT_EQ(got, r.want) << r.st;
	}
	// An array: its nonzero entries by index, "-" when all are zero.
	std::vector<uint32_t> icmp(97, 0);
	// icps_outhist starts at word 3 and is indexed by ICMP type, so 3 + 8 counts the echo requests
	// sent.
	icmp[3 + 0] = 5;   // echo replies sent
	icmp[3 + 8] = 2;
	std::string got;
	nf_struct_lines(nf_struct_find("icmpstat"), icmp.data(), 4 * icmp.size(), 0, collect, &got);
	// The newlines on both sides make this a match of a whole line, so an extra entry or another
	// prefix would fail it.
	EXPECT_NE(got.find("\nicps_outhist: 0:5 8:2\n"), std::string::npos) << got;
	EXPECT_NE(got.find("\nicps_inhist: -\n"), std::string::npos) << got;
	got.clear();
	nf_struct_lines(nf_struct_find("icmpstat"), icmp.data(), 4 * icmp.size(), 1, collect, &got);
	EXPECT_NE(got.find("\n\tsent, by type: 0:5 8:2\n"), std::string::npos) << got;
	// Every entry of a full array on its line.
	for (int i = 0; i < 41; i++)
		icmp[49 + i] = 0xffffffffu;
	got.clear();
	// The longest line the table can give: 41 entries of ten digits each. Entries 0 to 9 take 13
	// characters and 10 to 40 take 14, so with the 12 of "icps_inhist:" the line has 576. A
	// formatter with a shorter line buffer would lose the end.
	nf_struct_lines(nf_struct_find("icmpstat"), icmp.data(), 4 * icmp.size(), 0, collect, &got);
	size_t at = got.find("icps_inhist:");
	ASSERT_NE(at, std::string::npos);
	std::string line = got.substr(at, got.find('\n', at) - at);
	// Index 40 is the last entry, so finding it with all its digits shows that the line was not
	// cut.
	EXPECT_NE(line.find(" 40:4294967295"), std::string::npos) << line;
}

// --- Small formatters -------------------------------------------------------------

TEST(NetfmtText, Formatters)
{
	char b[160];
	struct {
		uint32_t flags;
		const char *want;
	} const flags[] = {
		{0, "<>"},
		{0x8843, "<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST>"},
		{0x8848, "<LOOPBACK,RUNNING,SIMPLEX,MULTICAST>"},
		{0x1 | 0x4 | 0x20000, "<UP,0x20004>"},
	};
	for (auto &f : flags) {
		// Known bits print as names from the lowest bit up, and the unknown ones are gathered into
		// one hex number at the end: 0x4 and 0x20000 become 0x20004 after UP.
		nf_ifflags(b, sizeof b, f.flags);
		EXPECT_STREQ(b, f.want) << f.flags;
	}
	const uint8_t mac[6] = {0x02, 0, 0, 0, 0x45, 0xa1};
	nf_mac(b, sizeof b, mac, 6);
	EXPECT_STREQ(b, "02:00:00:00:45:a1");
	struct {
		// Microseconds, printed as milliseconds with three zero-padded decimals: 60000001 is 60000
		// ms and 1 us, so "60000.001".
		uint64_t us;
		const char *want;
	} const ms[] = {{0, "0.000"}, {999, "0.999"}, {1234, "1.234"}, {60000001, "60000.001"}};
	for (auto &m : ms) {
		nf_ms(b, sizeof b, m.us);
		EXPECT_STREQ(b, m.want);
	}
	struct {
		// A number without a name still prints, as "kind 17", so a kind the tool does not know
		// stays visible.
		int kind;
		const char *want;
	} const kinds[] = {{0, "discard"}, {2, "unicast"}, {7, "resolve"}, {8, "local"},
				  {21, "flood"}, {17, "kind 17"}};
	for (auto &k : kinds) {
		nf_nh_kind(b, sizeof b, k.kind);
		EXPECT_STREQ(b, k.want);
	}
	struct {
		// States 0 and 10 are the ends of the named range. One past it, and -1 before it, must
		// print as plain numbers and not index outside a name table.
		int st;
		const char *want;
	} const states[] = {{0, "CLOSED"}, {1, "LISTEN"}, {4, "ESTABLISHED"}, {10, "TIME_WAIT"},
			    {11, "11"}, {-1, "-1"}};
	for (auto &s : states) {
		nf_tcp_state(b, sizeof b, s.st);
		EXPECT_STREQ(b, s.want);
	}
}

TEST(NetfmtText, IfconfigLines)
{
	char b[200];
	struct {
		const char *name;
		unsigned index;
		// The mtu part is left out both for 0xffffffff (lo0) and for 0 (qvt0).
		uint32_t flags, mtu;
		const char *want;
	} const devs[] = {
		{"fxp0", 1, 0x8843, 1514, "fxp0: index 1 flags=0x8843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST> mtu 1514"},
		{"lo0", 6, 0x8849, 0xffffffffu, "lo0: index 6 flags=0x8849<UP,LOOPBACK,RUNNING,SIMPLEX,MULTICAST>"},
		{"qvt0", 128, 0, 0, "qvt0: index 128 flags=0x0<>"},
	};
	for (auto &d : devs) {
		nf_if_device(b, sizeof b, d.name, d.index, d.flags, d.mtu);
		EXPECT_STREQ(b, d.want);
	}
	const uint8_t v4[4] = {192, 0, 2, 2}, tnp[4] = {0, 0, 0, 0x11}, v6[16] = {0xfe, 0x80};
	struct {
		// Family 2 prints dotted with its prefix length. The others print their len bytes as raw
		// hex without one, so the 64 of the inet6 row does not show. A family without a name
		// prints its number.
		int af;
		const uint8_t *a;
		int len, plen;
		const char *want;
	} const addrs[] = {
		{2, v4, 4, 24, "inet 192.0.2.2/24"},
		{2, v4, 4, 32, "inet 192.0.2.2/32"},
		{38, tnp, 4, 0, "tnp 0x00000011"},
		{28, v6, 16, 64, "inet6 0xfe800000000000000000000000000000"},
		{77, tnp, 2, 0, "family 77 0x0000"},
	};
	for (auto &a : addrs) {
		nf_if_address(b, sizeof b, a.af, a.a, a.len, a.plen);
		EXPECT_STREQ(b, a.want);
	}
	nf_if_counters(b, sizeof b, "RX", 4, 354);
	EXPECT_STREQ(b, "RX packets 4 bytes 354");
	// 2 to the 40th does not fit in 32 bits, so the counters must stay 64 bits wide down to the
	// printing.
	nf_if_counters(b, sizeof b, "TX", 1ull << 40, 0);
	EXPECT_STREQ(b, "TX packets 1099511627776 bytes 0");
	nf_if_drop(b, sizeof b, "UDP socket buffer full", 7, "net.inet.udp.stats");
	EXPECT_STREQ(b, "UDP socket buffer full     7 (net.inet.udp.stats)");
	EXPECT_STREQ(nf_af_name(2), "inet");
	EXPECT_EQ(nf_af_name(99), nullptr);
}

TEST(NetfmtText, Addresses)
{
	struct {
		const char *text;
		int ok;
		uint8_t a[4];
		// An address without a slash counts as a host, so its length is 32.
		int plen;
	} const rows[] = {
		{"192.0.2.1", 0, {192, 0, 2, 1}, 32},
		{"10.0.0.0/8", 0, {10, 0, 0, 0}, 8},
		{"0.0.0.0/0", 0, {0, 0, 0, 0}, 0},
		{"192.0.2.1/33", -1, {}, 0},
		{"256.0.0.1", -1, {}, 0},
		{"1.2.3", -1, {}, 0},
		{"1.2.3.4.5", -1, {}, 0},
		{"1.2.3.4/", -1, {}, 0},
		{"host.example", -1, {}, 0},
		{"", -1, {}, 0},
	};
	for (auto &r : rows) {
		uint8_t a[4] = {};
		int plen = -1;
		EXPECT_EQ(nf_parse_prefix(r.text, a, &plen), r.ok) << r.text;
		if (r.ok == 0) {
			EXPECT_EQ(memcmp(a, r.a, 4), 0) << r.text;
			EXPECT_EQ(plen, r.plen) << r.text;
		}
	}
}

// --- netstat -r, arp, netstat -a ------------------------------------------------

TEST(NetfmtText, RouteLines)
{
	char head[160], b[160];
	nf_route_head(head, sizeof head);
	// rfind with position 0 can match only at the start, so this tests for a prefix.
	EXPECT_EQ(std::string(head).rfind("Destination", 0), 0u);
	struct {
		nf_route r;
		const char *want;
	} const rows[] = {
		{{{0, 0, 0, 0}, 0, 2, 9, 1, {192, 0, 2, 1}, "fxp0.0", 0, 1},
		 "default            unicast   192.0.2.1       fxp0.0    UG nh 9"},
		{{{192, 0, 2, 0}, 24, 7, 4, 1, {192, 0, 2, 0}, "fxp0.0", 0, 7},
		 "192.0.2.0/24       resolve   192.0.2.0       fxp0.0    I nh 4"},
		{{{192, 0, 2, 2}, 32, 2, 5, 0, {}, nullptr, 0, 7},
		 "192.0.2.2/32       unicast   -               -         IH nh 5"},
		// A configured route through a gateway ARP has not answered yet.
		{{{0, 0, 0, 0}, 0, 6, 518, 1, {192, 0, 2, 1}, "fxp0.0", 0, 1},
		 "default            hold      192.0.2.1       fxp0.0    UG nh 518"},
		{{{192, 0, 2, 1}, 32, 6, 518, 1, {192, 0, 2, 1}, "fxp0.0", 0, 9},
		 "192.0.2.1/32       hold      192.0.2.1       fxp0.0    H nh 518"},
		{{{10, 0, 0, 0}, 8, 0, 1, 0, {}, "", 0, 1},
		 "10.0.0.0/8         discard   -               -         U nh 1"},
	};
	for (auto &r : rows) {
		nf_route_line(b, sizeof b, &r.r);
		EXPECT_STREQ(b, r.want);
	}
}

TEST(NetfmtText, ArpEntries)
{
	// Each line accepted by nf_arp_parse is also printed, which shows the rounding: Expire 3 is
	// 0.3 s and prints as 1 s, 2147483647 prints as 214748365 s, and negative times print as 0 s.
	// Of the 14 link-layer bytes in the first row, the first six are the address shown. A byte
	// count larger than the bytes that follow, as in L2[6]52:54, is refused.
	struct {
		const char *line;
		int ok;
		const char *want;
	} const rows[] = {
		// The dump's times are tenths of a second: 20 minutes is 12000.
		{"Addr 192.0.2.1 Expire 11800 Ref 2 Retry 0 l2 ifl 128 L2[14]52:54:00:12:34:56:02:00:"
		 "00:00:45:01:08:00: 0 0",
		 0, "192.0.2.1 at 52:54:00:12:34:56 on fxp0.0 expires in 1180 s"},
		{"Addr 192.0.2.9 Expire 3 Ref 1 Retry 2 l2 ifl 128 L2[0] 0 0", 0,
		 "192.0.2.9 at (incomplete) on fxp0.0 expires in 1 s"},
		{"Addr 192.0.2.7 Expire -4 Ref 1 Retry 2 l2 ifl 0 L2[0] 0 0", 0,
		 "192.0.2.7 at (incomplete) expires in 0 s"},
		{"QUEUE 0", -1, nullptr},
		{"CURR 5 EXPIRE 3 RETRY 1", -1, nullptr},
		{"Addr 192.0.2 Expire 3 Ref 1 Retry 2 l2 ifl 128 L2[0] 0 0", -1, nullptr},
		{"Addr 192.0.2.1 Expire 3 Ref 1 l2 ifl 128 L2[0] 0 0", -1, nullptr},
		{"Addr 192.0.2.1 Expire 3 Ref 1 Retry 2 l2 ifl 128 L2[6]52:54", -1, nullptr},
		// The dump's numbers are ints: the largest rounds up without
		// overflow, anything longer is not a line of it.
		{"Addr 192.0.2.1 Expire 2147483647 Ref 1 Retry 0 l2 ifl 0 L2[0] 0 0", 0,
		 "192.0.2.1 at (incomplete) expires in 214748365 s"},
		{"Addr 192.0.2.1 Expire 3333333333333333333333333333333333333333333333333333333333331180 "
		 "Ref 2 Retry 0 l2 ifl 12 L2[0] 0 0",
		 -1, nullptr},
		{"Addr 192.0.2.1 Expire 2147483648 Ref 1 Retry 0 l2 ifl 0 L2[0] 0 0", -1, nullptr},
		{"Addr 192.0.2.1 Expire 3 Ref 1 Retry 0 l2 ifl 4294967296 L2[0] 0 0", -1, nullptr},
		{"Addr 192.0.2.1 Expire -2147483648 Ref 1 Retry 0 l2 ifl 0 L2[0] 0 0", 0,
		 "192.0.2.1 at (incomplete) expires in 0 s"},
	};
	for (auto &r : rows) {
		nf_arp e;
		EXPECT_EQ(nf_arp_parse(r.line, &e), r.ok) << r.line;
		if (r.ok != 0)
			continue;
		char b[160];
		// The caller supplies the interface name, here for index 128 alone. With no name and index
		// 0 the "on" part is dropped.
		nf_arp_line(b, sizeof b, &e, e.ifl_index == 128 ? "fxp0.0" : nullptr);
		EXPECT_STREQ(b, r.want);
	}
	// Built by hand to reach cases the dump lines do not: an index without a name, and a permanent
	// entry. The 5 prints as 5 s, so expire in nf_arp is in seconds, not in the dump's tenths.
	nf_arp e = {{10, 0, 0, 1}, 5, 77, 0, {}};
	char b[160];
	nf_arp_line(b, sizeof b, &e, nullptr);
	EXPECT_STREQ(b, "10.0.0.1 at (incomplete) on index 77 expires in 5 s");
	// In nf_arp a time of -1 means permanent. The parser must therefore turn a negative Expire
	// into 0, or an overdue entry such as the -4 above could be shown as permanent.
	e.expire = -1;
	nf_arp_line(b, sizeof b, &e, "fxp0.0");
	EXPECT_STREQ(b, "10.0.0.1 at (incomplete) on fxp0.0 permanent");
}

TEST(NetfmtText, SocketLines)
{
	char b[200];
	struct {
		// A zero address and a zero port each print as "*", so *.7104 is a listener on any
		// address. State -1 leaves the last column empty, and a path replaces both address
		// columns. The trailing spaces are part of the expected text.
		nf_sock s;
		const char *want;
	} const rows[] = {
		{{"tcp", {0, 0, 0, 0}, {0, 0, 0, 0}, 7104, 0, 1, 0, 0, nullptr},
		 "tcp        0      0  *.7104                *.*                   LISTEN"},
		{{"tcp", {192, 0, 2, 2}, {192, 0, 2, 1}, 7104, 43300, 4, 10, 20, nullptr},
		 "tcp       10     20  192.0.2.2.7104        192.0.2.1.43300       ESTABLISHED"},
		{{"udp", {127, 0, 0, 1}, {0, 0, 0, 0}, 53, 0, -1, 0, 0, nullptr},
		 "udp        0      0  127.0.0.1.53          *.*                   "},
		{{"local", {}, {}, 0, 0, -1, 0, 0, "/tmp/s"},
		 "local      0      0  /tmp/s                                      "},
	};
	for (auto &r : rows) {
		nf_sock_line(b, sizeof b, &r.s);
		EXPECT_STREQ(b, r.want);
	}
}

// --- ping ------------------------------------------------------------------------------

TEST(NetfmtPing, Arguments)
{
	struct {
		std::vector<std::string> argv;
		int status;
		long count, interval, size, timeout;
		int quiet;
		const char *err;  // a part of the message
	} const rows[] = {
		{{"ping", "192.0.2.1"}, 0, 0, 1000, 56, 0, 0, nullptr},
		{{"ping", "-c", "3", "-i", "200", "-s", "1000", "-t", "5", "192.0.2.1"}, 0, 3, 200, 1000, 5, 0, nullptr},
		{{"ping", "-c3", "-q", "192.0.2.1"}, 0, 3, 1000, 56, 0, 1, nullptr},
		{{"ping", "-qc", "2", "192.0.2.1"}, 0, 2, 1000, 56, 0, 1, nullptr},
		{{"ping", "-s", "0", "--", "192.0.2.1"}, 0, 0, 1000, 0, 0, 0, nullptr},
		{{"ping"}, 2, 0, 0, 0, 0, 0, "usage: ping"},
		{{"ping", "-x", "192.0.2.1"}, 2, 0, 0, 0, 0, 0, "unknown option -x\nusage: ping"},
		{{"ping", "192.0.2.1", "-c"}, 2, 0, 0, 0, 0, 0, "one host only"},
		{{"ping", "-c"}, 2, 0, 0, 0, 0, 0, "option needs a value: -c"},
		{{"ping", "-c", "0", "192.0.2.1"}, 2, 0, 0, 0, 0, 0, "bad count '0'"},
		{{"ping", "-c", "x", "192.0.2.1"}, 2, 0, 0, 0, 0, 0, "bad count 'x'"},
		{{"ping", "-s", "65508", "192.0.2.1"}, 2, 0, 0, 0, 0, 0, "bad size"},
		{{"ping", "-i", "-5", "192.0.2.1"}, 2, 0, 0, 0, 0, 0, "bad interval"},
		{{"ping", "a", "b"}, 2, 0, 0, 0, 0, 0, "one host only"},
		{{"ping", "router.example"}, 2, 0, 0, 0, 0, 0, "not an IPv4 address"},
	};
	for (auto &r : rows) {
		// A copy, because the rows are const and args() needs writable strings. It must live as
		// long as v, which points into it.
		std::vector<std::string> words = r.argv;
		auto v = args(words);
		nf_ping_opts o;
		// Starts empty so the failure messages below can print it even if the parser wrote
		// nothing.
		char err[256] = "";
		int st = nf_ping_args((int)words.size(), v.data(), &o, err, sizeof err);
		// The bare "ping" row has no words[1], hence the size check.
		std::string line = words.size() > 1 ? words[1] : "";
		EXPECT_EQ(st, r.status) << line << " " << err;
		if (st == 0) {
			EXPECT_EQ(o.count, r.count);
			EXPECT_EQ(o.interval_ms, r.interval);
			EXPECT_EQ(o.size, r.size);
			EXPECT_EQ(o.timeout_s, r.timeout);
			EXPECT_EQ(o.quiet, r.quiet);
			EXPECT_STREQ(o.host, words.back().c_str());
		} else {
			EXPECT_NE(strstr(err, r.err), nullptr) << "message: " << err;
		}
	}
}

TEST(NetfmtPing, SummaryAndStatus)
{
	struct {
		// timed counts the replies that carried a send time and can be below received. The average
		// divides by it: 1500 / 3 = 500 us, printed as 0.500. With timed at 0 the round-trip line
		// is left out.
		long sent, received, timed;
		uint64_t min, sum, max;
		// The exit status is 0 when replies came, 1 when none did and 2 when an error left none.
		// With nothing sent the loss prints as 0%, so the percentage must not divide by zero.
		int error, status;
		const char *want;
	} const rows[] = {
		{3, 3, 3, 400, 1500, 600, 0, 0,
		 "--- 192.0.2.1 ping statistics ---\n"
		 "3 packets transmitted, 3 received, 0% packet loss\n"
		 "round-trip min/avg/max = 0.400/0.500/0.600 ms\n"},
		{4, 1, 1, 1234, 1234, 1234, 0, 0,
		 "--- 192.0.2.1 ping statistics ---\n"
		 "4 packets transmitted, 1 received, 75% packet loss\n"
		 "round-trip min/avg/max = 1.234/1.234/1.234 ms\n"},
		{2, 0, 0, 0, 0, 0, 0, 1,
		 "--- 192.0.2.1 ping statistics ---\n"
		 "2 packets transmitted, 0 received, 100% packet loss\n"},
		// Replies without a send time (data under 8 bytes): no times.
		{2, 2, 0, 0, 0, 0, 0, 0,
		 "--- 192.0.2.1 ping statistics ---\n"
		 "2 packets transmitted, 2 received, 0% packet loss\n"},
		{1, 0, 0, 0, 0, 0, 1, 2,
		 "--- 192.0.2.1 ping statistics ---\n"
		 "1 packets transmitted, 0 received, 100% packet loss\n"},
		{0, 0, 0, 0, 0, 0, 0, 1,
		 "--- 192.0.2.1 ping statistics ---\n"
		 "0 packets transmitted, 0 received, 0% packet loss\n"},
	};
	for (auto &r : rows) {
		std::string got;
		nf_ping_summary("192.0.2.1", r.sent, r.received, r.timed, r.min, r.sum, r.max, collect,
				&got);
		EXPECT_EQ(got, r.want);
		EXPECT_EQ(nf_ping_status(r.sent, r.received, r.error), r.status);
	}
}

// An IPv4 header of protocol 1 from 192.0.2.1 with TTL 64, then body.
std::vector<uint8_t> ip_icmp(std::vector<uint8_t> body, uint8_t vhl = 0x45, uint8_t proto = 1)
{
	// The length and checksum fields stay zero, so the replies below are recognised from the
	// number of bytes passed in. Byte 8 is the TTL, byte 9 the protocol, and the source address
	// starts at byte 12.
	std::vector<uint8_t> p = {vhl, 0, 0, 0, 0, 0, 0, 0, 64, proto, 0, 0, 192, 0, 2, 1, 192, 0, 2, 2};
	// The low four bits of vhl give the header length in words: 0x46 makes 24 bytes, with four
	// zero option bytes. For 0x41 the header claims 4 bytes but the buffer keeps 20, so the parser
	// has to reject the claim itself.
	p.resize((vhl & 0xf) * 4 > 20 ? (vhl & 0xf) * 4 : 20, 0);
	p.insert(p.end(), body.begin(), body.end());
	return p;
}

TEST(NetfmtPing, Replies)
{
	// Eight different bytes, so a swapped or shifted read cannot give the same number.
	const uint64_t t = 0x0102030405060708ull;
	std::vector<uint8_t> stamp(8);
	// The time travels in the host's byte order, as the sender reads back its own stamp. The id
	// and sequence number below are written high byte first.
	memcpy(stamp.data(), &t, 8);
	auto echo = [&](uint8_t type, uint16_t id, uint16_t seq, bool with_time) {
		std::vector<uint8_t> b = {type, 0, 0, 0, (uint8_t)(id >> 8), (uint8_t)id,
					  (uint8_t)(seq >> 8), (uint8_t)seq};
		if (with_time)
			b.insert(b.end(), stamp.begin(), stamp.end());
		return b;
	};
	// An error quoting a request: the quoted IP header, then its echo header.
	auto error = [&](uint8_t type, uint8_t code, uint16_t id, uint16_t seq) {
		std::vector<uint8_t> b = {type, code, 0, 0, 0, 0, 0, 0};
		// The quoted request has type 8 and carries the id and sequence number by which the parser
		// can tell whose error this is.
		auto q = ip_icmp(echo(8, id, seq, false));
		b.insert(b.end(), q.begin(), q.end());
		return b;
	};
	struct {
		const char *what;
		std::vector<uint8_t> pkt;
		// 0 means not ours, 1 a reply and 2 an error about one of our requests.
		int kind;
		uint16_t seq;
		// len counts from the ICMP header on: 8 + 8 = 16 for a reply with a time, also when the IP
		// header has options, and 8 + 20 + 8 = 36 for an error.
		int len, has_time;
		const char *text;
	} const rows[] = {
		{"reply", ip_icmp(echo(0, 0x1234, 7, true)), 1, 7, 16, 1, nullptr},
		{"reply without time", ip_icmp(echo(0, 0x1234, 9, false)), 1, 9, 8, 0, nullptr},
		{"reply with options", ip_icmp(echo(0, 0x1234, 3, true), 0x46), 1, 3, 16, 1, nullptr},
		{"another's reply", ip_icmp(echo(0, 0x4321, 7, true)), 0, 0, 0, 0, nullptr},
		{"a request", ip_icmp(echo(8, 0x1234, 7, true)), 0, 0, 0, 0, nullptr},
		{"not ICMP", ip_icmp(echo(0, 0x1234, 7, true), 0x45, 17), 0, 0, 0, 0, nullptr},
		{"IPv6 version", ip_icmp(echo(0, 0x1234, 7, true), 0x65), 0, 0, 0, 0, nullptr},
		{"header length 4", ip_icmp(echo(0, 0x1234, 7, true), 0x41), 0, 0, 0, 0, nullptr},
		{"unreachable", ip_icmp(error(3, 1, 0x1234, 5)), 2, 5, 36, 0, "Destination host unreachable"},
		{"time exceeded", ip_icmp(error(11, 0, 0x1234, 6)), 2, 6, 36, 0, "Time to live exceeded"},
		{"another's error", ip_icmp(error(3, 3, 0x9999, 5)), 0, 0, 0, 0, nullptr},
		{"unknown type", ip_icmp(error(42, 0, 0x1234, 5)), 0, 0, 0, 0, nullptr},
	};
	for (auto &r : rows) {
		nf_ping_reply got;
		EXPECT_EQ(nf_ping_parse(r.pkt.data(), r.pkt.size(), 0x1234, &got), r.kind) << r.what;
		// For a packet that is not ours the fields of got are not looked at, since nothing here
		// requires the parser to set them.
		if (r.kind == 0)
			continue;
		EXPECT_EQ(got.seq, r.seq) << r.what;
		EXPECT_EQ(got.len, r.len) << r.what;
		EXPECT_EQ(got.has_time, r.has_time) << r.what;
		EXPECT_EQ(memcmp(got.from, "\xc0\x00\x02\x01", 4), 0) << r.what;
		if (r.kind == 1) {
			EXPECT_EQ(got.ttl, 64) << r.what;
			if (r.has_time) {
				EXPECT_EQ(got.sent_us, t) << r.what;
			}
		} else {
			EXPECT_STREQ(got.what, r.text) << r.what;
		}
	}
	// Every cut of a reply and of an error is refused or read within it.
	for (auto pkt : {ip_icmp(echo(0, 0x1234, 7, true)), ip_icmp(error(3, 1, 0x1234, 5))})
		for (size_t n = 0; n < pkt.size(); n++) {
			// Copied into a vector of just n bytes, so a read past the cut leaves the buffer and a
			// memory checker can notice it.
			std::vector<uint8_t> cut(pkt.begin(), pkt.begin() + (long)n);
			nf_ping_reply got;
			int k = nf_ping_parse(cut.data(), cut.size(), 0x1234, &got);
			// A reply needs 20 + 8 = 28 bytes; a longer cut may lose only the time. An error needs
			// all of its 56 bytes, and n stays below that, so no cut may be reported as kind 2.
			EXPECT_TRUE(k == 0 || (k == 1 && n >= 28) || (k == 2 && n == pkt.size())) << n;
		}
}

TEST(NetfmtPing, Checksum)
{
	// The worked example of RFC 1071 (sum 0xddf2, checksum 0x220d).
	const uint8_t rfc[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
	uint16_t c = nf_cksum(rfc, sizeof rfc);
	// Looks at the bytes as they lie in memory: the result must already be in network order on any
	// host, ready to be copied into a packet.
	const uint8_t *cb = (const uint8_t *)&c;
	EXPECT_EQ(cb[0], 0x22);
	EXPECT_EQ(cb[1], 0x0d);
	// An echo request with its checksum in place sums to zero; an odd
	// length pads with a zero byte.
	uint8_t echo[9] = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 0xab};
	// The checksum field must be zero while this runs. The words 0x0800, 0x1234, 0x0001 and the
	// padded 0xab00 add up to 0xc535, so the checksum is 0x3aca. With it in place the sum is
	// 0xffff, whose complement is 0.
	uint16_t s = nf_cksum(echo, sizeof echo);
	memcpy(echo + 2, &s, 2);
	EXPECT_EQ(nf_cksum(echo, sizeof echo), 0);
}

// --- nc ------------------------------------------------------------------------------------

TEST(NetfmtNc, Arguments)
{
	struct {
		// With -l a single argument is the port and the host may be left out; without it both are
		// required. Ports run from 1 to 65535. A count of 0 in the result means -n was not given,
		// and -n 0 itself is refused. -f and -n exclude each other, which is reported before the
		// bad host "h".
		std::vector<std::string> argv;
		int status;
		int listen, udp, timing;
		long count;
		const char *host;
		long port;
		const char *err;
	} const rows[] = {
		{{"nc", "192.0.2.1", "7000"}, 0, 0, 0, 0, 0, "192.0.2.1", 7000, nullptr},
		{{"nc", "-l", "7000"}, 0, 1, 0, 0, 0, nullptr, 7000, nullptr},
		{{"nc", "-lu", "192.0.2.2", "53"}, 0, 1, 1, 0, 0, "192.0.2.2", 53, nullptr},
		{{"nc", "-t", "-n", "1048576", "192.0.2.1", "9"}, 0, 0, 0, 1, 1048576, "192.0.2.1", 9, nullptr},
		{{"nc", "-w", "5", "-o", "/tmp/x", "-l", "9"}, 0, 1, 0, 0, 0, nullptr, 9, nullptr},
		{{"nc", "7000"}, 2, 0, 0, 0, 0, nullptr, 0, "usage: nc"},
		{{"nc", "-l"}, 2, 0, 0, 0, 0, nullptr, 0, "usage: nc"},
		{{"nc", "-z", "h", "1"}, 2, 0, 0, 0, 0, nullptr, 0, "unknown option -z"},
		{{"nc", "192.0.2.1", "0"}, 2, 0, 0, 0, 0, nullptr, 0, "bad port '0'"},
		{{"nc", "192.0.2.1", "65536"}, 2, 0, 0, 0, 0, nullptr, 0, "bad port"},
		{{"nc", "host.example", "80"}, 2, 0, 0, 0, 0, nullptr, 0, "not an IPv4 address"},
		{{"nc", "-f", "/etc/rc", "-n", "5", "h", "1"}, 2, 0, 0, 0, 0, nullptr, 0, "give one"},
		{{"nc", "-n", "0", "192.0.2.1", "1"}, 2, 0, 0, 0, 0, nullptr, 0, "bad byte count"},
		{{"nc", "-w"}, 2, 0, 0, 0, 0, nullptr, 0, "option needs a value: -w"},
		{{"nc", "a", "b", "c"}, 2, 0, 0, 0, 0, nullptr, 0, "usage: nc"},
	};
	for (auto &r : rows) {
		std::vector<std::string> words = r.argv;
		auto v = args(words);
		nf_nc_opts o;
		char err[512] = "";
		int st = nf_nc_args((int)words.size(), v.data(), &o, err, sizeof err);
		EXPECT_EQ(st, r.status) << words.back() << " " << err;
		if (st == 0) {
			EXPECT_EQ(o.listen, r.listen);
			EXPECT_EQ(o.udp, r.udp);
			EXPECT_EQ(o.timing, r.timing);
			EXPECT_EQ(o.count, r.count);
			// The host is null when only a port was given. Mapping null to "" on both sides lets
			// one comparison serve all rows.
			EXPECT_STREQ(o.host ? o.host : "", r.host ? r.host : "");
			EXPECT_EQ(o.port, r.port);
		} else {
			EXPECT_NE(strstr(err, r.err), nullptr) << "message: " << err;
		}
	}
}

TEST(NetfmtNc, RateLine)
{
	struct {
		// The rate is bytes * 1000000 / usec: 1048576 bytes in half a second give 2097152. The
		// product for 67108864 bytes needs more than 32 bits. A time of 0 prints a rate of 0
		// instead of dividing by it.
		uint64_t bytes, usec;
		const char *want;
	} const rows[] = {
		{1048576, 500000, "nc: 1048576 bytes in 0.500000 s, 2097152 bytes/s"},
		{67108864, 12345678, "nc: 67108864 bytes in 12.345678 s, 5435818 bytes/s"},
		{0, 1, "nc: 0 bytes in 0.000001 s, 0 bytes/s"},
		{10, 0, "nc: 10 bytes in 0.000000 s, 0 bytes/s"},
	};
	for (auto &r : rows) {
		char b[128];
		nf_nc_rate_line(b, sizeof b, r.bytes, r.usec);
		EXPECT_STREQ(b, r.want);
	}
}

} // namespace
