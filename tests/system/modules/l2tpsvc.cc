// A test helper module playing the services card (none exists here): the
// card's driver gives its unit's IPv4 family the services next hop an
// L2TP tunnel's route leads through, and the family the card's procedures
// (the unit's own, with a next-hop request slot, which a services family
// has). Writing a unit index to the sysctl
// "debug.l2tpsvc" gives that unit's family one (0 takes it away again);
// reading gives the index served. Root only.

#include "sys/types.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "net/if/if_var.h"
#include "net/lookup/itable32.h"
#include "net/nexthop/rnh.h"

static uint32_t served;
static rnh_t *svc;
static struct iff_procs card_procs;
static const struct iff_procs *unit_procs;

// The card makes no next hops of its own here.
static int card_nhrequest(void *, struct iff *, int, uint32_t, uint32_t, struct sockaddr *,
			  uint32_t, uint32_t, uint8_t, void *, void *, struct rnh **)
{
	return EOPNOTSUPP;
}

static iff_t *family_of(uint32_t index)
{
	return iftable[2] != nullptr ? (iff_t *)itable32_lookup(iftable[2], index) : nullptr;
}

static void take_away(void)
{
	iff_t *iff = served != 0 ? family_of(served) : nullptr;
	if (iff != nullptr && iff->iff_services_nh == svc) {
		iff->iff_services_nh = nullptr;
		iff->iff_procs = unit_procs;
	}
	if (svc != nullptr)
		rnh_unref(svc);
	svc = nullptr;
	served = 0;
}

static int give(uint32_t index)
{
	iff_t *iff = family_of(index);
	if (iff == nullptr)
		return ENOENT;
	if (iff->iff_services_nh != nullptr)
		return EEXIST;
	rnh_t *nh = rnh_alloc2(sizeof(rnh_t), 0, RNH_SCOPE_REGULAR);
	if (nh == nullptr)
		return ENOMEM;
	nh->rnh_type = RNH_UNICAST;
	nh->rnh_flags = RNHF_REFCNT;
	nh->rnh_af = 2;
	nh->rnh_iff = iff;
	rnh_ref(nh);
	rnh_attach(nh);   // replicated like the card's own next hops
	if (iff->iff_procs != nullptr)
		card_procs = *iff->iff_procs;
	if (card_procs.nhrequest == nullptr)
		card_procs.nhrequest = card_nhrequest;
	unit_procs = iff->iff_procs;
	iff->iff_procs = &card_procs;
	svc = nh;
	served = index;
	iff->iff_services_nh = nh;
	return 0;
}

static int sysctl_l2tpsvc(SYSCTL_HANDLER_ARGS)
{
	uint32_t index = served;
	int e = sysctl_handle_int(oidp, &index, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	mtx_lock(&Giant);
	take_away();
	e = index != 0 ? give(index) : 0;
	mtx_unlock(&Giant);
	return e;
}
SYSCTL_PROC(_debug, OID_AUTO, l2tpsvc, CTLTYPE_UINT | CTLFLAG_RW, nullptr, 0, sysctl_l2tpsvc,
	    "IU", "The unit whose IPv4 family has a services next hop (0: none)");

static int l2tpsvc_event(module_t, int what, void *)
{
	if (what == MOD_UNLOAD) {
		mtx_lock(&Giant);
		take_away();
		mtx_unlock(&Giant);
	}
	return 0;
}

static moduledata_t l2tpsvc_mod = {"l2tpsvc", l2tpsvc_event, nullptr};
DECLARE_MODULE(l2tpsvc, l2tpsvc_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
MODULE_VERSION(l2tpsvc, 1);
