#pragma once
// Next hops: the common part every kind begins with. The kinds, their
// life cycle and requests build on it.

#include "sys/malloc.h"
#include "sys/types.h"

struct rtentry;
struct iff;
struct ifl;
struct ifa;
struct mbuf;
struct sockaddr;
struct ifstate;
struct assoc_event_t;

enum {
	RNH_DISCARD = 0,
	RNH_REJECT = 1,
	RNH_UNICAST = 2,
	RNH_UNILIST = 3,
	RNH_INDEXED = 4,
	RNH_INDIRECT = 5,
	RNH_HOLD = 6,
	RNH_RESOLVE = 7,
	RNH_LOCAL = 8,
	RNH_RECEIVE = 9,
	RNH_MULTIRT = 10,
	RNH_BCAST = 11,
	RNH_MCAST = 12,
	RNH_MGROUP = 13,
	RNH_MDISCARD = 14,
	RNH_TABLE = 15,
	RNH_PROHIBIT = 16,
	RNH_IFLIST = 19,
	RNH_SAMPLE = 20,
	RNH_FLOOD = 21,
	RNH_SERVICE = 22,
	RNH_MCHILD = 23,
	RNH_COMPOSITE = 24,
};

typedef struct rnh {
	struct rtentry *rnh_rt;
	int (*rnh_output)(struct rnh *nh, struct mbuf *m, int flags);
	void (*rnh_free_fn)(struct rnh *nh);
	struct rnh *(*rnh_minmtu)(struct rnh *nh, uint32_t *mtu);
	struct iff *rnh_iff;
	struct sockaddr *rnh_addr;
	void *rnh_ll;
	uint32_t rnh_refcnt;
	uint32_t rnh_index;
	uint32_t rnh_gen;
	uint8_t rnh_type;
	uint8_t rnh_rptd_type;
	uint8_t rnh_flags;
	uint8_t rnh_af;
	uint8_t rnh_fam_byte;
	uint8_t rnh_pfe;
	uint8_t rnh_req_kind;
	uint8_t rnh_stats_flags;    // the last statistics request's flags byte
	struct ifstate *rnh_ifstate;
	uint32_t rnh_kind_words[3];
	uint16_t rnh_table_id;
	uint16_t rnh_adders_idx;
	uint32_t rnh_fam_flags;
	uint32_t rnh_kflags;
	uint32_t rnh_val1;
	uint32_t rnh_subnh_index;
	uint32_t rnh_val2;
	uint32_t rnh_dc_val;
	uint32_t rnh_ifl_index;
	uint32_t rnh_val3;
	uint32_t rnh_hw_id;
	uint32_t rnh_uflags;
	void *rnh_opaque;
	struct assoc_event_t *rnh_assoc;
	uint32_t rnh_fam_word;
	uint32_t rnh_packets;       // packets sent through it
	uint64_t rnh_bytes;
} rnh_t;

static inline void rnh_count_packet(rnh_t *nh, uint32_t len)
{
	nh->rnh_packets++;
	nh->rnh_bytes += len;
}

// Kinds that must hear when their family goes carry this link first in
// their own fields, right after the common part.
struct rnh_iff_link {
	void (*ril_notify)(rnh_t *nh);
	rnh_t *ril_next;
	rnh_t **ril_prevp;
};
struct rnh_iff_nh {
	rnh_t common;
	struct rnh_iff_link link;
};

MALLOC_DECLARE(M_RNH_IFF_LIST);

__BEGIN_DECLS
int rnh_iff_add_nh(rnh_t *nh);
void rnh_iff_delete_nh(rnh_t *nh);
void rnh_iff_delete_notify(struct iff *iff);
struct rnh_iff_list *rnh_iff_find_list(uint32_t ifl_index, uint8_t af);
void rnh_iff_patroot_init(void);
__END_DECLS

// Life flags (rnh_flags).
#define RNHF_DEFER 0x1      // dead, permanent discard, hold and table next hops
#define RNHF_NOFAMFREE 0x2  // the family's release is not called
#define RNHF_REFCNT 0x4     // lives by its references
#define RNHF_DEAD (RNHF_DEFER | RNHF_NOFAMFREE | RNHF_REFCNT)

// Kernel flags (rnh_kflags).
#define RNHKF_PRIVATE 0x1
#define RNHKF_HOLD 0x2
#define RNHKF_DELETED 0x4
#define RNHKF_FAMILY_NH 0x8
#define RNHKF_TABLE_REF 0x10
#define RNHKF_IS_TAG 0x20
#define RNHKF_MEMBER_DELETED 0x40
#define RNHKF_AF_FIXED 0x100
#define RNHKF_ADDERS 0x200
#define RNHKF_NO_NOREF 0x800
#define RNHKF_DERIVED_ASSOC 0x40000
#define RNHKF_PENDING 0x80000
#define RNHKF_CHASSIS_LOCAL 0x1000000
#define RNHKF_TOKEN_ASSOC 0x2000000

// Allocation scopes.
#define RNH_SCOPE_REGULAR 0
#define RNH_SCOPE_PRIVATE 1
#define RNH_SCOPE_CHASSIS_LOCAL 2

#define RNH_TYPE_MAX 31
#define RNH_FAM_BCAST_MASK 0xc00000u
#define RNH_ADDI_GEN_SLOT 74

// The tag block a tagged next hop carries right after the common part.
struct __attribute__((packed)) rnh_tag {
	uint32_t rt_words[4];
	uint8_t rt_kind;        // valid kinds 1..13
	uint8_t rt_byte;
	uint8_t rt_size;        // high nibble h, low l: h * 7 + l * 8 data bytes
	uint8_t *rt_data;
};
static_assert(sizeof(struct rnh_tag) == 19 + sizeof(void *));
static_assert(sizeof(void *) != 4 || sizeof(struct rnh_tag) == 23);
struct rnh_tagged {
	rnh_t common;
	struct rnh_tag rnh_tag;
};
// Bytes of a tag's variable data, from its size code.
static inline uint32_t rnh_tag_data_size(uint8_t code)
{
	return (uint32_t)(code >> 4) * 7 + (uint32_t)(code & 0xf) * 8;
}

// Opaque data records (rnh_opaque).
#define RNH_OPAQUE_REQUEST 0
#define RNH_OPAQUE_DISCARD 2
#define RNH_OPAQUE_MAX 1024
struct rnh_opaque_hdr {
	uint16_t ro_type;
	uint16_t ro_len;
	uint32_t ro_reserved;
};
static_assert(sizeof(struct rnh_opaque_hdr) == 8);
// The identity a detached next hop keeps for its reports.
struct rnh_discard_rec {
	struct rnh_opaque_hdr rd_hdr;
	void *rd_ifl;
	struct iff *rd_iff;
	void *rd_ll;
	int (*rd_output)(struct rnh *, struct mbuf *, int);
	struct sockaddr *rd_addr;
	const void *rd_procs;
	uint32_t rd_ifl_index;
	uint32_t rd_ifl_word;
	uint32_t rd_iff_word;
	uint8_t rd_af;
	uint8_t rd_rptd_type;
	char rd_name[60];
};

// A TLV as next-hop requests carry them (opaque data types 0x2000001 and
// 0x2000006 hold data).
struct rnh_tlv {
	uint32_t rt_type;
	uint32_t rt_len;
	const void *rt_data;
	struct rnh_tlv *rt_next;
};

// Hardware-token operations a platform module may install.
struct hw_token_procs {
	int (*needed)(rnh_t *nh);
	int (*alloc)(rnh_t *nh, uint32_t *token, int flags);
	int (*sub_alloc)(rnh_t *nh, uint32_t *token, int flags);
	void (*release)(rnh_t *nh);
	int (*kind11_change)(rnh_t *nh, void *tlvs);
	void (*index_release)(uint32_t index, uint32_t token, int valid_tag);
	int (*comp_alloc)(int a, rnh_t *comp);
	// A replication client acknowledged the next hop.
	void (*ack)(rnh_t *nh);
	// The forwarding-group object a next hop's replication waits for.
	struct ifstate *(*fmgrp_record)(rnh_t *nh);
	// Link next hops in the forwarding hardware: add and change leave
	// the token the hardware gave.
	int (*ucast_add)(rnh_t *nh, uint32_t *token);
	int (*bcast_add)(rnh_t *nh, uint32_t *token);
	int (*ucast_change)(rnh_t *nh, uint32_t *token);
	int (*bcast_change)(rnh_t *nh, uint32_t *token);
	int (*ucast_delete)(rnh_t *nh);
	int (*bcast_delete)(rnh_t *nh);
	// Ethernet units take a token with their first layer-3 family and
	// give it back with their last; a family's addresses take one on
	// their next hop while the family's token flag is on.
	int (*ifl_skip)(struct ifl *ifl);
	int (*ifl_alloc)(struct ifl *ifl, uint32_t *token);
	int (*ifl_release)(struct ifl *ifl, uint32_t token);
	int (*ifa_alloc)(struct ifa *ifa, rnh_t *nh, uint32_t *token);
	void (*ifa_release)(struct ifa *ifa, rnh_t *nh, int op);
};

// Usage records and RED state.
struct red_state {
	uint32_t red_min;
	uint32_t red_max;
	uint8_t red_flags;
	uint8_t red_wshift;
	uint8_t red_pshift;
	uint32_t red_avg;
	uint32_t *red_counter;
	int32_t red_count;      // packets since the last mark, -1 outside the band
	uint32_t red_rand;
};
struct rnh_rusage_rec {
	uint32_t ru_count;
	struct red_state ru_red;
};

#define RNH_RUSAGE_ADD 1
#define RNH_RUSAGE_CHANGE 2
#define RNH_RUSAGE_DELETE 3

MALLOC_DECLARE(M_RTNEXTHOP);

struct rtb;

__BEGIN_DECLS
extern struct itable32 *rnhnoreftable;
// Member indexes of next hops on container units, by next-hop index: up
// to 32 in four pages of eight (a platform module fills it).
struct rnh_cont_rec {
	uint32_t *rcr_pages[4];
};
extern struct itable32 *rnhconttable;
extern int rnh_frozen;
extern uint32_t rnh_generation;
extern const struct rnh_tag null_tag;
extern struct hw_token_procs *hw_token_procs;
extern struct rnh_rusage_rec *rnh_rusage[RNH_TYPE_MAX + 1];
extern int rnh_rusage_enable;
extern int rnh_rusage_hold_drop_factor;
extern uint16_t rnh_pplb_hashseed;
extern int route_private_rnh;

rnh_t *rnh_alloc2(size_t size, uint32_t index, int scope);
rnh_t *rnh_alloc(size_t size);
rnh_t *rnh_alloc2_with_tag(size_t size, uint32_t index, int scope, uint8_t extended);
int rnh_alloc_dead_nexthop(struct rtb *rtb, uint32_t index, rnh_t **out);
int rnh_alloc_dead_nexthop_given_size(struct rtb *rtb, uint32_t index, size_t size,
				      rnh_t **out);
int rnh_index_alloc(rnh_t *nh, uint32_t index, uint8_t range);
int rnh_attach(rnh_t *nh);
int rnh_change(rnh_t *nh);
void rnh_firstref(rnh_t *nh);
void rnh_noref(rnh_t *nh);
void rnh_detach(rnh_t *nh);
void rnh_delete(rnh_t *nh);
void rnh_free(rnh_t *nh);
void rnh_noref_cleanup(void);
void rnh_freeze(void);
void rnh_unfreeze(void);
int rnh_is_private(const rnh_t *nh);
int rnh_is_chassis_local(const rnh_t *nh);
int rnh_get_scope(const rnh_t *nh);
uint8_t rnh_get_nhid_range(const rnh_t *nh);
int rnh_get_af(const rnh_t *nh, uint8_t *af);
int rnh_set_pfe(rnh_t *nh, const uint8_t *pfe);
void rnh_set_tag(rnh_t *nh, const struct rnh_tag *tag, size_t offset);
int rnh_compare_tag(const rnh_t *nh, const struct rnh_tag *tag);
const struct rnh_tag *rnh_get_tag(const rnh_t *nh);
int rnh_has_valid_tag(const rnh_t *nh);
int rnh_needs_home_check(const rnh_t *nh);
int rnh_has_bridge_comp(const rnh_t *nh);
int rt_get_route_type(const struct rtentry *rt);
int rnh_get_backup_rnh_type(const struct rtentry *rt, const rnh_t *nh, int for_backup);
int rnh_get_opaque_data(const struct rnh_tlv *list, uint32_t type, void **data,
			uint32_t *len);
uint16_t rnh_pplb_get_hash_seed(void);
int decoupled_rtnh_supported(int type);
rnh_t *rnh_lookup_check(uint32_t index);
void rnh_assign_gen_num(rnh_t *nh, uint32_t gen);
// Creates the parking table and the usage records (interface start-up),
// and takes them down again (the tests).
int rnh_module_init(void);
void rnh_module_fini(void);

void rnh_rusage_init(void);
void rnh_rusage_fini(void);
void rnh_rusage_update(int op, rnh_t *nh);
int rnh_rusage_red_mark(int type);
int red_init(struct red_state *rs, uint32_t *counter, uint32_t min, uint32_t max,
	     uint32_t weight, uint32_t scale, uint8_t flags);
void red_average(struct red_state *rs);
int red_mark(struct red_state *rs);
void route_on_private_nh_set(const uint32_t *value);
void route_on_private_nh_get(uint32_t *value);
__END_DECLS

// Walks over next hops and their members; traversal callbacks answer a
// control code.
#define RNH_TRAV_GO 0
#define RNH_TRAV_STOP_ERR 1
#define RNH_TRAV_SKIP 2
#define RNH_TRAV_SKIP_POST 3
#define RNH_TRAV_STOP 4
typedef int (*rnh_traversal_fn)(rnh_t *nh, rnh_t *parent, void *acc);
__BEGIN_DECLS
int rnh_traverse(rnh_t *nh, void *arg, int (*fn)(rnh_t *, void *));
int rnh_traversal(rnh_t *nh, rnh_t *parent, void *acc, rnh_traversal_fn pre,
		  rnh_traversal_fn post);
int rnh_walk(int (*fn)(void *arg, rnh_t *nh), uint8_t range, void *arg);
rnh_t *rnh_get_forwarding_nh(rnh_t *nh, int depth);
int rnh_traverse_dup_check(rnh_t *nh, void *arg);
int rnh_set_clone_rt(rnh_t *nh, struct rtb *rtb, struct rtentry *clone, int flag);
int rnh_cont_ifa_dest_req(int flag, uint32_t a, uint32_t b);
__END_DECLS

// The reference rule every holder follows.
static inline void rnh_ref(rnh_t *nh)
{
	if (nh->rnh_refcnt == 0 && (nh->rnh_flags & RNHF_REFCNT))
		rnh_firstref(nh);
	nh->rnh_refcnt++;
}
static inline void rnh_unref(rnh_t *nh)
{
	if (nh->rnh_refcnt != 0)
		nh->rnh_refcnt--;
	if (nh->rnh_refcnt == 0 && (nh->rnh_flags & RNHF_REFCNT))
		rnh_noref(nh);
}
