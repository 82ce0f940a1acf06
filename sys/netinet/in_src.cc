// Route-table selection for IPv4 traffic: lookups that follow table next
// hops into other tables, and the table a socket's traffic uses.

#include "net/if/if_var.h"
#include "net/route/route.h"
#include "netinet/in_pcb.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/errno.h"
#include "sys/libkern.h"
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
constexpr uint16_t RTBF_NO_LOCAL_SEL = 0x20;

// A family's primary address, if it has one.
bool primary_of(iff_t *iff, uint32_t *out)
{
	ifa_t *p = iff_primary_addr(iff);
	return p != nullptr && in_ifa_local(p, (uint8_t *)out) == 0;
}
bool in_table(const iff_t *iff, const rtb_t *rtb)
{
	return rtb == nullptr || (iff != nullptr && iff->iff_table_id == rtb->rtb_id);
}
bool table_default(const rtb_t *rtb, uint32_t *out)
{
	if (rtb == nullptr || rtb->rtb_def_local_ifa == nullptr)
		return false;
	memcpy(out, ((const struct sockaddr_in *)rtb->rtb_def_local)->sin_addr, 4);
	return true;
}
// Next hops whose traffic keeps its own source: local kinds, and resolve
// next hops of multicast prefixes.
bool keeps_own_source(const rnh_t *nh)
{
	if (nh->rnh_type >= RNH_LOCAL && nh->rnh_type <= RNH_MDISCARD)
		return true;
	return nh->rnh_type == RNH_RESOLVE && nh->rnh_rt != nullptr &&
	       (((const uint8_t *)nh->rnh_rt->rt_prefix)[0] >> 4) == 0xe;
}
bool on_local_device(const iff_t *iff)
{
	return iff != nullptr && iff->iff_ifl != nullptr && iff->iff_ifl->ifl_dev != nullptr &&
	       strcmp(iff->iff_ifl->ifl_dev->ifd_name, ".local.") == 0;
}
} // namespace

extern "C" {

int in_local_address_sel;

// Indirect multi-route next hops arrive with multi-route output.
int rnh_is_indr_multirt(const rnh_t *nh) __attribute__((weak));

uint32_t in_primary(rtb_t *rtb, rnh_t *nh, uint32_t ifl_index, uint32_t ifl_index2, int exact)
{
	uint32_t a = 0;
	if (rtb != nullptr && nh != nullptr && !exact && in_local_address_sel &&
	    !(rtb->rtb_flags & RTBF_NO_LOCAL_SEL) && !keeps_own_source(nh) &&
	    !(rnh_is_indr_multirt != nullptr && rnh_is_indr_multirt(nh)) && table_default(rtb, &a))
		return a;
	if (ifl_index != 0 && primary_of(ip_ifl_family(ifl_index), &a))
		return a;
	// A family-37 next hop of another table still names its unit's IPv4
	// primary when that IPv4 family is in the table.
	if (nh != nullptr) {
		iff_t *f = nh->rnh_iff;
		bool same = in_table(f, rtb);
		if (ifa_t *ifa = same ? in_nh_ifa(nh) : nullptr;
		    ifa != nullptr && in_ifa_local(ifa, (uint8_t *)&a) == 0)
			return a;
		if (nh->rnh_type != RNH_COMPOSITE && !on_local_device(f)) {
			if (same && primary_of(f, &a))
				return a;
			if (f != nullptr && f->iff_af == 37 && f->iff_ifl != nullptr) {
				iff_t *f4 = iff_find(f->iff_ifl, AF_INET);
				if ((same || in_table(f4, rtb)) && primary_of(f4, &a))
					return a;
			}
		}
	}
	if (ifl_index2 != 0 && primary_of(ip_ifl_family(ifl_index2), &a))
		return a;
	if (table_default(rtb, &a))
		return a;
	return 0;
}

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
			uint32_t ina;
			memcpy(&ina, dst, 4);
			kern_log(LOG_PRI_ERR, "%s(): table nexthop for %s pointing to same "
					      "table (id %u)\n",
				 "in_src_rtlookup", inet_ntoa(ina), cur != nullptr ? cur->rtb_id : 0);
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

// First rule that applies: the given interface, the block's bound
// interface, the given table, the block's table, the second interface, the
// socket's logical router, logical router 0.
rtb_t *in_rtb_lookup(int af, void *pcb, uint32_t ifl_index, uint16_t table_id,
		     uint32_t ifl_index2)
{
	const auto *inp = static_cast<const struct inpcb *>(pcb);
	if (ifl_index != 0)
		return ifl_table(ifl_index, af);
	if (inp != nullptr && inp->inp_ifindex != 0)
		return ifl_table(inp->inp_ifindex, af);
	if (table_id != RTB_ID_ANY && table_id != 0)
		return rt_table_get(af, table_id);
	if (inp != nullptr && (uint16_t)inp->inp_rtb_id != 0 && (uint16_t)inp->inp_rtb_id != RTB_ID_ANY)
		return rt_table_get(af, (uint16_t)inp->inp_rtb_id);
	if (ifl_index2 != 0)
		return ifl_table(ifl_index2, af);
	const struct socket *so = inp != nullptr ? inp->inp_socket : nullptr;
	if (so != nullptr && so->so_lr_id != SO_LR_NONE && lr_find((uint8_t)so->so_lr_id) != nullptr)
		return lr_get_default_rtb((uint8_t)so->so_lr_id, af);
	return lr_get_default_rtb(0, af);
}

static int subnet_of_resolve(const rtentry_t *rt, void *)
{
	return rt->rt_type == RTT_IF && rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_RESOLVE;
}

// Only interface routes that cover the address count: a subnet route
// elsewhere in the tree names an unrelated interface.
int in_get_local_intf_address(const uint8_t *addr, uint8_t *out, rtb_t *rtb)
{
	if (rtb == nullptr)
		return EINVAL;
	rtentry_t *rt = ip_rtmatch_if(rtb, addr, subnet_of_resolve, nullptr);
	uint32_t a;
	if (rt == nullptr || !primary_of(rt->rt_nh->rnh_iff, &a))
		return ENOENT;
	memcpy(out, &a, 4);
	return 0;
}

} // extern "C"

SYSCTL_DECL(_net_inet_ip);
SYSCTL_INT(_net_inet_ip, OID_AUTO, local_address_selection, CTLFLAG_RW, &in_local_address_sel,
	   0, "");
