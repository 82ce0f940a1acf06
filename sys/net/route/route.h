#pragma once
// Routes and the lookup structure every route table keeps them in.

#include "net/if/if_gen.h"
#include "net/nexthop/rnh.h"
#include "net/route/rt_table.h"

struct rtentry;
struct rtr_config;

// Data a route's creator hangs on it.
struct rt_data {
	struct rtentry *rd_rt;         // back-link, cleared when the route goes
	int (*rd_hook)(struct rtb *rtb, int kind, struct rtentry *rt, rnh_t *nh);
	uint16_t rd_kind;
	uint16_t rd_word;
	uint32_t rd_word2;
};
static_assert(sizeof(void *) != 4 || sizeof(struct rt_data) == 16);
#define RTD_OPAQUE 9

typedef struct rtentry {
	void *rt_node;
	struct rtentry *rt_next;
	struct rt_data *rt_data;
	rnh_t *rt_nh;
	void *rt_cos;
	rnh_t *rt_rpf_nh;
	rnh_t *rt_nh2;
	struct ifstate *rt_ifstate;
	uint32_t rt_ifindex;
	uint32_t rt_clone_refs;
	uint32_t rt_flags;
	uint16_t rt_plen;
	uint16_t rt_word1;
	uint16_t rt_word2;
	uint16_t rt_table_id;
	uint16_t rt_kflags;
	uint8_t rt_lrid;
	uint8_t rt_type;
	uint8_t rt_proto;
	uint32_t rt_aux;
	uint32_t rt_prefix[1];         // as many words as the length needs
} rtentry_t;

// The longest key the lookup structure holds: 64 bytes, beyond every
// family's addresses.
#define RN_KEY_BITS 512

#define RTT_USER 1
#define RTT_PERM 5
#define RTT_IF 7
#define RTT_IF_DOWN 10
#define RTT_CLONE 13
#define RTT_IFCLONE 14

#define RTF_IFCHECK 0x4            // applies only to packets of rt_ifindex
#define RTF_COUNTERS 0x8
#define RTF_HASH_MEMBER 0x10       // a list member is chosen by hashing the prefix
#define RTF_NH_NOUNIT 0x40         // the next hop was asked for without a unit (family 37)
#define RTF_NH2 0x20000
#define RTF_STORE_MASK 0x3fbe7fu

// The counters block a route with RTF_COUNTERS carries after its prefix.
struct rt_counters {
	uint64_t rc_bytes;
	uint64_t rc_packets;
	uint32_t rc_words[5];
};

typedef int (*rn_walk_fn)(void *arg, rtentry_t *rt);
typedef void (*rn_free_fn)(void *arg, rtentry_t *rt);

struct rn_table_ops_t {
	rtentry_t *(*rn_find)(rtb_t *rtb, uint16_t plen, const uint8_t *key, uint8_t types,
			      uint32_t ifindex, uint16_t kind, uint16_t word);
	rtentry_t *(*rn_findnext)(rtb_t *rtb, uint16_t plen, const uint8_t *key, uint8_t types,
				  uint32_t ifindex, uint16_t kind, uint16_t word);
	rtentry_t *(*rn_getnext)(rtb_t *rtb, rtentry_t *rt, int flag);
	int (*rn_walk)(rtb_t *rtb, rtentry_t *start, int op, uint32_t ifindex, uint32_t value,
		       rn_walk_fn fn, void *arg, int include_start);
	rtentry_t *(*rn_match)(rtb_t *rtb, int mode, uint16_t keybits, const uint8_t *key,
			       uint32_t ifindex);
	int (*rn_add)(rtb_t *rtb, rtentry_t *rt);
	int (*rn_delete)(rtb_t *rtb, rtentry_t *rt);
	void (*rn_change)(rtb_t *rtb, rtentry_t *old_rt, rtentry_t *new_rt);
	void (*rn_retype)(rtb_t *rtb, rtentry_t *rt, uint8_t type);
	void (*rn_free)(rtb_t *rtb, rn_free_fn fn, void *arg);
	rtentry_t *(*rn_lookup)(rtb_t *rtb, const uint8_t *key);
};

// Nodes of the lookup structure. A branching node ends before rn_list.
struct rnode {
	struct rnode *rn_parent;
	void *rn_child[2];
	uint16_t rn_bit;
	uint16_t rn_flags;
	rtentry_t *rn_list;
};
#define RNF_OWN 0x01
#define RNF_LLEAF 0x02
#define RNF_LEMPTY 0x04
#define RNF_RLEAF 0x08
#define RNF_REMPTY 0x10
#define RNF_ODDHEAD 0x20           // the own list's head has an odd type
#define RNF_ROUTE 0x8000           // allocated as a route node

struct rcache_entry {
	struct rnode *rc_subtree;
	rtentry_t *rc_short;
};
#define RN_INIT_CACHE 0x1
#define RCACHE_ENTRIES 256
// Behind the 256 first-byte entries the same block holds the wide start
// index: for every value of a key's first RCACHE_WIDE_BITS bits, the node
// where a descent testing only those bits stops. Every key of at least
// that many bits passes through it, so a lookup may start there.
#define RCACHE_WIDE_BITS 16
#define RCACHE_WIDE_ENTRIES (1u << RCACHE_WIDE_BITS)
#define RCACHE_SIZE \
	(RCACHE_ENTRIES * sizeof(struct rcache_entry) + RCACHE_WIDE_ENTRIES * sizeof(void *))
static inline struct rnode **rcache_wide(void *rcache)
{
	return (struct rnode **)((struct rcache_entry *)rcache + RCACHE_ENTRIES);
}

MALLOC_DECLARE(M_RNODE);
MALLOC_DECLARE(M_RCACHE);
MALLOC_DECLARE(M_RFWD);

MALLOC_DECLARE(M_RTDATA);

// A route request as the routing socket hands it over. The gateway and
// addresses are byte 0 length, byte 1 family, then the address.
struct rt_req {
	uint16_t rq_plen;
	const uint8_t *rq_prefix;
	uint8_t rq_type;
	uint32_t rq_flags;
	uint32_t rq_ifindex;
	uint8_t rq_nh_type;
	uint8_t rq_nh_flags;
	uint32_t rq_nh_index;
	uint32_t rq_nh_ifindex;
	const uint8_t *rq_gw;
	uint16_t rq_data_kind;
	const void *rq_opaque;
	uint32_t rq_opaque_len;
	uint16_t rq_opaque_type;
	const void *rq_cos;
	uint16_t rq_word1;
	uint16_t rq_word2;
	uint16_t rq_nh_val16;
	uint32_t rq_nh_val32;
	uint8_t rq_local_af;
	uint32_t rq_members;
	uint32_t rq_nh2_index;
	uint8_t rq_info_kind;
	uint32_t rq_ctx_words[2];
	const struct rnh_tlv *rq_tlvs;
	const void *rq_list;            // unilist or indexed member descriptors
	uint16_t rq_list_len;
	const struct rtr_config *rq_resolve; // a resolve next hop's parameter and owner
};
#define RT_ADDI_ENTRIES 75

// What an interface family's route procedure is given.
struct rt_iff_req {
	rtb_t *ir_rtb;
	int ir_op;
	const struct rt_req *ir_req;
	rtentry_t **ir_out;
};

__BEGIN_DECLS
extern const struct rn_table_ops_t rn_table_ops;
extern uint32_t rn_alloc_failed;
// Node allocations left before they fail (negative: no limit); how tests
// reach the out-of-memory paths of adds, deletes and table set-up.
extern int rn_node_budget;
// The node zones: branching nodes, route nodes.
extern struct uma_zone *rn_zones[2];
// The forwarding index (16-8-8 blocks of answers beside the tree, for
// tables of 32-bit keys): made once a table holds rn_fwd_min_routes
// routes; its blocks may take rn_fwd_route_bytes a route (beyond a floor)
// before it gives up and the table is answered by the tree again.
extern uint32_t rn_fwd_min_routes;
extern uint32_t rn_fwd_route_bytes;
extern uint32_t rn_fwd_wide_routes; // routes from which the top level is 24 bits
// Allocations of the index left before they fail (negative: no limit).
extern int rn_fwd_alloc_budget;
extern uint32_t rn_fwd_fallbacks;   // times an index gave up
extern uint32_t rn_fwd_bytes;       // held by every table's index
extern uint32_t rn_fwd_tables;      // tables answered by an index
struct rn_fwd_stats {
	uint32_t fs_active;             // lookups are answered by the index
	uint32_t fs_bytes;
	uint32_t fs_blocks;
	uint32_t fs_fallbacks;
	uint32_t fs_top_bits;           // the top level's bits (16 or 24), 0 when none
};
void rn_fwd_info(const rtb_t *rtb, struct rn_fwd_stats *st);
// The index's answer for a 32-bit key, from its top level (rtb_fwd_top,
// while set; bit 0 set there for a top of 24 bits, else 16). An entry is
// the answer or, with bit 0 set, the block of 256 entries for the next 8
// bits.
// Branches, not masks: in a large table nearly every entry at a level is
// of one kind (a 24-bit top holds answers, a 16-bit one blocks), so they
// are foreseen, and the fewer instructions leave more lookups in flight.
static inline rtentry_t *rn_fwd_answer(const void *top, const uint8_t *key)
{
	uint32_t k = (uint32_t)key[0] << 24 | (uint32_t)key[1] << 16 | (uint32_t)key[2] << 8 | key[3];
	uintptr_t tp = (uintptr_t)top;
	const uintptr_t *t = (const uintptr_t *)(tp & ~(uintptr_t)1);
	uintptr_t e;
	if (tp & 1) {
		e = t[k >> 8];
		if (e & 1)
			e = ((const uintptr_t *)(e - 1))[k & 0xff];
	} else {
		e = t[k >> 16];
		if (e & 1) {
			e = ((const uintptr_t *)(e - 1))[(k >> 8) & 0xff];
			if (e & 1)
				e = ((const uintptr_t *)(e - 1))[k & 0xff];
		}
	}
	return (rtentry_t *)e;
}
// The forwarding lookup by the tree's descent, index or not.
rtentry_t *rn_lookup_descent(rtb_t *rtb, const uint8_t *key);
extern const uint32_t prf_tbit[32];
extern const uint8_t prf_highbit[256];
extern const uint8_t prf_tmask[9];

int rn_init(rtb_t *rtb, int flags, rtentry_t *root);
rtentry_t *rt_first(rtentry_t *rt);
int rtb_get_def_rt_nh_type(rtb_t *rtb);
int rt_is_clonable(rtb_t *rtb, const rtentry_t *rt);

rtentry_t *rt_alloc(uint16_t plen, const uint8_t *prefix, uint8_t type, uint32_t ifindex,
		    uint32_t flags, rnh_t *nh, struct rt_data *rd);
void rt_free(rtentry_t *rt);
rtentry_t *rt_add(rtb_t *rtb, uint16_t plen, const uint8_t *prefix, uint32_t word, uint8_t type,
		  uint32_t ifindex, uint32_t flags, rnh_t *nh, struct rt_data *rd);
rtentry_t *rt_change(rtb_t *rtb, rtentry_t *rt, rnh_t *nh);
int rt_delete(rtb_t *rtb, rtentry_t *rt);
void rt_retype(rtb_t *rtb, rtentry_t *rt, uint8_t type);
struct rt_ifdest_rec {
	rtb_t *ri_rtb;
	int ri_down;
};
void rt_change_ifdest_state(struct rt_ifdest_rec *rec, rtentry_t *rt);
void rt_change_ifindex(rtentry_t *rt, uint32_t ifindex);
void rt_change_flags(rtentry_t *rt, uint32_t flags);
int rtb_rt_add(rtb_t *rtb, rtentry_t *rt);
int rtb_rt_change(rtb_t *rtb, rtentry_t *old_rt, rtentry_t *new_rt);
int rtb_rt_delete(rtb_t *rtb, rtentry_t *rt);
rtentry_t *rt_clone_add(rtb_t *rtb, uint16_t plen, const uint8_t *prefix, uint8_t type,
			uint32_t ifindex, struct rt_data *rd);
int rt_get_scope(const rtentry_t *rt);
int rt_is_private(const rtentry_t *rt);
int rt_is_chassis_local(const rtentry_t *rt);
int rt_request_af_specific_update(void);
int rt_do_other_refs(void);
int rts_is_ifs_no_add_del_cancel(const rtentry_t *rt, int af);
int rt_clone_change(rtb_t *rtb, rtentry_t *clone, rnh_t *nh);
int rt_request(rtb_t *rtb, int op, const struct rt_req *rq, rnh_t *extra, rtentry_t **out,
	       void *tag, void *list_ctx, void *tlvs);
rtentry_t *rt_rtcb_getnext_rt(rtb_t *rtb, uint16_t plen, const uint8_t *prefix, uint8_t type,
			      uint32_t ifindex, uint16_t kind, uint16_t word);
int rt_nhfind(rtb_t *rtb, uint32_t ifindex, const uint8_t *gw, uint8_t nh_flags, uint32_t value,
	      uint32_t index, uint8_t info_kind, void *list_ctx, rnh_t **out, void *tag, int af,
	      int allow_bcast);
int get_rt_unicast_request_scope(rtb_t *rtb, uint32_t ifindex, const uint8_t *gw,
				 uint8_t info_kind, void *tag, int *scope);
int rnh_lookup_chk_nhtype(uint32_t index, int kind, rnh_t **out);
int rt_clone_change_rnh(rtb_t *rtb, rtentry_t *clone, rnh_t *nh, rnh_t *link, int kind);

// Forwarding lookup and the next hop that finally sends. None of these
// allocates or locks: they run per packet.
rnh_t *rt_lookup(struct iff *iff, const uint8_t *hdr, rtentry_t **out);
rnh_t *rtb_rt_lookup(rtb_t *rtb, const uint8_t *hdr, rtentry_t **out);
rnh_t *rt_lookup_internal(rtb_t *rtb, const uint8_t *hdr, rtentry_t **out);
rnh_t *rt_get_final_nexthop(rtentry_t *rt, int follow_indirect, int through, rtb_t *rtb,
			    int options);
rnh_t *rnh_get_final_nh(rtentry_t *rt, rnh_t *nh, int through, rtb_t *rtb, int options);
rnh_t *rt_get_minmtu_nexthop(rtentry_t *rt, rnh_t *nh, rtb_t *rtb);
void rt_update_used_first_nh_stats(uint8_t proto);
int rt_route_is_multicast(int af, const rtentry_t *rt);
int is_lac_nh(uint32_t ifl_index, uint32_t flags);
int is_lac_rt(uint32_t ifl_index, uint32_t flags, uint8_t proto);
int get_l3_proto(struct mbuf **m, int off, int extra, int *af);
struct rt_counters *rt_get_counters(rtentry_t *rt);

// Reverse-path data (op 1 gives it, op 3 takes it away; the walk flag
// extends it to the unit's interface routes below) and the references
// routes hold on unit indexes.
extern int debug_rt_prefix_ifl_idx_ref;
void rt_rpf_info_update(int op, rtentry_t *rt, int af, int walk);
int rt_rpf_info_update_work(int op, rtentry_t *rt, int af, int walk, struct ifstate *ifs);
int rt_rpf_info_update_if_rt(void *rec, rtentry_t *rt);
void rt_rpf_get_ifle_nhlist_index(rtentry_t *rt, uint16_t *list_index, uint32_t *nh_index);
int rt_prefix_ifl_index_ref(rtb_t *rtb, uint32_t ifl_index, uint16_t plen, int ref);
__END_DECLS

static inline const struct rn_table_ops_t *rtb_rn_ops(const rtb_t *rtb)
{
	return (const struct rn_table_ops_t *)rtb->rtb_ops;
}

// The table's procedures are the ones its index was made for
// (rtb_fwd_procs, its bit 0 aside).
static inline bool rtb_fwd_same_procs(const rtb_t *rtb)
{
	return ((uintptr_t)rtb->rtb_procs ^ (uintptr_t)rtb->rtb_fwd_procs) <= 1;
}

// The top level of a table's forwarding index while it answers the
// table's lookups: made by this structure for the table's present
// procedures (so its keys are 32 bits), else none. Only this structure
// sets rtb_fwd_top (rn_init sets the operations and clears it first), so
// a table of other operations has none.
static inline const void *rtb_fwd_index(const rtb_t *rtb)
{
	const void *top = rtb->rtb_fwd_top;
	if (top != nullptr && rtb_fwd_same_procs(rtb))
		return top;
	return nullptr;
}

// The same for a kind-1 match (the longest odd-typed head) over keys of
// `keybits` bits, as IPv4 forwarding asks: the index answers it from the
// key's first 32 bits in a table of a family's procedures while the table
// holds no longer route (those the tree compares in full). Either lack
// leaves bit 0 of rtb_fwd_procs set, so the procedures' word equals it
// only when the index may answer: per packet, three words are read.
static inline const void *rtb_fwd_index_match(const rtb_t *rtb, unsigned keybits)
{
	if (rtb == nullptr || keybits < 32)
		return nullptr;
	const void *top = rtb->rtb_fwd_top;
	if (top != nullptr && rtb->rtb_procs == rtb->rtb_fwd_procs)
		return top;
	return nullptr;
}

// A table's forwarding lookup, the index's answer taken here without the
// call through the operations when the table has one.
static inline rtentry_t *rtb_fwd_lookup(rtb_t *rtb, const uint8_t *key)
{
	if (const void *top = rtb_fwd_index(rtb))
		return rn_fwd_answer(top, key);
	return rtb_rn_ops(rtb)->rn_lookup(rtb, key);
}
