// Pieces the interface message families share: the request context and
// the attachment lookup.

#include "netrtsock/rtsock_ifmsg.h"

#include "idl/idl_gen.h"

extern "C" {

void rts_if_req_enter(struct rts_if_reqctx *ctx, routecb_t *rtcb, const struct rts_hdr *h,
		      uint8_t req_flag)
{
	*ctx = {rtcb->rtm_type, rtcb->rtm_op, rtcb->rtcb_req_flag};
	rtcb->rtm_type = h->rtm_type;
	rtcb->rtm_op = h->rtm_op;
	rtcb->rtcb_req_flag = req_flag;
	rtcb->rtcb_client_map = 0;
}

void rts_if_req_leave(const struct rts_if_reqctx *ctx, routecb_t *rtcb)
{
	rtcb->rtm_type = ctx->rc_type;
	rtcb->rtm_op = ctx->rc_op;
	rtcb->rtcb_req_flag = ctx->rc_flag;
	rtcb->rtcb_client_map = 0;
}

const struct rts_msg_info *rts_if_attachment(const struct rts_hdr *h, uint32_t code)
{
	for (uint32_t i = 0; h->rtm_info.items != nullptr && i < h->rtm_info.count; i++)
		if (h->rtm_info.items[i] != nullptr && h->rtm_info.items[i]->code == code)
			return h->rtm_info.items[i];
	return nullptr;
}

// Whether any socket listens on the ring; which of them takes the report
// (own-process echo, filters) is rts_input_idl's choice.
int rts_if_ring_needs(const struct rts_ring *ring, int type)
{
	(void)type;
	return !TAILQ_EMPTY(&ring->rr_head);
}

} // extern "C"
