// kldunload name ... | -i id ...: unloads module files by name or id.

#include <err.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kld.h"

// Turns each operand into a file id and unloads it; a failure sets exit status 1 but later
// operands are still tried.
int main(int argc, char **argv)
{
	int by_id = 0, ch;
	while ((ch = getopt(argc, argv, "i")) != -1) {
		if (ch != 'i') {
			dprintf(2, "usage: kldunload name ... | -i id ...\n");
			return 1;
		}
		by_id = 1;
	}
	if (optind == argc) {
		dprintf(2, "usage: kldunload name ... | -i id ...\n");
		return 1;
	}
	int rc = 0;
	for (int i = optind; i < argc; i++) {
		char *end;
		int id = by_id ? (int)strtol(argv[i], &end, 10) : kldfind(argv[i]);
		// An empty operand also leaves *end at the terminator, so it needs its own test.
		if (by_id && (*argv[i] == '\0' || *end != '\0')) {
			warnx("%s: not a file id", argv[i]);
			rc = 1;
		} else if (id < 0 || kldunload(id) != 0) {
			warn("%s", argv[i]);
			rc = 1;
		}
	}
	return rc;
}
