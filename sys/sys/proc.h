#pragma once
// Processes and threads. Only the fields that code in the tree uses so far
// are here; the records grow with the process subsystem.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/callout.h"
#include "sys/mutex.h"
#include "sys/time.h"
#include "sys/resource.h"
#include "sys/signal.h"
#include "sys/event.h"

#define MAXCOMLEN 19

struct proc;
struct trapframe;
struct sysentvec;
struct vmspace;
struct sx;
struct kse;
struct kg_sched;
struct pcb;

// Machine part of a thread: the spin-section count and the
// EFLAGS saved on entering the outermost spin section.
struct mdthread {
	int md_spinlock_count;
	register_t md_saved_flags;
};

// Machine part of a process: its user LDT, or none (sys_machdep.cc).
struct proc_ldt;
struct mdproc {
	struct proc_ldt *md_ldt;
};

// Signal sets are 128 bits.
struct __sigset {
	uint32_t __bits[4];
};

struct vm_object;
struct umtx_q;
struct kse_thr_mailbox;

// A thread's alternate signal stack.
struct td_sigstack {
	void *ss_sp;
	size_t ss_size;
	int ss_flags;
};

// A thread (the scheduler's part behind it). fork zeroes td_flags ..
// td_sigstk (td_startzero .. td_endzero) and copies the two priorities
// (td_startcopy .. td_endcopy). The record is 16-aligned so lock words
// can carry a thread pointer with flags in its low bits.
struct alignas(16) thread {
	struct proc *td_proc;      // owning process
	struct ksegrp *td_ksegrp;  // thread group (proc_linkup)
	TAILQ_ENTRY(thread) td_plist;  // the process's threads
	TAILQ_ENTRY(thread) td_kglist; // the group's threads
	TAILQ_ENTRY(thread) td_runq; // run-queue link, also the suspended queue
	struct sleepqueue *td_sleepqueue; // own sleep queue (null while lent)
	struct turnstile *td_turnstile; // own turnstile (null while lent)
	struct umtx_q *td_umtxq;   // own user-mutex queue
	int td_tid;
	// Zeroed by fork.
	int td_flags;              // TDF_* bits, under sched_lock
	int td_inhibitors;         // TDI_* bits
	int td_pflags;             // TDP_* bits, the thread's own
	void *td_wchan;            // wait channel, null when not asleep
	const char *td_wmesg;      // wait message
	u_char td_lastcpu, td_oncpu; // 255 = none
	const char *td_lockname;   // name of the lock blocked on
	struct kse_thr_mailbox *td_mailbox; // upcall mailbox
	struct ucred *td_ucred;    // credential
	struct thread *td_standin; // upcall stand-in thread
	int td_intrval;            // return value of an aborted sleep
	struct __sigset td_sigmask; // blocked signals
	struct __sigset td_siglist; // pending signals
	struct td_sigstack td_sigstk; // alternate signal stack
	struct upcall *td_upcall;  // upcall carried, upcall threading
	u_int td_uuticks;          // user ticks owed to the mailbox
	u_int td_usticks;          // system ticks owed to the mailbox
	int td_kflags;             // TDK_* sleep marks, under the process lock
	// Copied by fork.
	u_char td_base_pri;        // priority without lending
	u_char td_priority;        // current priority, 0 the most urgent
	// Neither.
	struct pcb *td_pcb;        // machine context at the top of the stack
	int td_state;              // TDS_*
	register_t td_retval[2];   // system-call results
	struct callout td_slpcallout;   // sleep time-out
	struct vm_object *td_kstack_obj;
	vm_offset_t td_kstack;     // kernel stack base
	int td_kstack_pages;
	struct vm_object *td_altkstack_obj;
	vm_offset_t td_altkstack;  // alternate kernel stack, or 0
	int td_altkstack_pages;
	int td_critnest;           // critical-section nesting
	struct kse *td_kse;        // scheduler record behind the thread record
	int td_sched_tick;         // maker: tick last chosen to run
	int td_swout_tick;         // maker: tick last switched out
	int td_dupfd;              // descriptor an open asks to duplicate, -1 none
	struct file *td_openfile;  // the file an open into a descriptor fills, or null
	// Locking, sleeping and scheduling state.
	u_char td_tsqueue;         // turnstile queue blocked on
	u_char td_yux_nowait;      // lets yux_slock pass without waiting
	u_char td_owepreempt;      // preemption owed at critical_exit
	struct turnstile *td_blocked;   // turnstile blocked on
	TAILQ_ENTRY(thread) td_lockq;   // turnstile queue link
	LIST_HEAD(, turnstile) td_contested; // turnstiles of locks it owns
	int td_sqqueue;            // sleep queue index
	TAILQ_ENTRY(thread) td_slpq;    // sleep queue link
	int td_swvoltick;          // switch counter
	int td_slp_start;          // maker: tick the sleep began
	int td_slp_timo;           // maker: time-out of the current sleep
	int td_runq_tick;          // maker: tick put on a run queue
	// Trap and system-call state.
	int td_intr_nesting_level; // interrupt handlers running on it
	struct trapframe *td_frame; // frame of the current trap or call
	uint64_t td_sticks;        // system ticks
	int td_errno;              // last system-call error
	struct mdthread td_md;     // spin-section count and saved EFLAGS
	// Creation state.
	struct thread *td_stashnext; // zombie list link (thread_stash)
	void *td_mem;              // the allocation the record was aligned in
	uintptr_t td_profil_addr;  // profiling tick owed at this pc (TDP_OWEUPC)
	u_int td_profil_ticks;     // and how many
	TAILQ_HEAD(, selinfo) td_selq; // select records the thread is on
	// Signal state beyond the mask and pending set.
	struct __sigset td_oldsigmask; // mask to put back (TDP_OLDMASK)
	int td_xsig;               // signal exchanged with the tracer
};
#define td_startzero td_flags
#define td_endzero td_base_pri
#define td_startcopy td_base_pri
#define td_endcopy td_pcb
static_assert(offsetof(struct thread, td_ucred) > offsetof(struct thread, td_startzero) &&
	      offsetof(struct thread, td_sigstk) < offsetof(struct thread, td_endzero));

// Threads of a ksegrp waiting for one of its run-queue slots.
TAILQ_HEAD(ksegrp_runq_head, thread);

struct upcall;

// A thread group of a process (80 bytes, the scheduler's part behind).
// fork zeroes kg_estcpu .. kg_pri_class and copies kg_pri_class ..
// kg_numthreads.
struct ksegrp {
	struct proc *kg_proc;            // owning process
	TAILQ_ENTRY(ksegrp) kg_ksegrp;   // the process's groups
	TAILQ_HEAD(, thread) kg_threads; // its threads
	struct ksegrp_runq_head kg_runq; // threads waiting for a slot (td_runq)
	TAILQ_HEAD(, upcall) kg_upcalls; // upcalls
	u_int kg_estcpu;                 // recent processor use, 0..295
	u_int kg_slptime;                // seconds with no runnable thread
	u_char kg_pri_class;             // PRI_* scheduling class
	u_char kg_user_pri;              // priority in user mode
	u_char kg_pri_max;               // maker: restricted priority, 0 = none
	int kg_numthreads;
	int kg_numupcalls;
	int kg_refresh_time;             // maker: uptime (s) the cap was set
	struct kg_sched *kg_sched;       // scheduler part behind the record
	int kg_upsleeps;                 // upcall threads idling in kse_release
	struct kse_thr_mailbox *kg_completed; // user address: completed mailboxes
	int kg_nextupcall;               // tick the next periodic upcall is due
	int kg_upquantum;                // upcall quantum in ticks
};
static_assert(sizeof(struct ksegrp) == 80);
#define kg_startzero kg_estcpu
#define kg_endzero kg_pri_class
#define kg_startcopy kg_pri_class
#define kg_endcopy kg_numthreads

struct ucred;
struct plimit;
struct filedesc;
struct filedesc_to_leader;
struct sigacts;
struct vnode;
struct nlminfo;
struct tty;
struct sigio;
struct pgrp;
struct session;

// Run-time accounting: the run time first, then the tick counts.
struct rusage_ext {
	struct bintime rux_runtime; // processor time used
	uint64_t rux_uticks;       // statistics ticks in user mode
	uint64_t rux_sticks;       // statistics ticks in system mode
	uint64_t rux_iticks;       // statistics ticks in interrupt threads
	uint64_t rux_uu;           // user time last reported, microseconds
	uint64_t rux_su;           // system time last reported
	uint64_t rux_iu;           // interrupt time last reported
};

// A process. fork zeroes the run from p_oppid through p_procscopegrp
// (p_startzero .. p_endzero) and copies the run from p_comm through
// p_nice (p_startcopy .. p_endcopy); the rest is set explicitly or kept
// from the zone item's set-up.
struct proc {
	LIST_ENTRY(proc) p_list;   // allproc, or zombproc once a zombie
	TAILQ_HEAD(, ksegrp) p_ksegrps;   // thread groups
	TAILQ_HEAD(, thread) p_threads;   // threads
	TAILQ_HEAD(, thread) p_suspended; // suspended threads
	struct ucred *p_ucred;     // credential, one reference
	struct filedesc *p_fd;     // descriptor table
	struct filedesc_to_leader *p_fdtol; // shared-table leader record
	struct pstats *p_stats;    // statistics, kept across reuse
	struct plimit *p_limit;    // limits, one reference
	struct sigacts *p_sigacts; // signal actions
	int p_flag;                // P_* bits
	int p_mflag;               // second flag word (PM_* bits)
	int p_sflag;               // PS_* scheduler bits
	int p_stat;                // PRS_*
	pid_t p_pid;
	LIST_ENTRY(proc) p_hash;   // pid hash bucket
	LIST_ENTRY(proc) p_pglist; // members of the process group
	struct proc *p_pptr;       // parent (a tracer while traced)
	LIST_ENTRY(proc) p_sibling; // the parent's children
	LIST_HEAD(, proc) p_children;
	struct mtx p_mtx;          // process lock "process lock"
	// Zeroed by fork.
	pid_t p_oppid;             // parent before a tracer adopted it
	int p_dbg_child;           // children adopted by a tracer
	struct vmspace *p_vmspace; // address space
	u_int p_swtime;            // seconds since swapped in or out
	struct itimerval p_realtimer; // real interval timer
	struct rusage_ext p_rux;   // run time, tick samples, reported times
	struct rusage_ext p_crux;  // reaped children's run time
	int p_profthreads;         // threads being charged profiling ticks
	struct vnode *p_textvp;    // executable, one reference
	struct __sigset p_siglist; // process-wide pending signals
	signed char p_lock;        // hold count: keeps the process resident
	struct sigio *p_sigiolst;  // signal-I/O ownerships
	int p_sigparent;           // signal to the parent at exit
	int p_sig;                 // last trap's signal, for core dumps
	int p_sigspare;
	u_long p_code;             // last trap's code
	u_int p_stops;             // stop-event mask (S_*)
	u_int p_stype;             // stop-event type
	char p_step;               // stop-event step
	u_char p_pfsflags;         // stop-event flags (PF_*)
	struct nlminfo *p_nlminfo; // lock-manager data
	struct thread *p_singlethread; // thread single-threading the rest
	int p_suspcount;           // suspended threads
	struct thread *p_xthread;  // thread that called exit
	int p_boundary_count;      // threads suspended at the user boundary
	struct ksegrp *p_procscopegrp; // upcall threading: process-scope group
	// Copied by fork.
	char p_comm[MAXCOMLEN + 1]; // program name
	struct pgrp *p_pgrp;       // process group
	struct sysentvec *p_sysent; // ABI: system-call table and its rules
	struct pargs *p_args;      // argument cache
	int64_t p_cpulimit;        // seconds; RLIM_INFINITY for none
	signed char p_nice;        // -20..20
	// Neither zeroed nor copied.
	u_short p_xstat;           // wait status
	struct knlist p_klist;     // kqueue notes on the process (process lock)
	int p_numthreads;
	int p_numksegrps;
	struct mdproc p_md;        // machine-dependent part
	struct callout p_itcallout; // real interval timer's callout
	u_short p_acflag;          // accounting flags
	struct rusage *p_ru;       // usage at exit (M_ZOMBIE)
	struct proc *p_peers;      // next process sharing the address space
	struct proc *p_leader;     // peer leader, itself when alone
	int p_runq_tolerance;      // maker: run-queue delay tolerance, ticks
	int p_sleep_tolerance;     // maker: sleep delay tolerance, ticks
	int p_sigdepth;            // maker: signal-handler depth
	int p_magic;               // 0xbeefface for process 0
	struct kse *p_sched;       // scheduler part behind the record
};

#define p_runtime p_rux.rux_runtime
#define p_uticks p_rux.rux_uticks
#define p_sticks p_rux.rux_sticks
#define p_iticks p_rux.rux_iticks
#define p_startzero p_oppid
#define p_endzero p_comm
#define p_startcopy p_comm
#define p_endcopy p_xstat
// fork's two runs hold the members it relies on.
static_assert(offsetof(struct proc, p_startzero) < offsetof(struct proc, p_vmspace) &&
	      offsetof(struct proc, p_procscopegrp) < offsetof(struct proc, p_endzero));
static_assert(offsetof(struct proc, p_startcopy) < offsetof(struct proc, p_sysent) &&
	      offsetof(struct proc, p_nice) < offsetof(struct proc, p_endcopy));

// Profiling state of a process.
struct uprof {
	caddr_t pr_base;           // counter buffer (user memory)
	u_long pr_size;            // its size in bytes
	u_long pr_off;             // program-counter offset
	u_long pr_scale;           // 16.16 fixed-point scale
};

// Process statistics: usage and interval timers (zeroed for a child),
// then the profiling state (copied) and the start time.
struct pstats {
	struct rusage p_ru;        // own usage
	struct rusage p_cru;       // reaped children's usage
	struct itimerval p_timer[3]; // interval timers (ITIMER_*)
	struct uprof p_prof;       // profiling state
	struct timeval p_start;    // start time (uptime)
};
#define pstat_startzero p_ru
#define pstat_endzero p_prof
#define pstat_startcopy p_prof
#define pstat_endcopy p_start

// A process group.
struct pgrp {
	LIST_ENTRY(pgrp) pg_hash;  // pgrphashtbl chain
	LIST_HEAD(, proc) pg_members;
	struct session *pg_session;
	struct sigio *pg_sigiolst; // signal-I/O ownerships
	pid_t pg_id;
	int pg_jobc;               // members with a parent in another group of
				   // the same session; 0 means orphaned
	struct mtx pg_mtx;         // "process group"
};

#define MAXLOGNAME 65           // login name with its NUL
// A login session.
struct session {
	int s_count;               // groups in the session
	struct proc *s_leader;
	struct vnode *s_ttyvp;     // controlling terminal's vnode
	struct tty *s_ttyp;        // controlling terminal
	pid_t s_sid;
	char s_login[68];          // login name (setlogin)
	struct mtx s_mtx;          // "session"
};

// The argument cache: a count, a length and the bytes.
struct pargs {
	u_int ar_ref;
	u_int ar_length;
	u_char ar_args[1];
};
static_assert(sizeof(struct pargs) == 12); // allocated as length + 12

// p_flag.
#define P_ADVLOCK 0x00001          // uses advisory locks
#define P_CONTROLT 0x00002
#define P_KTHREAD 0x00004          // kernel process
#define P_NOLOAD 0x00008           // not counted in the load average
#define P_PPWAIT 0x00010
#define P_PROFIL 0x00020
#define P_STOPPROF 0x00040         // profiling is being switched off
#define P_HADTHREADS 0x00080       // has had (or has) several threads
#define P_SYSTEM 0x00200           // system process: not swapped, not signalled
#define P_TRACED 0x00800
#define P_SA 0x08000               // uses scheduler activations
#define P_SUGID 0x00100            // set-id program ran or identity changed
#define P_SINGLE_EXIT 0x00400
#define P_WAITED 0x01000
#define P_WEXIT 0x02000            // exiting
#define P_EXEC 0x04000             // has executed a program since fork
#define P_CONTINUED 0x10000
#define P_STOPPED_SIG 0x20000
#define P_STOPPED_TRACE 0x40000
#define P_STOPPED_SINGLE 0x80000
#define P_PROTECTED 0x100000       // never killed for memory (madvise)
#define P_SINGLE_BOUNDARY 0x400000
#define P_JAILED 0x1000000         // only in the exported copy
#define P_INEXEC 0x2000000         // exec is replacing the image
#define P_STATCHILD 0x4000000
#define P_STOPPED (P_STOPPED_SIG | P_STOPPED_SINGLE | P_STOPPED_TRACE)
#define P_SHOULDSTOP(p) ((p)->p_flag & P_STOPPED)

// p_pfsflags.
#define PF_ISUGID 0x2              // keep stop events across identity changes
#define PF_FORK 0x4                // children inherit stop events

// p_stops.
#define S_EXEC 0x00001             // stop at exec
#define S_SIG 0x00002              // stop on signals
#define S_SCE 0x00004              // stop on system-call entry
#define S_SCX 0x00008              // stop on system-call exit
#define S_CORE 0x00010             // stop before a core dump
#define S_EXIT 0x00020             // stop on exit
#define S_PT_SCE 0x10000           // trace stop on system-call entry
#define S_PT_SCX 0x20000           // trace stop on system-call exit

// p_mflag (the maker's).
#define PM_WDOG_PET 0x4            // its system calls pet the watchdog
#define PM_SHAREDPAGE 0x2          // the kernel/user shared page is mapped

// Thread states.
#define TDS_INACTIVE 0
#define TDS_INHIBITED 1
#define TDS_CAN_RUN 2
#define TDS_RUNQ 3
#define TDS_RUNNING 4

// Inhibitors.
#define TDI_SUSPENDED 0x0001
#define TDI_SLEEPING 0x0002
#define TDI_SWAPPED 0x0004
#define TDI_LOCK 0x0008
#define TDI_IWAIT 0x0010

#define TD_IS_SLEEPING(td) ((td)->td_inhibitors & TDI_SLEEPING)
#define TD_ON_LOCK(td) ((td)->td_inhibitors & TDI_LOCK)
#define TD_IS_SUSPENDED(td) ((td)->td_inhibitors & TDI_SUSPENDED)
#define TD_IS_SWAPPED(td) ((td)->td_inhibitors & TDI_SWAPPED)
#define TD_IS_RUNNING(td) ((td)->td_state == TDS_RUNNING)
#define TD_ON_RUNQ(td) ((td)->td_state == TDS_RUNQ)
#define TD_CAN_RUN(td) ((td)->td_state == TDS_CAN_RUN)
#define TD_IS_INHIBITED(td) ((td)->td_state == TDS_INHIBITED)
#define TD_SET_INHIB(td, inhib)                                                \
	do {                                                                   \
		(td)->td_state = TDS_INHIBITED;                                \
		(td)->td_inhibitors |= (inhib);                                \
	} while (0)
#define TD_CLR_INHIB(td, inhib)                                                \
	do {                                                                   \
		if (((td)->td_inhibitors & (inhib)) &&                         \
		    (((td)->td_inhibitors &= ~(inhib)) == 0))                  \
			(td)->td_state = TDS_CAN_RUN;                          \
	} while (0)
#define TD_ON_SLEEPQ(td) ((td)->td_wchan != nullptr)
#define TD_SET_SUSPENDED(td) TD_SET_INHIB((td), TDI_SUSPENDED)
#define TD_CLR_SUSPENDED(td) TD_CLR_INHIB((td), TDI_SUSPENDED)
#define FOREACH_THREAD_IN_PROC(p, td) TAILQ_FOREACH((td), &(p)->p_threads, td_plist)
#define FOREACH_KSEGRP_IN_PROC(p, kg) TAILQ_FOREACH((kg), &(p)->p_ksegrps, kg_ksegrp)
#define TD_SET_SLEEPING(td) TD_SET_INHIB((td), TDI_SLEEPING)
#define TD_SET_LOCK(td) TD_SET_INHIB((td), TDI_LOCK)
#define TD_CLR_SLEEPING(td) TD_CLR_INHIB((td), TDI_SLEEPING)
#define TD_CLR_LOCK(td) TD_CLR_INHIB((td), TDI_LOCK)
#define TD_SET_RUNNING(td) ((td)->td_state = TDS_RUNNING)
#define TD_SET_RUNQ(td) ((td)->td_state = TDS_RUNQ)
#define TD_SET_CAN_RUN(td) ((td)->td_state = TDS_CAN_RUN)

// td_flags.
#define TDF_BORROWING 0x00000001
#define TDF_INPANIC 0x00000002
#define TDF_SINTR 0x00000008
#define TDF_TIMEOUT 0x00000010
#define TDF_IDLETD 0x00000020
#define TDF_SELECT 0x00000040  // selecting; a wake-up clears it
#define TDF_SLEEPABORT 0x00000080
#define TDF_TSNOBLOCK 0x00000100
#define TDF_BOUNDARY 0x00000400  // suspended at the user boundary
#define TDF_ASTPENDING 0x00000800
#define TDF_TIMOFAIL 0x00001000
#define TDF_INTERRUPT 0x00002000
#define TDF_NEEDRESCHED 0x00010000
#define TDF_NEEDSIGCHK 0x00020000
#define TDF_THRWAKEUP 0x00100000 // thr_wake came before thr_suspend
#define TDF_DBSUSPEND 0x00200000 // suspended by the debugger
#define TDF_DIDRUN 0x01000000
#define TDF_BOUND 0x04000000

// td_pflags.
#define TDP_UPCALLING 0x00000008 // upcall at the next return to user mode
#define TDP_ALTSTACK 0x00000020
#define TDP_DEADLKTREAT 0x00000040
#define TDP_SA 0x00000080
#define TDP_NOSLEEPING 0x00000100
#define TDP_OWEUPC 0x00000200
#define TDP_CAN_UNBIND 0x00000800
#define TDP_ITHREAD 0x00000400
#define TDP_GEOM 0x00010000
#define THREAD_COW_IN_PROGRESS 0x00000010 // inside a snapshot copy-on-write
#define THREAD_SOFTDEP_WORK 0x00020000    // running soft-update work
#define THREAD_NO_RUNNING_BUF 0x00040000  // writes left out of the running count
#define THREAD_IN_BLOCK_ALLOC 0x00100000 // inside file-system block allocation

// td_kflags: why a thread sleeps in kse_release.
#define TDK_KSEREL 0x1             // idling for completions
#define TDK_KSERELSIG 0x2          // waiting for signal events
#define TDK_WAKEUP 0x4             // woken by kse_wakeup

// Scheduling classes (kg_pri_class).
#define PRI_ITHD 1
#define PRI_REALTIME 2
#define PRI_TIMESHARE 3
#define PRI_IDLE 4

#define PRS_NEW 0
#define PRS_NORMAL 1

#define RLIM_INFINITY ((int64_t)0x7fffffffffffffffLL)
#define PID_MAX 99999
#define NO_PID 100000

// Priorities (0 the most urgent).
#define PRI_MIN_ITHD 0
#define PRI_MAX_ITHD 63
#define PRI_MIN_KERN 64
#define PRI_MIN_IDLE 224
#define PRI_MIN_TIMESHARE 160
#define PRI_MAX_TIMESHARE 223
#define PRI_MAX 255
#define PRI_MAX_IDLE 255
#define PUSER 160
// Kernel sleep priorities, offsets into the kernel band.
#define PVM (PRI_MIN_KERN + 4)
#define PRIBIO (PRI_MIN_KERN + 12)
#define PZERO (PRI_MIN_KERN + 20)
#define PSOCK (PRI_MIN_KERN + 24)
#define PWAIT (PRI_MIN_KERN + 32)
#define PLOCK (PRI_MIN_KERN + 36)
#define PPAUSE (PRI_MIN_KERN + 40)
#define PRIMASK 0x0ff
#define PCATCH 0x100   // msleep: catch signals
#define PDROP 0x200    // msleep: do not re-take the interlock

// mi_switch flags.
#define SW_VOL 0x0001
#define SW_INVOL 0x0002
#define SW_PREEMPT 0x0004

// setrunqueue / sched_add flags.
#define SRQ_YIELDING 0x0001
#define SRQ_OURSELF 0x0002
#define SRQ_INTR 0x0004
#define SRQ_PREEMPTED 0x0008

// p_stat.
#define PRS_ZOMBIE 2

// p_sflag.
#define PS_INMEM 0x00001
#define PS_XCPU 0x00002
#define PS_ALRMPEND 0x00020        // virtual-timer signal owed
#define PS_PROFPEND 0x00040        // profiling-timer signal owed
#define PS_SWAPINREQ 0x00100
#define PS_SWAPPINGIN 0x04000

#define PGRP_LOCK(pg) mtx_lock(&(pg)->pg_mtx)
#define PGRP_UNLOCK(pg) mtx_unlock(&(pg)->pg_mtx)
#define SESS_LOCK(s) mtx_lock(&(s)->s_mtx)
#define SESS_UNLOCK(s) mtx_unlock(&(s)->s_mtx)
#define SESS_LEADER(p) ((p)->p_pgrp->pg_session->s_leader == (p))

#define PROC_LOCK(p) mtx_lock(&(p)->p_mtx)
#define PROC_UNLOCK(p) mtx_unlock(&(p)->p_mtx)
#define PROC_LOCKED(p) mtx_owned(&(p)->p_mtx)
#define PROC_LOCK_ASSERT(p, type) mtx_assert(&(p)->p_mtx, (type))

__BEGIN_DECLS
extern struct proc proc0;
extern struct thread thread0;
extern struct ksegrp ksegrp0;

// Linking a process, its group and its thread (kern_thread.cc).
void proc_linkup(struct proc *p, struct ksegrp *kg, struct thread *td);
void ksegrp_link(struct ksegrp *kg, struct proc *p);
void thread_link(struct thread *td, struct ksegrp *kg);

// Sleep, wake-up and switching (kern_synch.cc).
void mi_switch(int flags, struct thread *newtd);
void setrunnable(struct thread *td);
// Run queues.
void setrunqueue(struct thread *td, int flags);

// Process and thread creation (kern_proc.cc, kern_thread.cc, kern_fork.cc).
extern LIST_HEAD(proclist, proc) allproc;
extern struct proclist zombproc;
LIST_HEAD(pgrphashhead, pgrp);
LIST_HEAD(pidhashhead, proc);
extern struct pidhashhead *pidhashtbl;
extern u_long pidhash;
extern struct pgrphashhead *pgrphashtbl;
extern u_long pgrphash;
extern struct sx allproc_lock;
extern struct sx proctree_lock;
extern struct mtx ppeers_lock;
extern struct mtx pid_hash_lock;
extern struct mtx pargs_ref_lock;
extern int nprocs, lastpid;
extern struct proc *initproc;
extern struct pgrp pgrp0;
extern struct session session0;
extern struct sysentvec null_sysvec;
void procinit(void);
void threadinit(void);
struct proc *pfind_core(pid_t pid, int lock);
struct proc *pfind(pid_t pid);     // returns it locked, or null
int pid_exists(pid_t pid);
struct proc *zpfind(pid_t pid);    // a zombie, locked, or null
struct pgrp *pgfind(pid_t pgid);   // locked, or null; proctree_lock held
int inferior(struct proc *p);
struct pargs *pargs_alloc(int len);
void pargs_hold(struct pargs *pa);
void pargs_drop(struct pargs *pa);
void pargs_free(struct pargs *pa);
struct pstats *pstats_alloc(void);
void pstats_fork(struct pstats *src, struct pstats *dst);
void pstats_free(struct pstats *ps);

// Process groups and sessions (kern_proc.cc); proctree_lock held.
int enterpgrp(struct proc *p, pid_t pgid, struct pgrp *pgrp,
    struct session *sess);
int enterthispgrp(struct proc *p, struct pgrp *pgrp);
int leavepgrp(struct proc *p);
void fixjobc(struct proc *p, struct pgrp *pgrp, int entering);
void sessrele(struct session *s);
void orphanpg(struct pgrp *pg);

// Signal posting, with the process lock held (kern_sig.cc).
void psignal(struct proc *p, int sig);
struct proc *proc_alloc(void);
void proc_free(struct proc *p);
struct thread *thread_alloc(void);
void thread_free(struct thread *td);
void thread_stash(struct thread *td);
void thread_exit(void) __dead2;
struct ksegrp *ksegrp_alloc(void);
void ksegrp_free(struct ksegrp *kg);
int fork1(struct thread *td, int flags, int pages, struct proc **procp);
void fork_exit(void (*callout)(void *, struct trapframe *), void *arg,
    struct trapframe *frame);
void fork_return(struct thread *td, struct trapframe *frame);
void proc0_init(void *dummy);

// Fork flags.
#define RFFDG 0x4          // copy the descriptor table
#define RFPROC 0x10        // make a new process
#define RFMEM 0x20         // share the address space
#define RFNOWAIT 0x40      // the child's parent is init
#define RFCFDG 0x1000      // a fresh, empty descriptor table
#define RFTHREAD 0x2000    // join the caller's peer group
#define RFSIGSHARE 0x4000  // share the signal actions
#define RFLINUXTHPAD 0x10000 // exit signal SIGUSR1
#ifndef RFSTOPPED
#define RFSTOPPED 0x20000
#define RFHIGHPID 0x40000
#endif
#define RFPPWAIT 0x80000000 // the parent waits for exec or exit

// Exit and wait (kern_exit.cc).
#undef WNOHANG
#undef WUNTRACED
#undef WCONTINUED
#undef WAIT_ANY
#define WNOHANG 0x1
#define WUNTRACED 0x2
#define WCONTINUED 0x4
#define WLINUXCLONE 0x80000000
#define WAIT_ANY (-1)
#define NOTE_EXIT 0x80000000  // process notes
#define NOTE_FORK 0x40000000
void exit1(struct thread *td, int rv) __dead2;
int kern_wait(struct thread *td, pid_t pid, int *status, int options,
    struct rusage *rusage);
void proc_reap(struct thread *td, struct proc *p, int *status, int options,
    struct rusage *rusage);
void proc_reparent(struct proc *child, struct proc *parent);

// Single-threading and suspension (kern_thread.cc).
#define SINGLE_NO_EXIT 0
#define SINGLE_EXIT 1
#define SINGLE_BOUNDARY 2
int thread_single(int mode);
void thread_single_end(void);
int thread_suspend_check(int return_instead);
void thread_suspend_one(struct thread *td);
void thread_unsuspend_one(struct thread *td);
void thread_unsuspend(struct proc *p);
int thread_sleep_check(struct thread *td);
void thread_unthread(struct thread *td);
void thread_unlink(struct thread *td);
void ksegrp_unlink(struct ksegrp *kg);
void thread_wait(struct proc *p);
void thread_stopped(struct proc *p) ;
void thread_reap(void);
void ksegrp_stash(struct ksegrp *kg);

// CPU time (kern_resource.cc).
void calcru(struct proc *p, struct timeval *up, struct timeval *sp);
void calcru1(struct proc *p, struct rusage_ext *ruxp, struct timeval *up,
    struct timeval *sp);
void calccru(struct proc *p, struct timeval *up, struct timeval *sp);
void ruadd(struct rusage *ru, struct rusage_ext *rux, struct rusage *ru2,
    struct rusage_ext *rux2);

// Machine halves (vm_machdep.cc, swtch.S).
void cpu_switch(struct thread *old, struct thread *newtd);
void cpu_throw(struct thread *old, struct thread *newtd) __dead2;
void savectx(struct pcb *pcb);
void cpu_fork(struct thread *td1, struct proc *p2, struct thread *td2,
    int flags);
void cpu_set_fork_handler(struct thread *td,
    void (*func)(void *, struct trapframe *), void *arg);
void cpu_thread_setup(struct thread *td);
void cpu_thread_exit(struct thread *td);
void cpu_thread_clean(struct thread *td);
void cpu_exit(struct thread *td);
void cpu_thread_swapin(struct thread *td);
void cpu_thread_swapout(struct thread *td);
void cpu_set_upcall(struct thread *td, struct thread *td0);
void cpu_set_upcall_kse(struct thread *td, void (*entry)(void *), void *arg,
    struct td_sigstack *stack);
int cpu_set_user_tls(struct thread *td, void *tls_base);
__END_DECLS
