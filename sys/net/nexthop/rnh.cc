// Next hops: allocation and indexes, attach and change announcements,
// references, parking on a replica, detach into a dead discard, delete
// and free, tags, scopes and the kinds reported to clients.

#include "net/nexthop/rnh.h"

#include "dev/qvthost/qvthost.h"
#include "net/nexthop/assoc.h"
#include "net/if/if_stack.h"
#include "net/if/if_var.h"
#include "net/nexthop/nhid.h"
#include "net/route/route.h"
#include "net/route/rt_table.h"
#include "netrtsock/if/rtsock_if.h"
#include "sys/libkern.h"
#include "sys/proc.h"
#include "sys/ratelimit.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_RTNEXTHOP, "rtnexthop", "next hops");

extern "C" {
// Later subsystems: association kinds, composites, adders and routes.
int rnh_comp_pending_list_remove(rnh_t *nh) __attribute__((weak));
int rnh_derived_nhs_assoc_terminate(rnh_t *nh) __attribute__((weak));
int rnh_token_list_assoc_terminate(rnh_t *nh) __attribute__((weak));
void rnh_assoc_terminate_on_rnh_detach(rnh_t *nh) __attribute__((weak));
void remove_adder_refcount_for_nh(rnh_t *nh) __attribute__((weak));
void gencfg_proxy_mark_delete(int kind, void *obj) __attribute__((weak));

struct itable32 *rnhnoreftable;
struct itable32 *rnhconttable;
int rnh_frozen;
uint32_t rnh_generation = 1;
const struct rnh_tag null_tag = {};
struct hw_token_procs *hw_token_procs;
}

namespace {

struct qvt_ratelimit_throttle index_throttle = QVT_RATELIMIT_THROTTLE_INITIALIZER;

bool in_interrupt()
{
	struct thread *td = curthread;
	return td == nullptr || td->td_intr_nesting_level != 0 ||
	       (td->td_pflags & TDP_ITHREAD) != 0;
}

// The request being served, when it is a routing-socket request outside
// interrupt context.
routecb_t *serving()
{
	routecb_t *rtcb = current_rtcb;
	return rtcb != nullptr && !in_interrupt() ? rtcb : nullptr;
}

bool parks(const rnh_t *nh)
{
	return IS_REPLICATED() && !(nh->rnh_kflags & RNHKF_PRIVATE);
}

void park(rnh_t *nh)
{
	if (rnhnoreftable != nullptr && nh->rnh_index != 0 &&
	    itable32_lookup(rnhnoreftable, nh->rnh_index) == nullptr)
		(void)itable32_insert(rnhnoreftable, nh, nh->rnh_index);
}

void unpark(const rnh_t *nh)
{
	if (rnhnoreftable != nullptr && nh->rnh_index != 0 &&
	    itable32_lookup(rnhnoreftable, nh->rnh_index) == nh)
		itable32_remove(rnhnoreftable, nh->rnh_index);
}

void release_table_ref(rnh_t *nh)
{
	if (!(nh->rnh_kflags & RNHKF_TABLE_REF) || nh->rnh_iff == nullptr)
		return;
	nh->rnh_kflags &= ~RNHKF_TABLE_REF;
	rtb_t *rtb = rt_table_get(nh->rnh_iff->iff_af, nh->rnh_table_id);
	if (rtb != nullptr)
		rtb_unref_table(rtb);
}

// Keeps who the next hop was, for the reports of its dead discard.
void rnh_save_discard(rnh_t *nh)
{
	free(nh->rnh_opaque, M_RTNEXTHOP);
	nh->rnh_opaque = nullptr;
	auto *r = (struct rnh_discard_rec *)malloc(sizeof(struct rnh_discard_rec), M_RTNEXTHOP,
						  M_NOWAIT | M_ZERO);
	if (r == nullptr)
		return;
	r->rd_hdr.ro_type = RNH_OPAQUE_DISCARD;
	r->rd_hdr.ro_len = 100;
	iff_t *iff = nh->rnh_iff;
	ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	r->rd_ifl = ifl;
	r->rd_iff = iff;
	r->rd_ll = nh->rnh_ll;
	r->rd_output = nh->rnh_output;
	r->rd_addr = nh->rnh_addr;
	r->rd_procs = iff != nullptr ? iff->iff_procs : nullptr;
	if (ifl != nullptr) {
		r->rd_ifl_index = ifl->ifl_index;
		r->rd_ifl_word = ifl->ifl_subunit;
		if (ifl->ifl_dev != nullptr)
			strlcpy(r->rd_name, ifl->ifl_dev->ifd_name, sizeof r->rd_name);
	}
	if (iff != nullptr)
		r->rd_iff_word = iff->iff_table_id;
	r->rd_af = nh->rnh_af;
	r->rd_rptd_type = nh->rnh_rptd_type;
	nh->rnh_opaque = r;
}

uint32_t tag_data_size(uint8_t code)
{
	return rnh_tag_data_size(code);
}

const struct rnh_tag *tag_of(const rnh_t *nh)
{
	return &((const struct rnh_tagged *)nh)->rnh_tag;
}

} // namespace

extern "C" {

int rnh_module_init(void)
{
	if (rnhnoreftable == nullptr) {
		struct itable32_params p = {0, 0, 0, 0};
		rnhnoreftable = itable32_create(&p);
		if (rnhnoreftable == nullptr)
			return ENOMEM;
	}
	if (rnhconttable == nullptr) {
		struct itable32_params p = {0, 0, 0, 0};
		rnhconttable = itable32_create(&p);
		if (rnhconttable == nullptr)
			return ENOMEM;
	}
	rnh_rusage_init();
	return 0;
}

void rnh_module_fini(void)
{
	if (rnhnoreftable != nullptr)
		itable32_destroy(rnhnoreftable);
	rnhnoreftable = nullptr;
	if (rnhconttable != nullptr)
		itable32_destroy(rnhconttable);
	rnhconttable = nullptr;
	rnh_rusage_fini();
	rnh_frozen = 0;
	rnh_generation = 1;
	hw_token_procs = nullptr;
	index_throttle = QVT_RATELIMIT_THROTTLE_INITIALIZER;
}

void rnh_freeze(void)
{
	rnh_frozen = 1;
}
void rnh_unfreeze(void)
{
	rnh_frozen = 0;
}

int rnh_index_alloc(rnh_t *nh, uint32_t index, uint8_t range)
{
	static const char fn[] = "rnh_index_alloc";
	if (routecb_t *rtcb = serving()) {
		if (rtcb->rtm_op == 4 || rtcb->rtm_op == 5 || rtcb->rtm_op == 6) {
			kern_log(LOG_DEBUG,
				 "%s: Failing Invalid nexthop index allocation for  type=%d, op=%d\n",
				 fn, rtcb->rtcb_type, rtcb->rtm_op);
			return EINVAL;
		}
	}
	bool replica_public = IS_REPLICATED() && range != NHID_RANGE_PRIVATE;
	if (index == 0 && replica_public) {
		// The master names every public index; without one there is
		// nothing to agree on.
		kern_log(LOG_ERR, "%s: nhindex 0 for public nexthop unexpected\n", fn);
		return EINVAL;
	}
	int error;
	if (index != 0) {
		if (nhid_lookup_idx(index) != nullptr) {
			error = EEXIST;
		} else {
			error = nhid_insert_idx((struct rnh *)nh, index);
			if (error == 0)
				nh->rnh_index = index;
		}
	} else {
		uint32_t got = 0;
		error = nhid_alloc_idx((struct rnh *)nh, &got, range);
		if (error != 0) {
			error = ENOMEM;
			if (qvt_ratelimit_throttle_allows(&index_throttle))
				kern_log(LOG_WARNING,
					 "Nexthop index allocation failed: %s index space exhausted\n",
					 nhid_range_to_string(range));
		} else {
			nh->rnh_index = got;
		}
	}
	if (error == 0 && range == NHID_RANGE_EXTENDED && wek->wek_props->nh_limited_ext_index &&
	    nh->rnh_index > nhid_get_rnh_maxindex() - 0x10000) {
		nhid_invalidate_idx(1, nh->rnh_index);
		nh->rnh_index = 0;
		kern_log(LOG_WARNING, "Nexthop index allocation failed: %s index space exhausted\n",
			 nhid_range_to_string(range));
		return ENOMEM;
	}
	if (error != 0 && replica_public)
		kern_log(LOG_ERR, "%s: nhindex %u could not be allocated err=%d\n", fn, index,
			 error);
	return error;
}

rnh_t *rnh_alloc2(size_t size, uint32_t index, int scope)
{
	if (rnh_frozen || size < sizeof(rnh_t))
		return nullptr;
	auto *nh = (rnh_t *)malloc(size, M_RTNEXTHOP, M_NOWAIT | M_ZERO);
	if (nh == nullptr)
		return nullptr;
	uint8_t range = NHID_RANGE_REGULAR;
	if (scope == RNH_SCOPE_PRIVATE) {
		nh->rnh_kflags |= RNHKF_PRIVATE;
		range = NHID_RANGE_PRIVATE;
	} else if (scope == RNH_SCOPE_CHASSIS_LOCAL) {
		nh->rnh_kflags |= RNHKF_CHASSIS_LOCAL;
		range = NHID_RANGE_CHASSIS_LOCAL;
	}
	if (rnh_index_alloc(nh, index, range) != 0) {
		free(nh, M_RTNEXTHOP);
		return nullptr;
	}
	return nh;
}

rnh_t *rnh_alloc(size_t size)
{
	return rnh_alloc2(size, 0, RNH_SCOPE_REGULAR);
}

rnh_t *rnh_alloc2_with_tag(size_t size, uint32_t index, int scope, uint8_t extended)
{
	if (size < sizeof(struct rnh_tagged))
		return nullptr;
	rnh_t *nh;
	if (extended) {
		if (rnh_frozen)
			return nullptr;
		nh = (rnh_t *)malloc(size, M_RTNEXTHOP, M_NOWAIT | M_ZERO);
		if (nh == nullptr)
			return nullptr;
		if (rnh_index_alloc(nh, index, NHID_RANGE_EXTENDED) != 0) {
			free(nh, M_RTNEXTHOP);
			return nullptr;
		}
	} else {
		nh = rnh_alloc2(size, index, scope);
		if (nh == nullptr)
			return nullptr;
	}
	nh->rnh_kflags |= RNHKF_IS_TAG;
	return nh;
}

void rnh_assign_gen_num(rnh_t *nh, uint32_t gen)
{
	nh->rnh_gen = gen;
	if (gen > rnh_generation)
		rnh_generation = gen;
}

int rnh_attach(rnh_t *nh)
{
	routecb_t *rtcb = serving();
	bool nh_request = rtcb != nullptr && rtcb->rtcb_type == 2;
	if (int (*tok)(void *, uint32_t, uint32_t, uint32_t *) = wek->wek_props->token_init) {
		int error = 0;
		uint32_t out = 0;
		bool call = false;
		if (!IS_REPLICATED()) {
			call = nh_request || nh->rnh_rt != nullptr;
			if (call)
				error = tok(nh, 0, 0, &out);
		} else if (nh_request && rtcb->rtcb_nh_words[1] != 0 && rtcb->rtcb_nh_words[2] != 0 &&
			   rtcb->rtcb_nh_words[0] == nh->rnh_index) {
			call = true;
			error = tok(nh, rtcb->rtcb_nh_words[1], rtcb->rtcb_nh_words[2], &out);
		}
		if (error != 0)
			kern_log(LOG_ERR, "%s: token init failed: %d\n", "rnh_attach", error);
		else if (call && out != 0)
			nh->rnh_hw_id = out;
	}
	nh->rnh_af = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_af : 0;
	auto *addi = nh_request && rtcb->rtcb_req_flag
			 ? (const struct if_addi_entry *)rtcb->rtcb_addi
			 : nullptr;
	if (IS_REPLICATED() && addi != nullptr && addi[RNH_ADDI_GEN_SLOT].tag == RNH_ADDI_GEN_SLOT &&
	    addi[RNH_ADDI_GEN_SLOT].value != 0) {
		rnh_assign_gen_num(nh, addi[RNH_ADDI_GEN_SLOT].value);
	} else {
		nh->rnh_gen = rnh_generation++;
	}
	if (rts_nhlisteners || rts_nh_comp_listeners)
		rts_nhreport(1, nh);
	if (nh->rnh_type == RNH_HOLD)
		nh->rnh_kflags |= RNHKF_HOLD;
	rnh_rusage_update(RNH_RUSAGE_ADD, nh);
	nh->rnh_rptd_type = nh->rnh_type;
	rts_rnh_ifstate_attach(nh);
	return 0;
}

int rnh_change(rnh_t *nh)
{
	if (rts_nhlisteners || rts_nh_comp_listeners)
		rts_nhreport(2, nh);
	rnh_rusage_update(RNH_RUSAGE_CHANGE, nh);
	nh->rnh_rptd_type = nh->rnh_type;
	return rts_rnh_ifstate_change(nh);
}

void rnh_firstref(rnh_t *nh)
{
	if (parks(nh))
		unpark(nh);
}

void rnh_noref(rnh_t *nh)
{
	static const char fn[] = "rnh_noref";
	if (parks(nh) && !(nh->rnh_kflags & RNHKF_NO_NOREF)) {
		if (!(nh->rnh_kflags & RNHKF_DELETED)) {
			park(nh);
			return;
		}
		unpark(nh);
	}
	if ((nh->rnh_kflags & RNHKF_PENDING) && rnh_comp_pending_list_remove != nullptr) {
		if (int e = rnh_comp_pending_list_remove(nh))
			kern_log(LOG_ERR, "%s: removal from pending list failed: %d\n", fn, e);
	}
	if ((nh->rnh_kflags & RNHKF_DERIVED_ASSOC) && rnh_derived_nhs_assoc_terminate != nullptr) {
		if (int e = rnh_derived_nhs_assoc_terminate(nh))
			kern_log(LOG_ERR, "%s: derived nh association termination failed: %d\n", fn,
				 e);
	}
	if ((nh->rnh_kflags & RNHKF_TOKEN_ASSOC) && rnh_token_list_assoc_terminate != nullptr) {
		if (int e = rnh_token_list_assoc_terminate(nh))
			kern_log(LOG_WARNING, "%s: token association termination failed: %d\n", fn,
				 e);
	}
	if (nh->rnh_assoc != nullptr) {
		kern_log(LOG_ERR, "%s: There's still association.\n", fn);
		assoc_delete_event_all(&nh->rnh_assoc, 1, LOG_DEBUG);
	}
	if (nh->rnh_free_fn != nullptr) {
		nh->rnh_free_fn(nh);
		return;
	}
	if (!(nh->rnh_flags & RNHF_NOFAMFREE) && nh->rnh_iff != nullptr &&
	    nh->rnh_iff->iff_procs != nullptr && nh->rnh_iff->iff_procs->nhfree != nullptr) {
		nh->rnh_iff->iff_procs->nhfree(nh);
		return;
	}
	rnh_free(nh);
}

void rnh_detach(rnh_t *nh)
{
	if (nh->rnh_refcnt == 0) {
		bool frees = !IS_REPLICATED() || (nh->rnh_kflags & RNHKF_PRIVATE) ||
			     (nh->rnh_kflags & RNHKF_DELETED) ||
			     (sysctl_issu_state >= 49 && sysctl_issu_state <= 191 &&
			      !(nh->rnh_kflags & RNHKF_ADDERS));
		if (frees) {
			nh->rnh_flags |= RNHF_REFCNT;
			rnh_free(nh);
			return;
		}
		park(nh);
	}
	release_table_ref(nh);
	if (rnh_assoc_terminate_on_rnh_detach != nullptr)
		rnh_assoc_terminate_on_rnh_detach(nh);
	rnh_save_discard(nh);
	nh->rnh_output = ifoutput_discard;
	nh->rnh_type = RNH_DISCARD;
	nh->rnh_flags = RNHF_DEAD;
	rnh_rusage_update(RNH_RUSAGE_CHANGE, nh);
	nh->rnh_rptd_type = RNH_DISCARD;
	if (rts_nhlisteners || rts_nh_comp_listeners)
		rts_nhreport(2, nh);
	rts_rnh_ifstate_change(nh);
	nh->rnh_rt = nullptr;
	nh->rnh_addr = nullptr;
	nh->rnh_iff = nullptr;
	nh->rnh_ll = nullptr;
}

void rnh_delete(rnh_t *nh)
{
	uint32_t idx = nh->rnh_index;
	// Blobs that depend on this next hop see their proxy go pending.
	if (gencfg_proxy_mark_delete != nullptr)
		gencfg_proxy_mark_delete(6, nh);
	if (nh->rnh_ifstate != nullptr) {
		if (rts_nhlisteners || rts_nh_comp_listeners)
			rts_nhreport(3, nh);
		rnh_rusage_update(RNH_RUSAGE_DELETE, nh);
		rts_rnh_ifstate_detach(nh);
		// Not reused before every client has seen the delete.
		if (idx != 0 && rnhtable != nullptr && nhid_lookup_idx(idx) == (struct rnh *)nh)
			nhid_invalidate_idx(2, idx);
	} else {
		if (idx != 0 && rnhtable != nullptr && nhid_lookup_idx(idx) == (struct rnh *)nh)
			nhid_remove_idx(idx);
		if (!IS_REPLICATED() && hw_token_procs != nullptr &&
		    hw_token_procs->index_release != nullptr)
			hw_token_procs->index_release(idx, nh->rnh_hw_id, rnh_has_valid_tag(nh));
	}
	release_table_ref(nh);
	unpark(nh);
	if (remove_adder_refcount_for_nh != nullptr)
		remove_adder_refcount_for_nh(nh);
	free(nh->rnh_opaque, M_RTNEXTHOP);
	nh->rnh_opaque = nullptr;
}

void rnh_free(rnh_t *nh)
{
	rnh_delete(nh);
	free(nh, M_RTNEXTHOP);
}

void rnh_noref_cleanup(void)
{
	if (rnhnoreftable == nullptr)
		return;
	uint32_t key = 0, out = 0;
	void *v = itable32_getnext(rnhnoreftable, nullptr, &out, ITABLE_WALK_ALL);
	while (v != nullptr) {
		auto *nh = (rnh_t *)v;
		key = out;
		if ((nh->rnh_kflags & RNHKF_PRIVATE) || !(nh->rnh_flags & RNHF_REFCNT))
			panic("%s: private/nonrefcounted nexthop unexpected\n", "rnh_noref_cleanup");
		itable32_remove(rnhnoreftable, key);
		if (nh->rnh_refcnt == 0)
			rnh_noref(nh);
		v = itable32_getnext(rnhnoreftable, &key, &out, ITABLE_WALK_ALL);
	}
}

// A discard that stands for an index the master still names.
static void rnh_initailize_dead_next_hop(struct rtb *rtb, rnh_t *nh)
{
	nh->rnh_type = RNH_DISCARD;
	nh->rnh_output = ifoutput_discard;
	nh->rnh_flags = RNHF_DEAD;
	nh->rnh_table_id = rtb != nullptr ? rtb->rtb_id : 0;
	rnh_attach(nh);
}

int rnh_alloc_dead_nexthop_given_size(struct rtb *rtb, uint32_t index, size_t size,
				      rnh_t **out)
{
	if (!IS_REPLICATED() || index == 0) {
		kern_log(LOG_ERR, "%s: dead nexthop with index %u unexpected\n",
			 "rnh_alloc_dead_nexthop", index);
		return EINVAL;
	}
	if (rnh_t *nh = rnh_lookup_check(index)) {
		*out = nh;
		return 0;
	}
	rnh_t *nh = rnh_alloc2(size > sizeof(rnh_t) ? size : sizeof(rnh_t), index,
			       RNH_SCOPE_REGULAR);
	if (nh == nullptr)
		return ENOMEM;
	rnh_initailize_dead_next_hop(rtb, nh);
	*out = nh;
	return 0;
}

int rnh_alloc_dead_nexthop(struct rtb *rtb, uint32_t index, rnh_t **out)
{
	return rnh_alloc_dead_nexthop_given_size(rtb, index, sizeof(rnh_t), out);
}

rnh_t *rnh_lookup_check(uint32_t index)
{
	if (rnhtable == nullptr)
		return nullptr;
	auto *nh = (rnh_t *)nhid_lookup_idx(index);
	// A backup asked for what its master deleted says so and finds
	// nothing, rather than stopping.
	if (nh != nullptr && IS_REPLICATED() && (nh->rnh_kflags & RNHKF_DELETED)) {
		kern_log(LOG_ERR, "%s: Attempt to access nh that is deleted on master.nhindex %u: \n",
			 "rnh_lookup_check", index);
		return nullptr;
	}
	return nh;
}

int rnh_is_private(const rnh_t *nh)
{
	return nh == nullptr || (nh->rnh_kflags & RNHKF_PRIVATE) != 0;
}
int rnh_is_chassis_local(const rnh_t *nh)
{
	return nh != nullptr && (nh->rnh_kflags & RNHKF_CHASSIS_LOCAL) != 0;
}
int rnh_get_scope(const rnh_t *nh)
{
	if (rnh_is_private(nh))
		return RNH_SCOPE_PRIVATE;
	return rnh_is_chassis_local(nh) ? RNH_SCOPE_CHASSIS_LOCAL : RNH_SCOPE_REGULAR;
}
uint8_t rnh_get_nhid_range(const rnh_t *nh)
{
	if (rnh_is_private(nh))
		return NHID_RANGE_PRIVATE;
	return rnh_is_chassis_local(nh) ? NHID_RANGE_CHASSIS_LOCAL : NHID_RANGE_EXTENDED;
}

int rnh_get_af(const rnh_t *nh, uint8_t *af)
{
	if (nh == nullptr || af == nullptr)
		return EINVAL;
	if (nh->rnh_type == RNH_UNICAST && nh->rnh_iff != nullptr)
		*af = nh->rnh_iff->iff_af;
	return 0;
}

int rnh_set_pfe(rnh_t *nh, const uint8_t *pfe)
{
	if (nh == nullptr || pfe == nullptr)
		return EINVAL;
	if (nh->rnh_pfe == 0 && *pfe != 0) {
		nh->rnh_pfe = *pfe;
		rts_rnh_ifstate_change(nh);
	}
	return 0;
}

void rnh_set_tag(rnh_t *nh, const struct rnh_tag *tag, size_t offset)
{
	if (nh == nullptr || !(nh->rnh_kflags & RNHKF_IS_TAG))
		panic("%s: next hop without a tag", "rnh_set_tag");
	struct rnh_tag *t = &((struct rnh_tagged *)nh)->rnh_tag;
	memcpy(t, tag, sizeof *t);
	t->rt_data = (uint8_t *)nh + offset;
	uint32_t n = tag_data_size(tag->rt_size);
	if (n != 0 && tag->rt_data != nullptr)
		memcpy(t->rt_data, tag->rt_data, n);
}

int rnh_compare_tag(const rnh_t *nh, const struct rnh_tag *tag)
{
	if (nh == nullptr || tag == nullptr || !(nh->rnh_kflags & RNHKF_IS_TAG))
		return 1;
	const struct rnh_tag *t = tag_of(nh);
	if (memcmp(t, tag, 19) != 0)
		return 1;
	uint32_t n = tag_data_size(tag->rt_size);
	if (n == 0)
		return 0;
	if (t->rt_data == nullptr || tag->rt_data == nullptr)
		return t->rt_data == tag->rt_data ? 0 : 1;
	return memcmp(t->rt_data, tag->rt_data, n) != 0;
}

const struct rnh_tag *rnh_get_tag(const rnh_t *nh)
{
	if (nh == nullptr)
		return nullptr;
	return (nh->rnh_kflags & RNHKF_IS_TAG) ? tag_of(nh) : &null_tag;
}

int rnh_has_valid_tag(const rnh_t *nh)
{
	if (nh == nullptr || !(nh->rnh_kflags & RNHKF_IS_TAG))
		return 0;
	uint8_t k = tag_of(nh)->rt_kind;
	return k >= 1 && k <= 13;
}

int rnh_needs_home_check(const rnh_t *nh)
{
	return nh != nullptr && (nh->rnh_kflags & RNHKF_HOLD) && !rnh_has_valid_tag(nh);
}

int rnh_has_bridge_comp(const rnh_t *nh)
{
	if (nh == nullptr || (nh->rnh_flags & RNHF_NOFAMFREE) || nh->rnh_iff == nullptr)
		return 0;
	ifl_t *ifl = nh->rnh_iff->iff_ifl;
	return ifl != nullptr && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_media.ifm_link == 33;
}

int rt_get_route_type(const struct rtentry *rt)
{
	return rt->rt_type;
}

int rnh_get_backup_rnh_type(const struct rtentry *rt, const rnh_t *nh, int for_backup)
{
	if (!for_backup || nh->rnh_iff == nullptr)
		return (nh->rnh_fam_flags & RNH_FAM_BCAST_MASK) ? (int)RNH_BCAST : (int)nh->rnh_type;
	int rtype = rt != nullptr ? rt_get_route_type(rt) : 0;
	bool ifroute = rt != nullptr && rtype >= 7 && rtype <= 12;
	iff_t *iff = nh->rnh_iff;
	ifd_t *ifd = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_dev : nullptr;
	switch (nh->rnh_type) {
	case RNH_HOLD:
		return RNH_UNICAST;
	case RNH_DISCARD:
		if (ifroute)
			return RNH_DISCARD;
		return ifd != nullptr && ifd->ifd_index == 0 ? RNH_DISCARD : RNH_UNICAST;
	case RNH_REJECT:
		if (rt == nullptr)
			return ifd != nullptr && ifd->ifd_index == 0 ? RNH_REJECT : RNH_UNICAST;
		if (ifroute)
			return RNH_REJECT;
		if (iff->iff_procs == nullptr || iff->iff_procs->nhrequest == nullptr)
			return RNH_UNICAST;
		if (iff->iff_af == 28 && is_ether_ifd_from_iff(iff))
			return RNH_UNICAST;
		return RNH_REJECT;
	default:
		return nh->rnh_type;
	}
}

int rnh_get_opaque_data(const struct rnh_tlv *list, uint32_t type, void **data,
			uint32_t *len)
{
	if (list == nullptr)
		return ENOENT;
	*data = nullptr;
	*len = 0;
	if (type != 0x2000001 && type != 0x2000006)
		return 0;
	for (const struct rnh_tlv *t = list; t != nullptr; t = t->rt_next) {
		if (t->rt_type != type)
			continue;
		if (t->rt_len == 0)
			return 0;
		void *p = malloc(t->rt_len, M_RTNEXTHOP, M_NOWAIT | M_ZERO);
		if (p == nullptr)
			return ENOMEM;
		memcpy(p, t->rt_data, t->rt_len);
		*data = p;
		*len = t->rt_len;
		return 0;
	}
	return 0;
}

uint16_t rnh_pplb_get_hash_seed(void)
{
	return rnh_pplb_hashseed;
}

int decoupled_rtnh_supported(int type)
{
	if (type < 0 || type > RNH_TYPE_MAX)
		return 0;
	return type == 2 || type == 3 || type == 4 || (type >= 28 && type <= 31);
}

} // extern "C"
