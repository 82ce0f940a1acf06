// ping [-q] [-c count] [-i interval_ms] [-s size] [-t timeout_s] [-W wait_ms] host
// ICMP echo requests from a raw socket, one every interval; a line per
// reply (bytes, sequence, TTL, round-trip time) and per ICMP error about
// our requests; at the end (count sent, the timeout, or an interrupt) the
// loss and the round-trip minimum, average and maximum. A reply still
// counts wait_ms after the last request.
// Exit status: 0 some reply came, 1 none came, 2 an error (bad usage, no
// socket, a request that could not be sent and no reply).

#include <err.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "netfmt.h"

struct sin {
	uint8_t len, family;
	uint16_t port;
	uint8_t addr[4];
	uint8_t zero[8];
};

static volatile int stop;

static void on_signal(int sig)
{
	(void)sig;
	stop = 1;
}

static uint64_t now_us(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

static void print_line(void *arg, const char *line)
{
	(void)arg;
	printf("%s\n", line);
}

static long sent, received, timed;
static uint8_t seen[65536 / 8];
static uint64_t rtt_min = ~0ull, rtt_max, rtt_sum;

// One datagram the raw socket read: a reply to us (counted and printed),
// an error quoting one of our requests (printed), or another's.
static void take(const uint8_t *p, int n, uint16_t id, const struct nf_ping_opts *o)
{
	struct nf_ping_reply r;
	if (n <= 0 || nf_ping_parse(p, (size_t)n, id, &r) == 0)
		return;
	char from[16];
	nf_inet(from, sizeof(from), r.from);
	if (r.kind == 2) {
		if (!o->quiet)
			printf("From %s icmp_seq=%u %s\n", from, (unsigned)r.seq, r.what);
		return;
	}
	// A second reply to one request (a broadcast, a duplicating link) is
	// shown as one and not counted.
	int dup = (seen[r.seq / 8] >> (r.seq % 8)) & 1;
	seen[r.seq / 8] |= (uint8_t)(1u << (r.seq % 8));
	uint64_t now = now_us(), rtt = r.has_time && now > r.sent_us ? now - r.sent_us : 0;
	if (!dup) {
		received++;
		timed += r.has_time;
		if (r.has_time) {
			rtt_sum += rtt;
			rtt_min = rtt < rtt_min ? rtt : rtt_min;
			rtt_max = rtt > rtt_max ? rtt : rtt_max;
		}
	}
	if (!o->quiet) {
		char ms[40] = "";
		if (r.has_time) {
			char t[24];
			nf_ms(t, sizeof(t), rtt);
			snprintf(ms, sizeof(ms), " time=%s ms", t);
		}
		printf("%d bytes from %s: icmp_seq=%u ttl=%u%s%s\n", r.len, from, (unsigned)r.seq,
		       r.ttl, ms, dup ? " (DUP!)" : "");
	}
}

int main(int argc, char **argv)
{
	struct nf_ping_opts o;
	char err[256];
	if (nf_ping_args(argc, argv, &o, err, sizeof(err)) != 0) {
		dprintf(2, "%s\n", err);
		return 2;
	}
	struct sin to = {sizeof(struct sin), AF_INET, 0, {0}, {0}};
	nf_parse_inet(o.host, to.addr);
	int s = socket(AF_INET, SOCK_RAW, 1);
	if (s < 0) {
		warn("cannot open an ICMP socket");
		return 2;
	}
	// The raw socket's default buffers hold 8 KiB: room for the largest
	// request -s allows and its reply.
	int hold = 65535 + 128;
	setsockopt(s, SOL_SOCKET, SO_SNDBUF, &hold, sizeof(hold));
	setsockopt(s, SOL_SOCKET, SO_RCVBUF, &hold, sizeof(hold));
	signal(SIGINT, on_signal);
	signal(SIGTERM, on_signal);
	size_t plen = 8 + (size_t)o.size;
	uint8_t *pkt = malloc(plen);
	static uint8_t in[65536 + 64];
	if (pkt == NULL) {
		dprintf(2, "ping: out of memory\n");
		return 2;
	}
	for (size_t i = 8; i < plen; i++)
		pkt[i] = (uint8_t)i;
	uint16_t id = (uint16_t)getpid();
	printf("PING %s: %ld data bytes\n", o.host, o.size);
	int error = 0;
	uint64_t start = now_us(), next = start;
	uint64_t deadline = o.timeout_s > 0 ? start + (uint64_t)o.timeout_s * 1000000u : 0;
	uint64_t last_sent = start;
	while (!stop) {
		uint64_t now = now_us();
		if (deadline != 0 && now >= deadline)
			break;
		int done_sending = o.count > 0 && sent >= o.count;
		if (done_sending && (received >= sent || now >= last_sent + (uint64_t)o.wait_ms * 1000u))
			break;
		if (!done_sending && now >= next) {
			pkt[0] = 8, pkt[1] = 0, pkt[2] = 0, pkt[3] = 0;
			pkt[4] = (uint8_t)(id >> 8), pkt[5] = (uint8_t)id;
			pkt[6] = (uint8_t)(sent >> 8), pkt[7] = (uint8_t)sent;
			if (plen >= 16) {
				uint64_t t = now_us();
				memcpy(pkt + 8, &t, 8);
			}
			uint16_t c = nf_cksum(pkt, plen);
			memcpy(pkt + 2, &c, 2);
			if (sendto(s, pkt, plen, 0, (const struct sockaddr *)&to, sizeof(to)) < 0) {
				warn("cannot send to %s", o.host);
				error = 1;
			}
			sent++;
			last_sent = now;
			next += (uint64_t)o.interval_ms * 1000u;
			continue;
		}
		// Wait for a reply until the next request, the end of the wait or
		// the deadline.
		uint64_t until = done_sending ? last_sent + (uint64_t)o.wait_ms * 1000u : next;
		if (deadline != 0 && deadline < until)
			until = deadline;
		int ms = until > now ? (int)((until - now + 999) / 1000) : 0;
		struct pollfd p = {s, POLLIN, 0};
		if (poll(&p, 1, ms) == 1) {
			int n = (int)recv(s, in, sizeof(in), 0);
			if (n > 0)
				take(in, n, id, &o);
		}
	}
	close(s);
	// Round-trip times only from replies that carried our send time (the
	// data holds it from 8 bytes up).
	nf_ping_summary(o.host, sent, received, timed, timed ? rtt_min : 0, rtt_sum, rtt_max,
			print_line, NULL);
	fflush(stdout);
	return nf_ping_status(sent, received, error && received == 0);
}
