// Credentials, the identity system calls and the rules by which one
// process may see, signal, reschedule or debug another.
//
// A credential is never changed once published: an identity change builds
// a new record, installs it in the process and drops the old one. A thread
// picks the process's current record up on its next entry from user mode,
// so within one system call a thread's credential stays the same.

#include "sys/errno.h"
#include "sys/jail.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/socketvar.h"
#include "sys/signal.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/sysproto.h"
#include "sys/systm.h"
#include "sys/ucred.h"

// Keeps the identity records that processes and threads run under, answers queries about them,
// changes them and decides whether one process may act on another. Records are reference counted:
// p_ucred and each td_ucred own one reference, and cred_update_thread moves a thread to its
// process's current record. The identity calls share one path: cc_begin, a rule or privilege
// check, crcopy, the change_ helpers, then cc_commit or cc_abort. The checks near the end start
// from the jail and add visibility, signal, scheduling and debugging rules, tuned by four sysctl
// integers.
MALLOC_DEFINE(M_CRED, "cred", "credentials");
MALLOC_DECLARE(M_PGRP);
MALLOC_DECLARE(M_SESSION);

extern "C" {
void prison_hold(struct prison *pr);
void prison_free(struct prison *pr);
}

namespace {
// The argument by which setreuid, setregid, setresuid and setresgid are told to leave an id as it
// is; a caller passes -1. It is tested ahead of each change so that it is not installed as an id.
constexpr uid_t NOID = (uid_t)-1;
}

extern "C" {

// ---- Credential records ------------------------------------------------

struct ucred *crget(void)
{
	// The zeroing matters: crfree looks at cr_uidinfo, cr_ruidinfo and the jail before releasing
	// them, so a record dropped before crcopy has filled it, as in cc_abort, gives back nothing it
	// does not hold. The allocation may sleep, so no mutex may be held here.
	auto cr = (struct ucred *)malloc(sizeof(struct ucred), M_CRED,
					 M_WAITOK | M_ZERO);
	// This first reference belongs to the caller, who ends it with crfree or hands it on, as
	// cc_commit does by storing the record in p_ucred.
	cr->cr_ref = 1;
	// The mutex is picked from a shared pool by the record's address, so crfree has none to
	// destroy. Two records can share a mutex, so a second record must not be locked while one is
	// held.
	cr->cr_mtxp = mtx_pool_find(mtxpool_sleep, cr);
	return cr;
}

// Returns the same pointer so that the call can stand in an assignment. The caller must already be
// sure that the record cannot vanish, through a reference of its own or the lock of the process
// that holds it.
struct ucred *crhold(struct ucred *cr)
{
	mtx_lock(cr->cr_mtxp);
	cr->cr_ref++;
	mtx_unlock(cr->cr_mtxp);
	return cr;
}

void crfree(struct ucred *cr)
{
	struct mtx *mtxp = cr->cr_mtxp;

	mtx_lock(mtxp);
	KASSERT(cr->cr_ref > 0, ("bad ucred refcount: %d", cr->cr_ref));
	if (--cr->cr_ref != 0) {
		mtx_unlock(mtxp);
		return;
	}
	// The count reached zero under the lock, so nobody else can reach the record and the rest
	// needs no lock. It also has to be dropped before uifree, whose mutexes come from the same
	// pool and could be this very one.
	mtx_unlock(mtxp);
	if (cr->cr_uidinfo != nullptr)
		uifree(cr->cr_uidinfo);
	if (cr->cr_ruidinfo != nullptr)
		uifree(cr->cr_ruidinfo);
	if (jailed(cr))
		prison_free(cr->cr_prison);
	free(cr, M_CRED);
}

// The answer is a snapshot. A 1 may be out of date as soon as the lock is dropped; a 0 stays true
// while the caller owns the only reference and gives it to no one.
int crshared(struct ucred *cr)
{
	mtx_lock(cr->cr_mtxp);
	int shared = cr->cr_ref > 1;
	mtx_unlock(cr->cr_mtxp);
	return shared;
}

// The contents, from the effective uid through the jail; dest is not
// visible to anyone yet.
void crcopy(struct ucred *dest, struct ucred *src)
{
	dest->cr_uid = src->cr_uid;
	dest->cr_ruid = src->cr_ruid;
	dest->cr_svuid = src->cr_svuid;
	dest->cr_ngroups = src->cr_ngroups;
	// Slot 0 is the effective gid, which has no field of its own. The whole array is copied,
	// whatever cr_ngroups says.
	memcpy(dest->cr_groups, src->cr_groups, sizeof(dest->cr_groups));
	dest->cr_rgid = src->cr_rgid;
	dest->cr_svgid = src->cr_svgid;
	// These pointers are shared, so the copy takes its own references below, which crfree later
	// gives back. The change_ helpers depend on them too, since they free the one taken here when
	// they put another uidinfo in its place.
	dest->cr_uidinfo = src->cr_uidinfo;
	dest->cr_ruidinfo = src->cr_ruidinfo;
	dest->cr_prison = src->cr_prison;
	if (dest->cr_uidinfo != nullptr)
		uihold(dest->cr_uidinfo);
	if (dest->cr_ruidinfo != nullptr)
		uihold(dest->cr_ruidinfo);
	if (jailed(dest))
		prison_hold(dest->cr_prison);
}

// The copy starts with a single reference, owned by the caller, however many the source has. It
// may sleep through crget.
struct ucred *crdup(struct ucred *cr)
{
	struct ucred *newcr = crget();
	crcopy(newcr, cr);
	return newcr;
}

// Clearing first leaves zeros in all bytes that are not set below, padding included. Only the
// effective uid and the groups go across; the real and saved ids and the jail are left out.
void cru2x(struct ucred *cr, struct xucred *xcr)
{
	memset(xcr, 0, sizeof(*xcr));
	xcr->cr_version = XUCRED_VERSION;
	xcr->cr_uid = cr->cr_uid;
	xcr->cr_ngroups = cr->cr_ngroups;
	memcpy(xcr->cr_groups, cr->cr_groups, sizeof(xcr->cr_groups));
}

void cred_update_thread(struct thread *td)
{
	struct proc *p = td->td_proc;
	struct ucred *cred = td->td_ucred;

	PROC_LOCK(p);
	// The reference is taken under the process lock because cc_commit swaps p_ucred under it and
	// then drops the old record; without the lock that record could be freed between the read and
	// the crhold. The thread's former record is let go after the unlock, and is null if it had
	// none yet.
	td->td_ucred = crhold(p->p_ucred);
	PROC_UNLOCK(p);
	if (cred != nullptr)
		crfree(cred);
}

// Covers the effective gid through slot 0 but not the real and saved gids, which p_candebug
// therefore tests separately.
int groupmember(gid_t gid, struct ucred *cred)
{
	for (int i = 0; i < cred->cr_ngroups; i++)
		if (cred->cr_groups[i] == gid)
			return 1;
	return 0;
}

// A debugger loses its stop events when the identity changes, unless a
// privileged one asked to keep them.
void setsugid(struct proc *p)
{
	// The lock guards p_flag. The P_SUGID mark set here is what issetugid reports, what makes
	// cr_cansignal narrow the signals accepted, and what makes p_candebug ask for privilege.
	mtx_assert(&p->p_mtx, MA_OWNED);
	p->p_flag |= P_SUGID;
	if (!(p->p_pfsflags & PF_ISUGID))
		p->p_stops = 0;
}

void change_euid(struct ucred *newcred, struct uidinfo *euip)
{
	// The new uidinfo is held before the old one is freed, so nothing is lost if both are the same
	// record. The caller keeps its own reference from uifind, which cc_commit gives back.
	newcred->cr_uid = euip->ui_uid;
	uihold(euip);
	uifree(newcred->cr_uidinfo);
	newcred->cr_uidinfo = euip;
}

// Processes are counted per real uid, so the count moves along: a user with 5 processes and one
// with 2 end up with 4 and 3. The limit of 0 turns the test in chgproccnt off, so neither call is
// refused. The counters are shared and change at once, so this may run only when the commit is
// certain.
void change_ruid(struct ucred *newcred, struct uidinfo *ruip)
{
	(void)chgproccnt(newcred->cr_ruidinfo, -1, 0);
	newcred->cr_ruid = ruip->ui_uid;
	uihold(ruip);
	uifree(newcred->cr_ruidinfo);
	newcred->cr_ruidinfo = ruip;
	(void)chgproccnt(newcred->cr_ruidinfo, 1, 0);
}

void change_svuid(struct ucred *newcred, uid_t svuid)
{
	newcred->cr_svuid = svuid;
}

void change_egid(struct ucred *newcred, gid_t egid)
{
	// Overwrites the entry in place; cr_ngroups stays as it is, because the slot was already
	// counted.
	newcred->cr_groups[0] = egid;
}

void change_rgid(struct ucred *newcred, gid_t rgid)
{
	newcred->cr_rgid = rgid;
}

void change_svgid(struct ucred *newcred, gid_t svgid)
{
	newcred->cr_svgid = svgid;
}

// ---- Queries -----------------------------------------------------------

int getpid(struct thread *td, void *)
{
	struct proc *p = td->td_proc;

	td->td_retval[0] = p->p_pid;
	PROC_LOCK(p);
	// The parent can change while the process runs, so the lock is needed for this second result,
	// though not for the process's own pid.
	td->td_retval[1] = p->p_pptr != nullptr ? p->p_pptr->p_pid : 0;
	PROC_UNLOCK(p);
	return 0;
}

int getppid(struct thread *td, void *)
{
	struct proc *p = td->td_proc;

	PROC_LOCK(p);
	td->td_retval[0] = p->p_pptr != nullptr ? p->p_pptr->p_pid : 0;
	PROC_UNLOCK(p);
	return 0;
}

int getpgrp(struct thread *td, void *)
{
	struct proc *p = td->td_proc;

	PROC_LOCK(p);
	td->td_retval[0] = p->p_pgrp->pg_id;
	PROC_UNLOCK(p);
	return 0;
}

// The process a pid names for the group and session queries, locked.
static int id_target(struct thread *td, pid_t pid, struct proc **pp)
{
	struct proc *p;
	int error;

	// On success the process comes back locked and the caller has to unlock it; on failure nothing
	// is locked and the output is not written. pfind returns its process locked, hence the unlock
	// when p_cansee refuses. Pid 0 means the caller, who needs no visibility check.
	if (pid == 0) {
		p = td->td_proc;
		PROC_LOCK(p);
	} else {
		p = pfind(pid);
		if (p == nullptr)
			return ESRCH;
		error = p_cansee(td, p);
		if (error) {
			PROC_UNLOCK(p);
			return error;
		}
	}
	*pp = p;
	return 0;
}

int getpgid(struct thread *td, void *v)
{
	auto uap = static_cast<struct getpgid_args *>(v);
	struct proc *p;
	int error = id_target(td, uap->pid, &p);
	if (error)
		return error;
	td->td_retval[0] = p->p_pgrp->pg_id;
	PROC_UNLOCK(p);
	return 0;
}

int getsid(struct thread *td, void *v)
{
	auto uap = static_cast<struct getsid_args *>(v);
	struct proc *p;
	int error = id_target(td, uap->pid, &p);
	if (error)
		return error;
	td->td_retval[0] = p->p_pgrp->pg_session->s_sid;
	PROC_UNLOCK(p);
	return 0;
}

int getuid(struct thread *td, void *)
{
	td->td_retval[0] = (register_t)td->td_ucred->cr_ruid;
	// The second return register carries the effective uid; getgid does the same with the
	// effective gid.
	td->td_retval[1] = (register_t)td->td_ucred->cr_uid;
	return 0;
}

int geteuid(struct thread *td, void *)
{
	td->td_retval[0] = (register_t)td->td_ucred->cr_uid;
	return 0;
}

int getgid(struct thread *td, void *)
{
	td->td_retval[0] = (register_t)td->td_ucred->cr_rgid;
	td->td_retval[1] = (register_t)td->td_ucred->cr_groups[0];
	return 0;
}

int getegid(struct thread *td, void *)
{
	td->td_retval[0] = (register_t)td->td_ucred->cr_groups[0];
	return 0;
}

int getgroups(struct thread *td, void *v)
{
	auto uap = static_cast<struct getgroups_args *>(v);
	struct ucred *cred = td->td_ucred;
	u_int ngrp = (u_int)cred->cr_ngroups;

	// A size of 0 asks for the count alone and touches no user memory. Otherwise a short buffer is
	// an error and not a cut-off list: with 5 groups a size of 4 fails, while a size of 16 copies
	// 5 entries and returns 5.
	if (uap->gidsetsize == 0) {
		td->td_retval[0] = (register_t)ngrp;
		return 0;
	}
	if (uap->gidsetsize < ngrp)
		return EINVAL;
	int error = copyout(cred->cr_groups, uap->gidset, ngrp * sizeof(gid_t));
	if (error == 0)
		td->td_retval[0] = (register_t)ngrp;
	return error;
}

// All three copies are tried; the first error is returned.
static int copyout3(const uint32_t *vals, uint32_t *const *ptrs)
{
	int error = 0;
	for (int i = 0; i < 3; i++) {
		// A null pointer marks an id the caller does not want and is no error.
		if (ptrs[i] == nullptr)
			continue;
		int e = copyout(&vals[i], ptrs[i], sizeof(uint32_t));
		if (error == 0)
			error = e;
	}
	return error;
}

int getresuid(struct thread *td, void *v)
{
	auto uap = static_cast<struct getresuid_args *>(v);
	struct ucred *cr = td->td_ucred;
	const uint32_t vals[3] = {cr->cr_ruid, cr->cr_uid, cr->cr_svuid};
	uint32_t *const ptrs[3] = {uap->ruid, uap->euid, uap->suid};
	return copyout3(vals, ptrs);
}

int getresgid(struct thread *td, void *v)
{
	auto uap = static_cast<struct getresgid_args *>(v);
	struct ucred *cr = td->td_ucred;
	const uint32_t vals[3] = {cr->cr_rgid, cr->cr_groups[0], cr->cr_svgid};
	uint32_t *const ptrs[3] = {uap->rgid, uap->egid, uap->sgid};
	return copyout3(vals, ptrs);
}

int issetugid(struct thread *td, void *)
{
	struct proc *p = td->td_proc;

	PROC_LOCK(p);
	td->td_retval[0] = (p->p_flag & P_SUGID) ? 1 : 0;
	PROC_UNLOCK(p);
	return 0;
}

int __setugid(struct thread *, void *)
{
	return ENOSYS;
}

int getlogin(struct thread *td, void *v)
{
	auto uap = static_cast<struct getlogin_args *>(v);
	struct proc *p = td->td_proc;
	char login[MAXLOGNAME];
	u_int len = uap->namelen;

	// Asking for more than the field holds gives the field; asking for less gives a prefix,
	// perhaps without its closing zero. The name passes through a stack copy because copyout can
	// fault and sleep, which is not allowed under the two mutexes.
	if (len > MAXLOGNAME)
		len = MAXLOGNAME;
	PROC_LOCK(p);
	struct session *s = p->p_pgrp->pg_session;
	SESS_LOCK(s);
	memcpy(login, s->s_login, len);
	SESS_UNLOCK(s);
	PROC_UNLOCK(p);
	return copyout(login, uap->namebuf, len);
}

int setlogin(struct thread *td, void *v)
{
	auto uap = static_cast<struct setlogin_args *>(v);
	struct proc *p = td->td_proc;
	char logintmp[MAXLOGNAME];
	int error;

	error = priv_check(td, PRIV_PROC_SETLOGIN);
	if (error)
		return error;
	size_t len = 0;
	// The name must fit into MAXLOGNAME bytes with its closing zero, which len includes. Like all
	// copies from user memory here, this runs before any mutex is taken.
	error = copyinstr(uap->namebuf, logintmp, sizeof(logintmp), &len);
	if (error == ENAMETOOLONG)
		return EINVAL;
	if (error)
		return error;
	PROC_LOCK(p);
	// The process lock keeps p_pgrp, and so the session, in place until the session's own lock is
	// held. The name belongs to the session, so the change shows in all its processes.
	struct session *s = p->p_pgrp->pg_session;
	SESS_LOCK(s);
	// getlogin copies the whole field out: nothing may follow the name.
	memset(s->s_login, 0, sizeof(s->s_login));
	memcpy(s->s_login, logintmp, len);
	SESS_UNLOCK(s);
	PROC_UNLOCK(p);
	return 0;
}

// ---- Groups and sessions -----------------------------------------------

int setsid(struct thread *td, void *)
{
	struct proc *p = td->td_proc;
	struct pgrp *pgrp, *newpgrp;
	struct session *newsess;
	int error = 0;

	// Both records are made before the tree lock is taken, so nobody waits on the tree while
	// memory is found. Whatever goes unused is freed at the end.
	newpgrp = (struct pgrp *)malloc(sizeof(struct pgrp), M_PGRP,
					M_WAITOK | M_ZERO);
	newsess = (struct session *)malloc(sizeof(struct session), M_SESSION,
					   M_WAITOK | M_ZERO);
	sx_xlock(&proctree_lock);
	// Refused if the process leads its group, or if a group with its pid as id still exists, say
	// one it once led and left while others stayed. Only the second test sets pgrp, which pgfind
	// returns locked, so the first test is repeated before the unlock.
	if (p->p_pgrp->pg_id == p->p_pid || (pgrp = pgfind(p->p_pid)) != nullptr) {
		if (p->p_pgrp->pg_id != p->p_pid)
			PGRP_UNLOCK(pgrp);
		error = EPERM;
	} else {
		(void)enterpgrp(p, p->p_pid, newpgrp, newsess);
		td->td_retval[0] = p->p_pid;
		// enterpgrp has put both records to use; clearing the pointers keeps the common exit from
		// freeing them.
		newpgrp = nullptr;
		newsess = nullptr;
	}
	sx_xunlock(&proctree_lock);
	if (newpgrp != nullptr)
		free(newpgrp, M_PGRP);
	if (newsess != nullptr)
		free(newsess, M_SESSION);
	return error;
}

int setpgid(struct thread *td, void *v)
{
	auto uap = static_cast<struct setpgid_args *>(v);
	struct proc *curp = td->td_proc;
	struct proc *targp;
	struct pgrp *pgrp, *newpgrp;
	int error = 0;

	if (uap->pgid < 0)
		return EINVAL;
	newpgrp = (struct pgrp *)malloc(sizeof(struct pgrp), M_PGRP,
					M_WAITOK | M_ZERO);
	sx_xlock(&proctree_lock);
	if (uap->pid != 0 && uap->pid != curp->p_pid) {
		if ((targp = pfind(uap->pid)) == nullptr) {
			error = ESRCH;
			goto done;
		}
		// A process that is not an inferior of the caller gets the same ESRCH as a pid that does
		// not exist.
		if (!inferior(targp)) {
			PROC_UNLOCK(targp);
			error = ESRCH;
			goto done;
		}
		if ((error = p_cansee(td, targp)) != 0) {
			PROC_UNLOCK(targp);
			goto done;
		}
		if (targp->p_pgrp == nullptr ||
		    targp->p_pgrp->pg_session != curp->p_pgrp->pg_session) {
			PROC_UNLOCK(targp);
			error = EPERM;
			goto done;
		}
		// Once the target has been through exec, it can no longer be moved by another process, and
		// POSIX gives EACCES for this.
		if (targp->p_flag & P_EXEC) {
			PROC_UNLOCK(targp);
			error = EACCES;
			goto done;
		}
		// The target can be unlocked because the tree lock, held exclusively up to the exit, keeps
		// its group and session from changing.
		PROC_UNLOCK(targp);
	} else {
		targp = curp;
	}
	if (SESS_LEADER(targp)) {
		error = EPERM;
		goto done;
	}
	if (uap->pgid == 0)
		uap->pgid = targp->p_pid;
	// If the group is missing, it is created only when its id is the target's own pid: for process
	// 120 a pgid of 0 becomes 120 and makes group 120, while pgid 90 without such a group gives
	// EPERM. An existing group must belong to the caller's session, and asking for the present
	// group succeeds without a change.
	if ((pgrp = pgfind(uap->pgid)) == nullptr) {
		if (uap->pgid == targp->p_pid) {
			(void)enterpgrp(targp, uap->pgid, newpgrp, nullptr);
			newpgrp = nullptr;
		} else {
			error = EPERM;
		}
	} else {
		if (pgrp == targp->p_pgrp) {
			PGRP_UNLOCK(pgrp);
			goto done;
		}
		if (pgrp->pg_id != targp->p_pid &&
		    pgrp->pg_session != curp->p_pgrp->pg_session) {
			PGRP_UNLOCK(pgrp);
			error = EPERM;
			goto done;
		}
		PGRP_UNLOCK(pgrp);
		(void)enterthispgrp(targp, pgrp);
	}
done:
	sx_xunlock(&proctree_lock);
	if (newpgrp != nullptr)
		free(newpgrp, M_PGRP);
	return error;
}

// ---- Identity changes --------------------------------------------------
//
// Each: prepare what may sleep, take the process lock, apply the rule to
// the process's current credential (falling back on the privilege),
// build the new record field by field and install it.

namespace {

// The state of one identity change. newcred is private until cc_commit gives its reference to the
// process. oldcred is borrowed: its reference is the process's own, and cc_commit drops it once it
// is replaced. The process stays locked from cc_begin to either ending.
struct cred_change {
	struct proc *p;
	struct ucred *newcred, *oldcred;
};

void cc_begin(struct cred_change &cc, struct thread *td)
{
	cc.p = td->td_proc;
	// crget may sleep, so it has to come before the process lock.
	cc.newcred = crget();
	PROC_LOCK(cc.p);
	// The rule is judged on this record, not on the thread's td_ucred, which may lag behind if
	// another thread of the process has just changed the identity.
	cc.oldcred = cc.p->p_ucred;
}

// The rule failed and so did the privilege: nothing changes.
int cc_abort(struct cred_change &cc, int error, struct uidinfo *u1,
	     struct uidinfo *u2)
{
	PROC_UNLOCK(cc.p);
	if (u1 != nullptr)
		uifree(u1);
	if (u2 != nullptr)
		uifree(u2);
	// The record is still zeroed at this point, since the callers run crcopy only after their
	// check has passed, so this frees its memory and nothing else.
	crfree(cc.newcred);
	return error;
}

int cc_commit(struct cred_change &cc, struct uidinfo *u1, struct uidinfo *u2)
{
	// From here on other threads can pick the record up, so each field must have its final value
	// by now.
	cc.p->p_ucred = cc.newcred;
	PROC_UNLOCK(cc.p);
	if (u1 != nullptr)
		uifree(u1);
	if (u2 != nullptr)
		uifree(u2);
	// Drops the reference that p_ucred held. Threads still running on the old record have their
	// own from cred_update_thread, so it lasts until the last of them has moved on.
	crfree(cc.oldcred);
	return 0;
}

} // namespace

int setuid(struct thread *td, void *v)
{
	uid_t uid = static_cast<struct setuid_args *>(v)->uid;
	struct cred_change cc;
	// uifind may allocate and sleep, so it precedes the lock. Its reference is given back by
	// cc_commit or cc_abort on either way out.
	struct uidinfo *uip = uifind(uid);
	int error;

	cc_begin(cc, td);
	struct ucred *old = cc.oldcred;
	// The real and the effective uid are free to ask for; the saved one alone is not enough here,
	// unlike in seteuid. On success all three become uid: real 1001 with effective and saved 50
	// ends, after setuid(1001), with 1001 in all three and no way back without privilege.
	if (uid != old->cr_ruid && uid != old->cr_uid &&
	    (error = priv_check_cred(old, PRIV_CRED_SETUID, PRIV_ALLOWJAIL)) != 0)
		return cc_abort(cc, error, uip, nullptr);
	crcopy(cc.newcred, old);
	if (uid != old->cr_ruid) {
		change_ruid(cc.newcred, uip);
		setsugid(cc.p);
	}
	if (uid != old->cr_svuid) {
		change_svuid(cc.newcred, uid);
		setsugid(cc.p);
	}
	if (uid != old->cr_uid) {
		change_euid(cc.newcred, uip);
		setsugid(cc.p);
	}
	return cc_commit(cc, uip, nullptr);
}

int seteuid(struct thread *td, void *v)
{
	uid_t euid = static_cast<struct seteuid_args *>(v)->euid;
	struct cred_change cc;
	struct uidinfo *euip = uifind(euid);
	int error;

	cc_begin(cc, td);
	struct ucred *old = cc.oldcred;
	// Only the effective uid changes, so a process can switch to and fro. With real 1001 and saved
	// 50, both seteuid(1001) and a later seteuid(50) pass without privilege, because the saved uid
	// is still 50.
	if (euid != old->cr_ruid && euid != old->cr_svuid &&
	    (error = priv_check_cred(old, PRIV_CRED_SETEUID, PRIV_ALLOWJAIL)) != 0)
		return cc_abort(cc, error, euip, nullptr);
	crcopy(cc.newcred, old);
	if (old->cr_uid != euid) {
		change_euid(cc.newcred, euip);
		setsugid(cc.p);
	}
	return cc_commit(cc, euip, nullptr);
}

int setgid(struct thread *td, void *v)
{
	gid_t gid = static_cast<struct setgid_args *>(v)->gid;
	struct cred_change cc;
	int error;

	cc_begin(cc, td);
	struct ucred *old = cc.oldcred;
	// The same rule as in setuid, applied to gids. A gid has no uidinfo and no counters, so both
	// endings get null pointers.
	if (gid != old->cr_rgid && gid != old->cr_groups[0] &&
	    (error = priv_check_cred(old, PRIV_CRED_SETGID, PRIV_ALLOWJAIL)) != 0)
		return cc_abort(cc, error, nullptr, nullptr);
	crcopy(cc.newcred, old);
	if (gid != old->cr_rgid) {
		change_rgid(cc.newcred, gid);
		setsugid(cc.p);
	}
	if (gid != old->cr_svgid) {
		change_svgid(cc.newcred, gid);
		setsugid(cc.p);
	}
	if (gid != old->cr_groups[0]) {
		change_egid(cc.newcred, gid);
		setsugid(cc.p);
	}
	return cc_commit(cc, nullptr, nullptr);
}

int setegid(struct thread *td, void *v)
{
	gid_t egid = static_cast<struct setegid_args *>(v)->egid;
	struct cred_change cc;
	int error;

	cc_begin(cc, td);
	struct ucred *old = cc.oldcred;
	if (egid != old->cr_rgid && egid != old->cr_svgid &&
	    (error = priv_check_cred(old, PRIV_CRED_SETEGID, PRIV_ALLOWJAIL)) != 0)
		return cc_abort(cc, error, nullptr, nullptr);
	crcopy(cc.newcred, old);
	if (old->cr_groups[0] != egid) {
		change_egid(cc.newcred, egid);
		setsugid(cc.p);
	}
	return cc_commit(cc, nullptr, nullptr);
}

int setgroups(struct thread *td, void *v)
{
	auto uap = static_cast<struct setgroups_args *>(v);
	u_int ngrp = uap->gidsetsize;
	struct cred_change cc;
	int error;

	// The count is unsigned, so a negative one from the user is turned away here as well, before
	// it can become a copy length.
	if (ngrp > NGROUPS)
		return EINVAL;
	// This second record is only a buffer for the copy from user memory, which can fault and sleep
	// and so must be finished before cc_begin locks the process. It is freed on each way out.
	struct ucred *tempcred = crget();
	error = copyin(uap->gidset, tempcred->cr_groups, ngrp * sizeof(gid_t));
	if (error != 0) {
		crfree(tempcred);
		return error;
	}
	cc_begin(cc, td);
	struct ucred *old = cc.oldcred;
	if ((error = priv_check_cred(old, PRIV_CRED_SETGROUPS, PRIV_ALLOWJAIL)) != 0) {
		crfree(tempcred);
		return cc_abort(cc, error, nullptr, nullptr);
	}
	crcopy(cc.newcred, old);
	if (ngrp == 0) {
		// Only the effective group is left.
		cc.newcred->cr_ngroups = 1;
	} else {
		// Slot 0 is replaced too, so the first gid given becomes the effective one: a list of 20
		// and 5 makes it 20. Older entries beyond ngrp stay in the array, but cr_ngroups hides
		// them.
		memcpy(cc.newcred->cr_groups, tempcred->cr_groups,
		       ngrp * sizeof(gid_t));
		cc.newcred->cr_ngroups = (short)ngrp;
	}
	// Unlike the calls that set single ids, this marks the process without comparing, so setting
	// an identical list counts as a change.
	setsugid(cc.p);
	crfree(tempcred);
	return cc_commit(cc, nullptr, nullptr);
}

int setreuid(struct thread *td, void *v)
{
	auto uap = static_cast<struct setreuid_args *>(v);
	uid_t ruid = uap->ruid, euid = uap->euid;
	struct cred_change cc;
	int error;

	// An argument of -1 is looked up like any uid; the tests on NOID below keep that record from
	// being installed, and it is released at the end.
	struct uidinfo *euip = uifind(euid);
	struct uidinfo *ruip = uifind(ruid);
	cc_begin(cc, td);
	struct ucred *old = cc.oldcred;
	if (((ruid != NOID && ruid != old->cr_ruid && ruid != old->cr_svuid) ||
	     (euid != NOID && euid != old->cr_uid && euid != old->cr_ruid &&
	      euid != old->cr_svuid)) &&
	    (error = priv_check_cred(old, PRIV_CRED_SETREUID, PRIV_ALLOWJAIL)) != 0)
		return cc_abort(cc, error, euip, ruip);
	struct ucred *nc = cc.newcred;
	crcopy(nc, old);
	if (euid != NOID && old->cr_uid != euid) {
		change_euid(nc, euip);
		setsugid(cc.p);
	}
	if (ruid != NOID && old->cr_ruid != ruid) {
		change_ruid(nc, ruip);
		setsugid(cc.p);
	}
	// Reads the new record, so it must follow both changes above. The saved uid takes the new
	// effective one if a real uid was given or the two now differ. From real 1001, effective and
	// saved 50, setreuid(50, 1001) leaves real 50, effective and saved 1001, and the reverse call
	// is then allowed without privilege.
	if ((ruid != NOID || nc->cr_uid != nc->cr_ruid) &&
	    nc->cr_svuid != nc->cr_uid) {
		change_svuid(nc, nc->cr_uid);
		setsugid(cc.p);
	}
	return cc_commit(cc, euip, ruip);
}

int setregid(struct thread *td, void *v)
{
	auto uap = static_cast<struct setregid_args *>(v);
	gid_t rgid = uap->rgid, egid = uap->egid;
	struct cred_change cc;
	int error;

	cc_begin(cc, td);
	struct ucred *old = cc.oldcred;
	if (((rgid != NOID && rgid != old->cr_rgid && rgid != old->cr_svgid) ||
	     (egid != NOID && egid != old->cr_groups[0] && egid != old->cr_rgid &&
	      egid != old->cr_svgid)) &&
	    (error = priv_check_cred(old, PRIV_CRED_SETREGID, PRIV_ALLOWJAIL)) != 0)
		return cc_abort(cc, error, nullptr, nullptr);
	struct ucred *nc = cc.newcred;
	crcopy(nc, old);
	if (egid != NOID && old->cr_groups[0] != egid) {
		change_egid(nc, egid);
		setsugid(cc.p);
	}
	if (rgid != NOID && old->cr_rgid != rgid) {
		change_rgid(nc, rgid);
		setsugid(cc.p);
	}
	if ((rgid != NOID || nc->cr_groups[0] != nc->cr_rgid) &&
	    nc->cr_svgid != nc->cr_groups[0]) {
		change_svgid(nc, nc->cr_groups[0]);
		setsugid(cc.p);
	}
	return cc_commit(cc, nullptr, nullptr);
}

namespace {
// An id the unprivileged may ask for: unchanged, or one of the three.
bool res_ok(uint32_t id, uint32_t r, uint32_t e, uint32_t s)
{
	return id == NOID || id == r || id == s || id == e;
}
} // namespace

int setresuid(struct thread *td, void *v)
{
	auto uap = static_cast<struct setresuid_args *>(v);
	uid_t ruid = uap->ruid, euid = uap->euid, suid = uap->suid;
	struct cred_change cc;
	int error;

	struct uidinfo *euip = uifind(euid);
	struct uidinfo *ruip = uifind(ruid);
	cc_begin(cc, td);
	struct ucred *old = cc.oldcred;
	uid_t r = old->cr_ruid, e = old->cr_uid, s = old->cr_svuid;
	// One id outside the present three is enough to need the privilege, which then covers all
	// three arguments.
	if ((!res_ok(ruid, r, e, s) || !res_ok(euid, r, e, s) ||
	     !res_ok(suid, r, e, s)) &&
	    (error = priv_check_cred(old, PRIV_CRED_SETRESUID, PRIV_ALLOWJAIL)) != 0)
		return cc_abort(cc, error, euip, ruip);
	struct ucred *nc = cc.newcred;
	crcopy(nc, old);
	if (euid != NOID && e != euid) {
		change_euid(nc, euip);
		setsugid(cc.p);
	}
	if (ruid != NOID && r != ruid) {
		change_ruid(nc, ruip);
		setsugid(cc.p);
	}
	// The saved uid changes only when asked for; it does not follow the effective uid as it does
	// in setreuid.
	if (suid != NOID && s != suid) {
		change_svuid(nc, suid);
		setsugid(cc.p);
	}
	return cc_commit(cc, euip, ruip);
}

int setresgid(struct thread *td, void *v)
{
	auto uap = static_cast<struct setresgid_args *>(v);
	gid_t rgid = uap->rgid, egid = uap->egid, sgid = uap->sgid;
	struct cred_change cc;
	int error;

	cc_begin(cc, td);
	struct ucred *old = cc.oldcred;
	gid_t r = old->cr_rgid, e = old->cr_groups[0], s = old->cr_svgid;
	if ((!res_ok(rgid, r, e, s) || !res_ok(egid, r, e, s) ||
	     !res_ok(sgid, r, e, s)) &&
	    (error = priv_check_cred(old, PRIV_CRED_SETRESGID, PRIV_ALLOWJAIL)) != 0)
		return cc_abort(cc, error, nullptr, nullptr);
	struct ucred *nc = cc.newcred;
	crcopy(nc, old);
	if (egid != NOID && e != egid) {
		change_egid(nc, egid);
		setsugid(cc.p);
	}
	if (rgid != NOID && r != rgid) {
		change_rgid(nc, rgid);
		setsugid(cc.p);
	}
	if (sgid != NOID && s != sgid) {
		change_svgid(nc, sgid);
		setsugid(cc.p);
	}
	return cc_commit(cc, nullptr, nullptr);
}

// ---- Visibility between processes --------------------------------------

int see_other_uids = 1;
int see_other_gids = 1;
int conservative_signals = 1;
// At zero, p_candebug demands a privilege before any other test, even from a process that debugs
// itself.
int unprivileged_proc_debug = 1;

// Compares real uids only. The refusal is ESRCH, so a hidden process looks like one that does not
// exist.
int cr_seeotheruids(struct ucred *u1, struct ucred *u2)
{
	if (!see_other_uids && u1->cr_ruid != u2->cr_ruid) {
		if (priv_check_cred(u1, PRIV_SEEOTHERUIDS, PRIV_ALLOWJAIL) != 0)
			return ESRCH;
	}
	return 0;
}

int cr_seeothergids(struct ucred *u1, struct ucred *u2)
{
	if (see_other_gids)
		return 0;
	// One of the caller's groups in the target's list is enough; real and saved gids are not
	// looked at.
	for (int i = 0; i < u1->cr_ngroups; i++)
		if (groupmember(u1->cr_groups[i], u2))
			return 0;
	if (priv_check_cred(u1, PRIV_SEEOTHERGIDS, PRIV_ALLOWJAIL) != 0)
		return ESRCH;
	return 0;
}

// cr_cansignal, p_cansched and p_candebug open with these same three tests in the same order, so a
// new visibility rule has to be added to each of them as well.
int cr_cansee(struct ucred *u1, struct ucred *u2)
{
	int error;

	if ((error = prison_check(u1, u2)) != 0)
		return error;
	if ((error = cr_seeotheruids(u1, u2)) != 0)
		return error;
	if ((error = cr_seeothergids(u1, u2)) != 0)
		return error;
	return 0;
}

// The target's p_ucred is read without a reference, so the caller must hold the target's lock, or
// the record could be replaced and freed during the check.
int p_cansee(struct thread *td, struct proc *p)
{
	return cr_cansee(td->td_ucred, p->p_ucred);
}

// A socket hidden by the same rules is reported as not there at all.
int cr_canseesocket(struct ucred *cred, struct socket *so)
{
	if (cr_cansee(cred, so->so_cred) != 0)
		return ENOENT;
	return 0;
}

// Signals a set-id process takes from the unprivileged: 0, 1, 2, 9, 14,
// 15, 17, 18, 21, 22, 30 and 31.
static constexpr uint32_t SUGID_SIGNALS = 0xc066c207;
// Ties the mask to the signal names, so a renumbered signal stops the build and cannot change
// silently what gets through. Bit 0 is the null signal, which only probes for a process.
static_assert(SUGID_SIGNALS == ((1u << 0) | (1u << SIGHUP) | (1u << SIGINT) |
				(1u << SIGKILL) | (1u << SIGALRM) |
				(1u << SIGTERM) | (1u << SIGSTOP) |
				(1u << SIGTSTP) | (1u << SIGTTIN) |
				(1u << SIGTTOU) | (1u << SIGUSR1) |
				(1u << SIGUSR2)));

int cr_cansignal(struct ucred *cred, struct proc *proc, int signum)
{
	struct ucred *tc = proc->p_ucred;
	int error;

	if ((error = prison_check(cred, tc)) != 0)
		return error;
	if ((error = cr_seeotheruids(cred, tc)) != 0)
		return error;
	if ((error = cr_seeothergids(cred, tc)) != 0)
		return error;
	// The range test comes first because a shift by 32 or more is undefined; the cast makes a
	// negative number large, so that is caught too. Signal 15 has its bit set and passes, while 11
	// does not and needs the privilege.
	if (conservative_signals && (proc->p_flag & P_SUGID) &&
	    ((u_int)signum > 31 || !(SUGID_SIGNALS & (1u << signum)))) {
		error = priv_check_cred(cred, PRIV_SIGNAL_SUGID, PRIV_ALLOWJAIL);
		if (error)
			return error;
	}
	// The sender's real or effective uid must match the target's real or saved uid. The target's
	// effective uid does not count, so a user who started a set-uid program can still reach it
	// through its real uid.
	if (cred->cr_ruid != tc->cr_ruid && cred->cr_ruid != tc->cr_svuid &&
	    cred->cr_uid != tc->cr_ruid && cred->cr_uid != tc->cr_svuid) {
		error = priv_check_cred(cred, PRIV_SIGNAL_DIFFCRED, PRIV_ALLOWJAIL);
		if (error)
			return error;
	}
	return 0;
}

int p_cansignal(struct thread *td, struct proc *p, int signum)
{
	struct proc *cp = td->td_proc;

	if (cp == p)
		return 0;
	// The continue signal goes to any process of the same session.
	if (signum == SIGCONT && cp->p_pgrp != nullptr && p->p_pgrp != nullptr &&
	    cp->p_pgrp->pg_session == p->p_pgrp->pg_session)
		return 0;
	// Processes sharing an address space signal each other's threads.
	if (signum >= 32 && signum <= 35 && cp->p_leader != nullptr &&
	    cp->p_leader == p->p_leader)
		return 0;
	return cr_cansignal(td->td_ucred, p, signum);
}

int p_cansched(struct thread *td, struct proc *p)
{
	struct ucred *cr = td->td_ucred, *tc = p->p_ucred;
	int error;

	if (td->td_proc == p)
		return 0;
	if ((error = prison_check(cr, tc)) != 0)
		return error;
	if ((error = cr_seeotheruids(cr, tc)) != 0)
		return error;
	if ((error = cr_seeothergids(cr, tc)) != 0)
		return error;
	// The target's saved uid plays no part here, unlike for signals. A refusal below is EPERM and
	// not ESRCH, since the caller has already been found able to see the process.
	if (cr->cr_ruid == tc->cr_ruid || cr->cr_uid == tc->cr_ruid)
		return 0;
	if (priv_check_cred(cr, PRIV_SCHED_DIFFCRED, PRIV_ALLOWJAIL) != 0)
		return EPERM;
	return 0;
}

int p_candebug(struct thread *td, struct proc *p)
{
	struct ucred *cr = td->td_ucred, *tc = p->p_ucred;
	int error;

	if (!unprivileged_proc_debug) {
		error = priv_check(td, PRIV_DEBUG_UNPRIV);
		if (error)
			return error;
	}
	if (td->td_proc == p)
		return 0;
	if ((error = prison_check(cr, tc)) != 0)
		return error;
	if ((error = cr_seeotheruids(cr, tc)) != 0)
		return error;
	if ((error = cr_seeothergids(cr, tc)) != 0)
		return error;
	// Every group of the target must be one of the caller's.
	bool grpsubset = true;
	// With the caller in groups 20 and 5, a target in 20 and 0 fails, because 0 is missing. The
	// real and saved gids are tested after the loop, as the list need not contain them.
	for (int i = 0; i < tc->cr_ngroups; i++)
		if (!groupmember(tc->cr_groups[i], cr)) {
			grpsubset = false;
			break;
		}
	grpsubset = grpsubset && groupmember(tc->cr_rgid, cr) &&
		    groupmember(tc->cr_svgid, cr);
	// All three uids of the target must equal the caller's effective uid; a single different one
	// would let the debugger act under an identity it does not have.
	bool uidsubset = cr->cr_uid == tc->cr_uid && cr->cr_uid == tc->cr_svuid &&
			 cr->cr_uid == tc->cr_ruid;
	bool credentialchanged = (p->p_flag & P_SUGID) != 0;
	if (!grpsubset || !uidsubset || credentialchanged) {
		error = priv_check(td, PRIV_DEBUG_DIFFCRED);
		if (error)
			return error;
	}
	// Never init while the system is secure.
	if (p == initproc) {
		error = securelevel_gt(cr, 0);
		if (error)
			return error;
	}
	// The target is in the middle of an exec, when its image and identity may still be changing,
	// so the caller is told to try again.
	if (p->p_flag & P_INEXEC)
		return EAGAIN;
	return 0;
}

// Only the jail counts. Without the uid and gid rules, a parent can still collect a child that has
// changed its identity.
int p_canwait(struct thread *td, struct proc *p)
{
	return prison_check(td->td_ucred, p->p_ucred);
}

} // extern "C"

SYSCTL_DECL(_security_bsd);
// The four values can be written on a running system. The checks read them afresh at each call, so
// a change takes effect with the next check and leaves earlier decisions alone.
SYSCTL_INT(_security_bsd, OID_AUTO, see_other_uids, CTLFLAG_RW,
	   &see_other_uids, 0,
	   "Unprivileged processes may see subjects/objects with different real uid");
SYSCTL_INT(_security_bsd, OID_AUTO, see_other_gids, CTLFLAG_RW,
	   &see_other_gids, 0,
	   "Unprivileged processes may see subjects/objects with different real gid");
SYSCTL_INT(_security_bsd, OID_AUTO, conservative_signals, CTLFLAG_RW,
	   &conservative_signals, 0,
	   "Unprivileged processes prevented from sending certain signals to "
	   "processes whose credentials have changed");
SYSCTL_INT(_security_bsd, OID_AUTO, unprivileged_proc_debug, CTLFLAG_RW,
	   &unprivileged_proc_debug, 0,
	   "Unprivileged processes may use process debugging facilities");
