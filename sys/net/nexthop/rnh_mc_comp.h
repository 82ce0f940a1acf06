#pragma once
// Multicast composite next hops: composites of function 9 that copy a
// packet to every member. They share the multirt next hops' make-before-
// break states (net/nexthop/mnh.h) and are found by their member lists in one pair
// of trees per family.

#include "net/nexthop/rnh.h"
#include "net/nexthop/rnh_comp.h"
#include "sys/hbtree.h"

#define MAX_MCNH_CHILDREN 64
#define RNH_MC_UF_NO_TREE 0x800      // rnh_uflags: kept out of the trees
#define RNH_MC_UF_UCTOKEN 0x100      // rnh_uflags of a member: needs a unicast token

// The multicast fields after the composite part.
struct rnh_mc_fields {
	uint32_t *mc_host_list;          // count, then the host members' indexes
	rnh_t *mc_indr_nh;
	uint32_t mc_max_children;
	uint16_t mc_state;
	rnh_t *mc_linked;
	uint32_t mc_ack_count;
};
#define RNH_MC_COMP_SIZE(tagged) RNH_COMP_SIZE(tagged, sizeof(struct rnh_mc_fields))

// A composite's record in its family's two trees.
struct rnh_mc_hnode {
	struct hbt_node mh_list_node;
	struct rnh_comp_ids *mh_list;
	struct hbt_node mh_index_node;
	uint32_t mh_index;
};

__BEGIN_DECLS
extern int debug_rnh_mc_comp;
extern struct hbt_node *v4_rnh_mc_comp_nhlist_hbt_root, *v4_rnh_mc_comp_nh_hbt_root;
extern struct hbt_node *v6_rnh_mc_comp_nhlist_hbt_root, *v6_rnh_mc_comp_nh_hbt_root;

struct rnh_mc_fields *rnh_mc_comp_fields(const rnh_t *nh);
int is_mc_comp_enabled(void);
void rnh_mc_disable_comp(void);
void rnh_mc_setup_state(rnh_t *active, rnh_t *nh);
int rnh_mc_comp_proc(rnh_t *nh);
int rnh_mc_comp_platform_proc(int op, rnh_t *nh);
void rnh_mc_comp_change(rnh_t *nh);
void rnh_mc_comp_ifstate_nh_ack(rnh_t *nh, int kind);
void rnh_mc_comp_set_active(rnh_t *nh, rnh_t *indr);
void rnh_mc_comp_set_indr(rnh_t *nh, rnh_t *indr);
rnh_t *rnh_mc_comp_get_indr(const rnh_t *nh);
int rnh_mc_comp_mbb_fields(rnh_t *nh, uint16_t **state, rnh_t ***linked);
int rnh_mc_comp_is_mbb_in_progress(const rnh_t *nh);
int is_indr_composite_ack(const rnh_t *nh);
void set_indr_composite_ack(rnh_t *nh, int on);
uint32_t rnh_mc_comp_minmtu(rnh_t *nh);
rnh_t *rnh_mc_comp_minmtu_rnh(rnh_t *nh, uint32_t *depth);
int rnh_mc_comp_output(rnh_t *nh, struct mbuf *m, int flags);
rnh_t *rnh_mc_comp_get(uint8_t af, const struct rnh_comp_parms *parms);
void rnh_mc_insert_cnh_hnode(rnh_t *nh);
void rnh_mc_delete_cnh_hnode(rnh_t *nh);
void rnh_mc_comp_free(rnh_t *nh);
void rnh_mc_comp_release_resource(rnh_t *nh);
int rnh_mc_mcrt_to_comp(int op, rnh_t *nh, void *ctx, uint32_t *out_index);
int rnh_mc_uc_token_alloc_rep(rnh_t *nh, uint32_t *token);
int rnh_mc_complist_hbt_cmpfnt(const void *key, const struct hbt_node *node);
int rnh_mc_comp_cnh_hbt_cmpfnt(const void *key, const struct hbt_node *node);
int rnh_sort_comp_list(uint32_t *ids, uint32_t n);
int rnh_mc_comp_paired_list_traversal(rnh_t *nh, void *acc, rnh_traversal_fn pre,
				      rnh_traversal_fn post);
__END_DECLS
