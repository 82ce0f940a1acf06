// Flow collector configuration from user space: a daemon writes, reads
// and deletes parameter sets, the commit marker and fspec tables (one of
// them longer than a buffer, read back whole) and both interface maps on a
// device rtcfg makes (no "cp-" devices without a card: one of the routing
// daemons' own kind); the refusals come with their errnos and an
// ordinary user's writes are refused. Statistics requests resolve the
// device they name and are refused: the query is the card's.

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ifmsgs.h"
#include "t.h"

static unsigned char buf[8192];

static void put32(unsigned char *b, int off, uint32_t v)
{
	memcpy(b + off, &v, 4);
}
static uint32_t get32(const unsigned char *b, int off)
{
	uint32_t x;
	memcpy(&x, b + off, 4);
	return x;
}

static void hdr(int ver, int type, int op, uint32_t len, uint32_t off, uint32_t seq)
{
	memset(buf, 0, sizeof(buf));
	buf[4] = (unsigned char)ver;
	buf[5] = (unsigned char)type;
	buf[6] = (unsigned char)op;
	put32(buf, 8, len);
	put32(buf, 12, seq);
	buf[20] = (unsigned char)(off & 0xff);
	buf[21] = (unsigned char)(off >> 8);
}

static int send_msg(int s)
{
	uint32_t len = get32(buf, 8);
	errno = 0;
	return write(s, buf, len) == (ssize_t)len ? 0 : errno;
}

static int next_msg(int s, int ms)
{
	struct pollfd p = {s, POLLIN, 0};
	if (poll(&p, 1, ms) != 1)
		return -1;
	return (int)read(s, buf, sizeof(buf));
}

// A parameter set (or the marker) with its index and a recognisable text.
static void params(int op, uint32_t index, uint32_t marker, uint32_t seq)
{
	hdr(101, 58, op, 1984, 1984, seq);
	put32(buf, 32, index);
	put32(buf, 36, 0xa1a2a3a4);
	memcpy(buf + 44, "collector-one", 13);
	memcpy(buf + 1904, "cp-name", 7);
	put32(buf, 1976, 10);
	put32(buf, 1980, marker);
}

static void fspec(int op, uint32_t index, uint32_t n, uint32_t seq)
{
	uint32_t bytes = op == 1 || op == 2 ? 524 * n : 0;
	hdr(100, 60, op, 40 + bytes, 40, seq);
	put32(buf, 32, index);
	put32(buf, 36, bytes);
	for (uint32_t i = 0; i < bytes; i++)
		buf[40 + i] = (unsigned char)(i * 11 + index);
}

static void case_params_and_marker(void)
{
	int s = route_socket();
	T_REQUIRE(s >= 0);
	params(1, 1, 0, 1);
	CHECK_EQ(send_msg(s), 0);
	params(1, 1, 0, 2);
	CHECK_EQ(send_msg(s), EEXIST);
	params(4, 1, 0, 3);
	memset(buf + 36, 0, 1984 - 36);
	CHECK_EQ(send_msg(s), 0);
	int n = next_msg(s, 5000);
	CHECK_EQ(n, 1984);
	CHECK(get32(buf, 12) == 3 && buf[6] == 4);
	CHECK(get32(buf, 36) == 0xa1a2a3a4);
	CHECK(memcmp(buf + 44, "collector-one", 14) == 0);
	CHECK(memcmp(buf + 1904, "cp-name", 8) == 0);
	CHECK_EQ(get32(buf, 1976), 10u);
	params(3, 1, 0, 4);
	CHECK_EQ(send_msg(s), 0);
	params(4, 1, 0, 5);
	CHECK_EQ(send_msg(s), EINVAL);   // read after the delete
	params(1, 3, 0, 6);
	CHECK_EQ(send_msg(s), EINVAL);   // index above 2
	// The commit marker: only with index 2, once.
	params(1, 0, 1, 7);
	CHECK_EQ(send_msg(s), EOPNOTSUPP);
	params(1, 2, 1, 8);
	CHECK_EQ(send_msg(s), 0);
	params(1, 2, 1, 9);
	CHECK_EQ(send_msg(s), EEXIST);
	params(3, 2, 1, 10);
	CHECK_EQ(send_msg(s), 0);
	params(3, 2, 1, 11);
	CHECK_EQ(send_msg(s), EINVAL);
	// A current-version request shorter than its fixed part.
	params(1, 0, 0, 12);
	put32(buf, 8, 1000);
	CHECK_EQ(send_msg(s), EMSGSIZE);
	close(s);
}

static void case_fspec(void)
{
	int s = route_socket();
	T_REQUIRE(s >= 0);
	fspec(1, 0, 0, 1);
	CHECK_EQ(send_msg(s), 0);
	fspec(4, 0, 0, 2);
	CHECK_EQ(send_msg(s), 0);
	CHECK_EQ(next_msg(s, 5000), 40);
	// Five entries: the request and its reply are longer than a buffer.
	fspec(1, 2, 5, 3);
	CHECK_EQ(send_msg(s), 0);
	fspec(4, 2, 0, 4);
	CHECK_EQ(send_msg(s), 0);
	int n = next_msg(s, 5000);
	CHECK_EQ(n, 40 + 5 * 524);
	int same = n == 40 + 5 * 524;
	for (int i = 0; same && i < 5 * 524; i++)
		same = buf[40 + i] == (unsigned char)(i * 11 + 2);
	CHECKF(same, "the entries read back whole");
	CHECK_EQ(get32(buf, 36), 5u * 524);
	// Entries claimed past the message's end.
	fspec(1, 1, 2, 5);
	put32(buf, 8, 40 + 100);
	CHECK_EQ(send_msg(s), EMSGSIZE);
	fspec(3, 2, 0, 6);
	CHECK_EQ(send_msg(s), 0);
	fspec(3, 2, 0, 7);
	CHECK_EQ(send_msg(s), EINVAL);
	fspec(3, 0, 0, 8);
	CHECK_EQ(send_msg(s), 0);
	close(s);
}

// An ifstate client of the collector (listener 29, type 33) follows the
// daemon's objects in order: a set, a table longer than a buffer (whole),
// the marker after them, and deletes that carry the index and nothing of
// the old contents.
static void case_replication(void)
{
	int c = route_socket(), s = route_socket();
	T_REQUIRE(c >= 0 && s >= 0);
	uint64_t listen = 1ull << 29;
	CHECK_OK(setsockopt(c, AF_ROUTE, 1, &listen, sizeof(listen)));
	uint32_t mode = 1;
	CHECK_OK(setsockopt(c, AF_ROUTE, 7, &mode, sizeof(mode)));
	params(1, 0, 0, 1);
	CHECK_EQ(send_msg(s), 0);
	fspec(1, 1, 5, 2);
	CHECK_EQ(send_msg(s), 0);
	params(1, 2, 1, 3);
	CHECK_EQ(send_msg(s), 0);
	CHECK_EQ(next_msg(c, 3000), 1984);
	CHECK(buf[5] == 58 && buf[6] == 1 && get32(buf, 32) == 0 && get32(buf, 1980) == 0);
	CHECK(memcmp(buf + 44, "collector-one", 14) == 0);
	CHECK_EQ(next_msg(c, 3000), 40 + 5 * 524);
	CHECK(buf[5] == 60 && buf[6] == 1 && get32(buf, 32) == 1);
	int same = 1;
	for (int i = 0; i < 5 * 524; i++)
		same &= buf[40 + i] == (unsigned char)(i * 11 + 1);
	CHECKF(same, "the replicated entries are whole");
	CHECK_EQ(next_msg(c, 3000), 1984);
	CHECKF(buf[5] == 58 && buf[6] == 1 && get32(buf, 1980) == 1, "the marker last");
	params(3, 0, 0, 4);
	CHECK_EQ(send_msg(s), 0);
	CHECK_EQ(next_msg(c, 3000), 1984);
	CHECK(buf[6] == 3 && get32(buf, 32) == 0 && get32(buf, 36) == 0 && buf[44] == 0 &&
	      buf[1904] == 0);
	fspec(3, 1, 0, 5);
	CHECK_EQ(send_msg(s), 0);
	CHECK_EQ(next_msg(c, 3000), 40);
	CHECK(buf[5] == 60 && buf[6] == 3 && get32(buf, 32) == 1 && get32(buf, 36) == 0);
	params(3, 2, 1, 6);
	CHECK_EQ(send_msg(s), 0);
	CHECK_EQ(next_msg(c, 3000), 1984);
	CHECK(buf[5] == 58 && buf[6] == 3 && get32(buf, 1980) == 1);
	close(c);
	close(s);
}

static void icp(int op, const char *mo, uint32_t n, uint32_t icp_len, uint32_t carried);
static void ifs(int op, const char *cp, const char *iif, const char *fs);

static int user_writes(void)
{
	int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0), bad = 0;
	if (s < 0)
		return 99;
	params(1, 0, 0, 1);
	bad |= send_msg(s) != EPERM;
	fspec(1, 0, 1, 2);
	bad |= (send_msg(s) != EPERM) << 1;
	params(4, 0, 0, 3);
	bad |= (send_msg(s) != EINVAL) << 2;   // a read is the user's: nothing there
	icp(1, "lo0.0", 0, 0, 0);
	bad |= (send_msg(s) != EPERM) << 3;
	ifs(1, "lo0", "ge-0/0/0.5", "fs");
	bad |= (send_msg(s) != EPERM) << 4;
	return bad;
}

static void case_user(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1001) != 0)
			_exit(100);
		_exit(user_writes());
	}
	int status = -1;
	T_REQUIRE(pid > 0 && waitpid(pid, &status, 0) == pid);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
}

// rtcfg with script on its standard input; its exit status.
static int rtcfg(const char *script)
{
	int in[2];
	if (pipe(in) != 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(in[0], 0);
		close(in[1]);
		char *argv[] = {"/sbin/rtcfg", "-q", "-", NULL};
		execv(argv[0], argv);
		_exit(127);
	}
	close(in[0]);
	write(in[1], script, strlen(script));
	close(in[1]);
	int status = -1;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An interface-to-collector map: unit name, entry count, entries' length,
// entries carried.
static void icp(int op, const char *mo, uint32_t n, uint32_t icp_len, uint32_t carried)
{
	hdr(100, 59, op, 164 + carried, 164, 7);
	put32(buf, 32, n);
	put32(buf, 36, icp_len);
	strcpy((char *)buf + 40, mo);
	strcpy((char *)buf + 100, "second");
	put32(buf, 160, 0x77);
	for (uint32_t i = 0; i < carried; i++)
		buf[164 + i] = (unsigned char)(i * 3 + 1);
}

static void ifs(int op, const char *cp, const char *iif, const char *fs)
{
	hdr(100, 61, op, 412, 412, 8);
	put32(buf, 32, 0x99);
	strcpy((char *)buf + 36, cp);
	strcpy((char *)buf + 96, iif);
	strcpy((char *)buf + 156, fs);
}

static void case_maps(void)
{
	T_REQUIRE(rtcfg("add device qvtq7\n") == 0);
	int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
	T_REQUIRE(s >= 0);
	// 20 entries: longer than one buffer, gathered, read back whole.
	icp(1, "qvtq7.0", 20, 20 * 128, 20 * 128);
	CHECK_EQ(send_msg(s), 0);
	icp(4, "qvtq7.0", 0, 0, 0);
	CHECK_EQ(send_msg(s), 0);
	int n = next_msg(s, 5000);
	CHECK_EQ(n, 164 + 20 * 128);
	CHECK_EQ(get32(buf, 32), 20u);
	int same = 1;
	for (uint32_t i = 0; i < 20 * 128 && n == 164 + 20 * 128; i++)
		same &= buf[164 + i] == (unsigned char)(i * 3 + 1);
	CHECKF(same, "entries read back whole");
	icp(1, "qvtq9.0", 0, 0, 0);
	CHECK_EQ(send_msg(s), ENOENT);
	icp(1, "qvtq7.1", 2, 256, 128);
	CHECK_EQ(send_msg(s), EMSGSIZE);
	icp(1, "qvtq7.1", 2, 128, 256);
	CHECK_EQ(send_msg(s), EINVAL);
	ifs(1, "qvtq7", "ge-0/0/0.5", "fspec-a");
	CHECK_EQ(send_msg(s), 0);
	ifs(4, "qvtq7", "ge-0/0/0.5", "");
	CHECK_EQ(send_msg(s), 0);
	CHECK_EQ(next_msg(s, 5000), 412);
	CHECK(strcmp((char *)buf + 156, "fspec-a") == 0);
	ifs(4, "qvtq9", "ge-0/0/0.5", "");
	CHECK_EQ(send_msg(s), ENOENT);
	ifs(3, "qvtq7", "ge-0/0/0.5", "fspec-a");
	CHECK_EQ(send_msg(s), 0);
	icp(3, "qvtq7.0", 0, 0, 0);
	CHECK_EQ(send_msg(s), 0);
	icp(4, "qvtq7.0", 0, 0, 0);
	CHECK_EQ(send_msg(s), ENOENT);
	close(s);
	CHECK_EQ(rtcfg("delete device qvtq7\n"), 0);
}

// A statistics request (type 66, or 67 for file statistics) naming a
// device by index or by name.
static void stats(int type, int op, uint32_t index, const char *name)
{
	uint32_t len = type == 66 ? 624 : 288;
	hdr(100, type, op, len, len, 9);
	put32(buf, type == 66 ? 544 : 100, index);
	strcpy((char *)buf + (type == 66 ? 560 : 224), name);
}

static void case_stats(void)
{
	T_REQUIRE(rtcfg("add device qvtq7\n") == 0);
	int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
	T_REQUIRE(s >= 0);
	// A socket listening to collector-card events (no card here: the
	// reporters are entered and nothing arrives).
	int l = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
	T_REQUIRE(l >= 0);
	uint64_t f = 1ULL << 28;
	CHECK_EQ(setsockopt(l, AF_ROUTE, 1, &f, sizeof(f)), 0);
	stats(66, 4, 0, "qvtq7");
	CHECK_EQ(send_msg(s), EOPNOTSUPP);
	stats(66, 4, 0, "qvtq9");
	CHECK_EQ(send_msg(s), ENOENT);
	stats(66, 4, 0, "");
	CHECK_EQ(send_msg(s), ENOENT);   // no "cp-" device
	stats(66, 4, 0x7ff0, "");
	CHECK_EQ(send_msg(s), ENOENT);
	stats(66, 5, 3, "");
	CHECK_EQ(send_msg(s), EINVAL);
	stats(66, 4, 3, "qvtq7");
	CHECK_EQ(send_msg(s), EINVAL);
	stats(66, 1, 0, "qvtq7");
	CHECK_EQ(send_msg(s), EOPNOTSUPP);
	stats(67, 4, 0, "qvtq7");
	CHECK_EQ(send_msg(s), EOPNOTSUPP);
	stats(67, 4, 0, "qvtq9");
	CHECK_EQ(send_msg(s), ENOENT);
	stats(67, 5, 0, "qvtq7");
	CHECK_EQ(send_msg(s), EOPNOTSUPP);
	CHECK_EQ(next_msg(s, 200), -1);   // nothing answered
	CHECK_EQ(next_msg(l, 100), -1);
	f = 0;
	CHECK_EQ(setsockopt(l, AF_ROUTE, 1, &f, sizeof(f)), 0);
	CHECK_EQ(setsockopt(l, AF_ROUTE, 1, &(uint64_t){1ULL << 28}, sizeof(f)), 0);
	close(l);
	close(s);
	CHECK_EQ(rtcfg("delete device qvtq7\n"), 0);
}

// A socket listening to collector configuration (and its own process's
// messages) sees each change as the object's message; reads are not
// broadcast.
static void case_broadcast(void)
{
	T_REQUIRE(rtcfg("add device qvtq7\n") == 0);
	int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
	int l = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
	T_REQUIRE(s >= 0 && l >= 0);
	uint64_t f = 1ULL << 29 | 1ULL << 62;
	CHECK_EQ(setsockopt(l, AF_ROUTE, 1, &f, sizeof(f)), 0);
	params(1, 2, 0, 1);
	CHECK_EQ(send_msg(s), 0);
	CHECK_EQ(next_msg(l, 5000), 1984);
	CHECK(buf[5] == 58 && buf[6] == 1 && get32(buf, 32) == 2);
	icp(1, "qvtq7.3", 20, 20 * 128, 20 * 128);
	CHECK_EQ(send_msg(s), 0);
	CHECK_EQ(next_msg(l, 5000), 164 + 20 * 128);
	CHECK(buf[5] == 59 && get32(buf, 32) == 20);
	int same = 1;
	for (uint32_t i = 0; i < 20 * 128; i++)
		same &= buf[164 + i] == (unsigned char)(i * 3 + 1);
	CHECKF(same, "entries broadcast whole");
	icp(4, "qvtq7.3", 0, 0, 0);
	CHECK_EQ(send_msg(s), 0);
	CHECK_EQ(next_msg(s, 5000), 164 + 20 * 128);
	CHECK_EQ(next_msg(l, 200), -1);   // a read is not broadcast
	icp(3, "qvtq7.3", 0, 0, 0);
	CHECK_EQ(send_msg(s), 0);
	CHECK_EQ(next_msg(l, 5000), 164);
	CHECK(buf[5] == 59 && buf[6] == 3);
	params(3, 2, 0, 2);
	CHECK_EQ(send_msg(s), 0);
	CHECK_EQ(next_msg(l, 5000), 1984);
	CHECK(buf[6] == 3);
	close(l);
	params(1, 2, 0, 3);
	CHECK_EQ(send_msg(s), 0);   // nobody listens now
	params(3, 2, 0, 4);
	CHECK_EQ(send_msg(s), 0);
	close(s);
	CHECK_EQ(rtcfg("delete device qvtq7\n"), 0);
}

// The same objects through rtcfg's collector lines: each get checks what
// it reads back (an fspec table over one buffer, whole); the marker last.
static void case_rtcfg(void)
{
	CHECK_EQ(rtcfg("add device qvtq7\n"
		       "add collector params 2\n"
		       "get collector params 2\n"
		       "add collector fspec 2 5\n"
		       "get collector fspec 2 0\n"
		       "change collector fspec 2 1\n"
		       "get collector fspec 2 0\n"
		       "add collector icp qvtq7.2 3\n"
		       "get collector icp qvtq7.2 0\n"
		       "add collector ifs qvtq7 ge-0/0/0.5 fs-a\n"
		       "get collector ifs qvtq7 ge-0/0/0.5 fs-a\n"
		       "get collector stats qvtq7\n"
		       "add collector marker\n"
		       "delete collector marker\n"
		       "delete collector ifs qvtq7 ge-0/0/0.5 fs-a\n"
		       "delete collector icp qvtq7.2 0\n"
		       "delete collector fspec 2 0\n"
		       "delete collector params 2\n"
		       "delete device qvtq7\n"),
		 0);
	CHECK_EQ(rtcfg("get collector params 1\n"), 1);   // none: refused
	CHECK_EQ(rtcfg("get collector nothing\n"), 2);
	CHECK_EQ(rtcfg("change collector icp qvtq7.2 1\n"), 2);
}

static const struct t_case cases[] = {
    {"params_and_marker", case_params_and_marker},
    {"fspec", case_fspec},
    {"user", case_user},
    {"replication", case_replication},
    {"maps", case_maps},
    {"stats", case_stats},
    {"broadcast", case_broadcast},
    {"rtcfg", case_rtcfg},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
