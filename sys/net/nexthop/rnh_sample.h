#pragma once
// Sample next hops: a shared set of 2 to 16 unicast next hops to which
// sampled traffic is copied, with a short address block of the request.

#include "net/lookup/patricia.h"
#include "net/nexthop/rnh.h"

struct rtb;
struct rnh_req;
struct rnh_sample_nh_desc;

#define RNH_SAMPLE_MAX_MEMBERS 16
#define RNH_SAMPLE_BLOCK_WORDS 32
#define RNH_SAMPLE_DESC_LEN 140
#define RNH_SAMPLE_INFO_KIND 11

struct rnh_sample {
	rnh_t rs_common;
	uint16_t rs_count;
	struct patnode rs_node;
	rnh_t *rs_members[RNH_SAMPLE_MAX_MEMBERS];   // the tree key, unused slots null
	uint8_t rs_block_len;                        // in 4-byte words
	uint8_t rs_block[RNH_SAMPLE_BLOCK_WORDS * 4];
};
static_assert(offsetof(struct rnh_sample, rs_members) ==
	      offsetof(struct rnh_sample, rs_node) + sizeof(struct patnode));

// A descriptor's next-hop index with the descriptor, for sorting.
struct rnh_sample_pair {
	uint32_t sp_key;
	const struct rnh_sample_nh_desc *sp_desc;
};

__BEGIN_DECLS
extern struct patricia_root rnh_sample_root;
int rnh_sample_request(struct rnh_req *req, struct rtb *rtb, rnh_t *nh, rnh_t **out);
int rnh_sample_nh_list_sort(struct rnh_sample_pair *pairs, uint32_t count);
int rnh_sample_port_type_refused(uint16_t porttype);
int rnh_sample_output(rnh_t *nh, struct mbuf *m, int flags);
rnh_t *rnh_sample_get_minmtu_rnh(rnh_t *nh, uint32_t *arg);
int rnh_sample_traverse(rnh_t *nh, void *arg, int (*fn)(rnh_t *, void *));
int rnh_sample_traversal(rnh_t *nh, void *acc, rnh_traversal_fn pre, rnh_traversal_fn post);
void rnh_sample_free(rnh_t *nh);
__END_DECLS
