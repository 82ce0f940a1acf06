// Token-list (event 3) and derived next-hop (event 1) associations: each
// member keeps its count in its event, its containers registered as
// parents; a change calls the parents, which recount from their members'
// stored counts. A chain composite whose token count changes is queued
// for the delayed execution daemon, which rebuilds its token list.

#include "dev/qvthost/qvthost.h"
#include "net/nexthop/assoc.h"
#include "net/if/if_stack.h"
#include "net/if/if_var.h"
#include "net/lookup/itable32.h"
#include "net/nexthop/rnh_comp.h"
#include "net/nexthop/rnh_request.h"
#include "net/route/rt_table.h"
#include "sys/errno.h"
#include "sys/systm.h"

namespace {

struct wek_props_t *props()
{
	return wek != nullptr ? wek->wek_props : nullptr;
}

bool tokens_enabled()
{
	return props() != nullptr && props()->token_flags != 0 && props()->token_alloc != nullptr;
}

bool per_member()
{
	return props() != nullptr && (props()->token_flags & WEK_TOKEN_PER_MEMBER);
}

bool leaf(const rnh_t *nh)
{
	return nh->rnh_type == RNH_UNICAST || nh->rnh_type == RNH_HOLD;
}

bool container(const rnh_t *nh)
{
	return nh->rnh_type == RNH_UNILIST || nh->rnh_type == RNH_INDEXED ||
	       nh->rnh_type == RNH_INDIRECT || nh->rnh_type == RNH_COMPOSITE;
}

bool on_device(const rnh_t *nh)
{
	const iff_t *iff = nh->rnh_iff;
	const ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	return ifl != nullptr && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_index != 0;
}

// The container record of a leaf on a container unit, when tokens count
// per container member; null otherwise (rec_out null: no record).
bool on_container(const rnh_t *nh, const struct rnh_cont_rec **rec_out)
{
	*rec_out = nullptr;
	if (!per_member() || nh->rnh_iff == nullptr || nh->rnh_iff->iff_ifl == nullptr ||
	    !is_container_ifl(nh->rnh_iff->iff_ifl))
		return false;
	if (rnhconttable != nullptr && nh->rnh_index != 0)
		*rec_out = (const struct rnh_cont_rec *)itable32_lookup(rnhconttable, nh->rnh_index);
	return true;
}

uint32_t cont_member(const struct rnh_cont_rec *rec, uint32_t i)
{
	return rec != nullptr ? rt_nh_get_cni(rec->rcr_pages, i) : 0;
}

struct assoc_event_t *event(const rnh_t *nh, uint32_t type)
{
	return assoc_lookup_event(nh->rnh_assoc, type);
}

// The unit whose member changes a leaf next hop follows: its own, or the
// underlying one of a stacked unit; only aggregates have members.
ifl_t *unit_of(const rnh_t *nh)
{
	ifl_t *ifl = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr;
	if (ifl != nullptr && ifl->ifl_encaps == IFL_ENCAPS_STACKED)
		ifl = ifl_get_uifl(ifl);
	return ifl;
}

ifl_t *aggregated_unit(const rnh_t *nh)
{
	ifl_t *ifl = leaf(nh) ? unit_of(nh) : nullptr;
	return ifl != nullptr && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_agg_ext != nullptr
		       ? ifl
		       : nullptr;
}

bool follows_unit(ifl_t *ifl, const rnh_t *nh)
{
	struct assoc_event_t *ev = ifl != nullptr ? assoc_lookup_event(ifl->ifl_assoc,
								       ASSOC_EVENT_MEMBER_CHANGE)
						  : nullptr;
	return ev != nullptr && assoc_lookup_parent(ev, (void *)nh) != nullptr;
}

struct walk {
	struct rnh_walk_acc acc;   // list: the association records
	uint32_t type;
	bool real;
	const char *fn;
	struct rnh_comp_token_list *tokens;   // filling forwarding indexes
	uint32_t capacity;
};

walk &of(void *acc)
{
	return *(walk *)acc;
}

assoc_callback_t callback_of(uint32_t type)
{
	return type == ASSOC_EVENT_TOKEN_LIST ? rnh_token_list_callback : rnh_derived_nhs_callback;
}

// --- Counting -----------------------------------------------------------------

int count_pre(rnh_t *nh, rnh_t *parent, void *acc)
{
	walk &w = of(acc);
	if (parent == nullptr)
		return RNH_TRAV_GO;
	if (struct assoc_event_t *ev = event(nh, w.type)) {
		if (w.type == ASSOC_EVENT_TOKEN_LIST)
			w.acc.count += ev->value;
		else if (ev->value > w.acc.count)
			w.acc.count = ev->value;
		return RNH_TRAV_SKIP;
	}
	if (w.type == ASSOC_EVENT_DERIVED_NHS)
		return RNH_TRAV_SKIP;
	if (leaf(nh)) {
		w.acc.count += on_device(nh) ? 1 : 0;
		return RNH_TRAV_SKIP;
	}
	return RNH_TRAV_GO;
}

// --- Creating -----------------------------------------------------------------

int member_count(rnh_t *nh, walk &w, uint32_t *c)
{
	*c = 0;
	if (w.type == ASSOC_EVENT_TOKEN_LIST) {
		if (leaf(nh)) {
			*c = rnh_unicast_find_token_num(nh);
			return 0;
		}
		if (int e = rnh_find_token_num(nh, c)) {
			kern_log(LOG_ERR, "%s: find token number failed: %d\n", w.fn, e);
			return e;
		}
		return 0;
	}
	if (leaf(nh)) {
		if (props() == nullptr || props()->weknet_rnh_num_derived_nhs == nullptr)
			return 0;
		if (int e = props()->weknet_rnh_num_derived_nhs(nh, c)) {
			kern_log(LOG_ERR, "%s: weknet_rnh_num_derived_nhs failed: %d\n", w.fn, e);
			return e;
		}
		return 0;
	}
	if (int e = rnh_derived_nhs_find_max(nh, c)) {
		kern_log(LOG_ERR, "%s: rnh_derived_nhs_find_max failed: %d\n", w.fn, e);
		return e;
	}
	return 0;
}

int create_pre(rnh_t *nh, rnh_t *parent, void *acc)
{
	walk &w = of(acc);
	if (parent == nullptr)
		return RNH_TRAV_GO;
	if (struct assoc_event_t *ev = event(nh, w.type)) {
		auto *arg = (struct assoc_arg *)w.acc.list;
		if (int e = assoc_add_parent(ev, parent, callback_of(w.type), arg)) {
			kern_log(LOG_ERR, "%s: Failed to add parent.\n", w.fn);
			w.acc.error = e;
			return RNH_TRAV_STOP_ERR;
		}
		return RNH_TRAV_SKIP;
	}
	if (w.type == ASSOC_EVENT_DERIVED_NHS)
		return leaf(nh) ? RNH_TRAV_SKIP_POST : container(nh) ? RNH_TRAV_GO : RNH_TRAV_SKIP;
	return RNH_TRAV_GO;
}

int create_post(rnh_t *nh, rnh_t *parent, void *acc)
{
	walk &w = of(acc);
	bool counted = container(nh) ||
		       (leaf(nh) && (w.type == ASSOC_EVENT_DERIVED_NHS || per_member()));
	if (parent != nullptr && !counted)
		return RNH_TRAV_GO;
	if (parent != nullptr && w.type == ASSOC_EVENT_DERIVED_NHS) {
		if (ifl_t *ifl = aggregated_unit(nh)) {
			if (int e = assoc_attach(&ifl->ifl_assoc, ifl, ASSOC_EVENT_MEMBER_CHANGE, nh,
						 nullptr, rnh_derived_nhs_callback, 0, 0, nullptr,
						 (struct assoc_arg *)w.acc.list, ASSOC_HASH_DEFAULT)) {
				kern_log(LOG_ERR, "%s: assoc_attach for ifl failed: %d\n", w.fn, e);
				w.acc.error = e;
				return RNH_TRAV_STOP_ERR;
			}
		}
	}
	uint32_t c = 0;
	if (w.real) {
		if (int e = member_count(nh, w, &c)) {
			w.acc.error = e;
			return RNH_TRAV_STOP_ERR;
		}
	}
	if (parent == nullptr) {
		if (w.real)
			w.acc.count = c;
		return RNH_TRAV_GO;
	}
	struct assoc_event_t *ev = nullptr;
	uint32_t buckets = nh->rnh_type == RNH_INDIRECT ? 1024 : ASSOC_HASH_DEFAULT;
	if (int e = assoc_attach(&nh->rnh_assoc, nh, w.type, parent, nullptr, callback_of(w.type),
				 0, 0, &ev, (struct assoc_arg *)w.acc.list, buckets)) {
		w.acc.error = e;
		return RNH_TRAV_STOP_ERR;
	}
	if (w.real) {
		if (ev == nullptr) {
			kern_log(LOG_ERR, "%s: assoc_attach didn't return event\n", w.fn);
			w.acc.error = ENOENT;
			return RNH_TRAV_STOP_ERR;
		}
		ev->value = c;
	}
	return RNH_TRAV_GO;
}

int create(rnh_t *nh, uint32_t type, bool needed, const char *fn, uint32_t *count)
{
	*count = 0;
	if (!needed && event(nh, type) == nullptr)
		return 0;
	struct assoc_arg arg = {};
	arg.flags = ASSOC_ARG_PREP;
	walk w = {{&arg, 0, 0}, type, false, fn, nullptr, 0};
	if (rnh_traversal(nh, nullptr, &w, create_pre, create_post) == RNH_TRAV_STOP_ERR) {
		kern_log(LOG_ERR, "%s: association preparation failed: %d\n", fn, w.acc.error);
		assoc_arg_free(&arg);
		return w.acc.error;
	}
	arg.flags = 0;
	w = {{&arg, 0, 0}, type, true, fn, nullptr, 0};
	if (rnh_traversal(nh, nullptr, &w, create_pre, create_post) == RNH_TRAV_STOP_ERR) {
		kern_log(LOG_ERR, "%s: association setup failed: %d\n", fn, w.acc.error);
		assoc_arg_free(&arg);
		return w.acc.error;
	}
	*count = w.acc.count;
	if (arg.ev_head != nullptr)
		kern_log(LOG_DEBUG, "%s: unused assoc event buffer\n", fn);
	if (arg.par_head != nullptr)
		kern_log(LOG_DEBUG, "%s: unused assoc parent buffer\n", fn);
	assoc_arg_free(&arg);
	if (struct assoc_event_t *ev = event(nh, type))
		ev->value = *count;
	return 0;
}

// --- Terminating --------------------------------------------------------------

int terminate_pre(rnh_t *nh, rnh_t *parent, void *acc)
{
	walk &w = of(acc);
	if (parent == nullptr)
		return RNH_TRAV_GO;
	if (event(nh, w.type) != nullptr) {
		(void)assoc_attach(&nh->rnh_assoc, nh, w.type, nullptr, parent, nullptr, 0, 0,
				   nullptr, nullptr, 0);
		// A leaf no composite counts on any more stops following its
		// unit's members.
		ifl_t *ifl = leaf(nh) ? unit_of(nh) : nullptr;
		if (w.type == ASSOC_EVENT_DERIVED_NHS && event(nh, w.type) == nullptr &&
		    follows_unit(ifl, nh) &&
		    assoc_attach(&ifl->ifl_assoc, ifl, ASSOC_EVENT_MEMBER_CHANGE, nullptr, nh,
				 nullptr, 0, 0, nullptr, nullptr, 0) != 0)
			kern_log(LOG_WARNING, "%s: ifd_assoc_attach failed.\n", w.fn);
	}
	uint32_t own = w.type == ASSOC_EVENT_TOKEN_LIST ? RNHKF_TOKEN_ASSOC : RNHKF_DERIVED_ASSOC;
	if (event(nh, w.type) != nullptr || (nh->rnh_kflags & own))
		return RNH_TRAV_SKIP;
	return RNH_TRAV_GO;
}

int terminate(rnh_t *nh, uint32_t type, const char *fn)
{
	walk w = {{nullptr, 0, 0}, type, true, fn, nullptr, 0};
	if (rnh_traversal(nh, nullptr, &w, terminate_pre, nullptr) == RNH_TRAV_STOP_ERR) {
		kern_log(LOG_ERR, "%s: association termination failed: %d\n", fn, w.acc.error);
		return w.acc.error;
	}
	return 0;
}

// --- Forwarding indexes of a token list ---------------------------------------

int fill_post(rnh_t *nh, rnh_t *, void *acc)
{
	walk &w = of(acc);
	if (!leaf(nh))
		return RNH_TRAV_GO;
	struct rnh_comp_token_list *t = w.tokens;
	uint32_t words = rnh_comp_token_entry_words();
	const struct rnh_cont_rec *rec;
	if (on_container(nh, &rec)) {
		// One entry per member of the container unit.
		for (uint32_t i = 0; i < 32; i++) {
			uint32_t m = cont_member(rec, i);
			if (m == 0)
				continue;
			if (t->ctl_count >= w.capacity) {
				kern_log(LOG_ERR, "%s: container case: given space (%d) is not enough.\n",
					 w.fn, (int)w.capacity);
				w.acc.error = EINVAL;
				return RNH_TRAV_STOP_ERR;
			}
			uint32_t *e = t->ctl_entries + t->ctl_count * words;
			e[0] = m;
			e[1] = 0;
			if (words > 2)
				((struct rnh_comp_token3 *)e)->fwd_nh = nh;
			t->ctl_count++;
		}
		return RNH_TRAV_GO;
	}
	if (!on_device(nh))
		return RNH_TRAV_GO;
	if (t->ctl_count >= w.capacity) {
		kern_log(LOG_ERR, "%s: given space (%d) is not enough.\n", w.fn, (int)w.capacity);
		w.acc.error = EINVAL;
		return RNH_TRAV_STOP_ERR;
	}
	uint32_t *e = t->ctl_entries + t->ctl_count * words;
	e[0] = nh->rnh_index;
	e[1] = 0;
	if (words > 2)
		((struct rnh_comp_token3 *)e)->fwd_nh = nh;
	t->ctl_count++;
	return RNH_TRAV_GO;
}

int recount_and_tell(rnh_t *parent, uint32_t type, uint32_t c)
{
	struct assoc_event_t *ev = event(parent, type);
	if (ev == nullptr)
		return 0;
	ev->value = c;
	if (int e = assoc_callback(parent->rnh_assoc, type)) {
		kern_log(LOG_ERR, "%s: assoc_callback failed: %d\n",
			 type == ASSOC_EVENT_TOKEN_LIST ? "rnh_token_list_callback"
							: "rnh_derived_nhs_callback",
			 e);
		return e;
	}
	return 0;
}

} // namespace

extern "C" {

uint32_t rt_nh_get_cni(const uint32_t *const *pages, uint32_t i)
{
	if (pages == nullptr || i >= 32 || pages[i / 8] == nullptr)
		return 0;
	return pages[i / 8][i % 8];
}

int rnh_is_token_list_assoc_needed(rnh_t *nh)
{
	if (rnh_is_composition_chain_nh(nh) && tokens_enabled()) {
		nh->rnh_kflags |= RNHKF_TOKEN_ASSOC;
		return 1;
	}
	nh->rnh_kflags &= ~RNHKF_TOKEN_ASSOC;
	return 0;
}

int rnh_token_list_assoc_create(rnh_t *nh, uint32_t *count)
{
	return create(nh, ASSOC_EVENT_TOKEN_LIST, rnh_is_token_list_assoc_needed(nh) != 0,
		      "rnh_token_list_assoc_create", count);
}

int rnh_token_list_assoc_terminate(rnh_t *nh)
{
	return terminate(nh, ASSOC_EVENT_TOKEN_LIST, "rnh_token_list_assoc_terminate");
}

uint32_t rnh_unicast_find_token_num(rnh_t *nh)
{
	if (!leaf(nh)) {
		kern_log(LOG_ERR, "%s: invalid rnh_type %d\n", "rnh_unicast_find_token_num",
			 nh->rnh_type);
		return 0;
	}
	const struct rnh_cont_rec *rec;
	if (on_container(nh, &rec)) {
		uint32_t n = 0;
		for (uint32_t i = 0; i < 32; i++)
			n += cont_member(rec, i) != 0;
		return n;
	}
	return on_device(nh) ? 1 : 0;
}

int rnh_find_token_num(rnh_t *nh, uint32_t *count)
{
	walk w = {{nullptr, 0, 0}, ASSOC_EVENT_TOKEN_LIST, true, "rnh_find_token_num", nullptr, 0};
	if (rnh_traversal(nh, nullptr, &w, count_pre, nullptr) == RNH_TRAV_STOP_ERR) {
		kern_log(LOG_ERR, "%s: find token num failed: %d\n", w.fn, w.acc.error);
		return w.acc.error;
	}
	*count = w.acc.count;
	return 0;
}

int rnh_token_list_fill_fwdnh_index(rnh_t *nh, uint32_t capacity,
				    struct rnh_comp_token_list *tokens)
{
	walk w = {{nullptr, 0, 0}, ASSOC_EVENT_TOKEN_LIST, true, "rnh_token_list_fill_fwdnh_index",
		  tokens, capacity};
	if (rnh_traversal(nh, nullptr, &w, nullptr, fill_post) == RNH_TRAV_STOP_ERR)
		return w.acc.error;
	return 0;
}

int rnh_token_list_callback(void *parent_v, void *, uint32_t type, uint32_t)
{
	static const char fn[] = "rnh_token_list_callback";
	auto *parent = (rnh_t *)parent_v;
	if (type != ASSOC_EVENT_TOKEN_LIST) {
		kern_log(LOG_ERR, "%s: unknown event type: %d\n", fn, (int)type);
		return EINVAL;
	}
	uint32_t c = 0;
	if (leaf(parent)) {
		c = per_member() ? rnh_unicast_find_token_num(parent) : 1;
	} else if (container(parent)) {
		if (int e = rnh_find_token_num(parent, &c)) {
			kern_log(LOG_ERR, "%s: find token number failed: %d\n", fn, e);
			return e;
		}
		if (parent->rnh_type == RNH_COMPOSITE && (parent->rnh_kflags & RNHKF_TOKEN_ASSOC) &&
		    !token_comp_queued(parent)) {
			bool was_empty = token_comp_queue.tqh_first == nullptr;
			token_comp_enqueue(parent);
			if (was_empty && !IS_REPLICATED())
				delayed_exec_wake();
		}
	}
	return recount_and_tell(parent, type, c);
}

int rnh_is_derived_nhs_assoc_needed(rnh_t *nh)
{
	uint16_t f = rnh_comp_get_func(nh);
	bool needed = false;
	if ((f == RNH_COMP_FUNC_LIST1 || f == RNH_COMP_FUNC_LIST2) && props() != nullptr &&
	    props()->weknet_rnh_num_derived_nhs != nullptr) {
		uint8_t sub = rnh_comp_get_nhsubtype(nh);
		if (sub == 1) {
			// A bridging composite counts only in a table that asks for it.
			rtb_t *t = rt_table_get(50, nh->rnh_table_id);
			if (t == nullptr)
				kern_log(LOG_ERR, "%s: no route table for VPLS table ID %u\n",
					 "rnh_is_derived_nhs_assoc_needed", nh->rnh_table_id);
			needed = t != nullptr && (t->rtb_tflags & 1);
		} else {
			needed = sub == 2 || sub == 6;
		}
	} else if (f == RNH_COMP_FUNC_MCAST && hw_token_procs == nullptr) {
		needed = true;
	}
	if (needed)
		nh->rnh_kflags |= RNHKF_DERIVED_ASSOC;
	else
		nh->rnh_kflags &= ~RNHKF_DERIVED_ASSOC;
	return needed;
}

int rnh_derived_nhs_assoc_create(rnh_t *nh, uint32_t *count)
{
	return create(nh, ASSOC_EVENT_DERIVED_NHS, rnh_is_derived_nhs_assoc_needed(nh) != 0,
		      "rnh_derived_nhs_assoc_create", count);
}

int rnh_derived_nhs_assoc_terminate(rnh_t *nh)
{
	return terminate(nh, ASSOC_EVENT_DERIVED_NHS, "rnh_derived_nhs_assoc_terminate");
}

int rnh_derived_nhs_find_max(rnh_t *nh, uint32_t *max)
{
	walk w = {{nullptr, 0, 0}, ASSOC_EVENT_DERIVED_NHS, true, "rnh_derived_nhs_find_max",
		  nullptr, 0};
	(void)rnh_traversal(nh, nullptr, &w, count_pre, nullptr);
	*max = w.acc.count;
	return 0;
}

int rnh_find_num_derived_nhs(rnh_t *nh, uint32_t *count)
{
	*count = 0;
	if (props() == nullptr || props()->weknet_rnh_num_derived_nhs == nullptr)
		return 0;
	struct each {
		static int fn(rnh_t *m, void *arg)
		{
			uint32_t c = 0;
			if (props()->weknet_rnh_num_derived_nhs(m, &c) == 0 && c > *(uint32_t *)arg)
				*(uint32_t *)arg = c;
			return 0;
		}
	};
	return rnh_traverse(nh, count, each::fn);
}

int rnh_derived_nhs_callback(void *parent_v, void *, uint32_t type, uint32_t value)
{
	static const char fn[] = "rnh_derived_nhs_callback";
	auto *parent = (rnh_t *)parent_v;
	uint32_t c = 0;
	if (type == ASSOC_EVENT_MEMBER_CHANGE) {
		if (!leaf(parent)) {
			kern_log(LOG_WARNING, "%s: ASSOC_EVENT_MEMBER_CHANGE unexpected rnh typ: %d\n",
				 fn, parent->rnh_type);
			return EINVAL;
		}
		if (aggregated_unit(parent) != nullptr) {
			if (event(parent, ASSOC_EVENT_DERIVED_NHS) == nullptr) {
				kern_log(LOG_WARNING, "%s: ASSOC_EVENT_MEMBER_CHANGE not registered.\n",
					 fn);
				return EINVAL;
			}
			if (props() != nullptr && props()->weknet_rnh_num_derived_nhs != nullptr) {
				if (int e = props()->weknet_rnh_num_derived_nhs(parent, &c)) {
					kern_log(LOG_ERR, "%s: weknet_rnh_num_derived_nhs failed: %d\n",
						 fn, e);
					return e;
				}
			}
		}
	} else if (type == ASSOC_EVENT_DERIVED_NHS) {
		switch (parent->rnh_type) {
		case RNH_UNILIST:
			(void)rnh_derived_nhs_find_max(parent, &c);
			break;
		case RNH_INDEXED:
		case RNH_INDIRECT:
			c = value;
			break;
		case RNH_COMPOSITE:
			(void)rnh_derived_nhs_find_max(parent, &c);
			if ((parent->rnh_kflags & RNHKF_DERIVED_ASSOC) &&
			    (!IS_REPLICATED() || rnh_is_composition_mcast(parent))) {
				int e = rnh_comp_update_derived_nhs(parent, c);
				if (e != 0)
					kern_log(LOG_ERR, "%s: rnh_comp_update_derived_nh failed: %d\n",
						 fn, e);
				return e;
			}
			break;
		}
	} else {
		kern_log(LOG_ERR, "%s: unknown event type: %d\n", fn, (int)type);
		return EINVAL;
	}
	return recount_and_tell(parent, ASSOC_EVENT_DERIVED_NHS, c);
}

void rnh_assoc_terminate_on_rnh_detach(rnh_t *nh)
{
	ifl_t *ifl = unit_of(nh);
	if (!follows_unit(ifl, nh))
		return;
	struct assoc_arg arg = {};
	if (int e = assoc_attach(&ifl->ifl_assoc, ifl, ASSOC_EVENT_MEMBER_CHANGE, nullptr, nh,
				 nullptr, 0, 0, nullptr, &arg, 0))
		kern_log(LOG_WARNING, "%s: assoc_attach failed: %d\n",
			 "rnh_assoc_terminate_on_rnh_detach", e);
	assoc_arg_free(&arg);
}

// On a replica the list is the master's: the token-list element of the
// replicated request being served.
static const struct rnh_token_elem *replica_token_elem(uint32_t *len)
{
	const struct rnh_req_tlv *t;
	*len = 0;
	if (!IS_REPLICATED() || !rnh_tlv_find(rnh_req_cur_tlvs, RNH_TLV_TOKEN_LIST, &t) ||
	    t->rte_data == nullptr)
		return nullptr;
	*len = t->rte_len;
	return (const struct rnh_token_elem *)t->rte_data;
}

int rnh_comp_del_update_token_list(rnh_t *nh)
{
	static const char fn[] = "rnh_comp_del_update_token_list";
	if (nh == nullptr)
		panic("%s", "rnh");
	if (nh->rnh_type != RNH_COMPOSITE)
		panic("%s", "rnh->rnh_type == RNH_COMPOSITE");
	uint32_t count = 0;
	if (int e = rnh_find_token_num(nh, &count)) {
		kern_log(LOG_ERR, "%s: find token number failed: %d\n", fn, e);
		return e;
	}
	struct rnh_comp_base *b = rnh_comp_get_variable_loc_start(nh);
	struct rnh_comp_token_holder holder = {b->rnh_comp_token_list};
	struct rnh_comp_token_list *nw = nullptr;
	if (count != 0) {
		uint32_t len = 0;
		const struct rnh_token_elem *el = replica_token_elem(&len);
		if (int e = rnh_comp_update_token_list(nh, el, len, &nw, &holder, count)) {
			kern_log(LOG_ERR, "%s: token list update failed: %d\n", fn, e);
			return e;
		}
	}
	b->rnh_comp_token_list = nw;
	rnh_change(nh);
	// The replaced list's tokens that the new list lacks go back now,
	// after the announcement (holder.old is null when the old list was
	// kept as it was).
	if (holder.old != nullptr && holder.old != nw)
		rnh_comp_token_list_release(nh, holder.old, nw);
	return 0;
}

} // extern "C"
