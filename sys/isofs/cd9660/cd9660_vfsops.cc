// The file-system type "cd9660": read-only ISO 9660 volumes (High Sierra,
// Joliet, Rock Ridge). Mounting scans the volume descriptors, picks the
// primary or a Joliet descriptor and probes for Rock Ridge; then the
// root, statistics, vnodes by file number and file handles.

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
#include "isofs/cd9660/cd9660_mount.h"
#include "vm/vnode_pager.h"
#include "isofs/cd9660/cd9660_node.h"
#include "isofs/cd9660/iso.h"

// Connects the read-only cd9660 type to the kernel's mount layer and turns a disk device into a
// mounted volume. The old-style argument structure is rewritten as named options, and cd9660_mount
// checks the device before iso_mountfs opens it through GEOM and fills a cd9660_mount_data. That
// record hangs off mnt_data and is the state shared by the root, statistics, vnode and unmount
// calls. Vnodes are produced by cd9660_vget_internal, with the root record when it is at hand or
// from a bare file number. Unmount must flush the vnodes before it gives back what the mount
// acquired.
MALLOC_DEFINE(M_ISOFSMNT, "ISOFS mount", "ISO 9660 mount records");

extern "C" {

int cd9660_cmount(struct mntarg *ma, void *data, int flags, struct thread *td);
int cd9660_mount(struct mount *mp, struct thread *td);
int cd9660_unmount(struct mount *mp, int mntflags, struct thread *td);
int cd9660_root(struct mount *mp, int flags, struct vnode **vpp, struct thread *td);
int cd9660_statfs(struct mount *mp, struct statfs *sbp, struct thread *td);
int cd9660_vget(struct mount *mp, uint32_t ino, int flags, struct vnode **vpp);
int cd9660_fhtovp(struct mount *mp, struct fid *fhp, struct vnode **vpp);
int cd9660_vptofh(struct vnode *vp, struct fid *fhp);

// File handles come back through this table as well: cd9660_fhtovp calls vfs_vget by way of
// mnt_op, so that entry has to stay filled in for handles to work.
struct vfsops cd9660_vfsops = {
    .vfs_mount = cd9660_mount,
    .vfs_cmount = cd9660_cmount,
    .vfs_unmount = cd9660_unmount,
    .vfs_root = cd9660_root,
    .vfs_statfs = cd9660_statfs,
    .vfs_vget = cd9660_vget,
    .vfs_fhtovp = cd9660_fhtovp,
    .vfs_vptofh = cd9660_vptofh,
};

#define VFCF_READONLY 0x40000
// The -1 leaves the type number to be assigned at registration; iso_mountfs later copies the
// assigned vfc_typenum into the file-system id.
struct vfsconf cd9660_vfsconf = {VFS_VERSION, "cd9660", &cd9660_vfsops, -1, 0,
				 VFCF_READONLY, nullptr, {}};

static moduledata_t cd9660_mod = {"cd9660", (modeventhand_t)vfs_modevent,
				  &cd9660_vfsconf};
// The interface version "cd9660" 1 is declared with the kernel file's own.
DECLARE_MODULE(cd9660, cd9660_mod, SI_SUB_VFS, SI_ORDER_MIDDLE);

// Converts the binary argument structure into the option list that cd9660_mount reads. The steps
// in between need no error checks, because the mount_arg family records a failure in the list and
// kernel_mount returns it.
int cd9660_cmount(struct mntarg *ma, void *data, int flags, struct thread *)
{
	struct cd9660_args args;
	int error = copyin(data, &args, sizeof(args));
	if (error != 0)
		return error;
	// copyin brought in only the structure itself. The strings it points to are still in user
	// space, so mount_argsu fetches them, each with a length limit.
	ma = mount_argsu(ma, "from", args.fspec, MAXPATHLEN);
	ma = mount_arg(ma, "export", args.export_args, sizeof(args.export_args));
	ma = mount_argsu(ma, "cs_disk", args.cs_disk, 64);
	ma = mount_argsu(ma, "cs_local", args.cs_local, 64);
	ma = mount_argf(ma, "ssector", "%u", (u_int)args.ssector);
	// mount_argb drops the leading "no" when its condition is true. Flags that are themselves
	// negative, such as CD9660_MNT_NORRIP, are therefore inverted: with the bit set the condition
	// is 0 and "norrip" is passed; with it clear, "rrip" is passed.
	ma = mount_argb(ma, !(args.flags & CD9660_MNT_NORRIP), "norrip");
	ma = mount_argb(ma, args.flags & CD9660_MNT_GENS, "nogens");
	ma = mount_argb(ma, args.flags & CD9660_MNT_EXTATT, "noextatt");
	ma = mount_argb(ma, !(args.flags & CD9660_MNT_NOJOLIET), "nojoliet");
	ma = mount_argb(ma, args.flags & CD9660_MNT_BROKENJOLIET, "nobrokenjoliet");
	ma = mount_argb(ma, args.flags & CD9660_MNT_KICONV, "nokiconv");
	// The ids are passed only when their flag is set, since iso_mount_options takes the mere
	// presence of "uid" or "gid" as a request to override ownership.
	if (args.flags & CD9660_MNT_UID)
		ma = mount_argf(ma, "uid", "%u", args.uid);
	if (args.flags & CD9660_MNT_GID)
		ma = mount_argf(ma, "gid", "%u", args.gid);
	return kernel_mount(ma, flags);
}

// Giant is given up completely around GEOM topology calls.
static int cd9660_geom_open(struct vnode *devvp, struct g_consumer **cpp, struct thread *td)
{
	int error;
	vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY, td);
	// DROP_GIANT and PICKUP_GIANT are a matched pair that opens and closes a scope, so there must
	// be no return between them and error has to be declared outside.
	DROP_GIANT();
	g_topology_lock();
	error = g_vfs_open(devvp, cpp, "cd9660", 0);
	g_topology_unlock();
	PICKUP_GIANT();
	VOP_UNLOCK(devvp, 0, td);
	return error;
}

static void cd9660_geom_close(struct g_consumer *cp, struct thread *td)
{
	DROP_GIANT();
	g_topology_lock();
	g_vfs_close(cp, td);
	g_topology_unlock();
	PICKUP_GIANT();
}

// The Joliet level a supplementary descriptor's escape sequence names;
// 0 when the options refuse Joliet, or when the descriptor's flags mark
// it unusable and "brokenjoliet" is not given.
static int iso_joliet_level(const u_char *sup, struct vfsoptlist *opts)
{
	int level = 0;

	if (vfs_flagopt(opts, "nojoliet", nullptr, 0) != 0)
		return 0;
	const u_char *esc = sup + ISO_VD_ESCAPE;
	// The three bytes select level 1, 2 or 3; any other sequence leaves 0, which the mount treats
	// as an ordinary supplementary descriptor without Joliet.
	if (bcmp(esc, "%/@", 3) == 0)
		level = 1;
	else if (bcmp(esc, "%/C", 3) == 0)
		level = 2;
	else if (bcmp(esc, "%/E", 3) == 0)
		level = 3;
	if ((sup[ISO_VD_FLAGS] & 1) && vfs_flagopt(opts, "brokenjoliet", nullptr, 0) == 0)
		level = 0;
	return level;
}

// The volume descriptors from sector 16 (plus the session's start) to the
// terminator: the first primary and the first supplementary kept, every
// other released. A descriptor of neither standard is refused.
static int iso_read_descriptors(struct vnode *devvp, struct vfsoptlist *opts, u_int ssector,
				struct buf **pribp, struct buf **supbp, int *high_sierra,
				int *joliet_level)
{
	struct buf *bp = nullptr;
	int error;

	for (u_int iso_blknum = ISO_VD_FIRST + ssector;
	     iso_blknum < ISO_VD_FIRST + ISO_VD_COUNT + ssector; iso_blknum++) {
		// bread counts in 512-byte units. With 2048-byte sectors, sector 16 becomes block 16 * 4 =
		// 64; the widening comes before the multiplication so a large session start does not
		// overflow there.
		error = bread(devvp, (int64_t)iso_blknum * (ISO_DEFAULT_BLOCK_SIZE / 512),
			      ISO_DEFAULT_BLOCK_SIZE, NOCRED, &bp);
		if (error != 0) {
			if (bp != nullptr)
				brelse(bp);
			return error;
		}
		const u_char *vd = (const u_char *)bp->b_data;
		// High Sierra keeps its identifier at another offset, so it is tested only after the ISO
		// 9660 one fails. Once set, high_sierra also selects where the type byte is read, here and
		// for the descriptors that follow.
		if (bcmp(vd + ISO_VD_ID, ISO_STANDARD_ID, 5) != 0) {
			if (bcmp(vd + HS_VD_ID, ISO_SIERRA_ID, 5) != 0) {
				brelse(bp);
				return EINVAL;
			}
			*high_sierra = 1;
		}
		int type = vd[*high_sierra ? HS_VD_TYPE : ISO_VD_TYPE];
		if (type == ISO_VD_END) {
			brelse(bp);
			break;
		}
		// A kept buffer stays held and passes to the caller, which is why continue skips the
		// brelse below. The caller must release it even when a later sector makes this function
		// fail.
		if (type == ISO_VD_PRIMARY && *pribp == nullptr) {
			*pribp = bp;
			continue;
		}
		if (type == ISO_VD_SUPPLEMENTARY && *supbp == nullptr) {
			*supbp = bp;
			*joliet_level = iso_joliet_level(vd, opts);
			continue;
		}
		brelse(bp);
	}
	// Reaching the sector limit without a terminator is accepted, but a volume without a primary
	// descriptor is not, even if a supplementary one was found.
	return *pribp == nullptr ? EINVAL : 0;
}

// The mount's flag options, and the owner and group that "uid" and "gid"
// name.
static int iso_mount_options(struct cd9660_mount_data *imp, struct vfsoptlist *opts)
{
	// vfs_flagopt sets the bit when the option is present and clears it when absent. For "uid" and
	// "gid" this records presence only; the value is parsed below, and one that is not a number
	// fails the mount.
	vfs_flagopt(opts, "norrip", (int *)&imp->cdm_flags, CD9660_MNT_NORRIP);
	vfs_flagopt(opts, "gens", (int *)&imp->cdm_flags, CD9660_MNT_GENS);
	vfs_flagopt(opts, "extatt", (int *)&imp->cdm_flags, CD9660_MNT_EXTATT);
	vfs_flagopt(opts, "nojoliet", (int *)&imp->cdm_flags, CD9660_MNT_NOJOLIET);
	vfs_flagopt(opts, "kiconv", (int *)&imp->cdm_flags, CD9660_MNT_KICONV);
	vfs_flagopt(opts, "uid", (int *)&imp->cdm_flags, CD9660_MNT_UID);
	vfs_flagopt(opts, "gid", (int *)&imp->cdm_flags, CD9660_MNT_GID);
	if ((imp->cdm_flags & CD9660_MNT_UID) &&
	    vfs_scanopt(opts, "uid", "%u", &imp->cdm_owner_uid) != 1)
		return EINVAL;
	if ((imp->cdm_flags & CD9660_MNT_GID) &&
	    vfs_scanopt(opts, "gid", "%u", &imp->cdm_owner_gid) != 1)
		return EINVAL;
	return 0;
}

// Rock Ridge: looked for in the root directory's first block; found, the
// SUSP skip is kept and generation numbers are not shown.
static int iso_probe_rrip(struct cd9660_mount_data *imp, struct vnode *devvp)
{
	struct buf *bp = nullptr;
	auto *rootdir = (struct iso_directory_record *)imp->cdm_root_record;
	// Any extended attribute record sits in front of the directory data, so its length in blocks
	// is added to the extent.
	int64_t blk = (int64_t)(imp->cdm_root_extent + isonum_711(rootdir->ext_attr_length));
	// Converts logical blocks to 512-byte units: with 2048-byte blocks the shift is 11 - 9 = 2, so
	// block 23 is read at 92. The block size check in iso_mountfs keeps the shift from going
	// negative.
	int error = bread(devvp, blk << (imp->cdm_block_shift - 9), imp->cdm_block_size, NOCRED,
			  &bp);
	if (error != 0) {
		if (bp != nullptr)
			brelse(bp);
		return error;
	}
	int off = cd9660_rrip_offset((struct iso_directory_record *)bp->b_data, imp);
	// A negative offset means no Rock Ridge. Setting the same bit as the "norrip" option lets
	// iso_file_type treat both cases alike.
	if (off < 0) {
		imp->cdm_flags |= CD9660_MNT_NORRIP;
	} else {
		imp->cdm_susp_skip = off;
		imp->cdm_flags &= ~CD9660_MNT_GENS;
	}
	bp->b_flags |= B_AGE;
	brelse(bp);
	return 0;
}

// The character-set conversions "kiconv" asks for, both ways between
// "cs_local" and "cs_disk" (both must be given).
static int iso_mount_iconv(struct cd9660_mount_data *imp, struct vfsoptlist *opts)
{
	int error = 0;

	// With no conversion module installed the mount still succeeds, and names are read without
	// conversion.
	if (!(imp->cdm_flags & CD9660_MNT_KICONV) || cd9660_iconv == nullptr) {
		imp->cdm_conv_to_local = nullptr;
		imp->cdm_conv_to_disk = nullptr;
		return 0;
	}
	char *cs_local = vfs_getopts(opts, "cs_local", &error);
	// "cs_disk" is looked up only after "cs_local" was found, so the error from a failed first
	// lookup is not overwritten.
	char *cs_disk = cs_local != nullptr ? vfs_getopts(opts, "cs_disk", &error) : nullptr;
	if (cs_disk == nullptr)
		return error != 0 ? error : ENOENT;
	// The target character set comes first and the source second, hence the swapped order in the
	// two calls.
	cd9660_iconv->open_pair(cs_local, cs_disk, &imp->cdm_conv_to_local);
	cd9660_iconv->open_pair(cs_disk, cs_local, &imp->cdm_conv_to_disk);
	return 0;
}

// How names and attributes are read: High Sierra, Rock Ridge, plain ISO
// 9660 with or without generation numbers.
static void iso_file_type(struct cd9660_mount_data *imp, int high_sierra)
{
	if (high_sierra) {
		imp->cdm_file_type = CD9660_TYPE_HIGHSIERRA;
		if (bootverbose)
			kern_log(LOG_INFO, "cd9660: High Sierra Format\n");
		return;
	}
	// By now either CD9660_MNT_NORRIP is set or the probe has cleared CD9660_MNT_GENS, so GENS
	// does not arrive alone. The default case is therefore NORRIP without GENS.
	switch (imp->cdm_flags & (CD9660_MNT_NORRIP | CD9660_MNT_GENS)) {
	default:
		imp->cdm_file_type = CD9660_TYPE_PLAIN;
		break;
	case CD9660_MNT_GENS | CD9660_MNT_NORRIP:
		imp->cdm_file_type = CD9660_TYPE_ISO9660;
		break;
	case 0:
		imp->cdm_file_type = CD9660_TYPE_ROCKRIDGE;
		if (bootverbose)
			kern_log(LOG_INFO, "cd9660: RockRidge Extension\n");
		break;
	}
}

// Expects devvp referenced but unlocked, because cd9660_geom_open takes the lock itself. On
// success the mount keeps the caller's reference until cd9660_unmount; on failure the caller still
// owns it and must drop it.
static int iso_mountfs(struct vnode *devvp, struct mount *mp, struct thread *td)
{
	struct cdev *dev = devvp->v_rdev;
	struct vfsoptlist *opts = mp->mnt_optnew;
	struct buf *pribp = nullptr, *supbp = nullptr;
	struct cd9660_mount_data *imp = nullptr;
	struct g_consumer *cp = nullptr;
	int error, high_sierra = 0, joliet_level = 0;
	u_int ssector = 0;

	error = cd9660_geom_open(devvp, &cp, td);
	if (error != 0)
		return error;
	if (dev->si_iosize_max != 0)
		mp->mnt_iosize_max = dev->si_iosize_max;
	if (mp->mnt_iosize_max > 131072)
		mp->mnt_iosize_max = 131072;
	struct bufobj *bo = &devvp->v_bufobj;
	// Buffer I/O on the device goes through the GEOM consumer from here on, so this has to precede
	// the first bread.
	bo->bo_private = cp;
	bo->bo_ops = g_vfs_bufops;

	if (vfs_scanopt(opts, "ssector", "%u", &ssector) != 1)
		ssector = 0;
	error = iso_read_descriptors(devvp, opts, ssector, &pribp, &supbp, &high_sierra,
				     &joliet_level);
	if (error != 0)
		goto out;
	{
		// The inner block confines these initialised variables, since C++ does not allow the jumps
		// to out to pass over their initialisation into their scope.
		const u_char *pri = (const u_char *)pribp->b_data;
		int logical_block_size =
		    (int)isonum_723(pri + (high_sierra ? HS_VD_BLOCK_SIZE : ISO_VD_BLOCK_SIZE));
		// The size must be a power of two, because the mask and shift below stand in for division.
		// 2048 & 2047 is 0 and passes, while 3000 & 2999 is not 0 and gives EINVAL.
		if (logical_block_size < 512 || logical_block_size > 65536 ||
		    (logical_block_size & (logical_block_size - 1)) != 0) {
			error = EINVAL;
			goto out;
		}
		const u_char *rootp = pri + (high_sierra ? HS_VD_ROOT : ISO_VD_ROOT);

		imp = (struct cd9660_mount_data *)malloc(sizeof(*imp), M_ISOFSMNT,
							 M_WAITOK | M_ZERO);
		imp->cdm_consumer = cp;
		imp->cdm_buffer_object = bo;
		imp->cdm_vnodeops = &cd9660_vnodeops;
		imp->cdm_fifoops = &cd9660_fifoops;
		imp->cdm_block_size = logical_block_size;
		imp->cdm_volume_blocks =
		    (int32_t)(isonum_733(pri + (high_sierra ? HS_VD_SPACE_SIZE
							    : ISO_VD_SPACE_SIZE)) +
			      ssector);
		// iso_probe_rrip reads this copy and the extent, so both must be filled in before it runs.
		bcopy(rootp, imp->cdm_root_record, sizeof(imp->cdm_root_record));
		imp->cdm_root_extent = (int32_t)isonum_733(rootp + 2);
		imp->cdm_root_size = (int32_t)isonum_733(rootp + 10);
		imp->cdm_block_mask = logical_block_size - 1;
		imp->cdm_block_shift = 0;
		// Finds the base-two logarithm of the block size: 2048 gives 11.
		while ((1 << imp->cdm_block_shift) < logical_block_size)
			imp->cdm_block_shift++;
		pribp->b_flags |= B_AGE;
		brelse(pribp);
		// rootp pointed into this buffer and must not be used again until it is reassigned.
		// Clearing pribp keeps the out path from releasing the buffer twice.
		pribp = nullptr;

		mp->mnt_data = imp;
		mp->mnt_stat.f_fsid.val[0] = (int32_t)dev2udev(dev);
		mp->mnt_stat.f_fsid.val[1] = (int32_t)mp->mnt_vfc->vfc_typenum;
		mp->mnt_maxsymlinklen = 0;
		MNT_ILOCK(mp);
		mp->mnt_flag |= 0x1000;  // local
		MNT_IUNLOCK(mp);
		imp->cdm_mount = mp;
		imp->cdm_device = dev;
		imp->cdm_device_vnode = devvp;

		// The order matters: the options decide whether the probe runs, and the probe changes the
		// flags that iso_file_type reads.
		error = iso_mount_options(imp, opts);
		if (error == 0 && !(imp->cdm_flags & CD9660_MNT_NORRIP))
			error = iso_probe_rrip(imp, devvp);
		if (error == 0)
			error = iso_mount_iconv(imp, opts);
		if (error != 0)
			goto out;
		iso_file_type(imp, high_sierra);

		// Rock Ridge wins over Joliet when a volume has both. Otherwise the Joliet root replaces
		// the primary one, and lookups then start in the other directory tree. A non-zero level
		// implies that supbp is set, as iso_read_descriptors assigns them together.
		if (imp->cdm_file_type != CD9660_TYPE_ROCKRIDGE && joliet_level != 0) {
			if (bootverbose)
				kern_log(LOG_INFO, "cd9660: Joliet Extension (Level %d)\n",
					 joliet_level);
			rootp = (const u_char *)supbp->b_data + ISO_VD_ROOT;
			bcopy(rootp, imp->cdm_root_record, sizeof(imp->cdm_root_record));
			imp->cdm_root_extent = (int32_t)isonum_733(rootp + 2);
			imp->cdm_root_size = (int32_t)isonum_733(rootp + 10);
			imp->cdm_joliet_level = joliet_level;
			supbp->b_flags |= B_AGE;
		}
		if (supbp != nullptr) {
			brelse(supbp);
			supbp = nullptr;
		}
	}
	return 0;

// Reached only on failure; success returns above with the consumer still open and imp owned by the
// mount.
out:
	if (pribp != nullptr)
		brelse(pribp);
	if (supbp != nullptr)
		brelse(supbp);
	if (cp != nullptr)
		cd9660_geom_close(cp, td);
	if (imp != nullptr)
		free(imp, M_ISOFSMNT);
	mp->mnt_data = nullptr;
	return error;
}

int cd9660_mount(struct mount *mp, struct thread *td)
{
	struct vfsoptlist *opts = mp->mnt_optnew;
	int error;

	if (!(mp->mnt_flag & MF_RDONLY))
		return EROFS;
	char *fspec = vfs_getopts(opts, "from", &error);
	if (fspec == nullptr)
		return error != 0 ? error : ENOENT;
	// An update whose export arguments start with a non-zero word only changes the exports and
	// returns. Any other update goes on to the device check below.
	if (mp->mnt_flag & MF_UPDATE) {
		void *exp;
		int len;
		if (vfs_getopt(opts, "export", &exp, &len) == 0 &&
		    len == CD9660_EXPORT_ARGS_SIZE && *(int *)exp != 0)
			return vfs_export(mp, (struct export_args *)exp);
	}

	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK, UIO_SYSSPACE, fspec, td);
	if ((error = namei(&nd)) != 0)
		return error;
	// Frees just the path buffer; the reference on ni_vp is kept and has to be dropped on each
	// failure below.
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	struct vnode *devvp = nd.ni_vp;
	if (!vn_isdisk(devvp, &error)) {
		vrele(devvp);
		return error;
	}

	// Whoever may read the device may mount it; else the super-user.
	vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY, td);
	error = VOP_ACCESS(devvp, VREAD, td->td_ucred, td);
	if (error != 0)
		error = priv_check(td, PRIV_ROOT);
	if (error != 0) {
		vput(devvp);
		return error;
	}
	// The lock is dropped but the reference kept, as iso_mountfs locks the vnode again.
	VOP_UNLOCK(devvp, 0, td);

	if (!(mp->mnt_flag & MF_UPDATE)) {
		error = iso_mountfs(devvp, mp, td);
		if (error != 0) {
			vrele(devvp);
			return error;
		}
	} else {
		struct cd9660_mount_data *imp = VFSTOCD9660(mp);
		// An update may not move the mount to another device. The lookup's own reference is
		// dropped either way, because the mount already holds one from the first time.
		error = devvp != imp->cdm_device_vnode ? EINVAL : 0;
		vrele(devvp);
		if (error != 0)
			return error;
	}
	vfs_mountedfrom(mp, fspec);
	return 0;
}

int cd9660_unmount(struct mount *mp, int mntflags, struct thread *td)
{
	struct cd9660_mount_data *imp = VFSTOCD9660(mp);
	int flags = (mntflags & MF_FORCE) ? FLUSH_FORCE : 0;
	// Fails if vnodes are still in use and MF_FORCE was not given. Nothing has been torn down at
	// that point, so the mount remains usable.
	int error = vflush(mp, 0, flags, td);
	if (error != 0)
		return error;
	if ((imp->cdm_flags & CD9660_MNT_KICONV) && cd9660_iconv != nullptr) {
		// The handles can be null although the flag is set: the mount may have happened before a
		// conversion module was installed.
		if (imp->cdm_conv_to_local != nullptr)
			cd9660_iconv->close_pair(imp->cdm_conv_to_local);
		if (imp->cdm_conv_to_disk != nullptr)
			cd9660_iconv->close_pair(imp->cdm_conv_to_disk);
	}
	// The consumer is closed while the device vnode is still referenced, and imp is freed last
	// because both steps read it.
	cd9660_geom_close(imp->cdm_consumer, td);
	vrele(imp->cdm_device_vnode);
	free(imp, M_ISOFSMNT);
	mp->mnt_data = nullptr;
	MNT_ILOCK(mp);
	mp->mnt_flag &= ~0x1000;
	MNT_IUNLOCK(mp);
	return 0;
}

int cd9660_root(struct mount *mp, int, struct vnode **vpp, struct thread *)
{
	struct cd9660_mount_data *imp = VFSTOCD9660(mp);
	// Uses the record saved at mount time, so after a switch to Joliet this is the Joliet root.
	auto *dp = (struct iso_directory_record *)imp->cdm_root_record;
	uint32_t ino = isodirino(dp, imp);
	return cd9660_vget_internal(mp, ino, LK_EXCLUSIVE, vpp,
				    imp->cdm_file_type == CD9660_TYPE_ROCKRIDGE, dp);
}

int cd9660_statfs(struct mount *mp, struct statfs *sbp, struct thread *)
{
	struct cd9660_mount_data *imp = VFSTOCD9660(mp);
	sbp->f_bsize = (uint64_t)imp->cdm_block_size;
	sbp->f_iosize = (uint64_t)imp->cdm_block_size;
	// Counted in logical blocks, the unit given in f_bsize, and including the session's start
	// sector. The free counts are 0 because nothing can be written.
	sbp->f_blocks = (uint64_t)imp->cdm_volume_blocks;
	sbp->f_bfree = 0;
	sbp->f_bavail = 0;
	sbp->f_files = 0;
	sbp->f_ffree = 0;
	return 0;
}

int cd9660_vget(struct mount *mp, uint32_t ino, int flags, struct vnode **vpp)
{
	// Only the number is known here, so no directory record is handed over, unlike in cd9660_root.
	return cd9660_vget_internal(mp, ino, flags, vpp, 0, nullptr);
}

int cd9660_fhtovp(struct mount *mp, struct fid *fhp, struct vnode **vpp)
{
	auto *ifhp = (struct cd9660_fid *)fhp;
	struct vnode *nvp;
	int error = mp->mnt_op->vfs_vget(mp, ifhp->cdf_file_number, LK_EXCLUSIVE, &nvp);
	if (error != 0) {
		*vpp = nullptr;
		return error;
	}
	struct cd9660_node *ip = VTOCD(nvp);
	// A mode of 0 means the number does not lead to a usable file, so the handle is reported
	// stale. vput is needed rather than vrele because the vnode came back locked.
	if (ip->cdn_mode == 0) {
		vput(nvp);
		*vpp = nullptr;
		return ESTALE;
	}
	// A handle leads to the vnode without an open, so the VM object is created here, sized to the
	// file.
	vnode_create_vobject(nvp, ip->cdn_size, curthread);
	*vpp = nvp;
	return 0;
}

int cd9660_vptofh(struct vnode *vp, struct fid *fhp)
{
	struct cd9660_node *ip = VTOCD(vp);
	auto *ifhp = (struct cd9660_fid *)fhp;
	ifhp->cdf_len = sizeof(struct cd9660_fid);
	ifhp->cdf_pad = 0;
	// The file number is what cd9660_fhtovp uses to find the vnode again.
	ifhp->cdf_file_number = ip->cdn_file_number;
	ifhp->cdf_start_block = (uint32_t)ip->cdn_start_block;
	return 0;
}

} // extern "C"
