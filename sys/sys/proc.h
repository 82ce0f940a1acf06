#pragma once
// Processes and threads. Only the fields that code in the tree uses so far
// are here; the records grow with the process subsystem.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/callout.h"
#include "sys/mutex.h"
#include "sys/time.h"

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

struct thread {
	struct proc *td_proc;      // owning process
	struct pcb *td_pcb;        // machine context at the top of the stack
	vm_offset_t td_kstack;     // kernel stack base
	int td_kstack_pages;
	int td_tid;
	struct ksegrp *td_ksegrp;  // thread group (proc_linkup)
	TAILQ_ENTRY(thread) td_plist;  // the process's threads
	TAILQ_ENTRY(thread) td_kglist; // the group's threads
	// Locking, sleeping and scheduling state.
	alignas(16) int td_state;  // TDS_*; the record is 16-aligned so lock
				   // words can carry a thread pointer
	int td_inhibitors;         // TDI_* bits
	int td_flags;              // TDF_* bits, under sched_lock
	int td_pflags;             // TDP_* bits, the thread's own
	u_char td_priority;        // current priority, 0 the most urgent
	u_char td_base_pri;        // priority without lending
	u_char td_tsqueue;         // turnstile queue blocked on
	u_char td_yux_nowait;      // lets yux_slock pass without waiting
	int td_critnest;           // critical-section nesting
	u_char td_owepreempt;      // preemption owed at critical_exit
	u_char td_lastcpu, td_oncpu; // 255 = none
	struct turnstile *td_turnstile; // own turnstile (null while lent)
	struct turnstile *td_blocked;   // turnstile blocked on
	const char *td_lockname;   // name of the lock blocked on
	TAILQ_ENTRY(thread) td_lockq;   // turnstile queue link
	LIST_HEAD(, turnstile) td_contested; // turnstiles of locks it owns
	struct sleepqueue *td_sleepqueue; // own sleep queue (null while lent)
	void *td_wchan;            // wait channel, null when not asleep
	const char *td_wmesg;      // wait message
	int td_sqqueue;            // sleep queue index
	TAILQ_ENTRY(thread) td_slpq;    // sleep queue link
	int td_intrval;            // return value of an aborted sleep
	struct callout td_slpcallout;   // sleep time-out
	int td_swvoltick;          // switch counter
	int td_sched_tick;         // maker: tick last chosen to run
	int td_swout_tick;         // maker: tick last switched out
	int td_slp_start;          // maker: tick the sleep began
	int td_slp_timo;           // maker: time-out of the current sleep
	int td_runq_tick;          // maker: tick put on a run queue
	TAILQ_ENTRY(thread) td_runq; // run-queue link (until the kse record exists)
	struct ucred *td_ucred;    // credential; null for kernel threads
	register_t td_retval[2];   // system-call results
	// Trap and system-call state.
	int td_intr_nesting_level; // interrupt handlers running on it
	struct trapframe *td_frame; // frame of the current trap or call
	uint64_t td_sticks;        // system ticks
	int td_errno;              // last system-call error
	struct mdthread td_md;     // spin-section count and saved EFLAGS
	// Scheduler and creation state.
	struct kse *td_kse;        // scheduler record behind the thread record
	struct thread *td_stashnext; // zombie list link (thread_stash)
	void *td_mem;              // the allocation the record was aligned in
	vm_offset_t td_altkstack;  // alternate kernel stack, or 0
	int td_altkstack_pages;
	uintptr_t td_profil_addr;  // profiling tick owed at this pc (TDP_OWEUPC)
	u_int td_profil_ticks;     // and how many
};

// Threads of a ksegrp waiting for one of its run-queue slots.
TAILQ_HEAD(ksegrp_runq_head, thread);

// A thread group of a process.
struct ksegrp {
	struct proc *kg_proc;            // owning process
	TAILQ_ENTRY(ksegrp) kg_ksegrp;   // the process's groups
	TAILQ_HEAD(, thread) kg_threads; // its threads
	int kg_numthreads;
	int kg_numupcalls;
	u_char kg_user_pri;              // priority in user mode
	u_char kg_pri_class;             // PRI_* scheduling class
	u_char kg_pri_max;               // maker: restricted priority, 0 = none
	int kg_refresh_time;             // maker: uptime (s) the cap was set
	struct ksegrp_runq_head kg_runq; // threads waiting for a slot (td_runq)
	u_int kg_estcpu;                 // recent processor use, 0..295
	u_int kg_slptime;                // seconds with no runnable thread
	struct kg_sched *kg_sched;       // scheduler part behind the record
};

struct proc {
	pid_t p_pid;
	char p_comm[MAXCOMLEN + 1];
	TAILQ_HEAD(, ksegrp) p_ksegrps;   // thread groups
	TAILQ_HEAD(, thread) p_threads;   // threads
	TAILQ_HEAD(, thread) p_suspended; // suspended threads
	int p_numthreads;
	int p_numksegrps;
	struct mtx p_mtx;          // process lock "process lock"
	int p_flag;                // P_* bits
	int p_sflag;               // PS_* scheduler bits
	int p_stat;                // 2 = zombie
	int p_runq_tolerance;      // maker: run-queue delay tolerance, ticks
	int p_sleep_tolerance;     // maker: sleep delay tolerance, ticks
	// Trap and system-call state.
	int p_lock;                // hold count: keeps the process resident
	int p_stops;               // stop-event mask (S_*)
	int p_mflag;               // maker: PM_* bits
	int p_sigdepth;            // maker: signal-handler depth
	struct sysentvec *p_sysent; // ABI: system-call table and its rules
	struct vmspace *p_vmspace; // address space (none yet)
	// Creation, accounting and scheduling state.
	LIST_ENTRY(proc) p_list;   // allproc
	LIST_ENTRY(proc) p_hash;   // pid hash bucket
	struct proc *p_pptr;       // parent
	int p_magic;               // 0xbeefface for process 0
	signed char p_nice;        // -20..20
	u_int p_swtime;            // seconds since swapped in or out
	struct bintime p_runtime;  // processor time used
	int64_t p_cpulimit;        // seconds; RLIM_INFINITY for none
	struct pstats *p_stats;    // statistics (switch counters, start)
	uint64_t p_uticks;         // statistics ticks in user mode
	uint64_t p_sticks;         // statistics ticks in system mode
	uint64_t p_iticks;         // statistics ticks in interrupt threads
	int p_profthreads;         // threads being charged profiling ticks
	struct kse *p_sched;       // scheduler part (none on this scheduler)
};

// profil(2): the counters in user memory and their mapping.
struct uprof {
	caddr_t pr_base;           // buffer of 16-bit counters
	u_long pr_size;            // its size in bytes
	u_long pr_off;             // lowest program counter
	u_long pr_scale;           // 16.16 fixed point, at most 0x10000
};

// Process statistics (the switch counters of the resource-usage record).
struct pstats {
	long p_nvcsw;              // voluntary context switches
	long p_nivcsw;             // involuntary context switches
	struct timeval p_start;    // start time
	struct itimerval p_timer[3]; // interval timers (ITIMER_*)
	// Resource-usage integrals, kilobyte-ticks, summed by statclock.
	long p_ru_ixrss;           // text size
	long p_ru_idrss;           // data size
	long p_ru_isrss;           // stack size
	long p_ru_maxrss;          // largest resident size, kilobytes
	struct uprof p_prof;       // profil(2)
};

// p_flag.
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

// p_stops.
#define S_SCE 0x00004              // stop on system-call entry
#define S_SCX 0x00008              // stop on system-call exit
#define S_PT_SCE 0x10000           // trace stop on system-call entry
#define S_PT_SCX 0x20000           // trace stop on system-call exit

// p_mflag (the maker's).
#define PM_WDOG_PET 0x4            // its system calls pet the watchdog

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
#define TDF_SLEEPABORT 0x00000080
#define TDF_TSNOBLOCK 0x00000100
#define TDF_ASTPENDING 0x00000800
#define TDF_TIMOFAIL 0x00001000
#define TDF_INTERRUPT 0x00002000
#define TDF_NEEDRESCHED 0x00010000
#define TDF_NEEDSIGCHK 0x00020000
#define TDF_DIDRUN 0x01000000
#define TDF_BOUND 0x04000000

// td_pflags.
#define TDP_ALTSTACK 0x00000020
#define TDP_DEADLKTREAT 0x00000040
#define TDP_SA 0x00000080
#define TDP_NOSLEEPING 0x00000100
#define TDP_OWEUPC 0x00000200
#define TDP_ITHREAD 0x00000400
#define TDP_GEOM 0x00010000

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

#define PROC_LOCK(p) mtx_lock(&(p)->p_mtx)
#define PROC_UNLOCK(p) mtx_unlock(&(p)->p_mtx)
#define PROC_LOCKED(p) mtx_owned(&(p)->p_mtx)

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
extern struct sx allproc_lock;
extern struct sx proctree_lock;
extern int nprocs, lastpid;
void procinit(void);
void threadinit(void);
struct proc *pfind(pid_t pid);     // returns it locked, or null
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
__END_DECLS
