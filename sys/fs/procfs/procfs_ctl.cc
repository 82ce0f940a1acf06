// procfs's debugger files: "ctl" (trace control and signals), the
// register files, "mem" with its stop-event ioctls and last close.

#include "sys/types.h"
#include "sys/systm.h"
#include "sys/kernel.h"
#include "sys/errno.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/ptrace.h"
#include "sys/sbuf.h"
#include "sys/signal.h"
#include "sys/signalvar.h"
#include "sys/sx.h"
#include "sys/uio.h"
#include "i386/include/reg.h"
#include "vm/vm_extern.h"

#include "fs/procfs/procfs.h"

// Sleeps of "wait" and PIOCWAIT.
#define PROCFS_PRI 92

namespace {

bool traced_stopped_child(struct thread *td, struct proc *p)
{
	return (p->p_flag & P_TRACED) && P_SHOULDSTOP(p) && p->p_pptr == td->td_proc;
}

int procfs_attach(struct thread *td, struct proc *p)
{
	sx_xlock(&proctree_lock);
	PROC_LOCK(p);
	int error = p_candebug(td, p);
	if (error == 0 && (p->p_flag & P_TRACED))
		error = EBUSY;
	if (error == 0 && p == td->td_proc)
		error = EINVAL;
	if (error == 0) {
		p->p_flag |= P_TRACED;
		if (!(p->p_sflag & PS_INMEM))
			faultin(p);
		p->p_xstat = 0;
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
		psignal(p, SIGSTOP);
	}
	PROC_UNLOCK(p);
	sx_xunlock(&proctree_lock);
	return error;
}

// Only the tracer, or a caller that may debug the process, takes it away
// from its tracer.
int procfs_detach(struct thread *td, struct proc *p)
{
	sx_xlock(&proctree_lock);
	PROC_LOCK(p);
	if (!(p->p_flag & P_TRACED)) {
		PROC_UNLOCK(p);
		sx_xunlock(&proctree_lock);
		return 0;
	}
	if (p->p_pptr != td->td_proc && p_candebug(td, p) != 0) {
		PROC_UNLOCK(p);
		sx_xunlock(&proctree_lock);
		return EPERM;
	}
	SIGDELSET(p->p_siglist, SIGTRAP);
	struct thread *td2;
	FOREACH_THREAD_IN_PROC(p, td2)
		SIGDELSET(td2->td_siglist, SIGTRAP);
	ptrace_untrace(td, p);
	sx_xunlock(&proctree_lock);
	wakeup(td->td_proc);
	if (P_SHOULDSTOP(p))
		ptrace_resume(p, FIRST_THREAD_IN_PROC(p), PT_DETACH, 0);
	PROC_UNLOCK(p);
	return 0;
}

// Nothing wakes the process's own channel when it stops (its parent's
// is), so the sleep looks again every tenth of a second.
int procfs_wait_sleep(struct proc *p, const char *wmesg)
{
	int error = msleep(p, &p->p_mtx, PROCFS_PRI | PCATCH, wmesg, hz / 10 + 1);
	return error == EWOULDBLOCK ? 0 : error;
}

// An exiting process never stops, and waits for our hold to go: give up.
int procfs_wait(struct thread *td, struct proc *p)
{
	int error = 0;
	if (p->p_flag & P_TRACED) {
		while (error == 0 && !P_SHOULDSTOP(p) && (p->p_flag & P_TRACED) &&
		       p->p_pptr == td->td_proc && !(p->p_flag & P_WEXIT))
			error = procfs_wait_sleep(p, "procfsx");
		if (error == 0 && !traced_stopped_child(td, p))
			error = EBUSY;
	} else {
		while (error == 0 && !P_SHOULDSTOP(p) && !(p->p_flag & P_WEXIT))
			error = procfs_wait_sleep(p, "procfs");
		if (error == 0 && !P_SHOULDSTOP(p))
			error = ESRCH;
	}
	return error;
}

} // namespace

extern "C" {

int procfs_control(struct thread *td, struct proc *p, int op)
{
	switch (op) {
	case PROCFS_CTL_ATTACH:
		return procfs_attach(td, p);
	case PROCFS_CTL_DETACH:
		return procfs_detach(td, p);
	case PROCFS_CTL_STEP:
	case PROCFS_CTL_RUN:
	case PROCFS_CTL_WAIT:
		break;
	default:
		panic("procfs_control");
	}
	PROC_LOCK(p);
	int error = p_candebug(td, p);
	if (error == 0 && op != PROCFS_CTL_WAIT && !traced_stopped_child(td, p))
		error = EBUSY;
	if (error != 0) {
		PROC_UNLOCK(p);
		return error;
	}
	if (op == PROCFS_CTL_WAIT) {
		error = procfs_wait(td, p);
		PROC_UNLOCK(p);
		return error;
	}
	p->p_xstat = 0;
	struct thread *td2 = FIRST_THREAD_IN_PROC(p);
	if (op == PROCFS_CTL_STEP && (error = proc_sstep(td2)) != 0) {
		PROC_UNLOCK(p);
		return error;
	}
	// Run and step both let the stopped process go on.
	ptrace_resume(p, td2, op == PROCFS_CTL_STEP ? PT_STEP : PT_CONTINUE, 0);
	PROC_UNLOCK(p);
	return 0;
}

PROCFS_FILL(procfs_doprocctl)
{
	(void)pn;
	if (uio == nullptr || uio->uio_rw != UIO_WRITE || sb == nullptr)
		return EOPNOTSUPP;
	sbuf_finish(sb);
	const char *text = sbuf_data(sb);
	size_t len = procfs_trim(text, (size_t)sbuf_len(sb));
	int op = procfs_findname(ctlnames, text, len);
	if (op != -1) {
		printf("procfs: got a %.*s command\n", (int)len, text);
		return procfs_control(td, p, op);
	}
	int sig = procfs_findname(signames, text, len);
	if (sig == -1)
		return EOPNOTSUPP;
	printf("procfs: got a sig%.*s\n", (int)len, text);
	PROC_LOCK(p);
	// A descriptor opened earlier must not outlive the right to signal.
	int error = p_cansignal(td, p, sig);
	if (error != 0) {
		PROC_UNLOCK(p);
		return error;
	}
	if (traced_stopped_child(td, p))
		ptrace_resume(p, FIRST_THREAD_IN_PROC(p), PT_CONTINUE, sig);
	else
		psignal(p, sig);
	PROC_UNLOCK(p);
	return 0;
}

} // extern "C"

namespace {

// One register record through a raw transfer at its offset; the offset
// goes back to 0 so every access starts at the record's beginning.
template <typename Rec>
int procfs_regfile(struct thread *td, struct proc *p, struct uio *uio,
		   int (*readfn)(struct thread *, Rec *), int (*writefn)(struct thread *, Rec *),
		   bool need_stop)
{
	Rec r;
	PROC_LOCK(p);
	if (p_candebug(td, p) != 0) {
		PROC_UNLOCK(p);
		uio->uio_offset = 0;
		return EPERM;
	}
	int error = readfn(FIRST_THREAD_IN_PROC(p), &r);
	PROC_UNLOCK(p);
	if (error == 0) {
		off_t off = uio->uio_offset;
		if (off >= 0 && off < (off_t)sizeof(r)) {
			int n = (int)sizeof(r) - (int)off;
			if (n > uio->uio_resid)
				n = uio->uio_resid;
			error = uiomove((char *)&r + off, n, uio);
		}
	}
	if (error == 0 && uio->uio_rw == UIO_WRITE) {
		PROC_LOCK(p);
		if (need_stop && !P_SHOULDSTOP(p))
			error = EBUSY;
		else
			error = writefn(FIRST_THREAD_IN_PROC(p), &r);
		PROC_UNLOCK(p);
	}
	uio->uio_offset = 0;
	return error;
}

} // namespace

extern "C" {

PROCFS_FILL(procfs_doprocregs)
{
	(void)pn, (void)sb;
	return procfs_regfile<struct reg>(td, p, uio, proc_read_regs, proc_write_regs, true);
}

PROCFS_FILL(procfs_doprocfpregs)
{
	(void)pn, (void)sb;
	return procfs_regfile<struct fpreg>(td, p, uio, proc_read_fpregs, proc_write_fpregs,
					    true);
}

PROCFS_FILL(procfs_doprocdbregs)
{
	(void)pn, (void)sb;
	return procfs_regfile<struct dbreg>(td, p, uio, proc_read_dbregs, proc_write_dbregs,
					    false);
}

PROCFS_FILL(procfs_doprocmem)
{
	(void)pn, (void)sb;
	if (uio->uio_resid == 0)
		return 0;
	PROC_LOCK(p);
	int error = p_candebug(td, p);
	PROC_UNLOCK(p);
	if (error == 0)
		error = proc_rwmem(p, uio);
	return error;
}

int procfs_ioctl(struct thread *td, struct proc *p, struct pfs_node *, unsigned long cmd,
		 void *data)
{
	auto *word = static_cast<u_int *>(data);
	int error = 0;
	PROC_LOCK(p);
	switch (cmd) {
	case PIOCBIS:
	case PIOCBIS_OLD:
		p->p_stops |= *word;
		break;
	case PIOCBIC:
	case PIOCBIC_OLD:
		p->p_stops &= ~*word;
		break;
	case PIOCSFL:
	case PIOCSFL_OLD: {
		u_char flags = (u_char)*word;
		if ((flags & PF_ISUGID) && (error = priv_check(td, PRIV_ROOT)) != 0)
			break;
		p->p_pfsflags = flags;
		break;
	}
	case PIOCGFL:
		*word = p->p_pfsflags;
		break;
	case PIOCWAIT:
	case PIOCSTATUS: {
		// Exit wakes the stop-reason word too; it ends the wait.
		if (cmd == PIOCWAIT) {
			while (p->p_step == 0 && error == 0 && !(p->p_flag & P_WEXIT))
				error = msleep(&p->p_stype, &p->p_mtx, PROCFS_PRI | PCATCH,
					       "pioctl", 0);
			if (error == 0 && p->p_step == 0)
				error = ESRCH;
		}
		auto *ps = static_cast<struct procfs_status *>(data);
		ps->state = p->p_step == 0;
		ps->flags = 0;
		ps->events = p->p_stops;
		ps->why = p->p_step ? p->p_stype : 0;
		ps->val = p->p_step ? p->p_xstat : 0;
		break;
	}
	case PIOCCONT:
	case PIOCCONT_OLD:
		if (p->p_step == 0)
			break;
		if (*word > 128) {
			error = EINVAL;
			break;
		}
		if (*word != 0)
			psignal(p, (int)*word);
		p->p_step = 0;
		wakeup(&p->p_step);
		break;
	default:
		error = ENOTTY;
		break;
	}
	PROC_UNLOCK(p);
	return error;
}

// A debugger that goes away lets the process go, unless it lingers.
int procfs_close(struct thread *, struct proc *p, struct pfs_node *)
{
	if (p != nullptr && !(p->p_pfsflags & PF_LINGER)) {
		p->p_pfsflags = 0;
		p->p_stops = 0;
		p->p_step = 0;
		wakeup(&p->p_step);
	}
	return 0;
}

} // extern "C"
