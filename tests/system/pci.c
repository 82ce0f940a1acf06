// "/dev/pci" from user space: listing in pieces and with patterns, the
// refused list requests, register reads and writes, re-initialising,
// the assigned resources, the hw.pci nodes and, last, the security level
// that closes the node to writers. The records are written out here
// from their published layout, independently of the kernel's headers.

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include "t.h"

struct u_pcisel {
	uint8_t bus, slot, func;
};

struct u_conf {   // 40 bytes
	struct u_pcisel sel;
	uint8_t hdr;
	uint16_t subvendor, subdevice, vendor, device;
	uint8_t class, subclass, progif, revid;
	char name[17];
	uint8_t pad[3];
	uint32_t unit;
} __attribute__((packed));
_Static_assert(sizeof(struct u_conf) == 40, "conf");

struct u_match {   // 36 bytes
	struct u_pcisel sel;
	char name[17];
	uint32_t unit;
	uint16_t vendor, device;
	uint8_t class;
	uint8_t pad[3];
	uint32_t flags;
} __attribute__((packed));
_Static_assert(sizeof(struct u_match) == 36, "match");

struct u_list {   // 36 bytes
	uint32_t pat_buf_len, num_patterns;
	struct u_match *patterns;
	uint32_t result_buf_len, result_count;
	struct u_conf *results;
	uint32_t offset, generation, status;
};
_Static_assert(sizeof(struct u_list) == 36, "list");

struct u_io {   // 16 bytes
	struct u_pcisel sel;
	uint8_t pad;
	uint32_t reg, width, data;
};
_Static_assert(sizeof(struct u_io) == 16, "io");

struct u_cached {   // 36 bytes
	struct u_pcisel sel;
	uint8_t pad;
	uint32_t nbars;
	uint32_t bar[6];
	uint32_t intline;
};
_Static_assert(sizeof(struct u_cached) == 36, "cached");

#define GETCONF 0xc0247001UL
#define READ 0xc0107002UL
#define WRITE 0xc0107003UL
#define REINIT 0xc0037005UL
#define GETCACHED 0xc0247006UL
#define RESERVED 0xc01c7007UL

#define MAXF 64

static int list(int fd, struct u_list *l, struct u_conf *out, int room,
		struct u_match *pats, int npats)
{
	memset(l, 0, sizeof(*l));
	l->results = out;
	l->result_buf_len = (uint32_t)room * sizeof(struct u_conf);
	l->patterns = pats;
	l->num_patterns = (uint32_t)npats;
	l->pat_buf_len = (uint32_t)npats * sizeof(struct u_match);
	return ioctl(fd, GETCONF, l);
}

static int all(int fd, struct u_conf *out)
{
	struct u_list l;
	if (list(fd, &l, out, MAXF, 0, 0) != 0 || l.status != 0)
		return -1;
	return (int)l.result_count;
}

static uint32_t regread(int fd, struct u_pcisel sel, int reg, int width)
{
	struct u_io io = {sel, 0, (uint32_t)reg, (uint32_t)width, 0};
	if (ioctl(fd, READ, &io) != 0)
		return 0xdeadbeef;
	return io.data;
}

static void case_list_all(void)
{
	// The node: root's, readable by all, written by root.
	struct stat st;
	CHECKF(stat("/dev/pci", &st) == 0 && S_ISCHR(st.st_mode) && st.st_uid == 0 &&
		       st.st_gid == 0 && (st.st_mode & 07777) == 0644,
	       "/dev/pci: %u %u %o", (unsigned)st.st_uid, (unsigned)st.st_gid,
	       (unsigned)st.st_mode);
	int fd = open("/dev/pci", O_RDWR);
	T_REQUIRE(fd >= 0);
	struct u_conf c[MAXF];
	int n = all(fd, c);
	T_REQUIRE(n >= 4);
	// The host bridge comes first; every record's ids are the hardware's.
	CHECK_EQ(c[0].vendor, 0x8086);
	CHECK_EQ(c[0].device, 0x1237);
	CHECK_EQ(c[0].class, 6);
	// A CardBus socket whose card no driver took is powered down: its
	// functions stay listed but answer all ones.
	int cardbus[8], ncb = 0;
	for (int i = 0; i < n && ncb < 8; i++)
		if (c[i].class == 6 && c[i].subclass == 7)
			cardbus[ncb++] = (int)regread(fd, c[i].sel, 0x19, 1);
	for (int i = 0; i < n; i++) {
		uint32_t id = regread(fd, c[i].sel, 0, 4);
		int unpowered = 0;
		for (int k = 0; k < ncb; k++)
			unpowered |= id == 0xffffffff && c[i].sel.bus == cardbus[k];
		if (unpowered)
			continue;
		CHECKF(id == ((uint32_t)c[i].device << 16 | c[i].vendor),
		       "%d:%d:%d id %#x", c[i].sel.bus, c[i].sel.slot, c[i].sel.func,
		       id);
		CHECK_EQ(regread(fd, c[i].sel, 0x0b, 1), c[i].class);
		CHECK_EQ(regread(fd, c[i].sel, 0x0a, 1), c[i].subclass);
		CHECK_EQ(c[i].name[16], 0);
	}
	CHECK_STREQ(c[0].name, "hostb");
	CHECK_EQ(c[0].unit, 0);
	close(fd);
}

static void case_list_in_pieces(void)
{
	int fd = open("/dev/pci", O_RDONLY);
	T_REQUIRE(fd >= 0);
	struct u_conf whole[MAXF], one;
	int n = all(fd, whole);
	T_REQUIRE(n >= 2);
	struct u_list l;
	memset(&l, 0, sizeof(l));
	l.results = &one;
	l.result_buf_len = sizeof(one);
	for (int i = 0; i < n; i++) {
		CHECK_OK(ioctl(fd, GETCONF, &l));
		CHECK_EQ(l.result_count, 1);
		CHECK(memcmp(&one, &whole[i], sizeof(one)) == 0);
		CHECK_EQ(l.status, i == n - 1 ? 0 : 2);
		CHECK_EQ(l.offset, (uint32_t)i + 1);
	}
	// A generation not the list's: changed, nothing listed.
	l.offset = 1;
	l.generation += 1;
	CHECK_OK(ioctl(fd, GETCONF, &l));
	CHECK_EQ(l.status, 1);
	CHECK_EQ(l.result_count, 0);
	// Past the end: done.
	l.offset = (uint32_t)n;
	l.generation -= 1;
	CHECK_OK(ioctl(fd, GETCONF, &l));
	CHECK_EQ(l.status, 0);
	CHECK_EQ(l.result_count, 0);
	// Room for less than one record.
	memset(&l, 0, sizeof(l));
	l.results = &one;
	l.result_buf_len = sizeof(one) - 1;
	CHECK_OK(ioctl(fd, GETCONF, &l));
	CHECK_EQ(l.result_count, 0);
	CHECK_EQ(l.status, 2);
	CHECK_EQ(l.offset, 0);
	close(fd);
}

static void case_patterns(void)
{
	int fd = open("/dev/pci", O_RDONLY);
	T_REQUIRE(fd >= 0);
	struct u_conf whole[MAXF], c[MAXF];
	int n = all(fd, whole);
	T_REQUIRE(n >= 4);
	struct u_match p[2];
	memset(p, 0, sizeof(p));
	struct u_list l;
	// By vendor: every Intel function.
	p[0].vendor = 0x8086;
	p[0].flags = 0x20;
	CHECK_OK(list(fd, &l, c, MAXF, p, 1));
	int intel = 0;
	for (int i = 0; i < n; i++)
		intel += whole[i].vendor == 0x8086;
	CHECK_EQ(l.result_count, (uint32_t)intel);
	// By class: the IDE controller only.
	memset(p, 0, sizeof(p));
	p[0].class = 1;
	p[0].flags = 0x80;
	CHECK_OK(list(fd, &l, c, MAXF, p, 1));
	T_REQUIRE(l.result_count == 1);
	CHECK_EQ(c[0].device, 0x7010);
	// By driver name, with a flags-0 pattern first that matches nothing.
	memset(p, 0, sizeof(p));
	strcpy(p[1].name, "hostb");
	p[1].flags = 0x08;
	CHECK_OK(list(fd, &l, c, MAXF, p, 2));
	T_REQUIRE(l.result_count == 1);
	CHECK_EQ(c[0].sel.slot, 0);
	p[1].flags = 0;
	CHECK_OK(list(fd, &l, c, MAXF, p, 2));
	CHECK_EQ(l.result_count, 0);
	CHECK_EQ(l.status, 0);

	// Each field alone, then with a second field that disagrees, taken
	// from one function (the IDE controller, 0:1:1, driver atapci0); the
	// records expected are picked from the whole list here.
	int ide = -1;
	for (int i = 0; i < n; i++)
		if (whole[i].sel.bus == 0 && whole[i].sel.slot == 1 && whole[i].sel.func == 1)
			ide = i;
	T_REQUIRE(ide >= 0);
	const struct u_conf *r = &whole[ide];
	static const uint32_t fields[] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80};
	for (int f = 0; f < T_COUNT(fields); f++) {
		for (int other = 0; other < T_COUNT(fields); other++) {
			uint32_t flags = fields[f] | fields[other];
			memset(p, 0, sizeof(p));
			p[0].sel = r->sel;
			memcpy(p[0].name, r->name, sizeof(p[0].name));
			p[0].unit = r->unit;
			p[0].vendor = r->vendor;
			p[0].device = r->device;
			p[0].class = r->class;
			p[0].flags = flags;
			// The second field, when there is one, asks for a value
			// the IDE function does not have (another function may).
			if (other != f) {
				switch (fields[other]) {
				case 0x01: p[0].sel.bus = 200; break;
				case 0x02: p[0].sel.slot = 31; break;
				case 0x04: p[0].sel.func = 7; break;
				case 0x08: strcpy(p[0].name, "nosuch"); break;
				case 0x10: p[0].unit = 77; break;
				case 0x20: p[0].vendor = 0x1234; break;
				case 0x40: p[0].device = 0x4321; break;
				case 0x80: p[0].class = 0xfe; break;
				}
			}
			// Expected: every function agreeing with the pattern on both
			// fields (a board with a function 7 on bus 0 has one for
			// bus and function).
			int want = 0;
			for (int i = 0; i < n; i++) {
				const struct u_conf *w = &whole[i];
				int ok = 1;
				for (int k = 0; k < 2; k++) {
					switch (fields[k == 0 ? f : other]) {
					case 0x01: ok &= w->sel.bus == p[0].sel.bus; break;
					case 0x02: ok &= w->sel.slot == p[0].sel.slot; break;
					case 0x04: ok &= w->sel.func == p[0].sel.func; break;
					case 0x08: ok &= strcmp(w->name, p[0].name) == 0; break;
					case 0x10: ok &= w->unit == p[0].unit; break;
					case 0x20: ok &= w->vendor == p[0].vendor; break;
					case 0x40: ok &= w->device == p[0].device; break;
					case 0x80: ok &= w->class == p[0].class; break;
					}
				}
				want += ok;
			}
			CHECK_OK(list(fd, &l, c, MAXF, p, 1));
			CHECKF(l.result_count == (uint32_t)want, "flags %#x: %u records, %d expected",
			       flags, l.result_count, want);
			int has_ide = 0;
			for (uint32_t i = 0; i < l.result_count; i++)
				has_ide |= memcmp(&c[i], r, sizeof(*r)) == 0;
			CHECKF(has_ide == (other == f), "flags %#x: IDE record %d", flags, has_ide);
		}
	}
	CHECK_OK(close(fd));
}

static void case_bad_list_requests(void)
{
	int fd = open("/dev/pci", O_RDONLY);
	T_REQUIRE(fd >= 0);
	struct u_conf c[MAXF];
	int n = all(fd, c);
	T_REQUIRE(n >= 2);
	struct u_match p[MAXF + 1];
	memset(p, 0, sizeof(p));
	p[0].flags = 0x20;
	p[0].vendor = 0x8086;
	struct u_list l;
	static const struct {
		uint32_t len, npats;
	} rows[] = {{35, 1}, {37, 1}, {0, 1}, {36, 0}, {72, 1}};
	for (int i = 0; i < T_COUNT(rows); i++) {
		memset(&l, 0, sizeof(l));
		l.results = c;
		l.result_buf_len = sizeof(c);
		l.patterns = p;
		l.pat_buf_len = rows[i].len;
		l.num_patterns = rows[i].npats;
		errno = 0;
		CHECKF(ioctl(fd, GETCONF, &l) == -1 && errno == EINVAL,
		       "row %d errno %d", i, errno);
	}
	// As many patterns as functions. (A failed request copies nothing
	// back, so its status 3 stays in the kernel.)
	CHECK_ERR(list(fd, &l, c, MAXF, p, n), EINVAL);
	close(fd);
}

static void case_registers(void)
{
	int rw = open("/dev/pci", O_RDWR);
	int ro = open("/dev/pci", O_RDONLY);
	T_REQUIRE(rw >= 0 && ro >= 0);
	// Slot 20: the board model (ctlboard) stands functions in slots 24-30.
	struct u_pcisel ide = {0, 1, 1}, absent = {0, 20, 0};
	struct u_io io = {ide, 0, 0, 4, 0};
	// A read-only descriptor may only list.
	CHECK_ERR(ioctl(ro, READ, &io), EPERM);
	CHECK_ERR(ioctl(ro, WRITE, &io), EPERM);
	CHECK_ERR(ioctl(ro, REINIT, &ide), EPERM);
	struct u_cached ci = {ide, 0, 0, {0}, 0};
	CHECK_ERR(ioctl(ro, GETCACHED, &ci), EPERM);
	// Interrupt line: written, read back, restored.
	uint32_t line = regread(rw, ide, 0x3c, 1);
	struct u_io w = {ide, 0, 0x3c, 1, 0x5a};
	CHECK_OK(ioctl(rw, WRITE, &w));
	CHECK_EQ(regread(rw, ide, 0x3c, 1), 0x5a);
	w.data = line;
	CHECK_OK(ioctl(rw, WRITE, &w));
	// 16-bit read agrees with the 32-bit one.
	CHECK_EQ(regread(rw, ide, 2, 2), regread(rw, ide, 0, 4) >> 16);
	// An absent function reads all ones; writing it fails.
	struct u_io a = {absent, 0, 0, 4, 0};
	CHECK_OK(ioctl(rw, READ, &a));
	CHECK_EQ(a.data, 0xffffffffu);
	CHECK_ERR(ioctl(rw, WRITE, &a), ENODEV);
	// Widths, offsets, and the reserved request.
	static const struct {
		uint32_t reg, width;
	} bad[] = {{0, 3}, {0, 0}, {0, 8}, {256, 1}, {1, 2}, {2, 4}, {254, 4}};
	for (int i = 0; i < T_COUNT(bad); i++) {
		struct u_io b = {ide, 0, bad[i].reg, bad[i].width, 0};
		errno = 0;
		CHECKF(ioctl(rw, READ, &b) == -1 && errno == EINVAL,
		       "reg %u width %u: errno %d", bad[i].reg, bad[i].width, errno);
	}
	char junk[28] = {0};
	CHECK_ERR(ioctl(rw, RESERVED, junk), EINVAL);
	CHECK_ERR(ioctl(rw, 0xc0047063UL, junk), ENOTTY);
	close(rw);
	close(ro);
}

static void case_reinit_and_cached(void)
{
	int fd = open("/dev/pci", O_RDWR);
	T_REQUIRE(fd >= 0);
	struct u_pcisel ide = {0, 1, 1}, host = {0, 0, 0}, absent = {0, 20, 0}; // as above
	// Decoding on: nothing to do.
	CHECK_OK(ioctl(fd, REINIT, &ide));
	CHECK_ERR(ioctl(fd, REINIT, &absent), ENODEV);
	// What the caller leaves in the record does not survive: a BAR
	// without a resource reads 0.
	struct u_cached ci;
	memset(&ci, 0xff, sizeof(ci));
	ci.sel = ide;
	CHECK_OK(ioctl(fd, GETCACHED, &ci));
	CHECK_EQ(ci.nbars, 6);
	// The legacy channels, then the bus-master block as its BAR says.
	CHECK_EQ(ci.bar[0], 0x1f0);
	CHECK_EQ(ci.bar[1], 0x3f6);
	CHECK_EQ(ci.bar[2], 0x170);
	CHECK_EQ(ci.bar[3], 0x376);
	CHECK_EQ(ci.bar[4], regread(fd, ide, 0x20, 4) & ~3u);
	CHECK_EQ(ci.bar[5], 0);
	memset(&ci, 0, sizeof(ci));
	ci.sel = host;
	CHECK_OK(ioctl(fd, GETCACHED, &ci));
	CHECK_EQ(ci.intline, 255);
	ci.sel = absent;
	CHECK_ERR(ioctl(fd, GETCACHED, &ci), ENODEV);
	close(fd);
}

// Every assigned BAR of every function, as its register holds it, is the
// start the kernel reports (memory BARs included: the NICs' CSR blocks).
static void case_cached_matches_the_registers(void)
{
	int fd = open("/dev/pci", O_RDWR);
	T_REQUIRE(fd >= 0);
	struct u_conf c[MAXF];
	int n = all(fd, c);
	CHECK(n > 0);
	int memory = 0;
	for (int i = 0; i < n; i++) {
		if (c[i].hdr != 0)
			continue;
		// A function behind a CardBus socket that is powered down
		// answers all ones: nothing to compare there.
		int unpowered = 0;
		if (regread(fd, c[i].sel, 0, 4) == 0xffffffffu)
			for (int k = 0; k < n; k++)
				unpowered |= c[k].class == 6 && c[k].subclass == 7 &&
					     (int)regread(fd, c[k].sel, 0x19, 1) == c[i].sel.bus;
		if (unpowered)
			continue;
		struct u_cached ci;
		memset(&ci, 0, sizeof(ci));
		ci.sel = c[i].sel;
		CHECK_OK(ioctl(fd, GETCACHED, &ci));
		CHECK_EQ(ci.nbars, 6);
		for (int b = 0; b < 6; b++) {
			uint32_t v = regread(fd, c[i].sel, 0x10 + 4 * b, 4);
			uint32_t base = (v & 1) ? v & ~3u : v & ~0xfu;
			if (base == 0)
				continue;
			if ((v & 1) == 0)
				memory++;
			CHECKF(ci.bar[b] == base, "%d:%d:%d bar %d: %#x, register %#x",
			       c[i].sel.bus, c[i].sel.slot, c[i].sel.func, b,
			       ci.bar[b], v);
			// A 64-bit BAR's upper half is no BAR of its own.
			if ((v & 7) == 4)
				b++;
		}
	}
	CHECK(memory > 0);
	close(fd);
}

static void case_sysctl_nodes(void)
{
	static const struct {
		const char *name;
		int value;
	} rows[] = {{"hw.pci.enable_io_modes", 1},
		    {"hw.pci.do_power_nodriver", 0},
		    {"hw.pci.do_power_resume", 1},
		    {"hw.pci.enable_msi", 1}};
	for (int i = 0; i < T_COUNT(rows); i++) {
		int v = -1;
		size_t len = sizeof(v);
		CHECKF(sysctlbyname(rows[i].name, &v, &len, 0, 0) == 0 &&
			   v == rows[i].value,
		       "%s = %d", rows[i].name, v);
	}
}

// Last case of the boot: the security level cannot be lowered again.
// Level 1 still lets a writer open the node; level 2 does not.
static void case_securelevel(void)
{
	int one = 1, two = 2;
	T_REQUIRE(sysctlbyname("kern.securelevel", 0, 0, &one, sizeof(one)) == 0);
	int rw = open("/dev/pci", O_RDWR);
	CHECK(rw >= 0);
	if (rw >= 0)
		CHECK_OK(close(rw));
	T_REQUIRE(sysctlbyname("kern.securelevel", 0, 0, &two, sizeof(two)) == 0);
	CHECK_ERR(open("/dev/pci", O_RDWR), EPERM);
	CHECK_ERR(open("/dev/pci", O_WRONLY), EPERM);
	int fd = open("/dev/pci", O_RDONLY);
	CHECK(fd >= 0);
	struct u_conf c[MAXF];
	CHECK(all(fd, c) >= 4);
	close(fd);
}

static const struct t_case cases[] = {
    {"list_all", case_list_all},
    {"list_in_pieces", case_list_in_pieces},
    {"patterns", case_patterns},
    {"bad_list_requests", case_bad_list_requests},
    {"registers", case_registers},
    {"reinit_and_cached", case_reinit_and_cached},
    {"cached_matches_the_registers", case_cached_matches_the_registers},
    {"sysctl_nodes", case_sysctl_nodes},
    {"securelevel", case_securelevel},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
