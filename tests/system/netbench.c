// The guest's half of bench/net_kbench.py and of the data-path cases of
// tests/system/net_data_wire.py: Linux (192.0.2.1, in a namespace behind
// fxp0's tap) drives it over a control connection to 7300, one command a
// line, and keeps the time. Each command answers one line:
//   tcp_in BYTES    read BYTES from 7301, checked byte for byte
//   tcp_out BYTES   write BYTES of the pattern to 7302 and close
//   udp_in          count 1472-byte datagrams on 7304 until "e" or 3 s quiet
//   udp_out COUNT   send COUNT 1472-byte datagrams to 7305
//   stats           the drop, resend and time-out counters
//   quit
// The pattern is byte i = i mod 251. Without the peer (the ordinary system
// boot) the case passes without checking.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <unistd.h>

#include "t.h"

struct sin {
	uint8_t len, family;
	uint16_t port;
	uint8_t addr[4];
	uint8_t zero[8];
};

#define SO_RCVTIMEO_OPT 0x1006
#define SO_RCVBUF_OPT 0x1002
#define UDP_SIZE 1472
#define CHUNK 16384
#define L_TCP 6
#define O_MAXSEG 2

int tcp_rtcfg(const char *script);

static char ref[CHUNK + 251];
static char buf[CHUNK];

static uint16_t be16(uint16_t v) { return (uint16_t)(v >> 8 | v << 8); }

static struct sin host(uint16_t port)
{
	struct sin s = {16, AF_INET, be16(port), {192, 0, 2, 1}, {0}};
	return s;
}

static void pause_ms(int ms)
{
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
	nanosleep(&ts, NULL);
}

// The host's listeners may come up after the guest: refused connects retry.
static int connect_host(uint16_t port)
{
	struct sin a = host(port);
	for (int i = 0; i < 40; i++) {
		int s = socket(AF_INET, SOCK_STREAM, 0);
		if (s < 0)
			return -1;
		if (connect(s, (const struct sockaddr *)&a, sizeof a) == 0)
			return s;
		close(s);
		if (errno != ECONNREFUSED && errno != ETIMEDOUT)
			return -1;
		pause_ms(250);
	}
	return -1;
}

static int mss_of(int s)
{
	int v = 0;
	socklen_t len = sizeof v;
	return getsockopt(s, L_TCP, O_MAXSEG, &v, &len) == 0 ? v : -1;
}

static long tcp_in(long bytes, int *bad, int *mss)
{
	int s = connect_host(7301);
	if (s < 0)
		return -1;
	*mss = mss_of(s);
	long n = 0;
	*bad = 0;
	for (ssize_t r; (r = read(s, buf, sizeof buf)) > 0; n += r)
		if (!*bad && memcmp(buf, ref + n % 251, (size_t)r) != 0)
			*bad = 1;
	close(s);
	if (n != bytes)
		*bad = 1;
	return n;
}

static long tcp_out(long bytes, int *mss)
{
	int s = connect_host(7302);
	if (s < 0)
		return -1;
	*mss = mss_of(s);
	long sent = 0;
	while (sent < bytes) {
		size_t n = bytes - sent < CHUNK ? (size_t)(bytes - sent) : CHUNK;
		ssize_t w = write(s, ref + sent % 251, n);
		if (w <= 0)
			break;
		sent += w;
	}
	shutdown(s, SHUT_WR);
	while (read(s, buf, sizeof buf) > 0) // the host closes once it has read all
		;
	close(s);
	return sent;
}

static ssize_t udp_end;
static int udp_errno;

static int udp_in(int ctl, int rb)
{
	int u = socket(AF_INET, SOCK_DGRAM, 0);
	struct sin me = {16, AF_INET, be16(7304), {0}, {0}};
	if (u < 0 || bind(u, (const struct sockaddr *)&me, sizeof me) != 0)
		return -1;
	if (rb > 0)
		setsockopt(u, SOL_SOCKET, SO_RCVBUF_OPT, &rb, sizeof rb);
	struct timeval tv = {3, 0};
	setsockopt(u, SOL_SOCKET, SO_RCVTIMEO_OPT, &tv, sizeof tv);
	write(ctl, "ready\n", 6);
	int got = 0;
	for (;;) {
		ssize_t r = recv(u, buf, sizeof buf, 0);
		if (r == UDP_SIZE)
			got++;
		else if (r != 0 || got > 0) {
			udp_end = r; // the end marker, or the blast is long over
			udp_errno = r < 0 ? errno : 0;
			break;
		}
	}
	close(u);
	return got;
}

static int udp_out(int count)
{
	int u = socket(AF_INET, SOCK_DGRAM, 0);
	struct sin a = host(7305);
	if (u < 0 || connect(u, (const struct sockaddr *)&a, sizeof a) != 0)
		return -1;
	int sent = 0;
	for (int tries = 0; sent < count && tries < count * 64; tries++)
		if (send(u, ref, UDP_SIZE, 0) == UDP_SIZE)
			sent++;
	for (int i = 0; i < 5; i++) {
		pause_ms(50);
		send(u, "e", 1, 0);
	}
	close(u);
	return sent;
}

static unsigned long node(const char *name)
{
	unsigned int v = 0;
	size_t len = sizeof v;
	return sysctlbyname(name, &v, &len, NULL, 0) == 0 ? v : 0;
}

static uint32_t tcpstat[96], udpstat[12];
static char daemon_text[2048];
static long cp_time[5]; // statistics-clock ticks: user, nice, system, interrupt, idle

// A count from the net daemon's report: the number after "KEY\t".
static unsigned long daemon_count(const char *key)
{
	const char *p = daemon_text;
	size_t k = strlen(key);
	for (; *p != 0; p++)
		if (strncmp(p, key, k) == 0 && p[k] == '\t')
			return strtoul(p + k + 1, NULL, 10);
	return 0;
}

static int stats(char *out, size_t size)
{
	size_t len = sizeof tcpstat;
	memset(tcpstat, 0, sizeof tcpstat);
	sysctlbyname("net.inet.tcp.stats", tcpstat, &len, NULL, 0);
	len = sizeof udpstat;
	memset(udpstat, 0, sizeof udpstat);
	sysctlbyname("net.inet.udp.stats", udpstat, &len, NULL, 0);
	len = sizeof daemon_text - 1;
	memset(daemon_text, 0, sizeof daemon_text);
	sysctlbyname("net.netdaemon_stats", daemon_text, &len, NULL, 0);
	len = sizeof cp_time;
	memset(cp_time, 0, sizeof cp_time);
	sysctlbyname("kern.cp_time", cp_time, &len, NULL, 0);
	return snprintf(out, size,
			"stats rx_nobuf %lu rx_rnr %lu rx_resource %lu rx_overrun %lu "
			"tx_qdrops %lu isr_drop %lu rexmit_pack %u rexmt_timeouts %u "
			"sack_rexmits %u sack_recovery %u persist_timeouts %u "
			"rcv_pack_after_win %u rcv_mem_drop %u rcv_dup_pack %u rcv_oo_pack %u "
			"snd_pack %u rcv_pack %u udp_fullsock %u udp_ipackets %u lost_rexmits %lu "
			"isr_swi %lu daemon_ip %lu daemon_sleeps %lu rx_throttled %lu "
			"cp_user %ld cp_sys %ld cp_intr %ld cp_idle %ld\n",
			node("dev.fxp.0.rx_nobuf"), node("dev.fxp.0.rx_rnr"),
			node("dev.fxp.0.rx_resource"), node("dev.fxp.0.rx_overrun"),
			node("dev.fxp.0.tx_qdrops"), node("net.isr.drop"), tcpstat[19], tcpstat[11],
			tcpstat[83], tcpstat[82], tcpstat[12], tcpstat[40], tcpstat[32], tcpstat[34],
			tcpstat[38], tcpstat[17], tcpstat[28], udpstat[7], udpstat[0],
			node("net.inet.tcp.sack.lostrexmits"), node("net.isr.swi_count"),
			daemon_count("Netisr ip handler"), daemon_count("Rate limited"),
			node("dev.fxp.0.rx_throttled"), cp_time[0] + cp_time[1], cp_time[2], cp_time[3],
			cp_time[4]);
}

static void case_serve(void)
{
	struct stat sb;
	if (stat("/etc/netbench.peer", &sb) != 0) {
		printf("netbench: no wire peer, nothing to measure\n");
		return;
	}
	// The host's plan sets the pace: the case's own limit is the bench's.
	struct itimerval it = {{0, 0}, {3600, 0}};
	setitimer(ITIMER_REAL, &it, NULL);
	for (int i = 0; i < (int)sizeof ref; i++)
		ref[i] = (char)(i % 251);
	CHECK_EQ(tcp_rtcfg("change device fxp0 flags 0\n"
			   "add unit fxp0 0\n"
			   "add family fxp0 0 inet\n"
			   "add address fxp0 0 inet 192.0.2.2/24\n"),
		 0);
	int ctl = connect_host(7300);
	T_REQUIRE(ctl >= 0);
	printf("netbench: serving\n");
	char line[128], out[1024];
	for (;;) {
		size_t n = 0;
		while (n < sizeof line - 1 && read(ctl, line + n, 1) == 1 && line[n] != '\n')
			n++;
		line[n] = 0;
		long arg = 0;
		char *sp = strchr(line, ' ');
		if (sp != NULL)
			arg = strtol(sp + 1, NULL, 10);
		int len;
		if (strncmp(line, "tcp_in ", 7) == 0) {
			int bad = 0, mss = 0;
			long got = tcp_in(arg, &bad, &mss);
			len = snprintf(out, sizeof out, "tcp_in %ld %ld %s mss %d\n", arg, got,
				       bad ? "bad" : "ok", mss);
			CHECKF(!bad, "tcp_in %ld of %ld bytes", got, arg);
		} else if (strncmp(line, "tcp_out ", 8) == 0) {
			int mss = 0;
			long sent = tcp_out(arg, &mss);
			len = snprintf(out, sizeof out, "tcp_out %ld %ld mss %d\n", arg, sent, mss);
			CHECK_EQ(sent, arg);
		} else if (strncmp(line, "udp_in", 6) == 0 && (line[6] == 0 || line[6] == ' ')) {
			// "udp_in default": the socket keeps the default receive buffer.
			int got = udp_in(ctl, strcmp(line, "udp_in default") == 0 ? 0 : 256 * 1024);
			len = snprintf(out, sizeof out, "udp_in %d end %d errno %d\n", got,
				       (int)udp_end, udp_errno);
		} else if (strncmp(line, "udp_out ", 8) == 0) {
			len = snprintf(out, sizeof out, "udp_out %d\n", udp_out((int)arg));
		} else if (strcmp(line, "stats") == 0) {
			len = stats(out, sizeof out);
		} else {
			break; // quit, or the host went away
		}
		printf("netbench: %s", out);
		write(ctl, out, (size_t)len);
	}
	close(ctl);
}

static const struct t_case cases[] = {{"serve", case_serve}};

int main(int argc, char **argv) { return t_main(argc, argv, cases, T_COUNT(cases)); }
