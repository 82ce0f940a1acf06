// What the file tools share: copying a file or a tree for cp and mv
// (user/lib/copyfile.c), the old count form of head and tail (countarg.c).
#pragma once

#include <stddef.h>
#include <sys/stat.h>

// Copies src (whose lstat is sb) to dst; directories whole when recurse.
// Messages name the program; returns 0 or 1.
int copy_path(const char *src, const char *dst, const struct stat *sb, int recurse,
	      int preserve, int force);
// dir + "/" + the last component of path, in buf (n bytes); -1 if too long.
int path_in_dir(char *buf, size_t n, const char *dir, const char *path);
// "tool -5 ..." as "tool -n 5 ...": argv replaced when its first
// argument is a dash and digits.
void old_count_form(int *argc, char ***argv);
