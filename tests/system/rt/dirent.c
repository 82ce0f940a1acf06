// Directory streams over getdirentries: opendir, readdir, closedir.
// Streams closed are kept for the next opendir (the allocator does not
// free), so a walk of a deep tree costs no more than its depth.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

struct rt_dir {
	int fd;
	int len, off;
	long base;
	struct rt_dir *next_free;
	char buf[4096];
};

static struct rt_dir *free_dirs;

DIR *opendir(const char *path)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return NULL;
	struct stat sb;
	if (fstat(fd, &sb) != 0 || !S_ISDIR(sb.st_mode)) {
		close(fd);
		errno = ENOTDIR;
		return NULL;
	}
	struct rt_dir *d = free_dirs;
	if (d != NULL)
		free_dirs = d->next_free;
	else if ((d = malloc(sizeof(*d))) == NULL) {
		close(fd);
		errno = ENOMEM;
		return NULL;
	}
	d->fd = fd;
	d->len = d->off = 0;
	return d;
}

struct dirent *readdir(DIR *d)
{
	for (;;) {
		if (d->off >= d->len) {
			d->len = getdirentries(d->fd, d->buf, sizeof(d->buf), &d->base);
			d->off = 0;
			if (d->len <= 0)
				return NULL;
		}
		struct dirent *e = (struct dirent *)(d->buf + d->off);
		if (e->d_reclen == 0 || d->off + e->d_reclen > d->len) {
			d->len = 0;
			continue;
		}
		d->off += e->d_reclen;
		if (e->d_fileno != 0)
			return e;
	}
}

int closedir(DIR *d)
{
	int rc = close(d->fd);
	d->next_free = free_dirs;
	free_dirs = d;
	return rc;
}

int dirfd(DIR *d)
{
	return d->fd;
}
