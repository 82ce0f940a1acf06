// Privilege: the super-user test and the secure-level comparisons.
//
// Credentials arrive with processes. Until a thread carries one, the only
// callers are the kernel's own threads, and those are privileged.

#include "sys/errno.h"
#include "sys/jail.h"
#include "sys/kernel.h"
#include "sys/pcpu.h"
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

extern "C" int suser_cred(struct ucred *cred, int flag)
{
	if (cred == nullptr)
		return 0;
	if (!suser_enabled)
		return EPERM;
	if (cred->cr_uid != 0)
		return EPERM;
	if (jailed(cred) && !(flag & SUSER_ALLOWJAIL))
		return EPERM;
	return 0;
}

extern "C" int suser(struct thread *td)
{
	if (td == nullptr)
		return 0;
	return suser_cred(td->td_ucred, 0);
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

extern "C" int securelevel_gt(struct ucred *cr, int level)
{
	return cred_securelevel(cr) > level ? EPERM : 0;
}

extern "C" int securelevel_ge(struct ucred *cr, int level)
{
	return cred_securelevel(cr) >= level ? EPERM : 0;
}
