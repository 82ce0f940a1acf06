// IP-level socket options and control messages from user space: the
// option table as rows (set, get, errors) on UDP and TCP sockets, stored
// header options and their bounds, the messages a receiver asks for over
// our own address, and the checks on what a sender gives.

#include <stdint.h>
#include <sys/socket.h>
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

#define IPPROTO_IP_LEVEL 0
#define IP_OPTIONS 1
#define IP_TOS 3
#define IP_TTL 4
#define IP_RECVOPTS 5
#define IP_RECVRETOPTS 6
#define IP_RECVDSTADDR 7
#define IP_RETOPTS 8
#define IP_MULTICAST_IF 9
#define IP_MULTICAST_TTL 10
#define IP_MULTICAST_LOOP 11
#define IP_ADD_MEMBERSHIP 12
#define IP_MULTICAST_VIF 14
#define IP_PORTRANGE 19
#define IP_RECVIF 20
#define IP_MULTICAST_IFL 103
#define IP_BOUND_IFL 107
#define IP_RTBL_ID 109
#define IP_NO_TABLE_MATCH 110
#define IP_FLAG_4000 112
#define IP_RECV_TOS_BYTE 115
#define SO_TIMESTAMP_OPT 0x400
#define SO_RCVTIMEO_OPT 0x1006

static uint16_t be16(uint16_t v)
{
	return (uint16_t)(v >> 8 | v << 8);
}

int tcp_rtcfg(const char *script);

// Our address on fxp0 (the one tcpwire sets up; a later run finds it).
static void configure(void)
{
	tcp_rtcfg("change device fxp0 flags 0\n"
		  "add unit fxp0 0\n"
		  "add family fxp0 0 inet\n"
		  "add address fxp0 0 inet 192.0.2.2/24\n");
}

static struct sin lo_addr(uint16_t port)
{
	struct sin s = {16, AF_INET, be16(port), {192, 0, 2, 2}, {0}};
	return s;
}

static int sock(int type)
{
	int s = socket(AF_INET, type, 0);
	CHECKF(s >= 0, "socket %d errno %d", type, errno);
	return s;
}

static int set_i(int s, int name, int v)
{
	return setsockopt(s, IPPROTO_IP_LEVEL, name, &v, sizeof v) == 0 ? 0 : errno;
}

// A get: its errno, else 0 with the value and its length.
static int get_v(int s, int name, void *v, socklen_t *len)
{
	return getsockopt(s, IPPROTO_IP_LEVEL, name, v, len) == 0 ? 0 : errno;
}

// Each row: set value (or none), the set's errno, then the get's errno,
// length and value.
static void case_option_rows(void)
{
	static const struct {
		const char *what;
		int name, set, value, set_err, get_err, get_len, got;
	} rows[] = {
	    {"tos", IP_TOS, 1, 0x10, 0, 0, 4, 0x10},
	    {"ttl 0", IP_TTL, 1, 0, EINVAL, 0, 4, 64},
	    {"ttl", IP_TTL, 1, 33, 0, 0, 4, 33},
	    {"multicast ttl 0 is 1", IP_MULTICAST_TTL, 1, 0, 0, 0, 1, 1},
	    {"multicast ttl", IP_MULTICAST_TTL, 1, 9, 0, 0, 1, 9},
	    {"multicast loop", IP_MULTICAST_LOOP, 1, 5, 0, 0, 1, 1},
	    {"recvopts", IP_RECVOPTS, 1, 7, 0, 0, 4, 1},
	    {"recvretopts", IP_RECVRETOPTS, 1, 1, 0, 0, 4, 1},
	    {"recvdstaddr", IP_RECVDSTADDR, 1, 1, 0, 0, 4, 1},
	    {"recvif off", IP_RECVIF, 1, 0, 0, 0, 4, 0},
	    {"dontfrag", 67, 1, 1, 0, 0, 4, 1},
	    {"no table match", IP_NO_TABLE_MATCH, 1, 1, 0, 0, 4, 1},
	    {"flag 4000 has no get", IP_FLAG_4000, 1, 1, 0, ENOPROTOOPT, 0, 0},
	    {"iif check", 113, 1, 1, 0, 0, 4, 1},
	    {"l3 output", 114, 1, 1, 0, 0, 4, 1},
	    {"recv tos", IP_RECV_TOS_BYTE, 1, 1, 0, 0, 4, 1},
	    {"recv port ifl", 117, 1, 1, 0, 0, 4, 1},
	    {"recv src mac", 120, 1, 1, 0, 0, 4, 1},
	    {"recv ptp cookie", 124, 1, 1, 0, 0, 4, 1},
	    {"connect no route", 125, 1, 1, 0, 0, 4, 1},
	    {"port range 3", IP_PORTRANGE, 1, 3, EINVAL, 0, 4, 0},
	    {"port range low", IP_PORTRANGE, 1, 2, 0, 0, 4, 2},
	    {"port range high", IP_PORTRANGE, 1, 1, 0, 0, 4, 1},
	    {"table -1", IP_RTBL_ID, 1, -1, EINVAL, 0, 4, 0},
	    {"table", IP_RTBL_ID, 1, 0x10005, 0, 0, 4, 5},
	    {"bound ifl: 16 bits back", IP_BOUND_IFL, 1, 0x12345, 0, 0, 2, 0x2345},
	    {"membership get", IP_ADD_MEMBERSHIP, 0, 0, 0, EOPNOTSUPP, 0, 0},
	    {"vif", IP_MULTICAST_VIF, 1, 1, EOPNOTSUPP, ENOPROTOOPT, 0, 0},
	    {"unknown", 99, 1, 1, ENOPROTOOPT, ENOPROTOOPT, 0, 0},
	};
	static const int types[] = {SOCK_DGRAM, SOCK_STREAM};
	for (int t = 0; t < T_COUNT(types); t++) {
		int type = types[t], s = sock(type);
		for (int i = 0; i < T_COUNT(rows); i++) {
			if (rows[i].set)
				CHECKF(set_i(s, rows[i].name, rows[i].value) == rows[i].set_err,
				       "%s: set errno %d", rows[i].what, errno);
			uint8_t v[8] = {0};
			socklen_t len = sizeof v;
			int e = get_v(s, rows[i].name, v, &len);
			CHECKF(e == rows[i].get_err, "%s: get errno %d", rows[i].what, e);
			if (e != 0)
				continue;
			int got = 0;
			memcpy(&got, v, len < 4 ? len : 4);
			CHECKF((int)len == rows[i].get_len && got == rows[i].got,
			       "%s (type %d): len %d value %#x", rows[i].what, type, (int)len,
			       got);
		}
		close(s);
	}
	// Another level is not IP's; a short integer is refused.
	int s = sock(SOCK_DGRAM);
	int v = 1;
	CHECK_ERR(setsockopt(s, 17, IP_TTL, &v, sizeof v), ENOPROTOOPT);
	CHECK_ERR(setsockopt(s, IPPROTO_IP_LEVEL, IP_TTL, &v, 2), EINVAL);
	close(s);
}

// Stored options: the bytes come back as set, 40 bytes at most (a header
// holds no more), the structured form with its length word.
static void case_stored_options(void)
{
	int s = sock(SOCK_DGRAM);
	// Record route with one slot, then end of options.
	const uint8_t rr[8] = {7, 7, 4, 0, 0, 0, 0, 0};
	CHECK_OK(setsockopt(s, IPPROTO_IP_LEVEL, IP_OPTIONS, rr, sizeof rr));
	uint8_t back[64];
	socklen_t len = sizeof back;
	CHECK_EQ(get_v(s, IP_OPTIONS, back, &len), 0);
	CHECK(len == 8 && memcmp(back, rr, 8) == 0);
	len = sizeof back;
	CHECK_EQ(get_v(s, IP_RETOPTS, back, &len), 0);
	CHECK(len == 12 && back[0] == 8 && back[1] == 0 && memcmp(back + 4, rr, 8) == 0);
	uint8_t big[240];
	memset(big, 1, sizeof big);
	CHECK_ERR(setsockopt(s, IPPROTO_IP_LEVEL, IP_OPTIONS, big, 44), EINVAL);
	CHECK_ERR(setsockopt(s, IPPROTO_IP_LEVEL, IP_OPTIONS, big, 240), EMSGSIZE);
	const uint8_t zero_len[4] = {7, 0, 4, 0};
	CHECK_ERR(setsockopt(s, IPPROTO_IP_LEVEL, IP_OPTIONS, zero_len, 4), EINVAL);
	// Failed sets left the first options in place.
	len = sizeof back;
	CHECK_EQ(get_v(s, IP_OPTIONS, back, &len), 0);
	CHECK_EQ(len, 8);
	// The structured form: length 0 removes them.
	uint8_t rec[4] = {0, 0, 0, 0};
	CHECK_OK(setsockopt(s, IPPROTO_IP_LEVEL, IP_RETOPTS, rec, sizeof rec));
	len = sizeof back;
	CHECK_EQ(get_v(s, IP_OPTIONS, back, &len), 0);
	CHECK_EQ(len, 0);
	len = sizeof back;
	memset(back, 9, sizeof back);
	CHECK_EQ(get_v(s, IP_RETOPTS, back, &len), 0);
	CHECK(len == 4 && back[0] == 0 && back[2] == 0);
	// A length word past the value, and more than 40 option bytes.
	uint8_t rec2[12] = {12, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};
	CHECK_ERR(setsockopt(s, IPPROTO_IP_LEVEL, IP_RETOPTS, rec2, sizeof rec2), EINVAL);
	CHECK_ERR(setsockopt(s, IPPROTO_IP_LEVEL, IP_RETOPTS, big, 48), EINVAL);
	close(s);
}

struct rx {
	int len;
	uint8_t data[64];
	uint8_t cbuf[512];
	size_t clen;
};

static int recv_with_control(int s, struct rx *r)
{
	struct iovec iov = {r->data, sizeof r->data};
	struct msghdr mh = {0};
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	mh.msg_control = r->cbuf;
	mh.msg_controllen = sizeof r->cbuf;
	struct timeval tv = {10, 0};
	setsockopt(s, SOL_SOCKET, SO_RCVTIMEO_OPT, &tv, sizeof tv);
	r->len = (int)recvmsg(s, &mh, 0);
	r->clen = mh.msg_controllen;
	return r->len;
}

// The message of (level, type) in what was received: its data and length.
static const uint8_t *find_msg(const struct rx *r, int level, int type, int *len)
{
	size_t off = 0;
	while (off + sizeof(struct cmsghdr) <= r->clen) {
		const struct cmsghdr *cm = (const struct cmsghdr *)(r->cbuf + off);
		if (cm->cmsg_len < sizeof(struct cmsghdr))
			break;
		if (cm->cmsg_level == level && cm->cmsg_type == type) {
			*len = (int)cm->cmsg_len;
			return (const uint8_t *)cm + sizeof(struct cmsghdr);
		}
		off += CMSG_ALIGN(cm->cmsg_len);
	}
	return NULL;
}

static int bound_pair(int *rs, int *ss, uint16_t port)
{
	configure();
	*rs = sock(SOCK_DGRAM);
	*ss = sock(SOCK_DGRAM);
	struct sin a = lo_addr(port);
	return bind(*rs, (const struct sockaddr *)&a, sizeof a);
}

static int send_to(int s, uint16_t port, const void *control, size_t clen)
{
	struct sin a = lo_addr(port);
	struct iovec iov = {(void *)"ping", 4};
	struct msghdr mh = {0};
	mh.msg_name = &a;
	mh.msg_namelen = sizeof a;
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	mh.msg_control = (void *)control;
	mh.msg_controllen = (socklen_t)clen;
	return sendmsg(s, &mh, 0) == 4 ? 0 : errno;
}

// A receiver asking for the messages gets each in its form: the
// destination, the interface as a link address, the TOS byte, the time,
// and both option messages of a packet carrying 8 option bytes.
static void case_receive_messages(void)
{
	int rs, ss;
	T_REQUIRE(bound_pair(&rs, &ss, 7401) == 0);
	CHECK_EQ(set_i(rs, IP_RECVDSTADDR, 1), 0);
	CHECK_EQ(set_i(rs, IP_RECVIF, 1), 0);
	CHECK_EQ(set_i(rs, IP_RECV_TOS_BYTE, 1), 0);
	CHECK_EQ(set_i(rs, IP_RECVOPTS, 1), 0);
	CHECK_EQ(set_i(rs, IP_RECVRETOPTS, 1), 0);
	int on = 1;
	CHECK_OK(setsockopt(rs, SOL_SOCKET, SO_TIMESTAMP_OPT, &on, sizeof on));
	CHECK_EQ(set_i(ss, IP_TOS, 0x28), 0);
	const uint8_t rr[8] = {7, 7, 4, 0, 0, 0, 0, 0};
	CHECK_OK(setsockopt(ss, IPPROTO_IP_LEVEL, IP_OPTIONS, rr, sizeof rr));
	CHECK_EQ(send_to(ss, 7401, NULL, 0), 0);
	struct rx r;
	T_REQUIRE(recv_with_control(rs, &r) == 4);
	int len = 0;
	const uint8_t *d = find_msg(&r, 0, 7, &len);
	CHECK(d != NULL && len == 16 && d[0] == 192 && d[3] == 2);
	d = find_msg(&r, 0, 20, &len);
	CHECK(d != NULL && len == 20 && d[0] == 8 && d[1] == 18);
	d = find_msg(&r, 0, 115, &len);
	CHECK(d != NULL && len == 16 && d[0] == 0x28);
	d = find_msg(&r, 0, 5, &len);
	CHECKF(d != NULL && len == 20 && d[0] == 7, "options message len %d", len);
	d = find_msg(&r, 0, 6, &len);
	CHECKF(d != NULL && len == 24 && d[0] == 8 && d[4] == 7, "turned options len %d", len);
	d = find_msg(&r, SOL_SOCKET, 2, &len);
	CHECK(d != NULL && len == 20);
	// Asking for nothing brings no control data.
	close(rs);
	T_REQUIRE(bound_pair(&rs, &ss, 7402) == 0);
	CHECK_EQ(send_to(ss, 7402, NULL, 0), 0);
	T_REQUIRE(recv_with_control(rs, &r) == 4);
	CHECK_EQ(r.clen, 0);
	close(rs);
	close(ss);
}

static size_t put_msg(uint8_t *buf, int level, int type, const void *data, int dlen)
{
	struct cmsghdr h = {(socklen_t)(sizeof h + dlen), level, type};
	memcpy(buf, &h, sizeof h);
	memcpy(buf + sizeof h, data, (size_t)dlen);
	return CMSG_ALIGN(sizeof h + dlen);
}

// What a sender gives: a record of 8 bytes is EMSGSIZE, 11 trailing bytes
// are no record; a foreign source with type 24 is EADDRNOTAVAIL and with type 7
// the default; an outgoing record kind of the wrong direction, a negative
// table, a raw-header request refused; a non-root source EPERM.
static void case_send_messages(void)
{
	int rs, ss;
	T_REQUIRE(bound_pair(&rs, &ss, 7403) == 0);
	uint8_t buf[128];
	uint32_t foreign = 0x0909090a, local = 0x020200c0;
	struct {
		const char *what;
		int level, type, dlen, err;
		uint32_t word;
	} rows[] = {
	    {"own source, type 24", 0, 24, 4, 0, local},
	    {"foreign source, type 24", 0, 24, 4, EADDRNOTAVAIL, foreign},
	    {"foreign source, type 7", 0, 7, 4, 0, foreign},
	    {"zero source", 0, 24, 4, 0, 0},
	    {"negative table", 0, 109, 4, EINVAL, 0xffffffffu},
	    {"short table record", 0, 109, 2, EINVAL, 0},
	    {"raw-header request", 0, 123, 4, EOPNOTSUPP, 1},
	    {"other level skipped", 99, 24, 4, 0, foreign},
	    {"unknown type skipped", 0, 200, 4, 0, 0},
	};
	for (int i = 0; i < T_COUNT(rows); i++) {
		size_t n = put_msg(buf, rows[i].level, rows[i].type, &rows[i].word, rows[i].dlen);
		int e = send_to(ss, 7403, buf, n);
		CHECKF(e == rows[i].err, "%s: errno %d", rows[i].what, e);
	}
	struct rx r;
	for (int i = 0; i < T_COUNT(rows); i++)
		if (rows[i].err == 0)
			CHECKF(recv_with_control(rs, &r) == 4, "%s: not received", rows[i].what);
	size_t n;
	struct cmsghdr h8 = {8, 0, 24};
	CHECK_EQ(send_to(ss, 7403, &h8, sizeof h8 + 4), EMSGSIZE);
	// 11 bytes after a record are no record (the socket layer itself
	// refuses a buffer shorter than one header).
	memset(buf, 0, sizeof buf);
	uint32_t zero = 0;
	n = put_msg(buf, 0, 200, &zero, 4);
	CHECK_EQ(send_to(ss, 7403, buf, n + 11), 0);
	CHECK_EQ(recv_with_control(rs, &r), 4);
	// A forwarding-engine record must be one a socket sends.
	uint8_t rec[40] = {0x15, 0x01, 0x11, 0x09};
	n = put_msg(buf, 0, 119, rec, sizeof rec);
	CHECK_EQ(send_to(ss, 7403, buf, n), EINVAL);
	// An ordinary user may not choose a source.
	pid_t pid = fork();
	T_REQUIRE(pid >= 0);
	if (pid == 0) {
		if (setuid(5) != 0)
			_exit(90);
		// The rule is on the socket's credentials: a socket of its own.
		int us = socket(AF_INET, SOCK_DGRAM, 0);
		size_t m = put_msg(buf, 0, 24, &local, 4);
		_exit(send_to(us, 7403, buf, m) == EPERM ? 0 : 91);
	}
	int st = 0;
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "user source: status %#x", st);
	close(rs);
	close(ss);
}

// Interface choice for multicast: our own address picks its interface and
// becomes the source; by index the address must be one of that family's;
// other addresses and indexes are refused; 0 clears both.
static void case_multicast_interface(void)
{
	configure();
	int s = sock(SOCK_DGRAM);
	const uint8_t own[4] = {192, 0, 2, 2}, other[4] = {192, 0, 2, 77}, far[4] = {10, 9, 9, 9};
	CHECK_OK(setsockopt(s, IPPROTO_IP_LEVEL, IP_MULTICAST_IF, own, 4));
	uint8_t got[8] = {0};
	socklen_t len = sizeof got;
	CHECK_EQ(get_v(s, IP_MULTICAST_IF, got, &len), 0);
	CHECK(len == 4 && memcmp(got, own, 4) == 0);
	len = sizeof got;
	CHECK_EQ(get_v(s, IP_MULTICAST_IFL, got, &len), 0);
	uint32_t index;
	memcpy(&index, got + 4, 4);
	CHECK(len == 8 && index != 0);
	CHECK_ERR(setsockopt(s, IPPROTO_IP_LEVEL, IP_MULTICAST_IF, far, 4), EADDRNOTAVAIL);
	uint32_t v[2];
	memcpy(&v[0], own, 4);
	v[1] = index;
	CHECK_OK(setsockopt(s, IPPROTO_IP_LEVEL, IP_MULTICAST_IFL, v, sizeof v));
	memcpy(&v[0], other, 4);
	CHECK_ERR(setsockopt(s, IPPROTO_IP_LEVEL, IP_MULTICAST_IFL, v, sizeof v), EADDRNOTAVAIL);
	v[0] = 0;
	v[1] = 0x7ffffff0;
	CHECK_ERR(setsockopt(s, IPPROTO_IP_LEVEL, IP_MULTICAST_IFL, v, sizeof v), EADDRNOTAVAIL);
	CHECK_ERR(setsockopt(s, IPPROTO_IP_LEVEL, IP_MULTICAST_IFL, v, 4), EINVAL);
	// An address reached through our subnet binds its interface only.
	CHECK_OK(setsockopt(s, IPPROTO_IP_LEVEL, IP_MULTICAST_IF, other, 4));
	len = sizeof got;
	CHECK_EQ(get_v(s, IP_MULTICAST_IFL, got, &len), 0);
	memcpy(&v[0], got, 4);
	memcpy(&v[1], got + 4, 4);
	CHECK(v[0] == 0 && v[1] == index);
	const uint8_t zero[4] = {0};
	CHECK_OK(setsockopt(s, IPPROTO_IP_LEVEL, IP_MULTICAST_IF, zero, 4));
	len = sizeof got;
	CHECK_EQ(get_v(s, IP_MULTICAST_IFL, got, &len), 0);
	CHECK(memcmp(got, "\0\0\0\0\0\0\0\0", 8) == 0);
	close(s);
}

static const struct t_case cases[] = {
    {"option_rows", case_option_rows},
    {"stored_options", case_stored_options},
    {"receive_messages", case_receive_messages},
    {"send_messages", case_send_messages},
    {"multicast_interface", case_multicast_interface},
};

int main(int argc, char **argv) { return t_main(argc, argv, cases, T_COUNT(cases)); }
