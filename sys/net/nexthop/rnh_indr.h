#pragma once
// Indirect next hops: a handle whose forwarding next hop is replaced
// underneath while routes keep pointing at the handle.

#include "net/nexthop/rnh.h"

struct rtb;
struct rtentry;

// A cloned route told of each change.
struct rnhindr_clone {
	struct rtentry *rc_rt;
	struct rtb *rc_rtb;
	struct rnhindr_clone *rc_next;
	struct rnhindr_clone **rc_prevp;
};

struct rnhindr {
	rnh_t rnhi_common;
	rnh_t *rnhi_nhs;                  // the forwarding next hop, referenced
	uint32_t rnhi_ifl_index;
	uint32_t rnhi_reserved;
	struct rnhindr_clone *rnhi_clones;
	uint16_t rnhi_opaque_len;
	void *rnhi_opaque;
	uint32_t rnhi_word;
};
static_assert(sizeof(void *) != 4 || sizeof(struct rnhindr_clone) == 16);

__BEGIN_DECLS
extern int debug_indr_nh;
int rnhindr_output(rnh_t *nh, struct mbuf *m, int flags);
rnh_t *rnhindr_get_minmtu_rnh(rnh_t *nh, uint32_t *depth);
rnh_t *rnhindr_get_fwdnh(rnh_t *nh);
int rnh_is_indr_multirt(const rnh_t *nh);
rnh_t *rnhindr_set_fwdnh(rnh_t *nh, rnh_t *fwd);
int rnhindr_dup_check(rnh_t *nh, void *arg);
int rnhindr_set_clone_rt(rnh_t *nh, struct rtb *rtb, struct rtentry *clone, int reg);
void rnhindr_crt_change(rnh_t *nh);
int rnhindr_traversal(rnh_t *nh, void *acc, rnh_traversal_fn pre, rnh_traversal_fn post);
int rnhindr_traverse(rnh_t *nh, void *arg, int (*fn)(rnh_t *, void *));
void rnhindr_free(rnh_t *nh);
// The acknowledgement a multirt or multicast composite target waits for.
int is_indr_need_ack(const rnh_t *nh);
void set_indr_exp_ack(rnh_t *nh, int on);
__END_DECLS
