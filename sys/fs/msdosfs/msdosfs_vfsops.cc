// The file-system type "msdosfs": FAT12, FAT16 and FAT32 volumes on a
// disk device. Mounting checks the boot sector and lays the volume out in
// 512-byte blocks; also updates, unmount, root, statistics, sync, file
// handles and the volume-dirty mark.

#include "sys/types.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/iconv.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/lockmgr.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "geom/geom.h"
#include "geom/geom_vfs.h"
#include "fs/msdosfs/denode.h"
#include "fs/msdosfs/msdosfsmount.h"

// Both kinds of memory are allocated in mountmsdosfs and released by its error path or by
// msdosfs_unmount.
MALLOC_DEFINE(M_MSDOSFSMNT, "MSDOSFS mount", "msdosfs mount records");
MALLOC_DEFINE(M_MSDOSFSFAT, "MSDOSFS FAT", "msdosfs cluster in-use bitmaps");

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {

// A weak reference resolves to null when nothing defines it, so msdosfs_fhtovp tests the address
// before calling.
int vnode_create_vobject(struct vnode *vp, int64_t size, struct thread *td)
    __attribute__((weak));

int msdosfs_cmount(struct mntarg *ma, void *data, int flags, struct thread *td);
int msdosfs_mount(struct mount *mp, struct thread *td);
int msdosfs_unmount(struct mount *mp, int mntflags, struct thread *td);
int msdosfs_root(struct mount *mp, int flags, struct vnode **vpp, struct thread *td);
int msdosfs_statfs(struct mount *mp, struct statfs *sbp, struct thread *td);
int msdosfs_sync(struct mount *mp, int waitfor, struct thread *td);
int msdosfs_fhtovp(struct mount *mp, struct fid *fhp, struct vnode **vpp);
int msdosfs_vptofh(struct vnode *vp, struct fid *fhp);

struct vfsops msdosfs_vfsops = {
    .vfs_mount = msdosfs_mount,
    .vfs_cmount = msdosfs_cmount,
    .vfs_unmount = msdosfs_unmount,
    .vfs_root = msdosfs_root,
    .vfs_statfs = msdosfs_statfs,
    .vfs_sync = msdosfs_sync,
    .vfs_fhtovp = msdosfs_fhtovp,
    .vfs_vptofh = msdosfs_vptofh,
};

struct vfsconf msdosfs_vfsconf = {VFS_VERSION, "msdosfs", &msdosfs_vfsops, -1, 0, 0, nullptr, {}};

// vfs_modevent receives msdosfs_vfsconf as its argument and registers the type on load and removes
// it on unload.
static moduledata_t msdosfs_mod = {"msdosfs", (modeventhand_t)vfs_modevent,
				   &msdosfs_vfsconf};
// The interface version "msdosfs" 1 is declared with the kernel file's own.
DECLARE_MODULE(msdosfs, msdosfs_mod, SI_SUB_VFS, SI_ORDER_MIDDLE);

// msdosfs_mount hands this list to vfs_filteropt, which refuses options it does not know; a new
// option must be added here before it can be read. The null ends the list.
static const char *msdosfs_opts[] = {"from",   "export",  "uid",    "gid",      "mask",
				     "dirmask", "shortname", "longname", "win95", "kiconv",
				     "cs_win", "cs_dos",  "cs_local", nullptr};

// Turns the old fixed argument structure into the named options that msdosfs_mount reads, then
// starts a normal mount with them.
int msdosfs_cmount(struct mntarg *ma, void *data, int flags, struct thread *)
{
	if (data == nullptr)
		return EINVAL;
	struct msdosfs_args args;
	// This copies the structure alone; fspec and the charset names are still user pointers, which
	// mount_argsu copies in with a length limit.
	int error = copyin(data, &args, sizeof(args));
	if (error != 0)
		return error;
	ma = mount_argsu(ma, "from", args.fspec, MAXPATHLEN);
	ma = mount_arg(ma, "export", args.export_args, sizeof(args.export_args));
	ma = mount_argf(ma, "uid", "%d", (int)args.uid);
	ma = mount_argf(ma, "gid", "%d", (int)args.gid);
	ma = mount_argf(ma, "mask", "%d", (int)args.mask);
	ma = mount_argf(ma, "dirmask", "%d", (int)args.dirmask);
	// mount_argb drops the leading "no" when the flag is set: a set flag yields "shortname", a
	// clear one "noshortname".
	ma = mount_argb(ma, args.flags & MSDOSFS_MNT_SHORTNAME, "noshortname");
	ma = mount_argb(ma, args.flags & MSDOSFS_MNT_LONGNAME, "nolongname");
	// The flag itself is negative, so it is inverted: MSDOSFS_MNT_NOWIN95 set yields "nowin95".
	ma = mount_argb(ma, !(args.flags & MSDOSFS_MNT_NOWIN95), "nowin95");
	ma = mount_argb(ma, args.flags & MSDOSFS_MNT_KICONV, "nokiconv");
	ma = mount_argsu(ma, "cs_win", args.cs_win, 64);
	ma = mount_argsu(ma, "cs_dos", args.cs_dos, 64);
	ma = mount_argsu(ma, "cs_local", args.cs_local, 64);
	return kernel_mount(ma, flags);
}

// GEOM topology calls run with Giant given up completely.
static int msdosfs_geom_open(struct vnode *devvp, struct g_consumer **cpp, int wr)
{
	// error is declared ahead of DROP_GIANT because that macro opens a block which PICKUP_GIANT
	// closes; a variable declared between them would be out of scope at the return.
	int error;
	DROP_GIANT();
	g_topology_lock();
	error = g_vfs_open(devvp, cpp, "msdos", wr);
	g_topology_unlock();
	PICKUP_GIANT();
	return error;
}

// r, w and e are changes to the consumer's read, write and exclusive counts, not new values: w =
// -1 gives up write access and w = 1 asks for it.
static int msdosfs_geom_access(struct g_consumer *cp, int r, int w, int e)
{
	int error;
	DROP_GIANT();
	g_topology_lock();
	error = g_access(cp, r, w, e);
	g_topology_unlock();
	PICKUP_GIANT();
	return error;
}

static void msdosfs_geom_close(struct g_consumer *cp, struct vnode *devvp, struct thread *td)
{
	DROP_GIANT();
	g_topology_lock();
	g_vfs_close(cp, td);
	g_topology_unlock();
	PICKUP_GIANT();
	// g_vfs_open pointed the device's buffer object at GEOM. It goes back to the plain device
	// operations, so later I/O on the vnode does not reach the closed consumer.
	devvp->v_bufobj.bo_ops = &buf_ops_bio;
	devvp->v_bufobj.bo_private = devvp;
}

// Zero is not a power of two here, so a zero field from the boot sector fails the test.
static inline bool powerof2(uint32_t x) { return x != 0 && (x & (x - 1)) == 0; }

// Checks the boot sector and derives the volume layout from it. The record must arrive zeroed,
// because several fields, such as msm_current_fat, are set on some paths only. Sector counts are
// converted to 512-byte blocks midway, so the checks before that point work in sectors and those
// after it in blocks.
int msdosfs_read_bpb(struct msdosfs_mount_data *pmp, const u_char *bsp)
{
	pmp->msm_bytes_per_sector = getushort(bsp + BS_BYTES_PER_SECTOR);
	uint32_t spc = bsp[BS_SECTORS_PER_CLUSTER];
	pmp->msm_reserved_sectors = getushort(bsp + BS_RESERVED_SECTORS);
	pmp->msm_fat_count = bsp[BS_FAT_COUNT];
	pmp->msm_root_entries = getushort(bsp + BS_ROOT_ENTRIES);
	pmp->msm_sectors16 = getushort(bsp + BS_SECTORS16);
	pmp->msm_media = bsp[BS_MEDIA];
	pmp->msm_fat_blocks = getushort(bsp + BS_FAT_SECTORS16);
	pmp->msm_sectors_per_track = getushort(bsp + BS_SECTORS_PER_TRACK);
	pmp->msm_heads = getushort(bsp + BS_HEADS);

	// Tested first, since the size limit below divides by the sector size over 32.
	if (pmp->msm_bytes_per_sector < 512 || spc == 0)
		return EINVAL;
	if (pmp->msm_heads == 0 || pmp->msm_sectors_per_track == 0 ||
	    pmp->msm_sectors_per_track > 63)
		return EINVAL;
	// A zero 16-bit sector count means that the 32-bit field holds the real one.
	if (pmp->msm_sectors16 == 0) {
		pmp->msm_hidden_sectors = getulong(bsp + BS_HIDDEN_SECTORS);
		pmp->msm_total_blocks = getulong(bsp + BS_SECTORS32);
	} else {
		pmp->msm_hidden_sectors = getushort(bsp + BS_HIDDEN_SECTORS);
		pmp->msm_total_blocks = pmp->msm_sectors16;
	}
	// With 512-byte sectors the limit is 0xffffffff / 16 + 1 = 268435456 sectors. Larger
	// power-of-two sectors lower it in proportion, so the count converted to 512-byte blocks stays
	// within 2^28 and the multiplication below cannot wrap.
	if (pmp->msm_total_blocks > 0xffffffffu / (pmp->msm_bytes_per_sector / 32u) + 1u) {
		printf("mountmsdosfs(): disk too big, sorry\n");
		return EINVAL;
	}
	// A root directory with no fixed entries marks FAT32, whose 16-bit sector count and FAT size
	// must then be zero, as must the version.
	if (pmp->msm_root_entries == 0) {
		if (pmp->msm_sectors16 != 0 || pmp->msm_fat_blocks != 0 ||
		    getushort(bsp + BS_FS_VERSION) != 0) {
			printf("mountmsdosfs(): bad FAT32 filesystem\n");
			return EINVAL;
		}
		pmp->msm_fat_mask = FAT32_MASK;
		pmp->msm_fat_multiplier = 4;
		pmp->msm_fat_divisor = 1;
		pmp->msm_fat_blocks = getulong(bsp + BS_FAT_SECTORS32);
		uint16_t ext = getushort(bsp + BS_EXT_FLAGS);
		// Bit 0x80 turns mirroring off and the low four bits name the active FAT; otherwise
		// changes go to all copies.
		if (ext & 0x80)
			pmp->msm_current_fat = ext & 0x0f;
		else
			pmp->msm_flags |= MSDOSFS_FAT_MIRROR;
	} else {
		// FAT12 and FAT16 have no such flags field and keep their copies mirrored.
		pmp->msm_flags |= MSDOSFS_FAT_MIRROR;
	}
	if (!powerof2(spc) || !powerof2(pmp->msm_bytes_per_sector) ||
	    pmp->msm_total_blocks == 0 || pmp->msm_fat_blocks == 0)
		return EINVAL;
	// With no reserved sector FAT 0 would lie on the boot sector, and the
	// first FAT write would overwrite it.
	if (pmp->msm_reserved_sectors == 0)
		return EINVAL;
	// A named active FAT must be one of the volume's.
	if (pmp->msm_current_fat >= pmp->msm_fat_count)
		return EINVAL;

	// From here on, sizes and positions count 512-byte blocks. With 2048-byte sectors bps is 4,
	// and 100 reserved sectors become block 400.
	uint32_t bps = pmp->msm_bytes_per_sector / 512;
	pmp->msm_blocks_per_sector = bps;
	pmp->msm_total_blocks *= bps;
	pmp->msm_hidden_sectors *= bps;
	pmp->msm_fat_blocks *= bps;
	uint32_t bpc = spc * bps;
	// With the power-of-two checks above, the largest cluster accepted is 128 blocks, or 64 KB.
	if (bpc >= 256)
		return EINVAL;
	pmp->msm_fat_start = (uint32_t)pmp->msm_reserved_sectors * bps;

	// Computed in 64 bits, so the product of FAT count and FAT size cannot wrap and slip past the
	// bounds check below.
	uint64_t fat_end = (uint64_t)pmp->msm_fat_count * pmp->msm_fat_blocks + pmp->msm_fat_start;
	uint64_t data_start;
	// The mask is still zero for FAT12 and FAT16 at this point, which is enough to tell FAT32
	// apart. msm_root_dir_block holds a cluster number on FAT32 and a block number on the others.
	if (FAT32(pmp)) {
		pmp->msm_root_dir_block = getulong(bsp + BS_ROOT_CLUSTER);
		data_start = fat_end;
		pmp->msm_fsinfo_block = (uint32_t)getushort(bsp + BS_FSINFO_SECTOR) * bps;
	} else {
		pmp->msm_root_dir_block = (uint32_t)fat_end;
		// Rounded up to whole blocks: 224 entries take (224 * 32 + 511) / 512 = 14.
		pmp->msm_root_dir_blocks = ((uint32_t)pmp->msm_root_entries * DE_SIZE + 511) / 512;
		data_start = fat_end + pmp->msm_root_dir_blocks;
	}
	// The FATs, the root area and the first data block lie inside the volume.
	if (fat_end > pmp->msm_total_blocks || data_start >= pmp->msm_total_blocks)
		return EINVAL;
	pmp->msm_first_data_block = (uint32_t)data_start;
	// Cluster numbers start at 2, so the highest is the count plus 1. With 2880 blocks, 1
	// reserved, two FATs of 9 and 14 root blocks, data starts at 33; one-block clusters then give
	// 2847 + 1 = 2848.
	pmp->msm_max_cluster = (pmp->msm_total_blocks - pmp->msm_first_data_block) / bpc + 1;
	pmp->msm_fat_bytes = pmp->msm_fat_blocks * 512;

	if (!FAT32(pmp)) {
		// Outside FAT32 the number of clusters alone decides the entry width. FAT12 packs two
		// entries into three bytes, hence multiplier 3 and divisor 2.
		if (pmp->msm_max_cluster <= 4084) {
			pmp->msm_fat_mask = FAT12_MASK;
			pmp->msm_fat_multiplier = 3;
			pmp->msm_fat_divisor = 2;
		} else {
			pmp->msm_fat_mask = FAT16_MASK;
			pmp->msm_fat_multiplier = 2;
			pmp->msm_fat_divisor = 1;
		}
	}
	uint32_t capacity = pmp->msm_fat_bytes / pmp->msm_fat_multiplier * pmp->msm_fat_divisor;
	// Entries 0 to msm_max_cluster need msm_max_cluster + 1 places in the FAT. A FAT12 of 9 blocks
	// has 4608 / 3 * 2 = 3072 places, enough for 2848. A FAT too small lowers the limit, so no
	// cluster without an entry is handed out.
	if (capacity <= pmp->msm_max_cluster) {
		printf("Warning: number of clusters (%ld) exceeds FAT capacity (%ld)\n",
		       (long)pmp->msm_max_cluster + 1, (long)capacity);
		pmp->msm_max_cluster = capacity - 1;
	}
	// Three sectors hold a whole number of 12-bit entries (1536 bytes are 1024 entries), so no
	// entry is split between two reads. 4096 bytes divide evenly by 2 and by 4.
	pmp->msm_fat_io_bytes = FAT12(pmp) ? 3u * pmp->msm_bytes_per_sector : 4096u;
	pmp->msm_fat_io_blocks = pmp->msm_fat_io_bytes / 512;
	// Every read of the FAT and of FSInfo must fit one buffer: sectors
	// that large would leave the mount without a buffer for them.
	if (pmp->msm_fat_io_bytes > MAXBSIZE ||
	    (pmp->msm_fsinfo_block != 0 && (1024u << (bps >> 2)) > MAXBSIZE)) {
		printf("mountmsdosfs(): sectors of %u bytes are too large\n",
		       (u_int)pmp->msm_bytes_per_sector);
		return EINVAL;
	}
	pmp->msm_block_shift = 9;
	pmp->msm_cluster_bytes = bpc * 512;
	pmp->msm_cluster_mask = pmp->msm_cluster_bytes - 1;
	if (!powerof2(pmp->msm_cluster_bytes))
		return EINVAL;
	// The size is a nonzero power of two, so its trailing zero count is the shift: 4096 gives mask
	// 4095 and shift 12.
	pmp->msm_cluster_shift = (uint32_t)__builtin_ctz(pmp->msm_cluster_bytes);
	return 0;
}

// FSInfo: the next-free hint when all four signatures match.
static int msdosfs_read_fsinfo(struct msdosfs_mount_data *pmp, struct vnode *devvp)
{
	struct buf *bp;
	// Gives 1024 bytes for sectors of 512 and 1024, 2048 for 2048 and 4096 for 4096, so the read
	// covers whole sectors. The buffer limit in msdosfs_read_bpb uses the same formula; change
	// both together.
	int size = 1024 << (pmp->msm_blocks_per_sector >> 2);
	int error = bread(devvp, pmp->msm_fsinfo_block, size, NOCRED, &bp);
	if (error != 0) {
		brelse(bp);
		return error;
	}
	const u_char *fp = (const u_char *)bp->b_data;
	// The sector's own three signatures; the bytes at 1020 lie in the next
	// sector on 512-byte media, where the tools that make FAT32 volumes
	// write none, so they are not asked for.
	static const u_char trail[4] = {0, 0, 0x55, 0xaa};
	if (memcmp(fp + FSI_LEAD_SIG, "RRaA", 4) == 0 &&
	    memcmp(fp + FSI_STRUC_SIG, "rrAa", 4) == 0 &&
	    memcmp(fp + FSI_TRAIL_SIG1, trail, 4) == 0) {
		pmp->msm_next_free = getulong(fp + FSI_NEXT_FREE);
		// 0xffffffff means that the hint is unknown, so the search for free clusters starts at the
		// first one.
		if (pmp->msm_next_free == 0xffffffffu)
			pmp->msm_next_free = CLUST_FIRST;
	} else {
		// Zero stands for "no FSInfo". A bad signature does not stop the mount; it just goes on
		// without the hint.
		pmp->msm_fsinfo_block = 0;
	}
	brelse(bp);
	// msm_max_cluster may have been lowered to the FAT's capacity, so the hint is checked against
	// the final value.
	if (pmp->msm_fsinfo_block != 0 && pmp->msm_next_free > pmp->msm_max_cluster) {
		printf("Next free cluster in FSInfo (%lu) exceeds maxcluster (%lu)\n",
		       (u_long)pmp->msm_next_free, (u_long)pmp->msm_max_cluster);
		return EINVAL;
	}
	return 0;
}

// Looks at the option and at the mount flag, because a read-only request can arrive either way.
static bool msdosfs_ro_requested(struct mount *mp)
{
	return vfs_flagopt(mp->mnt_optnew, "ro", nullptr, 0) || (mp->mnt_flag & MF_RDONLY);
}

// Builds the mount record from the device. devvp comes in locked and referenced and is unlocked
// here in every case. The reference stays with the mount on success, to be dropped by
// msdosfs_unmount, and with the caller on failure.
static int mountmsdosfs(struct vnode *devvp, struct mount *mp, struct thread *td)
{
	struct cdev *dev = devvp->v_rdev;
	struct msdosfs_mount_data *pmp = nullptr;
	struct g_consumer *cp;
	struct buf *bp = nullptr;
	bool ronly = msdosfs_ro_requested(mp);

	// A read-only mount opens the device without a write count; msdosfs_upgrade adds one later.
	int error = msdosfs_geom_open(devvp, &cp, ronly ? 0 : 1);
	VOP_UNLOCK(devvp, 0, td);
	if (error != 0)
		return error;
	struct bufobj *bo = &devvp->v_bufobj;

	if ((error = bread(devvp, 0, BS_READ_BYTES, NOCRED, &bp)) != 0)
		goto error_exit;
	// M_ZERO is required: msdosfs_read_bpb leaves some fields alone, and the error path takes a
	// null msm_inuse_map to mean not yet allocated.
	pmp = (struct msdosfs_mount_data *)malloc(sizeof(*pmp), M_MSDOSFSMNT, M_WAITOK | M_ZERO);
	pmp->msm_mount = mp;
	pmp->msm_vnodeops = &msdosfs_vnodeops;
	pmp->msm_consumer = cp;
	pmp->msm_buffer_object = bo;
	pmp->msm_device_vnode = devvp;
	if ((error = msdosfs_read_bpb(pmp, (const u_char *)bp->b_data)) != 0)
		goto error_exit;
	brelse(bp);
	bp = nullptr;
	// A volume that claims more sectors than its device holds would hand
	// out clusters whose writes never land: its last sector must be there.
	error = bread(devvp, (int64_t)pmp->msm_total_blocks - pmp->msm_blocks_per_sector,
		      pmp->msm_bytes_per_sector, NOCRED, &bp);
	// A read across the end of a device may succeed but come back short, so the residue is checked
	// as well as the error.
	if (error != 0 || bp->b_resid != 0) {
		printf("mountmsdosfs(): the volume runs past the end of its device\n");
		error = EINVAL;
		goto error_exit;
	}
	// The sector was read only as a probe. Dropping the buffer keeps a sector-sized one from
	// staying at a block that file I/O reads in cluster units.
	bp->b_flags |= B_INVAL | B_NOCACHE;
	brelse(bp);
	bp = nullptr;

	if (pmp->msm_fsinfo_block != 0 && (error = msdosfs_read_fsinfo(pmp, devvp)) != 0)
		goto error_exit;

	// One bit for each cluster number from 0 to msm_max_cluster: 2848 gives (2848 + 32) / 32 = 90
	// words, or 2880 bits. fillinusemap then loads it from the FAT.
	pmp->msm_inuse_map = (uint32_t *)malloc(
	    ((pmp->msm_max_cluster + 32) / 32) * sizeof(uint32_t), M_MSDOSFSFAT, M_WAITOK);
	if ((error = fillinusemap(pmp)) != 0)
		goto error_exit;

	if (mp->mnt_flag & MF_SYNC)
		pmp->msm_flags |= MSDOSFS_WAIT_ON_FAT;
	if (ronly) {
		pmp->msm_flags |= MSDOSFS_READ_ONLY;
	} else {
		// The volume is marked dirty as the last step that can fail, so a mount refused earlier
		// leaves the disk unwritten.
		if ((error = markvoldirty(pmp, 1)) != 0)
			goto error_exit;
		pmp->msm_fat_modified = 1;
	}
	mp->mnt_data = pmp;
	mp->mnt_stat.f_fsid.val[0] = (int32_t)dev2udev(dev);
	mp->mnt_stat.f_fsid.val[1] = (int32_t)mp->mnt_vfc->vfc_typenum;
	MNT_ILOCK(mp);
	mp->mnt_flag |= MF_LOCAL;
	MNT_IUNLOCK(mp);
	return 0;

// Undoes whatever was reached; null pointers tell which steps were not. The consumer is closed
// before the record is freed, and devvp's reference is left for the caller.
error_exit:
	if (bp != nullptr)
		brelse(bp);
	msdosfs_geom_close(cp, devvp, td);
	if (pmp != nullptr) {
		if (pmp->msm_inuse_map != nullptr)
			free(pmp->msm_inuse_map, M_MSDOSFSFAT);
		free(pmp, M_MSDOSFSMNT);
	}
	mp->mnt_data = nullptr;
	return error;
}

// Applies the options shared by a new mount and an update: character conversion, owner, masks and
// the choice of name form. It needs mnt_data in place, so msdosfs_mount calls it after
// mountmsdosfs.
static int update_mp(struct mount *mp, struct thread *td)
{
	struct msdosfs_mount_data *pmp = VFSTOMSDOSFS(mp);
	struct vfsoptlist *opts = mp->mnt_optnew;
	int error;

	if (vfs_flagopt(opts, "kiconv", nullptr, 0)) {
		if (msdosfs_iconv != nullptr) {
			// All three names or none: the module is never handed a
			// null name.
			char *cs[3];
			static const char *const names[3] = {"cs_win", "cs_local", "cs_dos"};
			for (int i = 0; i < 3; i++) {
				// The names are collected before the first pair is opened, so a missing one fails
				// with nothing half set up.
				cs[i] = vfs_getopts(opts, names[i], &error);
				if (cs[i] == nullptr)
					return error != 0 ? error : ENOENT;
			}
			char *cs_win = cs[0], *cs_local = cs[1], *cs_dos = cs[2];
			// The target charset comes first and the source second, one handle for each direction.
			msdosfs_iconv->open_pair(cs_win, cs_local, &pmp->msm_conv_local_to_win);
			msdosfs_iconv->open_pair(cs_local, cs_win, &pmp->msm_conv_win_to_local);
			msdosfs_iconv->open_pair(cs_dos, cs_local, &pmp->msm_conv_local_to_dos);
			msdosfs_iconv->open_pair(cs_local, cs_dos, &pmp->msm_conv_dos_to_local);
		} else {
			pmp->msm_conv_local_to_win = pmp->msm_conv_win_to_local = nullptr;
			pmp->msm_conv_local_to_dos = pmp->msm_conv_dos_to_local = nullptr;
		}
	}
	int v;
	// vfs_scanopt returns the number of values converted, so an option that is absent or not a
	// number leaves the earlier value in place.
	if (vfs_scanopt(opts, "gid", "%d", &v) == 1)
		pmp->msm_gid = (uint32_t)v;
	if (vfs_scanopt(opts, "uid", "%d", &v) == 1)
		pmp->msm_uid = (uint32_t)v;
	if (vfs_scanopt(opts, "mask", "%d", &v) == 1)
		pmp->msm_file_mask = (uint16_t)(v & 0xfff);
	if (vfs_scanopt(opts, "dirmask", "%d", &v) == 1)
		pmp->msm_dir_mask = (uint16_t)(v & 0xfff);

	static const struct {
		const char *name;
		uint32_t flag;
	} flagopts[] = {{"shortname", MSDOSFS_MNT_SHORTNAME},
			{"longname", MSDOSFS_MNT_LONGNAME},
			{"kiconv", MSDOSFS_MNT_KICONV}};
	// Flags are cleared as well as set, so an update that leaves out one of these options turns it
	// off.
	for (auto &f : flagopts) {
		if (vfs_flagopt(opts, f.name, nullptr, 0))
			pmp->msm_flags |= f.flag;
		else
			pmp->msm_flags &= ~f.flag;
	}
	if (vfs_flagopt(opts, "win95", nullptr, 0))
		pmp->msm_flags &= ~MSDOSFS_MNT_NOWIN95;
	else
		pmp->msm_flags |= MSDOSFS_MNT_NOWIN95;

	// Without long-name support, short names are the one form left. This must run after the flags
	// above are settled.
	if (pmp->msm_flags & MSDOSFS_MNT_NOWIN95) {
		pmp->msm_flags |= MSDOSFS_MNT_SHORTNAME;
	} else if (!(pmp->msm_flags & (MSDOSFS_MNT_SHORTNAME | MSDOSFS_MNT_LONGNAME))) {
		// With neither form requested, FAT32 gets long names, while on FAT12 and FAT16 the root
		// directory's contents decide; an empty root counts as long.
		if (FAT32(pmp)) {
			pmp->msm_flags |= MSDOSFS_MNT_LONGNAME;
		} else {
			struct vnode *rootvp;
			if ((error = msdosfs_root(mp, LK_EXCLUSIVE, &rootvp, td)) != 0)
				return error;
			pmp->msm_flags |=
			    findwin95(VTODE(rootvp)) ? MSDOSFS_MNT_LONGNAME : MSDOSFS_MNT_SHORTNAME;
			// msdosfs_root returned the vnode locked and referenced; vput gives both back.
			vput(rootvp);
		}
	}
	return 0;
}

// Read-write to read-only.
static int msdosfs_downgrade(struct mount *mp, struct thread *td)
{
	struct msdosfs_mount_data *pmp = VFSTOMSDOSFS(mp);
	// Pending writes must reach the disk before the write count is dropped below.
	int error = msdosfs_sync(mp, MNT_WAIT, td);
	if (error != 0)
		return error;
	// FLUSH_WRITERS aims at vnodes open for writing, so readers can carry on across the change.
	// Without MF_FORCE a file still open for writing makes the downgrade fail.
	int flags = FLUSH_WRITERS | ((mp->mnt_flag & MF_FORCE) ? FLUSH_FORCE : 0);
	if ((error = vflush(mp, 0, flags, td)) != 0)
		return error;
	if ((error = msdosfs_geom_access(pmp->msm_consumer, 0, -1, 0)) != 0)
		return error;
	// msdosfs_sync panics when this is set on a read-only mount, so it is cleared before
	// msdosfs_update sets the read-only flag.
	pmp->msm_fat_modified = 0;
	return 0;
}

// Read-only to read-write.
static int msdosfs_upgrade(struct mount *mp, struct thread *td)
{
	struct msdosfs_mount_data *pmp = VFSTOMSDOSFS(mp);
	struct vnode *devvp = pmp->msm_device_vnode;
	int error;
	// A caller without the privilege needs both read and write permission on the device itself.
	if (priv_check(td, PRIV_ROOT) != 0) {
		vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY, td);
		error = VOP_ACCESS(devvp, VREAD | VWRITE, td->td_ucred, td);
		VOP_UNLOCK(devvp, 0, td);
		if (error != 0)
			return error;
	}
	if ((error = msdosfs_geom_access(pmp->msm_consumer, 0, 1, 0)) != 0)
		return error;
	// The flag has to go first, because markvoldirty returns EROFS while it is set.
	pmp->msm_flags &= ~MSDOSFS_READ_ONLY;
	if ((error = markvoldirty(pmp, 1)) != 0) {
		// Still read-only: the write access goes again with the mark.
		pmp->msm_flags |= MSDOSFS_READ_ONLY;
		(void)msdosfs_geom_access(pmp->msm_consumer, 0, -1, 0);
		return error;
	}
	return 0;
}

static int msdosfs_update(struct mount *mp, struct thread *td)
{
	struct msdosfs_mount_data *pmp = VFSTOMSDOSFS(mp);
	struct vfsoptlist *opts = mp->mnt_optnew;
	void *exp;
	int len, error;
	// A nonzero first word marks a real export request. Its result is tagged with 0x40000000, so
	// that msdosfs_mount can tell an export that succeeded from a normal update and stop there.
	if (vfs_getopt(opts, "export", &exp, &len) == 0 && len == MSDOSFS_EXPORT_ARGS_SIZE &&
	    *(int *)exp != 0)
		return vfs_export(mp, (struct export_args *)exp) | 0x40000000;
	bool ro = vfs_flagopt(opts, "ro", nullptr, 0);
	if (!(pmp->msm_flags & MSDOSFS_READ_ONLY) && ro) {
		if ((error = msdosfs_downgrade(mp, td)) != 0)
			return error;
	} else if ((pmp->msm_flags & MSDOSFS_READ_ONLY) && !ro) {
		if ((error = msdosfs_upgrade(mp, td)) != 0)
			return error;
	}
	MNT_ILOCK(mp);
	// The record and the mount each hold a read-only flag, and both are brought in line here,
	// under the mount's interlock, after the change of mode has succeeded.
	if (ro) {
		pmp->msm_flags |= MSDOSFS_READ_ONLY;
		mp->mnt_flag |= MF_RDONLY;
	} else {
		pmp->msm_flags &= ~MSDOSFS_READ_ONLY;
		mp->mnt_flag &= ~MF_RDONLY;
	}
	MNT_IUNLOCK(mp);
	return 0;
}

// Entry point for new mounts and updates. A new mount looks up and checks the device, builds the
// record with mountmsdosfs and then applies options with update_mp; an update changes mode first
// and then passes through the same device lookup.
int msdosfs_mount(struct mount *mp, struct thread *td)
{
	struct vfsoptlist *opts = mp->mnt_optnew;
	int error;

	if (vfs_filteropt(opts, msdosfs_opts) != 0)
		return EINVAL;
	if (mp->mnt_flag & MF_UPDATE) {
		error = msdosfs_update(mp, td);
		// An export request ends the update with its own result.
		if (error & 0x40000000)
			return error & ~0x40000000;
		if (error != 0)
			return error;
	}
	char *fspec = vfs_getopts(opts, "from", &error);
	if (fspec == nullptr)
		return EINVAL;
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK | LOCKRESULT, UIO_SYSSPACE, fspec, td);
	if ((error = namei(&nd)) != 0)
		return error;
	// Frees the path buffer only; the locked, referenced device vnode is still needed.
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	struct vnode *devvp = nd.ni_vp;
	if (!vn_isdisk(devvp, &error)) {
		vput(devvp);
		return error;
	}
	// Without the privilege, the caller must be able to read the device, and to write it too
	// unless the mount is read-only.
	if (priv_check(td, PRIV_ROOT) != 0) {
		int accmode = VREAD;
		if (!msdosfs_ro_requested(mp))
			accmode |= VWRITE;
		if ((error = VOP_ACCESS(devvp, accmode, td->td_ucred, td)) != 0) {
			vput(devvp);
			return error;
		}
	}
	if (!(mp->mnt_flag & MF_UPDATE)) {
		error = mountmsdosfs(devvp, mp, td);
		if (error != 0) {
			// mountmsdosfs has already unlocked the vnode, so vrele drops just the reference,
			// where the earlier exits use vput.
			vrele(devvp);
			return error;
		}
	} else {
		// An update must name the device already mounted. The mount has its own reference, so the
		// one from this lookup is dropped either way.
		error = devvp != VFSTOMSDOSFS(mp)->msm_device_vnode ? EINVAL : 0;
		vput(devvp);
		if (error != 0)
			return error;
	}
	// A new mount is complete at this point, so failure has to take it down through the full
	// unmount, which also releases the device. A failed update leaves the volume mounted.
	if ((error = update_mp(mp, td)) != 0) {
		if (!(mp->mnt_flag & MF_UPDATE))
			msdosfs_unmount(mp, MF_FORCE, td);
		return error;
	}
	vfs_mountedfrom(mp, fspec);
	return 0;
}

int msdosfs_unmount(struct mount *mp, int mntflags, struct thread *td)
{
	struct msdosfs_mount_data *pmp = VFSTOMSDOSFS(mp);
	int flags = (mntflags & MF_FORCE) ? FLUSH_FORCE : 0;
	// Files are flushed before anything is taken down; without MF_FORCE a busy volume returns here
	// still intact.
	int error = vflush(mp, 0, flags, td);
	if (error != 0)
		return error;
	if ((pmp->msm_flags & MSDOSFS_MNT_KICONV) && msdosfs_iconv != nullptr) {
		void *handles[4] = {pmp->msm_conv_win_to_local, pmp->msm_conv_local_to_win,
				    pmp->msm_conv_dos_to_local, pmp->msm_conv_local_to_dos};
		for (void *h : handles)
			if (h != nullptr)
				msdosfs_iconv->close_pair(h);
	}
	if (!(pmp->msm_flags & MSDOSFS_READ_ONLY)) {
		// The clean mark follows the flush, while the device is still open for writing. Read-only
		// mounts are skipped, as markvoldirty would refuse them.
		error = markvoldirty(pmp, 0);
		if (error != 0 && !(mntflags & MF_FORCE))
			return error;
		if (error == ENXIO) {
			// A disk that went away: its dirty buffers would keep
			// the syncer (and every shutdown) trying to write them.
			struct vnode *devvp = pmp->msm_device_vnode;
			vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY, td);
			// Without a save flag vinvalbuf throws dirty buffers away instead of writing them.
			vinvalbuf(devvp, 0, NOCRED, td, 0, 0);
			VOP_UNLOCK(devvp, 0, td);
		}
	}
	// Closing resets fields inside the device vnode, so it must come before the reference is
	// dropped, and before the record holding the consumer is freed.
	msdosfs_geom_close(pmp->msm_consumer, pmp->msm_device_vnode, td);
	vrele(pmp->msm_device_vnode);
	free(pmp->msm_inuse_map, M_MSDOSFSFAT);
	free(pmp, M_MSDOSFSMNT);
	mp->mnt_data = nullptr;
	MNT_ILOCK(mp);
	mp->mnt_flag &= ~MF_LOCAL;
	MNT_IUNLOCK(mp);
	return 0;
}

int msdosfs_root(struct mount *mp, int, struct vnode **vpp, struct thread *)
{
	struct msdosfs_node *ndep;
	int error = deget(VFSTOMSDOSFS(mp), MSDOSFSROOT, MSDOSFSROOT_OFS, &ndep);
	if (error != 0)
		return error;
	*vpp = DETOV(ndep);
	return 0;
}

int msdosfs_statfs(struct mount *mp, struct statfs *sbp, struct thread *)
{
	struct msdosfs_mount_data *pmp = VFSTOMSDOSFS(mp);
	sbp->f_bsize = pmp->msm_cluster_bytes;
	sbp->f_iosize = pmp->msm_cluster_bytes;
	// Counts cluster numbers from 0, so the two reserved ones are included.
	sbp->f_blocks = (uint64_t)pmp->msm_max_cluster + 1;
	sbp->f_bfree = pmp->msm_free_clusters;
	sbp->f_bavail = pmp->msm_free_clusters;
	// FAT has no inode table. The fixed root's entry count stands in, which is 0 on FAT32.
	sbp->f_files = pmp->msm_root_entries;
	sbp->f_ffree = 0;
	return 0;
}

// Called with the vnode's interlock held, which keeps the fields tested here steady. A lazy sync
// skips vnodes whose sole pending work is dirty buffers.
static bool msdosfs_needs_sync(struct vnode *vp, int waitfor)
{
	if (vp->v_type == VNON || (vp->v_iflag & VI_DOOMED) || vp->v_data == nullptr)
		return false;
	struct msdosfs_node *dep = VTODE(vp);
	if ((dep->msn_flags & (MSN_ACCESS | MSN_CREATE | MSN_UPDATE | MSN_MODIFIED)) == 0 &&
	    (vp->v_bufobj.bo_dirty.bv_cnt == 0 || waitfor == MNT_LAZY))
		return false;
	return true;
}

// Writes out changed files first and the device vnode last. An error does not stop the walk; the
// latest one is returned.
int msdosfs_sync(struct mount *mp, int waitfor, struct thread *td)
{
	struct msdosfs_mount_data *pmp = VFSTOMSDOSFS(mp);
	struct vnode *vp, *mvp;
	int error, allerror = 0;
	if (pmp->msm_fat_modified && (pmp->msm_flags & MSDOSFS_READ_ONLY))
		panic("msdosfs_sync: rofs mod");
	MNT_ILOCK(mp);
loop:
	for (vp = __mnt_vnode_first(&mvp, mp); vp != nullptr; vp = __mnt_vnode_next(&mvp, mp)) {
		mtx_lock(&vp->v_interlock);
		if (!msdosfs_needs_sync(vp, waitfor)) {
			mtx_unlock(&vp->v_interlock);
			continue;
		}
		MNT_IUNLOCK(mp);
		// LK_INTERLOCK hands the held interlock over to vget, and LK_NOWAIT passes over a vnode
		// locked by someone else instead of waiting. The mount's interlock is released first
		// because vget and the fsync may sleep.
		error = vget(vp, LK_EXCLUSIVE | LK_NOWAIT | LK_INTERLOCK, td);
		if (error != 0) {
			MNT_ILOCK(mp);
			// ENOENT means that the vnode was recycled meanwhile, so the walk drops its marker and
			// starts again.
			if (error == ENOENT) {
				__mnt_vnode_markerfree(&mvp, mp);
				goto loop;
			}
			continue;
		}
		if ((error = VOP_FSYNC(vp, waitfor, td)) != 0)
			allerror = error;
		vput(vp);
		MNT_ILOCK(mp);
	}
	MNT_IUNLOCK(mp);
	// FAT and directory blocks belong to the device vnode and may be dirtied by the file syncs
	// above, so they go last.
	if (waitfor != MNT_LAZY) {
		struct vnode *devvp = pmp->msm_device_vnode;
		vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY, td);
		if ((error = VOP_FSYNC(devvp, waitfor, td)) != 0)
			allerror = error;
		VOP_UNLOCK(devvp, 0, td);
	}
	return allerror;
}

int msdosfs_fhtovp(struct mount *mp, struct fid *fhp, struct vnode **vpp)
{
	auto *defhp = (struct msdosfs_fid *)fhp;
	struct msdosfs_node *dep;
	// A handle comes from outside: an offset between entries would read
	// and write an entry across the end of its block.
	if (defhp->mf_len != sizeof(struct msdosfs_fid) ||
	    (defhp->mf_dir_offset != MSDOSFSROOT_OFS && defhp->mf_dir_offset % DE_SIZE != 0)) {
		*vpp = nullptr;
		return ESTALE;
	}
	int error = deget(VFSTOMSDOSFS(mp), defhp->mf_dir_cluster, defhp->mf_dir_offset, &dep);
	if (error != 0) {
		*vpp = nullptr;
		return error;
	}
	*vpp = DETOV(dep);
	// A file reached by handle skips the open call, so its VM object is set up here when the
	// kernel provides the function.
	if (vnode_create_vobject != nullptr)
		vnode_create_vobject(*vpp, dep->msn_file_size, curthread);
	return 0;
}

// Stores the same cluster and offset pair that deget takes, so msdosfs_fhtovp can find the node
// again. The pad is zeroed to make handles of one file compare equal byte for byte.
int msdosfs_vptofh(struct vnode *vp, struct fid *fhp)
{
	struct msdosfs_node *dep = VTODE(vp);
	auto *defhp = (struct msdosfs_fid *)fhp;
	defhp->mf_len = sizeof(struct msdosfs_fid);
	defhp->mf_pad = 0;
	defhp->mf_dir_cluster = dep->msn_dir_cluster;
	defhp->mf_dir_offset = dep->msn_dir_offset;
	return 0;
}

// The mark goes into every mirrored copy: FAT writes copy the unit
// holding it, and copies left differing are a damaged volume to checkers.
static int markvoldirty_copy(struct msdosfs_mount_data *pmp, int64_t bn, uint32_t bsize,
			     uint32_t bo, int dirty);

int markvoldirty(struct msdosfs_mount_data *pmp, int dirty)
{
	// FAT12 entries have no room for the mark, so this succeeds without writing, even on a
	// read-only mount.
	if (FAT12(pmp))
		return 0;
	if (pmp->msm_flags & MSDOSFS_READ_ONLY)
		return EROFS;
	int64_t bn;
	uint32_t bsize, bo;
	// The mark lives in FAT entry 1, whose byte offset equals the entry size: 2 on FAT16 and 4 on
	// FAT32.
	fatblock(pmp, pmp->msm_fat_multiplier / pmp->msm_fat_divisor, &bn, &bsize, &bo);
	int error = markvoldirty_copy(pmp, bn, bsize, bo, dirty);
	if (error != 0 || !(pmp->msm_flags & MSDOSFS_FAT_MIRROR))
		return error;
	// Copy i starts i * msm_fat_blocks after the first; the loop ends at the first copy that
	// fails.
	for (uint32_t i = 1; i < pmp->msm_fat_count && error == 0; i++)
		error = markvoldirty_copy(pmp, bn + (int64_t)i * pmp->msm_fat_blocks, bsize, bo, dirty);
	return error;
}

static int markvoldirty_copy(struct msdosfs_mount_data *pmp, int64_t bn, uint32_t bsize,
			     uint32_t bo, int dirty)
{
	struct buf *bp;
	int error = bread(pmp->msm_device_vnode, bn, (int)bsize, NOCRED, &bp);
	if (error != 0) {
		brelse(bp);
		return error;
	}
	u_char *p = (u_char *)bp->b_data + bo;
	// A set bit means clean, so marking dirty clears it: 0x0fffffff becomes 0x07ffffff on FAT32,
	// and 0xffff becomes 0x7fff on FAT16. The other bits of the entry are kept.
	if (FAT32(pmp)) {
		uint32_t v = getulong(p);
		v = dirty ? (v & ~0x08000000u) : (v | 0x08000000u);
		putulong(p, v);
	} else {
		uint32_t v = getushort(p);
		v = dirty ? (v & ~0x8000u) : (v | 0x8000u);
		putushort(p, v);
	}
	// bwrite waits for the disk and releases the buffer, so the caller knows the mark's fate
	// before it goes on.
	return bwrite(bp);
}

} // extern "C"
