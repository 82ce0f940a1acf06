// Generic read, write and ioctl system calls: user arguments into a uio,
// the file behind the descriptor, and the file's operations.

#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/filio.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/sysproto.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"

// Each read and write entry point turns its arguments into a uio, either one on-stack segment or a
// vector copied in from user space, and hands it to a kern_ routine. That routine looks up the
// descriptor for the needed access, checks positioned requests, calls dofileread or dofilewrite,
// and drops the file reference on every path after a successful lookup. Those two fill in the
// direction, offset and thread, call the file's own operation, and leave the byte count in
// td_retval. The ioctl path instead moves a command-sized argument through a kernel buffer around
// fo_ioctl.
MALLOC_DEFINE(M_IOCTLOPS, "ioctlops", "ioctl data buffer");

extern "C" {
void bwillwrite(void);
int kern_readv(struct thread *td, int fd, struct uio *auio);
int kern_writev(struct thread *td, int fd, struct uio *auio);
int kern_preadv(struct thread *td, int fd, struct uio *auio, off_t offset);
int kern_pwritev(struct thread *td, int fd, struct uio *auio, off_t offset);
int dofileread(struct thread *td, int fd, struct file *fp, struct uio *auio,
	       off_t offset, int flags);
int dofilewrite(struct thread *td, int fd, struct file *fp, struct uio *auio,
		off_t offset, int flags);
}

#define FOF_OFFSET 1           // use the given offset, not the file's

// A character device may take any offset; everything else needs a
// non-negative one.
static bool offset_ok(struct file *fp, off_t offset)
{
	return offset >= 0 || (fp->f_vnode != nullptr && fp->f_vnode->v_type == VCHR);
}

// Bytes moved before an interruption count as success.
static int partial_ok(int error, struct uio *auio, int cnt)
{
	// With 100 bytes asked for and 60 left, EINTR becomes 0 and the caller reports 40 bytes. With
	// all 100 left, EINTR stands. Other errors, such as EIO or EPIPE, are kept even after some
	// bytes moved.
	if (error != 0 && auio->uio_resid != cnt &&
	    (error == ERESTART || error == EINTR || error == EWOULDBLOCK))
		return 0;
	return error;
}

extern "C" int dofileread(struct thread *td, int fd __unused, struct file *fp,
			  struct uio *auio, off_t offset, int flags)
{
	int cnt, error;

	// An empty read never reaches the file's operation. dofilewrite has no such shortcut, so an
	// empty write does.
	if (auio->uio_resid == 0) {
		td->td_retval[0] = 0;
		return 0;
	}
	auio->uio_rw = UIO_READ;
	auio->uio_offset = offset;
	auio->uio_td = td;
	// Taken before the call, because the operation lowers uio_resid as it moves data and the
	// difference is the result.
	cnt = auio->uio_resid;
	error = fo_read(fp, auio, td->td_ucred, flags, td);
	error = partial_ok(error, auio, cnt);
	td->td_retval[0] = cnt - auio->uio_resid;
	return error;
}

extern "C" int dofilewrite(struct thread *td, int fd __unused, struct file *fp,
			   struct uio *auio, off_t offset, int flags)
{
	int cnt, error;

	auio->uio_rw = UIO_WRITE;
	auio->uio_td = td;
	auio->uio_offset = offset;
	if (fp->f_type == DTYPE_VNODE)
		bwillwrite();
	cnt = auio->uio_resid;
	error = fo_write(fp, auio, td->td_ucred, flags, td);
	error = partial_ok(error, auio, cnt);
	// A socket's write operation posts SIGPIPE itself, unless the socket
	// asked not to be signalled.
	if (error == EPIPE && fp->f_type != DTYPE_SOCKET) {
		PROC_LOCK(td->td_proc);
		psignal(td->td_proc, SIGPIPE);
		PROC_UNLOCK(td->td_proc);
	}
	td->td_retval[0] = cnt - auio->uio_resid;
	return error;
}

extern "C" int kern_readv(struct thread *td, int fd, struct uio *auio)
{
	struct file *fp;
	int error;

	error = fget_read(td, fd, &fp);
	if (error)
		return error;
	// With flags 0 the offset of -1 is only a filler; the file's own position applies.
	error = dofileread(td, fd, fp, auio, (off_t)-1, 0);
	fdrop(fp, td);
	return error;
}

extern "C" int kern_writev(struct thread *td, int fd, struct uio *auio)
{
	struct file *fp;
	int error;

	// Every lookup failure is reported as EBADF here, whereas kern_readv passes the lookup's own
	// error through.
	if (fget_write(td, fd, &fp) != 0)
		return EBADF;
	error = dofilewrite(td, fd, fp, auio, (off_t)-1, 0);
	fdrop(fp, td);
	return error;
}

extern "C" int kern_preadv(struct thread *td, int fd, struct uio *auio, off_t offset)
{
	struct file *fp;
	int error;

	error = fget_read(td, fd, &fp);
	if (error)
		return error;
	// Seekability is tested before the offset, so a file that cannot seek gives ESPIPE even when
	// the offset is negative too.
	if (!(fp->f_ops->fo_flags & DFLAG_SEEKABLE))
		error = ESPIPE;
	else if (!offset_ok(fp, offset))
		error = EINVAL;
	else
		error = dofileread(td, fd, fp, auio, offset, FOF_OFFSET);
	fdrop(fp, td);
	return error;
}

extern "C" int kern_pwritev(struct thread *td, int fd, struct uio *auio, off_t offset)
{
	struct file *fp;
	int error;

	if (fget_write(td, fd, &fp) != 0)
		return EBADF;
	if (!(fp->f_ops->fo_flags & DFLAG_SEEKABLE))
		error = ESPIPE;
	else if (!offset_ok(fp, offset))
		error = EINVAL;
	else
		error = dofilewrite(td, fd, fp, auio, offset, FOF_OFFSET);
	fdrop(fp, td);
	return error;
}

// The uio keeps a pointer to aiov, so both must outlive the transfer; callers hold them on the
// stack across the kern_ call. uio_rw and uio_td stay unset until dofileread or dofilewrite
// assigns them.
static void one_segment(struct uio *auio, struct iovec *aiov, void *buf, u_int nbyte)
{
	aiov->iov_base = buf;
	aiov->iov_len = nbyte;
	auio->uio_iov = aiov;
	auio->uio_iovcnt = 1;
	auio->uio_resid = (int)nbyte;
	auio->uio_segflg = UIO_USERSPACE;
	auio->uio_offset = -1;
}

struct read_args { int fd; void *buf; u_int nbyte; };
extern "C" int read(struct thread *td, void *v)
{
	auto uap = static_cast<struct read_args *>(v);
	struct uio auio;
	struct iovec aiov;

	// uio_resid is an int: a count of 2147483648 would turn negative there, so it is refused
	// before one_segment narrows it.
	if (uap->nbyte > INT32_MAX)
		return EINVAL;
	one_segment(&auio, &aiov, uap->buf, uap->nbyte);
	return kern_readv(td, uap->fd, &auio);
}

extern "C" int write(struct thread *td, void *v)
{
	auto uap = static_cast<struct read_args *>(v);
	struct uio auio;
	struct iovec aiov;

	if (uap->nbyte > INT32_MAX)
		return EINVAL;
	one_segment(&auio, &aiov, uap->buf, uap->nbyte);
	return kern_writev(td, uap->fd, &auio);
}

// The explicit pad puts offset at byte 16: four 4-byte fields, then 8 bytes, 24 in all. The
// assertion holds only with 4-byte pointers.
struct pread_args { int fd; void *buf; u_int nbyte; int pad; off_t offset; } __attribute__((packed, aligned(4)));
static_assert(sizeof(struct pread_args) == 24);

extern "C" int pread(struct thread *td, void *v)
{
	auto uap = static_cast<struct pread_args *>(v);
	struct uio auio;
	struct iovec aiov;

	if (uap->nbyte > INT32_MAX)
		return EINVAL;
	one_segment(&auio, &aiov, uap->buf, uap->nbyte);
	return kern_preadv(td, uap->fd, &auio, uap->offset);
}

extern "C" int pwrite(struct thread *td, void *v)
{
	auto uap = static_cast<struct pread_args *>(v);
	struct uio auio;
	struct iovec aiov;

	if (uap->nbyte > INT32_MAX)
		return EINVAL;
	one_segment(&auio, &aiov, uap->buf, uap->nbyte);
	return kern_pwritev(td, uap->fd, &auio, uap->offset);
}

struct readv_args { int fd; struct iovec *iovp; u_int iovcnt; };
// There is no pad here, so offset starts at byte 12 and the size is 20. Packing stops a compiler
// that aligns off_t to 8 from inserting a gap and reading the offset from the wrong place.
struct preadv_args { int fd; struct iovec *iovp; u_int iovcnt; off_t offset; } __attribute__((packed, aligned(4)));
static_assert(sizeof(struct preadv_args) == 20);

// Runs f on a uio built from the user's vector. When copyinuio fails it has already released its
// block, so the early return has nothing to free.
template <typename F> static int with_uio(struct iovec *iovp, u_int iovcnt, F f)
{
	struct uio *auio;
	int error;

	error = copyinuio(iovp, iovcnt, &auio);
	if (error)
		return error;
	error = f(auio);
	// The segments sit in the same block right after the descriptor, so this one free releases
	// both, whether or not f succeeded.
	free(auio, M_IOV);
	return error;
}

extern "C" int readv(struct thread *td, void *v)
{
	auto uap = static_cast<struct readv_args *>(v);
	return with_uio(uap->iovp, uap->iovcnt,
			[&](struct uio *u) { return kern_readv(td, uap->fd, u); });
}

extern "C" int writev(struct thread *td, void *v)
{
	auto uap = static_cast<struct readv_args *>(v);
	return with_uio(uap->iovp, uap->iovcnt,
			[&](struct uio *u) { return kern_writev(td, uap->fd, u); });
}

extern "C" int preadv(struct thread *td, void *v)
{
	auto uap = static_cast<struct preadv_args *>(v);
	return with_uio(uap->iovp, uap->iovcnt, [&](struct uio *u) {
		return kern_preadv(td, uap->fd, u, uap->offset);
	});
}

extern "C" int pwritev(struct thread *td, void *v)
{
	auto uap = static_cast<struct preadv_args *>(v);
	return with_uio(uap->iovp, uap->iovcnt, [&](struct uio *u) {
		return kern_pwritev(td, uap->fd, u, uap->offset);
	});
}

struct ioctl_args { int fd; u_long com; void *data; };
extern "C" int ioctl(struct thread *td, void *v)
{
	auto uap = static_cast<struct ioctl_args *>(v);
	struct file *fp;
	struct filedesc *fdp;
	u_long com;
	int error = 0, tmp;
	u_int size;
	void *data, *memp = nullptr;

	if ((error = fget(td, uap->fd, &fp)) != 0)
		return error;
	if ((fp->f_flag & (FREAD | FWRITE)) == 0) {
		fdrop(fp, td);
		return EBADF;
	}
	fdp = td->td_proc->p_fd;
	// Close-on-exec belongs to the descriptor slot, not to the open file, so these two commands
	// are settled here under the table lock and never reach fo_ioctl.
	switch (com = uap->com) {
	case FIONCLEX:
	case FIOCLEX:
		FILEDESC_LOCK_FAST(fdp);
		if (com == FIONCLEX)
			fdp->fd_ofileflags[uap->fd] &= ~UF_EXCLOSE;
		else
			fdp->fd_ofileflags[uap->fd] |= UF_EXCLOSE;
		FILEDESC_UNLOCK_FAST(fdp);
		fdrop(fp, td);
		return 0;
	}

	size = IOCPARM_LEN(com);
	// The size is encoded in the command word, which the user chooses, so it is bounded before it
	// reaches malloc. A command must also carry a direction, and that direction must agree with
	// whether there is data.
	if (size > IOCPARM_MAX || (com & IOC_DIRMASK) == 0 ||
	    ((com & IOC_OUT) && size == 0) || ((com & IOC_VOID) && size > 0)) {
		fdrop(fp, td);
		return ENOTTY;
	}
	if (size > 0) {
		memp = malloc(size, M_IOCTLOPS, M_WAITOK);
		data = memp;
	} else {
		// With no data to copy, the handler gets the address of the argument word itself, so it
		// can read a plain value passed in place of a pointer.
		data = &uap->data;
	}
	if (com & IOC_IN) {
		error = copyin(uap->data, data, size);
		if (error) {
			if (memp != nullptr)
				free(memp, M_IOCTLOPS);
			fdrop(fp, td);
			return error;
		}
	} else if (com & IOC_OUT) {
		// The buffer comes from malloc uncleared; without this, a handler that fills only part of
		// it would let old kernel bytes reach user space in the copyout below.
		bzero(data, size);
	}

	if (com == FIONBIO || com == FIOASYNC) {
		u_int bit = com == FIONBIO ? FNONBLOCK : FASYNC;

		FILE_LOCK(fp);
		if ((tmp = *(int *)data))
			fp->f_flag |= bit;
		else
			fp->f_flag &= ~bit;
		FILE_UNLOCK(fp);
		// The handler sees the local copy of the flag value, while memp still holds the allocation
		// for the free at the end.
		data = &tmp;
	}
	error = fo_ioctl(fp, com, data, td->td_ucred, td);
	// A command no layer handled.
	if (error == ENOIOCTL)
		error = ENOTTY;
	// Results go back only on success; after an error the user's buffer is left untouched by this
	// step.
	if (error == 0 && (com & IOC_OUT))
		error = copyout(data, uap->data, size);
	if (memp != nullptr)
		free(memp, M_IOCTLOPS);
	fdrop(fp, td);
	return error;
}
