// kldunload name ... | -i id ...: unloads module files by name or id.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kld.h"

int main(int argc, char **argv)
{
	int by_id = argc > 1 && strcmp(argv[1], "-i") == 0;
	if (argc < 2 + by_id) {
		dprintf(2, "usage: kldunload name ... | -i id ...\n");
		return 1;
	}
	int rc = 0;
	for (int i = 1 + by_id; i < argc; i++) {
		int id = by_id ? atoi(argv[i]) : kldfind(argv[i]);
		if (id < 0 || kldunload(id) != 0) {
			dprintf(2, "kldunload: %s: %s\n", argv[i], strerror(errno));
			rc = 1;
		}
	}
	return rc;
}
