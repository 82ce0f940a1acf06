// kldload file ...: loads each module file (a path, or a name the kernel
// looks up in its module path) and shows its id.

#include <err.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "kld.h"

int main(int argc, char **argv)
{
	if (getopt(argc, argv, "") != -1 || optind == argc) {
		dprintf(2, "usage: kldload file ...\n");
		return 1;
	}
	int rc = 0;
	for (int i = optind; i < argc; i++) {
		int id = kldload(argv[i]);
		if (id < 0) {
			warn("%s", argv[i]);
			rc = 1;
		} else {
			printf("%s: id %d\n", argv[i], id);
		}
	}
	fflush(stdout);
	return rc;
}
