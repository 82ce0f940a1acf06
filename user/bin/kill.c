// kill [-s name | -name | -number] pid ...: sends a signal (TERM unless
// named); "kill -l" lists the names.

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "signame.h"

// One signal number is settled from the first arguments, then sent to each process id in turn; a
// bad id or a failed send is reported and sets the exit status, but the remaining ids are still
// tried.
int main(int argc, char **argv)
{
	int sig = SIGTERM, i = 1;
	if (argc > 1 && strcmp(argv[1], "-l") == 0) {
		for (int s = 1; s < NSIG; s++)
			if (sig_name(s) != NULL)
				printf("%d %s\n", s, sig_name(s));
		fflush(stdout);
		return 0;
	}
	// A lone "-123" is not read as a signal but left as an id, and kill takes a negative id as a
	// process group.
	if (argc > 2 && strcmp(argv[1], "-s") == 0) {
		sig = sig_number(argv[2]);
		i = 3;
	} else if (argc > 1 && argv[1][0] == '-' && argv[1][1] != '\0' &&
		   !(argv[1][1] >= '0' && argv[1][1] <= '9' && argc == 2)) {
		sig = sig_number(argv[1] + 1);
		i = 2;
	}
	if (sig < 0) {
		dprintf(2, "kill: %s: unknown signal\n", argv[i - 1]);
		return 1;
	}
	if (i >= argc) {
		dprintf(2, "usage: kill [-s signal | -signal] pid ...\n");
		return 1;
	}
	int rc = 0;
	for (; i < argc; i++) {
		char *end;
		long pid = strtol(argv[i], &end, 10);
		if (*end != '\0' || end == argv[i]) {
			dprintf(2, "kill: %s: not a process id\n", argv[i]);
			rc = 1;
		} else if (kill((pid_t)pid, sig) != 0) {
			dprintf(2, "kill: %s: %s\n", argv[i], strerror(errno));
			rc = 1;
		}
	}
	return rc;
}
