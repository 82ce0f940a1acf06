// cat [-bnsu] [file ...]: the files (or standard input, also for "-") in
// turn. -n numbers every output line, -b only those that are not blank,
// -s squeezes runs of blank lines to one; -u is taken (output is never
// held back past a read). Numbering runs on across the files.

#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int number, number_nonblank, squeeze;
static char out[8192];
static size_t out_len;
static int write_failed;

static void flush_out(void)
{
	for (size_t off = 0; off < out_len && !write_failed;) {
		ssize_t w = write(1, out + off, out_len - off);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0) {
			warn("stdout");
			write_failed = 1;
			break;
		}
		off += (size_t)w;
	}
	out_len = 0;
}

static void put(const char *p, size_t n)
{
	while (n > 0) {
		size_t k = sizeof(out) - out_len < n ? sizeof(out) - out_len : n;
		memcpy(out + out_len, p, k);
		out_len += k;
		p += k;
		n -= k;
		if (out_len == sizeof(out))
			flush_out();
	}
}

// Line state carried from one buffer (and file) to the next.
static int at_start = 1, blanks;
static unsigned long line_no;

static void filter(const char *p, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		char c = p[i];
		if (at_start) {
			if (c == '\n') {
				if (squeeze && blanks++ > 0)
					continue;
			} else {
				blanks = 0;
			}
			if (number && !(number_nonblank && c == '\n')) {
				char num[24];
				int k = snprintf(num, sizeof(num), "%6lu\t", ++line_no);
				put(num, (size_t)k);
			}
		}
		put(&c, 1);
		at_start = c == '\n';
	}
}

static int copy(int fd, const char *name)
{
	static char buf[8192];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n == 0)
			break;
		if (n < 0) {
			if (errno == EINTR)
				continue;
			flush_out();
			warn("%s", name);
			return 1;
		}
		if (number || squeeze)
			filter(buf, (size_t)n);
		else
			put(buf, (size_t)n);
		flush_out();
		if (write_failed)
			return 1;
	}
	return 0;
}

int main(int argc, char **argv)
{
	int c;
	while ((c = getopt(argc, argv, "bnsu")) != -1) {
		switch (c) {
		case 'b':
			number = number_nonblank = 1;
			break;
		case 'n':
			number = 1;
			break;
		case 's':
			squeeze = 1;
			break;
		case 'u':
			break;
		default:
			dprintf(2, "usage: cat [-bnsu] [file ...]\n");
			return 1;
		}
	}
	argc -= optind;
	argv += optind;
	if (argc == 0)
		return copy(0, "stdin");
	int rc = 0;
	for (int i = 0; i < argc && !write_failed; i++) {
		if (strcmp(argv[i], "-") == 0) {
			rc |= copy(0, "stdin");
			continue;
		}
		int fd = open(argv[i], O_RDONLY);
		if (fd < 0) {
			warn("%s", argv[i]);
			rc = 1;
			continue;
		}
		rc |= copy(fd, argv[i]);
		close(fd);
	}
	return rc | write_failed;
}
