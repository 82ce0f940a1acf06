// Forwarding-engine device hooks. Everything here runs under Giant.

#include "netpfe/pfe_device.h"

#include "net/nexthop/rnh_indr.h"
#include "sys/malloc.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_L3RNH, "l3rnh", "forwarding-engine token used lists");

extern "C" void rts_sysconf_ifstate_change(int item);

namespace {

struct rnh_token_usedlist *of_node(const struct hbt_node *n)
{
	return (struct rnh_token_usedlist *)((uintptr_t)n -
					     offsetof(struct rnh_token_usedlist, rnh_node));
}

struct rnh_token_entry *sentinel(struct rnh_token_usedlist *ul)
{
	return (struct rnh_token_entry *)ul;
}

struct rnh_token_usedlist *usedlist_find(uint32_t index)
{
	struct rnh_token_usedlist key{};
	key.ul_index = index;
	struct hbt_node *n = hbt_lookup(rnh_token_hbt_list, &key.rnh_node, es_rnh_index_cmp);
	return n != nullptr ? of_node(n) : nullptr;
}

uint32_t tag_kind(const rnh_t *nh)
{
	if (!(nh->rnh_kflags & RNHKF_IS_TAG))
		return 0;
	return ((const struct rnh_tagged *)nh)->rnh_tag.rt_kind;
}

struct rnh_token_usedlist *usedlist_create(const rnh_t *nh)
{
	auto *ul = (struct rnh_token_usedlist *)malloc(sizeof(struct rnh_token_usedlist), M_L3RNH,
						       M_WAITOK | M_ZERO);
	ul->ul_prev = ul->ul_next = sentinel(ul);
	ul->ul_index = nh->rnh_index;
	ul->ul_tag_kind = tag_kind(nh);
	if (hbt_insert(&rnh_token_hbt_list, &ul->rnh_node, es_rnh_index_cmp) == 0)
		panic("Assertion %s (file %s, line %d) failed!",
		      "hbt_insert(&rnh_token_hbt_list, &rnh_ni->rnh_node, es_rnh_index_cmp)",
		      __FILE__, __LINE__);
	return ul;
}

} // namespace

extern "C" {

uint32_t zilk_10g_ae_lb;
struct hbt_node *rnh_token_hbt_list;

void if_pfe_zilk_10g_ae_lb_knob_get(uint32_t *rec)
{
	*rec = zilk_10g_ae_lb;
}

void if_pfe_zilk_10g_ae_lb_knob_set(const uint32_t *rec)
{
	if (*rec == zilk_10g_ae_lb)
		return;
	zilk_10g_ae_lb = *rec;
	rts_sysconf_ifstate_change(SYSCONF_ZILK_10G_AE_LB);
}

int es_stop_snd_l3mc_nh_to_pfe(const rnh_t *nh)
{
	if (nh == nullptr || (nh->rnh_af != 2 && nh->rnh_af != 28))
		return 0;
	return rnh_is_indr_multirt(nh) && !(nh->rnh_kflags & 0x20000u);
}

// The sign of the comparison, not the raw difference: indexes more than
// 2^31 apart would wrap.
int es_rnh_index_cmp(const void *a, const struct hbt_node *b)
{
	uint32_t x = of_node((const struct hbt_node *)a)->ul_index;
	uint32_t y = of_node(b)->ul_index;
	return x < y ? -1 : x > y ? 1 : 0;
}

int es_rnh_token_usedlist_add(rnh_t *nh)
{
	struct rnh_token_usedlist *ul = usedlist_find(nh->rnh_index);
	if (ul == nullptr)
		ul = usedlist_create(nh);
	auto *te = (struct rnh_token_entry *)malloc(sizeof(struct rnh_token_entry), M_L3RNH,
						    M_WAITOK | M_ZERO);
	te->te_token = nh->rnh_hw_id;
	te->te_prev = sentinel(ul);
	te->te_next = ul->ul_next;
	ul->ul_next->te_prev = te;
	ul->ul_next = te;
	return 0;
}

void es_rnh_token_usedlist_cleanup(uint32_t index)
{
	if (rnh_token_hbt_list == nullptr)
		return;
	struct rnh_token_usedlist *ul = usedlist_find(index);
	if (ul == nullptr)
		return;
	int tagged = ul->ul_tag_kind >= 1 && ul->ul_tag_kind <= 13;
	while (ul->ul_next != sentinel(ul)) {
		struct rnh_token_entry *te = ul->ul_next;
		if (hw_token_procs != nullptr && hw_token_procs->index_release != nullptr)
			hw_token_procs->index_release(index, te->te_token, tagged);
		ul->ul_next = te->te_next;
		te->te_next->te_prev = sentinel(ul);
		free(te, M_L3RNH);
	}
	hbt_delete(&rnh_token_hbt_list, &ul->rnh_node, es_rnh_index_cmp);
	free(ul, M_L3RNH);
}

} // extern "C"
