// Messages of the form "prog: what: error text" on standard error, the
// program's name and the getopt parser.
#pragma once

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

const char *getprogname(void);
void warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void warnx(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void vwarn(const char *fmt, va_list ap);
void vwarnx(const char *fmt, va_list ap);
__attribute__((noreturn)) void err(int status, const char *fmt, ...)
	__attribute__((format(printf, 2, 3)));
__attribute__((noreturn)) void errx(int status, const char *fmt, ...)
	__attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif
