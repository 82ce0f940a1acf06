// The platform control call: watchdog marks on process trees, FIPS error
// reports and the FIPS level, process-filter registrations on every
// process, and binding the calling thread to a processor.

#include "sys/errno.h"
#include "sys/event.h"
#include "sys/eventvar.h"
#include "sys/file.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/signal.h"
#include "sys/smp.h"
#include "sys/sx.h"
#include "sys/sysproto.h"
#include "sys/systm.h"
#include "sys/ucred.h"

extern "C" {
int fips_level = -1;
// Termination by a signal arrives with the signal subsystem's exit path.
void sigexit(struct thread *td, int sig) __attribute__((weak));
}

// Text a user chose, made safe to print in a console line: control and
// non-ASCII bytes (a newline, a terminal escape) and the backslash itself
// become \xHH and \\, so the text cannot end the line or pass for a
// kernel message. Writes at most size bytes, terminated.
static void fips_escape(char *out, size_t size, const char *in)
{
	static const char hex[] = "0123456789abcdef";
	size_t n = 0;
	for (; *in != '\0'; in++) {
		auto c = (unsigned char)*in;
		char esc[4] = {'\\', c == '\\' ? '\\' : 'x', hex[c >> 4], hex[c & 15]};
		size_t len = c == '\\' ? 2 : (c < 0x20 || c >= 0x7f) ? 4 : 1;
		if (n + len >= size)
			break;
		if (len == 1)
			out[n++] = (char)c;
		else
			for (size_t i = 0; i < len; i++)
				out[n++] = esc[i];
	}
	out[n] = '\0';
}

extern "C" int fips_error(struct thread *td, int code, const char *message)
{
	struct proc *p = td->td_proc;
	char prefix[64], comm[4 * MAXCOMLEN + 1];
	// Every byte of a 255-byte message may take four.
	size_t textlen = 4 * strlen(message) + 1;
	auto *text = static_cast<char *>(malloc(textlen, M_TEMP, M_WAITOK));

	fips_escape(comm, sizeof(comm), p->p_comm);
	fips_escape(text, textlen, message);
	if (p->p_flag & P_KTHREAD)
		snprintf(prefix, sizeof(prefix), "kthread %d (%s), ", p->p_pid, comm);
	else
		snprintf(prefix, sizeof(prefix), "pid %d (%s), uid %d, ", p->p_pid, comm,
			 td->td_ucred->cr_uid);
	kern_log(LOG_ERR, "%sFIPS error %d: %s\n", prefix, code, text);
	free(text, M_TEMP);
	if (!(p->p_flag & P_KTHREAD)) {
		PROC_LOCK(p);
		if (sigexit != nullptr)
			sigexit(td, SIGABRT); // does not return
		psignal(p, SIGABRT);
		PROC_UNLOCK(p);
	}
	return 1;
}

// Takes the mark off c; true when it was set.
static bool wdog_take(struct proc *c)
{
	PROC_LOCK(c);
	bool marked = c->p_mflag & PM_WDOG_PET;
	c->p_mflag &= ~PM_WDOG_PET;
	PROC_UNLOCK(c);
	return marked;
}

// The first process from c on along a sibling list that carried the mark.
static struct proc *wdog_next_marked(struct proc *c)
{
	for (; c != nullptr; c = LIST_NEXT(c, p_sibling))
		if (wdog_take(c))
			return c;
	return nullptr;
}

// Clears the mark on every marked descendant of top; an unmarked child's
// subtree is left alone. The walk keeps its place in the tree instead of
// recursing, so a deep tree cannot exhaust the kernel stack.
static void wdog_clear_tree(struct proc *top)
{
	sx_slock(&proctree_lock);
	struct proc *p = top;
	for (;;) {
		struct proc *c = wdog_next_marked(LIST_FIRST(&p->p_children));
		if (c != nullptr) {
			p = c;
			continue;
		}
		// p's subtree is done: go on with its next marked sibling, or
		// climb.
		while (p != top && (c = wdog_next_marked(LIST_NEXT(p, p_sibling))) == nullptr)
			p = p->p_pptr;
		if (p == top)
			break;
		p = c;
	}
	sx_sunlock(&proctree_lock);
}

struct vrdn_fips_err {
	int32_t code;
	int32_t len;
	uint32_t msg;
};
static_assert(sizeof(struct vrdn_fips_err) == 12);

struct vrdn_allproc {
	int32_t kq;
	uint32_t fflags;
	uint32_t udata;
};
static_assert(sizeof(struct vrdn_allproc) == 12);

extern "C" int vrdn_kevent_allproc(struct thread *td, struct vrdn_allproc *rec)
{
	struct file *fp;
	struct kqueue *kq;
	int error;

	if ((error = fget(td, rec->kq, &fp)) != 0)
		return error;
	if ((error = kqueue_aquire(fp, &kq)) != 0) {
		fdrop(fp, td);
		return error;
	}
	sx_slock(&allproc_lock);
	struct proc *p;
	LIST_FOREACH(p, &allproc, p_list) {
		if ((p->p_flag & P_SYSTEM) && p->p_pid != 1)
			continue;
		struct kevent kev = {(uint32_t)p->p_pid, EVFILT_PROC, EV_ADD, rec->fflags, 0,
				     rec->udata};
		if ((error = kqueue_register(kq, &kev, td, 0)) != 0)
			break;
	}
	sx_sunlock(&allproc_lock);
	kqueue_release(kq, 0);
	fdrop(fp, td);
	return error;
}

// Giant dropped completely, and its depth to take it back at.
static int giant_drop(void)
{
	int n = 0;
	while (mtx_owned(&Giant)) {
		mtx_unlock(&Giant);
		n++;
	}
	return n;
}

static void giant_restore(int n)
{
	while (n-- > 0)
		mtx_lock(&Giant);
}

struct vrdnsys_args {
	int op;
	void *arg;
};

extern "C" int vrdnsys(struct thread *td, void *v)
{
	auto uap = static_cast<struct vrdnsys_args *>(v);
	struct proc *p = td->td_proc;
	int error = 0;

	switch (uap->op) {
	case 4:
		// A marked process's exit leaves the armed watchdog unpetted,
		// which ends in a panic: the mark takes the privilege a
		// reboot takes.
		if ((error = suser(td)) != 0)
			return error;
		PROC_LOCK(p);
		p->p_mflag |= PM_WDOG_PET;
		PROC_UNLOCK(p);
		return 0;
	case 5: {
		bool held = PROC_LOCKED(p);
		if (!held)
			PROC_LOCK(p);
		p->p_mflag &= ~PM_WDOG_PET;
		if (!held)
			PROC_UNLOCK(p);
		wdog_clear_tree(p);
		return 0;
	}
	case 6: {
		struct vrdn_fips_err rep;
		char msg[256];
		if ((error = copyin(uap->arg, &rep, sizeof(rep))) != 0) {
			snprintf(msg, sizeof(msg), "botched call: error=%d", error);
			return fips_error(td, -1, msg);
		}
		if (rep.len <= 0) {
			snprintf(msg, sizeof(msg), "unknown error=%d", 0);
		} else {
			int len = rep.len > 255 ? 255 : rep.len;
			if ((error = copyin((void *)(uintptr_t)rep.msg, msg, len)) != 0)
				snprintf(msg, sizeof(msg), "unknown error=%d", error);
			else
				msg[len] = '\0';
		}
		return fips_error(td, rep.code, msg);
	}
	case 7:
		if (td->td_ucred->cr_ruid != 0)
			return EPERM;
		[[fallthrough]];
	case 8:
		td->td_retval[0] = fips_level;
		return 0;
	case 9:
		return 0;
	case 10: {
		struct vrdn_allproc rec;
		if ((error = suser(td)) != 0)
			return error;
		if ((error = copyin(uap->arg, &rec, sizeof(rec))) != 0)
			return error;
		return vrdn_kevent_allproc(td, &rec);
	}
	case 11: {
		int n = giant_drop();
		int cpu;
		error = copyin(uap->arg, &cpu, sizeof(cpu));
		// A number outside the processors present would reach any bit.
		if (error == 0 && (cpu < 0 || cpu > mp_maxid || !(all_cpus & (1u << cpu))))
			error = EPERM;
		if (error == 0) {
			mtx_lock_spin(&sched_lock);
			sched_bind(td, cpu);
			mtx_unlock_spin(&sched_lock);
		}
		giant_restore(n);
		return error;
	}
	case 12: {
		int n = giant_drop();
		mtx_lock_spin(&sched_lock);
		if (sched_is_bound(td))
			sched_unbind(td);
		mtx_unlock_spin(&sched_lock);
		giant_restore(n);
		return 0;
	}
	default:
		return ENOENT;
	}
}
