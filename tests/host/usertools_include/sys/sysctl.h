// The host builds of the tools: sysctlbyname from usertools_sysctl.c.
#pragma once
#include <stddef.h>
int sysctlbyname(const char *name, void *old, size_t *oldlenp, const void *newp, size_t newlen);
