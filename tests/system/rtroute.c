// Route messages from user space: a daemon adds, changes, reads, matches
// and deletes a route with requests in both envelope forms (bytes made by
// rtmsg_requests.py and put on the image), reads its replies, and a second
// socket hears the reports in order; the refusals of each bad request and
// of an ordinary user.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "rtreply.h"
#include "t.h"

#define ROUTE_FLAGS 1
#define LISTEN_ROUTES (1ull << 7)
#define LISTEN_OWN (1ull << 62)
#define NH_DISCARD 0
#define NH_REJECT 1

static unsigned char reqs[65536];
static int reqs_len;

static void load(void)
{
	int fd = open("/data/rtmsgs.bin", O_RDONLY);
	T_REQUIRE(fd >= 0);
	reqs_len = (int)read(fd, reqs, sizeof(reqs));
	close(fd);
	T_REQUIRE(reqs_len > 0 && reqs_len < (int)sizeof(reqs));
}

// The named request's bytes.
static const unsigned char *req(const char *name, uint32_t *len)
{
	if (reqs_len == 0)
		load();
	for (int off = 0; off + 6 < reqs_len;) {
		uint16_t nl;
		uint32_t dl;
		memcpy(&nl, reqs + off, 2);
		memcpy(&dl, reqs + off + 2 + nl, 4);
		if (nl == strlen(name) && memcmp(reqs + off + 2, name, nl) == 0) {
			*len = dl;
			return reqs + off + 6 + nl;
		}
		off += 6 + nl + (int)dl;
	}
	CHECKF(0, "no request %s", name);
	*len = 0;
	return NULL;
}

// Writes a request; 0 or its errno.
static int send_req(int s, const char *form, const char *name)
{
	char full[64];
	snprintf(full, sizeof(full), "%s%s", form, name);
	uint32_t len = 0;
	const unsigned char *b = req(full, &len);
	if (b == NULL)
		return -1;
	errno = 0;
	return write(s, b, len) == (ssize_t)len ? 0 : errno;
}

// A route message as read (IDR form), the fields the tests look at.
struct rtm {
	int len;
	uint32_t magic, disc;
	uint8_t type, op;
	uint32_t seq;
	uint16_t table;
	uint8_t af, rt_type, nh_type;
	uint32_t nh_index;
	uint16_t plen;
	uint32_t alen;
	uint8_t addr[16];
};

static int next_msg(int s, struct rtm *m, int ms)
{
	unsigned char buf[2048];
	struct pollfd p = {s, POLLIN, 0};
	memset(m, 0, sizeof(*m));
	if (poll(&p, 1, ms) != 1)
		return -1;
	int n = (int)read(s, buf, sizeof(buf));
	if (n < 12 + 96)
		return n;
	const unsigned char *b = buf + 12;
	m->len = n;
	memcpy(&m->magic, buf, 4);
	memcpy(&m->disc, buf + 8, 4);
	m->type = b[5];
	m->op = b[6];
	memcpy(&m->seq, b + 12, 4);
	memcpy(&m->table, b + 36, 2);
	m->af = b[38];
	m->rt_type = b[39];
	m->nh_type = b[40];
	memcpy(&m->nh_index, b + 56, 4);
	memcpy(&m->plen, b + 84, 2);
	memcpy(&m->alen, b + 88, 4);
	if (m->alen <= sizeof(m->addr) && 92 + m->alen <= (uint32_t)n - 12)
		memcpy(m->addr, b + 92, m->alen);
	return n;
}

// A socket allowed to update in global scope (slave permissions 15).
static int route_socket(void)
{
	int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
	CHECKF(s >= 0, "socket(17): %s", strerror(errno));
	uint32_t perms = 15;
	CHECK_OK(setsockopt(s, AF_ROUTE, 8, &perms, sizeof(perms)));
	return s;
}

static int listener(uint64_t extra)
{
	int l = route_socket();
	uint64_t f = LISTEN_ROUTES | extra;
	CHECK_OK(setsockopt(l, AF_ROUTE, ROUTE_FLAGS, &f, sizeof(f)));
	return l;
}

// nh_type -1: not looked at.
static void expect_route(const struct rtm *m, int op, int nh_type, const char *what)
{
	CHECKF(m->magic == 0x5022 && m->disc == 2 && m->type == 2, "%s: magic %#x type %u/%u",
	       what, m->magic, m->disc, m->type);
	CHECKF(m->op == op, "%s: op %u, want %d", what, m->op, op);
	CHECKF(m->table == 0 && m->af == 2 && m->rt_type == 1, "%s: table %u af %u type %u", what,
	       m->table, m->af, m->rt_type);
	CHECKF(m->plen == 16 && m->alen == 4 && m->addr[0] == 10 && m->addr[1] == 77 &&
		   m->addr[2] == 0,
	       "%s: prefix /%u (%u bytes) %u.%u", what, m->plen, m->alen, m->addr[0], m->addr[1]);
	if (nh_type >= 0)
		CHECKF(m->nh_type == nh_type, "%s: next-hop type %u, want %d", what, m->nh_type,
		       nh_type);
}

static void lifecycle(const char *form)
{
	int s = route_socket(), l = listener(LISTEN_OWN);
	T_REQUIRE(s >= 0 && l >= 0);
	struct rtm m;
	// The next message the listener hears carries the number it set.
	uint32_t seq0 = 100;
	CHECK_OK(setsockopt(l, AF_ROUTE, 3, &seq0, sizeof(seq0)));
	CHECK_EQ(send_req(s, form, "add"), 0);
	CHECK(next_msg(l, &m, 2000) > 0);
	expect_route(&m, 1, NH_DISCARD, "add report");
	CHECK_EQ(m.seq, seq0);
	CHECK(m.nh_index != 0);
	CHECK_EQ(send_req(s, form, "get"), 0);
	CHECK(next_msg(s, &m, 2000) > 0);
	expect_route(&m, 4, NH_DISCARD, "get reply");
	CHECK_EQ(m.seq, 103);
	CHECK_EQ(send_req(s, form, "change"), 0);
	CHECK(next_msg(l, &m, 2000) > 0);
	expect_route(&m, 2, NH_REJECT, "change report");
	CHECK_EQ(m.seq, seq0 + 1);
	// Add and change that answer as a get.
	CHECK_EQ(send_req(s, form, "add_reply"), 0);
	CHECK(next_msg(s, &m, 2000) > 0);
	expect_route(&m, 4, NH_DISCARD, "add-with-reply reply");
	CHECK_EQ(m.seq, 105);
	CHECK(next_msg(l, &m, 2000) > 0);
	expect_route(&m, 2, NH_DISCARD, "add over a route reports a change");
	CHECK_EQ(send_req(s, form, "change_reply"), 0);
	CHECK(next_msg(s, &m, 2000) > 0);
	expect_route(&m, 4, NH_REJECT, "change-with-reply reply");
	CHECK(next_msg(l, &m, 2000) > 0);
	CHECK_EQ(m.op, 2);
	// Get-next from 10/8 answers with some route after it.
	CHECK_EQ(send_req(s, form, "getnext"), 0);
	CHECK(next_msg(s, &m, 2000) > 0);
	CHECKF(m.type == 2 && m.op == 5 && m.seq == 104, "get-next reply type %u op %u seq %u",
	       m.type, m.op, m.seq);
	// The best match of 10.77.1.2.
	CHECK_EQ(send_req(s, "", "match"), 0);
	CHECK(next_msg(s, &m, 2000) > 0);
	expect_route(&m, 4, NH_REJECT, "match reply");
	CHECK_EQ(m.seq, 301);
	CHECK_EQ(send_req(s, form, "delete"), 0);
	CHECK(next_msg(l, &m, 2000) > 0);
	expect_route(&m, 3, -1, "delete report");
	CHECK_EQ(m.seq, seq0 + 4);
	CHECK_EQ(send_req(s, form, "get"), ENOENT);
	CHECK_EQ(send_req(s, form, "delete"), ENOENT);
	// Nothing else was said to either socket.
	CHECK_EQ(next_msg(l, &m, 200), -1);
	CHECK_EQ(next_msg(s, &m, 200), -1);
	close(l);
	close(s);
}

static void case_lifecycle_idr(void)
{
	lifecycle("idr_");
}

static void case_lifecycle_tlv(void)
{
	lifecycle("tlv_");
}

static void case_failures(void)
{
	static const struct {
		const char *name;
		int err;
	} rows[] = {
	    {"word_c", EOPNOTSUPP},         {"family_76", ENOPROTOOPT},
	    {"no_table", ENOPROTOOPT},      {"empty_gateway", EDESTADDRREQ},
	    {"resolve_no_info", EINVAL},    {"resolve_short", EINVAL},
	    {"info_len_alone", EINVAL},     {"no_prefix_bytes", EINVAL},
	    {"short_prefix", EINVAL},       {"short_label", EINVAL},
	    {"delete_nothing", ENOENT},     {"plen_33", EINVAL},
	    // A resolve route from a socket of protocol 0, not family 2.
	    {"resolve_other_family", EPROTOTYPE},
	};
	static const char *const forms[] = {"idr_", "tlv_"};
	int s = route_socket(), l = listener(LISTEN_OWN);
	T_REQUIRE(s >= 0 && l >= 0);
	for (unsigned f = 0; f < 2; f++)
		for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
			int e = send_req(s, forms[f], rows[i].name);
			CHECKF(e == rows[i].err, "%s%s: errno %d, want %d", forms[f], rows[i].name,
			       e, rows[i].err);
		}
	CHECK_EQ(send_req(s, "", "match_op1"), EOPNOTSUPP);
	CHECK_EQ(send_req(s, "", "match_kind6"), EOPNOTSUPP);
	CHECK_EQ(send_req(s, "", "match_family_76"), ENOPROTOOPT);
	// No refused request changed a route or answered.
	struct rtm m;
	CHECK_EQ(next_msg(l, &m, 200), -1);
	CHECK_EQ(next_msg(s, &m, 200), -1);
	close(l);
	close(s);
}

// Routes with CoS data are taken; the data's faults refuse the route.
static void case_cos_routes(void)
{
	static const struct {
		const char *name;
		int add, del;
	} rows[] = {
	    {"cos_a", 0, 0},
	    {"cos_b", 0, 0},             // the same data as cos_a: one shared record
	    {"cos_bad", EINVAL, ENOENT}, // rewrite slot 4
	    {"cos_c", 0, 0},             // asks for record index 3000
	    {"cos_d", EEXIST, ENOENT},   // other data asking for 3000 too
	};
	int s = route_socket();
	T_REQUIRE(s >= 0);
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int e = send_req(s, "idr_", rows[i].name);
		CHECKF(e == rows[i].add, "%s: errno %d, want %d", rows[i].name, e, rows[i].add);
	}
	char del[32];
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		snprintf(del, sizeof(del), "%s_del", rows[i].name);
		int e = send_req(s, "idr_", del);
		CHECKF(e == rows[i].del, "%s: errno %d, want %d", del, e, rows[i].del);
	}
	// Its replication record freed (no client holds the delete), index
	// 3000 is free again for other data.
	CHECK_EQ(send_req(s, "idr_", "cos_d"), 0);
	CHECK_EQ(send_req(s, "idr_", "cos_d_del"), 0);
	close(s);
}

// Reports of this process's own requests reach its listener only when it
// asks for them: all own messages, or the echo bit of the type.
static void case_echo_rules(void)
{
	int s = route_socket(), plain = listener(0), echo = listener(0);
	T_REQUIRE(s >= 0 && plain >= 0 && echo >= 0);
	uint64_t types = 1ull << 2;
	CHECK_OK(setsockopt(echo, AF_ROUTE, 6, &types, sizeof(types)));
	struct rtm m;
	CHECK_EQ(send_req(s, "idr_", "add"), 0);
	CHECK(next_msg(echo, &m, 2000) > 0);
	expect_route(&m, 1, NH_DISCARD, "echoed add");
	CHECK_EQ(next_msg(plain, &m, 200), -1);
	CHECK_EQ(send_req(s, "idr_", "delete"), 0);
	CHECK(next_msg(echo, &m, 2000) > 0);
	CHECK_EQ(m.op, 3);
	CHECK_EQ(next_msg(plain, &m, 200), -1);
}

// In ifstate mode a route listener hears a route once, from replication,
// not also as a pushed report; back in classic mode it hears pushed
// reports again.
static void case_async_mode_stops_pushes(void)
{
	int s = route_socket(), l = listener(LISTEN_OWN);
	T_REQUIRE(s >= 0 && l >= 0);
	uint32_t mode = 1;
	CHECK_OK(setsockopt(l, AF_ROUTE, 7, &mode, sizeof(mode)));
	struct rtm m;
	CHECK_EQ(send_req(s, "idr_", "add"), 0);
	CHECK_OK(fcntl(l, F_SETFL, O_NONBLOCK));
	int adds = 0;
	while (next_msg(l, &m, 500) > 0)
		adds += m.type == 2 && m.op == 1 && m.plen == 16;
	CHECKF(adds == 1, "the add heard %d times in ifstate mode", adds);
	mode = 0;
	CHECK_OK(setsockopt(l, AF_ROUTE, 7, &mode, sizeof(mode)));
	CHECK_EQ(send_req(s, "idr_", "delete"), 0);
	CHECK(next_msg(l, &m, 2000) > 0);
	expect_route(&m, 3, -1, "delete report after ifstate mode");
}

static int user_add(void)
{
	int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
	uint32_t perms = 15;
	if (s < 0 || setsockopt(s, AF_ROUTE, 8, &perms, sizeof(perms)) != 0)
		return 99;
	int bad = 0;
	bad |= (send_req(s, "idr_", "add") != EPERM) << 0;
	bad |= (send_req(s, "tlv_", "add") != EPERM) << 1;
	bad |= (send_req(s, "idr_", "delete") != EPERM) << 2;
	// Reads are the user's to make.
	bad |= (send_req(s, "idr_", "get") != ENOENT) << 3;
	return bad;
}

static void case_ordinary_user(void)
{
	load();
	int l = listener(LISTEN_OWN);
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1001) != 0)
			_exit(100);
		_exit(user_add());
	}
	int status = -1;
	T_REQUIRE(pid > 0 && waitpid(pid, &status, 0) == pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "user requests: status %#x", status);
	int s = route_socket();
	CHECK_EQ(send_req(s, "idr_", "get"), ENOENT);
	struct rtm m;
	CHECK_EQ(next_msg(l, &m, 200), -1);
}


// A table message as read (IDR form): header and the table's identity.
struct rtbm {
	int len;
	uint32_t disc;
	uint8_t type, op;
	uint32_t seq;
	uint16_t table;
	uint8_t af;
};

static int next_table(int s, struct rtbm *t, int ms)
{
	unsigned char buf[2048];
	struct pollfd p = {s, POLLIN, 0};
	memset(t, 0, sizeof(*t));
	if (poll(&p, 1, ms) != 1)
		return -1;
	int n = (int)read(s, buf, sizeof(buf));
	if (n < 12 + 40)
		return n;
	const unsigned char *b = buf + 12;
	t->len = n;
	memcpy(&t->disc, buf + 8, 4);
	t->type = b[5];
	t->op = b[6];
	memcpy(&t->seq, b + 12, 4);
	// Attachments (each a 12-byte union head and its body) precede the body.
	uint32_t count, off = 28;
	memcpy(&count, b + 24, 4);
	for (uint32_t i = 0; i < count && off + 12 <= (uint32_t)n; i++) {
		uint32_t blen;
		memcpy(&blen, b + off + 4, 4);
		off += 12 + ((blen + 3) & ~3u);
	}
	if (off + 12 > (uint32_t)n - 12)
		return -2;
	memcpy(&t->table, b + off + 8, 2);
	t->af = b[off + 10];
	return n;
}

static void case_tables(void)
{
	int s = route_socket(), l = route_socket();
	T_REQUIRE(s >= 0 && l >= 0);
	uint64_t f = (1ull << 13) | LISTEN_OWN;
	CHECK_OK(setsockopt(l, AF_ROUTE, ROUTE_FLAGS, &f, sizeof(f)));
	struct rtbm t;
	CHECK_EQ(send_req(s, "", "tbl_get0"), 0);
	CHECK(next_table(s, &t, 2000) > 0);
	CHECKF(t.disc == 1 && t.type == 1 && t.op == 4 && t.seq == 401 && t.table == 0 &&
		   t.af == 2,
	       "table get: type %u/%u op %u seq %u table %u af %u", t.disc, t.type, t.op, t.seq,
	       t.table, t.af);
	CHECK_EQ(send_req(s, "", "tbl_get_76"), EINVAL);
	// A table made by name, heard, read back and deleted.
	int e = send_req(s, "", "tbl_add");
	CHECK_EQ(e, 0);
	if (e == 0) {
		CHECK(next_table(l, &t, 2000) > 0);
		CHECKF(t.type == 1 && t.op == 1 && t.af == 2, "add report type %u op %u af %u",
		       t.type, t.op, t.af);
		uint16_t id = t.table;
		CHECK_EQ(send_req(s, "", "tbl_get_name"), 0);
		CHECK(next_table(s, &t, 2000) > 0);
		CHECKF(t.op == 4 && t.seq == 403 && t.table == id, "get by name: op %u table %u/%u",
		       t.op, t.table, id);
		CHECK_EQ(send_req(s, "", "tbl_delete_name"), 0);
		CHECK(next_table(l, &t, 2000) > 0);
		CHECKF(t.op == 3 && t.table == id, "delete report op %u table %u", t.op, t.table);
		CHECK_EQ(send_req(s, "", "tbl_get_name"), ENOENT);
	}
}

static void case_bindings(void)
{
	int s = route_socket();
	T_REQUIRE(s >= 0);
	static const struct {
		const char *name;
		int err;
	} rows[] = {
	    {"bind_short", EMSGSIZE}, {"bind_hdr_long", EMSGSIZE}, {"bind_hdr_short", EINVAL},
	    {"bind_op8", EOPNOTSUPP}, {"bind_af76", ENOPROTOOPT},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int e = send_req(s, "", rows[i].name);
		CHECKF(e == rows[i].err, "%s: errno %d, want %d", rows[i].name, e, rows[i].err);
	}
	// An interface that is not there has no binding.
	int e = send_req(s, "", "bind_get");
	unsigned char buf[64];
	struct pollfd p = {s, POLLIN, 0};
	if (e == 0) {
		CHECK(poll(&p, 1, 2000) == 1);
		CHECK_EQ(read(s, buf, sizeof(buf)), 36);
		uint16_t table;
		memcpy(&table, buf + 28, 2);
		CHECKF(buf[5] == 1 && buf[6] == 4 && table == 0xffff, "binding reply type %u op %u "
		       "table %#x", buf[5], buf[6], table);
	} else {
		CHECK_EQ(e, ENOENT);
		CHECK_EQ(poll(&p, 1, 200), 0);
	}
}

// --- Dumps ---------------------------------------------------------------------------

static unsigned char dump_buf[262144];

// net.routetable with the given components; the dump's length or -errno.
static int dump(const int *comp, int n, void *buf, size_t size)
{
	int mib[CTL_MAXNAME];
	size_t ml = CTL_MAXNAME;
	if (sysctlnametomib("net.routetable", mib, &ml) != 0)
		return -1000 - errno;
	for (int i = 0; i < n; i++)
		mib[ml + (size_t)i] = comp[i];
	size_t len = size;
	if (sysctl(mib, (u_int)(ml + (size_t)n), buf, &len, NULL, 0) != 0)
		return -errno;
	return (int)len;
}

// Walks the route messages of a dump: 10.200.i.0/24 entries into seen[i]
// (next-hop type + 1), counting repeats and malformed records.
static int scan_routes(const unsigned char *b, int len, int seen[24], int *bad)
{
	int msgs = 0;
	for (int off = 0; off + 12 <= len;) {
		uint32_t magic, blen, disc;
		memcpy(&magic, b + off, 4);
		memcpy(&blen, b + off + 4, 4);
		memcpy(&disc, b + off + 8, 4);
		if (magic != 0x5022 || disc != 2 || off + 12 + (int)blen > len || blen < 96) {
			(*bad)++;
			return msgs;
		}
		const unsigned char *m = b + off + 12;
		uint16_t plen;
		uint32_t alen;
		memcpy(&plen, m + 84, 2);
		memcpy(&alen, m + 88, 4);
		if (plen == 24 && alen == 4 && m[92] == 10 && m[93] == 200 && m[94] < 24) {
			if (seen[m[94]] != 0)
				(*bad)++;
			seen[m[94]] = m[40] + 1;
		}
		msgs++;
		off += 12 + (int)blen;
	}
	return msgs;
}


// A get-next request made here, in the TLV form: elements of number,
// length and value padded to 4, the header nested as element 1.
static int tlv_el(unsigned char *b, uint32_t num, const void *v, uint32_t len)
{
	memcpy(b, &num, 4);
	memcpy(b + 4, &len, 4);
	memcpy(b + 8, v, len);
	uint32_t padded = (len + 3) & ~3u;
	memset(b + 8 + len, 0, padded - len);
	return 8 + (int)padded;
}

static int getnext_req(unsigned char *buf, uint32_t seq, uint16_t plen, const uint8_t addr[4])
{
	unsigned char hdr[64], pfx[32], body[256];
	uint8_t ver = 104, type = 2, op = 5, af = 2, rtype = 1;
	uint16_t table = 0;
	int h = 0, p = 0, n = 0;
	h += tlv_el(hdr + h, 2, &ver, 1);
	h += tlv_el(hdr + h, 3, &type, 1);
	h += tlv_el(hdr + h, 4, &op, 1);
	h += tlv_el(hdr + h, 7, &seq, 4);
	p += tlv_el(pfx + p, 1, &plen, 2);
	p += tlv_el(pfx + p, 2, addr, 4);
	n += tlv_el(body + n, 1, hdr, (uint32_t)h);
	n += tlv_el(body + n, 3, &table, 2);
	n += tlv_el(body + n, 4, &af, 1);
	n += tlv_el(body + n, 5, &rtype, 1);
	n += tlv_el(body + n, 22, pfx, (uint32_t)p);
	uint32_t w[3] = {0x5011, (uint32_t)n, 2};
	memcpy(buf, w, 12);
	memcpy(buf + 12, body, (size_t)n);
	return 12 + n;
}

// Walks 10.200/16 with get-next requests; seen[] as scan_routes fills it.
static void walk_model_range(int s, int seen[24], int *bad)
{
	uint8_t addr[4] = {10, 200, 0, 0};
	uint16_t plen = 16;
	unsigned char buf[512];
	for (int step = 0; step < 40; step++) {
		int n = getnext_req(buf, 900 + (uint32_t)step, plen, addr);
		errno = 0;
		if (write(s, buf, (size_t)n) != n) {
			if (errno != ENOENT)
				(*bad)++;
			return;
		}
		struct rtm m;
		if (next_msg(s, &m, 2000) <= 0 || m.op != 5 || m.alen != 4) {
			(*bad)++;
			return;
		}
		if (m.addr[0] != 10 || m.addr[1] != 200)
			return;
		if (m.plen == 24 && m.addr[2] < 24) {
			if (seen[m.addr[2]] != 0)
				(*bad)++;
			seen[m.addr[2]] = m.nh_type + 1;
		}
		memcpy(addr, m.addr, 4);
		plen = m.plen;
	}
	(*bad)++;
}

static uint32_t lcg(uint32_t *s)
{
	*s = *s * 1103515245u + 12345u;
	return *s >> 16;
}

static int user_model_add(void)
{
	int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
	uint32_t perms = 15;
	if (s < 0 || setsockopt(s, AF_ROUTE, 8, &perms, sizeof(perms)) != 0)
		return 99;
	return (send_req(s, "", "m_add_3") != EPERM) | (send_req(s, "", "m_del_5") != EPERM) << 1;
}

static void check_dump_matches(const int model[24], const char *when)
{
	static const int comp[] = {0, 2, 1, 0};
	int len = dump(comp, 4, dump_buf, sizeof(dump_buf));
	T_REQUIRE(len > 0);
	int seen[24] = {0}, bad = 0;
	CHECK(scan_routes(dump_buf, len, seen, &bad) > 0);
	CHECKF(bad == 0, "%s: %d malformed or repeated records", when, bad);
	for (int i = 0; i < 24; i++) {
		int want = model[i] == 0 ? 0 : model[i] == 1 ? NH_DISCARD + 1 : NH_REJECT + 1;
		CHECKF(seen[i] == want, "%s: 10.200.%d/24 dumped as %d, model %d", when, i, seen[i],
		       want);
	}
}

// Random adds, repeated adds (which replace) and deletes through the
// socket; the dump agrees with a model of them.
static void case_model(void)
{
	load();
	int s = route_socket();
	T_REQUIRE(s >= 0);
	int model[24] = {0};
	uint32_t seed = 76;
	char name[32];
	for (int step = 0; step < 160; step++) {
		int i = (int)(lcg(&seed) % 24), act = (int)(lcg(&seed) % 3);
		static const char *const kind[] = {"m_add_%d", "m_dup_%d", "m_del_%d"};
		snprintf(name, sizeof(name), kind[act], i);
		int want = act == 2 && model[i] == 0 ? ENOENT : 0;
		int e = send_req(s, "", name);
		CHECKF(e == want, "step %d %s: errno %d, want %d", step, name, e, want);
		model[i] = act == 2 ? 0 : act + 1;
	}
	check_dump_matches(model, "after the requests");
	int walked[24] = {0}, bad = 0;
	walk_model_range(s, walked, &bad);
	CHECKF(bad == 0, "get-next walk: %d bad steps", bad);
	for (int i = 0; i < 24; i++) {
		int want = model[i] == 0 ? 0 : model[i] == 1 ? NH_DISCARD + 1 : NH_REJECT + 1;
		CHECKF(walked[i] == want, "walk: 10.200.%d/24 seen as %d, model %d", i, walked[i],
		       want);
	}
	// An ordinary user's updates are refused; the dump does not change.
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1001) != 0)
			_exit(100);
		_exit(user_model_add());
	}
	int status = -1;
	T_REQUIRE(pid > 0 && waitpid(pid, &status, 0) == pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "user updates: status %#x", status);
	check_dump_matches(model, "after the user's updates");
	for (int i = 0; i < 24; i++)
		if (model[i] != 0) {
			snprintf(name, sizeof(name), "m_del_%d", i);
			CHECK_EQ(send_req(s, "", name), 0);
		}
}

static void case_dump_names(void)
{
	static const struct {
		int comp[7];
		int n, err;
	} rows[] = {
	    {{0, 2, 1, 0}, 4, 0},           {{0, 2, 1, 0x80, 0}, 5, 0},
	    {{0, 2, 1, 0, 0, 254}, 6, 0},   {{0, 2, 1}, 3, EINVAL},
	    {{0, 76, 1, 0}, 4, ENOPROTOOPT}, {{0, 0, 1, 0}, 4, ENOPROTOOPT},
	    {{0, 2, 1, 0, 65535}, 5, EINVAL}, {{0, 2, 1, 0, 999}, 4 + 1, ENOENT},
	    {{0, 2, 1, 0, 0, 255}, 6, EINVAL}, {{0, 2, 5, 0}, 4, 0},
	    {{0, 76, 5, 0}, 4, ENOPROTOOPT}, {{0, 2, 5, 0, 0, 0}, 6, EINVAL},
	    {{0, 2, 6, 0, 1}, 5, EINVAL},   {{0, 2, 6, 0, 113, 0}, 6, EINVAL},
	    {{0, 2, 9, 0}, 4, EOPNOTSUPP},
	    // The bounds themselves, and the device dump's own rules.
	    {{0, 2, 1, 0, 0, 0, 0}, 7, EINVAL}, {{0, 75, 1, 0}, 4, ENOENT},
	    {{0, 1, 1, 0}, 4, ENOENT},      {{0, 2, 1, 0, 65534}, 5, ENOENT},
	    {{0, 2, 5, 0, 255}, 5, EINVAL}, {{0, 2, 5, 0, 254}, 5, 0},
	    {{0, 76, 3, 0}, 4, 0},          {{0, 2, 3, 0, 254}, 5, 0},
	    {{0, 2, 3, 0, 255}, 5, EINVAL}, {{0, 2, 3, 0, 0, 0}, 6, EINVAL},
	    {{0, 2, 6, 0, 112, 0}, 6, 0},   {{0, 2, 6, 0, 0, 300}, 6, 0},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int r = dump(rows[i].comp, rows[i].n, NULL, 0);
		int err = r < 0 ? -r : 0;
		CHECKF(err == rows[i].err, "row %u (op %d, %d names): errno %d, want %d", i,
		       rows[i].comp[2], rows[i].n, err, rows[i].err);
	}
	// The table dump holds table 0 of family 2.
	static const int tables[] = {0, 2, 5, 0};
	int len = dump(tables, 4, dump_buf, sizeof(dump_buf));
	CHECK(len > 12);
	uint32_t disc = 0;
	memcpy(&disc, dump_buf + 8, 4);
	CHECK_EQ(disc, 1);
	// The node takes no values.
	int mib[CTL_MAXNAME];
	size_t ml = CTL_MAXNAME;
	T_REQUIRE(sysctlnametomib("net.routetable", mib, &ml) == 0);
	mib[ml] = 0, mib[ml + 1] = 2, mib[ml + 2] = 1, mib[ml + 3] = 0;
	int v = 1;
	CHECK_ERR(sysctl(mib, (u_int)ml + 4, NULL, NULL, &v, sizeof(v)), EPERM);
}

static void case_sync_sock_entries(void)
{
	int l = route_socket(), a = route_socket();
	T_REQUIRE(l >= 0 && a >= 0);
	uint64_t f = 1ull << 0 | 1ull << 41;
	CHECK_OK(setsockopt(l, AF_ROUTE, ROUTE_FLAGS, &f, sizeof(f)));
	CHECK_OK(setsockopt(a, AF_ROUTE, ROUTE_FLAGS, &f, sizeof(f)));
	uint32_t mode = 1;
	f = 1ull << 7;
	CHECK_OK(setsockopt(a, AF_ROUTE, ROUTE_FLAGS, &f, sizeof(f)));
	CHECK_OK(setsockopt(a, AF_ROUTE, 7, &mode, sizeof(mode)));
	static char text[8192];
	size_t len = sizeof(text);
	CHECK_OK(sysctlbyname("net.sync_sock_entries", text, &len, NULL, 0));
	T_REQUIRE(len > 0 && len <= sizeof(text));
	text[len - 1] = 0;
	CHECK_EQ(text[0], '\n');
	CHECKF(strstr(text, "listen bits:0x20000000001\n") != NULL, "listing: %s", text);
	CHECKF(strstr(text, "listen bits:0x80\n") == NULL, "an ifstate socket listed: %s", text);
	CHECK(strstr(text, "process name:rtroute") != NULL);
}

// The next-hop index of an IDR next-hop message's body (past the header's
// attachments), 0 when it does not hold one.
static uint32_t nh_index_of(const unsigned char *b, int n)
{
	uint32_t off = 28, cnt, len, idx = 0;
	if (n < 28)
		return 0;
	memcpy(&cnt, b + 24, 4);
	for (uint32_t i = 0; i < cnt && off + 12 <= (uint32_t)n; i++) {
		memcpy(&len, b + off + 4, 4);
		off += 12 + ((len + 3) & ~3u);
	}
	if (off + 12 > (uint32_t)n)
		return 0;
	memcpy(&idx, b + off + 8, 4);
	return idx;
}

// The next message of an ifstate socket, with the next-hop index of a
// next-hop message.
static int next_ifs(int c, struct rtm *m, uint32_t *nh_index)
{
	unsigned char buf[2048];
	struct pollfd p = {c, POLLIN, 0};
	memset(m, 0, sizeof(*m));
	*nh_index = 0;
	if (poll(&p, 1, 3000) != 1)
		return -1;
	int n = (int)read(c, buf, sizeof(buf));
	if (n < 12 + 28)
		return n;
	const unsigned char *b = buf + 12;
	m->type = b[5];
	m->op = b[6];
	if (m->type == 10) {
		*nh_index = nh_index_of(b, n - 12);
	} else if (m->type == 2 && n >= 12 + 96) {
		memcpy(&m->table, b + 36, 2);
		m->af = b[38];
		m->nh_type = b[40];
		memcpy(&m->nh_index, b + 56, 4);
		memcpy(&m->plen, b + 84, 2);
		memcpy(&m->alen, b + 88, 4);
		if (m->alen <= sizeof(m->addr) && 92 + m->alen <= (uint32_t)n - 12)
			memcpy(m->addr, b + 92, m->alen);
	}
	return n;
}

static int ifs_socket(uint64_t listen, uint32_t mode)
{
	int c = route_socket();
	if (c < 0)
		return -1;
	CHECK_OK(setsockopt(c, AF_ROUTE, ROUTE_FLAGS, &listen, sizeof(listen)));
	CHECK_OK(setsockopt(c, AF_ROUTE, 7, &mode, sizeof(mode)));
	return c;
}

static int is_r77(const struct rtm *m)
{
	static const uint8_t net[4] = {10, 33, 1, 0};
	return m->type == 2 && m->table == 77 && m->plen == 24 && m->alen == 4 &&
	       memcmp(m->addr, net, 4) == 0;
}

// An ifstate client of tables, next hops and routes, opened before a
// daemon adds a table and a route in it, hears the table and the route's
// next hop before the route; then the route's change and its delete, with
// its prefix, built after the route is gone; then the table's delete.
static void case_ifstate_order(void)
{
	int c = ifs_socket(1ull << 6 | 1ull << 7 | 1ull << 13, 1), s = route_socket();
	T_REQUIRE(c >= 0 && s >= 0);
	CHECK_EQ(send_req(s, "", "r_tbl_add"), 0);
	CHECK_EQ(send_req(s, "", "r_add"), 0);
	uint32_t heard[256], idx;
	int nheard = 0, table_at = -1, route_at = -1;
	struct rtm m;
	for (int i = 0; route_at < 0 && next_ifs(c, &m, &idx) > 0; i++) {
		if (m.type == 1 && m.op == 1 && table_at < 0)
			table_at = i;
		if (m.type == 10 && m.op == 1 && nheard < 256)
			heard[nheard++] = idx;
		if (is_r77(&m) && m.op == 1)
			route_at = i;
	}
	T_REQUIRE(route_at >= 0);
	CHECKF(table_at >= 0 && table_at < route_at, "table at %d, route at %d", table_at,
	       route_at);
	int nh_known = 0;
	for (int i = 0; i < nheard; i++)
		nh_known |= heard[i] == m.nh_index;
	CHECKF(nh_known, "the route's next hop %u came after it", m.nh_index);
	CHECK_EQ(m.nh_type, NH_DISCARD);
	CHECK_EQ(send_req(s, "", "r_change"), 0);
	while (next_ifs(c, &m, &idx) > 0 && !is_r77(&m))
		;
	CHECKF(is_r77(&m) && m.op == 2 && m.nh_type == NH_REJECT, "change: op %u nh type %u", m.op,
	       m.nh_type);
	CHECK_EQ(send_req(s, "", "r_delete"), 0);
	while (next_ifs(c, &m, &idx) > 0 && !is_r77(&m))
		;
	CHECKF(is_r77(&m) && m.op == 3, "delete: op %u", m.op);
	CHECK_EQ(send_req(s, "", "r_tbl_delete"), 0);
	int tdel = 0;
	while (!tdel && next_ifs(c, &m, &idx) > 0)
		tdel = m.type == 1 && m.op == 3;
	CHECK(tdel);
	close(c);
	close(s);
}

// A resync client of routes hears every existing route; those of IPv4's
// table 0 are the routes the "net.routetable" dump lists, less the
// table's permanent routes (type 5), which are never replicated.
static void case_ifstate_resync_mirror(void)
{
	load();
	int s = route_socket();
	T_REQUIRE(s >= 0);
	char name[32];
	for (int i = 0; i < 6; i++) {
		snprintf(name, sizeof(name), i % 2 ? "m_dup_%d" : "m_add_%d", i);
		CHECK_EQ(send_req(s, "", name), 0);
	}
	int c = ifs_socket(1ull << 7, 1 | 8);
	T_REQUIRE(c >= 0);
	static struct rtm mirror[512];
	int n = 0;
	struct rtm m;
	uint32_t idx;
	while (next_ifs(c, &m, &idx) > 0)
		if (m.type == 2 && m.op == 1 && m.af == 2 && m.table == 0 && n < 512)
			mirror[n++] = m;
	static const int comp[] = {0, 2, 1, 0};
	int len = dump(comp, 4, dump_buf, sizeof(dump_buf));
	T_REQUIRE(len > 0);
	int dumped = 0, missing = 0;
	for (int off = 0; off + 12 <= len;) {
		uint32_t blen;
		memcpy(&blen, dump_buf + off + 4, 4);
		const unsigned char *b = dump_buf + off + 12;
		uint16_t plen;
		uint32_t alen, nh;
		memcpy(&plen, b + 84, 2);
		memcpy(&alen, b + 88, 4);
		memcpy(&nh, b + 56, 4);
		off += 12 + (int)blen;
		if (b[39] == 5)
			continue;
		int found = 0;
		for (int i = 0; i < n && !found; i++)
			found = mirror[i].plen == plen && mirror[i].alen == alen &&
				mirror[i].nh_index == nh && memcmp(mirror[i].addr, b + 92, alen) == 0;
		CHECKF(found, "dumped route %u.%u/%u (next hop %u) not in the mirror of %d", b[92],
		       b[93], plen, nh, n);
		missing += !found;
		dumped++;
	}
	CHECKF(dumped == n && missing == 0, "dump %d routes, mirror %d", dumped, n);
	for (int i = 0; i < 6; i++) {
		snprintf(name, sizeof(name), "m_del_%d", i);
		CHECK_EQ(send_req(s, "", name), 0);
	}
	close(c);
	close(s);
}

// --- Resolve routes -------------------------------------------------------------

static uint32_t sysctl_u32(const char *name)
{
	uint32_t v = 0;
	size_t len = sizeof v;
	CHECK_OK(sysctlbyname(name, &v, &len, NULL, 0));
	return v;
}

// A socket of family 2 may own resolve routes of that family.
static int resolve_socket(void)
{
	int s = socket(AF_ROUTE, SOCK_SEQPACKET, AF_INET);
	CHECKF(s >= 0, "socket(17, 2): %s", strerror(errno));
	uint32_t perms = 15;
	CHECK_OK(setsockopt(s, AF_ROUTE, 8, &perms, sizeof(perms)));
	return s;
}

// The next resolve request (type 11) on s; its length, or -1.
static int next_resolve(int s, unsigned char *buf, int size, int ms)
{
	for (;;) {
		struct pollfd p = {s, POLLIN, 0};
		if (poll(&p, 1, ms) != 1)
			return -1;
		int n = (int)read(s, buf, (size_t)size);
		if (n >= 40 && buf[5] == 11)
			return n;
	}
}

static int route_reply(int s, uint32_t seq, struct rtm *m)
{
	for (int i = 0; i < 20; i++)
		if (next_msg(s, m, 3000) > 0 && m->type == 2 && m->seq == seq)
			return 0;
	return -1;
}

struct udp_sin {
	uint8_t len, family;
	uint16_t port;
	uint8_t addr[4];
	uint8_t zero[8];
};

// rtcfg over a script; its exit status.
static int rtcfg(const char *script)
{
	int in[2];
	if (pipe(in) != 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(in[0], 0);
		close(in[1]);
		int null = open("/dev/null", O_WRONLY);
		if (null >= 0)
			dup2(null, 1);
		char *argv[] = {"/sbin/rtcfg", "-idr", "-", NULL};
		execv(argv[0], argv);
		_exit(127);
	}
	close(in[0]);
	write(in[1], script, strlen(script));
	close(in[1]);
	int status = -1;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

// A unit with an address gives the datagrams their source.
static const char source_script[] = "add device qvtr0\n"
				    "add unit qvtr0 0\n"
				    "add family qvtr0 0 inet\n"
				    "add address qvtr0 0 inet 192.0.2.77/24\n";
static const char unsource_script[] = "delete address qvtr0 0 inet 192.0.2.77/24\n"
				      "delete family qvtr0 0 inet\n"
				      "delete unit qvtr0 0\n"
				      "delete device qvtr0\n";

// Datagrams to 10.79.0.5.
static int send_datagrams(int count)
{
	int u = socket(AF_INET, SOCK_DGRAM, 0);
	CHECKF(u >= 0, "udp socket: %s", strerror(errno));
	struct udp_sin to = {16, AF_INET, 0x0900, {10, 79, 0, 5}, {0}};
	int sent = 0;
	for (int i = 0; i < count; i++)
		if (sendto(u, "x", 1, 0, (const struct sockaddr *)&to, sizeof to) == 1)
			sent++;
		else
			CHECKF(0, "datagram %d: %s", i, strerror(errno));
	close(u);
	return sent;
}

static void case_resolve_route(void)
{
	int s = resolve_socket();
	T_REQUIRE(s >= 0);
	// Host routes must be longer than the resolve route.
	CHECK_EQ(send_req(s, "idr_", "resolve_host_plen"), EINVAL);
	CHECK_EQ(send_req(s, "tlv_", "resolve_host_plen"), EINVAL);
	uint32_t resolved = sysctl_u32("net.rtr_resolve_cnt");
	uint32_t drops = sysctl_u32("net.rtr_hold_discard");
	CHECK_EQ(send_req(s, "idr_", "resolve_add"), 0);
	CHECK_EQ(send_req(s, "idr_", "resolve_get"), 0);
	struct rtm m;
	T_REQUIRE(route_reply(s, 222, &m) == 0);
	CHECKF(m.nh_type == 7 && m.nh_index != 0 && m.plen == 24, "get: type %u index %u /%u",
	       m.nh_type, m.nh_index, m.plen);
	// The first datagram to a host asks this socket to resolve it; the
	// next four wait behind it, three at most.
	CHECK_EQ(rtcfg(source_script), 0);
	CHECK_EQ(send_datagrams(5), 5);
	unsigned char b[256];
	int n = next_resolve(s, b, sizeof b, 5000);
	CHECKF(n == 44, "resolve request: %d bytes", n);
	if (n == 44) {
		uint32_t len, seq, sender, index, value;
		uint16_t hdrlen, plen;
		memcpy(&len, b + 8, 4);
		memcpy(&seq, b + 12, 4);
		memcpy(&sender, b + 16, 4);
		memcpy(&hdrlen, b + 20, 2);
		memcpy(&index, b + 28, 4);
		memcpy(&value, b + 32, 4);
		memcpy(&plen, b + 38, 2);
		CHECKF(b[4] == 99 && b[6] == 1 && len == 44 && sender == 1 && hdrlen == 40 &&
			   b[24] == 2,
		       "header: version %u op %u len %u sender %u hdrlen %u family %u", b[4],
		       b[6], len, sender, hdrlen, b[24]);
		CHECKF(index == m.nh_index && plen == 32, "index %u (route's %u), /%u", index,
		       m.nh_index, plen);
		CHECKF(b[40] == 10 && b[41] == 79 && b[42] == 0 && b[43] == 5,
		       "destination %u.%u.%u.%u", b[40], b[41], b[42], b[43]);
	}
	CHECK_EQ(next_resolve(s, b, sizeof b, 500), -1);
	CHECK_EQ(sysctl_u32("net.rtr_resolve_cnt") - resolved, 1u);
	CHECK_EQ(sysctl_u32("net.rtr_hold_discard") - drops, 2u);
	CHECK_EQ(send_req(s, "idr_", "resolve_delete"), 0);
	CHECK_EQ(send_req(s, "idr_", "resolve_get"), ENOENT);
	CHECK_EQ(rtcfg(unsource_script), 0);
	// The socket that added a resolve route takes it along when it closes.
	CHECK_EQ(send_req(s, "tlv_", "resolve_add"), 0);
	close(s);
	s = resolve_socket();
	CHECK_EQ(send_req(s, "idr_", "resolve_get"), ENOENT);
	close(s);
}

// Writes r in the given form and reads the reply into got; the write's
// errno, or -1 when no reply came.
static int rr_ask(int s, const struct rr_route *r, int tlv, struct rr_route *got)
{
	static uint8_t buf[4096];
	uint32_t n = rr_encode(r, tlv, buf, sizeof(buf));
	CHECKF(n > 0, "encode op %u", r->op);
	errno = 0;
	if (write(s, buf, n) != (ssize_t)n)
		return errno;
	struct pollfd p = {s, POLLIN, 0};
	if (poll(&p, 1, 2000) != 1)
		return -1;
	int len = (int)read(s, buf, sizeof(buf));
	int e = len > 0 ? rr_decode(buf, (uint32_t)len, got) : -1;
	CHECKF(e == 0, "decode reply of op %u: %d (%d bytes)", r->op, e, len);
	return e == 0 ? 0 : -1;
}

static void rr_net(struct rr_route *r, uint8_t op, uint8_t b, uint8_t plen)
{
	memset(r, 0, sizeof(*r));
	r->op = op;
	r->af = 2;
	r->seq = 900u + op;
	r->plen = plen;
	r->addr[0] = 10;
	r->addr[1] = b;
}

// What a get answers about a route's next hop and data: each member of a
// unicast list with its slot's weights and flags, in the list's order, and
// the route's class-of-service data, in both request forms (requests made
// by the generated codecs here, the Python encoder's in cos_routes).
static void case_reply_detail(void)
{
	int s = route_socket();
	T_REQUIRE(s >= 0);
	for (int tlv = 0; tlv < 2; tlv++) {
		struct rr_route r, got;
		rr_net(&r, 8, 74, 16);
		r.nh_type = NH_DISCARD;
		CHECK_EQ(rr_ask(s, &r, tlv, &got), 0);
		uint32_t discard = got.nh_index;
		CHECKF(got.op == 4 && discard != 0, "discard route: op %u nh %u", got.op, discard);
		// A list of that next hop twice: weights 5/6, and 7/8 kept out of
		// forwarding (slot flag 0x1).
		rr_net(&r, 8, 75, 16);
		r.nh_type = 3;
		r.nmembers = 2;
		r.members[0] = (struct rr_member){discard, 0, 5, 6, 0, 0, 0};
		r.members[1] = (struct rr_member){discard, 0, 7, 8, 1, 0, 0};
		CHECK_EQ(rr_ask(s, &r, tlv, &got), 0);
		CHECKF(got.nh_type == 3 && got.info_kind == 3 && got.nmembers == 2 &&
			   got.info_len == 2 * 156,
		       "list reply: nh %u info %u/%u members %u", got.nh_type, got.info_kind,
		       got.info_len, got.nmembers);
		for (int i = 0; i < 2 && got.nmembers == 2; i++) {
			const struct rr_member *m = &got.members[i];
			CHECKF(m->size == 156 && m->nh_index == discard &&
				   m->weight == r.members[i].weight &&
				   m->weight2 == r.members[i].weight2 &&
				   m->uflags == r.members[i].uflags,
			       "member %d: size %u nh %u weights %u/%u flags %u", i, m->size,
			       m->nh_index, m->weight, m->weight2, m->uflags);
		}
		CHECKF(got.nopaque == 0 && got.ncodes == 0, "list without data: %u bytes, %u codes",
		       got.nopaque, got.ncodes);
		// Request data for the list's next hop (attachment 0x2000001): kept
		// with it and answered in the field and as the attachment.
		rr_net(&r, 9, 75, 16);
		r.nh_type = 3;
		r.nmembers = 2;
		r.members[0] = (struct rr_member){discard, 0, 5, 6, 0, 0, 0};
		r.members[1] = (struct rr_member){discard, 0, 7, 8, 1, 0, 0};
		static const uint8_t data[5] = {0xd0, 0xd1, 0xd2, 0xd3, 0xd4};
		r.nopaque = sizeof(data);
		memcpy(r.opaque, data, sizeof(data));
		CHECK_EQ(rr_ask(s, &r, tlv, &got), 0);
		CHECKF(got.nopaque == sizeof(data) && memcmp(got.opaque, data, sizeof(data)) == 0 &&
			   got.ncodes == 1 && got.codes[0] == 0x2000001 && got.has_tlvs == 1,
		       "list with data: %u bytes, %u codes (%#x), flag %u", got.nopaque, got.ncodes,
		       got.codes[0], got.has_tlvs);
		// Class-of-service data, read back as the kernel keeps it: its
		// rewrites by slot and position.
		rr_net(&r, 8, 76, 24);
		r.nh_type = NH_DISCARD;
		r.cos_version = 1;
		r.cos_value = 9;
		r.ncos = 2;
		r.cos_row[0] = 3, r.cos_column[0] = 1, r.cos_rewrite[0] = 9;
		r.cos_row[1] = 0, r.cos_column[1] = 0, r.cos_rewrite[1] = 7;
		CHECK_EQ(rr_ask(s, &r, tlv, &got), 0);
		CHECKF(got.cos_version == 1 && got.cos_value == 9 && got.cos_index != 0 &&
			   got.ncos == 2,
		       "cos reply: version %u value %u index %u rewrites %u", got.cos_version,
		       got.cos_value, got.cos_index, got.ncos);
		if (got.ncos == 2)
			CHECKF(got.cos_row[0] == 0 && got.cos_column[0] == 0 &&
				   got.cos_rewrite[0] == 7 && got.cos_row[1] == 3 &&
				   got.cos_column[1] == 1 && got.cos_rewrite[1] == 9,
			       "rewrites (%u,%u,%u) (%u,%u,%u)", got.cos_row[0], got.cos_column[0],
			       got.cos_rewrite[0], got.cos_row[1], got.cos_column[1],
			       got.cos_rewrite[1]);
		CHECKF(got.nlabels == 0 && got.ncodes == 0 && got.has_tlvs == 0,
		       "plain route: %u labels, %u attachments, flag %u", got.nlabels, got.ncodes,
		       got.has_tlvs);
		static const uint8_t nets[3][2] = {{75, 16}, {76, 24}, {74, 16}};
		for (int i = 0; i < 3; i++) {
			rr_net(&r, 3, nets[i][0], nets[i][1]);
			uint8_t buf[1024];
			uint32_t n = rr_encode(&r, tlv, buf, sizeof(buf));
			errno = 0;
			CHECKF(write(s, buf, n) == (ssize_t)n, "delete 10.%u: %s", nets[i][0],
			       strerror(errno));
		}
	}
	close(s);
}

// A listener that does not read loses route reports once its buffer is
// full, but those it keeps are numbered without gaps: a report that finds
// no room takes no sequence number.
static void case_full_listener(void)
{
	int s = route_socket(), l = listener(LISTEN_OWN);
	T_REQUIRE(s >= 0 && l >= 0);
	enum { ROUNDS = 200 };  // 400 reports, well past 32768 bytes
	for (int i = 0; i < ROUNDS; i++) {
		CHECK_EQ(send_req(s, "idr_", "add"), 0);
		CHECK_EQ(send_req(s, "idr_", "delete"), 0);
	}
	struct rtm m;
	int got = 0;
	uint32_t first = 0, prev = 0;
	int gaps = 0;
	while (next_msg(l, &m, 200) > 0) {
		if (got == 0)
			first = m.seq;
		else if (m.seq != prev + 1)
			gaps++;
		prev = m.seq;
		got++;
	}
	CHECKF(got > 0 && got < 2 * ROUNDS, "%d of %d reports kept", got, 2 * ROUNDS);
	CHECKF(gaps == 0 && prev - first == (uint32_t)got - 1, "%d gaps in %d reports (%u..%u)",
	       gaps, got, first, prev);
	CHECK_EQ(send_req(s, "idr_", "add"), 0);
	CHECK(next_msg(l, &m, 2000) > 0);
	expect_route(&m, 1, NH_DISCARD, "add after the drain");
	CHECK_EQ(m.seq, prev + 1);
	CHECK_EQ(send_req(s, "idr_", "delete"), 0);
	close(l);
	close(s);
}

// Copies of route requests in either form reach a socket listening to
// request copies, in the form that socket reads, marked with the
// writer's routing-socket id; reads are not copied.
static void case_request_copies(void)
{
	int s = route_socket(), w = route_socket();
	T_REQUIRE(s >= 0 && w >= 0);
	uint64_t f = 1ull << 53 | LISTEN_OWN;
	CHECK_OK(setsockopt(w, AF_ROUTE, ROUTE_FLAGS, &f, sizeof(f)));
	uint8_t id = 12;
	CHECK_OK(setsockopt(s, AF_ROUTE, 4, &id, 1));
	static const struct {
		const char *form, *name;
		int op;
	} rows[] = {
	    {"idr_", "add", 1},
	    {"tlv_", "get", 0},
	    {"tlv_", "delete", 3},
	};
	for (int i = 0; i < T_COUNT(rows); i++) {
		CHECK_EQ(send_req(s, rows[i].form, rows[i].name), 0);
		unsigned char buf[2048];
		struct pollfd pf = {w, POLLIN, 0};
		int n = poll(&pf, 1, rows[i].op != 0 ? 2000 : 300) == 1
			    ? (int)read(w, buf, sizeof(buf))
			    : -1;
		if (rows[i].op == 0) {
			CHECKF(n == -1, "%s%s copied (%d bytes)", rows[i].form, rows[i].name, n);
			struct rtm m;
			CHECK(next_msg(s, &m, 2000) > 0);  // the get's reply
			continue;
		}
		CHECKF(n >= 12 + 24, "%s%s: copy of %d bytes", rows[i].form, rows[i].name, n);
		if (n < 12 + 24)
			continue;
		uint32_t magic, sender;
		memcpy(&magic, buf, 4);
		memcpy(&sender, buf + 12 + 16, 4);
		CHECKF(magic == 0x5022 && buf[12 + 5] == 2 && buf[12 + 6] == rows[i].op &&
			   sender == 12,
		       "%s%s: magic %#x type %u op %u sender %u", rows[i].form, rows[i].name, magic,
		       buf[12 + 5], buf[12 + 6], sender);
	}
	close(w);
	close(s);
}

// An envelope reply that finds no room in the writer's own buffer fails
// its request with ENOMEM; once the writer reads, it is answered again.
static void case_full_writer(void)
{
	int s = route_socket();
	T_REQUIRE(s >= 0);
	CHECK_EQ(send_req(s, "idr_", "add"), 0);
	int ok = 0, err = 0;
	while (ok < 2000 && (err = send_req(s, "idr_", "get")) == 0)
		ok++;
	CHECKF(err == ENOMEM && ok > 10, "%d replies queued, then %s", ok, strerror(err));
	struct rtm m;
	int got = 0;
	while (next_msg(s, &m, 200) > 0)
		got += m.type == 2 && m.op == 4;
	CHECK_EQ(got, ok);
	CHECK_EQ(send_req(s, "idr_", "get"), 0);
	CHECK(next_msg(s, &m, 2000) > 0);
	expect_route(&m, 4, NH_DISCARD, "get after the drain");
	CHECK_EQ(send_req(s, "idr_", "delete"), 0);
	close(s);
}

// A socket made with a protocol number hears only reports of that
// address family; protocol 0 hears all.
static void case_family_rule(void)
{
	static const struct {
		int proto, hears;
	} rows[] = {{0, 1}, {2, 1}, {24, 0}, {28, 0}};
	int s = route_socket();
	T_REQUIRE(s >= 0);
	int l[4];
	for (int i = 0; i < T_COUNT(rows); i++) {
		l[i] = socket(AF_ROUTE, SOCK_SEQPACKET, rows[i].proto);
		T_REQUIRE(l[i] >= 0);
		uint64_t f = LISTEN_ROUTES | LISTEN_OWN;
		CHECK_OK(setsockopt(l[i], AF_ROUTE, ROUTE_FLAGS, &f, sizeof(f)));
	}
	CHECK_EQ(send_req(s, "idr_", "add"), 0);
	for (int i = 0; i < T_COUNT(rows); i++) {
		struct rtm m;
		int n = next_msg(l[i], &m, rows[i].hears ? 2000 : 300);
		CHECKF(rows[i].hears ? n > 0 && m.type == 2 && m.op == 1 : n == -1,
		       "protocol %d: %d bytes", rows[i].proto, n);
	}
	CHECK_EQ(send_req(s, "idr_", "delete"), 0);
	for (int i = 0; i < T_COUNT(rows); i++)
		close(l[i]);
	close(s);
}

static const struct t_case cases[] = {
    {"lifecycle_idr", case_lifecycle_idr},
    {"lifecycle_tlv", case_lifecycle_tlv},
    {"failures", case_failures},
    {"echo_rules", case_echo_rules},
    {"async_mode_stops_pushes", case_async_mode_stops_pushes},
    {"ordinary_user", case_ordinary_user},
    {"tables", case_tables},
    {"bindings", case_bindings},
    {"model", case_model},
    {"dump_names", case_dump_names},
    {"sync_sock_entries", case_sync_sock_entries},
    {"ifstate_order", case_ifstate_order},
    {"ifstate_resync_mirror", case_ifstate_resync_mirror},
    {"resolve_route", case_resolve_route},
    {"cos_routes", case_cos_routes},
    {"reply_detail", case_reply_detail},
    {"full_listener", case_full_listener},
    {"request_copies", case_request_copies},
    {"full_writer", case_full_writer},
    {"family_rule", case_family_rule},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
