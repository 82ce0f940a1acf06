// The resource managers from user space, as a device lister walks them:
// hw.bus.rman at the device tree's generation lists each manager (a
// 48-byte record) and each region of it in address order (56 bytes),
// decoded here from the byte offsets the records are documented with.
// The root managers cover their whole spaces without gaps, regions name
// their owners, and the bad requests give the documented errors.

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include "t.h"

#define MGR_LEN 48
#define RGN_LEN 56
#define MAXRGN 256

struct mgr {
	uint32_t handle, start, size, type;
	char descr[33];
};

struct rgn {
	uint32_t handle, mgr, dev, start, size, flags;
	char devname[33];
};

static uint32_t get32(const unsigned char *p)
{
	uint32_t v;
	memcpy(&v, p, 4);
	return v;
}

static int mib[8];
static u_int miblen;

// The generation and the node's numbers; 0 or -1.
static int setup(void)
{
	int info[2];
	size_t len = sizeof(info);
	if (sysctlbyname("hw.bus.info", info, &len, NULL, 0) != 0)
		return -1;
	size_t n = 6;
	if (sysctlnametomib("hw.bus.rman", mib, &n) != 0)
		return -1;
	miblen = (u_int)n;
	mib[miblen] = info[1];
	return 0;
}

// One record: 0 with its length in *len, or -1 and errno.
static int fetch(int gen, int mi, int ri, unsigned char *buf, size_t *len)
{
	int name[8];
	memcpy(name, mib, miblen * sizeof(int));
	name[miblen] = gen;
	name[miblen + 1] = mi;
	name[miblen + 2] = ri;
	return sysctl(name, miblen + 3, buf, len, NULL, 0);
}

static int read_mgr(int mi, struct mgr *m)
{
	unsigned char b[64];
	size_t len = sizeof(b);
	if (fetch(mib[miblen], mi, -1, b, &len) != 0)
		return -1;
	CHECK_EQ((long)len, MGR_LEN);
	m->handle = get32(b);
	memcpy(m->descr, b + 4, 32);
	m->descr[32] = '\0';
	m->start = get32(b + 36);
	m->size = get32(b + 40);
	m->type = get32(b + 44);
	return 0;
}

static int read_rgn(int mi, int ri, struct rgn *r)
{
	unsigned char b[64];
	size_t len = sizeof(b);
	if (fetch(mib[miblen], mi, ri, b, &len) != 0)
		return -1;
	CHECK_EQ((long)len, RGN_LEN);
	r->handle = get32(b);
	r->mgr = get32(b + 4);
	r->dev = get32(b + 8);
	memcpy(r->devname, b + 12, 32);
	r->devname[32] = '\0';
	r->start = get32(b + 44);
	r->size = get32(b + 48);
	r->flags = get32(b + 52);
	return 0;
}

// The manager of that description: its index, or -1.
static int find_mgr(const char *descr, struct mgr *m)
{
	for (int i = 0; i < 64; i++) {
		if (read_mgr(i, m) != 0)
			return -1;
		if (strcmp(m->descr, descr) == 0)
			return i;
	}
	return -1;
}

static struct rgn rgns[MAXRGN];

// Every region of a manager; the count.
static int read_all(int mi)
{
	int n = 0;
	while (n < MAXRGN && read_rgn(mi, n, &rgns[n]) == 0)
		n++;
	return n;
}

// The root managers: their spaces, and regions that tile each space in
// address order, each naming its manager; a free region has no owner.
static void case_root_managers(void)
{
	T_REQUIRE(setup() == 0);
	static const struct {
		const char *descr;
		uint32_t start, size; // size 0: 2^32 in 32 bits
		int whole;            // the regions cover all of it
	} rows[] = {
	    {"Interrupt request lines", 0, 255, 0},
	    {"DMA request lines", 0, 8, 1},
	    {"I/O ports", 0, 0x10000, 1},
	    {"I/O memory addresses", 0, 0, 1},
	};
	for (size_t i = 0; i < T_COUNT(rows); i++) {
		struct mgr m;
		int mi = find_mgr(rows[i].descr, &m);
		CHECKF(mi >= 0, "no manager \"%s\"", rows[i].descr);
		if (mi < 0)
			continue;
		CHECKF(m.start == rows[i].start && m.size == rows[i].size && m.type == 2,
		       "%s: start %#x size %#x type %u", m.descr, m.start, m.size, m.type);
		int n = read_all(mi);
		CHECKF(n > 0, "%s: no regions", m.descr);
		uint32_t covered = 0;
		for (int k = 0; k < n; k++) {
			const struct rgn *r = &rgns[k];
			CHECKF(r->mgr == m.handle, "%s[%d]: manager %#x", m.descr, k, r->mgr);
			CHECKF(r->size != 0 || (r->start == 0 && n == 1),
			       "%s[%d]: empty", m.descr, k);
			if (k > 0)
				CHECKF(r->start > rgns[k - 1].start,
				       "%s[%d]: %#x not above %#x", m.descr, k, r->start,
				       rgns[k - 1].start);
			if (rows[i].whole && k > 0)
				CHECKF(r->start == rgns[k - 1].start + rgns[k - 1].size,
				       "%s[%d]: gap or overlap at %#x", m.descr, k, r->start);
			if ((r->flags & 0x1) == 0)
				CHECKF(r->dev == 0 && r->devname[0] == '\0' &&
					   (r->flags & 0x2) == 0,
				       "%s[%d]: free but owned by \"%s\" (flags %#x)", m.descr,
				       k, r->devname, r->flags);
			else
				CHECKF(r->dev != 0 && r->devname[0] != '\0',
				       "%s[%d]: allocated without an owner", m.descr, k);
			covered += r->size;
		}
		if (rows[i].whole && n > 0)
			CHECKF(rgns[0].start == rows[i].start && covered == rows[i].size,
			       "%s: regions cover %#x from %#x", m.descr, covered,
			       rgns[0].start);
	}
}

// The console's serial port holds its eight ports and its interrupt
// line, allocated and active, under its name and unit.
static void case_console_port(void)
{
	T_REQUIRE(setup() == 0);
	static const struct {
		const char *descr;
		uint32_t start, size;
	} rows[] = {{"I/O ports", 0x3f8, 8}, {"Interrupt request lines", 4, 1}};
	for (size_t i = 0; i < T_COUNT(rows); i++) {
		struct mgr m;
		int mi = find_mgr(rows[i].descr, &m);
		T_REQUIRE(mi >= 0);
		int n = read_all(mi), k;
		for (k = 0; k < n; k++)
			if (rgns[k].start == rows[i].start)
				break;
		CHECKF(k < n, "%s: no region at %#x", m.descr, rows[i].start);
		if (k == n)
			continue;
		CHECKF(rgns[k].size == rows[i].size && strcmp(rgns[k].devname, "sio0") == 0 &&
			   (rgns[k].flags & 0x3) == 0x3,
		       "%s %#x: size %#x owner \"%s\" flags %#x", m.descr, rgns[k].start,
		       rgns[k].size, rgns[k].devname, rgns[k].flags);
	}
}

// A stale generation or a name of the wrong length: EINVAL; an index
// past the managers or past a manager's regions: ENOENT.
static void case_refusals(void)
{
	T_REQUIRE(setup() == 0);
	unsigned char b[64];
	size_t len;
	struct mgr m;
	int nmgr = 0;
	while (nmgr < 64 && read_mgr(nmgr, &m) == 0)
		nmgr++;
	CHECK(nmgr >= 4);
	int ports = find_mgr("I/O ports", &m);
	T_REQUIRE(ports >= 0);
	int nrgn = read_all(ports);
	static const struct {
		int gen_delta, mi, ri, err;
	} rows[] = {
	    {1, 0, -1, EINVAL},
	    {-1, 0, -1, EINVAL},
	    {0, -2, -1, ENOENT}, // replaced below: past the managers
	    {0, -3, -1, ENOENT}, // past the regions of "I/O ports"
	};
	for (size_t i = 0; i < T_COUNT(rows); i++) {
		int mi = rows[i].mi, ri = rows[i].ri;
		if (mi == -2)
			mi = nmgr;
		if (mi == -3) {
			mi = ports;
			ri = nrgn;
		}
		len = sizeof(b);
		errno = 0;
		int rc = fetch(mib[miblen] + rows[i].gen_delta, mi, ri, b, &len);
		CHECKF(rc == -1 && errno == rows[i].err, "row %zu: %d errno %d, not %d", i,
		       rc, errno, rows[i].err);
	}
	// Without the region index.
	int name[8];
	memcpy(name, mib, (miblen + 1) * sizeof(int));
	name[miblen + 1] = ports;
	len = sizeof(b);
	CHECK_ERR(sysctl(name, miblen + 2, b, &len, NULL, 0), EINVAL);
}

static const struct t_case cases[] = {
    {"root_managers", case_root_managers},
    {"console_port", case_console_port},
    {"refusals", case_refusals},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
