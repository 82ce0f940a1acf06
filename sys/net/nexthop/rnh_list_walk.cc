// The member traversals of unilist and indexed next hops. Its own file: host tests of
// the routing socket stand in their own member walk for it.

#include "net/nexthop/rnh_comp.h"
#include "net/nexthop/rnh_list.h"
#include "sys/errno.h"
#include "sys/systm.h"

// A refused walk leaves its error in the walk's state, as every kind's
// member walk does.
static void walk_error(void *acc)
{
	if (acc != nullptr)
		((struct rnh_walk_acc *)acc)->error = EINVAL;
}

extern "C" {

int rtnhlist_traversal(rnh_t *nh, void *acc, rnh_traversal_fn pre, rnh_traversal_fn post)
{
	if (nh == nullptr || nh->rnh_type != RNH_UNILIST) {
		kern_log(LOG_ERR, "%s: rnh_type %u unexpected\n", "rtnhlist_traversal",
			 nh != nullptr ? nh->rnh_type : 0);
		walk_error(acc);
		return RNH_TRAV_STOP_ERR;
	}
	auto *l = (struct rnh_list *)nh;
	int r = 0;
	for (uint32_t i = 0; i < l->rnhl_nhops; i++) {
		r = rnh_traversal(l->rnhl_members[i].rm_nh, nh, acc, pre, post);
		if (r == RNH_TRAV_STOP_ERR || r == RNH_TRAV_STOP)
			break;
	}
	return r;
}

int rtnhidxd_traversal(rnh_t *nh, void *acc, rnh_traversal_fn pre, rnh_traversal_fn post)
{
	if (nh == nullptr || nh->rnh_type != RNH_INDEXED) {
		kern_log(LOG_ERR, "%s: rnh_type %u unexpected\n", "rtnhidxd_traversal",
			 nh != nullptr ? nh->rnh_type : 0);
		walk_error(acc);
		return RNH_TRAV_STOP_ERR;
	}
	auto *x = (struct rnh_idxd *)nh;
	int r = 0;
	for (uint32_t i = 0; i < x->ri_count; i++) {
		r = rnh_traversal(x->ri_entries[i].ie_nh, nh, acc, pre, post);
		if (r == RNH_TRAV_STOP_ERR || r == RNH_TRAV_STOP)
			break;
	}
	return r;
}

} // extern "C"
