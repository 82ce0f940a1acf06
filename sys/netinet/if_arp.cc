// ARP next hops and the cache's expiry queues: allocation of neighbour
// and address next hops, the four queues whose entries with equal expiry
// times share one tree node, the ARP clock and its jitter, and freeing.

#include "netinet/if_arp.h"
#include "net/if/if_unnum.h"
#include "net/if/if_var.h"
#include "netinet/in_local.h"
#include "netinet/ip_rttable.h"
#include "netinet/ip_var.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/systm.h"
#include "sys/time.h"

extern "C" {
// 802 filter maintenance lives beside VRRP.
int arp_delete_mac(ifd_t *ifd, const uint8_t *mac, ifl_t *ifl) __attribute__((weak));
// Builds ARP next hops, keeps neighbour entries on four expiry queues and frees them. arp_expire
// gives an entry a jittered expiry in tenths of a second, inserts it into the queue's tree and
// sees to a timer when the entry becomes the first; arp_dequeue takes it off again. Purging picks
// entries whose count is below 2 and ends in arp_free, which deletes the route if asked, drops the
// held packets, dequeues and detaches. an_queue must name the queue an entry is on, since both the
// counters and the removal depend on it.
struct callout_handle arpt_expire_handle, arpt_retry_handle;
uint32_t arpt_expire_time, arpt_retry_time;
struct patricia_root arpnh_roots[ARP_NQUEUES];
// In tenths of a second, indexed by queue: permanent entries have none, then come 20 minutes for
// the timeout queue, 15 seconds for re-ARP and 0.8 for retry. arp_jitter spreads these values.
uint32_t arpt_timeouts[ARP_NQUEUES] = {0, 12000, 150, 8};
uint32_t arp_cache_size, arp_cache_qsize[ARP_NQUEUES], arp_same_expire;
uint32_t arp_bad_remove, arp_sibling_remove_fail, arp_sibling_add_fail;
uint32_t arp_cache_size_threshold;
}

namespace {

struct arpnh *node_an(struct patnode *n)
{
	return n != nullptr ? (struct arpnh *)((char *)n - offsetof(struct arpnh, arp_patnode))
			    : nullptr;
}

struct patricia_root *queue_root(struct patricia_root *root)
{
	if (root->key_bytes == 0)
		patricia_root_init(root, 0, 4, 0);
	return root;
}

void count(struct arpnh *an, int d)
{
	// d is 1 or -1, and -1 wraps around to a subtraction in the unsigned counters. an_queue must
	// already be set on insert and still be set on removal.
	arp_cache_size += d;
	if (an->an_queue != ARP_QUEUE_NONE)
		arp_cache_qsize[an->an_queue] += d;
}

} // namespace

extern "C" {

const struct iff_link_procs *arp_lp(const iff_t *iff)
{
	return iff != nullptr ? (const struct iff_link_procs *)iff->iff_procs : nullptr;
}

bool is_entry(const rnh_t *nh)
{
	// A subnet's directed-broadcast next hop is unicast too, but belongs
	// to its address, and a table's own discard next hop may stand behind
	// a host route on the unit: neither is a neighbour, and no walk over
	// the subnet's neighbours may learn over it, purge it or free it.
	return nh != nullptr && nh->rnh_output != in_bmcast_output &&
	       nh->rnh_output != discard_output &&
	       (nh->rnh_type == RNH_DISCARD || nh->rnh_type == RNH_UNICAST ||
		nh->rnh_type == RNH_HOLD);
}

int driver_nh(int op, rnh_t *nh)
{
	const struct iff_link_procs *lp = arp_lp(nh->rnh_iff);
	return lp != nullptr && lp->driver_nh != nullptr ? lp->driver_nh(op, nh) : 0;
}

rtb_t *arp_iff_rtb(const iff_t *iff)
{
	return iff != nullptr ? rt_table_get(2, iff->iff_table_id) : nullptr;
}

// A plain next hop: the tagged allocation would mark every entry as
// carrying a tag. Tagged entries are made by arp_rtclone.
rnh_t *arp_nh_alloc(size_t size, uint32_t index, int scope)
{
	return rnh_alloc2(size, index, scope);
}

// A tagged entry lets go of its untagged base entry.
void arp_release_base(struct arpnh *an)
{
	if (an->an_base == nullptr)
		return;
	rnh_t *base = &an->an_base->an_rnh;
	// Cleared first, so a second release finds no base and cannot drop the count twice.
	an->an_base = nullptr;
	if (base->rnh_refcnt != 0)
		base->rnh_refcnt--;
	if (base->rnh_refcnt == 0 && (base->rnh_flags & RNHF_REFCNT))
		rnh_noref(base);
}

namespace {

bool selected(uint8_t types, uint8_t t)
{
	if (types == 0)
		return true;
	// Below 15, types is a single route type; otherwise each half byte holds one, so 0xc9 selects
	// 9 and 12.
	return types < 15 ? t == types : (t == (types & 0xf) || t == (types >> 4));
}

int untagged_ifroute(const rtentry_t *r, void *arg)
{
	uint32_t ifx = *(const uint32_t *)arg;
	return r->rt_type >= 7 && r->rt_type <= 12 && (ifx == 0 || r->rt_ifindex == ifx) &&
	       !arp_tagged_route(r);
}

} // namespace

rtentry_t *arp_host_rt(const uint8_t *addr, uint8_t types, uint32_t ifx, rtb_t *rtb)
{
	rtentry_t *r = ip_rtfind(addr, types, ifx, 0, 0, rtb);
	if (!arp_tagged_route(r))
		return r;
	// Same-prefix routes sort by type, unit, then data: an untagged route
	// of the other selected type may still follow.
	for (r = r->rt_next; r != nullptr; r = r->rt_next)
		if (selected(types, r->rt_type) && (types == 0 || r->rt_ifindex == ifx) &&
		    !arp_tagged_route(r))
			return r;
	return nullptr;
}

rtentry_t *arp_ifroute_match(const uint8_t *addr, uint32_t ifx, rtb_t *rtb)
{
	rtentry_t *r = ip_rtmatch(3, addr, ifx, rtb);
	if (!arp_tagged_route(r))
		return r;
	// The best match was a tagged route, which may hide an untagged one, so the table is searched
	// again with a filter that refuses tagged routes.
	return ip_rtmatch_if(rtb, addr, untagged_ifroute, &ifx);
}

rtentry_t *arp_unit_host_route(rtb_t *rtb, const uint8_t *addr, uint32_t ifl_index)
{
	for (rtentry_t *r = ip_rtfind(addr, 0, 0, 0, 0, rtb); r != nullptr; r = r->rt_next) {
		// 9 and 12 are the two types arp_change_state switches a neighbour's route between.
		if (r->rt_ifindex == ifl_index && (r->rt_type == 9 || r->rt_type == 12) &&
		    !arp_tagged_route(r))
			return r;
	}
	return nullptr;
}

// A donor without host routes of its own (the loopback) has its
// addresses' local routes only.
rtentry_t *arp_donor_route(rtb_t *rtb, const uint8_t *addr, uint32_t donor_ifx)
{
	if (rtentry_t *r = arp_unit_host_route(rtb, addr, donor_ifx))
		return r;
	for (rtentry_t *r = ip_rtfind(addr, 0, 0, 0, 0, rtb); r != nullptr; r = r->rt_next)
		if (r->rt_nh != nullptr && r->rt_nh->rnh_type == RNH_LOCAL)
			return r;
	return nullptr;
}

void arp_nh_free(rnh_t *nh)
{
	rnh_free(nh);
}

rnh_t *arp_nhalloc(int type, iff_t *iff, const uint8_t *addr, int scope)
{
	if (type == RNH_UNICAST)
		panic("arp_nhalloc");
	if (type != RNH_RECEIVE && type != RNH_BCAST)
		return nullptr;
	uint32_t index;
	if (in_replicated_nhidx(&index) != 0)
		return nullptr;
	auto *an = (struct arpnh *)arp_nh_alloc(ARP_ADDR_NH_SIZE, index, scope);
	if (an == nullptr)
		return nullptr;
	rnh_t *nh = &an->an_rnh;
	nh->rnh_type = (uint8_t)type;
	nh->rnh_output = type == RNH_RECEIVE ? in_recv_output : in_bmcast_output;
	uint32_t w2 = (uint32_t)(iff->iff_flags >> 32);
	if (type == RNH_BCAST)
		nh->rnh_kflags |= ((w2 & 0x400000) ? 0x800000u : 0) | ((w2 & 0x80000000u) ? 0x400000u : 0);
	nh->rnh_iff = iff;
	nh->rnh_af = 2;
	nh->rnh_table_id = iff->iff_table_id;
	an->an_sin = {16, 2, 0, {addr[0], addr[1], addr[2], addr[3]}, {}};
	nh->rnh_addr = (struct sockaddr *)&an->an_sin;
	auto *lp = (const struct iff_link_procs *)iff->iff_procs;
	// The driver may refuse; the next hop is not attached yet, so it is freed directly instead of
	// detached.
	if (lp != nullptr && lp->driver_nh != nullptr && lp->driver_nh(1, nh) != 0) {
		arp_nh_free(nh);
		return nullptr;
	}
	rnh_attach(nh);
	return nh;
}

void arp_node_insert(struct patricia_root *root, struct arpnh *an)
{
	root = queue_root(root);
	// Big-endian bytes make the tree's byte order the numeric order: 255 is 00 00 00 ff and sorts
	// before 256, which is 00 00 01 00.
	be32enc(&an->an_key, an->an_expire);
	patricia_node_init_length(&an->arp_patnode, 4);
	an->an_next_same = an->an_prev_same = nullptr;
	// A failed add means that the time is already in the tree. The new entry is then linked right
	// behind the tree's one and stays out of the tree: A, then B, then C with one time give A, C,
	// B, with arp_same_expire up by 2.
	if (!patricia_add(root, &an->arp_patnode)) {
		struct arpnh *old = node_an(patricia_get(root, 4, &an->an_key));
		KASSERT(old != nullptr, ("old_node"));
		an->an_next_same = old->an_next_same;
		if (old->an_next_same != nullptr)
			old->an_next_same->an_prev_same = an;
		old->an_next_same = an;
		an->an_prev_same = old;
		arp_same_expire++;
	}
	count(an, 1);
}

void arp_node_remove(struct patricia_root *root, struct arpnh *an)
{
	root = queue_root(root);
	struct arpnh *in_tree = node_an(patricia_get(root, 4, &an->an_key));
	if (in_tree == an) {
		if (!patricia_delete(root, &an->arp_patnode))
			panic("Assertion %s (file %s, line %d) failed!",
			      "patricia_delete(root, &an->arp_patnode)", __FILE__, __LINE__);
		// The next sibling has the same key and takes the freed place, which must be empty first.
		// Removing A from A, C, B leaves C in the tree with B behind it, and arp_same_expire falls
		// from 2 to 1.
		if (struct arpnh *next = an->an_next_same) {
			patricia_node_init_length(&next->arp_patnode, 4);
			if (!patricia_add(root, &next->arp_patnode))
				panic("Assertion %s (file %s, line %d) failed!",
				      "patricia_add(root, &next_an->arp_patnode)", __FILE__, __LINE__);
			next->an_prev_same = nullptr;
			arp_same_expire--;
		}
	} else {
		// Neither in the tree nor behind another entry, so it is not on this queue; the failure is
		// counted and the queue sizes are left as they are.
		if (an->an_prev_same == nullptr) {
			arp_sibling_remove_fail++;
			arp_bad_remove++;
			return;
		}
		an->an_prev_same->an_next_same = an->an_next_same;
		if (an->an_next_same != nullptr)
			an->an_next_same->an_prev_same = an->an_prev_same;
		arp_same_expire--;
	}
	an->an_next_same = an->an_prev_same = nullptr;
	count(an, -1);
}

struct arpnh *arp_node_get_next_expiry_node(struct patricia_root *root, struct arpnh *an)
{
	// A null an asks for the first entry; otherwise the siblings of one time come first, then the
	// next time in the tree.
	if (an != nullptr && an->an_next_same != nullptr)
		return an->an_next_same;
	// A sibling's successor is its tree node's successor.
	struct arpnh *head = an;
	while (head != nullptr && head->an_prev_same != nullptr)
		head = head->an_prev_same;
	return node_an(patricia_find_next(queue_root(root), head != nullptr ? &head->arp_patnode
									  : nullptr));
}

uint32_t arp_now(void)
{
	struct timeval tv;
	getmicrouptime(&tv);
	uint32_t us = (uint32_t)tv.tv_usec;
	// The sum shifted by 17 comes close to a division by 100000: 500000 gives 656250 >> 17 = 5.
	// From about 998644 microseconds on it gives 10, the same value as the start of the next
	// second, so the clock does not step back.
	return (uint32_t)tv.tv_sec * 10 + ((us + us / 4 + us / 16) >> 17);
}

uint32_t arp_get_timeout(struct arpnh *an, int q)
{
	iff_t *iff = an != nullptr ? an->an_rnh.rnh_iff : nullptr;
	// Only the timeout queue has a per-unit age; an age of 0 falls back to the common value.
	if (q == 1 && iff != nullptr && (iff->iff_flags >> 32 & IFF2_ARP) && iff->iff_ext != nullptr) {
		uint32_t age = ((const struct in_ether_ext *)iff->iff_ext)->ie_arp_age;
		if (age != 0)
			return age;
	}
	return arpt_timeouts[q];
}

uint32_t arp_jitter(uint32_t t, uint32_t rnd)
{
	// Gives about 3/4 to 5/4 of t, so entries made together do not all expire together. 12000
	// yields 9000 to 14999, and 8 yields 6 to 9. For t below 2 the test avoids a modulo by zero.
	uint32_t d = ((t + 1) >> 1) + (t >> 2);
	if (t >> 1)
		d += rnd % (t >> 1);
	return d;
}

uint32_t arp_schedule(struct arpnh *an, int q, uint32_t now)
{
	uint32_t d = arp_jitter(arp_get_timeout(an, q), (uint32_t)random());
	// On a replicated system the re-ARP wait is 900 to 1499 tenths, 90 to 150 seconds, instead of
	// about 15.
	if (q == 2 && IS_REPLICATED())
		d = 900 + (uint32_t)random() % 600;
	an->an_expire = now + d;
	// Set before the insert, whose counter is indexed by it. The entry must not be on a queue at
	// this point.
	an->an_queue = (uint8_t)q;
	arp_node_insert(&arpnh_roots[q], an);
	return d;
}

void arp_expire(struct arpnh *an, int q)
{
	uint32_t d = arp_schedule(an, q, arp_now());
	// Only a new first entry can call for an earlier timer. A sibling with the same time as the
	// first one is not first itself, and the timer already covers it. Permanent entries get no
	// timer.
	if (q == 0 || arp_node_get_next_expiry_node(&arpnh_roots[q], nullptr) != an)
		return;
	if (q == 3)
		arp_arm(&arpt_retry_handle, &arpt_retry_time, arp_retry_timer, an->an_expire, d);
	else
		arp_arm(&arpt_expire_handle, &arpt_expire_time, arp_expire_timer, an->an_expire, d);
}

void arp_arm(struct callout_handle *h, uint32_t *armed, timeout_t *fn, uint32_t when,
	     uint32_t delay)
{
	// A timer due no later than when is kept; 0 means that none is pending. delay is in tenths, so
	// 15 at hz 1000 makes 1500 ticks, and the product is taken in 64 bits so that long delays do
	// not overflow it.
	if (*armed != 0 && *armed <= when)
		return;
	if (*armed != 0)
		untimeout(fn, nullptr, *h);
	*armed = when;
	*h = timeout(fn, nullptr, (int)((uint64_t)delay * (uint32_t)hz / 10));
}

void arp_dequeue(struct arpnh *an)
{
	// Does nothing for an entry that is off the queues, so arp_drop can dequeue before arp_free
	// does.
	if (an->an_queue < ARP_NQUEUES) {
		arp_node_remove(&arpnh_roots[an->an_queue], an);
		an->an_queue = ARP_QUEUE_NONE;
	}
}

void arp_nhfree(rnh_t *nh)
{
	auto *an = (struct arpnh *)nh;
	arp_grat_cancel(nh->rnh_index);
	// The family's extended-token next hop is a plain next hop: no ARP
	// fields to flush or dequeue; the family forgets it.
	auto *ext = nh->rnh_iff != nullptr ? (struct in_ether_ext *)nh->rnh_iff->iff_ext : nullptr;
	if (ext != nullptr && ext->ie_token_nh == nh) {
		ext->ie_token_nh = nullptr;
		rnh_detach(nh);
		return;
	}
	if (is_entry(nh)) {
		arp_flush(an, 1);
		arp_dequeue(an);
		driver_nh(3, nh);
		arp_release_base(an);
	}
	rnh_detach(nh);
}

} // extern "C"

// The cache counters and limit; the other ARP knobs arrive with the ARP
// configuration.
#include "sys/sysctl.h"
SYSCTL_DECL(_net_link);
SYSCTL_NODE(_net_link, OID_AUTO, ether, CTLFLAG_RW, nullptr, "Ethernet");
SYSCTL_NODE(_net_link_ether, OID_AUTO, inet, CTLFLAG_RW, nullptr, "IPv4 over Ethernet (ARP)");
// Writes arpt_timeouts[1] directly: entries scheduled afterwards use the new value, those already
// queued keep their expiry, and a unit's own age still wins.
SYSCTL_UINT(_net_link_ether_inet, OID_AUTO, max_age, CTLFLAG_RW, &arpt_timeouts[1], 0,
	    "Timeout-queue interval, tenths of a second");
SYSCTL_UINT(_net_link_ether_inet, OID_AUTO, arp_cache_size_threshold, CTLFLAG_RW,
	    &arp_cache_size_threshold, 0, "ARP cache limit, 0 none");
SYSCTL_UINT(_net_link_ether_inet, OID_AUTO, arp_cache_size, CTLFLAG_RD, &arp_cache_size, 0,
	    "Entries on any queue");
SYSCTL_UINT(_net_link_ether_inet, OID_AUTO, arp_cache_perm_size, CTLFLAG_RD,
	    &arp_cache_qsize[0], 0, "Entries on the permanent queue");
SYSCTL_UINT(_net_link_ether_inet, OID_AUTO, arp_cache_timeout_size, CTLFLAG_RD,
	    &arp_cache_qsize[1], 0, "Entries on the timeout queue");
SYSCTL_UINT(_net_link_ether_inet, OID_AUTO, arp_cache_rearp_size, CTLFLAG_RD,
	    &arp_cache_qsize[2], 0, "Entries on the re-ARP queue");
SYSCTL_UINT(_net_link_ether_inet, OID_AUTO, arp_cache_retry_size, CTLFLAG_RD,
	    &arp_cache_qsize[3], 0, "Entries on the retry queue");
SYSCTL_UINT(_net_link_ether_inet, OID_AUTO, arp_same_expire, CTLFLAG_RD, &arp_same_expire, 0,
	    "Entries sharing an expiry time");
SYSCTL_UINT(_net_link_ether_inet, OID_AUTO, arp_bad_remove, CTLFLAG_RD, &arp_bad_remove, 0,
	    "Bad queue removals");
SYSCTL_UINT(_net_link_ether_inet, OID_AUTO, arp_sibling_add_fail, CTLFLAG_RD,
	    &arp_sibling_add_fail, 0, "Failed sibling additions");
SYSCTL_UINT(_net_link_ether_inet, OID_AUTO, arp_sibling_remove_fail, CTLFLAG_RD,
	    &arp_sibling_remove_fail, 0, "Failed sibling removals");

// Freeing, dropping and purging entries.
extern "C" {

rnh_t *arp_targetedbcast_nhalloc(int type, iff_t *iff, const uint8_t *addr, int scope)
{
	uint32_t index;
	if (in_replicated_nhidx(&index) != 0)
		return nullptr;
	bool entry = type == RNH_DISCARD || type == RNH_UNICAST || type == RNH_HOLD;
	// Neighbour types get the full structure plus room for the link header. The others get the
	// size of an address next hop, so the queue and the rewrite are set below for entries only.
	size_t size = entry ? sizeof(struct arpnh) + in_ether_getl2len(iff) : ARP_ADDR_NH_SIZE;
	auto *an = (struct arpnh *)arp_nh_alloc(size, index, scope);
	if (an == nullptr)
		return nullptr;
	rnh_t *nh = &an->an_rnh;
	nh->rnh_type = (uint8_t)type;
	nh->rnh_output = in_bmcast_output;
	nh->rnh_iff = iff;
	nh->rnh_af = 2;
	nh->rnh_table_id = iff->iff_table_id;
	an->an_sin = {16, 2, 0, {addr[0], addr[1], addr[2], addr[3]}, {}};
	nh->rnh_addr = (struct sockaddr *)&an->an_sin;
	if (entry) {
		static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
		// 0 is the permanent queue, so being off the queues has to be stored explicitly, or
		// arp_dequeue would try to remove the entry from there.
		an->an_queue = ARP_QUEUE_NONE;
		const struct iff_link_procs *lp = arp_lp(iff);
		if (lp != nullptr && lp->setrewrite != nullptr)
			lp->setrewrite(iff, nh, bcast, nullptr, nullptr);
	}
	if (driver_nh(1, nh) != 0) {
		arp_nh_free(nh);
		return nullptr;
	}
	rnh_attach(nh);
	return nh;
}

int arp_mark(struct arpnh *an)
{
	if (an->an_rnh.rnh_type == RNH_HOLD && an->an_rnh.rnh_refcnt < 2 && an->an_queue >= 1 &&
	    an->an_queue <= 254)
		return rnh_rusage_red_mark(RNH_HOLD);
	return 0;
}

// Returns 1 if a route was deleted. notify tells the driver and clears a published MAC from the
// filter; without it neither is called, which is how arp_rnh_cleanup gets here.
int arp_free(struct arpnh *an, int delete_route, int notify)
{
	rnh_t *nh = &an->an_rnh;
	arp_grat_cancel(nh->rnh_index);
	if (notify) {
		if (nh->rnh_type == RNH_DISCARD && an->an_vrrp_resolved != 0)
			panic("Assertion %s (file %s, line %d) failed!", "an->an_vrrp_resolved == 0",
			      __FILE__, __LINE__);
		// A published MAC of our own leaves the unit's 802 filter with it.
		ifl_t *ifl = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr;
		if (nh->rnh_type == RNH_DISCARD && an->an_rewrite_len != 0 && ifl != nullptr &&
		    arp_delete_mac != nullptr)
			arp_delete_mac(ifl->ifl_dev, an->an_rewrite + an->an_mac_offset, ifl);
		driver_nh(3, nh);
	}
	int ret = 0;
	if (delete_route && nh->rnh_rt != nullptr) {
		rtb_t *rtb = arp_iff_rtb(nh->rnh_iff);
		if (rtb == nullptr)
			panic("%s(): rtb is NULL\n", "arp_free");
		rtentry_t *rt = nh->rnh_rt;
		nh->rnh_rt = nullptr;
		// A tagged entry lives by its references: its route's last one
		// must not release it under our feet (rnh_detach below decides).
		bool hold = arp_tagged(an) && (nh->rnh_flags & RNHF_REFCNT);
		if (hold)
			rnh_ref(nh);
		rt_delete(rtb, rt);
		if (hold)
			nh->rnh_refcnt--;
		ret = 1;
	}
	if (is_entry(nh)) {
		arp_flush(an, 1);
		arp_dequeue(an);
		arp_release_base(an);
		arp_tagged_unlean(an);
	}
	rnh_detach(nh);
	return ret;
}

void arp_drop(struct arpnh *an, int reason, int notify)
{
	if (reason >= 1 && reason <= 3)
		arp_stats[28 + reason]++;
	arp_dequeue(an);
	arp_free(an, 1, notify);
}

void arp_rnh_cleanup(rnh_t *nh)
{
	arp_drop((struct arpnh *)nh, 3, 0);
}

int arp_unnum_create_donor_ifa_dependents_table(struct iff_donor *donor)
{
	return unnum_create_donor_ifa_dependents_table(donor);
}

int arp_donor_ifa_dependent_table_insert(struct iff_donor *donor, iff_t *iff, int *recorded)
{
	return donor_ifa_dependent_table_insert(donor, iff, recorded);
}

void arp_donor_ifa_dependent_table_remove(struct iff_donor *donor, iff_t *iff)
{
	donor_ifa_dependent_table_remove(donor, iff);
}

void arp_unnum_register(void)
{
	struct unnum_af_callbacks cb = {};
	cb.uc_nh_cleanup = arp_rnh_cleanup;
	cb.uc_change_state = arp_change_state;
	cb.uc_create_deps = arp_unnum_create_donor_ifa_dependents_table;
	cb.uc_dep_insert = arp_donor_ifa_dependent_table_insert;
	cb.uc_dep_remove = arp_donor_ifa_dependent_table_remove;
	iff_unnum_af_register_cb(&cb, 2);
}

// A tagged entry's release when the next-hop layer drops its last
// reference. One still in service also drops its held packets and leaves
// the driver; one ARP gave up already did, and has no base left.
void arp_nhunref(rnh_t *nh)
{
	// A composite next hop is not an arpnh, so it must be turned away before the cast.
	if (nh->rnh_type == RNH_COMPOSITE)
		return;
	auto *an = (struct arpnh *)nh;
	if (is_entry(nh) && nh->rnh_iff != nullptr) {
		arp_flush(an, 1);
		arp_dequeue(an);
		driver_nh(3, nh);
	}
	arp_release_base(an);
	rnh_detach(nh);
}

// Frees an entry only its own route holds; moves one in use by others
// from the timeout queue to the re-ARP queue. 1 when it was freed.
int arp_purge_one(iff_t *, rtentry_t *rt)
{
	rnh_t *nh = rt != nullptr ? rt->rt_nh : nullptr;
	if (!is_entry(nh))
		return 0;
	auto *an = (struct arpnh *)nh;
	if (an->an_queue == 0)
		return 0;
	if (nh->rnh_refcnt < 2) {
		arp_free(an, 1, 1);
		return 1;
	}
	if (an->an_queue == 1) {
		arp_dequeue(an);
		arp_expire(an, 2);
	}
	return 0;
}

namespace {
int purge_step(void *arg, rtentry_t *rt)
{
	arp_purge_one((iff_t *)arg, rt);
	return 0;
}
} // namespace

void arp_purge(iff_t *iff)
{
	if (IS_REPLICATED())
		return;
	if (arp_non_subnetted(iff))
		arp_non_subnetted_walk(iff, purge_step, iff);
	else
		arp_subnets_walk(iff, purge_step, iff);
}

void arp_purge_oldest(void)
{
	// The timeout queue comes first, then re-ARP; within each the earliest expiry leads and
	// entries in use are passed over. At most one goes, and the walk must end there because its
	// position was the freed entry.
	for (int q = 1; q <= 2; q++)
		for (struct arpnh *an = arp_node_get_next_expiry_node(&arpnh_roots[q], nullptr);
		     an != nullptr; an = arp_node_get_next_expiry_node(&arpnh_roots[q], an))
			if (an->an_rnh.rnh_refcnt < 2) {
				arp_dequeue(an);
				arp_free(an, 1, 1);
				return;
			}
}

void arp_change_state(int state, rtentry_t *rt)
{
	uint8_t type = state != 0 ? 12 : 9;
	// A route already of the wanted type is left alone, even for state 2 and up, so no purge is
	// tried for it.
	if (rt == nullptr || rt->rt_type == type)
		return;
	rnh_t *nh = rt->rt_nh;
	iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
	// When this frees the entry its route is gone too, so it must not be retyped. State 1 retypes
	// without trying to purge.
	if (state >= 2 && arp_purge_one(iff, rt))
		return;
	rtb_t *rtb = arp_iff_rtb(iff);
	if (rtb == nullptr)
		panic("%s(): NULL route table obtained \n", "arp_change_state");
	rt_retype(rtb, rt, type);
}

int arp_rtdelete(void *, rtentry_t *rt)
{
	// Unlike arp_purge_one, this frees the entry whatever its count or queue; next hops that are
	// not neighbours are left alone.
	if (rt != nullptr && is_entry(rt->rt_nh))
		arp_free((struct arpnh *)rt->rt_nh, 1, 1);
	return 0;
}

} // extern "C"
