// The BCM5700 driver from user space, on the chip model module
// (tests/system/modules/bcmmodel.cc), which stands the controller at PCI
// slot 23 with a scripted station (198.51.100.2) on its wire: bcm0 at
// index 7, configured by rtcfg and pinging the station; the short ARP
// request padded to 60 bytes on the wire; an error descriptor dropping one
// reply only; the watchdog resetting a chip that stopped sending; the
// "bcm" node's windows, write access, diagnostic trains and reset.

#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <unistd.h>

#include "t.h"

int kldload(const char *file);
int tcp_rtcfg(const char *script);

#define SO_RCVTIMEO_OPT 0x1006

struct rw {
	uint32_t reg, value;
};
struct send_req {
	uint32_t sendbuf, recvbuf, count;
};
// Group 'z' commands, typed from their records.
#define CMD(dir, num, len) ((dir) | ((uint32_t)(len) << 16) | ('z' << 8) | (num))
#define IN 0x80000000u
#define INOUT 0xc0000000u
#define NONE 0x20000000u
#define NICDIAG_CFG_READ CMD(INOUT, 1, 8)
#define NICDIAG_CFG_WRITE CMD(IN, 2, 8)
#define NICDIAG_REG_READ CMD(INOUT, 3, 8)
#define NICDIAG_REG_WRITE CMD(IN, 4, 8)
#define NICDIAG_MEM_READ CMD(INOUT, 5, 8)
#define NICDIAG_MEM_WRITE CMD(IN, 6, 8)
#define NICDIAG_LOOPBACK_MODE CMD(IN, 7, 4)
#define NICDIAG_LOOPBACK_SEND CMD(IN, 8, 12)
#define NICDIAG_RESET CMD(NONE, 9, 0)
#define NICDIAG_EXTERNAL_MODE CMD(IN, 10, 4)
#define NICDIAG_EXTERNAL_SEND CMD(IN, 11, 12)

struct sin {
	uint8_t len, family;
	uint16_t port;
	uint8_t addr[4];
	uint8_t zero[8];
};

struct last_frame {
	uint32_t len;
	uint8_t bytes[128];
};

static void model_loaded(void)
{
	static int done;
	if (done)
		return;
	int r = kldload("/boot/modules/bcmmodel.ko");
	if (r < 0 && errno != EEXIST)
		t_fail(__FILE__, __LINE__, "kldload: %s", strerror(errno));
	done = 1;
}

static int knob(const char *name)
{
	int v = -1;
	size_t len = sizeof v;
	char full[64] = "debug.bcmmodel.";
	strcat(full, name);
	CHECK_OK(sysctlbyname(full, &v, &len, NULL, 0));
	return v;
}

static void set_knob(const char *name, int v)
{
	char full[64] = "debug.bcmmodel.";
	strcat(full, name);
	CHECK_OK(sysctlbyname(full, NULL, NULL, &v, sizeof v));
}

// Cases run as processes of their own: the first configures bcm0, the
// others find it configured (the pings show it either way).
static void configured(void)
{
	model_loaded();
	int up = 0;
	size_t len = sizeof up;
	if (sysctlbyname("debug.bcmmodel.frames_in", &up, &len, NULL, 0) == 0 && up > 0)
		return;
	CHECK_EQ(tcp_rtcfg("change device bcm0 flags 0\n"
			   "add unit bcm0 0\n"
			   "add family bcm0 0 inet\n"
			   "add address bcm0 0 inet 198.51.100.1/24\n"),
		 0);
}

static uint16_t cksum(const uint8_t *p, int n)
{
	uint32_t s = 0;
	for (int i = 0; i + 1 < n; i += 2)
		s += (uint32_t)(p[i] << 8 | p[i + 1]);
	if (n & 1)
		s += (uint32_t)p[n - 1] << 8;
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (uint16_t)~s;
}

// One echo request to the station; 1 when its reply came within the
// socket's time-out.
static int ping(int seq, int wait_s)
{
	int s = socket(AF_INET, SOCK_RAW, 1);
	if (s < 0)
		return -1;
	struct timeval tv = {wait_s, 0};
	setsockopt(s, SOL_SOCKET, SO_RCVTIMEO_OPT, &tv, sizeof tv);
	uint8_t req[40] = {8, 0, 0, 0, 0x12, 0x34, (uint8_t)(seq >> 8), (uint8_t)seq};
	for (int i = 8; i < (int)sizeof req; i++)
		req[i] = (uint8_t)(i + seq);
	uint16_t c = cksum(req, sizeof req);
	req[2] = (uint8_t)(c >> 8);
	req[3] = (uint8_t)c;
	struct sin to = {16, AF_INET, 0, {198, 51, 100, 2}, {0}};
	int got = 0;
	if (sendto(s, req, sizeof req, 0, (const struct sockaddr *)&to, sizeof to) == sizeof req) {
		uint8_t buf[256];
		for (int tries = 0; tries < 8 && !got; tries++) {
			ssize_t n = recv(s, buf, sizeof buf, 0);
			if (n < 0)
				break;
			int hl = (buf[0] & 0xf) * 4;
			got = n >= hl + 8 && buf[hl] == 0 && buf[hl + 4] == 0x12 &&
			      buf[hl + 6] == (uint8_t)(seq >> 8) && buf[hl + 7] == (uint8_t)seq &&
			      memcmp(buf + 12, to.addr, 4) == 0;
		}
	}
	close(s);
	return got;
}

static int node(int flags)
{
	model_loaded();
	int fd = open("/dev/bcm", flags);
	CHECKF(fd >= 0, "open /dev/bcm: %s", strerror(errno));
	return fd;
}

// bcm0 is an interface at index 7; the station answers through it.
static void case_ping(void)
{
	configured();
	CHECK_EQ(ping(1, 5), 1);
	CHECK_EQ(ping(2, 5), 1);
	CHECK(knob("frames_in") >= 3);   // ARP reply and two echo replies
	CHECK(knob("irqs") >= 3);
}

// The ARP request (42 bytes) left as 60, the added bytes zero.
static void case_short_frame_padded(void)
{
	configured();
	CHECK_EQ(ping(3, 5), 1);
	struct last_frame f;
	size_t len = sizeof f;
	CHECK_OK(sysctlbyname("debug.bcmmodel.arp", &f, &len, NULL, 0));
	CHECK_EQ(f.len, 60u);
	CHECK(f.bytes[12] == 0x08 && f.bytes[13] == 0x06);
	for (int i = 42; i < 60; i++)
		CHECKF(f.bytes[i] == 0, "byte %d is %#x", i, f.bytes[i]);
}

// A return descriptor with its error flag set delivers nothing; the next
// reply (into the reposted buffer) arrives.
static void case_error_descriptor(void)
{
	configured();
	CHECK_EQ(ping(4, 5), 1);
	set_knob("rx_error", 1);
	CHECK_EQ(ping(5, 1), 0);
	CHECK_EQ(knob("rx_error"), 0);
	CHECK_EQ(ping(6, 5), 1);
}

// A chip that takes nothing from the send ring is reset by the watchdog;
// traffic flows afterwards.
static void case_watchdog_recovery(void)
{
	configured();
	struct timespec pause = {0, 100000000L};
	int resets = knob("core_resets");
	set_knob("tx_stall", 1);
	CHECK_EQ(ping(7, 1), 0);
	for (int i = 0; i < 120 && knob("core_resets") == resets; i++)
		nanosleep(&pause, NULL);
	set_knob("tx_stall", 0);
	CHECK(knob("core_resets") > resets);
	CHECK_EQ(ping(8, 5), 1);
}

struct win_row {
	unsigned long cmd;
	uint32_t addr;
	int err;
};

// The windows: configuration below 256, registers 0x400-0x7fff, NIC
// memory without the 0x1000 page; writes need a descriptor open for writing.
static void case_windows(void)
{
	static const struct win_row rows[] = {
		{NICDIAG_CFG_READ, 0x00, 0},        {NICDIAG_CFG_READ, 0x100, EINVAL},
		{NICDIAG_CFG_READ, 0x02, EINVAL},   {NICDIAG_REG_READ, 0x3fc, EINVAL},
		{NICDIAG_REG_READ, 0x400, 0},       {NICDIAG_REG_READ, 0x7ffc, 0},
		{NICDIAG_REG_READ, 0x8000, EINVAL}, {NICDIAG_MEM_READ, 0x0ffc, 0},
		{NICDIAG_MEM_READ, 0x1000, EINVAL}, {NICDIAG_MEM_READ, 0x1ffc, EINVAL},
		{NICDIAG_MEM_READ, 0x2000, 0},      {NICDIAG_MEM_READ, 0x10000, 0},
		{NICDIAG_MEM_READ, 0x420000, EINVAL},
	};
	int fd = node(O_RDONLY);
	struct stat sb;
	CHECK_OK(stat("/dev/bcm", &sb));
	CHECKF(S_ISCHR(sb.st_mode) && (sb.st_mode & 07777) == 0640 && sb.st_uid == 0 &&
		       sb.st_gid == 0,
	       "mode %#o owner %d:%d", sb.st_mode, sb.st_uid, sb.st_gid);
	for (int i = 0; i < T_COUNT(rows); i++) {
		struct rw r = {rows[i].addr, 0};
		int e = ioctl(fd, rows[i].cmd, &r) == 0 ? 0 : errno;
		CHECKF(e == rows[i].err, "row %d (%#x): %d, not %d", i, rows[i].addr, e, rows[i].err);
	}
	struct rw id = {0, 0};
	CHECK_OK(ioctl(fd, NICDIAG_CFG_READ, &id));
	CHECK_EQ(id.value, 0x164414e4u);
	struct rw w = {0x2000, 0xa5a55a5a};
	CHECK_ERR(ioctl(fd, NICDIAG_MEM_WRITE, &w), EPERM);
	CHECK_ERR(ioctl(fd, NICDIAG_REG_WRITE, &w), EPERM);
	CHECK_ERR(ioctl(fd, NICDIAG_RESET), EPERM);
	close(fd);
	fd = node(O_RDWR);
	CHECK_OK(ioctl(fd, NICDIAG_MEM_WRITE, &w));
	struct rw back = {0x2000, 0};
	CHECK_OK(ioctl(fd, NICDIAG_MEM_READ, &back));
	CHECK_EQ(back.value, 0xa5a55a5au);
	CHECK_ERR(ioctl(fd, CMD(NONE, 13, 0)), EOPNOTSUPP);
	close(fd);
}

// Diagnostic trains: internal loopback and the station sending them back.
static void case_diag_trains(void)
{
	configured();
	int fd = node(O_RDWR);
	static uint8_t out[3100], in[3100];
	for (int i = 0; i < (int)sizeof out; i++)
		out[i] = (uint8_t)(i * 13 + 1);
	unsigned long modes[2] = {NICDIAG_LOOPBACK_MODE, NICDIAG_EXTERNAL_MODE};
	unsigned long sends[2] = {NICDIAG_LOOPBACK_SEND, NICDIAG_EXTERNAL_SEND};
	for (int k = 0; k < 2; k++) {
		uint32_t on = 1;
		CHECK_OK(ioctl(fd, modes[k], &on));
		CHECK_ERR(ioctl(fd, NICDIAG_RESET), EBUSY);
		uint32_t other = 1;
		CHECK_ERR(ioctl(fd, modes[1 - k], &other), EBUSY);
		memset(in, 0, sizeof in);
		struct send_req r = {(uint32_t)(uintptr_t)out, (uint32_t)(uintptr_t)in, sizeof out};
		CHECKF(ioctl(fd, sends[k], &r) == 0, "mode %d send: %s", k + 1, strerror(errno));
		CHECKF(memcmp(in, out, sizeof out) == 0, "mode %d train differs", k + 1);
		on = 0;
		CHECK_OK(ioctl(fd, modes[k], &on));
	}
	close(fd);
	CHECK_EQ(ping(9, 5), 1);
}

// Configuration refusals, and a reset that fails on a 32-bit bus: the node
// answers ENXIO until an enable resets the chip again.
static void case_refusals_and_reset(void)
{
	configured();
	CHECK(tcp_rtcfg("change device bcm0 flags 0x100\n") != 0);
	int fd = node(O_RDWR);
	int resets = knob("core_resets");
	CHECK_OK(ioctl(fd, NICDIAG_RESET));
	CHECK_EQ(knob("core_resets"), resets + 1);
	set_knob("bus_state", 0x18);
	CHECK_ERR(ioctl(fd, NICDIAG_RESET), ENXIO);
	struct rw r = {0x400, 0};
	CHECK_ERR(ioctl(fd, NICDIAG_REG_READ, &r), ENXIO);
	set_knob("bus_state", 0x8);
	CHECK_EQ(tcp_rtcfg("change device bcm0 flags 2\n"), 0);
	CHECK_EQ(tcp_rtcfg("change device bcm0 flags 0\n"), 0);
	CHECK_OK(ioctl(fd, NICDIAG_REG_READ, &r));
	close(fd);
	CHECK_EQ(ping(10, 5), 1);
}

#define SIOCGIFCONF 0xc0086924UL

struct ifc {
	int32_t len;
	void *buf;
};

// The interface list names bcm0 with its link address, the one the reset
// read from the chip's register 0.
static void case_interface(void)
{
	configured();
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	T_REQUIRE(s >= 0);
	static uint8_t buf[8192];
	struct ifc c = {sizeof buf, buf};
	CHECK_OK(ioctl(s, SIOCGIFCONF, &c));
	close(s);
	int found = 0;
	for (int off = 0; off + 60 + 16 <= c.len;) {
		const char *name = (const char *)buf + off;
		const uint8_t *a = buf + off + 60;
		int alen = a[0] < 16 ? 16 : a[0];
		if (strcmp(name, "bcm0") == 0 && a[1] == 18) {
			found++;
			CHECK_EQ(a[8], 6);    // Ethernet
			CHECK_EQ(a[10], 6);
			CHECK(memcmp(a + 12, "\x00\x10\x18\x57\x00\x01", 6) == 0);
		}
		off += 60 + alen;
	}
	CHECK_EQ(found, 1);
}

static const struct t_case cases[] = {
	{"ping", case_ping},
	{"interface", case_interface},
	{"short_frame_padded", case_short_frame_padded},
	{"error_descriptor", case_error_descriptor},
	{"watchdog_recovery", case_watchdog_recovery},
	{"windows", case_windows},
	{"diag_trains", case_diag_trains},
	{"refusals_and_reset", case_refusals_and_reset},
};

int main(int argc, char **argv) { return t_main(argc, argv, cases, T_COUNT(cases)); }
