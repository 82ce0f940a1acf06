// What cp and mv share: copying a file or a tree (user/lib/copyfile.c).
#pragma once

#include <sys/stat.h>

// Copies src (whose lstat is sb) to dst; directories whole when recurse.
// Messages name the program; returns 0 or 1.
int copy_path(const char *src, const char *dst, const struct stat *sb, int recurse,
	      int preserve, int force);
// dir + "/" + the last component of path, in buf (n bytes); -1 if too long.
int path_in_dir(char *buf, size_t n, const char *dir, const char *path);
