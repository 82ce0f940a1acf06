// Unnumbered families from user space: a daemon's family requests naming
// a donor (records 183 and 195) bind the new IPv4 family of a stand-in
// device's unit to unit 0's, as the families' replies show (the borrower's
// unnumbered flag, the donor's lending bits), refuse a donor that is not
// there or lacks the named address, and unbind with the delete. The donor
// table's dump sysctl reads as an integer; a write of 0 (the whole table)
// or of one donor's index is taken from root, refused from another user
// and refused when shorter than an integer.

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ifmsgs.h"
#include "t.h"

#define AF_ROUTE 17
#define ROUTE_FLAGS 1
#define LISTEN_UNITS (1ull << 1)
#define LISTEN_OWN (1ull << 62)
#define IFF_UNNUMBERED 0x20000000ull
#define UNNUM_DONOR 0xA5A5A5A5u

#define DUMP "net.inet.dump_unnum_table"

static int msgbuf_has(const char *text)
{
	size_t len = 0;
	if (sysctlbyname("kern.msgbuf", NULL, &len, NULL, 0) != 0)
		return -1;
	char *buf = malloc(len + 1);
	if (buf == NULL)
		return -1;
	if (sysctlbyname("kern.msgbuf", buf, &len, NULL, 0) != 0) {
		free(buf);
		return -1;
	}
	buf[len] = 0;
	int found = strstr(buf, text) != NULL;
	free(buf);
	return found;
}

static void case_dump(void)
{
	int v = -1;
	size_t len = sizeof(v);
	CHECK_OK(sysctlbyname(DUMP, &v, &len, NULL, 0));
	CHECK_EQ(len, sizeof(int));
	CHECK_EQ(v, 0);
	struct {
		int value;
		size_t size;
		int err;
	} rows[] = {
	    {0, sizeof(int), 0}, {70, sizeof(int), 0}, {16382, sizeof(int), 0},
	    {0, 2, EINVAL},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		long long buf[2] = {rows[i].value, 0};
		errno = 0;
		int r = sysctlbyname(DUMP, NULL, NULL, buf, rows[i].size);
		CHECKF(rows[i].err == 0 ? r == 0 : r == -1 && errno == rows[i].err,
		       "write %d in %zu bytes: %d, %s", rows[i].value, rows[i].size, r,
		       strerror(errno));
	}
	CHECK_EQ(msgbuf_has("Donor index"), 0);
	// Another user may read it, not start a dump.
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1000) != 0)
			_exit(2);
		int w = 0, rv = -1;
		size_t rl = sizeof(rv);
		if (sysctlbyname(DUMP, &rv, &rl, NULL, 0) != 0 || rv != 0)
			_exit(3);
		_exit(sysctlbyname(DUMP, NULL, NULL, &w, sizeof(w)) == -1 && errno == EPERM ? 0 : 1);
	}
	int st;
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "user child: status %#x", st);
}

// A unit or family message (IDR form): past the header and its
// attachments, the unit index, the 64-bit flags and the scope byte.
struct obj {
	uint8_t type, op;
	uint32_t seq, ifl_index;
	uint64_t flags;
	uint8_t byte;
	int has183, has195;
	uint32_t donor, option;
	char donor_name[61];
};

static int next_obj(int s, struct obj *m)
{
	unsigned char buf[2048];
	struct pollfd p = {s, POLLIN, 0};
	memset(m, 0, sizeof(*m));
	if (poll(&p, 1, 5000) != 1)
		return -1;
	int n = (int)read(s, buf, sizeof(buf));
	if (n < 12 + 84)
		return -1;
	const unsigned char *b = buf + 12;
	m->type = b[5];
	m->op = b[6];
	memcpy(&m->seq, b + 12, 4);
	uint32_t natt, off = 28;
	memcpy(&natt, b + 24, 4);
	for (uint32_t i = 0; i < natt && off + 12 <= (uint32_t)n - 12; i++) {
		uint32_t len, code;
		memcpy(&len, b + off + 4, 4);
		memcpy(&code, b + off + 8, 4);
		const unsigned char *body = b + off + 12;
		if (code == 183 && len >= 64 && off + 12 + 64 <= (uint32_t)n - 12) {
			m->has183 = 1;
			memcpy(&m->donor, body, 4);
			memcpy(m->donor_name, body + 4, 60);
		} else if (code == 195 && len >= 4 && off + 16 <= (uint32_t)n - 12) {
			m->has195 = 1;
			memcpy(&m->option, body, 4);
		}
		off += 12 + ((len + 3) & ~3u);
	}
	const unsigned char *f = b + off - 28;
	if (off + 60 > (uint32_t)n - 12)
		return -1;
	memcpy(&m->ifl_index, f + 44, 4);
	memcpy(&m->flags, f + 48, 8);
	m->byte = f[56];
	return n;
}

// Sends a request with the donor's index written over the placeholder.
static int send_with_donor(int s, const char *name, uint32_t donor)
{
	uint32_t len = 0;
	const unsigned char *r = req(name, &len);
	if (r == NULL || len > 4096)
		return -1;
	unsigned char b[4096];
	memcpy(b, r, len);
	int patched = 0;
	for (uint32_t i = 0; i + 4 <= len; i++) {
		uint32_t v;
		memcpy(&v, b + i, 4);
		if (v == UNNUM_DONOR) {
			memcpy(b + i, &donor, 4);
			patched++;
		}
	}
	CHECKF(patched == 1, "%s: %d placeholders", name, patched);
	errno = 0;
	return write(s, b, len) == (ssize_t)len ? 0 : errno;
}

static int get_obj(int s, const char *name, struct obj *m)
{
	if (send_req(s, name) != 0)
		return -1;
	return next_obj(s, m);
}

static void case_family(void)
{
	int s = route_socket(), l = route_socket();
	T_REQUIRE(s >= 0 && l >= 0);
	uint64_t bits = LISTEN_UNITS | LISTEN_OWN;
	CHECK_OK(setsockopt(l, AF_ROUTE, ROUTE_FLAGS, &bits, sizeof(bits)));
	CHECK_EQ(send_req(s, "un_dev"), 0);
	CHECK_EQ(send_req(s, "un_unit0"), 0);
	struct obj m;
	T_REQUIRE(next_obj(l, &m) > 0 && m.type == 6 && m.op == 1);
	uint32_t donor = m.ifl_index;
	CHECK(donor != 0);
	CHECK_EQ(send_req(s, "un_unit1"), 0);
	CHECK_EQ(send_req(s, "un_unit2"), 0);
	CHECK_EQ(send_req(s, "un_fam0"), 0);
	// Refused: a unit without a family, an address the donor lacks.
	CHECK_EQ(send_with_donor(s, "un_fam1", donor + 1000), ENXIO);
	CHECK_EQ(send_with_donor(s, "un_fam2", donor), ENXIO);
	CHECK_EQ(get_obj(s, "un_fam1_get", &m), -1);
	CHECK_EQ(get_obj(s, "un_fam0_get", &m) > 0, 1);
	CHECKF((m.byte & 0x7) == 0, "donor bits %#x before", m.byte);
	// Bound: the borrower is unnumbered, the donor lends to another unit.
	CHECK_EQ(send_with_donor(s, "un_fam1", donor), 0);
	CHECK_EQ(get_obj(s, "un_fam1_get", &m) > 0, 1);
	CHECKF(m.type == 7 && m.op == 4 && (m.flags & IFF_UNNUMBERED), "borrower %u/%u %#llx",
	       m.type, m.op, (unsigned long long)m.flags);
	// Its reply carries the binding: the donor's index and name, the option.
	CHECKF(m.has183 && m.donor == donor, "record 183: %d, donor %u of %u", m.has183, m.donor,
	       donor);
	CHECK_STREQ(m.donor_name, "qvte5n.0");
	CHECKF(m.has195 && m.option == 1, "record 195: %d, value %u", m.has195, m.option);
	CHECK_EQ(get_obj(s, "un_fam0_get", &m) > 0, 1);
	CHECKF((m.byte & 0x7) == 0x5, "donor bits %#x", m.byte);
	CHECK(!m.has183 && !m.has195);
	CHECKF(!(m.flags & IFF_UNNUMBERED), "donor flags %#llx", (unsigned long long)m.flags);
	// The dump names the donor and its borrower (root's write).
	int zero = 0;
	CHECK_OK(sysctlbyname("net.inet.dump_unnum_table", NULL, NULL, &zero, sizeof(zero)));
	// Unbound with the delete.
	CHECK_EQ(send_req(s, "un_fam1_del"), 0);
	CHECK_EQ(get_obj(s, "un_fam0_get", &m) > 0, 1);
	CHECKF((m.byte & 0x7) == 0, "donor bits %#x after", m.byte);
	CHECK_EQ(send_req(s, "un_fam0_del"), 0);
	CHECK_EQ(send_req(s, "un_unit0_del"), 0);
	CHECK_EQ(send_req(s, "un_unit1_del"), 0);
	CHECK_EQ(send_req(s, "un_unit2_del"), 0);
	CHECK_EQ(send_req(s, "un_dev_del"), 0);
	close(l);
	close(s);
}

static const struct t_case cases[] = {
	{"dump", case_dump},
	{"family", case_family},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
