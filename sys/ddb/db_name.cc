// Symbol names as the source wrote them: the kernel's C++ functions and
// statics carry mangled names in the symbol table ("_ZL16kdb_sysctl_panic
// P10sysctl_oid..."); the debugger shows the name and its enclosing
// namespaces or classes ("kdb_sysctl_panic", "vfs::lookup"), without the
// parameter types and without the unnamed namespace. Anything it cannot
// read (templates, operators, substitutions) stays as it is.

#include "ddb/ddb.h"
#include "sys/libkern.h"

extern "C" const char *db_source_name(const char *name, char *buf, size_t len)
{
	if (name == nullptr || name[0] != '_' || name[1] != 'Z' || len == 0)
		return name;
	const char *p = name + 2;
	if (*p == 'L')
		p++;
	bool nested = *p == 'N';
	if (nested) {
		p++;
		while (*p == 'K' || *p == 'V' || *p == 'r')
			p++;
	}
	size_t out = 0;
	int parts = 0;
	for (;;) {
		if (nested && *p == 'E')
			break;
		if (*p == 'L') // a static inside a nested name
			p++;
		if (*p < '0' || *p > '9')
			break;
		size_t n = 0;
		while (*p >= '0' && *p <= '9' && n < 4096)
			n = n * 10 + (size_t)(*p++ - '0');
		if (strnlen(p, n) < n)
			return name;
		bool anon = n == 12 && strncmp(p, "_GLOBAL__N_1", 12) == 0;
		if (!anon) {
			size_t sep = out > 0 ? 2 : 0;
			if (out + sep + n + 1 > len)
				return name;
			if (sep) {
				buf[out++] = ':';
				buf[out++] = ':';
			}
			memcpy(buf + out, p, n);
			out += n;
		}
		p += n;
		parts++;
		if (!nested)
			break;
	}
	// Only a name read whole up to its parameters counts.
	if (parts == 0 || out == 0 || (nested && *p != 'E'))
		return name;
	buf[out] = '\0';
	return buf;
}
