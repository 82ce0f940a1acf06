// Per-family lists of next hops that must hear when their family goes.

#include "net/if/if_var.h"
#include "net/nexthop/rnh.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_RNH_IFF_LIST, "rtn_iff_list", "next-hop lists per interface family");

struct rnh_iff_list {
	struct patnode ril_node;
	uint8_t ril_key[5];          // unit index (host order), then the family
	rnh_t *ril_head;
};

namespace {

struct patricia_root rnh_iff_patroot;
bool rnh_iff_patroot_ready;

struct rnh_iff_link *link_of(rnh_t *nh)
{
	return &((struct rnh_iff_nh *)nh)->link;
}

void make_key(uint8_t key[5], uint32_t index, uint8_t af)
{
	memcpy(key, &index, 4);
	key[4] = af;
}

} // namespace

extern "C" {

void rnh_iff_patroot_init(void)
{
	patricia_root_init(&rnh_iff_patroot, 0, 5, 0);
	rnh_iff_patroot_ready = true;
}

struct rnh_iff_list *rnh_iff_find_list(uint32_t ifl_index, uint8_t af)
{
	if (!rnh_iff_patroot_ready)
		return nullptr;
	uint8_t key[5];
	make_key(key, ifl_index, af);
	struct patnode *n = patricia_get(&rnh_iff_patroot, 5, key);
	return n == nullptr ? nullptr : PATNODE_TO_STRUCT(struct rnh_iff_list, ril_node, n);
}

int rnh_iff_add_nh(rnh_t *nh)
{
	iff_t *iff = nh->rnh_iff;
	if (iff == nullptr) {
		kern_log(LOG_ERR, "%s: no IFF for %u\r\n", "rnh_iff_add_nh", nh->rnh_index);
		return EINVAL;
	}
	if (iff->iff_ifl == nullptr) {
		kern_log(LOG_ERR, "%s: no IFL for %u \r\n", "rnh_iff_add_nh", nh->rnh_index);
		return EINVAL;
	}
	struct rnh_iff_list *l = rnh_iff_find_list(iff->iff_ifl->ifl_index, iff->iff_af);
	if (l == nullptr) {
		l = (struct rnh_iff_list *)malloc(sizeof(*l), M_RNH_IFF_LIST, M_WAITOK | M_ZERO);
		make_key(l->ril_key, iff->iff_ifl->ifl_index, iff->iff_af);
		patricia_node_init_length(&l->ril_node, 5);
		if (!rnh_iff_patroot_ready)
			rnh_iff_patroot_init();
		if (!patricia_add(&rnh_iff_patroot, &l->ril_node)) {
			free(l, M_RNH_IFF_LIST);
			return EEXIST;
		}
	}
	struct rnh_iff_link *lk = link_of(nh);
	lk->ril_next = l->ril_head;
	if (l->ril_head != nullptr)
		link_of(l->ril_head)->ril_prevp = &lk->ril_next;
	lk->ril_prevp = &l->ril_head;
	l->ril_head = nh;
	return 0;
}

void rnh_iff_delete_nh(rnh_t *nh)
{
	iff_t *iff = nh->rnh_iff;
	if (iff == nullptr)
		return;
	if (iff->iff_ifl == nullptr) {
		kern_log(LOG_ERR, "%s: no IFL for %u \r\n", "rnh_iff_delete_nh", nh->rnh_index);
		return;
	}
	struct rnh_iff_list *l = rnh_iff_find_list(iff->iff_ifl->ifl_index, iff->iff_af);
	if (l == nullptr) {
		kern_log(LOG_ERR, "%s: no pat-node for %u \r\n", "rnh_iff_delete_nh", nh->rnh_index);
		return;
	}
	struct rnh_iff_link *lk = link_of(nh);
	if (lk->ril_prevp != nullptr) {
		*lk->ril_prevp = lk->ril_next;
		if (lk->ril_next != nullptr)
			link_of(lk->ril_next)->ril_prevp = lk->ril_prevp;
	}
	lk->ril_next = nullptr;
	lk->ril_prevp = nullptr;
	if (l->ril_head == nullptr) {
		patricia_delete(&rnh_iff_patroot, &l->ril_node);
		free(l, M_RNH_IFF_LIST);
	}
}

void rnh_iff_delete_notify(iff_t *iff)
{
	if (iff == nullptr || iff->iff_ifl == nullptr)
		return;
	struct rnh_iff_list *l = rnh_iff_find_list(iff->iff_ifl->ifl_index, iff->iff_af);
	if (l == nullptr)
		return;
	for (rnh_t *nh = l->ril_head, *next; nh != nullptr; nh = next) {
		// The list record goes with its last next hop.
		bool last = link_of(nh)->ril_next == nullptr;
		next = link_of(nh)->ril_next;
		rnh_iff_delete_nh(nh);
		if (link_of(nh)->ril_notify != nullptr)
			link_of(nh)->ril_notify(nh);
		if (last)
			break;
	}
}

} // extern "C"
