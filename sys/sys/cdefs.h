#pragma once
// Compiler glue shared by every kernel header.

#ifdef __cplusplus
#define __BEGIN_DECLS extern "C" {
#define __END_DECLS }
#else
#define __BEGIN_DECLS
#define __END_DECLS
#endif

#define __dead2 __attribute__((__noreturn__))
#define __unused __attribute__((__unused__))
#define __used __attribute__((__used__))
#define __packed __attribute__((__packed__))
#define __aligned(x) __attribute__((__aligned__(x)))
#define __section(x) __attribute__((__section__(x)))
#define __weak_symbol __attribute__((__weak__))
#define __printflike(f, a) __attribute__((__format__(__printf__, f, a)))
#define __scanflike(f, a) __attribute__((__format__(__scanf__, f, a)))
#define __predict_true(e) __builtin_expect(!!(e), 1)
#define __predict_false(e) __builtin_expect(!!(e), 0)

#ifndef __CONCAT
#define __CONCAT1(x, y) x##y
#define __CONCAT(x, y) __CONCAT1(x, y)
#endif
#ifndef __STRING
#define __STRING(x) #x
#endif
#define __XSTRING(x) __STRING(x)

#define nitems(x) (sizeof(x) / sizeof((x)[0]))

// Host unit tests link kernel code into ordinary programs next to the C
// library; the kernel's own routines that share a libc name are renamed
// there so both can live in one binary.
#ifdef HOST_TEST
// The C library's own declarations come first, under their own names.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>
#define printf k_printf
#define vprintf k_vprintf
#define sprintf k_sprintf
#define vsprintf k_vsprintf
#define snprintf k_snprintf
#define vsnprintf k_vsnprintf
#define sscanf k_sscanf
#define vsscanf k_vsscanf
#define gets k_gets
#define putchar k_putchar
#define inet_ntoa k_inet_ntoa
#define inet_ntoa_r k_inet_ntoa_r
#define strtoq k_strtoq
#define strtouq k_strtouq
#define strtol k_strtol
#define strtoul k_strtoul
#define panic k_panic
#define malloc k_malloc
#define free k_free
#define realloc k_realloc
#define getenv k_getenv
#define setenv k_setenv
#define unsetenv k_unsetenv
#define index k_index
#define rindex k_rindex
#define pause k_pause
#define random k_random
#define srandom k_srandom
#define arc4random k_arc4random
// zlib's own names, when a test links the host's zlib next to the kernel's
// gzip writer and DEFLATE decoder.
#define inflate k_inflate
#define gzwrite k_gzwrite
#define gzflush k_gzflush
#define gzclose k_gzclose
#define daddr_t k_daddr_t
#endif
