// A small many-to-many thread scheduler over the kernel's upcall calls,
// with the two mailboxes it shares with the kernel typed from their
// layouts here (the kernel has its own copy).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// The registers in trap-frame order, then the FPU state (640 bytes).
enum {
	MC_ONSTACK, MC_GS, MC_FS, MC_ES, MC_DS, MC_EDI, MC_ESI, MC_EBP, MC_ISP,
	MC_EBX, MC_EDX, MC_ECX, MC_EAX, MC_TRAPNO, MC_ERR, MC_EIP, MC_CS,
	MC_EFLAGS, MC_ESP, MC_SS, MC_NREGS
};
struct mn_mcontext {
	int regs[MC_NREGS];
	int len, fpformat, ownedfp, spare1;
	int fpstate[128] __attribute__((aligned(16)));
	int spare2[8];
};

struct mn_ucontext {
	uint32_t sigmask[4];
	struct mn_mcontext mc;
	void *link;
	void *ss_sp;
	size_t ss_size;
	int ss_flags;
	int flags;
	int spare[7];
} __attribute__((aligned(16)));

struct kse_thr_mailbox {
	struct mn_ucontext tm_context;
	uint32_t tm_flags;
	struct kse_thr_mailbox *tm_next;
	void *tm_udata;
	uint32_t tm_uticks;
	uint32_t tm_sticks;
	int32_t tm_syncsig[16];
	uint32_t tm_dflags;
	int32_t tm_lwp;
	uint32_t tm_spare[9];
};

struct kse_mailbox {
	int32_t km_version;
	struct kse_thr_mailbox *km_curthread;
	struct kse_thr_mailbox *km_completed;
	uint32_t km_sigscaught[4];
	uint32_t km_flags;
	void (*km_func)(struct kse_mailbox *);
	void *km_stack_sp;
	size_t km_stack_size;
	int km_stack_flags;
	void *km_udata;
	int32_t km_tod_sec, km_tod_nsec;
	uint32_t km_quantum;
	int32_t km_lwp;
	int32_t km_cpu;
	uint32_t km_spare[6];
};

#define KMF_NOUPCALL 0x1
#define KMF_NOCOMPLETED 0x2
#define KMF_DONE 0x4
#define KMF_BOUND 0x8
#define KMF_WAITSIGEVENT 0x10
#define KSE_SWITCHIN_SETTMBX 0x1

int kse_exit(void);
int kse_wakeup(struct kse_mailbox *mbx);
int kse_create(struct kse_mailbox *mbx, int newgroup);
int kse_thr_interrupt(struct kse_thr_mailbox *tmbx, int cmd, long data);
int kse_release(struct timespec *timeout);
int kse_switchin(struct kse_thr_mailbox *tmbx, int flags);
int getcontext(struct mn_ucontext *ucp);

#define MN_STACK (16 * 1024)

// A user thread: its mailbox first, so a completed mailbox is the thread.
struct mn_thread {
	struct kse_thr_mailbox tmbx;
	void (*fn)(void *);
	void *arg;
	volatile int done;
	struct mn_thread *next;
	char stack[MN_STACK] __attribute__((aligned(16)));
};

#define MN_MAXLWPS 32

// The one scheduler of a process.
struct mn_sched {
	struct kse_mailbox km;
	struct mn_ucontext proto;       // registers new threads start from
	struct mn_thread *head, *tail;  // run queue
	int nthreads, ndone;
	volatile int upcalls;           // entries into the scheduler
	volatile int completions;       // mailboxes the kernel handed back
	int lwps[MN_MAXLWPS], nlwps;    // distinct kernel threads that upcalled
	void (*hook)(void);             // called at each upcall
	void (*finish)(void);           // called once every thread is done
	char upcall_stack[MN_STACK] __attribute__((aligned(16)));
};
extern struct mn_sched mn;

// Sets the scheduler up (quantum in microseconds) and queues threads.
void mn_init(unsigned quantum_us);
void mn_spawn(struct mn_thread *t, void (*fn)(void *), void *arg);
// The exit status of a scheduler process that lost its upcall (no
// thread can run again).
#define MN_NO_UPCALL 99
// Turns the caller into the upcall thread and runs the threads; finish
// ends the process.
__attribute__((noreturn)) void mn_run(void (*finish)(void));
