// Walks over next hops: a next hop and the members below it (containers
// supply their own member walks), every next hop of an index range, and
// the unicast next hop that forwards for a container.

#include "dev/qvthost/qvthost.h"
#include "net/nexthop/nhid.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "sys/systm.h"

extern "C" {
// The container kinds' member walks and forwarding members.
int rtnhlist_traverse(rnh_t *nh, void *arg, int (*fn)(rnh_t *, void *));
int rtnhidxd_traverse(rnh_t *nh, void *arg, int (*fn)(rnh_t *, void *));
int rnhindr_traverse(rnh_t *nh, void *arg, int (*fn)(rnh_t *, void *));
int rnh_comp_traverse(rnh_t *nh, void *arg, int (*fn)(rnh_t *, void *));
int rnh_sample_traverse(rnh_t *nh, void *arg, int (*fn)(rnh_t *, void *));
int rnh_sample_traversal(rnh_t *nh, void *acc, rnh_traversal_fn pre, rnh_traversal_fn post);
int rnh_flood_traverse(rnh_t *nh, void *arg, int (*fn)(rnh_t *, void *));
int rnh_flood_traversal(rnh_t *nh, void *acc, rnh_traversal_fn pre, rnh_traversal_fn post);
int rtnhlist_traversal(rnh_t *nh, void *acc, rnh_traversal_fn pre, rnh_traversal_fn post);
int rtnhidxd_traversal(rnh_t *nh, void *acc, rnh_traversal_fn pre, rnh_traversal_fn post);
int rnhindr_traversal(rnh_t *nh, void *acc, rnh_traversal_fn pre, rnh_traversal_fn post);
int rnh_comp_traversal(rnh_t *nh, void *acc, rnh_traversal_fn pre, rnh_traversal_fn post);
rnh_t *rnhlist_get_fwd_nh(rnh_t *nh);
rnh_t *rnhidxd_get_default_nh(rnh_t *nh, int *number);
rnh_t *rnhindr_get_fwdnh(rnh_t *nh);
rnh_t *rnh_comp_get_fwding_nh(rnh_t *nh, int depth);
int rnhindr_set_clone_rt(rnh_t *nh, rtb_t *rtb, rtentry_t *clone, int flag);

int rnh_traverse(rnh_t *nh, void *arg, int (*fn)(rnh_t *, void *))
{
	if (nh == nullptr || arg == nullptr)
		return EINVAL;
	if (int e = fn(nh, arg))
		return e;
	int (*members)(rnh_t *, void *, int (*)(rnh_t *, void *)) = nullptr;
	switch (nh->rnh_type) {
	case RNH_UNILIST:
		members = rtnhlist_traverse;
		break;
	case RNH_INDEXED:
		members = rtnhidxd_traverse;
		break;
	case RNH_INDIRECT:
		members = rnhindr_traverse;
		break;
	case RNH_COMPOSITE:
		members = rnh_comp_traverse;
		break;
	case RNH_FLOOD:
		members = rnh_flood_traverse;
		break;
	case RNH_SAMPLE:
		members = rnh_sample_traverse;
		break;
	}
	return members != nullptr ? members(nh, arg, fn) : 0;
}

int rnh_traversal(rnh_t *nh, rnh_t *parent, void *acc, rnh_traversal_fn pre,
		  rnh_traversal_fn post)
{
	if (pre != nullptr) {
		int r = pre(nh, parent, acc);
		if (r == RNH_TRAV_STOP_ERR || r == RNH_TRAV_STOP)
			return r;
		if (r == RNH_TRAV_SKIP)
			return 0;
		if (r == RNH_TRAV_SKIP_POST)
			return post != nullptr ? post(nh, parent, acc) : 0;
	}
	int (*members)(rnh_t *, void *, rnh_traversal_fn, rnh_traversal_fn) = nullptr;
	switch (nh->rnh_type) {
	case RNH_UNILIST:
		members = rtnhlist_traversal;
		break;
	case RNH_INDEXED:
		members = rtnhidxd_traversal;
		break;
	case RNH_INDIRECT:
		members = rnhindr_traversal;
		break;
	case RNH_COMPOSITE:
		members = rnh_comp_traversal;
		break;
	case RNH_FLOOD:
		members = rnh_flood_traversal;
		break;
	case RNH_SAMPLE:
		members = rnh_sample_traversal;
		break;
	}
	int r = members != nullptr ? members(nh, acc, pre, post) : 0;
	if (r == RNH_TRAV_STOP_ERR || r == RNH_TRAV_STOP)
		return r;
	return post != nullptr ? post(nh, parent, acc) : r;
}

int rnh_walk(int (*fn)(void *arg, rnh_t *nh), uint8_t range, void *arg)
{
	uint32_t key = 0, got = 0;
	bool first = true;
	for (;;) {
		auto *nh = (rnh_t *)nhid_getnext_idx(first ? nullptr : &key, &got, range);
		if (nh == nullptr)
			return 0;
		first = false;
		key = got;
		if (int r = fn(arg, nh))
			return r;
	}
}

rnh_t *rnh_get_forwarding_nh(rnh_t *nh, int depth)
{
	static const char fn[] = "rnh_get_forwarding_nh";
	if (depth > 5)
		return nullptr;
	for (int step = 0; step < 4 && nh != nullptr; step++) {
		switch (nh->rnh_type) {
		case RNH_UNICAST:
			return nh;
		case RNH_UNILIST:
			nh = rnhlist_get_fwd_nh(nh);
			break;
		case RNH_INDEXED: {
			int number = 0;
			rnh_t *d = rnhidxd_get_default_nh(nh, &number);
			if (number == 0)
				return nullptr;
			if (d == nullptr)
				panic("%s: Index nexthop has no default forwarding nexthop", fn);
			nh = d;
			break;
		}
		case RNH_INDIRECT:
			nh = rnhindr_get_fwdnh(nh);
			break;
		case RNH_COMPOSITE:
			return rnh_comp_get_fwding_nh(nh, depth + 1);
		default:
			kern_log(LOG_ERR, "%s: RNH type %u unexpected\n", fn, nh->rnh_type);
			return nullptr;
		}
	}
	return nh != nullptr && nh->rnh_type == RNH_UNICAST ? nh : nullptr;
}

int rnh_traverse_dup_check(rnh_t *nh, void *arg)
{
	auto *words = (rnh_t **)arg;
	if (nh == nullptr || nh == words[4])
		return EINVAL;
	return 0;
}

int rnh_set_clone_rt(rnh_t *nh, rtb_t *rtb, rtentry_t *clone, int flag)
{
	if (nh == nullptr || nh->rnh_type != RNH_INDIRECT || clone == nullptr ||
	    clone->rt_data == nullptr || clone->rt_data->rd_kind != 4)
		return 0;
	return rnhindr_set_clone_rt(nh, rtb, clone, flag);
}

int rnh_cont_ifa_dest_req(int flag, uint32_t a, uint32_t b)
{
	(void)flag;
	(void)a;
	(void)b;
	if (!IS_REPLICATED())
		panic("%s: not on replicated RE\n", "rnh_cont_ifa_dest_req");
	return 0;
}

} // extern "C"
