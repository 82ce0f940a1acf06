// nc [-u] [-t] [-w secs] [-f file | -n bytes] [-o file] host port
// nc -l [-u] [-t] [-w secs] [-f file | -n bytes] [-o file] [address] port
// A TCP (or, with -u, UDP) connection to host:port, or with -l one peer
// accepted on port (UDP: the first datagram's sender). What comes from the
// peer goes to standard output (-o: to the file); what goes to the peer is
// standard input, or the file -f, or -n bytes of a pattern (byte i is i mod
// 251). When that ends, the sending side is shut (TCP) and nc waits for the
// peer to close; UDP ends after -w seconds with nothing received (a UDP
// sender ends once it has sent). -w also ends a TCP connection idle that
// long, and a connect not answered within it.
// -t prints, on standard error at the end, the one stable line benchmarks
// read:
//   nc: BYTES bytes in S.UUUUUU s, RATE bytes/s
// BYTES is every byte sent and received, the time runs from the connection
// (accept, connect, the first UDP datagram) to the peer's close, or to the
// last datagram.
// Exit status: 0, 1 on a connection or transfer error, 2 on bad usage.

#include <err.h>
#include <errno.h>
#include <fcntl.h>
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

#define CHUNK 65536
#define DGRAM 1472

static uint8_t buf[CHUNK];

static uint64_t now_us(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

static int fail(const char *what)
{
	warn("%s", what);
	return 1;
}

static int write_all(int fd, const uint8_t *p, size_t n)
{
	while (n > 0) {
		ssize_t w = write(fd, p, n);
		if (w < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		p += w;
		n -= (size_t)w;
	}
	return 0;
}

// A connect that gives up after secs (0: the kernel's own time-out), so
// -w also bounds a peer that never answers.
static int connect_within(int s, const struct sin *a, long secs)
{
	if (secs <= 0)
		return connect(s, (const struct sockaddr *)a, sizeof(*a));
	int fl = fcntl(s, F_GETFL, 0);
	if (fl < 0 || fcntl(s, F_SETFL, fl | O_NONBLOCK) != 0)
		return -1;
	if (connect(s, (const struct sockaddr *)a, sizeof(*a)) != 0) {
		if (errno != EINPROGRESS)
			return -1;
		struct pollfd p = {s, POLLOUT, 0};
		int r;
		while ((r = poll(&p, 1, (int)secs * 1000)) < 0 && errno == EINTR)
			;
		if (r < 0)
			return -1;
		if (r == 0) {
			errno = ETIMEDOUT;
			return -1;
		}
		int e = 0;
		socklen_t el = sizeof(e);
		if (getsockopt(s, SOL_SOCKET, SO_ERROR, &e, &el) != 0)
			return -1;
		if (e != 0) {
			errno = e;
			return -1;
		}
	}
	return fcntl(s, F_SETFL, fl);
}

int main(int argc, char **argv)
{
	struct nf_nc_opts o;
	char err[512];
	if (nf_nc_args(argc, argv, &o, err, sizeof(err)) != 0) {
		dprintf(2, "%s\n", err);
		return 2;
	}
	signal(SIGPIPE, SIG_IGN);
	int in = 0, out = 1;
	if (o.send_file != NULL && (in = open(o.send_file, O_RDONLY)) < 0)
		return fail(o.send_file);
	if (o.out_file != NULL && (out = open(o.out_file, O_WRONLY | O_CREAT | O_TRUNC, 0644)) < 0)
		return fail(o.out_file);
	int s = socket(AF_INET, o.udp ? SOCK_DGRAM : SOCK_STREAM, 0);
	if (s < 0)
		return fail("socket");
	struct sin a = {sizeof(struct sin), AF_INET, (uint16_t)(o.port >> 8 | (o.port & 0xff) << 8),
			{0}, {0}};
	if (o.host != NULL)
		nf_parse_inet(o.host, a.addr);
	int c = s;
	uint64_t t0 = 0;
	uint64_t moved = 0;
	if (o.listen) {
		int one = 1;
		setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
		if (bind(s, (struct sockaddr *)&a, sizeof(a)) != 0)
			return fail("bind");
		if (!o.udp) {
			if (listen(s, 1) != 0)
				return fail("listen");
			if ((c = accept(s, NULL, NULL)) < 0)
				return fail("accept");
			close(s);
			t0 = now_us();
		} else {
			// The first datagram names the peer.
			struct sin from;
			socklen_t fl = sizeof(from);
			// Whole: a datagram longer than what nc sends is not cut.
			ssize_t n = recvfrom(s, buf, sizeof(buf), 0, (struct sockaddr *)&from, &fl);
			if (n < 0)
				return fail("recvfrom");
			t0 = now_us();
			if (connect(s, (struct sockaddr *)&from, sizeof(from)) != 0)
				return fail("connect");
			if (write_all(out, buf, (size_t)n) != 0)
				return fail("write");
			moved += (uint64_t)n;
		}
	} else {
		if (connect_within(s, &a, o.udp ? 0 : o.wait_s) != 0)
			return fail("connect");
		t0 = now_us();
	}
	uint64_t t_end = t0;
	int sending = 1, receiving = 1, rc = 0;
	long left = o.count;
	uint64_t pos = 0;
	while (receiving || (sending && o.udp)) {
		// A UDP sender with nothing more to send and no -w is done.
		if (o.udp && !sending && o.wait_s == 0 && !o.listen)
			break;
		struct pollfd p[2] = {{c, POLLIN, 0}, {in, POLLIN, 0}};
		int np = 1;
		int from_file = o.count > 0 || o.send_file != NULL;
		if (sending && !from_file)
			np = 2;
		// Bulk data goes out as fast as the socket takes it.
		if (sending && from_file) {
			size_t want = o.udp ? DGRAM : CHUNK;
			ssize_t n;
			if (o.count > 0) {
				n = (ssize_t)((size_t)left < want ? (size_t)left : want);
				for (ssize_t i = 0; i < n; i++)
					buf[i] = (uint8_t)((pos + (uint64_t)i) % 251);
			} else {
				n = read(in, buf, want);
			}
			if (n < 0) {
				rc = fail(o.send_file);
				break;
			}
			if (n == 0) {
				sending = 0;
				if (!o.udp)
					shutdown(c, SHUT_WR);
				t_end = now_us();
				continue;
			}
			if (write_all(c, buf, (size_t)n) != 0) {
				rc = fail("send");
				break;
			}
			pos += (uint64_t)n;
			left -= (long)n;
			moved += (uint64_t)n;
			t_end = now_us();
			// Check for data from the peer now and then without waiting.
			if (poll(p, 1, 0) != 1)
				continue;
		} else {
			int ms = o.wait_s > 0 ? (int)o.wait_s * 1000 : -1;
			int r = poll(p, (unsigned)np, ms);
			if (r == 0)
				break;   // idle for -w seconds
			if (r < 0) {
				if (errno == EINTR)
					continue;
				rc = fail("poll");
				break;
			}
		}
		if (np == 2 && (p[1].revents & (POLLIN | POLLHUP))) {
			ssize_t n = read(in, buf, o.udp ? DGRAM : CHUNK);
			if (n <= 0) {
				sending = 0;
				if (!o.udp)
					shutdown(c, SHUT_WR);
			} else if (write_all(c, buf, (size_t)n) != 0) {
				rc = fail("send");
				break;
			} else {
				moved += (uint64_t)n;
				t_end = now_us();
			}
		}
		if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
			ssize_t n = read(c, buf, sizeof(buf));
			if (n < 0) {
				if (errno == EINTR)
					continue;
				rc = fail("receive");
				break;
			}
			if (n == 0) {
				receiving = 0;
				t_end = now_us();
				if (!o.udp)
					break;
				continue;
			}
			if (write_all(out, buf, (size_t)n) != 0) {
				rc = fail("write");
				break;
			}
			moved += (uint64_t)n;
			t_end = now_us();
		}
	}
	close(c);
	if (out != 1)
		close(out);
	if (o.timing) {
		char line[128];
		nf_nc_rate_line(line, sizeof(line), moved, t_end - t0);
		dprintf(2, "%s\n", line);
	}
	return rc;
}
