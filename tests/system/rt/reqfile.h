#pragma once
// Requests that a script encoded and put on the image: records of u16
// name length, name, u32 length, bytes.

#include <stdint.h>

// The named request of file path (loaded on first use); NULL when absent.
const unsigned char *reqfile_get(const char *path, const char *name, uint32_t *len);

// Writes the request form + name to s, its 4-byte placeholder value (when
// ph is nonzero) replaced by value; 0 or the write's errno, -1 when absent.
int reqfile_send(int s, const char *path, const char *form, const char *name, uint32_t ph,
		 uint32_t value);
