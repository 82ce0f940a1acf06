// GEOM's start-up: the topology lock, the queues, the three kernel
// processes "g_event", "g_up" and "g_down", the shutdown hook, tracing
// and the kern.geom and debug.sizeof nodes.

#include "geom/geom_int.h"
#include "geom/geom_ctl.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

#include <stdarg.h>

extern "C" {
struct sx topology_lock;
struct proc *g_event_proc, *g_up_proc, *g_down_proc;
int g_debugflags;
// Bit 1 collects statistics for each provider, bit 2 for each consumer, so 3 collects both and 0
// none.
int g_collectstats = 1;
}
TUNABLE_INT("kern.geom.debugflags", &g_debugflags);

// Applies to the calling thread, so each I/O loop calls it from its own process before it starts.
// Scheduler state may only be changed under sched_lock.
static void g_set_own_priority(void)
{
	struct thread *tp = curthread;
	mtx_lock_spin(&sched_lock);
	sched_prio(tp, PRIBIO);
	mtx_unlock_spin(&sched_lock);
}

extern "C" void g_up_procbody(void)
{
	g_set_own_priority();
	g_io_schedule_up(curthread);
}

extern "C" void g_down_procbody(void)
{
	g_set_own_priority();
	g_io_schedule_down(curthread);
}

// The last field tells kproc_start where to store the new process.
static struct kproc_desc g_event_kp = {"g_event", g_event_procbody, &g_event_proc};
static struct kproc_desc g_up_kp = {"g_up", g_up_procbody, &g_up_proc};
static struct kproc_desc g_down_kp = {"g_down", g_down_procbody, &g_down_proc};

static void geom_shutdown(void *, int)
{
	g_shutdown = 1;
}

// The lock, the queues and the event and control state must be ready before the processes start,
// since their loops take the queue locks at once and never return.
extern "C" void g_init(void)
{
	g_trace(G_T_TOPOLOGY, "g_ignition");
	sx_init(&topology_lock, "GEOM topology");
	g_io_init();
	g_event_init();
	g_ctl_init();
	mtx_lock(&Giant);
	kproc_start(&g_event_kp);
	kproc_start(&g_up_kp);
	kproc_start(&g_down_kp);
	mtx_unlock(&Giant);
	EVENTHANDLER_REGISTER(shutdown_pre_sync, geom_shutdown, nullptr,
	    EVENTHANDLER_PRI_FIRST);
}

// The level is a bit mask tested against g_debugflags; nothing is printed unless they share a bit.
// The newline is added here, so formats do not carry one.
extern "C" void g_trace(int level, const char *fmt, ...)
{
	if (!(g_debugflags & level))
		return;
	va_list ap;
	va_start(ap, fmt);
	vprintf(fmt, ap);
	va_end(ap);
	printf("\n");
}

SYSCTL_NODE(_kern, OID_AUTO, geom, CTLFLAG_RW, nullptr, "GEOMetry management");
SYSCTL_INT(_kern_geom, OID_AUTO, debugflags, CTLFLAG_RW, &g_debugflags, 0, "");
SYSCTL_INT(_kern_geom, OID_AUTO, collectstats, CTLFLAG_RW, &g_collectstats, 0, "");

// With a null pointer the node reports the constant given as its value, here the size of the
// structure.
SYSCTL_INT(_debug_sizeof, OID_AUTO, g_class, CTLFLAG_RD, nullptr, sizeof(struct g_class), "");
SYSCTL_INT(_debug_sizeof, OID_AUTO, g_geom, CTLFLAG_RD, nullptr, sizeof(struct g_geom), "");
SYSCTL_INT(_debug_sizeof, OID_AUTO, g_provider, CTLFLAG_RD, nullptr,
    sizeof(struct g_provider), "");
SYSCTL_INT(_debug_sizeof, OID_AUTO, g_consumer, CTLFLAG_RD, nullptr,
    sizeof(struct g_consumer), "");
SYSCTL_INT(_debug_sizeof, OID_AUTO, g_bioq, CTLFLAG_RD, nullptr, sizeof(struct g_bioq), "");

#ifdef HOST_TEST
extern "C" void g_host_reset_topology(void);
extern "C" void g_host_reset(void)
{
	// The topology goes first, then the settings return to the values they have at load time.
	g_host_reset_topology();
	g_debugflags = 0;
	g_collectstats = 1;
	g_event_proc = g_up_proc = g_down_proc = nullptr;
}
#endif
