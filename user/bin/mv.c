// mv [-f] source target, mv [-f] source ... directory: renames; across
// file systems a copy (the whole tree) followed by the source's removal.
// A target that is a directory takes each source under its own name.

#include <dirent.h>
#include <err.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "filetools.h"

// Renames each source with rename(2), and only when that fails with EXDEV copies it and then
// deletes the original through remove_tree. The removal goes depth first and uses lstat, so a
// symbolic link is itself unlinked and what it points to stays. Results are ORed: one failed entry
// makes the call nonzero, yet its siblings are still tried.
static int remove_tree(const char *path)
{
	struct stat sb;
	if (lstat(path, &sb) != 0)
		return -1;
	if (!S_ISDIR(sb.st_mode))
		return unlink(path);
	DIR *d = opendir(path);
	if (d == NULL)
		return -1;
	struct dirent *e;
	int rc = 0;
	while ((e = readdir(d)) != NULL) {
		if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
			continue;
		char p[1024];
		snprintf(p, sizeof(p), "%s/%s", path, e->d_name);
		rc |= remove_tree(p);
	}
	closedir(d);
	return rc | rmdir(path);
}

static int one(const char *src, const char *dst)
{
	if (rename(src, dst) == 0)
		return 0;
	if (errno != EXDEV) {
		// The lstat below may overwrite errno, so the rename error is kept for the message; an
		// unreachable source is reported alone.
		int e = errno;
		struct stat sb;
		if (lstat(src, &sb) != 0) {
			warn("%s", src);
			return 1;
		}
		errno = e;
		warn("rename %s to %s", src, dst);
		return 1;
	}
	struct stat sb;
	if (lstat(src, &sb) != 0) {
		warn("%s", src);
		return 1;
	}
	// The source is deleted only after copy_path returns 0, so a failed copy leaves it in place.
	if (copy_path(src, dst, &sb, 1, 1, 1) != 0)
		return 1;
	if (remove_tree(src) != 0) {
		warn("%s", src);
		return 1;
	}
	return 0;
}

int main(int argc, char **argv)
{
	int ch;
	while ((ch = getopt(argc, argv, "f")) != -1) {
		if (ch != 'f') {
			dprintf(2, "usage: mv [-f] source target\n       mv [-f] source ... directory\n");
			return 1;
		}
	}
	argc -= optind;
	argv += optind;
	if (argc < 2) {
		dprintf(2, "usage: mv [-f] source target\n       mv [-f] source ... directory\n");
		return 1;
	}
	const char *target = argv[argc - 1];
	struct stat tb;
	int to_dir = stat(target, &tb) == 0 && S_ISDIR(tb.st_mode);
	// With one source a missing target is simply the new name; several sources need a directory.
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
		rc |= one(argv[i], dst);
	}
	return rc;
}
