// Interface-destination requests. The route an address stands for is its
// destination's interface route; setting the state retypes it and the
// interface routes of the unit below it, and marks the address group.

#include "net/route/rt_ifdest.h"

#include "net/lookup/ift.h"
#include "net/if/if_unnum.h"
#include "net/lookup/itable32.h"
#include "net/route/route.h"
#include "net/route/rt_table.h"
#include "netrtsock/if/rtsock_if.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/systm.h"

namespace {

iff_t *family_of(uint32_t ifl_index, uint16_t ifd_index, int name_len, const char *name,
		 uint32_t unit, int af, int *err)
{
	*err = 47;
	if (ifl_index == 0 && (ifd_index != 0 || name_len > 0)) {
		ifd_t *ifd = ifd_index != 0 || name == nullptr || name_len <= 0
				     ? (ifd_t *)ift_lookup(&ifdevtable, ifd_index)
				     : ifd_find(name, name_len);
		if (ifd == nullptr) {
			*err = ENOENT;
			return nullptr;
		}
		ifl_t *ifl = ifl_find(ifd, unit);
		return ifl != nullptr ? iff_find(ifl, af) : nullptr;
	}
	if (ifl_index == 0 || iftable[0] == nullptr)
		return nullptr;
	auto *ifl = (ifl_t *)itable32_lookup(iftable[0], ifl_index);
	return ifl != nullptr ? iff_find(ifl, af) : nullptr;
}

bool borrowing(const iff_t *iff)
{
	return (iff->iff_flags & IFF_F_UNNUMBERED) ||
	       iff_is_unnum_donor(iff);
}

// The route an address heads: its destination's, or for a host address
// (no destination of its own) the local one.
rtentry_t *addr_route(const ifa_t *a)
{
	if (a->ifa_dest_nh != nullptr && a->ifa_dest_nh->rnh_rt != nullptr)
		return a->ifa_dest_nh->rnh_rt;
	return a->ifa_local_nh != nullptr ? a->ifa_local_nh->rnh_rt : nullptr;
}

bool same_prefix(const rtentry_t *rt, uint16_t plen, const uint8_t *prefix)
{
	if (rt == nullptr || rt->rt_plen != plen || prefix == nullptr)
		return false;
	const auto *p = (const uint8_t *)rt->rt_prefix;
	int whole = plen / 8, rest = plen % 8;
	if (memcmp(p, prefix, (size_t)whole) != 0)
		return false;
	uint8_t m = (uint8_t)(0xff << (8 - rest));
	return rest == 0 || ((p[whole] ^ prefix[whole]) & m) == 0;
}

ifa_t *head_with(iff_t *iff, uint16_t plen, const uint8_t *prefix)
{
	for (ifa_t *a = iff->iff_ifas; a != nullptr; a = a->ifa_next)
		if (a->ifa_run_head == a && same_prefix(addr_route(a), plen, prefix))
			return a;
	return nullptr;
}

ifa_t *next_group(ifa_t *a)
{
	ifa_t *head = a->ifa_run_head;
	for (ifa_t *n = a->ifa_next; n != nullptr; n = n->ifa_next)
		if (n->ifa_run_head != head)
			return n;
	return nullptr;
}

struct collected {
	rtentry_t **v;
	int n, cap;
};

int collect(void *arg, rtentry_t *rt)
{
	auto *c = (collected *)arg;
	if (c->v != nullptr && c->n < c->cap)
		c->v[c->n] = rt;
	c->n++;
	return 0;
}

// The unit's interface routes below start, gathered before they change so
// that retyping cannot disturb the walk.
void retype_below(rtb_t *rtb, rtentry_t *start, uint32_t ifx, int incl, int down)
{
	collected c{nullptr, 0, 0};
	rtb_rn_ops(rtb)->rn_walk(rtb, start, 3, ifx, 0, collect, &c, incl);
	if (c.n == 0)
		return;
	c.cap = c.n;
	c.n = 0;
	c.v = (rtentry_t **)malloc(sizeof(rtentry_t *) * (size_t)c.cap, M_TEMP, M_NOWAIT);
	if (c.v == nullptr)
		return;
	rtb_rn_ops(rtb)->rn_walk(rtb, start, 3, ifx, 0, collect, &c, incl);
	struct rt_ifdest_rec rec{rtb, down};
	for (int i = 0; i < c.n && i < c.cap; i++)
		rt_change_ifdest_state(&rec, c.v[i]);
	free(c.v, M_TEMP);
}

rtb_t *family_table(const iff_t *iff)
{
	uint16_t id = iff->iff_table_id;
	return id == 0xffff ? lr_get_default_rtb(0, iff->iff_af) : rt_table_get(iff->iff_af, id);
}

int set_state(iff_t *iff, ifa_t *head, int down)
{
	rtentry_t *rt = addr_route(head);
	rtb_t *rtb = family_table(iff);
	if (rtb == nullptr)
		return ENOENT;
	rt_retype(rtb, rt, down ? RTT_IF_DOWN : RTT_IF);
	ifl_t *ifl = iff->iff_ifl;
	if (!(ifl->ifl_flags & 0x10))
		retype_below(rtb, rt, ifl->ifl_index, borrowing(iff) ? 1 : 0, down);
	for (ifa_t *a = iff->iff_ifas; a != nullptr; a = a->ifa_next) {
		if (a->ifa_run_head != head)
			continue;
		a->ifa_flags = (uint16_t)(down ? a->ifa_flags | IFA_F_DEST_DOWN
					       : a->ifa_flags & ~IFA_F_DEST_DOWN);
		rts_ifa_ifstate_change(a, 1);
	}
	rts_ifdest_report(2, head);
	return 0;
}

} // namespace

extern "C" struct rtentry *rt_ifdest_route(const ifa_t *ifa)
{
	return ifa != nullptr ? addr_route(ifa) : nullptr;
}

extern "C" int rt_ifdest_request(int op, uint32_t ifl_index, uint16_t ifd_index, int name_len,
				 const char *name, uint32_t unit, int af, int down, uint16_t plen,
				 const uint8_t *prefix, ifa_t **out)
{
	if (out != nullptr)
		*out = nullptr;
	if (af < 1 || af >= IF_AF_MAX)
		return EINVAL;
	int err;
	iff_t *iff = family_of(ifl_index, ifd_index, name_len, name, unit, af, &err);
	if (iff == nullptr)
		return err;
	if (plen == 0) {
		if (op != IFDEST_OP_GETNEXT)
			return EINVAL;
		if (iff->iff_ifas == nullptr)
			return ENOENT;
		if (out != nullptr)
			*out = iff->iff_ifas;
		return 0;
	}
	if (op != IFDEST_OP_SET && op != IFDEST_OP_GET && op != IFDEST_OP_GETNEXT)
		return EOPNOTSUPP;
	ifa_t *head = head_with(iff, plen, prefix);
	if (head == nullptr)
		return ENOENT;
	if (op == IFDEST_OP_SET) {
		int error = set_state(iff, head, down);
		if (error == 0 && out != nullptr)
			*out = head;
		return error;
	}
	ifa_t *found = op == IFDEST_OP_GET ? head : next_group(head);
	if (found == nullptr)
		return ENOENT;
	if (out != nullptr)
		*out = found;
	return 0;
}
