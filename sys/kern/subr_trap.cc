// Return to user mode. doreti calls ast() when a thread going back to
// user mode has its AST-pending or need-reschedule flag set; the trap and
// system-call paths call userret() on every return to user mode.
//
// The facilities that ast and userret hand work to (signals, profiling,
// credentials, the FPU, GEOM, stops and reboot) are weak references until
// they exist: a missing one is a request that nothing can have posted yet.
// The chassis mastership work is always there.

#include "sys/kse.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/sched.h"
#include "sys/systm.h"
#include "i386/include/frame.h"
#include "i386/include/pcb.h"

extern "C" {
// Maker's request words (chassis platform).
extern int qvt_timo_master_refresh;
extern int qvt_timo_master_relinquish;
extern int qvt_reboot_on_disk_failure __attribute__((weak));
void mastership_refresh_work(int arg);
void mastership_relinquish_work(int reason, int flag);
void boot(int howto) __attribute__((weak));
void g_waitidle(void) __attribute__((weak));
int thread_suspend_check(int return_instead) __attribute__((weak));
void addupc_task(struct thread *td, uintptr_t pc, u_int ticks)
    __attribute__((weak));
void psignal(struct proc *p, int sig) __attribute__((weak));
void killproc(struct proc *p, const char *why) __attribute__((weak));
int npxtrap(void) __attribute__((weak));
void trapsignal(struct thread *td, int sig, u_long code) __attribute__((weak));
void ast_signals(struct thread *td) __attribute__((weak));
void cred_update_thread(struct thread *td) __attribute__((weak));
extern int psratio __attribute__((weak));
rlim_t lim_max(struct proc *p, int which) __attribute__((weak));
}

#define HOWTO_HALT 0x8
#define HOWTO_NOSYNC 0x4
#define PS_ALRMPEND 0x00020
#define PS_PROFPEND 0x00040
#define PS_MACPEND 0x10000 // kill pending

namespace {
void send_signal(struct proc *p, int sig)
{
	if (psignal == nullptr)
		return;
	PROC_LOCK(p);
	psignal(p, sig);
	PROC_UNLOCK(p);
}
} // namespace

extern "C" void userret(struct thread *td, struct trapframe *frame,
			uint64_t oticks)
{
	struct proc *p = td->td_proc;

	mtx_lock(&Giant);
	if (qvt_timo_master_refresh)
		mastership_refresh_work(0);
	// Reason 0: the work takes the reason recorded with the request.
	if (qvt_timo_master_relinquish)
		mastership_relinquish_work(0, 1);
	mtx_unlock(&Giant);

	if (&qvt_reboot_on_disk_failure != nullptr && qvt_reboot_on_disk_failure &&
	    boot != nullptr) {
		int how = qvt_reboot_on_disk_failure;
		qvt_reboot_on_disk_failure = 0;
		if (how == 1)
			boot(HOWTO_NOSYNC);
		else if (how == 2)
			boot(HOWTO_HALT | HOWTO_NOSYNC);
	}
	if ((td->td_pflags & TDP_GEOM) && g_waitidle != nullptr)
		g_waitidle();
	if ((p->p_flag & P_STOPPED) && thread_suspend_check != nullptr) {
		PROC_LOCK(p);
		(void)thread_suspend_check(0);
		PROC_UNLOCK(p);
	}
	if (p->p_flag & P_SA)
		thread_userret(td, frame);
	if ((p->p_flag & P_PROFIL) && addupc_task != nullptr && &psratio != nullptr)
		addupc_task(td, (uintptr_t)frame->tf_eip,
			    (u_int)(td->td_sticks - oticks) * (u_int)psratio);
	sched_userret(td);
}

extern "C" void ast(struct trapframe *framep)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	uint64_t sticks = td->td_sticks;
	int flags, sflag;

	td->td_frame = framep;
	// Only a thread without its mailbox takes the entry bookkeeping here:
	// for one that has it, it would read the mailbox again and could drop
	// it.
	if ((p->p_flag & P_SA) && td->td_mailbox == nullptr)
		thread_user_enter(td);

	// Take and clear the requests in one step, so that one posted
	// while this runs brings the thread back here on its next return.
	mtx_lock_spin(&sched_lock);
	flags = td->td_flags;
	sflag = p->p_sflag;
	p->p_sflag &= ~(PS_XCPU | PS_ALRMPEND | PS_PROFPEND | PS_MACPEND);
	td->td_flags &= ~(TDF_ASTPENDING | TDF_NEEDRESCHED | TDF_NEEDSIGCHK |
			  TDF_INTERRUPT);
	PCPU_PTR(cnt)->v_trap++;
	mtx_unlock_spin(&sched_lock);

	if (cred_update_thread != nullptr && td->td_ucred != p->p_ucred)
		cred_update_thread(td);
	if (td->td_pflags & TDP_OWEUPC) {
		// The tick the profiling clock could not charge from interrupt
		// context.
		if ((p->p_flag & P_PROFIL) && addupc_task != nullptr)
			addupc_task(td, td->td_profil_addr, td->td_profil_ticks);
		td->td_profil_ticks = 0;
		td->td_pflags &= ~TDP_OWEUPC;
	}
	if (sflag & PS_MACPEND)
		send_signal(p, 9);
	if (sflag & PS_ALRMPEND)
		send_signal(p, 26);
	if (td->td_pcb != nullptr && (td->td_pcb->pcb_flags & PCB_NPXTRAP)) {
		td->td_pcb->pcb_flags &= ~PCB_NPXTRAP;
		int code = npxtrap != nullptr ? npxtrap() : -1;
		if (code != -1 && trapsignal != nullptr)
			trapsignal(td, 8, (u_long)code);
	}
	if (sflag & PS_PROFPEND)
		send_signal(p, 27);
	if (sflag & PS_XCPU) {
		// The soft limit warns and moves on by 5 s; the hard one kills.
		PROC_LOCK(p);
		rlim_t hard = lim_max != nullptr ? lim_max(p, RLIMIT_CPU) : RLIM_INFINITY;
		mtx_lock_spin(&sched_lock);
		if (hard != RLIM_INFINITY && p->p_runtime.sec >= (int64_t)hard) {
			mtx_unlock_spin(&sched_lock);
			if (killproc != nullptr)
				killproc(p, "exceeded maximum CPU limit");
		} else {
			if (p->p_cpulimit < (int64_t)hard)
				p->p_cpulimit += 5;
			mtx_unlock_spin(&sched_lock);
			if (psignal != nullptr)
				psignal(p, 24);
		}
		PROC_UNLOCK(p);
	}
	if (flags & TDF_NEEDRESCHED) {
		mtx_lock_spin(&sched_lock);
		sched_prio(td, td->td_ksegrp->kg_user_pri);
		mi_switch(SW_INVOL, nullptr);
		mtx_unlock_spin(&sched_lock);
	}
	if ((flags & TDF_NEEDSIGCHK) && ast_signals != nullptr)
		ast_signals(td);
	userret(td, framep, sticks);
}
