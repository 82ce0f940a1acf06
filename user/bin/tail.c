// tail [-n [+]lines | -c [+]bytes] [file ...]: the last lines (10 unless
// -n) or bytes of each file or of standard input (also for "-"); "+N"
// starts at line or byte N instead. With more than one file each comes
// under a "==> name <==" line. The end is kept in a 512 KiB window: the
// last lines asked for must fit in it.

#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "filetools.h"

#define WINDOW (512 * 1024)

static char ring[WINDOW];

static int write_all(const char *p, size_t n)
{
	while (n > 0) {
		ssize_t w = write(1, p, n);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0) {
			warn("stdout");
			return -1;
		}
		p += w;
		n -= (size_t)w;
	}
	return 0;
}

// From line or byte `from` (1-based) on, as it streams.
static int tail_from(int fd, const char *name, unsigned long long from, int bytes)
{
	static char buf[8192];
	unsigned long long pos = 1; // the line or byte number of the next byte
	for (;;) {
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n == 0)
			return 0;
		if (n < 0) {
			if (errno == EINTR)
				continue;
			warn("%s", name);
			return 1;
		}
		size_t start = (size_t)n;
		for (size_t i = 0; i < (size_t)n; i++) {
			if (pos >= from) {
				start = i;
				break;
			}
			if (bytes || buf[i] == '\n')
				pos++;
		}
		if (pos >= from && start < (size_t)n && write_all(buf + start, (size_t)n - start) != 0)
			return 1;
	}
}

// The last `want` lines or bytes.
static int tail_last(int fd, const char *name, unsigned long long want, int bytes)
{
	unsigned long long total = 0;
	size_t head = 0; // where the next byte goes
	for (;;) {
		size_t room = WINDOW - head;
		ssize_t n = read(fd, ring + head, room > 8192 ? 8192 : room);
		if (n == 0)
			break;
		if (n < 0) {
			if (errno == EINTR)
				continue;
			warn("%s", name);
			return 1;
		}
		total += (unsigned long long)n;
		head = (head + (size_t)n) % WINDOW;
	}
	size_t have = total < WINDOW ? (size_t)total : WINDOW;
	size_t take = 0; // bytes from the end
	if (bytes) {
		take = want < have ? (size_t)want : have;
	} else if (want > 0) {
		// Back from the end: a last line without its newline counts too.
		unsigned long long lines = 0;
		size_t i = 0;
		if (have > 0 && ring[(head + WINDOW - 1) % WINDOW] == '\n')
			i = 1;
		for (; i < have; i++) {
			if (ring[(head + WINDOW - 1 - i) % WINDOW] == '\n' && ++lines == want)
				break;
		}
		take = i < have ? i : have;
	}
	size_t start = (head + WINDOW - take) % WINDOW;
	if (start + take <= WINDOW)
		return write_all(ring + start, take) != 0;
	return write_all(ring + start, WINDOW - start) != 0 ||
	       write_all(ring, take - (WINDOW - start)) != 0;
}

static unsigned long long count_arg(const char *s, const char *what, int *plus)
{
	*plus = *s == '+';
	const char *d = s + (*s == '+' || *s == '-');
	char *end;
	errno = 0;
	unsigned long long v = strtoul(d, &end, 10);
	if (*d == '\0' || *d == '-' || *d == '+' || *end != '\0' || errno != 0)
		errx(1, "invalid %s count: %s", what, s);
	return v;
}

int main(int argc, char **argv)
{
	unsigned long long want = 10;
	old_count_form(&argc, &argv);
	int bytes = 0, plus = 0, ch;
	while ((ch = getopt(argc, argv, "c:n:")) != -1) {
		switch (ch) {
		case 'c':
			want = count_arg(optarg, "byte", &plus);
			bytes = 1;
			break;
		case 'n':
			want = count_arg(optarg, "line", &plus);
			bytes = 0;
			break;
		default:
			dprintf(2, "usage: tail [-n [+]lines | -c [+]bytes] [file ...]\n");
			return 1;
		}
	}
	argc -= optind;
	argv += optind;
	int rc = 0, shown = 0;
	for (int i = 0; i < (argc == 0 ? 1 : argc); i++) {
		const char *arg = argc == 0 ? "-" : argv[i];
		int fd = strcmp(arg, "-") == 0 ? 0 : open(arg, O_RDONLY);
		if (fd < 0) {
			warn("%s", arg);
			rc = 1;
			continue;
		}
		if (argc > 1) {
			printf("%s==> %s <==\n", shown ? "\n" : "", fd == 0 ? "standard input" : arg);
			fflush(stdout);
			shown = 1;
		}
		const char *name = fd == 0 ? "stdin" : arg;
		rc |= plus ? tail_from(fd, name, want, bytes) : tail_last(fd, name, want, bytes);
		if (fd != 0)
			close(fd);
	}
	return rc;
}
