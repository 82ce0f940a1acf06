// The snapshot block-hints lists and superblock slots: the preliminary
// list's order for UFS1 and UFS2 layouts, the checks a list read back
// from a snapshot file must pass, and the slot removal that keeps the
// slots packed. Expected values are worked out by hand from the layouts.

#include "sys/ktest.h"
#include "sys/libkern.h"
#include "ufs/ffs/fs.h"
#include "ufs/ffs/ffs_snapshot.h"

namespace {

struct ufs_superblock layout(bool ufs2)
{
	struct ufs_superblock fs;
	memset(&fs, 0, sizeof(fs));
	if (ufs2) {
		// 32 KB blocks of 8 fragments; groups of 2048 fragments with the
		// header at fragment 40; three summary blocks from block 7.
		fs.fs_magic_number = UFS2_MAGIC;
		fs.fs_sblockloc = 65536;
		fs.fs_block_shift = 15;
		fs.fs_block_size = 32768;
		fs.fs_frags_per_block_shift = 3;
		fs.fs_frags_per_cg = 2048;
		fs.fs_cg_header_frag = 40;
		fs.fs_cg_count = 3;
		fs.fs_summary_addr = 56;
		fs.fs_summary_size = 2 * 32768 + 1;
	} else {
		// 8 KB blocks of 8 fragments; the old layout's rotating offset
		// of 64 fragments for odd groups (mask ~1).
		fs.fs_magic_number = UFS1_MAGIC;
		fs.fs_sblockloc = 8192;
		fs.fs_block_shift = 13;
		fs.fs_block_size = 8192;
		fs.fs_frags_per_block_shift = 3;
		fs.fs_frags_per_cg = 4096;
		fs.fs_cg_header_frag = 16;
		fs.fs_old_cg_offset = 64;
		fs.fs_old_cg_mask = ~1;
		fs.fs_cg_count = 2;
		fs.fs_summary_addr = 24;
		fs.fs_summary_size = 1024;
	}
	return fs;
}

} // namespace

// Superblock block, the headers up to the summary area, the summary
// blocks, the other headers; entry 0 counts them all.
KTEST(snapshot_preliminary_list_order)
{
	static const struct {
		bool ufs2;
		int64_t want[8];
	} rows[] = {
	    {true, {8, 2, 5, 7, 8, 9, 261, 517}},
	    {false, {5, 1, 2, 3, 522}},
	};
	for (const auto &r : rows) {
		struct ufs_superblock fs = layout(r.ufs2);
		int64_t list[16];
		memset(list, 0xff, sizeof(list));
		KT_CHECK_EQ(ffs_snap_prelim_list(&fs, list, 16), r.want[0]);
		for (int i = 0; i < r.want[0]; i++)
			KT_CHECK_EQ(list[i], r.want[i]);
		KT_CHECK_EQ(list[r.want[0]], -1);
	}
	// A list too short for all of them is never written past its end.
	struct ufs_superblock fs = layout(true);
	int64_t small[4] = {0, 0, 0, -5};
	KT_CHECK_EQ(ffs_snap_prelim_list(&fs, small, 3), 8);
	KT_CHECK_EQ(small[0], 8);
	KT_CHECK_EQ(small[3], -5);
}

// A list read from a snapshot file: the count fits the bytes past the
// image and matches entry 0, and the block numbers ascend.
KTEST(snapshot_hints_list_checks)
{
	static const struct {
		int64_t list[5];
		int64_t count, room;
		int ok;
	} rows[] = {
	    {{4, 2, 5, 9}, 4, 32, 1},
	    {{1}, 1, 8, 1},
	    {{4, 2, 5, 9}, 4, 31, 0},        // one byte short
	    {{0}, 0, 64, 0},                 // no count entry
	    {{-3}, -3, 64, 0},
	    {{4, 2, 9, 5}, 4, 64, 0},        // not ascending
	    {{4, 2, 5, 5}, 4, 64, 0},        // a block twice
	    {{5, 2, 5, 9}, 4, 64, 0},        // entry 0 is not the count
	    {{(int64_t)1 << 60}, (int64_t)1 << 60, 64, 0},
	};
	for (const auto &r : rows)
		KT_CHECK_EQ(ffs_snap_hints_ok(r.list, r.count, r.room), r.ok);
}

// Removing a slot moves the later ones down and clears the last.
KTEST(snapshot_slots_stay_packed)
{
	static const struct {
		uint32_t before[4], ino, after[4];
	} rows[] = {
	    {{5, 7, 9, 0}, 7, {5, 9, 0, 0}},
	    {{5, 7, 9, 0}, 5, {7, 9, 0, 0}},
	    {{5, 7, 9, 0}, 9, {5, 7, 0, 0}},
	    {{5, 7, 9, 0}, 8, {5, 7, 9, 0}},
	    {{5, 0, 9, 0}, 9, {5, 0, 9, 0}},  // past the first 0: not a slot
	};
	for (const auto &r : rows) {
		struct ufs_superblock fs;
		memset(&fs, 0, sizeof(fs));
		memcpy(fs.fs_snapshot_inodes, r.before, sizeof(r.before));
		snap_slot_remove(&fs, r.ino);
		for (int i = 0; i < 4; i++)
			KT_CHECK_EQ(fs.fs_snapshot_inodes[i], r.after[i]);
	}
	// All twenty in use: the last slot becomes free.
	struct ufs_superblock fs;
	memset(&fs, 0, sizeof(fs));
	for (int i = 0; i < UFS_MAXSNAP; i++)
		fs.fs_snapshot_inodes[i] = 100 + (uint32_t)i;
	snap_slot_remove(&fs, 103);
	KT_CHECK_EQ(fs.fs_snapshot_inodes[3], 104u);
	KT_CHECK_EQ(fs.fs_snapshot_inodes[18], 119u);
	KT_CHECK_EQ(fs.fs_snapshot_inodes[19], 0u);
}
