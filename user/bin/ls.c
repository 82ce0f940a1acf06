// ls [-1Aadl] [path ...]: the names in each directory, sorted (dot
// names only with -a, all but "." and ".." with -A); -d lists a directory
// operand itself; -l adds mode, links, owner, group and size (the device
// number for device nodes, the target for links). Exit status 1 when a
// name cannot be read (the others are still listed).

#include <dirent.h>
#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Names are gathered, sorted and printed one per line, with show as the common way out for both
// operands and directory entries. main goes over the operands twice, printing the non-directories
// first and then handing the rest to list_dir, which collects a whole directory before showing it.
// The flags are set during option parsing and steer each of these steps.
static int all, almost_all, dirs_as_files, longform;

// Fills s with ten characters and a terminator, so it needs 11 bytes. The top four bits pick the
// type letter: a directory has 4 there, giving 'd'. Set-id and sticky bits replace the x places,
// in capitals when the execute bit is off: 0104755 gives "-rwsr-xr-x".
static void mode_text(mode_t m, char *s)
{
	static const char types[] = "?pc?d?b?-?l?s???";
	s[0] = types[(m >> 12) & 0xf];
	const char *rwx = "rwxrwxrwx";
	for (int i = 0; i < 9; i++)
		s[1 + i] = (m & (0400 >> i)) ? rwx[i] : '-';
	if (m & S_ISUID)
		s[3] = (m & 0100) ? 's' : 'S';
	if (m & S_ISGID)
		s[6] = (m & 010) ? 's' : 'S';
	if (m & S_ISVTX)
		s[9] = (m & 01) ? 't' : 'T';
	s[10] = '\0';
}

static void show(const char *dir, const char *name)
{
	if (!longform) {
		printf("%s\n", name);
		return;
	}
	char path[1024];
	// With no dir the name is itself the path, as for operands.
	if (dir != NULL)
		snprintf(path, sizeof(path), "%s/%s", dir, name);
	else
		snprintf(path, sizeof(path), "%s", name);
	struct stat sb;
	if (lstat(path, &sb) != 0) {
		warn("%s", path);
		return;
	}
	char mode[11];
	mode_text(sb.st_mode, mode);
	if (S_ISCHR(sb.st_mode) || (sb.st_mode & S_IFMT) == S_IFBLK)
		printf("%s %3u %4u %4u %#10x %s", mode, (unsigned)sb.st_nlink,
		       (unsigned)sb.st_uid, (unsigned)sb.st_gid, (unsigned)sb.st_rdev, name);
	else
		printf("%s %3u %4u %4u %10lld %s", mode, (unsigned)sb.st_nlink,
		       (unsigned)sb.st_uid, (unsigned)sb.st_gid, (long long)sb.st_size, name);
	if (S_ISLNK(sb.st_mode)) {
		char target[1024];
		// readlink does not terminate the text, so one byte is held back for that.
		ssize_t n = readlink(path, target, sizeof(target) - 1);
		if (n >= 0) {
			target[n] = '\0';
			printf(" -> %s", target);
		}
	}
	printf("\n");
}

static int by_name(const void *a, const void *b)
{
	return strcmp(*(char *const *)a, *(char *const *)b);
}

// Insertion sort in strcmp's byte order, so "B" comes before "a"; with n 0 the array, then still
// NULL, is not touched.
static void sort(char **v, int n)
{
	for (int i = 1; i < n; i++)
		for (int j = i; j > 0 && by_name(&v[j - 1], &v[j]) > 0; j--) {
			char *t = v[j];
			v[j] = v[j - 1];
			v[j - 1] = t;
		}
}

static int list_dir(const char *path)
{
	DIR *d = opendir(path);
	if (d == NULL) {
		warn("%s", path);
		return 1;
	}
	char **names = NULL;
	int n = 0, cap = 0;
	struct dirent *e;
	errno = 0;
	while ((e = readdir(d)) != NULL) {
		const char *nm = e->d_name;
		if (nm[0] == '.' && !all && !almost_all)
			continue;
		if (!all && (strcmp(nm, ".") == 0 || strcmp(nm, "..") == 0))
			continue;
		if (n == cap) {
			cap = cap ? cap * 2 : 64;
			char **grown = malloc(sizeof(char *) * (size_t)cap);
			if (grown == NULL) {
				warnx("out of memory");
				closedir(d);
				return 1;
			}
			if (n > 0)
				memcpy(grown, names, sizeof(char *) * (size_t)n);
			names = grown;
		}
		size_t len = strlen(nm);
		names[n] = malloc(len + 1);
		if (names[n] == NULL) {
			warnx("out of memory");
			closedir(d);
			return 1;
		}
		// Copied because the entry may be overwritten by the next readdir.
		memcpy(names[n], nm, len + 1);
		n++;
		// readdir returns NULL both at the end and on an error; only errno tells them apart, so it
		// must be 0 before the next call.
		errno = 0;
	}
	int rc = 0;
	if (errno != 0) {
		warn("%s", path);
		rc = 1;
	}
	closedir(d);
	sort(names, n);
	for (int i = 0; i < n; i++)
		show(path, names[i]);
	return rc;
}

int main(int argc, char **argv)
{
	int c;
	while ((c = getopt(argc, argv, "1Aadl")) != -1) {
		switch (c) {
		case '1':
			break;
		case 'A':
			almost_all = 1;
			break;
		case 'a':
			all = 1;
			break;
		case 'd':
			dirs_as_files = 1;
			break;
		case 'l':
			longform = 1;
			break;
		default:
			dprintf(2, "usage: ls [-1Aadl] [path ...]\n");
			return 1;
		}
	}
	if (optind == argc) {
		int rc = dirs_as_files ? (show(NULL, "."), 0) : list_dir(".");
		fflush(stdout);
		return rc;
	}
	// Files first, then each directory under its name.
	int rc = 0, many = argc - optind > 1, shown = 0;
	for (int i = optind; i < argc; i++) {
		struct stat sb;
		if (lstat(argv[i], &sb) != 0) {
			warn("%s", argv[i]);
			rc = 1;
			argv[i] = NULL;
			continue;
		}
		if (dirs_as_files || !S_ISDIR(sb.st_mode) ||
		    (S_ISLNK(sb.st_mode) && longform)) {
			// A link to a directory is left for the second pass, which lists what it points to;
			// with -l or -d, or when it leads nowhere, the link itself is shown. A NULL operand is
			// one already dealt with.
			if (S_ISLNK(sb.st_mode) && !longform && !dirs_as_files &&
			    stat(argv[i], &sb) == 0 && S_ISDIR(sb.st_mode))
				continue;
			show(NULL, argv[i]);
			argv[i] = NULL;
			shown = 1;
		}
	}
	for (int i = optind; i < argc; i++) {
		if (argv[i] == NULL)
			continue;
		// The blank line goes between groups only, so the first heading has none unless files were
		// printed above it.
		if (many)
			printf("%s%s:\n", shown ? "\n" : "", argv[i]);
		shown = 1;
		rc |= list_dir(argv[i]);
	}
	fflush(stdout);
	return rc;
}
