// Pieces the interface message families share: the request context and
// the message encoders (the attachment lookup is in rtsock_ifatt.cc).

#include "netrtsock/if/rtsock_ifmsg.h"

#include "idl/idl_gen.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/systm.h"

// Encodes names and addresses into space that rts_idl_alloc takes from a message chain, and gives
// the handlers small helpers around that. The encoders and rts_if_new_attachment return an empty
// value when an allocation fails, so the caller has to test the result before using it.
// rts_if_req_enter and rts_if_req_leave bracket a request: the first saves control block fields in
// the caller's context, the second puts them back.
idl_bytes rts_if_put_name(const char *name, struct mbuf **chain)
{
	uint32_t n = (uint32_t)strnlen(name, IFD_NAMELEN);
	if (n >= IFD_NAMELEN)
		n = IFD_NAMELEN - 1;
	auto *p = (uint8_t *)rts_idl_alloc((n + 1 + 3) & ~3u, chain);
	if (p == nullptr)
		return {};
	memcpy(p, name, n);
	p[n] = 0;
	return {p, n + 1};
}

idl_seqref<sockaddr_idl> rts_if_put_sockaddr(const struct sockaddr *sa, struct mbuf **chain)
{
	if (sa == nullptr || sa->sa_len == 0)
		return {};
	auto **ref = (sockaddr_idl **)rts_idl_alloc(sizeof(sockaddr_idl *), chain);
	auto *el = (sockaddr_idl *)rts_idl_alloc(sizeof(sockaddr_idl), chain);
	// The room is rounded up to 4 bytes while only sa_len bytes are copied: a 6-byte address takes
	// 8.
	auto *copy = (struct sockaddr *)rts_idl_alloc((sa->sa_len + 3u) & ~3u, chain);
	if (ref == nullptr || el == nullptr || copy == nullptr)
		return {};
	memcpy(copy, sa, sa->sa_len);
	memset(el, 0, sizeof(*el));
	el->sa = copy;
	*ref = el;
	return {ref, 1};
}

extern "C" {

uint8_t rts_if_scope_flags(bool priv, bool local)
{
	return priv ? 0x01 : local ? 0x04 : 0;
}

struct rts_if_att rts_if_new_attachment(uint32_t code, uint32_t len, struct mbuf **chain)
{
	auto *info = (rts_msg_info *)rts_idl_alloc(sizeof(rts_msg_info), chain);
	if (info == nullptr)
		return {};
	memset(info, 0, sizeof(*info));
	// Only the code is set here; the other descriptor fields stay zero.
	info->code = code;
	// A zero length still gets 4 zeroed bytes, so a null data pointer means failure.
	auto *data = (uint8_t *)rts_idl_alloc(len != 0 ? len : 4, chain);
	if (data == nullptr)
		return {};
	memset(data, 0, len != 0 ? len : 4);
	return {info, data};
}

void rts_if_chain_append(struct mbuf **list, struct mbuf *chain)
{
	while (*list != nullptr)
		list = &(*list)->m_nextpkt;
	*list = chain;
}

int rts_if_empty_sockaddr(struct sockaddr_idl *const *items, uint32_t count)
{
	for (uint32_t i = 0; items != nullptr && i < count; i++)
		if (items[i] == nullptr || items[i]->sa == nullptr || items[i]->sa->sa_len == 0)
			return 1;
	return 0;
}

void rts_if_req_enter(struct rts_if_reqctx *ctx, routecb_t *rtcb, const struct rts_hdr *h,
		      uint8_t req_flag)
{
	*ctx = {rtcb->rtm_type, rtcb->rtm_op, rtcb->rtcb_req_flag};
	rtcb->rtm_type = h->rtm_type;
	rtcb->rtm_op = h->rtm_op;
	rtcb->rtcb_req_flag = req_flag;
	// The map is not saved in ctx; leave clears it again instead of restoring it.
	rtcb->rtcb_client_map = 0;
}

void rts_if_req_leave(const struct rts_if_reqctx *ctx, routecb_t *rtcb)
{
	rtcb->rtm_type = ctx->rc_type;
	rtcb->rtm_op = ctx->rc_op;
	rtcb->rtcb_req_flag = ctx->rc_flag;
	rtcb->rtcb_client_map = 0;
}

// Whether any socket listens on the ring; which of them takes the report
// (own-process echo, filters) is rts_input_idl's choice.
int rts_if_ring_needs(const struct rts_ring *ring, int type)
{
	(void)type;
	return !TAILQ_EMPTY(&ring->rr_head);
}

} // extern "C"
