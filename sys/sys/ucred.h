#pragma once
// Credentials. Only what privilege checks read so far; the record grows
// with the process subsystem.

#include "sys/types.h"

#define NGROUPS 16

struct prison;

struct ucred {
	u_int cr_ref;             // references
	uid_t cr_uid;             // effective user id
	uid_t cr_ruid;            // real user id
	uid_t cr_svuid;           // saved user id
	short cr_ngroups;
	gid_t cr_groups[NGROUPS]; // [0] is the effective group
	gid_t cr_rgid;
	gid_t cr_svgid;
	struct prison *cr_prison; // jail, or null
};

#define jailed(cred) ((cred)->cr_prison != nullptr)
