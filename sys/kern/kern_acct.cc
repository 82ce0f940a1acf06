// Process accounting: one 48-byte record appended for every process that
// exits while accounting is on, and the "accounting" process that
// suspends it while the file system runs short of space.

#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/syscall.h"
#include "sys/systm.h"
#include "sys/timetc.h"
#include "sys/tty.h"
#include "sys/ucred.h"
#include "sys/vnode.h"

// Switches process accounting on and off, writes the records and watches the free space. acct()
// opens the file and publishes it, with its credential and open flags, under acct_sx; acct_process
// takes that lock shared to append the record of an exiting process. acct_thread runs acctwatch at
// intervals, which sets or clears the acct_suspended that acct_process tests. acct_state is the
// handshake with that thread: it marks itself running, and acct() or acctwatch asks it to leave. A
// null acct_vp means accounting is off.
typedef uint16_t comp_t;

// The record, little-endian on this machine.
struct acct {
	char ac_comm[16];
	comp_t ac_utime;
	comp_t ac_stime;
	comp_t ac_etime;
	uint16_t ac_pad0;
	uint32_t ac_btime;
	uint32_t ac_uid;
	uint32_t ac_gid;
	uint16_t ac_mem;
	comp_t ac_io;
	uint32_t ac_tty;
	uint8_t ac_flag;
	uint8_t ac_pad1[3];
};
// Readers of the file depend on this layout, so a field that moves or changes size stops the
// build.
static_assert(sizeof(struct acct) == 48);
static_assert(offsetof(struct acct, ac_utime) == 16);
static_assert(offsetof(struct acct, ac_etime) == 20);
static_assert(offsetof(struct acct, ac_btime) == 24);
static_assert(offsetof(struct acct, ac_uid) == 28);
static_assert(offsetof(struct acct, ac_gid) == 32);
static_assert(offsetof(struct acct, ac_mem) == 36);
static_assert(offsetof(struct acct, ac_io) == 38);
static_assert(offsetof(struct acct, ac_tty) == 40);
static_assert(offsetof(struct acct, ac_flag) == 44);

constexpr int LEASE_WRITE = 2; // the lease a write asks of the file system

#define ACCT_RUNNING 0x1
// Only a request: acct() withdraws it if accounting is switched on again before the thread has
// acted on it.
#define ACCT_EXITREQ 0x2

extern "C" {
comp_t encode_comp_t(u_long s, u_long us);
int acct(struct thread *td, void *args);
int acct_process(struct thread *td);
int sysctl_acct_chkfreq(SYSCTL_HANDLER_ARGS);
}

namespace {
struct sx acct_sx;
struct vnode *acct_vp;
struct ucred *acct_cred;
int acct_flags;
int acct_suspended;
int acct_state;
int acctsuspend = 2;
int acctresume = 4;
int acctchkfreq = 15;

struct acct_args {
	const char *path;
};

// With acct_sx held exclusively.
void acct_disable(struct thread *td)
{
	(void)vn_close(acct_vp, acct_flags, acct_cred, td);
	// Freed only after vn_close, which still uses the credential.
	crfree(acct_cred);
	acct_vp = nullptr;
	acct_cred = nullptr;
	acct_flags = 0;
	kern_log(LOG_NOTICE, "Accounting disabled\n");
}

uint16_t average_memory(const struct rusage *ru, const struct timeval *ut,
			const struct timeval *st)
{
	// CPU time in clock ticks. With hz 100, 1.5 s user and 0.5 s system give 1 * 100 + 1000000 /
	// 10000 = 200 ticks, so a memory sum of 20000 averages 100. Under one tick the result is 0,
	// which avoids a division by zero.
	int64_t t = ((int64_t)ut->tv_sec + st->tv_sec) * hz +
		    ((int64_t)ut->tv_usec + st->tv_usec) / (1000000 / hz);
	if (t == 0)
		return 0;
	int64_t mem = (int64_t)ru->ru_ixrss + ru->ru_idrss + ru->ru_isrss;
	return (uint16_t)(mem / t);
}

// Process lock held.
void fill_record(struct proc *p, struct acct *ac)
{
	struct timeval ut, st, now;
	struct pstats *ps = p->p_stats;

	memset(ac, 0, sizeof(*ac));
	memcpy(ac->ac_comm, p->p_comm, sizeof(ac->ac_comm));
	calcru(p, &ut, &st);
	ac->ac_utime = encode_comp_t((u_long)ut.tv_sec, (u_long)ut.tv_usec);
	ac->ac_stime = encode_comp_t((u_long)st.tv_sec, (u_long)st.tv_usec);
	// p_start is time since boot, so boottime turns it into a calendar date. The elapsed time
	// below subtracts two uptimes and is not disturbed when the clock is set.
	ac->ac_btime = (uint32_t)(boottime.tv_sec + ps->p_start.tv_sec);
	microuptime(&now);
	timevalsub(&now, &ps->p_start);
	ac->ac_etime = encode_comp_t((u_long)now.tv_sec, (u_long)now.tv_usec);
	ac->ac_mem = average_memory(&ps->p_ru, &ut, &st);
	// Passing the block count as seconds scales it by 64: 10 blocks are encoded as 640.
	ac->ac_io = encode_comp_t((u_long)(ps->p_ru.ru_inblock + ps->p_ru.ru_oublock), 0);
	ac->ac_uid = p->p_ucred->cr_ruid;
	ac->ac_gid = p->p_ucred->cr_rgid;
	ac->ac_tty = 0xffffffffu;
	SESS_LOCK(p->p_pgrp->pg_session);
	struct tty *tp = p->p_pgrp->pg_session->s_ttyp;
	if ((p->p_flag & P_CONTROLT) && tp != nullptr && tp->t_dev != nullptr)
		ac->ac_tty = dev2udev(tp->t_dev);
	SESS_UNLOCK(p->p_pgrp->pg_session);
	ac->ac_flag = (uint8_t)p->p_acflag;
}

// The dying process's own file-size limit must not stop the write.
void lift_file_size_limit(struct proc *p)
{
	// Limits can be shared between processes, so a private copy is changed and swapped in. Only
	// the soft limit is raised.
	struct plimit *newlim = lim_alloc(), *oldlim;

	PROC_LOCK(p);
	oldlim = p->p_limit;
	lim_copy(newlim, oldlim);
	newlim->pl_rlimit[RLIMIT_FSIZE].rlim_cur = RLIM_INFINITY;
	p->p_limit = newlim;
	PROC_UNLOCK(p);
	lim_free(oldlim);
}

// With acct_sx held.
void acctwatch(struct thread *td)
{
	struct statfs sb;

	if (acct_vp == nullptr) {
		acct_state |= ACCT_EXITREQ;
		return;
	}
	mtx_lock(&Giant);
	// The vnode has been taken away, as by a forced unmount, so accounting ends and the thread
	// with it.
	if (acct_vp->v_type == VBAD) {
		acct_disable(td);
		mtx_unlock(&Giant);
		acct_state |= ACCT_EXITREQ;
		return;
	}
	int error = __vfs_statfs(acct_vp->v_mount, &sb, td);
	mtx_unlock(&Giant);
	if (error != 0)
		return;
	if (acct_suspended) {
		// Two thresholds keep the state from flapping. With 1000000 blocks and the defaults,
		// accounting stops at 20000 free or fewer and resumes above 40000; in between nothing
		// changes. The signed comparison copes with a negative f_bavail.
		if (sb.f_bavail > (int64_t)(acctresume * sb.f_blocks / 100)) {
			acct_suspended = 0;
			kern_log(LOG_NOTICE, "Accounting resumed\n");
		}
	} else if (sb.f_bavail <= (int64_t)(acctsuspend * sb.f_blocks / 100)) {
		acct_suspended = 1;
		kern_log(LOG_NOTICE, "Accounting suspended\n");
	}
}

void acct_thread(void *)
{
	struct thread *td = curthread;

	mtx_lock_spin(&sched_lock);
	sched_prio(td, 127);
	mtx_unlock_spin(&sched_lock);
	sx_xlock(&acct_sx);
	// acct() may start a second thread before the first has marked itself running; the later one
	// leaves here.
	if (acct_state & ACCT_RUNNING) {
		sx_xunlock(&acct_sx);
		kthread_exit(0);
	}
	acct_state |= ACCT_RUNNING;
	while ((acct_state & ACCT_EXITREQ) == 0) {
		acctwatch(td);
		if (acct_state & ACCT_EXITREQ)
			break;
		// Dropped while asleep so that exits and acct() can proceed. Both ways out of the loop
		// hold the lock, as clearing acct_state requires.
		sx_xunlock(&acct_sx);
		(void)tsleep(&acct_state, 127, "-", acctchkfreq * hz);
		sx_xlock(&acct_sx);
	}
	acct_state = 0;
	sx_xunlock(&acct_sx);
	kthread_exit(0);
}

int acct_open(struct thread *td, const char *path, struct vnode **vpp, int *flagsp)
{
	struct nameidata nd;
	int flags = FWRITE | FAPPEND, error;

	NDINIT(&nd, NAMEI_LOOKUP, 0, UIO_USERSPACE, path, td);
	if ((error = vn_open(&nd, &flags, 0, -1)) != 0)
		return error;
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	VOP_UNLOCK(nd.ni_vp, 0, td);
	// Devices, directories and the like are refused, and the vnode just opened is closed again.
	if (nd.ni_vp->v_type != VREG) {
		(void)vn_close(nd.ni_vp, flags, td->td_ucred, td);
		return EACCES;
	}
	*vpp = nd.ni_vp;
	*flagsp = flags;
	return 0;
}

void acct_init(void *)
{
	sx_init(&acct_sx, "acct_sx");
}
} // namespace
SYSINIT(acct_init, SI_SUB_LOCK, SI_ORDER_ANY, acct_init, nullptr);

SYSCTL_INT(_kern, OID_AUTO, acct_suspend, CTLFLAG_RW, &acctsuspend, 0,
	   "percentage of free disk space below which accounting stops");
SYSCTL_INT(_kern, OID_AUTO, acct_resume, CTLFLAG_RW, &acctresume, 0,
	   "percentage of free disk space above which accounting resumes");
SYSCTL_PROC(_kern, OID_AUTO, acct_chkfreq, CTLTYPE_INT | CTLFLAG_RW, &acctchkfreq,
	    0, sysctl_acct_chkfreq, "I", "frequency for checking the free space");
SYSCTL_INT(_kern, OID_AUTO, acct_suspended, CTLFLAG_RD, &acct_suspended, 0,
	   "Accounting suspended or not");

extern "C" {

// 13-bit mantissa in 1/64 s, 3-bit base-8 exponent, rounded.
comp_t encode_comp_t(u_long s, u_long us)
{
	// For 129.0625 s this is 8260. One shift leaves 1032 with exponent 1, the dropped half rounds
	// it to 1033, and the result is 8192 + 1033 = 9225.
	u_long value = s * 64 + us / 15625;
	int exp = 0, rnd = 0;

	while (value > 8191) {
		rnd = value & 0x4;
		value >>= 3;
		exp++;
	}
	if (rnd) {
		value++;
		// Rounding 8191 up gives 8192, which no longer fits 13 bits, so it becomes 1024 with the
		// next exponent.
		if (value > 8191) {
			value >>= 3;
			exp++;
		}
	}
	return (comp_t)(exp * 8192 + value);
}

int sysctl_acct_chkfreq(SYSCTL_HANDLER_ARGS)
{
	int value = acctchkfreq;
	int error = sysctl_handle_int(oidp, &value, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	// Zero must not get through: tsleep takes a timeout of 0 as no timeout at all.
	if (value <= 0)
		return EINVAL;
	acctchkfreq = value;
	return 0;
}

int acct(struct thread *td, void *args)
{
	auto uap = static_cast<struct acct_args *>(args);
	struct vnode *vp = nullptr;
	int flags = 0, error;

	if ((error = suser(td)) != 0)
		return error;
	mtx_lock(&Giant);
	// The new file is opened before the old one is closed, so a bad path leaves running accounting
	// untouched.
	if (uap->path != nullptr && (error = acct_open(td, uap->path, &vp, &flags)) != 0) {
		mtx_unlock(&Giant);
		return error;
	}
	sx_xlock(&acct_sx);
	acct_suspended = 0;
	if (acct_vp != nullptr)
		acct_disable(td);
	if (uap->path == nullptr) {
		if (acct_state & ACCT_RUNNING) {
			acct_state |= ACCT_EXITREQ;
			wakeup(&acct_state);
		}
		sx_xunlock(&acct_sx);
		mtx_unlock(&Giant);
		return 0;
	}
	acct_vp = vp;
	acct_cred = crhold(td->td_ucred);
	acct_flags = flags;
	// The new thread blocks on acct_sx until this call releases it, and so finds acct_vp already
	// set.
	if ((acct_state & ACCT_RUNNING) == 0) {
		error = kthread_create(acct_thread, nullptr, nullptr, 0, 0, "accounting");
		if (error != 0) {
			(void)vn_close(acct_vp, acct_flags, acct_cred, td);
			crfree(acct_cred);
			acct_vp = nullptr;
			acct_cred = nullptr;
			acct_flags = 0;
			sx_xunlock(&acct_sx);
			mtx_unlock(&Giant);
			kern_log(LOG_NOTICE, "Unable to start accounting thread\n");
			return error;
		}
	}
	acct_state &= ~ACCT_EXITREQ;
	sx_xunlock(&acct_sx);
	mtx_unlock(&Giant);
	kern_log(LOG_NOTICE, "Accounting enabled\n");
	return 0;
}

int acct_process(struct thread *td)
{
	struct proc *p = td->td_proc;
	struct acct ac;
	int error;

	if (acct_vp == nullptr || acct_suspended)
		return 0;
	sx_slock(&acct_sx);
	// The first test spares exits the lock when accounting is off; the answer may have changed
	// while waiting, so it is repeated. Holding the lock shared then keeps acct_vp from being
	// closed during the write.
	if (acct_vp == nullptr || acct_suspended) {
		sx_sunlock(&acct_sx);
		return 0;
	}
	PROC_LOCK(p);
	fill_record(p, &ac);
	PROC_UNLOCK(p);
	lift_file_size_limit(p);
	mtx_lock(&Giant);
	VOP_LEASE(acct_vp, td, acct_cred, LEASE_WRITE);
	// Writes with the credential of whoever enabled accounting, not that of the dying process.
	// IO_APPEND makes the offset 0 irrelevant.
	error = vn_rdwr(UIO_WRITE, acct_vp, &ac, sizeof(ac), 0, UIO_SYSSPACE,
			IO_APPEND | IO_UNIT, acct_cred, nullptr, nullptr, td);
	mtx_unlock(&Giant);
	sx_sunlock(&acct_sx);
	return error;
}

} // extern "C"

namespace {
void acct_sysent(void *)
{
	sysent[SYS_acct] = {SYF_MPSAFE | 1, acct, 0, 0, 0, 0};
}
} // namespace
SYSINIT(acct_sysent, SI_SUB_INTRINSIC, SI_ORDER_ANY, acct_sysent, nullptr);
