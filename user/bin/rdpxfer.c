// rdpxfer -l [-p port]
// rdpxfer [-p port] [-n records] [-s size] node
// Moves records over RDP (the reliable datagram protocol of TNP) between two
// nodes and checks them. The sender connects to node:port (default 7400),
// sends -n records (default 1024) of -s bytes (default 1024, at least 8):
// each carries its number, the count, then a pattern (byte i of the record
// is (number + i) mod 251). The receiver, listening on port, checks that
// every record arrives once, in order and intact, and answers with one
// record "ok COUNT" or "bad COUNT" when the last has come; the sender
// closes once it has that answer. Each side prints one line:
//   rdpxfer: sent N records of S bytes in T s, R records/s
//   rdpxfer: received N records (B bytes) in T s, R records/s: ok
// (or ": bad, first fault at record K"). Exit status: 0, 1 on a transfer
// fault or error, 2 on bad usage.

#include <err.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#define AF_TNP 38
#define RDP_PROTO 3
#define MAXREC 1400
#define SO_RCVTIMEO_OPT 0x1006

struct stnp {
	uint8_t len, family;
	uint16_t port; // network order
	uint32_t addr; // host order
};

static uint8_t rec[MAXREC + 64];

static uint16_t be16(uint16_t v) { return (uint16_t)(v >> 8 | v << 8); }

static uint64_t now_us(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

static void put32(uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t)(v >> 24), p[1] = (uint8_t)(v >> 16), p[2] = (uint8_t)(v >> 8), p[3] = (uint8_t)v;
}

static uint32_t get32(const uint8_t *p)
{
	return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static void fill(uint8_t *p, uint32_t n, uint32_t count, int size)
{
	put32(p, n);
	put32(p + 4, count);
	for (int i = 8; i < size; i++)
		p[i] = (uint8_t)((n + (uint32_t)i) % 251);
}

static int intact(const uint8_t *p, uint32_t n, int size)
{
	for (int i = 8; i < size; i++)
		if (p[i] != (uint8_t)((n + (uint32_t)i) % 251))
			return 0;
	return 1;
}

static void report(const char *what, uint32_t n, uint64_t bytes, uint64_t us, const char *tail)
{
	unsigned long s = (unsigned long)(us / 1000000u), frac = (unsigned long)(us % 1000000u);
	unsigned long rate = us > 0 ? (unsigned long)((uint64_t)n * 1000000u / us) : 0;
	printf("rdpxfer: %s %u records", what, n);
	if (bytes != 0)
		printf(" (%llu bytes)", (unsigned long long)bytes);
	printf(" in %lu.%06lu s, %lu records/s%s\n", s, frac, rate, tail);
}

static int receive(uint16_t port)
{
	int s = socket(AF_TNP, SOCK_SEQPACKET, RDP_PROTO);
	if (s < 0)
		err(1, "socket");
	struct stnp me = {8, AF_TNP, be16(port), 0};
	if (bind(s, (const struct sockaddr *)&me, sizeof me) != 0)
		err(1, "bind port %u", port);
	// RDP acknowledges a record once it is in the socket buffer, read or
	// not, and drops what arrives when the buffer is full; the sender
	// then resends after its timer. The default 64 KiB holds 64 records
	// of 1 KiB, which a reader kept from the CPU for 50 ms falls behind
	// by; the accepted connection takes this buffer from the listener.
	int rcvbuf = 1024 * 1024;
	if (setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0)
		warn("receive buffer of %d bytes", rcvbuf);
	if (listen(s, 1) != 0)
		err(1, "listen");
	printf("rdpxfer: listening on port %u\n", port);
	fflush(stdout);
	int c = accept(s, NULL, NULL);
	if (c < 0)
		err(1, "accept");
	close(s);
	uint64_t t0 = 0, bytes = 0;
	uint32_t got = 0, count = 0, fault = UINT32_MAX;
	for (;;) {
		ssize_t r = read(c, rec, sizeof rec);
		if (r < 0)
			err(1, "read after %u records", got);
		if (r == 0)
			break;
		if (t0 == 0)
			t0 = now_us();
		bytes += (uint64_t)r;
		if (r < 8 || get32(rec) != got || !intact(rec, got, (int)r)) {
			if (fault == UINT32_MAX)
				fault = got;
		}
		if (got == 0)
			count = r >= 8 ? get32(rec + 4) : 0;
		got++;
		if (got == count)
			break;
	}
	uint64_t us = t0 != 0 ? now_us() - t0 : 0;
	int bad = fault != UINT32_MAX || got != count || count == 0;
	char ans[32];
	int n = snprintf(ans, sizeof ans, "%s %u", bad ? "bad" : "ok", got);
	if (write(c, ans, (size_t)n) != n)
		warn("answer");
	char tail[64];
	if (bad)
		snprintf(tail, sizeof tail, ": bad, first fault at record %u",
			 fault != UINT32_MAX ? fault : got);
	else
		snprintf(tail, sizeof tail, ": ok");
	report("received", got, bytes, us, tail);
	// The sender closes once it has the answer; closing first would reset
	// the connection before the answer is through. Its reset may be lost,
	// so the wait has an end.
	struct timeval tv = {10, 0};
	setsockopt(c, SOL_SOCKET, SO_RCVTIMEO_OPT, &tv, sizeof tv);
	while (read(c, rec, sizeof rec) > 0)
		;
	close(c);
	return bad;
}

static int send_records(uint32_t node, uint16_t port, uint32_t count, int size)
{
	int s = socket(AF_TNP, SOCK_SEQPACKET, RDP_PROTO);
	if (s < 0)
		err(1, "socket");
	struct stnp to = {8, AF_TNP, be16(port), node};
	uint64_t t0 = now_us();
	if (connect(s, (const struct sockaddr *)&to, sizeof to) != 0)
		err(1, "connect to node %u port %u", node, port);
	for (uint32_t n = 0; n < count; n++) {
		fill(rec, n, count, size);
		if (write(s, rec, (size_t)size) != size)
			err(1, "write of record %u", n);
	}
	ssize_t r = read(s, rec, sizeof rec - 1);
	uint64_t us = now_us() - t0;
	if (r <= 0)
		err(1, "no answer from the receiver");
	rec[r] = 0;
	report("sent", count, 0, us, "");
	printf("rdpxfer: receiver says %s\n", (char *)rec);
	close(s);
	return strncmp((char *)rec, "ok ", 3) == 0 && (uint32_t)strtol((char *)rec + 3, NULL, 10) == count ? 0 : 1;
}

static void usage(void)
{
	dprintf(2, "usage: rdpxfer -l [-p port]\n"
		   "       rdpxfer [-p port] [-n records] [-s size] node\n");
	exit(2);
}

int main(int argc, char **argv)
{
	int listen_mode = 0, size = 1024;
	long port = 7400, count = 1024;
	int i = 1;
	for (; i < argc && argv[i][0] == '-'; i++) {
		const char *o = argv[i];
		if (strcmp(o, "-l") == 0) {
			listen_mode = 1;
			continue;
		}
		if (i + 1 >= argc || o[2] != 0)
			usage();
		char *end;
		long v = strtol(argv[++i], &end, 10);
		if (*end != 0 || v <= 0)
			usage();
		if (o[1] == 'p' && v < 65536)
			port = v;
		else if (o[1] == 'n')
			count = v;
		else if (o[1] == 's' && v >= 8 && v <= MAXREC)
			size = (int)v;
		else
			usage();
	}
	if (listen_mode)
		return i == argc ? receive((uint16_t)port) : (usage(), 2);
	if (i + 1 != argc)
		usage();
	char *end;
	long node = strtol(argv[i], &end, 10);
	if (*end != 0 || node <= 0)
		usage();
	return send_records((uint32_t)node, (uint16_t)port, (uint32_t)count, size);
}
