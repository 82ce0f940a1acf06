// mount -t type [-r] [-o name=value,...] [from] path: mounts through
// nmount(2) ("fstype", "fspath", "from" and the -o pairs). The kernel
// has no call that lists its mounts, so mount alone cannot show them.

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/uio.h>

#define MNT_RDONLY 0x1
#define MAXOPT 16

int nmount(struct iovec *iov, unsigned n, int flags);

static struct iovec iov[2 * (MAXOPT + 3)];
static unsigned niov;

static int add(const char *name, const char *value)
{
	if (niov + 2 > sizeof(iov) / sizeof(iov[0])) {
		dprintf(2, "mount: too many options\n");
		return -1;
	}
	iov[niov].iov_base = (void *)name;
	iov[niov++].iov_len = strlen(name) + 1;
	iov[niov].iov_base = (void *)value;
	iov[niov++].iov_len = strlen(value) + 1;
	return 0;
}

// "a=b,c=d": each pair as an option ("c" alone has an empty value).
static int add_options(char *list)
{
	for (char *opt = list; opt != NULL && *opt != '\0';) {
		char *comma = strchr(opt, ',');
		if (comma != NULL)
			*comma = '\0';
		char *eq = strchr(opt, '=');
		if (eq != NULL)
			*eq = '\0';
		if (add(opt, eq != NULL ? eq + 1 : "") != 0)
			return -1;
		opt = comma != NULL ? comma + 1 : NULL;
	}
	return 0;
}

static int usage(void)
{
	dprintf(2, "usage: mount -t type [-r] [-o name=value,...] [from] path\n");
	return 1;
}

int main(int argc, char **argv)
{
	const char *type = NULL;
	int flags = 0, i = 1;
	for (; i < argc && argv[i][0] == '-'; i++) {
		if (strcmp(argv[i], "-t") == 0 && i + 1 < argc)
			type = argv[++i];
		else if (strcmp(argv[i], "-r") == 0)
			flags |= MNT_RDONLY;
		else if (strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
			if (add_options(argv[++i]) != 0)
				return 1;
		} else
			return usage();
	}
	if (i == argc) {
		dprintf(2, "mount: this kernel has no call to list its mounts\n");
		return 1;
	}
	if (type == NULL || argc - i > 2)
		return usage();
	const char *path = argv[argc - 1];
	if (add("fstype", type) != 0 || add("fspath", path) != 0)
		return 1;
	if (argc - i == 2 && add("from", argv[i]) != 0)
		return 1;
	if (nmount(iov, niov, flags) != 0) {
		dprintf(2, "mount: %s: %s\n", path, strerror(errno));
		return 1;
	}
	return 0;
}
