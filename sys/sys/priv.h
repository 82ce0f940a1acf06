#pragma once
// Privilege numbers: each names the operation that asks. Only the jail
// rule tells them apart; outside a jail the super-user has them all.

#include "sys/types.h"

#define PRIV_ROOT 1               // the generic super-user test (suser)
#define PRIV_CRED_SETUID 50
#define PRIV_CRED_SETEUID 51
#define PRIV_CRED_SETGID 52
#define PRIV_CRED_SETEGID 53
#define PRIV_CRED_SETGROUPS 54
#define PRIV_CRED_SETREUID 55
#define PRIV_CRED_SETREGID 56
#define PRIV_CRED_SETRESUID 57
#define PRIV_CRED_SETRESGID 58
#define PRIV_SEEOTHERGIDS 59
#define PRIV_SEEOTHERUIDS 60
#define PRIV_DEBUG_DIFFCRED 80
#define PRIV_DEBUG_UNPRIV 82
#define PRIV_JAIL_ATTACH 110
#define PRIV_PROC_SETLOGIN 161
#define PRIV_SCHED_DIFFCRED 200
#define PRIV_SIGNAL_DIFFCRED 230
#define PRIV_SIGNAL_SUGID 231
#define PRIV_VFS_READ 310
#define PRIV_VFS_WRITE 311
#define PRIV_VFS_ADMIN 312
#define PRIV_VFS_EXEC 313
#define PRIV_VFS_LOOKUP 314
#define PRIV_VFS_SYSFLAGS 339       // system file flags (chflags)
#define PRIV_NETINET_RESERVEDPORT 590
#define PRIV_NETINET_RAW 597

// priv_check_cred flags. PRIV_ALLOWJAIL has no effect: the privilege
// number alone decides what a jailed super-user may do.
#define PRIV_ALLOWJAIL 0x1
#define PRIV_RGID 0x2             // test the real uid (fork's process limit)

struct thread;
struct ucred;
struct proc;
struct socket;

__BEGIN_DECLS
extern int suser_enabled, see_other_uids, see_other_gids;
extern int conservative_signals, unprivileged_proc_debug;
int priv_check(struct thread *td, int priv);
int priv_check_cred(struct ucred *cred, int priv, int flags);
int suser_xxx(struct ucred *cred, struct thread *td, int flags);
int prison_priv_check(struct ucred *cred, int priv);
int prison_check(struct ucred *cred1, struct ucred *cred2);
int cr_seeotheruids(struct ucred *u1, struct ucred *u2);
int cr_seeothergids(struct ucred *u1, struct ucred *u2);
int cr_cansee(struct ucred *u1, struct ucred *u2);
int cr_canseesocket(struct ucred *cred, struct socket *so);
int cr_cansignal(struct ucred *cred, struct proc *proc, int signum);
int p_cansee(struct thread *td, struct proc *p);
int p_cansignal(struct thread *td, struct proc *p, int signum);
int p_cansched(struct thread *td, struct proc *p);
int p_candebug(struct thread *td, struct proc *p);
int p_canwait(struct thread *td, struct proc *p);
__END_DECLS
