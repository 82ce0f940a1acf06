// Jails. Prisons are created by the jail system call, which arrives
// later; until then no credential is jailed, but the rules every jailed
// credential obeys are here already.

#include "sys/errno.h"
#include "sys/jail.h"
#include "sys/priv.h"
#include "sys/ucred.h"

extern "C" {
int jail_set_hostname_allowed = 1; // jailed root may set its host name
int jail_allow_raw_sockets = 0;
int jail_chflags_allowed = 0;

// The privileges a jailed super-user keeps.
int prison_priv_check(struct ucred *cred, int priv)
{
	if (!jailed(cred))
		return 0;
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
	case 339:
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
	if (jailed(cred1) && cred2->cr_prison != cred1->cr_prison)
		return ESRCH;
	return 0;
}
}
