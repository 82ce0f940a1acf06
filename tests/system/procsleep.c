// A helper the procfs tests execute (plain, under a name with a space,
// and set-uid root): it waits for one byte or the end of its standard
// input, so the test can look at it through /proc meanwhile, and exits 0;
// "procsleep then PATH ARGS..." executes PATH after that byte instead.

#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	char c;
	(void)read(0, &c, 1);
	if (argc > 2 && strcmp(argv[1], "then") == 0) {
		execv(argv[2], argv + 2);
		return 99;
	}
	return 0;
}
