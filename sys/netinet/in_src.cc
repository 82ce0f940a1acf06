// Route-table selection for IPv4 traffic: lookups that follow table next
// hops into other tables, and the table a socket's traffic uses.

#include "net/if_var.h"
#include "net/route.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"
#include "sys/socket.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {
constexpr int TABLE_HOPS_MAX = 16;
constexpr int LOG_PRI_ERR = 3;

rtb_t *ifl_table(uint32_t ifl_index, int af)
{
	if (af < 1 || af > 75 || iftable[0] == nullptr)
		return nullptr;
	auto *ifl = (ifl_t *)itable32_lookup(iftable[0], ifl_index);
	iff_t *iff = ifl != nullptr ? iff_find(ifl, af) : nullptr;
	return iff != nullptr ? rt_table_get(af, iff->iff_table_id) : nullptr;
}
} // namespace

extern "C" {

int in_local_address_sel;

rtentry_t *in_src_rtlookup(int kind, const uint8_t *dst, uint32_t ifindex, rtb_t *rtb,
			   int follow)
{
	rtentry_t *first = nullptr, *rt = nullptr;
	rtb_t *cur = rtb;
	for (int hops = 0;;) {
		rt = ip_rtmatch(kind, dst, ifindex, cur);
		if (rt == nullptr)
			return nullptr;
		if (first == nullptr)
			first = rt;
		rnh_t *nh = rt->rt_nh;
		if (nh == nullptr || nh->rnh_type != RNH_TABLE)
			break;
		rtb_t *target = ((struct rnh_table *)nh)->rt_rtb;
		if (target == cur) {
			kern_log(LOG_PRI_ERR, "%s(): table nexthop for %u.%u.%u.%u pointing to same "
					      "table (id %u)\n",
				 "in_src_rtlookup", dst[0], dst[1], dst[2], dst[3],
				 cur != nullptr ? cur->rtb_id : 0);
			return nullptr;
		}
		if (++hops > TABLE_HOPS_MAX)
			return nullptr;
		if (target != nullptr && target->rtb_af != AF_INET)
			return nullptr;
		cur = target;
	}
	if (follow && rtb != nullptr && rt->rt_nh != nullptr && rt->rt_nh->rnh_iff != nullptr &&
	    rt->rt_nh->rnh_iff->iff_table_id != rtb->rtb_id)
		return first;
	return rt;
}

// Without protocol control blocks yet, the rules that read one are left
// out: interface index, table id, second interface index, default table.
rtb_t *in_rtb_lookup(int af, void *pcb, uint32_t ifl_index, uint16_t table_id,
		     uint32_t ifl_index2)
{
	(void)pcb;
	if (ifl_index != 0)
		return ifl_table(ifl_index, af);
	if (table_id != RTB_ID_ANY && table_id != 0)
		return rt_table_get(af, table_id);
	if (ifl_index2 != 0)
		return ifl_table(ifl_index2, af);
	return lr_get_default_rtb(0, af);
}

} // extern "C"

SYSCTL_DECL(_net_inet_ip);
SYSCTL_INT(_net_inet_ip, OID_AUTO, local_address_selection, CTLFLAG_RW, &in_local_address_sel,
	   0, "");
