// The operator's network tools (ifconfig, netstat, arp, ping, nc, sysctl)
// run as a person runs them; their output is checked against what this
// program configured on fxp0 (192.0.2.2/24 on unit 0, a route of its own)
// and against the kernel's own reads. Each case prints the tool's output
// as "# " lines. With /etc/udpwire.peer (udp_sys_wire.py: Linux at
// 192.0.2.1 on fxp0's wire) ping also reaches Linux and the ARP entry it
// made is listed.

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "netfmt.h"
#include "t.h"

int tcp_rtcfg(const char *script);

static char out[65536];

// Runs argv[0] with argv; its standard output and error in out, its exit
// status (or 200 + signal).
static int run(char *const argv[])
{
	int p[2];
	if (pipe(p) != 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(p[1], 1);
		dup2(p[1], 2);
		close(p[0]);
		close(p[1]);
		execv(argv[0], argv);
		_exit(127);
	}
	close(p[1]);
	size_t at = 0;
	ssize_t n;
	while (at + 1 < sizeof(out) && (n = read(p[0], out + at, sizeof(out) - 1 - at)) > 0)
		at += (size_t)n;
	out[at] = '\0';
	close(p[0]);
	int status = -1;
	waitpid(pid, &status, 0);
	for (char *l = out; *l != '\0';) {
		char *nl = strchr(l, '\n');
		if (nl != NULL)
			*nl = '\0';
		printf("# %s\n", l);
		if (nl == NULL)
			break;
		*nl = '\n';
		l = nl + 1;
	}
	return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

#define RUN(...) run((char *const[]){__VA_ARGS__, NULL})
#define HAS(text) CHECKF(strstr(out, text) != NULL, "no '%s' in the output", text)

static void configure(void)
{
	tcp_rtcfg("change device fxp0 flags 0\n"
		  "add unit fxp0 0\n"
		  "add family fxp0 0 inet\n"
		  "add address fxp0 0 inet 192.0.2.2/24\n"
		  "change device lo0 flags 0\n"
		  "add unit lo0 0\n"
		  "add family lo0 0 inet\n"
		  "add address lo0 0 inet 127.0.0.1/8\n");
}

static int have_peer(void)
{
	return access("/etc/udpwire.peer", R_OK) == 0;
}

// fxp0's link address as the interface list ioctl gives it (a
// sockaddr_dl: the address after its name).
#define SIOCGIFCONF_CMD 0xc0086924u
static int fxp0_mac(char *text, size_t n)
{
	static uint8_t buf[8192];
	struct {
		int32_t len;
		void *buf;
	} ifc = {sizeof buf, buf};
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	int e = ioctl(s, SIOCGIFCONF_CMD, &ifc);
	close(s);
	if (e != 0)
		return -1;
	for (int off = 0; off + 76 <= ifc.len;) {
		const uint8_t *r = buf + off, *sa = r + 60;
		int alen = sa[0] > 16 ? sa[0] : 16;
		if (strcmp((const char *)r, "fxp0") == 0 && sa[1] == 18 && sa[10] == 6) {
			const uint8_t *m = sa + 12 + sa[9];
			snprintf(text, n, "\tether %02x:%02x:%02x:%02x:%02x:%02x\n", m[0], m[1], m[2],
				 m[3], m[4], m[5]);
			return 0;
		}
		off += 60 + alen;
	}
	return -1;
}

// fxp0 with its index, flags, MTU, MAC, the unit and its address; an
// unknown device and option.
static void case_ifconfig(void)
{
	configure();
	char mac[40];
	T_REQUIRE(fxp0_mac(mac, sizeof mac) == 0);
	CHECK_EQ(RUN("/sbin/ifconfig", "fxp0"), 0);
	HAS("fxp0: index ");
	HAS("BROADCAST,RUNNING");
	HAS(" mtu 1514");   // the device's frame MTU
	HAS(mac);
	HAS("\tno receive buffer          ");
	HAS(" (dev.fxp.0.rx_nobuf)\n");
	HAS(" (dev.fxp.0.tx_qdrops)\n");
	HAS("\tunit 0 index ");
	HAS("\t\tinet 192.0.2.2/24");
	HAS("\t\tRX packets ");
	HAS("\t\tTX packets ");
	CHECK(strstr(out, "lo0:") == NULL);
	CHECK_EQ(RUN("/sbin/ifconfig"), 0);
	HAS("fxp0: index ");
	HAS("lo0: index ");
	HAS("drops:\n");
	HAS("IP input queue full");
	HAS("netisr queues full");
	HAS("Ethernet input, no mbufs   ");
	HAS("netisr ip queue full");
	HAS("UDP socket buffer full     ");
	HAS(" (net.inet.udp.stats)\n");
	CHECK_EQ(RUN("/sbin/ifconfig", "nosuch9"), 1);
	HAS("ifconfig: nosuch9: no such interface");
	CHECK_EQ(RUN("/sbin/ifconfig", "-z"), 2);
	HAS("ifconfig: invalid option -- z");
	HAS("usage: ifconfig");
}

// A known structure by its fields; an opaque node sysctl does not know
// said to be one.
static void case_sysctl(void)
{
	CHECK_EQ(RUN("/sbin/sysctl", "net.inet.ip.stats"), 0);
	HAS("net.inet.ip.stats: struct ipstat, 192 bytes\n\tips_total: ");
	HAS("\tips_rawin: ");
	CHECK(strstr(out, "Dump:") == NULL);
	CHECK_EQ(RUN("/sbin/sysctl", "net.inet.tcp.stats"), 0);
	HAS("\tsnd_rexmit_pack: ");
	CHECK_EQ(RUN("/sbin/sysctl", "net.inet.icmp.stats"), 0);
	HAS("\ticps_inhist:");
	CHECK_EQ(RUN("/sbin/sysctl", "net.inet.udp.stats"), 0);
	HAS("\tudps_fullsock: ");
	CHECK_EQ(RUN("/sbin/sysctl", "kern.ipc.mbstat"), 0);
	HAS("struct mbstat, 96 bytes\n\tm_mbufs: ");
	HAS("\tm_msize: 256\n");
	CHECK_EQ(RUN("/sbin/sysctl", "kern.boottime"), 0);
	HAS("struct timeval, 8 bytes\n\ttv_sec: ");
	CHECK_EQ(RUN("/sbin/sysctl", "net.routetable"), 1);
	HAS("sysctl: net.routetable: a node with no named values below it");
	HAS("netstat -r and ifconfig read it");
	// The routing-socket listing and knobs.
	int l = socket(17, SOCK_SEQPACKET, 0);
	uint64_t listen = 1ull << 0 | 1ull << 41;
	CHECK_OK(setsockopt(l, 17, 1, &listen, sizeof(listen)));
	CHECK_EQ(RUN("/sbin/sysctl", "net.sync_sock_entries"), 0);
	HAS("process name:nettools\tcontrol block: ");
	HAS("\tlisten bits:0x20000000001\n");
	close(l);
	CHECK_EQ(RUN("/sbin/sysctl", "net.rts_rtcb_filter_fail_log"), 0);
	HAS("net.rts_rtcb_filter_fail_log: 0\n");
	CHECK_EQ(RUN("/sbin/sysctl", "net.bpf.stats"), 0);
	HAS("net.bpf.stats: opaque, format S,xbpf_d, ");
	HAS("not a structure sysctl knows");
}

struct sin {
	uint8_t len, family;
	uint16_t port;
	uint8_t addr[4];
	uint8_t zero[8];
};

static struct sin sin_of(const uint8_t a[4], uint16_t port)
{
	struct sin s = {sizeof(struct sin), AF_INET, (uint16_t)(port >> 8 | port << 8), {0}, {0}};
	memcpy(s.addr, a, 4);
	return s;
}

static const uint8_t LOOP[4] = {127, 0, 0, 1}, ANY[4] = {0};

// Routes of table 0: the interface's, a discard route and a default
// route through Linux's address this case adds; a table by name and one
// that does not exist.
static void case_routes(void)
{
	configure();
	tcp_rtcfg("add route inet 100.64.7.0/24 discard\n"
		  "add route inet 0.0.0.0/0 via 192.0.2.1\n");
	CHECK_EQ(RUN("/bin/netstat", "-r"), 0);
	HAS("Routing table 0");
	HAS("Destination        Kind      Gateway         Netif     Flags");
	HAS("\n100.64.7.0/24      discard   -               -         U nh ");
	HAS("\n192.0.2.0/24       ");
	// Through a hold next hop until ARP answers (with Linux on the wire
	// it may already have: unicast).
	HAS("\ndefault            ");
	HAS("   192.0.2.1       fxp0.0    UG nh ");
	HAS("fxp0.0");
	CHECK(strstr(out, "(__") == NULL);
	CHECK_EQ(RUN("/bin/netstat", "-r", "-a"), 0);
	HAS("Routing table 1 (__");
	CHECK_EQ(RUN("/bin/netstat", "-r", "-T", "0"), 0);
	HAS("100.64.7.0/24");
	CHECK(strstr(out, "100.64.8.0/24") == NULL);
	// A table of its own, by name.
	tcp_rtcfg("add table nettools inet\n"
		  "add route inet 100.64.8.0/24 table nettools reject\n");
	CHECK_EQ(RUN("/bin/netstat", "-r", "-T", "nettools"), 0);
	HAS(" (nettools), inet:\n");
	HAS("\n100.64.8.0/24      reject    -               -         U nh ");
	CHECK(strstr(out, "100.64.7.0/24") == NULL);
	CHECK(strstr(out, "Routing table 0") == NULL);
	CHECK_EQ(RUN("/bin/netstat", "-r", "-T", "nosuch"), 1);
	HAS("netstat: no route table 'nosuch'");
	CHECK_EQ(RUN("/bin/netstat", "-q"), 2);
	HAS("netstat: invalid option -- q");
	tcp_rtcfg("delete route inet 100.64.7.0/24\n"
		  "delete route inet 0.0.0.0/0\n"
		  "delete route inet 100.64.8.0/24 table nettools\n"
		  "delete table nettools inet\n");
}

// A TCP listener and a UDP socket of this program listed with their
// ports and states; the protocol statistics by name.
static void case_sockets(void)
{
	configure();
	int l = socket(AF_INET, SOCK_STREAM, 0), u = socket(AF_INET, SOCK_DGRAM, 0);
	struct sin a = sin_of(ANY, 7311), b = sin_of(LOOP, 7312);
	CHECK_OK(bind(l, (struct sockaddr *)&a, sizeof a));
	CHECK_OK(listen(l, 2));
	CHECK_OK(bind(u, (struct sockaddr *)&b, sizeof b));
	CHECK_EQ(RUN("/bin/netstat"), 0);
	HAS("Proto Recv-Q Send-Q  Local Address         Foreign Address       State");
	HAS("\ntcp        0      0  *.7311                *.*                   LISTEN\n");
	HAS("\nudp        0      0  127.0.0.1.7312        *.*");
	close(l);
	close(u);
	CHECK_EQ(RUN("/bin/netstat", "-s", "-p", "udp"), 0);
	HAS("udp:\n\t");
	HAS(" datagrams received\n");
	HAS(" dropped: socket buffer full\n");
	CHECK_EQ(RUN("/bin/netstat", "-s"), 0);
	HAS("ip:\n");
	HAS("icmp:\n");
	HAS("tcp:\n");
	HAS(" data packets retransmitted\n");
	CHECK_EQ(RUN("/bin/netstat", "-s", "-p", "sctp"), 2);
	HAS("unknown protocol 'sctp'");
}

// Echo requests to the guest's own address and to the loopback: a line
// per reply, the summary, status 0; an address nothing answers: 100%
// loss, status 1; bad usage, status 2.
static void case_ping(void)
{
	configure();
	CHECK_EQ(RUN("/sbin/ping", "-c", "3", "-i", "100", "192.0.2.2"), 0);
	HAS("PING 192.0.2.2: 56 data bytes");
	HAS("64 bytes from 192.0.2.2: icmp_seq=0 ttl=");
	HAS("icmp_seq=2 ");
	HAS("--- 192.0.2.2 ping statistics ---\n3 packets transmitted, 3 received, 0% packet loss");
	HAS("round-trip min/avg/max = ");
	CHECK_EQ(RUN("/sbin/ping", "-c", "2", "-i", "50", "-s", "1000", "127.0.0.1"), 0);
	HAS("1008 bytes from 127.0.0.1: icmp_seq=0");
	HAS("2 packets transmitted, 2 received, 0% packet loss");
	// Too little data for the send time: replies without times.
	CHECK_EQ(RUN("/sbin/ping", "-c", "1", "-s", "4", "127.0.0.1"), 0);
	HAS("12 bytes from 127.0.0.1: icmp_seq=0 ttl=");
	CHECK(strstr(out, "time=") == NULL && strstr(out, "round-trip") == NULL);
	HAS("1 packets transmitted, 1 received, 0% packet loss");
	// On fxp0's subnet, asked for by ARP, never answered.
	CHECK_EQ(RUN("/sbin/ping", "-c", "2", "-i", "100", "-W", "300", "192.0.2.77"), 1);
	HAS("2 packets transmitted, 0 received, 100% packet loss");
	CHECK(strstr(out, "round-trip") == NULL);
	CHECK_EQ(RUN("/sbin/ping", "-c", "1", "-t", "1", "-i", "2000", "192.0.2.77"), 1);
	CHECK_EQ(RUN("/sbin/ping", "-c"), 2);
	HAS("usage: ping");
	CHECK_EQ(RUN("/sbin/ping", "nosuch.host"), 2);
	HAS("not an IPv4 address");
}

// The entry the last case's requests made, listed incomplete, and one
// for an address with no entry.
static void case_arp(void)
{
	configure();
	RUN("/sbin/ping", "-c", "1", "-W", "100", "192.0.2.78");
	CHECK_EQ(RUN("/sbin/arp", "-a"), 0);
	HAS("192.0.2.78 at (incomplete) expires in ");
	CHECK_EQ(RUN("/sbin/arp", "192.0.2.78"), 0);
	CHECK_EQ(RUN("/sbin/arp", "192.0.2.250"), 1);
	HAS("arp: 192.0.2.250: no entry");
	CHECK_EQ(RUN("/sbin/arp", "-x"), 2);
	HAS("usage: arp");
}

// nc as a sender (-f, -n) to this program's listener and as a listener
// this program connects to, over the loopback: every byte arrives in
// order, and -t prints its line.
static pid_t spawn(char *const argv[], int *outfd, int *errfd)
{
	int o[2], e[2];
	if (pipe(o) != 0 || pipe(e) != 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(o[1], 1);
		dup2(e[1], 2);
		close(o[0]);
		close(e[0]);
		execv(argv[0], argv);
		_exit(127);
	}
	close(o[1]);
	close(e[1]);
	*outfd = o[0];
	*errfd = e[0];
	return pid;
}

static size_t read_all(int fd, uint8_t *b, size_t max)
{
	size_t at = 0;
	ssize_t n;
	while (at < max && (n = read(fd, b + at, max - at)) > 0)
		at += (size_t)n;
	return at;
}

static int reap(pid_t pid)
{
	int st = -1;
	waitpid(pid, &st, 0);
	return WIFEXITED(st) ? WEXITSTATUS(st) : 200;
}

static uint8_t big[600000];

static void case_nc(void)
{
	// nc -n to our listener: the pattern, byte i = i mod 251.
	configure();
	int l = socket(AF_INET, SOCK_STREAM, 0);
	struct sin a = sin_of(LOOP, 7313);
	CHECK_OK(bind(l, (struct sockaddr *)&a, sizeof a));
	CHECK_OK(listen(l, 1));
	int o, e;
	pid_t pid = spawn((char *const[]){"/bin/nc", "-t", "-n", "200000", "127.0.0.1", "7313", NULL},
			  &o, &e);
	int c = accept(l, NULL, NULL);
	T_REQUIRE(c >= 0);
	size_t n = read_all(c, big, sizeof big);
	CHECK_EQ(n, 200000u);
	int bad = 0;
	for (size_t i = 0; i < n; i++)
		bad += big[i] != (uint8_t)(i % 251);
	CHECK_EQ(bad, 0);
	close(c);
	CHECK_EQ(reap(pid), 0);
	char msg[256] = "";
	msg[read_all(e, (uint8_t *)msg, sizeof msg - 1)] = 0;
	printf("# %s", msg);
	CHECKF(strncmp(msg, "nc: 200000 bytes in ", 20) == 0 && strstr(msg, " bytes/s\n"),
	       "timing line '%s'", msg);
	close(o);
	close(e);
	// nc -l: what we send comes out on its standard output.
	pid = spawn((char *const[]){"/bin/nc", "-l", "127.0.0.1", "7314", NULL}, &o, &e);
	c = -1;
	struct sin b = sin_of(LOOP, 7314);
	for (int i = 0; i < 100 && c < 0; i++) {
		c = socket(AF_INET, SOCK_STREAM, 0);
		if (connect(c, (struct sockaddr *)&b, sizeof b) != 0) {
			close(c);
			c = -1;
			nanosleep(&(struct timespec){0, 20000000}, NULL);
		}
	}
	T_REQUIRE(c >= 0);
	for (size_t i = 0; i < 100000; i++)
		big[i] = (uint8_t)(i * 7);
	CHECK_EQ(write(c, big, 100000), 100000);
	close(c);
	static uint8_t got[100000 + 16];
	CHECK_EQ(read_all(o, got, sizeof got), 100000u);
	CHECK(memcmp(got, big, 100000) == 0);
	CHECK_EQ(reap(pid), 0);
	close(o);
	close(e);
	close(l);
	// UDP: nc -u -n sends datagrams of up to 1472 bytes and ends; nc -l -u
	// takes the first datagram's sender as its peer and ends after -w.
	int u = socket(AF_INET, SOCK_DGRAM, 0);
	struct sin d = sin_of(LOOP, 7315);
	CHECK_OK(bind(u, (struct sockaddr *)&d, sizeof d));
	CHECK_EQ(RUN("/bin/nc", "-u", "-n", "3000", "127.0.0.1", "7315"), 0);
	static const ssize_t sizes[] = {1472, 1472, 56};
	for (int i = 0; i < 3; i++)
		CHECK_EQ(recv(u, big, sizeof big, MSG_DONTWAIT), sizes[i]);
	close(u);
	pid = spawn((char *const[]){"/bin/nc", "-l", "-u", "-t", "-w", "1", "127.0.0.1", "7316", NULL},
		    &o, &e);
	u = socket(AF_INET, SOCK_DGRAM, 0);
	struct sin f = sin_of(LOOP, 7316);
	CHECK_OK(connect(u, (struct sockaddr *)&f, sizeof f));
	for (int i = 0; i < 50; i++) {
		// Until the listener is bound (the first that arrives names us).
		send(u, "udp one ", 8, 0);
		struct timespec ts = {0, 20000000};
		nanosleep(&ts, NULL);
		struct pollfd pf = {o, POLLIN, 0};
		if (poll(&pf, 1, 0) == 1)
			break;
	}
	CHECK_EQ(send(u, "udp two", 7, 0), 7);
	size_t got_n = read_all(o, got, sizeof got);
	got[got_n] = 0;
	CHECKF(got_n >= 15 && strstr((char *)got, "udp one udp two") != NULL, "got '%s'", got);
	CHECK_EQ(reap(pid), 0);
	msg[read_all(e, (uint8_t *)msg, sizeof msg - 1)] = 0;
	CHECKF(strncmp(msg, "nc: ", 4) == 0 && strstr(msg, " bytes in "), "timing line '%s'", msg);
	close(o);
	close(e);
	close(u);
	CHECK_EQ(RUN("/bin/nc", "127.0.0.1", "7399"), 1);
	HAS("nc: connect: ");
	CHECK_EQ(RUN("/bin/nc", "-l"), 2);
	HAS("usage: nc");
}

// With Linux on the wire (udp_sys_wire.py): echo replies from it, its
// MAC learnt, fxp0.0's counters moving, and a datagram nc sends from its
// standard input read by Linux's socket on 7200. Without the peer the case
// passes without checking.
static void case_peer(void)
{
	if (!have_peer())
		return;
	configure();
	CHECK_EQ(RUN("/sbin/ping", "-c", "3", "-i", "200", "192.0.2.1"), 0);
	HAS("bytes from 192.0.2.1: icmp_seq=0 ttl=64 time=");
	HAS("3 packets transmitted, 3 received, 0% packet loss");
	CHECK_EQ(RUN("/sbin/arp", "192.0.2.1"), 0);
	HAS("192.0.2.1 at ");
	HAS(" on fxp0.0 expires in ");
	CHECK(strstr(out, "incomplete") == NULL);
	CHECK_EQ(RUN("/sbin/ifconfig", "fxp0"), 0);
	const char *rx = strstr(out, "RX packets ");
	const char *tx = strstr(out, "TX packets ");
	T_REQUIRE(rx != NULL && tx != NULL);
	CHECKF(atoi(rx + 11) >= 3 && atoi(tx + 11) >= 3, "counters: %.60s / %.60s", rx, tx);
	int in[2];
	T_REQUIRE(pipe(in) == 0);
	pid_t pid = fork();
	if (pid == 0) {
		dup2(in[0], 0);
		close(in[1]);
		execv("/bin/nc", (char *const[]){"/bin/nc", "-u", "192.0.2.1", "7200", NULL});
		_exit(127);
	}
	close(in[0]);
	CHECK_EQ(write(in[1], "nettools says hi", 16), 16);
	close(in[1]);
	CHECK_EQ(reap(pid), 0);
	// TCP to Linux's sink (it says what came), then from Linux's sender to
	// nc -l once it listens.
	CHECK_EQ(RUN("/bin/nc", "-t", "-n", "1000000", "192.0.2.1", "7210"), 0);
	HAS("nc: 1000000 bytes in ");
	int o, e;
	pid = spawn((char *const[]){"/bin/nc", "-l", "-t", "192.0.2.2", "7211", NULL}, &o, &e);
	int listening = 0;
	for (int i = 0; i < 100 && !listening; i++) {
		static char list[16384];
		size_t len = sizeof list;
		if (sysctlbyname("net.inet.tcp.pcblist", list, &len, NULL, 0) == 0)
			for (size_t off = NF_PCB_FRAME; off + 748 <= len; off += 748) {
				struct nf_sock so;
				if (nf_pcb_record(NF_PCB_TCP, (uint8_t *)list + off, 748, &so) == 0 &&
				    so.lport == 7211 && so.state == 1)
					listening = 1;
			}
		if (!listening)
			nanosleep(&(struct timespec){0, 20000000}, NULL);
	}
	T_REQUIRE(listening);
	printf("nettools: ready tcp\n");
	fflush(stdout);
	size_t n = read_all(o, big, sizeof big);
	CHECK_EQ(n, 500000u);
	int bad = 0;
	for (size_t i = 0; i < n; i++)
		bad += big[i] != (uint8_t)(i % 251);
	CHECK_EQ(bad, 0);
	CHECK_EQ(reap(pid), 0);
	char msg[256] = "";
	msg[read_all(e, (uint8_t *)msg, sizeof msg - 1)] = 0;
	printf("# %s", msg);
	CHECKF(strncmp(msg, "nc: 500000 bytes in ", 20) == 0, "timing line '%s'", msg);
	close(o);
	close(e);
}

static const struct t_case cases[] = {
	{"ifconfig", case_ifconfig},
	{"sysctl", case_sysctl},
	{"routes", case_routes},
	{"sockets", case_sockets},
	{"ping", case_ping},
	{"arp", case_arp},
	{"nc", case_nc},
	{"peer", case_peer},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
