// rmdir [-pv] directory ...: removes empty directories; -p each parent
// named in the path too, as long as it empties; -v names each removed.

#include <err.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <sys/stat.h>

int main(int argc, char **argv)
{
	int parents = 0, verbose = 0, ch;
	while ((ch = getopt(argc, argv, "pv")) != -1) {
		switch (ch) {
		case 'p': parents = 1; break;
		case 'v': verbose = 1; break;
		default:
			dprintf(2, "usage: rmdir [-pv] directory ...\n");
			return 1;
		}
	}
	argc -= optind;
	argv += optind;
	if (argc == 0) {
		dprintf(2, "usage: rmdir [-pv] directory ...\n");
		return 1;
	}
	int rc = 0;
	for (int i = 0; i < argc; i++) {
		char *p = argv[i];
		for (;;) {
			if (rmdir(p) != 0) {
				warn("%s", p);
				rc = 1;
				break;
			}
			if (verbose)
				printf("%s\n", p);
			if (!parents)
				break;
			char *slash = strrchr(p, '/');
			while (slash != NULL && slash > p && slash[1] == '\0') {
				*slash = '\0';
				slash = strrchr(p, '/');
			}
			if (slash == NULL || slash == p)
				break;
			*slash = '\0';
		}
	}
	fflush(stdout);
	return rc;
}
