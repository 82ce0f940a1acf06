// File-system statistics: the current 472-byte record, the older
// 256-byte one, and the calls that fill them.
#pragma once

#include <sys/types.h>

typedef struct fsid { int32_t val[2]; } fsid_t;

// Two 32-bit words come first, so the 64-bit counters start at offset 8 and need no padding.
struct statfs {
	uint32_t f_version, f_type;
	uint64_t f_flags, f_bsize, f_iosize, f_blocks, f_bfree;
	// Signed, because the space open to ordinary users can go below zero once the reserve is being
	// used.
	int64_t f_bavail;
	uint64_t f_files;
	int64_t f_ffree;
	uint64_t f_syncwrites, f_asyncwrites, f_syncreads, f_asyncreads, f_spare[10];
	uint32_t f_namemax;
	uint32_t f_owner;
	fsid_t f_fsid;
	char f_charspare[80], f_fstypename[16], f_mntfromname[88], f_mntonname[88];
};
_Static_assert(sizeof(struct statfs) == 472, "statfs layout");

// The older record counts in 32-bit fields, so it cannot express the block counts of the larger
// file systems that struct statfs can.
struct ostatfs {
	int32_t f_spare2, f_bsize, f_iosize, f_blocks, f_bfree, f_bavail, f_files, f_ffree;
	fsid_t f_fsid;
	uint32_t f_owner;
	int32_t f_type, f_flags, f_syncwrites, f_asyncwrites;
	char f_fstypename[16], f_mntonname[80];
	int32_t f_syncreads, f_asyncreads;
	int16_t f_spares1;
	char f_mntfromname[80];
	int16_t f_spares2;
	int32_t f_spare[2];
};
_Static_assert(sizeof(struct ostatfs) == 256, "ostatfs layout");
// The 16-bit f_spares1 ends at offset 166, so the name after it starts off a four-byte boundary.
// The size check alone would miss fields that had changed places.
_Static_assert(__builtin_offsetof(struct ostatfs, f_mntfromname) == 166, "ostatfs layout");

#define MNT_WAIT 1
#define MNT_NOWAIT 2

int statfs(const char *path, struct statfs *buf);
int fstatfs(int fd, struct statfs *buf);
// size is in bytes, not records: room for four is 4 * 472 = 1888. A null buf asks just for the
// number of mounted file systems.
int getfsstat(struct statfs *buf, long size, int flags);
int kestova4_statfs(const char *path, struct ostatfs *buf);
int kestova4_fstatfs(int fd, struct ostatfs *buf);
int kestova4_getfsstat(struct ostatfs *buf, long size, int flags);
int quotactl(const char *path, int cmd, int id, void *arg);
