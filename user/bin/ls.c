// ls [-a] [-l] [path ...]: the names in each directory, sorted (dot
// names only with -a); -l adds mode, links, owner, group and size (the
// device number for device nodes, the target for links).

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int all, longform;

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
	if (dir != NULL)
		snprintf(path, sizeof(path), "%s/%s", dir, name);
	else
		snprintf(path, sizeof(path), "%s", name);
	struct stat sb;
	if (lstat(path, &sb) != 0) {
		dprintf(2, "ls: %s: %s\n", path, strerror(errno));
		return;
	}
	char mode[11];
	mode_text(sb.st_mode, mode);
	if (S_ISCHR(sb.st_mode) || (sb.st_mode & S_IFMT) == S_IFBLK)
		printf("%s %3u %4u %4u %#10x %s", mode, sb.st_nlink, sb.st_uid, sb.st_gid,
		       sb.st_rdev, name);
	else
		printf("%s %3u %4u %4u %10lld %s", mode, sb.st_nlink, sb.st_uid, sb.st_gid,
		       (long long)sb.st_size, name);
	if (S_ISLNK(sb.st_mode)) {
		char target[1024];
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
	int fd = open(path, O_RDONLY);
	if (fd < 0) {
		dprintf(2, "ls: %s: %s\n", path, strerror(errno));
		return 1;
	}
	static char buf[4096];
	char **names = NULL;
	int n = 0, cap = 0;
	long base;
	int got;
	while ((got = getdirentries(fd, buf, sizeof(buf), &base)) > 0) {
		for (int off = 0; off < got;) {
			struct dirent *d = (struct dirent *)(buf + off);
			if (d->d_reclen == 0)
				break;
			off += d->d_reclen;
			if (d->d_fileno == 0 || (!all && d->d_name[0] == '.'))
				continue;
			if (n == cap) {
				cap = cap ? cap * 2 : 64;
				char **grown = malloc(sizeof(char *) * (size_t)cap);
				if (grown == NULL) {
					dprintf(2, "ls: out of memory\n");
					return 1;
				}
				if (n > 0)
					memcpy(grown, names, sizeof(char *) * (size_t)n);
				names = grown;
			}
			names[n] = malloc((size_t)d->d_namlen + 1);
			if (names[n] == NULL)
				return 1;
			memcpy(names[n], d->d_name, d->d_namlen);
			names[n][d->d_namlen] = '\0';
			n++;
		}
	}
	int rc = 0;
	if (got < 0) {
		dprintf(2, "ls: %s: %s\n", path, strerror(errno));
		rc = 1;
	}
	close(fd);
	sort(names, n);
	for (int i = 0; i < n; i++)
		show(path, names[i]);
	return rc;
}

int main(int argc, char **argv)
{
	int i = 1;
	for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; i++) {
		for (const char *f = argv[i] + 1; *f != '\0'; f++) {
			if (*f == 'a')
				all = 1;
			else if (*f == 'l')
				longform = 1;
			else {
				dprintf(2, "usage: ls [-al] [path ...]\n");
				return 1;
			}
		}
	}
	if (i == argc) {
		int rc = list_dir(".");
		fflush(stdout);
		return rc;
	}
	int rc = 0, many = argc - i > 1;
	for (int first = i; i < argc; i++) {
		struct stat sb;
		if (stat(argv[i], &sb) != 0) {
			dprintf(2, "ls: %s: %s\n", argv[i], strerror(errno));
			rc = 1;
			continue;
		}
		if (!S_ISDIR(sb.st_mode)) {
			show(NULL, argv[i]);
			continue;
		}
		if (many)
			printf("%s%s:\n", i > first ? "\n" : "", argv[i]);
		rc |= list_dir(argv[i]);
	}
	fflush(stdout);
	return rc;
}
