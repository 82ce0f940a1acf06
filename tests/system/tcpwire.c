// TCP from user programs against the host's Linux stack, run by
// tests/system/tcp_sys_wire.py with fxp0 on a tap (the image then holds
// /etc/tcpwire.peer; without it there is nothing to check). The host
// (192.0.2.1) runs an echo listener on 7001 and, when the guest says it
// listens, connects to the guest's 7002 and 7003.
//   out:      the guest connects, sends 1 MiB and reads it back intact;
//   in:       the host sends 1 MiB to the guest's echo, checks it itself;
//   many_out: 100 connections open at once from the guest, a record each;
//   many_in:  the host opens 200 at once to the guest, which echoes each.

#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

struct sin {
	uint8_t len, family;
	uint16_t port;
	uint8_t addr[4];
	uint8_t zero[8];
};

#define BULK (1 << 20)
#define MANY_OUT 100
#define MANY_IN 200

static char out[16384];
static uint8_t tx[65536], rx[65536];

static uint16_t be16(uint16_t v)
{
	return (uint16_t)(v >> 8 | v << 8);
}

static void pause_ms(int ms)
{
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
	nanosleep(&ts, NULL);
}

static bool have_peer(void)
{
	struct stat sb;
	if (stat("/etc/tcpwire.peer", &sb) == 0)
		return true;
	printf("tcpwire: no wire peer, nothing to check\n");
	return false;
}

static void limit(int seconds)
{
	struct itimerval it = {{0, 0}, {seconds, 0}};
	setitimer(ITIMER_REAL, &it, NULL);
}

int tcp_rtcfg(const char *script);

// Every case runs in a process of its own: the first one configures,
// the later ones find the address there already.
static void configure(void)
{
	int r = tcp_rtcfg("change device fxp0 flags 0\n"
		      "add unit fxp0 0\n"
		      "add family fxp0 0 inet\n"
		      "add address fxp0 0 inet 192.0.2.2/24\n");
	printf("tcpwire: rtcfg %d\n", r);
}

static struct sin host(uint16_t port)
{
	struct sin s = {16, AF_INET, be16(port), {192, 0, 2, 1}, {0}};
	return s;
}

static int connect_host(uint16_t port)
{
	int s = socket(AF_INET, SOCK_STREAM, 0);
	if (s < 0)
		return -1;
	struct sin a = host(port);
	for (int i = 0; i < 20; i++) {
		if (connect(s, (const struct sockaddr *)&a, sizeof a) == 0)
			return s;
		if (errno != ECONNREFUSED && errno != ETIMEDOUT)
			break;
		close(s);
		pause_ms(500);
		if ((s = socket(AF_INET, SOCK_STREAM, 0)) < 0)
			return -1;
	}
	close(s);
	return -1;
}

static int listen_on(uint16_t port, int backlog)
{
	int s = socket(AF_INET, SOCK_STREAM, 0);
	CHECKF(s >= 0, "socket errno %d", errno);
	struct sin a = {16, AF_INET, be16(port), {0}, {0}};
	CHECKF(bind(s, (const struct sockaddr *)&a, sizeof a) == 0, "bind errno %d", errno);
	CHECKF(listen(s, backlog) == 0, "listen errno %d", errno);
	return s;
}

static uint8_t pattern(long i)
{
	return (uint8_t)(i * 7 + (i >> 9) + 3);
}

static bool write_all(int s, const uint8_t *p, size_t n)
{
	while (n > 0) {
		ssize_t w = send(s, p, n, 0);
		if (w <= 0)
			return false;
		p += w;
		n -= (size_t)w;
	}
	return true;
}

// Echoes what arrives until the peer closes; the byte count.
static long echo(int c)
{
	long n = 0;
	for (ssize_t r; (r = recv(c, rx, sizeof rx, 0)) > 0; n += r)
		if (!write_all(c, rx, (size_t)r))
			return -1;
	return n;
}

static void fill(long from, size_t n)
{
	for (size_t i = 0; i < n; i++)
		tx[i] = pattern(from + (long)i);
}

// A writer child sends BULK bytes of the pattern and shuts its side; the
// parent reads the echo back and compares.
static void case_out(void)
{
	if (!have_peer())
		return;
	limit(180);
	configure();
	int s = connect_host(7001);
	T_REQUIRE(s >= 0);
	pid_t pid = fork();
	if (pid == 0) {
		for (long off = 0; off < BULK; off += (long)sizeof tx) {
			fill(off, sizeof tx);
			if (!write_all(s, tx, sizeof tx))
				_exit(1);
		}
		shutdown(s, SHUT_WR);
		_exit(0);
	}
	long got = 0, bad = -1;
	for (ssize_t r; (r = recv(s, rx, sizeof rx, 0)) > 0; got += r)
		for (ssize_t i = 0; i < r && bad < 0; i++)
			if (rx[i] != pattern(got + i))
				bad = got + i;
	int status = -1;
	waitpid(pid, &status, 0);
	CHECK_EQ(status, 0);
	CHECK_EQ(got, (long)BULK);
	CHECKF(bad < 0, "byte %ld differs", bad);
	CHECK_OK(close(s));
	printf("tcpwire: out echoed %ld\n", got);
}

static void case_in(void)
{
	if (!have_peer())
		return;
	limit(180);
	configure();
	int l = listen_on(7002, 5);
	printf("tcpwire: listening 7002\n");
	fflush(NULL);
	struct sin peer;
	socklen_t plen = sizeof peer;
	int c = accept(l, (struct sockaddr *)&peer, &plen);
	T_REQUIRE(c >= 0);
	CHECK(peer.addr[0] == 192 && peer.addr[3] == 1);
	long n = echo(c);
	CHECK_EQ(n, (long)BULK);
	CHECK_OK(close(c));
	CHECK_OK(close(l));
	printf("tcpwire: in echoed %ld\n", n);
}

static void case_many_out(void)
{
	if (!have_peer())
		return;
	limit(180);
	configure();
	int s[MANY_OUT];
	for (int i = 0; i < MANY_OUT; i++) {
		s[i] = connect_host(7001);
		CHECKF(s[i] >= 0, "connection %d: errno %d", i, errno);
		T_REQUIRE(s[i] >= 0);
	}
	for (int i = 0; i < MANY_OUT; i++) {
		char rec[32];
		int n = snprintf(rec, sizeof rec, "record %03d\n", i);
		CHECK(write_all(s[i], (const uint8_t *)rec, (size_t)n));
	}
	int good = 0;
	for (int i = 0; i < MANY_OUT; i++) {
		char want[32], got[32];
		int n = snprintf(want, sizeof want, "record %03d\n", i), k = 0;
		while (k < n) {
			ssize_t r = recv(s[i], got + k, (size_t)(n - k), 0);
			if (r <= 0)
				break;
			k += (int)r;
		}
		good += k == n && memcmp(got, want, (size_t)n) == 0;
		close(s[i]);
	}
	CHECK_EQ(good, MANY_OUT);
	printf("tcpwire: many out %d\n", good);
}

static void case_many_in(void)
{
	if (!have_peer())
		return;
	limit(180);
	configure();
	int l = listen_on(7003, 128);
	printf("tcpwire: listening 7003\n");
	fflush(NULL);
	int done = 0;
	for (int i = 0; i < MANY_IN; i++) {
		int c = accept(l, NULL, NULL);
		if (c < 0)
			break;
		done += echo(c) > 0;
		close(c);
	}
	CHECK_EQ(done, MANY_IN);
	close(l);
	printf("tcpwire: many in %d\n", done);
	(void)out;
}

static void nap(int ms)
{
	pause_ms(ms);
}

static int tcp_opt(int s, int name, int *v, bool set)
{
	u_int len = sizeof *v;
	int r = set ? setsockopt(s, 6, name, v, sizeof *v) : getsockopt(s, 6, name, v, &len);
	return r == 0 ? 0 : errno;
}

// The host's 7010 sends "ab" and then "!" as urgent data: read once, then
// EINVAL; a peek leaves it; the in-band bytes stay.
static void case_oob(void)
{
	if (!have_peer())
		return;
	limit(60);
	configure();
	int s = connect_host(7010);
	T_REQUIRE(s >= 0);
	char b = 0;
	ssize_t r = -1;
	// Before the urgent segment arrives there is no mark yet (EINVAL).
	for (int i = 0; i < 200 && (r = recv(s, &b, 1, MSG_OOB | MSG_PEEK)) < 0 &&
			(errno == EWOULDBLOCK || errno == EINVAL);
	     i++)
		nap(20);
	CHECK_EQ(r, 1);
	CHECK_EQ(b, '!');
	b = 0;
	CHECK_EQ(recv(s, &b, 1, MSG_OOB), 1);
	CHECK_EQ(b, '!');
	CHECK_ERR(recv(s, &b, 1, MSG_OOB), EINVAL);
	char buf[4];
	CHECK_EQ(recv(s, buf, 2, MSG_PEEK), 2);
	CHECK_EQ(recv(s, buf, sizeof buf, 0), 2);
	CHECK(buf[0] == 'a' && buf[1] == 'b');
	close(s);
}

// A linger-0 close resets the connection: the host's 7011 reports what
// its read saw.
static void case_linger_reset(void)
{
	if (!have_peer())
		return;
	limit(60);
	configure();
	int s = connect_host(7011);
	T_REQUIRE(s >= 0);
	CHECK_EQ(send(s, "x", 1, 0), 1);
	nap(500);
	struct {
		int on, secs;
	} lg = {1, 0};
	CHECK_OK(setsockopt(s, SOL_SOCKET, 0x80, &lg, sizeof lg));
	CHECK_OK(close(s));
	printf("tcpwire: linger closed\n");
	nap(1000);
}

// The side that closes first ends in TIME_WAIT, where TCP options fail
// with ECONNRESET while other levels still get through.
static void case_time_wait(void)
{
	if (!have_peer())
		return;
	limit(60);
	configure();
	int s = connect_host(7001);
	T_REQUIRE(s >= 0);
	CHECK_OK(shutdown(s, SHUT_WR));
	char b;
	CHECK_EQ(recv(s, &b, 1, 0), 0);
	int v = -1, e = 0;
	for (int i = 0; i < 100 && (e = tcp_opt(s, 0x400, &v, false)) == 0; i++)
		nap(20);
	CHECK_EQ(e, ECONNRESET);
	v = 1;
	CHECK_EQ(tcp_opt(s, 1, &v, true), ECONNRESET);
	int on = 1;
	CHECK_OK(setsockopt(s, SOL_SOCKET, 0x8, &on, sizeof on));
	close(s);
}

static uint32_t stat_word(int i)
{
	uint32_t w[96];
	size_t len = sizeof w;
	return sysctlbyname("net.inet.tcp.stats", w, &len, NULL, 0) == 0 ? w[i] : 0;
}

// Segment signatures with the host's TCP_MD5SIG: a key for 192.0.2.1 in
// the default table; a signed connection out to 7020 and one in on 7021
// echo; on 7022 the host signs with another key and no connection comes
// up, the SYN counted as an authentication drop.
static void case_md5(void)
{
	if (!have_peer())
		return;
	limit(90);
	configure();
	struct {
		uint32_t laddr, faddr;
		uint16_t table, len;
		uint8_t key[80];
	} k = {0, 0, 0, 15, {0}};
	uint8_t peer[4] = {192, 0, 2, 1};
	memcpy(&k.faddr, peer, 4);
	memcpy(k.key, "kestova-md5-key", 15);
	int s = socket(AF_INET, SOCK_STREAM, 0);
	CHECK_OK(setsockopt(s, 6, 0x1000000, &k, sizeof k));
	close(s);
	s = connect_host(7020);
	T_REQUIRE(s >= 0);
	CHECK(write_all(s, (const uint8_t *)"signed out", 10));
	shutdown(s, SHUT_WR);
	char buf[32];
	ssize_t n = 0;
	for (ssize_t r; (r = recv(s, buf + n, sizeof buf - (size_t)n, 0)) > 0;)
		n += r;
	CHECK_EQ(n, 10);
	CHECK(memcmp(buf, "signed out", 10) == 0);
	close(s);
	int l = listen_on(7021, 4);
	printf("tcpwire: listening 7021\n");
	fflush(NULL);
	int c = accept(l, NULL, NULL);
	T_REQUIRE(c >= 0);
	CHECK(echo(c) > 0);
	close(c);
	close(l);
	// The log reader: with it open the refusal's message is kept.
	int klog = open("/dev/klog", O_RDONLY | O_NONBLOCK);
	CHECKF(klog >= 0, "klog errno %d", errno);
	static char msgs[65536];
	while (klog >= 0 && read(klog, msgs, sizeof msgs) > 0)
		;
	uint32_t drops = stat_word(93);
	l = listen_on(7022, 4);
	CHECK_OK(fcntl(l, F_SETFL, O_NONBLOCK));
	printf("tcpwire: listening 7022\n");
	fflush(NULL);
	for (int i = 0; i < 100 && stat_word(93) == drops; i++)
		pause_ms(100);
	CHECK(stat_word(93) > drops);
	pause_ms(4000);   // the host gives up after 3 s
	CHECK_ERR(accept(l, NULL, NULL), EWOULDBLOCK);
	ssize_t ml = klog >= 0 ? read(klog, msgs, sizeof msgs - 1) : -1;
	msgs[ml > 0 ? ml : 0] = 0;
	close(klog);
	char *line = strstr(msgs, "tcp_auth_ok: Packet from 192.0.2.1");
	CHECKF(line != NULL, "no log line for the badly signed SYN");
	if (line != NULL) {
		char *nl = strchr(line, '\n');
		if (nl != NULL)
			*nl = 0;
		printf("tcpwire: logged %s\n", line);
	}
	close(l);
	k.len = 0;
	s = socket(AF_INET, SOCK_STREAM, 0);
	CHECK_OK(setsockopt(s, 6, 0x1000000, &k, sizeof k));
	close(s);
}

// The counters the host checks under loss, by their places in the
// exported record.
static void case_counters(void)
{
	if (!have_peer())
		return;
	uint32_t w[96];
	size_t len = sizeof w;
	CHECK_OK(sysctlbyname("net.inet.tcp.stats", w, &len, NULL, 0));
	CHECK_EQ(len, sizeof w);
	printf("tcpwire: stats rexmit_pack %u oo_pack %u sack_recovery %u sack_rexmits %u "
	       "sack_rcv_blocks %u sack_send_blocks %u\n",
	       w[19], w[38], w[82], w[83], w[85], w[86]);
}

static const struct t_case cases[] = {{"out", case_out},	   {"in", case_in},
				      {"many_out", case_many_out}, {"many_in", case_many_in},
				      {"oob", case_oob},	   {"linger_reset", case_linger_reset},
				      {"time_wait", case_time_wait},	   {"md5", case_md5},
				      {"counters", case_counters}};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
