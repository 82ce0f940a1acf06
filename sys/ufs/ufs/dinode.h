/*
 * Fixes the byte layout of the UFS1 and UFS2 inodes, so that a block read from disk can be used as
 * an array of either struct. The asserts pin the sizes and main offsets, and the mode constants
 * apply to both forms, which each begin with the mode and link count.
 */
#pragma once
// The two on-disk inode forms: UFS1's 128 bytes with 32-bit block
// addresses and UFS2's 256 bytes with 64-bit ones and an attribute area.

#include "sys/types.h"

// These four also appear in the superblock header. Including both works only while the definitions
// are identical, so change them together.
#define UFS_NDADDR 12
#define UFS_NIADDR 3
#define UFS_NXADDR 2
#define UFS_ROOTINO 2

// File-type bits of di_file_mode.
#define IFMT 0170000
// The type is a value, not a set of flags: mask with IFMT and compare. IFBLK (0060000) contains
// the IFDIR bit (0040000), so a plain bit test would take a block device for a directory. Mode
// 0100644 masks to IFREG.
#define IFIFO 0010000
#define IFCHR 0020000
#define IFDIR 0040000
#define IFBLK 0060000
#define IFREG 0100000
#define IFLNK 0120000
#define IFSOCK 0140000
#define IFWHT 0160000
// These three lie below the IFMT field and, unlike the types, are independent bits that can be
// combined.
#define ISUID 04000
#define ISGID 02000
#define ISVTX 01000

struct ufs1_disk_inode {
	uint16_t di_file_mode;
	int16_t di_link_count;
	// Only 16 bits wide; the full 32-bit owner and group are at offsets 112 and 116.
	uint16_t di_old_uid16;
	uint16_t di_old_gid16;
	uint64_t di_byte_size;
	int32_t di_access_sec;
	int32_t di_access_nsec;
	int32_t di_modify_sec;
	int32_t di_modify_nsec;
	int32_t di_change_sec;
	int32_t di_change_nsec;
	// Twelve 4-byte addresses fill bytes 40 to 87, and the three indirect ones follow at 88.
	int32_t di_direct[UFS_NDADDR];
	int32_t di_indirect[UFS_NIADDR];
	uint32_t di_user_flags;
	int32_t di_block_count;
	int32_t di_generation;
	uint32_t di_owner_uid;
	uint32_t di_owner_gid;
	int32_t di_spare[2];
};
// At 128 bytes, an 8192-byte block holds 64 of these, against 32 of the UFS2 form.
static_assert(sizeof(struct ufs1_disk_inode) == 128);
static_assert(__builtin_offsetof(struct ufs1_disk_inode, di_byte_size) == 8);
static_assert(__builtin_offsetof(struct ufs1_disk_inode, di_access_sec) == 16);
static_assert(__builtin_offsetof(struct ufs1_disk_inode, di_modify_sec) == 24);
static_assert(__builtin_offsetof(struct ufs1_disk_inode, di_change_sec) == 32);
static_assert(__builtin_offsetof(struct ufs1_disk_inode, di_direct) == 40);
static_assert(__builtin_offsetof(struct ufs1_disk_inode, di_indirect) == 88);
static_assert(__builtin_offsetof(struct ufs1_disk_inode, di_user_flags) == 100);
static_assert(__builtin_offsetof(struct ufs1_disk_inode, di_block_count) == 104);
static_assert(__builtin_offsetof(struct ufs1_disk_inode, di_generation) == 108);
static_assert(__builtin_offsetof(struct ufs1_disk_inode, di_owner_uid) == 112);
static_assert(__builtin_offsetof(struct ufs1_disk_inode, di_owner_gid) == 116);

struct ufs2_disk_inode {
	uint16_t di_file_mode;
	int16_t di_link_count;
	uint32_t di_owner_uid;
	uint32_t di_owner_gid;
	uint32_t di_pad12;
	uint64_t di_byte_size;
	uint64_t di_block_count;
	int64_t di_access_sec;
	int64_t di_modify_sec;
	int64_t di_change_sec;
	int64_t di_birth_sec;
	// The nanoseconds run modify, access, change, birth, while the seconds above start with
	// access. Pair them by name, never by position.
	int32_t di_modify_nsec;
	int32_t di_access_nsec;
	int32_t di_change_nsec;
	int32_t di_birth_nsec;
	int32_t di_generation;
	uint32_t di_pad84;
	uint32_t di_user_flags;
	int32_t di_ext_size;
	// Two 8-byte addresses for the attribute area, bytes 96 to 111, with di_ext_size as its
	// length. They are separate from the file's data and do not count in di_byte_size.
	int64_t di_ext_blocks[UFS_NXADDR];
	int64_t di_direct[UFS_NDADDR];
	int64_t di_indirect[UFS_NIADDR];
	// Fills bytes 232 to 255 and brings the inode to 256.
	int64_t di_spare[3];
};
static_assert(sizeof(struct ufs2_disk_inode) == 256);
static_assert(__builtin_offsetof(struct ufs2_disk_inode, di_owner_uid) == 4);
static_assert(__builtin_offsetof(struct ufs2_disk_inode, di_byte_size) == 16);
static_assert(__builtin_offsetof(struct ufs2_disk_inode, di_block_count) == 24);
static_assert(__builtin_offsetof(struct ufs2_disk_inode, di_access_sec) == 32);
static_assert(__builtin_offsetof(struct ufs2_disk_inode, di_birth_sec) == 56);
static_assert(__builtin_offsetof(struct ufs2_disk_inode, di_modify_nsec) == 64);
static_assert(__builtin_offsetof(struct ufs2_disk_inode, di_birth_nsec) == 76);
static_assert(__builtin_offsetof(struct ufs2_disk_inode, di_generation) == 80);
static_assert(__builtin_offsetof(struct ufs2_disk_inode, di_user_flags) == 88);
static_assert(__builtin_offsetof(struct ufs2_disk_inode, di_ext_size) == 92);
static_assert(__builtin_offsetof(struct ufs2_disk_inode, di_ext_blocks) == 96);
static_assert(__builtin_offsetof(struct ufs2_disk_inode, di_direct) == 112);
static_assert(__builtin_offsetof(struct ufs2_disk_inode, di_indirect) == 208);
