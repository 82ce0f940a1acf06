// The old count form of head and tail: "-5" for "-n 5".

#include "filetools.h"

void old_count_form(int *argc, char ***argv)
{
	static char nopt[] = "-n";
	static char *args[64];
	char **v = *argv;
	int n = *argc;
	if (n < 2 || n > 62 || v[1][0] != '-' || v[1][1] < '0' || v[1][1] > '9')
		return;
	args[0] = v[0];
	args[1] = nopt;
	args[2] = v[1] + 1;
	for (int i = 2; i <= n; i++)
		args[i + 1] = v[i];
	*argc = n + 1;
	*argv = args;
}
