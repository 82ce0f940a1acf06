// Multicast-group messages (envelope type 13): requests on a table's group
// routes and the reports of group routes made and removed by joins; and
// the kernel's interface-mismatch report (plain-structure type 19).

#include "netrtsock/core/rtsock.h"

#include "idl/idl_gen.h"
#include "net/if/if_gen.h"
#include "net/if/if_var.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "net/route/rt_table.h"
#include "netrtsock/if/rtsock_if.h"
#include "netrtsock/route/rtsock_rt_ifstate.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

#define MGR_TYPE 13
#define MGR_VERSION 99
#define MGR_HDRLEN 52
#define MGR_OBJ_KIND 10
#define IFMM_TYPE 19
#define IFMM_VERSION 99
#define IFMM_HDRLEN 40
#define IFMM_OBJ_KIND 11
#define ADDI_ENTRIES 75

static_assert(sizeof(mgr_msg) == MGR_HDRLEN);
static_assert(offsetof(mgr_msg, rtb_af) == 33);
static_assert(offsetof(mgr_msg, rt_table_id) == 34);
static_assert(offsetof(mgr_msg, rnh_index) == 36);
static_assert(offsetof(mgr_msg, rt_plen) == 40);
static_assert(offsetof(mgr_msg, rt_prefix) == 44);

// The interface-mismatch message.
struct rts_ifmm_msg {
	struct rts_legacy_hdr im_hdr;
	uint8_t im_af;
	uint8_t im_pad[3];
	uint32_t im_zero;
	uint32_t im_ifl_index;
	uint16_t im_zero2;
	uint16_t im_plen;
};
static_assert(sizeof(struct rts_ifmm_msg) == IFMM_HDRLEN);
static_assert(offsetof(struct rts_ifmm_msg, im_af) == 24);
static_assert(offsetof(struct rts_ifmm_msg, im_ifl_index) == 32);
static_assert(offsetof(struct rts_ifmm_msg, im_plen) == 38);

// A table's group-route operation (route_procs' rp_mgroup).
typedef int (*rt_mgroup_fn)(rtb_t *rtb, int op, uint16_t plen, const uint8_t *prefix,
			    rtentry_t **out);

extern "C" {
struct rts_reporter rts_mgrreporters[RTS_REPORTERS_MAX];
int rts_mgrlisteners;
struct rts_reporter rts_ifmmreporters[RTS_REPORTERS_MAX];
int rts_ifmmlisteners;
// Told of every change of the mismatch listeners (the remove flag).
void (*rts_ifmmregister_callback)(int remove);
}

namespace {

uint32_t prefix_bytes(uint16_t plen)
{
	return 4u * ((plen + 31u) / 32u);
}

// The whole bytes of a prefix, the last partial byte masked, zero-padded
// to whole words.
void put_prefix(uint8_t *to, const uint8_t *from, uint16_t plen)
{
	uint32_t n = prefix_bytes(plen), bytes = (plen + 7u) / 8u;
	memset(to, 0, n);
	memcpy(to, from, bytes);
	if (plen % 8)
		to[bytes - 1] &= (uint8_t)(0xff << (8 - plen % 8));
}

rt_mgroup_fn group_op(const rtb_t *rtb)
{
	if (rtb == nullptr || rtb->rtb_procs == nullptr)
		return nullptr;
	return (rt_mgroup_fn)rtb->rtb_procs->rp_mgroup;
}

// Runs the table's operation in the request context: the object-index
// table's first triple names the index the route must use.
int serve(routecb_t *rtcb, const mgr_msg *m, rtb_t *rtb, rtentry_t **rt)
{
	if (rtcb->rtcb_addi != nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "current_rtcb->rtcb_addi == NULL",
		      __FILE__, __LINE__);
	struct if_addi_entry addi[ADDI_ENTRIES] = {};
	addi[0] = {9, 0, m->rnh_index.rnh_index_val};
	uint8_t st = rtcb->rtm_type, so = rtcb->rtm_op, sf = rtcb->rtcb_req_flag;
	rtcb->rtm_type = MGR_TYPE;
	rtcb->rtm_op = m->mgr_hdr.rtm_op;
	rtcb->rtcb_client_map = 0;
	rtcb->rtcb_addi = addi;
	rtcb->rtcb_req_flag = 1;
	int e = group_op(rtb)(rtb, m->mgr_hdr.rtm_op, m->rt_plen, m->rt_prefix.data, rt);
	rtcb->rtcb_addi = nullptr;
	rtcb->rtm_type = st;
	rtcb->rtm_op = so;
	rtcb->rtcb_req_flag = sf;
	rtcb->rtcb_client_map = 0;
	return e;
}

// One group message (header, family, table, next-hop index, prefix) at
// the end of the caller's list; op 3 with sequence 0 is a group route's
// delete.
int mgr_put(int op, uint32_t seq, int af, uint16_t table_id, uint32_t nh_index, uint16_t plen,
	    const uint8_t *prefix, struct mbuf **chain)
{
	struct mbuf *c = nullptr;
	auto *b = (mgr_msg *)rts_idl_alloc(sizeof(mgr_msg), &c);
	uint32_t n = prefix_bytes(plen);
	auto *p = b != nullptr ? (uint8_t *)rts_idl_alloc(n ? n : 4, &c) : nullptr;
	if (p == nullptr) {
		rtsm_mbuf_free(c);
		return ENOBUFS;
	}
	memset(b, 0, sizeof(*b));
	b->mgr_hdr.rtm_version = MGR_VERSION;
	b->mgr_hdr.rtm_type = MGR_TYPE;
	b->mgr_hdr.rtm_op = (uint8_t)op;
	b->mgr_hdr.rtm_seq = seq;
	b->mgr_hdr.rtm_msglen = MGR_HDRLEN + n;
	b->mgr_hdr.rtm_hdrlen = MGR_HDRLEN;
	b->rtb_af = (uint8_t)af;
	b->rt_table_id = table_id;
	b->rnh_index.rnh_index_val = nh_index;
	b->rt_plen = plen;
	put_prefix(p, prefix, plen);
	b->rt_prefix = {p, n};
	struct mbuf **at = chain;
	while (*at != nullptr)
		at = &(*at)->m_nextpkt;
	*at = c;
	return 0;
}

} // namespace

extern "C" {

int rts_mgrregister(int remove, rts_reporter_fn fn, void *arg)
{
	return rts_reporters_reg(rts_mgrreporters, &rts_mgrlisteners, remove, fn, arg);
}

int rts_mgrmput(int op, uint32_t seq, int af, const rtentry_t *rt, struct mbuf **chain)
{
	return mgr_put(op, seq, af, rt->rt_table_id,
		       rt->rt_nh != nullptr ? rt->rt_nh->rnh_index : 0, rt->rt_plen,
		       (const uint8_t *)rt->rt_prefix, chain);
}

uint32_t rts_mgrdelmlen(const struct rt_snapshot *s)
{
	return MGR_HDRLEN + prefix_bytes(s->rs_plen);
}

// A group route's delete, from the deleted-route snapshot alone.
int rts_mgrdelmput(const struct rt_snapshot *s, int af, struct mbuf **chain)
{
	return mgr_put(RTM_DELETE, 0, af, s->rs_table_id, s->rs_nh_index, s->rs_plen,
		       s->rs_prefix, chain);
}

int rts_mgrreport(int event, int af, rtentry_t *rt)
{
	if (rt == nullptr)
		return 0;
	return rts_reporters_call(rts_mgrreporters, rts_mgrlisteners, event, rt, (uintptr_t)af, 0,
				  0);
}

int rts_mgrreporter(void *arg, int event, void *obj, uintptr_t af, uintptr_t, uintptr_t)
{
	auto *ring = (struct rts_ring *)arg;
	auto *rt = (rtentry_t *)obj;
	if (ring == nullptr || rt == nullptr || TAILQ_EMPTY(&ring->rr_head))
		return 0;
	rtb_t *rtb = rt_table_get((int)af, rt->rt_table_id);
	int lr = rtb != nullptr ? rtb->rtb_lrid : 255;
	struct mbuf *chain = nullptr;
	if (rts_mgrmput(event, 0, (int)af, rt, &chain) != 0) {
		rts_bumpseq_lr(ring, (int)af, MGR_TYPE, lr);
		return ENOBUFS;
	}
	return rts_input_idl(chain, (int)af, ring, lr, MGR_OBJ_KIND, rt);
}

int rts_mgrmproc(void *body, struct mbuf **replies, routecb_t *rtcb)
{
	auto *m = (mgr_msg *)body;
	int op = m->mgr_hdr.rtm_op;
	rtb_t *rtb = m->rtb_af < 76 ? rt_table_get(m->rtb_af, m->rt_table_id) : nullptr;
	if (group_op(rtb) == nullptr)
		return ENOPROTOOPT;
	if (op < 1 || op > 5)
		return EOPNOTSUPP;
	// The prefix is read for as many bits as its length says.
	if (m->rt_prefix.len < (m->rt_plen + 7u) / 8u || (m->rt_plen != 0 && m->rt_prefix.data == nullptr))
		return EINVAL;
	static const uint8_t none[4] = {};
	if (m->rt_prefix.data == nullptr)
		m->rt_prefix.data = (uint8_t *)none;
	rtentry_t *rt = nullptr;
	int e = serve(rtcb, m, rtb, &rt);
	if (e != 0 || (op != RTM_GET && op != RTM_GETNEXT) || rt == nullptr)
		return e;
	e = rts_mgrmput(op, m->mgr_hdr.rtm_seq, rtb->rtb_af, rt, replies);
	return e == 0 ? -1 : e;
}

int rts_ifmmregister(int remove, rts_reporter_fn fn, void *arg)
{
	int r = rts_reporters_reg(rts_ifmmreporters, &rts_ifmmlisteners, remove, fn, arg);
	if (r != 0 && rts_ifmmregister_callback != nullptr)
		rts_ifmmregister_callback(remove);
	return r;
}

// The listeners hear (family, unit index, prefix length, address) as
// (event, a, b, obj).
int rts_ifmmreport(int af, uint32_t ifl_index, uint16_t plen, const uint8_t *addr)
{
	return rts_reporters_call(rts_ifmmreporters, rts_ifmmlisteners, af, (void *)addr,
				  ifl_index, plen, 0);
}

uint32_t rts_ifmmput(int af, uint32_t ifl_index, uint16_t plen, const uint8_t *addr, void *buf)
{
	auto *h = (struct rts_ifmm_msg *)buf;
	uint32_t len = IFMM_HDRLEN + prefix_bytes(plen);
	memset(h, 0, IFMM_HDRLEN);
	h->im_hdr.rtm_version = IFMM_VERSION;
	h->im_hdr.rtm_type = IFMM_TYPE;
	h->im_hdr.rtm_op = 1;
	h->im_hdr.rtm_msglen = len;
	h->im_hdr.rtm_sender = 1;
	h->im_hdr.rtm_hdrlen = IFMM_HDRLEN;
	h->im_af = (uint8_t)af;
	h->im_ifl_index = ifl_index;
	h->im_plen = plen;
	put_prefix((uint8_t *)buf + IFMM_HDRLEN, addr, plen);
	return len;
}

int rts_ifmmreporter(void *arg, int af, void *obj, uintptr_t ifl_index, uintptr_t plen,
		     uintptr_t)
{
	auto *ring = (struct rts_ring *)arg;
	if (ring == nullptr || obj == nullptr || TAILQ_EMPTY(&ring->rr_head))
		return 0;
	// One header mbuf holds it: longer prefixes than that are no address.
	if (IFMM_HDRLEN + prefix_bytes((uint16_t)plen) > MHLEN)
		return EINVAL;
	auto *ifl = iftable[0] != nullptr ? (ifl_t *)itable32_lookup(iftable[0], (uint32_t)ifl_index)
					  : nullptr;
	int lr = ifl != nullptr ? ifl->ifl_lr_id : 255;
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr) {
		rts_bumpseq(ring, af, IFMM_TYPE);
		return ENOBUFS;
	}
	uint32_t len = rts_ifmmput(af, (uint32_t)ifl_index, (uint16_t)plen, (const uint8_t *)obj,
				   mtod(m, void *));
	m->m_len = m->m_pkthdr.len = (int)len;
	return rts_input(m, af, ring, lr, IFMM_OBJ_KIND, obj);
}

} // extern "C"
