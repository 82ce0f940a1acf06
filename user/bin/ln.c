// ln [-fsv] source [target], ln [-fsv] source ... directory: hard links
// (symbolic with -s) to the sources; a target that is a directory takes
// each under its own name, none names "." . -f replaces an existing
// target; -v names each made.

#include <err.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "filetools.h"

static int sym, force, verbose;

static int one(const char *src, const char *dst)
{
	struct stat sb;
	if (!sym && stat(src, &sb) != 0) {
		warn("%s", src);
		return 1;
	}
	if (force && lstat(dst, &sb) == 0 && !S_ISDIR(sb.st_mode) && unlink(dst) != 0) {
		warn("%s", dst);
		return 1;
	}
	if ((sym ? symlink(src, dst) : link(src, dst)) != 0) {
		warn("%s", dst);
		return 1;
	}
	if (verbose)
		printf("%s -> %s\n", dst, src);
	return 0;
}

int main(int argc, char **argv)
{
	int ch;
	while ((ch = getopt(argc, argv, "fsv")) != -1) {
		switch (ch) {
		case 'f': force = 1; break;
		case 's': sym = 1; break;
		case 'v': verbose = 1; break;
		default:
			dprintf(2, "usage: ln [-fsv] source [target]\n       ln [-fsv] source ... directory\n");
			return 1;
		}
	}
	argc -= optind;
	argv += optind;
	if (argc == 0) {
		dprintf(2, "usage: ln [-fsv] source [target]\n       ln [-fsv] source ... directory\n");
		return 1;
	}
	const char *target = argc == 1 ? "." : argv[argc - 1];
	int nsrc = argc == 1 ? 1 : argc - 1;
	struct stat tb;
	int to_dir = stat(target, &tb) == 0 && S_ISDIR(tb.st_mode);
	if (!to_dir && nsrc > 1) {
		errno = ENOTDIR;
		warn("%s", target);
		return 1;
	}
	int rc = 0;
	for (int i = 0; i < nsrc; i++) {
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
		rc |= one(argv[i], dst);
	}
	fflush(stdout);
	return rc;
}
