// Processes registered for a control board's interrupt signals, one list
// per member, and their removal when the process exits.
#include "dev/ctlboard/ctlboard.h"

#include "sys/errno.h"
#include "sys/lock.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/signal.h"

// List heads, null when nobody is registered. The cbd list serves both the sfccb and vltcb boards.
struct cb_sigp *ovb_sigps, *cbd_sigps, *cb_sigps, *mcs_sigps, *rcb_sigps, *vuf_sigps;

extern "C" void cb_sigp_remove(struct cb_sigp **head, struct proc *p)
{
	// pp points at the link that leads to the node, so removing the first entry also updates the
	// head without a special case. An unregistered process is left alone.
	for (struct cb_sigp **pp = head; *pp != nullptr; pp = &(*pp)->next) {
		struct cb_sigp *n = *pp;
		if (n->proc == p) {
			*pp = n->next;
			free(n, M_DEVBUF);
			return;
		}
	}
}

extern "C" int cb_sigp_register(struct cb_sigp **head, struct proc *p, uint32_t mask,
				uint32_t signo)
{
	// The number is posted later from the interrupt path: refuse it here.
	if (signo < 1 || signo >= NSIG)
		return EINVAL;
	// Registering again replaces the earlier entry, which keeps one per process on a list. When
	// the allocation below fails, the earlier entry is already gone.
	cb_sigp_remove(head, p);
	auto *n = static_cast<struct cb_sigp *>(
		malloc(sizeof(struct cb_sigp), M_DEVBUF, M_NOWAIT));
	if (n == nullptr)
		return ENOMEM;
	n->proc = p;
	// A mask of 0 is accepted but never matches in cb_sigp_post.
	n->mask = mask;
	n->signo = signo;
	n->next = *head;
	*head = n;
	return 0;
}

extern "C" int cb_sigp_post(struct cb_sigp *head, uint32_t pending,
			    void (*post)(struct proc *p, int signo))
{
	int posted = 0;
	// A process is signalled once per call however many of its bits are pending: mask 0x6 with
	// pending 0x6 posts one signal. post must not remove entries, since n->next is read after it
	// returns.
	for (struct cb_sigp *n = head; n != nullptr; n = n->next)
		if ((n->mask & pending) != 0) {
			post(n->proc, static_cast<int>(n->signo));
			posted++;
		}
	return posted;
}

extern "C" void cb_sigp_psignal(struct proc *p, int signo)
{
	// psignal requires the process lock to be held.
	PROC_LOCK(p);
	psignal(p, signo);
	PROC_UNLOCK(p);
}

static void cb_sigp_exit(struct cb_sigp **head, struct proc *p)
{
	// The exit hooks take Giant themselves around the change to the list.
	mtx_lock(&Giant);
	cb_sigp_remove(head, p);
	mtx_unlock(&Giant);
}

// Entries hold a bare process pointer, so these must run before the process structure is reused,
// or a later post would signal the wrong one.
extern "C" void ovbremove_sigp(void *, struct proc *p) { cb_sigp_exit(&ovb_sigps, p); }
extern "C" void cbdremove_sigp(void *, struct proc *p) { cb_sigp_exit(&cbd_sigps, p); }
extern "C" void cbremove_sigp(void *, struct proc *p) { cb_sigp_exit(&cb_sigps, p); }
extern "C" void mcsremove_sigp(void *, struct proc *p) { cb_sigp_exit(&mcs_sigps, p); }
extern "C" void rcbremove_sigp(void *, struct proc *p) { cb_sigp_exit(&rcb_sigps, p); }
extern "C" void vufremove_sigp(void *, struct proc *p) { cb_sigp_exit(&vuf_sigps, p); }
