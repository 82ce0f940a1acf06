// Anonymous pipes: the pipe call, the endpoints' file operations, buffers
// carved from the pipe submap under a global budget, and the direct path
// that lets a reader copy straight from a large writer's held pages.

#include "sys/pipe.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/filio.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/selinfo.h"
#include "sys/sigio.h"
#include "sys/signal.h"
#include "sys/signalvar.h"
#include "sys/stat.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "vm/uma.h"
#include "vm/vm.h"
#include "vm/vm_extern.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"
#include "vm/vm_page.h"
#include "i386/include/pmap.h"

#ifndef TIOCSPGRP
#define TIOCSPGRP 0x80047476
#define TIOCGPGRP 0x40047477
#endif

extern "C" {
// Counts pipe ends, not pairs: the zone constructor adds 2 for a pair and the destructor takes 2
// away, so one pipe call moves it from 0 to 2.
int amountpipes;
// Bytes of pipe_map taken by buffers, raised in pipespace_new and lowered in pipe_free_kmem.
// Sizing compares it with maxpipekva: above one half, new buffers start small and stop growing;
// above three quarters, roomy buffers that hold little are shrunk. User pages held for a direct
// write are not counted.
int amountpipekva;
int pipefragretry;
int pipeallocfail;
int piperesizefail;
int piperesizeallowed = 1;
uma_zone_t pipe_zone;
int uiomove_fromphys(struct vm_page **ma, vm_offset_t offset, int n, struct uio *uio);
int ppsratecheck(struct timeval *lasttime, int *curpps, int maxpps);
extern struct fileops badfileops;
}

// Every sleep of a pipe; select waiters are woken at PSOCK.
static constexpr int PIPE_PRI = PRIBIO;

SYSCTL_DECL(_kern_ipc);
SYSCTL_INT(_kern_ipc, OID_AUTO, maxpipekva, CTLFLAG_RDTUN, &maxpipekva, 0, "Pipe KVA limit");
SYSCTL_INT(_kern_ipc, OID_AUTO, pipes, CTLFLAG_RD, &amountpipes, 0, "Current # of pipes");
SYSCTL_INT(_kern_ipc, OID_AUTO, pipekva, CTLFLAG_RD, &amountpipekva, 0, "Pipe KVA usage");
SYSCTL_INT(_kern_ipc, OID_AUTO, pipefragretry, CTLFLAG_RD, &pipefragretry, 0,
	   "Pipe allocation retries due to fragmentation");
SYSCTL_INT(_kern_ipc, OID_AUTO, pipeallocfail, CTLFLAG_RD, &pipeallocfail, 0,
	   "Pipe allocation failures");
SYSCTL_INT(_kern_ipc, OID_AUTO, piperesizefail, CTLFLAG_RD, &piperesizefail, 0,
	   "Pipe resize failures");
SYSCTL_INT(_kern_ipc, OID_AUTO, piperesizeallowed, CTLFLAG_RW, &piperesizeallowed, 0,
	   "Pipe resizing allowed");

static int pipe_read(struct file *fp, struct uio *uio, struct ucred *, int, struct thread *);
static int pipe_write(struct file *fp, struct uio *uio, struct ucred *, int, struct thread *);
static int pipe_ioctl(struct file *fp, u_long cmd, void *data, struct ucred *,
		      struct thread *td);
static int pipe_poll(struct file *fp, int events, struct ucred *, struct thread *td);
static int pipe_kqfilter(struct file *fp, struct knote *kn);
static int pipe_stat(struct file *fp, struct stat *ub, struct ucred *, struct thread *);
static int pipe_close(struct file *fp, struct thread *td);

extern "C" {
// Both descriptors of a pair share this table. A descriptor reads from its own struct pipe and
// writes into its peer's, so one struct pipe is where a reader and the opposite writer meet, and
// its pipelock, wait flags and sleep channel serve both. Bytes wait there either in pipe_buffer
// or, during a direct write, in the pages listed in pipe_map, not in both at once.
struct fileops pipeops = {pipe_read, pipe_write, pipe_ioctl, pipe_poll, pipe_kqfilter,
			  pipe_stat, pipe_close, DFLAG_PASSABLE};
}

static void filt_pipedetach(struct knote *kn);
static int filt_piperead(struct knote *kn, long hint);
static int filt_pipewrite(struct knote *kn, long hint);
static struct filterops pipe_rfiltops = {1, nullptr, filt_pipedetach, filt_piperead};
static struct filterops pipe_wfiltops = {1, nullptr, filt_pipedetach, filt_pipewrite};

// ---- the zone ------------------------------------------------------------

static int pipe_zone_ctor(void *mem, int, void *, int)
{
	// Runs on every allocation, while the mutex belongs to the zone's init and fini and outlives a
	// free. That is why the two ends are cleared one by one and not the whole pair: a memset of
	// the pair would wipe a live pp_mtx.
	auto pp = static_cast<struct pipe_pair *>(mem);
	struct timespec now;
	vfs_timestamp(&now);
	struct pipe *ends[2] = {&pp->pp_rpipe, &pp->pp_wpipe};
	for (int i = 0; i < 2; i++) {
		struct pipe *p = ends[i];
		memset(p, 0, sizeof(*p));
		p->pipe_atime = p->pipe_mtime = p->pipe_ctime = now;
		// With i = 0 the peer is ends[1], with i = 1 it is ends[0], so each end points at the
		// other.
		p->pipe_peer = ends[1 - i];
		p->pipe_pair = pp;
		p->pipe_present = 1;
	}
	pp->pp_label = nullptr;
	amountpipes += 2;
	return 0;
}

static void pipe_zone_dtor(void *, int, void *) { amountpipes -= 2; }

static int pipe_zone_init(void *mem, int, int)
{
	auto pp = static_cast<struct pipe_pair *>(mem);
	// New zone memory can hold leftovers, so the mutex is cleared before mtx_init sees it.
	memset(&pp->pp_mtx, 0, sizeof(pp->pp_mtx));
	mtx_init(&pp->pp_mtx, "pipe mutex", nullptr, MTX_DEF | MTX_RECURSE);
	return 0;
}

static void pipe_zone_fini(void *mem, int)
{
	mtx_destroy(&static_cast<struct pipe_pair *>(mem)->pp_mtx);
}

extern "C" void pipeinit(void *)
{
	if (pipe_zone == nullptr)
		pipe_zone = uma_zcreate("PIPE", sizeof(struct pipe_pair), pipe_zone_ctor,
					pipe_zone_dtor, pipe_zone_init, pipe_zone_fini,
					UMA_ALIGN_PTR, 0);
}
SYSINIT(vfs, SI_SUB_VFS, SI_ORDER_ANY, pipeinit, nullptr);

// ---- buffers -------------------------------------------------------------

extern "C" void pipe_copy_held(const struct pipebuf *from, caddr_t dst)
{
	// Copies the held bytes in reading order to dst, which needs room for cnt of them. With size
	// 16, out 12, in 4 and cnt 8, first is 4: bytes 12 to 15 are copied, then bytes 0 to 3. When
	// out equals in and cnt is not 0 the ring is full, so that case must take the wrapping path
	// too.
	u_int cnt = from->cnt;
	if (cnt == 0)
		return;
	if (from->out < from->in) {
		memcpy(dst, from->buffer + from->out, cnt);
		return;
	}
	u_int first = from->size - from->out;
	if (first > cnt)
		first = cnt;
	memcpy(dst, from->buffer + from->out, first);
	if (cnt > first)
		memcpy(dst + first, from->buffer, from->in);
}

extern "C" void pipe_free_kmem(struct pipe *cpipe)
{
	// An end that was never written to may have no buffer, and then there is nothing to unmap or
	// subtract. The size has to come off the total by the same amount pipespace_new added.
	if (cpipe->pipe_buffer.buffer != nullptr) {
		amountpipekva -= cpipe->pipe_buffer.size;
		vm_map_remove(pipe_map, (vm_offset_t)cpipe->pipe_buffer.buffer,
			      (vm_offset_t)cpipe->pipe_buffer.buffer + cpipe->pipe_buffer.size);
		cpipe->pipe_buffer.buffer = nullptr;
	}
	cpipe->pipe_map.cnt = 0;
	cpipe->pipe_map.pos = 0;
	cpipe->pipe_map.npages = 0;
}

extern "C" int pipespace_new(struct pipe *cpipe, int size)
{
	static struct timeval lastfail;
	static int curfail;
	// Allocates the new buffer before giving up the old one, so a failed resize returns ENOMEM and
	// leaves the pipe working with its old buffer and data. The caller keeps readers and writers
	// out with pipelock, since cnt is sampled once here and the ring must not move before it is
	// copied.
	u_int cnt = cpipe->pipe_buffer.cnt;
	vm_offset_t buffer;

retry:
	// A request too small for the bytes already held is raised to fit them, then rounded to whole
	// pages.
	if ((u_int)size < cnt)
		size = (int)cnt;
	size = (int)round_page((u_int)size);
	buffer = vm_map_min(pipe_map);
	if (vm_map_find(pipe_map, nullptr, 0, &buffer, size, 1, VM_PROT_ALL, VM_PROT_ALL,
			0) != KERN_SUCCESS) {
		// A pipe with no buffer at all would be useless, so a large request is tried once more at
		// SMALL_PIPE_SIZE. A pipe that has a buffer skips this and just keeps what it has.
		if (cpipe->pipe_buffer.buffer == nullptr && size > SMALL_PIPE_SIZE) {
			size = SMALL_PIPE_SIZE;
			pipefragretry++;
			goto retry;
		}
		if (cpipe->pipe_buffer.buffer == nullptr) {
			pipeallocfail++;
			// Limits the console message to one a second, however fast allocations fail.
			if (ppsratecheck(&lastfail, &curfail, 1))
				printf("kern.ipc.maxpipekva exceeded; see tuning(7)\n");
		} else {
			piperesizefail++;
		}
		return ENOMEM;
	}
	if (cnt > 0)
		pipe_copy_held(&cpipe->pipe_buffer, (caddr_t)buffer);
	// The copy above must come first, because this unmaps the source. The held bytes now start at
	// offset 0, hence in = cnt and out = 0 below.
	pipe_free_kmem(cpipe);
	cpipe->pipe_buffer.buffer = (caddr_t)buffer;
	cpipe->pipe_buffer.size = (u_int)size;
	cpipe->pipe_buffer.in = cnt;
	cpipe->pipe_buffer.out = 0;
	cpipe->pipe_buffer.cnt = cnt;
	amountpipekva += size;
	return 0;
}

extern "C" int pipespace(struct pipe *cpipe, int size)
{
	// pipespace_new ends up clearing pipe_map, which would lose the count and position of a
	// transfer in progress.
	KASSERT(!(cpipe->pipe_state & PIPE_DIRECTW), ("pipespace: resize during a direct write"));
	return pipespace_new(cpipe, size);
}

extern "C" int pipe_create(struct pipe *pipe, int backing)
{
	// Without backing the end starts with size 0; pipe_write allocates its buffer on the first
	// write. One-way use of a pipe thus costs one buffer, not two.
	if (!backing)
		return 0;
	return pipespace_new(pipe, amountpipekva > maxpipekva / 2 ? SMALL_PIPE_SIZE : PIPE_SIZE);
}

extern "C" int pipe_write_size(const struct pipe *wpipe, int n)
{
	// Doubles from the present size until the held bytes plus n fit. With an empty pipe of
	// SMALL_PIPE_SIZE and a write three times that, two doublings give four times SMALL_PIPE_SIZE,
	// if BIG_PIPE_SIZE and the budget allow. The cap is tested with !=, so BIG_PIPE_SIZE has to be
	// reachable by doubling.
	int desired = wpipe->pipe_buffer.size > SMALL_PIPE_SIZE ? (int)wpipe->pipe_buffer.size
								 : SMALL_PIPE_SIZE;
	while (desired < (int)wpipe->pipe_buffer.cnt + n && piperesizeallowed == 1 &&
	       amountpipekva <= maxpipekva / 2 && desired != BIG_PIPE_SIZE)
		desired <<= 1;
	// Under pressure this overrides any growth. With maxpipekva at 16 MB, growth stops above 8 MB
	// and shrinking starts above 12 MB; the gap keeps buffers from being grown and shrunk in turn.
	if (amountpipekva > (3 * maxpipekva) / 4 && wpipe->pipe_buffer.size > SMALL_PIPE_SIZE &&
	    wpipe->pipe_buffer.cnt <= SMALL_PIPE_SIZE && piperesizeallowed == 1)
		desired = SMALL_PIPE_SIZE;
	return desired;
}

// ---- locking and notification ---------------------------------------------

static int pipelock(struct pipe *cpipe, int catch_sig)
{
	// A sleeping lock kept as a flag under the pair's mutex, so that its holder can drop the mutex
	// for a copy that may fault and still own the buffer indexes. The flag is tested again after
	// each sleep, because data waiters and lock waiters share the same channel. With catch_sig 0 a
	// signal does not end the wait, which is why such callers ignore the result.
	while (cpipe->pipe_state & PIPE_LOCKFL) {
		cpipe->pipe_state |= PIPE_LWANT;
		int error = msleep(cpipe, PIPE_MTX(cpipe), (catch_sig ? PCATCH : 0) | PIPE_PRI,
				   "pipelk", 0);
		if (error != 0)
			return error;
	}
	cpipe->pipe_state |= PIPE_LOCKFL;
	return 0;
}

static void pipeunlock(struct pipe *cpipe)
{
	// The mutex must be held here as well. Waking happens only if someone set PIPE_LWANT, and the
	// sleepers then compete for the flag afresh.
	cpipe->pipe_state &= ~PIPE_LOCKFL;
	if (cpipe->pipe_state & PIPE_LWANT) {
		cpipe->pipe_state &= ~PIPE_LWANT;
		wakeup(cpipe);
	}
}

static void pipeselwakeup(struct pipe *cpipe)
{
	// PIPE_SEL is set by pipe_poll and cleared here, so a poller is woken once for each
	// registration. The knotes below do not depend on that flag and are run on every call.
	if (cpipe->pipe_state & PIPE_SEL) {
		cpipe->pipe_state &= ~PIPE_SEL;
		selwakeuppri(&cpipe->pipe_sel, PSOCK);
	}
	// pgsigio checks that the owner's setter may signal each receiver.
	if ((cpipe->pipe_state & PIPE_ASYNC) && cpipe->pipe_sigio != nullptr)
		pgsigio(&cpipe->pipe_sigio, SIGIO, 0);
	KNOTE_LOCKED(&cpipe->pipe_sel.si_note, 0);
}

// ---- creating --------------------------------------------------------------

struct pipe_args {
	int dummy;
};

extern "C" int pipe(struct thread *td, void *)
{
	struct filedesc *fdp = td->td_proc->p_fd;
	struct file *rf, *wf;
	int fd, error;

	auto pp = static_cast<struct pipe_pair *>(uma_zalloc(pipe_zone, M_WAITOK));
	struct pipe *rpipe = &pp->pp_rpipe, *wpipe = &pp->pp_wpipe;
	knlist_init(&rpipe->pipe_sel.si_note, PIPE_MTX(rpipe), nullptr, nullptr, nullptr);
	knlist_init(&wpipe->pipe_sel.si_note, PIPE_MTX(wpipe), nullptr, nullptr, nullptr);

	// Only the first end gets a buffer now. On failure both ends are closed, and the second
	// pipeclose, finding its peer gone, frees the pair.
	if ((error = pipe_create(rpipe, 1)) != 0 || (error = pipe_create(wpipe, 0)) != 0) {
		pipeclose(rpipe);
		pipeclose(wpipe);
		return error;
	}
	if ((error = falloc(td, &rf, &fd)) != 0) {
		pipeclose(rpipe);
		pipeclose(wpipe);
		return error;
	}
	// Saved at once, because the second falloc reuses fd and its failure path needs this number to
	// take the first descriptor back.
	td->td_retval[0] = fd;
	FILE_LOCK(rf);
	// Both descriptors are open for reading and writing, since the pair carries data in both
	// directions.
	rf->f_flag = FREAD | FWRITE;
	rf->f_type = DTYPE_PIPE;
	rf->f_data = rpipe;
	rf->f_ops = &pipeops;
	FILE_UNLOCK(rf);

	if ((error = falloc(td, &wf, &fd)) != 0) {
		// From here rf owns rpipe: dropping its last reference runs pipe_close on it. Only wpipe,
		// which no file refers to yet, is closed by hand; closing rpipe here too would do it
		// twice.
		fdclose(fdp, rf, (int)td->td_retval[0], td);
		fdrop(rf, td);
		pipeclose(wpipe);
		return error;
	}
	FILE_LOCK(wf);
	wf->f_flag = FREAD | FWRITE;
	wf->f_type = DTYPE_PIPE;
	wf->f_data = wpipe;
	wf->f_ops = &pipeops;
	FILE_UNLOCK(wf);
	fdrop(wf, td);
	td->td_retval[1] = fd;
	fdrop(rf, td);
	return 0;
}

// ---- reading ---------------------------------------------------------------

static int pipe_read(struct file *fp, struct uio *uio, struct ucred *, int, struct thread *)
{
	struct pipe *rpipe = static_cast<struct pipe *>(fp->f_data);
	int error, nread = 0;
	u_int size;

	PIPE_LOCK(rpipe);
	// A busy count above 0 makes pipeclose wait, so the struct pipe stays valid while this call
	// sleeps or copies with the mutex dropped.
	rpipe->pipe_busy++;
	error = pipelock(rpipe, 1);
	if (error)
		goto unlocked_error;

	if (amountpipekva > (3 * maxpipekva) / 4 && !(rpipe->pipe_state & PIPE_DIRECTW) &&
	    rpipe->pipe_buffer.size > SMALL_PIPE_SIZE &&
	    rpipe->pipe_buffer.cnt <= SMALL_PIPE_SIZE && piperesizeallowed == 1) {
		// The mutex is released for the mapping work, but pipelock stays held and keeps the ring
		// still. A failed shrink is harmless, as the old buffer remains.
		PIPE_UNLOCK(rpipe);
		pipespace(rpipe, SMALL_PIPE_SIZE);
		PIPE_LOCK(rpipe);
	}

	while (uio->uio_resid) {
		if (rpipe->pipe_buffer.cnt > 0) {
			// Takes one contiguous run per pass. With size 16, out 12 and cnt 8 the first pass
			// moves 4 bytes and wraps out to 0, and the next pass moves the other 4.
			size = rpipe->pipe_buffer.size - rpipe->pipe_buffer.out;
			if (size > rpipe->pipe_buffer.cnt)
				size = rpipe->pipe_buffer.cnt;
			if (size > (u_int)uio->uio_resid)
				size = (u_int)uio->uio_resid;
			// uiomove may fault on user memory and sleep, which is not allowed under the mutex.
			// Writers into this end take the same pipelock, so out and cnt cannot change
			// meanwhile.
			PIPE_UNLOCK(rpipe);
			error = uiomove(rpipe->pipe_buffer.buffer + rpipe->pipe_buffer.out,
					(int)size, uio);
			PIPE_LOCK(rpipe);
			if (error)
				break;
			rpipe->pipe_buffer.out += size;
			if (rpipe->pipe_buffer.out >= rpipe->pipe_buffer.size)
				rpipe->pipe_buffer.out = 0;
			rpipe->pipe_buffer.cnt -= size;
			// An empty ring goes back to offset 0, which gives the next write the longest unbroken
			// run.
			if (rpipe->pipe_buffer.cnt == 0) {
				rpipe->pipe_buffer.in = 0;
				rpipe->pipe_buffer.out = 0;
			}
			nread += (int)size;
		} else if ((rpipe->pipe_state & PIPE_DIRECTW) && rpipe->pipe_map.cnt > 0) {
			// Copies straight from the writer's held pages; pos is the offset from the start of
			// the first page and cnt what is left. Taking the last byte clears PIPE_DIRECTW, the
			// sign pipe_direct_write sleeps for before it releases the pages.
			size = rpipe->pipe_map.cnt;
			if (size > (u_int)uio->uio_resid)
				size = (u_int)uio->uio_resid;
			PIPE_UNLOCK(rpipe);
			error = uiomove_fromphys(rpipe->pipe_map.ms, rpipe->pipe_map.pos, (int)size,
						 uio);
			PIPE_LOCK(rpipe);
			if (error)
				break;
			nread += (int)size;
			rpipe->pipe_map.pos += size;
			rpipe->pipe_map.cnt -= size;
			if (rpipe->pipe_map.cnt == 0) {
				rpipe->pipe_state &= ~PIPE_DIRECTW;
				wakeup(rpipe);
			}
		} else {
			// Tested only once no data is left, so bytes written before the close are still
			// delivered. With nothing read the call returns 0 with no bytes moved, which is end of
			// file.
			if (rpipe->pipe_state & PIPE_EOF)
				break;
			if (rpipe->pipe_state & PIPE_WANTW) {
				rpipe->pipe_state &= ~PIPE_WANTW;
				wakeup(rpipe);
			}
			if (nread > 0)
				break;
			// pipelock must go before sleeping or no writer could fill the pipe. The mutex is kept
			// until msleep releases it, so a wakeup cannot slip in between setting PIPE_WANTR and
			// going to sleep.
			pipeunlock(rpipe);
			if (fp->f_flag & FNONBLOCK) {
				error = EAGAIN;
			} else {
				rpipe->pipe_state |= PIPE_WANTR;
				if ((error = msleep(rpipe, PIPE_MTX(rpipe), PIPE_PRI | PCATCH,
						    "piperd", 0)) == 0)
					error = pipelock(rpipe, 1);
			}
			// On these errors pipelock is not held, so the exit has to skip pipeunlock.
			if (error)
				goto unlocked_error;
		}
	}
	pipeunlock(rpipe);
	if (error == 0)
		getnanotime(&rpipe->pipe_atime);
unlocked_error:
	rpipe->pipe_busy--;
	// The last user out wakes a pipeclose waiting for the count to reach 0. Otherwise writers are
	// woken only once the buffer is below MINPIPESIZE, so they do not run for every few bytes
	// freed.
	if (rpipe->pipe_busy == 0 && (rpipe->pipe_state & PIPE_WANT)) {
		rpipe->pipe_state &= ~(PIPE_WANT | PIPE_WANTW);
		wakeup(rpipe);
	} else if (rpipe->pipe_buffer.cnt < MINPIPESIZE) {
		if (rpipe->pipe_state & PIPE_WANTW) {
			rpipe->pipe_state &= ~PIPE_WANTW;
			wakeup(rpipe);
		}
	}
	// Pollers for writing are told only when PIPE_BUF bytes are free, the same threshold pipe_poll
	// and filt_pipewrite use.
	if (rpipe->pipe_buffer.size - rpipe->pipe_buffer.cnt >= PIPE_BUF)
		pipeselwakeup(rpipe);
	PIPE_UNLOCK(rpipe);
	return error;
}

// ---- the direct path ---------------------------------------------------------

static void pipe_destroy_write_buffer(struct pipe *wpipe)
{
	// Page hold counts are changed under the page queue mutex. Setting npages to 0 afterwards
	// keeps a second call from releasing the same pages again.
	mtx_lock(&vm_page_queue_mtx);
	for (int i = 0; i < wpipe->pipe_map.npages; i++)
		vm_page_unhold(wpipe->pipe_map.ms[i]);
	mtx_unlock(&vm_page_queue_mtx);
	wpipe->pipe_map.npages = 0;
}

static int pipe_build_write_buffer(struct pipe *wpipe, struct uio *uio)
{
	// A kernel process without an address space of its own sees user
	// addresses through the kernel's map.
	struct vmspace *vm = curthread->td_proc->p_vmspace;
	pmap_t pmap = vm != nullptr ? &vm->pmap : kernel_pmap;
	// Holds the user pages behind the front of the current iovec and describes them in pipe_map.
	// The transfer is capped at the buffer size so that an interrupted one fits in the buffer.
	// With 4096-byte pages, base 0x1F00 and size 0x2000 span 0x1000 to 0x4000: three pages, with
	// pos 0xF00.
	u_int size = (u_int)uio->uio_iov->iov_len;
	if (size > wpipe->pipe_buffer.size)
		size = wpipe->pipe_buffer.size;

	vm_offset_t base = (vm_offset_t)uio->uio_iov->iov_base;
	vm_offset_t endaddr = round_page(base + size);
	// Catches a range that wraps past the top of the address space.
	if (endaddr < base)
		return EFAULT;
	int i = 0;
	for (vm_offset_t addr = trunc_page(base); addr < endaddr; addr += PAGE_SIZE, i++) {
		struct vm_page *m;
		// The page can be taken away between the fault and the lookup, so a null result means
		// fault it in again. If the fault itself fails, the pages held so far are released, as
		// npages is not set yet and no one else would do it.
		for (;;) {
			if (vm_fault_quick((caddr_t)addr, VM_PROT_READ) < 0) {
				mtx_lock(&vm_page_queue_mtx);
				for (int j = 0; j < i; j++)
					vm_page_unhold(wpipe->pipe_map.ms[j]);
				mtx_unlock(&vm_page_queue_mtx);
				return EFAULT;
			}
			if ((m = pmap_extract_and_hold(pmap, addr, VM_PROT_READ)) != nullptr)
				break;
		}
		wpipe->pipe_map.ms[i] = m;
	}
	wpipe->pipe_map.npages = i;
	wpipe->pipe_map.pos = (u_int)(base & PAGE_MASK);
	wpipe->pipe_map.cnt = size;

	// The uio is advanced for the whole piece now, before the reader has taken any of it; from
	// here progress is tracked in pipe_map.
	uio->uio_iov->iov_len -= size;
	uio->uio_iov->iov_base = (char *)uio->uio_iov->iov_base + size;
	if (uio->uio_iov->iov_len == 0) {
		uio->uio_iov++;
		uio->uio_iovcnt--;
	}
	uio->uio_resid -= (int)size;
	uio->uio_offset += size;
	return 0;
}

// The writer was interrupted before the reader took everything: the
// kernel keeps the rest in the buffer.
static void pipe_clone_write_buffer(struct pipe *wpipe)
{
	// What is left fits, because the build step capped the transfer at the buffer size, and the
	// buffer is empty, because a direct write starts only on an empty one. If 3000 of 8000 bytes
	// were read, 5000 go to the front of the buffer and pos is 3000 past the first byte's page
	// offset.
	u_int size = wpipe->pipe_map.cnt;
	u_int pos = wpipe->pipe_map.pos;

	wpipe->pipe_buffer.in = size;
	wpipe->pipe_buffer.out = 0;
	wpipe->pipe_buffer.cnt = size;
	wpipe->pipe_state &= ~PIPE_DIRECTW;

	PIPE_UNLOCK(wpipe);
	struct iovec iov;
	iov.iov_base = wpipe->pipe_buffer.buffer;
	iov.iov_len = size;
	struct uio uio;
	uio.uio_iov = &iov;
	uio.uio_iovcnt = 1;
	uio.uio_offset = 0;
	uio.uio_resid = (int)size;
	uio.uio_segflg = UIO_SYSSPACE;
	// UIO_READ moves data out of the pages and into the iovec, here the kernel buffer.
	uio.uio_rw = UIO_READ;
	uio.uio_td = curthread;
	uiomove_fromphys(wpipe->pipe_map.ms, pos, (int)size, &uio);
	PIPE_LOCK(wpipe);
	// Released last, since the copy above still reads these pages.
	pipe_destroy_write_buffer(wpipe);
}

static int pipe_direct_write(struct pipe *wpipe, struct uio *uio)
{
	int error;

retry:
	// An interrupted wait for the lock holds nothing to release: the lock
	// may be another transfer's.
	error = pipelock(wpipe, 1);
	if (error)
		goto error1;
	if (wpipe->pipe_state & PIPE_EOF) {
		error = EPIPE;
		pipeunlock(wpipe);
		goto error1;
	}
	// One direct transfer at a time, as there is a single pipe_map. After the sleep everything is
	// checked again from the top, because the lock was given up and the pipe may have been closed.
	while (wpipe->pipe_state & PIPE_DIRECTW) {
		if (wpipe->pipe_state & PIPE_WANTR) {
			wpipe->pipe_state &= ~PIPE_WANTR;
			wakeup(wpipe);
		}
		wpipe->pipe_state |= PIPE_WANTW;
		pipeunlock(wpipe);
		error = msleep(wpipe, PIPE_MTX(wpipe), PIPE_PRI | PCATCH, "pipdww", 0);
		if (error)
			goto error1;
		goto retry;
	}
	wpipe->pipe_map.cnt = 0;
	// Buffered bytes are older than this write and the reader must get them first, so the writer
	// waits for an empty buffer.
	if (wpipe->pipe_buffer.cnt > 0) {
		if (wpipe->pipe_state & PIPE_WANTR) {
			wpipe->pipe_state &= ~PIPE_WANTR;
			wakeup(wpipe);
		}
		wpipe->pipe_state |= PIPE_WANTW;
		pipeunlock(wpipe);
		error = msleep(wpipe, PIPE_MTX(wpipe), PIPE_PRI | PCATCH, "pipdwc", 0);
		if (error)
			goto error1;
		goto retry;
	}

	wpipe->pipe_state |= PIPE_DIRECTW;
	PIPE_UNLOCK(wpipe);
	error = pipe_build_write_buffer(wpipe, uio);
	PIPE_LOCK(wpipe);
	if (error) {
		wpipe->pipe_state &= ~PIPE_DIRECTW;
		pipeunlock(wpipe);
		goto error1;
	}

	error = 0;
	// The writer sleeps until the reader clears PIPE_DIRECTW, because the pages must stay held and
	// the user's memory unchanged until it has been read. Pollers are notified on each pass, since
	// a direct write leaves pipe_buffer empty.
	while (!error && (wpipe->pipe_state & PIPE_DIRECTW)) {
		if (wpipe->pipe_state & PIPE_EOF) {
			pipe_destroy_write_buffer(wpipe);
			pipeselwakeup(wpipe);
			pipeunlock(wpipe);
			error = EPIPE;
			goto error1;
		}
		if (wpipe->pipe_state & PIPE_WANTR) {
			wpipe->pipe_state &= ~PIPE_WANTR;
			wakeup(wpipe);
		}
		pipeselwakeup(wpipe);
		pipeunlock(wpipe);
		error = msleep(wpipe, PIPE_MTX(wpipe), PIPE_PRI | PCATCH, "pipdwt", 0);
		// Taken even when the sleep was interrupted: the pages are dealt with next, and a reader
		// may be copying from them under this lock.
		pipelock(wpipe, 0);
	}

	if (wpipe->pipe_state & PIPE_EOF)
		error = EPIPE;
	// Still set means the reader did not take everything, so the rest is copied into the buffer
	// before the pages are let go.
	if (wpipe->pipe_state & PIPE_DIRECTW)
		pipe_clone_write_buffer(wpipe);
	else
		pipe_destroy_write_buffer(wpipe);
	pipeunlock(wpipe);
	return error;

error1:
	wakeup(wpipe);
	return error;
}

// ---- writing -----------------------------------------------------------------

static int pipe_write(struct file *fp, struct uio *uio, struct ucred *, int, struct thread *)
{
	struct pipe *rpipe = static_cast<struct pipe *>(fp->f_data);
	// Writing goes into the peer's struct pipe. Both ends share the pair's mutex, so locking
	// through rpipe also guards wpipe, and the code below uses either name for it.
	struct pipe *wpipe = rpipe->pipe_peer;
	int error = 0, orig_resid;

	PIPE_LOCK(rpipe);
	if ((error = pipelock(wpipe, 1)) != 0) {
		PIPE_UNLOCK(rpipe);
		return error;
	}
	if (!wpipe->pipe_present || (wpipe->pipe_state & PIPE_EOF)) {
		pipeunlock(wpipe);
		PIPE_UNLOCK(rpipe);
		return EPIPE;
	}
	++wpipe->pipe_busy;

	int desiredsize = pipe_write_size(wpipe, uio->uio_resid);
	// Also covers the first write to an end with no buffer, whose size is 0. A direct transfer in
	// progress rules out resizing.
	if ((u_int)desiredsize != wpipe->pipe_buffer.size &&
	    !(wpipe->pipe_state & PIPE_DIRECTW)) {
		PIPE_UNLOCK(wpipe);
		pipespace(wpipe, desiredsize);
		PIPE_LOCK(wpipe);
	}
	// Reached when that first allocation failed. A failed resize of an existing buffer leaves size
	// above 0, and the write goes on with the old one.
	if (wpipe->pipe_buffer.size == 0) {
		--wpipe->pipe_busy;
		pipeunlock(wpipe);
		PIPE_UNLOCK(wpipe);
		return ENOMEM;
	}
	pipeunlock(wpipe);
	orig_resid = uio->uio_resid;

	while (uio->uio_resid) {
		pipelock(wpipe, 0);
		if (wpipe->pipe_state & PIPE_EOF) {
			pipeunlock(wpipe);
			error = EPIPE;
			break;
		}
		// Only user memory can be held page by page for the reader; a
		// kernel-space writer goes through the buffer.
		if (uio->uio_segflg == UIO_USERSPACE && uio->uio_iov->iov_len >= PIPE_MINDIRECT &&
		    wpipe->pipe_buffer.size >= PIPE_MINDIRECT && !(fp->f_flag & FNONBLOCK)) {
			// pipe_direct_write takes pipelock itself, so holding it here would make the thread
			// wait for itself.
			pipeunlock(wpipe);
			error = pipe_direct_write(wpipe, uio);
			if (error)
				break;
			continue;
		}
		// Bytes put in the buffer now would overtake those still in the direct writer's pages, as
		// the reader looks at the buffer first. So this writer waits.
		if (wpipe->pipe_state & PIPE_DIRECTW) {
			if (wpipe->pipe_state & PIPE_WANTR) {
				wpipe->pipe_state &= ~PIPE_WANTR;
				wakeup(wpipe);
			}
			pipeunlock(wpipe);
			error = msleep(wpipe, PIPE_MTX(rpipe), PIPE_PRI | PCATCH, "pipbww", 0);
			if (error)
				break;
			continue;
		}

		u_int space = wpipe->pipe_buffer.size - wpipe->pipe_buffer.cnt;
		// Judged by the original length: a write of up to PIPE_BUF bytes waits until it fits
		// whole, even if some space is free, while a longer one fills what there is and may be
		// mixed with other writers' data.
		if (space < (u_int)uio->uio_resid && orig_resid <= PIPE_BUF)
			space = 0; // atomic writes are never split

		if (space > 0) {
			u_int size = space;
			if (size > (u_int)uio->uio_resid)
				size = (u_int)uio->uio_resid;
			// Splits the copy where the ring ends. With size 16, in 12 and 8 bytes to write,
			// segsize is 4 and the other 4 go to the front; in becomes 20, past the end, and is
			// set to 8 - 4 = 4. A run that ends exactly at 16 gives 0.
			u_int segsize = size;
			if (segsize > wpipe->pipe_buffer.size - wpipe->pipe_buffer.in)
				segsize = wpipe->pipe_buffer.size - wpipe->pipe_buffer.in;
			PIPE_UNLOCK(rpipe);
			error = uiomove(wpipe->pipe_buffer.buffer + wpipe->pipe_buffer.in,
					(int)segsize, uio);
			if (error == 0 && segsize < size)
				error = uiomove(wpipe->pipe_buffer.buffer, (int)(size - segsize), uio);
			PIPE_LOCK(rpipe);
			if (error == 0) {
				wpipe->pipe_buffer.in += size;
				if (wpipe->pipe_buffer.in >= wpipe->pipe_buffer.size)
					wpipe->pipe_buffer.in = size - segsize;
				wpipe->pipe_buffer.cnt += size;
			}
			pipeunlock(wpipe);
			if (error)
				break;
		} else {
			if (wpipe->pipe_state & PIPE_WANTR) {
				wpipe->pipe_state &= ~PIPE_WANTR;
				wakeup(wpipe);
			}
			if (fp->f_flag & FNONBLOCK) {
				pipeunlock(wpipe);
				error = EAGAIN;
				break;
			}
			// Pollers hear of the full pipe before the writer sleeps, since only a reader can make
			// room.
			pipeselwakeup(wpipe);
			wpipe->pipe_state |= PIPE_WANTW;
			pipeunlock(wpipe);
			error = msleep(wpipe, PIPE_MTX(rpipe), PIPE_PRI | PCATCH, "pipewr", 0);
			if (error)
				break;
		}
	}

	pipelock(wpipe, 0);
	--wpipe->pipe_busy;
	if (wpipe->pipe_busy == 0 && (wpipe->pipe_state & PIPE_WANT)) {
		wpipe->pipe_state &= ~(PIPE_WANT | PIPE_WANTR);
		wakeup(wpipe);
	} else if (wpipe->pipe_buffer.cnt > 0 && (wpipe->pipe_state & PIPE_WANTR)) {
		wpipe->pipe_state &= ~PIPE_WANTR;
		wakeup(wpipe);
	}
	if (wpipe->pipe_buffer.cnt == 0 && uio->uio_resid == 0 && error == EPIPE)
		error = 0;
	if (error == 0)
		getnanotime(&wpipe->pipe_mtime);
	if (wpipe->pipe_buffer.cnt)
		pipeselwakeup(wpipe);
	pipeunlock(wpipe);
	PIPE_UNLOCK(rpipe);
	return error;
}

// ---- controls, readiness, status -------------------------------------------

static int pipe_ioctl(struct file *fp, u_long cmd, void *data, struct ucred *,
		      struct thread *)
{
	struct pipe *mpipe = static_cast<struct pipe *>(fp->f_data);
	int error = 0;

	PIPE_LOCK(mpipe);
	switch (cmd) {
	// Nothing to store: reads and writes look at FNONBLOCK in the file's own flags.
	case FIONBIO:
		break;
	case FIOASYNC:
		if (*(int *)data)
			mpipe->pipe_state |= PIPE_ASYNC;
		else
			mpipe->pipe_state &= ~PIPE_ASYNC;
		break;
	case FIONREAD:
		*(int *)data = (int)((mpipe->pipe_state & PIPE_DIRECTW) ? mpipe->pipe_map.cnt
									: mpipe->pipe_buffer.cnt);
		break;
	case FIOSETOWN:
		// Returns directly because the mutex is already released; the common exit would unlock it
		// twice.
		PIPE_UNLOCK(mpipe);
		return fsetown(*(int *)data, &mpipe->pipe_sigio);
	case FIOGETOWN:
		*(int *)data = fgetown(&mpipe->pipe_sigio);
		break;
	case TIOCSPGRP:
		PIPE_UNLOCK(mpipe);
		// Process groups are passed to fsetown as negative ids, so group 42 is stored as -42 and
		// TIOCGPGRP turns the sign back.
		return fsetown(-(*(int *)data), &mpipe->pipe_sigio);
	case TIOCGPGRP:
		*(int *)data = -fgetown(&mpipe->pipe_sigio);
		break;
	default:
		error = ENOTTY;
		break;
	}
	PIPE_UNLOCK(mpipe);
	return error;
}

static int pipe_poll(struct file *fp, int events, struct ucred *, struct thread *td)
{
	struct pipe *rpipe = static_cast<struct pipe *>(fp->f_data);
	struct pipe *wpipe = rpipe->pipe_peer;
	int revents = 0;

	PIPE_LOCK(rpipe);
	if (events & (POLLIN | POLLRDNORM))
		if ((rpipe->pipe_state & PIPE_DIRECTW) || rpipe->pipe_buffer.cnt > 0 ||
		    (rpipe->pipe_state & PIPE_EOF))
			revents |= events & (POLLIN | POLLRDNORM);
	// A direction without a buffer yet gets one from its first write.
	if (events & (POLLOUT | POLLWRNORM))
		if (!wpipe->pipe_present || (wpipe->pipe_state & PIPE_EOF) ||
		    (!(wpipe->pipe_state & PIPE_DIRECTW) &&
		     (wpipe->pipe_buffer.size - wpipe->pipe_buffer.cnt >= PIPE_BUF ||
		      wpipe->pipe_buffer.size == 0)))
			revents |= events & (POLLOUT | POLLWRNORM);
	if ((rpipe->pipe_state & PIPE_EOF) || !wpipe->pipe_present ||
	    (wpipe->pipe_state & PIPE_EOF))
		revents |= POLLHUP;
	// Registers only when nothing is ready. Readers wait on their own end and writers on the peer,
	// where the reader that frees space calls pipeselwakeup.
	if (revents == 0) {
		if (events & (POLLIN | POLLRDNORM)) {
			selrecord(td, &rpipe->pipe_sel);
			rpipe->pipe_state |= PIPE_SEL;
		}
		if (events & (POLLOUT | POLLWRNORM)) {
			selrecord(td, &wpipe->pipe_sel);
			wpipe->pipe_state |= PIPE_SEL;
		}
	}
	PIPE_UNLOCK(rpipe);
	return revents;
}

static int pipe_stat(struct file *fp, struct stat *ub, struct ucred *, struct thread *)
{
	struct pipe *pipe = static_cast<struct pipe *>(fp->f_data);
	memset(ub, 0, sizeof(*ub));
	ub->st_mode = 0x1000; // FIFO type
	ub->st_blksize = PAGE_SIZE;
	ub->st_size = (pipe->pipe_state & PIPE_DIRECTW) ? pipe->pipe_map.cnt
							 : pipe->pipe_buffer.cnt;
	// Rounds up to whole blocks: with 4096-byte pages 1 byte gives 1 block and 4097 bytes give 2.
	ub->st_blocks = (ub->st_size + ub->st_blksize - 1) / ub->st_blksize;
	ub->st_atimespec = pipe->pipe_atime;
	ub->st_mtimespec = pipe->pipe_mtime;
	ub->st_ctimespec = pipe->pipe_ctime;
	ub->st_uid = fp->f_cred->cr_uid;
	ub->st_gid = fp->f_cred->cr_groups[0];
	return 0;
}

// ---- closing -----------------------------------------------------------------

extern "C" void pipeclose(struct pipe *cpipe)
{
	if (cpipe == nullptr)
		return;
	struct pipe_pair *pp = cpipe->pipe_pair;

	PIPE_LOCK(cpipe);
	pipelock(cpipe, 0);
	pipeselwakeup(cpipe);
	cpipe->pipe_state |= PIPE_EOF;
	// Wakes users asleep on this end so that they see PIPE_EOF and leave, and sleeps until the
	// count drops to 0. pipelock is given up for the wait because they need it on their way out.
	// The sleep ignores signals, as a close cannot be left half done.
	while (cpipe->pipe_busy) {
		wakeup(cpipe);
		cpipe->pipe_state |= PIPE_WANT;
		pipeunlock(cpipe);
		msleep(cpipe, PIPE_MTX(cpipe), PIPE_PRI, "pipecl", 0);
		pipelock(cpipe, 0);
	}
	struct pipe *ppipe = cpipe->pipe_peer;
	if (ppipe->pipe_present) {
		pipeselwakeup(ppipe);
		ppipe->pipe_state |= PIPE_EOF;
		wakeup(ppipe);
		KNOTE_LOCKED(&ppipe->pipe_sel.si_note, 0);
	}
	// Unmapping is done without the mutex, while pipelock still keeps others away from the buffer.
	PIPE_UNLOCK(cpipe);
	pipe_free_kmem(cpipe);
	PIPE_LOCK(cpipe);
	cpipe->pipe_present = 0;
	pipeunlock(cpipe);
	// The peer's write filters hang on this list: they report end of
	// file once rather than vanish unseen (a writer waiting in kevent
	// would never learn that its reader went away).
	knlist_eof_filter(&cpipe->pipe_sel.si_note, EVFILT_WRITE);
	knlist_cleardel(&cpipe->pipe_sel.si_note, nullptr, 1, 1);
	knlist_destroy(&cpipe->pipe_sel.si_note);
	if (!ppipe->pipe_present) {
		PIPE_UNLOCK(cpipe);
		uma_zfree(pipe_zone, pp);
	} else {
		PIPE_UNLOCK(cpipe);
	}
}

static int pipe_close(struct file *fp, struct thread *)
{
	struct pipe *cpipe = static_cast<struct pipe *>(fp->f_data);
	fp->f_ops = &badfileops;
	fp->f_data = nullptr;
	funsetown(&cpipe->pipe_sigio);
	pipeclose(cpipe);
	return 0;
}

// ---- kqueue filters ------------------------------------------------------------

static int pipe_kqfilter(struct file *fp, struct knote *kn)
{
	struct pipe *cpipe = static_cast<struct pipe *>(kn->kn_fp->f_data);
	(void)fp;
	PIPE_LOCK(cpipe);
	switch (kn->kn_filter) {
	case EVFILT_READ:
		kn->kn_fop = &pipe_rfiltops;
		break;
	case EVFILT_WRITE:
		kn->kn_fop = &pipe_wfiltops;
		// Whether this descriptor can write depends on the peer's buffer, so the knote joins the
		// peer's list. With the peer closed there is no list to join.
		if (!cpipe->pipe_peer->pipe_present) {
			PIPE_UNLOCK(cpipe);
			return EPIPE;
		}
		cpipe = cpipe->pipe_peer;
		break;
	default:
		PIPE_UNLOCK(cpipe);
		return EINVAL;
	}
	knlist_add(&cpipe->pipe_sel.si_note, kn, 1);
	PIPE_UNLOCK(cpipe);
	return 0;
}

static void filt_pipedetach(struct knote *kn)
{
	struct pipe *cpipe = static_cast<struct pipe *>(kn->kn_fp->f_data);
	PIPE_LOCK(cpipe);
	if (kn->kn_filter == EVFILT_WRITE) {
		// pipeclose has already emptied and destroyed the list of a closed peer, so nothing is
		// left to remove.
		if (!cpipe->pipe_peer->pipe_present) {
			PIPE_UNLOCK(cpipe);
			return;
		}
		cpipe = cpipe->pipe_peer;
	}
	knlist_remove(&cpipe->pipe_sel.si_note, kn, 1);
	PIPE_UNLOCK(cpipe);
}

static int filt_piperead(struct knote *kn, long)
{
	struct pipe *rpipe = static_cast<struct pipe *>(kn->kn_fp->f_data);
	struct pipe *wpipe = rpipe->pipe_peer;
	kn->kn_data = (int32_t)rpipe->pipe_buffer.cnt;
	// During a direct write the buffer is empty and the waiting bytes are counted in pipe_map
	// instead.
	if (kn->kn_data == 0 && (rpipe->pipe_state & PIPE_DIRECTW))
		kn->kn_data = (int32_t)rpipe->pipe_map.cnt;
	if ((rpipe->pipe_state & PIPE_EOF) || !wpipe->pipe_present ||
	    (wpipe->pipe_state & PIPE_EOF)) {
		kn->kn_flags |= EV_EOF;
		return 1;
	}
	return kn->kn_data > 0;
}

static int filt_pipewrite(struct knote *kn, long)
{
	struct pipe *rpipe = static_cast<struct pipe *>(kn->kn_fp->f_data);
	struct pipe *wpipe = rpipe->pipe_peer;
	if (!wpipe->pipe_present || (wpipe->pipe_state & PIPE_EOF)) {
		kn->kn_data = 0;
		kn->kn_flags |= EV_EOF;
		return 1;
	}
	kn->kn_data = (int32_t)(wpipe->pipe_buffer.size - wpipe->pipe_buffer.cnt);
	// No buffer yet: a write makes one, and takes an atomic write at once.
	if (wpipe->pipe_buffer.size == 0)
		kn->kn_data = PIPE_BUF;
	// A writer would have to wait for the direct transfer to end, so the free buffer space does
	// not count as room.
	if (wpipe->pipe_state & PIPE_DIRECTW)
		kn->kn_data = 0;
	return kn->kn_data >= PIPE_BUF;
}
