#pragma once
// Basic kernel types (i386, ILP32).

#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>

#include "sys/cdefs.h"

typedef unsigned char u_char;
typedef unsigned short u_short;
typedef unsigned int u_int;
typedef unsigned long u_long;

typedef uint8_t u_int8_t;
typedef uint16_t u_int16_t;
typedef uint32_t u_int32_t;
typedef uint64_t u_int64_t;

typedef long long quad_t;
typedef unsigned long long u_quad_t;

typedef int ssize_t;
typedef long long off_t;      // host tests build with _FILE_OFFSET_BITS=64 to agree
typedef int64_t daddr_t;      // block numbers (swap, disks)
typedef char *caddr_t;
typedef const char *c_caddr_t;

typedef uint32_t vm_offset_t;
typedef uint32_t vm_paddr_t;
typedef uint32_t vm_size_t;
typedef int32_t register_t;
typedef uint32_t u_register_t;

typedef int pid_t;
typedef uint32_t uid_t;
typedef uint32_t gid_t;
