// The process table: the list of all processes, the pid hash and the
// locks that guard them. Process records come from the kernel allocator
// until the zone allocator exists; for now only what kernel-process
// creation needs is here.

#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sx.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_PROC, "proc", "Proc structures");

extern "C" {
struct proclist allproc = LIST_HEAD_INITIALIZER(allproc);
struct sx allproc_lock;
struct sx proctree_lock;
int nprocs = 1; // process 0
}

namespace {
constexpr int PIDHASH = 64;
LIST_HEAD(pidhashhead, proc) pidhashtbl[PIDHASH];

struct pidhashhead *pidhash(pid_t pid)
{
	return &pidhashtbl[(u_int)pid % PIDHASH];
}
} // namespace

extern "C" {

void procinit(void)
{
	sx_init(&allproc_lock, "allproc");
	sx_init(&proctree_lock, "proctree");
	LIST_INIT(&allproc);
	for (auto &h : pidhashtbl)
		LIST_INIT(&h);
}

// Makes a process visible to pfind (allproc_lock held exclusive).
void proc_hash_insert(struct proc *p)
{
	LIST_INSERT_HEAD(pidhash(p->p_pid), p, p_hash);
}

void proc_hash_remove(struct proc *p)
{
	LIST_REMOVE(p, p_hash);
}

// A pid in use by a process (allproc_lock held).
int proc_pid_inuse(pid_t pid)
{
	struct proc *p;

	LIST_FOREACH(p, pidhash(pid), p_hash)
		if (p->p_pid == pid)
			return 1;
	return 0;
}

struct proc *pfind(pid_t pid)
{
	struct proc *p;

	sx_slock(&allproc_lock);
	LIST_FOREACH(p, pidhash(pid), p_hash)
		if (p->p_pid == pid) {
			if (p->p_stat == PRS_NEW) {
				p = nullptr; // not complete yet
				break;
			}
			PROC_LOCK(p);
			break;
		}
	sx_sunlock(&allproc_lock);
	return p;
}

// A process record with its first ksegrp and thread linked in, as the
// process zone's item constructor would make it.
struct proc *proc_alloc(void)
{
	auto p = (struct proc *)malloc(sched_sizeof_proc(), M_PROC,
				       M_WAITOK | M_ZERO);
	if (p == nullptr)
		return nullptr;
	struct thread *td = thread_alloc();
	struct ksegrp *kg = ksegrp_alloc();
	if (td == nullptr || kg == nullptr) {
		if (td != nullptr)
			thread_free(td);
		if (kg != nullptr)
			ksegrp_free(kg);
		free(p, M_PROC);
		return nullptr;
	}
	mtx_init(&p->p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
	p->p_stats = (struct pstats *)malloc(sizeof(struct pstats), M_PROC,
					     M_WAITOK | M_ZERO);
	proc_linkup(p, kg, td);
	sched_newproc(p, kg, td);
	return p;
}

void proc_free(struct proc *p)
{
	struct thread *td;
	struct ksegrp *kg;

	while ((td = TAILQ_FIRST(&p->p_threads)) != nullptr) {
		TAILQ_REMOVE(&p->p_threads, td, td_plist);
		thread_free(td);
	}
	while ((kg = TAILQ_FIRST(&p->p_ksegrps)) != nullptr) {
		TAILQ_REMOVE(&p->p_ksegrps, kg, kg_ksegrp);
		ksegrp_free(kg);
	}
	mtx_destroy(&p->p_mtx);
	free(p->p_stats, M_PROC);
	free(p, M_PROC);
}

} // extern "C"
