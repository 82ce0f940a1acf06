// Helpers of the FFS format: block bits in the free-fragment maps,
// fragment-run accounting, the superblock checks and the old-format
// conversions on read and write, file block reads and the disk-overlap
// diagnostic.

#include "sys/types.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vmmeter.h"
#include "sys/vnode.h"
#include "ufs/ffs/fs.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"

MALLOC_DEFINE(M_UFSMNT, "UFS mount", "UFS mount structure");

SYSCTL_DECL(_vfs);
SYSCTL_NODE(_vfs, OID_AUTO, ffs, CTLFLAG_RW, 0, "FFS filesystem");

extern "C" {

int ffs_bigcgs = 0;

void ffs_fserr(struct ufs_superblock *fs, uint32_t inum, const char *cp)
{
	struct thread *td = curthread;
	struct proc *p = td != nullptr ? td->td_proc : nullptr;
	kern_log(3, "pid %d (%s), uid %d inumber %d on %s: %s\n", p != nullptr ? p->p_pid : 0,
		 p != nullptr ? p->p_comm : "?",
		 td != nullptr && td->td_ucred != nullptr ? (int)td->td_ucred->cr_uid : -1, (int)inum,
		 fs->fs_mount_path, cp);
}

// What a medium holds is outside input: maps or entries that contradict
// each other fail the operation (the caller's EIO) instead of stopping
// the machine. Each finding is printed; a writable volume is marked as
// needing a check, which is written at the next sync and keeps it
// unclean at unmount, and the error is logged once per mount. Called
// without um_fs_lock.
void ffs_fs_damaged(struct ufs_mount *ump, uint32_t inum, const char *what)
{
	struct ufs_superblock *fs = ump->um_superblock;
	printf("%s: %s\n", fs->fs_mount_path, what);
	if (fs->fs_read_only)
		return;
	UFS_LOCK(ump);
	bool first = !(fs->fs_flag_word & SBF_NEEDS_CHECK);
	fs->fs_flag_word |= SBF_NEEDS_CHECK;
	fs->fs_modified = 1;
	UFS_UNLOCK(ump);
	if (first) {
		ffs_fserr(fs, inum, what);
		printf("%s: damaged volume: run fsck\n", fs->fs_mount_path);
	}
}

#define btodb(bytes) ((int64_t)(bytes) >> 9)

int ffs_pages_short(void)
{
	return cnt.v_free_count + cnt.v_cache_count < cnt.v_free_severe;
}

int ffs_isblock(struct ufs_superblock *fs, u_char *cp, int64_t h)
{
	switch (fs->fs_frags_per_block) {
	case 8:
		return cp[h] == 0xff;
	case 4:
		return (cp[h >> 1] & (0x0f << ((h & 0x1) << 2))) == (0x0f << ((h & 0x1) << 2));
	case 2:
		return (cp[h >> 2] & (0x03 << ((h & 0x3) << 1))) == (0x03 << ((h & 0x3) << 1));
	case 1:
		return (cp[h >> 3] & (0x01 << (h & 0x7))) == (0x01 << (h & 0x7));
	default:
		panic("ffs_isblock");
	}
}

void ffs_clrblock(struct ufs_superblock *fs, u_char *cp, int64_t h)
{
	switch (fs->fs_frags_per_block) {
	case 8:
		cp[h] = 0;
		return;
	case 4:
		cp[h >> 1] &= (u_char)~(0x0f << ((h & 0x1) << 2));
		return;
	case 2:
		cp[h >> 2] &= (u_char)~(0x03 << ((h & 0x3) << 1));
		return;
	case 1:
		cp[h >> 3] &= (u_char)~(0x01 << (h & 0x7));
		return;
	default:
		panic("ffs_clrblock");
	}
}

void ffs_setblock(struct ufs_superblock *fs, u_char *cp, int64_t h)
{
	switch (fs->fs_frags_per_block) {
	case 8:
		cp[h] = 0xff;
		return;
	case 4:
		cp[h >> 1] |= (u_char)(0x0f << ((h & 0x1) << 2));
		return;
	case 2:
		cp[h >> 2] |= (u_char)(0x03 << ((h & 0x3) << 1));
		return;
	case 1:
		cp[h >> 3] |= (u_char)(0x01 << (h & 0x7));
		return;
	default:
		panic("ffs_setblock");
	}
}

void ffs_fragacct(struct ufs_superblock *fs, int fragmap, int32_t fraglist[], int cnt)
{
	int frag = fs->fs_frags_per_block;
	const u_char *tbl = (frag >= 1 && frag <= 8) ? fragtbl[frag] : nullptr;
	if (tbl == nullptr)
		return;
	int inblk = (int)tbl[fragmap & 0xff] << 1;
	fragmap <<= 1;
	for (int siz = 1; siz < frag; siz++) {
		if ((inblk & (1 << (siz + (frag % 8)))) == 0)
			continue;
		int field = around[siz];
		int subfield = inside[siz];
		for (int pos = siz; pos <= frag; pos++) {
			if ((fragmap & field) == subfield) {
				ffs_count_add(&fraglist[siz], cnt);
				pos += siz;
				field <<= siz;
				subfield <<= siz;
			}
			field <<= 1;
			subfield <<= 1;
		}
	}
}

// The two acceptance rules of the search.
int ffs_sb_candidate(const struct ufs_superblock *fs, int64_t offset)
{
	bool magic = fs->fs_magic_number == UFS1_MAGIC ||
		     (fs->fs_magic_number == UFS2_MAGIC &&
		      (fs->fs_sblockloc == offset || !(fs->fs_old_flag_byte & SBF_FLAGS_MOVED)));
	if (!magic)
		return EINVAL;
	if (fs->fs_block_size > SBLOCK_MAX_BSIZE || fs->fs_block_size < SBLOCK_MIN_SIZE)
		return EINVAL;
	return 0;
}

static int log2_exact(int64_t v)
{
	if (v <= 0 || (v & (v - 1)) != 0)
		return -1;
	int n = 0;
	while ((int64_t)1 << n != v)
		n++;
	return n;
}

// Everything the summary area, the per-group arrays, the inode and
// indirect arithmetic and the buffer copies are sized from.
int ffs_sb_geometry(const struct ufs_superblock *fs)
{
	int64_t bsize = fs->fs_block_size, fsize = fs->fs_frag_size;
	int frag = fs->fs_frags_per_block;
	int bshift = log2_exact(bsize), fshift = log2_exact(fsize), fragshift = log2_exact(frag);
	int rec = fs->fs_magic_number == UFS1_MAGIC ? 128 : 256;
	int ptr = fs->fs_magic_number == UFS1_MAGIC ? 4 : 8;
	if (fs->fs_sb_size < SBLOCK_MIN_SIZE || fs->fs_sb_size > SBLOCK_READ_SIZE)
		return EINVAL;
	if ((frag != 1 && frag != 2 && frag != 4 && frag != 8) || fsize * frag != bsize)
		return EINVAL;
	if (bshift < 0 || fshift < 0 || fs->fs_block_shift != bshift ||
	    fs->fs_frag_shift != fshift || fs->fs_frags_per_block_shift != fragshift)
		return EINVAL;
	if (fs->fs_block_mask != (int32_t)~(bsize - 1) || fs->fs_frag_mask != (int32_t)~(fsize - 1))
		return EINVAL;
	if (fsize < 512 || fs->fs_frag_to_sector_shift != fshift - 9)
		return EINVAL;
	// The 64-bit offset masks are read from the volume unless the old
	// inode format has them rebuilt; a wrong one sizes buffers as zero.
	bool masks_rebuilt = fs->fs_magic_number == UFS1_MAGIC && fs->fs_old_inode_format < 2;
	if (!masks_rebuilt &&
	    (fs->fs_block_offset_mask != bsize - 1 || fs->fs_frag_offset_mask != fsize - 1))
		return EINVAL;
	if (fs->fs_cg_count < 1 || fs->fs_inodes_per_cg < 1 || fs->fs_frags_per_cg < frag)
		return EINVAL;
	// Every address below the size must have a byte offset.
	if (fs->fs_total_frags < 0 || fs->fs_total_frags > (__INT64_MAX__ >> fshift) ||
	    fs->fs_old_total_frags < 0)
		return EINVAL;
	if (fs->fs_inodes_per_block != bsize / rec || fs->fs_ptrs_per_indir != bsize / ptr)
		return EINVAL;
	if (fs->fs_inodes_per_cg % fs->fs_inodes_per_block != 0)
		return EINVAL;
	// Whole fragments, as the layout makes it: the per-group arrays that
	// follow it in memory stay aligned.
	if (fs->fs_summary_size < 16 * (int64_t)fs->fs_cg_count ||
	    fs->fs_summary_size > 64 * 1024 * 1024 || fs->fs_summary_size % fsize != 0)
		return EINVAL;
	if ((uint64_t)ufs_total_inodes(fs) > 0xffffffffu)
		return EINVAL;
	// Group header and inodes inside a group, the header inside a block.
	int64_t inode_frags = (int64_t)fs->fs_inodes_per_cg / fs->fs_inodes_per_block * frag;
	if (fs->fs_cg_header_frag < 0 || fs->fs_cg_inode_frag < 0 ||
	    fs->fs_cg_header_frag >= fs->fs_frags_per_cg ||
	    fs->fs_cg_inode_frag + inode_frags > fs->fs_frags_per_cg)
		return EINVAL;
	if (fs->fs_cg_size < (int32_t)sizeof(struct ufs_cg_header) || fs->fs_cg_size > bsize)
		return EINVAL;
	if (fs->fs_cluster_sum_size < 0 || fs->fs_cluster_sum_size > 65536)
		return EINVAL;
	// The allocator knows time (0) and space (1); any other preference
	// would stop the machine at the first fragment that grows.
	if (fs->fs_optim_mode != 0 && fs->fs_optim_mode != 1)
		return EINVAL;
	// The block preference divides by the blocks per group of one file.
	if (fs->fs_max_bpg < 1)
		return EINVAL;
	// A recorded own location is where every superblock write goes: one
	// that is not a place the search reads from would write elsewhere.
	if (fs->fs_old_flag_byte & SBF_FLAGS_MOVED) {
		bool known = false;
		for (int i = 0; sblock_try[i] != -1; i++)
			known |= fs->fs_sblockloc == sblock_try[i];
		if (!known)
			return EINVAL;
	}
	return 0;
}

void ffs_oldfscompat_read(struct ufs_superblock *fs, struct ufs_mount *ump, int64_t sblockloc)
{
	if (!(fs->fs_old_flag_byte & SBF_FLAGS_MOVED)) {
		fs->fs_flag_word = fs->fs_old_flag_byte;
		fs->fs_old_flag_byte |= SBF_FLAGS_MOVED;
		fs->fs_sblockloc = sblockloc;
	}
	if (fs->fs_magic_number == UFS1_MAGIC) {
		if (fs->fs_max_block_size != fs->fs_block_size) {
			fs->fs_max_block_size = fs->fs_block_size;
			fs->fs_write_time = fs->fs_old_write_time;
			fs->fs_total_frags = fs->fs_old_total_frags;
			fs->fs_data_frags = fs->fs_old_data_frags;
			fs->fs_summary_addr = fs->fs_old_summary_addr;
			fs->fs_totals.cnt_dirs = fs->fs_old_totals.cnt_dirs;
			fs->fs_totals.cnt_free_blocks = fs->fs_old_totals.cnt_free_blocks;
			fs->fs_totals.cnt_free_inodes = fs->fs_old_totals.cnt_free_inodes;
			fs->fs_totals.cnt_free_frags = fs->fs_old_totals.cnt_free_frags;
		}
		if (fs->fs_old_inode_format < 2) {
			fs->fs_max_file_size = (uint64_t)1 << 39;
			fs->fs_block_offset_mask = ~(int64_t)fs->fs_block_mask;
			fs->fs_frag_offset_mask = ~(int64_t)fs->fs_frag_mask;
		}
		ump->um_saved_max_file_size = fs->fs_max_file_size;
		uint64_t most = ((uint64_t)1 << 30) * (uint64_t)fs->fs_block_size - 1;
		if (fs->fs_max_file_size > most)
			fs->fs_max_file_size = most;
	}
	if (fs->fs_expected_file_size <= 0)
		fs->fs_expected_file_size = 16384;
	if (fs->fs_expected_files_per_dir <= 0)
		fs->fs_expected_files_per_dir = 64;
	if (ffs_bigcgs) {
		fs->fs_saved_cg_size = fs->fs_cg_size;
		fs->fs_cg_size = fs->fs_block_size;
	}
}

void ffs_oldfscompat_write(struct ufs_superblock *fs, struct ufs_mount *ump)
{
	if (fs->fs_magic_number == UFS1_MAGIC) {
		fs->fs_old_write_time = (int32_t)fs->fs_write_time;
		fs->fs_old_totals.cnt_dirs = (int32_t)fs->fs_totals.cnt_dirs;
		fs->fs_old_totals.cnt_free_blocks = (int32_t)fs->fs_totals.cnt_free_blocks;
		fs->fs_old_totals.cnt_free_inodes = (int32_t)fs->fs_totals.cnt_free_inodes;
		fs->fs_old_totals.cnt_free_frags = (int32_t)fs->fs_totals.cnt_free_frags;
		fs->fs_max_file_size = ump->um_saved_max_file_size;
	}
	if (ffs_bigcgs) {
		fs->fs_cg_size = fs->fs_saved_cg_size;
		fs->fs_saved_cg_size = 0;
	}
}

// A UFS2 superblock kept at 8192 stays there: that is where makefs puts
// it, and the blocks at 65536 belong to the volume (its summary area, on
// small-fragment volumes), which a superblock written there would destroy.
void ffs_fix_sblockloc(struct ufs_superblock *fs)
{
	if (fs->fs_flag_word & SBF_FLAGS_MOVED)
		return;
	int want = fs->fs_magic_number == UFS1_MAGIC ? SBLOCK_UFS1 : SBLOCK_UFS2;
	if (fs->fs_sblockloc == want ||
	    (fs->fs_magic_number == UFS2_MAGIC && fs->fs_sblockloc == SBLOCK_UFS1))
		return;
	printf("%s: correcting fs_sblockloc from %jd to %d\n", fs->fs_mount_path,
	       (intmax_t)fs->fs_sblockloc, want);
	fs->fs_sblockloc = want;
}

int ffs_blkatoff(struct vnode *vp, int64_t offset, char **res, struct buf **bpp)
{
	struct ufs_inode *ip = VTOI(vp);
	struct ufs_superblock *fs = ip->i_superblock;
	int64_t lbn = lblkno(fs, offset);
	int bsize = (int)blksize(fs, ip->i_size, lbn);
	struct buf *bp;
	*bpp = nullptr;
	// Directories have no holes: one is damage, and a size stretched over
	// holes would keep a scan reading zeroes for ever.
	int64_t daddr;
	int error = ufs_bmaparray(vp, lbn, &daddr, nullptr, nullptr, nullptr);
	if (error != 0)
		return error;
	if (daddr == -1)
		return EIO;
	error = bread(vp, lbn, bsize, NOCRED, &bp);
	if (error != 0) {
		brelse(bp);
		return error;
	}
	if (res != nullptr)
		*res = (char *)bp->b_data + blkoff(fs, offset);
	*bpp = bp;
	return 0;
}

void ffs_checkoverlap(struct buf *bp, struct ufs_inode *ip)
{
	int64_t start = bp->b_blkno;
	int64_t last = start + btodb(bp->b_bcount) - 1;
	for (int i = 0; i < nbuf; i++) {
		struct buf *ebp = &buf[i];
		if (ebp == bp || (ebp->b_flags & B_INVAL) || ebp->b_vp == nullptr ||
		    ebp->b_bcount == 0)
			continue;
		int64_t ebn = ebp->b_blkno;
		int64_t elast = ebn + btodb(ebp->b_bcount) - 1;
		if (ebn > last || elast < start)
			continue;
		vn_printf(ip->i_mount_rec->um_dev_vnode, "Disk overlap");
		printf("\tstart %jd, end %jd overlap start %jd, end %jd\n", (intmax_t)start,
		       (intmax_t)last, (intmax_t)ebn, (intmax_t)elast);
		panic("ffs_checkoverlap: Disk buffer overlap");
	}
}

} // extern "C"
