// Taking a snapshot: a file as large as the volume whose blocks stand for
// the volume's own, filled with the metadata while writes run and
// finished under the shortest write suspension (the groups that changed
// meanwhile, the superblock and summary images, unlinked open files).

#include "sys/types.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/lockmgr.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "ufs/ffs/fs.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/ffs_snapshot.h"
#include "ufs/ffs/ffs_snapshot_int.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"

// Builds the snapshot in one ordered run driven by snap_take, with all state carried in one
// snap_ctx. The file is created and its metadata blocks allocated while writers still run, and
// each cylinder group is copied once. Writes are then suspended, groups whose bit is no longer set
// in fs_active_map are copied again, unlinked files are removed from the image, and the snapshot
// is hooked to the device before writes resume. Block lists and summary blocks are written
// afterwards. Each step relies on the locks, buffers and write reference left by the one before
// it, and snap_cleanup ends both the good and the failed run.
MALLOC_DECLARE(M_UFSMNT);

extern "C" {

struct ufs_snap_device *snap_attach(struct vnode *devvp, struct vnode *vp, bool *fresh);

// Bit i lives in byte i / 8, lowest bit first: i = 10 gives byte 1, mask 0x04.
#define setbit(a, i) ((a)[(i) >> 3] |= (u_char)(1 << ((i) & 7)))
#define isset(a, i) ((a)[(i) >> 3] & (1 << ((i) & 7)))

static constexpr int SNAP_LEASE_WRITE = 2, SNAP_VA_EXCLUSIVE = 0x02;

// A trailing partial block counts as a whole one: 1003 fragments at 8 per block give 126 blocks.
static int64_t snap_numblks(struct ufs_superblock *fs)
{
	return howmany(fs->fs_total_frags, fs->fs_frags_per_block);
}

// ---- Group copies ---------------------------------------------------------------------

// Pointer for block base + loc of the group against the copied map.
static void cg_mark(struct ufs_superblock *fs, u_char *freemap, int64_t loc, struct snap_slot *s,
		    int passno, bool direct)
{
	// A pointer here is a real block number, 0 for a block still to be copied when the volume
	// changes it, or SNAP_BLK_NOCOPY for a block that was free and needs no copy. Real block
	// numbers on blocks in use stay untouched, which keeps the preallocated metadata blocks.
	int64_t cur = snap_get(s);
	int64_t nv = cur;
	if (ffs_isblock(fs, freemap, loc)) {
		nv = SNAP_BLK_NOCOPY;
	} else if (cur == SNAP_BLK_NOCOPY) {
		// In pass 1 the file is new, so no block in use can already be marked as free. In pass 2
		// it is normal: the block was allocated after the first copy, so its mark goes back to 0.
		if (passno == 1)
			panic(direct ? "ffs_snapshot: lost direct block"
				     : "ffs_snapshot: lost indirect block");
		nv = 0;
	}
	if (nv == cur)
		return;
	// The slot has either a 32-bit or a 64-bit pointer, depending on the inode format, and the
	// non-null one says which.
	if (s->p32 != nullptr)
		*s->p32 = (int32_t)nv;
	else
		*s->p64 = nv;
	// A direct pointer sits in the inode, which must be flagged to reach the disk. An indirect
	// pointer travels with its buffer, which cgaccount writes.
	if (direct)
		s->ip->i_state |= INODE_CHANGED | INODE_UPDATED;
}

// Copies group cg into nbp, then walks the copied free map and sets the snapshot's pointer for
// each block of the group. The caller keeps ownership of nbp and must write it out whether or not
// this fails.
int cgaccount(int cg, struct vnode *vp, struct buf *nbp, int passno)
{
	struct ufs_inode *ip = VTOI(vp);
	struct ufs_superblock *fs = ip->i_superblock;
	struct ufs_mount *ump = ip->i_mount_rec;
	struct buf *bp;
	int error = bread(ump->um_dev_vnode, fsbtodb(fs, cgtod(fs, cg)), fs->fs_cg_size, KERNCRED,
			  &bp);
	if (error != 0) {
		brelse(bp);
		return error;
	}
	auto *cgp = (struct ufs_cg_header *)bp->b_data;
	if (cgp->cg_magic_number != CG_MAGIC || !ffs_cg_header_ok(fs, cgp, cg)) {
		brelse(bp);
		return EIO;
	}
	// The bit is set while the group's buffer is still held, so bit and copy describe the same
	// state. Pass 2 skips a group whose bit is still set.
	UFS_LOCK(ump);
	auto *map = (u_char *)(uintptr_t)fs->fs_active_map;
	if (map != nullptr)
		setbit(map, cg);
	UFS_UNLOCK(ump);
	bcopy(bp->b_data, nbp->b_data, (size_t)fs->fs_cg_size);
	// The group may be shorter than a block, and the rest of the new block must not carry stale
	// memory to disk.
	if (fs->fs_block_size > fs->fs_cg_size)
		bzero(nbp->b_data + fs->fs_cg_size, (size_t)(fs->fs_block_size - fs->fs_cg_size));
	bqrelse(bp);
	// Pass 2 runs while writes are suspended, and this flag marks the buffer as one that may be
	// written all the same.
	if (passno == 2)
		nbp->b_flags |= B_VALIDSUSPWRT;
	cgp = (struct ufs_cg_header *)nbp->b_data;
	u_char *freemap = (u_char *)nbp->b_data + cgp->cg_free_map_off;
	int64_t numblks = snap_numblks(fs);
	int64_t len = howmany(fs->fs_frags_per_cg, fs->fs_frags_per_block);
	int64_t base = cgbase(fs, cg) / fs->fs_frags_per_block;
	// The volume's last block is left out, since snap_prealloc gave it a real copy. With 1000
	// blocks, a group at base 900 and len 200 is cut to 99, so it ends at block 998.
	if (base + len >= numblks)
		len = numblks - base - 1;
	int64_t loc = 0;
	struct snap_slot s;
	// Only a group that reaches into the file's first UFS_NDADDR blocks enters this loop. The loop
	// below carries on from the same loc through the indirect blocks.
	for (; loc < len && base + loc < UFS_NDADDR; loc++) {
		snap_lookup(vp, base + loc, 0, &s);
		cg_mark(fs, freemap, loc, &s, passno, true);
	}
	if (loc >= len)
		return 0;
	if ((error = snap_lookup(vp, base + loc, 0, &s)) != 0)
		return error;
	// Position of the pointer inside its indirect block. With 12 direct blocks and 2048 pointers
	// per indirect block, block 4096 gives (4096 - 12) % 2048 = 2036, so 12 pointers later the
	// next indirect block is needed.
	int64_t idx = (base + loc - UFS_NDADDR) % fs->fs_ptrs_per_indir;
	for (; loc < len; loc++, idx++) {
		if (idx >= fs->fs_ptrs_per_indir) {
			if (passno == 2)
				s.ibp->b_flags |= B_VALIDSUSPWRT;
			// The write gives the buffer up, so s.ibp must not be touched until snap_lookup has
			// supplied the next one. If that lookup fails, nothing is left to release.
			bawrite(s.ibp);
			if ((error = snap_lookup(vp, base + loc, 0, &s)) != 0)
				return error;
			idx = 0;
		}
		// One lookup serves a whole indirect block; within it only the pointer moves.
		if (s.p32 != nullptr)
			s.p32 = (int32_t *)s.ibp->b_data + idx;
		else
			s.p64 = (int64_t *)s.ibp->b_data + idx;
		cg_mark(fs, freemap, loc, &s, passno, false);
	}
	if (passno == 2)
		s.ibp->b_flags |= B_VALIDSUSPWRT;
	bdwrite(s.ibp);
	return 0;
}

// ---- Deferred inactivation -----------------------------------------------------------

void process_deferred_inactive(struct mount *mp)
{
	// Runs VOP_INACTIVE on vnodes of the mount whose inactivation was put off and is still marked
	// due. It sleeps, so no vnode locks may be held on entry.
	struct thread *td = curthread;
	struct vnode *vp, *mvp;
	struct mount *wmp = mp;
	(void)vn_start_secondary_write(nullptr, &wmp, VW_WAIT);
	MNT_ILOCK(mp);
loop:
	for (vp = __mnt_vnode_first(&mvp, mp); vp != nullptr; vp = __mnt_vnode_next(&mvp, mp)) {
		mtx_lock(&vp->v_interlock);
		// Vnodes in use are passed over, because their inactivation comes with the last release.
		if ((vp->v_iflag & (VI_INACTIVEDUE | VI_DOOMED)) != VI_INACTIVEDUE ||
		    vp->v_usecount > 0 || vp->v_type == VNON) {
			mtx_unlock(&vp->v_interlock);
			continue;
		}
		MNT_IUNLOCK(mp);
		// The hold keeps the vnode from being freed while the mount's list is unlocked. Its
		// interlock stays held and is handed to vn_lock through LK_INTERLOCK.
		vholdl(vp);
		int error = vn_lock(vp, LK_EXCLUSIVE | LK_INTERLOCK, td);
		if (error != 0) {
			vdrop(vp);
			MNT_ILOCK(mp);
			// ENOENT means the vnode was reclaimed, so the walk can go on from its marker. After
			// another error the marker is freed and the walk starts over; vnodes already handled
			// no longer carry the flag.
			if (error == ENOENT)
				continue;
			__mnt_vnode_markerfree(&mvp, mp);
			goto loop;
		}
		mtx_lock(&vp->v_interlock);
		// Checked again because vn_lock may have slept while another thread did the work.
		if (vp->v_iflag & VI_INACTIVEDUE) {
			vp->v_iflag &= ~VI_INACTIVEDUE;
			vp->v_iflag |= VI_INACTIVATING;
			mtx_unlock(&vp->v_interlock);
			(void)VOP_INACTIVE(vp, td);
			mtx_lock(&vp->v_interlock);
			vp->v_iflag &= ~VI_INACTIVATING;
		}
		mtx_unlock(&vp->v_interlock);
		VOP_UNLOCK(vp, 0, td);
		vdrop(vp);
		MNT_ILOCK(mp);
	}
	MNT_IUNLOCK(mp);
	vn_finished_secondary_write(wmp);
}

// ---- Creation --------------------------------------------------------------------------

struct snap_ctx {
	struct mount *mp;
	struct ufs_mount *ump;
	struct ufs_superblock *fs;       // the live superblock
	struct ufs_superblock *copy_fs;  // the image, inside sbp
	// Held from snap_images until snap_drop_images writes it, because copy_fs points into its
	// data.
	struct buf *sbp;
	struct vnode *vp, *nd_dvp;
	struct ufs_inode *ip;
	struct thread *td;
	// The mount on which a write reference is held; snap_cleanup gives that reference back.
	struct mount *wrtmp;
	int64_t numblks;
	// Capacity of the block list in 64-bit entries, not bytes; the walk adds one for each file it
	// expunges.
	int64_t snaplistsize;
	int slot;
	// Number of groups that had to be copied again in pass 2, used for the statistics line.
	int redo;
	void *space;  // the image's summary copy
};

// Steps 1-2: the slot, then the file (locked, in c->vp).
static int snap_create_file(struct snap_ctx *c, const char *snapfile)
{
	struct thread *td = c->td;
	UFS_LOCK(c->ump);
	// The slot is only picked here and is filled in snap_activate, so a full table fails before a
	// file has been created.
	for (c->slot = 0; c->slot < UFS_MAXSNAP; c->slot++)
		if (c->fs->fs_snapshot_inodes[c->slot] == 0)
			break;
	UFS_UNLOCK(c->ump);
	if (c->slot == UFS_MAXSNAP)
		return ENOSPC;
	for (;;) {
		struct nameidata nd;
		NDINIT(&nd, NAMEI_CREATE, LOCKDIR | LOCKRESULT, UIO_SYSSPACE, snapfile, td);
		int error = namei(&nd);
		if (error != 0)
			return error;
		if (nd.ni_vp != nullptr || nd.ni_dvp->v_mount != c->mp) {
			error = nd.ni_vp != nullptr ? EEXIST : EXDEV;
			NDFREE(&nd, NDFREE_ONLY_PATHBUF);
			// A "." result shares the parent's lock: the leaf's unlock
			// covers it, and the parent then only loses its reference.
			if (nd.ni_vp != nullptr)
				vput(nd.ni_vp);
			if (nd.ni_dvp == nd.ni_vp)
				vrele(nd.ni_dvp);
			else
				vput(nd.ni_dvp);
			return error;
		}
		struct mount *wmp = nullptr;
		if (VOP_GETWRITEMOUNT(nd.ni_dvp, &wmp) != 0)
			wmp = nullptr;
		if (wmp != c->mp)
			panic("ffs_snapshot: mount mismatch");
		c->wrtmp = wmp;
		// The directory is locked, so waiting here for a suspension to end could deadlock. On
		// refusal the directory is released, the wait is done without locks, and the lookup starts
		// again, as the name may have appeared meanwhile.
		if (vn_start_write(nullptr, &c->wrtmp, VW_NOWAIT) != 0) {
			NDFREE(&nd, NDFREE_ONLY_PATHBUF);
			vput(nd.ni_dvp);
			c->wrtmp = c->mp;
			if ((error = vn_start_write(nullptr, &c->wrtmp, VW_SLEEP_ONLY | VW_CATCH)) != 0)
				return error;
			continue;
		}
		struct vattr vat = va_null;
		vat.va_type = VREG;
		vat.va_mode = 0400;
		vat.va_vaflags |= SNAP_VA_EXCLUSIVE;
		VOP_LEASE(nd.ni_dvp, td, KERNCRED, SNAP_LEASE_WRITE);
		error = VOP_CREATE(nd.ni_dvp, &nd.ni_vp, &nd.ni_cnd, &vat);
		// Only the lock goes; the directory's reference is kept in c->nd_dvp until snap_cleanup.
		VOP_UNLOCK(nd.ni_dvp, 0, td);
		NDFREE(&nd, NDFREE_ONLY_PATHBUF);
		if (error != 0) {
			vn_finished_write(c->wrtmp);
			vrele(nd.ni_dvp);
			return error;
		}
		c->nd_dvp = nd.ni_dvp;
		c->vp = nd.ni_vp;
		c->ip = VTOI(c->vp);
		return 0;
	}
}

// Steps 3-5: the last block, every indirect block, the metadata blocks.
static int snap_prealloc(struct snap_ctx *c)
{
	struct ufs_superblock *fs = c->fs;
	struct vnode *vp = c->vp;
	struct ufs_inode *ip = c->ip;
	auto balloc = c->ump->um_balloc;
	struct buf *bp;
	int64_t bsize = fs->fs_block_size;
	// Allocating the last block first gives the file its full length, with holes for everything
	// not yet allocated. Blocks are allocated here so that the suspended phase finds them ready.
	int error = balloc(vp, lblktosize(fs, c->numblks - 1), (int)bsize, KERNCRED, BA_ZEROFILL, &bp);
	if (error != 0)
		return error;
	ip->i_size = (uint64_t)lblktosize(fs, c->numblks);
	DIP_SET(ip, di_byte_size, ip->i_size);
	ip->i_state |= INODE_CHANGED | INODE_UPDATED;
	error = readblock(vp, bp, c->numblks - 1);
	// Written before the error is looked at, because the write also releases the buffer.
	bawrite(bp);
	if (error != 0)
		return error;
	// One step per single indirect block: with 2048 pointers the offsets are 12, 2060, 4108 and so
	// on. cgaccount depends on these blocks being there.
	for (int64_t blkno = UFS_NDADDR; blkno < c->numblks; blkno += fs->fs_ptrs_per_indir) {
		if ((error = balloc(vp, lblktosize(fs, blkno), (int)bsize, c->td->td_ucred,
				    BA_METAONLY, &bp)) != 0)
			return error;
		bawrite(bp);
	}
	if ((error = balloc(vp, fs->fs_sblockloc, fs->fs_sb_size, KERNCRED, 0, &bp)) != 0)
		return error;
	bawrite(bp);
	// Turns a fragment address into a block number: at 8 fragments per block, address 152 is block
	// 19.
	int64_t b0 = fs->fs_summary_addr >> fs->fs_frags_per_block_shift;
	int64_t n = howmany(fs->fs_summary_size, fs->fs_block_size);
	for (int64_t i = 0; i < n; i++) {
		if ((error = balloc(vp, lblktosize(fs, b0 + i), (int)bsize, KERNCRED, 0, &bp)) != 0)
			return error;
		bawrite(bp);
	}
	for (int cg = 0; cg < fs->fs_cg_count; cg++) {
		// A block has the same byte offset in the snapshot as on the volume, so the group's
		// fragment address shifted to bytes is the file offset.
		if ((error = balloc(vp, cgtod(fs, cg) << fs->fs_frag_shift, (int)bsize, KERNCRED, 0,
				    &bp)) != 0)
			return error;
		bawrite(bp);
	}
	return 0;
}

// Step 6 and 11: copy groups (all in pass 1, the changed ones in pass 2).
static int snap_copy_groups(struct snap_ctx *c, int passno)
{
	struct ufs_superblock *fs = c->fs;
	for (int cg = 0; cg < fs->fs_cg_count; cg++) {
		if (passno == 2) {
			auto *map = (u_char *)(uintptr_t)fs->fs_active_map;
			// A bit still set means the copy from pass 1 is current, so only the changed groups
			// cost time under suspension.
			if (map != nullptr && isset(map, cg))
				continue;
			c->redo++;
		}
		struct buf *bp;
		int error = c->ump->um_balloc(c->vp, cgtod(fs, cg) << fs->fs_frag_shift,
					      fs->fs_block_size, KERNCRED, 0, &bp);
		if (error != 0)
			return error;
		error = cgaccount(cg, c->vp, bp, passno);
		// Releases the buffer on success and on failure alike, as cgaccount never does.
		bawrite(bp);
		if (error != 0)
			return error;
	}
	return 0;
}

// Step 8-9: suspend writes; 0 when suspended.
static int snap_suspend(struct snap_ctx *c)
{
	for (;;) {
		// Suspension waits for all write references to drain, so the caller's own must go first or
		// the wait would never end. On success none is held; on failure it is taken again, so that
		// snap_cleanup has one to return.
		vn_finished_write(c->wrtmp);
		int error = vfs_write_suspend(c->mp);
		if (error != 0) {
			c->wrtmp = c->mp;
			(void)vn_start_write(nullptr, &c->wrtmp, VW_WAIT);
			return error;
		}
		if (c->mp->mnt_kern_flag & MKF_SUSPENDED)
			return 0;
		// Not quiet yet: let writers go on and try again.
		vfs_write_resume(c->mp);
		c->wrtmp = c->mp;
		(void)vn_start_write(nullptr, &c->wrtmp, VW_WAIT);
	}
}

// Steps 12-13: the superblock image in sbp with its summary copy.
static int snap_images(struct snap_ctx *c)
{
	struct ufs_superblock *fs = c->fs;
	// On failure everything taken here is released here, because snap_take does not call
	// snap_drop_images when this step fails.
	int error = bread(c->vp, fs->fs_sblockloc >> fs->fs_block_shift, fs->fs_block_size,
			  KERNCRED, &c->sbp);
	if (error != 0) {
		brelse(c->sbp);
		c->sbp = nullptr;
		return error;
	}
	// The superblock need not start a block: at byte 8192 with 16384-byte blocks it lies in block
	// 0 at offset 8192.
	auto *copy_fs = (struct ufs_superblock *)(c->sbp->b_data + (fs->fs_sblockloc &
								     fs->fs_block_offset_mask));
	bcopy(fs, copy_fs, (size_t)fs->fs_sb_size);
	// The live superblock is marked as in use while mounted. The image is complete, so it is
	// marked clean unless the volume itself was flagged as needing a check.
	if (!(fs->fs_flag_word & (SBF_UNCLEAN | SBF_NEEDS_CHECK)))
		copy_fs->fs_clean_flag = 1;
	int64_t end = fs->fs_block_size < SBLOCK_READ_SIZE ? fs->fs_block_size : SBLOCK_READ_SIZE;
	int64_t after = (fs->fs_sblockloc & fs->fs_block_offset_mask) + fs->fs_sb_size;
	if (after < end)
		bzero(c->sbp->b_data + after, (size_t)(end - after));
	// The map's address belongs to the live superblock and is freed by snap_cleanup, so the image
	// must not keep it.
	copy_fs->fs_active_map = 0;
	// Rounded up to whole blocks, since snap_finish copies whole blocks out: 20000 bytes at 8192
	// per block become 24576. The per-group cluster array follows behind.
	int64_t size = (fs->fs_summary_size + fs->fs_block_offset_mask) & fs->fs_block_mask;
	if (fs->fs_cluster_sum_size > 0)
		size += fs->fs_cg_count * (int64_t)sizeof(int32_t);
	auto *space = (u_char *)malloc((size_t)size, M_UFSMNT, M_WAITOK | M_ZERO);
	c->space = space;
	copy_fs->fs_summary_array = (uint32_t)(uintptr_t)space;
	bcopy(FS_CSP(fs), space, (size_t)fs->fs_summary_size);
	// Fragments behind the summary in its last block may belong to other data, so they are read
	// from the volume. With 20000 bytes, 1024-byte fragments and 8 per block, loc is 20 and i is
	// 4: fragments 20 to 23 land at offset 20480 and fill the buffer to 24576.
	int64_t loc = howmany(fs->fs_summary_size, fs->fs_frag_size);
	int64_t i = fs->fs_frags_per_block - loc % fs->fs_frags_per_block;
	u_char *next = space + fs->fs_summary_size;
	if (i != fs->fs_frags_per_block) {
		int len = (int)(i * fs->fs_frag_size);
		struct buf *bp;
		error = bread(c->ump->um_dev_vnode, fsbtodb(fs, fs->fs_summary_addr + loc), len,
			      KERNCRED, &bp);
		if (error != 0) {
			brelse(bp);
			free(space, M_UFSMNT);
			c->space = nullptr;
			bawrite(c->sbp);
			c->sbp = nullptr;
			return error;
		}
		bcopy(bp->b_data, space + loc * fs->fs_frag_size, (size_t)len);
		// This odd-sized buffer must not stay cached, where it could overlap other buffers of the
		// same disk range.
		bp->b_flags |= B_INVAL | B_NOCACHE;
		brelse(bp);
	}
	next = space + ((fs->fs_summary_size + fs->fs_block_offset_mask) & fs->fs_block_mask);
	if (fs->fs_cluster_sum_size > 0) {
		copy_fs->fs_max_cluster_array = (uint32_t)(uintptr_t)next;
		for (int cg = 0; cg < fs->fs_cg_count; cg++)
			((int32_t *)next)[cg] = fs->fs_cluster_sum_size;
	}
	c->copy_fs = copy_fs;
	return 0;
}

// Writing sbp is what puts the superblock image into the file. Cleared pointers make a second call
// harmless.
static void snap_drop_images(struct snap_ctx *c)
{
	if (c->space != nullptr)
		free(c->space, M_UFSMNT);
	c->space = nullptr;
	if (c->sbp != nullptr)
		bawrite(c->sbp);
	c->sbp = nullptr;
	c->copy_fs = nullptr;
}

// Called with the vnode's interlock held, which keeps the flags and use count steady. Snapshot
// files are passed over because snap_finish accounts for them separately.
static bool snap_skip_vnode(struct snap_ctx *c, struct vnode *xvp)
{
	if ((xvp->v_iflag & VI_DOOMED) || xvp->v_type == VNON || xvp == c->nd_dvp ||
	    xvp->v_data == nullptr)
		return true;
	if (xvp->v_usecount == 0 && !(xvp->v_iflag & (VI_INACTIVEDUE | VI_INACTIVATING)))
		return true;
	return (VTOI(xvp)->i_user_flags & FILE_SYS_SNAPSHOT) != 0;
}

// One open, unlinked file taken out of the image.
static int snap_expunge_unlinked(struct snap_ctx *c, struct vnode *xvp)
{
	struct ufs_superblock *fs = c->fs, *copy_fs = c->copy_fs;
	struct ufs_inode *xp = VTOI(xvp);
	struct vattr va;
	if (snapdebug)
		vn_printf(xvp, "%s\n", "ffs_snapshot: busy vnode");
	// A file that still has a name belongs in the image and stays there.
	if (VOP_GETATTR(xvp, &va, c->td->td_ucred, c->td) == 0 && va.va_nlink > 0)
		return 0;
	// Already free in the image, so there is nothing to remove. This also lets the walk start over
	// without freeing a file twice.
	if (ffs_checkfreefile(copy_fs, c->vp, xp->i_inum))
		return 0;
	int64_t loc = (int64_t)howmany(xp->i_size, (uint64_t)fs->fs_block_size) - 1;
	int64_t saved = 0;
	// Only a direct block can be a partial one. For 10000 bytes, 8192-byte blocks and 1024-byte
	// fragments, loc is 1 and len 2048. Those fragments are freed in the image alone, and the
	// pointer is cleared for a moment so that the expunge does not count a full block.
	if (loc >= 0 && loc < UFS_NDADDR) {
		int64_t len = fragroundup(fs, blkoff(fs, xp->i_size));
		if (len != 0 && len != fs->fs_block_size) {
			saved = DIP(xp, di_direct[loc]);
			ffs_blkfree(c->ump, copy_fs, c->vp, saved, (long)len, xp->i_inum);
			DIP_SET(xp, di_direct[loc], 0);
		}
	}
	c->snaplistsize++;
	int error = I_IS_UFS1(xp) ? expunge_ufs1(c->vp, xp, copy_fs, fullacct_ufs1, SNAP_BLK_NOCOPY)
				  : expunge_ufs2(c->vp, xp, copy_fs, fullacct_ufs2, SNAP_BLK_NOCOPY);
	// The open file still uses this block, so its pointer comes back even if the expunge failed.
	if (saved != 0)
		DIP_SET(xp, di_direct[loc], saved);
	if (error == 0)
		error = ffs_freefile(c->ump, copy_fs, c->vp, xp->i_inum, xp->i_file_mode);
	return error;
}

// Step 15: the walk over the mount's vnodes.
static int snap_expunge_walk(struct snap_ctx *c)
{
	struct mount *mp = c->mp;
	struct vnode *xvp, *mvp;
	MNT_ILOCK(mp);
	// The expunging below issues writes of its own, so the mount must not count as fully suspended
	// here. snap_take still calls vfs_write_resume afterwards.
	mp->mnt_kern_flag &= ~MKF_SUSPENDED;
loop:
	for (xvp = __mnt_vnode_first(&mvp, mp); xvp != nullptr; xvp = __mnt_vnode_next(&mvp, mp)) {
		mtx_lock(&xvp->v_interlock);
		if (snap_skip_vnode(c, xvp)) {
			mtx_unlock(&xvp->v_interlock);
			continue;
		}
		MNT_IUNLOCK(mp);
		vholdl(xvp);
		if (vn_lock(xvp, LK_EXCLUSIVE | LK_INTERLOCK, c->td) != 0) {
			vdrop(xvp);
			MNT_ILOCK(mp);
			__mnt_vnode_markerfree(&mvp, mp);
			goto loop;
		}
		int error = 0;
		mtx_lock(&xvp->v_interlock);
		// The state is read again, since the vnode may have gone idle while its lock was awaited.
		bool idle = xvp->v_usecount == 0 &&
			    !(xvp->v_iflag & (VI_INACTIVEDUE | VI_INACTIVATING));
		mtx_unlock(&xvp->v_interlock);
		if (!idle)
			error = snap_expunge_unlinked(c, xvp);
		VOP_UNLOCK(xvp, 0, c->td);
		vdrop(xvp);
		if (error != 0) {
			MNT_ILOCK(mp);
			__mnt_vnode_markerfree(&mvp, mp);
			MNT_IUNLOCK(mp);
			// The caller drops the images only after a full success, so a failing walk has to do
			// it.
			snap_drop_images(c);
			return error;
		}
		MNT_ILOCK(mp);
	}
	MNT_IUNLOCK(mp);
	return 0;
}

// Step 16: the device record, the preliminary list, the slot.
static void snap_activate(struct snap_ctx *c)
{
	struct vnode *devvp = c->ump->um_dev_vnode;
	struct ufs_superblock *fs = c->fs;
	bool fresh;
	struct ufs_snap_device *sn = snap_attach(devvp, c->vp, &fresh);
	if (fresh) {
		// Allocated before the interlock is taken, because the allocation may sleep. The list is a
		// stand-by until snap_finish swaps in the final one.
		auto *list = (int64_t *)malloc((size_t)c->snaplistsize * 8, M_UFSMNT, M_WAITOK);
		int64_t n = ffs_snap_prelim_list(fs, list, c->snaplistsize);
		mtx_lock(&devvp->v_interlock);
		if (sn->sn_hint_list != nullptr)
			panic("ffs_snapshot: non-empty list");
		sn->sn_hint_count = n;
		sn->sn_hint_list = list;
		mtx_unlock(&devvp->v_interlock);
	}
	mtx_lock(&devvp->v_interlock);
	fs->fs_snapshot_inodes[c->slot] = c->ip->i_inum;
	if (c->ip->i_snap_link.tqe_prev != nullptr)
		panic("ffs_snapshot: %d already on list", (int)c->ip->i_inum);
	// Added at the tail, so snap_finish meets all older snapshots before it reaches this one.
	TAILQ_INSERT_TAIL(&sn->sn_snapshots, c->ip, i_snap_link);
	// Set before writes resume, so that the first write afterwards already finds copy-on-write
	// switched on.
	devvp->v_vflag |= VV_SNAPSHOT_COW;
	mtx_unlock(&devvp->v_interlock);
	c->vp->v_vflag |= VV_SYSTEM;
}

// Steps 18-20, after the resume; an error clears the slot.
static int snap_finish(struct snap_ctx *c)
{
	struct ufs_superblock *fs = c->fs;
	struct vnode *devvp = c->ump->um_dev_vnode;
	struct ufs_snap_device *sn = devvp->v_rdev->cdev_snap_device;
	bool one = I_IS_UFS1(c->ip);
	int error = 0;
	struct ufs_inode *xp;
	// Blocks of older snapshots are marked in this one as snapshot-file blocks, up to its own
	// entry.
	TAILQ_FOREACH(xp, &sn->sn_snapshots, i_snap_link) {
		if (xp == c->ip)
			break;
		error = one ? expunge_ufs1(c->vp, xp, fs, snapacct_ufs1, SNAP_BLK_SNAPFILE)
			    : expunge_ufs2(c->vp, xp, fs, snapacct_ufs2, SNAP_BLK_SNAPFILE);
		if (error != 0)
			return error;
	}
	auto *list = (int64_t *)malloc((size_t)c->snaplistsize * 8, M_UFSMNT, M_WAITOK | M_ZERO);
	// Entry 0 is kept for the count, and the accounting moves this pointer on as it adds blocks.
	// With 40 blocks added it ends at list[41], so used is 41 and 328 bytes are written.
	c->ip->i_snap_blocklist = &list[1];
	error = one ? expunge_ufs1(c->vp, c->ip, c->copy_fs, mapacct_ufs1, SNAP_BLK_SNAPFILE)
		    : expunge_ufs2(c->vp, c->ip, c->copy_fs, mapacct_ufs2, SNAP_BLK_SNAPFILE);
	int64_t used = (int64_t *)c->ip->i_snap_blocklist - list;
	c->ip->i_snap_blocklist = nullptr;
	if (error != 0) {
		free(list, M_UFSMNT);
		return error;
	}
	if (used > c->snaplistsize)
		panic("ffs_snapshot: list too small");
	list[0] = used;
	int resid;
	// No thread: the caller's file-size limit does not bound the volume's image.
	error = vn_rdwr(UIO_WRITE, c->vp, list, (int)(used * 8), (off_t)c->ip->i_size, UIO_SYSSPACE,
			IO_NODELOCKED | IO_UNIT, c->td->td_ucred, NOCRED, &resid, nullptr);
	if (error == 0 && resid != 0)
		error = EIO;
	// Copied only now, after the expunges that work against copy_fs, whose summary pointer leads
	// to this memory.
	int64_t b0 = fs->fs_summary_addr >> fs->fs_frags_per_block_shift;
	int64_t n = howmany(fs->fs_summary_size, fs->fs_block_size);
	for (int64_t k = 0; error == 0 && k < n; k++) {
		struct buf *bp;
		if ((error = bread(c->vp, b0 + k, fs->fs_block_size, KERNCRED, &bp)) != 0) {
			brelse(bp);
			break;
		}
		bcopy((u_char *)c->space + k * fs->fs_block_size, bp->b_data,
		      (size_t)fs->fs_block_size);
		bawrite(bp);
	}
	if (error != 0) {
		free(list, M_UFSMNT);
		return error;
	}
	// The device record owns the new list from here on. The old one is freed after the interlock
	// is dropped, when it can no longer be reached through the record.
	mtx_lock(&devvp->v_interlock);
	int64_t *old = sn->sn_hint_list;
	sn->sn_hint_list = list;
	sn->sn_hint_count = used;
	mtx_unlock(&devvp->v_interlock);
	if (old != nullptr)
		free(old, M_UFSMNT);
	VOP_UNLOCK(c->vp, 0, c->td);
	// Only brings the block with the snapshot's inode into the cache; its contents are not used
	// and a failed read is no error.
	struct buf *ibp;
	if (bread(devvp, fsbtodb(fs, ino_to_fsba(fs, c->ip->i_inum)), fs->fs_block_size, NOCRED,
		  &ibp) == 0)
		bqrelse(ibp);
	else
		brelse(ibp);
	vn_lock(c->vp, LK_EXCLUSIVE | LK_RETRY, c->td);
	return 0;
}

// Step 22: everything back, the file kept or emptied.
static void snap_cleanup(struct snap_ctx *c, int error, int oldnice, bool reniced, int flag)
{
	// Expects the snapshot locked and a write reference held, whichever step failed.
	struct thread *td = c->td;
	if (reniced) {
		PROC_LOCK(td->td_proc);
		mtx_lock_spin(&sched_lock);
		sched_nice(td->td_proc, oldnice);
		mtx_unlock_spin(&sched_lock);
		PROC_UNLOCK(td->td_proc);
	}
	UFS_LOCK(c->ump);
	// The pointer is cleared under the lock before the memory is freed, so that cgaccount or
	// another user of the map cannot set a bit in freed memory.
	void *map = (void *)(uintptr_t)c->fs->fs_active_map;
	c->fs->fs_active_map = 0;
	UFS_UNLOCK(c->ump);
	if (map != nullptr)
		free(map, M_DEVBUF);
	MNT_ILOCK(c->mp);
	c->mp->mnt_flag = flag;
	MNT_IUNLOCK(c->mp);
	if (error == 0) {
		(void)ffs_syncvnode(c->vp, MNT_WAIT);
		// Only the lock is dropped: the remaining reference keeps an active snapshot's vnode in
		// memory. The failure branch empties the file and gives the reference up, but leaves the
		// name.
		VOP_UNLOCK(c->vp, 0, td);
	} else {
		(void)ffs_truncate(c->vp, 0, 0, NOCRED, td);
		(void)ffs_syncvnode(c->vp, MNT_WAIT);
		vput(c->vp);
	}
	vrele(c->nd_dvp);
	vn_finished_write(c->wrtmp);
	// Comes last, when the locks and the write reference are gone.
	process_deferred_inactive(c->mp);
}

// One creation at a time per mount: the slot chosen first is filled only
// once writes are suspended.
static void snap_serialise(struct ufs_mount *ump, bool enter)
{
	UFS_LOCK(ump);
	if (enter) {
		// Tested again after each wakeup, because all sleepers wake and only one may go on.
		while (ump->um_snap_creating)
			msleep(&ump->um_snap_creating, &ump->um_fs_lock, PRI_MIN_KERN + 16, "snapcr", 0);
		ump->um_snap_creating = 1;
	} else {
		ump->um_snap_creating = 0;
		wakeup(&ump->um_snap_creating);
	}
	UFS_UNLOCK(ump);
}

// Runs the steps in order. An error before the file exists returns directly; later ones go through
// snap_cleanup.
static int snap_take(struct snap_ctx *c, const char *snapfile)
{
	struct ufs_superblock *fs = c->fs;
	struct thread *td = c->td;
	int flag = c->mp->mnt_flag;
	int error = snap_create_file(c, snapfile);
	if (error != 0)
		return error;
	c->numblks = snap_numblks(fs);
	bool reniced = false;
	int oldnice = td->td_proc->p_nice;
	error = snap_prealloc(c);
	if (error == 0) {
		// One bit per group, all clear. It must be in place before pass 1, which records its
		// copies there.
		auto *map = malloc((size_t)howmany(fs->fs_cg_count, 8), M_DEVBUF, M_WAITOK | M_ZERO);
		UFS_LOCK(c->ump);
		fs->fs_active_map = (uint32_t)(uintptr_t)map;
		UFS_UNLOCK(c->ump);
		error = snap_copy_groups(c, 1);
	}
	if (error != 0)
		goto out;
	c->ip->i_user_flags |= FILE_SYS_SNAPSHOT;
	DIP_SET(c->ip, di_user_flags, c->ip->i_user_flags);
	c->ip->i_state |= INODE_CHANGED | INODE_UPDATED;
	(void)ffs_syncvnode(c->vp, MNT_WAIT);
	// The suspension waits for writers, and one of them could be waiting for this lock.
	VOP_UNLOCK(c->vp, 0, td);
	// A low priority would lengthen the time writes are held up. A process at nice 10 runs at 0
	// until snap_cleanup restores 10; zero and negative values are left alone.
	if (oldnice > 0) {
		reniced = true;
		PROC_LOCK(td->td_proc);
		mtx_lock_spin(&sched_lock);
		sched_nice(td->td_proc, 0);
		mtx_unlock_spin(&sched_lock);
		PROC_UNLOCK(td->td_proc);
	}
	if ((error = snap_suspend(c)) != 0) {
		// The cleanup expects the vnode locked, so the lock is taken again on this path too.
		vn_lock(c->vp, LK_EXCLUSIVE | LK_RETRY, td);
		goto out;
	}
	vn_lock(c->vp, LK_EXCLUSIVE | LK_RETRY, td);
	struct timeval start;
	if (collectsnapstats)
		microuptime(&start);
	error = snap_copy_groups(c, 2);
	if (error == 0)
		error = snap_images(c);
	if (error == 0) {
		// Starting size of the list, before the walk adds to it: 100 groups and 3 summary blocks
		// give 126 entries.
		c->snaplistsize = fs->fs_cg_count + howmany(fs->fs_summary_size, fs->fs_block_size) + 23;
		error = snap_expunge_walk(c);
	}
	if (error == 0)
		snap_activate(c);
	// Reached on success and on error, so writers never stay blocked.
	vfs_write_resume(c->mp);
	c->wrtmp = c->mp;
	(void)vn_start_write(nullptr, &c->wrtmp, VW_WAIT);
	if (collectsnapstats) {
		struct timeval now;
		microuptime(&now);
		timevalsub(&now, &start);
		printf("%s: suspended %ld.%03ld sec, redo %ld of %d\n", c->mp->mnt_stat.f_mntonname,
		       (long)now.tv_sec, (long)now.tv_usec / 1000, (long)c->redo, fs->fs_cg_count);
	}
	if (error != 0)
		goto out;
	if ((error = snap_finish(c)) != 0) {
		UFS_LOCK(c->ump);
		snap_slot_remove(fs, c->ip->i_inum);
		UFS_UNLOCK(c->ump);
	}
	// Must follow snap_finish, which still uses the summary copy and copy_fs.
	snap_drop_images(c);
out:
	snap_cleanup(c, error, oldnice, reniced, flag);
	return error;
}

int ffs_snapshot(struct mount *mp, char *snapfile)
{
	// Zeroed so that pointers not yet set read as null, which snap_drop_images relies on.
	struct snap_ctx c = {};
	c.mp = mp;
	c.ump = VFSTOUFS(mp);
	c.fs = c.ump->um_superblock;
	c.td = curthread;
	snap_serialise(c.ump, true);
	int error = snap_take(&c, snapfile);
	snap_serialise(c.ump, false);
	return error;
}

} // extern "C"
