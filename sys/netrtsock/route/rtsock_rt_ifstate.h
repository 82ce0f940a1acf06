#pragma once
// Replication of routes, and the dependency order and delayed release of
// routes and next hops: what the route and next-hop core and the tests
// reach.

#include "netrtsock/core/rtsock.h"
#include "netrtsock/replication/rtsock_ifstate.h"
#include "sys/errno.h"
#include "sys/types.h"

struct rt_data;
struct rtentry;
struct rnh;
struct mbuf;

// Route flags the replication of routes keeps in rt_flags (none is
// stored across a change by the route core, so a change carries them).
#define RTF_IFS_KEEP_LATE 0x80   // a late client of types 2 and 3 still hears it
#define RTF_IFS_TYPE1 0x100      // replicated to client type 1 as well
#define RTF_IFS_RULE2_OFF 0x20   // a family-50 request of type 1 or 7 keeps it at type 0
// Bits of the route's second flag field (rt_kflags).
#define RTKF_IFS_DST_RT 0x2      // depends on the route its next hop leads to
#define RTKF_IFS_DEVICE 0x10     // depends on its next hop's device
#define RTKF_IFS_ALL_TYPES 0x200 // goes to client types 0 and 1

// The deleted route: what the delete message, info block and log read.
struct rt_snapshot {
	uint8_t rs_type;
	uint8_t rs_proto;
	uint8_t rs_nh_type;
	uint8_t rs_lrid;
	uint32_t rs_nh_index;
	uint32_t rs_word_a;
	uint16_t rs_plen;
	uint16_t rs_table_id;
	uint32_t rs_word_b;
	uint32_t rs_flags;
	struct rt_data *rs_data;
	uint16_t rs_flags2;
	uint32_t rs_nh_d;
	uint32_t rs_nh_b;
	uint8_t rs_prefix[];
};

// A delayed release: holds one next-hop reference under a record until
// no client still lacks the change that dropped it. The node's kind is 13
// for a route's old next hop, 10 for a next hop's member.
struct rts_delay_unref {
	struct ifstate_subs du_subs;
	struct rnh *du_nh;
};
static_assert(sizeof(void *) != 4 || sizeof(struct rts_delay_unref) == 48);

#define RTS_DELAY_KIND_RT 13
#define RTS_DELAY_KIND_RNH 10

typedef void (*rts_delay_done_fn)(struct ifstate_subs *node, int op, int rec_deleted);

// Counters of delayed releases and resolve entries.
struct rts_delay_stats {
	uint32_t rds_rt_queued, rds_rt_done;
	uint32_t rds_rnh_queued, rds_rnh_done;
	uint32_t rds_resolve;
};

// A resolve entry of a next hop's record: a route's prefix and the
// clients it is for.
struct rts_rnh_resolve {
	struct rts_rnh_resolve *rr_next;
	struct rts_rnh_resolve **rr_prevp;
	uint32_t rr_index;
	ifs_client_map rr_clients;
	uint16_t rr_plen;
	uint8_t rr_prefix[];
};
static_assert(sizeof(void *) != 4 || sizeof(struct rts_rnh_resolve) == 24);

// The one replace entry of a next hop's record.
struct rts_rnh_replace {
	uint32_t rp_index;
	ifs_client_map rp_clients;
};
static_assert(sizeof(void *) != 4 || sizeof(struct rts_rnh_replace) == 12);

struct rts_ifs_resolve_stats {
	uint32_t rs_entries;
};

// An acknowledgement entry: the word that says an acknowledgement is due.
struct ackmem_entry {
	uint32_t ae_pending;
};

__BEGIN_DECLS
extern const struct ifstate_methods rts_rt_methods;
extern struct rts_ifs_resolve_stats rts_ifs_resolve_stats;
int rts_rnh_resolve_ifstate_attach(const struct rtentry *rt, struct rnh *nh, uint32_t index,
				   struct ifstate_client *cl);
void rts_rnh_resolve_ident_free(struct rts_rnh_resolve *e);
void rts_rnh_resolve_list_free(struct ifstate *ifs);
struct rts_rnh_resolve *rts_rnh_resolve_list(struct ifstate *ifs);
int rts_rnh_replace_ifstate_attach(struct rnh *nh, uint32_t index);
void rts_rnh_replace_entry_free(struct ifstate *ifs);
struct rts_rnh_replace *rts_rnh_replace_entry(struct ifstate *ifs);
void rts_rnh_ifstate_process_ack(struct ifstate *ifs);
struct ackmem_entry *ackmem_update(struct ackmem_entry *e);
extern struct rts_delay_stats rts_delay_stats;
void rts_rt_ifstate_init(const void *arg);
int rts_rt_ifstate_change_for_type(struct rtentry *rt, int type);
int rts_rt_ifstate_change_for_typemask(struct rtentry *rt, uint32_t mask);
uint32_t rts_rtdelmlen(const struct rt_snapshot *s);
int rts_rtdelmput(const struct rt_snapshot *s, int af, uint32_t cookie, uint32_t word,
		  struct mbuf **chain);
// A multicast group route's delete (type 13), from the same snapshot.
uint32_t rts_mgrdelmlen(const struct rt_snapshot *s);
int rts_mgrdelmput(const struct rt_snapshot *s, int af, struct mbuf **chain);
struct rt_snapshot *rts_rt_ifstate_snapshot(struct ifstate *ifs);
int rts_rt_ifstate_af(struct ifstate *ifs);

struct ifstate *rts_rtb_ifstate_depend(struct ifstate_client *cl, struct ifstate **slot);
struct ifstate *rts_rt_ifstate_depend(struct ifstate_client *cl, struct ifstate **slot);
struct ifstate *rts_rnh_ifstate_depend(struct ifstate_client *cl, struct ifstate **slot);
// The parts of the next-hop and route depend methods reached by name.
struct ifstate *rts_rnh_ifstate_depend_traversal(struct ifstate_client *cl,
						 const struct rnh *nh);
int rnh_ifstate_depend_traversal_post(struct rnh *nh, struct rnh *parent, void *acc);
struct ifstate *rts_mcast_comp_depend(struct ifstate_client *cl, const struct rnh *nh);
struct ifstate *rts_rnh_fmgrp_depend(struct ifstate_client *cl, const struct rnh *nh);
struct ifstate *rts_rnh_get_underlying_ifl_dependency(struct ifstate_client *cl,
						      const struct rnh *nh);
struct ifstate *rts_rt_af_specific_ifs_depend(struct ifstate_client *cl,
					      const struct rtentry *rt, int af);
int rt_delay_ifs_unref(struct ifstate *ifs, struct rnh *nh, rts_delay_done_fn done);
int rnh_delay_ifs_unref(struct ifstate *ifs, struct rnh *nh, rts_delay_done_fn done);
int rnh_delay_unref(struct rnh *owner, struct rnh *member);
void rt_delay_unref_op_done(struct ifstate_subs *node, int op, int rec_deleted);
void rnh_delay_unref_op_done(struct ifstate_subs *node, int op, int rec_deleted);
void rt_delay_irb_cnh_unref(void);
// An indirect next hop whose target is of the given kind.
int rnh_indirect_to(const struct rnh *nh, int kind);
// The acknowledgement layer's clear hook: no process needs
// acknowledgements here, so it has nothing to clear and answers 0.
int ku_ackentry_clear(void);
// Each 0 answer of the clear hook, counted.
extern uint32_t ku_ack_stats;
// A deleted route's or next hop's acknowledgement entry goes when the
// record waits for one from a known writer.
void rts_ifs_ack_clear(struct ifstate *ifs);
__END_DECLS

// What the replication methods of tables, routes and next hops share.
// The record names the writer of the add or change that queued it.
static inline void rts_ifs_stamp(struct ifstate *ifs)
{
	ifs->rts_ifs_rtsid = (uint8_t)rts_ifstate_sender_rtsid();
	ifs->rts_ifs_pid = (uint32_t)rts_ifstate_sender_pid();
}

// The control block of a routing socket's client, from its owner slot.
static inline routecb_t *rts_ifs_owner_rtcb(void *owner)
{
	return owner != nullptr
		   ? (routecb_t *)((char *)owner - __builtin_offsetof(routecb_t, rtcb_ifs_client))
		   : nullptr;
}

// Hands a built message to the client; a message not taken is freed.
static inline int rts_ifs_deliver(int e, struct mbuf *chain, void *info, routecb_t *rtcb)
{
	if (e == 0 && (e = rts_inputifstate_idl(chain, info, rtcb)) == 0)
		return 0;
	if (chain != nullptr)
		rtsm_mbuf_free(chain);
	return e;
}

// One client's message about a record: the delete built from the
// snapshot, or the live object's message. A builder answers -1 for a
// client that is not to hear of the object and EINVAL for a live object
// that is gone; either way nothing is sent.
template <class Del, class Live>
static inline int rts_ifs_asyncmsg(int op, void *info, void *owner, Del del, Live live)
{
	routecb_t *rtcb = rts_ifs_owner_rtcb(owner);
	if (rtcb == nullptr)
		return EINVAL;
	struct mbuf *chain = nullptr;
	int e = op == RTM_DELETE ? del(rtcb, &chain) : live(rtcb, &chain);
	return rts_ifs_deliver(e, chain, info, rtcb);
}

// The handles of a record's sub-structure requests: the list head and the
// per-client bitmap pair.
static inline void *rts_ifs_subs_handle(int kind, void **list, ifs_client_map *map)
{
	if (kind == IFS_HANDLE_SUBS)
		return list;
	if (kind == IFS_HANDLE_MAP)
		return map;
	return nullptr;
}

// A delete message's zeroed body with its legacy header (operation 3) as
// the first block of a new chain; NULL when no buffer can be had.
__BEGIN_DECLS
void *rts_delmsg_alloc(uint32_t size, uint8_t version, uint8_t type, uint32_t msglen,
		       struct mbuf **chain);
__END_DECLS
