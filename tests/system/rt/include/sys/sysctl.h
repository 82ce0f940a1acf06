// The sysctl tree by number and by name.
#pragma once

#include <sys/types.h>

#define CTL_MAXNAME 24
#define CTL_KERN 1

int __sysctl(const int *name, u_int namelen, void *old, size_t *oldlenp, const void *newp,
	     size_t newlen);
int sysctl(const int *name, u_int namelen, void *old, size_t *oldlenp, const void *newp,
	   size_t newlen);
// Through the tree's own name translation (sysctl.name2oid).
int sysctlnametomib(const char *name, int *mib, size_t *len);
int sysctlbyname(const char *name, void *old, size_t *oldlenp, const void *newp,
		 size_t newlen);
