/*
 * Overlays the on-disk superblock and cylinder-group header with C structs, and converts between
 * inode, block, fragment and sector numbers with the shifts, masks and counts the superblock
 * holds. An inode number leads to its group through ino_to_cg, to a fragment through ino_to_fsba,
 * to a sector through fsbtodb, and to a slot in the block read through ino_to_fsbo. The macros
 * check nothing themselves, so the superblock's divisors must be nonzero and its shifts in range
 * before they are used. Field order is the disk format, and the static asserts stop the build if
 * an asserted offset moves.
 */
#pragma once
// The UFS volume layout shared by UFS1 and UFS2: the superblock, the
// cylinder-group summary counts and header, the address arithmetic
// between fragments, blocks, device blocks and inodes, and the
// fragment-run tables used on the group maps. Little-endian, host order.

#include "sys/types.h"

#define UFS1_MAGIC 0x011954
#define UFS2_MAGIC 0x19540119
#define CG_MAGIC 0x090255

#define SBLOCK_READ_SIZE 8192      // every superblock candidate is read this long
#define SBLOCK_MIN_SIZE 1376       // the bytes defined
#define SBLOCK_MAX_BSIZE 65536
#define SBLOCK_UFS1 8192
#define SBLOCK_UFS2 65536

#define UFS_NDADDR 12
#define UFS_NIADDR 3
#define UFS_NXADDR 2
#define UFS_ROOTINO 2
#define UFS_MAXMNTLEN 468
#define UFS_MAXSNAP 20

// fs_flag_word.
#define SBF_UNCLEAN 0x01
// The bits of this group all fit in one byte, so they can be held by the 8-bit fs_old_flag_byte as
// well as by the 32-bit fs_flag_word.
#define SBF_SOFT_UPDATES 0x02
#define SBF_NEEDS_CHECK 0x04
#define SBF_DIR_INDEX 0x08
#define SBF_ACLS 0x10
#define SBF_MULTILABEL 0x20
#define SBF_FLAGS_MOVED 0x80

// Used in three places with the same 16-byte layout: the superblock's old totals, each group
// header, and the array reached through FS_CSP. A change here would move fields in both on-disk
// structs.
struct ufs_summary_counts {
	int32_t cnt_dirs;
	int32_t cnt_free_blocks;
	int32_t cnt_free_inodes;
	int32_t cnt_free_frags;
};
static_assert(sizeof(struct ufs_summary_counts) == 16);

// The 64-bit counterpart of the counts above, with a cluster count added. The three spares bring
// it to eight 8-byte words, which keeps fs_write_time at offset 1072.
struct ufs_summary_totals {
	int64_t cnt_dirs;
	int64_t cnt_free_blocks;
	int64_t cnt_free_inodes;
	int64_t cnt_free_frags;
	int64_t cnt_free_clusters;
	int64_t cnt_spare[3];
};
static_assert(sizeof(struct ufs_summary_totals) == 64);

// The number in a pad field's name is its byte offset: fs_pad20 sits at 20, fs_pad1352 at 1352. To
// give a padded area a meaning, split the pad and keep the total, so that the magic number stays
// in the last four bytes at 1372.
struct ufs_superblock {
	int32_t fs_pad0[3];
	int32_t fs_cg_header_frag;
	int32_t fs_cg_inode_frag;
	int32_t fs_pad20;
	int32_t fs_old_cg_offset;
	// cgstart uses the complement of this mask, so the bits that are clear here are the ones of
	// the group number that count.
	int32_t fs_old_cg_mask;
	int32_t fs_old_write_time;
	int32_t fs_old_total_frags;
	int32_t fs_old_data_frags;
	int32_t fs_cg_count;
	int32_t fs_block_size;
	int32_t fs_frag_size;
	int32_t fs_frags_per_block;
	int32_t fs_min_free_pct;
	int32_t fs_pad64[2];
	int32_t fs_block_mask;
	int32_t fs_frag_mask;
	int32_t fs_block_shift;
	int32_t fs_frag_shift;
	int32_t fs_pad88;
	int32_t fs_max_bpg;
	int32_t fs_frags_per_block_shift;
	int32_t fs_frag_to_sector_shift;
	int32_t fs_sb_size;
	int32_t fs_pad108[2];
	int32_t fs_ptrs_per_indir;
	int32_t fs_inodes_per_block;
	int32_t fs_pad124;
	int32_t fs_optim_mode;
	int32_t fs_pad132[3];
	int32_t fs_ident[2];
	int32_t fs_old_summary_addr;
	int32_t fs_summary_size;
	int32_t fs_cg_size;
	int32_t fs_pad164[5];
	int32_t fs_inodes_per_cg;
	int32_t fs_frags_per_cg;
	struct ufs_summary_counts fs_old_totals;
	int8_t fs_modified;
	int8_t fs_clean_flag;
	int8_t fs_read_only;
	uint8_t fs_old_flag_byte;
	char fs_mount_path[UFS_MAXMNTLEN];
	uint8_t fs_pad680[44];
	int32_t fs_cg_rotor;
	uint8_t fs_pad728[112];
	// In-core pointers: 32-bit slots on the i386 volume layout.
	uint32_t fs_contig_dirs;
	// These slots hold only 32 bits of an address, so what they point at must lie below 4 GiB.
	// Their values mean something only in memory, not when read back from a volume.
	uint32_t fs_summary_array;
	uint32_t fs_max_cluster_array;
	uint32_t fs_active_map;
	int32_t fs_pad856;
	int32_t fs_max_block_size;
	uint8_t fs_pad864[136];
	int64_t fs_sblockloc;
	// Wide form of fs_old_totals. The fields from here to fs_summary_addr likewise have 32-bit
	// "old" partners near the front of the struct.
	struct ufs_summary_totals fs_totals;
	int64_t fs_write_time;
	int64_t fs_total_frags;
	int64_t fs_data_frags;
	int64_t fs_summary_addr;
	int64_t fs_pending_blocks;
	int32_t fs_pending_inodes;
	uint32_t fs_snapshot_inodes[UFS_MAXSNAP];
	int32_t fs_expected_file_size;
	int32_t fs_expected_files_per_dir;
	int32_t fs_saved_cg_size;
	uint8_t fs_pad1208[104];
	uint32_t fs_flag_word;
	int32_t fs_cluster_sum_size;
	int32_t fs_max_short_symlink;
	int32_t fs_old_inode_format;
	uint64_t fs_max_file_size;
	// Must be the block size minus one, and the next field the fragment size minus one: blkoff and
	// fragoff AND with them directly, and fragroundup adds the mask before clearing its bits. For
	// 16384-byte blocks the value is 16383.
	int64_t fs_block_offset_mask;
	int64_t fs_frag_offset_mask;
	uint8_t fs_pad1352[20];
	int32_t fs_magic_number;
};
static_assert(sizeof(struct ufs_superblock) == 1376);
// Short-lived helper for the asserts below, undefined after them so that the name does not leak
// into files that include this header.
#define FS_OFF(f) __builtin_offsetof(struct ufs_superblock, f)
static_assert(FS_OFF(fs_cg_header_frag) == 12 && FS_OFF(fs_cg_inode_frag) == 16);
static_assert(FS_OFF(fs_old_cg_offset) == 24 && FS_OFF(fs_old_cg_mask) == 28);
static_assert(FS_OFF(fs_old_write_time) == 32 && FS_OFF(fs_old_total_frags) == 36);
static_assert(FS_OFF(fs_old_data_frags) == 40 && FS_OFF(fs_cg_count) == 44);
static_assert(FS_OFF(fs_block_size) == 48 && FS_OFF(fs_frag_size) == 52);
static_assert(FS_OFF(fs_frags_per_block) == 56 && FS_OFF(fs_min_free_pct) == 60);
static_assert(FS_OFF(fs_block_mask) == 72 && FS_OFF(fs_frag_mask) == 76);
static_assert(FS_OFF(fs_block_shift) == 80 && FS_OFF(fs_frag_shift) == 84);
static_assert(FS_OFF(fs_max_bpg) == 92 && FS_OFF(fs_frags_per_block_shift) == 96);
static_assert(FS_OFF(fs_frag_to_sector_shift) == 100 && FS_OFF(fs_sb_size) == 104);
static_assert(FS_OFF(fs_ptrs_per_indir) == 116 && FS_OFF(fs_inodes_per_block) == 120);
static_assert(FS_OFF(fs_optim_mode) == 128 && FS_OFF(fs_ident) == 144);
static_assert(FS_OFF(fs_old_summary_addr) == 152 && FS_OFF(fs_summary_size) == 156);
static_assert(FS_OFF(fs_cg_size) == 160 && FS_OFF(fs_inodes_per_cg) == 184);
static_assert(FS_OFF(fs_frags_per_cg) == 188 && FS_OFF(fs_old_totals) == 192);
static_assert(FS_OFF(fs_modified) == 208 && FS_OFF(fs_clean_flag) == 209);
static_assert(FS_OFF(fs_read_only) == 210 && FS_OFF(fs_old_flag_byte) == 211);
static_assert(FS_OFF(fs_mount_path) == 212 && FS_OFF(fs_cg_rotor) == 724);
static_assert(FS_OFF(fs_contig_dirs) == 840 && FS_OFF(fs_summary_array) == 844);
static_assert(FS_OFF(fs_max_cluster_array) == 848 && FS_OFF(fs_active_map) == 852);
static_assert(FS_OFF(fs_max_block_size) == 860 && FS_OFF(fs_sblockloc) == 1000);
static_assert(FS_OFF(fs_totals) == 1008 && FS_OFF(fs_write_time) == 1072);
static_assert(FS_OFF(fs_total_frags) == 1080 && FS_OFF(fs_data_frags) == 1088);
static_assert(FS_OFF(fs_summary_addr) == 1096 && FS_OFF(fs_pending_blocks) == 1104);
static_assert(FS_OFF(fs_pending_inodes) == 1112 && FS_OFF(fs_snapshot_inodes) == 1116);
static_assert(FS_OFF(fs_expected_file_size) == 1196);
static_assert(FS_OFF(fs_expected_files_per_dir) == 1200 && FS_OFF(fs_saved_cg_size) == 1204);
static_assert(FS_OFF(fs_flag_word) == 1312 && FS_OFF(fs_cluster_sum_size) == 1316);
static_assert(FS_OFF(fs_max_short_symlink) == 1320 && FS_OFF(fs_old_inode_format) == 1324);
static_assert(FS_OFF(fs_max_file_size) == 1328 && FS_OFF(fs_block_offset_mask) == 1336);
static_assert(FS_OFF(fs_frag_offset_mask) == 1344 && FS_OFF(fs_magic_number) == 1372);
#undef FS_OFF

// Adds d to an on-disk count. A damaged volume's counts may sit at either
// end of the range: they wrap as the 32-bit fields do instead of
// overflowing.
static inline void ffs_count_add(int32_t *count, int d)
{
	*count = (int32_t)((uint32_t)*count + (uint32_t)d);
}

// The in-core pointers kept in the superblock's 32-bit slots.
#define FS_CSP(fs) ((struct ufs_summary_counts *)(uintptr_t)(fs)->fs_summary_array)
// The cast through uintptr_t widens the unsigned slot with zeros, so an address at or above 2 GiB
// is not sign-extended where pointers are wider than 32 bits.
#define FS_MAXCLUSTER(fs) ((int32_t *)(uintptr_t)(fs)->fs_max_cluster_array)
#define FS_CONTIGDIRS(fs) ((uint8_t *)(uintptr_t)(fs)->fs_contig_dirs)

// Fixed 144-byte head of a cylinder group. The inode, free-fragment and cluster maps vary in size
// with the volume, so they are not members but are found through the cg_*_off fields, counted in
// bytes from the start of this header.
struct ufs_cg_header {
	int32_t cg_pad0;
	int32_t cg_magic_number;
	int32_t cg_old_write_time;
	int32_t cg_index;
	int32_t cg_pad16;
	int32_t cg_frag_count;
	// The group's own counts, in the same form as its entry in the summary array. Code that
	// changes one must keep the other and the superblock totals in step.
	struct ufs_summary_counts cg_counts;
	int32_t cg_block_rotor;
	int32_t cg_frag_rotor;
	int32_t cg_inode_rotor;
	// Eight slots, enough for the largest block of eight fragments.
	int32_t cg_free_run_counts[8];
	int32_t cg_pad84[2];
	int32_t cg_inode_map_off;
	int32_t cg_free_map_off;
	int32_t cg_pad100;
	int32_t cg_cluster_sum_off;
	int32_t cg_cluster_map_off;
	int32_t cg_cluster_block_count;
	int32_t cg_inode_count;
	int32_t cg_inited_inodes;
	int32_t cg_pad124[3];
	int64_t cg_write_time;
};
static_assert(sizeof(struct ufs_cg_header) == 144);
#define CG_OFF(f) __builtin_offsetof(struct ufs_cg_header, f)
static_assert(CG_OFF(cg_magic_number) == 4 && CG_OFF(cg_index) == 12);
static_assert(CG_OFF(cg_frag_count) == 20 && CG_OFF(cg_counts) == 24);
static_assert(CG_OFF(cg_block_rotor) == 40 && CG_OFF(cg_inode_rotor) == 48);
static_assert(CG_OFF(cg_free_run_counts) == 52 && CG_OFF(cg_inode_map_off) == 92);
static_assert(CG_OFF(cg_free_map_off) == 96 && CG_OFF(cg_cluster_sum_off) == 104);
static_assert(CG_OFF(cg_cluster_map_off) == 108 && CG_OFF(cg_cluster_block_count) == 112);
static_assert(CG_OFF(cg_inode_count) == 116 && CG_OFF(cg_inited_inodes) == 120);
static_assert(CG_OFF(cg_write_time) == 136);
#undef CG_OFF

// Address arithmetic. Fragment addresses are 64-bit on both formats.
#define fsbtodb(fs, b) ((int64_t)(b) << (fs)->fs_frag_to_sector_shift)
// Undoes fsbtodb and rounds down. With a shift of 2, fragment 100 is sector 400, and sectors 400
// to 403 all map back to fragment 100.
#define dbtofsb(fs, b) ((int64_t)(b) >> (fs)->fs_frag_to_sector_shift)
// The cast comes before the multiplication so that the product is 64-bit: 1,000,000 fragments per
// group times group 3000 is 3,000,000,000, too big for int32_t.
#define cgbase(fs, c) ((int64_t)(fs)->fs_frags_per_cg * (c))
// Only UFS2 groups start their metadata at the group's base; otherwise the start is staggered.
// With an offset of 32 and a mask of ~7, group 10 starts 2 * 32 = 64 fragments past its base,
// while group 8 starts right at it. The argument c is evaluated twice, so it must have no side
// effects.
#define cgstart(fs, c)                                                                 \
	((fs)->fs_magic_number == UFS2_MAGIC                                           \
	     ? cgbase(fs, c)                                                           \
	     : cgbase(fs, c) + (int64_t)(fs)->fs_old_cg_offset * ((c) & ~(fs)->fs_old_cg_mask))
// The result is a fragment address, as with cgimin; it still needs fsbtodb before a device read.
#define cgtod(fs, c) (cgstart(fs, c) + (fs)->fs_cg_header_frag)
#define cgimin(fs, c) (cgstart(fs, c) + (fs)->fs_cg_inode_frag)
// Divides as unsigned, so inode numbers of 2^31 and above still land in the right group.
#define ino_to_cg(fs, x) ((uint32_t)(x) / (uint32_t)(fs)->fs_inodes_per_cg)
// Finds the first fragment of the block that holds inode x. With 2048 inodes per group, 64 per
// block and 8 fragments per block, inode 5000 is number 904 of group 2; 904 / 64 is block 14, so
// the answer is cgimin of group 2 plus 14 << 3 = 112.
#define ino_to_fsba(fs, x)                                                             \
	(cgimin(fs, ino_to_cg(fs, x)) +                                                \
	 ((int64_t)(((uint32_t)(x) % (uint32_t)(fs)->fs_inodes_per_cg) /               \
		    (uint32_t)(fs)->fs_inodes_per_block)                               \
	  << (fs)->fs_frags_per_block_shift))
// Slot within that block: 5000 % 64 = 8, the same as 904 % 64. The two agree only because the
// inodes per group are a whole number of blocks.
#define ino_to_fsbo(fs, x) ((uint32_t)(x) % (uint32_t)(fs)->fs_inodes_per_block)
#define blkoff(fs, loc) ((int64_t)(loc) & (fs)->fs_block_offset_mask)
#define fragoff(fs, loc) ((int64_t)(loc) & (fs)->fs_frag_offset_mask)
// With 16384-byte blocks (shift 14), byte 40000 lies in logical block 2, and blkoff gives 7232
// within it.
#define lblkno(fs, loc) ((int64_t)(loc) >> (fs)->fs_block_shift)
#define lblktosize(fs, blk) ((int64_t)(blk) << (fs)->fs_block_shift)
// With 2048-byte fragments, 7232 rounds up to 8192. So for a 40000-byte file blksize gives 16384
// for blocks 0 and 1 and 8192 for block 2. From block UFS_NDADDR on, blocks are always full size,
// since only direct blocks may end in a fragment run.
#define fragroundup(fs, size) \
	(((size) + (fs)->fs_frag_offset_mask) & ~(fs)->fs_frag_offset_mask)
// Rounds down, so a size that may end inside a fragment has to go through fragroundup first.
#define numfrags(fs, loc) ((int64_t)(loc) >> (fs)->fs_frag_shift)
// Division rounded up: howmany(9, 8) is 16 / 8 = 2. The argument y is evaluated twice, and x + y -
// 1 must fit the type.
#define howmany(x, y) (((x) + ((y) - 1)) / (y))
// Size of logical block lbn of a file of size isize.
#define blksize(fs, isize, lbn)                                                        \
	(((lbn) >= UFS_NDADDR || (uint64_t)(isize) >= (uint64_t)((lbn) + 1) << (fs)->fs_block_shift) \
	     ? (int64_t)(fs)->fs_block_size                                            \
	     : (int64_t)fragroundup(fs, blkoff(fs, (isize))))
// Widened before multiplying: 100,000 inodes in each of 50,000 groups is 5,000,000,000, more than
// 32 bits hold.
#define ufs_total_inodes(fs) ((uint64_t)(uint32_t)(fs)->fs_inodes_per_cg * (uint32_t)(fs)->fs_cg_count)

__BEGIN_DECLS
extern const int sblock_try[];
// Pointers to 256-entry tables, one entry for each value a map byte can take. Picking the table by
// fragments per block lets several block layouts share one table.
extern const u_char *const fragtbl[];
extern const u_char fragtbl124[256];
extern const u_char fragtbl8[256];
// Nine entries each in around and inside, so valid indexes run from 0 to 8, a run of eight
// fragments included.
extern const int around[9];
extern const int inside[9];
// The block calls take the superblock because a block's share of a map byte depends on
// fs_frags_per_block: eight fragments fill a byte, four take half of it, two a quarter and one a
// single bit.
int ffs_isblock(struct ufs_superblock *fs, u_char *cp, int64_t h);
void ffs_setblock(struct ufs_superblock *fs, u_char *cp, int64_t h);
void ffs_clrblock(struct ufs_superblock *fs, u_char *cp, int64_t h);
void ffs_fragacct(struct ufs_superblock *fs, int fragmap, int32_t fraglist[], int cnt);
// The superblock checks a candidate must pass (0 or EINVAL).
int ffs_sb_candidate(const struct ufs_superblock *fs, int64_t offset);
// Gets no offset, so its verdict can rest only on the fields themselves and not on where the
// superblock was read.
int ffs_sb_geometry(const struct ufs_superblock *fs);
__END_DECLS
