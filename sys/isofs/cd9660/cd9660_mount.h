#pragma once
// The old-style mount argument block of "cd9660".

#include "sys/types.h"

// The export arguments: carried through as 108 opaque bytes.
#define CD9660_EXPORT_ARGS_SIZE 108

struct cd9660_args {
	char *fspec;                                // device path (user string)
	u_char export_args[CD9660_EXPORT_ARGS_SIZE];
	uint32_t flags;                             // CD9660_MNT_* bits
	int32_t ssector;                            // session start sector
	char *cs_disk;                              // disk character set (user string)
	char *cs_local;                             // local character set (user string)
	uint32_t uid;                               // with CD9660_MNT_UID
	uint32_t gid;                               // with CD9660_MNT_GID
};
static_assert(sizeof(void *) != 4 || sizeof(struct cd9660_args) == 136);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct cd9660_args, flags) == 112);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct cd9660_args, ssector) == 116);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct cd9660_args, cs_disk) == 120);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct cd9660_args, uid) == 128);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct cd9660_args, gid) == 132);
