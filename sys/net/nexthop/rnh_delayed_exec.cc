// The delayed execution daemon: "delayedexecd" rebuilds the token lists
// of queued composites one after another in slices of bounded length,
// giving way to other runnable threads between slices. On a replicated
// routing engine it does no work until the switchover wakes it.

#include "dev/qvthost/qvthost.h"
#include "net/nexthop/rnh_comp.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

extern "C" {
struct token_comp_queue_t token_comp_queue = {nullptr, &token_comp_queue.tqh_first};
int delayed_exec_wakeup;
uint32_t delayed_td_exec_ticks = 50;
uint32_t delayed_td_sleep_ticks = 10;
struct proc *delayed_exec_proc;
}

SYSCTL_UINT(_net, OID_AUTO, delayed_thread_exec_ticks, CTLFLAG_RW, &delayed_td_exec_ticks, 0,
	    "number of ticks delayed thread runs");
SYSCTL_UINT(_net, OID_AUTO, delayed_thread_sleep_ticks, CTLFLAG_RW, &delayed_td_sleep_ticks, 0,
	    "number of ticks delayed thread sleeps");

namespace {

struct rnh_comp_base *link_of(const rnh_t *nh)
{
	return rnh_comp_get_variable_loc_start(nh);
}

// A pause is at least one tick: a sleep of 0 ticks would have no end.
int pause_ticks()
{
	return delayed_td_sleep_ticks != 0 ? (int)delayed_td_sleep_ticks : 1;
}

void sleep_until_woken()
{
	msleep(&delayed_exec_wakeup, &Giant, 104, "condsleep", 0);
}

void yield_slice()
{
	for (int i = 0; i < 5 && sched_runnable() && !IS_REPLICATED(); i++)
		msleep(&delayed_exec_wakeup, &Giant, 104, "timedsleep", pause_ticks());
}

} // namespace

extern "C" {

int token_comp_queued(const rnh_t *nh)
{
	return link_of(nh)->rnh_comp_token_q.tqe_prev != nullptr;
}

void token_comp_enqueue(rnh_t *nh)
{
	struct rnh_comp_base *b = link_of(nh);
	if (b->rnh_comp_token_q.tqe_prev != nullptr)
		return;
	b->rnh_comp_token_q.tqe_next = nullptr;
	b->rnh_comp_token_q.tqe_prev = token_comp_queue.tqh_last;
	*token_comp_queue.tqh_last = nh;
	token_comp_queue.tqh_last = &b->rnh_comp_token_q.tqe_next;
}

void token_comp_remove(rnh_t *nh)
{
	struct rnh_comp_base *b = link_of(nh);
	if (b->rnh_comp_token_q.tqe_prev == nullptr)
		return;
	rnh_t *next = b->rnh_comp_token_q.tqe_next;
	if (next != nullptr)
		link_of(next)->rnh_comp_token_q.tqe_prev = b->rnh_comp_token_q.tqe_prev;
	else
		token_comp_queue.tqh_last = b->rnh_comp_token_q.tqe_prev;
	*b->rnh_comp_token_q.tqe_prev = next;
	b->rnh_comp_token_q.tqe_next = nullptr;
	b->rnh_comp_token_q.tqe_prev = nullptr;
}

rnh_t *token_comp_dequeue(void)
{
	rnh_t *nh = token_comp_queue.tqh_first;
	if (nh != nullptr)
		token_comp_remove(nh);
	return nh;
}

void delayed_exec_wake(void)
{
	wakeup(&delayed_exec_wakeup);
}

// One slice: composites off the queue until it is empty or the slice's
// ticks are used; 1 when work is left.
int delayed_execd_step(void)
{
	int start = ticks;
	while (rnh_t *nh = token_comp_dequeue()) {
		(void)rnh_comp_del_update_token_list(nh);
		if ((uint32_t)(ticks - start) >= delayed_td_exec_ticks)
			break;
	}
	return token_comp_queue.tqh_first != nullptr;
}

void delayed_execd(void)
{
	mtx_lock(&Giant);
	for (;;) {
		if (IS_REPLICATED() || token_comp_queue.tqh_first == nullptr) {
			sleep_until_woken();
			continue;
		}
		if (delayed_td_exec_ticks == 0) {
			// No slice to work in: wait a pause (or a wake-up)
			// rather than spin holding Giant.
			msleep(&delayed_exec_wakeup, &Giant, 104, "timedsleep", pause_ticks());
			continue;
		}
		if (delayed_execd_step())
			yield_slice();
	}
}

} // extern "C"

static void start_delayed_execd(const void *kp)
{
	if (wek != nullptr && wek->wek_props != nullptr && wek->wek_props->token_flags != 0)
		kproc_start(kp);
}
static struct kproc_desc delayed_execd_kp = {"delayedexecd", delayed_execd, &delayed_exec_proc};
SYSINIT(delayed_execd, (enum sysinit_sub_id)0xed00000, (enum sysinit_elem_order)0xfffffff,
	start_delayed_execd, &delayed_execd_kp);
