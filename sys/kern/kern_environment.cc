// The kernel environment as the loader handed it over: a block of
// "name=value" strings ending with an empty one, read in place. The
// changeable copy, tunables and the kenv system call come later.

#include "sys/systm.h"

extern "C" {
char *kern_envp;
}

// The value for name, or null; points into the static block.
static char *env_lookup(const char *name)
{
	size_t len = strlen(name);
	for (char *cp = kern_envp; cp != nullptr && *cp != '\0';
	     cp += strlen(cp) + 1) {
		if (strncmp(cp, name, len) == 0 && cp[len] == '=')
			return cp + len + 1;
	}
	return nullptr;
}

extern "C" char *kernenv_next(char *cp)
{
	if (cp != nullptr) {
		cp += strlen(cp) + 1;
		if (*cp == '\0')
			cp = nullptr;
	}
	return cp;
}

extern "C" char *getenv(const char *name) { return env_lookup(name); }

extern "C" void freeenv(char *env __unused) {}

extern "C" int testenv(const char *name) { return env_lookup(name) != nullptr; }
