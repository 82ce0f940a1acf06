// Signal names: the kernel's numbers (signal.h takes them from sys/sys).

#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include "signame.h"

// Translates between signal numbers and short names through one table indexed by number. sig_name
// indexes it directly, while sig_number searches it, ignoring case. Numbers without an entry hold
// NULL, which the search must skip.
static const char *const names[NSIG] = {
	[SIGHUP] = "HUP",     [SIGINT] = "INT",       [SIGQUIT] = "QUIT",
	[SIGILL] = "ILL",     [SIGTRAP] = "TRAP",     [SIGABRT] = "ABRT",
	[SIGEMT] = "EMT",     [SIGFPE] = "FPE",       [SIGKILL] = "KILL",
	[SIGBUS] = "BUS",     [SIGSEGV] = "SEGV",     [SIGSYS] = "SYS",
	[SIGPIPE] = "PIPE",   [SIGALRM] = "ALRM",     [SIGTERM] = "TERM",
	[SIGURG] = "URG",     [SIGSTOP] = "STOP",     [SIGTSTP] = "TSTP",
	[SIGCONT] = "CONT",   [SIGCHLD] = "CHLD",     [SIGTTIN] = "TTIN",
	[SIGTTOU] = "TTOU",   [SIGIO] = "IO",         [SIGXCPU] = "XCPU",
	[SIGXFSZ] = "XFSZ",   [SIGVTALRM] = "VTALRM", [SIGPROF] = "PROF",
	[SIGWINCH] = "WINCH", [SIGINFO] = "INFO",     [SIGUSR1] = "USR1",
	[SIGUSR2] = "USR2",
};

const char *sig_name(int sig)
{
	return sig > 0 && sig < NSIG ? names[sig] : NULL;
}

static char upper(char c)
{
	return c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c;
}

// Only a is folded, so b must already be upper case, as the table's names are.
static int same_upper(const char *a, const char *b)
{
	for (; *a != '\0' && *b != '\0'; a++, b++)
		if (upper(*a) != *b)
			return 0;
	// Equal only if both strings ended together: "TER" does not match "TERM".
	return *a == *b;
}

int sig_number(const char *name)
{
	if (name[0] >= '0' && name[0] <= '9') {
		char *end;
		long n = strtol(name, &end, 10);
		// "9" gives 9 and "9x" gives -1; 0 is accepted although it has no name.
		return *end == '\0' && n >= 0 && n < NSIG ? (int)n : -1;
	}
	// A bare "SIG" is not stripped to an empty name.
	if (strlen(name) > 3 && upper(name[0]) == 'S' && upper(name[1]) == 'I' &&
	    upper(name[2]) == 'G')
		name += 3;
	for (int i = 1; i < NSIG; i++)
		if (names[i] != NULL && same_upper(name, names[i]))
			return i;
	return -1;
}
