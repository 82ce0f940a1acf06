// Jails: a process enters one with jail (which makes it) or jail_attach
// (which joins it) and never leaves; its credential, and every copy of
// it, points at the prison record, which lives as long as any of them.
// The rules here confine what a jailed credential may do: privileges,
// socket addresses and the mounts it may see.

#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/jail.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/syscall.h"
#include "sys/sysproto.h"
#include "sys/systm.h"
#include "sys/taskqueue.h"
#include "sys/ucred.h"
#include "sys/vnode.h"

// Keeps the list of prison records, moves processes into them and answers questions about what a
// credential may do or see. jail copies the request in, looks up the root, picks an id, links the
// record and then joins it through attach_to, which jail_attach uses as well. allprison_mtx covers
// the list, prisoncount and lastprid, and is taken before a record's pr_mtx, which covers pr_ref
// and the host name. When the last reference goes, prison_free unlinks the record and leaves the
// cleanup to a task.
MALLOC_DEFINE(M_PRISON, "prison", "Prison structures");

namespace {
constexpr uint32_t LOOPBACK = 0x7f000001; // 127.0.0.1, host order
constexpr char RESTRICTED[] = "[restricted]";

LIST_HEAD(, prison) allprison = LIST_HEAD_INITIALIZER(allprison);

uint32_t bswap(uint32_t v)
{
	return __builtin_bswap32(v);
}

// Takes Giant only if the vnode's file system needs it. The result must reach giant_end on every
// way out.
bool giant_for(struct vnode *vp)
{
	if (vp != nullptr && VFS_NEEDSGIANT(vp->v_mount)) {
		mtx_lock(&Giant);
		return true;
	}
	return false;
}

void giant_end(bool taken)
{
	if (taken)
		mtx_unlock(&Giant);
}

void release_root(struct vnode *vp)
{
	// Decided before vrele, since the vnode may not be looked at once the reference is gone.
	bool g = giant_for(vp);
	vrele(vp);
	giant_end(g);
}

// The last reference is gone and the record off the list: releasing the
// root may sleep, which crfree's callers cannot.
void prison_complete(void *context, int)
{
	auto pr = static_cast<struct prison *>(context);

	release_root(pr->pr_root);
	mtx_destroy(&pr->pr_mtx);
	if (pr->pr_linux != nullptr)
		free(pr->pr_linux, M_PRISON);
	free(pr, M_PRISON);
}

// jail holds allprison_mtx across the search and the insertion, so an id found free here stays
// free until it is used.
bool id_in_use(int id, void *)
{
	struct prison *pr;

	LIST_FOREACH(pr, &allprison, pr_list) {
		if (pr->pr_id == id)
			return true;
	}
	return false;
}

// The working directory moves into the jail with the root, so ".." from
// a directory outside cannot lead out.
void set_cwd(struct thread *td, struct vnode *vp)
{
	struct filedesc *fdp = td->td_proc->p_fd;
	struct vnode *old;

	// The new reference is taken before the pointer is visible to others; the old one is dropped
	// after the unlock, because vrele may sleep.
	vref(vp);
	FILEDESC_LOCK(fdp);
	old = fdp->fd_cdir;
	fdp->fd_cdir = vp;
	FILEDESC_UNLOCK(fdp);
	if (old != nullptr)
		release_root(old);
}

// Unlinks and frees a jail that never got a member.
void undo_jail(struct prison *pr, bool linked)
{
	if (linked) {
		mtx_lock(&allprison_mtx);
		LIST_REMOVE(pr, pr_list);
		prisoncount--;
		mtx_unlock(&allprison_mtx);
	}
	// Still null from M_ZERO if the path could not be copied in or looked up.
	if (pr->pr_root != nullptr)
		release_root(pr->pr_root);
	mtx_destroy(&pr->pr_mtx);
	free(pr, M_PRISON);
}

int jail_root_lookup(struct thread *td, struct prison *pr)
{
	struct nameidata nd;
	int error;

	NDINIT(&nd, NAMEI_LOOKUP, LOCKRESULT | FOLLOWLINK | CALLERMPSAFE,
	       UIO_SYSSPACE, pr->pr_path, td);
	if ((error = namei(&nd)) != 0)
		return error;
	pr->pr_root = nd.ni_vp;
	// Only the vnode lock is dropped. The reference from namei stays with pr_root until
	// release_root.
	VOP_UNLOCK(nd.ni_vp, 0, td);
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	// With CALLERMPSAFE, namei takes Giant itself where the file system needs it, and this flag
	// says that it did.
	if (nd.ni_cnd.cn_flags & GIANTTAKEN)
		mtx_unlock(&Giant);
	return 0;
}

struct jail_args {
	struct jail *jail;
};
struct jail_attach_args {
	int jid;
};

// Takes a reference on the jail, moves the process's root and directory into it and then swaps the
// credential. The reference ends up with the new credential, or is given back on an error.
int attach_to(struct thread *td, int jid)
{
	struct proc *p = td->td_proc;
	struct prison *pr;
	struct ucred *newcred, *oldcred;
	int error;

	if ((error = priv_check(td, PRIV_JAIL_ATTACH)) != 0)
		return error;
	mtx_lock(&allprison_mtx);
	if ((pr = prison_find(jid)) == nullptr) {
		mtx_unlock(&allprison_mtx);
		return EINVAL;
	}
	// prison_find returned with pr_mtx held, which covers the count. From here the reference keeps
	// the record alive without either mutex.
	pr->pr_ref++;
	mtx_unlock(&pr->pr_mtx);
	mtx_unlock(&allprison_mtx);

	bool g = giant_for(pr->pr_root);
	vn_lock(pr->pr_root, LK_EXCLUSIVE | LK_RETRY, td);
	if ((error = change_dir(pr->pr_root, td)) != 0) {
		VOP_UNLOCK(pr->pr_root, 0, td);
		giant_end(g);
		prison_free(pr);
		return error;
	}
	VOP_UNLOCK(pr->pr_root, 0, td);
	if ((error = change_root(pr->pr_root, td)) != 0) {
		giant_end(g);
		prison_free(pr);
		return error;
	}
	set_cwd(td, pr->pr_root);
	giant_end(g);

	// crget may sleep, so it comes before PROC_LOCK. A credential can be shared, so a copy is
	// changed and put in place of the old one.
	newcred = crget();
	PROC_LOCK(p);
	setsugid(p);
	oldcred = p->p_ucred;
	crcopy(newcred, oldcred);
	// crcopy gave the copy its own hold on the old jail, which must be dropped before the pointer
	// is overwritten.
	if (jailed(newcred))
		prison_free(newcred->cr_prison);
	newcred->cr_prison = pr; // the reference taken above
	p->p_ucred = newcred;
	PROC_UNLOCK(p);
	crfree(oldcred);
	return 0;
}

// The character after the prefix must end the path or a component: for root "/j/a", "/j/a/mnt" has
// a slash at index 4 and passes, while "/j/ab" has a "b" there and does not.
bool under_root(const char *path, const char *root)
{
	size_t n = strlen(root);
	return strncmp(path, root, n) == 0 && (path[n] == '\0' || path[n] == '/');
}
} // namespace

extern "C" {
int jail_set_hostname_allowed = 1;
int jail_socket_unixiproute_only = 1;
int jail_sysvipc_allowed = 0;
// 0 shows a jail every mount, 1 the one holding its root and those at or below its path, 2 only
// the one holding its root.
int jail_enforce_statfs = 2;
int jail_allow_raw_sockets = 0;
int jail_chflags_allowed = 0;
int prisoncount, lastprid;
struct mtx allprison_mtx;
}

SYSCTL_NODE(_security, OID_AUTO, jail, CTLFLAG_RW, nullptr, "Jail rules");
SYSCTL_INT(_security_jail, OID_AUTO, set_hostname_allowed, CTLFLAG_RW,
	   &jail_set_hostname_allowed, 0,
	   "Processes in jail can set their hostnames");
SYSCTL_INT(_security_jail, OID_AUTO, socket_unixiproute_only, CTLFLAG_RW,
	   &jail_socket_unixiproute_only, 0,
	   "Processes in jail are limited to creating UNIX/IPv4/route sockets only");
SYSCTL_INT(_security_jail, OID_AUTO, sysvipc_allowed, CTLFLAG_RW,
	   &jail_sysvipc_allowed, 0,
	   "Processes in jail can use System V IPC primitives");
SYSCTL_INT(_security_jail, OID_AUTO, enforce_statfs, CTLFLAG_RW,
	   &jail_enforce_statfs, 0, "Processes in jail cannot see all mounted file systems");
SYSCTL_INT(_security_jail, OID_AUTO, allow_raw_sockets, CTLFLAG_RW,
	   &jail_allow_raw_sockets, 0, "Prison root can create raw sockets");
SYSCTL_INT(_security_jail, OID_AUTO, chflags_allowed, CTLFLAG_RW,
	   &jail_chflags_allowed, 0, "Processes in jail can alter system file flags");

extern "C" {

// The privileges a jailed super-user keeps.
int prison_priv_check(struct ucred *cred, int priv)
{
	if (!jailed(cred))
		return 0;
	// Whatever is not listed is refused, so a new privilege is denied in jails until it is added
	// here. Two of them depend on sysctls.
	switch (priv) {
	case 5:
	case 42 ... 44:
	case 50 ... 60:
	case 80 ... 82:
	case 160 ... 162:
	case 170 ... 174:
	case 180:
	case 200:
	case 230:
	case 231:
	case 242:
	case 271 ... 275:
	case 310 ... 319:
	case 321:
	case 327:
	case 337:
	case 338:
	case 590:
	case 598:
		return 0;
	case PRIV_VFS_SYSFLAGS:
		return jail_chflags_allowed ? 0 : EPERM;
	case PRIV_NETINET_RAW:
		return jail_allow_raw_sockets ? 0 : EPERM;
	default:
		return EPERM;
	}
}

// A jailed credential sees only its own jail.
int prison_check(struct ucred *cred1, struct ucred *cred2)
{
	// Not symmetric: cred1 is the one looking. A jailed cred1 gets ESRCH for an unjailed cred2 as
	// well, as if the target did not exist.
	if (jailed(cred1) && cred2->cr_prison != cred1->cr_prison)
		return ESRCH;
	return 0;
}

void prison_hold(struct prison *pr)
{
	// The caller must already hold a reference or otherwise know that one exists; at zero the
	// record is on its way out.
	mtx_lock(&pr->pr_mtx);
	KASSERT(pr->pr_ref > 0, ("prison_hold: invalid refcount %d", pr->pr_ref));
	pr->pr_ref++;
	mtx_unlock(&pr->pr_mtx);
}

void prison_free(struct prison *pr)
{
	// Held across both the decrement and the unlinking, so prison_find cannot return a record
	// whose count has reached zero.
	mtx_lock(&allprison_mtx);
	mtx_lock(&pr->pr_mtx);
	KASSERT(pr->pr_ref > 0, ("prison_free: invalid refcount %d", pr->pr_ref));
	if (--pr->pr_ref != 0) {
		mtx_unlock(&pr->pr_mtx);
		mtx_unlock(&allprison_mtx);
		return;
	}
	LIST_REMOVE(pr, pr_list);
	mtx_unlock(&pr->pr_mtx);
	prisoncount--;
	mtx_unlock(&allprison_mtx);
	// The task is part of the record, so queuing it needs no memory.
	TASK_INIT(&pr->pr_task, 0, prison_complete, pr);
	taskqueue_enqueue(taskqueue_thread, &pr->pr_task);
}

// allprison_mtx held; the jail comes back with its mutex held.
struct prison *prison_find(int prid)
{
	struct prison *pr;

	mtx_assert(&allprison_mtx, MA_OWNED);
	LIST_FOREACH(pr, &allprison, pr_list) {
		if (pr->pr_id == prid) {
			mtx_lock(&pr->pr_mtx);
			return pr;
		}
	}
	return nullptr;
}

// The id after last that taken() does not claim: the search wraps from
// JAIL_MAX - 1 to 1 once, and only a full table gives EAGAIN.
int prison_id_next(int last, bool (*taken)(int id, void *arg), void *arg, int *id)
{
	int cand = last;

	// JAIL_MAX - 1 tries visit each id once. With last 5 and 6 taken, 7 is returned; with last
	// JAIL_MAX - 1 the step reaches JAIL_MAX and goes to 1. On EAGAIN *id is left unset.
	for (int tries = 0; tries < JAIL_MAX - 1; tries++) {
		if (++cand >= JAIL_MAX || cand < 1)
			cand = 1;
		if (!taken(cand, arg)) {
			*id = cand;
			return 0;
		}
	}
	return EAGAIN;
}

// In host order. The credential must be jailed, as cr_prison is followed without a test.
uint32_t prison_getip(struct ucred *cred)
{
	return cred->cr_prison->pr_ip;
}

void getcredhostname(struct ucred *cred, char *buf, size_t size)
{
	if (jailed(cred)) {
		// The mutex keeps the name from changing in the middle of the copy.
		mtx_lock(&cred->cr_prison->pr_mtx);
		strlcpy(buf, cred->cr_prison->pr_host, size);
		mtx_unlock(&cred->cr_prison->pr_mtx);
	} else {
		strlcpy(buf, hostname, size);
	}
}

// A local address: any and the loopback become the jail's, another is
// refused unless it is the jail's.
int prison_ip(struct ucred *cred, int flag, uint32_t *ip)
{
	if (!jailed(cred))
		return 0;
	uint32_t jip = cred->cr_prison->pr_ip;
	uint32_t tmp = flag ? *ip : bswap(*ip);
	if (tmp == 0 || tmp == LOOPBACK) {
		*ip = flag ? jip : bswap(jip);
		return 0;
	}
	return tmp == jip ? 0 : 1;
}

void prison_remote_ip(struct ucred *cred, int flag, uint32_t *ip)
{
	if (!jailed(cred))
		return;
	uint32_t tmp = flag ? *ip : bswap(*ip);
	// Unlike in prison_ip, 0 is left alone and no address is refused: only the loopback is turned
	// to the jail's own.
	if (tmp == LOOPBACK) {
		uint32_t jip = cred->cr_prison->pr_ip;
		*ip = flag ? jip : bswap(jip);
	}
}

int prison_if(struct ucred *cred, struct sockaddr *sa)
{
	auto bytes = reinterpret_cast<const uint8_t *>(sa);
	// Byte 0 is the length and byte 1 the family; an IPv4 address follows the port at byte 4. 0
	// means the jail may see the address.
	if (bytes[1] != 2) // family
		return jail_socket_unixiproute_only ? 1 : 0;
	uint32_t addr;
	memcpy(&addr, bytes + 4, sizeof(addr));
	return bswap(addr) == prison_getip(cred) ? 0 : 1;
}

int prison_canseemount(struct ucred *cred, struct mount *mp)
{
	if (!jailed(cred) || jail_enforce_statfs == 0)
		return 0;
	struct prison *pr = cred->cr_prison;
	// Passes at every setting, even if its mount point lies above the jail's path.
	if (pr->pr_root->v_mount == mp)
		return 0;
	if (jail_enforce_statfs == 2)
		return ENOENT;
	// under_root cannot handle "/": the prefix is one character long, and "/usr" has a "u" after
	// it, not a slash.
	if (strcmp(pr->pr_path, "/") == 0)
		return 0;
	return under_root(mp->mnt_stat.f_mntonname, pr->pr_path) ? 0 : ENOENT;
}

void prison_enforce_statfs(struct ucred *cred, struct mount *mp, struct statfs *sp)
{
	if (!jailed(cred) || jail_enforce_statfs == 0)
		return;
	struct prison *pr = cred->cr_prison;
	char *name = sp->f_mntonname;
	if (prison_canseemount(cred, mp) != 0) {
		// The whole array is cleared first, or the tail of the real path would stay behind the
		// shorter string.
		memset(name, 0, MNAMELEN);
		strlcpy(name, RESTRICTED, MNAMELEN);
		return;
	}
	if (pr->pr_root->v_mount == mp) {
		memset(name, 0, MNAMELEN);
		strlcpy(name, "/", MNAMELEN);
		return;
	}
	if (strcmp(pr->pr_path, "/") == 0)
		return;
	// Cuts the jail's path off the front: with "/j/a", "/j/a/mnt" becomes "/mnt", and "/j/a"
	// itself becomes "/". The rest goes through a buffer of its own because name is both source
	// and target.
	size_t n = strlen(pr->pr_path);
	if (strlen(name) < n)
		return;
	char rest[MNAMELEN];
	strlcpy(rest, name + n, sizeof(rest));
	memset(name, 0, MNAMELEN);
	strlcpy(name, rest[0] == '\0' ? "/" : rest, MNAMELEN);
}

int jail(struct thread *td, void *args)
{
	auto uap = static_cast<struct jail_args *>(args);
	struct jail j;
	struct prison *pr;
	int error, id;

	if ((error = copyin(uap->jail, &j, sizeof(j))) != 0)
		return error;
	if (j.version != 0)
		return EINVAL;
	// Only who may attach may make a jail: nothing is built otherwise.
	if ((error = priv_check(td, PRIV_JAIL_ATTACH)) != 0)
		return error;

	pr = (struct prison *)malloc(sizeof(*pr), M_PRISON, M_WAITOK | M_ZERO);
	mtx_init(&pr->pr_mtx, "jail mutex", nullptr, MTX_DEF);
	// This reference belongs to jail itself. attach_to adds one for the credential and prison_free
	// below drops this one, so the count goes 1, 2, 1.
	pr->pr_ref = 1;
	// These steps may sleep, so they run with no mutex held and before the record is linked, where
	// others could find it half filled.
	if ((error = copyinstr(j.path, pr->pr_path, sizeof(pr->pr_path), nullptr)) != 0 ||
	    (error = jail_root_lookup(td, pr)) != 0 ||
	    (error = copyinstr(j.hostname, pr->pr_host, sizeof(pr->pr_host), nullptr)) != 0) {
		undo_jail(pr, false);
		return error;
	}
	pr->pr_ip = j.ip_number;
	pr->pr_securelevel = securelevel;

	mtx_lock(&allprison_mtx);
	// Search and insertion share one hold of the mutex, so two callers cannot get the same id.
	// Starting from lastprid keeps an id just freed from being used again at once.
	if ((error = prison_id_next(lastprid, id_in_use, nullptr, &id)) != 0) {
		mtx_unlock(&allprison_mtx);
		undo_jail(pr, false);
		return error;
	}
	pr->pr_id = lastprid = id;
	LIST_INSERT_HEAD(&allprison, pr, pr_list);
	prisoncount++;
	mtx_unlock(&allprison_mtx);

	if ((error = attach_to(td, id)) != 0) {
		undo_jail(pr, true);
		return error;
	}
	prison_free(pr); // the caller's credential holds it now
	td->td_retval[0] = id;
	return 0;
}

int jail_attach(struct thread *td, void *args)
{
	return attach_to(td, static_cast<struct jail_attach_args *>(args)->jid);
}

int sysctl_jail_jailed(SYSCTL_HANDLER_ARGS)
{
	int injail = jailed(req->td->td_ucred);

	return SYSCTL_OUT(req, &injail, sizeof(injail));
}

int sysctl_jail_list(SYSCTL_HANDLER_ARGS)
{
	struct prison *pr;
	struct xprison *xp, *sxp;
	int count, error;

	// A jailed caller gets an empty list and no error.
	if (jailed(req->td->td_ucred))
		return 0;
	for (;;) {
		mtx_lock(&allprison_mtx);
		count = prisoncount;
		mtx_unlock(&allprison_mtx);
		if (count == 0)
			return 0;
		// malloc may sleep, so it runs without the mutex, and the count is checked again
		// afterwards: room for 3 records would overflow if a fourth jail had appeared. The loop is
		// left with the mutex held. M_ZERO keeps old kernel memory out of bytes not filled in.
		sxp = (struct xprison *)malloc(sizeof(*sxp) * (size_t)count, M_TEMP,
					       M_WAITOK | M_ZERO);
		mtx_lock(&allprison_mtx);
		if (count == prisoncount)
			break;
		mtx_unlock(&allprison_mtx);
		free(sxp, M_TEMP);
	}
	xp = sxp;
	LIST_FOREACH(pr, &allprison, pr_list) {
		xp->pr_version = XPRISON_VERSION;
		xp->pr_id = pr->pr_id;
		mtx_lock(&pr->pr_mtx);
		strlcpy(xp->pr_path, pr->pr_path, sizeof(xp->pr_path));
		strlcpy(xp->pr_host, pr->pr_host, sizeof(xp->pr_host));
		mtx_unlock(&pr->pr_mtx);
		xp->pr_ip = pr->pr_ip;
		xp++;
	}
	mtx_unlock(&allprison_mtx);
	// Copying to user memory may sleep, so it waits until the mutex is released.
	error = SYSCTL_OUT(req, sxp, sizeof(*sxp) * (size_t)count);
	free(sxp, M_TEMP);
	return error;
}

} // extern "C"

SYSCTL_PROC(_security_jail, OID_AUTO, jailed, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0,
	    sysctl_jail_jailed, "I", "Process in jail?");
SYSCTL_PROC(_security_jail, OID_AUTO, list, CTLTYPE_STRUCT | CTLFLAG_RD, nullptr, 0,
	    sysctl_jail_list, "S", "List of active jails");

namespace {
void init_prison(void *)
{
	// Ready before the table entries below make the system calls reachable. The 1 in each entry is
	// its number of arguments.
	mtx_init(&allprison_mtx, "allprison", nullptr, MTX_DEF);
#ifndef HOST_TEST
	sysent[SYS_jail] = {SYF_MPSAFE | 1, jail, 0, 0, 0, 0};
	sysent[SYS_jail_attach] = {SYF_MPSAFE | 1, jail_attach, 0, 0, 0, 0};
#endif
}
} // namespace
SYSINIT(prison, SI_SUB_INTRINSIC, SI_ORDER_ANY, init_prison, nullptr);
