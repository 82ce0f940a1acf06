// sleep seconds: waits that long; the number may have a fraction
// ("0.5"). A signal's handler does not shorten it.

#include <errno.h>
#include <stdio.h>
#ifdef USER_HOST_BUILD
#include <time.h>
#else
#include <sys/time.h>
#endif
#include <unistd.h>

// Turns the operand into seconds and nanoseconds with integer arithmetic alone, then sleeps until
// the full time has passed; a malformed operand gets the usage line and status 1.
static int parse(const char *s, struct timespec *ts)
{
	long sec = 0, nsec = 0, scale = 100000000;
	const char *p = s;
	if (*p == '\0')
		return -1;
	for (; *p >= '0' && *p <= '9'; p++) {
		if (sec > 100000000)
			return -1;
		sec = sec * 10 + (*p - '0');
	}
	if (*p == '.') {
		for (p++; *p >= '0' && *p <= '9'; p++) {
			// ".5" adds 5 * 100000000 ns; after nine digits scale is 0, so further ones add
			// nothing.
			nsec += (*p - '0') * scale;
			scale /= 10;
		}
	}
	if (*p != '\0' || (p == s + 1 && *s == '.'))
		return -1;
	ts->tv_sec = sec;
	ts->tv_nsec = nsec;
	return 0;
}

int main(int argc, char **argv)
{
	struct timespec ts;
	if (argc == 3 && argv[1][0] == '-' && argv[1][1] == '-' && argv[1][2] == '\0') {
		argv++;
		argc--;
	}
	if (argc != 2 || parse(argv[1], &ts) != 0) {
		dprintf(2, "usage: sleep seconds\n");
		return 1;
	}
	// nanosleep leaves the unslept time in ts, so a retry sleeps only the rest.
	while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
		;
	return 0;
}
