#pragma once
// Route tables: the per-family registries, tables by id and by name, the
// name index shared by all families, logical routers and default tables,
// interface bindings, reserved table ids and the permanent and table next
// hops every table owns.

#include "net/lookup/ift.h"
#include "net/if/if_gen.h"
#include "net/lookup/itable32.h"
#include "net/lookup/patricia.h"
#include "net/nexthop/rnh.h"
#include "sys/malloc.h"

#define RT_AF_MAX 76               // registries: families 1..75
#define RTB_NAMELEN 128
#define RTB_ID_ANY 0xffff          // by name / allocate an id
#define RTB_ID_MAX 36735
#define RTB_ID_EXT_MAX 0x8fff
#define RTB_ID_EXT_START 36735
#define LOGICAL_ROUTER_ID_UNSPEC 0xff
#define MATCH_ANY_ROUTE_TABLE 0xffff
#define MATCH_LR_ID 2
#define RTB_ADDI_ENTRIES 10
#define RT_NPERM 8                 // permanent next hops per table

// Table flags (rtb_flags).
#define RTBF_DELETING 0x2
#define RTBF_BUSY 0x4
#define RTBF_REWIRE 0x8       // clones are being handed to new parents
#define RTBF_REQ40 0x40
#define RTBF_REQ80 0x80

// Request flags.
#define RTBR_REPL_CHANGE 0x02
#define RTBR_MAKE_DEFAULT 0x08
#define RTBR_NO_TABLE_NH 0x10
#define RTBR_F40 0x40
#define RTBR_F80 0x80

struct rtb;
struct iff;

// A table's primary family (the best-scored one, which carries the
// primary mark) and its score.
struct iff_primary {
	struct iff *ip_iff;
	int ip_score;
};
struct rtentry;

// A family's operations on its tables.
struct route_procs {
	int (*rp_ifmulticast)(struct rtb *rtb, struct iff *iff, int op);
	void *rp_mgroup;
	void *rp_prefix;
	int (*rp_getnh)(struct rtb *rtb, uint8_t type, uint32_t index, uint16_t id,
			rnh_t **out);
	int (*rp_tlv_info)(int op, struct rtb *rtb, void *entries, int count);
	int (*rp_rtrequest)(struct rtb *rtb, int op, struct rtentry *new_rt,
			    struct rtentry *old_rt, int undo);
	void (*rp_rtdelete)(struct rtb *rtb, struct rtentry *rt);
	uint16_t rp_addroff;
	uint16_t rp_addrbits;
	int (*rp_clonable)(const struct rtentry *rt);
	void (*rp_tableadd)(struct rtb *rtb, int op);
};

struct rtb_counts {
	uint32_t rc_nodes;
	uint32_t rc_routes;
	uint32_t rc_type13;
	uint32_t rc_type14;
	uint32_t rc_empty_nodes;
	uint32_t rc_route_nodes;
};

typedef struct rtb {
	struct patnode rtb_node;       // in the family's name tree
	uint16_t rtb_id;
	uint8_t rtb_af;
	int8_t rtb_dstoff;
	uint8_t rtb_lrid;
	char rtb_name[RTB_NAMELEN];
	const char *rtb_lr;
	uint16_t rtb_flags;
	uint32_t rtb_tflags;
	uint32_t rtb_refcnt;
	uint32_t rtb_repl[4];
	uint32_t rtb_repl_ext[4];
	uint32_t rtb_l3domain;
	uint16_t rtb_tlv10;
	uint8_t rtb_tlv13;
	void *rtb_root;
	void *rtb_rcache;
	void *rtb_fwd;                 // the forwarding index, when made
	void *rtb_fwd_top;             // its top level while it answers lookups
	const void *rtb_fwd_procs;     // rtb_procs when it was made (32-bit keys), bit 0
	                               // set while it answers no kind-1 match
	uint32_t rtb_fwd_long;         // routes of more than 32 bits, left out of it
	uint32_t rtb_changes;          // routes added, deleted or replaced so far
	rnh_t *rtb_table_nh;
	rnh_t *rtb_reject_nh;
	rnh_t *rtb_discard_nh;
	rnh_t *rtb_recv_nh;
	rnh_t *rtb_bcast_nh;
	rnh_t *rtb_mcast_nh;
	rnh_t *rtb_mdiscard_nh;
	rnh_t *rtb_prohibit_nh;
	rnh_t *rtb_local_nh;
	void *rtb_afdata;
	uint32_t rtb_afwords[2];
	struct rtb_counts rtb_counts;
	const struct route_procs *rtb_procs;
	const void *rtb_ops;
	struct ifstate *rtb_ifstate;
	uint32_t rtb_seqno;
	struct iff_primary rtb_primary;
	struct iff *rtb_loop_iff;      // the table's family on the loopback device
	uint8_t rtb_def_local[16];     // default local address (an IPv4 socket address)
	struct ifa *rtb_def_local_ifa; // the address that supplies it
	uint8_t rtb_def_local_lo;      // supplied by the loopback device
	struct iff *rtb_def_iff;       // the default interface family, when set
	struct patricia_root rtb_local_tree; // local next hops by address, made on first use
	uint32_t rtb_in_filter;        // the table's input filter, 0 when none
	uint16_t rtb_flood_value;      // a bridging table's flood value (layer-2 flood keys)
} rtb_t;

// A table next hop: the common part and the table it leads into.
struct rnh_table {
	rnh_t rt_common;
	rtb_t *rt_rtb;
};

typedef int (*rto_alloc_fn)(int af, uint16_t *id, uint8_t lrid, int8_t dstoff,
			    uint8_t namelen, const char *name, uint32_t tflags, rtb_t **out,
			    uint32_t x, uint32_t y);
typedef int (*rto_op_fn)(rtb_t *rtb, int op, uint8_t flags, uint8_t def_nh_type);
struct rt_table_ops_t {
	rto_alloc_fn rto_alloc;
	rto_op_fn rto_op;
	void (*rto_ifstate_detach)(rtb_t *rtb);
	void (*rto_ifstate_free)(rtb_t *rtb);
};

// An object attached to a request (type 104 carries additional information).
struct rtb_req_obj {
	uint32_t ro_type;
	uint32_t ro_count;
	const struct if_addi_entry *ro_entries;
};
#define RTB_OBJ_ADDI 104

// A route-table request as the routing socket hands it over.
struct rt_table_req {
	uint8_t rtr_af;
	uint16_t rtr_id;
	uint8_t rtr_namelen;           // without the NUL
	char rtr_name[RTB_NAMELEN + 1];
	int8_t rtr_dstoff;
	uint8_t rtr_lrid;
	uint8_t rtr_lr_namelen;
	const char *rtr_lr_name;
	uint32_t rtr_tflags;
	uint32_t rtr_tflags_valid;
	uint16_t rtr_flags;
	uint32_t rtr_chg_mask;
	uint8_t rtr_def_flags;         // default route's flags (bit 0x8: count packets)
	uint8_t rtr_def_nh_type;
	uint32_t rtr_nh_index;         // table next hop, 0 = allocate
	uint32_t rtr_repl[4];
	const uint32_t *rtr_repl_ext;  // the optional array
	const struct rtb_req_obj *rtr_objs;
	uint32_t rtr_nobjs;
};

struct rt_table_ctx {
	uint32_t rc_apply_objs;
	void *rc_tlvs;
	int rc_ntlvs;
	uint32_t rc_x, rc_y;
};

// 12-byte table TLV entries.
struct rtb_tlv_entry {
	uint32_t rte_type;
	uint32_t rte_value[2];
};
static_assert(sizeof(struct rtb_tlv_entry) == 12);

// Logical routers.
typedef struct lr {
	uint8_t lr_id;
	uint32_t lr_references;
	char lr_name[RTB_NAMELEN];
	rtb_t *lr_default[RT_AF_MAX];
} lr_t;

// Reserved next-hop index ranges.
struct rt_resvd_range {
	uint32_t rr_start;
	uint16_t rr_first_id;
	uint16_t rr_count;
};

MALLOC_DECLARE(M_RTABLE);
MALLOC_DECLARE(M_LOGICALROUTER);

__BEGIN_DECLS
extern ift rt_table_list[RT_AF_MAX];
extern struct rt_table_ops_t rt_table_ops[RT_AF_MAX];
extern void *rt_table_stats[RT_AF_MAX];
extern struct itable32 *rt_table_if[RT_AF_MAX];
extern rtb_t *rt_table_default[RT_AF_MAX];
extern struct patricia_root rt_table_name_roots[RT_AF_MAX];
extern uint32_t rt_table_seqno[RT_AF_MAX];
extern ift lrtable;
extern int lrdebug;
extern const uint16_t reserved_route_table_indices[5];
extern struct rt_resvd_range rt_resvd_ranges[2];

void rt_table_register(int af, rto_alloc_fn alloc, rto_op_fn op,
		       void (*ifstate_detach)(rtb_t *), void (*ifstate_free)(rtb_t *));
int rt_table_request(int op, const struct rt_table_req *req, rtb_t **out,
		     const struct rt_table_ctx *ctx);
int rt_table_alloc(int af, uint16_t *id, uint8_t lrid, int8_t dstoff, uint8_t namelen,
		   const char *name, uint32_t tflags, rtb_t **out, uint32_t x, uint32_t y);
int rt_table_init(rtb_t *rtb, int af, uint16_t *id, uint8_t lrid, int8_t dstoff,
		  uint8_t namelen, const char *name, uint32_t tflags, uint32_t x, uint32_t y);
void rt_table_free(rtb_t *rtb);
int rt_table_unref(rtb_t *rtb);
void nuke_rtb_if_required(rtb_t *rtb);
void rtb_unref_table(rtb_t *rtb);
int rt_table_if_request(int op, int af, uint32_t ifl_index, uint16_t table_id,
			uint32_t *out_index, rtb_t **out_rtb);
rtb_t *rt_table_get(int af, uint16_t id);
rtb_t *rt_table_name_find(int af, int len, const char *name);
rtb_t *rt_table_name_getnext(int af, int len, const char *name);
int rt_table_name_add(rtb_t *rtb, uint16_t id);
void rt_table_name_delete(rtb_t *rtb);
int rt_table_name_to_index(const char *name, uint16_t *id);
void rt_table_name_index_unref(const char *name);
int route_table_walk(int (*fn)(void *arg, int af, rtb_t *rtb), int af, void *arg);
void rtb_update(int op, rtb_t *rtb);
int rtb_tlv_info(int op, rtb_t *rtb, void *entries, int count);
// Sets up the registries (interface start-up) and takes them down (tests).
void rt_table_lists_init(void);
void rt_table_lists_fini(void);

// Logical routers and default tables.
int lr_alloc(uint8_t id, uint8_t namelen, const char *name, lr_t **out);
void lr_rtb_ref(rtb_t *rtb, lr_t *lr);
void lr_rtb_unref(rtb_t *rtb);
lr_t *lr_find(uint8_t id);
void lr_free(lr_t *lr);
rtb_t *lr_get_default_rtb(uint8_t lrid, int af);
uint16_t lr_get_default_rtb_id(uint8_t lrid, int af);
int lr_rtb_is_default(const rtb_t *rtb);
int lr_rtb_id_is_default(uint16_t id, int af);
void lr_rtb_update_default(rtb_t *rtb, int op, int make_default);
int match_lr_index(uint8_t slr_idx, int af, uint16_t table_id, int matchtype, uint8_t lrid);
int lr_lock(uint8_t id);
void lr_unlock(uint8_t id);
int lr_is_deleting(uint8_t id);

// Reserved tables, permanent and table next hops.
int rt_table_id_reserved(uint16_t id);
int rt_table_id_ext_reserved(uint16_t id);
int rt_table_af_reserved_nh_offset(int af);
int rt_table_max_af_with_reserved_nexthops(void);
int rt_table_af_ext_reserved_nh_offset(void);
int rt_table_max_ext_af_with_reserved_nexthops(void);
uint32_t rt_reserved_nh_table_idx_alloc(int af, uint16_t id);
uint32_t rt_reserved_nh_perm_alloc(int slot, int af, uint16_t id);
uint32_t rt_reserved_nh_link_local_alloc(int a, uint16_t id);
int rt_resvd_table_get_range_with_tid(struct rt_resvd_range *out, uint16_t id);
int rt_resvd_table_get_range_with_af(struct rt_resvd_range *out, int position);
void set_resv_nh_range_start_idx(int range, uint32_t start);
void rtb_table_nh_index_to_use(int af, uint16_t id, uint32_t *index);
void rtb_perm_nh_index_to_use(const rtb_t *rtb, int slot, uint32_t *index);
int rt_table_getnh(rtb_t *rtb, int type, rnh_t **out);
rnh_t **rt_table_perm_slot(rtb_t *rtb, int type);
rnh_t *rt_table_rnh_perm_alloc(struct iff *iff, int (*output)(rnh_t *, struct mbuf *, int),
			       int type, uint32_t index);
void rt_table_delete_all_perm_nh(rtb_t *rtb);
rnh_t *rnh_table_alloc(rtb_t *rtb, struct iff *iff, uint32_t index);
void rnh_table_free(rnh_t *nh);
int discard_output(rnh_t *nh, struct mbuf *m, int flags);
// Non-zero while a replicated route-table request is being applied.
int rt_table_repl_request(void);
__END_DECLS
