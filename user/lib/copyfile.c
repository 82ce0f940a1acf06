// Copying files and trees for cp and mv: regular files by their bytes,
// directories entry by entry, links as links, the other nodes made anew.

#include <dirent.h>
#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "filetools.h"

// Copies one file-system object, or a whole tree, to a given path, and builds that path when the
// target is a directory. copy_path picks the method from the caller's stat record: it calls itself
// for directory entries, makes links and nodes anew, and leaves the rest to copy_file. A failed
// copy is reported where it happens and returned as 1, so a tree copy goes on past a bad entry.
// path_in_dir instead prints nothing and returns -1 with errno set.
int path_in_dir(char *buf, size_t n, const char *dir, const char *path)
{
	size_t len = strlen(path);
	// Trailing slashes are dropped first, so "a/b/" in "d" gives "d/b".
	while (len > 1 && path[len - 1] == '/')
		len--;
	size_t start = len;
	while (start > 0 && path[start - 1] != '/')
		start--;
	int k = snprintf(buf, n, "%s%s%.*s", dir,
			 dir[0] != '\0' && dir[strlen(dir) - 1] == '/' ? "" : "/",
			 (int)(len - start), path + start);
	if (k < 0 || (size_t)k >= n) {
		errno = ENAMETOOLONG;
		return -1;
	}
	return 0;
}

static void keep_times(const char *dst, const struct stat *sb)
{
	struct timeval tv[2];
#ifdef USER_HOST_BUILD
	tv[0].tv_sec = sb->st_atim.tv_sec;
	tv[0].tv_usec = sb->st_atim.tv_nsec / 1000;
	tv[1].tv_sec = sb->st_mtim.tv_sec;
	tv[1].tv_usec = sb->st_mtim.tv_nsec / 1000;
#else
	tv[0].tv_sec = sb->st_atimespec.tv_sec;
	tv[0].tv_usec = sb->st_atimespec.tv_nsec / 1000;
	tv[1].tv_sec = sb->st_mtimespec.tv_sec;
	tv[1].tv_usec = sb->st_mtimespec.tv_nsec / 1000;
#endif
	if (utimes(dst, tv) != 0)
		warn("%s", dst);
}

static int copy_file(const char *src, const char *dst, const struct stat *sb, int preserve,
		     int force)
{
	int in = open(src, O_RDONLY);
	if (in < 0) {
		warn("%s", src);
		return 1;
	}
	int out = open(dst, O_WRONLY | O_CREAT | O_TRUNC, sb->st_mode & 0777);
	// With force, a destination that exists but cannot be opened is removed and created anew;
	// after ENOENT there is nothing to remove.
	if (out < 0 && force && errno != ENOENT && unlink(dst) == 0)
		out = open(dst, O_WRONLY | O_CREAT | O_TRUNC, sb->st_mode & 0777);
	if (out < 0) {
		warn("%s", dst);
		close(in);
		return 1;
	}
	static char buf[16384];
	int rc = 0;
	for (;;) {
		ssize_t n = read(in, buf, sizeof(buf));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			warn("%s", src);
			rc = 1;
			break;
		}
		if (n == 0)
			break;
		// A write may take only part of the buffer, so the loop resumes at off.
		for (ssize_t off = 0; off < n;) {
			ssize_t w = write(out, buf + off, (size_t)(n - off));
			if (w < 0 && errno == EINTR)
				continue;
			if (w <= 0) {
				warn("%s", dst);
				rc = 1;
				break;
			}
			off += w;
		}
		if (rc)
			break;
	}
	// close can report a late write error, which must fail the copy too.
	if (close(out) != 0 && rc == 0) {
		warn("%s", dst);
		rc = 1;
	}
	close(in);
	// The mode given to open is cut by the umask and ignored for an existing file, hence the
	// chmod.
	if (rc == 0 && preserve) {
		if (chmod(dst, sb->st_mode & 07777) != 0)
			warn("%s", dst);
		keep_times(dst, sb);
	}
	return rc;
}

int copy_path(const char *src, const char *dst, const struct stat *sb, int recurse,
	      int preserve, int force)
{
	if (S_ISDIR(sb->st_mode)) {
		if (!recurse) {
			warnx("%s is a directory (not copied)", src);
			return 1;
		}
		struct stat db;
		if (stat(dst, &db) != 0) {
			// Owner access is added so that entries can be created even when the source is, say,
			// 0555; the chmod after the loop sets the real mode.
			if (mkdir(dst, (sb->st_mode & 0777) | 0700) != 0) {
				warn("%s", dst);
				return 1;
			}
		} else if (!S_ISDIR(db.st_mode)) {
			errno = ENOTDIR;
			warn("%s", dst);
			return 1;
		}
		DIR *d = opendir(src);
		if (d == NULL) {
			warn("%s", src);
			return 1;
		}
		int rc = 0;
		struct dirent *e;
		while ((e = readdir(d)) != NULL) {
			if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
				continue;
			char s[1024], t[1024];
			if (snprintf(s, sizeof(s), "%s/%s", src, e->d_name) >= (int)sizeof(s) ||
			    snprintf(t, sizeof(t), "%s/%s", dst, e->d_name) >= (int)sizeof(t)) {
				errno = ENAMETOOLONG;
				warn("%s/%s", src, e->d_name);
				rc = 1;
				continue;
			}
			struct stat eb;
			// lstat keeps a link inside the tree a link.
			if (lstat(s, &eb) != 0) {
				warn("%s", s);
				rc = 1;
				continue;
			}
			rc |= copy_path(s, t, &eb, recurse, preserve, force);
		}
		closedir(d);
		// Mode and times wait until the entries exist, as creating them needs write access and
		// changes the directory's modification time.
		if (chmod(dst, sb->st_mode & 07777) != 0) {
			warn("%s", dst);
			rc = 1;
		}
		if (preserve)
			keep_times(dst, sb);
		return rc;
	}
	if (S_ISLNK(sb->st_mode)) {
		char target[1024];
		ssize_t n = readlink(src, target, sizeof(target) - 1);
		if (n < 0) {
			warn("%s", src);
			return 1;
		}
		target[n] = '\0';
		if (symlink(target, dst) != 0 && !(errno == EEXIST && unlink(dst) == 0 &&
						   symlink(target, dst) == 0)) {
			warn("%s", dst);
			return 1;
		}
		return 0;
	}
	if (!S_ISREG(sb->st_mode) && recurse) {
		if (mknod(dst, sb->st_mode, sb->st_rdev) != 0) {
			warn("%s", dst);
			return 1;
		}
		return 0;
	}
	return copy_file(src, dst, sb, preserve, force);
}
