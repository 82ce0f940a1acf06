// Family and address messages (types 7 and 8, envelope form): requests
// over iff_request and ifa_request, the builders, and the reports to the
// family and address listeners (and their local indexes 4 and 5).

#include "netrtsock/core/rtsock.h"
#include "netrtsock/core/rtsock_msg.h"

#include "idl/idl_gen.h"
#include "dev/qvthost/qvthost.h"
#include "net/if/if_iflist.h"
#include "net/if/if_info.h"
#include "net/if/if_local.h"
#include "net/if/if_request.h"
#include "net/if/if_stack.h"
#include "net/if/if_unnum.h"
#include "net/if/if_var.h"
#include "net/route/route.h"
#include "netinet/in_var.h"
#include "netrtsock/if/rtsock_ifmsg.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/systm.h"

// Turns a unit's protocol families and their addresses into routing-socket messages, and applies
// such messages when a writer sends them. A request handler runs the change between
// rts_if_req_enter and rts_if_req_leave, then for ops 4, 5, 8 and 9 answers through the same
// builder that the reporters use. The builders collect the fixed record, its name, prefixes and
// attachments on a private mbuf chain, and append that chain to the caller's once the message is
// complete; a failure that ends the build frees it. Reporters build with sequence number 0 and,
// when a build fails, call rts_bumpseq for the ring instead of queueing a message.
#define IFF_MSG_TYPE 7
#define IFF_MSG_VERSION 102
#define IFF_MSG_LEN 252
#define IFA_MSG_TYPE 8
#define IFA_MSG_VERSION 101
#define IFA_MSG_LEN 144
#define IF_INFO_CODE 0x70000FF
#define IFF_FILTER_LEN 116
#define IFF_LIST_MAX 6
#define RTS_OBJ_IFF 2
#define RTS_OBJ_IFA 3
#define VRRP_STATE_CODE 227
#define IFF_OPAQUE_CODE 0x7000001
#define IFF_ADDI_ENTRIES 24

// These lengths are written into the headers and into iff_filter_len as constants, so a change to
// a generated record must stop the build here until its constant agrees.
static_assert(sizeof(iff_msg) == IFF_MSG_LEN);
static_assert(sizeof(ifa_msg) == IFA_MSG_LEN);
static_assert(sizeof(iffilter) == IFF_FILTER_LEN);

namespace {

// Where each binding kind goes in the filter record; kinds 13 and 0x8D
// are lists of six.
uint32_t *filter_slot(iffilter *f, uint8_t kind, int *list_used)
{
	// The slot names carry the kind in decimal, and the high bit makes a kind of its own: 0x81 is
	// 129 and goes to filter_type129, not to filter_type1.
	switch (kind) {
	case 7: return &f->filter_type7;
	case 1: return &f->filter_type1;
	case 0x81: return &f->filter_type129;
	case 9: return &f->filter_type9;
	case 2: return &f->filter_type2;
	case 0x82: return &f->filter_type130;
	case 6: return &f->filter_type6;
	case 3: return &f->filter_type3;
	case 0x83: return &f->filter_type131;
	case 12: return &f->filter_type12;
	case 8: return &f->filter_type8;
	case 10: return &f->filter_type10;
	case 11: return &f->filter_type11;
	case 0x8B: return &f->filter_type139;
	}
	uint32_t *const l13[IFF_LIST_MAX] = {&f->filter_list13_1, &f->filter_list13_2,
					     &f->filter_list13_3, &f->filter_list13_4,
					     &f->filter_list13_5, &f->filter_list13_6};
	uint32_t *const l141[IFF_LIST_MAX] = {&f->filter_list141_1, &f->filter_list141_2,
					      &f->filter_list141_3, &f->filter_list141_4,
					      &f->filter_list141_5, &f->filter_list141_6};
	// A sink for surplus list bindings. Returning its address instead of nullptr lets put_filters
	// carry on with the entries that follow, since nullptr would end its copy.
	static uint32_t overflow;
	if (kind == 13 || kind == 0x8D) {
		// The caller owns the two fill counts and must zero them for each family. The third
		// binding of kind 13 finds n at 2, gets filter_list13_3 and leaves n at 3.
		int &n = list_used[kind == 13 ? 0 : 1];
		if (n >= IFF_LIST_MAX)
			return &overflow;   // a seventh binding is not carried
		return (kind == 13 ? l13 : l141)[n++];
	}
	return nullptr;
}

// The family's bindings {u16 count, then entries {kind, value at 4}} into
// the record; a kind without a slot ends the copy, filter data included.
void put_filters(iff_msg *b, const iff_t *iff, struct mbuf **chain)
{
	const auto *a = (const uint8_t *)iff->iff_filters;
	uint16_t count = 0;
	if (a != nullptr)
		memcpy(&count, a, 2);
	// With neither bindings nor filter data, iff_filter_len stays 0, which rts_iffmput later takes
	// as "no filter record" and so sets no filter mask.
	if (count == 0 && iff->iff_filter_blob_len == 0)
		return;
	b->iff_filter_len = IFF_FILTER_LEN;
	int used[2] = {};
	for (uint16_t i = 0; i < count; i++) {
		// Entries start 4 bytes in and are 8 bytes long: entry 2 is at offset 20, with its kind at
		// 20 and its value at 24. memcpy reads the value without needing alignment.
		const uint8_t *e = a + 4 + 8 * i;
		uint32_t *slot = filter_slot(&b->iff_filters, e[0], used);
		if (slot == nullptr)
			return;
		memcpy(slot, e + 4, 4);
	}
	uint32_t bl = iff->iff_filter_blob_len;
	if (bl != 0 && iff->iff_filter_blob != nullptr) {
		// Space is rounded up to whole words while the recorded length stays exact: 5 bytes of
		// data take 8 and are sent as 5. If the allocation fails, the message goes on without the
		// data.
		if (auto *p = (uint8_t *)rts_idl_alloc((bl + 3) & ~3u, chain)) {
			memcpy(p, iff->iff_filter_blob, bl);
			b->iff_filters.filter_blob = {p, bl};
		}
	}
}

// The family's opaque TLVs as attachment 0x7000001: the entries and each
// one's data copied onto the chain.
int put_opaque_tlvs(iff_msg *b, const iff_t *iff, struct mbuf **chain)
{
	const struct rts_opaque_set *o = iff->iff_opaque;
	if (o == nullptr || o->oi_count == 0 || o->oi_entries == nullptr)
		return 0;
	struct rts_if_att a =
	    rts_if_new_attachment(IFF_OPAQUE_CODE, o->oi_count * sizeof(rts_opaque_info), chain);
	if (a.info == nullptr)
		return ENOMEM;
	auto *e = (rts_opaque_info *)a.data;
	for (uint32_t i = 0; i < o->oi_count; i++) {
		const struct rts_opaque_entry &x = o->oi_entries[i];
		// The tag holds both numbers, type in the low half and subtype in the high half:
		// 0x00020001 becomes type 1, subtype 2.
		e[i].opaque_type = (uint16_t)x.oe_tag;
		e[i].opaque_subtype = (uint16_t)(x.oe_tag >> 16);
		if (x.oe_len != 0 && x.oe_value != nullptr) {
			auto *d = (uint8_t *)rts_idl_alloc((x.oe_len + 3u) & ~3u, chain);
			// Nothing is released here. The pieces already allocated hang on the chain, which
			// rts_iffmput frees when this returns an error.
			if (d == nullptr)
				return ENOBUFS;
			memcpy(d, x.oe_value, x.oe_len);
			e[i].opaque_data = {d, x.oe_len};
		}
	}
	// The sequence points at the array on the chain, so the entries and their data must live as
	// long as the chain does.
	auto *blk = (opaquetlv_block *)a.info->body.raw;
	blk->opaque_tlvs = {e, o->oi_count};
	return rtsm_info_add(&b->iff_hdr, a.info, chain) != 0 ? ENOBUFS : 0;
}

// The reverse-path entries of a family that checks it: the interface
// list's index and its next hop's, under the given object kind.
uint32_t rpf_entries(const iff_t *iff, uint32_t kind, uint32_t t_list, uint32_t t_nh,
		     struct if_addi_entry *e)
{
	// Returns how many entries were written, 0 or 2, and leaves e untouched on 0. A caller must
	// therefore either zero its array first, as put_family_info does, or go by the count, as
	// put_nh_indexes does.
	if (!(iff->iff_flags & IFF_F_RPF) || iff->iff_ifl == nullptr)
		return 0;
	uint16_t list = 0;
	uint32_t nh = 0;
	if (iflt_rpf_ifindex_get(iff->iff_ifl->ifl_index, &list, &nh) != 0)
		return 0;
	// Kind and tags differ by message: a family message passes kind 5 with tags 3 and 4, an
	// address message kind 1 with tags 4 and 5.
	e[0] = {kind, t_list, list};
	e[1] = {kind, t_nh, nh};
	return 2;
}

// With bit 0 of the mask: the info TLVs of the device's family hook
// (0x70000FF) and the index attachment (104) with the reverse-path
// entries, in that order after the opaque TLVs.
int put_family_info(iff_msg *b, int op, iff_t *iff, uint32_t mask, struct mbuf **chain,
		    void *deps)
{
	if (!(mask & 1))
		return 0;
	// The index attachment is allocated before the hook runs because the hook is given its entries
	// to work on. It is joined to the header near the end, once those calls are over.
	struct rts_if_att x = rts_if_new_attachment(
	    IFTLV_OBJ_INDEX, IFF_ADDI_ENTRIES * sizeof(iftlv_type_id_idx_idl), chain);
	if (x.info == nullptr)
		return ENOBUFS;
	struct if_addi_entry e[IFF_ADDI_ENTRIES] = {};
	// The count can be ignored because the array starts zeroed: without a reverse path the first
	// two places simply stay empty.
	rpf_entries(iff, 5, 3, 4, e);
	static_assert(sizeof(e) == IFF_ADDI_ENTRIES * sizeof(iftlv_type_id_idx_idl));
	memcpy(x.data, e, sizeof(e));
	auto *seq = (iftlv_type_id_idx_seq *)x.info->body.raw;
	seq->type_id_idx_list = {(iftlv_type_id_idx_idl *)x.data, IFF_ADDI_ENTRIES};
	const ifd_t *ifd = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_dev : nullptr;
	auto hook = ifd != nullptr ? ifd->ifd_procs.iffinfo : nullptr;
	auto *entries = (struct if_addi_entry *)x.data;
	uint8_t scratch[IFF_INFO_SCRATCH] = {};
	// First of up to three calls to the hook. Without a buffer it returns the size it needs; the
	// same scratch area is passed to the later calls, so it has to outlive them.
	int size = hook != nullptr ? hook(op, iff, nullptr, nullptr, nullptr, scratch) : 0;
	struct rts_if_att g = {};
	uint16_t save_len = 0;
	if (size > 0) {
		// Leaves at least 16 bytes beyond the hook's size, rounded down to a word boundary: a size
		// of 5 gives 24 bytes, and so does a size of 8.
		g = rts_if_new_attachment(IF_INFO_CODE, ((uint32_t)size + 19) & ~3u, chain);
		if (g.info == nullptr)
			return ENOBUFS;
		// The second call writes the TLVs into the buffer. Afterwards ifi_len and ifi_type are
		// read back as the length and the count for the fixed record.
		struct if_info_buf d = {g.data, (uint16_t)size, IFINFO_UNUSED};
		hook(op, iff, &d, entries, nullptr, scratch);
		auto *t = (iftlv_generic *)g.info->body.raw;
		t->generic_tlvs = {g.data, (uint32_t)size};
		b->iff_info_len = d.ifi_len;
		b->iff_info_count = d.ifi_type;
		save_len = d.ifi_len;
	}
	if (hook != nullptr) {
		// Then the hook's own attachments (ARP's aging interval); the
		// TLVs it wrote are final by now.
		struct rtsm_msg msg = {*chain, &b->iff_hdr};
		// The hook may extend the chain, so the chain's head is lent to it through msg and must be
		// taken back afterwards, before anything else is allocated.
		struct if_info_buf ifi = {&msg, save_len, IFINFO_ELEMS};
		int e = hook(op, iff, &ifi, entries, deps, scratch);
		*chain = msg.rm_chain;
		// The length was stored in iff_info_len after the second call, so a third call that
		// changes it would make the record disagree with its TLVs.
		if (save_len != ifi.ifi_len)
			panic("Assertion %s (file %s, line %d) failed!", "save_len == ifi.ifi_len",
			      __FILE__, __LINE__);
		// Running out of memory or buffers ends the build. Other results of the hook are ignored
		// and the message is still sent.
		if (e == ENOMEM || e == ENOBUFS)
			return ENOBUFS;
	}
	if (rtsm_info_add(&b->iff_hdr, x.info, chain) != 0)
		return ENOBUFS;
	if (g.info != nullptr && rtsm_info_add(&b->iff_hdr, g.info, chain) != 0)
		return ENOBUFS;
	return 0;
}

const ifd_t *family_device(const iff_t *iff)
{
	// Null for a family without a unit or a unit without a device, so callers must test the result
	// before using it. The family itself must not be null.
	return iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_dev : nullptr;
}

uint8_t unit_scope(const ifl_t *ifl)
{
	return rts_if_scope_flags(ifl->ifl_kflags & IFL_KF_PRIVATE,
				  ifl->ifl_kflags & IFL_KF_CHASSIS_LOCAL);
}

} // namespace

extern "C" {

uint32_t rts_ifftlvlen(int op, iff_t *iff, uint32_t mask)
{
	const ifd_t *ifd = family_device(iff);
	size_t nl = ifd != nullptr ? strnlen(ifd->ifd_name, IFD_NAMELEN) : 0;
	// Name length in words, with room for a terminator: 3 characters need one word and 4 need two.
	// A name that fills IFD_NAMELEN is counted as 16 words.
	uint32_t words = nl >= IFD_NAMELEN ? 16 : (uint32_t)(nl + 4) / 4;
	// 119 is the 116-byte filter record plus 3 for rounding up: 5 bytes of filter data give 124 /
	// 4 = 31 words, which is 116 bytes and 8 more.
	if (iff->iff_filters != nullptr || iff->iff_filter_blob_len != 0)
		words += (iff->iff_filter_blob_len + 119) / 4;
	// Asks the device hook for its size with the same null arguments as put_family_info, under the
	// same mask bit.
	if ((mask & 1) && ifd != nullptr && ifd->ifd_procs.iffinfo != nullptr) {
		uint8_t scratch[IFF_INFO_SCRATCH] = {};
		int size = ifd->ifd_procs.iffinfo(op, iff, nullptr, nullptr, nullptr, scratch);
		words += ((uint32_t)size + 28 + 16 + 3) / 4;
	}
	return IFF_MSG_LEN + 4 * words;
}

// Builds one family message and appends it to *chain. A family without a unit or device is refused
// with EINVAL; other failures are shortages of memory or buffers, and on failure *chain keeps what
// it had.
int rts_iffmput(int op, uint32_t seq, iff_t *iff, uint32_t mask, uint32_t ignored,
		struct mbuf **chain, void *deps)
{
	(void)ignored;
	if (iff == nullptr)
		return EINVAL;
	const ifl_t *ifl = iff->iff_ifl;
	const ifd_t *ifd = family_device(iff);
	if (ifl == nullptr || ifd == nullptr)
		return EINVAL;
	struct mbuf *c = nullptr;
	auto *b = (iff_msg *)rts_idl_alloc(sizeof(iff_msg), &c);
	if (b == nullptr)
		return ENOBUFS;
	// Everything not set below relies on this clearing, such as the filter length, the information
	// count and the sequences left empty.
	memset(b, 0, sizeof(*b));
	rts_hdr &h = b->iff_hdr;
	h.rtm_version = IFF_MSG_VERSION;
	h.rtm_type = IFF_MSG_TYPE;
	h.rtm_op = (uint8_t)op;
	h.rtm_seq = seq;
	h.rtm_msglen = IFF_MSG_LEN;
	h.rtm_hdrlen = IFF_MSG_LEN;
	h.rtm_flags = unit_scope(ifl);
	b->iff_subunit = ifl->ifl_subunit;
	b->iff_dev_index = ifd->ifd_index;
	b->iff_ifl_index.ifl_index = ifl->ifl_index;
	b->iff_value64 = iff->iff_flags;
	b->iff_word = iff->iff_gen;
	b->iff_word16 = iff->iff_table_id;
	b->iff_af = iff->iff_af;
	b->iff_byte = iff->iff_scope;
	b->iff_phy_dev_index = ifd->ifd_index;
	b->iff_dev_name = rts_if_put_name(ifd->ifd_name, &c);
	// Has to run before the filter mask is chosen below, because that step tests the
	// iff_filter_len set here.
	put_filters(b, iff, &c);
	// The binding of a borrower; without buffers the reply goes without it.
	(void)unnum_iffmsg_put(op, iff, &b->iff_hdr, &c);
	// A replica takes the master's mask as it comes.
	if ((mask & 1) && b->iff_filter_len != 0 &&
	    (qvt_cap_p == nullptr || qvt_cap_p[QVT_CAP_IS_REP0] == 0))
		b->iff_filters.filter_mask = 0x1FE7FFFF;
	if (int e = put_opaque_tlvs(b, iff, &c)) {
		rtsm_mbuf_free(c);
		return e;
	}
	if (put_family_info(b, op, iff, mask, &c, deps) != 0) {
		rtsm_mbuf_free(c);
		return ENOBUFS;
	}
	// The caller's chain is first touched here, so it does not receive half a message.
	rts_if_chain_append(chain, c);
	return 0;
}

int rts_iffmproc(void *body, struct mbuf **replies, routecb_t *rtcb)
{
	auto *m = (iff_msg *)body;
	int op = m->iff_hdr.rtm_op;
	// Ops 8 and 9 are an add and a change for the request layer and are answered as op 4; other
	// ops pass through unchanged. The original op is kept to decide on the reply.
	int mapped = op == 8 ? IFREQ_ADD : op == 9 ? IFREQ_CHANGE : op;
	// This and the length check below return before rts_if_req_enter, so there is no context to
	// leave. A new early return after that call would have to leave it first.
	if (rts_if_empty_sockaddr(m->iff_addr.items, m->iff_addr.count))
		return EMSGSIZE;
	iff_t *iff = nullptr;
	struct iff_req req;
	struct iff_msg_rec rec;
	// rec is still completed below, yet iff_request receives req alone. The record must therefore
	// stay in place until that call returns.
	iff_req_fill(&req, &rec, mapped, m, &iff);
	const rts_msg_info *info = m->iff_hdr.rtm_info.count != 0
				       ? rts_if_attachment(&m->iff_hdr, IF_INFO_CODE)
				       : nullptr;
	// An information count of 0 or 255 means that the attachment's TLVs are not handed on, even
	// when the attachment is present.
	if (info != nullptr && m->iff_info_count != 0 && m->iff_info_count != 255) {
		// The TLVs are as long as the attachment that carries them: a
		// writer's longer length would have the request read past it. The
		// layer keeps the length in 16 bits.
		auto *g = (const iftlv_generic *)info->body.raw;
		if (m->iff_info_len > g->generic_tlvs.len || m->iff_info_len > 0xffff)
			return EINVAL;
		rec.fm_info = {g->generic_tlvs.data, (uint16_t)m->iff_info_len, IFINFO_TLVS};
		rec.fm_info_count = m->iff_info_count;
	}
	struct rts_if_reqctx ctx;
	rts_if_req_enter(&ctx, rtcb, &m->iff_hdr, (uint8_t)(m->iff_hdr.rtm_info.count != 0));
	int error = iff_request(&req);
	// The reply is built while the request context is still entered. A build error replaces the
	// result of the request.
	if (error == 0 && iff != nullptr && (op == 4 || op == 5 || op == 8 || op == 9))
		error = rts_iffmput(op == 8 || op == 9 ? 4 : op, m->iff_hdr.rtm_seq, iff, 1, 0,
				    replies, nullptr);
	rts_if_req_leave(&ctx, rtcb);
	return error;
}

int rts_iffreporter(void *arg, int event, void *obj, uintptr_t, uintptr_t, uintptr_t)
{
	auto *ring = (struct rts_ring *)arg;
	auto *iff = (iff_t *)obj;
	// The cheap tests come first: nothing is built for the local device or for a ring that does
	// not need this type, and that counts as success.
	if (ring == nullptr || iff == nullptr || family_device(iff) == &ifd_local ||
	    !rts_if_ring_needs(ring, IFF_MSG_TYPE))
		return 0;
	struct mbuf *chain = nullptr;
	if (int e = rts_iffmput(event, 0, iff, 1, 0, &chain, nullptr)) {
		kern_log(LOG_ERR, "%s : rts_iffmput returned error code %d\n", "rts_iffreporter", e);
		rts_bumpseq(ring, iff->iff_af, IFF_MSG_TYPE);
		return e;
	}
	return rts_input_idl(chain, iff->iff_af, ring, 255, RTS_OBJ_IFF, iff);
}

int rts_iff_ignore(const iff_t *iff, int for_listener)
{
	// A listener is never told to ignore a family; for other callers the family number decides.
	return for_listener ? 0 : iff_ignore(iff->iff_af);
}

// --- Addresses ------------------------------------------------------------------

uint32_t rts_ifamlen(ifa_t *ifa, uint32_t mask)
{
	const ifd_t *ifd = ifa->ifa_iff != nullptr ? family_device(ifa->ifa_iff) : nullptr;
	size_t nl = ifd != nullptr ? strnlen(ifd->ifd_name, IFD_NAMELEN) : 0;
	uint32_t words = nl >= IFD_NAMELEN ? 16 : (uint32_t)(nl + 4) / 4;
	// A nonzero mask adds the index attachment, as in rts_ifamput_prefixes. For a 3-character name
	// the result is 144 + 4 = 148 bytes without it and 296 with it.
	if (mask != 0)
		words += 148 / 4;
	return IFA_MSG_LEN + 4 * words;
}

namespace {

// One of the address's prefixes, from its next hop: the route's prefix, or
// for a next hop without a route its IPv4 address as a host. No next hop:
// an absent prefix (length 0).
struct rts_ifa_prefix nh_prefix(const rnh_t *nh)
{
	struct rts_ifa_prefix p{};
	const void *src = nullptr;
	if (nh == nullptr) {
		return p;
	} else if (nh->rnh_rt != nullptr) {
		// The route's prefix wins over the next hop's own address, which is consulted only when
		// there is no route.
		src = nh->rnh_rt->rt_prefix;
		p.rp_plen = nh->rnh_rt->rt_plen;
	} else if (nh->rnh_addr != nullptr && nh->rnh_addr->sa_family == 2) {
		src = ((const struct sockaddr_in *)nh->rnh_addr)->sin_addr;
		p.rp_plen = 32;
	}
	// Keeps the copy below inside rp_addr, whatever length the route holds.
	if (p.rp_plen > 8 * sizeof p.rp_addr)
		p.rp_plen = 8 * sizeof p.rp_addr;
	// Copies just the bytes the length covers: 20 bits take 3 bytes, and the rest stay zero from
	// the initialisation.
	if (src != nullptr)
		memcpy(p.rp_addr, src, (p.rp_plen + 7u) / 8u);
	return p;
}

// A prefix as its bits rounded up to whole 32-bit words, zero-filled.
int put_prefix(const struct rts_ifa_prefix &p, prefix *out, struct mbuf **chain)
{
	*out = {};
	// Length 0 is success with an empty sequence, so an absent prefix and a default prefix look
	// the same in the message.
	if (p.rp_plen == 0)
		return 0;
	// 20 bits take 4 bytes and 33 bits take 8. In the second case 5 bytes are copied, so the
	// clearing below is what defines the other 3.
	uint32_t n = (p.rp_plen + 31u) / 32u * 4u;
	auto *b = (uint8_t *)rts_idl_alloc(n, chain);
	if (b == nullptr)
		return ENOBUFS;
	memset(b, 0, n);
	memcpy(b, p.rp_addr, (p.rp_plen + 7u) / 8u);
	*out = {p.rp_plen, {b, n}};
	return 0;
}

int put_prefixes(ifa_msg *b, const struct rts_ifa_prefixes &p, struct mbuf **chain)
{
	// Stops at the first failure; prefixes already allocated stay on the chain for the caller to
	// free.
	return put_prefix(p.rps_dest, &b->ifa_dest, chain) ||
			       put_prefix(p.rps_local, &b->ifa_local, chain) ||
			       put_prefix(p.rps_bcast, &b->ifa_bcast, chain)
		   ? ENOBUFS
		   : 0;
}

// The index attachment of a changed address: its next hops' indexes.
int put_nh_indexes(ifa_msg *b, ifa_t *ifa, struct mbuf **chain, void *deps)
{
	struct rts_if_att a = rts_if_new_attachment(
	    IFTLV_OBJ_INDEX, IFA_ADDI_ENTRIES * sizeof(iftlv_type_id_idx_idl), chain);
	if (a.info == nullptr)
		return ENOBUFS;
	struct if_addi_entry e[IFA_ADDI_ENTRIES] = {};
	ifa_get_iff_nhs(ifa, e, deps);
	// The family's reverse-path entries in the first free places.
	struct if_addi_entry rpf[2];
	// rpf is not initialised, so the loop below must be bounded by n and not by the array's size.
	uint32_t n = ifa->ifa_iff != nullptr ? rpf_entries(ifa->ifa_iff, 1, 4, 5, rpf) : 0;
	// A place is free when kind, tag and value are all zero, which is why e is cleared before
	// ifa_get_iff_nhs fills it. With no place left, the remaining entries are dropped.
	for (uint32_t i = 0, k = 0; i < IFA_ADDI_ENTRIES && k < n; i++)
		if (e[i].kind == 0 && e[i].tag == 0 && e[i].value == 0)
			e[i] = rpf[k++];
	static_assert(sizeof(e) == IFA_ADDI_ENTRIES * sizeof(iftlv_type_id_idx_idl));
	memcpy(a.data, e, sizeof(e));
	auto *seq = (iftlv_type_id_idx_seq *)a.info->body.raw;
	seq->type_id_idx_list = {(iftlv_type_id_idx_idl *)a.data, IFA_ADDI_ENTRIES};
	return rtsm_info_add(&b->ifa_hdr, a.info, chain) != 0 ? ENOBUFS : 0;
}

} // namespace

// The result holds copies of the address bytes and no pointers into the next hops, so it can be
// kept and given to rts_ifamput_prefixes after they have changed.
void rts_ifa_prefixes_get(const ifa_t *ifa, struct rts_ifa_prefixes *out)
{
	out->rps_dest = nh_prefix(ifa->ifa_dest_nh);
	out->rps_local = nh_prefix(ifa->ifa_local_nh);
	out->rps_bcast = nh_prefix(ifa->ifa_bcast_nh);
}

int rts_ifamput_prefixes(int op, uint32_t seq, ifa_t *ifa, uint32_t mask,
			 const struct rts_ifa_prefixes *pfx, struct mbuf **chain, void *deps)
{
	const iff_t *iff = ifa->ifa_iff;
	const ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	const ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	// An address not tied to a family, unit and device yields ENOBUFS here, where the family
	// builder answers EINVAL.
	if (ifd == nullptr)
		return ENOBUFS;
	struct mbuf *c = nullptr;
	auto *b = (ifa_msg *)rts_idl_alloc(sizeof(ifa_msg), &c);
	if (b == nullptr)
		return ENOBUFS;
	memset(b, 0, sizeof(*b));
	rts_hdr &h = b->ifa_hdr;
	h.rtm_version = IFA_MSG_VERSION;
	h.rtm_type = IFA_MSG_TYPE;
	h.rtm_op = (uint8_t)op;
	h.rtm_seq = seq;
	h.rtm_msglen = IFA_MSG_LEN;
	h.rtm_hdrlen = IFA_MSG_LEN;
	h.rtm_flags = unit_scope(ifl);
	b->ifa_subunit = ifl->ifl_subunit;
	b->ifa_ifd_index = ifd->ifd_index;
	b->ifa_ifl_index.ifl_index = ifl->ifl_index;
	b->ifa_param = ifa->ifa_plen;
	b->ifa_flags = ifa->ifa_flags;
	b->ifa_gen = ifa->ifa_gen;
	b->ifa_af = iff->iff_af;
	b->ifa_ifd_name = rts_if_put_name(ifd->ifd_name, &c);
	// The device name is mandatory in an address message. The tests run left to right, and a
	// failure in any of them drops the whole private chain.
	if (b->ifa_ifd_name.data == nullptr || put_prefixes(b, *pfx, &c) ||
	    (mask != 0 && put_nh_indexes(b, ifa, &c, deps))) {
		rtsm_mbuf_free(c);
		return ENOBUFS;
	}
	rts_if_chain_append(chain, c);
	return 0;
}

int rts_ifamput(int op, uint32_t seq, ifa_t *ifa, uint32_t mask, struct mbuf **chain,
		void *deps)
{
	struct rts_ifa_prefixes p;
	rts_ifa_prefixes_get(ifa, &p);
	return rts_ifamput_prefixes(op, seq, ifa, mask, &p, chain, deps);
}

int rts_ifamproc(void *body, struct mbuf **replies, routecb_t *rtcb)
{
	auto *m = (ifa_msg *)body;
	int op = m->ifa_hdr.rtm_op;
	int mapped = op == 8 ? IFREQ_ADD : op == 9 ? IFREQ_CHANGE : op;
	struct rts_if_reqctx ctx;
	rts_if_req_enter(&ctx, rtcb, &m->ifa_hdr, (uint8_t)m->ifa_spare_data.len);
	ifa_t *ifa = nullptr;
	int error = ifa_request(mapped, m, &ifa);
	if (error == ENOMEM && ifa == nullptr)
		kern_log(LOG_DEBUG, "%s: ifa_request returns NULL ifa: out of memory\n",
			 "rts_ifamproc");
	if (error == 0 && (op == 4 || op == 5 || op == 8 || op == 9)) {
		// A family that changed an address without naming it leaves the
		// writer an error, not a panic: the request came from outside.
		if (ifa == nullptr) {
			kern_log(LOG_ERR, "%s: ifa_request returned NULL ifa\n", "rts_ifamproc");
			error = ENOENT;
		} else {
			// Mask 0 leaves the next-hop index attachment out of replies, as the reporter does
			// too.
			error = rts_ifamput(op == 8 || op == 9 ? 4 : op, m->ifa_hdr.rtm_seq, ifa, 0,
					    replies, nullptr);
		}
	}
	rts_if_req_leave(&ctx, rtcb);
	return error;
}

int rts_ifareporter(void *arg, int event, void *obj, uintptr_t, uintptr_t, uintptr_t)
{
	auto *ring = (struct rts_ring *)arg;
	auto *ifa = (ifa_t *)obj;
	// The address's family is tested before family_device is called, because that function
	// dereferences its argument.
	if (ring == nullptr || ifa == nullptr || ifa->ifa_iff == nullptr ||
	    family_device(ifa->ifa_iff) == &ifd_local || !rts_if_ring_needs(ring, IFA_MSG_TYPE))
		return 0;
	struct mbuf *chain = nullptr;
	if (int e = rts_ifamput(event, 0, ifa, 0, &chain, nullptr)) {
		kern_log(LOG_ERR, "%s: Couldn't build message err = %d\n", "rts_ifareporter", e);
		rts_bumpseq(ring, ifa->ifa_iff->iff_af, IFA_MSG_TYPE);
		return e;
	}
	return rts_input_idl(chain, ifa->ifa_iff->iff_af, ring, 255, RTS_OBJ_IFA, ifa);
}

// Fetches the first two bytes of attachment 227 from the message that the current socket has in
// hand. Without a current socket, a message or the attachment it returns EINVAL and leaves both
// outputs as they were.
int rt_get_vrrp_state_tlv_from_rtcb(uint8_t *first, uint8_t *second)
{
	routecb_t *rtcb = current_rtcb;
	if (rtcb == nullptr || rtcb->rtcb_cur_env == nullptr)
		return EINVAL;
	const rts_msg_info *info =
	    rts_if_attachment((const rts_hdr *)rtcb->rtcb_cur_env, VRRP_STATE_CODE);
	if (info == nullptr)
		return EINVAL;
	*first = info->body.raw[0];
	*second = info->body.raw[1];
	return 0;
}

} // extern "C"
