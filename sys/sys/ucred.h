#pragma once
// Credentials: who a process acts as, the per-user records it charges and
// its jail. A published record is never changed; identity changes build a
// new one.

#include "sys/types.h"

#define NGROUPS 16
#define XUCRED_VERSION 0

struct prison;
struct uidinfo;
struct mtx;
struct proc;
struct thread;

struct ucred {
	u_int cr_ref;             // references, under cr_mtxp
	uid_t cr_uid;             // effective user id
	uid_t cr_ruid;            // real user id
	uid_t cr_svuid;           // saved user id
	short cr_ngroups;         // 1..NGROUPS
	gid_t cr_groups[NGROUPS]; // [0] is the effective group
	gid_t cr_rgid;            // real group id
	gid_t cr_svgid;           // saved group id
	struct uidinfo *cr_uidinfo;  // effective user's record
	struct uidinfo *cr_ruidinfo; // real user's record (process count)
	struct prison *cr_prison; // jail, or null
	struct mtx *cr_mtxp;      // pool mutex guarding cr_ref
};
static_assert(__builtin_offsetof(struct ucred, cr_ngroups) == 16);
static_assert(__builtin_offsetof(struct ucred, cr_groups) == 20);
static_assert(__builtin_offsetof(struct ucred, cr_uidinfo) == 92);
static_assert(sizeof(struct ucred) == 108);

// The exported form (sysctl "S,xucred", peer credentials).
struct xucred {
	u_int cr_version;         // XUCRED_VERSION
	uid_t cr_uid;             // effective user id
	short cr_ngroups;
	short cr_pad0;
	gid_t cr_groups[NGROUPS];
	u_int cr_pad1;
};
static_assert(sizeof(struct xucred) == 80);
static_assert(__builtin_offsetof(struct xucred, cr_groups) == 12);

#define jailed(cred) ((cred)->cr_prison != nullptr)

__BEGIN_DECLS
struct ucred *crget(void);
struct ucred *crhold(struct ucred *cr);
void crfree(struct ucred *cr);
void crcopy(struct ucred *dest, struct ucred *src);
struct ucred *crdup(struct ucred *cr);
int crshared(struct ucred *cr);
void cru2x(struct ucred *cr, struct xucred *xcr);
void cred_update_thread(struct thread *td);
int groupmember(gid_t gid, struct ucred *cred);
void setsugid(struct proc *p);
void change_euid(struct ucred *newcred, struct uidinfo *euip);
void change_ruid(struct ucred *newcred, struct uidinfo *ruip);
void change_svuid(struct ucred *newcred, uid_t svuid);
void change_egid(struct ucred *newcred, gid_t egid);
void change_rgid(struct ucred *newcred, gid_t rgid);
void change_svgid(struct ucred *newcred, gid_t svgid);
__END_DECLS
