// Formatted output: printf to descriptor 1 (line-buffered, flushed at
// exit and before fork), dprintf to any descriptor, snprintf to memory.
// Conversions: d i u x X o c s p %, flags - 0 + space, width, .precision,
// and the hh h l ll z j t sizes.
#pragma once

#include <stdarg.h>
#include <stddef.h>

#define EOF (-1)

int printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int vprintf(const char *fmt, va_list ap);
int dprintf(int fd, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int vdprintf(int fd, const char *fmt, va_list ap);
int snprintf(char *buf, size_t n, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int vsnprintf(char *buf, size_t n, const char *fmt, va_list ap);
int puts(const char *s);
int putchar(int c);
// "what: error text" (or the text alone) for errno on descriptor 2.
void perror(const char *what);
// Writes out what printf holds; the argument is ignored (one stream).
// EOF with errno once a write of it has failed (the error stays).
int fflush(void *stream);
#define stdout ((void *)1)
