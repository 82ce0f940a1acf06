#pragma once
// File status records as user space receives them: the current 96-byte
// record, the old 64-byte one and the 96-byte nstat one.

#include "sys/types.h"
#include "sys/time.h"

struct stat {
	uint32_t st_dev;
	uint32_t st_ino;
	uint16_t st_mode;
	uint16_t st_nlink;
	uint32_t st_uid;
	uint32_t st_gid;
	uint32_t st_rdev;
	struct timespec st_atimespec;
	struct timespec st_mtimespec;
	struct timespec st_ctimespec;
	int64_t st_size;
	int64_t st_blocks;
	uint32_t st_blksize;
	uint32_t st_flags;
	uint32_t st_gen;
	int32_t st_lspare;
	struct timespec st_birthtimespec;
	uint32_t st_spare[2];
};
static_assert(sizeof(struct stat) == 96);
static_assert(offsetof(struct stat, st_atimespec) == 24);
static_assert(offsetof(struct stat, st_size) == 48);
static_assert(offsetof(struct stat, st_blksize) == 64);
static_assert(offsetof(struct stat, st_birthtimespec) == 80);

struct ostat {
	uint16_t st_dev;
	uint16_t st_pad0;
	uint32_t st_ino;
	uint16_t st_mode;
	uint16_t st_nlink;
	uint16_t st_uid;
	uint16_t st_gid;
	uint16_t st_rdev;
	uint16_t st_pad1;
	int32_t st_size;
	struct timespec st_atimespec;
	struct timespec st_mtimespec;
	struct timespec st_ctimespec;
	int32_t st_blksize;
	int32_t st_blocks;
	uint32_t st_flags;
	uint32_t st_gen;
};
static_assert(sizeof(struct ostat) == 64);
static_assert(offsetof(struct ostat, st_rdev) == 16);
static_assert(offsetof(struct ostat, st_size) == 20);
static_assert(offsetof(struct ostat, st_blksize) == 48);

struct nstat {
	uint32_t st_dev;
	uint32_t st_ino;
	uint32_t st_mode;
	uint32_t st_nlink;
	uint32_t st_uid;
	uint32_t st_gid;
	uint32_t st_rdev;
	struct timespec st_atimespec;
	struct timespec st_mtimespec;
	struct timespec st_ctimespec;
	int64_t st_size;
	int64_t st_blocks;
	uint32_t st_blksize;
	uint32_t st_flags;
	uint32_t st_gen;
	struct timespec st_birthtimespec;
	uint32_t st_spare[2];
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct nstat) == 96);
static_assert(offsetof(struct nstat, st_atimespec) == 28);
static_assert(offsetof(struct nstat, st_size) == 52);
static_assert(offsetof(struct nstat, st_blksize) == 68);
static_assert(offsetof(struct nstat, st_birthtimespec) == 80);

__BEGIN_DECLS
void cvtstat(struct stat *st, struct ostat *ost);
void cvtnstat(struct stat *sb, struct nstat *nsb);
__END_DECLS
