// rtlisten: a plain listener of the routing socket. It listens to the
// same object kinds rtmirror follows and prints one line per report:
//   rtlisten: report OP SENDER DESCRIPTION
// checking that each report's sequence is one more than the last. It
// ends after a quiet time (-quiet MS, default 3000) or -n reports.
//
//   rtlisten [-n COUNT] [-quiet MS] [-ready]
//
// -ready prints "rtlisten: ready" once it listens (for scripts that
// start a writer after it).

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "rtcfg_util.h"

#define ROUTE_FLAGS 1
#define FOLLOWED ((1ull << 0) | (1ull << 1) | (1ull << 2) | (1ull << 3) | (1ull << 6) | \
		  (1ull << 7) | (1ull << 13) | (1ull << 21))

static uint8_t buf[RC_MSG_MAX];

int main(int argc, char **argv)
{
	long count = -1, quiet_ms = 3000;
	int ready = 0;
	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], "-n") == 0 && i + 1 < argc)
			count = rc_number(argv[++i]);
		else if (strcmp(argv[i], "-quiet") == 0 && i + 1 < argc)
			quiet_ms = rc_number(argv[++i]);
		else if (strcmp(argv[i], "-ready") == 0)
			ready = 1;
		else {
			printf("usage: rtlisten [-n COUNT] [-quiet MS] [-ready]\n");
			return 2;
		}
	}
	int s = rc_socket();
	uint64_t flags = FOLLOWED;
	if (s < 0 || setsockopt(s, AF_ROUTE, ROUTE_FLAGS, &flags, sizeof(flags)) != 0) {
		printf("rtlisten: cannot listen: %s\n", strerror(errno));
		return 2;
	}
	if (ready) {
		printf("rtlisten: ready\n");
		fflush(NULL);
	}
	long reports = 0, faults = 0;
	uint32_t last_seq = 0;
	while (count < 0 || reports < count) {
		int n = rc_recv(s, buf, sizeof(buf), (int)quiet_ms);
		if (n <= 0)
			break;
		struct rc_obj o;
		if (rc_decode(buf, (uint32_t)n, &o) != 0) {
			printf("rtlisten: message type %d of %d bytes not decoded\n", rc_msg_type(buf, n), n);
			faults++;
			continue;
		}
		char what[200];
		rc_describe(&o, what, sizeof(what));
		if (reports > 0 && o.seq != last_seq + 1) {
			printf("rtlisten: sequence %u after %u\n", o.seq, last_seq);
			faults++;
		}
		last_seq = o.seq;
		reports++;
		printf("rtlisten: report %u %u %s\n", o.op, o.sender, what);
	}
	printf("rtlisten: %ld reports, %ld faults\n", reports, faults);
	close(s);
	return faults != 0;
}
