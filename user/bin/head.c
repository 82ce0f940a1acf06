// head [-n lines | -c bytes] [file ...]: the first lines (10 unless -n)
// or bytes of each file, or of standard input (also for "-"); with more
// than one file each under a "==> name <==" line.

#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "filetools.h"

// Blocks are read from each file, cut where the count runs out and written straight to descriptor
// 1. main settles the count and its unit from the options, then head works through one open file
// at a time with its own copy of the count, sending each block through write_all, which carries on
// after short or interrupted writes.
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

static int head(int fd, const char *name, unsigned long long want, int bytes)
{
	static char buf[8192];
	while (want > 0) {
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n == 0)
			break;
		if (n < 0) {
			if (errno == EINTR)
				continue;
			warn("%s", name);
			return 1;
		}
		size_t take = (size_t)n;
		if (bytes) {
			if (take > want)
				take = (size_t)want;
			want -= take;
		} else {
			// Ends the block just past the last wanted newline: with 2 lines wanted, "a\nb\nc\n"
			// gives take 4. Otherwise the whole block goes out and want carries over.
			for (size_t i = 0; i < (size_t)n; i++)
				if (buf[i] == '\n' && --want == 0) {
					take = i + 1;
					break;
				}
		}
		if (write_all(buf, take) != 0)
			return 1;
	}
	return 0;
}

static unsigned long long count_arg(const char *s, const char *what)
{
	char *end;
	errno = 0;
	unsigned long long v = strtoul(s, &end, 10);
	// strtoul would take "" as 0 and wrap a negative number round to a huge one, so both are
	// refused here; errno catches overflow.
	if (*s == '\0' || *end != '\0' || *s == '-' || errno != 0)
		errx(1, "invalid %s count: %s", what, s);
	return v;
}

int main(int argc, char **argv)
{
	unsigned long long want = 10;
	old_count_form(&argc, &argv);
	int bytes = 0, ch;
	while ((ch = getopt(argc, argv, "c:n:")) != -1) {
		switch (ch) {
		case 'c':
			want = count_arg(optarg, "byte");
			bytes = 1;
			break;
		case 'n':
			want = count_arg(optarg, "line");
			bytes = 0;
			break;
		default:
			dprintf(2, "usage: head [-n lines | -c bytes] [file ...]\n");
			return 1;
		}
	}
	argc -= optind;
	argv += optind;
	if (argc == 0)
		return head(0, "stdin", want, bytes);
	int rc = 0, shown = 0;
	for (int i = 0; i < argc; i++) {
		int fd = strcmp(argv[i], "-") == 0 ? 0 : open(argv[i], O_RDONLY);
		if (fd < 0) {
			warn("%s", argv[i]);
			rc = 1;
			continue;
		}
		if (argc > 1) {
			printf("%s==> %s <==\n", shown ? "\n" : "",
			       fd == 0 ? "standard input" : argv[i]);
			// The contents bypass stdio, so the heading must leave its buffer first or it would
			// come out after them.
			fflush(stdout);
			shown = 1;
		}
		rc |= head(fd, fd == 0 ? "stdin" : argv[i], want, bytes);
		if (fd != 0)
			close(fd);
	}
	return rc;
}
