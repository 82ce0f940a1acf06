// The purge process "kern_pir_proc": purges an operator asks for through
// "net.purge_initiation_request" (today only the pending container
// next-hop table), in slices of a few ticks so it never holds Giant long.

#include "net/if/if_purge.h"
#include "net/lookup/itable16.h"
#include "net/lookup/itable32.h"
#include "net/link/netisr.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

extern "C" {

struct itable32 *rnh_cont_pend_table;
uint32_t purge_initiation_request;
uint32_t total_kern_pir_purged_rnh_cont_pend_table_entries;
uint32_t total_kern_pir_purges_processed;
uint32_t kern_pir_max_ticks_to_run = 50;
uint32_t kern_pir_seconds_to_sleep = 1;
uint32_t total_kern_pir_enforced_sleeps;
struct proc *kern_pir_proc;

} // extern "C"

namespace {

int pir_start_tick;

uint32_t tick_limit()
{
	return kern_pir_max_ticks_to_run != 0 ? kern_pir_max_ticks_to_run : 50;
}

uint32_t sleep_seconds()
{
	return kern_pir_seconds_to_sleep != 0 ? kern_pir_seconds_to_sleep : 1;
}

} // namespace

extern "C" {

void kern_pir_note_start(void)
{
	pir_start_tick = ticks;
}

// One slice: removes entries until the table is empty or the slice has run
// past its tick limit (then 1, the caller must sleep). A slice that finds
// nothing completes the purge.
int kern_pir_purge_slice(void)
{
	struct itable32 *t = rnh_cont_pend_table;
	uint32_t removed = 0, key = 0, idx = 0;
	bool enforce = false;
	void *v = t != nullptr ? itable32_getnext(t, nullptr, &idx, ITABLE_WALK_ALL) : nullptr;
	while (v != nullptr) {
		key = idx;
		itable32_remove(t, key);
		free(v, M_DEVBUF);
		removed++;
		if ((uint32_t)(ticks - pir_start_tick) > tick_limit()) {
			enforce = true;
			break;
		}
		v = itable32_getnext(t, &key, &idx, ITABLE_WALK_ALL);
	}
	total_kern_pir_purged_rnh_cont_pend_table_entries += removed;
	if (removed == 0) {
		if (t != nullptr && t->max_entry != 0)
			kern_log(LOG_ERR,
				 "%s(): rnh_cont_pend_table itable error: itable32_maxentry set to %u, should be 0!\n",
				 "kern_pir_main", t->max_entry);
		purge_initiation_request &= ~KERN_PIR_PURGE_CONT_PEND;
		total_kern_pir_purges_processed++;
	}
	return enforce ? 1 : 0;
}

void kern_pir_main(void)
{
	if (debug_mpsafenet == 0)
		mtx_lock(&Giant);
	struct mtx *m = debug_mpsafenet == 0 ? &Giant : nullptr;
	kern_pir_note_start();
	for (;;) {
		while (purge_initiation_request == 0) {
			msleep(&purge_initiation_request, m, 88, "purge_initiation_request_wakeup", 0);
			kern_pir_note_start();
		}
		purge_initiation_request &= KERN_PIR_PURGE_CONT_PEND;
		if (purge_initiation_request == 0)
			continue;
		if (kern_pir_purge_slice()) {
			total_kern_pir_enforced_sleeps++;
			msleep(&kern_pir_proc, m, 88, "timedsleep", (int)sleep_seconds() * hz);
			kern_pir_note_start();
		}
	}
}

} // extern "C"

static struct kproc_desc kern_pir_kp = {"kern_pir_proc", kern_pir_main, &kern_pir_proc};
SYSINIT(kern_pir, (enum sysinit_sub_id)0xed00000, SI_ORDER_ANY, kproc_start, &kern_pir_kp);

static int sysctl_purge_request(SYSCTL_HANDLER_ARGS)
{
	uint32_t v = purge_initiation_request;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr || v == 0)
		return error;
	purge_initiation_request |= v;
	wakeup(&purge_initiation_request);
	return 0;
}

SYSCTL_PROC(_net, OID_AUTO, purge_initiation_request, CTLTYPE_UINT | CTLFLAG_RW, nullptr, 0,
	    sysctl_purge_request, "IU", "Purges to run");
SYSCTL_UINT(_net, OID_AUTO, total_kern_pir_purged_rnh_cont_pend_table_entries, CTLFLAG_RD,
	    &total_kern_pir_purged_rnh_cont_pend_table_entries, 0,
	    "Pending container next hops purged");
SYSCTL_UINT(_net, OID_AUTO, total_kern_pir_purges_processed, CTLFLAG_RD,
	    &total_kern_pir_purges_processed, 0, "Purges completed");
SYSCTL_UINT(_net, OID_AUTO, kern_pir_max_ticks_to_run, CTLFLAG_RW, &kern_pir_max_ticks_to_run, 0,
	    "Ticks a purge runs before it sleeps");
SYSCTL_UINT(_net, OID_AUTO, kern_pir_seconds_to_sleep, CTLFLAG_RW, &kern_pir_seconds_to_sleep, 0,
	    "Seconds of an enforced sleep");
SYSCTL_UINT(_net, OID_AUTO, total_kern_pir_enforced_sleeps, CTLFLAG_RD,
	    &total_kern_pir_enforced_sleeps, 0, "Enforced sleeps");
