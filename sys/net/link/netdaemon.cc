// The net daemon: a kernel process that runs the excess input of
// rate-limited netisr protocols, lowest protocol number first, and sleeps
// one tick whenever it has used more than its CPU budget since it last
// slept.

#include "dev/qvthost/qvthost.h"
#include "net/link/netisr.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Runs the protocols marked in netdaemon_isr through netisr_proc_isr and counts the runs in
// netdaemon_stats. netdaemon_run_marked makes one pass and tells whether the tick budget is used
// up; the loop in netdaemon then sleeps one tick, or sleeps on netdaemon_wchan when no mark is
// left. Giant is held throughout and released while msleep waits. The sysctl handlers change the
// limits and print the counts.
int netdaemon_enabled = 1;
int netdaemon_maxrun = 100;
// Runs per protocol number; the extra last slot counts the one-tick sleeps.
uint32_t netdaemon_stats[NETISR_MAXPROT + 1];
struct proc *netdaemon_proc;

namespace {

// Only its address matters: nothing wakes this channel, so the sleep on it ends by its one-tick
// timeout.
int netdaemon_slp;
int report_mark;

uint64_t daemon_ticks()
{
	struct proc *p = netdaemon_proc;
	if (p == nullptr)
		return 0;
	mtx_lock_spin(&sched_lock);
	uint64_t t = p->p_sticks + p->p_iticks;
	mtx_unlock_spin(&sched_lock);
	return t;
}

void set_prio_from_enabled()
{
	// NETISR_MAXPROT is above every protocol number, so it turns limiting off.
	netdaemon_prio = netdaemon_enabled != 0 ? NETISR_IP : NETISR_MAXPROT;
}

} // namespace

int netdaemon_budget_exceeded(uint64_t now, uint64_t last)
{
	// A limit below 1 switches the budget off. With 100 and last at 1000, now at 1100 is still
	// within it and 1101 is not.
	return netdaemon_maxrun >= 1 && now - last > (uint64_t)netdaemon_maxrun;
}

int netdaemon_run_marked(uint64_t *now, uint64_t last)
{
	while (netdaemon_isr != 0) {
		u_int p = (u_int)__builtin_ctz(netdaemon_isr);
		// Both bits go before the run, because a run that exceeds the burst again sets them anew;
		// clearing them afterwards would strand the rest.
		netdaemon_isr &= ~(1u << p);
		netratelimit &= ~(1u << p);
		netisr_proc_isr(p);
		netdaemon_stats[p]++;
		*now = daemon_ticks();
		if (netdaemon_budget_exceeded(*now, last))
			return 1;
	}
	if (netdaemon_budget_exceeded(*now, last))
		return 1;
	if ((int)netdaemon_stats[NETISR_MAXPROT] > report_mark) {
		// With one sleep counted this warns and moves the mark to 501, so the next warning needs
		// at least 502.
		report_mark = (int)netdaemon_stats[NETISR_MAXPROT] + 500;
		kern_log(LOG_WARNING, "netdaemon: excessive interrupt rate, slept %d ticks",
			 (int)netdaemon_stats[NETISR_MAXPROT]);
	}
	return 0;
}

void netdaemon(void)
{
	// netisr_defer_dispatch takes Giant only when debug_mpsafenet is 0, and the untimed sleep
	// below relies on that lock not to miss a wakeup.
	if (debug_mpsafenet != 0)
		panic("%s:debug_mpsafenet set %d\n", "netdaemon", debug_mpsafenet);
	mtx_lock(&Giant);
	if (netdaemon_enabled != 0) {
		netdaemon_prio = NETISR_IP;
		if (wek != nullptr && wek->wek_props != nullptr &&
		    wek->wek_props->netdaemon_prio_hook != nullptr)
			netdaemon_prio = (uint32_t)wek->wek_props->netdaemon_prio_hook();
	}
	uint64_t now = 0, last = 0;
	for (;;) {
		if (netdaemon_run_marked(&now, last)) {
			netdaemon_stats[NETISR_MAXPROT]++;
			msleep(&netdaemon_slp, &Giant, 160, "ratelimit", 1);
			last = now;
		}
		if (netdaemon_isr != 0)
			continue;
		netdaemon_wchan = 1;
		msleep(&netdaemon_wchan, &Giant, 160, "sleep", 0);
		netdaemon_wchan = 0;
		last = now;
	}
}

static void start_netdaemon(const void *kp)
{
	if (netisr_direct == 0)
		kproc_start(kp);
}

static struct kproc_desc netdaemon_kp = {"netdaemon", netdaemon, &netdaemon_proc};
SYSINIT(netdaemon, (enum sysinit_sub_id)0xed00000, SI_ORDER_FIRST, start_netdaemon,
	&netdaemon_kp);

static int sysctl_net_netdaemon_enabled(SYSCTL_HANDLER_ARGS)
{
	int error = sysctl_handle_int(oidp, &netdaemon_enabled, 0, req);
	set_prio_from_enabled();
	return error;
}
SYSCTL_PROC(_net, OID_AUTO, netdaemon_enabled, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_net_netdaemon_enabled, "I", "Enable the net daemon's rate limiting");
SYSCTL_INT(_net, OID_AUTO, netdaemon_maxrun, CTLFLAG_RW, &netdaemon_maxrun, 0,
	   "CPU ticks the net daemon may use between sleeps");

static int sysctl_netdaemon_stats(SYSCTL_HANDLER_ARGS)
{
	char buf[256];
	int n = snprintf(buf, sizeof buf, "\nRate limited\t%d ticks\n",
			 (int)netdaemon_stats[NETISR_MAXPROT]);
	int error = SYSCTL_OUT(req, buf, (size_t)n);
	for (u_int p = 0; error == 0 && p < NETISR_MAXPROT; p++) {
		n = snprintf(buf, sizeof buf, "Netisr %s handler\t%d calls\n", netisrname[p],
			     (int)netdaemon_stats[p]);
		error = SYSCTL_OUT(req, buf, (size_t)n);
	}
	return error;
}
SYSCTL_PROC(_net, OID_AUTO, netdaemon_stats, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
	    sysctl_netdaemon_stats, "A", "Net daemon statistics");
