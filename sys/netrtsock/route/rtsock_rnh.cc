// Next-hop messages (type 10, envelope form only): the request handler over
// the next-hop core, the builder used by replies and listeners, the
// listener callback, and the attachments of the request being served.

#include "netrtsock/core/rtsock.h"

#include "idl/idl_gen.h"
#include "net/if/if_iflist.h"
#include "net/if/if_info.h"
#include "net/if/if_var.h"
#include "net/nexthop/mnh.h"
#include "net/nexthop/nhid.h"
#include "net/nexthop/rnh.h"
#include "net/nexthop/rnh_flood.h"
#include "net/nexthop/rnh_sample.h"
#include "net/nexthop/rnh_service.h"
#include "net/nexthop/rnh_list.h"
#include "net/nexthop/rnh_request.h"
#include "net/nexthop/rnh_indr.h"
#include "net/nexthop/rnh_comp.h"
#include "net/nexthop/rnh_mirror.h"
#include "net/route/rt_table.h"
#include "netrtsock/if/rtsock_if.h"
#include "netrtsock/route/rtsock_label.h"
#include "netrtsock/core/rtsock_msg.h"
#include "netrtsock/route/rtsock_nhput.h"
#include "netrtsock/route/rtsock_reqfields.h"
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
// On a replica the master names the list: the index in the object-index
// entry of type id 2 and the list flag in bit 0x40 of that of type id 3.
struct replica_list {
	uint16_t index;
	bool named, flag;
};

replica_list master_list(const struct if_info_elem *oi, uint32_t n)
{
	replica_list r = {};
	for (uint32_t i = 0; i < n; i++)
		for (uint32_t j = 0; oi[i].ie_entries != nullptr && j < oi[i].ie_count; j++) {
			const struct if_addi_entry &e = oi[i].ie_entries[j];
			if (e.tag == 2) {
				r.index = (uint16_t)e.value;
				r.named = true;
			} else if (e.tag == 3) {
				r.flag = (e.value & 0x40) != 0;
			}
		}
	return r;
}

// The interface list a multi-route request (or an indirect one over a
// multi-route) names in its information body, found or made.
int rts_rnhmproc_iflist_idl(const rnh_msg *m, int op, struct iflt_find_rec *rec, uint32_t *kind,
			    const struct if_info_elem *oi, uint32_t noi)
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
	// The list flag picks the layer-2 table too: the list and the next hop
	// that holds it must name the same one.
	replica_list ml = IS_REPLICATED() ? master_list(oi, noi) : replica_list{};
	bool l2 = ml.named ? ml.flag : (m->rnhm_word34 & 0x1) != 0;
	*kind = m->rnhm_af == 28 ? 2 : l2 ? 5 : 0;
	static_assert(sizeof(ifl_idx) == sizeof(uint32_t));
	if (int e = iflt_find(nullptr, (const uint32_t *)list.rnhiif_list.items,
			      list.rnhiif_list.count, 0, *kind, rec, ml.index))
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

// The request's attachments as the next-hop core reads them: each as its
// code with a word or the bytes it carries, and the object indexes also
// as the message's list.
#define RNH_REQ_TLV_MAX 16
struct req_attachments {
	struct rnh_req_tlv e[RNH_REQ_TLV_MAX];
	struct if_info_elem oi[RNH_REQ_TLV_MAX];
	struct rnh_tlv objidx[RNH_REQ_TLV_MAX];
	uint32_t n, no;
	struct rnh_token_elem *tokens = nullptr;   // the token list, in the core's form
	~req_attachments() { free(tokens, M_TEMP); }
};

// A composite's token list as the core reads it: {count, {forwarding
// index, token} pairs}; the message pairs the token first. Its length
// must fit the element's 16 bits.
int take_token_list(const rts_msg_info *t, req_attachments *a, struct rnh_req_tlv *x)
{
	nh_comp_token_list_idl l;
	memcpy(&l, t->body.raw, sizeof l);
	if (a->tokens != nullptr || (l.ntl_pairs.count != 0 && l.ntl_pairs.items == nullptr))
		return EINVAL;
	uint32_t n = l.ntl_pairs.count;
	if (n > (0xffffu - sizeof(struct rnh_token_elem)) / sizeof(struct rnh_comp_token2))
		return EINVAL;
	size_t len = sizeof(struct rnh_token_elem) + n * sizeof(struct rnh_comp_token2);
	a->tokens = (struct rnh_token_elem *)malloc(len, M_TEMP, M_NOWAIT);
	if (a->tokens == nullptr)
		return ENOMEM;
	a->tokens->count = n;
	for (uint32_t i = 0; i < n; i++)
		a->tokens->pairs[i] = {l.ntl_pairs.items[i].ntp_nh.nh_index,
				       l.ntl_pairs.items[i].ntp_token.index};
	x->rte_data = a->tokens;
	x->rte_len = (uint16_t)len;
	return 0;
}

int take_attachments(const rnh_msg *m, req_attachments *a)
{
	a->n = a->no = 0;
	const auto &info = m->rnhm_hdr.rtm_info;
	for (uint32_t i = 0; info.items != nullptr && i < info.count; i++) {
		const rts_msg_info *t = info.items[i];
		if (t == nullptr)
			continue;
		if (a->n == RNH_REQ_TLV_MAX)
			return EINVAL;   // more than a next hop can carry
		struct rnh_req_tlv x = {t->code, 0, t->body.raw, 0};
		switch (t->code) {
		case RNH_TLV_OPAQUE:
		case RNH_TLV_OPAQUE2: {
			opaque_data od;
			memcpy(&od, t->body.raw, sizeof od);
			// The length the core keeps is 16 bits wide.
			if (od.data.len > 0xffff)
				return EINVAL;
			x.rte_data = od.data.data;
			x.rte_len = (uint16_t)od.data.len;
			break;
		}
		case RNH_TLV_ADDERS:
			x.rte_len = 8;
			memcpy(&x.rte_word, t->body.raw, 4);
			break;
		case RNH_TLV_AF: case RNHL_TLV_NH_FLAGS: case RNHL_TLV_KEY_FLAGS:
			x.rte_word = t->body.raw[0];
			x.rte_len = 1;
			break;
		case 0x200000f: case 0x2000010: case 0x2000013: {
			uint16_t v;
			memcpy(&v, t->body.raw, 2);
			x.rte_word = v;
			x.rte_len = 2;
			break;
		}
		case 0x2000002: case RNH_TLV_IFL_INDEX: case RNH_TLV_SUBNH: case RNHL_TLV_IFL_INDEX:
		case 0x200000b: case RNH_TLV_GEN: case 0x2000011:
			memcpy(&x.rte_word, t->body.raw, 4);
			x.rte_len = 4;
			break;
		case 0x2000008: case 0x2000009: {
			rnhtlv_cont_cnh_indices l;
			memcpy(&l, t->body.raw, sizeof l);
			if (l.cnh_indices.count > 0xffff / sizeof(idl_idx))
				return EINVAL;
			x.rte_data = l.cnh_indices.items;
			x.rte_len = (uint16_t)(l.cnh_indices.count * sizeof(idl_idx));
			break;
		}
		case RNH_TLV_IFADDR:
			x.rte_len = 8;
			break;
		case RNH_TLV_TOKEN_LIST:
			if (int e = take_token_list(t, a, &x))
				return e;
			break;
		case RNH_MSG_TLV_OBJIDX: {
			iftlv_type_id_idx_seq seq;
			memcpy(&seq, t->body.raw, sizeof seq);
			if (seq.type_id_idx_list.items == nullptr || seq.type_id_idx_list.count == 0)
				continue;
			struct if_info_elem &oi = a->oi[a->no];
			oi = {IFTLV_OBJ_INDEX, (struct if_addi_entry *)seq.type_id_idx_list.items,
			      seq.type_id_idx_list.count};
			a->objidx[a->no] = {RNH_MSG_TLV_OBJIDX, sizeof oi, &oi, nullptr};
			if (a->no > 0)
				a->objidx[a->no - 1].rt_next = &a->objidx[a->no];
			a->no++;
			x.rte_data = &oi;
			x.rte_len = sizeof oi;
			break;
		}
		default:
			continue;   // not a next-hop attachment
		}
		a->e[a->n++] = x;
	}
	return 0;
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
	r->rnh_req_lladdr = m->rnhm_iff_data.len != 0 ? m->rnhm_iff_data.data : nullptr;
	r->rnh_req_lladdr_len = r->rnh_req_lladdr != nullptr ? m->rnhm_iff_data.len : 0;
	r->rnh_req_opaque = m->rnhm_blob.len != 0 ? m->rnhm_blob.data : nullptr;
	r->rnh_req_opaque_len = r->rnh_req_opaque != nullptr ? m->rnhm_blob.len : 0;
	r->rnh_req_kf_400 = (m->rnhm_flags2 & 0x400) != 0;
	r->rnh_req_kf_4000 = (m->rnhm_flags2 & 0x4000) != 0;
	if (m->rnhm_sample_data.data != nullptr && m->rnhm_sample_data.len <= 0xffff) {
		r->rnh_req_block = m->rnhm_sample_data.data;
		r->rnh_req_block_len = (uint16_t)m->rnhm_sample_data.len;
	}
}

const rnh_t *indirect_target(const rnh_t *nh)
{
	// The target by the index the indirect next hop keeps beside it.
	return nh->rnh_type == RNH_INDIRECT ? (const rnh_t *)nhid_lookup_idx(nh->rnh_subnh_index)
					    : nullptr;
}

// The identity a detached next hop keeps (its address record of kind 2).
const struct rnh_discard_rec *kept_identity(const rnh_t *nh)
{
	auto *h = (const struct rnh_opaque_hdr *)nh->rnh_opaque;
	return h != nullptr && h->ro_type == RNH_OPAQUE_DISCARD ? (const struct rnh_discard_rec *)h
								 : nullptr;
}

// The family a next hop reports: its interface family's; a discard next
// hop without one names the family it kept. A replica's next hops made
// without a family keep the family the master sent.
uint8_t nh_family(const rnh_t *nh)
{
	if (nh->rnh_iff != nullptr)
		return nh->rnh_iff->iff_af;
	if (nh->rnh_type == RNH_DISCARD)
		if (const struct rnh_discard_rec *k = kept_identity(nh))
			return k->rd_af;
	return nh->rnh_af;
}

// Reported flags: the no-info bit follows kernel flag 0x40 for the kinds
// that carry it; an indirect next hop shows its target's low five bits.
uint8_t nh_flags(const rnh_t *nh, const rnh_t *target)
{
	uint8_t f = nh->rnh_flags;
	bool noinfo = (nh->rnh_kflags & RNHKF_MEMBER_DELETED) != 0;
	if (nh->rnh_type == RNH_INDIRECT) {
		if (noinfo)
			return f | RNH_FLAG_NOINFO;
		return (uint8_t)((f & 0xe0) | (target != nullptr ? target->rnh_flags & 0x1f : 0));
	}
	if ((nh->rnh_type == RNH_FLOOD || nh->rnh_type == RNH_SERVICE ||
	     nh->rnh_type == RNH_COMPOSITE) && noinfo)
		f |= RNH_FLAG_NOINFO;
	return f;
}

uint16_t nh_table_id(const rnh_t *nh, const rnh_t *target)
{
	switch (nh->rnh_type) {
	case RNH_UNICAST: case RNH_HOLD: case RNH_UNILIST: case RNH_RESOLVE: case RNH_LOCAL:
	case RNH_RECEIVE: case RNH_MGROUP: case RNH_FLOOD: case 31:
		return nh->rnh_table_id;
	case RNH_INDIRECT:
		return target != nullptr ? target->rnh_table_id : 0;
	case RNH_TABLE: {
		const rtb_t *t = ((const struct rnh_table *)nh)->rt_rtb;
		return t != nullptr ? t->rtb_id : 0;
	}
	default:
		return 0;
	}
}

// The address of the next hop's address record as a socket address.
const struct sockaddr *local_addr(const rnh_t *nh, struct mbuf **chain)
{
	uint8_t a[16];
	uint32_t n = rts_nh_ifaddr(nh, a);
	if (n != 4)
		return nullptr;
	auto *sa = (uint8_t *)rts_idl_alloc(16, chain);
	if (sa == nullptr)
		return nullptr;
	memset(sa, 0, 16);
	sa[0] = 16;
	sa[1] = 2;
	memcpy(sa + 4, a, 4);
	return (const struct sockaddr *)sa;
}

// What the interface family answers for address request 0 (the link-layer
// rewrite), copied onto the chain.
idl_bytes link_data(const rnh_t *nh, struct mbuf **chain)
{
	const iff_t *iff = nh->rnh_iff;
	if (iff == nullptr || iff->iff_procs == nullptr || iff->iff_procs->getrewrite == nullptr ||
	    (nh->rnh_uflags & 0x100))
		return {};
	const uint8_t *p = nullptr;
	int n = iff->iff_procs->getrewrite((rnh_t *)nh, 0, &p);
	if (n <= 0 || p == nullptr)
		return {};
	auto *c = (uint8_t *)rts_idl_alloc(((uint32_t)n + 3u) & ~3u, chain);
	if (c == nullptr)
		return {};
	memcpy(c, p, (size_t)n);
	return {c, (uint32_t)n};
}

// Member indexes: a multirt next hop's members, and an indirect one's
// over a multirt.
void put_members(rnh_msg *b, const rnh_t *nh, const rnh_t *target)
{
	const rnh_t *multi = nh->rnh_type == RNH_MULTIRT ? nh
			     : target != nullptr && target->rnh_type == RNH_MULTIRT ? target
										      : nullptr;
	if (multi == nullptr)
		return;
	const auto *m = (const struct mnh *)multi;
	uint32_t n = m->mnh_num_children < 64 ? m->mnh_num_children : 64;
	uint32_t k = 0;
	for (uint32_t i = 0; i < n; i++)
		if (m->mnh_children[i] != nullptr)
			b->rnhm_members[k++].index = m->mnh_children[i]->rnh_index;
	b->rnhm_member_count = k;
}

// The per-kind members of the next-hop info, sized first so that the
// entries are carved in one piece.
struct flood_member {
	const rnh_t *nh;
	const struct rnh_list *list;   // the unicast list it came from, or null
	uint32_t slot;                 // its place in that list
	uint32_t pos;                  // its entry's position among those that exist
};

// Positions count only the entries whose next hop still exists: a
// replica's flood request refuses a position beyond its records.
template <typename F> uint32_t walk_flood(const struct rnh_flood *f, F visit)
{
	uint32_t n = 0, pos = 0;
	for (uint32_t i = 0; f->flood_nhs != nullptr && i < f->flood_num_nhs; i++) {
		const rnh_t *m = (const rnh_t *)nhid_lookup_idx(f->flood_nhs[i]);
		if (m == nullptr)
			continue;
		if (m->rnh_type != RNH_UNILIST) {
			visit(flood_member{m, nullptr, 0, pos++});
			n++;
			continue;
		}
		const auto *l = (const struct rnh_list *)m;
		for (uint32_t j = 0; j < l->rnhl_nhops; j++)
			if (l->rnhl_members[j].rm_nh != nullptr) {
				visit(flood_member{l->rnhl_members[j].rm_nh, l, j, pos});
				n++;
			}
		pos++;
	}
	return n;
}

uint32_t sample_members(const struct rnh_sample *s)
{
	uint32_t n = 0;
	for (uint32_t i = 0; i < s->rs_count && i < RNH_SAMPLE_MAX_MEMBERS; i++)
		n += s->rs_members[i] != nullptr;
	return n;
}

uint32_t nh_ifl(const rnh_t *nh)
{
	return nh->rnh_iff != nullptr && nh->rnh_iff->iff_ifl != nullptr
		   ? nh->rnh_iff->iff_ifl->ifl_index
		   : 0;
}

void set_info(rnh_msg *b, uint32_t disc, const void *body, size_t size, uint32_t len)
{
	b->rnhm_info.rnhi_type = disc;
	memcpy(b->rnhm_info.rnhi_u.raw, body, size);
	b->rnhm_info_len = len;
}

void fill_service(struct rnh_service_req *q, const struct rnh_service *sv)
{
	memset(q, 0, sizeof(*q));
	q->sr_cookie = sv->rsv_cookie;
	uint32_t n = sv->rsv_count < RNH_SERVICE_MAX_MEMBERS ? sv->rsv_count
							      : RNH_SERVICE_MAX_MEMBERS;
	for (uint32_t i = 0; i < n; i++)
		if (const rnh_t *m = sv->rsv_members[i]) {
			q->sr_ifl_index[i] = nh_ifl(m);
			q->sr_nh_index[i] = m->rnh_index;
		}
	q->sr_list_index = sv->rsv_fwd != nullptr ? sv->rsv_fwd->rnh_index : 0;
	q->sr_count = (uint8_t)n;
	q->sr_kind = sv->rsv_id.si_kind;
	q->sr_subkind = sv->rsv_id.si_subkind;
	memcpy(q->sr_name, sv->rsv_id.si_name, sizeof q->sr_name);
	memcpy(q->sr_kind_vals, sv->rsv_kind_vals, sizeof q->sr_kind_vals);
	q->sr_kind_word = sv->rsv_kind_word;
	q->sr_word_a = sv->rsv_word_a;
	q->sr_word_b = sv->rsv_word_b;
	q->sr_block_flag = sv->rsv_id.si_block_flag;
	memcpy(q->sr_block, sv->rsv_id.si_block, sizeof q->sr_block);
	memcpy(q->sr_peer_block, sv->rsv_block2, sizeof q->sr_peer_block);
}

void fill_limd(rnh_limd_info *e, const struct rnh_limd *m, struct mbuf **chain)
{
	memset(e, 0, sizeof(*e));
	memcpy(e->limd_octets, m->rlm_octets, sizeof e->limd_octets);
	e->limd_val16a = m->rlm_val1;
	e->limd_val16b = m->rlm_val2;
	e->limd_val8a = m->rlm_byte_a;
	e->limd_af = m->rlm_af;
	e->limd_addr1 = rts_nhmsg_addr(m->rlm_addr1[0] != 0 ? (const struct sockaddr *)m->rlm_addr1
							    : nullptr, chain);
	e->limd_addr2 = rts_nhmsg_addr(m->rlm_addr2[0] != 0 ? (const struct sockaddr *)m->rlm_addr2
							    : nullptr, chain);
	e->limd_val8b = m->rlm_byte_c;
}

} // namespace

extern "C" {

uint32_t rts_rnhinfo_scan_nexthops(const struct rnh *nh)
{
	if (nh->rnh_flags & RNH_FLAG_NOINFO)
		return 0;
	switch (nh->rnh_type) {
	case RNH_UNILIST:
	case RNH_INDEXED:
		return rts_rtmsglen(nh, 0);
	case RNH_MULTIRT: {
		const struct ifle *l = ((const struct mnh *)nh)->mnh_iflt;
		return l != nullptr ? 4u * l->ifle_count : 0;
	}
	case RNH_IFLIST: {
		const struct ifle *l = ((const struct rnh_iflt *)nh)->rnh_iflist;
		return l != nullptr ? 4u * l->ifle_count : 0;
	}
	case RNH_SAMPLE:
		return (uint32_t)sizeof(rnh_sample_list_info) *
		       sample_members((const struct rnh_sample *)nh);
	case RNH_FLOOD: {
		const auto *f = (const struct rnh_flood *)nh;
		if (f->flood_type > RNH_FLOOD_SUBTYPE_MAX)
			return 0;
		return (uint32_t)sizeof(rnh_flood_info) * walk_flood(f, [](const flood_member &) {});
	}
	case RNH_SERVICE:
		return RNH_SERVICE_REQ_LEN;
	case RNH_LIMD:
		return (uint32_t)sizeof(rnh_limd_info);
	default:
		return 0;
	}
}

int rts_rnhinfo_fillin_nexthops(struct rnh_msg *b, const struct rnh *nh, int op,
				struct mbuf **chain)
{
	uint32_t len = rts_rnhinfo_scan_nexthops(nh);
	if (len == 0)
		return 0;
	switch (nh->rnh_type) {
	case RNH_UNILIST:
	case RNH_INDEXED:
		return rts_nhinfo_members(&b->rnhm_info, &b->rnhm_info_len, nh, op, chain);
	default:
		break;
	}
	auto *body = (uint8_t *)rts_idl_alloc(len, chain);
	if (body == nullptr)
		return ENOBUFS;
	memset(body, 0, len);
	switch (nh->rnh_type) {
	case RNH_MULTIRT:
	case RNH_IFLIST: {
		const struct ifle *l = nh->rnh_type == RNH_MULTIRT
					   ? ((const struct mnh *)nh)->mnh_iflt
					   : ((const struct rnh_iflt *)nh)->rnh_iflist;
		auto *v = (ifl_idx *)body;
		for (uint32_t i = 0; i < l->ifle_count; i++)
			v[i].ifl_index = l->ifle_ifl_index[i];
		rnh_info_iflist u = {{v, l->ifle_count}};
		set_info(b, 1, &u, sizeof u, len);
		return 0;
	}
	case RNH_SAMPLE: {
		const auto *s = (const struct rnh_sample *)nh;
		auto *e = (rnh_sample_list_info *)body;
		uint32_t k = 0;
		for (uint32_t i = 0; i < s->rs_count && i < RNH_SAMPLE_MAX_MEMBERS; i++) {
			const rnh_t *m = s->rs_members[i];
			if (m == nullptr)
				continue;
			rnh_sample_list_info &x = e[k++];
			x.rnhsl_size = sizeof(rnh_sample_list_info);
			x.rnhsl_type = (uint8_t)rnh_get_backup_rnh_type(nullptr, m, 0);
			x.rnhsl_flags = m->rnh_flags;
			x.rnhsl_ifl_idx.ifl_index = nh_ifl(m);
			x.rnhsl_nh_idx.nh_index = m->rnh_index;
			x.rnhsl_nh_idx2.nh_index = m->rnh_index;
			rts_nhmsg_label(&x.rnhsl_msg_tag, m, chain);
			x.rnhsl_addr = rts_nhmsg_addr(m->rnh_addr, chain);
		}
		rnh_info_sample u = {{e, k}};
		set_info(b, 11, &u, sizeof u, len);
		return 0;
	}
	case RNH_FLOOD: {
		auto *e = (rnh_flood_info *)body;
		uint32_t k = 0;
		walk_flood((const struct rnh_flood *)nh, [&](const flood_member &fm) {
			rnh_flood_info &x = e[k++];
			const rnh_t *m = fm.nh;
			x.rnhf_size = sizeof(rnh_flood_info);
			x.rnhf_type = (uint8_t)rnh_get_backup_rnh_type(nullptr, m, 0);
			x.rnhf_flags = m->rnh_flags;
			x.rnhf_ifl_idx.ifl_index = nh_ifl(m);
			x.rnhf_nh_idx.nh_index = m->rnh_index;
			x.rnhf_nh_idx2.nh_index = m->rnh_index;
			x.rnhf_list_idx.nh_index = fm.list != nullptr ? fm.list->rnhl_common.rnh_index : 0;
			x.rnhf_pos = (uint16_t)fm.pos;
			rts_nhmsg_label(&x.rnhf_msg_tag, m, chain);
			if (fm.list != nullptr) {
				x.rnhf_weight = fm.list->rnhl_members[fm.slot].rm_weight;
				x.rnhf_weight2 = fm.list->rnhl_members[fm.slot].rm_opaque;
			}
			x.rnhf_addr = rts_nhmsg_addr(m->rnh_addr, chain);
		});
		rnh_info_flood u = {{e, k}};
		set_info(b, 6, &u, sizeof u, len);
		return 0;
	}
	case RNH_SERVICE: {
		fill_service((struct rnh_service_req *)body, (const struct rnh_service *)nh);
		rnh_info_generic u = {{body, len}};
		set_info(b, 5, &u, sizeof u, len);
		return 0;
	}
	case RNH_LIMD: {
		auto *e = (rnh_limd_info *)body;
		fill_limd(e, (const struct rnh_limd *)nh, chain);
		rnh_info_limd u = {{e, 1}};
		set_info(b, 13, &u, sizeof u, len);
		return 0;
	}
	default:
		return 0;
	}
}

} // extern "C"

namespace {

void put_gateway(rnh_msg *b, const rnh_t *nh, int full, struct mbuf **chain)
{
	b->rnhm_gateways = rts_nhmsg_addr(rts_rnh_good_addr(nh, full, chain), chain);
}

int put_info(rnh_msg *b, uint32_t code, const void *value, uint32_t len, struct mbuf **chain)
{
	return rtsm_info_put(&b->rnhm_hdr, code, value, len, chain);
}

// Request data stored with a next hop, as an opaque attachment.
int put_bytes(rnh_msg *b, uint32_t code, const void *data, uint32_t len, struct mbuf **chain)
{
	auto *p = (uint8_t *)rts_idl_alloc((len + 3u) & ~3u, chain);
	if (p == nullptr)
		return ENOBUFS;
	memset(p, 0, (len + 3u) & ~3u);
	memcpy(p, data, len);
	opaque_data v = {{p, len}};
	return put_info(b, code, &v, sizeof v, chain);
}

// The attachments of a next hop, in their order.
int rts_rnh_put_tlv_info(rnh_msg *b, const rnh_t *nh, const rnh_t *target, struct mbuf **chain)
{
	rnhtlv_nh_generation g = {nh->rnh_gen};
	if (put_info(b, RNH_TLV_GEN, &g, sizeof g, chain))
		return ENOBUFS;
	if (nh->rnh_type == RNH_INDIRECT) {
		const auto *in = (const struct rnhindr *)nh;
		if (in->rnhi_opaque_len != 0 && in->rnhi_opaque != nullptr &&
		    put_bytes(b, RNH_TLV_OPAQUE, in->rnhi_opaque, in->rnhi_opaque_len, chain))
			return ENOBUFS;
		if (target != nullptr && target->rnh_type == RNH_TABLE) {
			const rtb_t *t = ((const struct rnh_table *)target)->rt_rtb;
			rnhtlv_target_tbl_index v = {t != nullptr ? t->rtb_id : (uint16_t)0};
			if (put_info(b, 0x2000013, &v, sizeof v, chain))
				return ENOBUFS;
		}
	}
	if (nh->rnh_type == RNH_FLOOD) {
		const auto *f = (const struct rnh_flood *)nh;
		if (f->flood_opaque_len != 0) {
			if (f->flood_opaque_type != RNH_TLV_OPAQUE &&
			    f->flood_opaque_type != RNH_TLV_OPAQUE2)
				return EINVAL;
			if (put_bytes(b, f->flood_opaque_type, f->flood_opaque, f->flood_opaque_len,
				      chain))
				return ENOBUFS;
		}
	}
	if (nh->rnh_type == RNH_UNILIST) {
		const auto *l = (const struct rnh_list *)nh;
		ifl_idx v = {l->rnhl_ifl_index};
		if (l->rnhl_ifl_index != 0 && put_info(b, RNHL_TLV_IFL_INDEX, &v, sizeof v, chain))
			return ENOBUFS;
		rnhtlv_key_flags k = {l->rnhl_key_flags};
		if (l->rnhl_key_flags != 0 && put_info(b, RNHL_TLV_KEY_FLAGS, &k, sizeof k, chain))
			return ENOBUFS;
		rnhtlv_nh_flags one = {1};
		if ((nh->rnh_fam_flags & RNH_FAMF_LIST_PAIR) &&
		    put_info(b, RNHL_TLV_NH_FLAGS, &one, sizeof one, chain))
			return ENOBUFS;
	}
	if (nh->rnh_kflags & RNH_KF_ADDERS) {
		rnhtlv_adders a = {rnh_get_pattern_from_idx(nh->rnh_adders_idx)};
		if (put_info(b, RNH_TLV_ADDERS, &a, sizeof a, chain))
			return ENOBUFS;
	}
	if (rts_rnh_put_opaque_tlv(&b->rnhm_hdr, nh, chain, nullptr))
		return ENOBUFS;
	b->rnhm_has_tlvs = 1;
	return 0;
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
	const rnh_t *target = indirect_target(nh);
	// The per-kind values of an indirect next hop are its target's.
	const rnh_t *vals = target != nullptr ? target : nh;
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
	b->rnhm_flags = nh_flags(nh, target);
	b->rnhm_byte15 = nh->rnh_req_kind;
	if (nh->rnh_type == RNH_FLOOD)
		b->rnhm_subtype = ((const struct rnh_flood *)nh)->flood_type;
	else if (nh->rnh_type == RNH_COMPOSITE)
		b->rnhm_subtype = rnh_comp_get_nhsubtype(nh);
	b->rnhm_table_id = nh_table_id(nh, target);
	b->rnhm_word26 = vals->rnh_val1;
	b->rnhm_index29.index = vals->rnh_val1;
	b->rnhm_index32.index = vals->rnh_val2;
	b->rnhm_index33.index = vals->rnh_val3;
	b->rnhm_word37 = vals->rnh_dc_val;
	b->rnhm_flags2 = nh->rnh_kflags;
	b->rnhm_word34 = nh->rnh_uflags;
	if (target != nullptr) {
		b->rnhm_target_type = (uint8_t)rnh_get_backup_rnh_type(nullptr, target, 0);
		b->rnhm_target_index.index = target->rnh_index;
	} else if (nh->rnh_type == RNH_MULTIRT && ((const struct mnh *)nh)->mnh_comp != nullptr) {
		b->rnhm_target_type = RNH_COMPOSITE;
		b->rnhm_target_index.index = ((const struct mnh *)nh)->mnh_comp->rnh_index;
	}
	put_members(b, nh, target);
	int e = 0;
	if (full || !(b->rnhm_flags & RNH_FLAG_NOINFO)) {
		put_gateway(b, nh, full, &c);
		b->rnhm_ifaddrs = rts_nhmsg_addr(local_addr(nh, &c), &c);
		if (rnh_has_valid_tag(nh)) {
			auto *t = (msg_tagp *)rts_idl_alloc(sizeof(msg_tagp), &c);
			if (t == nullptr) {
				e = ENOBUFS;
			} else {
				rts_nhmsg_label(t, nh, &c);
				b->rnhm_tags = {t, 1};
			}
		}
		b->rnhm_iff_data = link_data(nh, &c);
		if (nh->rnh_type == RNH_SAMPLE) {
			const auto *sm = (const struct rnh_sample *)nh;
			uint32_t n = 4u * sm->rs_block_len;
			auto *p = n != 0 ? (uint8_t *)rts_idl_alloc(n, &c) : nullptr;
			if (p != nullptr) {
				memcpy(p, sm->rs_block, n);
				b->rnhm_sample_data = {p, n};
			}
		}
		b->rnhm_blob = rts_nhmsg_opaque(nh, &c);
		// An indirect next hop is described by what it leads to.
		if (e == 0)
			e = rts_rnhinfo_fillin_nexthops(b, vals, op, &c);
	}
	if (e == 0)
		e = rts_rnh_put_tlv_info(b, nh, target, &c);
	// An indirect next hop over a composite carries the composite's
	// attachments too; the composite service may refuse them.
	if (e == 0 && target != nullptr && target->rnh_type == RNH_COMPOSITE &&
	    rnh_comp_rtsock_add_tlvs() != 0)
		e = ENOBUFS;
	if (e != 0) {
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
	req_attachments atts;
	if (int e = take_attachments(m, &atts))
		return e;
	struct iflt_find_rec mlist;
	uint32_t mkind = 0;
	if (int e = rts_rnhmproc_iflist_idl(m, mop, &mlist, &mkind, atts.oi, atts.no))
		return e;
	uint8_t st = rtcb->rtm_type, so = rtcb->rtm_op, sf = rtcb->rtcb_req_flag;
	rtcb->rtm_type = 2;   // served as a route request
	rtcb->rtm_op = (uint8_t)op;
	rtcb->rtcb_req_flag = m->rnhm_byte13;
	rtcb->rtcb_client_map = 0;
	// The acknowledgement the writer asks for is due for the type it named.
	if (int e = rts_req_ack_mark(rtcb, m->rnhm_hdr.rtm_flags)) {
		if (mlist.ir_entry != nullptr)
			(void)iflt_free(mlist.ir_entry, mkind);
		rtcb->rtm_type = st;
		rtcb->rtm_op = so;
		rtcb->rtcb_req_flag = sf;
		return e;
	}
	if (rtcb->rtcb_ack_req)
		rtcb->rtcb_ack_nh_type = m->rnhm_type;
	rnh_t *nh = nullptr;
	struct rnh_req r;
	fill_req(m, mop, rtcb, &nh, &r);
	// Every request carries its extra record: the logical-router byte, the
	// kernel-flags word and the header's attachments.
	struct rnh_req_tlvs extra = {};
	extra.rtl_kind = m->rnhm_byte15;
	extra.rtl_flags = m->rnhm_flags2;
	extra.rtl_elems = atts.n != 0 ? atts.e : nullptr;
	extra.rtl_count = (uint8_t)atts.n;
	r.rnh_req_tlvs = &extra;
	struct rnh_req_msg rmsg = {atts.no != 0 ? &atts.objidx[0] : nullptr};
	struct rnh_tag *tag = message_tag(m);
	r.rnh_req_tag = tag;
	if (mlist.ir_entry != nullptr)
		r.rnh_req_members = &mlist;
	int error = rnh_request(&r, &rmsg);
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
