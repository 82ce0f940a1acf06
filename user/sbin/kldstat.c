// kldstat: the files the kernel linker holds, the kernel first.

#include <err.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "kld.h"

int main(int argc, char **argv)
{
	if (getopt(argc, argv, "") != -1 || optind != argc) {
		dprintf(2, "usage: kldstat\n");
		return 1;
	}
	printf("Id Refs Address    Size     Name\n");
	// kldnext(0) gives the first file; an id of 0 ends the walk, and so does -1 on error.
	for (int id = kldnext(0); id > 0; id = kldnext(id)) {
		struct kld_file_stat st;
		memset(&st, 0, sizeof(st));
		// The kernel checks this size to learn the struct's layout, so it is set before the call.
		st.version = sizeof(st);
		if (kldstat(id, &st) != 0) {
			warn("file %d", id);
			return 1;
		}
		printf("%2d %4d %p %-8x %s\n", st.id, st.refs, st.address, (unsigned)st.size,
		       st.name);
	}
	fflush(stdout);
	return 0;
}
