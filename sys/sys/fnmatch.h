#pragma once
// Shell-style pattern matching.

#include "sys/cdefs.h"

#define FNM_NOMATCH 1    // no match
#define FNM_NOESCAPE 0x1 // a backslash is an ordinary character

__BEGIN_DECLS
int fnmatch(const char *pattern, const char *string, int flags);
__END_DECLS
