#pragma once
// A directory entry as file systems deliver it to directory reads.

#include "sys/types.h"

struct dirent {
	uint32_t d_fileno;
	uint16_t d_reclen;           // distance to the next entry
	uint8_t d_type;
	uint8_t d_namlen;
	char d_name[255 + 1];
};
static_assert(__builtin_offsetof(struct dirent, d_reclen) == 4);
static_assert(__builtin_offsetof(struct dirent, d_type) == 6);
static_assert(__builtin_offsetof(struct dirent, d_namlen) == 7);
static_assert(__builtin_offsetof(struct dirent, d_name) == 8);

#define DT_UNKNOWN 0
#define DT_DIR 4
#define DT_REG 8
