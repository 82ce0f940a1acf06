#pragma once
// Jails: what the privilege checks and the host-name and secure-level
// nodes read of a jailed credential's prison.

#include "sys/types.h"
#include "sys/mutex.h"

#define MAXHOSTNAMELEN 256

struct prison {
	struct mtx pr_mtx;              // guards the fields below
	char pr_host[MAXHOSTNAMELEN];   // the jail's host name
	int pr_securelevel;             // the jail's own secure level
};

__BEGIN_DECLS
extern int jail_set_hostname_allowed;
__END_DECLS
