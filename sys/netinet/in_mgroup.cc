// IPv4 multicast groups: a socket's join makes (or shares) the group's
// next hop and /32 route of type 13 in the interface's table; the route's
// next hop keeps the member interfaces in a Patricia trie so received
// group traffic is delivered only where the group is joined.

#include "netinet/in_mgroup.h"

#include "dev/qvthost/qvthost.h"
#include "net/if/if_gen.h"
#include "net/if/if_iflist.h"
#include "net/if/if_local.h"
#include "net/lookup/itable32.h"
#include "net/if/if_var.h"
#include "netinet/ip_rttable.h"
#include "netinet/ip_var.h"
#include "netrtsock/if/rtsock_if.h"
#include "sys/proc.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

// Manages IPv4 group membership as three linked things: a group next hop with its route, a trie of
// in_grentry records keyed by interface index, and an in_ifmulti record per interface. A join goes
// through in_addgroup, which creates what is missing and hands the new membership to IGMP;
// in_remgroup reverses it and retires the group with its last member. Routing requests enter
// through in_mgroup and can hold a group route without members. Packets reach in_mgroup_output,
// which uses the forwarding next hop if one is set and otherwise consults the trie. Group
// addresses are kept in network byte order throughout.
MALLOC_DEFINE(M_INGRENTRY, "ingrentry", "multicast group memberships");
MALLOC_DEFINE(M_INIFMULTI, "inifmulti", "per-interface multicast state");

extern "C" {
// The routing socket hears group routes come and go (type 13).
int rts_mgrreport(int event, int af, rtentry_t *rt) __attribute__((weak));
struct in_ifmulti *in_ifmulti_active;
struct in_ifmulti *in_ifmulti_inactive;
extern struct itable32 *in_mtable;
// Replicated deletes whose index named another group next hop.
uint32_t in_mgroup_nh_duplicate_delete;
}

namespace {

constexpr uint32_t ALL_ONES = 0xffffffffu;
constexpr uint8_t RTT_MGROUP = 13;
constexpr uint32_t M_BMCAST = 0x100;
constexpr int MF_ADD = 1;
constexpr int MF_REMOVE = 3;
constexpr uint32_t INADDR_ALLHOSTS = 0xe0000001u;   // host order
constexpr uint16_t MG_HOOK_WORD = 2;

struct rt_data *route_data(struct in_mgroup_nh *mg)
{
	return (struct rt_data *)&mg->mg_route;
}

bool in_interrupt_or_critical()
{
	struct thread *td = curthread;
	return td == nullptr || td->td_intr_nesting_level != 0 || td->td_critnest != 0;
}

// The group next hop's index a replicated routing-socket request carries,
// 0 when none is being applied.
uint32_t replicated_index()
{
	routecb_t *cb = current_rtcb;
	if (!IS_REPLICATED() || in_interrupt_or_critical() || cb == nullptr || !cb->rtcb_req_flag)
		return 0;
	if (cb->rtcb_addi == nullptr || cb->rtcb_type != RTT_MGROUP)
		panic("Assertion %s (file %s, line %d) failed!",
		      "addi && current_rtcb->rtcb_type == 13", __FILE__, __LINE__);
	return ((const struct if_addi_entry *)cb->rtcb_addi)[0].value;
}

// Event 1 announces a group route and 3 its removal. The listener is a weak symbol, so without it
// the call does nothing; a null route is not reported either.
void report(int event, rtentry_t *rt)
{
	if (rts_mgrreport != nullptr && rt != nullptr)
		rts_mgrreport(event, 2, rt);
}

// Gives the address of the link, not the node, so insertion and removal can rewrite it in place.
struct in_grentry **child_link(struct in_grentry *x, uint32_t key)
{
	return (key & x->ig_bit) ? &x->ig_right : &x->ig_left;
}

// The most significant bit in which a and b differ, as a mask.
uint32_t high_diff(uint32_t a, uint32_t b)
{
	uint32_t d = a ^ b;
	for (int byte = 0; byte < 4; byte++) {
		uint8_t v = (uint8_t)(d >> (24 - 8 * byte));
		if (v != 0)
			return 0x80000000u >> (byte * 8 + prf_highbit[v]);
	}
	return 0;
}

// The first node has no bit to test. With ig_bit at ALL_ONES no walk ever descends through it,
// because a walk goes on only while the bit is smaller than the one before. As the trie grows, one
// node keeps this value and is reached only as the end of a walk.
void lone_root(struct in_grentry *n)
{
	n->ig_bit = ALL_ONES;
	n->ig_left = n->ig_right = n;
}

bool is_class_d(uint32_t group)
{
	return (__builtin_bswap32(group) >> 28) == 0xe;
}

int nh_scope(const iff_t *iff)
{
	uint8_t fb = iff != nullptr ? iff->iff_scope : 0;
	return (fb & 0x20) ? RNH_SCOPE_PRIVATE : (fb & 0x40) ? RNH_SCOPE_CHASSIS_LOCAL : 0;
}

iff_t *local_family(uint16_t table_id)
{
	ifl_t *ifl = local_ifl_find(table_id);
	return ifl != nullptr ? iff_find(ifl, 2) : nullptr;
}

// The family's 802 filter hears of one /32 group: two words as the
// filters read them.
int group_filter(iff_t *iff, int op, uint32_t group)
{
	if (iff == nullptr || iff->iff_procs == nullptr || iff->iff_procs->mfilter == nullptr)
		return 0;
	uint32_t req[2] = {32, group};
	return iff->iff_procs->mfilter(iff, op, req);
}

// Null for a null next hop or one of another type, so callers can test and convert in one step
// before touching the group fields.
struct in_mgroup_nh *as_mgroup(rnh_t *nh)
{
	return nh != nullptr && nh->rnh_type == RNH_MGROUP ? (struct in_mgroup_nh *)nh : nullptr;
}

// Clears the pointer after dropping the reference, so a second call is harmless; several teardown
// paths can reach it for the same group.
void release_fwd(struct in_mgroup_nh *mg)
{
	if (mg->mg_fwd != nullptr)
		rnh_unref(mg->mg_fwd);
	mg->mg_fwd = nullptr;
}

// Builds the next hop without attaching it or adding a route. It raises the table's count and
// marks the next hop with RNHKF_TABLE_REF, after the allocation has succeeded, so a failure leaves
// the count alone. An index of 0 is the default when none is prescribed.
struct in_mgroup_nh *new_group_nh(rtb_t *rtb, iff_t *liff, uint32_t group, const iff_t *iff,
				  uint32_t index = 0)
{
	auto *mg = (struct in_mgroup_nh *)rnh_alloc2(sizeof(struct in_mgroup_nh), index,
						     nh_scope(iff));
	if (mg == nullptr)
		return nullptr;
	rnh_t *nh = &mg->mg_nh;
	nh->rnh_type = RNH_MGROUP;
	nh->rnh_output = in_mgroup_output;
	nh->rnh_iff = liff;
	nh->rnh_table_id = rtb->rtb_id;
	nh->rnh_kflags |= RNHKF_TABLE_REF;
	nh->rnh_af = 2;
	mg->mg_change = in_mgroup_change;
	mg->mg_hook = MG_HOOK_WORD;
	mg->mg_sin.sin_len = 16;
	mg->mg_sin.sin_family = 2;
	memcpy(&mg->mg_sin.sin_addr, &group, 4);
	nh->rnh_addr = (struct sockaddr *)&mg->mg_sin;
	rtb->rtb_refcnt++;
	return mg;
}

void free_group_nh(struct in_mgroup_nh *mg)
{
	rnh_free(&mg->mg_nh);
}

void list_push(struct in_ifmulti **head, struct in_ifmulti *m)
{
	m->im_prev = nullptr;
	m->im_next = *head;
	if (*head != nullptr)
		(*head)->im_prev = m;
	*head = m;
}

} // namespace

// Works for either list without being told which: a record with no predecessor is compared with
// both heads. The links are cleared afterwards so the record can be pushed on a list again.
extern "C" void in_ifmulti_unlink(struct in_ifmulti *m)
{
	if (m->im_prev != nullptr)
		m->im_prev->im_next = m->im_next;
	else if (in_ifmulti_active == m)
		in_ifmulti_active = m->im_next;
	else if (in_ifmulti_inactive == m)
		in_ifmulti_inactive = m->im_next;
	if (m->im_next != nullptr)
		m->im_next->im_prev = m->im_prev;
	m->im_prev = m->im_next = nullptr;
}

namespace {

struct in_ifmulti *find_in(struct in_ifmulti *m, uint32_t ifindex)
{
	for (; m != nullptr; m = m->im_next)
		if (m->im_ifindex == ifindex)
			return m;
	return nullptr;
}

// Deletes the route and clears both pointers to it, so neither the group nor its next hop keeps a
// stale one. The next hop itself survives; the caller detaches or frees it.
void remove_route(rtb_t *rtb, struct in_mgroup_nh *mg)
{
	rtentry_t *rt = mg->mg_route;
	// The route holds no count on the next hop (rt_add), so its delete
	// reports it whole.
	if (rt != nullptr)
		rt_delete(rtb, rt);
	mg->mg_route = nullptr;
	mg->mg_nh.rnh_rt = nullptr;
	release_fwd(mg);
}

// A new record is found by its unit and holds a use of the unit's index.
int link_ifmulti(struct in_ifmulti *mif)
{
	// The insertion is the only step that can fail and comes first. On ENOBUFS the record is on no
	// list and holds no index use, so the caller frees it with plain free and not with
	// free_ifmulti.
	if (in_mtable != nullptr && itable32_insert(in_mtable, mif, mif->im_ifindex) != 0)
		return ENOBUFS;
	ifl_index_use_up(mif->im_ifindex);
	list_push(&in_ifmulti_inactive, mif);
	return 0;
}

void free_ifmulti(struct in_ifmulti *mif)
{
	in_ifmulti_unlink(mif);
	// The table slot is cleared only if it still holds this very record.
	if (in_mtable != nullptr && itable32_lookup(in_mtable, mif->im_ifindex) == mif)
		itable32_remove(in_mtable, mif->im_ifindex);
	ifl_index_use_down(mif->im_ifindex);
	free(mif, M_INIFMULTI);
}

void drop_ifmulti(struct in_ifmulti *mif)
{
	// The interface's record lives as long as either of its IGMP lists has an entry, so leaving
	// one group does not take the record from the others.
	if (mif->im_pending != nullptr || mif->im_idle != nullptr)
		return;
	free_ifmulti(mif);
}

// The group's route and next hop go: listeners hear of it first.
void retire_group(rtb_t *rtb, struct in_mgroup_nh *mg)
{
	report(3, mg->mg_route);
	if (rtb != nullptr)
		remove_route(rtb, mg);
	else
		release_fwd(mg);
	rnh_detach(&mg->mg_nh);
}

// What a join has gathered so far. The two flags separate objects made by this join from ones it
// merely found, and undo_join destroys only the former.
struct join_state {
	rtb_t *rtb;
	struct in_mgroup_nh *mg;
	bool new_nh;
	struct in_ifmulti *mif;
	bool new_mif;
	struct in_grentry *g;
};

int undo_join(join_state *s, int error)
{
	// The route goes first because it names the next hop freed at the end. Nothing here touches
	// the trie, since a join inserts its membership only after its last step that can fail.
	if (s->new_nh && s->mg->mg_route != nullptr)
		remove_route(s->rtb, s->mg);
	if (s->g != nullptr)
		free(s->g, M_INGRENTRY);
	if (s->new_mif)
		free_ifmulti(s->mif);
	if (s->new_nh)
		free_group_nh(s->mg);
	return error;
}

int group_checks(uint32_t group)
{
	if (!is_class_d(group))
		return EADDRNOTAVAIL;
	return group == __builtin_bswap32(INADDR_ALLHOSTS) ? EADDRINUSE : 0;
}

int join_checks(uint32_t group, uint32_t ifindex, iff_t **iff, rtb_t **rtb, iff_t **liff)
{
	if (int e = group_checks(group))
		return e;
	*iff = ip_ifl_family(ifindex);
	if (*iff == nullptr)
		return EDESTADDRREQ;
	*rtb = rt_table_get(2, (*iff)->iff_table_id);
	*liff = *rtb != nullptr ? local_family((*rtb)->rtb_id) : nullptr;
	return *liff == nullptr ? ENOENT : 0;
}

} // namespace

extern "C" {

// Walks down while the tested bits keep falling; a bit that does not fall means an upward link was
// followed, and the node it reaches is the only candidate. The walk skips bits, so the full key
// has to be compared at the end. With 5 and 7 stored, the root is 7 testing bit 2: key 5 goes
// left, reaches node 5 and matches, while key 4 reaches the same node and fails.
struct in_grentry *in_mtree_find(struct in_grentry *root, uint32_t key)
{
	if (root == nullptr)
		return nullptr;
	struct in_grentry *x = root;
	uint32_t prev = ALL_ONES;
	while (x->ig_bit < prev) {
		prev = x->ig_bit;
		x = *child_link(x, key);
	}
	return x->ig_ifindex == key ? x : nullptr;
}

// Each node is both a branch and a holder of a key, so no separate branch nodes are needed. The
// caller must make sure the key is not yet present.
void in_mtree_insert(struct in_grentry **root, struct in_grentry *n)
{
	if (*root == nullptr) {
		lone_root(n);
		*root = n;
		return;
	}
	uint32_t key = n->ig_ifindex;
	struct in_grentry *c = *root;
	for (uint32_t prev = ALL_ONES; c->ig_bit < prev; c = *child_link(c, key))
		prev = c->ig_bit;
	// The first walk found the stored key that shares the tested bits with the new one, so their
	// highest difference is where the new node belongs. The second walk stops above the first node
	// testing a lower bit, or at an upward link. Adding 4 to {5, 7} gives bit 1: the walk passes 7
	// at bit 2, and 4 goes on its left link with itself on the left and 5 on the right.
	uint32_t bit = high_diff(key, c->ig_ifindex);
	KASSERT(bit != 0, ("in_mtree_insert duplicate"));
	struct in_grentry **link = root;
	struct in_grentry *x = *root;
	for (uint32_t prev = ALL_ONES; x->ig_bit < prev && x->ig_bit > bit; x = *link) {
		prev = x->ig_bit;
		link = child_link(x, key);
	}
	n->ig_bit = bit;
	if (key & bit) {
		n->ig_right = n;
		n->ig_left = x;
	} else {
		n->ig_left = n;
		n->ig_right = x;
	}
	*link = n;
}

// Classic deletion: the node whose upward link names d leaves its place
// to its other link and takes over d's step. 0 when d is not in the tree.
int in_mtree_remove(struct in_grentry **root, struct in_grentry *d)
{
	uint32_t key = d->ig_ifindex;
	struct in_grentry **link = root, **d_link = nullptr, **p_link = nullptr;
	struct in_grentry *p = nullptr, *x = *root;
	// Follows d's own key to the upward link that ends at d. Afterwards p is the node holding that
	// link, p_link is the link leading to p, and d_link is the link leading to d as a branch, or
	// null if d was met only at the end.
	for (uint32_t prev = ALL_ONES; x != nullptr && x->ig_bit < prev; x = *link) {
		if (x == d)
			d_link = link;
		p_link = link;
		p = x;
		prev = x->ig_bit;
		link = child_link(x, key);
	}
	if (x != d)
		return 0;
	// No step was taken, so d is a lone root and the trie becomes empty.
	if (p == nullptr) {
		*root = nullptr;
		return 1;
	}
	*p_link = link == &p->ig_right ? p->ig_left : p->ig_right;
	if (p != d) {
		// A null d_link means d was the node without a branch bit, and p inherits that role.
		// Removing 5 from {5, 7} puts 7 at the root through its own right link, and lone_root then
		// gives it ALL_ONES and self links. Otherwise p takes over d's bit, links and position.
		if (d_link == nullptr) {
			lone_root(p);
		} else {
			p->ig_bit = d->ig_bit;
			p->ig_left = d->ig_left == d ? p : d->ig_left;
			p->ig_right = d->ig_right == d ? p : d->ig_right;
			*d_link = p;
		}
	}
	return 1;
}

struct in_ifmulti *in_ifmulti_find(uint32_t ifindex)
{
	struct in_ifmulti *m = find_in(in_ifmulti_active, ifindex);
	return m != nullptr ? m : find_in(in_ifmulti_inactive, ifindex);
}

struct in_mgroup_nh *in_mgroup_find(rtb_t *rtb, uint32_t group)
{
	if (rtb == nullptr)
		return nullptr;
	rtentry_t *rt = rtb_rn_ops(rtb)->rn_find(rtb, 32, (const uint8_t *)&group, RTT_MGROUP, 0,
						 MG_HOOK_WORD, 0);
	return rt != nullptr && rt->rt_type == RTT_MGROUP ? as_mgroup(rt->rt_nh) : nullptr;
}

struct in_grentry *in_grentry_find(rtb_t *rtb, uint32_t group, uint32_t ifindex)
{
	struct in_mgroup_nh *mg = group != 0 ? in_mgroup_find(rtb, group) : nullptr;
	return mg != nullptr ? in_mtree_find(mg->mg_tree, ifindex) : nullptr;
}

// Joins one interface to a group, or adds a user if it is already a member. ig_users counts joins
// on an interface while mg_members counts interfaces: two sockets on one unit give 2 and 1. Each
// in_grentry handed out must be given back with one in_remgroup.
int in_addgroup(uint32_t group, uint32_t ifindex, struct in_grentry **out)
{
	*out = nullptr;
	iff_t *iff, *liff;
	join_state s = {};
	if (int e = join_checks(group, ifindex, &iff, &s.rtb, &liff))
		return e;
	s.mg = in_mgroup_find(s.rtb, group);
	if (s.mg != nullptr) {
		if (struct in_grentry *g = in_mtree_find(s.mg->mg_tree, ifindex)) {
			g->ig_users++;
			*out = g;
			return 0;
		}
	} else {
		s.mg = new_group_nh(s.rtb, liff, group, iff);
		if (s.mg == nullptr)
			return ENOBUFS;
		s.new_nh = true;
	}
	s.mif = in_ifmulti_find(ifindex);
	if (s.mif == nullptr) {
		s.mif = (struct in_ifmulti *)malloc(sizeof *s.mif, M_INIFMULTI, M_NOWAIT | M_ZERO);
		if (s.mif == nullptr)
			return undo_join(&s, ENOBUFS);
		s.mif->im_ifindex = ifindex;
		s.mif->im_table_id = iff->iff_table_id;
		if (link_ifmulti(s.mif) != 0) {
			free(s.mif, M_INIFMULTI);
			return undo_join(&s, ENOBUFS);
		}
		s.new_mif = true;
	}
	s.g = (struct in_grentry *)malloc(sizeof *s.g, M_INGRENTRY, M_NOWAIT | M_ZERO);
	if (s.g == nullptr)
		return undo_join(&s, ENOBUFS);
	s.g->ig_ifindex = ifindex;
	s.g->ig_users = 1;
	s.g->ig_nh = s.mg;
	if (s.new_nh) {
		rtentry_t *rt = rt_add(s.rtb, 32, (const uint8_t *)&group, 0, RTT_MGROUP, 0, 0,
				       &s.mg->mg_nh, route_data(s.mg));
		if (rt == nullptr)
			return undo_join(&s, ENOBUFS);
		s.mg->mg_route = rt;
		s.mg->mg_nh.rnh_rt = rt;
	}
	// The filter is the last step that can fail. It runs before the trie insertion, the attach and
	// the report, so a refusal is undone without anyone having heard of the group.
	if (int e = group_filter(iff, MF_ADD, group))
		return undo_join(&s, e);
	if (s.new_nh) {
		rt_change_flags(s.mg->mg_route, s.mg->mg_route->rt_flags | 0x10);
		rnh_attach(&s.mg->mg_nh);
	}
	in_mtree_insert(&s.mg->mg_tree, s.g);
	s.mg->mg_members++;
	*out = s.g;
	// IGMP is told only when the membership is in the trie and counted, and the routing socket
	// after that, only for a group this join created.
	igmp_joingroup(s.mif, s.g);
	if (s.new_nh)
		report(1, s.mg->mg_route);
	return 0;
}

void in_remgroup(struct in_grentry *g)
{
	// Earlier users only lower the count; the filter, IGMP and the trie change with the last one.
	if (g->ig_users > 1) {
		g->ig_users--;
		return;
	}
	struct in_ifmulti *mif = in_ifmulti_find(g->ig_ifindex);
	if (mif == nullptr)
		panic("in_remgroup no mif");
	// IGMP leaves while the membership and its next hop are intact. The group address is copied
	// out of the next hop here because retire_group may end that next hop's life.
	igmp_leavegroup(mif, g);
	struct in_mgroup_nh *mg = g->ig_nh;
	uint32_t group;
	memcpy(&group, &mg->mg_sin.sin_addr, 4);
	group_filter(ip_ifl_family(g->ig_ifindex), MF_REMOVE, group);
	rtb_t *rtb = rt_table_get(2, mg->mg_nh.rnh_table_id);
	if (!in_mtree_remove(&mg->mg_tree, g))
		panic("in_remgroup no entry");
	if (mg->mg_tree == nullptr) {
		// The count is cleared before the group is retired, as in_mgroup_free refuses a next hop
		// that still has members.
		mg->mg_members = 0;
		retire_group(rtb, mg);
	} else {
		mg->mg_members--;
	}
	free(g, M_INGRENTRY);
	drop_ifmulti(mif);
}

// The daemon's own group route: made without members, or the one the
// joins already made.
int in_add_mgroup(rtb_t *rtb, uint32_t group, rtentry_t **out)
{
	*out = nullptr;
	if (int e = group_checks(group))
		return e;
	if (rtb == nullptr)
		return ENOENT;
	if (struct in_mgroup_nh *mg = in_mgroup_find(rtb, group)) {
		*out = mg->mg_route;
		return 0;
	}
	iff_t *liff = local_family(rtb->rtb_id);
	if (liff == nullptr)
		return ENOENT;
	struct in_mgroup_nh *mg = new_group_nh(rtb, liff, group, liff, replicated_index());
	if (mg == nullptr)
		return ENOBUFS;
	rtentry_t *rt = rt_add(rtb, 32, (const uint8_t *)&group, 0, RTT_MGROUP, 0, 0, &mg->mg_nh,
			       route_data(mg));
	if (rt == nullptr) {
		free_group_nh(mg);
		return ENOBUFS;
	}
	mg->mg_route = rt;
	mg->mg_nh.rnh_rt = rt;
	rnh_attach(&mg->mg_nh);
	report(1, rt);
	*out = rt;
	return 0;
}

// Refuses with EADDRINUSE while any interface is a member, so a routing request cannot pull a
// group away from its sockets. A next hop of another type gets EINVAL.
int in_rem_mgroup(rnh_t *nh)
{
	struct in_mgroup_nh *mg = as_mgroup(nh);
	if (mg == nullptr)
		return EINVAL;
	if (mg->mg_members != 0)
		return EADDRINUSE;
	retire_group(rt_table_get(2, nh->rnh_table_id), mg);
	return 0;
}

} // extern "C"

namespace {

int mgroup_get(rtb_t *rtb, uint16_t plen, const uint8_t *prefix, rtentry_t **out)
{
	if (plen != 32)
		return EINVAL;
	uint32_t group;
	memcpy(&group, prefix, 4);
	struct in_mgroup_nh *mg = in_mgroup_find(rtb, group);
	if (mg == nullptr || mg->mg_route == nullptr)
		return ENOENT;
	*out = mg->mg_route;
	return 0;
}

// The next /32 after the group (or after 224/4) whose same-prefix chain
// holds a group route.
int mgroup_next(rtb_t *rtb, uint16_t plen, const uint8_t *prefix, rtentry_t **out)
{
	static const uint8_t block[4] = {224, 0, 0, 0};
	if (plen != 32 && plen != 0)
		return EINVAL;
	const struct rn_table_ops_t *ops = rtb_rn_ops(rtb);
	rtentry_t *rt = ops->rn_findnext(rtb, plen == 32 ? 32 : 4, plen == 32 ? prefix : block,
					 0xff, 0, 0, 0);
	for (; rt != nullptr; rt = ops->rn_getnext(rtb, rt, 1)) {
		rt = rt_first(rt);
		if (rt->rt_plen != 32)
			continue;
		for (rtentry_t *r = rt; r != nullptr; r = r->rt_next)
			if (r->rt_type == RTT_MGROUP && as_mgroup(r->rt_nh) != nullptr) {
				*out = r;
				return 0;
			}
	}
	return ENOENT;
}

int mgroup_delete(rtb_t *rtb, uint16_t plen, const uint8_t *prefix)
{
	rtentry_t *rt = nullptr;
	// A missing group is reported as EADDRNOTAVAIL for deletes, not as the ENOENT that lookups
	// give.
	if (int e = mgroup_get(rtb, plen, prefix, &rt))
		return e == ENOENT ? EADDRNOTAVAIL : e;
	rnh_t *nh = rt->rt_nh;
	// On a replica the request must name the index of the next hop actually held. If it carries
	// 900 and the group now has 901, the delete belongs to another next hop: it is counted,
	// answered with success and changes nothing.
	if (IS_REPLICATED() && replicated_index() != nh->rnh_index) {
		in_mgroup_nh_duplicate_delete++;
		return 0;
	}
	return in_rem_mgroup(nh);
}

} // namespace

extern "C" {

// The table's group-route operation of routing-socket requests: 1 add,
// 3 delete, 4 get, 5 get-next.
int in_mgroup(rtb_t *rtb, int op, uint16_t plen, const uint8_t *prefix, rtentry_t **out)
{
	*out = nullptr;
	if (rtb == nullptr)
		return ENOENT;
	uint32_t group;
	switch (op) {
	case 1:
		if (plen != 32)
			return EINVAL;
		memcpy(&group, prefix, 4);
		return in_add_mgroup(rtb, group, out);
	case 3:
		return mgroup_delete(rtb, plen, prefix);
	case 4:
		return mgroup_get(rtb, plen, prefix, out);
	case 5:
		return mgroup_next(rtb, plen, prefix, out);
	default:
		// An unknown operation is unsupported only if its prefix length is valid; otherwise the
		// length is the error.
		return plen == 32 ? EOPNOTSUPP : EINVAL;
	}
}

// Received group traffic goes up only on member units; sent traffic
// leaves by the unit the sender chose.
int in_mgroup_output(rnh_t *nh, struct mbuf *m, int flags)
{
	auto *mg = (struct in_mgroup_nh *)nh;
	// A forwarding next hop takes over in both directions, before the membership test.
	if (mg->mg_fwd != nullptr)
		return mg->mg_fwd->rnh_output(mg->mg_fwd, m, flags);
	if (flags & 0x1) {
		// The trie is keyed by interface index, so the receiving unit can be looked up directly. A
		// unit that has not joined drops the packet even though the group's route matched.
		if (in_mtree_find(mg->mg_tree, m->m_pkthdr.rcvif) == nullptr) {
			m_freem(m);
			return EHOSTUNREACH;
		}
		m->m_flags |= M_BMCAST;
		return ip_input(nh, m, flags);
	}
	// There is no fallback unit: a send with ifl_out 0, or on a unit that has no moutput or
	// carries flag 0x40 on itself or its device, is freed with EHOSTUNREACH.
	uint32_t out = m->m_pkthdr.ifl_out;
	iff_t *iff = out != 0 ? ip_ifl_family(out) : nullptr;
	ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	if (ifl == nullptr || iff->iff_procs == nullptr || iff->iff_procs->moutput == nullptr ||
	    (ifl->ifl_flags & 0x40) || (ifl->ifl_dev != nullptr && (ifl->ifl_dev->ifd_flags & 0x40))) {
		m_freem(m);
		return EHOSTUNREACH;
	}
	return iff->iff_procs->moutput(iff, m, nh);
}

// Forwarding next hop chosen by the route layer; a multicast discard
// leaves none.
int in_mgroup_change(rtb_t *, void *, rtentry_t *rt, rnh_t *fwd)
{
	struct in_mgroup_nh *mg = rt != nullptr ? as_mgroup(rt->rt_nh) : nullptr;
	// The early return for an unchanged next hop also protects the release below, which would
	// otherwise drop the reference on the very next hop about to be taken.
	if (mg == nullptr || mg->mg_fwd == fwd)
		return 1;
	release_fwd(mg);
	if (fwd != nullptr && fwd->rnh_type != RNH_MDISCARD) {
		rnh_ref(fwd);
		mg->mg_fwd = fwd;
	}
	rnh_change(&mg->mg_nh);
	return 1;
}

// Does nothing while interfaces are members, because their in_grentry records point at this next
// hop through ig_nh.
void in_mgroup_free(rnh_t *nh)
{
	auto *mg = (struct in_mgroup_nh *)nh;
	if (mg->mg_members != 0)
		return;
	release_fwd(mg);
	rnh_free(nh);
}

// A unit's memberships belong to the table they were made in: an IPv4
// family of another table may not come while they last.
int in_mcast_check_iff(iff_t *iff, ifl_t *ifl)
{
	if (iff == nullptr || ifl == nullptr || iff->iff_af != 2 || ifl->ifl_index == 0)
		return 0;
	struct in_ifmulti *mif = in_ifmulti_find(ifl->ifl_index);
	return mif != nullptr && mif->im_table_id != iff->iff_table_id ? EEXIST : 0;
}

// True when the group forwards to a next hop of type RNH_RESOLVE; a group without a forwarding
// next hop is not one.
int in_dud_mgroup(rnh_t *nh)
{
	struct in_mgroup_nh *mg = as_mgroup(nh);
	return mg != nullptr && mg->mg_fwd != nullptr && mg->mg_fwd->rnh_type == RNH_RESOLVE;
}

// A table being deleted lets its clones go; group routes stay with their
// members (a replica frees a group next hop nothing holds).
int in_remove_clone(rtb_t *rtb, rtentry_t *rt)
{
	if (rt->rt_type <= 12)
		return 0;
	if (struct in_mgroup_nh *mg = as_mgroup(rt->rt_nh)) {
		// The route goes before its next hop: it would name freed memory.
		if (IS_REPLICATED() && mg->mg_nh.rnh_refcnt == 0 && mg->mg_members == 0) {
			remove_route(rtb, mg);
			in_mgroup_free(&mg->mg_nh);
		}
		return 0;
	}
	// A result of 2 from rt_clone_change means that no delete is made here; for any other result
	// the route is deleted.
	if (rt_clone_change(rtb, rt, nullptr) != 2)
		rt_delete(rtb, rt);
	return 0;
}

} // extern "C"
