// IPv4's nodes from user space: the statistics block decoded as 48
// counters, the fixed numbers under net.inet.ip, the header defaults and
// option switches, the identifier period's
// limits, the IP input queue's limit and drop count, netisr's "ip" record,
// TCP and raw sockets refused while their protocols are absent, ICMP's
// counters and settings, reassembly's limits, and the output and
// forwarding switches with the local-traffic DSCP.

#include <stdint.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

static uint32_t u32(const unsigned char *p)
{
	return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static int get_int(const char *name)
{
	int v = -1;
	size_t len = sizeof v;
	CHECK_OK(sysctlbyname(name, &v, &len, NULL, 0));
	CHECK_EQ(len, sizeof v);
	return v;
}

static int set_int(const char *name, int v)
{
	return sysctlbyname(name, NULL, NULL, &v, sizeof v);
}

static void case_stats(void)
{
	uint32_t words[48 + 4];
	size_t len = sizeof words;
	CHECK_OK(sysctlbyname("net.inet.ip.stats", words, &len, NULL, 0));
	CHECK_EQ(len, 48 * 4);
	// The same block by number: net 4, inet 2, ip 0, stats 15.
	uint32_t again[48];
	int mib[4] = {4, 2, 0, 15};
	len = sizeof again;
	CHECK_OK(sysctl(mib, 4, again, &len, NULL, 0));
	CHECK_EQ(len, 48 * 4);
	// Counters only grow between two reads.
	for (int i = 0; i < 48; i++)
		CHECKF(again[i] >= words[i], "counter %d", i);
	CHECK(sysctlbyname("net.inet.ip.stats", NULL, NULL, words, 48 * 4) != 0);
}

static void case_fixed_numbers(void)
{
	static const struct {
		const char *name;
		int nbr;
	} rows[] = {
	    {"net.inet.ip.net_Q_maxlen", 8},      {"net.inet.ip.net_Q_drops", 9},
	    {"net.inet.ip.option_Q_maxlen", 10},  {"net.inet.ip.option_Q_drops", 11},
	    {"net.inet.ip.icmp_Q_maxlen", 12},    {"net.inet.ip.icmp_Q_drops", 13},
	    {"net.inet.ip.stats", 15},            {"net.inet.ip.mismatch_Q_maxlen", 20},
	    {"net.inet.ip.mismatch_Q_drops", 21}, {"net.inet.ip.mismatch_rate", 22},
	    {"net.inet.ip.splfwd_Q_maxlen", 25},  {"net.inet.ip.splfwd_Q_drops", 26},
	    {"net.inet.ip.net_Q_rate", 27},
	    {"net.inet.ip.forwarding", 1},        {"net.inet.ip.redirect", 2},
	    {"net.inet.ip.ttl", 3},               {"net.inet.ip.sourceroute", 7},
	    {"net.inet.ip.fragment_option_length", 14},
	    {"net.inet.ip.mcast_ttl", 16},        {"net.inet.ip.tos", 17},
	    {"net.inet.ip.system_default_address", 18},
	    {"net.inet.ip.accept_sourceroute", 19},
	    {"net.inet.ip.noneighborlearn", 28},
	};
	for (unsigned i = 0; i < T_COUNT(rows); i++) {
		int mib[8];
		size_t n = 8;
		CHECK_OK(sysctlnametomib(rows[i].name, mib, &n));
		CHECK_EQ(n, 4);
		CHECK_EQ(mib[0], 4);
		CHECK_EQ(mib[1], 2);
		CHECK_EQ(mib[2], 0);
		CHECKF(mib[3] == rows[i].nbr, "%s is %d", rows[i].name, mib[3]);
	}
	CHECK_EQ(get_int("net.inet.ip.option_Q_maxlen"), 200000);
	CHECK_EQ(get_int("net.inet.ip.mismatch_Q_maxlen"), 200000);
	CHECK_EQ(get_int("net.inet.ip.splfwd_Q_maxlen"), 1000000);
	CHECK_EQ(get_int("net.inet.ip.icmp_Q_maxlen"), 50000);
	CHECK_EQ(get_int("net.inet.ip.net_Q_rate"), 500);
	CHECK_EQ(get_int("net.inet.ip.option_rate"), 10000);
	CHECK_EQ(get_int("net.inet.ip.mismatch_rate"), 10);
	CHECK(set_int("net.inet.ip.option_Q_drops", 0) != 0);
}

static void case_random_id_period(void)
{
	CHECK_EQ(get_int("net.inet.ip.random_id_period"), 8192);
	CHECK_ERR(set_int("net.inet.ip.random_id_period", 511), EINVAL);
	CHECK_ERR(set_int("net.inet.ip.random_id_period", 32769), EINVAL);
	CHECK_EQ(get_int("net.inet.ip.random_id_period"), 8192);
	CHECK_OK(set_int("net.inet.ip.random_id_period", 512));
	CHECK_EQ(get_int("net.inet.ip.random_id_period"), 512);
	CHECK_EQ(get_int("net.inet.ip.random_id_total"), 0);
	CHECK_EQ(get_int("net.inet.ip.random_id_collisions"), 0);
	CHECK_OK(set_int("net.inet.ip.random_id_period", 32768));
	CHECK_OK(set_int("net.inet.ip.random_id_period", 8192));
	CHECK_EQ(get_int("net.inet.ip.random_id"), 0);
}

static void case_input_queue(void)
{
	CHECK_EQ(get_int("net.inet.ip.net_Q_maxlen"), 1000);
	CHECK_ERR(set_int("net.inet.ip.net_Q_maxlen", 0), EINVAL);
	CHECK_ERR(set_int("net.inet.ip.net_Q_maxlen", -3), EINVAL);
	CHECK_OK(set_int("net.inet.ip.net_Q_maxlen", 1200));
	CHECK_EQ(get_int("net.inet.ip.net_Q_maxlen"), 1200);
	CHECK_OK(set_int("net.inet.ip.net_Q_maxlen", 1000));
	int drops = get_int("net.inet.ip.net_Q_drops");
	CHECK_ERR(set_int("net.inet.ip.net_Q_drops", 5), EINVAL);
	CHECK_EQ(get_int("net.inet.ip.net_Q_drops"), drops);
	CHECK_OK(set_int("net.inet.ip.net_Q_drops", 0));
	CHECK_EQ(get_int("net.inet.ip.net_Q_drops"), 0);
}

static void case_netisr_record(void)
{
	static unsigned char buf[80 * 32];
	size_t len = sizeof buf;
	CHECK_OK(sysctlbyname("net.isr.proto", buf, &len, NULL, 0));
	int found = 0;
	for (size_t off = 0; off + 80 <= len; off += 80) {
		const unsigned char *r = buf + off;
		if (u32(r + 36) != 2)
			continue;
		found++;
		CHECK_STREQ((const char *)r + 4, "ip");
		CHECK_EQ(u32(r + 40), 1000);
	}
	CHECK_EQ(found, 1);
}

// The header defaults sockets start from take a byte each; the option
// switches are plain integers with their defaults.
static void case_header_defaults(void)
{
	static const struct {
		const char *name;
		int dflt;
	} bytes[] = {
	    {"net.inet.ip.ttl", 64},
	    {"net.inet.ip.mcast_ttl", 1},
	    {"net.inet.ip.tos", 0},
	};
	for (unsigned i = 0; i < T_COUNT(bytes); i++) {
		const char *n = bytes[i].name;
		CHECKF(get_int(n) == bytes[i].dflt, "%s is %d", n, get_int(n));
		CHECK_ERR(set_int(n, 256), EINVAL);
		CHECK_ERR(set_int(n, -1), EINVAL);
		CHECK_OK(set_int(n, 255));
		CHECK_EQ(get_int(n), 255);
		CHECK_OK(set_int(n, 0));
		CHECK_EQ(get_int(n), 0);
		CHECK_OK(set_int(n, bytes[i].dflt));
	}
	static const struct {
		const char *name;
		int dflt;
	} knobs[] = {
	    {"net.inet.ip.sourceroute", 0},     {"net.inet.ip.accept_sourceroute", 0},
	    {"net.inet.ip.process_options", 1}, {"net.inet.ip.ip_rr", 1},
	    {"net.inet.ip.ip_ts", 1},           {"net.inet.ip.noneighborlearn", 0},
	    {"net.inet.ip.fragment_option_length", 0},
	};
	for (unsigned i = 0; i < T_COUNT(knobs); i++) {
		const char *n = knobs[i].name;
		CHECKF(get_int(n) == knobs[i].dflt, "%s is %d", n, get_int(n));
		CHECK_OK(set_int(n, 1 - knobs[i].dflt));
		CHECK_EQ(get_int(n), 1 - knobs[i].dflt);
		CHECK_OK(set_int(n, knobs[i].dflt));
	}
}

// Raw IP sockets exist (rawip.c) but not for everyone: an ordinary user
// is refused, and so is a protocol number past a byte; a type the domain
// has no entry for is refused outright.
static void case_sockets_refused(void)
{
	int s = socket(AF_INET, SOCK_RAW, 0);
	CHECKF(s >= 0, "root raw socket errno %d", errno);
	close(s);
	CHECK(socket(AF_INET, SOCK_RAW, 256) < 0 && errno == EPROTONOSUPPORT);
	CHECK(socket(AF_INET, SOCK_SEQPACKET, 0) < 0);
	pid_t pid = fork();
	T_REQUIRE(pid >= 0);
	if (pid == 0) {
		if (setuid(5) != 0)
			_exit(90);
		_exit(socket(AF_INET, SOCK_RAW, 0) < 0 && errno == EPERM ? 0 : 91);
	}
	int st = 0;
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "user raw socket: status %#x", st);
}

// TCP's counters: one 384-byte block that a write replaces whole. Word 5
// is a place nothing counts; 91 (rcv_bcast_drop) is at byte 364.
static void case_tcp_stats(void)
{
	uint32_t words[96 + 4], set[96], back[96];
	size_t len = sizeof words;
	CHECK_OK(sysctlbyname("net.inet.tcp.stats", words, &len, NULL, 0));
	CHECK_EQ(len, 384);
	CHECK_EQ(words[5], 0);
	memcpy(set, words, sizeof set);
	set[5] = 0x5a5a5a5a;
	set[91] = 0x40000000;
	CHECK_OK(sysctlbyname("net.inet.tcp.stats", NULL, NULL, set, sizeof set));
	len = sizeof back;
	CHECK_OK(sysctlbyname("net.inet.tcp.stats", back, &len, NULL, 0));
	CHECK_EQ(len, 384);
	CHECK_EQ(back[5], 0x5a5a5a5a);
	CHECKF(back[91] >= 0x40000000 && back[91] - 0x40000000 < 0x1000, "byte 364: %#x",
	       back[91]);
	// Put the counts back for whoever reads them next.
	CHECK_OK(sysctlbyname("net.inet.tcp.stats", NULL, NULL, words, sizeof set));
	len = sizeof back;
	CHECK_OK(sysctlbyname("net.inet.tcp.stats", back, &len, NULL, 0));
	CHECK_EQ(back[5], 0);
}

// ICMP's nodes: the 97-counter block by name and by number, the fixed
// numbers of the settings, a zero depth or rate restored to its default.
static void case_icmp_nodes(void)
{
	uint32_t words[97 + 4], again[97];
	size_t len = sizeof words;
	CHECK_OK(sysctlbyname("net.inet.icmp.stats", words, &len, NULL, 0));
	CHECK_EQ(len, 97 * 4);
	int mib[4] = {4, 2, 1, 2};
	len = sizeof again;
	CHECK_OK(sysctl(mib, 4, again, &len, NULL, 0));
	CHECK_EQ(len, 97 * 4);
	for (int i = 0; i < 97; i++)
		CHECKF(again[i] >= words[i], "counter %d", i);
	CHECK(sysctlbyname("net.inet.icmp.stats", NULL, NULL, words, 97 * 4) != 0);
	static const struct {
		const char *name;
		int nbr, dflt;
	} rows[] = {{"net.inet.icmp.maskrepl", 1, 0},
		    {"net.inet.icmp.bucketsize", 4, 5},
		    {"net.inet.icmp.tokenrate", 5, 1000}};
	for (unsigned i = 0; i < T_COUNT(rows); i++) {
		int by_name = get_int(rows[i].name), v = -1;
		CHECKF(by_name == rows[i].dflt, "%s = %d", rows[i].name, by_name);
		mib[3] = rows[i].nbr;
		len = sizeof v;
		CHECK_OK(sysctl(mib, 4, &v, &len, NULL, 0));
		CHECKF(v == by_name, "%s by number: %d", rows[i].name, v);
	}
	CHECK_EQ(get_int("net.inet.icmp.bmcastecho"), 1);
	CHECK_EQ(get_int("net.inet.icmp.drop_redirect"), 0);
	CHECK_EQ(get_int("net.inet.icmp.log_redirect"), 0);
	CHECK_OK(set_int("net.inet.icmp.bucketsize", 0));
	CHECK_EQ(get_int("net.inet.icmp.bucketsize"), 5);
	CHECK_OK(set_int("net.inet.icmp.tokenrate", 0));
	CHECK_EQ(get_int("net.inet.icmp.tokenrate"), 1000);
	CHECK_OK(set_int("net.inet.icmp.tokenrate", 2000));
	CHECK_EQ(get_int("net.inet.icmp.tokenrate"), 2000);
	CHECK_OK(set_int("net.inet.icmp.tokenrate", 1000));
}

// Reassembly's nodes: limits refused outside their ranges, the count of
// queues read-only.
static void case_reass_nodes(void)
{
	int max = get_int("net.inet.ip.maxfragpackets");
	CHECK(max > 0);
	CHECK_EQ(get_int("net.inet.ip.maxfragsperpacket"), 16);
	CHECK(get_int("net.inet.ip.fragpackets") >= 0);
	CHECK(set_int("net.inet.ip.maxfragpackets", -2) != 0);
	CHECK_EQ(errno, EINVAL);
	CHECK_OK(set_int("net.inet.ip.maxfragpackets", -1));
	CHECK_EQ(get_int("net.inet.ip.maxfragpackets"), -1);
	CHECK_OK(set_int("net.inet.ip.maxfragpackets", max));
	CHECK(set_int("net.inet.ip.maxfragsperpacket", 256) != 0);
	CHECK_EQ(errno, EINVAL);
	CHECK_OK(set_int("net.inet.ip.maxfragsperpacket", 255));
	CHECK_OK(set_int("net.inet.ip.maxfragsperpacket", 16));
	CHECK(set_int("net.inet.ip.fragpackets", 1) != 0);
}

// The output and forwarding nodes: forwarding and redirects switch and
// read back; the local-traffic DSCP takes 6 bits and refuses more.
static void case_output_nodes(void)
{
	static const char *const sw[] = {"net.inet.ip.forwarding", "net.inet.ip.redirect"};
	for (unsigned i = 0; i < T_COUNT(sw); i++) {
		CHECKF(get_int(sw[i]) == 1, "%s is %d", sw[i], get_int(sw[i]));
		CHECK_OK(set_int(sw[i], 0));
		CHECK_EQ(get_int(sw[i]), 0);
		CHECK_OK(set_int(sw[i], 1));
		CHECK_EQ(get_int(sw[i]), 1);
	}
	CHECK_EQ(get_int("net.cos.lt_dscp"), 0);
	CHECK_OK(set_int("net.cos.lt_dscp", 46));
	CHECK_EQ(get_int("net.cos.lt_dscp"), 46);
	CHECK_ERR(set_int("net.cos.lt_dscp", 64), EINVAL);
	CHECK_EQ(get_int("net.cos.lt_dscp"), 46);
	CHECK_OK(set_int("net.cos.lt_dscp", 0));
	int st = get_int("net.cos.lt_feature_status");
	CHECK_OK(set_int("net.cos.lt_feature_status", st | 1));
	CHECK_EQ(get_int("net.cos.lt_feature_status"), st | 1);
	CHECK_OK(set_int("net.cos.lt_feature_status", st));
}

static const struct t_case cases[] = {
    {"output_nodes", case_output_nodes},
    {"icmp_nodes", case_icmp_nodes},
    {"reass_nodes", case_reass_nodes},
    {"stats", case_stats},
    {"fixed_numbers", case_fixed_numbers},
    {"random_id_period", case_random_id_period},
    {"input_queue", case_input_queue},
    {"netisr_record", case_netisr_record},
    {"header_defaults", case_header_defaults},
    {"sockets_refused", case_sockets_refused},
    {"tcp_stats", case_tcp_stats},
};

int main(int argc, char **argv) { return t_main(argc, argv, cases, T_COUNT(cases)); }
