// Replication records of routes (ifstate type 5): the record and its route
// part, the deleted-route snapshot the delete message, info block and log
// are built from once the route is gone, the client types a route goes to,
// and the methods the library calls.

#include "netrtsock/core/rtsock.h"

#include "dev/qvthost/qvthost.h"
#include "idl/idl_gen.h"
#include "net/if/if_var.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "net/route/rt_table.h"
#include "netrtsock/if/rtsock_if.h"
#include "netrtsock/replication/rtsock_ifstate.h"
#include "netrtsock/core/rtsock_msg.h"
#include "netrtsock/route/rtsock_rt_ifstate.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"

MALLOC_DECLARE(M_RTDATA);

static_assert(sizeof(void *) != 4 || sizeof(struct rt_snapshot) == 40);
static_assert(offsetof(struct rt_snapshot, rs_nh_index) == 4);
static_assert(offsetof(struct rt_snapshot, rs_plen) == 12);
static_assert(offsetof(struct rt_snapshot, rs_word_b) == 16);
static_assert(sizeof(void *) != 4 || offsetof(struct rt_snapshot, rs_flags2) == 28);
static_assert(sizeof(void *) != 4 || offsetof(struct rt_snapshot, rs_nh_d) == 32);

// What the record keeps beside the library's part.
struct rts_rt_part {
	uint8_t rp_af;
	uint8_t rp_pad[3];
	uint32_t rp_cookie;
	uint32_t rp_word;
	struct rt_snapshot *rp_snap;
	void *rp_subs_list[2];
	ifs_client_map rp_subs_map;
};
static_assert(sizeof(void *) != 4 || sizeof(struct rts_rt_part) == 32);

struct rts_rt_ifstate {
	struct ifstate ri_ifs;
	struct rts_rt_part *ri_part;
};
static_assert(sizeof(void *) != 4 || sizeof(struct rts_rt_ifstate) == 64);

#define RT_INFO_SIZE 60
#define RT_INFO_PREFIX_MAX 20

namespace {

struct rts_rt_ifstate *rec_of(struct ifstate *ifs)
{
	return (struct rts_rt_ifstate *)ifs;
}

rtentry_t *route_of_slot(struct ifstate **slot)
{
	return slot != nullptr ? (rtentry_t *)((char *)slot - offsetof(rtentry_t, rt_ifstate))
			       : nullptr;
}

uint32_t nh_index(const rnh_t *nh)
{
	return nh != nullptr ? nh->rnh_index : 0;
}

// Next hops B, C and D as this route stores them.
rnh_t *nh_b(const rtentry_t *rt)
{
	return rt->rt_rpf_nh;
}
rnh_t *nh_c(const rtentry_t *rt)
{
	return (rt->rt_flags & RTF_NH2) ? rt->rt_nh2 : nullptr;
}
rnh_t *nh_d(const rtentry_t *)
{
	return nullptr;
}

// Client types 0 and 1 (mask 3), or type 0 alone (mask 1).
uint32_t route_mask(const rtentry_t *rt, int af, bool attach)
{
	routecb_t *rtcb = current_rtcb;
	if (rtcb != nullptr) {
		uint8_t t = rtcb->rtm_type;
		if (t == 0 || t == 2 || t == 13)
			return 3;
		if (!attach && (t == 7 || t == 1) && af == 50 && rt->rt_proto == 27 &&
		    !(rt->rt_flags & RTF_IFS_RULE2_OFF))
			return 3;
	} else {
		struct thread *td = curthread;
		if (td != nullptr && td->td_proc != nullptr && td->td_proc->p_pid != 0 &&
		    init_rc_complete)
			return 3;
	}
	struct thread *td = curthread;
	if (td != nullptr && (td->td_intr_nesting_level != 0 || (td->td_pflags & TDP_ITHREAD)))
		return 3;
	if (rt->rt_kflags & RTKF_IFS_ALL_TYPES)
		return 3;
	return 1;
}

struct rt_snapshot *snap_take(rtentry_t *rt)
{
	uint32_t pbytes = (rt->rt_plen + 7u) / 8u;
	auto *s = (struct rt_snapshot *)malloc(sizeof(struct rt_snapshot) + pbytes, M_IFSTATE,
						M_WAITOK | M_ZERO);
	if (s == nullptr)
		return nullptr;
	const rnh_t *nh = rt->rt_nh;
	s->rs_type = rt->rt_type;
	s->rs_proto = rt->rt_proto;
	s->rs_nh_type = nh != nullptr ? nh->rnh_type : 0;
	s->rs_lrid = rt->rt_lrid;
	s->rs_nh_index = nh_index(nh);
	s->rs_word_a = rt->rt_ifindex;
	s->rs_plen = rt->rt_plen;
	s->rs_table_id = rt->rt_table_id;
	s->rs_word_b = rt->rt_aux;
	s->rs_flags = rt->rt_flags;
	if (rt->rt_data != nullptr && rt->rt_data->rd_kind == RTD_OPAQUE) {
		s->rs_data = rt->rt_data;
		s->rs_data->rd_rt = nullptr;
		rt->rt_data = nullptr;
	}
	s->rs_flags2 = rt->rt_kflags;
	s->rs_nh_d = nh_index(nh_d(rt));
	s->rs_nh_b = nh_index(nh_b(rt));
	memcpy(s->rs_prefix, rt->rt_prefix, pbytes);
	return s;
}

// The part lives in the record's own block (see rts_rt_ifstate_attach).
void part_clear(struct rts_rt_part *p)
{
	if (p->rp_snap != nullptr)
		free(p->rp_snap->rs_data, M_RTDATA);
	free(p->rp_snap, M_IFSTATE);
	ifs_map_free(&p->rp_subs_map, RTS_IFSTATE_RT);
}

void record_free(struct rts_rt_ifstate *r)
{
	part_clear(r->ri_part);
	free(r, M_IFSTATE);
}

} // namespace

extern "C" {

void *rts_delmsg_alloc(uint32_t size, uint8_t version, uint8_t type, uint32_t msglen,
		       struct mbuf **chain)
{
	auto *h = (rts_hdr *)rts_idl_alloc(size, chain);
	if (h == nullptr)
		return nullptr;
	memset(h, 0, size);
	h->rtm_version = version;
	h->rtm_type = type;
	h->rtm_op = RTM_DELETE;
	h->rtm_msglen = msglen;
	h->rtm_hdrlen = (uint16_t)size;
	return h;
}

uint32_t rts_rtdelmlen(const struct rt_snapshot *s)
{
	return 228 + 4 * ((s->rs_plen + 31u) / 32u);
}

// The delete message of a route, from its snapshot and route part alone.
int rts_rtdelmput(const struct rt_snapshot *s, int af, uint32_t cookie, uint32_t word,
		  struct mbuf **chain)
{
	struct mbuf *c = nullptr;
	auto *b = (rt_msg *)rts_delmsg_alloc(sizeof(rt_msg), 104, 2, rts_rtdelmlen(s), &c);
	if (b == nullptr)
		return ENOBUFS;
	b->rt_table_id = s->rs_table_id;
	b->rt_af = (uint8_t)af;
	b->rt_type = s->rs_type;
	b->rt_nh_type = s->rs_nh_type;
	b->rt_attr = s->rs_lrid;
	if (s->rs_data != nullptr)
		b->rt_data_kind = (uint8_t)s->rs_data->rd_kind;
	b->rt_ifl_index.index = s->rs_word_a;
	b->rt_nh_index.index = s->rs_nh_index;
	b->rt_out_index.rtmi_index.index = s->rs_word_a;
	b->rt_flags = s->rs_flags;
	b->rt_prefix.plen = s->rs_plen;
	b->rt_instance = (uint64_t)cookie | ((uint64_t)word << 32);
	if (uint32_t words = (s->rs_plen + 31u) / 32u) {
		auto *p = (uint8_t *)rts_idl_alloc(4 * words, &c);
		if (p == nullptr) {
			rtsm_mbuf_free(c);
			return ENOMEM;
		}
		memset(p, 0, 4 * words);
		memcpy(p, s->rs_prefix, (s->rs_plen + 7u) / 8u);
		b->rt_prefix.addr = {p, 4 * words};
	}
	rtsm_list_append(chain, c);
	return 0;
}

static int rts_rtasyncmsg(int op, void *info, void *owner, struct ifstate **slot)
{
	const struct rts_rt_part *p = rec_of(IFS_FROM_INFO(info))->ri_part;
	auto del = [p](routecb_t *rtcb, struct mbuf **c) {
		if (p->rp_snap == nullptr || !lr_rtcb_match(p->rp_snap->rs_lrid, rtcb))
			return -1;
		return rts_rtdelmput(p->rp_snap, p->rp_af, p->rp_cookie, p->rp_word, c);
	};
	auto live = [op, p, slot](routecb_t *rtcb, struct mbuf **c) {
		rtentry_t *rt = route_of_slot(slot);
		if (rt == nullptr)
			return EINVAL;
		if (!lr_rtcb_match(rt->rt_lrid, rtcb))
			return -1;
		return rts_rtmputgeneric(op, 0, p->rp_af, rt->rt_table_id, rt, nullptr, 0, c);
	};
	return rts_ifs_asyncmsg(op, info, owner, del, live);
}

// The 60-byte info block, from the live route or the snapshot.
static int rts_rt_ifstate_info(struct ifstate **slot, void *info, void *buf)
{
	if (buf == nullptr)
		return RT_INFO_SIZE;
	auto *b = (uint8_t *)buf;
	memset(b, 0, RT_INFO_SIZE);
	struct rts_rt_part *p = rec_of(IFS_FROM_INFO(info))->ri_part;
	b[1] = p->rp_af;
	struct rt_snapshot tmp;
	const struct rt_snapshot *s = p->rp_snap;
	const uint8_t *prefix = s != nullptr ? s->rs_prefix : nullptr;
	uint16_t word = 0;
	if (rtentry_t *rt = route_of_slot(slot)) {
		memset(&tmp, 0, sizeof tmp);
		tmp.rs_type = rt->rt_type;
		tmp.rs_proto = rt->rt_proto;
		tmp.rs_nh_type = rt->rt_nh != nullptr ? rt->rt_nh->rnh_type : 0;
		tmp.rs_lrid = rt->rt_lrid;
		tmp.rs_nh_index = nh_index(rt->rt_nh);
		tmp.rs_word_a = rt->rt_ifindex;
		tmp.rs_plen = rt->rt_plen;
		tmp.rs_table_id = rt->rt_table_id;
		tmp.rs_word_b = rt->rt_aux;
		tmp.rs_flags = rt->rt_flags;
		tmp.rs_flags2 = rt->rt_kflags;
		tmp.rs_nh_d = nh_index(nh_d(rt));
		tmp.rs_nh_b = nh_index(nh_b(rt));
		s = &tmp;
		prefix = (const uint8_t *)rt->rt_prefix;
		word = rt->rt_word1;
	}
	if (s == nullptr)
		return RT_INFO_SIZE;
	b[0] = s->rs_type;
	b[2] = s->rs_proto;
	b[3] = s->rs_nh_type;
	b[4] = s->rs_lrid;
	memcpy(b + 8, &s->rs_nh_index, 4);
	memcpy(b + 12, &s->rs_word_a, 4);
	memcpy(b + 16, &s->rs_plen, 2);
	memcpy(b + 18, &s->rs_table_id, 2);
	memcpy(b + 20, &s->rs_nh_d, 4);
	memcpy(b + 24, &s->rs_nh_b, 4);
	memcpy(b + 28, &s->rs_word_b, 4);
	uint32_t n = (s->rs_plen + 7u) / 8u;
	memcpy(b + 32, prefix, n < RT_INFO_PREFIX_MAX ? n : RT_INFO_PREFIX_MAX);
	uint16_t f = (uint16_t)s->rs_flags;
	memcpy(b + 52, &f, 2);
	memcpy(b + 54, &s->rs_flags2, 2);
	memcpy(b + 56, &word, 2);
	return RT_INFO_SIZE;
}

// A client that opens late is not told of routes it is not meant to have.
static void rts_rt_retrospect(int op, struct ifstate **slot, void *info,
			      struct ifstate_client *cl)
{
	struct ifstate *ifs = IFS_FROM_INFO(info);
	rtentry_t *rt = route_of_slot(slot);
	uint32_t type = cl->rts_ifcl_type;
	if (type == 2 || type == 3) {
		if (op == 1 && rt != nullptr) {
			if (!(rt->rt_flags & RTF_IFS_KEEP_LATE)) {
				rts_ifstate_op_clear(ifs, cl, IFS_OP_ADD);
				if ((ifs->rts_ifs_refcnt & IFS_CLIENT_REF_MASK) == 0)
					ifstate_ack_notify(ifs);
			}
			if (qvt_cap_p != nullptr && qvt_cap_p[QVT_CAP_BLOCK_PRIVATE_IFSTATE] != 0 &&
			    rt_is_private(rt) && rt->rt_nh != nullptr && rt->rt_nh->rnh_type != RNH_LOCAL)
				rts_ifstate_op_clear(ifs, cl, IFS_OP_ADD);
		} else if (op == 3) {
			const struct rt_snapshot *s = rec_of(ifs)->ri_part->rp_snap;
			if (s == nullptr || !(s->rs_flags & RTF_IFS_KEEP_LATE))
				rts_ifstate_op_clear(ifs, cl, IFS_OP_DEL);
		}
	} else if (type == 1 && op == 1 && rt != nullptr && !(rt->rt_flags & RTF_IFS_TYPE1)) {
		rts_ifstate_op_clear(ifs, cl, IFS_OP_ADD);
	}
}

static void *rts_rt_get_handle(struct ifstate *ifs, int kind)
{
	struct rts_rt_part *p = rec_of(ifs)->ri_part;
	return rts_ifs_subs_handle(kind, p->rp_subs_list, &p->rp_subs_map);
}

static void rts_rt_log(struct ifstate *ifs, const char *tag, char *buf, int size, int)
{
	struct rts_rt_part *p = rec_of(ifs)->ri_part;
	uint32_t key = 0;
	uint16_t plen = 0;
	uint32_t idx = 0;
	if (rtentry_t *rt = route_of_slot(ifs->rts_ifs_ptr)) {
		memcpy(&key, rt->rt_prefix, (rt->rt_plen + 7u) / 8u < 4 ? (rt->rt_plen + 7u) / 8u : 4);
		plen = rt->rt_plen;
		idx = nh_index(rt->rt_nh);
	} else if (const struct rt_snapshot *s = p->rp_snap) {
		memcpy(&key, s->rs_prefix, (s->rs_plen + 7u) / 8u < 4 ? (s->rs_plen + 7u) / 8u : 4);
		plen = s->rs_plen;
	}
	snprintf(buf, (size_t)size, "%s  ROUTE: af %d prefix %8x/%2d nhidx %u\n", tag, p->rp_af,
		 key, plen, idx);
}

static void *rts_rt_filter_object(struct ifstate *ifs, int *kind)
{
	*kind = 7;
	return route_of_slot(ifs->rts_ifs_ptr);
}

// The route data kept for the delete goes with the record.
static void rts_rt_ifstate_free(struct ifstate *ifs)
{
	if (ifs->rts_ifs_ptr != nullptr)
		return;
	record_free(rec_of(ifs));
}

const struct ifstate_methods rts_rt_methods = {
    rts_rtasyncmsg,      rts_rt_ifstate_depend, nullptr,
    rts_rt_ifstate_free, rts_rt_ifstate_info,   rts_rt_retrospect,
    rts_rt_get_handle,   rts_rt_log,            rts_rt_filter_object};

int rts_rt_ifstate_attach(struct rtentry *rt, int af)
{
	if (rts_ifstate_registry == nullptr || rt->rt_ifstate != nullptr)
		return 0;
	// Record and part come and go together: one block, the part after
	// the record (one allocation a route, not two).
	static_assert(sizeof(struct rts_rt_ifstate) % alignof(struct rts_rt_part) == 0);
	auto *r = (struct rts_rt_ifstate *)malloc(
		sizeof(struct rts_rt_ifstate) + sizeof(struct rts_rt_part), M_IFSTATE,
		M_WAITOK | M_ZERO);
	if (r == nullptr)
		return ENOMEM;
	auto *p = (struct rts_rt_part *)(r + 1);
	r->ri_part = p;
	if (!ifs_type_inline(RTS_IFSTATE_RT) && ifs_map_alloc(&p->rp_subs_map, RTS_IFSTATE_RT)) {
		record_free(r);
		return ENOMEM;
	}
	uint16_t f = 0;
	if (rt->rt_nh != nullptr)
		set_scope_and_vksid_from_rnh(rt->rt_nh, &f, nullptr);
	if (rts_is_ifs_no_add_del_cancel(rt, af))
		f |= RTS_IFSTATE_NO_ADD_DEL_CANCEL;
	if (!IS_REPLICATED())
		p->rp_cookie = (uint32_t)(uintptr_t)r;
	uint32_t mask = route_mask(rt, af, true);
	if (mask == 3)
		rt->rt_flags |= RTF_IFS_TYPE1;
	p->rp_af = (uint8_t)af;
	rts_ifs_stamp(&r->ri_ifs);
	int e = rts_ifstate_selective_add_with_mode(&r->ri_ifs, RTS_IFSTATE_RT, &rt->rt_ifstate,
						    nullptr, mask, 1, f, 0);
	if (e != 0)
		record_free(r);
	return e;
}

int rts_rt_ifstate_change(struct rtentry *rt, struct rtentry *old_rt)
{
	bool moved = old_rt != nullptr && old_rt != rt;
	bool nh_differ = false;
	if (moved && rt->rt_ifstate == nullptr && old_rt->rt_ifstate != nullptr) {
		rts_ifstate_replace_parent(old_rt->rt_ifstate, &rt->rt_ifstate);
		rt->rt_flags |= old_rt->rt_flags & RTF_IFS_TYPE1;
		nh_differ = old_rt->rt_nh != rt->rt_nh || nh_b(old_rt) != nh_b(rt) ||
			    nh_c(old_rt) != nh_c(rt) || nh_d(old_rt) != nh_d(rt);
	}
	struct ifstate *ifs = rt->rt_ifstate;
	if (ifs == nullptr)
		return ENOENT;
	int af = rec_of(ifs)->ri_part->rp_af;
	int e = rts_ifstate_selective_chg(ifs, nullptr, route_mask(rt, af, false), 0,
					  RTS_IFSTATE_RT);
	rts_ifs_stamp(ifs);
	if (!nh_differ)
		return e;
	// The old next hops stay until every client has read this change.
	if (old_rt->rt_nh != rt->rt_nh)
		rt_delay_ifs_unref(ifs, old_rt->rt_nh, nullptr);
	rnh_t *b = nh_b(old_rt);
	if (b != nh_b(rt) && !rnh_indirect_to(b, RNH_COMPOSITE))
		rt_delay_ifs_unref(ifs, b, nullptr);
	rnh_t *d = nh_d(old_rt);
	if (d != nh_d(rt) && !rnh_indirect_to(d, 10))
		rt_delay_ifs_unref(ifs, d, nullptr);
	if (nh_c(old_rt) != nh_c(rt))
		rt_delay_ifs_unref(ifs, nh_c(old_rt), nullptr);
	if (rts_ifs_client_ack_enabled)
		rts_ifstate_set_ack_expected_for_clients(ifs);
	return e;
}

uint32_t ku_ack_stats;

int ku_ackentry_clear(void)
{
	return 0;
}

void rts_ifs_ack_clear(struct ifstate *ifs)
{
	if (ifs->rts_ifs_ackmem != 0 && ifs->rts_ifs_pid != 0)
		if (ku_ackentry_clear() == 0)
			ku_ack_stats++;
}

void rts_rt_ifstate_detach(struct rtentry *rt)
{
	struct ifstate *ifs = rt->rt_ifstate;
	if (ifs == nullptr)
		return;
	struct rts_rt_part *p = rec_of(ifs)->ri_part;
	rts_ifs_ack_clear(ifs);
	p->rp_snap = snap_take(rt);
	rts_ifs_stamp(ifs);
	uint32_t mask = route_mask(rt, p->rp_af, false);
	if (mask == 1 && (rt->rt_flags & RTF_IFS_TYPE1))
		rts_ifstate_selective_clear_ops(ifs, 2);
	rts_ifstate_selective_del(ifs, mask, 1);
}

int rts_rt_ifstate_change_for_type(struct rtentry *rt, int type)
{
	if (rt->rt_ifstate == nullptr)
		return ENOENT;
	if (type == 1 && !(rt->rt_flags & RTF_IFS_TYPE1))
		return 0;
	return rts_ifstate_selective_chg(rt->rt_ifstate, nullptr, 1u << type, 0, RTS_IFSTATE_RT);
}

int rts_rt_ifstate_change_for_typemask(struct rtentry *rt, uint32_t mask)
{
	if (rt->rt_ifstate == nullptr)
		return ENOENT;
	if (!(rt->rt_flags & RTF_IFS_TYPE1))
		mask &= ~2u;
	return rts_ifstate_selective_chg(rt->rt_ifstate, nullptr, mask, 0, RTS_IFSTATE_RT);
}

struct rt_snapshot *rts_rt_ifstate_snapshot(struct ifstate *ifs)
{
	return ifs != nullptr && ifs->rts_ifs_type == RTS_IFSTATE_RT ? rec_of(ifs)->ri_part->rp_snap
								      : nullptr;
}

int rts_rt_ifstate_af(struct ifstate *ifs)
{
	return ifs != nullptr && ifs->rts_ifs_type == RTS_IFSTATE_RT ? rec_of(ifs)->ri_part->rp_af : 0;
}

// Tables, next hops and routes, in this order.
void rts_rt_ifstate_init(const void *)
{
	int ret = rts_ifstate_register(RTS_IFSTATE_RTB, &rts_rtb_methods, 0);
	if (ret == 0)
		ret = rts_ifstate_register(RTS_IFSTATE_RNH, &rts_rnh_methods, 1);
	if (ret == 0)
		ret = rts_ifstate_register(RTS_IFSTATE_RT, &rts_rt_methods, 0);
	if (ret != 0)
		panic("Assertion %s (file %s, line %d) failed!", "ret == 0", __FILE__, __LINE__);
}

} // extern "C"

SYSINIT(rts_rt_ifstate, (enum sysinit_sub_id)0x3200000, SI_ORDER_SECOND, rts_rt_ifstate_init,
	nullptr);

// The add stamp the record keeps (low word first), for the route messages.
extern "C" int rts_rt_ifstate_get_instance(struct ifstate *ifs, uint64_t *stamp)
{
	struct rts_rt_part *p = ifs != nullptr ? rec_of(ifs)->ri_part : nullptr;
	if (p == nullptr)
		return ENOENT;
	*stamp = (uint64_t)p->rp_cookie | (uint64_t)p->rp_word << 32;
	return 0;
}

extern "C" void rts_rt_ifstate_set_instance(struct ifstate *ifs, uint64_t stamp)
{
	struct rts_rt_part *p = ifs != nullptr ? rec_of(ifs)->ri_part : nullptr;
	if (p == nullptr)
		return;
	p->rp_cookie = (uint32_t)stamp;
	p->rp_word = (uint32_t)(stamp >> 32);
}
