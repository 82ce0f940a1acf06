// Process tracing: a debugger attaches to a process, which then stops at
// every signal for the tracer to look at its memory and registers and
// let it go on; and stopevent, the stop points of the stop-event mask.

#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/ptrace.h"
#include "sys/sf_buf.h"
#include "sys/signalvar.h"
#include "sys/sx.h"
#include "sys/sysent.h"
#include "sys/syscall.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "i386/include/reg.h"
#include "vm/vm_extern.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"

typedef void (*app_debug_fn)(void *arg, struct proc *p);
EVENTHANDLER_DECLARE(app_debug_start, app_debug_fn);
EVENTHANDLER_DECLARE(app_debug_finish, app_debug_fn);

extern "C" {
int (*platform_proc_rwmem)(struct proc *p, struct uio *uio, int *error);
void thread_continued(struct proc *p);
}

namespace {
bool resident(struct thread *td)
{
	return (td->td_proc->p_sflag & PS_INMEM) != 0;
}

// The page holding va in the map's object chain (reads may find it in a
// backing object), held; null when there is none.
vm_page_t hold_page(vm_map_t map, vm_offset_t va, vm_prot_t prot, bool reading)
{
	vm_map_t tmap = map;
	vm_map_entry_t entry;
	vm_object_t object, next;
	vm_pindex_t pindex;
	vm_prot_t out_prot;
	vm_page_t m = nullptr;
	int wired;

	if (vm_map_lookup(&tmap, va, prot, &entry, &object, &pindex, &out_prot,
			  &wired) != VMR_SUCCESS)
		return nullptr;
	VM_OBJECT_LOCK(object);
	while ((m = vm_page_lookup(object, pindex)) == nullptr && reading &&
	       (next = object->backing_object) != nullptr) {
		pindex += (vm_pindex_t)(object->backing_object_offset / PAGE_SIZE);
		VM_OBJECT_LOCK(next);
		VM_OBJECT_UNLOCK(object);
		object = next;
	}
	if (m != nullptr) {
		mtx_lock(&vm_page_queue_mtx);
		vm_page_hold(m);
		mtx_unlock(&vm_page_queue_mtx);
	}
	VM_OBJECT_UNLOCK(object);
	vm_map_lookup_done(tmap, entry);
	return m;
}

struct ptrace_args {
	int req;
	pid_t pid;
	caddr_t addr;
	int data;
};

union ptrace_records {
	struct ptrace_io_desc piod;
	struct ptrace_lwpinfo pl;
	struct reg reg;
	struct fpreg fpreg;
	struct dbreg dbreg;
};

// A thread id: search every process (the process comes back locked).
struct thread *find_thread(long tid, struct proc **pp)
{
	struct proc *p;
	struct thread *td;

	sx_slock(&allproc_lock);
	LIST_FOREACH(p, &allproc, p_list) {
		PROC_LOCK(p);
		mtx_lock_spin(&sched_lock);
		FOREACH_THREAD_IN_PROC(p, td) {
			if (td->td_tid == tid)
				break;
		}
		mtx_unlock_spin(&sched_lock);
		if (td != nullptr) {
			sx_sunlock(&allproc_lock);
			*pp = p;
			return td;
		}
		PROC_UNLOCK(p);
	}
	sx_sunlock(&allproc_lock);
	return nullptr;
}

void release_hold(struct proc *p)
{
	p->p_lock--;
	if ((p->p_flag & P_WEXIT) && p->p_lock == 0)
		wakeup(&p->p_lock);
}

// One word at addr: 4 bytes or the request fails.
int rw_word(struct thread *td, struct proc *p, void *addr, int *word, enum uio_rw rw)
{
	struct iovec iov = {word, sizeof(*word)};
	struct uio uio;
	int error;

	uio.uio_iov = &iov;
	uio.uio_iovcnt = 1;
	uio.uio_offset = (off_t)(uintptr_t)addr;
	uio.uio_resid = sizeof(*word);
	uio.uio_segflg = UIO_SYSSPACE;
	uio.uio_rw = rw;
	uio.uio_td = td;
	error = proc_rwmem(p, &uio);
	if (uio.uio_resid != 0 && (error == 0 || error == ENOSPC || error == EPERM))
		error = EINVAL;
	return error;
}

int do_io(struct thread *td, struct proc *p, struct ptrace_io_desc *piod)
{
	struct iovec iov = {piod->piod_addr, piod->piod_len};
	struct uio uio;
	int error;

	switch (piod->piod_op) {
	case PIOD_READ_D:
	case PIOD_READ_I:
		uio.uio_rw = UIO_READ;
		break;
	case PIOD_WRITE_D:
	case PIOD_WRITE_I:
		uio.uio_rw = UIO_WRITE;
		break;
	default:
		return EINVAL;
	}
	uio.uio_iov = &iov;
	uio.uio_iovcnt = 1;
	uio.uio_offset = (off_t)(uintptr_t)piod->piod_offs;
	uio.uio_resid = (int)piod->piod_len;
	uio.uio_segflg = UIO_USERSPACE;
	uio.uio_td = td;
	error = proc_rwmem(p, &uio);
	piod->piod_len -= (size_t)uio.uio_resid;
	return error;
}
} // namespace

extern "C" {

// A parent in another group of the same session links the child's
// group to the session: move that link with the child (proctree_lock
// held, the child unlocked).
static bool links_group(struct proc *parent, struct pgrp *pg)
{
	return parent != nullptr && parent->p_pgrp != nullptr &&
	       parent->p_pgrp != pg && parent->p_pgrp->pg_session == pg->pg_session;
}

void ptrace_reparent(struct proc *p, struct proc *newparent)
{
	struct pgrp *pg = p->p_pgrp;
	struct proc *old = p->p_pptr;

	if (pg != nullptr && links_group(newparent, pg)) {
		PGRP_LOCK(pg);
		pg->pg_jobc++;
		PGRP_UNLOCK(pg);
	}
	if (pg != nullptr && links_group(old, pg)) {
		PGRP_LOCK(pg);
		if (pg->pg_jobc > 0 && --pg->pg_jobc == 0)
			orphanpg(pg);
		PGRP_UNLOCK(pg);
	}
	PROC_LOCK(p);
	proc_reparent(p, newparent);
	PROC_UNLOCK(p);
}

// Gives a detached process back to its parent from before the trace, or
// to process 1 when that one is gone (proctree_lock and the process lock
// held).
void ptrace_untrace(struct thread *td, struct proc *p)
{
	if (p->p_oppid != p->p_pptr->p_pid) {
		// The adoption was counted on the parent it is given back to.
		struct proc *pp;
		PROC_UNLOCK(p);
		pp = pfind(p->p_oppid);
		if (pp == nullptr) {
			pp = initproc;
		} else {
			if (pp->p_dbg_child > 0)
				pp->p_dbg_child--;
			PROC_UNLOCK(pp);
		}
		ptrace_reparent(p, pp);
		PROC_LOCK(p);
		if (pp == initproc)
			p->p_sigparent = SIGCHLD;
	}
	p->p_oppid = 0;
	p->p_flag &= ~(P_TRACED | P_WAITED);
	(void)td;
	EVENTHANDLER_INVOKE(app_debug_finish, p);
}

// Lets a stopped process run again, delivering data as its signal.
void ptrace_resume(struct proc *p, struct thread *td2, int req, int data)
{
	struct thread *td3;

	p->p_xstat = (u_short)data;
	p->p_xthread = nullptr;
	if ((p->p_flag & (P_STOPPED_SIG | P_STOPPED_TRACE)) != 0) {
		mtx_lock_spin(&sched_lock);
		td2->td_flags &= ~TDF_XSIG;
		td2->td_xsig = data;
		if (req == PT_DETACH) {
			FOREACH_THREAD_IN_PROC(p, td3)
				td3->td_flags &= ~TDF_DBSUSPEND;
		}
		mtx_unlock_spin(&sched_lock);
		thread_continued(p);
		p->p_flag &= ~(P_STOPPED_TRACE | P_STOPPED_SIG | P_WAITED);
		mtx_lock_spin(&sched_lock);
		thread_unsuspend(p);
		mtx_unlock_spin(&sched_lock);
	} else if (data != 0) {
		psignal(p, data);
	}
}

} // extern "C"

namespace {

// Checks of every request but trace-me, attach and clearing one's own
// step: traced by the caller and wholly stopped, the stop reported.
int check_stopped(struct thread *td, struct proc *p)
{
	static bool warned;

	if ((p->p_flag & P_TRACED) == 0)
		return EPERM;
	if (p->p_pptr != td->td_proc)
		return EBUSY;
	if ((p->p_flag & (P_STOPPED_SIG | P_STOPPED_TRACE)) == 0 ||
	    p->p_suspcount != p->p_numthreads || (p->p_flag & P_WAITED) == 0)
		return EBUSY;
	if ((p->p_flag & P_STOPPED_TRACE) == 0 && !warned) {
		warned = true;
		printf("P_STOPPED_TRACE not set.\n");
	}
	return 0;
}

int check_attach(struct thread *td, struct proc *p)
{
	if (p == td->td_proc)
		return EINVAL;
	if (p->p_flag & P_TRACED)
		return EBUSY;
	// A traced debugger cannot take one of its own ancestors.
	if (td->td_proc->p_flag & P_TRACED) {
		for (struct proc *pp = td->td_proc->p_pptr; pp != nullptr; pp = pp->p_pptr)
			if (pp == p)
				return EINVAL;
	}
	return 0;
}

int thread_list(struct proc *p, void *addr, int data, int *count)
{
	struct thread *td2;
	int n = 0, error = 0;

	int cap = data < p->p_numthreads ? data : p->p_numthreads;
	if (cap <= 0) {
		*count = 0;
		return 0;
	}
	auto buf = (int *)malloc((size_t)cap * sizeof(int), M_TEMP, M_NOWAIT);
	if (buf == nullptr)
		return ENOMEM;
	FOREACH_THREAD_IN_PROC(p, td2) {
		if (n >= cap)
			break;
		buf[n++] = td2->td_tid;
	}
	PROC_UNLOCK(p);
	error = copyout(buf, addr, (size_t)n * sizeof(int));
	free(buf, M_TEMP);
	PROC_LOCK(p);
	*count = cap;
	return error;
}

// The requests that need the target stopped; the process is locked and
// held, td2 is the thread addressed.
int stopped_request(struct thread *td, struct proc *p, struct thread *td2,
		    int req, void *addr, int data)
{
	int error = 0, word;

	switch (req) {
	case PT_READ_I:
	case PT_READ_D:
		PROC_UNLOCK(p);
		word = 0;
		error = rw_word(td, p, addr, &word, UIO_READ);
		PROC_LOCK(p);
		if (error == 0)
			td->td_retval[0] = word;
		return error;
	case PT_WRITE_I:
	case PT_WRITE_D:
		PROC_UNLOCK(p);
		word = data;
		error = rw_word(td, p, addr, &word, UIO_WRITE);
		PROC_LOCK(p);
		return error;
	case PT_IO:
		PROC_UNLOCK(p);
		error = do_io(td, p, (struct ptrace_io_desc *)addr);
		PROC_LOCK(p);
		return error;
	case PT_LWPINFO: {
		if (data <= 0 || data > (int)sizeof(struct ptrace_lwpinfo))
			return EINVAL;
		auto pl = (struct ptrace_lwpinfo *)addr;
		pl->pl_lwpid = td2->td_tid;
		pl->pl_event = (td2->td_flags & TDF_XSIG) ? PL_EVENT_SIGNAL : PL_EVENT_NONE;
		pl->pl_flags = 0;
		if (td2->td_pflags & TDP_SA) {
			pl->pl_flags = PL_FLAG_SA;
			if (td2->td_mailbox != nullptr)
				pl->pl_flags |= PL_FLAG_BOUND;
		}
		return 0;
	}
	case PT_GETNUMLWPS:
		td->td_retval[0] = p->p_numthreads;
		return 0;
	case PT_GETLWPLIST: {
		int n;
		error = thread_list(p, addr, data, &n);
		if (error == 0)
			td->td_retval[0] = n;
		return error;
	}
	case PT_CLEARSTEP:
		return ptrace_clear_single_step(td2);
	case PT_SETSTEP:
		return proc_sstep(td2);
	case PT_SUSPEND:
		mtx_lock_spin(&sched_lock);
		td2->td_flags |= TDF_DBSUSPEND;
		mtx_unlock_spin(&sched_lock);
		return 0;
	case PT_RESUME:
		mtx_lock_spin(&sched_lock);
		td2->td_flags &= ~TDF_DBSUSPEND;
		mtx_unlock_spin(&sched_lock);
		return 0;
	case PT_GETREGS:
		return proc_read_regs(td2, (struct reg *)addr);
	case PT_SETREGS:
		return proc_write_regs(td2, (struct reg *)addr);
	case PT_GETFPREGS:
		return proc_read_fpregs(td2, (struct fpreg *)addr);
	case PT_SETFPREGS:
		return proc_write_fpregs(td2, (struct fpreg *)addr);
	case PT_GETDBREGS:
		return proc_read_dbregs(td2, (struct dbreg *)addr);
	case PT_SETDBREGS:
		return proc_write_dbregs(td2, (struct dbreg *)addr);
	default:
		if (req >= PT_FIRSTMACH) {
			PROC_UNLOCK(p);
			error = cpu_ptrace(td2, req, addr, data);
			PROC_LOCK(p);
			return error;
		}
		return EINVAL;
	}
}

bool known_request(int req)
{
	switch (req) {
	case PT_TRACE_ME: case PT_READ_I: case PT_READ_D: case PT_WRITE_I:
	case PT_WRITE_D: case PT_CONTINUE: case PT_KILL: case PT_STEP:
	case PT_ATTACH: case PT_DETACH: case PT_IO: case PT_LWPINFO:
	case PT_GETNUMLWPS: case PT_GETLWPLIST: case PT_CLEARSTEP:
	case PT_SETSTEP: case PT_SUSPEND: case PT_RESUME: case PT_TO_SCE:
	case PT_TO_SCX: case PT_SYSCALL: case PT_GETREGS: case PT_SETREGS:
	case PT_GETFPREGS: case PT_SETFPREGS: case PT_GETDBREGS:
	case PT_SETDBREGS:
		return true;
	default:
		return req >= PT_FIRSTMACH;
	}
}

bool resumes(int req)
{
	switch (req) {
	case PT_CONTINUE: case PT_STEP: case PT_DETACH: case PT_TO_SCE:
	case PT_TO_SCX: case PT_SYSCALL: case PT_KILL: case PT_ATTACH:
		return true;
	default:
		return false;
	}
}

// The target of a request, locked, with the thread addressed.
int find_target(struct thread *td, int req, pid_t pid, struct proc **pp,
		struct thread **tdp)
{
	struct proc *p;
	struct thread *td2;

	if (req == PT_TRACE_ME) {
		p = td->td_proc;
		PROC_LOCK(p);
		td2 = td;
	} else if (pid < PID_MAX_TRACE) {
		if ((p = pfind(pid)) == nullptr)
			return ESRCH;
		td2 = (p->p_flag & P_STOPPED_TRACE) && p->p_xthread != nullptr
			  ? p->p_xthread : TAILQ_FIRST(&p->p_threads);
	} else if ((td2 = find_thread(pid, &p)) == nullptr) {
		return ESRCH;
	}
	*pp = p;
	*tdp = td2;
	return 0;
}

// Continue, step, kill, attach and detach: what they set before the
// process is let go.
int prepare_resume(struct thread *td, struct proc *p, struct thread *td2,
		   int req, void *addr, int *data)
{
	int error;

	switch (req) {
	case PT_ATTACH:
		p->p_flag |= P_TRACED;
		p->p_oppid = p->p_pptr->p_pid;
		if (p->p_pptr != td->td_proc) {
			struct proc *old = p->p_pptr;
			PROC_UNLOCK(p);
			PROC_LOCK(old);
			old->p_dbg_child++;
			PROC_UNLOCK(old);
			ptrace_reparent(p, td->td_proc);
			PROC_LOCK(p);
		}
		EVENTHANDLER_INVOKE(app_debug_start, p);
		*data = SIGSTOP;
		return 0;
	case PT_KILL:
		*data = SIGKILL;
		return 0;
	default:
		break;
	}
	if ((u_int)*data > 128)
		return EINVAL;
	if (req == PT_TO_SCE || req == PT_SYSCALL)
		p->p_stops |= S_PT_SCE;
	if (req == PT_TO_SCX || req == PT_SYSCALL)
		p->p_stops |= S_PT_SCX;
	if (req == PT_STEP && (error = proc_sstep(td2)) != 0)
		return error;
	if (addr != (void *)1) {
		if ((error = ptrace_set_pc(td2, (u_long)(uintptr_t)addr)) != 0)
			return error;
	}
	if (req == PT_DETACH)
		ptrace_untrace(td, p);
	return 0;
}

// Detaches a traced process its caller may not debug (proctree_lock and
// the process lock held; both are released). The caller's data goes
// along as the signal only when the caller may send it; the process
// resumes where it stopped: a caller refused the right to debug it does
// not choose where it runs.
void forced_detach(struct thread *td, struct proc *p, struct thread *td2, int data)
{
	if (data > 0 && data <= 128 && p_cansignal(td, p, data) != 0)
		data = 0;
	p->p_lock++;
	int error = prepare_resume(td, p, td2, PT_DETACH, (void *)1, &data);
	sx_xunlock(&proctree_lock);
	if (error == 0)
		ptrace_resume(p, td2, PT_DETACH, data);
	release_hold(p);
	PROC_UNLOCK(p);
}
} // namespace

extern "C" {

int proc_read_regs(struct thread *td, struct reg *regs)
{
	return resident(td) ? fill_regs(td, regs) : EIO;
}

int proc_write_regs(struct thread *td, struct reg *regs)
{
	return resident(td) ? set_regs(td, regs) : EIO;
}

int proc_read_fpregs(struct thread *td, struct fpreg *fpregs)
{
	return resident(td) ? fill_fpregs(td, fpregs) : EIO;
}

int proc_write_fpregs(struct thread *td, struct fpreg *fpregs)
{
	return resident(td) ? set_fpregs(td, fpregs) : EIO;
}

int proc_read_dbregs(struct thread *td, struct dbreg *dbregs)
{
	return resident(td) ? fill_dbregs(td, dbregs) : EIO;
}

int proc_write_dbregs(struct thread *td, struct dbreg *dbregs)
{
	return resident(td) ? set_dbregs(td, dbregs) : EIO;
}

int proc_sstep(struct thread *td)
{
	return resident(td) ? ptrace_single_step(td) : EIO;
}

// Bytes between a transfer and the process's memory, page by page. A
// write faults the page in copy-on-write, so a breakpoint in shared text
// stays in this process.
int proc_rwmem(struct proc *p, struct uio *uio)
{
	struct vmspace *vm = p->p_vmspace;
	bool writing = uio->uio_rw == UIO_WRITE;
	vm_prot_t prot = writing ? VM_PROT_WRITE | VM_PROT_OVERRIDE_WRITE : VM_PROT_READ;
	int error = 0;

	if (platform_proc_rwmem != nullptr && platform_proc_rwmem(p, uio, &error))
		return error;
	if (vm == nullptr)
		return EFAULT;
	while (uio->uio_resid > 0) {
		auto uva = (vm_offset_t)uio->uio_offset;
		vm_offset_t pageno = trunc_page(uva);
		u_int off = (u_int)(uva - pageno);
		int len = (int)PAGE_SIZE - (int)off;
		if (len > uio->uio_resid)
			len = uio->uio_resid;
		if (uva >= VM_MAXUSER_ADDRESS ||
		    vm_fault(&vm->map, pageno, prot,
			     writing ? VM_FAULT_DIRTY : VM_FAULT_NORMAL) != VMR_SUCCESS)
			return EFAULT;
		vm_page_t m = hold_page(&vm->map, pageno, prot, !writing);
		if (m == nullptr)
			return EFAULT;
		struct sf_buf *sf = sf_buf_alloc(m, 0);
		error = uiomove((char *)sf_buf_kva(sf) + off, len, uio);
		sf_buf_free(sf);
		mtx_lock(&vm_page_queue_mtx);
		vm_page_unhold(m);
		mtx_unlock(&vm_page_queue_mtx);
		if (error != 0)
			return error;
	}
	return 0;
}

int kern_ptrace(struct thread *td, int req, pid_t pid, void *addr, int data)
{
	struct proc *p;
	struct thread *td2;
	int error;

	if (!known_request(req))
		return EINVAL;
	sx_xlock(&proctree_lock);
	if ((error = find_target(td, req, pid, &p, &td2)) != 0) {
		sx_xunlock(&proctree_lock);
		return error;
	}
	if (p->p_flag & P_WEXIT) {
		error = ESRCH;
		goto fail;
	}
	if ((error = p_cansee(td, p)) != 0)
		goto fail;
	if (req != PT_TRACE_ME && p_candebug(td, p) != 0) {
		// A traced process the caller may not debug is let go; the
		// call fails whatever the detach does.
		if (p->p_flag & P_TRACED) {
			forced_detach(td, p, td2, data);
		} else {
			PROC_UNLOCK(p);
			sx_xunlock(&proctree_lock);
		}
		return EPERM;
	}
	if (p->p_flag & P_SYSTEM) {
		error = EINVAL;
		goto fail;
	}
	if (req == PT_ATTACH && (error = check_attach(td, p)) != 0)
		goto fail;
	if (req != PT_TRACE_ME && req != PT_ATTACH &&
	    !(req == PT_CLEARSTEP && td2 == td) &&
	    (error = check_stopped(td, p)) != 0)
		goto fail;

	// Held, so it is neither reaped nor swapped out meanwhile, and brought
	// back in when it is out: the register requests need its stacks.
	p->p_lock++;
	faultin(p);
	td->td_retval[0] = 0;
	if (req == PT_TRACE_ME) {
		p->p_flag |= P_TRACED;
		p->p_oppid = p->p_pptr->p_pid;
		EVENTHANDLER_INVOKE(app_debug_start, p);
	} else if (resumes(req)) {
		error = prepare_resume(td, p, td2, req, addr, &data);
		if (error == 0) {
			sx_xunlock(&proctree_lock);
			ptrace_resume(p, td2, req, data);
			release_hold(p);
			PROC_UNLOCK(p);
			return 0;
		}
	} else {
		sx_xunlock(&proctree_lock);
		error = stopped_request(td, p, td2, req, addr, data);
		release_hold(p);
		PROC_UNLOCK(p);
		return error;
	}
	release_hold(p);
fail:
	PROC_UNLOCK(p);
	sx_xunlock(&proctree_lock);
	return error;
}

int ptrace(struct thread *td, void *args)
{
	auto uap = static_cast<struct ptrace_args *>(args);
	union ptrace_records r;
	void *addr = &r;
	int error = 0;

	switch (uap->req) {
	case PT_GETREGS: case PT_GETFPREGS: case PT_GETDBREGS: case PT_LWPINFO:
		break;
	case PT_SETREGS:
		error = copyin(uap->addr, &r.reg, sizeof(r.reg));
		break;
	case PT_SETFPREGS:
		error = copyin(uap->addr, &r.fpreg, sizeof(r.fpreg));
		break;
	case PT_SETDBREGS:
		error = copyin(uap->addr, &r.dbreg, sizeof(r.dbreg));
		break;
	case PT_IO:
		error = copyin(uap->addr, &r.piod, sizeof(r.piod));
		break;
	default:
		addr = uap->addr;
		break;
	}
	if (error != 0)
		return error;
	if ((error = kern_ptrace(td, uap->req, uap->pid, addr, uap->data)) != 0)
		return error;
	switch (uap->req) {
	case PT_IO:
		return copyout(&r.piod, uap->addr, sizeof(r.piod));
	case PT_GETREGS:
		return copyout(&r.reg, uap->addr, sizeof(r.reg));
	case PT_GETFPREGS:
		return copyout(&r.fpreg, uap->addr, sizeof(r.fpreg));
	case PT_GETDBREGS:
		return copyout(&r.dbreg, uap->addr, sizeof(r.dbreg));
	case PT_LWPINFO:
		return copyout(&r.pl, uap->addr, (size_t)uap->data);
	default:
		return 0;
	}
}

// A stop point of the stop-event mask: waits until released (process
// lock held).
void stopevent(struct proc *p, u_int event, u_int val)
{
	PROC_LOCK_ASSERT(p, MA_OWNED);
	p->p_step = 1;
	do {
		p->p_xstat = (u_short)val;
		p->p_xthread = nullptr;
		p->p_stype = event;
		wakeup(&p->p_stype);
		msleep(&p->p_step, &p->p_mtx, PWAIT, "stopevent", 0);
	} while (p->p_step);
}

} // extern "C"

namespace {
void ptrace_sysent(void *)
{
	sysent[SYS_ptrace] = {SYF_MPSAFE | 4, ptrace, 0, 0, 0, 0};
}
} // namespace
SYSINIT(ptrace_sysent, SI_SUB_INTRINSIC, SI_ORDER_ANY, ptrace_sysent, nullptr);
