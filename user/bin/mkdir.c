// mkdir [-pv] [-m mode] directory ...: makes directories (mode 0777 less
// the umask unless -m gives it in octal); -p makes the missing parents
// too and takes an existing directory as made; -v names each made.

#include <err.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int verbose;

static int make(const char *path, mode_t mode, int parents)
{
	if (mkdir(path, mode) == 0) {
		if (verbose)
			printf("%s\n", path);
		if (mode & ~0777 && chmod(path, mode) != 0)
			warn("%s", path);
		return 0;
	}
	struct stat sb;
	if (parents && errno == EEXIST && stat(path, &sb) == 0 && S_ISDIR(sb.st_mode))
		return 0;
	if (!parents || errno != ENOENT) {
		warn("%s", path);
		return 1;
	}
	// Each missing parent, made with search and write for the owner.
	char buf[1024];
	if (strlen(path) >= sizeof(buf)) {
		errno = ENAMETOOLONG;
		warn("%s", path);
		return 1;
	}
	strcpy(buf, path);
	for (char *p = buf + 1; *p != '\0'; p++) {
		if (*p != '/')
			continue;
		*p = '\0';
		if (mkdir(buf, 0777) == 0) {
			if (verbose)
				printf("%s\n", buf);
		} else if (errno != EEXIST || stat(buf, &sb) != 0 || !S_ISDIR(sb.st_mode)) {
			if (errno == EEXIST)
				errno = ENOTDIR;
			warn("%s", buf);
			return 1;
		}
		*p = '/';
	}
	return make(path, mode, 0);
}

int main(int argc, char **argv)
{
	int parents = 0, ch;
	mode_t mode = 0777;
	while ((ch = getopt(argc, argv, "m:pv")) != -1) {
		switch (ch) {
		case 'm': {
			char *end;
			unsigned long m = strtoul(optarg, &end, 8);
			if (*optarg == '\0' || *end != '\0' || m > 07777)
				errx(1, "invalid file mode: %s", optarg);
			mode = (mode_t)m;
			umask(0);
			break;
		}
		case 'p': parents = 1; break;
		case 'v': verbose = 1; break;
		default:
			dprintf(2, "usage: mkdir [-pv] [-m mode] directory ...\n");
			return 1;
		}
	}
	argc -= optind;
	argv += optind;
	if (argc == 0) {
		dprintf(2, "usage: mkdir [-pv] [-m mode] directory ...\n");
		return 1;
	}
	int rc = 0;
	for (int i = 0; i < argc; i++)
		rc |= make(argv[i], mode, parents);
	fflush(stdout);
	return rc;
}
