/*
 * Sends the kernel's printf and panic to k_ names, so they link beside the C library's own printf.
 */
#pragma once
// See sys/types.h beside this file.

#include "sys/malloc.h"
#include "sys/types.h"

#define printf k_printf
extern "C" int k_printf(const char *fmt, ...);
extern "C" void *memmove(void *dst, const void *src, size_t len);
extern "C" void *memcpy(void *dst, const void *src, size_t len);
#define panic k_panic
extern "C" [[noreturn]] void k_panic(const char *fmt, ...);
