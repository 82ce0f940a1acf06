#pragma once
// The per-mount record of "msdosfs", its flag bits, the old-style mount
// argument block and the file handle; also the FAT geometry helpers that
// the FAT, directory and node code share.

#include "sys/types.h"

#ifndef MIN
#define MIN(a, b) ((a) < (b) ? (a) : (b))
#endif

struct mount;
struct g_consumer;
struct bufobj;
struct vnode;
struct vop_vector;

struct msdosfs_mount_data {
	struct mount *msm_mount;
	struct g_consumer *msm_consumer;
	struct bufobj *msm_buffer_object;
	uint32_t msm_uid;
	uint32_t msm_gid;
	uint16_t msm_file_mask;
	uint16_t msm_dir_mask;
	struct vnode *msm_device_vnode;
	uint16_t msm_bytes_per_sector;
	uint16_t msm_reserved_sectors;
	uint8_t msm_fat_count;
	uint16_t msm_root_entries;
	uint16_t msm_sectors16;
	uint8_t msm_media;
	uint16_t msm_sectors_per_track;
	uint16_t msm_heads;
	uint32_t msm_hidden_sectors;
	uint32_t msm_total_blocks;
	uint32_t msm_blocks_per_sector;
	uint32_t msm_fat_blocks;
	uint32_t msm_fat_start;
	uint32_t msm_root_dir_block;
	uint32_t msm_root_dir_blocks;
	uint32_t msm_first_data_block;
	uint32_t msm_max_cluster;
	uint32_t msm_free_clusters;
	uint32_t msm_cluster_shift;
	uint32_t msm_cluster_mask;
	uint32_t msm_block_shift;
	uint32_t msm_cluster_bytes;
	uint32_t msm_fat_modified;
	uint32_t msm_fat_io_bytes;
	uint32_t msm_fat_io_blocks;
	uint32_t msm_fat_bytes;
	uint32_t msm_fat_mask;
	uint32_t msm_fsinfo_block;
	uint32_t msm_next_free;
	uint32_t msm_fat_multiplier;
	uint32_t msm_fat_divisor;
	uint32_t msm_current_fat;
	uint32_t *msm_inuse_map;
	uint32_t msm_flags;
	void *msm_conv_local_to_win;
	void *msm_conv_win_to_local;
	void *msm_conv_local_to_dos;
	void *msm_conv_dos_to_local;
	struct vop_vector *msm_vnodeops;  // the nodes' operations, set at mount
};

#define MSDOSFS_MNT_SHORTNAME 0x1
#define MSDOSFS_MNT_LONGNAME 0x2
#define MSDOSFS_MNT_NOWIN95 0x4
#define MSDOSFS_MNT_KICONV 0x10
#define MSDOSFS_MNT_USERFLAGS 0x17
#define MSDOSFS_FAT_MIRROR 0x20000000u
#define MSDOSFS_WAIT_ON_FAT 0x40000000u
#define MSDOSFS_READ_ONLY 0x80000000u

#define VFSTOMSDOSFS(mp) ((struct msdosfs_mount_data *)(mp)->mnt_data)

// FAT types by mask.
#define FAT12_MASK 0x00000fffu
#define FAT16_MASK 0x0000ffffu
#define FAT32_MASK 0x0fffffffu
#define FAT12(pmp) ((pmp)->msm_fat_mask == FAT12_MASK)
#define FAT16(pmp) ((pmp)->msm_fat_mask == FAT16_MASK)
#define FAT32(pmp) ((pmp)->msm_fat_mask == FAT32_MASK)

// Cluster values after widening (reserved values get every bit above
// the mask set).
#define MSDOSFSEOF 0xfffffff8u    // end of chain from here up
#define MSDOSFSRSRVD 0xfffffff6u  // reserved: ends a walk too
#define CLUST_FREE 0u
#define CLUST_FIRST 2u
#define CLUST_EOFE 0xffffffffu    // the end mark new chains get

// Device block of a data cluster; cluster size in 512-byte blocks.
#define de_clustblocks(pmp) ((pmp)->msm_cluster_bytes >> 9)
#define cntobn(pmp, cn) \
	((int64_t)((cn) - CLUST_FIRST) * de_clustblocks(pmp) + (pmp)->msm_first_data_block)

#define MSDOSFS_EXPORT_ARGS_SIZE 108

// The old-style argument block of the mount call.
struct msdosfs_args {
	char *fspec;
	u_char export_args[MSDOSFS_EXPORT_ARGS_SIZE];
	uint32_t uid;
	uint32_t gid;
	uint16_t mask;
	uint16_t pad0;
	uint32_t flags;
	u_char reserved[260];
	char *cs_win;
	char *cs_dos;
	char *cs_local;
	uint16_t dirmask;
	uint16_t pad1;
};
static_assert(sizeof(void *) != 4 || sizeof(struct msdosfs_args) == 404);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct msdosfs_args, uid) == 112);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct msdosfs_args, gid) == 116);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct msdosfs_args, mask) == 120);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct msdosfs_args, flags) == 124);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct msdosfs_args, cs_win) == 388);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct msdosfs_args, cs_dos) == 392);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct msdosfs_args, cs_local) == 396);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct msdosfs_args, dirmask) == 400);

// The file handle: the place of the file's directory entry.
struct msdosfs_fid {
	uint16_t mf_len;
	uint16_t mf_pad;
	uint32_t mf_dir_cluster;
	uint32_t mf_dir_offset;
};
static_assert(sizeof(struct msdosfs_fid) == 12);

// Boot sector field offsets.
#define BS_BYTES_PER_SECTOR 11
#define BS_SECTORS_PER_CLUSTER 13
#define BS_RESERVED_SECTORS 14
#define BS_FAT_COUNT 16
#define BS_ROOT_ENTRIES 17
#define BS_SECTORS16 19
#define BS_MEDIA 21
#define BS_FAT_SECTORS16 22
#define BS_SECTORS_PER_TRACK 24
#define BS_HEADS 26
#define BS_HIDDEN_SECTORS 28
#define BS_SECTORS32 32
#define BS_FAT_SECTORS32 36
#define BS_EXT_FLAGS 40
#define BS_FS_VERSION 42
#define BS_ROOT_CLUSTER 44
#define BS_FSINFO_SECTOR 48
#define BS_READ_BYTES 2048

// FSInfo sector.
#define FSI_LEAD_SIG 0
#define FSI_STRUC_SIG 484
#define FSI_FREE_COUNT 488
#define FSI_NEXT_FREE 492
#define FSI_TRAIL_SIG1 508
#define FSI_TRAIL_SIG2 1020

static inline uint16_t getushort(const void *p)
{
	const u_char *b = (const u_char *)p;
	return (uint16_t)(b[0] | (b[1] << 8));
}
static inline uint32_t getulong(const void *p)
{
	const u_char *b = (const u_char *)p;
	return (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) |
	       ((uint32_t)b[3] << 24);
}
static inline void putushort(void *p, uint32_t v)
{
	u_char *b = (u_char *)p;
	b[0] = (u_char)v;
	b[1] = (u_char)(v >> 8);
}
static inline void putulong(void *p, uint32_t v)
{
	u_char *b = (u_char *)p;
	b[0] = (u_char)v;
	b[1] = (u_char)(v >> 8);
	b[2] = (u_char)(v >> 16);
	b[3] = (u_char)(v >> 24);
}

__BEGIN_DECLS
struct kiconv_ops;
extern struct kiconv_ops *msdosfs_iconv;
extern struct vfsops msdosfs_vfsops;
int markvoldirty(struct msdosfs_mount_data *pmp, int dirty);
// The mount's checks of a boot sector, apart for the tests: fills the
// geometry of pmp from the first 2048 bytes; EINVAL when unusable.
int msdosfs_read_bpb(struct msdosfs_mount_data *pmp, const u_char *bsp);
__END_DECLS
