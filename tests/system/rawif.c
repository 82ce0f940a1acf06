// The "rawif" socket domain (family 41) from user space: only the
// superuser may open one; sends name their unit in control data, whose
// malformed, short and unknown elements are refused; a good send leaves
// fxp0 (seen by a capture device, and on the wire under bpf_sys_wire.py).

#include <fcntl.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

#define AF_RAWIF 41
#define SOCK_RAW 3
#define BIOCSETIF 0x804c426cUL
#define BIOCIMMEDIATE 0x80044270UL
#define BIOCSRTIMEOUT 0x8008426dUL

int tcp_rtcfg(const char *script);

struct sin {
	uint8_t len, family;
	uint16_t port;
	uint8_t addr[4];
	uint8_t zero[8];
};

static void configure(void)
{
	tcp_rtcfg("change device fxp0 flags 0\n"
		  "add unit fxp0 0\n"
		  "add family fxp0 0 inet\n"
		  "add address fxp0 0 inet 192.0.2.2/24\n");
}

// A capture descriptor on fxp0 that sees what the guest sends.
static int capture(void)
{
	int fd = open("/dev/bpf3", O_RDWR);
	T_REQUIRE(fd >= 0);
	struct {
		char name[60];
		uint8_t data[16];
	} r;
	memset(&r, 0, sizeof r);
	strcpy(r.name, "fxp0");
	int ok = -1;
	for (int i = 0; i < 50 && ok != 0; i++) {
		ok = ioctl(fd, BIOCSETIF, &r);
		if (ok != 0) {
			struct timespec ts = {0, 100000000};
			nanosleep(&ts, NULL);
		}
	}
	CHECK_EQ(ok, 0);
	uint32_t one = 1;
	CHECK_OK(ioctl(fd, BIOCIMMEDIATE, &one));
	struct { int32_t sec, usec; } tv = {1, 0};
	CHECK_OK(ioctl(fd, BIOCSRTIMEOUT, &tv));
	return fd;
}

// Calls fn on each captured frame (behind its extension header) with the
// unit index the header carries, for up to five seconds, until it says
// stop.
static void frames(int fd, bool (*fn)(const uint8_t *f, uint32_t n, uint32_t ifl, void *), void *arg)
{
	static uint8_t buf[4096];
	struct timeval start, now;
	gettimeofday(&start, NULL);
	for (;;) {
		gettimeofday(&now, NULL);
		if (now.tv_sec - start.tv_sec > 5)
			return;
		int n = (int)read(fd, buf, sizeof buf);
		for (int off = 0; n > 0 && off + 18 <= n;) {
			const uint8_t *h = buf + off;
			uint32_t cap, hl = (uint32_t)(h[16] | h[17] << 8);
			memcpy(&cap, h + 8, 4);
			const uint8_t *x = h + hl;
			uint32_t ilen = (uint32_t)(x[4] << 8 | x[5]), ifl = 0;
			for (uint32_t i = 0; i + 2 <= ilen; i += 2u + x[7 + i])
				if (x[6 + i] == 4)
					memcpy(&ifl, x + 8 + i, 4);
			if (fn(x + 6 + ilen, cap - 6 - ilen, ifl, arg))
				return;
			off += (int)((hl + cap + 7) & ~7u);
		}
	}
}

static bool any_ifl(const uint8_t *f, uint32_t n, uint32_t ifl, void *arg)
{
	(void)f;
	(void)n;
	*(uint32_t *)arg = ifl;
	return ifl != 0;
}

// fxp0.0's unit index, as the capture header of the guest's own ARP
// request names it.
static uint32_t unit_index(int fd)
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	struct sin to = {16, AF_INET, 0x3a30, {192, 0, 2, 78}, {0}};
	sendto(s, "x", 1, 0, (const struct sockaddr *)&to, sizeof to);
	close(s);
	uint32_t ifl = 0;
	frames(fd, any_ifl, &ifl);
	return ifl;
}

static void case_privilege(void)
{
	int s = socket(AF_RAWIF, SOCK_RAW, 5);
	CHECKF(s >= 0, "root's rawif socket: errno %d", errno);
	close(s);
	pid_t p = fork();
	if (p == 0) {
		if (setuid(65534) != 0)
			_exit(2);
		int t = socket(AF_RAWIF, SOCK_RAW, 5);
		_exit(t < 0 && errno == EPERM ? 0 : 1);
	}
	int st = -1;
	CHECK_EQ(waitpid(p, &st, 0), p);
	CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "an ordinary user's rawif socket: status %d",
	       st);
}

struct ctl {
	uint8_t b[128];
	uint32_t n;
};

static void element(struct ctl *c, uint32_t len, uint32_t type, const void *data, uint32_t dlen)
{
	uint32_t hdr[3] = {len, 0, type};
	memset(c->b + c->n, 0, (len + 3) & ~3u);
	memcpy(c->b + c->n, hdr, 12);
	memcpy(c->b + c->n + 12, data, dlen);
	c->n += (len + 3) & ~3u;
}

static void l2item(struct ctl *c, uint16_t kind, uint16_t ilen, uint32_t value)
{
	uint8_t d[8];
	memcpy(d, &kind, 2);
	memcpy(d + 2, &ilen, 2);
	memcpy(d + 4, &value, 4);
	element(c, 16u + ilen, 25, d, 4u + (ilen < 4 ? ilen : 4));
}

static const uint8_t rawif_frame[60] = {
    0x02, 0x00, 0x00, 0x00, 0xe6, 0x01, 0x52, 0x54, 0x00, 0x12, 0xe6, 0x02, 0x88, 0xb5,
    'r', 'a', 'w', 'i', 'f', ' ', 'f', 'r', 'a', 'm', 'e', ' ', 'o', 'u', 't'};

static int send_with(int s, const struct ctl *c)
{
	struct iovec iov = {(void *)rawif_frame, sizeof rawif_frame};
	// Unconnected: the socket layer wants some destination; the unit in
	// the control data is where the frame goes.
	struct sockaddr to = {2, AF_RAWIF, {0}};
	struct msghdr mh = {&to, 2, &iov, 1, c->n ? (void *)c->b : NULL, c->n, 0};
	return sendmsg(s, &mh, 0) == (ssize_t)sizeof rawif_frame ? 0 : errno;
}

static bool our_frame(const uint8_t *f, uint32_t n, uint32_t ifl, void *arg)
{
	(void)ifl;
	if (n >= 29 && f[12] == 0x88 && f[13] == 0xb5 && memcmp(f + 14, "rawif frame out", 15) == 0)
		*(int *)arg = 1;
	return *(int *)arg;
}

static void case_send(void)
{
	configure();
	int fd = capture();
	uint32_t ifl = unit_index(fd);
	T_REQUIRE(ifl != 0);
	int s = socket(AF_RAWIF, SOCK_RAW, 5);
	T_REQUIRE(s >= 0);
	uint32_t idx[2] = {ifl, 0}, bogus[2] = {0xfffff, 0};
	uint16_t bd = 7;
	struct ctl c;
	// Without an interface element there is nowhere to send: 50.
	c.n = 0;
	CHECK_EQ(send_with(s, &c), ENETDOWN);
	element(&c, 14, 23, &bd, 2);
	CHECK_EQ(send_with(s, &c), ENETDOWN);
	// An element of 8 bytes is malformed (40 inside, 50 returned).
	c.n = 0;
	element(&c, 20, 20, idx, 8);
	uint32_t eight[3] = {8, 0, 20};
	memcpy(c.b + c.n, eight, 12);
	c.n += 12;
	CHECK_EQ(send_with(s, &c), ENETDOWN);
	// No such unit.
	c.n = 0;
	element(&c, 20, 20, bogus, 8);
	CHECK_EQ(send_with(s, &c), ENETDOWN);
	// A next-hop item shorter than its four bytes, and an unknown kind.
	c.n = 0;
	element(&c, 20, 20, idx, 8);
	l2item(&c, 2, 2, 0x1234);
	CHECK_EQ(send_with(s, &c), EINVAL);
	c.n = 0;
	element(&c, 20, 20, idx, 8);
	l2item(&c, 7, 0, 0);
	l2item(&c, 1, 0, 0);
	CHECK_EQ(send_with(s, &c), EINVAL);
	// A good one: the unit, a next-hop item and a bypass item, and an
	// element of another level that is skipped.
	c.n = 0;
	element(&c, 20, 20, idx, 8);
	l2item(&c, 2, 4, 0x1234);
	l2item(&c, 1, 0, 0);
	uint32_t other[4] = {16, 5, 99, 0};
	memcpy(c.b + c.n, other, 16);
	c.n += 16;
	CHECK_EQ(send_with(s, &c), 0);
	int seen = 0;
	frames(fd, our_frame, &seen);
	CHECK(seen);
	printf("rawif: sent\n");
	close(s);
	close(fd);
}

static const struct t_case cases[] = {
    {"privilege", case_privilege},
    {"send", case_send},
};

int main(int argc, char **argv) { return t_main(argc, argv, cases, T_COUNT(cases)); }
