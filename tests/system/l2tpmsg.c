// L2TP configuration from user space (type 56, fixed layout): a daemon adds
// a global entry with a 65535-byte blob and a tunnel group under it, reads
// both back (the blob copied into its buffer, the reply over its request),
// walks the groups, and is refused a blob too long for its 16-bit length,
// a short read buffer, a group without its entry, an entry with a group,
// the IPv6 family and messages ending before their addresses; tunnels,
// sessions and LNS sessions meet their refusals (no services card here:
// no tunnel can get its route); an ordinary user's writes get EPERM.

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

static unsigned char msg[160], reply[2048];
static uint32_t msg_len = 80;

static void put16(int off, uint32_t v)
{
	uint16_t x = (uint16_t)v;
	memcpy(msg + off, &x, 2);
}
static void put32(int off, uint32_t v)
{
	memcpy(msg + off, &v, 4);
}
static uint32_t get16(const unsigned char *b, int off)
{
	uint16_t x;
	memcpy(&x, b + off, 2);
	return x;
}
static uint32_t get32(const unsigned char *b, int off)
{
	uint32_t x;
	memcpy(&x, b + off, 4);
	return x;
}

// The request: subtype, operation, entry, group, the blob or buffer.
static void build(int sub, int op, int pic, int grp, void *cfg, uint32_t len, uint32_t seq)
{
	memset(msg, 0, sizeof(msg));
	msg[4] = 105;
	msg[5] = 56;
	msg[6] = (unsigned char)op;
	put32(8, 80);
	put32(12, seq);
	put16(20, 80);
	msg[23] = (unsigned char)sub;
	msg[32] = 2;
	put16(34, pic);
	put16(38, grp);
	put32(44, len);
	put32(48, (uint32_t)(uintptr_t)cfg);
	msg_len = 80;
}

// The two addresses after the header (192.0.2.1:1701, 198.51.100.7:1702)
// and a name after them; the message cut to len bytes.
static void tail(const char *name, uint32_t len)
{
	static const unsigned char sa[32] = {16, 2, 6, 0xa5, 192, 0, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0,
					     16, 2, 6, 0xa6, 198, 51, 100, 7};
	memcpy(msg + 80, sa, 32);
	if (name != NULL) {
		msg[36] = 1;
		strcpy((char *)msg + 112, name);
	}
	msg_len = len;
	put32(8, len);
}

static int send_msg(int s)
{
	errno = 0;
	return write(s, msg, msg_len) == (ssize_t)msg_len ? 0 : errno;
}

static int req(int s, int sub, int op, int pic, int grp, void *cfg, uint32_t len)
{
	build(sub, op, pic, grp, cfg, len, 5);
	return send_msg(s);
}

// The reply to the last request: its length, or -1.
static int answer(int s)
{
	struct pollfd p = {s, POLLIN, 0};
	if (poll(&p, 1, 5000) != 1)
		return -1;
	return (int)read(s, reply, sizeof(reply));
}

static void case_entries(void)
{
	int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
	T_REQUIRE(s >= 0);
	unsigned char *blob = malloc(70000), *back = malloc(70000);
	T_REQUIRE(blob != NULL && back != NULL);
	for (int i = 0; i < 70000; i++)
		blob[i] = (unsigned char)(i * 13 + 5);
	CHECK_EQ(req(s, 4, 1, 7, 0, blob, 65535), 0);
	CHECK_EQ(req(s, 4, 1, 8, 0, blob, 70000), E2BIG);
	CHECK_EQ(req(s, 3, 1, 7, 40, blob, 12), 0);
	CHECK_EQ(req(s, 3, 1, 7, 41, NULL, 0), 0);
	CHECK_EQ(req(s, 3, 1, 9, 40, NULL, 0), ENXIO);
	memset(back, 0, 70000);
	CHECK_EQ(req(s, 4, 4, 7, 0, back, 65535), 0);
	int n = answer(s);
	CHECK_EQ(n, 80);
	CHECK(memcmp(blob, back, 65535) == 0);
	CHECK_EQ(reply[23], 4);
	CHECK_EQ(get16(reply, 34), 7);
	CHECK_EQ(get32(reply, 44), 65535);
	CHECK_EQ(get32(reply, 12), 5);
	CHECK_EQ(req(s, 4, 4, 7, 0, back, 100), E2BIG);
	CHECK_EQ(req(s, 4, 4, 7, 0, (void *)16, 65535), EFAULT);
	// The groups in their tree's order, from a key naming none.
	CHECK_EQ(req(s, 3, 5, 7, 999, back, 100), 0);
	CHECK_EQ(answer(s), 80);
	uint32_t first = get16(reply, 38);
	CHECK(first == 40 || first == 41);
	CHECK_EQ(req(s, 3, 5, 7, (int)first, back, 100), 0);
	CHECK_EQ(answer(s), 80);
	CHECK_EQ(get16(reply, 38), first == 40 ? 41u : 40u);
	CHECK_EQ(req(s, 3, 5, 7, (int)get16(reply, 38), back, 100), ENOENT);
	// Refusals before any object is looked at.
	build(4, 4, 7, 0, back, 100, 5);
	msg[32] = 10;
	CHECK_EQ(send_msg(s), EINVAL);
	CHECK_EQ(req(s, 7, 4, 7, 0, back, 100), EINVAL);
	CHECK_EQ(req(s, 4, 6, 7, 0, back, 100), EOPNOTSUPP);
	CHECK_EQ(req(s, 1, 1, 7, 40, NULL, 0), EINVAL);   // ends before its addresses
	CHECK_EQ(req(s, 4, 3, 7, 0, NULL, 0), ENOTEMPTY);
	CHECK_EQ(req(s, 3, 3, 7, 40, NULL, 0), 0);
	CHECK_EQ(req(s, 3, 3, 7, 41, NULL, 0), 0);
	CHECK_EQ(req(s, 4, 3, 7, 0, NULL, 0), 0);
	CHECK_EQ(req(s, 4, 4, 7, 0, back, 100), ENOENT);
	free(blob);
	free(back);
	close(s);
}

// A tunnel, session or LNS request of group 40 under entry 7: subtype,
// operation, tunnel id, session id, unit index, name, length.
static int tun_req(int s, int sub, int op, int tun, int sess, uint32_t ifl, const char *name,
		   uint32_t len)
{
	build(sub, op, 7, 40, NULL, 0, 6);
	put16(40, tun);
	put16(42, sess);
	put32(68, ifl);
	put16(72, 3);
	put16(74, 4);
	tail(name, len);
	return send_msg(s);
}

static void case_tunnels(void)
{
	int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
	T_REQUIRE(s >= 0);
	CHECK_EQ(req(s, 4, 1, 7, 0, NULL, 0), 0);
	CHECK_EQ(req(s, 3, 1, 7, 40, NULL, 0), 0);
	struct {
		const char *what;
		int sub, op, tun, sess;
		uint32_t ifl;
		const char *name;
		uint32_t len;
		int want;
	} rows[] = {
	    {"tunnel add without a name", 1, 1, 9, 0, 0, NULL, 112, ENXIO},
	    {"no such services device", 1, 1, 9, 0, 0, "sp-9/9/9", 121, ENOENT},
	    {"name that does not end", 1, 1, 9, 0, 0, "sp-9/9/9", 120, EINVAL},
	    {"add ending before the second address", 1, 1, 9, 0, 0, NULL, 100, EINVAL},
	    {"get of no tunnel", 1, 4, 9, 0, 0, NULL, 96, ENOENT},
	    {"get ending before the first address", 1, 4, 9, 0, 0, NULL, 90, EINVAL},
	    {"delete of no tunnel", 1, 3, 9, 0, 0, NULL, 96, ENOENT},
	    {"session in no tunnel", 2, 1, 9, 5, 0, NULL, 96, ENXIO},
	    {"session on no unit", 2, 1, 9, 5, 99999, NULL, 96, ENXIO},
	    {"session op 6", 2, 6, 9, 5, 0, NULL, 96, EOPNOTSUPP},
	    {"LNS session on no unit", 6, 1, 9, 5, 99999, NULL, 112, EINVAL},
	    {"LNS change", 6, 2, 9, 5, 1, NULL, 112, EOPNOTSUPP},
	    {"LNS ending before the second address", 6, 1, 9, 5, 1, NULL, 100, EINVAL},
	};
	for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++)
		CHECKF(tun_req(s, rows[i].sub, rows[i].op, rows[i].tun, rows[i].sess, rows[i].ifl,
			       rows[i].name, rows[i].len) == rows[i].want,
		       "%s: %d", rows[i].what, errno);
	CHECK_EQ(req(s, 3, 3, 7, 40, NULL, 0), 0);
	CHECK_EQ(req(s, 4, 3, 7, 0, NULL, 0), 0);
	close(s);
}

// Each write that is not refused sets a bit.
static int user_writes(void)
{
	int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0), bad = 0;
	if (s < 0)
		return 99;
	static unsigned char b[16];
	bad |= (req(s, 4, 1, 11, 0, b, 4) != EPERM) << 0;
	bad |= (req(s, 4, 2, 12, 0, b, 4) != EPERM) << 1;
	bad |= (req(s, 4, 3, 12, 0, NULL, 0) != EPERM) << 2;
	bad |= (req(s, 3, 1, 12, 1, NULL, 0) != EPERM) << 3;
	bad |= (req(s, 4, 4, 12, 0, b, 16) != 0) << 4;   // reads stay the user's
	bad |= (tun_req(s, 1, 1, 9, 0, 0, "sp-9/9/9", 121) != EPERM) << 5;
	bad |= (tun_req(s, 2, 1, 9, 5, 0, NULL, 96) != EPERM) << 6;
	bad |= (tun_req(s, 6, 1, 9, 5, 1, NULL, 112) != EPERM) << 7;
	close(s);
	return bad;
}

static void case_user(void)
{
	int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
	T_REQUIRE(s >= 0);
	static unsigned char b[4] = {1, 2, 3, 4};
	CHECK_EQ(req(s, 4, 1, 12, 0, b, 4), 0);
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1001) != 0)
			_exit(100);
		_exit(user_writes());
	}
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "user: status %#x", status);
	CHECK_EQ(req(s, 4, 3, 12, 0, NULL, 0), 0);
	close(s);
}

static const struct t_case cases[] = {
    {"entries", case_entries}, {"tunnels", case_tunnels}, {"user", case_user}};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
