// chmod [-Rv] mode file ...: sets the files' modes, from an octal number
// or symbolic clauses "[ugoa]*[+-=][rwxXst]*" joined by commas (no
// letters before the operator: all, less the umask). -R goes down
// directories (links not followed); -v names each file changed.

#include <dirent.h>
#include <err.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char *mode_text;
static int recurse, verbose;
static mode_t mask;

// The new mode of a file whose mode is old; -1 for a malformed one.
static long apply(mode_t old)
{
	if (*mode_text >= '0' && *mode_text <= '7') {
		char *end;
		unsigned long m = strtoul(mode_text, &end, 8);
		if (*end != '\0' || m > 07777)
			return -1;
		return (long)m;
	}
	mode_t m = old & 07777;
	const char *p = mode_text;
	for (;;) {
		mode_t who = 0;
		for (;; p++) {
			if (*p == 'u')
				who |= 04700;
			else if (*p == 'g')
				who |= 02070;
			else if (*p == 'o')
				who |= 01007;
			else if (*p == 'a')
				who |= 07777;
			else
				break;
		}
		int masked = who == 0;
		if (masked)
			who = 07777;
		if (*p != '+' && *p != '-' && *p != '=')
			return -1;
		while (*p == '+' || *p == '-' || *p == '=') {
			char op = *p++;
			mode_t bits = 0;
			for (;; p++) {
				if (*p == 'r')
					bits |= 0444;
				else if (*p == 'w')
					bits |= 0222;
				else if (*p == 'x')
					bits |= 0111;
				else if (*p == 'X') {
					if (S_ISDIR(old) || (old & 0111))
						bits |= 0111;
				} else if (*p == 's')
					bits |= 06000;
				else if (*p == 't')
					bits |= 01000;
				else
					break;
			}
			bits &= who;
			if (masked)
				bits &= ~mask;
			if (op == '+')
				m |= bits;
			else if (op == '-')
				m &= ~bits;
			else
				m = (m & ~(who & 07777)) | bits;
		}
		if (*p == '\0')
			return m;
		if (*p++ != ',')
			return -1;
	}
}

static int change(const char *path)
{
	struct stat sb;
	if (lstat(path, &sb) != 0) {
		warn("%s", path);
		return 1;
	}
	int rc = 0;
	if (!S_ISLNK(sb.st_mode) || !recurse) {
		if (S_ISLNK(sb.st_mode) && stat(path, &sb) != 0) {
			warn("%s", path);
			return 1;
		}
		long m = apply(sb.st_mode);
		if (chmod(path, (mode_t)m) != 0) {
			warn("%s", path);
			rc = 1;
		} else if (verbose) {
			printf("%s\n", path);
		}
	}
	if (recurse && S_ISDIR(sb.st_mode)) {
		DIR *d = opendir(path);
		if (d == NULL) {
			warn("%s", path);
			return 1;
		}
		struct dirent *e;
		while ((e = readdir(d)) != NULL) {
			if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
				continue;
			char p[1024];
			if (snprintf(p, sizeof(p), "%s/%s", path, e->d_name) >= (int)sizeof(p)) {
				errno = ENAMETOOLONG;
				warn("%s/%s", path, e->d_name);
				rc = 1;
				continue;
			}
			rc |= change(p);
		}
		closedir(d);
	}
	return rc;
}

int main(int argc, char **argv)
{
	int ch;
	// A mode such as "-w" is not an option: options end before it.
	while (optind < argc && argv[optind][0] == '-' && argv[optind][1] != '\0' &&
	       strspn(argv[optind] + 1, "Rv") == strlen(argv[optind] + 1) &&
	       (ch = getopt(argc, argv, "Rv")) != -1) {
		if (ch == 'R')
			recurse = 1;
		else if (ch == 'v')
			verbose = 1;
	}
	if (optind < argc && strcmp(argv[optind], "--") == 0)
		optind++;
	argc -= optind;
	argv += optind;
	if (argc < 2) {
		dprintf(2, "usage: chmod [-Rv] mode file ...\n");
		return 1;
	}
	mode_text = argv[0];
	mask = umask(0);
	umask(mask);
	if (apply(0100644) < 0)
		errx(1, "invalid file mode: %s", mode_text);
	int rc = 0;
	for (int i = 1; i < argc; i++)
		rc |= change(argv[i]);
	fflush(stdout);
	return rc;
}
