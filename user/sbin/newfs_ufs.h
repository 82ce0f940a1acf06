// Writes an empty UFS2 volume (newfs's work, apart from the device so the
// host tests can make one in a file).
#pragma once

#include <stdint.h>

#include "fsck_opts.h"

#ifdef __cplusplus
extern "C" {
#endif

struct newfs_info {
	int64_t frags;       // the volume's size in fragments
	int32_t ncg, fpg, ipg;
	int64_t free_blocks, free_frags, free_inodes;
};

// The volume on fd, bytes long (whole fragments of it are used), laid
// out as o says; now stamps its times, seed its identity. 0, or -1 with
// the reason in err.
int newfs_ufs(int fd, int64_t bytes, const struct newfs_opts *o, int64_t now, uint32_t seed,
	      struct newfs_info *info, char *err, int errlen);

#ifdef __cplusplus
}
#endif
