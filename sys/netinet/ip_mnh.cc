// IPv4's side of multirt next hops: the family's request and release,
// the lookup by interface list, the smallest member MTU, and the output
// that copies a packet to every listed unit (one copy delivered here when
// the list starts with the table's local unit).

#include "net/if/if_iflist.h"
#include "net/if/if_local.h"
#include "net/if/if_var.h"
#include "net/nexthop/mnh.h"
#include "net/nexthop/rnh_comp.h"
#include "net/nexthop/rnh_request.h"
#include "net/route/rt_table.h"
#include "netinet/ip_output.h"
#include "netinet/ip_var.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/systm.h"

extern "C" {
uint32_t rnh_mc_comp_minmtu(rnh_t *nh) __attribute__((weak));
int ip_multirt_output(rnh_t *nh, struct mbuf *m, int flags);
int ip_mc_comp_output(rnh_t *nh, struct mbuf *m, int flags);
}

namespace {

// Unit index 0 is the default table's local unit, which no other unit
// shares; the index lookup of IPv4 families leaves it out.
iff_t *unit_family(uint32_t ifl_index)
{
	if (ifl_index != 0)
		return ip_ifl_family(ifl_index);
	ifl_t *l = local_ifl_find(0);
	return l != nullptr && l->ifl_index == 0 ? iff_find(l, AF_INET) : nullptr;
}

rtb_t *table_of_ifl(uint32_t ifl_index)
{
	iff_t *iff = unit_family(ifl_index);
	return iff != nullptr ? rt_table_get(AF_INET, iff->iff_table_id) : nullptr;
}

uint32_t local_index_of(const rtb_t *rtb)
{
	ifl_t *l = rtb != nullptr ? local_ifl_find(rtb->rtb_id) : nullptr;
	return l != nullptr ? l->ifl_index : null_ifl_idx;
}

// A copy made without waiting; one whose first buffer is external storage
// gets its IP header contiguous.
struct mbuf *local_copy(struct mbuf *m)
{
	struct mbuf *c = m_copypacket(m, M_NOWAIT);
	if (c != nullptr && (c->m_flags & M_EXT))
		c = m_pullup(c, 20);
	return c;
}

void deliver(struct mbuf *m, rtb_t *rtb)
{
	if (m == nullptr)
		return;
	rnh_t *lnh = nullptr;
	if (rtb == nullptr || rt_table_getnh(rtb, RNH_LOCAL, &lnh) != 0 || lnh == nullptr) {
		m_freem(m);
		return;
	}
	(void)ip_local_input(m, lnh);
}

iff_t *mcast_family(uint32_t ifl_index)
{
	iff_t *iff = ip_ifl_family(ifl_index);
	return iff != nullptr && iff->iff_procs != nullptr && iff->iff_procs->moutput != nullptr
		       ? iff
		       : nullptr;
}

// Every listed family with a multicast output gets the packet: copies to
// all but the last, the packet itself to the last.
void send_all(rnh_t *nh, struct mbuf *m, const struct ifle *e, uint32_t from)
{
	iff_t *prev = nullptr;
	for (uint32_t i = from; i < e->ifle_count; i++) {
		iff_t *iff = mcast_family(e->ifle_ifl_index[i]);
		if (iff == nullptr)
			continue;
		if (prev != nullptr) {
			if (struct mbuf *c = m_copypacket(m, M_NOWAIT))
				prev->iff_procs->moutput(prev, c, nh);
		}
		prev = iff;
	}
	if (prev != nullptr)
		prev->iff_procs->moutput(prev, m, nh);
	else
		m_freem(m);
}

bool is_mc_composite(const rnh_t *nh)
{
	return nh->rnh_type == RNH_COMPOSITE && rnh_is_composition_mcast(nh);
}

// A composite member goes through the composite's own output; any other
// member through its family's multicast output.
void send_member(rnh_t *comp, rnh_t *member, struct mbuf *m, int flags)
{
	if (is_mc_composite(member))
		(void)comp->rnh_output(member, m, flags);
	else
		(void)member->rnh_iff->iff_procs->moutput(member->rnh_iff, m, comp);
}

bool sendable_member(const rnh_t *member)
{
	if (member->rnh_iff == nullptr)
		return false;
	if (is_mc_composite(member))
		return true;
	const iff_t *iff = member->rnh_iff;
	return iff->iff_procs != nullptr && iff->iff_procs->moutput != nullptr;
}

} // namespace

extern "C" {

int ip_mnhrequest(rtb_t *rtb, iff_t *, int, uint32_t, uint32_t, struct sockaddr *,
		  uint32_t index, uint32_t, uint8_t info_kind, void *list_ctx, void *, rnh_t **out,
		  uint8_t)
{
	// A list context is the interface-list record the routing socket
	// found; nothing else is read as one.
	if (list_ctx != nullptr && info_kind != 1)
		return EINVAL;
	return mnh_mnhrequest(index, list_ctx != nullptr ? 1 : 0,
			      (const struct iflt_find_rec *)list_ctx, out,
			      rtb != nullptr ? rtb->rtb_lrid : 0, ip_multirt_output, AF_INET);
}

rnh_t *ip_getmnh(uint16_t list_index, uint16_t tbl_id)
{
	if (tbl_id != 0 && tbl_id != 5)
		panic("%s: No valid iflist table %d\n", "ip_getmnh", tbl_id);
	return mnh_getmnh(list_index, AF_INET, tbl_id == 5 ? 1 : 0);
}

void ip_mnhfree(rnh_t *nh)
{
	mnh_mnhfree(nh);
}

uint32_t ip_mnh_minmtu(rnh_t *nh)
{
	if (nh == nullptr)
		return 0;
	if (nh->rnh_type == RNH_MULTIRT)
		return mnh_minmtu(nh);
	if (nh->rnh_type == RNH_COMPOSITE && rnh_mc_comp_minmtu != nullptr)
		return rnh_mc_comp_minmtu(nh);
	return 0;
}

int ip_multirt_output(rnh_t *nh, struct mbuf *m, int flags)
{
	const struct ifle *e = mnh_iflist(nh);
	if (e == nullptr || e->ifle_count == 0) {
		m_freem(m);
		return 0;
	}
	rtb_t *deliv = table_of_ifl(e->ifle_ifl_index[0]);
	uint32_t local = local_index_of(deliv);
	struct mbuf *copy = nullptr;
	uint32_t from = 0;
	if (e->ifle_ifl_index[0] == local) {
		from = 1;
		bool rebound = false;
		if (e->ifle_count > 1 && (flags & 0x2) && m->m_pkthdr.rcvif == local) {
			if (rtb_t *t2 = table_of_ifl(e->ifle_ifl_index[1])) {
				deliv = t2;
				if (ifl_t *l2 = local_ifl_find(t2->rtb_id))
					m->m_pkthdr.rcvif = l2->ifl_index;
			}
			rebound = true;
		}
		if (!rebound && deliv == nullptr)
			deliv = table_of_ifl(m->m_pkthdr.rcvif);
		if (e->ifle_count == 1) {
			deliver(m, deliv);
			return 0;
		}
		copy = local_copy(m);
		if (copy == nullptr) {
			deliver(m, deliv);
			return 0;
		}
	}
	if ((flags & 0x1) && ip_forward(nh, m) == 0) {
		deliver(copy, deliv);
		return 0;
	}
	send_all(nh, m, e, from);
	deliver(copy, deliv);
	return 0;
}

// Every member gets the packet: copies to all but the last sendable one;
// a local member takes one copy for delivery here.
int ip_mc_comp_output(rnh_t *nh, struct mbuf *m, int flags)
{
	if ((flags & 0x1) && ip_forward(nh, m) == 0)
		return 0;
	const struct rnh_comp_ids *l = rnh_comp_get_nh_list(nh);
	rtb_t *deliv = nullptr;
	struct mbuf *copy = nullptr;
	rnh_t *prev = nullptr;
	for (uint32_t i = 0; l != nullptr && i < l->num; i++) {
		rnh_t *member = rnh_lookup_check(l->ids[i]);
		if (member == nullptr)
			continue;
		if (member->rnh_type == RNH_LOCAL) {
			if (copy != nullptr)
				continue;
			rtb_t *t = rt_table_get(AF_INET, member->rnh_table_id);
			if ((flags & 0x2) && m->m_pkthdr.rcvif == 0 && t != nullptr) {
				if (ifl_t *lo = local_ifl_find(t->rtb_id))
					m->m_pkthdr.rcvif = lo->ifl_index;
			}
			if (t != nullptr)
				deliv = t;
			copy = local_copy(m);
			if (copy == nullptr) {
				deliver(m, deliv != nullptr ? deliv : table_of_ifl(m->m_pkthdr.rcvif));
				return 0;
			}
			continue;
		}
		if (!sendable_member(member))
			continue;
		if (prev != nullptr) {
			if (struct mbuf *c = m_copypacket(m, M_NOWAIT))
				send_member(nh, prev, c, flags);
		}
		prev = member;
	}
	if (deliv == nullptr)
		deliv = table_of_ifl(m->m_pkthdr.rcvif);
	if (prev != nullptr)
		send_member(nh, prev, m, flags);
	else
		m_freem(m);
	deliver(copy, deliv);
	return 0;
}

} // extern "C"
