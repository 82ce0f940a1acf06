// cp [-fpRr] source target, cp [-fpRr] source ... directory: copies files
// (and with -R or -r whole directories, links as links). -p keeps modes
// and times, -f replaces a target that cannot be opened. A target that
// is a directory takes each source under its own name.

#include <err.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "filetools.h"

static void usage(void)
{
	dprintf(2, "usage: cp [-fpRr] source target\n       cp [-fpRr] source ... directory\n");
	_exit(1);
}

static int one(const char *src, const char *dst, int recurse, int preserve, int force)
{
	struct stat sb, db;
	if ((recurse ? lstat(src, &sb) : stat(src, &sb)) != 0) {
		warn("%s", src);
		return 1;
	}
	if (stat(dst, &db) == 0 && db.st_dev == sb.st_dev && db.st_ino == sb.st_ino) {
		warnx("%s and %s are identical (not copied)", src, dst);
		return 1;
	}
	return copy_path(src, dst, &sb, recurse, preserve, force);
}

int main(int argc, char **argv)
{
	int recurse = 0, preserve = 0, force = 0, ch;
	while ((ch = getopt(argc, argv, "fpRr")) != -1) {
		switch (ch) {
		case 'f': force = 1; break;
		case 'p': preserve = 1; break;
		case 'R':
		case 'r': recurse = 1; break;
		default: usage();
		}
	}
	argc -= optind;
	argv += optind;
	if (argc < 2)
		usage();
	const char *target = argv[argc - 1];
	struct stat tb;
	int to_dir = stat(target, &tb) == 0 && S_ISDIR(tb.st_mode);
	if (!to_dir && argc > 2) {
		errno = ENOTDIR;
		warn("%s", target);
		return 1;
	}
	int rc = 0;
	for (int i = 0; i < argc - 1; i++) {
		char path[1024];
		const char *dst = target;
		if (to_dir) {
			if (path_in_dir(path, sizeof(path), target, argv[i]) != 0) {
				warn("%s", argv[i]);
				rc = 1;
				continue;
			}
			dst = path;
		}
		rc |= one(argv[i], dst, recurse, preserve, force);
	}
	return rc;
}
