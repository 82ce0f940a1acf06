#pragma once
// IPv4 multicast groups: one group next hop (kind 13) per group and table,
// holding a tree of the member interfaces; per interface, the IGMP state.

#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "netinet/in_var.h"
#include "sys/malloc.h"

struct in_mgroup_nh;

// One group joined on one logical interface.
struct in_grentry {
	struct in_grentry *ig_left;
	struct in_grentry *ig_right;
	uint32_t ig_ifindex;       // the tree key
	uint32_t ig_bit;           // key bit tested here; all ones for a lone root
	uint16_t ig_other;         // another host reported the group last
	uint16_t ig_users;
	uint32_t ig_rtime;         // pending report time, 0 when none
	struct in_mgroup_nh *ig_nh;
	struct in_grentry *ig_prev;
	struct in_grentry *ig_next;
};
static_assert(sizeof(void *) != 4 || sizeof(struct in_grentry) == 36);

// The IGMP state of one logical interface's memberships.
struct in_ifmulti {
	uint32_t im_ifindex;
	uint32_t im_idle_count;
	uint32_t im_next_time;
	uint32_t im_v1_until;
	uint16_t im_table_id;
	struct in_grentry *im_pending;
	struct in_grentry *im_idle;
	struct in_ifmulti *im_prev;
	struct in_ifmulti *im_next;
};
static_assert(sizeof(void *) != 4 || sizeof(struct in_ifmulti) == 36);

// The route, hook and hook word after the common part are the group
// route's data: the route layer calls the hook with the next hop a
// covering route gives the group.
struct in_mgroup_nh {
	rnh_t mg_nh;
	rtentry_t *mg_route;
	int (*mg_change)(rtb_t *rtb, void *arg, rtentry_t *rt, rnh_t *fwd);
	uint16_t mg_hook;
	uint32_t mg_members;
	rnh_t *mg_fwd;
	struct in_grentry *mg_tree;
	struct sockaddr_in mg_sin;
};
static_assert(offsetof(struct in_mgroup_nh, mg_change) - offsetof(struct in_mgroup_nh, mg_route) ==
	      offsetof(struct rt_data, rd_hook));
static_assert(offsetof(struct in_mgroup_nh, mg_hook) - offsetof(struct in_mgroup_nh, mg_route) ==
	      offsetof(struct rt_data, rd_kind));
static_assert(offsetof(struct in_mgroup_nh, mg_members) -
		      offsetof(struct in_mgroup_nh, mg_route) ==
	      offsetof(struct rt_data, rd_word2));

MALLOC_DECLARE(M_INGRENTRY);
MALLOC_DECLARE(M_INIFMULTI);

__BEGIN_DECLS
extern struct in_ifmulti *in_ifmulti_active;
extern struct in_ifmulti *in_ifmulti_inactive;

// The member tree on its own (a Patricia trie keyed by interface index).
struct in_grentry *in_mtree_find(struct in_grentry *root, uint32_t key);
void in_mtree_insert(struct in_grentry **root, struct in_grentry *n);
int in_mtree_remove(struct in_grentry **root, struct in_grentry *d);

struct in_ifmulti *in_ifmulti_find(uint32_t ifindex);
void in_ifmulti_unlink(struct in_ifmulti *m);

// IGMP (igmp.cc).
struct igmpstat {
	uint32_t igps_rcv_total;
	uint32_t igps_rcv_tooshort;
	uint32_t igps_rcv_badsum;
	uint32_t igps_rcv_queries;
	uint32_t igps_rcv_badqueries;
	uint32_t igps_rcv_reports;
	uint32_t igps_rcv_badreports;
	uint32_t igps_rcv_ourreports;
	uint32_t igps_snd_reports;
};
static_assert(sizeof(struct igmpstat) == 36);
extern struct igmpstat igmpstat;
extern uint32_t igmp_next_time;
uint32_t igmp_time(void);
void igmp_init(void);
void igmp_input(struct mbuf *m, int off);
void igmp_joingroup(struct in_ifmulti *mif, struct in_grentry *g);
void igmp_leavegroup(struct in_ifmulti *mif, struct in_grentry *g);
void igmp_ifchange(iff_t *iff);
void igmp_timeout(void *arg);
struct in_mgroup_nh *in_mgroup_find(rtb_t *rtb, uint32_t group);
struct in_grentry *in_grentry_find(rtb_t *rtb, uint32_t group, uint32_t ifindex);
int in_addgroup(uint32_t group, uint32_t ifindex, struct in_grentry **out);
void in_remgroup(struct in_grentry *g);
int in_mgroup_output(rnh_t *nh, struct mbuf *m, int flags);
void in_mgroup_free(rnh_t *nh);
int in_mgroup_change(rtb_t *rtb, void *arg, rtentry_t *rt, rnh_t *fwd);
int in_dud_mgroup(rnh_t *nh);
int in_mcast_check_iff(iff_t *iff, ifl_t *ifl);

struct sockopt;
struct inpcb;
int ip_setmoptions(struct sockopt *sopt, struct inpcb *inp, void **head);
void ip_freemoptions(struct mbuf *chain);
__END_DECLS
