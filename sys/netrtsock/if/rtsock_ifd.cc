// Device messages (type 5, envelope form) and the device-name prefix
// message (type 17, plain structure): requests, builders and reports.

#include "net/link/if_ae_type.h"
#include "netrtsock/core/rtsock.h"
#include "netrtsock/core/rtsock_msg.h"

#include "idl/idl_gen.h"
#include "net/if/if_info.h"
#include "net/if/if_request.h"
#include "net/if/if_var.h"
#include "netrtsock/feature/rtsock_dfw.h"
#include "netrtsock/if/rtsock_ifmsg.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/systm.h"

#define IFD_MSG_TYPE 5
#define IFD_MSG_VERSION 106
#define IFD_MSG_LEN 148
#define IFDA_MSG_TYPE 17
#define IFDA_MSG_VERSION 99
#define IFD_INFO_CODE 0x70000FF
#define IFD_DFW_CODE 245
#define IFD_REPLY_MASK 0x7F8F
#define RTS_OBJ_IFD 0

static_assert(sizeof(ifdev_msg) == IFD_MSG_LEN);
static_assert(sizeof(sockaddr_idl) == 36);
static_assert(sizeof(ifmedia) == 124);

namespace {

int put_info_tlvs(ifdev_msg *b, ifd_t *ifd, struct mbuf **chain)
{
	auto hook = ifd->ifd_procs.ifdinfo;
	int size = hook(ifd, nullptr);
	if (size > 0) {
		uint32_t len = ((uint32_t)size + 19) & ~3u;
		struct rts_if_att a = rts_if_new_attachment(IFD_INFO_CODE, len, chain);
		if (a.info == nullptr)
			return ENOMEM;
		struct if_info_buf d = {a.data, (uint16_t)size, IFINFO_UNUSED};
		hook(ifd, &d);
		auto *g = (iftlv_generic *)a.info->body.raw;
		g->generic_tlvs = {a.data, (uint32_t)size};
		b->ifd_info_count = d.ifi_type;
		if (rtsm_info_add(&b->ifd_hdr, a.info, chain) != 0)
			return ENOMEM;
	}
	// The hook may add attachments of its own to the message.
	struct rtsm_msg msg = {*chain, &b->ifd_hdr};
	struct if_info_buf more = {&msg, 4, IFINFO_ELEMS};
	int e = hook(ifd, &more);
	*chain = msg.rm_chain;
	return e == ENOMEM ? ENOMEM : 0;
}

void fill_fixed(ifdev_msg *b, int op, uint32_t seq, const ifd_t *ifd)
{
	rts_hdr &h = b->ifd_hdr;
	h.rtm_version = IFD_MSG_VERSION;
	h.rtm_type = IFD_MSG_TYPE;
	h.rtm_op = (uint8_t)op;
	h.rtm_seq = seq;
	h.rtm_msglen = IFD_MSG_LEN;
	h.rtm_hdrlen = IFD_MSG_LEN;
	h.rtm_flags = rts_if_scope_flags(ifd->ifd_kflags & IFD_KF_PRIVATE,
					 ifd->ifd_kflags & IFD_KF_CHASSIS_LOCAL);
	b->ifd_index = ifd->ifd_index;
	b->ifd_dev_flags = ifd->ifd_devflags;
	b->ifd_flags = ifd->ifd_flags;
	b->ifd_change_time = {(uint32_t)ifd->ifd_change_time.tv_sec,
			      (uint32_t)ifd->ifd_change_time.tv_usec};
	b->ifd_time2 = {(uint32_t)ifd->ifd_flap_time.tv_sec, (uint32_t)ifd->ifd_flap_time.tv_usec};
	b->ifd_gen = ifd->ifd_gen;
	b->ifd_depth = ifd->ifd_level;
	b->ifd_parent_index = ifd->ifd_parent != nullptr ? ifd->ifd_parent->ifd_index : 0;
	b->ifd_agg_index = ifd->ifd_agg_parent != nullptr ? ifd->ifd_agg_parent->ifd_index : 0;
	b->ifd_snmp_index.index = ifd->ifd_snmp_index;
	b->ifd_flaps = ifd->ifd_flap_count;
	b->ifd_word = ifd->ifd_cfg_word;
}

// The device's filter bindings as attachment 245: the count and a copy of
// the 8-byte entries.
int put_filter_bindings(ifdev_msg *b, const ifd_t *ifd, struct mbuf **chain)
{
	const auto *h = (const struct dfw_apply_holder *)ifd->ifd_apply_info;
	if (h == nullptr || h->count == 0 || h->binds == nullptr)
		return 0;
	uint32_t len = h->count * (uint32_t)sizeof(dfw_bind);
	struct rts_if_att a = rts_if_new_attachment(IFD_DFW_CODE, len, chain);
	if (a.info == nullptr)
		return ENOMEM;
	memcpy(a.data, h->binds, len);
	auto *v = (dfw_apply_info *)a.info->body.raw;
	v->dfw_binds = {(dfw_bind *)a.data, h->count};
	return rtsm_info_add(&b->ifd_hdr, a.info, chain) != 0 ? ENOMEM : 0;
}

// The raw address of a sequence's first element; none when it is empty.
const struct sockaddr *first_sockaddr(sockaddr_idl *const *items, uint32_t count)
{
	if (items == nullptr || count == 0 || items[0] == nullptr)
		return nullptr;
	const struct sockaddr *sa = items[0]->sa;
	return sa != nullptr && sa->sa_len != 0 ? sa : nullptr;
}

} // namespace

extern "C" {

void if_media_to_msg(const ifmedia_t *in, struct ifmedia *m)
{
	memset(m, 0, sizeof(*m));
	m->ifm_mtu = in->ifm_mtu;
	m->ifm_type = in->ifm_type;
	m->ifm_link = in->ifm_link;
	m->ifm_hdrlen = in->ifm_hdrlen;
	m->ifm_attr13 = in->ifm_slot;
	m->ifm_attr14 = in->ifm_pic;
	m->ifm_porttype = in->ifm_porttype;
}

int ifd_supports_autoconf(const ifd_t *ifd)
{
	static const char *const prefixes[] = {"ae", "ge", "et", "reth", "fab", "xe"};
	for (const char *p : prefixes)
		if (strncmp(ifd->ifd_name, p, strlen(p)) == 0)
			return 1;
	return 0;
}

uint32_t rts_ifdmlen(ifd_t *ifd, uint32_t mask)
{
	size_t nl = strnlen(ifd->ifd_name, IFD_NAMELEN);
	uint32_t words = 31 + (nl >= IFD_NAMELEN ? 16 : (uint32_t)(nl + 4) / 4);
	const struct sockaddr *addrs[2] = {ifd->ifd_lladdr, ifd->ifd_lladdr2};
	for (const struct sockaddr *sa : addrs)
		if (sa != nullptr)
			words += (sa->sa_len + 3u) / 4;
	if ((mask & 1) && ifd->ifd_procs.ifdinfo != nullptr)
		words += ((uint32_t)ifd->ifd_procs.ifdinfo(ifd, nullptr) + 3) / 4;
	return IFD_MSG_LEN + 4 * words;
}

int rts_ifdmput(int op, uint32_t seq, ifd_t *ifd, uint32_t mask, struct mbuf **chain)
{
	struct mbuf *c = nullptr;
	auto *b = (ifdev_msg *)rts_idl_alloc(sizeof(ifdev_msg), &c);
	if (b == nullptr)
		return ENOMEM;
	memset(b, 0, sizeof(*b));
	fill_fixed(b, op, seq, ifd);
	b->ifd_name = rts_if_put_name(ifd->ifd_name, &c);
	// The device's first address record is its link-level address, the
	// second its hardware address; no device here keeps a third.
	b->ifd_lladdr = rts_if_put_sockaddr(ifd->ifd_lladdr, &c);
	b->ifd_hwaddr = rts_if_put_sockaddr(ifd->ifd_lladdr2, &c);
	if (auto *m = (ifmedia *)rts_idl_alloc(sizeof(ifmedia), &c)) {
		if_media_to_msg(&ifd->ifd_media, m);
		b->ifd_media = {m, 1};
	}
	bool hook = ifd->ifd_procs.ifdinfo != nullptr;
	if (hook && ((mask & 1) || (op != 3 && ifd_supports_autoconf(ifd)))) {
		if (put_info_tlvs(b, ifd, &c) != 0) {
			rtsm_mbuf_free(c);
			return ENOMEM;
		}
	}
	if (!((mask & 1) && hook && b->ifd_hdr.rtm_info.count != 0))
		b->ifd_info_count = 0;
	// An aggregate says which LACP options and members it has.
	if (op != 3 && (ifd->ifd_kflags & IFD_KF_AGGREGATE) &&
	    ae_type_msg_put(ifd, &b->ifd_hdr, &c) != 0) {
		rtsm_mbuf_free(c);
		return ENOMEM;
	}
	if ((mask & 1) && put_filter_bindings(b, ifd, &c) != 0) {
		rtsm_mbuf_free(c);
		return ENOMEM;
	}
	rts_if_chain_append(chain, c);
	return 0;
}

int rts_ifdmproc(void *body, struct mbuf **replies, routecb_t *rtcb)
{
	auto *m = (ifdev_msg *)body;
	int op = m->ifd_hdr.rtm_op;
	int mapped = op == 8 ? IFREQ_ADD : op == 9 ? IFREQ_CHANGE : op;
	// The name must end inside its field, before the request sees it.
	const char *name;
	int namelen;
	if (int e = if_msg_name(m->ifd_name.data, m->ifd_name.len, &name, &namelen))
		return e;
	struct ifd_req rec;
	ifd_req_fill(&rec, m);
	rec.dr_lladdr = first_sockaddr(m->ifd_lladdr.items, m->ifd_lladdr.count);
	rec.dr_hwaddr = first_sockaddr(m->ifd_hwaddr.items, m->ifd_hwaddr.count);
	rec.dr_lladdr2 = first_sockaddr(m->ifd_lladdr2.items, m->ifd_lladdr2.count);
	const rts_msg_info *info = rts_if_attachment(&m->ifd_hdr, IFD_INFO_CODE);
	if (info != nullptr && m->ifd_info_count != 0 && m->ifd_info_count != 255) {
		// The layer keeps the blob's length in 16 bits: a longer one is
		// refused, not applied cut short.
		auto *g = (const iftlv_generic *)info->body.raw;
		if (g->generic_tlvs.len > 0xffff)
			return EINVAL;
		rec.dr_info = {g->generic_tlvs.data, (uint16_t)g->generic_tlvs.len, IFINFO_TLVS};
		rec.dr_info_count = m->ifd_info_count;
	}
	struct rts_if_reqctx ctx;
	rts_if_req_enter(&ctx, rtcb, &m->ifd_hdr, (uint8_t)(m->ifd_hdr.rtm_info.count != 0));
	ifd_t *ifd = nullptr;
	int error = ifd_request(mapped, &rec, &ifd);
	if (error == 0 && ifd != nullptr && (op == 4 || op == 5 || op == 8 || op == 9)) {
		int rop = op == 8 || op == 9 ? 4 : op;
		error = rts_ifdmput(rop, m->ifd_hdr.rtm_seq, ifd, IFD_REPLY_MASK, replies);
	}
	rts_if_req_leave(&ctx, rtcb);
	return error;
}

int rts_ifdreporter(void *arg, int event, void *obj, uintptr_t mask, uintptr_t, uintptr_t)
{
	auto *ring = (struct rts_ring *)arg;
	auto *ifd = (ifd_t *)obj;
	if (ring == nullptr || ifd == nullptr || !rts_if_ring_needs(ring, IFD_MSG_TYPE))
		return 0;
	struct mbuf *chain = nullptr;
	if (rts_ifdmput(event, 0, ifd, (uint32_t)mask, &chain) != 0) {
		rts_bumpseq(ring, 0, IFD_MSG_TYPE);
		return ENOMEM;
	}
	return rts_input_idl(chain, 0, ring, 255, RTS_OBJ_IFD, ifd);
}

// --- The device-name prefix message ---------------------------------------------

uint32_t rts_ifdamlen(const struct ifd_add_entry *e)
{
	uint32_t n = (uint32_t)strnlen(e->ia_prefix, IFD_NAMELEN - 1) + 1;
	return RTS_LEGACY_HDRLEN + ((n + 3) & ~3u);
}

uint32_t rts_ifdamput(int op, uint32_t seq, const struct ifd_add_entry *e, void *buf)
{
	uint32_t len = rts_ifdamlen(e);
	memset(buf, 0, len);
	auto *h = (struct rts_legacy_hdr *)buf;
	h->rtm_version = IFDA_MSG_VERSION;
	h->rtm_type = IFDA_MSG_TYPE;
	h->rtm_op = (uint8_t)op;
	h->rtm_msglen = len;
	h->rtm_seq = seq;
	h->rtm_hdrlen = RTS_LEGACY_HDRLEN;
	uint32_t n = (uint32_t)strnlen(e->ia_prefix, IFD_NAMELEN - 1);
	h->rtm_subtype = (uint8_t)(n + 1);
	memcpy((uint8_t *)buf + RTS_LEGACY_HDRLEN, e->ia_prefix, n);
	return len;
}

int rts_ifdamproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb)
{
	(void)rtcb;
	struct rts_legacy_hdr h;
	uint32_t total = (uint32_t)m->m_pkthdr.len;
	if (total < sizeof(h))
		return EMSGSIZE;
	m_copydata(m, 0, sizeof(h), (caddr_t)&h);
	if (h.rtm_version > 98 && h.rtm_msglen <= 23)
		return EMSGSIZE;
	if (h.rtm_msglen < h.rtm_hdrlen)
		return EMSGSIZE;
	if (h.rtm_hdrlen <= 23)
		return EINVAL;
	uint32_t plen = h.rtm_subtype;
	if (h.rtm_msglen < h.rtm_hdrlen + ((plen + 3) & ~3u) || total < h.rtm_hdrlen + plen)
		return EMSGSIZE;
	if (h.rtm_op != 4 && h.rtm_op != 5)
		return EOPNOTSUPP;
	char name[IFD_NAMELEN + 4] = {};
	int namelen = 0;
	if (plen != 0) {
		// The text less its NUL, cut where the registry's names end.
		namelen = (int)(plen - 1 < IFD_NAMELEN - 1 ? plen - 1 : IFD_NAMELEN - 1);
		m_copydata(m, h.rtm_hdrlen, namelen, name);
		namelen = (int)strnlen(name, (size_t)namelen);
	}
	struct ifd_add_entry *e = nullptr;
	if (int err = ifd_add_request(h.rtm_op, namelen, namelen != 0 ? name : nullptr, &e))
		return err;
	uint32_t len = rts_ifdamlen(e);
	struct mbuf *r = rts_getbuf(len, m, M_NOWAIT);
	if (r == nullptr)
		return ENOBUFS;
	if (rts_ifdamput(h.rtm_op, h.rtm_seq, e, mtod(r, void *)) != len)
		panic("rts_ifdamproc length mismatch");
	*reply = r;
	return -1;
}

} // extern "C"
