// Local next hops: one per route table and IPv4 address, shared by every
// address record that uses the address, each with a /32 interface route
// and a shadow record on the table's ".local." unit. Also the outputs of
// receive, broadcast/multicast, reject and multicast-discard next hops,
// and the address requests of the loopback and ".local." families.

#include "netinet/ip_icmp.h"
#include "netinet/in_local.h"
#include "dev/qvthost/qvthost.h"
#include "net/if/if_attach.h"
#include "net/if/if_gen.h"
#include "net/if/if_local.h"
#include "net/if/if_stack.h"
#include "net/route/route.h"
#include "netinet/ip_rttable.h"
#include "netinet/ip_var.h"
#include "netrtsock/if/rtsock_if.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/systm.h"

// Keeps one shared next hop per local IPv4 address and table, found through a Patricia tree hung
// on the table, and supplies the output functions that deliver, send or refuse packets. An add
// request on the loopback family is checked, gets an ifa_t, takes a share through in_nhlocal and
// only then is linked to its family; a delete unlinks first and then gives the share back through
// in_nhfree. The first share creates the next hop, its route and its shadow ifa_t, and the last
// release removes them together. The output functions own the mbuf they are given: on each path it
// is either passed on or freed.
MALLOC_DEFINE(M_IFA_LIST, "ifa_list", "local next-hop address lists");
MALLOC_DEFINE(M_SOCKET, "socket", "socket addresses");

extern "C" {
void icmp_error(struct mbuf *m, int type, int code, uint32_t value, int flags,
		const void *ext, int extlen)
    __attribute__((weak));
}

namespace {

constexpr uint32_t M_BMCAST = 0x100;

in_local_nh *as_local(rnh_t *nh)
{
	return (in_local_nh *)nh;
}

// Bit 0x20 wins when both scope bits are set, so a scope byte of 0x60 gives RNH_SCOPE_PRIVATE. A
// null family gives 0, the same as a family with neither bit.
int nh_scope(const iff_t *iff)
{
	uint8_t fb = iff != nullptr ? iff->iff_scope : 0;
	return (fb & 0x20) ? RNH_SCOPE_PRIVATE : (fb & 0x40) ? RNH_SCOPE_CHASSIS_LOCAL : 0;
}

rtb_t *iff_table(const iff_t *iff)
{
	return iff != nullptr ? rt_table_get(2, iff->iff_table_id) : nullptr;
}

// The tree is set up on first use, with key_bytes == 0 as the sign that it has not been. The key
// offset is counted from the end of the embedded patnode, so ln_sin must stay behind ln_node in
// in_local_nh and the four key bytes are read straight out of sin_addr.
struct patricia_root *local_tree(rtb_t *rtb)
{
	if (rtb->rtb_local_tree.key_bytes == 0)
		patricia_root_init(&rtb->rtb_local_tree, 0, 4,
				   offsetof(in_local_nh, ln_sin.sin_addr) -
				       offsetof(in_local_nh, ln_node) - sizeof(struct patnode));
	return &rtb->rtb_local_tree;
}

// Steps back from the embedded tree node to the next hop that contains it; a failed lookup stays
// null.
in_local_nh *node_nh(struct patnode *n)
{
	return n != nullptr ? (in_local_nh *)((char *)n - offsetof(in_local_nh, ln_node)) : nullptr;
}

// ifa may be null: in_ifalrequest takes a share without a record of its own. On ENOMEM the list is
// unchanged, so a caller can push first and adjust its counts afterwards.
int push_entry(in_local_nh *ln, ifa_t *ifa)
{
	auto *e = (in_ifa_entry *)malloc(sizeof(in_ifa_entry), M_IFA_LIST, M_NOWAIT | M_ZERO);
	if (e == nullptr)
		return ENOMEM;
	e->ie_ifa = ifa;
	e->ie_next = ln->ln_list;
	ln->ln_list = e;
	return 0;
}

void free_entries(in_local_nh *ln)
{
	while (in_ifa_entry *e = ln->ln_list) {
		ln->ln_list = e->ie_next;
		free(e, M_IFA_LIST);
	}
}

// The IPv4 family of the table's ".local." unit.
iff_t *local_family(uint16_t table_id)
{
	ifl_t *ifl = local_ifl_find(table_id);
	return ifl != nullptr ? iff_find(ifl, 2) : nullptr;
}

// Undoes a half-made local next hop.
int undo_local(rtb_t *rtb, in_local_nh *ln, ifa_t *shadow, rtentry_t *rt, bool in_tree)
{
	if (in_tree)
		patricia_delete(local_tree(rtb), &ln->ln_node);
	if (rt != nullptr)
		rt_delete(rtb, rt);
	free_entries(ln);
	free(shadow, M_IFADDR);
	rnh_free(&ln->ln_nh);
	return ENOMEM;
}

bool received(int flags)
{
	return (flags & 0x1) != 0;
}

// A received packet on a route bound to another unit: the same prefix's
// receive, broadcast or multicast next hop bound to the receiving unit.
rnh_t *receiving_nh(rnh_t *nh, const struct mbuf *m)
{
	rtentry_t *rt = nh->rnh_rt;
	if (rt == nullptr || rt->rt_ifindex == 0 || rt->rt_ifindex == m->m_pkthdr.rcvif)
		return nh;
	// The chain is sorted by type and unit: the receiving unit's route may
	// come before this one.
	for (rtentry_t *r = rt->rt_node != nullptr ? rt_first(rt) : rt->rt_next; r != nullptr;
	     r = r->rt_next) {
		rnh_t *n = r->rt_nh;
		if (r != rt && r->rt_ifindex == m->m_pkthdr.rcvif && n != nullptr &&
		    (n->rnh_type == RNH_RECEIVE || n->rnh_type == RNH_BCAST ||
		     n->rnh_type == RNH_MCAST))
			return n;
	}
	return nullptr;
}

int deliver_received(rnh_t *nh, struct mbuf *m)
{
	rnh_t *n = receiving_nh(nh, m);
	if (n == nullptr) {
		m_freem(m);
		return EHOSTUNREACH;
	}
	// Set for plain receive next hops too, since both output functions share this path.
	// in_reject_output tests the same bit and sends no ICMP error for a packet that carries it.
	m->m_flags |= M_BMCAST;
	return ip_input(n, m, 1);
}

// Frees the packet and hands the error back, so an output function can refuse a packet in a single
// return.
int drop(struct mbuf *m, int error)
{
	m_freem(m);
	return error;
}

// The family a sent broadcast or multicast leaves on, or an errno.
int bmcast_family(rnh_t *nh, const struct mbuf *m, iff_t **out)
{
	uint32_t want = m->m_pkthdr.ifl_out;
	iff_t *iff = nh->rnh_iff;
	if (iff != nullptr && iff->iff_ifl != nullptr && iff->iff_ifl->ifl_dev != nullptr &&
	    iff->iff_ifl->ifl_dev->ifd_index != 0) {
		if (want != 0 && want != iff->iff_ifl->ifl_index)
			return EHOSTUNREACH;
		*out = iff;
		return 0;
	}
	rtentry_t *rt = nh->rnh_rt;
	if (rt != nullptr && rt->rt_ifindex != 0) {
		if (want != 0 && want != rt->rt_ifindex)
			return EHOSTUNREACH;
		*out = ip_ifl_family(rt->rt_ifindex);
	} else if (want != 0) {
		*out = ip_ifl_family(want);
	} else {
		rtb_t *def = lr_get_default_rtb(0, 2);
		*out = def != nullptr ? def->rtb_def_iff : nullptr;
	}
	return *out != nullptr ? 0 : EDESTADDRREQ;
}

int moutput_on(iff_t *iff, rnh_t *nh, struct mbuf *m)
{
	if (iff->iff_procs == nullptr || iff->iff_procs->moutput == nullptr)
		return drop(m, EHOSTUNREACH);
	return iff->iff_procs->moutput(iff, m, nh);
}

} // namespace

extern "C" {

// Success with *index 0 means that the request carries no index and the allocator may choose. The
// value is read from the second entry of the request's array; the group code reads the first entry
// of its own kind of request.
int in_replicated_nhidx(uint32_t *index)
{
	*index = 0;
	routecb_t *cb = current_rtcb;
	if (!IS_REPLICATED() || cb == nullptr || !cb->rtcb_req_flag)
		return 0;
	// A replicated request of another kind carries no index for us.
	if (cb->rtcb_addi == nullptr || cb->rtcb_type != 8)
		return EINVAL;
	*index = ((const struct if_addi_entry *)cb->rtcb_addi)[1].value;
	return 0;
}

// An index carried by a replicated request wins. Otherwise a fixed index is worked out only for
// table 1, on an internal link, with the local-master capability set; all other cases succeed with
// *index left at 0.
int in_nhlocal_getnhidx(const uint8_t *addr, iff_t *iff, uint32_t *index, rtb_t *rtb)
{
	int e = in_replicated_nhidx(index);
	if (e != 0 || *index != 0)
		return e;
	if (qvt_cap_p == nullptr || qvt_cap_p[QVT_CAP_MC_LOCAL_MASTER] == 0 || rtb == nullptr ||
	    rtb->rtb_id != 1 || iff == nullptr || iff->iff_ifl == nullptr ||
	    !is_internal_link(iff->iff_ifl->ifl_dev))
		return 0;
	uint32_t chassis = tnp_chassis_id;
	bool internal = (addr[0] == 128 + (chassis & 0x3f) && addr[1] == 0 && addr[2] == 0 &&
			 addr[3] == 1) ||
			(addr[0] == 10 && addr[1] == (uint8_t)chassis && addr[2] == 0 && addr[3] == 1);
	if (!internal)
		return 0;
	uint32_t n = (uint32_t)rt_table_max_af_with_reserved_nexthops();
	uint16_t dev = iff->iff_ifl->ifl_dev != nullptr ? iff->iff_ifl->ifl_dev->ifd_index : 0;
	// The devices pair up on two fixed slots past 27 * n. With n = 1000, device 2 or 7 gets 27007
	// and device 3 or 8 gets 27008; any other device leaves the index at 0.
	if (dev == 2 || dev == 7)
		*index = 27 * n + 7;
	else if (dev == 3 || dev == 8)
		*index = 27 * n + 8;
	return 0;
}

// Finds or creates the next hop for addr in the family's table and records ifa as a sharer. When
// the address already has one, output, flag_byte, rt_ifindex and rt_flags are ignored: the first
// caller's values stand. *out is set only on success, which lets loop_add decide from the pointer
// whether there is a share to give back.
int in_nhlocal_generic(const uint8_t *addr, iff_t *iff, rnh_t **out, ifa_t *ifa,
		       uint32_t rt_ifindex, in_nh_output_fn output, uint8_t flag_byte,
		       uint32_t rt_flags)
{
	if (out == nullptr)
		return EINVAL;
	*out = nullptr;
	// iff_table also returns null for a null family, so this check is what permits the plain iff->
	// accesses further down.
	rtb_t *rtb = iff_table(iff);
	if (rtb == nullptr)
		return ENOENT;
	struct patricia_root *tree = local_tree(rtb);
	if (in_local_nh *ln = node_nh(patricia_get(tree, 4, addr))) {
		// The entry is pushed before the count is raised, so running out of memory leaves the
		// existing next hop exactly as it was.
		if (push_entry(ln, ifa) != 0)
			return ENOMEM;
		ln->ln_use++;
		*out = &ln->ln_nh;
		return 0;
	}
	uint32_t index;
	if (int e = in_nhlocal_getnhidx(addr, iff, &index, rtb))
		return e;
	// A replica's unit on a local-container device first asks for the
	// container's destination.
	if (IS_REPLICATED() && iff->iff_ifl != nullptr &&
	    is_ifl_supports_local_cont_nhs(iff->iff_ifl))
		if (int e = rnh_cont_ifa_dest_req(0, iff->iff_ifl->ifl_index, index))
			return e;
	iff_t *liff = local_family(rtb->rtb_id);
	if (liff == nullptr) {
		kern_log(LOG_ERR, "%s(): local iff not found for route table %u\n",
			 "in_nhlocal_generic", rtb->rtb_id);
		return ENOENT;
	}
	auto *shadow = (ifa_t *)malloc(sizeof(ifa_t), M_IFADDR, M_NOWAIT | M_ZERO);
	if (shadow == nullptr)
		return ENOMEM;
	auto *ln = (in_local_nh *)rnh_alloc2(sizeof(in_local_nh), index, nh_scope(iff));
	if (ln == nullptr) {
		free(shadow, M_IFADDR);
		return ENOMEM;
	}
	rnh_t *nh = &ln->ln_nh;
	nh->rnh_type = RNH_LOCAL;
	nh->rnh_output = output;
	nh->rnh_iff = liff;
	// The next hop and its shadow point at each other. in_nhfree checks both directions before it
	// tears anything down and panics if they disagree.
	nh->rnh_ll = shadow;
	nh->rnh_table_id = rtb->rtb_id;
	nh->rnh_fam_byte = flag_byte;
	nh->rnh_af = 2;
	ln->ln_use = 1;
	ln->ln_sin = {16, 2, 0, {addr[0], addr[1], addr[2], addr[3]}, {}};
	nh->rnh_addr = (struct sockaddr *)&ln->ln_sin;
	patricia_node_init_length(&ln->ln_node, 4);
	shadow->ifa_iff = liff;
	shadow->ifa_local_nh = nh;
	shadow->ifa_table_id = rtb->rtb_id;
	shadow->ifa_plen = 32;
	// The route is made before the tree entry, so each later failure must pass rt to undo_local.
	// The next hop enters the tree only when it has a route, which in_nhfree needs to find the
	// table again.
	rtentry_t *rt = rt_add(rtb, 32, addr, 0, RTT_IF, rt_ifindex, rt_flags, nh, nullptr);
	if (rt == nullptr)
		return undo_local(rtb, ln, shadow, nullptr, false);
	nh->rnh_rt = rt;
	if (!patricia_add(tree, &ln->ln_node))
		return undo_local(rtb, ln, shadow, rt, false);
	ln->ln_list = nullptr;
	if (push_entry(ln, ifa) != 0)
		return undo_local(rtb, ln, shadow, rt, true);
	// Nothing below can fail, so the next hop is attached and the shadow published only when no
	// undo can follow.
	rnh_attach(nh);
	in_ifaadd(liff, shadow);
	ifal_attached(shadow);
	*out = nh;
	return 0;
}

int in_nhlocal(const uint8_t *addr, iff_t *iff, rnh_t **out, ifa_t *ifa)
{
	return in_nhlocal_generic(addr, iff, out, ifa, 0, ip_input, 0, 0x10000);
}

// Gives back one share. While others remain, only the count and one list entry go. The entry is
// matched by the family of its record, which means the records on the list are still read here: a
// caller must free its ifa_t after this call, not before.
void in_nhfree(rnh_t *nh, iff_t *iff)
{
	in_local_nh *ln = as_local(nh);
	if (ln->ln_use > 1) {
		ln->ln_use--;
		for (in_ifa_entry **pp = &ln->ln_list; *pp != nullptr; pp = &(*pp)->ie_next) {
			ifa_t *a = (*pp)->ie_ifa;
			if (a != nullptr && a->ifa_iff == iff) {
				in_ifa_entry *e = *pp;
				*pp = e->ie_next;
				free(e, M_IFA_LIST);
				break;
			}
		}
		return;
	}
	auto *shadow = (ifa_t *)nh->rnh_ll;
	if (shadow == nullptr || shadow->ifa_local_nh != nh)
		panic("in_nhfree()- ifa/rnh mismatch?");
	// From here on the last share is going. The order matters: the table is looked up through the
	// route while that still exists, the tree entry goes before the route so that no new sharer
	// can find the next hop, and rnh_detach comes last because ln and its list head live inside
	// that memory.
	ifal_detaching(shadow);
	rtb_t *rtb = rt_table_get(2, nh->rnh_rt->rt_table_id);
	KASSERT(rtb != nullptr, ("rtb"));
	if (!patricia_delete(local_tree(rtb), &ln->ln_node))
		panic("in_nhfree not in tree");
	in_ifadelete(shadow->ifa_iff, shadow);
	rt_delete(rtb, nh->rnh_rt);
	nh->rnh_rt = nullptr;
	nh->rnh_ll = nullptr;
	free(shadow, M_IFADDR);
	free_entries(ln);
	rnh_detach(nh);
}

// A receive next hop only takes packets in. An attempt to send through it frees the packet and
// returns EADDRNOTAVAIL.
int in_recv_output(rnh_t *nh, struct mbuf *m, int flags)
{
	if (!received(flags))
		return drop(m, EADDRNOTAVAIL);
	return deliver_received(nh, m);
}

int in_bmcast_output(rnh_t *nh, struct mbuf *m, int flags)
{
	if (received(flags))
		return deliver_received(nh, m);
	iff_t *iff = nullptr;
	if (int e = bmcast_family(nh, m, &iff))
		return drop(m, e);
	return moutput_on(iff, nh, m);
}

// An ICMP error is sent only for a received packet that is not marked M_BMCAST, and only if
// icmp_error is linked in, as the weak symbol is null otherwise. The packet is handed to
// icmp_error and so is not freed here. The caller gets EHOSTUNREACH in all cases.
int in_reject_output(rnh_t *nh, struct mbuf *m, int flags)
{
	if (!received(flags) || (m->m_flags & M_BMCAST) || icmp_error == nullptr)
		return drop(m, EHOSTUNREACH);
	const uint8_t *ip = mtod(m, const uint8_t *);
	// Byte 8 of the IPv4 header is the TTL. A TTL of 0 or 1 gives type 11 (time exceeded);
	// otherwise type 3 goes out with code 13 for a prohibit next hop and code 1 (host unreachable)
	// for the rest.
	if (ip[8] <= 1)
		icmp_error(m, 11, 0, 0, 0, nullptr, 0);
	else
		icmp_error(m, 3, nh->rnh_type == RNH_PROHIBIT ? 13 : 1, 0, 0, nullptr, 0);
	return EHOSTUNREACH;
}

// Only a sent packet whose sender named a unit gets through, and then on that unit. Received
// packets, sends with ifl_out 0, and units or devices with flag 0x40 set are dropped.
int in_mdiscard_output(rnh_t *nh, struct mbuf *m, int flags)
{
	if (received(flags) || m->m_pkthdr.ifl_out == 0)
		return drop(m, EHOSTUNREACH);
	iff_t *iff = ip_ifl_family(m->m_pkthdr.ifl_out);
	if (iff == nullptr || (iff->iff_ifl->ifl_flags & 0x40) ||
	    (iff->iff_ifl->ifl_dev != nullptr && (iff->iff_ifl->ifl_dev->ifd_flags & 0x40)))
		return drop(m, EHOSTUNREACH);
	return moutput_on(iff, nh, m);
}

// Makes the discard next hop for a destination prefix, attached but without a route; loop_add_dest
// adds that. The socket address is a separate M_SOCKET allocation which the next hop merely points
// to, so free_dest has to free it as well.
int in_local_nhalloc(int must_be_zero, iff_t *iff, const uint8_t *addr, uint32_t index,
		     ifa_t *ifa, rnh_t **out)
{
	*out = nullptr;
	if (must_be_zero != 0)
		return EINVAL;
	auto *sin = (struct sockaddr_in *)malloc(sizeof(struct sockaddr_in), M_SOCKET,
						 M_NOWAIT | M_ZERO);
	if (sin == nullptr)
		return ENOMEM;
	rnh_t *nh = rnh_alloc2(sizeof(rnh_t), index, nh_scope(iff));
	if (nh == nullptr) {
		free(sin, M_SOCKET);
		return ENOMEM;
	}
	*sin = {16, 2, 0, {addr[0], addr[1], addr[2], addr[3]}, {}};
	nh->rnh_type = RNH_DISCARD;
	nh->rnh_output = ifoutput_discard;
	nh->rnh_iff = iff;
	nh->rnh_ll = ifa;
	nh->rnh_addr = (struct sockaddr *)sin;
	nh->rnh_af = 2;
	rnh_attach(nh);
	*out = nh;
	return 0;
}

} // extern "C"

// The address requests of the loopback and ".local." families.
namespace {

bool bad_reserved(const in_ifa_args *a)
{
	return a->ia_resvd16 != 0 || a->ia_resvd32 != 0;
}

ifa_t *by_key(iff_t *iff, const in_ifa_args *a)
{
	return in_ifaget(iff, a->ia_dst, a->ia_dst_len, a->ia_local, a->ia_local_len);
}

int get_ops(iff_t *iff, int op, const in_ifa_args *a, ifa_t **out)
{
	*out = op == 4 ? by_key(iff, a)
		       : in_ifagetnext(iff, a->ia_dst, a->ia_dst_len, a->ia_local, a->ia_local_len);
	return *out != nullptr ? 0 : ENOENT;
}

// Does nothing without a destination next hop, so error paths may call it at any stage. The
// address pointer is saved before rnh_detach, after which d must not be touched, and is freed
// last.
void free_dest(rtb_t *rtb, ifa_t *ifa)
{
	rnh_t *d = ifa->ifa_dest_nh;
	if (d == nullptr)
		return;
	ifa->ifa_dest_nh = nullptr;
	if (d->rnh_rt != nullptr && rtb != nullptr)
		rt_delete(rtb, d->rnh_rt);
	d->rnh_rt = nullptr;
	struct sockaddr *sa = d->rnh_addr;
	d->rnh_addr = nullptr;
	rnh_detach(d);
	free(sa, M_SOCKET);
}

// An interface route of exactly the destination prefix on this unit (a
// longest match could stop at a more specific route and miss it).
bool has_if_route(rtb_t *rtb, const in_ifa_args *a, uint32_t ifindex)
{
	const struct rn_table_ops_t *ops = rtb_rn_ops(rtb);
	return ops != nullptr &&
	       ops->rn_find(rtb, a->ia_dst_len, a->ia_dst, (uint8_t)(RTT_IF_DOWN << 4 | RTT_IF), ifindex, 0,
			    0) != nullptr;
}

// On failure after the allocation, ifa_dest_nh stays set and nothing is undone here: the caller
// runs free_dest, which copes with a next hop that has no route.
int loop_add_dest(iff_t *iff, rtb_t *rtb, ifa_t *ifa, const in_ifa_args *a)
{
	uint32_t ifindex = iff->iff_ifl->ifl_index;
	if (has_if_route(rtb, a, ifindex))
		return EADDRINUSE;
	uint32_t index;
	if (int e = in_replicated_nhidx(&index))
		return e;
	rnh_t *d;
	if (int e = in_local_nhalloc(0, iff, a->ia_dst, index, ifa, &d))
		return e;
	ifa->ifa_dest_nh = d;
	d->rnh_rt = rt_add(rtb, a->ia_dst_len, a->ia_dst, 0, RTT_IF, ifindex, 0, d, nullptr);
	return d->rnh_rt != nullptr ? 0 : ENOMEM;
}

int loop_add(iff_t *iff, const in_ifa_args *a, ifa_t **out)
{
	if (by_key(iff, a) != nullptr)
		return EADDRINUSE;
	uint8_t b[4], o[4];
	// A /32 is checked as a host address against the family's existing addresses; any other length
	// is checked as a subnet with no list to compare against.
	int e = a->ia_plen == 32
		    ? in_chkaddrs(IN_IFCLASS_HOST, iff->iff_ifas, 32, a->ia_dst_len, a->ia_dst,
				  a->ia_local_len, a->ia_local, a->ia_bcast_len, a->ia_bcast, b, o)
		    : in_chkaddrs(IN_IFCLASS_SUBNET, nullptr, a->ia_plen, a->ia_dst_len, a->ia_dst,
				  a->ia_local_len, a->ia_local, a->ia_bcast_len, a->ia_bcast, b, o);
	if (e != 0)
		return e;
	rtb_t *rtb = iff_table(iff);
	auto *ifa = (ifa_t *)malloc(sizeof(ifa_t), M_IFADDR, M_NOWAIT | M_ZERO);
	// Either half may have failed. Freeing a null pointer is harmless, and ENOMEM takes precedence
	// if both did.
	if (ifa == nullptr || rtb == nullptr) {
		free(ifa, M_IFADDR);
		return ifa == nullptr ? ENOMEM : ENOENT;
	}
	ifa->ifa_iff = iff;
	ifa->ifa_flags = a->ia_flags & IFAF_REQUEST_BITS;
	ifa->ifa_plen = a->ia_plen;
	if ((e = in_nhlocal(a->ia_local, iff, &ifa->ifa_local_nh, ifa)) == 0 &&
	    a->ia_dst_len != 0)
		e = loop_add_dest(iff, rtb, ifa, a);
	// One exit undoes whatever was reached, judging by which pointers are set. The record is not
	// yet on the family's list at this point, so no lookup can have found it.
	if (e != 0) {
		free_dest(rtb, ifa);
		if (ifa->ifa_local_nh != nullptr)
			in_nhfree(ifa->ifa_local_nh, iff);
		free(ifa, M_IFADDR);
		return e;
	}
	in_ifaadd(iff, ifa);
	*out = ifa;
	return 0;
}

int loop_change(iff_t *iff, const in_ifa_args *a, ifa_t **out)
{
	ifa_t *ifa = by_key(iff, a);
	if (ifa == nullptr)
		return ENOENT;
	*out = ifa;   // a change with reply answers with the address
	uint16_t want = a->ia_flags & IFAF_REQUEST_BITS;
	// Only the request bits can change; the others in ifa_flags are kept. If the requested bits
	// already match, nobody is notified and the change still succeeds.
	if ((ifa->ifa_flags & IFAF_REQUEST_BITS) != want) {
		ifa->ifa_flags = (uint16_t)((ifa->ifa_flags & ~IFAF_REQUEST_BITS) | want);
		in_ifachangef(iff, ifa);
		ifa_changed(ifa);
	}
	return 0;
}

int loop_delete(iff_t *iff, const in_ifa_args *a)
{
	ifa_t *ifa = by_key(iff, a);
	if (ifa == nullptr)
		return ENOENT;
	// The record leaves the family's list first, so lookups stop finding it while its next hops
	// go. It is freed last because in_nhfree may read it through the sharing list.
	in_ifadelete(iff, ifa);
	if (ifa->ifa_local_nh != nullptr)
		in_nhfree(ifa->ifa_local_nh, iff);
	free_dest(iff_table(iff), ifa);
	free(ifa, M_IFADDR);
	return 0;
}

} // namespace

extern "C" {

int in_loop_ifarequest(iff_t *iff, int op, void *args, ifa_t **out)
{
	auto *a = (const in_ifa_args *)args;
	*out = nullptr;
	// Operations 4 and 5 are lookups and may come without a local address; all others need one.
	// Operation 3 leaves *out null, as the record is gone by then.
	if (bad_reserved(a) || iff == nullptr || iff->iff_af != 2 ||
	    (op != 4 && op != 5 && a->ia_local_len == 0))
		return EINVAL;
	switch (op) {
	case 1:
		return loop_add(iff, a, out);
	case 2:
		return loop_change(iff, a, out);
	case 3:
		return loop_delete(iff, a);
	case 4:
	case 5:
		return get_ops(iff, op, a, out);
	default:
		return EOPNOTSUPP;
	}
}

int in_ifalrequest(iff_t *iff, int op, void *args, ifa_t **out)
{
	auto *a = (const in_ifa_args *)args;
	*out = nullptr;
	if (bad_reserved(a))
		return EINVAL;
	const char *dev = iff->iff_ifl != nullptr && iff->iff_ifl->ifl_dev != nullptr
			      ? iff->iff_ifl->ifl_dev->ifd_name : "";
	kern_log(LOG_DEBUG, "%s: %s op %d local %p/%d\n", "in_ifalrequest", dev, op,
		 (const void *)a->ia_local, a->ia_local_len);
	switch (op) {
	case 1: {
		if (by_key(iff, a) != nullptr)
			return EEXIST;
		uint8_t b[4], o[4];
		int e = in_chkaddrs(IN_IFCLASS_P2P, iff->iff_ifas, a->ia_plen, a->ia_dst_len,
				    a->ia_dst, a->ia_local_len, a->ia_local, a->ia_bcast_len,
				    a->ia_bcast, b, o);
		if (e != 0) {
			kern_log(LOG_INFO, "%s: in_chkaddrs() local %p/%d: error %d\n", "in_ifalrequest",
				 (const void *)a->ia_local, a->ia_local_len, e);
			return e;
		}
		// No record is passed and none is returned: the address that later lookups find is the
		// shadow which in_nhlocal puts on the local family. An empty local address succeeds
		// without making anything.
		rnh_t *nh;
		return a->ia_local_len != 0 && a->ia_local != nullptr
			       ? in_nhlocal(a->ia_local, iff, &nh, nullptr) : 0;
	}
	case 3: {
		ifa_t *ifa = by_key(iff, a);
		if (ifa == nullptr)
			return ENOENT;
		// The record found is normally the shadow itself, which in_nhfree frees with the last
		// share. It must therefore not be freed or used after this call.
		if (ifa->ifa_local_nh != nullptr)
			in_nhfree(ifa->ifa_local_nh, iff);
		return 0;
	}
	case 4:
	case 5:
		return get_ops(iff, op, a, out);
	default:
		return EOPNOTSUPP;
	}
}

// Addresses only: next hops are not made through the loopback family
// (their requests get EOPNOTSUPP), so it has nothing of theirs to free.
const struct iff_procs in_loop_procs = {
	nullptr, nullptr, nullptr, nullptr, nullptr, in_loop_ifarequest,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

} // extern "C"
