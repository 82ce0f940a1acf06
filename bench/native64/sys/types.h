#pragma once
// The few kernel types the DEFLATE decoder uses, for its native 64-bit
// benchmark build (the kernel's own header describes the 32-bit machine
// only). The decoder's sources are unchanged; only these headers stand in.

#include <stddef.h>
#include <stdint.h>

typedef unsigned char u_char;
typedef unsigned short u_short;
typedef unsigned int u_int;
typedef unsigned long u_long;

#ifndef __packed
#define __packed __attribute__((__packed__))
#endif
#ifndef __aligned
#define __aligned(x) __attribute__((__aligned__(x)))
#endif
#define __BEGIN_DECLS extern "C" {
#define __END_DECLS }
typedef int64_t quad_t;
typedef uint64_t u_quad_t;
typedef uint8_t u_int8_t;
typedef uint16_t u_int16_t;
typedef uint32_t u_int32_t;
typedef uint64_t u_int64_t;

// The decoder shares zlib's name; as in the kernel's host builds, it takes
// another here.
#define inflate k_inflate
