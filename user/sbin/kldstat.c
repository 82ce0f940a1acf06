// kldstat: the files the kernel linker holds, the kernel first.

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "kld.h"

int main(void)
{
	printf("Id Refs Address    Size     Name\n");
	for (int id = kldnext(0); id > 0; id = kldnext(id)) {
		struct kld_file_stat st;
		memset(&st, 0, sizeof(st));
		st.version = sizeof(st);
		if (kldstat(id, &st) != 0) {
			dprintf(2, "kldstat: %d: %s\n", id, strerror(errno));
			return 1;
		}
		printf("%2d %4d %p %-8x %s\n", st.id, st.refs, st.address, (unsigned)st.size,
		       st.name);
	}
	fflush(stdout);
	return 0;
}
