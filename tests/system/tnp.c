// The TNP and mastership nodes from user space on a system without a TNP
// family: the neighbour views at their fixed sizes and empty, the bitmaps,
// the writable knobs (and their restoration), the alive interval's 0
// meaning the default, and the read-only nodes refusing writes. Then TNP
// sockets: fresh ports, the bind and send refusals, privilege for raw and
// RDP sockets, the RDP option table and the replication hand-over; the
// internal routing address nodes.

#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

static int all_zero(const unsigned char *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (p[i] != 0)
			return 0;
	return 1;
}

static void case_views(void)
{
	static unsigned char buf[2048];
	size_t len = sizeof buf;
	CHECK_OK(sysctlbyname("net.tnp.neighbors", buf, &len, NULL, 0));
	CHECK_EQ(len, 640);
	CHECK(all_zero(buf, len));
	len = sizeof buf;
	CHECK_OK(sysctlbyname("net.tnp.active_neighbor_table", buf, &len, NULL, 0));
	CHECK_EQ(len, 1280);
	CHECK(all_zero(buf, len));
	len = sizeof buf;
	CHECK_OK(sysctlbyname("net.tnp.backup_neighbor_table", buf, &len, NULL, 0));
	CHECK_EQ(len, 1280);
	len = sizeof buf;
	CHECK_OK(sysctlbyname("net.tnp.psd_re_presence_bitmap", buf, &len, NULL, 0));
	CHECK_EQ(len, 8);
	uint32_t w = 1;
	size_t wl = sizeof w;
	CHECK_OK(sysctlbyname("net.tnp.re_presence_bitmap", &w, &wl, NULL, 0));
	CHECK_EQ(w, 0);
	CHECK_ERR(sysctlbyname("net.tnp.re_presence_bitmap", NULL, NULL, &w, sizeof w), EPERM);
	// The node and its TTP child sit at fixed numbers under net.
	int mib[4];
	size_t n = 4;
	CHECK_OK(sysctlnametomib("net.tnp.ttp", mib, &n));
	CHECK_EQ(n, 3);
	CHECK_EQ(mib[0], 4);     // net
	CHECK_EQ(mib[1], 38);
	CHECK_EQ(mib[2], 5);
}

static void case_addresses(void)
{
	uint32_t a = 7;
	size_t al = sizeof a;
	CHECK_OK(sysctlbyname("net.tnp.tnp_local_addr", &a, &al, NULL, 0));
	CHECK_EQ(a, 0);
	CHECK_ERR(sysctlbyname("net.tnp.tnp_local_addr", NULL, NULL, &a, sizeof a), EPERM);
	al = sizeof a;
	CHECK_OK(sysctlbyname("net.tnp.tnp_vc_local_addr", &a, &al, NULL, 0));
	CHECK_EQ(a, 0);
	int v = 5;
	size_t vl = sizeof v;
	CHECK_OK(sysctlbyname("net.tnp.vc_global_tnp_enabled", &v, &vl, NULL, 0));
	CHECK(v == 0 || v == 1);
	CHECK_ERR(sysctlbyname("net.tnp.vc_global_tnp_enabled", NULL, NULL, &v, sizeof v), EINVAL);
	uint32_t cid, n = 3;
	size_t cl = sizeof cid;
	CHECK_OK(sysctlbyname("net.tnp.tnp_chassis_id", &cid, &cl, NULL, 0));
	CHECK_OK(sysctlbyname("net.tnp.tnp_chassis_id", NULL, NULL, &n, sizeof n));
	uint32_t back = 0;
	cl = sizeof back;
	CHECK_OK(sysctlbyname("net.tnp.tnp_chassis_id", &back, &cl, NULL, 0));
	CHECK_EQ(back, 3);
	CHECK_OK(sysctlbyname("net.tnp.tnp_chassis_id", NULL, NULL, &cid, sizeof cid));
}

static void case_knobs(void)
{
	const char *names[] = {"net.tnp.tnp_max_intr_pkts", "net.tnp.tnp_disable_hello",
			       "net.tnp.debug_mode", "debug.disable_iri_tnp_arp_master"};
	const int defaults[] = {50, 0, 0, 1};
	for (int i = 0; i < 4; i++) {
		int v = -1, n = 7;
		size_t vl = sizeof v;
		CHECK_OK(sysctlbyname(names[i], &v, &vl, NULL, 0));
		CHECK_EQ(v, defaults[i]);
		CHECK_OK(sysctlbyname(names[i], NULL, NULL, &n, sizeof n));
		vl = sizeof v;
		CHECK_OK(sysctlbyname(names[i], &v, &vl, NULL, 0));
		CHECK_EQ(v, 7);
		CHECK_OK(sysctlbyname(names[i], NULL, NULL, &defaults[i], sizeof defaults[i]));
	}
}

static void case_alive_interval(void)
{
	int v = 0, n;
	size_t vl = sizeof v;
	CHECK_OK(sysctlbyname("hw.re.master_alive_interval", &v, &vl, NULL, 0));
	CHECK_EQ(v, 21);
	n = 25;
	CHECK_OK(sysctlbyname("hw.re.master_alive_interval", NULL, NULL, &n, sizeof n));
	CHECK_OK(sysctlbyname("hw.re.master_alive_interval", &v, &vl, NULL, 0));
	CHECK_EQ(v, 25);
	n = 0;   // 0 is the default, 21
	CHECK_OK(sysctlbyname("hw.re.master_alive_interval", NULL, NULL, &n, sizeof n));
	CHECK_OK(sysctlbyname("hw.re.master_alive_interval", &v, &vl, NULL, 0));
	CHECK_EQ(v, 21);
}

static void case_mastership_read(void)
{
	int v = 9;
	size_t vl = sizeof v;
	CHECK_OK(sysctlbyname("hw.re.mastership", &v, &vl, NULL, 0));
	CHECK(v >= -1 && v <= 2);
	char ts[64];
	size_t tl = sizeof ts;
	CHECK_OK(sysctlbyname("hw.re.mtoggle_timestamp", ts, &tl, NULL, 0));
	CHECK(tl <= 26);
}

#define AF_TNP 38
#define SO_REUSE_PORT_OPT 0x200

struct stnp {
	uint8_t len, family;
	uint16_t port;     // network order
	uint32_t addr;     // host order
};

static uint16_t be16(uint16_t v) { return (uint16_t)(v >> 8 | v << 8); }

static struct stnp tnp_at(uint32_t addr, uint16_t port)
{
	struct stnp a = {8, AF_TNP, be16(port), addr};
	return a;
}

static int tsock(int type, int proto)
{
	int s = socket(AF_TNP, type, proto);
	CHECKF(s >= 0, "socket errno %d", errno);
	return s;
}

static int tbind(int s, uint32_t addr, uint16_t port)
{
	struct stnp a = tnp_at(addr, port);
	return bind(s, (const struct sockaddr *)&a, sizeof a) == 0 ? 0 : errno;
}

static int port_of(int s)
{
	struct stnp a = {0, 0, 0, 0};
	socklen_t len = sizeof a;
	CHECK_OK(getsockname(s, (struct sockaddr *)&a, &len));
	CHECK_EQ(len, 8);
	CHECK_EQ(a.family, AF_TNP);
	return be16(a.port);
}

static void case_udp_ports(void)
{
	int a = tsock(SOCK_DGRAM, 0), b = tsock(SOCK_DGRAM, 0);
	CHECK_OK(tbind(a, 0, 0));
	CHECK_OK(tbind(b, 0, 0));
	CHECK_EQ(port_of(a), 1024);
	CHECK_EQ(port_of(b), 1025);
	int c = tsock(SOCK_DGRAM, 0), d = tsock(SOCK_DGRAM, 0);
	CHECK_EQ(tbind(c, 77, 0), EADDRNOTAVAIL);   // not one of ours
	CHECK_EQ(tbind(c, 0, 1024), EADDRNOTAVAIL); // in use
	int one = 1;
	CHECK_OK(setsockopt(d, SOL_SOCKET, SO_REUSE_PORT_OPT, &one, sizeof one));
	CHECK_OK(tbind(d, 0, 1024));
	close(a);
	close(b);
	close(c);
	close(d);
	unsigned long v = 0;
	size_t vl = sizeof v;
	CHECK_OK(sysctlbyname("net.tnp.sendspace", &v, &vl, NULL, 0));
	CHECK_EQ(v, 65536);
	vl = sizeof v;
	CHECK_OK(sysctlbyname("net.tnp.recvspace", &v, &vl, NULL, 0));
	CHECK_EQ(v, 65536);
}

static void case_udp_send(void)
{
	int s = tsock(SOCK_DGRAM, 0);
	struct stnp to = tnp_at(5, 7000);
	// No neighbour 5 on this system: the packet has nowhere to go.
	CHECK_EQ(sendto(s, "x", 1, 0, (const struct sockaddr *)&to, sizeof to), -1);
	CHECK_EQ(errno, EHOSTUNREACH);
	CHECK_OK(connect(s, (const struct sockaddr *)&to, sizeof to));
	CHECK_EQ(sendto(s, "x", 1, 0, (const struct sockaddr *)&to, sizeof to), -1);
	CHECK_EQ(errno, EISCONN);
	struct stnp peer = {0, 0, 0, 0};
	socklen_t pl = sizeof peer;
	CHECK_OK(getpeername(s, (struct sockaddr *)&peer, &pl));
	CHECK_EQ(peer.addr, 5);
	CHECK_EQ(be16(peer.port), 7000);
	close(s);
}

// What an unprivileged user may not open or take.
static int user_tries(void)
{
	int r = socket(AF_TNP, SOCK_RAW, 2);
	if (r >= 0 || errno != EPERM)
		return 10;
	r = socket(AF_TNP, SOCK_SEQPACKET, 3);
	if (r >= 0 || errno != EACCES)
		return 11;
	int u = socket(AF_TNP, SOCK_DGRAM, 0);
	return u >= 0 ? 0 : 12;
}

static void case_privilege(void)
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(setuid(1000) == 0 ? user_tries() : 2);
	int st = 0;
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "child status %#x", st);
	int r = tsock(SOCK_RAW, 2);
	CHECK_EQ(tbind(r, 0, 5), EINVAL);
	close(r);
}

static int opt_set(int s, int name, int v)
{
	return setsockopt(s, 3, name, &v, sizeof v) == 0 ? 0 : errno;
}

static int opt_get(int s, int name)
{
	int v = -1;
	u_int vl = sizeof v;
	CHECK_OK(getsockopt(s, 3, name, &v, &vl));
	return v;
}

static void case_rdp_options(void)
{
	int s = tsock(SOCK_SEQPACKET, 3);
	static const struct {
		int name, value, error, got;
	} rows[] = {
	    {2, 150, EINVAL, 0},   {2, 300, 0, 300},       {2, 1000, 0, 1000},
	    {3, 5000, 0, 5000},    {3, 50, EINVAL, 5000},  {4, 65536, EINVAL, 0},
	    {4, 32, 0, 32},        {9, 1, ENOPROTOOPT, -1},
	};
	for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
		CHECKF(opt_set(s, rows[i].name, rows[i].value) == rows[i].error, "row %u", i);
		if (rows[i].got >= 0)
			CHECKF(opt_get(s, rows[i].name) == rows[i].got, "row %u", i);
	}
	CHECK_OK(listen(s, 5));
	CHECK(port_of(s) >= 1024);
	CHECK_EQ(opt_set(s, 4, 8), 0);        // still allowed in Listen
	close(s);
}

static int user_replication(int s)
{
	int one = 1;
	return setsockopt(s, 3, 1, &one, sizeof one) == 0 ? 100 : errno;
}

static void case_rdp_replication(void)
{
	int a = tsock(SOCK_SEQPACKET, 3), b = tsock(SOCK_SEQPACKET, 3);
	pid_t pid = fork();
	if (pid == 0)
		_exit(setuid(1000) == 0 ? user_replication(a) : 2);
	int st = 0;
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == EPERM, "child status %#x", st);
	CHECK_EQ(opt_get(a, 1), 0);
	CHECK_OK(opt_set(a, 1, 1));
	CHECK_OK(opt_set(b, 1, 1));
	CHECK_OK(opt_set(a, 1, 0));   // b keeps it
	CHECK_EQ(opt_get(a, 1), 0);
	CHECK_EQ(opt_get(b, 1), 1);
	close(a);
	close(b);
}

// The host capability record: 312 bytes each way; a write of another size
// is refused; an update keeps the protocol group and the slot counts.
static void case_capabilities(void)
{
	static unsigned char rec[312], back[400];
	size_t len = sizeof back;
	int r = sysctlbyname("hw.re.vemor_capabilities_update", back, &len, NULL, 0);
	if (r == 0) {
		CHECK_EQ(len, 312);
		memcpy(rec, back, sizeof rec);
	} else {
		CHECK_EQ(errno, 87);    // nothing installed yet: write the default record
		memset(rec, 0, sizeof rec);
		rec[12] = 8;            // FPC slots per chassis
		rec[16] = 8;            // and in all
		rec[232] = 1;           // one chassis
		rec[256] = 1;
	}
	CHECK_ERR(sysctlbyname("hw.re.vemor_capabilities_update", NULL, NULL, rec, 311), EINVAL);
	CHECK_ERR(sysctlbyname("hw.re.vemor_capabilities_update", NULL, NULL, rec, 313), EINVAL);
	unsigned char mod[312];
	memcpy(mod, rec, sizeof mod);
	mod[0] = 5;                 // the group stays
	mod[12] = 99;               // and the slots
	mod[100] = 0x77;            // the data area follows
	CHECK_OK(sysctlbyname("hw.re.vemor_capabilities_update", NULL, NULL, mod, sizeof mod));
	len = sizeof back;
	CHECK_OK(sysctlbyname("hw.re.vemor_capabilities_update", back, &len, NULL, 0));
	CHECK_EQ(len, 312);
	CHECK_EQ(back[0], rec[0]);
	CHECK_EQ(back[12], rec[12]);
	CHECK_EQ(back[100], 0x77);
	CHECK_OK(sysctlbyname("hw.re.vemor_capabilities_update", NULL, NULL, rec, sizeof rec));
}

static void case_vc_nodes(void)
{
	int v = -1, n = 1;
	size_t vl = sizeof v;
	CHECK_OK(sysctlbyname("hw.vc.enabled", &v, &vl, NULL, 0));
	CHECK_EQ(v, 0);
	CHECK_OK(sysctlbyname("hw.vc.enabled", NULL, NULL, &n, sizeof n));
	CHECK_OK(sysctlbyname("hw.vc.enabled", &v, &vl, NULL, 0));
	CHECK_EQ(v, 1);
	n = 0;
	CHECK_OK(sysctlbyname("hw.vc.enabled", NULL, NULL, &n, sizeof n));
	static const struct {
		const char *name;
		size_t len;
	} sized[] = {{"hw.vc.member_modes", 40},  {"hw.vc.global_fpc_presence_bitmap", 40},
		     {"hw.vc.member_models", 40}, {"hw.vc.dev_mode", 16},
		     {"hw.vc.member_presence_bitmap", 4}, {"debug.vc.vcp_trace_level", 4}};
	for (unsigned i = 0; i < sizeof sized / sizeof sized[0]; i++) {
		unsigned char buf[64];
		size_t l = sizeof buf;
		CHECKF(sysctlbyname(sized[i].name, buf, &l, NULL, 0) == 0, "%s", sized[i].name);
		CHECKF(l == sized[i].len, "%s: %u bytes", sized[i].name, (unsigned)l);
	}
	uint32_t w = 1;
	CHECK_ERR(sysctlbyname("hw.vc.member_presence_bitmap", NULL, NULL, &w, sizeof w), EPERM);
	CHECK_ERR(sysctlbyname("hw.vc.member_modes", NULL, NULL, &w, sizeof w), EPERM);
}

// The internal routing address nodes: the local address is TNP's (node 0
// here) in its 128-net form for tables 1 and 36735, nothing for another
// table; the control-plane property refuses writes; the two tag debug
// knobs take a value and give it back.
static void case_iri_nodes(void)
{
	unsigned char a[4] = {9, 9, 9, 9};
	size_t al = sizeof a;
	CHECK_OK(sysctlbyname("net.inet.iri_ipv4_local_addr", a, &al, NULL, 0));
	CHECK_EQ(al, 4);
	CHECK(a[0] == 128 && a[1] == 0 && a[2] == 0 && a[3] == 0);
	uint32_t table = 36735;
	memset(a, 9, sizeof a);
	al = sizeof a;
	CHECK_OK(sysctlbyname("net.inet.iri_ipv4_local_addr", a, &al, &table, sizeof table));
	CHECK_EQ(al, 4);
	CHECK(a[0] == 128 && a[3] == 0);
	table = 2;
	al = sizeof a;
	CHECK_OK(sysctlbyname("net.inet.iri_ipv4_local_addr", a, &al, &table, sizeof table));
	CHECK_EQ(al, 0);
	int v = 5;
	size_t vl = sizeof v;
	CHECK_OK(sysctlbyname("net.inet.ip_control_plane", &v, &vl, NULL, 0));
	CHECK(v == 0 || v == 1);
	CHECK_ERR(sysctlbyname("net.inet.ip_control_plane", NULL, NULL, &v, sizeof v), EPERM);
	const char *knobs[] = {"net.inet.ip.yad_parse_cmsg_debug", "net.inet.ip.l3_offset_calc_debug"};
	for (int i = 0; i < 2; i++) {
		int one = 1, zero = 0, back = 7;
		vl = sizeof back;
		CHECK_OK(sysctlbyname(knobs[i], &back, &vl, NULL, 0));
		CHECK_EQ(back, 0);
		CHECK_OK(sysctlbyname(knobs[i], NULL, NULL, &one, sizeof one));
		vl = sizeof back;
		CHECK_OK(sysctlbyname(knobs[i], &back, &vl, NULL, 0));
		CHECK_EQ(back, 1);
		CHECK_OK(sysctlbyname(knobs[i], NULL, NULL, &zero, sizeof zero));
	}
}

static const struct t_case cases[] = {
    {"views", case_views},
    {"addresses", case_addresses},
    {"knobs", case_knobs},
    {"alive_interval", case_alive_interval},
    {"mastership_read", case_mastership_read},
    {"udp_ports", case_udp_ports},
    {"udp_send", case_udp_send},
    {"privilege", case_privilege},
    {"rdp_options", case_rdp_options},
    {"rdp_replication", case_rdp_replication},
    {"capabilities", case_capabilities},
    {"vc_nodes", case_vc_nodes},
    {"iri_nodes", case_iri_nodes},
};

int main(int argc, char **argv) { return t_main(argc, argv, cases, T_COUNT(cases)); }
