// Next-hop messages (type 10, envelope form only): the request handler over
// the next-hop core, the builder used by replies and listeners, the
// listener callback, and the attachments of the request being served.

#include "netrtsock/rtsock.h"

#include "idl/idl_gen.h"
#include "net/if_iflist.h"
#include "net/if_var.h"
#include "net/mnh.h"
#include "net/nhid.h"
#include "net/rnh.h"
#include "net/rnh_flood.h"
#include "net/rnh_sample.h"
#include "net/rnh_service.h"
#include "net/rnh_list.h"
#include "net/rnh_request.h"
#include "netrtsock/rtsock_if.h"
#include "netrtsock/rtsock_label.h"
#include "netrtsock/rtsock_msg.h"
#include "dev/qvthost/qvthost.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/systm.h"

#define RNH_MSG_TYPE 10
#define RNH_MSG_VERSION 109
#define RNH_OBJ_KIND 6
#define RNH_TLV_IFADDR 0x200000e
#define RNH_FLAG_NOINFO 0x02     // flags byte: no attachments or info in the message
#define RNH_KF_ADDERS 0x200
#define RNH_FLOOD_SUBTYPE_MAX 3

extern "C" {
int nh_idx_dups;
}

namespace {

// The discriminator rules; 0 or the errno of a refused request.
// A member list's length must be its records' count times the record
// size, so that the servers never read past the decoded records.
int member_info_fixup(rnh_msg *m)
{
	if (m->rnhm_info_len == 0)
		return 0;
	if (m->rnhm_info.rnhi_type == 3) {
		rnh_info_unilist list;
		memcpy(&list, m->rnhm_info.rnhi_u.raw, sizeof(list));
		return rnh_nhlist_info_fixup(&list, &m->rnhm_info_len);
	}
	if (m->rnhm_info.rnhi_type == 4) {
		rnh_info_idxd list;
		memcpy(&list, m->rnhm_info.rnhi_u.raw, sizeof(list));
		return rnh_nhidxd_info_fixup(&list, &m->rnhm_info_len);
	}
	if (m->rnhm_info.rnhi_type == 6) {
		rnh_info_flood list;
		memcpy(&list, m->rnhm_info.rnhi_u.raw, sizeof(list));
		return rnh_flood_info_fixup(&list, &m->rnhm_info_len);
	}
	if (m->rnhm_info.rnhi_type == 5) {
		// The service record is read no further than its bytes go.
		rnh_info_generic g;
		memcpy(&g, m->rnhm_info.rnhi_u.raw, sizeof(g));
		if (g.rnhig_data.data == nullptr || m->rnhm_info_len > g.rnhig_data.len)
			return EINVAL;
		return 0;
	}
	if (m->rnhm_info.rnhi_type == 13) {
		// The mirror destination is the list's first record.
		rnh_info_limd list;
		memcpy(&list, m->rnhm_info.rnhi_u.raw, sizeof(list));
		if (list.rnhilm_entries.count == 0 || list.rnhilm_entries.items == nullptr)
			return EINVAL;
		m->rnhm_info_len = (uint32_t)sizeof(rnh_limd_info);
		return 0;
	}
	if (m->rnhm_info.rnhi_type == 11) {
		rnh_info_sample list;
		memcpy(&list, m->rnhm_info.rnhi_u.raw, sizeof(list));
		return rnh_sample_info_fixup(&list, &m->rnhm_info_len);
	}
	return 0;
}

// The message's tag in the kernel's form, for the servers that read one;
// none when it carries none. Never a word of the message taken as an
// address.
struct rnh_tag *message_tag(const rnh_msg *m)
{
	const tagp *tp = m->rnhm_tagps.count != 0 ? m->rnhm_tagps.items : nullptr;
	const msg_tagp *mt = m->rnhm_tags.count != 0 ? m->rnhm_tags.items : nullptr;
	if (tp == nullptr && mt == nullptr)
		return nullptr;
	tagp zt = {};
	msg_tagp zm = {};
	struct rnh_tag *tag = nullptr;
	if (rnh_desc_tag(tp != nullptr ? tp : &zt, mt != nullptr ? mt : &zm, &tag) != 0)
		return nullptr;
	return tag;
}

// Interface-list info (discriminator 1). A kind-19 request allowed to
// build its list carries it to the server; an indirect or multi-route
// request checks its list's length and family; every other request goes
// on only to read (or, on a replica, to delete).
int iflist_rules(const rnh_msg *m, int op)
{
	uint32_t len = m->rnhm_info_len;
	uint8_t t = m->rnhm_type;
	bool rep = IS_REPLICATED();
	bool build = op == RTM_ADD || op == RTM_CHANGE;
	if (t == RNH_IFLIST && (m->rnhm_word34 & RNH_REQ_UF_IFLIST)) {
		if (build)
			return len != 0 && (len & 3) == 0 ? 0 : EINVAL;
		return op >= RTM_DELETE && op <= RTM_GETNEXT ? 0 : EINVAL;
	}
	if (((t == RNH_INDIRECT && m->rnhm_target_type == RNH_MULTIRT) ||
	     (t == RNH_MULTIRT && rep)) && build) {
		if (len == 0 || (len & 3) != 0)
			return EINVAL;
		return m->rnhm_af == 2 || m->rnhm_af == 28 ? 0 : EINVAL;
	}
	if (op == RTM_DELETE && !rep)
		return EOPNOTSUPP;
	if (op < RTM_DELETE || op > RTM_GETNEXT)
		return EOPNOTSUPP;
	if (len == 0 && op == RTM_GET && m->rnhm_nh_index.index == 0)
		return EINVAL;
	if (len == 0 && op == RTM_DELETE)
		return EINVAL;
	return 0;
}

// What a kind-19 request's server reads of its list: the decoded member
// indexes and their bytes. Other requests with interface-list info, and
// kind-19 requests that do not build, go on without it.
int iflist_info_fixup(rnh_msg *m, int op)
{
	if (m->rnhm_info.rnhi_type != 1 || m->rnhm_info_len == 0)
		return 0;
	bool build = op == RTM_ADD || op == RTM_CHANGE;
	bool own = m->rnhm_type == RNH_IFLIST && (m->rnhm_word34 & RNH_REQ_UF_IFLIST);
	bool lists = own || (m->rnhm_type == RNH_INDIRECT && m->rnhm_target_type == RNH_MULTIRT) ||
		     (m->rnhm_type == RNH_MULTIRT && IS_REPLICATED());
	if (lists && !build) {
		m->rnhm_info.rnhi_type = 0;
		m->rnhm_info_len = 0;
	}
	if (!own || !build)
		return 0;
	rnh_info_iflist list;
	memcpy(&list, m->rnhm_info.rnhi_u.raw, sizeof(list));
	// The server reads as many members as the length names: never more
	// than were decoded, nor more than the 16-bit length can carry.
	if (list.rnhiif_list.count == 0 || list.rnhiif_list.items == nullptr ||
	    list.rnhiif_list.count > 0xffffu / sizeof(ifl_idx))
		return EINVAL;
	m->rnhm_info_len = list.rnhiif_list.count * (uint32_t)sizeof(ifl_idx);
	return 0;
}

// The interface list of an indirect request over a multirt, or of a
// replica's multirt request: found or made in the list table of its
// family (layer-2 lists with bit 0x1 of the second flags word), handed to
// the server as {entry, flags} and let go after the request.
int multirt_list(const rnh_msg *m, int op, struct iflt_find_rec *rec, uint32_t *kind)
{
	*rec = {};
	bool target = (m->rnhm_type == RNH_INDIRECT && m->rnhm_target_type == RNH_MULTIRT) ||
		      (m->rnhm_type == RNH_MULTIRT && IS_REPLICATED());
	if (m->rnhm_info.rnhi_type != 1 || m->rnhm_info_len == 0 || !target ||
	    (op != RTM_ADD && op != RTM_CHANGE))
		return 0;
	rnh_info_iflist list;
	memcpy(&list, m->rnhm_info.rnhi_u.raw, sizeof(list));
	if (list.rnhiif_list.count == 0 || list.rnhiif_list.items == nullptr)
		return EINVAL;
	bool l2 = (m->rnhm_word34 & 0x1) != 0;
	*kind = m->rnhm_af == 28 ? 2 : l2 ? 5 : 0;
	static_assert(sizeof(ifl_idx) == sizeof(uint32_t));
	if (int e = iflt_find(nullptr, (const uint32_t *)list.rnhiif_list.items,
			      list.rnhiif_list.count, 0, *kind, rec, 0))
		return e;
	rec->ir_flag = l2 ? 1 : 0;
	return 0;
}

int info_rules(const rnh_msg *m, int op)
{
	uint32_t d = m->rnhm_info.rnhi_type, len = m->rnhm_info_len;
	uint8_t t = m->rnhm_type;
	bool rep = IS_REPLICATED();
	switch (d) {
	case 0:
		return len == 0 ? 0 : EINVAL;
	case 1:
		return iflist_rules(m, op);
	case 3: case 4: case 10: case 11: case 13: case 15:
		if (len == 0)
			return EINVAL;
		if (t == RNH_SAMPLE && op == RTM_CHANGE)
			return EINVAL;
		if ((t == 29 || t == RNH_INDIRECT) && (op < 1 || op > 5))
			return EINVAL;
		return 0;
	case 5:
		if (len == 0 || t != RNH_SERVICE)
			return EINVAL;
		if (op == RTM_CHANGE)
			return (qvt_cap_p != nullptr && qvt_cap_p[4] != 0 && rep) ? -1 : EINVAL;
		return 0;
	case 6:
		return t == RNH_FLOOD && m->rnhm_subtype <= RNH_FLOOD_SUBTYPE_MAX && op >= 1 &&
			       op <= 5
			   ? 0
			   : EINVAL;
	default:
		return op == RTM_GET || op == RTM_GETNEXT ? 0 : EINVAL;
	}
}

// The gateway as the request record takes it: the socket address bytes.
void take_gateway(const rnh_msg *m, struct rnh_req *r)
{
	if (m->rnhm_gateways.count == 0 || m->rnhm_gateways.items == nullptr)
		return;
	const struct sockaddr *sa = m->rnhm_gateways.items[0].sa;
	if (sa == nullptr || sa->sa_len < 2)
		return;
	r->rnh_req_addr = (const uint8_t *)sa;
	r->rnh_req_addrlen = sa->sa_len;
}

void fill_req(const rnh_msg *m, int op, routecb_t *rtcb, rnh_t **out, struct rnh_req *r)
{
	*r = {};
	r->rnh_req_op = (uint32_t)op;
	r->rnh_req_index = m->rnhm_nh_index.index;
	r->rnh_req_ifl_index = m->rnhm_ifl_index.index;
	r->rnh_req_af = m->rnhm_af;
	r->rnh_req_type = m->rnhm_type;
	r->rnh_req_subtype = m->rnhm_subtype;
	r->rnh_req_nhflags = m->rnhm_flags;
	r->rnh_req_uflags = m->rnhm_word34;
	take_gateway(m, r);
	r->rnh_req_table_id = m->rnhm_table_id;
	r->rnh_req_members = m->rnhm_info_len != 0 ? m->rnhm_info.rnhi_u.ref : nullptr;
	r->rnh_req_minfo_kind = (uint8_t)m->rnhm_info.rnhi_type;
	r->rnh_req_minfo_len = (uint16_t)m->rnhm_info_len;
	r->rnh_req_fwd_type = m->rnhm_target_type;
	r->rnh_req_val34 = m->rnhm_word26;
	r->rnh_req_val1 = m->rnhm_index29.index;
	r->rnh_req_val2 = m->rnhm_index32.index;
	r->rnh_req_val3 = m->rnhm_index33.index;
	r->rnh_req_dc_val = m->rnhm_word37;
	r->rnh_req_client = rtcb->rtcb_sender_id;
	r->rnh_req_out = out;
	r->rnh_req_msg_byte = m->rnhm_byte15;
	if (m->rnhm_sample_data.data != nullptr && m->rnhm_sample_data.len <= 0xffff) {
		r->rnh_req_block = m->rnhm_sample_data.data;
		r->rnh_req_block_len = (uint16_t)m->rnhm_sample_data.len;
	}
}

uint8_t nh_family(const rnh_t *nh)
{
	if (nh->rnh_iff != nullptr)
		return nh->rnh_iff->iff_af;
	return nh->rnh_af;
}

// Reported flags: the no-info bit follows kernel flag 0x40 for the kinds
// that carry it.
uint8_t nh_flags(const rnh_t *nh)
{
	uint8_t f = nh->rnh_flags;
	if ((nh->rnh_type == RNH_FLOOD || nh->rnh_type == RNH_SERVICE ||
	     nh->rnh_type == RNH_COMPOSITE) &&
	    (nh->rnh_kflags & 0x40))
		f |= RNH_FLAG_NOINFO;
	return f;
}

void put_gateway(rnh_msg *b, const rnh_t *nh, struct mbuf **chain)
{
	if (nh->rnh_addr == nullptr || nh->rnh_addr->sa_len == 0)
		return;
	auto *g = (sockaddr_idl *)rts_idl_alloc(sizeof(sockaddr_idl), chain);
	if (g == nullptr)
		return;
	memset(g, 0, sizeof(*g));
	g->sa = nh->rnh_addr;
	b->rnhm_gateways = {g, 1};
}

int put_info(rnh_msg *b, uint32_t code, const void *value, uint32_t len, struct mbuf **chain)
{
	return rtsm_info_put(&b->rnhm_hdr, code, value, len, chain);
}

// The attachments every message carries, in their order.
int put_tlvs(rnh_msg *b, const rnh_t *nh, struct mbuf **chain)
{
	rnhtlv_nh_generation g = {nh->rnh_gen};
	if (put_info(b, RNH_TLV_GEN, &g, sizeof g, chain))
		return ENOBUFS;
	if (nh->rnh_kflags & RNH_KF_ADDERS) {
		rnhtlv_adders a = {rnh_get_pattern_from_idx(nh->rnh_adders_idx)};
		if (put_info(b, RNH_TLV_ADDERS, &a, sizeof a, chain))
			return ENOBUFS;
	}
	b->rnhm_has_tlvs = 1;
	return 0;
}

// An indirect next hop names its target's kind and index; a multirt next
// hop lists its members' indexes, as does an indirect one over a multirt,
// and a flood next hop its members' in position order. A replication
// client can then tell what each next hop waits for.
void put_target(rnh_msg *b, const rnh_t *nh)
{
	if (nh->rnh_type == RNH_FLOOD) {
		const auto *f = (const struct rnh_flood *)nh;
		uint32_t n = f->flood_num_nhs < 64 ? f->flood_num_nhs : 64;
		for (uint32_t i = 0; f->flood_nhs != nullptr && i < n; i++)
			b->rnhm_members[i].index = f->flood_nhs[i];
		return;
	}
	static_assert(RNH_SAMPLE_MAX_MEMBERS == RNH_SERVICE_MAX_MEMBERS);
	if (nh->rnh_type == RNH_SAMPLE || nh->rnh_type == RNH_SERVICE) {
		bool sample = nh->rnh_type == RNH_SAMPLE;
		rnh_t *const *m = sample ? ((const struct rnh_sample *)nh)->rs_members
					 : ((const struct rnh_service *)nh)->rsv_members;
		uint32_t n = sample ? ((const struct rnh_sample *)nh)->rs_count
				    : ((const struct rnh_service *)nh)->rsv_count;
		for (uint32_t i = 0, k = 0; i < n && i < RNH_SAMPLE_MAX_MEMBERS; i++)
			if (m[i] != nullptr)
				b->rnhm_members[k++].index = m[i]->rnh_index;
		return;
	}
	const rnh_t *t = nh->rnh_type == RNH_INDIRECT
				 ? (const rnh_t *)nhid_lookup_idx(nh->rnh_subnh_index)
				 : nullptr;
	if (t != nullptr) {
		b->rnhm_target_type = (uint8_t)rnh_get_backup_rnh_type(nullptr, t, 0);
		b->rnhm_target_index.index = t->rnh_index;
	}
	const rnh_t *multi = nh->rnh_type == RNH_MULTIRT ? nh
			     : t != nullptr && t->rnh_type == RNH_MULTIRT ? t
									    : nullptr;
	if (multi == nullptr)
		return;
	const auto *m = (const struct mnh *)multi;
	uint32_t n = m->mnh_num_children < 64 ? m->mnh_num_children : 64;
	for (uint32_t i = 0; i < n; i++)
		if (m->mnh_children[i] != nullptr)
			b->rnhm_members[i].index = m->mnh_children[i]->rnh_index;
}

void append_chain(struct mbuf **list, struct mbuf *c)
{
	while (*list != nullptr)
		list = &(*list)->m_nextpkt;
	*list = c;
}

} // namespace

extern "C" {

int rnh_idx_cmp(const void *a, const void *b)
{
	auto *x = *(const rnh_t *const *)a;
	auto *y = *(const rnh_t *const *)b;
	if (x == y) {
		nh_idx_dups = 1;
		return 0;
	}
	return x > y ? 1 : -1;
}

int rts_rnhmput(int op, uint32_t seq, struct rnh *rnh, int full, struct mbuf **chain)
{
	const rnh_t *nh = rnh;
	struct mbuf *c = nullptr;
	auto *b = (rnh_msg *)rts_idl_alloc(sizeof(rnh_msg), &c);
	if (b == nullptr)
		return ENOBUFS;
	memset(b, 0, sizeof(*b));
	rts_hdr &h = b->rnhm_hdr;
	h.rtm_version = RNH_MSG_VERSION;
	h.rtm_type = RNH_MSG_TYPE;
	h.rtm_op = (uint8_t)op;
	h.rtm_seq = seq;
	h.rtm_msglen = sizeof(rnh_msg);
	h.rtm_hdrlen = sizeof(rnh_msg);
	h.rtm_flags = rnh_is_private(nh) ? RTS_FLAG_PRIVATE
		      : rnh_is_chassis_local(nh) ? RTS_FLAG_CHASSIS_LOCAL : 0;
	b->rnhm_nh_index.index = nh->rnh_index;
	b->rnhm_af = nh_family(nh);
	b->rnhm_type = (uint8_t)rnh_get_backup_rnh_type(nullptr, nh, 0);
	b->rnhm_flags = nh_flags(nh);
	b->rnhm_table_id = nh->rnh_table_id;
	b->rnhm_word26 = nh->rnh_val1;
	b->rnhm_flags2 = nh->rnh_kflags;
	b->rnhm_word34 = nh->rnh_uflags;
	b->rnhm_word37 = nh->rnh_dc_val;
	put_target(b, nh);
	if (full || !(b->rnhm_flags & RNH_FLAG_NOINFO))
		put_gateway(b, nh, &c);
	if (put_tlvs(b, nh, &c) != 0) {
		rtsm_mbuf_free(c);
		return ENOBUFS;
	}
	append_chain(chain, c);
	return 0;
}

int rts_rnhmputgeneric(int op, uint32_t seq, struct rnh *rnh, int full, struct mbuf **chain)
{
	int e = rts_rnhmput(op, seq, rnh, full, chain);
	if (e != 0)
		printf("%s : rts_rnhmput returned error code %d\n", "rts_rnhmputgeneric", e);
	return e;
}

int rts_rnhmproc(void *body, struct mbuf **replies, routecb_t *rtcb)
{
	auto *m = (rnh_msg *)body;
	int op = m->rnhm_hdr.rtm_op;
	int mop = op == 8 ? RTM_ADD : op == 9 ? RTM_CHANGE : op;
	int rule = info_rules(m, mop);
	if (rule < 0)
		return 0;   // a replica's service change: accepted, nothing to do
	if (rule != 0)
		return rule;
	if (int e = member_info_fixup(m))
		return e;
	if (int e = iflist_info_fixup(m, mop))
		return e;
	struct iflt_find_rec mlist;
	uint32_t mkind = 0;
	if (int e = multirt_list(m, mop, &mlist, &mkind))
		return e;
	uint8_t st = rtcb->rtm_type, so = rtcb->rtm_op, sf = rtcb->rtcb_req_flag;
	rtcb->rtm_type = 2;   // served as a route request
	rtcb->rtm_op = (uint8_t)op;
	rtcb->rtcb_req_flag = m->rnhm_byte13;
	rtcb->rtcb_client_map = 0;
	rnh_t *nh = nullptr;
	struct rnh_req r;
	fill_req(m, mop, rtcb, &nh, &r);
	// Every request carries its extra record: the kind byte (the socket's
	// logical router, always 0 here) and the kernel-flags word; the
	// header's attachments are not passed on yet.
	struct rnh_req_tlvs extra = {};
	extra.rtl_flags = m->rnhm_flags2;
	r.rnh_req_tlvs = &extra;
	struct rnh_tag *tag = message_tag(m);
	r.rnh_req_tag = tag;
	if (mlist.ir_entry != nullptr)
		r.rnh_req_members = &mlist;
	int error = rnh_request(&r, nullptr);
	free(tag, M_TEMP);
	if (mlist.ir_entry != nullptr)
		(void)iflt_free(mlist.ir_entry, mkind);
	// A change that left everything as it was names no next hop; the
	// answer its sender waits for is the next hop as it stands.
	if (error == 0 && nh == nullptr && op == 9 && r.rnh_req_index != 0)
		nh = (rnh_t *)nhid_lookup_idx(r.rnh_req_index);
	if ((error == 0 || (error == EACCES && nh != nullptr)) && nh != nullptr &&
	    (op == 4 || op == 5 || op == 8 || op == 9)) {
		error = rts_rnhmputgeneric(op >= 8 ? RTM_GET : op, m->rnhm_hdr.rtm_seq, nh, 0,
					   replies);
		if (error == 0)
			error = -1;
	}
	rtcb->rtm_type = st;
	rtcb->rtm_op = so;
	rtcb->rtcb_req_flag = sf;
	rtcb->rtcb_addi = nullptr;
	rtcb->rtcb_pfestati = nullptr;
	rtcb->rtcb_client_map = 0;
	return error;
}

// Next-hop listeners: one message for every socket of the ring.
int rts_nhreporter(void *arg, int event, void *obj, uintptr_t, uintptr_t, uintptr_t)
{
	auto *ring = (struct rts_ring *)arg;
	auto *nh = (rnh_t *)obj;
	if (ring == nullptr || nh == nullptr || TAILQ_EMPTY(&ring->rr_head))
		return 0;
	if (nh->rnh_type == RNH_COMPOSITE)
		panic("Assertion %s (file %s, line %d) failed!", "rnh->rnh_type != RNH_COMPOSITE",
		      "netrtsock/rtsock_rt_msg", __LINE__);
	struct mbuf *chain = nullptr;
	if (rts_rnhmputgeneric(event, 0, nh, 0, &chain) != 0) {
		rts_bumpseq(ring, nh_family(nh), RNH_MSG_TYPE);
		return ENOBUFS;
	}
	return rts_input_idl(chain, nh_family(nh), ring, 255, RNH_OBJ_KIND, nh);
}

int rts_rnh_get_ifaddr_tlv_from_rtcb(void **out)
{
	routecb_t *rtcb = current_rtcb;
	if (rtcb == nullptr || rtcb->rtcb_cur_env == nullptr)
		return 0;
	auto *h = (const rts_hdr *)rtcb->rtcb_cur_env;
	if (h->rtm_type != RNH_MSG_TYPE)
		return 0;
	for (uint32_t i = 0; h->rtm_info.items != nullptr && i < h->rtm_info.count; i++) {
		const rts_msg_info *e = h->rtm_info.items[i];
		if (e != nullptr && e->code == RNH_TLV_IFADDR) {
			*out = (void *)e->body.raw;
			return 1;
		}
	}
	return 0;
}

} // extern "C"
