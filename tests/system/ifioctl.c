// The interface ioctls on plain sockets, as a program lists and inspects
// interfaces: both list forms with short, exact and roomy buffers, flags of
// lo0 and fxp0, an address read of fxp0.0 through UDP, and the refusals.

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "t.h"

#define OSIOCGIFCONF 0xc0086914UL
#define SIOCGIFCONF 0xc0086924UL
#define SIOCGIFFLAGS 0xc04c6911UL
#define SIOCGIFADDR 0xc04c690dUL
#define SIOCGIFNETMASK 0xc04c6915UL
#define SIOCSIFADDR 0x804c690cUL
#define SIOCSIFFLAGS 0x804c6910UL

int tcp_rtcfg(const char *script);

struct ifr {
	char name[60];
	union {
		uint8_t addr[16];
		int16_t flags;
	} u;
};

struct ifc {
	int32_t len;
	void *buf;
};

static void configure(void)
{
	tcp_rtcfg("change device fxp0 flags 0\n"
		  "add unit fxp0 0\n"
		  "add family fxp0 0 inet\n"
		  "add address fxp0 0 inet 192.0.2.2/24\n");
}

static int udp(void)
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	T_REQUIRE(s >= 0);
	return s;
}

// Walks a list: each record is the 60-byte name and an address whose
// length byte (or 16 in the old form) gives its size, at least 16.
struct seen {
	int records, fxp0_link, fxp0_inet, lo0;
	int link_len;
};

static int list(int s, unsigned long cmd, uint8_t *buf, int32_t size, struct seen *out)
{
	struct ifc c = {size, buf};
	memset(buf, 0xee, (size_t)size + 64);
	if (ioctl(s, cmd, &c) != 0)
		return -1;
	memset(out, 0, sizeof *out);
	int off = 0;
	while (off < c.len) {
		const char *name = (const char *)buf + off;
		const uint8_t *a = buf + off + 60;
		int alen = a[0];
		if (cmd == OSIOCGIFCONF) {
			// The old form: a 16-bit family where the length was.
			uint16_t fam;
			memcpy(&fam, a, 2);
			alen = fam == 18 ? 18 : 16;
		}
		if (alen < 16)
			alen = 16;
		out->records++;
		if (strcmp(name, "fxp0") == 0 && (cmd == OSIOCGIFCONF ? 1 : a[1] == 18)) {
			out->fxp0_link++;
			out->link_len = alen;
		}
		if (strcmp(name, "fxp0.0") == 0 && a[4] == 192 && a[5] == 0 && a[6] == 2 && a[7] == 2)
			out->fxp0_inet++;
		if (strncmp(name, "lo0", 3) == 0)
			out->lo0++;
		if (strcmp(name, ".local.") == 0)
			out->records = -1000;
		off += 60 + alen;
	}
	// Nothing past the length the kernel reported.
	CHECK_EQ(buf[c.len], 0xee);
	CHECK(c.len <= size);
	return c.len;
}

static void case_list(void)
{
	configure();
	int s = udp();
	static uint8_t buf[8192 + 64];
	struct seen all;
	int n = list(s, SIOCGIFCONF, buf, 8192, &all);
	CHECK(n > 0);
	CHECK(all.records > 1);
	CHECK_EQ(all.fxp0_link, 1);
	CHECK_EQ(all.link_len, 18);          // an Ethernet link address: 78-byte record
	CHECK_EQ(all.fxp0_inet, 1);
	CHECK(all.lo0 >= 1);
	// Exactly 76 bytes: more than 76 must remain, so nothing.
	struct seen one;
	CHECK_EQ(list(s, SIOCGIFCONF, buf, 76, &one), 0);
	// 77: the first record alone, when it fits.
	int first = list(s, SIOCGIFCONF, buf, 77, &one);
	CHECK(first == 0 || first == 76);
	CHECK(one.records <= 1);
	// The old form lists the same records.
	struct seen old;
	CHECK_EQ(list(s, OSIOCGIFCONF, buf, 8192, &old), n);
	CHECK_EQ(old.records, all.records);
	CHECK_EQ(old.fxp0_inet, 1);
	close(s);
}

static void case_flags(void)
{
	configure();
	int s = udp();
	struct ifr r;
	memset(&r, 0, sizeof r);
	strcpy(r.name, "fxp0.0");
	CHECK_OK(ioctl(s, SIOCGIFFLAGS, &r));
	int16_t unit0 = r.u.flags;
	CHECK(unit0 & 0x2);                  // broadcast
	CHECK(!(unit0 & 0x8));
	CHECK(unit0 & 0x40);                 // running
	memset(&r, 0, sizeof r);
	strcpy(r.name, "fxp0");              // no unit part: the first unit
	CHECK_OK(ioctl(s, SIOCGIFFLAGS, &r));
	CHECK_EQ(r.u.flags, unit0);
	memset(&r, 0, sizeof r);
	strcpy(r.name, "lo0");
	CHECK_OK(ioctl(s, SIOCGIFFLAGS, &r));
	CHECK(r.u.flags & 0x8);              // loopback
	CHECK(!(r.u.flags & 0x2));
	memset(&r, 0, sizeof r);
	strcpy(r.name, "nosuch9");
	CHECK_ERR(ioctl(s, SIOCGIFFLAGS, &r), ENXIO);
	// A unit that does not exist, and a device without units: never up.
	const char *unitless[] = {"fxp0.77", "fxp1"};
	for (int i = 0; i < 2; i++) {
		memset(&r, 0, sizeof r);
		strcpy(r.name, unitless[i]);
		r.u.flags = 0x1;
		CHECK_OK(ioctl(s, SIOCGIFFLAGS, &r));
		CHECK(!(r.u.flags & 0x1));
		CHECK(r.u.flags & 0x2);
	}
	close(s);
}

static void case_addresses(void)
{
	configure();
	int s = udp();
	struct ifr r;
	memset(&r, 0, sizeof r);
	strcpy(r.name, "fxp0.0");
	CHECK_OK(ioctl(s, SIOCGIFADDR, &r));
	CHECK_EQ(r.u.addr[1], AF_INET);
	CHECK(r.u.addr[4] == 192 && r.u.addr[5] == 0 && r.u.addr[6] == 2 && r.u.addr[7] == 2);
	CHECK_OK(ioctl(s, SIOCGIFNETMASK, &r));
	CHECK(r.u.addr[4] == 255 && r.u.addr[5] == 255 && r.u.addr[6] == 255 && r.u.addr[7] == 0);
	strcpy(r.name, "fxp0.77");
	CHECK_ERR(ioctl(s, SIOCGIFADDR, &r), ENXIO);
	// Nothing changes through this path.
	strcpy(r.name, "fxp0.0");
	CHECK_ERR(ioctl(s, SIOCSIFADDR, &r), EOPNOTSUPP);
	CHECK_ERR(ioctl(s, SIOCSIFFLAGS, &r), EOPNOTSUPP);
	close(s);
	// A local socket's protocol answers no address requests.
	int l = socket(AF_UNIX, SOCK_STREAM, 0);
	T_REQUIRE(l >= 0);
	CHECK_ERR(ioctl(l, SIOCGIFADDR, &r), EOPNOTSUPP);
	CHECK_OK(ioctl(l, SIOCGIFFLAGS, &r));
	close(l);
}

static const struct t_case cases[] = {
    {"list", case_list},
    {"flags", case_flags},
    {"addresses", case_addresses},
};

int main(int argc, char **argv) { return t_main(argc, argv, cases, T_COUNT(cases)); }
