// Routing sockets from user space: root and an ordinary user open family
// 17 sockets and write requests; the kernel answers each request, refuses
// updates from the unprivileged before any handler runs, and shows the
// updates that passed every check to a socket listening for request
// copies, whichever process wrote them.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "rtfilter.h"
#include "t.h"

#define ROUTE_FLAGS 1
#define RTS_COPIES (1ULL << 53)  // request copies
#define RTS_OWN (1ULL << 62)     // also those of the listener's own process
#define RTS_PRIV (1ULL << 63)    // set by the kernel for a privileged opener
#define RTM_ADD 1
#define RTM_CHANGE 2
#define RTM_DELETE 3
#define RTM_GET 4

// The old fixed header (24 bytes) ahead of a request's body.
struct legacy_hdr {
	uint32_t reserved;
	uint8_t version, type, op, flags;
	uint32_t msglen, seq, sender;
	uint16_t hdrlen;
	uint8_t spare, subtype;
};
_Static_assert(sizeof(struct legacy_hdr) == 24, "legacy header layout");

// A 48-byte legacy request: type 4 (routes, whose server checks
// permissions itself) or 26 (statistics, checked here), with their
// versions.
static int legacy(unsigned char *buf, int type, int op, uint32_t seq)
{
	memset(buf, 0, 48);
	struct legacy_hdr *h = (struct legacy_hdr *)buf;
	h->version = type == 4 ? 101 : 99;
	h->type = (uint8_t)type;
	h->op = (uint8_t)op;
	h->msglen = 48;
	h->hdrlen = 24;
	h->seq = seq;
	// The body carries the number too: copies get sequence numbers of
	// their own.
	memcpy(buf + 24, &seq, 4);
	return 48;
}

// An envelope in its IDR form: magic, body length, then the body, whose
// image starts with the header's.
static int envelope(unsigned char *buf, int op)
{
	memset(buf, 0, 64);
	uint32_t magic = 0x5022, blen = 40;
	memcpy(buf, &magic, 4);
	memcpy(buf + 4, &blen, 4);
	buf[12 + 4] = 98;          // version
	buf[12 + 5] = 1;           // type: route tables
	buf[12 + 6] = (uint8_t)op;
	return 52;
}

static int route_socket(void)
{
	int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
	CHECKF(s >= 0, "socket(17): %s", strerror(errno));
	return s;
}

// A socket taking request copies, from any process.
static int watcher(void)
{
	int w = route_socket();
	uint64_t flags = RTS_COPIES | RTS_OWN;
	CHECK_OK(setsockopt(w, AF_ROUTE, ROUTE_FLAGS, &flags, sizeof(flags)));
	return w;
}

// The next request copy, waiting a little; its length or -1.
static int next_copy(int w, unsigned char *buf, int len, int ms)
{
	struct pollfd p = {w, POLLIN, 0};
	if (poll(&p, 1, ms) != 1)
		return -1;
	return (int)read(w, buf, (size_t)len);
}

static void case_sockets(void)
{
	int s = route_socket();
	T_REQUIRE(s >= 0);
	// The kernel marks a privileged opener's socket; the mark cannot be
	// set or cleared from outside.
	uint64_t got = 0;
	u_int len = sizeof(got);
	CHECK_OK(getsockopt(s, AF_ROUTE, ROUTE_FLAGS, &got, &len));
	CHECK_EQ(len, 8);
	CHECK(got & RTS_PRIV);
	uint64_t none = 0;
	CHECK_OK(setsockopt(s, AF_ROUTE, ROUTE_FLAGS, &none, sizeof(none)));
	CHECK_OK(getsockopt(s, AF_ROUTE, ROUTE_FLAGS, &got, &len));
	CHECK(got & RTS_PRIV);
	CHECK_ERR(setsockopt(s, AF_ROUTE, 99, &none, sizeof(none)), ENOPROTOOPT);
	CHECK_ERR(setsockopt(s, AF_ROUTE, ROUTE_FLAGS, &none, 2), EINVAL);
	// Only sequenced packets; unknown families; descriptors that are
	// not sockets.
	CHECK_ERR(socket(AF_ROUTE, SOCK_STREAM, 0), EPROTONOSUPPORT);
	CHECK_ERR(socket(99, SOCK_SEQPACKET, 0), EPROTONOSUPPORT);
	CHECK_ERR(setsockopt(0, AF_ROUTE, ROUTE_FLAGS, &none, sizeof(none)), ENOTSOCK);
	CHECK_ERR(setsockopt(77, AF_ROUTE, ROUTE_FLAGS, &none, sizeof(none)), EBADF);
	CHECK_OK(close(s));
	// An ordinary user may open one too, without the mark.
	T_REQUIRE(setuid(1001) == 0);
	s = route_socket();
	T_REQUIRE(s >= 0);
	got = 0;
	CHECK_OK(getsockopt(s, AF_ROUTE, ROUTE_FLAGS, &got, &len));
	CHECK(!(got & RTS_PRIV));
}

static void case_privileged_requests(void)
{
	int w = watcher();
	int s = route_socket();
	T_REQUIRE(w >= 0 && s >= 0);
	unsigned char buf[512];
	// An update that passes every check is copied to the listeners; the
	// statistics handler then refuses a header too short for its form.
	CHECK_ERR(write(s, buf, (size_t)legacy(buf, 4, RTM_ADD, 11)), EINVAL);
	int n = next_copy(w, buf, sizeof(buf), 1000);
	CHECK_EQ(n, 48);
	struct legacy_hdr *h = (struct legacy_hdr *)buf;
	uint32_t tag = 0;
	memcpy(&tag, buf + 24, 4);
	CHECKF(h->type == 4 && h->op == RTM_ADD && tag == 11 && h->msglen == 48,
	       "copy of type %u op %u request %u", h->type, h->op, tag);
	// Not copied: an update the socket lacks permissions for (ENOENT),
	// a read (reads are never copied), a length that disagrees with the
	// header, an unknown type, an envelope that does not decode.
	// Once product identity ran this engine is the chassis's primary
	// backup, so the master rights decide: a socket given the narrow
	// master mode (option 11, 12) lacks them for that update.
	uint32_t mode = 12;
	CHECK_OK(setsockopt(s, AF_ROUTE, 11, &mode, sizeof(mode)));
	CHECK_ERR(write(s, buf, (size_t)legacy(buf, 26, RTM_ADD, 12)), ENOENT);
	mode = 63;
	CHECK_OK(setsockopt(s, AF_ROUTE, 11, &mode, sizeof(mode)));
	CHECK_ERR(write(s, buf, (size_t)legacy(buf, 26, RTM_GET, 13)), EINVAL);
	CHECK_ERR(write(s, buf, (size_t)legacy(buf, 4, RTM_GET, 14)), EINVAL);
	legacy(buf, 4, RTM_ADD, 15);
	CHECK_ERR(write(s, buf, 40), EINVAL);
	legacy(buf, 4, RTM_ADD, 16);
	buf[5] = 200;
	CHECK_ERR(write(s, buf, 48), EOPNOTSUPP);
	CHECK_ERR(write(s, buf, (size_t)envelope(buf, RTM_CHANGE)), EINVAL);
	CHECK_EQ(next_copy(w, buf, sizeof(buf), 200), -1);
	// Nothing to read on the requesting socket: no reply was made.
	CHECK_OK(fcntl(s, F_SETFL, O_NONBLOCK));
	CHECK_ERR(read(s, buf, sizeof(buf)), EAGAIN);
}

// Runs fn in a child as uid; its exit status.
static int in_child(uid_t uid, int (*fn)(void))
{
	pid_t pid = fork();
	if (pid == 0) {
		if (uid != 0 && setuid(uid) != 0)
			_exit(100);
		_exit(fn());
	}
	int status = -1;
	if (pid < 0 || waitpid(pid, &status, 0) != pid)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + (status & 0x7f);
}

// Each refusal or answer that differs sets a bit of the result.
static int user_requests(void)
{
	unsigned char buf[128];
	int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0), bad = 0;
	if (s < 0)
		return 99;
	// Updates are refused before anything is decoded, in both forms.
	errno = 0;
	bad |= (write(s, buf, (size_t)legacy(buf, 4, RTM_ADD, 21)) != -1 || errno != EPERM) << 0;
	errno = 0;
	bad |= (write(s, buf, (size_t)envelope(buf, RTM_CHANGE)) != -1 || errno != EPERM) << 1;
	// Generic configuration too (no policy object lets a user through).
	envelope(buf, RTM_ADD);
	buf[12 + 5] = 72;
	errno = 0;
	bad |= (write(s, buf, 52) != -1 || errno != EPERM) << 3;
	// A read is no update: it goes on to decoding, where this one fails.
	envelope(buf, RTM_GET);
	errno = 0;
	bad |= (write(s, buf, 52) != -1 || errno != EINVAL) << 4;
	// Reads are the user's to make.
	errno = 0;
	bad |= (write(s, buf, (size_t)legacy(buf, 4, RTM_GET, 22)) != -1 || errno != EINVAL)
	       << 2;
	return bad;
}

static int root_delete(void)
{
	unsigned char buf[64];
	int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
	if (s < 0)
		return 99;
	errno = 0;
	return write(s, buf, (size_t)legacy(buf, 4, RTM_DELETE, 31)) == -1 && errno == EINVAL
		   ? 0
		   : 1;
}

static void case_requests_of_other_processes(void)
{
	int w = watcher();
	T_REQUIRE(w >= 0);
	CHECK_EQ(in_child(1001, user_requests), 0);
	CHECK_EQ(in_child(0, root_delete), 0);
	// The watcher saw root's update only.
	unsigned char buf[512];
	int n = next_copy(w, buf, sizeof(buf), 1000);
	CHECK_EQ(n, 48);
	struct legacy_hdr *h = (struct legacy_hdr *)buf;
	uint32_t tag = 0;
	memcpy(&tag, buf + 24, 4);
	CHECKF(h->op == RTM_DELETE && tag == 31, "copy of op %u request %u", h->op, tag);
	CHECK_EQ(next_copy(w, buf, sizeof(buf), 200), -1);
}

// A listener whose buffer is full loses copies, but each lost copy still
// takes a sequence number: the reader sees the loss as a gap. The writer
// is not held up by it.
static void case_full_listener(void)
{
	int w = watcher();
	int s = route_socket();
	T_REQUIRE(w >= 0 && s >= 0);
	CHECK_OK(fcntl(w, F_SETFL, O_NONBLOCK));
	// Option 3 names the next sequence number.
	uint32_t next = 100;
	CHECK_OK(setsockopt(w, AF_ROUTE, 3, &next, sizeof(next)));
	unsigned char buf[512];
	// 48-byte copies: 1000 of them overflow the 32768-byte buffer.
	enum { N = 1000 };
	for (uint32_t i = 0; i < N; i++)
		CHECK_ERR(write(s, buf, (size_t)legacy(buf, 4, RTM_ADD, i)), EINVAL);
	uint32_t first = 0, prev_seq = 0, prev_tag = 0;
	int got = 0;
	for (;;) {
		ssize_t n = read(w, buf, sizeof(buf));
		if (n < 0)
			break;
		CHECK_EQ(n, 48);
		struct legacy_hdr *h = (struct legacy_hdr *)buf;
		uint32_t tag = 0;
		memcpy(&tag, buf + 24, 4);
		if (got == 0) {
			first = h->seq;
			CHECK_EQ(tag, 0);
			CHECK_EQ(first, 100);
		} else {
			CHECKF(h->seq > prev_seq && tag > prev_tag && h->seq - first >= tag,
			       "copy %u with seq %u after copy %u with seq %u", tag, h->seq, prev_tag,
			       prev_seq);
		}
		prev_seq = h->seq;
		prev_tag = tag;
		got++;
	}
	CHECK_EQ(errno, EAGAIN);
	CHECKF(got > 0 && got < N, "%d of %d copies kept", got, N);
	// With room again, the next copy shows every request counted.
	CHECK_ERR(write(s, buf, (size_t)legacy(buf, 4, RTM_ADD, N)), EINVAL);
	CHECK_EQ(next_copy(w, buf, sizeof(buf), 1000), 48);
	struct legacy_hdr *h = (struct legacy_hdr *)buf;
	CHECKF(h->seq - first >= N, "seq %u after the first %u: lost copies left no gap", h->seq,
	       first);
}

// What the size of a written message does: too short for a header, longer
// than one buffer for a type that takes no long requests, or long for a
// type that does (its copy reaches the listener whole).
static void case_message_sizes(void)
{
	static unsigned char big[3100], back[3200];
	static const struct {
		int type, len, err, copied;
	} cases[] = {
	    {4, 10, ENOBUFS, 0},   // no whole header
	    {4, 2049, EMSGSIZE, 0}, // routes: at most 2048
	    {4, 2048, EINVAL, 1},   // passes the size check; the handler refuses it
	    {59, 3000, -1, 1},      // accepted past 2048
	};
	int w = watcher();
	int s = route_socket();
	T_REQUIRE(w >= 0 && s >= 0);
	for (int c = 0; c < T_COUNT(cases); c++) {
		int len = cases[c].len;
		legacy(big, cases[c].type, RTM_ADD, (uint32_t)(100 + c));
		for (int i = 48; i < len; i++)
			big[i] = (unsigned char)(i * 7 + c);
		struct legacy_hdr *h = (struct legacy_hdr *)big;
		h->msglen = (uint32_t)len;
		h->reserved = 0x777;  // cleared on every delivered message
		if (cases[c].type == 59)
			h->version = 100;
		errno = 0;
		ssize_t r = write(s, big, (size_t)len);
		int err = r == len ? 0 : errno;
		if (cases[c].err >= 0)
			CHECKF(err == cases[c].err, "type %d of %d bytes: %s", cases[c].type, len,
			       strerror(err));
		else
			CHECKF(err != EMSGSIZE, "type %d of %d bytes refused as too long",
			       cases[c].type, len);
		int n = next_copy(w, back, sizeof(back), cases[c].copied ? 1000 : 200);
		if (cases[c].copied) {
			CHECKF(n == len, "type %d of %d bytes: copy of %d", cases[c].type, len, n);
			CHECKF(n == len && memcmp(back + 24, big + 24, (size_t)len - 24) == 0,
			       "type %d of %d bytes: copy differs", cases[c].type, len);
			CHECKF(((struct legacy_hdr *)back)->reserved == 0,
			       "type %d of %d bytes: reserved word %#x", cases[c].type, len,
			       ((struct legacy_hdr *)back)->reserved);
		} else {
			CHECKF(n == -1, "type %d of %d bytes: copied (%d)", cases[c].type, len, n);
		}
	}
	// Writes that carry no request of either form.
	static const struct {
		uint32_t magic;
		int len, err;
	} raw[] = {
	    {0, 0, ENOBUFS},       // nothing
	    {0, 23, ENOBUFS},      // not a whole header
	    {0x5011, 4, EINVAL},   // an envelope's magic alone
	    {0x5022, 11, EINVAL},  // an envelope without its length words
	    {0x5022, 64, EINVAL},  // an envelope whose body says nothing
	    {0, 40000, EMSGSIZE},  // more than the socket's send space
	};
	static unsigned char huge[40000];
	for (int c = 0; c < T_COUNT(raw); c++) {
		memset(huge, 0, 64);
		memcpy(huge, &raw[c].magic, 4);
		errno = 0;
		ssize_t r = write(s, huge, (size_t)raw[c].len);
		CHECKF(r == -1 && errno == raw[c].err, "%d bytes of magic %#x: %zd, %s", raw[c].len,
		       raw[c].magic, r, strerror(errno));
	}
	CHECK_EQ(next_copy(w, back, sizeof(back), 200), -1);
}

// The copied request's writer has routing-socket id `id`.
static void prog_sender_is(struct prog *p, uint32_t id)
{
	memset(p, 0, sizeof(*p));
	prog_entry(p, 9, "", 0);                                  // the object
	prog_entry(p, 1, "rtcb_sender_id", sizeof("rtcb_sender_id")); // its member
	prog_int(p, 11, 16);                                      // fetch
	prog_int(p, 10, id);
	prog_int(p, 11, 0); // equals
}

static int set_filters(int s, uint64_t install, uint64_t remove, int index, const struct prog *p)
{
	return install_filter(s, RTS_COPIES | RTS_OWN, install, remove, index, p);
}

// Which of the two writers' requests reached w: bit 0 the first, bit 1
// the second.
static int copies_from(int w, int a, int b, uint32_t tag)
{
	unsigned char buf[128];
	CHECK_ERR(write(a, buf, (size_t)legacy(buf, 4, RTM_ADD, tag)), EINVAL);
	CHECK_ERR(write(b, buf, (size_t)legacy(buf, 4, RTM_ADD, tag + 1)), EINVAL);
	int seen = 0, n;
	while ((n = next_copy(w, buf, sizeof(buf), 300)) == 48) {
		uint32_t t = 0;
		memcpy(&t, buf + 24, 4);
		if (t == tag)
			seen |= 1;
		else if (t == tag + 1)
			seen |= 2;
	}
	return seen;
}

// A listener narrows the request copies it takes with a filter on the
// writer's routing-socket id; a program the kernel cannot prepare is
// refused, and one that leaves no single value filters nothing.
static void case_filters(void)
{
	int w = route_socket(), a = route_socket(), b = route_socket();
	T_REQUIRE(w >= 0 && a >= 0 && b >= 0);
	uint8_t id = 7;
	CHECK_OK(setsockopt(a, AF_ROUTE, 4, &id, 1));
	struct prog p;
	prog_sender_is(&p, 7);
	CHECK_EQ(set_filters(w, 1ULL << 53, 0, 53, &p), 0);
	CHECK_EQ(copies_from(w, a, b, 40), 1);
	prog_sender_is(&p, 3);
	CHECK_EQ(set_filters(w, 1ULL << 53, 0, 53, &p), 0);
	CHECK_EQ(copies_from(w, a, b, 42), 2);
	// Refused, the installed program staying: no base structure for
	// index 13; a member the writer's block lacks; a string comparison
	// with one string.
	prog_sender_is(&p, 7);
	CHECK_EQ(set_filters(w, 1ULL << 13, 0, 13, &p), EINVAL);
	struct prog bad;
	memset(&bad, 0, sizeof(bad));
	prog_entry(&bad, 9, "", 0);
	prog_entry(&bad, 1, "rt_table_id", sizeof("rt_table_id"));
	prog_int(&bad, 11, 16);
	prog_int(&bad, 10, 5);
	prog_int(&bad, 11, 0);
	CHECK_EQ(set_filters(w, 1ULL << 53, 0, 53, &bad), EINVAL);
	memset(&bad, 0, sizeof(bad));
	prog_entry(&bad, 12, "qvt", 4);
	prog_int(&bad, 10, 5);
	prog_int(&bad, 11, 18);
	CHECK_EQ(set_filters(w, 1ULL << 53, 0, 53, &bad), EINVAL);
	CHECK_EQ(copies_from(w, a, b, 44), 2);
	// Two values left on the stack: malformed, so every copy is delivered.
	memset(&bad, 0, sizeof(bad));
	prog_int(&bad, 10, 0);
	prog_int(&bad, 10, 0);
	CHECK_EQ(set_filters(w, 1ULL << 53, 0, 53, &bad), 0);
	CHECK_EQ(copies_from(w, a, b, 46), 3);
	// Removed: no filter at all.
	prog_sender_is(&p, 7);
	CHECK_EQ(set_filters(w, 1ULL << 53, 0, 53, &p), 0);
	CHECK_EQ(copies_from(w, a, b, 48), 1);
	CHECK_EQ(set_filters(w, 0, 1ULL << 53, 0, NULL), 0);
	CHECK_EQ(copies_from(w, a, b, 50), 3);
	// The option is set only.
	struct filter_arg back;
	u_int len = sizeof(back);
	CHECK_ERR(getsockopt(w, AF_ROUTE, 10, &back, &len), ENOPROTOOPT);
}

// Copies of requests written by the listener's own process come only for
// the types it asks back (option 6) or with listen bit 62; each copy's
// sender word says who wrote it: 0 the reader's own process, else the
// writer's routing-socket id.
static int child_write(void)
{
	unsigned char buf[64];
	int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
	uint8_t id = 9;
	if (s < 0 || setsockopt(s, AF_ROUTE, 4, &id, 1) != 0)
		return 99;
	errno = 0;
	return write(s, buf, (size_t)legacy(buf, 4, RTM_CHANGE, 61)) == -1 && errno == EINVAL ? 0
												 : 1;
}

static void case_own_messages(void)
{
	int w = route_socket(), s = route_socket();
	T_REQUIRE(w >= 0 && s >= 0);
	uint64_t flags = RTS_COPIES;
	CHECK_OK(setsockopt(w, AF_ROUTE, ROUTE_FLAGS, &flags, sizeof(flags)));
	unsigned char buf[128];
	static const struct {
		uint64_t echo;
		int copied;
	} rows[] = {
	    {0, 0},
	    {1ULL << 26, 0}, // another type
	    {1ULL << 4, 1},
	    {1ULL << 26 | 1ULL << 4, 1},
	};
	for (int i = 0; i < T_COUNT(rows); i++) {
		CHECK_OK(setsockopt(w, AF_ROUTE, 6, &rows[i].echo, sizeof(rows[i].echo)));
		uint64_t back = 0;
		u_int len = sizeof(back);
		CHECK_OK(getsockopt(w, AF_ROUTE, 6, &back, &len));
		CHECK(back == rows[i].echo);
		CHECK_ERR(write(s, buf, (size_t)legacy(buf, 4, RTM_ADD, (uint32_t)(50 + i))), EINVAL);
		int n = next_copy(w, buf, sizeof(buf), rows[i].copied ? 1000 : 200);
		CHECKF(rows[i].copied ? n == 48 : n == -1, "echo %#llx: copy %d",
		       (unsigned long long)rows[i].echo, n);
		if (n == 48)
			CHECK_EQ(((struct legacy_hdr *)buf)->sender, 0);
	}
	uint64_t none = 0;
	CHECK_OK(setsockopt(w, AF_ROUTE, 6, &none, sizeof(none)));
	// Another process's request comes without asking, marked with its
	// writer's id.
	CHECK_EQ(in_child(0, child_write), 0);
	CHECK_EQ(next_copy(w, buf, sizeof(buf), 1000), 48);
	struct legacy_hdr *h = (struct legacy_hdr *)buf;
	uint32_t tag = 0;
	memcpy(&tag, buf + 24, 4);
	CHECKF(tag == 61 && h->op == RTM_CHANGE && h->sender == 9, "copy %u op %u sender %u", tag,
	       h->op, h->sender);
	CHECK_EQ(next_copy(w, buf, sizeof(buf), 200), -1);
}

// The socket calls a routing socket answers: its name is the bare family,
// addressing calls are refused, control data makes a write fail, and a
// shut-down writer may send no more.
static void case_socket_calls(void)
{
	signal(SIGPIPE, SIG_IGN);
	int w = watcher(), s = route_socket();
	T_REQUIRE(w >= 0 && s >= 0);
	struct sockaddr ss;
	static const int which[] = {0, 1};
	for (int i = 0; i < 2; i++) {
		memset(&ss, 0xee, sizeof(ss));
		socklen_t len = sizeof(ss);
		int r = which[i] == 0 ? getsockname(s, (struct sockaddr *)&ss, &len)
				      : getpeername(s, (struct sockaddr *)&ss, &len);
		CHECKF(r == 0 && len == 2 && ss.sa_len == 2 && ss.sa_family == AF_ROUTE,
		       "%s: %d, length %u, family %u", which[i] == 0 ? "getsockname" : "getpeername", r,
		       (unsigned)len, ss.sa_family);
	}
	struct sockaddr sa = {2, AF_ROUTE, {0}};
	CHECK_ERR(bind(s, &sa, 2), EOPNOTSUPP);
	CHECK_ERR(listen(s, 1), EOPNOTSUPP);
	// (A connect disconnects the socket first, as for any connectionless
	// one: a socket of its own.)
	int c = route_socket();
	CHECK_ERR(connect(c, &sa, 2), EOPNOTSUPP);
	close(c);
	// A request with a descriptor attached is refused whole.
	unsigned char buf[128];
	struct iovec iov = {buf, (size_t)legacy(buf, 4, RTM_ADD, 71)};
	union {
		struct cmsghdr h;
		unsigned char b[CMSG_SPACE(sizeof(int))];
	} cm;
	memset(&cm, 0, sizeof(cm));
	cm.h.cmsg_len = CMSG_LEN(sizeof(int));
	cm.h.cmsg_level = SOL_SOCKET;
	cm.h.cmsg_type = SCM_RIGHTS;
	int fd = 0;
	memcpy(CMSG_DATA(&cm.h), &fd, sizeof(fd));
	struct msghdr mh;
	memset(&mh, 0, sizeof(mh));
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	mh.msg_control = &cm;
	mh.msg_controllen = sizeof(cm);
	CHECK_ERR(sendmsg(s, &mh, 0), EINVAL);
	CHECK_EQ(next_copy(w, buf, sizeof(buf), 200), -1);
	// Without it the same request goes through.
	mh.msg_control = NULL;
	mh.msg_controllen = 0;
	CHECK_ERR(sendmsg(s, &mh, 0), EINVAL);
	CHECK_EQ(next_copy(w, buf, sizeof(buf), 1000), 48);
	CHECK_OK(shutdown(s, SHUT_WR));
	CHECK_ERR(write(s, buf, (size_t)legacy(buf, 4, RTM_ADD, 72)), EPIPE);
	CHECK_EQ(next_copy(w, buf, sizeof(buf), 200), -1);
}

// Occurrences of text in the kernel's message buffer.
static int msgbuf_count(const char *text)
{
	static char mb[65536];
	size_t len = sizeof(mb) - 1;
	if (sysctlbyname("kern.msgbuf", mb, &len, NULL, 0) != 0)
		return -1;
	size_t n = strlen(text);
	int found = 0;
	for (size_t i = 0; i + n <= len; i++)
		if (memcmp(mb + i, text, n) == 0)
			found++;
	return found;
}

// The lines the kernel logs for what a daemon gets wrong, each made once
// by its action.
static void case_log_lines(void)
{
	// With the log device open every level reaches the message buffer.
	int klog = open("/dev/klog", O_RDONLY | O_NONBLOCK);
	T_REQUIRE(klog >= 0);
	int s = route_socket(), w = watcher();
	T_REQUIRE(s >= 0 && w >= 0);
	unsigned char buf[128];
	char line[160];
	// A request of an older version passes every check of the request
	// path (its copy is shown) and reaches its handler, which judges it.
	const char *version =
	    "rtsock: received msg 4 with version 100, expected 101, a reboot or upgrade may be "
	    "required\n";
	int before = msgbuf_count(version);
	legacy(buf, 4, RTM_ADD, 81);
	buf[4] = 100;
	CHECK_EQ(write(s, buf, 48), -1);
	CHECK_EQ(next_copy(w, buf, sizeof(buf), 1000), 48);
	CHECK_EQ(msgbuf_count(version), before + 1);
	// A listener index without a family.
	snprintf(line, sizeof(line),
		 "rts_setflags: unsupported rtsock type (26) ignored, pid %d (rtsock)\n",
		 (int)getpid());
	before = msgbuf_count(line);
	uint64_t flags = 1ULL << 26;
	CHECK_OK(setsockopt(s, AF_ROUTE, ROUTE_FLAGS, &flags, sizeof(flags)));
	CHECK_EQ(msgbuf_count(line), before + 1);
	// Other mode bits without the ifstate bit.
	const char *mode_line =
	    "setsockopt(ROUTE_ASYNC_MODE) failed (rtsock): RTS_ASYNC_IFSTATE must be set in "
	    "order for other flags to be set, flags = 0x4\n";
	before = msgbuf_count(mode_line);
	uint32_t mode = 0x4;
	CHECK_ERR(setsockopt(s, AF_ROUTE, 7, &mode, sizeof(mode)), EINVAL);
	CHECK_EQ(msgbuf_count(mode_line), before + 1);
	// A filter member the structure lacks, at installation; a malformed
	// program, at each delivery it cannot decide.
	const char *member = "rts_filter_prep_fields error getting rt_table_id in routecb_t\n";
	before = msgbuf_count(member);
	struct prog p;
	memset(&p, 0, sizeof(p));
	prog_entry(&p, 9, "", 0);
	prog_entry(&p, 1, "rt_table_id", sizeof("rt_table_id"));
	CHECK_EQ(set_filters(w, 1ULL << 53, 0, 53, &p), EINVAL);
	CHECK_EQ(msgbuf_count(member), before + 1);
	const char *malformed = "rts_input : Malformed filter 35\n";
	memset(&p, 0, sizeof(p));
	prog_int(&p, 10, 1);
	prog_int(&p, 10, 1);
	CHECK_EQ(set_filters(w, 1ULL << 53, 0, 53, &p), 0);
	before = msgbuf_count(malformed);
	CHECK_ERR(write(s, buf, (size_t)legacy(buf, 4, RTM_ADD, 82)), EINVAL);
	CHECK_EQ(next_copy(w, buf, sizeof(buf), 1000), 48);
	CHECK_EQ(msgbuf_count(malformed), before + 1);
	close(klog);
}

static int set_knob(const char *name, int v)
{
	return sysctlbyname(name, NULL, NULL, &v, sizeof(v)) == 0 ? 0 : errno;
}

static int user_knob(void)
{
	return set_knob("net.rts_rtcb_filter_fail_log", 1) == EPERM ? 0 : 1;
}

// The two routing-socket knobs: the filter-failure log switch (off at
// start, root's to turn) and the duration of the last filter install
// (read only).
static void case_knobs(void)
{
	int v = -1;
	size_t len = sizeof(v);
	CHECK_OK(sysctlbyname("net.rts_rtcb_filter_fail_log", &v, &len, NULL, 0));
	CHECK_EQ(v, 0);
	CHECK_EQ(set_knob("net.rts_rtcb_filter_fail_log", 1), 0);
	len = sizeof(v);
	CHECK_OK(sysctlbyname("net.rts_rtcb_filter_fail_log", &v, &len, NULL, 0));
	CHECK_EQ(v, 1);
	CHECK_EQ(set_knob("net.rts_rtcb_filter_fail_log", 0), 0);
	CHECK_EQ(in_child(1001, user_knob), 0);
	len = sizeof(v);
	CHECK_OK(sysctlbyname("net.rts_rtcb_filter_fail_log", &v, &len, NULL, 0));
	CHECK_EQ(v, 0);
	len = sizeof(v);
	v = -1;
	CHECK_OK(sysctlbyname("net.last_filter_install_duration", &v, &len, NULL, 0));
	CHECK(len == sizeof(v) && v >= 0);
	CHECK(set_knob("net.last_filter_install_duration", 5) != 0);
}

static const struct t_case cases[] = {
    {"sockets", case_sockets},
    {"privileged_requests", case_privileged_requests},
    {"requests_of_other_processes", case_requests_of_other_processes},
    {"full_listener", case_full_listener},
    {"message_sizes", case_message_sizes},
    {"filters", case_filters},
    {"own_messages", case_own_messages},
    {"socket_calls", case_socket_calls},
    {"log_lines", case_log_lines},
    {"knobs", case_knobs},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
