// sleep seconds: waits that long (whole seconds).

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	char *end;
	long n = argc == 2 ? strtol(argv[1], &end, 10) : -1;
	if (argc != 2 || *end != '\0' || n < 0) {
		dprintf(2, "usage: sleep seconds\n");
		return 1;
	}
	while (n > 0)
		n = (long)sleep((unsigned)n);
	return 0;
}
