// Descriptor tables, file objects, the descriptor system calls and SIGIO
// ownership.
//
// Services of later subsystems (vnode advisory locks, kqueue notes, socket
// references) are weak references: until they exist the path that needs
// them declines.

#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/filio.h"
#include "sys/conf.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sigio.h"
#include "sys/stat.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/sysproto.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "vm/uma.h"
#include "ddb/ddb.h"

// Manages per-process descriptor tables and the system-wide file records they point to. A table
// slot holds a counted reference to a file: falloc creates the record and claims a slot through
// fdalloc, lookups take an extra reference, and closing clears the slot before closef and fdrop
// give the reference back. Tables carry a sharer count and a separate hold count, so an inspector
// can keep the memory while the last sharer empties it. The rest builds on this: descriptor system
// calls, exec-time clean-up, advisory lock release on close, SIGIO owners, and listings of open
// files.
MALLOC_DEFINE(M_FILEDESC, "file desc", "Open file descriptor table");
MALLOC_DEFINE(M_FILEDESC_TO_LEADER, "file desc to leader",
	      "file desc to leader structures");
MALLOC_DEFINE(M_SIGIO, "sigio", "sigio structures");

// Later subsystems.
extern "C" {
void knote_fdclose(struct thread *td, int fd) __attribute__((weak));
void soref(struct socket *so) __attribute__((weak));
void sorele(struct socket *so) __attribute__((weak));
int vn_open_devnull(struct thread *td, int fd, struct vnode **vpp);
int ppsratecheck(struct timeval *lasttime, int *curpps, int maxpps);
extern int mpsafe_vfs __attribute__((weak));
extern int async_io_version __attribute__((weak));
extern struct vnode *rootvnode __attribute__((weak));
}

extern "C" {
// fdesc_mtx covers the p_fd pointer of a process and fd_holdcnt. It does not cover table contents,
// which have their own lock.
struct mtx fdesc_mtx;
struct mtx sigio_lock;
// Covers filehead and openfiles. falloc takes it before the table lock, so it must not be acquired
// while a table lock is held.
struct sx filelist_lock;
struct filelist filehead;
int openfiles;
}
static uma_zone_t file_zone;

// The id names the lock owner: POSIX locks pass the process leader, flock locks pass the file
// record. A lock can be released only under the id that set it.
static int advlock(struct vnode *vp, void *id, int op, struct flock *fl, int flags)
{
	return VOP_ADVLOCK(vp, id, op, fl, flags);
}

static void unlock_whole(struct vnode *vp, void *id, int flags)
{
	struct flock lf;

	lf.l_whence = SEEK_SET;
	lf.l_start = 0;
	// A zero length means up to the end of the file, however far it grows, so start 0 with length
	// 0 covers everything.
	lf.l_len = 0;
	lf.l_pid = 0;
	lf.l_type = F_UNLCK;
	(void)advlock(vp, id, F_UNLCK, &lf, flags);
}

// Vnode work runs under Giant unless the layer and the vnode's file
// system both run without it.
static int vfs_giant(struct vnode *vp)
{
	// The address test comes first because the weak variable may not be linked in, and reading it
	// then would dereference null. A null vnode falls through to taking Giant.
	if (&mpsafe_vfs != nullptr && mpsafe_vfs && vp != nullptr &&
	    (vp->v_mount == nullptr || (vp->v_mount->mnt_kern_flag & MKF_MPSAFE)))
		return 0;
	mtx_lock(&Giant);
	// The result tells the caller whether it must drop Giant afterwards.
	return 1;
}

static void fd_knote_close(struct thread *td, int fd)
{
	// An undefined weak function has a null address, so without a kqueue layer this does nothing.
	if (knote_fdclose != nullptr)
		knote_fdclose(td, fd);
}

// ---- The table lock --------------------------------------------------------

extern "C" void fdesc_lock(struct filedesc *fdp, int mode)
{
	mtx_lock(&fdp->fd_mtx);
	fdp->fd_wanted++;
	// msleep gives up the mutex while waiting, and another waiter may win after the wakeup, so the
	// state is tested again each time round.
	while (fdp->fd_locked != FDL_FREE)
		msleep(&fdp->fd_locked, &fdp->fd_mtx, PLOCK, "fdesc", 0);
	fdp->fd_locked = mode;
	fdp->fd_wanted--;
	if (mode == FDL_LONG)
		mtx_unlock(&fdp->fd_mtx);
}

extern "C" void fdesc_unlock(struct filedesc *fdp)
{
	// A long holder gave the mutex back in fdesc_lock and must retake it before changing
	// fd_locked. A short holder still owns it.
	if (fdp->fd_locked == FDL_LONG)
		mtx_lock(&fdp->fd_mtx);
	KASSERT(fdp->fd_locked != FDL_FREE, ("fdesc_unlock: not locked"));
	fdp->fd_locked = FDL_FREE;
	// Waiters are counted so that an uncontended unlock skips the wakeup.
	if (fdp->fd_wanted)
		wakeup(&fdp->fd_locked);
	mtx_unlock(&fdp->fd_mtx);
}

// ---- Bitmap ----------------------------------------------------------------

extern "C" int fdisused(struct filedesc *fdp, int fd)
{
	// The bitmap can be ahead of fd_ofiles: a slot may be reserved, its bit set, while its file
	// pointer is still null.
	return (fdp->fd_map[NDSLOT(fd)] & NDBIT(fd)) != 0;
}

// Finds the lowest clear bit at or above low. A result of size or more means that there is no free
// slot in the table, which fdalloc takes as the signal to grow.
extern "C" int fd_first_free(struct filedesc *fdp, int low, int size)
{
	NDSLOTTYPE *map = fdp->fd_map;
	NDSLOTTYPE mask;
	int off, maxoff;

	if (low >= size)
		return low;
	off = NDSLOT(low);
	if (low % NDENTRIES) {
		// Keeps just the bits from low upwards in a partly covered slot. With 32 bits a slot and
		// low 5, ~0 >> 27 is 0x1f and the mask is 0xffffffe0, so descriptors 0 to 4 are ignored.
		mask = ~(~(NDSLOTTYPE)0 >> (NDENTRIES - (low % NDENTRIES)));
		if ((mask &= ~map[off]) != 0)
			return off * NDENTRIES + __builtin_ctz(mask);
		++off;
	}
	// From here low is on a slot boundary, so whole slots can be skipped while they are full.
	for (maxoff = NDSLOTS(size); off < maxoff; ++off)
		if (map[off] != ~(NDSLOTTYPE)0)
			return off * NDENTRIES + __builtin_ctz(~map[off]);
	return size;
}

// Finds the highest set bit in the range from low up to, but not including, size. If there is none
// it returns low - 1, which is -1 for a search from 0 and matches the empty-table value of
// fd_lastfile.
extern "C" int fd_last_used(struct filedesc *fdp, int low, int size)
{
	NDSLOTTYPE *map = fdp->fd_map;
	NDSLOTTYPE mask;
	int off, minoff;

	if (low >= size)
		return -1;
	off = NDSLOT(size);
	if (size % NDENTRIES) {
		// Keeps the bits below size. For size 5 the mask is 0x1f, descriptors 0 to 4, so the
		// descriptor just released by fdunused is not looked at.
		mask = ~(~(NDSLOTTYPE)0 << (size % NDENTRIES));
		if ((mask &= map[off]) != 0)
			return off * NDENTRIES + 31 - __builtin_clz(mask);
	}
	// The slot that size falls in has been dealt with or holds no bits below size, so the scan
	// starts one slot lower.
	for (minoff = NDSLOT(low), --off; off >= minoff; --off)
		if (map[off] != 0)
			return off * NDENTRIES + 31 - __builtin_clz(map[off]);
	return low - 1;
}

// Marks a slot taken and keeps both hints exact. The table lock must be held.
extern "C" void fdused(struct filedesc *fdp, int fd)
{
	KASSERT(!fdisused(fdp, fd), ("fd already used"));
	fdp->fd_map[NDSLOT(fd)] |= NDBIT(fd);
	if (fd > fdp->fd_lastfile)
		fdp->fd_lastfile = fd;
	// Descriptors below fd_freefile are all in use, so the next free one can only be above fd. If
	// 3 is taken while 4 is already busy, the hint moves from 3 to 5.
	if (fd == fdp->fd_freefile)
		fdp->fd_freefile = fd_first_free(fdp, fd, fdp->fd_nfiles);
}

// Clears the bit and nothing else. The caller must deal with the file pointer and its reference.
extern "C" void fdunused(struct filedesc *fdp, int fd)
{
	KASSERT(fdisused(fdp, fd), ("fd is already unused"));
	fdp->fd_map[NDSLOT(fd)] &= ~NDBIT(fd);
	if (fd < fdp->fd_freefile)
		fdp->fd_freefile = fd;
	// Only releasing the top descriptor can lower fd_lastfile. Loops elsewhere stop at
	// fd_lastfile, so a value too low would hide open files from them.
	if (fd == fdp->fd_lastfile)
		fdp->fd_lastfile = fd_last_used(fdp, 0, fd);
}

// ---- Growth and allocation -------------------------------------------------

extern "C" void fdgrowtable(struct filedesc *fdp, int nfd)
{
	struct file **ntable;
	char *nfileflags;
	NDSLOTTYPE *nmap = nullptr;
	int nnfiles, onfiles;

	// Sizes are rounded up to whole bitmap slots. With 32 bits a slot, a request for 65
	// descriptors gives 96.
	nnfiles = NDSLOTS(nfd) * NDENTRIES;
	if (fdp->fd_nfiles >= nnfiles)
		return;

	// The M_WAITOK allocations may sleep, and other threads need to be able to use the table in
	// the meantime.
	FILEDESC_UNLOCK(fdp);
	// One block holds the pointers followed by one flag byte per descriptor, so freeing fd_ofiles
	// releases the flags as well.
	ntable = (struct file **)malloc(nnfiles * (sizeof(struct file *) + 1),
					M_FILEDESC, M_ZERO | M_WAITOK);
	nfileflags = (char *)&ntable[nnfiles];
	// The bitmap is replaced only when it needs more slots. Otherwise nmap stays null and the old
	// map is kept.
	if (NDSLOTS(nnfiles) > NDSLOTS(fdp->fd_nfiles))
		nmap = (NDSLOTTYPE *)malloc(NDSLOTS(nnfiles) * NDSLOTSIZE,
					    M_FILEDESC, M_ZERO | M_WAITOK);
	FILEDESC_LOCK(fdp);

	// Read again after relocking, since the old size may be stale.
	onfiles = fdp->fd_nfiles;
	if (onfiles >= nnfiles) {
		// Another thread grew it meanwhile.
		free(ntable, M_FILEDESC);
		if (nmap != nullptr)
			free(nmap, M_FILEDESC);
		return;
	}
	bcopy(fdp->fd_ofiles, ntable, onfiles * sizeof(*ntable));
	bcopy(fdp->fd_ofileflags, nfileflags, onfiles);
	// The first NDFILE entries live inside the filedesc0 allocation and must not be passed to
	// free. Only a table that has already grown owns a separate block.
	if (onfiles > NDFILE)
		free(fdp->fd_ofiles, M_FILEDESC);
	fdp->fd_ofiles = ntable;
	fdp->fd_ofileflags = nfileflags;
	if (nmap != nullptr) {
		bcopy(fdp->fd_map, nmap, NDSLOTS(onfiles) * sizeof(*nmap));
		if (NDSLOTS(onfiles) > NDSLOTS(NDFILE))
			free(fdp->fd_map, M_FILEDESC);
		fdp->fd_map = nmap;
	}
	fdp->fd_nfiles = nnfiles;
}

// The descriptor limit: the smaller of maxfilesperproc and the soft
// RLIMIT_NOFILE, as 32-bit unsigned.
static u_int getmaxfd(struct proc *p)
{
	u_int lim;

	PROC_LOCK(p);
	lim = (u_int)lim_cur(p, RLIMIT_NOFILE);
	PROC_UNLOCK(p);
	if ((u_int)maxfilesperproc < lim)
		lim = (u_int)maxfilesperproc;
	return lim;
}

// Claims the lowest free descriptor at or above minfd. The table must be locked, and the lock may
// be dropped while the table grows. On success the bit is set but the file pointer is still null,
// and the caller fills it in.
extern "C" int fdalloc(struct thread *td, int minfd, int *result)
{
	struct proc *p = td->td_proc;
	struct filedesc *fdp = p->p_fd;
	int fd;
	u_int maxfd;

	maxfd = getmaxfd(p);
	if (minfd < fdp->fd_freefile)
		minfd = fdp->fd_freefile;
	for (;;) {
		fd = fd_first_free(fdp, minfd, fdp->fd_nfiles);
		// The unsigned comparison keeps the test right for a limit above the signed range.
		if ((u_int)fd >= maxfd)
			return EMFILE;
		if (fd < fdp->fd_nfiles)
			break;
		// Doubling keeps repeated growth cheap, and the descriptor limit caps the request: 64
		// entries ask for 128, or for 100 if that is the limit. The search then starts afresh
		// because the lock was dropped.
		u_int want = (u_int)fdp->fd_nfiles * 2;
		fdgrowtable(fdp, (int)(want < maxfd ? want : maxfd));
	}
	KASSERT(!fdisused(fdp, fd), ("fdalloc: fd already used"));
	KASSERT(fdp->fd_ofiles[fd] == nullptr, ("free descriptor isn't"));
	fdp->fd_ofileflags[fd] = 0;
	fdused(fdp, fd);
	*result = fd;
	return 0;
}

// Tells whether n more descriptors could be opened, without reserving them, so the answer holds
// only as long as the table stays locked.
extern "C" int fdavail(struct thread *td, int n)
{
	struct proc *p = td->td_proc;
	struct filedesc *fdp = p->p_fd;
	struct file **fpp;
	int i, lim, last;

	lim = (int)getmaxfd(p);
	// Growth up to the limit counts as free space first. With limit 100, 64 entries and n = 40,
	// growth covers 36 and the scan must still find 4 empty slots.
	if ((i = lim - fdp->fd_nfiles) > 0 && (n -= i) <= 0)
		return 1;
	last = lim < fdp->fd_nfiles ? lim : fdp->fd_nfiles;
	// Slots below fd_freefile are known to be in use, so they need no look.
	fpp = &fdp->fd_ofiles[fdp->fd_freefile];
	for (i = last - fdp->fd_freefile; --i >= 0; fpp++)
		if (*fpp == nullptr && --n <= 0)
			return 1;
	return 0;
}

// ---- Tables: create, copy, share, free -------------------------------------

extern "C" struct filedesc *fdinit(struct filedesc *fdp)
{
	struct filedesc0 *newfdp;

	newfdp = (struct filedesc0 *)malloc(sizeof(struct filedesc0), M_FILEDESC,
					    M_WAITOK | M_ZERO);
	mtx_init(&newfdp->fd_fd.fd_mtx, "filedesc structure", nullptr, MTX_DEF);
	if (fdp != nullptr) {
		FILEDESC_LOCK(fdp);
		newfdp->fd_fd.fd_cdir = fdp->fd_cdir;
		if (newfdp->fd_fd.fd_cdir)
			vref(newfdp->fd_fd.fd_cdir);
		newfdp->fd_fd.fd_rdir = fdp->fd_rdir;
		if (newfdp->fd_fd.fd_rdir)
			vref(newfdp->fd_fd.fd_rdir);
		newfdp->fd_fd.fd_jdir = fdp->fd_jdir;
		if (newfdp->fd_fd.fd_jdir)
			vref(newfdp->fd_fd.fd_jdir);
		FILEDESC_UNLOCK(fdp);
	}
	// fd_refcnt counts the processes sharing the contents. All sharers together own one hold in
	// fd_holdcnt, which fdfree gives up after the last of them has gone.
	newfdp->fd_fd.fd_refcnt = 1;
	newfdp->fd_fd.fd_holdcnt = 1;
	newfdp->fd_fd.fd_cmask = 022;
	newfdp->fd_fd.fd_nfiles = NDFILE;
	// Start with the arrays embedded in the same allocation. The NDFILE tests in fdgrowtable and
	// fdfree rely on this to know what may be freed.
	newfdp->fd_fd.fd_ofiles = newfdp->fd_dfiles;
	newfdp->fd_fd.fd_ofileflags = newfdp->fd_dfileflags;
	newfdp->fd_fd.fd_map = newfdp->fd_dmap;
	newfdp->fd_fd.fd_lastfile = -1;
	newfdp->fd_fd.fd_freefile = 0;
	// fddrop later frees this pointer as the whole allocation, so fd_fd must stay the first member
	// of filedesc0.
	return &newfdp->fd_fd;
}

// Pins a process's table for inspection. The pointer is read and the hold taken under one mutex,
// so fdfree cannot clear p_fd and drop the last hold in between. The hold preserves the structure
// but not its open files. Pair it with fddrop.
extern "C" struct filedesc *fdhold(struct proc *p)
{
	struct filedesc *fdp;

	mtx_lock(&fdesc_mtx);
	fdp = p->p_fd;
	if (fdp != nullptr)
		fdp->fd_holdcnt++;
	mtx_unlock(&fdesc_mtx);
	return fdp;
}

extern "C" void fddrop(struct filedesc *fdp)
{
	int i;

	mtx_lock(&fdesc_mtx);
	i = --fdp->fd_holdcnt;
	mtx_unlock(&fdesc_mtx);
	// Contents are not touched here: fdfree has already closed the files and released the arrays
	// before it drops the sharers' hold.
	if (i > 0)
		return;
	mtx_destroy(&fdp->fd_mtx);
	free(fdp, M_FILEDESC);
}

// Adds a sharer. The caller stores the result in the new process, and that process gives it back
// through fdfree.
extern "C" struct filedesc *fdshare(struct filedesc *fdp)
{
	FILEDESC_LOCK_FAST(fdp);
	fdp->fd_refcnt++;
	FILEDESC_UNLOCK_FAST(fdp);
	return fdp;
}

// Makes a private copy for a new or unsharing process. Both tables refer to the same file records,
// so offsets and status flags stay shared. Only slots and descriptor flags become separate.
extern "C" struct filedesc *fdcopy(struct filedesc *fdp)
{
	struct filedesc *newfdp;
	int i;

	if (fdp == nullptr)
		return nullptr;
	newfdp = fdinit(fdp);
	FILEDESC_LOCK_FAST(fdp);
	// The source is unlocked while the copy grows, and its fd_lastfile may rise meanwhile, so the
	// size is checked again under the lock.
	while (fdp->fd_lastfile >= newfdp->fd_nfiles) {
		FILEDESC_UNLOCK_FAST(fdp);
		FILEDESC_LOCK(newfdp);
		fdgrowtable(newfdp, fdp->fd_lastfile + 1);
		FILEDESC_UNLOCK(newfdp);
		FILEDESC_LOCK_FAST(fdp);
	}
	// Here -1 means that no hole has been seen yet. The first hole met in the loop becomes the
	// free hint.
	newfdp->fd_freefile = -1;
	for (i = 0; i <= fdp->fd_lastfile; ++i) {
		if (fdisused(fdp, i)) {
			if (fdp->fd_ofiles[i] == nullptr)
				panic("Assertion %s (file %s, line %d) failed!",
				      "fdp->fd_ofiles[i] != NULL", __FILE__, __LINE__);
			// Kqueues are not inherited, so their slots are treated as holes in the copy.
			if (fdp->fd_ofiles[i]->f_type != DTYPE_KQUEUE) {
				newfdp->fd_ofiles[i] = fdp->fd_ofiles[i];
				newfdp->fd_ofileflags[i] = fdp->fd_ofileflags[i];
				fhold(newfdp->fd_ofiles[i]);
				newfdp->fd_lastfile = i;
				continue;
			}
		}
		if (newfdp->fd_freefile == -1)
			newfdp->fd_freefile = i;
	}
	FILEDESC_UNLOCK_FAST(fdp);
	FILEDESC_LOCK(newfdp);
	// The bitmap of the copy is built from its pointers, not copied, because kqueue slots are used
	// in the source but free here.
	for (i = 0; i <= newfdp->fd_lastfile; ++i)
		if (newfdp->fd_ofiles[i] != nullptr)
			fdused(newfdp, i);
	FILEDESC_UNLOCK(newfdp);
	FILEDESC_LOCK_FAST(fdp);
	// No hole was found, so the first free descriptor follows the last used one: files in 0 to 2
	// give 3, and an empty table gives 0.
	if (newfdp->fd_freefile == -1)
		newfdp->fd_freefile = newfdp->fd_lastfile + 1;
	newfdp->fd_cmask = fdp->fd_cmask;
	FILEDESC_UNLOCK_FAST(fdp);
	return newfdp;
}

// Detaches the thread's process from its table. Leader bookkeeping and POSIX lock release come
// first, then the sharer count drops, and the last sharer closes the files and frees the arrays.
extern "C" void fdfree(struct thread *td)
{
	struct proc *p = td->td_proc;
	struct filedesc *fdp = p->p_fd;
	struct filedesc_to_leader *fdtol;
	struct vnode *cdir, *rdir, *jdir;
	struct file *fp;
	int i;

	if (fdp == nullptr)
		return;

	fdtol = p->p_fdtol;
	if (fdtol != nullptr) {
		FILEDESC_LOCK(fdp);
		// This is the last process using the leader's record. Other leaders may keep the table
		// open, so closef might not run for these files now, and the locks have to be released
		// explicitly.
		if (fdtol->fdl_refcount == 1 && (p->p_leader->p_flag & P_ADVLOCK)) {
			for (i = 0; i <= fdp->fd_lastfile; i++) {
				fp = fdp->fd_ofiles[i];
				if (fp == nullptr || fp->f_type != DTYPE_VNODE)
					continue;
				// The reference keeps the file alive while the table is unlocked and another
				// thread might close it.
				fhold(fp);
				FILEDESC_UNLOCK(fdp);
				int locked = vfs_giant(fp->f_vnode);
				unlock_whole(fp->f_vnode, p->p_leader, F_POSIX);
				if (locked)
					mtx_unlock(&Giant);
				FILEDESC_LOCK(fdp);
				fdrop(fp, td);
			}
		}
		// The counts are tested again after each sleep. Another process may have joined this
		// leader or a further close may have begun.
		while (fdtol->fdl_refcount == 1) {
			if (fdp->fd_holdleaderscount > 0 &&
			    (p->p_leader->p_flag & P_ADVLOCK)) {
				// Closes of other sharers still release our locks.
				fdp->fd_holdleaderswakeup = 1;
				FILEDESC_UNLOCK(fdp);
				tsleep(&fdp->fd_holdleaderscount, PLOCK, "fdlhold", 0);
				FILEDESC_LOCK(fdp);
				continue;
			}
			// A closef in another process is using this record as its place in the ring. Freeing
			// it now would leave that walk on released memory.
			if (fdtol->fdl_holdcount > 0) {
				fdtol->fdl_wakeup = 1;
				FILEDESC_UNLOCK(fdp);
				tsleep(fdtol, PLOCK, "fdlhold", 0);
				FILEDESC_LOCK(fdp);
				continue;
			}
			break;
		}
		fdtol->fdl_refcount--;
		if (fdtol->fdl_refcount == 0 && fdtol->fdl_holdcount == 0) {
			// Unlinked while the table is locked because closef walks the ring under the same
			// lock. The free itself waits until after the unlock.
			fdtol->fdl_next->fdl_prev = fdtol->fdl_prev;
			fdtol->fdl_prev->fdl_next = fdtol->fdl_next;
		} else {
			// The record is still in use, so the local pointer is cleared to skip the free below.
			fdtol = nullptr;
		}
		p->p_fdtol = nullptr;
		FILEDESC_UNLOCK(fdp);
		if (fdtol != nullptr)
			free(fdtol, M_FILEDESC_TO_LEADER);
	}
	FILEDESC_LOCK_FAST(fdp);
	i = --fdp->fd_refcnt;
	FILEDESC_UNLOCK_FAST(fdp);
	if (i > 0) {
		// The other sharers keep the table; this process lets go of it,
		// or inspectors would find it through us after the last sharer
		// freed it.
		mtx_lock(&fdesc_mtx);
		p->p_fd = nullptr;
		mtx_unlock(&fdesc_mtx);
		return;
	}

	// The table is private now.
	for (i = 0; i <= fdp->fd_lastfile; i++) {
		fp = fdp->fd_ofiles[i];
		if (fp != nullptr) {
			// p_fd still points here and inspectors may look, so the slot is emptied before the
			// reference is given up.
			fdp->fd_ofiles[i] = nullptr;
			(void)closef(fp, td);
		}
	}
	// Inspectors that hold the table read its arrays under this lock. They must see either the old
	// arrays or fd_nfiles 0, not freed memory.
	FILEDESC_LOCK(fdp);
	mtx_lock(&fdesc_mtx);
	p->p_fd = nullptr;
	mtx_unlock(&fdesc_mtx);
	if (fdp->fd_nfiles > NDFILE)
		free(fdp->fd_ofiles, M_FILEDESC);
	if (NDSLOTS(fdp->fd_nfiles) > NDSLOTS(NDFILE))
		free(fdp->fd_map, M_FILEDESC);
	fdp->fd_nfiles = 0;
	// The vnodes are collected under the lock and released after it, since vrele may sleep.
	cdir = fdp->fd_cdir;
	fdp->fd_cdir = nullptr;
	rdir = fdp->fd_rdir;
	fdp->fd_rdir = nullptr;
	jdir = fdp->fd_jdir;
	fdp->fd_jdir = nullptr;
	FILEDESC_UNLOCK(fdp);
	struct vnode *dirs[] = {cdir, rdir, jdir};
	for (struct vnode *vp : dirs) {
		if (vp == nullptr)
			continue;
		int locked = vfs_giant(vp);
		vrele(vp);
		if (locked)
			mtx_unlock(&Giant);
	}
	// Gives up the one hold that the sharers had in common. The structure lives on if an inspector
	// still has its own.
	fddrop(fdp);
}

// Gives p a table of its own if it shares one. fdfree works on td's process, so td must be a
// thread of p.
extern "C" void fdunshare(struct proc *p, struct thread *td)
{
	FILEDESC_LOCK_FAST(p->p_fd);
	if (p->p_fd->fd_refcnt > 1) {
		struct filedesc *tmp;

		FILEDESC_UNLOCK_FAST(p->p_fd);
		// The copy is made before fdfree because fdfree clears p_fd and may release the old table.
		tmp = fdcopy(p->p_fd);
		fdfree(td);
		p->p_fd = tmp;
	} else {
		FILEDESC_UNLOCK_FAST(p->p_fd);
	}
}

// Makes a record tying a process leader to a shared table. Records for one table form a circular
// list, which closef walks to release each leader's POSIX locks.
extern "C" struct filedesc_to_leader *
filedesc_to_leader_alloc(struct filedesc_to_leader *old, struct filedesc *fdp,
			 struct proc *leader)
{
	struct filedesc_to_leader *fdtol;

	fdtol = (struct filedesc_to_leader *)malloc(sizeof(*fdtol),
						    M_FILEDESC_TO_LEADER, M_WAITOK);
	fdtol->fdl_refcount = 1;
	fdtol->fdl_holdcount = 0;
	fdtol->fdl_wakeup = 0;
	fdtol->fdl_leader = leader;
	if (old != nullptr) {
		FILEDESC_LOCK(fdp);
		fdtol->fdl_next = old->fdl_next;
		fdtol->fdl_prev = old;
		old->fdl_next = fdtol;
		fdtol->fdl_next->fdl_prev = fdtol;
		FILEDESC_UNLOCK(fdp);
	} else {
		// A lone record links to itself, so walking and unlinking need no null tests.
		fdtol->fdl_next = fdtol;
		fdtol->fdl_prev = fdtol;
	}
	return fdtol;
}

// Undoes a descriptor set up by falloc when the open fails. The slot is cleared only if it still
// holds fp, as another thread may have closed or reused the number. The reference dropped is the
// table's; the caller's own remains to be dropped.
extern "C" void fdclose(struct filedesc *fdp, struct file *fp, int idx,
			struct thread *td)
{
	FILEDESC_LOCK(fdp);
	if (fdp->fd_ofiles[idx] == fp) {
		fdp->fd_ofiles[idx] = nullptr;
		fdunused(fdp, idx);
		FILEDESC_UNLOCK(fdp);
		fdrop(fp, td);
	} else {
		FILEDESC_UNLOCK(fdp);
	}
}

// ---- Exec-time clean-up ----------------------------------------------------

// A file whose contents depend on the process must not survive a set-id exec.
static int is_unsafe(struct file *fp)
{
	if (fp->f_type == DTYPE_VNODE) {
		struct vnode *vp = fp->f_vnode;

		if (vp != nullptr && (vp->v_vflag & VV_PROCDEP) != 0)
			return 1;
	}
	return 0;
}

// Closes the open descriptors up to last that the predicate selects. The predicate is called with
// the table locked and with a non-null file in the slot.
static void close_slots(struct thread *td, int last, bool (*want)(struct filedesc *, int))
{
	struct filedesc *fdp = td->td_proc->p_fd;

	if (fdp == nullptr)
		return;
	FILEDESC_LOCK(fdp);
	// The lock is dropped for each close, so fd_lastfile is read again on every pass.
	for (int i = 0; i <= fdp->fd_lastfile && i <= last; i++) {
		if (fdp->fd_ofiles[i] == nullptr || !want(fdp, i))
			continue;
		struct file *fp = fdp->fd_ofiles[i];

		// Kqueue notes are tied to the descriptor number and go before the number is freed for
		// reuse.
		fd_knote_close(td, i);
		fdp->fd_ofiles[i] = nullptr;
		fdp->fd_ofileflags[i] = 0;
		fdunused(fdp, i);
		// closef may sleep and takes the table lock itself when leaders are tracked.
		FILEDESC_UNLOCK(fdp);
		(void)closef(fp, td);
		FILEDESC_LOCK(fdp);
	}
	FILEDESC_UNLOCK(fdp);
}

extern "C" void fdcloseexec(struct thread *td)
{
	close_slots(td, INT32_MAX, [](struct filedesc *fdp, int i) {
		return (fdp->fd_ofileflags[i] & UF_EXCLOSE) != 0;
	});
}

extern "C" void setugidsafety(struct thread *td)
{
	// Only descriptors 0, 1 and 2 are examined, the ones a program uses without having opened them
	// itself.
	close_slots(td, 2, [](struct filedesc *fdp, int i) {
		return is_unsafe(fdp->fd_ofiles[i]) != 0;
	});
}

// Makes sure descriptors 0 to 2 are open, so that a file opened later by the program cannot land
// on a standard stream. The first gap opens the null device and further gaps duplicate it. The
// table must not be shared.
extern "C" int fdcheckstd(struct thread *td)
{
	struct filedesc *fdp = td->td_proc->p_fd;
	struct file *fp;
	register_t retval;
	int fd, i, error, devnull;

	if (fdp == nullptr)
		return 0;
	KASSERT(fdp->fd_refcnt == 1, ("the fdtable should not be shared"));
	devnull = -1;
	error = 0;
	for (i = 0; i < 3; i++) {
		if (fdp->fd_ofiles[i] != nullptr)
			continue;
		if (devnull < 0) {
			struct vnode *vp = nullptr;

			error = falloc(td, &fp, &fd);
			if (error != 0)
				break;
			// Lower slots are already filled by the time i is reached, so the lowest free
			// descriptor is i itself.
			KASSERT(fd == i, ("oof, we didn't get our fd"));
			// "/dev/null", read and write, through the VFS open.
			td->td_openfile = fp;
			error = vn_open_devnull(td, fd, &vp);
			td->td_openfile = nullptr;
			if (error != 0) {
				FILEDESC_LOCK(fdp);
				fdp->fd_ofiles[fd] = nullptr;
				fdunused(fdp, fd);
				FILEDESC_UNLOCK(fdp);
				// falloc returned two references, one for the slot and one for this function. The
				// slot has been cleared by hand, so both are dropped here.
				fdrop(fp, td);
				fdrop(fp, td);
				break;
			}
			fp->f_flag = FREAD | FWRITE;
			fp->f_vnode = vp;
			if (fp->f_data == nullptr)
				fp->f_data = vp;
			// The open may have installed its own operations. The vnode ones go in only if the
			// placeholder is still there.
			if (fp->f_ops == &badfileops && &vnops != nullptr)
				fp->f_ops = &vnops;
			fp->f_type = DTYPE_VNODE;
			devnull = fd;
			// The slot keeps its own reference.
			fdrop(fp, td);
		} else {
			error = do_dup(td, DUP_FIXED, devnull, i, &retval);
			if (error != 0)
				break;
		}
	}
	return error;
}

// After a mount covers olddp, moves current and root directories that point at it over to newdp,
// for all processes and for the system root.
extern "C" void mountcheckdirs(struct vnode *olddp, struct vnode *newdp)
{
	struct filedesc *fdp;
	struct proc *p;
	int nrele;

	// A single reference is the caller's own, so no process can be using the directory and the
	// walk is skipped.
	if (vrefcnt(olddp) == 1)
		return;
	sx_slock(&allproc_lock);
	LIST_FOREACH(p, &allproc, p_list) {
		fdp = fdhold(p);
		if (fdp == nullptr)
			continue;
		nrele = 0;
		FILEDESC_LOCK_FAST(fdp);
		if (fdp->fd_cdir == olddp) {
			vref(newdp);
			fdp->fd_cdir = newdp;
			nrele++;
		}
		if (fdp->fd_rdir == olddp) {
			vref(newdp);
			fdp->fd_rdir = newdp;
			nrele++;
		}
		FILEDESC_UNLOCK_FAST(fdp);
		fddrop(fdp);
		// The old references were only counted under the table lock. vrele may sleep, so it runs
		// after the unlock.
		while (nrele--)
			vrele(olddp);
	}
	sx_sunlock(&allproc_lock);
	if (&rootvnode != nullptr && rootvnode == olddp) {
		vrele(rootvnode);
		vref(newdp);
		rootvnode = newdp;
	}
}

// ---- "fd/0" .. "fd/2" ------------------------------------------------------

extern "C" int dupfdopen(struct thread *td, struct filedesc *fdp, int indx, int dfd,
			 int mode, int error)
{
	struct file *wfp, *fp;

	FILEDESC_LOCK(fdp);
	if (dfd < 0 || dfd >= fdp->fd_nfiles || (wfp = fdp->fd_ofiles[dfd]) == nullptr) {
		FILEDESC_UNLOCK(fdp);
		return EBADF;
	}
	switch (error) {
	case ENODEV:
		// Duplicate: the new mode must be a subset of the source's.
		FILE_LOCK(wfp);
		// With a read-only source (1) and a request for read and write (3), 3 | 1 is 3, which
		// differs from 1, so the result is EACCES.
		if (((mode & (FREAD | FWRITE)) | wfp->f_flag) != wfp->f_flag) {
			FILE_UNLOCK(wfp);
			FILEDESC_UNLOCK(fdp);
			return EACCES;
		}
		fp = fdp->fd_ofiles[indx];
		fdp->fd_ofiles[indx] = wfp;
		fdp->fd_ofileflags[indx] = fdp->fd_ofileflags[dfd];
		if (fp == nullptr && !fdisused(fdp, indx))
			fdused(fdp, indx);
		// Taken while the table is still locked, so a close of dfd cannot release the file before
		// the new slot's reference is counted.
		fhold_locked(wfp);
		FILE_UNLOCK(wfp);
		FILEDESC_UNLOCK(fdp);
		if (fp != nullptr)
			fdrop(fp, td);
		return 0;
	case ENXIO:
		// Move the source descriptor.
		fp = fdp->fd_ofiles[indx];
		// The reference travels with the pointer, so the count does not change.
		fdp->fd_ofiles[indx] = fdp->fd_ofiles[dfd];
		fdp->fd_ofiles[dfd] = nullptr;
		fdp->fd_ofileflags[indx] = fdp->fd_ofileflags[dfd];
		fdp->fd_ofileflags[dfd] = 0;
		fdunused(fdp, dfd);
		if (fp == nullptr && !fdisused(fdp, indx))
			fdused(fdp, indx);
		if (fp != nullptr)
			fdrop(fp, td);
		FILEDESC_UNLOCK(fdp);
		return 0;
	default:
		FILEDESC_UNLOCK(fdp);
		return error;
	}
}

// The open entry only records which descriptor to duplicate; the open
// call sees ENODEV and calls dupfdopen.
static int fdopen(struct cdev *dev, int, int, struct thread *td)
{
	// The unit number equals the descriptor number because fildesc_drvinit makes fd/0 to fd/2 with
	// units 0 to 2.
	td->td_dupfd = dev2unit(dev);
	return ENODEV;
}

static struct cdevsw fildesc_cdevsw = {
    D_VERSION, D_NEEDGIANT, "FD", fdopen, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, 0, 0, 0, nullptr, {}, {}, 0, nullptr};

static void fildesc_drvinit(void *)
{
	static const char *const alias[] = {"stdin", "stdout", "stderr"};

	for (int i = 0; i < 3; i++) {
		struct cdev *dev = make_dev(&fildesc_cdevsw, i, 0, 0, 0666, "fd/%d", i);
		make_dev_alias(dev, "%s", alias[i]);
	}
}
SYSINIT(fildescdev, SI_SUB_DRIVERS, SI_ORDER_MIDDLE, fildesc_drvinit, nullptr);

// ---- File records ----------------------------------------------------------

static int badfo_readwrite(struct file *, struct uio *, struct ucred *, int,
			   struct thread *)
{
	return EBADF;
}
static int badfo_ioctl(struct file *, u_long, void *, struct ucred *, struct thread *)
{
	return EBADF;
}
static int badfo_poll(struct file *, int, struct ucred *, struct thread *)
{
	return 0;
}
static int badfo_kqfilter(struct file *, struct knote *)
{
	return 0;
}
static int badfo_stat(struct file *, struct stat *, struct ucred *, struct thread *)
{
	return EBADF;
}
static int badfo_close(struct file *, struct thread *)
{
	return EBADF;
}

// Placeholder operations for a file that is not open yet. fget_core treats a file with these as a
// bad descriptor, and fdrop_locked skips the close operation for it.
struct fileops badfileops = {
    badfo_readwrite, badfo_readwrite, badfo_ioctl, badfo_poll,
    badfo_kqfilter,  badfo_stat,      badfo_close, 0,
};

// Creates a file record and puts it in the lowest free slot of the calling process. The record
// starts with badfileops, so other threads cannot use the descriptor until the opener installs
// real operations.
extern "C" int falloc(struct thread *td, struct file **resultfp, int *resultfd)
{
	static struct timeval lastfail;
	static int curfail;
	struct proc *p = td->td_proc;
	struct file *fp, *fq;
	int error, i;

	fp = (struct file *)uma_zalloc(file_zone, M_WAITOK | M_ZERO);
	sx_xlock(&filelist_lock);
	// The last twentieth is reserved for root outside a jail. With maxfiles 1000, others are
	// refused once 950 files are open and root at 1000.
	if ((openfiles >= maxfiles - maxfiles / 20 &&
	     (td->td_ucred->cr_ruid != 0 || jailed(td->td_ucred))) ||
	    openfiles >= maxfiles) {
		// At most one message a second, so a process that keeps failing cannot flood the console.
		if (ppsratecheck(&lastfail, &curfail, 1))
			printf("kern.maxfiles limit exceeded by uid %i, please see "
			       "tuning(7).\n",
			       td->td_ucred->cr_ruid);
		sx_xunlock(&filelist_lock);
		uma_zfree(file_zone, fp);
		return ENFILE;
	}
	openfiles++;
	fp->f_mtxp = mtx_pool_alloc(mtxpool_sleep);
	// One reference belongs to the table slot and a second to the caller if it asked for the
	// pointer. That caller must fdrop it when done.
	fp->f_count = resultfp != nullptr ? 2 : 1;
	fp->f_cred = crhold(td->td_ucred);
	fp->f_ops = &badfileops;
	fp->f_data = nullptr;
	fp->f_vnode = nullptr;
	FILEDESC_LOCK(p->p_fd);
	if ((fq = p->p_fd->fd_ofiles[0]) != nullptr)
		LIST_INSERT_AFTER(fq, fp, f_list);
	else
		LIST_INSERT_HEAD(&filehead, fp, f_list);
	sx_xunlock(&filelist_lock);
	if ((error = fdalloc(td, 0, &i)) != 0) {
		// fdrop takes filelist_lock, so the table is unlocked first. The final drop also takes the
		// file off the list and lowers openfiles.
		FILEDESC_UNLOCK(p->p_fd);
		fdrop(fp, td);
		if (resultfp != nullptr)
			fdrop(fp, td);
		return error;
	}
	p->p_fd->fd_ofiles[i] = fp;
	FILEDESC_UNLOCK(p->p_fd);
	if (resultfp != nullptr)
		*resultfp = fp;
	if (resultfd != nullptr)
		*resultfd = i;
	return 0;
}

// Gives up one reference with the file mutex held, and releases the mutex. The last reference
// closes the object and frees the record. The result is the error of the close operation, or 0 if
// references remain.
extern "C" int fdrop_locked(struct file *fp, struct thread *td)
{
	int error;

	mtx_assert(fp->f_mtxp, MA_OWNED);
	if (--fp->f_count > 0) {
		FILE_UNLOCK(fp);
		return 0;
	}
	// The collector may be reading this file's socket buffer unlocked.
	while (fp->f_gcflag & FWAIT)
		msleep(&fp->f_gcflag, fp->f_mtxp, 0, "fpdrop", 0);
	FILE_UNLOCK(fp);
	if (fp->f_count < 0)
		panic("fdrop: count < 0");
	if (fp->f_ops != &badfileops)
		error = fo_close(fp, td);
	else
		error = 0;
	// The record leaves the list before its memory is freed, as list walkers follow its links
	// under filelist_lock.
	sx_xlock(&filelist_lock);
	LIST_REMOVE(fp, f_list);
	openfiles--;
	sx_xunlock(&filelist_lock);
	crfree(fp->f_cred);
	uma_zfree(file_zone, fp);
	return error;
}

extern "C" int fdrop(struct file *fp, struct thread *td)
{
	FILE_LOCK(fp);
	return fdrop_locked(fp, td);
}

// Closes one descriptor's reference. POSIX locks go whenever a process closes any descriptor of
// the file, even if other references remain, so they are released here and not in fdrop. A null td
// skips that step.
extern "C" int closef(struct file *fp, struct thread *td)
{
	struct filedesc_to_leader *fdtol;
	struct filedesc *fdp;
	struct vnode *vp;
	int locked = 0;

	if (fp->f_type == DTYPE_VNODE && td != nullptr) {
		vp = fp->f_vnode;
		locked = vfs_giant(vp);
		struct proc *p = td->td_proc;

		if (p->p_leader->p_flag & P_ADVLOCK)
			unlock_whole(vp, p->p_leader, F_POSIX);
		fdtol = p->p_fdtol;
		if (fdtol != nullptr) {
			// Every leader sharing the table loses its locks too.
			fdp = p->p_fd;
			FILEDESC_LOCK(fdp);
			// Starts after our own record, which was handled above, and goes once round the ring.
			for (fdtol = fdtol->fdl_next; fdtol != p->p_fdtol;
			     fdtol = fdtol->fdl_next) {
				if (!(fdtol->fdl_leader->p_flag & P_ADVLOCK))
					continue;
				// The hold keeps the record on the ring while the table is unlocked. fdfree waits
				// for it to reach zero.
				fdtol->fdl_holdcount++;
				FILEDESC_UNLOCK(fdp);
				unlock_whole(vp, fdtol->fdl_leader, F_POSIX);
				FILEDESC_LOCK(fdp);
				fdtol->fdl_holdcount--;
				if (fdtol->fdl_holdcount == 0 && fdtol->fdl_wakeup != 0) {
					fdtol->fdl_wakeup = 0;
					wakeup(fdtol);
				}
			}
			FILEDESC_UNLOCK(fdp);
		}
	}
	if (locked)
		mtx_unlock(&Giant);
	return fdrop(fp, td);
}

// ---- Lookups ---------------------------------------------------------------

enum { GET_FILE, GET_VNODE, GET_SOCK };

// Common path of the lookups: checks the descriptor and access mode, then takes a reference on the
// file, its vnode or its socket. The output pointers that were passed are null on the error
// returns here.
static int fget_core(struct thread *td, int fd, int want, int flags, struct file **fpp,
		     struct vnode **vpp, struct socket **spp, u_int *fflagp)
{
	struct filedesc *fdp;
	struct file *fp;
	int error = 0;

	if (fpp != nullptr)
		*fpp = nullptr;
	if (vpp != nullptr)
		*vpp = nullptr;
	if (spp != nullptr)
		*spp = nullptr;
	if (td == nullptr || (fdp = td->td_proc->p_fd) == nullptr)
		return EBADF;
	FILEDESC_LOCK(fdp);
	// As unsigned, a negative descriptor becomes very large and fails the range test too.
	if ((u_int)fd >= (u_int)fdp->fd_nfiles || (fp = fdp->fd_ofiles[fd]) == nullptr ||
	    fp->f_ops == &badfileops) {
		FILEDESC_UNLOCK(fdp);
		return EBADF;
	}
	// A flags value of 0 asks for no access check. A missing read mode gives EBADF, a missing
	// write mode EINVAL.
	if (flags == FREAD && (fp->f_flag & FREAD) == 0)
		error = EBADF;
	else if (flags == FWRITE && (fp->f_flag & FWRITE) == 0)
		error = EINVAL;
	else if (want == GET_VNODE && fp->f_vnode == nullptr)
		error = EINVAL;
	else if (want == GET_SOCK && fp->f_type != DTYPE_SOCKET)
		error = ENOTSOCK;
	if (error != 0) {
		FILEDESC_UNLOCK(fdp);
		return error;
	}
	switch (want) {
	case GET_FILE:
		// References are taken before the table is unlocked. Afterwards another thread could close
		// the descriptor and free the object.
		fhold(fp);
		*fpp = fp;
		break;
	case GET_VNODE:
		// The caller receives a vnode reference only and must release it with vrele. The file
		// record may go away independently.
		vref(fp->f_vnode);
		*vpp = fp->f_vnode;
		break;
	case GET_SOCK:
		if (soref == nullptr) {
			error = ENOTSOCK;
			break;
		}
		*spp = (struct socket *)fp->f_data;
		soref(*spp);
		if (fflagp != nullptr)
			*fflagp = fp->f_flag;
		break;
	}
	FILEDESC_UNLOCK(fdp);
	return error;
}

extern "C" int fget(struct thread *td, int fd, struct file **fpp)
{
	return fget_core(td, fd, GET_FILE, 0, fpp, nullptr, nullptr, nullptr);
}
extern "C" int fget_read(struct thread *td, int fd, struct file **fpp)
{
	return fget_core(td, fd, GET_FILE, FREAD, fpp, nullptr, nullptr, nullptr);
}
extern "C" int fget_write(struct thread *td, int fd, struct file **fpp)
{
	return fget_core(td, fd, GET_FILE, FWRITE, fpp, nullptr, nullptr, nullptr);
}
extern "C" int fgetvp(struct thread *td, int fd, struct vnode **vpp)
{
	return fget_core(td, fd, GET_VNODE, 0, nullptr, vpp, nullptr, nullptr);
}
extern "C" int fgetvp_read(struct thread *td, int fd, struct vnode **vpp)
{
	return fget_core(td, fd, GET_VNODE, FREAD, nullptr, vpp, nullptr, nullptr);
}
extern "C" int fgetsock(struct thread *td, int fd, struct socket **spp, u_int *fflagp)
{
	return fget_core(td, fd, GET_SOCK, 0, nullptr, nullptr, spp, fflagp);
}
extern "C" void fputsock(struct socket *sp)
{
	if (sorele != nullptr)
		sorele(sp);
}

// ---- Descriptor system calls -----------------------------------------------

static void closing_hold_release(struct filedesc *fdp)
{
	// Ends the hold that close and do_dup take around closef. A leader waiting in fdfree is woken
	// once the last such close has finished.
	FILEDESC_LOCK_FAST(fdp);
	fdp->fd_holdleaderscount--;
	if (fdp->fd_holdleaderscount == 0 && fdp->fd_holdleaderswakeup != 0) {
		fdp->fd_holdleaderswakeup = 0;
		wakeup(&fdp->fd_holdleaderscount);
	}
	FILEDESC_UNLOCK_FAST(fdp);
}

struct close_args { int fd; };
extern "C" int close(struct thread *td, void *v)
{
	auto uap = static_cast<struct close_args *>(v);
	struct filedesc *fdp = td->td_proc->p_fd;
	struct file *fp;
	int fd = uap->fd, error, holdleaders = 0;

	FILEDESC_LOCK(fdp);
	if ((u_int)fd >= (u_int)fdp->fd_nfiles || (fp = fdp->fd_ofiles[fd]) == nullptr) {
		FILEDESC_UNLOCK(fdp);
		return EBADF;
	}
	// The slot is emptied under the lock, so of two threads closing the same number one gets the
	// file and the other EBADF.
	fdp->fd_ofiles[fd] = nullptr;
	fdp->fd_ofileflags[fd] = 0;
	fdunused(fdp, fd);
	if (td->td_proc->p_fdtol != nullptr) {
		// Counted before the table is unlocked, so an exiting leader waits for this close to
		// finish with the leader records.
		fdp->fd_holdleaderscount++;
		holdleaders = 1;
	}
	fd_knote_close(td, fd);
	FILEDESC_UNLOCK(fdp);
	error = closef(fp, td);
	if (holdleaders)
		closing_hold_release(fdp);
	return error;
}

// Common code for dup, dup2 and F_DUPFD. DUP_VARIABLE picks the lowest free descriptor at or above
// newfd; DUP_FIXED uses exactly newfd and closes what was there.
extern "C" int do_dup(struct thread *td, int type, int old, int newfd,
		      register_t *retval)
{
	struct proc *p = td->td_proc;
	struct filedesc *fdp = p->p_fd;
	struct file *fp, *delfp;
	int error, holdleaders;

	if (old < 0 || newfd < 0)
		return EBADF;
	if ((u_int)newfd >= getmaxfd(p))
		return EMFILE;
	FILEDESC_LOCK(fdp);
	if (old >= fdp->fd_nfiles || fdp->fd_ofiles[old] == nullptr) {
		FILEDESC_UNLOCK(fdp);
		return EBADF;
	}
	// Duplicating onto itself succeeds and changes nothing: dup2(3, 3) returns 3 and leaves the
	// close-on-exec flag alone.
	if (type == DUP_FIXED && old == newfd) {
		*retval = newfd;
		FILEDESC_UNLOCK(fdp);
		return 0;
	}
	fp = fdp->fd_ofiles[old];
	// Growing the table drops the lock, so the file needs a reference of its own. On success this
	// reference becomes the one owned by the new slot.
	fhold(fp);

	if (type == DUP_VARIABLE) {
		if ((error = fdalloc(td, newfd, &newfd)) != 0) {
			FILEDESC_UNLOCK(fdp);
			fdrop(fp, td);
			return error;
		}
	} else {
		if (newfd >= fdp->fd_nfiles)
			fdgrowtable(fdp, newfd + 1);
		if (fdp->fd_ofiles[newfd] == nullptr && !fdisused(fdp, newfd))
			fdused(fdp, newfd);
	}

	// Closed by another thread while the table grew.
	if (fdp->fd_ofiles[old] != fp) {
		// Gives back the reserved number, unless the slot holds another file, which stays open.
		if (fdp->fd_ofiles[newfd] == nullptr && fdisused(fdp, newfd))
			fdunused(fdp, newfd);
		FILEDESC_UNLOCK(fdp);
		fdrop(fp, td);
		return EBADF;
	}

	delfp = fdp->fd_ofiles[newfd];
	holdleaders = 0;
	if (delfp != nullptr && p->p_fdtol != nullptr) {
		fdp->fd_holdleaderscount++;
		holdleaders = 1;
	}
	fdp->fd_ofiles[newfd] = fp;
	// Close-on-exec belongs to the descriptor and not to the file, and a duplicate starts without
	// it.
	fdp->fd_ofileflags[newfd] = fdp->fd_ofileflags[old] & ~UF_EXCLOSE;
	if (newfd > fdp->fd_lastfile)
		fdp->fd_lastfile = newfd;
	*retval = newfd;

	if (delfp != nullptr) {
		fd_knote_close(td, newfd);
		// The new file is already in place, so the number is not free for reuse while the old file
		// closes.
		FILEDESC_UNLOCK(fdp);
		(void)closef(delfp, td);
		if (holdleaders)
			closing_hold_release(fdp);
	} else {
		FILEDESC_UNLOCK(fdp);
	}
	return 0;
}

struct dup_args { u_int fd; };
extern "C" int dup(struct thread *td, void *v)
{
	auto uap = static_cast<struct dup_args *>(v);

	// A value above the signed range turns negative here, and do_dup answers EBADF.
	return do_dup(td, DUP_VARIABLE, (int)uap->fd, 0, td->td_retval);
}

struct dup2_args { u_int from, to; };
extern "C" int dup2(struct thread *td, void *v)
{
	auto uap = static_cast<struct dup2_args *>(v);

	return do_dup(td, DUP_FIXED, (int)uap->from, (int)uap->to, td->td_retval);
}

extern "C" int getdtablesize(struct thread *td, void *)
{
	td->td_retval[0] = (register_t)getmaxfd(td->td_proc);
	return 0;
}

// Carries out a fcntl command. For the lock commands arg points to a flock in kernel memory. The
// table is locked before the switch, and each case must unlock it.
extern "C" int kern_fcntl(struct thread *td, int fd, int cmd, intptr_t arg)
{
	struct proc *p = td->td_proc, *leader;
	struct filedesc *fdp = p->p_fd;
	struct file *fp;
	struct flock *flp;
	char *pop;
	struct vnode *vp;
	int error = 0, flg, tmp, giant = 0;
	u_int newmin;

	// Commands up to F_GETFL touch only descriptor state and run without Giant. A negative command
	// becomes large as unsigned and takes Giant before it is rejected.
	if ((u_int)cmd > F_GETFL) {
		mtx_lock(&Giant);
		giant = 1;
	}
	FILEDESC_LOCK(fdp);
	if ((u_int)fd >= (u_int)fdp->fd_nfiles || (fp = fdp->fd_ofiles[fd]) == nullptr) {
		FILEDESC_UNLOCK(fdp);
		error = EBADF;
		goto done2;
	}
	pop = &fdp->fd_ofileflags[fd];

	switch (cmd) {
	case F_DUPFD:
		// do_dup takes the table lock itself, so it must be free here.
		FILEDESC_UNLOCK(fdp);
		newmin = (u_int)arg;
		PROC_LOCK(p);
		// A minimum outside the limit is an invalid argument here, whereas do_dup alone would
		// answer EMFILE.
		if (newmin >= (u_int)lim_cur(p, RLIMIT_NOFILE) ||
		    newmin >= (u_int)maxfilesperproc) {
			PROC_UNLOCK(p);
			error = EINVAL;
			break;
		}
		PROC_UNLOCK(p);
		error = do_dup(td, DUP_VARIABLE, fd, (int)newmin, td->td_retval);
		break;

	case F_GETFD:
		td->td_retval[0] = (*pop & UF_EXCLOSE) ? FD_CLOEXEC : 0;
		FILEDESC_UNLOCK(fdp);
		break;

	case F_SETFD:
		*pop = (char)((*pop & ~UF_EXCLOSE) | ((arg & FD_CLOEXEC) ? UF_EXCLOSE : 0));
		FILEDESC_UNLOCK(fdp);
		break;

	case F_GETFL:
		FILE_LOCK(fp);
		td->td_retval[0] = (register_t)OFLAGS(fp->f_flag);
		FILE_UNLOCK(fp);
		FILEDESC_UNLOCK(fdp);
		break;

	case F_SETFL:
		FILE_LOCK(fp);
		// The reference covers the ioctl calls below, which run without the table lock.
		fhold_locked(fp);
		fp->f_flag &= ~FCNTLFLAGS;
		fp->f_flag |= (u_int)arg & FCNTLFLAGS;
		FILE_UNLOCK(fp);
		FILEDESC_UNLOCK(fdp);
		// The flag word records the request, but the underlying object must be told as well.
		tmp = fp->f_flag & FNONBLOCK;
		error = fo_ioctl(fp, FIONBIO, &tmp, td->td_ucred, td);
		if (error) {
			fdrop(fp, td);
			break;
		}
		tmp = fp->f_flag & FASYNC;
		error = fo_ioctl(fp, FIOASYNC, &tmp, td->td_ucred, td);
		if (error == 0) {
			fdrop(fp, td);
			break;
		}
		// Asynchronous mode was refused, so non-blocking mode is switched off again in both the
		// flag word and the object.
		FILE_LOCK(fp);
		fp->f_flag &= ~FNONBLOCK;
		FILE_UNLOCK(fp);
		tmp = 0;
		(void)fo_ioctl(fp, FIONBIO, &tmp, td->td_ucred, td);
		fdrop(fp, td);
		break;

	case F_GETOWN:
		fhold(fp);
		FILEDESC_UNLOCK(fdp);
		error = fo_ioctl(fp, FIOGETOWN, &tmp, td->td_ucred, td);
		if (error == 0)
			td->td_retval[0] = tmp;
		fdrop(fp, td);
		break;

	case F_SETOWN:
		fhold(fp);
		FILEDESC_UNLOCK(fdp);
		tmp = (int)arg;
		error = fo_ioctl(fp, FIOSETOWN, &tmp, td->td_ucred, td);
		fdrop(fp, td);
		break;

	case F_SETLKW:
		flg = F_POSIX | F_WAIT;
		goto setlk;
	case F_SETLK:
		flg = F_POSIX;
	setlk:
		flp = (struct flock *)arg;
		if (fp->f_type != DTYPE_VNODE) {
			FILEDESC_UNLOCK(fdp);
			error = EBADF;
			break;
		}
		// An offset relative to the current position is made absolute while the file is known. At
		// position 100 a start of -40 becomes 60.
		if (flp->l_whence == SEEK_CUR) {
			if (fp->f_offset < 0 ||
			    (flp->l_start > 0 && fp->f_offset > OFF_MAX - flp->l_start)) {
				FILEDESC_UNLOCK(fdp);
				error = EOVERFLOW;
				break;
			}
			flp->l_start += fp->f_offset;
		}
		fhold(fp);
		FILEDESC_UNLOCK(fdp);
		vp = fp->f_vnode;
		leader = p->p_leader;
		switch (flp->l_type) {
		case F_RDLCK:
		case F_WRLCK:
			if ((fp->f_flag & (flp->l_type == F_RDLCK ? FREAD : FWRITE)) == 0) {
				error = EBADF;
				break;
			}
			// The flag is set before the lock is requested. Closing code skips lock release for
			// leaders without it, so a late flag could leave a lock behind.
			PROC_LOCK(leader);
			leader->p_flag |= P_ADVLOCK;
			PROC_UNLOCK(leader);
			error = advlock(vp, leader, F_SETLK, flp, flg);
			break;
		case F_UNLCK:
			error = advlock(vp, leader, F_UNLCK, flp, F_POSIX);
			break;
		default:
			error = EINVAL;
			break;
		}
		// A close that raced with the lock must not leave it behind.
		FILEDESC_LOCK_FAST(fdp);
		// If the slot no longer holds fp, the close may have released locks before ours was
		// granted, so the whole file is unlocked again.
		if ((u_int)fd >= (u_int)fdp->fd_nfiles || fdp->fd_ofiles[fd] != fp) {
			FILEDESC_UNLOCK_FAST(fdp);
			unlock_whole(vp, leader, F_POSIX);
		} else {
			FILEDESC_UNLOCK_FAST(fdp);
		}
		fdrop(fp, td);
		break;

	case F_GETLK:
		flp = (struct flock *)arg;
		if (fp->f_type != DTYPE_VNODE) {
			FILEDESC_UNLOCK(fdp);
			error = EBADF;
			break;
		}
		if (flp->l_type != F_RDLCK && flp->l_type != F_WRLCK &&
		    flp->l_type != F_UNLCK) {
			FILEDESC_UNLOCK(fdp);
			error = EINVAL;
			break;
		}
		if (flp->l_whence == SEEK_CUR) {
			if ((flp->l_start > 0 && fp->f_offset > OFF_MAX - flp->l_start) ||
			    (flp->l_start < 0 && fp->f_offset < OFF_MIN - flp->l_start)) {
				FILEDESC_UNLOCK(fdp);
				error = EOVERFLOW;
				break;
			}
			flp->l_start += fp->f_offset;
		}
		fhold(fp);
		FILEDESC_UNLOCK(fdp);
		// The answer is written into *flp, and fcntl copies it back to the user.
		error = advlock(fp->f_vnode, p->p_leader, F_GETLK, flp, F_POSIX);
		fdrop(fp, td);
		break;

	default:
		FILEDESC_UNLOCK(fdp);
		error = EINVAL;
		break;
	}
done2:
	if (giant)
		mtx_unlock(&Giant);
	return error;
}

struct fcntl_args { int fd; int cmd; long arg; };
extern "C" int fcntl(struct thread *td, void *v)
{
	auto uap = static_cast<struct fcntl_args *>(v);
	struct flock fl;
	intptr_t arg;
	int error;

	// The lock commands pass a user pointer. The structure is copied in once, so kern_fcntl works
	// on a stable kernel copy.
	if (uap->cmd == F_GETLK || uap->cmd == F_SETLK || uap->cmd == F_SETLKW) {
		error = copyin((void *)uap->arg, &fl, sizeof(fl));
		if (error != 0)
			return error;
		arg = (intptr_t)&fl;
	} else {
		arg = uap->arg;
	}
	error = kern_fcntl(td, uap->fd, uap->cmd, arg);
	// F_GETLK is the one command that returns data through the structure.
	if (error == 0 && uap->cmd == F_GETLK)
		error = copyout(&fl, (void *)uap->arg, sizeof(fl));
	return error;
}

struct flock_args { int fd; int how; };
// Applies a whole-file lock owned by the file record, not by the process. Descriptors made by dup
// or fork share the record and therefore the lock.
extern "C" int flock_handler(struct thread *td, void *v)
{
	auto uap = static_cast<struct flock_args *>(v);
	struct file *fp;
	struct flock lf;
	int error;

	if ((error = fget(td, uap->fd, &fp)) != 0)
		return error;
	if (fp->f_type != DTYPE_VNODE) {
		fdrop(fp, td);
		return EOPNOTSUPP;
	}
	mtx_lock(&Giant);
	lf.l_whence = SEEK_SET;
	lf.l_start = 0;
	lf.l_len = 0;
	lf.l_pid = 0;
	// LOCK_UN wins over the other bits, and LOCK_EX over LOCK_SH. With none of the three the
	// result is EBADF.
	if (uap->how & LOCK_UN) {
		lf.l_type = F_UNLCK;
		FILE_LOCK(fp);
		fp->f_flag &= ~FHASLOCK;
		FILE_UNLOCK(fp);
		error = advlock(fp->f_vnode, fp, F_UNLCK, &lf, F_FLOCK);
		goto done;
	}
	if (uap->how & LOCK_EX)
		lf.l_type = F_WRLCK;
	else if (uap->how & LOCK_SH)
		lf.l_type = F_RDLCK;
	else {
		error = EBADF;
		goto done;
	}
	FILE_LOCK(fp);
	// Set before the request, so the flag is already up when the lock is granted.
	fp->f_flag |= FHASLOCK;
	FILE_UNLOCK(fp);
	error = advlock(fp->f_vnode, fp, F_SETLK, &lf,
			(uap->how & LOCK_NB) ? F_FLOCK : F_FLOCK | F_WAIT);
done:
	fdrop(fp, td);
	mtx_unlock(&Giant);
	return error;
}

extern "C" int kern_fstat(struct thread *td, int fd, struct stat *sbp)
{
	struct file *fp;
	int error;

	if ((error = fget(td, fd, &fp)) != 0)
		return error;
	error = fo_stat(fp, sbp, td->td_ucred, td);
	fdrop(fp, td);
	return error;
}

struct fstat_args { int fd; void *sb; };
extern "C" int fstat(struct thread *td, void *v)
{
	auto uap = static_cast<struct fstat_args *>(v);
	struct stat ub;
	int error;

	// The structure goes out to user space whole, so it is cleared first to keep bytes that
	// fo_stat does not fill from exposing old stack contents.
	bzero(&ub, sizeof(ub));
	error = kern_fstat(td, uap->fd, &ub);
	if (error == 0)
		error = copyout(&ub, uap->sb, sizeof(ub));
	return error;
}

extern "C" int nfstat(struct thread *td, void *v)
{
	auto uap = static_cast<struct fstat_args *>(v);
	struct stat ub;
	struct nstat nub;
	int error;

	bzero(&ub, sizeof(ub));
	error = kern_fstat(td, uap->fd, &ub);
	if (error == 0) {
		// Gathered in the native layout first and then converted to the layout this call returns.
		cvtnstat(&ub, &nub);
		error = copyout(&nub, uap->sb, sizeof(nub));
	}
	return error;
}

extern "C" int ofstat(struct thread *td, void *v)
{
	auto uap = static_cast<struct fstat_args *>(v);
	struct stat ub;
	struct ostat oub;
	int error;

	bzero(&ub, sizeof(ub));
	error = kern_fstat(td, uap->fd, &ub);
	if (error == 0) {
		cvtstat(&ub, &oub);
		error = copyout(&oub, uap->sb, sizeof(oub));
	}
	return error;
}

struct fpathconf_args { int fd; int name; };
extern "C" int fpathconf(struct thread *td, void *v)
{
	auto uap = static_cast<struct fpathconf_args *>(v);
	struct file *fp;
	struct vnode *vp;
	int error;

	if ((error = fget(td, uap->fd, &fp)) != 0)
		return error;
	// Answered before the file type is looked at. Without the asynchronous I/O layer the weak
	// variable is absent and the value is 0.
	if (uap->name == _PC_ASYNC_IO) {
		td->td_retval[0] = &async_io_version != nullptr ? async_io_version : 0;
		goto out;
	}
	vp = fp->f_vnode;
	// The test is on the vnode and not the type, so a FIFO that has one is answered by its file
	// system.
	if (vp != nullptr) {
		int locked = vfs_giant(vp);
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		error = VOP_PATHCONF(vp, uap->name, td->td_retval);
		VOP_UNLOCK(vp, 0, td);
		if (locked)
			mtx_unlock(&Giant);
	} else if (fp->f_type == DTYPE_PIPE || fp->f_type == DTYPE_SOCKET) {
		if (uap->name != _PC_PIPE_BUF)
			error = EINVAL;
		else
			td->td_retval[0] = PIPE_BUF;
	} else {
		error = EOPNOTSUPP;
	}
out:
	fdrop(fp, td);
	return error;
}

// ---- SIGIO ownership -------------------------------------------------------

static void sigio_unlink(struct sigio **head, struct sigio *sigio)
{
	for (struct sigio **pp = head; *pp != nullptr; pp = &(*pp)->sio_next) {
		if (*pp == sigio) {
			*pp = sigio->sio_next;
			return;
		}
	}
}

// Clears the owner stored at sigiop and frees its record. A record is reachable from the owner's
// list and from the object's pointer, and both links go under sigio_lock before the memory does.
extern "C" void funsetown(struct sigio **sigiop)
{
	struct sigio *sigio;

	mtx_lock(&sigio_lock);
	sigio = *sigiop;
	if (sigio == nullptr) {
		mtx_unlock(&sigio_lock);
		return;
	}
	*(sigio->sio_myref) = nullptr;
	// The sign tells which list the record is on: negative for a process group, positive for a
	// process.
	if (sigio->sio_pgid < 0) {
		struct pgrp *pg = sigio->sio_pgrp;

		PGRP_LOCK(pg);
		sigio_unlink(&pg->pg_sigiolst, sigio);
		PGRP_UNLOCK(pg);
	} else {
		struct proc *p = sigio->sio_proc;

		PROC_LOCK(p);
		sigio_unlink(&p->p_sigiolst, sigio);
		PROC_UNLOCK(p);
	}
	mtx_unlock(&sigio_lock);
	crfree(sigio->sio_ucred);
	free(sigio, M_SIGIO);
}

// Drops all records on one owner's list. They all belong to the same process or group, so the
// first one tells which lock to use.
extern "C" void funsetownlst(struct sigio **sigiolst)
{
	struct sigio *sigio;
	struct proc *p = nullptr;
	struct pgrp *pg = nullptr;

	sigio = *sigiolst;
	if (sigio == nullptr)
		return;
	if (sigio->sio_pgid < 0)
		pg = sigio->sio_pgrp;
	else
		p = sigio->sio_proc;
	mtx_lock(&sigio_lock);
	while ((sigio = *sigiolst) != nullptr) {
		*(sigio->sio_myref) = nullptr;
		if (pg != nullptr) {
			PGRP_LOCK(pg);
			*sigiolst = sigio->sio_next;
			PGRP_UNLOCK(pg);
		} else {
			PROC_LOCK(p);
			*sigiolst = sigio->sio_next;
			PROC_UNLOCK(p);
		}
		// Credentials and memory are released without the mutex. The loop then restarts from the
		// list head, since the list may have changed.
		mtx_unlock(&sigio_lock);
		crfree(sigio->sio_ucred);
		free(sigio, M_SIGIO);
		mtx_lock(&sigio_lock);
	}
	mtx_unlock(&sigio_lock);
}

// Sets who receives SIGIO for an object: positive pgid a process, negative a process group, 0
// nobody. The target must be in the caller's session.
extern "C" int fsetown(pid_t pgid, struct sigio **sigiop)
{
	struct proc *proc = nullptr;
	struct pgrp *pgrp = nullptr;
	struct sigio *sigio;
	struct session *mysess = curthread->td_proc->p_pgrp->pg_session;
	int ret;

	if (pgid == 0) {
		funsetown(sigiop);
		return 0;
	}
	// Allocated before any lock is taken because it may sleep. The failure path frees it.
	sigio = (struct sigio *)malloc(sizeof(*sigio), M_SIGIO, M_WAITOK | M_ZERO);
	sigio->sio_pgid = pgid;
	sigio->sio_ucred = crhold(curthread->td_ucred);
	sigio->sio_myref = sigiop;

	// Keeps processes and groups from disappearing between the lookup and the linking below, even
	// though their own locks are dropped in between.
	sx_slock(&proctree_lock);
	if (pgid > 0) {
		proc = pfind(pgid);
		if (proc == nullptr) {
			ret = ESRCH;
			goto fail;
		}
		// pfind returns the process locked, and only its existence was needed here.
		PROC_UNLOCK(proc);
		if (proc->p_pgrp->pg_session != mysess) {
			ret = EPERM;
			goto fail;
		}
	} else {
		pgrp = pgfind(-pgid);
		if (pgrp == nullptr) {
			ret = ESRCH;
			goto fail;
		}
		PGRP_UNLOCK(pgrp);
		if (pgrp->pg_session != mysess) {
			ret = EPERM;
			goto fail;
		}
	}
	// The old owner goes before the new one is linked. If the process turns out to be exiting, the
	// call returns ESRCH and the object has no owner.
	funsetown(sigiop);
	if (pgid > 0) {
		PROC_LOCK(proc);
		if (proc->p_flag & P_WEXIT) {
			PROC_UNLOCK(proc);
			ret = ESRCH;
			goto fail;
		}
		sigio->sio_next = proc->p_sigiolst;
		proc->p_sigiolst = sigio;
		sigio->sio_proc = proc;
		PROC_UNLOCK(proc);
	} else {
		PGRP_LOCK(pgrp);
		sigio->sio_next = pgrp->pg_sigiolst;
		pgrp->pg_sigiolst = sigio;
		sigio->sio_pgrp = pgrp;
		PGRP_UNLOCK(pgrp);
	}
	sx_sunlock(&proctree_lock);
	mtx_lock(&sigio_lock);
	*sigiop = sigio;
	mtx_unlock(&sigio_lock);
	return 0;
fail:
	sx_sunlock(&proctree_lock);
	crfree(sigio->sio_ucred);
	free(sigio, M_SIGIO);
	return ret;
}

extern "C" pid_t fgetown(struct sigio **sigiop)
{
	pid_t pgid;

	mtx_lock(&sigio_lock);
	// A group is reported as a negative number, the same form fsetown accepts.
	pgid = (*sigiop != nullptr) ? (*sigiop)->sio_pgid : 0;
	mtx_unlock(&sigio_lock);
	return pgid;
}

// ---- Start-up, kern.file, show files ---------------------------------------

extern "C" void filelistinit(void *)
{
	file_zone = uma_zcreate("Files", sizeof(struct file), nullptr, nullptr, nullptr,
				nullptr, UMA_ALIGN_PTR, 0);
	sx_init(&filelist_lock, "filelist lock");
	mtx_init(&sigio_lock, "sigio lock", nullptr, MTX_DEF);
	mtx_init(&fdesc_mtx, "fdesc", nullptr, MTX_DEF);
}
// Runs first in the lock stage, as the zone and these locks must exist before falloc or fdhold is
// called. filehead and openfiles need no set-up, since static storage starts as an empty list and
// zero.
SYSINIT(filelist, SI_SUB_LOCK, SI_ORDER_FIRST, filelistinit, nullptr);

// Exports one xfile record per open descriptor of the processes the caller may see. A file open
// under several descriptors appears once for each.
static int sysctl_kern_file(SYSCTL_HANDLER_ARGS)
{
	struct xfile xf;
	struct filedesc *fdp;
	struct file *fp;
	struct proc *p;
	int error, n;

	// Wires the user's buffer, so that copying out below does not fault and sleep while a table
	// mutex is held.
	error = sysctl_wire_old_buffer(req, 0);
	if (error != 0)
		return error;
	if (req->oldptr == nullptr) {
		// A size query gets an estimate: the reference counts plus 16 spare records for files
		// opened before the real call. Two files with counts 1 and 3 give room for 20.
		n = 16;
		sx_slock(&filelist_lock);
		LIST_FOREACH(fp, &filehead, f_list)
			n += fp->f_count;
		sx_sunlock(&filelist_lock);
		return SYSCTL_OUT(req, 0, n * sizeof(xf));
	}
	error = 0;
	bzero(&xf, sizeof(xf));
	xf.xf_size = sizeof(xf);
	sx_slock(&allproc_lock);
	LIST_FOREACH(p, &allproc, p_list) {
		if (p->p_stat == PRS_NEW)
			continue;
		PROC_LOCK(p);
		if (p_cansee(req->td, p) != 0) {
			PROC_UNLOCK(p);
			continue;
		}
		xf.xf_pid = p->p_pid;
		xf.xf_uid = p->p_ucred->cr_uid;
		PROC_UNLOCK(p);
		if ((fdp = fdhold(p)) == nullptr)
			continue;
		FILEDESC_LOCK_FAST(fdp);
		// fdfree lowers fd_refcnt to zero before it closes the files, so a table being torn down
		// is skipped here.
		for (n = 0; fdp->fd_refcnt > 0 && n < fdp->fd_nfiles; ++n) {
			if ((fp = fdp->fd_ofiles[n]) == nullptr)
				continue;
			xf.xf_fd = n;
			xf.xf_file = fp;
			xf.xf_data = fp->f_data;
			xf.xf_vnode = fp->f_vnode;
			xf.xf_type = fp->f_type;
			xf.xf_count = fp->f_count;
			xf.xf_msgcount = fp->f_msgcount;
			xf.xf_offset = fp->f_offset;
			xf.xf_flag = fp->f_flag;
			error = SYSCTL_OUT(req, &xf, sizeof(xf));
			if (error)
				break;
		}
		FILEDESC_UNLOCK_FAST(fdp);
		fddrop(fdp);
		// The inner break leaves just the descriptor loop. The table is released first, and then
		// the process walk ends as well.
		if (error)
			break;
	}
	sx_sunlock(&allproc_lock);
	return error;
}

SYSCTL_PROC(_kern, KERN_FILE, file, CTLTYPE_OPAQUE | CTLFLAG_RD, 0, 0,
	    sysctl_kern_file, "S,xfile", "Entire file table");
SYSCTL_INT(_kern, KERN_MAXFILESPERPROC, maxfilesperproc, CTLFLAG_RW,
	   &maxfilesperproc, 0, "Maximum files allowed open per process");
SYSCTL_INT(_kern, KERN_MAXFILES, maxfiles, CTLFLAG_RW, &maxfiles, 0,
	   "Maximum number of files");
SYSCTL_INT(_kern, OID_AUTO, openfiles, CTLFLAG_RD, &openfiles, 0,
	   "System-wide number of open files");

// The names are four characters long to fit the column in the debugger listing. Type 0 is a record
// whose opener has not set a type.
extern "C" const char *file_type_to_name(short type)
{
	switch (type) {
	case 0:
		return "zero";
	case DTYPE_VNODE:
		return "vnod";
	case DTYPE_SOCKET:
		return "sock";
	case DTYPE_PIPE:
		return "pipe";
	case DTYPE_FIFO:
		return "fifo";
	case DTYPE_CRYPTO:
		return "crpt";
	default:
		return "unkn";
	}
}

// Returns the first process in allproc order with fp in its table, or null. Others may have it
// open too. No locks are taken, so the lists must not change meanwhile, as when the debugger has
// stopped the system.
extern "C" struct proc *file_to_first_proc(struct file *fp)
{
	struct filedesc *fdp;
	struct proc *p;

	LIST_FOREACH(p, &allproc, p_list) {
		if (p->p_stat == PRS_NEW)
			continue;
		fdp = p->p_fd;
		if (fdp == nullptr)
			continue;
		for (int n = 0; n < fdp->fd_nfiles; n++)
			if (fp == fdp->fd_ofiles[n])
				return p;
	}
	return nullptr;
}

DB_SHOW_COMMAND(files, db_show_files)
{
	struct file *fp;
	struct proc *p;

	db_printf("%8s %4s %8s %8s %4s %5s %6s %8s %5s %12s\n", "File", "Type", "Data",
		  "Flag", "GCFl", "Count", "MCount", "Vnode", "FPID", "FCmd");
	LIST_FOREACH(fp, &filehead, f_list) {
		p = file_to_first_proc(fp);
		db_printf("%8p %4s %8p %08x %04x %5d %6d %8p %5d %12s\n", (void *)fp,
			  file_type_to_name(fp->f_type), fp->f_data, fp->f_flag,
			  fp->f_gcflag, fp->f_count, fp->f_msgcount, (void *)fp->f_vnode,
			  p != nullptr ? p->p_pid : -1, p != nullptr ? p->p_comm : "-");
	}
}
