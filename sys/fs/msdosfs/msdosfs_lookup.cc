// msdosfs directories: name lookup over short and long names (with the
// free slots a new entry may take), writing and removing entries with
// their long-name slots, unique short names, the empty check, the rename
// path check and long-name detection.

#include "sys/types.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/lockmgr.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "fs/msdosfs/denode.h"
#include "fs/msdosfs/msdosfsmount.h"

extern "C" {

// Reads the directory piece holding file cluster frcn; E2BIG past the end.
static int dir_block(struct msdosfs_node *dp, uint32_t frcn, struct buf **bpp,
		     uint32_t *clusterp, int *sizep)
{
	struct msdosfs_mount_data *pmp = dp->msn_mount_data;
	int64_t bn;
	*bpp = nullptr;
	// pcbmap turns the directory's cluster index into a device block, a cluster number and a byte
	// count. Its E2BIG is passed through untouched, since the scan loops take it as the end of the
	// directory.
	int error = pcbmap(dp, frcn, &bn, clusterp, sizep);
	if (error != 0)
		return error;
	error = bread(pmp->msm_device_vnode, bn, *sizep, NOCRED, bpp);
	if (error != 0) {
		// A failed read gives its buffer up here and leaves *bpp null, so callers owe a brelse
		// only after a zero return.
		brelse(*bpp);
		*bpp = nullptr;
	}
	return error;
}

// The node place of an entry found at diroff in cluster `cluster`.
static void entry_place(struct msdosfs_mount_data *pmp, const u_char *ep, uint32_t cluster,
			uint32_t diroff, uint32_t *clp, uint32_t *offp)
{
	// A directory is keyed by its own first cluster with offset 0, so it gets the same key whether
	// it is reached by name, by "." or by "..". A plain file is keyed by where its entry lies: the
	// cluster holding the entry and the offset inside it, or in the fixed root the offset from the
	// start of the root.
	if (ep[DE_ATTR] & ATTR_DIRECTORY) {
		uint32_t scn = de_entry_cluster(pmp, ep);
		if (de_is_root_cluster(pmp, scn)) {
			*clp = MSDOSFSROOT;
			*offp = MSDOSFSROOT_OFS;
		} else {
			*clp = scn;
			*offp = 0;
		}
	} else if (cluster == MSDOSFSROOT) {
		*clp = MSDOSFSROOT;
		*offp = diroff;
	} else {
		*clp = cluster;
		*offp = diroff & pmp->msm_cluster_mask;
	}
}

// Tells whether a place found by lookup is the directory being searched. On FAT32 the root is
// compared by its real first cluster, so MSDOSFSROOT is translated before the test.
static bool same_place(struct msdosfs_mount_data *pmp, const struct msdosfs_node *dp,
		       uint32_t cl, uint32_t off)
{
	if (FAT32(pmp) && cl == MSDOSFSROOT)
		cl = pmp->msm_root_dir_block;
	return dp->msn_dir_cluster == cl && dp->msn_dir_offset == off;
}

// Finds a place for an entry with wincnt - 1 long-name slots: the last
// entry of the first free run long enough, or past the end.
struct slot_search {
	// Entries needed in a row: the long-name slots plus the short entry.
	int wanted;
	// Length of the current free run. Once it reaches wanted, both slot_free and slot_used leave
	// the search as it is, so the first fit is kept.
	int count;
	// Byte offset of the last free entry counted, which is where the short entry goes; the
	// long-name slots lie before it.
	uint32_t offset;
};

static void slot_free(struct slot_search *s, uint32_t diroff)
{
	if (s->count < s->wanted) {
		s->count++;
		s->offset = diroff;
	}
}

// A live entry breaks a run that is still too short; a run already long enough survives.
static void slot_used(struct slot_search *s)
{
	if (s->count < s->wanted)
		s->count = 0;
}

// Turns the search into the offset of the short entry. A run cut off by the end is completed past
// it: with wanted 3 and end 640, no free entry gives 640 + 2 * 32 = 704 (slots 640, 672, 704),
// while one free entry at 608 gives 608 + 64 = 672. The result may lie beyond the directory's
// size; createde then extends it.
static uint32_t slot_result(struct slot_search *s, uint32_t end)
{
	if (s->count == 0) {
		s->offset = end;
		s->count = 1;
	}
	if (s->count < s->wanted)
		s->offset += (uint32_t)(s->wanted - s->count) * DE_SIZE;
	return s->offset;
}

// Searches for room without looking at names and leaves the result in msn_found_offset and
// msn_found_count, where createde picks it up. A read error returns before either field is
// changed.
int msdosfs_findslot(struct msdosfs_node *dp, int wincnt)
{
	struct slot_search s = {wincnt, 0, 0};
	uint32_t diroff = 0;
	for (uint32_t frcn = 0;; frcn++) {
		struct buf *bp;
		uint32_t cluster;
		int blsize;
		int error = dir_block(dp, frcn, &bp, &cluster, &blsize);
		if (error == E2BIG)
			break;
		if (error != 0)
			return error;
		for (int blkoff = 0; blkoff < blsize; blkoff += DE_SIZE, diroff += DE_SIZE) {
			const u_char *ep = (const u_char *)bp->b_data + blkoff;
			if (ep[0] == SLOT_EMPTY || ep[0] == SLOT_DELETED) {
				slot_free(&s, diroff);
				// SLOT_EMPTY means that nothing after it is in use, so the scan can stop even with
				// a short run; slot_result adds the entries still wanted.
				if (ep[0] == SLOT_EMPTY || s.count >= wincnt) {
					brelse(bp);
					goto done;
				}
			} else {
				slot_used(&s);
			}
		}
		brelse(bp);
	}
done:
	dp->msn_found_offset = slot_result(&s, diroff);
	dp->msn_found_count = wincnt - 1;
	return 0;
}

// The number of entries a name needs, and whether its short form may
// match; EINVAL when it cannot be stored.
static int name_needs(const u_char *name, size_t len, struct msdosfs_mount_data *pmp,
		      u_char dosfilename[12], int *wincnt, bool *olddos)
{
	*wincnt = 1;
	*olddos = true;
	// The result picks the matching rule: 0 is a name that cannot be stored, 1 needs the short
	// entry alone, 2 also needs long-name slots but may still match by its short form, and 3 may
	// match by its long name only. A name filling two long slots gives wincnt 3.
	switch (unix2dosfn(name, dosfilename, len, 0, pmp)) {
	case 0:
		return EINVAL;
	case 1:
		break;
	case 2:
		*wincnt = winSlotCnt(name, len, pmp) + 1;
		break;
	case 3:
		*olddos = false;
		*wincnt = winSlotCnt(name, len, pmp) + 1;
		break;
	}
	// Short-name mounts neither write nor compare long names, so one entry is enough and the short
	// form decides.
	if (pmp->msm_flags & MSDOSFS_MNT_SHORTNAME) {
		*wincnt = 1;
		*olddos = true;
	} else if (*wincnt == 1 && !*olddos) {
		return EINVAL;  // too long for a long name, and no short one of its own
	}
	return 0;
}

// Scans the directory once, matching names and, for a create or rename of the last component,
// collecting free slots on the way. The outcome is left in msn_found_offset and msn_found_count,
// which createde and removede use later, so the directory must not change between the lookup and
// those calls.
int msdosfs_lookup(struct vop_cachedlookup_args *ap)
{
	struct vnode *vdp = ap->a_dvp;
	struct vnode **vpp = ap->a_vpp;
	struct componentname *cnp = ap->a_cnp;
	struct msdosfs_node *dp = VTODE(vdp);
	struct msdosfs_mount_data *pmp = dp->msn_mount_data;
	struct thread *td = cnp->cn_thread;
	u_long flags = cnp->cn_flags;
	u_long nameiop = cnp->cn_nameiop;
	const u_char *name = (const u_char *)cnp->cn_nameptr;
	size_t namelen = (size_t)cnp->cn_namelen;
	bool last = (flags & LASTCOMPONENT) != 0;
	uint32_t cl = 0, off = 0, diroff = 0;
	int wincnt = 1;
	bool olddos = true;
	u_char dosfilename[12];
	int error;

	*vpp = nullptr;
	// The root's "." and ".." both mean the root itself, so they are answered without a scan.
	if ((vdp->v_vflag & VV_ROOT) &&
	    ((namelen == 1 && name[0] == '.') || (flags & DOTDOTNAME))) {
		cl = MSDOSFSROOT;
		off = MSDOSFSROOT_OFS;
		goto foundroot;
	}
	if ((error = name_needs(name, namelen, pmp, dosfilename, &wincnt, &olddos)) != 0)
		return error;
	{
		size_t unlen = winLenFixup(name, namelen);
		// Starting with count equal to wanted switches the slot search off: slot_free and
		// slot_used then do nothing. Only an operation that may add an entry resets count to 0
		// below.
		struct slot_search s = {wincnt, wincnt, 0};
		if ((nameiop == NAMEI_CREATE || nameiop == NAMEI_RENAME) && last)
			s.count = 0;
		// -1 means that no usable long name is pending. Otherwise it is the checksum carried by
		// the long-name slots read so far, which has to match the short entry that follows them.
		int chksum = -1;
		mbnambuf_init();
		for (uint32_t frcn = 0;; frcn++) {
			struct buf *bp;
			uint32_t cluster;
			int blsize;
			error = dir_block(dp, frcn, &bp, &cluster, &blsize);
			if (error == E2BIG)
				break;
			if (error != 0)
				return error;
			for (int blkoff = 0; blkoff < blsize; blkoff += DE_SIZE, diroff += DE_SIZE) {
				const u_char *ep = (const u_char *)bp->b_data + blkoff;
				if (ep[0] == SLOT_EMPTY || ep[0] == SLOT_DELETED) {
					// A free entry breaks the chain between long-name slots and their short entry,
					// so the pieces gathered so far are dropped.
					chksum = -1;
					mbnambuf_init();
					slot_free(&s, diroff);
					if (ep[0] == SLOT_EMPTY) {
						brelse(bp);
						goto notfound;
					}
					continue;
				}
				slot_used(&s);
				// This test must come before the volume-label test, because the long-name
				// attribute value includes the volume bit.
				if (ep[DE_ATTR] == ATTR_WIN95) {
					if (!(pmp->msm_flags & MSDOSFS_MNT_SHORTNAME))
						chksum = win2unixfn(ep, chksum, pmp);
					continue;
				}
				if (ep[DE_ATTR] & ATTR_VOLUME) {
					chksum = -1;
					mbnambuf_init();
					continue;
				}
				// A long name counts only if its checksum equals that of this short entry; slots
				// left behind by another entry fail here. The short form is the second chance,
				// when olddos allows it.
				int c = chksum >= 0 ? winChkName(name, unlen, chksum, pmp) : -1;
				if (chksum < 0)
					mbnambuf_init();
				// A pending long name belongs to one short entry, so it is spent whether or not it
				// matched.
				chksum = -1;
				if (!((c >= 0 && c == winChksum(ep)) ||
				      (olddos && memcmp(dosfilename, ep, 11) == 0)))
					continue;
				// Found.
				entry_place(pmp, ep, cluster, diroff, &cl, &off);
				brelse(bp);
				// This is the offset of the short entry, from which removede works backwards
				// through the long-name slots.
				dp->msn_found_offset = diroff;
				dp->msn_found_count = nameiop == NAMEI_RENAME ? wincnt - 1 : 0;
				goto found;
			}
			brelse(bp);
		}
	notfound:
		// A directory whose msn_refcount is zero has been removed, so it takes no new entry and
		// the name is reported as missing.
		if ((nameiop == NAMEI_CREATE || nameiop == NAMEI_RENAME) && last &&
		    dp->msn_refcount != 0) {
			if (pmp->msm_flags & MSDOSFS_READ_ONLY)
				return EROFS;
			error = VOP_ACCESS(vdp, VWRITE, cnp->cn_cred, td);
			if (error != 0)
				return error;
			// EJUSTRETURN tells the caller that the name is absent but may be created. The slot is
			// recorded for createde, and KEEPNAME keeps the path buffer because createde still
			// reads the name from cnp.
			dp->msn_found_offset = slot_result(&s, diroff);
			dp->msn_found_count = wincnt - 1;
			cnp->cn_flags |= KEEPNAME;
			return EJUSTRETURN;
		}
		return ENOENT;
	}

foundroot:
	dp->msn_found_offset = diroff;
	dp->msn_found_count = 0;
found: {
	struct msdosfs_node *tdp;
	bool self = same_place(pmp, dp, cl, off);
	if (nameiop == NAMEI_DELETE && last) {
		// The root has no entry in a parent directory that could be removed.
		if (off == MSDOSFSROOT_OFS)
			return EROFS;
		if ((error = VOP_ACCESS(vdp, VWRITE, cnp->cn_cred, td)) != 0)
			return error;
		// For "." the vnode is already held and locked by the caller, so it needs just another
		// reference; going through deget would ask for the same node again.
		if (self) {
			vref(vdp);
			*vpp = vdp;
			return 0;
		}
		if ((error = deget(pmp, cl, off, &tdp)) != 0)
			return error;
		*vpp = DETOV(tdp);
		return 0;
	}
	if (nameiop == NAMEI_RENAME && last) {
		if (off == MSDOSFSROOT_OFS)
			return EROFS;
		if ((error = VOP_ACCESS(vdp, VWRITE, cnp->cn_cred, td)) != 0)
			return error;
		// Renaming "." is refused.
		if (self)
			return EISDIR;
		if ((error = deget(pmp, cl, off, &tdp)) != 0)
			return error;
		*vpp = DETOV(tdp);
		cnp->cn_flags |= KEEPNAME;
		return 0;
	}
	if (self) {
		vref(vdp);
		*vpp = vdp;
	} else if (flags & DOTDOTNAME) {
		// Going up, the child is unlocked before the parent is locked, since other threads lock
		// parent first and then child; holding both the wrong way round could deadlock. The child
		// is locked again even when deget fails, because the caller expects it locked.
		VOP_UNLOCK(vdp, 0, td);
		error = deget(pmp, cl, off, &tdp);
		vn_lock(vdp, LK_EXCLUSIVE | LK_RETRY, td);
		if (error != 0)
			return error;
		*vpp = DETOV(tdp);
	} else {
		if ((error = deget(pmp, cl, off, &tdp)) != 0)
			return error;
		*vpp = DETOV(tdp);
	}
	// Delete and rename have returned earlier, so names about to change do not enter the cache
	// here.
	if (flags & CACHEENTRY)
		cache_enter(vdp, *vpp, cnp);
	return 0;
}
}

// Writes the short entry of the template at ep.
static void fill_entry(struct msdosfs_mount_data *pmp, const struct msdosfs_node *dep, u_char *ep)
{
	memcpy(ep + DE_NAME, dep->msn_name, 11);
	ep[DE_ATTR] = dep->msn_attributes;
	ep[DE_LCASE] = dep->msn_lower_case;
	ep[DE_CHUNDREDTH] = dep->msn_create_hundredths;
	putushort(ep + DE_CTIME, dep->msn_create_time);
	putushort(ep + DE_CDATE, dep->msn_create_date);
	putushort(ep + DE_ADATE, dep->msn_access_date);
	putushort(ep + DE_MTIME, dep->msn_mod_time);
	putushort(ep + DE_MDATE, dep->msn_mod_date);
	de_set_entry_cluster(pmp, ep, dep->msn_start_cluster);
	// FAT keeps a size of 0 in directory entries; a directory's length follows from its cluster
	// chain.
	putulong(ep + DE_FILESIZE, (dep->msn_attributes & ATTR_DIRECTORY) ? 0 : dep->msn_file_size);
}

// Reads the directory block holding byte diroffset.
static int dir_block_at(struct msdosfs_node *ddep, uint32_t diroffset, struct buf **bpp,
			uint32_t *clusterp)
{
	struct msdosfs_mount_data *pmp = ddep->msn_mount_data;
	int blsize;
	int error = dir_block(ddep, diroffset >> pmp->msm_cluster_shift, bpp, clusterp, &blsize);
	// Callers pass offsets they expect to exist, so running off the end is an I/O error here and
	// not the normal end of a scan.
	if (error == E2BIG)
		error = EIO;
	// A block can be shorter than a cluster, as at the end of a fixed root area, so the offset
	// within it is checked too.
	if (error == 0 && (int)(diroffset & pmp->msm_cluster_mask) >= blsize) {
		brelse(*bpp);
		*bpp = nullptr;
		error = EIO;
	}
	return error;
}

// Writes the entry at the place left by msdosfs_lookup or msdosfs_findslot, short entry first and
// then its long-name slots towards lower offsets. With depp set, it also returns the node of the
// new entry.
int createde(struct msdosfs_node *dep, struct msdosfs_node *ddep, struct msdosfs_node **depp,
	     struct componentname *cnp)
{
	struct msdosfs_mount_data *pmp = ddep->msn_mount_data;
	uint32_t diroffset = ddep->msn_found_offset;
	int error;

	if (diroffset >= ddep->msn_file_size) {
		// Clusters needed to reach the end of the new entry, rounded up. With 4096-byte clusters,
		// size 4096 and diroffset 4160: (64 + 4096 + 31) >> 12 = 1.
		uint32_t dirclust = (diroffset - ddep->msn_file_size + pmp->msm_cluster_bytes +
				     DE_SIZE - 1) >> pmp->msm_cluster_shift;
		// DE_CLEAR asks for zeroed clusters, so the unused rest reads as SLOT_EMPTY. The size is
		// raised only after success, which lets the failure path cut back to the old size.
		error = extendfile(ddep, dirclust, nullptr, nullptr, DE_CLEAR);
		if (error != 0) {
			(void)detrunc(ddep, ddep->msn_file_size, 0, NOCRED, curthread);
			return error;
		}
		ddep->msn_file_size += dirclust << pmp->msm_cluster_shift;
	}
	struct buf *bp;
	uint32_t cluster;
	if ((error = dir_block_at(ddep, diroffset, &bp, &cluster)) != 0)
		return error;
	u_char *ndep = (u_char *)bp->b_data + (diroffset & pmp->msm_cluster_mask);
	fill_entry(pmp, dep, ndep);
	// Kept because the loop below overwrites cluster when the slots reach into the block before,
	// while the node key needs the short entry's own cluster.
	uint32_t entry_cluster = cluster;

	if (ddep->msn_found_count > 0) {
		// The checksum of the short name goes into each long-name slot and ties it to this entry;
		// lookup compares it.
		uint8_t chksum = winChksum(dep->msn_name);
		const u_char *un = (const u_char *)cnp->cn_nameptr;
		size_t unlen = (size_t)cnp->cn_namelen;
		uint32_t off = diroffset;
		for (int cnt = 1; cnt <= ddep->msn_found_count; cnt++) {
			if ((off & pmp->msm_cluster_mask) == 0) {
				// The slot goes into the block before.
				error = bwrite(bp);
				if (error != 0)
					return error;
				if ((error = dir_block_at(ddep, off - DE_SIZE, &bp, &cluster)) != 0)
					return error;
				// Points one entry past the block's end, so the decrement below lands on its last
				// entry. At off 4096 with 4096-byte clusters: 4064 + 32 = 4096, then back to 4064.
				ndep = (u_char *)bp->b_data + ((off - DE_SIZE) & pmp->msm_cluster_mask) +
				       DE_SIZE;
			}
			ndep -= DE_SIZE;
			off -= DE_SIZE;
			// A false return means that the name is used up and this was its last slot.
			if (!unix2winfn(un, unlen, ndep, cnt, chksum, pmp))
				break;
		}
	}
	if ((error = bwrite(bp)) != 0)
		return error;
	if (depp == nullptr)
		return 0;
	uint32_t cl, o;
	// The key must follow the same rules as entry_place, or one file could end up with two nodes.
	if (dep->msn_attributes & ATTR_DIRECTORY) {
		cl = dep->msn_start_cluster;
		o = 0;
		if (de_is_root_cluster(pmp, cl)) {
			cl = MSDOSFSROOT;
			o = MSDOSFSROOT_OFS;
		}
	} else if (entry_cluster == MSDOSFSROOT) {
		cl = MSDOSFSROOT;
		o = diroffset;
	} else {
		cl = entry_cluster;
		o = diroffset & pmp->msm_cluster_mask;
	}
	return deget(pmp, cl, o, depp);
}

// Marks the short entry deleted, then walks back over the long-name slots before it. With
// 4096-byte clusters, an entry at 4096 and slots at 4064 and 4032, the first pass marks 4096 and
// writes that block; the second marks 4064 and 4032 in the block before.
int removede(struct msdosfs_node *pdep, struct msdosfs_node *dep)
{
	struct msdosfs_mount_data *pmp = pdep->msn_mount_data;
	uint32_t offset = pdep->msn_found_offset;
	dep->msn_refcount--;
	bool first = true;
	for (;;) {
		struct buf *bp;
		uint32_t cluster;
		int error = dir_block_at(pdep, offset, &bp, &cluster);
		if (error != 0)
			return error;
		u_char *ep = (u_char *)bp->b_data + (offset & pmp->msm_cluster_mask);
		bool more = true;
		for (;;) {
			// The first entry is the short one and is marked whatever its attribute; before it,
			// the first entry that is not a long-name slot ends the walk.
			if (!first && ep[DE_ATTR] != ATTR_WIN95) {
				more = false;
				break;
			}
			ep[0] = SLOT_DELETED;
			if (first && (pmp->msm_flags & MSDOSFS_MNT_NOWIN95)) {
				more = false;
				break;
			}
			first = false;
			if (offset == 0) {
				more = false;
				break;
			}
			// The entry before this one lies in another block, so this block is written and the
			// outer loop steps back.
			if ((offset & pmp->msm_cluster_mask) == 0)
				break;
			offset -= DE_SIZE;
			ep -= DE_SIZE;
		}
		if ((error = bwrite(bp)) != 0)
			return error;
		if (!more)
			return 0;
		offset -= DE_SIZE;
	}
}

// Tries generation numbers from 1 upwards until the short name in cp matches no live entry,
// rescanning the directory for each. Failure at the first number means an unusable name (EINVAL);
// failure later means the numbers ran out (EEXIST).
int uniqdosname(struct msdosfs_node *dep, struct componentname *cnp, u_char *cp)
{
	struct msdosfs_mount_data *pmp = dep->msn_mount_data;
	const u_char *un = (const u_char *)cnp->cn_nameptr;
	size_t unlen = (size_t)cnp->cn_namelen;
	if (pmp->msm_flags & MSDOSFS_MNT_SHORTNAME)
		return unix2dosfn(un, cp, unlen, 0, pmp) ? 0 : EINVAL;
	for (u_int gen = 1;; gen++) {
		if (!unix2dosfn(un, cp, unlen, gen, pmp))
			return gen == 1 ? EINVAL : EEXIST;
		bool taken = false;
		for (uint32_t frcn = 0; !taken; frcn++) {
			struct buf *bp;
			uint32_t cluster;
			int blsize;
			int error = dir_block(dep, frcn, &bp, &cluster, &blsize);
			if (error == E2BIG)
				break;
			if (error != 0)
				return error;
			bool end = false;
			for (int off = 0; off < blsize; off += DE_SIZE) {
				const u_char *ep = (const u_char *)bp->b_data + off;
				if (ep[0] == SLOT_EMPTY) {
					end = true;
					break;
				}
				// The volume bit is also set in long-name slots, so this skips them along with
				// labels; their bytes are not a short name.
				if (ep[0] == SLOT_DELETED || (ep[DE_ATTR] & ATTR_VOLUME))
					continue;
				if (memcmp(ep, cp, 11) == 0) {
					taken = true;
					break;
				}
			}
			brelse(bp);
			if (end)
				break;
		}
		if (!taken)
			return 0;
	}
}

// Returns 1 when nothing but "." and ".." is live. A read error returns 0, so a directory that
// cannot be read is not taken for an empty one.
int dosdirempty(struct msdosfs_node *dep)
{
	for (uint32_t frcn = 0;; frcn++) {
		struct buf *bp;
		uint32_t cluster;
		int blsize;
		int error = dir_block(dep, frcn, &bp, &cluster, &blsize);
		if (error == E2BIG)
			return 1;
		if (error != 0)
			return 0;
		for (int off = 0; off < blsize; off += DE_SIZE) {
			const u_char *ep = (const u_char *)bp->b_data + off;
			if (ep[0] == SLOT_EMPTY) {
				brelse(bp);
				return 1;
			}
			if (ep[0] == SLOT_DELETED || (ep[DE_ATTR] & ATTR_VOLUME))
				continue;
			if (memcmp(ep, ".          ", 11) != 0 && memcmp(ep, "..         ", 11) != 0) {
				brelse(bp);
				return 0;
			}
		}
		brelse(bp);
	}
}

// Climbs from target to the root through the ".." entries and fails with EINVAL if source is met,
// since moving a directory below itself would cut it off from the tree. The caller's hold on
// target is used up on success and on failure alike.
int doscheckpath(struct msdosfs_node *source, struct msdosfs_node *target)
{
	struct msdosfs_mount_data *pmp = source->msn_mount_data;
	struct msdosfs_node *dep = target;
	int error = 0;
	if (!(source->msn_attributes & ATTR_DIRECTORY) || !(target->msn_attributes & ATTR_DIRECTORY)) {
		error = ENOTDIR;
		goto out;
	}
	if (source->msn_start_cluster == target->msn_start_cluster) {
		error = EEXIST;
		goto out;
	}
	if (de_is_root_cluster(pmp, target->msn_start_cluster))
		goto out;
	// A damaged volume's ".." entries may form a cycle: a cluster met
	// again (Brent's marker, moved at every power of two) or a walk longer
	// than the volume has clusters ends the climb.
	{
	uint32_t mark = target->msn_start_cluster, power = 1, lam = 0;
	for (uint32_t depth = 0;; depth++) {
		if (depth > pmp->msm_max_cluster) {
			error = EINVAL;
			break;
		}
		if (!(dep->msn_attributes & ATTR_DIRECTORY)) {
			error = ENOTDIR;
			break;
		}
		uint32_t scn = dep->msn_start_cluster;
		struct buf *bp;
		error = bread(pmp->msm_device_vnode, cntobn(pmp, scn), (int)pmp->msm_cluster_bytes,
			      NOCRED, &bp);
		if (error != 0) {
			brelse(bp);
			break;
		}
		// ".." is the second entry of a directory's first cluster, hence one DE_SIZE in.
		const u_char *ep = (const u_char *)bp->b_data + DE_SIZE;
		if (!(ep[DE_ATTR] & ATTR_DIRECTORY) || memcmp(ep, "..         ", 11) != 0) {
			brelse(bp);
			error = ENOTDIR;
			break;
		}
		scn = de_entry_cluster(pmp, ep);
		brelse(bp);
		if (scn == source->msn_start_cluster) {
			error = EINVAL;
			break;
		}
		if (de_is_root_cluster(pmp, scn))
			break;
		if (scn < CLUST_FIRST || scn > pmp->msm_max_cluster || scn == mark) {
			error = EINVAL;
			break;
		}
		// The marker moves after steps 1, 3, 7 and so on, so a cycle of any length eventually fits
		// between two moves and runs into it.
		if (++lam == power) {
			mark = scn;
			power <<= 1;
			lam = 0;
		}
		// The child is released before the parent is locked. Clearing dep keeps the exit path from
		// releasing it a second time if deget fails.
		vput(DETOV(dep));
		dep = nullptr;
		error = deget(pmp, scn, 0, &dep);
		if (error != 0)
			break;
	}
	}
out:
	if (error == ENOTDIR)
		printf("doscheckpath(): .. not a directory?\n");
	if (dep != nullptr)
		vput(DETOV(dep));
	return error;
}

// Guesses whether a volume uses long names: 1 when a long-name slot is found or no entry is live,
// 0 when there are just short entries. A read error returns the guess reached so far.
int findwin95(struct msdosfs_node *dep)
{
	int win95 = 1;
	for (uint32_t frcn = 0;; frcn++) {
		struct buf *bp;
		uint32_t cluster;
		int blsize;
		if (dir_block(dep, frcn, &bp, &cluster, &blsize) != 0)
			return win95;
		for (int off = 0; off < blsize; off += DE_SIZE) {
			const u_char *ep = (const u_char *)bp->b_data + off;
			if (ep[DE_ATTR] == ATTR_WIN95 && ep[0] != SLOT_DELETED) {
				brelse(bp);
				return 1;
			}
			if (ep[0] == SLOT_EMPTY) {
				brelse(bp);
				return win95;
			}
			if (ep[0] != SLOT_DELETED)
				win95 = 0;
		}
		brelse(bp);
	}
}

} // extern "C"
