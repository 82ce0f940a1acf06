// Interface messages from user space: a daemon adds, reads, walks, changes
// and deletes devices, units, families and addresses of the stand-in type
// "qvt" and configures the machine's NIC fxp0 with
// requests in both envelope forms (bytes made by ifmsg_requests.py and put
// on the image), reads the replies, and listeners hear the adds, changes
// and deletes in order; the refusals of bad names, empty addresses and
// over-long info lengths; the device-name prefix message (type 17).

#include <poll.h>
#include <sys/sysctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>
#include <sys/wait.h>

#include "ifmsgs.h"
#include "rtfilter.h"
#include "t.h"

#define ROUTE_FLAGS 1
#define LISTEN_DEVICES (1ull << 0)
#define LISTEN_OWN (1ull << 62)

// A device message as read (IDR form): the fields the tests look at.
struct devm {
	int len;
	uint32_t magic, disc;
	uint8_t version, type, op;
	uint32_t seq, sender;
	uint16_t index;
	uint32_t flags;
	char name[64];
};

static int next_msg(int s, struct devm *m, int ms)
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
	m->version = b[4];
	m->type = b[5];
	m->op = b[6];
	memcpy(&m->seq, b + 12, 4);
	memcpy(&m->sender, b + 16, 4);
	uint32_t natt;
	memcpy(&natt, b + 24, 4);
	if (natt != 0)
		return n;   // the tests' devices carry no attachments
	memcpy(&m->index, b + 36, 2);
	memcpy(&m->flags, b + 40, 4);
	uint32_t nl;
	memcpy(&nl, b + 88, 4);
	if (nl > 0 && nl < sizeof(m->name) && 92 + nl <= (uint32_t)n - 12)
		memcpy(m->name, b + 92, nl);
	return n;
}

static int listener(void)
{
	int l = route_socket();
	uint64_t f = LISTEN_DEVICES | LISTEN_OWN;
	CHECK_OK(setsockopt(l, AF_ROUTE, ROUTE_FLAGS, &f, sizeof(f)));
	return l;
}

static void expect_dev(const struct devm *m, int op, uint32_t seq, const char *name,
		       const char *what)
{
	CHECKF(m->magic == 0x5022 && m->disc == 5 && m->type == 5 && m->version == 106,
	       "%s: magic %#x disc %u type %u version %u", what, m->magic, m->disc, m->type,
	       m->version);
	CHECKF(m->op == op, "%s: op %u, want %d", what, m->op, op);
	// Replies carry the request's sequence; reports the listener's count.
	if (seq != 0)
		CHECKF(m->seq == seq, "%s: seq %u, want %u", what, m->seq, seq);
	if (name != NULL)
		CHECKF(strcmp(m->name, name) == 0, "%s: name '%s', want %s", what, m->name, name);
	CHECKF(m->index != 0, "%s: index 0", what);
}

// One device through every operation, reads answered in the IDR form,
// requests in both; the listener hears add, changes and delete in order.
static void case_lifecycle(void)
{
	int s = route_socket(), l = listener();
	T_REQUIRE(s >= 0 && l >= 0);
	struct devm m, r;
	CHECK_EQ(send_req(s, "tlv_add"), 0);
	CHECK(next_msg(l, &m, 5000) > 0);
	expect_dev(&m, 1, 0, "qvte5a", "add report");
	uint16_t idx = m.index;
	CHECK_EQ(send_req(s, "tlv_add_again"), EEXIST);
	CHECK_EQ(send_req(s, "tlv_get"), 0);
	CHECK(next_msg(s, &r, 5000) > 0);
	expect_dev(&r, 4, 13, "qvte5a", "TLV get reply");
	CHECK_EQ(r.index, idx);
	CHECK_EQ(send_req(s, "idr_get"), 0);
	CHECK(next_msg(s, &r, 5000) > 0);
	expect_dev(&r, 4, 14, "qvte5a", "IDR get reply");
	CHECK_EQ(send_req(s, "idr_getnext"), 0);
	CHECK(next_msg(s, &r, 5000) > 0);
	expect_dev(&r, 5, 15, NULL, "get-next reply");
	CHECK_EQ(send_req(s, "tlv_change"), 0);
	CHECK(next_msg(l, &m, 5000) > 0);
	expect_dev(&m, 2, 0, "qvte5a", "change report");
	CHECK_EQ(m.flags & 0x100, 0x100);
	CHECK_EQ(next_msg(s, &r, 200), -1);   // a change answers nothing
	CHECK_EQ(send_req(s, "idr_change_reply"), 0);
	CHECK(next_msg(s, &r, 5000) > 0);
	expect_dev(&r, 4, 17, "qvte5a", "change-with-reply reply");
	CHECK_EQ(r.flags & 0x10f, 0x101);
	CHECK(next_msg(l, &m, 5000) > 0);
	expect_dev(&m, 2, 0, "qvte5a", "second change report");
	// A second device, added with a reply, then deleted in the IDR form.
	CHECK_EQ(send_req(s, "tlv_add_reply"), 0);
	CHECK(next_msg(s, &r, 5000) > 0);
	expect_dev(&r, 4, 18, "qvte5b", "add-with-reply reply");
	CHECK(r.index != idx);
	CHECK(next_msg(l, &m, 5000) > 0);
	expect_dev(&m, 1, 0, "qvte5b", "second add report");
	CHECK_EQ(send_req(s, "idr_delete"), 0);
	CHECK(next_msg(l, &m, 5000) > 0);
	expect_dev(&m, 3, 0, "qvte5b", "delete report");
	CHECK_EQ(send_req(s, "tlv_change_reply"), 0);
	CHECK(next_msg(s, &r, 5000) > 0);
	expect_dev(&r, 4, 20, "qvte5a", "TLV change-with-reply reply");
	CHECK(next_msg(l, &m, 5000) > 0);
	CHECK_EQ(m.op, 2);
	CHECK_EQ(send_req(s, "tlv_delete"), 0);
	CHECK(next_msg(l, &m, 5000) > 0);
	expect_dev(&m, 3, 0, "qvte5a", "last delete report");
	CHECK_EQ(m.index, idx);
	CHECK_EQ(send_req(s, "idr_get_gone"), ENOENT);
	CHECK_EQ(send_req(s, "tlv_get_gone"), ENOENT);
	CHECK_EQ(next_msg(l, &m, 200), -1);
	CHECK_EQ(next_msg(s, &r, 200), -1);
	close(l);
	close(s);
}

// A name without its NUL, or of 60 characters, is refused before any
// device is looked up or made.
static void case_bad_names(void)
{
	int s = route_socket(), l = listener();
	T_REQUIRE(s >= 0 && l >= 0);
	CHECK_EQ(send_req(s, "tlv_name_open"), EINVAL);
	CHECK_EQ(send_req(s, "idr_name_open"), EINVAL);
	CHECK_EQ(send_req(s, "tlv_name_60"), EINVAL);
	struct devm m;
	CHECK_EQ(next_msg(l, &m, 200), -1);
	CHECK_EQ(next_msg(s, &m, 200), -1);
	close(l);
	close(s);
}

// A device deleted and made again under its name gets an index again.
static void case_recreate(void)
{
	int s = route_socket(), l = listener();
	T_REQUIRE(s >= 0 && l >= 0);
	struct devm m;
	for (int round = 0; round < 3; round++) {
		CHECK_EQ(send_req(s, "tlv_add_re"), 0);
		CHECK(next_msg(l, &m, 5000) > 0);
		expect_dev(&m, 1, 0, "qvte5a", "add report");
		CHECK_EQ(send_req(s, "tlv_delete_re"), 0);
		CHECK(next_msg(l, &m, 5000) > 0);
		expect_dev(&m, 3, 0, "qvte5a", "delete report");
	}
	// At a chosen index: the delete gives the index back, so the same
	// index can be had again.
	for (int round = 0; round < 3; round++) {
		int e = send_req(s, "tlv_add_at");
		CHECKF(e == 0, "add at index 300, round %d: errno %d", round, e);
		if (e != 0)
			break;
		CHECK(next_msg(s, &m, 5000) > 0);
		expect_dev(&m, 4, 29, "qvte5c", "add-at reply");
		CHECK_EQ(m.index, 300);
		CHECK(next_msg(l, &m, 5000) > 0);
		CHECK_EQ(send_req(s, "idr_delete_at"), 0);
		CHECK(next_msg(l, &m, 5000) > 0);
		expect_dev(&m, 3, 0, "qvte5c", "delete-at report");
	}
	close(l);
	close(s);
}

// --- Type 17: the registry of device-name prefixes ---------------------------------

struct prefix_msg {
	uint32_t zero;
	uint8_t version, type, op, flags;
	uint32_t msglen, seq, sender;
	uint16_t hdrlen;
	uint8_t spare, plen;
	char prefix[60];
};

static int prefix_req(int s, int op, uint32_t seq, const char *name, uint32_t msglen,
		      uint16_t hdrlen, struct prefix_msg *out)
{
	struct prefix_msg q;
	memset(&q, 0, sizeof(q));
	q.version = 99;
	q.type = 17;
	q.op = (uint8_t)op;
	q.seq = seq;
	q.hdrlen = hdrlen;
	if (name != NULL) {
		q.plen = (uint8_t)(strlen(name) + 1);
		memcpy(q.prefix, name, strlen(name));
	}
	q.msglen = msglen != 0 ? msglen : 24 + ((q.plen + 3u) & ~3u);
	errno = 0;
	uint32_t wlen = q.msglen;
	if (write(s, &q, wlen) != (ssize_t)wlen)
		return errno;
	memset(out, 0, sizeof(*out));
	struct pollfd p = {s, POLLIN, 0};
	if (poll(&p, 1, 5000) != 1)
		return -1;
	int n = (int)read(s, out, sizeof(*out));
	CHECKF(n == (int)out->msglen, "prefix reply: read %d, length %u", n, out->msglen);
	return 0;
}

static void case_prefixes(void)
{
	int s = route_socket();
	T_REQUIRE(s >= 0);
	struct prefix_msg r;
	CHECK_EQ(prefix_req(s, 4, 31, "qvt", 0, 24, &r), 0);
	CHECKF(r.version == 99 && r.type == 17 && r.op == 4 && r.seq == 31 && r.hdrlen == 24,
	       "reply header %u %u %u %u %u", r.version, r.type, r.op, r.seq, r.hdrlen);
	CHECK_EQ(r.msglen, 28u);
	CHECK_EQ(r.plen, 4);
	CHECK(strcmp(r.prefix, "qvt") == 0);
	// A longer device name matches the prefix it begins with.
	CHECK_EQ(prefix_req(s, 4, 32, "qvtlong0", 0, 24, &r), 0);
	CHECK(strcmp(r.prefix, "qvt") == 0);
	// The walk starts at the first prefix and ends with ENOENT.
	CHECK_EQ(prefix_req(s, 5, 33, NULL, 0, 24, &r), 0);
	int steps = 0;
	while (steps < 64 && r.op == 5) {
		char last[60];
		memcpy(last, r.prefix, sizeof(last));
		last[59] = 0;
		int e = prefix_req(s, 5, 34, last, 0, 24, &r);
		if (e != 0) {
			CHECK_EQ(e, ENOENT);
			break;
		}
		CHECKF(strcmp(r.prefix, last) > 0, "walk went from %s to %s", last, r.prefix);
		steps++;
	}
	CHECK(steps < 64);
	// Refusals: a header longer than the message, a short header, a
	// prefix past the message's end, operations other than reads,
	// unknown names.
	CHECK_EQ(prefix_req(s, 4, 36, "qvt", 28, 32, &r), EMSGSIZE);
	CHECK_EQ(prefix_req(s, 4, 37, "qvt", 0, 20, &r), EINVAL);
	CHECK_EQ(prefix_req(s, 4, 38, "qvt", 24, 24, &r), EMSGSIZE);
	CHECK_EQ(prefix_req(s, 4, 39, "qvt", 26, 24, &r), EMSGSIZE);
	CHECK_EQ(prefix_req(s, 1, 39, "qvt", 0, 24, &r), EOPNOTSUPP);
	CHECK_EQ(prefix_req(s, 4, 40, "zz9", 0, 24, &r), ENOENT);
	close(s);
}

// --- Units and families ---------------------------------------------------------------

// A unit or family message as read (IDR form).
struct objm {
	uint8_t type, op;
	uint32_t seq, unit;
	uint16_t dev_index;
	uint32_t ifl_index;
	uint8_t af;
};

// Reads the fields from one IDR message of n bytes.
static int parse_obj(const unsigned char *buf, int n, struct objm *m)
{
	memset(m, 0, sizeof(*m));
	if (n < 12 + 84)
		return n;
	const unsigned char *b = buf + 12;
	m->type = b[5];
	m->op = b[6];
	memcpy(&m->seq, b + 12, 4);
	// Past the header's attachments: each {0, body length, code, body}.
	uint32_t natt, off = 28;
	memcpy(&natt, b + 24, 4);
	for (uint32_t i = 0; i < natt && off + 12 <= (uint32_t)n - 12; i++) {
		uint32_t len;
		memcpy(&len, b + off + 4, 4);
		off += 12 + ((len + 3) & ~3u);
	}
	const unsigned char *f = b + off - 28;
	if (off + 56 > (uint32_t)n - 12)
		return n;
	memcpy(&m->unit, f + 36, 4);
	// A device message has its own index where units have the unit.
	memcpy(&m->dev_index, f + (m->type == 5 ? 36 : 40), 2);
	memcpy(&m->ifl_index, f + 44, 4);
	if (m->type == 7)
		m->af = f[80];
	return n;
}

static int next_obj(int s, struct objm *m, int ms)
{
	unsigned char buf[2048];
	struct pollfd p = {s, POLLIN, 0};
	memset(m, 0, sizeof(*m));
	if (poll(&p, 1, ms) != 1)
		return -1;
	return parse_obj(buf, (int)read(s, buf, sizeof(buf)), m);
}

static int obj_listener(uint64_t bits)
{
	int l = route_socket();
	uint64_t f = bits | LISTEN_OWN;
	CHECK_OK(setsockopt(l, AF_ROUTE, ROUTE_FLAGS, &f, sizeof(f)));
	return l;
}

static void expect_obj(const struct objm *m, int type, int op, uint32_t seq, uint32_t unit,
		       int af, const char *what)
{
	CHECKF(m->type == type && m->op == op, "%s: type %u op %u, want %d %d", what, m->type,
	       m->op, type, op);
	if (seq != 0)
		CHECKF(m->seq == seq, "%s: seq %u, want %u", what, m->seq, seq);
	CHECKF(m->unit == unit, "%s: unit %u, want %u", what, m->unit, unit);
	CHECKF(m->dev_index != 0 && m->ifl_index != 0, "%s: indexes %u/%u", what, m->dev_index,
	       m->ifl_index);
	if (af >= 0)
		CHECKF(m->af == af, "%s: family %u, want %d", what, m->af, af);
}

// Units 7 and 8 of one device through every operation in both forms.
static void case_units(void)
{
	int s = route_socket(), l = obj_listener(1ull << 1);
	T_REQUIRE(s >= 0 && l >= 0);
	struct objm m, r;
	CHECK_EQ(send_req(s, "tlv_udev"), 0);
	CHECK_EQ(send_req(s, "tlv_unit_add"), 0);
	CHECK(next_obj(l, &m, 5000) > 0);
	expect_obj(&m, 6, 1, 0, 7, -1, "unit add report");
	uint32_t idx7 = m.ifl_index;
	CHECK_EQ(send_req(s, "idr_unit_add_reply"), 0);
	CHECK(next_obj(s, &r, 5000) > 0);
	expect_obj(&r, 6, 4, 43, 8, -1, "add-with-reply reply");
	CHECK(r.ifl_index != idx7);
	CHECK(next_obj(l, &m, 5000) > 0);
	expect_obj(&m, 6, 1, 0, 8, -1, "second unit add report");
	CHECK_EQ(send_req(s, "tlv_unit_get"), 0);
	CHECK(next_obj(s, &r, 5000) > 0);
	expect_obj(&r, 6, 4, 44, 7, -1, "TLV get reply");
	CHECK_EQ(r.ifl_index, idx7);
	CHECK_EQ(send_req(s, "idr_unit_get"), 0);
	CHECK(next_obj(s, &r, 5000) > 0);
	expect_obj(&r, 6, 4, 45, 8, -1, "IDR get reply");
	CHECK_EQ(send_req(s, "idr_unit_getnext"), 0);
	CHECK(next_obj(s, &r, 5000) > 0);
	CHECKF(r.type == 6 && r.op == 5 && r.seq == 46, "get-next reply %u %u %u", r.type, r.op,
	       r.seq);
	CHECK_EQ(send_req(s, "tlv_unit_change_reply"), 0);
	CHECK(next_obj(s, &r, 5000) > 0);
	expect_obj(&r, 6, 4, 47, 7, -1, "change-with-reply reply");
	CHECK(next_obj(l, &m, 5000) > 0);
	expect_obj(&m, 6, 2, 0, 7, -1, "change report");
	CHECK_EQ(send_req(s, "idr_unit_change"), 0);
	CHECK(next_obj(l, &m, 5000) > 0);
	expect_obj(&m, 6, 2, 0, 8, -1, "IDR change report");
	// An address element of length 0 is refused before the unit is made.
	CHECK_EQ(send_req(s, "tlv_unit_empty_addr"), EMSGSIZE);
	CHECK_EQ(send_req(s, "tlv_unit_delete"), 0);
	CHECK(next_obj(l, &m, 5000) > 0);
	expect_obj(&m, 6, 3, 0, 7, -1, "delete report");
	CHECK_EQ(send_req(s, "idr_unit_delete"), 0);
	CHECK(next_obj(l, &m, 5000) > 0);
	expect_obj(&m, 6, 3, 0, 8, -1, "IDR delete report");
	CHECK_EQ(send_req(s, "idr_unit_get_gone"), ENOENT);
	CHECK_EQ(send_req(s, "tlv_udev_delete"), 0);
	CHECK_EQ(next_obj(l, &m, 200), -1);
	CHECK_EQ(next_obj(s, &r, 200), -1);
	close(l);
	close(s);
}

// Families 2 and 28 of unit 7 in both forms; an empty address element
// and an info length past its attachment are refused.
static void case_families(void)
{
	int s = route_socket(), l = obj_listener(1ull << 2);
	T_REQUIRE(s >= 0 && l >= 0);
	struct objm m, r;
	CHECK_EQ(send_req(s, "tlv_udev"), 0);
	CHECK_EQ(send_req(s, "tlv_unit_add"), 0);
	CHECK_EQ(send_req(s, "tlv_fam_add"), 0);
	CHECK(next_obj(l, &m, 5000) > 0);
	expect_obj(&m, 7, 1, 0, 7, 2, "family add report");
	CHECK_EQ(send_req(s, "idr_fam_add_reply"), 0);
	CHECK(next_obj(s, &r, 5000) > 0);
	expect_obj(&r, 7, 4, 61, 7, 28, "add-with-reply reply");
	CHECK(next_obj(l, &m, 5000) > 0);
	expect_obj(&m, 7, 1, 0, 7, 28, "second family add report");
	CHECK_EQ(send_req(s, "tlv_fam_get"), 0);
	CHECK(next_obj(s, &r, 5000) > 0);
	expect_obj(&r, 7, 4, 62, 7, 2, "TLV get reply");
	CHECK_EQ(send_req(s, "idr_fam_get"), 0);
	CHECK(next_obj(s, &r, 5000) > 0);
	expect_obj(&r, 7, 4, 63, 7, 28, "IDR get reply");
	CHECK_EQ(send_req(s, "tlv_fam_change_reply"), 0);
	CHECK(next_obj(s, &r, 5000) > 0);
	expect_obj(&r, 7, 4, 64, 7, 2, "change-with-reply reply");
	CHECK(next_obj(l, &m, 5000) > 0);
	expect_obj(&m, 7, 2, 0, 7, 2, "change report");
	CHECK_EQ(send_req(s, "tlv_fam_empty_addr"), EMSGSIZE);
	// The same info TLVs with their own length pass; with a length past
	// the attachment they are refused (a change of nothing reports nothing).
	CHECK_EQ(send_req(s, "tlv_fam_info_ok"), 0);
	CHECK_EQ(send_req(s, "tlv_fam_info_long"), EINVAL);
	CHECK_EQ(send_req(s, "tlv_fam_delete"), 0);
	CHECK(next_obj(l, &m, 5000) > 0);
	expect_obj(&m, 7, 3, 0, 7, 2, "delete report");
	CHECK_EQ(send_req(s, "idr_fam_delete"), 0);
	CHECK(next_obj(l, &m, 5000) > 0);
	expect_obj(&m, 7, 3, 0, 7, 28, "IDR delete report");
	CHECK_EQ(send_req(s, "tlv_fam_get_gone"), ENOENT);
	CHECK_EQ(send_req(s, "tlv_unit_delete"), 0);
	CHECK_EQ(send_req(s, "tlv_udev_delete"), 0);
	CHECK_EQ(next_obj(l, &m, 200), -1);
	CHECK_EQ(next_obj(s, &r, 200), -1);
	close(l);
	close(s);
}

// --- Replication ------------------------------------------------------------------------

// An ifstate client of devices, units, families and addresses.
static int ifs_client_mode(uint32_t mode)
{
	int c = route_socket();
	CHECK_OK(setsockopt(c, AF_ROUTE, 7, &mode, sizeof(mode)));
	uint64_t f = 0xf;
	CHECK_OK(setsockopt(c, AF_ROUTE, ROUTE_FLAGS, &f, sizeof(f)));
	return c;
}

static int ifs_client(void)
{
	return ifs_client_mode(1);
}

// The client's messages about the devices of the two indexes, as "type:op"
// pairs in the order read, until it has nothing more.
static int client_read(int c, uint16_t d1, uint16_t d2, char *out, size_t size)
{
	struct objm m;
	int n = 0;
	out[0] = 0;
	while (next_obj(c, &m, 2000) > 0) {
		if (m.dev_index != d1 && (d2 == 0 || m.dev_index != d2))
			continue;
		size_t l = strlen(out);
		snprintf(out + l, size - l, "%s%u:%u", n++ ? " " : "", m.type, m.op);
	}
	return n;
}

// A client opened before the hierarchy is made hears it parents first;
// the deletes come in order, a device re-made under its name before the client
// read comes after the old delete, and the unit index stays taken until
// the client has read the unit's delete.
static void case_replication(void)
{
	int s = route_socket(), c = ifs_client();
	T_REQUIRE(s >= 0 && c >= 0);
	struct devm r;
	CHECK_EQ(send_req(s, "rep_dev_add"), 0);
	CHECK(next_msg(s, &r, 5000) > 0);
	uint16_t d1 = r.index;
	CHECK_EQ(send_req(s, "rep_unit_add"), 0);
	struct objm u;
	CHECK(next_obj(s, &u, 5000) > 0);
	CHECK_EQ(u.type, 6);
	uint32_t unit_index = u.ifl_index;
	CHECK_EQ(send_req(s, "rep_fam_add"), 0);
	char seen[256];
	client_read(c, d1, 0, seen, sizeof(seen));
	CHECKF(strcmp(seen, "5:1 6:1 7:1") == 0, "first load: %s", seen);
	CHECK_EQ(send_req(s, "rep_fam_del"), 0);
	CHECK_EQ(send_req(s, "rep_unit_del"), 0);
	CHECK_EQ(send_req(s, "rep_dev_del"), 0);
	CHECK_EQ(send_req(s, "rep_dev_add"), 0);
	CHECK(next_msg(s, &r, 5000) > 0);
	uint16_t d2 = r.index;
	CHECKF(d2 != d1, "device index %u reissued before the client read its delete", d2);
	// The unit's index stays the deleted unit's until the client has read
	// the delete: a new unit gets another.
	CHECK_EQ(send_req(s, "rep_unit_add"), 0);
	CHECK(next_obj(s, &u, 5000) > 0);
	CHECKF(u.ifl_index != unit_index, "unit index %u reissued before the client read it",
	       u.ifl_index);
	CHECK_EQ(send_req(s, "rep_unit_del"), 0);
	client_read(c, d1, d2, seen, sizeof(seen));
	// A unit added and deleted before the client read is never told.
	CHECKF(strcmp(seen, "7:3 6:3 5:3 5:1") == 0, "after the deletes: %s", seen);
	// Read, the old index is free again: the lowest free index is taken.
	CHECK_EQ(send_req(s, "rep_unit_add"), 0);
	CHECK(next_obj(s, &u, 5000) > 0);
	CHECK_EQ(u.ifl_index, unit_index);
	client_read(c, d2, 0, seen, sizeof(seen));
	CHECKF(strcmp(seen, "6:1") == 0, "the unit again: %s", seen);
	CHECK_EQ(send_req(s, "rep_unit_del"), 0);
	CHECK_EQ(send_req(s, "rep_dev_del"), 0);
	close(c);
	close(s);
}

// A client that asked to be spared the deletes of objects whose owner's
// delete it has still to read hears only the device's delete; one that
// did not hears all three; both hear the device's delete after the rest.
static void case_replication_suppress(void)
{
	int s = route_socket(), c = ifs_client_mode(3), all = ifs_client();
	T_REQUIRE(s >= 0 && c >= 0 && all >= 0);
	struct devm r;
	CHECK_EQ(send_req(s, "rep_dev_add"), 0);
	CHECK(next_msg(s, &r, 5000) > 0);
	uint16_t d = r.index;
	CHECK_EQ(send_req(s, "rep_unit_add"), 0);
	struct objm u;
	CHECK(next_obj(s, &u, 5000) > 0);
	CHECK_EQ(send_req(s, "rep_fam_add"), 0);
	char seen[256];
	client_read(c, d, 0, seen, sizeof(seen));
	CHECKF(strcmp(seen, "5:1 6:1 7:1") == 0, "sparing client, first load: %s", seen);
	client_read(all, d, 0, seen, sizeof(seen));
	CHECKF(strcmp(seen, "5:1 6:1 7:1") == 0, "plain client, first load: %s", seen);
	CHECK_EQ(send_req(s, "rep_fam_del"), 0);
	CHECK_EQ(send_req(s, "rep_unit_del"), 0);
	CHECK_EQ(send_req(s, "rep_dev_del"), 0);
	client_read(c, d, 0, seen, sizeof(seen));
	CHECKF(strcmp(seen, "5:3") == 0, "sparing client, deletes: %s", seen);
	client_read(all, d, 0, seen, sizeof(seen));
	CHECKF(strcmp(seen, "7:3 6:3 5:3") == 0, "plain client, deletes: %s", seen);
	close(all);
	close(c);
	close(s);
}

// "net.routetable" operation 3 with a selection mask (and a unit filter
// byte unless it is negative): the message types of one device's objects
// in the dump's order. Every message of the dump has the next sequence
// number.
static void dump_types_of(int mask, int filter, uint16_t dev, char *out, size_t size)
{
	int mib[CTL_MAXNAME];
	size_t ml = CTL_MAXNAME, len = 0;
	out[0] = 0;
	T_REQUIRE(sysctlnametomib("net.routetable", mib, &ml) == 0);
	mib[ml] = 0, mib[ml + 1] = 0, mib[ml + 2] = 3, mib[ml + 3] = mask;
	u_int n = (u_int)ml + 4;
	if (filter >= 0)
		mib[n++] = filter;
	CHECK_OK(sysctl(mib, n, NULL, &len, NULL, 0));
	static unsigned char buf[65536];
	CHECKF(len <= sizeof(buf), "dump of %zu bytes", len);
	if (len == 0)
		return;
	len = sizeof(buf);
	CHECK_OK(sysctl(mib, n, buf, &len, NULL, 0));
	uint32_t seq = 1;
	for (size_t off = 0; off + 12 <= len;) {
		uint32_t magic, blen;
		memcpy(&magic, buf + off, 4);
		memcpy(&blen, buf + off + 4, 4);
		CHECKF(magic == 0x5022 && off + 12 + blen <= len, "message at %zu: %#x %u", off,
		       magic, blen);
		if (magic != 0x5022)
			break;
		struct objm m;
		parse_obj(buf + off, (int)(12 + blen), &m);
		CHECKF(m.seq == seq, "message %u of the dump (type %u) numbered %u", seq, m.type,
		       m.seq);
		seq++;
		if (m.dev_index == dev) {
			size_t l = strlen(out);
			snprintf(out + l, size - l, "%s%u", l ? " " : "", m.type);
		}
		off += 12 + blen;
	}
}

static void dump_types(int mask, uint16_t dev, char *out, size_t size)
{
	dump_types_of(mask, -1, dev, out, size);
}

static void case_dump(void)
{
	int s = route_socket();
	T_REQUIRE(s >= 0);
	struct devm r;
	CHECK_EQ(send_req(s, "rep_dev_add"), 0);
	CHECK(next_msg(s, &r, 5000) > 0);
	uint16_t dev = r.index;
	CHECK_EQ(send_req(s, "rep_unit_add"), 0);
	struct objm u;
	CHECK(next_obj(s, &u, 5000) > 0);
	CHECK_EQ(send_req(s, "rep_fam_add"), 0);
	char seen[128];
	dump_types(0xf, dev, seen, sizeof(seen));
	CHECKF(strcmp(seen, "5 6 7") == 0, "full dump: %s", seen);
	dump_types(0x2, dev, seen, sizeof(seen));
	CHECKF(strcmp(seen, "6") == 0, "units only: %s", seen);
	static const struct {
		int mask, filter;
		const char *want;
	} rows[] = {
	    {0, -1, "5 6 7"},    // no mask: devices, units, families, addresses
	    {0x1, -1, "5"},
	    {0x4, -1, "7"},      // families without their units
	    {0x6, -1, "6 7"},
	    {0x8, -1, ""},       // addresses only: the family has none
	    {0xf, 5, "5"},       // another unit byte: the device alone
	    {0xf, 0, "5 6 7"},
	};
	for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
		dump_types_of(rows[i].mask, rows[i].filter, dev, seen, sizeof(seen));
		CHECKF(strcmp(seen, rows[i].want) == 0, "mask %#x filter %d: %s", rows[i].mask,
		       rows[i].filter, seen);
	}
	CHECK_EQ(send_req(s, "rep_fam_del"), 0);
	CHECK_EQ(send_req(s, "rep_unit_del"), 0);
	CHECK_EQ(send_req(s, "rep_dev_del"), 0);
	close(s);
}

// --- Addresses and the machine's NIC ------------------------------------------------

// The local address of an address message (IDR form) as a.b.c.d, or "".
static void addr_local(const unsigned char *buf, int n, char *out, size_t size)
{
	out[0] = '\0';
	const unsigned char *b = buf + 12;
	// Past the header's attachments, as parse_obj walks them.
	uint32_t natt, off = 28;
	memcpy(&natt, b + 24, 4);
	for (uint32_t i = 0; i < natt && off + 12 <= (uint32_t)n - 12; i++) {
		uint32_t len;
		memcpy(&len, b + off + 4, 4);
		off += 12 + ((len + 3) & ~3u);
	}
	// The name at 64 of the body, then each prefix: its 16-bit length (a
	// word), its bytes' length and the bytes.
	off += 64 - 28;
	uint32_t nl;
	if (off + 4 > (uint32_t)n - 12)
		return;
	memcpy(&nl, b + off, 4);
	off += 4 + ((nl + 3) & ~3u);
	for (int i = 0; i < 2; i++) {
		uint32_t plen = 0, blen;
		if (off + 8 > (uint32_t)n - 12)
			return;
		memcpy(&plen, b + off, 2);
		memcpy(&blen, b + off + 4, 4);
		if (i == 1 && blen >= 4 && off + 12 <= (uint32_t)n - 12)
			snprintf(out, size, "%u.%u.%u.%u/%u", b[off + 8], b[off + 9], b[off + 10],
				 b[off + 11], plen & 0xffff);
		off += 8 + ((blen + 3) & ~3u);
	}
}

static int next_addr(int s, struct objm *m, char *local, size_t size, int ms)
{
	unsigned char buf[2048];
	struct pollfd p = {s, POLLIN, 0};
	memset(m, 0, sizeof(*m));
	local[0] = '\0';
	if (poll(&p, 1, ms) != 1)
		return -1;
	int n = parse_obj(buf, (int)read(s, buf, sizeof(buf)), m);
	if (n > 12 + 56 && m->type == 8) {
		m->af = buf[12 + 56];
		addr_local(buf, n, local, size);
	}
	return n;
}

// An IPv4 address on a stand-in device: its add is heard, replicated and
// read back,
// a second add, a local prefix shorter than an address, an over-long
// prefix and a missing family are refused, the family stays while the
// address is there, and the delete is heard and replicated with the
// address it names.
// The first address message (add or delete as op) an ifstate client reads,
// with its local prefix.
static int client_addr(int c, int op, char *local, size_t size)
{
	struct objm m;
	while (next_addr(c, &m, local, size, 2000) > 0)
		if (m.type == 8 && m.op == op)
			return 0;
	return -1;
}

static void case_qvt_addresses(void)
{
	int s = route_socket(), l = obj_listener(1ull << 3), c = ifs_client();
	T_REQUIRE(s >= 0 && l >= 0 && c >= 0);
	struct objm m, r;
	char local[32];
	CHECK_EQ(send_req(s, "qa_dev"), 0);
	CHECK_EQ(send_req(s, "qa_unit"), 0);
	CHECK_EQ(send_req(s, "qa_fam"), 0);
	CHECK_EQ(send_req(s, "qa_add"), 0);
	CHECK(next_addr(l, &m, local, sizeof(local), 5000) > 0);
	expect_obj(&m, 8, 1, 0, 0, -1, "address add report");
	CHECKF(m.af == 2 && strcmp(local, "192.0.2.9/32") == 0, "report: family %u local %s",
	       m.af, local);
	CHECK_EQ(client_addr(c, 1, local, sizeof(local)), 0);
	CHECKF(strcmp(local, "192.0.2.9/32") == 0, "replicated add: local %s", local);
	CHECK_EQ(send_req(s, "qa_add_again"), EADDRINUSE);
	CHECK_EQ(send_req(s, "qa_get"), 0);
	CHECK(next_addr(s, &r, local, sizeof(local), 5000) > 0);
	expect_obj(&r, 8, 4, 95, 0, -1, "address get reply");
	CHECKF(strcmp(local, "192.0.2.9/32") == 0, "get reply local %s", local);
	// A change with reply answers with the address as it stands.
	CHECK_EQ(send_req(s, "qa_change_reply"), 0);
	CHECK(next_addr(s, &r, local, sizeof(local), 5000) > 0);
	expect_obj(&r, 8, 4, 215, 0, 2, "address change reply");
	CHECKF(strcmp(local, "192.0.2.9/32") == 0, "change reply local %s", local);
	CHECK_EQ(send_req(s, "qa_bad_local"), EADDRNOTAVAIL);
	CHECK_EQ(send_req(s, "qa_long_plen"), EINVAL);
	CHECK_EQ(send_req(s, "qa_no_family"), EAFNOSUPPORT);
	CHECK_EQ(send_req(s, "qa_fam_busy"), EBUSY);
	CHECK_EQ(send_req(s, "qa_del"), 0);
	CHECK(next_addr(l, &m, local, sizeof(local), 5000) > 0);
	expect_obj(&m, 8, 3, 0, 0, -1, "address delete report");
	// The replicated delete names the address from what was kept of it.
	CHECK_EQ(client_addr(c, 3, local, sizeof(local)), 0);
	CHECKF(strcmp(local, "192.0.2.9/32") == 0, "replicated delete: local %s", local);
	CHECK_EQ(send_req(s, "qa_get_gone"), ENOENT);
	CHECK_EQ(send_req(s, "qa_fam_del"), 0);
	CHECK_EQ(send_req(s, "qa_unit_del"), 0);
	CHECK_EQ(send_req(s, "qa_dev_del"), 0);
	CHECK_EQ(next_addr(l, &m, local, sizeof(local), 200), -1);
	close(c);
	close(l);
	close(s);
}

// Circuits and paths of a device type that has neither: a circuit add is
// taken (nothing to make), reads find none, deletes and unknown operations
// are refused; a path read on a device without paths is refused; a device
// name that does not end inside its field is refused.
static void case_circuits_paths(void)
{
	int s = route_socket();
	T_REQUIRE(s >= 0);
	static const struct {
		const char *row;
		int error;
	} rows[] = {
	    {"cp_dev", 0},		{"cp_unit", 0},		{"vc_add", 0},
	    {"vc_get", ENOENT},		{"vc_delete", EOPNOTSUPP}, {"vc_op7", EOPNOTSUPP},
	    {"vc_no_unit", ENOENT},	{"vp_get", EINVAL},	{"vp_op7", EOPNOTSUPP},
	    {"vp_no_dev", ENOENT},	{"vc_name_open", EINVAL}, {"vp_name_open", EINVAL},
	    {"cp_unit_del", 0},		{"cp_dev_del", 0},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int e = send_req(s, rows[i].row);
		CHECKF(e == rows[i].error, "%s: %d, not %d", rows[i].row, e, rows[i].error);
	}
	close(s);
}

// A destination message (IDR, type 18) as read: the fields past the
// header (no attachments) and the prefix as a.b.c.d/len.
struct destm {
	uint8_t type, op, flag, af;
	uint32_t seq, ifl_index;
	uint16_t subunit, dev_index;
	char name[64], prefix[32];
};

static int next_dest(int s, struct destm *m, int ms)
{
	unsigned char buf[512];
	struct pollfd p = {s, POLLIN, 0};
	memset(m, 0, sizeof(*m));
	if (poll(&p, 1, ms) != 1)
		return -1;
	int n = (int)read(s, buf, sizeof(buf));
	if (n < 12 + 60)
		return n;
	const unsigned char *b = buf + 12;
	uint32_t natt, nl, plen = 0, pl;
	memcpy(&natt, b + 24, 4);
	if (natt != 0)
		return n;
	m->type = b[5];
	m->op = b[6];
	memcpy(&m->seq, b + 12, 4);
	memcpy(&m->subunit, b + 36, 2);
	memcpy(&m->dev_index, b + 38, 2);
	memcpy(&m->ifl_index, b + 40, 4);
	m->flag = b[44];
	m->af = b[45];
	memcpy(&nl, b + 48, 4);
	uint32_t off = 52 + ((nl + 3) & ~3u);
	if (nl >= sizeof(m->name) || off + 8 > (uint32_t)n - 12)
		return n;
	memcpy(m->name, b + 52, nl);
	memcpy(&plen, b + off, 2);
	memcpy(&pl, b + off + 4, 4);
	if (pl >= 4 && off + 12 <= (uint32_t)n - 12)
		snprintf(m->prefix, sizeof(m->prefix), "%u.%u.%u.%u/%u", b[off + 8], b[off + 9],
			 b[off + 10], b[off + 11], plen & 0xffff);
	return n;
}

static void expect_dest(const struct destm *m, int op, uint32_t seq, int flag, const char *what)
{
	// Replies carry the request's sequence; reports the listener's count.
	CHECKF(m->type == 18 && m->op == op && (seq == 0 || m->seq == seq),
	       "%s: type %u op %u seq %u", what, m->type, m->op, m->seq);
	CHECKF(m->flag == flag && m->af == 2 && m->subunit == 0 && m->ifl_index != 0 &&
		   strcmp(m->name, "qvte5d") == 0 && strcmp(m->prefix, "198.18.5.0/24") == 0,
	       "%s: flag %u af %u unit %u index %u name %s prefix %s", what, m->flag, m->af,
	       m->subunit, m->ifl_index, m->name, m->prefix);
}

// Destinations of an IPv4 family on a stand-in device: read in both forms
// (by prefix, and the first with no prefix), marked down and up again
// with a destination listener (index 49) hearing each change; refusals of
// adds and deletes, unknown prefixes, prefixes shorter than their length,
// unknown devices, family 0 and names that do not end in their field.
static void case_destinations(void)
{
	int s = route_socket(), l = obj_listener(1ull << 49);
	T_REQUIRE(s >= 0 && l >= 0);
	struct destm m;
	static const char *const setup[] = {"dd_dev", "dd_unit", "dd_fam", "dd_addr"};
	for (unsigned i = 0; i < 4; i++)
		CHECKF(send_req(s, setup[i]) == 0, "%s", setup[i]);
	CHECK_EQ(send_req(s, "dst_get"), 0);
	CHECK(next_dest(s, &m, 5000) > 0);
	expect_dest(&m, 4, 154, 0, "get reply");
	uint16_t dev = m.dev_index;
	CHECK(dev != 0);
	CHECK_EQ(send_req(s, "dst_get_idr"), 0);
	CHECK(next_dest(s, &m, 5000) > 0);
	expect_dest(&m, 4, 155, 0, "IDR get reply");
	CHECK_EQ(send_req(s, "dst_first"), 0);
	CHECK(next_dest(s, &m, 5000) > 0);
	expect_dest(&m, 5, 156, 0, "first destination");
	CHECK_EQ(send_req(s, "dst_down"), 0);
	CHECK(next_dest(l, &m, 5000) > 0);
	expect_dest(&m, 2, 0, 1, "down report");
	CHECK_EQ(m.dev_index, dev);
	CHECK_EQ(send_req(s, "dst_get"), 0);
	CHECK(next_dest(s, &m, 5000) > 0);
	expect_dest(&m, 4, 154, 1, "get while down");
	CHECK_EQ(send_req(s, "dst_up"), 0);
	CHECK(next_dest(l, &m, 5000) > 0);
	expect_dest(&m, 2, 0, 0, "up report");
	static const struct {
		const char *row;
		int error;
	} rows[] = {
	    {"dst_add", EOPNOTSUPP},  {"dst_delete", EOPNOTSUPP}, {"dst_unknown", ENOENT},
	    {"dst_short", EINVAL},    {"dst_no_dev", ENOENT},      {"dst_next_last", ENOENT},
	    {"dst_no_af", EINVAL},    {"dst_name_open", EINVAL},   {"dst_get_plen0", EINVAL},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int e = send_req(s, rows[i].row);
		CHECKF(e == rows[i].error, "%s: %d, not %d", rows[i].row, e, rows[i].error);
	}
	// Refused requests answer and report nothing.
	CHECK_EQ(next_dest(s, &m, 200), -1);
	CHECK_EQ(next_dest(l, &m, 200), -1);
	static const char *const teardown[] = {"dd_addr_del", "dd_fam_del", "dd_unit_del",
					       "dd_dev_del"};
	for (unsigned i = 0; i < 4; i++)
		CHECKF(send_req(s, teardown[i]) == 0, "%s", teardown[i]);
	close(l);
	close(s);
}

#define NICDIAG_REG_READ 0xc0087a03u   // _IOWR('z', 3, {register, value})
#define FXP_DISABLED 0x2               // the device's "disabled" flag

// The SCB general pointer of the controller behind /dev/fxp0 (the last
// command or receive area it was given), or -errno: the node answers only
// once the controller has been initialised.
static long fxp_status(void)
{
	int fd = open("/dev/fxp0", O_RDONLY);
	if (fd < 0)
		return -errno;
	uint32_t rw[2] = {4, 0};
	long r = ioctl(fd, NICDIAG_REG_READ, rw) == 0 ? (long)rw[1] : -errno;
	close(fd);
	return r;
}

// The machine's i82559er, fxp0, configured as a daemon does: a device
// change enables it (the controller starts: its node answers and holds
// the areas it was given), unit 0, IPv4 in table 0 and 192.0.2.2/24; then
// taken down in reverse. The driver's own device is neither added again
// nor deleted.
static void case_fxp(void)
{
	int s = route_socket(), l = listener(), ol = obj_listener((1ull << 1) | (1ull << 2));
	T_REQUIRE(s >= 0 && l >= 0 && ol >= 0);
	struct devm d;
	struct objm m, r;
	CHECK_EQ(send_req(s, "fx_get"), 0);
	T_REQUIRE(next_msg(s, &d, 5000) > 0);
	expect_dev(&d, 4, 110, "fxp0", "fxp0 get reply");
	CHECKF(d.flags & FXP_DISABLED, "fxp0 starts disabled: flags %#x", d.flags);
	CHECK_EQ(fxp_status(), -ENXIO);
	CHECK_EQ(send_req(s, "fx_enable"), 0);
	CHECK(next_msg(l, &d, 5000) > 0);
	expect_dev(&d, 2, 0, "fxp0", "fxp0 change report");
	CHECKF(!(d.flags & FXP_DISABLED), "fxp0 enabled: flags %#x", d.flags);
	long st = -1;
	for (int i = 0; i < 50 && (st = fxp_status()) <= 0; i++)
		(void)poll(NULL, 0, 100);
	CHECKF(st > 0, "controller initialised: general pointer %ld", st);
	CHECK_EQ(send_req(s, "fx_add"), EEXIST);
	CHECK_EQ(send_req(s, "fx_unit"), 0);
	CHECK(next_obj(ol, &m, 5000) > 0);
	expect_obj(&m, 6, 1, 0, 0, -1, "fxp0.0 add report");
	uint32_t ifl = m.ifl_index;
	CHECK_EQ(send_req(s, "fx_unit_again"), EEXIST);
	// Ethernet carries one untagged unit, and only unit 0.
	CHECK_EQ(send_req(s, "fx_unit_other"), EEXIST);
	CHECK_EQ(send_req(s, "fx_fam"), 0);
	CHECK(next_obj(ol, &m, 5000) > 0);
	expect_obj(&m, 7, 1, 0, 0, 2, "fxp0.0 inet add report");
	CHECK_EQ(m.ifl_index, ifl);
	CHECK_EQ(send_req(s, "fx_fam_get"), 0);
	CHECK(next_obj(s, &r, 5000) > 0);
	expect_obj(&r, 7, 4, 117, 0, 2, "fxp0.0 inet get reply");
	CHECK_EQ(send_req(s, "fx_fam_other"), EPFNOSUPPORT);
	CHECK_EQ(send_req(s, "fx_addr"), 0);
	char local[32];
	CHECK_EQ(send_req(s, "fx_addr_get"), 0);
	CHECK(next_addr(s, &r, local, sizeof(local), 5000) > 0);
	expect_obj(&r, 8, 4, 125, 0, 2, "fxp0.0 address get reply");
	CHECKF(strcmp(local, "192.0.2.2/32") == 0, "fxp0.0 address: %s", local);
	CHECK_EQ(send_req(s, "fx_unit_busy"), EBUSY);
	CHECK_EQ(send_req(s, "fx_fam_del"), EBUSY);
	CHECK_EQ(send_req(s, "fx_addr_del"), 0);
	CHECK_EQ(send_req(s, "fx_fam_del"), 0);
	CHECK(next_obj(ol, &m, 5000) > 0);
	expect_obj(&m, 7, 3, 0, 0, 2, "fxp0.0 inet delete report");
	CHECK_EQ(send_req(s, "fx_unit_del"), 0);
	CHECK(next_obj(ol, &m, 5000) > 0);
	expect_obj(&m, 6, 3, 0, 0, -1, "fxp0.0 delete report");
	CHECK_EQ(send_req(s, "fx_disable"), 0);
	// The first link check reports the link coming up (at once when the
	// PHY shows link), which may come first.
	for (int n = 0; n < 4; n++) {
		CHECK(next_msg(l, &d, 5000) > 0);
		if (d.flags & FXP_DISABLED)
			break;
	}
	expect_dev(&d, 2, 0, "fxp0", "fxp0 disable report");
	CHECKF(d.flags & FXP_DISABLED, "fxp0 disabled: flags %#x", d.flags);
	CHECK_EQ(send_req(s, "fx_delete"), EOPNOTSUPP);
	CHECK_EQ(send_req(s, "fx_get"), 0);
	CHECK(next_msg(s, &d, 5000) > 0);
	expect_dev(&d, 4, 110, "fxp0", "fxp0 still there");
	close(ol);
	close(l);
	close(s);
}

// A report's sender word is each reader's own: 0 for a socket of the
// process that made the change, the writer's routing-socket id for any
// other, whichever of them is on the ring first.
static void case_report_senders(void)
{
	int ready[2], back[2];
	T_REQUIRE(pipe(ready) == 0 && pipe(back) == 0);
	pid_t pid = fork();
	T_REQUIRE(pid >= 0);
	if (pid == 0) {
		int l = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
		uint64_t f = LISTEN_DEVICES;
		if (l < 0 || setsockopt(l, AF_ROUTE, ROUTE_FLAGS, &f, sizeof(f)) != 0)
			_exit(1);
		char c = 1;
		if (write(ready[1], &c, 1) != 1)
			_exit(2);
		struct devm m;
		uint32_t got[2] = {0xffffffffu, 0xffffffffu};
		for (int i = 0; i < 2 && next_msg(l, &m, 5000) > 0; i++)
			got[i] = m.op == 1 || m.op == 3 ? m.sender : 0xfffffffeu;
		_exit(write(back[1], got, sizeof(got)) == sizeof(got) ? 0 : 3);
	}
	char c;
	CHECK_EQ(read(ready[0], &c, 1), 1);
	int s = route_socket(), own = listener();
	T_REQUIRE(s >= 0 && own >= 0);
	struct devm m;
	CHECK_EQ(send_req(s, "tlv_add"), 0);
	CHECK(next_msg(own, &m, 5000) > 0);
	expect_dev(&m, 1, 0, "qvte5a", "add report");
	CHECKF(m.sender == 0, "own add report: sender %u", m.sender);
	CHECK_EQ(send_req(s, "tlv_delete"), 0);
	CHECK(next_msg(own, &m, 5000) > 0);
	expect_dev(&m, 3, 0, "qvte5a", "delete report");
	CHECKF(m.sender == 0, "own delete report: sender %u", m.sender);
	uint32_t got[2] = {0, 0};
	CHECK_EQ(read(back[0], got, sizeof(got)), (ssize_t)sizeof(got));
	CHECKF(got[0] == 3 && got[1] == 3, "other process's reports: senders %u, %u", got[0],
	       got[1]);
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(own);
	close(s);
}

// Device reports a listener narrows by name: an equal name, with the
// constant given before or after the member, or a name prefix.
static void case_name_filters(void)
{
	static const struct {
		const char *what;
		int constant_first, op;
		const char *name;
		int want_a, want_b;
	} rows[] = {
	    {"name equals", 0, 0, "qvte5a", 1, 0},
	    {"constant first", 1, 0, "qvte5b", 0, 1},
	    {"name differs", 1, 5, "qvte5a", 0, 1},
	    {"name prefix", 0, 18, "qvte5", 1, 1},
	};
	for (int i = 0; i < T_COUNT(rows); i++) {
		int s = route_socket(), l = route_socket();
		T_REQUIRE(s >= 0 && l >= 0);
		struct prog p;
		memset(&p, 0, sizeof(p));
		if (rows[i].constant_first)
			prog_str(&p, 12, rows[i].name);
		prog_entry(&p, 9, "", 0);
		prog_str(&p, 1, "ifd_name");
		prog_int(&p, 11, 16);
		if (!rows[i].constant_first)
			prog_str(&p, 12, rows[i].name);
		prog_int(&p, 11, (uint32_t)rows[i].op);
		CHECKF(install_filter(l, LISTEN_DEVICES | LISTEN_OWN, 1, 0, 0, &p) == 0, "%s",
		       rows[i].what);
		struct devm m;
		CHECK_EQ(send_req(s, "tlv_add"), 0);
		CHECK_EQ(send_req(s, "tlv_add_reply"), 0);
		CHECK(next_msg(s, &m, 5000) > 0);
		int a = 0, b = 0;
		while (next_msg(l, &m, 300) > 0) {
			a += m.op == 1 && strcmp(m.name, "qvte5a") == 0;
			b += m.op == 1 && strcmp(m.name, "qvte5b") == 0;
		}
		CHECKF(a == rows[i].want_a && b == rows[i].want_b, "%s: qvte5a %d, qvte5b %d",
		       rows[i].what, a, b);
		CHECK_EQ(send_req(s, "idr_delete"), 0);
		CHECK_EQ(send_req(s, "tlv_delete"), 0);
		close(l);
		close(s);
	}
}

// A subtype mask on the device index stops every device report: only the
// two message types with subtypes look at the mask.
static void case_subtype_mask(void)
{
	int s = route_socket(), l = listener();
	T_REQUIRE(s >= 0 && l >= 0);
	struct {
		uint8_t index, action, reserved[2];
		uint64_t mask;
	} __attribute__((packed, aligned(4))) a = {0, 1, {0, 0}, 1};
	_Static_assert(sizeof(a) == 12, "option 9 argument");
	CHECK_OK(setsockopt(l, AF_ROUTE, 9, &a, sizeof(a)));
	struct devm m;
	CHECK_EQ(send_req(s, "tlv_add"), 0);
	CHECK_EQ(next_msg(l, &m, 300), -1);
	a.action = 2;
	CHECK_OK(setsockopt(l, AF_ROUTE, 9, &a, sizeof(a)));
	CHECK_EQ(send_req(s, "tlv_delete"), 0);
	CHECK(next_msg(l, &m, 5000) > 0);
	expect_dev(&m, 3, 0, "qvte5a", "delete report once the mask is clear");
	close(l);
	close(s);
}

static const struct t_case cases[] = {
    {"dump", case_dump},
    {"replication", case_replication},
    {"replication_suppress", case_replication_suppress},
    {"units", case_units},
    {"families", case_families},
    {"lifecycle", case_lifecycle},
    {"bad_names", case_bad_names},
    {"report_senders", case_report_senders},
    {"name_filters", case_name_filters},
    {"subtype_mask", case_subtype_mask},
    {"recreate", case_recreate},
    {"prefixes", case_prefixes},
    {"qvt_addresses", case_qvt_addresses},
    {"circuits_paths", case_circuits_paths},
    {"destinations", case_destinations},
    {"fxp", case_fxp},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
