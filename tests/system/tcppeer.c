// A user program's TCP connections to and from Linux in the ways people
// meet them, run by tests/system/tcp_peer_wire.py with fxp0 on a tap
// (192.0.2.2; Linux is 192.0.2.1). Without /etc/tcppeer.peer (the
// ordinary system boot) the cases pass without checking.
//   info:        TCP_INFO of an established connection to Linux;
//   send_to:     sendto on an unconnected socket connects and its data
//                arrives;
//   iif_check:   under net.inet.ip.ip_iif_restrict a listener that asks
//                for the receiving-interface check drops a SYN whose
//                source does not route back through fxp0 (counted), and
//                takes Linux's;
//   refused:     a connect to a port nobody listens on fails at once;
//   closed_port: Linux's SYN to a closed port of the guest is logged
//                (log_in_vain 1) and reset; with blackhole 1 it goes
//                unanswered;
//   connect_timeout: a connect whose SYNs go unanswered (Linux drops them)
//                ends with ETIMEDOUT at net.inet.tcp.keepinit;
//   keep_out:    short keepalive times on the guest's own connection:
//                Linux answers the probes and the connection outlives
//                the budget an unanswered peer would spend;
//   keep_in:     Linux's keepalive probes of the guest are answered;
//   zero_window: the guest leaves Linux's bulk unread until its window
//                shuts, then reads all of it intact;
//   big_window:  a 4 MiB receive buffer asks for window shift 7 and Linux
//                fills far more than 64 KiB of it before the guest reads;
//   small_window: a 2 KiB receive buffer read 100 bytes at a time takes
//                Linux's 200,000 bytes;
//   reset_in:    Linux writes and aborts: the data, then ECONNRESET;
//   linger_wait: close with a linger time waits until Linux, reading late,
//                has taken every byte and the FIN;
//   late_write:  the guest writes after Linux closed: Linux's reset ends
//                the half-closed connection (ECONNRESET);
//   urgent_out:  the guest's urgent byte reaches Linux out of band;
//   speak_first: the guest's accepted connection writes first, in full
//                segments from the start (the window of the ACK that
//                completed the handshake is scaled).

#include <fcntl.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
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

#define SO_KEEPALIVE_OPT 0x8
#define SO_RCVTIMEO_OPT 0x1006
#define TCP_KA_IDLE_OPT 0x800
#define TCP_KA_INTERVAL_OPT 0x1000
#define TCP_KA_COUNT_OPT 0x2000
#define BULK 400000

// Places in the exported counter record.
enum { KEEP_PROBES = 14, KEEP_DROPS = 15, BAD_RST = 63 };

int tcp_rtcfg(const char *script);

static bool have_peer(void)
{
	struct stat sb;
	if (stat("/etc/tcppeer.peer", &sb) == 0)
		return true;
	printf("tcppeer: no wire peer, nothing to check\n");
	return false;
}

static void limit(int seconds)
{
	struct itimerval it = {{0, 0}, {seconds, 0}};
	setitimer(ITIMER_REAL, &it, NULL);
}

static void pause_ms(int ms)
{
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
	nanosleep(&ts, NULL);
}

static void configure(void)
{
	tcp_rtcfg("change device fxp0 flags 0\n"
		  "add unit fxp0 0\n"
		  "add family fxp0 0 inet\n"
		  "add address fxp0 0 inet 192.0.2.2/24\n");
}

static uint16_t be16(uint16_t v)
{
	return (uint16_t)(v >> 8 | v << 8);
}

static void stats(uint32_t w[96])
{
	size_t len = 96 * sizeof w[0];
	CHECK_OK(sysctlbyname("net.inet.tcp.stats", w, &len, NULL, 0));
}

static void read_timeout(int s, int seconds)
{
	struct timeval tv = {seconds, 0};
	CHECK_OK(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO_OPT, &tv, sizeof tv));
}

// A connection to the host's port; -1 with errno set when it fails. The
// host's listeners are up before the guest boots.
static int connect_host(uint16_t port)
{
	int s = socket(AF_INET, SOCK_STREAM, 0);
	if (s < 0)
		return -1;
	struct sin a = {16, AF_INET, be16(port), {192, 0, 2, 1}, {0}};
	if (connect(s, (const struct sockaddr *)&a, sizeof a) != 0) {
		int e = errno;
		close(s);
		errno = e;
		return -1;
	}
	read_timeout(s, 30);
	return s;
}

// Announces the port to the host, which then starts its part.
static int listen_on(uint16_t port)
{
	int s = socket(AF_INET, SOCK_STREAM, 0);
	T_REQUIRE(s >= 0);
	struct sin a = {16, AF_INET, be16(port), {0}, {0}};
	CHECKF(bind(s, (const struct sockaddr *)&a, sizeof a) == 0, "bind errno %d", errno);
	CHECKF(listen(s, 4) == 0, "listen errno %d", errno);
	printf("tcppeer: listening %u\n", port);
	fflush(NULL);
	return s;
}

static int accept_one(int l)
{
	int c = accept(l, NULL, NULL);
	T_REQUIRE(c >= 0);
	read_timeout(c, 30);
	return c;
}

static int read_n(int s, char *buf, int n)
{
	int got = 0;
	while (got < n) {
		ssize_t r = read(s, buf + got, (size_t)(n - got));
		if (r <= 0)
			break;
		got += (int)r;
	}
	return got;
}

static uint32_t word_at(const uint8_t *p, int off)
{
	uint32_t w;
	memcpy(&w, p + off, 4);
	return w;
}

// Linux offers timestamps, SACK and window scaling, and MSS 1460; the
// guest's 64 KiB buffer asks for shift 1.
static void case_info(void)
{
	if (!have_peer())
		return;
	configure();
	int s = connect_host(7401);
	T_REQUIRE(s >= 0);
	char b = 0;
	CHECK_EQ(write(s, "i", 1), 1);
	CHECK_EQ(read(s, &b, 1), 1);
	uint8_t info[236];
	memset(info, 0xee, sizeof info);
	u_int len = sizeof info;
	CHECK_OK(getsockopt(s, 6, 0x20, info, &len));
	CHECK_EQ(len, 236u);
	CHECK_EQ(info[0], 4);			// ESTABLISHED
	CHECK_EQ(info[5], 1 | 2 | 4);		// timestamps, SACK, window scaling
	CHECK_EQ(info[6] >> 4, 1);		// our receive shift
	CHECK(info[6] & 0xf);			// Linux's
	CHECK_EQ(word_at(info, 108), 1460u);	// the peer's segment size
	CHECK(word_at(info, 80) >= 1448);	// cwnd
	CHECK(word_at(info, 76) > 0);		// ssthresh
	CHECK(word_at(info, 96) >= 32768);	// rcv_wnd
	CHECK(word_at(info, 100) >= 32768);	// snd_wnd
	int zero = 1;
	for (int i = 1; i < 236; i++)
		if (i != 5 && i != 6 && (i < 76 || i >= 84) && (i < 96 || i >= 112))
			zero &= info[i] == 0;
	CHECK(zero);
	close(s);
}

static void case_send_to(void)
{
	if (!have_peer())
		return;
	configure();
	int s = socket(AF_INET, SOCK_STREAM, 0);
	T_REQUIRE(s >= 0);
	read_timeout(s, 30);
	struct sin a = {16, AF_INET, be16(7401), {192, 0, 2, 1}, {0}};
	CHECKF(sendto(s, "implied", 7, 0, (const struct sockaddr *)&a, sizeof a) == 7,
	       "sendto errno %d", errno);
	char buf[8] = {0};
	CHECKF(read_n(s, buf, 7) == 7 && memcmp(buf, "implied", 7) == 0, "echo '%s' errno %d",
	       buf, errno);
	close(s);
}

static void case_refused(void)
{
	if (!have_peer())
		return;
	configure();
	// The first attempt may wait for ARP; the answer is a reset all the same.
	CHECK_EQ(connect_host(7499), -1);
	CHECK_EQ(errno, ECONNREFUSED);
}


static int set_knob(const char *name, int v)
{
	int was = 0;
	size_t len = sizeof was;
	CHECKF(sysctlbyname(name, &was, &len, &v, sizeof v) == 0, "%s errno %d", name, errno);
	return was;
}

static uint32_t ip_stat(int i)
{
	static uint32_t w[256];
	size_t len = sizeof w;
	CHECK_OK(sysctlbyname("net.inet.ip.stats", w, &len, NULL, 0));
	return w[i];
}

// scapy sends a SYN from 198.51.100.7 (no route back) to each listener;
// only the one with the check refuses it. Then Linux connects to it.
static void case_iif_check(void)
{
	if (!have_peer())
		return;
	configure();
	enum { IP_REFUSED = 40 };
	int was = set_knob("net.inet.ip.ip_iif_restrict", 1);
	int l[2];
	for (int i = 0; i < 2; i++) {
		l[i] = socket(AF_INET, SOCK_STREAM, 0);
		T_REQUIRE(l[i] >= 0);
		int on = 1;
		if (i == 0)
			CHECK_OK(setsockopt(l[i], 0, 113, &on, sizeof on));
		struct sin a = {16, AF_INET, be16((uint16_t)(7411 + i)), {0}, {0}};
		CHECK_OK(bind(l[i], (const struct sockaddr *)&a, sizeof a));
		CHECK_OK(listen(l[i], 4));
	}
	uint32_t refused = ip_stat(IP_REFUSED);
	printf("tcppeer: iif 7411\n");
	fflush(NULL);
	int c = accept_one(l[0]);
	char buf[4] = {0};
	CHECKF(read_n(c, buf, 2) == 2 && memcmp(buf, "ok", 2) == 0, "read '%s'", buf);
	CHECK_EQ(ip_stat(IP_REFUSED) - refused, 1u);
	close(c);
	close(l[0]);
	close(l[1]);
	set_knob("net.inet.ip.ip_iif_restrict", was);
}

static char msgs[65536];

// Waits up to 10 s for text in the kernel log; the log reader is open.
static bool logged(int klog, const char *text)
{
	size_t have = 0;
	for (int i = 0; i < 100; i++) {
		ssize_t n = read(klog, msgs + have, sizeof msgs - 1 - have);
		if (n > 0)
			have += (size_t)n;
		msgs[have] = 0;
		if (strstr(msgs, text) != NULL)
			return true;
		pause_ms(100);
	}
	return false;
}

static void case_closed_port(void)
{
	if (!have_peer())
		return;
	configure();
	int klog = open("/dev/klog", O_RDONLY | O_NONBLOCK);
	T_REQUIRE(klog >= 0);
	while (read(klog, msgs, sizeof msgs) > 0)
		;
	int vain = set_knob("net.inet.tcp.log_in_vain", 1);
	printf("tcppeer: closed 7497\n");
	fflush(NULL);
	CHECKF(logged(klog, "Connection attempt to TCP 192.0.2.2:7497 from 192.0.2.1:"),
	       "no log line for the SYN to a closed port");
	char *line = strstr(msgs, "Connection attempt to TCP");
	if (line != NULL) {
		char *nl = strchr(line, '\n');
		if (nl != NULL)
			*nl = 0;
		CHECKF(strstr(line, " flags:0x02") != NULL, "logged '%s'", line);
	}
	int hole = set_knob("net.inet.tcp.blackhole", 1);
	printf("tcppeer: blackhole 7497\n");
	fflush(NULL);
	pause_ms(4000);   // the host gives up after 2 s
	set_knob("net.inet.tcp.blackhole", hole);
	set_knob("net.inet.tcp.log_in_vain", vain);
	close(klog);
}

// Linux drops every SYN to 7498; the establishment limit, shortened to
// 3 s, ends the attempt long before the SYN resends would.
static void case_connect_timeout(void)
{
	if (!have_peer())
		return;
	configure();
	uint32_t w0[96], w1[96];
	stats(w0);
	int was = set_knob("net.inet.tcp.keepinit", 3000);
	struct timeval t0, t1;
	gettimeofday(&t0, NULL);
	CHECK_EQ(connect_host(7498), -1);
	CHECK_EQ(errno, ETIMEDOUT);
	gettimeofday(&t1, NULL);
	set_knob("net.inet.tcp.keepinit", was);
	stats(w1);
	CHECK_EQ(w1[KEEP_DROPS] - w0[KEEP_DROPS], 1u);
	CHECKF(t1.tv_sec - t0.tv_sec >= 2, "gave up after %ld s", (long)(t1.tv_sec - t0.tv_sec));
}

// Idle 1 s, then a probe a second, three of them: unanswered, the
// connection would be dropped 4 s into the silence. It is idle for 6.
// Three, not two, so that one answer a loaded host delivers late is not
// taken for a dead peer.
static void case_keep_out(void)
{
	if (!have_peer())
		return;
	configure();
	int s = connect_host(7401);
	T_REQUIRE(s >= 0);
	uint32_t w0[96], w1[96];
	stats(w0);
	int on = 1, idle = 1000, intvl = 1000, count = 3;
	CHECK_OK(setsockopt(s, SOL_SOCKET, SO_KEEPALIVE_OPT, &on, sizeof on));
	CHECK_OK(setsockopt(s, 6, TCP_KA_INTERVAL_OPT, &intvl, sizeof intvl));
	CHECK_OK(setsockopt(s, 6, TCP_KA_COUNT_OPT, &count, sizeof count));
	CHECK_OK(setsockopt(s, 6, TCP_KA_IDLE_OPT, &idle, sizeof idle));
	pause_ms(6000);
	stats(w1);
	CHECK_EQ(write(s, "alive", 5), 5);
	char buf[8] = {0};
	CHECKF(read_n(s, buf, 5) == 5 && memcmp(buf, "alive", 5) == 0, "echo '%s' errno %d", buf,
	       errno);
	printf("tcppeer: keep_out probes %u drops %u\n", w1[KEEP_PROBES] - w0[KEEP_PROBES],
	       w1[KEEP_DROPS] - w0[KEEP_DROPS]);
	CHECK(w1[KEEP_PROBES] - w0[KEEP_PROBES] >= 3);
	CHECK_EQ(w1[KEEP_DROPS] - w0[KEEP_DROPS], 0u);
	close(s);
}

// The host probes after 1 s of silence, a second apart, and gives up after
// two unanswered probes; the guest stays silent for 6 s, then writes.
static void case_keep_in(void)
{
	if (!have_peer())
		return;
	configure();
	int l = listen_on(7402);
	int c = accept_one(l);
	pause_ms(6000);
	CHECK_EQ(write(c, "still", 5), 5);
	char b;
	CHECK_EQ(read(c, &b, 1), 0);
	close(c);
	close(l);
}

static uint8_t pattern(long i)
{
	return (uint8_t)(i * 13 + (i >> 11) + 5);
}

// The host's bulk fills the receive buffer while the program sleeps: the
// guest's window shuts and Linux probes it; reading opens it again.
static void case_zero_window(void)
{
	if (!have_peer())
		return;
	limit(120);
	configure();
	int l = listen_on(7403);
	int c = accept_one(l);
	pause_ms(5000);
	static char buf[4096];
	long got = 0, bad = -1;
	for (ssize_t r; (r = read(c, buf, sizeof buf)) > 0; got += r)
		for (ssize_t i = 0; i < r && bad < 0; i++)
			if ((uint8_t)buf[i] != pattern(got + i))
				bad = got + i;
	CHECK_EQ(got, (long)BULK);
	CHECKF(bad < 0, "byte %ld differs", bad);
	printf("tcppeer: zero_window read %ld\n", got);
	close(c);
	close(l);
}

// A connection to the host's sender on port with the given receive
// buffer; the program sleeps ms before it reads. The bytes read intact.
static long take_bulk(uint16_t port, int rcvbuf, int ms, int readsize)
{
	int s = socket(AF_INET, SOCK_STREAM, 0);
	T_REQUIRE(s >= 0);
	CHECK_OK(setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf));
	struct sin a = {16, AF_INET, be16(port), {192, 0, 2, 1}, {0}};
	T_REQUIRE(connect(s, (const struct sockaddr *)&a, sizeof a) == 0);
	read_timeout(s, 30);
	pause_ms(ms);
	static char buf[8192];
	long got = 0, bad = -1;
	for (ssize_t r; (r = read(s, buf, (size_t)readsize)) > 0; got += r)
		for (ssize_t i = 0; i < r && bad < 0; i++)
			if ((uint8_t)buf[i] != pattern(got + i))
				bad = got + i;
	CHECKF(bad < 0, "byte %ld differs", bad);
	close(s);
	return got;
}

static void case_big_window(void)
{
	if (!have_peer())
		return;
	limit(120);
	configure();
	CHECK_EQ(take_bulk(7408, 4 << 20, 3000, 8192), 2L << 20);
}

// A 2 KiB buffer, smaller than a segment, read a few bytes at a time:
// the window opens again by updates, not by Linux's probes alone.
static void case_small_window(void)
{
	if (!have_peer())
		return;
	limit(120);
	configure();
	CHECK_EQ(take_bulk(7409, 2048, 0, 100), 200000L);
}

// The host writes "abc" and closes with linger 0: the program reads the
// bytes, then the reset. That reset, right behind the data, is the one
// taken (not ignored until the delayed ACK draws another).
static void case_reset_in(void)
{
	if (!have_peer())
		return;
	configure();
	uint32_t w0[96], w1[96];
	stats(w0);
	int s = connect_host(7404);
	T_REQUIRE(s >= 0);
	CHECK_EQ(write(s, "g", 1), 1);
	char buf[8] = {0};
	CHECKF(read_n(s, buf, 3) == 3 && memcmp(buf, "abc", 3) == 0, "read '%s'", buf);
	errno = 0;
	CHECK_EQ(read(s, buf, sizeof buf), -1);
	CHECK_EQ(errno, ECONNRESET);
	stats(w1);
	CHECK_EQ(w1[BAD_RST] - w0[BAD_RST], 0u);
	close(s);
}

// Linux's reader sleeps 2 s before reading: the close waits for it.
static void case_linger_wait(void)
{
	if (!have_peer())
		return;
	configure();
	int s = connect_host(7410);
	T_REQUIRE(s >= 0);
	static char data[20000];
	memset(data, 'w', sizeof data);
	CHECK_EQ(write(s, data, sizeof data), (ssize_t)sizeof data);
	struct {
		int on, secs;
	} lg = {1, 15};
	CHECK_OK(setsockopt(s, SOL_SOCKET, 0x80, &lg, sizeof lg));
	struct timeval t0, t1;
	gettimeofday(&t0, NULL);
	CHECK_OK(close(s));
	gettimeofday(&t1, NULL);
	long ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_usec - t0.tv_usec) / 1000;
	printf("tcppeer: linger close took %ld ms\n", ms);
	CHECKF(ms >= 1000 && ms < 15000, "close returned after %ld ms", ms);
}

static void case_late_write(void)
{
	if (!have_peer())
		return;
	configure();
	int s = connect_host(7407);
	T_REQUIRE(s >= 0);
	char b;
	CHECK_EQ(read(s, &b, 1), 0);
	CHECK_EQ(write(s, "late", 4), 4);
	ssize_t r = 0;
	for (int i = 0; i < 100 && (r = read(s, &b, 1)) == 0; i++)
		pause_ms(50);
	CHECK_EQ(r, -1);
	CHECK_EQ(errno, ECONNRESET);
	close(s);
}

// "xy" in band, "!" urgent; the host says what each of its reads saw.
static void case_urgent_out(void)
{
	if (!have_peer())
		return;
	configure();
	int s = connect_host(7405);
	T_REQUIRE(s >= 0);
	CHECK_EQ(send(s, "xy", 2, 0), 2);
	CHECK_EQ(send(s, "!", 1, MSG_OOB), 1);
	char buf[32] = {0};
	int n = read_n(s, buf, sizeof buf - 1);
	buf[n] = 0;
	CHECKF(strcmp(buf, "inband xy urgent !") == 0, "host saw '%s'", buf);
	close(s);
}

static void case_speak_first(void)
{
	if (!have_peer())
		return;
	configure();
	int l = listen_on(7406);
	int c = accept_one(l);
	static char banner[20000];
	memset(banner, 'b', sizeof banner);
	CHECK_EQ(write(c, banner, sizeof banner), (ssize_t)sizeof banner);
	CHECK_OK(shutdown(c, SHUT_WR));
	char b;
	CHECK_EQ(read(c, &b, 1), 0);
	close(c);
	close(l);
}

static const struct t_case cases[] = {
    {"info", case_info},		{"send_to", case_send_to},
    {"refused", case_refused},		{"closed_port", case_closed_port},
    {"iif_check", case_iif_check},
    {"connect_timeout", case_connect_timeout},
    {"keep_out", case_keep_out},	{"keep_in", case_keep_in},
    {"zero_window", case_zero_window},	{"big_window", case_big_window},
    {"small_window", case_small_window},
    {"reset_in", case_reset_in},
    {"linger_wait", case_linger_wait},	{"late_write", case_late_write},
    {"urgent_out", case_urgent_out},
    {"speak_first", case_speak_first},
};

int main(int argc, char **argv) { return t_main(argc, argv, cases, T_COUNT(cases)); }
