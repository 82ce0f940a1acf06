// msdosfs nodes: a directory entry's place names the node, found again in
// the vnode hash; reading a node's entry, writing changed entry fields
// back, truncation and extension, deactivation and reclaim.

#include "sys/types.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/lockmgr.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "vm/vnode_pager.h"
#include "fs/msdosfs/denode.h"
#include "fs/msdosfs/msdosfsmount.h"

// Builds in-memory nodes for directory entries and carries their fields between memory and disk.
// deget looks a node up in the vnode hash or creates one, filling it through readep and sizing a
// directory by walking its chain with pcbmap. Later changes gather as flags in the node, which
// msdosfs_times turns into dates and deupdat copies into the entry's block. detrunc and deextend
// alter the size and the cluster chain and store the entry through deupdat. A first name byte of
// SLOT_DELETED marks a node for disposal: msdosfs_inactive recycles it, and msdosfs_reclaim
// unhashes and frees it.
MALLOC_DEFINE(M_MSDOSFSNODE, "MSDOSFS node", "msdosfs vnode private part");

extern "C" {

// Weak symbols have a null address when nothing defines them, so the code below tests these two
// functions before calling them.
void vnode_destroy_vobject(struct vnode *vp) __attribute__((weak));
void vnode_pager_setsize(struct vnode *vp, int64_t nsize) __attribute__((weak));
__attribute__((weak)) int prtactive;

// Cluster x cluster bytes + offset names an entry of a cluster chain. An
// entry of the FAT12/16 root area (cluster 0) may lie further in than a
// cluster, so that sum would meet a directory's own key (its start
// cluster, offset 0) and the hash would hand back the other node; those
// entries take keys past every cluster's instead.
static inline uint64_t de_key(const struct msdosfs_mount_data *pmp, uint32_t cn, uint32_t off)
{
	// With 4096-byte clusters and a highest cluster of 1000, the root entry at offset 8192 would
	// share key 8192 with cluster 2, offset 0. It gets 1001 * 4096 + 8192 = 4108288 instead, past
	// the last cluster key, 4100095.
	if (cn == MSDOSFSROOT && off != MSDOSFSROOT_OFS)
		return ((uint64_t)pmp->msm_max_cluster + 1) * pmp->msm_cluster_bytes + off;
	return (uint64_t)cn * pmp->msm_cluster_bytes + off;
}

// Clusters a size takes, counted past 32 bits: sizes reach 4 GiB - 1.
static inline uint32_t de_clusters(const struct msdosfs_mount_data *pmp, uint32_t size)
{
	// With 4096-byte clusters, size 0 gives 0, 4096 gives 1 and 4097 gives 2.
	return (uint32_t)(((uint64_t)size + pmp->msm_cluster_mask) >> pmp->msm_cluster_shift);
}

int de_vncmpf(struct vnode *vp, void *arg)
{
	// Zero means a match, as the vnode hash expects. The hash value is the key cut to 32 bits, so
	// two nodes may share it; comparing the full 64-bit key tells them apart.
	return VTODE(vp)->msn_inode_key != *(uint64_t *)arg;
}

// Root nodes have no entry: fixed attributes.
static void de_fill_root(struct msdosfs_mount_data *pmp, struct msdosfs_node *ldep)
{
	struct vnode *nvp = DETOV(ldep);
	nvp->v_vflag |= VV_ROOT;
	ldep->msn_attributes = ATTR_DIRECTORY;
	ldep->msn_lower_case = 0;
	// The FAT32 root is an ordinary cluster chain, so its size stays zero here and deget works it
	// out. The FAT12/16 root is a fixed area whose size follows from its count of 512-byte blocks.
	if (FAT32(pmp)) {
		ldep->msn_start_cluster = pmp->msm_root_dir_block;
	} else {
		ldep->msn_start_cluster = MSDOSFSROOT;
		ldep->msn_file_size = pmp->msm_root_dir_blocks * 512;
	}
	ldep->msn_create_hundredths = 0;
	ldep->msn_create_time = 0;
	// A DOS date keeps the day in bits 0-4, the month in bits 5-8 and the years since 1980 above
	// them, so 0x21 is 1 January 1980.
	ldep->msn_create_date = 0x21;
	ldep->msn_access_date = 0x21;
	ldep->msn_mod_time = 0;
	ldep->msn_mod_date = 0x21;
}

static void de_fill_entry(struct msdosfs_mount_data *pmp, struct msdosfs_node *ldep,
			  const u_char *ep)
{
	memcpy(ldep->msn_name, ep + DE_NAME, 11);
	ldep->msn_attributes = ep[DE_ATTR];
	ldep->msn_lower_case = ep[DE_LCASE];
	ldep->msn_create_hundredths = ep[DE_CHUNDREDTH];
	ldep->msn_create_time = getushort(ep + DE_CTIME);
	ldep->msn_create_date = getushort(ep + DE_CDATE);
	ldep->msn_access_date = getushort(ep + DE_ADATE);
	ldep->msn_mod_time = getushort(ep + DE_MTIME);
	ldep->msn_mod_date = getushort(ep + DE_MDATE);
	ldep->msn_start_cluster = de_entry_cluster(pmp, ep);
	// For a directory with a start cluster of its own, deget replaces this value with a size taken
	// from the chain.
	ldep->msn_file_size = getulong(ep + DE_FILESIZE);
}

// Reads the block holding the entry at (dirclust, diroffset); epp gets
// the entry within it.
int readep(struct msdosfs_mount_data *pmp, uint32_t dirclust, uint32_t diroffset,
	   struct buf **bpp, u_char **epp)
{
	int64_t bn;
	uint32_t blsize = pmp->msm_cluster_bytes;
	if (dirclust == MSDOSFSROOT) {
		// The root area is read in cluster-sized pieces, the last of which may be short. A root of
		// 32 blocks is 16384 bytes, so with 32768-byte clusters the single piece is cut to 16384
		// bytes and the read does not run into the data area.
		uint32_t piece = diroffset & ~pmp->msm_cluster_mask;
		uint32_t rootbytes = pmp->msm_root_dir_blocks * 512;
		if (piece >= rootbytes) {
			*bpp = nullptr;
			return EINVAL;
		}
		bn = pmp->msm_root_dir_block + (piece >> 9);
		if (rootbytes - piece < blsize)
			blsize = rootbytes - piece;
	} else {
		if (dirclust < CLUST_FIRST || dirclust > pmp->msm_max_cluster) {
			*bpp = nullptr;
			return EIO;
		}
		bn = cntobn(pmp, dirclust);
	}
	int error = bread(pmp->msm_device_vnode, bn, (int)blsize, NOCRED, bpp);
	if (error != 0) {
		brelse(*bpp);
		*bpp = nullptr;
		return error;
	}
	// On success the caller owns the buffer and must release or write it; the entry pointer is
	// good only until then. On failure the buffer pointer is null and there is nothing to release.
	if (epp != nullptr)
		*epp = (u_char *)(*bpp)->b_data + (diroffset & pmp->msm_cluster_mask);
	return 0;
}

int readde(struct msdosfs_node *dep, struct buf **bpp, u_char **epp)
{
	return readep(dep->msn_mount_data, dep->msn_dir_cluster, dep->msn_dir_offset, bpp, epp);
}

int deget(struct msdosfs_mount_data *pmp, uint32_t dirclust, uint32_t diroffset,
	  struct msdosfs_node **depp)
{
	struct mount *mntp = pmp->msm_mount;
	struct thread *td = curthread;
	// On FAT32, cluster 0 is another name for the root. Mapping it to the real start cluster first
	// gives both names one key, and so one node.
	if (FAT32(pmp) && dirclust == MSDOSFSROOT)
		dirclust = pmp->msm_root_dir_block;
	uint64_t inode = de_key(pmp, dirclust, diroffset);
	struct vnode *nvp, *xvp;
	int error = vfs_hash_get(mntp, (u_int)inode, LK_EXCLUSIVE, td, &xvp, de_vncmpf, &inode);
	if (error != 0) {
		*depp = nullptr;
		return error;
	}
	if (xvp != nullptr) {
		*depp = VTODE(xvp);
		return 0;
	}
	// This allocation may sleep, and another thread may build the same node meanwhile;
	// vfs_hash_insert below settles which one is used.
	auto *ldep = (struct msdosfs_node *)malloc(sizeof(struct msdosfs_node), M_MSDOSFSNODE, M_WAITOK | M_ZERO);
	error = getnewvnode("msdosfs", mntp, pmp->msm_vnodeops, &nvp);
	if (error != 0) {
		*depp = nullptr;
		free(ldep, M_MSDOSFSNODE);
		return error;
	}
	nvp->v_data = ldep;
	ldep->msn_vnode = nvp;
	ldep->msn_flags = 0;
	ldep->msn_dir_cluster = dirclust;
	ldep->msn_dir_offset = diroffset;
	// The key and v_data have to be in place before the insert, because de_vncmpf reads the key
	// through the vnode as soon as the hash can find it.
	ldep->msn_inode_key = inode;
	// Zeroed slots would not do as empty ones, since 0 is a valid file cluster number.
	for (int i = 0; i < FC_SIZE; i++)
		ldep->msn_fat_cache[i].fc_frcn = FCE_EMPTY;
	error = vfs_hash_insert(nvp, (u_int)inode, LK_EXCLUSIVE, td, &xvp, de_vncmpf, &inode);
	if (error != 0) {
		*depp = nullptr;
		return error;
	}
	// Another thread inserted this key first, so its node is the one handed out.
	if (xvp != nullptr) {
		*depp = VTODE(xvp);
		return 0;
	}
	ldep->msn_mount_data = pmp;
	ldep->msn_refcount = 1;

	if ((dirclust == MSDOSFSROOT || (FAT32(pmp) && dirclust == pmp->msm_root_dir_block)) &&
	    diroffset == MSDOSFSROOT_OFS) {
		de_fill_root(pmp, ldep);
	} else {
		struct buf *bp;
		u_char *direntptr;
		error = readep(pmp, dirclust, diroffset, &bp, &direntptr);
		if (error != 0) {
			// With this mark, msdosfs_inactive recycles the half-filled node at once instead of
			// leaving it in the hash for a later lookup to find.
			ldep->msn_name[0] = SLOT_DELETED;
			vput(nvp);
			*depp = nullptr;
			return error;
		}
		de_fill_entry(pmp, ldep, direntptr);
		brelse(bp);
	}

	if (ldep->msn_attributes & ATTR_DIRECTORY) {
		if (diroffset == 0 && ldep->msn_start_cluster != dirclust &&
		    !(nvp->v_vflag & VV_ROOT)) {
			printf("deget(): . entry at clust %ld != %ld\n", (long)dirclust,
			       (long)ldep->msn_start_cluster);
			ldep->msn_start_cluster = dirclust;
		}
		nvp->v_type = VDIR;
		// A directory's entry holds no size. Asking pcbmap for a cluster far past the end makes it
		// fail with E2BIG and report the chain's length, so E2BIG is the expected result: 3
		// clusters of 4096 bytes give 12288. The FAT12/16 root has no chain and keeps the size set
		// by de_fill_root.
		if (ldep->msn_start_cluster != MSDOSFSROOT) {
			uint32_t size;
			error = pcbmap(ldep, MSDOSFS_EOF_WALK, nullptr, &size, nullptr);
			if (error == E2BIG) {
				ldep->msn_file_size = size << pmp->msm_cluster_shift;
				error = 0;
			} else if (error == 0) {
				// A chain of 65536 clusters or more: its size stays unknown.
				ldep->msn_file_size = MSDOSFS_EOF_WALK << pmp->msm_cluster_shift;
			} else {
				printf("deget(): pcbmap returned %d\n", error);
				ldep->msn_name[0] = SLOT_DELETED;
				vput(nvp);
				*depp = nullptr;
				return error;
			}
		}
	} else {
		nvp->v_type = VREG;
	}
	ldep->msn_mod_revision = init_va_filerev();
	*depp = ldep;
	return 0;
}

// Moves a node to the hash place of its new entry position. The caller stores the new directory
// cluster and offset in the node first, as the key is computed from them.
void reinsert(struct msdosfs_node *dep)
{
	struct msdosfs_mount_data *pmp = dep->msn_mount_data;
	dep->msn_inode_key = de_key(pmp, dep->msn_dir_cluster, dep->msn_dir_offset);
	vfs_hash_rehash(DETOV(dep), (u_int)dep->msn_inode_key);
}

// Turns the pending time flags into DOS dates in the node, with one clock reading for all of them.
// Nothing is written here; MSN_MODIFIED tells deupdat that the entry needs writing.
void msdosfs_times(struct msdosfs_node *dep)
{
	struct msdosfs_mount_data *pmp = dep->msn_mount_data;
	if (!(dep->msn_flags & (MSN_UPDATE | MSN_CREATE | MSN_ACCESS)))
		return;
	struct timespec ts;
	getnanotime(&ts);
	if (dep->msn_flags & MSN_UPDATE) {
		unix2dostime(&ts, &dep->msn_mod_date, &dep->msn_mod_time, nullptr);
		dep->msn_attributes |= ATTR_ARCHIVE;
		dep->msn_flags |= MSN_MODIFIED;
	}
	if (!(pmp->msm_flags & MSDOSFS_MNT_NOWIN95)) {
		if (dep->msn_flags & MSN_ACCESS) {
			uint16_t adate;
			unix2dostime(&ts, &adate, nullptr, nullptr);
			// The access date counts whole days, so further reads on the same day do not make the
			// entry dirty again.
			if (adate != dep->msn_access_date) {
				dep->msn_access_date = adate;
				dep->msn_flags |= MSN_MODIFIED;
			}
		}
		if (dep->msn_flags & MSN_CREATE) {
			unix2dostime(&ts, &dep->msn_create_date, &dep->msn_create_time,
				     &dep->msn_create_hundredths);
			dep->msn_flags |= MSN_MODIFIED;
		}
	}
	// The flags are dropped even where the mount keeps no access or creation dates; otherwise they
	// would stay pending for good.
	dep->msn_flags &= ~(MSN_UPDATE | MSN_CREATE | MSN_ACCESS);
}

int deupdat(struct msdosfs_node *dep, int waitfor)
{
	struct msdosfs_mount_data *pmp = dep->msn_mount_data;
	if (pmp->msm_flags & MSDOSFS_READ_ONLY)
		return 0;
	msdosfs_times(dep);
	if (!(dep->msn_flags & MSN_MODIFIED))
		return 0;
	dep->msn_flags &= ~MSN_MODIFIED;
	if (dep->msn_attributes & ATTR_DIRECTORY)
		return 0;
	// A node whose last name is gone has no entry to update, and its old slot may already belong
	// to another file.
	if (dep->msn_refcount <= 0)
		return 0;
	struct buf *bp;
	u_char *ep;
	// The block also holds neighbouring entries, so it is read first and only this entry's fields
	// are replaced.
	int error = readde(dep, &bp, &ep);
	if (error != 0)
		return error;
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
	putulong(ep + DE_FILESIZE, (dep->msn_attributes & ATTR_DIRECTORY) ? 0 : dep->msn_file_size);
	// A synchronous write returns its own error. A delayed write returns 0 at once, so a later
	// failure does not show here.
	if (waitfor)
		return bwrite(bp);
	bdwrite(bp);
	return 0;
}

// Cuts a node to length, or passes a growing request to deextend. The shortened entry is written
// synchronously before the FAT is changed, so an interruption in between leaves unused clusters
// marked as taken rather than an entry pointing at freed ones.
int detrunc(struct msdosfs_node *dep, uint32_t length, int flags, struct ucred *cred,
	    struct thread *td)
{
	struct msdosfs_mount_data *pmp = dep->msn_mount_data;
	bool isadir = (dep->msn_attributes & ATTR_DIRECTORY) != 0;
	if ((DETOV(dep)->v_vflag & VV_ROOT) && !FAT32(pmp)) {
		printf("detrunc(): can't truncate root directory, clust %ld, offset %ld\n",
		       (long)dep->msn_dir_cluster, (long)dep->msn_dir_offset);
		return EINVAL;
	}
	if (dep->msn_file_size < length) {
		if (vnode_pager_setsize != nullptr)
			vnode_pager_setsize(DETOV(dep), length);
		return deextend(dep, length, cred);
	}
	uint32_t chaintofree = 0, eofentry = 0;
	bool keep_last = false;
	int error;
	if (length == 0) {
		// The old start is kept aside because the entry must first be written with no cluster; the
		// chain is freed at the end.
		chaintofree = dep->msn_start_cluster;
		dep->msn_start_cluster = 0;
		fc_purge(dep, 0);
	} else {
		// For length 5000 and 4096-byte clusters, two clusters stay and lastcl is 1. pcbmap then
		// puts the volume cluster holding it in eofentry.
		uint32_t lastcl = de_clusters(pmp, length) - 1;
		error = pcbmap(dep, lastcl, nullptr, &eofentry, nullptr);
		// A length inside the size but past the chain: a damaged volume.
		if (error != 0)
			return error == E2BIG ? EIO : error;
		// A damaged FAT may link the tail back into the part kept, which
		// freeing the tail would free too.
		uint32_t next;
		bool met = false;
		// This check comes before any change to the node, so an error here leaves its size, chain
		// and cache as they were.
		if ((error = fatentry(FAT_GET, pmp, eofentry, &next, 0)) != 0 ||
		    (error = fat_chain_meets(pmp, next, eofentry, &met)) != 0)
			return error;
		if (met) {
			printf("detrunc(): cluster chain loops back at %lu\n", (u_long)eofentry);
			return EIO;
		}
		keep_last = true;
		fc_purge(dep, lastcl + 1);
		// The kept cluster's bytes past the new end are cleared: a file
		// grown again later must read zeros there, not what was cut off.
		// A file's data lives in its own vnode's buffers, a directory's
		// in the device's.
		if ((length & pmp->msm_cluster_mask) != 0) {
			struct buf *bp = nullptr;
			if (isadir) {
				int64_t bn;
				error = pcbmap(dep, lastcl, &bn, nullptr, nullptr);
				if (error == 0)
					error = bread(pmp->msm_device_vnode, bn,
						      (int)pmp->msm_cluster_bytes, cred, &bp);
			} else {
				error = bread(DETOV(dep), lastcl, (int)pmp->msm_cluster_bytes, cred, &bp);
			}
			if (error != 0) {
				if (bp != nullptr)
					brelse(bp);
				return error;
			}
			// Length 5000 gives offset 904, so the last 3192 bytes of the cluster are cleared.
			uint32_t off = length & pmp->msm_cluster_mask;
			memset(bp->b_data + off, 0, pmp->msm_cluster_bytes - off);
			if (flags & IO_SYNC)
				bwrite(bp);
			else
				bdwrite(bp);
		}
	}
	dep->msn_file_size = length;
	if (!isadir)
		dep->msn_flags |= MSN_UPDATE | MSN_MODIFIED;
	int allerror = vtruncbuf(DETOV(dep), cred, td, length, (int)pmp->msm_cluster_bytes);
	error = deupdat(dep, 1);
	if (error != 0 && allerror == 0)
		allerror = error;
	if (keep_last) {
		// One call ends the chain at the kept cluster and returns its former successor, the head
		// of the tail to free.
		error = fatentry(FAT_GET_AND_SET, pmp, eofentry, &chaintofree, CLUST_EOFE);
		if (error != 0)
			return error;
		// The new last cluster is known here, so extendfile can append later without walking the
		// chain. Length is not zero on this path, so length - 1 cannot wrap.
		dep->msn_fat_cache[FC_LASTFC].fc_frcn = (length - 1) >> pmp->msm_cluster_shift;
		dep->msn_fat_cache[FC_LASTFC].fc_fsrcn = eofentry;
	}
	// The value is zero for a file that had no clusters and an end mark when the kept cluster was
	// already the last; neither leaves a tail to free.
	if (chaintofree != 0 && chaintofree < MSDOSFSEOF)
		freeclusterchain(pmp, chaintofree);
	return allerror;
}

// Grows a file to length, which must exceed its present size or the kernel panics. When the last
// cluster already has room, no cluster is added, and the new bytes read as zero because detrunc
// cleared that cluster's tail.
int deextend(struct msdosfs_node *dep, uint32_t length, struct ucred *cred)
{
	struct msdosfs_mount_data *pmp = dep->msn_mount_data;
	if ((DETOV(dep)->v_vflag & VV_ROOT) && !FAT32(pmp))
		return EINVAL;
	if (dep->msn_attributes & ATTR_DIRECTORY)
		return EISDIR;
	if (length <= dep->msn_file_size)
		panic("deextend: file too large");
	// Growing from 5000 to 9000 bytes with 4096-byte clusters takes 3 - 2 = 1 new cluster.
	uint32_t newc = de_clusters(pmp, length) - de_clusters(pmp, dep->msn_file_size);
	if (newc > 0) {
		if (newc > pmp->msm_free_clusters)
			return ENOSPC;
		int error = extendfile(dep, newc, nullptr, nullptr, DE_CLEAR);
		// extendfile may have linked some clusters before it failed. The size is still the old
		// one, so truncating to it gives the extra clusters back.
		if (error != 0) {
			(void)detrunc(dep, dep->msn_file_size, 0, cred, curthread);
			return error;
		}
	}
	dep->msn_file_size = length;
	dep->msn_flags |= MSN_UPDATE | MSN_MODIFIED;
	return deupdat(dep, 1);
}

int msdosfs_inactive(struct vop_inactive_args *ap)
{
	struct vnode *vp = ap->a_vp;
	struct msdosfs_node *dep = VTODE(vp);
	int error = 0;
	if (prtactive && vp->v_usecount != 0)
		vn_printf(vp, "msdosfs_inactive(): pushing active");
	if (dep == nullptr)
		return 0;
	if (dep->msn_name[0] == SLOT_DELETED) {
		vrecycle(vp, ap->a_td);
		return 0;
	}
	struct msdosfs_mount_data *pmp = dep->msn_mount_data;
	// A file removed while still open keeps its clusters until its last user lets go, which is
	// here. A read-only mount leaves them alone.
	if (dep->msn_refcount <= 0 && !(pmp->msm_flags & MSDOSFS_READ_ONLY)) {
		error = detrunc(dep, 0, 0, NOCRED, ap->a_td);
		dep->msn_flags |= MSN_UPDATE;
		dep->msn_name[0] = SLOT_DELETED;
	}
	// For a node that still has a name, this queues pending date changes as a delayed write.
	deupdat(dep, 0);
	if (dep->msn_name[0] == SLOT_DELETED)
		vrecycle(vp, ap->a_td);
	return error;
}

int msdosfs_reclaim(struct vop_reclaim_args *ap)
{
	struct vnode *vp = ap->a_vp;
	struct msdosfs_node *dep = VTODE(vp);
	if (prtactive && vp->v_usecount != 0)
		vn_printf(vp, "msdosfs_reclaim(): pushing active");
	if (vnode_destroy_vobject != nullptr)
		vnode_destroy_vobject(vp);
	// The node leaves the hash before its memory is freed, since a lookup comparing keys would
	// otherwise read freed memory.
	vfs_hash_remove(vp);
	if (dep != nullptr)
		free(dep, M_MSDOSFSNODE);
	vp->v_data = nullptr;
	return 0;
}

} // extern "C"
