#pragma once
// Flood next hops: a set of members, one per position, to which the
// forwarding engines copy a packet. The kernel itself discards what is
// sent to one.

#include "idl/idl_gen.h"
#include "net/nexthop/rnh.h"

struct rtb;
struct sockaddr_idl;



// A flood-information record as requests carry them, one or more per
// position; records start 4-byte aligned and fill the block exactly.
struct rnh_flood_desc {
	uint16_t fd_len;
	uint8_t fd_type;
	uint8_t fd_flags;
	uint32_t fd_ifl_index;
	uint32_t fd_nh_index;
	uint32_t fd_addi_index;
	uint32_t fd_list_index;
	uint16_t fd_pos;
	uint16_t fd_pad;
	struct tagp fd_tagp;
	struct msg_tagp fd_msg_tagp;
	uint16_t fd_weight;
	uint16_t fd_opaque;
	uint16_t fd_detail;
	uint16_t fd_pad142;
	void *fd_scratch;
	uint32_t fd_scratch2;
	struct sockaddr_idl *fd_gw;
	uint32_t fd_gw_count;
	uint32_t fd_detail_word;
};
#define RNH_FLOOD_DESC_LEN 164
static_assert(sizeof(void *) != 4 || sizeof(struct rnh_flood_desc) == RNH_FLOOD_DESC_LEN);
static_assert(offsetof(struct rnh_flood_desc, fd_list_index) == 16);
static_assert(offsetof(struct rnh_flood_desc, fd_pos) == 20);
static_assert(offsetof(struct rnh_flood_desc, fd_tagp) == 24);
static_assert(offsetof(struct rnh_flood_desc, fd_msg_tagp) == 100);
static_assert(offsetof(struct rnh_flood_desc, fd_weight) == 136);
static_assert(offsetof(struct rnh_flood_desc, fd_detail) == 140);
static_assert(sizeof(void *) != 4 || offsetof(struct rnh_flood_desc, fd_gw) == 152);
static_assert(sizeof(void *) != 4 || offsetof(struct rnh_flood_desc, fd_detail_word) == 160);

#define RNH_FLOOD_INFO_KIND 6
#define RNH_FLOOD_TYPE_MAX 3
#define RNH_FLOOD_CLASSES 8
#define RNH_FLOOD_OPAQUE_NONE 0x2000000u

struct rnh_flood_policer {
	uint32_t fp_bw;
	uint8_t fp_bw_hi;
	uint8_t fp_action;
};

struct rnh_flood {
	rnh_t rf_common;
	uint16_t flood_num_nhs;
	uint32_t *flood_nhs;          // member indexes in position order
	uint8_t flood_type;
	struct rnh_flood_policer flood_policer[RNH_FLOOD_CLASSES];
	uint32_t flood_opaque_type;
	uint16_t flood_opaque_len;
	void *flood_opaque;
};

struct rnh_req_tlv;
struct rnh_req_tlvs;

__BEGIN_DECLS
extern const uint32_t rnhr_flood_opaque_tlvs[2];

int rnh_flood_is_valid_floodinfo(uint8_t flood_type, const struct rnh_flood_desc *d);
int rnh_flood_get_nhs(uint8_t af, const void *recs, uint8_t kind, uint16_t total,
		      uint8_t flood_type, rnh_t ***out, uint16_t *count, struct rtb *rtb,
		      uint32_t max_pos);
void rnh_flood_put_nhs(rnh_t **members, uint16_t count);
int rnh_flood_get_opaque_tlv_type(const struct rnh_req_tlvs *tlvs, uint32_t *type);
int rnh_flood_is_equal(const struct rnh_flood *f, rnh_t *const *members, uint16_t count);
int rnh_policer_is_equal(const struct rnh_flood *f, const struct rnh_tag *tag);
int rnh_flood_may_loop(rnh_t *flood, rnh_t *const *members, uint16_t count);
int rnh_flood_traverse(rnh_t *nh, void *arg, int (*fn)(rnh_t *, void *));
int rnh_flood_traversal(rnh_t *nh, void *acc, rnh_traversal_fn pre, rnh_traversal_fn post);
void rnh_flood_free(rnh_t *nh);
void rnh_flood_nh_free(rnh_t *nh);
__END_DECLS
static_assert(sizeof(void *) != 4 || sizeof(struct rnh_flood_info) == RNH_FLOOD_DESC_LEN);
