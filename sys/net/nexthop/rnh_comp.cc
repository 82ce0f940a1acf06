// Composite next hops: the composite part after the common part (or the
// tag block), accessors, chain resolution, member walks, the set-up of a
// module's parameters, the pending list redone at switchover, and the
// protected forwarding-engine list. Requests from the routing socket are
// refused: composites come from modules.

#include "net/nexthop/rnh_comp.h"

#include "dev/qvthost/qvthost.h"
#include "net/nexthop/mnh.h"
#include "net/nexthop/nhid.h"
#include "net/nexthop/rnh_request.h"
#include "net/route/route.h"
#include "netrtsock/core/rtsock_msg.h"
#include "net/route/rt_table.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

extern "C" {
void rts_sysconf_ifstate_change(int item);
void rnh_mc_comp_change(rnh_t *nh) __attribute__((weak));
int rnh_mc_comp_paired_list_traversal(rnh_t *nh, void *acc, rnh_traversal_fn pre,
				      rnh_traversal_fn post) __attribute__((weak));
int rnh_mc_comp_mbb_fields(rnh_t *nh, uint16_t **state, rnh_t ***linked) __attribute__((weak));

struct rnh_comp_pending rnh_comp_pending_list;
uint32_t debug_rnh_comp;
uint32_t rnh_comp_type = 2;
struct protected_pfe_list_t protected_pfe_list;
}

SYSCTL_UINT(_net, OID_AUTO, rnh_comp_debug, CTLFLAG_RW, &debug_rnh_comp, 0, "");
SYSCTL_UINT(_net, OID_AUTO, rnh_comp_type, CTLFLAG_RW, &rnh_comp_type, 0, "");

namespace {

bool is_comp(const rnh_t *nh)
{
	return nh != nullptr && nh->rnh_type == RNH_COMPOSITE;
}

struct rnh_comp_base *base(const rnh_t *nh)
{
	return rnh_comp_get_variable_loc_start(nh);
}

bool has_func(const rnh_t *nh, uint16_t f)
{
	return is_comp(nh) && rnh_comp_get_func(nh) == f;
}

// One allocation: the two-word header, then the ids.
struct rnh_comp_ids *ids_copy(const uint32_t *ids, uint32_t n)
{
	if (n > (0xffffffffu - sizeof(struct rnh_comp_ids)) / 4)
		return nullptr;
	auto *l = (struct rnh_comp_ids *)malloc(sizeof(struct rnh_comp_ids) + n * 4u, M_RTNEXTHOP,
						 M_NOWAIT);
	if (l == nullptr)
		return nullptr;
	l->ids = (uint32_t *)(l + 1);
	l->num = n;
	memcpy(l->ids, ids, n * 4u);
	return l;
}

void ids_free(struct rnh_comp_ids *l, const char *what)
{
	if (l == nullptr)
		return;
	if (l->num == 0)
		panic("%s", what);
	free(l, M_RTNEXTHOP);
}

rnh_t *member(uint32_t index)
{
	return (rnh_t *)nhid_lookup_idx(index);
}

rnh_t *last_member(const rnh_t *nh)
{
	struct rnh_comp_ids *l = base(nh)->comp_nh_list;
	if (l == nullptr || l->num == 0)
		return nullptr;
	return member(l->ids[l->num - 1]);
}

// The pieces set-up copied, before any is installed.
struct pieces {
	uint16_t *func;
	struct rnh_comp_ids *nhs, *deriv, *pfe;
	struct rnh_comp_opaque *opaque;
	uint16_t *filter;
	struct rnh_comp_policers *policers;
};

void free_pieces(pieces &p)
{
	nh_comp_free_tlv_components(p.func, p.nhs, p.opaque, p.deriv, p.filter, p.policers, p.pfe);
	p = {};
}

int copy_policers(const struct rnh_comp_parms *in, pieces &p)
{
	static const char fn[] = "rnh_comp_setup_parms";
	if (in->num_policers > RNH_COMP_MAX_POLICERS) {
		kern_log(LOG_ERR,
			 "policer count %d is greater than max supported forwarding class %d\n",
			 (int)in->num_policers, RNH_COMP_MAX_POLICERS);
		return EOPNOTSUPP;
	}
	size_t sz = sizeof(struct rnh_comp_policers) + in->num_policers * sizeof(rnh_comp_policer);
	p.policers = (struct rnh_comp_policers *)malloc(sz, M_RTNEXTHOP, M_NOWAIT);
	if (p.policers == nullptr)
		return ENOMEM;
	p.policers->entries = (struct rnh_comp_policer *)(p.policers + 1);
	p.policers->count = in->num_policers;
	for (uint32_t i = 0; i < in->num_policers; i++) {
		const struct rnh_comp_policer &s = in->policers[i];
		struct rnh_comp_policer &d = p.policers->entries[i];
		d.bw = s.bw;
		d.bw_hi = s.bw_hi;
		d.action = s.action;
		d.fc = s.fc;
		if (debug_rnh_comp)
			kern_log(LOG_DEBUG, "Src bw %d bw_hi %d action %d dst bw %d bw_hi %d action %d\n",
				 (int)s.bw, s.bw_hi, s.action, (int)d.bw, d.bw_hi, d.action);
	}
	(void)fn;
	return 0;
}

// Copies each piece given, in the fixed order; a piece of count 0 is
// not copied (its rollback could not tell it from a broken list).
int copy_pieces(const struct rnh_comp_parms *in, pieces &p)
{
	if (in->func != nullptr) {
		p.func = (uint16_t *)malloc(sizeof(uint16_t), M_RTNEXTHOP, M_NOWAIT);
		if (p.func == nullptr)
			return ENOMEM;
		*p.func = *in->func;
	}
	if (in->nh_ids != nullptr && in->num_nhs != 0 &&
	    (p.nhs = ids_copy(in->nh_ids, in->num_nhs)) == nullptr)
		return ENOMEM;
	if (in->deriv_ids != nullptr && in->num_deriv != 0 &&
	    (p.deriv = ids_copy(in->deriv_ids, in->num_deriv)) == nullptr)
		return ENOMEM;
	if (in->opaque != nullptr && in->opaque_len != 0) {
		if (in->opaque_len > 0x10000)
			return EINVAL;
		p.opaque = (struct rnh_comp_opaque *)malloc(sizeof(*p.opaque) + in->opaque_len,
							   M_RTNEXTHOP, M_NOWAIT);
		if (p.opaque == nullptr)
			return ENOMEM;
		p.opaque->data = p.opaque + 1;
		p.opaque->nhc_opaque_data_len = in->opaque_len;
		memcpy(p.opaque->data, in->opaque, in->opaque_len);
	}
	if (in->filter_idx != nullptr) {
		p.filter = (uint16_t *)malloc(sizeof(uint16_t), M_RTNEXTHOP, M_NOWAIT);
		if (p.filter == nullptr)
			return ENOMEM;
		*p.filter = *in->filter_idx;
	}
	if (in->policers != nullptr && in->num_policers != 0)
		if (int e = copy_policers(in, p))
			return e;
	if (in->pfe_ids != nullptr && in->num_pfes != 0 &&
	    (p.pfe = ids_copy(in->pfe_ids, in->num_pfes)) == nullptr)
		return ENOMEM;
	return 0;
}

template <typename T> void install(T *&slot, T *&piece, void (*drop)(T *))
{
	if (piece == nullptr)
		return;
	if (slot != nullptr)
		drop(slot);
	slot = piece;
	piece = nullptr;
}

void drop_u16(uint16_t *v)
{
	free(v, M_RTNEXTHOP);
}
void drop_ids(struct rnh_comp_ids *l)
{
	free(l, M_RTNEXTHOP);
}
void drop_opaque(struct rnh_comp_opaque *o)
{
	free(o, M_RTNEXTHOP);
}
void drop_policers(struct rnh_comp_policers *p)
{
	free(p, M_RTNEXTHOP);
}

int fail(const char *fn, const char *text, int v = 0)
{
	kern_log(LOG_ERR, text, fn, v);
	return EINVAL;
}

} // namespace

extern "C" {

struct rnh_comp_base *rnh_comp_get_variable_loc_start(const rnh_t *nh)
{
	if (rnh_has_valid_tag(nh))
		return (struct rnh_comp_base *)((const struct rnh_tagged *)nh + 1);
	return (struct rnh_comp_base *)(nh + 1);
}

uint16_t rnh_comp_get_func(const rnh_t *nh)
{
	if (!is_comp(nh) || base(nh)->rnh_comp_func == nullptr)
		return 0;
	return *base(nh)->rnh_comp_func;
}

int rnh_is_composition_chain_nh(const rnh_t *nh)
{
	return has_func(nh, RNH_COMP_FUNC_CHAIN);
}
int rnh_is_composition_mcast(const rnh_t *nh)
{
	return has_func(nh, RNH_COMP_FUNC_MCAST);
}
int rnh_is_composite_dcf_forward(const rnh_t *nh)
{
	return has_func(nh, RNH_COMP_FUNC_DCF_FORWARD);
}
int rnh_comp_starts_chain(const rnh_t *nh)
{
	return rnh_is_composition_chain_nh(nh) || rnh_is_composite_dcf_forward(nh);
}

int rnh_comp_is_fmbb(const rnh_t *nh, int mode)
{
	if (!has_func(nh, RNH_COMP_FUNC_MCAST) || base(nh)->rnh_comp_subtype != 2)
		return 0;
	if (wek == nullptr || wek->wek_props == nullptr || !wek->wek_props->fmbb)
		return 0;
	return mode != 2 || base(nh)->comp_fmbb_state != 0;
}

struct rnh_comp_ids *rnh_comp_get_nh_list(const rnh_t *nh)
{
	return base(nh)->comp_nh_list;
}
uint8_t rnh_comp_get_nhsubtype(const rnh_t *nh)
{
	return base(nh)->rnh_comp_subtype;
}
uint32_t rnh_comp_get_derived_num_nhs(const rnh_t *nh)
{
	struct rnh_comp_ids *d = base(nh)->comp_deriv_nh_list;
	return d != nullptr ? d->num : 0;
}

rnh_t *rnh_comp_get_nth_component(const rnh_t *nh, uint32_t n)
{
	if (!is_comp(nh))
		return nullptr;
	struct rnh_comp_ids *l = base(nh)->comp_nh_list;
	if (l == nullptr || n >= l->num)
		return nullptr;
	return member(l->ids[n]);
}

void rnh_comp_get_variable_token_list(const rnh_t *nh, struct rnh_comp_token_holder *h)
{
	h->old = base(nh)->rnh_comp_token_list;
}

rnh_t *rnh_comp_get_final_nh_depth(rtentry_t *rt, rnh_t *nh, rtb_t *rtb, int depth)
{
	static const char fn[] = "rnh_comp_get_final_nh";
	if (!is_comp(nh))
		return nullptr;
	if (depth >= RNH_COMP_FINAL_LEVELS) {
		kern_log(LOG_ERR, "%s(): Too many composition levels found at NH idx %u, type %u\n",
			 fn, nh->rnh_index, (unsigned)RNH_COMPOSITE);
		return nullptr;
	}
	if (base(nh)->rnh_comp_func == nullptr)
		panic("%s", "comp_func");
	uint16_t f = *base(nh)->rnh_comp_func;
	if (f != RNH_COMP_FUNC_CHAIN && f != RNH_COMP_FUNC_DCF_FORWARD)
		return nullptr;
	rnh_t *m = last_member(nh);
	if (m == nullptr)
		return nullptr;
	if (m->rnh_type == RNH_COMPOSITE)
		return rnh_comp_get_final_nh_depth(rt, m, rtb, depth + 1);
	return rt != nullptr ? rnh_get_final_nh(rt, m, 0, rtb, 0) : m;
}

rnh_t *rnh_comp_get_final_nh(rtentry_t *rt, rnh_t *nh, rtb_t *rtb)
{
	return rnh_comp_get_final_nh_depth(rt, nh, rtb, 0);
}

rnh_t *rnh_comp_get_fwding_nh(rnh_t *nh, int depth)
{
	static const char fn[] = "rnh_comp_get_fwding_nh";
	if (!is_comp(nh))
		return nullptr;
	if (depth >= RNH_COMP_FWD_LEVELS) {
		kern_log(LOG_ERR, "%s(): Too many composition levels found at NH idx %u, type %u\n",
			 fn, nh->rnh_index, (unsigned)RNH_COMPOSITE);
		return nullptr;
	}
	if (base(nh)->rnh_comp_func == nullptr)
		panic("%s", "comp_func");
	if (*base(nh)->rnh_comp_func != RNH_COMP_FUNC_CHAIN)
		return nullptr;
	rnh_t *m = last_member(nh);
	if (m == nullptr)
		return nullptr;
	if (m->rnh_type == RNH_COMPOSITE)
		return rnh_comp_get_fwding_nh(m, depth + 1);
	return rnh_get_forwarding_nh(m, depth + 1);
}

int rnh_comp_traverse(rnh_t *nh, void *arg, int (*fn)(rnh_t *, void *))
{
	uint16_t f = rnh_comp_get_func(nh);
	if (f == 0)
		return EINVAL;
	if (f == RNH_COMP_FUNC_NOVALIDATE3 || f == RNH_COMP_FUNC_NOVALIDATE4)
		return 0;
	struct rnh_comp_ids *lists[2] = {base(nh)->comp_nh_list, base(nh)->comp_deriv_nh_list};
	for (struct rnh_comp_ids *l : lists) {
		for (uint32_t i = 0; l != nullptr && i < l->num; i++) {
			rnh_t *m = member(l->ids[i]);
			if (m == nullptr)
				return ENOENT;
			if (int e = rnh_traverse(m, arg, fn))
				return e;
		}
	}
	return 0;
}

int rnh_comp_traversal(rnh_t *nh, void *acc, rnh_traversal_fn pre, rnh_traversal_fn post)
{
	static const char fn[] = "rnh_comp_traversal";
	int *err = &((struct rnh_walk_acc *)acc)->error;
	if (!is_comp(nh)) {
		kern_log(LOG_ERR, "%s: rnh_type %u unexpected\n", fn, nh->rnh_type);
		*err = EINVAL;
		return RNH_TRAV_STOP_ERR;
	}
	if (base(nh)->rnh_comp_func == nullptr) {
		kern_log(LOG_ERR, "%s: rnh_comp_func is null\n", fn);
		*err = EINVAL;
		return RNH_TRAV_STOP_ERR;
	}
	uint16_t f = *base(nh)->rnh_comp_func;
	if (f == RNH_COMP_FUNC_NOVALIDATE3 || f == RNH_COMP_FUNC_NOVALIDATE4)
		return 0;
	if ((nh->rnh_kflags & RNHKF_COMP_PAIRED) && rnh_mc_comp_paired_list_traversal != nullptr)
		return rnh_mc_comp_paired_list_traversal(nh, acc, pre, post);
	struct rnh_comp_ids *l = base(nh)->comp_nh_list;
	for (uint32_t i = 0; l != nullptr && i < l->num; i++) {
		rnh_t *m = member(l->ids[i]);
		if (m == nullptr) {
			kern_log(LOG_ERR, "%s: rnh_lookup failed for index %u\n", fn, l->ids[i]);
			*err = ENOENT;
			return RNH_TRAV_STOP_ERR;
		}
		int r = rnh_traversal(m, nh, acc, pre, post);
		if (r == RNH_TRAV_STOP_ERR || r == RNH_TRAV_STOP)
			return r;
	}
	return 0;
}

int check_nh_ids(const struct rnh_comp_ids *list)
{
	for (uint32_t i = 0; list != nullptr && i < list->num; i++) {
		if (member(list->ids[i]) == nullptr) {
			kern_log(LOG_ERR, "%s: Nexthop %d is not found\n", "check_nh_ids",
				 (int)list->ids[i]);
			return ENOENT;
		}
	}
	return 0;
}

void nh_comp_free_tlv_components(uint16_t *func, struct rnh_comp_ids *nh_list,
				 struct rnh_comp_opaque *opaque, struct rnh_comp_ids *deriv,
				 uint16_t *filter_idx, struct rnh_comp_policers *policers,
				 struct rnh_comp_ids *pfe)
{
	free(func, M_RTNEXTHOP);
	ids_free(nh_list, "comp_nh_list->num_nhs");
	if (opaque != nullptr) {
		if (opaque->nhc_opaque_data_len == 0)
			panic("%s", "comp_opaque_data->nhc_opaque_data_len");
		free(opaque, M_RTNEXTHOP);
	}
	ids_free(deriv, "comp_deriv_nh_list->num_derived_nh_idx");
	free(filter_idx, M_RTNEXTHOP);
	free(policers, M_RTNEXTHOP);
	ids_free(pfe, "protected_pfe->num_ids");
}

int rnh_comp_setup_parms(void *, rnh_t *nh, const struct rnh_comp_parms *in)
{
	static const char fn[] = "rnh_comp_setup_parms";
	if (!is_comp(nh) || in == nullptr)
		return EINVAL;
	pieces p = {};
	if (int e = copy_pieces(in, p)) {
		free_pieces(p);
		return e;
	}
	struct rnh_comp_base *b = base(nh);
	if (p.nhs != nullptr) {
		uint16_t *f = p.func != nullptr ? p.func : b->rnh_comp_func;
		if (f == nullptr) {
			free_pieces(p);
			return EINVAL;
		}
		if (*f != RNH_COMP_FUNC_NOVALIDATE3 && *f != RNH_COMP_FUNC_NOVALIDATE4) {
			if (int e = check_nh_ids(p.nhs)) {
				free_pieces(p);
				return e;
			}
		}
	}
	(void)fn;
	install(b->rnh_comp_func, p.func, drop_u16);
	install(b->comp_nh_list, p.nhs, drop_ids);
	install(b->comp_deriv_nh_list, p.deriv, drop_ids);
	install(b->comp_opaque_data, p.opaque, drop_opaque);
	// An opaque piece given with no bytes clears what was there.
	if (in->opaque != nullptr && in->opaque_len == 0 && b->comp_opaque_data != nullptr) {
		drop_opaque(b->comp_opaque_data);
		b->comp_opaque_data = nullptr;
	}
	install(b->comp_filter_idx, p.filter, drop_u16);
	install(b->comp_auto_policer, p.policers, drop_policers);
	install(b->protected_pfe, p.pfe, drop_ids);
	return 0;
}

// Everything set-up installed; the composite's own release ends here.
void rnh_comp_release(rnh_t *nh)
{
	struct rnh_comp_base *b = base(nh);
	nh_comp_free_tlv_components(b->rnh_comp_func, b->comp_nh_list, b->comp_opaque_data,
				    b->comp_deriv_nh_list, b->comp_filter_idx, b->comp_auto_policer,
				    b->protected_pfe);
	b->rnh_comp_func = nullptr;
	b->comp_nh_list = b->comp_deriv_nh_list = b->protected_pfe = nullptr;
	b->comp_opaque_data = nullptr;
	b->comp_filter_idx = nullptr;
	b->comp_auto_policer = nullptr;
}

void rnh_comp_free(rnh_t *nh)
{
	if (nh == nullptr)
		panic("%s", "rnh");
}

int rnh_comp_list_add(struct rnh_comp_pending *list, rnh_t *nh)
{
	static const char fn[] = "rnh_comp_list_add";
	if (list == nullptr)
		return fail(fn, "%s: list head is null\n");
	if (nh == nullptr)
		return fail(fn, "%s: rnh is null\n");
	if (!is_comp(nh))
		return fail(fn, "%s: rnh is not composite: %d\n", nh->rnh_type);
	struct rnh_comp_base *b = base(nh);
	// The only element has neither link: its being head or tail tells.
	if (b->comp_next != nullptr || list->head == nh || list->tail == nh)
		return fail(fn, "%s: rnh is already in a list\n");
	if (b->comp_prev != nullptr)
		return fail(fn, "%s: rnh's comp_prev is not null\n");
	if (list->tail != nullptr) {
		if (!is_comp(list->tail))
			return fail(fn, "%s: tail rnh is not composite: %d\n", list->tail->rnh_type);
		base(list->tail)->comp_next = nh;
		b->comp_prev = list->tail;
	} else {
		if (list->head != nullptr)
			return fail(fn, "%s: head is not null while tail is null\n");
		if (list->count != 0)
			return fail(fn, "%s: incorrect count: %d\n", (int)list->count);
		list->head = nh;
	}
	list->tail = nh;
	list->count++;
	return 0;
}

int rnh_comp_list_remove(struct rnh_comp_pending *list, rnh_t *nh)
{
	static const char fn[] = "rnh_comp_list_remove";
	if (list == nullptr)
		return fail(fn, "%s: list is null\n");
	if (nh == nullptr)
		return fail(fn, "%s: rnh is null\n");
	if (!is_comp(nh))
		return fail(fn, "%s: rnh is not composite: %d\n", nh->rnh_type);
	struct rnh_comp_base *b = base(nh);
	rnh_t *next = b->comp_next, *prev = b->comp_prev;
	if (next != nullptr && !is_comp(next))
		return fail(fn, "%s: next rnh is not composite: %d\n", next->rnh_type);
	if (list->head == nh) {
		if (next == nullptr && list->tail != nh)
			return fail(fn, "%s: tail not point at the only element\n");
		list->head = next;
		if (next != nullptr) {
			base(next)->comp_prev = nullptr;
		} else {
			list->tail = nullptr;
			if (list->count != 1)
				kern_log(LOG_ERR, "%s: incorrect count: %d\n", fn, (int)list->count);
		}
	} else {
		if (prev == nullptr)
			return fail(fn, next != nullptr ? "%s: no prev rnh\n" : "%s: not in the list\n");
		if (!is_comp(prev))
			return fail(fn, "%s: prev rnh is not composite: %d\n", prev->rnh_type);
		base(prev)->comp_next = next;
		if (next != nullptr) {
			base(next)->comp_prev = prev;
		} else {
			if (list->tail != nh)
				kern_log(LOG_ERR, "%s: incorrect tail\n", fn);
			list->tail = prev;
		}
	}
	b->comp_next = b->comp_prev = nullptr;
	if (list->count != 0)
		list->count--;
	return 0;
}

int rnh_comp_pending_list_add(rnh_t *nh)
{
	int e = rnh_comp_list_add(&rnh_comp_pending_list, nh);
	if (e == 0)
		nh->rnh_kflags |= RNHKF_PENDING;
	return e;
}

int rnh_comp_pending_list_remove(rnh_t *nh)
{
	int e = rnh_comp_list_remove(&rnh_comp_pending_list, nh);
	if (e == 0)
		nh->rnh_kflags &= ~RNHKF_PENDING;
	return e;
}

// A multicast composite taken off the list at switchover: a standby is
// left alone; one with a linked composite drops the exchange it was in
// (its own and the linked one's intermediate bits, the linked one when
// nothing holds it) and starts its change again.
static void drain_mc(rnh_t *nh)
{
	uint16_t *st = nullptr;
	rnh_t **linked = nullptr;
	if (rnh_mc_comp_mbb_fields == nullptr || rnh_mc_comp_mbb_fields(nh, &st, &linked) != 0)
		return;
	if ((*st & MNH_STANDBY) || *linked == nullptr)
		return;
	rnh_t *l = *linked;
	*st &= (uint16_t)~(MNH_CHG_PENDING | MNH_DEACTIVATING | MNH_ACK_EXPECTED);
	uint16_t *lst = nullptr;
	rnh_t **lback = nullptr;
	if (rnh_mc_comp_mbb_fields(l, &lst, &lback) == 0)
		*lst &= (uint16_t)~(MNH_CHG_PENDING | MNH_DEACTIVATING | MNH_ACTIVATING |
				    MNH_ACK_EXPECTED);
	// Unlinked before it is released: a release routine that leaves the
	// links would leave them naming freed memory, and one that lets go of
	// its partner would free this one under its restarted change. A
	// linked one that others still hold stays, no longer as this one's
	// partner: the restarted change would find two.
	*linked = nullptr;
	if (lback != nullptr && *lback == nh)
		*lback = nullptr;
	if (l->rnh_refcnt == 0 && (l->rnh_flags & RNHF_REFCNT))
		rnh_noref(l);
	if (rnh_mc_comp_change != nullptr)
		rnh_mc_comp_change(nh);
}

void rnh_comp_drain_pending_list(void)
{
	static const char fn[] = "rnh_comp_drain_pending_list";
	while (rnh_t *nh = rnh_comp_pending_list.head) {
		if (int e = rnh_comp_pending_list_remove(nh)) {
			kern_log(LOG_ERR, "%s: rnh_comp_pending_list_remove failed: %d\n", fn, e);
			return;
		}
		if (rnh_is_composition_mcast(nh)) {
			drain_mc(nh);
			continue;
		}
		if (nh->rnh_kflags & RNHKF_DERIVED_ASSOC) {
			uint32_t max = 0;
			if (int e = rnh_derived_nhs_find_max(nh, &max)) {
				kern_log(LOG_ERR, "%s: rnh_derived_nhs_find_max failed: %d\n", fn, e);
				continue;
			}
			if (int e = rnh_comp_update_derived_nhs(nh, max))
				kern_log(LOG_ERR, "%s: rnh_comp_update_derived_nh failed: %d\n", fn, e);
		}
	}
}

void rnh_comp_handle_pending_list(void)
{
	rnh_comp_drain_pending_list();
}

int rnh_comp_request(struct rnh_req *, rnh_t *, rnh_t **out)
{
	if (out != nullptr)
		*out = nullptr;
	return EOPNOTSUPP;
}
int rnh_comp_prep_ipc(void)
{
	return EOPNOTSUPP;
}
int rnh_comp_prep_tlv_reqinfo(void)
{
	return EOPNOTSUPP;
}
int rnh_comp_prep_rtsock(void)
{
	return EOPNOTSUPP;
}
int rnh_comp_rtsock_add_tlvs(void)
{
	return EOPNOTSUPP;
}
int rnh_comp_update_derived_nhs(rnh_t *, uint32_t)
{
	return EOPNOTSUPP;
}
int rnh_comp_delay_unref_token(rnh_t *, struct rnh_comp_token_list *)
{
	return EOPNOTSUPP;
}

int protected_pfe_create(struct rnh_comp_ids **out)
{
	*out = nullptr;
	if (protected_pfe_list.count == 0)
		return 0;
	*out = ids_copy(protected_pfe_list.ids, protected_pfe_list.count);
	if (*out == nullptr) {
		kern_log(LOG_ERR, "%s: ENOMEM\n", "protected_pfe_create");
		return ENOMEM;
	}
	return 0;
}

int protected_pfe_list_set(const uint32_t *ids, uint32_t count)
{
	uint32_t *n = nullptr;
	if (count != 0) {
		if (count > 0x3fffffff)
			return EINVAL;
		n = (uint32_t *)malloc(count * 4u, M_SYSCTL, M_NOWAIT);
		if (n == nullptr) {
			kern_log(LOG_ERR, "%s: malloc failed\n", "protected_pfe_list_set");
			return ENOMEM;
		}
		memcpy(n, ids, count * 4u);
	}
	free(protected_pfe_list.ids, M_SYSCTL);
	protected_pfe_list.ids = n;
	protected_pfe_list.count = count;
	rts_sysconf_ifstate_change(128);
	return 0;
}

// The ids for a reply being built: in the first buffer of the chain with
// room for them, else in a buffer of their own joined to the chain.
int protected_pfe_list_get(uint32_t **ids, uint32_t *count, struct mbuf **reply)
{
	*ids = nullptr;
	*count = 0;
	uint32_t n = protected_pfe_list.count;
	if (n == 0 || reply == nullptr)
		return 0;
	uint32_t *at = nullptr;
	for (struct mbuf *m = *reply; m != nullptr && at == nullptr; m = m->m_next) {
		if (m_trailingspace(m) >= (int)(n * 4u)) {
			at = (uint32_t *)(mtod(m, uint8_t *) + m->m_len);
			m->m_len += (int)(n * 4u);
			if ((*reply)->m_flags & M_PKTHDR)
				(*reply)->m_pkthdr.len += (int)(n * 4u);
		}
	}
	if (at == nullptr)
		at = (uint32_t *)rtsm_mbuf_alloc(reply, n * 4u, 0, 1);
	if (at == nullptr)
		return 0;
	memcpy(at, protected_pfe_list.ids, n * 4u);
	*ids = at;
	*count = n;
	return 0;
}

} // extern "C"

static int sctl_protected_pfe_list(SYSCTL_HANDLER_ARGS)
{
	static const char fn[] = "sctl_protected_pfe_list";
	int error = 0;
	for (int attempt = 0; attempt < 3; attempt++) {
		// The list may change while the copy-out sleeps: copy a
		// snapshot and try again when it moved underneath.
		uint32_t n = protected_pfe_list.count;
		const uint32_t *ids = protected_pfe_list.ids;
		size_t old = req->oldidx;
		error = SYSCTL_OUT(req, ids, n * 4u);
		if (error != 0 || (protected_pfe_list.ids == ids && protected_pfe_list.count == n))
			break;
		req->oldidx = old;
	}
	if (error != 0 || req->newptr == nullptr)
		return error;
	size_t len = req->newlen - req->newidx;
	if (len % 4 != 0) {
		kern_log(LOG_ERR, "%s: data length should be multiple of %lu: got %lu\n", fn, 4ul,
			 (unsigned long)len);
		return EINVAL;
	}
	uint32_t *n = nullptr;
	uint32_t count = 0;
	if (len >= 4) {
		n = (uint32_t *)malloc(len, M_SYSCTL, M_WAITOK);
		if (n == nullptr) {
			kern_log(LOG_ERR, "%s: pfe list malloc failed\n", fn);
			return ENOMEM;
		}
		if ((error = SYSCTL_IN(req, n, len)) != 0) {
			kern_log(LOG_ERR, "%s: SYSCTL_IN failed: %d\n", fn, error);
			free(n, M_SYSCTL);
			return error;
		}
		count = (uint32_t)(len / 4);
	}
	free(protected_pfe_list.ids, M_SYSCTL);
	protected_pfe_list.ids = n;
	protected_pfe_list.count = count;
	rts_sysconf_ifstate_change(128);
	return 0;
}
SYSCTL_PROC(_net, OID_AUTO, protected_pfe_list, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0,
	    sctl_protected_pfe_list, "IU", "Protected PFE list");
