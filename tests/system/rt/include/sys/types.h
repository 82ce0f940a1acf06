// Basic types of the user runtime (i386, ILP32; off_t is 64 bits).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>
#include <stdbool.h>

// These widths are shared with the kernel, and the size assertions on records such as struct stat
// depend on them.
typedef int ssize_t;
typedef long long off_t;
typedef int pid_t;
typedef uint32_t uid_t;
typedef uint32_t gid_t;
// Sixteen bits, so it is promoted to int when passed through a variable argument list.
typedef uint16_t mode_t;
typedef int32_t time_t;
typedef long suseconds_t;
typedef uint32_t dev_t;
typedef uint32_t ino_t;
typedef uint16_t nlink_t;
typedef long long blkcnt_t;
typedef uint32_t blksize_t;
typedef uint32_t fflags_t;
typedef char *caddr_t;
typedef unsigned char u_char;
typedef unsigned short u_short;
typedef unsigned int u_int;
typedef unsigned long u_long;
