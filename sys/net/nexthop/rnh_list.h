#pragma once
// Unilist (equal-cost multipath) next hops and the member descriptors
// that list-like next-hop requests carry.

#include "idl/idl_gen.h"
#include "net/lookup/patricia.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"

struct rnh_req;

// A member as a unilist request describes it: an existing next hop by
// index, or a gateway the route layer finds or makes the member for.
struct rnh_nh_desc {
	uint16_t nd_len;
	uint8_t nd_type;
	uint8_t nd_flags;
	uint32_t nd_ifl_index;
	uint32_t nd_nh_index;
	uint32_t nd_addi_index;
	struct tagp nd_tagp;
	struct msg_tagp nd_msg_tagp;
	uint16_t nd_weight;
	uint16_t nd_opaque;
	uint16_t nd_detail;
	uint8_t nd_uflags;
	uint8_t nd_pad;
	struct sockaddr_idl *nd_gw;
	uint32_t nd_gw_count;
	uint32_t nd_detail_word;
	uint32_t nd_token_b;
	uint32_t nd_token_a;
};
#define RNH_NH_DESC_LEN 156
static_assert(sizeof(void *) != 4 || sizeof(struct rnh_nh_desc) == RNH_NH_DESC_LEN);
static_assert(offsetof(struct rnh_nh_desc, nd_tagp) == 16);
static_assert(offsetof(struct rnh_nh_desc, nd_msg_tagp) == 92);
static_assert(offsetof(struct rnh_nh_desc, nd_weight) == 128);
static_assert(offsetof(struct rnh_nh_desc, nd_uflags) == 134);
static_assert(sizeof(void *) != 4 || offsetof(struct rnh_nh_desc, nd_gw_count) == 140);
static_assert(sizeof(void *) != 4 || offsetof(struct rnh_nh_desc, nd_token_a) == 152);

// The same member with a forwarding class (indexed next hops).
struct rnh_idxd_nh_desc {
	uint16_t id_len;
	uint8_t id_type;
	uint8_t id_flags;
	uint32_t id_ifl_index;
	uint32_t id_nh_index;
	uint32_t id_addi_index;
	uint32_t id_list_index;
	uint32_t id_class;
	uint16_t id_reserved;
	uint16_t id_pad26;
	struct tagp id_tagp;
	struct msg_tagp id_msg_tagp;
	uint16_t id_weight;
	uint16_t id_opaque;
	uint16_t id_detail;
	uint16_t id_pad146;
	struct sockaddr_idl *id_gw;
	uint32_t id_gw_count;
	struct rnh_idxd_nh_desc *id_chain;
	uint32_t id_scratch;
	uint32_t id_detail_word;
	uint32_t id_token_b;
	uint32_t id_token_a;
};
#define RNH_IDXD_NH_DESC_LEN 176
static_assert(sizeof(void *) != 4 || sizeof(struct rnh_idxd_nh_desc) == RNH_IDXD_NH_DESC_LEN);
static_assert(offsetof(struct rnh_idxd_nh_desc, id_class) == 20);
static_assert(offsetof(struct rnh_idxd_nh_desc, id_reserved) == 24);
static_assert(offsetof(struct rnh_idxd_nh_desc, id_tagp) == 28);
static_assert(offsetof(struct rnh_idxd_nh_desc, id_msg_tagp) == 104);
static_assert(offsetof(struct rnh_idxd_nh_desc, id_weight) == 140);
static_assert(sizeof(void *) != 4 || offsetof(struct rnh_idxd_nh_desc, id_gw) == 148);
static_assert(sizeof(void *) != 4 || offsetof(struct rnh_idxd_nh_desc, id_chain) == 156);
static_assert(sizeof(void *) != 4 || offsetof(struct rnh_idxd_nh_desc, id_detail_word) == 164);
static_assert(sizeof(void *) != 4 || offsetof(struct rnh_idxd_nh_desc, id_token_a) == 172);

// A sampling target.
struct rnh_sample_nh_desc {
	uint16_t sd_len;
	uint8_t sd_type;
	uint8_t sd_flags;
	uint32_t sd_ifl_index;
	uint32_t sd_nh_index;
	uint32_t sd_addi_index;
	struct tagp sd_tagp;
	struct msg_tagp sd_msg_tagp;
	uint16_t sd_detail;
	uint16_t sd_pad;
	struct sockaddr_idl *sd_gw;
	uint32_t sd_reserved;
};
static_assert(sizeof(void *) != 4 || sizeof(struct rnh_sample_nh_desc) == 140);
static_assert(offsetof(struct rnh_sample_nh_desc, sd_detail) == 128);
static_assert(sizeof(void *) != 4 || offsetof(struct rnh_sample_nh_desc, sd_gw) == 132);

// One member of a list, and the list. The tree key runs from
// rnhl_ifl_index through the all-zero entry after the last member.
struct rnhl_member {
	rnh_t *rm_nh;
	uint16_t rm_weight;
	uint16_t rm_opaque;
	uint8_t rm_uflags;
	uint8_t rm_pad[3];
};
#define RNHL_UF_NOFWD 0x1          // kept in the list, never chosen
#define RNHL_MAX_MEMBERS 64

struct rnh_list {
	rnh_t rnhl_common;
	uint16_t rnhl_nhops;
	struct rnh_list *rnhl_next_equal;
	struct patnode_ext rnhl_node;
	uint32_t rnhl_ifl_index;
	uint8_t rnhl_key_flags;
	uint8_t rnhl_pad[3];
	struct rnhl_member rnhl_members[1];  // rnhl_nhops, then a zero entry
};

// Elements of the request's TLV block a unilist reads.
#define RNHL_TLV_IFL_INDEX 0x200000a
#define RNHL_TLV_NH_FLAGS 0x200000d
#define RNHL_TLV_KEY_FLAGS 0x2000012

#define RNH_FAMF_LIST_PAIR 0x1000000u   // the request's next-hop flags bit 0

// Indexed next hops: entries (class, member) sorted by class, then by the
// member's index; the tree key is the entry count and the entries'
// 64-bit values, most significant byte first.
struct rnh_idxd_entry {
	uint32_t ie_class;
	rnh_t *ie_nh;
};
#define RNH_IDXD_DEFAULT_CLASS 0x7fff
#define RNH_IDXD_SLOTS 65              // classes 0-63 and the default
struct rnh_idxd {
	rnh_t ri_common;
	struct patnode_ext ri_node;
	uint8_t *ri_key;
	uint16_t ri_count;
	uint8_t ri_spare;
	struct rnh_idxd_entry ri_entries[1];   // ri_count of them
};

__BEGIN_DECLS
extern struct patricia_root rnhlist_root, rnhlist_deleted_root;
extern int rnhlist_root_initialized;

int rnhlist_get_info_entry(uint32_t *ifl_index, const struct sockaddr **gw, uint8_t *flags,
			   uint32_t *nh_index, uint32_t *detail, struct rnh_tag **tag,
			   uint8_t *type, const struct rnh_nh_desc **cursor);
// The request's token words, saved before the first member lookup of a
// replica changes them.
struct rnh_token_save {
	void *rtcb;
	uint32_t words[3];
	int saved;
};
void rnh_tokens_restore(struct rnh_token_save *s);
int rnh_member_private_ok(const rnh_t *m);
// The member a descriptor's gateway gives (null when none); 0 or errno.
int rnh_member_by_gateway(rtb_t *rtb, const struct rnh_nh_desc *d, uint32_t req_flags,
			  uint8_t af, struct rnh_token_save *tok, int detail73, rnh_t **out);
int rnh_desc_tag(const struct tagp *tp, const struct msg_tagp *mt, struct rnh_tag **out);
uint16_t rnhlist_hash(const uint8_t *prefix, uint32_t nbytes, uint16_t seed);
void rnhlist_poly(uint8_t b, uint16_t *t1, uint16_t *t2);

int rnh_unilist_request(struct rnh_req *req, rnh_t *nh, rnh_t **out);
int rnhlist_request(rtb_t *rtb, uint8_t type, uint16_t total, const void *descs,
		    uint32_t index, uint8_t af, uint16_t table_id, rnh_t **out,
		    uint32_t ifl_index, uint8_t nh_flags, uint32_t req_flags, uint8_t key_flags);
rnh_t *rnhlist_get_final_nh(rtentry_t *rt, rnh_t *list, int *several, rtb_t *rtb);
rnh_t *rnhlist_get_fwd_nh(rnh_t *list);
int rnhlist_output(rnh_t *list, struct mbuf *m, int flags);
rnh_t *rnhlist_get_minmtu_rnh(rnh_t *nh, uint32_t *arg);
uint32_t rnh_list_get_max_agg_children(rnh_t *nh);
int rtnhlist_traversal(rnh_t *nh, void *acc, rnh_traversal_fn pre, rnh_traversal_fn post);
int rtnhlist_traverse(rnh_t *nh, void *arg, int (*fn)(rnh_t *, void *));
void rnhlist_free(rnh_t *nh);
void rnhlist_rm_node_and_free(rnh_t *nh);
struct rnh_list *rnhlist_from_patnode_ext(struct patnode_ext *node);

extern struct patricia_root rnh_idxd_root;
uint16_t rnh_idxd_max_fc(void);
int rnh_idxd_handle_request(struct rnh_req *req, rnh_t *nh, rnh_t **out);
int rnhidxd_request(uint16_t table_id, uint8_t type, uint16_t total, const void *descs,
		    uint32_t index, uint8_t af, rnh_t **out);
int rnhidxd_output(rnh_t *nh, struct mbuf *m, int flags);
rnh_t *rtnhidxd_get_default_fwd_nh(rtentry_t *rt, rnh_t *nh, rtb_t *rtb);
rnh_t *rnhidxd_get_default_nh(rnh_t *nh, int *number);
int rtnhidxd_traversal(rnh_t *nh, void *acc, rnh_traversal_fn pre, rnh_traversal_fn post);
int rtnhidxd_traverse(rnh_t *nh, void *arg, int (*fn)(rnh_t *, void *));
void rnhidxd_free(rnh_t *nh);
void rnhidxd_rm_node_and_free(rnh_t *nh);
__END_DECLS
