// Where file data and inodes live on disk: preferences, the search over
// the cylinder groups, whole blocks and fragment runs inside a group,
// growing a file's last fragments, the free-cluster accounting and the
// moving of freshly written runs into clusters; inode allocation with the
// group choice for new directories; freeing inodes, blocks and fragments.
//
// Group headers come from the disk and are checked on every read: a
// header whose maps do not lie inside the header size, or that names
// another group, counts as a full group (as a bad magic does) so no map
// offset ever indexes past the buffer.

#include "sys/types.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "sys/libkern.h"
#include "vm/vnode_pager.h"
#include "ufs/ffs/fs.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/ffs_snapshot.h"
#include "ufs/ffs/softdep.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"

extern "C" {

// Zero makes ffs_reallocblks answer ENOSPC before it looks at a buffer, so freshly written blocks
// stay where they were first put.
int doreallocblks = 1;
// Nonzero lets ffs_reallocblks_form leave its changed pointer blocks to delayed writes. Zero
// writes them with bwrite, and direct pointers through um_update, before the old blocks are freed.
int doasyncfree = 1;
SYSCTL_DECL(_vfs_ffs);
SYSCTL_INT(_vfs_ffs, OID_AUTO, doreallocblks, CTLFLAG_RW, &doreallocblks, 0, "");
SYSCTL_INT(_vfs_ffs, OID_AUTO, doasyncfree, CTLFLAG_RW, &doasyncfree, 0, "");

#define dtog(fs, d) ((int)((d) / (fs)->fs_frags_per_cg))
#define dtogd(fs, d) ((int64_t)(d) % (fs)->fs_frags_per_cg)
// These macros work in fragments and need a power-of-two number of fragments per block, since they
// shift and mask. With 8 fragments per block, fragment 29 lies in the block that starts at blknum
// 24, at fragnum 5, and that block is number 3.
#define blkstofrags(fs, b) ((int64_t)(b) << (fs)->fs_frags_per_block_shift)
#define fragstoblks(fs, f) ((int64_t)(f) >> (fs)->fs_frags_per_block_shift)
#define blknum(fs, f) ((int64_t)(f) & ~(int64_t)((fs)->fs_frags_per_block - 1))
#define fragnum(fs, f) ((int64_t)(f) & ((fs)->fs_frags_per_block - 1))
// The offsets count bytes from the start of the header and come from the disk, so use these
// accessors after ffs_cg_header_ok has accepted the header.
#define cg_blksfree(cgp) ((u_char *)(cgp) + (cgp)->cg_free_map_off)
#define cg_inosused(cgp) ((u_char *)(cgp) + (cgp)->cg_inode_map_off)
// Slot n counts the runs of n free blocks; the last slot, fs_cluster_sum_size, also collects all
// longer runs.
#define cg_clustersum(cgp) ((int32_t *)((u_char *)(cgp) + (cgp)->cg_cluster_sum_off))
#define cg_clustersfree(cgp) ((u_char *)(cgp) + (cgp)->cg_cluster_map_off)
// The meaning of a set bit differs by map: in the free map and the cluster map it means free, in
// the inode map it means in use.
#define isset(a, i) (((a)[(i) >> 3] >> ((i) & 7)) & 1)
#define setbit(a, i) ((a)[(i) >> 3] |= (u_char)(1 << ((i) & 7)))
#define clrbit(a, i) ((a)[(i) >> 3] &= (u_char)~(1 << ((i) & 7)))

// Contract of the allocators that ffs_hashalloc calls: they are entered with the UFS lock held. A
// nonzero result returns with the lock released, 0 returns with it held so the next group can be
// tried. The last argument is a size in bytes for ffs_alloccg, a count of blocks for
// ffs_clusteralloc and a file mode for ffs_nodealloccg.
typedef int64_t (*ffs_cgalloc_t)(struct ufs_inode *, int, int64_t, int);

// Fragments still free once pct percent of the data area is held back; negative when the reserve
// is already being used. With 100 free blocks of 8 fragments, 20 loose fragments, 10000 data
// fragments and pct 8, the result is 800 + 20 - 800 = 20.
static int64_t ffs_freespace(struct ufs_superblock *fs, int pct)
{
	return blkstofrags(fs, fs->fs_totals.cnt_free_blocks) + fs->fs_totals.cnt_free_frags -
	       fs->fs_data_frags * pct / 100;
}

static bool ffs_privileged(struct ucred *cred)
{
	// suser_cred returns 0 for the superuser, hence the comparison. A null credential counts as
	// unprivileged.
	return cred != nullptr && suser_cred(cred, 1) == 0;
}

// Callers hold the UFS lock: one byte of the active map carries the bits of eight groups, so an
// unlocked read-modify-write could lose a neighbour's change. The map may be absent.
static void ffs_touch_cg(struct ufs_superblock *fs, int cg)
{
	auto *map = (u_char *)(uintptr_t)fs->fs_active_map;
	if (map != nullptr)
		clrbit(map, cg);
	fs->fs_modified = 1;
}

int ffs_cg_header_ok(struct ufs_superblock *fs, const struct ufs_cg_header *cgp, int cg)
{
	int64_t size = fs->fs_cg_size, hdr = (int64_t)sizeof(struct ufs_cg_header);
	int64_t fpg = fs->fs_frags_per_cg, ipg = fs->fs_inodes_per_cg;
	// A map must start behind the fixed header and end within fs_cg_size. The sum is made in 64
	// bits, so a large offset from the disk cannot wrap around and pass.
	auto inside = [&](int64_t off, int64_t len) { return off >= hdr && len >= 0 && off + len <= size; };
	if (cgp->cg_magic_number != CG_MAGIC || cgp->cg_index != cg)
		return 0;
	if (!inside(cgp->cg_free_map_off, howmany(fpg, 8)) || !inside(cgp->cg_inode_map_off, howmany(ipg, 8)))
		return 0;
	// The rotors become the starting byte of the searches in ffs_mapsearch and ffs_nodealloccg, so
	// one outside the group would start a scan beyond its map.
	if (cgp->cg_frag_rotor < 0 || cgp->cg_frag_rotor >= fpg || cgp->cg_block_rotor < 0 ||
	    cgp->cg_block_rotor >= fpg || cgp->cg_inode_rotor < 0 || cgp->cg_inode_rotor >= ipg)
		return 0;
	if (cgp->cg_frag_count < 0 || cgp->cg_frag_count > fpg)
		return 0;
	// Counts a group could hold: the allocator adds to and takes from them.
	const struct ufs_summary_counts &cnt = cgp->cg_counts;
	if (cnt.cnt_dirs < 0 || cnt.cnt_dirs > ipg || cnt.cnt_free_inodes < 0 ||
	    cnt.cnt_free_inodes > ipg || cnt.cnt_free_blocks < 0 ||
	    cnt.cnt_free_blocks > fpg / fs->fs_frags_per_block || cnt.cnt_free_frags < 0 ||
	    cnt.cnt_free_frags > fpg)
		return 0;
	for (int32_t runs : cgp->cg_free_run_counts)
		if (runs < 0 || runs > fpg)
			return 0;
	// Volumes without cluster accounting have a summary size of 0, and their cluster offsets are
	// then neither checked here nor used by ffs_clusteracct.
	if (fs->fs_cluster_sum_size > 0) {
		// The sums are read as an array of int32_t, hence the alignment test. Indexes run from 0
		// to fs_cluster_sum_size, so a size of 7 needs 8 counters, or 32 bytes.
		if ((cgp->cg_cluster_sum_off & 3) != 0 ||
		    !inside(cgp->cg_cluster_sum_off, 4 * ((int64_t)fs->fs_cluster_sum_size + 1)) ||
		    cgp->cg_cluster_block_count < 0 ||
		    cgp->cg_cluster_block_count > fpg / fs->fs_frags_per_block ||
		    // Every block of the group has its bit in the cluster map.
		    cgp->cg_cluster_block_count < cgp->cg_frag_count / fs->fs_frags_per_block ||
		    !inside(cgp->cg_cluster_map_off, howmany((int64_t)cgp->cg_cluster_block_count, 8)))
			return 0;
	}
	// UFS2 inode blocks are initialised as they are needed. ffs_nodealloccg moves cg_inited_inodes
	// towards cg_inode_count, so the first must not start beyond the second, nor the second beyond
	// the group's inodes.
	if (fs->fs_magic_number == UFS2_MAGIC &&
	    (cgp->cg_inode_count < 0 || cgp->cg_inode_count > ipg || cgp->cg_inited_inodes < 0 ||
	     cgp->cg_inited_inodes > cgp->cg_inode_count))
		return 0;
	// The maps and sums lie apart: a change to one must not flip another
	// (the cluster sums' unused slot 0 may overlap what lies before).
	int64_t at[4] = {cgp->cg_inode_map_off, cgp->cg_free_map_off,
			 (int64_t)cgp->cg_cluster_sum_off + 4, cgp->cg_cluster_map_off};
	int64_t len[4] = {howmany(ipg, 8), howmany(fpg, 8), 4 * (int64_t)fs->fs_cluster_sum_size,
			  howmany((int64_t)cgp->cg_cluster_block_count, 8)};
	// The inode and free maps come first in the arrays, so without clusters the comparison stops
	// after those two.
	int n = fs->fs_cluster_sum_size > 0 ? 4 : 2;
	// Each pair is compared once as half-open ranges, so maps that merely touch pass: one at 168
	// with 256 bytes ends at 424, and another starting at 424 does not overlap it.
	for (int i = 0; i < n; i++)
		for (int j = i + 1; j < n; j++)
			if (at[i] < at[j] + len[j] && at[j] < at[i] + len[i])
				return 0;
	return 1;
}

// Reads group cg's header from the device (or snapshot) vnode; 0 with a
// header fit to use, the read error, or -1 for a bad header (released).
static int ffs_cg_read(struct ufs_superblock *fs, struct vnode *devvp, int cg, struct buf **bpp)
{
	struct buf *bp;
	int error;
	// The device is addressed in device blocks and read for just the header's size. A snapshot is
	// a file, so the same header is found by its logical block number and read as a whole file
	// system block.
	if (devvp->v_type == VCHR)
		error = bread(devvp, fsbtodb(fs, cgtod(fs, cg)), fs->fs_cg_size, NOCRED, &bp);
	else
		error = bread(devvp, fragstoblks(fs, cgtod(fs, cg)), fs->fs_block_size, NOCRED, &bp);
	*bpp = nullptr;
	if (error != 0) {
		// bread hands back a buffer even when it fails, and it must be released here because the
		// caller gets a null pointer.
		brelse(bp);
		return error;
	}
	auto *cgp = (struct ufs_cg_header *)bp->b_data;
	if (!ffs_cg_header_ok(fs, cgp, cg)) {
		brelse(bp);
		return -1;
	}
	// Allows the header to be written in the background from a copy, so the group need not stay
	// locked for the length of the disk write.
	bp->b_listflags |= BX_BKGRDWRITE;
	struct timeval tv;
	getmicrotime(&tv);
	// The stamp is put into the buffer at read time. A caller that changes the group then writes
	// the buffer and the stamp goes out with it. The older field holds just 32 bits of the time.
	cgp->cg_old_write_time = (int32_t)tv.tv_sec;
	cgp->cg_write_time = tv.tv_sec;
	*bpp = bp;
	return 0;
}

// One rate-limit state per allocator (the caller's): a refused new block
// does not hide a refused growth in the same second, nor the reverse.
struct ffs_full_rate {
	struct timeval last;
	int curpps;
};
static struct ffs_full_rate ffs_alloc_rate, ffs_realloccg_rate;

static void ffs_report_full(struct ffs_full_rate *rate, struct ufs_superblock *fs, uint32_t inum)
{
	// At most one report a second for each rate state. Callers drop the UFS lock first, so the
	// printing happens outside it.
	if (ppsratecheck(&rate->last, &rate->curpps, 1)) {
		ffs_fserr(fs, inum, "filesystem full");
		uprintf("\n%s: write failed, filesystem is full\n", fs->fs_mount_path);
	}
}

// Out of space while blocks are still being freed: the soft updates that
// hold them are pushed once and the caller tries again (um_fs_lock held).
static bool ffs_cleanup_once(struct ufs_inode *ip, bool *retried)
{
	struct ufs_superblock *fs = ip->i_superblock;
	// The flag lives in the caller's frame and limits it to one extra round. Without pending
	// blocks a push could free nothing, so the caller fails at once.
	if (*retried || fs->fs_pending_blocks <= 0)
		return false;
	*retried = true;
	(void)softdep_request_cleanup(fs, ITOV(ip));
	// True means try again, not that space was found: the result of the request is ignored and the
	// caller's own checks decide.
	return true;
}

// ---- Preferences and the group search -----------------------------------------

extern "C++" {
// Suggests an address for logical block lbn, whose pointer is entry indx of the array bap; Addr is
// the pointer width of the disk format. The result is a hint that the allocators may miss, and 0
// means no preference. The UFS lock must be held, as the summaries are read and the rotor is set.
// A template cannot have C linkage, hence the surrounding extern "C++".
template <typename Addr>
static int64_t ffs_blkpref(struct ufs_inode *ip, int64_t lbn, int indx, Addr *bap)
{
	struct ufs_superblock *fs = ip->i_superblock;
	int64_t prev = indx > 0 && bap != nullptr ? (int64_t)bap[indx - 1] : 0;
	// Within a stretch of fs_max_bpg pointers the block after the previous one is wanted: previous
	// address 1000 with 8 fragments per block gives 1008. At each multiple of fs_max_bpg a group
	// is chosen afresh, so one large file does not fill a single group.
	if (indx % fs->fs_max_bpg != 0 && prev != 0)
		return prev + fs->fs_frags_per_block;
	int icg = (int)ino_to_cg(fs, ip->i_inum);
	// The direct blocks and those under the first indirect block stay in the inode's own group.
	// With 12 direct pointers and 2048 per indirect block, that is every lbn below 2060.
	if (lbn < UFS_NDADDR + fs->fs_ptrs_per_indir)
		return cgbase(fs, icg) + fs->fs_frags_per_block;
	// Later stretches go to the group after the previous block's. Over a hole there is no previous
	// block, so the file position picks the distance from the inode's group.
	int start = prev != 0 ? dtog(fs, prev) + 1 : icg + (int)(lbn / fs->fs_max_bpg);
	start %= fs->fs_cg_count;
	// A group qualifies with at least the average number of free blocks. The scan runs from start
	// to the last group, then from group 0 up to start.
	int64_t avgbfree = fs->fs_totals.cnt_free_blocks / fs->fs_cg_count;
	struct ufs_summary_counts *csp = FS_CSP(fs);
	for (int cg = start; cg < fs->fs_cg_count; cg++)
		if (csp[cg].cnt_free_blocks >= avgbfree) {
			fs->fs_cg_rotor = cg;
			return cgbase(fs, cg) + fs->fs_frags_per_block;
		}
	for (int cg = 0; cg <= start; cg++)
		if (csp[cg].cnt_free_blocks >= avgbfree) {
			fs->fs_cg_rotor = cg;
			return cgbase(fs, cg) + fs->fs_frags_per_block;
		}
	// Can be reached when the totals and the per-group summaries disagree, so that no group meets
	// the average.
	return 0;
}

} // extern "C++"

// The two typed wrappers give the template plain C entry points, whose types also fit the pref
// argument of ffs_reallocblks_form.
int64_t ffs_blkpref_ufs1(struct ufs_inode *ip, int64_t lbn, int indx, int32_t *bap)
{
	return ffs_blkpref(ip, lbn, indx, bap);
}

int64_t ffs_blkpref_ufs2(struct ufs_inode *ip, int64_t lbn, int indx, int64_t *bap)
{
	return ffs_blkpref(ip, lbn, indx, bap);
}

static int64_t ffs_hashalloc(struct ufs_inode *ip, int cg, int64_t pref, int size,
			     ffs_cgalloc_t allocator)
{
	struct ufs_superblock *fs = ip->i_superblock;
	// The preferred group alone gets the preference; the other groups are passed 0, because an
	// address inside this one means nothing to them.
	int64_t result = allocator(ip, cg, pref, size);
	if (result)
		return result;
	int icg = cg;
	// Doubling steps scatter the search quickly away from a crowded area. With 10 groups and a
	// start at 3, the groups tried are 4, 6, 0 and 8.
	for (int i = 1; i < fs->fs_cg_count; i *= 2) {
		cg += i;
		if (cg >= fs->fs_cg_count)
			cg -= fs->fs_cg_count;
		if ((result = allocator(ip, cg, 0, size)) != 0)
			return result;
	}
	// Last resort, one group after another. The start and its neighbour were tried above, so the
	// walk begins two further on and covers the remaining count - 2 groups: from 3 of 10 it visits
	// 5 to 9 and then 0 to 2.
	cg = (icg + 2) % fs->fs_cg_count;
	for (int i = 2; i < fs->fs_cg_count; i++) {
		if ((result = allocator(ip, cg, 0, size)) != 0)
			return result;
		if (++cg == fs->fs_cg_count)
			cg = 0;
	}
	// No group had room. The lock is held again at this point, as each allocator returned it.
	return 0;
}

// ---- Blocks and fragments in one group ------------------------------------------

int64_t ffs_mapsearch(struct ufs_superblock *fs, struct ufs_cg_header *cgp, int64_t bpref,
		      int allocsiz)
{
	int frag = fs->fs_frags_per_block;
	// The preference may be a volume address or one relative to the group, since dtogd gives the
	// same offset for both. A preference of 0 falls back to the fragment rotor.
	int64_t start = bpref ? dtogd(fs, bpref) / 8 : cgp->cg_frag_rotor / 8;
	int64_t mapbytes = howmany((int64_t)fs->fs_frags_per_cg, 8);
	u_char *map = cg_blksfree(cgp);
	const u_char *tbl = fragtbl[frag];
	// Selects the bit in the table entry that says a map byte holds a free run of this size. The
	// shift keeps the block layouts apart: size 3 uses bit 2 with 8 fragments per block, and bit 6
	// with 4.
	int bit = 1 << ((allocsiz - 1) + (frag % 8));
	// From the rotor to the end of the map, then from its start up to
	// the rotor's byte.
	int64_t loc = -1;
	if (start < mapbytes) {
		// scanc returns the number of bytes left including the one that matched, or 0 for no
		// match. With 100 map bytes, a start at 40 and a match in byte 45, it returns 55 and loc
		// becomes 45.
		int left = scanc((u_int)(mapbytes - start), &map[start], tbl, bit);
		if (left != 0)
			loc = mapbytes - left;
	}
	if (loc < 0) {
		int64_t len = start + 1 < mapbytes ? start + 1 : mapbytes;
		int left = scanc((u_int)len, map, tbl, bit);
		if (left != 0)
			loc = len - left;
	}
	if (loc < 0) {
		// The group's counts promise space its map does not have: a
		// damaged volume. The allocation fails instead of the machine.
		printf("start = %d, len = %d, fs = %s\n", (int)start, (int)(mapbytes - start),
		       fs->fs_mount_path);
		printf("ffs_alloccg: map corrupted\n");
		return -1;
	}
	int64_t bno = loc * 8;
	// The next search without a preference resumes at this byte rather than at the start of the
	// map.
	cgp->cg_frag_rotor = (int32_t)bno;
	// A map byte holds several blocks when a block has fewer than 8 fragments; with 4 it holds
	// two, and each is examined by itself.
	for (int64_t i = bno + frag; i <= bno + 8; i += frag) {
		int blk = 0;
		for (int j = 0; j < frag; j++)
			if (isset(map, i - frag + j))
				blk |= 1 << j;
		// The shift puts a zero bit below fragment 0, so a run at the edge of the block still has
		// a border to compare. The masks match a run of exactly allocsiz with used neighbours:
		// free fragments 3 and 4 match size 2 at position 3, while three free fragments in a row
		// do not. The run counters depend on this exact fit.
		blk <<= 1;
		int field = around[allocsiz], subfield = inside[allocsiz];
		for (int pos = 0; pos <= frag - allocsiz; pos++) {
			if ((blk & field) == subfield)
				return i - frag + pos;
			field <<= 1;
			subfield <<= 1;
		}
	}
	printf("bno = %lu, fs = %s\n", (unsigned long)bno, fs->fs_mount_path);
	printf("ffs_alloccg: block not in map\n");
	return -1;
}

// Records that block blkno became free (cnt 1) or taken (cnt -1) in the cluster map, the run
// counters and the group's longest-run hint. Callers hold the UFS lock and the group's buffer.
void ffs_clusteracct(struct ufs_mount *, struct ufs_superblock *fs, struct ufs_cg_header *cgp,
		     int64_t blkno, int cnt)
{
	if (fs->fs_cluster_sum_size <= 0)
		return;
	u_char *freemapp = cg_clustersfree(cgp);
	if (cnt > 0)
		setbit(freemapp, blkno);
	else
		clrbit(freemapp, blkno);
	// The neighbours are looked at no further than the group's last block and no further than the
	// longest run the counters can tell apart.
	int64_t nblks = cgp->cg_cluster_block_count;
	int64_t end = blkno + fs->fs_cluster_sum_size;
	if (end >= nblks)
		end = nblks;
	int64_t i = blkno + 1;
	while (i < end && isset(freemapp, i))
		i++;
	int forw = (int)(i - (blkno + 1));
	// The stop is exclusive, so -1 lets the backward walk reach block 0.
	int64_t stop = blkno - fs->fs_cluster_sum_size;
	if (stop < -1)
		stop = -1;
	i = blkno - 1;
	while (i > stop && isset(freemapp, i))
		i--;
	int back = (int)(blkno - 1 - i);
	// Freeing block 10 between free blocks 8, 9 and 11 gives back 2, forw 1 and len 4: the run of
	// 4 gains one, the runs of 2 and 1 lose one each. Taking the block again reverses all three.
	int len = back + forw + 1;
	if (len > fs->fs_cluster_sum_size)
		len = fs->fs_cluster_sum_size;
	int32_t *sump = cg_clustersum(cgp);
	ffs_count_add(&sump[len], cnt);
	if (back > 0)
		ffs_count_add(&sump[back], -cnt);
	if (forw > 0)
		ffs_count_add(&sump[forw], -cnt);
	// The longest run is searched from the top slot down and is 0 when no run is left.
	// ffs_clusteralloc uses it to turn a group down without reading its header.
	int32_t *lp = &sump[fs->fs_cluster_sum_size];
	int n;
	for (n = fs->fs_cluster_sum_size; n > 0; n--)
		if (*lp-- > 0)
			break;
	FS_MAXCLUSTER(fs)[cgp->cg_index] = n;
}

// With soft updates a pointer to the block waits for this bitmap.
static void ffs_blkmapdep(struct ufs_inode *ip, struct buf *bp, int64_t blkno)
{
	struct vnode *vp = ITOV(ip);
	if (vp != nullptr && DOINGSOFTDEP(vp))
		softdep_setup_blkmapdep(bp, vp->v_mount, blkno);
}

// Called and returning with the lock held.
static int64_t ffs_alloccgblk(struct ufs_inode *ip, struct buf *bp, int64_t bpref)
{
	// Takes one whole block from a group whose checked header is in bp and returns its volume
	// address, or 0 if the map has none. The caller marks the group as touched and writes the
	// buffer.
	struct ufs_superblock *fs = ip->i_superblock;
	auto *cgp = (struct ufs_cg_header *)bp->b_data;
	u_char *blksfree = cg_blksfree(cgp);
	int64_t bno;
	// A preference in another group says nothing about this one, so the search starts at the block
	// rotor.
	if (bpref == 0 || dtog(fs, bpref) != cgp->cg_index) {
		bno = cgp->cg_block_rotor;
	} else {
		bno = blknum(fs, dtogd(fs, bpref));
		// A free preferred block is taken directly and leaves the rotor alone; the rotor moves
		// when a search was needed.
		if (ffs_isblock(fs, blksfree, fragstoblks(fs, bno)))
			goto gotit;
	}
	bno = ffs_mapsearch(fs, cgp, bno, fs->fs_frags_per_block);
	if (bno < 0)
		return 0;
	cgp->cg_block_rotor = (int32_t)bno;
gotit: {
	int64_t blkno = fragstoblks(fs, bno);
	// The map bit, the cluster data and three block counts (header, in-memory summary, volume
	// total) change together. Missing one would let the quick checks disagree with the map.
	ffs_clrblock(fs, blksfree, blkno);
	ffs_clusteracct(ip->i_mount_rec, fs, cgp, blkno, -1);
	cgp->cg_counts.cnt_free_blocks--;
	FS_CSP(fs)[cgp->cg_index].cnt_free_blocks--;
	fs->fs_totals.cnt_free_blocks--;
	fs->fs_modified = 1;
	int64_t addr = cgbase(fs, cgp->cg_index) + bno;
	// Every block taken here, a cluster's too, waits for this bitmap.
	struct ufs_mount *ump = ip->i_mount_rec;
	// The lock is dropped around the soft updates call. The group's buffer stays held by this
	// thread, so the bits just taken cannot be changed meanwhile.
	UFS_UNLOCK(ump);
	ffs_blkmapdep(ip, bp, addr);
	UFS_LOCK(ump);
	return addr;
}
}

static int64_t ffs_alloccg(struct ufs_inode *ip, int cg, int64_t bpref, int size)
{
	// Allocates size bytes in group cg, either a whole block or a run of fragments, following the
	// ffs_cgalloc_t contract.
	struct ufs_superblock *fs = ip->i_superblock;
	struct ufs_mount *ump = ip->i_mount_rec;
	int frag = fs->fs_frags_per_block;
	// The in-memory summary spares a disk read for a group without whole blocks. A fragment
	// request goes on, since loose fragments may do.
	if (FS_CSP(fs)[cg].cnt_free_blocks == 0 && size == fs->fs_block_size)
		return 0;
	// Reading the header can sleep, so the lock is given up. The summary may change in that time,
	// which is why the header's own count is tested again below.
	UFS_UNLOCK(ump);
	struct buf *bp;
	if (ffs_cg_read(fs, ump->um_dev_vnode, cg, &bp) != 0) {
		UFS_LOCK(ump);
		return 0;
	}
	auto *cgp = (struct ufs_cg_header *)bp->b_data;
	if (cgp->cg_counts.cnt_free_blocks == 0 && size == fs->fs_block_size)
		goto fail;
	if (size == fs->fs_block_size) {
		UFS_LOCK(ump);
		int64_t blkno = ffs_alloccgblk(ip, bp, bpref);
		// The block allocator returns with the lock held, while the exit at fail expects it
		// released.
		if (blkno == 0) {
			UFS_UNLOCK(ump);
			goto fail;
		}
		ffs_touch_cg(fs, cg);
		UFS_UNLOCK(ump);
		bdwrite(bp);
		return blkno;
	}
	{
		u_char *blksfree = cg_blksfree(cgp);
		int frags = (int)numfrags(fs, size);
		int allocsiz;
		// Best fit: the shortest free run that is long enough is split, which spares longer runs
		// and whole blocks. Reaching frag means that no partly used block can serve.
		for (allocsiz = frags; allocsiz < frag; allocsiz++)
			if (cgp->cg_free_run_counts[allocsiz] != 0)
				break;
		if (allocsiz == frag) {
			if (cgp->cg_counts.cnt_free_blocks == 0)
				goto fail;
			UFS_LOCK(ump);
			int64_t blkno = ffs_alloccgblk(ip, bp, bpref);
			if (blkno == 0) {
				UFS_UNLOCK(ump);
				goto fail;
			}
			int64_t bno = dtogd(fs, blkno);
			// A whole block was taken and its tail is given back. For 3 fragments of 8, bits 3 to
			// 7 are set again, the free fragments rise by 5 and the runs of 5 gain one.
			for (int i = frags; i < frag; i++)
				setbit(blksfree, bno + i);
			int i = frag - frags;
			cgp->cg_counts.cnt_free_frags += i;
			FS_CSP(fs)[cg].cnt_free_frags += i;
			fs->fs_totals.cnt_free_frags += i;
			cgp->cg_free_run_counts[i]++;
			ffs_touch_cg(fs, cg);
			UFS_UNLOCK(ump);
			bdwrite(bp);
			return blkno;
		}
		int64_t bno = ffs_mapsearch(fs, cgp, bpref, allocsiz);
		if (bno < 0)
			goto fail;
		for (int i = 0; i < frags; i++)
			clrbit(blksfree, bno + i);
		// The header's counts are covered by holding its buffer; the shared summary and the totals
		// below need the UFS lock.
		cgp->cg_counts.cnt_free_frags -= frags;
		UFS_LOCK(ump);
		FS_CSP(fs)[cg].cnt_free_frags -= frags;
		fs->fs_totals.cnt_free_frags -= frags;
		// The request comes off the front of the run. Taking 2 from a run of 5 removes one run of
		// 5 and adds one of 3; an exact fit adds nothing.
		cgp->cg_free_run_counts[allocsiz]--;
		if (frags != allocsiz)
			cgp->cg_free_run_counts[allocsiz - frags]++;
		int64_t blkno = cgbase(fs, cg) + bno;
		ffs_touch_cg(fs, cg);
		UFS_UNLOCK(ump);
		// The dependency is attached before bdwrite, because bdwrite gives the buffer up.
		ffs_blkmapdep(ip, bp, blkno);
		bdwrite(bp);
		return blkno;
	}
fail:
	// Reached with the buffer held and the lock released. Retaking the lock restores what
	// ffs_hashalloc expects of a 0 result.
	brelse(bp);
	UFS_LOCK(ump);
	return 0;
}

int ffs_alloc(struct ufs_inode *ip, int64_t lbn, int64_t bpref, int size, struct ucred *cred,
	      int64_t *bnp)
{
	// Entered with the UFS lock held and left with it released on success and on ENOSPC alike: a
	// successful allocator has already dropped it.
	struct ufs_superblock *fs = ip->i_superblock;
	struct ufs_mount *ump = ip->i_mount_rec;
	*bnp = 0;
	// The unsigned comparison also catches a negative size. A size must be a whole number of
	// fragments and at most one block.
	if ((u_int)size > (u_int)fs->fs_block_size || fragoff(fs, size) != 0) {
		printf("dev = %s, bsize = %ld, size = %d, fs = %s\n", devtoname(ip->i_device),
		       (long)fs->fs_block_size, size, fs->fs_mount_path);
		panic("ffs_alloc: bad size");
	}
	(void)lbn;
	bool retried = false;
retry:
	if (size == fs->fs_block_size && fs->fs_totals.cnt_free_blocks == 0)
		goto nospace;
	// The reserve applies to unprivileged callers; a privileged one can use space down to the last
	// fragment.
	if (!ffs_privileged(cred) && ffs_freespace(fs, fs->fs_min_free_pct) - numfrags(fs, size) < 0)
		goto nospace;
	{
		// A preference past the end, such as the block after the volume's last one, is dropped in
		// favour of the inode's group.
		if (bpref >= fs->fs_total_frags)
			bpref = 0;
		int cg = bpref == 0 ? (int)ino_to_cg(fs, ip->i_inum) : dtog(fs, bpref);
		int64_t bno = ffs_hashalloc(ip, cg, bpref, size, ffs_alloccg);
		if (bno > 0) {
			// The inode counts 512-byte units, so a block of 16384 bytes adds 32.
			DIP_SET(ip, di_block_count, DIP(ip, di_block_count) + size / 512);
			ip->i_state |= INODE_CHANGED | INODE_UPDATED;
			*bnp = bno;
			return 0;
		}
	}
nospace:
	// The lock is held on each way to this label, as ffs_cleanup_once requires, and a retry
	// repeats the space checks from the start.
	if (ffs_cleanup_once(ip, &retried))
		goto retry;
	UFS_UNLOCK(ump);
	ffs_report_full(&ffs_alloc_rate, fs, ip->i_inum);
	return ENOSPC;
}

// Grows the fragment run at bprev in place; the old address or 0.
static int64_t ffs_fragextend(struct ufs_inode *ip, int cg, int64_t bprev, int osize, int nsize)
{
	// Follows the same lock rule as the group allocators: a nonzero result returns with the lock
	// released, 0 with it held.
	struct ufs_superblock *fs = ip->i_superblock;
	struct ufs_mount *ump = ip->i_mount_rec;
	int64_t frags = numfrags(fs, nsize), bbase = fragnum(fs, bprev);
	if (FS_CSP(fs)[cg].cnt_free_frags < numfrags(fs, nsize - osize))
		return 0;
	// A run may not cross a block boundary. Growing to 3 fragments from position 6 of 8 would end
	// at position 0 of the next block, and 0 is less than 6, so it is refused.
	if (bbase > fragnum(fs, bprev + frags - 1))
		return 0;
	UFS_UNLOCK(ump);
	struct buf *bp;
	if (ffs_cg_read(fs, ump->um_dev_vnode, cg, &bp) != 0) {
		UFS_LOCK(ump);
		return 0;
	}
	auto *cgp = (struct ufs_cg_header *)bp->b_data;
	u_char *blksfree = cg_blksfree(cgp);
	int64_t bno = dtogd(fs, bprev);
	int64_t i;
	// All the added fragments must be free before anything is changed, so a refusal has nothing to
	// undo.
	for (i = numfrags(fs, osize); i < frags; i++)
		if (!isset(blksfree, bno + i)) {
			brelse(bp);
			UFS_LOCK(ump);
			return 0;
		}
	// The free run that starts at the old end.
	for (i = frags; i < fs->fs_frags_per_block - bbase; i++)
		if (!isset(blksfree, bno + i))
			break;
	// The free run behind the old end shrinks or vanishes. Growing from 2 to 3 fragments with 2 to
	// 5 free stops the scan at 6: a run of 4 goes and a run of 3 comes.
	cgp->cg_free_run_counts[i - numfrags(fs, osize)]--;
	if (i != frags)
		cgp->cg_free_run_counts[i - frags]++;
	for (i = numfrags(fs, osize); i < frags; i++) {
		clrbit(blksfree, bno + i);
		cgp->cg_counts.cnt_free_frags--;
	}
	UFS_LOCK(ump);
	int64_t grown = frags - numfrags(fs, osize);
	FS_CSP(fs)[cg].cnt_free_frags -= (int32_t)grown;
	fs->fs_totals.cnt_free_frags -= grown;
	ffs_touch_cg(fs, cg);
	UFS_UNLOCK(ump);
	ffs_blkmapdep(ip, bp, bprev);
	bdwrite(bp);
	return bprev;
}

// The grown buffer: accounted, resized and its new bytes zeroed.
static void ffs_grow_buf(struct ufs_inode *ip, struct buf *bp, int osize, int nsize)
{
	DIP_SET(ip, di_block_count, DIP(ip, di_block_count) + (nsize - osize) / 512);
	ip->i_state |= INODE_CHANGED | INODE_UPDATED;
	allocbuf(bp, nsize);
	bp->b_flags |= B_DONE;
	// The new bytes were never written by the file; without zeroing, old memory contents would
	// become file data.
	bzero((char *)bp->b_data + osize, (size_t)(nsize - osize));
}

int ffs_realloccg(struct ufs_inode *ip, int64_t lbprev, int64_t bprev, int64_t bpref, int osize,
		  int nsize, struct ucred *cred, struct buf **bpp)
{
	// Gives the fragments of block lbprev more room, in place if possible and otherwise elsewhere.
	// Entered with the UFS lock held and left without it. On success *bpp is the held, enlarged
	// buffer, and on failure it stays null.
	struct vnode *vp = ITOV(ip);
	struct ufs_superblock *fs = ip->i_superblock;
	struct ufs_mount *ump = ip->i_mount_rec;
	*bpp = nullptr;
	if ((u_int)osize > (u_int)fs->fs_block_size || fragoff(fs, osize) != 0 ||
	    (u_int)nsize > (u_int)fs->fs_block_size || fragoff(fs, nsize) != 0) {
		printf("dev = %s, bsize = %ld, osize = %d, nsize = %d, fs = %s\n",
		       devtoname(ip->i_device), (long)fs->fs_block_size, osize, nsize,
		       fs->fs_mount_path);
		panic("ffs_realloccg: bad size");
	}
	bool retried = false;
retry:
	if (!ffs_privileged(cred) &&
	    ffs_freespace(fs, fs->fs_min_free_pct) - numfrags(fs, nsize - osize) < 0)
		goto nospace;
	if (bprev == 0) {
		printf("dev = %s, bsize = %ld, bprev = %jd, fs = %s\n", devtoname(ip->i_device),
		       (long)fs->fs_block_size, (intmax_t)bprev, fs->fs_mount_path);
		panic("ffs_realloccg: bad bprev");
	}
	UFS_UNLOCK(ump);
	{
		struct buf *bp;
		int error = bread(vp, lbprev, osize, NOCRED, &bp);
		if (error != 0) {
			brelse(bp);
			return error;
		}
		// Equal numbers mean that the buffer has no disk address yet. It can be filled in from
		// bprev because fragments occur just among the direct blocks, hence the limit on lbprev.
		if (bp->b_blkno == bp->b_lblkno) {
			if (lbprev >= UFS_NDADDR)
				panic("ffs_realloccg: lbprev out of range");
			bp->b_blkno = fsbtodb(fs, bprev);
		}
		UFS_LOCK(ump);
		int cg = dtog(fs, bprev);
		int64_t bno = ffs_fragextend(ip, cg, bprev, osize, nsize);
		if (bno != 0) {
			// Growth in place keeps the address, so a buffer that points elsewhere would write the
			// data over something else.
			if (bp->b_blkno != fsbtodb(fs, bno))
				panic("ffs_realloccg: bad blockno");
			ffs_grow_buf(ip, bp, osize, nsize);
			*bpp = bp;
			return 0;
		}
		if (bpref >= fs->fs_total_frags)
			bpref = 0;
		int request;
		// Mode 1 saves space and asks for exactly nsize. Mode 0 saves time: it takes a whole block
		// and gives the tail back below, so the next growth can probably happen in place.
		switch (fs->fs_optim_mode) {
		case 1:
			request = nsize;
			// The two limits lie apart so that the mode does not flip back and forth. With 100000
			// data fragments and an 8 percent reserve, space mode ends at 4000 free fragments or
			// fewer, and time mode ends at 6000 or more. A switch takes effect with the next
			// request, as this one's size is already set.
			if (fs->fs_min_free_pct <= 5 ||
			    fs->fs_totals.cnt_free_frags > fs->fs_data_frags * fs->fs_min_free_pct / 200)
				break;
			kern_log(5, "%s: optimization changed from SPACE to TIME\n", fs->fs_mount_path);
			fs->fs_optim_mode = 0;
			break;
		case 0:
			request = fs->fs_block_size;
			if (fs->fs_totals.cnt_free_frags <
			    fs->fs_data_frags * (fs->fs_min_free_pct - 2) / 100)
				break;
			kern_log(5, "%s: optimization changed from TIME to SPACE\n", fs->fs_mount_path);
			fs->fs_optim_mode = 1;
			break;
		default:
			printf("dev = %s, optim = %ld, fs = %s\n", devtoname(ip->i_device),
			       (long)fs->fs_optim_mode, fs->fs_mount_path);
			panic("ffs_realloccg: bad optim");
		}
		bno = ffs_hashalloc(ip, cg, bpref, request, ffs_alloccg);
		if (bno > 0) {
			// The data is not copied on disk: the buffer holds it and is simply pointed at the new
			// address, where its next write goes.
			bp->b_blkno = fsbtodb(fs, bno);
			// With soft updates the old run is freed once the new
			// pointer is on disk.
			if (!DOINGSOFTDEP(ITOV(ip)))
				ffs_blkfree(ump, fs, ump->um_dev_vnode, bprev, osize, ip->i_inum);
			// Frees the unused tail of a whole block. For 3 fragments of 8, the 5 from bno + 3 go
			// back. ffs_blkfree takes the UFS lock itself, which the successful allocation has
			// released.
			if (nsize < request)
				ffs_blkfree(ump, fs, ump->um_dev_vnode, bno + numfrags(fs, nsize),
					    request - nsize, ip->i_inum);
			ffs_grow_buf(ip, bp, osize, nsize);
			*bpp = bp;
			return 0;
		}
		// The buffer must go before a retry, which reads the block again.
		brelse(bp);
	}
nospace:
	if (ffs_cleanup_once(ip, &retried))
		goto retry;
	UFS_UNLOCK(ump);
	ffs_report_full(&ffs_realloccg_rate, fs, ip->i_inum);
	return ENOSPC;
}

// ---- Clusters ----------------------------------------------------------------------

static int64_t ffs_clusteralloc(struct ufs_inode *ip, int cg, int64_t bpref, int len)
{
	// Finds len adjacent free blocks in one group and takes them all, or takes none. len counts
	// blocks here, unlike the byte size given to ffs_alloccg.
	struct ufs_superblock *fs = ip->i_superblock;
	struct ufs_mount *ump = ip->i_mount_rec;
	if (FS_MAXCLUSTER(fs)[cg] < len)
		return 0;
	UFS_UNLOCK(ump);
	struct buf *bp;
	if (ffs_cg_read(fs, ump->um_dev_vnode, cg, &bp) != 0) {
		UFS_LOCK(ump);
		return 0;
	}
	auto *cgp = (struct ufs_cg_header *)bp->b_data;
	// A run of len or longer will do, so the counters from len up to the last slot are searched.
	int32_t *lp = &cg_clustersum(cgp)[len];
	int i;
	for (i = len; i <= fs->fs_cluster_sum_size; i++)
		if (*lp++ > 0)
			break;
	if (i > fs->fs_cluster_sum_size) {
		// The hint promised more than the header has. The longest run that does exist is stored,
		// so later requests of this length are turned down without a read.
		lp = &cg_clustersum(cgp)[len - 1];
		for (i = len - 1; i > 0; i--)
			if (*lp-- > 0)
				break;
		UFS_LOCK(ump);
		FS_MAXCLUSTER(fs)[cg] = i;
		UFS_UNLOCK(ump);
		brelse(bp);
		UFS_LOCK(ump);
		return 0;
	}
	{
		// Starts at the preferred block when it lies in this group, and otherwise at the group's
		// first block.
		int64_t start = dtog(fs, bpref) != cg ? 0 : fragstoblks(fs, dtogd(fs, blknum(fs, bpref)));
		u_char *mapp = cg_clustersfree(cgp);
		int64_t run = 0, got;
		for (got = start; got < cgp->cg_cluster_block_count; got++) {
			if (!isset(mapp, got)) {
				run = 0;
				continue;
			}
			if (++run == len)
				break;
		}
		if (got >= cgp->cg_cluster_block_count) {
			brelse(bp);
			UFS_LOCK(ump);
			return 0;
		}
		// got is the last block of the run: with len 3 and blocks 12 to 14 free, the loop stops at
		// 14 with run 3, and first is 12.
		int64_t first = got - run + 1;
		u_char *blksfree = cg_blksfree(cgp);
		// The whole run is compared with the free map before any block is taken, so a mismatch
		// leaves the group unchanged.
		for (int64_t b = first; b <= got; b++) {
			if (!ffs_isblock(fs, blksfree, b)) {
				// The volume's cluster map promises a block its free map lacks.
				brelse(bp);
				ffs_fs_damaged(ump, ip->i_inum, "ffs_clusteralloc: map mismatch");
				UFS_LOCK(ump);
				return 0;
			}
		}
		int64_t bno = cgbase(fs, cg) + blkstofrags(fs, first);
		if (dtog(fs, bno) != cg)
			panic("ffs_clusteralloc: allocated out of group");
		// From here on len counts fragments, to step through volume addresses.
		len = (int)blkstofrags(fs, len);
		UFS_LOCK(ump);
		// Each block is requested by its exact address. It was just found free and the group's
		// buffer has been held since, so a different answer means broken state.
		for (int64_t k = 0; k < len; k += fs->fs_frags_per_block)
			if (ffs_alloccgblk(ip, bp, bno + k) != bno + k)
				panic("ffs_clusteralloc: lost block");
		ffs_touch_cg(fs, cg);
		UFS_UNLOCK(ump);
		bdwrite(bp);
		return bno;
	}
}

extern "C++" {
template <typename Addr>
static int ffs_reallocblks_form(struct vnode *vp, struct cluster_save *buflist,
				int64_t (*pref)(struct ufs_inode *, int64_t, int, Addr *))
{
	// Moves the run of blocks in buflist to adjacent disk addresses: find the pointers, allocate
	// the new run, replace the pointers, then free the old blocks and readdress the buffers.
	// ENOSPC means nothing was moved, and the old addresses remain valid.
	struct ufs_inode *ip = VTOI(vp);
	struct ufs_superblock *fs = ip->i_superblock;
	struct ufs_mount *ump = ip->i_mount_rec;
	if (fs->fs_cluster_sum_size <= 0)
		return ENOSPC;
	int len = buflist->bs_nchildren;
	if (len <= 0)
		return ENOSPC;
	int64_t start_lbn = buflist->bs_children[0]->b_lblkno;
	int64_t end_lbn = start_lbn + len - 1;
	// A run whose ends already lie in different groups is left alone.
	if (dtog(fs, dbtofsb(fs, buflist->bs_children[0]->b_blkno)) !=
	    dtog(fs, dbtofsb(fs, buflist->bs_children[len - 1]->b_blkno)))
		return ENOSPC;
	struct ufs_indir start_ap[UFS_NIADDR + 1], end_ap[UFS_NIADDR + 1];
	int start_lvl, end_lvl;
	if (ufs_getlbns(vp, start_lbn, start_ap, &start_lvl) != 0 ||
	    ufs_getlbns(vp, end_lbn, end_ap, &end_lvl) != 0)
		return ENOSPC;
	struct buf *sbp = nullptr, *ebp = nullptr;
	Addr *sbap, *ebap = nullptr;
	int soff;
	// Level 0 means that the first pointer sits in the inode itself. Otherwise it is in the last
	// indirect block of the path, which is read and held.
	if (start_lvl == 0) {
		sbap = I_IS_UFS1(ip) ? (Addr *)(void *)ip->i_disk_inode.din1->di_direct
				     : (Addr *)(void *)ip->i_disk_inode.din2->di_direct;
		soff = (int)start_lbn;
	} else {
		int idp = start_lvl - 1;
		if (bread(vp, start_ap[idp].in_lbn, fs->fs_block_size, NOCRED, &sbp) != 0) {
			brelse(sbp);
			return ENOSPC;
		}
		sbap = (Addr *)sbp->b_data;
		soff = start_ap[idp].in_off;
	}
	int startlen = len;
	// The run's pointers may continue in a second indirect block. With len 8 and the last pointer
	// at offset 2, three pointers are in that block and startlen is 5. The run spans at most these
	// two arrays.
	if (end_lvl != 0 && end_ap[end_lvl - 1].in_off + 1 < len) {
		if (start_lvl > 0 && start_ap[start_lvl - 1].in_lbn == end_ap[end_lvl - 1].in_lbn)
			panic("ffs_reallocblk: start == end");
		startlen = len - (end_ap[end_lvl - 1].in_off + 1);
		if (bread(vp, end_ap[end_lvl - 1].in_lbn, fs->fs_block_size, NOCRED, &ebp) != 0)
			goto fail;
		ebap = (Addr *)ebp->b_data;
	}
	{
		// The lock covers the preference and the search; a successful search returns with it
		// released.
		UFS_LOCK(ump);
		int64_t p = pref(ip, start_lbn, soff, sbap);
		int64_t newblk = ffs_hashalloc(ip, dtog(fs, p), p, len, ffs_clusteralloc);
		if (newblk == 0) {
			UFS_UNLOCK(ump);
			goto fail;
		}
		int64_t blkno = newblk;
		Addr *bap = sbap + soff;
		bool softdep = DOINGSOFTDEP(vp);
		for (int i = 0; i < len; i++, blkno += fs->fs_frags_per_block) {
			// The remaining pointers begin at entry 0 of the second block.
			if (i == startlen)
				bap = ebap;
			// Soft updates see each moved pointer as a new allocation
			// replacing the old block, which they free once the new
			// pointer is on disk.
			if (softdep) {
				// This comes before the pointer is overwritten, because the old address is read
				// from *bap. A pointer in the inode and one in an indirect block need different
				// dependencies.
				struct buf *cbp = buflist->bs_children[i];
				if (sbp == nullptr && i < startlen)
					softdep_setup_allocdirect(ip, start_lbn + i, blkno, *bap,
								  fs->fs_block_size, fs->fs_block_size,
								  cbp);
				else
					softdep_setup_allocindir_page(
					    ip, start_lbn + i, i < startlen ? sbp : ebp,
					    i < startlen ? soff + i : i - startlen, blkno, *bap, cbp);
			}
			*bap++ = (Addr)blkno;
		}
		// The pointers are handed on for writing before the old blocks are freed below, since a
		// freed block can be reused at once.
		if (sbp != nullptr) {
			if (doasyncfree)
				bdwrite(sbp);
			else
				bwrite(sbp);
		} else {
			ip->i_state |= INODE_CHANGED | INODE_UPDATED;
			if (!doasyncfree)
				ip->i_mount_rec->um_update(vp, 1);
		}
		if (ebp != nullptr) {
			if (doasyncfree)
				bdwrite(ebp);
			else
				bwrite(ebp);
		}
		blkno = newblk;
		// Until its last statement runs, each buffer still carries the old address, which is how
		// the block to free is found.
		for (int i = 0; i < len; i++, blkno += fs->fs_frags_per_block) {
			struct buf *cbp = buflist->bs_children[i];
			if (!softdep)
				ffs_blkfree(ump, fs, ump->um_dev_vnode, dbtofsb(fs, cbp->b_blkno),
					    fs->fs_block_size, ip->i_inum);
			cbp->b_blkno = fsbtodb(fs, blkno);
		}
		return 0;
	}
// Reached before any pointer was changed and without the UFS lock, so releasing the pointer blocks
// is all the cleanup there is.
fail:
	if (ebp != nullptr)
		brelse(ebp);
	if (sbp != nullptr)
		brelse(sbp);
	return ENOSPC;
}

} // extern "C++"

static int ffs_reallocblks_ufs1(struct vop_reallocblks_args *ap)
{
	return ffs_reallocblks_form<int32_t>(ap->a_vp, ap->a_buflist, ffs_blkpref_ufs1);
}

static int ffs_reallocblks_ufs2(struct vop_reallocblks_args *ap)
{
	return ffs_reallocblks_form<int64_t>(ap->a_vp, ap->a_buflist, ffs_blkpref_ufs2);
}

int ffs_reallocblks(struct vop_reallocblks_args *ap)
{
	if (doreallocblks == 0)
		return ENOSPC;
	if (I_IS_UFS1(VTOI(ap->a_vp)))
		return ffs_reallocblks_ufs1(ap);
	return ffs_reallocblks_ufs2(ap);
}

// ---- Inodes -----------------------------------------------------------------------

uint32_t ffs_dirpref(struct ufs_inode *pip)
{
	// Picks the group for a new directory and returns that group's first inode number, which
	// ffs_valloc treats as a preference. The caller holds the UFS lock.
	struct ufs_superblock *fs = pip->i_superblock;
	struct ufs_summary_counts *csp = FS_CSP(fs);
	uint8_t *contig = FS_CONTIGDIRS(fs);
	int ncg = fs->fs_cg_count;
	// The totals come from the medium (or a repair): averages no group
	// could hold are cut to what one holds, so the sizes below stay in
	// range.
	auto within = [](int64_t v, int64_t most) { return v < 0 ? 0 : v > most ? most : v; };
	int64_t ipg = fs->fs_inodes_per_cg;
	int64_t bpg = fs->fs_frags_per_cg / fs->fs_frags_per_block;
	int64_t avgifree = within(fs->fs_totals.cnt_free_inodes / ncg, ipg);
	int64_t avgbfree = within(fs->fs_totals.cnt_free_blocks / ncg, bpg);
	int64_t avgndir = within(fs->fs_totals.cnt_dirs / ncg, ipg);
	// Directories made in the root are spread out: from a random group on, the one with the fewest
	// directories wins among those with at least average free inodes and blocks. The strict
	// comparison keeps the first of equals, and the random group itself stands if none qualifies.
	if (ITOV(pip)->v_vflag & VV_ROOT) {
		int prefcg = (int)(arc4random() % (uint32_t)ncg);
		int mincg = prefcg;
		int64_t minndir = fs->fs_inodes_per_cg;
		auto consider = [&](int cg) {
			if (csp[cg].cnt_dirs < minndir && csp[cg].cnt_free_inodes >= avgifree &&
			    csp[cg].cnt_free_blocks >= avgbfree) {
				mincg = cg;
				minndir = csp[cg].cnt_dirs;
			}
		};
		for (int cg = prefcg; cg < ncg; cg++)
			consider(cg);
		for (int cg = 0; cg < prefcg; cg++)
			consider(cg);
		return (uint32_t)((int64_t)fs->fs_inodes_per_cg * mincg);
	}
	int64_t maxndir = avgndir + fs->fs_inodes_per_cg / 16;
	if (maxndir > fs->fs_inodes_per_cg)
		maxndir = fs->fs_inodes_per_cg;
	// A group may fall a quarter below the average: an average of 100 asks for 75. The floor of 1
	// keeps full groups out when the averages are tiny.
	int64_t minifree = avgifree - avgifree / 4, minbfree = avgbfree - avgbfree / 4;
	if (minifree < 1)
		minifree = 1;
	if (minbfree < 1)
		minbfree = 1;
	int64_t cgsize = (int64_t)fs->fs_frag_size * fs->fs_frags_per_cg;
	// The space one directory will need is the larger of the configured expectation and what an
	// average directory uses now. It is kept above 0 because it is a divisor below.
	int64_t dirsize = (int64_t)fs->fs_expected_file_size * fs->fs_expected_files_per_dir;
	if (avgndir != 0) {
		int64_t cur = (cgsize - avgbfree * fs->fs_block_size) / avgndir;
		if (dirsize < cur)
			dirsize = cur;
	}
	if (dirsize <= 0)
		dirsize = 1;
	// How many directories a group may receive in a row before files follow. With 1000 free blocks
	// of 16384 bytes and 1048576 bytes per directory, that is 15. The cap of 255 matches the
	// one-byte counters, and the inode supply can lower the limit further.
	int64_t maxcontigdirs = avgbfree * fs->fs_block_size / dirsize;
	if (maxcontigdirs > 255)
		maxcontigdirs = 255;
	if (fs->fs_expected_files_per_dir > 0 &&
	    maxcontigdirs > fs->fs_inodes_per_cg / fs->fs_expected_files_per_dir)
		maxcontigdirs = fs->fs_inodes_per_cg / fs->fs_expected_files_per_dir;
	if (maxcontigdirs == 0)
		maxcontigdirs = 1;
	int prefcg = (int)ino_to_cg(fs, pip->i_inum);
	auto fits = [&](int cg) {
		return csp[cg].cnt_dirs < maxndir && csp[cg].cnt_free_inodes >= minifree &&
		       csp[cg].cnt_free_blocks >= minbfree && contig[cg] < maxcontigdirs;
	};
	// The search starts at the parent's group, so a subdirectory lands near its parent when that
	// group fits.
	for (int cg = prefcg; cg < ncg; cg++)
		if (fits(cg))
			return (uint32_t)((int64_t)fs->fs_inodes_per_cg * cg);
	for (int cg = 0; cg < prefcg; cg++)
		if (fits(cg))
			return (uint32_t)((int64_t)fs->fs_inodes_per_cg * cg);
	// No group met all the limits; average free inodes are now enough. If that fails too, the
	// parent's group is returned and ffs_hashalloc looks further.
	for (int cg = prefcg; cg < ncg; cg++)
		if (csp[cg].cnt_free_inodes >= avgifree)
			return (uint32_t)((int64_t)fs->fs_inodes_per_cg * cg);
	for (int cg = 0; cg < prefcg; cg++)
		if (csp[cg].cnt_free_inodes >= avgifree)
			return (uint32_t)((int64_t)fs->fs_inodes_per_cg * cg);
	return (uint32_t)((int64_t)fs->fs_inodes_per_cg * prefcg);
}

// The lowest clear bit of a byte that has one.
static int ffs_first_clear(u_char b)
{
	for (int i = 0; i < 8; i++)
		if (!(b & (1 << i)))
			return i;
	return -1;
}

static int64_t ffs_nodealloccg(struct ufs_inode *ip, int cg, int64_t ipref, int mode)
{
	// Allocates one inode in group cg under the ffs_cgalloc_t contract and returns its volume-wide
	// number.
	struct ufs_superblock *fs = ip->i_superblock;
	struct ufs_mount *ump = ip->i_mount_rec;
	int ipg = fs->fs_inodes_per_cg;
	if (FS_CSP(fs)[cg].cnt_free_inodes == 0)
		return 0;
	UFS_UNLOCK(ump);
	struct buf *bp, *ibp = nullptr;
	if (ffs_cg_read(fs, ump->um_dev_vnode, cg, &bp) != 0) {
		UFS_LOCK(ump);
		return 0;
	}
	auto *cgp = (struct ufs_cg_header *)bp->b_data;
	if (cgp->cg_counts.cnt_free_inodes == 0) {
		brelse(bp);
		UFS_LOCK(ump);
		return 0;
	}
	u_char *inosused = cg_inosused(cgp);
	int64_t found = -1;
	if (ipref) {
		// The preference is a volume-wide number and is reduced to an index in this group,
		// whichever group it came from.
		ipref %= ipg;
		if (!isset(inosused, ipref))
			found = ipref;
	}
	if (found < 0) {
		int64_t start = cgp->cg_inode_rotor / 8;
		// The bytes from the rotor's own to the end of the map: 256 inodes and a rotor of 20 give
		// start 2 and length 30.
		int64_t len = howmany((int64_t)ipg - cgp->cg_inode_rotor, 8);
		// The first byte with a clear bit, from the rotor on, then from
		// the start of the map up to the rotor's byte.
		int64_t loc = -1;
		// skpc skips bytes equal to 0xff, whose inodes are all in use, and returns the bytes left
		// including the first different one, or 0.
		int left = skpc(0xff, (int)len, (char *)&inosused[start]);
		if (left != 0) {
			loc = start + len - left;
		} else if ((left = skpc(0xff, (int)(start + 1), (char *)inosused)) != 0) {
			loc = start + 1 - left;
		}
		if (loc < 0) {
			// Counts promising an inode the map does not have: a
			// damaged volume, whose group counts as full.
			printf("cg = %d, irotor = %ld, fs = %s\n", cg, (long)cgp->cg_inode_rotor,
			       fs->fs_mount_path);
			printf("ffs_nodealloccg: map corrupted\n");
			brelse(bp);
			UFS_LOCK(ump);
			return 0;
		}
		int bit = ffs_first_clear(inosused[loc]);
		if (bit < 0) {
			printf("fs = %s\n", fs->fs_mount_path);
			panic("ffs_nodealloccg: block not in map");
		}
		found = loc * 8 + bit;
		// A clear bit past the group's inodes is the map's padding.
		if (found >= ipg) {
			brelse(bp);
			UFS_LOCK(ump);
			return 0;
		}
		// The rotor moves after a search, not when the preferred inode was free.
		cgp->cg_inode_rotor = (int32_t)found;
	}
	// Keeps initialised inodes at least a block ahead of use. With 64 inodes per block, 192
	// initialised and index 130 found, 130 + 64 exceeds 192, so the block holding 192 to 255 is
	// prepared.
	if (fs->fs_magic_number == UFS2_MAGIC && found + fs->fs_inodes_per_block > cgp->cg_inited_inodes &&
	    cgp->cg_inited_inodes < cgp->cg_inode_count) {
		// getblk without a read is enough, since the whole block is overwritten.
		ibp = getblk(ump->um_dev_vnode,
			     fsbtodb(fs, ino_to_fsba(fs, (uint32_t)(cg * (int64_t)ipg + cgp->cg_inited_inodes))),
			     fs->fs_block_size, 0, 0, 0);
		bzero(ibp->b_data, (size_t)fs->fs_block_size);
		auto *dp2 = (struct ufs2_disk_inode *)ibp->b_data;
		for (int i = 0; i < fs->fs_inodes_per_block; i++)
			dp2[i].di_generation = (int32_t)(arc4random() / 2 + 1);
		cgp->cg_inited_inodes += fs->fs_inodes_per_block;
	}
	UFS_LOCK(ump);
	ffs_touch_cg(fs, cg);
	setbit(inosused, found);
	cgp->cg_counts.cnt_free_inodes--;
	FS_CSP(fs)[cg].cnt_free_inodes--;
	fs->fs_totals.cnt_free_inodes--;
	if ((mode & IFMT) == IFDIR) {
		cgp->cg_counts.cnt_dirs++;
		FS_CSP(fs)[cg].cnt_dirs++;
		fs->fs_totals.cnt_dirs++;
	}
	UFS_UNLOCK(ump);
	// Soft updates are told while the group's buffer is still held, so the inode can be tied to
	// the bitmap write.
	if (DOINGSOFTDEP(ITOV(ip)))
		softdep_setup_inomapdep(bp, ip, (uint32_t)((int64_t)cg * ipg + found));
	bdwrite(bp);
	if (ibp != nullptr)
		bawrite(ibp);
	return (int64_t)cg * ipg + found;
}

int ffs_valloc(struct vnode *pvp, int mode, struct ucred *cred, struct vnode **vpp)
{
	struct ufs_inode *pip = VTOI(pvp);
	struct ufs_superblock *fs = pip->i_superblock;
	struct ufs_mount *ump = pip->i_mount_rec;
	*vpp = nullptr;
	(void)cred;
	// Each round takes the UFS lock; a successful ffs_hashalloc releases it, and the way to
	// noinodes still holds it.
	for (int tries = 0;; tries++) {
		UFS_LOCK(ump);
		if (fs->fs_totals.cnt_free_inodes == 0)
			goto noinodes;
		// A directory may go to another group, while a file aims for the number of its parent
		// directory and so stays in the same group if it can.
		uint64_t ipref = (mode & IFMT) == IFDIR ? ffs_dirpref(pip) : pip->i_inum;
		if (ipref >= ufs_total_inodes(fs))
			ipref = 0;
		int cg = (int)ino_to_cg(fs, ipref);
		uint8_t *contig = FS_CONTIGDIRS(fs);
		// Counts directories placed in a group without files in between: up for a directory, down
		// for anything else, kept within 0 to 255. ffs_dirpref compares it with its limit.
		if ((mode & IFMT) == IFDIR) {
			if (contig[cg] < 255)
				contig[cg]++;
		} else if (contig[cg] > 0) {
			contig[cg]--;
		}
		// The mode travels in the size argument, where ffs_nodealloccg uses it to count
		// directories.
		int64_t ino = ffs_hashalloc(pip, cg, (int64_t)ipref, mode,
					    (ffs_cgalloc_t)ffs_nodealloccg);
		if (ino == 0)
			goto noinodes;
		struct vnode *vp;
		int error = pvp->v_mount->mnt_op->vfs_vget(pvp->v_mount, (uint32_t)ino, LK_EXCLUSIVE, &vp);
		if (error != 0) {
			// The inode is already marked used in the map, so it is given back when no vnode can
			// be had for it.
			ffs_vfree(pvp, (uint32_t)ino, mode);
			return error;
		}
		struct ufs_inode *ip = VTOI(vp);
		if (ip->i_file_mode != 0) {
			// Free in its group's map, in use on the disk: a volume that
			// stopped uncleanly (mounted by force). The inode stays
			// allocated, for a check to settle, and the volume is marked
			// as needing one; the next free inode is tried.
			printf("mode = 0%o, inum = %lu, fs = %s\n", ip->i_file_mode,
			       (unsigned long)ip->i_inum, fs->fs_mount_path);
			ffs_fs_damaged(ump, (uint32_t)ino, "ffs_valloc: dup alloc");
			vput(vp);
			// Up to 17 inodes are tried in one call before giving up with EIO.
			if (tries < 16)
				continue;
			return EIO;
		}
		if (DIP(ip, di_block_count) != 0 && !(fs->fs_flag_word & SBF_UNCLEAN)) {
			printf("free inode %s/%lu had %ld blocks\n", fs->fs_mount_path,
			       (unsigned long)ino, (long)DIP(ip, di_block_count));
			DIP_SET(ip, di_block_count, 0);
		}
		ip->i_user_flags = 0;
		DIP_SET(ip, di_user_flags, 0);
		// The generation changes with each reuse, so a file handle for the number's former owner
		// no longer matches. A counter that is 0 or wraps to 0 gets a random nonzero value.
		if (ip->i_generation == 0 || ++ip->i_generation == 0)
			ip->i_generation = arc4random() / 2 + 1;
		DIP_SET(ip, di_generation, (int32_t)ip->i_generation);
		if (I_IS_UFS2(ip)) {
			struct timespec ts;
			vfs_timestamp(&ts);
			ip->i_disk_inode.din2->di_birth_sec = ts.tv_sec;
			ip->i_disk_inode.din2->di_birth_nsec = (int32_t)ts.tv_nsec;
		}
		ip->i_state = 0;
		// The vnode may still carry state from the inode's earlier use; it is handed out without a
		// type.
		vnode_destroy_vobject(vp);
		vp->v_type = VNON;
		vp->v_op = ip->i_mount_rec->um_vnodeops;
		*vpp = vp;
		return 0;
	}
noinodes:
	UFS_UNLOCK(ump);
	{
		static struct timeval last;
		static int curpps;
		if (ppsratecheck(&last, &curpps, 1)) {
			ffs_fserr(fs, pip->i_inum, "out of inodes");
			uprintf("\n%s: create/symlink failed, no inodes free\n", fs->fs_mount_path);
		}
	}
	return ENOSPC;
}

int ffs_freefile(struct ufs_mount *ump, struct ufs_superblock *fs, struct vnode *devvp,
		 uint32_t ino, int mode)
{
	if ((uint64_t)ino >= ufs_total_inodes(fs)) {
		printf("ffs_freefile: range: dev = %s, ino = %lu, fs = %s\n", devtoname(ump->um_device),
		       (unsigned long)ino, fs->fs_mount_path);
		ffs_fs_damaged(ump, ino, "ffs_freefile: range");
		return EIO;
	}
	int cg = (int)ino_to_cg(fs, ino);
	struct buf *bp;
	int error = ffs_cg_read(fs, devvp, cg, &bp);
	// A read error is passed on. A bad header gives -1, on which the inode stays allocated and the
	// call still returns 0.
	if (error > 0)
		return error;
	if (error < 0)
		return 0;
	auto *cgp = (struct ufs_cg_header *)bp->b_data;
	u_char *inosused = cg_inosused(cgp);
	int64_t idx = ino % (uint32_t)fs->fs_inodes_per_cg;
	if (!isset(inosused, idx)) {
		printf("dev = %s, ino = %lu, fs = %s\n", devtoname(ump->um_device),
		       (unsigned long)ino, fs->fs_mount_path);
		// Already free by a writable volume's map: it stays so, counts
		// unchanged.
		if (fs->fs_read_only == 0) {
			brelse(bp);
			ffs_fs_damaged(ump, ino, "ffs_freefile: freeing free inode");
			return EIO;
		}
	}
	clrbit(inosused, idx);
	// The rotor drops to a freed inode below it, so the next search does not pass that inode by.
	if (idx < cgp->cg_inode_rotor)
		cgp->cg_inode_rotor = (int32_t)idx;
	cgp->cg_counts.cnt_free_inodes++;
	UFS_LOCK(ump);
	FS_CSP(fs)[cg].cnt_free_inodes++;
	fs->fs_totals.cnt_free_inodes++;
	// Whether a directory is going away comes from the caller's mode, so it must be the mode the
	// inode had while in use.
	if ((mode & IFMT) == IFDIR) {
		cgp->cg_counts.cnt_dirs--;
		FS_CSP(fs)[cg].cnt_dirs--;
		fs->fs_totals.cnt_dirs--;
	}
	ffs_touch_cg(fs, cg);
	UFS_UNLOCK(ump);
	bdwrite(bp);
	return 0;
}

int ffs_vfree(struct vnode *pvp, uint32_t ino, int mode)
{
	struct ufs_inode *ip = VTOI(pvp);
	// With soft updates the bit clears once the zeroed inode is on disk.
	if (DOINGSOFTDEP(pvp)) {
		softdep_freefile(pvp, ino, mode);
		return 0;
	}
	return ffs_freefile(ip->i_mount_rec, ip->i_superblock, ip->i_mount_rec->um_dev_vnode, ino,
			    mode);
}

int ffs_checkfreefile(struct ufs_superblock *fs, struct vnode *devvp, uint32_t ino)
{
	// The answer is 1 for a free inode and also when the number is out of range or the group
	// cannot be read; 0 means that the map shows it in use.
	if ((uint64_t)ino >= ufs_total_inodes(fs))
		return 1;
	struct buf *bp;
	if (ffs_cg_read(fs, devvp, (int)ino_to_cg(fs, ino), &bp) != 0)
		return 1;
	auto *cgp = (struct ufs_cg_header *)bp->b_data;
	int ret = isset(cg_inosused(cgp), ino % (uint32_t)fs->fs_inodes_per_cg) ? 0 : 1;
	brelse(bp);
	return ret;
}

int ffs_isfreeblock(struct ufs_superblock *fs, u_char *cp, int64_t h)
{
	// True when all of block h's bits are clear, which in the free map means that no fragment of
	// it is free. With 4 fragments per block, block 5 is the high half of byte 2, mask 0xf0; with
	// 2, it is mask 0x0c of byte 1.
	switch (fs->fs_frags_per_block) {
	case 8:
		return cp[h] == 0;
	case 4:
		return (cp[h >> 1] & (0x0f << ((h & 0x1) << 2))) == 0;
	case 2:
		return (cp[h >> 2] & (0x03 << ((h & 0x3) << 1))) == 0;
	case 1:
		return (cp[h >> 3] & (0x01 << (h & 0x7))) == 0;
	default:
		panic("ffs_isfreeblock");
	}
}

void ffs_blkfree(struct ufs_mount *ump, struct ufs_superblock *fs, struct vnode *devvp,
		 int64_t bno, long size, uint32_t inum)
{
	// Frees a whole block or a run of fragments inside one block. The caller must not hold the UFS
	// lock, which is taken here. Nothing is returned: when the space cannot be freed, it stays as
	// it was.
	int cg = dtog(fs, bno);
	// The whole 64-bit address: a UFS2 address above 2^32 is out of range
	// too, not its low half.
	if (bno < 0 || bno >= fs->fs_total_frags) {
		printf("bad block %jd, ino %lu\n", (intmax_t)bno, (unsigned long)inum);
		ffs_fserr(fs, inum, "bad block");
		return;
	}
	// A run the snapshots still need stays allocated (claimed or failed).
	if (devvp->v_type == VCHR && (devvp->v_vflag & VV_SNAPSHOT_COW) &&
	    ffs_snapblkfree(fs, devvp, bno, size, inum) != 0)
		return;
	struct buf *bp;
	if (ffs_cg_read(fs, devvp, cg, &bp) != 0)
		return;
	auto *cgp = (struct ufs_cg_header *)bp->b_data;
	u_char *blksfree = cg_blksfree(cgp);
	int64_t gbno = dtogd(fs, bno);
	UFS_LOCK(ump);
	if (size == fs->fs_block_size) {
		int64_t fragno = fragstoblks(fs, gbno);
		if (!ffs_isfreeblock(fs, blksfree, fragno)) {
			// Reached when part of the block is already free. On a snapshot's copy of the map this
			// is accepted quietly; on the device it is reported as damage.
			if (devvp->v_type != VCHR) {
				UFS_UNLOCK(ump);
				brelse(bp);
				return;
			}
			// Freed twice by what the volume holds (a block two files
			// claim): the map stays as it is.
			printf("dev = %s, block = %jd, fs = %s\n", devtoname(ump->um_device),
			       (intmax_t)bno, fs->fs_mount_path);
			UFS_UNLOCK(ump);
			brelse(bp);
			ffs_fs_damaged(ump, inum, "ffs_blkfree: freeing free block");
			return;
		}
		ffs_setblock(fs, blksfree, fragno);
		ffs_clusteracct(ump, fs, cgp, fragno, 1);
		cgp->cg_counts.cnt_free_blocks++;
		FS_CSP(fs)[cg].cnt_free_blocks++;
		fs->fs_totals.cnt_free_blocks++;
	} else {
		int64_t bbase = gbno - fragnum(fs, gbno);
		int frag = fs->fs_frags_per_block;
		// Collects the block's free bits into one value, bit j for fragment j. It is taken before
		// and after the change.
		auto blkmap = [&]() {
			int m = 0;
			for (int j = 0; j < frag; j++)
				if (isset(blksfree, bbase + j))
					m |= 1 << j;
			return m;
		};
		int64_t frags = numfrags(fs, size);
		// Checked before any bit changes, so that a run freed twice
		// leaves the map and its counts as they were.
		for (int64_t i = 0; i < frags; i++) {
			if (isset(blksfree, gbno + i)) {
				printf("dev = %s, block = %jd, fs = %s\n", devtoname(ump->um_device),
				       (intmax_t)(bno + i), fs->fs_mount_path);
				UFS_UNLOCK(ump);
				brelse(bp);
				ffs_fs_damaged(ump, inum, "ffs_blkfree: freeing free frag");
				return;
			}
		}
		// The runs of the old pattern leave the counters, and those of the new pattern enter them
		// below. With fragments 0 and 1 free, freeing 2 and 3 removes a run of 2 and adds a run of
		// 4.
		ffs_fragacct(fs, blkmap(), cgp->cg_free_run_counts, -1);
		for (int64_t i = 0; i < frags; i++)
			setbit(blksfree, gbno + i);
		cgp->cg_counts.cnt_free_frags += (int32_t)frags;
		FS_CSP(fs)[cg].cnt_free_frags += (int32_t)frags;
		fs->fs_totals.cnt_free_frags += frags;
		ffs_fragacct(fs, blkmap(), cgp->cg_free_run_counts, 1);
		int64_t fragno = fragstoblks(fs, bbase);
		// The last fragment in use is gone, so the block now counts as one free block and no
		// longer as loose fragments: with 8 per block, the fragments drop by 8 and the blocks rise
		// by 1.
		if (ffs_isblock(fs, blksfree, fragno)) {
			cgp->cg_counts.cnt_free_frags -= frag;
			FS_CSP(fs)[cg].cnt_free_frags -= frag;
			fs->fs_totals.cnt_free_frags -= frag;
			ffs_clusteracct(ump, fs, cgp, fragno, 1);
			cgp->cg_counts.cnt_free_blocks++;
			FS_CSP(fs)[cg].cnt_free_blocks++;
			fs->fs_totals.cnt_free_blocks++;
		}
	}
	ffs_touch_cg(fs, cg);
	UFS_UNLOCK(ump);
	bdwrite(bp);
}

} // extern "C"

extern "C" {

// 1 when any of the nfrags fragments from bno lies outside the volume or
// one group, is free in its group's map, or cannot be checked.
int ffs_checkfreeblks(struct ufs_superblock *fs, struct vnode *devvp, int64_t bno, int64_t nfrags)
{
	if (bno < 0 || nfrags <= 0 || bno + nfrags > fs->fs_total_frags)
		return 1;
	int cg = (int)(bno / fs->fs_frags_per_cg);
	// The last fragment must share the first one's group, because a single header is read.
	if ((bno + nfrags - 1) / fs->fs_frags_per_cg != cg)
		return 1;
	struct buf *bp;
	if (ffs_cg_read(fs, devvp, cg, &bp) != 0)
		return 1;
	auto *cgp = (struct ufs_cg_header *)bp->b_data;
	int64_t first = bno - cgbase(fs, cg);
	int ret = 0;
	// Stops at the first free fragment, whose bit value of 1 becomes the result.
	for (int64_t i = 0; i < nfrags && ret == 0; i++)
		ret = isset(cg_blksfree(cgp), first + i);
	brelse(bp);
	return ret;
}

} // extern "C"
