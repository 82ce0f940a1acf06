// Class-of-service messages from user space: a daemon writes, reads and
// deletes fabric tables, classifiers, drop profiles, policers, policies
// and the global container on a unit of the stand-in device, binds and
// walks rewrite, fragmentation-map and classifier tables, reads queue
// statistics, the refusals
// of malformed requests (each errno before any state), and an ordinary
// user's writes are refused.

#include <poll.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ifmsgs.h"
#include "t.h"

#define LISTEN_OWN (1ull << 62)

static unsigned char buf[2048];

static void put16(unsigned char *b, int off, uint32_t v)
{
	uint16_t x = (uint16_t)v;
	memcpy(b + off, &x, 2);
}
static void put32(unsigned char *b, int off, uint32_t v)
{
	memcpy(b + off, &v, 4);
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

// The fixed-layout header: version, type, operation, length, sequence
// and data offset; the body zeroed.
static unsigned char *hdr(int ver, int type, int op, uint32_t len, uint32_t off, uint32_t seq)
{
	memset(buf, 0, sizeof(buf));
	buf[4] = (unsigned char)ver;
	buf[5] = (unsigned char)type;
	buf[6] = (unsigned char)op;
	put32(buf, 8, len);
	put32(buf, 12, seq);
	put16(buf, 20, off);
	return buf;
}

static int send_msg(int s)
{
	uint32_t len = get32(buf, 8);
	errno = 0;
	return write(s, buf, len) == (ssize_t)len ? 0 : errno;
}

// Reads the next message on s into buf: its length, or -1.
static int next_msg(int s, int ms)
{
	struct pollfd p = {s, POLLIN, 0};
	if (poll(&p, 1, ms) != 1)
		return -1;
	return (int)read(s, buf, sizeof(buf));
}

static void expect_reply(int s, int type, int op, uint32_t seq, int len, const char *what)
{
	int n = next_msg(s, 5000);
	CHECKF(n == len, "%s: reply of %d bytes, want %d", what, n, len);
	if (n < 24)
		return;
	CHECKF(buf[5] == type && buf[6] == op && get32(buf, 12) == seq,
	       "%s: type %u op %u seq %u", what, buf[5], buf[6], get32(buf, 12));
	CHECKF(get32(buf, 8) == (uint32_t)len, "%s: length field %u", what, get32(buf, 8));
}

// --- Messages ---

static void fabric(int op, int n, uint32_t seq)
{
	hdr(98, 32, op, 36 + 4 * n, 36, seq);
	put16(buf, 32, n);
	put16(buf, 34, 4 * n);
	for (int i = 0; i < n; i++)
		put16(buf, 36 + 4 * i, 100 + i);
}

static void classifier(int op, uint32_t ifl, int tableid, int tt, int is_table, int n)
{
	hdr(98, 34, op, 48 + 4 * n, 48, 7);
	put32(buf, 32, ifl);
	put16(buf, 36, tableid);
	put16(buf, 38, tt);
	put16(buf, 42, is_table);
	put16(buf, 44, n);
	put16(buf, 46, 4 * n);
	for (int i = 0; i < n; i++)
		put16(buf, 48 + 4 * i, 7 + i);
}

static void polshape(int type, int op, uint32_t ifl, uint32_t len, uint32_t off)
{
	hdr(98, type, op, len, off, 9);
	put32(buf, 32, ifl);
	put32(buf, 36, 1000000);
	put32(buf, 40, 15000);
}

static void red(int op, int id, int n)
{
	hdr(98, 36, op, 44 + ((2 * n + 3) & ~3), 44, 11);
	put16(buf, 32, id);
	put16(buf, 34, n);
	put16(buf, 36, 2 * n);
	for (int i = 0; i < n; i++)
		buf[44 + 2 * i] = (unsigned char)(i + 1);
}

static void policy(int op, int32_t ifd, uint32_t ifl, uint32_t isfabric, uint32_t n)
{
	hdr(99, 35, op, 152 + 56 * n, 152, 13);
	put32(buf, 32, 1);
	put32(buf, 40, (uint32_t)ifd);
	put32(buf, 44, ifl);
	put32(buf, 48, 0xffffffff);
	put32(buf, 52, isfabric);
	put32(buf, 132, n);
	put32(buf, 140, 56 * n);
	for (uint32_t i = 0; i < n; i++)
		put32(buf, 152 + 56 * i + 8, 500 + i);
}

static void global(int op, int n)
{
	hdr(98, 55, op, 44 + 8 * n, 40, 15);
	put32(buf, 32, 8 * n + 4);
	buf[36] = 1;
	put16(buf, 40, n);
	for (int i = 0; i < n; i++)
		put32(buf, 44 + 8 * i, 70 + i);
}

// --- Refusals ---

// One malformed or refused request: the message's builder and the errno.
struct refusal {
	const char *what;
	void (*build)(void);
	int err;
};

static void r_policer_48(void) { polshape(38, 1, 1, 48, 44); }
static void r_policer_off40(void) { polshape(38, 1, 1, 44, 40); }
static void r_fabric_zero(void) { fabric(1, 0, 1); }
static void r_fabric_getnext(void) { fabric(5, 1, 1); }
static void r_class_slot5_two(void) { classifier(1, 0, 0, 5, 0, 2); }
static void r_class_table_del0(void) { classifier(3, 0, 0, 1, 1, 0); }
static void r_class_gone_ifl(void) { classifier(3, 0x7ffffff0, 0, 1, 0, 0); }
static void r_class_slot0(void) { classifier(1, 0, 4, 0, 1, 1); }
static void r_class_bytes(void)
{
	classifier(1, 0, 4, 1, 1, 1);
	put16(buf, 46, 5);
}
// 500 entries claimed in a bare 48-byte message.
static void r_class_count_past_end(void)
{
	classifier(1, 0, 4, 1, 1, 0);
	put16(buf, 44, 500);
	put16(buf, 46, 2000);
}
// An older message of 30 bytes: what it lacks reads as zero (slot 0).
static void r_class_old_short(void)
{
	hdr(90, 34, 1, 30, 30, 1);
}
static void r_class_old_count(void)
{
	hdr(90, 34, 1, 48, 48, 1);
	put16(buf, 44, 100);
}
static void r_rewrt_proto3_get(void)
{
	hdr(99, 37, 4, 52, 52, 1);
	put16(buf, 40, 3);
}
static void r_rewrt_proto3_add(void)
{
	hdr(99, 37, 1, 62, 52, 1);
	put16(buf, 38, 1);
	put16(buf, 40, 3);
	put16(buf, 46, 1);
	put16(buf, 48, 10);
}
// Entries alone would make a table: an ifl named but missing refuses
// the add first.
static void r_class_add_gone_ifl(void) { classifier(1, 0x7ffffff0, 4, 1, 1, 1); }
static void r_rewrt_add_gone_ifl(void)
{
	hdr(99, 37, 1, 62, 52, 1);
	put32(buf, 32, 0x7ffffff0);
	put16(buf, 36, 4);
	put16(buf, 38, 1);
	put16(buf, 46, 1);
	put16(buf, 48, 10);
}
static void r_fragmap_add_gone_ifl(void)
{
	hdr(98, 71, 1, 72, 52, 1);
	put32(buf, 32, 0x7ffffff0);
	put32(buf, 36, 4);
	put32(buf, 40, 1);
	put32(buf, 48, 20);
}
// A current message's entries start right after its fixed part.
static void r_class_offset_52(void)
{
	classifier(1, 0, 4, 1, 1, 1);
	put32(buf, 8, 56);
	put16(buf, 20, 52);
}
static void r_global_offset_44(void)
{
	global(1, 1);
	put16(buf, 20, 44);
}
static void r_shaper_no_record(void) { polshape(39, 3, 0x7ffffff1, 44, 44); }
static void r_policer_no_record(void) { polshape(38, 3, 0x7ffffff1, 44, 44); }
static void r_policer_del0(void) { polshape(38, 3, 0, 44, 44); }
static void r_policer_add_no_ifl(void) { polshape(38, 1, 0x7ffffff1, 44, 44); }
static void r_policy_isfabric4(void) { policy(1, -1, 5, 4, 1); }
static void r_policy_no_ifl(void) { policy(1, -1, 0x7ffffff1, 0, 1); }
static void r_policy_huge_count(void)
{
	policy(1, -1, 5, 0, 0);
	put32(buf, 132, 0x4924925);   // 56 * count wraps 32 bits
	put32(buf, 140, 56u * 0x4924925u);
}
static void r_global_get_none(void) { global(4, 0); }
static void r_global_len(void)
{
	global(1, 1);
	put32(buf, 32, 16);
}
static void r_global_past_end(void)
{
	global(1, 0);
	put16(buf, 40, 100);
	put32(buf, 32, 804);
}
static void r_info_len(void) { hdr(98, 31, 4, 32, 28, 1); }
static void r_info_getnext(void) { hdr(98, 31, 5, 28, 28, 1); }
static void r_info_get(void) { hdr(98, 31, 4, 28, 28, 1); }
static void r_red_zero(void) { red(1, 3, 0); }
static void r_red_del_none(void) { red(3, 3, 0); }
static void r_fragmap_del0(void)
{
	hdr(98, 71, 3, 52, 52, 1);
}
static void r_fragmap_count(void)
{
	hdr(98, 71, 1, 52, 52, 1);
	put32(buf, 40, 0x10000000);
	put32(buf, 48, 0);
}

static const struct refusal refusals[] = {
    {"policer of 48 bytes", r_policer_48, EMSGSIZE},
    {"policer data offset 40", r_policer_off40, EINVAL},
    {"fabric add of no entries", r_fabric_zero, EINVAL},
    {"fabric get-next", r_fabric_getnext, EOPNOTSUPP},
    {"classifier slot 5 with two entries", r_class_slot5_two, EINVAL},
    {"classifier table delete of id 0", r_class_table_del0, EINVAL},
    {"classifier delete on a missing ifl", r_class_gone_ifl, 0},
    {"classifier add to slot 0", r_class_slot0, EINVAL},
    {"classifier entry bytes not 4 x count", r_class_bytes, EINVAL},
    {"classifier count past the message", r_class_count_past_end, EMSGSIZE},
    {"older classifier of 30 bytes", r_class_old_short, EINVAL},
    {"older classifier count past the message", r_class_old_count, EMSGSIZE},
    {"classifier add with entries on a missing ifl", r_class_add_gone_ifl, EINVAL},
    {"rewrite add with entries on a missing ifl", r_rewrt_add_gone_ifl, EINVAL},
    {"fragmentation map add with entries on a missing ifl", r_fragmap_add_gone_ifl, EINVAL},
    {"classifier data offset 52", r_class_offset_52, EINVAL},
    {"global data offset 44", r_global_offset_44, EINVAL},
    {"rewrite proto 3 get", r_rewrt_proto3_get, EINVAL},
    {"rewrite proto 3 add", r_rewrt_proto3_add, EINVAL},
    {"shaper delete without a record", r_shaper_no_record, EINVAL},
    {"policer delete without a record", r_policer_no_record, ENOENT},
    {"policer delete of ifl 0", r_policer_del0, EINVAL},
    {"policer add on a missing ifl", r_policer_add_no_ifl, EINVAL},
    {"policy isfabric 4", r_policy_isfabric4, EINVAL},
    {"policy on a missing ifl", r_policy_no_ifl, EINVAL},
    {"policy count wrapping 32 bits", r_policy_huge_count, EMSGSIZE},
    {"global get without a table", r_global_get_none, ENOENT},
    {"global table length not 8n+4", r_global_len, EINVAL},
    {"global table past the message", r_global_past_end, EMSGSIZE},
    {"info of 32 bytes", r_info_len, EMSGSIZE},
    {"info get-next", r_info_getnext, EOPNOTSUPP},
    {"info get", r_info_get, 0},
    {"drop profile add of no entries", r_red_zero, EINVAL},
    {"drop profile delete of none", r_red_del_none, ENOENT},
    {"fragmentation map delete of id 0", r_fragmap_del0, EINVAL},
    {"fragmentation map count past the message", r_fragmap_count, EMSGSIZE},
};

static void case_refusals(void)
{
	int s = route_socket();
	T_REQUIRE(s >= 0);
	for (unsigned i = 0; i < T_COUNT(refusals); i++) {
		refusals[i].build();
		int e = send_msg(s);
		CHECKF(e == refusals[i].err, "%s: errno %d, want %d", refusals[i].what, e,
		       refusals[i].err);
	}
	// None of them answered.
	CHECK_EQ(next_msg(s, 200), -1);
	close(s);
}

// --- Objects on a unit ---

// The ifl index of the stand-in device's unit 7, from its add report.
static uint32_t make_unit(int s)
{
	int l = route_socket();
	uint64_t f = (1ull << 1) | LISTEN_OWN;
	CHECK_OK(setsockopt(l, AF_ROUTE, 1, &f, sizeof(f)));
	CHECK_EQ(send_req(s, "tlv_udev"), 0);
	CHECK_EQ(send_req(s, "tlv_unit_add"), 0);
	int n = next_msg(l, 5000);
	close(l);
	T_REQUIRE(n > 12 + 84);
	// Past the envelope's attachments to the unit's body.
	uint32_t natt, off = 28;
	const unsigned char *b = buf + 12;
	memcpy(&natt, b + 24, 4);
	for (uint32_t i = 0; i < natt && off + 12 <= (uint32_t)n - 12; i++)
		off += 12 + ((get32(b, off + 4) + 3) & ~3u);
	T_REQUIRE(off + 56 <= (uint32_t)n - 12);
	uint32_t idx = get32(b + off - 28, 44);
	T_REQUIRE(idx != 0);
	return idx;
}

static void case_fabric(void)
{
	int s = route_socket();
	T_REQUIRE(s >= 0);
	fabric(1, 2, 20);
	CHECK_EQ(send_msg(s), 0);
	CHECK_EQ(send_msg(s), EEXIST);
	fabric(4, 0, 21);
	CHECK_EQ(send_msg(s), 0);
	expect_reply(s, 32, 4, 21, 44, "fabric get");
	CHECK_EQ(get16(buf, 32), 2);
	CHECK_EQ(get16(buf, 40), 101);
	fabric(2, 3, 22);
	CHECK_EQ(send_msg(s), 0);
	fabric(4, 0, 23);
	CHECK_EQ(send_msg(s), 0);
	expect_reply(s, 32, 4, 23, 48, "fabric get after change");
	fabric(3, 0, 24);
	CHECK_EQ(send_msg(s), 0);
	CHECK_EQ(send_msg(s), ENOENT);
	fabric(2, 1, 25);
	CHECK_EQ(send_msg(s), ENOENT);
	close(s);
}

static void case_unit_objects(void)
{
	int s = route_socket();
	T_REQUIRE(s >= 0);
	uint32_t ifl = make_unit(s);
	// Slot 5 binds the first u16 of its single entry.
	classifier(1, ifl, 0, 5, 0, 1);
	CHECK_EQ(send_msg(s), 0);
	classifier(4, ifl, 0, 5, 0, 0);
	CHECK_EQ(send_msg(s), 0);
	expect_reply(s, 34, 4, 7, 52, "slot 5 get");
	CHECK_EQ(get16(buf, 44), 1);
	CHECK_EQ(get16(buf, 48), 7);
	// A table with a binding; a second add of the binding is refused and
	// the table stays.
	classifier(1, ifl, 3, 1, 1, 2);
	CHECK_EQ(send_msg(s), 0);
	classifier(1, ifl, 3, 1, 1, 0);
	CHECK_EQ(send_msg(s), EEXIST);
	classifier(4, ifl, 3, 1, 1, 0);
	CHECK_EQ(send_msg(s), 0);
	expect_reply(s, 34, 4, 7, 56, "table get");
	CHECK_EQ(get16(buf, 36), 3);
	CHECK_EQ(get16(buf, 52), 8);
	classifier(4, ifl, 0, 1, 0, 0);
	CHECK_EQ(send_msg(s), 0);
	expect_reply(s, 34, 4, 7, 48, "binding get");
	CHECK_EQ(get16(buf, 36), 3);
	classifier(4, ifl, 0, 2, 0, 0);
	CHECK_EQ(send_msg(s), ENOENT);
	classifier(3, ifl, 0, 1, 0, 0);
	CHECK_EQ(send_msg(s), 0);
	CHECK_EQ(send_msg(s), ENOENT);
	classifier(3, 0, 3, 1, 1, 0);
	CHECK_EQ(send_msg(s), 0);
	CHECK_EQ(send_msg(s), EINVAL);

	// A policer on the unit; the record has no shaper.
	polshape(38, 1, ifl, 44, 44);
	CHECK_EQ(send_msg(s), 0);
	CHECK_EQ(send_msg(s), EEXIST);
	polshape(38, 5, 0, 44, 44);
	CHECK_EQ(send_msg(s), 0);
	expect_reply(s, 38, 5, 9, 44, "policer get-next");
	CHECK_EQ(get32(buf, 32), ifl);
	CHECK_EQ(get32(buf, 36), 1000000);
	CHECK_EQ(get32(buf, 40), 15000);
	polshape(39, 3, ifl, 44, 44);
	CHECK_EQ(send_msg(s), ENOENT);
	polshape(38, 3, ifl, 44, 44);
	CHECK_EQ(send_msg(s), 0);

	// A policy of the unit with the device index filled in; the fabric
	// policy ignores the indices it is given.
	policy(1, -1, ifl, 0, 2);
	CHECK_EQ(send_msg(s), 0);
	CHECK_EQ(send_msg(s), EEXIST);
	policy(4, -1, ifl, 0, 0);
	CHECK_EQ(send_msg(s), 0);
	expect_reply(s, 35, 4, 13, 152 + 112, "policy get");
	CHECK_EQ(get32(buf, 44), ifl);
	CHECK(get32(buf, 40) != 0xffffffff);
	policy(1, -1, ifl, 0, 0);
	CHECK_EQ(send_msg(s), EINVAL);
	policy(3, -1, ifl, 0, 0);
	CHECK_EQ(send_msg(s), 0);
	CHECK_EQ(send_msg(s), ENOENT);
	policy(1, 5, 9, 2, 1);
	CHECK_EQ(send_msg(s), 0);
	policy(4, -1, (uint32_t)-1, 2, 0);
	CHECK_EQ(send_msg(s), 0);
	expect_reply(s, 35, 4, 13, 152 + 56, "fabric policy get");
	CHECK_EQ(get32(buf, 52), 2);
	policy(5, -1, (uint32_t)-1, 2, 0);
	CHECK_EQ(send_msg(s), EOPNOTSUPP);
	policy(3, -1, (uint32_t)-1, 2, 0);
	CHECK_EQ(send_msg(s), 0);
	CHECK_EQ(send_msg(s), ENOENT);

	// The unit goes; a delete naming it succeeds and does nothing.
	CHECK_EQ(send_req(s, "tlv_unit_delete"), 0);
	CHECK_EQ(send_req(s, "tlv_udev_delete"), 0);
	classifier(3, ifl, 0, 5, 0, 1);
	CHECK_EQ(send_msg(s), 0);
	close(s);
}

// A rewrite message: the binding's ifl, table, slot and protocol, and
// n entries of 10 bytes.
static void rewrite(int op, uint32_t ifl, int tableid, int tt, int proto, int is_table, int n)
{
	hdr(99, 37, op, 52 + ((10 * n + 3) & ~3), 52, 17);
	put32(buf, 32, ifl);
	put16(buf, 36, tableid);
	put16(buf, 38, tt);
	put16(buf, 40, proto);
	put16(buf, 42, 0x55);
	put16(buf, 44, is_table);
	put16(buf, 46, n);
	put16(buf, 48, 10 * n);
	for (int i = 0; i < n; i++)
		put16(buf, 52 + 10 * i, 40 + i);
}

static void fragmap(int op, uint32_t ifl, uint32_t tableid, int is_table, int n)
{
	hdr(98, 71, op, 52 + 20 * n, 52, 19);
	put32(buf, 32, ifl);
	put32(buf, 36, tableid);
	put32(buf, 40, n);
	put32(buf, 44, is_table);
	put32(buf, 48, 20 * n);
	for (int i = 0; i < n; i++)
		put32(buf, 52 + 20 * i, 60 + i);
}

// Rewrite and fragmentation-map bindings and tables, the walks over
// bindings, policies by VC and by device, and a global change.
static void case_bindings_and_walks(void)
{
	int s = route_socket();
	T_REQUIRE(s >= 0);
	uint32_t ifl = make_unit(s);

	// Rewrite slots run 1 to 13; an add needs a unit or entries; a
	// delete on a unit that is gone does nothing; a table read of none.
	static const struct {
		const char *what;
		int op, tableid, tt, is_table, n, err;
		uint32_t unit;
	} refused[] = {
	    {"rewrite add to slot 0", 1, 4, 0, 1, 1, EINVAL, 0},
	    {"rewrite add to slot 14", 1, 4, 14, 0, 0, EINVAL, 1},
	    {"rewrite add of nothing", 1, 4, 2, 1, 0, EINVAL, 0},
	    {"rewrite delete of slot 14", 3, 0, 14, 0, 0, EINVAL, 1},
	    {"rewrite delete on a unit that is gone", 3, 0, 2, 0, 0, 0, 0x7ffffff0},
	};
	for (unsigned i = 0; i < T_COUNT(refused); i++) {
		uint32_t unit = refused[i].unit == 1 ? ifl : refused[i].unit;
		rewrite(refused[i].op, unit, refused[i].tableid, refused[i].tt, 1,
			refused[i].is_table, refused[i].n);
		int e = send_msg(s);
		CHECKF(e == refused[i].err, "%s: errno %d, want %d", refused[i].what, e,
		       refused[i].err);
	}
	classifier(4, 0, 0x7ff0, 1, 1, 0);
	CHECK_EQ(send_msg(s), ENOENT);
	rewrite(4, 0, 0x7ff0, 2, 1, 1, 0);
	CHECK_EQ(send_msg(s), ENOENT);
	fragmap(4, 0, 0x7ff0, 1, 0);
	CHECK_EQ(send_msg(s), ENOENT);
	fragmap(1, 0, 6, 1, 0);
	CHECK_EQ(send_msg(s), EINVAL);
	fragmap(3, 0x7ffffff0, 0, 0, 0);
	CHECK_EQ(send_msg(s), 0);
	global(5, 0);
	CHECK_EQ(send_msg(s), EOPNOTSUPP);
	// Table id 1 is a table like any other.
	rewrite(1, 0, 1, 2, 1, 1, 1);
	CHECK_EQ(send_msg(s), 0);
	rewrite(3, 0, 1, 2, 1, 1, 0);
	CHECK_EQ(send_msg(s), 0);
	fragmap(1, 0, 1, 1, 1);
	CHECK_EQ(send_msg(s), 0);
	fragmap(3, 0, 1, 1, 0);
	CHECK_EQ(send_msg(s), 0);

	// A rewrite table made and bound to (slot 2, protocol 1) at once.
	rewrite(1, ifl, 4, 2, 1, 1, 1);
	CHECK_EQ(send_msg(s), 0);
	rewrite(1, ifl, 4, 2, 1, 0, 0);
	CHECK_EQ(send_msg(s), EEXIST);
	rewrite(4, ifl, 0, 2, 1, 0, 0);
	CHECK_EQ(send_msg(s), 0);
	expect_reply(s, 37, 4, 17, 52, "rewrite binding get");
	CHECK_EQ(get32(buf, 32), ifl);
	CHECK_EQ(get16(buf, 36), 4);
	CHECK_EQ(get16(buf, 38), 2);
	CHECK_EQ(get16(buf, 40), 1);
	CHECK_EQ(get16(buf, 42), 0x55);
	rewrite(4, ifl, 0, 2, 0, 0, 0);
	CHECK_EQ(send_msg(s), ENOENT);
	// The walk from the unit's first place finds the binding.
	rewrite(5, ifl, 0, 0, 0, 0, 0);
	CHECK_EQ(send_msg(s), 0);
	expect_reply(s, 37, 5, 17, 52, "rewrite binding get-next");
	CHECK_EQ(get32(buf, 32), ifl);
	CHECK_EQ(get16(buf, 36), 4);
	CHECK_EQ(get16(buf, 38), 2);
	CHECK_EQ(get16(buf, 40), 1);
	rewrite(4, ifl, 4, 2, 1, 1, 0);
	CHECK_EQ(send_msg(s), 0);
	expect_reply(s, 37, 4, 17, 64, "rewrite table get");
	CHECK_EQ(get16(buf, 36), 4);
	CHECK_EQ(get16(buf, 46), 1);
	CHECK_EQ(get16(buf, 52), 40);
	// The binding goes, once; then the table.
	rewrite(3, ifl, 0, 2, 1, 0, 0);
	CHECK_EQ(send_msg(s), 0);
	CHECK_EQ(send_msg(s), ENOENT);
	rewrite(4, ifl, 0, 2, 1, 0, 0);
	CHECK_EQ(send_msg(s), ENOENT);
	rewrite(3, 0, 4, 2, 1, 1, 0);
	CHECK_EQ(send_msg(s), 0);
	CHECK_EQ(send_msg(s), EINVAL);

	// A fragmentation map with its binding; the walk from the unit
	// itself answers the unit's own binding.
	fragmap(1, ifl, 6, 1, 1);
	CHECK_EQ(send_msg(s), 0);
	fragmap(1, ifl, 6, 0, 0);
	CHECK_EQ(send_msg(s), EEXIST);
	fragmap(4, ifl, 0, 0, 0);
	CHECK_EQ(send_msg(s), 0);
	expect_reply(s, 71, 4, 19, 52, "fragmentation map binding get");
	CHECK_EQ(get32(buf, 32), ifl);
	CHECK_EQ(get32(buf, 36), 6);
	fragmap(5, ifl, 0, 0, 0);
	CHECK_EQ(send_msg(s), 0);
	expect_reply(s, 71, 5, 19, 52, "fragmentation map binding get-next");
	CHECK_EQ(get32(buf, 32), ifl);
	CHECK_EQ(get32(buf, 36), 6);
	// From index 0 (no unit) the walk finds a binding: this one, or one
	// another program left on a lower unit.
	fragmap(5, 0, 0, 0, 0);
	CHECK_EQ(send_msg(s), 0);
	expect_reply(s, 71, 5, 19, 52, "fragmentation map binding get-next from 0");
	CHECK(get32(buf, 32) != 0 && get32(buf, 32) <= ifl && get32(buf, 36) != 0);
	fragmap(4, ifl, 6, 1, 0);
	CHECK_EQ(send_msg(s), 0);
	expect_reply(s, 71, 4, 19, 72, "fragmentation map table get");
	CHECK_EQ(get32(buf, 36), 6);
	CHECK_EQ(get32(buf, 40), 1);
	CHECK_EQ(get32(buf, 52), 60);
	fragmap(3, ifl, 0, 0, 0);
	CHECK_EQ(send_msg(s), 0);
	CHECK_EQ(send_msg(s), ENOENT);
	fragmap(4, ifl, 0, 0, 0);
	CHECK_EQ(send_msg(s), ENOENT);
	fragmap(3, 0, 6, 1, 0);
	CHECK_EQ(send_msg(s), 0);
	CHECK_EQ(send_msg(s), EINVAL);

	// Classifier bindings walk slot by slot: after slot 1 comes slot 5.
	classifier(1, ifl, 3, 1, 1, 2);
	CHECK_EQ(send_msg(s), 0);
	classifier(1, ifl, 0, 5, 0, 1);
	CHECK_EQ(send_msg(s), 0);
	classifier(5, ifl, 0, 0, 0, 0);
	CHECK_EQ(send_msg(s), 0);
	expect_reply(s, 34, 5, 7, 48, "classifier get-next from slot 0");
	CHECK_EQ(get32(buf, 32), ifl);
	CHECK_EQ(get16(buf, 36), 3);
	CHECK_EQ(get16(buf, 38), 1);
	classifier(5, ifl, 0, 1, 0, 0);
	CHECK_EQ(send_msg(s), 0);
	expect_reply(s, 34, 5, 7, 52, "classifier get-next from slot 1");
	CHECK_EQ(get32(buf, 32), ifl);
	CHECK_EQ(get16(buf, 38), 5);
	CHECK_EQ(get16(buf, 48), 7);
	classifier(3, ifl, 0, 5, 0, 1);
	CHECK_EQ(send_msg(s), 0);
	classifier(3, ifl, 0, 1, 0, 0);
	CHECK_EQ(send_msg(s), 0);
	classifier(3, 0, 3, 1, 1, 0);
	CHECK_EQ(send_msg(s), 0);

	// Policies of a VC take indexes 1 to 511.
	static const struct {
		uint32_t vc;
		int err;
	} vcs[] = {{0, EINVAL}, {1, 0}, {511, 0}, {512, EINVAL}};
	for (unsigned i = 0; i < T_COUNT(vcs); i++) {
		policy(1, -1, ifl, 0, 1);
		put32(buf, 48, vcs[i].vc);
		CHECKF(send_msg(s) == vcs[i].err, "policy add on VC %u", vcs[i].vc);
		if (vcs[i].err == 0) {
			buf[6] = 3;
			CHECKF(send_msg(s) == 0, "policy delete on VC %u", vcs[i].vc);
		}
	}
	// A device-level policy: the unit's device index, from an ifl
	// policy's reply; a device that is not there is refused.
	policy(1, -1, ifl, 0, 1);
	CHECK_EQ(send_msg(s), 0);
	policy(4, -1, ifl, 0, 0);
	CHECK_EQ(send_msg(s), 0);
	expect_reply(s, 35, 4, 13, 152 + 56, "ifl policy get");
	int32_t ifd = (int32_t)get32(buf, 40);
	policy(3, -1, ifl, 0, 0);
	CHECK_EQ(send_msg(s), 0);
	policy(1, 0xfff0, (uint32_t)-1, 0, 1);
	CHECK_EQ(send_msg(s), EINVAL);
	policy(1, ifd, (uint32_t)-1, 0, 3);
	CHECK_EQ(send_msg(s), 0);
	policy(4, ifd, (uint32_t)-1, 0, 0);
	CHECK_EQ(send_msg(s), 0);
	expect_reply(s, 35, 4, 13, 152 + 3 * 56, "device policy get");
	CHECK_EQ(get32(buf, 40), (uint32_t)ifd);
	CHECK_EQ(get32(buf, 44), 0xffffffff);
	CHECK_EQ(get32(buf, 132), 3);
	policy(3, ifd, (uint32_t)-1, 0, 0);
	CHECK_EQ(send_msg(s), 0);
	CHECK_EQ(send_msg(s), ENOENT);

	// A global change replaces the table.
	global(1, 1);
	CHECK_EQ(send_msg(s), 0);
	global(2, 3);
	CHECK_EQ(send_msg(s), 0);
	global(4, 0);
	CHECK_EQ(send_msg(s), 0);
	expect_reply(s, 55, 4, 15, 68, "global get after change");
	CHECK_EQ(get16(buf, 40), 3);
	CHECK_EQ(get32(buf, 60), 72);
	global(3, 0);
	CHECK_EQ(send_msg(s), 0);

	CHECK_EQ(send_req(s, "tlv_unit_delete"), 0);
	CHECK_EQ(send_req(s, "tlv_udev_delete"), 0);
	close(s);
}

static void case_profiles_and_global(void)
{
	int s = route_socket();
	T_REQUIRE(s >= 0);
	red(1, 9, 3);
	CHECK_EQ(send_msg(s), 0);
	CHECK_EQ(send_msg(s), EEXIST);
	red(5, 0, 0);
	CHECK_EQ(send_msg(s), 0);
	expect_reply(s, 36, 5, 11, 44 + 8, "profile get-next");
	CHECK_EQ(get16(buf, 32), 9);
	CHECK_EQ(get16(buf, 34), 3);
	CHECK_EQ(buf[44 + 4], 3);
	red(5, 9, 0);
	CHECK_EQ(send_msg(s), ENOENT);
	red(3, 9, 0);
	CHECK_EQ(send_msg(s), 0);

	global(1, 2);
	CHECK_EQ(send_msg(s), 0);
	CHECK_EQ(send_msg(s), EEXIST);
	global(4, 0);
	CHECK_EQ(send_msg(s), 0);
	expect_reply(s, 55, 4, 15, 60, "global get");
	CHECK_EQ(get32(buf, 32), 20);
	CHECK_EQ(get16(buf, 40), 2);
	CHECK_EQ(get32(buf, 52), 71);
	global(3, 0);
	CHECK_EQ(send_msg(s), 0);
	CHECK_EQ(send_msg(s), ENOENT);
	global(4, 0);
	CHECK_EQ(send_msg(s), ENOENT);
	close(s);
}

// --- Queue statistics (envelope form) ---

static int tlv_el(unsigned char *b, int off, uint32_t num, const void *v, uint32_t len)
{
	put32(b, off, num);
	put32(b, off + 4, len);
	memcpy(b + off + 8, v, len);
	return off + 8 + (int)((len + 3) & ~3u);
}

// A statistics request: the header element, then the selector fields
// from element 2 on.
static uint32_t stats_req(int type, int op, uint32_t seq, const uint8_t idx[3], int nidx)
{
	unsigned char h[64];
	uint8_t ver = 99, t = (uint8_t)type, o = (uint8_t)op;
	memset(buf, 0, sizeof(buf));
	memset(h, 0, sizeof(h));
	int hl = tlv_el(h, 0, 2, &ver, 1);
	hl = tlv_el(h, hl, 3, &t, 1);
	hl = tlv_el(h, hl, 4, &o, 1);
	hl = tlv_el(h, hl, 7, &seq, 4);
	int off = tlv_el(buf, 12, 1, h, (uint32_t)hl);
	for (int i = 0; i < nidx; i++)
		off = tlv_el(buf, off, 2 + (uint32_t)i, &idx[i], 1);
	put32(buf, 0, 0x5011);
	put32(buf, 4, (uint32_t)off - 12);
	put32(buf, 8, (uint32_t)type);
	return (uint32_t)off;
}

static int send_len(int s, uint32_t len)
{
	errno = 0;
	return write(s, buf, len) == (ssize_t)len ? 0 : errno;
}

static void case_queue_stats(void)
{
	int s = route_socket();
	T_REQUIRE(s >= 0);
	// The last block of the platform's S x S x P, and one past each bound.
	uint32_t slots = 0, pfes = 0;
	size_t l1 = sizeof(slots), l2 = sizeof(pfes);
	CHECK_OK(sysctlbyname("hw.product.router_max_fpc_slots", &slots, &l1, NULL, 0));
	CHECK_OK(sysctlbyname("hw.product.router_max_pfe_per_fpc", &pfes, &l2, NULL, 0));
	T_REQUIRE(slots >= 1 && slots < 255 && pfes >= 1 && pfes < 255);
	const uint8_t ok[3] = {(uint8_t)(slots - 1), (uint8_t)(slots - 1), (uint8_t)(pfes - 1)};
	const uint8_t bad_slot[3] = {(uint8_t)slots, 0, 0}, bad_pfe[3] = {0, 0, (uint8_t)pfes};
	CHECK_EQ(send_len(s, stats_req(33, 4, 31, ok, 3)), 0);
	int n = next_msg(s, 5000);
	CHECKF(n > 12 && get32(buf, 8) == 33, "statistics reply of %d bytes, type %u", n,
	       get32(buf, 8));
	unsigned char first[2048];
	memcpy(first, buf, n > 0 ? (size_t)n : 0);
	// A second read without an update answers the same counters.
	CHECK_EQ(send_len(s, stats_req(33, 4, 31, ok, 3)), 0);
	CHECK_EQ(next_msg(s, 5000), n);
	CHECK(n > 0 && memcmp(first, buf, (size_t)n) == 0);
	CHECK_EQ(send_len(s, stats_req(33, 4, 32, bad_slot, 3)), ENOENT);
	CHECK_EQ(send_len(s, stats_req(33, 4, 33, bad_pfe, 3)), ENOENT);
	CHECK_EQ(send_len(s, stats_req(33, 1, 34, ok, 3)), EOPNOTSUPP);
	CHECK_EQ(send_len(s, stats_req(33, 5, 35, ok, 3)), EOPNOTSUPP);
	// The output-queue read answers nothing.
	CHECK_EQ(send_len(s, stats_req(95, 4, 36, ok, 0)), 0);
	CHECK_EQ(send_len(s, stats_req(95, 5, 37, ok, 0)), EOPNOTSUPP);
	CHECK_EQ(next_msg(s, 300), -1);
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

static const int cos_types[] = {31, 32, 34, 35, 36, 37, 38, 39, 55, 71};

// Each write that is not refused sets a bit; a read stays the user's.
static int user_writes(void)
{
	int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0), bad = 0;
	if (s < 0)
		return 99;
	for (unsigned i = 0; i < T_COUNT(cos_types); i++) {
		hdr(98, cos_types[i], 1, 152, 152, 1);
		bad |= (send_msg(s) != EPERM) << i;
	}
	global(4, 0);
	bad |= (send_msg(s) != ENOENT) << 11;
	return bad;
}

static void case_user(void)
{
	CHECK_EQ(as_user(user_writes), 0);
}

static const struct t_case cases[] = {
    {"refusals", case_refusals},
    {"fabric", case_fabric},
    {"unit_objects", case_unit_objects},
    {"profiles_and_global", case_profiles_and_global},
    {"bindings_and_walks", case_bindings_and_walks},
    {"queue_stats", case_queue_stats},
    {"user", case_user},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
