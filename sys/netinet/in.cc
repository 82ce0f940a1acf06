// IPv4 interface addresses: each family's sorted address list with its
// runs (addresses sharing a destination next hop), the preferred address
// of each run and the family's primary address, the checks an address
// request runs first, the lookups by key and the walk, the notices to
// unnumbered borrowers and the address ioctls.

#include "net/if/if_attach.h"
#include "net/link/if_loop.h"
#include "net/if/if_unnum.h"
#include "net/route/route.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/socket.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

extern "C" {
// Keeps each family's addresses in a list ordered by in_ifa_cmp and moves marks along it.
// in_ifaadd, in_ifachangef and in_ifadelete first settle the list, the run marks and the primary,
// then tell unnumbered borrowers, and last send the gathered notices, so those go out on the
// finished state. A new primary can also replace the table's default local address, and for table
// 0 the global copy behind the sysctl. in_chkaddrs only tests a request and computes addresses
// from it; it changes no list. The lookups and in_ifagetnext read the same list, and the walk
// depends on its order.
const char *strerror_k(int error) __attribute__((weak));

// Mirrors the default local address of table 0. set_default_local copies only the four address
// bytes, so length and family stay as set here.
struct sockaddr_in dum_sin_default_local = {8, AF_INET, 0, {0, 0, 0, 0}, {}};
}

namespace {

constexpr int LOG_PRI_ERR = 3;

// The casts come before the shifts because a uint8_t promotes to signed int, where a top byte of
// 128 or more would not fit after a shift by 24.
uint32_t be32(const uint8_t *p)
{
	return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
void put32(uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t)(v >> 24);
	p[1] = (uint8_t)(v >> 16);
	p[2] = (uint8_t)(v >> 8);
	p[3] = (uint8_t)v;
}
// Lengths 0 and 32 or more are handled apart, since shifting a 32-bit value by 32 is undefined.
// For 24 the result is 0xffffff00.
uint32_t mask32(unsigned plen)
{
	return plen == 0 ? 0 : plen >= 32 ? 0xffffffffu : ~0u << (32 - plen);
}
bool class_d(uint32_t a)
{
	return (a >> 28) == 0xe;
}
// Lets a caller of in_chkaddrs pass null for a result it does not want.
void out32(uint8_t *p, uint32_t v)
{
	if (p != nullptr)
		put32(p, v);
}

// The prefix length of the subnet an existing address sits on.
unsigned subnet_len(const ifa_t *ifa)
{
	// The route behind the destination next hop has the say; the length stored in the address
	// counts only when no route hangs there.
	const rnh_t *nh = ifa->ifa_dest_nh;
	if (nh != nullptr && nh->rnh_rt != nullptr)
		return nh->rnh_rt->rt_plen;
	return ifa->ifa_plen;
}

int check_subnet(const ifa_t *same, uint16_t req_plen, uint16_t dlen, uint32_t d,
		 uint16_t llen, uint32_t l, uint16_t blen, uint32_t b, uint8_t *bout,
		 uint8_t *oout)
{
	if (llen == 0 || dlen == 0)
		return EDESTADDRREQ;
	uint32_t m = mask32(dlen);
	uint32_t net = d & m, ones = net | ~m;
	// The local address must lie in the destination's subnet, and a requested length, when not 0,
	// must equal the destination's. A /32 leaves no subnet and is refused.
	if (dlen >= 32 || (req_plen != 0 && req_plen != dlen) || (l & m) != net)
		return EADDRNOTAVAIL;
	// Both addresses of a /31 are usable as hosts, so the network and all-ones tests are left out
	// there, but a given broadcast is refused. Other lengths may not use either end as the local
	// address.
	if (dlen == 31 ? blen != 0 : (l == net || l == ones))
		return EADDRNOTAVAIL;
	// An address already on this subnet fixes its length; a second one may not give the same
	// subnet another size.
	if (same != nullptr && subnet_len(same) != dlen)
		return EADDRNOTAVAIL;
	if (blen != 0 && b != net && b != ones && b != 0xffffffffu)
		return EADDRNOTAVAIL;
	out32(bout, blen != 0 ? b : ones);
	out32(oout, blen != 0 ? b ^ ~m : net);
	return 0;
}

// The destination may be a single peer or a prefix of 1 to 30 bits. Either the local or the
// destination address may be absent, but not both.
int check_p2p(const ifa_t *same, uint16_t req_plen, uint16_t dlen, uint32_t d, uint16_t llen,
	      uint32_t l, uint16_t blen, uint32_t b, uint8_t *bout, uint8_t *oout)
{
	if (dlen >= 1 && dlen <= 30) {
		uint32_t m = mask32(dlen);
		if ((d & ~m) != 0)
			return EADDRNOTAVAIL;
		if (llen != 0 && (l == d || l == (d | ~m) || (l & m) != d))
			return EADDRNOTAVAIL;
	}
	if (llen == 0 && dlen == 0)
		return EDESTADDRREQ;
	bool under_req = req_plen != 0 && req_plen != 32 && llen != 0 && dlen != 0;
	if (under_req && ((l ^ d) & mask32(req_plen)) != 0)
		return EADDRNOTAVAIL;
	if (same != nullptr && dlen != 0 && subnet_len(same) != dlen)
		return EADDRNOTAVAIL;
	uint32_t host = under_req ? ~mask32(req_plen)
				  : (dlen >= 1 && dlen <= 30 ? ~mask32(dlen) : 0xffffffffu);
	uint32_t dd = dlen != 0 ? d : 0;
	if (blen != 0 && b != dd && b != (dd | host))
		return EADDRNOTAVAIL;
	out32(bout, blen != 0 ? b : 0);
	out32(oout, blen != 0 ? b ^ host : 0);
	return 0;
}

// A host interface has no broadcast, so giving one is an error and both results are zero. A
// destination must be a /32 and, if a local address is given too, equal to it.
int check_host(uint16_t dlen, uint32_t d, uint16_t llen, uint32_t l, uint16_t blen,
	       uint8_t *bout, uint8_t *oout)
{
	if (blen != 0)
		return EADDRNOTAVAIL;
	if (dlen != 0 && (dlen != 32 || (llen != 0 && d != l)))
		return EADDRNOTAVAIL;
	if (dlen == 0 && llen == 0)
		return EDESTADDRREQ;
	out32(bout, 0);
	out32(oout, 0);
	return 0;
}

// The four address bytes a next hop stands for: its route's prefix, else
// its socket address.
bool nh_addr(const rnh_t *nh, uint8_t out[4])
{
	// False means there is no next hop at all, and out is left untouched. A next hop with neither
	// route nor socket address still counts as present and gives 0.0.0.0.
	if (nh == nullptr)
		return false;
	if (nh->rnh_rt != nullptr) {
		const uint8_t *p = (const uint8_t *)nh->rnh_rt->rt_prefix;
		uint32_t m = mask32(nh->rnh_rt->rt_plen);
		put32(out, be32(p) & m);
		return true;
	}
	if (nh->rnh_addr != nullptr) {
		memcpy(out, ((const struct sockaddr_in *)nh->rnh_addr)->sin_addr, 4);
		return true;
	}
	memset(out, 0, 4);
	return true;
}

// The bytes are in network order, so memcmp ranks addresses by numeric value. The result is
// brought to -1, 0 or 1.
int cmp_bytes(const uint8_t *a, const uint8_t *b)
{
	int c = memcmp(a, b, 4);
	return c < 0 ? -1 : c > 0;
}

// Order of a record and a key: local part, then destination part.
int key_cmp(const ifa_t *a, bool b_has_local, const uint8_t *bl, bool b_has_dest,
	    const uint8_t *bd)
{
	uint8_t al[4], ad[4];
	bool a_has_local = in_ifa_local(a, al) == 0;
	// An address without a local part sorts before those with one, so such entries stand at the
	// head of the list. The destination part follows the same rule.
	if (a_has_local != b_has_local)
		return a_has_local ? 1 : -1;
	if (a_has_local)
		if (int c = cmp_bytes(al, bl))
			return c;
	bool a_has_dest = in_ifa_dest(a, ad) == 0;
	if (a_has_dest != b_has_dest)
		return a_has_dest ? 1 : -1;
	return a_has_dest ? cmp_bytes(ad, bd) : 0;
}

bool is_lo127(const ifa_t *ifa)
{
	const iff_t *iff = ifa->ifa_iff;
	if (iff == nullptr || iff->iff_ifl == nullptr || iff->iff_ifl->ifl_dev != &lodev)
		return false;
	uint8_t l[4];
	return in_ifa_local(ifa, l) == 0 && l[0] == 127;
}
bool primary_candidate(const ifa_t *ifa)
{
	return ifa->ifa_local_nh != nullptr && !(ifa->ifa_flags & IFAF_NO_SELECT) &&
	       !is_lo127(ifa);
}
// Like primary_candidate but without the 127/8 exception, because a loopback address may well be
// the preferred one of its run.
bool selectable(const ifa_t *ifa)
{
	return ifa->ifa_local_nh != nullptr && !(ifa->ifa_flags & IFAF_NO_SELECT);
}
// Next hops are compared by pointer, not by address. Two addresses that both lack a destination
// next hop therefore count as one run if their tables match.
bool same_run(const ifa_t *a, const ifa_t *b)
{
	return a->ifa_dest_nh == b->ifa_dest_nh && a->ifa_table_id == b->ifa_table_id;
}
void mark(ifa_t *ifa, uint16_t bit, bool on)
{
	if (on)
		ifa->ifa_flags |= bit;
	else
		ifa->ifa_flags &= (uint16_t)~bit;
}

bool on_lodev(const iff_t *iff)
{
	return iff != nullptr && iff->iff_ifl != nullptr && iff->iff_ifl->ifl_dev == &lodev;
}
// Unit index, or 0 for a family without a unit, which then ranks below units with a positive index
// in keeps_supplier.
uint32_t ifl_index_of(const iff_t *iff)
{
	return iff != nullptr && iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0;
}
rtb_t *table_of(const iff_t *iff)
{
	return rt_table_get(AF_INET, iff->iff_table_id);
}

// The table's default local address now comes from ifa (or from nothing).
void set_default_local(rtb_t *rtb, ifa_t *ifa)
{
	// The old flag is cleared before the new one is set, so passing the present supplier again
	// leaves it flagged. A null ifa leaves the address at 0.0.0.0.
	if (ifa_t *old = rtb->rtb_def_local_ifa)
		old->ifa_flags &= (uint16_t)~IFAF_DEFAULT_LOCAL;
	auto *sin = (struct sockaddr_in *)rtb->rtb_def_local;
	*sin = {8, AF_INET, 0, {}, {}};
	rtb->rtb_def_local_ifa = ifa;
	rtb->rtb_def_local_lo = 0;
	if (ifa != nullptr) {
		ifa->ifa_flags |= IFAF_DEFAULT_LOCAL;
		in_ifa_local(ifa, sin->sin_addr);
		// Remembered so that keeps_supplier can tell a loopback supplier without looking through
		// its family again.
		rtb->rtb_def_local_lo = on_lodev(ifa->ifa_iff);
	}
	if (rtb->rtb_id == 0)
		memcpy(dum_sin_default_local.sin_addr, sin->sin_addr, 4);
}

// Whether a family's new primary leaves the table's supplier in place.
bool keeps_supplier(const rtb_t *rtb, const iff_t *iff)
{
	const ifa_t *sup = rtb->rtb_def_local_ifa;
	// A family on the loopback device takes over at once, as does any family when there is no
	// supplier or the supplier is its own.
	if (on_lodev(iff) || sup == nullptr || sup->ifa_iff == iff)
		return false;
	const iff_t *siff = sup->ifa_iff;
	// Otherwise a loopback supplier stays, then one from the default family, then the one with the
	// lower unit index. With neither family the default, a supplier on unit 5 stays against unit 9
	// but yields to unit 3.
	return rtb->rtb_def_local_lo || siff == rtb->rtb_def_iff ||
	       (iff != rtb->rtb_def_iff && ifl_index_of(siff) < ifl_index_of(iff));
}

// A new supplier after the old one went: the family's primary, the default
// family's, else the first family of the table, by unit index, with one.
ifa_t *next_supplier(const rtb_t *rtb, const iff_t *iff)
{
	// in_ifadelete must store the family's new primary before calling this, or the search would
	// pass over the family's own replacement.
	if (iff->iff_primary_ifa != nullptr)
		return iff->iff_primary_ifa;
	if (rtb->rtb_def_iff != nullptr && rtb->rtb_def_iff->iff_primary_ifa != nullptr)
		return rtb->rtb_def_iff->iff_primary_ifa;
	struct itable32 *t = iftable[AF_INET];
	for (uint32_t i = 1; t != nullptr && i <= t->maxindex; i++) {
		auto *f = (iff_t *)itable32_lookup(t, i);
		// A family qualifies only with a primary address, the same table and a device whose index
		// is not 0. The walk goes up from index 1, so the lowest qualifying unit wins.
		if (f != nullptr && f != iff && f->iff_primary_ifa != nullptr &&
		    f->iff_table_id == rtb->rtb_id && f->iff_ifl != nullptr &&
		    f->iff_ifl->ifl_dev != nullptr && f->iff_ifl->ifl_dev->ifd_index != 0)
			return f->iff_primary_ifa;
	}
	return nullptr;
}

// Each changed address announced once.
struct notices {
	// Eight slots cover the callers here: in_ifachangef, the busiest, adds at most four addresses.
	// add does not test the limit, so count again before queueing more.
	ifa_t *list[8];
	int n = 0;
	void add(ifa_t *ifa, const ifa_t *except)
	{
		// The address being added, changed or deleted is passed as except and so never queued
		// here.
		if (ifa == nullptr || ifa == except)
			return;
		for (int i = 0; i < n; i++)
			if (list[i] == ifa)
				return;
		list[n++] = ifa;
	}
	void send()
	{
		for (int i = 0; i < n; i++)
			ifa_changed_secondary(list[i]);
	}
};

// Moves the current-primary mark and the family's pointer together and queues both addresses
// touched. A null ifa leaves the family without a primary.
void set_primary(iff_t *iff, ifa_t *ifa, notices &nt, const ifa_t *except)
{
	ifa_t *old = iff->iff_primary_ifa;
	if (old == ifa)
		return;
	if (old != nullptr) {
		mark(old, IFAF_CURRENT_PRIMARY, false);
		nt.add(old, except);
	}
	if (ifa != nullptr) {
		mark(ifa, IFAF_CURRENT_PRIMARY, true);
		nt.add(ifa, except);
	}
	iff->iff_primary_ifa = ifa;
}

// Whether a new address beats the current primary.
bool wins_primary(const ifa_t *cand, const ifa_t *cur)
{
	if (cur == nullptr)
		return true;
	bool cp = cand->ifa_flags & IFAF_PRIMARY, hp = cur->ifa_flags & IFAF_PRIMARY;
	if (cp != hp)
		return cp;
	uint8_t a[4], b[4];
	in_ifa_local(cand, a);
	in_ifa_local(cur, b);
	if (int c = cmp_bytes(a, b))
		return c < 0;
	uint8_t ad[4], bd[4];
	bool cd = in_ifa_dest(cand, ad) == 0, hd = in_ifa_dest(cur, bd) == 0;
	// With equal local addresses, one without a destination beats one with it, and otherwise the
	// lower destination wins. On a full tie the current primary stays.
	if (!hd)
		return false;
	return !cd || cmp_bytes(ad, bd) < 0;
}

// The list is sorted by local address, so the first candidate has the lowest one. With want_flag
// set, a flagged candidate further down still wins over it.
ifa_t *choose_primary(iff_t *iff, bool want_flag)
{
	ifa_t *first = nullptr;
	for (ifa_t *a = iff->iff_ifas; a != nullptr; a = a->ifa_next) {
		if (!primary_candidate(a))
			continue;
		if (want_flag && (a->ifa_flags & IFAF_PRIMARY))
			return a;
		if (first == nullptr)
			first = a;
	}
	return first;
}

// The run member that should hold the preferred mark: the first
// selectable one, or the first selectable one marked preferred.
ifa_t *choose_preferred(ifa_t *head)
{
	ifa_t *first = nullptr;
	for (ifa_t *a = head; a != nullptr && same_run(a, head); a = a->ifa_next) {
		if (!selectable(a))
			continue;
		if (a->ifa_flags & IFAF_PREFERRED)
			return a;
		if (first == nullptr)
			first = a;
	}
	return first;
}
// Null is a normal answer, for example for a run whose members are all barred from selection.
ifa_t *preferred_holder(ifa_t *head)
{
	for (ifa_t *a = head; a != nullptr && same_run(a, head); a = a->ifa_next)
		if (a->ifa_flags & IFAF_CURRENT_PREFERRED)
			return a;
	return nullptr;
}
// Clearing comes before setting, so the same address passed as both ends up marked. Either side
// may be null.
void move_preferred(ifa_t *from, ifa_t *to)
{
	if (from != nullptr)
		mark(from, IFAF_CURRENT_PREFERRED, false);
	if (to != nullptr)
		mark(to, IFAF_CURRENT_PREFERRED, true);
}

// The run membership step of linking; answers the address the run's
// destination next hop should name.
ifa_t *join_run(iff_t *iff, ifa_t *ifa, ifa_t *prev, notices &nt)
{
	ifa_t *next = ifa->ifa_next;
	// The newcomer is already linked, so its neighbours tell its place: directly before a run's
	// head, behind a member of the run, or alone.
	bool before_run = next != nullptr && same_run(next, ifa) && next->ifa_run_head == next;
	bool after_head = prev != nullptr && same_run(prev, ifa);
	bool has_dest = ifa->ifa_dest_nh != nullptr;
	bool nosel = ifa->ifa_flags & IFAF_NO_SELECT;
	ifa_t *ret = nullptr;
	if (!before_run && !after_head) {
		ifa->ifa_run_head = ifa;
		// The first address of a run gets the preferred mark only if it has a destination and is
		// open to selection.
		if (has_dest && !nosel) {
			mark(ifa, IFAF_CURRENT_PREFERRED, true);
			ret = ifa;
		}
	} else if (before_run) {
		ifa->ifa_run_head = ifa;
		// The newcomer stands before the old head and becomes the head itself, so each member's
		// head pointer has to be moved.
		for (ifa_t *a = next; a != nullptr && same_run(a, ifa); a = a->ifa_next)
			a->ifa_run_head = ifa;
		ifa_t *holder = preferred_holder(next);
		// A new head takes the mark if it is flagged preferred, or if it is selectable and the
		// holder is missing or not flagged preferred.
		bool take = has_dest && ((ifa->ifa_flags & IFAF_PREFERRED) ||
					 (!nosel && (holder == nullptr ||
						     !(holder->ifa_flags & IFAF_PREFERRED))));
		if (take) {
			move_preferred(holder, ifa);
			nt.add(holder, ifa);
			ret = ifa;
		} else {
			ret = holder;
		}
	} else {
		ifa_t *head = prev->ifa_run_head;
		ifa->ifa_run_head = head;
		ifa_t *holder = preferred_holder(head);
		const rnh_t *dn = ifa->ifa_dest_nh;
		const ifa_t *owner = in_nh_ifa(dn);
		bool pref_over_head = has_dest && (ifa->ifa_flags & IFAF_PREFERRED) &&
				      !(head->ifa_flags & IFAF_PREFERRED);
		// A preferred newcomer takes the mark also when nobody holds it:
		// left there, the run would have no preferred address at all.
		if (pref_over_head || (owner != nullptr && (owner->ifa_flags & IFAF_NO_SELECT))) {
			move_preferred(holder, ifa);
			nt.add(holder, ifa);
			ret = ifa;
		}
	}
	(void)iff;
	// An address barred from selection is not reported as the one the next hop should name, even
	// if it holds the mark.
	if (ret != nullptr && (ret->ifa_flags & IFAF_NO_SELECT))
		ret = nullptr;
	return ret;
}

} // namespace

extern "C" {

int in_chkaddrs(int ifclass, ifa_t *same_subnet, uint16_t req_plen, uint16_t dst_len,
		const uint8_t *dst, uint16_t local_len, const uint8_t *local, uint16_t bcast_len,
		const uint8_t *bcast, uint8_t *bcast_out, uint8_t *other_out)
{
	uint32_t d = dst_len != 0 ? be32(dst) : 0;
	uint32_t l = local_len != 0 ? be32(local) : 0;
	uint32_t b = bcast_len != 0 ? be32(bcast) : 0;
	if (local_len != 0 && (local_len != 32 || class_d(l) || l == 0xffffffffu))
		return EADDRNOTAVAIL;
	if (dst_len != 0 && (dst_len > 32 || class_d(d) || d == 0xffffffffu))
		return EADDRNOTAVAIL;
	if (bcast_len != 0 && bcast_len != 32)
		return EADDRNOTAVAIL;
	switch (ifclass) {
	case IN_IFCLASS_SUBNET:
		return check_subnet(same_subnet, req_plen, dst_len, d, local_len, l, bcast_len, b,
				    bcast_out, other_out);
	case IN_IFCLASS_P2P:
		return check_p2p(same_subnet, req_plen, dst_len, d, local_len, l, bcast_len, b,
				 bcast_out, other_out);
	case IN_IFCLASS_HOST:
		return check_host(dst_len, d, local_len, l, bcast_len, bcast_out, other_out);
	default:
		panic("in_chkaddrs bad ifclass");
	}
}

void in_socktrim(struct sockaddr_in *sin)
{
	sin->sin_len = 0;
	for (int i = 3; i >= 0; i--)
		if (sin->sin_addr[i] != 0) {
			sin->sin_len = (uint8_t)(4 + i + 1);
			return;
		}
}

int in_ifa_local(const ifa_t *ifa, uint8_t out[4])
{
	return nh_addr(ifa->ifa_local_nh, out) ? 0 : ENOENT;
}
int in_ifa_dest(const ifa_t *ifa, uint8_t out[4])
{
	return nh_addr(ifa->ifa_dest_nh, out) ? 0 : ENOENT;
}

// The list order: local address, destination, then table. When both share one local next hop, the
// local parts are equal by definition and only the destinations are compared.
int in_ifa_cmp(const ifa_t *a, const ifa_t *b)
{
	uint8_t bl[4], bd[4];
	bool bhl = in_ifa_local(b, bl) == 0, bhd = in_ifa_dest(b, bd) == 0;
	int c;
	if (a->ifa_local_nh != nullptr && a->ifa_local_nh == b->ifa_local_nh) {
		uint8_t ad[4];
		bool ahd = in_ifa_dest(a, ad) == 0;
		c = ahd != bhd ? (ahd ? 1 : -1) : (ahd ? cmp_bytes(ad, bd) : 0);
	} else {
		c = key_cmp(a, bhl, bl, bhd, bd);
	}
	// Two entries without local addresses and with equal destinations count as equal whatever
	// their tables.
	if (c != 0 || (!bhl && !(a->ifa_local_nh != nullptr)))
		return c;
	if (a->ifa_table_id != b->ifa_table_id)
		return a->ifa_table_id < b->ifa_table_id ? -1 : 1;
	return 0;
}

ifa_t *in_ifaadd(iff_t *iff, ifa_t *ifa)
{
	// Table and family are set first, because in_ifa_cmp, same_run and is_lo127 read them below.
	ifa->ifa_table_id = iff->iff_table_id;
	ifa->ifa_iff = iff;
	ifa_t **pp = &iff->iff_ifas, *prev = nullptr;
	while (*pp != nullptr) {
		int c = in_ifa_cmp(*pp, ifa);
		// Callers must have ruled out a duplicate; equal keys would leave the walk unable to tell
		// the two apart.
		if (c == 0)
			panic("in_ifaadd duplicate");
		if (c > 0)
			break;
		prev = *pp;
		pp = &(*pp)->ifa_next;
	}
	// The link has to be in place before join_run, which looks at ifa_next to find the run.
	ifa->ifa_next = *pp;
	*pp = ifa;
	notices nt;
	ifa_t *ret = join_run(iff, ifa, prev, nt);
	if (primary_candidate(ifa) && wins_primary(ifa, iff->iff_primary_ifa)) {
		set_primary(iff, ifa, nt, ifa);
		rtb_t *rtb = table_of(iff);
		if (rtb != nullptr && !keeps_supplier(rtb, iff)) {
			// The outgoing supplier is queued before set_default_local overwrites the pointer to
			// it.
			nt.add(rtb->rtb_def_local_ifa, ifa);
			set_default_local(rtb, ifa);
		}
	}
	in_unnum_donor_ifa_op(1, iff, ifa);
	nt.send();
	if (iff->iff_ifl != nullptr && iff->iff_ifl->ifl_dev != nullptr &&
	    iff->iff_ifl->ifl_dev->ifd_index != 0)
		ifa_attached(ifa);
	return ret;
}

// Brings the marks back in line after an address's flags have changed. Returns the run's new
// preferred address, or null if the mark did not move.
ifa_t *in_ifachangef(iff_t *iff, ifa_t *ifa)
{
	if (ifa->ifa_local_nh == nullptr)
		return nullptr;
	notices nt;
	ifa_t *ret = nullptr;
	ifa_t *head = ifa->ifa_run_head;
	if (head != nullptr && head->ifa_run_head == head) {
		ifa_t *choice = choose_preferred(head);
		ifa_t *holder = preferred_holder(head);
		// A run without a holder, or with nothing selectable, keeps its mark.
		if (holder != nullptr && choice != nullptr && holder != choice) {
			move_preferred(holder, choice);
			nt.add(holder, ifa);
			nt.add(choice, ifa);
			ret = choice;
		}
	}
	bool is_primary = iff->iff_primary_ifa == ifa;
	bool has_flag = ifa->ifa_flags & IFAF_PRIMARY;
	// Work is needed only when flag and state disagree: the primary has no flag, or a flagged
	// address is not primary. The choice may still turn out to be the old one, and then nothing
	// moves.
	if (!is_lo127(ifa) && is_primary != has_flag) {
		ifa_t *choice = choose_primary(iff, true);
		ifa_t *old = iff->iff_primary_ifa;
		if (choice != old) {
			rtb_t *rtb = table_of(iff);
			if (rtb != nullptr && old != nullptr && rtb->rtb_def_local_ifa == old)
				set_default_local(rtb, choice);
			set_primary(iff, choice, nt, ifa);
		}
	}
	in_unnum_donor_ifa_op(2, iff, ifa);
	nt.send();
	return ret;
}

// Returns the address that takes over the preferred mark, or null if none does or if ifa is not on
// the list.
ifa_t *in_ifadelete(iff_t *iff, ifa_t *ifa)
{
	ifa_t **pp = &iff->iff_ifas, *prev = nullptr;
	while (*pp != nullptr && *pp != ifa) {
		prev = *pp;
		pp = &(*pp)->ifa_next;
	}
	if (*pp == nullptr)
		return nullptr;
	// ifa_detaching is called while the address is still linked and still holds its marks.
	if (iff->iff_ifl != nullptr && iff->iff_ifl->ifl_dev != nullptr &&
	    iff->iff_ifl->ifl_dev->ifd_index != 0)
		ifa_detaching(ifa);
	*pp = ifa->ifa_next;
	notices nt;
	ifa_t *ret = nullptr;
	bool held = ifa->ifa_flags & IFAF_CURRENT_PREFERRED;
	ifa_t *next = ifa->ifa_next;
	if (ifa->ifa_run_head == ifa) {
		// When the head goes, the next member becomes head of what is left of the run. This comes
		// before choose_preferred, which starts from a head.
		if (next != nullptr && same_run(next, ifa)) {
			for (ifa_t *a = next; a != nullptr && same_run(a, next); a = a->ifa_next)
				a->ifa_run_head = next;
			if (held && (ret = choose_preferred(next)) != nullptr)
				mark(ret, IFAF_CURRENT_PREFERRED, true);
		}
	} else if (held && prev != nullptr) {
		// The address is already unlinked here, so the search cannot hand the mark back to it.
		if ((ret = choose_preferred(ifa->ifa_run_head)) != nullptr)
			mark(ret, IFAF_CURRENT_PREFERRED, true);
	}
	mark(ifa, IFAF_CURRENT_PREFERRED, false);
	if (iff->iff_primary_ifa == ifa) {
		mark(ifa, IFAF_CURRENT_PRIMARY, false);
		iff->iff_primary_ifa = nullptr;
		// Flagged addresses are given precedence only if the deleted primary was flagged itself;
		// otherwise the first candidate in list order follows.
		ifa_t *choice = choose_primary(iff, (ifa->ifa_flags & IFAF_PRIMARY) != 0);
		if (choice != nullptr) {
			mark(choice, IFAF_CURRENT_PRIMARY, true);
			nt.add(choice, ifa);
		}
		iff->iff_primary_ifa = choice;
		rtb_t *rtb = table_of(iff);
		if (rtb != nullptr && rtb->rtb_def_local_ifa == ifa) {
			ifa_t *sup = next_supplier(rtb, iff);
			set_default_local(rtb, sup);
			nt.add(sup, ifa);
		}
	}
	in_unnum_donor_ifa_op(3, iff, ifa);
	nt.add(ret, ifa);
	nt.send();
	ifa->ifa_next = nullptr;
	return ret;
}

// Given a destination alone, it asks the route table and falls back to the family's primary
// address. With a local address, or with no key at all, it looks for an exact match in the list.
ifa_t *in_ifaget(iff_t *iff, const uint8_t *dst, uint16_t dst_len, const uint8_t *local,
		 uint16_t local_len)
{
	if (dst != nullptr && dst_len != 0 && local_len == 0 && local == nullptr) {
		if (dst_len > 32)
			return nullptr;
		rtb_t *rtb = rt_table_get(2, iff->iff_table_id);
		uint32_t ifx = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0;
		rtentry_t *rt = in_src_rtlookup(3, dst, ifx, rtb, 1);
		if (rt != nullptr && in_nh_ifa(rt->rt_nh) != nullptr)
			return in_nh_ifa(rt->rt_nh);
		return iff_primary_addr(iff);
	}
	for (ifa_t *a = iff->iff_ifas; a != nullptr; a = a->ifa_next) {
		uint8_t b[4];
		if (local_len != 0) {
			if (in_ifa_local(a, b) != 0 || memcmp(b, local, 4) != 0)
				continue;
		} else if (a->ifa_local_nh != nullptr) {
			continue;
		}
		// A part missing from the key must be missing from the address too, so a key with only a
		// local address does not find one that also has a destination.
		if (dst_len == 0 ? a->ifa_dest_nh != nullptr
				 : (in_ifa_dest(a, b) != 0 || memcmp(b, dst, 4) != 0))
			continue;
		return a;
	}
	return nullptr;
}

// The walk returns the first address above the key. An address deleted
// between two calls leaves a key that names nothing; the first greater
// address is then the next one, so the walk skips nothing.
ifa_t *in_ifagetnext(iff_t *iff, const uint8_t *dst, uint16_t dst_len, const uint8_t *local,
		     uint16_t local_len)
{
	// An empty key starts the walk. An entry's own local and destination bytes are then the key
	// for the next call.
	if (dst_len == 0 && local_len == 0)
		return iff->iff_ifas;
	for (ifa_t *a = iff->iff_ifas; a != nullptr; a = a->ifa_next) {
		int c = key_cmp(a, local_len != 0, local, dst_len != 0, dst);
		if (c == 0)
			return a->ifa_next;
		if (c > 0)
			return a;
	}
	return nullptr;
}

// op is 1 for an added, 2 for a changed and 3 for a deleted address, as the callers above pass it.
// Errors other than EINVAL and ENOMEM panic.
int in_unnum_donor_ifa_op(int op, iff_t *iff, ifa_t *ifa)
{
	if (!iff_is_unnum_donor(iff))
		return 0;
	int e = iff_unnum_donor_ifa_op(op, iff, ifa);
	if (e == 0 || e == EINVAL)
		return e;
	// A borrower that could not allocate is logged, not fatal.
	if (e == ENOMEM) {
		kern_log(LOG_PRI_ERR, "%s(): error from iff_unnum_donor_ifa_op, op %u: %d\n",
			 "in_unnum_donor_ifa_op", (unsigned)op, e);
		return e;
	}
	panic("%s(): error from iff_unnum_donor_ifa_op, op %u: %d\n", "in_unnum_donor_ifa_op",
	      (unsigned)op, e);
}

int in_control(struct socket *, u_long cmd, caddr_t data, ifl_t *ifl, struct thread *)
{
	if (ifl == nullptr)
		return ENXIO;
	if (cmd != SIOCGIFADDR_IN && cmd != SIOCGIFDSTADDR_IN && cmd != SIOCGIFBRDADDR_IN &&
	    cmd != SIOCGIFNETMASK_IN)
		return EOPNOTSUPP;
	iff_t *iff = iff_find(ifl, AF_INET);
	ifa_t *ifa = iff != nullptr ? iff->iff_ifas : nullptr;
	if (ifa == nullptr)
		return EADDRNOTAVAIL;
	auto *req = (struct in_ifreq *)data;
	struct sockaddr_in out = {sizeof out, AF_INET, 0, {}, {}};
	switch (cmd) {
	case SIOCGIFADDR_IN:
		// A request whose address has length 1 and family 0 asks for the primary address. Other
		// requests, and a family without a primary, get the first address of the list.
		if (req->ifr_addr.sin_len == 1 && req->ifr_addr.sin_family == 0)
			for (ifa_t *a = ifa; a != nullptr; a = a->ifa_next)
				if (a->ifa_flags & IFAF_CURRENT_PRIMARY) {
					ifa = a;
					break;
				}
		in_ifa_local(ifa, out.sin_addr);
		break;
	case SIOCGIFDSTADDR_IN:
		if (!(ifl->ifl_dev->ifd_flags & 0x10))
			return EINVAL;
		in_ifa_dest(ifa, out.sin_addr);
		break;
	case SIOCGIFBRDADDR_IN:
		if (ifl->ifl_dev->ifd_devflags & 0x80)
			return EINVAL;
		nh_addr(ifa->ifa_bcast_nh, out.sin_addr);
		break;
	default: {
		uint8_t d[4];
		// The mask comes from the subnet length, so 24 gives 255.255.255.0. An address without a
		// destination answers 0.0.0.0.
		uint32_t m = in_ifa_dest(ifa, d) == 0 ? mask32(subnet_len(ifa)) : 0;
		put32(out.sin_addr, m);
		break;
	}
	}
	req->ifr_addr = out;
	return 0;
}

} // extern "C"

// Read-only view of the four address bytes as one int, so they appear in network order.
SYSCTL_DECL(_net_inet_ip);
SYSCTL_INT(_net_inet_ip, 18, system_default_address, CTLFLAG_RD,
	   (int *)(void *)dum_sin_default_local.sin_addr, 0, "");
