// FIFOs on the running kernel, over a FIFO vnode of the test file system
// whose vector falls back to fifo_specops: blocking opens waiting for the
// other side in another kernel thread, data, end of file and broken pipe
// between threads, and the non-blocking opens, poll, ioctl and filters.

#include "fs/fifofs/fifo.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/eventvar.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/filio.h"
#include "sys/kthread.h"
#include "sys/ktest.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/sleepqueue.h"
#include "sys/socketvar.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "testfs.h"

namespace {

struct vop_vector ktfifo_ops = {
	.vop_default = &fifo_specops,
	.vop_getattr = testfs::getattr,
	.vop_inactive = testfs::inactive,
	.vop_reclaim = testfs::reclaim,
};

// A FIFO vnode, unlocked and referenced.
struct Fifo {
	struct mount mp;
	testfs::node *n;
	struct vnode *vp;
	Fifo()
	{
		testfs::mount(&mp);
		n = testfs::mknode(2, VFIFO);
		testfs::vget(&mp, n, &vp);
		vp->v_op = &ktfifo_ops;
		VOP_UNLOCK(vp, 0, curthread);
	}
	~Fifo()
	{
		n->nlink = 0;  // reclaimed and freed at the release
		vrele(vp);
		testfs::unmount(&mp);
	}
};

// Opens the FIFO into a new descriptor of the calling thread, as open(2)
// does.
int open_fd(struct vnode *vp, int flags, int *fdp)
{
	struct thread *td = curthread;
	struct file *fp;
	int fd;
	int error = falloc(td, &fp, &fd);
	if (error != 0)
		return error;
	vref(vp);
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	error = VOP_OPEN(vp, flags, td->td_ucred, td, fd);
	VOP_UNLOCK(vp, 0, td);
	if (error != 0) {
		vrele(vp);
		fdclose(td->td_proc->p_fd, fp, fd, td);
		fdrop(fp, td);
		return error;
	}
	fp->f_flag = (u_int)flags;
	fp->f_vnode = vp;
	fp->f_type = DTYPE_FIFO;
	fdrop(fp, td);
	*fdp = fd;
	return 0;
}

int close_fd(int fd)
{
	struct {
		int fd;
	} a = {fd};
	return sysent[6].sy_call(curthread, &a);
}

struct file *file_of(int fd)
{
	return curthread->td_proc->p_fd->fd_ofiles[fd];
}

// One transfer on a descriptor; *moved gets the bytes moved.
int xfer(int fd, enum uio_rw rw, char *buf, int len, int *moved = nullptr)
{
	struct iovec iov = {buf, (size_t)len};
	struct uio uio = {&iov, 1, 0, len, UIO_SYSSPACE, rw, curthread};
	struct file *fp = file_of(fd);
	int error = rw == UIO_READ ? fo_read(fp, &uio, curthread->td_ucred, 0, curthread)
				   : fo_write(fp, &uio, curthread->td_ucred, 0, curthread);
	if (moved != nullptr)
		*moved = len - (int)uio.uio_resid;
	return error;
}

int poll_fd(int fd, int events)
{
	struct file *fp = file_of(fd);
	return fp->f_ops->fo_poll(fp, events, curthread->td_ucred, curthread);
}

// The bytes-ready answer, or -1 for an error.
int ready(int fd)
{
	int n = -1;
	if (fo_ioctl(file_of(fd), FIONREAD, &n, curthread->td_ucred, curthread) != 0)
		return -1;
	return n;
}

char wbuf[20000], rbuf[20000];

struct Peer {
	struct vnode *vp;
	int flags;
	int open_error, io_error, last;
	int got;
	volatile int opened, go, done;
	struct thread *td;
};

// Waits (at most five seconds) until cond holds.
int wait_chan;
template <typename F> bool wait_for(F cond)
{
	for (int i = 0; i < 5 * hz && !cond(); i++)
		tsleep(&wait_chan, 0, "ktfifo", 1);
	return cond();
}

int kqfilter(int fd, struct knote *kn)
{
	struct file *fp = file_of(fd);
	return fp->f_ops->fo_kqfilter(fp, kn);
}

bool start(void (*body)(void *), Peer *p, const char *name)
{
	struct proc *kp = nullptr;
	if (kthread_create(body, p, &kp, RFSTOPPED, 0, name) != 0)
		return false;
	p->td = TAILQ_FIRST(&kp->p_threads);
	mtx_lock_spin(&sched_lock);
	setrunqueue(p->td, 0);
	mtx_unlock_spin(&sched_lock);
	return true;
}

bool asleep_on(struct thread *td, const char *wmesg)
{
	return td->td_wchan != nullptr && td->td_wmesg != nullptr && strcmp(td->td_wmesg, wmesg) == 0;
}

// Opens for reading (waiting for a writer), reads everything up to end of
// file and closes.
void reader_body(void *arg)
{
	auto *p = static_cast<Peer *>(arg);
	int fd;
	p->open_error = open_fd(p->vp, p->flags, &fd);
	p->opened = 1;
	if (p->open_error == 0) {
		for (;;) {
			int n = 0;
			int want = (int)sizeof(rbuf) - p->got < 1000 ? (int)sizeof(rbuf) - p->got : 1000;
			p->io_error = xfer(fd, UIO_READ, rbuf + p->got, want > 0 ? want : 1, &n);
			p->last = n;
			if (p->io_error != 0 || n == 0)
				break;
			p->got += n;
		}
		close_fd(fd);
	}
	p->done = 1;
	kthread_exit(0);
}

// Opens for writing (waiting for a reader), writes 100 bytes, and when
// told to, once more.
void writer_body(void *arg)
{
	auto *p = static_cast<Peer *>(arg);
	int fd;
	p->open_error = open_fd(p->vp, p->flags, &fd);
	p->opened = 1;
	if (p->open_error == 0) {
		p->io_error = xfer(fd, UIO_WRITE, wbuf, 100, &p->got);
		while (!p->go)
			tsleep(&wait_chan, 0, "ktfifog", 1);
		p->last = xfer(fd, UIO_WRITE, wbuf, 10);
		close_fd(fd);
	}
	p->done = 1;
	kthread_exit(0);
}

} // namespace

// A blocking reader waits for the first writer; 20000 bytes written in
// one call (more than the buffer holds, so the writer waits for the
// reader too) arrive whole, then end of file when the writer closes; once
// both have closed the FIFO record is gone.
KTEST(fifo_data_and_end_of_file_between_threads)
{
	Fifo f;
	for (int i = 0; i < (int)sizeof(wbuf); i++)
		wbuf[i] = (char)(i * 13 + 7);
	memset(rbuf, 0, sizeof(rbuf));
	static Peer r;
	r = {};
	r.vp = f.vp;
	r.flags = FREAD;
	mtx_unlock(&Giant);
	KT_REQUIRE(start(reader_body, &r, "ktfifor"));
	KT_CHECK(wait_for([&] { return asleep_on(r.td, "fifoor"); }));
	KT_CHECK(!r.opened);
	KT_REQUIRE(f.vp->v_fifoinfo != nullptr);
	KT_CHECK_EQ(f.vp->v_fifoinfo->readers, 1);
	KT_CHECK_EQ(f.vp->v_fifoinfo->writers, 0);
	int w;
	KT_REQUIRE(open_fd(f.vp, FWRITE, &w) == 0);  // a reader waits: no sleep
	KT_CHECK(wait_for([&] { return r.opened != 0; }));
	int n = 0;
	KT_CHECK_EQ(xfer(w, UIO_WRITE, wbuf, sizeof(wbuf), &n), 0);
	KT_CHECK_EQ(n, (int)sizeof(wbuf));
	KT_CHECK_EQ(close_fd(w), 0);
	KT_CHECK(wait_for([&] { return r.done != 0; }));
	mtx_lock(&Giant);
	KT_CHECK_EQ(r.open_error, 0);
	KT_CHECK_EQ(r.io_error, 0);
	KT_CHECK_EQ(r.got, (int)sizeof(wbuf));
	KT_CHECK_EQ(r.last, 0);
	KT_CHECK(memcmp(rbuf, wbuf, sizeof(wbuf)) == 0);
	KT_CHECK(f.vp->v_fifoinfo == nullptr);
}

// A blocking writer waits for the first reader; after the reader closed,
// the writer's next write is a broken pipe.
KTEST(fifo_broken_pipe_between_threads)
{
	Fifo f;
	static Peer wr;
	wr = {};
	wr.vp = f.vp;
	wr.flags = FWRITE;
	mtx_unlock(&Giant);
	KT_REQUIRE(start(writer_body, &wr, "ktfifow"));
	KT_CHECK(wait_for([&] { return asleep_on(wr.td, "fifoow"); }));
	KT_CHECK(!wr.opened);
	int r;
	KT_REQUIRE(open_fd(f.vp, FREAD, &r) == 0);  // a writer waits: no sleep
	KT_CHECK(wait_for([&] { return wr.got == 100; }));
	int n = 0;
	KT_CHECK_EQ(xfer(r, UIO_READ, rbuf, sizeof(rbuf), &n), 0);
	KT_CHECK_EQ(n, 100);
	KT_CHECK(memcmp(rbuf, wbuf, 100) == 0);
	KT_CHECK_EQ(close_fd(r), 0);
	wr.go = 1;
	KT_CHECK(wait_for([&] { return wr.done != 0; }));
	mtx_lock(&Giant);
	KT_CHECK_EQ(wr.open_error, 0);
	KT_CHECK_EQ(wr.io_error, 0);
	KT_CHECK_EQ(wr.last, EPIPE);
	KT_CHECK(f.vp->v_fifoinfo == nullptr);
}

// Non-blocking opens and the descriptor operations.
KTEST(fifo_nonblocking_poll_ioctl_and_filters)
{
	Fifo f;
	int r, w, rw;
	// No reader: a non-blocking writer is refused and leaves nothing.
	KT_CHECK_EQ(open_fd(f.vp, FWRITE | FNONBLOCK, &w), ENXIO);
	KT_CHECK(f.vp->v_fifoinfo == nullptr);

	// A non-blocking reader without writers: end of file, not readable.
	KT_REQUIRE(open_fd(f.vp, FREAD | FNONBLOCK, &r) == 0);
	int n = -1;
	KT_CHECK_EQ(xfer(r, UIO_READ, rbuf, 10, &n), 0);
	KT_CHECK_EQ(n, 0);
	KT_CHECK_EQ(poll_fd(r, POLLIN | POLLRDNORM), 0);

	KT_REQUIRE(open_fd(f.vp, FWRITE | FNONBLOCK, &w) == 0);
	KT_CHECK_EQ(VOP_PRINT(f.vp), 0);  // the counts, then a new line
	KT_CHECK_EQ(xfer(r, UIO_READ, rbuf, 10, &n), EWOULDBLOCK);  // a writer, no data
	KT_CHECK_EQ(poll_fd(w, POLLOUT), POLLOUT);
	KT_CHECK_EQ(poll_fd(w, POLLIN), 0);  // write-only
	KT_CHECK_EQ(xfer(w, UIO_WRITE, wbuf, 10, &n), 0);
	KT_CHECK_EQ(poll_fd(r, POLLIN | POLLRDNORM), POLLIN | POLLRDNORM);
	KT_CHECK_EQ(ready(r), 10);
	KT_CHECK_EQ(ready(w), 0);  // no read access
	int on = 1;
	KT_CHECK_EQ(fo_ioctl(file_of(w), FIONBIO, &on, curthread->td_ucred, curthread), 0);
	KT_CHECK_EQ(fo_ioctl(file_of(w), 0x20006601, &on, curthread->td_ucred, curthread), ENOTTY);

	// The write filter fires while at least 512 bytes are free; a read
	// filter on a write-only descriptor never fires.
	static struct kqueue kq;
	if (!mtx_initialized(&kq.kq_lock))
		mtx_init(&kq.kq_lock, "kqueue", nullptr, MTX_DEF);
	struct knote kn{};
	kn.kn_kq = &kq;
	kn.kn_filter = EVFILT_WRITE;
	KT_REQUIRE(kqfilter(w, &kn) == 0);
	KT_CHECK(kn.kn_fop == &fifowrite_filtops);
	struct sockbuf *sb = &f.vp->v_fifoinfo->write_socket->so_snd;
	KT_CHECK(sb->sb_flags & SB_KNOTE);
	kn.kn_fop->f_detach(&kn);
	KT_CHECK(!(sb->sb_flags & SB_KNOTE));
	KT_CHECK_EQ(kn.kn_fop->f_event(&kn, 0), 1);
	int free_now = (int)kn.kn_data;
	KT_CHECK_EQ(free_now, 8192 - 10);
	KT_CHECK_EQ(xfer(w, UIO_WRITE, wbuf, free_now - 300, &n), 0);
	KT_CHECK_EQ(kn.kn_fop->f_event(&kn, 0), 0);
	KT_CHECK_EQ(kn.kn_data, 300);
	KT_CHECK_EQ(poll_fd(w, POLLOUT), 0);
	KT_CHECK_EQ(xfer(r, UIO_READ, rbuf, sizeof(rbuf), &n), 0);
	KT_CHECK_EQ(n, free_now - 300 + 10);
	KT_CHECK_EQ(kn.kn_fop->f_event(&kn, 0), 1);  // the reader gave the space back
	KT_CHECK_EQ(kn.kn_data, 8192);
	struct knote kr{};
	kr.kn_kq = &kq;
	kr.kn_filter = EVFILT_READ;
	KT_CHECK_EQ(kqfilter(w, &kr), 0);
	KT_CHECK(kr.kn_fop == &fifo_notsup_filtops);
	KT_CHECK_EQ(kr.kn_fop->f_event(&kr, 0), 0);
	kr.kn_filter = EVFILT_TIMER;
	KT_CHECK_EQ(kqfilter(r, &kr), EINVAL);

	// The last reader gone: broken pipe; the last writer gone: end of file.
	KT_CHECK_EQ(close_fd(r), 0);
	KT_CHECK_EQ(xfer(w, UIO_WRITE, wbuf, 10, &n), EPIPE);
	KT_CHECK_EQ(close_fd(w), 0);
	KT_CHECK(f.vp->v_fifoinfo == nullptr);

	// Opened for both, never sleeps; unread data goes with the last close.
	KT_REQUIRE(open_fd(f.vp, FREAD | FWRITE, &rw) == 0);
	KT_CHECK_EQ(xfer(rw, UIO_WRITE, wbuf, 5, &n), 0);
	KT_CHECK_EQ(ready(rw), 5);
	KT_CHECK_EQ(close_fd(rw), 0);
	KT_REQUIRE(open_fd(f.vp, FREAD | FWRITE, &rw) == 0);
	KT_CHECK_EQ(ready(rw), 0);
	KT_CHECK_EQ(close_fd(rw), 0);

	// Opens without a descriptor and the vnode operations file systems
	// leave to this vector.
	vn_lock(f.vp, LK_EXCLUSIVE | LK_RETRY, curthread);
	KT_CHECK_EQ(VOP_OPEN(f.vp, FREAD, curthread->td_ucred, curthread, -1), EINVAL);
	register_t v = 0;
	struct {
		int name, error;
		register_t val;
	} conf[] = {{1, 0, 32767}, {6, 0, 512}, {7, 0, 1}, {2, EINVAL, 0}};
	for (auto &c : conf) {
		v = 0;
		KT_CHECK_EQ(VOP_PATHCONF(f.vp, c.name, &v), c.error);
		KT_CHECK_EQ(v, c.val);
	}
	KT_CHECK_EQ(VOP_ADVLOCK(f.vp, nullptr, F_SETLK, nullptr, F_FLOCK), EOPNOTSUPP);
	KT_CHECK_EQ(VOP_ADVLOCK(f.vp, nullptr, F_SETLK, nullptr, 0), EINVAL);
	KT_CHECK_EQ(VOP_IOCTL(f.vp, FIONREAD, &n, FREAD, curthread->td_ucred, curthread), ENOTTY);
	KT_CHECK_EQ(VOP_ACCESS(f.vp, VREAD, curthread->td_ucred, curthread), EBADF);
	VOP_UNLOCK(f.vp, 0, curthread);
}

namespace {

void opener_body(void *arg)
{
	auto *p = static_cast<Peer *>(arg);
	int fd;
	p->open_error = open_fd(p->vp, p->flags, &fd);
	if (p->open_error == 0)
		close_fd(fd);
	p->done = 1;
	kthread_exit(0);
}

} // namespace

// A blocking open interrupted as a signal would interrupt it fails with
// the sleep's error and leaves the counts as they were: a reader that
// waited beside a non-blocking one leaves that one, a lone writer leaves
// nothing.
KTEST(fifo_interrupted_blocking_open)
{
	Fifo f;
	struct {
		int flags;
		const char *wmesg;
	} cases[] = {{FREAD, "fifoor"}, {FWRITE, "fifoow"}};
	for (auto &c : cases) {
		int other = -1;
		if (c.flags == FREAD)
			KT_REQUIRE(open_fd(f.vp, FREAD | FNONBLOCK, &other) == 0);
		static Peer p;
		p = {};
		p.vp = f.vp;
		p.flags = c.flags;
		mtx_unlock(&Giant);
		KT_REQUIRE(start(opener_body, &p, "ktfifoi"));
		KT_CHECK(wait_for([&] { return asleep_on(p.td, c.wmesg); }));
		mtx_lock_spin(&sched_lock);
		if (asleep_on(p.td, c.wmesg))
			sleepq_abort(p.td, EINTR);
		mtx_unlock_spin(&sched_lock);
		KT_CHECK(wait_for([&] { return p.done != 0; }));
		mtx_lock(&Giant);
		KT_CHECK_EQ(p.open_error, EINTR);
		if (other >= 0) {
			KT_REQUIRE(f.vp->v_fifoinfo != nullptr);
			KT_CHECK_EQ(f.vp->v_fifoinfo->readers, 1);
			KT_CHECK_EQ(f.vp->v_fifoinfo->writers, 0);
			KT_CHECK_EQ(close_fd(other), 0);
		}
		KT_CHECK(f.vp->v_fifoinfo == nullptr);  // nobody left: the record went
	}
}
