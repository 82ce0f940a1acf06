// Pipes on the machine, in process 0's descriptor table, with buffers
// from the real pipe submap: transfers, end of file, EPIPE, EAGAIN, the
// unsplit small writes, growth under the budget, readiness and status.

#include "sys/errno.h"
#include "sys/event.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/filio.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/ktest.h"
#include "sys/pcpu.h"
#include "sys/pipe.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/sleepqueue.h"
#include "sys/stat.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "vm/vm.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"
#include "vm/vm_page.h"
#include "i386/include/cpufunc.h"
#include "i386/include/pmap.h"

namespace {

char wbuf[40000], rbuf[40000];

struct Pair {
	int fd[2];
	struct file *fp[2];
};

bool make_pair(Pair &p)
{
	struct thread *td = curthread;
	if (sysent[42].sy_call(td, nullptr) != 0)
		return false;
	p.fd[0] = td->td_retval[0];
	p.fd[1] = td->td_retval[1];
	p.fp[0] = td->td_proc->p_fd->fd_ofiles[p.fd[0]];
	p.fp[1] = td->td_proc->p_fd->fd_ofiles[p.fd[1]];
	return true;
}

int close_fd(int fd)
{
	struct { int fd; } a = {fd};
	return sysent[6].sy_call(curthread, &a);
}

// One kernel-space transfer; *moved gets the bytes moved.
int xfer(struct file *fp, enum uio_rw rw, char *buf, int len, int *moved)
{
	struct iovec iov = {buf, (size_t)len};
	struct uio uio;
	uio.uio_iov = &iov;
	uio.uio_iovcnt = 1;
	uio.uio_offset = 0;
	uio.uio_resid = len;
	uio.uio_segflg = UIO_SYSSPACE;
	uio.uio_rw = rw;
	uio.uio_td = curthread;
	int error = rw == UIO_READ ? fo_read(fp, &uio, curthread->td_ucred, 0, curthread)
				   : fo_write(fp, &uio, curthread->td_ucred, 0, curthread);
	*moved = len - uio.uio_resid;
	return error;
}

void pattern(int len)
{
	for (int i = 0; i < len; i++)
		wbuf[i] = (char)(i * 7 + 3);
}

bool same(int len)
{
	for (int i = 0; i < len; i++)
		if (rbuf[i] != (char)(i * 7 + 3))
			return false;
	return true;
}

struct Kio {
	struct kevent *in, *out;
	int nout;
};
int k_out(void *arg, struct kevent *k, int n)
{
	auto io = static_cast<Kio *>(arg);
	for (int i = 0; i < n; i++)
		io->out[io->nout++] = k[i];
	return 0;
}
int k_in(void *arg, struct kevent *k, int n)
{
	auto io = static_cast<Kio *>(arg);
	for (int i = 0; i < n; i++)
		k[i] = *io->in++;
	return 0;
}

// One change, then a polling scan into out; returns the errno.
int kev1(int kq, struct kevent change, struct kevent *out, int *nout)
{
	Kio io = {&change, out, 0};
	struct kevent_copyops ops = {&io, k_out, k_in};
	struct timespec zero = {0, 0};
	int error = kern_kevent(curthread, kq, 1, 0, &ops, nullptr);
	if (error)
		return error;
	io.in = nullptr;
	error = kern_kevent(curthread, kq, 0, 4, &ops, &zero);
	*nout = io.nout;
	return error;
}

} // namespace

KTEST(pipe_transfer_eof_epipe)
{
	Pair p;
	KT_CHECK(make_pair(p));
	int pipes0 = amountpipes, n;
	KT_CHECK(pipes0 >= 2);
	auto e0 = static_cast<struct pipe *>(p.fp[0]->f_data);
	auto e1 = static_cast<struct pipe *>(p.fp[1]->f_data);
	KT_CHECK_EQ(e0->pipe_buffer.size, (u_int)PIPE_SIZE);
	KT_CHECK_EQ(e1->pipe_buffer.size, 0u);

	// Writing on the second endpoint fills the first's buffer.
	pattern(3000);
	KT_CHECK_EQ(xfer(p.fp[1], UIO_WRITE, wbuf, 3000, &n), 0);
	KT_CHECK_EQ(n, 3000);
	int avail = -1;
	KT_CHECK_EQ(fo_ioctl(p.fp[0], FIONREAD, &avail, curthread->td_ucred, curthread), 0);
	KT_CHECK_EQ(avail, 3000);
	struct stat st;
	KT_CHECK_EQ(fo_stat(p.fp[0], &st, curthread->td_ucred, curthread), 0);
	KT_CHECK_EQ(st.st_mode, 0x1000);
	KT_CHECK_EQ(st.st_blksize, 4096u);
	KT_CHECK_EQ(st.st_size, 3000);
	KT_CHECK_EQ(st.st_blocks, 1);
	// A read returns what is there without waiting to fill the request.
	KT_CHECK_EQ(xfer(p.fp[0], UIO_READ, rbuf, 10000, &n), 0);
	KT_CHECK_EQ(n, 3000);
	KT_CHECK(same(3000));

	// The other direction gets its buffer on first use.
	KT_CHECK_EQ(xfer(p.fp[0], UIO_WRITE, wbuf, 10, &n), 0);
	KT_CHECK_EQ(e1->pipe_buffer.size, (u_int)SMALL_PIPE_SIZE);

	// Nothing to read and non-blocking: EAGAIN.
	p.fp[0]->f_flag |= FNONBLOCK;
	KT_CHECK_EQ(xfer(p.fp[0], UIO_READ, rbuf, 10, &n), EAGAIN);
	p.fp[0]->f_flag &= ~FNONBLOCK;

	// The writer's close: end of file, readable with hang-up, and a write
	// filter refused.
	KT_CHECK_EQ(close_fd(p.fd[1]), 0);
	KT_CHECK_EQ(xfer(p.fp[0], UIO_READ, rbuf, 10, &n), 0);
	KT_CHECK_EQ(n, 0);
	int ev = p.fp[0]->f_ops->fo_poll(p.fp[0], POLLIN | POLLOUT, curthread->td_ucred,
					 curthread);
	KT_CHECK_EQ(ev, POLLIN | POLLOUT | POLLHUP);
	KT_CHECK_EQ(xfer(p.fp[0], UIO_WRITE, wbuf, 10, &n), EPIPE);
	KT_CHECK_EQ(close_fd(p.fd[0]), 0);
	KT_CHECK_EQ(amountpipes, pipes0 - 2);
}

// Writes of at most 512 bytes are never split; larger ones take what
// fits. With resizing allowed a write grows the buffer to fit.
KTEST(pipe_atomic_and_growth)
{
	Pair p;
	KT_CHECK(make_pair(p));
	int n, saved = piperesizeallowed;
	auto e0 = static_cast<struct pipe *>(p.fp[0]->f_data);
	piperesizeallowed = 0;
	pattern(40000);
	p.fp[1]->f_flag |= FNONBLOCK;
	KT_CHECK_EQ(xfer(p.fp[1], UIO_WRITE, wbuf, 16000, &n), 0);
	KT_CHECK_EQ(xfer(p.fp[1], UIO_WRITE, wbuf, 500, &n), EAGAIN);
	KT_CHECK_EQ(n, 0);
	KT_CHECK_EQ(xfer(p.fp[1], UIO_WRITE, wbuf + 16000, 1000, &n), EAGAIN);
	KT_CHECK_EQ(n, 384);
	KT_CHECK_EQ(e0->pipe_buffer.size, (u_int)PIPE_SIZE);
	KT_CHECK_EQ(xfer(p.fp[0], UIO_READ, rbuf, 40000, &n), 0);
	KT_CHECK_EQ(n, 16384);
	KT_CHECK(same(16384));

	piperesizeallowed = 1;
	KT_CHECK_EQ(xfer(p.fp[1], UIO_WRITE, wbuf, 20000, &n), 0);
	KT_CHECK_EQ(n, 20000);
	KT_CHECK_EQ(e0->pipe_buffer.size, 32768u);
	KT_CHECK_EQ(xfer(p.fp[0], UIO_READ, rbuf, 40000, &n), 0);
	KT_CHECK_EQ(n, 20000);
	KT_CHECK(same(20000));
	p.fp[1]->f_flag &= ~FNONBLOCK;
	piperesizeallowed = saved;
	KT_CHECK_EQ(close_fd(p.fd[0]), 0);
	KT_CHECK_EQ(close_fd(p.fd[1]), 0);
}

// A pipe submap cut into single free pages: the first buffer, asked at
// the default size, is retried once at a page and counted as a retry, not
// a failure; a write that wants a bigger buffer then fails to resize,
// counts it, and goes on in the page it has.
namespace {
vm_offset_t frag[16384];
}
KTEST(pipe_fragmented_map_retries_small)
{
	int nfrag = 0;
	for (; nfrag < (int)(sizeof frag / sizeof frag[0]); nfrag++) {
		vm_offset_t a = vm_map_min(pipe_map);
		if (vm_map_find(pipe_map, nullptr, 0, &a, PAGE_SIZE, 1, VM_PROT_ALL, VM_PROT_ALL,
				0) != KERN_SUCCESS)
			break;
		frag[nfrag] = a;
	}
	KT_CHECK(nfrag < (int)(sizeof frag / sizeof frag[0]));
	for (int i = 0; i < nfrag; i += 2)
		vm_map_remove(pipe_map, frag[i], frag[i] + PAGE_SIZE);
	KT_CHECK(amountpipekva <= maxpipekva / 2);

	int retries = pipefragretry, allocfails = pipeallocfail, resizefails = piperesizefail;
	int saved = piperesizeallowed;
	piperesizeallowed = 1;
	Pair p;
	bool made = make_pair(p);
	KT_CHECK(made);
	if (made) {
		auto e0 = static_cast<struct pipe *>(p.fp[0]->f_data);
		KT_CHECK_EQ(e0->pipe_buffer.size, (u_int)SMALL_PIPE_SIZE);
		KT_CHECK_EQ(pipefragretry, retries + 1);
		KT_CHECK_EQ(pipeallocfail, allocfails);

		int n;
		pattern(8000);
		p.fp[1]->f_flag |= FNONBLOCK;
		KT_CHECK_EQ(xfer(p.fp[1], UIO_WRITE, wbuf, 8000, &n), EAGAIN);
		KT_CHECK_EQ(n, SMALL_PIPE_SIZE);
		KT_CHECK_EQ(piperesizefail, resizefails + 1);
		KT_CHECK_EQ(e0->pipe_buffer.size, (u_int)SMALL_PIPE_SIZE);
		KT_CHECK_EQ(xfer(p.fp[0], UIO_READ, rbuf, 8000, &n), 0);
		KT_CHECK_EQ(n, SMALL_PIPE_SIZE);
		KT_CHECK(same(SMALL_PIPE_SIZE));
		KT_CHECK_EQ(close_fd(p.fd[0]), 0);
		KT_CHECK_EQ(close_fd(p.fd[1]), 0);
	}
	piperesizeallowed = saved;
	for (int i = 1; i < nfrag; i += 2)
		vm_map_remove(pipe_map, frag[i], frag[i] + PAGE_SIZE);
}

// The kqueue filters: read data is the byte count, write data the free
// space; the peer's close reports end of file to a write filter, and a
// new write filter on an endpoint whose peer is gone is refused.
KTEST(pipe_kqueue_filters)
{
	Pair p;
	KT_CHECK(make_pair(p));
	struct thread *td = curthread;
	KT_CHECK_EQ(sysent[362].sy_call(td, nullptr), 0);
	int kq = td->td_retval[0], n, nout;
	struct kevent out[4];
	pattern(100);
	KT_CHECK_EQ(xfer(p.fp[1], UIO_WRITE, wbuf, 100, &n), 0);
	KT_CHECK_EQ(kev1(kq, {(uint32_t)p.fd[0], EVFILT_READ, EV_ADD, 0, 0, 5}, out, &nout), 0);
	KT_CHECK_EQ(nout, 1);
	KT_CHECK_EQ(out[0].data, 100);
	KT_CHECK_EQ(out[0].udata, 5u);
	KT_CHECK_EQ(kev1(kq, {(uint32_t)p.fd[0], EVFILT_READ, EV_DELETE, 0, 0, 0}, out, &nout), 0);
	KT_CHECK_EQ(kev1(kq, {(uint32_t)p.fd[1], EVFILT_WRITE, EV_ADD, 0, 0, 0}, out, &nout), 0);
	KT_CHECK_EQ(nout, 1);
	KT_CHECK_EQ(out[0].data, PIPE_SIZE - 100);
	KT_CHECK_EQ(close_fd(p.fd[0]), 0);
	// The registration made while the reader was there reports end of
	// file once and is gone; a new one is refused.
	KT_CHECK_EQ(kev1(kq, {(uint32_t)p.fd[1], EVFILT_WRITE, EV_ENABLE, 0, 0, 0}, out, &nout),
		    0);
	KT_CHECK_EQ(nout, 1);
	KT_CHECK(out[0].flags & EV_EOF);
	KT_CHECK_EQ(out[0].data, 0);
	KT_CHECK_EQ(kev1(kq, {(uint32_t)p.fd[1], EVFILT_WRITE, EV_ADD, 0, 0, 0}, out, &nout),
		    EPIPE);
	KT_CHECK_EQ(close_fd(p.fd[1]), 0);
	KT_CHECK_EQ(close_fd(kq), 0);
}

// ---- the direct path ----------------------------------------------------------
//
// The writer's bytes sit in user pages mapped at DW_VA in the shared page
// directory; a kernel process reads them with the direct branch of the
// read while the writer waits for it.

#define DW_VA 0x31000000u
#define DW_PAGES 6

static pt_entry_t dw_ptable[NPTEPG] __aligned(PAGE_SIZE);

static bool dw_map(void)
{
	static bool mapped;
	if (mapped)
		return true;
	for (int i = 0; i < DW_PAGES; i++) {
		vm_page_t m = vm_page_alloc(nullptr, (vm_pindex_t)i,
					    VM_ALLOC_NORMAL | VM_ALLOC_NO_OBJECT | VM_ALLOC_WIRED);
		if (m == nullptr)
			return false;
		dw_ptable[((DW_VA >> PAGE_SHIFT) + i) & (NPTEPG - 1)] =
		    (pt_entry_t)VM_PAGE_TO_PHYS(m) | PG_V | PG_RW | PG_U;
	}
	PTD_base[DW_VA >> PDRSHIFT] = ((vm_offset_t)dw_ptable - KERNBASE) | PG_V | PG_RW | PG_U;
	invltlb();
	mapped = true;
	return true;
}

namespace {
struct Reader {
	struct file *fp;
	int want, got;
	int error;
	u_int buffered; // the buffer's count each time the reader found data
	volatile int done;
	bool close_after; // close the read end as soon as all is read
};

void reader_body(void *arg)
{
	auto r = static_cast<Reader *>(arg);
	auto e = static_cast<struct pipe *>(r->fp->f_data);
	while (r->got < r->want) {
		int n;
		r->buffered += e->pipe_buffer.cnt;
		r->error = xfer(r->fp, UIO_READ, rbuf + r->got, r->want - r->got, &n);
		if (r->error || n == 0)
			break;
		r->got += n;
	}
	if (r->close_after)
		fo_close(r->fp, curthread);
	r->done = 1;
	wakeup((void *)&r->done);
	kthread_exit(0);
}

// A 20000-byte blocking write from user memory in one segment; returns
// the writer's error.
int direct_write(Pair &p, Reader &r)
{
	struct proc *kp = nullptr;
	if (kthread_create(reader_body, &r, &kp, RFSTOPPED, 0, "ktpiperd") != 0)
		return -1;
	mtx_lock_spin(&sched_lock);
	setrunqueue(TAILQ_FIRST(&kp->p_threads), 0);
	mtx_unlock_spin(&sched_lock);
	char *u = (char *)(uintptr_t)(DW_VA + 100); // not page aligned
	for (int i = 0; i < 20000; i++)
		u[i] = (char)(i * 7 + 3);
	struct iovec iov = {u, 20000};
	struct uio uio;
	uio.uio_iov = &iov;
	uio.uio_iovcnt = 1;
	uio.uio_offset = 0;
	uio.uio_resid = 20000;
	uio.uio_segflg = UIO_USERSPACE;
	uio.uio_rw = UIO_WRITE;
	uio.uio_td = curthread;
	int error = fo_write(p.fp[1], &uio, curthread->td_ucred, 0, curthread);
	int deadline = ticks + 10 * hz;
	while (!r.done && ticks - deadline < 0)
		tsleep((void *)&r.done, 0, "ktpipew", hz / 10 + 1);
	return error;
}
} // namespace

// With resizing the buffer grows to 32768 and the whole write goes by the
// direct path: the buffer never holds a byte. Without resizing the first
// 16384 bytes go directly and the remaining 3616 through the buffer.
KTEST(pipe_direct_write_20000)
{
	if (!dw_map())
		KT_SKIP("no user pages");
	int saved = piperesizeallowed;
	for (int resize = 1; resize >= 0; resize--) {
		piperesizeallowed = resize;
		Pair p;
		KT_CHECK(make_pair(p));
		auto e0 = static_cast<struct pipe *>(p.fp[0]->f_data);
		Reader r = {p.fp[0], 20000, 0, 0, 0, 0, false};
		memset(rbuf, 0, 20000);
		KT_CHECK_EQ(direct_write(p, r), 0);
		KT_CHECK(r.done);
		KT_CHECK_EQ(r.error, 0);
		KT_CHECK_EQ(r.got, 20000);
		KT_CHECK(same(20000));
		KT_CHECK_EQ(e0->pipe_buffer.size, resize ? 32768u : (u_int)PIPE_SIZE);
		if (resize)
			KT_CHECK_EQ(r.buffered, 0u);
		KT_CHECK_EQ(e0->pipe_map.npages, 0);
		KT_CHECK(!(e0->pipe_state & PIPE_DIRECTW));
		KT_CHECK_EQ(close_fd(p.fd[0]), 0);
		KT_CHECK_EQ(close_fd(p.fd[1]), 0);
	}
	piperesizeallowed = saved;
}

// The reader takes the whole direct write and closes at once: the writer
// wakes to find end of file with nothing left to move, which is success.
KTEST(pipe_direct_write_taken_then_reader_closed)
{
	if (!dw_map())
		KT_SKIP("no user pages");
	Pair p;
	KT_CHECK(make_pair(p));
	Reader r = {p.fp[0], 20000, 0, 0, 0, 0, true};
	memset(rbuf, 0, 20000);
	KT_CHECK_EQ(direct_write(p, r), 0);
	KT_CHECK(r.done);
	KT_CHECK_EQ(r.got, 20000);
	KT_CHECK(same(20000));
	close_fd(p.fd[0]);
	KT_CHECK_EQ(close_fd(p.fd[1]), 0);
}

// ---- a direct writer interrupted while another transfer holds the lock ----

namespace {
struct Locker {
	struct thread *writer;
	struct pipe *w;                 // the endpoint the writer fills
	bool saw_drain_wait, saw_lock_wait, aborted, held_after;
	u_char drain_pri, lock_pri;     // the writer's sleep priorities
	volatile int writer_returned, done;
};

int lk_chan;

template <typename F> bool wait_until(F cond)
{
	for (int i = 0; i < 10 * hz && !cond(); i++)
		tsleep(&lk_chan, 0, "ktpipel", 1);
	return cond();
}

bool asleep_on(struct thread *td, const char *wmesg)
{
	return td->td_wchan != nullptr && td->td_wmesg != nullptr &&
	       strcmp(td->td_wmesg, wmesg) == 0;
}

// Waits for the direct writer to wait for buffered bytes to drain, takes
// the endpoint's I/O lock as a transfer would and wakes the writer, which
// then waits for that lock until a signal ends the wait. The lock must
// still be held when the writer next waits for it (or has returned).
void locker_body(void *arg)
{
	auto *l = static_cast<Locker *>(arg);
	struct pipe *w = l->w;
	l->saw_drain_wait = wait_until([&] { return asleep_on(l->writer, "pipdwc"); });
	l->drain_pri = l->writer->td_base_pri;
	PIPE_LOCK(w);
	w->pipe_state |= PIPE_LOCKFL;
	wakeup(w);
	PIPE_UNLOCK(w);
	l->saw_lock_wait = wait_until([&] { return asleep_on(l->writer, "pipelk"); });
	l->lock_pri = l->writer->td_base_pri;
	mtx_lock_spin(&sched_lock);
	if (asleep_on(l->writer, "pipelk")) {
		sleepq_abort(l->writer, EINTR);
		l->aborted = true;
	}
	mtx_unlock_spin(&sched_lock);
	wait_until([&] { return asleep_on(l->writer, "pipelk") || l->writer_returned; });
	PIPE_LOCK(w);
	l->held_after = (w->pipe_state & PIPE_LOCKFL) != 0;
	w->pipe_state &= ~PIPE_LOCKFL;
	if (w->pipe_state & PIPE_LWANT) {
		w->pipe_state &= ~PIPE_LWANT;
		wakeup(w);
	}
	PIPE_UNLOCK(w);
	l->done = 1;
	kthread_exit(0);
}
} // namespace

// An interrupted wait for the I/O lock in the direct path takes nothing,
// so it releases nothing: the other holder keeps its lock, the write
// fails with the sleep's error, the buffered bytes stay. Every wait of the
// writer sleeps at priority 76.
KTEST(pipe_direct_writer_interrupted_keeps_others_lock)
{
	if (!dw_map())
		KT_SKIP("no user pages");
	Pair p;
	KT_CHECK(make_pair(p));
	auto e0 = static_cast<struct pipe *>(p.fp[0]->f_data);
	int n;
	pattern(100);
	KT_CHECK_EQ(xfer(p.fp[1], UIO_WRITE, wbuf, 100, &n), 0);
	static Locker l;
	l = {};
	l.writer = curthread;
	l.w = e0;
	struct proc *kp = nullptr;
	KT_REQUIRE(kthread_create(locker_body, &l, &kp, RFSTOPPED, 0, "ktpipelk") == 0);
	mtx_lock_spin(&sched_lock);
	setrunqueue(TAILQ_FIRST(&kp->p_threads), 0);
	mtx_unlock_spin(&sched_lock);

	char *u = (char *)(uintptr_t)(DW_VA + 100);
	for (int i = 0; i < 20000; i++)
		u[i] = (char)i;
	struct iovec iov = {u, 20000};
	struct uio uio;
	uio.uio_iov = &iov;
	uio.uio_iovcnt = 1;
	uio.uio_offset = 0;
	uio.uio_resid = 20000;
	uio.uio_segflg = UIO_USERSPACE;
	uio.uio_rw = UIO_WRITE;
	uio.uio_td = curthread;
	int error = fo_write(p.fp[1], &uio, curthread->td_ucred, 0, curthread);
	l.writer_returned = 1;
	KT_CHECK(wait_until([&] { return l.done != 0; }));
	KT_CHECK(l.saw_drain_wait);
	KT_CHECK(l.saw_lock_wait);
	KT_CHECK(l.aborted);
	KT_CHECK(l.held_after);
	KT_CHECK_EQ(l.drain_pri, PRIBIO);
	KT_CHECK_EQ(l.lock_pri, PRIBIO);
	KT_CHECK_EQ(error, EINTR);
	KT_CHECK_EQ(uio.uio_resid, 20000);
	KT_CHECK_EQ(e0->pipe_buffer.cnt, 100u);
	KT_CHECK_EQ(e0->pipe_busy, 0);
	KT_CHECK_EQ(e0->pipe_map.npages, 0);
	KT_CHECK(!(e0->pipe_state & (PIPE_DIRECTW | PIPE_LOCKFL | PIPE_LWANT)));
	KT_CHECK_EQ(xfer(p.fp[0], UIO_READ, rbuf, 1000, &n), 0);
	KT_CHECK_EQ(n, 100);
	KT_CHECK(same(100));
	KT_CHECK_EQ(close_fd(p.fd[0]), 0);
	KT_CHECK_EQ(close_fd(p.fd[1]), 0);
}

// A kqueue watching another kqueue fires, through the "kqueue" task
// thread, once the watched one has pending events.
KTEST(kqueue_on_kqueue)
{
	Pair p;
	KT_CHECK(make_pair(p));
	struct thread *td = curthread;
	KT_CHECK_EQ(sysent[362].sy_call(td, nullptr), 0);
	int kq1 = td->td_retval[0];
	KT_CHECK_EQ(sysent[362].sy_call(td, nullptr), 0);
	int kq2 = td->td_retval[0], n, nout = 0;
	struct kevent out[4];
	KT_CHECK_EQ(kev1(kq1, {(uint32_t)p.fd[0], EVFILT_READ, EV_ADD, 0, 0, 0}, out, &nout), 0);
	KT_CHECK_EQ(nout, 0);
	KT_CHECK_EQ(kev1(kq2, {(uint32_t)kq1, EVFILT_READ, EV_ADD, 0, 0, 0}, out, &nout), 0);
	KT_CHECK_EQ(nout, 0);
	KT_CHECK_EQ(kev1(kq1, {(uint32_t)kq1, EVFILT_READ, EV_ADD, 0, 0, 0}, out, &nout), EINVAL);
	pattern(10);
	KT_CHECK_EQ(xfer(p.fp[1], UIO_WRITE, wbuf, 10, &n), 0);
	for (int i = 0; i < 50 && nout == 0; i++) {
		tsleep(&nout, 0, "ktkqkq", 1);
		Kio io = {nullptr, out, 0};
		struct kevent_copyops ops = {&io, k_out, k_in};
		struct timespec zero = {0, 0};
		KT_CHECK_EQ(kern_kevent(td, kq2, 0, 4, &ops, &zero), 0);
		nout = io.nout;
	}
	KT_CHECK_EQ(nout, 1);
	KT_CHECK_EQ(out[0].ident, (uint32_t)kq1);
	KT_CHECK_EQ(out[0].data, 1);
	KT_CHECK_EQ(close_fd(kq2), 0);
	KT_CHECK_EQ(close_fd(kq1), 0);
	KT_CHECK_EQ(close_fd(p.fd[0]), 0);
	KT_CHECK_EQ(close_fd(p.fd[1]), 0);
}
