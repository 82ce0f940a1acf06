// Unit messages (type 6, envelope form): requests over ifl_request, the
// 184-byte builder and the reports to unit listeners.

#include "netrtsock/core/rtsock.h"
#include "netrtsock/core/rtsock_msg.h"

#include "idl/idl_gen.h"
#include "net/if/if_info.h"
#include "net/if/if_local.h"
#include "net/if/if_request.h"
#include "net/if/if_stack.h"
#include "net/route/ksdb.h"
#include "net/if/if_var.h"
#include "net/link/if_ether.h"
#include "netrtsock/feature/rtsock_dfw.h"
#include "netrtsock/if/rtsock_ifmsg.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// Builds, applies and reports the messages that describe interface units. A request is copied into
// a request record, run through ifl_request inside an entered request context and, for ops 4, 5, 8
// and 9, answered by the builder that the reporter also uses. The builder gathers the fixed
// record, the names and the attachments on a private chain and passes it to the caller only when
// complete. Mask bit 0x10 decides whether the attachments are included.
#define IFL_MSG_TYPE 6
#define IFL_MSG_VERSION 107
#define IFL_MSG_LEN 184
#define IFL_INFO_CODE 0x70000FF
#define IFL_REPLY_MASK 0x747F
#define IFL_DFW_CODE 245
#define IFL_IRB_MCAE_CODE 308
#define IFL_IRB_PMAC_CODE 340
#define IFD_PORT_IRB 80
#define RTS_OBJ_IFL 1

static_assert(sizeof(ifl_msg) == IFL_MSG_LEN);

namespace {

// Fills the part that needs no allocation, so it cannot fail. It expects a zeroed record, since
// the session is written only when a client is found.
void fill_fixed(ifl_msg *b, int op, uint32_t seq, const ifl_t *ifl)
{
	rts_hdr &h = b->ifl_hdr;
	h.rtm_version = IFL_MSG_VERSION;
	h.rtm_type = IFL_MSG_TYPE;
	h.rtm_op = (uint8_t)op;
	h.rtm_seq = seq;
	h.rtm_msglen = IFL_MSG_LEN;
	h.rtm_hdrlen = IFL_MSG_LEN;
	h.rtm_flags = rts_if_scope_flags(ifl->ifl_kflags & IFL_KF_PRIVATE,
					 ifl->ifl_kflags & IFL_KF_CHASSIS_LOCAL);
	const ifd_t *ifd = ifl->ifl_dev;
	b->ifl_subunit = ifl->ifl_subunit;
	b->ifl_dev_index = ifd != nullptr ? ifd->ifd_index : 0;
	b->ifl_index.ifl_index = ifl->ifl_index;
	b->ifl_flags = ifl->ifl_flags;
	// Some message fields have neutral names, so the pairing matters: ifl_index2 takes
	// ifl_alias_index, ifl_aux takes ifl_mtu, ifl_word16 takes ifl_cfg_value and ifl_aux3 takes
	// ifl_snmp_index.
	b->ifl_index2.ifl_index = ifl->ifl_alias_index;
	b->ifl_aux = ifl->ifl_mtu;
	b->ifl_change_time = {(uint32_t)ifl->ifl_change_time.tv_sec,
			      (uint32_t)ifl->ifl_change_time.tv_usec};
	b->ifl_flap_time = {(uint32_t)ifl->ifl_flap_time.tv_sec,
			    (uint32_t)ifl->ifl_flap_time.tv_usec};
	b->ifl_gen = ifl->ifl_gen;
	b->ifl_flaps = ifl->ifl_flap_count;
	b->ifl_value64 = ifl->ifl_value;
	b->ifl_byte = ifl->ifl_lr_id;
	b->ifl_priv_flags = ifl->ifl_priv_flags;
	b->ifl_word = ifl->ifl_word;
	b->ifl_uifl_index.ifl_index = ifl->ifl_uifl_index;
	b->ifl_word16 = ifl->ifl_cfg_value;
	b->ifl_aux3 = ifl->ifl_snmp_index;
	b->ifl_subset_mark = ifl->ifl_subset_iif;
	// The physical device: the owning one for units of type 41 or second
	// type byte 63, else the device the unit's stack ends on.
	const ifd_t *phy = ifl->ifl_type == 41 || ifl->ifl_encaps == 63
				   ? ifd
				   : ifl_get_phy_ifd(const_cast<ifl_t *>(ifl));
	// Both ways of finding the device can yield none, and index 0 then stands for that.
	b->ifl_phy_dev_index = phy != nullptr ? phy->ifd_index : 0;
	// The client session bound to the unit, when the database has any.
	if (ksdb_is_populated)
		if (const struct ksdb_client *kc = ksdb_client_session_get_by_ifl_idx(ifl->ifl_index))
			b->ifl_session = kc->kc_csid;
}

// The unit's filter bindings as attachment 245, as for devices.
int put_filter_bindings(ifl_msg *b, const ifl_t *ifl, struct mbuf **chain)
{
	const auto *h = (const struct dfw_apply_holder *)ifl->ifl_apply_info;
	// No bindings is success without an attachment, unlike the information attachment, which is
	// present even when empty.
	if (h == nullptr || h->count == 0 || h->binds == nullptr)
		return 0;
	uint32_t len = h->count * (uint32_t)sizeof(dfw_bind);
	struct rts_if_att a = rts_if_new_attachment(IFL_DFW_CODE, len, chain);
	if (a.info == nullptr)
		return ENOMEM;
	// The bindings are copied onto the chain, so the message does not depend on the holder after
	// this point.
	memcpy(a.data, h->binds, len);
	auto *v = (dfw_apply_info *)a.info->body.raw;
	v->dfw_binds = {(dfw_bind *)a.data, h->count};
	return rtsm_info_add(&b->ifl_hdr, a.info, chain) != 0 ? ENOMEM : 0;
}

void log_mac(const char *what, const char *name, const uint8_t *m)
{
	kern_log(LOG_DEBUG, "%s: %s to be sent to APP %02x:%02x:%02x:%02x:%02x:%02x\n", name, what,
		 m[0], m[1], m[2], m[3], m[4], m[5]);
}

// An IRB unit tells the applications its multichassis status and the MACs
// it answers with: the device's (flag 0x1) and its own, when it has one
// (flag 0x2).
int put_irb(ifl_msg *b, const ifl_t *ifl, struct mbuf **chain)
{
	// Units on other port types get neither attachment, and that is not an error.
	const ifd_t *ifd = ifl->ifl_dev;
	if (ifd == nullptr || ifd->ifd_media.ifm_porttype != IFD_PORT_IRB)
		return 0;
	if_irb_mcae_status st = {ifl->ifl_irb_mcae_status};
	if (rtsm_info_put(&b->ifl_hdr, IFL_IRB_MCAE_CODE, &st, sizeof st, chain) != 0)
		return ENOMEM;
	// The 12 extra bytes are the dot, up to ten digits of a 32-bit number and the terminator. The
	// name is used for the log lines alone.
	char name[IFD_NAMELEN + 12];
	snprintf(name, sizeof name, "%s.%u", ifd->ifd_name, ifl->ifl_subunit);
	// Starts zeroed so that a missing address is sent as zeros with its flag clear. With both
	// addresses present the flags are 0x3; with neither, the attachment is still sent with flags
	// 0.
	if_irb_pmac_options o = {};
	if (ifd->ifd_lladdr != nullptr) {
		o.irbpm_flags |= 0x1;
		memcpy(o.irbpm_mac, ((const struct ether_lladdr_rec *)ifd->ifd_lladdr)->la_addr, 6);
		log_mac("MAC", name, o.irbpm_mac);
	}
	if (ifl->ifl_irb_mac_set) {
		o.irbpm_flags |= 0x2;
		memcpy(o.irbpm_peer_mac, ifl->ifl_irb_mac, 6);
		log_mac("PMAC", name, o.irbpm_peer_mac);
	}
	return rtsm_info_put(&b->ifl_hdr, IFL_IRB_PMAC_CODE, &o, sizeof o, chain) != 0 ? ENOMEM
											 : 0;
}

int put_info(ifl_msg *b, ifl_t *ifl, uint32_t mask, struct mbuf **chain)
{
	if (!(mask & 0x10))
		return 0;
	auto hook = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_procs.iflinfo : nullptr;
	// Called without a buffer, the hook returns the size it needs; a negative answer is treated as
	// nothing to send. A size of 0 still gives a 16-byte data area below, and a size of 5 gives
	// 24.
	int size = hook != nullptr ? hook(ifl, nullptr) : 0;
	if (size < 0)
		size = 0;
	// With the bit the attachment is there, empty when the hook has nothing.
	struct rts_if_att a = rts_if_new_attachment(IFL_INFO_CODE, ((uint32_t)size + 19) & ~3u,
						     chain);
	if (a.info == nullptr)
		return ENOMEM;
	auto *g = (iftlv_generic *)a.info->body.raw;
	// The second call fills the buffer, and the count is read back from ifi_type. When it is
	// skipped, ifl_info_count stays 0.
	if (hook != nullptr && size > 0) {
		struct if_info_buf d = {a.data, (uint16_t)size, IFINFO_UNUSED};
		hook(ifl, &d);
		b->ifl_info_count = d.ifi_type;
		g->generic_tlvs = {a.data, (uint32_t)size};
	}
	if (rtsm_info_add(&b->ifl_hdr, a.info, chain) != 0)
		return ENOMEM;
	// This last call lets the hook add attachments of its own and is made even when it reported no
	// TLVs. The chain's head is lent through msg and taken back, as the hook may extend it.
	if (hook != nullptr) {
		struct rtsm_msg msg = {*chain, &b->ifl_hdr};
		struct if_info_buf more = {&msg, 4, IFINFO_ELEMS};
		int e = hook(ifl, &more);
		*chain = msg.rm_chain;
		// Only ENOMEM stops the message; other results of the hook are dropped.
		if (e == ENOMEM)
			return ENOMEM;
	}
	return 0;
}

} // namespace

extern "C" {

// The forwarding-engine address list has no content in this build.
uint32_t rts_ifl_pfe_addrlen(const ifl_t *ifl)
{
	(void)ifl;
	return 0;
}

void rts_ifl_put_pfe_addr(ifl_msg *b, const ifl_t *ifl)
{
	(void)ifl;
	b->ifl_pfe_addrs = {nullptr, 0};
}

uint32_t rts_iflmlen(int op, ifl_t *ifl, uint32_t mask)
{
	(void)op;
	size_t nl = ifl->ifl_dev != nullptr ? strnlen(ifl->ifl_dev->ifd_name, IFD_NAMELEN) : 0;
	// The two extra words are the 8 bytes of ifl_data. A 3-character name makes 1 + 2 words, so
	// the length is 184 + 12 = 196 before any hook data.
	uint32_t words = (nl >= IFD_NAMELEN ? 16 : (uint32_t)(nl + 4) / 4) + 2;
	auto hook = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_procs.iflinfo : nullptr;
	if ((mask & 0x10) && hook != nullptr)
		words += ((uint32_t)hook(ifl, nullptr) + 3) / 4;
	return IFL_MSG_LEN + 4 * words + rts_ifl_pfe_addrlen(ifl);
}

int rts_iflmput(int op, uint32_t seq, ifl_t *ifl, uint32_t mask, struct mbuf **chain,
		void *hook_arg)
{
	(void)hook_arg;
	// Allocations go to this chain, so an error can free the lot without disturbing what the
	// caller has already collected.
	struct mbuf *c = nullptr;
	auto *b = (ifl_msg *)rts_idl_alloc(sizeof(ifl_msg), &c);
	if (b == nullptr)
		return ENOMEM;
	memset(b, 0, sizeof(*b));
	fill_fixed(b, op, seq, ifl);
	rts_ifl_put_pfe_addr(b, ifl);
	if (ifl->ifl_dev != nullptr)
		b->ifl_dev_name = rts_if_put_name(ifl->ifl_dev->ifd_name, &c);
	// Eight packed bytes: the channel at 0, the stack offset at 4, the type at 6 and the
	// encapsulation at 7, the first two in host byte order. If they cannot be allocated, the
	// message is sent without them.
	if (auto *d = (uint8_t *)rts_idl_alloc(8, &c)) {
		memcpy(d, &ifl->ifl_channel, 4);
		memcpy(d + 4, &ifl->ifl_stack_offset, 2);
		d[6] = ifl->ifl_type;
		d[7] = ifl->ifl_encaps;
		b->ifl_data = {d, 8};
	}
	// put_info tests bit 0x10 itself, while the other two rely on the test here. The attachments
	// are added in the order information, IRB, filter bindings.
	if (put_info(b, ifl, mask, &c) != 0 ||
	    ((mask & 0x10) && (put_irb(b, ifl, &c) != 0 || put_filter_bindings(b, ifl, &c) != 0))) {
		rtsm_mbuf_free(c);
		return ENOMEM;
	}
	rts_if_chain_append(chain, c);
	return 0;
}

int rts_iflmproc(void *body, struct mbuf **replies, routecb_t *rtcb)
{
	auto *m = (ifl_msg *)body;
	int op = m->ifl_hdr.rtm_op;
	// Ops 8 and 9 reach the request layer as add and change, and their replies carry op 4.
	int mapped = op == 8 ? IFREQ_ADD : op == 9 ? IFREQ_CHANGE : op;
	// Checked before the first item is dereferenced below, and before the request context is
	// entered, so returning here leaves nothing to undo.
	if (rts_if_empty_sockaddr(m->ifl_lladdr.items, m->ifl_lladdr.count))
		return EMSGSIZE;
	struct ifl_req rec;
	ifl_req_fill(&rec, m);
	// Just the first link-layer address is used; none at all is passed on as null.
	rec.lr_lladdr = m->ifl_lladdr.count != 0 ? m->ifl_lladdr.items[0]->sa : nullptr;
	const rts_msg_info *info = rts_if_attachment(&m->ifl_hdr, IFL_INFO_CODE);
	if (info != nullptr && m->ifl_info_count != 0 && m->ifl_info_count != 255) {
		// The layer keeps the blob's length in 16 bits: a longer one is
		// refused, not applied cut short.
		auto *g = (const iftlv_generic *)info->body.raw;
		if (g->generic_tlvs.len > 0xffff)
			return EINVAL;
		// The length comes from the attachment itself, not from a separate field in the record as
		// in the family handler.
		rec.lr_info = {g->generic_tlvs.data, (uint16_t)g->generic_tlvs.len, IFINFO_TLVS};
		rec.lr_info_count = m->ifl_info_count;
	}
	struct rts_if_reqctx ctx;
	rts_if_req_enter(&ctx, rtcb, &m->ifl_hdr, (uint8_t)(m->ifl_hdr.rtm_info.count != 0));
	ifl_t *ifl = nullptr;
	int error = ifl_request(mapped, m, &rec, &ifl);
	// IFL_REPLY_MASK contains 0x10, so a reply carries the attachments. The reply is built before
	// the context is left.
	if (error == 0 && ifl != nullptr && (op == 4 || op == 5 || op == 8 || op == 9))
		error = rts_iflmput(op == 8 || op == 9 ? 4 : op, m->ifl_hdr.rtm_seq, ifl,
				    IFL_REPLY_MASK, replies, nullptr);
	rts_if_req_leave(&ctx, rtcb);
	return error;
}

// The event's first extra argument is used as the builder's mask, so whoever raises the event
// decides whether bit 0x10 and its attachments are in the report.
int rts_iflreporter(void *arg, int event, void *obj, uintptr_t mask, uintptr_t, uintptr_t)
{
	auto *ring = (struct rts_ring *)arg;
	auto *ifl = (ifl_t *)obj;
	if (ring == nullptr || ifl == nullptr || ifl->ifl_dev == &ifd_local ||
	    !rts_if_ring_needs(ring, IFL_MSG_TYPE))
		return 0;
	struct mbuf *chain = nullptr;
	if (rts_iflmput(event, 0, ifl, (uint32_t)mask, &chain, nullptr) != 0) {
		// Units belong to no single address family, so family 0 is used here and when the message
		// is queued.
		rts_bumpseq(ring, 0, IFL_MSG_TYPE);
		return ENOMEM;
	}
	return rts_input_idl(chain, 0, ring, 255, RTS_OBJ_IFL, ifl);
}

} // extern "C"
