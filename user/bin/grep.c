// grep [-cEFHhilnqsvx] [-e pattern] ... [pattern] [file ...]: the lines
// of the files (standard input without one, or for "-") that match any
// pattern. Basic patterns: characters, ".", "[...]" ("[^...]", ranges),
// "*" after an atom, "^" and "$" at the ends, "\" quoting; -E adds "+",
// "?" and "|" between whole alternatives (no groups); -F takes patterns
// as plain strings. Exit status 0 when a line was selected, 1 when none
// was, 2 on an error (bad pattern, unreadable file) unless -q found one.

#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Patterns are compiled into small node arrays, then each input line is tried against them until
// one fits. main first gathers the options and pattern arguments, add_patterns cuts those into
// alternatives, and compile turns each into a slot of pats. After that search assembles lines from
// raw reads and asks matches about each, which runs here from successive start positions. The
// option flags and pats are shared by the whole file, set before the first input is read and only
// read afterwards.
enum { N_CHAR, N_ANY, N_CLASS };
enum { R_ONE, R_STAR, R_PLUS, R_QUEST };

struct node {
	unsigned char type, rep, ch;
	unsigned char set[32];
};

struct pattern {
	int bol, eol;
	int n;
	struct node *nodes;
	// Points into the argument string, not at a copy; being non-NULL is also what tells matches to
	// ignore the nodes.
	const char *fixed; // -F
	size_t fixed_len;
};

#define MAXPAT 64
static struct pattern pats[MAXPAT];
static int npats;
static int opt_c, opt_E, opt_F, opt_H, opt_h, opt_i, opt_l, opt_n, opt_q, opt_s, opt_v, opt_x;

static int lower(int c)
{
	return c >= 'A' && c <= 'Z' ? c + 32 : c;
}

// Sets bit c of a 256-bit map: 'a' is 97, so byte 12, bit 1. With -i both cases are set here,
// since one looks the byte up unfolded.
static void set_bit(unsigned char *set, int c)
{
	set[(unsigned char)c >> 3] |= (unsigned char)(1 << (c & 7));
	if (opt_i) {
		int l = lower(c), u = c >= 'a' && c <= 'z' ? c - 32 : c;
		set[(unsigned char)l >> 3] |= (unsigned char)(1 << (l & 7));
		set[(unsigned char)u >> 3] |= (unsigned char)(1 << (u & 7));
	}
}

static void bad(const char *why, const char *p)
{
	warnx("%s: %s", p, why);
	exit(2);
}

// One alternative, text from s to e.
static void compile(const char *s, const char *e, const char *whole)
{
	if (npats == MAXPAT)
		bad("too many patterns", whole);
	struct pattern *p = &pats[npats++];
	memset(p, 0, sizeof(*p));
	if (opt_F) {
		p->fixed = s;
		p->fixed_len = (size_t)(e - s);
		return;
	}
	// Every node uses up at least one character of the text, so this many are enough; the extra
	// one keeps an empty pattern from asking for zero bytes. Zeroed nodes start as R_ONE with an
	// empty set.
	p->nodes = calloc((size_t)(e - s) + 1, sizeof(struct node));
	if (p->nodes == NULL)
		bad("out of memory", whole);
	if (s < e && *s == '^') {
		p->bol = 1;
		s++;
	}
	while (s < e) {
		char c = *s;
		if (c == '$' && s + 1 == e) {
			p->eol = 1;
			break;
		}
		int rep = c == '*' ? R_STAR : opt_E && c == '+' ? R_PLUS : opt_E && c == '?' ? R_QUEST : -1;
		// A repetition marks the node before it. With nothing to repeat, as in "*a", a basic
		// pattern takes the star as a plain character, while -E rejects it.
		if (rep >= 0 && p->n > 0 && p->nodes[p->n - 1].rep == R_ONE) {
			p->nodes[p->n - 1].rep = (unsigned char)rep;
			s++;
			continue;
		}
		if (rep >= 0 && opt_E)
			bad("repetition of nothing", whole);
		if (opt_E && (c == '(' || c == ')' || c == '{'))
			bad("groups and counts are not supported", whole);
		struct node *n = &p->nodes[p->n++];
		if (c == '.') {
			n->type = N_ANY;
			s++;
		} else if (c == '[') {
			n->type = N_CLASS;
			const char *q = s + 1;
			int neg = q < e && *q == '^';
			q += neg;
			int first = 1;
			// A "]" straight after "[" or "[^" is a member, not the end, and a "-" just before the
			// closing "]" is a plain character: "[]a-]" holds "]", "a" and "-".
			while (q < e && (*q != ']' || first)) {
				int lo = (unsigned char)*q;
				if (q + 2 < e && q[1] == '-' && q[2] != ']') {
					for (int k = lo; k <= (unsigned char)q[2]; k++)
						set_bit(n->set, k);
					q += 3;
				} else {
					set_bit(n->set, lo);
					q++;
				}
				first = 0;
			}
			if (q >= e)
				bad("unmatched [", whole);
			// Inverted only once the members are in, so with -i "[^a]" shuts out both "a" and "A".
			if (neg)
				for (int k = 0; k < 32; k++)
					n->set[k] = (unsigned char)~n->set[k];
			s = q + 1;
		} else {
			if (c == '\\') {
				if (s + 1 == e)
					bad("trailing backslash", whole);
				if (!opt_E && (s[1] == '(' || s[1] == ')' || s[1] == '{'))
					bad("groups and counts are not supported", whole);
				c = *++s;
			}
			n->type = N_CHAR;
			n->ch = (unsigned char)(opt_i ? lower((unsigned char)c) : c);
			s++;
		}
	}
}

static int one(const struct node *n, unsigned char c)
{
	switch (n->type) {
	case N_ANY:
		return 1;
	case N_CLASS:
		return (n->set[c >> 3] >> (c & 7)) & 1;
	default:
		return (opt_i ? lower(c) : c) == n->ch;
	}
}

// Does the pattern from node i match the text from t, to its end if eol?
static int here(const struct pattern *p, int i, const char *t, const char *end)
{
	for (; i < p->n; i++) {
		const struct node *n = &p->nodes[i];
		if (n->rep == R_ONE) {
			if (t == end || !one(n, (unsigned char)*t))
				return 0;
			t++;
			continue;
		}
		// Take as many characters as fit, then give them back one at a time until the rest of the
		// pattern matches. For "a*ab" on "aab" the star first takes both a's, the rest fails, and
		// after giving one back it succeeds. "+" must keep one, "?" takes at most one.
		int min = n->rep == R_PLUS;
		const char *q = t;
		while (q < end && (n->rep != R_QUEST || q == t) && one(n, (unsigned char)*q))
			q++;
		for (; q >= t + min; q--)
			if (here(p, i + 1, q, end))
				return 1;
		return 0;
	}
	return !p->eol || t == end;
}

static int matches(const char *line, size_t len)
{
	const char *end = line + len;
	for (int k = 0; k < npats; k++) {
		const struct pattern *p = &pats[k];
		if (p->fixed != NULL) {
			for (size_t off = 0; off + p->fixed_len <= len; off++) {
				if (opt_x && (off != 0 || p->fixed_len != len))
					break;
				size_t j = 0;
				while (j < p->fixed_len &&
				       (opt_i ? lower((unsigned char)line[off + j]) ==
							lower((unsigned char)p->fixed[j])
					      : line[off + j] == p->fixed[j]))
					j++;
				if (j == p->fixed_len)
					return 1;
			}
			continue;
		}
		// A copy, so that -x can force both anchors without changing the stored pattern.
		struct pattern whole = *p;
		if (opt_x)
			whole.bol = whole.eol = 1;
		// t may reach end, where a pattern that needs no characters, such as "$", still matches.
		for (const char *t = line; t <= end; t++) {
			if (here(&whole, 0, t, end))
				return 1;
			if (whole.bol)
				break;
		}
	}
	return 0;
}

static char line[1 << 16];

// 0: a line selected, 1: none, 2: the file could not be read.
static int search(int fd, const char *name, int show_name)
{
	static char buf[8192];
	size_t len = 0;
	unsigned long long no = 0, count = 0;
	int eof = 0, rc = 1;
	while (!eof) {
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			if (!opt_s)
				warn("%s", name);
			return 2;
		}
		eof = n == 0;
		// At end of input n is 0, and the second condition gives one extra pass for a last line
		// without its newline; buf is not looked at then.
		for (ssize_t i = 0; i < n || (eof && len > 0 && i == 0); i++) {
			int nl = !eof && buf[i] == '\n';
			if (!eof && !nl && len < sizeof(line)) {
				line[len++] = buf[i];
				continue;
			}
			if (!eof && !nl)
				continue; // past the line's room: the rest is not looked at
			no++;
			// Both sides are 0 or 1, so -v just flips the test.
			if (matches(line, len) != opt_v) {
				rc = 0;
				count++;
				if (opt_q)
					return 0;
				if (opt_l) {
					printf("%s\n", name);
					return 0;
				}
				if (!opt_c) {
					if (show_name)
						printf("%s:", name);
					if (opt_n)
						printf("%llu:", no);
					printf("%.*s\n", (int)len, line);
				}
			}
			len = 0;
			if (eof)
				break;
		}
	}
	if (opt_c) {
		if (show_name)
			printf("%s:", name);
		printf("%llu\n", count);
	}
	return rc;
}

static void add_patterns(const char *s)
{
	// Each line of a pattern argument is a pattern; with -E each "|"
	// alternative too.
	const char *start = s;
	for (const char *q = s;; q++) {
		// A quoted "|" does not split and stays in the text for compile to unquote: with -E
		// "a|b\|c" gives "a" and "b\|c".
		int split = *q == '\0' || *q == '\n' ||
			    (opt_E && !opt_F && *q == '|' && (q == s || q[-1] != '\\'));
		if (!split)
			continue;
		compile(start, q, s);
		if (*q == '\0')
			break;
		start = q + 1;
	}
}

static void usage(void)
{
	dprintf(2, "usage: grep [-cEFHhilnqsvx] [-e pattern] ... [pattern] [file ...]\n");
	exit(2);
}

int main(int argc, char **argv)
{
	const char *elist[MAXPAT];
	int ne = 0, ch;
	while ((ch = getopt(argc, argv, "cEe:FHhilnqsvx")) != -1) {
		switch (ch) {
		case 'c': opt_c = 1; break;
		case 'E': opt_E = 1; break;
		case 'F': opt_F = 1; break;
		case 'H': opt_H = 1; opt_h = 0; break;
		case 'h': opt_h = 1; opt_H = 0; break;
		case 'i': opt_i = 1; break;
		case 'l': opt_l = 1; break;
		case 'n': opt_n = 1; break;
		case 'q': opt_q = 1; break;
		case 's': opt_s = 1; break;
		case 'v': opt_v = 1; break;
		case 'x': opt_x = 1; break;
		case 'e':
			if (ne == MAXPAT)
				errx(2, "too many patterns");
			elist[ne++] = optarg;
			break;
		default:
			usage();
		}
	}
	argc -= optind;
	argv += optind;
	if (ne == 0) {
		if (argc == 0)
			usage();
		elist[ne++] = *argv++;
		argc--;
	}
	// Compiled only after the options are read, because -E, -F and -i change the result even when
	// they follow an -e.
	for (int k = 0; k < ne; k++)
		add_patterns(elist[k]);
	int show_name = opt_H || (argc > 1 && !opt_h);
	int found = 0, failed = 0;
	for (int i = 0; i < (argc == 0 ? 1 : argc); i++) {
		const char *arg = argc == 0 ? "-" : argv[i];
		int fd = strcmp(arg, "-") == 0 ? 0 : open(arg, O_RDONLY);
		if (fd < 0) {
			if (!opt_s)
				warn("%s", arg);
			failed = 1;
			continue;
		}
		int r = search(fd, fd == 0 ? "(standard input)" : arg, show_name);
		if (fd != 0)
			close(fd);
		found |= r == 0;
		failed |= r == 2;
		if (found && opt_q)
			break;
	}
	fflush(stdout);
	// With -q a selected line outranks an unreadable file; otherwise a failure gives 2 whatever
	// was found.
	if (opt_q && found)
		return 0;
	return failed ? 2 : found ? 0 : 1;
}
