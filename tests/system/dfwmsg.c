// Firewall filters from user space: a filter daemon installs programs
// (whole and in two chunks) with type-14 requests made by
// dfwmsg_requests.py, reads them back whole or by header, sees a broken
// program refused, reads the counters in name order and resets them (type
// 22), reads and clears the log (type 23) and deletes the filters. The
// refusals of uploads and of the forwarding engines' types as one table;
// a listener hears each change once with its event as operation and an
// ifstate client gets the delete's header image; an ordinary user's
// writes are refused.

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "reqfile.h"
#include "t.h"

#define REQS "/data/dfwmsgs.bin"

static int route_sock(void)
{
	int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
	CHECKF(s >= 0, "socket(17): %s", strerror(errno));
	uint32_t perms = 15;
	CHECK_OK(setsockopt(s, AF_ROUTE, 8, &perms, sizeof(perms)));
	return s;
}

static int send_req(int s, const char *name)
{
	uint32_t len = 0;
	const unsigned char *b = reqfile_get(REQS, name, &len);
	CHECKF(b != NULL, "no request %s", name);
	if (b == NULL)
		return -1;
	errno = 0;
	return write(s, b, len) == (ssize_t)len ? 0 : errno;
}

static unsigned char buf[16384];

// The next message of this type and sequence; its length, -1 when none
// comes.
static int next_of(int s, int type, uint32_t seq, int ms)
{
	for (;;) {
		struct pollfd p = {s, POLLIN, 0};
		if (poll(&p, 1, ms) != 1)
			return -1;
		int n = (int)read(s, buf, sizeof(buf));
		int idr = n >= 12 + 16 && buf[0] == 0x22 && buf[1] == 0x50;
		int t = idr ? buf[12 + 5] : n >= 24 ? buf[5] : -1;
		uint32_t q;
		memcpy(&q, buf + (idr ? 24 : 12), 4);
		if (t == type && q == seq)
			return n;
	}
}

static uint32_t u32at(const unsigned char *p)
{
	uint32_t v;
	memcpy(&v, p, 4);
	return v;
}

// The validated image as the kernel keeps it: counters cleared.
static const unsigned char *image(uint32_t *len)
{
	return reqfile_get(REQS, "image", len);
}

static void case_install_get_delete(void)
{
	int s = route_sock();
	T_REQUIRE(s >= 0);
	CHECK_EQ(send_req(s, "add"), 0);
	CHECK_EQ(send_req(s, "get"), 0);
	int n = next_of(s, 14, 45, 5000);
	T_REQUIRE(n > 12 + 64);
	const unsigned char *b = buf + 12;
	uint32_t ilen;
	const unsigned char *img = image(&ilen);
	CHECK_EQ(b[6], 4);
	CHECK_EQ(u32at(b + 12), 45u);
	// IDR image: total length at 40, index at 48, the data's length at 56.
	CHECK_EQ(u32at(b + 40), ilen);
	CHECK_EQ(u32at(b + 48), 300u);
	CHECK_EQ(u32at(b + 56), ilen);
	T_REQUIRE((uint32_t)n >= 12 + 60 + ilen);
	// The same program: header and last code word as sent.
	CHECK(memcmp(b + 60, img, 344) == 0);
	CHECK(u32at(b + 60 + ilen - 4) == u32at(img + ilen - 4));
	// Its counters were cleared (the encoder leaves 7, 9, 11).
	CHECK_EQ(u32at(b + 60 + 344 + 4 * 52 + 132), 0u);  // behind four entries
	CHECK_EQ(send_req(s, "get_missing"), ENOENT);
	CHECK_EQ(send_req(s, "delete300"), 0);
	CHECK_EQ(send_req(s, "get"), ENOENT);
	close(s);
}

static void case_chunks_and_refusals(void)
{
	int s = route_sock();
	T_REQUIRE(s >= 0);
	// A continuation without its start is malformed.
	CHECK_EQ(send_req(s, "part2"), EINVAL);
	CHECK_EQ(send_req(s, "part1"), 0);
	CHECK_EQ(send_req(s, "get_header"), ENOENT);  // not installed yet
	CHECK_EQ(send_req(s, "part1"), 0);             // a restart
	CHECK_EQ(send_req(s, "part2"), 0);
	CHECK_EQ(send_req(s, "get_header"), 0);
	int n = next_of(s, 14, 46, 5000);
	T_REQUIRE(n > 12 + 64);
	CHECK_EQ(u32at(buf + 12 + 56), 344u);  // the header only
	CHECK(memcmp(buf + 12 + 60 + 11, "sysdfw2", 8) == 0);
	CHECK_EQ(send_req(s, "bad"), EINVAL);
	CHECK_EQ(send_req(s, "delete301"), 0);
	close(s);
}

struct fixed_req {
	uint32_t zero;
	uint8_t version, type, op, flags;
	uint32_t msglen, seq, sender;
	uint16_t hdrlen;
	uint8_t b22, kind;
	unsigned char rest[28];
};

static int fixed(int s, int type, int op, int kind, uint32_t index, uint32_t seq)
{
	struct fixed_req q;
	memset(&q, 0, sizeof(q));
	q.version = 101;
	q.type = (uint8_t)type;
	q.op = (uint8_t)op;
	q.seq = seq;
	q.kind = (uint8_t)kind;
	q.hdrlen = q.msglen = type == 22 ? 48 : 52;
	memcpy((unsigned char *)&q + (type == 22 ? 24 : 40), &index, 4);
	errno = 0;
	return write(s, &q, q.msglen) == (ssize_t)q.msglen ? 0 : errno;
}

static void case_counters_and_log(void)
{
	int s = route_sock();
	T_REQUIRE(s >= 0);
	CHECK_EQ(send_req(s, "add"), 0);
	CHECK_EQ(fixed(s, 22, 4, 1, 300, 61), 0);
	int n = next_of(s, 22, 61, 5000);
	T_REQUIRE(n >= 48 + 3 * 156);
	CHECK_EQ(u32at(buf + 12), 61u);
	CHECK_EQ(u32at(buf + 24), 300u);
	uint16_t dl;
	memcpy(&dl, buf + 30, 2);
	CHECK_EQ(dl, 3 * 156);
	// In name order, with their lengths and no packets yet.
	const char *names[] = {"a", "b", "c"};
	for (int i = 0; i < 3; i++) {
		const unsigned char *r = buf + 48 + 156 * i;
		CHECK(strcmp((const char *)r, names[i]) == 0);
		CHECK_EQ(r[134], 2);
		CHECK_EQ(u32at(r + 140), 0u);
	}
	// Kind 2 is this kernel's own filters on a single routing engine.
	CHECK_EQ(fixed(s, 22, 4, 2, 300, 62), 0);
	n = next_of(s, 22, 62, 5000);
	T_REQUIRE(n >= 48);
	CHECK_EQ(buf[23], 1);
	CHECK_EQ(u32at(buf + 24), 300u);
	CHECK_EQ(fixed(s, 22, 4, 1, 999, 63), ENOENT);
	CHECK_EQ(fixed(s, 22, 7, 1, 300, 64), EOPNOTSUPP);
	CHECK_EQ(fixed(s, 22, 6, 1, 300, 65), 0);
	// The log: nothing logged yet; kind 2 is refused; a clear.
	CHECK_EQ(fixed(s, 23, 4, 1, 300, 66), 0);
	n = next_of(s, 22, 66, 5000);
	T_REQUIRE(n >= 52);
	uint16_t count;
	memcpy(&count, buf + 26, 2);
	CHECK_EQ(count, 0);
	CHECK_EQ(u32at(buf + 40), 300u);
	CHECK_EQ(fixed(s, 23, 6, 2, 0, 67), ENOENT);
	CHECK_EQ(fixed(s, 23, 6, 1, 0, 68), 0);
	CHECK_EQ(send_req(s, "delete300"), 0);
	close(s);
}

// Requests in order on one socket with what each gives: a chunk out of
// sequence drops the upload, so the next continuation has none.
static void case_refusals(void)
{
	int s = route_sock();
	T_REQUIRE(s >= 0);
	static const struct {
		const char *req;
		int err;
	} rows[] = {
	    {"part1", 0},
	    {"chunk_skewed", 52},
	    {"part2", EINVAL},
	    {"total_343", EMSGSIZE},
	    {"code_len_0", EINVAL},
	    {"pol_past_end", EINVAL},
	    {"get_short_header", EINVAL},
	    {"get_missing", ENOENT},
	};
	for (unsigned i = 0; i < T_COUNT(rows); i++) {
		int e = send_req(s, rows[i].req);
		CHECKF(e == rows[i].err, "%s: errno %d, want %d", rows[i].req, e, rows[i].err);
	}
	CHECK_EQ(send_req(s, "get_header"), ENOENT);  // nothing was installed
	static const int refused[] = {24, 25, 81};
	for (unsigned i = 0; i < T_COUNT(refused); i++) {
		int e = fixed(s, refused[i], 4, 1, 0, 70 + i);
		CHECKF(e == EOPNOTSUPP, "type %d: errno %d", refused[i], e);
	}
	close(s);
}

// The next type-14 message in the encoded form, whatever its sequence.
static int next14(int s, int ms)
{
	for (;;) {
		struct pollfd p = {s, POLLIN, 0};
		if (poll(&p, 1, ms) != 1)
			return -1;
		int n = (int)read(s, buf, sizeof(buf));
		if (n >= 12 + 60 && buf[0] == 0x22 && buf[1] == 0x50 && buf[12 + 5] == 14)
			return n;
	}
}

static int follower(int async)
{
	int l = route_sock();
	uint64_t f = (1ull << 15) | (1ull << 62);  // the filter index, and our own changes
	CHECK_OK(setsockopt(l, AF_ROUTE, 1, &f, sizeof(f)));
	uint32_t mode = 1;
	if (async)
		CHECK_OK(setsockopt(l, AF_ROUTE, 7, &mode, sizeof(mode)));
	return l;
}

// The client's next message about filter 300; its operation, -1 for none.
static int client_next(int c)
{
	int n = next14(c, 5000);
	if (n <= 0)
		return -1;
	const unsigned char *b = buf + 12;
	CHECK_EQ(u32at(b + 48), 300u);
	CHECK_EQ(u32at(b + 56), 344u);
	return b[6];
}

static void case_listen_and_replicate(void)
{
	int s = route_sock(), l = follower(0), c = follower(1);
	T_REQUIRE(s >= 0 && l >= 0 && c >= 0);
	uint32_t ilen;
	image(&ilen);
	CHECK_EQ(send_req(s, "add"), 0);
	CHECK_EQ(client_next(c), 1);
	CHECK_EQ(u32at(buf + 12 + 40), ilen);
	CHECK(memcmp(buf + 12 + 60 + 11, "sysdfw", 7) == 0);
	CHECK_EQ(send_req(s, "replace"), 0);
	CHECK_EQ(send_req(s, "replace"), 0);  // the same program: no change
	CHECK_EQ(client_next(c), 2);
	CHECK(memcmp(buf + 12 + 60 + 11, "sysdfw2", 8) == 0);
	CHECK_EQ(send_req(s, "delete300"), 0);
	// The delete names the filter in an otherwise empty header image.
	CHECK_EQ(client_next(c), 3);
	unsigned char want[344];
	memset(want, 0, sizeof(want));
	memcpy(want + 11, "sysdfw2", 7);
	CHECK(memcmp(buf + 12 + 60, want, sizeof(want)) == 0);
	CHECK_EQ(u32at(buf + 12 + 40), 0u);
	CHECK_EQ(next14(c, 300), -1);
	// The listener: add, change, delete, each once, header only.
	for (int op = 1; op <= 3; op++) {
		int n = next14(l, 5000);
		T_REQUIRE(n > 0);
		const unsigned char *b = buf + 12;
		CHECKF(b[6] == op, "message %d has op %d", op, b[6]);
		CHECK_EQ(u32at(b + 48), 300u);
		CHECK_EQ(u32at(b + 56), 344u);
		if (op == 1)
			CHECK_EQ(u32at(b + 40), ilen);
		CHECK(memcmp(b + 60 + 11, op == 1 ? "sysdfw" : "sysdfw2", 7) == 0);
	}
	CHECK_EQ(next14(l, 300), -1);
	close(c);
	close(l);
	close(s);
}

// Runs fn in a child as uid 1001; its exit status.
static int as_user(int (*fn)(void))
{
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1001) != 0)
			_exit(100);
		_exit(fn());
	}
	int status = -1;
	if (pid < 0 || waitpid(pid, &status, 0) != pid)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + (status & 0x7f);
}

// Each write that is not refused sets a bit; reads stay the user's.
static int user_writes(void)
{
	int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0), bad = 0;
	if (s < 0)
		return 99;
	bad |= (send_req(s, "add") != EPERM) << 0;
	bad |= (send_req(s, "part1") != EPERM) << 1;
	bad |= (send_req(s, "delete300") != EPERM) << 2;
	bad |= (fixed(s, 22, 6, 1, 300, 90) != EPERM) << 3;
	bad |= (fixed(s, 23, 6, 1, 0, 91) != EPERM) << 4;
	bad |= (send_req(s, "get_missing") != ENOENT) << 5;
	return bad;
}

static void case_user(void)
{
	uint32_t len;
	image(&len);  // the requests are read before the child gives up root
	CHECK_EQ(as_user(user_writes), 0);
}

static const struct t_case cases[] = {
    {"install_get_delete", case_install_get_delete},
    {"chunks_and_refusals", case_chunks_and_refusals},
    {"counters_and_log", case_counters_and_log},
    {"refusals", case_refusals},
    {"listen_and_replicate", case_listen_and_replicate},
    {"user", case_user},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
