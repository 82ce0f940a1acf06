// Raw IP sockets from user space, over our own address: who may open
// them, the request errors, the raw options, ICMP's hand-off, delivery to every socket of a
// protocol and to protocol 0, the caller's header, the PIM filter and the
// socket list; through pkttap.ko (in the place of the platform code) the
// keep-TTL tag and what control messages hand to the platform.

#include <stdint.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

struct sin {
	uint8_t len, family;
	uint16_t port;
	uint8_t addr[4];
	uint8_t zero[8];
};

#define IP_HDRINCL 2
#define IP_TTL 4
#define IP_RECV_ALL 105
#define IP_PIM_FILTER 125
#define SO_RCVTIMEO_OPT 0x1006

int tcp_rtcfg(const char *script);
int kldload(const char *file);
int kldunload(int fileid);

static void configure(void)
{
	tcp_rtcfg("change device fxp0 flags 0\n"
		  "add unit fxp0 0\n"
		  "add family fxp0 0 inet\n"
		  "add address fxp0 0 inet 192.0.2.2/24\n");
}

static struct sin self(void)
{
	struct sin s = {16, AF_INET, 0, {192, 0, 2, 2}, {0}};
	return s;
}

static int raw(int proto)
{
	int s = socket(AF_INET, SOCK_RAW, proto);
	CHECKF(s >= 0, "raw socket %d: errno %d", proto, errno);
	struct timeval tv = {10, 0};
	setsockopt(s, SOL_SOCKET, SO_RCVTIMEO_OPT, &tv, sizeof tv);
	return s;
}

static uint16_t be16(uint16_t v)
{
	return (uint16_t)(v >> 8 | v << 8);
}

static int set_i(int s, int name, int v)
{
	return setsockopt(s, 0, name, &v, sizeof v) == 0 ? 0 : errno;
}

static int get_i(int s, int name)
{
	int v = -1;
	socklen_t len = sizeof v;
	return getsockopt(s, 0, name, &v, &len) == 0 ? v : -errno;
}

static int send_self(int s, const void *p, size_t n)
{
	struct sin a = self();
	return sendto(s, p, n, 0, (const struct sockaddr *)&a, sizeof a) == (ssize_t)n ? 0 : errno;
}

// The next packet of a raw socket (with its IP header); -1 on time-out.
static int next_packet(int s, uint8_t *buf, size_t cap)
{
	return (int)recv(s, buf, cap, 0);
}

static uint16_t cksum(const uint8_t *p, int n)
{
	uint32_t s = 0;
	for (int i = 0; i + 1 < n; i += 2)
		s += (uint32_t)(p[i] << 8 | p[i + 1]);
	if (n & 1)
		s += (uint32_t)p[n - 1] << 8;
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (uint16_t)~s;
}

// Only root opens raw sockets; the protocol must fit a byte.
static void case_who_may_open(void)
{
	int s = raw(0);
	close(s);
	CHECK_ERR(socket(AF_INET, SOCK_RAW, 256), EPROTONOSUPPORT);
	pid_t pid = fork();
	T_REQUIRE(pid >= 0);
	if (pid == 0) {
		if (setuid(5) != 0)
			_exit(90);
		_exit(socket(AF_INET, SOCK_RAW, 1) < 0 && errno == EPERM ? 0 : 91);
	}
	int st = 0;
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "user raw socket: status %#x", st);
}

// Bind and connect take IPv4 socket addresses of 16 bytes; a connected
// socket sends only to its peer, an unconnected one needs an address.
static void case_request_errors(void)
{
	int s = raw(89);
	struct sin a = self();
	CHECK_ERR(bind(s, (const struct sockaddr *)&a, 8), EINVAL);
	struct sin other = a;
	other.family = 1;
	CHECK_ERR(bind(s, (const struct sockaddr *)&other, sizeof other), EAFNOSUPPORT);
	CHECK_OK(bind(s, (const struct sockaddr *)&a, sizeof a));
	CHECK(send(s, "x", 1, 0) < 0);
	CHECK(errno == ENOTCONN || errno == EDESTADDRREQ);
	CHECK_OK(connect(s, (const struct sockaddr *)&a, sizeof a));
	CHECK_ERR(sendto(s, "x", 1, 0, (const struct sockaddr *)&a, sizeof a), EISCONN);
	struct sin peer;
	socklen_t len = sizeof peer;
	CHECK_OK(getpeername(s, (struct sockaddr *)&peer, &len));
	CHECK(peer.addr[0] == 192 && peer.addr[3] == 2);
	CHECK_OK(shutdown(s, SHUT_WR));
	CHECK(send(s, "x", 1, MSG_NOSIGNAL) < 0);
	close(s);
}

// An echo request to the limited broadcast or a group, with no interface
// chosen for it, has none to leave by (and no source address).
static void case_group_without_interface(void)
{
	configure();
	int s = raw(1);
	const uint8_t echo[8] = {8, 0, 0xf7, 0xff, 0, 0, 0, 0};
	struct sin all = {16, AF_INET, 0, {255, 255, 255, 255}, {0}};
	struct sin group = {16, AF_INET, 0, {224, 0, 0, 1}, {0}};
	CHECK_ERR(sendto(s, echo, sizeof echo, 0, (const struct sockaddr *)&all, sizeof all),
		  EHOSTUNREACH);
	CHECK_ERR(sendto(s, echo, sizeof echo, 0, (const struct sockaddr *)&group, sizeof group),
		  EHOSTUNREACH);
	close(s);
}

// The three raw options, and IP's own through them; receive-all counted
// once however often it is set.
static void case_raw_options(void)
{
	int s = raw(89);
	CHECK_EQ(set_i(s, IP_HDRINCL, 1), 0);
	CHECK_EQ(get_i(s, IP_HDRINCL), 8);
	CHECK_EQ(set_i(s, IP_HDRINCL, 0), 0);
	CHECK_EQ(get_i(s, IP_HDRINCL), 0);
	CHECK_EQ(set_i(s, IP_RECV_ALL, 1), 0);
	CHECK_EQ(set_i(s, IP_RECV_ALL, 1), 0);
	CHECK_EQ(get_i(s, IP_RECV_ALL), 2048);
	CHECK_EQ(set_i(s, IP_PIM_FILTER, 16), EOPNOTSUPP);
	CHECK_EQ(set_i(s, IP_TTL, 7), 0);
	CHECK_EQ(get_i(s, IP_TTL), 7);
	int v = 1;
	CHECK_ERR(setsockopt(s, 6, IP_HDRINCL, &v, sizeof v), EINVAL);
	close(s);
	int p = raw(103);
	static const struct {
		int value, err, got;
	} rows[] = {{16, 0, 16}, {32, 0, 32}, {0, 0, 0}, {17, EINVAL, 0}, {48, EINVAL, 0},
		    {31, EINVAL, 0}};
	for (int i = 0; i < T_COUNT(rows); i++) {
		CHECKF(set_i(p, IP_PIM_FILTER, rows[i].value) == rows[i].err, "filter %d",
		       rows[i].value);
		CHECKF(get_i(p, IP_PIM_FILTER) == rows[i].got, "filter %d reads %d",
		       rows[i].value, get_i(p, IP_PIM_FILTER));
	}
	close(p);
}

// ICMP hands what it does not consume to raw IP: an echo reply sent to
// ourselves reaches the ICMP socket and a protocol-0 one, whole. (An
// echo request is answered by ICMP itself; the ping against a real peer
// is the wire test's.)
static void case_icmp_to_raw(void)
{
	configure();
	int s = raw(1), all = raw(0);
	uint8_t rep[16] = {0, 0, 0, 0, 0x12, 0x34, 0, 1, 'k', 'e', 's', 't', 'o', 'v', 'a', '!'};
	uint16_t c = cksum(rep, sizeof rep);
	rep[2] = (uint8_t)(c >> 8);
	rep[3] = (uint8_t)c;
	CHECK_EQ(send_self(s, rep, sizeof rep), 0);
	int socks[2] = {s, all};
	for (int i = 0; i < 2; i++) {
		uint8_t buf[128];
		int n = next_packet(socks[i], buf, sizeof buf);
		CHECKF(n == 36, "socket %d: %d bytes", i, n);
		if (n != 36)
			continue;
		CHECK(buf[9] == 1 && buf[12] == 192 && buf[15] == 2);
		CHECK(memcmp(buf + 20, rep, 16) == 0);
	}
	close(s);
	close(all);
}

// An echo request to one of our own addresses is answered: ICMP finds
// the table of what it received from this host itself.
static void case_echo_to_self(void)
{
	configure();
	int s = raw(1);
	uint8_t req[16] = {8, 0, 0, 0, 0x43, 0x21, 0, 7, 'k', 'e', 's', 't', 'o', 'v', 'a', '?'};
	uint16_t c = cksum(req, sizeof req);
	req[2] = (uint8_t)(c >> 8);
	req[3] = (uint8_t)c;
	CHECK_EQ(send_self(s, req, sizeof req), 0);
	int replies = 0;
	for (int i = 0; i < 4 && replies == 0; i++) {
		uint8_t buf[128];
		int n = next_packet(s, buf, sizeof buf);
		if (n < 0)
			break;
		replies += n == 36 && buf[20] == 0 && buf[24] == 0x43 && buf[25] == 0x21 &&
			   memcmp(buf + 28, req + 8, 8) == 0;
	}
	CHECK_EQ(replies, 1);
	close(s);
}

// Two sockets of protocol 89 both get a packet; one bound to another
// address does not.
static void case_every_socket_of_a_protocol(void)
{
	configure();
	int a = raw(89), b = raw(89), other = raw(89), tx = raw(89);
	struct sin far = {16, AF_INET, 0, {192, 0, 2, 77}, {0}};
	CHECK_OK(bind(other, (const struct sockaddr *)&far, sizeof far));
	CHECK_EQ(send_self(tx, "ospf-ish", 8), 0);
	uint8_t buf[128];
	CHECK_EQ(next_packet(a, buf, sizeof buf), 28);
	CHECK(memcmp(buf + 20, "ospf-ish", 8) == 0);
	CHECK_EQ(next_packet(b, buf, sizeof buf), 28);
	CHECK_ERR(recv(other, buf, sizeof buf, MSG_DONTWAIT), EAGAIN);
	close(a);
	close(b);
	close(other);
	close(tx);
}

// The caller's header: a host-order total length is turned around, a
// length past the packet or a header below 20 bytes is refused.
static void case_caller_header(void)
{
	configure();
	int rx = raw(89), tx = raw(89);
	CHECK_EQ(set_i(tx, IP_HDRINCL, 1), 0);
	uint8_t p[24] = {0x45, 0, 24, 0, 0, 0, 0, 0, 9, 89, 0, 0, 192, 0, 2, 2,
			 192, 0, 2, 2, 'h', 'd', 'r', '!'};
	CHECK_EQ(send_self(tx, p, sizeof p), 0);
	uint8_t buf[128];
	int n = next_packet(rx, buf, sizeof buf);
	CHECK_EQ(n, 24);
	CHECK(buf[2] == 0 && buf[3] == 24 && buf[8] <= 9 && memcmp(buf + 20, "hdr!", 4) == 0);
	p[2] = 0;
	p[3] = 40;
	CHECK_EQ(send_self(tx, p, sizeof p), EINVAL);
	CHECK_EQ(send_self(tx, p, 12), EINVAL);
	p[0] = 0x44;
	p[3] = 24;
	CHECK_EQ(send_self(tx, p, sizeof p), EINVAL);
	close(rx);
	close(tx);
}

// PIM sockets filtering on the message type: 16 hellos only, 32 the rest,
// neither a message too short to have a type.
static void case_pim_filter(void)
{
	configure();
	int hello = raw(103), rest = raw(103), tx = raw(103);
	CHECK_EQ(set_i(hello, IP_PIM_FILTER, 16), 0);
	CHECK_EQ(set_i(rest, IP_PIM_FILTER, 32), 0);
	uint8_t msg[4] = {0x20, 0, 0, 0};
	CHECK_EQ(send_self(tx, msg, sizeof msg), 0);  // type 0: hello
	msg[0] = 0x23;
	CHECK_EQ(send_self(tx, msg, sizeof msg), 0);  // type 3
	uint8_t buf[64];
	CHECK_EQ(next_packet(hello, buf, sizeof buf), 24);
	CHECK_EQ(buf[20], 0x20);
	CHECK_ERR(recv(hello, buf, sizeof buf, MSG_DONTWAIT), EAGAIN);
	CHECK_EQ(next_packet(rest, buf, sizeof buf), 24);
	CHECK_EQ(buf[20], 0x23);
	CHECK_ERR(recv(rest, buf, sizeof buf, MSG_DONTWAIT), EAGAIN);
	// A message without its type byte passes no filter; the unfiltered
	// sender still gets it (after the two above).
	CHECK_EQ(send_self(tx, msg, 0), 0);
	CHECK_EQ(next_packet(tx, buf, sizeof buf), 24);
	CHECK_EQ(next_packet(tx, buf, sizeof buf), 24);
	CHECK_EQ(next_packet(tx, buf, sizeof buf), 20);
	CHECK_ERR(recv(hello, buf, sizeof buf, MSG_DONTWAIT), EAGAIN);
	CHECK_ERR(recv(rest, buf, sizeof buf, MSG_DONTWAIT), EAGAIN);
	close(hello);
	close(rest);
	close(tx);
}

// The socket list: its size rule, one record per socket, no writes.
static void case_pcblist(void)
{
	size_t len = 0;
	CHECK_OK(sysctlbyname("net.inet.raw.pcblist", NULL, &len, NULL, 0));
	size_t before = len;
	int s1 = raw(50), s2 = raw(51);
	CHECK_OK(sysctlbyname("net.inet.raw.pcblist", NULL, &len, NULL, 0));
	CHECK(len >= before + 2 * 380);
	static uint8_t buf[64 * 1024];
	len = sizeof buf;
	CHECK_OK(sysctlbyname("net.inet.raw.pcblist", buf, &len, NULL, 0));
	CHECK(len >= 48 + 2 * 380 && (len - 48) % 380 == 0);
	CHECK_ERR(sysctlbyname("net.inet.raw.pcblist", NULL, NULL, buf, 24), EPERM);
	int v = 0;
	len = sizeof v;
	CHECK_OK(sysctlbyname("net.inet.raw.sendspace", &v, &len, NULL, 0));
	CHECK_EQ(v, 8192);
	close(s1);
	close(s2);
}

// What pkttap.ko saw (its struct pkttap_record).
struct tap {
	int32_t proto, out, keep_ttl, cmsg, cmsg_level, cmsg_type, check, flags;
};

static struct tap tap_read(void)
{
	struct tap t;
	size_t len = sizeof t;
	memset(&t, 0xff, sizeof t);
	CHECK_OK(sysctlbyname("debug.pkttap", &t, &len, NULL, 0));
	CHECK_EQ(len, sizeof t);
	return t;
}

static void tap_watch(int proto)
{
	CHECK_OK(sysctlbyname("debug.pkttap", NULL, NULL, &proto, sizeof proto));
}

static int tap_load(void)
{
	int mod = kldload("/boot/modules/pkttap.ko");
	CHECKF(mod >= 0, "kldload pkttap: errno %d", errno);
	return mod;
}

#define SO_KEEP_TTL 0x200000
#define SO_DONTROUTE 0x10

// A neighbour that never answers (fxp0 is alone on its hub): what is sent
// there reaches IPv4 output and waits for ARP.
static struct sin neighbour(uint16_t port)
{
	struct sin s = {16, AF_INET, port, {192, 0, 2, 1}, {0}};
	return s;
}

// Socket option 0x200000 puts the keep-TTL tag on each packet a raw
// socket sends, and only while it is on; a UDP socket's option tags nothing.
static void case_keep_ttl_tag(void)
{
	configure();
	int mod = tap_load();
	T_REQUIRE(mod >= 0);
	tap_watch(89);
	int s = raw(89);
	struct sin to = neighbour(0);
	const struct {
		int on;
		int tagged;
	} rows[] = {{0, 0}, {1, 1}, {1, 1}, {0, 0}};
	int out = 0, tagged = 0;
	for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
		int v = rows[i].on;
		CHECK_OK(setsockopt(s, SOL_SOCKET, SO_KEEP_TTL, &v, sizeof v));
		CHECK_EQ(sendto(s, "keepttl", 7, 0, (const struct sockaddr *)&to, sizeof to), 7);
		out++;
		tagged += rows[i].tagged;
		struct tap t = tap_read();
		CHECKF(t.out == out && t.keep_ttl == tagged, "row %zu: %d sent, %d tagged", i,
		       (int)t.out, (int)t.keep_ttl);
	}
	close(s);
	tap_watch(17);
	int u = socket(AF_INET, SOCK_DGRAM, 0);
	T_REQUIRE(u >= 0);
	int v = 1;
	CHECK_OK(setsockopt(u, SOL_SOCKET, SO_KEEP_TTL, &v, sizeof v));
	struct sin uto = neighbour(be16(7));
	CHECK_EQ(sendto(u, "udp", 3, 0, (const struct sockaddr *)&uto, sizeof uto), 3);
	struct tap t = tap_read();
	CHECK(t.out == 1 && t.keep_ttl == 0);
	close(u);
	CHECK_OK(kldunload(mod));
}

// A control message of no kind IPv4 handles reaches the platform with the
// sender's words: control protocol (UDP to port 3503, RSVP, ICMP) and the
// output flags, 0x10 with SO_DONTROUTE.
static void case_cmsg_platform_words(void)
{
	configure();
	int mod = tap_load();
	T_REQUIRE(mod >= 0);
	tap_watch(0);
	const struct {
		int type, proto;
		uint16_t port;
		int dontroute, check, flags;
	} rows[] = {
	    {SOCK_DGRAM, 0, 3503, 1, 1, 0x10}, {SOCK_DGRAM, 0, 3503, 0, 1, 0},
	    {SOCK_DGRAM, 0, 3504, 1, 0, 0x10}, {SOCK_RAW, 46, 0, 1, 1, 0x30},
	    {SOCK_RAW, 89, 0, 0, 0, 0x20},
	};
	for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
		int s = socket(AF_INET, rows[i].type, rows[i].proto);
		T_REQUIRE(s >= 0);
		CHECK_OK(setsockopt(s, SOL_SOCKET, SO_DONTROUTE, &rows[i].dontroute, sizeof(int)));
		uint8_t cbuf[16] = {0};
		struct cmsghdr h = {sizeof cbuf, 200, 7};
		memcpy(cbuf, &h, sizeof h);
		struct sin to = neighbour(be16(rows[i].port));
		struct iovec iov = {(void *)"plat", 4};
		struct msghdr mh = {0};
		mh.msg_name = &to;
		mh.msg_namelen = sizeof to;
		mh.msg_iov = &iov;
		mh.msg_iovlen = 1;
		mh.msg_control = cbuf;
		mh.msg_controllen = sizeof cbuf;
		int before = tap_read().cmsg;
		(void)sendmsg(s, &mh, 0);   // the words are what counts here
		struct tap t = tap_read();
		CHECKF(t.cmsg == before + 1 && t.cmsg_level == 200 && t.cmsg_type == 7,
		       "row %zu: %d calls, level %d type %d", i, (int)(t.cmsg - before),
		       (int)t.cmsg_level, (int)t.cmsg_type);
		CHECKF(t.check == rows[i].check && t.flags == rows[i].flags,
		       "row %zu: check %d flags %#x", i, (int)t.check, (unsigned)t.flags);
		close(s);
	}
	CHECK_OK(kldunload(mod));
}

static const struct t_case cases[] = {
    {"who_may_open", case_who_may_open},
    {"request_errors", case_request_errors},
    {"group_without_interface", case_group_without_interface},
    {"raw_options", case_raw_options},
    {"icmp_to_raw", case_icmp_to_raw},
    {"echo_to_self", case_echo_to_self},
    {"every_socket_of_a_protocol", case_every_socket_of_a_protocol},
    {"caller_header", case_caller_header},
    {"pim_filter", case_pim_filter},
    {"pcblist", case_pcblist},
    {"keep_ttl_tag", case_keep_ttl_tag},
    {"cmsg_platform_words", case_cmsg_platform_words},
};

int main(int argc, char **argv) { return t_main(argc, argv, cases, T_COUNT(cases)); }
