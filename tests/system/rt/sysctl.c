// sysctl(3) over __sysctl(2): names translated by the tree itself.
#include <errno.h>
#include <string.h>
#include <sys/sysctl.h>

// Forwards queries to __sysctl, and has the kernel itself turn a name into its number list before
// a lookup by name.
int sysctl(const int *name, u_int namelen, void *old, size_t *oldlenp, const void *newp,
	   size_t newlen)
{
	return __sysctl(name, namelen, old, oldlenp, newp, newlen);
}

int sysctlnametomib(const char *name, int *mib, size_t *len)
{
	static const int name2oid[2] = {0, 3};
	// *len counts ints while the kernel counts bytes: room on entry, length used on return.
	size_t bytes = *len * sizeof(int);
	if (__sysctl(name2oid, 2, mib, &bytes, name, strlen(name)) != 0)
		return -1;
	*len = bytes / sizeof(int);
	return 0;
}

int sysctlbyname(const char *name, void *old, size_t *oldlenp, const void *newp,
		 size_t newlen)
{
	int mib[CTL_MAXNAME];
	size_t n = CTL_MAXNAME;
	if (sysctlnametomib(name, mib, &n) != 0)
		return -1;
	return __sysctl(mib, (u_int)n, old, oldlenp, newp, newlen);
}
