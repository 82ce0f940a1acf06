// A test stand-in for the outside modules a routing daemon's flood and
// service next hops need.
// Family 50, one of the families flood next hops serve: loaded, the module
// gives it the route-table operations a module registers, so that a
// daemon can make tables of the family through the routing socket; making
// a table puts the family on the ".local." unit numbered by its id, which
// a flood next hop of that table takes as its family. The tables hold no
// routes of their own (no lookup structure: members are named by index).
// Unloading is refused while a table of the family stands.
// A services family: writing a unit index to "debug.floodfam_service"
// gives that unit's IPv4 family the next-hop request hook of a services
// card's family, which makes a service next hop's member on the unit: a
// unicast next hop with the index asked for, which discards what it is
// given (0 takes the hook away again; reading gives the unit served). The
// hook's members hold nothing of the module. Root only.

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
#include "net/route/rt_table.h"
#include "netrtsock/if/rtsock_if.h"

static constexpr int FLOODFAM_AF = 50;

// Create (1), change (2) and delete (3) of a table: nothing of the
// family's own to set up; a delete waits for the table's references.
static int floodfam_table_op(rtb_t *rtb, int op, uint8_t, uint8_t)
{
	switch (op) {
	case 1:
	case 2:
		return 0;
	case 3:
		return rtb->rtb_refcnt != 0 ? EBUSY : 0;
	default:
		return EOPNOTSUPP;
	}
}

static int count_table(void *arg, int, rtb_t *)
{
	(*(int *)arg)++;
	return 0;
}

static constexpr uint8_t SERVICE_RECORD_KIND = 5;

static uint32_t service_unit;
static iff_t *service_iff;
static struct iff_procs service_procs;
static const struct iff_procs *unit_procs;

// A service member on the unit; any other request goes to the unit's
// own hook.
static int service_nhrequest(void *rtb, struct iff *iff, int kind, uint32_t flags,
			     uint32_t value, struct sockaddr *gw, uint32_t index, uint32_t ifl_index,
			     uint8_t info_kind, void *ctx, void *tag, struct rnh **out)
{
	*out = nullptr;
	if (info_kind != SERVICE_RECORD_KIND || kind != RNH_UNICAST) {
		if (unit_procs == nullptr || unit_procs->nhrequest == nullptr)
			return EOPNOTSUPP;
		return unit_procs->nhrequest(rtb, iff, kind, flags, value, gw, index, ifl_index,
					     info_kind, ctx, tag, out);
	}
	rnh_t *nh = rnh_alloc2(sizeof(rnh_t), index, RNH_SCOPE_REGULAR);
	if (nh == nullptr)
		return index != 0 ? EEXIST : ENOMEM;
	nh->rnh_type = RNH_UNICAST;
	nh->rnh_flags = RNHF_REFCNT;
	nh->rnh_af = 2;
	nh->rnh_iff = iff;
	nh->rnh_output = ifoutput_discard;
	nh->rnh_free_fn = rnh_free;   // not the unit family's release
	rnh_attach(nh);
	*out = nh;
	return 0;
}

static void service_take_away(void)
{
	if (service_iff != nullptr && service_iff->iff_procs == &service_procs)
		service_iff->iff_procs = unit_procs;
	service_iff = nullptr;
	unit_procs = nullptr;
	service_unit = 0;
}

static int service_give(uint32_t index)
{
	iff_t *iff = iftable[2] != nullptr ? (iff_t *)itable32_lookup(iftable[2], index) : nullptr;
	if (iff == nullptr)
		return ENOENT;
	unit_procs = iff->iff_procs;
	if (unit_procs != nullptr)
		service_procs = *unit_procs;
	else
		service_procs = {};
	service_procs.nhrequest = service_nhrequest;
	iff->iff_procs = &service_procs;
	service_iff = iff;
	service_unit = index;
	return 0;
}

static int sysctl_floodfam_service(SYSCTL_HANDLER_ARGS)
{
	uint32_t index = service_unit;
	int e = sysctl_handle_int(oidp, &index, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	mtx_lock(&Giant);
	service_take_away();
	e = index != 0 ? service_give(index) : 0;
	mtx_unlock(&Giant);
	return e;
}
SYSCTL_PROC(_debug, OID_AUTO, floodfam_service, CTLTYPE_UINT | CTLFLAG_RW, nullptr, 0,
	    sysctl_floodfam_service, "IU",
	    "The unit whose IPv4 family makes service members (0: none)");

static int floodfam_event(module_t, int what, void *)
{
	switch (what) {
	case MOD_LOAD:
		if (rt_table_ops[FLOODFAM_AF].rto_op != nullptr)
			return EEXIST;
		rt_table_register(FLOODFAM_AF, rt_table_alloc, floodfam_table_op,
				  rts_rtb_ifstate_detach, rts_rtb_af_ifstate_free);
		return 0;
	case MOD_UNLOAD: {
		int tables = 0;
		(void)route_table_walk(count_table, FLOODFAM_AF, &tables);
		if (tables != 0)
			return EBUSY;
		rt_table_ops[FLOODFAM_AF] = {};
		mtx_lock(&Giant);
		service_take_away();
		mtx_unlock(&Giant);
		return 0;
	}
	default:
		return 0;
	}
}

static moduledata_t floodfam_mod = {"floodfam", floodfam_event, nullptr};
DECLARE_MODULE(floodfam, floodfam_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
MODULE_VERSION(floodfam, 1);
