#pragma once
// A composite builder standing in for the modules that make composite
// next hops: allocation through the next-hop core, the module's
// parameters through rnh_comp_setup_parms, then attach. Host and kernel
// tests share it.

#include "net/nexthop/rnh_comp.h"
#include "net/route/rt_table.h"
#include "sys/errno.h"

// The composite's release: off the daemon's queue and the pending list,
// its tokens given back, its pieces freed, then the next hop.
static inline void rnh_comp_builder_release(rnh_t *nh)
{
	struct rnh_comp_base *b = rnh_comp_get_variable_loc_start(nh);
	token_comp_remove(nh);
	if (nh->rnh_kflags & RNHKF_PENDING)
		(void)rnh_comp_pending_list_remove(nh);
	rnh_comp_token_list_release(nh, b->rnh_comp_token_list, nullptr);
	b->rnh_comp_token_list = nullptr;
	rnh_comp_release(nh);
	rnh_comp_free(nh);
	rnh_free(nh);
}

static inline int rnh_comp_builder_make(const struct rnh_comp_parms *p, rnh_t **out)
{
	*out = nullptr;
	rnh_t *nh = rnh_alloc2(RNH_COMP_SIZE(0, 0), 0, RNH_SCOPE_REGULAR);
	if (nh == nullptr)
		return ENOMEM;
	nh->rnh_type = RNH_COMPOSITE;
	nh->rnh_output = discard_output;
	if (int e = rnh_comp_setup_parms(nullptr, nh, p)) {
		rnh_free(nh);
		return e;
	}
	nh->rnh_free_fn = rnh_comp_builder_release;
	rnh_attach(nh);
	*out = nh;
	return 0;
}

// Ends the composite's associations, then releases it.
static inline void rnh_comp_builder_free(rnh_t *nh)
{
	if (nh->rnh_kflags & RNHKF_TOKEN_ASSOC)
		(void)rnh_token_list_assoc_terminate(nh);
	if (nh->rnh_kflags & RNHKF_DERIVED_ASSOC)
		(void)rnh_derived_nhs_assoc_terminate(nh);
	rnh_comp_builder_release(nh);
}
