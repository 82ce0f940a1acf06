// The listening side of TCP against crafted segments, run by
// tests/system/tcp_listen_wire.py: the host's scapy (as 192.0.2.9, an
// address Linux does not own, so Linux sends no resets of its own) opens
// connections to the guest's listeners on fxp0 and checks the segments.
//   syncache:  a repeated SYN, 31 SYNs into one bucket with cookies on, an
//              ACK for the evicted entry, an unanswered SYN left to expire;
//              resets and SYNs inside a connection's window;
//   time_wait: the guest closes first; the host's repeated FIN and a SYN
//              above the old sequence meet the TIME_WAIT record;
//   keepalive: small TCP_KA_* values on an accepted connection nobody
//              answers end in ETIMEDOUT after TCP_KA_COUNT probes;
//   oob_limit: urgent sends into the full send buffer of a connection
//              whose peer keeps its window shut;
//   connection_list: net.inet.tcp.pcblist, .getcred and .drop on one.
// Without the wire peer (the ordinary system boot) the cases pass without
// checking.

#include <fcntl.h>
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

// Places in the exported counter record.
enum { KEEP_PROBES = 14, KEEP_DROPS = 15, BAD_RST = 63, SC_RETRANSMITTED = 65, SC_DUPSYN = 66,
       SC_COMPLETED = 68, SC_BUCKET_OVERFLOW = 69, SC_STALE = 72, SC_RECV_COOKIE = 78 };

int tcp_rtcfg(const char *script);

static bool have_peer(void)
{
	struct stat sb;
	if (stat("/etc/tcplisten.peer", &sb) == 0)
		return true;
	printf("tcplisten: no wire peer, nothing to check\n");
	return false;
}

static void limit(int seconds)
{
	struct itimerval it = {{0, 0}, {seconds, 0}};
	setitimer(ITIMER_REAL, &it, NULL);
}

static void configure(void)
{
	tcp_rtcfg("change device fxp0 flags 0\n"
		  "add unit fxp0 0\n"
		  "add family fxp0 0 inet\n"
		  "add address fxp0 0 inet 192.0.2.2/24\n");
}

static void stats(uint32_t w[96])
{
	size_t len = 96 * sizeof w[0];
	CHECK_OK(sysctlbyname("net.inet.tcp.stats", w, &len, NULL, 0));
}

static int set_knob(const char *name, int v)
{
	int was = 0;
	size_t len = sizeof was;
	CHECKF(sysctlbyname(name, &was, &len, &v, sizeof v) == 0, "%s errno %d", name, errno);
	return was;
}

// Announces the port to the host, which then starts its part.
static int listen_on(uint16_t port, int backlog)
{
	int s = socket(AF_INET, SOCK_STREAM, 0);
	T_REQUIRE(s >= 0);
	struct sin a = {16, AF_INET, (uint16_t)(port >> 8 | port << 8), {0}, {0}};
	CHECKF(bind(s, (const struct sockaddr *)&a, sizeof a) == 0, "bind errno %d", errno);
	CHECKF(listen(s, backlog) == 0, "listen errno %d", errno);
	printf("tcplisten: listening %u\n", port);
	fflush(NULL);
	return s;
}

static int accept_one(int l)
{
	int c = accept(l, NULL, NULL);
	T_REQUIRE(c >= 0);
	// Only stops a hang, under each case's own limit: the host's close of
	// the syncache case's last connection came after 60 s at load 84.
	struct timeval tv = {300, 0};
	setsockopt(c, SOL_SOCKET, SO_RCVTIMEO_OPT, &tv, sizeof tv);
	return c;
}

// Bytes read until the stream ends; *err the read's errno (0 at EOF).
static int drain(int c, int *err)
{
	char buf[512];
	int n = 0;
	ssize_t r;
	while ((r = read(c, buf, sizeof buf)) > 0)
		n += (int)r;
	*err = r < 0 ? errno : 0;
	return n;
}

static char block[3000];

// The host's three connections in the order they complete: the cached
// entry (offer 1000; an inexact reset ignored, a byte, then an exact
// reset), the cookie's (a SYN inside the window), and the last one, which
// the host makes after the unanswered entry has gone, and closes.
static void case_syncache(void)
{
	if (!have_peer())
		return;
	// Only stops a hang: the host's wait for the entry's end grows with its
	// load.
	limit(400);
	configure();
	// A default above the offers, so the sizes on the wire are the offers'.
	int mssdflt = set_knob("net.inet.tcp.mssdflt", 1400);
	int cookies = set_knob("net.inet.tcp.syncookies", 1);
	int rst = set_knob("net.inet.tcp.tcp_rst_syn_ack", 0);
	uint32_t w0[96], w1[96];
	stats(w0);
	int l = listen_on(7100, 64);
	static const struct {
		int bytes, err;
	} want[3] = {{1, 54}, {0, 54}, {0, 0}};
	memset(block, 'L', sizeof block);
	for (int i = 0; i < 3; i++) {
		int c = accept_one(l);
		if (i < 2)
			CHECK_EQ(write(c, block, sizeof block), (ssize_t)sizeof block);
		int err, n = drain(c, &err);
		printf("tcplisten: conn %d read %d errno %d\n", i, n, err);
		CHECKF(n == want[i].bytes && err == want[i].err, "conn %d: read %d errno %d", i, n,
		       err);
		close(c);
	}
	close(l);
	stats(w1);
	printf("tcplisten: counts dupsyn %u bucket_overflow %u recv_cookie %u bad_rst %u "
	       "retransmitted %u stale %u completed %u\n",
	       w1[SC_DUPSYN] - w0[SC_DUPSYN], w1[SC_BUCKET_OVERFLOW] - w0[SC_BUCKET_OVERFLOW],
	       w1[SC_RECV_COOKIE] - w0[SC_RECV_COOKIE], w1[BAD_RST] - w0[BAD_RST],
	       w1[SC_RETRANSMITTED] - w0[SC_RETRANSMITTED], w1[SC_STALE] - w0[SC_STALE],
	       w1[SC_COMPLETED] - w0[SC_COMPLETED]);
	CHECK_EQ(w1[SC_DUPSYN] - w0[SC_DUPSYN], 1u);
	CHECK_EQ(w1[SC_BUCKET_OVERFLOW] - w0[SC_BUCKET_OVERFLOW], 1u);
	CHECK_EQ(w1[SC_RECV_COOKIE] - w0[SC_RECV_COOKIE], 1u);
	CHECK(w1[BAD_RST] - w0[BAD_RST] >= 1);
	// The unanswered entry's three resends and its end at 45 s (the
	// bucket's 30 left run out about then too, how many before the last
	// connection depends on the clock).
	CHECK(w1[SC_RETRANSMITTED] - w0[SC_RETRANSMITTED] >= 3);
	CHECK(w1[SC_STALE] - w0[SC_STALE] >= 1);
	// The cached entry, the cookie's and the last connection.
	CHECK_EQ(w1[SC_COMPLETED] - w0[SC_COMPLETED], 3u);
	set_knob("net.inet.tcp.tcp_rst_syn_ack", rst);
	set_knob("net.inet.tcp.syncookies", cookies);
	set_knob("net.inet.tcp.mssdflt", mssdflt);
}

// The guest closes first and keeps the TIME_WAIT record; the host's
// SYN above the old sequence reopens through the listener.
static void case_time_wait(void)
{
	if (!have_peer())
		return;
	limit(60);
	configure();
	int l = listen_on(7101, 4);
	int c = accept_one(l);
	CHECK_EQ(write(c, "bye", 3), 3);
	close(c);
	c = accept_one(l);
	CHECK_EQ(write(c, "again", 5), 5);
	int err;
	drain(c, &err);
	printf("tcplisten: reopened connection ended with errno %d\n", err);
	close(c);
	close(l);
}

// Probes after 2 s of silence, one a second, three of them, then the
// connection is dropped with ETIMEDOUT.
static void case_keepalive(void)
{
	if (!have_peer())
		return;
	limit(60);
	configure();
	int l = listen_on(7102, 4);
	int c = accept_one(l);
	uint32_t w0[96], w1[96];
	stats(w0);
	int on = 1, idle = 2000, intvl = 1000, count = 3;
	CHECK_OK(setsockopt(c, SOL_SOCKET, SO_KEEPALIVE_OPT, &on, sizeof on));
	CHECK_OK(setsockopt(c, 6, TCP_KA_INTERVAL_OPT, &intvl, sizeof intvl));
	CHECK_OK(setsockopt(c, 6, TCP_KA_COUNT_OPT, &count, sizeof count));
	CHECK_OK(setsockopt(c, 6, TCP_KA_IDLE_OPT, &idle, sizeof idle));
	int err, n = drain(c, &err);
	stats(w1);
	printf("tcplisten: keepalive read %d errno %d probes %u drops %u\n", n, err,
	       w1[KEEP_PROBES] - w0[KEEP_PROBES], w1[KEEP_DROPS] - w0[KEEP_DROPS]);
	CHECK_EQ(err, 60);
	CHECK_EQ(w1[KEEP_PROBES] - w0[KEEP_PROBES], 3u);
	CHECK_EQ(w1[KEEP_DROPS] - w0[KEEP_DROPS], 1u);
	close(c);
	close(l);
}

// A peer whose window stays shut: the send buffer fills; an urgent send
// still goes in over a full buffer, but only so far: the socket layer's
// allowance over the buffer, then EWOULDBLOCK (TCP itself refused once
// with ENOBUFS).
static void case_oob_limit(void)
{
	if (!have_peer())
		return;
	limit(60);
	configure();
	int l = listen_on(7103, 4);
	int c = accept_one(l);
	CHECK_OK(fcntl(c, F_SETFL, O_NONBLOCK));
	long queued = 0;
	for (ssize_t w; (w = write(c, block, sizeof block)) > 0;)
		queued += w;
	CHECKF(errno == EWOULDBLOCK, "filling: errno %d", errno);
	int taken = 0, err = 0;
	for (int i = 0; i < 100; i++) {
		if (send(c, block, 100, MSG_OOB) != 100) {
			err = errno;
			break;
		}
		taken++;
	}
	printf("tcplisten: oob queued %ld then %d urgent sends, errno %d\n", queued, taken, err);
	CHECK(queued > 0);
	CHECK(taken >= 1);
	CHECK_EQ(err, EWOULDBLOCK);
	CHECK_ERR(write(c, block, 1), EWOULDBLOCK);
	close(c);
	close(l);
}

// Places in a connection list record (the control block's addresses and
// ports, the connection's state) and the list's header size.
enum { XT_LEN = 748, XIG_LEN = 24, XT_FPORT = 44, XT_LPORT = 46, XT_FADDR = 60, XT_LADDR = 76,
       XT_STATE = 300 };

static const uint8_t GUEST[4] = {192, 0, 2, 2}, SCAPY[4] = {192, 0, 2, 9};

// The state of the listed record with these ports, -1 when none.
static int listed_state(const uint8_t *buf, size_t len, uint16_t lport, uint16_t fport)
{
	for (size_t off = XIG_LEN; off + XT_LEN <= len; off += XT_LEN) {
		const uint8_t *x = buf + off;
		uint16_t lp, fp;
		memcpy(&lp, x + XT_LPORT, 2);
		memcpy(&fp, x + XT_FPORT, 2);
		if (lp != (uint16_t)(lport >> 8 | lport << 8) || fp != (uint16_t)(fport >> 8 | fport << 8))
			continue;
		if (fport != 0 && (memcmp(x + XT_LADDR, GUEST, 4) || memcmp(x + XT_FADDR, SCAPY, 4)))
			continue;
		int32_t st;
		memcpy(&st, x + XT_STATE, 4);
		return st;
	}
	return -1;
}

// net.inet.tcp.pcblist, .getcred and .drop on a connection the host made
// to 7104 from port 43300: listed established beside its listener, its
// owner's credential found by its addresses, then dropped (the reader gets
// ECONNABORTED, the host a reset).
static void case_connection_list(void)
{
	if (!have_peer())
		return;
	limit(60);
	configure();
	int l = listen_on(7104, 4);
	int c = accept_one(l);
	static uint8_t buf[256 * XT_LEN];
	size_t len = 0;
	CHECK_OK(sysctlbyname("net.inet.tcp.pcblist", NULL, &len, NULL, 0));
	CHECK(len >= XIG_LEN * 2 + 2 * XT_LEN);
	len = sizeof buf;
	CHECK_OK(sysctlbyname("net.inet.tcp.pcblist", buf, &len, NULL, 0));
	CHECKF((len - 2 * XIG_LEN) % XT_LEN == 0, "list of %u bytes", (unsigned)len);
	CHECK_EQ(listed_state(buf, len, 7104, 43300), 4);   // ESTABLISHED
	CHECK_EQ(listed_state(buf, len, 7104, 0), 1);       // LISTEN
	CHECK_ERR(sysctlbyname("net.inet.tcp.pcblist", NULL, NULL, buf, 24), EPERM);
	struct sin pair[2] = {{16, AF_INET, (uint16_t)(7104 >> 8 | 7104 << 8), {192, 0, 2, 2}, {0}},
			      {16, AF_INET, (uint16_t)(43300 >> 8 | 43300 << 8), {192, 0, 2, 9}, {0}}};
	struct {
		unsigned version;
		uint32_t uid;
		uint8_t rest[128];
	} xuc;
	len = sizeof xuc;
	CHECK_OK(sysctlbyname("net.inet.tcp.getcred", &xuc, &len, pair, sizeof pair));
	CHECK_EQ(xuc.uid, (uint32_t)geteuid());
	struct sin other[2] = {pair[0], pair[1]};
	other[1].port = 1;
	len = sizeof xuc;
	CHECK_ERR(sysctlbyname("net.inet.tcp.getcred", &xuc, &len, other, sizeof other), ENOENT);
	uint8_t area[256] = {0};
	memcpy(area, &pair[1], sizeof pair[1]);
	memcpy(area + 128, &pair[0], sizeof pair[0]);
	CHECK_ERR(sysctlbyname("net.inet.tcp.drop", NULL, NULL, area, 100), ENOMEM);
	CHECK_OK(sysctlbyname("net.inet.tcp.drop", NULL, NULL, area, sizeof area));
	char ch;
	CHECK_ERR(read(c, &ch, 1), ECONNABORTED);
	CHECK_ERR(sysctlbyname("net.inet.tcp.drop", NULL, NULL, area, sizeof area), ESRCH);
	printf("tcplisten: listed, credential found, dropped\n");
	close(c);
	close(l);
}

static const struct t_case cases[] = {
    {"syncache", case_syncache},
    {"time_wait", case_time_wait},
    {"keepalive", case_keepalive},
    {"oob_limit", case_oob_limit},
    {"connection_list", case_connection_list},
};

int main(int argc, char **argv) { return t_main(argc, argv, cases, T_COUNT(cases)); }
