// Name tables from user space: a daemon adds, reads, walks and deletes
// entries with name-table requests in both envelope forms (bytes made by
// ntblmsg_requests.py and put on the image), reads the replies, and sees
// each refusal; a logical router's entry, locked by the router's table,
// is only marked by a delete and goes when the table does.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "reqfile.h"
#include "t.h"

// Writes form + name; 0 or the write's errno.
static int send_req(int s, const char *form, const char *name)
{
	return reqfile_send(s, "/data/ntblmsgs.bin", form, name, 0, 0);
}

// A name-table reply as read (IDR form).
struct ntm {
	uint8_t type, op, table, flags;
	uint32_t seq, namelen, datalen;
	uint16_t id;
	char name[256];
	uint8_t data[16];
};

#define ANY_SEQ 0xffffffffu

// The next name-table message with sequence seq (any: ANY_SEQ); -1 when
// none comes.
static int reply(int s, uint32_t seq, struct ntm *m)
{
	unsigned char buf[2048];
	for (;;) {
		struct pollfd p = {s, POLLIN, 0};
		if (poll(&p, 1, 3000) != 1)
			return -1;
		int n = (int)read(s, buf, sizeof(buf));
		if (n < 12 + 48)
			continue;
		const unsigned char *b = buf + 12;
		memset(m, 0, sizeof(*m));
		m->type = b[5];
		m->op = b[6];
		memcpy(&m->seq, b + 12, 4);
		if (m->type != 28 || (seq != ANY_SEQ && m->seq != seq))
			continue;
		memcpy(&m->id, b + 36, 2);
		m->table = b[38];
		memcpy(&m->namelen, b + 40, 4);
		if (m->namelen > 255 || 44 + m->namelen + 4 > (uint32_t)n - 12)
			return -2;
		memcpy(m->name, b + 44, m->namelen);
		uint32_t at = 44 + ((m->namelen + 3) & ~3u);
		memcpy(&m->datalen, b + at, 4);
		if (m->datalen <= sizeof(m->data) && at + 4 + m->datalen <= (uint32_t)n - 12)
			memcpy(m->data, b + at + 4, m->datalen);
		return n;
	}
}

static int route_socket(void)
{
	int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
	CHECKF(s >= 0, "socket(17): %s", strerror(errno));
	uint32_t perms = 15;
	CHECK_OK(setsockopt(s, AF_ROUTE, 8, &perms, sizeof(perms)));
	return s;
}

static void entries(const char *form)
{
	int s = route_socket();
	T_REQUIRE(s >= 0);
	struct ntm m;
	CHECK_EQ(send_req(s, form, "add_gold"), 0);
	CHECK_EQ(send_req(s, form, "add_gold_again"), EEXIST);
	CHECK_EQ(send_req(s, form, "get_gold"), 0);
	CHECK(reply(s, 13, &m) > 0);
	CHECKF(m.op == 4 && m.table == 4 && m.id == 1025, "gold: op %u table %u id %u", m.op,
	       m.table, m.id);
	CHECK(m.namelen == 5 && strcmp(m.name, "gold") == 0);
	CHECK_EQ(send_req(s, form, "change"), EOPNOTSUPP);
	CHECK_EQ(send_req(s, form, "delete_gold"), 0);
	CHECK_EQ(send_req(s, form, "get_gold"), ENOENT);
	// Table 1 starts at 129; its data comes back as given.
	CHECK_EQ(send_req(s, form, "add_t1"), 0);
	CHECK_EQ(send_req(s, form, "first_t1"), 0);
	CHECK(reply(s, 16, &m) > 0);
	CHECKF(m.op == 5 && m.id == 129 && strcmp(m.name, "first") == 0, "first: %u %s", m.id,
	       m.name);
	CHECK(m.datalen == 5 && memcmp(m.data, "\1\2\3\4\5", 5) == 0);
	CHECK_EQ(send_req(s, form, "delete_t1"), 0);
	CHECK_EQ(send_req(s, form, "first_t1"), ENOENT);
	// The longest name travels whole: 253 characters and the NUL.
	CHECK_EQ(send_req(s, form, "add_long"), 0);
	CHECK_EQ(send_req(s, form, "get_long"), 0);
	CHECK(reply(s, 19, &m) > 0);
	CHECKF(m.namelen == 254 && m.name[253] == 0 && strlen(m.name) == 253, "long: %u",
	       m.namelen);
	CHECK_EQ(send_req(s, form, "delete_long"), 0);
	close(s);
}

static void case_entries_idr(void) { entries("idr_"); }
static void case_entries_tlv(void) { entries("tlv_"); }

static void case_refusals(void)
{
	int s = route_socket();
	T_REQUIRE(s >= 0);
	static const struct {
		const char *name;
		int want;
	} rows[] = {
	    {"add_no_name", EINVAL},   {"add_unterminated", EINVAL}, {"add_255", EINVAL},
	    {"add_table_5", EINVAL},   {"get_table_2", ENOENT},      {"get_missing", ENOENT},
	    {"add_far_id", EINVAL},
	};
	for (int f = 0; f < 2; f++)
		for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++)
			CHECKF(send_req(s, f ? "tlv_" : "idr_", rows[i].name) == rows[i].want,
			       "%s%s", f ? "tlv_" : "idr_", rows[i].name);
	close(s);
}

// The router's first table locks its entry: a delete marks it (EBUSY),
// a second finds it already going (ENOENT), and it goes with the table.
static void case_locked_router(void)
{
	int s = route_socket();
	T_REQUIRE(s >= 0);
	struct ntm m;
	// A router without a name has no tables.
	CHECK_EQ(send_req(s, "", "lr_table_add"), EINVAL);
	CHECK_EQ(send_req(s, "idr_", "add_lr"), 0);
	CHECK_EQ(send_req(s, "", "lr_table_add"), 0);
	CHECK_EQ(send_req(s, "idr_", "delete_lr"), EBUSY);
	CHECK_EQ(send_req(s, "tlv_", "delete_lr"), ENOENT);
	CHECK_EQ(send_req(s, "idr_", "get_lr"), 0);
	CHECK(reply(s, 23, &m) > 0);
	CHECKF(m.id == 6 && strcmp(m.name, "router6") == 0, "router: %u %s", m.id, m.name);
	CHECK_EQ(send_req(s, "", "lr_table_delete"), 0);
	CHECK_EQ(send_req(s, "idr_", "get_lr"), ENOENT);
	close(s);
}

// An ifstate client of name tables (listener 21) opened before the
// daemon's add hears the add, then the delete with the deleted name; until
// it has read the delete, the id is not handed out again.
static void case_ifstate_client(void)
{
	int c = route_socket(), s = route_socket();
	T_REQUIRE(c >= 0 && s >= 0);
	uint64_t listen = 1ull << 21;
	CHECK_OK(setsockopt(c, AF_ROUTE, 1, &listen, sizeof(listen)));
	uint32_t mode = 1;
	CHECK_OK(setsockopt(c, AF_ROUTE, 7, &mode, sizeof(mode)));
	struct ntm m;
	CHECK_EQ(send_req(s, "idr_", "add_lr"), 0);
	CHECK(reply(c, ANY_SEQ, &m) > 0);
	CHECKF(m.op == 1 && m.table == 3 && m.id == 6 && strcmp(m.name, "router6") == 0,
	       "add: op %u table %u id %u %s", m.op, m.table, m.id, m.name);
	CHECK_EQ(send_req(s, "idr_", "delete_lr"), 0);
	CHECK_EQ(send_req(s, "idr_", "add_lr"), EEXIST);
	CHECK(reply(c, ANY_SEQ, &m) > 0);
	CHECKF(m.op == 3 && m.table == 3 && m.id == 6 && strcmp(m.name, "router6") == 0,
	       "delete: op %u table %u id %u %s", m.op, m.table, m.id, m.name);
	// The delete was read: the record is gone and the id free again.
	struct pollfd p = {c, POLLIN, 0};
	CHECK_EQ(poll(&p, 1, 200), 0);
	CHECK_EQ(send_req(s, "idr_", "add_lr"), 0);
	CHECK_EQ(send_req(s, "idr_", "delete_lr"), 0);
	close(c);
	close(s);
}

// A plain listener of route classes (index 21) hears another socket's add
// and delete as they happen, the entry's table, id and name in each (the
// writer is of its own process, so it asks for its own messages too).
static void case_listener(void)
{
	int l = route_socket(), s = route_socket();
	T_REQUIRE(l >= 0 && s >= 0);
	uint64_t listen = 1ull << 21 | 1ull << 62;
	CHECK_OK(setsockopt(l, AF_ROUTE, 1, &listen, sizeof(listen)));
	struct ntm m;
	CHECK_EQ(send_req(s, "idr_", "add_gold"), 0);
	CHECK(reply(l, ANY_SEQ, &m) > 0);
	CHECKF(m.op == 1 && m.table == 4 && m.id == 1025 && strcmp(m.name, "gold") == 0,
	       "add: op %u table %u id %u %s", m.op, m.table, m.id, m.name);
	CHECK_EQ(send_req(s, "idr_", "delete_gold"), 0);
	CHECK(reply(l, ANY_SEQ, &m) > 0);
	CHECKF(m.op == 3 && m.table == 4 && m.id == 1025 && strcmp(m.name, "gold") == 0,
	       "delete: op %u table %u id %u %s", m.op, m.table, m.id, m.name);
	// Requests and replies of its own reach nobody else.
	CHECK_EQ(send_req(s, "idr_", "get_gold"), ENOENT);
	struct pollfd p = {l, POLLIN, 0};
	CHECK_EQ(poll(&p, 1, 200), 0);
	close(l);
	close(s);
}

// The type and operation of the next message an ifstate socket reads, with
// the IDR body past the header's attachments.
static int next_any(int s, uint8_t *type, uint8_t *op, unsigned char *body, int size)
{
	unsigned char buf[2048];
	struct pollfd p = {s, POLLIN, 0};
	if (poll(&p, 1, 3000) != 1)
		return -1;
	int n = (int)read(s, buf, sizeof(buf));
	if (n < 12 + 28)
		return -2;
	*type = buf[12 + 5];
	*op = buf[12 + 6];
	memcpy(body, buf + 12, (size_t)(n - 12 < size ? n - 12 : size));
	return n - 12;
}

static int contains(const unsigned char *b, int n, const char *str)
{
	int l = (int)strlen(str) + 1;
	for (int i = 0; i + l <= n; i++)
		if (memcmp(b + i, str, (size_t)l) == 0)
			return 1;
	return 0;
}

// A client of names and tables hears the router's name before the table
// that names it, and the table's delete, built with its name after the
// table is gone.
static void case_ifstate_tables(void)
{
	int c = route_socket(), s = route_socket();
	T_REQUIRE(c >= 0 && s >= 0);
	uint64_t listen = 1ull << 21 | 1ull << 13;
	CHECK_OK(setsockopt(c, AF_ROUTE, 1, &listen, sizeof(listen)));
	uint32_t mode = 1;
	CHECK_OK(setsockopt(c, AF_ROUTE, 7, &mode, sizeof(mode)));
	CHECK_EQ(send_req(s, "idr_", "add_lr"), 0);
	CHECK_EQ(send_req(s, "", "lr_table_add"), 0);
	unsigned char b[2048];
	uint8_t type = 0, op = 0;
	CHECK(next_any(c, &type, &op, b, sizeof(b)) > 0);
	CHECKF(type == 28 && op == 1, "first: type %u op %u", type, op);
	CHECK(next_any(c, &type, &op, b, sizeof(b)) > 0);
	CHECKF(type == 1 && op == 1, "second: type %u op %u", type, op);
	CHECK_EQ(send_req(s, "", "lr_table_delete"), 0);
	int n = next_any(c, &type, &op, b, sizeof(b));
	CHECKF(n > 0 && type == 1 && op == 3, "table delete: type %u op %u", type, op);
	CHECK(contains(b, n, "lr6-table"));
	CHECK_EQ(send_req(s, "idr_", "delete_lr"), 0);
	CHECK(next_any(c, &type, &op, b, sizeof(b)) > 0);
	CHECKF(type == 28 && op == 3, "name delete: type %u op %u", type, op);
	close(c);
	close(s);
}

// A client of tables and next hops hears a new table's own next hops and,
// when the table goes, their deletes and the table's, built after the
// objects are gone.
static void case_ifstate_nexthops(void)
{
	int c = route_socket(), s = route_socket();
	T_REQUIRE(c >= 0 && s >= 0);
	uint64_t listen = 1ull << 6 | 1ull << 13 | 1ull << 21;
	CHECK_OK(setsockopt(c, AF_ROUTE, 1, &listen, sizeof(listen)));
	uint32_t mode = 1;
	CHECK_OK(setsockopt(c, AF_ROUTE, 7, &mode, sizeof(mode)));
	CHECK_EQ(send_req(s, "idr_", "add_lr"), 0);
	CHECK_EQ(send_req(s, "", "lr_table_add"), 0);
	unsigned char b[2048];
	uint8_t type = 0, op = 0;
	int adds = 0, tables = 0;
	while (next_any(c, &type, &op, b, sizeof(b)) > 0 && !(type == 1 && op == 1))
		adds += type == 10 && op == 1;
	tables += type == 1 && op == 1;
	CHECK_EQ(tables, 1);
	// Next hops made with the table may follow it.
	CHECK_EQ(send_req(s, "", "lr_table_delete"), 0);
	int dels = 0, tdel = 0;
	while (next_any(c, &type, &op, b, sizeof(b)) > 0) {
		adds += type == 10 && op == 1;
		dels += type == 10 && op == 3;
		tdel += type == 1 && op == 3;
		if (tdel && dels >= adds && adds > 0)
			break;
	}
	CHECKF(adds > 0 && dels == adds && tdel == 1, "next hops %d added, %d deleted; table %d",
	       adds, dels, tdel);
	CHECK_EQ(send_req(s, "idr_", "delete_lr"), 0);
	close(c);
	close(s);
}

static const struct t_case cases[] = {
    {"listener", case_listener},
    {"ifstate_nexthops", case_ifstate_nexthops},
    {"ifstate_tables", case_ifstate_tables},
    {"ifstate_client", case_ifstate_client},
    {"entries_idr", case_entries_idr},
    {"entries_tlv", case_entries_tlv},
    {"refusals", case_refusals},
    {"locked_router", case_locked_router},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
