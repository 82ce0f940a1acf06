#pragma once
// Service next hops: a named service identity forwarding through 1 to 16
// members (a unilist of them above one), found again by its identity.

#include "net/lookup/patricia.h"
#include "net/nexthop/rnh.h"

struct rtb;
struct rnh_req;

#define RNH_SERVICE_MAX_MEMBERS 16
#define RNH_SERVICE_NAME_LEN 65
#define RNH_SERVICE_BLOCK_LEN 64
#define RNH_SERVICE_INFO_KIND 5
// Family flag of a service next hop's forwarding next hop, where the
// platform asks for the mark.
#define RNH_FAMF_SERVICE_FWD 0x20000u

// The request's service record.
struct rnh_service_req {
	uint32_t sr_cookie;
	uint32_t sr_ifl_index[RNH_SERVICE_MAX_MEMBERS];
	uint32_t sr_nh_index[RNH_SERVICE_MAX_MEMBERS];
	uint32_t sr_list_index;
	uint8_t sr_count;
	uint8_t sr_kind;
	uint8_t sr_subkind;
	uint8_t sr_pad;
	char sr_name[RNH_SERVICE_NAME_LEN];
	uint8_t sr_pad2[3];
	uint8_t sr_kind_vals[4];
	uint32_t sr_kind_word;
	uint32_t sr_word_a;
	uint32_t sr_word_b;
	uint8_t sr_block_flag;
	uint8_t sr_block[RNH_SERVICE_BLOCK_LEN];
	uint8_t sr_peer_block[RNH_SERVICE_BLOCK_LEN];
	uint8_t sr_pad3[3];
};
#define RNH_SERVICE_REQ_LEN 356
static_assert(sizeof(struct rnh_service_req) == RNH_SERVICE_REQ_LEN);
static_assert(offsetof(struct rnh_service_req, sr_nh_index) == 68);
static_assert(offsetof(struct rnh_service_req, sr_list_index) == 132);
static_assert(offsetof(struct rnh_service_req, sr_count) == 136);
static_assert(offsetof(struct rnh_service_req, sr_name) == 140);
static_assert(offsetof(struct rnh_service_req, sr_kind_vals) == 208);
static_assert(offsetof(struct rnh_service_req, sr_kind_word) == 212);
static_assert(offsetof(struct rnh_service_req, sr_word_a) == 216);
static_assert(offsetof(struct rnh_service_req, sr_block_flag) == 224);
static_assert(offsetof(struct rnh_service_req, sr_block) == 225);
static_assert(offsetof(struct rnh_service_req, sr_peer_block) == 289);

// The identity, the tree key.
struct __attribute__((packed)) rnh_service_id {
	uint8_t si_kind;
	uint8_t si_subkind;
	uint8_t si_af;
	char si_name[RNH_SERVICE_NAME_LEN];
	uint8_t si_block_flag;
	uint8_t si_block[RNH_SERVICE_BLOCK_LEN];
};
static_assert(sizeof(struct rnh_service_id) == 133);

// What a member knows of its service next hop, and its place on the list
// of members of its service interface. The family's hook makes members of
// its own size, so these fields live in a record beside each member.
struct rnh_service_link {
	const uint32_t *sl_word_a;
	const uint32_t *sl_word_b;
	struct iff *sl_iff;             // the service interface, cleared by a detach
	const uint8_t *sl_block_flag;
	const uint8_t *sl_block2;
	struct rnh_service_link *sl_next, *sl_prev;
	rnh_t *sl_member;
};

struct rnh_service {
	rnh_t rsv_common;
	rnh_t *rsv_fwd;
	rnh_t *rsv_members[RNH_SERVICE_MAX_MEMBERS];
	uint32_t rsv_count;
	uint32_t rsv_cookie;
	struct patnode rsv_node;
	struct rnh_service_id rsv_id;
	uint32_t rsv_word_a;
	uint32_t rsv_word_b;
	uint8_t rsv_block2[RNH_SERVICE_BLOCK_LEN];
	uint8_t rsv_kind_vals[4];
	uint32_t rsv_kind_word;
	uint8_t rsv_in_tree;
	struct rnh_service_link *rsv_links[RNH_SERVICE_MAX_MEMBERS];
};
static_assert(offsetof(struct rnh_service, rsv_id) ==
	      offsetof(struct rnh_service, rsv_node) + sizeof(struct patnode));

struct rnh_service_cookie_info {
	uint32_t ci_cookie;
	uint8_t ci_kind;
	uint8_t ci_subkind;
	const void *ci_kind_vals;
};

__BEGIN_DECLS
extern struct patricia_root rnh_service_root;
int rnh_service_request(struct rnh_req *req, struct rtb *rtb, rnh_t *nh, rnh_t **out);
rnh_t *rnh_service_find(const char *name, uint8_t kind, uint8_t subkind, uint8_t af,
			uint8_t block_flag, const uint8_t *block);
int rnh_service_output(rnh_t *nh, struct mbuf *m, int flags);
void rnh_service_get_cookie_info(rnh_t *nh, struct rnh_service_cookie_info *out);
void rtnh_service_nh_walk(void (*fn)(rnh_t *nh, void *arg), void *arg);
void rnh_service_free(rnh_t *nh);
void rnh_service_detach(void *object);
// The service links of a member of a service next hop, or NULL.
struct rnh_service_link *rnh_service_member_link(const rnh_t *member);
__END_DECLS
