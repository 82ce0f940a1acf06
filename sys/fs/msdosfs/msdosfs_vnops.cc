// The vnode operations of msdosfs: file reads and writes in cluster-sized
// buffers of the file's vnode, directory listings with long names,
// create, remove, rename, mkdir and rmdir, attributes mapped onto the
// attribute byte and the mount's owner and masks, fsync, block mapping.

#include "sys/types.h"
#include "sys/buf.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/lockf.h"
#include "sys/lockmgr.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/signalvar.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/conf.h"
#include "vm/vnode_pager.h"
#include "fs/msdosfs/denode.h"
#include "fs/msdosfs/msdosfsmount.h"

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {

// Declared weak so the code links even when nothing defines the function; its address is then
// null, which is why msdosfs_write tests it before the call.
void vnode_pager_setsize(struct vnode *vp, int64_t nsize) __attribute__((weak));
int msdosfs_findslot(struct msdosfs_node *dp, int wincnt);

#define MSDOSFS_PC_LINK_MAX 1
#define MSDOSFS_PC_NAME_MAX 4
#define MSDOSFS_PC_PATH_MAX 5
#define MSDOSFS_PC_CHOWN_RESTRICTED 7
#define MSDOSFS_PC_NO_TRUNC 8

// The archived flag of stat.
#define MSDOSFS_SF_ARCHIVED 0x10000

// The first two entries of a new directory; the time fields are
// placeholders replaced when the directory is made.
static const u_char dosdirtemplate[2 * DE_SIZE] = {
    '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ATTR_DIRECTORY, 0, 0,
    0xd2, 0x04, 0xd2, 0x04, 0xd2, 0x04, 0, 0, 0xd2, 0x04, 0xd2, 0x04, 0, 0, 0, 0, 0, 0,
    '.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ATTR_DIRECTORY, 0, 0,
    0xd2, 0x04, 0xd2, 0x04, 0xd2, 0x04, 0, 0, 0xd2, 0x04, 0xd2, 0x04, 0, 0, 0, 0, 0, 0,
};
// msdosfs_mkdir copies the template over the start of a zeroed cluster and then patches entries at
// multiples of DE_SIZE, so it must be exactly two 32-byte entries.
static_assert(sizeof(dosdirtemplate) == 64);

// Clusters needed to hold size bytes, rounded up. With 4096-byte clusters, 5000 bytes give (5000 +
// 4095) >> 12 = 2, and 0 bytes give 0. The 64-bit parameter keeps the addition from wrapping for
// sizes close to 4 GB.
static inline uint32_t de_clcount(struct msdosfs_mount_data *pmp, uint64_t size)
{
	return (uint32_t)((size + pmp->msm_cluster_mask) >> pmp->msm_cluster_shift);
}

static inline bool de_rdonly(struct msdosfs_mount_data *pmp)
{
	return (pmp->msm_flags & MSDOSFS_READ_ONLY) != 0;
}

// priv_check_cred returns 0 when the privilege is granted, so the result is turned into a plain
// yes or no here.
static inline bool is_privileged(struct ucred *cred)
{
	return priv_check_cred(cred, PRIV_ROOT, 0) == 0;
}

// FAT stores no permission bits, so the mode is made from the read-only attribute and then cut by
// the mount's mask for directories or files. A read-only file under a file mask of 0644 gets 0555
// & 0644 = 0444.
static u_short de_mode(struct msdosfs_node *dep)
{
	struct msdosfs_mount_data *pmp = dep->msn_mount_data;
	u_short mode = (dep->msn_attributes & ATTR_READONLY) ? 0555 : 0777;
	return (u_short)(mode & ((dep->msn_attributes & ATTR_DIRECTORY) ? pmp->msm_dir_mask
							       : pmp->msm_file_mask));
}

// The file number getattr reports.
static uint32_t de_fileno(struct msdosfs_node *dep)
{
	struct msdosfs_mount_data *pmp = dep->msn_mount_data;
	// File numbers count 32-byte directory entries across the volume. With 512-byte sectors there
	// are 16 per sector, so the entry at offset 64 of block 100 gets 100 * 16 + 2 = 1602.
	uint32_t dirsperblk = pmp->msm_bytes_per_sector / DE_SIZE;
	if (dep->msn_attributes & ATTR_DIRECTORY) {
		if (DETOV(dep)->v_vflag & VV_ROOT)
			return FAT32(pmp) ? (uint32_t)cntobn(pmp, pmp->msm_root_dir_block) * dirsperblk
					  : 1;
		// A subdirectory is numbered by the first slot of its own cluster, which holds its "."
		// entry. The number therefore does not depend on where the parent keeps the directory's
		// entry, and it survives a rename.
		return (uint32_t)cntobn(pmp, dep->msn_start_cluster) * dirsperblk;
	}
	// The fixed root area has no cluster number to convert, so its block comes from the mount
	// data.
	int64_t bn = dep->msn_dir_cluster == MSDOSFSROOT ? pmp->msm_root_dir_block
							 : cntobn(pmp, dep->msn_dir_cluster);
	return (uint32_t)(bn * dirsperblk + dep->msn_dir_offset / DE_SIZE);
}

static int msdosfs_open(struct vop_open_args *ap)
{
	// The VM object is created with the current file size, so that the file can be mapped and
	// paged once it is open.
	vnode_create_vobject_off(ap->a_vp, VTODE(ap->a_vp)->msn_file_size, ap->a_td);
	return 0;
}

static int msdosfs_close(struct vop_close_args *ap)
{
	struct vnode *vp = ap->a_vp;
	mtx_lock(&vp->v_interlock);
	// Pending time marks are turned into times here while other users still hold the vnode. The
	// interlock is held because v_usecount can change under other threads.
	if (vp->v_usecount > 1)
		msdosfs_times(VTODE(vp));
	mtx_unlock(&vp->v_interlock);
	return 0;
}

static int msdosfs_access(struct vop_access_args *ap)
{
	struct vnode *vp = ap->a_vp;
	struct msdosfs_node *dep = VTODE(vp);
	struct msdosfs_mount_data *pmp = dep->msn_mount_data;
	// Writing is refused on a read-only mount just for types whose data lives on this volume;
	// vaccess then judges the request against the mount's owner and group and the mode built by
	// de_mode.
	if ((ap->a_mode & VWRITE) && de_rdonly(pmp) &&
	    (vp->v_type == VREG || vp->v_type == VDIR || vp->v_type == VLNK))
		return EROFS;
	return vaccess(vp->v_type, de_mode(dep), pmp->msm_uid, pmp->msm_gid, ap->a_mode,
		       ap->a_cred, nullptr);
}

static void de_to_ts(u_int date, u_int time, u_int hundredths, int32_t *sec, int32_t *nsec)
{
	struct timespec ts;
	dos2unixtime(date, time, hundredths, &ts);
	*sec = (int32_t)ts.tv_sec;
	*nsec = (int32_t)ts.tv_nsec;
}

static int msdosfs_getattr(struct vop_getattr_args *ap)
{
	struct vnode *vp = ap->a_vp;
	struct msdosfs_node *dep = VTODE(vp);
	struct msdosfs_mount_data *pmp = dep->msn_mount_data;
	struct vattr *vap = ap->a_vap;

	// Accesses and updates are only marked by flags when they happen, so the marks must be turned
	// into dates before the fields below are copied out.
	msdosfs_times(dep);
	vap->va_fsid = (uint32_t)pmp->msm_mount->mnt_stat.f_fsid.val[0];
	vap->va_fileid = de_fileno(dep);
	vap->va_mode = (u_short)de_mode(dep);
	vap->va_nlink = 1;
	vap->va_uid = pmp->msm_uid;
	vap->va_gid = pmp->msm_gid;
	vap->va_rdev = 0;
	vap->va_size = dep->msn_file_size;
	de_to_ts(dep->msn_mod_date, dep->msn_mod_time, 0, &vap->va_mtime.tv_sec,
		 &vap->va_mtime.tv_nsec);
	// Access and creation dates belong to the long-name variant of the format. Without it the
	// modification time stands in for both, so callers never see unset dates.
	if (pmp->msm_flags & MSDOSFS_MNT_LONGNAME) {
		de_to_ts(dep->msn_access_date, 0, 0, &vap->va_atime.tv_sec, &vap->va_atime.tv_nsec);
		de_to_ts(dep->msn_create_date, dep->msn_create_time, dep->msn_create_hundredths,
			 &vap->va_ctime.tv_sec, &vap->va_ctime.tv_nsec);
	} else {
		vap->va_atime.tv_sec = vap->va_mtime.tv_sec;
		vap->va_atime.tv_nsec = vap->va_mtime.tv_nsec;
		vap->va_ctime.tv_sec = vap->va_mtime.tv_sec;
		vap->va_ctime.tv_nsec = vap->va_mtime.tv_nsec;
	}
	vap->va_birthtime.tv_sec = 0;
	vap->va_birthtime.tv_nsec = 0;
	// The flag is the inverse of the attribute: ATTR_ARCHIVE means changed since the last backup,
	// while the stat flag means already archived. msdosfs_setattr applies the same inversion.
	vap->va_flags = (dep->msn_attributes & ATTR_ARCHIVE) ? 0 : MSDOSFS_SF_ARCHIVED;
	vap->va_gen = 0;
	vap->va_blocksize = pmp->msm_cluster_bytes;
	// The space reported is whole clusters: a 5000-byte file with 4096-byte clusters reports 8192
	// bytes.
	vap->va_bytes = (uint64_t)de_clcount(pmp, dep->msn_file_size) << pmp->msm_cluster_shift;
	vap->va_type = vp->v_type;
	vap->va_filerev = dep->msn_mod_revision;
	return 0;
}

// The owner/group part of setattr.
static int setattr_owner(struct msdosfs_node *dep, struct vattr *vap, struct ucred *cred)
{
	struct msdosfs_mount_data *pmp = dep->msn_mount_data;
	if (de_rdonly(pmp))
		return EROFS;
	// An unset id means no change, so it is replaced by the mount's value and passes the
	// comparisons below.
	uid_t uid = vap->va_uid == (uid_t)VA_UNSET ? pmp->msm_uid : vap->va_uid;
	gid_t gid = vap->va_gid == (gid_t)VA_UNSET ? pmp->msm_gid : vap->va_gid;
	if (cred->cr_uid != pmp->msm_uid || uid != pmp->msm_uid ||
	    (gid != pmp->msm_gid && !groupmember(gid, cred))) {
		if (!is_privileged(cred))
			return EPERM;
	}
	// The volume has nowhere to store an owner, so even a privileged caller succeeds only when the
	// request equals what the mount already reports. The permission test comes first, so others
	// get EPERM rather than EINVAL.
	if (uid != pmp->msm_uid || gid != pmp->msm_gid)
		return EINVAL;
	return 0;
}

static int setattr_times(struct vnode *vp, struct vattr *vap, struct ucred *cred,
			 struct thread *td)
{
	struct msdosfs_node *dep = VTODE(vp);
	struct msdosfs_mount_data *pmp = dep->msn_mount_data;
	if (de_rdonly(pmp))
		return EROFS;
	// Besides the owner and privileged callers, anyone with write access may set the times to the
	// current time (VA_NULLTIMES), but not to a time of their choice.
	if (cred->cr_uid != pmp->msm_uid && !is_privileged(cred) &&
	    (!(vap->va_vaflags & VA_NULLTIMES) || VOP_ACCESS(vp, VWRITE, cred, td) != 0))
		return EPERM;
	// Requests on directories are accepted and ignored, so tools that restore times on a whole
	// tree do not fail.
	if (vp->v_type == VDIR)
		return 0;
	struct timespec ts;
	if (!(pmp->msm_flags & MSDOSFS_MNT_NOWIN95) && vap->va_atime.tv_sec != VA_UNSET) {
		ts.tv_sec = vap->va_atime.tv_sec;
		ts.tv_nsec = vap->va_atime.tv_nsec;
		unix2dostime(&ts, &dep->msn_access_date, nullptr, nullptr);
		// The pending mark has to go, or the next msdosfs_times would replace the date just set
		// with the current one. The same holds for MSN_UPDATE below.
		dep->msn_flags &= ~MSN_ACCESS;
	}
	if (vap->va_mtime.tv_sec != VA_UNSET) {
		ts.tv_sec = vap->va_mtime.tv_sec;
		ts.tv_nsec = vap->va_mtime.tv_nsec;
		unix2dostime(&ts, &dep->msn_mod_date, &dep->msn_mod_time, nullptr);
		dep->msn_flags &= ~MSN_UPDATE;
	}
	dep->msn_attributes |= ATTR_ARCHIVE;
	dep->msn_flags |= MSN_MODIFIED;
	return 0;
}

static int msdosfs_setattr(struct vop_setattr_args *ap)
{
	struct vnode *vp = ap->a_vp;
	struct msdosfs_node *dep = VTODE(vp);
	struct msdosfs_mount_data *pmp = dep->msn_mount_data;
	struct vattr *vap = ap->a_vap;
	struct ucred *cred = ap->a_cred;
	int error;

	// These attributes cannot be set at all. A caller must leave them at their unset value, and
	// the request is refused before anything has been changed.
	if (vap->va_type != VNON || vap->va_nlink != VA_UNSET ||
	    vap->va_fsid != (uint32_t)VA_UNSET || vap->va_fileid != (uint32_t)VA_UNSET ||
	    vap->va_blocksize != (uint32_t)VA_UNSET || vap->va_rdev != (uint32_t)VA_UNSET ||
	    vap->va_bytes != (uint64_t)VA_UNSET || vap->va_gen != (uint32_t)VA_UNSET)
		return EINVAL;
	if (vap->va_flags != (uint32_t)VA_UNSET) {
		if (de_rdonly(pmp))
			return EROFS;
		bool priv = is_privileged(cred);
		if (cred->cr_uid != pmp->msm_uid && !priv)
			return EPERM;
		// Flag bits above the low 16 are reserved for privileged callers. The archived flag is
		// 0x10000, so an owner without privilege gets EPERM for setting it, yet may pass 0, which
		// marks a file as needing backup.
		if (!priv && (vap->va_flags & ~0xffffu))
			return EPERM;
		if (vap->va_flags & ~MSDOSFS_SF_ARCHIVED)
			return EOPNOTSUPP;
		if (vap->va_flags & MSDOSFS_SF_ARCHIVED)
			dep->msn_attributes &= ~ATTR_ARCHIVE;
		else if (!(dep->msn_attributes & ATTR_DIRECTORY))
			dep->msn_attributes |= ATTR_ARCHIVE;
		dep->msn_flags |= MSN_MODIFIED;
	}
	if (vap->va_uid != (uid_t)VA_UNSET || vap->va_gid != (gid_t)VA_UNSET) {
		if ((error = setattr_owner(dep, vap, cred)) != 0)
			return error;
	}
	if (vap->va_size != (int64_t)VA_UNSET) {
		if (vp->v_type == VDIR)
			return EISDIR;
		if (de_rdonly(pmp))
			return EROFS;
		// The size field of a directory entry has 32 bits, so 0xffffffff is the largest size that
		// can be recorded. The check must precede the cast in the detrunc call, which would
		// silently drop the high bits.
		if (vap->va_size < 0 || vap->va_size > 0xffffffffLL)
			return EFBIG;
		if ((error = detrunc(dep, (uint32_t)vap->va_size, 0, cred, ap->a_td)) != 0)
			return error;
	}
	if (vap->va_atime.tv_sec != VA_UNSET || vap->va_mtime.tv_sec != VA_UNSET) {
		if ((error = setattr_times(vp, vap, cred, ap->a_td)) != 0)
			return error;
	}
	if (vap->va_mode != (u_short)VA_UNSET) {
		if (de_rdonly(pmp))
			return EROFS;
		if (cred->cr_uid != pmp->msm_uid && !is_privileged(cred))
			return EPERM;
		// Only the owner's write bit can be represented, through ATTR_READONLY; the other mode
		// bits are accepted and dropped. For directories the whole request succeeds without
		// effect.
		if (vp->v_type != VDIR) {
			if (vap->va_mode & 0200)
				dep->msn_attributes &= ~ATTR_READONLY;
			else
				dep->msn_attributes |= ATTR_READONLY;
			dep->msn_attributes |= ATTR_ARCHIVE;
			dep->msn_flags |= MSN_MODIFIED;
		}
	}
	// The node is written back with the wait argument set, so that a failure to store the new
	// attributes reaches the caller.
	return deupdat(dep, 1);
}

static int msdosfs_read(struct vop_read_args *ap)
{
	struct vnode *vp = ap->a_vp;
	struct msdosfs_node *dep = VTODE(vp);
	struct msdosfs_mount_data *pmp = dep->msn_mount_data;
	struct uio *uio = ap->a_uio;
	int seqcount = (int)((u_int)ap->a_ioflag >> IOF_SEQ_SHIFT);
	int error = 0;
	bool isadir = (dep->msn_attributes & ATTR_DIRECTORY) != 0;

	if (uio->uio_offset < 0)
		return EINVAL;
	// No file reaches 4 GB, so an offset there reads as end of file. Stopping here also keeps the
	// cluster number below within 32 bits.
	if ((uint64_t)uio->uio_offset >= 0x100000000ULL || uio->uio_resid == 0)
		return 0;
	long orig_resid = uio->uio_resid;
	long n = 0;
	do {
		if (uio->uio_offset >= dep->msn_file_size)
			break;
		uint32_t lbn = (uint32_t)(uio->uio_offset >> pmp->msm_cluster_shift);
		long on = (long)(uio->uio_offset & pmp->msm_cluster_mask);
		struct buf *bp = nullptr;
		int blsize = (int)pmp->msm_cluster_bytes;
		// Directory blocks are read through the device vnode by disk block, the way mkdir, rename
		// and readdir address them, so all of them share one set of buffers. File data is cached
		// under the file's own vnode by cluster number.
		if (isadir) {
			int64_t bn;
			// blsize is passed in because the mapped block can be shorter than a cluster, as at
			// the end of the fixed root area; the limits on n below use the updated value.
			error = pcbmap(dep, lbn, &bn, nullptr, &blsize);
			if (error == E2BIG)
				error = EINVAL;
			if (error == 0)
				error = bread(pmp->msm_device_vnode, bn, blsize, NOCRED, &bp);
		} else {
			// One cluster is read ahead when the caller's sequential hint is above 1 and that
			// cluster begins before the end of the file.
			int64_t rablock = lbn + 1;
			if (seqcount > 1 &&
			    ((uint64_t)rablock << pmp->msm_cluster_shift) < dep->msn_file_size) {
				int rasize = blsize;
				error = breadn(vp, lbn, blsize, &rablock, &rasize, 1, NOCRED, &bp);
			} else {
				error = bread(vp, lbn, blsize, NOCRED, &bp);
			}
		}
		if (error != 0) {
			if (bp != nullptr)
				brelse(bp);
			break;
		}
		int64_t diff = (int64_t)dep->msn_file_size - uio->uio_offset;
		// The copy is limited by the cluster, the request, the file size and the bytes really
		// read. With 4096-byte clusters, a 6000-byte file and a 10000-byte request at offset 5000,
		// on is 904, the cluster leaves 3192 and the file 1000, so n is 1000.
		n = MIN((long)(pmp->msm_cluster_bytes - on), uio->uio_resid);
		if (diff < n)
			n = (long)diff;
		if (n > blsize - bp->b_resid - on)
			n = blsize - bp->b_resid - on;
		if (n < 0)
			n = 0;
		error = uiomove(bp->b_data + on, (int)n, uio);
		brelse(bp);
	} while (error == 0 && uio->uio_resid > 0 && n != 0);
	// The access mark is set when the read succeeded or at least some bytes arrived before the
	// error, and not on mounts that asked for no access times.
	if (!isadir && (error == 0 || uio->uio_resid != orig_resid) &&
	    !(vp->v_mount->mnt_flag & MF_NOATIME))
		dep->msn_flags |= MSN_ACCESS;
	return error;
}

static int msdosfs_write(struct vop_write_args *ap)
{
	struct vnode *vp = ap->a_vp;
	struct uio *uio = ap->a_uio;
	int ioflag = ap->a_ioflag;
	struct msdosfs_node *dep = VTODE(vp);
	struct msdosfs_mount_data *pmp = dep->msn_mount_data;
	struct thread *td = uio->uio_td;
	int error = 0;

	if (vp->v_type == VDIR)
		return EISDIR;
	if (vp->v_type != VREG)
		panic("msdosfs_write(): bad file type");
	if (ioflag & IO_APPEND)
		uio->uio_offset = dep->msn_file_size;
	if (uio->uio_offset < 0)
		return EFBIG;
	if (uio->uio_resid == 0)
		return 0;
	// The end is computed in 64 bits before any allocation, so the process limit and the 4 GB
	// limit are both checked while the file is still unchanged.
	uint64_t end = (uint64_t)uio->uio_offset + (uint64_t)uio->uio_resid;
	if (td != nullptr && td->td_proc != nullptr) {
		struct proc *p = td->td_proc;
		// The limit is read and the signal sent under the process lock, which therefore has to be
		// dropped on both ways out.
		PROC_LOCK(p);
		if (end > (uint64_t)lim_cur(p, RLIMIT_FSIZE)) {
			psignal(p, SIGXFSZ);
			PROC_UNLOCK(p);
			return EFBIG;
		}
		PROC_UNLOCK(p);
	}
	if (end >= 0x100000000ULL)
		return EFBIG;
	// FAT cannot store holes, so a write that starts past the end first extends the file up to the
	// start offset.
	if (uio->uio_offset > dep->msn_file_size &&
	    (error = deextend(dep, (uint32_t)uio->uio_offset, ap->a_cred)) != 0)
		return error;

	// Taken after the gap has been filled, so the count below covers only clusters for the new
	// data.
	uint32_t osize = dep->msn_file_size;
	long resid = uio->uio_resid;
	int64_t lastcn;
	if (end > osize) {
		// All clusters are allocated before data is copied. Growing from 5000 to 13000 bytes with
		// 4096-byte clusters needs 4 - 2 = 2 more.
		uint32_t count = de_clcount(pmp, end) - de_clcount(pmp, osize);
		error = extendfile(dep, count, nullptr, nullptr, 0);
		// A full volume is fatal only for IO_UNIT, which demands all or nothing. Otherwise the
		// write goes on with the clusters it got, and lastcn marks where it must stop.
		if (error != 0 && (error != ENOSPC || (ioflag & IO_UNIT)))
			goto errexit;
		error = 0;
		// The cache entry FC_LASTFC holds the last cluster of the chain as a file-relative number.
		// If it is empty the file owns no cluster, and -1 makes the loop stop at its first pass.
		lastcn = dep->msn_fat_cache[FC_LASTFC].fc_frcn == FCE_EMPTY
			     ? -1
			     : (int64_t)dep->msn_fat_cache[FC_LASTFC].fc_frcn;
	} else {
		lastcn = (int64_t)de_clcount(pmp, osize) - 1;
	}

	do {
		uint32_t lbn = (uint32_t)(uio->uio_offset >> pmp->msm_cluster_shift);
		if ((int64_t)lbn > lastcn) {
			error = ENOSPC;
			break;
		}
		uint32_t croffset = (uint32_t)(uio->uio_offset & pmp->msm_cluster_mask);
		long n = MIN((long)(pmp->msm_cluster_bytes - croffset), uio->uio_resid);
		// The size is raised before the buffer is taken, and the pager is told at once, so
		// mappings and buffers agree with the range being written.
		if (uio->uio_offset + n > dep->msn_file_size) {
			dep->msn_file_size = (uint32_t)(uio->uio_offset + n);
			if (vnode_pager_setsize != nullptr)
				vnode_pager_setsize(vp, dep->msn_file_size);
		}
		struct buf *bp;
		// The old contents need not be read when the write covers the whole cluster or runs from
		// its start to the end of the file. In a 5000-byte file, writing 904 bytes at offset 4096
		// replaces all the data of cluster 1. The buffer is cleared so that bytes past the data do
		// not carry stale memory to disk.
		if (croffset == 0 && ((uint64_t)uio->uio_resid >= pmp->msm_cluster_bytes ||
				      uio->uio_offset + uio->uio_resid >= dep->msn_file_size)) {
			bp = getblk(vp, lbn, (int)pmp->msm_cluster_bytes, 0, 0, 0);
			vfs_bio_clrbuf(bp);
			int64_t bn;
			// A size past the end of the chain (E2BIG) is a damaged
			// volume, as a hole is.
			if ((error = pcbmap(dep, lbn, &bn, nullptr, nullptr)) != 0 || bn == -1) {
				brelse(bp);
				if (error == 0 || error == E2BIG)
					error = EIO;
				break;
			}
			// With the disk block filled in, b_blkno differs from the logical number and
			// msdosfs_strategy need not map the buffer again.
			bp->b_blkno = bn;
		} else {
			error = bread(vp, lbn, (int)pmp->msm_cluster_bytes, NOCRED, &bp);
			if (error != 0) {
				brelse(bp);
				break;
			}
		}
		error = uiomove(bp->b_data + croffset, (int)n, uio);
		if (error != 0) {
			brelse(bp);
			break;
		}
		// Synchronous writes wait for the disk. A cluster filled to its end is started at once,
		// because a sequential writer is done with it; a partial one is delayed, as the next write
		// will probably add to it.
		if (ioflag & IO_SYNC)
			(void)bwrite(bp);
		else if (n + croffset == pmp->msm_cluster_bytes)
			bawrite(bp);
		else
			bdwrite(bp);
		dep->msn_flags |= MSN_UPDATE;
	} while (error == 0 && uio->uio_resid > 0);

errexit:
	// For IO_UNIT the file and the uio are put back as they were before the copy. Otherwise the
	// data already written stays, clusters allocated beyond the file size are released, and a
	// partial transfer is reported as success with the remaining residual.
	if (error != 0) {
		if (ioflag & IO_UNIT) {
			detrunc(dep, osize, ioflag & IO_SYNC, NOCRED, td);
			uio->uio_offset -= resid - uio->uio_resid;
			uio->uio_resid = resid;
		} else {
			detrunc(dep, dep->msn_file_size, ioflag & IO_SYNC, NOCRED, td);
			if (uio->uio_resid != resid)
				error = 0;
		}
	} else if (ioflag & IO_SYNC) {
		error = deupdat(dep, 1);
	}
	return error;
}

static int msdosfs_fsync(struct vop_fsync_args *ap)
{
	(void)vop_stdfsync(ap);
	// The node is updated after the data buffers have been handled; the caller waits for it only
	// with MNT_WAIT.
	return deupdat(VTODE(ap->a_vp), ap->a_waitfor == MNT_WAIT);
}

// A template node for a new entry, with the current times.
static void de_template(struct msdosfs_node *t, struct msdosfs_mount_data *pmp)
{
	memset(t, 0, sizeof(*t));
	t->msn_mount_data = pmp;
	// msdosfs_times acts on these marks, so setting all three fills in the modification, creation
	// and access times. The template has no vnode behind it; it only carries field values to
	// createde.
	t->msn_flags = MSN_UPDATE | MSN_CREATE | MSN_ACCESS;
	msdosfs_times(t);
}

// The FAT12 and FAT16 root directory is a fixed area that cannot grow. The preceding lookup leaves
// the slot for the new name in msn_found_offset, and an offset at or past the size means that no
// free one was found. A FAT32 root has a real start cluster and does not match.
static bool root_full(struct msdosfs_node *pdep)
{
	return pdep->msn_start_cluster == MSDOSFSROOT &&
	       pdep->msn_found_offset >= pdep->msn_file_size;
}

static int msdosfs_create(struct vop_create_args *ap)
{
	struct msdosfs_node *pdep = VTODE(ap->a_dvp);
	struct msdosfs_mount_data *pmp = pdep->msn_mount_data;
	if (root_full(pdep))
		return ENOSPC;
	struct msdosfs_node ndirent;
	de_template(&ndirent, pmp);
	int error = uniqdosname(pdep, ap->a_cnp, ndirent.msn_name);
	if (error != 0)
		return error;
	ndirent.msn_attributes = ATTR_ARCHIVE | ((ap->a_vap->va_mode & 0200) ? 0 : ATTR_READONLY);
	struct msdosfs_node *dep;
	if ((error = createde(&ndirent, pdep, &dep, ap->a_cnp)) != 0)
		return error;
	*ap->a_vpp = DETOV(dep);
	return 0;
}

static int msdosfs_mknod(struct vop_mknod_args *) { return EINVAL; }
// A file's attributes and start cluster live inside its one directory entry, so the format has no
// way to give a file a second name, nor an entry type for symbolic links.
static int msdosfs_link(struct vop_link_args *) { return EOPNOTSUPP; }
static int msdosfs_symlink(struct vop_symlink_args *) { return EOPNOTSUPP; }

static int msdosfs_remove(struct vop_remove_args *ap)
{
	if (ap->a_vp->v_type == VDIR)
		return EPERM;
	return removede(VTODE(ap->a_dvp), VTODE(ap->a_vp));
}

static int msdosfs_mkdir(struct vop_mkdir_args *ap)
{
	struct msdosfs_node *pdep = VTODE(ap->a_dvp);
	struct msdosfs_mount_data *pmp = pdep->msn_mount_data;
	if (root_full(pdep))
		return ENOSPC;
	uint32_t newcluster;
	// The cluster is reserved and written before the parent gets an entry for it, so the volume
	// never names a directory whose first cluster holds leftover data. Each failure after this
	// point must go through bad to give the cluster back.
	int error = clusteralloc(pmp, 0, 1, CLUST_EOFE, &newcluster, nullptr);
	if (error != 0)
		return error;
	struct msdosfs_node ndirent;
	de_template(&ndirent, pmp);

	struct buf *bp = getblk(pmp->msm_device_vnode, cntobn(pmp, newcluster),
				(int)pmp->msm_cluster_bytes, 0, 0, 0);
	memset(bp->b_data, 0, pmp->msm_cluster_bytes);
	memcpy(bp->b_data, dosdirtemplate, sizeof(dosdirtemplate));
	uint32_t parent = de_is_root_cluster(pmp, pdep->msn_start_cluster) ? MSDOSFSROOT
									   : pdep->msn_start_cluster;
	// Entry 0 is "." and points at the new cluster; entry 1 is ".." and points at the parent, with
	// the root written as MSDOSFSROOT even where FAT32 gives it a real cluster. Both get the times
	// of the template node.
	for (int i = 0; i < 2; i++) {
		u_char *ep = (u_char *)bp->b_data + i * DE_SIZE;
		ep[DE_CHUNDREDTH] = ndirent.msn_create_hundredths;
		putushort(ep + DE_CTIME, ndirent.msn_create_time);
		putushort(ep + DE_CDATE, ndirent.msn_create_date);
		putushort(ep + DE_ADATE, ndirent.msn_access_date);
		putushort(ep + DE_MTIME, ndirent.msn_mod_time);
		putushort(ep + DE_MDATE, ndirent.msn_mod_date);
		de_set_entry_cluster(pmp, ep, i == 0 ? newcluster : parent);
	}
	struct msdosfs_node *dep;
	if ((error = bwrite(bp)) != 0)
		goto bad;
	if ((error = uniqdosname(pdep, ap->a_cnp, ndirent.msn_name)) != 0)
		goto bad;
	ndirent.msn_attributes = ATTR_DIRECTORY;
	ndirent.msn_lower_case = 0;
	ndirent.msn_start_cluster = newcluster;
	// The format records a size of 0 for directories; their extent follows from the cluster chain.
	ndirent.msn_file_size = 0;
	if ((error = createde(&ndirent, pdep, &dep, ap->a_cnp)) != 0)
		goto bad;
	*ap->a_vpp = DETOV(dep);
	return 0;
bad:
	clusterfree(pmp, newcluster, nullptr);
	return error;
}

static int msdosfs_rmdir(struct vop_rmdir_args *ap)
{
	struct vnode *vp = ap->a_vp, *dvp = ap->a_dvp;
	struct componentname *cnp = ap->a_cnp;
	struct thread *td = cnp->cn_thread;
	struct msdosfs_node *ip = VTODE(vp), *dp = VTODE(dvp);
	// A directory marked MSN_RENAME is in the middle of a move by msdosfs_rename and counts as
	// busy, even when it is empty.
	if (!dosdirempty(ip) || (ip->msn_flags & MSN_RENAME))
		return ENOTEMPTY;
	int error = removede(dp, ip);
	if (error != 0)
		return error;
	cache_purge(dvp);
	// The entry is gone, so the parent need not stay locked while the clusters are freed. It is
	// locked again before returning, because the caller expects dvp locked.
	VOP_UNLOCK(dvp, 0, td);
	error = detrunc(ip, 0, IO_SYNC, cnp->cn_cred, td);
	cache_purge(vp);
	vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY, td);
	return error;
}

// ---- Rename -------------------------------------------------------------------

static void rename_abort(struct vop_rename_args *ap)
{
	// When the target is the directory itself, both pointers share one lock. Only the reference is
	// dropped here, and the vput of a_tvp below does the single unlock.
	if (ap->a_tdvp == ap->a_tvp)
		vrele(ap->a_tdvp);
	else
		vput(ap->a_tdvp);
	if (ap->a_tvp != nullptr)
		vput(ap->a_tvp);
	vrele(ap->a_fdvp);
	vrele(ap->a_fvp);
}

// Removes an existing target xp from zp for a source of the given kind.
static int rename_drop_target(struct vnode *tdvp, struct msdosfs_node *zp,
			      struct msdosfs_node *xp, bool doingdirectory)
{
	if (xp->msn_attributes & ATTR_DIRECTORY) {
		// The emptiness test comes first, so a file renamed onto a non-empty directory fails with
		// ENOTEMPTY, and onto an empty one with ENOTDIR.
		if (!dosdirempty(xp))
			return ENOTEMPTY;
		if (!doingdirectory)
			return ENOTDIR;
		cache_purge(tdvp);
	} else if (doingdirectory) {
		return EISDIR;
	}
	return removede(zp, xp);
}

// Points the ".." entry of directory ip at its new parent zp.
static int rename_fix_dotdot(struct msdosfs_node *ip, struct msdosfs_node *zp)
{
	struct msdosfs_mount_data *pmp = ip->msn_mount_data;
	if (ip->msn_start_cluster == MSDOSFSROOT)
		panic("msdosfs_rename(): updating .. in root directory?");
	struct buf *bp;
	int error = bread(pmp->msm_device_vnode, cntobn(pmp, ip->msn_start_cluster),
			  (int)pmp->msm_cluster_bytes, NOCRED, &bp);
	if (error != 0) {
		brelse(bp);
		return error;
	}
	u_char *ep = (u_char *)bp->b_data + DE_SIZE;
	// The second entry is rewritten only if it really bears the name "..", so a directory laid out
	// differently does not get an unrelated entry changed.
	if (memcmp(ep, "..         ", 11) == 0) {
		// A child of the root names it 0, as mkdir writes it.
		uint32_t pcl = de_is_root_cluster(pmp, zp->msn_start_cluster) ? MSDOSFSROOT
									     : zp->msn_start_cluster;
		de_set_entry_cluster(pmp, ep, pcl);
	}
	return bwrite(bp);
}

// Locks the source directory beside the locked target directory.
static void rename_lock_source_dir(struct vnode *fdvp, struct vnode *tdvp, struct thread *td)
{
	if (fdvp == tdvp)
		return;
	// Sleeping for a second directory lock while holding the first could deadlock with a thread
	// that takes them in the other order. The lock is therefore tried without waiting, and on
	// failure the target is released and both are taken again, source first.
	if (vn_lock(fdvp, LK_EXCLUSIVE | LK_NOWAIT, td) == 0)
		return;
	VOP_UNLOCK(tdvp, 0, td);
	vn_lock(fdvp, LK_EXCLUSIVE | LK_RETRY, td);
	vn_lock(tdvp, LK_EXCLUSIVE | LK_RETRY, td);
}

// The new entry for ip in zp, then the old one goes (steps that need the
// source found again in its directory).
static int rename_move_entry(struct vop_rename_args *ap, struct msdosfs_node *ip,
			     struct msdosfs_node *zp, const u_char *toname, bool doingdirectory,
			     bool newparent)
{
	struct vnode *fdvp = ap->a_fdvp, *tdvp = ap->a_tdvp, *xvp = nullptr;
	struct componentname *fcnp = ap->a_fcnp, *tcnp = ap->a_tcnp;
	struct thread *td = tcnp->cn_thread;
	struct msdosfs_node *dp = VTODE(fdvp);
	struct msdosfs_mount_data *pmp = ip->msn_mount_data;

	rename_lock_source_dir(fdvp, tdvp, td);
	fcnp->cn_flags |= LASTCOMPONENT;
	fcnp->cn_flags &= ~(CACHEENTRY | DOTDOTNAME);
	// The source directory was unlocked until now, so its name is looked up again. This also sets
	// msn_found_offset to the old entry, and on success returns ip locked as xvp; done releases
	// that lock and reference.
	int error = VOP_CACHEDLOOKUP(fdvp, &xvp, fcnp);
	if (error != 0 || xvp == nullptr || VTODE(xvp) != ip) {
		// The name went, or names another file now.
		if (doingdirectory)
			panic("rename: lost dir entry");
		if (xvp != nullptr)
			vput(xvp);
		if (fdvp != tdvp)
			VOP_UNLOCK(fdvp, 0, td);
		return 0;
	}
	// Saved because the search for a new slot below overwrites this field when both names are in
	// the same directory.
	uint32_t src_offset = dp->msn_found_offset;
	// One slot for the short entry, plus those of a long name at 13 characters each: a plain
	// 20-character name that needs one takes 2 more, 3 in all.
	int wincnt = 1;
	if (!(pmp->msm_flags & MSDOSFS_MNT_SHORTNAME)) {
		u_char dn[12];
		int r = unix2dosfn((const u_char *)tcnp->cn_nameptr, dn, (size_t)tcnp->cn_namelen,
				   0, pmp);
		if (r >= 2)
			wincnt += winSlotCnt((const u_char *)tcnp->cn_nameptr,
					     (size_t)tcnp->cn_namelen, pmp);
	}
	u_char oldname[11];
	memcpy(oldname, ip->msn_name, 11);
	memcpy(ip->msn_name, toname, 11);
	// The slot known from the first lookup may be stale, since the target directory may have been
	// unlocked and the source lookup may have changed its found offset.
	if ((error = msdosfs_findslot(zp, wincnt)) == 0)
		error = createde(ip, zp, nullptr, tcnp);
	if (error != 0) {
		memcpy(ip->msn_name, oldname, 11);
		goto done;
	}
	{
		uint32_t new_offset = zp->msn_found_offset;
		// removede treats the old entry as a deleted file and drops a count. Raising it first
		// keeps the node alive, since the file lives on under its new entry.
		ip->msn_refcount++;
		dp->msn_found_offset = src_offset;
		error = removede(dp, ip);
		// A file's node is identified by the place of its entry, so it gets the new place and is
		// hashed again. In the fixed root the offset is kept whole, while in a cluster it is
		// relative: with 4096-byte clusters, offset 4128 becomes 32. Directories keep their
		// identity and skip this.
		if (!doingdirectory) {
			uint32_t cl = 0;
			int e = pcbmap(zp, new_offset >> pmp->msm_cluster_shift, nullptr, &cl, nullptr);
			if (e == 0) {
				ip->msn_dir_cluster = cl;
				ip->msn_dir_offset =
				    cl == MSDOSFSROOT ? new_offset : new_offset & pmp->msm_cluster_mask;
				reinsert(ip);
			} else if (error == 0) {
				error = e;
			}
		}
		// Done last, once the old entry has been removed; within the same parent ".." is already
		// right.
		if (error == 0 && doingdirectory && newparent)
			error = rename_fix_dotdot(ip, zp);
	}
done:
	vput(xvp);
	if (fdvp != tdvp)
		VOP_UNLOCK(fdvp, 0, td);
	return error;
}

static int msdosfs_rename(struct vop_rename_args *ap)
{
	struct vnode *fdvp = ap->a_fdvp, *fvp = ap->a_fvp, *tdvp = ap->a_tdvp, *tvp = ap->a_tvp;
	struct componentname *fcnp = ap->a_fcnp, *tcnp = ap->a_tcnp;
	struct thread *td = tcnp->cn_thread;
	int error;

	if (fvp->v_mount != tdvp->v_mount || (tvp != nullptr && fvp->v_mount != tvp->v_mount)) {
		rename_abort(ap);
		return EXDEV;
	}
	if (fvp == tvp) {
		rename_abort(ap);
		return 0;
	}
	if ((error = vn_lock(fvp, LK_EXCLUSIVE, td)) != 0) {
		rename_abort(ap);
		return error;
	}
	struct msdosfs_node *dp = VTODE(fdvp), *ip = VTODE(fvp);
	bool doingdirectory = (ip->msn_attributes & ATTR_DIRECTORY) != 0;
	if (doingdirectory) {
		// The names "." and ".." cannot be moved, nor can a directory that another rename is
		// already moving. The mark set below blocks a second rename and rmdir while ip is
		// unlocked.
		if ((fcnp->cn_namelen == 1 && fcnp->cn_nameptr[0] == '.') || dp == ip ||
		    ((fcnp->cn_flags | tcnp->cn_flags) & DOTDOTNAME) ||
		    (ip->msn_flags & MSN_RENAME)) {
			VOP_UNLOCK(fvp, 0, td);
			rename_abort(ap);
			return EINVAL;
		}
		ip->msn_flags |= MSN_RENAME;
	}
	struct msdosfs_node *zp = VTODE(tdvp);
	struct msdosfs_node *xp = tvp != nullptr ? VTODE(tvp) : nullptr;
	// This result counts when a directory changes parent, because the move then rewrites the ".."
	// entry inside the directory itself.
	error = VOP_ACCESS(fvp, VWRITE, tcnp->cn_cred, td);
	VOP_UNLOCK(fvp, 0, td);
	bool newparent = dp->msn_start_cluster != zp->msn_start_cluster;
	u_char toname[12];

	if (doingdirectory && newparent) {
		if (error != 0)
			goto bad;
		if (xp != nullptr)
			vput(tvp);
		// The reference is gone, so both pointers are cleared before the new lookup may set them
		// again.
		xp = nullptr;
		tvp = nullptr;
		// The check releases the target directory; it is looked up again.
		vref(tdvp);
		error = doscheckpath(ip, zp);
		if (error != 0) {
			vrele(tdvp);
			goto out;
		}
		if ((error = relookup(tdvp, &tvp, tcnp)) != 0)
			goto out;
		vrele(tdvp);
		zp = VTODE(tdvp);
		xp = tvp != nullptr ? VTODE(tvp) : nullptr;
	}
	if (xp != nullptr) {
		if ((error = rename_drop_target(tdvp, zp, xp, doingdirectory)) != 0)
			goto bad;
		vput(tvp);
		xp = nullptr;
		tvp = nullptr;
	}
	// The short name is chosen after the old target is removed, so the target's own name does not
	// count as taken.
	if ((error = uniqdosname(zp, tcnp, toname)) != 0)
		goto bad;
	error = rename_move_entry(ap, ip, zp, toname, doingdirectory, newparent);
bad:
	// Errors met while tdvp is still locked leave through bad, which unlocks it. Paths on which it
	// was already released go straight to out.
	if (tvp != nullptr)
		vput(tvp);
	vput(tdvp);
out:
	ip->msn_flags &= ~MSN_RENAME;
	vrele(fdvp);
	vrele(fvp);
	return error;
}

// ---- Directory listings ------------------------------------------------------------

struct readdir_state {
	struct uio *uio;
	u_long *cookies;
	int ncookies;
	bool full;
};

// Delivers one entry; false when it does not fit (or no cookie is left).
static bool readdir_put(struct readdir_state *st, struct dirent *dp, int64_t next, int *error)
{
	// The record is the 8-byte header plus the name and its terminating null, rounded up to 4
	// bytes. A 5-character name gives 4 + 12 = 16, enough for the 14 bytes in use.
	dp->d_reclen = (uint16_t)((dp->d_namlen / 4) * 4 + 12);
	if (st->uio->uio_resid < dp->d_reclen || (st->cookies != nullptr && st->ncookies <= 0)) {
		st->full = true;
		return false;
	}
	if ((*error = uiomove(dp, dp->d_reclen, st->uio)) != 0)
		return false;
	// A cookie is the offset at which a later listing resumes after this entry; it is stored only
	// once the entry has been copied out.
	if (st->cookies != nullptr) {
		*st->cookies++ = (u_long)next;
		st->ncookies--;
	}
	return true;
}

static int msdosfs_readdir(struct vop_readdir_args *ap)
{
	struct vnode *vp = ap->a_vp;
	struct msdosfs_node *dep = VTODE(vp);
	struct msdosfs_mount_data *pmp = dep->msn_mount_data;
	struct uio *uio = ap->a_uio;
	int error = 0;

	if (!(dep->msn_attributes & ATTR_DIRECTORY))
		return ENOTDIR;
	// Offsets count directory entries of 32 bytes, so one that is not a multiple of 32 cannot come
	// from an earlier call.
	if (uio->uio_resid < DE_SIZE || (uio->uio_offset & (DE_SIZE - 1)) != 0)
		return EINVAL;
	struct readdir_state st = {uio, nullptr, 0, false};
	u_long *cookies = nullptr;
	int ncookies = 0;
	if (ap->a_ncookies != nullptr) {
		ncookies = (int)(uio->uio_resid / 16);
		cookies = (u_long *)malloc((size_t)(ncookies > 0 ? ncookies : 1) * sizeof(u_long),
					   M_TEMP, M_WAITOK);
		st.cookies = cookies;
		st.ncookies = ncookies;
	}
	struct dirent dirbuf;
	memset(&dirbuf, 0, sizeof(dirbuf));
	int64_t off = uio->uio_offset;
	int64_t bias = 0;
	bool eof = false;
	uint32_t dirsperblk = pmp->msm_bytes_per_sector / DE_SIZE;
	// The root has no "." and ".." on disk, so they are made up and occupy offsets 0 and 32 of the
	// listing. Later offsets are shifted by 64: listing offset 96 is byte 32 of the root
	// directory.
	if (vp->v_vflag & VV_ROOT) {
		bias = 2 * DE_SIZE;
		while (off < bias) {
			dirbuf.d_fileno = de_fileno(dep);
			dirbuf.d_type = DT_DIR;
			dirbuf.d_namlen = (uint8_t)(off == 0 ? 1 : 2);
			strcpy(dirbuf.d_name, off == 0 ? "." : "..");
			if (!readdir_put(&st, &dirbuf, off + DE_SIZE, &error))
				goto out;
			off += DE_SIZE;
		}
	}
	{
		mbnambuf_init();
		int chksum = -1;
		int64_t name_start = -1;  // where the long name being collected begins
		while (!eof && !st.full && error == 0) {
			int64_t doff = off - bias;
			if (doff >= 0x100000000LL)
				break;
			uint32_t lbn = (uint32_t)(doff >> pmp->msm_cluster_shift);
			int on = (int)(doff & pmp->msm_cluster_mask);
			int64_t bn;
			int blsize;
			error = pcbmap(dep, lbn, &bn, nullptr, &blsize);
			// Running past the cluster chain is the normal end of a directory, not an error.
			if (error == E2BIG) {
				error = 0;
				eof = true;
				break;
			}
			if (error != 0)
				break;
			struct buf *bp;
			if ((error = bread(pmp->msm_device_vnode, bn, blsize, NOCRED, &bp)) != 0) {
				brelse(bp);
				goto out;
			}
			if (blsize - on <= 0) {
				brelse(bp);
				error = EIO;
				break;
			}
			for (; on < blsize; on += DE_SIZE, off += DE_SIZE) {
				const u_char *ep = (const u_char *)bp->b_data + on;
				// An entry starting with SLOT_EMPTY means that nothing after it was ever used, so
				// the listing ends here.
				if (ep[0] == SLOT_EMPTY) {
					eof = true;
					break;
				}
				// Long-name slots carry the volume bit as part of ATTR_WIN95 and must be excluded
				// from the label test. A deleted entry or a label interrupts a long name, so the
				// parts collected so far are dropped.
				if (ep[0] == SLOT_DELETED ||
				    ((ep[DE_ATTR] & ATTR_VOLUME) && ep[DE_ATTR] != ATTR_WIN95)) {
					chksum = -1;
					name_start = -1;
					mbnambuf_init();
					continue;
				}
				if (ep[DE_ATTR] == ATTR_WIN95) {
					if (!(pmp->msm_flags & MSDOSFS_MNT_SHORTNAME)) {
						// Slots of a long name are stored last part first, so the one marked
						// WIN_LAST is where the name begins on disk.
						if (ep[0] & WIN_LAST)
							name_start = off;
						chksum = win2unixfn(ep, chksum, pmp);
					}
					continue;
				}
				uint32_t cl = de_entry_cluster(pmp, ep);
				if (ep[DE_ATTR] & ATTR_DIRECTORY) {
					dirbuf.d_type = DT_DIR;
					dirbuf.d_fileno =
					    de_is_root_cluster(pmp, cl)
						? (FAT32(pmp) ? (uint32_t)cntobn(pmp, pmp->msm_root_dir_block) *
								    dirsperblk
							      : 1)
						: (uint32_t)cntobn(pmp, cl) * dirsperblk;
				} else {
					dirbuf.d_type = DT_REG;
					// The listing offset, "." and ".." of the root counted.
					dirbuf.d_fileno = (uint32_t)(off / DE_SIZE);
				}
				// The long name is used only if its checksum matches this short entry. Slots left
				// behind by a system that renamed or replaced only the short entry fail the test,
				// and the short name is shown instead.
				if (chksum < 0 || chksum != winChksum(ep) ||
				    mbnambuf_flush(&dirbuf) == nullptr) {
					int lower = ep[DE_LCASE];
					if (pmp->msm_flags & MSDOSFS_MNT_SHORTNAME)
						lower |= LCASE_BASE | LCASE_EXT;
					dirbuf.d_namlen =
					    (uint8_t)dos2unixfn(ep, (u_char *)dirbuf.d_name, lower, pmp);
					mbnambuf_init();
				}
				chksum = -1;
				// With long-name slots at 96 and 128 and the short entry at 160, a full buffer
				// sets off back to 96. Resuming at 160 would lose the long name. The break skips
				// the loop's increment, so an entry without a long name is resumed at itself.
				if (!readdir_put(&st, &dirbuf, off + DE_SIZE, &error)) {
					// Resume with the long name's first slot.
					if (name_start >= 0)
						off = name_start;
					break;
				}
				name_start = -1;
			}
			brelse(bp);
		}
	}
out:
	if (error < 0)
		error = 0;
	// uiomove advanced this field by the bytes delivered, which says nothing about the directory,
	// so it is replaced by the listing position.
	uio->uio_offset = off;
	if (ap->a_ncookies != nullptr) {
		// On success the cookie array passes to the caller, who must free it; the count is what
		// was used, not what was allocated.
		if (error != 0) {
			free(cookies, M_TEMP);
		} else {
			*ap->a_ncookies = ncookies - st.ncookies;
			*ap->a_cookies = cookies;
		}
	}
	if (ap->a_eofflag != nullptr)
		*ap->a_eofflag = eof || off >= (int64_t)dep->msn_file_size + bias;
	return error;
}

// ---- Block mapping and I/O ---------------------------------------------------------

static int msdosfs_bmap(struct vop_bmap_args *ap)
{
	struct msdosfs_node *dep = VTODE(ap->a_vp);
	struct msdosfs_mount_data *pmp = dep->msn_mount_data;
	if (ap->a_bop != nullptr)
		*ap->a_bop = &pmp->msm_device_vnode->v_bufobj;
	// No run of adjacent blocks is claimed in either direction, so callers map one cluster at a
	// time.
	if (ap->a_runp != nullptr)
		*ap->a_runp = 0;
	if (ap->a_runb != nullptr)
		*ap->a_runb = 0;
	if (ap->a_bnp == nullptr)
		return 0;
	int64_t bn;
	int error = pcbmap(dep, (uint32_t)ap->a_bn, &bn, nullptr, nullptr);
	if (error == 0)
		*ap->a_bnp = bn;
	return error;
}

static int msdosfs_strategy(struct vop_strategy_args *ap)
{
	struct buf *bp = ap->a_bp;
	struct msdosfs_node *dep = VTODE(ap->a_vp);
	struct msdosfs_mount_data *pmp = dep->msn_mount_data;
	// Equal numbers mean the buffer has not been mapped yet. msdosfs_write sets the block itself
	// for clusters it does not read.
	if (bp->b_blkno == bp->b_lblkno) {
		int64_t bn;
		int error = pcbmap(dep, (uint32_t)bp->b_lblkno, &bn, nullptr, nullptr);
		if (error != 0) {
			// A size that runs past the end of the file's chain is
			// a damaged volume, not a bad argument (E2BIG).
			if (error == E2BIG) {
				printf("%s: a file's size runs past its cluster chain (start "
				       "cluster %lu)\n", pmp->msm_mount->mnt_stat.f_mntonname,
				       (u_long)dep->msn_start_cluster);
				error = EIO;
			}
			// A chain that leaves the volume: the error travels in the
			// completed buffer, as the caller expects of any strategy.
			bp->b_error = error;
			bp->b_ioflags |= BIO_ERROR;
			bufdone(bp);
			return 0;
		}
		bp->b_blkno = bn;
		// A mapping of -1 means no block on disk: the buffer is zeroed and completed below without
		// any device I/O.
		if (bn == -1)
			vfs_bio_clrbuf(bp);
	}
	if (bp->b_blkno == -1) {
		bufdone(bp);
		return 0;
	}
	// Block numbers count 512-byte units, so block 100 starts at byte 51200 of the device.
	bp->b_iooffset = bp->b_blkno * 512;
	struct bufobj *bo = pmp->msm_buffer_object;
	bo->bo_ops->bop_strategy(bo, bp);
	return 0;
}

static int msdosfs_print(struct vop_print_args *ap)
{
	struct msdosfs_node *dep = VTODE(ap->a_vp);
	printf("\tstartcluster %lu, dircluster %lu, diroffset %lu, ",
	       (u_long)dep->msn_start_cluster, (u_long)dep->msn_dir_cluster,
	       (u_long)dep->msn_dir_offset);
	// A disk that went away leaves its device vnode without a device:
	// the mount's own record still names it.
	struct msdosfs_mount_data *pmp = dep->msn_mount_data;
	struct cdev *dev = pmp->msm_device_vnode->v_rdev;
	printf("on dev %s\n", dev != nullptr ? devtoname(dev) : pmp->msm_mount->mnt_stat.f_mntfromname);
	return 0;
}

static int msdosfs_pathconf(struct vop_pathconf_args *ap)
{
	struct msdosfs_mount_data *pmp = VTODE(ap->a_vp)->msn_mount_data;
	switch (ap->a_name) {
	case MSDOSFS_PC_LINK_MAX:
		*ap->a_retval = 1;
		return 0;
	case MSDOSFS_PC_NAME_MAX:
		*ap->a_retval = (pmp->msm_flags & MSDOSFS_MNT_LONGNAME) ? WIN_MAXLEN : 12;
		return 0;
	case MSDOSFS_PC_PATH_MAX:
		*ap->a_retval = 1024;
		return 0;
	case MSDOSFS_PC_CHOWN_RESTRICTED:
		*ap->a_retval = 1;
		return 0;
	case MSDOSFS_PC_NO_TRUNC:
		*ap->a_retval = 0;
		return 0;
	default:
		return EINVAL;
	}
}

static int msdosfs_advlock(struct vop_advlock_args *ap)
{
	struct msdosfs_node *dep = VTODE(ap->a_vp);
	// The file size is passed along so that locks given relative to the end of the file can be
	// turned into absolute ranges.
	return lf_advlock(ap, &dep->msn_lock_list, dep->msn_file_size);
}

// Lookups try the name cache first and reach msdosfs_lookup through the cachedlookup slot on a
// miss; rename calls that slot directly because it needs the entry's position on disk. Operations
// not named here fall back to default_vnodeops.
struct vop_vector msdosfs_vnodeops = {
    .vop_default = &default_vnodeops,
    .vop_lookup = vfs_cache_lookup,
    .vop_cachedlookup = msdosfs_lookup,
    .vop_create = msdosfs_create,
    .vop_mknod = msdosfs_mknod,
    .vop_open = msdosfs_open,
    .vop_close = msdosfs_close,
    .vop_access = msdosfs_access,
    .vop_getattr = msdosfs_getattr,
    .vop_setattr = msdosfs_setattr,
    .vop_read = msdosfs_read,
    .vop_write = msdosfs_write,
    .vop_fsync = msdosfs_fsync,
    .vop_remove = msdosfs_remove,
    .vop_link = msdosfs_link,
    .vop_rename = msdosfs_rename,
    .vop_mkdir = msdosfs_mkdir,
    .vop_rmdir = msdosfs_rmdir,
    .vop_symlink = msdosfs_symlink,
    .vop_readdir = msdosfs_readdir,
    .vop_inactive = msdosfs_inactive,
    .vop_reclaim = msdosfs_reclaim,
    .vop_bmap = msdosfs_bmap,
    .vop_strategy = msdosfs_strategy,
    .vop_print = msdosfs_print,
    .vop_pathconf = msdosfs_pathconf,
    .vop_advlock = msdosfs_advlock,
};

} // extern "C"
