#pragma once
// Network-layer hooks the forwarding-engine device modules call: the
// 10-gigabit aggregate load-balancing knob, the multicast next hops kept
// from the engines, and the used list of hardware tokens per next-hop index.

#include "net/nexthop/rnh.h"
#include "sys/hbtree.h"

// A next-hop index's used list: a circular list of token entries whose
// sentinel is the record itself.
struct rnh_token_entry {
	struct rnh_token_entry *te_prev;
	struct rnh_token_entry *te_next;
	uint32_t te_token;
};
struct rnh_token_usedlist {
	struct rnh_token_entry *ul_prev;
	struct rnh_token_entry *ul_next;
	uint32_t ul_index;
	uint32_t ul_tag_kind; // 0 for an untagged next hop
	struct hbt_node rnh_node;
};
#if defined(__i386__)
static_assert(sizeof(struct rnh_token_entry) == 12);
static_assert(offsetof(struct rnh_token_usedlist, rnh_node) == 16);
static_assert(sizeof(struct rnh_token_usedlist) == 24);
#endif

#define SYSCONF_ZILK_10G_AE_LB 64

MALLOC_DECLARE(M_L3RNH);

__BEGIN_DECLS
extern uint32_t zilk_10g_ae_lb;
extern struct hbt_node *rnh_token_hbt_list;

// rec is the system-configuration record's knob word.
void if_pfe_zilk_10g_ae_lb_knob_get(uint32_t *rec);
void if_pfe_zilk_10g_ae_lb_knob_set(const uint32_t *rec);
int es_stop_snd_l3mc_nh_to_pfe(const rnh_t *nh);
int es_rnh_index_cmp(const void *a, const struct hbt_node *b);
int es_rnh_token_usedlist_add(rnh_t *nh);
void es_rnh_token_usedlist_cleanup(uint32_t index);
__END_DECLS
