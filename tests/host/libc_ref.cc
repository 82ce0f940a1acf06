// Deliberately includes no kernel header.

#include "libc_ref.h"

#include <cstdio>
#include <cstdlib>

namespace libc {
// Forwards allocation, formatting and scanning to the C library; only vformat does work of its
// own, measuring the text before writing it.
void *alloc(size_t n) { return std::malloc(n); }
void *alloc_aligned(size_t align, size_t n) { return std::aligned_alloc(align, n); }
void release(void *p) { std::free(p); }
void *resize(void *p, size_t n) { return std::realloc(p, n); }

std::string vformat(const char *fmt, va_list ap)
{
	// The measuring pass uses up its argument list, so it gets a copy and ap stays fresh for the
	// second pass.
	va_list aq;
	va_copy(aq, ap);
	int n = std::vsnprintf(nullptr, 0, fmt, aq);
	va_end(aq);
	std::string s(n > 0 ? n : 0, '\0');
	std::vsnprintf(s.data(), s.size() + 1, fmt, ap);
	return s;
}

std::string format(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::string s = vformat(fmt, ap);
	va_end(ap);
	return s;
}

int sscanf(const char *in, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int r = std::vsscanf(in, fmt, ap);
	va_end(ap);
	return r;
}
} // namespace libc
