/*
 * Gives the kernel's error names their BSD numbers. Each name is undefined before its first
 * definition here, so a value from the C library gives way without a redefinition warning. In host
 * tests the library's header is included first for that reason, and a name not listed here keeps
 * the library's number.
 */
#pragma once
// Error numbers returned by kernel functions. Host tests see the C
// library's <errno.h> too; the kernel's numbers replace its values.
#ifdef HOST_TEST
#include <errno.h>
#endif

#undef EPERM
#define EPERM 1
#undef ENOENT
#define ENOENT 2
#undef ESRCH
#define ESRCH 3
#undef EINTR
#define EINTR 4
#undef EIO
#define EIO 5
#undef ENXIO
#define ENXIO 6
#undef E2BIG
#define E2BIG 7
#undef ENOEXEC
#define ENOEXEC 8
#undef EBADF
#define EBADF 9
#undef ECHILD
#define ECHILD 10
#undef EDEADLK
// Linux has EDEADLK and EAGAIN the other way round, 35 and 11. In a host test there, an errno of
// 11 set by the C library for EAGAIN would compare equal to this EDEADLK.
#define EDEADLK 11
#undef ENOMEM
#define ENOMEM 12
#undef EACCES
#define EACCES 13
#undef EFAULT
#define EFAULT 14
#undef ENOTBLK
#define ENOTBLK 15
#undef EBUSY
#define EBUSY 16
#undef EEXIST
#define EEXIST 17
#undef ENODEV
#define ENODEV 19
#undef ENOTDIR
#define ENOTDIR 20
#undef EISDIR
#define EISDIR 21
#undef EINVAL
#define EINVAL 22
#undef ENFILE
#define ENFILE 23
#undef EMFILE
#define EMFILE 24
#undef ENOTTY
#define ENOTTY 25
#undef EXDEV
#define EXDEV 18
#undef ETXTBSY
#define ETXTBSY 26
#undef EFBIG
#define EFBIG 27
#undef ENOSPC
#define ENOSPC 28
#undef ESPIPE
#define ESPIPE 29
#undef EROFS
#define EROFS 30
#undef EMLINK
#define EMLINK 31
#undef EPIPE
#define EPIPE 32
#undef EDOM
#define EDOM 33
#undef ERANGE
#define ERANGE 34
#undef EAGAIN
#define EAGAIN 35
#undef EWOULDBLOCK
// Being the same number as EAGAIN, it cannot have its own case label in a switch that already has
// one for EAGAIN.
#define EWOULDBLOCK EAGAIN
#undef EINPROGRESS
#define EINPROGRESS 36
#undef EALREADY
#define EALREADY 37
#undef ENOTSOCK
#define ENOTSOCK 38
#undef EPROTOTYPE
#define EPROTOTYPE 41
#undef EDESTADDRREQ
#define EDESTADDRREQ 39
#undef EMSGSIZE
#define EMSGSIZE 40
#undef ENOPROTOOPT
#define ENOPROTOOPT 42
#undef EADDRINUSE
#define EADDRINUSE 48
#undef EADDRNOTAVAIL
#define EADDRNOTAVAIL 49
#undef EISCONN
#define EISCONN 56
#undef ENOTCONN
#define ENOTCONN 57
#undef EPROTONOSUPPORT
// This and the next line repeat definitions made above. The preprocessor accepts that only while
// both copies are identical, so a changed number has to change in both places.
#define EDESTADDRREQ 39
#define ENOPROTOOPT 42
#define EPROTONOSUPPORT 43
#undef EOPNOTSUPP
#define EOPNOTSUPP 45
#undef EPFNOSUPPORT
#define EPFNOSUPPORT 46
#undef EAFNOSUPPORT
#define EAFNOSUPPORT 47
#undef ENETDOWN
#define ENETDOWN 50
#undef ENETUNREACH
#define ENETUNREACH 51
#undef ECONNABORTED
#define ECONNABORTED 53
#undef ECONNRESET
#define ECONNRESET 54
#undef ENOBUFS
#define ENOBUFS 55
#define EISCONN 56
#undef ETIMEDOUT
#define ETIMEDOUT 60
#undef ECONNREFUSED
#define ECONNREFUSED 61
#undef ELOOP
#define ELOOP 62
#undef ENAMETOOLONG
#define ENAMETOOLONG 63
#undef EHOSTDOWN
#define EHOSTDOWN 64
#undef EHOSTUNREACH
#define EHOSTUNREACH 65
#undef ENOTEMPTY
#define ENOTEMPTY 66
#undef EPROCLIM
#define EPROCLIM 67
#undef EUSERS
#define EUSERS 68
#undef EDQUOT
#define EDQUOT 69
#undef EOVERFLOW
#define EOVERFLOW 84
#undef ECANCELED
#define ECANCELED 85
#undef ERPCMISMATCH
#define ERPCMISMATCH 73
#undef ESTALE
#define ESTALE 70
#undef ENOLCK
#define ENOLCK 77
#undef ENOSYS
#define ENOSYS 78
#undef EFTYPE
#define EFTYPE 79
#undef ENOATTR
#define ENOATTR 87 // no such extended attribute

// Kernel-internal results, never returned to user mode.
#undef ERESTART
// Negative values keep these two apart from the error numbers above, which are all positive.
#define ERESTART (-1) // restart the system call
#undef EJUSTRETURN
#define EJUSTRETURN (-2) // the frame is already set: leave it alone
