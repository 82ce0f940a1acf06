// rm [-dfRrv] file ...: removes files; -r (-R) whole directories, -d
// empty ones; -f says nothing of names that are not there and makes a
// missing operand list no error; -v names each removed. "." and ".."
// are never removed.

#include <dirent.h>
#include <err.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Each operand goes depth first through one routine that calls itself for a directory's entries
// and then calls rmdir on the directory. The flags are set while options are parsed and read
// throughout the recursion. A failure is reported on stderr and becomes exit status 1, while the
// remaining names are still tried.
static int recurse, dirs, force, verbose;

static int gone(const char *path)
{
	if (verbose)
		printf("%s\n", path);
	return 0;
}

static int rm(const char *path)
{
	// lstat judges a symbolic link itself, so a link to a directory is unlinked and never
	// descended into.
	struct stat sb;
	if (lstat(path, &sb) != 0) {
		if (force && errno == ENOENT)
			return 0;
		warn("%s", path);
		return 1;
	}
	if (!S_ISDIR(sb.st_mode)) {
		if (unlink(path) != 0) {
			warn("%s", path);
			return 1;
		}
		return gone(path);
	}
	if (!recurse && !dirs) {
		errno = EISDIR;
		warn("%s", path);
		return 1;
	}
	int rc = 0;
	if (recurse) {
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
			// snprintf returns the length it needed, so 1024 or more means p was cut short and
			// could name a different file; the entry is skipped.
			if (snprintf(p, sizeof(p), "%s/%s", path, e->d_name) >= (int)sizeof(p)) {
				errno = ENAMETOOLONG;
				warn("%s/%s", path, e->d_name);
				rc = 1;
				continue;
			}
			rc |= rm(p);
		}
		closedir(d);
	}
	if (rmdir(path) != 0) {
		// When an entry inside has already failed and been reported, the non-empty directory is
		// not reported again.
		if (rc == 0)
			warn("%s", path);
		return 1;
	}
	return rc | gone(path);
}

int main(int argc, char **argv)
{
	int ch;
	while ((ch = getopt(argc, argv, "dfRrv")) != -1) {
		switch (ch) {
		case 'd': dirs = 1; break;
		case 'f': force = 1; break;
		case 'R':
		case 'r': recurse = 1; break;
		case 'v': verbose = 1; break;
		default:
			dprintf(2, "usage: rm [-dfRrv] file ...\n");
			return 1;
		}
	}
	argc -= optind;
	argv += optind;
	if (argc == 0) {
		if (force)
			return 0;
		dprintf(2, "usage: rm [-dfRrv] file ...\n");
		return 1;
	}
	int rc = 0;
	for (int i = 0; i < argc; i++) {
		const char *base = strrchr(argv[i], '/');
		base = base ? base + 1 : argv[i];
		if (strcmp(base, ".") == 0 || strcmp(base, "..") == 0) {
			warnx("\".\" and \"..\" may not be removed");
			rc = 1;
			continue;
		}
		rc |= rm(argv[i]);
	}
	fflush(stdout);
	return rc;
}
