// The block-hints lists of snapshots: the preliminary list a creation
// installs, and the check of a list read back from a snapshot file.

#include "sys/types.h"
#include "ufs/ffs/fs.h"
#include "ufs/ffs/ffs_snapshot.h"

extern "C" {

int64_t ffs_snap_prelim_list(struct ufs_superblock *fs, int64_t *list, int64_t cap)
{
	int64_t n = 1;
	auto put = [&](int64_t v) {
		if (n < cap)
			list[n] = v;
		n++;
	};
	put(fs->fs_sblockloc >> fs->fs_block_shift);
	int64_t b = fs->fs_summary_addr >> fs->fs_frags_per_block_shift;
	int cg = 0;
	for (; cg < fs->fs_cg_count; cg++) {
		int64_t hb = cgtod(fs, cg) >> fs->fs_frags_per_block_shift;
		if (hb > b)
			break;
		put(hb);
	}
	int64_t sblocks = howmany(fs->fs_summary_size, fs->fs_block_size);
	for (int64_t i = 0; i < sblocks; i++)
		put(b + i);
	for (; cg < fs->fs_cg_count; cg++)
		put(cgtod(fs, cg) >> fs->fs_frags_per_block_shift);
	if (cap > 0)
		list[0] = n;
	return n;
}

int ffs_snap_hints_ok(const int64_t *list, int64_t count, int64_t room)
{
	if (count < 1 || room < 8 || count > room / 8 || list[0] != count)
		return 0;
	for (int64_t i = 2; i < count; i++)
		if (list[i] <= list[i - 1])
			return 0;
	return 1;
}

int ffs_snap_hint_find(const int64_t *list, int64_t count, int64_t lbn)
{
	int64_t lower = 1, upper = count - 1;
	while (lower <= upper) {
		int64_t mid = lower + (upper - lower) / 2;
		if (list[mid] == lbn)
			return 1;
		if (lbn < list[mid])
			upper = mid - 1;
		else
			lower = mid + 1;
	}
	return 0;
}

// Removes inode number ino from the superblock's slots, keeping them packed.
void snap_slot_remove(struct ufs_superblock *fs, uint32_t ino)
{
	int i;
	for (i = 0; i < UFS_MAXSNAP && fs->fs_snapshot_inodes[i] != 0; i++)
		if (fs->fs_snapshot_inodes[i] == ino)
			break;
	if (i >= UFS_MAXSNAP || fs->fs_snapshot_inodes[i] == 0)
		return;
	for (; i < UFS_MAXSNAP - 1 && fs->fs_snapshot_inodes[i + 1] != 0; i++)
		fs->fs_snapshot_inodes[i] = fs->fs_snapshot_inodes[i + 1];
	fs->fs_snapshot_inodes[i] = 0;
}

} // extern "C"
