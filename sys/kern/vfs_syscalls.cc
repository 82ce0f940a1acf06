// The file-system calls: opening and creating files, links, renames and
// removal, the file-status conversions (the current record into the old
// and nstat forms), status by path, directories made, removed and entered,
// directory entries read through a descriptor, and sync.

#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/jail.h"
#include "sys/kernel.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/stat.h"
#include "sys/sysctl.h"
#include "sys/sysproto.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "sys/malloc.h"
#include "sys/time.h"
#include "vm/uma.h"
#include "vm/vm.h"
#include "vm/vm_object.h"

// Carries out file-system calls by path or descriptor: thin entry points unpack an argument record
// and call kern_ functions that do the work. A typical change by path looks the name up with
// namei, notes whether Giant was left held, registers a write with vn_start_write, calls one VOP,
// then gives back vnodes, write and Giant. Calls on a descriptor mostly start from getvnode, whose
// file reference they must drop. Current directory, root and umask live in the process's
// descriptor table and are changed under its lock. Status calls fetch the current record and, for
// older callers, convert it before copying it out.
extern "C" void cvtstat(struct stat *st, struct ostat *ost)
{
	// Clears fields and padding that the assignments below do not reach, because ostat_common
	// copies the record to user memory as raw bytes.
	bzero(ost, sizeof(*ost));
	// The old record has 16 bits for device and owner ids, so a larger value keeps its low half:
	// uid 70000 is reported as 4464.
	ost->st_dev = (uint16_t)st->st_dev;
	ost->st_ino = st->st_ino;
	ost->st_mode = st->st_mode;
	ost->st_nlink = st->st_nlink;
	ost->st_uid = (uint16_t)st->st_uid;
	ost->st_gid = (uint16_t)st->st_gid;
	ost->st_rdev = (uint16_t)st->st_rdev;
	// Sizes of 4 GiB and more are reported as the marker -2, so a 5 GiB file reads as -2 here,
	// while cvtnstat passes the full value on.
	if (st->st_size < (int64_t)1 << 32)
		ost->st_size = (int32_t)st->st_size;
	else
		ost->st_size = -2;
	ost->st_atimespec.tv_sec = st->st_atimespec.tv_sec;
	ost->st_mtimespec.tv_sec = st->st_mtimespec.tv_sec;
	ost->st_ctimespec.tv_sec = st->st_ctimespec.tv_sec;
	ost->st_blksize = (int32_t)st->st_blksize;
	ost->st_blocks = (int32_t)st->st_blocks;
	ost->st_flags = st->st_flags;
	ost->st_gen = st->st_gen;
}

extern "C" void cvtnstat(struct stat *sb, struct nstat *nsb)
{
	// Zeroed for the same reason as in cvtstat: nstat_common copies the whole structure out,
	// padding included.
	bzero(nsb, sizeof(*nsb));
	nsb->st_dev = sb->st_dev;
	nsb->st_ino = sb->st_ino;
	nsb->st_mode = sb->st_mode;
	nsb->st_nlink = sb->st_nlink;
	nsb->st_uid = sb->st_uid;
	nsb->st_gid = sb->st_gid;
	nsb->st_rdev = sb->st_rdev;
	nsb->st_atimespec = sb->st_atimespec;
	nsb->st_mtimespec = sb->st_mtimespec;
	nsb->st_ctimespec = sb->st_ctimespec;
	nsb->st_size = sb->st_size;
	nsb->st_blocks = sb->st_blocks;
	nsb->st_blksize = sb->st_blksize;
	nsb->st_flags = sb->st_flags;
	nsb->st_gen = sb->st_gen;
	nsb->st_birthtimespec = sb->st_birthtimespec;
}

namespace {

// Open flags (the user form; kern_open turns them into the file form).
constexpr int O_ACCMODE_ = 0x3, O_NONBLOCK_ = 0x4, O_SHLOCK_ = 0x10, O_EXLOCK_ = 0x20,
	      O_CREAT_ = 0x200, O_TRUNC_ = 0x400;
// What a file keeps of the open flags: access, non-blocking, append,
// async, sync and direct.
constexpr u_int FMASK = 0x100cf;
// Ties the literal mask to the header's flags at build time: if a kept flag changes its value,
// compilation stops instead of f_flag quietly losing or gaining bits.
static_assert((FREAD | FWRITE | FNONBLOCK | FAPPEND | FASYNC | FFSYNC | FDIRECT) == FMASK);

// Node types in a mode word.
constexpr int S_IFMT_ = 0170000, S_IFCHR_ = 0020000, S_IFBLK_ = 0060000,
	      S_IFWHT_ = 0160000;
constexpr int ALLPERMS_ = 07777;   // the permission and set-id bits
constexpr int OPEN_PERMS = 06777;  // open never sets the sticky bit

constexpr int LEASE_READ = 1, LEASE_WRITE = 2;
constexpr int WHITEOUT_CREATE = 1, WHITEOUT_DELETE = 2;
constexpr int REVOKEALL = 1;

// Tells whether the finished lookup left Giant locked for this caller. Read it before the
// nameidata is prepared for another lookup, as kern_link does, because the answer sits in flags
// that NDINIT sets anew.
bool giant_taken(const struct nameidata *nd)
{
	return (nd->ni_cnd.cn_flags & GIANTTAKEN) != 0;
}

// Counterpart of giant_taken and giant_for_vnode, fed with their recorded answer. Giant can be
// held twice, for instance when both paths of kern_rename need it, and then it takes two drops to
// let it go.
void giant_drop(bool taken)
{
	if (taken)
		mtx_unlock(&Giant);
}

// The parent and result of a create-type lookup that found the name.
void release_found(struct nameidata *nd)
{
	// If the name found is its own parent, as with ".", both pointers hold a reference to one
	// vnode and it takes two vrele calls to return them. A distinct parent is still locked, hence
	// vput, which unlocks as well.
	if (nd->ni_vp == nd->ni_dvp)
		vrele(nd->ni_dvp);
	else
		vput(nd->ni_dvp);
	vrele(nd->ni_vp);
}

// Copies the umask under the table lock, since the table can be shared between processes and
// umask() may be changing it at the same moment.
u_short creation_mask(struct thread *td)
{
	struct filedesc *fdp = td->td_proc->p_fd;
	FILEDESC_LOCK_FAST(fdp);
	u_short m = fdp->fd_cmask;
	FILEDESC_UNLOCK_FAST(fdp);
	return m;
}

// Sleeps out a suspension of the file system under dvp when a write
// cannot be registered at once; false with *errorp set (0: look up again).
// On a failed registration the lookup's parent is released here.
bool start_write_or_wait(struct nameidata *nd, struct mount **mpp, int *errorp)
{
	// This try must not sleep: the parent directory is still locked, and the thread that would end
	// the suspension could be waiting for that lock. The failed try leaves the mount in *mpp,
	// which the sleeping call below needs once the vnode is gone.
	if (vn_start_write(nd->ni_dvp, mpp, VW_NOWAIT) == 0)
		return true;
	NDFREE(nd, NDFREE_ONLY_PATHBUF);
	vput(nd->ni_dvp);
	giant_drop(giant_taken(nd));
	*errorp = vn_start_write(nullptr, mpp, VW_SLEEP_ONLY | VW_CATCH);
	// The name buffer, the parent and Giant are released by now, so the caller must not release
	// them again. It returns *errorp when that is nonzero and otherwise repeats the lookup, as the
	// directory may have changed during the sleep.
	return false;
}

// These records mirror the words a system call receives. Entry points cast their untyped argument
// to one of them, so the order and width of the members are part of the call's binary interface.
struct open_args { const char *path; int flags; int mode; };
struct ocreat_args { const char *path; int mode; };
struct mknod_args { const char *path; int mode; int dev; };
struct mkfifo_args { const char *path; int mode; };
struct link_args { const char *path; const char *link; };
struct symlink_args { const char *path; const char *link; };
struct readlink_args { const char *path; char *buf; int count; };
struct unlink_args { const char *path; };
struct rename_args { const char *from; const char *to; };
struct undelete_args { const char *path; };
struct stat_args { const char *path; struct stat *ub; };
struct mkdir_args { const char *path; int mode; };
struct rmdir_args { const char *path; };
struct chdir_args { const char *path; };
struct fchdir_args { int fd; };
struct chroot_args { const char *path; };
struct umask_args { int newmask; };
struct getdirentries_args { int fd; char *buf; u_int count; long *basep; };
struct getdents_args { int fd; char *buf; u_int count; };
struct fsync_args { int fd; };
struct statfs_args { const char *path; struct statfs *buf; };

// Locks Giant if the vnode's mount needs it and returns whether it did; the result has to reach
// giant_drop. A null vnode, which kern_lseek can pass, takes no lock.
bool giant_for_vnode(struct vnode *vp)
{
	if (vp != nullptr && VFS_NEEDSGIANT(vp->v_mount)) {
		mtx_lock(&Giant);
		return true;
	}
	return false;
}

// Makes vp the process's current directory; the table takes the caller's
// reference and the old directory is released outside its lock.
void set_cdir(struct thread *td, struct vnode *vp)
{
	struct filedesc *fdp = td->td_proc->p_fd;
	FILEDESC_LOCK_FAST(fdp);
	struct vnode *old = fdp->fd_cdir;
	fdp->fd_cdir = vp;
	FILEDESC_UNLOCK_FAST(fdp);
	// Dropping the old directory may release its last reference and run file-system code that can
	// sleep, which does not belong inside the table's short lock. Giant is chosen by the old
	// vnode's own mount, which may differ from the new one's.
	if (old != nullptr) {
		bool g = giant_for_vnode(old);
		vrele(old);
		giant_drop(g);
	}
}

} // namespace

extern "C" {

// Hard links to files of other users or groups, refused to the
// unprivileged when asked.
int hardlink_check_uid = 0;
int hardlink_check_gid = 0;
SYSCTL_INT(_security_bsd, OID_AUTO, hardlink_check_uid, CTLFLAG_RW, &hardlink_check_uid, 0,
	   "Unprivileged processes cannot create hard links to files owned by other users");
SYSCTL_INT(_security_bsd, OID_AUTO, hardlink_check_gid, CTLFLAG_RW, &hardlink_check_gid, 0,
	   "Unprivileged processes cannot create hard links to files owned by other groups");

// The open file behind descriptor fd when it has a vnode, referenced.
int getvnode(struct filedesc *fdp, int fd, struct file **fpp)
{
	if (fdp == nullptr)
		return EBADF;
	int error = 0;
	FILEDESC_LOCK(fdp);
	struct file *fp;
	// fd is proven to be in range before the array is read. A negative number, one past the table
	// and an empty slot give EBADF; an open file without a vnode, such as a socket, gives EINVAL.
	if (fd < 0 || fd >= fdp->fd_nfiles || (fp = fdp->fd_ofiles[fd]) == nullptr)
		error = EBADF;
	else if (fp->f_vnode == nullptr)
		error = EINVAL;
	else {
		// The reference is taken before the table lock is released, so another thread closing fd
		// cannot free the file in between. The caller owes an fdrop on success.
		FILE_LOCK(fp);
		fhold_locked(fp);
		FILE_UNLOCK(fp);
		*fpp = fp;
	}
	FILEDESC_UNLOCK(fdp);
	return error;
}

// ---- Opening and creating files ---------------------------------------------

int kern_open(struct thread *td, const char *path, enum uio_seg pathseg, int flags,
	      int mode)
{
	struct filedesc *fdp = td->td_proc->p_fd;
	struct file *fp;
	struct nameidata nd;
	int indx, error;

	// Access mode 3 is refused because FFLAGS converts by adding one: 0 becomes FREAD, 1 becomes
	// FWRITE and 2 becomes both, but 3 would become 4, which has neither access bit.
	if ((flags & O_ACCMODE_) == O_ACCMODE_)
		return EINVAL;
	flags = FFLAGS(flags);
	// falloc enters the file in the table and gives this function a reference of its own besides
	// the table's. A count of one further down therefore means that the slot was closed meanwhile.
	error = falloc(td, &fp, &indx);
	if (error != 0)
		return error;
	// A mode of 01666 with umask 022 gives 0644: the umask clears the group and other write bits,
	// and OPEN_PERMS clears the sticky bit.
	int cmode = ((mode & ~fdp->fd_cmask) & OPEN_PERMS);
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK, pathseg, path, td);
	// -1 stands for no duplication. The open of a descriptor device puts the number to duplicate
	// here and fails with ENODEV or ENXIO, which the error path below turns into a duplicate.
	td->td_dupfd = -1;
	// A FIFO's or device's open installs its operations in this file, not
	// in whatever the slot holds once another thread closed it.
	td->td_openfile = fp;
	error = vn_open(&nd, &flags, cmode, indx);
	td->td_openfile = nullptr;
	if (error != 0) {
		// A device's open may have installed a file of its own.
		if (error == ENXIO && fp->f_ops != &badfileops) {
			// Such an open counts as successful: this function's own reference goes, the table's
			// stays, and the descriptor is returned.
			fdrop(fp, td);
			td->td_retval[0] = indx;
			return 0;
		}
		fdrop(fp, td);
		// dupfdopen makes indx refer to the file behind td_dupfd. If it succeeds the open is
		// complete; if not, its error replaces the one from vn_open.
		if ((error == ENODEV || error == ENXIO) && td->td_dupfd >= 0 &&
		    (error = dupfdopen(td, fdp, indx, td->td_dupfd, flags, error)) == 0) {
			td->td_retval[0] = indx;
			return 0;
		}
		// fdclose empties the slot if it still holds fp, so a descriptor that another thread has
		// closed and reused is left alone. ERESTART becomes EINTR, so an interrupted open is
		// reported and not started over.
		fdclose(fdp, fp, indx, td);
		return error == ERESTART ? EINTR : error;
	}
	td->td_dupfd = 0;
	bool vfslocked = giant_taken(&nd);
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	struct vnode *vp = nd.ni_vp;

	// Both locks are held from the count test to the last field set, so the descriptor cannot be
	// closed between the two, and other threads do not see a half-built file.
	FILEDESC_LOCK(fdp);
	FILE_LOCK(fp);
	if (fp->f_count == 1) {
		// Another thread closed the descriptor meanwhile. The vnode is
		// closed here, once: operations a FIFO's or device's open put in
		// the file must not close it again when the file goes.
		fp->f_ops = &badfileops;
		fp->f_data = nullptr;
		FILE_UNLOCK(fp);
		FILEDESC_UNLOCK(fdp);
		VOP_UNLOCK(vp, 0, td);
		vn_close(vp, flags & FMASK, fp->f_cred, td);
		giant_drop(vfslocked);
		fdrop(fp, td);
		td->td_retval[0] = indx;
		return 0;
	}
	fp->f_vnode = vp;
	// What a FIFO's or device's open has already installed is kept: data and operations get the
	// plain vnode values where they are still untouched.
	if (fp->f_data == nullptr)
		fp->f_data = vp;
	fp->f_flag = flags & FMASK;
	if (fp->f_ops == &badfileops)
		fp->f_ops = &vnops;
	fp->f_seqcount = 1;
	fp->f_type = vp->v_type == VFIFO ? DTYPE_FIFO : DTYPE_VNODE;
	FILE_UNLOCK(fp);
	FILEDESC_UNLOCK(fdp);
	// The vnode is unlocked before the next two steps because either may sleep, for another
	// holder's file lock or for the end of a suspension. The reference on fp keeps the file, and
	// with it vp, in place.
	VOP_UNLOCK(vp, 0, td);

	if (flags & (O_SHLOCK_ | O_EXLOCK_)) {
		struct flock lf = {};
		lf.l_whence = SEEK_SET;
		lf.l_type = (flags & O_EXLOCK_) ? F_WRLCK : F_RDLCK;
		int type = F_FLOCK;
		// Without the non-blocking flag the open sleeps until the lock is granted. With it, a
		// conflicting lock makes the open fail and the descriptor is taken back at bad.
		if (!(flags & FNONBLOCK))
			type |= F_WAIT;
		if ((error = VOP_ADVLOCK(vp, fp, F_SETLK, &lf, type)) != 0)
			goto bad;
		// Marks the file so that its close gives the lock up again. It is set after the lock is
		// granted, so a failed attempt leaves no mark.
		fp->f_flag |= FHASLOCK;
	}
	// Truncation comes after the advisory lock, so a file is not emptied while another process
	// that honours locks is still using it. It is a change of size to 0 inside a write
	// registration.
	if (flags & O_TRUNC_) {
		struct mount *mp = nullptr;
		if ((error = vn_start_write(vp, &mp, VW_WAIT | VW_CATCH)) != 0)
			goto bad;
		VOP_LEASE(vp, td, td->td_ucred, LEASE_WRITE);
		struct vattr vat = va_null;
		vat.va_size = 0;
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		error = VOP_SETATTR(vp, &vat, td->td_ucred, td);
		VOP_UNLOCK(vp, 0, td);
		vn_finished_write(mp);
		if (error != 0)
			goto bad;
	}
	giant_drop(vfslocked);
	fdrop(fp, td);
	td->td_retval[0] = indx;
	return 0;
// The file is fully set up at this point, so there is no direct vn_close: fdclose takes the
// descriptor away and the last fdrop runs the file's ordinary close.
bad:
	giant_drop(vfslocked);
	fdclose(fdp, fp, indx, td);
	fdrop(fp, td);
	return error;
}

int open(struct thread *td, void *v)
{
	auto uap = static_cast<struct open_args *>(v);
	int error = kern_open(td, uap->path, UIO_USERSPACE, uap->flags, uap->mode);
	// An MP-safe call must not come back holding Giant. The name printed
	// is a kernel copy: the caller's memory is not read in place.
	if (mtx_owned(&Giant)) {
		auto *buf = static_cast<char *>(uma_zalloc(namei_zone, M_WAITOK));
		if (copyinstr(uap->path, buf, MAXPATHLEN, nullptr) != 0)
			strlcpy(buf, "?", MAXPATHLEN);
		printf("open: %s: %d\n", buf, error);
		uma_zfree(namei_zone, buf);
	}
	return error;
}

int ocreat(struct thread *td, void *v)
{
	auto uap = static_cast<struct ocreat_args *>(v);
	// 0x601 joins O_TRUNC_ (0x400), O_CREAT_ (0x200) and write-only access (1), so the call
	// creates or empties a file and opens it for writing.
	return kern_open(td, uap->path, UIO_USERSPACE, 0x601, uap->mode);
}

int kern_mknod(struct thread *td, const char *path, enum uio_seg pathseg, int mode,
	       int dev)
{
	struct nameidata nd;
	struct mount *mp;
	int error;

	// The node type decides the privilege rule before the path is looked at: character and block
	// devices go through suser, the other types through suser_cred with flag 1.
	int type = mode & S_IFMT_;
	if (type == S_IFCHR_ || type == S_IFBLK_)
		error = suser(td);
	else
		error = suser_cred(td->td_ucred, 1);
	if (error != 0)
		return error;
restart:
	// bwillwrite may sleep while there are too many dirty buffers, so it runs before the lookup
	// locks a directory. It is repeated after a restart, because nothing from the earlier lookup
	// is kept.
	bwillwrite();
	// LOCKDIR returns the parent locked, so the name cannot appear between the check below and the
	// creation. KEEPNAME keeps the path buffer that ni_cnd points into; the VOP reads it, so
	// NDFREE must come after the VOP.
	NDINIT(&nd, NAMEI_CREATE, LOCKDIR | KEEPNAME | CALLERMPSAFE, pathseg, path, td);
	if ((error = namei(&nd)) != 0)
		return error;
	bool vfslocked = giant_taken(&nd);
	if (nd.ni_vp != nullptr) {
		NDFREE(&nd, NDFREE_ONLY_PATHBUF);
		release_found(&nd);
		giant_drop(vfslocked);
		return EEXIST;
	}
	struct vattr vat = va_null;
	vat.va_mode = (u_short)((mode & ALLPERMS_) & ~creation_mask(td));
	vat.va_rdev = (uint32_t)dev;
	bool whiteout = false;
	// An unknown type is not returned on the spot. The error is carried past the VOP to the common
	// exit, which releases the buffer, the parent, the write and Giant.
	switch (type) {
	case S_IFMT_: vat.va_type = VBAD; break;   // a marker node
	case S_IFCHR_: vat.va_type = VCHR; break;
	case S_IFBLK_: vat.va_type = VBLK; break;
	case S_IFWHT_: whiteout = true; break;
	default: error = EINVAL; break;
	}
	mp = nullptr;
	if (!start_write_or_wait(&nd, &mp, &error)) {
		if (error != 0)
			return error;
		goto restart;
	}
	if (error == 0) {
		VOP_LEASE(nd.ni_dvp, td, td->td_ucred, LEASE_WRITE);
		if (whiteout)
			error = VOP_WHITEOUT(nd.ni_dvp, &nd.ni_cnd, WHITEOUT_CREATE);
		else {
			// Success hands back the new node locked and referenced in ni_vp, hence the vput.
			// After a failure there is no node to release.
			error = VOP_MKNOD(nd.ni_dvp, &nd.ni_vp, &nd.ni_cnd, &vat);
			if (error == 0)
				vput(nd.ni_vp);
		}
	}
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	vput(nd.ni_dvp);
	vn_finished_write(mp);
	giant_drop(vfslocked);
	return error;
}

int mknod(struct thread *td, void *v)
{
	auto uap = static_cast<struct mknod_args *>(v);
	return kern_mknod(td, uap->path, UIO_USERSPACE, uap->mode, uap->dev);
}

// Uses the lookup, write registration and restart of kern_mknod, but without a privilege check: an
// ordinary user may create a FIFO where the directory permits it.
int kern_mkfifo(struct thread *td, const char *path, enum uio_seg pathseg, int mode)
{
	struct nameidata nd;
	struct mount *mp;
	int error;
restart:
	bwillwrite();
	NDINIT(&nd, NAMEI_CREATE, LOCKDIR | KEEPNAME | CALLERMPSAFE, pathseg, path, td);
	if ((error = namei(&nd)) != 0)
		return error;
	bool vfslocked = giant_taken(&nd);
	if (nd.ni_vp != nullptr) {
		NDFREE(&nd, NDFREE_ONLY_PATHBUF);
		release_found(&nd);
		giant_drop(vfslocked);
		return EEXIST;
	}
	mp = nullptr;
	if (!start_write_or_wait(&nd, &mp, &error)) {
		if (error != 0)
			return error;
		goto restart;
	}
	struct vattr vat = va_null;
	vat.va_type = VFIFO;
	vat.va_mode = (u_short)((mode & ALLPERMS_) & ~creation_mask(td));
	VOP_LEASE(nd.ni_dvp, td, td->td_ucred, LEASE_WRITE);
	error = VOP_MKNOD(nd.ni_dvp, &nd.ni_vp, &nd.ni_cnd, &vat);
	if (error == 0)
		vput(nd.ni_vp);
	vput(nd.ni_dvp);
	vn_finished_write(mp);
	giant_drop(vfslocked);
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	return error;
}

int mkfifo(struct thread *td, void *v)
{
	auto uap = static_cast<struct mkfifo_args *>(v);
	return kern_mkfifo(td, uap->path, UIO_USERSPACE, uap->mode);
}

// ---- Links, renames and removal -----------------------------------------

static int can_hardlink(struct vnode *vp, struct thread *td, struct ucred *cred)
{
	// The superuser passes first, then everyone if both knobs are 0, so attributes are fetched
	// just when a rule is in force. The caller holds the vnode lock that VOP_GETATTR needs.
	if (suser_cred(cred, 1) == 0)
		return 0;
	if (!hardlink_check_uid && !hardlink_check_gid)
		return 0;
	struct vattr va;
	int error = VOP_GETATTR(vp, &va, cred, td);
	if (error != 0)
		return error;
	if (hardlink_check_uid && cred->cr_uid != va.va_uid)
		return EPERM;
	// Membership counts through the caller's supplementary groups too, so a file of group 20 may
	// be linked by a user who has 20 as a secondary group.
	if (hardlink_check_gid && !groupmember(va.va_gid, cred))
		return EPERM;
	return 0;
}

int kern_link(struct thread *td, const char *path, const char *link,
	      enum uio_seg segflg)
{
	struct nameidata nd;
	struct mount *mp = nullptr;
	int error;

	bwillwrite();
	// The source is looked up without LOCKRESULT and stays unlocked, though referenced, until the
	// second lookup is done. Holding its lock while directories are being locked could deadlock.
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK | CALLERMPSAFE, segflg, path, td);
	if ((error = namei(&nd)) != 0)
		return error;
	bool vfslocked = giant_taken(&nd);
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	struct vnode *vp = nd.ni_vp;
	if (vp->v_type == VDIR) {
		vrele(vp);
		giant_drop(vfslocked);
		return EPERM;   // no hard links to directories
	}
	// The write is registered while vp is unlocked, so it can sleep out a suspension here. That is
	// why this function needs no restart loop like the one in kern_mknod.
	if ((error = vn_start_write(vp, &mp, VW_WAIT | VW_CATCH)) != 0) {
		vrele(vp);
		giant_drop(vfslocked);
		return error;
	}
	NDINIT(&nd, NAMEI_CREATE, LOCKDIR | KEEPNAME | CALLERMPSAFE, segflg, link, td);
	if ((error = namei(&nd)) == 0) {
		bool tvfslocked = giant_taken(&nd);
		// The parent is locked, so the verdict that the new name exists, or does not, holds until
		// VOP_LINK runs.
		if (nd.ni_vp != nullptr) {
			release_found(&nd);
			error = EEXIST;
		} else if ((error = vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td)) == 0) {
			VOP_LEASE(nd.ni_dvp, td, td->td_ucred, LEASE_WRITE);
			VOP_LEASE(vp, td, td->td_ucred, LEASE_WRITE);
			error = can_hardlink(vp, td, td->td_ucred);
			if (error == 0)
				error = VOP_LINK(nd.ni_dvp, vp, &nd.ni_cnd);
			VOP_UNLOCK(vp, 0, td);
			vput(nd.ni_dvp);
		} else
			vput(nd.ni_dvp);
		NDFREE(&nd, NDFREE_ONLY_PATHBUF);
		giant_drop(tvfslocked);
	}
	vrele(vp);
	vn_finished_write(mp);
	giant_drop(vfslocked);
	return error;
}

int link(struct thread *td, void *v)
{
	auto uap = static_cast<struct link_args *>(v);
	return kern_link(td, uap->path, uap->link, UIO_USERSPACE);
}

int kern_symlink(struct thread *td, const char *path, const char *link,
		 enum uio_seg segflg)
{
	struct nameidata nd;
	struct mount *mp;
	char *syspath;
	int error;

	// The target text is stored as given and is not looked up. VOP_SYMLINK reads it as kernel
	// memory, so a user string is first copied into a path buffer, while a kernel string is used
	// in place.
	if (segflg == UIO_SYSSPACE)
		syspath = const_cast<char *>(path);
	else {
		syspath = static_cast<char *>(uma_zalloc(namei_zone, M_WAITOK));
		if ((error = copyinstr(path, syspath, MAXPATHLEN, nullptr)) != 0)
			goto out;
	}
restart:
	bwillwrite();
	// The argument link is the name to be created; path is the text that the new link will hold.
	NDINIT(&nd, NAMEI_CREATE, LOCKDIR | KEEPNAME | CALLERMPSAFE, segflg, link, td);
	if ((error = namei(&nd)) != 0)
		goto out;
	{
		bool vfslocked = giant_taken(&nd);
		if (nd.ni_vp != nullptr) {
			NDFREE(&nd, NDFREE_ONLY_PATHBUF);
			release_found(&nd);
			giant_drop(vfslocked);
			error = EEXIST;
			goto out;
		}
		mp = nullptr;
		if (!start_write_or_wait(&nd, &mp, &error)) {
			if (error != 0)
				goto out;
			goto restart;
		}
		struct vattr vat = va_null;
		// There is no mode argument: a symbolic link gets 0777 less the umask, for example 0755
		// with umask 022.
		vat.va_mode = (u_short)(0777 & ~creation_mask(td));
		VOP_LEASE(nd.ni_dvp, td, td->td_ucred, LEASE_WRITE);
		error = VOP_SYMLINK(nd.ni_dvp, &nd.ni_vp, &nd.ni_cnd, &vat, syspath);
		if (error == 0)
			vput(nd.ni_vp);
		NDFREE(&nd, NDFREE_ONLY_PATHBUF);
		vput(nd.ni_dvp);
		vn_finished_write(mp);
		giant_drop(vfslocked);
	}
out:
	// All exits go through here, so the buffer is returned exactly once. A kernel-space path was
	// not allocated by this function and is left alone.
	if (segflg != UIO_SYSSPACE)
		uma_zfree(namei_zone, syspath);
	return error;
}

int symlink(struct thread *td, void *v)
{
	auto uap = static_cast<struct symlink_args *>(v);
	return kern_symlink(td, uap->path, uap->link, UIO_USERSPACE);
}

int kern_readlink(struct thread *td, const char *path, enum uio_seg pathseg,
		  char *buf, enum uio_seg bufseg, int count)
{
	struct nameidata nd;
	int error;

	// Without FOLLOWLINK the last component itself is returned, here the link. It comes locked,
	// which covers both the type test and the read.
	NDINIT(&nd, NAMEI_LOOKUP, LOCKRESULT | CALLERMPSAFE, pathseg, path, td);
	if ((error = namei(&nd)) != 0)
		return error;
	bool vfslocked = giant_taken(&nd);
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	struct vnode *vp = nd.ni_vp;
	// A negative count is taken as 0 for the bookkeeping and refused below with EINVAL, so the
	// result computed at the end is 0 and not a negative length.
	int size = count < 0 ? 0 : count;
	struct iovec aiov = {buf, (size_t)size};
	struct uio auio = {};
	auio.uio_resid = size;   // nothing stored unless the link is read
	if (count < 0 || vp->v_type != VLNK)
		error = EINVAL;
	else {
		auio.uio_iov = &aiov;
		auio.uio_iovcnt = 1;
		auio.uio_offset = 0;
		auio.uio_rw = UIO_READ;
		auio.uio_segflg = bufseg;
		auio.uio_td = td;
		error = VOP_READLINK(vp, &auio, td->td_ucred);
	}
	vput(vp);
	giant_drop(vfslocked);
	// The bytes stored are the size offered less what is left over: a 100-byte buffer with 88 left
	// returns 12. If the vnode is not a link, the residual is untouched and the result is 0.
	td->td_retval[0] = size - auio.uio_resid;
	return error;
}

int readlink(struct thread *td, void *v)
{
	auto uap = static_cast<struct readlink_args *>(v);
	return kern_readlink(td, uap->path, UIO_USERSPACE, uap->buf, UIO_USERSPACE,
			     uap->count);
}

int kern_unlink(struct thread *td, const char *path, enum uio_seg pathseg)
{
	struct nameidata nd;
	struct mount *mp;
	int error;
restart:
	bwillwrite();
	// Parent and victim both come back locked, so the vnode checked below is the one that
	// VOP_REMOVE takes away.
	NDINIT(&nd, NAMEI_DELETE, LOCKRESULT | LOCKDIR | CALLERMPSAFE, pathseg, path, td);
	if ((error = namei(&nd)) != 0)
		return error == EINVAL ? EPERM : error;
	bool vfslocked = giant_taken(&nd);
	struct vnode *vp = nd.ni_vp;
	if (vp->v_type == VDIR)
		error = EPERM;   // directories go with rmdir
	else if (vp->v_vflag & VV_ROOT)
		error = EBUSY;   // the root of a mounted file system
	if (error == 0) {
		mp = nullptr;
		// start_write_or_wait does not fit here because the victim is locked too and has to go
		// before the sleep. If victim and parent are one vnode there is one lock and two
		// references, hence one vrele and one vput.
		if (vn_start_write(nd.ni_dvp, &mp, VW_NOWAIT) != 0) {
			NDFREE(&nd, NDFREE_ONLY_PATHBUF);
			if (vp == nd.ni_dvp)
				vrele(vp);
			else
				vput(vp);
			vput(nd.ni_dvp);
			giant_drop(vfslocked);
			if ((error = vn_start_write(nullptr, &mp, VW_SLEEP_ONLY | VW_CATCH)) != 0)
				return error;
			goto restart;
		}
		VOP_LEASE(nd.ni_dvp, td, td->td_ucred, LEASE_WRITE);
		error = VOP_REMOVE(nd.ni_dvp, vp, &nd.ni_cnd);
		vn_finished_write(mp);
	}
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	vput(nd.ni_dvp);
	if (vp == nd.ni_dvp)
		vrele(vp);
	else
		vput(vp);
	giant_drop(vfslocked);
	return error;
}

int unlink(struct thread *td, void *v)
{
	auto uap = static_cast<struct unlink_args *>(v);
	return kern_unlink(td, uap->path, UIO_USERSPACE);
}

int kern_rename(struct thread *td, const char *from, const char *to,
		enum uio_seg pathseg)
{
	struct nameidata fromnd, tond;
	struct mount *mp = nullptr;
	struct vnode *fvp, *tdvp, *tvp;
	bool tvfslocked = false, same = false;
	int error;

	bwillwrite();
	// WANTDIR returns the source's parent referenced but unlocked, because locks held across the
	// second lookup could deadlock with a rename in the opposite direction. SAVESTART keeps the
	// starting directory and the name, so that the file system can look the source up again.
	NDINIT(&fromnd, NAMEI_DELETE, WANTDIR | SAVESTART | CALLERMPSAFE, pathseg, from, td);
	if ((error = namei(&fromnd)) != 0)
		return error;
	bool fvfslocked = giant_taken(&fromnd);
	fvp = fromnd.ni_vp;
	// Placed between the two lookups, while no vnode is locked, so a suspension can be slept out
	// here without starting over.
	if ((error = vn_start_write(fvp, &mp, VW_WAIT | VW_CATCH)) != 0) {
		NDFREE(&fromnd, NDFREE_ONLY_PATHBUF);
		vrele(fromnd.ni_dvp);
		vrele(fvp);
		goto out1;
	}
	// Parent and target come back locked for the checks and for VOP_RENAME. WILLBEDIRECTORY lets
	// the new name end in a slash when a directory is being moved.
	NDINIT(&tond, NAMEI_RENAME,
	       LOCKRESULT | LOCKDIR | DONTCACHE | SAVESTART | CALLERMPSAFE |
		   (fvp->v_type == VDIR ? WILLBEDIRECTORY : 0),
	       pathseg, to, td);
	if ((error = namei(&tond)) != 0) {
		// Moving a directory to a path that ends in "." makes the lookup answer EISDIR, which
		// would mislead for a directory source, so it is reported as EINVAL.
		if (error == EISDIR && fvp->v_type == VDIR)
			error = EINVAL;
		NDFREE(&fromnd, NDFREE_ONLY_PATHBUF);
		vrele(fromnd.ni_dvp);
		vrele(fvp);
		vn_finished_write(mp);
		goto out1;
	}
	tvfslocked = giant_taken(&tond);
	tdvp = tond.ni_dvp;
	tvp = tond.ni_vp;
	// An existing target must be of the same kind as the source: a directory may replace a
	// directory, and a non-directory may replace a non-directory.
	if (tvp != nullptr) {
		if (fvp->v_type == VDIR && tvp->v_type != VDIR)
			error = ENOTDIR;
		else if (fvp->v_type != VDIR && tvp->v_type == VDIR)
			error = EISDIR;
	}
	if (error == 0) {
		// Renaming "a" to "a/b" would put a directory inside itself, which shows as the source
		// being the target's parent. A deeper target such as "a/b/c" does not match this test and
		// is left to VOP_RENAME.
		if (fvp == tdvp)
			error = EINVAL;
		// Two names of one file: nothing to do.
		if (fvp == tvp) {
			error = 0;
			same = true;
		}
	}
	if (error == 0 && !same) {
		VOP_LEASE(tdvp, td, td->td_ucred, LEASE_WRITE);
		if (fromnd.ni_dvp != tdvp)
			VOP_LEASE(fromnd.ni_dvp, td, td->td_ucred, LEASE_WRITE);
		if (tvp != nullptr)
			VOP_LEASE(tvp, td, td->td_ucred, LEASE_WRITE);
		// VOP_RENAME uses up the references on all four vnodes and the locks on the target pair,
		// whether it succeeds or fails. This branch therefore releases none of them, while the
		// other branch has to do it by hand.
		error = VOP_RENAME(fromnd.ni_dvp, fvp, &fromnd.ni_cnd, tdvp, tvp,
				   &tond.ni_cnd);
		NDFREE(&fromnd, NDFREE_ONLY_PATHBUF);
		NDFREE(&tond, NDFREE_ONLY_PATHBUF);
	} else {
		NDFREE(&fromnd, NDFREE_ONLY_PATHBUF);
		NDFREE(&tond, NDFREE_ONLY_PATHBUF);
		if (tvp != nullptr)
			vput(tvp);
		// If the target is its own parent, the vput just above has already dropped the single
		// lock, so the second reference goes with a plain vrele.
		if (tdvp == tvp)
			vrele(tdvp);
		else
			vput(tdvp);
		vrele(fromnd.ni_dvp);
		vrele(fvp);
	}
	// SAVESTART took an extra reference on each starting directory, separate from parent and
	// result. The target's goes here and the source's at out1, which is also reached when the
	// target lookup has failed.
	vrele(tond.ni_startdir);
	vn_finished_write(mp);
out1:
	if (fromnd.ni_startdir != nullptr)
		vrele(fromnd.ni_startdir);
	giant_drop(fvfslocked);
	giant_drop(tvfslocked);
	return error;
}

int rename(struct thread *td, void *v)
{
	auto uap = static_cast<struct rename_args *>(v);
	return kern_rename(td, uap->from, uap->to, UIO_USERSPACE);
}

int undelete(struct thread *td, void *v)
{
	auto uap = static_cast<struct undelete_args *>(v);
	struct nameidata nd;
	struct mount *mp;
	int error;
restart:
	bwillwrite();
	NDINIT(&nd, NAMEI_DELETE, LOCKDIR | FINDWHITEOUT | CALLERMPSAFE, UIO_USERSPACE,
	       uap->path, td);
	if ((error = namei(&nd)) != 0)
		return error;
	bool vfslocked = giant_taken(&nd);
	// The call goes ahead only if the name is absent and a whiteout entry covers it. An existing
	// file, or a name that gets here without the whiteout flag, ends in EEXIST.
	if (nd.ni_vp != nullptr || !(nd.ni_cnd.cn_flags & WHITEOUTFOUND)) {
		NDFREE(&nd, NDFREE_ONLY_PATHBUF);
		// release_found cannot serve here, as it releases ni_vp unconditionally and the pointer
		// may be null in this case.
		if (nd.ni_vp == nd.ni_dvp)
			vrele(nd.ni_dvp);
		else
			vput(nd.ni_dvp);
		if (nd.ni_vp != nullptr)
			vrele(nd.ni_vp);
		giant_drop(vfslocked);
		return EEXIST;
	}
	mp = nullptr;
	if (!start_write_or_wait(&nd, &mp, &error)) {
		if (error != 0)
			return error;
		goto restart;
	}
	VOP_LEASE(nd.ni_dvp, td, td->td_ucred, LEASE_WRITE);
	error = VOP_WHITEOUT(nd.ni_dvp, &nd.ni_cnd, WHITEOUT_DELETE);
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	vput(nd.ni_dvp);
	vn_finished_write(mp);
	giant_drop(vfslocked);
	return error;
}

// ---- Status by path --------------------------------------------------------

static int stat_common(struct thread *td, const char *path, enum uio_seg pathseg,
		       struct stat *sbp, int follow)
{
	struct nameidata nd;
	// follow is FOLLOWLINK or 0 and makes the whole difference between the stat and lstat forms.
	// SHAREDOK allows a shared vnode lock, which is enough for reading attributes.
	NDINIT(&nd, NAMEI_LOOKUP, LOCKRESULT | SHAREDOK | CALLERMPSAFE | follow, pathseg, path,
	       td);
	int error = namei(&nd);
	if (error != 0)
		return error;
	bool vfslocked = giant_taken(&nd);
	struct stat sb;
	error = vn_stat(nd.ni_vp, &sb, td->td_ucred, NOCRED, td);
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	vput(nd.ni_vp);
	giant_drop(vfslocked);
	// The result is written after success alone, so a failed call leaves the caller's record as it
	// was.
	if (error == 0)
		*sbp = sb;
	return error;
}

int kern_stat(struct thread *td, const char *path, enum uio_seg pathseg, struct stat *sbp)
{
	return stat_common(td, path, pathseg, sbp, FOLLOWLINK);
}

int kern_lstat(struct thread *td, const char *path, enum uio_seg pathseg, struct stat *sbp)
{
	return stat_common(td, path, pathseg, sbp, 0);
}

#ifndef HOST_TEST
int stat(struct thread *td, void *v)
{
	auto uap = static_cast<struct stat_args *>(v);
	struct stat sb;
	int error = kern_stat(td, uap->path, UIO_USERSPACE, &sb);
	return error != 0 ? error : copyout(&sb, uap->ub, sizeof(sb));
}

int lstat(struct thread *td, void *v)
{
	auto uap = static_cast<struct stat_args *>(v);
	struct stat sb;
	int error = kern_lstat(td, uap->path, UIO_USERSPACE, &sb);
	return error != 0 ? error : copyout(&sb, uap->ub, sizeof(sb));
}
#endif

// ---- Directories made, removed and entered -----------------------------------

int kern_mkdir(struct thread *td, const char *path, enum uio_seg segflg, int mode)
{
	struct nameidata nd;
	struct mount *mp;
	int error;
restart:
	bwillwrite();
	// WILLBEDIRECTORY accepts a trailing slash, so "new/" works as a name although nothing of that
	// name exists yet.
	NDINIT(&nd, NAMEI_CREATE, LOCKDIR | KEEPNAME | WILLBEDIRECTORY | CALLERMPSAFE, segflg,
	       path, td);
	if ((error = namei(&nd)) != 0)
		return error;
	bool vfslocked = giant_taken(&nd);
	if (nd.ni_vp != nullptr) {
		NDFREE(&nd, NDFREE_ONLY_PATHBUF);
		release_found(&nd);
		giant_drop(vfslocked);
		return EEXIST;
	}
	mp = nullptr;
	if (!start_write_or_wait(&nd, &mp, &error)) {
		if (error != 0)
			return error;
		goto restart;
	}
	struct vattr vat = va_null;
	vat.va_type = VDIR;
	// Mode 01777 with umask 022 gives 0755: the mask 0777 drops the sticky and set-id bits before
	// the umask is applied, so those bits need a later chmod.
	vat.va_mode = (u_short)((mode & 0777) & ~creation_mask(td));
	VOP_LEASE(nd.ni_dvp, td, td->td_ucred, LEASE_WRITE);
	error = VOP_MKDIR(nd.ni_dvp, &nd.ni_vp, &nd.ni_cnd, &vat);
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	vput(nd.ni_dvp);
	if (error == 0)
		vput(nd.ni_vp);
	vn_finished_write(mp);
	giant_drop(vfslocked);
	return error;
}

#ifndef HOST_TEST
int mkdir(struct thread *td, void *v)
{
	auto uap = static_cast<struct mkdir_args *>(v);
	return kern_mkdir(td, uap->path, UIO_USERSPACE, uap->mode);
}
#endif

int kern_rmdir(struct thread *td, const char *path, enum uio_seg pathseg)
{
	struct nameidata nd;
	struct mount *mp;
	int error;
restart:
	bwillwrite();
	// Both directories come back locked, so the type and root checks still hold when VOP_RMDIR
	// runs.
	NDINIT(&nd, NAMEI_DELETE, LOCKRESULT | LOCKDIR | CALLERMPSAFE, pathseg, path, td);
	if ((error = namei(&nd)) != 0)
		return error;
	bool vfslocked = giant_taken(&nd);
	struct vnode *vp = nd.ni_vp;
	if (vp->v_type != VDIR)
		error = ENOTDIR;
	else if (nd.ni_dvp == vp)
		error = EINVAL;   // the path ends in "."
	else if (vp->v_vflag & VV_ROOT)
		error = EBUSY;    // the root of a mounted file system
	if (error == 0) {
		mp = nullptr;
		if (vn_start_write(nd.ni_dvp, &mp, VW_NOWAIT) != 0) {
			NDFREE(&nd, NDFREE_ONLY_PATHBUF);
			vput(vp);
			if (nd.ni_dvp == vp)
				vrele(nd.ni_dvp);
			else
				vput(nd.ni_dvp);
			giant_drop(vfslocked);
			if ((error = vn_start_write(nullptr, &mp, VW_SLEEP_ONLY | VW_CATCH)) != 0)
				return error;
			goto restart;
		}
		VOP_LEASE(nd.ni_dvp, td, td->td_ucred, LEASE_WRITE);
		VOP_LEASE(vp, td, td->td_ucred, LEASE_WRITE);
		error = VOP_RMDIR(nd.ni_dvp, vp, &nd.ni_cnd);
		vn_finished_write(mp);
	}
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	// If the path named the parent itself, this vput drops the only lock, and the reference still
	// held through ni_dvp goes with vrele.
	vput(vp);
	if (nd.ni_dvp == vp)
		vrele(nd.ni_dvp);
	else
		vput(nd.ni_dvp);
	giant_drop(vfslocked);
	return error;
}

#ifndef HOST_TEST
int rmdir(struct thread *td, void *v)
{
	auto uap = static_cast<struct rmdir_args *>(v);
	return kern_rmdir(td, uap->path, UIO_USERSPACE);
}
#endif

// Whether vp (locked) may become a current or root directory.
int change_dir(struct vnode *vp, struct thread *td)
{
	if (vp->v_type != VDIR)
		return ENOTDIR;
	// Execute permission on a directory is the right to search it, without which no name below a
	// current or root directory could be resolved.
	return VOP_ACCESS(vp, VEXEC, td->td_ucred, td);
}

int kern_chdir(struct thread *td, const char *path, enum uio_seg pathseg)
{
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK | LOCKRESULT | CALLERMPSAFE, pathseg, path, td);
	int error = namei(&nd);
	if (error != 0)
		return error;
	bool vfslocked = giant_taken(&nd);
	if ((error = change_dir(nd.ni_vp, td)) != 0) {
		vput(nd.ni_vp);
		giant_drop(vfslocked);
		NDFREE(&nd, NDFREE_ONLY_PATHBUF);
		return error;
	}
	VOP_UNLOCK(nd.ni_vp, 0, td);
	giant_drop(vfslocked);
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	// The lookup's reference passes to the descriptor table here. An extra vrele would leave
	// fd_cdir pointing at a vnode that the table does not hold.
	set_cdir(td, nd.ni_vp);
	return 0;
}

// 0: chroot refuses a process with an open directory; 1: only one already
// in a changed root; other values: never.
int chroot_allow_open_directories = 1;
SYSCTL_INT(_kern, OID_AUTO, chroot_allow_open_directories, CTLFLAG_RW,
	   &chroot_allow_open_directories, 0, "");

// An open directory would let a process walk out of a new root.
int chroot_refuse_vdir_fds(struct filedesc *fdp)
{
	// Runs under the table lock that change_root holds, so no descriptor is added or removed
	// during the scan. Files of other types and vnodes that are not directories do not count.
	for (int fd = 0; fd < fdp->fd_nfiles; fd++) {
		struct file *fp = fdp->fd_ofiles[fd];
		if (fp == nullptr || fp->f_type != DTYPE_VNODE)
			continue;
		auto vp = static_cast<struct vnode *>(fp->f_vnode);
		if (vp != nullptr && vp->v_type == VDIR)
			return EPERM;
	}
	return 0;
}

// Makes vp (referenced, unlocked) the process's root directory, and its
// jail directory when it has none yet.
int change_root(struct vnode *vp, struct thread *td)
{
	struct filedesc *fdp = td->td_proc->p_fd;
	FILEDESC_LOCK(fdp);
	// With the value 1, a process still at rootvnode may change its root with directories open,
	// but once the root has been changed an open directory makes the next attempt fail with EPERM.
	// Test and swap share one hold of the lock.
	if (chroot_allow_open_directories == 0 ||
	    (chroot_allow_open_directories == 1 && fdp->fd_rdir != rootvnode)) {
		if (chroot_refuse_vdir_fds(fdp) != 0) {
			FILEDESC_UNLOCK(fdp);
			return EPERM;
		}
	}
	struct vnode *old = fdp->fd_rdir;
	fdp->fd_rdir = vp;
	// Unlike set_cdir, this function takes a reference for each pointer it stores and leaves the
	// caller's alone; chroot drops its own afterwards. fd_jdir is set on the first change, and
	// later ones move fd_rdir alone.
	vref(vp);
	if (fdp->fd_jdir == nullptr) {
		fdp->fd_jdir = vp;
		vref(vp);
	}
	FILEDESC_UNLOCK(fdp);
	if (old != nullptr) {
		bool g = giant_for_vnode(old);
		vrele(old);
		giant_drop(g);
	}
	return 0;
}

#ifndef HOST_TEST
int chroot(struct thread *td, void *v)
{
	auto uap = static_cast<struct chroot_args *>(v);
	int error = suser_cred(td->td_ucred, 1);
	if (error != 0)
		return error;
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK | LOCKRESULT | CALLERMPSAFE, UIO_USERSPACE,
	       uap->path, td);
	if ((error = namei(&nd)) != 0)
		return error;
	bool vfslocked = giant_taken(&nd);
	if ((error = change_dir(nd.ni_vp, td)) != 0) {
		vput(nd.ni_vp);
		giant_drop(vfslocked);
		NDFREE(&nd, NDFREE_ONLY_PATHBUF);
		return error;
	}
	// change_root expects vp unlocked, while the lookup's reference has to last until the table
	// holds its own, so the vrele comes after the call.
	VOP_UNLOCK(nd.ni_vp, 0, td);
	error = change_root(nd.ni_vp, td);
	vrele(nd.ni_vp);
	giant_drop(vfslocked);
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	return error;
}

int umask(struct thread *td, void *v)
{
	auto uap = static_cast<struct umask_args *>(v);
	struct filedesc *fdp = td->td_proc->p_fd;
	FILEDESC_LOCK_FAST(fdp);
	// The old mask is returned and the new one stored in one locked step, so two threads calling
	// umask cannot both get the same old value. Bits above 07777 are dropped.
	td->td_retval[0] = fdp->fd_cmask;
	fdp->fd_cmask = (u_short)(uap->newmask & ALLPERMS_);
	FILEDESC_UNLOCK_FAST(fdp);
	return 0;
}

int chdir(struct thread *td, void *v)
{
	auto uap = static_cast<struct chdir_args *>(v);
	return kern_chdir(td, uap->path, UIO_USERSPACE);
}

int fchdir(struct thread *td, void *v)
{
	auto uap = static_cast<struct fchdir_args *>(v);
	struct file *fp;
	int error = getvnode(td->td_proc->p_fd, uap->fd, &fp);
	if (error != 0)
		return error;
	struct vnode *vp = fp->f_vnode;
	bool vfslocked = giant_for_vnode(vp);
	// The vnode gets a reference of its own so that the file can be dropped at once. That
	// reference later goes to set_cdir, or is released by one of the vput calls.
	vref(vp);
	fdrop(fp, td);
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	error = change_dir(vp, td);
	// A directory with a file system mounted on it stands for that
	// file system's root.
	struct mount *mp;
	while (error == 0 && (mp = vp->v_mountedhere) != nullptr) {
		// A failed vfs_busy can mean that the mount is being taken away, so v_mountedhere is read
		// again. If it has become null, the loop ends with the covered directory itself.
		if (vfs_busy(mp, 0, nullptr, td) != 0)
			continue;
		bool g2 = VFS_NEEDSGIANT(mp);
		if (g2)
			mtx_lock(&Giant);
		struct vnode *root;
		error = VFS_ROOT(mp, LK_EXCLUSIVE, &root, td);
		vfs_unbusy(mp, td);
		if (error != 0) {
			giant_drop(g2);
			break;
		}
		// The covered directory is given up once the root on top of it is in hand, and the Giant
		// flag changes over to the new mount. The loop then looks again, as something may be
		// mounted on that root too.
		vput(vp);
		giant_drop(vfslocked);
		vp = root;
		vfslocked = g2;
	}
	if (error != 0) {
		vput(vp);
		giant_drop(vfslocked);
		return error;
	}
	VOP_UNLOCK(vp, 0, td);
	giant_drop(vfslocked);
	set_cdir(td, vp);
	return 0;
}
#endif

// ---- Directory entries through a descriptor ----------------------------------

int kern_getdirentries(struct thread *td, int fd, char *buf, u_int count, long *basep)
{
	struct file *fp;
	int error = getvnode(td->td_proc->p_fd, fd, &fp);
	if (error != 0)
		return error;
	// A descriptor opened for writing alone is refused with EBADF. The open mode was settled by
	// open, so no further permission check is made here.
	if (!(fp->f_flag & FREAD)) {
		fdrop(fp, td);
		return EBADF;
	}
	struct vnode *vp = fp->f_vnode;
	bool vfslocked = giant_for_vnode(vp);
	// A count the transfer's signed residual cannot hold would read as
	// nothing to do: some file systems then report the end of the
	// directory.
	if (vp->v_type != VDIR || count > INT32_MAX) {
		giant_drop(vfslocked);
		fdrop(fp, td);
		return EINVAL;
	}
	struct iovec aiov = {buf, (size_t)count};
	struct uio auio = {};
	auio.uio_iov = &aiov;
	auio.uio_iovcnt = 1;
	auio.uio_rw = UIO_READ;
	auio.uio_segflg = UIO_USERSPACE;
	auio.uio_td = td;
	auio.uio_resid = count;
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	// The position is read, advanced and stored back with the vnode locked, so threads sharing the
	// descriptor get successive entries and not the same ones twice.
	off_t base = fp->f_offset;
	auio.uio_offset = base;
	int eof = 0;
	error = VOP_READDIR(vp, &auio, fp->f_cred, &eof, nullptr, nullptr);
	fp->f_offset = auio.uio_offset;
	VOP_UNLOCK(vp, 0, td);
	if (error == 0) {
		if (basep != nullptr) {
			// basep receives the low 32 bits of the position at which this read began, not of the
			// one after it. getdents passes null and skips the step.
			int32_t b = (int32_t)base;
			error = copyout(&b, basep, sizeof(b));
		}
		// A count of 4096 with 3000 left returns 1096. The result is 0 if nothing was read.
		td->td_retval[0] = (int)(count - auio.uio_resid);
	}
	giant_drop(vfslocked);
	fdrop(fp, td);
	return error;
}

#ifndef HOST_TEST
int getdirentries(struct thread *td, void *v)
{
	auto uap = static_cast<struct getdirentries_args *>(v);
	return kern_getdirentries(td, uap->fd, uap->buf, uap->count, uap->basep);
}

int getdents(struct thread *td, void *v)
{
	auto uap = static_cast<struct getdents_args *>(v);
	return kern_getdirentries(td, uap->fd, uap->buf, uap->count, nullptr);
}
#endif

// ---- Flushing a file and the statistics of a file system --------------------

int kern_fsync(struct thread *td, int fd)
{
	struct file *fp;
	int error = getvnode(td->td_proc->p_fd, fd, &fp);
	if (error != 0)
		return error;
	struct vnode *vp = fp->f_vnode;
	bool vfslocked = giant_for_vnode(vp);
	struct mount *mp;
	// The write is registered before the vnode lock is taken, so that sleeping out a suspension
	// does not hold up others who need the vnode.
	if ((error = vn_start_write(vp, &mp, VW_WAIT | VW_CATCH)) == 0) {
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		// Dirty mapped pages reach the buffers first.
		if (vp->v_object != nullptr) {
			VM_OBJECT_LOCK(vp->v_object);
			// A start and end of 0 select the whole object, so pages changed through a mapping are
			// part of the flush too.
			vm_object_page_clean(vp->v_object, 0, 0, 0);
			VM_OBJECT_UNLOCK(vp->v_object);
		}
		// MNT_WAIT makes the file system finish its writes before the call returns, so an error
		// from the disk can still reach the caller.
		error = VOP_FSYNC(vp, MNT_WAIT, td);
		VOP_UNLOCK(vp, 0, td);
		vn_finished_write(mp);
	}
	giant_drop(vfslocked);
	fdrop(fp, td);
	return error;
}

#ifndef HOST_TEST
int fsync(struct thread *td, void *v)
{
	auto uap = static_cast<struct fsync_args *>(v);
	return kern_fsync(td, uap->fd);
}

int statfs(struct thread *td, void *v)
{
	auto uap = static_cast<struct statfs_args *>(v);
	struct statfs sb;
	int error = kern_statfs(td, uap->path, UIO_USERSPACE, &sb);
	return error != 0 ? error : copyout(&sb, uap->buf, sizeof(sb));
}
#endif


// ---- Status and access queries by path ---------------------------------------

struct ostat_args { const char *path; struct ostat *ub; };
struct nstat_args { const char *path; struct nstat *ub; };
struct access_args { const char *path; int flags; };
struct pathconf_args { const char *path; int name; };

#ifndef HOST_TEST
// Fetches the current record with stat_common and converts it in the kernel, so the user buffer
// receives the old layout and nothing else. follow is passed straight through to the lookup.
static int ostat_common(struct thread *td, void *v, int follow)
{
	auto uap = static_cast<struct ostat_args *>(v);
	struct stat sb;
	int error = stat_common(td, uap->path, UIO_USERSPACE, &sb, follow);
	if (error != 0)
		return error;
	struct ostat osb;
	cvtstat(&sb, &osb);
	return copyout(&osb, uap->ub, sizeof(osb));
}

int ostat(struct thread *td, void *v) { return ostat_common(td, v, FOLLOWLINK); }
int olstat(struct thread *td, void *v) { return ostat_common(td, v, 0); }

static int nstat_common(struct thread *td, void *v, int follow)
{
	auto uap = static_cast<struct nstat_args *>(v);
	struct stat sb;
	int error = stat_common(td, uap->path, UIO_USERSPACE, &sb, follow);
	if (error != 0)
		return error;
	struct nstat nsb;
	cvtnstat(&sb, &nsb);
	return copyout(&nsb, uap->ub, sizeof(nsb));
}

int nstat(struct thread *td, void *v) { return nstat_common(td, v, FOLLOWLINK); }
int nlstat(struct thread *td, void *v) { return nstat_common(td, v, 0); }
#endif

// Weak, so the kernel links without asynchronous I/O. The symbol's address is then null, which
// kern_pathconf tests before it reads the value.
extern int async_io_version __attribute__((weak));

// The permission test of access and eaccess; F_OK (0) asks nothing more
// than the lookup proved.
int vn_access(struct vnode *vp, int user_flags, struct ucred *cred, struct thread *td)
{
	if (user_flags == 0)
		return 0;
	int flags = 0;
	// The user's bits map one to one: 4 to VREAD, 2 to VWRITE and 1 to VEXEC. A request of 6 asks
	// for reading and writing together, and the test succeeds if both are granted.
	if (user_flags & 0x4)
		flags |= VREAD;
	if (user_flags & 0x2)
		flags |= VWRITE;
	if (user_flags & 0x1)
		flags |= VEXEC;
	// Permission bits do not settle everything about writing: vn_writechk can refuse, for example,
	// a file that is being executed, so it is asked first.
	if (flags & VWRITE) {
		int error = vn_writechk(vp);
		if (error != 0)
			return error;
	}
	return VOP_ACCESS(vp, flags, cred, td);
}

static int access_with(struct thread *td, const char *path, enum uio_seg pathseg, int flags,
		       struct ucred *cred)
{
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK | LOCKRESULT | CALLERMPSAFE, pathseg, path, td);
	int error = namei(&nd);
	if (error != 0)
		return error;
	bool vfslocked = giant_taken(&nd);
	error = vn_access(nd.ni_vp, flags, cred, td);
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	vput(nd.ni_vp);
	giant_drop(vfslocked);
	return error;
}

// The test runs with the real ids in place of the effective ones.
int kern_access(struct thread *td, const char *path, enum uio_seg pathseg, int flags)
{
	struct ucred *cred = td->td_ucred;
	// A private copy is changed because the credential itself is shared with other holders. The
	// copy is also installed in the thread, so the directory searches of the lookup use the real
	// ids as well; the original goes back before the copy is freed.
	struct ucred *tmpcred = crdup(cred);
	tmpcred->cr_uid = cred->cr_ruid;
	tmpcred->cr_groups[0] = cred->cr_rgid;
	td->td_ucred = tmpcred;
	int error = access_with(td, path, pathseg, flags, tmpcred);
	td->td_ucred = cred;
	crfree(tmpcred);
	return error;
}

int kern_pathconf(struct thread *td, const char *path, enum uio_seg pathseg, int name)
{
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK | LOCKRESULT | CALLERMPSAFE, pathseg, path, td);
	int error = namei(&nd);
	if (error != 0)
		return error;
	bool vfslocked = giant_taken(&nd);
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	if (name == 53)   // asynchronous I/O: the knob's value
		td->td_retval[0] = &async_io_version != nullptr ? async_io_version : 0;
	else
		error = VOP_PATHCONF(nd.ni_vp, name, td->td_retval);
	vput(nd.ni_vp);
	giant_drop(vfslocked);
	return error;
}

#ifndef HOST_TEST
int access(struct thread *td, void *v)
{
	auto uap = static_cast<struct access_args *>(v);
	return kern_access(td, uap->path, UIO_USERSPACE, uap->flags);
}

int eaccess(struct thread *td, void *v)
{
	auto uap = static_cast<struct access_args *>(v);
	return access_with(td, uap->path, UIO_USERSPACE, uap->flags, td->td_ucred);
}

int pathconf(struct thread *td, void *v)
{
	auto uap = static_cast<struct pathconf_args *>(v);
	return kern_pathconf(td, uap->path, UIO_USERSPACE, uap->name);
}
#endif

// ---- Changing attributes ---------------------------------------------------------

// One attribute change: write bracket, lock, VOP_SETATTR, unlock.
static int setattr_frame(struct thread *td, struct vnode *vp, struct vattr *vap, bool times)
{
	struct mount *mp;
	// vp arrives referenced and unlocked. Waiting out a suspension with it locked could block the
	// very threads the suspension is waiting for, so registration comes first and the lock second.
	int error = vn_start_write(vp, &mp, VW_WAIT | VW_CATCH);
	if (error != 0)
		return error;
	VOP_LEASE(vp, td, td->td_ucred, LEASE_WRITE);
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	if (times) {
		// A modification time before the birth time moves the birth back.
		struct vattr cur;
		// Setting the modification time to 100 on a file born at 200 moves the birth to 100 as
		// well; with 300 the birth time is left unset and stays unchanged. If the attributes
		// cannot be read, the adjustment is skipped without an error.
		if (VOP_GETATTR(vp, &cur, td->td_ucred, td) == 0 &&
		    (vap->va_mtime.tv_sec < cur.va_birthtime.tv_sec ||
		     (vap->va_mtime.tv_sec == cur.va_birthtime.tv_sec &&
		      vap->va_mtime.tv_nsec < cur.va_birthtime.tv_nsec)))
			vap->va_birthtime = vap->va_mtime;
	}
	error = VOP_SETATTR(vp, vap, td->td_ucred, td);
	VOP_UNLOCK(vp, 0, td);
	vn_finished_write(mp);
	return error;
}

int setfflags(struct thread *td, struct vnode *vp, int flags)
{
	// Flags on device nodes require privilege even of the node's owner. For other types no check
	// is made here, and the decision rests with VOP_SETATTR.
	if (vp->v_type == VBLK || vp->v_type == VCHR) {
		int error = suser_cred(td->td_ucred, 1);
		if (error != 0)
			return error;
	}
	struct vattr vat = va_null;
	vat.va_flags = (uint32_t)flags;
	return setattr_frame(td, vp, &vat, false);
}

int setfmode(struct thread *td, struct vnode *vp, int mode)
{
	// va_null marks the attributes as unset, so VOP_SETATTR changes just the one assigned here.
	// The mask removes file-type bits that a caller may have left in mode.
	struct vattr vat = va_null;
	vat.va_mode = (u_short)(mode & ALLPERMS_);
	return setattr_frame(td, vp, &vat, false);
}

int setfown(struct thread *td, struct vnode *vp, uid_t uid, gid_t gid)
{
	struct vattr vat = va_null;
	// An id of -1 is the same as the unset marker, so a chown with uid -1 and gid 20 leaves the
	// owner alone and changes the group.
	vat.va_uid = uid;
	vat.va_gid = gid;
	return setattr_frame(td, vp, &vat, false);
}

int setutimes(struct thread *td, struct vnode *vp, const struct timespec *ts, int numtimes,
	      int nullflag)
{
	(void)numtimes;
	struct vattr vat = va_null;
	// ts must hold two entries, the access time and then the modification time. The true passed
	// below has setattr_frame compare the second one with the birth time.
	vat.va_atime.tv_sec = ts[0].tv_sec;
	vat.va_atime.tv_nsec = ts[0].tv_nsec;
	vat.va_mtime.tv_sec = ts[1].tv_sec;
	vat.va_mtime.tv_nsec = ts[1].tv_nsec;
	// Tells the file system that the current time was asked for and not a chosen one, which lets
	// it apply a milder permission rule.
	if (nullflag)
		vat.va_vaflags |= VA_NULLTIMES;
	return setattr_frame(td, vp, &vat, true);
}

// The two times of the utimes family; null means now.
int getutimes(const struct timeval *usrtvp, enum uio_seg tvpseg, struct timespec *tsp)
{
	struct timeval tv[2];
	if (usrtvp == nullptr) {
		// One clock reading serves both entries, so access and modification time come out
		// identical.
		microtime(&tv[0]);
		tsp[0].tv_sec = tv[0].tv_sec;
		tsp[0].tv_nsec = tv[0].tv_usec * 1000;
		tsp[1] = tsp[0];
		return 0;
	}
	if (tvpseg == UIO_SYSSPACE) {
		tv[0] = usrtvp[0];
		tv[1] = usrtvp[1];
	} else {
		int error = copyin(usrtvp, tv, sizeof(tv));
		if (error != 0)
			return error;
	}
	for (int i = 0; i < 2; i++) {
		// A microsecond part that is negative or reaches 1000000 is refused, not carried into the
		// seconds; 250000 becomes 250000000 nanoseconds. If the second entry fails the first is
		// already written, so the caller must ignore tsp after an error.
		if (tv[i].tv_usec < 0 || tv[i].tv_usec >= 1000000)
			return EINVAL;
		tsp[i].tv_sec = tv[i].tv_sec;
		tsp[i].tv_nsec = tv[i].tv_usec * 1000;
	}
	return 0;
}

namespace {
// What a path or descriptor form applies to the vnode it found.
struct attr_change {
	int kind;   // 0 flags, 1 mode, 2 owner, 3 times
	// kind decides which members are read: value for flags and mode, uid and gid for the owner, ts
	// and nullflag for times. The others are ignored and are set to zero by the callers.
	int value;
	uid_t uid;
	gid_t gid;
	struct timespec ts[2];
	int nullflag;
};

int apply_change(struct thread *td, struct vnode *vp, struct attr_change *c)
{
	switch (c->kind) {
	case 0: return setfflags(td, vp, c->value);
	case 1: return setfmode(td, vp, c->value);
	case 2: return setfown(td, vp, c->uid, c->gid);
	default: return setutimes(td, vp, c->ts, 2, c->nullflag);
	}
}

// The vnode is asked for unlocked, because setattr_frame has to register the write before it takes
// the lock. That is also why the release is vrele and not vput.
int change_by_path(struct thread *td, const char *path, enum uio_seg pathseg, int follow,
		   struct attr_change *c)
{
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, CALLERMPSAFE | follow, pathseg, path, td);
	int error = namei(&nd);
	if (error != 0)
		return error;
	bool vfslocked = giant_taken(&nd);
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	error = apply_change(td, nd.ni_vp, c);
	vrele(nd.ni_vp);
	giant_drop(vfslocked);
	return error;
}

// The file reference from getvnode keeps the vnode in place during the change. The open mode is
// not consulted, so a descriptor opened for reading can be used as well.
int change_by_fd(struct thread *td, int fd, struct attr_change *c)
{
	struct file *fp;
	int error = getvnode(td->td_proc->p_fd, fd, &fp);
	if (error != 0)
		return error;
	bool vfslocked = giant_for_vnode(fp->f_vnode);
	error = apply_change(td, fp->f_vnode, c);
	giant_drop(vfslocked);
	fdrop(fp, td);
	return error;
}
} // namespace

int kern_chmod(struct thread *td, const char *path, enum uio_seg pathseg, int mode)
{
	struct attr_change c = {1, mode, 0, 0, {}, 0};
	return change_by_path(td, path, pathseg, FOLLOWLINK, &c);
}

int kern_chown(struct thread *td, const char *path, enum uio_seg pathseg, int uid, int gid)
{
	struct attr_change c = {2, 0, (uid_t)uid, (gid_t)gid, {}, 0};
	return change_by_path(td, path, pathseg, FOLLOWLINK, &c);
}

int kern_lchown(struct thread *td, const char *path, enum uio_seg pathseg, int uid, int gid)
{
	struct attr_change c = {2, 0, (uid_t)uid, (gid_t)gid, {}, 0};
	return change_by_path(td, path, pathseg, 0, &c);
}

static int utimes_common(struct thread *td, const char *path, enum uio_seg pathseg, int fd,
			 const struct timeval *tptr, enum uio_seg tptrseg, int follow)
{
	// The times are fetched and checked before the file is looked for, so a bad pointer or value
	// fails without touching it. A null path selects the descriptor form, which kern_futimes uses.
	struct attr_change c = {3, 0, 0, 0, {}, tptr == nullptr};
	int error = getutimes(tptr, tptrseg, c.ts);
	if (error != 0)
		return error;
	return path != nullptr ? change_by_path(td, path, pathseg, follow, &c)
			       : change_by_fd(td, fd, &c);
}

int kern_utimes(struct thread *td, const char *path, enum uio_seg pathseg,
		const struct timeval *tptr, enum uio_seg tptrseg)
{
	return utimes_common(td, path, pathseg, -1, tptr, tptrseg, FOLLOWLINK);
}

int kern_lutimes(struct thread *td, const char *path, enum uio_seg pathseg,
		 const struct timeval *tptr, enum uio_seg tptrseg)
{
	return utimes_common(td, path, pathseg, -1, tptr, tptrseg, 0);
}

int kern_futimes(struct thread *td, int fd, const struct timeval *tptr, enum uio_seg tptrseg)
{
	return utimes_common(td, nullptr, UIO_USERSPACE, fd, tptr, tptrseg, 0);
}

// The size change of truncate and ftruncate on a locked vnode.
static int truncate_locked(struct thread *td, struct vnode *vp, int64_t length, struct ucred *cred,
			   bool check_access)
{
	if (vp->v_type == VDIR)
		return EISDIR;
	int error = vn_writechk(vp);
	// kern_truncate asks for this check because it starts from a path. kern_ftruncate leaves it
	// out, as write access was settled at open, and passes the opener's credential for the size
	// change.
	if (error == 0 && check_access)
		error = VOP_ACCESS(vp, VWRITE, td->td_ucred, td);
	if (error != 0)
		return error;
	struct vattr vat = va_null;
	vat.va_size = length;
	return VOP_SETATTR(vp, &vat, cred, td);
}

int kern_truncate(struct thread *td, const char *path, enum uio_seg pathseg, int64_t length)
{
	if (length < 0)
		return EINVAL;
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK | CALLERMPSAFE, pathseg, path, td);
	int error = namei(&nd);
	if (error != 0)
		return error;
	bool vfslocked = giant_taken(&nd);
	struct vnode *vp = nd.ni_vp;
	struct mount *mp;
	// No vnode lock is held yet, so the call may wait for a suspension to end. The error exit
	// releases a reference and not a lock.
	if ((error = vn_start_write(vp, &mp, VW_WAIT | VW_CATCH)) != 0) {
		vrele(vp);
		giant_drop(vfslocked);
		return error;
	}
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	VOP_LEASE(vp, td, td->td_ucred, LEASE_WRITE);
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	error = truncate_locked(td, vp, length, td->td_ucred, true);
	vput(vp);
	vn_finished_write(mp);
	giant_drop(vfslocked);
	return error;
}

int kern_ftruncate(struct thread *td, int fd, int64_t length)
{
	if (length < 0)
		return EINVAL;
	struct file *fp;
	int error = getvnode(td->td_proc->p_fd, fd, &fp);
	if (error != 0)
		return error;
	// A descriptor without write access gives EINVAL here, whereas kern_getdirentries answers
	// EBADF to one without read access.
	if (!(fp->f_flag & FWRITE)) {
		fdrop(fp, td);
		return EINVAL;
	}
	struct vnode *vp = fp->f_vnode;
	bool vfslocked = giant_for_vnode(vp);
	struct mount *mp;
	if ((error = vn_start_write(vp, &mp, VW_WAIT | VW_CATCH)) == 0) {
		VOP_LEASE(vp, td, td->td_ucred, LEASE_WRITE);
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		error = truncate_locked(td, vp, length, fp->f_cred, false);
		VOP_UNLOCK(vp, 0, td);
		vn_finished_write(mp);
	}
	giant_drop(vfslocked);
	fdrop(fp, td);
	return error;
}

#ifndef HOST_TEST
struct chflags_args { const char *path; int flags; };
struct fchflags_args { int fd; int flags; };
struct chmod_args { const char *path; int mode; };
struct fchmod_args { int fd; int mode; };
struct chown_args { const char *path; int uid; int gid; };
struct fchown_args { int fd; int uid; int gid; };
struct utimes_args { const char *path; const struct timeval *tptr; };
struct futimes_args { int fd; const struct timeval *tptr; };
// pad occupies the argument word in front of the 64-bit length. Leaving it out would shift the
// length, and the call would read the wrong words.
struct truncate_args { const char *path; int pad; int64_t length; };
struct otruncate_args { const char *path; int32_t length; };
struct ftruncate_args { int fd; int pad; int64_t length; };
struct oftruncate_args { int fd; int32_t length; };

int chflags(struct thread *td, void *v)
{
	auto uap = static_cast<struct chflags_args *>(v);
	struct attr_change c = {0, uap->flags, 0, 0, {}, 0};
	return change_by_path(td, uap->path, UIO_USERSPACE, FOLLOWLINK, &c);
}

int lchflags(struct thread *td, void *v)
{
	auto uap = static_cast<struct chflags_args *>(v);
	struct attr_change c = {0, uap->flags, 0, 0, {}, 0};
	return change_by_path(td, uap->path, UIO_USERSPACE, 0, &c);
}

int fchflags(struct thread *td, void *v)
{
	auto uap = static_cast<struct fchflags_args *>(v);
	struct attr_change c = {0, uap->flags, 0, 0, {}, 0};
	return change_by_fd(td, uap->fd, &c);
}

int chmod(struct thread *td, void *v)
{
	auto uap = static_cast<struct chmod_args *>(v);
	return kern_chmod(td, uap->path, UIO_USERSPACE, uap->mode);
}

int lchmod(struct thread *td, void *v)
{
	auto uap = static_cast<struct chmod_args *>(v);
	struct attr_change c = {1, uap->mode, 0, 0, {}, 0};
	return change_by_path(td, uap->path, UIO_USERSPACE, 0, &c);
}

int fchmod(struct thread *td, void *v)
{
	auto uap = static_cast<struct fchmod_args *>(v);
	struct attr_change c = {1, uap->mode, 0, 0, {}, 0};
	return change_by_fd(td, uap->fd, &c);
}

int chown(struct thread *td, void *v)
{
	auto uap = static_cast<struct chown_args *>(v);
	return kern_chown(td, uap->path, UIO_USERSPACE, uap->uid, uap->gid);
}

int lchown(struct thread *td, void *v)
{
	auto uap = static_cast<struct chown_args *>(v);
	return kern_lchown(td, uap->path, UIO_USERSPACE, uap->uid, uap->gid);
}

int fchown(struct thread *td, void *v)
{
	auto uap = static_cast<struct fchown_args *>(v);
	struct attr_change c = {2, 0, (uid_t)uap->uid, (gid_t)uap->gid, {}, 0};
	return change_by_fd(td, uap->fd, &c);
}

int utimes(struct thread *td, void *v)
{
	auto uap = static_cast<struct utimes_args *>(v);
	return kern_utimes(td, uap->path, UIO_USERSPACE, uap->tptr, UIO_USERSPACE);
}

int lutimes(struct thread *td, void *v)
{
	auto uap = static_cast<struct utimes_args *>(v);
	return kern_lutimes(td, uap->path, UIO_USERSPACE, uap->tptr, UIO_USERSPACE);
}

int futimes(struct thread *td, void *v)
{
	auto uap = static_cast<struct futimes_args *>(v);
	return kern_futimes(td, uap->fd, uap->tptr, UIO_USERSPACE);
}

int truncate(struct thread *td, void *v)
{
	auto uap = static_cast<struct truncate_args *>(v);
	return kern_truncate(td, uap->path, UIO_USERSPACE, uap->length);
}

int otruncate(struct thread *td, void *v)
{
	auto uap = static_cast<struct otruncate_args *>(v);
	// The 32-bit length is widened with its sign, so -1 is still negative in kern_truncate and is
	// refused there with EINVAL.
	return kern_truncate(td, uap->path, UIO_USERSPACE, uap->length);
}

int ftruncate(struct thread *td, void *v)
{
	auto uap = static_cast<struct ftruncate_args *>(v);
	return kern_ftruncate(td, uap->fd, uap->length);
}

int oftruncate(struct thread *td, void *v)
{
	auto uap = static_cast<struct oftruncate_args *>(v);
	return kern_ftruncate(td, uap->fd, uap->length);
}
#endif

// ---- Seeking and the old directory form ------------------------------------------

struct lseek_args { int fd; int pad; int64_t offset; int whence; };
struct olseek_args { int fd; int32_t offset; int whence; };
struct ogetdirentries_args { int fd; char *buf; u_int count; long *basep; };

int kern_lseek(struct thread *td, int fd, int64_t offset, int whence)
{
	struct file *fp;
	// fget is used instead of getvnode because the file's operations, and not the presence of a
	// vnode, decide whether it can seek. A file whose operations lack DFLAG_SEEKABLE gives ESPIPE.
	int error = fget(td, fd, &fp);
	if (error != 0)
		return error;
	if (!(fp->f_ops->fo_flags & DFLAG_SEEKABLE)) {
		fdrop(fp, td);
		return ESPIPE;
	}
	struct vnode *vp = fp->f_vnode;
	bool vfslocked = giant_for_vnode(vp);
	// On a character device a position may be any 64-bit value, including one that reads as
	// negative, so the range checks below are switched off for it.
	bool dev = vp != nullptr && vp->v_type == VCHR;
	constexpr int64_t OFF_MAX_ = INT64_MAX;
	int64_t noff = 0;
	switch (whence) {
	case SEEK_CUR:
		// Comparing with the maximum less the offset keeps the test itself from overflowing. The
		// sum is formed unsigned, so a wrap on a device is well defined: position 10 and offset -4
		// give 6.
		if (!dev && (fp->f_offset < 0 || (offset > 0 && fp->f_offset > OFF_MAX_ - offset)))
			error = EOVERFLOW;
		else
			noff = (int64_t)((uint64_t)fp->f_offset + (uint64_t)offset);
		break;
	case SEEK_END: {
		struct vattr vat;
		// The size is read under the vnode lock. A position past the end is accepted: size 100 and
		// offset 20 give 120.
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		error = VOP_GETATTR(vp, &vat, td->td_ucred, td);
		VOP_UNLOCK(vp, 0, td);
		if (error != 0)
			break;
		if (!dev && (vat.va_size < 0 || (offset > 0 && vat.va_size > OFF_MAX_ - offset)))
			error = EOVERFLOW;
		else
			noff = (int64_t)((uint64_t)vat.va_size + (uint64_t)offset);
		break;
	}
	case SEEK_SET:
		noff = offset;
		break;
	default:
		error = EINVAL;
	}
	// Catches a result before the start of the file: position 10 and offset -20 give -10, which is
	// refused, and f_offset keeps its old value.
	if (error == 0 && !dev && noff < 0)
		error = EINVAL;
	if (error == 0) {
		fp->f_offset = noff;
		// The 64-bit position goes back in two 32-bit halves, the low one first: 0x100000005 is
		// returned as 5 and 1.
		td->td_retval[0] = (register_t)(uint32_t)noff;
		td->td_retval[1] = (register_t)(uint32_t)((uint64_t)noff >> 32);
	}
	fdrop(fp, td);
	giant_drop(vfslocked);
	return error;
}

#ifndef HOST_TEST
int lseek(struct thread *td, void *v)
{
	auto uap = static_cast<struct lseek_args *>(v);
	return kern_lseek(td, uap->fd, uap->offset, uap->whence);
}

int olseek(struct thread *td, void *v)
{
	auto uap = static_cast<struct olseek_args *>(v);
	return kern_lseek(td, uap->fd, uap->offset, uap->whence);
}

// Entries in the older layout: a 16-bit name length where the type was.
int ogetdirentries(struct thread *td, void *v)
{
	auto uap = static_cast<struct ogetdirentries_args *>(v);
	// The count sets the size of a kernel allocation further down, so it is capped at 65536 bytes
	// before anything else happens.
	if (uap->count > 65536)
		return EINVAL;
	struct file *fp;
	int error = getvnode(td->td_proc->p_fd, uap->fd, &fp);
	if (error != 0)
		return error;
	struct vnode *vp = fp->f_vnode;
	if (!(fp->f_flag & FREAD) || vp->v_type != VDIR) {
		error = !(fp->f_flag & FREAD) ? EBADF : EINVAL;
		fdrop(fp, td);
		return error;
	}
	struct iovec aiov = {uap->buf, (size_t)uap->count};
	struct uio auio = {};
	auio.uio_iov = &aiov;
	auio.uio_iovcnt = 1;
	auio.uio_rw = UIO_READ;
	auio.uio_segflg = UIO_USERSPACE;
	auio.uio_td = td;
	auio.uio_resid = uap->count;
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	off_t base = fp->f_offset;
	auio.uio_offset = base;
	// Entries must be rewritten before the user sees them, so the directory is read into this
	// buffer. kuio is a copy of auio aimed at the buffer, while auio keeps the user address for
	// the uiomove at the end.
	auto *dirbuf = static_cast<char *>(malloc(uap->count, M_TEMP, M_WAITOK));
	struct iovec kiov = {dirbuf, (size_t)uap->count};
	struct uio kuio = auio;
	kuio.uio_iov = &kiov;
	kuio.uio_segflg = UIO_SYSSPACE;
	int eof = 0;
	error = VOP_READDIR(vp, &kuio, fp->f_cred, &eof, nullptr, nullptr);
	fp->f_offset = kuio.uio_offset;
	if (error == 0) {
		int readcnt = (int)(uap->count - kuio.uio_resid);
		for (char *p = dirbuf; p < dirbuf + readcnt;) {
			uint16_t reclen;
			bcopy(p + 4, &reclen, sizeof(reclen));
			// The record length is the 16-bit field at byte 4. A length of 0 would leave p where
			// it is and the loop would not end, so it is treated as an I/O error.
			if (reclen == 0) {
				error = EIO;
				break;
			}
			// Bytes 6 and 7 hold type and name length; the old layout reads them as one
			// little-endian length. With type 4 and a 9-byte name, 4,9 becomes 9,0, which reads as
			// 9.
			p[6] = p[7];
			p[7] = 0;
			p += reclen;
		}
		if (error == 0)
			error = uiomove(dirbuf, readcnt, &auio);
	}
	free(dirbuf, M_TEMP);
	VOP_UNLOCK(vp, 0, td);
	if (error == 0) {
		int32_t b = (int32_t)base;
		error = copyout(&b, uap->basep, sizeof(b));
		td->td_retval[0] = (int)(uap->count - auio.uio_resid);
	}
	fdrop(fp, td);
	return error;
}
#endif

// ---- File-system statistics, quotas and revocation ---------------------------------

// Refreshes (when asked) and copies the mount's statistics into sbp.
int statfs_prepare(struct mount *mp, struct statfs *sbp, struct thread *td, bool ask)
{
	struct statfs *sp = &mp->mnt_stat;
	// These values do not depend on the type of file system, so they are put into the mount's own
	// record first and serve both cases below. The mask keeps internal flag bits from showing.
	sp->f_version = STATFS_VERSION;
	sp->f_namemax = 255;
	sp->f_flags = (uint64_t)(uint32_t)(mp->mnt_flag & MF_VISIBLE_MASK);
	// Without ask, the figures last stored in the mount are returned and the file system is not
	// called, so they may be out of date but cannot block the caller.
	if (!ask) {
		*sbp = *sp;
		return 0;
	}
	return __vfs_statfs(mp, sbp, td);
}

// What a caller other than the superuser sees: no file-system id.
static void statfs_filter(struct thread *td, struct mount *mp, struct statfs *sbp)
{
	// suser returns 0 for the superuser, who gets the record unchanged. For others the id is
	// cleared and prison_enforce_statfs adapts the record to what a jail may see.
	if (suser(td) == 0)
		return;
	sbp->f_fsid.val[0] = sbp->f_fsid.val[1] = 0;
	prison_enforce_statfs(td->td_ucred, mp, sbp);
}

// Expects Giant held and a reference on mp, and uses that reference up in either case. The
// treatment of Giant differs: success releases it here, while failure leaves it held for the
// caller to release.
static int statfs_of_mount(struct thread *td, struct mount *mp, struct statfs *buf)
{
	struct statfs sb;
	int error = statfs_prepare(mp, &sb, td, true);
	vfs_rel(mp);
	if (error != 0)
		return error;
	statfs_filter(td, mp, &sb);
	mtx_unlock(&Giant);
	*buf = sb;
	return 0;
}

int kern_statfs(struct thread *td, const char *path, enum uio_seg pathseg, struct statfs *buf)
{
	// Giant is taken outright and not by mount, so the lookup goes without CALLERMPSAFE and there
	// is no giant_taken flag to carry along.
	mtx_lock(&Giant);
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK | LOCKRESULT, pathseg, path, td);
	int error = namei(&nd);
	if (error != 0) {
		mtx_unlock(&Giant);
		return error;
	}
	struct mount *mp = nd.ni_vp->v_mount;
	// The mount gets its own reference before the vnode is released, because v_mount gives no hold
	// on the mount once the vnode is gone.
	vfs_ref(mp);
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	vput(nd.ni_vp);
	error = statfs_of_mount(td, mp, buf);
	if (error != 0)
		mtx_unlock(&Giant);
	return error;
}

int kern_fstatfs(struct thread *td, int fd, struct statfs *buf)
{
	struct file *fp;
	int error = getvnode(td->td_proc->p_fd, fd, &fp);
	if (error != 0)
		return error;
	mtx_lock(&Giant);
	struct vnode *vp = fp->f_vnode;
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	struct mount *mp = vp->v_mount;
	if (mp != nullptr)
		vfs_ref(mp);
	// A forced unmount can doom the vnode or cut it off from its mount while the descriptor stays
	// open. Both are noted under the vnode lock and answered with EBADF after the clean-up.
	bool doomed = (vp->v_iflag & VI_DOOMED) != 0;
	VOP_UNLOCK(vp, 0, td);
	fdrop(fp, td);
	if (doomed || mp == nullptr) {
		if (mp != nullptr)
			vfs_rel(mp);
		mtx_unlock(&Giant);
		return EBADF;
	}
	error = statfs_of_mount(td, mp, buf);
	if (error != 0)
		mtx_unlock(&Giant);
	return error;
}

int kern_getfsstat(struct thread *td, struct statfs **buf, size_t bufsize, enum uio_seg bufseg,
		   int flags)
{
	// Works in two ways: with a user buffer the records are copied to *buf, and with UIO_SYSSPACE
	// an array is allocated here, stored in *buf and left to the caller to free. A bufsize of 0
	// stores nothing and just counts.
	size_t maxcount = bufsize / sizeof(struct statfs);
	struct statfs *sfsp = bufsize == 0 ? nullptr : *buf;
	if (bufseg == UIO_SYSSPACE && bufsize != 0) {
		size_t n = 0;
		mtx_lock(&mountlist_mtx);
		struct mount *mp;
		TAILQ_FOREACH(mp, &mountlist, mnt_list)
			n++;
		mtx_unlock(&mountlist_mtx);
		// The array gets the smaller of the caller's room and the mounts present, so a request for
		// 1000 records with 6 mounts allocates 6. Mounts added after this count are kept out of
		// the array by the maxcount test in the loop.
		if (n < maxcount)
			maxcount = n;
		sfsp = *buf = static_cast<struct statfs *>(
		    malloc(maxcount * sizeof(struct statfs), M_TEMP, M_WAITOK));
	}
	size_t count = 0;
	mtx_lock(&Giant);
	mtx_lock(&mountlist_mtx);
	struct mount *nmp;
	for (struct mount *mp = TAILQ_FIRST(&mountlist); mp != nullptr; mp = nmp) {
		// Success of vfs_busy releases the list lock, so the calls below may sleep. On failure the
		// lock is still held, and the walk can step to the next mount directly.
		if (prison_canseemount(td->td_ucred, mp) != 0 ||
		    vfs_busy(mp, LK_NOWAIT, &mountlist_mtx, td) != 0) {
			nmp = TAILQ_NEXT(mp, mnt_list);
			continue;
		}
		if (sfsp != nullptr && count < maxcount) {
			struct statfs sb;
			// Figures are refreshed unless the low two bits of flags equal MNT_NOWAIT. A file
			// system that fails to report is passed over and not counted, so one bad mount does
			// not spoil the whole list.
			if (statfs_prepare(mp, &sb, td, (flags & 0x3) != MNT_NOWAIT) != 0) {
				mtx_lock(&mountlist_mtx);
				nmp = TAILQ_NEXT(mp, mnt_list);
				vfs_unbusy(mp, td);
				continue;
			}
			statfs_filter(td, mp, &sb);
			if (bufseg == UIO_SYSSPACE) {
				*sfsp = sb;
			} else {
				int error = copyout(&sb, sfsp, sizeof(sb));
				if (error != 0) {
					vfs_unbusy(mp, td);
					mtx_unlock(&Giant);
					return error;
				}
			}
			sfsp++;
		}
		count++;
		// The list lock is taken again before vfs_unbusy, because the busy hold is what keeps mp
		// on the list and its link to the next mount valid.
		mtx_lock(&mountlist_mtx);
		nmp = TAILQ_NEXT(mp, mnt_list);
		vfs_unbusy(mp, td);
	}
	mtx_unlock(&mountlist_mtx);
	mtx_unlock(&Giant);
	bool have_array = bufsize != 0 && *buf != nullptr;
	// count runs on after the buffer is full. With 5 mounts and room for 3 the result is 3;
	// without a buffer it is 5, which tells the caller how much room to bring.
	td->td_retval[0] = (register_t)(have_array && count > maxcount ? maxcount : count);
	return 0;
}

// Limits a 64-bit count to the largest signed 32-bit value, so 6000000000 is reported as
// 2147483647 instead of wrapping to a small or negative figure.
static uint32_t clamp_count(uint64_t v)
{
	return v > INT32_MAX ? INT32_MAX : (uint32_t)v;
}

// The counts of free blocks and files can be negative when a reserve is in use, so a value such as
// -5 passes through unchanged.
static int32_t clamp_signed(int64_t v)
{
	return v > INT32_MAX ? INT32_MAX : (int32_t)v;
}

void cvtstatfs(struct statfs *nsp, struct ostatfs *osp)
{
	bzero(osp, sizeof(*osp));
	osp->f_bsize = clamp_count(nsp->f_bsize);
	osp->f_iosize = clamp_count(nsp->f_iosize);
	osp->f_blocks = clamp_count(nsp->f_blocks);
	osp->f_bfree = clamp_count(nsp->f_bfree);
	osp->f_bavail = clamp_signed(nsp->f_bavail);
	osp->f_files = clamp_count(nsp->f_files);
	osp->f_ffree = clamp_signed(nsp->f_ffree);
	osp->f_owner = nsp->f_owner;
	osp->f_type = nsp->f_type;
	osp->f_flags = (uint32_t)nsp->f_flags;
	osp->f_syncwrites = clamp_count(nsp->f_syncwrites);
	osp->f_asyncwrites = clamp_count(nsp->f_asyncwrites);
	osp->f_syncreads = clamp_count(nsp->f_syncreads);
	osp->f_asyncreads = clamp_count(nsp->f_asyncreads);
	// A name too long for the old field is cut to fit and still ends in a null byte.
	strlcpy(osp->f_fstypename, nsp->f_fstypename, sizeof(osp->f_fstypename));
	strlcpy(osp->f_mntonname, nsp->f_mntonname, sizeof(osp->f_mntonname));
	strlcpy(osp->f_mntfromname, nsp->f_mntfromname, sizeof(osp->f_mntfromname));
	osp->f_fsid = nsp->f_fsid;
}

#ifndef HOST_TEST
struct fstatfs_args { int fd; struct statfs *buf; };
struct getfsstat_args { struct statfs *buf; long bufsize; int flags; };
struct ostatfs_args { const char *path; struct ostatfs *buf; };
struct ofstatfs_args { int fd; struct ostatfs *buf; };
struct ogetfsstat_args { struct ostatfs *buf; long bufsize; int flags; };
struct quotactl_args { const char *path; int cmd; int uid; void *arg; };
struct revoke_args { const char *path; };

int fstatfs(struct thread *td, void *v)
{
	auto uap = static_cast<struct fstatfs_args *>(v);
	struct statfs sb;
	int error = kern_fstatfs(td, uap->fd, &sb);
	return error != 0 ? error : copyout(&sb, uap->buf, sizeof(sb));
}

int getfsstat(struct thread *td, void *v)
{
	auto uap = static_cast<struct getfsstat_args *>(v);
	// Tested before the conversion to size_t, which would turn a negative size into an enormous
	// one.
	if (uap->bufsize < 0)
		return EINVAL;
	struct statfs *buf = uap->buf;
	return kern_getfsstat(td, &buf, (size_t)uap->bufsize, UIO_USERSPACE, uap->flags);
}

int kestova4_statfs(struct thread *td, void *v)
{
	auto uap = static_cast<struct ostatfs_args *>(v);
	struct statfs sb;
	int error = kern_statfs(td, uap->path, UIO_USERSPACE, &sb);
	if (error != 0)
		return error;
	struct ostatfs osb;
	cvtstatfs(&sb, &osb);
	return copyout(&osb, uap->buf, sizeof(osb));
}

int kestova4_fstatfs(struct thread *td, void *v)
{
	auto uap = static_cast<struct ofstatfs_args *>(v);
	struct statfs sb;
	int error = kern_fstatfs(td, uap->fd, &sb);
	if (error != 0)
		return error;
	struct ostatfs osb;
	cvtstatfs(&sb, &osb);
	return copyout(&osb, uap->buf, sizeof(osb));
}

int kestova4_getfsstat(struct thread *td, void *v)
{
	auto uap = static_cast<struct ogetfsstat_args *>(v);
	if (uap->bufsize < 0)
		return EINVAL;
	// The room is converted from old records to current ones: a user buffer for 3 old records asks
	// for a kernel array of 3 current ones, whatever the two sizes are.
	size_t count = (size_t)uap->bufsize / sizeof(struct ostatfs);
	size_t size = count * sizeof(struct statfs);
	struct statfs *buf = nullptr;
	int error = kern_getfsstat(td, &buf, size, UIO_SYSSPACE, uap->flags);
	// kern_getfsstat allocated the array and left the number of records in td_retval[0], which
	// bounds the loop; a failed copyout ends it early, and the array is still freed. With size 0
	// there is no array, and the returned count stands.
	if (size != 0) {
		struct statfs *sp = buf;
		struct ostatfs *out = uap->buf;
		for (register_t i = 0; i < td->td_retval[0] && error == 0; i++, sp++, out++) {
			struct ostatfs osb;
			cvtstatfs(sp, &osb);
			error = copyout(&osb, out, sizeof(osb));
		}
		free(buf, M_TEMP);
	}
	return error;
}

int quotactl(struct thread *td, void *v)
{
	auto uap = static_cast<struct quotactl_args *>(v);
	// A jailed caller is refused before the path is looked up, so the answer does not depend on
	// whether the path exists.
	if (jailed(td->td_ucred))
		return EPERM;
	mtx_lock(&Giant);
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK, UIO_USERSPACE, uap->path, td);
	int error = namei(&nd);
	if (error != 0) {
		mtx_unlock(&Giant);
		return error;
	}
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	struct mount *mp;
	error = vn_start_write(nd.ni_vp, &mp, VW_WAIT | VW_CATCH);
	mp = nd.ni_vp->v_mount;
	vrele(nd.ni_vp);
	if (error != 0) {
		mtx_unlock(&Giant);
		return error;
	}
	error = (*mp->mnt_op->vfs_quotactl)(mp, uap->cmd, (uid_t)uap->uid, uap->arg, td);
	vn_finished_write(mp);
	mtx_unlock(&Giant);
	return error;
}

// Takes every open of a character device away from its users.
int revoke(struct thread *td, void *v)
{
	auto uap = static_cast<struct revoke_args *>(v);
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK | LOCKRESULT | CALLERMPSAFE, UIO_USERSPACE, uap->path,
	       td);
	int error = namei(&nd);
	if (error != 0)
		return error;
	bool vfslocked = giant_taken(&nd);
	struct vnode *vp = nd.ni_vp;
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	// The device's owner may revoke it and anyone else needs privilege. The attributes are read
	// under the lock that the lookup left on vp.
	struct vattr vat;
	if (vp->v_type != VCHR)
		error = EINVAL;
	else if ((error = VOP_GETATTR(vp, &vat, td->td_ucred, td)) == 0 &&
		 td->td_ucred->cr_uid != vat.va_uid)
		error = suser_cred(td->td_ucred, 1);
	// The reference from this lookup counts as one use, so a count above one shows that the device
	// is in use elsewhere and there is something to revoke.
	if (error == 0 && vcount(vp) > 1)
		(void)VOP_REVOKE(vp, REVOKEALL);
	vput(vp);
	giant_drop(vfslocked);
	return error;
}
#endif

} // extern "C"

// ---- Flushing every file system ----------------------------------------

// The syncer's page flush (vfs_subr); without it a mount's own sync
// writes what is dirty.
void mnt_msync(struct mount *mp, int flags) __asm__("vfs_msync") __attribute__((weak));

// Starts a flush on the mounts it can hold at once and returns 0 whatever the file systems report.
// MNT_NOWAIT begins the writes without waiting for them to finish.
extern "C" int sync(struct thread *td, void *)
{
	mtx_lock(&Giant);
	mtx_lock(&mountlist_mtx);
	struct mount *nmp;
	for (struct mount *mp = TAILQ_FIRST(&mountlist); mp != nullptr; mp = nmp) {
		// A mount being taken down is skipped; the list lock stays held.
		if (vfs_busy(mp, LK_NOWAIT, &mountlist_mtx, td) != 0) {
			nmp = TAILQ_NEXT(mp, mnt_list);
			continue;
		}
		struct mount *wmp = mp;
		// Read-only mounts are left out, and a suspended one is passed over, not waited for, so it
		// does not hold up the rest. wmp is separate because vn_start_write may change the pointer
		// it is given, while mp is still needed for the list.
		if (!(mp->mnt_flag & MF_RDONLY) && vn_start_write(nullptr, &wmp, VW_NOWAIT) == 0) {
			// The async flag comes off during the flush, so that the file system does not treat
			// these writes as ones it may put off. async is either the flag or 0, so a mount
			// without it does not acquire it when the value is put back.
			int async = mp->mnt_flag & MF_ASYNC;
			mp->mnt_flag &= ~MF_ASYNC;
			if (mnt_msync != nullptr)
				mnt_msync(mp, MNT_NOWAIT);
			(void)VFS_SYNC(mp, MNT_NOWAIT, td);
			mp->mnt_flag |= async;
			vn_finished_write(wmp);
		}
		mtx_lock(&mountlist_mtx);
		// The next mount is read while mp is still busy and the list is locked; after vfs_unbusy,
		// mp could leave the list.
		nmp = TAILQ_NEXT(mp, mnt_list);
		vfs_unbusy(mp, td);
	}
	mtx_unlock(&mountlist_mtx);
	mtx_unlock(&Giant);
	return 0;
}

#ifndef HOST_TEST
#include "sys/sysent.h"
#include "sys/syscall.h"
// The directory and attribute calls registered here run without Giant.
static void vfs_syscalls_sysent(void *dummy __unused)
{
	// The number joined with SYF_MPSAFE is the argument size in 32-bit words and must match the
	// argument record: lseek has 5, for fd, pad, two words of offset and whence, while olseek has
	// 3.
	sysent[SYS_chroot] = {SYF_MPSAFE | 1, chroot, 0, 0, 0, 0};
	sysent[SYS_umask] = {SYF_MPSAFE | 1, umask, 0, 0, 0, 0};
	sysent[SYS_ostat] = {SYF_MPSAFE | 2, ostat, 0, 0, 0, 0};
	sysent[SYS_olstat] = {SYF_MPSAFE | 2, olstat, 0, 0, 0, 0};
	sysent[SYS_nstat] = {SYF_MPSAFE | 2, nstat, 0, 0, 0, 0};
	sysent[SYS_nlstat] = {SYF_MPSAFE | 2, nlstat, 0, 0, 0, 0};
	sysent[SYS_access] = {SYF_MPSAFE | 2, access, 0, 0, 0, 0};
	sysent[SYS_eaccess] = {SYF_MPSAFE | 2, eaccess, 0, 0, 0, 0};
	sysent[SYS_pathconf] = {SYF_MPSAFE | 2, pathconf, 0, 0, 0, 0};
	sysent[SYS_chflags] = {SYF_MPSAFE | 2, chflags, 0, 0, 0, 0};
	sysent[SYS_lchflags] = {SYF_MPSAFE | 2, lchflags, 0, 0, 0, 0};
	sysent[SYS_fchflags] = {SYF_MPSAFE | 2, fchflags, 0, 0, 0, 0};
	sysent[SYS_chmod] = {SYF_MPSAFE | 2, chmod, 0, 0, 0, 0};
	sysent[SYS_lchmod] = {SYF_MPSAFE | 2, lchmod, 0, 0, 0, 0};
	sysent[SYS_fchmod] = {SYF_MPSAFE | 2, fchmod, 0, 0, 0, 0};
	sysent[SYS_chown] = {SYF_MPSAFE | 3, chown, 0, 0, 0, 0};
	sysent[SYS_lchown] = {SYF_MPSAFE | 3, lchown, 0, 0, 0, 0};
	sysent[SYS_fchown] = {SYF_MPSAFE | 3, fchown, 0, 0, 0, 0};
	sysent[SYS_utimes] = {SYF_MPSAFE | 2, utimes, 0, 0, 0, 0};
	sysent[SYS_lutimes] = {SYF_MPSAFE | 2, lutimes, 0, 0, 0, 0};
	sysent[SYS_futimes] = {SYF_MPSAFE | 2, futimes, 0, 0, 0, 0};
	sysent[SYS_truncate] = {SYF_MPSAFE | 4, truncate, 0, 0, 0, 0};
	sysent[SYS_otruncate] = {SYF_MPSAFE | 2, otruncate, 0, 0, 0, 0};
	sysent[SYS_ftruncate] = {SYF_MPSAFE | 4, ftruncate, 0, 0, 0, 0};
	sysent[SYS_oftruncate] = {SYF_MPSAFE | 2, oftruncate, 0, 0, 0, 0};
	sysent[SYS_fstatfs] = {SYF_MPSAFE | 2, fstatfs, 0, 0, 0, 0};
	sysent[SYS_getfsstat] = {SYF_MPSAFE | 3, getfsstat, 0, 0, 0, 0};
	sysent[SYS_kestova4_statfs] = {SYF_MPSAFE | 2, kestova4_statfs, 0, 0, 0, 0};
	sysent[SYS_kestova4_fstatfs] = {SYF_MPSAFE | 2, kestova4_fstatfs, 0, 0, 0, 0};
	sysent[SYS_kestova4_getfsstat] = {SYF_MPSAFE | 3, kestova4_getfsstat, 0, 0, 0, 0};
	sysent[SYS_quotactl] = {SYF_MPSAFE | 4, quotactl, 0, 0, 0, 0};
	sysent[SYS_revoke] = {SYF_MPSAFE | 1, revoke, 0, 0, 0, 0};
	sysent[SYS_lseek] = {SYF_MPSAFE | 5, lseek, 0, 0, 0, 0};
	sysent[SYS_olseek] = {SYF_MPSAFE | 3, olseek, 0, 0, 0, 0};
	sysent[SYS_lchown_alt] = {SYF_MPSAFE | 3, lchown, 0, 0, 0, 0};
	// The old directory form runs under Giant.
	sysent[SYS_ogetdirentries] = {4, ogetdirentries, 0, 0, 0, 0};
}
// Runs the registration once during boot, early enough for the table to be filled before the first
// user process makes a call.
SYSINIT(vfs_syscalls_sysent, SI_SUB_INTRINSIC, SI_ORDER_ANY, vfs_syscalls_sysent, nullptr);
#endif
