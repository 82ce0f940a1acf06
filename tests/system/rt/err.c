// Error texts and the messages tools print with them: strerror, perror
// and the warn/err family ("prog: what: text"). Built into the runtime
// and, for the host tests, against the host's C library (whose errno
// numbers then index the table: the names are the same).

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef RT_KERNEL_ERRNO
// The host test of the table itself: the kernel's numbers.
#include "sys/errno.h"
#endif

#include "include/err.h"

// Turns error numbers into text and writes one-line messages to descriptor 2. strerror looks a
// number up in this table, which is indexed by errno value, so numbers without an entry are NULL
// gaps. The warn and err functions all go through say, which builds the whole line in a local
// buffer before printing it. Those that print error text pass errno on as it was at the call,
// because the work of printing may change it. Stdout is flushed before each message so that
// earlier buffered output comes out first.
static const char *const texts[] = {
	[EPERM] = "Operation not permitted",
	[ENOENT] = "No such file or directory",
	[ESRCH] = "No such process",
	[EINTR] = "Interrupted system call",
	[EIO] = "Input/output error",
	[ENXIO] = "No such device or address",
	[E2BIG] = "Argument list too long",
	[ENOEXEC] = "Exec format error",
	[EBADF] = "Bad file descriptor",
	[ECHILD] = "No child processes",
	[EDEADLK] = "Resource deadlock avoided",
	[ENOMEM] = "Cannot allocate memory",
	[EACCES] = "Permission denied",
	[EFAULT] = "Bad address",
	[ENOTBLK] = "Block device required",
	[EBUSY] = "Device or resource busy",
	[EEXIST] = "File exists",
	[EXDEV] = "Invalid cross-device link",
	[ENODEV] = "No such device",
	[ENOTDIR] = "Not a directory",
	[EISDIR] = "Is a directory",
	[EINVAL] = "Invalid argument",
	[ENFILE] = "Too many open files in system",
	[EMFILE] = "Too many open files",
	[ENOTTY] = "Inappropriate ioctl for device",
	[ETXTBSY] = "Text file busy",
	[EFBIG] = "File too large",
	[ENOSPC] = "No space left on device",
	[ESPIPE] = "Illegal seek",
	[EROFS] = "Read-only file system",
	[EMLINK] = "Too many links",
	[EPIPE] = "Broken pipe",
	[EDOM] = "Numerical argument out of domain",
	[ERANGE] = "Numerical result out of range",
	[EAGAIN] = "Resource temporarily unavailable",
	[EINPROGRESS] = "Operation now in progress",
	[EALREADY] = "Operation already in progress",
	[ENOTSOCK] = "Socket operation on non-socket",
	[EDESTADDRREQ] = "Destination address required",
	[EMSGSIZE] = "Message too long",
	[EPROTOTYPE] = "Protocol wrong type for socket",
	[ENOPROTOOPT] = "Protocol not available",
	[EPROTONOSUPPORT] = "Protocol not supported",
	[EOPNOTSUPP] = "Operation not supported",
	[EPFNOSUPPORT] = "Protocol family not supported",
	[EAFNOSUPPORT] = "Address family not supported by protocol",
	[EADDRINUSE] = "Address already in use",
	[EADDRNOTAVAIL] = "Cannot assign requested address",
	[ENETDOWN] = "Network is down",
	[ENETUNREACH] = "Network is unreachable",
	[ECONNABORTED] = "Software caused connection abort",
	[ECONNRESET] = "Connection reset by peer",
	[ENOBUFS] = "No buffer space available",
	[EISCONN] = "Transport endpoint is already connected",
	[ENOTCONN] = "Transport endpoint is not connected",
	[ETIMEDOUT] = "Connection timed out",
	[ECONNREFUSED] = "Connection refused",
	[ELOOP] = "Too many levels of symbolic links",
	[ENAMETOOLONG] = "File name too long",
	[EHOSTDOWN] = "Host is down",
	[EHOSTUNREACH] = "No route to host",
	[ENOTEMPTY] = "Directory not empty",
	[EUSERS] = "Too many users",
	[EDQUOT] = "Disk quota exceeded",
	[ESTALE] = "Stale file handle",
	[ENOLCK] = "No locks available",
	[ENOSYS] = "Function not implemented",
	[EOVERFLOW] = "Value too large for defined data type",
	[ECANCELED] = "Operation canceled",
#ifdef EPROCLIM
	[EPROCLIM] = "Too many processes",
#endif
#ifdef ERPCMISMATCH
	[ERPCMISMATCH] = "RPC version wrong",
#endif
#ifdef EFTYPE
	[EFTYPE] = "Inappropriate file type or format",
#endif
#ifdef ENOATTR
	[ENOATTR] = "Attribute not found",
#endif
};

char *strerror(int error)
{
	// Shared by all unknown numbers: the next such call overwrites the text an earlier one
	// returned.
	static char unknown[32];
	// Zero, negative numbers, numbers past the end and gaps in the table all fall through to the
	// numbered text.
	if (error > 0 && error < (int)(sizeof(texts) / sizeof(texts[0])) && texts[error] != NULL)
		return (char *)texts[error];
	snprintf(unknown, sizeof(unknown), "Unknown error: %d", error);
	return unknown;
}

void perror(const char *what)
{
	// Fetched before fflush, which may itself change errno.
	const char *text = strerror(errno);
	fflush(stdout);
	if (what != NULL && *what != '\0')
		dprintf(2, "%s: %s\n", what, text);
	else
		dprintf(2, "%s\n", text);
}

// The program's name without its directories (set at start from argv[0]).
extern char *__progname;

const char *getprogname(void)
{
	return __progname != NULL ? __progname : "";
}

// n adds up the lengths snprintf wanted, not what it stored, so it can pass the end of the buffer;
// each append is therefore made only while n is still inside it. With a null fmt the middle part
// and its ": " are left out, giving "prog: text".
static void say(int with_text, int error, const char *fmt, va_list ap)
{
	char line[512];
	size_t n = (size_t)snprintf(line, sizeof(line), "%s: ", getprogname());
	if (fmt != NULL && n < sizeof(line)) {
		n += (size_t)vsnprintf(line + n, sizeof(line) - n, fmt, ap);
		if (with_text && n < sizeof(line))
			n += (size_t)snprintf(line + n, sizeof(line) - n, ": ");
	}
	if (with_text && n < sizeof(line))
		n += (size_t)snprintf(line + n, sizeof(line) - n, "%s", strerror(error));
	// Keeps room for the newline: a message that wanted 600 characters is cut to 510, the newline
	// goes in at index 510, and 511 bytes are printed.
	if (n >= sizeof(line) - 1)
		n = sizeof(line) - 2;
	line[n++] = '\n';
	fflush(stdout);
	// The newline may have replaced the terminating null, so the precision is what ends the
	// string.
	dprintf(2, "%.*s", (int)n, line);
}

void vwarn(const char *fmt, va_list ap)
{
	say(1, errno, fmt, ap);
}

void vwarnx(const char *fmt, va_list ap)
{
	// The 0 given as error is not looked at, since with_text is 0 too.
	say(0, 0, fmt, ap);
}

void warn(const char *fmt, ...)
{
	int error = errno;
	va_list ap;
	va_start(ap, fmt);
	say(1, error, fmt, ap);
	va_end(ap);
}

void warnx(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	say(0, 0, fmt, ap);
	va_end(ap);
}

void err(int status, const char *fmt, ...)
{
	int error = errno;
	va_list ap;
	va_start(ap, fmt);
	say(1, error, fmt, ap);
	va_end(ap);
	// exit, unlike _exit, runs the atexit handlers and flushes stdio; it does not return, as the
	// noreturn declaration requires.
	exit(status);
}

void errx(int status, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	say(0, 0, fmt, ap);
	va_end(ap);
	exit(status);
}
