// echo [-n] [word ...]: the words, one blank apart, then a newline
// unless -n.

#include <err.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv)
{
	int i = 1, newline = 1;
	if (argc > 1 && strcmp(argv[1], "-n") == 0) {
		newline = 0;
		i++;
	}
	for (int first = i; i < argc; i++)
		printf("%s%s", i > first ? " " : "", argv[i]);
	if (newline)
		printf("\n");
	// A write the kernel refused (a full or failing disk) is no success.
	if (fflush(stdout) != 0) {
		warn("write error");
		return 1;
	}
	return 0;
}
