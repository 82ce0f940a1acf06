#pragma once
// The C library's own routines, reachable from files that include kernel
// headers (where the kernel's names shadow the C library's).

#include <cstdarg>
#include <cstddef>
#include <string>

namespace libc {
void *alloc(size_t n);
void *alloc_aligned(size_t align, size_t n);
void release(void *p);
void *resize(void *p, size_t n);
// Formats with the C library's vsnprintf into a std::string.
std::string format(const char *fmt, ...) __attribute__((format(__printf__, 1, 2)));
std::string vformat(const char *fmt, va_list ap);
int sscanf(const char *in, const char *fmt, ...) __attribute__((format(scanf, 2, 3)));
} // namespace libc
