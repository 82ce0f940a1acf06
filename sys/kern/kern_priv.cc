// Privilege: the super-user test by privilege number and the secure-level
// comparisons. Whether a jailed super-user passes depends on the number
// alone (the jail rule); the flags callers pass do not change that.

#include "sys/errno.h"
#include "sys/jail.h"
#include "sys/kernel.h"
#include "sys/pcpu.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"

extern "C" {
int suser_enabled = 1;
}
TUNABLE_INT("security.bsd.suser_enabled", &suser_enabled);

SYSCTL_NODE(_security, OID_AUTO, bsd, CTLFLAG_RW, nullptr,
	    "BSD security policy");
SYSCTL_INT(_security_bsd, OID_AUTO, suser_enabled, CTLFLAG_RW,
	   &suser_enabled, 0, "processes with uid 0 have privilege");
// Filled by loadable modules.
SYSCTL_NODE(_security, OID_AUTO, tarno, CTLFLAG_RW, nullptr, "");

extern "C" {

int priv_check_cred(struct ucred *cred, int priv, int flags)
{
	int error = prison_priv_check(cred, priv);
	if (error)
		return error;
	if (!suser_enabled)
		return EPERM;
	uid_t uid = (flags & PRIV_RGID) ? cred->cr_ruid : cred->cr_uid;
	return uid == 0 ? 0 : EPERM;
}

// Code that runs before process 0 has a credential acts as the kernel.
int priv_check(struct thread *td, int priv)
{
	if (td == nullptr || td->td_ucred == nullptr)
		return 0;
	return priv_check_cred(td->td_ucred, priv, 0);
}

int suser(struct thread *td)
{
	return priv_check(td, PRIV_ROOT);
}

int suser_cred(struct ucred *cred, int flags)
{
	if (cred == nullptr)
		return 0;
	return priv_check_cred(cred, PRIV_ROOT, flags);
}

int suser_xxx(struct ucred *cred, struct thread *td, int flags)
{
	if (cred == nullptr && td == nullptr) {
		printf("suser_xxx(): THINK!\n");
		return EPERM;
	}
	if (cred == nullptr)
		cred = td->td_ucred;
	return priv_check_cred(cred, PRIV_ROOT, flags);
}

// The level that binds a credential: the system's, or its jail's when
// that is higher.
static int cred_securelevel(struct ucred *cr)
{
	int level = securelevel;
	if (cr != nullptr && jailed(cr)) {
		struct prison *pr = cr->cr_prison;
		mtx_lock(&pr->pr_mtx);
		level = imax(level, pr->pr_securelevel);
		mtx_unlock(&pr->pr_mtx);
	}
	return level;
}

int securelevel_gt(struct ucred *cr, int level)
{
	return cred_securelevel(cr) > level ? EPERM : 0;
}

int securelevel_ge(struct ucred *cr, int level)
{
	return cred_securelevel(cr) >= level ? EPERM : 0;
}

} // extern "C"
