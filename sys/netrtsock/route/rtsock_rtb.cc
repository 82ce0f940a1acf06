// Route-table messages (type 1, envelope form) and the interface
// route-table binding message (type 30, plain structures): requests,
// builders, the object-index triples of a table and the two reporters.

#include "netrtsock/core/rtsock.h"
#include "netrtsock/core/rtsock_msg.h"

#include "dev/qvthost/qvthost.h"
#include "idl/idl_gen.h"
#include "netrtsock/replication/rtsock_ifstate.h"
#include "netrtsock/route/rtsock_reqfields.h"
#include "net/if/if_local.h"
#include "net/if/if_var.h"
#include "net/route/route.h"
#include "net/route/rt_table.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

#define RTB_MSG_TYPE 1
#define RTB_MSG_VERSION 98
#define RTB_NAME_OUT 128        // names travel with their NUL, at most 128 bytes
#define IFRTB_MSG_LEN 36
#define IFRTB_MSG_TYPE 30
#define RTS_OBJ_RTB 13
#define RTS_OBJ_IFRTB 54
#define RTB_REP_TRIPLES 10

// The binding message: the legacy header and the binding.
struct ifrtb_msg {
	struct rts_legacy_hdr ib_hdr;
	uint32_t ib_ifl_index;
	uint16_t ib_table_id;
	uint8_t ib_af;
	uint8_t ib_pad[3];
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct ifrtb_msg) == IFRTB_MSG_LEN);
static_assert(__builtin_offsetof(struct ifrtb_msg, ib_ifl_index) == 24);
static_assert(__builtin_offsetof(struct ifrtb_msg, ib_table_id) == 28);
static_assert(__builtin_offsetof(struct ifrtb_msg, ib_af) == 30);

namespace {

// The eight permanent next hops in their fixed slot order, the order in
// which a replica's table add gives them the master's indexes.
rnh_t *permanent_nh(const rtb_t *rtb, int i)
{
	rnh_t *const nhs[8] = {rtb->rtb_mcast_nh,    rtb->rtb_bcast_nh,  rtb->rtb_recv_nh,
			       rtb->rtb_discard_nh,  rtb->rtb_mdiscard_nh, rtb->rtb_reject_nh,
			       rtb->rtb_local_nh,    rtb->rtb_prohibit_nh};
	return nhs[i];
}

uint32_t nh_index(const rnh_t *nh)
{
	return nh != nullptr ? nh->rnh_index : 0;
}

// A name as the message carries it: NUL-terminated, cut to 127 characters.
idl_bytes put_name(const char *name, struct mbuf **chain)
{
	if (name == nullptr)
		return {};
	uint32_t n = (uint32_t)strnlen(name, RTB_NAME_OUT - 1);
	auto *p = (uint8_t *)rts_idl_alloc(n + 1, chain);
	if (p == nullptr)
		return {};
	memcpy(p, name, n);
	p[n] = 0;
	return {p, n + 1};
}

// The family's table attributes: counted first, then filled. A family
// with the callback marks the message even when it reports none.
int put_attrs(rtb_msg *b, rtb_t *rtb, struct mbuf **chain)
{
	const struct route_procs *p = rtb->rtb_procs;
	if (p == nullptr || p->rp_tlv_info == nullptr)
		return 0;
	static_assert(sizeof(rttable_tlvs) == sizeof(struct rtb_tlv_entry));
	int n = p->rp_tlv_info(255, rtb, nullptr, 0);
	if (n < 0)
		return 0;
	if (n > 0) {
		auto *e = (rttable_tlvs *)rts_idl_alloc((uint32_t)n * sizeof(rttable_tlvs), chain);
		if (e == nullptr)
			return ENOBUFS;
		memset(e, 0, (uint32_t)n * sizeof(rttable_tlvs));
		int got = p->rp_tlv_info(255, rtb, e, n);
		b->rtb_attrs = {e, (uint32_t)(got > 0 && got <= n ? got : 0)};
	}
	b->rtb_has_attrs = 1;
	b->rtb_msg_flags |= 0x02;
	return 0;
}

void put_rep_info(rtb_msg *b, rtb_t *rtb, void *replication_list, struct mbuf **chain)
{
	auto *info = (rts_msg_info *)rts_idl_alloc(sizeof(rts_msg_info), chain);
	if (info == nullptr)
		return;
	memset(info, 0, sizeof(*info));
	info->code = 104;
	auto *seq = (iftlv_type_id_idx_seq *)info->body.raw;
	auto *t = (iftlv_type_id_idx_idl *)rts_idl_alloc(
	    RTB_REP_TRIPLES * sizeof(iftlv_type_id_idx_idl), chain);
	// A failed buffer leaves an empty attachment.
	if (t != nullptr) {
		rtb_rep_info(rtb, t, replication_list);
		seq->type_id_idx_list = {t, RTB_REP_TRIPLES};
	}
	rtsm_info_add(&b->rtb_hdr, info, chain);
}

// The request's object-index triples, counted from the list itself.
const iftlv_type_id_idx_seq *rep_list(const rtb_msg *m)
{
	const auto &info = m->rtb_hdr.rtm_info;
	for (uint32_t i = 0; info.items != nullptr && i < info.count; i++)
		if (info.items[i] != nullptr && info.items[i]->code == 104)
			return (const iftlv_type_id_idx_seq *)info.items[i]->body.raw;
	return nullptr;
}

// What the table service takes from the message: the table's values and
// flag words as they stand (the flag bits are the service's own), the
// parameters with the first four further words, and the names.
void fill_table_req(const rtb_msg *m, struct rt_table_req *req, struct rtb_req_obj *obj,
		    uint32_t words[RTB_PARAM_WORDS])
{
	*req = {};
	req->rtr_af = m->rtb_table_af;
	req->rtr_id = m->rtb_table_id;
	req->rtr_dstoff = (int8_t)m->rtb_table_type;
	req->rtr_flags = m->rtb_table_flags;
	req->rtr_chg_mask = m->rtb_msg_flags;
	req->rtr_tflags = m->rtb_param8;
	req->rtr_tflags_valid = m->rtb_param8_set & 1;
	req->rtr_def_flags = m->rtb_op_arg;
	req->rtr_repl[0] = m->rtb_param_a;
	req->rtr_repl[1] = m->rtb_param_b;
	req->rtr_repl[2] = m->rtb_param_c;
	req->rtr_repl[3] = m->rtb_param_d;
	static_assert(RTB_PARAM_WORDS == sizeof(((rtb_t *)nullptr)->rtb_repl_ext) / sizeof(uint32_t));
	rtb_msg_param_words(m, words);
	req->rtr_repl_ext = words;
	const uint8_t *name = nullptr;
	uint8_t len = 0;
	if (rtb_msg_name(m, &name, &len) == 0 && name != nullptr) {
		if (len > 0 && name[len - 1] == 0)
			len--;
		uint8_t n = len < RTB_NAMELEN ? len : RTB_NAMELEN;
		memcpy(req->rtr_name, name, n);
		req->rtr_namelen = len;
	}
	req->rtr_lrid = m->rtb_lr_index;
	if (m->rtb_lr_name.data != nullptr && m->rtb_lr_name.len > 0) {
		uint32_t l = m->rtb_lr_name.len;
		if (m->rtb_lr_name.data[l - 1] == 0)
			l--;
		req->rtr_lr_name = (const char *)m->rtb_lr_name.data;
		req->rtr_lr_namelen = (uint8_t)(l < 255 ? l : 255);
	}
	req->rtr_def_nh_type = m->rtb_def_nh_type;
	req->rtr_nh_index = m->rtb_nh_index.index;
	const iftlv_type_id_idx_seq *rl = rep_list(m);
	if (rl != nullptr && rl->type_id_idx_list.items != nullptr) {
		static_assert(sizeof(iftlv_type_id_idx_idl) == sizeof(struct if_addi_entry));
		obj->ro_type = RTB_OBJ_ADDI;
		obj->ro_count = rl->type_id_idx_list.count;
		obj->ro_entries = (const struct if_addi_entry *)rl->type_id_idx_list.items;
		req->rtr_objs = obj;
		req->rtr_nobjs = 1;
	}
}

// The records a replica needs before the table, on the caller's list.
void push_record(struct ifstate_sll_node **list, const rnh_t *nh)
{
	if (list == nullptr || nh == nullptr || nh->rnh_ifstate == nullptr)
		return;
	auto *n = (struct ifstate_sll_node *)malloc(sizeof(struct ifstate_sll_node),
						     M_IFSTATE_SLL_NODE, M_NOWAIT | M_ZERO);
	if (n == nullptr)
		return;
	n->sn_ifs = nh->rnh_ifstate;
	n->sn_next = *list;
	*list = n;
}

} // namespace

MALLOC_DEFINE(M_IFSTATE_SLL_NODE, "ifstateSLLNode", "replication records a message depends on");

extern "C" {

void rtb_rep_info(rtb_t *rtb, void *attachment, void *replication_list)
{
	auto *list = (struct ifstate_sll_node **)replication_list;
	auto *t = (iftlv_type_id_idx_idl *)attachment;
	for (int i = 0; i < RTB_REP_TRIPLES; i++)
		t[i] = {};
	for (int i = 0; i < 8; i++) {
		const rnh_t *nh = permanent_nh(rtb, i);
		t[i] = {2, (uint32_t)i, nh_index(nh)};
		push_record(list, nh);
	}
	push_record(list, rtb->rtb_table_nh);
}

void ifstate_sll_free(struct ifstate_sll_node *list)
{
	while (list != nullptr) {
		struct ifstate_sll_node *next = list->sn_next;
		free(list, M_IFSTATE_SLL_NODE);
		list = next;
	}
}

int rts_rtbmput(int op, uint32_t seq, rtb_t *rtb, int full, struct mbuf **chain,
		void *replication_list)
{
	struct mbuf *c = nullptr;
	auto *b = (rtb_msg *)rts_idl_alloc(sizeof(rtb_msg), &c);
	if (b == nullptr)
		return ENOBUFS;
	memset(b, 0, sizeof(*b));
	rts_hdr &h = b->rtb_hdr;
	h.rtm_version = RTB_MSG_VERSION;
	h.rtm_type = RTB_MSG_TYPE;
	h.rtm_op = (uint8_t)op;
	h.rtm_seq = seq;
	h.rtm_msglen = sizeof(rtb_msg);
	h.rtm_hdrlen = sizeof(rtb_msg);
	// The writer of the change, as its record holds it (a replication
	// client sees whose change it follows); 0 is stamped on delivery.
	h.rtm_sender = rtb->rtb_ifstate != nullptr ? rtb->rtb_ifstate->rts_ifs_rtsid : 0;
	b->rtb_table_id = rtb->rtb_id;
	b->rtb_table_af = rtb->rtb_af;
	b->rtb_table_type = (uint8_t)rtb->rtb_dstoff;
	b->rtb_table_flags = rtb->rtb_flags;
	if (full && (op == RTM_ADD || op == RTM_CHANGE))
		b->rtb_msg_flags |= 0x01;
	b->rtb_param8 = rtb->rtb_tflags;
	b->rtb_param8_set = 1;
	b->rtb_word10 = rtb->rtb_l3domain;
	b->rtb_nh_index.index = nh_index(rtb->rtb_table_nh);
	b->rtb_def_nh_type = (uint8_t)rtb_get_def_rt_nh_type(rtb);
	b->rtb_lr_index = rtb->rtb_lrid;
	b->rtb_param_a = rtb->rtb_repl[0];
	b->rtb_param_b = rtb->rtb_repl[1];
	b->rtb_param_c = rtb->rtb_repl[2];
	b->rtb_param_d = rtb->rtb_repl[3];
	auto *words = (uint32_t *)rts_idl_alloc(4 * sizeof(uint32_t), &c);
	if (words != nullptr) {
		memcpy(words, rtb->rtb_repl_ext, 4 * sizeof(uint32_t));
		b->rtb_param_words = {words, 4};
	}
	if (ifl_t *ifl = local_ifl_find(rtb->rtb_id)) {
		b->rtb_local_ifl_index.index = ifl->ifl_index;
		b->rtb_local_ifl_word = ifl->ifl_local_channel;
	}
	b->rtb_name = put_name(rtb->rtb_name, &c);
	if (rtb->rtb_lrid != 0)
		b->rtb_lr_name = put_name(rtb->rtb_lr, &c);
	b->rtb_nh2_index.index = nh_index(permanent_nh(rtb, 3));
	if (full || rtb->rtb_af == 2 || rtb->rtb_af == 28 || rtb->rtb_af == 50)
		put_rep_info(b, rtb, replication_list, &c);
	if (put_attrs(b, rtb, &c) != 0) {
		rtsm_mbuf_free(c);
		return ENOBUFS;
	}
	rtsm_list_append(chain, c);
	return 0;
}

int rts_rtbmproc(void *body, struct mbuf **replies, routecb_t *rtcb)
{
	auto *m = (rtb_msg *)body;
	struct rt_table_req req;
	struct rtb_req_obj obj = {};
	uint32_t words[RTB_PARAM_WORDS];
	fill_table_req(m, &req, &obj, words);
	struct rt_table_ctx ctx = {};
	ctx.rc_apply_objs = req.rtr_nobjs != 0 ? m->rtb_rep_count : 0;
	// A replica's add makes the permanent next hops under the master's
	// indexes: a request that lists attachments but gives none to apply
	// is malformed, and must not reach the check that stops the system.
	if (IS_REPLICATED() && m->rtb_hdr.rtm_op == RTM_ADD && m->rtb_hdr.rtm_info.count != 0 &&
	    ctx.rc_apply_objs == 0)
		return EINVAL;
	if (m->rtb_attrs.items != nullptr && m->rtb_attrs.count > 0) {
		ctx.rc_tlvs = m->rtb_attrs.items;
		ctx.rc_ntlvs = (int)m->rtb_attrs.count;
	}
	ctx.rc_x = m->rtb_local_ifl_index.index;
	ctx.rc_y = m->rtb_local_ifl_word;
	uint8_t st = rtcb->rtm_type, so = rtcb->rtm_op, sf = rtcb->rtcb_req_flag;
	rtcb->rtm_type = m->rtb_hdr.rtm_type;
	rtcb->rtm_op = m->rtb_hdr.rtm_op;
	rtcb->rtcb_req_flag = m->rtb_hdr.rtm_info.count != 0;
	rtcb->rtcb_client_map = 0;
	int op = m->rtb_hdr.rtm_op;
	rtb_t *rtb = nullptr;
	int error = rt_table_request(op, &req, &rtb, &ctx);
	if (error == 0 && (op == RTM_GET || op == RTM_GETNEXT) && rtb != nullptr) {
		error = rts_rtbmput(op, m->rtb_hdr.rtm_seq, rtb, 0, replies, nullptr);
		if (error == 0)
			error = -1;
	}
	rtcb->rtm_type = st;
	rtcb->rtm_op = so;
	rtcb->rtcb_req_flag = sf;
	rtcb->rtcb_client_map = 0;
	return error;
}

int rts_rtbreporter(void *arg, int event, void *obj, uintptr_t, uintptr_t, uintptr_t)
{
	auto *ring = (struct rts_ring *)arg;
	auto *rtb = (rtb_t *)obj;
	if (ring == nullptr || rtb == nullptr || TAILQ_EMPTY(&ring->rr_head))
		return 0;
	struct mbuf *chain = nullptr;
	if (int e = rts_rtbmput(event, 0, rtb, 0, &chain, nullptr)) {
		kern_log(LOG_ERR, "%s : Couldn't build message err = %d\n", "rts_rtbreporter", e);
		rts_bumpseq(ring, 0, RTB_MSG_TYPE);
		return e;
	}
	return rts_input_idl(chain, rtb->rtb_af, ring, 255, RTS_OBJ_RTB, rtb);
}

uint32_t rts_ifrtbmlen(void)
{
	return IFRTB_MSG_LEN;
}

uint32_t rts_ifrtbmput(int op, uint32_t seq, int af, uint32_t ifl_index, const rtb_t *rtb,
		       void *buf)
{
	auto *m = (struct ifrtb_msg *)buf;
	memset(m, 0, sizeof(*m));
	m->ib_hdr.rtm_version = 104;
	m->ib_hdr.rtm_type = 1;
	m->ib_hdr.rtm_op = (uint8_t)op;
	m->ib_hdr.rtm_msglen = IFRTB_MSG_LEN;
	m->ib_hdr.rtm_seq = seq;
	m->ib_hdr.rtm_hdrlen = 184;
	m->ib_ifl_index = ifl_index;
	m->ib_table_id = rtb != nullptr ? rtb->rtb_id : 0xffff;
	m->ib_af = (uint8_t)af;
	return IFRTB_MSG_LEN;
}

int rts_ifrtbmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb)
{
	// The binding lies past the header: a shorter message has none.
	if (m->m_pkthdr.len < IFRTB_MSG_LEN)
		return EMSGSIZE;
	struct ifrtb_msg req;
	m_copydata(m, 0, sizeof(req), (caddr_t)&req);
	if (req.ib_hdr.rtm_hdrlen > req.ib_hdr.rtm_msglen)
		return EMSGSIZE;
	if (req.ib_hdr.rtm_hdrlen < RTS_LEGACY_HDRLEN)
		return EINVAL;
	int op = req.ib_hdr.rtm_op;
	if (op == 8 || op == 9)
		return EOPNOTSUPP;
	if (req.ib_af < 1 || req.ib_af > 75)
		return ENOPROTOOPT;
	uint8_t st = rtcb->rtm_type, so = rtcb->rtm_op, sf = rtcb->rtcb_req_flag;
	rtcb->rtm_type = IFRTB_MSG_TYPE;
	rtcb->rtm_op = (uint8_t)op;
	rtcb->rtcb_req_flag = 0;
	rtcb->rtcb_client_map = 0;
	uint32_t idx = 0;
	rtb_t *rtb = nullptr;
	int error = rt_table_if_request(op, req.ib_af, req.ib_ifl_index, req.ib_table_id, &idx,
					&rtb);
	if (error == 0 && (op == RTM_GET || op == RTM_GETNEXT)) {
		struct mbuf *r = rts_getbuf(IFRTB_MSG_LEN, m, M_NOWAIT);
		if (r == nullptr) {
			error = ENOBUFS;
		} else {
			if (rts_ifrtbmput(op, req.ib_hdr.rtm_seq, req.ib_af, idx, rtb,
					  mtod(r, void *)) != IFRTB_MSG_LEN)
				panic("rts_rtbmproc length mismatch");
			*reply = r;
			error = -1;
		}
	}
	rtcb->rtm_type = st;
	rtcb->rtm_op = so;
	rtcb->rtcb_req_flag = sf;
	rtcb->rtcb_addi = nullptr;
	rtcb->rtcb_pfestati = nullptr;
	rtcb->rtcb_client_map = 0;
	return error;
}

int rts_ifrtbreporter(void *arg, int event, void *obj, uintptr_t a, uintptr_t b, uintptr_t)
{
	auto *ring = (struct rts_ring *)arg;
	auto *rtb = (rtb_t *)obj;
	int af = (int)a;
	if (ring == nullptr || TAILQ_EMPTY(&ring->rr_head))
		return 0;
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr) {
		rts_bumpseq(ring, af, IFRTB_MSG_TYPE);
		return ENOBUFS;
	}
	m->m_len = m->m_pkthdr.len = IFRTB_MSG_LEN;
	rts_ifrtbmput(event, 0, af, (uint32_t)b, rtb, mtod(m, void *));
	return rts_input(m, af, ring, 255, RTS_OBJ_IFRTB, rtb);
}

} // extern "C"
