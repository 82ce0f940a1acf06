// Named pipes on top of a connected pair of local stream sockets. Opening
// counts readers and writers and makes a blocking open wait for the other
// side; the descriptor then gets fifo_ops_f, which reads, writes, polls and
// filters the sockets directly, so only open and close pass the vnode.

#include "fs/fifofs/fifo.h"

#include "sys/systm.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/filio.h"
#include "sys/mutex.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/uio.h"
#include "sys/vnode.h"

MALLOC_DEFINE(M_VNODE, "vnodes", "Dynamically allocated vnodes");

extern "C" {

// The generic vnode file operations.
int vn_statfile(struct file *fp, struct stat *sb, struct ucred *active_cred,
		struct thread *td);
int vn_closefile(struct file *fp, struct thread *td);
// Unlike the two above, these act on a socket and expect f_data to point at one, while a FIFO's
// f_data is its fifoinfo; hence sockfile() below.
int soo_poll(struct file *fp, int events, struct ucred *cred, struct thread *td);
int soo_ioctl(struct file *fp, u_long cmd, void *data, struct ucred *cred, struct thread *td);

// Guards the reader and writer counts of every FIFO and is the lock the blocking opens sleep with.
// Calls that may sleep, such as soclose() or taking the vnode lock, are made after it is dropped.
static struct mtx fifo_mtx;
MTX_SYSINIT(fifo, &fifo_mtx, "fifo mutex", MTX_DEF);

// Frees the record and its sockets once nobody has the FIFO open; unread
// data goes with them.
static void fifo_cleanup(struct vnode *vp)
{
	mtx_lock(&fifo_mtx);
	struct fifoinfo *fip = vp->v_fifoinfo;
	// A count still above zero keeps the record, so callers may call this after any decrement
	// without checking first. A null record means there is nothing to free.
	if (fip == nullptr || fip->readers != 0 || fip->writers != 0) {
		mtx_unlock(&fifo_mtx);
		return;
	}
	// Detached under the mutex, so that the sockets can be closed and the record freed after
	// unlocking, when the vnode no longer leads to them.
	vp->v_fifoinfo = nullptr;
	mtx_unlock(&fifo_mtx);
	soclose(fip->read_socket);
	soclose(fip->write_socket);
	free(fip, M_VNODE);
}

// Undoes the end-of-file or broken-pipe mark on one buffer, which lets the same pair of sockets
// serve again when a side that had emptied is opened anew.
static void sb_clear_state(struct sockbuf *sb, short bits)
{
	SOCKBUF_LOCK(sb);
	sb->sb_state &= (short)~bits;
	SOCKBUF_UNLOCK(sb);
}

// Entered and left with the vnode locked; the lock is given up only around the two sleeps. Each
// open counts itself first and waits afterwards, so whichever side comes second finds the first
// one counted, wakes it and goes on without sleeping.
static int fifo_open(struct vop_open_args *ap)
{
	struct vnode *vp = ap->a_vp;
	struct thread *td = ap->a_td;
	int mode = ap->a_mode, error;

	// The descriptor index is needed at the end to find the file that gets fifo_ops_f, so an open
	// without one is refused before anything is allocated or counted.
	if (ap->a_fdidx < 0)
		return EINVAL;
	struct fifoinfo *fip = vp->v_fifoinfo;
	// The first open builds the record. This runs under the vnode lock rather than fifo_mtx,
	// because an M_WAITOK allocation may sleep. The record is attached to the vnode only when
	// complete, so the error paths just undo their own steps.
	if (fip == nullptr) {
		fip = (struct fifoinfo *)malloc(sizeof(*fip), M_VNODE, M_WAITOK | M_ZERO);
		struct socket *rso, *wso;
		error = socreate(AF_LOCAL, &rso, SOCK_STREAM, 0, ap->a_cred, td);
		if (error != 0) {
			free(fip, M_VNODE);
			return error;
		}
		error = socreate(AF_LOCAL, &wso, SOCK_STREAM, 0, ap->a_cred, td);
		if (error != 0) {
			soclose(rso);
			free(fip, M_VNODE);
			return error;
		}
		// Data sent into wso arrives in the receive buffer of rso.
		error = soconnect2(wso, rso);
		if (error != 0) {
			soclose(wso);
			soclose(rso);
			free(fip, M_VNODE);
			return error;
		}
		fip->read_socket = rso;
		fip->write_socket = wso;
		fip->readers = fip->writers = 0;
		SOCKBUF_LOCK(&wso->so_snd);
		// filt_fifowrite() compares free space with this mark: with 511 bytes free a writer is not
		// reported ready, with 512 it is.
		wso->so_snd.sb_lowat = FIFO_LOWAT;
		SOCKBUF_UNLOCK(&wso->so_snd);
		// A reader who comes before any writer sees end of file.
		SOCKBUF_LOCK(&rso->so_rcv);
		rso->so_rcv.sb_state |= SBS_CANTRCVMORE;
		SOCKBUF_UNLOCK(&rso->so_rcv);
		vp->v_fifoinfo = fip;
	}

	mtx_lock(&fifo_mtx);
	if (mode & FREAD) {
		// Only the step from 0 to 1 changes the sockets. It clears the broken-pipe mark left by
		// the last reader's close and wakes writers asleep in open as well as those waiting on the
		// socket.
		if (++fip->readers == 1) {
			sb_clear_state(&fip->write_socket->so_snd, SBS_CANTSENDMORE);
			if (fip->writers > 0) {
				wakeup(&fip->writers);
				sowwakeup(fip->write_socket);
			}
		}
	}
	if (mode & FWRITE) {
		// Tested after the reader count was raised, so a nonblocking open for both reading and
		// writing finds itself as a reader and succeeds. It also precedes the writer count, so
		// there is nothing to take back on ENXIO.
		if ((mode & FNONBLOCK) && fip->readers == 0) {
			mtx_unlock(&fifo_mtx);
			// A record made for this open alone goes again.
			fifo_cleanup(vp);
			return ENXIO;
		}
		if (++fip->writers == 1) {
			sb_clear_state(&fip->read_socket->so_rcv, SBS_CANTRCVMORE);
			if (fip->readers > 0) {
				wakeup(&fip->readers);
				sorwakeup(fip->read_socket);
			}
		}
	}
	if (!(mode & FNONBLOCK)) {
		// An open for both directions has raised both counts by now and sleeps in neither branch.
		if ((mode & FREAD) && fip->writers == 0) {
			VOP_UNLOCK(vp, 0, td);
			// msleep() releases the mutex and goes to sleep in one step, so a writer arriving in
			// between cannot be missed. PDROP leaves the mutex released on return, since vn_lock()
			// may sleep. The vnode must be unlocked meanwhile, or the writer's open could not get
			// in. The record stays valid because this open is already counted in readers. The
			// count is not tested again: a wakeup means that a writer came, even if it has left
			// since.
			error = msleep(&fip->readers, &fifo_mtx, PDROP | PCATCH | PSOCK, "fifoor", 0);
			vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
			// A signal ended the wait. The open fails, so its count is taken back just as a close
			// would do it, including the mark on the other side if this was the last reader.
			if (error != 0) {
				mtx_lock(&fifo_mtx);
				bool last = --fip->readers == 0;
				mtx_unlock(&fifo_mtx);
				if (last)
					socantsendmore(fip->write_socket);
				fifo_cleanup(vp);
				return error;
			}
			mtx_lock(&fifo_mtx);
		}
		// The mirror image for a writer: it sleeps on the writers field, which the first reader
		// wakes.
		if ((mode & FWRITE) && fip->readers == 0) {
			VOP_UNLOCK(vp, 0, td);
			error = msleep(&fip->writers, &fifo_mtx, PDROP | PCATCH | PSOCK, "fifoow", 0);
			vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
			if (error != 0) {
				mtx_lock(&fifo_mtx);
				bool last = --fip->writers == 0;
				mtx_unlock(&fifo_mtx);
				if (last)
					socantrcvmore(fip->read_socket);
				fifo_cleanup(vp);
				return error;
			}
			mtx_lock(&fifo_mtx);
		}
	}
	mtx_unlock(&fifo_mtx);
	// The file being opened: after the sleeps above the slot may hold
	// another file, which another thread put there.
	struct file *fp = td->td_openfile;
	if (fp == nullptr)
		fp = td->td_proc->p_fd->fd_ofiles[ap->a_fdidx];
	KASSERT(fp != nullptr, ("fifo_open: no file at descriptor %d", ap->a_fdidx));
	FILE_LOCK(fp);
	// Data and operations change together under the file lock, as the fifo_ops_f functions cast
	// f_data to fifoinfo without a check.
	fp->f_data = fip;
	fp->f_ops = &fifo_ops_f;
	FILE_UNLOCK(fp);
	return 0;
}

// The last close of a descriptor: a side that empties leaves the other
// one at end of file (readers) or broken pipe (writers).
static int fifo_close(struct vop_close_args *ap)
{
	struct vnode *vp = ap->a_vp;
	struct fifoinfo *fip = vp->v_fifoinfo;
	if (fip == nullptr)
		return 0;
	mtx_lock(&fifo_mtx);
	bool no_readers = false, no_writers = false;
	// A descriptor open both ways gives up both counts here. With two writers, the first close
	// takes writers from 2 to 1 and leaves the sockets alone; the second reaches 0 and marks end
	// of file.
	if (ap->a_fflag & FREAD)
		no_readers = --fip->readers == 0;
	if (ap->a_fflag & FWRITE)
		no_writers = --fip->writers == 0;
	mtx_unlock(&fifo_mtx);
	if (no_readers)
		socantsendmore(fip->write_socket);
	if (no_writers)
		socantrcvmore(fip->read_socket);
	// Must come last, as it may free the record whose sockets were used just above.
	fifo_cleanup(vp);
	return 0;
}

// Prints no newline, so a file system's print routine can add this to its own line; fifo_print()
// ends the line itself. A FIFO that nobody has open prints nothing.
int fifo_printinfo(struct vnode *vp)
{
	struct fifoinfo *fip = vp->v_fifoinfo;
	if (fip == nullptr)
		return 0;
	printf(", fifo with %ld readers and %ld writers", (long)fip->readers, (long)fip->writers);
	return 0;
}

static int fifo_print(struct vop_print_args *ap)
{
	fifo_printinfo(ap->a_vp);
	printf("\n");
	return 0;
}

// An open descriptor uses fifo_ioctl_f() and fifo_kqfilter_f() instead, so a call arriving here
// through the vnode is reported on the console.
static int fifo_ioctl(struct vop_ioctl_args *)
{
	printf("WARNING: fifo_ioctl called unexpectedly\n");
	return ENOTTY;
}

static int fifo_kqfilter(struct vop_kqfilter_args *)
{
	printf("WARNING: fifo_kqfilter called unexpectedly\n");
	return EINVAL;
}

static int fifo_pathconf(struct vop_pathconf_args *ap)
{
	switch (ap->a_name) {
	case 1: // links
		*ap->a_retval = 32767;
		return 0;
	case _PC_PIPE_BUF:
		*ap->a_retval = PIPE_BUF;
		return 0;
	case 7: // chown restricted
		*ap->a_retval = 1;
		return 0;
	default:
		return EINVAL;
	}
}

// Whole-file flock() locks are answered as unsupported, other advisory locks as invalid.
static int fifo_advlock(struct vop_advlock_args *ap)
{
	return (ap->a_flags & F_FLOCK) ? EOPNOTSUPP : EINVAL;
}

// A lambda without captures converts to a plain function pointer. Each table slot thus gets a
// function with its exact argument type, which passes the generic part, a_gen, to the shared
// helper.
#define FIFO_PANIC(op) [](struct vop_##op##_args *a) { return vop_panic(&a->a_gen); }
#define FIFO_EBADF(op) [](struct vop_##op##_args *a) { return vop_ebadf(&a->a_gen); }
#define FIFO_NULL(op) [](struct vop_##op##_args *a) { return vop_null(&a->a_gen); }

// Access and attribute calls fail with EBADF unless the file system's own vector handles them
// first. Reading, writing and directory operations have no business on a FIFO vnode and panic.
// Operations not named here go on to default_vnodeops.
struct vop_vector fifo_specops = {
	.vop_default = &default_vnodeops,
	.vop_create = FIFO_PANIC(create),
	.vop_mknod = FIFO_PANIC(mknod),
	.vop_open = fifo_open,
	.vop_close = fifo_close,
	.vop_access = FIFO_EBADF(access),
	.vop_getattr = FIFO_EBADF(getattr),
	.vop_setattr = FIFO_EBADF(setattr),
	.vop_read = FIFO_PANIC(read),
	.vop_write = FIFO_PANIC(write),
	.vop_lease = FIFO_NULL(lease),
	.vop_ioctl = fifo_ioctl,
	.vop_kqfilter = fifo_kqfilter,
	.vop_remove = FIFO_PANIC(remove),
	.vop_link = FIFO_PANIC(link),
	.vop_rename = FIFO_PANIC(rename),
	.vop_mkdir = FIFO_PANIC(mkdir),
	.vop_rmdir = FIFO_PANIC(rmdir),
	.vop_symlink = FIFO_PANIC(symlink),
	.vop_readdir = FIFO_PANIC(readdir),
	.vop_readlink = FIFO_PANIC(readlink),
	.vop_reclaim = FIFO_NULL(reclaim),
	.vop_print = fifo_print,
	.vop_pathconf = fifo_pathconf,
	.vop_advlock = fifo_advlock,
	.vop_reallocblks = FIFO_PANIC(reallocblks),
};

// --- Descriptor operations ------------------------------------------------------

static int fifo_read_f(struct file *fp, struct uio *uio, struct ucred *, int, struct thread *)
{
	auto *fip = (struct fifoinfo *)fp->f_data;
	// An empty read returns at once, even on an empty FIFO where soreceive() might wait.
	if (uio->uio_resid == 0)
		return 0;
	int sflags = (fp->f_flag & FNONBLOCK) ? MSG_NONBLOCKING : 0;
	mtx_lock(&Giant);
	int error = soreceive(fip->read_socket, nullptr, uio, nullptr, nullptr, &sflags);
	mtx_unlock(&Giant);
	return error;
}

static int fifo_write_f(struct file *fp, struct uio *uio, struct ucred *, int,
			struct thread *td)
{
	auto *fip = (struct fifoinfo *)fp->f_data;
	int sflags = (fp->f_flag & FNONBLOCK) ? MSG_NONBLOCKING : 0;
	mtx_lock(&Giant);
	int error = sosend(fip->write_socket, nullptr, uio, nullptr, nullptr, sflags, td);
	mtx_unlock(&Giant);
	return error;
}

// The socket calls take a file; this one carries only the socket and the
// credentials.
static struct file sockfile(struct socket *so, struct ucred *cred)
{
	// The braces zero all other fields. The file lives on the caller's stack and takes no
	// reference on the socket, so it is good only for the length of one call.
	struct file f{};
	f.f_data = so;
	f.f_cred = cred;
	return f;
}

static int fifo_ioctl_f(struct file *fp, u_long com, void *data, struct ucred *cred,
			struct thread *td)
{
	auto *fip = (struct fifoinfo *)fp->f_data;
	int error;
	switch (com) {
	case FIONBIO:
		return 0;  // the file flag already carries it
	case FIOASYNC:
	case FIOSETOWN:
	case FIOGETOWN:
		if (!(fp->f_flag & (FREAD | FWRITE)))
			return ENOTTY;
		// A descriptor open both ways applies the request to both sockets. Both calls share the
		// same data, so for FIOGETOWN the write socket is asked last.
		if (fp->f_flag & FREAD) {
			struct file f = sockfile(fip->read_socket, cred);
			error = soo_ioctl(&f, com, data, cred, td);
			if (error != 0)
				return error;
		}
		if (fp->f_flag & FWRITE) {
			struct file f = sockfile(fip->write_socket, cred);
			error = soo_ioctl(&f, com, data, cred, td);
			if (error != 0)
				return error;
		}
		return 0;
	case FIONREAD:
		// A descriptor that cannot read has zero bytes waiting; this is an answer, not an error.
		if (!(fp->f_flag & FREAD)) {
			*(int *)data = 0;
			return 0;
		}
		{
			struct file f = sockfile(fip->read_socket, cred);
			return soo_ioctl(&f, com, data, cred, td);
		}
	default:
		return ENOTTY;
	}
}

static int fifo_poll_f(struct file *fp, int events, struct ucred *cred, struct thread *td)
{
	auto *fip = (struct fifoinfo *)fp->f_data;
	int revents = 0;
	const int readev = POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND | POLLIN_IGNORE_EOF;
	if ((fp->f_flag & FREAD) && (events & readev)) {
		int levents = events & readev;
		// End of file alone must not make a FIFO without writers readable.
		if ((levents & (POLLIN | POLLRDNORM)) && !(levents & POLLIN_IGNORE_EOF)) {
			// Asked for POLLIN alone, the socket is polled for POLLIN_IGNORE_EOF, and a hit is
			// turned back into POLLIN below. A caller who names POLLIN_IGNORE_EOF itself has its
			// events passed on unchanged.
			levents &= ~(POLLIN | POLLRDNORM);
			levents |= POLLIN_IGNORE_EOF;
		}
		struct file f = sockfile(fip->read_socket, cred);
		int got = soo_poll(&f, levents, cred, td);
		if ((got & POLLIN_IGNORE_EOF) && !(events & POLLIN_IGNORE_EOF)) {
			// Masking with events reports only those of the two bits the caller asked for.
			got |= events & (POLLIN | POLLRDNORM);
			got &= ~POLLIN_IGNORE_EOF;
		}
		revents |= got;
	}
	if ((fp->f_flag & FWRITE) && (events & (POLLOUT | POLLWRBAND))) {
		struct file f = sockfile(fip->write_socket, cred);
		revents |= soo_poll(&f, events & (POLLOUT | POLLWRBAND), cred, td);
	}
	return revents;
}

static int fifo_kqfilter_f(struct file *fp, struct knote *kn)
{
	auto *fip = (struct fifoinfo *)fp->f_data;
	struct socket *so;
	struct sockbuf *sb;
	// A filter for a direction the descriptor lacks never fires.
	if ((kn->kn_filter == EVFILT_READ && !(fp->f_flag & FREAD)) ||
	    (kn->kn_filter == EVFILT_WRITE && !(fp->f_flag & FWRITE))) {
		// Attaching still succeeds. No hook is set and no list joined, which is why this filter's
		// detach has nothing to do.
		kn->kn_fop = &fifo_notsup_filtops;
		return 0;
	}
	switch (kn->kn_filter) {
	case EVFILT_READ:
		kn->kn_fop = &fiforead_filtops;
		so = fip->read_socket;
		sb = &so->so_rcv;
		break;
	case EVFILT_WRITE:
		kn->kn_fop = &fifowrite_filtops;
		so = fip->write_socket;
		sb = &so->so_snd;
		break;
	default:
		return EINVAL;
	}
	// The filter and detach functions find their socket only through this hook, so it is set
	// before the knote goes on the list, where an event could reach it.
	kn->kn_hook = so;
	SOCKBUF_LOCK(sb);
	// The 1 says that the list's lock, the socket buffer's, is already held. SB_KNOTE then makes
	// wakeups on this buffer look at the note list.
	knlist_add(&sb->sb_sel.si_note, kn, 1);
	sb->sb_flags |= SB_KNOTE;
	SOCKBUF_UNLOCK(sb);
	return 0;
}

static void filt_fifodetach(struct knote *kn, struct sockbuf *sb)
{
	SOCKBUF_LOCK(sb);
	knlist_remove(&sb->sb_sel.si_note, kn, 1);
	// Other knotes may still watch this buffer, so the flag goes only with the last one.
	if (knlist_empty(&sb->sb_sel.si_note))
		sb->sb_flags &= ~SB_KNOTE;
	SOCKBUF_UNLOCK(sb);
}

static void filt_fifordetach(struct knote *kn)
{
	filt_fifodetach(kn, &((struct socket *)kn->kn_hook)->so_rcv);
}

static void filt_fifowdetach(struct knote *kn)
{
	filt_fifodetach(kn, &((struct socket *)kn->kn_hook)->so_snd);
}

static int filt_fiforead(struct knote *kn, long)
{
	auto *so = (struct socket *)kn->kn_hook;
	kn->kn_data = so->so_rcv.sb_bytes;
	// End of file fires even with no bytes left, so that a waiting reader learns of it. EV_EOF is
	// taken off again below once a new writer has cleared the mark.
	if (so->so_rcv.sb_state & SBS_CANTRCVMORE) {
		kn->kn_flags |= EV_EOF;
		return 1;
	}
	kn->kn_flags &= ~EV_EOF;
	return kn->kn_data > 0;
}

static int filt_fifowrite(struct knote *kn, long)
{
	auto *so = (struct socket *)kn->kn_hook;
	struct sockbuf *sb = &so->so_snd;
	// Free space is the smaller of the room left in bytes and in buffer memory. Signed arithmetic
	// makes an overfull buffer negative, which counts as 0. With 192 bytes left by the first limit
	// and 1000 by the second, kn_data is 192, below FIFO_LOWAT, and the filter stays quiet.
	long byhiwat = (long)sb->sb_hiwat - (long)sb->sb_bytes;
	long bymem = (long)sb->sb_mbuf_max - (long)sb->sb_mbuf_bytes;
	kn->kn_data = byhiwat > 0 && bymem > 0 ? (byhiwat < bymem ? byhiwat : bymem) : 0;
	// With no reader left the filter fires whatever the free space, so that a writer does not wait
	// for room that nobody will make.
	if (sb->sb_state & SBS_CANTSENDMORE) {
		kn->kn_flags |= EV_EOF;
		return 1;
	}
	kn->kn_flags &= ~EV_EOF;
	return kn->kn_data >= sb->sb_lowat;
}

static void filt_fifodetach_notsup(struct knote *) {}
static int filt_fifo_notsup(struct knote *, long) { return 0; }

// The leading 1 marks filters whose identifier is a descriptor. The attach slot is null because
// fifo_kqfilter_f() has already done that work when it picks the table.
struct filterops fiforead_filtops = {1, nullptr, filt_fifordetach, filt_fiforead};
struct filterops fifowrite_filtops = {1, nullptr, filt_fifowdetach, filt_fifowrite};
struct filterops fifo_notsup_filtops = {1, nullptr, filt_fifodetach_notsup, filt_fifo_notsup};

static int fifo_stat_f(struct file *fp, struct stat *sb, struct ucred *cred, struct thread *td)
{
	return vn_statfile(fp, sb, cred, td);
}

// Closing goes back through the vnode layer, which leads to fifo_close() and its counts.
static int fifo_close_f(struct file *fp, struct thread *td)
{
	return vn_closefile(fp, td);
}

// DFLAG_PASSABLE lets a FIFO descriptor be handed to another process over a local socket.
struct fileops fifo_ops_f = {fifo_read_f, fifo_write_f, fifo_ioctl_f, fifo_poll_f,
			     fifo_kqfilter_f, fifo_stat_f, fifo_close_f, DFLAG_PASSABLE};

} // extern "C"
