// dmesg [-acr]: the kernel's message buffer (kern.msgbuf), oldest first.
// The sysctl hands over the whole ring from the oldest byte that can
// still be there: before the ring first fills, that is its unwritten
// (zero) part, which is not text; once it has wrapped, the first line is
// cut and left out. Each line's "<N>" priority prefix is taken off (-r
// keeps it), and lines logged under another facility than the kernel's
// (console output copied to the log, the system logger's records) are
// shown only with -a. -c clears the buffer after reading it.

#include <err.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysctl.h>
#include <unistd.h>

static int all, raw;
static char out[8192];
static size_t out_len;

static void put(const char *p, size_t n)
{
	while (n > 0) {
		size_t k = sizeof(out) - out_len < n ? sizeof(out) - out_len : n;
		memcpy(out + out_len, p, k);
		out_len += k;
		p += k;
		n -= k;
		if (out_len == sizeof(out) || n > 0) {
			(void)!write(1, out, out_len);
			out_len = 0;
		}
	}
}

// One line (without its newline): its prefix read and maybe dropped.
static void line(const char *p, size_t n)
{
	size_t skip = 0;
	long pri = -1;
	if (n > 2 && p[0] == '<') {
		size_t i = 1;
		long v = 0;
		while (i < n && i < 12 && p[i] >= '0' && p[i] <= '9')
			v = v * 10 + (p[i++] - '0');
		if (i > 1 && i < n && p[i] == '>') {
			pri = v;
			skip = i + 1;
		}
	}
	if (pri >= 8 && !all)
		return; // another facility's record
	if (raw)
		skip = 0;
	put(p + skip, n - skip);
	put("\n", 1);
}

int main(int argc, char **argv)
{
	int clear = 0, ch;
	while ((ch = getopt(argc, argv, "acr")) != -1) {
		switch (ch) {
		case 'a': all = 1; break;
		case 'c': clear = 1; break;
		case 'r': raw = 1; break;
		default:
			dprintf(2, "usage: dmesg [-acr]\n");
			return 1;
		}
	}
	if (optind != argc) {
		dprintf(2, "usage: dmesg [-acr]\n");
		return 1;
	}
	size_t len = 0;
	if (sysctlbyname("kern.msgbuf", NULL, &len, NULL, 0) != 0)
		err(1, "kern.msgbuf");
	len += 4096;
	char *buf = malloc(len);
	if (buf == NULL)
		errx(1, "out of memory");
	if (sysctlbyname("kern.msgbuf", buf, &len, NULL, 0) != 0)
		err(1, "kern.msgbuf");
	// The unwritten part is zeros; a zero byte is never text.
	size_t n = 0;
	for (size_t i = 0; i < len; i++)
		if (buf[i] != '\0')
			buf[n++] = buf[i];
	size_t start = 0;
	if (n == len && n > 0) {
		// Full of text: the ring has wrapped, its oldest line is cut.
		const char *nl = memchr(buf, '\n', n);
		start = nl != NULL ? (size_t)(nl - buf) + 1 : 0;
	}
	for (size_t i = start; i < n;) {
		const char *nl = memchr(buf + i, '\n', n - i);
		size_t e = nl != NULL ? (size_t)(nl - buf) : n;
		line(buf + i, e - i);
		i = e + 1;
	}
	if (out_len > 0)
		(void)!write(1, out, out_len);
	if (clear) {
		int one = 1;
		if (sysctlbyname("kern.msgbuf_clear", NULL, NULL, &one, sizeof(one)) != 0)
			err(1, "kern.msgbuf_clear");
	}
	return 0;
}
