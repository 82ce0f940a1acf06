// Next-hop messages from user space: a daemon reads the next hops of the
// default table with get-next and get in both envelope forms (bytes made
// by rnhmsg_requests.py and put on the image), sees a table's own next
// hop refused for add and delete, and each refusal of the information
// rules.

#include <poll.h>
#include <sys/sysctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "reqfile.h"
#include "t.h"

#define REQS "/data/rnhmsgs.bin"
#define PH 0xa5a5a5a5u

static int send_req(int s, const char *form, const char *name, uint32_t index)
{
	return reqfile_send(s, REQS, form, name, PH, index);
}

// A next-hop reply as read (IDR form).
struct nhm {
	uint8_t type, op, af, nh_type;
	uint32_t seq, index;
};

static int reply(int s, uint32_t seq, struct nhm *m)
{
	unsigned char buf[4096];
	for (;;) {
		struct pollfd p = {s, POLLIN, 0};
		if (poll(&p, 1, 3000) != 1)
			return -1;
		int n = (int)read(s, buf, sizeof(buf));
		if (n < 12 + 64)
			continue;
		const unsigned char *b = buf + 12;
		memset(m, 0, sizeof(*m));
		m->type = b[5];
		m->op = b[6];
		memcpy(&m->seq, b + 12, 4);
		if (m->type != 10 || m->seq != seq)
			continue;
		// The header's attachments (count, then each as a union:
		// reserved word, body length, code, body) come before the body.
		uint32_t off = 24, cnt, len;
		memcpy(&cnt, b + off, 4);
		off += 4;
		for (uint32_t i = 0; i < cnt && off + 12 <= (uint32_t)n - 12; i++) {
			memcpy(&len, b + off + 4, 4);
			off += 12 + ((len + 3) & ~3u);
		}
		if (off + 24 > (uint32_t)n - 12)
			return -2;
		memcpy(&m->index, b + off + 8, 4);
		m->af = b[off + 20];
		m->nh_type = b[off + 21];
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

static void reads(const char *form)
{
	int s = route_socket();
	T_REQUIRE(s >= 0);
	struct nhm m, g;
	CHECK_EQ(send_req(s, form, "first", 0), 0);
	T_REQUIRE(reply(s, 51, &m) > 0);
	CHECKF(m.op == 5 && m.index != 0, "first: op %u index %u", m.op, m.index);
	CHECK_EQ(send_req(s, form, "get", m.index), 0);
	CHECK(reply(s, 52, &g) > 0);
	CHECKF(g.op == 4 && g.index == m.index && g.nh_type == m.nh_type,
	       "get: op %u index %u/%u type %u/%u", g.op, g.index, m.index, g.nh_type, m.nh_type);
	CHECK_EQ(send_req(s, form, "next", m.index), 0);
	CHECK(reply(s, 53, &g) > 0);
	CHECKF(g.op == 5 && g.index > m.index, "next: %u after %u", g.index, m.index);
	// A next hop the default table owns is not a daemon's to add or delete.
	CHECK_EQ(send_req(s, form, "add_existing", m.index), EEXIST);
	CHECK_EQ(send_req(s, form, "add_reply_existing", m.index), EEXIST);
	int e = send_req(s, form, "delete_own", m.index);
	CHECKF(e == EPERM || e == EOPNOTSUPP, "delete of a table's own: %d", e);
	CHECK_EQ(send_req(s, form, "get", m.index), 0);
	CHECK(reply(s, 52, &g) > 0 && g.index == m.index);
	CHECK_EQ(send_req(s, form, "delete_nothing", 0), ENOENT);
	CHECK_EQ(send_req(s, form, "get_nothing", 0), ENOENT);
	CHECK_EQ(send_req(s, form, "family_76", m.index), EINVAL);
	close(s);
}

static void case_reads_idr(void) { reads("idr_"); }
static void case_reads_tlv(void) { reads("tlv_"); }

static void case_info_rules(void)
{
	int s = route_socket();
	T_REQUIRE(s >= 0);
	static const struct {
		const char *name;
		int want;
	} rows[] = {
	    {"info_len_alone", EINVAL},   {"flood_subtype_4", EINVAL},
	    {"flood_wrong_type", EINVAL}, {"service_wrong_type", EINVAL},
	    {"service_change", EINVAL},   {"service_no_len", EINVAL},
	    {"list_no_len", EINVAL},      {"iflist_delete", EOPNOTSUPP},
	    {"iflist_add", EOPNOTSUPP},   {"iflist_get_nothing", EINVAL},
	    {"iflist_build_odd", EINVAL}, {"iflist_build_empty", EINVAL},
	    {"iflist_build_op_6", EINVAL}, {"iflist_indirect_af_3", EINVAL},
	    {"composite_add", EOPNOTSUPP}, {"composite_add_reply", EOPNOTSUPP},
	    {"flood_len_no_records", EINVAL}, {"iflist_indirect_empty", EINVAL},
	};
	for (int f = 0; f < 2; f++)
		for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
			int e = send_req(s, f ? "tlv_" : "idr_", rows[i].name, 0);
			CHECKF(e == rows[i].want, "%s%s: %d, want %d", f ? "tlv_" : "idr_",
			       rows[i].name, e, rows[i].want);
		}
	close(s);
}

static unsigned char dump_buf[262144];

// The next-hop dump of net.routetable for an adder and a logical-router
// filter (255 any); its length or -errno.
static int dump_nh_lr(int adder, int lr)
{
	int mib[CTL_MAXNAME];
	size_t ml = CTL_MAXNAME;
	if (sysctlnametomib("net.routetable", mib, &ml) != 0)
		return -1000 - errno;
	const int comp[] = {0, 2, 6, 0, adder, lr};
	for (int i = 0; i < 6; i++)
		mib[ml + (size_t)i] = comp[i];
	size_t len = sizeof(dump_buf);
	if (sysctl(mib, (u_int)(ml + 6), dump_buf, &len, NULL, 0) != 0)
		return -errno;
	return (int)len;
}

static int dump_nh(int adder)
{
	return dump_nh_lr(adder, 255);
}

// Every next hop dumps as one IDR next-hop message; the one get-next
// finds first is among them, and no next hop of the tables has adder 5.
static void case_dump(void)
{
	int s = route_socket();
	T_REQUIRE(s >= 0);
	struct nhm first;
	CHECK_EQ(send_req(s, "idr_", "first", 0), 0);
	T_REQUIRE(reply(s, 51, &first) > 0);
	close(s);
	int len = dump_nh(0);
	T_REQUIRE(len > 12);
	int n = 0, found = 0;
	for (int off = 0; off + 12 <= len;) {
		uint32_t magic, blen, disc, index;
		memcpy(&magic, dump_buf + off, 4);
		memcpy(&blen, dump_buf + off + 4, 4);
		memcpy(&disc, dump_buf + off + 8, 4);
		CHECKF(magic == 0x5022 && disc == 10, "record %d: magic %#x type %u", n, magic, disc);
		if (magic != 0x5022 || off + 12 + (int)blen > len)
			break;
		// IDR body: header (attachment count at 24, then each attachment).
		const unsigned char *b = dump_buf + off + 12;
		uint32_t at = 24, cnt, alen;
		memcpy(&cnt, b + at, 4);
		at += 4;
		for (uint32_t i = 0; i < cnt; i++) {
			memcpy(&alen, b + at + 4, 4);
			at += 12 + ((alen + 3) & ~3u);
		}
		memcpy(&index, b + at + 8, 4);
		found += index == first.index;
		n++;
		off += 12 + (int)blen;
	}
	CHECK(n > 0);
	CHECK_EQ(found, 1);
	CHECK_EQ(dump_nh(5), 0);
	// The logical-router filter: the next hops of router 0 (the tables'
	// own), and none of a router no next hop names.
	int lr0 = dump_nh_lr(0, 0);
	CHECKF(lr0 > 0 && lr0 <= len, "router 0: %d of %d bytes", lr0, len);
	CHECK_EQ(dump_nh_lr(0, 254), 0);
}

// The protected forwarding-engine list: whole 32-bit ids only, a bad
// length keeps the list, no bytes empty it; the composite knobs.
static void case_composite_sysctls(void)
{
	uint32_t ids[3] = {4, 9, 1}, got[4] = {0};
	size_t len = sizeof(got);
	CHECK_OK(sysctlbyname("net.protected_pfe_list", NULL, NULL, ids, sizeof(ids)));
	CHECK_OK(sysctlbyname("net.protected_pfe_list", got, &len, NULL, 0));
	CHECKF(len == sizeof(ids) && memcmp(got, ids, sizeof(ids)) == 0, "list of %zu bytes", len);
	errno = 0;
	CHECK(sysctlbyname("net.protected_pfe_list", NULL, NULL, ids, 6) == -1 && errno == EINVAL);
	len = sizeof(got);
	CHECK_OK(sysctlbyname("net.protected_pfe_list", got, &len, NULL, 0));
	CHECK_EQ((int)len, (int)sizeof(ids));
	CHECK_OK(sysctlbyname("net.protected_pfe_list", NULL, NULL, ids, 0));
	len = sizeof(got);
	CHECK_OK(sysctlbyname("net.protected_pfe_list", got, &len, NULL, 0));
	CHECK_EQ((int)len, 0);
	static const struct {
		const char *name;
		int want;
	} knobs[] = {
	    {"net.rnh_comp_type", 2},
	    {"net.rnh_comp_debug", 0},
	    {"net.rnh_comp_num_of_tokens", 0},
	    {"net.delayed_thread_exec_ticks", 50},
	    {"net.delayed_thread_sleep_ticks", 10},
	};
	for (unsigned i = 0; i < sizeof(knobs) / sizeof(knobs[0]); i++) {
		int v = -1;
		len = sizeof(v);
		CHECKF(sysctlbyname(knobs[i].name, &v, &len, NULL, 0) == 0 && v == knobs[i].want,
		       "%s: %d", knobs[i].name, v);
	}
	int v = 1;
	errno = 0;
	CHECK(sysctlbyname("net.rnh_comp_num_of_tokens", NULL, NULL, &v, sizeof(v)) == -1);
}

static const struct t_case cases[] = {
    {"dump", case_dump},
    {"reads_idr", case_reads_idr},
    {"reads_tlv", case_reads_tlv},
    {"info_rules", case_info_rules},
    {"composite_sysctls", case_composite_sysctls},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
