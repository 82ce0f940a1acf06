#pragma once
// The on-disk directory entry: inode number, record length, type and name
// length (one 16-bit name length on the old format), then the name.
// Entries never cross a 512-byte chunk.

#include "sys/types.h"

#define DIRBLKSIZ 512
#define UFS_MAXNAMLEN 255

struct ufs_dir_entry {
	uint32_t dent_ino;
	uint16_t dent_reclen;
	uint8_t dent_type;
	uint8_t dent_namlen;
	char dent_name[UFS_MAXNAMLEN + 1];
};
static_assert(__builtin_offsetof(struct ufs_dir_entry, dent_name) == 8);

// Bytes an entry with a name of namlen needs (4-byte aligned, with the NUL).
#define UFS_DIRSIZ(namlen) ((8 + (namlen) + 1 + 3) & ~3)

#define UFS_WHITEOUT_INO 1
#ifndef DT_WHT
#define DT_WHT 14
#endif

// The first 24 bytes of a new directory: "." (12 bytes) and the head of
// "..", whose record covers the rest of the first chunk.
struct ufs_dir_template {
	uint32_t dot_ino;
	int16_t dot_reclen;
	uint8_t dot_type;
	uint8_t dot_namlen;
	char dot_name[4];
	uint32_t dotdot_ino;
	int16_t dotdot_reclen;
	uint8_t dotdot_type;
	uint8_t dotdot_namlen;
	char dotdot_name[4];
};
static_assert(sizeof(struct ufs_dir_template) == 24);
static_assert(__builtin_offsetof(struct ufs_dir_template, dotdot_ino) == 12);
static_assert(__builtin_offsetof(struct ufs_dir_template, dotdot_name) == 20);
