// Started by exec: checks the stack image it was given (argument count,
// argument and environment vectors, the auxiliary vector in its order, the
// ps_strings record and the entry registers) and exits 0, or with the
// number of the first check that failed. Run as the interpreter of a
// script ("#!/bin/exectest -s"), it checks the rewritten argument list.

#include <rt.h>
#include <string.h>
#include <unistd.h>

#define PS_STRINGS 0xbfb7eff0u
#define SZSIGCODE 96

struct ps_strings {
	char **argv;
	int argc;
	char **envv;
	int envc;
};

extern char _start[];

static int check(int argc, char **argv, char **envv)
{
	const struct ps_strings *ps = (const struct ps_strings *)PS_STRINGS;
	int envc = 0;
	while (envv[envc] != 0)
		envc++;

	if (__entry_edx != 0 || __entry_ebx != 0)
		return 1;
	if (ps->argv != argv || ps->argc != argc || ps->envv != envv || ps->envc != envc)
		return 2;
	// The strings lie below the trampoline with a page to spare.
	if ((unsigned)argv[0] >= PS_STRINGS - SZSIGCODE - 4096)
		return 3;

	if (argc >= 2 && strcmp(argv[1], "-s") == 0) {
		// A script: interpreter, its argument, the script path, then
		// the old arguments after the first.
		if (argc != 5 || strcmp(argv[0], "/bin/exectest") != 0 ||
		    strcmp(argv[2], "/bin/script") != 0 || strcmp(argv[3], "one") != 0 ||
		    strcmp(argv[4], "two") != 0 || argv[5] != 0)
			return 10;
		if (envc != 1 || strcmp(envv[0], "MODE=script") != 0)
			return 11;
	} else {
		if (argc != 3 || strcmp(argv[0], "exectest") != 0 ||
		    strcmp(argv[1], "alpha") != 0 || strcmp(argv[2], "beta") != 0)
			return 4;
		if (envc < 2 || strcmp(envv[0], "HOME=/") != 0 || strcmp(envv[1], "TERM=vt100") != 0)
			return 5;
	}

	// The auxiliary vector, in the order it is written; with the trace
	// knob set (TRACE=1 says so) it starts with the debug pair.
	unsigned *aux = __auxv;
	if (aux != (unsigned *)&envv[envc + 1])
		return 19;
	for (int i = 0; i < envc; i++)
		if (strcmp(envv[i], "TRACE=1") == 0) {
			if (aux[0] != 11 || aux[1] != 1)
				return 35;
			aux += 2;
		}
	static const unsigned order[] = {3, 4, 5, 6, 8, 9, 7, 0};
	for (unsigned i = 0; i < sizeof(order) / sizeof(order[0]); i++)
		if (aux[2 * i] != order[i])
			return 20 + (int)i;
	if (aux[3] != 32 || aux[7] != 4096 || aux[9] != 0 || aux[11] != (unsigned)_start ||
	    aux[15] != 0)
		return 30;
	for (int i = 0; i < envc; i++) {
		// Run through the stand-in linker, the base is where it was put.
		if (strcmp(envv[i], "INTERP=1") == 0 && aux[13] != 0x28000000u)
			return 33;
		// A set-user-id file of user 5 run by root.
		if (strcmp(envv[i], "SETUID=5") == 0 && (geteuid() != 5 || getuid() != 0))
			return 34;
	}
	// The program headers as loaded: at the address given, of that count.
	const unsigned *phdr = (const unsigned *)aux[1];
	if (phdr == 0 || aux[5] == 0)
		return 31;
	int loads = 0;
	for (unsigned i = 0; i < aux[5]; i++)
		if (phdr[8 * i] == 1)
			loads++;
	if (loads == 0)
		return 32;
	return 0;
}

int main(int argc, char **argv, char **envp)
{
	return check(argc, argv, envp);
}
