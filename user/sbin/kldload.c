// kldload file ...: loads each module file (a path, or a name the kernel
// looks up in its module path) and shows its id.

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "kld.h"

int main(int argc, char **argv)
{
	if (argc < 2) {
		dprintf(2, "usage: kldload file ...\n");
		return 1;
	}
	int rc = 0;
	for (int i = 1; i < argc; i++) {
		int id = kldload(argv[i]);
		if (id < 0) {
			dprintf(2, "kldload: %s: %s\n", argv[i], strerror(errno));
			rc = 1;
		} else {
			printf("%s: id %d\n", argv[i], id);
		}
	}
	fflush(stdout);
	return rc;
}
