#pragma once
// A process's descriptor table and the leader records of processes that
// share one table but own their POSIX locks separately.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/mutex.h"

struct file;
struct kqueue;
struct proc;
struct thread;
struct vnode;
struct stat;

#define NDFILE 20              // built-in slots
#define NDSLOTTYPE u_int
#define NDSLOTSIZE sizeof(NDSLOTTYPE)
#define NDENTRIES (NDSLOTSIZE * 8) // 32 bits per map word
#define NDSLOT(x) ((x) / NDENTRIES)
#define NDBIT(x) ((NDSLOTTYPE)1 << ((x) % NDENTRIES))
#define NDSLOTS(x) (((x) + NDENTRIES - 1) / NDENTRIES)

#define UF_EXCLOSE 0x01        // close on exec

struct filedesc {
	struct file **fd_ofiles;   // slot n: file of descriptor n, or null
	char *fd_ofileflags;       // UF_* per slot
	struct vnode *fd_cdir;     // current directory
	struct vnode *fd_rdir;     // root directory
	struct vnode *fd_jdir;     // jail root
	int fd_nfiles;             // slots: 20 or a multiple of 32
	NDSLOTTYPE *fd_map;        // used slots
	int fd_lastfile;           // highest used slot, -1 none
	int fd_freefile;           // no free slot below it
	u_short fd_cmask;          // file-creation mask
	u_short fd_refcnt;         // sharing processes
	u_short fd_holdcnt;        // inspectors, the owner counting one
	struct mtx fd_mtx;         // "filedesc structure"
	int fd_locked;             // 0 free, 1 fast mode, 2 long mode
	int fd_wanted;             // waiters for the lock
	SLIST_HEAD(, kqueue) fd_kqlist; // kqueues made through this table
	int fd_holdleaderscount;   // close/dup2 holds on a shared table
	int fd_holdleaderswakeup;  // the exiting leader waits for them
};

// The record with the built-in storage for the first 20 slots.
struct filedesc0 {
	struct filedesc fd_fd;
	struct file *fd_dfiles[NDFILE];
	char fd_dfileflags[NDFILE];
	NDSLOTTYPE fd_dmap[NDSLOTS(NDFILE)];
};

struct filedesc_to_leader {
	int fdl_refcount;          // processes referring to it
	int fdl_holdcount;         // closes using its leader
	int fdl_wakeup;            // an exiting process waits for the holds
	struct proc *fdl_leader;   // owner of the POSIX locks
	struct filedesc_to_leader *fdl_prev;
	struct filedesc_to_leader *fdl_next;
};

#define FDL_FREE 0
#define FDL_FAST 1
#define FDL_LONG 2

__BEGIN_DECLS
extern struct mtx fdesc_mtx;

void fdesc_lock(struct filedesc *fdp, int mode);
void fdesc_unlock(struct filedesc *fdp);

struct filedesc *fdinit(struct filedesc *fdp);
struct filedesc *fdcopy(struct filedesc *fdp);
struct filedesc *fdshare(struct filedesc *fdp);
void fdunshare(struct proc *p, struct thread *td);
void fdfree(struct thread *td);
struct filedesc *fdhold(struct proc *p);
void fddrop(struct filedesc *fdp);
struct filedesc_to_leader *filedesc_to_leader_alloc(struct filedesc_to_leader *old,
						    struct filedesc *fdp,
						    struct proc *leader);
int fdalloc(struct thread *td, int minfd, int *result);
int fdavail(struct thread *td, int n);
int fdisused(struct filedesc *fdp, int fd);
void fdused(struct filedesc *fdp, int fd);
void fdunused(struct filedesc *fdp, int fd);
int fd_first_free(struct filedesc *fdp, int low, int size);
int fd_last_used(struct filedesc *fdp, int low, int size);
void fdgrowtable(struct filedesc *fdp, int nfd);
void fdclose(struct filedesc *fdp, struct file *fp, int idx, struct thread *td);
void fdcloseexec(struct thread *td);
void setugidsafety(struct thread *td);
int fdcheckstd(struct thread *td);
void mountcheckdirs(struct vnode *olddp, struct vnode *newdp);
int dupfdopen(struct thread *td, struct filedesc *fdp, int indx, int dfd,
	      int mode, int error);
int do_dup(struct thread *td, int type, int old, int newfd, register_t *retval);
int kern_fcntl(struct thread *td, int fd, int cmd, intptr_t arg);
int kern_fstat(struct thread *td, int fd, struct stat *sbp);
__END_DECLS

#define FILEDESC_LOCK(fdp) fdesc_lock((fdp), FDL_LONG)
#define FILEDESC_LOCK_FAST(fdp) fdesc_lock((fdp), FDL_FAST)
#define FILEDESC_UNLOCK(fdp) fdesc_unlock(fdp)
#define FILEDESC_UNLOCK_FAST(fdp) fdesc_unlock(fdp)

// do_dup kinds.
#define DUP_VARIABLE 0
#define DUP_FIXED 1
