// A socket's group memberships: joins and leaves by group and interface
// address or index, kept as slots in a chain of mbufs at inp_moptions.

#include "dev/qvthost/qvthost.h"
#include "net/if/if_var.h"
#include "net/route/route.h"
#include "net/route/rt_table.h"
#include "netinet/in_mgroup.h"
#include "netinet/in_local.h"
#include "netinet/in_pcb.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/socketvar.h"
#include "sys/systm.h"

namespace {

constexpr int MT_MOPTS = 10;
constexpr int MO_SLOTS = 57;

struct moptbuf {
	uint16_t mo_len;      // slots in use, empty ones included
	uint16_t mo_count;    // memberships
	struct in_grentry *mo_slot[MO_SLOTS];
};
// With 4-byte pointers the two counts take 4 bytes and the 57 slots 228, 232 in all, which must
// fill the mbuf's data area exactly.
static_assert(sizeof(void *) != 4 || sizeof(struct moptbuf) == MLEN);

enum : int {
	IP_ADD_MEMBERSHIP = 12,
	IP_DROP_MEMBERSHIP = 13,
	IP_ADD_MEMBERSHIP_IFL = 101,
	IP_DROP_MEMBERSHIP_IFL = 102,
};

moptbuf *mo_of(struct mbuf *m)
{
	return mtod(m, moptbuf *);
}

// Bit 0x40 on either the unit or its device rules the unit out; a unit without a device is judged
// by its own flags alone.
bool usable(const iff_t *iff)
{
	const ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	return ifl != nullptr && !(ifl->ifl_flags & 0x40) &&
	       (ifl->ifl_dev == nullptr || !(ifl->ifl_dev->ifd_flags & 0x40));
}

// One of our addresses names a usable unit holding it (its /32 local
// route is bound to no unit, so the covering route cannot tell).
bool own_unit(rtentry_t *rt, uint32_t *out)
{
	if (rt == nullptr || rt->rt_nh == nullptr || rt->rt_nh->rnh_type != RNH_LOCAL)
		return false;
	// Only the RNH_LOCAL check above makes this cast valid.
	auto *ln = (struct in_local_nh *)rt->rt_nh;
	for (struct in_ifa_entry *e = ln->ln_list; e != nullptr; e = e->ie_next) {
		iff_t *iff = e->ie_ifa != nullptr ? e->ie_ifa->ifa_iff : nullptr;
		// The index must lead back to this same family, because join gets only the index and looks
		// the family up again.
		if (usable(iff) && ip_ifl_family(iff->iff_ifl->ifl_index) == iff) {
			*out = iff->iff_ifl->ifl_index;
			return true;
		}
	}
	return false;
}

// An interface address names the unit its covering interface route is
// bound to, or for one of ours, the unit that holds it.
int ifindex_of_addr(struct inpcb *inp, uint32_t addr, uint32_t *out)
{
	rtb_t *rtb = in_rtb_lookup(AF_INET, inp, 0, 0, 0);
	// Kind 3 returns the first interface route of the most specific list that has one, not the
	// list's head, so the loop below starts from that route.
	rtentry_t *rt = rtb != nullptr ? ip_rtmatch(3, (const uint8_t *)&addr, 0, rtb) : nullptr;
	if (own_unit(rt, out))
		return 0;
	for (; rt != nullptr; rt = rt->rt_next) {
		if (rt->rt_ifindex == 0)
			continue;
		// The first route bound to a unit decides: if it is unsuitable the search fails, and later
		// routes are not tried.
		if (rt->rt_type < 7 || rt->rt_type > 12 || !usable(ip_ifl_family(rt->rt_ifindex)))
			return EADDRNOTAVAIL;
		*out = rt->rt_ifindex;
		return 0;
	}
	return EADDRNOTAVAIL;
}

int copy_args(struct sockopt *sopt, struct inpcb *inp, uint32_t *group, uint32_t *ifindex)
{
	// The group comes first, then an interface address or, for the _IFL names, a unit index. A
	// zero second word leaves the index 0, which join and leave take as the default family.
	uint32_t v[2];
	if (sopt->sopt_valsize < sizeof v)
		return EINVAL;
	if (int e = sooptcopyin(sopt, v, sizeof v, sizeof v))
		return e;
	*group = v[0];
	*ifindex = 0;
	bool by_index = sopt->sopt_name == IP_ADD_MEMBERSHIP_IFL ||
			sopt->sopt_name == IP_DROP_MEMBERSHIP_IFL;
	if (by_index)
		*ifindex = v[1];
	else if (v[1] != 0)
		return ifindex_of_addr(inp, v[1], ifindex);
	return 0;
}

bool private_family(const iff_t *iff)
{
	return (iff->iff_scope & 0x60) != 0;
}

// Entries are matched by pointer, and the buffer is reported only on a hit, since clear_slot needs
// both.
struct in_grentry **find_slot(struct mbuf *chain, const struct in_grentry *g, struct mbuf **bufp)
{
	for (struct mbuf *m = chain; m != nullptr; m = m->m_next) {
		moptbuf *b = mo_of(m);
		for (int i = 0; i < b->mo_len; i++)
			if (b->mo_slot[i] == g) {
				*bufp = m;
				return &b->mo_slot[i];
			}
	}
	return nullptr;
}

// The slot returned is already counted but still null, so the caller must either fill it or hand
// it to clear_slot.
struct in_grentry **free_slot(struct mbuf **head, struct mbuf **bufp)
{
	struct mbuf *m = *head;
	while (m != nullptr && mo_of(m)->mo_count > MO_SLOTS - 1)
		m = m->m_next;
	if (m == nullptr) {
		m = m_get(M_NOWAIT, MT_MOPTS);
		if (m == nullptr)
			return nullptr;
		m->m_len = MLEN;
		memset(mo_of(m), 0, sizeof(moptbuf));
		m->m_next = *head;
		*head = m;
	}
	*bufp = m;
	moptbuf *b = mo_of(m);
	// Equal counts mean no holes, so the slot goes at the end; there is room because the buffer
	// holds at most 56 memberships here. With mo_len 5 and mo_count 4, the one hole is reused
	// instead.
	if (b->mo_count == b->mo_len) {
		b->mo_len++;
		b->mo_count++;
		return &b->mo_slot[b->mo_len - 1];
	}
	for (int i = 0; i < b->mo_len; i++)
		if (b->mo_slot[i] == nullptr) {
			b->mo_count++;
			return &b->mo_slot[i];
		}
	panic("ip_setmoptions add group");
}

void clear_slot(struct mbuf **head, struct mbuf *m, struct in_grentry **slot)
{
	moptbuf *b = mo_of(m);
	*slot = nullptr;
	b->mo_count--;
	// Trailing empty slots are trimmed as well: clearing C in {A, empty, C} takes mo_len from 3 to
	// 1. At 0 the buffer leaves the chain, and the head becomes null with the last one.
	while (b->mo_len > 0 && b->mo_slot[b->mo_len - 1] == nullptr)
		b->mo_len--;
	if (b->mo_len != 0)
		return;
	struct mbuf **pp = head;
	while (*pp != m)
		pp = &(*pp)->m_next;
	*pp = m->m_next;
	m->m_next = nullptr;
	m_free(m);
}

int join(struct inpcb *inp, struct mbuf **head, uint32_t group, uint32_t ifindex)
{
	iff_t *iff = ifindex != 0 ? ip_ifl_family(ifindex) : in_default_family(inp);
	if (iff == nullptr || !usable(iff))
		return EADDRNOTAVAIL;
	if (IS_REPLICATED() && !private_family(iff))
		return ENOENT;
	// Index 0 is replaced by the default family's real index, under which the membership is looked
	// up and added.
	ifindex = iff->iff_ifl->ifl_index;
	rtb_t *rtb = rt_table_get(AF_INET, iff->iff_table_id);
	struct in_grentry *g = in_grentry_find(rtb, group, ifindex);
	struct mbuf *m;
	if (g != nullptr && find_slot(*head, g, &m) != nullptr)
		return EADDRINUSE;
	// The slot is reserved before any reference is taken, so running out of buffers leaves no
	// group use to undo.
	struct in_grentry **slot = free_slot(head, &m);
	if (slot == nullptr)
		return ENOBUFS;
	int e = 0;
	if (g != nullptr)
		g->ig_users++;
	else
		e = in_addgroup(group, ifindex, &g);
	// Storing the entry and, after a failed add, clearing it again happen under one hold of the
	// lock.
	INP_WLOCK(inp);
	*slot = g;
	if (e != 0)
		clear_slot(head, m, slot);
	INP_WUNLOCK(inp);
	return e;
}

int leave(struct inpcb *inp, struct mbuf **head, uint32_t group, uint32_t ifindex)
{
	if (*head == nullptr)
		return EADDRNOTAVAIL;
	rtb_t *rtb;
	if (ifindex != 0) {
		// The table comes from the interface's multicast record, so a leave does not need the IPv4
		// family to be found, except in the replicated check below.
		struct in_ifmulti *mif = in_ifmulti_find(ifindex);
		if (mif == nullptr)
			return EADDRNOTAVAIL;
		rtb = rt_table_get(AF_INET, mif->im_table_id);
	} else {
		iff_t *d = in_default_family(inp);
		if (d == nullptr)
			return EADDRNOTAVAIL;
		ifindex = d->iff_ifl->ifl_index;
		rtb = rt_table_get(AF_INET, d->iff_table_id);
	}
	struct in_mgroup_nh *mg = in_mgroup_find(rtb, group);
	struct in_grentry *g = mg != nullptr ? in_mtree_find(mg->mg_tree, ifindex) : nullptr;
	struct mbuf *m;
	// The entry may exist only for other sockets; finding it in this socket's chain proves the
	// membership is its own to drop.
	struct in_grentry **slot = g != nullptr ? find_slot(*head, g, &m) : nullptr;
	if (slot == nullptr)
		return EADDRNOTAVAIL;
	iff_t *iff = ip_ifl_family(ifindex);
	if (IS_REPLICATED() && (iff == nullptr || !private_family(iff)))
		return ENOENT;
	in_remgroup(g);
	INP_WLOCK(inp);
	clear_slot(head, m, slot);
	INP_WUNLOCK(inp);
	return 0;
}

} // namespace

extern "C" {

// Interface 0: the default family of the default IPv4 table of the
// socket's logical router (router 0 when it names none).
iff_t *in_default_family(const struct inpcb *inp)
{
	const struct socket *so = inp != nullptr ? inp->inp_socket : nullptr;
	uint8_t lr = 0;
	// An id that matches no existing logical router also falls back to router 0.
	if (so != nullptr && so->so_lr_id != SO_LR_NONE && lr_find((uint8_t)so->so_lr_id) != nullptr)
		lr = (uint8_t)so->so_lr_id;
	rtb_t *rtb = lr_get_default_rtb(lr, AF_INET);
	return rtb != nullptr ? rtb->rtb_def_iff : nullptr;
}

int ip_setmoptions(struct sockopt *sopt, struct inpcb *inp, void **head)
{
	uint32_t group, ifindex;
	// Arguments are read before the name is checked, so a short buffer gives EINVAL even for an
	// unknown option.
	if (int e = copy_args(sopt, inp, &group, &ifindex))
		return e;
	auto **chain = (struct mbuf **)head;
	switch (sopt->sopt_name) {
	case IP_ADD_MEMBERSHIP:
	case IP_ADD_MEMBERSHIP_IFL:
		return join(inp, chain, group, ifindex);
	case IP_DROP_MEMBERSHIP:
	case IP_DROP_MEMBERSHIP_IFL:
		return leave(inp, chain, group, ifindex);
	default:
		return ENOPROTOOPT;
	}
}

// Drops one group use for each filled slot, skipping holes, and frees every buffer. The caller's
// own pointer to the chain is not cleared, so it must not be used afterwards.
void ip_freemoptions(struct mbuf *chain)
{
	while (chain != nullptr) {
		moptbuf *b = mo_of(chain);
		for (int i = 0; i < b->mo_len; i++)
			if (b->mo_slot[i] != nullptr)
				in_remgroup(b->mo_slot[i]);
		chain = m_free(chain);
	}
}

} // extern "C"
