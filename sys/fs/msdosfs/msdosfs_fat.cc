// The File Allocation Table of a msdosfs mount: where an entry lies,
// mapping file clusters to device blocks with a two-entry cache per node,
// single entries, runs, the in-use bitmap, allocation, freeing, growing
// files and writing the FAT copies and FSInfo.

#include "sys/types.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mount.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "fs/msdosfs/denode.h"
#include "fs/msdosfs/msdosfsmount.h"

extern "C" {

// Translates file clusters into device blocks and allocates, links and frees clusters in the File
// Allocation Table. pcbmap walks a chain from the nearest cached point; extendfile gets runs from
// clusteralloc and links them to the end of a file, and freeclusterchain gives a chain back. The
// in-use bitmap, built from the FAT by fillinusemap, answers where space is free, and it has to
// change together with the free count and the FAT entries. Changed FAT blocks go out through
// updatefats, which also refreshes FSInfo and the mirror copies and gives up the buffer.
int fc_fileextends, fc_lfcempty, fc_bmapcalls, fc_largedistance;
int fc_lmdistance[LMMAX];

// Finds the I/O unit holding byte ofs of the FAT. With 4096-byte units of 8 blocks, offset 10000
// lies in unit 2, which starts at FAT block 16, at byte 1808 of that unit.
void fatblock(struct msdosfs_mount_data *pmp, uint32_t ofs, int64_t *bnp, uint32_t *sizep,
	      uint32_t *bop)
{
	uint32_t unit = ofs / pmp->msm_fat_io_bytes;
	uint32_t bn = unit * pmp->msm_fat_io_blocks;
	uint32_t size = pmp->msm_fat_io_blocks;
	// The last unit may be short: in a FAT of 20 blocks, the unit at block 16 has 4 blocks, or
	// 2048 bytes. Callers therefore compare the entry's place with the returned size.
	if (pmp->msm_fat_blocks - bn < size)
		size = pmp->msm_fat_blocks - bn;
	if (bnp != nullptr)
		*bnp = (int64_t)bn + pmp->msm_fat_start +
		       (int64_t)pmp->msm_current_fat * pmp->msm_fat_blocks;
	if (sizep != nullptr)
		*sizep = size << 9;
	if (bop != nullptr)
		*bop = ofs % pmp->msm_fat_io_bytes;
}

// The FAT entry of cn at byte bo of a unit, decoded and widened.
static uint32_t fat_decode(struct msdosfs_mount_data *pmp, const u_char *data, uint32_t bo,
			   uint32_t cn)
{
	uint32_t v = FAT32(pmp) ? getulong(data + bo) : getushort(data + bo);
	// Two 12-bit entries share three bytes. An odd cluster's entry is the upper 12 bits of the
	// word read; an even one's is the lower 12, left by the mask below.
	if (FAT12(pmp) && (cn & 1))
		v >>= 4;
	v &= pmp->msm_fat_mask;
	// Reserved and end marks are widened to 32 bits so that one set of constants fits every FAT
	// width. On FAT16, 0xfff8 becomes 0xfffffff8, while 0xfff5 stays as it is.
	if (pmp->msm_fat_mask - v < 10)
		v |= ~pmp->msm_fat_mask;
	return v;
}

static void fat_encode(struct msdosfs_mount_data *pmp, u_char *data, uint32_t bo, uint32_t cn,
		       uint32_t v)
{
	if (FAT12(pmp)) {
		// The word also holds four bits of a neighbouring entry, which must survive. Storing 0x123
		// for an odd cluster over 0xabcd gives 0x123d.
		uint32_t w = getushort(data + bo);
		if (cn & 1)
			w = (w & 0x000f) | ((v & 0xfff) << 4);
		else
			w = (w & 0xf000) | (v & 0xfff);
		putushort(data + bo, w);
	} else if (FAT16(pmp)) {
		putushort(data + bo, v);
	} else {
		// The top bits of a FAT32 entry are not part of the cluster number and are written back
		// unchanged.
		uint32_t w = getulong(data + bo);
		putulong(data + bo, (w & ~FAT32_MASK) | (v & FAT32_MASK));
	}
}

static inline uint32_t fat_offset(struct msdosfs_mount_data *pmp, uint32_t cn)
{
	// The product is formed in 64 bits because a large cluster number times the entry width may
	// pass 32. A FAT12 entry takes one and a half bytes, so cluster 5 starts in byte 7.
	return (uint32_t)((uint64_t)cn * pmp->msm_fat_multiplier / pmp->msm_fat_divisor);
}

// A next-cluster value that is neither a data cluster nor a reserved or
// end value: the chain is damaged.
static inline bool fat_bad_link(struct msdosfs_mount_data *pmp, uint32_t cn)
{
	return cn < MSDOSFSRSRVD && (cn < CLUST_FIRST || cn > pmp->msm_max_cluster);
}

static void fc_set(struct msdosfs_node *dep, int slot, uint32_t frcn, uint32_t fsrcn)
{
	dep->msn_fat_cache[slot].fc_frcn = frcn;
	dep->msn_fat_cache[slot].fc_fsrcn = fsrcn;
}

// Finds the cached point nearest to findcn without passing it, as a chain can be followed only
// forwards. With slots at 3 and 10, a search for 12 gives 10 and one for 5 gives 3. The outputs
// stay untouched when no slot fits, so the caller presets them, as pcbmap does with FCE_EMPTY.
void fc_lookup(struct msdosfs_node *dep, uint32_t findcn, uint32_t *frcnp, uint32_t *fsrcnp)
{
	bool have = false;
	for (int i = 0; i < FC_SIZE; i++) {
		uint32_t cn = dep->msn_fat_cache[i].fc_frcn;
		if (cn == FCE_EMPTY || cn > findcn || (have && cn <= *frcnp))
			continue;
		have = true;
		*frcnp = cn;
		*fsrcnp = dep->msn_fat_cache[i].fc_fsrcn;
	}
}

// Drops cached points at or past frcn, which must happen when the chain is cut there; otherwise a
// later walk could start from a freed cluster. Passing 0 empties the cache.
void fc_purge(struct msdosfs_node *dep, u_int frcn)
{
	for (int i = 0; i < FC_SIZE; i++)
		if (dep->msn_fat_cache[i].fc_frcn != FCE_EMPTY &&
		    dep->msn_fat_cache[i].fc_frcn >= frcn)
			dep->msn_fat_cache[i].fc_frcn = FCE_EMPTY;
}

// Maps file cluster findcn to its device block, volume cluster and size, each optional. Past the
// end it returns E2BIG with the number of clusters in cnp, which callers use on purpose to measure
// a chain. A damaged chain gives EIO.
int pcbmap(struct msdosfs_node *dep, uint32_t findcn, int64_t *bnp, uint32_t *cnp, int *sp)
{
	struct msdosfs_mount_data *pmp = dep->msn_mount_data;
	uint32_t cn = dep->msn_start_cluster;

	fc_bmapcalls++;
	if (bnp == nullptr && cnp == nullptr && sp == nullptr)
		return 0;
	// Start cluster 0 has two meanings: for a directory it is the fixed root area, mapped by plain
	// arithmetic, and for a file it means that no cluster is allocated yet.
	if (cn == MSDOSFSROOT) {
		if (dep->msn_attributes & ATTR_DIRECTORY) {
			uint64_t at = (uint64_t)findcn * pmp->msm_cluster_bytes;
			if (at >= dep->msn_file_size) {
				if (cnp != nullptr)
					*cnp = pmp->msm_root_dir_blocks / de_clustblocks(pmp);
				return E2BIG;
			}
			if (bnp != nullptr)
				*bnp = pmp->msm_root_dir_block + (int64_t)findcn * de_clustblocks(pmp);
			if (cnp != nullptr)
				*cnp = MSDOSFSROOT;
			if (sp != nullptr)
				*sp = (int)MIN(pmp->msm_cluster_bytes, dep->msn_file_size - at);
			return 0;
		}
		if (cnp != nullptr)
			*cnp = 0;
		return E2BIG;
	}
	if (sp != nullptr)
		*sp = (int)pmp->msm_cluster_bytes;

	uint32_t i = 0, prevcn = 0;
	uint32_t frcn = FCE_EMPTY, fsrcn = 0;
	fc_lookup(dep, findcn, &frcn, &fsrcn);
	if (frcn != FCE_EMPTY) {
		i = frcn;
		cn = fsrcn;
	}
	uint32_t distance = findcn - i;
	if (distance < LMMAX)
		fc_lmdistance[distance]++;
	else
		fc_largedistance++;

	struct buf *bp = nullptr;
	int64_t bp_bn = -1;
	// A damaged FAT may link a chain back into itself: a cluster met again
	// (Brent's marker, moved at every power of two) ends the walk.
	uint32_t mark = cn, power = 1, lam = 0;
	// Each step reads one FAT entry, moving from file cluster i to i + 1. An end mark stops the
	// loop early, with i then equal to the number of clusters in the chain.
	for (uint32_t steps = 0; i < findcn; i++, steps++) {
		if (cn >= MSDOSFSRSRVD)
			break;
		// At step 0 the marker is the starting cluster itself, so the comparison counts only after
		// the first step.
		if (fat_bad_link(pmp, cn) || (steps > 0 && cn == mark)) {
			printf("pcbmap: corrupt cluster chain at %lu\n", (u_long)cn);
			if (bp != nullptr)
				brelse(bp);
			return EIO;
		}
		if (++lam == power) {
			mark = cn;
			power <<= 1;
			lam = 0;
		}
		int64_t bn;
		uint32_t bsize, bo;
		fatblock(pmp, fat_offset(pmp, cn), &bn, &bsize, &bo);
		// Neighbouring clusters mostly have entries in the same FAT unit, so the buffer is kept
		// until the walk leaves that unit.
		if (bn != bp_bn) {
			if (bp != nullptr)
				brelse(bp);
			int error = bread(pmp->msm_device_vnode, bn, (int)bsize, NOCRED, &bp);
			if (error != 0) {
				brelse(bp);
				return error;
			}
			bp_bn = bn;
		}
		prevcn = cn;
		if (bo >= bsize || bo + (FAT32(pmp) ? 4 : 2) > bsize) {
			brelse(bp);
			return EIO;
		}
		cn = fat_decode(pmp, (const u_char *)bp->b_data, bo, cn);
	}
	if (bp != nullptr)
		brelse(bp);

	// Data clusters run from 2 to the maximum, so a maximum of 1000 allows 999 clusters, and file
	// cluster 998 is the highest that can exist.
	if (cn < MSDOSFSRSRVD) {
		// More file clusters than the volume has: the chain loops.
		if (fat_bad_link(pmp, cn) || findcn >= pmp->msm_max_cluster - 1) {
			printf("pcbmap: corrupt cluster chain at %lu\n", (u_long)cn);
			return EIO;
		}
		if (bnp != nullptr)
			*bnp = cntobn(pmp, cn);
		if (cnp != nullptr)
			*cnp = cn;
		fc_set(dep, FC_LASTMAP, findcn, cn);
		return 0;
	}
	// The chain ended at or before the target.
	if (cnp != nullptr)
		*cnp = i;
	// For the chain 5, 6, end, the walk stops with i = 2 and prevcn = 6, and the cache records
	// file cluster 1 at cluster 6. extendfile relies on this slot to know where to append.
	if (i > 0)
		fc_set(dep, FC_LASTFC, i - 1, prevcn);
	return E2BIG;
}

// Tells whether following the FAT from start arrives at target. A start that is an end mark or
// otherwise no data cluster returns 0 with met false, without reading anything.
int fat_chain_meets(struct msdosfs_mount_data *pmp, uint32_t start, uint32_t target, bool *met)
{
	*met = false;
	struct buf *bp = nullptr;
	int64_t held = -1;
	int error = 0;
	// At most as many steps as the volume has clusters: a loop of its own
	// in the walked part ends there.
	uint32_t cn = start;
	for (uint32_t steps = 0; cn >= CLUST_FIRST && cn <= pmp->msm_max_cluster &&
				  steps < pmp->msm_max_cluster;
	     steps++) {
		if (cn == target) {
			*met = true;
			break;
		}
		int64_t bn;
		uint32_t bsize, bo;
		fatblock(pmp, fat_offset(pmp, cn), &bn, &bsize, &bo);
		if (bn != held) {
			if (bp != nullptr)
				brelse(bp);
			if ((error = bread(pmp->msm_device_vnode, bn, (int)bsize, NOCRED, &bp)) != 0) {
				brelse(bp);
				return error;
			}
			held = bn;
		}
		if (bo + (FAT32(pmp) ? 4 : 2) > bsize)
			break;
		cn = fat_decode(pmp, (const u_char *)bp->b_data, bo, cn);
	}
	if (bp != nullptr)
		brelse(bp);
	return 0;
}

// Reads, sets or swaps a single FAT entry. The old value is decoded before the new one is stored,
// so a combined call returns what was there before; oldcontents may be null when only setting.
int fatentry(int function, struct msdosfs_mount_data *pmp, uint32_t cn, uint32_t *oldcontents,
	     uint32_t newcontents)
{
	if (cn < CLUST_FIRST || cn > pmp->msm_max_cluster)
		return EINVAL;
	int64_t bn;
	uint32_t bsize, bo;
	fatblock(pmp, fat_offset(pmp, cn), &bn, &bsize, &bo);
	struct buf *bp;
	int error = bread(pmp->msm_device_vnode, bn, (int)bsize, NOCRED, &bp);
	if (error != 0) {
		brelse(bp);
		return error;
	}
	if (bo + (FAT32(pmp) ? 4 : 2) > bsize) {
		brelse(bp);
		return EIO;
	}
	if (function & FAT_GET)
		*oldcontents = fat_decode(pmp, (const u_char *)bp->b_data, bo, cn);
	if (function & FAT_SET) {
		fat_encode(pmp, (u_char *)bp->b_data, bo, cn, newcontents);
		// updatefats takes over the buffer and releases it by writing, so only the read-only path
		// releases it here.
		updatefats(pmp, bp, bn);
		pmp->msm_fat_modified = 1;
	} else {
		brelse(bp);
	}
	return 0;
}

// Links count consecutive clusters into a chain: start 10 with count 3 writes 10 to 11, 11 to 12,
// and fillwith into 12.
int fatchain(struct msdosfs_mount_data *pmp, uint32_t start, uint32_t count, uint32_t fillwith)
{
	// The last comparison catches a sum that wraps past 32 bits and would otherwise look like a
	// small, valid cluster.
	if (start < CLUST_FIRST || count == 0 || start + count - 1 > pmp->msm_max_cluster ||
	    start + count - 1 < start)
		return EINVAL;
	struct buf *bp = nullptr;
	int64_t held = -1;
	for (; count > 0; start++, count--) {
		int64_t bn;
		uint32_t bsize, bo;
		fatblock(pmp, fat_offset(pmp, start), &bn, &bsize, &bo);
		// A finished unit is written out before the next is read, so one buffer is held at a time
		// and a long run costs one write per unit.
		if (bn != held) {
			if (bp != nullptr)
				updatefats(pmp, bp, held);
			int error = bread(pmp->msm_device_vnode, bn, (int)bsize, NOCRED, &bp);
			if (error != 0) {
				brelse(bp);
				return error;
			}
			held = bn;
		}
		if (bo + (FAT32(pmp) ? 4 : 2) > bsize) {
			updatefats(pmp, bp, held);
			return EIO;
		}
		fat_encode(pmp, (u_char *)bp->b_data, bo, start, count == 1 ? fillwith : start + 1);
	}
	updatefats(pmp, bp, held);
	pmp->msm_fat_modified = 1;
	return 0;
}

static inline bool inuse(struct msdosfs_mount_data *pmp, uint32_t cn)
{
	// A set bit means taken. Cluster 70 is bit 6 of word 2.
	return (pmp->msm_inuse_map[cn / 32] >> (cn % 32)) & 1;
}

// Counts the free clusters in a row from start, at most count; the result is 0 when start itself
// is taken.
uint32_t chainlength(struct msdosfs_mount_data *pmp, uint32_t start, uint32_t count)
{
	uint32_t max_idx = pmp->msm_max_cluster / 32;
	uint32_t idx = start / 32;
	uint32_t pos = start % 32;
	// Bits below start are masked off. For start 34 with only bit 10 of word 1 set, the first
	// taken bit is 10, so 10 - 2 = 8 clusters are free, 34 to 41.
	uint32_t map = pmp->msm_inuse_map[idx] & ~((1u << pos) - 1);
	if (map != 0)
		return MIN((uint32_t)__builtin_ctz(map) - pos, count);
	uint32_t len = 32 - pos;
	// Whole free words add 32 each. Bits past the last cluster are set by fillinusemap, so a run
	// does not extend beyond the volume.
	while (++idx <= max_idx) {
		if (len >= count)
			break;
		map = pmp->msm_inuse_map[idx];
		if (map != 0) {
			len += (uint32_t)__builtin_ctz(map);
			break;
		}
		len += 32;
	}
	return MIN(len, count);
}

// Takes a run that the caller has already found free. The bitmap and free count change before the
// FAT is written, because updatefats, reached through fatchain, copies the count into FSInfo.
int chainalloc(struct msdosfs_mount_data *pmp, uint32_t start, uint32_t count,
	       uint32_t fillwith, uint32_t *retcluster, uint32_t *got)
{
	for (uint32_t cl = start; cl < start + count; cl++)
		pmp->msm_inuse_map[cl / 32] |= 1u << (cl % 32);
	pmp->msm_free_clusters -= count;
	int error = fatchain(pmp, start, count, fillwith);
	if (error != 0)
		return error;
	*retcluster = start;
	if (got != nullptr)
		*got = count;
	pmp->msm_next_free = start + count;
	if (pmp->msm_next_free > pmp->msm_max_cluster)
		pmp->msm_next_free = CLUST_FIRST;
	return 0;
}

// Scans [from, to) for a run of count; remembers the longest shorter one.
static bool scan_runs(struct msdosfs_mount_data *pmp, uint32_t from, uint32_t to,
		      uint32_t count, uint32_t *found, uint32_t *longest, uint32_t *longest_at)
{
	for (uint32_t cn = from; cn < to;) {
		uint32_t map = pmp->msm_inuse_map[cn / 32];
		// Clusters below cn are treated as taken, so a word with nothing free from cn onwards
		// counts as full and is skipped whole: from 70 the scan goes to (70 | 31) + 1 = 96.
		map |= (1u << (cn % 32)) - 1;
		if (map == 0xffffffffu) {
			cn = (cn | 31) + 1;
			continue;
		}
		if (inuse(pmp, cn)) {
			cn++;
			continue;
		}
		// The run is measured beyond the scan's upper bound, so one that crosses the bound is
		// still seen at full length. cn is free here, so for a count above zero the result is at
		// least 1 and the scan moves on.
		uint32_t l = chainlength(pmp, cn, count);
		if (l >= count) {
			*found = cn;
			return true;
		}
		if (l > *longest) {
			*longest = l;
			*longest_at = cn;
		}
		cn += l;
	}
	return false;
}

// Allocates up to count clusters as one run and reports the number in got, so a caller wanting all
// of them must loop, as extendfile does. A full run at the hint comes first, then a full run
// anywhere, then a partial run at the hint, then the longest run seen. Asking for 8 with 3 free at
// the hint and 5 elsewhere gives the 3.
int clusteralloc(struct msdosfs_mount_data *pmp, uint32_t start, uint32_t count,
		 uint32_t fillwith, uint32_t *retcluster, uint32_t *got)
{
	uint32_t len = 0;
	// The hint may be one past the last cluster when a file ends at the end of the volume; it is
	// then ignored.
	if (start != 0 && start >= CLUST_FIRST && start <= pmp->msm_max_cluster) {
		len = chainlength(pmp, start, count);
		if (len >= count)
			return chainalloc(pmp, start, count, fillwith, retcluster, got);
	} else {
		start = 0;
	}
	uint32_t newst = (uint32_t)(random() % (pmp->msm_max_cluster + 1));
	uint32_t found = 0, longest = 0, longest_at = 0;
	uint32_t end = pmp->msm_max_cluster + 1;
	// The second scan covers the part below the random starting point, so together the two look at
	// the whole bitmap.
	if (scan_runs(pmp, newst, end, count, &found, &longest, &longest_at) ||
	    scan_runs(pmp, 0, newst, count, &found, &longest, &longest_at))
		return chainalloc(pmp, found, count, fillwith, retcluster, got);
	if (len > 0)
		return chainalloc(pmp, start, len, fillwith, retcluster, got);
	if (longest > 0)
		return chainalloc(pmp, longest_at, longest, fillwith, retcluster, got);
	return ENOSPC;
}

int clusterfree(struct msdosfs_mount_data *pmp, uint32_t cluster, uint32_t *oldcnp)
{
	if (cluster < CLUST_FIRST || cluster > pmp->msm_max_cluster)
		return EINVAL;
	// The count and bitmap change first because fatentry leads to updatefats, which stores the
	// count in FSInfo. Both are put back if the FAT entry cannot be changed.
	pmp->msm_free_clusters++;
	pmp->msm_inuse_map[cluster / 32] &= ~(1u << (cluster % 32));
	uint32_t oldcn;
	int error = fatentry(FAT_GET_AND_SET, pmp, cluster, &oldcn, CLUST_FREE);
	if (error != 0) {
		pmp->msm_free_clusters--;
		pmp->msm_inuse_map[cluster / 32] |= 1u << (cluster % 32);
		return error;
	}
	if (oldcnp != nullptr)
		*oldcnp = oldcn;
	return 0;
}

int freeclusterchain(struct msdosfs_mount_data *pmp, uint32_t cluster)
{
	struct buf *bp = nullptr;
	int64_t lbn = -1;
	// The walk ends at any value outside the data clusters. That includes a chain looping back on
	// itself, since a cluster already visited now reads as free.
	while (cluster >= CLUST_FIRST && cluster <= pmp->msm_max_cluster) {
		int64_t bn;
		uint32_t bsize, bo;
		fatblock(pmp, fat_offset(pmp, cluster), &bn, &bsize, &bo);
		if (bn != lbn) {
			if (bp != nullptr)
				updatefats(pmp, bp, lbn);
			int error = bread(pmp->msm_device_vnode, bn, (int)bsize, NOCRED, &bp);
			if (error != 0) {
				brelse(bp);
				return error;
			}
			lbn = bn;
		}
		if (bo + (FAT32(pmp) ? 4 : 2) > bsize)
			break;
		// A cluster already free is not counted twice.
		if (inuse(pmp, cluster)) {
			pmp->msm_free_clusters++;
			pmp->msm_inuse_map[cluster / 32] &= ~(1u << (cluster % 32));
		}
		// The link is read before the entry is cleared; in the other order the rest of the chain
		// would be lost.
		uint32_t next = fat_decode(pmp, (const u_char *)bp->b_data, bo, cluster);
		fat_encode(pmp, (u_char *)bp->b_data, bo, cluster, CLUST_FREE);
		cluster = next;
	}
	if (bp != nullptr)
		updatefats(pmp, bp, lbn);
	pmp->msm_fat_modified = 1;
	return 0;
}

int fillinusemap(struct msdosfs_mount_data *pmp)
{
	// The map starts with all bits set and only clusters whose FAT entry is zero are cleared.
	// Clusters 0 and 1 and the spare bits of the last word thus stay taken: a maximum of 1000
	// gives 32 words, with bits 1001 to 1023 set.
	uint32_t words = (pmp->msm_max_cluster + 32) / 32;
	for (uint32_t i = 0; i < words; i++)
		pmp->msm_inuse_map[i] = 0xffffffffu;
	pmp->msm_free_clusters = 0;
	struct buf *bp = nullptr;
	int64_t lbn = -1;
	for (uint32_t cn = CLUST_FIRST; cn <= pmp->msm_max_cluster; cn++) {
		int64_t bn;
		uint32_t bsize, bo;
		fatblock(pmp, fat_offset(pmp, cn), &bn, &bsize, &bo);
		if (bp == nullptr || bn != lbn) {
			if (bp != nullptr)
				brelse(bp);
			int error = bread(pmp->msm_device_vnode, bn, (int)bsize, NOCRED, &bp);
			if (error != 0) {
				brelse(bp);
				return error;
			}
			lbn = bn;
		}
		if (bo + (FAT32(pmp) ? 4 : 2) > bsize)
			break;
		if ((fat_decode(pmp, (const u_char *)bp->b_data, bo, cn) & pmp->msm_fat_mask) == 0) {
			pmp->msm_inuse_map[cn / 32] &= ~(1u << (cn % 32));
			pmp->msm_free_clusters++;
		}
	}
	if (bp != nullptr)
		brelse(bp);
	return 0;
}

static void write_fat_buf(struct msdosfs_mount_data *pmp, struct buf *bp)
{
	// Either call releases the buffer, so it must not be touched afterwards.
	if (pmp->msm_flags & MSDOSFS_WAIT_ON_FAT)
		(void)bwrite(bp);
	else
		bdwrite(bp);
}

void updatefats(struct msdosfs_mount_data *pmp, struct buf *bp, int64_t fatbn)
{
	if (pmp->msm_fsinfo_block != 0) {
		// The next-free hint stored in FSInfo should name a free cluster, so when it points at a
		// taken one the bitmap is searched from the start. With no free clusters at all the search
		// is skipped.
		if (pmp->msm_free_clusters != 0 && pmp->msm_next_free <= pmp->msm_max_cluster &&
		    inuse(pmp, pmp->msm_next_free)) {
			for (uint32_t cn = 0; cn <= pmp->msm_max_cluster; cn++)
				if (!inuse(pmp, cn)) {
					pmp->msm_next_free = cn;
					break;
				}
		}
		struct buf *bpn;
		int size = 1024 << (pmp->msm_blocks_per_sector >> 2);
		if (bread(pmp->msm_device_vnode, pmp->msm_fsinfo_block, size, NOCRED, &bpn) != 0) {
			brelse(bpn);
			// If FSInfo cannot be read, its block number is cleared and later calls skip it; the
			// FAT itself is still written.
			pmp->msm_fsinfo_block = 0;
		} else {
			putulong((u_char *)bpn->b_data + FSI_FREE_COUNT, pmp->msm_free_clusters);
			putulong((u_char *)bpn->b_data + FSI_NEXT_FREE, pmp->msm_next_free);
			write_fat_buf(pmp, bpn);
		}
	}
	if (pmp->msm_flags & MSDOSFS_FAT_MIRROR) {
		for (uint32_t i = 1; i < pmp->msm_fat_count; i++) {
			int64_t cbn = fatbn + (int64_t)i * pmp->msm_fat_blocks;
			// The copy is overwritten in full, so its buffer is obtained without reading the disk.
			// The main buffer is written last because that write gives it up.
			struct buf *bpn = getblk(pmp->msm_device_vnode, cbn, (int)bp->b_bcount, 0, 0, 0);
			memcpy(bpn->b_data, bp->b_data, (size_t)bp->b_bcount);
			write_fat_buf(pmp, bpn);
		}
	}
	write_fat_buf(pmp, bp);
}

// Clears the new clusters of a file or directory, handing the first
// buffer to the caller when asked.
static void clear_new_clusters(struct msdosfs_node *dep, uint32_t cn, uint32_t got,
			       uint32_t frcn, struct buf **bpp)
{
	struct msdosfs_mount_data *pmp = dep->msn_mount_data;
	for (uint32_t k = 0; k < got; k++, frcn++) {
		struct buf *bp;
		if (dep->msn_attributes & ATTR_DIRECTORY) {
			// Directory data is cached under the device's vnode by block number, file data under
			// the file's own vnode by file cluster. Clearing through the other vnode would leave a
			// stale buffer behind.
			bp = getblk(pmp->msm_device_vnode, cntobn(pmp, cn + k),
				    (int)pmp->msm_cluster_bytes, 0, 0, 0);
		} else {
			bp = getblk(DETOV(dep), frcn, (int)pmp->msm_cluster_bytes, 0, 0, 0);
			int64_t blkno;
			// The clusters are already linked into the chain, so a failed mapping means that the
			// node and the FAT disagree.
			if (pcbmap(dep, frcn, &blkno, nullptr, nullptr) != 0)
				panic("extendfile: pcbmap");
			bp->b_blkno = blkno;
		}
		vfs_bio_clrbuf(bp);
		bp->b_resid = 0;
		// The first buffer passes to the caller, who must then write or release it; the others are
		// queued for writing here.
		if (bpp != nullptr && *bpp == nullptr)
			*bpp = bp;
		else
			bdwrite(bp);
	}
}

// Adds count clusters to the end of a chain but leaves the file size alone, which the caller sets.
// It may fail after adding some of them, so the caller has to cut the chain back, as deextend
// does.
int extendfile(struct msdosfs_node *dep, uint32_t count, struct buf **bpp, uint32_t *ncp,
	       int flags)
{
	struct msdosfs_mount_data *pmp = dep->msn_mount_data;
	if (dep->msn_start_cluster == MSDOSFSROOT && (dep->msn_attributes & ATTR_DIRECTORY)) {
		printf("extendfile(): attempt to extend root directory\n");
		return ENOSPC;
	}
	fc_fileextends++;
	// Appending needs the last cluster. The walk is made for its side effect of filling the
	// FC_LASTFC slot, and E2BIG is its normal ending.
	if (dep->msn_fat_cache[FC_LASTFC].fc_frcn == FCE_EMPTY && dep->msn_start_cluster != 0) {
		fc_lfcempty++;
		uint32_t cn;
		// A file may have more than 65535 clusters: the walk goes to
		// the end of the chain, however long.
		int error = pcbmap(dep, MSDOSFS_CHAIN_END, nullptr, &cn, nullptr);
		if (error != E2BIG)
			return error;
	}
	if (bpp != nullptr)
		*bpp = nullptr;
	bool first = true;
	while (count > 0) {
		uint32_t cn = 0, got = 0;
		uint32_t frcn;
		int error;
		if (dep->msn_start_cluster == 0) {
			frcn = 0;
			error = clusteralloc(pmp, 0, count, CLUST_EOFE, &cn, &got);
		} else {
			frcn = dep->msn_fat_cache[FC_LASTFC].fc_frcn + 1;
			// The cluster right after the present last one is the hint, which keeps the file in
			// one piece when that space is free.
			error = clusteralloc(pmp, dep->msn_fat_cache[FC_LASTFC].fc_fsrcn + 1, count,
					     CLUST_EOFE, &cn, &got);
		}
		if (error != 0)
			return error;
		count -= got;
		if (first && ncp != nullptr)
			*ncp = cn;
		first = false;
		if (dep->msn_start_cluster == 0) {
			dep->msn_start_cluster = cn;
		} else {
			// The new run already ends in an end mark before the old last cluster is pointed at
			// it, so the chain is well formed at each step. If linking fails, the run belongs to
			// no file and is freed.
			error = fatentry(FAT_SET, pmp, dep->msn_fat_cache[FC_LASTFC].fc_fsrcn, nullptr,
					 cn);
			if (error != 0) {
				freeclusterchain(pmp, cn);
				return error;
			}
		}
		// With the last cluster cached as file cluster 4 at cluster 20, a run of 3 at 21 moves the
		// slot to file cluster 7 at cluster 23, ready for the next round.
		fc_set(dep, FC_LASTFC, frcn + got - 1, cn + got - 1);
		if (flags & DE_CLEAR)
			clear_new_clusters(dep, cn, got, frcn, bpp);
	}
	return 0;
}

} // extern "C"
