// IPv4 route lookups straight over a table's prefix tree: longest-prefix
// matches filtered by route type and interface, the same over the longer
// keys built from a packet, an exact host-route lookup, and the key prefix
// of a packet for the table's prefix procedure.

#include "net/if/if_local.h"
#include "net/if/if_var.h"
#include "net/route/route.h"
#include "netinet/ip_var.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"

extern "C" int in_dud_mgroup(rnh_t *nh) __attribute__((weak));

namespace {

using rn = struct rnode;
constexpr unsigned KEY_BITS_MAX = IP_RTLOOKUP_KEY_BITS;

enum { K_NODE, K_LEAF, K_EMPTY };
inline int slot_kind(const rn *n, int s)
{
	if (n->rn_flags & (s ? RNF_REMPTY : RNF_LEMPTY))
		return K_EMPTY;
	return (n->rn_flags & (s ? RNF_RLEAF : RNF_LLEAF)) ? K_LEAF : K_NODE;
}
inline rtentry_t *own_list(const rn *n)
{
	return (n->rn_flags & RNF_OWN) ? n->rn_list : nullptr;
}
inline const uint8_t *key_of(const rtentry_t *rt)
{
	return (const uint8_t *)rt->rt_prefix;
}
inline int bit_at(const uint8_t *key, unsigned n)
{
	return (key[n >> 3] >> (7 - (n & 7))) & 1;
}
unsigned agree(const uint8_t *a, const uint8_t *b, unsigned max)
{
	for (unsigned i = 0; i * 8 < max; i++) {
		uint8_t x = a[i] ^ b[i];
		if (x != 0) {
			unsigned n = i * 8 + prf_highbit[x];
			return n < max ? n : max;
		}
	}
	return max;
}
// Any route of a subtree: they all share the bits above its node.
rtentry_t *any_in(const rn *n)
{
	for (;;) {
		if (rtentry_t *h = own_list(n))
			return h;
		int s = slot_kind(n, 0) != K_EMPTY ? 0 : 1;
		switch (slot_kind(n, s)) {
		case K_LEAF:
			return (rtentry_t *)n->rn_child[s];
		case K_NODE:
			n = (const rn *)n->rn_child[s];
			continue;
		default:
			return nullptr;
		}
	}
}

// The same-prefix lists covering a key, most specific first.
struct cover {
	rtentry_t *leaf;
	const rn *n;
	unsigned agreed;
	rtentry_t *next()
	{
		if (leaf != nullptr) {
			rtentry_t *h = leaf;
			leaf = nullptr;
			if (h->rt_plen <= agreed)
				return h;
		}
		while (n != nullptr) {
			rtentry_t *h = own_list(n);
			n = n->rn_parent;
			if (h != nullptr && h->rt_plen <= agreed)
				return h;
		}
		return nullptr;
	}
};

const rn *start_node(const rtb_t *rtb, const uint8_t *key, bool use_cache)
{
	auto *c = (const rcache_entry *)rtb->rtb_rcache;
	// A byte without a subtree may still lead to a leaf hung above bit 8,
	// so only a subtree lets the walk skip the top of the tree.
	if (use_cache && c != nullptr && c[key[0]].rc_subtree != nullptr)
		return c[key[0]].rc_subtree;
	return (const rn *)rtb->rtb_root;
}

cover covering(const rn *n, const uint8_t *key, unsigned keybits)
{
	rtentry_t *leaf = nullptr;
	while (n->rn_bit < keybits) {
		int s = bit_at(key, n->rn_bit);
		int k = slot_kind(n, s);
		if (k == K_NODE) {
			n = (const rn *)n->rn_child[s];
			continue;
		}
		if (k == K_LEAF)
			leaf = (rtentry_t *)n->rn_child[s];
		break;
	}
	rtentry_t *cand = leaf != nullptr ? leaf : own_list(n);
	if (cand == nullptr)
		cand = any_in(n);
	unsigned agreed = 0;
	if (cand != nullptr)
		agreed = agree(key, key_of(cand), cand->rt_plen < keybits ? cand->rt_plen : keybits);
	return {leaf, n, agreed};
}

inline bool is_ifroute(const rtentry_t *rt)
{
	return rt->rt_type >= 7 && rt->rt_type <= 12;
}
inline bool if_matches(uint32_t want, uint32_t have)
{
	return want == 0 || want == have;
}
bool group_route(const rtentry_t *r, uint32_t ifindex)
{
	const rnh_t *nh = r->rt_nh;
	if (nh == nullptr || nh->rnh_type < RNH_BCAST || nh->rnh_type > RNH_MDISCARD)
		return false;
	if (in_dud_mgroup != nullptr && in_dud_mgroup(r->rt_nh))
		return false;
	return ifindex == 0 || r->rt_ifindex == 0 || r->rt_ifindex == ifindex;
}

// The route of a same-prefix list a match kind accepts.
rtentry_t *accept(int kind, rtentry_t *h, uint32_t ifindex)
{
	switch (kind) {
	case 0:
	case 4:
		return h;
	case 1:
		return (h->rt_type & 1) ? h : nullptr;
	case 2:
		return h->rt_type < 10 && h->rt_type != 2 ? h : nullptr;
	case 6:
		return h->rt_type > 12 ? h : nullptr;
	case 7:
		return h->rt_type <= 2 ? h : nullptr;
	case 3:
	case 5:
	case 8:
		for (rtentry_t *r = h; r != nullptr; r = r->rt_next) {
			if (kind == 8) {
				if ((r->rt_type == 9 || r->rt_type == 12) &&
				    if_matches(ifindex, r->rt_ifindex))
					return r;
				continue;
			}
			if (is_ifroute(r) && if_matches(ifindex, r->rt_ifindex))
				return r;
			if (kind == 5 && group_route(r, ifindex))
				return r;
		}
		return nullptr;
	default:
		return nullptr;
	}
}

rtentry_t *match(rtb_t *rtb, int kind, const uint8_t *key, unsigned keybits, uint32_t ifindex,
		 bool use_cache)
{
	if (rtb == nullptr || rtb->rtb_root == nullptr)
		return nullptr;
	cover it = covering(start_node(rtb, key, use_cache), key, keybits);
	while (rtentry_t *h = it.next())
		if (rtentry_t *r = accept(kind, h, ifindex))
			return r;
	return nullptr;
}

// Kind 1 asks for the forwarding answer, the longest odd-typed list head
// covering the key, which the table's index may hold (rtb_fwd_index_match).
inline bool by_index(const rtb_t *rtb, const uint8_t *key, unsigned keybits, rtentry_t **rt)
{
	const void *top = rtb_fwd_index_match(rtb, keybits);
	if (top == nullptr)
		return false;
	*rt = rn_fwd_answer(top, key);
	return true;
}

// Destination, source, protocol and transport bytes of a header.
void packet_key(const uint8_t *ip, int have_ports, uint8_t key[16])
{
	memset(key, 0, 16);
	memcpy(key, ip + 16, 4);
	memcpy(key + 4, ip + 12, 4);
	key[8] = ip[9];
	if (have_ports)
		memcpy(key + 9, ip + (ip[0] & 0xf) * 4, 4);
}

} // namespace

extern "C" {

iff_t *ip_ifl_family(uint32_t ifl_index)
{
	if (iftable[0] == nullptr || ifl_index == 0)
		return nullptr;
	return iff_find((ifl_t *)itable32_lookup(iftable[0], ifl_index), 2);
}

// What this host sends itself in the default table is received on that
// table's local unit, whose unit index is 0, the index no other unit takes.
iff_t *ip_delivered_family(const struct mbuf *m)
{
	if (m->m_pkthdr.rcvif != 0)
		return ip_ifl_family(m->m_pkthdr.rcvif);
	ifl_t *local = local_ifl_find(0);
	return local != nullptr && local->ifl_index == 0 ? iff_find(local, 2) : nullptr;
}

rtentry_t *ip_rtkey_match(rtb_t *rtb, int kind, const uint8_t *key, unsigned keybits,
			  uint32_t ifindex)
{
	if (rtentry_t *rt; kind == 1 && by_index(rtb, key, keybits, &rt))
		return rt;
	return match(rtb, kind, key, keybits, ifindex, kind == 1);
}

rtentry_t *ip_rtmatch_if(rtb_t *rtb, const uint8_t *dst, int (*pred)(const rtentry_t *, void *),
			 void *arg)
{
	if (rtb == nullptr || rtb->rtb_root == nullptr)
		return nullptr;
	cover it = covering(start_node(rtb, dst, true), dst, 32);
	while (rtentry_t *h = it.next())
		for (rtentry_t *r = h; r != nullptr; r = r->rt_next)
			if (pred(r, arg))
				return r;
	return nullptr;
}

rtentry_t *ip_rtmatch(int kind, const uint8_t *dst, uint32_t ifindex, rtb_t *rtb)
{
	if (rtentry_t *rt; kind == 1 && by_index(rtb, dst, 32, &rt))
		return rt;
	if (kind > 8)
		return nullptr;
	return match(rtb, kind, dst, 32, ifindex, true);
}

rtentry_t *ip_rtlookup(int kind, const uint8_t *ip, uint32_t ifindex, int have_ports,
		       rtb_t *rtb)
{
	if (kind < 0 || kind > 5)
		return nullptr;
	if (rtb == nullptr) {
		if (ifindex == 0) {
			rtb = lr_get_default_rtb(0, 2);
		} else {
			iff_t *iff = ip_ifl_family(ifindex);
			if (iff == nullptr)
				return nullptr;
			rtb = rt_table_get(2, iff->iff_table_id);
		}
	}
	// The key starts with the destination.
	if (rtentry_t *rt; kind == 1 && by_index(rtb, ip + 16, KEY_BITS_MAX, &rt))
		return rt;
	uint8_t key[16];
	packet_key(ip, have_ports, key);
	return match(rtb, kind, key, KEY_BITS_MAX, ifindex, kind == 1);
}

rtentry_t *ip_rtfind(const uint8_t *addr, uint8_t types, uint32_t ifindex, uint16_t q1,
		     uint16_t q2, rtb_t *rtb)
{
	if (rtb == nullptr || rtb->rtb_root == nullptr)
		return nullptr;
	cover it = covering(start_node(rtb, addr, true), addr, 32);
	rtentry_t *h = it.next();
	if (h == nullptr || h->rt_plen != 32)
		return nullptr;
	if (types == 0)
		return h;
	uint8_t lo = types < 15 ? types : (uint8_t)(types & 0xf);
	uint8_t hi = types < 15 ? types : (uint8_t)(types >> 4);
	if (lo > hi) {
		uint8_t t = lo;
		lo = hi;
		hi = t;
	}
	for (rtentry_t *r = h; r != nullptr; r = r->rt_next) {
		if (r->rt_type > hi)
			return nullptr;
		if (r->rt_type != lo && r->rt_type != hi)
			continue;
		if (r->rt_ifindex < ifindex)
			continue;
		if (r->rt_ifindex > ifindex) {
			if (r->rt_type == hi)
				return nullptr;
			continue;
		}
		if (r->rt_data == nullptr) {
			if (q1 == 0 && q2 == 0)
				return r;
			continue;
		}
		if (q1 == 0 || (r->rt_data->rd_kind == q1 && r->rt_data->rd_word == q2))
			return r;
	}
	return nullptr;
}

int ip_prefix_extract(int avail, const uint8_t *ip, int bits, uint8_t *out)
{
	if (bits > (int)KEY_BITS_MAX)
		return E2BIG;
	if (bits <= 0)
		return 0;
	int hlen = (ip[0] & 0xf) * 4;
	if (bits > 72 && avail < hlen + 4)
		return EMSGSIZE;
	uint8_t key[16];
	packet_key(ip, bits > 72, key);
	int whole = bits / 8;
	memcpy(out, key, whole);
	if (bits % 8)
		out[whole] = key[whole] & prf_tmask[bits % 8];
	return 0;
}

int ip_prefix(rtb_t *, struct mbuf *m, int bits, uint8_t *out)
{
	return ip_prefix_extract(m->m_len, mtod(m, const uint8_t *), bits, out);
}

int ip_snoop_prefix(rtb_t *, struct mbuf *m, void *, uint8_t *out)
{
	int e = ip_prefix_extract(m->m_len, mtod(m, const uint8_t *), 64, out);
	if (e != 0)
		return e;
	struct m_tag *t = m_tag_locate(m, 0, 46, nullptr);
	if (t != nullptr && t->m_tag_len >= 4) {
		// The tag's value is four bytes; its low half names the source.
		const uint8_t *v = (const uint8_t *)(t + 1);
		out[8] = v[2];
		out[9] = v[3];
	}
	return 0;
}

} // extern "C"
