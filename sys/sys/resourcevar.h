#pragma once
// Shared limit sets and the per-user records.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/resource.h"

struct mtx;
struct proc;
struct thread;

// A process's limits, shared copy-on-write with its children.
struct plimit {
	struct rlimit pl_rlimit[RLIM_NLIMITS];
	int pl_refcnt;            // under pl_mtx
	struct mtx *pl_mtx;       // from the sleep pool
};
static_assert(sizeof(struct plimit) == 216);

// Per-user counters, one record per uid in a live credential.
struct uidinfo {
	LIST_ENTRY(uidinfo) ui_hash;
	int64_t ui_sbsize;        // socket-buffer bytes charged
	int32_t ui_proccnt;       // processes of this real user
	uid_t ui_uid;
	int ui_ref;               // references
	struct mtx *ui_mtxp;      // guards the three counts
};
static_assert(sizeof(struct uidinfo) == 32);
static_assert(__builtin_offsetof(struct uidinfo, ui_sbsize) == 8);
static_assert(__builtin_offsetof(struct uidinfo, ui_uid) == 20);

__BEGIN_DECLS
struct plimit *lim_alloc(void);
struct plimit *lim_hold(struct plimit *limp);
void lim_free(struct plimit *limp);
void lim_copy(struct plimit *dst, struct plimit *src);
void lim_rlimit(struct proc *p, int which, struct rlimit *rlp);
rlim_t lim_cur(struct proc *p, int which);
rlim_t lim_max(struct proc *p, int which);
struct rlimit *lim_retlimit(struct plimit *limp, int which);
void lim_cur_set(struct plimit *limp, int which, rlim_t value);
void lim_max_set(struct plimit *limp, int which, rlim_t value);
int kern_setrlimit(struct thread *td, u_int which, struct rlimit *limp);

void uihashinit(void);
struct uidinfo *uifind(uid_t uid);
void uihold(struct uidinfo *uip);
void uifree(struct uidinfo *uip);
int chgproccnt(struct uidinfo *uip, int diff, int max);
int chgsbsize(struct uidinfo *uip, u_int *hiwat, u_int to, rlim_t max);

void vm_init_limits(void *udata);
__END_DECLS
