// ARP resolution: a packet to an unknown neighbour on a subnet makes a
// hold entry that queues packets and sends requests; the retry timer
// repeats requests and gives up, the expire timer ages resolved entries
// and re-verifies them; gratuitous requests announce the router's own
// addresses, optionally staggered through a delay table.

#include "net/link/if_ether.h"
#include "net/if/if_unnum.h"
#include "net/if/if_var.h"
#include "net/lookup/itable32.h"
#include "netinet/if_arp.h"
#include "netinet/in_ether.h"
#include "netinet/ip_output.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"
#include "netrtsock/route/rtsock_rt_ifstate.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/systm.h"

extern "C" {
constexpr uint32_t M_PRIO_XMIT = 0x200;  // sent ahead of ordinary traffic
int arp_maxtries = 4, arp_holdpkts = 5, arp_request_bump_priority;
int grat_arp_delay, grat_arp_on_ifup, grat_arp_count;
int grat_arp_delay_ticks, grat_arp_delay_adjusted;
struct itable32 *grat_arp_table;
const struct iff_link_procs *arp_lp(const iff_t *iff);
bool is_entry(const rnh_t *nh);
int driver_nh(int op, rnh_t *nh);
rtb_t *arp_iff_rtb(const iff_t *iff);
}

namespace {

constexpr uint64_t IFF2_NOARP = 0x8000ull << 32, IFF2_NOLEARN = 0x100000ull << 32;
constexpr int ARP_LEN = 28;

struct grat_rec {
	rnh_t *gr_nh;
	iff_t *gr_iff;
	struct callout_handle gr_handle;
};

// Giant for the timers' bodies when the callout did not take it.
struct giant_held {
	bool took;
	giant_held() : took(!mtx_owned(&Giant))
	{
		if (took)
			mtx_lock(&Giant);
	}
	~giant_held()
	{
		if (took)
			mtx_unlock(&Giant);
	}
};

bool learning_off(const iff_t *iff)
{
	return (iff->iff_flags & IFF2_NOLEARN) || ipnoneighborlearn;
}

const uint8_t *nh_addr(const rnh_t *nh)
{
	return ((const struct sockaddr_in *)nh->rnh_addr)->sin_addr;
}

bool an_hold_chg_allowed(const struct arpnh *an)
{
	const iff_t *iff = an->an_rnh.rnh_iff;
	const ifd_t *dev = iff != nullptr && iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_dev : nullptr;
	return dev != nullptr && !(dev->ifd_kflags & IFD_KF_AGGREGATE);
}

bool link_down(const iff_t *iff)
{
	const ifl_t *ifl = iff->iff_ifl;
	return (ifl->ifl_flags & 0x3) || (ifl->ifl_dev->ifd_flags & 0x3);
}

struct arpnh *first(int q)
{
	return arp_node_get_next_expiry_node(&arpnh_roots[q], nullptr);
}

bool due(const struct arpnh *an, uint32_t now)
{
	return (int32_t)(now - an->an_expire) >= 0;
}

// In a timer run an entry always moves at least one unit ahead, so a
// zero interval cannot keep a run going.
void requeue(struct arpnh *an, int q, uint32_t now)
{
	arp_schedule(an, q, now);
	if (an->an_expire == now) {
		arp_node_remove(&arpnh_roots[q], an);
		an->an_expire = now + 1;
		arp_node_insert(&arpnh_roots[q], an);
	}
}


void rearm(struct callout_handle *h, uint32_t *armed, timeout_t *fn, struct arpnh *an,
	   uint32_t now)
{
	*armed = 0;
	if (an != nullptr)
		arp_arm(h, armed, fn, an->an_expire, due(an, now) ? 1 : an->an_expire - now);
}

// Re-arms a queue timer for an earlier time than it holds.
void arm_sooner(struct callout_handle *h, uint32_t *armed, timeout_t *fn, uint32_t when,
		uint32_t now)
{
	if (*armed != 0)
		untimeout(fn, nullptr, *h);
	*armed = 0;
	arp_arm(h, armed, fn, when, when - now);
}

struct arpnh *new_entry(rnh_t *res, const uint8_t *addr, void *tag, rtentry_t **rt, int *err)
{
	rnh_t *nh = nullptr;
	*err = arp_rtclone(res, res->rnh_iff, in_nh_ifa(res), addr, 0, nullptr, nullptr, tag, 0, 1,
			   0, 0, rt, &nh);
	return *err == 0 ? (struct arpnh *)nh : nullptr;
}

// The route layer hands a tagged entry of the address back when its
// route carries the request's tag: that entry is the answer.
bool tagged_for(const rnh_t *nh, const uint8_t *addr, void *tag)
{
	auto *an = (const struct arpnh *)nh;
	return is_entry(nh) && arp_tagged(an) && memcmp(an->an_sin.sin_addr, addr, 4) == 0 &&
	       rnh_compare_tag(nh, (const struct rnh_tag *)tag) == 0;
}

grat_rec *grat_find(uint32_t index)
{
	return grat_arp_table != nullptr && index != 0
		       ? (grat_rec *)itable32_lookup(grat_arp_table, index) : nullptr;
}

void grat_release(grat_rec *r)
{
	itable32_remove(grat_arp_table, r->gr_nh->rnh_index);
	free(r, M_TEMP);
	if (--grat_arp_count <= 0) {
		grat_arp_count = 0;
		grat_arp_delay_adjusted = grat_arp_delay_ticks;
	}
}

} // namespace

extern "C" {

int arp_nhresolve(void *, rnh_t *res, uint16_t plen, const uint8_t *key, rnh_t **out, void *tag)
{
	*out = nullptr;
	iff_t *iff = res->rnh_iff;
	if (iff == nullptr || (iff->iff_flags & IFF2_NOARP))
		return EOPNOTSUPP;
	if (learning_off(iff) && !IS_REPLICATED() && tag == nullptr)
		return EOPNOTSUPP;
	if (plen != 32)
		return EINVAL;
	if (tag != nullptr && tagged_for(res, key, tag)) {
		*out = res;
		return 0;
	}
	// A tagged entry follows its neighbour's untagged entry: with none
	// yet, that one is resolved first (its route takes the neighbour's
	// own traffic).
	if (tag != nullptr && res->rnh_type == RNH_RESOLVE && arp_active(iff) &&
	    arp_untagged_entry(arp_iff_rtb(iff), key, iff) == nullptr) {
		rnh_t *base = nullptr;
		(void)arp_nhresolve(nullptr, res, plen, key, &base, nullptr);
	}
	rtentry_t *rt = nullptr;
	int err;
	struct arpnh *an = new_entry(res, key, tag, &rt, &err);
	if (an == nullptr)
		return err;
	if (tag == nullptr) {
		an->an_retries = (uint16_t)arp_maxtries;
		arp_expire(an, 3);
		arprequest(&an->an_rnh, iff);
	}
	*out = &an->an_rnh;
	return 0;
}

int arp_resolve(void *, rnh_t *res, void *, uint16_t plen, const uint8_t *addr, rtentry_t **out)
{
	*out = nullptr;
	iff_t *iff = res->rnh_iff;
	if (iff == nullptr || !arp_active(iff) || learning_off(iff))
		return EOPNOTSUPP;
	if (plen != 32)
		panic("arp_resolve prefix length");
	if (addr[0] == 127)
		return EOPNOTSUPP;
	arp_stats[28]++;
	rtentry_t *rt = nullptr;
	int err;
	struct arpnh *an = new_entry(res, addr, nullptr, &rt, &err);
	if (an == nullptr)
		return err;
	an->an_retries = (uint16_t)arp_maxtries;
	arp_expire(an, 3);
	if (arp_mark(an)) {
		arp_drop(an, 1, 1);
		return ENOMEM;
	}
	arprequest(&an->an_rnh, iff);
	*out = rt;
	return 0;
}

// The output of a subnet's resolve next hop: resolution starts with the
// first packet, which then waits on the new entry.
int arp_resolve_output(rnh_t *res, struct mbuf *m, int flags)
{
	uint8_t dst[4];
	m_copydata(m, 16, 4, (caddr_t)dst);
	rnh_t *nh = nullptr;
	if (int e = arp_nhresolve(nullptr, res, 32, dst, &nh, nullptr)) {
		m_freem(m);
		return e;
	}
	return nh->rnh_output(nh, m, flags);
}

} // extern "C"

namespace {

// The last address of the family configured with a MAC of its own.
ifa_t *last_no_select(iff_t *iff)
{
	ifa_t *last = nullptr;
	for (ifa_t *x = iff->iff_ifas; x != nullptr; x = x->ifa_next)
		if (x->ifa_flags & IFAF_NO_SELECT)
			last = x;
	return last;
}

// A request's sender MAC (and, under a VRRP virtual MAC, its sender
// address): the sending address's own MAC, else on an IRB unit with a
// bridge port the group's virtual MAC (the unit's configured MAC for an
// address without VRRP), else the family's. False when none was found
// (the family has no MAC, or only zeros).
bool request_sender_mac(rnh_t *nh, iff_t *iff, ifa_t *src, uint8_t *a)
{
	const rnh_t *local = nh->rnh_type == RNH_LOCAL ? nh
			     : src != nullptr ? src->ifa_local_nh
					      : nullptr;
	if (const uint8_t *own = arp_own_mac(local, iff)) {
		memcpy(a + 8, own, 6);
		return true;
	}
	int irb = is_entry(nh) ? arp_irb_request_mac(nh, a + 8) : -1;
	if (irb == 1) {
		if (ifa_t *v = last_no_select(iff))
			in_ifa_local(v, a + 14);
		return true;
	}
	if (irb == 0)
		return true;
	const uint8_t *mac = arp_lp(iff)->getenaddr(iff);
	static const uint8_t none[6] = {};
	if (mac == nullptr || memcmp(mac, none, 6) == 0)
		return false;
	memcpy(a + 8, mac, 6);
	return true;
}

} // namespace

extern "C" {

void arprequest(rnh_t *nh, iff_t *iff)
{
	if ((iff->iff_flags & IFF2_NOARP) || !arp_active(iff))
		return;
	int len = iff->iff_ifl->ifl_type == 41 ? 64 : ARP_LEN;
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr) {
		arp_stats[20]++;
		return;
	}
	m->m_data += (MHLEN - len) & ~3;
	m->m_len = m->m_pkthdr.len = len;
	// The platform's send class for requests.
	if (const struct wek_props_t *p = wek_props_now())
		m->m_flags |= p->arp_request_bits;
	if (arp_request_bump_priority)
		m->m_flags |= M_PRIO_XMIT;
	uint8_t *a = mtod(m, uint8_t *);
	memset(a, 0, len);
	be16enc(a, 1);
	be16enc(a + 2, 0x0800);
	a[4] = 6;
	a[5] = 4;
	be16enc(a + 6, 1);
	auto *an = (struct arpnh *)nh;
	const struct iff_link_procs *lp = arp_lp(iff);
	if (nh->rnh_type == RNH_DISCARD && an->an_rewrite_len != 0) {
		memcpy(a + 8, an->an_rewrite + an->an_mac_offset, 6);
		memcpy(a + 14, nh_addr(nh), 4);
	} else {
		ifa_t *src = in_nh_ifa(nh);
		if (nh->rnh_type == RNH_LOCAL || src == nullptr || in_ifa_local(src, a + 14) != 0)
			memcpy(a + 14, nh_addr(nh), 4);
		// A point-to-point 64-byte unit without a MAC sends no request;
		// elsewhere a missing MAC leaves the field zero.
		if (!request_sender_mac(nh, iff, src, a) && arp_p2p_unit41(iff->iff_ifl)) {
			m_freem(m);
			return;
		}
	}
	memcpy(a + 24, is_entry(nh) ? nh_addr(nh) : a + 14, 4);
	arp_stats[24]++;
	lp->arpoutput(iff, m, 0, nullptr);
}

int arp_wait_output(rnh_t *nh, struct mbuf *m, int flags)
{
	if ((flags & 0x1) && ip_forward(nh, m) == 0)
		return 0;
	if (arp_holdpkts == 0) {
		m_freem(m);
		return 0;
	}
	auto *an = (struct arpnh *)nh;
	m->m_nextpkt = nullptr;
	if (an->an_hold_tail != nullptr)
		an->an_hold_tail->m_nextpkt = m;
	else
		an->an_hold_head = m;
	an->an_hold_tail = m;
	an->an_hold_count++;
	while (an->an_hold_count > arp_holdpkts) {
		struct mbuf *old = an->an_hold_head;
		an->an_hold_head = old->m_nextpkt;
		if (an->an_hold_head == nullptr)
			an->an_hold_tail = nullptr;
		old->m_nextpkt = nullptr;
		m_freem(old);
		an->an_hold_count--;
		arp_stats[22]++;
	}
	return 0;
}

void arp_flush(struct arpnh *an, int drop)
{
	struct mbuf *m = an->an_hold_head;
	an->an_hold_head = an->an_hold_tail = nullptr;
	an->an_hold_count = 0;
	while (m != nullptr) {
		struct mbuf *next = m->m_nextpkt;
		m->m_nextpkt = nullptr;
		if (drop) {
			m_freem(m);
			arp_stats[22]++;
		} else {
			an->an_rnh.rnh_output(&an->an_rnh, m, 2);
			arp_stats[23]++;
		}
		m = next;
	}
}

void arp_retry_timer(void *)
{
	giant_held g;
	uint32_t now = arp_now(), rearp = 0;
	while (struct arpnh *an = first(3)) {
		if (!due(an, now))
			break;
		rnh_t *nh = &an->an_rnh;
		bool active = arp_active(nh->rnh_iff);
		if (active && arp_mark(an)) {
			arp_drop(an, 2, 1);
			continue;
		}
		arp_dequeue(an);
		int q = 3;
		if (an->an_retries != 0) {
			an->an_retries--;
		} else if (active && nh->rnh_refcnt == 1) {
			arp_free(an, 1, 1);
			continue;
		} else {
			q = 2;
			if (active && an_hold_chg_allowed(an) && nh->rnh_type == RNH_UNICAST)
				arp_unresolve(an);
		}
		if (active)
			arprequest(nh, nh->rnh_iff);
		requeue(an, q, now);
		if (q == 2 && first(2) == an && (rearp == 0 || an->an_expire < rearp))
			rearp = an->an_expire;
	}
	if (rearp != 0 && (arpt_expire_time == 0 || arpt_expire_time > rearp + 1))
		arm_sooner(&arpt_expire_handle, &arpt_expire_time, arp_expire_timer, rearp, now);
	rearm(&arpt_retry_handle, &arpt_retry_time, arp_retry_timer, first(3), now);
}

void arp_expire_timer(void *)
{
	giant_held g;
	uint32_t now = arp_now();
	for (int q = 1; q <= 2; q++) {
		while (struct arpnh *an = first(q)) {
			if (!due(an, now))
				break;
			rnh_t *nh = &an->an_rnh;
			bool active = arp_active(nh->rnh_iff);
			if (active && arp_mark(an)) {
				arp_drop(an, 2, 1);
				continue;
			}
			arp_dequeue(an);
			if (active && nh->rnh_refcnt == 0) {
				arp_free(an, 1, 1);
				continue;
			}
			int nq = 2;
			if (active) {
				if (!link_down(nh->rnh_iff))
					arprequest(nh, nh->rnh_iff);
				if (nh->rnh_refcnt == 1 || (q == 1 && an_hold_chg_allowed(an))) {
					nq = 3;
					an->an_retries = (uint16_t)arp_maxtries;
				}
			}
			requeue(an, nq, now);
			if (nq == 3 && first(3) == an &&
			    (arpt_retry_time == 0 || arpt_retry_time > an->an_expire))
				arm_sooner(&arpt_retry_handle, &arpt_retry_time, arp_retry_timer,
					   an->an_expire, now);
		}
	}
	struct arpnh *a = first(1), *b = first(2);
	struct arpnh *next = a == nullptr ? b : b == nullptr ? a : a->an_expire <= b->an_expire ? a : b;
	rearm(&arpt_expire_handle, &arpt_expire_time, arp_expire_timer, next, now);
}

int grat_arp_table_create(void)
{
	if (grat_arp_table != nullptr)
		return 0;
	struct itable32_params none = {};
	grat_arp_table = itable32_create(&none);
	return grat_arp_table != nullptr ? 0 : ENOMEM;
}

void arp_grat_request(rnh_t *local, iff_t *iff)
{
	if (local == nullptr)
		return;
	// Private families announce at once.
	if (grat_arp_table != nullptr && !arp_private_iff(iff)) {
		if (grat_find(local->rnh_index) != nullptr)
			return;
		auto *r = (grat_rec *)malloc(sizeof(grat_rec), M_TEMP, M_NOWAIT | M_ZERO);
		if (r != nullptr && itable32_insert(grat_arp_table, r, local->rnh_index) == 0) {
			r->gr_nh = local;
			r->gr_iff = iff;
			grat_arp_count++;
			r->gr_handle = timeout(grat_arp_timer, r, grat_arp_delay_adjusted);
			grat_arp_delay_adjusted += 5;
			return;
		}
		free(r, M_TEMP);
	}
	arprequest(local, iff);
}

void grat_arp_timer(void *arg)
{
	giant_held g;
	auto *r = (grat_rec *)arg;
	arprequest(r->gr_nh, r->gr_iff);
	grat_release(r);
}

void arp_grat_cancel(uint32_t index)
{
	if (grat_rec *r = grat_find(index)) {
		untimeout(grat_arp_timer, r, r->gr_handle);
		grat_release(r);
	}
}

void arp_announce(iff_t *iff)
{
	for (ifa_t *a = iff->iff_ifas; a != nullptr; a = a->ifa_next)
		arp_grat_request(a->ifa_local_nh, iff);
}

void arp_stop_announce(iff_t *iff)
{
	for (ifa_t *a = iff->iff_ifas; a != nullptr; a = a->ifa_next)
		if (a->ifa_local_nh != nullptr)
			arp_grat_cancel(a->ifa_local_nh->rnh_index);
}

void arp_newaddr(iff_t *iff, rtentry_t *rt)
{
	rnh_t *nh = rt != nullptr ? rt->rt_nh : nullptr;
	if (nh == nullptr)
		return;
	const struct iff_link_procs *lp = arp_lp(iff);
	if (nh->rnh_type == RNH_UNICAST && nh->rnh_iff == iff) {
		lp->setlocal(nh, lp->getenaddr(iff));
		driver_nh(2, nh);
		rnh_change(nh);
	} else if (nh->rnh_type == RNH_LOCAL) {
		arp_grat_request(nh, iff);
	}
}

} // extern "C"

namespace {
int newaddr_step(void *arg, rtentry_t *rt)
{
	arp_newaddr((iff_t *)arg, rt);
	return 0;
}

// An unnumbered family announces the donor address it sends from.
void announce_donor(iff_t *iff)
{
	const struct iff_unnum *un = iff_unnum_rec(iff);
	ifa_t *d = un != nullptr ? un->iff_un_donor_ifa : nullptr;
	if (d == nullptr)
		d = iff_primary_addr(iff);
	if (d != nullptr && d->ifa_local_nh != nullptr)
		arp_grat_request(d->ifa_local_nh, iff);
}

} // namespace

extern "C" void arp_ifaddrchange(iff_t *iff)
{
	if (!arp_non_subnetted(iff)) {
		arp_subnets_walk(iff, newaddr_step, iff);
		return;
	}
	arp_non_subnetted_walk(iff, newaddr_step, iff);
	if (iff->iff_flags & IFF_F_UNNUMBERED)
		announce_donor(iff);
}

// A resolved entry becomes unresolved: it holds packets until answered
// again, and its route's replication record hears of it.
void arp_unresolve(struct arpnh *an)
{
	rnh_t *nh = &an->an_rnh;
	nh->rnh_type = RNH_HOLD;
	nh->rnh_output = arp_wait_output;
	memset(an->an_rewrite, 0, an->an_rewrite_len);
	an->an_rewrite_len = 0;
	if (driver_nh(2, nh) != 0)
		return;
	rnh_change(nh);
	if (nh->rnh_rt != nullptr)
		rts_rt_ifstate_change_for_typemask(nh->rnh_rt, 3);
}
