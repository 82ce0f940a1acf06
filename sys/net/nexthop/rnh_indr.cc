// Indirect next hops: a stable handle over the next hop that really
// forwards. A change builds and references the new forwarding next hop
// before the old one is released, so routes never see a gap.

#include "dev/qvthost/qvthost.h"
#include "net/nexthop/assoc.h"
#include "net/if/if_local.h"
#include "net/if/if_var.h"
#include "net/lookup/itable32.h"
#include "net/nexthop/nhid.h"
#include "net/nexthop/mnh.h"
#include "net/nexthop/rnh_indr.h"
#include "net/nexthop/rnh_comp.h"
#include "net/nexthop/rnh_list.h"
#include "net/nexthop/rnh_request.h"
#include "net/route/route.h"
#include "net/route/rt_table.h"
#include "netrtsock/if/rtsock_if.h"
#include "netrtsock/route/rtsock_rt_ifstate.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

int debug_indr_nh;
SYSCTL_INT(_net, OID_AUTO, debug_indr_nh, CTLFLAG_RW, &debug_indr_nh, 0,
	   "log indirect next-hop clone registrations and changes");

extern "C" {
// Multicast composites arrive with their own code.
int is_mc_comp_enabled(void) __attribute__((weak));
int rnh_mc_comp_is_mbb_in_progress(const rnh_t *nh) __attribute__((weak));
void rnh_mc_comp_set_active(rnh_t *comp, rnh_t *indr) __attribute__((weak));
void rnh_mc_comp_set_indr(rnh_t *comp, rnh_t *indr) __attribute__((weak));
int is_indr_composite_ack(const rnh_t *nh) __attribute__((weak));
void set_indr_composite_ack(rnh_t *nh, int on) __attribute__((weak));
}

namespace {

constexpr uint32_t TLV_OPAQUE = 0x2000001;
constexpr uint32_t TLV_AF = 0x2000003;
constexpr uint32_t TLV_IFL = 0x2000004;
constexpr uint32_t TLV_NHFLAGS = 0x200000d;
constexpr uint32_t TLV_TARGET_TBL = 0x2000013;
constexpr uint32_t KF_NEED_ACK = 0x8000;
constexpr uint32_t KF_WORD_20000 = 0x20000;

struct rnhindr *as_indr(rnh_t *nh)
{
	return (struct rnhindr *)nh;
}

uint32_t addi_index()
{
	uint32_t index = 0, word = 0;
	if (rnh_addi_get_nhindex(&index, &word) != 0)
		return 0;
	return index;
}

const struct rnh_req_tlv *tlv(const struct rnh_req *r, uint32_t type)
{
	const struct rnh_req_tlv *e = nullptr;
	if (r->rnh_req_tlvs == nullptr || !rnh_tlv_find(r->rnh_req_tlvs, type, &e))
		return nullptr;
	return e;
}

void set_target_table(struct rnh_req *r)
{
	if (const struct rnh_req_tlv *e = tlv(r, TLV_TARGET_TBL))
		r->rnh_req_target_words[0] = (r->rnh_req_target_words[0] & ~0xffffu) |
					     (e->rte_word & 0xffffu);
}

// A copy of the request's opaque-data element, or nothing without one.
int copy_opaque(const struct rnh_req *r, void **data, uint16_t *len)
{
	const struct rnh_req_tlv *e = tlv(r, TLV_OPAQUE);
	*data = nullptr;
	*len = 0;
	if (e == nullptr || e->rte_data == nullptr || e->rte_len == 0)
		return 0;
	void *p = malloc(e->rte_len, M_RTNEXTHOP, M_NOWAIT | M_ZERO);
	if (p == nullptr)
		return ENOMEM;
	memcpy(p, e->rte_data, e->rte_len);
	*data = p;
	*len = e->rte_len;
	return 0;
}

void drop_unreferenced(rnh_t *nh)
{
	if (nh != nullptr && nh->rnh_refcnt == 0 && (nh->rnh_flags & RNHF_REFCNT))
		rnh_noref(nh);
}

int ucst_fwd_nhs(rtb_t *rtb, struct rnh_req *r, rnh_t **out)
{
	uint32_t index;
	if (r->rnh_req_minfo_kind == 10 && r->rnh_req_minfo_len != 0) {
		if (r->rnh_req_minfo_len != sizeof(uint32_t) || r->rnh_req_members == nullptr)
			return EINVAL;
		memcpy(&index, r->rnh_req_members, sizeof index);
	} else {
		index = addi_index();
	}
	int e = 0;
	const struct wek_props_t *wp = wek_props_now();
	if (IS_REPLICATED() && wp != nullptr && wp->rnhindr_ucst_claim != nullptr &&
	    wp->rnhindr_ucst_lookup != nullptr && wp->rnhindr_ucst_claim(r->rnh_req_fwd_type))
		*out = (rnh_t *)wp->rnhindr_ucst_lookup(index);
	else
		e = rt_nhfind(rtb, r->rnh_req_ifl_index, r->rnh_req_addr, r->rnh_req_nhflags, 0,
			      index, 0, nullptr, out, (void *)r->rnh_req_tag, r->rnh_req_af, 0);
	// The index comes from the master's message: one that names another
	// next hop is refused, not a reason to stop the replica.
	if (e == 0 && *out != nullptr && IS_REPLICATED() && index != 0 &&
	    (*out)->rnh_index != index) {
		kern_log(LOG_ERR, "%s: indirect mismatch %d %d\n", "rnhindr_get_ucst_fwd_nhs",
			 (*out)->rnh_index, index);
		drop_unreferenced(*out);
		*out = nullptr;
		return EINVAL;
	}
	return e;
}

uint8_t first_nhflags(const struct rnh_req *r)
{
	const struct rnh_req_tlv *e = tlv(r, TLV_NHFLAGS);
	return e != nullptr ? (uint8_t)e->rte_word : 0;
}

int permitted(rtb_t *rtb, const struct rnh_req *r)
{
	int scope = 0;
	if (r->rnh_req_fwd_type == RNH_UNICAST &&
	    get_rt_unicast_request_scope(rtb, r->rnh_req_ifl_index, r->rnh_req_addr, 0,
					 (void *)r->rnh_req_tag, &scope) != 0)
		return 0;
	return rts_rtcb_op_ok(current_rtcb, (uint8_t)scope, 1);
}

bool mc_comp_enabled()
{
	return is_mc_comp_enabled != nullptr ? is_mc_comp_enabled() != 0
					     : (rnh_comp_type & 0x2) != 0;
}

bool is_mc_comp(const rnh_t *nh)
{
	return nh != nullptr && nh->rnh_type == RNH_COMPOSITE && rnh_is_composition_mcast(nh);
}

bool mc_mbb(const rnh_t *nh)
{
	return rnh_mc_comp_is_mbb_in_progress != nullptr && rnh_mc_comp_is_mbb_in_progress(nh);
}

iff_t *family_iff(uint8_t af, uint32_t ifl_index)
{
	if (af < 1 || af > 75 || af >= IF_AF_MAX || iftable[af] == nullptr)
		return nullptr;
	return (iff_t *)itable32_lookup(iftable[af], ifl_index);
}

// The family's own next-hop request for the forwarding types it serves.
int family_hook(rtb_t *rtb, struct rnh_req *r, rnh_t **out)
{
	uint8_t type = r->rnh_req_fwd_type;
	iff_t *iff = family_iff(r->rnh_req_af, r->rnh_req_ifl_index);
	if (iff == nullptr)
		return ENOENT;
	if (iff->iff_procs == nullptr || iff->iff_procs->nhrequest == nullptr)
		return EOPNOTSUPP;
	if (type != RNH_MULTIRT && IS_REPLICATED() && (r->rnh_req_nhflags & RNH_REQ_NHF_DEAD))
		return rnh_alloc_dead_nexthop(rtb, addi_index(), out);
	return iff->iff_procs->nhrequest(rtb, iff, type, r->rnh_req_nhflags, 0,
					 (struct sockaddr *)r->rnh_req_addr, addi_index(),
					 r->rnh_req_ifl_index, r->rnh_req_minfo_kind,
					 r->rnh_req_members, (void *)r->rnh_req_tag, out);
}

// A table next hop: the family of the target table's ".local." unit, or
// of the family's default table's.
int table_hook(rtb_t *rtb, struct rnh_req *r, rnh_t **out)
{
	uint8_t af = r->rnh_req_af;
	uint16_t target = (uint16_t)(r->rnh_req_target_words[0] & 0xffffu);
	if (target == 0 && af < RT_AF_MAX && rt_table_default[af] != nullptr)
		target = rt_table_default[af]->rtb_id;
	ifl_t *ifl = local_ifl_find(target);
	iff_t *iff = ifl != nullptr ? iff_find(ifl, af) : nullptr;
	if (iff == nullptr)
		return ENOENT;
	if (iff->iff_procs == nullptr || iff->iff_procs->nhrequest == nullptr)
		return EOPNOTSUPP;
	return iff->iff_procs->nhrequest(rtb, iff, RNH_TABLE, r->rnh_req_nhflags, 0, nullptr, 0,
					 target, r->rnh_req_minfo_kind, r->rnh_req_members,
					 (void *)r->rnh_req_tag, out);
}

bool unicast_products(bool with_60)
{
	uint32_t p = qvt_product_type;
	return (p >= 0x50 && p <= 0x54) || p == 0x5d || p == 0x5e || p == 0x5f ||
	       (with_60 && p == 0x60) || p == 0x6c;
}

// The composite a request describes, through the composite request path.
int comp_fwd_nhs(struct rnh_req *r, rnh_t *indr, rnh_t **out)
{
	static const char fn[] = "rnhindr_get_comp_fwd_nhs";
	struct rnh_req c = *r;
	rnh_t *cur = indr != nullptr ? rnhindr_get_fwdnh(indr) : nullptr;
	rnh_t *res = nullptr;
	c.rnh_req_type = RNH_COMPOSITE;
	c.rnh_req_index = addi_index();
	c.rnh_req_out = &res;
	if (r->rnh_req_op != RNH_REQ_CHANGE) {
		c.rnh_req_op = RNH_REQ_ADD;
	} else if (IS_REPLICATED()) {
		if (!mc_mbb(cur))
			c.rnh_req_op = RNH_REQ_ADD;
	} else if (r->rnh_req_af == 37 && r->rnh_req_subtype == 2 &&
		   !(r->rnh_req_uflags & 0x800)) {
		kern_log(LOG_ERR, "%s: RTM_CHANGE rxed for shared NH, INH %d CNH %d\n", fn,
			 indr != nullptr ? indr->rnh_index : 0, cur != nullptr ? cur->rnh_index : 0);
		return EINVAL;
	} else if (indr == nullptr) {
		return ENOENT;
	} else if (cur != nullptr && rnh_comp_is_fmbb(cur, 2)) {
		c.rnh_req_index = cur->rnh_index;
	} else if (mc_mbb(cur)) {
		kern_log(LOG_ERR, "%s: mbb in progress on nh %d retry\n", fn, cur->rnh_index);
		return EBUSY;
	} else {
		c.rnh_req_op = RNH_REQ_ADD;
	}
	int e = rnh_comp_request(&c, c.rnh_req_op == RNH_REQ_CHANGE ? cur : nullptr, &res);
	*out = res;
	return e;
}

// The forwarding next hop a request describes.
int get_nhs(rtb_t *rtb, struct rnh_req *r, rnh_t *indr, rnh_t **out)
{
	*out = nullptr;
	if (!permitted(rtb, r))
		return ENOENT;
	int e;
	bool fallback = false;   // resolved as unicast on the platforms that do so
	switch (r->rnh_req_fwd_type) {
	case RNH_UNICAST:
		e = ucst_fwd_nhs(rtb, r, out);
		break;
	case RNH_UNILIST:
		e = rnhlist_request(rtb, r->rnh_req_minfo_kind, r->rnh_req_minfo_len,
				    r->rnh_req_members, addi_index(), r->rnh_req_af,
				    r->rnh_req_table_id, out, 0, first_nhflags(r), 0, 0);
		break;
	case RNH_INDEXED:
		e = rnhidxd_request(r->rnh_req_table_id, r->rnh_req_minfo_kind,
				    r->rnh_req_minfo_len, r->rnh_req_members, addi_index(),
				    r->rnh_req_af, out);
		break;
	case 0: case 1: case 9: case 10: case 11: case 12: case 14: case 16:
		e = family_hook(rtb, r, out);
		break;
	case RNH_TABLE:
		e = table_hook(rtb, r, out);
		break;
	case RNH_COMPOSITE:
		fallback = unicast_products(false);
		e = fallback ? ucst_fwd_nhs(rtb, r, out) : comp_fwd_nhs(r, indr, out);
		break;
	case RNH_INDIRECT:
		if (!unicast_products(true))
			return EINVAL;
		fallback = true;
		e = ucst_fwd_nhs(rtb, r, out);
		break;
	default:
		return EINVAL;
	}
	if (e != 0)
		return e;
	if (*out == nullptr) {
		kern_log(LOG_ERR, "%s: Forwarding nexthop (%d) creation failed\n", "rnhindr_get_nhs",
			 r->rnh_req_fwd_type);
		return ENOENT;
	}
	uint8_t t = r->rnh_req_fwd_type;
	// A replica's dead next hop (the family-hook types with next-hop flag
	// 0x2) is a discard one by design, not a broken invariant.
	bool dead = ((*out)->rnh_flags & RNHF_DEAD) == RNHF_DEAD;
	if (IS_REPLICATED() && !fallback && !dead && t != 0 && t != 1 && t != 2 && t != 6 &&
	    (*out)->rnh_type != t) {
		kern_log(LOG_ERR, "%s: mismatch forwarding type %d: %d\n", "rnhindr_get_nhs", t,
			 (*out)->rnh_type);
		drop_unreferenced(*out);
		*out = nullptr;
		return EINVAL;
	}
	return 0;
}

uint8_t index_range(const rnh_t *fwd)
{
	if (rnh_is_private(fwd))
		return NHID_RANGE_PRIVATE;
	if (rnh_is_chassis_local(fwd))
		return NHID_RANGE_CHASSIS_LOCAL;
	return NHID_RANGE_EXTENDED;
}

void token_step(rnh_t *nh, const struct rnh_req *r, bool sub)
{
	struct hw_token_procs *p = hw_token_procs;
	if (p == nullptr || p->needed == nullptr || !p->needed(nh))
		return;
	int (*fn)(rnh_t *, uint32_t *, int) = sub ? p->sub_alloc : p->alloc;
	uint32_t token = r->rnh_req_hw_id;
	if (fn != nullptr && fn(nh, &token, 0) == 0)
		nh->rnh_hw_id = token;
}

void fill_common(struct rnhindr *x, const struct rnh_req *r)
{
	rnh_t *nh = &x->rnhi_common;
	nh->rnh_type = RNH_INDIRECT;
	nh->rnh_af = r->rnh_req_af;
	nh->rnh_output = rnhindr_output;
	nh->rnh_minmtu = rnhindr_get_minmtu_rnh;
	// Released by its own code even without a family to call it.
	nh->rnh_free_fn = rnhindr_free;
	nh->rnh_iff = r->rnh_req_af < IF_AF_MAX && iftable[r->rnh_req_af] != nullptr
			      ? (iff_t *)itable32_lookup(iftable[r->rnh_req_af], 0)
			      : nullptr;
	nh->rnh_flags = (uint8_t)((r->rnh_req_nhflags & 0xe0) | RNHF_REFCNT);
	nh->rnh_table_id = r->rnh_req_table_id;
	if (r->rnh_req_tlvs != nullptr) {
		nh->rnh_req_kind = r->rnh_req_tlvs->rtl_kind;
		if (r->rnh_req_tlvs->rtl_flags & 0x8000)
			nh->rnh_kflags |= KF_NEED_ACK;
	}
	if (r->rnh_req_msg_word & KF_WORD_20000)
		nh->rnh_kflags |= KF_WORD_20000;
}

// The target forgets this indirect next hop and its acknowledgement.
void unlink_target(rnh_t *nh, rnh_t *fwd)
{
	if (fwd->rnh_type == RNH_MULTIRT) {
		auto *m = (struct mnh *)fwd;
		if (m->mnh_indr_nh == nh) {
			m->mnh_indr_nh = nullptr;
			set_indr_mnh_ack(fwd, 0);
			if (mc_comp_enabled() && m->mnh_comp != nullptr &&
			    rnh_mc_comp_set_indr != nullptr)
				rnh_mc_comp_set_indr(m->mnh_comp, nullptr);
		}
		if (mc_comp_enabled() && m->mnh_comp != nullptr)
			rnh_unref(m->mnh_comp);
	} else if (is_mc_comp(fwd) && mnh_get_indr_nh(fwd) == nh) {
		if (rnh_mc_comp_set_indr != nullptr)
			rnh_mc_comp_set_indr(fwd, nullptr);
		if (set_indr_composite_ack != nullptr)
			set_indr_composite_ack(fwd, 0);
	}
}

void free_indr(struct rnhindr *x)
{
	if (x->rnhi_opaque != nullptr)
		free(x->rnhi_opaque, M_RTNEXTHOP);
	free(x, M_RTNEXTHOP);
}

void producer_log(const char *fmt, uint32_t a)
{
	kern_log(LOG_DEBUG, fmt, "rnhindr_add", a);
	mnh_ifstate_log(fmt, "rnhindr_add", a);
}

// A multirt (or multicast composite) that others already use may already
// stand behind an indirect next hop. 0: create one; otherwise the answer,
// with *out naming an old indirect next hop for 13.
int existing_checks(const struct rnh_req *r, rnh_t *fwd, rnh_t **out)
{
	uint8_t t = r->rnh_req_fwd_type;
	bool shared = ((t == RNH_MULTIRT && fwd != nullptr) || (t == RNH_COMPOSITE && is_mc_comp(fwd))) &&
		      fwd->rnh_refcnt != 0;
	if (!shared)
		return t == RNH_MULTIRT && mc_comp_enabled() ? EOPNOTSUPP : 0;
	producer_log("%s: Attempt to add new indirect pointing to existing multirt nh %d\n",
		     fwd->rnh_index);
	rnh_t *old = mnh_get_indr_nh(fwd);
	if (old == nullptr) {
		producer_log("%s: Attempt to add indirect pointing to existing multirt nh %d if it "
			     "lost the indr.\n",
			     fwd->rnh_index);
		return EBUSY;
	}
	if (!IS_REPLICATED() && mnh_is_mbb_in_progress(fwd)) {
		kern_log(LOG_ERR, "%s: mbb in progress on nh %d retry\n", "rnhindr_add",
			 old->rnh_index);
		*out = nullptr;
		return EBUSY;
	}
	kern_log(LOG_DEBUG, "%s: Old Indirect %d, flag 0x%x, create anew if in DELETED state\n",
		 "rnhindr_add", old->rnh_index, old->rnh_kflags);
	mnh_ifstate_log("%s: Old Indirect %d, flag 0x%x, create anew if in DELETED state\n",
			"rnhindr_add", old->rnh_index, old->rnh_kflags);
	if ((old->rnh_kflags & RNHKF_MEMBER_DELETED) || IS_REPLICATED())
		return 0;
	*out = old;
	return EACCES;
}

// The family and ifl-index elements of the request on an indirect next
// hop over a family-made target.
int fixup(rnh_t *nh, const struct rnh_req *r)
{
	uint8_t t = r->rnh_req_fwd_type;
	const struct rnh_req_tlvs *tl = r->rnh_req_tlvs;
	if ((t != RNH_MULTIRT && t != 14 && t != RNH_COMPOSITE) || tl == nullptr ||
	    tl->rtl_elems == nullptr)
		return 0;
	const struct wek_props_t *wp = wek_props_now();
	bool claimed = wp != nullptr && wp->rnhindr_add != nullptr && wp->rnhindr_add(nh) != 0;
	return fixup_nh_af_iflidx_and_pfe_idl(nh, tl->rtl_elems, tl->rtl_count, TLV_AF, TLV_IFL,
					      claimed ? 0 : 1);
}

int add(struct rnh_req *r, rnh_t **out)
{
	if (r->rnh_req_af < 1 || r->rnh_req_af > 75)
		return EINVAL;
	rtb_t *rtb = rt_table_get(r->rnh_req_af, r->rnh_req_table_id);
	auto *x = (struct rnhindr *)malloc(sizeof(struct rnhindr), M_RTNEXTHOP, M_NOWAIT | M_ZERO);
	if (x == nullptr)
		return ENOMEM;
	if (int e = copy_opaque(r, &x->rnhi_opaque, &x->rnhi_opaque_len)) {
		free_indr(x);
		return e;
	}
	set_target_table(r);
	rnh_t *fwd;
	int e = get_nhs(rtb, r, nullptr, &fwd);
	if (e == 0) {
		e = existing_checks(r, fwd, out);
		if (e != 0)
			drop_unreferenced(fwd);
	}
	rnh_t *nh = &x->rnhi_common;
	if (e == 0) {
		fill_common(x, r);
		if (rnh_is_private(fwd))
			nh->rnh_kflags |= RNHKF_PRIVATE;
		e = rnh_index_alloc(nh, r->rnh_req_index, index_range(fwd));
		if (e != 0)
			drop_unreferenced(fwd);
	}
	if (e != 0) {
		free_indr(x);
		return e;
	}
	(void)rnhindr_set_fwdnh(nh, fwd);
	token_step(nh, r, false);
	rnh_ref(nh);
	rnh_attach(nh);
	if (int f = fixup(nh, r)) {
		rnh_unref(nh);
		return f;
	}
	if (nh->rnh_kflags & KF_NEED_ACK)
		set_indr_exp_ack(nh, 1);
	*out = nh;
	return 0;
}

// Walks go through a multirt's composite when composites are in use.
rnh_t *walk_target(rnh_t *nh)
{
	rnh_t *fwd = as_indr(nh)->rnhi_nhs;
	if (fwd != nullptr && fwd->rnh_type == RNH_MULTIRT && mc_comp_enabled() &&
	    ((struct mnh *)fwd)->mnh_comp != nullptr)
		return ((struct mnh *)fwd)->mnh_comp;
	return fwd;
}

int loops_to(rnh_t *nh, void *arg)
{
	return rnhindr_dup_check(nh, arg);
}

// The old forwarding next hop goes only after clients have the new one.
void release_old(rnh_t *owner, rnh_t *old)
{
	if (old == nullptr)
		return;
	if (IS_REPLICATED() && (old->rnh_type == RNH_MULTIRT ||
				(is_mc_comp(old) && (old->rnh_kflags & MNH_KF_STANDBY)))) {
		rnh_unref(old);
		return;
	}
	if (is_mc_comp(old) && rnh_mc_comp_set_indr != nullptr)
		rnh_mc_comp_set_indr(old, nullptr);
	if (rnh_delay_unref(owner, old) != 0)
		rnh_unref(old);
}

// Failures to end an association do not stop the change.
void end_assocs(rnh_t *nh)
{
	if (int a = rnh_derived_nhs_assoc_terminate(nh))
		kern_log(LOG_ERR, "%s: assoc termination failed: %d\n", "rnhindr_change", a);
	if (int a = rnh_token_list_assoc_terminate(nh))
		kern_log(LOG_ERR, "%s: token list assoc termination failed: %d\n", "rnhindr_change", a);
}

int change(struct rnh_req *r, rnh_t *nh, rnh_t **out)
{
	if (r->rnh_req_af < 1 || r->rnh_req_af > 75 || nh == nullptr)
		return EINVAL;
	if (nh->rnh_kflags & RNHKF_MEMBER_DELETED)
		return ENOENT;
	struct rnhindr *x = as_indr(nh);
	bool changed = false;
	if ((nh->rnh_flags ^ r->rnh_req_nhflags) & 0xe0) {
		nh->rnh_flags = (uint8_t)((nh->rnh_flags & ~0xe0) | (r->rnh_req_nhflags & 0xe0));
		changed = true;
	}
	bool copied = false;
	if (x->rnhi_opaque == nullptr) {
		if (int e = copy_opaque(r, &x->rnhi_opaque, &x->rnhi_opaque_len))
			return e;
		copied = x->rnhi_opaque != nullptr;
		changed = changed || copied;
	}
	if (tlv(r, TLV_TARGET_TBL) != nullptr) {
		set_target_table(r);
		changed = true;
	} else if (x->rnhi_nhs != nullptr && x->rnhi_nhs->rnh_type == RNH_TABLE) {
		r->rnh_req_target_words[0] = (r->rnh_req_target_words[0] & ~0xffffu) |
					     x->rnhi_nhs->rnh_table_id;
	}
	rnh_t *fwd;
	int e = get_nhs(rt_table_get(r->rnh_req_af, r->rnh_req_table_id), r, nh, &fwd);
	if (e == 0 && fwd != x->rnhi_nhs) {
		if (rnh_is_private(fwd) != rnh_is_private(nh))
			e = EPERM;
		else
			e = rnh_traverse(fwd, nh, loops_to);
		if (e != 0 && fwd->rnh_refcnt == 0 && (fwd->rnh_flags & RNHF_REFCNT))
			rnh_noref(fwd);
	}
	if (e != 0) {
		if (copied) {
			free(x->rnhi_opaque, M_RTNEXTHOP);
			x->rnhi_opaque = nullptr;
			x->rnhi_opaque_len = 0;
		}
		return e;
	}
	*out = nh;
	if (fwd == x->rnhi_nhs) {
		if (changed) {
			token_step(nh, r, true);
			rnh_change(nh);
			rnhindr_crt_change(nh);
		}
		return 0;
	}
	end_assocs(nh);
	rnh_t *old = rnhindr_set_fwdnh(nh, fwd);
	// The new target and its members take the handle's family and engine.
	struct rnh_fixup_rec rec = {0, nh->rnh_af, null_ifl_idx, nh->rnh_pfe, 0};
	if (rnh_traverse(fwd, &rec, rnh_set_af_flags_and_pfe) != 0) {
		release_old(nh, old);
		return EINVAL;
	}
	uint32_t derived = 0, tokens = 0;
	if (int a = rnh_derived_nhs_assoc_create(nh, &derived))
		kern_log(LOG_ERR, "%s: assoc creation failed: %d\n", "rnhindr_change", a);
	if (int a = rnh_token_list_assoc_create(nh, &tokens))
		kern_log(LOG_ERR, "%s: token list assoc creation failed: %d\n", "rnhindr_change", a);
	token_step(nh, r, true);
	rnh_change(nh);
	release_old(nh, old);
	rnhindr_crt_change(nh);
	if (derived != 0)
		assoc_callback(nh->rnh_assoc, ASSOC_EVENT_DERIVED_NHS);
	if (tokens != 0)
		assoc_callback(nh->rnh_assoc, ASSOC_EVENT_TOKEN_LIST);
	return 0;
}

int rnhindr_delete(rnh_t *nh)
{
	if (nh == nullptr)
		return ENOENT;
	if (!rts_rtcb_op_ok(current_rtcb, (uint8_t)rnh_get_scope(nh), 3))
		return ENOENT;
	if (!IS_REPLICATED() && (nh->rnh_kflags & KF_NEED_ACK))
		return EPERM;
	if (nh->rnh_kflags & RNHKF_MEMBER_DELETED) {
		if (!IS_REPLICATED())
			return ENOENT;
		if (nh->rnh_refcnt == 0 && (nh->rnh_flags & RNHF_REFCNT))
			rnh_noref(nh);
		return 0;
	}
	nh->rnh_kflags |= RNHKF_MEMBER_DELETED;
	struct hw_token_procs *p = hw_token_procs;
	if (p != nullptr && p->needed != nullptr && p->needed(nh) && p->release != nullptr)
		p->release(nh);
	rnh_change(nh);
	if (IS_REPLICATED())
		nh->rnh_kflags &= ~KF_NEED_ACK;
	rnh_unref(nh);
	return 0;
}

} // namespace

extern "C" {

int rnhindr_request(struct rnh_req *r, rnh_t *nh, rnh_t **out)
{
	if (r == nullptr || out == nullptr)
		return EINVAL;
	switch (r->rnh_req_op) {
	case RNH_REQ_ADD:
		return add(r, out);
	case RNH_REQ_CHANGE:
		return change(r, nh, out);
	case RNH_REQ_DELETE:
		return rnhindr_delete(nh);
	default:
		return EOPNOTSUPP;
	}
}

int rnhindr_output(rnh_t *nh, struct mbuf *m, int flags)
{
	rnh_t *fwd = as_indr(nh)->rnhi_nhs;
	if (fwd == nullptr || fwd->rnh_output == nullptr) {
		m_freem(m);
		return ENETUNREACH;
	}
	rnh_count_packet(fwd, m->m_pkthdr.len);
	return fwd->rnh_output(fwd, m, flags);
}

rnh_t *rnhindr_get_minmtu_rnh(rnh_t *nh, uint32_t *depth)
{
	if (nh == nullptr || nh->rnh_type != RNH_INDIRECT)
		return nh;
	if (depth != nullptr && ++*depth > 4)
		return nh;
	rnh_t *fwd = as_indr(nh)->rnhi_nhs;
	if (fwd == nullptr || fwd->rnh_minmtu == nullptr)
		return fwd;
	return fwd->rnh_minmtu(fwd, depth);
}

rnh_t *rnhindr_get_fwdnh(rnh_t *nh)
{
	if (nh == nullptr || nh->rnh_type != RNH_INDIRECT)
		return nullptr;
	return as_indr(nh)->rnhi_nhs;
}

int rnh_is_indr_multirt(const rnh_t *nh)
{
	rnh_t *fwd = rnhindr_get_fwdnh((rnh_t *)nh);
	return fwd != nullptr && (fwd->rnh_type == RNH_MULTIRT || is_mc_comp(fwd));
}

rnh_t *rnhindr_set_fwdnh(rnh_t *nh, rnh_t *fwd)
{
	struct rnhindr *x = as_indr(nh);
	rnh_t *old = x->rnhi_nhs;
	rnh_ref(fwd);
	if (is_mc_comp(fwd) && mc_comp_enabled() && old != nullptr &&
	    old->rnh_type == RNH_MULTIRT) {
		// The multirt keeps forwarding; the composite built from it
		// takes its place beside it.
		struct mnh *m = (struct mnh *)old;
		rnh_t *prev = m->mnh_comp;
		m->mnh_comp = fwd;
		if (rnh_mc_comp_set_active != nullptr)
			rnh_mc_comp_set_active(fwd, nh);
		return prev;
	}
	x->rnhi_nhs = fwd;
	// The replication layer names the target by its index.
	nh->rnh_subnh_index = fwd->rnh_index;
	if (fwd->rnh_type == RNH_MULTIRT) {
		mnh_set_active(fwd, nh);
		rnh_t *comp = ((struct mnh *)fwd)->mnh_comp;
		if (mc_comp_enabled() && comp != nullptr) {
			if (rnh_mc_comp_set_indr != nullptr)
				rnh_mc_comp_set_indr(comp, nh);
			rnh_ref(comp);
		}
	} else if (is_mc_comp(fwd) && rnh_mc_comp_set_active != nullptr) {
		rnh_mc_comp_set_active(fwd, nh);
	}
	return old;
}

int is_indr_need_ack(const rnh_t *nh)
{
	rnh_t *fwd = rnhindr_get_fwdnh((rnh_t *)nh);
	if (fwd == nullptr)
		return 0;
	if (fwd->rnh_type == RNH_MULTIRT)
		return is_indr_mnh_ack(fwd);
	if (is_mc_comp(fwd) && is_indr_composite_ack != nullptr)
		return is_indr_composite_ack(fwd);
	return 0;
}

void set_indr_exp_ack(rnh_t *nh, int on)
{
	rnh_t *fwd = rnhindr_get_fwdnh(nh);
	if (fwd == nullptr)
		return;
	if (fwd->rnh_type == RNH_MULTIRT)
		set_indr_mnh_ack(fwd, on);
	else if (is_mc_comp(fwd) && set_indr_composite_ack != nullptr)
		set_indr_composite_ack(fwd, on);
}

int rnhindr_dup_check(rnh_t *nh, void *arg)
{
	return nh == nullptr || nh == (rnh_t *)arg ? EINVAL : 0;
}

int rnhindr_set_clone_rt(rnh_t *nh, rtb_t *rtb, rtentry_t *clone, int reg)
{
	if (nh == nullptr || nh->rnh_type != RNH_INDIRECT || rnh_is_indr_multirt(nh))
		return 0;
	struct rnhindr *x = as_indr(nh);
	if (debug_indr_nh)
		kern_log(LOG_DEBUG, "%s: crt = %p, nh_idx = %d, register = %d\n",
			 "rnhindr_set_clone_rt", (void *)clone, nh->rnh_index, reg);
	if (reg) {
		auto *n = (struct rnhindr_clone *)malloc(sizeof(struct rnhindr_clone), M_RTNEXTHOP, M_NOWAIT | M_ZERO);
		if (n == nullptr)
			return ENOMEM;
		n->rc_rt = clone;
		n->rc_rtb = rtb;
		n->rc_next = x->rnhi_clones;
		n->rc_prevp = &x->rnhi_clones;
		if (x->rnhi_clones != nullptr)
			x->rnhi_clones->rc_prevp = &n->rc_next;
		x->rnhi_clones = n;
		return 0;
	}
	for (struct rnhindr_clone *n = x->rnhi_clones; n != nullptr; n = n->rc_next) {
		if (n->rc_rt != clone || n->rc_rtb != rtb)
			continue;
		*n->rc_prevp = n->rc_next;
		if (n->rc_next != nullptr)
			n->rc_next->rc_prevp = n->rc_prevp;
		free(n, M_RTNEXTHOP);
		break;
	}
	return 0;
}

void rnhindr_crt_change(rnh_t *nh)
{
	for (struct rnhindr_clone *n = as_indr(nh)->rnhi_clones; n != nullptr; n = n->rc_next) {
		struct rt_data *rd = n->rc_rt->rt_data;
		if (debug_indr_nh)
			kern_log(LOG_DEBUG, "%s: clone rt = %p, rnh index = %d\n", "rnhindr_crt_change",
				 (void *)n->rc_rt, nh->rnh_index);
		if (rd != nullptr && rd->rd_hook != nullptr)
			rd->rd_hook(n->rc_rtb, 2, n->rc_rt, nh);
	}
}

int rnhindr_traversal(rnh_t *nh, void *acc, rnh_traversal_fn pre, rnh_traversal_fn post)
{
	if (nh == nullptr || nh->rnh_type != RNH_INDIRECT || acc == nullptr) {
		kern_log(LOG_ERR, "%s: rnh_type %u unexpected\n", "rnhindr_traversal",
			 nh != nullptr ? nh->rnh_type : 0u);
		if (acc != nullptr)
			((struct rnh_walk_acc *)acc)->error = EINVAL;
		return RNH_TRAV_STOP_ERR;
	}
	rnh_t *fwd = walk_target(nh);
	return fwd != nullptr ? rnh_traversal(fwd, nh, acc, pre, post) : RNH_TRAV_GO;
}

int rnhindr_traverse(rnh_t *nh, void *arg, int (*fn)(rnh_t *, void *))
{
	if (nh == nullptr || nh->rnh_type != RNH_INDIRECT || arg == nullptr)
		return EINVAL;
	// A correction walk names the unit the handle now goes through. Other
	// walks' arguments are of their own kinds (a bare index for the
	// tunnel check, a next hop for the loop checks): not read here.
	if (fn == rnh_set_af_flags_and_pfe) {
		uint32_t ifl = ((const struct rnh_fixup_rec *)arg)->rf_ifl_index;
		struct rnhindr *x = as_indr(nh);
		if (ifl != null_ifl_idx && iftable[0] != nullptr &&
		    itable32_lookup(iftable[0], ifl) != nullptr) {
			if (ifl != x->rnhi_ifl_index) {
				x->rnhi_ifl_index = ifl;
				rnh_change(nh);
			}
		} else if (ifl != null_ifl_idx) {
			kern_log(LOG_ERR, "%s: indirect NH id %d ifl index %d is not valid\n",
				 "rnhindr_traverse", nh->rnh_index, (int)ifl);
		}
	}
	rnh_t *fwd = walk_target(nh);
	if (fwd == nullptr)
		return 0;
	return rnh_traverse(fwd, arg, fn) != 0 ? EINVAL : 0;
}

void rnhindr_free(rnh_t *nh)
{
	struct rnhindr *x = as_indr(nh);
	if (x->rnhi_opaque != nullptr)
		free(x->rnhi_opaque, M_RTNEXTHOP);
	x->rnhi_opaque = nullptr;
	rnh_delete(nh);
	if (rnh_t *fwd = x->rnhi_nhs) {
		unlink_target(nh, fwd);
		x->rnhi_nhs = nullptr;
		rnh_unref(fwd);
	}
	while (struct rnhindr_clone *n = x->rnhi_clones) {
		x->rnhi_clones = n->rc_next;
		if (debug_indr_nh)
			kern_log(LOG_DEBUG, "%s: clone rt = %p, rnh index = %d\n", "rnhindr_free",
				 (void *)n->rc_rt, nh->rnh_index);
		free(n, M_RTNEXTHOP);
	}
	free(x, M_RTNEXTHOP);
}

} // extern "C"
