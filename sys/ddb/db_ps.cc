// The debugger's process listing: one line per process and the state of
// each of its threads.

#include "ddb/ddb.h"
#include "sys/cons.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/ucred.h"

// Prints the process table from the kernel's own lists, starting with allproc and moving on to
// zombproc when that runs out. db_ps arms the pager and hands each process to db_ps_line, which
// prints the fixed columns and passes each thread to dumpthread. Both loops test db_pager_quit, so
// a quit at the pager prompt ends the listing after the thread being printed.
static const char *db_proc_state(struct proc *p)
{
	switch (p->p_stat) {
	case PRS_NEW:
		return "new ";
	case PRS_NORMAL:
		return (p->p_flag & P_STOPPED) != 0 ? "stop" : "";
	case PRS_ZOMBIE:
		return "zomb";
	default:
		return "Unkn";
	}
}

static void db_ps_line(struct proc *p)
{
	db_printf("%5d %8p %4d %5d %5d %07x %s", (int)p->p_pid, (void *)p,
		  p->p_ucred != nullptr ? (int)p->p_ucred->cr_ruid : 0,
		  p->p_pptr != nullptr ? (int)p->p_pptr->p_pid : (int)p->p_pid,
		  p->p_pgrp != nullptr ? (int)p->p_pgrp->pg_id : 0, p->p_flag,
		  db_proc_state(p));
	// Without P_HADTHREADS the line is left open here: dumpthread adds the thread's state, then
	// the command name and the newline.
	if (p->p_flag & P_HADTHREADS)
		db_printf("(threaded)  %s\n", p->p_comm);
	struct thread *td;
	TAILQ_FOREACH(td, &p->p_threads, td_plist) {
		dumpthread(p, td);
		if (db_pager_quit)
			break;
	}
}

extern "C" void db_ps(int addr __unused, int have_addr __unused, int count __unused,
		      const char *modif __unused)
{
	db_setup_paging(db_simple_pager, &db_pager_quit, (int)db_lines_per_page);
	db_printf("  pid   proc     uid  ppid  pgrp  flag   stat  wmesg    wchan  cmd\n");
	struct proc *p = LIST_FIRST(&allproc);
	bool zombies = false;
	// With allproc empty the walk starts at proc0.
	if (p == nullptr)
		p = &proc0;
	// The count nprocs bounds the walk, so a list that loops back on itself still ends. With
	// nprocs 3 and two processes on allproc, the third pass finds null and takes the first zombie.
	for (int np = nprocs; np > 0 && !db_pager_quit; np--) {
		if (p == nullptr && !zombies) {
			zombies = true;
			p = LIST_FIRST(&zombproc);
		}
		if (p == nullptr) {
			printf("oops, ran out of processes early!\n");
			break;
		}
		db_ps_line(p);
		p = LIST_NEXT(p, p_list);
	}
}

static void db_thread_state(struct thread *td)
{
	switch (td->td_state) {
	case TDS_INACTIVE:
		db_printf("[INACTIVE]");
		break;
	case TDS_INHIBITED:
		// Inhibitors can be combined, so each is tested on its own: a thread both asleep and
		// swapped out prints [SLP][SWAP].
		if (TD_ON_LOCK(td))
			db_printf("[LOCK %6s %8p]", td->td_lockname,
				  (void *)td->td_blocked);
		if (TD_IS_SLEEPING(td))
			db_printf("[SLP]");
		if (TD_IS_SWAPPED(td))
			db_printf("[SWAP]");
		if (TD_IS_SUSPENDED(td))
			db_printf("[SUSP]");
		if (td->td_inhibitors & TDI_IWAIT)
			db_printf("[IWAIT]");
		break;
	case TDS_CAN_RUN:
		db_printf("[Can run]");
		break;
	case TDS_RUNQ:
		db_printf("[RUNQ]");
		break;
	case TDS_RUNNING:
		db_printf("[CPU %d]", td->td_oncpu);
		break;
	default:
		db_printf("[UNK: %#x]", td->td_state);
		break;
	}
}

extern "C" void dumpthread(struct proc *p, struct thread *td)
{
	bool threaded = (p->p_flag & P_HADTHREADS) != 0;
	if (threaded)
		db_printf("   thread %p ksegrp %p ", (void *)td, (void *)td->td_ksegrp);
	if (TD_ON_SLEEPQ(td))
		db_printf("[SLPQ %s %p]", td->td_wmesg, td->td_wchan);
	db_thread_state(td);
	if (threaded)
		db_printf("\n");
	else
		db_printf(" %s\n", p->p_comm);
}
