// Capture devices on fxp0 (192.0.2.2). "device": the clone node, one
// descriptor per node, the requests and their refusals, net.bpf.stats,
// poll and kqueue over the guest's own ARP request. "requests": the flag,
// owner, link-type, promiscuous and write-filter requests, and what a
// locked descriptor still may do. "loopback": lo0 and lo0.0 listeners
// over looped-back datagrams. "wire" (only under
// tests/system/bpf_sys_wire.py, /etc/bpfcap.peer): Linux pings and sends
// UDP; the capture is written as a pcap file, printed in hex for the host
// to decode with tshark and compare with QEMU's dump; a frame injected
// with write() reaches Linux.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/event.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <unistd.h>

#include "t.h"

#define IOC(dir, n, len) ((unsigned long)(dir) | ((unsigned long)(len) << 16) | ('B' << 8) | (n))
#define OUT 0x40000000u
#define IN 0x80000000u
#define VOID 0x20000000u
#define BIOCGBLEN IOC(OUT, 102, 4)
#define BIOCSBLEN IOC(IN | OUT, 102, 4)
#define BIOCSETF IOC(IN, 103, 8)
#define BIOCFLUSH IOC(VOID, 104, 0)
#define BIOCGDLT IOC(OUT, 106, 4)
#define BIOCGETIF IOC(OUT, 107, 76)
#define BIOCSETIF IOC(IN, 108, 76)
#define BIOCSRTIMEOUT IOC(IN, 109, 8)
#define BIOCGRTIMEOUT IOC(OUT, 110, 8)
#define BIOCGSTATS IOC(OUT, 111, 8)
#define BIOCIMMEDIATE IOC(IN, 112, 4)
#define BIOCVERSION IOC(OUT, 113, 4)
#define BIOCPROMISC IOC(VOID, 105, 0)
#define BIOCGRSIG IOC(OUT, 114, 4)
#define BIOCSRSIG IOC(IN, 115, 4)
#define BIOCGHDRCMPLT IOC(OUT, 116, 4)
#define BIOCSHDRCMPLT IOC(IN, 117, 4)
#define BIOCGSEESENT IOC(OUT, 118, 4)
#define BIOCSSEESENT IOC(IN, 119, 4)
#define BIOCSDLT IOC(IN, 120, 4)
#define BIOCGDLTLIST IOC(IN | OUT, 121, 8)
#define BIOCLOCK IOC(VOID, 122, 0)
#define BIOCSETWF IOC(IN, 123, 8)
#define FIOSETOWN 0x8004667cUL
#define FIOGETOWN 0x4004667bUL
#define FIONREAD 0x4004667fUL
#define SIOCGIFADDR_BPF 0xc04c6921UL

struct ifreq76 {
	char name[60];
	uint8_t data[16];
};
struct insn {
	uint16_t code;
	uint8_t jt, jf;
	uint32_t k;
};
struct prog {
	uint32_t len;
	struct insn *insns;
};
struct sin {
	uint8_t len, family;
	uint16_t port;
	uint8_t addr[4];
	uint8_t zero[8];
};

int tcp_rtcfg(const char *script);

static bool have_peer(void)
{
	struct stat sb;
	if (stat("/etc/bpfcap.peer", &sb) == 0)
		return true;
	printf("bpfcap: no wire peer, wire case not checked\n");
	return false;
}

static void configure(void)
{
	tcp_rtcfg("change device fxp0 flags 0\n"
		  "add unit fxp0 0\n"
		  "add family fxp0 0 inet\n"
		  "add address fxp0 0 inet 192.0.2.2/24\n");
}

// Binds fd; the device may still be coming up (50) after configure().
static int bind_if(int fd, const char *ifname)
{
	struct ifreq76 r;
	memset(&r, 0, sizeof r);
	strcpy(r.name, ifname);
	int e = 0;
	for (int i = 0; i < 50; i++) {
		if (ioctl(fd, BIOCSETIF, &r) == 0)
			return 0;
		e = errno;
		if (e != ENETDOWN)
			break;
		struct timespec ts = {0, 100000000};
		nanosleep(&ts, NULL);
	}
	return e;
}

static int bpf_bound(const char *dev, const char *ifname)
{
	int fd = open(dev, O_RDWR);
	CHECKF(fd >= 0, "open %s: errno %d", dev, errno);
	CHECK_EQ(bind_if(fd, ifname), 0);
	return fd;
}

static uint32_t get32(const uint8_t *p)
{
	uint32_t v;
	memcpy(&v, p, 4);
	return v;
}

// One record of a read buffer, its extension header taken apart.
struct rec {
	const uint8_t *frame;
	uint32_t flen, caplen, datalen, hdrlen;
	uint8_t flags;
	int link, ifd_index;
	uint32_t ifl_index;
};

static int parse(const uint8_t *buf, int n, int off, struct rec *r)
{
	if (off + 18 > n)
		return -1;
	const uint8_t *h = buf + off;
	r->caplen = get32(h + 8);
	r->datalen = get32(h + 12);
	r->hdrlen = (uint32_t)(h[16] | h[17] << 8);
	const uint8_t *x = h + r->hdrlen;
	CHECKF(memcmp(x, "MGC", 3) == 0, "no extension magic");
	r->flags = x[3];
	uint32_t ilen = (uint32_t)(x[4] << 8 | x[5]);
	r->link = r->ifd_index = -1;
	r->ifl_index = 0;
	for (uint32_t i = 0; i + 2 <= ilen;) {
		const uint8_t *it = x + 6 + i;
		uint32_t v = 0;
		for (int b = 0; b < it[1] && b < 4; b++)
			v |= (uint32_t)it[2 + b] << (8 * b);
		if (it[0] == 3)
			r->link = (int)v;
		else if (it[0] == 1)
			r->ifd_index = (int)v;
		else if (it[0] == 4)
			r->ifl_index = v;
		i += 2u + it[1];
	}
	r->frame = x + 6 + ilen;
	r->flen = r->caplen - 6 - ilen;
	return off + (int)((r->hdrlen + r->caplen + 7) & ~7u);
}

static void case_device(void)
{
	configure();
	int fd = open("/dev/bpf0", O_RDWR);
	T_REQUIRE(fd >= 0);
	CHECK_ERR(open("/dev/bpf0", O_RDWR), EBUSY);
	struct pollfd p = {fd, POLLIN, 0};
	CHECK_EQ(poll(&p, 1, 0), 1);
	CHECK_EQ(p.revents, POLLERR);
	uint32_t v = 0;
	CHECK_OK(ioctl(fd, BIOCGBLEN, &v));
	CHECK_EQ(v, 4096);
	v = 1000000;
	CHECK_OK(ioctl(fd, BIOCSBLEN, &v));
	CHECK_EQ(v, 524288);
	v = 8192;
	CHECK_OK(ioctl(fd, BIOCSBLEN, &v));
	uint16_t ver[2];
	CHECK_OK(ioctl(fd, BIOCVERSION, ver));
	CHECK(ver[0] == 1 && ver[1] == 1);
	CHECK_ERR(ioctl(fd, BIOCGDLT, &v), EINVAL);
	static uint8_t big[8192];
	CHECK_ERR(read(fd, big, 8192), ENXIO);
	CHECK_ERR(write(fd, big, 60), ENXIO);
	struct ifreq76 r;
	memset(&r, 0, sizeof r);
	strcpy(r.name, "nosuch7");
	CHECK_ERR(ioctl(fd, BIOCSETIF, &r), ENXIO);
	CHECK_EQ(bind_if(fd, "fxp0.0"), 0);
	CHECK_OK(ioctl(fd, BIOCGDLT, &v));
	CHECK_EQ(v, 178);
	memset(&r, 0, sizeof r);
	CHECK_OK(ioctl(fd, BIOCGETIF, &r));
	CHECK_STREQ(r.name, "fxp0");
	CHECK_OK(ioctl(fd, SIOCGIFADDR_BPF, &r));
	static const uint8_t zero6[6];
	CHECK(memcmp(r.name, zero6, 6) != 0); // the NIC's own address
	v = 100;
	CHECK_ERR(ioctl(fd, BIOCSBLEN, &v), EINVAL);
	// Longer than the device's MTU and link header: refused before the
	// 2048-byte limit is looked at.
	CHECK_ERR(write(fd, big, 2049), EMSGSIZE);
	CHECK_ERR(write(fd, big, 1529), EMSGSIZE);
	CHECK_ERR(write(fd, big, 10), EPERM);
	// Whole frames up to the MTU and link header go out as written.
	memset(big, 0xff, 6);
	memcpy(big + 6, r.name, 6);
	big[12] = 0x88;
	big[13] = 0xb5;
	memset(big + 14, 0x5a, 1500);
	CHECK_EQ((int)write(fd, big, 60), 60);
	CHECK_EQ((int)write(fd, big, 1514), 1514);
	struct insn bad[] = {{0x05, 0, 0, 1}, {0x06, 0, 0, 0}};
	struct prog bp = {2, bad};
	CHECK_ERR(ioctl(fd, BIOCSETF, &bp), EINVAL);
	bp.len = 1025;
	CHECK_ERR(ioctl(fd, BIOCSETF, &bp), EINVAL);
	struct { int32_t sec, usec; } tv = {1, 500000}, got = {0, 0};
	CHECK_OK(ioctl(fd, BIOCSRTIMEOUT, &tv));
	CHECK_OK(ioctl(fd, BIOCGRTIMEOUT, &got));
	long us = (long)got.sec * 1000000 + got.usec;
	CHECKF(us >= 1480000 && us <= 1500000, "read time-out %ld us", us);
	// The time-out is kept in whole clock ticks, rounded up: read back it
	// is the asked time rounded up to a tick.
	struct { int hz, tick, spare, stathz, profhz; } clk;
	size_t clen = sizeof clk;
	CHECK_OK(sysctlbyname("kern.clockrate", &clk, &clen, NULL, 0));
	static const int32_t asks[] = {1500000, 12345, 1};
	for (unsigned i = 0; i < sizeof asks / sizeof asks[0] && clk.tick > 0; i++) {
		tv.sec = asks[i] / 1000000;
		tv.usec = asks[i] % 1000000;
		CHECK_OK(ioctl(fd, BIOCSRTIMEOUT, &tv));
		CHECK_OK(ioctl(fd, BIOCGRTIMEOUT, &got));
		long want = (asks[i] + clk.tick - 1) / clk.tick * (long)clk.tick;
		us = (long)got.sec * 1000000 + got.usec;
		CHECKF(us == want, "asked %d us, kept %ld us, want %ld", (int)asks[i], us, want);
	}
	tv.sec = 1;
	tv.usec = 500000;
	CHECK_OK(ioctl(fd, BIOCSRTIMEOUT, &tv));
	tv.usec = 2000000;
	CHECK_ERR(ioctl(fd, BIOCSRTIMEOUT, &tv), EINVAL);

	// The unit's point gets what the unit's producers tap; the NIC taps the
	// device's: move there (the unit's point goes with its last descriptor).
	CHECK_EQ(bind_if(fd, "fxp0"), 0);
	CHECK_OK(ioctl(fd, BIOCGETIF, &r));
	CHECK_STREQ(r.name, "fxp0");

	// The statistics portal: one 132-byte record for the one descriptor.
	uint8_t st[264];
	size_t len = sizeof st;
	CHECK_OK(sysctlbyname("net.bpf.stats", st, &len, NULL, 0));
	CHECK_EQ(len, 132);
	CHECK_STREQ((const char *)st + 48, "fxp0");
	CHECK_EQ(get32(st + 40), 8192);
	CHECK_EQ(get32(st + 8), 1);
	CHECK_STREQ((const char *)st + 108, "bpfcap");

	// The guest's own ARP request for an absent host, sent: seen with
	// see-sent on, by poll and by kqueue.
	int kq = kqueue();
	struct kevent ev;
	EV_SET(&ev, fd, EVFILT_WRITE, EV_ADD, 0, 0, 0);
	CHECK_ERR(kevent(kq, &ev, 1, NULL, 0, NULL), EPERM);
	EV_SET(&ev, fd, EVFILT_READ, EV_ADD, 0, 0, 0);
	CHECK_OK(kevent(kq, &ev, 1, NULL, 0, NULL));
	v = 1;
	CHECK_OK(ioctl(fd, BIOCIMMEDIATE, &v));
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	// An address no other program sends to: one already tried is held
	// down by ARP, and the datagram would make no request to capture.
	struct sin to = {16, AF_INET, 0x3930, {192, 0, 2, 83}, {0}};
	int sent = (int)sendto(s, "x", 1, 0, (const struct sockaddr *)&to, sizeof to);
	CHECKF(sent == 1, "sendto: %d errno %d", sent, errno);
	p.revents = 0;
	CHECK_EQ(poll(&p, 1, 5000), 1);
	CHECK(p.revents & POLLIN);
	struct timespec ts = {5, 0};
	struct kevent out;
	CHECK_EQ(kevent(kq, NULL, 0, &out, 1, &ts), 1);
	CHECK(out.data > 0);
	// Immediate mode: what is stored is read at once, without waiting
	// for the buffer to fill or the time-out to run out.
	int fl0 = fcntl(fd, F_GETFL);
	CHECK_OK(fcntl(fd, F_SETFL, fl0 | O_NONBLOCK));
	int n = (int)read(fd, big, 8192);
	CHECKF(n > 0, "read: %d errno %d", n, errno);
	CHECK_OK(fcntl(fd, F_SETFL, fl0));
	bool arp = false;
	struct rec rc;
	for (int off = 0; off >= 0 && off < n;) {
		off = parse(big, n, off, &rc);
		if (off < 0)
			break;
		CHECK_EQ(rc.hdrlen, 66);
		CHECK_EQ(rc.ifd_index, 1);
		if (rc.flen >= 42 && rc.frame[12] == 0x08 && rc.frame[13] == 0x06 &&
		    memcmp(rc.frame + 38, to.addr, 4) == 0) {
			arp = true;
			CHECK_EQ(rc.flags, 0x80); // sent, with items
			CHECK(rc.ifl_index != 0);
		}
	}
	CHECK(arp);
	close(kq);
	// Not immediate, with a read time-out: the poll starts the time-out,
	// and once it ran out what is stored is read at once.
	v = 0;
	CHECK_OK(ioctl(fd, BIOCIMMEDIATE, &v));
	CHECK_OK(ioctl(fd, BIOCFLUSH));
	tv.sec = 0;
	tv.usec = 100000;
	CHECK_OK(ioctl(fd, BIOCSRTIMEOUT, &tv));
	to.addr[3] = 84;
	sent = (int)sendto(s, "x", 1, 0, (const struct sockaddr *)&to, sizeof to);
	CHECKF(sent == 1, "sendto: %d errno %d", sent, errno);
	// Non-blocking before the poll: the flag's ioctl, like any, would end
	// the time-out's state.
	CHECK_OK(fcntl(fd, F_SETFL, fl0 | O_NONBLOCK));
	p.revents = 0;
	CHECK_EQ(poll(&p, 1, 5000), 1);
	CHECK(p.revents & POLLIN);
	n = (int)read(fd, big, 8192);
	CHECKF(n > 0, "read after the time-out: %d errno %d", n, errno);
	CHECK_OK(fcntl(fd, F_SETFL, fl0));
	close(s);
	// A blocking read whose time-out runs out with nothing stored (the
	// filter takes nothing) returns no bytes.
	struct insn reject[] = {{0x06, 0, 0, 0}};
	struct prog rp = {1, reject};
	CHECK_OK(ioctl(fd, BIOCSETF, &rp));
	CHECK_EQ((int)read(fd, big, 8192), 0);
	CHECK_OK(ioctl(fd, BIOCLOCK));
	CHECK_ERR(ioctl(fd, BIOCSETIF, &r), EPERM);
	CHECK_OK(ioctl(fd, BIOCGBLEN, &v));
	close(fd);
	// Closed: the node opens again and the point is gone from the stats.
	len = sizeof st;
	CHECK_OK(sysctlbyname("net.bpf.stats", st, &len, NULL, 0));
	CHECK_EQ(len, 0);
	fd = open("/dev/bpf0", O_RDWR);
	CHECK(fd >= 0);
	close(fd);
}

static void case_requests(void)
{
	configure();
	int fd = open("/dev/bpf0", O_RDWR);
	T_REQUIRE(fd >= 0);
	int other = open("/dev/bpf1", O_RDWR);
	CHECKF(other >= 0, "a second node opens beside the first: errno %d", errno);
	uint32_t v = 0, list[16];
	struct { uint32_t len; uint32_t *list; } dl = {16, list};
	CHECK_ERR(ioctl(fd, BIOCPROMISC), EINVAL);
	CHECK_ERR(ioctl(fd, BIOCGDLTLIST, &dl), EINVAL);
	v = 1;
	CHECK_ERR(ioctl(fd, BIOCSDLT, &v), EINVAL);
	// Flags, as set and as they read back, before any bind.
	CHECK_OK(ioctl(fd, BIOCGRSIG, &v));
	CHECK_EQ(v, SIGIO);
	v = 32;
	CHECK_ERR(ioctl(fd, BIOCSRSIG, &v), EINVAL);
	v = SIGUSR1;
	CHECK_OK(ioctl(fd, BIOCSRSIG, &v));
	CHECK_OK(ioctl(fd, BIOCGRSIG, &v));
	CHECK_EQ(v, SIGUSR1);
	CHECK_OK(ioctl(fd, BIOCGSEESENT, &v));
	CHECK_EQ(v, 1);
	v = 0;
	CHECK_OK(ioctl(fd, BIOCSSEESENT, &v));
	CHECK_OK(ioctl(fd, BIOCGSEESENT, &v));
	CHECK_EQ(v, 0);
	CHECK_OK(ioctl(fd, BIOCGHDRCMPLT, &v));
	CHECK_EQ(v, 0);
	v = 5;
	CHECK_OK(ioctl(fd, BIOCSHDRCMPLT, &v));
	CHECK_OK(ioctl(fd, BIOCGHDRCMPLT, &v));
	CHECK_EQ(v, 1);
	int own = getpid(), got = 0;
	CHECK_OK(ioctl(fd, FIOSETOWN, &own));
	CHECK_OK(ioctl(fd, FIOGETOWN, &got));
	CHECK_EQ(got, own);
	// The second node keeps its own settings.
	CHECK_OK(ioctl(other, BIOCGRSIG, &v));
	CHECK_EQ(v, SIGIO);

	CHECK_EQ(bind_if(fd, "fxp0"), 0);
	uint32_t dlt = 0;
	CHECK_OK(ioctl(fd, BIOCGDLT, &dlt));
	CHECK_EQ(dlt, 178); // frames with the capture-extension header
	CHECK_OK(ioctl(fd, BIOCSDLT, &dlt));
	v = 9999;
	CHECK_ERR(ioctl(fd, BIOCSDLT, &v), EINVAL);
	CHECK_OK(ioctl(fd, BIOCGDLT, &v));
	CHECK_EQ(v, 178);
	CHECK_OK(ioctl(fd, BIOCGDLTLIST, &dl));
	CHECK(dl.len <= 16);
	for (uint32_t i = 0; i < dl.len; i++)
		CHECKF(list[i] != 0, "link type %u of the list is 0", i);
	CHECK_OK(ioctl(fd, BIOCPROMISC));
	CHECK_OK(ioctl(fd, BIOCPROMISC));
	// Nothing captured yet in non-blocking mode: the read would wait.
	static uint8_t big[4096];
	CHECK_OK(ioctl(fd, BIOCFLUSH));
	int fl = fcntl(fd, F_GETFL);
	CHECK_OK(fcntl(fd, F_SETFL, fl | O_NONBLOCK));
	struct insn none[] = {{0x06, 0, 0, 0}};
	struct prog np = {1, none};
	CHECK_OK(ioctl(fd, BIOCSETF, &np));
	CHECK_ERR(read(fd, big, 4096), EAGAIN);
	// A read must ask for the whole buffer, no less.
	CHECK_ERR(read(fd, big, 4095), EINVAL);
	int avail = -1;
	CHECK_OK(ioctl(fd, FIONREAD, &avail));
	CHECK_EQ(avail, 0);
	CHECK_OK(fcntl(fd, F_SETFL, fl));
	// A write filter that keeps nothing refuses every frame written; the
	// read filter is another slot.
	static const uint8_t frame[60] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 9,
					  0x88, 0xb5};
	CHECK_OK(ioctl(fd, BIOCSETWF, &np));
	CHECK_ERR(write(fd, frame, sizeof frame), EPERM);
	struct insn bad[] = {{0x05, 0, 0, 7}};
	struct prog bp = {1, bad};
	CHECK_ERR(ioctl(fd, BIOCSETWF, &bp), EINVAL);
	CHECK_ERR(write(fd, frame, sizeof frame), EPERM);

	// Locked: reads of settings still go, changes are refused.
	CHECK_OK(ioctl(fd, BIOCLOCK));
	CHECK_OK(ioctl(fd, BIOCGRSIG, &v));
	CHECK_EQ(v, SIGUSR1);
	CHECK_OK(ioctl(fd, BIOCGHDRCMPLT, &v));
	CHECK_OK(ioctl(fd, BIOCGDLT, &v));
	CHECK_OK(ioctl(fd, FIONREAD, &avail));
	dl.len = 16;
	CHECK_OK(ioctl(fd, BIOCGDLTLIST, &dl));
	v = SIGUSR2;
	CHECK_ERR(ioctl(fd, BIOCSRSIG, &v), EPERM);
	CHECK_ERR(ioctl(fd, BIOCSDLT, &dlt), EPERM);
	CHECK_ERR(ioctl(fd, BIOCSETWF, &np), EPERM);
	CHECK_ERR(ioctl(fd, BIOCSETF, &np), EPERM);
	CHECK_ERR(ioctl(fd, BIOCPROMISC), EPERM);
	CHECK_ERR(ioctl(fd, BIOCSSEESENT, &v), EPERM);
	CHECK_ERR(ioctl(fd, FIOSETOWN, &own), EPERM);
	CHECK_OK(ioctl(fd, BIOCGRSIG, &v));
	CHECK_EQ(v, SIGUSR1);
	close(other);
	close(fd);
}

static void hexline(const char *tag, const uint8_t *p, uint32_t n)
{
	for (uint32_t i = 0; i < n; i += 64) {
		char line[140];
		int k = 0;
		for (uint32_t j = i; j < n && j < i + 64; j++)
			k += snprintf(line + k, sizeof line - (size_t)k, "%02x", p[j]);
		printf("bpfcap: %s %s\n", tag, line);
	}
}

static void pcap_rec(const struct rec *r, uint32_t sec, uint32_t usec)
{
	uint32_t h[4] = {sec, usec, r->flen, r->datalen - (r->caplen - r->flen)};
	hexline("pcap", (const uint8_t *)h, sizeof h);
	hexline("pcap", r->frame, r->flen);
}

static uint16_t sum16(const uint8_t *p, int n)
{
	uint32_t s = 0;
	for (int i = 0; i + 1 < n; i += 2)
		s += (uint32_t)(p[i] << 8 | p[i + 1]);
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (uint16_t)~s;
}

static bool is_icmp(const struct rec *r, int type)
{
	return r->flen >= 35 && r->frame[12] == 8 && r->frame[13] == 0 && r->frame[23] == 1 &&
	       r->frame[34] == type;
}

static bool is_udp9999(const struct rec *r)
{
	return r->flen >= 42 && r->frame[12] == 8 && r->frame[23] == 17 && r->frame[36] == 0x27 &&
	       r->frame[37] == 0x0f;
}

static void case_wire(void)
{
	if (!have_peer())
		return;
	configure();
	int fd = bpf_bound("/dev/bpf0", "fxp0");
	int f1 = bpf_bound("/dev/bpf1", "fxp0");
	uint32_t v = 1;
	CHECK_OK(ioctl(fd, BIOCIMMEDIATE, &v));
	CHECK_OK(ioctl(f1, BIOCIMMEDIATE, &v));
	v = 0;
	CHECK_OK(ioctl(f1, BIOCSSEESENT, &v));
	// ICMP only: the protocol byte sits past the extension header, whose
	// item length is at offset 4.
	struct insn icmp[] = {
		{0x28, 0, 0, 4},  {0x04, 0, 0, 6 + 23}, {0x07, 0, 0, 0},
		{0x50, 0, 0, 0},  {0x15, 0, 1, 1},      {0x06, 0, 0, 65535},
		{0x06, 0, 0, 0},
	};
	struct prog pg = {7, icmp};
	CHECK_OK(ioctl(f1, BIOCSETF, &pg));
	struct { int32_t sec, usec; } tv = {1, 0};
	CHECK_OK(ioctl(fd, BIOCSRTIMEOUT, &tv));
	printf("bpfcap: ready\n");
	uint32_t pcap_hdr[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
	hexline("pcap", (const uint8_t *)pcap_hdr, sizeof pcap_hdr);
	static uint8_t buf[4096];
	int req = 0, rep = 0, udp = 0;
	uint8_t linux_mac[6] = {0};
	struct timeval start, now;
	gettimeofday(&start, NULL);
	while (req < 3 || rep < 3 || udp < 5) {
		gettimeofday(&now, NULL);
		if (now.tv_sec - start.tv_sec > 14)
			break;
		int n = (int)read(fd, buf, sizeof buf);
		if (n <= 0)
			continue;
		struct rec r;
		for (int off = 0; off < n;) {
			off = parse(buf, n, off, &r);
			if (off < 0)
				break;
			CHECK_EQ(r.hdrlen, 66);
			if (is_icmp(&r, 0))
				CHECK_EQ(r.flags, 0x80); // the guest's reply, sent
			if (is_icmp(&r, 8))
				CHECK_EQ(r.flags, 0x81); // Linux's request, received
			gettimeofday(&now, NULL);
			pcap_rec(&r, (uint32_t)now.tv_sec, (uint32_t)now.tv_usec);
			if (is_icmp(&r, 8)) {
				req++;
				memcpy(linux_mac, r.frame + 6, 6);
			}
			rep += is_icmp(&r, 0);
			udp += is_udp9999(&r);
		}
	}
	printf("bpfcap: captured req %d rep %d udp %d\n", req, rep, udp);
	CHECK(req >= 3 && rep >= 3 && udp >= 5);
	// The filtered receiver saw only received ICMP: Linux's requests.
	int n = (int)read(f1, buf, sizeof buf);
	int f1req = 0, other = 0;
	struct rec r;
	for (int off = 0; n > 0 && off < n;) {
		off = parse(buf, n, off, &r);
		if (off < 0)
			break;
		if (is_icmp(&r, 8) && r.flags == 0x81)
			f1req++;
		else
			other++;
	}
	CHECKF(f1req >= 3 && other == 0, "filtered descriptor: %d requests, %d others", f1req,
	       other);
	// Inject a UDP datagram to Linux's port 7777.
	uint8_t fr[60] = {0};
	memcpy(fr, linux_mac, 6);
	CHECK_OK(ioctl(fd, SIOCGIFADDR_BPF, buf));
	memcpy(fr + 6, buf, 6);
	fr[12] = 0x08;
	uint8_t *ip = fr + 14;
	const char msg[] = "bpf-injected";
	int ulen = 8 + (int)sizeof msg - 1;
	ip[0] = 0x45;
	ip[3] = (uint8_t)(20 + ulen);
	ip[5] = 0x42;
	ip[8] = 64;
	ip[9] = 17;
	memcpy(ip + 12, (uint8_t[]){192, 0, 2, 2}, 4);
	memcpy(ip + 16, (uint8_t[]){192, 0, 2, 1}, 4);
	uint16_t c = sum16(ip, 20);
	ip[10] = (uint8_t)(c >> 8);
	ip[11] = (uint8_t)c;
	uint8_t *u = ip + 20;
	u[0] = 0x1e;
	u[1] = 0x61;
	u[2] = 0x1e;
	u[3] = 0x61;
	u[5] = (uint8_t)ulen;
	memcpy(u + 8, msg, sizeof msg - 1);
	CHECK_EQ(write(fd, fr, 14 + 20 + ulen), 14 + 20 + ulen);
	printf("bpfcap: injected\n");
	struct { uint32_t recv, drop; } bs;
	CHECK_OK(ioctl(fd, BIOCGSTATS, &bs));
	CHECK(bs.recv >= 11);
	CHECK_EQ(bs.drop, 0);
	close(f1);
	close(fd);
}

// A captured datagram to 127.0.0.1:port behind the loopback's family word.
static bool is_loop_udp(const struct rec *r, int port)
{
	uint32_t af;
	if (r->flen < 4 + 28)
		return false;
	memcpy(&af, r->frame, 4);
	const uint8_t *ip = r->frame + 4;
	return af == 2 && ip[0] == 0x45 && ip[9] == 17 && ip[16] == 127 && ip[19] == 1 &&
	       ip[22] == (uint8_t)(port >> 8) && ip[23] == (uint8_t)port;
}

// Sends one datagram to 127.0.0.1:port (a bound receiver takes it).
static void loop_send(int port)
{
	int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
	struct sin a = {16, AF_INET, (uint16_t)(port >> 8 | (port & 0xff) << 8), {127, 0, 0, 1},
			{0}};
	CHECKF(bind(rx, (const struct sockaddr *)&a, sizeof a) == 0, "bind: errno %d", errno);
	CHECK_EQ(sendto(tx, "loop", 4, 0, (const struct sockaddr *)&a, sizeof a), 4);
	char b[8];
	struct pollfd p = {rx, POLLIN, 0};
	CHECK_EQ(poll(&p, 1, 5000), 1);
	CHECK_EQ(recv(rx, b, sizeof b, 0), 4);
	close(rx);
	close(tx);
}

// The datagrams to port a descriptor captured in one read (1 s time-out).
static int loop_captured(int fd, int port, struct rec *last)
{
	static uint8_t b[8192];
	uint32_t blen = 0;
	CHECK_OK(ioctl(fd, BIOCGBLEN, &blen));
	int n = blen <= sizeof b ? (int)read(fd, b, blen) : -1, seen = 0;
	struct rec r;
	for (int off = 0; n > 0 && off < n;) {
		off = parse(b, n, off, &r);
		if (off < 0)
			break;
		if (is_loop_udp(&r, port)) {
			seen++;
			*last = r;
		}
	}
	return seen;
}

// lo0 is down until configured: no bind then. Up, with 127.0.0.1 on
// lo0.0, local input shows the device's listener each looped datagram
// (direction 3, behind the family word); once the unit has a listener of
// its own, that one gets them instead.
static void case_loopback(void)
{
	int fd = open("/dev/bpf0", O_RDWR);
	T_REQUIRE(fd >= 0);
	struct ifreq76 ifr;
	memset(&ifr, 0, sizeof ifr);
	strcpy(ifr.name, "lo0");
	CHECK_ERR(ioctl(fd, BIOCSETIF, &ifr), ENETDOWN);
	T_REQUIRE(tcp_rtcfg("change device lo0 flags 0\n"
			    "add unit lo0 0\n"
			    "add family lo0 0 inet\n"
			    "add address lo0 0 inet 127.0.0.1/8\n") == 0);
	CHECK_EQ(bind_if(fd, "lo0"), 0);
	uint32_t v = 0;
	CHECK_OK(ioctl(fd, BIOCGDLT, &v));
	CHECK_EQ(v, 0);
	struct { int32_t sec, usec; } tv = {1, 0};
	CHECK_OK(ioctl(fd, BIOCSRTIMEOUT, &tv));
	v = 1;
	CHECK_OK(ioctl(fd, BIOCIMMEDIATE, &v));
	loop_send(7611);
	struct rec r;
	memset(&r, 0, sizeof r);
	CHECK_EQ(loop_captured(fd, 7611, &r), 1);
	CHECK_EQ(r.flags, 0x83);      // local input's direction, with items
	CHECK_EQ(r.ifd_index, 6);     // lo0
	CHECK(r.ifl_index != 0);      // lo0.0
	uint32_t unit_index = r.ifl_index;
	CHECK_EQ(r.datalen, r.caplen);
	// The unit's own listener takes over.
	int f1 = open("/dev/bpf1", O_RDWR);
	T_REQUIRE(f1 >= 0);
	CHECK_EQ(bind_if(f1, "lo0.0"), 0);
	CHECK_OK(ioctl(f1, BIOCSRTIMEOUT, &tv));
	v = 1;
	CHECK_OK(ioctl(f1, BIOCIMMEDIATE, &v));
	memset(&ifr, 0, sizeof ifr);
	CHECK_OK(ioctl(f1, BIOCGETIF, &ifr));
	CHECK_STREQ(ifr.name, "lo0");
	loop_send(7612);
	CHECK_EQ(loop_captured(f1, 7612, &r), 1);
	CHECK_EQ(r.ifl_index, unit_index);
	CHECK_EQ(loop_captured(fd, 7612, &r), 0);
	// Gone with its descriptor: the device's listener again.
	close(f1);
	loop_send(7613);
	CHECK_EQ(loop_captured(fd, 7613, &r), 1);
	close(fd);
	CHECK_EQ(tcp_rtcfg("delete address lo0 0 inet 127.0.0.1/8\n"
			   "delete family lo0 0 inet\n"
			   "delete unit lo0 0\n"
			   "change device lo0 flags 2\n"),
		 0);
}

static const struct t_case cases[] = {
    {"device", case_device},
    {"requests", case_requests},
    {"loopback", case_loopback},
    {"wire", case_wire},
};

int main(int argc, char **argv) { return t_main(argc, argv, cases, T_COUNT(cases)); }
