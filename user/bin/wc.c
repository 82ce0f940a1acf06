// wc [-clmw] [file ...]: lines, words and bytes of each file (standard
// input without one, or for "-"), and a total for more than one; the
// letters choose the columns (-m counts characters as bytes).

#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

// Reads each input once in blocks and gathers all three counts whatever the options; the want
// flags only choose the columns that show prints. count adds each finished input to the shared
// totals, which main prints last.
static int want_l, want_w, want_c;
static unsigned long long tot_l, tot_w, tot_c;

static void show(unsigned long long l, unsigned long long w, unsigned long long c,
		 const char *name)
{
	if (want_l)
		printf(" %7llu", l);
	if (want_w)
		printf(" %7llu", w);
	if (want_c)
		printf(" %7llu", c);
	printf("%s%s\n", name ? " " : "", name ? name : "");
}

static int count(int fd, const char *name, const char *label)
{
	static char buf[8192];
	unsigned long long l = 0, w = 0, c = 0;
	// Kept across reads, so a word split between two blocks counts once.
	int in_word = 0;
	for (;;) {
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n == 0)
			break;
		if (n < 0) {
			if (errno == EINTR)
				continue;
			warn("%s", name);
			return 1;
		}
		c += (unsigned long long)n;
		for (ssize_t i = 0; i < n; i++) {
			char ch = buf[i];
			if (ch == '\n')
				l++;
			int space = ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' ||
				    ch == '\v' || ch == '\f';
			// A word counts at its first byte: "ab  c\n" gives 2 words, and its second space
			// changes nothing.
			if (!space && !in_word)
				w++;
			in_word = !space;
		}
	}
	// A read error returns before this, so a failed input gets no row and adds nothing to the
	// totals.
	tot_l += l;
	tot_w += w;
	tot_c += c;
	show(l, w, c, label);
	return 0;
}

int main(int argc, char **argv)
{
	int ch;
	while ((ch = getopt(argc, argv, "clmw")) != -1) {
		switch (ch) {
		case 'l':
			want_l = 1;
			break;
		case 'w':
			want_w = 1;
			break;
		case 'c':
		case 'm':
			want_c = 1;
			break;
		default:
			dprintf(2, "usage: wc [-clmw] [file ...]\n");
			return 1;
		}
	}
	if (!want_l && !want_w && !want_c)
		want_l = want_w = want_c = 1;
	argc -= optind;
	argv += optind;
	int rc = 0;
	if (argc == 0)
		rc = count(0, "stdin", NULL);
	for (int i = 0; i < argc; i++) {
		if (strcmp(argv[i], "-") == 0) {
			rc |= count(0, "stdin", "-");
			continue;
		}
		int fd = open(argv[i], O_RDONLY);
		if (fd < 0) {
			warn("%s", argv[i]);
			rc = 1;
			continue;
		}
		rc |= count(fd, argv[i], argv[i]);
		close(fd);
	}
	// argc now counts operands, including those that failed to open, so the total still appears
	// for them.
	if (argc > 1)
		show(tot_l, tot_w, tot_c, "total");
	fflush(stdout);
	return rc;
}
