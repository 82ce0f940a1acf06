// Route objects: allocation and release, and the clone next-hop changes
// the lookup structure makes when it wires cloned host routes.

#include "dev/qvthost/qvthost.h"
#include "net/if/if_gen.h"
#include "net/if/if_iflist.h"
#include "net/if/if_var.h"
#include "net/if/ifl_idx_mgr.h"
#include "net/lookup/itable32.h"
#include "net/route/route.h"
#include "netinet/ip_var.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "netrtsock/if/rtsock_if.h"
#include "netrtsock/route/rtsock_rt_ifstate.h"
#include "sys/libkern.h"
#include "sys/systm.h"

// Keeps route objects in step with four things: the table's lookup structure, their next hops, the
// routing-socket listeners and the per-route ifstate records. A route holds counted references on
// its next hops, while its rt_data belongs to one route at a time and points back through rd_rt.
// Adding runs allocate, hook, insert, report, attach; deleting reports and detaches first and
// frees last; changing builds a second route and swaps it in. The lookup half follows table next
// hops from table to table and then narrows lists, indirects and composites to one next hop. The
// last part gives routes a shared reverse-path next hop and counts prefix references on unit
// indexes.
MALLOC_DEFINE(M_RTDATA, "rtdata", "route data");

extern "C" {
// CoS data lives in rt_cos, absent from builds that leave it out.
void rt_cos_delete_rtdata(rtentry_t *rt) __attribute__((weak));
int debug_rt_prefix_ifl_idx_ref;
// Container kinds that come later; absent, their next hops are answers.
rnh_t *rnh_comp_get_final_nh(rtentry_t *rt, rnh_t *nh, rtb_t *rtb) __attribute__((weak));
int rnh_comp_starts_chain(const rnh_t *nh) __attribute__((weak));
rnh_t *rnhindr_get_fwdnh(rnh_t *nh) __attribute__((weak));
rnh_t *rnhlist_get_final_nh(rtentry_t *rt, rnh_t *list, int *several, rtb_t *rtb)
	__attribute__((weak));

// The interface family of a family number and a unit index, or none.
static iff_t *rpf_family(int af, uint32_t ifl_index)
{
	if (ifl_index == 0 || iftable[0] == nullptr)
		return nullptr;
	auto *ifl = (ifl_t *)itable32_lookup(iftable[0], ifl_index);
	return ifl != nullptr ? iff_find(ifl, af) : nullptr;
}

// Rounds up to 32-bit words: 32 bits take 1 word, 33 take 2. A zero-length prefix still takes 1,
// and rt_get_counters depends on that same answer to find the counters.
static size_t prefix_words(uint16_t plen)
{
	return plen == 0 ? 1 : (plen + 31u) / 32u;
}

// Makes one zeroed block of header, prefix words and, with RTF_COUNTERS, the counters at the end.
// The flag thus describes the layout and must not be turned on for a route allocated without it.
// M_NOWAIT means the result can be null, in which case neither nh nor rd has been touched.
rtentry_t *rt_alloc(uint16_t plen, const uint8_t *prefix, uint8_t type, uint32_t ifindex,
		    uint32_t flags, rnh_t *nh, struct rt_data *rd)
{
	size_t words = prefix_words(plen);
	size_t size = offsetof(rtentry_t, rt_prefix) + words * 4;
	if (flags & RTF_COUNTERS)
		size += sizeof(struct rt_counters);
	auto *rt = (rtentry_t *)malloc(size, M_RTABLE, M_NOWAIT | M_ZERO);
	if (rt == nullptr)
		return nullptr;
	rt->rt_plen = plen;
	rt->rt_type = type;
	rt->rt_ifindex = ifindex;
	rt->rt_flags = flags;
	rt->rt_data = rd;
	if (rd != nullptr)
		rd->rd_rt = rt;
	rt->rt_nh = nh;
	// The route's own reference, given back in rt_free; the caller's reference is unaffected.
	if (nh != nullptr)
		rnh_ref(nh);
	auto *p = (uint8_t *)rt->rt_prefix;
	size_t bytes = (plen + 7u) / 8u;
	memcpy(p, prefix, bytes);
	// Masks the bits beyond the prefix in the last byte: for /20, bytes is 3 and entry 4 is
	// applied to p[2]. Multiples of 8 need no mask, and skipping them also keeps /0, where bytes
	// is 0, from indexing before the array.
	if (plen % 8 != 0)
		p[bytes - 1] &= prf_tmask[plen % 8];
	return rt;
}

// The ifstate record must be detached before this runs. A caller that wants to keep the rt_data
// has to clear rt->rt_data first, because RTD_OPAQUE data is freed here; other kinds only lose
// their back pointer.
void rt_free(rtentry_t *rt)
{
	KASSERT(rt->rt_ifstate == nullptr, ("rt->rt_ifstate == NULL"));
	if (rt->rt_data != nullptr) {
		rt->rt_data->rd_rt = nullptr;
		if (rt->rt_data->rd_kind == RTD_OPAQUE)
			free(rt->rt_data, M_RTDATA);
		rt->rt_data = nullptr;
	}
	if (rt->rt_nh != nullptr)
		rnh_unref(rt->rt_nh);
	if (rt->rt_rpf_nh != nullptr)
		rnh_unref(rt->rt_rpf_nh);
	// rt_nh2 counts as a held next hop only while RTF_NH2 is set.
	if ((rt->rt_flags & RTF_NH2) && rt->rt_nh2 != nullptr)
		rnh_unref(rt->rt_nh2);
	// The function is weak, so its address is tested before the call.
	if (rt->rt_cos != nullptr && rt_cos_delete_rtdata != nullptr)
		rt_cos_delete_rtdata(rt);
	free(rt, M_RTABLE);
}

// Works out the kind of change from the two next hops: 1 is a first next hop, 2 a replacement, 3 a
// removal. The data's hook runs before anything is altered, so its error leaves the clone as it
// was.
int rt_clone_change(rtb_t *rtb, rtentry_t *clone, rnh_t *nh)
{
	int kind = clone->rt_nh == nullptr ? 1 : (nh != nullptr ? 2 : 3);
	if (clone->rt_data != nullptr && clone->rt_data->rd_hook != nullptr) {
		int error = clone->rt_data->rd_hook(rtb, kind, clone, nh);
		if (error != 0)
			return error;
	}
	return rt_clone_change_rnh(rtb, clone, nh, nullptr, kind);
}

int rt_clone_change_rnh(rtb_t *rtb, rtentry_t *clone, rnh_t *nh, rnh_t *link, int kind)
{
	rnh_t *old = clone->rt_nh;
	// Setting the same next hop again ends here, with no counting and no report.
	if (old == nh)
		return 0;
	if (nh != nullptr) {
		// The new next hop is referenced before the old one is let go. When link is given, it is
		// the one told about the clone, while the clone itself still points at nh.
		nh->rnh_refcnt++;
		rnh_set_clone_rt(link != nullptr ? link : nh, rtb, clone, 1);
	}
	clone->rt_nh = nh;
	if (old != nullptr) {
		// A count already at zero is left there rather than wrapped round. The clone is unhooked
		// from old before the possible free, since that step still uses old, and next hops without
		// RNHF_REFCNT are not freed from here.
		if (old->rnh_refcnt != 0)
			old->rnh_refcnt--;
		rnh_set_clone_rt(old, rtb, clone, 0);
		if (old->rnh_refcnt == 0 && (old->rnh_flags & RNHF_REFCNT))
			rnh_free(old);
	}
	if (rts_rtclisteners)
		rts_rtcreport(rtb, kind, clone, nullptr, nullptr);
	// Kind 1 does neither of these, as rt_clone_add attaches the record when the clone is made.
	if (kind == 2)
		rts_rt_ifstate_change(clone, clone);
	if (kind == 3)
		rts_rt_ifstate_detach(clone);
	return 0;
}

// Reports by route type: interface-destination routes, clones, and the
// client and interface routes; the others are not announced.
static void rt_report(int op, rtb_t *rtb, rtentry_t *rt, rtentry_t *old_rt, bool clones)
{
	// Callers pass op 1 for an add, 2 for a change and 3 for a delete. Types 9 and 12 are picked
	// out before the clone range is tested.
	uint8_t t = rt->rt_type;
	if (t == 9 || t == 12) {
		if (rts_rtiflisteners)
			rts_rtifreport(rtb, op, rt, old_rt, nullptr);
	} else if (t >= RTT_CLONE) {
		if (clones && rts_rtclisteners)
			rts_rtcreport(rtb, op, rt, nullptr, nullptr);
	} else if (t < 5 || t == RTT_IF || t == RTT_IF_DOWN) {
		if (rts_rtlisteners)
			rts_rtreport(rtb, op, rt, old_rt, nullptr);
	}
}

static const struct wek_props_t *props()
{
	return wek != nullptr ? wek->wek_props : nullptr;
}

// The hook is asked before the insertion, so a refusal leaves the table untouched.
int rtb_rt_add(rtb_t *rtb, rtentry_t *rt)
{
	const struct wek_props_t *p = props();
	if (p != nullptr && p->rt_add_hook != nullptr) {
		if (int e = p->rt_add_hook(rtb, rt)) {
			kern_log(LOG_ERR, "%s: PDK failed: %d\n", "rtb_rt_add", e);
			return e;
		}
	}
	return rtb_rn_ops(rtb)->rn_add(rtb, rt);
}

// Only the hook can make this fail; once rn_change has run the result is 0, so callers need to
// undo their work only for a swap that did not happen.
int rtb_rt_change(rtb_t *rtb, rtentry_t *old_rt, rtentry_t *new_rt)
{
	const struct wek_props_t *p = props();
	if (p != nullptr && p->rt_change_hook != nullptr) {
		if (int e = p->rt_change_hook(rtb, old_rt, new_rt)) {
			kern_log(LOG_ERR, "%s: PDK failed: %d\n", "rtb_rt_change", e);
			return e;
		}
	}
	rtb_rn_ops(rtb)->rn_change(rtb, old_rt, new_rt);
	return 0;
}

int rtb_rt_delete(rtb_t *rtb, rtentry_t *rt)
{
	const struct wek_props_t *p = props();
	// The hook is told but cannot refuse: its result is dropped and the deletion goes on.
	if (p != nullptr && p->rt_delete_hook != nullptr)
		(void)p->rt_delete_hook(rtb, rt);
	return rtb_rn_ops(rtb)->rn_delete(rtb, rt);
}

// Returns the inserted route, or null with the caller still owning rd. The report and the ifstate
// record come after the insertion, so a failed add has nothing to take back from listeners.
rtentry_t *rt_add(rtb_t *rtb, uint16_t plen, const uint8_t *prefix, uint32_t word, uint8_t type,
		  uint32_t ifindex, uint32_t flags, rnh_t *nh, struct rt_data *rd)
{
	rtentry_t *rt = rt_alloc(plen, prefix, type, ifindex, flags, nh, rd);
	if (rt == nullptr)
		return nullptr;
	rt->rt_aux = word;
	rt->rt_table_id = rtb->rtb_id;   // the reverse-path update finds the table by it
	rt->rt_lrid = rtb->rtb_lrid;
	// Done before the insertion, so that the route enters the table with its reverse-path next hop
	// set. A failure here is not seen, and the route is added without one.
	if (iff_t *iff = rpf_family(rtb->rtb_af, ifindex); iff != nullptr && (iff->iff_flags & IFF_F_RPF))
		rt_rpf_info_update(1, rt, rtb->rtb_af, 0);
	if (rtb_rt_add(rtb, rt) != 0) {
		// Hides rd from rt_free, which would otherwise free opaque data the caller still owns.
		if (rd != nullptr)
			rt->rt_data = nullptr;
		rt_free(rt);
		return nullptr;
	}
	rt_report(1, rtb, rt, nullptr, true);
	rts_rt_ifstate_attach(rt, rtb->rtb_af);
	return rt;
}

// Replaces the route with a copy that has another next hop, instead of editing it in place. The
// old route must outlive the swap, as the report and the ifstate change still read it. Nothing
// here copies packet counters, and the new block starts zeroed.
rtentry_t *rt_change(rtb_t *rtb, rtentry_t *rt, rnh_t *nh)
{
	if (rt->rt_type > 12)
		panic("rt_change: just changed a clone!");
	// This already moves the data's rd_rt to the new route, so until the swap succeeds both routes
	// point at the same data.
	rtentry_t *nw = rt_alloc(rt->rt_plen, (const uint8_t *)rt->rt_prefix, rt->rt_type,
				 rt->rt_ifindex, rt->rt_flags & RTF_STORE_MASK, nh, rt->rt_data);
	if (nw == nullptr)
		return nullptr;
	// If the old route was the one its next hop named as owner, the new next hop names the new
	// route.
	if (rt->rt_nh != nullptr && rt->rt_nh->rnh_rt == rt && nh != nullptr)
		nh->rnh_rt = nw;
	nw->rt_kflags = rt->rt_kflags;
	nw->rt_word1 = rt->rt_word1;
	nw->rt_word2 = rt->rt_word2;
	nw->rt_aux = rt->rt_aux;
	nw->rt_proto = rt->rt_proto;
	nw->rt_table_id = rtb->rtb_id;
	nw->rt_lrid = rtb->rtb_lrid;
	// The copy gets a reverse-path next hop of its own only if the old route had one of the
	// interface-list type.
	if (rt->rt_rpf_nh != nullptr && rt->rt_rpf_nh->rnh_type == RNH_IFLIST)
		rt_rpf_info_update(1, nw, rtb->rtb_af, 0);
	// On refusal the back pointers return to the old route, and the shared data is detached from
	// the copy so that rt_free does not touch it.
	if (rtb_rt_change(rtb, rt, nw) != 0) {
		if (nw->rt_data != nullptr)
			nw->rt_data->rd_rt = rt;
		nw->rt_data = nullptr;
		if (nh != nullptr && nh->rnh_rt == nw)
			nh->rnh_rt = rt;
		rt_free(nw);
		return nullptr;
	}
	rt->rt_data = nullptr;   // it moved to the new route
	rt_report(2, rtb, nw, rt, false);
	rts_rt_ifstate_change(nw, rt);
	return nw;
}

// Listeners and the ifstate record are dealt with while the route is still whole and in the table;
// rt_free insists that the record is gone.
int rt_delete(rtb_t *rtb, rtentry_t *rt)
{
	rt_report(3, rtb, rt, nullptr, true);
	rts_rt_ifstate_detach(rt);
	rtb_rt_delete(rtb, rt);
	// RTBF_BUSY covers the teardown and then returns to its earlier value, so a deletion inside
	// another busy section does not end that section. Whether the table itself should go is asked
	// only afterwards.
	uint16_t busy = rtb->rtb_flags & RTBF_BUSY;
	rtb->rtb_flags |= RTBF_BUSY;
	// The next hop may outlive this route, so its pointer back must go before the memory does.
	if (rt->rt_nh != nullptr && rt->rt_nh->rnh_rt == rt)
		rt->rt_nh->rnh_rt = nullptr;
	if (rt->rt_type > 12 && rt->rt_nh != nullptr)
		rnh_set_clone_rt(rt->rt_nh, rtb, rt, 0);
	// By now the route has left the lookup structure but can still be read.
	if (rtb->rtb_procs != nullptr && rtb->rtb_procs->rp_rtdelete != nullptr)
		rtb->rtb_procs->rp_rtdelete(rtb, rt);
	rt_free(rt);
	rtb->rtb_flags = (uint16_t)((rtb->rtb_flags & ~RTBF_BUSY) | busy);
	nuke_rtb_if_required(rtb);
	return 0;
}

void rt_retype(rtb_t *rtb, rtentry_t *rt, uint8_t type)
{
	if (rt->rt_type == type)
		return;
	rtb_rn_ops(rtb)->rn_retype(rtb, rt, type);
	rt_report(2, rtb, rt, rt, false);
	rts_rt_ifstate_change(rt, rt);
}

// Interface routes switch between RTT_IF and RTT_IF_DOWN, others between 9 and 12: a type 9 route
// goes to 12 when ri_down is set and back to 9 when it is clear. A repeated event gives the same
// type, and rt_retype then does nothing.
void rt_change_ifdest_state(struct rt_ifdest_rec *rec, rtentry_t *rt)
{
	bool ifroute = rt->rt_type == RTT_IF || rt->rt_type == RTT_IF_DOWN;
	uint8_t t = rec->ri_down ? (ifroute ? RTT_IF_DOWN : 12) : (ifroute ? RTT_IF : 9);
	rt_retype(rec->ri_rtb, rt, t);
}

void rt_change_ifindex(rtentry_t *rt, uint32_t ifindex)
{
	if (rt != nullptr)
		rt->rt_ifindex = ifindex;
}

// Overwrites the whole word, so the caller must carry over the bits it wants kept, RTF_COUNTERS
// among them. No report is sent.
void rt_change_flags(rtentry_t *rt, uint32_t flags)
{
	if (rt != nullptr)
		rt->rt_flags = flags;
}

// The clone starts with no next hop and is not reported here; rt_clone_change supplies the next
// hop later, as kind 1, and that reports it.
rtentry_t *rt_clone_add(rtb_t *rtb, uint16_t plen, const uint8_t *prefix, uint8_t type,
			uint32_t ifindex, struct rt_data *rd)
{
	rtentry_t *rt = rt_alloc(plen, prefix, type, ifindex, 0, nullptr, rd);
	if (rt == nullptr)
		return nullptr;
	if (rtb_rt_add(rtb, rt) != 0) {
		rt->rt_data = nullptr;
		rt_free(rt);
		return nullptr;
	}
	// The insertion may already have led to a record being attached, so a second one is avoided.
	if (rt->rt_ifstate == nullptr)
		rts_rt_ifstate_attach(rt, rtb->rtb_af);
	return rt;
}

// A null route counts as private, whereas a real route without a next hop counts as regular.
int rt_get_scope(const rtentry_t *rt)
{
	if (rt == nullptr)
		return RNH_SCOPE_PRIVATE;
	return rt->rt_nh != nullptr ? rnh_get_scope(rt->rt_nh) : RNH_SCOPE_REGULAR;
}

int rt_is_private(const rtentry_t *rt)
{
	if (rt == nullptr)
		return 1;
	return rt->rt_nh != nullptr && rnh_is_private(rt->rt_nh);
}

// Differs from rt_is_private only for a null route, which gives 0 here and 1 there.
int rt_is_chassis_local(const rtentry_t *rt)
{
	if (rt == nullptr)
		return 0;
	return rt->rt_nh != nullptr && rnh_is_private(rt->rt_nh);
}

int rt_request_af_specific_update(void)
{
	return 0;
}

int rt_do_other_refs(void)
{
	return 0;
}

int rts_is_ifs_no_add_del_cancel(const rtentry_t *rt, int af)
{
	return af == 50 && rt->rt_plen == 80;
}

} // extern "C"

// --- Forwarding lookup ----------------------------------------------------------------

extern "C" {

struct rt_counters *rt_get_counters(rtentry_t *rt)
{
	if (!(rt->rt_flags & RTF_COUNTERS))
		return nullptr;
	return (struct rt_counters *)((uint8_t *)rt->rt_prefix + prefix_words(rt->rt_plen) * 4);
}

static uint32_t be32_at(const uint8_t *p)
{
	return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static rtb_t *table_nh_target(const rnh_t *nh)
{
	return ((const struct rnh_table *)nh)->rt_rtb;
}

// Table next hops may chain through the tables of a family; a chain
// visits each table at most once before it must have looped.
static uint32_t table_chain_limit(const rtb_t *rtb)
{
	uint32_t n = rtb->rtb_af < RT_AF_MAX ? rt_table_list[rtb->rtb_af].max_entry : 0;
	// At least 2, so one jump to another table is possible even for a family outside the list. A
	// limit of n allows n - 1 jumps.
	return n < 2 ? 2 : n;
}

// Returns the next hop, or null if no route matches or the interface check fails; in the second
// case *out still gets the route that matched. A loop gives the discard next hop of the table
// where it was noticed.
rnh_t *rt_lookup_internal(rtb_t *rtb, const uint8_t *hdr, rtentry_t **out)
{
	rtentry_t *rt = nullptr;
	rnh_t *nh = nullptr;
	rtb_t *prev = nullptr;
	uint32_t limit = table_chain_limit(rtb);
	for (uint32_t hops = 0;; hops++) {
		rt = rtb_fwd_lookup(rtb, hdr + 12 + rtb->rtb_dstoff);
		if (rt == nullptr) {
			nh = nullptr;
			break;
		}
		// Counted before the interface check, so packets that fail it are included, and each
		// counting route along a table chain adds the packet. The length is big-endian: bytes 0x05
		// 0xdc add 1500.
		if (struct rt_counters *c = rt_get_counters(rt)) {
			c->rc_packets++;
			c->rc_bytes += (uint16_t)(hdr[2] << 8 | hdr[3]);
		}
		// For such routes the caller must have put an interface index, in network byte order, at
		// bytes 8 to 11 of hdr.
		if ((rt->rt_flags & RTF_IFCHECK) && be32_at(hdr + 8) != rt->rt_ifindex) {
			nh = nullptr;
			break;
		}
		nh = rt->rt_nh;
		if (nh == nullptr || nh->rnh_type != RNH_TABLE)
			break;
		rtb_t *next = table_nh_target(nh);
		// Back into this table or the one just left, or a longer loop:
		// the packet is dropped here rather than circling for ever.
		if (next == nullptr || next == rtb || next == prev || hops + 1 >= limit) {
			nh = rtb->rtb_discard_nh;
			break;
		}
		prev = rtb;
		rtb = next;
	}
	if (out != nullptr)
		*out = rt;
	return nh;
}

rnh_t *rtb_rt_lookup(rtb_t *rtb, const uint8_t *hdr, rtentry_t **out)
{
	if (rtb == nullptr) {
		if (out != nullptr)
			*out = nullptr;
		return nullptr;
	}
	return rt_lookup_internal(rtb, hdr, out);
}

rnh_t *rt_lookup(struct iff *iff, const uint8_t *hdr, rtentry_t **out)
{
	KASSERT(iff != nullptr, ("rt_lookup: iff"));
	rtb_t *rtb = nullptr;
	if (iff->iff_af < RT_AF_MAX)
		rtb = (rtb_t *)ift_lookup(&rt_table_list[iff->iff_af], iff->iff_table_id);
	// Without a table of its own, the family uses the default table of its unit's ifl_lr_id. If
	// that is missing too, the lookup returns null and clears *out.
	if (rtb == nullptr && iff->iff_ifl != nullptr)
		rtb = lr_get_default_rtb(iff->iff_ifl->ifl_lr_id, iff->iff_af);
	return rtb_rt_lookup(rtb, hdr, out);
}

void rt_update_used_first_nh_stats(uint8_t proto)
{
	if (proto == 2)
		ipstat.ips_w39++;   // the first of several equal members was used
}

// Falls back to nh itself when the resolver is absent or has no target, so a non-null next hop
// never becomes null here.
static rnh_t *indirect_target(rnh_t *nh)
{
	if (nh != nullptr && nh->rnh_type == RNH_INDIRECT && rnhindr_get_fwdnh != nullptr) {
		if (rnh_t *t = rnhindr_get_fwdnh(nh))
			return t;
	}
	return nh;
}

// One level of list choice: the member, and whether it is the first of
// several equal ones on a route that does not hash.
static rnh_t *list_pick(rtentry_t *rt, rnh_t *list, rtb_t *rtb, bool *first)
{
	int several = 0;
	rnh_t *m = rnhlist_get_final_nh != nullptr ? rnhlist_get_final_nh(rt, list, &several, rtb)
						   : nullptr;
	*first = several != 0 && !(rt->rt_flags & RTF_HASH_MEMBER);
	return m;
}

// Goes through at most two levels of list, resolving an indirect before each. When the pick is
// merely the first of several equals and through is 0, the list itself is returned and the choice
// stays open. A list that yields no member is also returned as it is.
rnh_t *rnh_get_final_nh(rtentry_t *rt, rnh_t *nh, int through, rtb_t *rtb, int options)
{
	nh = indirect_target(nh);
	if (nh == nullptr || nh->rnh_type != RNH_UNILIST)
		return nh;
	bool first = false;
	rnh_t *m = list_pick(rt, nh, rtb, &first);
	if (m == nullptr)
		return nh;
	if (first && !through)
		return nh;
	m = indirect_target(m);
	if (m->rnh_type == RNH_UNILIST) {
		bool first2 = false;
		rnh_t *m2 = list_pick(rt, m, rtb, &first2);
		if (first2 && !through) {
			if (first)
				rt_update_used_first_nh_stats(rt->rt_proto);
			return m;
		}
		// Either level counts, but the statistic below is bumped once per call.
		first = first || first2;
		if (m2 != nullptr)
			m = m2;
	}
	// Bit 0 of options stops the walk at the composite. If the composite gives no answer, the
	// member is kept.
	if (!(options & 1) && rnh_comp_starts_chain != nullptr && rnh_comp_starts_chain(m) &&
	    rnh_comp_get_final_nh != nullptr) {
		if (rnh_t *f = rnh_comp_get_final_nh(rt, m, rtb))
			m = f;
	}
	if (first)
		rt_update_used_first_nh_stats(rt->rt_proto);
	return m;
}

rnh_t *rt_get_final_nexthop(rtentry_t *rt, int follow_indirect, int through, rtb_t *rtb,
			    int options)
{
	rnh_t *nh = rt->rt_nh;
	if (nh == nullptr)
		return nullptr;
	// Here the composite's answer is returned as it comes, even null, unlike in rnh_get_final_nh.
	if (nh->rnh_type == RNH_COMPOSITE) {
		if ((options & 1) || rnh_comp_get_final_nh == nullptr)
			return nh;
		return rnh_comp_get_final_nh(rt, nh, rtb);
	}
	// With RTF_HASH_MEMBER every remaining kind is sent through, so an indirect is then resolved
	// even if follow_indirect is 0.
	if (nh->rnh_type == RNH_UNILIST || (rt->rt_flags & RTF_HASH_MEMBER) ||
	    (nh->rnh_type == RNH_INDIRECT && follow_indirect))
		return rnh_get_final_nh(rt, nh, through, rtb, options);
	return nh;
}

rnh_t *rt_get_minmtu_nexthop(rtentry_t *rt, rnh_t *nh, rtb_t *rtb)
{
	// A given route overrides the nh argument. Since through is 0, the result can still be a list,
	// which its rnh_minmtu then narrows.
	if (rt != nullptr)
		nh = rt_get_final_nexthop(rt, 1, 0, rtb, 0);
	if (nh == nullptr)
		return nullptr;
	if (nh->rnh_minmtu != nullptr)
		return nh->rnh_minmtu(nh, nullptr);
	return nh;
}

int rt_route_is_multicast(int af, const rtentry_t *rt)
{
	auto *p = (const uint8_t *)rt->rt_prefix;
	if (af == 2)
		return rt->rt_plen > 4 && (p[0] & 0xf0) == 0xe0;
	if (af == 28)
		return rt->rt_plen > 8 && p[0] == 0xff;
	return 0;
}

static ifl_t *unit_of(uint32_t ifl_index)
{
	return iftable[0] != nullptr ? (ifl_t *)itable32_lookup(iftable[0], ifl_index) : nullptr;
}

int is_lac_nh(uint32_t ifl_index, uint32_t flags)
{
	ifl_t *ifl = unit_of(ifl_index);
	return ifl != nullptr && ifl->ifl_encaps == 63 && (flags & 0x8) ? 1 : 0;
}

int is_lac_rt(uint32_t ifl_index, uint32_t flags, uint8_t proto)
{
	ifl_t *ifl = unit_of(ifl_index);
	return ifl != nullptr && ifl->ifl_encaps == 63 && proto == 136 && (flags & 0x800) ? 1 : 0;
}

int get_l3_proto(struct mbuf **mp, int off, int extra, int *af)
{
	if (extra != 0 && extra != 1)
		return EINVAL;
	struct mbuf *m = *mp;
	if (m->m_len < off + extra) {
		// m_pullup frees the chain when it fails, so *mp becomes null and the caller must not free
		// it again.
		m = m_pullup(m, off + extra);
		*mp = m;
		if (m == nullptr)
			return ENOBUFS;
	}
	if (af != nullptr)
		*af = (mtod(m, const uint8_t *)[0] >> 4) == 4 ? 2 : 0;
	return 0;
}

} // extern "C"

// Reverse-path data: a route of a reverse-path-checked family carries the
// shared interface-list next hop of its own unit (list table 1).

namespace {

// Carries the operation and the family's record through rn_walk to rt_rpf_info_update_if_rt, so
// that each visited route is handled like the first.
struct rpf_walk_rec {
	int op;
	struct ifstate *ifs;
};

// True only on a replica, outside interrupt handling, while a flagged request is current. Code at
// interrupt level may have cut in on a request that is not its own, so it must not take indexes
// from it.
bool serving_replicated_request(routecb_t *cb)
{
	struct thread *td = curthread;
	return IS_REPLICATED() && cb != nullptr && cb->rtcb_req_flag && td != nullptr &&
	       td->td_intr_nesting_level == 0;
}

void rpf_release(rtentry_t *rt, struct ifstate *ifs)
{
	rnh_t *nh = rt->rt_rpf_nh;
	if (nh == nullptr)
		return;
	rt->rt_rpf_nh = nullptr;
	// The release waits for the record's replication where its kind can
	// hold the request (released at once when it is not queued); a kind
	// without sub-structures, as a family's, lets go at once.
	if (rts_ifstate_takes_subs(ifs))
		(void)rnh_delay_ifs_unref(ifs, nh, nullptr);
	else
		rnh_unref(nh);
}

// Turns the route's unit into an interface list, asks for the next hop of that list, and stores it
// with a reference. On error rt_rpf_nh is left alone. The caller argument serves only the log.
int rpf_attach(rtb_t *rtb, rtentry_t *rt, unsigned long caller)
{
	static const char fn[] = "rt_rpf_info_update_work";
	// Only under pressure is the throttle asked (it counts every question).
	if (mbuf_throttle_enable && mbuf_load_levels.level != 0)
		if (int e = mbuf_throttle(M_NOWAIT, MT_DATA))
			return e;
	struct mbuf *m = m_get(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return ENOBUFS;
	// iflt_find takes the list as mbuf data, so the single interface index goes in as a 4-byte
	// list.
	memcpy(mtod(m, uint8_t *), &rt->rt_ifindex, 4);
	m->m_len = 4;
	uint16_t want_list = 0;
	uint32_t want_nh = 0;
	rt_rpf_get_ifle_nhlist_index(rt, &want_list, &want_nh);
	struct iflt_find_rec rec = {};
	int e = iflt_find(m, nullptr, 4, 0, IFLT_RPF, &rec, want_list);
	m_freem(m);
	// Success without an entry is made an error, so list can be used below without a test.
	if (e == 0 && rec.ir_entry == nullptr)
		e = EINVAL;
	if (e != 0) {
		kern_log(LOG_ERR, "%s:iflt_find failed for ifindex=%d, ifle_index=%d err = %d\n", fn,
			 (int)rt->rt_ifindex, (int)want_list, e);
		return e;
	}
	struct ifle *list = rec.ir_entry;
	rnh_t *nh = nullptr;
	e = iflt_nhrequest(want_nh, 1, list, &nh, rtb->rtb_lrid);
	if (IS_REPLICATED() && (want_list == 0 || want_nh == 0))
		kern_log(LOG_ERR,
			 "%s: Replicate got iflist %d nhlist %d  allocated iflist %d nhlist %d caller %#lx\n",
			 fn, (int)want_list, (int)want_nh, (int)list->ifle_index,
			 e == 0 ? (int)nh->rnh_index : 0, caller);
	// Saved first because the entry may not survive iflt_free, and the error message below still
	// needs the index.
	uint16_t list_index = list->ifle_index;
	iflt_free(list, IFLT_RPF);   // the lookup's reference; the next hop keeps its own
	if (e != 0) {
		kern_log(LOG_ERR,
			 "%s:iflt_nhrequest failed for ifindex=%d, ifle_index=%d, nhlist_index=%d err=%d\n",
			 fn, (int)rt->rt_ifindex, (int)list_index, (int)want_nh, e);
		return e;
	}
	rt->rt_rpf_nh = nh;
	rnh_ref(nh);
	return 0;
}

} // namespace

extern "C" {

// Op 3 releases and other values attach. The family's record is looked up only for a release,
// which may have to wait for its replication.
void rt_rpf_info_update(int op, rtentry_t *rt, int af, int walk)
{
	struct ifstate *ifs = nullptr;
	if (op == 3) {
		iff_t *iff = rpf_family(af, rt->rt_ifindex);
		ifs = iff != nullptr ? iff->iff_ifstate : nullptr;
	}
	(void)rt_rpf_info_update_work(op, rt, af, walk, ifs);
}

int rt_rpf_info_update_work(int op, rtentry_t *rt, int af, int walk, struct ifstate *ifs)
{
	rtb_t *rtb = rt_table_get(af, rt->rt_table_id);
	// An unknown table is not an error; there is simply nothing to update.
	if (rtb == nullptr)
		return 0;
	if (op == 3)
		rpf_release(rt, ifs);
	else if (rt->rt_rpf_nh == nullptr) {
		if (int e = rpf_attach(rtb, rt, (unsigned long)__builtin_return_address(0)))
			return e;
	}
	// The callback comes back here with walk set, so each visited route starts a walk of its own.
	// The change is reported only in this case; rt_add and rt_change pass 0 and report the route
	// themselves.
	if (walk && rpf_family(af, rt->rt_ifindex) != nullptr) {
		struct rpf_walk_rec rec = {op, ifs};
		rtb_rn_ops(rtb)->rn_walk(rtb, rt, 3, rt->rt_ifindex, 0, rt_rpf_info_update_if_rt, &rec,
					 0);
		rt_report(2, rtb, rt, rt, false);
		rts_rt_ifstate_change(rt, rt);
	}
	return 0;
}

int rt_rpf_info_update_if_rt(void *arg, rtentry_t *rt)
{
	auto *rec = (const struct rpf_walk_rec *)arg;
	// The family is taken from the route's next hop, since the walk does not supply it; 0 stands
	// in when there is none. An error on one route is not passed back to the walk.
	int af = rt->rt_nh != nullptr ? rt->rt_nh->rnh_af : 0;
	(void)rt_rpf_info_update_work(rec->op, rt, af, 1, rec->ifs);
	return 0;
}

// A replica takes the master's list and next-hop indexes from the request
// being served; everywhere else 0 asks for new ones.
void rt_rpf_get_ifle_nhlist_index(rtentry_t *, uint16_t *list_index, uint32_t *nh_index)
{
	static const char fn[] = "rt_rpf_get_ifle_nhlist_index";
	*list_index = 0;
	*nh_index = 0;
	routecb_t *cb = current_rtcb;
	if (!serving_replicated_request(cb))
		return;
	auto *a = (const struct if_addi_entry *)cb->rtcb_addi;
	int li, ni;
	// The position of the two indexes depends on the request type: entries 3 and 4 for type 7,
	// entries 4 and 5 for types 8 and 2.
	switch (cb->rtcb_type) {
	case 7:
		KASSERT(a != nullptr, ("addi && current_rtcb->rtcb_type == 7"));
		li = 3, ni = 4;
		break;
	case 8:
		KASSERT(a != nullptr, ("addi && current_rtcb->rtcb_type == 8"));
		li = 4, ni = 5;
		break;
	case 2:
		KASSERT(a != nullptr, ("addi && current_rtcb->rtcb_type == 2"));
		li = 4, ni = 5;
		break;
	default:
		kern_log(LOG_DEBUG, "%s: Came in %d context, returning iflist, nhlist as 0\n", fn,
			 (int)cb->rtcb_type);
		return;
	}
	// KASSERT vanishes from kernels built without INVARIANTS, so the test is still needed; both
	// results then stay 0.
	if (a == nullptr)
		return;
	*list_index = (uint16_t)a[li].value;
	*nh_index = a[ni].value;
}

// Counts the prefixes that use a unit index, so that the index is not reused while one remains.
// The values 0 and 0xffffffff are not counted. A reference needs an existing unit, but a release
// does not, as the unit may go before its prefixes.
int rt_prefix_ifl_index_ref(rtb_t *rtb, uint32_t ifl_index, uint16_t plen, int ref)
{
	if (ifl_index == 0 || ifl_index == 0xffffffffu)
		return 0;
	struct ifl_idx_mgr *m = ifl_idx_mgr;
	ifl_t *ifl = iftable[0] != nullptr ? (ifl_t *)itable32_lookup(iftable[0], ifl_index) : nullptr;
	if (debug_rt_prefix_ifl_idx_ref)
		kern_log(LOG_DEBUG,
			 "%s(): %s on iflidx %d,ifl=%s.%d,rt_plen=%d,rtb_idx=%d,rtb_af=%d,rtb_name=%s,"
			 "curr_ref_cnt=%d\n",
			 "rt_prefix_ifl_index_ref", ref ? "ref" : "unref", (int)ifl_index,
			 ifl != nullptr ? ifl->ifl_dev->ifd_name : "NONE",
			 ifl != nullptr ? (int)ifl->ifl_subunit : 0, (int)plen,
			 rtb != nullptr ? (int)rtb->rtb_id : 0, rtb != nullptr ? (int)rtb->rtb_af : 0,
			 rtb != nullptr ? rtb->rtb_name : "", (int)ifl_index_ref_get(m, ifl_index));
	if (ref)
		return ifl != nullptr ? ifl_index_ref_add(m, ifl_index) : 0;
	// A reference asked for while the unit was missing was never counted, so its release must not
	// take the count below zero.
	if (ifl_index_ref_get(m, ifl_index) == 0)
		return 0;
	// The index is recycled only when the last reference goes, pfe_local_idx is set and the table
	// has no entry left, not even an invalid one.
	if (ifl_index_ref_drop(m, ifl_index) == 0 && wek->wek_props->pfe_local_idx &&
	    itable32_lookup_including_invalid(iftable[0], ifl_index) == nullptr)
		ifl_index_recycle(m, ifl_index);
	return 0;
}

} // extern "C"
